/* The platform seam's base classes and the process-wide current platform. */
#include <pjmedia-audiodev/ko_platform.h>

#include <pj/errno.h>

#include <atomic>

ko_platform_event::~ko_platform_event() {}
ko_platform_thread::~ko_platform_thread() {}
ko_platform_render_client::~ko_platform_render_client() {}
ko_platform_capture_client::~ko_platform_capture_client() {}
ko_platform_simple_volume::~ko_platform_simple_volume() {}
ko_platform_audio_client::~ko_platform_audio_client() {}
ko_platform_activation_handler::~ko_platform_activation_handler() {}
ko_platform_device_watcher::~ko_platform_device_watcher() {}
ko_platform::~ko_platform() {}

namespace {

/* Read by every driver and manager as it is made, replaced whole by the
 * binding or a test: an atomic shared reference. */
std::shared_ptr<ko_platform> current_platform;

} // namespace

pj_status_t ko_platform_set_current(const std::shared_ptr<ko_platform> &platform)
{
    std::atomic_store(&current_platform, platform);
    return PJ_SUCCESS;
}

std::shared_ptr<ko_platform> ko_platform_get_current()
{
    return std::atomic_load(&current_platform);
}
