/* The call's media assembly as far as this build has media. */
#include <pjmedia/call/ko_call_media.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_audio_stream.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_stream_info.h>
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

#define MEDIA_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_media";

/* Device rates the application may give. */
constexpr pj_int32_t kMinDeviceRate = 1;
constexpr pj_int32_t kMaxDeviceRate = 1000000;

/* Encoder rates that may drive the bridge directly. */
constexpr pj_uint32_t kMinEncoderRate = 8000;
constexpr pj_uint32_t kMaxEncoderRate = 48000;

constexpr pj_int32_t kFrameMs = 20;

/* Rates of the negotiated mask, highest bit first. */
const struct
{
    pj_int32_t bit;
    pj_int32_t rate;
} kMaskRates[] = {
    {8, 48000},
    {4, 24000},
    {2, 16000},
    {1, 8000},
};

bool mask_allows(pj_int32_t mask, pj_int32_t rate)
{
    for (const auto &r : kMaskRates)
        if (r.rate == rate)
            return (mask & r.bit) != 0;
    return false;
}

/* The software echo canceller, gain control and noise suppressor run only
 * at these bridge rates. */
bool software_processing_rate(pj_int32_t rate)
{
    return rate == 8000 || rate == 16000 || rate == 24000 || rate == 32000;
}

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

PJ_DEF(pj_status_t) init_audio_device_sampling_rates(ko_call_ctx_t *ctx, int option)
{
    if (!ctx)
        return PJ_EINVAL;
    sampling_rates_func *cb = ko_call_get_audio_device_rate_callback();
    if (!cb) {
        MEDIA_LOG(1, "init_audio_device_sampling_rates: sampling_rates_func is not registered");
        return PJ_EBUG;
    }
    pj_int32_t rates[KO_CALL_MAX_DEVICE_SAMPLING_RATES] = {};
    unsigned count = KO_CALL_MAX_DEVICE_SAMPLING_RATES;
    pj_status_t status = cb(rates, &count, (pj_int32_t)option);
    if (status != PJ_SUCCESS) {
        MEDIA_LOG(1, "init_audio_device_sampling_rates: sampling_rates_func failed");
        return status;
    }
    /* The application's count is not trusted past the array it was given. */
    if (count > KO_CALL_MAX_DEVICE_SAMPLING_RATES)
        count = KO_CALL_MAX_DEVICE_SAMPLING_RATES;

    ctx->device_sampling_rate_count = 0;
    for (unsigned i = 0; i < count; ++i) {
        MEDIA_LOG(4, "init_audio_device_sampling_rates rate[%d] = %d", (int)i, rates[i]);
        if (rates[i] < kMinDeviceRate || rates[i] > kMaxDeviceRate) {
            MEDIA_LOG(2, "init_audio_device_sampling_rates: invalid sampling rate %d", rates[i]);
            continue;
        }
        ctx->device_sampling_rates[ctx->device_sampling_rate_count++] = rates[i];
    }
    return ctx->device_sampling_rate_count ? PJ_SUCCESS : PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) configure_audio_pipeline_sampling_rates(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    unsigned count = ctx->device_sampling_rate_count;
    if (count > KO_CALL_MAX_DEVICE_SAMPLING_RATES)
        count = KO_CALL_MAX_DEVICE_SAMPLING_RATES;
    if (count == 0) {
        MEDIA_LOG(1, "configure_audio_pipeline_sampling_rates: no device sampling rates");
        return PJ_EBUG;
    }
    const pj_int32_t mask = ctx->negotiated_audio_sampling_rates;
    voip_params_t *p = &ctx->voip_params;

    /* The device list is ordered by the application's preference, best
     * last: take the best one the negotiated rates allow. */
    pj_int32_t device_rate = 0;
    for (unsigned i = count; i-- > 0;) {
        if (mask_allows(mask, ctx->device_sampling_rates[i])) {
            device_rate = ctx->device_sampling_rates[i];
            break;
        }
    }
    if (!device_rate) {
        MEDIA_LOG(3, "configure_audio_pipeline_sampling_rates: not preset sampling rate "
                     "available, choose the highest rate");
        device_rate = ctx->device_sampling_rates[count - 1];
    }

    pj_int32_t conf_rate = (mask & (4 | 8)) ? 32000 : 16000;
    if (p->encoder.sampling_rate >= kMinEncoderRate &&
        p->encoder.sampling_rate <= kMaxEncoderRate) {
        conf_rate = (pj_int32_t)p->encoder.sampling_rate;
        /* A rate the server fixed for the device wins over the encoder's. */
        if (p->audio_sampling_rate == 0)
            device_rate = conf_rate;
    }

    if (!software_processing_rate(conf_rate)) {
        MEDIA_LOG(3, "do not use software aec/agc/ns, the sampling rate %d is not supported",
                  conf_rate);
        p->aec.enable = 0;
        p->agc.enable = 0;
        p->ns.enable = 0;
    }

    ctx->audio_device_sampling_rate = device_rate;
    ctx->audio_device_samples_per_frame = device_rate * kFrameMs / 1000;
    ctx->conf_bridge_sampling_rate = conf_rate;
    ctx->conf_bridge_samples_per_frame = conf_rate * kFrameMs / 1000;
    MEDIA_LOG(3,
              "configure_audio_pipeline_sampling_rates negotiated_audio_sampling_rates 0x%X, "
              "audio_device_sampling_rate %d, audio_device_samples_per_frame %d "
              "conf_bridge_sampling_rate %d, conf_bridge_samples_per_frame %d, encoder "
              "sampling_rate %d, frame_length_ms %d",
              (unsigned)mask, ctx->audio_device_sampling_rate,
              ctx->audio_device_samples_per_frame, ctx->conf_bridge_sampling_rate,
              ctx->conf_bridge_samples_per_frame, (int)p->encoder.sampling_rate,
              (int)p->encoder.frame_length_ms);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) init_sfu_media_pipeline(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    MEDIA_LOG(2, "init_sfu_media_pipeline: no forwarding-server bitrate controller or "
                 "estimator in this build");
    return PJ_ENOTSUP;
}

namespace {

/* A stream the participant kept takes what the call's parameters say now
 * of its RTCP options, NACK, RTCP-statistics events, SFU mode and, for
 * self's encoder, the MTU. A failure keeps the stream as it was. */
void refresh_stream_info(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    const bool is_self = p == get_self_participant(ctx);
    pjmedia_stream_info si;
    pj_status_t st = setup_stream_info(
        ctx, p, is_self ? PJMEDIA_STREAM_DIR_ENCODING : PJMEDIA_STREAM_DIR_DECODING, &si);
    if (st == PJ_SUCCESS) {
        unsigned mask = PJMEDIA_STREAM_INFO_RTCP_OPT | PJMEDIA_STREAM_INFO_NACK |
                        PJMEDIA_STREAM_INFO_RTCP_EVENTS | PJMEDIA_STREAM_INFO_SFU;
        if (is_self)
            mask |= PJMEDIA_STREAM_INFO_MTU;
        st = pjmedia_stream_update_info(p->audio.stream, &si, mask);
    }
    if (st != PJ_SUCCESS)
        MEDIA_LOG(2, "cannot refresh the audio stream of %s: %d", p->info.device_raw_jid, st);
}

/* Slot 0, up to seven participants' stream ports and the tone ports. */
constexpr unsigned kConfSlots = 16;
constexpr unsigned kDefaultConfRate = 16000;

/* The bridge at the conference rate the pipeline chose (16 kHz before it
 * chose one), mono, 20 ms frames; the caller connects its master port to
 * the sound port. */
pj_status_t create_conf_bridge(ko_call_ctx_t *ctx)
{
    const voip_params_t *p = &ctx->voip_params;
    const unsigned rate = ctx->conf_bridge_sampling_rate > 0
                              ? (unsigned)ctx->conf_bridge_sampling_rate
                              : kDefaultConfRate;
    const unsigned spf = ctx->conf_bridge_samples_per_frame > 0
                             ? (unsigned)ctx->conf_bridge_samples_per_frame
                             : rate * kFrameMs / 1000;
    unsigned options = PJMEDIA_CONF_NO_DEVICE | PJMEDIA_CONF_USE_LINEAR;
    if (p->audio_encode_offload)
        options |= PJMEDIA_CONF_MASTER_PUSH;
    const pj_uint32_t reset = (pj_uint32_t)p->reset_conf_mix_buf_on_downlink_only;
    return pjmedia_conf_create(ctx->call_pool, kConfSlots, rate, 1, spf, 16, options, &reset,
                               &ctx->conf_bridge);
}

/* The canceller's settings from the live parameters: the options, the
 * kind, noise suppression and the suppression level it reads, and the
 * gain-control and high-pass switches. */
void build_echo_settings(const ko_call_ctx_t *ctx, pjmedia_echo_settings *s)
{
    const voip_params_t *p = &ctx->voip_params;
    pj_bzero(s, sizeof(*s));
    if (!p->aec.enable && !p->agc.enable && !p->ns.enable)
        return;
    const bool software_aec = p->aec.enable == VOIP_EC_SOFTWARE_ENABLED ||
                              p->aec.enable == VOIP_EC_SOFTWARE_ON_DEMAND;
    if (software_aec && p->aec.ec_type == VOIP_EC_TYPE_AEC) {
        s->kind = PJMEDIA_ECHO_KIND_WEBRTC_AEC;
        s->nlp_mode = (pj_uint8_t)p->aec.aec_nlp_mode;
    }
    s->agc_on = p->agc.enable == 1;
    s->ns_on = p->ns.enable == 1 && ctx->conf_bridge_sampling_rate != 8000;
    s->hpf_on = p->hpf.enable != 0;
    if (s->kind || s->agc_on || s->ns_on || s->hpf_on)
        s->options = PJMEDIA_ECHO_USE_SW_ECHO | PJMEDIA_ECHO_USE_WEBRTC;
}

/* The audio stream of one participant, its port on its own bridge slot. */
pj_status_t start_participant_audio(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    const bool kept = p->audio.stream != nullptr;
    pj_status_t st = ko_call_audio_stream_start(ctx, p);
    if (st != PJ_SUCCESS)
        return st;
    if (kept)
        refresh_stream_info(ctx, p);
    if (p->conf_slot < 0) {
        pjmedia_port *port = nullptr;
        unsigned slot = 0;
        st = pjmedia_stream_get_port(p->audio.stream, &port);
        if (st == PJ_SUCCESS)
            st = pjmedia_conf_add_port(ctx->conf_bridge, ctx->call_pool, port, nullptr, &slot);
        if (st != PJ_SUCCESS)
            return st;
        p->conf_slot = (pj_int32_t)slot;
    }
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) start_stream(ko_call_ctx_t *ctx)
{
    if (!ctx || !ctx->call_pool || !ctx->group)
        return PJ_EINVAL;
    if (!ctx->conf_bridge) {
        pj_status_t st = create_conf_bridge(ctx);
        if (st != PJ_SUCCESS) {
            MEDIA_LOG(1, "start_stream: cannot create the conference bridge: %d", st);
            return st;
        }
    }
    /* The streams attach to the chain's splitter. */
    if (ctx->transport_p2p) {
        pj_status_t st = prepare_call_transport(ctx);
        if (st != PJ_SUCCESS) {
            MEDIA_LOG(1, "failed to prepare_call_transport status %d", st);
            return st;
        }
    }
    /* Self encodes, every connected peer decodes into the bridge slot
     * that feeds self's port. A stream that cannot be made leaves its
     * participant without audio; the call goes on. No video streams
     * exist in this build. */
    ko_call_group_t *g = ctx->group;
    ko_call_participant_t *self = ko_call_group_get_self_participant(g);
    if (!self)
        return PJ_ENOTFOUND;
    pj_status_t st = start_participant_audio(ctx, self);
    if (st != PJ_SUCCESS) {
        MEDIA_LOG(1, "start_stream: no audio stream, the call goes on without audio: %d", st);
        return PJ_SUCCESS;
    }
    unsigned failed = 0;
    const unsigned n = ko_call_group_get_allocated_count(g);
    for (unsigned i = 0; i < n; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(g, i);
        if (!p || p == self || !participant_is_connected(p))
            continue;
        st = start_participant_audio(ctx, p);
        if (st == PJ_SUCCESS)
            st = pjmedia_conf_connect_port(ctx->conf_bridge, (unsigned)p->conf_slot,
                                           (unsigned)self->conf_slot, 0);
        if (st != PJ_SUCCESS) {
            MEDIA_LOG(1, "start_stream: no audio stream for %s: %d", p->info.device_raw_jid, st);
            ++failed;
        }
    }
    if (!failed)
        MEDIA_LOG(4, "start_stream: audio streams started (no video streams in this build)");
    return PJ_SUCCESS;
}

PJ_DEF(void) mark_call_active(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return;
    MEDIA_LOG(4, "mark_call_active: no rate control, sound port or video capture to start");
    pj_status_t status = change_call_state_and_notify(ctx, kCallStateCallActive);
    if (status != PJ_SUCCESS && status != PJ_EIGNORED)
        MEDIA_LOG(1, "mark_call_active: change_call_state failed: %d", status);
}

PJ_DEF(void) call_abort_video_upgrade(ko_call_ctx_t *ctx)
{
    (void)ctx;
}

PJ_DEF(pj_status_t) update_stream_subscription_mode(ko_call_ctx_t *ctx, int mode)
{
    if (!ctx)
        return PJ_EINVAL;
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

PJ_DEF(int) call_capture_device_index(const ko_call_ctx_t *ctx)
{
    (void)ctx;
    return -1;
}

PJ_DEF(pj_status_t) call_capture_device_default_param(ko_call_ctx_t *ctx, int index,
                                                      call_capture_device_param_t *out)
{
    (void)index;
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
    pj_uint64_t &last = ctx->stream_log_stamp[medium];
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
    if (!ctx->voip_params.run_rate_control_with_transport_feedback)
        print_stream_log_if_due(ctx, video ? 1 : 0);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) configure_outgoing_rtcp(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    pjmedia_stream *stream = get_self_audio_stream(ctx);
    if (!stream) {
        MEDIA_LOG(4, "configure_outgoing_rtcp: no tx stream");
        return PJ_ENOTFOUND;
    }
    pjmedia_stream_stat stat;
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
    if (!device || !ssrc)
        return PJ_FALSE;
    for (unsigned s = 0; s < KO_CALL_PARTICIPANT_VIDEO_SLOTS; ++s)
        for (unsigned k = 0; k < 3; ++k)
            if (device->video_ssrcs[s][k] == ssrc) {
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
        for (pj_uint64_t d = 0; d < devices && d < KO_CALL_GROUP_MAX_DEVICES; ++d) {
            ko_call_device_t *dev = ko_call_participant_get_device(p, d);
            if (check_device_has_ssrc(dev, ssrc))
                return dev;
        }
        ko_call_device_t *active = ko_call_participant_get_active_device(p);
        if (check_device_has_ssrc(active, ssrc))
            return active;
    }
    MEDIA_LOG(2, "Could not find device with ssrc %x", ssrc);
    return nullptr;
}

/* ---- what the network watch drives */

namespace {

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

PJ_DEF(pj_status_t) update_streams_mtu(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    const unsigned mtu = ctx->network_mtu > 0 ? (unsigned)ctx->network_mtu : KO_CALL_DEFAULT_MTU;
    return for_each_audio_stream(ctx, [mtu](pjmedia_stream *s) {
        pjmedia_stream_info si;
        pj_status_t st = pjmedia_stream_get_info(s, &si);
        if (st != PJ_SUCCESS)
            return st;
        si.mtu = mtu;
        return pjmedia_stream_update_info(s, &si, PJMEDIA_STREAM_INFO_MTU);
    });
}

PJ_DEF(pj_status_t) update_ec_settings(ko_call_ctx_t *ctx)
{
    if (!ctx || !ctx->sound_port)
        return PJ_EINVAL;
    const voip_params_t *p = &ctx->voip_params;
    pjmedia_echo_settings s;
    build_echo_settings(ctx, &s);
    pj_status_t st = pjmedia_snd_port_set_ec(ctx->sound_port, ctx->call_pool, p->aec.tail_length,
                                             p->aec.offset, &s);
    if (st != PJ_SUCCESS)
        MEDIA_LOG(2, "update_ec_settings failed: %d", st);
    return st;
}

/* ---- what the peer's video states drive */

namespace {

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

pj_status_t peer_video_needs_pipeline(ko_call_ctx_t *ctx, ko_call_participant_t *p,
                                      const char *what)
{
    if (!ctx || !p)
        return PJ_EINVAL;
    MEDIA_LOG(2, "%s: no video pipeline in this build", what);
    return PJ_ENOTSUP;
}

} // namespace

PJ_DEF(pj_status_t) handle_peer_video_downgrade(ko_call_ctx_t *ctx, ko_call_participant_t *p,
                                                int state, const voip_params_t *params)
{
    (void)params;
    return record_peer_video_state(ctx, p, state, "handle_peer_video_downgrade");
}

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
