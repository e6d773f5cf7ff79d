/* The simulated platform's audio endpoints: activation, the shared-mode
 * client with its render and capture halves, periods on the clock. */
#include "ko_platform_sim_core.h"

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>

namespace ko_sim {

void core::run_periods_locked() {}

pj_uint64_t core::next_period_locked() const
{
    return kNever;
}

bool core::periods_can_wake_locked() const
{
    return false;
}

ko_hresult platform::activate_audio_client(
    const std::u16string &device_id,
    const std::shared_ptr<ko_platform_activation_handler> &handler)
{
    (void)device_id;
    (void)handler;
    return KO_E_NOTIMPL;
}

ko_hresult platform::get_audio_effects(const std::u16string &device_id, bool capture,
                                       pj_uint32_t category,
                                       std::vector<pj_int32_t> *effect_types)
{
    (void)device_id;
    (void)capture;
    (void)category;
    (void)effect_types;
    return KO_E_NOTIMPL;
}

pj_status_t platform::set_settings(const ko_platform_sim_settings &settings)
{
    std::lock_guard<std::mutex> lk(c_->mu);
    try {
        c_->settings = settings;
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

pj_status_t platform::set_capture_samples(const std::u16string &, const std::vector<pj_int16_t> &,
                                          bool)
{
    return PJ_ENOTSUP;
}

pj_status_t platform::take_rendered_samples(const std::u16string &, std::vector<pj_int16_t> *)
{
    return PJ_ENOTSUP;
}

pj_status_t platform::flush_files()
{
    return PJ_SUCCESS;
}

pj_status_t platform::set_fault(const std::u16string &, ko_platform_sim_fault, ko_hresult)
{
    return PJ_ENOTSUP;
}

pj_status_t platform::clear_faults(const std::u16string &)
{
    return PJ_ENOTSUP;
}

pj_status_t platform::set_effects(const std::u16string &, const std::vector<pj_int32_t> &)
{
    return PJ_ENOTSUP;
}

pj_status_t platform::get_endpoint_stat(const std::u16string &, ko_platform_sim_endpoint_stat *)
{
    return PJ_ENOTSUP;
}

} // namespace ko_sim

pj_status_t ko_platform_sim_settings_from_env(ko_platform_sim_settings *settings)
{
    PJ_ASSERT_RETURN(settings, PJ_EINVAL);
    return PJ_ENOTSUP;
}
