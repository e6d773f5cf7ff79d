/* Media events and the event manager. */
#include <pjmedia/event.h>

#include <pj/errno.h>
#include <pj/list.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/string.h>
#include <ko_os.h>

#include <atomic>

namespace {

const char *const kSender = "event";

constexpr int kQueueSize = PJMEDIA_EVENT_QUEUE_SIZE;
/* The depth a queue reports once it lost an event. */
constexpr int kLostDepth = kQueueSize + 1;
/* Every posted event plus the quit post. */
constexpr unsigned kSemMax = kQueueSize + 1;

// The level is pasted into the function name, so it has to be a literal digit, not a variable or a
// constant's name. The arguments are evaluated only when the level is enabled, so they must not
// have side effects the program depends on.
#define EV_LOG(level, ...) \
    do { \
        if ((level) <= pj_log_get_level()) \
            pj_log_##level(kSender, __VA_ARGS__); \
    } while (0)

// A ring of event copies held in place, so queueing allocates nothing. Equal indexes occur both
// when it is empty and when all slots are taken; is_full tells the two apart. max_depth is a
// high-water mark that deliveries do not lower.
struct event_queue
{
    pjmedia_event events[kQueueSize];
    int head;           /* next event to deliver */
    int tail;           /* next free slot */
    pj_bool_t is_full;  /* head == tail means full, not empty */
    int max_depth;
};

// One subscription. A record sits either in the manager's active list or in its free list, and its
// memory comes from the manager's pool, so unsubscribing recycles it instead of freeing it.
struct esub
{
    PJ_DECL_LIST_MEMBER(struct esub);
    pjmedia_event_cb *cb;
    void *user_data;
    void *epub;                         /* NULL: every publisher */
    volatile pj_int32_t *in_callback;   /* caller-owned, or NULL */
};

/* Shared by all synchronous publishes; only the outermost one resets it,
 * nested ones add to it. */
event_queue g_pub_queue;

std::atomic<pjmedia_event_mgr *> g_instance{nullptr};

} // namespace

// The structure itself lies in the pool given to create, while the thread, semaphore, mutex and
// subscriptions use the manager's own pool. The mutex guards both lists, both queue pointers'
// contents and the two walk positions. It is recursive so that a callback run by a synchronous
// publish can subscribe, unsubscribe or publish again on the same thread.
struct pjmedia_event_mgr
{
    pj_pool_t *pool;
    pj_thread_t *thread;
    pj_bool_t is_quitting;         /* read by the worker between wakes */
    pj_sem_t *sem;
    /* No level of its own: a synchronous publish runs its callbacks under
     * it, and they take engine mutexes of any level. */
    ko_mutex_t *mutex;
    pj_int32_t max_queue_depth;
    event_queue ev_queue;
    event_queue *pub_ev_queue;  /* queue of the synchronous publish running */
    esub esub_list;
    esub free_esub_list;
    /* The next subscriber the worker / the synchronous publish will visit;
     * unsubscribe moves them past a removed record. */
    esub *th_next_sub;
    esub *pub_next_sub;
};

namespace {

// A null manager stands for the most recently registered one. The result is still null if there is
// none, so callers check it.
pjmedia_event_mgr *resolve(pjmedia_event_mgr *mgr)
{
    return mgr ? mgr : g_instance.load(std::memory_order_acquire);
}

/* The manager a (un)subscription of cb goes to, with its mutex taken. */
pj_status_t lock_for_subscription(pjmedia_event_mgr *mgr, pjmedia_event_cb *cb,
                                  pjmedia_event_mgr **out)
{
    // On success the caller owns the lock and must release it on every way out; on failure nothing
    // is locked and *out is untouched.
    if (!cb)
        return PJ_EINVAL;
    mgr = resolve(mgr);
    if (!mgr)
        return PJ_EINVAL;
    ko_mutex_lock(mgr->mutex);
    *out = mgr;
    return PJ_SUCCESS;
}

/* The code as text; buf holds 5 bytes. */
const char *type_name(pjmedia_event_type type, char *buf)
{
    // The lowest byte comes first, whatever the machine's byte order: 0x34333231 gives "1234".
    pj_uint32_t t = (pj_uint32_t)type;
    for (int i = 0; i < 4; ++i)
        buf[i] = (char)((t >> (8 * i)) & 0xff);
    buf[4] = '\0';
    return buf;
}

bool queue_is_empty(const event_queue *q)
{
    return q->head == q->tail && !q->is_full;
}

pj_status_t event_queue_add_event(event_queue *q, const pjmedia_event *ev)
{
    if (q->is_full) {
        char name[5];
        EV_LOG(2, "Lost event %s from publisher [0x%p] due to full queue.",
               type_name(ev->type, name), ev->epub);
        if (3 <= pj_log_get_level()) {
            for (int i = 0; i < 4; ++i) {
                const pjmedia_event *queued = &q->events[(q->head + i) % kQueueSize];
                pj_log_3(kSender, "Event at %d position in queue: %s", i,
                         type_name(queued->type, name));
            }
        }
        // One more than the ring can hold, so a reader can tell a queue that was merely full from
        // one that dropped an event.
        q->max_depth = kLostDepth;
        return PJ_ETOOMANY;
    }

    // The event is copied byte by byte, so the caller's structure may go away afterwards, but what
    // its pointers refer to is not duplicated.
    PJ_MEMCPY_S(&q->events[q->tail], sizeof(q->events[q->tail]), ev, sizeof(*ev));
    /* Events now queued, the new one included. The tail may have wrapped
     * below the head, so the difference is brought into 0..31 before the
     * remainder: a negative remainder would report a bogus depth. */
    int depth = (q->tail - q->head + kQueueSize) % kQueueSize + 1;
    if (depth > q->max_depth)
        q->max_depth = depth;
    q->tail = (q->tail + 1) % kQueueSize;
    if (q->tail == q->head)
        q->is_full = PJ_TRUE;
    return PJ_SUCCESS;
}

/* Delivers the head event of q to the matching subscribers and drops it,
 * with the manager's mutex held. From the worker the mutex is released
 * around each callback. */
pj_status_t event_mgr_distribute_events(pjmedia_event_mgr *mgr, event_queue *q,
                                        esub **next_sub, bool release_lock)
{
    // The event is handed out in its slot, not as a copy. The head moves only after the last
    // callback, so the slot still counts as taken and an event added meanwhile cannot overwrite
    // it, even with the mutex released.
    pjmedia_event *ev = &q->events[q->head];
    pj_status_t result = PJ_SUCCESS;

    esub *sub = mgr->esub_list.next;
    while (sub != &mgr->esub_list) {
        *next_sub = sub->next;
        if (!sub->epub || sub->epub == ev->epub) {
            /* The record may be unsubscribed and recycled during the
             * callback: keep what is needed after it. */
            volatile pj_int32_t *flag = sub->in_callback;
            pjmedia_event_cb *cb = sub->cb;
            void *user_data = sub->user_data;

            /* Its owner polls the flag without the manager's lock. */
            if (flag)
                __atomic_store_n(flag, 1, __ATOMIC_RELEASE);
            if (release_lock)
                ko_mutex_unlock(mgr->mutex);
            pj_status_t status = cb(ev, user_data);
            if (release_lock)
                ko_mutex_lock(mgr->mutex);
            // Only the first failure is kept, and it does not stop the delivery to later
            // subscribers.
            if (status != PJ_SUCCESS && result == PJ_SUCCESS)
                result = status;
            if (flag)
                __atomic_store_n(flag, 0, __ATOMIC_RELEASE);
        }
        // Read back from the manager's field, not from sub, because unsubscribe may have changed
        // it during the callback. A subscriber appended while the last one runs misses this event,
        // since the next position was already the list's end.
        sub = *next_sub;
    }
    *next_sub = nullptr;

    q->head = (q->head + 1) % kQueueSize;
    q->is_full = PJ_FALSE;
    return result;
}

int event_worker_thread(void *arg)
{
    pjmedia_event_mgr *mgr = static_cast<pjmedia_event_mgr *>(arg);
    for (;;) {
        if (pj_sem_wait(mgr->sem) != PJ_SUCCESS)
            continue;
        // Tested before the mutex and the queue, so events still waiting when the manager is
        // destroyed are not delivered.
        if (__atomic_load_n(&mgr->is_quitting, __ATOMIC_ACQUIRE))
            break;
        ko_mutex_lock(mgr->mutex);
        /* One post per queued event; never deliver a slot that holds none. */
        if (!queue_is_empty(&mgr->ev_queue))
            event_mgr_distribute_events(mgr, &mgr->ev_queue, &mgr->th_next_sub, true);
        ko_mutex_unlock(mgr->mutex);
    }
    return 0;
}

void raise_max_depth(pjmedia_event_mgr *mgr, const event_queue *q)
{
    if (q->max_depth > mgr->max_queue_depth)
        mgr->max_queue_depth = q->max_depth;
}

// Also undoes a half-finished create: each member is null until it exists and is skipped then. The
// worker is joined first because it uses the semaphore and mutex, and the pool goes last because
// those objects were allocated from it.
void destroy_mgr(pjmedia_event_mgr *mgr)
{
    if (mgr->thread) {
        __atomic_store_n(&mgr->is_quitting, PJ_TRUE, __ATOMIC_RELEASE);
        pj_sem_post(mgr->sem);
        pj_thread_join(mgr->thread);
        pj_thread_destroy(mgr->thread);
        mgr->thread = nullptr;
    }
    if (mgr->sem) {
        pj_sem_destroy(mgr->sem);
        mgr->sem = nullptr;
    }
    if (mgr->mutex) {
        ko_mutex_destroy(mgr->mutex);
        mgr->mutex = nullptr;
    }
    pjmedia_event_mgr *expected = mgr;
    // Clears the default only if it is this manager; one created later stays registered.
    g_instance.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    if (mgr->pool) {
        pj_pool_t *pool = mgr->pool;
        mgr->pool = nullptr;
        pj_pool_release(pool);
    }
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_event_init(pjmedia_event *event, pjmedia_event_type type,
                                       const pj_timestamp *ts, const void *src)
{
    if (!event)
        return PJ_EINVAL;
    pj_bzero(event, sizeof(*event));
    event->type = type;
    if (ts)
        event->timestamp = *ts;
    event->src = src;
    // The source serves as publisher until pjmedia_event_publish overwrites it with its own
    // argument.
    event->epub = src;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_event_init_named(pjmedia_event *event, pjmedia_event_type type,
                                             const char *name, const pj_timestamp *ts,
                                             const void *src)
{
    pj_status_t status = pjmedia_event_init(event, type, ts, src);
    if (status != PJ_SUCCESS)
        return status;
    if (name)
        PJ_STRCPY_S(event->name, sizeof(event->name), name);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_event_mgr_create(pj_pool_t *pool, unsigned options,
                                             pjmedia_event_mgr **p_mgr)
{
    if (!pool || !pool->factory)
        return PJ_EINVAL;

    // Zeroed memory is what lets destroy_mgr run after any failed step below. It comes from the
    // caller's pool, which must outlive the manager.
    pjmedia_event_mgr *mgr = PJ_POOL_ZALLOC_T(pool, pjmedia_event_mgr);
    if (!mgr)
        return PJ_ENOMEM;
    mgr->pool = pj_pool_create(pool->factory, "evt mgr", 500, 500);
    if (!mgr->pool)
        return PJ_ENOMEM;
    pj_list_init(&mgr->esub_list);
    pj_list_init(&mgr->free_esub_list);

    pj_status_t status;
    if (!(options & PJMEDIA_EVENT_MGR_NO_THREAD)) {
        status = pj_sem_create(mgr->pool, "ev_sem", 0, kSemMax, &mgr->sem);
        if (status != PJ_SUCCESS) {
            destroy_mgr(mgr);
            return status;
        }
        status = pj_thread_create(mgr->pool, "ev_thread", &event_worker_thread, mgr, 0, 0,
                                  &mgr->thread);
        if (status != PJ_SUCCESS) {
            destroy_mgr(mgr);
            return status;
        }
    }

    // The worker may already be running, but it waits on a semaphore that starts at 0 and nobody
    // else has the manager yet. If this fails, the quit flag ends the worker before it touches the
    // mutex.
    status = ko_mutex_create_recursive(mgr->pool, "ev_mutex", KO_MUTEX_UNCHECKED, &mgr->mutex);
    if (status != PJ_SUCCESS) {
        destroy_mgr(mgr);
        return status;
    }

    g_instance.store(mgr, std::memory_order_release);
    if (p_mgr)
        *p_mgr = mgr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_event_mgr_destroy(pjmedia_event_mgr *mgr)
{
    mgr = resolve(mgr);
    if (!mgr)
        return PJ_EINVAL;
    destroy_mgr(mgr);
    return PJ_SUCCESS;
}

PJ_DEF(pjmedia_event_mgr *) pjmedia_event_mgr_instance(void)
{
    return g_instance.load(std::memory_order_acquire);
}

PJ_DEF(pj_status_t) pjmedia_event_subscribe(pjmedia_event_mgr *mgr, pjmedia_event_cb *cb,
                                            void *user_data, void *epub)
{
    return pjmedia_event_subscribe2(mgr, cb, user_data, epub, nullptr);
}

PJ_DEF(pj_status_t) pjmedia_event_subscribe2(pjmedia_event_mgr *mgr, pjmedia_event_cb *cb,
                                             void *user_data, void *epub,
                                             volatile pj_int32_t *in_callback)
{
    pj_status_t status = lock_for_subscription(mgr, cb, &mgr);
    if (status != PJ_SUCCESS)
        return status;
    // The same callback, user data and publisher are registered once; a repeat succeeds and leaves
    // the existing record, including its flag pointer, as it was.
    for (esub *sub = mgr->esub_list.next; sub != &mgr->esub_list; sub = sub->next) {
        if (sub->cb == cb && sub->user_data == user_data && sub->epub == epub) {
            ko_mutex_unlock(mgr->mutex);
            return PJ_SUCCESS;
        }
    }

    esub *sub;
    if (!pj_list_empty(&mgr->free_esub_list)) {
        sub = mgr->free_esub_list.next;
        pj_list_erase(sub);
    } else {
        sub = PJ_POOL_ZALLOC_T(mgr->pool, esub);
        if (!sub) {
            ko_mutex_unlock(mgr->mutex);
            return PJ_ENOMEM;
        }
    }
    sub->in_callback = in_callback;
    sub->cb = cb;
    sub->user_data = user_data;
    sub->epub = epub;
    pj_list_push_back(&mgr->esub_list, sub);
    ko_mutex_unlock(mgr->mutex);
    return PJ_SUCCESS;
}

// A null user_data or epub matches any value. It does not wait for a callback the worker is
// running at that moment; the in_callback flag exists to find that out.
PJ_DEF(pj_status_t) pjmedia_event_unsubscribe(pjmedia_event_mgr *mgr, pjmedia_event_cb *cb,
                                              void *user_data, void *epub)
{
    pj_status_t status = lock_for_subscription(mgr, cb, &mgr);
    if (status != PJ_SUCCESS)
        return status;
    esub *sub = mgr->esub_list.next;
    while (sub != &mgr->esub_list) {
        esub *next = sub->next;
        if (sub->cb == cb && (!user_data || sub->user_data == user_data) &&
            (!epub || sub->epub == epub)) {
            /* A delivery walking the list resumes after the removed one. */
            if (mgr->th_next_sub == sub)
                mgr->th_next_sub = next;
            if (mgr->pub_next_sub == sub)
                mgr->pub_next_sub = next;
            pj_list_erase(sub);
            pj_list_push_back(&mgr->free_esub_list, sub);
            // With both given, at most one record can match, as subscribing refuses duplicates.
            if (user_data && epub)
                break;
        }
        sub = next;
    }
    ko_mutex_unlock(mgr->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_event_publish(pjmedia_event_mgr *mgr, void *epub,
                                          pjmedia_event *event, unsigned flags)
{
    if (!epub || !event)
        return PJ_EINVAL;
    mgr = resolve(mgr);
    if (!mgr)
        return PJ_EINVAL;

    event->epub = epub;
    pj_status_t result = PJ_SUCCESS;
    // Held for the whole synchronous delivery, so a set pub_ev_queue can only be seen by a
    // callback on this same thread, never by another publisher.
    ko_mutex_lock(mgr->mutex);

    if (flags & PJMEDIA_EVENT_PUBLISH_POST_EVENT) {
        pj_status_t status = event_queue_add_event(&mgr->ev_queue, event);
        // Done after a failed add too, so that the lost-event depth reaches the manager.
        raise_max_depth(mgr, &mgr->ev_queue);
        if (status == PJ_SUCCESS && mgr->sem)
            pj_sem_post(mgr->sem);
    } else if (mgr->pub_ev_queue) {
        /* A callback publishing: the outer publish delivers it. */
        event_queue_add_event(mgr->pub_ev_queue, event);
    } else {
        event_queue *q = &g_pub_queue;
        q->head = 0;
        q->tail = 0;
        q->is_full = PJ_FALSE;
        mgr->pub_ev_queue = q;
        event_queue_add_event(q, event);
        // Events published by callbacks join the end and are delivered here in order, before the
        // outer call returns. The event being delivered still counts: two nested publishes from
        // its callback bring the depth to 3.
        while (!queue_is_empty(q)) {
            pj_status_t status = event_mgr_distribute_events(mgr, q, &mgr->pub_next_sub, false);
            if (status != PJ_SUCCESS && result == PJ_SUCCESS)
                result = status;
        }
        raise_max_depth(mgr, q);
        mgr->pub_ev_queue = nullptr;
    }

    ko_mutex_unlock(mgr->mutex);
    return result;
}

PJ_DEF(pj_int32_t) pjmedia_event_mgr_get_max_depth(pjmedia_event_mgr *mgr)
{
    mgr = resolve(mgr);
    if (!mgr)
        return 0;
    ko_mutex_lock(mgr->mutex);
    pj_int32_t depth = mgr->max_queue_depth;
    ko_mutex_unlock(mgr->mutex);
    return depth;
}

PJ_DEF(pj_status_t) pjmedia_event_mgr_clear_max_depth(pjmedia_event_mgr *mgr)
{
    mgr = resolve(mgr);
    if (!mgr)
        return PJ_EINVAL;
    ko_mutex_lock(mgr->mutex);
    mgr->max_queue_depth = 0;
    // Without this, the next posted event would raise the manager's figure back to the queue's old
    // mark.
    mgr->ev_queue.max_depth = 0;
    if (mgr->pub_ev_queue)
        mgr->pub_ev_queue->max_depth = 0;
    ko_mutex_unlock(mgr->mutex);
    return PJ_SUCCESS;
}
