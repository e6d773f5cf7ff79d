/* The VPX codec: VP8 through the engine's own libvpx build, with
 * long-term references, frame hashes and temporal layers. VP9 is listed
 * but has no library here: opening it fails. */
#ifndef __PJMEDIA_VIDEO_VPX_CODEC_H__
#define __PJMEDIA_VIDEO_VPX_CODEC_H__

#include <pjmedia/video/vid_codec_mgr.h>

#include <pj/pool.h>

PJ_BEGIN_DECL

/* Registers the VPX factory on mgr (NULL: the default manager; PJ_EINVAL
 * when there is none), once per process: a second call returns 0 at
 * once. Installs the library's log hook and the frame-hash callbacks. */
PJ_DECL(pj_status_t) pjmedia_codec_vpx_init(pjmedia_vid_codec_mgr *mgr, pj_pool_factory *pf);

/* Unregisters the factory and frees what init made; init may run again.
 * 0 when it was not initialised. */
PJ_DECL(pj_status_t) pjmedia_codec_vpx_deinit(void);

PJ_END_DECL

#endif /* __PJMEDIA_VIDEO_VPX_CODEC_H__ */
