/* The shared running statistic and its debug sample file. */
#include <pj/math.h>

#include <pj/log.h>
#include <pj/os.h>

#include <pj/errno.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

std::atomic<pj_math_stat_clock_func *> g_clock{nullptr};

pj_status_t read_clock(pj_timestamp *now)
{
    pj_math_stat_clock_func *f = g_clock.load(std::memory_order_relaxed);
    return f ? f(now) : pj_get_timestamp(now);
}

/* Appends one sample; false when the clock or a write fails. */
bool write_sample(pj_math_stat *stat, int val, pj_status_t *st)
{
    pj_timestamp now, start, freq;
    *st = read_clock(&now);
    if (*st != PJ_SUCCESS)
        return false;
    *st = pj_get_timestamp_freq(&freq);
    if (*st != PJ_SUCCESS || freq.u64 == 0) {
        if (*st == PJ_SUCCESS)
            *st = PJ_EUNKNOWN;
        return false;
    }
    start.u64 = stat->log_start;
    pj_uint64_t ticks = now.u64 >= start.u64 ? now.u64 - start.u64 : 0;
    pj_uint32_t ms = (pj_uint32_t)(ticks / (freq.u64 / 1000 ? freq.u64 / 1000 : 1));
    pj_int32_t v = val;
    if (fwrite(&ms, sizeof(ms), 1, stat->log_file) != 1 ||
        fwrite(&v, sizeof(v), 1, stat->log_file) != 1) {
        *st = PJ_RETURN_OS_ERROR(errno ? errno : EIO);
        return false;
    }
    return true;
}

} // namespace

PJ_DEF(unsigned) pj_isqrt(unsigned i)
{
    /* Newton's method from an estimate that is never too small. */
    unsigned x = i, y = (i >> 1) + (i & 1);
    while (y < x) {
        x = y;
        y = (x + i / x) / 2;
    }
    return x;
}

PJ_DEF(void) pj_math_stat_init(pj_math_stat *stat)
{
    if (stat)
        memset(stat, 0, sizeof(*stat));
}

PJ_DEF(void) pj_math_stat_update(pj_math_stat *stat, int val)
{
    if (!stat)
        return;
    float old_mean = stat->fmean;
    stat->n++;
    if (stat->n == 1) {
        stat->min = stat->max = val;
    } else {
        if (val < stat->min)
            stat->min = val;
        if (val > stat->max)
            stat->max = val;
    }
    stat->last = val;
    stat->fmean += ((float)val - stat->fmean) / (float)stat->n;
    /* A float mean next to INT_MAX may round past it: keep the cast defined. */
    double rounded = (double)stat->fmean + 0.5;
    stat->mean = rounded >= (double)INT32_MAX ? INT32_MAX
                 : rounded <= (double)INT32_MIN ? INT32_MIN : (int)rounded;
    /* The product is truncated to an integer before it is summed, so the
     * sums agree with the peers that compute them the same way. */
    double prod = ((double)val - (double)old_mean) * ((double)val - (double)stat->fmean);
    if (prod > (double)INT32_MAX)
        prod = (double)INT32_MAX;
    else if (prod < (double)INT32_MIN)
        prod = (double)INT32_MIN;
    stat->m2 += (double)(int)prod;

    if (stat->log_file) {
        pj_status_t st = PJ_SUCCESS;
        if (!write_sample(stat, val, &st)) {
            PJ_LOG(1, ("math.h", "Logging to file failed with status %d. Closing file "
                       "and stopping future logging.", st));
            fclose(stat->log_file);
            stat->log_file = NULL;
        }
    }
}

PJ_DEF(unsigned) pj_math_stat_get_stddev(const pj_math_stat *stat)
{
    if (!stat || stat->n == 0 || stat->m2 <= 0)
        return 0;
    return (unsigned)std::sqrt(stat->m2 / stat->n);
}

PJ_DEF(void) pj_math_stat_set_stddev(pj_math_stat *stat, unsigned dev)
{
    if (!stat)
        return;
    if (stat->n == 0)
        stat->n = 1;
    stat->m2 = (double)dev * (double)dev * stat->n;
}

PJ_DEF(void) pj_math_stat_set_clock(pj_math_stat_clock_func *func)
{
    g_clock.store(func, std::memory_order_relaxed);
}
