/* Participants through their states during a call: created at call
 * start, following a one-to-one call's state, and taking the participant
 * lists of the signaling messages (group information). Around them the
 * device updates of each list entry, the call-log items of the peers and
 * the ring timeout of invited peers.
 *
 * Everything here runs with the stream mutex held, except the ring
 * timeout check, which takes it itself. Group information comes from the
 * wire: a list is checked whole before anything is changed. */
#ifndef __KO_CALL_PARTICIPANTS_H__
#define __KO_CALL_PARTICIPANTS_H__

#include <pj/types.h>

#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>

PJ_BEGIN_DECL

/* Rings shorter than this that end terminated were cancelled offers. */
#define KO_CALL_RING_CANCEL_MS 85000
/* A peer ringing this long is reported unanswered, once. */
#define KO_CALL_RING_TIMEOUT_MS 90000
/* The state a PeerState message gives an unanswered peer. */
#define KO_CALL_PEER_STATE_UNANSWERED 10

#define KO_CALL_REASON_TEXT 128

/* Data of application event 77. */
typedef struct ko_call_participant_left_event_t
{
    char user_jid_text[KO_CALL_GROUP_JID_TEXT];
    ko_call_jid *user_jid;              /* a clone in the call pool */
    pj_int32_t old_state;
    pj_int32_t new_state;
    char reject_reason[KO_CALL_REASON_TEXT];  /* only for state rejected */
} ko_call_participant_left_event_t;

/* What call_update_participants hands back. */
typedef struct ko_call_update_flags_t
{
    pj_bool_t participant_added;
    pj_bool_t participant_left;
} ko_call_update_flags_t;

/* The senders and the call teardown live in higher layers; they install
 * these. A hook left NULL is skipped with a log line. */
typedef struct ko_call_participants_hooks_t
{
    /* Terminate to every peer of the call. */
    pj_status_t (*send_terminate)(ko_call_ctx_t *ctx, void *user);
    /* A PeerState message naming p with state. */
    pj_status_t (*send_peer_state)(ko_call_ctx_t *ctx, ko_call_participant_t *p, int state,
                                   void *user);
    /* Ends the call (its status is the update's). */
    pj_status_t (*end_call)(ko_call_ctx_t *ctx, void *user);
    void *user;
} ko_call_participants_hooks_t;

/* The record is referenced, not copied: it must outlive its use. NULL
 * removes the hooks. */
PJ_DECL(pj_status_t) ko_call_participants_set_hooks(const ko_call_participants_hooks_t *hooks);

/* What a new participant of the call is created with: the call's texts,
 * side, creator, SRTP transport and the video flag at call start. */
PJ_DECL(void) call_fill_participant_create_params(const ko_call_ctx_t *ctx,
                                                  ko_call_participant_create_params_t *out);

/* Makes the one-to-one participants follow every call-state change. */
PJ_DECL(pj_status_t) ko_call_participants_install(void);

/* Self and the peer of a one-to-one call; nothing when the group already
 * counts participants. 70001 when either cannot be created. */
PJ_DECL(pj_status_t) call_create_participants_one_to_one(ko_call_ctx_t *ctx,
                                                         const char *peer_jid_text,
                                                         const ko_call_participant_jid *pjid,
                                                         pj_bool_t generate_ssrcs);

/* Self and the invitees of a group call started by self. 70004 for more
 * than six invitees; 70001 when any cannot be created. */
PJ_DECL(pj_status_t) call_create_participants_group(ko_call_ctx_t *ctx,
                                                    const char *const *peer_jid_texts,
                                                    const ko_call_participant_jid *const *pjids,
                                                    unsigned count, pj_bool_t generate_ssrcs);

/* Withdraws the unanswered invitation of p (invited by self, outgoing,
 * with a saved offer and a resend deadline; else 70008) through a list
 * that gives it state invalid, then posts event 70. 70006 when the group
 * does not list p. */
PJ_DECL(pj_status_t) call_remove_participant_md(ko_call_ctx_t *ctx, ko_call_participant_t *p);

/* The video decoder text of a device and its codec mask; an empty text
 * means "VP8", and so does one naming no known codec. 70004 for NULL or
 * a text that does not fit. */
PJ_DECL(pj_status_t) set_vid_dec_capability_str(ko_call_device_t *device, const char *text);
PJ_DECL(pj_status_t) ko_call_participant_set_vid_dec_capability(ko_call_participant_t *p,
                                                                const char *text);

/* One-to-one calls only: self and peer take the states of the call
 * state. 70008 without the stream mutex, self or peer, or for a state
 * with no row; 70020 in CallActiveElseWhere. */
PJ_DECL(pj_status_t) call_sync_participants_with_call_state(ko_call_ctx_t *ctx);

/* Applies a participant list of a message of `kind`. 70008 for no list,
 * more than 7 entries or without the stream mutex; 70008 (nothing
 * changed) for an entry that is malformed: no user JID, a text longer
 * than its stored field, an entry without an error code that lists no
 * devices or more than five, a device without JID. params and relay may
 * be NULL; flags may be NULL. */
PJ_DECL(pj_status_t) call_update_participants(ko_call_ctx_t *ctx,
                                              const ko_call_group_info_t *info, int kind,
                                              const voip_params_t *params, const void *relay,
                                              ko_call_update_flags_t *flags);

/* Fills p's device named by the entry. 70004 for NULL; 70020 for a
 * device with an error code or one p does not have. */
PJ_DECL(pj_status_t) call_fill_participant_from_device(ko_call_participant_t *p,
                                                       const ko_call_device_info_t *dev,
                                                       pj_bool_t is_group_info,
                                                       pj_bool_t codec_nego);

/* Rebuilds a peer device's capability set from its wire form; self
 * devices never change. 70008 without the stream mutex; 70004 for no
 * device or JID. */
PJ_DECL(pj_status_t) call_update_participant_device_capabilities(pj_bool_t is_self,
                                                                 ko_call_device_t *device,
                                                                 int version,
                                                                 const pj_uint8_t *bytes,
                                                                 int length);

/* The device named by the entry's first device JID becomes the active
 * one. 70004 unless the entry is connected and without error code. */
PJ_DECL(pj_status_t) call_set_connected_device(ko_call_participant_t *p,
                                               const ko_call_participant_info_t *entry);

/* The participant JID of an entry, from the call pool. 70004 on any
 * failure; *out is written only on success. */
PJ_DECL(pj_status_t) create_participant_jid_from_xmpp_user(ko_call_ctx_t *ctx,
                                                           ko_call_participant_jid **out,
                                                           const ko_call_participant_info_t *entry);

/* The call-log item of a peer follows its state; nothing for self. */
PJ_DECL(pj_status_t) call_update_call_log_item(ko_call_group_t *group,
                                               const ko_call_participant_t *p,
                                               pj_bool_t is_caller,
                                               const ko_call_jid *creator_jid);

/* Reports every peer ringing for 90 s or more with a PeerState message,
 * once. Takes the stream mutex. 70004 without context; the first failing
 * send's status (the others are still tried). */
PJ_DECL(pj_status_t) call_check_for_unanswered_group_call_offers(ko_call_ctx_t *ctx);

PJ_END_DECL

#endif /* __KO_CALL_PARTICIPANTS_H__ */
