/* Watching the ALSA platform's device lists: the configuration and
 * directories the lists come from, and the monitor thread that runs the
 * watchers' initial enumerations, re-lists when the sound device directory
 * or the video* nodes change (inotify) and sends default-change notices.
 * Handlers run on the monitor thread; removing one waits for a running
 * call of it unless made from inside it. */
#ifndef __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_WATCH_H__
#define __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_WATCH_H__

#include <pjmedia-audiodev/ko_platform.h>

#include "ko_platform_alsa_devices.h"
#include "ko_platform_alsa_pcm.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

/* What the threads of the platform share with it: the configuration and
 * the directories. */
class ko_alsa_core
{
public:
    std::shared_ptr<ko_alsa_config> config()
    {
        std::lock_guard<std::mutex> g(lock_);
        return config_;
    }
    void set_config(std::shared_ptr<ko_alsa_config> c)
    {
        std::lock_guard<std::mutex> g(lock_);
        config_.swap(c);
    }
    /* An open in flight keeps the tree it started from. */
    ko_hresult list(int device_class, std::vector<ko_platform_device> *out)
    {
        std::shared_ptr<ko_alsa_config> c = config();
        return ko_alsa_list_class(*c, video_dir, device_class, out);
    }
    ko_hresult default_id(int device_class, std::u16string *id)
    {
        std::shared_ptr<ko_alsa_config> c = config();
        return ko_alsa_default_id(*c, device_class, id);
    }

    bool loaded = false;
    bool unpaced = false;
    std::string sound_dir;
    std::string video_dir;

private:
    /* Leaf lock: the reference is copied under it. */
    std::mutex lock_;
    std::shared_ptr<ko_alsa_config> config_;
};

/* The monitor thread and what it serves. */
class ko_alsa_monitor
{
public:
    /* Starts the thread. */
    static pj_status_t create(const std::shared_ptr<ko_alsa_core> &core,
                              std::shared_ptr<ko_alsa_monitor> *out);
    virtual ~ko_alsa_monitor();
    /* Ends the thread and joins it (from the thread itself: lets it end). */
    virtual void stop_thread() = 0;
    virtual ko_hresult create_watcher(int device_class,
                                      std::shared_ptr<ko_platform_device_watcher> *out) = 0;
    virtual ko_hresult add_default_handler(int device_class, ko_platform_default_changed handler,
                                           pj_int64_t *token) = 0;
    virtual ko_hresult remove_default_handler(pj_int64_t token) = 0;
};

#endif /* __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_WATCH_H__ */
