/* The packet-reordering estimator of the streams.
 *
 * It measures how late out-of-order packets arrive after the latest
 * in-order one and keeps a forgetting histogram of those delays in 10 ms
 * bins; the target delay is the first bin at which the histogram reaches
 * the chosen percentile. No lock inside: the stream serialises the calls. */
#ifndef __PJMEDIA_STREAM_PKT_REORDER_ESTIMATOR_H__
#define __PJMEDIA_STREAM_PKT_REORDER_ESTIMATOR_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/stream/ko_rtp_session.h>

PJ_BEGIN_DECL

#define PKT_REORDER_BINS 10
#define PKT_REORDER_BIN_MS 10
#define PKT_REORDER_DEFAULT_DELAY_MS 10
#define PKT_REORDER_FORGET_Q15 31785
#define PKT_REORDER_WINDOW 64

/* The caller's clock; NULL means the system's. */
typedef void pkt_reorder_clock_fn(void *user_data, pj_timestamp *now);

typedef struct pkt_reorder_estimator
{
    pj_int32_t bins[PKT_REORDER_BINS];  /* Q30, summing to 2^30 once settled */
    pj_int32_t forget_q15;
    pj_int32_t percentile_q30;          /* negative: FEC-recovered packets skipped */
    pj_int32_t target_ms;
    const char *name;
    pj_uint64_t arrived;                /* bit per sequence of the window */
    pj_uint16_t head_bit;
    pj_uint16_t head_seq;
    pj_timestamp last_in_order;
    pkt_reorder_clock_fn *clock;
    void *clock_user;
} pkt_reorder_estimator;

/* percent is clamped to -100..100. PJ_EINVAL for a missing pool or out,
 * PJ_ENOMEM when the pool fails. */
PJ_DECL(pj_status_t) pkt_reorder_estimator_create(pj_pool_t *pool, const char *name,
                                                  float percent,
                                                  pkt_reorder_estimator **out);

PJ_DECL(pj_status_t) pkt_reorder_estimator_set_clock(pkt_reorder_estimator *est,
                                                     pkt_reorder_clock_fn *clock,
                                                     void *user_data);

/* One arrival: seq with the status the RTP sequence record gave it. PJ_ENOTSUP with a zero percentile, PJ_EIGNORED for an arrival
 * that does not count (FEC-recovered when those are skipped, bad,
 * duplicate, restart). */
PJ_DECL(pj_status_t) pkt_reorder_estimator_update(pkt_reorder_estimator *est,
                                                  pj_uint16_t seq,
                                                  const pjmedia_rtp_seq_status *seq_st,
                                                  pj_bool_t fec_recovered);

/* The target in ms; the default without an estimator. */
PJ_DECL(pj_int32_t) pkt_reorder_estimator_get_delay(const pkt_reorder_estimator *est);

PJ_END_DECL

#endif
