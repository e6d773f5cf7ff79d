/* The media clock and the clock source. */
#include <pjmedia/clock.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/pool.h>

#include <atomic>

namespace {

constexpr pj_uint64_t kUsecPerSec = 1000000;
/* A stall longer than this is skipped instead of caught up. */
constexpr pj_uint64_t kMaxJumpMsec = 500;

/* --- time source -------------------------------------------------------- */

pj_status_t os_get_timestamp(void *, pj_timestamp *now)
{
    return pj_get_timestamp(now);
}

pj_status_t os_get_freq(void *, pj_timestamp *freq)
{
    return pj_get_timestamp_freq(freq);
}

void os_sleep_msec(void *, unsigned msec)
{
    pj_thread_sleep(msec);
}

const pjmedia_clock_timer os_timer = {&os_get_timestamp, &os_get_freq,
                                      &os_sleep_msec, nullptr};

std::atomic<const pjmedia_clock_timer *> g_timer{&os_timer};

const pjmedia_clock_timer *current_timer()
{
    return g_timer.load(std::memory_order_acquire);
}

/* --- arithmetic --------------------------------------------------------- */

/* a * b / c without overflowing the intermediate product, for c > 0. */
pj_uint64_t mul_div(pj_uint64_t a, pj_uint64_t b, pj_uint64_t c)
{
    return a / c * b + a % c * b / c;
}

pj_uint64_t ticks_to_msec(pj_uint64_t ticks, pj_uint64_t freq)
{
    return freq ? mul_div(ticks, 1000, freq) : 0;
}

/* Counter ticks per clock tick and media units per tick for param; both
 * must be non-zero and the increment must fit its 32 bits. */
pj_status_t derive_param(const pjmedia_clock_param *param, pj_uint64_t freq,
                         pj_uint64_t *interval, pj_uint32_t *ts_inc)
{
    if (!param || !param->usec_interval || !param->clock_rate || !freq)
        return PJ_EINVAL;
    pj_uint64_t ticks = mul_div(freq, param->usec_interval, kUsecPerSec);
    pj_uint64_t inc = (pj_uint64_t)param->usec_interval * param->clock_rate / kUsecPerSec;
    if (ticks == 0 || inc > 0xFFFFFFFFu)
        return PJ_EINVAL;
    *interval = ticks;
    *ts_inc = (pj_uint32_t)inc;
    return PJ_SUCCESS;
}

/* --- shared fields -------------------------------------------------------
 * The clock thread reads these once per tick while stop, start and modify
 * write them from other threads. */

template <typename T>
T load(const T &field)
{
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_acquire);
}

template <typename T>
void store(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

pj_uint64_t read_now(const pjmedia_clock *clock, pj_uint64_t fallback)
{
    pj_timestamp now;
    if (clock->timer.get_timestamp(clock->timer.user, &now) != PJ_SUCCESS)
        return fallback;
    return now.u64;
}

/* Next tick one interval on; from now when the schedule is more than
 * max_jump behind, so a long stall gives one tick, not a burst. */
void advance_next_tick(pjmedia_clock *clock, pj_uint64_t now)
{
    pj_uint64_t next = load(clock->next_tick.u64);
    if (next + clock->max_jump < now)
        next = now;
    store(clock->next_tick.u64, next + load(clock->interval.u64));
}

void raise_priority()
{
    pj_thread_t *self = pj_thread_this();
    int max = pj_thread_get_prio_max(self);
    if (max > 0)
        pj_thread_set_prio(self, max);   /* best effort */
}

int clock_thread(void *arg)
{
    pjmedia_clock *clock = static_cast<pjmedia_clock *>(arg);

    if ((clock->options & PJMEDIA_CLOCK_NO_HIGHEST_PRIO) == 0)
        raise_priority();

    pj_uint64_t now = read_now(clock, 0);
    store(clock->next_tick.u64, now + load(clock->interval.u64));

    while (!load(clock->quitting)) {
        now = read_now(clock, now);
        pj_uint64_t next = load(clock->next_tick.u64);
        if (now < next) {
            pj_uint64_t msec = ticks_to_msec(next - now, clock->freq.u64);
            clock->timer.sleep_msec(clock->timer.user,
                                    msec > 0xFFFFFFFFu ? 0xFFFFFFFFu : (unsigned)msec);
        }

        /* Stopped (perhaps from the callback): keep the schedule moving
         * without calling back, so a restart does not burst. */
        if (!load(clock->running)) {
            advance_next_tick(clock, now);
            continue;
        }

        pj_lock_acquire(clock->lock);
        if (clock->cb)
            clock->cb(&clock->timestamp, clock->user_data);

        /* Stopped or destroyed by another thread during the callback: the
         * owner is joining us, so touch nothing more. */
        if (load(clock->quitting)) {
            pj_lock_release(clock->lock);
            break;
        }

        clock->timestamp.u64 += load(clock->timestamp_inc);
        /* From the time read before the sleep: a slow callback is caught
         * up tick by tick unless it ran past max_jump. */
        advance_next_tick(clock, now);
        pj_lock_release(clock->lock);
    }
    return 0;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_clock_set_timer(const pjmedia_clock_timer *timer)
{
    if (timer && (!timer->get_timestamp || !timer->get_freq || !timer->sleep_msec))
        return PJ_EINVAL;
    g_timer.store(timer ? timer : &os_timer, std::memory_order_release);
    return PJ_SUCCESS;
}

/* --- clock source ------------------------------------------------------- */

PJ_DEF(pj_status_t) pjmedia_clock_src_init(pjmedia_clock_src *src,
                                           pj_uint32_t media_type,
                                           pj_uint32_t clock_rate,
                                           pj_uint32_t ptime_usec)
{
    if (!src || !clock_rate)
        return PJ_EINVAL;
    src->media_type = media_type;
    src->clock_rate = clock_rate;
    src->ptime_usec = ptime_usec;
    src->timestamp.u64 = 0;
    src->last_update.u64 = 0;
    const pjmedia_clock_timer *t = current_timer();
    return t->get_timestamp(t->user, &src->last_update);
}

PJ_DEF(pj_status_t) pjmedia_clock_src_update(pjmedia_clock_src *src,
                                             const pj_timestamp *timestamp)
{
    if (!src)
        return PJ_EINVAL;
    if (timestamp)
        src->timestamp = *timestamp;
    const pjmedia_clock_timer *t = current_timer();
    return t->get_timestamp(t->user, &src->last_update);
}

PJ_DEF(pj_status_t) pjmedia_clock_src_get_current_timestamp(
    const pjmedia_clock_src *src, pj_timestamp *timestamp)
{
    if (!src || !timestamp)
        return PJ_EINVAL;

    const pjmedia_clock_timer *t = current_timer();
    pj_timestamp now, freq;
    pj_status_t rc = t->get_timestamp(t->user, &now);
    if (rc == PJ_SUCCESS)
        rc = t->get_freq(t->user, &freq);
    if (rc != PJ_SUCCESS)
        return rc;

    pj_uint64_t elapsed = now.u64 > src->last_update.u64
                              ? now.u64 - src->last_update.u64 : 0;
    pj_uint64_t msec = ticks_to_msec(elapsed, freq.u64);
    timestamp->u64 = src->timestamp.u64 + mul_div(msec, src->clock_rate, 1000);
    return PJ_SUCCESS;
}

PJ_DEF(pj_uint32_t) pjmedia_clock_src_get_time_msec(const pjmedia_clock_src *src)
{
    pj_timestamp ts;
    if (!src || !src->clock_rate ||
        pjmedia_clock_src_get_current_timestamp(src, &ts) != PJ_SUCCESS)
        return 0;
    /* Multiply first for precision while that cannot overflow. */
    if (ts.u64 < ((pj_uint64_t)1 << 54))
        return (pj_uint32_t)(ts.u64 * 1000 / src->clock_rate);
    return (pj_uint32_t)(ts.u64 / src->clock_rate * 1000);
}

/* --- media clock -------------------------------------------------------- */

PJ_DEF(pj_status_t) pjmedia_clock_create(pj_pool_t *pool, unsigned clock_rate,
                                         unsigned channel_count,
                                         unsigned samples_per_frame,
                                         unsigned options,
                                         pjmedia_clock_callback *cb,
                                         void *user_data,
                                         pjmedia_clock **p_clock)
{
    /* Both are divisors of the interval. */
    if (!clock_rate || !channel_count)
        return PJ_EINVAL;
    pj_uint64_t usec = (pj_uint64_t)samples_per_frame * kUsecPerSec /
                       channel_count / clock_rate;
    if (usec > 0xFFFFFFFFu)
        return PJ_EINVAL;

    pjmedia_clock_param param;
    param.usec_interval = (pj_uint32_t)usec;
    param.clock_rate = clock_rate;
    return pjmedia_clock_create2(pool, &param, options, cb, user_data, p_clock);
}

PJ_DEF(pj_status_t) pjmedia_clock_create2(pj_pool_t *pool,
                                          const pjmedia_clock_param *param,
                                          unsigned options,
                                          pjmedia_clock_callback *cb,
                                          void *user_data,
                                          pjmedia_clock **p_clock)
{
    if (!pool || !param || !p_clock || !param->usec_interval || !param->clock_rate)
        return PJ_EINVAL;

    pjmedia_clock *clock = PJ_POOL_ZALLOC_T(pool, pjmedia_clock);
    if (!clock)
        return PJ_ENOMEM;
    clock->timer = *current_timer();

    clock->pool = pj_pool_create(pool->factory, "clock_p", 512, 512);
    if (!clock->pool)
        return PJ_ENOMEM;

    pj_uint64_t interval = 0;
    pj_uint32_t inc = 0;
    pj_status_t rc = clock->timer.get_freq(clock->timer.user, &clock->freq);
    if (rc == PJ_SUCCESS)
        rc = derive_param(param, clock->freq.u64, &interval, &inc);
    if (rc == PJ_SUCCESS)
        rc = pj_lock_create_null_mutex(pool, "clock", &clock->lock);
    if (rc != PJ_SUCCESS) {
        pj_pool_release(clock->pool);
        clock->pool = nullptr;
        return rc;
    }

    clock->interval.u64 = interval;
    clock->timestamp_inc = inc;
    clock->max_jump = mul_div(clock->freq.u64, kMaxJumpMsec, 1000);
    clock->next_tick.u64 = 0;
    clock->timestamp.u64 = 0;
    clock->options = options;
    clock->cb = cb;
    clock->user_data = user_data;
    clock->thread = nullptr;
    clock->running = PJ_FALSE;
    clock->quitting = PJ_FALSE;

    *p_clock = clock;
    return PJ_SUCCESS;
}

namespace {

bool on_own_thread(const pjmedia_clock *clock)
{
    return clock->thread && pj_thread_is_registered() && clock->thread == pj_thread_this();
}

/* Joins and frees the worker, when there is one. */
pj_status_t join_thread(pjmedia_clock *clock)
{
    if (!clock->thread)
        return PJ_SUCCESS;
    pj_status_t rc = pj_thread_join(clock->thread);
    if (rc != PJ_SUCCESS)
        return rc;
    pj_thread_destroy(clock->thread);
    clock->thread = nullptr;
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_clock_start(pjmedia_clock *clock,
                                        const char *thread_name)
{
    if (!clock)
        return PJ_EINVAL;
    if (load(clock->running))
        return PJ_SUCCESS;

    pj_timestamp now;
    pj_status_t rc = clock->timer.get_timestamp(clock->timer.user, &now);
    if (rc != PJ_SUCCESS)
        return rc;

    store(clock->next_tick.u64, now.u64 + load(clock->interval.u64));
    store(clock->running, (pj_bool_t)PJ_TRUE);
    store(clock->quitting, (pj_bool_t)PJ_FALSE);

    if ((clock->options & PJMEDIA_CLOCK_NO_ASYNC) == 0 && !clock->thread) {
        /* Suspended until clock->thread is set: a callback that stops the
         * clock on the first tick must find its own thread there. */
        pj_thread_t *thread = nullptr;
        rc = pj_thread_create(clock->pool, thread_name, &clock_thread, clock, 0,
                              PJ_THREAD_SUSPENDED, &thread);
        if (rc != PJ_SUCCESS) {
            store(clock->running, (pj_bool_t)PJ_FALSE);
            return rc;
        }
        clock->thread = thread;
        pj_thread_resume(thread);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_clock_stop(pjmedia_clock *clock)
{
    if (!clock)
        return PJ_EINVAL;

    store(clock->running, (pj_bool_t)PJ_FALSE);

    /* Stopped from our own callback: the thread cannot join itself, so it
     * stays alive, idle until the next start. It must not touch the quit
     * flag, which a destroy on another thread may have set meanwhile. */
    if (on_own_thread(clock))
        return PJ_SUCCESS;

    store(clock->quitting, (pj_bool_t)PJ_TRUE);
    if (clock->thread) {
        pj_status_t rc = join_thread(clock);
        if (rc != PJ_SUCCESS)
            return rc;
        pj_pool_reset(clock->pool);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_clock_destroy(pjmedia_clock *clock)
{
    if (!clock)
        return PJ_EINVAL;
    /* Freeing the clock under its running callback would pull the record
     * from under the thread. */
    if (on_own_thread(clock))
        return PJ_EINVALIDOP;

    store(clock->running, (pj_bool_t)PJ_FALSE);
    store(clock->quitting, (pj_bool_t)PJ_TRUE);

    pj_status_t rc = join_thread(clock);
    if (rc != PJ_SUCCESS)
        return rc;
    if (clock->lock) {
        pj_lock_destroy(clock->lock);
        clock->lock = nullptr;
    }
    if (clock->pool) {
        pj_pool_release(clock->pool);
        clock->pool = nullptr;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_clock_modify(pjmedia_clock *clock,
                                         const pjmedia_clock_param *param)
{
    if (!clock)
        return PJ_EINVAL;
    pj_uint64_t interval;
    pj_uint32_t inc;
    pj_status_t rc = derive_param(param, clock->freq.u64, &interval, &inc);
    if (rc != PJ_SUCCESS)
        return rc;
    store(clock->interval.u64, interval);
    store(clock->timestamp_inc, inc);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_clock_get_param(const pjmedia_clock *clock,
                                            pjmedia_clock_param *param)
{
    if (!clock || !param)
        return PJ_EINVAL;
    pj_uint64_t usec = clock->freq.u64
                           ? mul_div(load(clock->interval.u64), kUsecPerSec, clock->freq.u64)
                           : 0;
    pj_uint64_t inc = load(clock->timestamp_inc);
    param->usec_interval = (pj_uint32_t)usec;
    param->clock_rate = usec ? (pj_uint32_t)(inc * kUsecPerSec / usec) : 0;
    return PJ_SUCCESS;
}
