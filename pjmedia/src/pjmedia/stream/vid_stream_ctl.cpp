/* The video stream's control surface: start, pause, resume, setters and
 * getters. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
PJ_DEF(pj_status_t) pjmedia_vid_stream_start(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_pause(pjmedia_vid_stream *stream, unsigned dir)
{
    (void)stream;
    (void)dir;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_resume(pjmedia_vid_stream *stream, unsigned dir)
{
    (void)stream;
    (void)dir;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_auto_pause(pjmedia_vid_stream *stream, unsigned dir,
                                                  const pj_uint64_t *resume_ms, pj_bool_t take_lock)
{
    (void)stream;
    (void)dir;
    (void)resume_ms;
    (void)take_lock;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_auto_resume(pjmedia_vid_stream *stream, unsigned dir,
                                                   pj_bool_t take_lock)
{
    (void)stream;
    (void)dir;
    (void)take_lock;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_bool_t) pjmedia_vid_stream_is_running(pjmedia_vid_stream *stream, unsigned dir)
{
    (void)stream;
    (void)dir;
    return PJ_FALSE;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_peer_video_paused(pjmedia_vid_stream *stream,
                                                             pj_bool_t paused)
{
    (void)stream;
    (void)paused;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_process_pip_mode(pjmedia_vid_stream *stream, int mode)
{
    (void)stream;
    (void)mode;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_reset_pip(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_enable_fec(pjmedia_vid_stream *stream, pj_bool_t on)
{
    (void)stream;
    (void)on;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_fec_ratio(pjmedia_vid_stream *stream, float ratio,
                                                     pj_bool_t key_frame_fec, int mode)
{
    (void)stream;
    (void)ratio;
    (void)key_frame_fec;
    (void)mode;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_vid_rc_params(pjmedia_vid_stream *stream,
                                                         const vid_strm_params_t *strm_param)
{
    (void)stream;
    (void)strm_param;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_av_sync_delay(pjmedia_vid_stream *stream, pj_uint32_t ms)
{
    (void)stream;
    (void)ms;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_probing_controller(pjmedia_vid_stream *stream,
                                                              probing_controller *pc)
{
    (void)stream;
    (void)pc;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_probing_rate_control(pjmedia_vid_stream *stream,
                                                                void *vid_rate_control)
{
    (void)stream;
    (void)vid_rate_control;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_transport_feedback(pjmedia_vid_stream *stream,
                                                              tfb_store *rx, tfsb_store *tx)
{
    (void)stream;
    (void)rx;
    (void)tx;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_audio_stream(pjmedia_vid_stream *stream,
                                                        pjmedia_stream *audio)
{
    (void)stream;
    (void)audio;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_update_info(pjmedia_vid_stream *stream,
                                                   const pjmedia_vid_stream_info *info,
                                                   unsigned flags)
{
    (void)stream;
    (void)info;
    (void)flags;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_update_non_dyn_codec_params(pjmedia_vid_stream *stream,
                                                                   const vid_rc_params_t *params)
{
    (void)stream;
    (void)params;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_clear_keyframe_request(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_bool_t) pjmedia_vid_stream_get_keyframe_request(const pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_FALSE;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_info(const pjmedia_vid_stream *stream,
                                                pjmedia_vid_stream_info *out)
{
    (void)stream;
    (void)out;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_port(pjmedia_vid_stream *stream, unsigned dir,
                                                pjmedia_port **out)
{
    (void)stream;
    (void)dir;
    (void)out;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_vid_rc_params(const pjmedia_vid_stream *stream,
                                                         vid_strm_params_t *out)
{
    (void)stream;
    (void)out;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_fec_params(const pjmedia_vid_stream *stream,
                                                      pjmedia_vid_stream_fec_param *out)
{
    (void)stream;
    (void)out;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_bool_t) pjmedia_vid_stream_is_all_ltrp_active(const pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_FALSE;
}

PJ_DEF(pj_uint32_t) pjmedia_vid_stream_get_cur_rx_bitrate(pjmedia_vid_stream *stream)
{
    (void)stream;
    return 0;
}

PJ_DEF(pj_uint32_t) pjmedia_vid_stream_get_rx_ema_bitrate(pjmedia_vid_stream *stream)
{
    (void)stream;
    return 0;
}

unsigned vid_stream_check_paused(pjmedia_vid_stream *stream, pjmedia_vid_channel *ch)
{
    (void)stream;
    (void)ch;
    return ch ? ch->paused.load() : VID_STREAM_PAUSE_API;
}

pj_status_t vid_stream_pause_internal(pjmedia_vid_stream *stream, unsigned dir, unsigned reason)
{
    (void)stream;
    (void)dir;
    (void)reason;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_resume_internal(pjmedia_vid_stream *stream, unsigned dir, unsigned reason)
{
    (void)stream;
    (void)dir;
    (void)reason;
    return PJ_ENOTSUP;
}
