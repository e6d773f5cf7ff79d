/* The orientation of the self video: how far the receiver must turn the
 * captured frames, from the camera's mounting, the way the device is held
 * and which way the camera faces. */
#ifndef __KO_CALL_ORIENTATION_H__
#define __KO_CALL_ORIENTATION_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>

PJ_BEGIN_DECL

/* Camera rotations as the capture device reports them (0: not known). */
#define KO_CAMERA_ROTATION_NATURAL 1
#define KO_CAMERA_ROTATION_270DEG 4

typedef struct ko_capture_orientation_input_t
{
    pj_int32_t camera_rotation;         /* 0 .. 4 */
    pj_int32_t device_orientation;      /* 0 unknown .. 4 landscape right */
    pj_bool_t front_facing;
    pj_bool_t lock_video_orientation;   /* the parameter "lock_video_orientation" */
    pj_bool_t is_group_call;
    pj_bool_t keep_device_orientation;  /* the application's setting */
} ko_capture_orientation_input_t;

/* The self video orientation in quarter turns, 0 .. 3, into *out.
 * PJ_EINVAL for NULL arguments or a rotation or orientation outside
 * 0 .. 4. */
PJ_DECL(pj_status_t) ko_capture_video_orientation(const ko_capture_orientation_input_t *in,
                                                  int *out);

/* Recomputes self's video orientation from the capture device's answer
 * and stores it with the camera's facing. Run when the camera, the device
 * or the display turns; takes the stream mutex. 70008 without a self
 * participant; the device's failure as it came; PJ_EINVAL for no ctx. */
PJ_DECL(pj_status_t) refresh_capture_video_orientation(ko_call_ctx_t *ctx);

PJ_END_DECL

#endif /* __KO_CALL_ORIENTATION_H__ */
