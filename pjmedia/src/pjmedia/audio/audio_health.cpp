/* The audio health meter. */
#include <pjmedia/audio/audio_health.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>

#include <cmath>
#include <mutex>
#include <new>

// Follows the loudness of one audio direction and keeps running statistics of it. The feeding
// thread calls audio_health_update for each frame; at one interval in seconds it blends the
// frame's level into a smoothed power, at another it adds that power to the total and period
// figures and logs it. Other threads copy the figures or restart the period ones under the lock.
// The meter lives in the caller's pool.
#define THIS_FILE "audio_health.c"

struct audio_health_meter
{
    pj_uint32_t is_mic;
    unsigned power_interval;
    unsigned report_interval;
    audio_health_clock_func *clock;
    void *clock_user;
    /* The feeding thread's own. */
    pj_int64_t last_power;
    pj_int64_t last_report;
    /* A leaf lock, outside the engine's order: held only to copy or change
     * the figures below, never while logging or taking another lock, so
     * readers on other threads see whole values. */
    std::mutex lock;
    float power_db;
    pj_uint64_t frame_count;
    pj_math_stat total;
    pj_math_stat period;
};

namespace {

pj_status_t wall_clock(void *, pj_time_val *now)
{
    return pj_gettimeofday(now);
}

/* The frame's level in dB of full scale, at least the floor. */
float frame_level(const pj_int16_t *s, unsigned count)
{
    if (count == 0)
        return AUDIO_HEALTH_FLOOR_DB;
    float sum = 0.0f;
    for (unsigned i = 0; i < count; ++i) {
        const float v = (float)s[i] / 32767.0f;
        sum += v * v;
    }
    const float root = std::sqrt(sum / (float)count);
    // log10 of zero is minus infinity, so pure silence goes straight to the floor.
    if (root == 0.0f)
        return AUDIO_HEALTH_FLOOR_DB;
    const float level = 20.0f * std::log10(root);
    return level < AUDIO_HEALTH_FLOOR_DB ? AUDIO_HEALTH_FLOOR_DB : level;
}

// The distance in either direction, so a clock set back does not stall the meter: now 100 and then
// 160 give 60, and an interval of 10 is due at once.
pj_int64_t elapsed(pj_int64_t now, pj_int64_t then)
{
    return now >= then ? now - then : then - now;
}

}  // namespace

PJ_DEF(pj_status_t) audio_health_create(pj_pool_t *pool, pj_bool_t is_mic,
                                        unsigned power_interval_s, unsigned report_interval_s,
                                        audio_health_meter **p_meter)
{
    if (!pool || !p_meter)
        return PJ_EINVAL;
    void *mem = pj_pool_alloc(pool, sizeof(audio_health_meter));
    if (!mem)
        return PJ_ENOMEM;
    // pj_pool_alloc does not clear its memory; the empty parentheses zero the plain members before
    // the mutex is built, so the last times, the power and the frame count start at 0.
    audio_health_meter *m = new (mem) audio_health_meter();
    m->is_mic = is_mic ? 1 : 0;
    m->power_interval = power_interval_s;
    m->report_interval = report_interval_s;
    m->clock = &wall_clock;
    pj_math_stat_init(&m->total);
    pj_math_stat_init(&m->period);
    *p_meter = m;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) audio_health_set_clock(audio_health_meter *meter,
                                           audio_health_clock_func *clock, void *user)
{
    if (!meter)
        return PJ_EINVAL;
    // Written without the lock, and audio_health_update reads it the same way, so set the clock
    // before feeding starts or from the feeding thread. A null clock brings back the wall clock
    // and drops the user pointer.
    meter->clock = clock ? clock : &wall_clock;
    meter->clock_user = clock ? user : nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) audio_health_update(audio_health_meter *meter, const pj_int16_t *samples,
                                        unsigned count)
{
    if (!meter || !samples)
        return PJ_EINVAL;
    pj_time_val tv = {0, 0};
    meter->clock(meter->clock_user, &tv);
    const pj_int64_t now = tv.sec;

    const bool power_due = elapsed(now, meter->last_power) >= meter->power_interval;
    const bool report_due = elapsed(now, meter->last_report) >= meter->report_interval;
    /* Only this thread writes the power: reading it unlocked is safe. */
    float power = meter->power_db;
    if (power_due) {
        const float level = frame_level(samples, count);
        // A power of 0 stands for no level yet, so a level above the floor is then taken whole.
        // Otherwise the new level counts for a tenth: -20 and -40 give -22.
        if (power == 0.0f && level != AUDIO_HEALTH_FLOOR_DB)
            power = level;
        else
            power = 0.9f * power + 0.1f * level;
        meter->last_power = now;
    }
    pj_uint64_t frames;
    {
        std::lock_guard<std::mutex> g(meter->lock);
        frames = ++meter->frame_count;
        meter->power_db = power;
        if (report_due) {
            // The cast drops the fraction toward zero: -22.7 is counted as -22.
            pj_math_stat_update(&meter->total, (int)power);
            pj_math_stat_update(&meter->period, (int)power);
        }
    }
    if (report_due) {
        PJ_LOG(3, (THIS_FILE, "audio health %s: callback count %lld, avg power in dB %f "
                              "sample size %u",
                   meter->is_mic ? "micProc" : "spkrProc:", (long long)frames, (double)power,
                   count));
        meter->last_report = now;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) audio_health_get_stat(audio_health_meter *meter, audio_health_stat *stat)
{
    if (!meter || !stat)
        return PJ_EINVAL;
    {
        std::lock_guard<std::mutex> g(meter->lock);
        stat->power_db = meter->power_db;
        stat->frame_count = meter->frame_count;
        stat->total = meter->total;
        stat->period = meter->period;
    }
    stat->is_mic = meter->is_mic ? PJ_TRUE : PJ_FALSE;
    // The caller gets figures only: the copies carry no log file reference of the meter's.
    stat->total.log_file = nullptr;
    stat->total.log_start = 0;
    stat->period.log_file = nullptr;
    stat->period.log_start = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) audio_health_reset_period_stat(audio_health_meter *meter)
{
    if (!meter)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(meter->lock);
    pj_math_stat_init(&meter->period);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) audio_health_destroy(audio_health_meter *meter)
{
    if (!meter)
        return PJ_EINVAL;
    // Only the destructor runs, for the mutex's sake; the memory stays with the pool.
    meter->~audio_health_meter();
    return PJ_SUCCESS;
}
