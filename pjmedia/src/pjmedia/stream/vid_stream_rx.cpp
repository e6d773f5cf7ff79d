/* The video stream's receive path: RTP into the jitter buffer. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
void vid_stream_on_rx_packet(pjmedia_vid_stream *stream, void *pkt, pj_ssize_t size, int pt,
                             pj_uint32_t peer_ssrc, pj_bool_t is_recovered, pj_bool_t is_oob_nack,
                             pj_bool_t is_replay)
{
    (void)stream;
    (void)pkt;
    (void)size;
    (void)pt;
    (void)peer_ssrc;
    (void)is_recovered;
    (void)is_oob_nack;
    (void)is_replay;
}

void vid_stream_rx_rtp_cb(void *user_data, void *pkt, pj_ssize_t size, int pt, pj_uint32_t ssrc)
{
    (void)user_data;
    (void)pkt;
    (void)size;
    (void)pt;
    (void)ssrc;
}

void vid_stream_rx_oob_nack_cb(void *user_data, void *pkt, pj_ssize_t size, int pt,
                               pj_uint32_t ssrc)
{
    (void)user_data;
    (void)pkt;
    (void)size;
    (void)pt;
    (void)ssrc;
}

void vid_stream_rx_vp8_watch_cb(void *user_data, void *pkt, pj_ssize_t size, int pt,
                                pj_uint32_t ssrc)
{
    (void)user_data;
    (void)pkt;
    (void)size;
    (void)pt;
    (void)ssrc;
}
