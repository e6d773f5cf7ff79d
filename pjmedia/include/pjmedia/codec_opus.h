/* The Opus codec factory's registration with the media endpoint.
 *
 * For now the factory is its registration alone: a pool ("opus codecs")
 * and a mutex ("opus codec") from the endpoint's pool factory, kept once
 * per process, and the registered mark the call media asks about. It has
 * no encoder or decoder yet. */
#ifndef __PJMEDIA_CODEC_OPUS_H__
#define __PJMEDIA_CODEC_OPUS_H__

#include <pjmedia/endpoint.h>
#include <pjmedia/types.h>

PJ_BEGIN_DECL

/* Registers the factory once per process; a later call returns 0 at once.
 * PJ_EINVAL without an endpoint, PJ_ENOMEM when the pool cannot be made,
 * the mutex's error when it cannot be made, PJ_EINVALIDOP when the
 * endpoint has no (initialised) codec manager. Nothing is kept on failure. */
PJ_DECL(pj_status_t) pjmedia_codec_opus_init(pjmedia_endpt *endpt);

/* Releases the mutex and the pool and clears the mark; 0 also when the
 * factory is not registered. Must not overlap with pjmedia_codec_opus_init
 * callers that still use the factory. */
PJ_DECL(pj_status_t) pjmedia_codec_opus_deinit(void);

PJ_DECL(pj_bool_t) pjmedia_codec_opus_is_registered(void);

PJ_END_DECL

#endif /* __PJMEDIA_CODEC_OPUS_H__ */
