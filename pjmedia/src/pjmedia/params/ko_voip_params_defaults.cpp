/* Defaults of a fresh VoIP parameter record. */
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <pjmedia/params/ko_voip_param_fillers.h>

#include <pj/errno.h>
#include <pj/string.h>

PJ_DEF_DATA(pj_int32_t) ko_audio_caps_default = 3;

/* Stand-in for the codec manager's Opus defaults at 16 kHz, mono. */
static const ko_voip_opus_defaults_t opus_defaults = {
    /* complexity */ 5,
    /* cbr */ 0,
    /* fec */ 1,
    /* max_cpu */ 50,
    /* decoder_gain */ 0,
    /* decoder_fec */ 1,
    /* decoder_delay_fec */ 0,
    /* plc_type */ VOIP_PLC_TYPE_CODEC,
    /* avg_bps */ 16000,
    /* max_bps */ 32000,
};

PJ_DEF(const ko_voip_opus_defaults_t *) ko_voip_opus_defaults(void)
{
    return &opus_defaults;
}

PJ_DEF(pj_status_t) ko_voip_params_fill_defaults(pj_pool_t *pool, voip_params_t *p,
                                                 voip_param_desc_tables_t *tables)
{
    if (!p)
        return PJ_EINVAL;

    const ko_voip_opus_defaults_t *opus = ko_voip_opus_defaults();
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
        mark_voip_params_unset(&p->rate_control.audio.dyn[i].conds,
                               sizeof(p->rate_control.audio.dyn[i].conds));
        mark_voip_params_unset(&p->rate_control.video.dyn[i].conds,
                               sizeof(p->rate_control.video.dyn[i].conds));
    }

    describe_voip_params(pool, p, tables);
    return PJ_SUCCESS;
}
