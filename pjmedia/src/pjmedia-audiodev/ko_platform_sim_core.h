/* The simulated platform's shared state: one lock over the clock, the
 * waits, the known threads, the delivery queues, the devices and their
 * endpoints.
 *
 * Everything the platform hands out (events, threads, clients, watchers)
 * keeps a reference to this core, so it outlives the ko_platform_sim object
 * the tests hold; destroying that object stops the core's own threads. */
#ifndef __PJMEDIA_AUDIODEV_KO_PLATFORM_SIM_CORE_H__
#define __PJMEDIA_AUDIODEV_KO_PLATFORM_SIM_CORE_H__

#include <pjmedia-audiodev/ko_platform_sim.h>

#include <condition_variable>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ko_sim {

const pj_uint64_t kNever = ~(pj_uint64_t)0;
const pj_uint64_t kStartUs = 1000000;

class core;
struct endpoint;

/* An event of one core. Its state is guarded by the core's lock. */
class sim_event : public ko_platform_event
{
public:
    sim_event(const std::shared_ptr<core> &owner, bool manual, bool signalled)
        : owner_(owner), manual_(manual), signalled_(signalled)
    {
    }
    ko_hresult set() override;
    ko_hresult reset() override;

    std::shared_ptr<core> owner_;
    bool manual_;
    bool signalled_;
};

/* What a blocked thread waits for. The waker fills result under the core's
 * lock and, for a known thread, counts it busy again at once, so the clock
 * cannot jump between its wake-up and its running. */
struct waiter
{
    enum kind_t { EVENTS, JOIN, DELIVERY, SLEEP };
    kind_t kind = SLEEP;
    ko_platform_event *const *events = nullptr;
    unsigned count = 0;
    const void *tag = nullptr;          /* JOIN: the thread; DELIVERY: the handler token */
    pj_int64_t token = 0;
    pj_uint64_t deadline_us = kNever;
    bool known = false;
    bool done = false;
    int result = 0;
    waiter *prev = nullptr;
    waiter *next = nullptr;
};

/* The blocked threads' records, linked through themselves: a wait
 * allocates nothing (a running driver waits once per period). */
class waiter_list
{
public:
    struct iterator
    {
        waiter *w;
        waiter *operator*() const { return w; }
        iterator &operator++()
        {
            w = w->next;
            return *this;
        }
        bool operator!=(const iterator &o) const { return w != o.w; }
    };
    iterator begin() const { return iterator{head_}; }
    iterator end() const { return iterator{nullptr}; }
    void push_back(waiter *w)
    {
        w->prev = tail_;
        w->next = nullptr;
        (tail_ ? tail_->next : head_) = w;
        tail_ = w;
    }
    void erase(waiter *w)
    {
        (w->prev ? w->prev->next : head_) = w->next;
        (w->next ? w->next->prev : tail_) = w->prev;
        w->prev = w->next = nullptr;
    }

private:
    waiter *head_ = nullptr;
    waiter *tail_ = nullptr;
};

/* A thread made by create_thread. */
struct thread_state
{
    std::thread thread;
    std::thread::id id;
    bool done = false;                  /* the routine returned (core lock) */
    bool join_claimed = false;          /* one joiner joins the std::thread */
};

/* A queue served by one created thread: completions, watcher events and
 * default-change notices, each run in the order queued. */
struct queue_thread
{
    std::deque<std::function<void()>> items;
    std::shared_ptr<sim_event> wake;
    std::unique_ptr<ko_platform_thread> thread;
    bool quit = false;
};

/* A watch or default-change handler, by token. */
struct handler_entry
{
    pj_int64_t watcher = 0;             /* the watcher's id; 0: a default-change handler */
    int kind = 0;                       /* KO_WATCHER_* */
    int device_class = 0;               /* default-change handlers */
    ko_platform_watch_handler watch;
    ko_platform_default_changed changed;
};

/* A watcher's state, by the watcher's id. gen counts its starts, so that
 * events queued before a stop are not delivered after a restart. */
struct watcher_rec
{
    int device_class = 0;
    bool started = false;
    unsigned gen = 0;
};

class sim_client;
struct wav_source;
struct wav_sink;

/* The data side of one audio endpoint. */
struct endpoint
{
    /* Source and sink in memory. */
    std::vector<pj_int16_t> capture_src;
    std::size_t capture_pos = 0;
    bool capture_loop = false;
    std::vector<pj_int16_t> rendered;

    std::vector<pj_int32_t> effects;
    std::map<int, ko_hresult> faults;   /* ko_platform_sim_fault -> value */
    ko_platform_sim_endpoint_stat stat{};

    bool removed = false;               /* its device is gone: clients are invalidated */
    bool is_capture = false;

    /* Files of the default endpoints, opened by the first client that
     * initialises on them (ko_platform_sim_wav.cpp). */
    std::shared_ptr<wav_source> wav_in;
    std::shared_ptr<wav_sink> wav_out;
};

struct device
{
    ko_platform_sim_device rec;
    std::shared_ptr<endpoint> ep;       /* audio classes */
};

class core : public std::enable_shared_from_this<core>
{
public:
    explicit core(ko_platform_sim_clock clock);
    ~core();

    /* Clock, waits, threads. */
    pj_uint64_t now_locked() const;
    pj_uint64_t now_us();
    int wait_any(ko_platform_event *const *events, unsigned count, pj_uint32_t timeout_ms);
    ko_hresult create_thread(std::function<void()> routine,
                             std::unique_ptr<ko_platform_thread> *out);
    ko_hresult join(const std::shared_ptr<thread_state> &state);
    pj_status_t attach_thread();
    pj_status_t detach_thread();
    pj_status_t run_for(pj_uint32_t ms);

    /* Called with the lock held. */
    void signal_locked(sim_event *ev);
    /* Blocks the calling thread on w until a waker fills it in. */
    void block_locked(std::unique_lock<std::mutex> &lk, waiter &w);
    void wake_locked(waiter *w, int result);
    /* A known thread stopped waiting or went away: let time move if all
     * of them now wait. */
    void maybe_advance_locked();
    bool is_known_locked() const;

    /* Delivery queues. */
    void post_locked(queue_thread &q, std::function<void()> item);
    pj_status_t start_queues();
    void stop_queues();
    void serve(queue_thread &q);
    /* Runs fn as the delivery of a handler token, so that removal of that
     * handler can wait for it. */
    void deliver_watch(pj_int64_t watcher, unsigned gen, std::vector<pj_int64_t> tokens,
                       int kind, ko_hresult id_result, const std::u16string &id);
    void deliver_default(std::vector<pj_int64_t> tokens, ko_hresult id_result,
                         const std::u16string &id);
    ko_hresult remove_handler_locked(std::unique_lock<std::mutex> &lk, pj_int64_t token);

    /* Real-time mode's clock thread. */
    void clock_loop();

    /* Endpoint periods due at or before now: run them (signalling clients'
     * events). Returns the earliest next period, kNever when none. */
    void run_periods_locked();
    pj_uint64_t next_period_locked() const;
    /* Whether a pending wait is on the event of a running endpoint. */
    bool periods_can_wake_locked() const;

    /* Device lists (ko_platform_sim_devices.cpp). */
    device *find_device_locked(const std::u16string &id);
    ko_platform_device to_platform_locked(const device &d) const;
    void post_watch_locked(int device_class, int kind, const std::u16string &id);
    void post_watch_one_locked(pj_int64_t watcher, int kind, const std::u16string &id);
    void set_default_locked(int device_class, const std::u16string &id);
    void post_async_locked(std::function<void()> item);
    void park_never_locked(std::function<void()> dropped);

    std::mutex mu;                      /* the platform's leaf lock: never held across a callback */
    std::condition_variable cv;
    const ko_platform_sim_clock clock_mode;
    std::chrono::steady_clock::time_point real_base;

    pj_uint64_t now = kStartUs;
    std::unordered_map<std::thread::id, bool> known;   /* id -> attached (not created) */
    int busy = 0;                       /* known threads that are not blocked */
    waiter_list waiters;

    queue_thread delivery;              /* watcher events, default-change notices */
    queue_thread async;                 /* activations, list completions */
    std::thread clock_thread;
    bool clock_quit = false;
    pj_int64_t running_token = 0;       /* the handler in delivery, 0 none */
    std::thread::id running_thread;
    pj_int64_t next_token = 1;

    std::vector<sim_client *> running;  /* started clients, in start order */

    std::vector<device> devices;        /* in the order added */
    std::u16string default_id[3];       /* by class: [1] capture, [2] render */
    ko_hresult list_fault = KO_S_OK;
    bool list_never = false;
    std::vector<std::function<void()>> never_done;     /* completions never delivered */

    std::map<pj_int64_t, watcher_rec> watchers;
    std::map<pj_int64_t, handler_entry> handlers;

    ko_platform_sim_settings settings;
};

/* The object the tests hold; its destruction stops the core's threads. */
class platform : public ko_platform_sim
{
public:
    explicit platform(const std::shared_ptr<core> &c) : c_(c) {}
    ~platform() override;

    ko_hresult create_event(bool manual_reset, bool signalled,
                            std::shared_ptr<ko_platform_event> *out) override;
    int wait_any(ko_platform_event *const *events, unsigned count,
                 pj_uint32_t timeout_ms) override;
    ko_hresult create_thread(std::function<void()> routine,
                             std::unique_ptr<ko_platform_thread> *out) override;
    pj_uint64_t now_us() override;
    ko_hresult activate_audio_client(
        const std::u16string &device_id,
        const std::shared_ptr<ko_platform_activation_handler> &handler) override;
    ko_hresult get_audio_effects(const std::u16string &device_id, bool capture,
                                 pj_uint32_t category,
                                 std::vector<pj_int32_t> *effect_types) override;
    ko_hresult find_all_async(int device_class, ko_platform_find_all_done done) override;
    ko_hresult create_from_id_async(const std::u16string &id,
                                    ko_platform_from_id_done done) override;
    ko_hresult get_default_audio_id(int device_class, int role, std::u16string *id) override;
    ko_hresult create_watcher(int device_class,
                              std::shared_ptr<ko_platform_device_watcher> *out) override;
    ko_hresult add_default_changed_handler(int device_class, int role,
                                           ko_platform_default_changed handler,
                                           pj_int64_t *token) override;
    ko_hresult remove_default_changed_handler(pj_int64_t token) override;

    pj_status_t attach_thread() override;
    pj_status_t detach_thread() override;
    pj_status_t run_for(pj_uint32_t ms) override;
    pj_status_t add_device(const ko_platform_sim_device &device) override;
    pj_status_t remove_device(const std::u16string &id) override;
    pj_status_t update_device(const ko_platform_sim_device &device) override;
    pj_status_t set_default_audio(int device_class, const std::u16string &id) override;
    pj_status_t set_list_fault(ko_hresult result, bool never) override;
    pj_status_t set_settings(const ko_platform_sim_settings &settings) override;
    pj_status_t set_capture_samples(const std::u16string &id,
                                    const std::vector<pj_int16_t> &samples,
                                    bool loop) override;
    pj_status_t take_rendered_samples(const std::u16string &id,
                                      std::vector<pj_int16_t> *samples) override;
    pj_status_t flush_files() override;
    pj_status_t set_fault(const std::u16string &id, ko_platform_sim_fault fault,
                          ko_hresult value) override;
    pj_status_t clear_faults(const std::u16string &id) override;
    pj_status_t set_effects(const std::u16string &id,
                            const std::vector<pj_int32_t> &effect_types) override;
    pj_status_t get_endpoint_stat(const std::u16string &id,
                                  ko_platform_sim_endpoint_stat *stat) override;

    std::shared_ptr<core> c_;
};

/* The endpoint's files (ko_platform_sim_wav.cpp). open_files_locked opens
 * what the settings name for a default endpoint; the read and write ones
 * return false when the endpoint has no file. */
ko_hresult open_files_locked(core &c, const std::u16string &id, endpoint &ep,
                             const ko_wave_format &format);
bool wav_read_locked(endpoint &ep, pj_int16_t *out, std::size_t samples);
bool wav_write_locked(endpoint &ep, const pj_int16_t *in, std::size_t samples);
void close_files_locked(core &c);

/* Catches what a user routine throws: a platform thread must not die of it. */
void run_guarded(const std::function<void()> &fn);

} // namespace ko_sim

#endif /* __PJMEDIA_AUDIODEV_KO_PLATFORM_SIM_CORE_H__ */
