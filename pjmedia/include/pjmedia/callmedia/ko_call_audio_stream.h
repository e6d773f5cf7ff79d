/* The participants' audio streams on the call's chain: self's encoding
 * stream, a decoding stream per connected peer, and each peer's RTCP
 * session from the registrar, associated with the peer's stream and with
 * self's. Callers hold the stream mutex. */
#ifndef __KO_CALL_AUDIO_STREAM_H__
#define __KO_CALL_AUDIO_STREAM_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_group_call.h>

PJ_BEGIN_DECL

struct pjmedia_event;

/* Makes p's stream when it has none (self: encoding, a peer: decoding)
 * on the call's splitter (none: no registration) and starts it; for a
 * peer also registers its RTCP session and associates it with the peer's
 * stream, then with self's encoding stream (the peer's as peer stream),
 * so self's stream must exist first. A failure is logged and leaves p
 * without stream or session: the failing status (PJMEDIA_CODEC_EUNSUP,
 * 220080, when no Opus is registered). 70004 for NULL, 70013 for a peer
 * while self has no stream. */
PJ_DECL(pj_status_t) ko_call_audio_stream_start(ko_call_ctx_t *ctx, ko_call_participant_t *p);

/* Undoes it for p, in order: p's session dissociated from self's stream
 * and from p's; p's stream destroyed; the session unregistered. Self's
 * stream first lets go of every peer's session. Safe for a participant
 * without stream; 70004 for NULL. */
PJ_DECL(pj_status_t) ko_call_audio_stream_release(ko_call_group_t *group,
                                                  ko_call_participant_t *p);

/* Hands event to self's (encoding) stream: requests raised on a decoding
 * stream's receive path are served there. 70006 without self stream,
 * 70004 for NULL, else the handler's status. */
PJ_DECL(pj_status_t) forward_audio_stream_event(ko_call_ctx_t *ctx,
                                                const struct pjmedia_event *event);

PJ_END_DECL

#endif /* __KO_CALL_AUDIO_STREAM_H__ */
