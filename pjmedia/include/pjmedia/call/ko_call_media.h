/* The call's media assembly as far as this build has media: the video
 * switch, the audio device and conference sampling rates, the stream
 * subscription mode, the audio streams of the participants on the
 * conference bridge, and the step that marks a call active.
 * The audio graph itself is callmedia/ko_call_media_graph.h.
 *
 * There is no video pipeline or forwarding-server pipeline yet.
 * Operations that would build or drive them answer PJ_ENOTSUP (70012)
 * with a log line; operations that would only tear down what does not
 * exist answer 0. Callers own the locks: the stream
 * mutex for everything that touches the call state. */
#ifndef __KO_CALL_MEDIA_H__
#define __KO_CALL_MEDIA_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>

PJ_BEGIN_DECL

/* Sets ctx->video_enabled (the audio streams' piggyback flag would follow
 * it; there are no audio streams yet). */
PJ_DECL(void) set_video_enabled(ko_call_ctx_t *ctx, pj_bool_t on);

/* No video pipeline: PJ_ENOTSUP with a log line; PJ_EINVAL for no ctx. */
PJ_DECL(pj_status_t) init_video_subsystem(ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) init_video_devices(ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) init_video_codecs(ko_call_ctx_t *ctx);


/* No forwarding-server bitrate controller or estimator: PJ_ENOTSUP. */
PJ_DECL(pj_status_t) init_sfu_media_pipeline(ko_call_ctx_t *ctx);



/* No video state machine, so no upgrade can be pending: nothing to clear. */
PJ_DECL(void) call_abort_video_upgrade(ko_call_ctx_t *ctx);

/* Records the stream subscription mode (0 broadcast, else subscription) in
 * ctx->stream_subscription_mode; nothing is sent without streams. */
PJ_DECL(pj_status_t) update_stream_subscription_mode(ko_call_ctx_t *ctx, int mode);

/* No video pipeline: PJ_ENOTSUP with a log line. */
PJ_DECL(pj_status_t) restart_vid_stream_with_vpx(ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) send_video_orientation(ko_call_ctx_t *ctx);

/* No video streams exist: 0. */
PJ_DECL(pj_status_t) disconnect_and_destroy_video_stream(ko_call_ctx_t *ctx, pj_bool_t flag);

/* ---- what the in-call controls drive */

struct pjmedia_port;

/* The camera and the video streams. No video pipeline: PJ_ENOTSUP with a
 * log line; PJ_EINVAL for no ctx. dir_flags: 1 capture, 2 render. */
PJ_DECL(pj_status_t) call_video_turn_camera_on(ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) call_video_turn_camera_off(ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) pause_video_stream(ko_call_ctx_t *ctx, unsigned dir_flags, int selector,
                                        int reason);
PJ_DECL(pj_status_t) resume_video_capture_and_render(ko_call_ctx_t *ctx, unsigned dir_flags,
                                                     int selector, int reason);

/* The video upgrade handshake; the same least answers. */
PJ_DECL(pj_status_t) call_video_request_upgrade(ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) call_video_accept_upgrade(ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) call_video_reject_upgrade(ko_call_ctx_t *ctx, int reason);
PJ_DECL(pj_status_t) call_video_cancel_upgrade(ko_call_ctx_t *ctx, int reason);

/* The local preview for call_id into the application's target; the same
 * least answers. */
PJ_DECL(pj_status_t) call_setup_video_preview(ko_call_ctx_t *ctx, void *target,
                                              const char *call_id);

/* A render port's output window and the redraw of its last frame; the
 * same least answers. */
PJ_DECL(pj_status_t) call_video_port_set_render_window(ko_call_ctx_t *ctx,
                                                       struct pjmedia_port *port, void *window);
PJ_DECL(pj_status_t) call_video_port_rerender_last_frame(ko_call_ctx_t *ctx,
                                                         struct pjmedia_port *port);

/* What the capture device tells of itself: its camera rotation (0
 * unknown, 1 natural .. 4 270 degrees), the display rotation it sees and
 * which way it faces. */
typedef struct call_capture_device_param_t
{
    pj_int32_t camera_rotation;
    pj_int32_t display_rotation;
} call_capture_device_param_t;

typedef struct call_capture_device_info_t
{
    pj_bool_t front_facing;
} call_capture_device_info_t;

/* The device index behind self's capture port, -1 (the default device)
 * without one. There are no video ports to ask: always -1. */
PJ_DECL(int) call_capture_device_index(const ko_call_ctx_t *ctx);
/* No video device layer: PJ_ENOTSUP with a log line; PJ_EINVAL for no
 * ctx or out. */
PJ_DECL(pj_status_t) call_capture_device_default_param(ko_call_ctx_t *ctx, int index,
                                                       call_capture_device_param_t *out);
PJ_DECL(pj_status_t) call_capture_device_get_info(ko_call_ctx_t *ctx, int index,
                                                  call_capture_device_info_t *out);

/* ---- what the transport's events drive */

struct ko_call_device_t;

/* After an RTCP event on the audio (video 0) or a video stream. The rate
 * controls it would drive are not in this build. Unless rate control runs
 * on transport feedback, the medium's stream statistics log (every
 * connected participant, then the peer's jitter buffer) is printed at
 * most every KO_CALL_STREAM_LOG_INTERVAL_MS by the call clock
 * (ctx->stream_log_stamp). 0; PJ_EINVAL for no ctx. The caller holds the
 * stream mutex. */
#define KO_CALL_STREAM_LOG_INTERVAL_MS 5000
PJ_DECL(pj_status_t) process_rtcp_event(ko_call_ctx_t *ctx, pj_uint32_t flags, pj_uint32_t id,
                                        pj_bool_t video);

/* The self audio stream's RTCP interval. The stream has no RTCP session
 * to take one in this build: only the stream and its statistics are
 * checked (PJ_ENOTFOUND without a stream, with a log line), else 0. */
PJ_DECL(pj_status_t) configure_outgoing_rtcp(ko_call_ctx_t *ctx);

/* Whether one of the device's video (two streams of three) or audio SSRCs
 * is ssrc; a match is logged. PJ_FALSE for no device or SSRC 0. */
PJ_DECL(pj_bool_t) check_device_has_ssrc(const struct ko_call_device_t *device,
                                         pj_uint32_t ssrc);

/* Over the participant slots that are set, each device of the list, then
 * the active device: the first owner of ssrc; NULL (logged) when none. */
PJ_DECL(struct ko_call_device_t *) lookup_device_by_ssrc(ko_call_ctx_t *ctx, pj_uint32_t ssrc);

/* ---- what the network watch drives */

/* Pause (resume) the directions in dir (1 encoding, 2 decoding, 3 both)
 * of every participant's audio stream; the last failure is returned.
 * 70004 without ctx. The caller holds the stream mutex. */
PJ_DECL(pj_status_t) pause_audio_streams(ko_call_ctx_t *ctx, unsigned dir);
PJ_DECL(pj_status_t) resume_audio_streams(ko_call_ctx_t *ctx, unsigned dir);
/* No video streams exist in this build: 0. */
PJ_DECL(pj_status_t) pause_video_streams(ko_call_ctx_t *ctx, unsigned dir);
PJ_DECL(pj_status_t) resume_video_streams(ko_call_ctx_t *ctx, unsigned dir);


/* ---- what the peer's video states drive */

struct ko_call_participant_t;

/* The peer's side of the video state machine. With no video streams the
 * states that only stop or hold the peer's video are recorded in the
 * participant (its video state) and answer 0; the attached parameters of a
 * downgrade would go to the video streams, so they are not applied. The
 * states that would start video (enabled, upgrade request and accept)
 * need the pipeline: PJ_ENOTSUP with a log line, nothing recorded.
 * PJ_EINVAL for no ctx or participant. The caller holds the stream mutex. */
PJ_DECL(pj_status_t) handle_peer_video_downgrade(ko_call_ctx_t *ctx,
                                                 struct ko_call_participant_t *p, int state,
                                                 const voip_params_t *params);
PJ_DECL(pj_status_t) handle_peer_video_enabled(ko_call_ctx_t *ctx,
                                               struct ko_call_participant_t *p, int codec,
                                               int device_orientation, const char *dec);
PJ_DECL(pj_status_t) handle_peer_video_paused(ko_call_ctx_t *ctx,
                                              struct ko_call_participant_t *p);
PJ_DECL(pj_status_t) handle_peer_video_request_upgrade(ko_call_ctx_t *ctx,
                                                       struct ko_call_participant_t *p,
                                                       const voip_params_t *params);
PJ_DECL(pj_status_t) handle_peer_video_accept_upgrade(ko_call_ctx_t *ctx,
                                                      struct ko_call_participant_t *p);
PJ_DECL(pj_status_t) handle_peer_video_reject_upgrade(ko_call_ctx_t *ctx,
                                                      struct ko_call_participant_t *p, int state);
PJ_DECL(pj_status_t) handle_peer_video_stopped(ko_call_ctx_t *ctx,
                                               struct ko_call_participant_t *p);

PJ_END_DECL

#endif /* __KO_CALL_MEDIA_H__ */
