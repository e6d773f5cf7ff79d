/* The media clock and the clock source.
 *
 * A media clock calls a callback once per interval on a thread of its own
 * and advances a media timestamp by a fixed increment per tick. Ticks are
 * scheduled from the high-resolution counter, not from sleep durations, so
 * short or long sleeps do not accumulate drift; a stall of more than 500 ms
 * is skipped rather than replayed as a burst of callbacks.
 *
 * A clock source extrapolates a media timestamp from its last update; the
 * video ports use it for audio/video synchronisation. */
#ifndef __PJMEDIA_CLOCK_H__
#define __PJMEDIA_CLOCK_H__

#include <pjmedia/types.h>
#include <pj/lock.h>
#include <pj/os.h>

PJ_BEGIN_DECL

/* --- time source -------------------------------------------------------- */

/* Where clocks and clock sources read time and how the clock thread sleeps.
 * The default is the runtime's high-resolution counter and pj_thread_sleep;
 * tests install a fake one so that ticks follow a scripted time. */
typedef struct pjmedia_clock_timer
{
    pj_status_t (*get_timestamp)(void *user, pj_timestamp *now);
    pj_status_t (*get_freq)(void *user, pj_timestamp *freq);
    void (*sleep_msec)(void *user, unsigned msec);
    void *user;
} pjmedia_clock_timer;

/* Installs the time source for clocks created from now on and for every
 * clock source call; the record must stay valid while it is in use. NULL
 * restores the runtime's counter. A clock keeps the source it was created
 * with. */
PJ_DECL(pj_status_t) pjmedia_clock_set_timer(const pjmedia_clock_timer *timer);

/* --- clock source ------------------------------------------------------- */

typedef struct pjmedia_clock_src
{
    pj_uint32_t media_type;     /* pjmedia_type */
    pj_uint32_t clock_rate;     /* media units per second */
    pj_uint32_t ptime_usec;
    pj_timestamp timestamp;     /* media timestamp at last_update */
    pj_timestamp last_update;   /* counter value */
} pjmedia_clock_src;

/* PJ_EINVAL for no source or a zero clock rate (every read divides by
 * it). */
PJ_DECL(pj_status_t) pjmedia_clock_src_init(pjmedia_clock_src *src,
                                            pj_uint32_t media_type,
                                            pj_uint32_t clock_rate,
                                            pj_uint32_t ptime_usec);
/* Stores timestamp when given (NULL keeps it) and notes the time. */
PJ_DECL(pj_status_t) pjmedia_clock_src_update(pjmedia_clock_src *src,
                                              const pj_timestamp *timestamp);
/* timestamp + clock_rate x (ms since the update) / 1000. */
PJ_DECL(pj_status_t) pjmedia_clock_src_get_current_timestamp(
    const pjmedia_clock_src *src, pj_timestamp *timestamp);
/* The current timestamp in ms, truncated to 32 bits; 0 for no source or a
 * source without a clock rate. */
PJ_DECL(pj_uint32_t) pjmedia_clock_src_get_time_msec(const pjmedia_clock_src *src);

/* --- media clock -------------------------------------------------------- */

enum pjmedia_clock_options
{
    /* No thread: the owner drives the clock. */
    PJMEDIA_CLOCK_NO_ASYNC = 1,
    /* Keep the clock thread at normal priority. */
    PJMEDIA_CLOCK_NO_HIGHEST_PRIO = 2
};

typedef struct pjmedia_clock_param
{
    pj_uint32_t usec_interval;  /* tick interval */
    pj_uint32_t clock_rate;     /* media units per second */
} pjmedia_clock_param;

/* Called on the clock thread once per tick with the media timestamp. */
typedef void pjmedia_clock_callback(const pj_timestamp *ts, void *user_data);

/* Visible so that owners and tests can see the thread state; change it only
 * through the functions below. running, quitting, interval and
 * timestamp_inc are written by other threads and read by the clock thread
 * once per tick. */
typedef struct pjmedia_clock
{
    pj_pool_t *pool;            /* "clock_p": the thread record */
    pj_timestamp freq;          /* counter ticks per second */
    pj_timestamp interval;      /* counter ticks per clock tick */
    pj_timestamp next_tick;     /* counter value of the next tick */
    pj_timestamp timestamp;     /* media timestamp of the next callback */
    pj_uint32_t timestamp_inc;  /* media units per tick */
    pj_uint32_t options;
    pj_uint64_t max_jump;       /* counter ticks of 500 ms */
    pjmedia_clock_callback *cb;
    void *user_data;
    pj_thread_t *thread;
    pj_bool_t running;
    pj_bool_t quitting;
    pj_lock_t *lock;            /* "clock", a no-op lock */
    pjmedia_clock_timer timer;  /* the time source at creation */
} pjmedia_clock;

/* A clock of samples_per_frame / channel_count / clock_rate seconds per
 * tick. PJ_EINVAL for a zero clock rate or channel count, or an interval
 * that is zero or does not fit 32 bits of microseconds. */
PJ_DECL(pj_status_t) pjmedia_clock_create(pj_pool_t *pool, unsigned clock_rate,
                                          unsigned channel_count,
                                          unsigned samples_per_frame,
                                          unsigned options,
                                          pjmedia_clock_callback *cb,
                                          void *user_data,
                                          pjmedia_clock **p_clock);
/* PJ_EINVAL without pool or out pointer, or with a zero interval or clock
 * rate; a failing counter is returned as it is. */
PJ_DECL(pj_status_t) pjmedia_clock_create2(pj_pool_t *pool,
                                           const pjmedia_clock_param *param,
                                           unsigned options,
                                           pjmedia_clock_callback *cb,
                                           void *user_data,
                                           pjmedia_clock **p_clock);

/* Starts ticking; the thread takes the given name. A running clock
 * returns 0 at once; a thread left idle by a stop from the callback is
 * reused. */
PJ_DECL(pj_status_t) pjmedia_clock_start(pjmedia_clock *clock,
                                         const char *thread_name);
/* Stops and joins the thread. From inside the callback the join cannot
 * succeed: the thread stays alive but idle until the next start. */
PJ_DECL(pj_status_t) pjmedia_clock_stop(pjmedia_clock *clock);
/* Stops, joins and frees the clock. Not from the clock's own callback:
 * that is refused with PJ_EINVALIDOP and leaves the clock as it was. */
PJ_DECL(pj_status_t) pjmedia_clock_destroy(pjmedia_clock *clock);

/* The running thread takes the new interval and increment at its next
 * tick. PJ_EINVAL for a zero interval or clock rate. */
PJ_DECL(pj_status_t) pjmedia_clock_modify(pjmedia_clock *clock,
                                          const pjmedia_clock_param *param);
PJ_DECL(pj_status_t) pjmedia_clock_get_param(const pjmedia_clock *clock,
                                             pjmedia_clock_param *param);

PJ_END_DECL

#endif /* __PJMEDIA_CLOCK_H__ */
