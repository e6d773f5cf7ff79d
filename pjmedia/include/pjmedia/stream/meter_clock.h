/* The time base of the bitrate meter, the windowed counters and the
 * packet-loss tracker: high-resolution timestamps in the ticks of
 * pj_get_timestamp_freq(), the same clock their callers stamp packets with.
 * Readings taken "now" come from pj_get_timestamp() unless a test installs
 * its own clock. */
#ifndef __PJMEDIA_STREAM_METER_CLOCK_H__
#define __PJMEDIA_STREAM_METER_CLOCK_H__

#include <pj/types.h>

PJ_BEGIN_DECL

typedef void meter_clock_func(pj_timestamp *now);

/* Installs the clock read for "now"; NULL restores pj_get_timestamp(). */
PJ_DECL(pj_status_t) meter_clock_set(meter_clock_func *func);

/* The current time of the installed clock. */
PJ_DECL(pj_status_t) meter_clock_now(pj_timestamp *now);

/* t's ticks, or now's when t is NULL. */
PJ_DECL(pj_uint64_t) meter_clock_time_of(const pj_timestamp *t);

/* Whole milliseconds from `from` to `to`, 0 when `to` is not later;
 * saturates instead of overflowing on huge gaps. */
PJ_DECL(pj_uint64_t) meter_clock_ms_between(pj_uint64_t from, pj_uint64_t to);

/* t + ms in ticks, saturating at the largest timestamp. */
PJ_DECL(pj_uint64_t) meter_clock_add_ms(pj_uint64_t t, pj_uint32_t ms);

PJ_END_DECL

#endif /* __PJMEDIA_STREAM_METER_CLOCK_H__ */
