/* The hybrid codec: sub-codecs of several formats behind one instance. */
#include <pjmedia/video/hybrid_codec.h>

PJ_DEF(pj_status_t) pjmedia_codec_hybrid_init(pjmedia_vid_codec_mgr *mgr, pj_pool_factory *pf)
{
    PJ_UNUSED_ARG(mgr);
    PJ_UNUSED_ARG(pf);
    return PJ_ENOTSUP;
}

PJ_DEF(pj_status_t) pjmedia_codec_hybrid_deinit(void)
{
    return PJ_SUCCESS;
}
