/* The render driver: plays the frames its source callback produces on one
 * endpoint, topping the device buffer up one callback frame at a time and
 * holding at most two callback frames itself. */
#ifndef __PJMEDIA_AUDIODEV_AUDIO_RENDER_DRIVER_H__
#define __PJMEDIA_AUDIODEV_AUDIO_RENDER_DRIVER_H__

#include "audio_driver.h"

class audio_render_driver : public audio_driver
{
public:
    explicit audio_render_driver(const brindlex::audio_parameters &params);
    ~audio_render_driver() override;

    bool has_builtin_effect(pj_int32_t effect_type) override;
    ko_hresult run() override;
    ko_hresult init_client() override;

private:
    /* One buffer event's work; false for the failure exit. */
    bool transfer(pj_uint8_t *work, pj_size_t work_bytes, pj_uint32_t device_frames,
                  pj_uint32_t *buffered);
};

#endif /* __PJMEDIA_AUDIODEV_AUDIO_RENDER_DRIVER_H__ */
