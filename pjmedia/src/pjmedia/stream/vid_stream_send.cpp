/* The video stream's send path: captured frames become RTP. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
pj_status_t vid_stream_put_frame(pjmedia_port *port, pjmedia_frame *frame)
{
    (void)port;
    (void)frame;
    return PJ_ENOTSUP;
}
