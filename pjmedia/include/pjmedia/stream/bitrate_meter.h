/* Windowed bitrate meter: bits added per time bucket over a sliding window
 * of ten buckets. Embedded by value in its owner and used under the
 * owner's lock; nothing here allocates. Times are meter_clock timestamps,
 * NULL meaning now. */
#ifndef __PJMEDIA_STREAM_BITRATE_METER_H__
#define __PJMEDIA_STREAM_BITRATE_METER_H__

#include <pj/types.h>

PJ_BEGIN_DECL

#define BITRATE_METER_BUCKETS 10

typedef struct bitrate_meter
{
    pj_uint32_t bucket[BITRATE_METER_BUCKETS];  /* bits */
    pj_uint64_t bucket_end;      /* end of the current bucket, 0 = idle */
    pj_uint32_t bucket_ms;       /* window / 10 */
    pj_uint32_t total;           /* bits in all buckets */
    pj_uint8_t cur;
    pj_uint8_t oldest;
} bitrate_meter;

/* Zeroes the meter; buckets of window_ms / 10. */
PJ_DECL(pj_status_t) bitrate_meter_init(bitrate_meter *m, pj_uint32_t window_ms);

/* Forgets every sample, keeping the bucket length. */
PJ_DECL(pj_status_t) bitrate_meter_reset(bitrate_meter *m);

/* Adds bits at t; returns the current bucket index (0 without a meter).
 * Totals saturate rather than wrap. */
PJ_DECL(unsigned) bitrate_meter_add(bitrate_meter *m, pj_uint32_t bits,
                                    const pj_timestamp *t);

/* Bits per second over the covered part of the window at t; 0 while fewer
 * than nine buckets are in use or without a meter. */
PJ_DECL(pj_uint32_t) bitrate_meter_get_bps(bitrate_meter *m, const pj_timestamp *t);

PJ_END_DECL

#endif /* __PJMEDIA_STREAM_BITRATE_METER_H__ */
