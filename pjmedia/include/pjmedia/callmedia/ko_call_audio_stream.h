/* One participant's audio stream in the call's media graph: self's
 * encoding stream fed by the bridge's master slot (the microphone), a
 * decoding stream per connected peer feeding the master slot (the
 * speaker), and each peer's RTCP session from the registrar, shared by
 * the peer's stream and self's.
 *
 * Every operation here needs the stream mutex held by the caller and
 * gives 70008 without it; the bridge changes take the conf mutex inside. */
#ifndef __KO_CALL_AUDIO_STREAM_H__
#define __KO_CALL_AUDIO_STREAM_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_group_call.h>

PJ_BEGIN_DECL

struct pjmedia_conf;

/* The name of a stream's port on the bridge. */
#define KO_CALL_AUDIO_PORT_NAME "audio_port"

/* The steps of a stream's set-up, in order (the test seam's numbers). */
typedef enum ko_call_audio_step_t
{
    KO_CALL_AUDIO_STEP_STREAM_INFO = 1,
    KO_CALL_AUDIO_STEP_SSRC,
    KO_CALL_AUDIO_STEP_SRTP,
    KO_CALL_AUDIO_STEP_BWE,
    KO_CALL_AUDIO_STEP_CREATE,
    KO_CALL_AUDIO_STEP_RTCP,
    KO_CALL_AUDIO_STEP_SFU,
    KO_CALL_AUDIO_STEP_SUBSCRIBE,
    KO_CALL_AUDIO_STEP_PORT,
    KO_CALL_AUDIO_STEP_BRIDGE,
    KO_CALL_AUDIO_STEP_CONF_PORT,
    KO_CALL_AUDIO_STEP_START,
    KO_CALL_AUDIO_STEP_COUNT
} ko_call_audio_step_t;

/* p's audio stream: a stream p already has takes the call's current
 * settings; a connected participant without a started stream gets one
 * made (when not made yet), its port added to the bridge (made here when
 * the call has none), connected to the master slot and started. A
 * participant not set or not connected is skipped with 0. A failing step
 * is logged, posts its event (18 for the stream's set-up, 19 with the
 * status for the bridge, 35 for the start) and undoes what this attempt
 * made: no stream, session, subscription, estimator or bridge slot is
 * left, so a later attempt starts afresh. 70004 for NULL. */
PJ_DECL(pj_status_t) create_and_connect_audio_stream_for_participant(ko_call_ctx_t *ctx,
                                                                     ko_call_participant_t *p);

/* A peer's RTCP session: registered in the audio group, associated with
 * the peer's stream, then with self's naming the peer's as its partner.
 * Nothing for self. 70006 without self's stream; a failure undoes the
 * association and registration made. 70004 for NULL. */
PJ_DECL(pj_status_t) associate_rtcp_session(ko_call_ctx_t *ctx, ko_call_participant_t *p);

/* The session named by p's JID leaves p's stream and self's (when it has
 * one) and the registrar; the registrar's status. 0 for self, 70004 for a
 * NULL participant. */
PJ_DECL(pj_status_t) dissociate_audio_rtcp_session(ko_call_participant_t *p,
                                                   ko_call_participant_t *self);

/* p's port leaves bridge (disconnected from the master slot, removed,
 * slot -1); its stream is paused, its statistics kept for the next one,
 * its session released, and it goes with its estimator. Failures are
 * logged and the teardown goes on; the result is the slot removal's
 * status (0 without a slot). 0 for a participant not set. */
PJ_DECL(pj_status_t) disconnect_and_destroy_audio_stream_for_participant(
    ko_call_participant_t *p, ko_call_participant_t *self, ko_call_ctx_t *ctx,
    struct pjmedia_conf *bridge);

/* Test seam: called before each set-up step with its number; a non-zero
 * status fails the step with it. NULL removes it. */
typedef pj_status_t ko_call_audio_step_fn(int step, ko_call_participant_t *p);
PJ_DECL(void) ko_call_audio_stream_set_step_hook(ko_call_audio_step_fn *fn);

PJ_END_DECL

#endif /* __KO_CALL_AUDIO_STREAM_H__ */
