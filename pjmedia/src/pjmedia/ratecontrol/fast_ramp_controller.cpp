/*
 * Raises the sending rate in steps agreed with the peer through an RTP header extension: each side
 * reports its own step and the step it grants, modulo 4. Received packets feed the bitrate meter,
 * the loss tracker, the RTT average and the step logic; sent packets carry the resulting state and
 * time echoes back. A risen RTT or packet loss stops one or both directions, and nothing here
 * starts them again. One mutex guards the state, atomics serve the calls that take no lock, and
 * events are published only after the mutex is released.
 */
#include <pjmedia/ratecontrol/fast_ramp_controller.h>

#include <pjmedia/event.h>
#include <pjmedia/stream/bitrate_meter.h>
#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/pkt_loss_tracker.h>

#include <pj/log.h>
#include <pj/string.h>

#include <atomic>
#include <mutex>
#include <new>

#define THIS_FILE "fast_ramp_controller.cpp"

namespace {

// Steps run from 0 to 3, so 255 never equals one and a comparison with it always sees a change.
const pj_uint8_t kNone = 255;
/* The time field counts milliseconds modulo 2^15. */
const pj_uint32_t kTimeMask = 0x7FFF;
// The highest rate a stop notification reports, 8191; anything above is sent as this value.
const pj_uint32_t kMaxRxKbps = 0x1FFF;

} // namespace

// There is no written constructor, so creation with empty parentheses zeroes the plain fields:
// both sides start at step 0 with neither direction stopped. Adding a constructor would lose this
// unless it set them all.
struct fast_ramp_controller
{
    fast_ramp_config cfg;        /* under the mutex */

    /* What the lock-free operations read; written with cfg. */
    std::atomic<bool> basic_on;
    std::atomic<float> max_target_mult;
    // Derived from the configuration, congested and stop_notifications; refresh_stop_due has to
    // run after a change to one of them.
    std::atomic<bool> stop_due;  /* a stop notification should go out */
    // One-way, like out_stopped: set by stop_dirs and left set even by a reset.
    std::atomic<bool> in_stopped;
    std::atomic<bool> out_stopped;

    // Marks a peer time waiting to be returned. A newer one overwrites it, and it is echoed once.
    pj_bool_t echo_pending;
    pj_uint16_t echo_value;
    pj_timestamp echo_base;
    pj_bool_t rtt_measured;
    pj_uint32_t sent_packets;
    // The step our sending is on; it moves forward by one when the peer grants the next.
    pj_uint8_t own_step;
    // The step the peer may take, at most one ahead of the step it has reported.
    pj_uint8_t granted_step;
    // The last granted step the peer was seen on, or kNone after a reset.
    pj_uint8_t peer_step;
    pj_uint32_t bits_in_step;
    pj_uint64_t step_start;
    float rtt_avg;
    pj_uint32_t rtt_last;
    pj_uint32_t rtt_samples;
    // The lowest value of the average, not the lowest single sample.
    float rtt_min;
    pj_bool_t congested;         /* RTT average at least the threshold over its minimum */
    // Not cleared by a reset, so the configured limit holds for the controller's whole life.
    pj_uint32_t stop_notifications;
    // The grant that came with the last accepted stop notification; it filters out repeats.
    pj_uint8_t last_stop_grant;
    bitrate_meter meter;
    pkt_loss_tracker *loss;
    pj_uint32_t tracked_ssrc;
    // A separate flag is needed because 0 is a valid SSRC.
    pj_bool_t has_tracked_ssrc;
    /* "fast_ramp": outside the engine's order, a leaf taken once per
     * packet. The meter, the loss tracker and the extender setters it
     * covers take no lock, and events wait until it is released. */
    std::mutex mutex;
};

namespace {

// Releases the mutex on every way out of a scope, early returns included.
class lock
{
public:
    explicit lock(fast_ramp_controller *fr) : fr_(fr) { fr_->mutex.lock(); }
    ~lock() { fr_->mutex.unlock(); }
    lock(const lock &) = delete;
    lock &operator=(const lock &) = delete;

private:
    fast_ramp_controller *fr_;
};

/* Events decided under the mutex, published once it is released. */
struct pending_events
{
    bool ramp = false;
    bool stop = false;
    pj_uint32_t stop_bps = 0;
};

// Call it with the mutex released: the mutex is not recursive, so a subscriber that calls back
// into the controller would otherwise deadlock.
void publish(fast_ramp_controller *fr, const pending_events &ev)
{
    if (ev.ramp) {
        pjmedia_event e;
        pjmedia_event_init(&e, PJMEDIA_EVENT_FRMP, nullptr, fr);
        pjmedia_event_publish(nullptr, fr, &e, PJMEDIA_EVENT_PUBLISH_DEFAULT);
    }
    if (ev.stop) {
        pjmedia_event e;
        pjmedia_event_init(&e, PJMEDIA_EVENT_FRST, nullptr, fr);
        // The rate travels as the raw 32-bit value at the start of the event's buffer.
        pj_memcpy(e.data.buf, &ev.stop_bps, sizeof(ev.stop_bps));
        pjmedia_event_publish(nullptr, fr, &e, PJMEDIA_EVENT_PUBLISH_DEFAULT);
    }
}

// The atomic copies are renewed with each configuration; otherwise the lock-free calls would go on
// using the old values.
void store_config(fast_ramp_controller *fr, const fast_ramp_config *cfg)
{
    fr->cfg = *cfg;
    fr->basic_on.store(cfg->enable_fr_basic != 0);
    fr->max_target_mult.store(cfg->fr_max_target_bitrate_multiplier);
}

bool both_stopped(const fast_ramp_controller *fr)
{
    return fr->in_stopped.load() && fr->out_stopped.load();
}

void refresh_stop_due(fast_ramp_controller *fr)
{
    // The comparison is strict, so a limit of 0 sends no notification and a limit of 3 allows
    // three.
    fr->stop_due.store(fr->cfg.enable_fr_bwe_clamp && fr->congested &&
                       fr->stop_notifications < fr->cfg.fr_max_action_notification_count);
}

/* Inbound congestion changes only with the RTT or the configuration, so it
 * is judged then and read from every packet. */
void refresh_congestion(fast_ramp_controller *fr)
{
    // A threshold of 0 turns the check off. With a minimum of 50 ms and a threshold of 100,
    // congestion begins at an average of 150 ms.
    const pj_uint32_t thr = fr->cfg.fr_rtt_msec_above_min_thr;
    const bool now = thr != 0 && fr->rtt_avg >= (float)thr + fr->rtt_min;
    if (now && !fr->congested && !both_stopped(fr))
        PJ_LOG(3, (THIS_FILE, "fast ramp: congestion - RTT ema %g, min %g, above min thr %u",
                   (double)fr->rtt_avg, (double)fr->rtt_min, thr));
    // Congestion ends when the average falls again, but directions already stopped because of it
    // stay stopped.
    fr->congested = now;
    refresh_stop_due(fr);
}

// The exchange returns the old flag, so each direction logs its stop once even if two threads
// race. It needs no mutex, which lets fast_ramp_controller_stop call it directly.
void stop_dirs(fast_ramp_controller *fr, unsigned flags)
{
    if ((flags & FAST_RAMP_INBOUND) && !fr->in_stopped.exchange(true))
        PJ_LOG(3, (THIS_FILE, "fast ramp stopped (incoming)"));
    if ((flags & FAST_RAMP_OUTBOUND) && !fr->out_stopped.exchange(true))
        PJ_LOG(3, (THIS_FILE, "fast ramp stopped (outgoing)"));
}

bool inbound_loss(fast_ramp_controller *fr, const pj_timestamp *now)
{
    if (!fr->cfg.fr_use_packet_loss)
        return false;
    const pj_uint64_t lost = pkt_loss_tracker_get_lost_count(fr->loss);
    const float ratio = pkt_loss_tracker_get_loss_ratio(fr->loss, now);
    // Either limit is enough. The ratio is a fraction, so 0.05 is compared as 5 percent; reaching
    // a limit exactly counts.
    return lost >= fr->cfg.fr_pl_total_thr || ratio * 100.0f >= (float)fr->cfg.fr_plr_perc_thr;
}

// Decides whether the peer may go one step further. Congestion and loss come first and stop the
// ramp for good; too few bits or too little time only put the decision off to a later packet.
bool grant_check(fast_ramp_controller *fr, const pj_timestamp *now)
{
    if (fr->congested) {
        if (fr->cfg.fr_use_in_cong_signal_for_out_ramp) {
            PJ_LOG(3, (THIS_FILE, "fast ramp: stop outbound due to inbound congestion"));
            stop_dirs(fr, FAST_RAMP_OUTBOUND);
        }
        PJ_LOG(3, (THIS_FILE, "fast ramp: stop inbound due to inbound congestion"));
        stop_dirs(fr, FAST_RAMP_INBOUND);
        return false;
    }
    if (inbound_loss(fr, now)) {
        if (fr->cfg.fr_use_in_pl_signal_for_out_ramp) {
            PJ_LOG(3, (THIS_FILE, "fast ramp: stop outbound due to inbound packet loss"));
            stop_dirs(fr, FAST_RAMP_OUTBOUND);
        }
        PJ_LOG(3, (THIS_FILE, "fast ramp: stop inbound due to inbound packet loss"));
        stop_dirs(fr, FAST_RAMP_INBOUND);
        return false;
    }
    // A threshold of 0 leaves out the demand for traffic on the current step.
    if (fr->cfg.fr_bits_thr_for_peer_ramp_up &&
        fr->bits_in_step < fr->cfg.fr_bits_thr_for_peer_ramp_up)
        return false;
    // The wait grows with the RTT: an average of 100 ms, a coefficient of 2 and a fixed part of 50
    // give 250 ms from the start of the step.
    const double wait_ms = (double)fr->rtt_avg * fr->cfg.fr_msec_thr_coeff_of_rtt_for_peer_ramp_up +
                           fr->cfg.fr_msec_thr_for_peer_ramp_up;
    return (double)meter_clock_ms_between(fr->step_start, now->u64) >= wait_ms;
}

/* Our own time value came back: the peer's hold time is already added, so
 * what is left is the round trip. */
void take_rtt_sample(fast_ramp_controller *fr, pj_int64_t arrival_ms, pj_uint16_t echoed)
{
    /* Both sides count modulo 2^15; a difference of more than half the
     * circle is an echo from our future, which gives 0. */
    const pj_uint32_t diff = ((pj_uint32_t)arrival_ms - echoed) & kTimeMask;
    // Arrival 40000 with echo 7182 differs by 32818, which the mask turns into 50 ms. Echo 7300
    // gives 32700, over half the circle, and so counts as 0.
    const pj_uint32_t sample = diff <= kTimeMask / 2 ? diff : 0;
    fr->rtt_measured = PJ_TRUE;
    fr->rtt_last = sample;
    // A factor outside the range above 0 up to 1 leaves the average and minimum alone; the sample
    // is still stored and counted.
    const float a = fr->cfg.fr_rtt_ema_alpha;
    if (a > 0.0f && a <= 1.0f) {
        // The first sample seeds both values. Starting from 0 would pin the minimum at 0 and make
        // a normal RTT look like congestion.
        if (fr->rtt_samples == 0) {
            fr->rtt_avg = (float)sample;
            fr->rtt_min = fr->rtt_avg;
        } else {
            // With a factor of 0.25, an average of 100 and a sample of 200 give 125.
            fr->rtt_avg = (1.0f - a) * fr->rtt_avg + a * (float)sample;
            if (fr->rtt_avg < fr->rtt_min)
                fr->rtt_min = fr->rtt_avg;
        }
    }
    ++fr->rtt_samples;
    refresh_congestion(fr);
}

// Runs under the mutex and only notes events in ev. The time is handled before the steps so that
// grant_check already sees congestion found by this packet.
void on_extension(fast_ramp_controller *fr, const pjmedia_rtp_arrival_info *arr,
                  const pjmedia_rtp_ext_info *ext, const pj_timestamp *now,
                  pending_events *ev)
{
    /* A time of 0 is never sent: it stands for "no time". */
    if (ext->fr_time_ms) {
        if (ext->fr_time_absolute) {
            fr->echo_pending = PJ_TRUE;
            fr->echo_value = ext->fr_time_ms;
            // The packet's own arrival time is preferred, so the hold time also covers the delay
            // before this call.
            if (arr->arrival_ts)
                fr->echo_base.u64 = arr->arrival_ts;
            else
                fr->echo_base = *now;
        } else {
            take_rtt_sample(fr, arr->arrival_ms, ext->fr_time_ms);
        }
    }

    const pj_uint8_t peer_grant = (pj_uint8_t)(ext->fr_state_b & 3);
    const pj_uint8_t peer_own = (pj_uint8_t)(ext->fr_state_a & 3);
    if (ext->fr_stop == 1) {
        // The peer may repeat a notification on several packets; only the first for a given grant
        // is acted on. A packet without the stop mark makes the next one count again.
        if (ext->fr_rx_kbps != 0 && peer_grant != fr->last_stop_grant) {
            fr->last_stop_grant = peer_grant;
            PJ_LOG(3, (THIS_FILE, "fast ramp: action %d, kbitrate %d", ext->fr_stop,
                       ext->fr_rx_kbps));
            // Uses 1024 to match the division on the sending side: 1000 with a multiplier of 0.5
            // gives 512000 bps.
            const double bps = (double)ext->fr_rx_kbps * 1024.0 *
                               fr->cfg.fr_bwe_clamp_rx_bitrate_multiplier;
            ev->stop = true;
            // Limited before the cast, since converting a double outside the 32-bit range is
            // undefined.
            ev->stop_bps = bps <= 0 ? 0 : bps >= 4294967295.0 ? 0xFFFFFFFFu : (pj_uint32_t)bps;
        }
    } else {
        fr->last_stop_grant = kNone;
    }

    // Only a grant exactly one ahead counts, so old or repeated ones are ignored. From step 3 the
    // next is 0.
    if (!fr->out_stopped.load() && peer_grant == ((fr->own_step + 1) & 3)) {
        fr->own_step = peer_grant;
        ev->ramp = true;
    }

    // A further grant is considered only once the peer reports the step already granted.
    if (!fr->in_stopped.load() && peer_own == fr->granted_step) {
        // The first packet on a new step restarts the clock and the bit count, so grant_check
        // measures this step alone.
        if (peer_own != fr->peer_step) {
            fr->step_start = now->u64;
            fr->bits_in_step = 0;
            fr->peer_step = peer_own;
        }
        if (grant_check(fr, now))
            fr->granted_step = (pj_uint8_t)((fr->granted_step + 1) & 3);
    }
}

} // namespace

PJ_DEF(pj_status_t) fast_ramp_controller_create(pj_pool_t *pool, const fast_ramp_config *config,
                                                fast_ramp_controller **out)
{
    if (!pool || !config || !out)
        return PJ_EINVAL;
    void *mem = pj_pool_zalloc(pool, sizeof(fast_ramp_controller));
    if (!mem) {
        PJ_LOG(2, (THIS_FILE, "No memory for the fast ramp controller"));
        return PJ_ENOMEM;
    }
    /* Destroyed in place by fast_ramp_controller_destroy; the pool keeps
     * the memory. */
    fast_ramp_controller *fr = new (mem) fast_ramp_controller();
    store_config(fr, config);
    bitrate_meter_init(&fr->meter, config->fr_bitrate_win_msec);
    /* The tracker refuses 0 and clamps a deep reorder distance itself. */
    const pj_uint32_t d = config->fr_pl_max_out_of_order_distance;
    const pj_uint32_t w = config->fr_pl_ratio_window_size_ms;
    const int depth = d == 0 ? 1 : d > 0x7FFF ? 0x7FFF : (int)d;
    // Capped before the cast because a window above the int range would turn negative; 0 becomes
    // 1.
    const int window = w == 0 ? 1 : w > 0x7FFFFFFF ? 0x7FFFFFFF : (int)w;
    pj_status_t st = pkt_loss_tracker_create(pool, depth, window, &fr->loss);
    if (st != PJ_SUCCESS) {
        // The pool will not run destructors, so the mutex has to be destroyed by hand here. The
        // output stays unwritten on failure.
        fr->~fast_ramp_controller();
        return st;
    }
    // Puts kNone into the markers that zeroing left at 0, which is a real step.
    fast_ramp_controller_reset(fr);
    *out = fr;
    return PJ_SUCCESS;
}

// No other thread may still be using the controller, as its mutex goes away here.
PJ_DEF(pj_status_t) fast_ramp_controller_destroy(fast_ramp_controller *fr)
{
    if (!fr)
        return PJ_EINVAL;
    pkt_loss_tracker_destroy(fr->loss);
    fr->~fast_ramp_controller();
    return PJ_SUCCESS;
}

// A partial reset: the steps, RTT values, stop flags and notification count carry on. Clearing
// peer_step makes the next matching packet restart the step's clock.
PJ_DEF(pj_status_t) fast_ramp_controller_reset(fast_ramp_controller *fr)
{
    if (!fr)
        return PJ_EINVAL;
    lock l(fr);
    fr->peer_step = kNone;
    bitrate_meter_reset(&fr->meter);
    pkt_loss_tracker_reset(fr->loss);
    fr->last_stop_grant = kNone;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) fast_ramp_controller_set_config(fast_ramp_controller *fr,
                                                    const fast_ramp_config *config)
{
    if (!fr || !config)
        return PJ_EINVAL;
    lock l(fr);
    store_config(fr, config);
    // The threshold may have changed, so congestion is judged anew without waiting for an RTT
    // sample. The meter and the loss tracker keep the sizes given at creation.
    refresh_congestion(fr);
    return PJ_SUCCESS;
}

// Until this is called no packet reaches the loss tracker.
PJ_DEF(pj_status_t) fast_ramp_controller_set_tracked_ssrc(fast_ramp_controller *fr,
                                                          pj_uint32_t ssrc)
{
    if (!fr)
        return PJ_EINVAL;
    lock l(fr);
    fr->tracked_ssrc = ssrc;
    fr->has_tracked_ssrc = PJ_TRUE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) fast_ramp_controller_on_rtp_received(fast_ramp_controller *fr,
                                                         const pjmedia_rtp_arrival_info *arr,
                                                         const pjmedia_rtp_ext_info *ext)
{
    if (!fr || !arr)
        return PJ_EINVAL;
    pending_events ev;
    {
        lock l(fr);
        if (!fr->cfg.enable_fr_basic)
            return PJ_EIGNORED;
        pj_timestamp now;
        meter_clock_now(&now);
        // A size above 0x1FFFFFFF would overflow when multiplied by 8, so the bit count is capped
        // instead.
        const pj_uint32_t bits = arr->size > 0x1FFFFFFFu ? 0xFFFFFFFFu : arr->size * 8;
        // Handled before this packet is metered: a grant rests on earlier packets, and the bits of
        // a packet that opens a new step count towards that step.
        if (ext && (ext->present & RTP_EXT_P_FR))
            on_extension(fr, arr, ext, &now, &ev);
        bitrate_meter_add(&fr->meter, bits, &now);
        if (fr->has_tracked_ssrc && arr->ssrc == fr->tracked_ssrc)
            pkt_loss_tracker_on_rx_seq(fr->loss, arr->seq, &now);
        // Stops at the maximum; a wrap would make a busy step look almost empty.
        fr->bits_in_step = fr->bits_in_step > 0xFFFFFFFFu - bits ? 0xFFFFFFFFu
                                                                 : fr->bits_in_step + bits;
    }
    if (ev.ramp || ev.stop)
        publish(fr, ev);
    return PJ_SUCCESS;
}

// Takes no lock, so the flags may be slightly out of date by the time the feedback is written.
PJ_DEF(pj_status_t) fast_ramp_controller_set_ext_flags(fast_ramp_controller *fr,
                                                       rtp_extender *ext)
{
    if (!fr || !ext)
        return PJ_EINVAL;
    fast_ramp_extender_set_enabled(ext, fr->basic_on.load(), fr->stop_due.load());
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) fast_ramp_controller_set_ext_feedback(fast_ramp_controller *fr,
                                                          rtp_extender *ext)
{
    if (!fr || !ext)
        return PJ_EINVAL;
    lock l(fr);
    if (!fr->cfg.enable_fr_basic)
        return PJ_EIGNORED;
    ++fr->sent_packets;
    // Odd packets return a waiting echo and even ones carry our own time, so both sides get RTT
    // samples. With no echo waiting, every packet carries our time.
    if ((fr->sent_packets & 1) && fr->echo_pending) {
        fast_ramp_extender_set_timing(ext, PJ_FALSE, fr->echo_value, &fr->echo_base);
        fr->echo_pending = PJ_FALSE;
    } else {
        fast_ramp_extender_set_timing(ext, PJ_TRUE, 0, nullptr);
    }
    fast_ramp_extender_set_state(ext, fr->own_step, fr->granted_step);
    if (fr->stop_due.load()) {
        pj_uint32_t kbps = bitrate_meter_get_bps(&fr->meter, nullptr) / 1024;
        if (kbps > kMaxRxKbps)
            kbps = kMaxRxKbps;
        /* The notification needs the 4-byte form, whatever the flags said. */
        fast_ramp_extender_set_enabled(ext, PJ_TRUE, PJ_TRUE);
        fast_ramp_extender_set_stop_notification(ext, 1, (pj_uint16_t)kbps);
        ++fr->stop_notifications;
        PJ_LOG(4, (THIS_FILE, "send stop notification, rx_kbitrate %u", kbps));
        // Lets the flag drop as soon as this notification reaches the limit.
        refresh_stop_due(fr);
    } else {
        fast_ramp_extender_set_stop_notification(ext, 0, 0);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) fast_ramp_controller_get_rtt(fast_ramp_controller *fr, pj_uint32_t *out)
{
    if (!fr || !out)
        return PJ_EINVAL;
    lock l(fr);
    // An average of 0 is treated as no measurement.
    if (!fr->rtt_measured || !(fr->rtt_avg > 0.0f))
        return FAST_RAMP_ENORTT;
    *out = (pj_uint32_t)fr->rtt_avg;
    PJ_LOG(3, (THIS_FILE, "fast ramp: get rtt %d", (int)*out));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) fast_ramp_controller_stop(fast_ramp_controller *fr, unsigned flags)
{
    if (!fr)
        return PJ_EINVAL;
    stop_dirs(fr, flags);
    return PJ_SUCCESS;
}

// True only if every direction asked for is stopped; no flags, or no controller, also gives true.
PJ_DEF(pj_bool_t) fast_ramp_controller_is_stopped(fast_ramp_controller *fr, unsigned flags)
{
    if (!fr)
        return PJ_TRUE;
    if ((flags & FAST_RAMP_INBOUND) && !fr->in_stopped.load())
        return PJ_FALSE;
    if ((flags & FAST_RAMP_OUTBOUND) && !fr->out_stopped.load())
        return PJ_FALSE;
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) fast_ramp_controller_exceeds_max_target(fast_ramp_controller *fr,
                                                          pj_uint32_t bwe,
                                                          pj_uint32_t max_target)
{
    if (!fr)
        return PJ_TRUE;
    const float mult = fr->max_target_mult.load();
    // A multiplier of 0 or less leaves the plain target. A target of 1000000 with 1.5 gives
    // 1500000, and an estimate equal to the limit already exceeds it.
    const double limit = mult > 0.0f ? (double)max_target * mult : (double)max_target;
    if ((double)bwe < limit)
        return PJ_FALSE;
    PJ_LOG(3, (THIS_FILE, "sender side bwe %u exceeds fast ramp max target bitrate %u", bwe,
               (unsigned)limit));
    return PJ_TRUE;
}

PJ_DEF(pj_status_t) fast_ramp_controller_get_info(fast_ramp_controller *fr,
                                                  fast_ramp_controller_info *out)
{
    if (!fr || !out)
        return PJ_EINVAL;
    // One lock covers the whole copy, so the values belong to the same moment. The step markers
    // may read 255.
    lock l(fr);
    out->own_step = fr->own_step;
    out->granted_step = fr->granted_step;
    out->peer_step = fr->peer_step;
    out->last_stop_grant = fr->last_stop_grant;
    out->rtt_measured = fr->rtt_measured;
    out->rtt_avg_ms = fr->rtt_avg;
    out->rtt_min_ms = fr->rtt_min;
    out->rtt_last_ms = fr->rtt_last;
    out->rtt_samples = fr->rtt_samples;
    out->stop_notifications = fr->stop_notifications;
    out->bits_in_step = fr->bits_in_step;
    out->sent_packets = fr->sent_packets;
    return PJ_SUCCESS;
}
