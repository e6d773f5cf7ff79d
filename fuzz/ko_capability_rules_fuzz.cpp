/* A peer's capability set, as it arrives on the wire, through the rules
 * that switch the call's parameters off.
 *
 * Input: byte 0 holds the call's shape (bit 0 group call, bit 1 created on
 * the server, bit 2 peer connected, bit 3 audio/video switching enabled
 * locally, bits 4..7 the requested LTRP setting); the rest is the peer's
 * wire form. Whatever the peer sent, a one-to-one call must end with every
 * parameter of a missing capability at its fallback, an LTRP setting both
 * sides support, and the peer's switch flags equal to its set. */
#include <pjmedia/signaling/ko_capability_rules.h>
#include <pjmedia/signaling/ko_local_capabilities.h>

#include <pj/log.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

void drop_line(int, const char *, int) {}

/* Catalogue ids (version 1, by index) of the rules checked below. */
constexpr pj_uint32_t cap_id(int index) { return 0x10000u + (pj_uint32_t)index; }
constexpr pj_uint32_t VOIP_CAPABILITY_AUDIO_FRAME_MS = cap_id(0);
constexpr pj_uint32_t VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH = cap_id(4);
constexpr pj_uint32_t VOIP_CAPABILITY_SWB = cap_id(6);
constexpr pj_uint32_t VOIP_CAPABILITY_ZERO_RATE_SIG = cap_id(7);
constexpr pj_uint32_t VOIP_CAPABILITY_RELAY_ELECTION = cap_id(9);
constexpr pj_uint32_t VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH_ENABLED = cap_id(11);
constexpr pj_uint32_t VOIP_CAPABILITY_ENABLE_VORN_SFU = cap_id(25);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    pj_log_set_log_func(&drop_line);
    const pj_uint8_t shape = data[0];
    const bool group = shape & 1, on_server = shape & 2, connected = shape & 4;
    const int requested = shape >> 4;

    std::vector<pj_uint8_t> wire(data + 1, data + size);
    pjmedia_voip_capabilities *peer = nullptr;
    if (ko_call_parse_capabilities(pjmedia_voip_capabilities_current_version(), wire.data(),
                                   wire.size(), &peer) != 0)
        check(peer == nullptr);
    pjmedia_voip_capabilities_destroy_self();
    check(pjmedia_voip_capabilities_create_self((shape & 8) ? PJ_TRUE : PJ_FALSE) == PJ_SUCCESS);

    voip_params_t p;
    std::memset(&p, 0, sizeof(p));
    p.encoder.sampling_rate = 48000;
    p.encoder.frame_length_ms = 60;
    p.ko_zero_rate_sig = 1;
    p.re.proto = 1;
    p.sfu.enable_vorn_sfu = 1;
    p.rate_control.video.def.common_param.ltrp_setting = requested;

    ko_cap_participant_t pt;
    std::memset(&pt, 0, sizeof(pt));
    pt.jid = "peer@s.example";
    pt.caps = peer;
    pt.connected = connected ? PJ_TRUE : PJ_FALSE;
    ko_cap_call_view_t view = {&pt, 1, group ? PJ_TRUE : PJ_FALSE, on_server ? PJ_TRUE : PJ_FALSE};
    check(pjmedia_voip_capabilities_set_voip_params_from_capability(&view, &p) == PJ_SUCCESS);
    check(pjmedia_voip_capabilities_reset_voip_params_if_no_capability(&view, &p) == PJ_SUCCESS);

    if (peer && !group && (!on_server || connected)) {
        auto lacks = [&](pj_uint32_t id) { return !pjmedia_voip_capabilities_has(peer, id); };
        if (lacks(VOIP_CAPABILITY_SWB))
            check(p.encoder.sampling_rate == 16000);
        if (lacks(VOIP_CAPABILITY_AUDIO_FRAME_MS))
            check(p.encoder.frame_length_ms == 20);
        if (lacks(VOIP_CAPABILITY_ZERO_RATE_SIG))
            check(p.ko_zero_rate_sig == 2);
        if (lacks(VOIP_CAPABILITY_RELAY_ELECTION))
            check(p.re.proto == 0);
        if (lacks(VOIP_CAPABILITY_ENABLE_VORN_SFU))
            check(p.sfu.enable_vorn_sfu == 0);
        const int ltrp = p.rate_control.video.def.common_param.ltrp_setting;
        const int support = pjmedia_voip_capabilities_get_ltrp_support(peer);
        check(ltrp >= 0 && ltrp <= 3 && (ltrp & ~support) == 0);
        check(pt.is_audio_video_switch_supported ==
              pjmedia_voip_capabilities_has(peer, VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH));
        check(pt.is_audio_video_switch_enabled ==
              pjmedia_voip_capabilities_has(peer, VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH_ENABLED));
    }
    if (group && peer && (!on_server || connected))
        check(p.rate_control.video.def.common_param.ltrp_setting == 0);

    if (peer)
        pjmedia_voip_capabilities_destroy(peer);
    pjmedia_voip_capabilities_destroy_self();
    return 0;
}
