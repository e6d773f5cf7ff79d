/* The video stream's RTCP: compound packets, reports, REMB. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
pj_status_t vid_stream_send_rtcp(pjmedia_vid_stream *stream, pj_uint32_t flags, pj_uint16_t cc_seq,
                                 pj_uint16_t cc_val, const void *tf_data, pj_uint8_t rpsi_index,
                                 pj_uint16_t rpsi_rtp_id, pj_bool_t take_lock)
{
    (void)stream;
    (void)flags;
    (void)cc_seq;
    (void)cc_val;
    (void)tf_data;
    (void)rpsi_index;
    (void)rpsi_rtp_id;
    (void)take_lock;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_send_periodic_rtcp(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_send_remb(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_get_rtt(pjmedia_vid_stream *stream, pj_uint32_t *avg_us,
                               pj_uint32_t *last_us, pj_uint32_t *max_us)
{
    (void)stream;
    (void)avg_us;
    (void)last_us;
    (void)max_us;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_sfu_rtt_hook(pjmedia_vid_stream_sfu_rtt_fn *fn)
{
    (void)fn;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_send_transport_feedback(pjmedia_vid_stream *stream,
                                                               const void *feedback)
{
    (void)stream;
    (void)feedback;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_tf_loss_rate(pjmedia_vid_stream *stream, float loss)
{
    (void)stream;
    (void)loss;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_and_send_flow_control_params(pjmedia_vid_stream *stream,
                                                                        pj_uint32_t bitrate,
                                                                        pj_uint32_t width,
                                                                        pj_uint32_t fps)
{
    (void)stream;
    (void)bitrate;
    (void)width;
    (void)fps;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_peer_flow_control_params(pjmedia_vid_stream *stream,
                                                                    pj_uint32_t bitrate,
                                                                    pj_uint32_t width,
                                                                    pj_uint32_t fps)
{
    (void)stream;
    (void)bitrate;
    (void)width;
    (void)fps;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_ignore_rtcp_rr(pjmedia_vid_stream *stream,
                                                          pj_bool_t value)
{
    (void)stream;
    (void)value;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_probed_bitrate(pjmedia_vid_stream *stream,
                                                          sender_bwe_t *sender_bwe,
                                                          pj_uint32_t value1, pj_uint32_t value2)
{
    (void)stream;
    (void)sender_bwe;
    (void)value1;
    (void)value2;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_announce_vid_pause(pjmedia_vid_stream *stream, unsigned dir,
                                                          pj_bool_t take_lock, unsigned reports)
{
    (void)stream;
    (void)dir;
    (void)take_lock;
    (void)reports;
    return PJ_ENOTSUP;
}
