#include "fifo_lock.h"

#include <new>
#include <thread>

#include <pj/errno.h>

/* Never destroyed: a pool thread may still wait for or release the lock
 * while the process runs its static destructors. */
fifo_lock_t *const fifo_lock = new fifo_lock_t{{}, 0, 0, false, {}, {}};

int fifo_lock_create(fifo_lock_t **out)
{
    *out = new (std::nothrow) fifo_lock_t{{}, 0, 0, false, {}, {}};
    return *out ? 0 : PJ_ENOMEM;
}

void fifo_lock_destroy(fifo_lock_t *lock)
{
    delete lock;
}

uint64_t fifo_lock_take_ticket(fifo_lock_t *lock)
{
    std::lock_guard<std::mutex> guard(lock->mutex);
    return lock->next_ticket++;
}

static bool take_abandoned(fifo_lock_t *lock, uint64_t ticket)
{
    for (auto it = lock->abandoned.begin(); it != lock->abandoned.end(); ++it) {
        if (*it == ticket) {
            lock->abandoned.erase(it);
            return true;
        }
    }
    return false;
}

/* With the mutex held and the lock free: moves serving past abandoned
 * tickets and hands the lock to the waiter whose turn it is. */
static void pass_on(fifo_lock_t *lock)
{
    while (take_abandoned(lock, lock->serving))
        ++lock->serving;
    for (auto it = lock->waiting.begin(); it != lock->waiting.end(); ++it) {
        if (it->ticket == lock->serving) {
            lock->busy = true;
            it->wake->notify_one();
            lock->waiting.erase(it);
            return;
        }
    }
}

void fifo_lock_acquire_ticket(fifo_lock_t *lock, uint64_t ticket)
{
    std::unique_lock<std::mutex> guard(lock->mutex);
    if (!lock->busy && lock->serving == ticket) {
        lock->busy = true;
        return;
    }
    std::condition_variable wake;
    bool queued = false;
    try {
        lock->waiting.push_back(fifo_waiter{ticket, &wake});
        queued = true;
    } catch (const std::bad_alloc &) {
    }
    /* Handed over when the waiter entry is gone and busy is set for this
     * ticket; a spurious wake-up does not end the wait. Without an entry
     * (no memory) the thread polls its turn instead. */
    for (;;) {
        if (queued) {
            wake.wait(guard);
            bool still_waiting = false;
            for (const fifo_waiter &w : lock->waiting)
                if (w.wake == &wake)
                    still_waiting = true;
            if (!still_waiting)
                return;
        } else {
            if (!lock->busy && lock->serving == ticket) {
                lock->busy = true;
                return;
            }
            guard.unlock();
            std::this_thread::yield();
            guard.lock();
        }
    }
}

void fifo_lock_abandon(fifo_lock_t *lock, uint64_t ticket)
{
    std::lock_guard<std::mutex> guard(lock->mutex);
    if (!lock->busy && lock->serving == ticket) {
        ++lock->serving;
        pass_on(lock);
        return;
    }
    try {
        lock->abandoned.push_back(ticket);
    } catch (const std::bad_alloc &) {
        /* Cannot happen in practice; a lost ticket would stall the queue. */
    }
}

void fifo_lock_acquire(fifo_lock_t *lock)
{
    fifo_lock_acquire_ticket(lock, fifo_lock_take_ticket(lock));
}

void fifo_lock_release(fifo_lock_t *lock)
{
    std::lock_guard<std::mutex> guard(lock->mutex);
    lock->busy = false;
    ++lock->serving;
    pass_on(lock);
}
