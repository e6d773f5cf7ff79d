/* The video stream's encoder changes, encoder MTU, send hook and zero-rate
 * signature. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
PJ_DEF(pj_status_t) pjmedia_vid_stream_set_pending_encode_param(pjmedia_vid_stream *stream,
                                                                const pjmedia_format *enc_fmt,
                                                                const vid_common_params_t *common_param,
                                                                const vid_encoder_params_t *encoder_param)
{
    (void)stream;
    (void)enc_fmt;
    (void)common_param;
    (void)encoder_param;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_change_encode_mtu(pjmedia_vid_stream *stream, unsigned mtu, int af)
{
    (void)stream;
    (void)mtu;
    (void)af;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_apply_pending_encode_param(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}

void vid_stream_on_packet_sent(void *user_data, const void *pkt, pj_size_t size, int pt)
{
    (void)user_data;
    (void)pkt;
    (void)size;
    (void)pt;
}

pj_status_t vid_stream_update_zero_rate(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}
