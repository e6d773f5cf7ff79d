/* The media device manager: the one view of the machine's microphones,
 * speakers and cameras. It lists them with their names and flags, knows
 * the default communications endpoints, keeps the application's selection
 * of capture, render and camera device, tells the media devices when that
 * selection changes (their selection callbacks) and watches for devices
 * that come, go or change.
 *
 * device_manager is the interface; winrt_device_manager, its only
 * implementation, sits on the platform seam (ko_platform.h), so its
 * devices are the simulated platform's or the machine's. The binding
 * makes the only instance and shares it with the media devices through
 * set_shared_device_manager.
 *
 * Texts are wide (UTF-16) strings; ids are compared character for
 * character. */
#ifndef __PJMEDIA_AUDIODEV_DEVICE_MANAGER_H__
#define __PJMEDIA_AUDIODEV_DEVICE_MANAGER_H__

#include <pjmedia-audiodev/ko_platform.h>

#include <pj/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

enum device_type
{
    kDeviceAudioCapture = 0,
    kDeviceAudioPlayback = 1,
    kDeviceVideoCapture = 2,
    kDeviceNone = 3,
};
#define DEVICE_TYPE_COUNT 3

enum device_event
{
    kDeviceAdded = 0,
    kDeviceRemoved = 1,
    kDeviceUpdated = 2,     /* also a new default endpoint, with its id */
};

/* One device as handed out. */
struct device_info
{
    std::u16string name;
    std::u16string id;
    pj_int32_t type;            /* enum device_type */
    bool enabled;
    bool is_default;            /* audio: the default endpoint; camera: see get_devices */
    bool is_selected;
};

/* A selection switch in the media devices: 0 when it switched, anything
 * else when it failed; runs on the selecting thread with the manager's
 * lock of that kind held. */
typedef std::function<int(const std::u16string &camera_id)> video_selection_callback;
typedef std::function<int(const std::u16string &capture_id, const std::u16string &render_id)>
    audio_selection_callback;
/* A device change: type, event (enum device_event), device id. Runs on a
 * platform thread without a lock of the manager: hand it on only. */
typedef std::function<void(int device_type, int event, const std::u16string &id)>
    device_event_callback;

class device_manager
{
public:
    virtual ~device_manager();
    virtual void set_video_selection_callback(video_selection_callback cb) = 0;
    /* Returns once a running callback has returned (unless called from
     * inside it). */
    virtual void clear_video_selection_callback() = 0;
    virtual void set_audio_selection_callback(audio_selection_callback cb) = 0;
    virtual void clear_audio_selection_callback() = 0;
    /* 0 when the id is the current one; otherwise it becomes current and
     * the result is the callback's (0 without one). */
    virtual int select_video_device(const std::u16string &camera_id) = 0;
    virtual int select_audio_devices(const std::u16string &capture_id,
                                     const std::u16string &render_id) = 0;
    virtual ko_hresult start_watching(device_event_callback cb) = 0;
    virtual ko_hresult stop_watching() = 0;
    /* Enabled devices of a type in the platform's order; empty for type 3
     * or on failure. */
    virtual std::vector<device_info> get_devices(int type) = 0;
    /* Empty when there is none or on failure. */
    virtual std::u16string get_default_device_id(int type) = 0;
    /* The type-3 record (empty ids, flags false) on failure. */
    virtual device_info get_device_info(const std::u16string &id, int type) = 0;
    virtual std::u16string get_selected_device_id(int type) = 0;
};

/* The process-wide shared reference the binding sets and every media
 * device copies when it is made. */
pj_status_t set_shared_device_manager(const std::shared_ptr<device_manager> &manager);
std::shared_ptr<device_manager> get_shared_device_manager();

/* A manager over the current platform; an empty id stands for the system
 * default. Empty when it cannot be made. */
std::shared_ptr<device_manager> create_device_manager(const std::u16string &capture_id,
                                                      const std::u16string &render_id,
                                                      const std::u16string &camera_id);

#endif /* __PJMEDIA_AUDIODEV_DEVICE_MANAGER_H__ */
