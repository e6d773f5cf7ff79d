/* The engine's media endpoint and audio codecs. */
#ifndef __KO_CALL_MEDIA_INIT_H__
#define __KO_CALL_MEDIA_INIT_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/endpoint.h>

PJ_BEGIN_DECL

/* Workers of the engine's endpoint. */
#define KO_CALL_ENDPT_WORKERS 1

/* Registers Opus with endpt's codec manager and sets the codec priorities
 * ("opus" 131; "amr" 130 and "pcmu" 129 find nothing and only warn).
 * KO_CALL_EAUDCODECREG when the registration fails, PJ_EINVAL without
 * endpt. */
PJ_DECL(pj_status_t) init_audio_codecs(pjmedia_endpt *endpt);

/* Creates the media endpoint from factory (an I/O queue of its own, one
 * worker), then sets up the audio codecs (init_audio_codecs). On failure
 * nothing is left behind and *endpt stays untouched. PJ_EINVAL without
 * arguments. */
PJ_DECL(pj_status_t) init_media_endpt_and_codecs(pj_pool_factory *factory,
                                                 pjmedia_endpt **endpt);

/* Destroys what init_media_endpt_and_codecs made, the audio codecs with
 * the endpoint's codec manager. PJ_EINVAL for NULL. */
PJ_DECL(pj_status_t) destroy_media_endpt_and_codecs(pjmedia_endpt *endpt);

PJ_END_DECL

#endif /* __KO_CALL_MEDIA_INIT_H__ */
