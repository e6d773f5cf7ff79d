/* Call waiting's messages: routing another call's messages to the pending
 * call, rejecting and missing it, replaying its kept messages through the
 * incoming dispatch once the active call has ended, and the saved-call
 * slot's Terminate handling. The records and queries are in
 * ko_call_waiting.h; this module sends and dispatches.
 *
 * Everything here runs with the stream mutex held. */
#ifndef __KO_CALL_WAITING_SIGNAL_H__
#define __KO_CALL_WAITING_SIGNAL_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/signaling/ko_call_msg.h>

PJ_BEGIN_DECL

/* A message whose call id is neither the active call's nor a saved
 * call's: 670001 with call waiting off; an Offer becomes the pending call;
 * another call id than the pending call's gives 670027; a Terminate is the
 * caller giving up; anything else is kept for the replay. */
PJ_DECL(pj_status_t) handle_pending_call_signaling_message(ko_call_ctx_t *ctx, ko_call_msg *msg,
                                                           pj_size_t len);

/* The caller gave up: missed-call event, event 72 with 4, cleared. */
PJ_DECL(void) pending_call_terminated_by_peer(ko_call_ctx_t *ctx, const ko_call_msg *msg);

/* Rejects the pending call (0 when there is none). */
PJ_DECL(pj_status_t) reject_pending_call(ko_call_ctx_t *ctx);
/* 670027 when call_id is not the pending call's; else the Reject's send
 * status, the pending call cleared either way. */
PJ_DECL(pj_status_t) reject_pending_call_by_id(ko_call_ctx_t *ctx, const char *call_id);

/* After the active call ended: replays a pending call's kept messages.
 * 0 without one, and 0 when asked again from inside a replay. */
PJ_DECL(pj_status_t) call_waiting_on_call_ended(ko_call_ctx_t *ctx, pj_bool_t resume);

/* Hands every kept message, in arrival order, to the incoming dispatch;
 * 70020 from a message is logged and passed over, any other failure stops
 * the replay and is returned. The pending call is cleared at the end.
 * 70013 when a replay is already running. */
PJ_DECL(pj_status_t) replay_pending_call_messages(ko_call_ctx_t *ctx);

/* A saved call: what the call context gives plus the transport's byte
 * totals. */
PJ_DECL(pj_status_t) save_call_as_held(ko_call_ctx_t *ctx, ko_held_call_t *out);

/* Messages of the saved call: only its peer's Terminate acts. 0. */
PJ_DECL(pj_status_t) handle_held_call_signaling_message(ko_call_ctx_t *ctx,
                                                        const ko_call_msg *msg);
/* Ends the saved call call_id with a Terminate; 670027 when the slot does
 * not hold it. */
PJ_DECL(pj_status_t) terminate_held_call(ko_call_ctx_t *ctx, const char *call_id, int reason);
/* terminate_held_call with reason 1 when the slot holds a call; 0. */
PJ_DECL(pj_status_t) terminate_held_call_if_any(ko_call_ctx_t *ctx);

PJ_END_DECL

#endif /* __KO_CALL_WAITING_SIGNAL_H__ */
