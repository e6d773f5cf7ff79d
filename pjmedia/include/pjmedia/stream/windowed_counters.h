/* Windowed counters: two counts per bucket over a sliding window of ten
 * buckets, read as the ratio b / a (the loss tracker counts judged and lost
 * packets). Allocated once from the owner's pool and used under the owner's
 * lock. Times are meter_clock timestamps, NULL meaning now. */
#ifndef __PJMEDIA_STREAM_WINDOWED_COUNTERS_H__
#define __PJMEDIA_STREAM_WINDOWED_COUNTERS_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

#define WINDOWED_COUNTERS_BUCKETS 10

typedef struct windowed_counters_pair
{
    pj_int32_t a;
    pj_int32_t b;
} windowed_counters_pair;

typedef struct windowed_counters
{
    windowed_counters_pair bucket[WINDOWED_COUNTERS_BUCKETS];
    pj_uint64_t bucket_end;      /* end of the current bucket, 0 = idle */
    pj_uint32_t bucket_ms;       /* window / 10 */
    pj_uint32_t sum_a;
    pj_uint32_t sum_b;
    pj_uint8_t cur;
    pj_uint8_t oldest;
} windowed_counters;

/* PJ_EINVAL for a missing pool or out pointer or a zero window, PJ_ENOMEM. */
PJ_DECL(pj_status_t) windowed_counters_create(pj_pool_t *pool, pj_uint32_t window_ms,
                                              windowed_counters **out);

/* The memory stays with the pool; this only forgets the samples. */
PJ_DECL(pj_status_t) windowed_counters_destroy(windowed_counters *c);

/* Forgets every sample, keeping the bucket length. */
PJ_DECL(pj_status_t) windowed_counters_reset(windowed_counters *c);

/* Adds a and b at t. Negative counts are refused with PJ_EINVAL; counts
 * saturate rather than wrap. */
PJ_DECL(pj_status_t) windowed_counters_add(windowed_counters *c, pj_int32_t a,
                                           pj_int32_t b, const pj_timestamp *t);

/* Sum of b over sum of a in the window at t; 0 when a sums to 0 or without
 * counters. */
PJ_DECL(float) windowed_counters_get_ratio(windowed_counters *c, const pj_timestamp *t);

PJ_END_DECL

#endif /* __PJMEDIA_STREAM_WINDOWED_COUNTERS_H__ */
