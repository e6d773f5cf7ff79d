/* The ALSA platform: the seam's operations over the wait, PCM, device-list
 * and watch pieces beside it; activations and asynchronous listings each
 * on a thread of their own. */
#include <pjmedia-audiodev/ko_platform_alsa.h>

#include "ko_platform_alsa_devices.h"
#include "ko_platform_alsa_pcm.h"
#include "ko_platform_alsa_sync.h"
#include "ko_platform_alsa_watch.h"

#include <pjmedia/ko_thread.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>

#include <stdarg.h>

#include <atomic>
#include <list>
#include <mutex>
#include <new>
#include <thread>

// Implements the platform seam on ALSA, mostly by handing calls to a shared core, which holds the
// configuration and lists devices, and to a monitor, which serves watchers and default-change
// handlers. Opening a client, listing devices and looking one up by id are slow, so they run on
// threads of the async runner and report through a completion. Those threads hold the core, not
// the platform. init() has to succeed before other calls, since it makes both the core and the
// monitor; the factories at the end hand out a platform only after that.
#define THIS_FILE "ko_platform_alsa.cpp"

namespace {

/* ALSA's own complaints (an unknown PCM, a card that is not there) go to
 * the engine's log at debug level instead of stderr; threads the runtime
 * does not know cannot log and drop them. */
void alsa_error_handler(const char *file, int line, const char *function, int err,
                        const char *fmt, ...)
{
    (void)file;
    (void)line;
    if (!pj_thread_is_registered())
        return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The error text is appended only for a nonzero err: a message "open failed" with -ENOENT ends
    // in ": " and the system's text, while with 0 it stands alone.
    PJ_LOG(5, (THIS_FILE, "ALSA %s: %s%s%s", function ? function : "", text, err ? ": " : "",
               err ? snd_strerror(err) : ""));
}

// ALSA keeps its error handler per process, not per platform, so it is installed once however many
// platforms are made.
std::once_flag error_handler_once;

/* Threads of one asynchronous operation each, joined at the end. */
class async_runner
{
public:
    ~async_runner()
    {
        // The slots are moved out under the lock and joined without it, so a completion still
        // running can take the lock without blocking against this destructor.
        std::list<std::shared_ptr<slot>> all;
        {
            std::lock_guard<std::mutex> g(lock_);
            all.swap(slots_);
        }
        for (auto &s : all) {
            /* The platform's last reference dropped by its own completion. */
            if (s->thread.get_id() == std::this_thread::get_id())
                s->thread.detach();
            else if (s->thread.joinable())
                s->thread.join();
        }
    }

    // Starts fn on a new thread and returns at once; KO_S_OK says only that the thread started.
    // Finished threads are collected here, on the next call, so up to then they stay in the list
    // unjoined.
    ko_hresult run(std::function<void()> fn)
    {
        try {
            std::lock_guard<std::mutex> g(lock_);
            for (auto it = slots_.begin(); it != slots_.end();) {
                // The flag is set after fn has returned, so this join is short. A completion that
                // calls run() again still has its own flag clear and therefore does not try to
                // join itself.
                if ((*it)->done.load()) {
                    (*it)->thread.join();
                    it = slots_.erase(it);
                } else {
                    ++it;
                }
            }
            auto s = std::make_shared<slot>();
            // Listed before the thread starts, so a failing push_back cannot leave a running
            // thread that nobody joins.
            slots_.push_back(s);
            try {
                // The thread holds its slot too, which keeps the done flag valid after the
                // destructor has detached the thread and dropped the list.
                s->thread = std::thread([s, fn = std::move(fn)]() {
                    register_external_thread();
                    fn();
                    s->done = true;
                });
            } catch (...) {
                // Without a thread the slot's flag would stay false and the slot would stay in the
                // list until the end. The lock is still held, so the last slot is the one just
                // added.
                slots_.pop_back();
                throw;
            }
        } catch (const std::bad_alloc &) {
            return KO_E_OUTOFMEMORY;
        } catch (const std::system_error &) {
            // What std::thread throws when the system cannot start another thread.
            return KO_E_FAIL;
        }
        return KO_S_OK;
    }

private:
    struct slot
    {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    /* Leaf lock of the slot list. */
    std::mutex lock_;
    std::list<std::shared_ptr<slot>> slots_;
};

/* --- the platform ---------------------------------------------------------------- */

class alsa_platform : public ko_platform_alsa
{
public:
    ~alsa_platform() override
    {
        // Null when init() failed before the monitor was made. Otherwise its thread ends here,
        // while the core and the runner still exist.
        if (monitor_)
            monitor_->stop_thread();
    }

    pj_status_t init(const ko_platform_alsa_options &options);

    ko_hresult create_event(bool manual_reset, bool signalled,
                            std::shared_ptr<ko_platform_event> *out) override
    {
        return ko_alsa_event::create(manual_reset, signalled, out);
    }
    int wait_any(ko_platform_event *const *events, unsigned count,
                 pj_uint32_t timeout_ms) override
    {
        return ko_alsa_wait_any(events, count, timeout_ms);
    }
    ko_hresult create_thread(std::function<void()> routine,
                             std::unique_ptr<ko_platform_thread> *out) override
    {
        return ko_alsa_create_thread(std::move(routine), out, real_time_threads_);
    }
    pj_uint64_t now_us() override { return ko_alsa_now_us(); }

    ko_hresult activate_audio_client(
        const std::u16string &device_id,
        const std::shared_ptr<ko_platform_activation_handler> &handler) override;
    ko_hresult get_audio_effects(const std::u16string &device_id, bool capture,
                                 pj_uint32_t category,
                                 std::vector<pj_int32_t> *effect_types) override
    {
        (void)device_id;
        (void)capture;
        (void)category;
        // No effects are reported for any device: the list is emptied, so entries from an earlier
        // call do not survive, and the call succeeds.
        if (!effect_types)
            return KO_E_POINTER;
        effect_types->clear();
        return KO_S_OK;
    }

    ko_hresult find_all_async(int device_class, ko_platform_find_all_done done) override;
    ko_hresult create_from_id_async(const std::u16string &id,
                                    ko_platform_from_id_done done) override;
    ko_hresult get_default_audio_id(int device_class, int role, std::u16string *id) override
    {
        (void)role;
        // The role plays no part, so a class has the same default for every role.
        return core_->default_id(device_class, id);
    }
    ko_hresult create_watcher(int device_class,
                              std::shared_ptr<ko_platform_device_watcher> *out) override;
    ko_hresult add_default_changed_handler(int device_class, int role,
                                           ko_platform_default_changed handler,
                                           pj_int64_t *token) override
    {
        (void)role;
        // Default changes exist here for the two audio classes; video capture is refused, although
        // watchers and listings accept it.
        if (device_class != KO_DEVICE_CLASS_AUDIO_CAPTURE &&
            device_class != KO_DEVICE_CLASS_AUDIO_RENDER)
            return KO_E_INVALIDARG;
        if (!handler || !token)
            return KO_E_POINTER;
        return monitor_->add_default_handler(device_class, std::move(handler), token);
    }
    ko_hresult remove_default_changed_handler(pj_int64_t token) override
    {
        return monitor_->remove_default_handler(token);
    }

    pj_status_t replace_config(const std::string &text) override
    {
        // Only a platform made from a configuration text may have it replaced; one reading the
        // machine's configuration gets PJ_EINVALIDOP.
        if (!core_->loaded)
            return PJ_EINVALIDOP;
        std::shared_ptr<ko_alsa_config> c;
        // Loaded in full before the swap, so a text that fails to load leaves the current
        // configuration in use.
        pj_status_t st = ko_alsa_config::load(text, &c);
        if (st != PJ_SUCCESS)
            return st;
        core_->set_config(std::move(c));
        return PJ_SUCCESS;
    }

private:
    std::shared_ptr<ko_alsa_core> core_;
    std::shared_ptr<ko_alsa_monitor> monitor_;
    bool real_time_threads_ = false;
    /* Last: destroyed first, so its joins run before the rest goes. */
    async_runner async_;
};

pj_status_t alsa_platform::init(const ko_platform_alsa_options &options)
{
    std::call_once(error_handler_once, [] { snd_lib_error_set_handler(alsa_error_handler); });
    core_ = std::make_shared<ko_alsa_core>();
    // Remembered for replace_config(): true means the configuration came from a text, not from the
    // machine.
    core_->loaded = !options.config_text.empty();
    core_->unpaced = options.unpaced_pcms;
    /* A configuration text means tests or unpaced PCMs: normal priority. */
    real_time_threads_ =
        options.real_time_threads && options.config_text.empty() && !options.unpaced_pcms;
    core_->sound_dir = options.sound_dir.empty() ? "/dev/snd" : options.sound_dir;
    core_->video_dir = options.video_dir.empty() ? "/dev" : options.video_dir;
    std::shared_ptr<ko_alsa_config> config;
    pj_status_t st = core_->loaded ? ko_alsa_config::load(options.config_text, &config)
                                   : ko_alsa_config::machine(&config);
    if (st != PJ_SUCCESS)
        return st;
    // Set before the monitor is made, because the monitor is given this core.
    core_->set_config(std::move(config));
    std::shared_ptr<ko_alsa_monitor> monitor;
    st = ko_alsa_monitor::create(core_, &monitor);
    if (st != PJ_SUCCESS)
        return st;
    monitor_ = std::move(monitor);
    return PJ_SUCCESS;
}

ko_hresult alsa_platform::activate_audio_client(
    const std::u16string &device_id,
    const std::shared_ptr<ko_platform_activation_handler> &handler)
{
    if (!handler)
        return KO_E_POINTER;
    std::string name;
    bool capture = false;
    // Checked on the caller's thread, so a bad id is refused at once and the handler is not called
    // for it.
    if (!ko_alsa_parse_audio_id(device_id, &name, &capture)) {
        PJ_LOG(3, (THIS_FILE, "activation of an id that names no PCM"));
        return KO_E_INVALIDARG;
    }
    // The operation captures the core, not this: a completion may drop the platform's last
    // reference, and its detached thread then outlives the platform.
    std::shared_ptr<ko_alsa_core> core = core_;
    try {
        return async_.run([core, name, capture, handler] {
            // This reference keeps the configuration alive until the client is made, even when
            // replace_config() swaps in another meanwhile.
            std::shared_ptr<ko_alsa_config> config = core->config();
            std::shared_ptr<ko_platform_audio_client> client;
            ko_hresult hr = ko_alsa_create_client(*config, name, capture, &client,
                                                  core->unpaced);
            // A failure also arrives here, with a null client, so once the thread has started the
            // handler is called with either result.
            handler->activate_completed(hr, KO_SUCCEEDED(hr) ? client : nullptr);
        });
    } catch (const std::bad_alloc &) {
        // Copying the captures into the function object can run out of memory before run() is
        // entered, where its own handling does not reach.
        return KO_E_OUTOFMEMORY;
    }
}

ko_hresult alsa_platform::find_all_async(int device_class, ko_platform_find_all_done done)
{
    if (device_class != KO_DEVICE_CLASS_AUDIO_CAPTURE &&
        device_class != KO_DEVICE_CLASS_AUDIO_RENDER &&
        device_class != KO_DEVICE_CLASS_VIDEO_CAPTURE)
        return KO_E_INVALIDARG;
    if (!done)
        return KO_E_POINTER;
    std::shared_ptr<ko_alsa_core> core = core_;
    try {
        return async_.run([core, device_class, done] {
            std::vector<ko_platform_device> list;
            ko_hresult hr = core->list(device_class, &list);
            // The completion runs on the operation's thread and gets the listing's result as it
            // is; the list is valid for the duration of the call.
            done(hr, list);
        });
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
}

ko_hresult alsa_platform::create_from_id_async(const std::u16string &id,
                                               ko_platform_from_id_done done)
{
    if (!done)
        return KO_E_POINTER;
    std::shared_ptr<ko_alsa_core> core = core_;
    try {
        return async_.run([core, id, done] {
            static const int classes[3] = {KO_DEVICE_CLASS_AUDIO_CAPTURE,
                                           KO_DEVICE_CLASS_AUDIO_RENDER,
                                           KO_DEVICE_CLASS_VIDEO_CAPTURE};
            ko_platform_device found = {};
            // Stands when every listing succeeds without a match. If the capture listing fails and
            // the others lack the id, that failure is reported instead, since the device may have
            // been in the list that could not be read.
            ko_hresult hr = KO_E_NOT_FOUND;
            for (int c : classes) {
                std::vector<ko_platform_device> list;
                ko_hresult lr = core->list(c, &list);
                // One class that cannot be listed does not end the search; a match in a later
                // class still turns the result into KO_S_OK.
                if (KO_FAILED(lr)) {
                    hr = lr;
                    continue;
                }
                for (const ko_platform_device &d : list) {
                    if (d.id == id) {
                        found = d;
                        hr = KO_S_OK;
                        break;
                    }
                }
                // Leaves the outer loop after a match; the break above ends only the search of one
                // list.
                if (KO_SUCCEEDED(hr))
                    break;
            }
            // Without a match found is still the zeroed device, so the completion has to look at
            // hr first.
            done(hr, found);
        });
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
}

ko_hresult alsa_platform::create_watcher(int device_class,
                                         std::shared_ptr<ko_platform_device_watcher> *out)
{
    if (!out)
        return KO_E_POINTER;
    if (device_class != KO_DEVICE_CLASS_AUDIO_CAPTURE &&
        device_class != KO_DEVICE_CLASS_AUDIO_RENDER &&
        device_class != KO_DEVICE_CLASS_VIDEO_CAPTURE)
        return KO_E_INVALIDARG;
    return monitor_->create_watcher(device_class, out);
}

} // namespace

pj_status_t ko_platform_alsa::create(const ko_platform_alsa_options &options,
                                     std::shared_ptr<ko_platform_alsa> *out)
{
    PJ_ASSERT_RETURN(out, PJ_EINVAL);
    try {
        auto p = std::make_shared<alsa_platform>();
        pj_status_t st = p->init(options);
        // On failure p goes with its partly built state and *out keeps its former value.
        if (st != PJ_SUCCESS)
            return st;
        *out = std::move(p);
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

pj_status_t ko_platform_alsa_create(std::shared_ptr<ko_platform> *out)
{
    PJ_ASSERT_RETURN(out, PJ_EINVAL);
    std::shared_ptr<ko_platform_alsa> p;
    ko_platform_alsa_options o;
    // Asks for real-time threads, which init() grants as long as no configuration text is set and
    // the PCMs are not unpaced; the other options keep their defaults.
    o.real_time_threads = true;
    pj_status_t st = ko_platform_alsa::create(o, &p);
    if (st == PJ_SUCCESS)
        *out = std::move(p);
    return st;
}
