/* The call's media assembly as far as this build has media. */
#include <pjmedia/call/ko_call_media.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_stream_log.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/audio/conference.h>
#include <pjmedia/audio/echo.h>
#include <pjmedia/audio/sound_port.h>
#include <pjmedia/port.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/stream_ctl.h>

#include <pj/errno.h>
#include <pj/log.h>

// Carries out the media side of call control where audio streams exist and video does not. Many
// video entry points end in small shared helpers that check the arguments and then refuse with
// PJ_ENOTSUP or note the peer's state. Audio work walks the group's participants and acts on the
// stream each one holds. Transport reports enter through process_rtcp_event and lead to
// rate-limited statistics logs, and an SSRC is traced back to its device through the same
// participant list. No mutex is taken here, so guarding the context and the streams is up to the
// callers.
#define MEDIA_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

// MEDIA_LOG picks up this name where it is used. It also pastes its level into the function name,
// so the level has to be a literal digit, and its arguments are not evaluated when that level is
// off.
const char *const kSender = "ko_call_media";

// Separates two kinds of failure for the callers: PJ_EINVAL for a null context, without a log
// line, and PJ_ENOTSUP for a valid one, logged under the name passed in what.
pj_status_t no_video_pipeline(const ko_call_ctx_t *ctx, const char *what)
{
    if (!ctx)
        return PJ_EINVAL;
    MEDIA_LOG(2, "%s: no video pipeline in this build", what);
    return PJ_ENOTSUP;
}

} // namespace

PJ_DEF(void) set_video_enabled(ko_call_ctx_t *ctx, pj_bool_t on)
{
    if (!ctx)
        return;
    // Stores any non-zero value as 1. get_user_allow_alt_network reads this flag to choose between
    // the audio and video settings.
    ctx->video_enabled = on ? 1 : 0;
    /* The audio streams' piggyback-video flag follows this once audio
     * streams exist. */
}

PJ_DEF(pj_status_t) init_video_subsystem(ko_call_ctx_t *ctx)
{
    return no_video_pipeline(ctx, "init_video_subsystem");
}

PJ_DEF(pj_status_t) init_video_devices(ko_call_ctx_t *ctx)
{
    return no_video_pipeline(ctx, "init_video_devices");
}

PJ_DEF(pj_status_t) init_video_codecs(ko_call_ctx_t *ctx)
{
    return no_video_pipeline(ctx, "init_video_codecs");
}

PJ_DEF(pj_status_t) init_sfu_media_pipeline(ko_call_ctx_t *ctx)
{
    // Follows the same order as no_video_pipeline, argument first and support second, but with a
    // log text of its own.
    if (!ctx)
        return PJ_EINVAL;
    MEDIA_LOG(2, "init_sfu_media_pipeline: no forwarding-server bitrate controller or "
                 "estimator in this build");
    return PJ_ENOTSUP;
}

// Has nothing to undo, because call_video_request_upgrade and call_video_accept_upgrade both
// refuse and so leave no upgrade under way.
PJ_DEF(void) call_abort_video_upgrade(ko_call_ctx_t *ctx)
{
    (void)ctx;
}

PJ_DEF(pj_status_t) update_stream_subscription_mode(ko_call_ctx_t *ctx, int mode)
{
    if (!ctx)
        return PJ_EINVAL;
    // Compared before the store below overwrites the old mode. Just the change from non-zero to
    // zero is logged: 1 to 0 prints the line, while 0 to 0 and 0 to 1 stay quiet.
    if (ctx->stream_subscription_mode && !mode)
        MEDIA_LOG(3, "Switch to broadcast mode from subscription mode");
    ctx->stream_subscription_mode = (pj_int32_t)mode;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) restart_vid_stream_with_vpx(ko_call_ctx_t *ctx)
{
    return no_video_pipeline(ctx, "restart_vid_stream_with_vpx");
}

PJ_DEF(pj_status_t) send_video_orientation(ko_call_ctx_t *ctx)
{
    return no_video_pipeline(ctx, "send_video_orientation");
}

// Succeeds where the setup functions refuse: with no video stream in existence, the state the
// caller asks for already holds, so a teardown sequence need not handle an error.
PJ_DEF(pj_status_t) disconnect_and_destroy_video_stream(ko_call_ctx_t *ctx, pj_bool_t flag)
{
    (void)flag;
    return ctx ? PJ_SUCCESS : PJ_EINVAL;
}

/* ---- what the in-call controls drive */

PJ_DEF(pj_status_t) call_video_turn_camera_on(ko_call_ctx_t *ctx)
{
    return no_video_pipeline(ctx, "call_video_turn_camera_on");
}

PJ_DEF(pj_status_t) call_video_turn_camera_off(ko_call_ctx_t *ctx)
{
    return no_video_pipeline(ctx, "call_video_turn_camera_off");
}

// Refuses with PJ_ENOTSUP, unlike pause_video_streams further down, which reports success. The
// direction, selector and reason have no influence on the result.
PJ_DEF(pj_status_t) pause_video_stream(ko_call_ctx_t *ctx, unsigned dir_flags, int selector,
                                       int reason)
{
    (void)dir_flags;
    (void)selector;
    (void)reason;
    return no_video_pipeline(ctx, "pause_video_stream");
}

PJ_DEF(pj_status_t) resume_video_capture_and_render(ko_call_ctx_t *ctx, unsigned dir_flags,
                                                    int selector, int reason)
{
    (void)dir_flags;
    (void)selector;
    (void)reason;
    return no_video_pipeline(ctx, "resume_video_capture_and_render");
}

PJ_DEF(pj_status_t) call_video_request_upgrade(ko_call_ctx_t *ctx)
{
    return no_video_pipeline(ctx, "call_video_request_upgrade");
}

PJ_DEF(pj_status_t) call_video_accept_upgrade(ko_call_ctx_t *ctx)
{
    return no_video_pipeline(ctx, "call_video_accept_upgrade");
}

PJ_DEF(pj_status_t) call_video_reject_upgrade(ko_call_ctx_t *ctx, int reason)
{
    (void)reason;
    return no_video_pipeline(ctx, "call_video_reject_upgrade");
}

PJ_DEF(pj_status_t) call_video_cancel_upgrade(ko_call_ctx_t *ctx, int reason)
{
    (void)reason;
    return no_video_pipeline(ctx, "call_video_cancel_upgrade");
}

PJ_DEF(pj_status_t) call_setup_video_preview(ko_call_ctx_t *ctx, void *target,
                                             const char *call_id)
{
    (void)target;
    (void)call_id;
    return no_video_pipeline(ctx, "call_setup_video_preview");
}

PJ_DEF(pj_status_t) call_video_port_set_render_window(ko_call_ctx_t *ctx,
                                                      struct pjmedia_port *port, void *window)
{
    (void)port;
    (void)window;
    return no_video_pipeline(ctx, "call_video_port_set_render_window");
}

PJ_DEF(pj_status_t) call_video_port_rerender_last_frame(ko_call_ctx_t *ctx,
                                                        struct pjmedia_port *port)
{
    (void)port;
    return no_video_pipeline(ctx, "call_video_port_rerender_last_frame");
}

// Returns -1, which cannot be a valid index, so a caller can tell that no capture device is
// selected.
PJ_DEF(int) call_capture_device_index(const ko_call_ctx_t *ctx)
{
    (void)ctx;
    return -1;
}

PJ_DEF(pj_status_t) call_capture_device_default_param(ko_call_ctx_t *ctx, int index,
                                                      call_capture_device_param_t *out)
{
    (void)index;
    // Tested ahead of the context, so a null out gives PJ_EINVAL without a log line. On the
    // PJ_ENOTSUP path *out is not written, and a caller must not read it after a failure.
    if (!out)
        return PJ_EINVAL;
    return no_video_pipeline(ctx, "call_capture_device_default_param");
}

PJ_DEF(pj_status_t) call_capture_device_get_info(ko_call_ctx_t *ctx, int index,
                                                 call_capture_device_info_t *out)
{
    (void)index;
    if (!out)
        return PJ_EINVAL;
    return no_video_pipeline(ctx, "call_capture_device_get_info");
}

/* ---- what the transport's events drive */

namespace {

/* The stream statistics log of a medium (0 audio, 1 video), at most once
 * per KO_CALL_STREAM_LOG_INTERVAL_MS by the call clock. */
void print_stream_log_if_due(ko_call_ctx_t *ctx, int medium)
{
    const pj_uint64_t now = ko_call_clock_stamp();
    // Audio and video keep separate stamps, so a recent audio log does not hold back a video one.
    // The medium is used directly as the index and has to be 0 or 1.
    pj_uint64_t &last = ctx->stream_log_stamp[medium];
    // A zero stamp means nothing was logged yet, so the first report prints at once. A report that
    // comes too early returns without moving the stamp, so the interval runs from the last print
    // and a steady flow of reports cannot postpone the next one.
    if (last && ko_call_stamp_diff_ms(last, now) < KO_CALL_STREAM_LOG_INTERVAL_MS)
        return;
    last = now;
    if (medium == 0) {
        (void)print_all_audio_streams_stat(ctx);
        (void)print_audio_jb_state(get_peer_audio_stream(ctx), nullptr);
    } else {
        (void)print_all_video_streams_stat(ctx);
        (void)print_video_jb_state(get_peer_video_stream(ctx), nullptr);
    }
}

} // namespace

PJ_DEF(pj_status_t) process_rtcp_event(ko_call_ctx_t *ctx, pj_uint32_t flags, pj_uint32_t id,
                                       pj_bool_t video)
{
    if (!ctx)
        return PJ_EINVAL;
    /* No rate control or key-frame requests exist to act on the report;
     * only the statistics log runs. */
    (void)flags;
    (void)id;
    // When rate control runs on transport feedback, the report produces no log here and the
    // function still returns success.
    if (!ctx->voip_params.run_rate_control_with_transport_feedback)
        print_stream_log_if_due(ctx, video ? 1 : 0);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) configure_outgoing_rtcp(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // Works as a probe that changes nothing: it succeeds if self has an audio stream and that
    // stream can deliver statistics.
    pjmedia_stream *stream = get_self_audio_stream(ctx);
    if (!stream) {
        MEDIA_LOG(4, "configure_outgoing_rtcp: no tx stream");
        return PJ_ENOTFOUND;
    }
    pjmedia_stream_stat stat;
    // Whatever status the stream gives, the caller sees PJ_EINVAL, which keeps this case apart
    // from PJ_ENOTFOUND for an absent stream.
    if (pjmedia_stream_get_stat(stream, &stat) != PJ_SUCCESS) {
        MEDIA_LOG(4, "configure_outgoing_rtcp: can not obtain stream stats");
        return PJ_EINVAL;
    }
    /* The stream has no RTCP session whose interval could be set. */
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) check_device_has_ssrc(const ko_call_device_t *device, pj_uint32_t ssrc)
{
    /* The text need not be terminated when it fills its array. */
    constexpr int kDeviceText = KO_CALL_DEVICE_TEXT;
    // An SSRC of 0 is refused because it would match any table entry that still holds zero.
    // Accepting a null device lets lookup_device_by_ssrc pass on accessor results untested.
    if (!device || !ssrc)
        return PJ_FALSE;
    for (unsigned s = 0; s < KO_CALL_PARTICIPANT_VIDEO_SLOTS; ++s)
        for (unsigned k = 0; k < 3; ++k)
            if (device->video_ssrcs[s][k] == ssrc) {
                // The precision of %.*s must be an int and stops the read after
                // KO_CALL_DEVICE_TEXT characters, so text that fills its array is not read past
                // the end.
                MEDIA_LOG(4, "found device jid %.*s from video ssrc %x", kDeviceText, device->device_text,
                          ssrc);
                return PJ_TRUE;
            }
    for (unsigned k = 0; k < 3; ++k)
        if (device->audio_ssrcs[k] == ssrc) {
            MEDIA_LOG(4, "found device jid %.*s from audio ssrc %x", kDeviceText, device->device_text,
                      ssrc);
            return PJ_TRUE;
        }
    return PJ_FALSE;
}

// Searches participants in slot order and returns the first match. Within a participant the device
// list comes first and the active device second. Without a context or group it returns null and
// skips the warning that a failed search logs.
PJ_DEF(ko_call_device_t *) lookup_device_by_ssrc(ko_call_ctx_t *ctx, pj_uint32_t ssrc)
{
    if (!ctx || !ctx->group)
        return nullptr;
    const unsigned n = ko_call_group_get_allocated_count(ctx->group);
    for (unsigned i = 0; i < n; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(ctx->group, i);
        if (!p || !ko_call_participant_is_set(p))
            continue;
        const pj_uint64_t devices = ko_call_participant_get_device_count(p);
        // The second bound caps the walk at KO_CALL_GROUP_MAX_DEVICES even if the participant
        // reports a larger count.
        for (pj_uint64_t d = 0; d < devices && d < KO_CALL_GROUP_MAX_DEVICES; ++d) {
            ko_call_device_t *dev = ko_call_participant_get_device(p, d);
            if (check_device_has_ssrc(dev, ssrc))
                return dev;
        }
        // Tested separately so that an active device which does not appear in the list above is
        // still found.
        ko_call_device_t *active = ko_call_participant_get_active_device(p);
        if (check_device_has_ssrc(active, ssrc))
            return active;
    }
    MEDIA_LOG(2, "Could not find device with ssrc %x", ssrc);
    return nullptr;
}

/* ---- what the network watch drives */

namespace {

// Applies f to each participant's audio stream and carries on after a failure, so one bad stream
// does not keep the others from being paused or resumed. The last failure wins: results of
// success, error A, error B, success return B. A context without a group has nothing to visit and
// counts as success.
template <typename F> pj_status_t for_each_audio_stream(ko_call_ctx_t *ctx, F f)
{
    if (!ctx)
        return PJ_EINVAL;
    if (!ctx->group)
        return PJ_SUCCESS;
    pj_status_t last = PJ_SUCCESS;
    const unsigned n = ko_call_group_get_allocated_count(ctx->group);
    for (unsigned i = 0; i < n; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(ctx->group, i);
        if (!p || !p->audio.stream)
            continue;
        pj_status_t st = f(p->audio.stream);
        if (st != PJ_SUCCESS)
            last = st;
    }
    return last;
}

} // namespace

// Self's stream is included, since the walk does not filter by participant. The direction bits go
// to the stream unchanged, so a later resume_audio_streams needs the same value to undo the pause.
PJ_DEF(pj_status_t) pause_audio_streams(ko_call_ctx_t *ctx, unsigned dir)
{
    return for_each_audio_stream(ctx, [dir](pjmedia_stream *s) {
        return pjmedia_stream_pause(s, dir);
    });
}

PJ_DEF(pj_status_t) resume_audio_streams(ko_call_ctx_t *ctx, unsigned dir)
{
    return for_each_audio_stream(ctx, [dir](pjmedia_stream *s) {
        return pjmedia_stream_resume(s, dir);
    });
}

// Reports success for a valid context because there is no video stream left running;
// restart_transport can therefore call it next to the audio version.
PJ_DEF(pj_status_t) pause_video_streams(ko_call_ctx_t *ctx, unsigned dir)
{
    (void)dir;
    return ctx ? PJ_SUCCESS : PJ_EINVAL;
}

PJ_DEF(pj_status_t) resume_video_streams(ko_call_ctx_t *ctx, unsigned dir)
{
    (void)dir;
    return ctx ? PJ_SUCCESS : PJ_EINVAL;
}

/* ---- what the peer's video states drive */

namespace {

// Notes the state in the participant's info and touches no stream. Both pointers must be set, as
// the log line already reads the participant's JID.
pj_status_t record_peer_video_state(ko_call_ctx_t *ctx, ko_call_participant_t *p, int state,
                                    const char *what)
{
    if (!ctx || !p)
        return PJ_EINVAL;
    MEDIA_LOG(4, "%s: peer %s video state %d (no video streams to change)", what,
              p->info.device_raw_jid, state);
    p->info.video_state = state;
    return PJ_SUCCESS;
}

// Checks the participant as well as the context, which no_video_pipeline cannot do. On refusal the
// recorded video_state keeps its former value.
pj_status_t peer_video_needs_pipeline(ko_call_ctx_t *ctx, ko_call_participant_t *p,
                                      const char *what)
{
    if (!ctx || !p)
        return PJ_EINVAL;
    MEDIA_LOG(2, "%s: no video pipeline in this build", what);
    return PJ_ENOTSUP;
}

} // namespace

// The new state comes from the caller, as it does for a rejected upgrade, whereas the paused and
// stopped handlers record fixed values.
PJ_DEF(pj_status_t) handle_peer_video_downgrade(ko_call_ctx_t *ctx, ko_call_participant_t *p,
                                                int state, const voip_params_t *params)
{
    (void)params;
    return record_peer_video_state(ctx, p, state, "handle_peer_video_downgrade");
}

// Does not mark the peer's video as enabled: the call is refused before anything is recorded, so
// video_state does not claim a picture that cannot be shown.
PJ_DEF(pj_status_t) handle_peer_video_enabled(ko_call_ctx_t *ctx, ko_call_participant_t *p,
                                              int codec, int device_orientation, const char *dec)
{
    (void)codec;
    (void)device_orientation;
    (void)dec;
    return peer_video_needs_pipeline(ctx, p, "handle_peer_video_enabled");
}

PJ_DEF(pj_status_t) handle_peer_video_paused(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    return record_peer_video_state(ctx, p, kVideoStatePaused, "handle_peer_video_paused");
}

PJ_DEF(pj_status_t) handle_peer_video_request_upgrade(ko_call_ctx_t *ctx,
                                                      ko_call_participant_t *p,
                                                      const voip_params_t *params)
{
    (void)params;
    return peer_video_needs_pipeline(ctx, p, "handle_peer_video_request_upgrade");
}

PJ_DEF(pj_status_t) handle_peer_video_accept_upgrade(ko_call_ctx_t *ctx,
                                                     ko_call_participant_t *p)
{
    return peer_video_needs_pipeline(ctx, p, "handle_peer_video_accept_upgrade");
}

PJ_DEF(pj_status_t) handle_peer_video_reject_upgrade(ko_call_ctx_t *ctx,
                                                     ko_call_participant_t *p, int state)
{
    return record_peer_video_state(ctx, p, state, "handle_peer_video_reject_upgrade");
}

PJ_DEF(pj_status_t) handle_peer_video_stopped(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    return record_peer_video_state(ctx, p, kVideoStateStopped, "handle_peer_video_stopped");
}
