/* What the set-up senders (offer, accept and the others) share: the
 * stream-mutex check and the field fills. */
#ifndef __KO_CALL_SETUP_SEND_UTIL_H__
#define __KO_CALL_SETUP_SEND_UTIL_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>

namespace ko_setup_send {

constexpr const char *kSender = "ko_call_signaling";

/* True when this thread holds the stream mutex; else logged and recorded
 * by the lock checker. */
bool stream_mutex_held();

/* Bounded copies into a record's text field; a text that does not fit is
 * cut. A NULL text or JID gives "". */
void set_text(char *dst, pj_size_t size, const char *src);
void set_jid_text(char *dst, pj_size_t size, const ko_call_jid *jid);

/* present, orientation and device orientation of self's video, and on
 * request its active device's screen size. */
void fill_self_video(ko_call_video_info_t *v, const ko_call_participant_t *self,
                     pj_bool_t with_screen);

/* The call's decoder capability text ("VP8:1,..."). */
pj_status_t decoder_caps_text(const ko_call_ctx_t *ctx, char *out, pj_size_t size);

} // namespace ko_setup_send

#endif /* __KO_CALL_SETUP_SEND_UTIL_H__ */
