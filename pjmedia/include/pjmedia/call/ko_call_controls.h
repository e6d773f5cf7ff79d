/* The public controls of a running call: mute, the camera and the video
 * streams, the video upgrade handshake, the network medium and MTU, a peer
 * device's identity change, a peer interrupted by a phone call, a
 * participant's render window and the video preview.
 *
 * Each follows the entry discipline of ko_call.h, hands the media work to
 * the call media (ko_call_media.h), reports the change to the peer through
 * an in-call sender and to the application through an event. A control
 * that needs a call answers 670007 when there is none or it is ending,
 * after releasing its locks; a media step's failure is returned as it
 * came, and events are posted only after the control succeeded. */
#ifndef __KO_CALL_CONTROLS_H__
#define __KO_CALL_CONTROLS_H__

#include <pj/types.h>

#include <pjmedia/signaling/ko_call_jid.h>

PJ_BEGIN_DECL

/* Direction flags of the video stream pause and resume. */
#define KO_CALL_VIDEO_DIR_CAPTURE 1
#define KO_CALL_VIDEO_DIR_RENDER 2

/* Why the controls pause or resume video. */
#define KO_CALL_VIDEO_PAUSE_REASON_USER 2

/* Mutes (1) or unmutes (0) self: the self audio stream's status, after
 * which Mute goes to the peer and event 73 to the application. Locks api,
 * stream. */
PJ_DECL(pj_status_t) ko_call_mute(pj_bool_t muted);

/* The call media's status unchanged. Lock api, stream. */
PJ_DECL(pj_status_t) ko_call_video_turn_camera_on(void);
PJ_DECL(pj_status_t) ko_call_video_turn_camera_off(void);
PJ_DECL(pj_status_t) ko_call_video_request_upgrade(void);
PJ_DECL(pj_status_t) ko_call_video_reject_upgrade(int reason);
PJ_DECL(pj_status_t) ko_call_video_cancel_upgrade(int reason);
/* Accepts the peer's upgrade; without video the camera is then turned off
 * (its failure is only logged: the upgrade stays accepted). unused is
 * ignored. */
PJ_DECL(pj_status_t) ko_call_video_upgrade_asymmetric(int unused, pj_bool_t with_video);

/* Pauses or resumes the video of dir_flags (KO_CALL_VIDEO_DIR_*) for the
 * participant selector. Lock api. */
PJ_DECL(pj_status_t) ko_call_video_stream_pause(unsigned dir_flags, int selector);
PJ_DECL(pj_status_t) ko_call_video_stream_resume(unsigned dir_flags, int selector);

/* The application reports its network medium (ko_call_network_medium) and
 * MTU. A change is kept process-wide, counted, applied to the running call
 * and handed to the network watch; the values in force change nothing. 0;
 * 670010 before initialisation; PJ_EINVAL for a medium outside 1 .. 3.
 * Locks api. */
PJ_DECL(pj_status_t) ko_call_update_network_medium(int medium, int mtu);

/* Applies medium and MTU (1 .. 1479 kept, else 1480) to the running call,
 * its transport and its streams; without a running call the call's medium
 * becomes None and the answer is 670007. Takes call-info, then stream; the
 * transport is told between the two, holding neither. The caller holds
 * the api mutex. */
PJ_DECL(pj_status_t) ko_call_set_network_medium(int medium, int mtu);

/* A peer device's identity changed. 70004 for NULL, 670010 before
 * initialisation, 670007 without a call, 70020 (ignored) in
 * CallActiveElseWhere. Locks api, then stream. */
PJ_DECL(pj_status_t) ko_call_notify_device_identity_changed(const ko_call_jid *device);

/* The peer of user JID text peer_jid is (paused 1) or is no longer (0) in
 * a phone call; with segment 1 an interruption of every peer starts a new
 * statistics segment. 0 and event 74; 670007 without an active call or
 * for a JID that is no participant; 70006 without a conference bridge;
 * 70004 for NULL; the JID's parse failure. Locks api, stream, conf. */
PJ_DECL(pj_status_t) ko_call_peer_call_interrupted(const char *peer_jid, pj_bool_t paused,
                                                   int segment);

/* Hands the application's window to the participant of user JID text jid
 * and keeps it in its video slot. 670007 without a call, 70004 for a JID
 * that cannot be parsed, 70006 without that participant. Locks api, then
 * stream. */
PJ_DECL(pj_status_t) ko_call_video_set_render_hwnd(const char *jid, void *window);

/* Starts the local preview into target for the current call id, or for
 * call_id. The call media's status. Lock api, stream. */
PJ_DECL(pj_status_t) ko_call_setup_video_preview(void *target);
PJ_DECL(pj_status_t) ko_call_setup_video_preview_for_call(void *target, const char *call_id);

PJ_END_DECL

#endif /* __KO_CALL_CONTROLS_H__ */
