/* The jitter buffer's record and what its modules share: create, destroy,
 * put, get, peek, resets, DTX and the clock (jbuf.cpp), the frame list
 * (jbuf_framelist.cpp), the level, prefetch, discarding, histograms,
 * disorder threshold and peaks (jbuf_level.cpp), the statistics, state
 * record, summary and delay log (jbuf_stat.cpp) and the NACK builders
 * (jbuf_nack.cpp). Private to the stream folder and its tests. */
#ifndef __PJMEDIA_STREAM_JBUF_INT_H__
#define __PJMEDIA_STREAM_JBUF_INT_H__

#include <pjmedia/stream/jbuf.h>

#include <pj/math.h>
#include <pj/os.h>
#include <pj/types.h>

const int kJbNoOrigin = -9999;
const int kJbResetDistance = 3000;
const unsigned kJbDisorderBins = 20;
/* Tries of a put that had to make room; the list is reset after them. */
const int kJbPutRetries = 4;
const unsigned kJbHistUnit = 64;    /* one 20-ms sample */
const pj_uint64_t kJbHistNorm = 65536;

enum { JB_OP_NONE = -1, JB_OP_PUT = 1, JB_OP_GET = 2 };
enum { JB_STATUS_INIT = 0, JB_STATUS_PROCESSING = 1 };

/* Division by a divisor fixed when the buffer is made (the clock's ticks
 * per ms, the frame time): a multiply and shifts that give the quotients of
 * '/' for every dividend, as a compiler does for a constant. Every put and
 * get turns several times into ms and frames, and a divide is slow. */
struct jb_divider
{
    pj_uint64_t magic;              /* 0: a power of two, a shift alone */
    unsigned shift;
    pj_bool_t add;                  /* the 65-bit magic: add back before the shift */
};

/* d at least 1. */
void jb_divider_init(jb_divider *dv, pj_uint64_t d);

inline pj_uint64_t jb_div(const jb_divider *dv, pj_uint64_t n)
{
    if (dv->magic == 0)
        return n >> dv->shift;
    pj_uint64_t q = (pj_uint64_t)(((unsigned __int128)dv->magic * n) >> 64);
    if (dv->add)
        return (((n - q) >> 1) + q) >> dv->shift;
    return q >> dv->shift;
}

struct jb_framelist
{
    unsigned ptime;
    unsigned frame_size;
    unsigned max_count;
    pj_uint8_t *content;
    pj_uint32_t *types;
    pjmedia_frame *frames;
    pj_uint64_t *arrival;
    pj_uint32_t *get_hist;
    pj_uint32_t *put_hist;
    pj_uint64_t get_sum, put_sum;   /* running totals of the two histograms */
    unsigned get_top, put_top;      /* no bin at or above is non-zero */
    pj_uint8_t percentile;
    unsigned head;
    unsigned size;
    unsigned discarded;
    int origin;
    int reference;
    int highest;
    pj_uint32_t disorder_hist[kJbDisorderBins];
    int disorder_start;
    int disorder_thr;
    int elastic;                    /* jb_elastic_level() of disorder_thr */
    int disorder_floor;
    int disorder_min;
    float elastic_ratio;
    pj_uint32_t discard_total;
    int get_target, put_target, level_target;
    pj_uint64_t last_cutoff_log;
    int min_delay;
    const char *name;
    pj_bool_t video;
    pj_bool_t celt_support;
    /* Peak tracking. */
    pj_uint8_t pk_num, pk_trigger, pk_count, pk_pos, pk_agg;
    unsigned pk_max_hold, pk_max_period, pk_threshold;
    pj_uint32_t *pk_entries;
    pj_uint32_t pk_last;
    pj_uint32_t pk_largest;
    pj_bool_t eff_size_fix;
};

struct pjmedia_jbuf
{
    char name[32];
    unsigned frame_size;
    unsigned ptime;
    unsigned samples_per_ms;
    unsigned capacity;
    pj_bool_t video;
    int init_prefetch, min_prefetch, max_prefetch;
    int max_burst;
    int min_shrink_gap;
    int discard_algo;
    pj_bool_t discard_speech;
    int stretch;
    pj_bool_t stretch_armed;
    int disorder_max;
    int disorder_interval;
    float disorder_percentile;
    int max_playout_dist;
    pj_bool_t celt_support;
    pj_bool_t fec_lookahead;
    jb_framelist fl;
    int level, max_level, stable_count, last_op, eff_level, prefetch;
    pj_bool_t prefetching, disorder_wait, dtx, dtx_adjust_pending;
    int status, init_cycles;
    int last_discard_seq, discard_gap;
    pj_math_stat delay, delay_r, uniform, uniform_r, burst, burst_r;
    pj_uint32_t lost, discard, empty, lost_pip, empty_pip, stretched, gets, puts;
    pj_uint64_t last_put, last_get, last_hist_discard;
    pj_uint32_t last_put_ts;
    pj_bool_t has_put_ts;
    int nack_pos;
    int celt_pending;
    pj_bool_t pip;
    pjmedia_jbuf_clock_func *clock;
    void *clock_user;
    jb_divider per_ms;              /* by the clock's ticks per ms */
    jb_divider per_frame;           /* by ptime */
};

/* The clock: now in ticks, ticks to ms, now in ms. */
inline pj_uint64_t jb_now_ticks(const pjmedia_jbuf *jb)
{
    pj_timestamp t;
    t.u64 = 0;
    if (jb->clock)
        jb->clock(jb->clock_user, &t);
    else
        pj_get_timestamp(&t);
    return t.u64;
}

inline pj_uint64_t jb_ms_of(const pjmedia_jbuf *jb, pj_uint64_t ticks)
{
    return jb_div(&jb->per_ms, ticks);
}

inline pj_uint64_t jb_now_ms(const pjmedia_jbuf *jb) { return jb_ms_of(jb, jb_now_ticks(jb)); }

/* ms since a time of jb_now_ms(), 0 when that is not earlier. */
inline pj_uint64_t jb_ms_since(const pjmedia_jbuf *jb, pj_uint64_t then_ms)
{
    pj_uint64_t n = jb_now_ms(jb);
    return n > then_ms ? n - then_ms : 0;
}

/* The frame list (jbuf_framelist.cpp). Offsets are below the capacity
 * but for a caller's wrong one: no division on the way of every put and
 * get. */
inline unsigned jb_slot_of(const jb_framelist *fl, unsigned i)
{
    unsigned s = fl->head + i;
    if (s < fl->max_count)
        return s;
    return s - fl->max_count < fl->max_count ? s - fl->max_count : s % fl->max_count;
}

/* Only a put fills a slot's record, and only the records of normal and
 * CELT slots are read whole; a put over a slot marked discarded while it
 * was empty reads its bit information. That alone is cleared: clearing
 * the whole record cost a put and get more than the copy of the bytes. */
inline void jb_clear_slot(jb_framelist *fl, unsigned slot)
{
    fl->types[slot] = PJMEDIA_JB_MISSING_FRAME;
    fl->frames[slot].bit_info = 0;
}

void jb_framelist_reset(jb_framelist *fl);
/* Counts the discarded slots again. */
void jb_recount_discarded(jb_framelist *fl);

/* Frames in the list less the discarded ones. Every put and get asks, and
 * some twice: the recount is only for a count that went wrong. */
inline int jb_eff_size(pjmedia_jbuf *jb)
{
    jb_framelist *fl = &jb->fl;
    if (fl->eff_size_fix && fl->discarded > fl->size)
        jb_recount_discarded(fl);
    return (int)fl->size - (int)fl->discarded;
}

/* Removes up to n frames from the head; the frames removed. */
unsigned jb_remove_head(jb_framelist *fl, unsigned n);
/* Frame s into the list as type, size bytes of it (at most the slot); the
 * list's status. */
pj_status_t jb_framelist_put_at(pjmedia_jbuf *jb, int s, const pjmedia_frame *frame,
                                pj_size_t size, pj_uint32_t type);
pj_status_t jb_framelist_discard(pjmedia_jbuf *jb, int seq);
/* Marks the first silent or unexpected frame discarded: PJ_SUCCESS, or
 * PJ_EPENDING for a CELT frame, PJ_ENOTFOUND when there is none. */
pj_status_t jb_framelist_discard_droppable(pjmedia_jbuf *jb);
void jb_framelist_discard_missing(jb_framelist *fl);

/* The level and discarding (jbuf_level.cpp). */
void jb_peaks_forget(jb_framelist *fl);
void jb_disorder_update(pjmedia_jbuf *jb, int s);
/* Sets the disorder threshold and the elastic level that follows it. */
void jb_set_disorder_thr(jb_framelist *fl, int thr);

inline int jb_elastic_level(const jb_framelist *fl) { return fl->elastic; }
/* The put bookkeeping after a primary frame of RTP timestamp ts. */
void jb_update_put(pjmedia_jbuf *jb, pj_uint32_t ts);

/* A get that found no frame to play. */
inline void jb_count_empty(pjmedia_jbuf *jb)
{
    ++jb->empty;
    if (jb->pip)
        ++jb->empty_pip;
}

#endif /* __PJMEDIA_STREAM_JBUF_INT_H__ */
