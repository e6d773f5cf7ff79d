/* The audio driver manager: at most one capture and one render driver, and
 * the only way the rest of the engine reaches them.
 *
 * The manager has no lock of its own: its owner (the virtual audio stream)
 * serialises every call, and each driver operation takes the driver's own
 * lock. Results are ko_hresult; an operation that needs an absent driver
 * gives KO_E_INVALID_STATE. */
#ifndef __PJMEDIA_AUDIODEV_AUDIO_DRIVER_MANAGER_H__
#define __PJMEDIA_AUDIODEV_AUDIO_DRIVER_MANAGER_H__

#include <pjmedia-audiodev/audio_parameters.h>
#include <pjmedia-audiodev/ko_platform.h>

#include <memory>
#include <string>

/* Effect kinds has_builtin_effect asks about. */
#define AUDIO_EFFECT_KIND_NS 0
#define AUDIO_EFFECT_KIND_AEC 1
#define AUDIO_EFFECT_KIND_AGC 2

class audio_driver_manager_interface
{
public:
    /* Destroys the render driver, then the capture driver, stopping a
     * running one first. */
    virtual ~audio_driver_manager_interface();

    /* Makes a new driver (an earlier one is stopped and destroyed), gives it
     * the callback and opens device_id; the result of the open. The driver
     * stays when the open fails, so a later device switch can reopen it. */
    virtual ko_hresult init_capture_driver(const std::u16string &device_id,
                                           const brindlex::audio_parameters &params,
                                           audio_data_callback sink) = 0;
    virtual ko_hresult init_render_driver(const std::u16string &device_id,
                                          const brindlex::audio_parameters &params,
                                          audio_data_callback source) = 0;
    virtual ko_hresult start_capture() = 0;
    virtual ko_hresult stop_capture() = 0;
    virtual ko_hresult start_render() = 0;
    virtual ko_hresult stop_render() = 0;
    virtual ko_hresult set_capture_device(const std::u16string &device_id) = 0;
    virtual ko_hresult set_render_device(const std::u16string &device_id) = 0;
    /* Capture first; a failure there is returned at once. An absent driver
     * is skipped. */
    virtual ko_hresult set_devices(const std::u16string &capture_id,
                                   const std::u16string &render_id) = 0;
    /* Whether the capture endpoint applies the effect (AUDIO_EFFECT_KIND_*;
     * other kinds ask for echo cancellation); false without a capture
     * driver. */
    virtual bool has_builtin_effect(int kind) = 0;
};

/* A manager with no drivers, on the current platform (ko_platform.h).
 * Empty when out of memory. */
std::unique_ptr<audio_driver_manager_interface> create_audio_driver_manager();

#endif /* __PJMEDIA_AUDIODEV_AUDIO_DRIVER_MANAGER_H__ */
