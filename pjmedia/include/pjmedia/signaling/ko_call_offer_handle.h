/* The callee side of an incoming Offer: the checks before a call exists,
 * the set-up of the call from the offer, the Preaccept answer, and the
 * Reject that ends a call whose offer cannot be applied. Offers that
 * arrive while another call exists are handled by
 * handle_offer_during_call().
 *
 * Everything here runs under the stream mutex that the incoming dispatch
 * holds; the call-info mutex is taken inside it while the call context is
 * set up. The offer handed in lives in the stanza's own pool: what the
 * call keeps is the clone in the call pool (the context's incoming_offer).
 *
 * handle_offer_during_call() and resume_held_call_on_offer() sit in a
 * module of their own (ko_call_offer_during_call.cpp): they re-enter the
 * incoming dispatch and the public accept. */
#ifndef __KO_CALL_OFFER_HANDLE_H__
#define __KO_CALL_OFFER_HANDLE_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

PJ_BEGIN_DECL

/* Group offers with more participants are refused ("group_size_exceed"). */
#define KO_CALL_OFFER_MAX_GROUP_SIZE 4

/* The way buffered messages of a new call are replayed once its offer is
 * handled: the incoming dispatch, which sits above this module, installs
 * itself here at engine start (voip_signaling_dispatch_incoming_msg has
 * this form). NULL removes it; without it buffered messages stay in the
 * buffer. */
typedef pj_status_t ko_call_offer_replay_func(ko_call_ctx_t *ctx, ko_call_msg *msg,
                                              pj_size_t len);
PJ_DECL(void) ko_call_offer_set_replay_func(ko_call_offer_replay_func *fn);

/* The callee branch of the dispatch for an Offer: 0 also when the caller
 * has given up already (a missed-call event unless joinable); 70004 for a
 * group above KO_CALL_OFFER_MAX_GROUP_SIZE (Reject sent to the call JID);
 * else the status of the failing step (a handle_offer() failure has
 * already rejected the offer and ended the call). */
PJ_DECL(pj_status_t) handle_incoming_offer(ko_call_ctx_t *ctx, const ko_call_offer_t *offer);

/* Applies the call's incoming_offer to the call. On most failures the
 * offer is rejected with a reason and the call ended; a missing self or
 * peer participant (70008) and a failing update_video_info() leave the
 * call as it is. */
PJ_DECL(pj_status_t) handle_offer(ko_call_ctx_t *ctx);

/* Video codec negotiation from the incoming offer. 70008 without the
 * offer's peer participant or without video in the offer; 70004 when
 * one-way negotiation is on without its marker and no video entry names a
 * decoder. */
PJ_DECL(pj_status_t) update_video_info(ko_call_ctx_t *ctx);

/* The peer-to-peer message keys of a one-to-one call; 0 in a group call.
 * 70008 when the self or the peer participant is missing. */
PJ_DECL(pj_status_t) set_transport_p2p_keys(ko_call_ctx_t *ctx);

/* Rejects the current call's offer with reason (to the call JID for a
 * call created on the server), then ends the call. The Reject's send
 * status. */
PJ_DECL(pj_status_t) reject_offer_and_end_call(ko_call_ctx_t *ctx, const char *reason);

/* An offer while another call exists: switch to a crossing call of the
 * same peer, resume, or answer "busy" (670001). */
PJ_DECL(pj_status_t) handle_offer_during_call(ko_call_ctx_t *ctx, const ko_call_offer_t *offer);

/* Resuming a held call through a new offer. No operation fills the held
 * call slot yet: refused with 70012 and a log line. */
PJ_DECL(pj_status_t) resume_held_call_on_offer(ko_call_ctx_t *ctx, const ko_call_offer_t *offer);

PJ_END_DECL

#endif /* __KO_CALL_OFFER_HANDLE_H__ */
