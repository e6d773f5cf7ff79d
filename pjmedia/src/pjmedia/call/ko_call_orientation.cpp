/* The orientation of the self video. */
#include <pjmedia/call/ko_call_orientation.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/log.h>

// Works out the quarter turns recorded for the self video from the camera rotation, the device
// orientation, the camera's facing and three mode flags. The calculation depends on its input
// record alone; the refresh gathers that record from the capture device, the self participant and
// the call's settings, then stores the result in the self participant under the stream mutex. A
// failure on the way returns before the store, so the previous orientation stays. ORIENT_LOG
// pastes its level into a function name, so the level must be a literal digit, and it tests the
// level first, so a dropped message never evaluates its arguments.
#define ORIENT_LOG(level, ...)                                                            \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_orientation";

/* Landscape device orientations (left and right). */
bool is_landscape(int o)
{
    return o == 2 || o == 4;
}

} // namespace

PJ_DEF(pj_status_t) ko_capture_video_orientation(const ko_capture_orientation_input_t *in,
                                                 int *out)
{
    if (!in || !out)
        return PJ_EINVAL;
    const int rot = in->camera_rotation, o = in->device_orientation;
    if (rot < 0 || rot > KO_CAMERA_ROTATION_270DEG || o < 0 || o > 4)
        return PJ_EINVAL;
    const bool front = in->front_facing != 0;
    // Rotation values count from 1, so 1 means no turn and 3 means two quarter turns. Zero is
    // accepted too and gives the same result as 1.
    int r = rot ? rot - 1 : 0;
    // With keep_device_orientation set, only the camera rotation counts and the lock flag is not
    // looked at.
    if (!in->keep_device_orientation) {
        // The flip applies to the front camera in a group call and to the back camera in a
        // one-to-one call. The sum may pass 3 here; the modulo at the table lookup brings it back.
        if (in->lock_video_orientation) {
            /* A locked picture only flips when held sideways, and the
             * sides that flip differ between one-to-one and group calls. */
            if (front == (in->is_group_call != 0) && is_landscape(o))
                r += 2;
        } else {
            // With rotation 2 and orientation 4, r is 1 and c is 3: a front camera gets 4, which
            // wraps to 0, while a back camera gets (1 - 3 + 4) % 4 = 2. Adding 4 keeps the back
            // camera's remainder from going negative.
            const int c = o ? o - 1 : 0;
            /* A back camera sees the device turn the other way. */
            r = front ? r + c : (r - c + 4) % 4;
        }
    }
    /* The receiver undoes the turn: the opposite quarter turn. */
    static const int kOpposite[4] = {0, 3, 2, 1};
    *out = kOpposite[r % 4];
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) refresh_capture_video_orientation(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    ko_mutex_t *stream = ko_call_stream_mutex();
    (void)ko_mutex_lock(stream);
    // The self participant is looked up and written under one hold of the mutex, so every return
    // from here to the store must unlock first.
    ko_call_participant_t *self = get_self_participant(ctx);
    if (!self) {
        ORIENT_LOG(3, "refresh_capture_video_orientation cannot find self participant");
        (void)ko_mutex_unlock(stream);
        return PJ_EBUG;
    }
    const int index = call_capture_device_index(ctx);
    call_capture_device_param_t param = {};
    call_capture_device_info_t info = {};
    pj_status_t st = call_capture_device_default_param(ctx, index, &param);
    if (st != PJ_SUCCESS) {
        ORIENT_LOG(2, "pjmedia_vid_dev_default_param (PJMEDIA_VID_DEFAULT_CAPTURE_DEV) failed: %d",
                   st);
        (void)ko_mutex_unlock(stream);
        return st;
    }
    st = call_capture_device_get_info(ctx, index, &info);
    if (st != PJ_SUCCESS) {
        ORIENT_LOG(2, "pjmedia_vid_dev_get_info (PJMEDIA_VID_DEFAULT_CAPTURE_DEV) failed: %d", st);
        (void)ko_mutex_unlock(stream);
        return st;
    }
    ko_capture_orientation_input_t in = {};
    in.camera_rotation = param.camera_rotation;
    in.device_orientation = (pj_int32_t)self->active_device.video_info.device_orientation;
    in.front_facing = info.front_facing;
    in.lock_video_orientation = ctx->voip_params.video.lock_video_orientation != 0;
    in.is_group_call = ctx->is_group_call != 0;
    in.keep_device_orientation = ctx->app_settings.keep_device_orientation != 0;
    int quarter = 0;
    st = ko_capture_video_orientation(&in, &quarter);
    if (st != PJ_SUCCESS) {
        ORIENT_LOG(1, "refresh_capture_video_orientation: device answered rotation %d, "
                      "orientation %d",
                   in.camera_rotation, in.device_orientation);
        (void)ko_mutex_unlock(stream);
        return st;
    }
    // Stored as a count of quarter turns from 0 to 3, not as degrees; only the log line multiplies
    // by 90.
    self->info.video_orientation = quarter;
    ORIENT_LOG(4,
               "refresh_capture_video_orientation camera video rotation: %s(%d), device "
               "orientation: %s(%d), display rotation: %s(%d), self video orientation: %d degree",
               rotation_name(in.camera_rotation), in.camera_rotation,
               device_orientation_name(in.device_orientation), in.device_orientation,
               rotation_name(param.display_rotation), param.display_rotation, quarter * 90);
    (void)ko_mutex_unlock(stream);
    ctx->self_camera_front_facing = info.front_facing ? 1 : 0;
    return PJ_SUCCESS;
}
