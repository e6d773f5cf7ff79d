/* The initial bandwidth prober's record. */
#include <pjmedia/ratecontrol/pj_initial_bwe.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {
const char *const kSender = "pj_initial_bwe";
}

// Needs a pool and an out pointer; the callback may be null as far as this check goes. *out is
// null whenever the allocation fails.
PJ_DEF(pj_status_t) pj_initial_bwe_create(pj_pool_t *pool, pj_initial_bwe_result_cb *cb,
                                          void *user_data, pj_initial_bwe **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    *out = nullptr;
    // The zeroed record starts out disabled, so start and stop answer PJ_ENOTSUP until enabled is
    // set.
    pj_initial_bwe *b = PJ_POOL_ZALLOC_T(pool, pj_initial_bwe);
    if (!b) {
        PJ_LOG(1, (kSender, "pj_initial_bwe_create: out of memory"));
        return PJ_ENOMEM;
    }
    b->cb = cb;
    b->cb_user = user_data;
    // 0 would read as a relay index, so -1 marks that no response has arrived.
    b->last_rott_relay = -1;
    *out = b;
    return PJ_SUCCESS;
}

// Marks the record idle and drops the callback; the memory stays with the pool, so nothing is
// freed.
PJ_DEF(pj_status_t) pj_initial_bwe_destroy(pj_initial_bwe *bwe)
{
    if (!bwe)
        return PJ_EINVAL;
    bwe->running = 0;
    bwe->cb = nullptr;
    return PJ_SUCCESS;
}

// A start while already running succeeds and is counted again.
PJ_DEF(pj_status_t) pj_initial_bwe_start(pj_initial_bwe *bwe, pjmedia_transport *tp)
{
    (void)tp;
    if (!bwe)
        return PJ_EINVAL;
    if (!bwe->enabled)
        return PJ_ENOTSUP;
    bwe->running = 1;
    ++bwe->starts;
    return PJ_SUCCESS;
}

// The enabled check comes before the running check, so a disabled record gets PJ_ENOTSUP even if
// it is still running. An idle one gets PJ_EIGNORED and the count is unchanged.
PJ_DEF(pj_status_t) pj_initial_bwe_stop(pj_initial_bwe *bwe)
{
    if (!bwe)
        return PJ_EINVAL;
    if (!bwe->enabled)
        return PJ_ENOTSUP;
    if (!bwe->running)
        return PJ_EIGNORED;
    bwe->running = 0;
    ++bwe->stops;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_initial_bwe_poll(pj_initial_bwe *bwe, pjmedia_transport *tp,
                                        unsigned *wait_ms)
{
    (void)tp;
    if (!bwe || !wait_ms)
        return PJ_EINVAL;
    ++bwe->polls;
    return PJ_SUCCESS;
}

// Counts the response whether or not the prober is running and keeps only the latest relay and
// server timestamp. relay_idx is stored without a range check.
PJ_DEF(pj_status_t) pj_initial_bwe_handle_rott_response(pj_initial_bwe *bwe, int relay_idx,
                                                        const void *msg, pj_uint64_t server_ts,
                                                        const pj_uint8_t *tid)
{
    (void)msg;
    (void)tid;
    if (!bwe)
        return PJ_EINVAL;
    ++bwe->rott_responses;
    bwe->last_rott_relay = relay_idx;
    bwe->last_server_ts = server_ts;
    return PJ_SUCCESS;
}

// Recognises a probe by its first two bytes alone. The length test comes first, so short data is
// refused before it is read; bwe is not used and may be null.
PJ_DEF(pj_bool_t) pj_initial_bwe_is_probe_packet(const pj_initial_bwe *bwe, const void *data,
                                                 pj_size_t len)
{
    (void)bwe;
    if (!data || len < 20)
        return PJ_FALSE;
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(data);
    return p[0] == 0x80 && p[1] == 0xC7;
}

PJ_DEF(pj_status_t) pj_initial_bwe_handle_probe_packet(pj_initial_bwe *bwe,
                                                       pjmedia_transport *tp, int relay_idx,
                                                       const void *data, pj_size_t len)
{
    (void)tp;
    (void)relay_idx;
    // Applies the same test as the classifier, so a packet that is not a probe gets PJ_EINVAL and
    // is not counted.
    if (!bwe || !pj_initial_bwe_is_probe_packet(bwe, data, len))
        return PJ_EINVAL;
    ++bwe->probe_packets;
    return PJ_SUCCESS;
}

// Clears only what was learned from responses and probe packets. The running and enabled flags,
// the callback and the start, stop and poll counts are kept, so a running prober goes on running.
PJ_DEF(pj_status_t) reset_transport_bwe(pj_initial_bwe *bwe)
{
    if (!bwe)
        return PJ_EINVAL;
    ++bwe->resets;
    bwe->rott_responses = 0;
    bwe->probe_packets = 0;
    bwe->last_rott_relay = -1;
    bwe->last_server_ts = 0;
    return PJ_SUCCESS;
}
