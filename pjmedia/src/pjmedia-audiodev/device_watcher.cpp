/* One device class watched for the device manager. */
#include "device_watcher.h"

#include <atomic>
#include <new>
#include <utility>

// Watches one device class and forwards its changes to one callback. A watcher is first created,
// which subscribes to the end of the initial enumeration, and then started, which adds three
// change subscriptions. Their handlers pass events to the hub, and the hub calls the callback it
// holds at that moment. Handlers reach the shared state and the hub through shared pointers, not
// through the watcher object, so they do not depend on its lifetime. Stopping takes the change
// subscriptions off before it stops the platform's watcher.
void device_event_hub::set(std::shared_ptr<const device_event_callback> cb)
{
    std::shared_ptr<const device_event_callback> old;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        callback_.swap(cb);
        old.swap(cb);
    }
    /* The old callback goes here, outside the lock. */
}

void device_event_hub::deliver(int device_type, int event, const std::u16string &id)
{
    // The local reference keeps the callback alive while it runs, even when set() replaces it
    // meanwhile, so a call under way can still finish in the old callback after set() has
    // returned.
    std::shared_ptr<const device_event_callback> cb;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        cb = callback_;
    }
    if (cb && *cb)
        (*cb)(device_type, event, id);
}

/* What the platform's handlers of one watcher share with it; they hold it,
 * so a handler that runs on while the watcher goes touches nothing freed. */
struct device_watch_state
{
    std::atomic<bool> enumeration_complete{false};
    /* The completion's subscription is removed once, by whichever of its
     * own handler and the watcher's destructor takes this first. */
    std::atomic<bool> completion_subscribed{false};
    pj_int64_t completion_token = 0;    /* written before the watcher starts */
    // Weak because the platform's watcher holds the completion handler and that handler holds this
    // state; a strong reference would close a cycle.
    std::weak_ptr<ko_platform_device_watcher> watcher;
};

device_watcher::device_watcher(int device_type) : device_type_(device_type) {}

device_watcher::~device_watcher()
{
    if (!watcher_)
        return;
    for (int i = 0; i < 3; ++i)
        if (subscribed_[i])
            (void)watcher_->remove_handler(tokens_[i]);
    if (started_)
        (void)watcher_->stop();
    if (state_ && state_->completion_subscribed.exchange(false))
        (void)watcher_->remove_handler(state_->completion_token);
}

ko_hresult device_watcher::create(ko_platform &platform, int device_class)
{
    try {
        state_ = std::make_shared<device_watch_state>();
        ko_hresult hr = platform.create_watcher(device_class, &watcher_);
        // Success without a watcher counts as KO_E_FAIL. After the reset, start() and the
        // destructor see from the null pointer that there is nothing to work on.
        if (KO_FAILED(hr) || !watcher_) {
            watcher_.reset();
            return KO_FAILED(hr) ? hr : KO_E_FAIL;
        }
        state_->watcher = watcher_;
        std::shared_ptr<device_watch_state> state = state_;
        hr = watcher_->add_handler(
            KO_WATCHER_ENUMERATION_COMPLETED,
            [state](int, ko_hresult, const std::u16string &) {
                state->enumeration_complete = true;
                if (!state->completion_subscribed.exchange(false))
                    return;
                std::shared_ptr<ko_platform_device_watcher> w = state->watcher.lock();
                if (w)
                    (void)w->remove_handler(state->completion_token);
            },
            &state_->completion_token);
        // Set after add_handler() has written the token, so whoever takes the flag finds the token
        // in place.
        state_->completion_subscribed = KO_SUCCEEDED(hr);
        return hr;
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
}

ko_hresult device_watcher::start(const std::shared_ptr<device_event_hub> &hub)
{
    if (!watcher_)
        return KO_E_FAIL;
    if (started_)
        return KO_E_ILLEGAL_METHOD_CALL;
    static const int kinds[3] = {KO_WATCHER_ADDED, KO_WATCHER_REMOVED, KO_WATCHER_UPDATED};
    static const int events[3] = {kDeviceAdded, kDeviceRemoved, kDeviceUpdated};
    const int type = device_type_;
    std::shared_ptr<device_watch_state> state = state_;
    for (int i = 0; i < 3; ++i) {
        // A subscription left over from a failed removal is kept: adding another would overwrite
        // its token, and the first could no longer be removed.
        if (subscribed_[i])
            continue;
        const int event = events[i];
        ko_hresult hr;
        try {
            hr = watcher_->add_handler(
                kinds[i],
                [state, hub, type, event](int, ko_hresult id_hr, const std::u16string &id) {
                    if (KO_FAILED(id_hr))
                        return;
                    /* The devices present at start are not news. */
                    if (event != kDeviceUpdated && !state->enumeration_complete)
                        return;
                    hub->deliver(type, event, id);
                },
                &tokens_[i]);
        } catch (const std::bad_alloc &) {
            hr = KO_E_OUTOFMEMORY;
        }
        // Undoes a partial start: when the third add fails, handlers 0 and 1 are removed and 2 is
        // skipped as not subscribed. The caller gets the error of the add, not that of the
        // removal.
        if (KO_FAILED(hr)) {
            (void)remove_change_handlers();
            return hr;
        }
        subscribed_[i] = true;
    }
    ko_hresult hr = watcher_->start();
    if (KO_FAILED(hr)) {
        (void)remove_change_handlers();
        return hr;
    }
    started_ = true;
    return hr;
}

// Stops at the first failure with that flag still set, so a later call resumes with the handlers
// that remain.
ko_hresult device_watcher::remove_change_handlers()
{
    for (int i = 0; i < 3; ++i) {
        if (!subscribed_[i])
            continue;
        ko_hresult hr = watcher_->remove_handler(tokens_[i]);
        if (KO_FAILED(hr))
            return hr;
        subscribed_[i] = false;
    }
    return KO_S_OK;
}

ko_hresult device_watcher::stop()
{
    if (!watcher_ || !started_)
        return KO_S_OK;
    ko_hresult hr = remove_change_handlers();
    if (KO_FAILED(hr))
        return hr;
    started_ = false;
    return watcher_->stop();
}
