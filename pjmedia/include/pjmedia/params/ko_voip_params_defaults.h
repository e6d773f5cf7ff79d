/* Defaults of a fresh VoIP parameter record. */
#ifndef __KO_VOIP_PARAMS_DEFAULTS_H__
#define __KO_VOIP_PARAMS_DEFAULTS_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/params/ko_voip_params.h>

PJ_BEGIN_DECL

/* Audio sampling-rate mask used where a record has none (1 8 kHz,
 * 2 16 kHz, 4 24 kHz, 8 48 kHz). */
PJ_DECL_DATA(pj_int32_t) ko_audio_caps_default;

/* The Opus defaults (16 kHz, mono) the record starts from, until the
 * codec manager supplies them. */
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

PJ_DECL(const ko_voip_opus_defaults_t *) ko_voip_opus_defaults(void);

/* Zeroes p, sets the values that no filler default covers, marks every
 * rule condition unset and applies the filler defaults over an empty
 * document (and, with tables, builds the descriptor tables). PJ_EINVAL
 * without p. The engine's entry is ko_call_init_voip_params_defaults. */
PJ_DECL(pj_status_t) ko_voip_params_fill_defaults(pj_pool_t *pool, voip_params_t *p,
                                                  voip_param_desc_tables_t *tables);

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_DEFAULTS_H__ */
