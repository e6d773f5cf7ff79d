/* The serialised work queue: engine calls of the JavaScript functions run
 * on the libuv thread pool, one at a time, in the order the JavaScript
 * thread queued them, and hand their status to an optional callback. */
#ifndef WORK_QUEUE_H
#define WORK_QUEUE_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <stdint.h>

#include <nan.h>

/* An engine call with everything it needs captured; returns its status. */
typedef std::function<int32_t()> work_item;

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

uint64_t fifo_lock_take_ticket(fifo_lock_t *lock);
/* Blocks until every earlier ticket has released or been abandoned. */
void fifo_lock_acquire_ticket(fifo_lock_t *lock, uint64_t ticket);
/* A ticket that will never acquire: later tickets are not held up. */
void fifo_lock_abandon(fifo_lock_t *lock, uint64_t ticket);
/* Takes a ticket now and waits for it. */
void fifo_lock_acquire(fifo_lock_t *lock);
void fifo_lock_release(fifo_lock_t *lock);

/* Runs item on the thread pool under fifo_lock; a function at argument
 * position callback_pos receives the status. Any other value there means
 * no callback. 0, or the status of a queueing that failed (the item then
 * never runs and no callback is made). Loop thread only. */
int binding_queue_work(const Nan::FunctionCallbackInfo<v8::Value> &info, int callback_pos,
                       work_item item);
/* binding_queue_work with the callable built here; a failure to queue
 * throws an Error in JavaScript rather than dropping the call silently. */
template <class F>
void binding_queue_call(const Nan::FunctionCallbackInfo<v8::Value> &info, int callback_pos,
                        F &&fn)
{
    int status;
    try {
        status = binding_queue_work(info, callback_pos, work_item(std::forward<F>(fn)));
    } catch (const std::bad_alloc &) {
        status = -1;
    }
    if (status != 0)
        Nan::ThrowError("the engine call could not be queued");
}

/* The same without a JavaScript call: no callback. */
int binding_queue_work_no_callback(work_item item);

#endif
