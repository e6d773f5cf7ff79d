/* The simulated platform's core: the clock, events and waits, threads and
 * the delivery queues. */
#include "ko_platform_sim_core.h"

#include <pjmedia/ko_thread.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>

#include <algorithm>
#include <new>

namespace {

const char *const kSender = "ko_platform_sim";

} // namespace

namespace ko_sim {

// An exception that left a std::thread's function would end the process through std::terminate.
// Caught here, it costs that one call, and a queue thread goes on with its next item.
void run_guarded(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (...) {
        PJ_LOG(1, (kSender, "A platform thread's routine threw; ignored"));
    }
}

/* --- events -------------------------------------------------------------- */

ko_hresult sim_event::set()
{
    // Takes the core's mutex, which is not recursive: code that already holds it calls
    // signal_locked() instead.
    std::lock_guard<std::mutex> lk(owner_->mu);
    owner_->signal_locked(this);
    return KO_S_OK;
}

ko_hresult sim_event::reset()
{
    std::lock_guard<std::mutex> lk(owner_->mu);
    signalled_ = false;
    return KO_S_OK;
}

// Gives the position of the event in the waiter's list, which becomes the result of its
// wait_any(), or -1 if the waiter does not wait for it. An event listed twice reports its lower
// index.
static int index_of(const waiter &w, const sim_event *ev)
{
    for (unsigned i = 0; i < w.count; ++i)
        if (w.events[i] == ev)
            return (int)i;
    return -1;
}

// Hands the signal straight to blocked waiters: with an auto-reset event at index 1 of two
// waiters' lists, the first one found returns 1, the other sleeps on and the event stays unset. A
// manual-reset event wakes every matching waiter and then stays set. An auto-reset event is left
// set if nobody was waiting, for the next wait_any() to consume.
void core::signal_locked(sim_event *ev)
{
    for (waiter *w : waiters) {
        // A woken waiter stays in the list until its thread gets the mutex again; without the done
        // check it could swallow a second signal.
        if (w->done || w->kind != waiter::EVENTS)
            continue;
        int i = index_of(*w, ev);
        if (i < 0)
            continue;
        wake_locked(w, i);
        /* An auto-reset event releases one waiter and stays unset. */
        if (!ev->manual_)
            return;
    }
    ev->signalled_ = true;
}

/* --- threads ----------------------------------------------------------------- */

namespace {

class sim_thread : public ko_platform_thread
{
public:
    sim_thread(const std::shared_ptr<core> &c, const std::shared_ptr<thread_state> &st)
        : core_(c), st_(st)
    {
    }
    ~sim_thread() override
    {
        // Not joinable means the thread did not start or was joined already.
        if (!st_->thread.joinable())
            return;
        // A thread cannot join itself, and destroying a std::thread that is still joinable calls
        // std::terminate, so the handle is detached when its own thread drops it.
        if (st_->thread.get_id() == std::this_thread::get_id())
            st_->thread.detach();
        else
            core_->join(st_);
    }
    ko_hresult join() override { return core_->join(st_); }
    ko_hresult set_time_critical_priority() override { return KO_S_OK; }

private:
    std::shared_ptr<core> core_;
    std::shared_ptr<thread_state> st_;
};

} // namespace

// Runs the routine on a new thread that counts in busy from before its start until its end, apart
// from the time it spends blocked in the core. The thread's own reference keeps the core alive for
// as long as it runs.
ko_hresult core::create_thread(std::function<void()> routine,
                               std::unique_ptr<ko_platform_thread> *out)
{
    if (!routine || !out)
        return KO_E_POINTER;
    std::shared_ptr<thread_state> st;
    try {
        st = std::make_shared<thread_state>();
        std::unique_ptr<ko_platform_thread> t(new sim_thread(shared_from_this(), st));
        std::shared_ptr<core> self = shared_from_this();
        {
            /* Counted busy from now: time must not jump before it runs. */
            std::lock_guard<std::mutex> lk(mu);
            ++busy;
        }
        try {
            st->thread = std::thread([self, st, routine]() {
                {
                    std::lock_guard<std::mutex> lk(self->mu);
                    st->id = std::this_thread::get_id();
                    // False marks a thread made here: detach_thread() refuses it, as its share of
                    // busy is given back below.
                    self->known[st->id] = false;
                }
                register_external_thread();
                run_guarded(routine);
                std::lock_guard<std::mutex> lk(self->mu);
                self->known.erase(st->id);
                --self->busy;
                st->done = true;
                // Joiners are woken before the clock is looked at: waking a known one raises busy
                // again, so virtual time stays put while it has work to do.
                for (waiter *w : self->waiters)
                    if (!w->done && w->kind == waiter::JOIN && w->tag == st.get())
                        self->wake_locked(w, 0);
                self->maybe_advance_locked();
                self->cv.notify_all();
            });
        } catch (...) {
            // Gives back the count taken above; left in place, it would keep busy above 0 and
            // virtual time would stand still for good.
            std::lock_guard<std::mutex> lk(mu);
            --busy;
            maybe_advance_locked();
            PJ_LOG(1, (kSender, "create_thread: the thread could not be started"));
            return KO_E_OUTOFMEMORY;
        }
        *out = std::move(t);
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

// Waits in two steps: first as a waiter of the core until the routine has ended, so that virtual
// time can move meanwhile, then on the std::thread itself. The first caller to get there claims
// the second step; others return once done is set.
ko_hresult core::join(const std::shared_ptr<thread_state> &st)
{
    std::unique_lock<std::mutex> lk(mu);
    if (st->id == std::this_thread::get_id())
        return KO_E_ILLEGAL_METHOD_CALL;
    if (!st->done) {
        waiter w;
        w.kind = waiter::JOIN;
        w.tag = st.get();
        block_locked(lk, w);
    }
    bool mine = !st->join_claimed;
    st->join_claimed = true;
    // The real join runs without the mutex, since what the ending thread still destroys may need
    // to lock it.
    lk.unlock();
    if (mine && st->thread.joinable())
        st->thread.join();
    return KO_S_OK;
}

bool core::is_known_locked() const
{
    return known.count(std::this_thread::get_id()) != 0;
}

// Makes the calling thread count in busy, so virtual time stands still while it runs outside a
// wait. Repeated calls count once, and one detach_thread() undoes them.
pj_status_t core::attach_thread()
{
    std::lock_guard<std::mutex> lk(mu);
    if (is_known_locked())
        return PJ_SUCCESS;
    try {
        known[std::this_thread::get_id()] = true;
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    ++busy;
    return PJ_SUCCESS;
}

pj_status_t core::detach_thread()
{
    std::lock_guard<std::mutex> lk(mu);
    auto it = known.find(std::this_thread::get_id());
    if (it == known.end() || !it->second)
        return PJ_EINVALIDOP;
    known.erase(it);
    --busy;
    // This may have been the last busy thread, in which case time has to move on for those that
    // wait.
    maybe_advance_locked();
    return PJ_SUCCESS;
}

/* --- clock and waits ------------------------------------------------------------ */

core::core(ko_platform_sim_clock clock)
    : clock_mode(clock), real_base(std::chrono::steady_clock::now())
{
}

core::~core() {}

pj_uint64_t core::now_locked() const
{
    if (clock_mode == KO_PLATFORM_SIM_VIRTUAL)
        return now;
    auto d = std::chrono::steady_clock::now() - real_base;
    return kStartUs + (pj_uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

pj_uint64_t core::now_us()
{
    std::lock_guard<std::mutex> lk(mu);
    return now_locked();
}

// The waker raises busy on the sleeper's behalf, before that thread runs. Otherwise another thread
// could block in between, find busy at 0 and move the clock past work that is ready. Callers check
// done first, as a second wake would count the thread twice.
void core::wake_locked(waiter *w, int result)
{
    w->done = true;
    w->result = result;
    if (w->known)
        ++busy;
    cv.notify_all();
}

// Blocks the caller until something marks its waiter done. The waiter lives on the caller's stack,
// so it must leave the list before this returns.
void core::block_locked(std::unique_lock<std::mutex> &lk, waiter &w)
{
    w.known = is_known_locked();
    waiters.push_back(&w);
    if (w.known)
        --busy;
    // If the caller was the last busy thread, this may move time up to its own deadline and finish
    // the wait before it sleeps at all.
    maybe_advance_locked();
    while (!w.done) {
        if (clock_mode == KO_PLATFORM_SIM_REAL_TIME && w.deadline_us != kNever) {
            auto at = real_base + std::chrono::microseconds(w.deadline_us - kStartUs);
            cv.wait_until(lk, at);
            // In real time a waiter times itself out. Looking at done first lets a signal that
            // arrived before the mutex was regained win over the timeout.
            if (!w.done && now_locked() >= w.deadline_us)
                wake_locked(&w, KO_WAIT_TIMEOUT);
        } else {
            cv.wait(lk);
        }
    }
    waiters.erase(&w);
}

// Moves virtual time while no known thread is running. With deadlines 5000 and 20000 us ahead and
// a period 10000 us ahead, now moves by 5000, the first waiter times out and, if its thread is
// known, busy becomes 1 and the loop ends. Waking an unknown thread leaves busy at 0, so the loop
// goes straight on to the next moment.
void core::maybe_advance_locked()
{
    if (clock_mode != KO_PLATFORM_SIM_VIRTUAL)
        return;
    while (busy == 0) {
        pj_uint64_t wait_end = kNever;
        for (const waiter *w : waiters)
            if (!w->done)
                wait_end = std::min(wait_end, w->deadline_us);
        pj_uint64_t period = next_period_locked();
        /* Periods alone move time only while one of them can wake a
         * thread: else a started endpoint would run the clock forever. */
        if (wait_end == kNever && (period == kNever || !periods_can_wake_locked()))
            return;
        pj_uint64_t target = std::min(wait_end, period);
        // Time does not go back: a deadline already passed is served at the present time.
        if (target > now)
            now = target;
        // Periods go before timeouts, so a waiter woken by a period due at the same moment keeps
        // that result.
        run_periods_locked();
        for (waiter *w : waiters)
            if (!w->done && w->deadline_us <= now)
                wake_locked(w, KO_WAIT_TIMEOUT);
    }
}

// Returns the index of a set event, the lowest if several are set, or blocks until one is
// signalled or the time runs out. No events with a finite timeout makes a plain sleep; with an
// infinite one nothing could end the wait, so it fails.
int core::wait_any(ko_platform_event *const *events, unsigned count, pj_uint32_t timeout_ms)
{
    if (count > KO_WAIT_MAX_EVENTS || (count && !events))
        return KO_WAIT_FAILED;
    if (count == 0 && timeout_ms == KO_WAIT_INFINITE)
        return KO_WAIT_FAILED;
    sim_event *ev[KO_WAIT_MAX_EVENTS];
    for (unsigned i = 0; i < count; ++i) {
        ev[i] = dynamic_cast<sim_event *>(events[i]);
        // Null entries, events of another kind and events of another core are refused: this mutex
        // would not guard their state.
        if (!ev[i] || ev[i]->owner_.get() != this)
            return KO_WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lk(mu);
    for (unsigned i = 0; i < count; ++i) {
        if (ev[i]->signalled_) {
            if (!ev[i]->manual_)
                ev[i]->signalled_ = false;
            return (int)i;
        }
    }
    if (timeout_ms == 0)
        return KO_WAIT_TIMEOUT;
    waiter w;
    w.kind = waiter::EVENTS;
    w.events = events;
    w.count = count;
    // Widened before multiplying: from 4294968 ms on, the product no longer fits 32 bits.
    if (timeout_ms != KO_WAIT_INFINITE)
        w.deadline_us = now_locked() + (pj_uint64_t)timeout_ms * 1000;
    block_locked(lk, w);
    return w.result;
}

// Sleeps on the platform's clock. In virtual mode this returns once the other known threads are
// blocked too and time has reached the deadline, however little real time that takes.
pj_status_t core::run_for(pj_uint32_t ms)
{
    if (ms == 0)
        return PJ_SUCCESS;
    std::unique_lock<std::mutex> lk(mu);
    waiter w;
    w.kind = waiter::SLEEP;
    w.deadline_us = now_locked() + (pj_uint64_t)ms * 1000;
    block_locked(lk, w);
    return PJ_SUCCESS;
}

// Drives the periods in real time. Each pass works out the next one anew, so notifying cv is
// enough to make it see a changed schedule or clock_quit.
void core::clock_loop()
{
    std::unique_lock<std::mutex> lk(mu);
    while (!clock_quit) {
        run_periods_locked();
        pj_uint64_t next = next_period_locked();
        if (next == kNever)
            cv.wait(lk);
        else
            cv.wait_until(lk, real_base + std::chrono::microseconds(next - kStartUs));
    }
}

/* --- delivery queues --------------------------------------------------------------- */

void core::post_locked(queue_thread &q, std::function<void()> item)
{
    q.items.push_back(std::move(item));
    /* After the platform's end nobody serves it: the core drops it. */
    if (q.wake)
        signal_locked(q.wake.get());
}

// Runs a queue's items one by one and in order, without the mutex, so an item may post or wait
// itself. A post that falls between the empty check and the wait leaves the event set, and the
// wait returns at once.
void core::serve(queue_thread &q)
{
    ko_platform_event *wake = q.wake.get();
    for (;;) {
        std::function<void()> item;
        {
            std::lock_guard<std::mutex> lk(mu);
            // Checked before anything else: items still queued at the end are not run, and wake is
            // not touched again after stop_queues() may have released it.
            if (q.quit)
                return;
            if (!q.items.empty()) {
                item = std::move(q.items.front());
                q.items.pop_front();
            }
        }
        if (item)
            run_guarded(item);
        else
            wait_any(&wake, 1, KO_WAIT_INFINITE);
    }
}

pj_status_t core::start_queues()
{
    queue_thread *qs[2] = {&delivery, &async};
    for (queue_thread *q : qs) {
        try {
            // Made before the thread, which reads it as it starts. It is auto-reset: several posts
            // may merge into one signal, since serve() empties the queue before it waits again.
            q->wake = std::make_shared<sim_event>(shared_from_this(), false, false);
        } catch (const std::bad_alloc &) {
            return PJ_ENOMEM;
        }
        std::shared_ptr<core> self = shared_from_this();
        if (KO_FAILED(create_thread([self, q]() { self->serve(*q); }, &q->thread)))
            return PJ_ENOMEM;
    }
    if (clock_mode == KO_PLATFORM_SIM_REAL_TIME) {
        try {
            // Holds a bare pointer to the core, which is enough because stop_queues() joins this
            // thread.
            clock_thread = std::thread([this]() { clock_loop(); });
        } catch (...) {
            return PJ_ENOMEM;
        }
    }
    return PJ_SUCCESS;
}

void core::stop_queues()
{
    // Declared ahead of the lock taken below, so they are destroyed after it is released and the
    // items' destructors may lock the mutex themselves.
    std::deque<std::function<void()>> dropped[2];
    std::vector<std::function<void()>> never;
    std::shared_ptr<sim_event> wakes[2];
    {
        std::lock_guard<std::mutex> lk(mu);
        clock_quit = true;
        queue_thread *qs[2] = {&delivery, &async};
        for (queue_thread *q : qs) {
            q->quit = true;
            if (q->wake)
                signal_locked(q->wake.get());
        }
        cv.notify_all();
    }
    // Joined with the mutex free, as the clock thread needs it to see clock_quit.
    if (clock_thread.joinable())
        clock_thread.join();
    /* The threads' objects join them; from one of them, it is let go. */
    delivery.thread.reset();
    async.thread.reset();
    /* What they hold is released here, after the lock. */
    std::lock_guard<std::mutex> lk(mu);
    dropped[0].swap(delivery.items);
    dropped[1].swap(async.items);
    never.swap(never_done);
    /* The events hold the core: the cycle ends here. */
    wakes[0].swap(delivery.wake);
    wakes[1].swap(async.wake);
}

/* --- the platform object --------------------------------------------------------------- */

platform::~platform()
{
    // The queues stop before the files are closed, so no item is still running then, unless this
    // destructor was itself called from one.
    c_->stop_queues();
    std::lock_guard<std::mutex> lk(c_->mu);
    close_files_locked(*c_);
}

// The event shares ownership of the core and so stays usable after the platform object is gone.
ko_hresult platform::create_event(bool manual_reset, bool signalled,
                                  std::shared_ptr<ko_platform_event> *out)
{
    if (!out)
        return KO_E_POINTER;
    try {
        *out = std::make_shared<sim_event>(c_, manual_reset, signalled);
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

int platform::wait_any(ko_platform_event *const *events, unsigned count, pj_uint32_t timeout_ms)
{
    return c_->wait_any(events, count, timeout_ms);
}

ko_hresult platform::create_thread(std::function<void()> routine,
                                   std::unique_ptr<ko_platform_thread> *out)
{
    return c_->create_thread(std::move(routine), out);
}

pj_uint64_t platform::now_us() { return c_->now_us(); }
pj_status_t platform::attach_thread() { return c_->attach_thread(); }
pj_status_t platform::detach_thread() { return c_->detach_thread(); }
pj_status_t platform::run_for(pj_uint32_t ms) { return c_->run_for(ms); }

} // namespace ko_sim

pj_status_t ko_platform_sim::create(ko_platform_sim_clock clock,
                                    std::shared_ptr<ko_platform_sim> *out)
{
    PJ_ASSERT_RETURN(out, PJ_EINVAL);
    PJ_ASSERT_RETURN(clock == KO_PLATFORM_SIM_VIRTUAL || clock == KO_PLATFORM_SIM_REAL_TIME,
                     PJ_EINVAL);
    std::shared_ptr<ko_sim::platform> p;
    try {
        std::shared_ptr<ko_sim::core> c = std::make_shared<ko_sim::core>(clock);
        p = std::make_shared<ko_sim::platform>(c);
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    // Called after construction because shared_from_this() needs the core to be owned already. If
    // it fails halfway, releasing p stops whatever did start, and the caller's pointer is left as
    // it was.
    pj_status_t status = p->c_->start_queues();
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "create: the platform's threads could not be started"));
        return status;
    }
    *out = p;
    return PJ_SUCCESS;
}
