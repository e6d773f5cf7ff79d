/* The engine's entry to the defaults of a fresh VoIP parameter record. */
#include <pjmedia/call/ko_call_params_defaults.h>

#include <pjmedia/call/ko_call.h>

#include <pj/errno.h>

PJ_DEF(pj_status_t) ko_call_init_voip_params_defaults(pj_pool_t *pool,
                                                      voip_params_t *p,
                                                      voip_param_desc_tables_t *tables)
{
    if (!p)
        return PJ_EINVAL;
    /* The defaults come from the engine's codecs: it must be up. */
    pj_status_t status = ko_call_entry(KO_CALL_ENTRY_DO_INIT);
    if (status != PJ_SUCCESS)
        return status;
    return ko_voip_params_fill_defaults(pool, p, tables);
}
