/* Receive accounting of the RTCP session: sequence tracking, the reordering
 * history behind the loss counts, gap durations, interval loss, jitter and
 * the receive bitrate. */
#include <pjmedia/rtcp/rtcp.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <pjmedia/stream/meter_clock.h>

#include <climits>
#include <cstring>

namespace {

const pj_uint32_t kEmptySlot = 0xFFFFFFFFu;
/* Packets received before jitter samples are taken. */
const pj_uint32_t kJitterWarmup = 25;

pj_uint32_t rate_window(const pjmedia_rtcp_session *s)
{
    return s->opt.cur_rx_bitrate_calc_win_sz > 0 ? (pj_uint32_t)s->opt.cur_rx_bitrate_calc_win_sz
                                                 : 1000;
}

pj_int16_t seq_diff(pj_uint32_t a, pj_uint32_t b)
{
    return (pj_int16_t)(pj_uint16_t)(a - b);
}

int clamp_int(pj_uint64_t v)
{
    return v > (pj_uint64_t)INT_MAX ? INT_MAX : (int)v;
}

void stat_pair_update(pj_math_stat *whole, pj_math_stat *period, int v)
{
    pj_math_stat_update(whole, v);
    pj_math_stat_update(period, v);
}

/* The windows index a 100-slot ring: beyond 99 packets (or below 0) the
 * slots would alias, so the configured bounds are kept inside it. */
void window_bounds(const pjmedia_rtcp_session *s, pj_int32_t *minw, pj_int32_t *maxw)
{
    const pj_int32_t top = PJMEDIA_RTCP_REORDER_SLOTS - 1;
    pj_int32_t hi = s->opt.plr_max_disorder_dist;
    hi = hi < 0 ? 0 : (hi > top ? top : hi);
    pj_int32_t lo = s->opt.plr_min_disorder_dist;
    lo = lo < 0 ? 0 : (lo > hi ? hi : lo);
    *minw = lo;
    *maxw = hi;
}

/* The slot of q, a sequence near the highest. 65536 is no multiple of
 * 100, so seq % 100 would give two sequences 36 apart across the wrap the
 * same slot; the slot follows the sequence counted on past the wrap
 * instead (the same slot as seq % 100 before the first wrap). */
const pj_uint64_t kExtBase = 65536ull * PJMEDIA_RTCP_REORDER_SLOTS;

pj_uint32_t slot_of(const pjmedia_rtcp_reorder *r, pj_uint16_t q)
{
    const pj_uint64_t ext = r->highest_ext + (pj_int64_t)seq_diff(q, (pj_uint32_t)r->highest);
    return (pj_uint32_t)(ext % PJMEDIA_RTCP_REORDER_SLOTS);
}

void reorder_empty(pjmedia_rtcp_reorder *r)
{
    memset(r->slot, 0xFF, sizeof(r->slot));
    r->highest = -1;
    r->next = -1;
}

void count_judged(pjmedia_rtcp_reorder *r, bool received)
{
    if (received) {
        r->received++;
        r->pip_received++;
    }
    r->expected++;
    r->pip_expected++;
}

void note_burst(pjmedia_rtcp_reorder *r, pj_uint32_t run)
{
    if (run > r->longest_burst)
        r->longest_burst = (pj_uint8_t)(run > 255 ? 255 : run);
}

/* Stores seq in the history and judges the sequences that have fallen
 * out of the reordering window: received when their slot holds them, lost
 * otherwise. */
void reorder_update(pjmedia_rtcp_session *s, pj_uint16_t seq)
{
    pjmedia_rtcp_reorder *r = &s->reorder;
    pj_int32_t minw, maxw;
    window_bounds(s, &minw, &maxw);

    if (r->highest >= 0 && seq_diff(seq, (pj_uint32_t)r->highest) >= PJMEDIA_RTCP_REORDER_SLOTS)
        reorder_empty(r);

    /* A packet a whole ring behind would take the slot of a newer one
     * still waiting to be judged: it is late anyway. */
    if (r->highest < 0) {
        r->highest = seq;
        r->highest_ext = kExtBase + seq;
    }
    if (seq_diff((pj_uint32_t)r->highest, seq) < PJMEDIA_RTCP_REORDER_SLOTS)
        r->slot[slot_of(r, seq)] = seq;

    if (seq_diff(seq, (pj_uint32_t)r->highest) >= 0) {
        r->highest_ext += (pj_uint64_t)seq_diff(seq, (pj_uint32_t)r->highest);
        r->highest = seq;
    } else {
        pj_int32_t d = seq_diff((pj_uint32_t)r->highest, seq);
        if (d > r->window)
            r->window = d > minw ? d : minw;
    }
    if (r->window > maxw)
        r->window = maxw;
    if (r->window < 0)
        r->window = 0;

    if (r->next < 0)
        r->next = r->highest;
    const pj_int32_t gap = seq_diff((pj_uint32_t)r->highest, (pj_uint32_t)r->next);
    if (gap > r->window) {
        const pj_uint16_t stop = (pj_uint16_t)(r->highest - r->window);
        pj_uint32_t run = 0;
        for (pj_uint16_t q = (pj_uint16_t)r->next; q != stop; q = (pj_uint16_t)(q + 1)) {
            pj_uint32_t &slot = r->slot[slot_of(r, q)];
            const bool got = slot == q;
            if (got) {
                note_burst(r, run);
                run = 0;
            } else {
                run++;
            }
            count_judged(r, got);
            slot = kEmptySlot;
        }
        r->next = stop;
        note_burst(r, run);
    } else if (gap > minw) {
        const pj_uint16_t stop = (pj_uint16_t)(r->highest - minw);
        pj_uint16_t q = (pj_uint16_t)r->next;
        for (; q != stop && r->slot[slot_of(r, q)] == q; q = (pj_uint16_t)(q + 1)) {
            count_judged(r, true);
            r->slot[slot_of(r, q)] = kEmptySlot;
        }
        r->next = q;
    }
}

/* Media time a sequence step of diff skipped, in us. The steps follow the
 * peer's 32-bit order; they are taken in 64 bits so that large frames or
 * steps cannot wrap, which gives the same value whenever 32 bits suffice. */
void gap_update(pjmedia_rtcp_session *s, pj_uint32_t diff)
{
    if (diff < 2 || s->clock_rate == 0)
        return;
    pj_uint64_t v = (pj_uint64_t)diff * 1000 - 1000;
    v = v * s->rx_frames_per_packet * s->samples_per_frame / s->clock_rate;
    stat_pair_update(&s->rx.gap_dur, &s->rx.gap_dur_p, clamp_int(v * 1000));
}

void interval_update(pjmedia_rtcp_session *s, pj_uint64_t now)
{
    pjmedia_rtcp_rx_block *rx = &s->rx;
    pjmedia_rtcp_reorder *r = &s->reorder;
    if (meter_clock_ms_between(rx->ival_start_ts, now) < s->interval_ms)
        return;
    const pj_uint32_t dexp = r->expected - rx->ival_exp_start;
    const pj_uint32_t drx = r->received - rx->ival_rx_start;
    if (dexp <= drx)
        rx->ival_loss = 0;
    else if (drx == 0)
        rx->ival_loss = 255;    /* nothing arrived: everything lost */
    else
        rx->ival_loss = (pj_uint8_t)(((pj_uint64_t)(dexp - drx) * 256 / drx) & 0xFF);
    rx->ival_burst = r->longest_burst;
    r->longest_burst = 0;
    rx->ival_start_ts = now;
    rx->ival_exp_start = r->expected;
    rx->ival_rx_start = r->received;
}

pj_uint64_t ts_freq(const pjmedia_rtcp_session *s)
{
    if (s->tx)
        return s->tx->ts_freq;
    pj_timestamp f;
    f.u64 = 0;
    pj_get_timestamp_freq(&f);
    return f.u64;
}

/* RFC 3550 interarrival jitter, kept x16 in RTP units. */
void jitter_update(pjmedia_rtcp_session *s, pj_uint32_t rtp_ts, pj_uint64_t now)
{
    const pj_uint64_t freq = ts_freq(s);
    if (s->clock_rate == 0 || freq == 0)
        return;
    /* The product of a clock rate and a counter reading overflows 64 bits
     * after hours of uptime at nanosecond resolution. */
    const pj_uint32_t arrival =
        (pj_uint32_t)((unsigned __int128)s->clock_rate * now / freq);
    const pj_int32_t transit = (pj_int32_t)(arrival - rtp_ts);

    if (s->transit != 0 && s->received >= kJitterWarmup) {
        const pj_int32_t d = (pj_int32_t)((pj_uint32_t)transit - (pj_uint32_t)s->transit);
        const pj_uint64_t ad = d < 0 ? (pj_uint64_t)(0u - (pj_uint32_t)d) : (pj_uint64_t)d;
        /* Hostile timestamps saturate the estimate instead of wrapping it. */
        pj_uint64_t j = (pj_uint64_t)s->jitter + ad - ((s->jitter + 8ull) >> 4);
        s->jitter = j > UINT32_MAX ? UINT32_MAX : (pj_uint32_t)j;
        const pj_uint64_t units = s->jitter >> 4;
        const pj_uint64_t us = units < 4294 ? units * 1000000 / s->clock_rate
                                            : (units * 1000 / s->clock_rate) * 1000;
        stat_pair_update(&s->rx.jitter, &s->rx.jitter_p, clamp_int(us));
    } else {
        s->rx.jitter.min = (int)0xFFFFFFFFu;
        s->rx.jitter_p.min = (int)0xFFFFFFFFu;
    }
    s->transit = transit;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_rtcp_rx_rtp2(pjmedia_rtcp_session *sess, pj_uint16_t seq,
                                         pj_uint32_t rtp_ts, unsigned payload,
                                         pj_bool_t not_counted, pj_bool_t fec_recovered,
                                         pj_bool_t retrans, pj_bool_t update_lost)
{
    if (!sess)
        return PJ_EINVAL;
    pjmedia_rtcp_rx_block *rx = &sess->rx;

    rx->avg_pkt_size = (pj_uint32_t)(((pj_uint64_t)rx->avg_pkt_size * 31 + payload) / 32);
    if (fec_recovered && !sess->opt.count_fec_recovered_packets)
        return PJ_SUCCESS;
    if (retrans && !sess->opt.count_retrans_packets)
        return PJ_SUCCESS;

    pj_timestamp now;
    now.u64 = 0;
    meter_clock_now(&now);

    if (rx->rtp_pkt == 0) {
        rx->avg_pkt_size = payload;
        pjmedia_rtp_seq_init(&sess->seq_ctrl, seq, rtp_ts);
        if (sess->interval_loss)
            rx->ival_start_ts = now.u64;
    }
    rx->rtp_pkt = (pj_int32_t)((pj_uint32_t)rx->rtp_pkt + 1);

    if (!fec_recovered)
        pjmedia_rtcp_update_rx_bitrate(sess, payload, &now);
    if (!not_counted)
        rx->counted_bytes += payload;
    if (sess->pip_mode) {
        rx->pip_pkt++;
        rx->pip_bytes += payload;
        if (!not_counted)
            rx->pip_counted_bytes += payload;
    }

    pjmedia_rtp_seq_status st;
    pjmedia_rtp_seq_update(&sess->seq_ctrl, seq, rtp_ts, &st);
    if (st.flag & PJMEDIA_RTP_SEQ_RESTARTED) {
        sess->received = 0;
        sess->exp_prior = 0;
        sess->rx_prior = 0;
        sess->transit = 0;
        sess->jitter = 0;
    }
    if (st.flag & PJMEDIA_RTP_SEQ_DUPLICATE)
        rx->dup++;
    if ((st.flag & PJMEDIA_RTP_SEQ_OUT_OF_ORDER) && !(st.flag & PJMEDIA_RTP_SEQ_PROBATION))
        rx->out_of_order++;
    if (st.flag & PJMEDIA_RTP_SEQ_BAD) {
        rx->bad++;
        return PJ_SUCCESS;
    }

    sess->received++;

    reorder_update(sess, seq);
    rx->pip_lost = (pj_int32_t)(sess->reorder.pip_expected - sess->reorder.pip_received);

    gap_update(sess, st.diff);

    if (update_lost) {
        const pjmedia_rtcp_reorder *r = &sess->reorder;
        rx->cum_lost = r->expected > r->received ? r->expected - r->received : 0;
    }

    if (sess->interval_loss)
        interval_update(sess, now.u64);

    if (st.diff == 1 && rtp_ts != sess->rtp_last_ts)
        jitter_update(sess, rtp_ts, now.u64);

    sess->rtp_last_ts = rtp_ts;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_update_rx_bitrate(pjmedia_rtcp_session *sess, unsigned payload,
                                                   const pj_timestamp *now)
{
    if (!sess)
        return PJ_EINVAL;
    pj_timestamp t;
    if (now) {
        t = *now;
    } else {
        t.u64 = 0;
        meter_clock_now(&t);
    }
    pjmedia_rtcp_rx_block *rx = &sess->rx;
    rx->bytes += payload;
    const pj_uint64_t bits = (pj_uint64_t)payload * 8;
    bitrate_meter_add(&rx->meter, bits > UINT32_MAX ? UINT32_MAX : (pj_uint32_t)bits, &t);
    const pj_uint32_t rate = bitrate_meter_get_bps(&rx->meter, &t);
    const pj_uint32_t tx_peak = sess->tx ? sess->tx->stat.peak_bitrate : 0;
    rx->peak_bitrate = tx_peak > rate ? tx_peak : rate;

    pj_uint32_t sample = 0;
    if (sess->opt.use_new_cur_bitrate) {
        sample = rate;
    } else if (sess->rate_ts == 0 || meter_clock_ms_between(sess->rate_ts, t.u64) > rate_window(sess)) {
        sess->rate_prev_bytes = sess->rate_bytes;
        sess->rate_prev_ts = sess->rate_ts;
        sess->rate_bytes = rx->bytes;
        sess->rate_ts = t.u64;
        /* The very first interval has no predecessor to measure from. */
        const pj_uint64_t ms =
            sess->rate_prev_ts ? meter_clock_ms_between(sess->rate_prev_ts, t.u64) : 0;
        if (ms) {
            const pj_uint64_t bps = (pj_uint64_t)(rx->bytes - sess->rate_prev_bytes) * 8000 / ms;
            sample = bps > UINT32_MAX ? UINT32_MAX : (pj_uint32_t)bps;
        }
    }
    if (sess->tx && sess->tx->is_video)
        rtcp_ema_stat_update(&sess->stat.rx_bitrate_avg, (float)sample,
                             sess->opt.rx_bitrate_ema_alpha);
    return PJ_SUCCESS;
}

PJ_DEF(pj_uint32_t) pjmedia_rtcp_get_rx_bitrate(pjmedia_rtcp_session *sess)
{
    if (!sess)
        return 0;
    pj_timestamp now;
    now.u64 = 0;
    meter_clock_now(&now);
    if (sess->opt.use_new_cur_bitrate)
        return bitrate_meter_get_bps(&sess->rx.meter, &now);
    if (sess->rate_ts == 0)
        return 0;

    const pj_uint32_t win = rate_window(sess);
    pj_uint64_t ref_ts = sess->rate_ts;
    pj_uint32_t ref_bytes = sess->rate_bytes;
    if (meter_clock_ms_between(sess->rate_ts, now.u64) < win && sess->rate_prev_ts != 0) {
        ref_ts = sess->rate_prev_ts;
        ref_bytes = sess->rate_prev_bytes;
    }
    const pj_uint64_t ms = meter_clock_ms_between(ref_ts, now.u64);
    if (sess->rx.bytes <= ref_bytes || ms == 0 || ms * 2 < win)
        return 0;
    const pj_uint64_t bps = (pj_uint64_t)(sess->rx.bytes - ref_bytes) * 8000 / ms;
    return bps > UINT32_MAX ? UINT32_MAX : (pj_uint32_t)bps;
}
