/* The estimators' records and their operation tables. */
#include <pjmedia/ratecontrol/ko_bwe.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

const char *const kSender = "ko_bwe";

pj_status_t bwe_destroy(ko_bwe_t *bwe)
{
    if (!bwe || bwe->kind == KO_BWE_KIND_NONE)
        return PJ_EINVAL;
    bwe->kind = KO_BWE_KIND_NONE;
    return PJ_SUCCESS;
}

pj_status_t bwe_reset(ko_bwe_t *bwe)
{
    if (!bwe || bwe->kind == KO_BWE_KIND_NONE)
        return PJ_EINVAL;
    ++bwe->reset_count;
    bwe->estimate_bps = bwe->kind == KO_BWE_KIND_TFRC_SENDER ? bwe->init_bps : bwe->min_bps;
    return PJ_SUCCESS;
}

const ko_bwe_op kOps = {&bwe_destroy, &bwe_reset};

ko_bwe_t *alloc_bwe(pj_pool_t *pool, ko_bwe_kind_t kind)
{
    ko_bwe_t *b = PJ_POOL_ZALLOC_T(pool, ko_bwe_t);
    if (!b) {
        PJ_LOG(4, (kSender, "bwe alloc failed"));
        return nullptr;
    }
    b->op = &kOps;
    b->kind = kind;
    return b;
}

}  // namespace

PJ_DEF(ko_bwe_t *) webrtc_bwe_create(pj_pool_t *pool, unsigned clock_rate, int min_bps,
                                     const voip_bwe_params_t *settings)
{
    if (!pool || !settings)
        return nullptr;
    PJ_LOG(4, (kSender, "webrtc_bwe_create sampling_freq %d, min_bps %d", (int)clock_rate,
               min_bps));
    ko_bwe_t *b = alloc_bwe(pool, KO_BWE_KIND_REMOTE);
    if (!b)
        return nullptr;
    b->clock_rate = clock_rate;
    b->min_bps = min_bps;
    b->estimate_bps = min_bps;
    b->settings = *settings;
    return b;
}

PJ_DEF(ko_bwe_t *) webrtc_bwe_local_create(pj_pool_t *pool, int min_bps,
                                           const voip_bwe_params_t *settings)
{
    if (!pool || !settings)
        return nullptr;
    PJ_LOG(4, (kSender, "webrtc_bwe_local_create min_bps %d", min_bps));
    ko_bwe_t *b = alloc_bwe(pool, KO_BWE_KIND_LOCAL);
    if (!b)
        return nullptr;
    b->min_bps = min_bps;
    b->estimate_bps = min_bps;
    b->settings = *settings;
    if (b->settings.webrtc.bwe_mode == 4)
        b->settings.webrtc.bwe_mode = 2;
    return b;
}

PJ_DEF(pj_status_t) webrtc_bwe_destroy(ko_bwe_t *bwe)
{
    return bwe ? bwe->op->destroy(bwe) : PJ_EINVAL;
}

PJ_DEF(pj_status_t) tfrc_sender_bwe_create(pj_pool_t *pool, const vid_rc_params_t *settings,
                                           int init_bwe, ko_bwe_t **out, int index)
{
    if (!pool || !settings || !out)
        return PJ_EINVAL;
    *out = nullptr;
    ko_bwe_t *b = alloc_bwe(pool, KO_BWE_KIND_TFRC_SENDER);
    if (!b)
        return PJ_ENOMEM;
    b->init_bps = init_bwe;
    b->estimate_bps = init_bwe;
    b->stream_index = index;
    b->sender_settings = *settings;
    *out = b;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tfrc_sender_bwe_destroy(ko_bwe_t *bwe)
{
    return bwe ? bwe->op->destroy(bwe) : PJ_EINVAL;
}

PJ_DEF(pj_status_t) sender_bwe_set_fast_ramp_controller(ko_bwe_t *bwe, void *controller)
{
    if (!bwe || bwe->kind != KO_BWE_KIND_TFRC_SENDER)
        return PJ_EINVAL;
    bwe->fast_ramp_controller = controller;
    return PJ_SUCCESS;
}
