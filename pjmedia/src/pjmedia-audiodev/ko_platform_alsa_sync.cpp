/* Events, waits, threads and the clock of the ALSA platform. */
#include "ko_platform_alsa_sync.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

// Signals threads through eventfds, waits on several of them together with the PCM descriptors a
// client has bound, and starts worker threads. A setter writes to the descriptor; ko_alsa_wait_any
// polls it beside those of the bound source, then takes the signal of an auto-reset event or asks
// the source whether it is ready. The source pointer is shared by clients and waiters, so it is
// replaced and read atomically. Time-outs run on the monotonic clock, so setting the wall clock
// does not move them.
ko_alsa_poll_source::~ko_alsa_poll_source() {}

/* --- events ---------------------------------------------------------------- */

ko_hresult ko_alsa_event::create(bool manual_reset, bool signalled,
                                 std::shared_ptr<ko_platform_event> *out)
{
    if (!out)
        return KO_E_POINTER;
    int fd = eventfd(signalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return KO_E_FAIL;
    ko_alsa_event *ev = new (std::nothrow) ko_alsa_event(fd, manual_reset);
    if (!ev) {
        close(fd);
        return KO_E_OUTOFMEMORY;
    }
    try {
        out->reset(ev);
    } catch (const std::bad_alloc &) {
        /* The shared pointer deleted it. */
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

ko_alsa_event::~ko_alsa_event()
{
    close(fd_);
}

ko_hresult ko_alsa_event::set()
{
    // Raised before the write, so a waiter woken through the descriptor finds the new count in
    // acquire() and with it all that this thread wrote earlier.
    sets_.fetch_add(1, std::memory_order_release);
    pj_uint64_t one = 1;
    /* EAGAIN means the counter is at its limit: signalled all the same. */
    if (write(fd_, &one, sizeof(one)) < 0 && errno != EAGAIN)
        return KO_E_FAIL;
    return KO_S_OK;
}

ko_hresult ko_alsa_event::reset()
{
    consume();
    return KO_S_OK;
}

// The eventfd is not in semaphore mode, so one read takes the whole counter: three set() calls
// before a wait give one wake, not three. The descriptor is non-blocking, so of two waiters racing
// for one signal the loser gets false instead of hanging.
bool ko_alsa_event::consume()
{
    pj_uint64_t value;
    return read(fd_, &value, sizeof(value)) == (ssize_t)sizeof(value);
}

void ko_alsa_event::bind(const std::shared_ptr<ko_alsa_poll_source> &source)
{
    std::atomic_store(&source_, source);
}

std::shared_ptr<ko_alsa_poll_source> ko_alsa_event::bound() const
{
    return std::atomic_load(&source_);
}

/* --- waits ----------------------------------------------------------------- */

pj_uint64_t ko_alsa_now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (pj_uint64_t)ts.tv_sec * 1000000u + (pj_uint64_t)ts.tv_nsec / 1000u;
}

int ko_alsa_wait_any(ko_platform_event *const *events, unsigned count, pj_uint32_t timeout_ms)
{
    if (!events || count == 0 || count > KO_WAIT_MAX_EVENTS)
        return KO_WAIT_FAILED;
    ko_alsa_event *ev[KO_WAIT_MAX_EVENTS];
    for (unsigned i = 0; i < count; ++i) {
        ev[i] = dynamic_cast<ko_alsa_event *>(events[i]);
        if (!ev[i])
            return KO_WAIT_FAILED;
    }
    const bool infinite = timeout_ms == KO_WAIT_INFINITE;
    const pj_uint64_t deadline = ko_alsa_now_us() + (pj_uint64_t)timeout_ms * 1000u;

    // Each round builds the descriptor set anew, since a source may be bound, started or stopped
    // between two polls. With a first event whose source adds two descriptors and a second with no
    // source, fds holds event 0, its two source entries, then event 1; first is {0, 3} and n_src
    // is {2, 0}.
    for (;;) {
        struct pollfd fds[KO_WAIT_MAX_EVENTS * (1 + KO_ALSA_MAX_SOURCE_FDS)];
        unsigned first[KO_WAIT_MAX_EVENTS], n_src[KO_WAIT_MAX_EVENTS];
        std::shared_ptr<ko_alsa_poll_source> src[KO_WAIT_MAX_EVENTS];
        unsigned n = 0;
        for (unsigned i = 0; i < count; ++i) {
            fds[n].fd = ev[i]->fd();
            fds[n].events = POLLIN;
            fds[n].revents = 0;
            first[i] = n++;
            // The copy keeps the source alive through poll and poll_ready even if the client
            // unbinds it meanwhile.
            src[i] = ev[i]->bound();
            n_src[i] = src[i] ? src[i]->poll_fds(&fds[n], KO_ALSA_MAX_SOURCE_FDS) : 0;
            if (n_src[i] > KO_ALSA_MAX_SOURCE_FDS)
                n_src[i] = KO_ALSA_MAX_SOURCE_FDS;
            n += n_src[i];
        }
        int wait_ms = -1;
        if (!infinite) {
            // With 10 ms asked for and 6600 us left after an early wake, (6600 + 999) / 1000 gives
            // 7 ms.
            pj_uint64_t now = ko_alsa_now_us();
            /* Rounded up, so a wait never ends before its time-out. */
            wait_ms = now >= deadline ? 0 : (int)((deadline - now + 999u) / 1000u);
        }
        int r = poll(fds, n, wait_ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return KO_WAIT_FAILED;
        }
        /* The lowest signalled index wins, as the drivers' stop-before-
         * buffer order needs. */
        for (unsigned i = 0; r > 0 && i < count; ++i) {
            if (fds[first[i]].revents & (POLLERR | POLLNVAL))
                return KO_WAIT_FAILED;
            if (fds[first[i]].revents & POLLIN) {
                // A manual-reset event stays signalled until reset(). For an auto-reset one,
                // losing the read to another waiter is not a wake, so the scan goes on.
                if (ev[i]->manual_reset() || ev[i]->consume()) {
                    ev[i]->acquire();
                    return (int)i;
                }
            }
            if (n_src[i] > 0) {
                bool any = false;
                for (unsigned k = 0; k < n_src[i]; ++k)
                    any = any || fds[first[i] + 1 + k].revents != 0;
                // Descriptor activity alone does not end the wait; the source decides. The event's
                // own signal is left untouched on this path.
                if (any && src[i]->poll_ready(&fds[first[i] + 1], n_src[i]))
                    return (int)i;
            }
        }
        // Checked after the scan, so a time-out of 0 still polls once and reports an event already
        // set.
        if (!infinite && ko_alsa_now_us() >= deadline)
            return KO_WAIT_TIMEOUT;
    }
}

/* --- threads --------------------------------------------------------------- */

namespace {

class alsa_thread : public ko_platform_thread
{
public:
    ~alsa_thread() override
    {
        /* Only a finished thread may be dropped: this join returns at once.
         * A thread dropping itself cannot join. */
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

    ko_hresult join() override
    {
        if (!thread_.joinable())
            return KO_S_OK;
        // A thread joining itself would wait for its own end.
        if (thread_.get_id() == std::this_thread::get_id())
            return KO_E_ILLEGAL_METHOD_CALL;
        try {
            thread_.join();
        } catch (const std::system_error &) {
            return KO_E_FAIL;
        }
        return KO_S_OK;
    }

    ko_hresult set_time_critical_priority() override
    {
        if (!thread_.joinable())
            return KO_E_ILLEGAL_METHOD_CALL;
        /* A platform for tests or unpaced PCMs: a spinning worker must not
         * take a core from everything else. */
        if (!real_time_)
            return KO_S_FALSE;
        struct sched_param sp = {};
        /* Above ordinary threads, below the ones a system keeps at the top. */
        int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
        // With the Linux range of 1 to 99 this is 1 + 98 / 2 = 50.
        sp.sched_priority = lo + (hi - lo) / 2;
        /* Without the privilege the thread keeps its priority: S_FALSE. */
        if (pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &sp) != 0)
            return KO_S_FALSE;
        return KO_S_OK;
    }

    std::thread thread_;
    bool real_time_ = false;
};

} // namespace

ko_hresult ko_alsa_create_thread(std::function<void()> routine,
                                 std::unique_ptr<ko_platform_thread> *out, bool real_time)
{
    if (!out || !routine)
        return KO_E_POINTER;
    alsa_thread *t = new (std::nothrow) alsa_thread();
    if (!t)
        return KO_E_OUTOFMEMORY;
    t->real_time_ = real_time;
    try {
        // The routine may be running before out is set, so it must not rely on the caller already
        // holding the thread.
        t->thread_ = std::thread(std::move(routine));
    } catch (const std::bad_alloc &) {
        delete t;
        return KO_E_OUTOFMEMORY;
    } catch (const std::system_error &) {
        delete t;
        return KO_E_FAIL;
    }
    out->reset(t);
    return KO_S_OK;
}
