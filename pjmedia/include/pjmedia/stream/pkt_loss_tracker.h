/* Packet-loss tracker: judges each RTP sequence as received or lost once it
 * falls the reorder depth behind the highest sequence seen, and reports the
 * loss ratio over a time window. Allocated once from the owner's pool and
 * used under the owner's lock. Times are meter_clock timestamps, NULL
 * meaning now. */
#ifndef __PJMEDIA_STREAM_PKT_LOSS_TRACKER_H__
#define __PJMEDIA_STREAM_PKT_LOSS_TRACKER_H__

#include <pjmedia/stream/windowed_counters.h>

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

#define PKT_LOSS_TRACKER_SLOTS     100
#define PKT_LOSS_TRACKER_MAX_DEPTH 99
/* A larger step either way is a new sequence origin, not loss. */
#define PKT_LOSS_TRACKER_MAX_JUMP  500

typedef struct pkt_loss_tracker
{
    pj_int32_t depth;            /* 1..99 */
    pj_int32_t window_ms;
    pj_int32_t started;          /* set by the first judgement */
    pj_int32_t slot[PKT_LOSS_TRACKER_SLOTS];    /* sequence, -1 = empty */
    pj_int32_t highest;          /* -1 = none yet */
    /* The highest sequence counted on without the 16-bit wrap, modulo
     * 100 * 65536, so slots stay consecutive across a wrap. */
    pj_int32_t highest_ext;
    pj_uint64_t lost_total;
    windowed_counters *counters; /* a = judged, b = lost */
} pkt_loss_tracker;

/* PJ_EINVAL for a missing pool or out pointer, or a depth or window that is
 * not positive; PJ_ENOMEM. A depth above 99 is clamped to 99. */
PJ_DECL(pj_status_t) pkt_loss_tracker_create(pj_pool_t *pool, int depth, int window_ms,
                                             pkt_loss_tracker **out);

/* The memory stays with the pool; this only forgets the state. */
PJ_DECL(pj_status_t) pkt_loss_tracker_destroy(pkt_loss_tracker *tr);

PJ_DECL(pj_status_t) pkt_loss_tracker_reset(pkt_loss_tracker *tr);

/* One received sequence (0..65535) at t; PJ_EINVAL for one out of range. */
PJ_DECL(pj_status_t) pkt_loss_tracker_on_rx_seq(pkt_loss_tracker *tr, int seq,
                                                const pj_timestamp *t);

/* Lost over judged packets in the window at t; 0 without a tracker. */
PJ_DECL(float) pkt_loss_tracker_get_loss_ratio(pkt_loss_tracker *tr, const pj_timestamp *t);

/* Packets judged lost since create or reset; 0 without a tracker. */
PJ_DECL(pj_uint64_t) pkt_loss_tracker_get_lost_count(const pkt_loss_tracker *tr);

PJ_END_DECL

#endif /* __PJMEDIA_STREAM_PKT_LOSS_TRACKER_H__ */
