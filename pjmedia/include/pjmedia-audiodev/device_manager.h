/* The media device manager: the lists of audio capture, audio playback
 * and camera devices, which of them are the system defaults and which are
 * in use, the selection of the devices a call uses, and device watching.
 *
 * device_manager is the interface the binding and the virtual devices use.
 * memory_device_manager is the manager of this build: there are no system
 * devices, so its lists live in memory and change only through its own
 * add, remove and update functions, which report each change as a device
 * event on the manager's watcher thread, as system device watchers would.
 *
 * Texts are wide (UTF-16) strings. */
#ifndef __PJMEDIA_AUDIODEV_DEVICE_MANAGER_H__
#define __PJMEDIA_AUDIODEV_DEVICE_MANAGER_H__

#include <pj/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum device_type
{
    kDeviceAudioCapture = 0,
    kDeviceAudioPlayback = 1,
    kDeviceVideoCapture = 2,
};
#define DEVICE_TYPE_COUNT 3

enum device_event
{
    kDeviceAdded = 0,
    kDeviceRemoved = 1,
    kDeviceUpdated = 2,
};

/* One device of a list. */
struct device_info
{
    std::u16string name;
    std::u16string id;
    pj_int32_t device_type;     /* enum device_type */
    pj_uint8_t connected;
    pj_uint8_t is_default;      /* the system default of its type */
    pj_uint8_t is_selected;     /* the one in use */
};

/* The switch of the device in use: 0 when it switched, anything else when
 * it failed. Runs on the selecting thread. */
typedef std::function<int(const std::u16string &camera_id)> video_selection_callback;
typedef std::function<int(const std::u16string &capture_id, const std::u16string &playback_id)>
    audio_selection_callback;
/* A device change: type, event (enum device_event), device id. Runs on the
 * manager's watcher thread; the id is valid only during the call. */
typedef std::function<void(pj_int32_t type, pj_int32_t event, const std::u16string &id)>
    device_event_callback;

/* start_watching's status, in the Windows manner: negative on failure. */
#define DEVICE_WATCH_OK 0
#define DEVICE_WATCH_E_FAIL (-2147467259)          /* 0x80004005 */
#define DEVICE_WATCH_E_OUTOFMEMORY (-2147024882)   /* 0x8007000E */

class device_manager
{
public:
    /* Stops watching: no device event is delivered after it. */
    virtual ~device_manager();

    virtual pj_status_t set_video_selection_callback(video_selection_callback cb) = 0;
    virtual void clear_video_selection_callback() = 0;
    virtual pj_status_t set_audio_selection_callback(audio_selection_callback cb) = 0;
    virtual void clear_audio_selection_callback() = 0;

    /* 0 when the id is the current camera id; otherwise the id becomes the
     * current one and the result is the selection callback's, or 0 without
     * one. An empty id means the system default. */
    virtual int select_video_device(const std::u16string &camera_id) = 0;
    /* The same for the pair of audio ids: 0 when both are current. */
    virtual int select_audio_devices(const std::u16string &capture_id,
                                     const std::u16string &playback_id) = 0;

    /* Starts delivering device events to cb (replacing an earlier cb when
     * already watching). cb must not own the manager. */
    virtual pj_int32_t start_watching(device_event_callback cb) = 0;
    /* Waits for a delivery in progress; events not yet delivered are
     * dropped. PJ_EINVALIDOP from inside cb, which cannot wait for itself. */
    virtual pj_status_t stop_watching() = 0;

    /* Appends the devices of a type to list, in the manager's order; the
     * list is left as it was on failure. PJ_EINVAL for an unknown type. */
    virtual pj_status_t get_devices(std::vector<device_info> *list, pj_int32_t type) = 0;
    /* PJ_ENOTFOUND when the type has no default device. */
    virtual pj_status_t get_default_device_id(pj_int32_t type, std::u16string *id) = 0;
    virtual pj_status_t get_device_info(pj_int32_t type, const std::u16string &id,
                                        device_info *info) = 0;
    /* The id in use: the selected one, or the default's when the selection
     * is the system default. PJ_ENOTFOUND when that has no device. */
    virtual pj_status_t get_selected_device_id(pj_int32_t type, std::u16string *id) = 0;
};

/* A manager over the in-memory lists, holding one memory microphone, one
 * memory speaker and one synthetic camera, each the default of its type.
 * The ids choose the devices in use; empty means the system default.
 * Empty when it cannot be made. */
std::shared_ptr<device_manager> create_device_manager(const std::u16string &capture_id,
                                                      const std::u16string &playback_id,
                                                      const std::u16string &camera_id);

/* The ids of the default list. */
extern const char16_t *const memory_device_capture_id;
extern const char16_t *const memory_device_playback_id;
extern const char16_t *const memory_device_camera_id;

struct memory_device_watch;

class memory_device_manager : public device_manager
{
public:
    memory_device_manager();
    ~memory_device_manager() override;
    memory_device_manager(const memory_device_manager &) = delete;
    memory_device_manager &operator=(const memory_device_manager &) = delete;

    /* Sets up the default list and the devices in use; 0 or PJ_ENOMEM. */
    pj_status_t init(const std::u16string &capture_id, const std::u16string &playback_id,
                     const std::u16string &camera_id);

    pj_status_t set_video_selection_callback(video_selection_callback cb) override;
    void clear_video_selection_callback() override;
    pj_status_t set_audio_selection_callback(audio_selection_callback cb) override;
    void clear_audio_selection_callback() override;
    int select_video_device(const std::u16string &camera_id) override;
    int select_audio_devices(const std::u16string &capture_id,
                             const std::u16string &playback_id) override;
    pj_int32_t start_watching(device_event_callback cb) override;
    pj_status_t stop_watching() override;
    pj_status_t get_devices(std::vector<device_info> *list, pj_int32_t type) override;
    pj_status_t get_default_device_id(pj_int32_t type, std::u16string *id) override;
    pj_status_t get_device_info(pj_int32_t type, const std::u16string &id,
                                device_info *info) override;
    pj_status_t get_selected_device_id(pj_int32_t type, std::u16string *id) override;

    /* The list's own changes, each reported as one device event while
     * watching. A device marked default takes that mark from the others of
     * its type; is_selected is ignored (the selection decides it).
     * add: PJ_EINVAL for a bad type or an empty id, PJ_EEXISTS for an id
     * already listed. remove and update: PJ_ENOTFOUND for an unlisted id. */
    pj_status_t add_device(const device_info &info);
    pj_status_t remove_device(pj_int32_t type, const std::u16string &id);
    /* Name, connected and default of the listed device (info's type, id). */
    pj_status_t update_device(const device_info &info);

private:
    struct selection_slot;
    pj_status_t queue_event(pj_int32_t type, pj_int32_t event, const std::u16string &id);
    const device_info *find(pj_int32_t type, const std::u16string &id) const;
    const std::u16string *in_use(pj_int32_t type) const;

    /* A leaf lock: guards the lists, the selection and the callback slots;
     * held to read or copy them, never across a callback. */
    std::mutex mutex_;
    std::vector<device_info> devices_[DEVICE_TYPE_COUNT];
    std::u16string selected_[DEVICE_TYPE_COUNT];    /* empty: the default */
    std::shared_ptr<const video_selection_callback> on_video_select_;
    std::shared_ptr<const audio_selection_callback> on_audio_select_;

    /* Serialises start_watching and stop_watching. Held while joining the
     * watcher, which never takes it: stop_watching refuses on that thread. */
    std::mutex watch_mutex_;
    /* Shared with the watcher thread, so a delivery still running when
     * the manager goes never touches freed memory. */
    std::shared_ptr<memory_device_watch> watch_;
    std::thread watcher_;
};

#endif /* __PJMEDIA_AUDIODEV_DEVICE_MANAGER_H__ */
