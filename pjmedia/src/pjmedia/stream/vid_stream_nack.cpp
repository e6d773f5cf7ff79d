/* NACK and NPSI answers of the encoding stream. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
pj_status_t vid_stream_process_vid_nacks(pjmedia_vid_stream *stream, const pj_uint16_t *list,
                                         unsigned cnt, pj_bool_t ltrp_possible,
                                         pj_uint8_t ltr_index, pj_uint16_t ltr_rtp_id)
{
    (void)stream;
    (void)list;
    (void)cnt;
    (void)ltrp_possible;
    (void)ltr_index;
    (void)ltr_rtp_id;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_resend_oob_nack(pjmedia_vid_stream *stream, const pj_uint16_t *list,
                                       unsigned cnt)
{
    (void)stream;
    (void)list;
    (void)cnt;
    return PJ_ENOTSUP;
}
