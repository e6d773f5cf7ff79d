/* The bridge's slots and connections: a slot's record and buffers, adding
 * and removing ports, connecting and disconnecting slots, and the busy
 * counts removal waits on. */
#include "conference_int.h"

#include <pjmedia/audio/resample.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

/* The ports this thread is inside of with the mutex released, so that a
 * port removing its own slot from within its put_frame does not wait for
 * itself. */
const int kOwnMax = 16;
thread_local const conf_port *tl_own[kOwnMax];
thread_local int tl_depth = 0;
thread_local int tl_overflow = 0;

int own_count(const conf_port *cp)
{
    int n = 0;
    for (int i = 0; i < tl_depth; ++i)
        if (tl_own[i] == cp)
            ++n;
    return n;
}

/* Milliseconds of a frame of spf samples (all channels). */
unsigned frame_ms(unsigned spf, unsigned channels, unsigned rate)
{
    return (unsigned)((pj_uint64_t)spf / channels * 1000 / rate);
}

/* Samples of rate for frames_at_bridge frames of the bridge's rate, rounded
 * to the nearest. */
unsigned at_rate(unsigned frames, unsigned rate, unsigned bridge_rate)
{
    return (unsigned)(((pj_uint64_t)frames * rate + bridge_rate / 2) / bridge_rate);
}

/* The two resamplers of a port at another rate, at the bridge's channel
 * count: the receive one turns a bridge frame's worth of port samples into
 * (about) a bridge frame, the transmit one a bridge frame into a bridge
 * frame's worth of port samples. */
pj_status_t make_resamplers(pjmedia_conf *conf, pj_pool_t *pool, conf_port *cp)
{
    const pj_bool_t hq = !(conf->options & PJMEDIA_CONF_USE_LINEAR);
    const pj_bool_t large = !(conf->options & PJMEDIA_CONF_SMALL_FILTER);
    pj_status_t st = pjmedia_resample_create(pool, hq, large, conf->channel_count,
                                             cp->clock_rate, conf->clock_rate, cp->rx_need,
                                             &cp->rx_resample);
    if (st == PJ_SUCCESS)
        st = pjmedia_resample_create(pool, hq, large, conf->channel_count, conf->clock_rate,
                                     cp->clock_rate, conf->samples_per_frame,
                                     &cp->tx_resample);
    pjmedia_resample_info rx, tx;
    if (st == PJ_SUCCESS)
        st = pjmedia_resample_get_info(cp->rx_resample, &rx);
    if (st == PJ_SUCCESS)
        st = pjmedia_resample_get_info(cp->tx_resample, &tx);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (KO_CONF_SENDER, "Port %.*s: no resampler from %u to %u Hz (%d)",
                   (int)cp->name.slen, cp->name.ptr, cp->clock_rate, conf->clock_rate, st));
        return st;
    }
    cp->rx_out = rx.output_size;
    cp->tx_out = tx.output_size;
    /* What the transmit resampler makes, in the port's channels. */
    cp->tx_append = tx.output_size / conf->channel_count * cp->channel_count;
    cp->rs_cap = rx.output_size > tx.output_size ? rx.output_size : tx.output_size;
    cp->rs_buf = (pj_int16_t *)pj_pool_calloc(pool, cp->rs_cap, sizeof(pj_int16_t));
    return cp->rs_buf ? PJ_SUCCESS : PJ_ENOMEM;
}

pj_status_t alloc_buffers(pjmedia_conf *conf, pj_pool_t *pool, conf_port *cp)
{
    cp->listener_slots = (unsigned *)pj_pool_calloc(pool, conf->max_slots, sizeof(unsigned));
    cp->mix_buf = (pj_int32_t *)pj_pool_calloc(pool, conf->samples_per_frame, sizeof(pj_int32_t));
    cp->in_buf = (pj_int16_t *)pj_pool_calloc(pool, conf->samples_per_frame, sizeof(pj_int16_t));
    cp->srcs = (const pj_int16_t **)pj_pool_calloc(pool, conf->max_slots, sizeof(pj_int16_t *));
    if (!cp->listener_slots || !cp->mix_buf || !cp->in_buf || !cp->srcs)
        return PJ_ENOMEM;
    if (cp->same_format)
        return PJ_SUCCESS;

    const unsigned bridge_frames = conf->samples_per_frame / conf->channel_count;
    const unsigned port_frames = cp->samples_per_frame / cp->channel_count;
    const unsigned wide =
        cp->channel_count > conf->channel_count ? cp->channel_count : conf->channel_count;
    const unsigned worth = at_rate(bridge_frames, cp->clock_rate, conf->clock_rate);
    cp->rx_need = worth * conf->channel_count;
    cp->tx_append = worth * cp->channel_count;
    if (cp->clock_rate != conf->clock_rate) {
        pj_status_t st = make_resamplers(conf, pool, cp);
        if (st != PJ_SUCCESS)
            return st;
    }
    /* Receive: reading stops once a bridge frame's worth is buffered, so
     * the fill reaches at most that less one plus a whole port frame, which
     * arrives in the port's channels before it is converted in place. */
    cp->rx_cap = cp->rx_need + port_frames * wide;
    /* Transmit: what is left after the frames sent is below one port
     * frame, and one bridge frame's worth is appended to it. */
    cp->tx_cap = cp->tx_append + cp->samples_per_frame;
    cp->rx_buf = (pj_int16_t *)pj_pool_calloc(pool, cp->rx_cap, sizeof(pj_int16_t));
    cp->tx_buf = (pj_int16_t *)pj_pool_calloc(pool, cp->tx_cap, sizeof(pj_int16_t));
    if (!cp->rx_buf || !cp->tx_buf)
        return PJ_ENOMEM;
    PJ_LOG(4, (KO_CONF_SENDER,
               "Port %.*s: %u ms frames at %u Hz against %u ms, buffers of %u and %u samples",
               (int)cp->name.slen, cp->name.ptr,
               frame_ms(cp->samples_per_frame, cp->channel_count, cp->clock_rate),
               cp->clock_rate,
               frame_ms(conf->samples_per_frame, conf->channel_count, conf->clock_rate),
               cp->rx_cap, cp->tx_cap));
    return PJ_SUCCESS;
}

bool slot_used(const pjmedia_conf *conf, unsigned slot)
{
    return slot < conf->max_slots && conf->ports[slot];
}

int find_listener(const conf_port *src, unsigned sink)
{
    for (unsigned i = 0; i < src->listener_cnt; ++i)
        if (src->listener_slots[i] == sink)
            return (int)i;
    return -1;
}

void drop_listener(conf_port *src, int at)
{
    for (unsigned i = (unsigned)at; i + 1 < src->listener_cnt; ++i)
        src->listener_slots[i] = src->listener_slots[i + 1];
    --src->listener_cnt;
}

/* Waits until no other thread is inside cp's port; the caller holds no
 * hold of the bridge mutex that others need to get out. */
void wait_idle(pjmedia_conf *conf, unsigned slot, const conf_port *cp)
{
    const int own = own_count(cp);
    std::unique_lock<std::mutex> g(conf->sync->mx);
    auto idle = [&] { return cp->busy <= own; };
    if (idle())
        return;
    g.unlock();
    PJ_LOG(4, (KO_CONF_SENDER, "Removing port %u waits for its writers", slot));
    g.lock();
    conf->sync->cv.wait(g, idle);
}

} // namespace

unsigned conf_port_spf(const pjmedia_port_info *info)
{
    /* The frame time is whole microseconds: 220 samples at 11025 Hz are
     * 19954 us, which truncated back would make 219. */
    const pj_uint64_t frames =
        ((pj_uint64_t)info->fmt.det.aud.frame_time_usec * PJMEDIA_PIA_SRATE(info) + 500000) /
        1000000;
    return (unsigned)(frames * PJMEDIA_PIA_CCNT(info));
}

pj_status_t conf_create_slot(pjmedia_conf *conf, pj_pool_t *pool, pjmedia_port *port,
                             const pj_str_t *name, conf_port **out)
{
    conf_port *cp = (conf_port *)pj_pool_calloc(pool, 1, sizeof(conf_port));
    if (!cp)
        return PJ_ENOMEM;
    const pj_str_t *src = name && name->slen > 0 ? name : (port ? &port->info.name : nullptr);
    if (src && src->slen > 0) {
        cp->name.ptr = (char *)pj_pool_alloc(pool, (pj_size_t)src->slen);
        if (!cp->name.ptr)
            return PJ_ENOMEM;
        pj_memcpy(cp->name.ptr, src->ptr, (pj_size_t)src->slen);
        cp->name.slen = src->slen;
    }
    cp->port = port;
    cp->rx_setting = PJMEDIA_PORT_ENABLE;
    cp->tx_setting = PJMEDIA_PORT_ENABLE;
    cp->mix_gain = KO_CONF_UNITY_GAIN;
    cp->last_mix_gain = KO_CONF_UNITY_GAIN;
    if (port) {
        cp->clock_rate = PJMEDIA_PIA_SRATE(&port->info);
        cp->channel_count = PJMEDIA_PIA_CCNT(&port->info);
        cp->samples_per_frame = conf_port_spf(&port->info);
    } else {
        cp->clock_rate = conf->clock_rate;
        cp->channel_count = conf->channel_count;
        cp->samples_per_frame = conf->samples_per_frame;
    }
    cp->same_format = cp->clock_rate == conf->clock_rate &&
                      cp->channel_count == conf->channel_count &&
                      cp->samples_per_frame == conf->samples_per_frame;
    pj_status_t st = alloc_buffers(conf, pool, cp);
    if (st != PJ_SUCCESS) {
        conf_destroy_slot(cp);
        return st;
    }
    *out = cp;
    return PJ_SUCCESS;
}

void conf_destroy_slot(conf_port *cp)
{
    if (cp->rx_resample) {
        (void)pjmedia_resample_destroy(cp->rx_resample);
        cp->rx_resample = nullptr;
    }
    if (cp->tx_resample) {
        (void)pjmedia_resample_destroy(cp->tx_resample);
        cp->tx_resample = nullptr;
    }
}

void conf_lock(pjmedia_conf *conf)
{
    ko_mutex_lock(conf->mutex);
    ++conf->lock_depth;
}

void conf_unlock(pjmedia_conf *conf)
{
    --conf->lock_depth;
    ko_mutex_unlock(conf->mutex);
}

void conf_busy_enter(pjmedia_conf *conf, conf_port *cp)
{
    {
        std::lock_guard<std::mutex> g(conf->sync->mx);
        ++cp->busy;
    }
    if (tl_depth < kOwnMax)
        tl_own[tl_depth++] = cp;
    else
        ++tl_overflow;
}

void conf_busy_leave(pjmedia_conf *conf, conf_port *cp)
{
    if (tl_overflow)
        --tl_overflow;
    else if (tl_depth > 0)
        --tl_depth;
    std::lock_guard<std::mutex> g(conf->sync->mx);
    --cp->busy;
    conf->sync->cv.notify_all();
}

PJ_DEF(pj_status_t) pjmedia_conf_add_port(pjmedia_conf *conf, pj_pool_t *pool,
                                          pjmedia_port *port, const pj_str_t *name,
                                          unsigned *p_slot)
{
    if (!conf || !pool || !port || !p_slot)
        return PJ_EINVAL;
    const pjmedia_port_info *pi = &port->info;
    const unsigned spf = conf_port_spf(pi);
    if (pi->fmt.type != PJMEDIA_TYPE_AUDIO || PJMEDIA_PIA_BITS(pi) != 16 ||
        !PJMEDIA_PIA_SRATE(pi) || !PJMEDIA_PIA_CCNT(pi) || !spf || spf > KO_CONF_MAX_FRAME) {
        PJ_LOG(2, (KO_CONF_SENDER, "Port %.*s is not 16-bit audio", (int)pi->name.slen,
                   pi->name.ptr));
        return PJ_EINVAL;
    }
    if (PJMEDIA_PIA_CCNT(pi) != conf->channel_count && PJMEDIA_PIA_CCNT(pi) != 1 &&
        conf->channel_count != 1)
        return PJMEDIA_ENCCHANNEL;

    /* Made outside the mutex: the record is the caller's until it is put
     * in place. */
    conf_port *cp = nullptr;
    pj_status_t st = conf_create_slot(conf, pool, port, name, &cp);
    if (st != PJ_SUCCESS)
        return st;

    conf_lock(conf);
    /* Slot 0 stays the master's, even once removed. */
    unsigned slot = 1;
    while (slot < conf->max_slots && conf->ports[slot])
        ++slot;
    if (slot >= conf->max_slots) {
        conf_unlock(conf);
        conf_destroy_slot(cp);
        return PJ_ETOOMANY;
    }
    conf->ports[slot] = cp;
    ++conf->port_cnt;
    conf_unlock(conf);
    *p_slot = slot;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_conf_remove_port(pjmedia_conf *conf, unsigned slot)
{
    if (!conf)
        return PJ_EINVAL;
    conf_lock(conf);
    if (!slot_used(conf, slot)) {
        conf_unlock(conf);
        return PJ_EINVAL;
    }
    conf_port *cp = conf->ports[slot];
    cp->rx_setting = PJMEDIA_PORT_DISABLE;
    cp->tx_setting = PJMEDIA_PORT_DISABLE;
    /* Removed from within a port's get_frame, the slot may already have
     * given this tick a frame: its listeners forget it, since the port's
     * pool may go as soon as we return. */
    for (unsigned i = 0; i < conf->max_slots; ++i) {
        conf_port *other = conf->ports[i];
        if (!other)
            continue;
        unsigned kept = 0;
        for (unsigned k = 0; k < other->src_cnt; ++k)
            if (other->srcs[k] != cp->in_buf)
                other->srcs[kept++] = other->srcs[k];
        other->src_cnt = kept;
    }
    for (unsigned i = 0; i < conf->max_slots; ++i) {
        conf_port *src = conf->ports[i];
        if (!src || src == cp)
            continue;
        const int at = find_listener(src, slot);
        if (at >= 0) {
            drop_listener(src, at);
            --conf->connect_cnt;
        }
    }
    for (unsigned i = 0; i < cp->listener_cnt; ++i) {
        conf_port *sink = conf->ports[cp->listener_slots[i]];
        if (sink && sink->transmitter_cnt > 0)
            --sink->transmitter_cnt;
        --conf->connect_cnt;
    }
    cp->listener_cnt = 0;
    cp->transmitter_cnt = 0;
    conf->ports[slot] = nullptr;
    --conf->port_cnt;

    /* A tick or put_frame that released the mutex to call the port may
     * still be inside it, and needs the mutex to get out; the caller may
     * free the port once we return. Called from within a port's get_frame
     * this thread holds the mutex more than once: all of it is given up
     * for the wait. */
    const int holds = conf->lock_depth;
    for (int i = 0; i < holds; ++i)
        conf_unlock(conf);
    wait_idle(conf, slot, cp);
    conf_destroy_slot(cp);
    for (int i = 1; i < holds; ++i)
        conf_lock(conf);
    PJ_LOG(4, (KO_CONF_SENDER, "Removed port %d (%.*s)", slot, (int)cp->name.slen,
               cp->name.ptr));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_conf_connect_port(pjmedia_conf *conf, unsigned source,
                                              unsigned sink, int level)
{
    if (!conf || source >= conf->max_slots || sink >= conf->max_slots || level != 0)
        return PJ_EINVAL;
    conf_lock(conf);
    if (!slot_used(conf, source) || !slot_used(conf, sink)) {
        conf_unlock(conf);
        return PJ_EINVAL;
    }
    conf_port *src = conf->ports[source];
    conf_port *dst = conf->ports[sink];
    if (find_listener(src, sink) < 0) {
        src->listener_slots[src->listener_cnt++] = sink;
        ++dst->transmitter_cnt;
        ++conf->connect_cnt;
        PJ_LOG(4, (KO_CONF_SENDER, "Port %d (%.*s) transmitting to port %d (%.*s)", source,
                   (int)src->name.slen, src->name.ptr, sink, (int)dst->name.slen,
                   dst->name.ptr));
    }
    conf_unlock(conf);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_conf_disconnect_port(pjmedia_conf *conf, unsigned source,
                                                 unsigned sink)
{
    if (!conf || source >= conf->max_slots || sink >= conf->max_slots)
        return PJ_EINVAL;
    conf_lock(conf);
    if (!slot_used(conf, source) || !slot_used(conf, sink)) {
        conf_unlock(conf);
        return PJ_EINVAL;
    }
    conf_port *src = conf->ports[source];
    conf_port *dst = conf->ports[sink];
    const int at = find_listener(src, sink);
    if (at >= 0) {
        drop_listener(src, at);
        --dst->transmitter_cnt;
        --conf->connect_cnt;
        PJ_LOG(4, (KO_CONF_SENDER, "Port %d (%.*s) stop transmitting to port %d (%.*s)",
                   source, (int)src->name.slen, src->name.ptr, sink, (int)dst->name.slen,
                   dst->name.ptr));
        /* Only the master slot has one: what it held was for the listeners
         * just gone. */
        if (source == 0 && src->listener_cnt == 0 && !src->port)
            conf_master_dbuf_reset(conf);
    }
    conf_unlock(conf);
    return PJ_SUCCESS;
}
