/* The one-side bandwidth estimator's record. */
#include <pjmedia/ratecontrol/ko_one_side_bwe.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {
const char *const kSender = "ko_one_side_bwe";
}

// Needs a pool and an out pointer; the callback is stored without a check. *out is cleared before
// the allocation, so a caller sees null when memory runs out.
PJ_DEF(pj_status_t) ko_one_side_bwe_create(pj_pool_t *pool, ko_one_side_bwe_cb *cb,
                                           void *call_ctx, ko_one_side_bwe **out,
                                           pjmedia_transport *tp)
{
    (void)tp;
    if (!pool || !out)
        return PJ_EINVAL;
    *out = nullptr;
    // Zeroed memory means both state flags and the counters start at 0, and start_probing answers
    // PJ_ENOTSUP until enabled is set.
    ko_one_side_bwe *b = PJ_POOL_ZALLOC_T(pool, ko_one_side_bwe);
    if (!b) {
        PJ_LOG(1, (kSender, "ko_one_side_bwe_create: out of memory"));
        return PJ_ENOMEM;
    }
    b->cb = cb;
    b->call_ctx = call_ctx;
    *out = b;
    return PJ_SUCCESS;
}

// Clears the state and detaches the callback but frees nothing, as the record's memory belongs to
// the pool.
PJ_DEF(pj_status_t) ko_one_side_bwe_destroy(ko_one_side_bwe *bwe, pjmedia_transport *tp)
{
    (void)tp;
    if (!bwe)
        return PJ_EINVAL;
    bwe->probing = 0;
    bwe->in_use = 0;
    bwe->cb = nullptr;
    return PJ_SUCCESS;
}

// Ends probing without counting a stop; the callback, the enabled flag and the other counters
// survive.
PJ_DEF(pj_status_t) ko_one_side_bwe_reset(ko_one_side_bwe *bwe, pjmedia_transport *tp)
{
    (void)tp;
    if (!bwe)
        return PJ_EINVAL;
    bwe->probing = 0;
    bwe->in_use = 0;
    ++bwe->resets;
    return PJ_SUCCESS;
}

// Starting again while already probing succeeds and is counted again.
PJ_DEF(pj_status_t) ko_one_side_bwe_start_probing(ko_one_side_bwe *bwe, pjmedia_transport *tp)
{
    (void)tp;
    if (!bwe)
        return PJ_EINVAL;
    if (!bwe->enabled)
        return PJ_ENOTSUP;
    bwe->probing = 1;
    bwe->in_use = 1;
    ++bwe->probing_starts;
    return PJ_SUCCESS;
}

// Only a running probe can be stopped, so a second call gets PJ_EIGNORED and leaves the count
// alone. in_use stays set until reset or destroy clears it.
PJ_DEF(pj_status_t) ko_one_side_bwe_stop_probing(ko_one_side_bwe *bwe, pjmedia_transport *tp)
{
    (void)tp;
    if (!bwe)
        return PJ_EINVAL;
    if (!bwe->probing)
        return PJ_EIGNORED;
    bwe->probing = 0;
    ++bwe->probing_stops;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_one_side_bwe_handle_dl_ping_resp_s(ko_one_side_bwe *bwe,
                                                          pjmedia_transport *tp, int relay_idx,
                                                          const void *msg, pj_size_t size,
                                                          pj_bool_t verified, pj_bool_t padded)
{
    (void)tp;
    (void)relay_idx;
    (void)msg;
    (void)size;
    (void)verified;
    (void)padded;
    if (!bwe)
        return PJ_EINVAL;
    /* It sent no probe, so the response belongs to the relay pings. */
    return PJ_EIGNORED;
}

// Like the downlink handler, it changes no state: a valid record gets PJ_EIGNORED whatever the
// message holds.
PJ_DEF(pj_status_t) ko_one_side_bwe_handle_ul_ping_resp_s(ko_one_side_bwe *bwe,
                                                          pjmedia_transport *tp, int relay_idx,
                                                          const void *msg, pj_size_t size,
                                                          pj_bool_t padded)
{
    (void)tp;
    (void)relay_idx;
    (void)msg;
    (void)size;
    (void)padded;
    if (!bwe)
        return PJ_EINVAL;
    return PJ_EIGNORED;
}
