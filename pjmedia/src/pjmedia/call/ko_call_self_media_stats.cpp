/* The self statistics of a connected call: call waiting, durations, the
 * local audio stream and send path, the sound device, traffic totals,
 * audio health, video and the time-series archive. Neighbour records this
 * build does not have yet leave their statistics unset. Every division
 * tests its divisor; byte counts are scaled in 64 bits or doubles. */
#include "ko_call_self_field_stats.h"
#include "ko_call_self_setup_stats.h"
#include "ko_call_time_series.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_info_api.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/vid_stream.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/audio/sound_port.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cmath>
#include <new>

// Turns the counters of a connected call into entries of the statistics record.
// ko_call_self_media_stats stores the call-level values, reads the audio stream, works out the
// durations once and then runs the helpers in turn, which use those durations as divisors for
// their rates. The helpers share the run descriptor and write through NUM, which expects a local
// named rec and drops the registration's status. A helper that lacks its source returns early and
// the next one still runs; only a failed read of the audio stream ends the gathering early.
#define NUM(n, id, type, acc, seg, v) (void)KO_FS_ADD_NUMBER(rec, n, id, type, acc, seg, v)

#define MEDIA_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call";

/* A device callback silent this long counts as stopped. */
const pj_uint64_t kCallbackStoppedMs = 5000;

/* The durations of one gathering (Data model of the self statistics). */
struct Durations
{
    pj_int64_t call_t;      /* get_call_active_ms, negated status when not active */
    pj_int32_t q;           /* segment duration, ms */
    pj_int64_t r;           /* call's audio-active ms */
    pj_int64_t a;           /* segment's audio-active ms */
};

/* ms since the call became active, the negated 670007 unless CallActive
 * (the audio health check's reading, at this gathering's clock). */
pj_int64_t call_active_ms(const ko_self_stats_run_t *run)
{
    return ko_call_active_ms_at(run->ctx, run->now);
}

void call_waiting(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    NUM(call_pending_calls_count, 498, 3, 1, 1, ctx->waiting_calls_received);
    NUM(call_pending_calls_terminated_count, 500, 3, 1, 1, ctx->waiting_calls_missed);
    NUM(call_pending_calls_rejected_count, 499, 3, 1, 1, ctx->waiting_calls_rejected);
}

void send_path(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    pjmedia_transport *tp = run->ctx->transport_p2p;
    if (!tp)
        return;
    /* Over the whole call: the transport's statistical answer. */
    const int d = ko_transport_p2p_get_tx_conn_type(tp, 0);
    const int s = ko_transport_p2p_get_rx_conn_type(tp, 0);
    // If both directions have a type and the types differ, 4 is registered. A receive type of 0
    // does not contradict the send type, which is then registered alone if it lies in the known
    // range. With no send type the entry stays unset.
    if (d != 0) {
        if (s != 0 && s != d)
            NUM(call_transport, 72, 2, 1, 1, 4);
        else if (d >= PJMEDIA_STREAM_PATH_PEER && d <= PJMEDIA_STREAM_PATH_TCP_RELAY)
            NUM(call_transport, 72, 2, 1, 1, d);
    }
    // A failed allocation gives null instead of an exception; the test below skips it and delete
    // accepts it.
    ko_transport_p2p_opts_view_t *opts = new (std::nothrow) ko_transport_p2p_opts_view_t;
    if (opts && ko_transport_p2p_get_options(tp, opts) == PJ_SUCCESS && opts->applied)
        NUM(call_p2p_disabled, 18, 1, 1, 1, opts->p2p_enabled ? 0 : 1);
    delete opts;
}

/* The running audio gap goes into both totals once: its start moves to
 * now, so a later snapshot or the audio restart adds only what follows. */
Durations durations(ko_self_stats_run_t *run, pj_int64_t call_t)
{
    ko_call_ctx_t *ctx = run->ctx;
    Durations d;
    d.call_t = call_t;
    d.q = get_call_active_time_for_stats();
    ko_call_lock_call_info_mutex();
    // With audio stopped at 2000 ms and now at 5000 ms, 3000 goes into both totals and the stamp
    // moves to 5000, so a restart at 6000 has only 1000 left to add.
    if (ctx->audio_stopped_stamp) {
        const pj_uint64_t gap = ko_call_stamp_diff_ms(ctx->audio_stopped_stamp, run->now);
        // Clamped before narrowing, so that a very long gap does not wrap to a small one.
        const pj_uint32_t add = gap > 0xffffffffu ? 0xffffffffu : (pj_uint32_t)gap;
        ctx->audio_gap_ms_total += add;
        ctx->audio_gap_ms_segment += add;
        // The stamp only moves forward: a stop recorded after run->now was read keeps its own
        // later stamp.
        if (run->now > ctx->audio_stopped_stamp)
            ctx->audio_stopped_stamp = run->now;
    }
    // Copied out under the mutex, so both totals belong to the same moment, and widened to signed
    // 64 bits for the subtractions below.
    const pj_int64_t gap_total = ctx->audio_gap_ms_total;
    const pj_int64_t gap_segment = ctx->audio_gap_ms_segment;
    ko_call_unlock_call_info_mutex();
    // A call of 60000 ms with 3000 ms of gaps gives 57000. A negated status in call_t fails the
    // comparison and gives 0, which the users of r take as no time to divide by.
    d.r = d.call_t > gap_total ? d.call_t - gap_total : 0;
    // The same for the segment; gaps as long as the segment or longer give 0, not a negative time.
    d.a = gap_segment < d.q ? d.q - gap_segment : 0;
    if (gap_total)
        MEDIA_LOG(3,
                  "call duration %d ms, segment duration %d ms, audio stopped time %d ms, "
                  "audio active time %d ms, segment audio stopped time %d ms, segment audio "
                  "active time %d ms",
                  (int)d.call_t, (int)d.q, (int)gap_total, (int)d.r, (int)gap_segment,
                  (int)d.a);
    return d;
}

pj_bool_t callback_stopped(const ko_self_stats_run_t *run, pj_uint64_t last)
{
    // An interrupted participant counts as stopped at once, without waiting for the silence limit.
    if (run->self->info.is_interrupted)
        return PJ_TRUE;
    // The first test leaves out a callback that ran after run->now was read, which would otherwise
    // be measured backwards. Silence of exactly 5000 ms still counts as running; 5001 is stopped.
    return last < run->now && ko_call_stamp_diff_ms(last, run->now) > kCallbackStoppedMs;
}

/* The meters' statistics since the last reset of their period (the
 * statistics post resets it). */
void power(ko_field_stats_t *rec, const pj_math_stat &mic, const pj_math_stat &spk)
{
    // A meter that took no samples has no mean or extremes to report, so its three entries stay
    // unset instead of reading as 0.
    if (mic.n) {
        NUM(mic_avg_power, 253, 3, 6, 1, mic.mean);
        NUM(mic_max_power, 252, 3, 5, 1, mic.max);
        NUM(mic_min_power, 251, 3, 4, 1, mic.min);
    }
    if (spk.n) {
        NUM(speaker_avg_power, 250, 3, 6, 1, spk.mean);
        NUM(speaker_max_power, 249, 3, 5, 1, spk.max);
        NUM(speaker_min_power, 248, 3, 4, 1, spk.min);
    }
}

void sound_device(ko_self_stats_run_t *run, const Durations &d)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    pjmedia_snd_port_stat s;
    // s is filled by this call alone, so nothing below, the power meters included, may be read
    // unless it succeeds.
    if (!ctx->sound_port || pjmedia_snd_port_get_stat(ctx->sound_port, &s) != PJ_SUCCESS)
        return;
    /* The echo words in order: likelihood, likelihood before the canceller,
     * echo energy, cancellation milliseconds per second. */
    const pj_int32_t *ec = s.ec_stat;
    // The unsigned cast checks both ends at once: -1 becomes 4294967295 and fails, so only 0 to
    // 100 is registered. The next two words are tested the same way.
    if ((pj_uint32_t)ec[0] <= 100)
        NUM(call_echo_likelihood, 44, 3, 8, 3, ec[0]);
    if ((pj_uint32_t)ec[1] <= 100)
        NUM(call_echo_likelihood_before_ec, 47, 6, 8, 3, ec[1]);
    if ((pj_uint32_t)ec[2] <= 100)
        NUM(call_echo_energy, 46, 6, 8, 3, ec[2]);
    if (ec[3] > 0)
        NUM(echo_cancellation_ms_per_sec, 320, 3, 6, 3, ec[3]);
    NUM(avg_play_cb_t, 137, 4, 8, 3, s.avg_play_cb_ms);
    NUM(avg_record_cb_t, 138, 4, 8, 3, s.avg_rec_cb_ms);
    NUM(avg_record_cb_intv_t, 495, 4, 8, 3, s.avg_rec_cb_interval_ms);
    NUM(avg_clock_cb_t, 139, 4, 8, 3, s.avg_rec_clock_ms);
    NUM(call_playback_callback_stopped, 25, 1, 1, 2,
        callback_stopped(run, s.last_play_cb_time) ? 1 : 0);
    NUM(call_record_callback_stopped, 24, 1, 1, 2,
        callback_stopped(run, s.last_rec_cb_time) ? 1 : 0);
    // Entry 82 has two sources: the ring buffer here when encoding is offloaded, and
    // bridge_and_low_data when it is not. The opposite tests keep one gathering from registering
    // it twice.
    if (ctx->voip_params.audio_encode_offload) {
        // Failures per second of call time: 30 failures in 60000 ms give 0.5. The test also
        // rejects the negated status of a call that is not active.
        if (d.call_t > 0)
            NUM(audio_put_frame_overflow_ps, 82, 3, 8, 3,
                (double)s.ring_write_failures / (double)d.call_t * 1000.0);
        NUM(record_circular_buffer_frame_count, 84, 3, 7, 2, s.avg_ring_fill);
    }
    power(rec, s.mic_period, s.spk_period);
}

void audio_send(ko_self_stats_run_t *run, const pjmedia_stream_stat &st, const Durations &d)
{
    ko_field_stats_t *rec = run->rec;
    const pj_uint64_t e = st.rtcp.tx_send_errors, n = st.tx_pkt;
    // Failed sends are added to the sent packets to get the attempts: 5 errors beside 95 packets
    // give 5 percent. Without an audio stream both are 0 and the entry stays unset.
    if (e + n > 0)
        NUM(call_tx_pkt_error_pct, 111, 6, 6, 3, (double)e * 100.0 / (double)(e + n));
    // Bytes per ms times 8000 is bits per second, rounded up: 240000 bytes over 60000 ms give
    // 32000. The divisor leaves out the segment's audio gaps, so a stopped device does not lower
    // the rate.
    if (d.a > 0)
        NUM(call_tx_avg_bitrate, 112, 6, 6, 3,
            std::ceil((double)st.tx_bytes / (double)d.a * 8.0 * 1000.0));
    NUM(call_initial_rtt, 109, 4, 2, 1, run->ctx->aud_rc_init_rtt_ms);
}

void traffic_totals(ko_self_stats_run_t *run, const Durations &d)
{
    ko_field_stats_t *rec = run->rec;
    pjmedia_transport *tp = run->ctx->transport_p2p;
    if (!tp)
        return;
    // Divides by the whole call's audio-active time, where the stream bitrate in audio_send uses
    // the segment's.
    if (d.r > 0)
        NUM(tx_total_bitrate, 144, 6, 8, 3,
            (double)ko_transport_p2p_get_tx_total_bytes(tp) / (double)d.r * 8000.0);
    if (d.q > 0) {
        // The whole-number division comes before the scaling, so the rate moves in steps of 8000:
        // 250000 bytes over 60000 ms give 4 per ms and 32000 in the record. The positive d.q
        // tested above makes the unsigned cast valid.
        const pj_uint64_t per_ms = ko_transport_p2p_get_rx_total_bytes(tp) / (pj_uint64_t)d.q;
        NUM(rx_total_bitrate, 145, 6, 8, 3, (double)(per_ms * 8000u));
    }
    NUM(rc_maxrtt, 155, 6, 5, 1, run->ctx->voip_params.rate_control.audio.def.ratecontrol_maxrtt);
}

void silence(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    const pj_int32_t spf = ctx->audio_device_samples_per_frame;
    const pj_int32_t recorded = ctx->audio_samples_recorded;
    // The spf test also guards the division below.
    if (recorded <= 0 || spf <= 0 || !ctx->voip_params.enable_silence_detection)
        return;
    // Whole device frames only: 1000 samples at 160 per frame give 6.
    const pj_int32_t frames = recorded / spf;
    MEDIA_LOG(3,
              "voip-call/ko_call_get_field_stats silence detection. recorded = %d. record "
              "total frames = %d, silence frames = %d, max energy frames = %d",
              recorded, frames, (int)ctx->audio_zero_frames.load(),
              (int)ctx->audio_max_energy_frames.load());
    // Fewer samples than one frame leave 0 here, which must not become the divisor of the ratios.
    if (frames <= 0)
        return;
    // The fraction is cut, not rounded: 50 silent frames of 400 are 12.5 percent and register as
    // 12.
    NUM(call_record_silence_ratio, 26, 3, 8, 3,
        std::trunc((float)ctx->audio_zero_frames / (float)frames * 100.0f));
    NUM(call_record_max_energy_ratio, 98, 6, 8, 3,
        std::trunc((float)ctx->audio_max_energy_frames / (float)frames * 100.0f));
}

void audio_health(ko_self_stats_run_t *run, const Durations &d)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    // This also holds back the restart and interruption counts below, not just the rates.
    if (d.r <= 0)
        return;
    const pj_int32_t spf = ctx->audio_device_samples_per_frame;
    if (spf > 0) {
        // Samples to frames to frames per second: 480000 samples at 160 per frame over 60000 ms
        // are 3000 frames, or 50 per second. The cast comes first, so a partial frame still
        // counts.
        NUM(call_record_frames_ps, 28, 3, 8, 3,
            (double)ctx->audio_samples_recorded / spf / (double)d.r * 1000.0);
        NUM(call_playback_frames_ps, 93, 6, 8, 3,
            (double)ctx->audio_samples_played / spf / (double)d.r * 1000.0);
    }
    NUM(call_audio_restart_count, 96, 6, 1, 1, ctx->audio_restart_count);
    NUM(call_audio_restart_reason, 97, 6, 1, 1, ctx->audio_restart_reasons);
    if (ctx->sound_port)
        NUM(call_ec_restart_count, 99, 6, 7, 2, ctx->audio_ec_reset_count);
    NUM(call_interrupted, 22, 1, 7, 2, ctx->interruption_count);
    NUM(call_ended_interrupted, 23, 1, 1, 1, run->self->info.is_interrupted ? 1 : 0);

    const pj_int32_t k = ctx->audio_health_sample_count;
    // The recent rates need a ring that has wrapped; before that the slot taken as oldest below
    // could be one not yet written. The counters above are registered either way.
    if (k <= KO_CALL_AUDIO_HEALTH_SAMPLES || spf <= 0)
        return;
    // The count grows past the ring size and the remainder picks the slot. With a ring of N and a
    // count of N + 1, the newest sample is in slot 0 and the oldest in slot 1, the next to be
    // overwritten.
    const ko_call_audio_health_sample_t &oldest =
        ctx->audio_health_ring[k % KO_CALL_AUDIO_HEALTH_SAMPLES];
    const ko_call_audio_health_sample_t &newest =
        ctx->audio_health_ring[(k - 1) % KO_CALL_AUDIO_HEALTH_SAMPLES];
    const pj_uint64_t span = ko_call_stamp_diff_ms(oldest.stamp, newest.stamp);
    // Two samples stamped in the same millisecond leave nothing to divide by.
    if (span == 0)
        return;
    NUM(call_recent_record_frames_ps, 29, 6, 8, 3,
        (double)(newest.samples_recorded - oldest.samples_recorded) / spf / (double)span *
            1000.0);
    NUM(call_recent_playback_frames_ps, 94, 6, 8, 3,
        (double)(newest.samples_played - oldest.samples_played) / spf / (double)span * 1000.0);
}

void bridge_and_low_data(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const voip_params_t *p = &run->ctx->voip_params;
    if (run->ctx->conf_bridge && !p->audio_encode_offload) {
        /* The bridge's master port has no delay buffer in this build:
         * its counts are 0. */
        NUM(audio_get_frame_underflow_ps, 83, 3, 8, 3, 0);
        NUM(audio_put_frame_overflow_ps, 82, 3, 8, 3, 0);
    }
    const voip_rc_params_t *rc = &p->rate_control.audio.def;
    // A configured bitrate below 1 is registered as 16000; 12000 would be registered as it is.
    // Outside this mode the entry stays unset.
    if (rc->low_data_usage_mode)
        NUM(low_data_usage_bitrate, 157, 6, 1, 1,
            rc->low_data_usage_bitrate < 1 ? 16000 : rc->low_data_usage_bitrate);
}

void video_call_level(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    // Finished video time plus the stretch still running: 20000 ms stored and a start 5000 ms ago
    // give 25000. Unlike the audio gap, the running part is not written back, so a later snapshot
    // can add it again from the same start.
    pj_uint64_t active = ctx->video_time_ms;
    if (ctx->video_start_stamp)
        active += ko_call_stamp_diff_ms(ctx->video_start_stamp, run->now);
    NUM(video_active_time, 276, 4, 7, 2, (double)active);
    NUM(video_self_state, 274, 2, 1, 1, run->self->info.video_state);
    if (ctx->video_upgrade_requests)
        NUM(video_upgrade_request_count, 271, 3, 7, 2, ctx->video_upgrade_requests);
}

void video_stream(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    // run->video is the one slot picked for the run, so with two simulcast encoders at work the
    // entries describe the higher slot only.
    if (!ctx->video_enabled || !run->video)
        return;
    pjmedia_vid_stream_stat st;
    pjmedia_vid_channel_stat ch;
    // Both reads must succeed before anything is registered, because the entries below mix st and
    // ch and neither is initialised.
    if (pjmedia_vid_stream_get_stat(run->video, PJ_FALSE, &st) !=
            PJ_SUCCESS ||
        pjmedia_vid_stream_get_channel_stat(run->video, PJ_FALSE,
                                            PJMEDIA_VID_CHANNEL_ENCODER |
                                                PJMEDIA_VID_CHANNEL_DECODER,
                                            &ch, PJ_FALSE) != PJ_SUCCESS)
        return;
    const pj_uint32_t e = ch.enc.active_ms;
    MEDIA_LOG(4, "get_self_field_stats: video-call call_t %f, enc_active_time %d, name %s(0x%X)",
              rec->call_t, (int)e, "", 0u);
    NUM(video_codec_type, 236, 3, 1, 1, ctx->video_codec_scheme);
    NUM(video_initial_codec_type, 321, 3, 2, 1, ctx->video_codec_scheme_at_call_start);
    NUM(video_tx_total_bytes, 164, 5, 3, 2, st.tx_bytes);
    NUM(video_tx_packets, 197, 3, 3, 2, st.tx_pkt);
    // Rates wait for a full second of encoder activity, since a few frames over a tiny divisor
    // would give wild figures. At 10000 ms, 1000000 bytes give 800000 bits per second and 300
    // frames give 30 fps.
    if (e > 999) {
        NUM(video_tx_bitrate, 165, 6, 6, 3, (double)st.tx_bytes * 8000.0 / e);
        NUM(video_enc_avg_fps, 216, 6, 6, 3,
            (double)ch.enc.cnt[PJMEDIA_VID_ENC_ENCODED_FRAMES] * 1000.0 / e);
    }
    // Held in 64 bits so that the sum cannot wrap; the percentage is of attempts, as in
    // audio_send.
    const pj_uint64_t errors = st.rtcp.tx_send_errors, sent = st.tx_pkt;
    if (errors + sent > 0)
        NUM(video_tx_pkt_error_pct, 167, 6, 6, 3,
            (double)errors * 100.0 / (double)(errors + sent));
    // A decoder that was given no frame leaves its three counts unset, so an idle decoder differs
    // from one that took input and produced nothing. The encoder counts below follow the same
    // rule.
    if (ch.dec.cnt[PJMEDIA_VID_DEC_INPUT_FRAMES]) {
        NUM(video_dec_input_frames, 172, 3, 3, 2, ch.dec.cnt[PJMEDIA_VID_DEC_INPUT_FRAMES]);
        NUM(video_dec_output_frames, 173, 3, 3, 2, ch.dec.cnt[PJMEDIA_VID_DEC_DECODED_FRAMES]);
        NUM(video_dec_keyframes, 175, 3, 3, 2, ch.dec.cnt[PJMEDIA_VID_DEC_KEY_FRAMES]);
    }
    if (ch.enc.cnt[PJMEDIA_VID_ENC_INPUT_FRAMES]) {
        NUM(video_enc_input_frames, 176, 3, 3, 2, ch.enc.cnt[PJMEDIA_VID_ENC_INPUT_FRAMES]);
        NUM(video_enc_output_frames, 177, 3, 3, 2, ch.enc.cnt[PJMEDIA_VID_ENC_ENCODED_FRAMES]);
        NUM(video_enc_keyframes, 180, 3, 3, 2, ch.enc.cnt[PJMEDIA_VID_ENC_KEY_FRAMES]);
    }
    NUM(video_capture_width, 227, 3, 1, 1, ctx->capture_width);
    NUM(video_capture_height, 228, 3, 1, 1, ctx->capture_height);
    const pjmedia_vid_codec_param prm = pjmedia_vid_stream_get_encoder_param(run->video);
    // Without a format id the encoded size stays unset; the capture size above is registered
    // either way.
    if (prm.enc_fmt.id) {
        NUM(video_width, 188, 3, 1, 1, prm.enc_fmt.det.vid.size.w);
        NUM(video_height, 189, 3, 1, 1, prm.enc_fmt.det.vid.size.h);
    }
    // Both stamps must be set, or the delay would be measured from or to the clock's zero.
    if (ctx->stats_active_stamp && ctx->first_video_render_stamp)
        NUM(video_render_delay_t, 196, 4, 1, 1,
            (double)ko_call_stamp_diff_ms(ctx->stats_active_stamp,
                                          ctx->first_video_render_stamp));
    NUM(video_decode_paused_count, 232, 3, 3, 2, ctx->video_decode_pause_count);
}

void time_series(ko_self_stats_run_t *run)
{
    if (!run->ctx->voip_params.ko_log_time_series)
        return;
    MEDIA_LOG(4, "time_series: Creating mini-tar");
    // A failed archive is only logged; the entries already in the record stand.
    pj_status_t st = write_time_series_archive();
    if (st != PJ_SUCCESS)
        MEDIA_LOG(2, "time_series: write_time_series_archive error %d", st);
}

} // namespace

PJ_DEF(pj_status_t) ko_call_self_media_stats(ko_self_stats_run_t *run)
{
    // The helpers use these four without testing them. The audio and video streams, the transport
    // and the sound port may be null and are tested where they are used.
    if (!run || !run->ctx || !run->rec || !run->self)
        return PJ_EINVAL;
    ko_field_stats_t *rec = run->rec;
    ko_call_ctx_t *ctx = run->ctx;

    // The call-level entries come before the audio stream is read, so they are in the record even
    // if that read ends the gathering.
    call_waiting(run);
    (void)ko_field_stat_set_value(&rec->call_term_reason, ctx->call_term_reason,
                                  "call_term_reason");
    NUM(call_setup_t, 101, 4, 7, 2, get_call_setup_duration());
    // Computed once: the record and the durations get the same value, and video_stream logs it
    // from the record, so it must be stored before that helper runs. If the call is not active,
    // the negated status is what gets stored.
    const pj_int64_t call_t = call_active_ms(run);
    (void)ko_field_stat_set_value(&rec->call_t, (double)call_t, "call_t");

    pjmedia_stream_stat audio;
    pj_bzero(&audio, sizeof(audio));
    // Having no audio stream is no failure: the zeroed counters go on to audio_send. A stream that
    // cannot be read ends the gathering here, still with success.
    if (run->audio && pjmedia_stream_get_stat(run->audio, &audio) != PJ_SUCCESS) {
        MEDIA_LOG(4, "voip-call/ko_call_get_self_field_stats could not get stream stat.");
        return PJ_SUCCESS;
    }
    if (run->audio)
        (void)ko_call_self_audio_repair_stats(run->ctx, run->audio, rec);
    send_path(run);
    // Call this once per gathering and ahead of the helpers that take d, since it also moves the
    // start of a running audio gap in the context.
    const Durations d = durations(run, call_t);
    sound_device(run, d);
    audio_send(run, audio, d);
    traffic_totals(run, d);
    silence(run);
    audio_health(run, d);
    bridge_and_low_data(run);
    video_call_level(run);
    video_stream(run);
    time_series(run);
    // An unset call result is named as 0 here, so that the log does not read an unset field as a
    // result.
    MEDIA_LOG(4, "voip-call/ko_call_get_self_field_stats ending. connected = %d, call result = %s",
              run->connected ? 1 : 0,
              call_result_name(ko_field_stat_is_set(rec->call_result) ? (int)rec->call_result
                                                                      : 0));
    return PJ_SUCCESS;
}
