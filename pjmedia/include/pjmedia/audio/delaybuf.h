/* The delay buffer: a locked FIFO of 16-bit samples between a producer and
 * a consumer on different clocks, one frame at a time. It learns from the
 * runs of puts and gets how much it needs to hold and, with WSOLA, shrinks
 * itself smoothly when it holds more and makes up audio when it runs dry;
 * as a simple FIFO it drops the oldest samples and fills with zeros. */
#ifndef __PJMEDIA_AUDIO_DELAYBUF_H__
#define __PJMEDIA_AUDIO_DELAYBUF_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct pjmedia_delay_buf pjmedia_delay_buf;

enum pjmedia_delay_buf_flag
{
    /* A plain FIFO: no time stretching. */
    PJMEDIA_DELAY_BUF_SIMPLE_FIFO = 1
};

/* What creation derived and what is held now; sizes in samples. */
typedef struct pjmedia_delay_buf_info
{
    unsigned samples_per_frame;
    unsigned channel_count;
    unsigned ptime;             /* frame time, ms */
    unsigned max_delay;         /* ms, after the 400 ms default */
    unsigned max_cnt;
    unsigned eff_cnt;
    unsigned buf_cnt;
    pj_bool_t has_wsola;
} pjmedia_delay_buf_info;

/* name: NULL for "delaybuf"; at most 31 characters are kept. A maximum
 * delay under one frame time becomes the larger of 400 ms and a frame
 * time. 70004 for a missing pool or output, a zero rate, frame size or
 * channel count, or a frame shorter than 1 ms. */
PJ_DECL(pj_status_t) pjmedia_delay_buf_create(pj_pool_t *pool, const char *name,
                                              unsigned clock_rate, unsigned samples_per_frame,
                                              unsigned channel_count, unsigned max_delay,
                                              unsigned options, pjmedia_delay_buf **p_b);

/* frame holds samples_per_frame samples; with WSOLA it is used as scratch
 * (it comes back holding an older frame). */
PJ_DECL(pj_status_t) pjmedia_delay_buf_put(pjmedia_delay_buf *b, pj_int16_t frame[]);

/* Always fills a whole frame: an underflow is counted and made up. */
PJ_DECL(pj_status_t) pjmedia_delay_buf_get(pjmedia_delay_buf *b, pj_int16_t frame[]);

PJ_DECL(pj_status_t) pjmedia_delay_buf_reset(pjmedia_delay_buf *b);

/* Underflows and overflows per second since creation (0 and 0 before a
 * millisecond has passed); the totals go to the log. */
PJ_DECL(pj_status_t) pjmedia_delay_buf_get_stats(pjmedia_delay_buf *b, unsigned *underflows,
                                                 unsigned *overflows);

PJ_DECL(pj_status_t) pjmedia_delay_buf_get_info(pjmedia_delay_buf *b,
                                                pjmedia_delay_buf_info *info);

PJ_DECL(pj_status_t) pjmedia_delay_buf_destroy(pjmedia_delay_buf *b);

PJ_END_DECL

#endif /* __PJMEDIA_AUDIO_DELAYBUF_H__ */
