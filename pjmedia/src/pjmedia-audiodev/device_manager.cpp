#include <pjmedia-audiodev/device_manager.h>

#include <pj/errno.h>

#include <new>
#include <system_error>
#include <utility>

const char16_t *const memory_device_capture_id = u"memory:capture:0";
const char16_t *const memory_device_playback_id = u"memory:playback:0";
const char16_t *const memory_device_camera_id = u"synthetic:camera:0";

device_manager::~device_manager() {}

namespace {

struct queued_event
{
    pj_int32_t type;
    pj_int32_t event;
    std::u16string id;
};

bool valid_type(pj_int32_t type)
{
    return type >= 0 && type < DEVICE_TYPE_COUNT;
}

} // namespace

/* What the watcher thread shares with its manager. */
struct memory_device_watch
{
    /* A leaf lock, the condition's: never held across the callback. */
    std::mutex mutex;
    std::condition_variable wake;
    bool quit = false;
    bool running = false;           /* a watcher thread is up */
    std::thread::id thread_id;      /* the watcher's, once it runs */
    std::shared_ptr<const device_event_callback> callback;
    std::deque<queued_event> events;
};

namespace {

void watch_loop(std::shared_ptr<memory_device_watch> watch)
{
    std::unique_lock<std::mutex> lock(watch->mutex);
    watch->thread_id = std::this_thread::get_id();
    for (;;) {
        watch->wake.wait(lock, [&] { return watch->quit || !watch->events.empty(); });
        if (watch->quit)
            break;
        queued_event ev = std::move(watch->events.front());
        watch->events.pop_front();
        std::shared_ptr<const device_event_callback> cb = watch->callback;
        lock.unlock();
        if (cb && *cb)
            (*cb)(ev.type, ev.event, ev.id);
        lock.lock();
    }
}

} // namespace

memory_device_manager::memory_device_manager() {}

memory_device_manager::~memory_device_manager()
{
    if (!watch_)
        return;
    bool on_watcher;
    {
        std::lock_guard<std::mutex> guard(watch_->mutex);
        on_watcher = watch_->running && watch_->thread_id == std::this_thread::get_id();
    }
    if (on_watcher) {
        /* The last owner went inside a delivery: the watcher cannot wait
         * for itself. It ends after that delivery, on the state it shares. */
        std::lock_guard<std::mutex> guard(watch_->mutex);
        watch_->quit = true;
        watch_->callback.reset();
        watch_->events.clear();
        watcher_.detach();
        return;
    }
    (void)stop_watching();
}

pj_status_t memory_device_manager::init(const std::u16string &capture_id,
                                        const std::u16string &playback_id,
                                        const std::u16string &camera_id)
{
    try {
        watch_ = std::make_shared<memory_device_watch>();
        devices_[kDeviceAudioCapture].push_back(
            {u"Memory microphone", memory_device_capture_id, kDeviceAudioCapture, 1, 1, 0});
        devices_[kDeviceAudioPlayback].push_back(
            {u"Memory speaker", memory_device_playback_id, kDeviceAudioPlayback, 1, 1, 0});
        devices_[kDeviceVideoCapture].push_back(
            {u"Synthetic camera", memory_device_camera_id, kDeviceVideoCapture, 1, 1, 0});
        selected_[kDeviceAudioCapture] = capture_id;
        selected_[kDeviceAudioPlayback] = playback_id;
        selected_[kDeviceVideoCapture] = camera_id;
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

std::shared_ptr<device_manager> create_device_manager(const std::u16string &capture_id,
                                                      const std::u16string &playback_id,
                                                      const std::u16string &camera_id)
{
    std::shared_ptr<memory_device_manager> mgr;
    try {
        mgr = std::make_shared<memory_device_manager>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (mgr->init(capture_id, playback_id, camera_id) != PJ_SUCCESS)
        return nullptr;
    return mgr;
}

pj_status_t memory_device_manager::set_video_selection_callback(video_selection_callback cb)
{
    std::shared_ptr<const video_selection_callback> slot;
    try {
        slot = std::make_shared<const video_selection_callback>(std::move(cb));
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    on_video_select_.swap(slot);
    return PJ_SUCCESS;
}

void memory_device_manager::clear_video_selection_callback()
{
    std::shared_ptr<const video_selection_callback> old;
    std::lock_guard<std::mutex> guard(mutex_);
    on_video_select_.swap(old);
}

pj_status_t memory_device_manager::set_audio_selection_callback(audio_selection_callback cb)
{
    std::shared_ptr<const audio_selection_callback> slot;
    try {
        slot = std::make_shared<const audio_selection_callback>(std::move(cb));
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    on_audio_select_.swap(slot);
    return PJ_SUCCESS;
}

void memory_device_manager::clear_audio_selection_callback()
{
    std::shared_ptr<const audio_selection_callback> old;
    std::lock_guard<std::mutex> guard(mutex_);
    on_audio_select_.swap(old);
}

/* The selections store under the lock and switch after it: a callback may
 * read the manager. Selections that race each run their switch; the
 * binding runs them one at a time through its work queue. */
int memory_device_manager::select_video_device(const std::u16string &camera_id)
{
    std::shared_ptr<const video_selection_callback> cb;
    try {
        std::lock_guard<std::mutex> guard(mutex_);
        if (selected_[kDeviceVideoCapture] == camera_id)
            return 0;
        selected_[kDeviceVideoCapture] = camera_id;
        cb = on_video_select_;
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return (cb && *cb) ? (*cb)(camera_id) : 0;
}

int memory_device_manager::select_audio_devices(const std::u16string &capture_id,
                                                const std::u16string &playback_id)
{
    std::shared_ptr<const audio_selection_callback> cb;
    try {
        std::lock_guard<std::mutex> guard(mutex_);
        if (selected_[kDeviceAudioCapture] == capture_id &&
            selected_[kDeviceAudioPlayback] == playback_id)
            return 0;
        std::u16string capture(capture_id), playback(playback_id);
        selected_[kDeviceAudioCapture].swap(capture);
        selected_[kDeviceAudioPlayback].swap(playback);
        cb = on_audio_select_;
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return (cb && *cb) ? (*cb)(capture_id, playback_id) : 0;
}

pj_int32_t memory_device_manager::start_watching(device_event_callback cb)
{
    if (!watch_)
        return DEVICE_WATCH_E_FAIL;     /* init never ran */
    std::shared_ptr<const device_event_callback> slot;
    try {
        slot = std::make_shared<const device_event_callback>(std::move(cb));
    } catch (const std::bad_alloc &) {
        return DEVICE_WATCH_E_OUTOFMEMORY;
    }
    {
        /* From inside a delivery the watcher is up: only the callback
         * changes, without the lock stop_watching may hold while joining. */
        std::lock_guard<std::mutex> guard(watch_->mutex);
        if (watch_->running && watch_->thread_id == std::this_thread::get_id()) {
            watch_->callback.swap(slot);
            return DEVICE_WATCH_OK;
        }
    }
    std::lock_guard<std::mutex> serial(watch_mutex_);
    std::lock_guard<std::mutex> guard(watch_->mutex);
    watch_->callback.swap(slot);
    if (watch_->running)
        return DEVICE_WATCH_OK;
    watch_->quit = false;
    try {
        watcher_ = std::thread(watch_loop, watch_);
    } catch (const std::system_error &) {
        watch_->callback.reset();
        return DEVICE_WATCH_E_FAIL;
    } catch (const std::bad_alloc &) {
        watch_->callback.reset();
        return DEVICE_WATCH_E_OUTOFMEMORY;
    }
    watch_->running = true;
    return DEVICE_WATCH_OK;
}

pj_status_t memory_device_manager::stop_watching()
{
    if (!watch_)
        return PJ_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(watch_->mutex);
        if (watch_->running && watch_->thread_id == std::this_thread::get_id())
            return PJ_EINVALIDOP;
    }
    std::lock_guard<std::mutex> serial(watch_mutex_);
    {
        std::lock_guard<std::mutex> guard(watch_->mutex);
        if (!watch_->running)
            return PJ_SUCCESS;
        watch_->quit = true;
    }
    watch_->wake.notify_all();
    watcher_.join();
    std::shared_ptr<const device_event_callback> old;
    std::lock_guard<std::mutex> guard(watch_->mutex);
    watch_->running = false;
    watch_->thread_id = std::thread::id();
    watch_->callback.swap(old);
    watch_->events.clear();
    return PJ_SUCCESS;
}

/* With mutex_ held (which orders the events as the changes); the watch
 * lock nests inside it and nothing takes them the other way round. */
pj_status_t memory_device_manager::queue_event(pj_int32_t type, pj_int32_t event,
                                               const std::u16string &id)
{
    if (!watch_)
        return PJ_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(watch_->mutex);
        if (!watch_->running || watch_->quit)
            return PJ_SUCCESS;
        try {
            watch_->events.push_back(queued_event{type, event, id});
        } catch (const std::bad_alloc &) {
            return PJ_ENOMEM;
        }
    }
    watch_->wake.notify_one();
    return PJ_SUCCESS;
}

/* With mutex_ held. */
const device_info *memory_device_manager::find(pj_int32_t type, const std::u16string &id) const
{
    for (const device_info &d : devices_[type])
        if (d.id == id)
            return &d;
    return nullptr;
}

/* With mutex_ held: the id of the device in use, or none. */
const std::u16string *memory_device_manager::in_use(pj_int32_t type) const
{
    if (!selected_[type].empty())
        return &selected_[type];
    for (const device_info &d : devices_[type])
        if (d.is_default)
            return &d.id;
    return nullptr;
}

pj_status_t memory_device_manager::get_devices(std::vector<device_info> *list, pj_int32_t type)
{
    if (!list || !valid_type(type))
        return PJ_EINVAL;
    size_t before = list->size();
    std::lock_guard<std::mutex> guard(mutex_);
    const std::u16string *used = in_use(type);
    try {
        for (const device_info &d : devices_[type]) {
            list->push_back(d);
            list->back().is_selected = (used && *used == d.id) ? 1 : 0;
        }
    } catch (const std::bad_alloc &) {
        list->resize(before);
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

pj_status_t memory_device_manager::get_default_device_id(pj_int32_t type, std::u16string *id)
{
    if (!id || !valid_type(type))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const device_info &d : devices_[type]) {
        if (!d.is_default)
            continue;
        try {
            *id = d.id;
        } catch (const std::bad_alloc &) {
            return PJ_ENOMEM;
        }
        return PJ_SUCCESS;
    }
    return PJ_ENOTFOUND;
}

pj_status_t memory_device_manager::get_device_info(pj_int32_t type, const std::u16string &id,
                                                   device_info *info)
{
    if (!info || !valid_type(type))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(mutex_);
    const device_info *d = find(type, id);
    if (!d)
        return PJ_ENOTFOUND;
    const std::u16string *used = in_use(type);
    try {
        *info = *d;
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    info->is_selected = (used && *used == d->id) ? 1 : 0;
    return PJ_SUCCESS;
}

pj_status_t memory_device_manager::get_selected_device_id(pj_int32_t type, std::u16string *id)
{
    if (!id || !valid_type(type))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(mutex_);
    const std::u16string *used = in_use(type);
    if (!used)
        return PJ_ENOTFOUND;
    try {
        *id = *used;
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

pj_status_t memory_device_manager::add_device(const device_info &info)
{
    if (!valid_type(info.device_type) || info.id.empty())
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<device_info> &list = devices_[info.device_type];
    if (find(info.device_type, info.id))
        return PJ_EEXISTS;
    try {
        list.push_back(info);
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    list.back().is_selected = 0;
    if (info.is_default)
        for (size_t i = 0; i + 1 < list.size(); ++i)
            list[i].is_default = 0;
    return queue_event(info.device_type, kDeviceAdded, info.id);
}

pj_status_t memory_device_manager::remove_device(pj_int32_t type, const std::u16string &id)
{
    if (!valid_type(type))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<device_info> &list = devices_[type];
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].id != id)
            continue;
        list.erase(list.begin() + (std::ptrdiff_t)i);
        return queue_event(type, kDeviceRemoved, id);
    }
    return PJ_ENOTFOUND;
}

pj_status_t memory_device_manager::update_device(const device_info &info)
{
    if (!valid_type(info.device_type))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<device_info> &list = devices_[info.device_type];
    for (device_info &d : list) {
        if (d.id != info.id)
            continue;
        try {
            d.name = info.name;
        } catch (const std::bad_alloc &) {
            return PJ_ENOMEM;
        }
        d.connected = info.connected;
        if (info.is_default)
            for (device_info &other : list)
                other.is_default = 0;
        d.is_default = info.is_default ? 1 : 0;
        return queue_event(info.device_type, kDeviceUpdated, info.id);
    }
    return PJ_ENOTFOUND;
}
