/* The engine's entry to the defaults of a fresh VoIP parameter record. */
#ifndef __KO_CALL_PARAMS_DEFAULTS_H__
#define __KO_CALL_PARAMS_DEFAULTS_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/params/ko_voip_params_defaults.h>

PJ_BEGIN_DECL

/* Initialises the engine and registers the calling thread (their
 * failures are returned), then fills p with the defaults
 * (ko_voip_params_fill_defaults). PJ_EINVAL without p. */
PJ_DECL(pj_status_t) ko_call_init_voip_params_defaults(pj_pool_t *pool,
                                                       voip_params_t *p,
                                                       voip_param_desc_tables_t *tables);

PJ_END_DECL

#endif /* __KO_CALL_PARAMS_DEFAULTS_H__ */
