/* Defaults of a fresh VoIP parameter record. */
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <pjmedia/ko_voip_param_utils.h>
#include <pjmedia/params/ko_voip_param_fillers.h>

#include <pj/errno.h>
#include <pj/string.h>

// Builds a fresh record in two stages. ko_voip_opus_defaults_from_codec_param condenses a codec
// description into a small summary, using fmtp_number for the settings that arrive as text.
// ko_voip_params_fill_defaults then zeroes the record, copies the summary in, sets constants,
// marks the rule conditions unset and finally runs the section fillers over an empty document.
// Because the fillers come last, a row that has a default replaces the value set here.
PJ_DEF_DATA(pj_int32_t) ko_audio_caps_default = 3;

namespace {

/* A format parameter's text as a number; 0 when the codec gives none. */
template <typename T, pj_bool_t (*convert)(T *, const char *)>
T fmtp_number(const pjmedia_codec_fmtp *fmtp, unsigned idx)
{
    T value = 0;
    // The count is checked against the array size too, so a count larger than the array cannot
    // lead to a read past param.
    if (idx >= fmtp->cnt || idx >= PJMEDIA_CODEC_MAX_FMTP_CNT)
        return value;
    const pj_str_t *val = &fmtp->param[idx].val;
    /* Numbers are short: a longer text is no number. */
    char buf[24];
    // Leaves room for the terminator: 23 characters still fit, 24 give 0.
    if (!val->ptr || val->slen <= 0 || (size_t)val->slen >= sizeof(buf))
        return value;
    // A pj_str_t need not end in a zero byte, while convert takes a C string, hence the copy.
    pj_memcpy(buf, val->ptr, (size_t)val->slen);
    buf[val->slen] = '\0';
    // Drops whatever a failed conversion may have left in value.
    if (!convert(&value, buf))
        value = 0;
    return value;
}

} // namespace

PJ_DEF(pj_status_t) ko_voip_opus_defaults_from_codec_param(const pjmedia_codec_param *param,
                                                           ko_voip_opus_defaults_t *out)
{
    if (!param || !out)
        return PJ_EINVAL;
    const pj_uint32_t flags = param->setting.flags;
    pj_bzero(out, sizeof(*out));
    // Encoder parameters are taken by position, not by name: index 0 is the complexity, index 1
    // the CBR switch.
    out->complexity = fmtp_number<pj_uint8_t, ko_utils_str_to_uint8>(&param->setting.enc_fmtp, 0);
    out->cbr = fmtp_number<pj_uint8_t, ko_utils_str_to_uint8>(&param->setting.enc_fmtp, 1);
    out->fec = (flags & PJMEDIA_CODEC_ENC_FEC) ? 1 : 0;
    out->max_cpu = param->setting.max_cpu;
    out->decoder_gain =
        fmtp_number<pj_int32_t, ko_utils_str_to_int32>(&param->setting.dec_fmtp, 0);
    out->decoder_fec = (flags & PJMEDIA_CODEC_DEC_FEC) ? 1 : 0;
    out->decoder_delay_fec = (flags & PJMEDIA_CODEC_DEC_DELAY_FEC) ? 1 : 0;
    // The concealment type spans a masked field of the flags, so it is shifted down to a plain
    // number instead of being tested as one bit.
    out->plc_type = (pj_int32_t)((flags & PJMEDIA_CODEC_PLC_MASK) >> PJMEDIA_CODEC_PLC_SHIFT);
    out->avg_bps = param->info.avg_bps;
    out->max_bps = param->info.max_bps;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_voip_params_fill_defaults(pj_pool_t *pool, voip_params_t *p,
                                                 const ko_voip_opus_defaults_t *opus,
                                                 voip_param_desc_tables_t *tables)
{
    if (!p || !opus)
        return PJ_EINVAL;

    // Must come first: members not named below rely on being zero.
    pj_bzero(p, sizeof(*p));

    p->encoder.encoder_complexity = opus->complexity;
    p->encoder.enable_cbr = opus->cbr;
    p->encoder.enable_fec = opus->fec;
    p->encoder.max_cpu = opus->max_cpu;
    p->decode.decoder_gain = opus->decoder_gain;
    p->decode.enable_fec = opus->decoder_fec;
    p->decode.delay_fec = opus->decoder_delay_fec;
    p->decode.plc_type = opus->plc_type;
    /* In unsigned arithmetic: the sum of two large rates must not wrap
     * negative. */
    p->rate_control.audio.def.init_bitrate =
        (pj_int32_t)(((pj_uint64_t)opus->avg_bps + opus->max_bps) / 2);

    p->aec.offset = 100;
    p->aec.tail_length = 64;
    p->aec.echo_on_threshold = 0;
    p->aec.aec_nlp_mode = 2;
    p->aec.aecm_echo_mode = 5;
    p->aec.aecm_echo_speaker_mode = 3;
    p->aec.builtin_ec_switch = 1;

    /* The agc and ns fillers switch enable on by default. */
    p->agc.enable = 0;
    p->agc.mode = 0;
    p->agc.target_level = 3;
    p->agc.compression_gain = 9;
    p->agc.limiter_enable = 1;

    p->encoder.bitrate = 0;
    p->encoder.min_bitrate = 0;
    p->encoder.frame_length_ms = 20;
    p->encoder.resample = 0;
    p->decode.c2_merge = 0;

    p->audio_caps = ko_audio_caps_default;
    p->capture_dev_id = -1;
    p->playback_dev_id = -1;

    /* Conditions a rule does not name must not constrain it. */
    for (unsigned i = 0; i < VOIP_PARAMS_MAX_DYN; ++i) {
        // Needed after the zeroing, which would otherwise leave each condition as a real limit of
        // 0.
        mark_voip_params_unset(&p->rate_control.audio.dyn[i].conds,
                               sizeof(p->rate_control.audio.dyn[i].conds));
        mark_voip_params_unset(&p->rate_control.video.dyn[i].conds,
                               sizeof(p->rate_control.video.dyn[i].conds));
    }

    describe_voip_params(pool, p, tables);
    return PJ_SUCCESS;
}
