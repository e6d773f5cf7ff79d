/* The virtual audio device: the one driver the device layer registers.
 *
 * Its factory offers a single device, "default" of driver "virtual". Its
 * streams do not choose endpoints: each takes the shared device manager
 * (set_shared_device_manager, device_manager.h) when it is made, opens the
 * selected capture and render endpoints through an audio driver manager
 * and follows every later selection while it lives, running drivers
 * keeping on running on the new endpoints. Without a device manager a
 * stream cannot be made (PJMEDIA_EAUD_SYSERR). The callbacks run on the
 * drivers' worker threads; a frame's timestamp counts sample frames. Only
 * 16-bit PCM. */
#ifndef __PJMEDIA_AUDIODEV_VIRTUAL_AUDIO_DEV_H__
#define __PJMEDIA_AUDIODEV_VIRTUAL_AUDIO_DEV_H__

#include <pjmedia-audiodev/audiodev.h>

PJ_BEGIN_DECL

/* The factory creator the layer registers; NULL when its pool cannot be
 * made. */
PJ_DECL(pjmedia_aud_dev_factory *) pjmedia_virtual_aud_factory(pj_pool_factory *pf);

PJ_END_DECL

#endif /* __PJMEDIA_AUDIODEV_VIRTUAL_AUDIO_DEV_H__ */
