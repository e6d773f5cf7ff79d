/* The engine's entry to the defaults of a fresh VoIP parameter record. */
#ifndef __KO_CALL_PARAMS_DEFAULTS_H__
#define __KO_CALL_PARAMS_DEFAULTS_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/codec.h>
#include <pjmedia/params/ko_voip_params_defaults.h>

PJ_BEGIN_DECL

/* The codec the defaults are asked for. */
#define KO_CALL_DEFAULTS_OPUS_PT 120
#define KO_CALL_DEFAULTS_OPUS_RATE_HZ 16000
#define KO_CALL_DEFAULTS_OPUS_CHANNELS 1

/* Reads the Opus defaults (16 kHz, mono) out of mgr. A manager failure is
 * logged "Error: could not retrieve codec params" and returned; PJ_EINVAL
 * without mgr or out. */
PJ_DECL(pj_status_t) ko_call_get_opus_defaults(pjmedia_codec_mgr *mgr,
                                               ko_voip_opus_defaults_t *out);

/* Fills p with the defaults over the Opus defaults of mgr
 * (ko_voip_params_fill_defaults); p is untouched when mgr fails. */
PJ_DECL(pj_status_t) ko_call_fill_voip_params_defaults(pjmedia_codec_mgr *mgr, pj_pool_t *pool,
                                                       voip_params_t *p,
                                                       voip_param_desc_tables_t *tables);

/* Initialises the engine and registers the calling thread (their
 * failures are returned), then fills p as ko_call_fill_voip_params_defaults
 * does over the codec manager of the engine's media endpoint. PJ_EINVAL
 * without p. */
PJ_DECL(pj_status_t) ko_call_init_voip_params_defaults(pj_pool_t *pool,
                                                       voip_params_t *p,
                                                       voip_param_desc_tables_t *tables);

/* The engine's Opus defaults, for code that compares a record with them:
 * a record of the calling thread, filled anew by each call; NULL when the
 * engine cannot be brought up or its codec manager fails. */
PJ_DECL(const ko_voip_opus_defaults_t *) ko_voip_opus_defaults(void);

PJ_END_DECL

#endif /* __KO_CALL_PARAMS_DEFAULTS_H__ */
