/* The hybrid codec (format HYBR): one stream whose encoder and decoder may
 * change between H.264, H.265, VP8 and VP9 sub-codecs, which it allocates
 * through the video codec manager, lazily when asked. Only VP8 has a
 * factory in this engine; the others fail as their factory is missing. */
#ifndef __PJMEDIA_VIDEO_HYBRID_CODEC_H__
#define __PJMEDIA_VIDEO_HYBRID_CODEC_H__

#include <pjmedia/video/vid_codec_mgr.h>

#include <pj/pool.h>

PJ_BEGIN_DECL

/* Registers the hybrid factory on mgr (NULL: the default manager;
 * PJ_EINVAL when there is none), once per process. */
PJ_DECL(pj_status_t) pjmedia_codec_hybrid_init(pjmedia_vid_codec_mgr *mgr, pj_pool_factory *pf);

/* Unregisters the factory and frees what init made; init may run again. */
PJ_DECL(pj_status_t) pjmedia_codec_hybrid_deinit(void);

PJ_END_DECL

#endif /* __PJMEDIA_VIDEO_HYBRID_CODEC_H__ */
