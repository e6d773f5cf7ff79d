/* A manual-reset event with a bounded wait. */
#include <pjmedia/ko_event_wait.h>

#include <pj/errno.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

struct ko_event_t
{
    /* The condition variable's own mutex: a leaf held only inside these
     * functions, never while another lock is taken. */
    std::mutex lock;
    std::condition_variable cond;
    bool signalled = false;
    /* Bumped by every set and pulse; a waiter that saw another value at its
     * start has been woken, even if the event was reset since. */
    pj_uint64_t generation = 0;
    char name[PJ_MAX_OBJ_NAME] = {};
};

/* Pool memory is aligned to PJ_POOL_ALIGNMENT only. */
static_assert(alignof(ko_event_t) <= PJ_POOL_ALIGNMENT, "event needs stronger alignment");

PJ_DEF(pj_status_t) ko_event_create(pj_pool_t *pool, const char *name,
                                    pj_bool_t signalled, ko_event_t **event)
{
    if (!pool || !event)
        return PJ_EINVAL;
    void *mem = pj_pool_alloc(pool, sizeof(ko_event_t));
    if (!mem)
        return PJ_ENOMEM;
    ko_event_t *ev = new (mem) ko_event_t;
    ev->signalled = signalled != PJ_FALSE;
    if (name)
        PJ_STRCPY_S(ev->name, sizeof(ev->name), name);
    *event = ev;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_event_destroy(ko_event_t *event)
{
    if (!event)
        return PJ_EINVAL;
    /* The memory stays with the pool. */
    event->~ko_event_t();
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_event_set(ko_event_t *event)
{
    if (!event)
        return PJ_EINVAL;
    {
        std::lock_guard<std::mutex> g(event->lock);
        event->signalled = true;
        ++event->generation;
    }
    event->cond.notify_all();
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_event_reset(ko_event_t *event)
{
    if (!event)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(event->lock);
    event->signalled = false;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_event_pulse(ko_event_t *event)
{
    if (!event)
        return PJ_EINVAL;
    {
        std::lock_guard<std::mutex> g(event->lock);
        event->signalled = false;
        ++event->generation;
    }
    event->cond.notify_all();
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_event_wait_for(ko_event_t *event, unsigned timeout_ms)
{
    if (!event)
        return PJ_EINVAL;
    std::unique_lock<std::mutex> g(event->lock);
    const pj_uint64_t start = event->generation;
    bool woken = event->cond.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
        return event->signalled || event->generation != start;
    });
    return woken ? PJ_SUCCESS : PJ_ETIMEDOUT;
}

PJ_DEF(const char *) ko_event_get_name(const ko_event_t *event)
{
    return event ? event->name : nullptr;
}
