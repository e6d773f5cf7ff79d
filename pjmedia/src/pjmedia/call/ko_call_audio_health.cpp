/* The audio device callback health and the audio stream controls. */
#include <pjmedia/call/ko_call_audio_health.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia-audiodev/audiodev.h>
#include <pjmedia/audio/sound_port.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdint>

// The level is pasted into the function name, so it must be a plain digit. The test comes before
// the call, so the arguments are not evaluated when that level is switched off.
#define HEALTH_LOG(level, ...)                                                            \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_audio_health";

/* Thresholds of the health check. */
constexpr pj_uint64_t kCallbackStoppedMs = 5000;
// Applied twice in check_audio_callback_health: to the call's active time and to the time since
// the last audio start.
constexpr pj_uint64_t kMinRunMs = 3000;
constexpr pj_int64_t kEcResetWindowMs = 2000;
constexpr pj_int32_t kMaxEnergyLogRatio = 50;
// Inclusive limit in percent: 45 of 50 recorded frames gives 90 and qualifies. The logging limit
// above is exclusive, so exactly 50 logs nothing.
constexpr pj_int32_t kMaxEnergyRestartRatio = 90;
constexpr pj_int32_t kEchoModeDynamic = 4;
constexpr pj_int32_t kEchoModeBuiltin = 2;
// Likelihood values above this are not accepted as a reason to switch the echo mode.
constexpr pj_int32_t kMaxEchoLikelihood = 100;

bool call_running(const ko_call_ctx_t *ctx)
{
    // A null context counts as not running, so callers can pass the result of ko_call_get_ctx
    // unchecked.
    return ctx && ctx->call_state != kCallStateNone && !ctx->call_ending;
}

/* Frames per second between a ring sample and now; -1 when unknown. */
double frame_rate(pj_int64_t samples_then, pj_int64_t samples_now, pj_int32_t spf,
                  pj_uint64_t elapsed_ms)
{
    // These cases would divide by zero or yield a negative rate. The -1 they return is skipped by
    // the slow-callback tests, which look only at rates of zero or more.
    if (spf <= 0 || elapsed_ms == 0 || samples_now < samples_then)
        return -1.0;
    // For example 80000 new samples at 320 per frame are 250 frames, and over 5000 ms that is 50
    // frames per second.
    return (double)(samples_now - samples_then) / spf / (double)elapsed_ms * 1000.0;
}

/* Milliseconds without a callback: since the later of the last callback
 * and the audio start, so a callback from before a restart does not count
 * against the restarted device. */
pj_uint64_t silent_ms(pj_uint64_t last_cb, pj_uint64_t started, pj_uint64_t now)
{
    const pj_uint64_t since = last_cb > started ? last_cb : started;
    return ko_call_stamp_diff_ms(since, now);
}

struct fps_pair
{
    // The initial -1 means no rate is known yet, which holds until the ring has filled once.
    double record = -1.0;
    double playback = -1.0;
};

/* Writes this tick's sample of the call's sample counters into the ring;
 * the rates span the five ticks back to the sample it replaces. */
fps_pair update_ring(ko_call_ctx_t *ctx, pj_uint64_t now)
{
    const pj_int64_t recorded = ctx->audio_samples_recorded;
    const pj_int64_t played = ctx->audio_samples_played;
    fps_pair fps;
    // A negative count would give a negative remainder and index in front of the ring.
    if (ctx->audio_health_sample_count < 0)
        ctx->audio_health_sample_count = 0;
    const int idx = ctx->audio_health_sample_count % KO_CALL_AUDIO_HEALTH_SAMPLES;
    ko_call_audio_health_sample_t &slot = ctx->audio_health_ring[idx];
    // Before the ring is full the slot holds no sample of the current run, so the rates stay
    // unknown and only the slot is written.
    if (ctx->audio_health_sample_count >= KO_CALL_AUDIO_HEALTH_SAMPLES) {
        // The real time between the two samples is used, so a late or early tick does not distort
        // the rate.
        const pj_uint64_t elapsed = ko_call_stamp_diff_ms(slot.stamp, now);
        const pj_int32_t spf = ctx->audio_device_samples_per_frame;
        fps.record = frame_rate(slot.samples_recorded, recorded, spf, elapsed);
        fps.playback = frame_rate(slot.samples_played, played, spf, elapsed);
        if ((fps.record >= 0 && fps.record < KO_AUDIO_HEALTH_MIN_FPS) ||
            (fps.playback >= 0 && fps.playback < KO_AUDIO_HEALTH_MIN_FPS))
            HEALTH_LOG(4,
                       "voip-call/stats record frames = %d, playback frames = %d. recent "
                       "interval = %dms, record fps = %.2f, playback fps = %.2f",
                       spf > 0 ? (int)((recorded - slot.samples_recorded) / spf) : 0,
                       spf > 0 ? (int)((played - slot.samples_played) / spf) : 0,
                       (int)elapsed, fps.record, fps.playback);
    }
    // The old sample is overwritten only now, because the rates above are computed from it.
    slot.stamp = now;
    slot.samples_recorded = recorded;
    slot.samples_played = played;
    /* Only the position in the ring matters once it is full. */
    const int next = ctx->audio_health_sample_count + 1;
    // Folding back keeps the count from overflowing while it still reads as full. With a ring of 5
    // the count runs up to 9, then returns to 5; both 5 and 10 map to slot 0, so the order of
    // slots is unbroken.
    ctx->audio_health_sample_count =
        next >= 2 * KO_CALL_AUDIO_HEALTH_SAMPLES ? next - KO_CALL_AUDIO_HEALTH_SAMPLES : next;
    return fps;
}

/* The first restart reason that holds, or -1. The port stamps its
 * callbacks with the counter the call's clock reads. */
int pick_restart_reason(ko_call_ctx_t *ctx, const pjmedia_snd_port_stat &st, const fps_pair &fps,
                        pj_int32_t energy_ratio, pj_uint64_t now)
{
    // Held by a writable pointer because the echo case at the end changes the parameters.
    voip_params_t *p = &ctx->voip_params;
    const pj_int32_t echo_likelihood = st.ec_stat[0];
    const pj_uint64_t play_gap = silent_ms(st.last_play_cb_time, ctx->audio_started_stamp, now);
    // Stopped callbacks are tested before slow ones, since a device that has stopped also shows a
    // falling rate and would otherwise be reported as slow.
    if (play_gap >= kCallbackStoppedMs) {
        HEALTH_LOG(1, "playback callback stopped for %ld ms, attempting an audio stream restart",
                   (long)play_gap);
        return KO_AUDIO_RESTART_PLAYBACK_STOPPED;
    }
    const pj_uint64_t rec_gap = silent_ms(st.last_rec_cb_time, ctx->audio_started_stamp, now);
    if (rec_gap >= kCallbackStoppedMs) {
        HEALTH_LOG(1, "record callback stopped for %ld ms, attempting an audio stream restart",
                   (long)rec_gap);
        return KO_AUDIO_RESTART_RECORD_STOPPED;
    }
    const pj_int32_t fps_threshold = p->audio_fps_threshold;
    // A threshold of zero or less turns both slow-callback tests off, and an unknown rate of -1
    // never passes them.
    if (fps_threshold > 0 && fps.playback >= 0 && fps.playback < fps_threshold) {
        HEALTH_LOG(1,
                   "playback callback is running slow: %.2f fps, threshold is set to %d fps, "
                   "attempting an audio stream restart",
                   fps.playback, fps_threshold);
        return KO_AUDIO_RESTART_PLAYBACK_SLOW;
    }
    if (fps_threshold > 0 && fps.record >= 0 && fps.record < fps_threshold) {
        HEALTH_LOG(1,
                   "record callback is running slow: %.2f fps, threshold is set to %d fps, "
                   "attempting an audio stream restart",
                   fps.record, fps_threshold);
        return KO_AUDIO_RESTART_RECORD_SLOW;
    }
    // Holds only while each recorded frame was also counted as a zero frame; a single other frame
    // rules it out. The test for recorded frames keeps 0 == 0 from counting as silence.
    if (p->enable_silence_detection && ctx->audio_frames_recorded > 0 &&
        ctx->audio_zero_frames == ctx->audio_frames_recorded) {
        HEALTH_LOG(1, "all %d samples are filled with zero, attempting an audio stream restart",
                   (int)ctx->audio_samples_recorded);
        return KO_AUDIO_RESTART_SILENCE;
    }
    // Only the lowest bit of the parameter enables this reason.
    if ((p->restart_audio_on_white_noise & 1) && energy_ratio >= kMaxEnergyRestartRatio) {
        HEALTH_LOG(1,
                   "recorded audio with max volume, max_audio_energy_ratio %d, echo_likelihood "
                   "%d, attempting an audio stream restart",
                   (int)energy_ratio, (int)echo_likelihood);
        return KO_AUDIO_RESTART_MAX_VOLUME;
    }
    if (p->aec.enable == kEchoModeDynamic &&
        echo_likelihood >= (pj_int32_t)p->aec.echo_on_threshold &&
        echo_likelihood <= kMaxEchoLikelihood) {
        HEALTH_LOG(1, "enable builtin aec when echo_likelihood = %d", (int)echo_likelihood);
        // The mode is changed before the caller restarts the audio. It also stops this reason from
        // firing on the next tick, since the mode is no longer the dynamic one.
        p->aec.enable = kEchoModeBuiltin;
        return KO_AUDIO_RESTART_ECHO;
    }
    return -1;
}

// Records the reason, tells the application, then restarts the stream through the public control,
// which takes the api mutex itself. A failed restart is reported by an event and is not returned
// to the caller.
void restart_audio(ko_call_ctx_t *ctx, int reason)
{
    ++ctx->audio_restart_count;
    // One bit per reason, so repeated reasons collapse into one while the counter above still
    // grows. The field has 16 bits, so a reason must be below 16 to be kept.
    ctx->audio_restart_reasons = (pj_uint16_t)(ctx->audio_restart_reasons | (1u << reason));
    ko_call_audio_restart_event_t ev;
    ev.reason = reason;
    ev.count = (pj_int32_t)ctx->audio_restart_count;
    post_app_event_with_data(ctx, KO_CALL_EVENT_AUDIO_DRIVER_RESTART, &ev);
    // Marks where the gap in the audio begins. If the restart fails the stamp stays set, so the
    // next successful start counts the whole time without audio.
    ko_call_stamp_under_info_mutex(&ctx->audio_stopped_stamp, PJ_FALSE);
    const pj_status_t st = ko_call_aud_stream_restart();
    if (st != PJ_SUCCESS) {
        HEALTH_LOG(1, "audio stream restart failed: %d", st);
        // The status itself travels in the pointer value; the receiver must not dereference it.
        post_app_event_with_data(ctx, KO_CALL_EVENT_AUDIO_INIT_ERROR,
                                 reinterpret_cast<void *>((intptr_t)st));
    } else {
        // ko_call_aud_stream_start has already made this call on success. The second one normally
        // finds the stopped stamp cleared, so no gap is added twice; it only renews the start
        // stamp and empties the ring again.
        on_audio_stream_started();
    }
}

} // namespace

PJ_DEF(pj_int64_t) get_call_active_ms(void)
{
    return ko_call_active_ms_at(ko_call_get_ctx(), ko_call_clock_stamp());
}

// Closes the gap opened by a stop and begins a new measuring period. The call info mutex is taken
// here, so a caller must not rely on holding it unless it can be taken again by the same thread.
PJ_DEF(void) on_audio_stream_started(void)
{
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx)
        return;
    ko_call_lock_call_info_mutex();
    const pj_uint64_t now = ko_call_clock_stamp();
    ctx->audio_started_stamp = now;
    // Zero means no stop is pending, as on the first start of a call. Clearing the stamp after use
    // keeps one gap from being added to the totals twice.
    if (ctx->audio_stopped_stamp) {
        const pj_uint32_t gap = (pj_uint32_t)ko_call_stamp_diff_ms(ctx->audio_stopped_stamp, now);
        ctx->audio_gap_ms_total += gap;
        ctx->audio_gap_ms_segment += gap;
        ctx->audio_stopped_stamp = 0;
    }
    // Samples from before the restart would make the new device look slow, so the ring has to fill
    // again before any rate is computed.
    ctx->audio_health_sample_count = 0;
    ko_call_unlock_call_info_mutex();
}

// One tick of the health check: it samples the port, updates the ring, adjusts the processing and
// then restarts the audio for at most one reason. PJ_SUCCESS means the check ran, even if a
// restart it asked for failed.
PJ_DEF(pj_status_t) check_audio_callback_health(ko_call_participant_t *self)
{
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx || !self)
        return PJ_EINVAL;
    // With no port, an ending call or an interrupted participant, silent callbacks are expected
    // and must not lead to a restart.
    if (ctx->call_ending || !ctx->sound_port || self->info.is_interrupted)
        return PJ_SUCCESS;
    pjmedia_snd_port_stat st;
    pj_status_t status = pjmedia_snd_port_get_stat(ctx->sound_port, &st);
    if (status != PJ_SUCCESS)
        return status;
    const pj_uint64_t now = ko_call_clock_stamp();
    const pj_int64_t active_ms = get_call_active_ms();

    // Runs on each tick that gets this far, even in the first seconds when no restart is allowed,
    // so the ring is filling meanwhile.
    const fps_pair fps = update_ring(ctx, now);
    voip_params_t *p = &ctx->voip_params;

    /* The callee's canceller adapts to the first seconds of the call
     * afresh, until the far end's audio has settled. */
    if (!ctx->is_caller && !p->forward_create_stream && active_ms < kEcResetWindowMs &&
        pjmedia_snd_port_reset_ec_state(ctx->sound_port) == PJ_SUCCESS)
        ++ctx->audio_ec_reset_count;

    bool processing_off = false;
    // The threshold applies to the sum: 8 + 7 + 5 ms reaches a threshold of 20 although no single
    // part does.
    const pj_uint32_t cb_sum = st.avg_play_cb_ms + st.avg_rec_cb_ms + st.avg_rec_clock_ms;
    // The agc switch also works as a latch: once cleared below, this branch stays quiet until agc
    // is enabled again.
    if (p->audio_callback_threshold > 0 && p->agc.enable == 1 &&
        cb_sum >= (pj_uint32_t)p->audio_callback_threshold) {
        HEALTH_LOG(1,
                   "disable agc and ns when when audio_callback_threshold(play %d, record %d) "
                   "greater than %d",
                   (int)st.avg_play_cb_ms, (int)st.avg_rec_cb_ms, (int)p->audio_callback_threshold);
        p->ns.enable = 0;
        p->agc.enable = 0;
        p->hpf.enable = 0;
        processing_off = true;
    }

    const pj_int32_t frames = ctx->audio_frames_recorded;
    // The product is formed in 64 bits, since a 32-bit one would overflow beyond about 21 million
    // frames. Without recorded frames the ratio is 0, which avoids a division by zero.
    const pj_int32_t energy_ratio =
        frames > 0 && ctx->audio_max_energy_frames > 0
            ? (pj_int32_t)((pj_uint64_t)ctx->audio_max_energy_frames * 100 / (pj_uint64_t)frames)
            : 0;
    if (energy_ratio > kMaxEnergyLogRatio)
        HEALTH_LOG(4, "record max_audio_energy_ratio %d", (int)energy_ratio);

    int reason = -1;
    // A start stamp of zero means the audio has not started. In a call active for 10 s whose
    // device restarted 1 s ago, no reason is looked for yet.
    const bool audio_ran = ctx->audio_started_stamp &&
                           ko_call_stamp_diff_ms(ctx->audio_started_stamp, now) >= kMinRunMs;
    if (audio_ran && active_ms >= (pj_int64_t)kMinRunMs)
        reason = pick_restart_reason(ctx, st, fps, energy_ratio, now);
    if (reason >= 0) {
        // A restart takes precedence; the processing change is pushed directly and counted only on
        // a tick without one.
        restart_audio(ctx, reason);
    } else if (processing_off) {
        ++ctx->audio_processing_off_count;
        (void)update_ec_settings(ctx);
        ko_call_stamp_under_info_mutex(&ctx->audio_processing_off_stamp, PJ_FALSE);
    }
    return PJ_SUCCESS;
}

/* ---- Audio stream controls ------------------------------------------- */

namespace {

/* Registers the thread, takes the api mutex and checks the call; on
 * success the caller owns the api mutex. */
pj_status_t enter_audio_control(const char *name, ko_call_ctx_t **out)
{
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_REQUIRE_INIT);
    if (st != PJ_SUCCESS)
        return st;
    // The mutex is taken before the call state is read, so the state checked here is read under
    // the same lock the control then works under.
    ko_call_lock_set(KO_CALL_LOCK_API);
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!call_running(ctx)) {
        // Each failing path returns without the mutex, so callers must unlock only after
        // PJ_SUCCESS.
        ko_call_unlock_set(KO_CALL_LOCK_API);
        HEALTH_LOG(3, "%s should only be called after voip call is started", name);
        return KO_CALL_ENOTACTIVE;
    }
    *out = ctx;
    return PJ_SUCCESS;
}

} // namespace

// Holds the api mutex across stop and start so that no other control gets in between. Both take
// the same mutex again, so it has to be recursive. If the stop fails, no start is tried and its
// status is returned.
PJ_DEF(pj_status_t) ko_call_aud_stream_restart(void)
{
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_REQUIRE_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_lock_set(KO_CALL_LOCK_API);
    HEALTH_LOG(4, "Audio stream restarting");
    if (!call_running(ko_call_get_ctx())) {
        HEALTH_LOG(3, "ko_call_aud_stream_restart should only be called after voip call is "
                      "started");
        ko_call_unlock_set(KO_CALL_LOCK_API);
        return KO_CALL_ENOTACTIVE;
    }
    st = ko_call_aud_stream_stop(PJ_TRUE);
    if (st == PJ_SUCCESS)
        st = ko_call_aud_stream_start(PJ_TRUE);
    ko_call_unlock_set(KO_CALL_LOCK_API);
    return st;
}

PJ_DEF(pj_status_t) ko_call_aud_stream_start(pj_bool_t restart)
{
    ko_call_ctx_t *ctx = nullptr;
    pj_status_t st = enter_audio_control("ko_call_aud_stream_start", &ctx);
    if (st != PJ_SUCCESS)
        return st;
    if (!ctx->sound_port) {
        ko_call_unlock_set(KO_CALL_LOCK_API);
        return KO_CALL_ENOAUDSTREAM;
    }
    // A restart opens the device again through start_sound_device with the call's pool; a plain
    // start only resumes the stream of the existing port.
    st = restart ? start_sound_device(ctx->sound_port, ctx->call_pool)
                 : pjmedia_snd_port_start_audio_stream(ctx->sound_port);
    if (st == PJ_SUCCESS) {
        on_audio_stream_started();
        // The flag 0 undoes the pause that ko_call_aud_stream_stop signals with 1. The result is
        // ignored, as the audio is already running.
        if (ctx->transport_p2p)
            (void)ko_transport_p2p_on_stream_pause(ctx->transport_p2p, nullptr, 0);
        // The stream pointer is fetched and used under one hold of the stream lock. The order is
        // api first, then stream.
        ko_call_lock_set(KO_CALL_LOCK_STREAM);
        pjmedia_stream *self_stream = get_self_audio_stream(ctx);
        if (self_stream)
            (void)send_bwe_reset(self_stream);
        ko_call_unlock_set(KO_CALL_LOCK_STREAM);
    } else {
        HEALTH_LOG(1, "ko_call_aud_stream_start failed: %d", st);
    }
    ko_call_unlock_set(KO_CALL_LOCK_API);
    return st;
}

PJ_DEF(pj_status_t) ko_call_aud_stream_stop(pj_bool_t restart)
{
    ko_call_ctx_t *ctx = nullptr;
    pj_status_t st = enter_audio_control("ko_call_aud_stream_stop", &ctx);
    if (st != PJ_SUCCESS)
        return st;
    if (!ctx->sound_port) {
        ko_call_unlock_set(KO_CALL_LOCK_API);
        return KO_CALL_ENOAUDSTREAM;
    }
    // Must mirror the choice in ko_call_aud_stream_start: a stop with restart set is paired with a
    // start with restart set.
    st = restart ? stop_sound_device(ctx->sound_port)
                 : pjmedia_snd_port_stop_audio_stream(ctx->sound_port);
    if (st == PJ_SUCCESS) {
        // Stamped only after a successful stop, so a failed one opens no gap.
        // on_audio_stream_started later turns the stamp into gap time.
        ko_call_stamp_under_info_mutex(&ctx->audio_stopped_stamp, PJ_FALSE);
        if (ctx->transport_p2p)
            (void)ko_transport_p2p_on_stream_pause(ctx->transport_p2p, nullptr, 1);
    } else {
        HEALTH_LOG(1, "ko_call_aud_stream_stop failed: %d", st);
    }
    ko_call_unlock_set(KO_CALL_LOCK_API);
    return st;
}

// Needs the library to be initialised but no running call, unlike the stream controls. Both locks
// are held during the refresh, so no control or stream user holding one of them runs alongside it.
PJ_DEF(pj_status_t) ko_call_aud_dev_refresh(void)
{
    HEALTH_LOG(4, "pjmedia_aud_dev_refresh Enter");
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_REQUIRE_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_lock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    st = pjmedia_aud_dev_refresh();
    ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    HEALTH_LOG(4, "pjmedia_aud_dev_refresh Exit");
    return st;
}
