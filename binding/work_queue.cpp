#include "work_queue.h"

#include <new>
#include <pj/errno.h>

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
    binding_worker *next_early = nullptr;   /* completed before its turn */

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
/* Sorted by sequence; linked through the workers, so keeping one back
 * never allocates. */
static binding_worker *early_head = nullptr;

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
        binding_worker **at = &early_head;
        while (*at && (*at)->sequence < worker->sequence)
            at = &(*at)->next_early;
        worker->next_early = *at;
        *at = worker;
        return;
    }
    complete_worker(worker);
    ++next_completion;
    while (early_head && early_head->sequence == next_completion) {
        binding_worker *next = early_head;
        early_head = next->next_early;
        complete_worker(next);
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
