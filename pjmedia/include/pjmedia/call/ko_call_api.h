/* The public call API: placing, accepting, rejecting and ending calls,
 * inviting into a group call, the resend after a peer's decryption
 * failure, and the entry points for incoming signaling stanzas.
 *
 * Every function follows the entry discipline of the engine (ko_call.h):
 * it registers the calling thread, answers 670010 before initialisation
 * (the start and the stanza entry points initialise the engine
 * themselves) and takes the api mutex; the call work runs under the
 * stream mutex. */
#ifndef __KO_CALL_API_H__
#define __KO_CALL_API_H__

#include <pj/types.h>

#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_signaling_xml_in.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

PJ_BEGIN_DECL

/* At most three peers when a call starts. */
#define KO_CALL_START_MAX_PEERS 3

/* Places a call to count (1 to 3) peers. resume and group_jid are for
 * restarting a held call; applications pass 0 and NULL. 70004 for a bad
 * count or peer, 670001 while a call exists (the call is left alone);
 * any other failure tears the half-built call down. */
PJ_DECL(pj_status_t) ko_call_start(ko_call_participant_jid *const *peers, unsigned count,
                                   const char *call_id, pj_bool_t has_video, pj_bool_t resume,
                                   const ko_call_jid *group_jid);
PJ_DECL(pj_status_t) ko_call_start_single(ko_call_participant_jid *peer, const char *call_id,
                                          pj_bool_t has_video);
PJ_DECL(pj_status_t) ko_call_start_multi(ko_call_participant_jid *const *peers, unsigned count,
                                         const char *call_id, pj_bool_t has_video);
/* The peer as a device JID text. */
PJ_DECL(pj_status_t) ko_call_start_with_raw_jid(const char *peer_jid, const char *call_id,
                                                pj_bool_t has_video);

/* Invites one more user into the running call, making it a group call. */
PJ_DECL(pj_status_t) ko_call_invite_to_group_call(const ko_call_participant_jid *invitee);

/* Answers the ringing call. 0 when it is already answered; 670007 when
 * there is no call or it is ending. A failed accept posts event 6 and
 * leaves the call ringing, so it can be accepted again. */
PJ_DECL(pj_status_t) ko_call_accept(void);
/* The same; with with_video 0 the call is answered with the camera off. */
PJ_DECL(pj_status_t) ko_call_accept_asymmetric(int unused, pj_bool_t with_video);

/* Declines the ringing call with a reason; 670015 outside the ringing
 * states. */
PJ_DECL(pj_status_t) ko_call_reject(const char *reason);

/* Declines an offer the engine never set up a call for. creator may be
 * NULL (the peer is then the creator); retry_count and value are sent
 * only with the reason "enc". */
PJ_DECL(pj_status_t) ko_call_reject_without_call_ctx(const char *call_id,
                                                     pj_bool_t to_call_jid,
                                                     const char *peer_jid,
                                                     const char *creator,
                                                     const char *reason,
                                                     pj_int32_t retry_count,
                                                     pj_uint32_t value);

/* Ends the call, telling the peer when with_message is set. 670007 when
 * there is no call or it is already ending. */
PJ_DECL(pj_status_t) ko_call_end(pj_bool_t with_message);

/* Sends the offer again to a peer device that could not decrypt it. */
PJ_DECL(pj_status_t) ko_call_resend_offer_on_decryption_failure(const ko_call_jid *device,
                                                                const char *call_id);

/* Incoming stanzas; 670007 while the call is ending. */
PJ_DECL(pj_status_t) ko_call_handle_incoming_xmpp_ack(const ko_call_incoming_ack_t *ack);
PJ_DECL(pj_status_t) ko_call_handle_incoming_xmpp_msg(const ko_call_incoming_stanza_t *stanza);
PJ_DECL(pj_status_t)
ko_call_handle_incoming_xmpp_receipt(const ko_call_incoming_stanza_t *stanza);
PJ_DECL(pj_status_t) ko_call_handle_incoming_xmpp_offer(const ko_call_incoming_stanza_t *stanza,
                                                        const ko_call_offer_extra_t *extra);

PJ_END_DECL

#endif /* __KO_CALL_API_H__ */
