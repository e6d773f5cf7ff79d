/* The engine's questions to the application: call settings, device
 * sampling rates and video codec abilities. */
#include "binding_details.h"
#include "binding_trace.h"

#include <string.h>

#include <pj/errno.h>
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_video_codec.h>

// Fills the settings and returns 0 only when the own jid is known. With an empty jid it returns
// PJ_EINVAL, though the two switches are already set.
int get_app_settings(voip_app_settings_t *settings, const char *, void *)
{
    binding_trace trace("get_app_settings");
    if (!settings)
        return PJ_EINVAL;
    memset(settings, 0, sizeof(*settings));
    settings->audio_video_switch = binding_state.av_switch_enabled.load() ? 1 : 0;
    settings->multi_device = binding_state.md_mode.load() ? 1 : 0;
    // Held until return, so the jid cannot change between taking its size and copying it.
    std::lock_guard<std::mutex> guard(binding_state.self_jid_mutex);
    if (binding_state.self_jid.empty())
        return PJ_EINVAL;
    size_t n = binding_state.self_jid.size();
    // At most 79 bytes are copied, leaving index 79 for the terminator: a 100-byte jid is cut to
    // 79.
    if (n > 79)
        n = 79;
    memcpy(settings->self_jid, binding_state.self_jid.data(), n);
    settings->self_jid[n] = '\0';
    settings->self_jid[79] = '\0';
    return 0;
}

int binding_get_sampling_rates(int32_t *rates, unsigned *count, int32_t)
{
    // On entry count is the room in rates, on return the number written.
    if (!rates || !count || *count < 1)
        return PJ_EINVAL;
    rates[0] = 16000;
    *count = 1;
    return 0;
}

int binding_get_video_codec_caps(video_codec_caps_t *caps)
{
    if (!caps)
        return PJ_EINVAL;
    caps->h264_enc_dec = 0;
    caps->h264_dec_only = 0;
    caps->h265_enc_dec = 0;
    caps->h265_dec_only = 0;
    caps->vp8_vp9 = 1;
    return 0;
}
