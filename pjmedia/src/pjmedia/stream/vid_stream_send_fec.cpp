/* The video stream's FEC packets and audio piggyback. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
unsigned vid_stream_fec_packet_count(pjmedia_vid_stream *stream, pj_bool_t key_frame,
                                     unsigned pkt_cnt)
{
    (void)stream;
    (void)key_frame;
    (void)pkt_cnt;
    return 0;
}

pj_status_t vid_stream_send_fec_packets(pjmedia_vid_stream *stream)
{
    (void)stream;
    return PJ_ENOTSUP;
}
