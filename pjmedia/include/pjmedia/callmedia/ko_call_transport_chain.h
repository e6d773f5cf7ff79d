/* The call's transport chain: the relay/peer-to-peer transport, the SRTP
 * transport over it and the splitter every stream attaches to, with the
 * traffic shaper on the splitter's send side when the parameters ask for
 * one. */
#ifndef __KO_CALL_TRANSPORT_CHAIN_H__
#define __KO_CALL_TRANSPORT_CHAIN_H__

#include <pjmedia/call/ko_call_ctx.h>

PJ_BEGIN_DECL

/* Builds the chain once per call over the call's relay transport; the
 * splitter becomes the active transport only when every step succeeded,
 * so a failed build is tried again by the next caller. */
PJ_DECL(pj_status_t) prepare_call_transport(ko_call_ctx_t *ctx);
/* Unsubscribes from the shaper's events, stops and destroys it: the
 * destroy's status, 0 without a shaper. */
PJ_DECL(pj_status_t) destroy_traffic_shaper(ko_call_ctx_t *ctx);
/* A network change holds the shaper's queue (drained when asked) until it
 * is resumed; nothing without a shaper. */
PJ_DECL(pj_status_t) ko_call_shaper_pause(ko_call_ctx_t *ctx, pj_bool_t drain);
PJ_DECL(pj_status_t) ko_call_shaper_resume(ko_call_ctx_t *ctx);
/* Key frames the shaper asked for since the call began. */
PJ_DECL(unsigned) ko_call_shaper_keyframe_requests(const ko_call_ctx_t *ctx);

PJ_END_DECL

#endif /* __KO_CALL_TRANSPORT_CHAIN_H__ */
