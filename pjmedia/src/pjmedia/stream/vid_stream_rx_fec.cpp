/* The video stream's FEC intake, recovered packets and probe packets. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
void vid_stream_on_rx_fec(pjmedia_vid_stream *stream, void *pkt, pj_ssize_t size, int pt,
                          pj_uint32_t peer_ssrc)
{
    (void)stream;
    (void)pkt;
    (void)size;
    (void)pt;
    (void)peer_ssrc;
}

void vid_stream_rx_fec_cb(void *user_data, void *pkt, pj_ssize_t size, int pt, pj_uint32_t ssrc)
{
    (void)user_data;
    (void)pkt;
    (void)size;
    (void)pt;
    (void)ssrc;
}

void vid_stream_on_fec_recovered(void *user_data, const pj_uint8_t *pkt, unsigned len)
{
    (void)user_data;
    (void)pkt;
    (void)len;
}
