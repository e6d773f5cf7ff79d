/* The video stream's repair requests and the key-frame throttle. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
int vid_stream_send_rtcp_pli(pjmedia_vid_stream *stream)
{
    (void)stream;
    return 0;
}

int vid_stream_send_rtcp_fir(pjmedia_vid_stream *stream)
{
    (void)stream;
    return 0;
}

int vid_stream_send_rtcp_rpsi(pjmedia_vid_stream *stream, pj_uint8_t ltr_index)
{
    (void)stream;
    (void)ltr_index;
    return 4;
}

int vid_stream_send_rtcp_npsi(pjmedia_vid_stream *stream, pj_bool_t ltr_known, pj_uint8_t ltr_index,
                              const pj_uint16_t *list, unsigned cnt)
{
    (void)stream;
    (void)ltr_known;
    (void)ltr_index;
    (void)list;
    (void)cnt;
    return 3;
}

int vid_stream_should_throttle_key_frame(pjmedia_vid_stream *stream, int type, pj_int64_t *elapsed)
{
    (void)stream;
    (void)type;
    (void)elapsed;
    return 1;
}

pj_uint32_t vid_stream_get_key_frame_throttle_threshold(pjmedia_vid_stream *stream)
{
    (void)stream;
    return 1000;
}

int vid_stream_should_send_pli(pjmedia_vid_stream *stream, unsigned missing, unsigned *threshold,
                               pj_bool_t blend)
{
    (void)stream;
    (void)missing;
    (void)threshold;
    (void)blend;
    return 0;
}

pj_status_t vid_stream_request_recovery(pjmedia_vid_stream *stream, unsigned kf_offset,
                                        pj_uint16_t first_seq, pj_bool_t discontinuous)
{
    (void)stream;
    (void)kf_offset;
    (void)first_seq;
    (void)discontinuous;
    return PJ_ENOTSUP;
}
