/* The call's media graph: the transport chain, the audio stream of every
 * connected participant on the conference bridge, the start sequence and
 * the step that marks the call active. Callers own the locks: the stream
 * mutex for everything that touches the call state. */
#ifndef __KO_CALL_MEDIA_GRAPH_H__
#define __KO_CALL_MEDIA_GRAPH_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/callmedia/ko_call_transport_chain.h>

PJ_BEGIN_DECL

/* Installs the call core's media operations (ko_call_media_hooks.h):
 * tones and a leaving participant's audio. Idempotent. */
PJ_DECL(pj_status_t) ko_call_media_install_hooks(void);

/* Creates the conference bridge when there is none, self's encoding and
 * every connected peer's decoding audio stream on the call's splitter
 * with the peers' RTCP sessions (ko_call_audio_stream.h), each stream's
 * port on its own bridge slot, the peers' slots feeding self's; a second
 * start makes nothing twice. A stream that cannot be made is logged and
 * its participant stays without audio (no self stream: none at all); the
 * call goes on. No video streams. PJ_EINVAL without ctx, call pool or
 * group, PJ_ENOTFOUND without self, else the bridge's or the transport
 * chain's failure. */
PJ_DECL(pj_status_t) start_stream(ko_call_ctx_t *ctx);

/* The first media is established: the state becomes CallActive through
 * change_call_state_and_notify (which stamps the activation). Rate control,
 * sound-port statistics and video capture do not exist yet. The caller
 * holds the stream mutex. */
PJ_DECL(void) mark_call_active(ko_call_ctx_t *ctx);

/* ctx->network_mtu into every participant's audio stream. The caller
 * holds the stream mutex. */
PJ_DECL(pj_status_t) update_streams_mtu(ko_call_ctx_t *ctx);

PJ_END_DECL

#endif
