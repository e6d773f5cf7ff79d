/* The bridge's mixing tick: every source read once, its frame mixed into
 * its listeners' buffers, every slot that got a signal written out. Runs
 * under the bridge mutex, released only around a port's put_frame. */
#include "conference_int.h"

#include <pjmedia/audio/resample.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

/* 32767 * 128: the Q7 gain that brings a sum back to full scale. */
const pj_int32_t kFullScaleQ7 = 4194176;

/* The sample loops run eight samples at a time, as two vectors of four in
 * the compilers' vector types (plain C++ at the default optimisation
 * level would stay scalar), memcpy moving them in and out so that no
 * alignment or type is assumed. */
typedef pj_int32_t v4i __attribute__((vector_size(16)));
typedef pj_int16_t v4s __attribute__((vector_size(8)));
const unsigned kLanes = 4;

pj_int16_t clip16(pj_int32_t v)
{
    return (pj_int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

v4i load4(const pj_int32_t *p)
{
    v4i v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

v4i load4(const pj_int16_t *p)
{
    v4s v;
    std::memcpy(&v, p, sizeof(v));
    return __builtin_convertvector(v, v4i);
}

/* Eight samples in one load, as two halves: each sample doubled into both
 * halves of a 32-bit lane, shifted down with its sign. */
typedef pj_int16_t v8s __attribute__((vector_size(16)));

void load8(const pj_int16_t *p, v4i *lo, v4i *hi)
{
    v8s v;
    std::memcpy(&v, p, sizeof(v));
    const v8s a = __builtin_shufflevector(v, v, 0, 0, 1, 1, 2, 2, 3, 3);
    const v8s b = __builtin_shufflevector(v, v, 4, 4, 5, 5, 6, 6, 7, 7);
    std::memcpy(lo, &a, sizeof(a));
    std::memcpy(hi, &b, sizeof(b));
    *lo >>= 16;
    *hi >>= 16;
}

/* a where mask is set, else b. */
v4i pick(v4i mask, v4i a, v4i b)
{
    return (a & mask) | (b & ~mask);
}

void copy_widened(pj_int32_t *mix, const pj_int16_t *src, unsigned n)
{
    unsigned j = 0;
    for (; j + 2 * kLanes <= n; j += 2 * kLanes) {
        v4i lo, hi;
        load8(src + j, &lo, &hi);
        std::memcpy(mix + j, &lo, sizeof(lo));
        std::memcpy(mix + j + kLanes, &hi, sizeof(hi));
    }
    for (; j + kLanes <= n; j += kLanes) {
        const v4i v = load4(src + j);
        std::memcpy(mix + j, &v, sizeof(v));
    }
    for (; j < n; ++j)
        mix[j] = src[j];
}

/* mix = the sum of cnt sources, added in order; the largest and smallest
 * of every partial sum, or 0 and 0 when they all fit in 16 bits (the usual
 * case, found without looking at each one). */
void mix_sources(pj_int32_t *mix, const pj_int16_t *const *src, unsigned cnt, unsigned n,
                 pj_int32_t *hi, pj_int32_t *lo)
{
    /* v ^ (v >> 31) is v, or -v - 1 below zero: above 32767 exactly when v
     * leaves 16 bits, and ORed together the values show whether any did. */
    v4i out = {0, 0, 0, 0};
    unsigned j = 0;
    for (; j + 2 * kLanes <= n; j += 2 * kLanes) {
        v4i acc0, acc1;
        load8(src[0] + j, &acc0, &acc1);
        for (unsigned k = 1; k < cnt; ++k) {
            v4i a0, a1;
            load8(src[k] + j, &a0, &a1);
            acc0 += a0;
            acc1 += a1;
            out |= (acc0 ^ (acc0 >> 31)) | (acc1 ^ (acc1 >> 31));
        }
        std::memcpy(mix + j, &acc0, sizeof(acc0));
        std::memcpy(mix + j + kLanes, &acc1, sizeof(acc1));
    }
    for (; j + kLanes <= n; j += kLanes) {
        v4i acc = load4(src[0] + j);
        for (unsigned k = 1; k < cnt; ++k) {
            acc += load4(src[k] + j);
            out |= acc ^ (acc >> 31);
        }
        std::memcpy(mix + j, &acc, sizeof(acc));
    }
    bool outside = ((out[0] | out[1] | out[2] | out[3]) >> 15) != 0;
    for (; j < n; ++j) {
        pj_int32_t acc = src[0][j];
        for (unsigned k = 1; k < cnt; ++k) {
            acc += src[k][j];
            outside = outside || acc > 32767 || acc < -32768;
        }
        mix[j] = acc;
    }
    *hi = 0;
    *lo = 0;
    if (!outside)
        return;
    v4i h = {0, 0, 0, 0}, l = {0, 0, 0, 0};
    for (j = 0; j + 2 * kLanes <= n; j += 2 * kLanes) {
        v4i acc0, acc1;
        load8(src[0] + j, &acc0, &acc1);
        for (unsigned k = 1; k < cnt; ++k) {
            v4i a0, a1;
            load8(src[k] + j, &a0, &a1);
            acc0 += a0;
            acc1 += a1;
            h = pick(acc0 > h, acc0, h);
            l = pick(acc0 < l, acc0, l);
            h = pick(acc1 > h, acc1, h);
            l = pick(acc1 < l, acc1, l);
        }
    }
    for (; j + kLanes <= n; j += kLanes) {
        v4i acc = load4(src[0] + j);
        for (unsigned k = 1; k < cnt; ++k) {
            acc += load4(src[k] + j);
            h = pick(acc > h, acc, h);
            l = pick(acc < l, acc, l);
        }
    }
    for (unsigned k = 0; k < kLanes; ++k) {
        *hi = h[k] > *hi ? h[k] : *hi;
        *lo = l[k] < *lo ? l[k] : *lo;
    }
    for (; j < n; ++j) {
        pj_int32_t acc = src[0][j];
        for (unsigned k = 1; k < cnt; ++k) {
            acc += src[k][j];
            *hi = acc > *hi ? acc : *hi;
            *lo = acc < *lo ? acc : *lo;
        }
    }
}

/* The low 16 bits of eight 32-bit values, in one store. */
void store8(pj_int16_t *p, v4i lo, v4i hi)
{
    v8s a, b;
    std::memcpy(&a, &lo, sizeof(a));
    std::memcpy(&b, &hi, sizeof(b));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const v8s o = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
#else
    const v8s o = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
#endif
    std::memcpy(p, &o, sizeof(o));
}

/* out[i] = in[i] with the Q7 gain g, clipped; out may lie over in's start
 * (each block is read whole before it is written). */
void gain_to_16(pj_int16_t *out, const pj_int32_t *in, unsigned n, pj_int32_t g)
{
    const v4i top = {32767, 32767, 32767, 32767};
    const v4i bottom = {-32768, -32768, -32768, -32768};
    unsigned i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        v4i v0 = load4(in + i);
        v4i v1 = load4(in + i + kLanes);
        if (g != KO_CONF_UNITY_GAIN) {
            v0 = (v0 * g) >> 7;
            v1 = (v1 * g) >> 7;
            v0 = pick(v0 > top, top, v0);
            v1 = pick(v1 > top, top, v1);
            v0 = pick(v0 < bottom, bottom, v0);
            v1 = pick(v1 < bottom, bottom, v1);
        }
        store8(out + i, v0, v1);
    }
    for (; i < n; ++i) {
        const pj_int32_t v = in[i];
        out[i] = g == KO_CONF_UNITY_GAIN ? (pj_int16_t)v : clip16((g * v) >> 7);
    }
}

/* Converts n frames of in_ch channels at buf, in place, to out_ch channels
 * (one of the two is 1): repeat a mono sample, or sum the channels with
 * clipping. Returns the samples now there. */
unsigned convert_channels(pj_int16_t *buf, unsigned frames, unsigned in_ch, unsigned out_ch)
{
    if (in_ch == out_ch)
        return frames * in_ch;
    if (in_ch == 1) {
        for (unsigned i = frames; i-- > 0;)
            for (unsigned c = 0; c < out_ch; ++c)
                buf[i * out_ch + c] = buf[i];
        return frames * out_ch;
    }
    for (unsigned i = 0; i < frames; ++i) {
        pj_int32_t sum = 0;
        for (unsigned c = 0; c < in_ch; ++c)
            sum += buf[i * in_ch + c];
        buf[i] = clip16(sum);
    }
    return frames;
}

/* The port's own frame into buf (room samples), zeroed where the port gave
 * less than asked or no audio. */
pj_status_t get_port_frame(pjmedia_port *port, pj_int16_t *buf, unsigned samples,
                           pjmedia_frame_type *type)
{
    pjmedia_frame f;
    pj_bzero(&f, sizeof(f));
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    f.buf = buf;
    f.size = samples * sizeof(pj_int16_t);
    f.capacity = f.size;
    pj_status_t st = pjmedia_port_get_frame(port, &f);
    if (st != PJ_SUCCESS)
        return st;
    *type = f.type;
    pj_size_t got = f.type == PJMEDIA_FRAME_TYPE_AUDIO ? f.size : 0;
    if (got < samples * sizeof(pj_int16_t))
        pj_bzero((pj_uint8_t *)buf + got, samples * sizeof(pj_int16_t) - got);
    return PJ_SUCCESS;
}

/* One bridge frame of cp's port into its in_buf. */
pj_status_t read_port(pjmedia_conf *conf, conf_port *cp, pjmedia_frame_type *type)
{
    const unsigned spf = conf->samples_per_frame;
    if (!cp->rx_buf)
        return get_port_frame(cp->port, cp->in_buf, spf, type);

    *type = cp->rx_fill ? PJMEDIA_FRAME_TYPE_AUDIO : PJMEDIA_FRAME_TYPE_NONE;
    const unsigned port_spf = cp->samples_per_frame;
    const unsigned frames = port_spf / cp->channel_count;
    const unsigned grown = frames * conf->channel_count;
    while (cp->rx_fill < cp->rx_need) {
        const unsigned room = cp->rx_cap - cp->rx_fill;
        if (port_spf > room || grown > room) {
            PJ_LOG(1, (KO_CONF_SENDER, "Port %.*s: receive buffer full (%u of %u)",
                       (int)cp->name.slen, cp->name.ptr, cp->rx_fill, cp->rx_cap));
            return PJ_ETOOSMALL;
        }
        pjmedia_frame_type t = PJMEDIA_FRAME_TYPE_NONE;
        pj_status_t st = get_port_frame(cp->port, cp->rx_buf + cp->rx_fill, port_spf, &t);
        if (st != PJ_SUCCESS)
            return st;
        if (t == PJMEDIA_FRAME_TYPE_AUDIO)
            *type = PJMEDIA_FRAME_TYPE_AUDIO;
        cp->rx_fill += convert_channels(cp->rx_buf + cp->rx_fill, frames, cp->channel_count,
                                        conf->channel_count);
    }
    if (cp->rx_resample) {
        /* The resampler's frame can be a sample frame longer or shorter
         * than the bridge's: the rounding of a bridge frame's worth. */
        pj_status_t st = pjmedia_resample_run(cp->rx_resample, cp->rx_buf, cp->rs_buf);
        if (st != PJ_SUCCESS)
            *type = PJMEDIA_FRAME_TYPE_NONE;
        const unsigned n = cp->rx_out < spf ? cp->rx_out : spf;
        pj_memcpy(cp->in_buf, cp->rs_buf, n * sizeof(pj_int16_t));
        if (n < spf)
            pj_bzero(cp->in_buf + n, (spf - n) * sizeof(pj_int16_t));
    } else {
        pj_memcpy(cp->in_buf, cp->rx_buf, spf * sizeof(pj_int16_t));
    }
    const unsigned used = cp->rx_need;
    cp->rx_fill -= used;
    if (cp->rx_fill)
        pj_memmove(cp->rx_buf, cp->rx_buf + used, cp->rx_fill * sizeof(pj_int16_t));
    return PJ_SUCCESS;
}

/* The frame handed to cp's port with the mutex released: samples is the
 * caller's own copy. The caller is counted busy in cp, so a removal
 * meanwhile disables the slot but waits before the record may go. */
pj_status_t put_unlocked(pjmedia_conf *conf, conf_port *cp, pjmedia_frame_type type,
                         pj_int16_t *samples, unsigned count, pj_uint64_t timestamp)
{
    pjmedia_frame f;
    pj_bzero(&f, sizeof(f));
    f.type = type;
    f.buf = samples;
    f.size = count * sizeof(pj_int16_t);
    f.capacity = f.size;
    f.timestamp.u64 = timestamp;
    conf_unlock(conf);
    pj_status_t st = pjmedia_port_put_frame(cp->port, &f);
    conf_lock(conf);
    return st;
}

pj_uint64_t port_time(const pjmedia_conf *conf, const conf_port *cp, pj_uint64_t t)
{
    return cp->clock_rate == conf->clock_rate ? t : t * cp->clock_rate / conf->clock_rate;
}

/* A muted port, or one nobody transmits to, still gets frames of type
 * none at its own pace. */
pj_status_t write_muted(pjmedia_conf *conf, conf_port *cp, pj_uint64_t timestamp)
{
    if (!cp->port)
        return PJ_SUCCESS;
    cp->tx_owed += (unsigned)((pj_uint64_t)cp->clock_rate * conf->samples_per_frame /
                              conf->clock_rate * cp->channel_count / conf->channel_count);
    cp->tx_fill = 0;
    pj_uint64_t ts = port_time(conf, cp, timestamp);
    while (cp->tx_owed >= cp->samples_per_frame && cp->port->put_frame &&
           cp->tx_setting != PJMEDIA_PORT_DISABLE) {
        cp->tx_owed -= cp->samples_per_frame;
        (void)put_unlocked(conf, cp, PJMEDIA_FRAME_TYPE_NONE, nullptr, 0, ts);
        ts += cp->samples_per_frame / cp->channel_count;
    }
    return PJ_SUCCESS;
}

/* The mix buffer's gain applied, as 16-bit samples over its start. */
void apply_gain(const pjmedia_conf *conf, conf_port *cp)
{
    const int k = (int)(conf->clock_rate / conf->samples_per_frame);
    /* A lower gain applies at once; a higher one is approached over about
     * a second of ticks, so a loud burst does not pump. */
    if (cp->mix_gain >= cp->last_mix_gain)
        cp->mix_gain = (cp->mix_gain + k * (cp->last_mix_gain + 1)) / (k + 1);
    cp->last_mix_gain = cp->mix_gain;

    /* Gain 128 takes each sum as its 16 bits: with one transmitter, or
     * sums that never left the range, they fit. */
    gain_to_16((pj_int16_t *)cp->mix_buf, cp->mix_buf, conf->samples_per_frame, cp->mix_gain);
}

/* One bridge frame into the transmit buffer, then every whole port frame
 * out of it. */
pj_status_t write_buffered(pjmedia_conf *conf, conf_port *cp, pj_uint64_t timestamp)
{
    const pj_int16_t *mixed = (const pj_int16_t *)cp->mix_buf;
    unsigned frames = conf->samples_per_frame / conf->channel_count;
    if (cp->tx_resample) {
        if (pjmedia_resample_run(cp->tx_resample, mixed, cp->rs_buf) != PJ_SUCCESS)
            pj_bzero(cp->rs_buf, cp->tx_out * sizeof(pj_int16_t));
        mixed = cp->rs_buf;
        frames = cp->tx_out / conf->channel_count;
    }
    if (cp->tx_append > cp->tx_cap - cp->tx_fill) {
        PJ_LOG(1, (KO_CONF_SENDER, "Port %.*s: transmit buffer full (%u of %u)",
                   (int)cp->name.slen, cp->name.ptr, cp->tx_fill, cp->tx_cap));
        cp->tx_fill = 0;
        return PJ_ETOOSMALL;
    }
    pj_int16_t *dst = cp->tx_buf + cp->tx_fill;
    if (conf->channel_count == cp->channel_count) {
        pj_memcpy(dst, mixed, frames * cp->channel_count * sizeof(pj_int16_t));
    } else if (conf->channel_count == 1) {
        for (unsigned i = 0; i < frames; ++i)
            for (unsigned c = 0; c < cp->channel_count; ++c)
                dst[i * cp->channel_count + c] = mixed[i];
    } else {
        for (unsigned i = 0; i < frames; ++i) {
            pj_int32_t sum = 0;
            for (unsigned c = 0; c < conf->channel_count; ++c)
                sum += mixed[i * conf->channel_count + c];
            dst[i] = clip16(sum);
        }
    }
    cp->tx_fill += cp->tx_append;

    const unsigned port_spf = cp->samples_per_frame;
    pj_uint64_t ts = port_time(conf, cp, timestamp);
    pj_int16_t out[KO_CONF_MAX_FRAME];
    while (cp->tx_fill >= port_spf && cp->tx_setting == PJMEDIA_PORT_ENABLE) {
        pj_memcpy(out, cp->tx_buf, port_spf * sizeof(pj_int16_t));
        cp->tx_fill -= port_spf;
        if (cp->tx_fill)
            pj_memmove(cp->tx_buf, cp->tx_buf + port_spf, cp->tx_fill * sizeof(pj_int16_t));
        pj_status_t st = put_unlocked(conf, cp, PJMEDIA_FRAME_TYPE_AUDIO, out, port_spf, ts);
        if (st != PJ_SUCCESS)
            return st;
        ts += port_spf / cp->channel_count;
    }
    return PJ_SUCCESS;
}

} // namespace

namespace {

pj_status_t write_slot(pjmedia_conf *conf, conf_port *cp, pj_uint64_t timestamp,
                       pjmedia_frame_type *type)
{
    *type = PJMEDIA_FRAME_TYPE_NONE;
    if (cp->tx_setting == PJMEDIA_PORT_MUTE || cp->transmitter_cnt == 0)
        return write_muted(conf, cp, timestamp);
    if (cp->tx_setting != PJMEDIA_PORT_ENABLE)
        return PJ_SUCCESS;

    apply_gain(conf, cp);
    *type = PJMEDIA_FRAME_TYPE_AUDIO;
    if (!cp->port)
        return PJ_SUCCESS;
    if (!cp->same_format)
        return write_buffered(conf, cp, timestamp);
    pj_int16_t out[KO_CONF_MAX_FRAME];
    pj_memcpy(out, cp->mix_buf, conf->samples_per_frame * sizeof(pj_int16_t));
    return put_unlocked(conf, cp, PJMEDIA_FRAME_TYPE_AUDIO, out, conf->samples_per_frame,
                        timestamp);
}

} // namespace

pj_status_t conf_write_slot(pjmedia_conf *conf, conf_port *cp, pj_uint64_t timestamp,
                            pjmedia_frame_type *type)
{
    if (!cp->port)
        return write_slot(conf, cp, timestamp, type);
    /* Counted from before the first release of the mutex to after the
     * last look at cp under it. */
    conf_busy_enter(conf, cp);
    pj_status_t st = write_slot(conf, cp, timestamp, type);
    conf_busy_leave(conf, cp);
    return st;
}

pj_status_t conf_tick(pjmedia_conf *conf, pjmedia_frame *frame)
{
    const unsigned spf = conf->samples_per_frame;
    const unsigned n = conf->max_slots;

    for (unsigned i = 0; i < n; ++i) {
        conf_port *cp = conf->ports[i];
        if (!cp)
            continue;
        cp->mix_gain = KO_CONF_UNITY_GAIN;
        cp->mixed = PJ_FALSE;
        cp->src_cnt = 0;
    }

    /* Every source read once, in slot order; each listener notes the
     * frames it is to mix. */
    for (unsigned i = 0; i < n; ++i) {
        conf_port *cp = conf->ports[i];
        if (!cp || cp->rx_setting == PJMEDIA_PORT_DISABLE || cp->listener_cnt == 0)
            continue;
        if (!cp->port) {
            /* Master push hands captured frames on at once instead. */
            if (!conf->master_dbuf)
                continue;
            if (conf_master_dbuf_get(conf, cp->in_buf) != PJ_SUCCESS)
                continue;
        } else {
            pjmedia_frame_type type = PJMEDIA_FRAME_TYPE_NONE;
            pj_status_t st = read_port(conf, cp, &type);
            /* The port's get_frame may have called back into the bridge. */
            if (st != PJ_SUCCESS || conf->ports[i] != cp || type != PJMEDIA_FRAME_TYPE_AUDIO)
                continue;
        }
        for (unsigned l = 0; l < cp->listener_cnt; ++l) {
            conf_port *lp = conf->ports[cp->listener_slots[l]];
            if (!lp || lp->tx_setting != PJMEDIA_PORT_ENABLE || lp->src_cnt >= conf->max_slots)
                continue;
            lp->srcs[lp->src_cnt++] = cp->in_buf;
            lp->mixed = PJ_TRUE;
        }
    }

    /* One transmitter overwrites; several are summed in the sources' slot
     * order, in one pass that writes every sample: no buffer needs clearing
     * first, whatever the reset setting says, and nothing of an earlier
     * tick is left in a sum. */
    for (unsigned i = 0; i < n; ++i) {
        conf_port *lp = conf->ports[i];
        if (!lp || !lp->mixed)
            continue;
        if (!lp->src_cnt) {
            /* Its frames went with a slot removed meanwhile. */
            pj_bzero(lp->mix_buf, spf * sizeof(pj_int32_t));
            continue;
        }
        if (lp->transmitter_cnt == 1) {
            copy_widened(lp->mix_buf, lp->srcs[0], spf);
            continue;
        }
        /* The gain a sum asks for, 4194176 / |sum|, only falls as the sum
         * grows: the extremes of the partial sums say it. */
        pj_int32_t hi = 0, lo = 0;
        mix_sources(lp->mix_buf, lp->srcs, lp->src_cnt, spf, &hi, &lo);
        if (hi > 32767 && kFullScaleQ7 / hi < lp->mix_gain)
            lp->mix_gain = kFullScaleQ7 / hi;
        if (lo < -32768 && kFullScaleQ7 / -lo < lp->mix_gain)
            lp->mix_gain = kFullScaleQ7 / -lo;
    }

    const pj_size_t bytes = spf * sizeof(pj_int16_t);
    const pj_size_t room = frame->capacity < bytes ? frame->capacity : bytes;
    pjmedia_frame_type out_type = PJMEDIA_FRAME_TYPE_NONE;
    for (unsigned i = 0; i < n; ++i) {
        conf_port *cp = conf->ports[i];
        if (!cp || !cp->mixed)
            continue;
        pjmedia_frame_type t = PJMEDIA_FRAME_TYPE_NONE;
        (void)conf_write_slot(conf, cp, frame->timestamp.u64, &t);
        if (i == 0 && !cp->port) {
            out_type = t;
            /* Copied at once: later writes release the mutex. */
            if (t == PJMEDIA_FRAME_TYPE_AUDIO)
                pj_memcpy(frame->buf, cp->mix_buf, room);
        }
    }
    if (out_type != PJMEDIA_FRAME_TYPE_AUDIO)
        pj_bzero(frame->buf, room);
    frame->type = out_type;
    frame->size = room;
    return PJ_SUCCESS;
}
