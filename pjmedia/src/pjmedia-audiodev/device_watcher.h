/* One device class watched for the device manager: the platform's watcher,
 * its subscriptions and the flag telling that its initial enumeration is
 * over, and the hub every watcher and default-change notice delivers to. */
#ifndef __PJMEDIA_AUDIODEV_DEVICE_WATCHER_H__
#define __PJMEDIA_AUDIODEV_DEVICE_WATCHER_H__

#include <pjmedia-audiodev/device_manager.h>
#include <pjmedia-audiodev/ko_platform.h>

#include <memory>
#include <mutex>
#include <string>

/* The manager's device-event callback, shared with the platform's
 * handlers: one still running when the manager goes finds it here. */
class device_event_hub
{
public:
    void set(std::shared_ptr<const device_event_callback> cb);
    /* Calls the callback without a lock held; nothing without one. */
    void deliver(int device_type, int event, const std::u16string &id);

private:
    /* A leaf: guards the slot only, never held across the callback. */
    std::mutex mutex_;
    std::shared_ptr<const device_event_callback> callback_;
};

struct device_watch_state;

class device_watcher
{
public:
    explicit device_watcher(int device_type);
    /* Removes every subscription left, waiting for a running handler. */
    ~device_watcher();
    device_watcher(const device_watcher &) = delete;
    device_watcher &operator=(const device_watcher &) = delete;

    /* Makes the platform's watcher of the class and subscribes to the end
     * of its initial enumeration; not started. */
    ko_hresult create(ko_platform &platform, int device_class);
    /* E_FAIL without a platform watcher, KO_E_ILLEGAL_METHOD_CALL when
     * started already; otherwise subscribes to added, removed and updated
     * devices, each forwarded to hub with this watcher's type, and starts. */
    ko_hresult start(const std::shared_ptr<device_event_hub> &hub);
    /* Removes the three subscriptions and stops the platform's watcher,
     * each step only when the one before succeeded. */
    ko_hresult stop();

private:
    ko_hresult remove_change_handlers();

    const int device_type_;
    std::shared_ptr<ko_platform_device_watcher> watcher_;
    std::shared_ptr<device_watch_state> state_;
    bool started_ = false;
    bool subscribed_[3] = {false, false, false};   /* added, removed, updated */
    pj_int64_t tokens_[3] = {0, 0, 0};
};

#endif /* __PJMEDIA_AUDIODEV_DEVICE_WATCHER_H__ */
