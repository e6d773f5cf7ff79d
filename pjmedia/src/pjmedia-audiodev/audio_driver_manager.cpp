/* The audio driver manager: one capture and one render driver at most. */
#include <pjmedia-audiodev/audio_driver_manager.h>

#include "audio_capture_driver.h"
#include "audio_render_driver.h"

#include <new>

// Owns up to two audio drivers and forwards start, stop, device changes and effect queries to the
// one concerned. An init call has to come first: it replaces the driver in its slot, hands the new
// one its data callback and opens the endpoint, and later calls go to that driver. While a slot is
// empty, its start, stop and single-device calls answer KO_E_INVALID_STATE. No lock guards the
// slots here, so a driver must not be replaced while another thread is calling into it.
audio_driver_manager_interface::~audio_driver_manager_interface() {}

namespace {

class audio_driver_manager : public audio_driver_manager_interface
{
public:
    ~audio_driver_manager() override
    {
        /* Each driver stops and joins its worker as it goes. */
        render_.reset();
        capture_.reset();
    }

    ko_hresult init_capture_driver(const std::u16string &device_id,
                                   const brindlex::audio_parameters &params,
                                   audio_data_callback sink) override
    {
        return init_driver<audio_capture_driver>(&capture_, device_id, params,
                                                 std::move(sink));
    }

    ko_hresult init_render_driver(const std::u16string &device_id,
                                  const brindlex::audio_parameters &params,
                                  audio_data_callback source) override
    {
        return init_driver<audio_render_driver>(&render_, device_id, params,
                                                std::move(source));
    }

    ko_hresult start_capture() override
    {
        return capture_ ? capture_->start() : KO_E_INVALID_STATE;
    }
    ko_hresult stop_capture() override
    {
        return capture_ ? capture_->stop() : KO_E_INVALID_STATE;
    }
    ko_hresult start_render() override
    {
        return render_ ? render_->start() : KO_E_INVALID_STATE;
    }
    ko_hresult stop_render() override
    {
        return render_ ? render_->stop() : KO_E_INVALID_STATE;
    }
    ko_hresult set_capture_device(const std::u16string &device_id) override
    {
        return capture_ ? capture_->set_device_id(device_id) : KO_E_INVALID_STATE;
    }
    ko_hresult set_render_device(const std::u16string &device_id) override
    {
        return render_ ? render_->set_device_id(device_id) : KO_E_INVALID_STATE;
    }

    ko_hresult set_devices(const std::u16string &capture_id,
                           const std::u16string &render_id) override
    {
        ko_hresult hr = KO_S_OK;
        // An empty slot is skipped, so with neither driver present the result is KO_S_OK. A
        // capture failure returns before render is touched; a render failure comes after capture
        // has already switched, and capture is not switched back.
        if (capture_) {
            hr = capture_->set_device_id(capture_id);
            if (KO_FAILED(hr))
                return hr;
        }
        if (render_)
            hr = render_->set_device_id(render_id);
        return hr;
    }

    bool has_builtin_effect(int kind) override
    {
        // Only the capture driver is asked, so the answer is false until one has been initialised,
        // even when a render driver exists.
        if (!capture_)
            return false;
        // Echo cancellation is the fallback: a kind that is neither NS nor AGC, an unknown value
        // included, is queried as that.
        pj_int32_t type = KO_AUDIO_EFFECT_ACOUSTIC_ECHO_CANCELLATION;
        if (kind == AUDIO_EFFECT_KIND_NS)
            type = KO_AUDIO_EFFECT_NOISE_SUPPRESSION;
        else if (kind == AUDIO_EFFECT_KIND_AGC)
            type = KO_AUDIO_EFFECT_AUTOMATIC_GAIN_CONTROL;
        return capture_->has_builtin_effect(type);
    }

private:
    template <class Driver>
    static ko_hresult init_driver(std::unique_ptr<audio_driver> *slot,
                                  const std::u16string &device_id,
                                  const brindlex::audio_parameters &params,
                                  audio_data_callback callback)
    {
        /* The earlier driver stops (its destructor joins the worker)
         * before the new one opens the endpoint. */
        slot->reset();
        // The slot is already empty here, so running out of memory leaves no driver at all, not
        // the earlier one.
        std::unique_ptr<audio_driver> driver(new (std::nothrow) Driver(params));
        if (!driver)
            return KO_E_OUTOFMEMORY;
        driver->set_data_callback(std::move(callback));
        ko_hresult hr = driver->init(device_id);
        /* It stays in state 4 on failure: a device switch can reopen it. */
        *slot = std::move(driver);
        return hr;
    }

    std::unique_ptr<audio_driver> capture_;
    std::unique_ptr<audio_driver> render_;
};

} // namespace

std::unique_ptr<audio_driver_manager_interface> create_audio_driver_manager()
{
    // The nothrow form makes an allocation failure come back as an empty pointer, which the caller
    // has to check for.
    return std::unique_ptr<audio_driver_manager_interface>(new (std::nothrow)
                                                               audio_driver_manager());
}
