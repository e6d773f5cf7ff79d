/* A manual-reset event with a bounded wait.
 *
 * The runtime's own event object has no timed wait; the media endpoint
 * needs one so that a component being torn down can wait for the worker
 * threads' poll cycles without risking a hang.
 *
 * Besides set and reset, the event can be pulsed: every thread already
 * waiting when the pulse happens wakes, later waiters do not see it. The
 * pulse is one step under the event's lock, so a waiter cannot miss it
 * between a set and a reset. */
#ifndef __KO_EVENT_WAIT_H__
#define __KO_EVENT_WAIT_H__

#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct ko_event_t ko_event_t;

/* The event lives in pool until ko_event_destroy. PJ_EINVAL without pool or
 * out pointer, PJ_ENOMEM when the pool is exhausted. */
PJ_DECL(pj_status_t) ko_event_create(pj_pool_t *pool, const char *name,
                                     pj_bool_t signalled, ko_event_t **event);
PJ_DECL(pj_status_t) ko_event_destroy(ko_event_t *event);

/* Signalled until reset: every wait returns at once meanwhile. */
PJ_DECL(pj_status_t) ko_event_set(ko_event_t *event);
PJ_DECL(pj_status_t) ko_event_reset(ko_event_t *event);
/* Wakes the threads waiting now and leaves the event not signalled. */
PJ_DECL(pj_status_t) ko_event_pulse(ko_event_t *event);

/* 0 when the event is signalled or pulsed within timeout_ms, PJ_ETIMEDOUT
 * otherwise (a timeout of 0 only tests the state). */
PJ_DECL(pj_status_t) ko_event_wait_for(ko_event_t *event, unsigned timeout_ms);

PJ_DECL(const char *) ko_event_get_name(const ko_event_t *event);

PJ_END_DECL

#endif /* __KO_EVENT_WAIT_H__ */
