/* The conference bridge's creation and teardown. */
#include "conference_int.h"

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <new>

namespace {

// Builds a bridge in the caller's pool and takes it apart again. Creation checks the format, then
// sets up the master port, slot 0, an optional delay buffer, the mutex and the sync record in that
// order; a failed step sends the partial bridge to teardown. The sync pointer is set last and
// cleared last, and a null one tells pjmedia_conf_destroy that the work is already done.
const char kMasterSlotName[] = "Master/sound";

/* Whatever creation got as far as. */
void teardown(pjmedia_conf *conf)
{
    // Copes with a half-built bridge because the record starts zeroed: a null mutex is skipped,
    // and deleting a null sync does nothing.
    conf_master_dbuf_destroy(conf);
    if (conf->mutex) {
        ko_mutex_destroy(conf->mutex);
        conf->mutex = nullptr;
    }
    delete conf->sync;
    conf->sync = nullptr;
}

pj_status_t build(pjmedia_conf *conf, pj_pool_t *pool)
{
    pj_status_t st = conf_init_master_port(conf);
    if (st != PJ_SUCCESS)
        return st;

    pj_str_t name = pj_str(const_cast<char *>(kMasterSlotName));
    conf_port *master = nullptr;
    st = conf_create_slot(conf, pool, nullptr, &name, &master);
    if (st != PJ_SUCCESS)
        return st;
    // With PJMEDIA_CONF_MASTER_PUSH master_dbuf stays null: conf_master_dbuf_put then drops the
    // frame and conf_master_dbuf_get returns PJ_ENOTFOUND.
    if (!(conf->options & PJMEDIA_CONF_MASTER_PUSH)) {
        st = conf_master_dbuf_create(conf, pool, &name);
        if (st != PJ_SUCCESS)
            return st;
    }
    conf->ports[0] = master;
    conf->port_cnt = 1;

    st = ko_mutex_create_recursive(pool, "conf", KO_MUTEX_UNCHECKED, &conf->mutex);
    if (st != PJ_SUCCESS)
        return st;
    conf->sync = new (std::nothrow) conf_sync;
    return conf->sync ? PJ_SUCCESS : PJ_ENOMEM;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_conf_create(pj_pool_t *pool, unsigned max_slots,
                                        unsigned clock_rate, unsigned channel_count,
                                        unsigned samples_per_frame, unsigned bits_per_sample,
                                        unsigned options, const pj_uint32_t *reset_setting,
                                        pjmedia_conf **p_conf)
{
    // The rate and channel count must not be zero, as sizing slot 0's delay buffer divides by
    // both; 16 bits, because samples are held as pj_int16_t.
    if (!pool || !p_conf || max_slots == 0 || !clock_rate || !channel_count ||
        !samples_per_frame || bits_per_sample != 16)
        return PJ_EINVAL;
    /* A frame must split evenly between the channels. */
    if (samples_per_frame % channel_count || samples_per_frame > KO_CONF_MAX_FRAME)
        return PJ_EINVAL;
    if (!(options & PJMEDIA_CONF_NO_DEVICE)) {
        PJ_LOG(2, (KO_CONF_SENDER, "A bridge with its own sound port is not supported"));
        return PJ_ENOTSUP;
    }

    PJ_LOG(4, (KO_CONF_SENDER,
               "Creating conference bridge with %d ports, sampling rate: %d, "
               "samples_per_frame: %d",
               max_slots, clock_rate, samples_per_frame));

    // Both must come zeroed: a null entry in ports is an unused slot, and teardown tests the
    // bridge's pointers for null.
    pjmedia_conf *conf = (pjmedia_conf *)pj_pool_calloc(pool, 1, sizeof(pjmedia_conf));
    conf_port **ports = (conf_port **)pj_pool_calloc(pool, max_slots, sizeof(conf_port *));
    if (!conf || !ports) {
        PJ_LOG(1, (KO_CONF_SENDER, "Out of memory for a bridge of %u slots", max_slots));
        return PJ_ENOMEM;
    }
    conf->options = options;
    conf->max_slots = max_slots;
    conf->ports = ports;
    conf->clock_rate = clock_rate;
    conf->channel_count = channel_count;
    conf->samples_per_frame = samples_per_frame;
    conf->bits_per_sample = bits_per_sample;
    conf->reset_setting = reset_setting ? *reset_setting : 0;

    pj_status_t st = build(conf, pool);
    if (st != PJ_SUCCESS) {
        teardown(conf);
        return st;
    }
    *p_conf = conf;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_conf_destroy(pjmedia_conf *conf)
{
    if (!conf)
        return PJ_EINVAL;
    /* The master port's on_destroy leads here too: once is enough. */
    if (!conf->sync)
        return PJ_SUCCESS;
    // Covers the whole array, so used slots need not be packed at the front. It runs while the
    // mutex and sync still exist but does not take the mutex, so other threads must be done with
    // the bridge first.
    for (unsigned i = 0; i < conf->max_slots; ++i) {
        if (conf->ports[i]) {
            conf_destroy_slot(conf->ports[i]);
            conf->ports[i] = nullptr;
        }
    }
    conf->port_cnt = 0;
    teardown(conf);
    return PJ_SUCCESS;
}

PJ_DEF(pjmedia_port *) pjmedia_conf_get_master_port(pjmedia_conf *conf)
{
    if (!conf || !(conf->options & PJMEDIA_CONF_NO_DEVICE))
        return nullptr;
    return &conf->master;
}
