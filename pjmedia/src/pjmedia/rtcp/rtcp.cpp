/* The RTCP session's set-up, resets, clocks and NTP time. */
#include <pjmedia/rtcp/rtcp.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/string.h>

#include <pjmedia/stream/meter_clock.h>

#include <atomic>
#include <cstring>

#define DEFAULT_NAME "rtcp.c"

namespace {

// One override for the whole process; null selects the system clock. Relaxed order is enough for
// the pointer itself, but it publishes no other data the function may need.
std::atomic<pjmedia_rtcp_wall_clock_func *> g_wall{nullptr};

void reorder_reset(pjmedia_rtcp_reorder *r)
{
    memset(r->slot, 0xFF, sizeof(r->slot));
    // Zero is a valid sequence number, so -1 stands for none yet. That is why init2 needs this
    // call after its memset.
    r->highest = -1;
    r->next = -1;
}

/* The window of both receive-rate methods and of the send meter. */
pj_uint32_t rate_window(const pjmedia_rtcp_session *s)
{
    // Zero, which the default settings give, or a negative window falls back to 1000.
    return s->opt.cur_rx_bitrate_calc_win_sz > 0 ? (pj_uint32_t)s->opt.cur_rx_bitrate_calc_win_sz
                                                 : 1000;
}

// Restarts both members of each pair, whereas pjmedia_rtcp_reset_stat restarts just the _p ones.
void clear_period_stats(pjmedia_rtcp_peer_report *p)
{
    pj_math_stat_init(&p->loss_period);
    pj_math_stat_init(&p->loss_period_p);
    pj_math_stat_init(&p->jitter);
    pj_math_stat_init(&p->jitter_p);
    pj_math_stat_init(&p->remb);
    pj_math_stat_init(&p->remb_p);
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_rtcp_set_wall_clock(pjmedia_rtcp_wall_clock_func *func)
{
    // Bases already stored in a tx state are not taken again, so a clock with another origin
    // should be set before the first session is initialised.
    g_wall.store(func, std::memory_order_relaxed);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_wall_now(pj_time_val *now)
{
    if (!now)
        return PJ_EINVAL;
    // Loaded once, so a concurrent change to null cannot fall between the test and the call.
    pjmedia_rtcp_wall_clock_func *f = g_wall.load(std::memory_order_relaxed);
    if (f) {
        f(now);
        return PJ_SUCCESS;
    }
    return pj_gettimeofday(now);
}

PJ_DEF(void) pjmedia_rtcp_session_setting_default(pjmedia_rtcp_session_setting *setting)
{
    // Zero is meaningful to init2: a null name selects the default one, and a zero ntp_ts_base
    // selects the current counter.
    if (setting)
        memset(setting, 0, sizeof(*setting));
}

PJ_DEF(void) pjmedia_rtcp_session_lock(const pjmedia_rtcp_session *sess)
{
    // Without a group lock this does nothing, so group_lock must not change between a lock and its
    // unlock.
    if (sess && sess->group_lock)
        pj_mutex_lock(sess->group_lock);
}

PJ_DEF(void) pjmedia_rtcp_session_unlock(const pjmedia_rtcp_session *sess)
{
    if (sess && sess->group_lock)
        pj_mutex_unlock(sess->group_lock);
}

PJ_DEF(pj_status_t) pjmedia_rtcp_init2(pjmedia_rtcp_session *sess,
                                       const pjmedia_rtcp_session_setting *setting)
{
    if (!sess || !setting)
        return PJ_EINVAL;
    // These two are set by the caller before init and must survive the memset, so they have to be
    // valid or null even in a fresh session.
    pjmedia_rtcp_tx_state *tx = sess->tx;
    pj_mutex_t *group_lock = sess->group_lock;
    memset(sess, 0, sizeof(*sess));
    sess->tx = tx;
    sess->group_lock = group_lock;

    sess->std_fb = setting->std_fb;
    sess->fb_fmt = setting->fb_fmt;
    sess->interval_loss = setting->interval_loss;
    sess->interval_ms = setting->interval_ms;

    // An ssrc of 0 marks the shared state as not yet set up; later sessions of the group leave it
    // as it is.
    if (tx && tx->ssrc == 0) {
        /* The group's first session sets its identity and clock bases. */
        pj_time_val now;
        pj_timestamp ts, freq;
        tx->ssrc = setting->ssrc;
        tx->fec_ssrc = setting->fec_ssrc;
        tx->is_video = setting->is_video;
        tx->clock_rate = setting->clock_rate;
        tx->video_marker = setting->std_fb ? 0 : 1;
        // Wall clock and counter are read back to back so that both bases mean the same instant;
        // the time conversions below rely on this.
        pjmedia_rtcp_wall_now(&now);
        meter_clock_now(&ts);
        tx->tv_base_sec = (pj_int32_t)now.sec;
        tx->tv_base_msec = (pj_int32_t)now.msec;
        tx->ts_base = ts.u64;
        // A base given by the caller affects NTP time alone; the microsecond conversion uses
        // ts_base.
        tx->ntp_ts_base = setting->ntp_ts_base ? setting->ntp_ts_base : ts.u64;
        freq.u64 = 0;
        pj_get_timestamp_freq(&freq);
        tx->ts_freq = freq.u64;
        tx->always_send_sr = setting->always_send_sr;
    }

    sess->rtp_last_ts = 0xFFFFFFFFu;
    // The pointer is kept, so the name must outlive the session; cname is copied.
    sess->name = setting->name ? setting->name : DEFAULT_NAME;
    PJ_STRCPY_S(sess->cname, sizeof(sess->cname), setting->cname);
    sess->clock_rate = setting->clock_rate;
    sess->samples_per_frame = setting->samples_per_frame;
    sess->frames_per_packet = 1;
    sess->rx_frames_per_packet = 1;
    // The rate meters take their window from here in pjmedia_rtcp_reset_session_stat, not in this
    // function.
    sess->opt = setting->opt;

    reorder_reset(&sess->reorder);
    sess->reorder.pip_received = 0;
    sess->reorder.pip_expected = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_reset_session_stat(pjmedia_rtcp_session *sess, unsigned flags)
{
    if (!sess)
        return PJ_EINVAL;
    memset(&sess->stat, 0, sizeof(sess->stat));
    int n = sess->opt.rtt_ema_num_samples;
    if (n > 0) {
        // The usual weight for an average over n samples: 9 samples give 0.2, and 1 sample gives
        // 1, which follows the latest value. Without a sample count alpha stays 0 from the memset.
        float alpha = 2.0f / (float)(n + 1);
        if (alpha > 0.0f && alpha <= 1.0f)
            sess->stat.rtt_ema.alpha = alpha;
    }
    clear_period_stats(&sess->stat.peer);

    // Clears the state for every session that shares it, ssrc and clock bases included, so the
    // next init2 on it sets them anew.
    if ((flags & PJMEDIA_RTCP_RESET_TX_STATE) && sess->tx)
        memset(sess->tx, 0, sizeof(*sess->tx));

    if (flags & PJMEDIA_RTCP_RESET_RX_BLOCK) {
        memset(&sess->book, 0, sizeof(sess->book));
        memset(&sess->rx, 0, sizeof(sess->rx));
        // Must follow the memset of rx, which wipes the meter and its window.
        bitrate_meter_init(&sess->rx.meter, rate_window(sess));
        sess->rate_bytes = sess->rate_prev_bytes = 0;
        sess->rate_ts = sess->rate_prev_ts = 0;
        sess->reorder.pip_received = sess->reorder.pip_expected = 0;
    }

    pj_timestamp now;
    pjmedia_rtcp_wall_now(&sess->stat.start);
    meter_clock_now(&now);
    sess->stat.start_ts = now.u64;
    sess->tf.start_ts = now.u64;
    // The send meter restarts whatever the flags are, and after the optional clearing of tx, which
    // would otherwise erase it.
    if (sess->tx)
        bitrate_meter_init(&sess->tx->stat.meter, rate_window(sess));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_reset_stat(pjmedia_rtcp_session *sess)
{
    if (!sess)
        return PJ_EINVAL;
    // Restarts the _p statistics alone; their running counterparts and the packet counters go on.
    pj_math_stat_init(&sess->stat.rtt_p);
    pj_math_stat_init(&sess->stat.peer.loss_period_p);
    pj_math_stat_init(&sess->stat.peer.jitter_p);
    pj_math_stat_init(&sess->stat.peer.remb_p);
    pj_math_stat_init(&sess->rx.gap_dur_p);
    pj_math_stat_init(&sess->rx.jitter_p);
    pj_math_stat_init(&sess->rx.remb_tx_p);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_set_rx_time(pjmedia_rtcp_session *sess, pj_int64_t usec)
{
    if (!sess)
        return PJ_EINVAL;
    // An rx_ts of 0 means no arrival time is known; without tx there are no bases to convert with.
    if (usec <= 0 || !sess->tx) {
        sess->rx_ts = 0;
        return PJ_SUCCESS;
    }
    pj_timestamp ts;
    pjmedia_rtcp_usec_to_timestamp(sess->tx, usec, &ts);
    sess->rx_ts = ts.u64;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_usec_to_timestamp(const pjmedia_rtcp_tx_state *tx,
                                                   pj_int64_t usec, pj_timestamp *ts)
{
    if (!tx || !ts)
        return PJ_EINVAL;
    ts->u64 = 0;
    // Microseconds since the wall clock base, so usec must come from the same clock as that base.
    pj_int64_t rel = usec - ((pj_int64_t)tx->tv_base_sec * 1000000 +
                             (pj_int64_t)tx->tv_base_msec * 1000);
    // More than 10 s before the base still returns success, but with a timestamp of 0.
    if (rel < -10000000)
        return PJ_SUCCESS;
    /* Split so that the product cannot overflow; a time before the base
     * (within 10 s) lands before the timestamp base. */
    pj_int64_t f = (pj_int64_t)tx->ts_freq;
    // At 1 GHz, 2500000 us become 2000000000 + 500000000 ticks. For a negative time both parts are
    // negative, so they still add up.
    pj_int64_t ticks = f * (rel / 1000000) + f * (rel % 1000000) / 1000000;
    ts->u64 = (pj_uint64_t)((pj_int64_t)tx->ts_base + ticks);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_get_ntp_time(const pjmedia_rtcp_tx_state *tx,
                                              const pj_timestamp *ts,
                                              pjmedia_rtcp_ntp_rec *ntp)
{
    if (!tx || !ts || !ntp)
        return PJ_EINVAL;
    // A tx state that was not set up has frequency 0, which would divide by zero.
    pj_uint64_t freq = tx->ts_freq ? tx->ts_freq : 1;
    pj_uint64_t elapsed = ts->u64 - tx->ntp_ts_base;
    ntp->hi = (pj_uint32_t)(elapsed / freq + (pj_uint64_t)(pj_int64_t)tx->tv_base_sec +
                            PJMEDIA_RTCP_NTP_EPOCH_OFFSET);
    /* (rem << 32) / freq without overflowing 64 bits; below 2^32 (any
     * counter of up to 4 GHz) the 64-bit division does, the wide one is a
     * library call on every packet. */
    pj_uint64_t rem = elapsed % freq;
    // The fraction is in units of 2^-32 s: at 1 MHz a remainder of 250000 gives 0x40000000.
    ntp->lo = rem <= 0xFFFFFFFFu ? (pj_uint32_t)((rem << 32) / freq)
                                 : (pj_uint32_t)(((unsigned __int128)rem << 32) / freq);

    /* The counter can drift from the wall clock (sleeps, frequency
     * changes): past 400 ms trust the wall clock. */
    pj_time_val now;
    pjmedia_rtcp_wall_now(&now);
    pj_int64_t ts_ms = (pj_int64_t)(elapsed / freq) * 1000 + (pj_int64_t)(rem * 1000 / freq);
    // From a base of 100 s 900 ms to 102 s 100 ms this is 2000 - 800 = 1200 ms.
    pj_int64_t wall_ms = ((pj_int64_t)now.sec - tx->tv_base_sec) * 1000 +
                         ((pj_int64_t)now.msec - tx->tv_base_msec);
    pj_int64_t diff = ts_ms - wall_ms;
    if (diff >= 400 || diff <= -400) {
        ntp->hi = (pj_uint32_t)((pj_uint64_t)(pj_int64_t)now.sec + PJMEDIA_RTCP_NTP_EPOCH_OFFSET);
        // Keeps 16 bits of fraction, enough for milliseconds: 500 ms become 32768, shifted to
        // 0x80000000.
        ntp->lo = (pj_uint32_t)((((pj_uint64_t)now.msec * 65536) / 1000) << 16);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_get_ntp_now(const pjmedia_rtcp_tx_state *tx,
                                             pjmedia_rtcp_ntp_rec *ntp)
{
    if (!tx || !ntp)
        return PJ_EINVAL;
    pj_timestamp now;
    pj_status_t st = meter_clock_now(&now);
    // A clock error is passed on and ntp stays unwritten.
    if (st != PJ_SUCCESS)
        return st;
    return pjmedia_rtcp_get_ntp_time(tx, &now, ntp);
}
