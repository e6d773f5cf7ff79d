/* The senders of the messages that set a call up and end it: Offer (with
 * its destinations, keys, video entries and capability), the delayed and
 * repeated offer, the resend after a peer's decryption failure,
 * Preaccept, Accept, Reject and Terminate.
 *
 * Every sender fills a zeroed record of its kind and hands it to the send
 * guard (ko_call_send.h). The offer, preaccept and accept records come
 * from the call pool and live until the call ends (a participant's saved
 * offer points at its offer); Reject and Terminate are built on the stack.
 *
 * All of them run with the stream mutex held by their caller; the offer,
 * preaccept and accept senders refuse with PJ_EBUG (logged) without it. */
#ifndef __KO_CALL_SETUP_SEND_H__
#define __KO_CALL_SETUP_SEND_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

PJ_BEGIN_DECL

/* Offer to targets (n of them; n of 2 or more is a group invitation
 * addressed to the call JID). 70004 for no usable first target, 70008 when
 * self or the target's participant is missing or this side is neither the
 * caller nor in a group call, 70007 out of memory; the failing step's
 * status; else the send status. A group call in CallActive with a
 * call_offer_delay only sets the participant's offer deadline and sends
 * nothing (the signaling timer sends the saved offer). */
PJ_DECL(pj_status_t) make_and_send_offer(ko_call_ctx_t *ctx, ko_call_participant_jid *const *targets,
                                         unsigned n, pj_bool_t resume);

/* Destinations of a one-to-one offer: the target's devices when it has two
 * or more (70004 in non-multi-device mode), none otherwise. 70004 for no
 * list, no offer or n of 0. */
PJ_DECL(pj_status_t) handle_destination_device_on_send_offer(ko_call_participant_jid *const *targets,
                                                             unsigned n, ko_call_offer_t *offer);

/* The key slots of an offer: none for a group offer; the call's key in
 * slot 0 for a single destination when the call has one; else a fresh
 * key per destination. 70008 for more than five destinations; the key
 * source's status. */
PJ_DECL(pj_status_t) handle_keys_on_send_offer(ko_call_ctx_t *ctx, ko_call_offer_t *offer);

/* 32 random bytes from the application's crypto callback. 70004 without
 * a buffer, 70006 without the callback, else its status. */
PJ_DECL(pj_status_t) generate_raw_e2e_keys(pj_uint8_t key[KO_CALL_MSG_KEY_SIZE]);

/* The offer's video entries for the codecs this device supports; with
 * set_decoder the self participant's decoder text follows the first
 * entry's. */
PJ_DECL(pj_status_t) fill_offer_videos(ko_call_ctx_t *ctx, ko_call_offer_t *offer,
                                       ko_call_participant_t *self, pj_bool_t set_decoder);

/* Bookkeeping after an offer left: the deadline is cleared, the sent
 * stamp set once, the ack stamp cleared, event "Call offer sent". */
PJ_DECL(void) on_offer_sent(ko_call_ctx_t *ctx, const ko_call_offer_t *offer,
                            ko_call_participant_t *p);

/* The saved offer again, to the device whose decryption failed. 70004
 * outside Calling, PreacceptReceived and CallActiveElseWhere, for a device
 * of no participant with a saved offer or for another call id; 70020 once
 * the callee device is known, or for a secondary device of an offer
 * without destinations; 70008 for destinations without multi-device. */
PJ_DECL(pj_status_t) resend_offer_on_decryption_failure(ko_call_ctx_t *ctx,
                                                        const ko_call_jid *device,
                                                        const char *call_id);

/* A copy of the saved offer for one of its destinations, with that
 * destination's key in slot 0. 70006 when the device is not a destination. */
PJ_DECL(pj_status_t) resend_offer_to_destination(ko_call_ctx_t *ctx,
                                                 const ko_call_offer_t *saved,
                                                 const ko_call_jid *device);

/* Index 0 to 4 of device among the offer's destinations, or -1. */
PJ_DECL(int) find_destination_index(const ko_call_offer_t *offer, const ko_call_jid *device);

PJ_DECL(pj_status_t) make_and_send_preaccept(ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) make_and_send_accept(ko_call_ctx_t *ctx);

/* The local capability set as a peer of capability version peer_version
 * reads it; version -1 and length 0 for a peer without one or when the
 * set cannot be written. */
PJ_DECL(void) fill_capability_blob(int peer_version, ko_call_capability_blob_t *blob);

/* Reject of call_id, to the call JID of call_id when to_call_jid is set,
 * else to peer_jid_text. A reject of another call than the current one
 * posts the missed-call event for offer and leaves the call's result
 * alone. The parameter document of call_id is dropped. */
PJ_DECL(pj_status_t) make_and_send_reject(ko_call_ctx_t *ctx, const char *reason,
                                          const char *peer_jid_text, const ko_call_jid *creator,
                                          const char *call_id, pj_bool_t to_call_jid,
                                          const ko_call_offer_t *offer);

/* Terminate with the reason the call's set-up error and state give. */
PJ_DECL(pj_status_t) make_and_send_terminate(ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) make_and_send_terminate_with_reason(ko_call_ctx_t *ctx, const char *reason);

PJ_END_DECL

#endif /* __KO_CALL_SETUP_SEND_H__ */
