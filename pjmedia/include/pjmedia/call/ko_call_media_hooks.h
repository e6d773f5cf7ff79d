/* What the call core asks of the call's media, which sits in the layer
 * above it: the tones a pending call requests and withdraws, and the
 * audio of a participant that leaves the group record. The media layer
 * installs its operations as a call is set up
 * (ko_call_media_install_hooks); until then the core's requests answer
 * PJ_ENOTSUP (70012) with a log line and change nothing. */
#ifndef __KO_CALL_MEDIA_HOOKS_H__
#define __KO_CALL_MEDIA_HOOKS_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* The tone type a pending call requests (the tone manager's
 * KO_TONE_INCOMING_PENDING_CALL). */
#define KO_CALL_TONE_INCOMING_PENDING_CALL 512
/* The short tone of a participant leaving a group call
 * (KO_TONE_GROUP_CALL_EVENT_SHORT). */
#define KO_CALL_TONE_GROUP_CALL_EVENT_SHORT 2

struct ko_tone_playback_manager_t;
struct ko_call_group_t;
struct ko_call_participant_t;

typedef struct ko_call_media_hooks_t
{
    /* The tone manager's request and withdrawal (tone type bits). */
    pj_status_t (*start_tone)(struct ko_tone_playback_manager_t *m, unsigned tone);
    pj_status_t (*stop_tone)(struct ko_tone_playback_manager_t *m, unsigned tones);
    /* p's audio leaves conf_bridge (a pjmedia_conf, or NULL) and its
     * stream and RTCP session go; self is the group's self participant.
     * Runs with the stream mutex held. */
    pj_status_t (*teardown_participant_audio)(struct ko_call_group_t *group,
                                              struct ko_call_participant_t *p,
                                              struct ko_call_participant_t *self,
                                              void *conf_bridge);
} ko_call_media_hooks_t;

/* Installs hooks (copied; NULL removes them). Process-wide, set before
 * calls run. */
PJ_DECL(pj_status_t) ko_call_set_media_hooks(const ko_call_media_hooks_t *hooks);

/* The installed operations; PJ_ENOTSUP with a log line without them,
 * PJ_EINVAL for a NULL manager or participant. */
PJ_DECL(pj_status_t) ko_call_media_start_tone(struct ko_tone_playback_manager_t *m,
                                              unsigned tone);
PJ_DECL(pj_status_t) ko_call_media_stop_tone(struct ko_tone_playback_manager_t *m,
                                             unsigned tones);
PJ_DECL(pj_status_t) ko_call_media_teardown_participant_audio(struct ko_call_group_t *group,
                                                              struct ko_call_participant_t *p,
                                                              struct ko_call_participant_t *self,
                                                              void *conf_bridge);

PJ_END_DECL

#endif
