/* The VPX codec's encode path: frame decisions, packets, LTR store and
 * restore. */
#include "vpx_codec_priv.h"

PJ_DEF(pj_status_t) ko_vpx_encode_begin(pjmedia_vid_codec *, const pjmedia_vid_encode_opt *,
                                        const pjmedia_frame *, unsigned, pjmedia_frame *,
                                        pj_bool_t *)
{
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) ko_vpx_encode_more(pjmedia_vid_codec *, unsigned, pjmedia_frame *,
                                       pj_bool_t *)
{
    return PJ_ENOTSUP;
}
