/* Millisecond arithmetic on timestamps, and the OS-error test. */
#include <pj/os_ext.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <atomic>

namespace {

std::atomic<pj_timestamp_freq_func *> g_freq_func{nullptr};

/* The ticks of msec at the counter's frequency; false when it cannot be read. */
bool msec_to_ticks(unsigned msec, pj_uint64_t *ticks)
{
    pj_timestamp_freq_func *read_freq = g_freq_func.load(std::memory_order_relaxed);
    pj_timestamp freq;
    freq.u64 = 0;
    if ((read_freq ? read_freq(&freq) : pj_get_timestamp_freq(&freq)) != PJ_SUCCESS)
        return false;
    *ticks = (pj_uint64_t)((double)freq.u64 * (double)msec / 1000.0);
    return true;
}

} // namespace

PJ_DEF(void) pj_add_timestamp_msec(pj_timestamp *ts, unsigned msec)
{
    pj_uint64_t ticks;
    if (!ts || msec == 0 || !msec_to_ticks(msec, &ticks))
        return;
    ts->u64 += ticks;
}

PJ_DEF(void) pj_sub_timestamp_msec(pj_timestamp *ts, unsigned msec)
{
    pj_uint64_t ticks;
    if (!ts || msec == 0 || !msec_to_ticks(msec, &ticks))
        return;
    ts->u64 -= ticks;
}

PJ_DEF(pj_bool_t) pj_is_os_error(pj_status_t status)
{
    /* The OS range ends where the application range (170,000) begins. */
    return status > PJ_ERRNO_START_SYS && status < PJ_ERRNO_START_USER;
}

PJ_DEF(void) pj_os_ext_set_timestamp_freq_func(pj_timestamp_freq_func *func)
{
    g_freq_func.store(func, std::memory_order_relaxed);
}
