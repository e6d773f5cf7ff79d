/* The audio codec manager. */
#include <pjmedia/codec.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/string.h>

PJ_DEF(pj_status_t) pjmedia_codec_mgr_init(pjmedia_codec_mgr *mgr, pj_pool_factory *pf)
{
    if (!mgr || !pf)
        return PJ_EINVAL;
    pj_bzero(mgr, sizeof(*mgr));
    mgr->pf = pf;
    mgr->pool = pj_pool_create(pf, "codec-mgr", 256, 256);
    if (!mgr->pool)
        return PJ_ENOMEM;
    pj_status_t status = pj_mutex_create_recursive(mgr->pool, "codec-mgr", &mgr->mutex);
    if (status != PJ_SUCCESS) {
        pj_pool_release(mgr->pool);
        pj_bzero(mgr, sizeof(*mgr));
        return status;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_mgr_destroy(pjmedia_codec_mgr *mgr)
{
    if (!mgr)
        return PJ_EINVAL;
    if (mgr->mutex)
        pj_mutex_destroy(mgr->mutex);
    if (mgr->pool)
        pj_pool_release(mgr->pool);
    pj_bzero(mgr, sizeof(*mgr));
    return PJ_SUCCESS;
}
