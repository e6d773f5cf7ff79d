/* What the call does with the reports of its relay/peer-to-peer
 * transport: the numbered events (candidates, P2P and relay connections,
 * RTCP, relay latencies and election, incoming media, relay bind
 * failures, alternative-network results, the periodic and signaling
 * ticks) and the two initial-bandwidth callbacks. create_p2p_transport
 * registers them with the call context as user data; the transport calls
 * them on its own thread.
 *
 * The event callback takes the api mutex for its whole run, the stream
 * and conf mutexes inside it where media or the group record is touched.
 * The initial-bandwidth callbacks take no call lock. */
#ifndef __KO_CALL_TRANSPORT_EVENTS_H__
#define __KO_CALL_TRANSPORT_EVENTS_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>

PJ_BEGIN_DECL

/* One transport event (ko_transport_p2p_event_code) with its data record
 * (ko_transport_p2p.h), user_data the call context. 0 at once while the
 * call is ending. -1 for an unknown code and for codes 8 and 9 without a
 * conference bridge; codes 1, 10, 18 and 20 answer the status of their
 * work, the others 0. PJ_EINVAL for a missing context, or missing data
 * of a code that carries some. */
PJ_DECL(pj_status_t) transport_p2p_cb(int code, const void *data, void *user_data);

/* The initial (or one-side) estimator chose bitrate. */
PJ_DECL(void) init_bwe_cb(void *initial_bwe, int bitrate, void *user_data);
PJ_DECL(void) ko_one_side_init_bwe_cb2(void *one_side_bwe, int bitrate, void *user_data);

/* ---- steps of the event callback; the caller holds the api mutex */

/* The connecting tone once initial_connecting_sound_delay ms passed since
 * the answer (caller: the first accept; callee: the user's accept). */
PJ_DECL(pj_status_t) play_connecting_sound_if_due(ko_call_ctx_t *ctx);

/* Sends every delayed offer whose deadline is at or before now_stamp. The
 * last failed send is returned. */
PJ_DECL(pj_status_t) resend_offers_past_deadline(ko_call_ctx_t *ctx, pj_uint64_t now_stamp);

/* Relay binds got no answer: the alternative network, then the other IP
 * version, each once per call, then event "Relay binds failed". */
PJ_DECL(pj_status_t) on_relay_binds_failed(ko_call_ctx_t *ctx);

/* The forwarding server's estimators, once a second. 70020 without a
 * call, transport or media-control session. */
PJ_DECL(pj_status_t) process_periodic_event_for_sfu(ko_call_ctx_t *ctx);

PJ_END_DECL

#endif /* __KO_CALL_TRANSPORT_EVENTS_H__ */
