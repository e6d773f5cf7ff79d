/* The jitter buffer's level: the burst level and the effective level, the
 * adaptive prefetch, the delay histograms and their level target, the
 * disorder threshold, peak tracking and the discard algorithms. */
#include "jbuf_int.h"

#include <pj/errno.h>
#include <pj/log.h>

#include <cstring>

// Empties the peak ring and its counters but keeps the settings made by pjmedia_jb_pk. With
// pk_count back at zero, hist_sample takes the next peak whatever time has passed since the last
// one.
void jb_peaks_forget(jb_framelist *fl)
{
    if (fl->pk_entries)
        memset(fl->pk_entries, 0, sizeof(pj_uint32_t) * fl->pk_num);
    fl->pk_count = 0;
    fl->pk_pos = 0;
    fl->pk_last = 0;
    fl->pk_largest = 0;
}

namespace {

// Walks the bins upward to the first one where the running share reaches disorder_percentile. With
// counts 90, 5 and 5 in bins 0 to 2 and a percentile of 95, the shares are 90, 95 and 100 %, so
// the result is 1. An empty histogram gives the top bin, which callers cap at disorder_max.
unsigned percentile_bin(const pjmedia_jbuf *jb)
{
    const jb_framelist *fl = &jb->fl;
    pj_uint64_t total = 0;
    for (unsigned i = 0; i < kJbDisorderBins; ++i)
        total += fl->disorder_hist[i];
    if (total == 0)
        return kJbDisorderBins - 1;
    pj_uint64_t cum = 0;
    for (unsigned i = 0; i < kJbDisorderBins; ++i) {
        cum += fl->disorder_hist[i];
        if ((float)cum * 100.0f / (float)total >= jb->disorder_percentile)
            return i;
    }
    return kJbDisorderBins - 1;
}

} // namespace

void jb_disorder_update(pjmedia_jbuf *jb, int s)
{
    jb_framelist *fl = &jb->fl;
    if (fl->disorder_start == 0)
        fl->disorder_start = s;
    // The bin is how far s lies behind the highest sequence number: 3 behind goes to bin 3, 25
    // behind to the last bin, 19, and a frame ahead to bin 0.
    int b = fl->highest - s;
    if (b > (int)kJbDisorderBins - 1)
        b = kJbDisorderBins - 1;
    if (b < 0)
        b = 0;
    // A full bin stays at its maximum, since wrapping to zero would erase the most frequent
    // distance.
    if (fl->disorder_hist[b] != 0xFFFFFFFFu)
        ++fl->disorder_hist[b];
    int k = s - fl->disorder_start;
    // The end of an interval sets a new floor from the whole histogram, which may lower the
    // threshold, and starts counting afresh. The bin must be read before the memset.
    if (k > jb->disorder_interval) {
        int a = (int)percentile_bin(jb);
        fl->disorder_start = s;
        fl->disorder_floor = a < jb->disorder_max ? a : jb->disorder_max;
        jb_set_disorder_thr(fl, fl->disorder_floor);
        memset(fl->disorder_hist, 0, sizeof(fl->disorder_hist));
        PJ_LOG(4, (fl->name, "audio: in jb, disorder_dist_threshold set to %d, dist from "
                             "histogram %d", fl->disorder_thr, a));
    } else if (k % 100 == 0) {
        // Within an interval the threshold can rise early but not sink below the floor. With a
        // floor of 4 and a maximum of 10, bin 7 gives 7 and bin 2 gives 4.
        int a = (int)percentile_bin(jb);
        int t = a < jb->disorder_max ? a : jb->disorder_max;
        jb_set_disorder_thr(fl, t > fl->disorder_floor ? t : fl->disorder_floor);
    }
}

// Keeps the cached elastic level in step with the threshold, so disorder_thr must not be written
// on its own. The margin is the larger of disorder_min and the scaled threshold: at ratio 0.5 and
// minimum 2, a threshold of 6 gives 6 + 3 = 9 and a threshold of 2 gives 2 + 2 = 4.
void jb_set_disorder_thr(jb_framelist *fl, int thr)
{
    fl->disorder_thr = thr;
    int e = (int)((float)thr * fl->elastic_ratio);
    fl->elastic = thr + (fl->disorder_min > e ? fl->disorder_min : e);
}

namespace {

/* Level calculation: the burst statistics and the effective level. */
void calc_level(pjmedia_jbuf *jb)
{
    int cap80 = (int)(4 * jb->capacity / 5);
    pj_math_stat_update(&jb->burst, jb->level);
    pj_math_stat_update(&jb->burst_r, jb->level);
    if (jb->level > jb->max_level)
        jb->max_level = jb->level;
    if (jb->level < jb->eff_level) {
        // The effective level sinks slowly: only the 21st lower level in a row lowers it, by a
        // third of its distance to the highest level seen, and by at least 1. From 10 with a
        // highest level of 4 it goes to 8.
        if (++jb->stable_count > 20) {
            int drop = (jb->eff_level - jb->max_level) / 3;
            jb->eff_level -= drop > 1 ? drop : 1;
            // An initial prefetch of zero switches the adaption off, and prefetch keeps its value.
            if (jb->init_prefetch) {
                int p = jb->eff_level > jb->min_prefetch ? jb->eff_level : jb->min_prefetch;
                jb->prefetch = p < jb->max_prefetch ? p : jb->max_prefetch;
            }
            jb->max_level = 0;
            jb->stable_count = 0;
        }
    } else if (jb->level > jb->eff_level) {
        // A rise takes effect at once. max_level already includes the current level here, and the
        // cap keeps a fifth of the capacity free.
        jb->eff_level = jb->max_level < cap80 ? jb->max_level : cap80;
        if (jb->init_prefetch) {
            int p = jb->eff_level < jb->max_prefetch ? jb->eff_level : jb->max_prefetch;
            jb->prefetch = p > jb->min_prefetch ? p : jb->min_prefetch;
        }
        jb->stable_count = 0;
    } else {
        jb->stable_count = 0;
    }
}

// Adds a delay of d frames to the put or get histogram and derives level_target anew from both, so
// a raise for peaks has to be applied again at each sample.
void hist_sample(pjmedia_jbuf *jb, pj_uint32_t d, bool put)
{
    jb_framelist *fl = &jb->fl;
    unsigned cap = fl->max_count;
    int cap80 = (int)(4 * cap / 5);
    pj_uint32_t *h = put ? fl->put_hist : fl->get_hist;
    pj_uint64_t &sum = put ? fl->put_sum : fl->get_sum;
    if (d >= cap)
        d = 0;
    // Weighs a sample by its frame time, so equal stretches of audio count alike: 64 for 20 ms, 32
    // for 10 ms.
    const pj_uint32_t add = fl->ptime * kJbHistUnit / 20;
    unsigned &top = put ? fl->put_top : fl->get_top;
    h[d] += add;
    sum += add;
    if (d >= top)
        top = d + 1;
    if (sum > kJbHistNorm) {
        /* Delays bunch in a few low bins: only those need the division. */
        pj_uint64_t ns = 0;
        for (unsigned i = 0; i < top; ++i) {
            if (!h[i])
                continue;
            // Scaling back to the norm makes old samples fade. The quotients are rounded down, so
            // the sum is taken again from the bins; otherwise the percentile walk would aim at
            // more than they hold.
            h[i] = (pj_uint32_t)((pj_uint64_t)h[i] * kJbHistNorm / sum);
            ns += h[i];
        }
        sum = ns;
    }
    // With percentile 95 and a sum of 6400 the walk looks for 6080. Bins of 5120 and 1280 reach it
    // at index 1, which makes a target of 2 frames.
    pj_uint64_t want = (pj_uint64_t)fl->percentile * sum / 100;
    pj_uint64_t run = 0;
    unsigned i = 0;
    for (; i < cap; ++i) {
        run += h[i];
        if (run >= want)
            break;
    }
    if (i == cap)
        i = cap - 1;
    int target = (int)i + 1 < cap80 ? (int)i + 1 : cap80;
    if (put)
        fl->put_target = target;
    else
        fl->get_target = target;
    // The larger target plus one frame goes on top of the minimum delay. Targets 2 and 4 with a
    // minimum of 3 give 3 + 5 = 8, unless the elastic level is higher.
    int m = (fl->put_target > fl->get_target ? fl->put_target : fl->get_target) + 1;
    int a = fl->min_delay + m < (int)cap ? fl->min_delay + m : (int)cap;
    int e = jb_elastic_level(fl);
    fl->level_target = a > e ? a : e;

    if (fl->pk_num == 0 || !fl->pk_entries)
        return;
    pj_uint32_t now = (pj_uint32_t)jb_now_ms(jb);
    if (put) {
        // Unsigned subtraction keeps the interval right when the 32-bit millisecond count wraps.
        pj_uint32_t r = now - fl->pk_last;
        bool peak = (int)d > (int)fl->pk_threshold + m;
        // A peak within pk_max_period is stored. A later one, still within pk_max_hold, only
        // renews the time, and once the hold time has run out the whole history is dropped.
        if (peak && (r < fl->pk_max_period || fl->pk_count == 0)) {
            fl->pk_entries[fl->pk_pos] = d;
            fl->pk_pos = (pj_uint8_t)((fl->pk_pos + 1) % fl->pk_num);
            if (fl->pk_count < fl->pk_num)
                ++fl->pk_count;
            fl->pk_last = now;
            if (r > fl->pk_largest)
                fl->pk_largest = r;
        } else if (peak && r < fl->pk_max_hold) {
            fl->pk_last = now;
        } else if (fl->pk_count > 0 && r >= fl->pk_max_hold) {
            jb_peaks_forget(fl);
        }
    }
    // Peaks count only when enough are stored and the last is no older than twice the longest
    // interval between them. Entries 0 to pk_count - 1 are the filled ones, as ring position and
    // count are cleared together. For 8, 12 and 10, pk_agg 0 yields 12, 1 yields 8 and 2 yields
    // 10; the result can only raise the target.
    if (fl->pk_count >= fl->pk_trigger && fl->pk_count > 0 &&
        (pj_uint64_t)(now - fl->pk_last) <= 2ull * fl->pk_largest) {
        pj_uint64_t agg = fl->pk_entries[0];
        pj_uint64_t total = 0;
        for (unsigned k = 0; k < fl->pk_count; ++k) {
            pj_uint32_t v = fl->pk_entries[k];
            total += v;
            if (fl->pk_agg == 0 && v > agg)
                agg = v;
            if (fl->pk_agg == 1 && v < agg)
                agg = v;
        }
        if (fl->pk_agg == 2)
            agg = total / fl->pk_count;
        int ag = agg < cap ? (int)agg : (int)cap;
        if (ag > fl->level_target)
            fl->level_target = ag;
    }
}

// Drops one frame from the head when the list holds more than twice the larger of the two levels,
// with at least min_shrink_gap sequence numbers between drops.
void discard_static(pjmedia_jbuf *jb)
{
    jb_framelist *fl = &jb->fl;
    int b = jb->eff_level > jb->level ? jb->eff_level : jb->level;
    if (jb_eff_size(jb) <= 2 * b)
        return;
    // After the origin has moved back, an old mark ahead of it would hold up discarding until the
    // origin caught up.
    if (jb->last_discard_seq > fl->origin)
        jb->last_discard_seq = fl->origin;
    if (fl->origin - jb->last_discard_seq >= jb->min_shrink_gap) {
        jb->discard += jb_remove_head(fl, 1);
        jb->last_discard_seq = fl->origin;
    }
}

void discard_progressive(pjmedia_jbuf *jb)
{
    jb_framelist *fl = &jb->fl;
    int b = jb->eff_level > jb->level ? jb->eff_level : jb->level;
    int n = jb_eff_size(jb);
    if (b >= n) {
        jb->discard_gap = 0;
        return;
    }
    // The surplus is to be worked off in 2 s at level 1 up to 10 s at level 100, linear between.
    // Level 10 gives 2727 ms; with 15 frames of 20 ms that is 2727 / 5 / 20, one frame in 27. The
    // early return above keeps n - b from being zero.
    int t_ms = b <= 1 ? 2000 : b >= 100 ? 10000 : (8000 * b - 8000) / 99 + 2000;
    int gap = t_ms / (n - b) / (int)fl->ptime;
    int last = fl->origin + (int)fl->size - 1;
    if (jb->discard_gap == 0 || last < jb->last_discard_seq)
        jb->last_discard_seq = last;
    jb->discard_gap = gap > jb->min_shrink_gap ? gap : jb->min_shrink_gap;
    int h = jb->last_discard_seq + jb->discard_gap;
    if (last >= h) {
        (void)jb_framelist_discard_droppable(jb);
        // The mark advances to the due point, not to the newest frame, which keeps the spacing
        // even when frames arrive in jumps. It advances even if nothing could be dropped.
        jb->last_discard_seq = h > fl->origin ? h : fl->origin;
    }
}

void discard_histogram(pjmedia_jbuf *jb)
{
    jb_framelist *fl = &jb->fl;
    int e = jb_elastic_level(fl);
    int bound = e > fl->level_target ? e : fl->level_target;
    // Successful drops of silent or unexpected frames are kept 200 ms apart.
    if (jb_eff_size(jb) <= bound || jb_ms_since(jb, jb->last_hist_discard) < 200)
        return;
    pj_status_t st = jb_framelist_discard_droppable(jb);
    if (st == PJ_SUCCESS)
        jb->last_hist_discard = jb_now_ms(jb);
    else if (st == PJ_ENOTFOUND && jb->discard_speech) {
        /* The head frame: the first one not discarded already. */
        for (unsigned i = 0; i < fl->size; ++i) {
            if (fl->types[jb_slot_of(fl, i)] != PJMEDIA_JB_DISCARDED_FRAME) {
                (void)jb_framelist_discard(jb, fl->origin + (int)i);
                break;
            }
        }
    }
}

void run_discard(pjmedia_jbuf *jb, bool after_put)
{
    switch (jb->discard_algo) {
    case PJMEDIA_JB_DISCARD_STATIC:
        discard_static(jb);
        break;
    case PJMEDIA_JB_DISCARD_PROGRESSIVE:
        // The progressive gap is measured on the newest sequence number, which a get does not
        // advance.
        if (after_put)
            discard_progressive(jb);
        break;
    case PJMEDIA_JB_DISCARD_HISTOGRAM:
    case PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT:
        discard_histogram(jb);
        break;
    default:
        break;
    }
}

} // namespace

/* The put bookkeeping after a primary frame of RTP timestamp ts. */
void jb_update_put(pjmedia_jbuf *jb, pj_uint32_t ts)
{
    if (jb->last_op != JB_OP_PUT) {
        jb->last_op = JB_OP_PUT;
        jb->level = 0;
        // During start-up the first put after a get only counts the change of direction and leaves
        // no histogram sample or put time.
        if (jb->status == JB_STATUS_INIT) {
            ++jb->init_cycles;
            return;
        }
    }
    pj_uint64_t now = jb_now_ms(jb);
    unsigned ptime = jb->ptime;
    if (jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM ||
        jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT) {
        if (jb->last_get) {
            pj_uint64_t ms = jb_ms_since(jb, jb->last_get);
            if (ms > 0)
                hist_sample(jb, (pj_uint32_t)jb_div(&jb->per_frame, ms), true);
        }
    }
    if (jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT) {
        if (jb->has_put_ts) {
            pj_uint32_t ms = (pj_uint32_t)jb_ms_since(jb, jb->last_put);
            // Elapsed samples less the timestamp step is the lateness. At 8 samples per ms, 60 ms
            // after the last put with a step of 160 leaves 320, or 2 frames of 20 ms. An early
            // packet wraps to a huge number, which hist_sample puts in bin 0 once it reaches the
            // capacity.
            pj_uint32_t v = jb->samples_per_ms * ms - (ts - jb->last_put_ts);
            hist_sample(jb, v / (ptime * jb->samples_per_ms), false);
        }
        jb->last_put_ts = ts;
        jb->has_put_ts = PJ_TRUE;
    }
    // Must come after the transit sample, which measures from the previous put.
    jb->last_put = now;
    if (jb->status == JB_STATUS_PROCESSING)
        run_discard(jb, true);
}

PJ_DEF(pj_status_t) jbuf_update_get(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    ++jb->level;
    if (jb->last_op != JB_OP_GET) {
        jb->last_op = JB_OP_GET;
        if (jb->status == JB_STATUS_INIT) {
            ++jb->init_cycles;
            // Start-up lasts until ten changes of direction, puts and gets together, and only a
            // get can end it.
            if (jb->init_cycles < 10) {
                ++jb->gets;
                jb->level = 0;
                return PJ_SUCCESS;
            }
            jb->status = JB_STATUS_PROCESSING;
            // Capped so that the first level still passes the test below. Later on, a level above
            // max_burst is left out of the statistics.
            if (jb->level > jb->max_burst)
                jb->level = jb->max_burst;
        }
        if (jb->level <= jb->max_burst)
            calc_level(jb);
        jb->level = 0;
    }
    if (jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM) {
        // Here the get histogram holds the frames of time since the last put. In transit mode
        // jb_update_put fills it instead, so that branch only notes the time.
        if (jb->last_put)
            hist_sample(jb, (pj_uint32_t)jb_div(&jb->per_frame, jb_ms_since(jb, jb->last_put)),
                        false);
        jb->last_get = jb_now_ms(jb);
    } else if (jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT) {
        jb->last_get = jb_now_ms(jb);
    }
    if (jb->status == JB_STATUS_PROCESSING)
        run_discard(jb, false);
    ++jb->gets;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_discard_speech(pjmedia_jbuf *jb, pj_bool_t on)
{
    if (!jb)
        return PJ_EINVAL;
    jb->discard_speech = on ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_adaptive(pjmedia_jbuf *jb, unsigned prefetch,
                                              unsigned min_prefetch, unsigned max_prefetch)
{
    // All limits are checked before anything is stored, so a refused call changes nothing. The
    // start value may lie below min_prefetch.
    if (!jb || min_prefetch > max_prefetch || prefetch > max_prefetch ||
        max_prefetch > jb->capacity)
        return PJ_EINVAL;
    PJ_LOG(3, (jb->name, "pjmedia_jbuf_set_adaptive prefetch %d, min_prefetch %d, "
                         "max_prefetch %d", (int)prefetch, (int)min_prefetch, (int)max_prefetch));
    jb->init_prefetch = jb->prefetch = (int)prefetch;
    jb->min_prefetch = (int)min_prefetch;
    jb->max_prefetch = (int)max_prefetch;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_discard(pjmedia_jbuf *jb, int algo)
{
    // Relies on NONE being the lowest and HISTOGRAM_TRANSIT the highest algorithm value.
    if (!jb || algo < PJMEDIA_JB_DISCARD_NONE || algo > PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT)
        return PJ_EINVAL;
    jb->discard_algo = algo;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_min_delay(pjmedia_jbuf *jb, unsigned delay_ms)
{
    if (!jb)
        return PJ_EINVAL;
    jb_framelist *fl = &jb->fl;
    if (jb->ptime == 0)
        return PJ_SUCCESS;
    /* Rounded up in 64 bits: a delay near the top of the range must not
     * wrap to no delay at all. */
    pj_uint64_t frames = ((pj_uint64_t)delay_ms + jb->ptime - 1) / jb->ptime;
    unsigned c = frames > jb->capacity ? jb->capacity : (unsigned)frames;
    int prev = fl->min_delay;
    fl->min_delay = (int)c;
    int eff = jb_eff_size(jb);
    if (eff < (int)c) {
        // Keeps the jitter part of the old target on top of the new delay: target 8 with old delay
        // 3 and new delay 5 gives 5 + 5 = 10. Playout is held for prefetching only if the list is
        // shorter than the new delay.
        int g = fl->level_target < prev ? (int)c : (int)c + (fl->level_target - prev);
        if (g > (int)jb->capacity)
            g = (int)jb->capacity;
        PJ_LOG(3, (jb->name, "pjmedia_jbuf_set_min_delay to %u frames, prefetching %u->%u "
                             "frames", c, (unsigned)eff, (unsigned)g));
        jb->prefetch = g;
        jb->prefetching = PJ_TRUE;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jb_pk(pj_pool_t *pool, pj_uint8_t n, unsigned threshold_ms,
                                  pj_uint8_t trigger, unsigned max_period_ms,
                                  unsigned max_hold_ms, pj_uint8_t agg, pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    if (n == 0)
        return PJ_SUCCESS;
    if (!pool)
        return PJ_EINVAL;
    jb_framelist *fl = &jb->fl;
    PJ_LOG(4, (jb->name, "pjmedia_jb_pk: initializing peak tracking"));
    // The ring lives in the caller's pool, which must last as long as the buffer uses it. If the
    // allocation fails the pointer is null, and hist_sample skips peak tracking.
    fl->pk_entries = static_cast<pj_uint32_t *>(pj_pool_calloc(pool, n, sizeof(pj_uint32_t)));
    if (!fl->pk_entries)
        return PJ_ENOMEM;
    fl->pk_num = n;
    // The threshold is compared with delays in frames and rounds down, 70 ms at 20 ms being 3.
    // Period and hold time stay in milliseconds.
    fl->pk_threshold = threshold_ms / jb->ptime;
    fl->pk_trigger = trigger;
    fl->pk_max_period = max_period_ms;
    fl->pk_max_hold = max_hold_ms;
    fl->pk_agg = agg;
    jb_peaks_forget(fl);
    return PJ_SUCCESS;
}
