#include "work_queue.h"

#include <map>
#include <new>
#include <thread>
#include <pj/errno.h>

/* Never destroyed: a pool thread may still wait for or release the lock
 * while the process runs its static destructors. */
fifo_lock_t *const fifo_lock = new fifo_lock_t{{}, 0, 0, false, {}, {}};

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

namespace {

class binding_worker : public Nan::AsyncWorker
{
public:
    binding_worker(Nan::Callback *callback, work_item item, uint64_t ticket)
        : Nan::AsyncWorker(callback, "nan:AsyncWorker"), item_(std::move(item)),
          ticket_(ticket), result_(0)
    {
    }

    void set_ticket(uint64_t ticket) { ticket_ = ticket; }
    uint64_t sequence = 0;

    void Execute() override
    {
        fifo_lock_acquire_ticket(fifo_lock, ticket_);
        try {
            result_ = item_();
        } catch (const std::bad_alloc &) {
            result_ = PJ_ENOMEM;
        }
        fifo_lock_release(fifo_lock);
    }

    void HandleOKCallback() override
    {
        if (!callback)
            return;
        Nan::HandleScope scope;
        v8::Local<v8::Value> argv[1] = {Nan::New<v8::Int32>(result_)};
        callback->Call(1, argv, async_resource);
    }

private:
    work_item item_;
    uint64_t ticket_;
    int32_t result_;
};

} // namespace

/* Completions in queueing order. A pool thread posts its completion only
 * after it has released fifo_lock, so the next call's completion can be
 * posted first; callbacks would then see the calls finish in an order
 * they did not run in. Loop thread only. */
static uint64_t next_sequence = 0;
static uint64_t next_completion = 0;
static std::map<uint64_t, binding_worker *> *early_completions =
    new std::map<uint64_t, binding_worker *>();

static void complete_worker(binding_worker *worker)
{
    worker->WorkComplete();
    worker->Destroy();
}

static void after_work(uv_work_t *req, int)
{
    binding_worker *worker =
        static_cast<binding_worker *>(static_cast<Nan::AsyncWorker *>(req->data));
    if (worker->sequence != next_completion) {
        try {
            early_completions->emplace(worker->sequence, worker);
            return;
        } catch (const std::bad_alloc &) {
            /* Out of memory: out of order rather than never. */
            complete_worker(worker);
            return;
        }
    }
    complete_worker(worker);
    ++next_completion;
    for (auto it = early_completions->begin();
         it != early_completions->end() && it->first == next_completion;
         it = early_completions->erase(it)) {
        complete_worker(it->second);
        ++next_completion;
    }
}

static int queue_worker(Nan::Callback *callback, work_item &&item)
{
    binding_worker *worker;
    try {
        worker = new binding_worker(callback, std::move(item), 0);
    } catch (const std::bad_alloc &) {
        delete callback;
        return PJ_ENOMEM;
    }
    /* The ticket is taken right before the request is queued: libuv hands
     * pool threads their work in queueing order, so an earlier ticket is
     * always picked up first and a waiter never blocks the thread its
     * predecessor needs. */
    uint64_t ticket = fifo_lock_take_ticket(fifo_lock);
    worker->set_ticket(ticket);
    worker->sequence = next_sequence;
    int rc = uv_queue_work(node::GetCurrentEventLoop(v8::Isolate::GetCurrent()),
                           &worker->request, Nan::AsyncExecute, after_work);
    if (rc != 0) {
        fifo_lock_abandon(fifo_lock, ticket);
        delete worker;
        return PJ_EUNKNOWN;
    }
    ++next_sequence;
    return 0;
}

int binding_queue_work(const Nan::FunctionCallbackInfo<v8::Value> &info, int callback_pos,
                       work_item item)
{
    Nan::Callback *callback = nullptr;
    if (callback_pos >= 0 && callback_pos < info.Length() && info[callback_pos]->IsFunction()) {
        try {
            callback = new Nan::Callback(info[callback_pos].As<v8::Function>());
        } catch (const std::bad_alloc &) {
            return PJ_ENOMEM;
        }
    }
    return queue_worker(callback, std::move(item));
}

int binding_queue_work_no_callback(work_item item)
{
    return queue_worker(nullptr, std::move(item));
}
