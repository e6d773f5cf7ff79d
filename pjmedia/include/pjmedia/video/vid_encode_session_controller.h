/* Encode session controller: which kind of frame the encoder makes next,
 * and the reference-index bookkeeping of both directions.
 *
 * One controller exists per codec type (H.264, H.265, VP8, VP9) and is
 * shared by the encoder and the decoder of that type: the first
 * registration creates it with its frame rate, key-frame interval and
 * reference switch, the deregistration of its last registrant destroys it.
 *
 * Frame kinds, as the state query tells them:
 *   0 a plain inter frame;
 *   1 a key frame (periodic, or asked for with reason 0);
 *   2 a recovery frame coded from the acknowledged golden reference (asked
 *     for with reason 1; a key frame when there is none);
 *   3 a golden refresh that makes a new reference for the peer to
 *     acknowledge (every reference-frame interval).
 * The controller counts frames, not time: frame_encoded is its clock, so a
 * test drives it frame by frame.
 *
 * Reference records: the encoding one holds the encoder's newest golden
 * reference and whether the peer acknowledged it, the decoding one the
 * decoder's newest golden reference and whether its index was reported
 * back. Each keeps a copy of its frame in a buffer of its own.
 *
 * Locks: the controller lock and each record's lock are leaves; no call
 * holds two of them, and the codecs call in holding their own encoder or
 * decoder lock. The registration mutex is taken alone.
 *
 * Every call on a NULL controller returns PJ_EINVAL unless said otherwise;
 * the reference interval and the record calls return PJMEDIA_EVID_INVCAP
 * when the controller was made without reference frames. */
#ifndef __PJMEDIA_VIDEO_VID_ENCODE_SESSION_CONTROLLER_H__
#define __PJMEDIA_VIDEO_VID_ENCODE_SESSION_CONTROLLER_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/frame.h>
#include <pjmedia/types.h>

PJ_BEGIN_DECL

/* Frame kinds of the state query. */
#define PJMEDIA_VID_ESC_STATE_INTER 0u
#define PJMEDIA_VID_ESC_STATE_KEY 1u
#define PJMEDIA_VID_ESC_STATE_RECOVERY 2u
#define PJMEDIA_VID_ESC_STATE_REF_REFRESH 3u

/* Reasons of a key-frame request. */
#define PJMEDIA_VID_ESC_REASON_KEY 0u
#define PJMEDIA_VID_ESC_REASON_RECOVERY 1u

/* The room of a reference record's frame copy: one 1280 x 720 I420
 * picture. */
#define PJMEDIA_VID_ESC_FRAME_BUF_SIZE 1382400u

typedef struct pjmedia_vid_encode_session_controller pjmedia_vid_encode_session_controller;

/* Registers ctx as the encoder (dir bit 1) and/or the decoder (bit 2) of
 * the codec type of fmt_id and gives its controller. The first registrant
 * of a type creates the controller from pf with its fps (below 1 counts as
 * 1), key-frame interval in seconds and reference switch; later ones share
 * it as it is. PJ_EINVAL without ctx, p_ctl or pf, without a direction bit,
 * for another format; PJ_ENOMEM when no pool can be made; PJ_EEXISTS when a
 * direction asked for is taken (nothing is registered then); the creation's
 * error. *p_ctl is NULL on failure. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_register(
    pj_uint32_t fmt_id, pjmedia_dir dir, void *ctx, unsigned fps, float keyframe_interval,
    pj_bool_t ref_frames_enabled, pjmedia_vid_encode_session_controller **p_ctl,
    pj_pool_factory *pf);

/* Clears the entries of the directions in dir that hold ctx; the controller
 * goes with its last entry. *p_ctl becomes NULL. A NULL controller (or
 * p_ctl) does nothing and returns 0; one the registry does not hold is
 * PJ_EINVAL. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_deregister(
    pjmedia_dir dir, void *ctx, pjmedia_vid_encode_session_controller **p_ctl);

/* The kind of the next frame (PJMEDIA_VID_ESC_STATE_*) and whether a
 * golden and alt-ref refresh was asked for; either output may be NULL.
 * A NULL controller gives state 0 and no refresh, with PJ_EINVAL. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_get_state(
    pjmedia_vid_encode_session_controller *ctl, unsigned *state, pj_bool_t *refresh_golden_altref);

/* The encoder made the frame the state query asked for: a key or recovery
 * frame clears the request and restarts the key-frame count, a key frame
 * (or a recovery frame without an acknowledged reference) or a golden
 * refresh restarts the reference count; the refresh request is cleared. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_frame_encoded(
    pjmedia_vid_encode_session_controller *ctl);

/* Asks for a key frame (PJMEDIA_VID_ESC_REASON_KEY) or a recovery frame.
 * A key-frame request overrides a pending recovery request, never the
 * other way. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_request_keyframe(
    pjmedia_vid_encode_session_controller *ctl, unsigned reason);

/* Asks for a golden and alt-ref refresh with the next frame. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_request_golden_altref(
    pjmedia_vid_encode_session_controller *ctl);

/* A new frame rate; PJ_EINVAL for 0. When the key-frame interval was given
 * as a frame count, the count stays and the interval in seconds follows. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_update_fps(
    pjmedia_vid_encode_session_controller *ctl, unsigned fps);

/* The encoded format's key-frame interval: seconds when 0 or more, a frame
 * count when negative (PJ_EINVALIDOP at frame rate 0). An interval of 0
 * makes every frame a key frame. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_update_keyframe_interval(
    pjmedia_vid_encode_session_controller *ctl, pj_int32_t value);

/* A golden refresh every seconds (0: none). */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_set_reference_interval(
    pjmedia_vid_encode_session_controller *ctl, unsigned seconds);

/* Stores the peer's request for a frame coded from the LTR of index. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_set_ltrp_request(
    pjmedia_vid_encode_session_controller *ctl, pj_uint8_t index, pj_uint16_t rtp_id,
    pj_bool_t verbose);

/* Gives the stored request and clears it; nothing happens (0) when an
 * output is missing. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_take_ltrp_request(
    pjmedia_vid_encode_session_controller *ctl, pj_bool_t *pending, pj_uint8_t *index,
    pj_uint16_t *rtp_id);

/* A new encoding reference, with a copy of frame when has_frame: the index
 * moves on by one (wrapping at 8 bits) and waits for acknowledgement.
 * PJ_EINVAL when has_frame comes without frame or a sized frame without
 * data; PJ_ETOOSMALL when the frame does not fit the copy's room (the
 * record stays as it was). */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_set_encoding_reference(
    pjmedia_vid_encode_session_controller *ctl, pj_bool_t has_frame, const pjmedia_frame *frame);

/* A new decoding reference of index, with a copy of frame when has_frame;
 * its index waits to be reported. Errors as for the encoding reference. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_set_decoding_reference(
    pjmedia_vid_encode_session_controller *ctl, pj_bool_t has_frame, const pjmedia_frame *frame,
    pj_uint8_t index);

/* Encoding: the peer acknowledged the reference of index. Decoding: the
 * peer asks again for the reference of index, which becomes reportable
 * again. Another index or direction changes nothing and returns 0. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_ack_reference(
    pjmedia_vid_encode_session_controller *ctl, pjmedia_dir dir, pj_uint8_t index);

/* Encoding: the index waiting for acknowledgement. Decoding: the index not
 * yet reported, which is reported by this call. PJMEDIA_EVID_NOTREADY when
 * there is none; PJ_EINVAL for another direction or without index. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_get_reference_index(
    pjmedia_vid_encode_session_controller *ctl, pjmedia_dir dir, pj_uint8_t *index);

/* 0 when the reference of dir is usable (encoding: acknowledged; decoding:
 * reported), else PJMEDIA_EVID_NOTREADY. With want_frame the stored copy
 * goes into frame, whose buf and capacity the caller gives (PJ_ETOOSMALL
 * when it does not fit); a reference without a copy leaves size 0.
 * PJ_EINVAL for another direction, or want_frame without frame. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_get_reference_frame(
    pjmedia_vid_encode_session_controller *ctl, pjmedia_dir dir, pj_bool_t want_frame,
    pjmedia_frame *frame);

/* Forgets the reference of dir; PJ_EINVAL for another direction. */
PJ_DECL(pj_status_t) pjmedia_vid_encode_session_controller_clear_reference(
    pjmedia_vid_encode_session_controller *ctl, pjmedia_dir dir);

PJ_END_DECL

#endif /* __PJMEDIA_VIDEO_VID_ENCODE_SESSION_CONTROLLER_H__ */
