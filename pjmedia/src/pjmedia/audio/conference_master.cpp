/* The bridge's master port: get_frame runs one mixing tick and gives slot
 * 0's playback signal, put_frame takes slot 0's captured signal, into its
 * delay buffer or, with master push, straight to slot 0's listeners. */
#include "conference_int.h"

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

const char kMasterName[] = "Conf";

pjmedia_conf *bridge_of(pjmedia_port *port)
{
    return port ? (pjmedia_conf *)port->port_data.pdata : nullptr;
}

pj_status_t master_get_frame(pjmedia_port *this_port, pjmedia_frame *frame)
{
    pjmedia_conf *conf = bridge_of(this_port);
    if (!conf || !conf->mutex || !frame || !frame->buf)
        return PJ_EINVAL;
    conf_lock(conf);
    pj_status_t st = conf_tick(conf, frame);
    conf_unlock(conf);
    return st;
}

/* Master push: under the mutex, each listener gets the frame as its whole
 * mix and is written at once. */
pj_status_t push_to_listeners(pjmedia_conf *conf, conf_port *master, const pjmedia_frame *frame)
{
    const unsigned spf = conf->samples_per_frame;
    const pj_int16_t *in = (const pj_int16_t *)frame->buf;
    for (unsigned l = 0; l < master->listener_cnt; ++l) {
        conf_port *lp = conf->ports[master->listener_slots[l]];
        if (!lp || lp->tx_setting != PJMEDIA_PORT_ENABLE)
            continue;
        for (unsigned j = 0; j < spf; ++j)
            lp->mix_buf[j] = in[j];
        lp->mix_gain = KO_CONF_UNITY_GAIN;
        pjmedia_frame_type t;
        (void)conf_write_slot(conf, lp, frame->timestamp.u64, &t);
        /* The write released the mutex: slot 0 may have gone meanwhile. */
        if (conf->ports[0] != master)
            break;
    }
    return PJ_SUCCESS;
}

pj_status_t master_put_frame(pjmedia_port *this_port, pjmedia_frame *frame)
{
    pjmedia_conf *conf = bridge_of(this_port);
    if (!conf || !conf->mutex || !frame)
        return PJ_EINVAL;
    conf_lock(conf);
    conf_port *master = conf->ports[0];
    if (!master) {
        conf_unlock(conf);
        return PJ_EGONE;
    }
    if (frame->size != conf->bits_per_sample * conf->samples_per_frame / 8 || !frame->buf) {
        conf_unlock(conf);
        return PJMEDIA_ENCSAMPLESPFRAME;
    }
    if (master->rx_setting == PJMEDIA_PORT_DISABLE || master->listener_cnt == 0) {
        conf_unlock(conf);
        return PJ_SUCCESS;
    }
    pj_status_t st = PJ_SUCCESS;
    if (conf->master_dbuf) {
        /* The delay buffer has its own lock and lives as long as the
         * bridge: the tick is not held up by the capture thread. */
        conf_unlock(conf);
        return conf_master_dbuf_put(conf, (const pj_int16_t *)frame->buf);
    }
    st = push_to_listeners(conf, master, frame);
    conf_unlock(conf);
    return st;
}

pj_status_t master_on_destroy(pjmedia_port *this_port)
{
    return pjmedia_conf_destroy(bridge_of(this_port));
}

} // namespace

pj_status_t conf_init_master_port(pjmedia_conf *conf)
{
    pj_str_t name = pj_str(const_cast<char *>(kMasterName));
    pj_status_t st = pjmedia_port_info_init(&conf->master.info, &name, PJMEDIA_CONF_SIGNATURE,
                                            conf->clock_rate, conf->channel_count,
                                            conf->bits_per_sample, conf->samples_per_frame);
    if (st != PJ_SUCCESS)
        return st;
    conf->master.port_data.pdata = conf;
    conf->master.port_data.ldata = 0;   /* slot 0 */
    conf->master.get_frame = &master_get_frame;
    conf->master.put_frame = &master_put_frame;
    conf->master.on_destroy = &master_on_destroy;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_conf_get_master_delay_buf_stat(pjmedia_conf *conf,
                                                           unsigned *underflows,
                                                           unsigned *overflows)
{
    unsigned u = 0, o = 0;
    if (conf)
        conf_master_dbuf_stats(conf, &u, &o);
    if (underflows)
        *underflows = u;
    if (overflows)
        *overflows = o;
    return PJ_SUCCESS;
}
