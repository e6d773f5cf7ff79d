/*
 * Tells retransmitted RTP packets from late originals by timing them against the NACKs that asked
 * for them, and flags congestion when the short-term round-trip time outgrows the long-term one.
 * NACKed sequence ranges go into a small ring with the time of the request; an arriving packet is
 * looked up there and judged by how long ago its number was requested. Round-trip samples feed two
 * moving averages, whose ratio sets a congestion time that a later query compares with a hold
 * period. Both halves stay idle until a configuration is set.
 */
#include <pjmedia/stream/ko_pk_loss_recovery_helper.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <climits>

namespace {

const char *const kSender = "ko_plrh";

void now_of(const ko_pkt_loss_recovery_helper *h, pj_timestamp *now)
{
    if (h->clock)
        h->clock(h->clock_user, now);
    else
        pj_get_timestamp(now);
}

// Arms an average with the weight 2 / (n + 1): n = 1 gives 1, so the newest sample is the whole
// average, and n = 9 gives 0.2. A size of 0 or less returns before anything is cleared, and
// ema_read then answers -1 for that size.
void ema_reset(rtcp_ema_stat *e, pj_int32_t n)
{
    if (n <= 0)
        return;
    const float alpha = 2.0f / (float)(n + 1);
    if (!(alpha > 0.0f && alpha <= 1.0f))
        return;
    pj_bzero(e, sizeof(*e));
    e->alpha = alpha;
}

void ema_update(rtcp_ema_stat *e, float x)
{
    /* an average left unarmed by its size (alpha 0) takes no samples */
    rtcp_ema_stat_update(e, x, e->alpha);
}

/* The average once it holds n samples, else -1. */
pj_int32_t ema_read(const rtcp_ema_stat *e, pj_int32_t n)
{
    if (n <= 0 || e->count < (pj_uint32_t)n)
        return -1;
    return (pj_int32_t)e->value;
}

bool detecting(const ko_pkt_loss_recovery_helper *h)
{
    return (h->enabled_mask & KO_PLRH_DETECT_ENABLED) && h->max_ranges > 0;
}

// next_idx is the slot to write next, so the oldest range lies range_count slots behind it.
// max_ranges is added because the difference can be negative: with 4 slots, next_idx 1 and 3
// ranges, (1 - 3 + 4) % 4 is slot 2, and the ring reads 2, 3, 0.
pj_int32_t oldest_index(const ko_pkt_loss_recovery_helper *h)
{
    return (h->next_idx - h->range_count + h->max_ranges) % h->max_ranges;
}

/* Drops every range that starts after first, keeping the rest oldest
 * first from slot 0. */
void drop_ranges_after(ko_pkt_loss_recovery_helper *h, pj_int32_t first)
{
    // Survivors are copied out first, since writing from slot 0 in place could overwrite a range
    // not yet visited when the oldest one sits further on.
    ko_plrh_nack_range kept[KO_PLRH_MAX_NACK_RANGES];
    pj_int32_t k = 0;
    const pj_int32_t start = oldest_index(h);
    for (pj_int32_t i = 0; i < h->range_count; ++i) {
        const ko_plrh_nack_range &r = h->ranges[(start + i) % h->max_ranges];
        if (r.first <= first)
            kept[k++] = r;
    }
    for (pj_int32_t i = 0; i < k; ++i)
        h->ranges[i] = kept[i];
    h->range_count = k;
    h->next_idx = k % h->max_ranges;
}

// Stores the part of first..last that is not covered yet, so a number NACKed again keeps the time
// of its first request. With 10-12 stored, a request for 10-15 adds 13-15. When the ring is full,
// the new range replaces the oldest.
void add_one_range(ko_pkt_loss_recovery_helper *h, pj_int32_t first, pj_int32_t last,
                   const pj_timestamp *now)
{
    pj_int32_t start = first;
    bool moved = true;
    // Repeats because slots need not be in numeric order: with 13-15 in slot 0 and 10-12 in slot
    // 1, the first pass moves start from 10 to 13, and it takes a second one to reach 16.
    while (moved) {
        moved = false;
        for (pj_int32_t i = 0; i < h->range_count; ++i) {
            const ko_plrh_nack_range &r = h->ranges[i];
            if (r.first <= start && start <= r.last) {
                start = r.last + 1;
                moved = true;
            }
            if (r.first > first) {
                h->rollover = 1;
                if (r.first < last) {
                    /* Ranges of the sequence cycle before the wrap. */
                    if (h->verbose)
                        PJ_LOG(3, (kSender, "PLRH rollover (%d, %d)", first, last));
                    // The drop rearranges the slots and the count, so the scan must begin again,
                    // with start back at first because a range that had moved it may be gone. What
                    // remains starts at or before first, so this branch cannot run twice in one
                    // call.
                    drop_ranges_after(h, first);
                    start = first;
                    moved = true;
                    break;
                }
            }
        }
    }
    if (start > last) {
        if (h->verbose)
            PJ_LOG(3, (kSender, "PLRH NACK not added (%d/%d, %d) next_idx: %d, count: %d",
                       start, first, last, h->next_idx, h->range_count));
        return;
    }
    ko_plrh_nack_range &slot = h->ranges[h->next_idx];
    slot.first = start;
    slot.last = last;
    slot.nack_time = *now;
    // The end of the newest range, not a maximum: after a wrap it falls, for example from 65535 to
    // 5.
    h->largest_nacked = last;
    if (h->range_count < h->max_ranges)
        h->range_count++;
    h->next_idx = (h->next_idx + 1) % h->max_ranges;
    // A request from the upper half of the number space means the wrap is well behind, so plain
    // comparison with largest_nacked works again.
    if (first >= 32768)
        h->rollover = 0;
    if (h->verbose)
        PJ_LOG(3, (kSender, "PLRH NACK added (%d/%d, %d) next_idx: %d, count: %d", start,
                   first, last, h->next_idx, h->range_count));
}

// Compares the timing verdict with the mark that came with the packet. A missed retransmission
// lowers the correct share without raising wrong, so the two reported percentages need not add up
// to 100.
void score(ko_pkt_loss_recovery_helper *h, bool is_retx, int mark)
{
    if (mark == KO_PLRH_MARK_UNKNOWN)
        return;
    h->judged++;
    const bool correct = (is_retx && mark == KO_PLRH_MARK_RETX) ||
                         (!is_retx && mark == KO_PLRH_MARK_FIRST);
    if (correct)
        h->correct++;
    if (is_retx && mark == KO_PLRH_MARK_FIRST)
        h->wrong++;
    if (!correct)
        PJ_LOG(3, (kSender, "PLRH Retx detect error (%d, %d)", is_retx ? 1 : 0, mark));
}

} // namespace

PJ_DEF(pj_status_t) ko_pkt_loss_recovery_helper_create(pj_pool_t *pool,
                                                       ko_pkt_loss_recovery_helper **out)
{
    if (out)
        *out = nullptr;
    if (!pool || !out)
        return PJ_EINVAL;
    ko_pkt_loss_recovery_helper *h = PJ_POOL_ZALLOC_T(pool, ko_pkt_loss_recovery_helper);
    if (!h) {
        PJ_LOG(1, (kSender, "ko_pkt_loss_recovery_helper_create failed due to no memory"));
        return PJ_ENOMEM;
    }
    h->largest_nacked = INT32_MIN;
    *out = h;
    PJ_LOG(3, (kSender, "ko_pkt_loss_recovery_helper_create success"));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_pkt_loss_recovery_helper_set_clock(ko_pkt_loss_recovery_helper *h,
                                                          ko_plrh_clock_fn *clock,
                                                          void *user_data)
{
    if (!h)
        return PJ_EINVAL;
    h->clock = clock;
    h->clock_user = user_data;
    return PJ_SUCCESS;
}

PJ_DEF(void) ko_pkt_loss_recovery_helper_set_config(ko_pkt_loss_recovery_helper *h,
                                                    const plrh_config_t *cfg)
{
    if (!h || !cfg)
        return;
    const plrh_rtt_config_t &rc = cfg->rtt_config;
    const plrh_pl_det_config_t &dc = cfg->pl_det_config;
    ema_reset(&h->short_rtt, rc.short_term_ema_size);
    ema_reset(&h->long_rtt, rc.long_term_ema_size);
    h->short_n = rc.short_term_ema_size;
    h->long_n = rc.long_term_ema_size;
    h->min_update_ms = rc.min_rtt_update_time_ms;
    h->congestion_hold_ms = rc.congestion_hold_ms;
    h->congestion_ratio = rc.congestion_rtt_ratio;
    h->enabled_mask = dc.enabled_mask;
    h->rtt_ratio = dc.rtt_ratio_rexmt;
    h->verbose = dc.enable_logs ? PJ_TRUE : PJ_FALSE;
    // Clamped to the ring's fixed array; a maximum of 0 turns detection off even with the enable
    // bit set.
    pj_int32_t max = dc.max_nack_info;
    if (max < 0)
        max = 0;
    if (max > KO_PLRH_MAX_NACK_RANGES)
        max = KO_PLRH_MAX_NACK_RANGES;
    /* Stored ranges were laid out for the old maximum. */
    if (max != h->max_ranges) {
        h->range_count = 0;
        h->next_idx = 0;
    }
    h->max_ranges = max;
    h->largest_nacked = INT32_MIN;
    h->configured = PJ_TRUE;
    PJ_LOG(3, (kSender,
               "Setting config EMA_time short: %d, long: %d, congestion_ratio: %.2f\n"
               "PLD_config: enabled: %d, Max NACKs: %d, RTT_ratio: %.2f",
               rc.short_term_ema_size, rc.long_term_ema_size, (double)rc.congestion_rtt_ratio,
               (int)(dc.enabled_mask & KO_PLRH_DETECT_ENABLED), max,
               (double)dc.rtt_ratio_rexmt));
}

PJ_DEF(void) ko_pkt_loss_recovery_helper_add_nack_range(ko_pkt_loss_recovery_helper *h,
                                                        pj_int32_t first, pj_int32_t last,
                                                        const pj_timestamp *now)
{
    if (!h || !now || !detecting(h))
        return;
    if (first < 0 || first > 65535 || last < 0 || last > 65535) {
        PJ_LOG(2, (kSender, "PLRH NACK range (%d, %d) outside the sequence space", first,
                   last));
        return;
    }
    // A range over the wrap is stored as two: (65530, 5) becomes 65530-65535 and 0-5. The flag is
    // set last because storing a first half that starts at 32768 or above clears it.
    if (last < first) {
        add_one_range(h, first, 65535, now);
        add_one_range(h, 0, last, now);
        h->rollover = 1;
        return;
    }
    add_one_range(h, first, last, now);
}

PJ_DEF(void) ko_pkt_loss_recovery_helper_on_rtp_received(ko_pkt_loss_recovery_helper *h,
                                                         pj_int32_t seq, int mark,
                                                         pj_int32_t rtt_ms,
                                                         const pj_timestamp *now,
                                                         pj_bool_t *is_retx)
{
    if (is_retx)
        *is_retx = PJ_FALSE;
    if (!h || !now || !detecting(h))
        return;
    bool retx = false;
    // Outside a wrap, a number above the last one NACKed has not been requested yet. During a wrap
    // this test would misjudge old packets, such as 65530 against a largest of 5, so the ranges
    // are searched instead.
    if (!h->rollover && seq > h->largest_nacked) {
        if (h->verbose)
            PJ_LOG(3, (kSender, "PLRH Seq %d > Largest %d, is_retx: %d, rtt: %d", seq,
                       h->largest_nacked, 0, rtt_ms));
    } else {
        bool found = false;
        for (pj_int32_t i = 0; i < h->range_count; ++i) {
            const ko_plrh_nack_range &r = h->ranges[i];
            if (seq < r.first || seq > r.last)
                continue;
            found = true;
            const pj_uint32_t elapsed = pj_elapsed_msec(&r.nack_time, now);
            const double max_delta = (double)rtt_ms * (double)h->rtt_ratio;
            // A resent packet needs about a round trip after its NACK to arrive. With a round trip
            // of 100 ms and a ratio of 0.5, a packet 60 ms after the NACK counts as a
            // retransmission; at 40 ms, or at exactly 50, it counts as a late original.
            retx = max_delta < (double)elapsed;
            if (h->verbose)
                PJ_LOG(3, (kSender,
                           "PLRH RTP Seq: %d, is_retx: %d, retx_det: %d, max_delta_ms: %.0f, "
                           "match_start: %d, elapsed: %u, rtt: %d",
                           seq, retx ? 1 : 0, mark, max_delta, r.first, elapsed, rtt_ms));
            break;
        }
        if (!found && h->verbose)
            PJ_LOG(3, (kSender,
                       "PLRH Seq_num: %d Not in NACK_Range. Largest: %d, is_retx: %d, rtt: %d, "
                       "rollover: %d",
                       seq, h->largest_nacked, 0, rtt_ms, h->rollover));
    }
    score(h, retx, mark);
    if (is_retx)
        *is_retx = retx ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(void) process_rtt(ko_pkt_loss_recovery_helper *h, pj_int32_t rtt_ms)
{
    if (!h)
        return;
    if (!h->configured) {
        PJ_LOG(1, (kSender, "process_rtt called before calling set_config"));
        return;
    }
    pj_timestamp now;
    now_of(h, &now);
    // Samples that come too soon are dropped without moving last_rtt_update, so a fast stream of
    // them still gets one through per interval.
    if (h->rtt_updated && pj_elapsed_msec(&h->last_rtt_update, &now) < h->min_update_ms)
        return;
    h->rtt_updated = PJ_TRUE;
    h->last_rtt_update = now;
    ema_update(&h->short_rtt, (float)rtt_ms);
    ema_update(&h->long_rtt, (float)rtt_ms);
    const pj_int32_t s = ema_read(&h->short_rtt, h->short_n);
    const pj_int32_t l = ema_read(&h->long_rtt, h->long_n);
    // Whole-number ratio: 250 ms over 100 ms gives 2 and passes a configured ratio of 1.5, while
    // 190 over 100 gives 1 and does not. A long average that is unfilled or below 1 ms gives -1,
    // which also keeps the division away from zero.
    const pj_int32_t r = l < 1 ? -1 : s / l;
    if (h->congestion_ratio < (float)r) {
        h->last_congestion = now;
        h->congestion_seen = PJ_TRUE;
    }
}

// Averages read -1 until they hold as many samples as their configured size. Congestion is
// reported for congestion_hold_ms after the last sample that exceeded the ratio, not just while it
// does.
PJ_DEF(void) get_rtt_stats(ko_pkt_loss_recovery_helper *h, pj_int32_t *short_ms,
                           pj_int32_t *long_ms, pj_bool_t *congested)
{
    if (!h)
        return;
    if (!h->configured) {
        PJ_LOG(1, (kSender, "get_rtt_stats called before calling set_config"));
        return;
    }
    if (short_ms)
        *short_ms = ema_read(&h->short_rtt, h->short_n);
    if (long_ms)
        *long_ms = ema_read(&h->long_rtt, h->long_n);
    if (congested) {
        pj_timestamp now;
        now_of(h, &now);
        *congested = h->congestion_seen &&
                             pj_elapsed_msec(&h->last_congestion, &now) < h->congestion_hold_ms
                         ? PJ_TRUE
                         : PJ_FALSE;
    }
}

// Reports shares since the previous report, then restarts the counts. With 3 judged and 2 correct
// the first value is 66, the fraction being cut off; nothing is added when no packet was judged.
PJ_DEF(void) ko_pkt_loss_recovery_helper_get_field_stats(ko_pkt_loss_recovery_helper *h,
                                                         ko_plrh_field_stat_fn *add, void *rec)
{
    if (!h || !add || !(h->enabled_mask & KO_PLRH_DETECT_ENABLED))
        return;
    if (h->judged > 0) {
        add(rec, "vid_correct_retx_detect_pcnt", KO_PLRH_FS_CORRECT_PCNT,
            (double)((pj_int64_t)h->correct * 100 / h->judged));
        add(rec, "vid_wrong_retx_detect_pcnt", KO_PLRH_FS_WRONG_PCNT,
            (double)((pj_int64_t)h->wrong * 100 / h->judged));
    }
    h->judged = 0;
    h->correct = 0;
    h->wrong = 0;
}
