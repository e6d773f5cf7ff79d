/* The jitter buffer's statistics: the state record, the summary text, the
 * statistics resets and the delay sample log. */
#include "jbuf_int.h"

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdio>
#include <cstring>

namespace {

// Integer standard deviation, the root of the summed squared deviations over the count: 400 over 4
// samples gives 10. No samples give 0 and avoid a division by zero.
int stat_dev(const pj_math_stat &s)
{
    if (s.n <= 0)
        return 0;
    return (int)pj_isqrt((unsigned)(s.m2 / s.n));
}

/* The highest bin down: the 100 % cutoff is the highest non-empty bin,
 * the others where the remainder first drops below their share. */
void hist_cutoffs(const pj_uint32_t *h, unsigned n, int out[4])
{
    static const unsigned pct[3] = {99, 95, 50};
    pj_uint64_t total = 0;
    for (unsigned i = 0; i < n; ++i)
        total += h[i];
    // -1 marks a cutoff not found yet, and is what an empty histogram returns.
    out[0] = out[1] = out[2] = out[3] = -1;
    pj_uint64_t rem = total;
    for (int i = (int)n - 1; i >= 0; --i) {
        if (!h[i])
            continue;
        if (out[3] < 0)
            out[3] = i;
        // What remains is the weight below bin i. With 60, 30 and 10 in bins 0 to 2, bin 2 leaves
        // 90 and settles the 99 and 95 % cutoffs, while the 50 % one waits for bin 0.
        rem -= h[i];
        for (unsigned k = 0; k < 3; ++k)
            if (out[k] < 0 && rem < total * pct[k] / 100)
                out[k] = i;
    }
}

// Turns a count of frames into units of 20 ms, so that buffers with different frame times compare:
// 3 frames of 60 ms count as 9. The 64-bit product cannot overflow.
pj_uint32_t scale(pj_uint32_t v, unsigned ptime)
{
    return (pj_uint32_t)((pj_uint64_t)v * ptime / 20);
}

} // namespace

// Delay, uniform delay and burst come from the resettable statistics, so they cover the time since
// pjmedia_jbuf_reset_stat, whereas the counters run on. Reading the state can also write the
// histogram cutoffs to the log.
PJ_DEF(pj_status_t) pjmedia_jbuf_get_state(pjmedia_jbuf *jb, pjmedia_jb_state *s)
{
    if (!jb || !s)
        return PJ_EINVAL;
    jb_framelist *fl = &jb->fl;
    memset(s, 0, sizeof(*s));
    s->frame_size = (pj_int32_t)jb->frame_size;
    s->min_prefetch = jb->min_prefetch;
    s->max_prefetch = jb->max_prefetch;
    s->eff_level = jb->eff_level;
    s->prefetch = jb->prefetch;
    s->eff_size = jb_eff_size(jb);
    s->avg_delay = jb->delay_r.mean;
    s->min_delay = jb->delay_r.min;
    s->max_delay = jb->delay_r.max;
    s->last_delay = jb->delay_r.last;
    s->dev_delay = stat_dev(jb->delay_r);
    s->avg_uniform_delay = jb->uniform_r.mean;
    s->min_uniform_delay = jb->uniform_r.min;
    s->max_uniform_delay = jb->uniform_r.max;
    s->last_uniform_delay = jb->uniform_r.last;
    s->dev_uniform_delay = stat_dev(jb->uniform_r);
    s->avg_burst = jb->burst_r.mean;
    s->min_burst = jb->burst_r.min;
    s->max_burst = jb->burst_r.max;
    s->last_burst = jb->burst_r.last;
    s->dev_burst = stat_dev(jb->burst_r);
    s->level_target = fl->level_target;
    s->min_delay_frames = fl->min_delay;
    /* Multiplied first: 10-ms frames must not count as none. */
    s->lost = scale(jb->lost, jb->ptime);
    s->discard = scale(jb->discard, jb->ptime);
    s->empty = scale(jb->empty, jb->ptime);
    s->lost_pip = scale(jb->lost_pip, jb->ptime);
    s->empty_pip = scale(jb->empty_pip, jb->ptime);
    s->discard_total = scale(fl->discard_total, jb->ptime);
    s->stretch = scale(jb->stretched, jb->ptime);
    s->gets = scale(jb->gets, jb->ptime);
    s->puts = scale(jb->puts, jb->ptime);
    if (jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM ||
        jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT) {
        pj_uint64_t now = jb_now_ms(jb);
        // However often the state is polled, the cutoffs are logged at most once in 5 s.
        if (now >= fl->last_cutoff_log + 5000) {
            int g[4], p[4];
            hist_cutoffs(fl->get_hist, fl->max_count, g);
            hist_cutoffs(fl->put_hist, fl->max_count, p);
            // hist_cutoffs returns the order 99, 95, 50, 100, hence the indexes 2, 1, 0, 3 for the
            // text.
            PJ_LOG(4, (jb->name, "prob_hist cutoffs (50%%/95%%/99%%/100%%): get: %d/%d/%d/%d, "
                                 "put: %d/%d/%d/%d", g[2], g[1], g[0], g[3], p[2], p[1], p[0],
                       p[3]));
            fl->last_cutoff_log = now;
        }
    }
    return PJ_SUCCESS;
}

// Restarts only the statistics that the state record reads; the summary uses the other set, which
// is not touched here.
PJ_DEF(pj_status_t) pjmedia_jbuf_reset_stat(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    pj_math_stat_init(&jb->delay_r);
    pj_math_stat_init(&jb->uniform_r);
    pj_math_stat_init(&jb->burst_r);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_update_uniform_delay(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    // The delay the list stands for at this moment: 6 effective frames of 20 ms are 120 ms.
    int d = jb_eff_size(jb) * (int)jb->ptime;
    pj_math_stat_update(&jb->uniform, d);
    pj_math_stat_update(&jb->uniform_r, d);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_summary(const pjmedia_jbuf *jb, char *buf, pj_size_t size)
{
    if (!jb || !buf || size == 0)
        return PJ_EINVAL;
    // jb_eff_size may correct the discarded count, so it needs a buffer that is not const.
    pjmedia_jbuf *j = const_cast<pjmedia_jbuf *>(jb);
    int n = snprintf(
        buf, size,
        "JB summary (PJMedia):\n  Config: prefetch (init/min/max)=%d/%d/%d max_frames=%zu "
        "frame_size=%d ms\n  size=%d/eff=%d prefetch=%d level=%d\n  delay (min/max/avg/dev)="
        "%d/%d/%d/%d ms\n  delay_uniform (min/max/avg/dev)=%d/%d/%d/%d ms\n  burst "
        "(min/max/avg/dev)=%d/%d/%d/%d frames\n  lost=%d discard=%d shrink=%d stretch=%d "
        "empty=%d gets=%d puts=%d",
        jb->init_prefetch, jb->min_prefetch, jb->max_prefetch, (size_t)jb->capacity,
        (int)jb->ptime, (int)jb->fl.size, jb_eff_size(j), jb->prefetch, jb->eff_level,
        jb->delay.min, jb->delay.max, jb->delay.mean, stat_dev(jb->delay), jb->uniform.min,
        jb->uniform.max, jb->uniform.mean, stat_dev(jb->uniform), jb->burst.min, jb->burst.max,
        jb->burst.mean, stat_dev(jb->burst), (int)jb->lost, (int)jb->discard,
        (int)jb->fl.discard_total, (int)jb->stretched, (int)jb->empty, (int)jb->gets,
        (int)jb->puts);
    if (n < 0)
        return PJ_EINVAL;
    // snprintf returns the full length without the terminator, so a length equal to size is
    // already cut short. The buffer then still holds a terminated part of the text.
    return (pj_size_t)n < size ? PJ_SUCCESS : PJ_ETOOSMALL;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_log_delay(pjmedia_jbuf *jb, pj_pool_t *pool, const char *dir)
{
    if (!jb || !pool)
        return PJ_EINVAL;
    if (!dir || !*dir) {
        PJ_LOG(4, ("math.h", "Logging to file failed because no directory given."));
        return PJ_EINVAL;
    }
    static const char kName[] = "ko_log_stream_jb_delay.tmp";
    const size_t len = strlen(dir);
    // The test above refuses an empty dir, so len is at least 1 and the index is valid.
    const bool slash = dir[len - 1] == '/';
    // Room for a slash and the name, whose sizeof includes the terminator. The joined path serves
    // only the log message below; the open call gets directory and name separately.
    char *path = static_cast<char *>(pj_pool_alloc(pool, len + 1 + sizeof(kName)));
    if (!path)
        return PJ_ENOMEM;
    snprintf(path, len + 1 + sizeof(kName), "%s%s%s", dir, slash ? "" : "/", kName);
    // The log hangs on the delay statistic that pjmedia_jbuf_reset_stat leaves alone, so a reset
    // does not disturb it.
    pj_status_t st = pj_math_stat_log_open(&jb->delay, dir, kName);
    if (st != PJ_SUCCESS)
        PJ_LOG(4, ("math.h", "Logging to file failed because could not open %s.", path));
    return st;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_close_delay_log(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    return pj_math_stat_log_close(&jb->delay);
}

// While the mode is on, jb_count_empty counts an empty get in empty_pip as well as in empty.
// Switching it keeps the counts.
PJ_DEF(pj_status_t) pjmedia_jbuf_set_pip_mode(pjmedia_jbuf *jb, pj_bool_t on)
{
    if (!jb)
        return PJ_EINVAL;
    jb->pip = on ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}

// Also ends the mode, so a caller that wants to go on counting must switch it on again.
PJ_DEF(pj_status_t) pjmedia_jbuf_reset_pip_stat(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    jb->pip = PJ_FALSE;
    jb->lost_pip = 0;
    jb->empty_pip = 0;
    return PJ_SUCCESS;
}
