/* The media endpoint: the root of the media framework.
 *
 * The endpoint owns a pool, the audio codec manager, an I/O queue and up to
 * PJMEDIA_MAX_MTHREADS worker threads named "media" that poll it. The
 * workers can be stopped and started again; their poll timeout can be
 * changed at any time and is read once per poll cycle. A component being
 * torn down can wait on the workers' graceful-exit events: every worker
 * pulses every event after each poll cycle, so the wait ends once a poll
 * that was running when the wait began (with any I/O callback it ran) is
 * over. */
#ifndef __PJMEDIA_ENDPOINT_H__
#define __PJMEDIA_ENDPOINT_H__

#include <pjmedia/codec.h>
#include <pjmedia/types.h>
#include <pj/ioqueue.h>
#include <pj/pool.h>

PJ_BEGIN_DECL

#define PJMEDIA_MAX_MTHREADS 16
#define PJMEDIA_ENDPT_DEFAULT_POLL_TIMEOUT_MS 500
/* Keys of the I/O queue an endpoint creates for itself. */
#define PJMEDIA_ENDPT_IOQUEUE_MAX_KEYS 64

typedef struct pjmedia_endpt pjmedia_endpt;

/* Run by pjmedia_endpt_destroy, in the order registered. */
typedef pj_status_t (*pjmedia_endpt_exit_callback)(pjmedia_endpt *endpt);

/* Registers the media framework's error texts (on every call, before the
 * arguments are looked at), then creates the endpoint: its pool "med-ept",
 * the audio device layer and codec manager, an I/O queue of its own when
 * ioqueue is NULL, and worker_cnt workers. PJ_EINVAL without factory or out
 * pointer or for more than PJMEDIA_MAX_MTHREADS workers (nothing created),
 * PJ_ENOMEM without a pool; any other failure undoes what was done. */
PJ_DECL(pj_status_t) pjmedia_endpt_create(pj_pool_factory *pf, pj_ioqueue_t *ioqueue,
                                          unsigned worker_cnt, pjmedia_endpt **p_endpt);

/* Stops the workers, runs the exit callbacks, destroys an I/O queue of its
 * own, the codec manager and the events, shuts the audio device layer down
 * and releases the pool. PJ_EINVAL without an endpoint. */
PJ_DECL(pj_status_t) pjmedia_endpt_destroy(pjmedia_endpt *endpt);

/* A pool of the endpoint's factory ("%p" in name stands for the pool's
 * address); NULL without an endpoint or memory. */
PJ_DECL(pj_pool_t *) pjmedia_endpt_create_pool(pjmedia_endpt *endpt, const char *name,
                                               pj_size_t initial, pj_size_t increment);

/* NULL without an endpoint. */
PJ_DECL(pj_ioqueue_t *) pjmedia_endpt_get_ioqueue(pjmedia_endpt *endpt);
PJ_DECL(pjmedia_codec_mgr *) pjmedia_endpt_get_codec_mgr(pjmedia_endpt *endpt);

/* The configured number of workers (running or not); 0 without an endpoint. */
PJ_DECL(unsigned) pjmedia_endpt_get_thread_count(pjmedia_endpt *endpt);
/* The worker of slot index, NULL when that slot has none running. */
PJ_DECL(pj_thread_t *) pjmedia_endpt_get_thread(pjmedia_endpt *endpt, unsigned index);

/* Poll timeout of the workers from their next cycle on. PJ_EINVAL without
 * an endpoint, or for a negative value (logged, the old timeout stays): a
 * negative poll timeout waits without end and no worker could be stopped. */
PJ_DECL(pj_status_t) pjmedia_endpt_set_poll_timeout(pjmedia_endpt *endpt, pj_int32_t msec);
/* The current poll timeout, -1 without an endpoint. */
PJ_DECL(pj_int32_t) pjmedia_endpt_get_poll_timeout(pjmedia_endpt *endpt);

/* Creates the graceful-exit event "event_for_graceful_exit" of every worker
 * slot that has none; the events live as long as the endpoint. */
PJ_DECL(pj_status_t) pjmedia_endpt_create_worker_events(pjmedia_endpt *endpt);

/* Starts a worker in every configured slot without one (the quit flag is
 * cleared first). On a failure all workers are stopped. */
PJ_DECL(pj_status_t) pjmedia_endpt_start_threads(pjmedia_endpt *endpt);
/* Sets the quit flag and joins every worker; can take up to one poll
 * timeout while a worker finishes its poll. Stopping without workers is 0. */
PJ_DECL(pj_status_t) pjmedia_endpt_stop_threads(pjmedia_endpt *endpt);

/* Waits on every graceful-exit event in slot order, each up to timeout_ms:
 * 0 at once without events, else the first failure (PJ_ETIMEDOUT). */
PJ_DECL(pj_status_t) pjmedia_endpt_wait_worker_events(pjmedia_endpt *endpt,
                                                      unsigned timeout_ms);

/* Registers func to run at destroy. PJ_EINVAL without either,
 * PJ_EINVALIDOP while the quit flag is set (workers stopped). */
PJ_DECL(pj_status_t) pjmedia_endpt_atexit(pjmedia_endpt *endpt,
                                          pjmedia_endpt_exit_callback func);

/* How the workers poll; pj_ioqueue_poll unless a test puts a stand-in here
 * (before creating the endpoint). NULL restores pj_ioqueue_poll. */
typedef int pjmedia_endpt_poll_func(pj_ioqueue_t *ioqueue, const pj_time_val *timeout);
PJ_DECL(void) pjmedia_endpt_set_poll_func(pjmedia_endpt_poll_func *func);

PJ_END_DECL

#endif /* __PJMEDIA_ENDPOINT_H__ */
