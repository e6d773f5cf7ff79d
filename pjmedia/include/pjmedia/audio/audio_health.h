/* The audio health meter: watches one direction of the local audio
 * (microphone or speaker). It counts the frames that pass, keeps a
 * smoothed power in dB (updated once per power interval, 0.9 of the old
 * value and 0.1 of the frame's level, the first level taken as it is),
 * and once per report interval logs it and adds it, in whole dB, to a
 * whole-life and a per-period statistic.
 *
 * One thread feeds a meter; others read it through audio_health_get_stat
 * and clear the period through audio_health_reset_period_stat, which copy
 * and change the figures under the meter's own lock. */
#ifndef __PJMEDIA_AUDIO_AUDIO_HEALTH_H__
#define __PJMEDIA_AUDIO_AUDIO_HEALTH_H__

#include <pj/math.h>
#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct audio_health_meter audio_health_meter;

/* The level of a silent or empty frame, and the lowest there is. */
#define AUDIO_HEALTH_FLOOR_DB (-120.0f)

/* Wall-clock time; tests install their own. */
typedef pj_status_t audio_health_clock_func(void *user, pj_time_val *now);

/* A copy of a meter's figures (the statistics without debug files). */
typedef struct audio_health_stat
{
    pj_bool_t is_mic;
    float power_db;             /* smoothed */
    pj_uint64_t frame_count;
    pj_math_stat total;         /* whole life, whole dB */
    pj_math_stat period;        /* since the last reset */
} audio_health_stat;

/* A meter of the microphone (is_mic) or the speaker; intervals in seconds
 * (the sound port's are 1 and 5). PJ_EINVAL for a missing pool or output,
 * PJ_ENOMEM when the pool runs out. */
PJ_DECL(pj_status_t) audio_health_create(pj_pool_t *pool, pj_bool_t is_mic,
                                         unsigned power_interval_s, unsigned report_interval_s,
                                         audio_health_meter **p_meter);
/* Replaces the wall clock (NULL puts it back). Set before the meter is fed. */
PJ_DECL(pj_status_t) audio_health_set_clock(audio_health_meter *meter,
                                            audio_health_clock_func *clock, void *user);

/* Counts one frame of count 16-bit samples and updates the power and the
 * report when their intervals have passed. PJ_EINVAL (nothing done) for a
 * missing meter or samples. */
PJ_DECL(pj_status_t) audio_health_update(audio_health_meter *meter, const pj_int16_t *samples,
                                         unsigned count);

PJ_DECL(pj_status_t) audio_health_get_stat(audio_health_meter *meter, audio_health_stat *stat);
/* Zeroes the per-period statistic. */
PJ_DECL(pj_status_t) audio_health_reset_period_stat(audio_health_meter *meter);

PJ_DECL(pj_status_t) audio_health_destroy(audio_health_meter *meter);

PJ_END_DECL

#endif
