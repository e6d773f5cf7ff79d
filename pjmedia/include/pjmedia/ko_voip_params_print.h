/* The log dump of a VoIP parameter record. */
#ifndef __KO_VOIP_PARAMS_PRINT_H__
#define __KO_VOIP_PARAMS_PRINT_H__

#include <pj/types.h>

#include <pjmedia/ko_voip_param_desc.h>
#include <pjmedia/ko_voip_params.h>

PJ_BEGIN_DECL

/* Writes params to the log at level 4 under title; tables describe the
 * record (NULL: nothing but the title). For now only the title line is
 * written. */
PJ_DECL(void) print_voip_params(const char *title, const voip_params_t *params,
                                const voip_param_desc_tables_t *tables);

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_PRINT_H__ */
