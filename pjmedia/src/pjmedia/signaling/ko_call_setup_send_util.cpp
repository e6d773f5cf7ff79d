/* Helpers shared by the set-up senders. */
#include "ko_call_setup_send_util.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/ko_codec_names.h>

#include <ko_os.h>

#include <cstring>

namespace ko_setup_send {

// Without a stream mutex the answer is false, so a caller that insists on the lock also refuses to
// run before the mutex exists.
bool stream_mutex_held()
{
    ko_mutex_t *m = ko_call_stream_mutex();
    return m && ko_mutex_assert_locked(&m, 1);
}

// The length scan stops at size, so src may be longer than the field, or lack a terminator within
// that span, without being read further.
void set_text(char *dst, pj_size_t size, const char *src)
{
    if (!src)
        src = "";
    (void)ko_call_msg_set_text(dst, size, src, strnlen(src, size));
}

// A JID's text is a counted string that need not end in a zero byte, so its length is passed along
// instead of being measured.
void set_jid_text(char *dst, pj_size_t size, const ko_call_jid *jid)
{
    const pj_str_t *s = ko_call_jid_get_str(jid);
    const char *p = ko_call_jid_str_ptr(s);
    (void)ko_call_msg_set_text(dst, size, p ? p : "", (pj_size_t)ko_call_jid_str_len(s));
}

// The caller must pass a participant that exists, as self is read without a check. Without
// with_screen the two screen fields keep their earlier values.
void fill_self_video(ko_call_video_info_t *v, const ko_call_participant_t *self,
                     pj_bool_t with_screen)
{
    v->present = 1;
    v->orientation = (pj_uint32_t)self->info.video_orientation;
    v->device_orientation = self->active_device.video_info.device_orientation;
    if (with_screen) {
        v->screen_width = self->active_device.video_info.screen_width;
        v->screen_height = self->active_device.video_info.screen_height;
    }
}

// The text comes from the call's decoder mask and the priority table, which must hold
// VIDEO_CODEC_CAPS_VALUE_COUNT entries. The converter's status is returned as it is.
pj_status_t decoder_caps_text(const ko_call_ctx_t *ctx, char *out, pj_size_t size)
{
    return video_codec_caps_to_string(out, size, ctx->decode_codec_mask,
                                      ctx->decoder_priorities, VIDEO_CODEC_CAPS_VALUE_COUNT);
}

} // namespace ko_setup_send

