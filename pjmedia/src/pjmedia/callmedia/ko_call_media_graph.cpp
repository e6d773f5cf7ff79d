/* The call's media graph: the start sequence over the transport chain and
 * every participant's audio stream, the step that marks a call active,
 * the teardowns and the settings pushed into running streams. */
#include <pjmedia/callmedia/ko_call_media_graph.h>

#include <pjmedia/audio/sound_port.h>
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media_hooks.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/callmedia/ko_call_media_events.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/event.h>
#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/ratecontrol/fast_ramp_controller.h>
#include <pjmedia/rtcp/transport_feedback_util.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/stream_ctl.h>
#include <pjmedia/transport/ko_transport_recv.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>

// Brings a call's audio up, adjusts it while it runs and takes it down, participant by participant
// over the call's group. start_stream runs the full sequence of transport, audio and video, while
// create_and_connect_audio_stream can also be entered on its own. Teardown and recreation work
// only on an active call that is not ending. The state lives in the call context, and starting,
// activation, teardown and the codec statistics hold the stream mutex. Some of these methods call
// each other with that mutex held, so the owning thread has to be able to lock it again.
#define MEDIA_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

// MEDIA_LOG names this constant in its expansion, so it has to be in scope wherever the macro is
// used, not where it is defined.
const char *const kSender = "ko_call_media";

/* Self's stream reports every second once the call is active. */
constexpr unsigned kActiveRtcpIntervalMs = 1000;

// Holds the stream mutex for the length of a scope, so each early return releases it. Copying is
// deleted because a copy would unlock the same mutex a second time.
class StreamLock
{
public:
    StreamLock() : m_(ko_call_stream_mutex()) { (void)ko_mutex_lock(m_); }
    ~StreamLock() { (void)ko_mutex_unlock(m_); }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

private:
    ko_mutex_t *m_;
};

// Takes a stamp from ko_call_clock_stamp and gives the milliseconds since then, narrowed to int
// for the %d in the log lines and for stream_start_ms.
int elapsed_ms(pj_uint64_t since)
{
    return (int)ko_call_stamp_diff_ms(since, ko_call_clock_stamp());
}

/* The group record's hook: a participant leaving takes its audio along. */
pj_status_t teardown_participant_audio(ko_call_group_t *group, ko_call_participant_t *p,
                                       ko_call_participant_t *self, void *conf_bridge)
{
    // The hook's signature carries the bridge as a plain pointer, so the caller has to pass a
    // pjmedia_conf here. Without a group there is no call context to hand on, and null goes in its
    // place.
    return disconnect_and_destroy_audio_stream_for_participant(
        p, self, group ? group->call_ctx : nullptr, static_cast<pjmedia_conf *>(conf_bridge));
}

/* Step 4 of the streams' set-up: the fast ramp controller, its events
 * and slot 0's estimator told of it. */
void make_fast_ramp_controller(ko_call_ctx_t *ctx)
{
    const fast_ramp_config &cfg = ctx->voip_params.rate_control.video.def.strm_param.fr;
    // The second test makes repeated calls harmless: create_and_connect_audio_stream comes here on
    // each pass that is not skipped, and an existing controller is kept instead of being replaced
    // and lost.
    if (!cfg.enable_fast_ramp_feature || ctx->fast_ramp_controller)
        return;
    fast_ramp_controller *fr = nullptr;
    const pj_status_t st = fast_ramp_controller_create(ctx->call_pool, &cfg, &fr);
    // A failure is only logged. The pointer stays null and the streams are still made, so the
    // feature is optional for the call.
    if (st != PJ_SUCCESS) {
        MEDIA_LOG(2, "fast_ramp_controller_create error %d", st);
        return;
    }
    ctx->fast_ramp_controller = fr;
    (void)pjmedia_event_subscribe(nullptr, &fast_ramp_event_cb, ctx, fr);
    (void)sender_bwe_set_fast_ramp_controller(static_cast<sender_bwe_t *>(ctx->bwe[0]), fr);
}

// Undoes make_fast_ramp_controller with the same subscription arguments, and does nothing if no
// controller was made. Clearing the pointer in the context is what lets a later stream start
// create a new one.
void destroy_fast_ramp_controller(ko_call_ctx_t *ctx)
{
    fast_ramp_controller *fr = static_cast<fast_ramp_controller *>(ctx->fast_ramp_controller);
    if (!fr)
        return;
    (void)pjmedia_event_unsubscribe(nullptr, &fast_ramp_event_cb, ctx, fr);
    (void)fast_ramp_controller_destroy(fr);
    ctx->fast_ramp_controller = nullptr;
    (void)sender_bwe_set_fast_ramp_controller(static_cast<sender_bwe_t *>(ctx->bwe[0]),
                                              nullptr);
}

/* Simulcast is off: there is no subscription to schedule or send. */
pj_status_t make_and_send_simulcast_stream_subscription(ko_call_ctx_t *ctx, int flag)
{
    (void)ctx;
    (void)flag;
    return PJ_SUCCESS;
}

/* Video streams come later: a call with video goes on with audio only. */
pj_status_t create_and_connect_video_stream(ko_call_ctx_t *ctx)
{
    (void)ctx;
    MEDIA_LOG(3, "create_and_connect_video_stream: no video streams in this build");
    return PJ_ENOTSUP;
}

/* Steps 1 to 5 of the start sequence, under the stream mutex. */
pj_status_t start_sequence(ko_call_ctx_t *ctx)
{
    // In a one-to-one call both sides count as connected as soon as the start is asked for. This
    // comes before the check for running streams, so the states are set even when there is nothing
    // left to start. Group calls skip it.
    if (!ctx->is_group_call && !ctx->is_group_call_created_on_server) {
        ko_call_participant_t *self = get_self_participant(ctx);
        ko_call_participant_t *peer = get_peer_participant(ctx);
        for (ko_call_participant_t *p : {self, peer}) {
            if (!p)
                continue;
            p->info.state = kParticipantStateConnected;
            ko_call_participant_stamp_connected_time(p);
        }
    }
    // With all streams up, a repeated start succeeds without touching the transport. The
    // always_update_audio_stream parameter turns this shortcut off, here and in
    // create_and_connect_audio_stream, so both tests have to stay alike.
    if (call_get_streams_state(ctx, PJ_FALSE) == KO_CALL_STREAMS_ALL &&
        !ctx->voip_params.always_update_audio_stream) {
        MEDIA_LOG(4, "Stream already started, doing nothing");
        return PJ_SUCCESS;
    }
    // The transport is prepared before any stream is made, and its failure ends the sequence with
    // no stream created by this pass.
    pj_status_t st = prepare_call_transport(ctx);
    if (st != PJ_SUCCESS) {
        MEDIA_LOG(1, "failed to prepare_call_transport status %d", st);
        return st;
    }
    st = make_and_send_simulcast_stream_subscription(ctx, 1);
    if (st != PJ_SUCCESS) {
        MEDIA_LOG(1, "failed to make_and_send_simulcast_stream_subscription status %d", st);
        return st;
    }
    st = create_and_connect_audio_stream(ctx);
    if (st != PJ_SUCCESS) {
        MEDIA_LOG(1, "failed to create_and_connect_audio_stream status %d", st);
        return st;
    }
    // Video cannot fail the start once self is known: an error from the video step becomes an
    // event to the application and the sequence still returns success with audio running. A
    // missing self participant does end it, with PJ_EBUG.
    if (ctx->video_enabled) {
        if (!get_self_participant(ctx))
            return PJ_EBUG;
        if (create_and_connect_video_stream(ctx) != PJ_SUCCESS)
            (void)post_app_event(ctx, KO_CALL_EVENT_VIDEO_PORT_CREATE_FAILED);
    }
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) ko_call_media_install_hooks(void)
{
    // Value initialisation leaves any hook that is not set below null instead of indeterminate.
    ko_call_media_hooks_t h{};
    h.start_tone = &tone_playback_manager_start_tone;
    h.stop_tone = &tone_playback_manager_stop_tone;
    h.teardown_participant_audio = &teardown_participant_audio;
    return ko_call_set_media_hooks(&h);
}

// Prepares the per-call state that the streams share. create_and_connect_audio_stream runs it only
// when no stream exists yet, so adding a stream to a call that already has some does not restart
// the start window or clear the handover values.
PJ_DEF(pj_status_t) init_audio_stream_params(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // The window is stored as an absolute end stamp: with audio_start_window_ms at 500 it ends 500
    // ms after this line runs.
    if (ctx->audio_start_window_enable && ctx->audio_start_window_ms > 0)
        ctx->audio_start_window_end =
            ko_call_stamp_add_ms(ko_call_clock_stamp(), (pj_uint64_t)ctx->audio_start_window_ms);
    ctx->audio_start_window_active = ctx->audio_start_window_enable ? 1 : 0;
    for (pj_uint32_t &w : ctx->bwe_handover)
        w = 0;
    const voip_params_t &vp = ctx->voip_params;
    // There are three outcomes. Feedback enabled with no store yet creates the pair and resets the
    // report state; feedback disabled, or a pair that could not be made, clears both pointers; an
    // existing pair with feedback still enabled matches neither branch and is kept as it is.
    if (vp.enable_transport_feedback && !ctx->tfb_rx_store && ctx->call_pool &&
        tfb_stores_create(ctx->call_pool, &ctx->tfb_rx_store, &ctx->tfb_tx_store) ==
            PJ_SUCCESS) {
        ctx->tf_report_interval_ms = 0;
        ctx->tf_last_feedback_stamp = 0;
        ctx->tf_stats_only = vp.use_transport_feedback_for_stats_only ? 1 : 0;
    } else if (!vp.enable_transport_feedback || !ctx->tfb_rx_store) {
        /* The streams run without transport feedback. */
        (void)tfb_stores_destroy(&ctx->tfb_rx_store, &ctx->tfb_tx_store);
        ctx->tfb_rx_store = nullptr;
        ctx->tfb_tx_store = nullptr;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) create_and_connect_audio_stream(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // Checked before the mutex is taken, so a call that is over or ending is refused without
    // waiting for it.
    if (ctx->call_state == kCallStateNone || ctx->call_ending)
        return KO_CALL_ENOTACTIVE;
    MEDIA_LOG(4, "create_and_connect_audio_stream Enter");
    const pj_uint64_t start = ko_call_clock_stamp();
    StreamLock lock;
    pj_status_t st = PJ_SUCCESS;
    const int state = call_get_streams_state(ctx, PJ_FALSE);
    if (state == KO_CALL_STREAMS_ALL && !ctx->voip_params.always_update_audio_stream) {
        MEDIA_LOG(4, "Stream already started, doing nothing");
    } else {
        // Only a start from nothing initialises the shared parameters. When some streams already
        // run, the pass goes straight on to the participants.
        if (state == KO_CALL_STREAMS_NONE) {
            st = init_audio_stream_params(ctx);
            if (st != PJ_SUCCESS)
                MEDIA_LOG(1, "Error: init_audio_stream_params: %d", st);
        }
        if (st == PJ_SUCCESS) {
            make_fast_ramp_controller(ctx);
            ko_call_group_t *g = ctx->group;
            const unsigned n = g ? ko_call_group_get_allocated_count(g) : 0;
            // Stops at the first participant that fails and returns that error. Streams made for
            // earlier participants stay up, so a caller that wants none left has to tear them
            // down.
            for (unsigned i = 0; i < n && st == PJ_SUCCESS; ++i) {
                ko_call_participant_t *p = ko_call_group_get_participant(g, i);
                if (p)
                    st = create_and_connect_audio_stream_for_participant(ctx, p);
            }
        }
    }
    MEDIA_LOG(4, "create_and_connect_audio_stream elapsed %d ms", elapsed_ms(start));
    return st;
}

PJ_DEF(pj_status_t) start_stream(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    MEDIA_LOG(4, "start_stream enter");
    const pj_uint64_t start = ko_call_clock_stamp();
    pj_status_t st = PJ_SUCCESS;
    {
        StreamLock lock;
        // A call that is ending starts nothing and still returns PJ_SUCCESS, so success alone does
        // not prove that streams exist. stream_start_ms keeps its old value in that case and after
        // a failure.
        if (!ctx->call_ending) {
            st = start_sequence(ctx);
            if (st == PJ_SUCCESS)
                ctx->stream_start_ms = elapsed_ms(start);
        }
    }
    MEDIA_LOG(4, "start_stream elapsed %d ms", elapsed_ms(start));
    // Done after the scope above has released the stream mutex, so the transport is not called
    // with it held.
    if (ctx->transport_p2p)
        (void)ko_transport_p2p_set_media_pipeline_ready(ctx->transport_p2p);
    return st;
}

PJ_DEF(void) mark_call_active(ko_call_ctx_t *ctx)
{
    // A call that is already active is left alone, so the report interval, the sound port
    // statistics and the state event are not repeated.
    if (!ctx || ctx->call_state == kCallStateCallActive)
        return;
    {
        StreamLock lock;
        pjmedia_stream *self = get_self_audio_stream(ctx);
        if (self) {
            /* The audio rate control comes later; the stream keeps the
             * frames per packet its settings chose. */
            ctx->aud_frames_per_packet = pjmedia_stream_get_frames_per_packet(self);
            MEDIA_LOG(4, "mark_call_active: no audio rate control, %u frames per packet",
                      ctx->aud_frames_per_packet);
            (void)pjmedia_stream_set_rtcp_interval(self, kActiveRtcpIntervalMs);
        }
        if (ctx->sound_port)
            (void)pjmedia_snd_port_reset_stat(ctx->sound_port);
        if (ctx->video_enabled)
            MEDIA_LOG(4, "mark_call_active: no video preview to minimise");
        // PJ_EIGNORED is accepted without an error line, like success. The state changes last,
        // after the report interval and the statistics have been set.
        const pj_status_t st = change_call_state_and_notify(ctx, kCallStateCallActive);
        if (st != PJ_SUCCESS && st != PJ_EIGNORED)
            MEDIA_LOG(1, "mark_call_active: change_call_state failed: %d", st);
    }
    MEDIA_LOG(3, "Call is now active, total setup time: %.3f secs",
              (double)ko_call_stamp_diff_ms(ctx->call_start_stamp, ctx->active_stamp) / 1000.0);
}

PJ_DEF(pj_status_t) disconnect_and_destroy_audio_stream(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // Stricter than the check in create_and_connect_audio_stream: streams of a call that is still
    // being set up are refused here with KO_CALL_ENOTACTIVE.
    if (ctx->call_state != kCallStateCallActive || ctx->call_ending)
        return KO_CALL_ENOTACTIVE;
    MEDIA_LOG(4, "disconnect_and_destroy_audio_stream Enter");
    {
        StreamLock lock;
        ko_call_group_t *g = ctx->group;
        ko_call_participant_t *self = get_self_participant(ctx);
        const unsigned n = g ? ko_call_group_get_allocated_count(g) : 0;
        // A participant that fails does not stop the loop, so the others are still torn down and
        // the method returns success. The fast ramp controller follows once the loop is done.
        for (unsigned i = 0; i < n; ++i)
            (void)disconnect_and_destroy_audio_stream_for_participant(
                ko_call_group_get_participant(g, i), self, ctx, ctx->conf_bridge);
        destroy_fast_ramp_controller(ctx);
    }
    MEDIA_LOG(4, "disconnect_and_destroy_audio_stream Exit");
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) recreate_and_connect_audio_stream(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // Held over both halves, so no other holder of the mutex sees the call between the old streams
    // and the new ones. Each half locks it again on this thread.
    StreamLock lock;
    pj_status_t st = disconnect_and_destroy_audio_stream(ctx);
    if (st != PJ_SUCCESS) {
        MEDIA_LOG(1,
                  "recreate_and_connect_audio_stream Exit with status %d, failed to "
                  "destroy_and_disconnect_audio_stream",
                  st);
        return st;
    }
    st = create_and_connect_audio_stream(ctx);
    if (st != PJ_SUCCESS) {
        MEDIA_LOG(1,
                  "recreate_and_connect_audio_stream Exit with status %d, failed to "
                  "create_and_connect_audio_stream",
                  st);
        return st;
    }
    MEDIA_LOG(3, "recreate_and_connect_audio_stream Exit");
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) update_streams_mtu(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    /* Video streams take theirs when they exist. */
    pjmedia_stream *self = get_self_audio_stream(ctx);
    if (!self || !ctx->voip_params.encoder.mtu_aware)
        return PJ_SUCCESS;
    // The current settings are read first, so the update passes the stream its own values in the
    // fields that are not changed here.
    pjmedia_stream_info si;
    pj_status_t st = pjmedia_stream_get_info(self, &si);
    if (st == PJ_SUCCESS) {
        // A network MTU of zero or less counts as unknown and gives way to KO_CALL_DEFAULT_MTU.
        si.mtu = ctx->network_mtu > 0 ? (pj_uint32_t)ctx->network_mtu : KO_CALL_DEFAULT_MTU;
        si.af = ctx->relay_af;
        st = pjmedia_stream_update_info(self, &si, PJMEDIA_STREAM_INFO_MTU);
    }
    return st;
}

// Fills dec from a remote stream and enc from self's own. The two halves are independent: if one
// is missing, the other is still filled, but the result is KO_CALL_ENOTACTIVE, so a caller cannot
// tell from the code which one is valid.
PJ_DEF(pj_status_t) get_codec_field_stats(ko_call_ctx_t *ctx, pjmedia_stream_codec_stat *dec,
                                          pjmedia_stream_codec_stat *enc)
{
    if (!ctx || !dec || !enc)
        return PJ_EINVAL;
    StreamLock lock;
    pj_status_t result = PJ_SUCCESS;
    pjmedia_stream *peer = nullptr;
    ko_call_group_t *g = ctx->group;
    ko_call_participant_t *self = get_self_participant(ctx);
    const unsigned n = g ? ko_call_group_get_allocated_count(g) : 0;
    // Takes the first participant other than self that has a stream. In a group call the decoding
    // figures therefore describe one remote participant, not the sum of them.
    for (unsigned i = 0; i < n && !peer; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(g, i);
        if (p && p != self && p->audio.stream)
            peer = p->audio.stream;
    }
    if (!peer || pjmedia_stream_get_codec_stat(peer, PJMEDIA_STREAM_DIR_DECODING, dec) !=
                     PJ_SUCCESS) {
        MEDIA_LOG(3, "No remote media stream present, could not get codec stats");
        result = KO_CALL_ENOTACTIVE;
    }
    pjmedia_stream *mine = self ? self->audio.stream : nullptr;
    if (!mine ||
        pjmedia_stream_get_codec_stat(mine, PJMEDIA_STREAM_DIR_ENCODING, enc) != PJ_SUCCESS) {
        MEDIA_LOG(3, "No local media stream present, could not get codec stats");
        result = KO_CALL_ENOTACTIVE;
    }
    return result;
}
