/* The call's transport chain: SRTP over the relay/peer-to-peer transport,
 * the splitter over SRTP, and the traffic shaper on the splitter's send
 * side when the parameters ask for one. */
#include <pjmedia/callmedia/ko_call_transport_chain.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/event.h>
#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/transport/ko_traffic_shaper.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/transport/ko_transport_srtp.h>
#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

const char *const kSender = "ko_call_media";

/* The bandwidth estimator's implementation that paces with the bucket. */
constexpr pj_int32_t kBweImplBucket = 3;

pj_status_t shaper_start(ko_traffic_shaper_t *shaper, void *user_data,
                         transport_splitter_send_fn *output)
{
    return ko_traffic_shaper_start(shaper, user_data, output);
}

pj_status_t shaper_stop(ko_traffic_shaper_t *shaper)
{
    return ko_traffic_shaper_stop(shaper);
}

pj_status_t shaper_send(ko_traffic_shaper_t *shaper, const void *pkt, pj_size_t size,
                        pj_uint32_t flags, void *token, int pt)
{
    return ko_traffic_shaper_send(shaper, pkt, size, flags, token, pt);
}

/* The splitter's sender estimator is a sender_bwe_t; the wrappers answer
 * 0 and do nothing for a missing one or an empty slot. */
pj_uint32_t bwe_get_combined(void *bwe)
{
    return sender_bwe_get_combined_bwe(static_cast<sender_bwe_t *>(bwe));
}

void bwe_on_rtp_sent(void *bwe, const void *pkt, pj_size_t size)
{
    (void)sender_bwe_on_rtp_sent(static_cast<sender_bwe_t *>(bwe), pkt, size);
}

/* What the splitter reaches through hooks: the shaper, the sender
 * estimator and the engine's stream mutex. */
void install_splitter_hooks()
{
    transport_splitter_hooks hooks;
    pj_bzero(&hooks, sizeof(hooks));
    hooks.shaper_start = &shaper_start;
    hooks.shaper_stop = &shaper_stop;
    hooks.shaper_send = &shaper_send;
    hooks.bwe_get_combined = &bwe_get_combined;
    hooks.bwe_on_rtp_sent = &bwe_on_rtp_sent;
    hooks.stream_mutex = &ko_call_stream_mutex;
    (void)transport_splitter_set_hooks(&hooks);
}

/* The shaper dropped stale video: the video stream is to send a key frame.
 * This build has no video stream to ask, so the request is counted. */
pj_status_t on_shaper_event(pjmedia_event *event, void *user_data)
{
    ko_call_ctx_t *ctx = static_cast<ko_call_ctx_t *>(user_data);
    if (event->type == PJMEDIA_EVENT_KEYFRAME_REQUESTED) {
        __atomic_fetch_add(&ctx->shaper_keyframe_requests, 1u, __ATOMIC_RELAXED);
        PJ_LOG(4, (kSender, "traffic shaper asks for a key frame: no video stream to ask"));
    }
    return PJ_SUCCESS;
}

void make_shaper(ko_call_ctx_t *ctx)
{
    const voip_params_t *p = &ctx->voip_params;
    if (ctx->traffic_shaper || (!p->traffic_shaper.enable && p->bwe.bwe_impl != kBweImplBucket))
        return;
    ko_traffic_shaper_t *shaper = nullptr;
    const int mode = p->bwe.bwe_impl == kBweImplBucket ? 1 : 0;
    pj_status_t st = ko_traffic_shaper_create(mode, &p->traffic_shaper, ctx->call_pool, &shaper);
    if (st != PJ_SUCCESS) {
        /* The chain goes on without pacing. */
        PJ_LOG(4, (kSender, "ko_traffic_shaper_create error %d", st));
        return;
    }
    ctx->traffic_shaper = shaper;
    (void)sender_bwe_set_traffic_shaper(static_cast<sender_bwe_t *>(ctx->bwe[0]), shaper);
    if (ctx->transport_p2p)
        (void)ko_transport_p2p_set_traffic_shaper(ctx->transport_p2p, shaper);
    pjmedia_event_mgr *mgr = pjmedia_event_mgr_instance();
    if (mgr)
        (void)pjmedia_event_subscribe(mgr, &on_shaper_event, ctx, shaper);
}

} // namespace

PJ_DEF(pj_status_t) prepare_call_transport(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "prepare_call_transport Enter"));
    if (ctx->active_transport)
        return PJ_SUCCESS;
    if (!ctx->transport_p2p)
        return PJ_EINVALIDOP;
    make_shaper(ctx);
    /* The chain lives on the relay transport's endpoint. */
    pjmedia_endpt *const endpt = ko_transport_p2p_get_endpt(ctx->transport_p2p);

    /* The relay transport's life is the call engine's: SRTP leaves its
     * member alone when destroyed. */
    pjmedia_srtp_setting setting;
    pjmedia_srtp_setting_default(&setting);
    setting.close_member_tp = 0;
    /* Keys come per participant later (pjmedia_transport_srtp_add). */
    setting.crypto_count = 0;
    pjmedia_transport *srtp = nullptr;
    pj_status_t st =
        transport_srtp_create(endpt, ctx->transport_p2p, &setting, &srtp);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "pjmedia_transport_srtp_create failed"));
        return st;
    }
    PJ_LOG(4, (kSender, "transport_srtp_create done, crypto suite: '%s'",
               "AES_CM_128_HMAC_SHA1_32"));
    st = pjmedia_transport_srtp_start(srtp, nullptr, 0);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "pjmedia_transport_srtp_start failed: %d", st));
        (void)srtp_transport_destroy(srtp);
        return st;
    }

    install_splitter_hooks();
    pjmedia_transport *splitter = nullptr;
    st = pjmedia_transport_splitter_create(endpt, "a/v splitter", srtp, 1,
                                           ctx->traffic_shaper,
                                           &ctx->voip_params.transport_splitter, &splitter);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "pjmedia_transport_splitter_create failed %d", st));
        (void)srtp_transport_destroy(srtp);
        return st;
    }
    if (splitter->op && splitter->op->set_v2_demux)
        (void)transport_splitter_set_v2_demux(splitter, ctx->voip_params.enable_ssrc_demux);

    ctx->transport_srtp = srtp;
    ctx->splitter = splitter;
    ctx->active_transport = splitter;
    PJ_LOG(4, (kSender, "prepare_call_transport Exit"));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) destroy_traffic_shaper(ko_call_ctx_t *ctx)
{
    if (!ctx || !ctx->traffic_shaper)
        return PJ_SUCCESS;
    PJ_LOG(4, (kSender, "destroying traffic shaper"));
    pjmedia_event_mgr *mgr = pjmedia_event_mgr_instance();
    if (mgr)
        (void)pjmedia_event_unsubscribe(mgr, &on_shaper_event, ctx, ctx->traffic_shaper);
    if (ctx->transport_p2p)
        (void)ko_transport_p2p_set_traffic_shaper(ctx->transport_p2p, nullptr);
    /* The splitter stops it at its last detach; a shaper still running
     * is stopped here (70004 when it was not). */
    (void)ko_traffic_shaper_stop(ctx->traffic_shaper);
    pj_status_t st = ko_traffic_shaper_destroy(ctx->traffic_shaper);
    if (st != PJ_SUCCESS)
        PJ_LOG(1, (kSender, "ko_traffic_shaper_destroy error %d", st));
    ctx->traffic_shaper = nullptr;
    return st;
}

PJ_DEF(pj_status_t) ko_call_shaper_pause(ko_call_ctx_t *ctx, pj_bool_t drain)
{
    if (!ctx)
        return PJ_EINVAL;
    return ctx->traffic_shaper ? ko_traffic_shaper_pause(ctx->traffic_shaper, drain)
                               : PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_call_shaper_resume(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    return ctx->traffic_shaper ? ko_traffic_shaper_resume(ctx->traffic_shaper) : PJ_SUCCESS;
}

PJ_DEF(unsigned) ko_call_shaper_keyframe_requests(const ko_call_ctx_t *ctx)
{
    return ctx ? __atomic_load_n(&ctx->shaper_keyframe_requests, __ATOMIC_RELAXED) : 0;
}
