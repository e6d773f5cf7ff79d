/* The video stream's handling of the peer's feedback and of routed events. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
void vid_stream_on_rx_rtcp(void *user_data, void *pkt, pj_ssize_t size, int is_video,
                           pj_uint32_t ssrc)
{
    (void)user_data;
    (void)pkt;
    (void)size;
    (void)is_video;
    (void)ssrc;
}

pj_status_t vid_stream_request_keyframe(pjmedia_vid_stream *stream, int throttle_type,
                                        unsigned reason)
{
    (void)stream;
    (void)throttle_type;
    (void)reason;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_send_keyframe(pjmedia_vid_stream *stream, unsigned reason)
{
    (void)stream;
    (void)reason;
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_handle_event(pjmedia_vid_stream *stream,
                                                    const pjmedia_event *event)
{
    (void)stream;
    (void)event;
    return PJ_ENOTSUP;
}
