/* The call's audio pipeline rates, its conference bridge and the echo
 * settings of its sound port. */
#include <pjmedia/callmedia/ko_call_sound_setup.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/callmedia/ko_call_stream_info.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/audio/conference.h>
#include <pjmedia/audio/echo.h>
#include <pjmedia/audio/sound_port.h>

#include <pj/errno.h>
#include <pj/log.h>

#define MEDIA_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_sound_setup";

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

/* Slot 0, up to seven participants' stream ports and the tone ports. */
constexpr unsigned kConfSlots = 16;
constexpr unsigned kDefaultConfRate = 16000;

} // namespace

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

/* The bridge at the conference rate the pipeline chose (16 kHz before it
 * chose one), mono, 20 ms frames; the caller connects its master port to
 * the sound port. */
PJ_DEF(pj_status_t) create_conf_bridge_and_sound_port(ko_call_ctx_t *ctx)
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
    pj_status_t st = pjmedia_conf_create(ctx->call_pool, kConfSlots, rate, 1, spf, 16, options,
                                         &reset, &ctx->conf_bridge);
    if (st != PJ_SUCCESS)
        return st;
    /* The tones live on the bridge and go with it. */
    st = tone_playback_manager_create(ctx->call_pool, ctx->conf_bridge, &ctx->voip_params,
                                      ctx->peer_jid_text, rate, spf, &ctx->tone_manager);
    if (st != PJ_SUCCESS) {
        MEDIA_LOG(1, "tone_playback_manager_create error: %d", st);
        (void)pjmedia_conf_destroy(ctx->conf_bridge);
        ctx->conf_bridge = nullptr;
        ctx->tone_manager = nullptr;
    }
    return st;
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
