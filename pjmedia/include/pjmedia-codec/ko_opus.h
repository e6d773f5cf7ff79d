/* The Opus codec: its factory, registered once per process with the media
 * endpoint's codec manager, and the codecs it hands out.
 *
 * A codec has no lock of its own: the audio stream that owns it serialises
 * every call into it (encode, modify and get_stat on the send side, parse,
 * decode, recover and the repacketizer operations on the receive side).
 * Only the factory's free list is guarded, by the factory's mutex. */
#ifndef __KO_OPUS_H__
#define __KO_OPUS_H__

#include <pjmedia/codec.h>
#include <pjmedia/endpoint.h>

PJ_BEGIN_DECL

/* Frames a received packet may split into (the codec's frame buffers). */
#define KO_OPUS_MAX_FRAMES 48

/* Registers the factory once per process; a later call returns 0 at once.
 * PJ_EINVAL without an endpoint, PJ_ENOMEM when the pool cannot be made,
 * the mutex's error when it cannot be made, PJ_EINVALIDOP when the
 * endpoint has no (initialised) codec manager, else the registration's
 * status. Nothing is kept on failure. */
PJ_DECL(pj_status_t) pjmedia_codec_opus_init(pjmedia_endpt *endpt);

/* Unregisters the factory and releases its mutex and pool (also the
 * factory's destroy, which the codec manager calls when it goes away).
 * 0 when not registered, PJ_EINVALIDOP when the codec manager is gone,
 * else the unregistration's status. */
PJ_DECL(pj_status_t) pjmedia_codec_opus_deinit(void);

PJ_DECL(pj_bool_t) pjmedia_codec_opus_is_registered(void);

/* The counter a codec times its encodes and decodes with, and its ticks
 * per second. A codec starts on the high-resolution counter; tests script
 * the encode time with a counter of their own. */
typedef pj_uint64_t ko_opus_counter_func(void *user);

/* PJ_EINVAL without a codec, for a foreign codec or for a counter with a
 * frequency of 0; NULL restores the high-resolution counter. */
PJ_DECL(pj_status_t) ko_opus_codec_set_counter(pjmedia_codec *codec, ko_opus_counter_func *now,
                                               void *user, pj_uint64_t freq);

PJ_END_DECL

#endif /* __KO_OPUS_H__ */
