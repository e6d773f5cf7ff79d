/* Windowed bitrate meter over ten buckets. */
#include <pjmedia/stream/bitrate_meter.h>

#include <pjmedia/stream/meter_clock.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstdint>

namespace {

// Only the bucket length survives. The window starts again with a single empty bucket that ends
// one bucket length after t.
void restart(bitrate_meter *m, pj_uint64_t t)
{
    const pj_uint32_t bucket_ms = m->bucket_ms;
    pj_bzero(m, sizeof(*m));
    m->bucket_ms = bucket_ms;
    m->bucket_end = meter_clock_add_ms(t, bucket_ms);
}

void advance(bitrate_meter *m, pj_uint32_t bits, pj_uint64_t t)
{
    const pj_uint64_t window_ms = (pj_uint64_t)m->bucket_ms * BITRATE_METER_BUCKETS;
    // An end of 0 means that nothing has been measured yet. That case, and a time a whole window
    // or more from the end, starts afresh instead of stepping.
    if (m->bucket_end != 0 && meter_clock_ms_between(m->bucket_end, t) < window_ms) {
        /* At most ten steps: t is within ten bucket lengths of the end. A
         * saturated end stops the loop too. */
        for (int i = 0; i < BITRATE_METER_BUCKETS && m->bucket_end < t; ++i) {
            m->cur = (pj_uint8_t)((m->cur + 1) % BITRATE_METER_BUCKETS);
            // After a full turn the current bucket lands on the oldest one. Its bits leave the
            // total before the bucket is reused, which keeps the total equal to the sum of the
            // window.
            if (m->cur == m->oldest) {
                const pj_uint32_t old = m->bucket[m->oldest];
                m->total = m->total > old ? m->total - old : 0;
                m->bucket[m->oldest] = 0;
                m->oldest = (pj_uint8_t)((m->oldest + 1) % BITRATE_METER_BUCKETS);
            }
            m->bucket_end = meter_clock_add_ms(m->bucket_end, m->bucket_ms);
        }
    } else {
        restart(m, t);
    }
    pj_uint32_t &b = m->bucket[m->cur];
    // Compared before adding, so a bucket or total near the top sticks at the maximum instead of
    // wrapping to a small number.
    b = bits > UINT32_MAX - b ? UINT32_MAX : b + bits;
    m->total = bits > UINT32_MAX - m->total ? UINT32_MAX : m->total + bits;
}

} // namespace

PJ_DEF(pj_status_t) bitrate_meter_init(bitrate_meter *m, pj_uint32_t window_ms)
{
    if (!m)
        return PJ_EINVAL;
    pj_bzero(m, sizeof(*m));
    // A window of 1000 ms gives buckets of 100 ms; the remainder of the division is dropped, so
    // 1005 gives the same.
    m->bucket_ms = window_ms / BITRATE_METER_BUCKETS;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) bitrate_meter_reset(bitrate_meter *m)
{
    if (!m)
        return PJ_EINVAL;
    const pj_uint32_t bucket_ms = m->bucket_ms;
    pj_bzero(m, sizeof(*m));
    m->bucket_ms = bucket_ms;
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) bitrate_meter_add(bitrate_meter *m, pj_uint32_t bits,
                                   const pj_timestamp *t)
{
    if (!m)
        return 0;
    /* Indices are kept in range, but a caller's memory is not trusted. */
    m->cur %= BITRATE_METER_BUCKETS;
    m->oldest %= BITRATE_METER_BUCKETS;
    advance(m, bits, meter_clock_time_of(t));
    return m->cur;
}

PJ_DEF(pj_uint32_t) bitrate_meter_get_bps(bitrate_meter *m, const pj_timestamp *t)
{
    if (!m)
        return 0;
    pj_timestamp at;
    at.u64 = meter_clock_time_of(t);
    const pj_uint64_t now = at.u64;
    // Adding no bits moves the window up to now and drops buckets that have expired.
    bitrate_meter_add(m, 0, &at);
    const unsigned used =
        (unsigned)((m->cur + BITRATE_METER_BUCKETS - m->oldest) % BITRATE_METER_BUCKETS) + 1;
    // Fewer than nine buckets are too little history for a rate.
    if (used < BITRATE_METER_BUCKETS - 1)
        return 0;
    const pj_uint64_t remaining = meter_clock_ms_between(now, m->bucket_end);
    const pj_uint64_t span = (pj_uint64_t)used * m->bucket_ms;
    if (remaining >= span)
        return 0;
    // Divides by the time really covered. Ten buckets of 100 ms with 40 ms left in the last cover
    // 960 ms, so 96000 bits give 100000 bits per second. The test above keeps the divisor over 0.
    const pj_uint64_t bps = (pj_uint64_t)m->total * 1000 / (span - remaining);
    return bps > UINT32_MAX ? UINT32_MAX : (pj_uint32_t)bps;
}
