/* The serialised work queue: engine calls of the JavaScript functions run
 * on the libuv thread pool, one at a time, in the order the JavaScript
 * thread queued them, and hand their status to an optional callback. */
#ifndef WORK_QUEUE_H
#define WORK_QUEUE_H

#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <stdint.h>

#include <nan.h>

#include "fifo_lock.h"

/* An engine call with everything it needs captured; returns its status. */
typedef std::function<int32_t()> work_item;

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
