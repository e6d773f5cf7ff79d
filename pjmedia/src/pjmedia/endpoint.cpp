/* The media endpoint and its worker threads. */
#include <pjmedia/endpoint.h>

#include <pjmedia/errno.h>
#include <pjmedia/ko_event_wait.h>
#include <pjmedia-audiodev/audiodev.h>
#include <pjmedia-videodev/errno.h>

#include <pj/errno.h>
#include <pj/list.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <atomic>

namespace {

// Runs a set of worker threads that poll an I/O queue, and owns what media code shares around
// them: the codec manager, the audio subsystem and a list of exit callbacks. Each worker loops
// until the quit flag is set, polling and then pulsing the worker events, so a thread waiting on
// those events learns that a cycle has ended. Stopping sets the flag and joins the threads;
// starting clears it and creates the ones that are absent. Destroy joins the workers first and
// releases the endpoint's pool last, because the endpoint itself lives in it.
const char *const kSender = "endpoint";

// The level is pasted into the function name, so it must be a plain digit such as 4, not a
// variable. The arguments are evaluated only if that level is enabled.
#define EPT_LOG(level, ...) \
    do { \
        if ((level) <= pj_log_get_level()) \
            pj_log_##level(kSender, __VA_ARGS__); \
    } while (0)

// Node of the exit list. It is allocated from the endpoint's pool and goes away with it, so it is
// not freed on its own.
struct exit_cb
{
    PJ_DECL_LIST_MEMBER(struct exit_cb);
    pjmedia_endpt_exit_callback func;
};

int default_poll(pj_ioqueue_t *ioqueue, const pj_time_val *timeout)
{
    return pj_ioqueue_poll(ioqueue, timeout);
}

// One poll function for the whole process, shared by all endpoints. It is never null, so workers
// call it without a check.
std::atomic<pjmedia_endpt_poll_func *> g_poll{&default_poll};

} // namespace

struct pjmedia_endpt
{
    pj_pool_t *pool;
    pj_pool_factory *pf;
    pjmedia_codec_mgr codec_mgr;
    pj_ioqueue_t *ioqueue;
    // True only if create made the queue itself. A queue passed in by the caller is left alone on
    // destroy and on failure.
    pj_bool_t own_ioqueue;
    // The configured number of workers. It stays the same while they are stopped; a non-null entry
    // in thread marks one that has been created and not yet joined.
    unsigned thread_cnt;
    pj_thread_t *thread[PJMEDIA_MAX_MTHREADS];
    /* Read by the workers once per cycle, written by start, stop and the
     * parameter switch: accessed through atomic_ref only. */
    pj_bool_t quit_flag;
    exit_cb exit_cb_list;
    pj_int32_t poll_timeout_ms;
    /* Published to the workers once fully created. */
    ko_event_t *graceful_exit_event[PJMEDIA_MAX_MTHREADS];
};

namespace {

pj_bool_t load_quit(pjmedia_endpt *e)
{
    return std::atomic_ref<pj_bool_t>(e->quit_flag).load(std::memory_order_acquire);
}

void store_quit(pjmedia_endpt *e, pj_bool_t v)
{
    std::atomic_ref<pj_bool_t>(e->quit_flag).store(v, std::memory_order_release);
}

ko_event_t *load_event(pjmedia_endpt *e, unsigned i)
{
    return std::atomic_ref<ko_event_t *>(e->graceful_exit_event[i])
        .load(std::memory_order_acquire);
}

/* Set then reset in one step: wakes only the threads already waiting. */
void pulse_events(pjmedia_endpt *e)
{
    // Goes over all places rather than thread_cnt; those without an event are null and skipped.
    for (unsigned i = 0; i < PJMEDIA_MAX_MTHREADS; ++i) {
        ko_event_t *ev = load_event(e, i);
        if (ev)
            ko_event_pulse(ev);
    }
}

int worker_proc(void *arg)
{
    pjmedia_endpt *endpt = static_cast<pjmedia_endpt *>(arg);
    // The flag is looked at only between polls, so a stop can take as long as the poll in
    // progress.
    while (!load_quit(endpt)) {
        pj_int32_t ms = std::atomic_ref<pj_int32_t>(endpt->poll_timeout_ms)
                            .load(std::memory_order_relaxed);
        // Split into seconds and milliseconds: 1500 becomes 1 s and 500 ms.
        pj_time_val timeout = {ms / 1000, ms % 1000};
        g_poll.load(std::memory_order_acquire)(endpt->ioqueue, &timeout);
        // Each worker pulses all the events, not one of its own, so a single running worker is
        // enough to wake every waiter.
        pulse_events(endpt);
    }
    EPT_LOG(4, "worker_proc exit");
    return 0;
}

pj_status_t create_worker(pjmedia_endpt *endpt, unsigned i)
{
    // The two zeros ask for the default stack size and no creation flags, so the thread starts
    // running at once.
    return pj_thread_create(endpt->pool, "media", &worker_proc, endpt, 0, 0,
                            &endpt->thread[i]);
}

void join_workers(pjmedia_endpt *endpt)
{
    // Must come before the joins, or the workers would keep looping and the join would not return.
    // The pulse releases threads already waiting on an event.
    store_quit(endpt, PJ_TRUE);
    pulse_events(endpt);
    for (unsigned i = 0; i < PJMEDIA_MAX_MTHREADS; ++i) {
        if (endpt->thread[i]) {
            pj_thread_join(endpt->thread[i]);
            pj_thread_destroy(endpt->thread[i]);
            // A cleared entry lets a repeated call pass over it and lets start create the worker
            // anew.
            endpt->thread[i] = nullptr;
        }
    }
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_endpt_create(pj_pool_factory *pf, pj_ioqueue_t *ioqueue,
                                         unsigned worker_cnt, pjmedia_endpt **p_endpt)
{
    /* Every creation registers again: the same range with the same provider
     * answers 0, and a refusal only costs the texts. */
    pj_status_t status = pj_register_strerror(PJMEDIA_ERRNO_START, PJMEDIA_ERRNO_SPACE,
                                              &pjmedia_strerror);
    if (status != PJ_SUCCESS)
        EPT_LOG(2, "Media error texts not registered, status %d", status);
    /* The video codecs answer two video device codes (no reference frame
     * yet, reference frames off) whether or not a video device exists. */
    status = pj_register_strerror(PJMEDIA_VIDEODEV_ERRNO_START, PJMEDIA_VIDEODEV_ERRNO_SPACE,
                                  &pjmedia_videodev_strerror);
    if (status != PJ_SUCCESS)
        EPT_LOG(2, "Video device error texts not registered, status %d", status);

    if (!pf || !p_endpt || worker_cnt > PJMEDIA_MAX_MTHREADS)
        return PJ_EINVAL;

    pj_pool_t *pool = pj_pool_create(pf, "med-ept", 512, 512);
    if (!pool)
        return PJ_ENOMEM;
    // Zeroed memory supplies the starting state: no threads, no events, quit flag clear, queue not
    // owned.
    pjmedia_endpt *endpt = PJ_POOL_ZALLOC_T(pool, pjmedia_endpt);
    if (!endpt) {
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    endpt->pool = pool;
    endpt->pf = pf;
    endpt->ioqueue = ioqueue;
    endpt->thread_cnt = worker_cnt;
    endpt->poll_timeout_ms = PJMEDIA_ENDPT_DEFAULT_POLL_TIMEOUT_MS;
    pj_list_init(&endpt->exit_cb_list);

    /* What was set up, so that a failure undoes exactly that. */
    bool aud_ready = false, codec_ready = false;

    status = pjmedia_aud_subsys_init(pf);
    if (status != PJ_SUCCESS)
        goto on_error;
    aud_ready = true;

    status = pjmedia_codec_mgr_init(&endpt->codec_mgr, pf);
    if (status != PJ_SUCCESS)
        goto on_error;
    codec_ready = true;

    if (!endpt->ioqueue) {
        status = pj_ioqueue_create(pool, PJMEDIA_ENDPT_IOQUEUE_MAX_KEYS, &endpt->ioqueue);
        if (status != PJ_SUCCESS) {
            // Cleared so that the error path has no queue to destroy.
            endpt->ioqueue = nullptr;
            goto on_error;
        }
        endpt->own_ioqueue = PJ_TRUE;
        if (worker_cnt == 0)
            EPT_LOG(4, "Warning: no worker thread is created inmedia endpoint for internal "
                       "ioqueue");
    }

    // Workers come last because they use the queue and the endpoint as soon as they start.
    for (unsigned i = 0; i < worker_cnt; ++i) {
        status = create_worker(endpt, i);
        if (status != PJ_SUCCESS) {
            // Keeps join_workers from joining a thread that was not created.
            endpt->thread[i] = nullptr;
            goto on_error;
        }
    }

    *p_endpt = endpt;
    return PJ_SUCCESS;

on_error:
    // The workers are joined before anything they use is taken down; then the steps are undone in
    // reverse order.
    join_workers(endpt);
    if (endpt->own_ioqueue && endpt->ioqueue)
        pj_ioqueue_destroy(endpt->ioqueue);
    if (codec_ready)
        pjmedia_codec_mgr_destroy(&endpt->codec_mgr);
    if (aud_ready)
        pjmedia_aud_subsys_shutdown();
    pj_pool_release(pool);
    return status;
}

// The exit callbacks run after the workers have ended but before the queue, the codec manager and
// the audio subsystem go, so they still receive a complete endpoint.
PJ_DEF(pj_status_t) pjmedia_endpt_destroy(pjmedia_endpt *endpt)
{
    if (!endpt)
        return PJ_EINVAL;
    join_workers(endpt);

    /* The quit flag stays set, so no callback can add another meanwhile. */
    for (exit_cb *cb = endpt->exit_cb_list.next; cb != &endpt->exit_cb_list; cb = cb->next)
        cb->func(endpt);
    pj_list_init(&endpt->exit_cb_list);

    if (endpt->own_ioqueue && endpt->ioqueue)
        pj_ioqueue_destroy(endpt->ioqueue);
    endpt->ioqueue = nullptr;
    for (unsigned i = 0; i < PJMEDIA_MAX_MTHREADS; ++i) {
        if (endpt->graceful_exit_event[i]) {
            ko_event_destroy(endpt->graceful_exit_event[i]);
            endpt->graceful_exit_event[i] = nullptr;
        }
    }
    // Also destroys the factories still registered, which may give back pools taken from the
    // endpoint's pool factory.
    pjmedia_codec_mgr_destroy(&endpt->codec_mgr);
    pjmedia_aud_subsys_shutdown();
    // Frees the endpoint struct too; nothing may read it after this.
    pj_pool_release(endpt->pool);
    return PJ_SUCCESS;
}

// The new pool comes from the same factory but is separate from the endpoint's own, so the caller
// has to release it.
PJ_DEF(pj_pool_t *) pjmedia_endpt_create_pool(pjmedia_endpt *endpt, const char *name,
                                              pj_size_t initial, pj_size_t increment)
{
    if (!endpt)
        return nullptr;
    return pj_pool_create(endpt->pf, name, initial, increment);
}

PJ_DEF(pj_ioqueue_t *) pjmedia_endpt_get_ioqueue(pjmedia_endpt *endpt)
{
    return endpt ? endpt->ioqueue : nullptr;
}

PJ_DEF(pjmedia_codec_mgr *) pjmedia_endpt_get_codec_mgr(pjmedia_endpt *endpt)
{
    return endpt ? &endpt->codec_mgr : nullptr;
}

PJ_DEF(unsigned) pjmedia_endpt_get_thread_count(pjmedia_endpt *endpt)
{
    return endpt ? endpt->thread_cnt : 0;
}

PJ_DEF(pj_thread_t *) pjmedia_endpt_get_thread(pjmedia_endpt *endpt, unsigned index)
{
    // Checked against the array size, not thread_cnt; an index without a worker returns null.
    if (!endpt || index >= PJMEDIA_MAX_MTHREADS)
        return nullptr;
    return endpt->thread[index];
}

PJ_DEF(pj_status_t) pjmedia_endpt_set_poll_timeout(pjmedia_endpt *endpt, pj_int32_t msec)
{
    if (!endpt)
        return PJ_EINVAL;
    // Zero is allowed and makes a poll return without waiting. A refused value leaves the old one
    // in force.
    if (msec < 0) {
        EPT_LOG(2, "Refused poll timeout %d ms, keeping %d ms", msec,
                pjmedia_endpt_get_poll_timeout(endpt));
        return PJ_EINVAL;
    }
    // Relaxed is enough, as no other data depends on this number. Workers pick it up at their next
    // cycle.
    std::atomic_ref<pj_int32_t>(endpt->poll_timeout_ms).store(msec, std::memory_order_relaxed);
    return PJ_SUCCESS;
}

PJ_DEF(pj_int32_t) pjmedia_endpt_get_poll_timeout(pjmedia_endpt *endpt)
{
    if (!endpt)
        return -1;
    return std::atomic_ref<pj_int32_t>(endpt->poll_timeout_ms).load(std::memory_order_relaxed);
}

PJ_DEF(pj_status_t) pjmedia_endpt_create_worker_events(pjmedia_endpt *endpt)
{
    if (!endpt)
        return PJ_EINVAL;
    pj_status_t result = PJ_SUCCESS;
    /* The endpoint's pool is shared with pjmedia_endpt_atexit. */
    pj_enter_critical_section();
    for (unsigned i = 0; i < endpt->thread_cnt; ++i) {
        // Existing events are kept, so after a partial failure the call can be repeated to fill
        // the gaps.
        if (endpt->graceful_exit_event[i])
            continue;
        ko_event_t *ev = nullptr;
        pj_status_t status = ko_event_create(endpt->pool, "event_for_graceful_exit",
                                             PJ_FALSE, &ev);
        if (status != PJ_SUCCESS) {
            // The first error is the one returned, but the remaining events are still attempted.
            if (result == PJ_SUCCESS)
                result = status;
            continue;
        }
        // Release order pairs with the acquire in load_event: a running worker sees either null or
        // a finished event.
        std::atomic_ref<ko_event_t *>(endpt->graceful_exit_event[i])
            .store(ev, std::memory_order_release);
    }
    pj_leave_critical_section();
    return result;
}

PJ_DEF(pj_status_t) pjmedia_endpt_start_threads(pjmedia_endpt *endpt)
{
    if (!endpt)
        return PJ_EINVAL;
    // Cleared before any thread is created, since a new worker that finds it set leaves at once.
    store_quit(endpt, PJ_FALSE);
    for (unsigned i = 0; i < endpt->thread_cnt; ++i) {
        if (endpt->thread[i])
            continue;
        pj_status_t status = create_worker(endpt, i);
        if (status != PJ_SUCCESS) {
            endpt->thread[i] = nullptr;
            // Stops all the workers, including those that ran before this call, and leaves the
            // quit flag set.
            join_workers(endpt);
            return status;
        }
    }
    EPT_LOG(4, "worker thread started");
    return PJ_SUCCESS;
}

// Events, queue and callbacks stay, so start_threads can bring the workers back. Until then
// pjmedia_endpt_atexit is refused.
PJ_DEF(pj_status_t) pjmedia_endpt_stop_threads(pjmedia_endpt *endpt)
{
    if (!endpt)
        return PJ_EINVAL;
    join_workers(endpt);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_endpt_wait_worker_events(pjmedia_endpt *endpt,
                                                     unsigned timeout_ms)
{
    if (!endpt)
        return PJ_EINVAL;
    pj_status_t result = PJ_SUCCESS;
    for (unsigned i = 0; i < PJMEDIA_MAX_MTHREADS; ++i) {
        ko_event_t *ev = load_event(endpt, i);
        if (!ev)
            continue;
        // The events are waited for one after another and each gets the full timeout: three events
        // at 100 ms can take 300 ms. A failure does not end the loop; the first one is returned.
        pj_status_t status = ko_event_wait_for(ev, timeout_ms);
        if (status != PJ_SUCCESS && result == PJ_SUCCESS)
            result = status;
    }
    return result;
}

PJ_DEF(pj_status_t) pjmedia_endpt_atexit(pjmedia_endpt *endpt,
                                         pjmedia_endpt_exit_callback func)
{
    if (!endpt || !func)
        return PJ_EINVAL;
    // Refused while the workers are stopped or the endpoint is being destroyed.
    if (load_quit(endpt))
        return PJ_EINVALIDOP;

    pj_status_t status = PJ_SUCCESS;
    pj_enter_critical_section();
    exit_cb *cb = PJ_POOL_ZALLOC_T(endpt->pool, exit_cb);
    if (cb) {
        cb->func = func;
        // Added at the end, so callbacks run in the order they were registered; one registered
        // twice runs twice.
        pj_list_push_back(&endpt->exit_cb_list, cb);
    } else {
        status = PJ_ENOMEM;
    }
    pj_leave_critical_section();
    return status;
}

// Null brings back the default. Running workers switch at their next cycle, and a poll already
// under way finishes with the old function.
PJ_DEF(void) pjmedia_endpt_set_poll_func(pjmedia_endpt_poll_func *func)
{
    g_poll.store(func ? func : &default_poll, std::memory_order_release);
}
