/* The first-come-first-served lock of the work queue. */
#ifndef FIFO_LOCK_H
#define FIFO_LOCK_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdint.h>

struct fifo_waiter
{
    uint64_t ticket;
    std::condition_variable *wake;  /* on the waiting thread's stack */
};

/* First come, first served, where "come" is the moment a ticket is taken.
 * Queued calls take theirs on the JavaScript thread, so the order of the
 * JavaScript calls is the order of the engine calls, whichever pool
 * thread reaches the lock first. The mutex is a leaf: held only for the
 * bookkeeping below, never across an engine call. */
struct fifo_lock_t
{
    std::mutex mutex;
    uint64_t next_ticket;           /* the ticket the next comer gets */
    uint64_t serving;               /* the ticket that may hold the lock */
    bool busy;                      /* the served ticket holds it now */
    std::deque<fifo_waiter> waiting;
    std::deque<uint64_t> abandoned; /* tickets whose work never ran */
};

/* Process-wide; lives until the process ends (see work_queue.cpp). */
extern fifo_lock_t *const fifo_lock;

/* A lock of its own (the work queue uses fifo_lock); 0 or PJ_ENOMEM. */
int fifo_lock_create(fifo_lock_t **out);
void fifo_lock_destroy(fifo_lock_t *lock);

uint64_t fifo_lock_take_ticket(fifo_lock_t *lock);
/* Blocks until every earlier ticket has released or been abandoned. */
void fifo_lock_acquire_ticket(fifo_lock_t *lock, uint64_t ticket);
/* A ticket that will never acquire: later tickets are not held up. */
void fifo_lock_abandon(fifo_lock_t *lock, uint64_t ticket);
/* Takes a ticket now and waits for it. */
void fifo_lock_acquire(fifo_lock_t *lock);
void fifo_lock_release(fifo_lock_t *lock);

#endif
