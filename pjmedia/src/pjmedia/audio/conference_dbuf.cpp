/* Slot 0's delay buffer, between the capture thread's put_frame and the
 * tick. This build has no delay buffer yet: only master push bridges
 * (no delay buffer on slot 0) can be made. */
#include "conference_int.h"

#include <pj/errno.h>
#include <pj/log.h>

pj_status_t conf_master_dbuf_create(pjmedia_conf *conf, pj_pool_t *pool, const pj_str_t *name)
{
    (void)conf;
    (void)pool;
    (void)name;
    PJ_LOG(2, (KO_CONF_SENDER, "No delay buffer in this build: master push only"));
    return PJ_ENOTSUP;
}

pj_status_t conf_master_dbuf_put(pjmedia_conf *conf, const pj_int16_t *samples)
{
    (void)conf;
    (void)samples;
    return PJ_ENOTSUP;
}

pj_status_t conf_master_dbuf_get(pjmedia_conf *conf, pj_int16_t *samples)
{
    (void)conf;
    (void)samples;
    return PJ_ENOTSUP;
}

void conf_master_dbuf_reset(pjmedia_conf *conf)
{
    (void)conf;
}

void conf_master_dbuf_stats(pjmedia_conf *conf, unsigned *underflows, unsigned *overflows)
{
    (void)conf;
    *underflows = 0;
    *overflows = 0;
}

void conf_master_dbuf_destroy(pjmedia_conf *conf)
{
    (void)conf;
}
