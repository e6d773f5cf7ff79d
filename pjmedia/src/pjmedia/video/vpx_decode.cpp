/* The VPX codec's decode path and reference operations. */
#include "vpx_codec_priv.h"

PJ_DEF(pj_status_t) ko_vpx_decoder_open(ko_vpx_codec *)
{
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) ko_vpx_decode(pjmedia_vid_codec *, pj_size_t, pjmedia_frame[], unsigned,
                                  pjmedia_frame *)
{
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) ko_vpx_get_frame_info(pjmedia_vid_codec *, unsigned, const pj_uint8_t *,
                                          pj_size_t, pjmedia_vid_frame_info *)
{
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) ko_vpx_get_reference_index(pjmedia_vid_codec *, unsigned, pj_uint8_t *)
{
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) ko_vpx_ack_reference_frame(pjmedia_vid_codec *, unsigned, pj_uint8_t,
                                               pj_uint16_t)
{
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) ko_vpx_hold_ltr(pjmedia_vid_codec *, pj_uint8_t, pj_uint16_t *)
{
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) ko_vpx_get_reference_frame(pjmedia_vid_codec *, pj_bool_t *, pj_uint8_t *,
                                               pj_uint16_t *, pj_bool_t *)
{
    return PJ_ENOTSUP;
}

PJ_DEF(pj_bool_t) ko_vpx_is_ltr_usable(pjmedia_vid_codec *, pj_uint8_t, pj_uint16_t)
{
    return PJ_FALSE;
}
