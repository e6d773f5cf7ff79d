/* The video stream's statistics and its codec's events. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
PJ_DEF(pj_uint32_t) pjmedia_vid_stream_get_h264_codec_time(const pjmedia_vid_stream *stream)
{
    (void)stream;
    return 0;
}

PJ_DEF(pj_uint32_t) pjmedia_vid_stream_get_h265_codec_time(const pjmedia_vid_stream *stream)
{
    (void)stream;
    return 0;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_update_codec_time(pjmedia_vid_stream *stream,
                                                         unsigned new_pt)
{
    (void)stream;
    (void)new_pt;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_codec_stat(pjmedia_vid_stream *stream,
                                                      pj_uint32_t fmt_id,
                                                      pjmedia_vid_codec_stat *out)
{
    (void)stream;
    (void)fmt_id;
    (void)out;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_reset_interval_stat(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_reset_stat(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_on_codec_event(pjmedia_event *event, void *user_data)
{
    (void)event;
    (void)user_data;
    return PJ_SUCCESS;
}

pj_status_t vid_stream_stat_init(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_SUCCESS;
}

void vid_stream_stat_frame_interval(pjmedia_vid_stream *stream, unsigned dir)
{
    (void)stream;
    (void)dir;
}

void vid_stream_stat_close_format(pjmedia_vid_stream *stream)
{
    (void)stream;
}

void vid_stream_stat_psnr(pjmedia_vid_stream *stream, double scaling, double encoding)
{
    (void)stream;
    (void)scaling;
    (void)encoding;
}

void vid_stream_stat_latency(pjmedia_vid_stream *stream, pj_uint64_t capture_to_send_ms)
{
    (void)stream;
    (void)capture_to_send_ms;
}

void vid_stream_stat_overshoot(pjmedia_vid_stream *stream, pj_uint64_t bits_sent)
{
    (void)stream;
    (void)bits_sent;
}

void vid_stream_stat_encoder_changed(pjmedia_vid_stream *stream, const pjmedia_format *old_fmt,
                                     const pjmedia_format *new_fmt)
{
    (void)stream;
    (void)old_fmt;
    (void)new_fmt;
}

pj_status_t vid_stream_ema_update(vid_stream_ema *ema, double x)
{
    (void)ema;
    (void)x;
    return PJ_ENOTSUP;
}
