/* The stream statistics log: every connected participant's audio and
 * video stream statistics, the jitter-buffer state and the negotiated
 * audio codec, as log lines under the sender "ko_call_utils".
 *
 * The call media calls these from its RTCP processing, at most every
 * 5 s per medium, and when it sets up an audio stream. Reading fails are
 * logged and end the function. Shares and bitrates whose base is zero
 * print as 0. */
#ifndef __KO_CALL_STREAM_LOG_H__
#define __KO_CALL_STREAM_LOG_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/codec.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/vid_stream.h>

PJ_BEGIN_DECL

/* One audio stream's statistics. PJ_EINVAL without call or stream, the
 * statistics read's failure, else 0. */
PJ_DECL(pj_status_t) print_streams_stat(ko_call_ctx_t *call, pjmedia_stream *stream,
                                        const char *name);
/* The same for a video stream. */
PJ_DECL(pj_status_t) print_vid_streams_stat(ko_call_ctx_t *call, pjmedia_vid_stream *stream,
                                            const char *name);

/* Under the stream mutex, every allocated participant in the connected
 * state: its audio stream, or its video slot 0 stream, named by its JID
 * text. PJ_EINVAL without call. */
PJ_DECL(pj_status_t) print_all_audio_streams_stat(ko_call_ctx_t *call);
PJ_DECL(pj_status_t) print_all_video_streams_stat(ko_call_ctx_t *call);

/* The jitter-buffer state, labelled "Audio" / "Video", or "Audio-<name>"
 * / "Video-<name>". The read's failure is logged and returned. */
PJ_DECL(pj_status_t) print_audio_jb_state(pjmedia_stream *stream, const char *name);
PJ_DECL(pj_status_t) print_video_jb_state(pjmedia_vid_stream *stream, const char *name);

/* The negotiated codec with the conference bridge's rate; without one
 * "No negotiated audio codec" and PJ_ENOTFOUND. */
PJ_DECL(pj_status_t) print_audio_codec_params(const pjmedia_codec_param *param,
                                              int conf_sample_rate);

PJ_END_DECL

#endif /* __KO_CALL_STREAM_LOG_H__ */
