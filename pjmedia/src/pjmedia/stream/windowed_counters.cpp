/* Two counts per bucket over a ten-bucket sliding window. */
#include <pjmedia/stream/windowed_counters.h>

#include <pjmedia/stream/meter_clock.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstdint>

// Keeps running sums of two counts over a sliding window and reports the second as a fraction of
// the first. Adding and reading both go through one step that moves the window up to the given
// time, expires old buckets and then adds, so even a read changes the state. There is no locking
// here, so callers must serialise access.
#define THIS_FILE "windowed_counters.cpp"

namespace {

// Keeps only the bucket length; a zero bucket_end marks the window as not started.
void clear(windowed_counters *c)
{
    const pj_uint32_t bucket_ms = c->bucket_ms;
    pj_bzero(c, sizeof(*c));
    c->bucket_ms = bucket_ms;
}

pj_int32_t add_i32(pj_int32_t x, pj_int32_t y)
{
    // Saturates, relying on both arguments being non-negative.
    return y > INT32_MAX - x ? INT32_MAX : x + y;
}

pj_uint32_t add_u32(pj_uint32_t x, pj_int32_t y)
{
    return (pj_uint32_t)y > UINT32_MAX - x ? UINT32_MAX : x + (pj_uint32_t)y;
}

pj_uint32_t sub_u32(pj_uint32_t x, pj_int32_t y)
{
    // Stops at 0: a sum that had saturated may hold less than its buckets add up to.
    return (pj_uint32_t)y < x ? x - (pj_uint32_t)y : 0;
}

void advance(windowed_counters *c, pj_int32_t a, pj_int32_t b, pj_uint64_t t)
{
    c->cur %= WINDOWED_COUNTERS_BUCKETS;
    c->oldest %= WINDOWED_COUNTERS_BUCKETS;
    const pj_uint64_t window_ms = (pj_uint64_t)c->bucket_ms * WINDOWED_COUNTERS_BUCKETS;
    // A first use, or a gap of a whole window or more, leaves nothing worth keeping and starts
    // afresh at t.
    if (c->bucket_end != 0 && meter_clock_ms_between(c->bucket_end, t) < window_ms) {
        // With 100 ms buckets and t 250 ms past bucket_end, three steps leave the end 50 ms after
        // t.
        for (int i = 0; i < WINDOWED_COUNTERS_BUCKETS && c->bucket_end < t; ++i) {
            c->cur = (pj_uint8_t)((c->cur + 1) % WINDOWED_COUNTERS_BUCKETS);
            // The ring is full: the oldest bucket leaves the sums before its slot is reused.
            if (c->cur == c->oldest) {
                windowed_counters_pair &old = c->bucket[c->oldest];
                c->sum_a = sub_u32(c->sum_a, old.a);
                c->sum_b = sub_u32(c->sum_b, old.b);
                old.a = old.b = 0;
                c->oldest = (pj_uint8_t)((c->oldest + 1) % WINDOWED_COUNTERS_BUCKETS);
            }
            c->bucket_end = meter_clock_add_ms(c->bucket_end, c->bucket_ms);
        }
    } else {
        clear(c);
        c->bucket_end = meter_clock_add_ms(t, c->bucket_ms);
    }
    windowed_counters_pair &cur = c->bucket[c->cur];
    cur.a = add_i32(cur.a, a);
    cur.b = add_i32(cur.b, b);
    c->sum_a = add_u32(c->sum_a, a);
    c->sum_b = add_u32(c->sum_b, b);
}

} // namespace

PJ_DEF(pj_status_t) windowed_counters_create(pj_pool_t *pool, pj_uint32_t window_ms,
                                             windowed_counters **out)
{
    if (!(pool && out && window_ms != 0))
        return PJ_EINVAL;
    *out = nullptr;
    windowed_counters *c = PJ_POOL_ZALLOC_T(pool, windowed_counters);
    if (!c) {
        PJ_LOG(2, (THIS_FILE, "No memory for windowed counters"));
        return PJ_ENOMEM;
    }
    // Rounds down: 1005 ms gives 100 ms buckets, a 1000 ms window.
    c->bucket_ms = window_ms / WINDOWED_COUNTERS_BUCKETS;
    *out = c;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) windowed_counters_destroy(windowed_counters *c)
{
    if (!c)
        return PJ_EINVAL;
    // The memory stays with the pool.
    clear(c);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) windowed_counters_reset(windowed_counters *c)
{
    if (!c)
        return PJ_EINVAL;
    clear(c);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) windowed_counters_add(windowed_counters *c, pj_int32_t a,
                                          pj_int32_t b, const pj_timestamp *t)
{
    if (!c)
        return PJ_EINVAL;
    // The saturating helpers cast counts to unsigned, so negatives must stop here.
    if (a < 0 || b < 0) {
        PJ_LOG(4, (THIS_FILE, "Windowed counters refuse negative counts %d/%d", a, b));
        return PJ_EINVAL;
    }
    advance(c, a, b, meter_clock_time_of(t));
    return PJ_SUCCESS;
}

PJ_DEF(float) windowed_counters_get_ratio(windowed_counters *c, const pj_timestamp *t)
{
    if (!c)
        return 0.0f;
    // Adds nothing, but expires buckets that have aged out.
    advance(c, 0, 0, meter_clock_time_of(t));
    // Avoids dividing by zero; sums of 200 and 10 would give 0.05.
    if (c->sum_a == 0)
        return 0.0f;
    return (float)c->sum_b / (float)c->sum_a;
}
