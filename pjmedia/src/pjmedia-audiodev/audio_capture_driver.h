/* The capture driver: hands one endpoint's captured audio to its sink
 * callback one callback frame at a time, buffering up to twice the device
 * buffer and dropping the oldest audio rather than blocking the platform. */
#ifndef __PJMEDIA_AUDIODEV_AUDIO_CAPTURE_DRIVER_H__
#define __PJMEDIA_AUDIODEV_AUDIO_CAPTURE_DRIVER_H__

#include "audio_driver.h"

class audio_capture_driver : public audio_driver
{
public:
    explicit audio_capture_driver(const brindlex::audio_parameters &params);
    ~audio_capture_driver() override;

    bool has_builtin_effect(pj_int32_t effect_type) override;
    ko_hresult run() override;
    ko_hresult init_client() override;

private:
    /* One buffer event's work; false for the failure exit. */
    bool transfer(pj_uint8_t *work, pj_uint32_t capacity_frames, pj_uint32_t *buffered);
};

#endif /* __PJMEDIA_AUDIODEV_AUDIO_CAPTURE_DRIVER_H__ */
