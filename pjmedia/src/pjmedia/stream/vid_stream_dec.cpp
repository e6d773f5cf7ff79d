/* The video stream's decoding port: frames out of the jitter buffer. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
pj_status_t vid_stream_get_frame(pjmedia_port *port, pjmedia_frame *frame)
{
    (void)port;
    (void)frame;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_decode_frame(pjmedia_vid_stream *stream, pjmedia_frame *out)
{
    (void)stream;
    (void)out;
    return PJ_ENOTSUP;
}
