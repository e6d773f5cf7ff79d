/* Slot 0's delay buffer, between the capture thread's put_frame and the
 * tick: a simple FIFO of 16 frame times. It belongs to the bridge, not to
 * slot 0, and goes only with the bridge. */
#include "conference_int.h"

#include <pjmedia/audio/delaybuf.h>

#include <pj/errno.h>
#include <pj/string.h>

pj_status_t conf_master_dbuf_create(pjmedia_conf *conf, pj_pool_t *pool, const pj_str_t *name)
{
    char text[32];
    const pj_size_t len = name->slen < (pj_ssize_t)sizeof(text) ? (pj_size_t)name->slen
                                                                : sizeof(text) - 1;
    pj_memcpy(text, name->ptr, len);
    text[len] = '\0';
    const unsigned frames = conf->samples_per_frame / conf->channel_count;
    const unsigned max_delay_ms = (unsigned)((pj_uint64_t)16 * frames * 1000 / conf->clock_rate);
    return pjmedia_delay_buf_create(pool, text, conf->clock_rate, conf->samples_per_frame,
                                    conf->channel_count, max_delay_ms,
                                    PJMEDIA_DELAY_BUF_SIMPLE_FIFO, &conf->master_dbuf);
}

pj_status_t conf_master_dbuf_put(pjmedia_conf *conf, const pj_int16_t *samples)
{
    if (!conf->master_dbuf)
        return PJ_SUCCESS;
    /* The buffer may use the frame it is given as scratch: not the
     * caller's. */
    pj_int16_t copy[KO_CONF_MAX_FRAME];
    pj_memcpy(copy, samples, conf->samples_per_frame * sizeof(pj_int16_t));
    return pjmedia_delay_buf_put(conf->master_dbuf, copy);
}

pj_status_t conf_master_dbuf_get(pjmedia_conf *conf, pj_int16_t *samples)
{
    if (!conf->master_dbuf)
        return PJ_ENOTFOUND;
    return pjmedia_delay_buf_get(conf->master_dbuf, samples);
}

void conf_master_dbuf_reset(pjmedia_conf *conf)
{
    if (conf->master_dbuf)
        (void)pjmedia_delay_buf_reset(conf->master_dbuf);
}

void conf_master_dbuf_stats(pjmedia_conf *conf, unsigned *underflows, unsigned *overflows)
{
    *underflows = 0;
    *overflows = 0;
    if (conf->master_dbuf)
        (void)pjmedia_delay_buf_get_stats(conf->master_dbuf, underflows, overflows);
}

void conf_master_dbuf_destroy(pjmedia_conf *conf)
{
    if (conf->master_dbuf) {
        (void)pjmedia_delay_buf_destroy(conf->master_dbuf);
        conf->master_dbuf = nullptr;
    }
}
