/* The delay buffer over a circular buffer of samples; WSOLA shrinks it
 * across the buffer's two contiguous parts. */
#include <pjmedia/audio/delaybuf.h>

#include <pjmedia/audio/wsola.h>
#include <pjmedia/clock.h>

#include <pj/errno.h>
#include <pj/lock.h>
#include <pj/log.h>
#include <pj/string.h>

#include <string.h>

namespace {

// Evens out audio between a producer calling put and a consumer calling get at irregular moments,
// using a ring of 16-bit samples under one lock. With WSOLA, a put or get first updates a
// run-length estimate of how irregular the calls are, and that estimate sets the fill the buffer
// aims for. Puts then trim surplus audio, and a get that finds too little has audio generated. As
// a simple FIFO it only drops the oldest samples when full and pads with silence when short.
// Nothing may use the buffer once destroy has begun.
constexpr unsigned kDefaultMaxDelayMsec = 400;
constexpr int kRecalcMsec = 2000;
constexpr unsigned kNameLen = 31;

enum op_kind
{
    OP_NONE,
    OP_PUT,
    OP_GET
};

} // namespace

// Lives in the caller's pool. Between calls start < max_cnt and cnt <= max_cnt hold, and max_cnt
// is at least samples_per_frame, so a frame fits once enough old samples are gone.
struct pjmedia_delay_buf
{
    char obj_name[kNameLen + 1];
    /* A leaf lock outside the engine's order: producer and consumer take it
     * only around one operation, never while taking another lock and never
     * across a callback (the bridge and the sound port call in holding
     * theirs). Recursive, as its users may nest a reset in a get. */
    pj_lock_t *lock;
    unsigned samples_per_frame;
    unsigned ptime;
    unsigned channel_count;
    unsigned max_delay;

    pj_int16_t *buf;            /* circular, max_cnt samples */
    unsigned start;             /* index of the oldest sample */
    unsigned cnt;
    unsigned max_cnt;
    // The fill aimed for, in samples. It starts at half of max_cnt and then follows the longest
    // runs seen.
    unsigned eff_cnt;

    // Length of the current run of same-kind calls: after put, put, get it is 1, and the finished
    // run counted 2.
    unsigned level;
    op_kind last_op;
    unsigned max_level;
    // Milliseconds of audio left before eff_cnt is worked out again.
    int recalc_timer;

    // Counts gets that found less than one frame, even where WSOLA covered the gap.
    pj_uint32_t underflow;
    // Counts puts that had to drop samples; a put for which shrinking made enough room does not
    // count.
    pj_uint32_t overflow;
    pjmedia_clock_src created;  /* counts ms from creation on the media clock's timer */

    // Null in simple FIFO mode; the other functions test this pointer to tell the modes apart.
    pjmedia_wsola *wsola;
};

namespace {

/* The held samples as up to two contiguous parts, oldest first. */
void read_regions(pjmedia_delay_buf *b, pj_int16_t **r1, unsigned *c1, pj_int16_t **r2,
                  unsigned *c2)
{
    *r1 = b->buf + b->start;
    // With max_cnt 3200, start 3040 and cnt 320 the data wraps: 160 samples at the end of the
    // ring, then 160 from index 0.
    if (b->start + b->cnt <= b->max_cnt) {
        *c1 = b->cnt;
        *r2 = nullptr;
        *c2 = 0;
    } else {
        *c1 = b->max_cnt - b->start;
        *r2 = b->buf;
        *c2 = b->cnt - *c1;
    }
}

// n is clamped to what is held, so cnt cannot wrap below zero.
void drop_oldest(pjmedia_delay_buf *b, unsigned n)
{
    if (n > b->cnt)
        n = b->cnt;
    b->start = (b->start + n) % b->max_cnt;
    b->cnt -= n;
}

/* The caller made room. */
void append(pjmedia_delay_buf *b, const pj_int16_t frame[], unsigned n)
{
    unsigned at = (b->start + b->cnt) % b->max_cnt;
    // Copy up to the end of the ring first, then the rest from index 0; without a wrap the second
    // copy has length zero.
    unsigned first = b->max_cnt - at < n ? b->max_cnt - at : n;
    memcpy(b->buf + at, frame, first * sizeof(frame[0]));
    memcpy(b->buf, frame + first, (n - first) * sizeof(frame[0]));
    b->cnt += n;
}

// The caller ensures n <= cnt; otherwise stale samples would be copied out before drop_oldest
// clamps.
void take(pjmedia_delay_buf *b, pj_int16_t frame[], unsigned n)
{
    unsigned first = b->max_cnt - b->start < n ? b->max_cnt - b->start : n;
    memcpy(frame, b->buf + b->start, first * sizeof(frame[0]));
    memcpy(frame + first, b->buf, (n - first) * sizeof(frame[0]));
    drop_oldest(b, n);
}

void shrink(pjmedia_delay_buf *b, unsigned n)
{
    pj_int16_t *r1, *r2;
    unsigned c1, c2;
    read_regions(b, &r1, &c1, &r2, &c2);
    if (c1 == 0)
        return;
    unsigned erase = n;
    // WSOLA compacts the audio in place and sets erase to what it really removed, which may be
    // less than n. As start stays put, only cnt has to follow.
    if (pjmedia_wsola_discard(b->wsola, r1, c1, r2, c2, &erase) == PJ_SUCCESS && erase > 0)
        b->cnt -= erase < b->cnt ? erase : b->cnt;
}

/* The run-length bookkeeping behind the effective size. */
void update(pjmedia_delay_buf *b, op_kind op)
{
    if (!b->wsola)
        return;
    if (b->last_op == op) {
        ++b->level;
        return;
    }
    if (b->level > b->max_level)
        b->max_level = b->level;
    // A put run and a get run cover the same stretch of audio, so each is charged at half its
    // length. Strict alternation at 20 ms costs 10 per call, and the 2000 ms last about 200 calls,
    // or 2 seconds of audio.
    b->recalc_timer -= (int)(b->level * b->ptime / 2);
    b->last_op = op;
    b->level = 1;

    if (b->recalc_timer <= 0) {
        unsigned fresh = b->max_level * b->samples_per_frame;
        // Growth is followed quickly and decline slowly. With fresh = 480, an eff_cnt of 160 rises
        // to (160 + 1440) / 4 = 400, while 1600 only falls to (480 + 4800) / 4 = 1320.
        if (b->eff_cnt < fresh)
            b->eff_cnt = (b->eff_cnt + 3 * fresh) / 4;
        else
            b->eff_cnt = (fresh + 3 * b->eff_cnt) / 4;
        unsigned ch = b->channel_count;
        // Round up to a multiple of the channel count: 401 becomes 402 for two channels.
        b->eff_cnt = (b->eff_cnt + ch - 1) / ch * ch;
        b->max_level = 0;
        b->recalc_timer = kRecalcMsec;
    }

    // Checked before the new frame goes in. With 160-sample frames and eff_cnt 400, trimming
    // starts at 561 held samples and asks for 80 per put, so a surplus fades out gradually.
    if (op == OP_PUT && b->cnt > b->samples_per_frame + b->eff_cnt) {
        unsigned before = b->cnt;
        shrink(b, b->samples_per_frame / 2);
        PJ_LOG(4, (b->obj_name, "Buffer size adjusted from %d to %d (eff_cnt=%d)", before,
                   b->cnt, b->eff_cnt));
    }
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_delay_buf_create(pj_pool_t *pool, const char *name,
                                             unsigned clock_rate, unsigned samples_per_frame,
                                             unsigned channel_count, unsigned max_delay,
                                             unsigned options, pjmedia_delay_buf **p_b)
{
    if (!pool || !p_b || !clock_rate || !samples_per_frame || !channel_count)
        return PJ_EINVAL;
    /* Every size below divides by the frame time. */
    unsigned ptime = (unsigned)((pj_uint64_t)samples_per_frame * 1000 / clock_rate /
                                channel_count);
    if (ptime == 0) {
        PJ_LOG(2, ("delaybuf", "Frame of %u samples at %u Hz is under 1 ms", samples_per_frame,
                   clock_rate));
        return PJ_EINVAL;
    }
    pjmedia_delay_buf *b = PJ_POOL_ZALLOC_T(pool, pjmedia_delay_buf);
    if (!b)
        return PJ_ENOMEM;
    pj_ansi_strncpy(b->obj_name, name ? name : "delaybuf", kNameLen);
    b->obj_name[kNameLen] = '\0';
    b->samples_per_frame = samples_per_frame;
    b->channel_count = channel_count;
    b->ptime = ptime;
    unsigned given = max_delay;
    // A limit shorter than one frame, zero included, selects the default, raised to ptime if
    // frames are longer than that. This keeps max_cnt at one frame or more.
    if (max_delay < ptime)
        max_delay = ptime > kDefaultMaxDelayMsec ? ptime : kDefaultMaxDelayMsec;
    b->max_delay = max_delay;
    // For 160 samples of 20 ms and a 400 ms limit this gives 3200 samples.
    pj_uint64_t max_cnt = (pj_uint64_t)samples_per_frame * max_delay / ptime;
    // With this bound, sums such as start + cnt and cnt + samples_per_frame stay within 32-bit
    // unsigned range.
    if (max_cnt > 0x7FFFFFFF)
        return PJ_EINVAL;
    b->max_cnt = (unsigned)max_cnt;
    b->eff_cnt = b->max_cnt / 2;
    b->recalc_timer = kRecalcMsec;
    b->last_op = OP_NONE;

    b->buf = (pj_int16_t *)pj_pool_calloc(pool, b->max_cnt, sizeof(pj_int16_t));
    if (!b->buf)
        return PJ_ENOMEM;

    pj_status_t status;
    if (!(options & PJMEDIA_DELAY_BUF_SIMPLE_FIFO)) {
        status = pjmedia_wsola_create(pool, clock_rate, samples_per_frame, 1,
                                      PJMEDIA_WSOLA_NO_FADING, &b->wsola);
        if (status != PJ_SUCCESS)
            return status;
        PJ_LOG(4, (b->obj_name, "Using delay buffer with WSOLA."));
    } else {
        PJ_LOG(4, (b->obj_name, "Using simple FIFO delay buffer."));
    }

    status = pj_lock_create_recursive_mutex(pool, b->obj_name, &b->lock);
    if (status != PJ_SUCCESS)
        return status;
    status = pjmedia_clock_src_init(&b->created, 0, 1000, 0);
    if (status != PJ_SUCCESS) {
        pj_lock_destroy(b->lock);
        return status;
    }
    PJ_LOG(4, (b->obj_name,
               "Delay buffer created, clock_rate %d, samples_per_frame %d, channel_count %d, "
               "max_delay %d, options %d, max_cnt %d, max_delay %d",
               clock_rate, samples_per_frame, channel_count, given, options, b->max_cnt,
               b->max_delay));
    *p_b = b;
    return PJ_SUCCESS;
}

// frame must hold samples_per_frame writable samples, as WSOLA may alter it before it is stored.
// If saving it to WSOLA fails, the frame is not queued.
PJ_DEF(pj_status_t) pjmedia_delay_buf_put(pjmedia_delay_buf *b, pj_int16_t frame[])
{
    if (!b || !frame)
        return PJ_EINVAL;
    const unsigned spf = b->samples_per_frame;
    pj_lock_acquire(b->lock);
    if (b->wsola) {
        update(b, OP_PUT);
        pj_status_t status = pjmedia_wsola_save(b->wsola, frame, PJ_FALSE);
        if (status != PJ_SUCCESS) {
            pj_lock_release(b->lock);
            return status;
        }
    }
    if (b->cnt + spf > b->max_cnt) {
        if (b->wsola)
            shrink(b, b->cnt + spf - b->max_cnt);
        // Checked again because shrinking may free less than was asked; whatever is still in the
        // way is dropped, oldest first.
        if (b->cnt + spf > b->max_cnt) {
            unsigned erase = b->cnt + spf - b->max_cnt;
            drop_oldest(b, erase);
            ++b->overflow;
            PJ_LOG(4, (b->obj_name, "%sDropping %d eldest samples, buf_cnt=%d",
                       b->wsola ? "Shrinking failed or insufficient. " : "", erase, b->cnt));
        }
    }
    append(b, frame, spf);
    pj_lock_release(b->lock);
    return PJ_SUCCESS;
}

// Fills a whole frame and returns success even on underflow, so a caller learns of shortages only
// through the statistics.
PJ_DEF(pj_status_t) pjmedia_delay_buf_get(pjmedia_delay_buf *b, pj_int16_t frame[])
{
    if (!b || !frame)
        return PJ_EINVAL;
    const unsigned spf = b->samples_per_frame;
    pj_lock_acquire(b->lock);
    if (b->wsola)
        update(b, OP_GET);

    if (b->cnt < spf) {
        ++b->underflow;
        bool made_up = false;
        if (b->wsola) {
            pj_status_t status = pjmedia_wsola_generate(b->wsola, frame);
            /* Behind what is held it must fit: a buffer of one frame cannot
             * take it. */
            if (status == PJ_SUCCESS && (b->cnt == 0 || b->cnt + spf <= b->max_cnt)) {
                // With nothing held, the generated frame is the output and bypasses the ring.
                if (b->cnt == 0) {
                    pj_lock_release(b->lock);
                    return PJ_SUCCESS;
                }
                // Queue the generated audio behind the real samples so that those play first. With
                // 80 held and 160-sample frames, the get returns 80 real and 80 generated samples
                // and leaves 80 generated ones.
                append(b, frame, spf);
                made_up = true;
            } else if (status != PJ_SUCCESS) {
                PJ_LOG(4, (b->obj_name, "Error generating frame, status=%d", status));
            }
        }
        // Last resort, and the normal path for a simple FIFO: hand out what is held and fill the
        // rest with zeros.
        if (!made_up) {
            unsigned held = b->cnt;
            take(b, frame, held);
            memset(frame + held, 0, (spf - held) * sizeof(frame[0]));
            pj_lock_release(b->lock);
            return PJ_SUCCESS;
        }
    }
    take(b, frame, spf);
    pj_lock_release(b->lock);
    return PJ_SUCCESS;
}

// Empties the ring and zeroes the counters; eff_cnt and the run lengths carry over.
PJ_DEF(pj_status_t) pjmedia_delay_buf_reset(pjmedia_delay_buf *b)
{
    if (!b)
        return PJ_EINVAL;
    pj_lock_acquire(b->lock);
    b->recalc_timer = kRecalcMsec;
    b->underflow = 0;
    b->overflow = 0;
    b->start = 0;
    b->cnt = 0;
    if (b->wsola)
        pjmedia_wsola_reset(b->wsola, 0);
    pj_lock_release(b->lock);
    return PJ_SUCCESS;
}

// Reports events per second since creation, not totals: 120 underflows in 60000 ms give 2, and
// fractions are cut off.
PJ_DEF(pj_status_t) pjmedia_delay_buf_get_stats(pjmedia_delay_buf *b, unsigned *underflows,
                                                unsigned *overflows)
{
    if (!b || !underflows || !overflows)
        return PJ_EINVAL;
    pj_lock_acquire(b->lock);
    PJ_LOG(4, (b->obj_name, "pjmedia_delay_buf_get_stats total underflow = %d, "
                            "total overflow = %d", b->underflow, b->overflow));
    pj_timestamp now;
    pj_uint64_t ms = 0;
    if (pjmedia_clock_src_get_current_timestamp(&b->created, &now) == PJ_SUCCESS)
        ms = now.u64;
    // Covers both a failed clock read and a call within the first millisecond, either of which
    // would divide by zero.
    if (ms == 0) {
        *underflows = 0;
        *overflows = 0;
    } else {
        *underflows = (unsigned)((pj_uint64_t)b->underflow * 1000 / ms);
        *overflows = (unsigned)((pj_uint64_t)b->overflow * 1000 / ms);
    }
    pj_lock_release(b->lock);
    return PJ_SUCCESS;
}

// Copies the fields under the lock so that they belong to the same moment.
PJ_DEF(pj_status_t) pjmedia_delay_buf_get_info(pjmedia_delay_buf *b,
                                               pjmedia_delay_buf_info *info)
{
    if (!b || !info)
        return PJ_EINVAL;
    pj_lock_acquire(b->lock);
    info->samples_per_frame = b->samples_per_frame;
    info->channel_count = b->channel_count;
    info->ptime = b->ptime;
    info->max_delay = b->max_delay;
    info->max_cnt = b->max_cnt;
    info->eff_cnt = b->eff_cnt;
    info->buf_cnt = b->cnt;
    info->has_wsola = b->wsola != nullptr;
    pj_lock_release(b->lock);
    return PJ_SUCCESS;
}

// Frees no memory itself, since the structure and samples belong to the pool given to create.
PJ_DEF(pj_status_t) pjmedia_delay_buf_destroy(pjmedia_delay_buf *b)
{
    if (!b)
        return PJ_EINVAL;
    pj_lock_acquire(b->lock);
    if (b->wsola) {
        pjmedia_wsola_destroy(b->wsola);
        b->wsola = nullptr;
    }
    // The lock must be released before it is destroyed on the next line.
    pj_lock_release(b->lock);
    return pj_lock_destroy(b->lock);
}
