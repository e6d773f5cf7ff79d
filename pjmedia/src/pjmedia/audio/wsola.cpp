/* Waveform-similarity overlap-add over a linear buffer: the oldest sample
 * is always at index 0, so the pitch search and the seams never wrap. */
#include <pjmedia/audio/wsola.h>

#include <pj/errno.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <math.h>
#include <string.h>

namespace {

constexpr unsigned kTemplMsec = 5;
constexpr unsigned kMaxExpandMsec = 80;
constexpr unsigned kBufFrames = 6;
constexpr unsigned kEraseFrames = 3;
constexpr unsigned kMaxRate = 65535;
constexpr double kPi = 3.14159265358979323846;

} // namespace

struct pjmedia_wsola
{
    unsigned clock_rate;
    unsigned samples_per_frame;
    unsigned channel_count;
    unsigned options;

    pj_int16_t *buf;            /* buf_size samples, the oldest at [0] */
    unsigned buf_size;
    unsigned buf_cnt;

    unsigned hist_size;
    unsigned templ_size;
    unsigned hanning_size;
    unsigned min_extra;
    unsigned expand_min_dist;
    unsigned expand_max_dist;

    float *hanning;             /* hanning_size weights; absent with NO_HANNING */
    pj_int16_t *merge_buf;      /* hanning_size */
    pj_int16_t *erase_buf;      /* 3 frames; absent with NO_DISCARD */
    unsigned max_expand_cnt;
    unsigned fade_out_pos;      /* running fade-out of generated samples */
};

namespace {

/* Truncates toward zero like the integer conversion; the Hanning weights
 * of a seam sum to slightly more than one, so a full-scale seam saturates
 * instead of wrapping. */
pj_int16_t to_sample(float v)
{
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    return (pj_int16_t)v;
}

/* Start of the candidate in [beg, end) most like templ: the first of equal
 * maxima when first, else the last. No candidate gives beg. */
pj_int16_t *find_pitch(const pj_int16_t *templ, pj_int16_t *beg, pj_int16_t *end,
                       unsigned templ_size, bool first)
{
    pj_int16_t *best = beg;
    double best_corr = 0;
    for (pj_int16_t *sr = beg; sr < end; ++sr) {
        double corr = 0;
        for (unsigned i = 0; i < templ_size; ++i)
            corr += (double)((float)templ[i] * (float)sr[i]);
        if (first ? corr > best_corr : corr >= best_corr) {
            best_corr = corr;
            best = sr;
        }
    }
    return best;
}

/* dst may be left or right: each sample is read before it is written. */
void cross_fade(const pjmedia_wsola *w, pj_int16_t dst[], unsigned count,
                const pj_int16_t left[], const pj_int16_t right[])
{
    if (w->hanning) {
        for (unsigned i = 0; i < count; ++i)
            dst[i] = to_sample(left[i] * w->hanning[count - 1 - i] + right[i] * w->hanning[i]);
        return;
    }
    float step = 1.0f / (float)count;
    float d = 1.0f;
    for (unsigned i = 0; i < count; ++i) {
        dst[i] = to_sample(left[i] * d + right[i] * (1.0f - d));
        d -= step;
    }
}

/* Linear fade-in over len samples from position pos. */
void fade_in(pj_int16_t buf[], unsigned len, unsigned pos)
{
    for (unsigned i = 0; pos < len; ++i, ++pos)
        buf[i] = (pj_int16_t)((pj_int32_t)buf[i] * (pj_int32_t)pos / (pj_int32_t)len);
}

/* Continues the running fade-out over count samples. */
void fade_out(pjmedia_wsola *w, pj_int16_t buf[], unsigned count)
{
    unsigned pos = w->fade_out_pos;
    const unsigned m = w->max_expand_cnt;
    if (pos == 0) {
        memset(buf, 0, count * sizeof(buf[0]));
    } else if (pos < count) {
        unsigned i = 0;
        for (; i < pos; ++i)
            buf[i] = (pj_int16_t)((pj_int64_t)buf[i] * (pos - i) / m);
        memset(buf + i, 0, (count - i) * sizeof(buf[0]));
        pos = 0;
    } else {
        for (unsigned i = 0; i < count; ++i)
            buf[i] = (pj_int16_t)((pj_int64_t)buf[i] * (pos - i) / m);
        pos -= count;
    }
    w->fade_out_pos = pos;
}

void drop_front(pjmedia_wsola *w, unsigned count)
{
    if (count >= w->buf_cnt) {
        w->buf_cnt = 0;
        return;
    }
    memmove(w->buf, w->buf + count, (w->buf_cnt - count) * sizeof(w->buf[0]));
    w->buf_cnt -= count;
}

/* Adds at least needed samples by repeating pitch periods at the end;
 * fewer when the buffer would overflow. The count added. */
unsigned expand(pjmedia_wsola *w, unsigned needed)
{
    const unsigned n = w->hanning_size;
    unsigned added = 0;
    while (added < needed) {
        pj_int16_t *end = w->buf + w->buf_cnt;
        pj_int16_t *templ = end - n;
        /* After a reset the buffer holds exactly the search span; a smaller
         * one (never expected) is searched as far as it goes. */
        pj_int16_t *beg = templ - w->buf >= (long)w->expand_max_dist
                              ? templ - w->expand_max_dist : w->buf;
        pj_int16_t *stop = templ - w->buf >= (long)w->expand_min_dist
                               ? templ - w->expand_min_dist : w->buf;
        pj_int16_t *cand = find_pitch(templ, beg, stop, w->templ_size, true);
        unsigned dist = (unsigned)(templ - cand);
        /* No search span (no concealment) or no room: nothing to add. */
        if (dist == 0 || w->buf_cnt + dist > w->buf_size)
            break;
        cross_fade(w, w->merge_buf, n, templ, cand);
        /* The period after the candidate's seam goes behind the template's
         * seam, then the seam itself replaces the template. */
        memmove(templ + n, cand + n, dist * sizeof(w->buf[0]));
        memcpy(templ, w->merge_buf, n * sizeof(w->buf[0]));
        w->buf_cnt += dist;
        added += dist;
    }
    return added;
}

/* Removes at least del_cnt samples from buf (count samples) when it is
 * long enough; the count removed. */
unsigned compress(pjmedia_wsola *w, pj_int16_t buf[], unsigned count, unsigned del_cnt)
{
    const unsigned n = w->hanning_size;
    unsigned removed = 0;
    while (count > n + del_cnt) {
        pj_int16_t *start = buf + del_cnt - removed;
        pj_int16_t *end = start + w->samples_per_frame;
        if (end + n > buf + count)
            end = buf + count - n;
        pj_int16_t *cand = find_pitch(buf, start, end, w->templ_size, false);
        unsigned dist = (unsigned)(cand - buf);
        cross_fade(w, buf, n, buf, cand);
        memmove(buf + n, cand + n, (size_t)((buf + count) - (cand + n)) * sizeof(buf[0]));
        count -= dist;
        removed += dist;
        if (removed >= del_cnt)
            break;
    }
    return removed;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_wsola_create(pj_pool_t *pool, unsigned clock_rate,
                                         unsigned samples_per_frame, unsigned channel_count,
                                         unsigned options, pjmedia_wsola **p_wsola)
{
    if (!pool || !p_wsola || !clock_rate || !samples_per_frame || clock_rate > kMaxRate ||
        samples_per_frame >= clock_rate || !channel_count)
        return PJ_EINVAL;

    pjmedia_wsola *w = PJ_POOL_ZALLOC_T(pool, pjmedia_wsola);
    if (!w)
        return PJ_ENOMEM;
    w->clock_rate = clock_rate;
    w->samples_per_frame = samples_per_frame;
    w->channel_count = channel_count;
    w->options = options;
    w->buf_size = samples_per_frame * kBufFrames;
    w->hist_size = samples_per_frame * 3 / 2;
    unsigned templ = clock_rate * channel_count * kTemplMsec / 1000;
    if (templ > samples_per_frame)
        templ = samples_per_frame;
    w->templ_size = templ;
    w->hanning_size = templ;
    if (options & PJMEDIA_WSOLA_NO_PLC) {
        w->min_extra = 0;
        w->expand_min_dist = 0;
        w->expand_max_dist = 0;
    } else {
        w->min_extra = w->hanning_size;
        w->expand_min_dist = samples_per_frame / 2;
        w->expand_max_dist = samples_per_frame * 3 / 2;
    }
    w->max_expand_cnt = clock_rate * kMaxExpandMsec / 1000;

    w->buf = (pj_int16_t *)pj_pool_calloc(pool, w->buf_size, sizeof(pj_int16_t));
    w->merge_buf = (pj_int16_t *)pj_pool_calloc(pool, w->hanning_size + 1, sizeof(pj_int16_t));
    if (!w->buf || !w->merge_buf)
        return PJ_ENOMEM;
    if (!(options & PJMEDIA_WSOLA_NO_HANNING)) {
        unsigned n = w->hanning_size;
        w->hanning = (float *)pj_pool_calloc(pool, n + 1, sizeof(float));
        if (!w->hanning)
            return PJ_ENOMEM;
        for (unsigned i = 0; i < n; ++i)
            w->hanning[i] = (float)(0.5 - 0.5 * cos(2 * kPi * i / (2.0 * n - 1)));
    }
    if (!(options & PJMEDIA_WSOLA_NO_DISCARD)) {
        w->erase_buf = (pj_int16_t *)pj_pool_calloc(pool, samples_per_frame * kEraseFrames,
                                                    sizeof(pj_int16_t));
        if (!w->erase_buf)
            return PJ_ENOMEM;
    }
    pj_status_t status = pjmedia_wsola_reset(w, 0);
    if (status != PJ_SUCCESS)
        return status;
    *p_wsola = w;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_wsola_reset(pjmedia_wsola *w, unsigned options)
{
    if (!w || options != 0)
        return PJ_EINVAL;
    w->buf_cnt = w->min_extra + w->hist_size;
    memset(w->buf, 0, w->buf_cnt * sizeof(w->buf[0]));
    w->fade_out_pos = w->max_expand_cnt;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_wsola_save(pjmedia_wsola *w, pj_int16_t frm[], pj_bool_t prev_lost)
{
    if (!w || !frm)
        return PJ_EINVAL;
    const unsigned spf = w->samples_per_frame;
    const unsigned extra = w->min_extra;
    const bool fading = !(w->options & PJMEDIA_WSOLA_NO_FADING);

    /* The seam needs generated samples behind the history: a caller that
     * reports a loss without having generated any gets no cross-fade. */
    if (prev_lost && w->buf_cnt >= w->hist_size + 2 * extra) {
        w->buf_cnt = w->hist_size + 2 * extra;
        if (fading) {
            fade_out(w, w->buf + w->buf_cnt - 2 * extra, 2 * extra);
            fade_in(frm, extra, w->fade_out_pos * extra / w->max_expand_cnt);
        }
        if (extra) {
            cross_fade(w, frm, extra, w->buf + w->buf_cnt - extra, frm);
            w->buf_cnt -= extra;
        }
    } else if (fading && w->fade_out_pos < w->max_expand_cnt) {
        if (w->buf_cnt > w->hist_size)
            fade_out(w, w->buf + w->hist_size, w->buf_cnt - w->hist_size);
        fade_in(frm, extra, w->fade_out_pos * extra / w->max_expand_cnt);
    }
    w->fade_out_pos = w->max_expand_cnt;

    if (w->buf_cnt + spf > w->buf_size)
        return PJ_ETOOBIG;
    memcpy(w->buf + w->buf_cnt, frm, spf * sizeof(frm[0]));
    w->buf_cnt += spf;
    if (w->buf_cnt < w->hist_size + spf)
        return PJ_EBUG;
    memcpy(frm, w->buf + w->hist_size, spf * sizeof(frm[0]));
    drop_front(w, spf);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_wsola_generate(pjmedia_wsola *w, pj_int16_t frm[])
{
    if (!w || !frm)
        return PJ_EINVAL;
    const unsigned spf = w->samples_per_frame;
    const unsigned want = spf + 2 * w->min_extra;
    unsigned extra = w->buf_cnt > w->hist_size ? w->buf_cnt - w->hist_size : 0;
    if (extra < want)
        expand(w, want - extra);
    if (w->buf_cnt < w->hist_size + spf)
        return PJ_EINVALIDOP;
    memcpy(frm, w->buf + w->hist_size, spf * sizeof(frm[0]));
    drop_front(w, spf);
    if (!(w->options & PJMEDIA_WSOLA_NO_FADING))
        fade_out(w, frm, spf);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_wsola_discard(pjmedia_wsola *w, pj_int16_t buf1[],
                                          unsigned buf1_cnt, pj_int16_t buf2[],
                                          unsigned buf2_cnt, unsigned *erase_cnt)
{
    if (!w || !buf1 || !buf1_cnt || !erase_cnt || !*erase_cnt)
        return PJ_EINVAL;
    if (buf2_cnt && !buf2)
        return PJ_EINVAL;
    const unsigned big = w->samples_per_frame * kEraseFrames;
    const unsigned want = *erase_cnt;
    unsigned removed = 0;

    if (buf2_cnt == 0) {
        removed = compress(w, buf1, buf1_cnt, want);
    } else if (!w->erase_buf && buf1_cnt < big && buf2_cnt < big) {
        return PJ_EINVALIDOP;
    } else if (buf2_cnt >= big) {
        removed = compress(w, buf2, buf2_cnt, want);
    } else if (buf1_cnt >= big) {
        removed = compress(w, buf1, buf1_cnt, want);
        /* The hole at the end of part 1 takes the start of part 2; what is
         * left of part 2 moves to its front. */
        unsigned moved = removed < buf2_cnt ? removed : buf2_cnt;
        memcpy(buf1 + buf1_cnt - removed, buf2, moved * sizeof(buf2[0]));
        memmove(buf2, buf2 + moved, (buf2_cnt - moved) * sizeof(buf2[0]));
    } else {
        unsigned take2 = big - buf1_cnt;
        if (take2 > buf2_cnt)
            take2 = buf2_cnt;
        memcpy(w->erase_buf, buf1, buf1_cnt * sizeof(buf1[0]));
        memcpy(w->erase_buf + buf1_cnt, buf2, take2 * sizeof(buf2[0]));
        unsigned total = buf1_cnt + take2;
        removed = compress(w, w->erase_buf, total, want);
        /* The result, then part 2's untouched rest, laid out again over
         * part 1 and part 2. A read from part 2 is never behind a write to
         * it: the rest moves towards the front by the count removed. */
        unsigned left = total - removed;
        unsigned rest = buf2_cnt - take2;
        for (unsigned p = 0; p < left + rest; ++p) {
            pj_int16_t v = p < left ? w->erase_buf[p] : buf2[take2 + p - left];
            if (p < buf1_cnt)
                buf1[p] = v;
            else
                buf2[p - buf1_cnt] = v;
        }
    }
    *erase_cnt = removed;
    return removed > 0 ? PJ_SUCCESS : PJ_ETOOSMALL;
}

PJ_DEF(pj_status_t) pjmedia_wsola_get_info(const pjmedia_wsola *w, pjmedia_wsola_info *info)
{
    if (!w || !info)
        return PJ_EINVAL;
    info->buf_size = w->buf_size;
    info->hist_size = w->hist_size;
    info->templ_size = w->templ_size;
    info->hanning_size = w->hanning_size;
    info->min_extra = w->min_extra;
    info->expand_min_dist = w->expand_min_dist;
    info->expand_max_dist = w->expand_max_dist;
    info->max_expand_cnt = w->max_expand_cnt;
    info->buf_cnt = w->buf_cnt;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_wsola_destroy(pjmedia_wsola *w)
{
    (void)w;
    return PJ_SUCCESS;
}
