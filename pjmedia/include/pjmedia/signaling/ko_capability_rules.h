/* What the capability sets of a call's participants switch off in the
 * call's live parameter record. Both rules run, set-from first, each time
 * the parameters in use are applied.
 *
 * The caller describes the call in a ko_cap_call_view_t built from the
 * group record: the allocated participant slots in slot order, each with
 * its JID text and its active device's capability set. The rules read only
 * the view and write only the parameter record and the view's per-peer
 * outputs, which the caller copies back to the participants. */
#ifndef __KO_CAPABILITY_RULES_H__
#define __KO_CAPABILITY_RULES_H__

#include <pj/types.h>

#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/signaling/ko_voip_capabilities.h>

PJ_BEGIN_DECL

/* One allocated participant slot. */
typedef struct ko_cap_participant_t
{
    const char *jid;                        /* JID text; NULL or "": not considered */
    const pjmedia_voip_capabilities *caps;  /* active device's set; NULL: not set */
    pj_bool_t is_self;
    pj_bool_t connected;                    /* in state connected */

    /* Outputs for a peer, written by the reset rule. */
    pj_bool_t is_audio_video_switch_supported;
    pj_bool_t is_audio_video_switch_enabled;
} ko_cap_participant_t;

typedef struct ko_cap_call_view_t
{
    ko_cap_participant_t *participants;
    unsigned count;
    pj_bool_t is_group_call;
    pj_bool_t created_on_server;            /* only connected participants count */
} ko_cap_call_view_t;

/* A bound on the slots of a view, well above the group record's seven. */
#define KO_CAP_VIEW_MAX_PARTICIPANTS 64

/* Locks the video orientation when no considered participant has the
 * video-rotation-enabled capability. PJ_EINVAL for a NULL view or record,
 * NULL participants with a count, or a count above the maximum. */
PJ_DECL(pj_status_t)
pjmedia_voip_capabilities_set_voip_params_from_capability(const ko_cap_call_view_t *view,
                                                          voip_params_t *p);

/* Puts each capability-dependent parameter back to its fallback when a
 * considered participant lacks the capability, narrows the LTRP setting,
 * and writes each peer's audio/video switch flags. Errors as above. */
PJ_DECL(pj_status_t)
pjmedia_voip_capabilities_reset_voip_params_if_no_capability(ko_cap_call_view_t *view,
                                                             voip_params_t *p);

PJ_END_DECL

#endif /* __KO_CAPABILITY_RULES_H__ */
