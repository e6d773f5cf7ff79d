/* The Opus codec factory in its least form, until the Opus codec replaces
 * it: a real factory registered with the endpoint's codec manager that
 * knows which Opus codecs exist and their default parameters, and makes
 * no codec yet (allocating one answers PJMEDIA_CODEC_EUNSUP).
 *
 * It offers "opus" at 16000 Hz (payload type 120) then 8000 Hz (121), both
 * mono, and accepts 8000, 12000, 16000, 24000 and 48000 Hz; a rate without
 * a row of its own in the rate table (12000 Hz) takes the 16000 Hz row. */
#ifndef __PJMEDIA_CODEC_OPUS_H__
#define __PJMEDIA_CODEC_OPUS_H__

#include <pjmedia/endpoint.h>
#include <pjmedia/types.h>

PJ_BEGIN_DECL

/* Registers the factory with the endpoint's codec manager once per process;
 * a later call returns 0 at once. Makes its pool ("opus codecs") and mutex
 * ("opus codec") from the endpoint. PJ_EINVAL without an endpoint,
 * PJ_ENOMEM when the pool cannot be made, the mutex's error when it cannot
 * be made, PJ_EINVALIDOP when the endpoint has no (initialised) codec
 * manager, else the registration's status. Nothing is kept on failure. */
PJ_DECL(pj_status_t) pjmedia_codec_opus_init(pjmedia_endpt *endpt);

/* The factory's destroy: unregisters it from the codec manager, then
 * releases the mutex and the pool and clears the mark; returns the
 * unregistration's status, 0 when the factory is not registered. The codec
 * manager's destroy calls it. Must not overlap with users of the factory. */
PJ_DECL(pj_status_t) pjmedia_codec_opus_deinit(void);

PJ_DECL(pj_bool_t) pjmedia_codec_opus_is_registered(void);

PJ_END_DECL

#endif /* __PJMEDIA_CODEC_OPUS_H__ */
