/* The meters' time base: tick arithmetic that never overflows. */
#include <pjmedia/stream/meter_clock.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <atomic>
#include <cstdint>

namespace {

/* Swapped by tests while meters may be read on other threads. */
std::atomic<meter_clock_func *> g_clock{nullptr};

pj_uint64_t read_frequency()
{
    pj_timestamp freq;
    if (pj_get_timestamp_freq(&freq) != PJ_SUCCESS || freq.u64 == 0)
        return 1000;
    return freq.u64;
}

/* The counter's frequency is fixed for the process: read once, not on
 * every meter step of every packet. */
pj_uint64_t ticks_per_second()
{
    static const pj_uint64_t freq = read_frequency();
    return freq;
}

} // namespace

PJ_DEF(pj_status_t) meter_clock_set(meter_clock_func *func)
{
    g_clock.store(func);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) meter_clock_now(pj_timestamp *now)
{
    if (!now)
        return PJ_EINVAL;
    meter_clock_func *func = g_clock.load();
    if (func) {
        func(now);
        return PJ_SUCCESS;
    }
    return pj_get_timestamp(now);
}

PJ_DEF(pj_uint64_t) meter_clock_ms_between(pj_uint64_t from, pj_uint64_t to)
{
    if (to <= from)
        return 0;
    const pj_uint64_t freq = ticks_per_second();
    const pj_uint64_t d = to - from;
    /* Under a second, the common gap, one division does. */
    if (d < freq && freq <= UINT64_MAX / 1000)
        return d * 1000 / freq;
    const pj_uint64_t whole = d / freq;
    if (whole > UINT64_MAX / 2000)
        return UINT64_MAX / 2;
    /* Split so neither product overflows: (d % freq) * 1000 < freq * 1000. */
    return whole * 1000 + (d % freq) * 1000 / freq;
}

PJ_DEF(pj_uint64_t) meter_clock_add_ms(pj_uint64_t t, pj_uint32_t ms)
{
    const pj_uint64_t freq = ticks_per_second();
    const pj_uint64_t max = UINT64_MAX;
    /* freq / 1000 * ms fits for any real counter (below 2^32 kHz). */
    const pj_uint64_t hi = freq / 1000;
    if (hi != 0 && ms > max / hi)
        return max;
    pj_uint64_t d = hi * ms + (freq % 1000) * ms / 1000;
    return d > max - t ? max : t + d;
}

PJ_DEF(pj_uint64_t) meter_clock_time_of(const pj_timestamp *t)
{
    if (t)
        return t->u64;
    pj_timestamp now;
    now.u64 = 0;
    meter_clock_now(&now);
    return now.u64;
}
