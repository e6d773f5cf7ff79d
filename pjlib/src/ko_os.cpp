/* Lock-ordered mutexes, the first-anomaly code and counting semaphores. */
#include <ko_os.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <atomic>
#include <errno.h>
#include <pthread.h>
#include <time.h>

namespace {

// Puts mutexes in a locking order by level, keeps the code of the first anomaly until it is read,
// and provides counting semaphores with timed waits. A checked mutex fills the slot of its level;
// locking and unlocking first compare slot, owner and depth, and only then touch the runtime mutex
// underneath. Levels must be taken in rising order. A refused call still returns success, so a
// violation shows only in the log and in ko_os_get_last_error. The semaphores use none of this
// state.
const char *const kSender = "ko_os";
constexpr int kMaxLevel = KO_MUTEX_LEVELS - 1;
// Length of one sleep in ko_os_wait_until_all_zero, and the unit in which its timeout is counted.
constexpr unsigned kPollMs = 16;

/* The registered mutex of each level. Every locking thread walks them
 * while a transport's own levels come and go with it: read and written
 * atomically. */
ko_mutex_t *g_slots[KO_MUTEX_LEVELS];

// Acquire pairs with the release in set_slot: whoever sees the pointer also sees the priority and
// recursive flag written before it was published.
inline ko_mutex_t *slot_at(int level)
{
    return __atomic_load_n(&g_slots[level], __ATOMIC_ACQUIRE);
}

inline void set_slot(int level, ko_mutex_t *m)
{
    __atomic_store_n(&g_slots[level], m, __ATOMIC_RELEASE);
}

/* Other threads look at who holds a mutex (the order check walks every
 * level), so its holder is read and written atomically. */
inline pj_thread_t *owner_of(const ko_mutex_t *m)
{
    return __atomic_load_n(&m->owner, __ATOMIC_RELAXED);
}

// Relaxed order is enough, as the owner only answers whether a given thread holds the mutex; the
// data it protects is ordered by the runtime mutex.
inline void set_owner(ko_mutex_t *m, pj_thread_t *who)
{
    __atomic_store_n(&m->owner, who, __ATOMIC_RELAXED);
}
std::atomic<int> g_last_error{0};

void real_sleep(unsigned msec) { pj_thread_sleep(msec); }
ko_os_sleep_func *g_sleep = &real_sleep;

// The level must be a literal digit, as it is pasted into the name of the log function. Arguments
// are not evaluated when the level is off, and the do-while lets the macro stand in an if/else
// without braces.
#define KO_LOG(level, ...) \
    do { \
        if ((level) <= pj_log_get_level()) \
            pj_log_##level(kSender, __VA_ARGS__); \
    } while (0)

// Null for a thread the runtime does not know; pj_thread_this is called only after that test.
pj_thread_t *self(void)
{
    return pj_thread_is_registered() ? pj_thread_this() : nullptr;
}

const char *thread_name(pj_thread_t *t)
{
    return t ? pj_thread_get_name(t) : "NONE";
}

// A mutex outside levels 0 to kMaxLevel skips the order check and has neither owner nor depth
// recorded.
inline bool is_checked(const ko_mutex_t *m)
{
    return m->priority >= 0 && m->priority <= kMaxLevel;
}

/* Does the calling thread own any registered mutex above level? */
bool holds_higher(int level, pj_thread_t *me)
{
    for (int l = level + 1; l <= kMaxLevel; ++l) {
        // Read once, so that the null test and the owner look use the same pointer even if the
        // slot is emptied meanwhile.
        ko_mutex_t *m = slot_at(l);
        if (m && owner_of(m) == me)
            return true;
    }
    return false;
}

// kRefuse means the runtime mutex must not be touched; kPassViolated means the anomaly is recorded
// but the operation goes ahead.
enum verdict { kPass, kRefuse, kPassViolated };

verdict check_lock(ko_mutex_t *m, pj_thread_t *me)
{
    if (!is_checked(m))
        return kPass;
    // Catches a mutex whose level has been emptied or given to another one.
    if (slot_at(m->priority) != m) {
        KO_LOG(1, "check_locking_order wrong mutex %d", m->priority);
        ko_os_set_last_error(KO_OS_ERR_WRONG_MUTEX);
        return kRefuse;
    }
    // Tested before the order: with levels 2 and 5 held, a recursive mutex of level 2 may be taken
    // again, though a first lock of it would be refused while 5 is held.
    if (owner_of(m) == me && m->lock_count > 0) {
        if (m->recursive)
            return kPass;
        KO_LOG(1, "check_locking_order re-entrance into %d, recursive=%d",
               m->priority, m->recursive);
        ko_os_set_last_error(KO_OS_ERR_REENTRY);
        // Remembered so that ko_mutex_unlock can swallow the unlock that pairs with this refused
        // lock. The caller owns the mutex here, so a plain increment will do.
        ++m->refused_reentries;
        return kRefuse;
    }
    if (holds_higher(m->priority, me)) {
        ko_os_dump_mutexes();
        KO_LOG(1, "check_locking_order wrong order for mutex %d", m->priority);
        ko_os_set_last_error(KO_OS_ERR_LOCK_ORDER);
        return kRefuse;
    }
    return kPass;
}

// More than a check: it also lowers the depth and clears the owner. That has to happen while the
// runtime mutex is still held, or it could overwrite the marks of the next owner.
verdict check_unlock(ko_mutex_t *m, pj_thread_t *me)
{
    if (!is_checked(m))
        return kPass;
    if (slot_at(m->priority) != m) {
        KO_LOG(1, "check_locking_order wrong mutex %d", m->priority);
        ko_os_set_last_error(KO_OS_ERR_WRONG_MUTEX);
        return kRefuse;
    }
    if (owner_of(m) != me) {
        KO_LOG(1, "check_locking_order unlock %d locked from thread %s",
               m->priority, thread_name(owner_of(m)));
        ko_os_set_last_error(KO_OS_ERR_NOT_OWNER);
        return kRefuse;
    }
    if (m->lock_count <= 0) {
        KO_LOG(1, "check_locking_order unlock not locked %d", m->priority);
        ko_os_set_last_error(KO_OS_ERR_UNLOCK_UNLOCKED);
        m->lock_count = 0;
        return kRefuse;
    }
    // A depth of 2 drops to 1 and the owner stays; the next unlock reaches 0 and clears it.
    if (--m->lock_count > 0)
        return kPass;
    m->lock_count = 0;
    set_owner(m, nullptr);
    if (holds_higher(m->priority, me)) {
        ko_os_dump_mutexes();
        KO_LOG(1, "check_locking_order wrong order for mutex %d", m->priority);
        ko_os_set_last_error(KO_OS_ERR_UNLOCK_ORDER);
        // Not a refusal: the owner is already cleared, so keeping the runtime mutex locked would
        // leave a lock nobody appears to hold.
        return kPassViolated;
    }
    return kPass;
}

} // namespace

// The mutex lives in the pool, and *mutex is written only on success. A level that is taken or too
// high does not fail the call: the mutex then works without the order check.
PJ_DEF(pj_status_t) ko_mutex_create(pj_pool_t *pool, const char *name, int type,
                                    int priority, ko_mutex_t **mutex)
{
    if (!pool || !mutex)
        return PJ_EINVAL;
    // Zeroed memory gives the starting state: no owner, depth 0, no refused re-entries.
    ko_mutex_t *m = PJ_POOL_ZALLOC_T(pool, ko_mutex_t);
    if (!m)
        return PJ_ENOMEM;

    /* The runtime mutex is always re-enterable by its owner, as the lock
     * underneath is on every platform the engine ships on; whether a
     * re-entry is allowed is decided by the order check. */
    pj_status_t status = pj_mutex_create(pool, name, PJ_MUTEX_RECURSE, &m->mutex);
    if (status != PJ_SUCCESS) {
        KO_LOG(1, "ko_mutex_create");
        ko_os_set_last_error(KO_OS_ERR_CREATE);
        return status;
    }
    m->priority = KO_MUTEX_UNCHECKED;
    m->recursive = (type == KO_MUTEX_RECURSIVE);

    if (priority >= 0 && priority <= kMaxLevel) {
        if (slot_at(priority) == nullptr) {
            m->priority = priority;
            // Published after priority and recursive are set, since other threads may read the
            // mutex as soon as it is in its slot.
            set_slot(priority, m);
        } else {
            KO_LOG(1, "ko_mutex_create %d already created", priority);
            ko_os_set_last_error(KO_OS_ERR_CREATED);
        }
    } else if (priority > kMaxLevel) {
        KO_LOG(1, "ko_mutex_create priority %d > %d", priority, kMaxLevel);
    }
    *mutex = m;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_mutex_create_simple(pj_pool_t *pool, const char *name,
                                           int priority, ko_mutex_t **mutex)
{
    return ko_mutex_create(pool, name, KO_MUTEX_SIMPLE, priority, mutex);
}

PJ_DEF(pj_status_t) ko_mutex_create_recursive(pj_pool_t *pool, const char *name,
                                              int priority, ko_mutex_t **mutex)
{
    return ko_mutex_create(pool, name, KO_MUTEX_RECURSIVE, priority, mutex);
}

PJ_DEF(pj_status_t) ko_mutex_lock(ko_mutex_t *m)
{
    if (!m)
        return PJ_EINVAL;
    /* A mutex outside the order has no owner to record: no thread lookup. */
    pj_thread_t *me = is_checked(m) ? self() : nullptr;
    // Checked before blocking, so that a lock in the wrong order is reported instead of waiting in
    // a possible deadlock.
    if (check_lock(m, me) == kRefuse)
        return PJ_SUCCESS;      /* the caller goes on without the lock */
    pj_status_t status = pj_mutex_lock(m->mutex);
    if (status != PJ_SUCCESS) {
        KO_LOG(1, "ko_mutex_lock %d err=%d", m->priority, status);
        ko_os_set_last_error(KO_OS_ERR_LOCK);
        return status;
    }
    // Recorded only once the runtime mutex is held, which is what guards the plain lock_count.
    if (is_checked(m)) {
        ++m->lock_count;
        set_owner(m, me);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_mutex_trylock(ko_mutex_t *m)
{
    if (!m)
        return PJ_EINVAL;
    pj_thread_t *me = is_checked(m) ? self() : nullptr;
    if (check_lock(m, me) == kRefuse)
        return PJ_SUCCESS;      /* as ko_mutex_lock: the caller goes on without it */
    // A busy mutex is an ordinary outcome here: no log line and no error code.
    pj_status_t status = pj_mutex_trylock(m->mutex);
    if (status != PJ_SUCCESS)
        return status;          /* busy: nothing was taken */
    if (is_checked(m)) {
        ++m->lock_count;
        set_owner(m, me);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_mutex_unlock(ko_mutex_t *m)
{
    if (!m)
        return PJ_EINVAL;
    pj_thread_t *me = is_checked(m) ? self() : nullptr;
    // With lock, refused lock, unlock, unlock, the first unlock only takes refused_reentries from
    // 1 to 0 and the second releases the mutex. Without this the inner unlock would end the outer
    // hold early.
    if (is_checked(m) && owner_of(m) == me && m->refused_reentries > 0) {
        /* The matching lock was refused: nothing of ours to give back. */
        --m->refused_reentries;
        return PJ_SUCCESS;
    }
    if (check_unlock(m, me) == kRefuse)
        return PJ_SUCCESS;
    pj_status_t status = pj_mutex_unlock(m->mutex);
    if (status != PJ_SUCCESS) {
        KO_LOG(1, "ko_mutex_unlock %d err=%d", m->priority, status);
        ko_os_set_last_error(KO_OS_ERR_UNLOCK);
    }
    return status;
}

// Can restore the depth that ko_mutex_unlock_all reported. A failure stops it with the earlier
// locks still held; n of 0 or less does nothing.
PJ_DEF(pj_status_t) ko_mutex_lock_n(ko_mutex_t *m, int n)
{
    if (!m)
        return PJ_EINVAL;
    for (int i = 0; i < n; ++i) {
        pj_status_t status = ko_mutex_lock(m);
        if (status != PJ_SUCCESS)
            return status;
    }
    return PJ_SUCCESS;
}

// Gives up every hold of the caller and reports how many there were; count may be null and is
// written only on success. An unchecked mutex has no recorded depth, so it ends in PJ_EBUG.
PJ_DEF(pj_status_t) ko_mutex_unlock_all(ko_mutex_t *m, int *count)
{
    if (!m)
        return PJ_EINVAL;
    if (!ko_mutex_assert_locked(&m, 1) || m->lock_count < 0)
        return PJ_EBUG;
    /* A refused re-entry holds nothing: left counted, it would swallow one
     * of the unlocks below and the caller would keep the lock it means to
     * give up. */
    m->refused_reentries = 0;
    // Copied because each unlock lowers lock_count: with 3 holds, a loop testing the field itself
    // would stop after 2.
    int n = m->lock_count;
    for (int i = 0; i < n; ++i) {
        pj_status_t status = ko_mutex_unlock(m);
        if (status != PJ_SUCCESS)
            return status;
    }
    if (count)
        *count = n;
    return PJ_SUCCESS;
}

// True when the caller holds at least one of the mutexes, not necessarily all; an empty list
// passes and null entries are skipped.
PJ_DEF(pj_bool_t) ko_mutex_assert_locked(ko_mutex_t *const *mutexes, unsigned n)
{
    if (n == 0)
        return PJ_TRUE;
    if (!mutexes)
        return PJ_FALSE;
    pj_thread_t *me = self();
    for (unsigned i = 0; i < n; ++i)
        if (mutexes[i] && owner_of(mutexes[i]) == me && mutexes[i]->lock_count > 0)
            return PJ_TRUE;
    KO_LOG(1, "mutexes %d... (total %u) not locked",
           mutexes[0] ? mutexes[0]->priority : KO_MUTEX_UNCHECKED, n);
    ko_os_set_last_error(KO_OS_ERR_NOT_LOCKED);
    return PJ_FALSE;
}

// Passing -1 covers all levels. A thread without a handle gets false, since null would match the
// owner of every free mutex.
PJ_DEF(pj_bool_t) ko_mutex_holds_above(int level)
{
    pj_thread_t *me = self();
    return me && holds_higher(level, me) ? PJ_TRUE : PJ_FALSE;
}

// True when the caller holds nothing. Otherwise it releases what is held and returns false, so
// false reports a past state, not a mutex still locked.
PJ_DEF(pj_bool_t) ko_mutex_check_unlocked(ko_mutex_t *m)
{
    if (!m)
        return PJ_FALSE;
    pj_thread_t *me = self();
    if (owner_of(m) != me || m->lock_count <= 0)
        return PJ_TRUE;
    KO_LOG(1, "mutex %d locked %d times, unlocking...", m->priority, m->lock_count);
    ko_os_set_last_error(KO_OS_ERR_STILL_HELD);
    m->refused_reentries = 0;
    // The owner is read again on each pass: after the last unlock another thread may take the
    // mutex, and its depth must not be counted as ours.
    while (owner_of(m) == me && m->lock_count > 0) {
        if (ko_mutex_unlock(m) != PJ_SUCCESS)
            break;
    }
    return PJ_FALSE;
}

PJ_DEF(pj_status_t) ko_mutex_destroy(ko_mutex_t *m)
{
    if (!m)
        return PJ_EINVAL;
    if (m->lock_count != 0 || owner_of(m)) {
        KO_LOG(1, "ko_mutex_destroy %d not unlocked n=%d, owner=%s", m->priority,
               m->lock_count, thread_name(owner_of(m)));
        ko_os_set_last_error(KO_OS_ERR_DESTROY_LOCKED);
        ko_os_dump_mutexes();
        /* Destroying a held lock is undefined; our own holds we can give
         * back first. */
        if (owner_of(m) && owner_of(m) == self())
            for (int i = 0; i < m->lock_count; ++i)
                pj_mutex_unlock(m->mutex);
    }
    pj_status_t status = pj_mutex_destroy(m->mutex);
    if (status != PJ_SUCCESS) {
        KO_LOG(1, "ko_mutex_destroy err=%d", status);
        ko_os_set_last_error(KO_OS_ERR_DESTROY);
    }
    if (is_checked(m)) {
        if (slot_at(m->priority) == nullptr) {
            KO_LOG(1, "ko_mutex_destroy %d already destroyed", m->priority);
            ko_os_set_last_error(KO_OS_ERR_DESTROYED);
        } else if (slot_at(m->priority) != m) {
            KO_LOG(1, "ko_mutex_destroy %d mismatch", m->priority);
            ko_os_set_last_error(KO_OS_ERR_DESTROY_MISMATCH);
        }
        set_slot(m->priority, nullptr);
    }
    set_owner(m, nullptr);
    m->lock_count = 0;
    m->refused_reentries = 0;
    // Comes after the slot is cleared, which needs the old level. The structure itself stays in
    // the pool.
    m->priority = KO_MUTEX_UNCHECKED;
    return status;
}

// Takes no lock, so other threads may change owners and depths while the lines are written.
PJ_DEF(void) ko_os_dump_mutexes(void)
{
    for (int l = 0; l <= kMaxLevel; ++l) {
        ko_mutex_t *m = slot_at(l);
        if (m)
            KO_LOG(2, "Mutex %d: owner=%s, taken=%d", l, thread_name(owner_of(m)),
                   m->lock_count);
        else
            KO_LOG(2, "Mutex %d: NULL", l);
    }
}

// The first code stays until it is read; only an empty or ignored one is replaced.
PJ_DEF(void) ko_os_set_last_error(int code)
{
    int cur = g_last_error.load();
    // A failed exchange reloads cur, so the loop looks again: if another thread has stored a real
    // code meanwhile, this one is dropped.
    while ((cur == KO_OS_ERR_NONE || cur == KO_OS_ERR_IGNORED) &&
           !g_last_error.compare_exchange_weak(cur, code)) {
    }
}

PJ_DEF(int) ko_os_get_last_error(void)
{
    // Reading and clearing are one step, so a code set by another thread in between is not lost.
    return g_last_error.exchange(0);
}

PJ_DEF(void) ko_os_set_sleep_func(ko_os_sleep_func *func)
{
    // Null brings back the real sleep. The hook is a plain pointer: set it while no other thread
    // is waiting.
    g_sleep = func ? func : &real_sleep;
}

// Returns how many counters were still non-zero at the last look, so 0 means success.
PJ_DEF(unsigned) ko_os_wait_until_all_zero(volatile pj_int32_t *counters,
                                           unsigned n, unsigned timeout_ms)
{
    if (n == 0 || !counters)
        return 0;
    unsigned tries = 0;
    for (;;) {
        unsigned busy = 0;
        /* The counters are moved by other threads' atomic adds; a plain
         * read of them would race. */
        for (unsigned i = 0; i < n; ++i)
            if (__atomic_load_n(&counters[i], __ATOMIC_ACQUIRE) != 0)
                ++busy;
        if (busy == 0)
            return 0;
        // Time is counted in sleeps, not read from a clock: 100 ms allow 100 / 16 = 6 sleeps, or
        // 96 ms, and less than 16 ms allows one look and no sleep.
        if (tries >= timeout_ms / kPollMs) {
            KO_LOG(1, "ko_os_wait_until_all_zero timed out %u/%u", busy, n);
            ko_os_set_last_error(KO_OS_ERR_WAIT_TIMEOUT);
            return busy;
        }
        ++tries;
        KO_LOG(4, "ko_os_wait_until_all_zero tries=%d", (int)tries);
        (*g_sleep)(kPollMs);
    }
}

/* --- semaphores ---------------------------------------------------------- */

struct ko_sem_t
{
    pthread_mutex_t lock;
    pthread_cond_t cond;        /* on CLOCK_MONOTONIC */
    // Stays between 0 and maximum, and changes only under lock.
    unsigned count;
    unsigned maximum;
};

PJ_DEF(pj_status_t) ko_sem_create(pj_pool_t *pool, unsigned initial,
                                  unsigned maximum, ko_sem_t **sem)
{
    if (!pool || !sem || maximum == 0 || initial > maximum)
        return PJ_EINVAL;
    ko_sem_t *s = PJ_POOL_ZALLOC_T(pool, ko_sem_t);
    if (!s)
        return PJ_ENOMEM;
    int rc = pthread_mutex_init(&s->lock, nullptr);
    if (rc != 0)
        return PJ_RETURN_OS_ERROR(rc);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock ko_sem_wait_for computes its deadline with. Being monotonic, it keeps
    // waits unaffected by changes of the wall clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    rc = pthread_cond_init(&s->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        // Undoes the mutex, as the caller gets no semaphore to destroy.
        pthread_mutex_destroy(&s->lock);
        return PJ_RETURN_OS_ERROR(rc);
    }
    s->count = initial;
    s->maximum = maximum;
    *sem = s;
    return PJ_SUCCESS;
}

// No thread may still be waiting or posting. The memory goes with the pool.
PJ_DEF(pj_status_t) ko_sem_destroy(ko_sem_t *sem)
{
    if (!sem)
        return PJ_EINVAL;
    pthread_cond_destroy(&sem->cond);
    pthread_mutex_destroy(&sem->lock);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_sem_post(ko_sem_t *sem)
{
    if (!sem)
        return PJ_EINVAL;
    pthread_mutex_lock(&sem->lock);
    pj_status_t status = PJ_SUCCESS;
    // At the maximum the post is turned down: the count stays and nobody is woken.
    if (sem->count >= sem->maximum) {
        status = PJ_ETOOMANY;
    } else {
        ++sem->count;
        // One waiter is enough, as one unit was added.
        pthread_cond_signal(&sem->cond);
    }
    pthread_mutex_unlock(&sem->lock);
    return status;
}

PJ_DEF(pj_status_t) ko_sem_wait_for(ko_sem_t *sem, unsigned timeout_ms)
{
    if (!sem)
        return PJ_EINVAL;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    // Both parts are below one second, so one carry suffices: 1500 ms from 10.7 s gives 11 s and
    // 1200000000 ns, which becomes 12 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&sem->lock);
    int rc = 0;
    // A wakeup can be spurious, or another thread may take the unit first, so the count is tested
    // again. The deadline is absolute, so waiting again does not extend it.
    while (sem->count == 0 && rc == 0)
        rc = pthread_cond_timedwait(&sem->cond, &sem->lock, &deadline);
    pj_status_t status;
    // Decided by the count, not by rc: a unit posted just as the time ran out is still taken.
    if (sem->count > 0) {
        --sem->count;
        status = PJ_SUCCESS;
    } else {
        status = (rc == ETIMEDOUT) ? PJ_ETIMEDOUT : PJ_RETURN_OS_ERROR(rc);
    }
    pthread_mutex_unlock(&sem->lock);
    return status;
}
