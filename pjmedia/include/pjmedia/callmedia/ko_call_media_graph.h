/* The call's media graph: the transport chain, an audio stream per
 * connected participant on the conference bridge, the start sequence, the
 * step that marks the call active and the teardowns. The all-participants
 * operations take the stream mutex themselves; the per-participant ones
 * (ko_call_audio_stream.h) need it held. */
#ifndef __KO_CALL_MEDIA_GRAPH_H__
#define __KO_CALL_MEDIA_GRAPH_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/callmedia/ko_call_audio_stream.h>
#include <pjmedia/callmedia/ko_call_transport_chain.h>

PJ_BEGIN_DECL

/* Installs the call core's media operations (ko_call_media_hooks.h):
 * tones and a leaving participant's audio. Idempotent. */
PJ_DECL(pj_status_t) ko_call_media_install_hooks(void);

/* Before the first audio stream of a call: the audio start window and,
 * with options.enable_transport_feedback, the transport-feedback stores
 * (none when they cannot be made). 70004 without ctx. */
PJ_DECL(pj_status_t) init_audio_stream_params(ko_call_ctx_t *ctx);

/* Every participant slot's audio stream in slot order, stopping at the
 * first failure (its status); nothing when all run, unless
 * options.always_update_audio_stream asks to refresh them. Makes the fast
 * ramp controller when its feature is on. 670007 while no call runs or
 * it ends. */
PJ_DECL(pj_status_t) create_and_connect_audio_stream(ko_call_ctx_t *ctx);

/* The transport chain, the stream subscriptions and the audio streams
 * (video streams come later: logged); a second start with every stream
 * running changes nothing. The relay transport hears that the media
 * pipeline is ready on every path. The first failing step's status; 0
 * while the call ends. 70004 without ctx. */
PJ_DECL(pj_status_t) start_stream(ko_call_ctx_t *ctx);

/* The first media is established: self's stream reports every second,
 * the sound port's statistics start afresh and the state becomes
 * CallActive (event 16). Nothing when already active. */
PJ_DECL(void) mark_call_active(ko_call_ctx_t *ctx);

/* Every participant's audio stream goes (failures only logged), then the
 * fast ramp controller. 670007 unless the call is active and not ending. */
PJ_DECL(pj_status_t) disconnect_and_destroy_audio_stream(ko_call_ctx_t *ctx);

/* The teardown, then create_and_connect_audio_stream; the failing one's
 * status. */
PJ_DECL(pj_status_t) recreate_and_connect_audio_stream(ko_call_ctx_t *ctx);

/* The network MTU into self's audio stream when encode.mtu_aware is set.
 * 70004 without ctx. */
PJ_DECL(pj_status_t) update_streams_mtu(ko_call_ctx_t *ctx);

/* The codec statistics of the first peer's decoding stream (dec) and of
 * self's encoding stream (enc); 670007 without either (the other is still
 * filled). 70004 for NULL. */
PJ_DECL(pj_status_t) get_codec_field_stats(ko_call_ctx_t *ctx,
                                           struct pjmedia_stream_codec_stat *dec,
                                           struct pjmedia_stream_codec_stat *enc);

PJ_END_DECL

#endif
