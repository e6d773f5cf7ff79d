/* The device manager over the platform seam: listing, defaults, the
 * application's selection with its callbacks, and watching. */
#include <pjmedia-audiodev/device_manager.h>

#include "device_watcher.h"

#include <pj/errno.h>
#include <pj/log.h>

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#define THIS_FILE "device_manager.cpp"

device_manager::~device_manager() {}

namespace {

/* Every asynchronous platform operation counts as failed after this. */
const pj_uint32_t kAsyncWaitMs = 2000;

int device_class_of(int type)
{
    switch (type) {
    case kDeviceAudioPlayback: return KO_DEVICE_CLASS_AUDIO_RENDER;
    case kDeviceVideoCapture: return KO_DEVICE_CLASS_VIDEO_CAPTURE;
    default: return KO_DEVICE_CLASS_AUDIO_CAPTURE;
    }
}

/* What a completion handler hands back to the waiting thread. Shared with
 * the handler, so a completion arriving after the time-out writes into
 * memory that is still there. */
template <class Result>
struct async_slot
{
    std::mutex mutex;               /* leaf: guards hr and result only */
    ko_hresult hr = KO_E_FAIL;
    Result result;
    std::shared_ptr<ko_platform_event> done;
};

/* Starts an operation with start(completion) and waits for it on a
 * manual-reset event: E_FAIL after kAsyncWaitMs or a failed wait, else the
 * operation's own result; result is written only then. */
template <class Result, class Start>
ko_hresult wait_async(ko_platform &platform, Start start, Result *result)
{
    std::shared_ptr<async_slot<Result>> slot;
    try {
        slot = std::make_shared<async_slot<Result>>();
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    ko_hresult hr = platform.create_event(true, false, &slot->done);
    if (KO_FAILED(hr) || !slot->done)
        return KO_FAILED(hr) ? hr : KO_E_FAIL;
    hr = start([slot](ko_hresult op_hr, const Result &r) {
        {
            std::lock_guard<std::mutex> guard(slot->mutex);
            slot->hr = op_hr;
            try {
                slot->result = r;
            } catch (const std::bad_alloc &) {
                slot->hr = KO_E_OUTOFMEMORY;
            }
        }
        (void)slot->done->set();
    });
    if (KO_FAILED(hr))
        return hr;
    ko_platform_event *events[1] = {slot->done.get()};
    int w = platform.wait_any(events, 1, kAsyncWaitMs);
    if (w != 0) {
        PJ_LOG(2, (THIS_FILE, "A device list operation %s",
                   w == KO_WAIT_TIMEOUT ? "timed out" : "could not be waited for"));
        return KO_E_FAIL;
    }
    std::lock_guard<std::mutex> guard(slot->mutex);
    if (KO_FAILED(slot->hr))
        return slot->hr;
    try {
        *result = std::move(slot->result);
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return slot->hr;
}

device_info empty_record()
{
    return device_info{std::u16string(), std::u16string(), kDeviceNone, false, false, false};
}

/* A selection callback's slot: the callback, and the lock that runs it.
 * The run lock is the manager's lock of that kind, first in the order
 * before every media device lock: selections run one at a time and the
 * callback runs under it, so clearing the slot (which takes it) returns
 * only once a running callback has returned. It is recursive, as the
 * platform's critical sections are, so a callback may select or clear
 * again from inside. The ids and the slot sit under a separate leaf lock,
 * never held across a callback: reading the selection never waits for a
 * device switch. */
template <class Callback>
struct selection
{
    std::recursive_mutex run;
    std::mutex mutex;
    std::shared_ptr<const Callback> callback;

    void set(std::shared_ptr<const Callback> cb)
    {
        std::lock_guard<std::mutex> guard(mutex);
        callback.swap(cb);
    }
    void clear()
    {
        std::lock_guard<std::recursive_mutex> wait_for_running(run);
        std::shared_ptr<const Callback> old;
        std::lock_guard<std::mutex> guard(mutex);
        callback.swap(old);
    }
};

class winrt_device_manager : public device_manager
{
public:
    explicit winrt_device_manager(std::shared_ptr<ko_platform> platform)
        : platform_(std::move(platform))
    {
    }
    ~winrt_device_manager() override;
    winrt_device_manager(const winrt_device_manager &) = delete;
    winrt_device_manager &operator=(const winrt_device_manager &) = delete;

    /* Construction's own steps; PJ_ENOMEM when they cannot be made. */
    pj_status_t init(const std::u16string &capture_id, const std::u16string &render_id,
                     const std::u16string &camera_id);

    void set_video_selection_callback(video_selection_callback cb) override;
    void clear_video_selection_callback() override;
    void set_audio_selection_callback(audio_selection_callback cb) override;
    void clear_audio_selection_callback() override;
    int select_video_device(const std::u16string &camera_id) override;
    int select_audio_devices(const std::u16string &capture_id,
                             const std::u16string &render_id) override;
    ko_hresult start_watching(device_event_callback cb) override;
    ko_hresult stop_watching() override;
    std::vector<device_info> get_devices(int type) override;
    std::u16string get_default_device_id(int type) override;
    device_info get_device_info(const std::u16string &id, int type) override;
    std::u16string get_selected_device_id(int type) override;

private:
    std::vector<device_info> list_devices(int type);

    std::shared_ptr<ko_platform> platform_;

    selection<audio_selection_callback> audio_;
    selection<video_selection_callback> video_;
    /* Guarded by audio_.mutex and video_.mutex. */
    std::u16string capture_id_;
    std::u16string render_id_;
    std::u16string camera_id_;

    /* Shared with every watcher and default-change handler: a delivery
     * that is still running when the manager goes finds it. */
    std::shared_ptr<device_event_hub> hub_;
    /* Serialises start_watching, stop_watching and destruction. */
    std::mutex watch_mutex_;
    std::unique_ptr<device_watcher> watchers_[DEVICE_TYPE_COUNT];
    bool default_subscribed_[2] = {false, false};
    pj_int64_t default_tokens_[2] = {0, 0};
};

winrt_device_manager::~winrt_device_manager()
{
    /* Stops watching first: no event is delivered once this returns
     * (removing a handler waits for its running call). */
    (void)stop_watching();
    std::lock_guard<std::mutex> guard(watch_mutex_);
    for (int i = DEVICE_TYPE_COUNT - 1; i >= 0; --i)
        watchers_[i].reset();
    if (hub_)
        hub_->set(nullptr);
    clear_audio_selection_callback();
    clear_video_selection_callback();
}

pj_status_t winrt_device_manager::init(const std::u16string &capture_id,
                                       const std::u16string &render_id,
                                       const std::u16string &camera_id)
{
    try {
        hub_ = std::make_shared<device_event_hub>();
        capture_id_ = capture_id.empty() ? get_default_device_id(kDeviceAudioCapture)
                                         : capture_id;
        render_id_ = render_id.empty() ? get_default_device_id(kDeviceAudioPlayback) : render_id;
        camera_id_ = camera_id.empty() ? get_default_device_id(kDeviceVideoCapture) : camera_id;
        for (int type = 0; type < DEVICE_TYPE_COUNT; ++type) {
            watchers_[type].reset(new device_watcher(type));
            /* A watcher the platform cannot make stays silent. */
            ko_hresult hr = watchers_[type]->create(*platform_, device_class_of(type));
            if (KO_FAILED(hr))
                PJ_LOG(2, (THIS_FILE, "Device watcher of type %d not created: 0x%08x", type,
                           (unsigned)hr));
        }
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

void winrt_device_manager::set_video_selection_callback(video_selection_callback cb)
{
    std::shared_ptr<const video_selection_callback> slot;
    try {
        if (cb)
            slot = std::make_shared<const video_selection_callback>(std::move(cb));
    } catch (const std::bad_alloc &) {
        PJ_LOG(1, (THIS_FILE, "set_video_selection_callback: no memory"));
    }
    video_.set(std::move(slot));
}

void winrt_device_manager::clear_video_selection_callback()
{
    video_.clear();
}

void winrt_device_manager::set_audio_selection_callback(audio_selection_callback cb)
{
    std::shared_ptr<const audio_selection_callback> slot;
    try {
        if (cb)
            slot = std::make_shared<const audio_selection_callback>(std::move(cb));
    } catch (const std::bad_alloc &) {
        PJ_LOG(1, (THIS_FILE, "set_audio_selection_callback: no memory"));
    }
    audio_.set(std::move(slot));
}

void winrt_device_manager::clear_audio_selection_callback()
{
    audio_.clear();
}

int winrt_device_manager::select_video_device(const std::u16string &camera_id)
{
    std::lock_guard<std::recursive_mutex> run(video_.run);
    std::shared_ptr<const video_selection_callback> cb;
    try {
        std::lock_guard<std::mutex> guard(video_.mutex);
        if (camera_id_ == camera_id)
            return 0;
        camera_id_ = camera_id;
        cb = video_.callback;
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    /* The copy keeps the callback alive should it clear its own slot. */
    return cb ? (*cb)(camera_id) : 0;
}

int winrt_device_manager::select_audio_devices(const std::u16string &capture_id,
                                               const std::u16string &render_id)
{
    std::lock_guard<std::recursive_mutex> run(audio_.run);
    std::shared_ptr<const audio_selection_callback> cb;
    try {
        std::lock_guard<std::mutex> guard(audio_.mutex);
        if (capture_id_ == capture_id && render_id_ == render_id)
            return 0;
        std::u16string capture(capture_id), render(render_id);
        capture_id_.swap(capture);
        render_id_.swap(render);
        cb = audio_.callback;
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return cb ? (*cb)(capture_id, render_id) : 0;
}

std::u16string winrt_device_manager::get_selected_device_id(int type)
{
    try {
        if (type == kDeviceAudioCapture || type == kDeviceAudioPlayback) {
            std::lock_guard<std::mutex> guard(audio_.mutex);
            return type == kDeviceAudioCapture ? capture_id_ : render_id_;
        }
        if (type == kDeviceVideoCapture) {
            std::lock_guard<std::mutex> guard(video_.mutex);
            return camera_id_;
        }
    } catch (const std::bad_alloc &) {
    }
    return std::u16string();
}

std::u16string winrt_device_manager::get_default_device_id(int type)
{
    try {
        if (type == kDeviceAudioCapture || type == kDeviceAudioPlayback) {
            std::u16string id;
            ko_hresult hr = platform_->get_default_audio_id(
                device_class_of(type), KO_AUDIO_DEVICE_ROLE_COMMUNICATIONS, &id);
            return KO_SUCCEEDED(hr) ? id : std::u16string();
        }
        if (type == kDeviceVideoCapture) {
            for (const device_info &d : list_devices(type))
                if (d.enabled && d.is_default)
                    return d.id;
        }
    } catch (const std::bad_alloc &) {
    }
    return std::u16string();
}

std::vector<device_info> winrt_device_manager::get_devices(int type)
{
    try {
        return list_devices(type);
    } catch (const std::bad_alloc &) {
        PJ_LOG(1, (THIS_FILE, "get_devices: no memory"));
        return std::vector<device_info>();
    }
}

/* May throw std::bad_alloc. */
std::vector<device_info> winrt_device_manager::list_devices(int type)
{
    std::vector<device_info> list;
    if (type == kDeviceNone)
        return list;
    /* Any other type lists the microphones, as itself: no id is its
     * default or selection. */
    const bool camera = type == kDeviceVideoCapture;
    const std::u16string default_id = camera ? std::u16string() : get_default_device_id(type);
    const std::u16string selected_id = get_selected_device_id(type);

    std::vector<ko_platform_device> found;
    ko_platform &platform = *platform_;
    const int device_class = device_class_of(type);
    ko_hresult hr = wait_async<std::vector<ko_platform_device>>(
        platform,
        [&platform, device_class](ko_platform_find_all_done done) {
            return platform.find_all_async(device_class, std::move(done));
        },
        &found);
    if (KO_FAILED(hr))
        return list;

    bool any_default = false;
    for (const ko_platform_device &d : found) {
        if (!d.is_enabled)
            continue;
        bool is_default = camera ? d.is_default : d.id == default_id;
        any_default = any_default || is_default;
        list.push_back(device_info{d.name, d.id, type, true, is_default, d.id == selected_id});
    }
    /* Cameras: failing any platform default, the first one counts. */
    if (camera && !any_default && !list.empty())
        list.front().is_default = true;
    return list;
}

device_info winrt_device_manager::get_device_info(const std::u16string &id, int type)
{
    try {
        ko_platform_device found;
        ko_platform &platform = *platform_;
        ko_hresult hr = wait_async<ko_platform_device>(
            platform,
            [&platform, &id](ko_platform_from_id_done done) {
                return platform.create_from_id_async(id, std::move(done));
            },
            &found);
        if (KO_FAILED(hr))
            return empty_record();
        return device_info{found.name, id, type, found.is_enabled,
                           id == get_default_device_id(type), id == get_selected_device_id(type)};
    } catch (const std::bad_alloc &) {
        return empty_record();
    }
}

ko_hresult winrt_device_manager::start_watching(device_event_callback cb)
{
    std::shared_ptr<const device_event_callback> slot;
    try {
        if (cb)
            slot = std::make_shared<const device_event_callback>(std::move(cb));
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    std::lock_guard<std::mutex> guard(watch_mutex_);
    hub_->set(std::move(slot));
    for (int type = 0; type < DEVICE_TYPE_COUNT; ++type) {
        ko_hresult hr = watchers_[type]->start(hub_);
        if (KO_FAILED(hr))
            PJ_LOG(2, (THIS_FILE, "Device watcher of type %d not started: 0x%08x", type,
                       (unsigned)hr));
    }
    ko_hresult hr = KO_S_OK;
    static const int kAudioTypes[2] = {kDeviceAudioCapture, kDeviceAudioPlayback};
    for (int i = 0; i < 2; ++i) {
        if (default_subscribed_[i])
            continue;
        const int type = kAudioTypes[i];
        std::shared_ptr<device_event_hub> hub = hub_;
        try {
            hr = platform_->add_default_changed_handler(
                device_class_of(type), KO_AUDIO_DEVICE_ROLE_COMMUNICATIONS,
                [hub, type](ko_hresult id_hr, const std::u16string &id) {
                    /* Reported with the id as read: empty when it could not be. */
                    hub->deliver(type, kDeviceUpdated, KO_SUCCEEDED(id_hr) ? id : u"");
                },
                &default_tokens_[i]);
        } catch (const std::bad_alloc &) {
            hr = KO_E_OUTOFMEMORY;
        }
        default_subscribed_[i] = KO_SUCCEEDED(hr);
    }
    return hr;
}

ko_hresult winrt_device_manager::stop_watching()
{
    std::lock_guard<std::mutex> guard(watch_mutex_);
    ko_hresult hr = KO_S_OK;
    /* The first failure is the result; every step is still tried. */
    for (int type = 0; type < DEVICE_TYPE_COUNT; ++type) {
        ko_hresult r = watchers_[type] ? watchers_[type]->stop() : KO_S_OK;
        if (KO_FAILED(r) && KO_SUCCEEDED(hr))
            hr = r;
    }
    for (int i = 0; i < 2; ++i) {
        if (!default_subscribed_[i])
            continue;
        ko_hresult r = platform_->remove_default_changed_handler(default_tokens_[i]);
        if (KO_FAILED(r) && KO_SUCCEEDED(hr))
            hr = r;
        default_subscribed_[i] = false;
    }
    return hr;
}

/* Atomic shared reference, replaced whole by the binding. */
std::shared_ptr<device_manager> shared_manager;

} // namespace

pj_status_t set_shared_device_manager(const std::shared_ptr<device_manager> &manager)
{
    std::atomic_store(&shared_manager, manager);
    return PJ_SUCCESS;
}

std::shared_ptr<device_manager> get_shared_device_manager()
{
    return std::atomic_load(&shared_manager);
}

std::shared_ptr<device_manager> create_device_manager(const std::u16string &capture_id,
                                                      const std::u16string &render_id,
                                                      const std::u16string &camera_id)
{
    std::shared_ptr<ko_platform> platform = ko_platform_get_current();
    if (!platform) {
        PJ_LOG(1, (THIS_FILE, "create_device_manager: no platform"));
        return nullptr;
    }
    std::shared_ptr<winrt_device_manager> mgr;
    try {
        mgr = std::make_shared<winrt_device_manager>(std::move(platform));
    } catch (const std::bad_alloc &) {
        PJ_LOG(1, (THIS_FILE, "create_device_manager: no memory"));
        return nullptr;
    }
    if (mgr->init(capture_id, render_id, camera_id) != PJ_SUCCESS) {
        PJ_LOG(1, (THIS_FILE, "create_device_manager: no memory"));
        return nullptr;
    }
    return mgr;
}
