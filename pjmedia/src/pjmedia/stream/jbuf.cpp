/* The jitter buffer: create and destroy, the clock, put, get and peek,
 * the resets and DTX. */
#include "jbuf_int.h"

#include <pjmedia-codec/ko_opus_packet.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/math.h>
#include <pj/os.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>

namespace {

/* What a get hands back besides the type and frame number: the caller's
 * room and the fields both get calls report. get_frame4 also takes the
 * whole slot record; get_frame3 needs only these, so it neither zeroes nor
 * copies a record per frame. */
struct jb_got
{
    void *buf;
    pj_size_t capacity;
    pj_size_t size;
    pj_uint32_t bit_info;
    pj_timestamp timestamp;
    pj_uint32_t inband_fec;
};

/* Copies the slot's bytes into dst, bounded by dst's capacity; capacity 0
 * is no room. */
void copy_out(const char *name, jb_got *dst, const void *src, pj_size_t len)
{
    if (dst->capacity == 0 || !dst->buf) {
        if (len && 2 <= pj_log_get_level())
            PJ_LOG(2, (name, "pjmedia_frame_buf_copy dst_frame->capacity is 0, at %s:%u",
                       __FILE__, (unsigned)__LINE__));
        dst->size = 0;
        return;
    }
    pj_size_t n = len < dst->capacity ? len : dst->capacity;
    if (n && src)
        memcpy(dst->buf, src, n);
    dst->size = n;
}

/* The played slot h into g, and into rec (when given) its whole record. */
void take_slot(const char *name, jb_got *g, pjmedia_frame *rec, const pjmedia_frame *h,
               pj_size_t len)
{
    if (rec)
        *rec = *h;
    g->bit_info = h->bit_info;
    g->timestamp = h->timestamp;
    g->inband_fec = 0;
    copy_out(name, g, h->buf, len);
}

} // namespace

void jb_divider_init(jb_divider *dv, pj_uint64_t d)
{
    unsigned log2 = 63 - (unsigned)__builtin_clzll(d);
    dv->shift = log2;
    dv->add = PJ_FALSE;
    if ((d & (d - 1)) == 0) {
        dv->magic = 0;
        return;
    }
    /* 2^(64 + log2) / d, which needs 65 bits when the smaller power is
     * not exact enough. */
    const unsigned __int128 p = (unsigned __int128)1 << (64 + log2);
    pj_uint64_t m = (pj_uint64_t)(p / d);
    const pj_uint64_t rem = (pj_uint64_t)(p % d);
    if (d - rem >= ((pj_uint64_t)1 << log2)) {
        m += m;
        const pj_uint64_t twice = rem + rem;
        if (twice >= d || twice < rem)
            m += 1;
        dv->add = PJ_TRUE;
    }
    dv->magic = m + 1;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_create(pj_pool_t *pool, const char *name, unsigned frame_size,
                                        unsigned ptime, unsigned clock_rate, unsigned capacity,
                                        float hist_percentile, int disorder_max,
                                        unsigned disorder_interval_s, float disorder_percentile,
                                        int min_elastic, float elastic_ratio,
                                        int max_playout_dist, pj_bool_t video,
                                        pj_bool_t celt_support, pj_bool_t fec_lookahead,
                                        pjmedia_jbuf **out)
{
    if (out)
        *out = nullptr;
    if (!pool || !out)
        return PJ_EINVAL;
    if (frame_size == 0 || ptime == 0 || capacity == 0 || clock_rate < 1000) {
        PJ_LOG(1, ("jbuf", "pjmedia_jbuf_create refused: frame size %u, ptime %u, capacity "
                           "%u, clock rate %u", frame_size, ptime, capacity, clock_rate));
        return PJ_EINVAL;
    }
    pjmedia_jbuf *jb = PJ_POOL_ZALLOC_T(pool, pjmedia_jbuf);
    if (!jb)
        return PJ_ENOMEM;
    snprintf(jb->name, sizeof(jb->name), "%s", name ? name : "jbuf");
    PJ_LOG(3, (jb->name, "pjmedia_jbuf_create for video %d, frame size %d, max_count %d, "
                         "ptime %dms", (int)video, (int)frame_size, (int)capacity, (int)ptime));
    if (disorder_max < 1) {
        min_elastic = 0;
        elastic_ratio = 0;
    }
    if (video) {
        celt_support = PJ_FALSE;
        fec_lookahead = PJ_FALSE;
    }
    jb_framelist *fl = &jb->fl;
    fl->ptime = ptime;
    fl->frame_size = frame_size;
    fl->max_count = capacity;
    fl->content = static_cast<pj_uint8_t *>(pj_pool_calloc(pool, capacity, frame_size));
    fl->types = static_cast<pj_uint32_t *>(pj_pool_calloc(pool, capacity, sizeof(pj_uint32_t)));
    fl->frames =
        static_cast<pjmedia_frame *>(pj_pool_calloc(pool, capacity, sizeof(pjmedia_frame)));
    fl->arrival = static_cast<pj_uint64_t *>(pj_pool_calloc(pool, capacity, sizeof(pj_uint64_t)));
    fl->get_hist = static_cast<pj_uint32_t *>(pj_pool_calloc(pool, capacity, sizeof(pj_uint32_t)));
    fl->put_hist = static_cast<pj_uint32_t *>(pj_pool_calloc(pool, capacity, sizeof(pj_uint32_t)));
    if (!fl->content || !fl->types || !fl->frames || !fl->arrival || !fl->get_hist ||
        !fl->put_hist)
        return PJ_ENOMEM;
    float pct = hist_percentile < 0 ? 0 : hist_percentile > 100 ? 100 : hist_percentile;
    fl->percentile = (pj_uint8_t)pct;
    fl->disorder_min = min_elastic * 20 / (int)ptime;
    fl->elastic_ratio = elastic_ratio;
    fl->name = jb->name;
    fl->video = video;
    fl->celt_support = celt_support;
    fl->highest = kJbNoOrigin;
    jb_framelist_reset(fl);
    if (clock_rate % 1000)
        PJ_LOG(1, (jb->name, "pjmedia_jbuf_create clock rate %u not divisible by 1000",
                   clock_rate));

    jb->frame_size = frame_size;
    jb->ptime = ptime;
    jb->samples_per_ms = clock_rate / 1000;
    jb->capacity = capacity;
    jb->video = video;
    jb->min_prefetch = 0;
    jb->max_prefetch = (int)(4 * capacity / 5);
    int b1 = (int)(1000 / ptime), b2 = (int)(3 * capacity / 4);
    jb->max_burst = b1 > b2 ? b1 : b2;
    jb->min_shrink_gap = (int)(200 / ptime);
    jb->disorder_max = disorder_max > 0 ? disorder_max * 20 / (int)ptime : disorder_max;
    jb->disorder_interval = (int)(disorder_interval_s * 1000 / ptime);
    jb->disorder_percentile = disorder_percentile;
    jb->max_playout_dist = max_playout_dist > 0 ? max_playout_dist * 20 / (int)ptime : 0;
    /* An emptied list must move its origin next to a far frame, else a put
     * that makes room never ends: keep these below the capacity. */
    int cap = (int)capacity;
    if (jb->disorder_max > 0 && 2 * jb->disorder_max >= cap) {
        PJ_LOG(2, (jb->name, "pjmedia_jbuf_create disorder maximum %d clamped to %d",
                   jb->disorder_max, (cap - 1) / 2));
        jb->disorder_max = (cap - 1) / 2;
    }
    if (jb->max_playout_dist >= cap) {
        PJ_LOG(2, (jb->name, "pjmedia_jbuf_create playout distance %d clamped to %d",
                   jb->max_playout_dist, cap - 1));
        jb->max_playout_dist = cap - 1;
    }
    jb->celt_support = celt_support;
    jb->fec_lookahead = fec_lookahead;
    jb->stretch_armed = PJ_TRUE;
    int p = (int)(300 / ptime);
    jb->prefetch = p < jb->max_prefetch ? p : jb->max_prefetch;
    pj_math_stat_init(&jb->delay);
    pj_math_stat_init(&jb->delay_r);
    pj_math_stat_init(&jb->uniform);
    pj_math_stat_init(&jb->uniform_r);
    pj_math_stat_init(&jb->burst);
    pj_math_stat_init(&jb->burst_r);
    jb->discard_algo = PJMEDIA_JB_DISCARD_PROGRESSIVE;
    jb_divider_init(&jb->per_frame, ptime);
    pj_timestamp f;
    jb_divider_init(&jb->per_ms, 1);
    if (pj_get_timestamp_freq(&f) == PJ_SUCCESS && f.u64 >= 1000)
        jb_divider_init(&jb->per_ms, f.u64 / 1000);
    (void)pjmedia_jbuf_reset(jb);
    *out = jb;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_clock(pjmedia_jbuf *jb, pjmedia_jbuf_clock_func *func,
                                           void *user, pj_uint64_t ticks_per_sec)
{
    if (!jb)
        return PJ_EINVAL;
    if (!func) {
        pj_timestamp f;
        jb->clock = nullptr;
        jb->clock_user = nullptr;
        jb_divider_init(&jb->per_ms, 1);
        if (pj_get_timestamp_freq(&f) == PJ_SUCCESS && f.u64 >= 1000)
            jb_divider_init(&jb->per_ms, f.u64 / 1000);
        return PJ_SUCCESS;
    }
    if (ticks_per_sec < 1000)
        return PJ_EINVAL;
    jb->clock = func;
    jb->clock_user = user;
    jb_divider_init(&jb->per_ms, ticks_per_sec / 1000);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_put_frame3(pjmedia_jbuf *jb, int seq,
                                            const pjmedia_frame *frame, pj_bool_t no_disorder)
{
    if (!jb || !frame)
        return PJ_EINVAL;
    jb_framelist *fl = &jb->fl;
    int old_eff = jb_eff_size(jb);
    /* The slot takes the record as it is but for the size: no copy of the
     * whole record to cut it. */
    const pj_size_t size = frame->size < jb->frame_size ? frame->size : jb->frame_size;
    if (size && !frame->buf)
        return PJ_EINVAL;
    int saved_max = jb->disorder_max;
    if (no_disorder)
        jb->disorder_max = 0;
    pj_status_t st = jb_framelist_put_at(jb, seq, frame, size, PJMEDIA_JB_NORMAL_FRAME);
    for (int tries = 0; st == PJ_ETOOMANY; ++tries) {
        if (tries == kJbPutRetries) {
            /* The list could not make room: start over at this frame. */
            PJ_LOG(3, (jb->name, "pjmedia_jbuf_put_frame3 seq %d: no room after %d tries, "
                                 "list reset", seq, tries));
            jb_framelist_reset(fl);
            fl->origin = fl->highest = seq;
        } else {
            int n = seq - (int)fl->max_count - fl->origin + 1;
            if (n > 0)
                jb->discard += jb_remove_head(fl, (unsigned)n);
        }
        st = jb_framelist_put_at(jb, seq, frame, size, PJMEDIA_JB_NORMAL_FRAME);
    }
    jb->disorder_max = saved_max;
    fl->reference = fl->origin;
    if (st == PJ_SUCCESS) {
        int new_eff = jb_eff_size(jb);
        if (jb->prefetching && new_eff >= jb->prefetch)
            jb->prefetching = PJ_FALSE;
        jb->level += new_eff > old_eff ? new_eff - old_eff : 1;
        if (frame->bit_info >= 4)
            jb_update_put(jb, frame->timestamp.u32.lo);
    } else if (st != PJ_EIGNORED) {
        ++jb->discard;
    }
    ++jb->puts;
    return st;
}

namespace {

/* The get: g holds the caller's room and fields, rec (optional) takes the
 * played slot's whole record. */
pj_status_t get_next(pjmedia_jbuf *jb, jb_got *g, pjmedia_frame *rec, pj_uint8_t *type,
                     int *seq)
{
    jb_framelist *fl = &jb->fl;
    void *const buf = g->buf;
    const pj_size_t cap = g->capacity;
    pj_uint32_t t = PJMEDIA_JB_MISSING_FRAME;
    bool waited = false;
    int out_seq = fl->origin;
    ++fl->reference;
    g->inband_fec = 0;

    if (jb->prefetching) {
        t = PJMEDIA_JB_ZERO_PREFETCH_FRAME;
        g->size = 0;
        jb_count_empty(jb);
        goto bookkeeping;
    }

    if (jb->stretch) {
        bool stretched = false;
        if (jb_eff_size(jb) <= fl->level_target && fl->size > 0) {
            unsigned s = fl->head;
            const pjmedia_frame *h = &fl->frames[s];
            pj_bool_t vad = PJ_TRUE;
            if (fl->types[s] == PJMEDIA_JB_NORMAL_FRAME && jb->stretch_armed &&
                ko_opus_check_vad_flags(static_cast<const pj_uint8_t *>(h->buf), h->size,
                                        &vad) == PJ_SUCCESS &&
                !vad) {
                jb->stretch_armed = PJ_FALSE;
                take_slot(jb->name, g, rec, h, h->size);
                ++jb->stretched;
                *type = PJMEDIA_JB_NORMAL_FRAME;
                if (seq)
                    *seq = fl->origin;
                stretched = true;
            }
        }
        if (stretched)
            return PJ_SUCCESS;
        jb->stretch_armed = PJ_TRUE;
    }

    if (!jb->video && jb->disorder_max > 0) {
        pj_uint8_t ht = PJMEDIA_JB_ZERO_EMPTY_FRAME;
        (void)pjmedia_jbuf_peek_frame_info(jb, 0, nullptr, &ht, nullptr);
        int e = jb_elastic_level(fl);
        int w = fl->highest - fl->origin;
        bool head_ok = ht == PJMEDIA_JB_NORMAL_FRAME || ht == PJMEDIA_JB_CELT_FRAME;
        if ((!head_ok && w <= fl->disorder_thr) || (jb->disorder_wait && w <= e)) {
            t = PJMEDIA_JB_MISSING_FRAME;
            g->size = 0;
            g->bit_info = 0;
            jb_count_empty(jb);
            jb->disorder_wait = PJ_TRUE;
            waited = true;
            goto bookkeeping;
        }
        if (jb->disorder_wait && w > e)
            jb->disorder_wait = PJ_FALSE;
    }

    while (fl->size > 0 && fl->types[fl->head] == PJMEDIA_JB_DISCARDED_FRAME)
        (void)jb_remove_head(fl, 1);
    if (fl->size == 0) {
        if (buf && cap) {
            pj_size_t z = jb->frame_size < cap ? jb->frame_size : cap;
            memset(buf, 0, z);
        }
        if (jb->prefetch)
            jb->prefetching = PJ_TRUE;
        t = PJMEDIA_JB_ZERO_EMPTY_FRAME;
        g->size = 0;
        g->bit_info = 0;
        jb_count_empty(jb);
    } else {
        unsigned s = fl->head;
        pj_uint32_t st = fl->types[s];
        out_seq = fl->origin;
        if (st == PJMEDIA_JB_NORMAL_FRAME || st == PJMEDIA_JB_CELT_FRAME) {
            const pjmedia_frame *h = &fl->frames[s];
            /* The slot's size covers a kept older payload behind the frame;
             * bytes past it are no frame's. */
            take_slot(jb->name, g, rec, h, h->buf ? h->size : 0);
            if (st == PJMEDIA_JB_CELT_FRAME) {
                ++jb->celt_pending;
                t = PJMEDIA_JB_CELT_FRAME;
            } else {
                t = jb->celt_pending > 0 ? PJMEDIA_JB_CELT_FRAME : PJMEDIA_JB_NORMAL_FRAME;
            }
        } else {
            t = PJMEDIA_JB_MISSING_FRAME;
            g->size = 0;
            g->bit_info = 0;
            ++jb->lost;
            if (jb->pip)
                ++jb->lost_pip;
        }
        jb_clear_slot(fl, s);
        ++fl->origin;
        --fl->size;
        fl->head = jb_slot_of(fl, 1);
        fl->reference = fl->origin;
        if (jb->last_op == JB_OP_PUT) {
            int d = (int)jb->ptime * (jb_eff_size(jb) + 1);
            pj_math_stat_update(&jb->delay, d);
            pj_math_stat_update(&jb->delay_r, d);
        }
    }

bookkeeping:
    if (t != PJMEDIA_JB_CELT_FRAME)
        (void)jbuf_update_get(jb);
    if (t == PJMEDIA_JB_MISSING_FRAME && jb->fec_lookahead && !waited && jb_eff_size(jb) != 0 &&
        fl->size > 0) {
        unsigned s = fl->head;
        const pjmedia_frame *h = &fl->frames[s];
        if (fl->types[s] == PJMEDIA_JB_NORMAL_FRAME && h->bit_info == 4 &&
            ko_opus_packet_has_fec(static_cast<const pj_uint8_t *>(h->buf), h->size)) {
            copy_out(jb->name, g, h->buf, h->size);
            g->bit_info = h->bit_info;
            g->timestamp = h->timestamp;
            g->inband_fec = 1;
            t = PJMEDIA_JB_NORMAL_FRAME;
            PJ_LOG(4, (jb->name, "get_frame4(): Missing frame, found next frame with FEC"));
        }
    }
    *type = (pj_uint8_t)t;
    if (seq)
        *seq = out_seq;
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) get_frame4(pjmedia_jbuf *jb, pjmedia_frame *frame, pj_uint8_t *type,
                               int *seq)
{
    if (!jb || !frame || !type)
        return PJ_EINVAL;
    jb_got g = {frame->buf, frame->capacity, frame->size, frame->bit_info, frame->timestamp,
                frame->inband_fec};
    pj_status_t st = get_next(jb, &g, frame, type, seq);
    frame->buf = g.buf;
    frame->capacity = g.capacity;
    frame->size = g.size;
    frame->bit_info = g.bit_info;
    frame->timestamp = g.timestamp;
    frame->inband_fec = g.inband_fec;
    return st;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_get_frame3(pjmedia_jbuf *jb, void *buf, pj_size_t size,
                                            pj_size_t *out_size, pj_uint8_t *type,
                                            pj_uint32_t *bit_info, pj_uint32_t *ts, int *seq)
{
    if (!jb || !type)
        return PJ_EINVAL;
    jb_got g;
    memset(&g, 0, sizeof(g));
    g.buf = buf;
    g.capacity = buf ? size : 0;
    pj_status_t st = get_next(jb, &g, nullptr, type, seq);
    if (out_size)
        *out_size = g.size;
    if (bit_info)
        *bit_info = g.bit_info;
    if (ts)
        *ts = g.timestamp.u32.lo;
    return st;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_peek_frame_info(const pjmedia_jbuf *jb, unsigned offset,
                                                 pjmedia_frame *out, pj_uint8_t *type,
                                                 int *seq)
{
    if (!jb)
        return PJ_EINVAL;
    const jb_framelist *fl = &jb->fl;
    unsigned k = 0;
    for (unsigned i = 0; i < fl->size; ++i) {
        unsigned s = jb_slot_of(fl, i);
        if (fl->types[s] == PJMEDIA_JB_DISCARDED_FRAME)
            continue;
        if (k++ != offset)
            continue;
        bool normal = fl->types[s] == PJMEDIA_JB_NORMAL_FRAME;
        if (out) {
            if (normal)
                *out = fl->frames[s];
            else
                memset(out, 0, sizeof(*out));
        }
        if (type)
            *type = normal ? PJMEDIA_JB_NORMAL_FRAME : PJMEDIA_JB_MISSING_FRAME;
        if (seq)
            *seq = fl->origin + (int)offset;
        return PJ_SUCCESS;
    }
    if (out)
        memset(out, 0, sizeof(*out));
    if (type)
        *type = PJMEDIA_JB_ZERO_EMPTY_FRAME;
    if (seq)
        *seq = fl->origin + (int)offset;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_peek_frame(const pjmedia_jbuf *jb, unsigned offset,
                                            const void **buf, pj_size_t *size,
                                            pj_uint8_t *type, pj_uint32_t *bit_info,
                                            pj_uint32_t *ts, int *seq, pj_timestamp *arrival)
{
    if (!jb)
        return PJ_EINVAL;
    const jb_framelist *fl = &jb->fl;
    pjmedia_frame f;
    pj_uint8_t t = 0;
    (void)pjmedia_jbuf_peek_frame_info(jb, offset, &f, &t, seq);
    if (buf)
        *buf = f.buf;
    if (size)
        *size = f.size;
    if (type)
        *type = t;
    if (bit_info)
        *bit_info = f.bit_info;
    if (ts)
        *ts = f.timestamp.u32.lo;
    if (arrival) {
        arrival->u64 = 0;
        unsigned k = 0;
        for (unsigned i = 0; i < fl->size; ++i) {
            unsigned s = jb_slot_of(fl, i);
            if (fl->types[s] == PJMEDIA_JB_DISCARDED_FRAME)
                continue;
            if (k++ == offset) {
                arrival->u64 = fl->arrival[s];
                break;
            }
        }
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_reset(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    PJ_LOG(3, (jb->name, "pjmedia_jbuf_reset"));
    jb->last_op = JB_OP_NONE;
    jb->level = 0;
    jb->stable_count = 0;
    jb->status = JB_STATUS_INIT;
    jb->discard_gap = 0;
    jb->stretched = 0;
    jb->disorder_wait = PJ_FALSE;
    jb->prefetching = jb->prefetch != 0;
    jb->nack_pos = -1;
    jb_framelist_reset(&jb->fl);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_reset_partial(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    jb_framelist *fl = &jb->fl;
    PJ_LOG(3, (jb->name, "pjmedia_jbuf_reset_partial"));
    jb->last_op = JB_OP_NONE;
    jb->level = 0;
    jb->stable_count = 0;
    jb->status = JB_STATUS_INIT;
    jb->last_put = 0;
    jb->last_get = 0;
    memset(fl->disorder_hist, 0, sizeof(fl->disorder_hist));
    fl->disorder_start = 0;
    memset(fl->get_hist, 0, sizeof(pj_uint32_t) * fl->max_count);
    memset(fl->put_hist, 0, sizeof(pj_uint32_t) * fl->max_count);
    fl->get_sum = fl->put_sum = 0;
    fl->get_top = fl->put_top = 0;
    jb_peaks_forget(fl);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_dtx(pjmedia_jbuf *jb, unsigned flags)
{
    if (!jb)
        return PJ_EINVAL;
    if (flags & 1) {
        jb->dtx = PJ_TRUE;
    } else {
        if (jb->dtx)
            jb->dtx_adjust_pending = PJ_TRUE;
        jb->dtx = PJ_FALSE;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_jbuf_in_dtx(const pjmedia_jbuf *jb) { return jb && jb->dtx; }

PJ_DEF(pj_status_t) pjmedia_jbuf_apply_dtx_adjust(pjmedia_jbuf *jb, int kind)
{
    if (!jb)
        return PJ_EINVAL;
    if (jb->dtx_adjust_pending) {
        if (kind == 1)
            (void)pjmedia_jbuf_reset(jb);
        else if (kind == 2)
            jb_framelist_discard_missing(&jb->fl);
    }
    jb->dtx_adjust_pending = PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_note_dropped_frame(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    jb->last_hist_discard = jb_now_ms(jb);
    ++jb->fl.discard_total;
    /* A reset zeroes the discarded count but not the pending CELT frames:
     * neither may wrap below 0. */
    if (jb->fl.discarded > 0)
        --jb->fl.discarded;
    if (jb->celt_pending > 0)
        --jb->celt_pending;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_stretch(pjmedia_jbuf *jb, int on)
{
    if (!jb || (on != 0 && on != 1))
        return PJ_EINVAL;
    jb->stretch = on;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_destroy(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    if (3 <= pj_log_get_level()) {
        char text[640];
        (void)pjmedia_jbuf_summary(jb, text, sizeof(text));
        PJ_LOG(3, (jb->name, "%s", text));
    }
    (void)pj_math_stat_log_close(&jb->delay);
    return PJ_SUCCESS;
}
