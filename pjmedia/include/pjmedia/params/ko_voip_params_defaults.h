/* Defaults of a fresh VoIP parameter record. */
#ifndef __KO_VOIP_PARAMS_DEFAULTS_H__
#define __KO_VOIP_PARAMS_DEFAULTS_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/codec.h>
#include <pjmedia/params/ko_voip_params.h>

PJ_BEGIN_DECL

/* Audio sampling-rate mask used where a record has none (1 8 kHz,
 * 2 16 kHz, 4 24 kHz, 8 48 kHz). */
PJ_DECL_DATA(pj_int32_t) ko_audio_caps_default;

/* What a fresh record takes from the codec manager's Opus defaults
 * (16 kHz, mono). */
typedef struct ko_voip_opus_defaults_t
{
    pj_uint8_t complexity;
    pj_uint8_t cbr;
    pj_uint8_t fec;
    pj_uint32_t max_cpu;
    pj_int32_t decoder_gain;
    pj_uint8_t decoder_fec;
    pj_uint8_t decoder_delay_fec;
    pj_int32_t plc_type;
    pj_uint32_t avg_bps;
    pj_uint32_t max_bps;
} ko_voip_opus_defaults_t;

/* Reads out of the codec's default parameters: complexity and CBR from the
 * texts of the first two encoder format parameters, the decoder gain from
 * the text of the first decoder one (a missing or non-numeric text gives
 * 0), the FEC switches and the concealment type from the settings word,
 * the maximum CPU share and the average and maximum bitrates. PJ_EINVAL
 * without either argument. */
PJ_DECL(pj_status_t) ko_voip_opus_defaults_from_codec_param(const pjmedia_codec_param *param,
                                                            ko_voip_opus_defaults_t *out);

/* Zeroes p, sets the Opus members from opus and the values that no filler
 * default covers, marks every rule condition unset and applies the filler
 * defaults over an empty document (and, with tables, builds the descriptor
 * tables). PJ_EINVAL without p or opus. The engine's entry, which takes
 * opus from its codec manager, is ko_call_init_voip_params_defaults. */
PJ_DECL(pj_status_t) ko_voip_params_fill_defaults(pj_pool_t *pool, voip_params_t *p,
                                                  const ko_voip_opus_defaults_t *opus,
                                                  voip_param_desc_tables_t *tables);

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_DEFAULTS_H__ */
