/* The VPX codec's factory, configuration and lifecycle. */
#include "vpx_codec_priv.h"

#include <pjmedia/video/vpx_codec.h>

PJ_DEF(pj_status_t) pjmedia_codec_vpx_init(pjmedia_vid_codec_mgr *mgr, pj_pool_factory *pf)
{
    PJ_UNUSED_ARG(mgr);
    PJ_UNUSED_ARG(pf);
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_codec_vpx_deinit(void)
{
    return PJ_SUCCESS;
}
