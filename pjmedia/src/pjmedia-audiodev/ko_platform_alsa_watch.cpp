/* The ALSA platform's monitor thread: watchers, inotify re-listing and
 * default-change notices. */
#include "ko_platform_alsa_watch.h"

#include <pjmedia/ko_thread.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <new>
#include <system_error>
#include <thread>

// Runs one monitor thread that tells watchers which devices come, go or change, and tells other
// handlers when a default device changes. The thread sleeps in poll on an eventfd and an inotify
// descriptor; start() and stop_thread() write to the first, the kernel feeds the second. On a wake
// it gives newly started watchers their first list, and after a directory change it lists the
// devices again and reports the differences. Handlers run on that thread with none of the locks
// here held. Removing a handler or stopping a watcher from another thread waits for the call or
// delivery in progress.
#define THIS_FILE "ko_platform_alsa_watch.cpp"

ko_alsa_monitor::~ko_alsa_monitor() {}

namespace {

// One counter serves every list, so a token means nothing to a list that did not issue it. It
// starts at 1, which leaves 0 free for running_ to mean that no handler is being called.
std::atomic<pj_int64_t> next_token{1};

/* Handlers a platform thread calls and any thread may remove: removal
 * waits for a running call of that handler unless made from inside it. */
template <class F>
class handler_list
{
public:
    ko_hresult add(int kind, F fn, pj_int64_t *token)
    {
        if (!token || !fn)
            return KO_E_POINTER;
        try {
            std::lock_guard<std::mutex> g(lock_);
            pj_int64_t t = next_token++;
            entries_.push_back(entry{t, kind, std::move(fn)});
            *token = t;
        } catch (const std::bad_alloc &) {
            return KO_E_OUTOFMEMORY;
        }
        return KO_S_OK;
    }

    /* KO_E_NOT_FOUND for an unknown token. */
    ko_hresult remove(pj_int64_t token)
    {
        std::unique_lock<std::mutex> g(lock_);
        bool found = false;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->token == token) {
                entries_.erase(it);
                found = true;
                break;
            }
        }
        if (!found)
            return KO_E_NOT_FOUND;
        // The entry is already erased, so no new call of it can begin; only a running one remains
        // to wait for. If handler 7 is running, another thread's remove(7) sleeps until running_
        // goes back to 0, while remove(8) returns at once. The runner test lets a handler remove
        // itself, which would otherwise wait for its own return.
        idle_.wait(g, [&] {
            return running_ != token || runner_ == std::this_thread::get_id();
        });
        return KO_S_OK;
    }

    bool has(int kind)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const entry &e : entries_) {
            if (e.kind == kind)
                return true;
        }
        return false;
    }

    /* Calls every handler of kind, one at a time, without the lock. */
    template <class... A>
    void call(int kind, const A &...args)
    {
        std::vector<pj_int64_t> tokens;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (const entry &e : entries_) {
                if (e.kind == kind)
                    tokens.push_back(e.token);
            }
        }
        for (pj_int64_t t : tokens) {
            F fn;
            {
                std::lock_guard<std::mutex> g(lock_);
                auto it = entries_.begin();
                while (it != entries_.end() && it->token != t)
                    ++it;
                if (it == entries_.end())
                    continue;       /* removed meanwhile */
                // Copied so that what the handler captured stays alive if it removes its own entry
                // during the call. The mark is set under the same lock as the lookup, so remove()
                // either erases the entry first or sees it running.
                fn = it->fn;
                running_ = t;
                runner_ = std::this_thread::get_id();
            }
            fn(args...);
            {
                std::lock_guard<std::mutex> g(lock_);
                running_ = 0;
                runner_ = std::thread::id();
            }
            idle_.notify_all();
        }
    }

private:
    struct entry
    {
        pj_int64_t token;
        int kind;
        F fn;
    };
    /* Leaf lock of the list and the running mark; no handler runs under
     * it. */
    std::mutex lock_;
    std::condition_variable idle_;
    std::vector<entry> entries_;
    // A single mark is enough because call() is only made from the monitor thread, which runs one
    // handler at a time. Calling from a second thread would overwrite it and break the wait in
    // remove().
    pj_int64_t running_ = 0;
    std::thread::id runner_;
};

/* One watcher's state, shared by its owner and the monitor thread. */
class watch_state
{
public:
    explicit watch_state(int device_class) : device_class(device_class) {}
    const int device_class;
    handler_list<ko_platform_watch_handler> handlers;

    /* Leaf lock of the flags and the list last reported. */
    std::mutex lock;
    std::condition_variable idle;
    bool started = false;
    bool initial_due = false;
    // Deliveries that have passed their checks and may be calling handlers; stop() waits for 0.
    int busy = 0;
    std::vector<ko_platform_device> known;
};

/* The monitor thread: the initial enumerations of started watchers, the
 * inotify watch of the device directories, the re-listing and the
 * default-change notices. */
class alsa_monitor : public ko_alsa_monitor, public std::enable_shared_from_this<alsa_monitor>
{
public:
    ~alsa_monitor() override
    {
        if (inotify_fd_ >= 0)
            close(inotify_fd_);
        if (wake_fd_ >= 0)
            close(wake_fd_);
    }

    pj_status_t init(const std::shared_ptr<ko_alsa_core> &core);
    void stop_thread() override;
    ko_hresult create_watcher(int device_class,
                              std::shared_ptr<ko_platform_device_watcher> *out) override;
    void wake()
    {
        pj_uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof(one)) < 0) {
            /* A full counter still wakes the thread. */
        }
    }
    ko_hresult add_watch(const std::shared_ptr<watch_state> &w)
    {
        try {
            std::lock_guard<std::mutex> g(lock_);
            watches_.push_back(w);
        } catch (const std::bad_alloc &) {
            return KO_E_OUTOFMEMORY;
        }
        return KO_S_OK;
    }
    // Drops only the list's reference. A round in progress works on its own copy, and the
    // watcher's destructor calls stop() first so that such a copy starts no further delivery.
    void remove_watch(const watch_state *w)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = watches_.begin(); it != watches_.end(); ++it) {
            if (it->get() == w) {
                watches_.erase(it);
                break;
            }
        }
    }
    bool on_thread() const { return self_.load() == std::this_thread::get_id(); }
    void set_thread(std::thread t) { thread_ = std::move(t); }

    ko_hresult add_default_handler(int device_class, ko_platform_default_changed handler,
                                   pj_int64_t *token) override;
    ko_hresult remove_default_handler(pj_int64_t token) override
    {
        return defaults_.remove(token);
    }

    void loop();

private:
    void watch_dirs();
    bool read_changes();
    void deliver(const std::shared_ptr<watch_state> &w, bool initial);
    void check_defaults();

    std::shared_ptr<ko_alsa_core> core_;
    // Must be joined or detached before the monitor is destroyed, as a joinable std::thread
    // terminates the process in its destructor; stop_thread() does one or the other.
    std::thread thread_;
    /* The monitor thread's id, set by the thread itself: read by stops
     * made from inside its handlers. */
    std::atomic<std::thread::id> self_{std::thread::id()};
    std::atomic<bool> quit_{false};
    int wake_fd_ = -1;
    int inotify_fd_ = -1;
    int sound_wd_ = -1;
    int parent_wd_ = -1;
    int video_wd_ = -1;
    std::string sound_name_;    /* the sound directory's name in its parent */

    /* Leaf lock of the watcher list and the last defaults. */
    std::mutex lock_;
    std::vector<std::shared_ptr<watch_state>> watches_;
    // Slot 0 is capture, slot 1 everything else. An empty id stands for no default, so
    // default_known_ is needed to tell that from a default not yet looked up.
    std::u16string last_default_[2];
    bool default_known_[2] = {false, false};
    handler_list<ko_platform_default_changed> defaults_;
};

int default_slot(int device_class)
{
    return device_class == KO_DEVICE_CLASS_AUDIO_CAPTURE ? 0 : 1;
}

pj_status_t alsa_monitor::init(const std::shared_ptr<ko_alsa_core> &core)
{
    core_ = core;
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0)
        return PJ_RETURN_OS_ERROR(errno);
    /* Without inotify the lists are still right, only never re-read. */
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0)
        PJ_LOG(3, (THIS_FILE, "no inotify (%d): devices are not watched", errno));
    size_t slash = core->sound_dir.find_last_of('/');
    sound_name_ = slash == std::string::npos ? core->sound_dir
                                             : core->sound_dir.substr(slash + 1);
    watch_dirs();
    return PJ_SUCCESS;
}

// Adds only the watches that are missing, marked by -1, so it can be called after each change. A
// directory that does not exist stays at -1 until a later call finds it; for the sound directory,
// the event from its parent brings that call about.
void alsa_monitor::watch_dirs()
{
    if (inotify_fd_ < 0)
        return;
    const pj_uint32_t mask = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;
    if (sound_wd_ < 0)
        sound_wd_ = inotify_add_watch(inotify_fd_, core_->sound_dir.c_str(),
                                      mask | IN_DELETE_SELF);
    // /dev/snd gives /dev, /snd gives / and a bare snd gives the current directory.
    size_t slash = core_->sound_dir.find_last_of('/');
    std::string parent = slash == std::string::npos ? std::string(".")
                         : slash == 0               ? std::string("/")
                                                    : core_->sound_dir.substr(0, slash);
    /* The parent tells when the sound directory itself comes or goes; the
     * video directory when a camera node does. Both may be one watch. */
    if (parent_wd_ < 0)
        parent_wd_ = inotify_add_watch(inotify_fd_, parent.c_str(), mask);
    if (video_wd_ < 0)
        video_wd_ = inotify_add_watch(inotify_fd_, core_->video_dir.c_str(), mask);
}

/* Drains the inotify queue; true when something that bears on the lists
 * changed. */
bool alsa_monitor::read_changes()
{
    bool changed = false;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(inotify_fd_, buf, sizeof(buf));
        if (n <= 0)
            break;
        size_t off = 0;
        while (off + sizeof(struct inotify_event) <= (size_t)n) {
            const struct inotify_event *e = (const struct inotify_event *)(buf + off);
            if (e->len > (size_t)n - off - sizeof(struct inotify_event))
                break;
            off += sizeof(struct inotify_event) + e->len;
            /* Events were lost: anything may have changed. */
            if (e->mask & IN_Q_OVERFLOW)
                changed = true;
            const char *name = e->len > 0 ? e->name : "";
            // The kernel pads names with null bytes and counts them in len, so snd may arrive with
            // len 16; the measured 3 is what can be compared with sound_name_.
            size_t name_len = strnlen(name, e->len);
            // Anything in the sound directory counts, whatever its name. When the directory itself
            // is gone the kernel drops the watch, so its descriptor is forgotten and watch_dirs()
            // below can set a new one.
            if (e->wd == sound_wd_) {
                changed = true;
                if (e->mask & (IN_DELETE_SELF | IN_IGNORED))
                    sound_wd_ = -1;
                continue;
            }
            if (name_len == sound_name_.size() && memcmp(name, sound_name_.data(), name_len) == 0)
                changed = true;     /* the sound directory came or went */
            if (e->wd == video_wd_ && strncmp(name, "video", 5) == 0)
                changed = true;
        }
    }
    // Done after the queue is drained, so a directory removed and created again within one batch
    // gets its watch back before the devices are listed.
    if (changed)
        watch_dirs();
    return changed;
}

// Lists the devices without the lock, compares them with known under it, then calls the handlers
// without it. The state is checked again after the listing because stop() may have come in
// between. With known {A, B} and a new list {B, C} the events are REMOVED A, UPDATED B if its
// name, enabled or default flag differs, then ADDED C. An initial delivery reports each device as
// ADDED and then the completion.
void alsa_monitor::deliver(const std::shared_ptr<watch_state> &w, bool initial)
{
    {
        std::lock_guard<std::mutex> g(w->lock);
        if (!w->started || (initial && !w->initial_due))
            return;
    }
    std::vector<ko_platform_device> now;
    // A failed listing changes nothing: known stays as the baseline, and a first list that is due
    // stays due and is tried on the next wake.
    if (KO_FAILED(core_->list(w->device_class, &now)))
        return;
    std::vector<std::pair<int, std::u16string>> events;
    {
        std::lock_guard<std::mutex> g(w->lock);
        if (!w->started || (initial && !w->initial_due))
            return;
        try {
            if (initial) {
                w->initial_due = false;
                for (const ko_platform_device &d : now)
                    events.emplace_back(KO_WATCHER_ADDED, d.id);
                events.emplace_back(KO_WATCHER_ENUMERATION_COMPLETED, std::u16string());
            } else {
                for (const ko_platform_device &d : w->known) {
                    bool kept = false;
                    for (const ko_platform_device &n : now)
                        kept = kept || n.id == d.id;
                    if (!kept)
                        events.emplace_back(KO_WATCHER_REMOVED, d.id);
                }
                for (const ko_platform_device &n : now) {
                    const ko_platform_device *old = nullptr;
                    for (const ko_platform_device &d : w->known) {
                        if (d.id == n.id)
                            old = &d;
                    }
                    if (!old)
                        events.emplace_back(KO_WATCHER_ADDED, n.id);
                    else if (old->name != n.name || old->is_enabled != n.is_enabled ||
                             old->is_default != n.is_default)
                        events.emplace_back(KO_WATCHER_UPDATED, n.id);
                }
            }
            w->known.swap(now);
        } catch (const std::bad_alloc &) {
            return;
        }
        if (events.empty())
            return;
        // Raised under the lock that checked started: a stop() from another thread either came
        // earlier and ended this delivery above, or finds busy at 1 and waits.
        ++w->busy;
    }
    for (const auto &e : events) {
        {
            // Looked at before each event, so a stop() made inside a handler drops the rest.
            std::lock_guard<std::mutex> g(w->lock);
            if (!w->started)
                break;
        }
        w->handlers.call(e.first, e.first, (ko_hresult)KO_S_OK, e.second);
    }
    {
        std::lock_guard<std::mutex> g(w->lock);
        --w->busy;
    }
    w->idle.notify_all();
}

ko_hresult alsa_monitor::add_default_handler(int device_class,
                                             ko_platform_default_changed handler,
                                             pj_int64_t *token)
{
    /* The default to compare the next one with, known before the first
     * notice can be due. */
    std::u16string id;
    ko_hresult hr = core_->default_id(device_class, &id);
    {
        std::lock_guard<std::mutex> g(lock_);
        int s = default_slot(device_class);
        // Only the first handler of a class sets the baseline. Were a later one to overwrite it, a
        // change the thread has not yet noticed would be lost for the handlers already there.
        if (!default_known_[s]) {
            try {
                last_default_[s] = KO_SUCCEEDED(hr) ? id : std::u16string();
            } catch (const std::bad_alloc &) {
                return KO_E_OUTOFMEMORY;
            }
            default_known_[s] = true;
        }
    }
    return defaults_.add(device_class, std::move(handler), token);
}

// Compares the default of each class that has handlers with the id last recorded. A failed lookup
// counts as an empty id: going from A to none calls the handlers once with KO_E_NOT_FOUND, and a
// second failure compares equal and stays silent.
void alsa_monitor::check_defaults()
{
    static const int classes[2] = {KO_DEVICE_CLASS_AUDIO_CAPTURE, KO_DEVICE_CLASS_AUDIO_RENDER};
    for (int c : classes) {
        if (!defaults_.has(c))
            continue;
        std::u16string id;
        ko_hresult hr = core_->default_id(c, &id);
        if (KO_FAILED(hr))
            id.clear();
        {
            std::lock_guard<std::mutex> g(lock_);
            int s = default_slot(c);
            if (default_known_[s] && last_default_[s] == id)
                continue;
            try {
                last_default_[s] = id;
            } catch (const std::bad_alloc &) {
                continue;
            }
            default_known_[s] = true;
        }
        // Called after lock_ is released, because a handler may call add_default_handler(), which
        // takes it.
        defaults_.call(c, id.empty() ? KO_E_NOT_FOUND : (ko_hresult)KO_S_OK, id);
    }
}

void alsa_monitor::loop()
{
    // Stored before any handler can run, so that on_thread() is right for a stop() made inside
    // one.
    self_.store(std::this_thread::get_id());
    register_external_thread();
    while (!quit_.load()) {
        struct pollfd fds[2];
        fds[0].fd = wake_fd_;
        fds[0].events = POLLIN;
        fds[1].fd = inotify_fd_;
        fds[1].events = POLLIN;
        fds[0].revents = fds[1].revents = 0;
        int r = poll(fds, inotify_fd_ >= 0 ? 2 : 1, -1);
        if (r < 0 && errno != EINTR)
            break;
        if (quit_.load())
            break;
        bool changed = false;
        if (fds[0].revents & POLLIN) {
            // One read clears the counter, so several wakes become one round. That loses nothing,
            // as a round goes through the whole watcher list.
            pj_uint64_t v;
            if (read(wake_fd_, &v, sizeof(v)) < 0) {
                /* Another read took it: nothing lost, the work is below. */
            }
        }
        if (inotify_fd_ >= 0 && (fds[1].revents & POLLIN))
            changed = read_changes();
        std::vector<std::shared_ptr<watch_state>> watches;
        try {
            std::lock_guard<std::mutex> g(lock_);
            // A copy, so handlers can create or drop watchers, which take lock_, and the states in
            // use stay alive through the round.
            watches = watches_;
        } catch (const std::bad_alloc &) {
            continue;
        }
        for (auto &w : watches) {
            if (quit_.load())
                break;
            deliver(w, true);
            if (changed)
                deliver(w, false);
        }
        if (changed && !quit_.load())
            check_defaults();
    }
}

// quit_ is set before the wake, so the woken loop sees it. Inside a handler the thread cannot join
// itself; it is detached and leaves the loop once the handler returns. Either way thread_ is no
// longer joinable, so a second call does no more than write to the eventfd.
void alsa_monitor::stop_thread()
{
    quit_ = true;
    wake();
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

/* --- watcher ------------------------------------------------------------------ */

class alsa_watcher : public ko_platform_device_watcher
{
public:
    alsa_watcher(std::shared_ptr<alsa_monitor> monitor, std::shared_ptr<watch_state> state)
        : monitor_(std::move(monitor)), state_(std::move(state))
    {
    }
    ~alsa_watcher() override
    {
        stop();
        monitor_->remove_watch(state_.get());
    }

    ko_hresult add_handler(int kind, ko_platform_watch_handler handler,
                           pj_int64_t *token) override
    {
        if (kind < KO_WATCHER_ADDED || kind > KO_WATCHER_ENUMERATION_COMPLETED)
            return KO_E_INVALIDARG;
        return state_->handlers.add(kind, std::move(handler), token);
    }
    ko_hresult remove_handler(pj_int64_t token) override
    {
        return state_->handlers.remove(token);
    }
    // Only marks the first list as due and wakes the thread; the devices and the completion event
    // arrive later on the monitor thread. A second start() without a stop() is refused.
    ko_hresult start() override
    {
        {
            std::lock_guard<std::mutex> g(state_->lock);
            if (state_->started)
                return KO_E_ILLEGAL_METHOD_CALL;
            state_->started = true;
            state_->initial_due = true;
            state_->known.clear();
        }
        monitor_->wake();
        return KO_S_OK;
    }
    /* Waits for a delivery in progress unless made from inside one. */
    ko_hresult stop() override
    {
        std::unique_lock<std::mutex> g(state_->lock);
        state_->started = false;
        state_->initial_due = false;
        // On the monitor thread the wait could never end, because busy is lowered by that same
        // thread after the handler returns.
        if (!monitor_->on_thread())
            state_->idle.wait(g, [&] { return state_->busy == 0; });
        return KO_S_OK;
    }

private:
    std::shared_ptr<alsa_monitor> monitor_;
    std::shared_ptr<watch_state> state_;
};

// The state is registered at once but stays silent until start(), because deliver() skips a state
// that is not started.
ko_hresult alsa_monitor::create_watcher(int device_class,
                                        std::shared_ptr<ko_platform_device_watcher> *out)
{
    try {
        auto state = std::make_shared<watch_state>(device_class);
        ko_hresult hr = add_watch(state);
        if (KO_FAILED(hr))
            return hr;
        *out = std::make_shared<alsa_watcher>(shared_from_this(), state);
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

} // namespace

pj_status_t ko_alsa_monitor::create(const std::shared_ptr<ko_alsa_core> &core,
                                    std::shared_ptr<ko_alsa_monitor> *out)
{
    try {
        // init() finishes before the thread exists, so loop() finds the descriptors set up. If it
        // fails, no thread has been started and the monitor is simply destroyed.
        auto monitor = std::make_shared<alsa_monitor>();
        pj_status_t st = monitor->init(core);
        if (st != PJ_SUCCESS)
            return st;
        /* The thread holds the monitor: it may outlive a platform that is
         * dropped from one of its handlers. */
        std::thread t([monitor] { monitor->loop(); });
        monitor->set_thread(std::move(t));
        *out = std::move(monitor);
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    } catch (const std::system_error &) {
        return PJ_RETURN_OS_ERROR(EAGAIN);
    }
    return PJ_SUCCESS;
}
