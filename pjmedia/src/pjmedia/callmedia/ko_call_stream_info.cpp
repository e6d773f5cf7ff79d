/* The creation record of a participant's audio stream and the RTCP
 * session setting of a peer, from the call's live parameters. */
#include <pjmedia/callmedia/ko_call_stream_info.h>

#include <pjmedia/audio/echo.h>

#include <pjmedia/codec.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/stream/stream.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>

namespace {

const char *const kSender = "ko_call_stream_info";

/* The sessions keep the pointer: a text that outlives every stream. */
const char *const kRtcpSender = "aud_rtcp";

/* Rates the Opus encoder runs at. */
bool opus_rate(pj_uint32_t rate)
{
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

void set_ids(pjmedia_stream_rtp_ids *ids, const pj_uint32_t ssrcs[3])
{
    ids->pt[PJMEDIA_STREAM_RTP_MEDIA] = KO_CALL_AUDIO_PT;
    ids->pt[PJMEDIA_STREAM_RTP_FEC] = PJMEDIA_STREAM_PT_FEC;
    ids->pt[PJMEDIA_STREAM_RTP_OOB_NACK] = KO_CALL_AUDIO_PT;
    for (int k = 0; k < PJMEDIA_STREAM_RTP_KINDS; ++k)
        ids->ssrc[k] = ssrcs ? ssrcs[k] : 0;
}

} // namespace

PJ_DEF(pj_status_t) setup_stream_info(const ko_call_ctx_t *ctx, const ko_call_participant_t *p,
                                      unsigned dir, pjmedia_stream_info *out)
{
    if (!ctx || !p || !out || !ctx->endpt)
        return PJ_EINVAL;
    if (dir != PJMEDIA_STREAM_DIR_ENCODING && dir != PJMEDIA_STREAM_DIR_DECODING)
        return PJ_EINVAL;
    pjmedia_stream_info si;
    (void)pjmedia_stream_info_default(&si);

    /* The JID need not be terminated when it fills its array. */
    const size_t jid_len = strnlen(p->info.device_raw_jid, sizeof(p->info.device_raw_jid));
    std::snprintf(si.name, sizeof(si.name), "%.*s", (int)jid_len, p->info.device_raw_jid);
    si.type = PJMEDIA_TYPE_AUDIO;
    si.dir = dir;

    const voip_encoder_params_t &enc = ctx->voip_params.encoder;
    pj_uint32_t rate = enc.sampling_rate;
    if (!opus_rate(rate)) {
        pj_log_4(kSender, "setup_stream_info: encoder sampling rate %u is not one of Opus, "
                          "using %d",
                 (unsigned)rate, KO_CALL_AUDIO_DEFAULT_RATE);
        rate = KO_CALL_AUDIO_DEFAULT_RATE;
    }
    si.fmt.type = PJMEDIA_TYPE_AUDIO;
    si.fmt.pt = KO_CALL_AUDIO_PT;
    si.fmt.encoding_name = pj_str(const_cast<char *>(KO_CALL_AUDIO_CODEC));
    si.fmt.clock_rate = rate;
    si.fmt.channel_cnt = 1;
    pj_status_t st = pjmedia_codec_mgr_get_default_param(
        pjmedia_endpt_get_codec_mgr(ctx->endpt), &si.fmt, &si.param);
    if (st != PJ_SUCCESS) {
        pj_log_2(kSender, "setup_stream_info: no codec parameters for %s/%u: %d",
                 KO_CALL_AUDIO_CODEC, (unsigned)rate, st);
        return st;
    }
    si.param.info.clock_rate = rate;
    si.param.info.channel_cnt = 1;
    if (enc.frame_length_ms)
        si.param.info.frm_ptime = enc.frame_length_ms;
    si.rtp_clock_khz = rate / 1000;

    /* Own SSRCs are self's; a decoding stream hears the peer's. */
    const ko_call_participant_t *self = get_self_participant(ctx);
    set_ids(&si.tx, self ? self->active_device.audio_ssrcs : nullptr);
    set_ids(&si.rx, dir == PJMEDIA_STREAM_DIR_DECODING ? p->active_device.audio_ssrcs : nullptr);

    si.nack.on = enc.nack ? 1 : 0;
    si.rtcp_opt.nack_kind = ctx->voip_params.aud_nack_type;
    si.sfu_mode = ctx->voip_params.sfu.enable_vorn_sfu_brc ? 1 : 0;
    si.mtu = ctx->network_mtu > 0 ? (pj_uint32_t)ctx->network_mtu : PJMEDIA_STREAM_DEFAULT_MTU;
    si.af = ctx->relay_af == PJMEDIA_STREAM_AF_INET6 ? PJMEDIA_STREAM_AF_INET6 : 2;
    si.video_enabled = ctx->video_enabled;
    return pjmedia_stream_info_copy(out, &si);
}

PJ_DEF(pj_status_t) ko_call_rtcp_setting_of(const pjmedia_stream_info *info,
                                            pjmedia_rtcp_session_setting *out)
{
    if (!info || !out)
        return PJ_EINVAL;
    pjmedia_rtcp_session_setting_default(out);
    out->name = kRtcpSender;
    const size_t n = strnlen(info->name, sizeof(info->name));
    std::snprintf(out->cname, sizeof(out->cname), "%.*s", (int)n, info->name);
    const pj_uint32_t khz = info->rtp_clock_khz;
    const pj_uint32_t fpp = info->param.setting.frm_per_pkt ? info->param.setting.frm_per_pkt : 1;
    out->clock_rate = khz * 1000;
    out->samples_per_frame = khz * info->param.info.frm_ptime * fpp;
    out->ssrc = info->tx.ssrc[PJMEDIA_STREAM_RTP_MEDIA];
    out->fec_ssrc = info->tx.ssrc[PJMEDIA_STREAM_RTP_FEC];
    out->always_send_sr = info->rtcp.always_send_sr;
    out->std_fb = info->rtcp.std_fb;
    out->fb_fmt = info->rtcp.fb_fmt;
    out->interval_loss = info->rtcp.interval_loss;
    out->interval_ms = info->rtcp.interval_ms;
    out->opt = info->rtcp.opt;
    return PJ_SUCCESS;
}

/* The canceller's settings from the live parameters: the options, the
 * kind, noise suppression and the suppression level it reads, and the
 * gain-control and high-pass switches. */
PJ_DEF(void) build_echo_settings(const ko_call_ctx_t *ctx, pjmedia_echo_settings *s)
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
