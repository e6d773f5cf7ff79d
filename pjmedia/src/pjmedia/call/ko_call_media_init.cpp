/* The engine's media endpoint and audio codecs. */
#include "ko_call_media_init.h"

#include <pj/errno.h>

PJ_DEF(pj_status_t) init_media_endpt_and_codecs(pj_pool_factory *factory,
                                                pjmedia_endpt **endpt)
{
    if (!factory || !endpt)
        return PJ_EINVAL;
    pjmedia_endpt *created = nullptr;
    pj_status_t status = pjmedia_endpt_create(factory, nullptr, KO_CALL_ENDPT_WORKERS,
                                              &created);
    if (status != PJ_SUCCESS)
        return status;
    /* The endpoint's codec manager is the only codec registry so far; the
     * audio codec factories register with it when they exist. */
    *endpt = created;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) destroy_media_endpt_and_codecs(pjmedia_endpt *endpt)
{
    if (!endpt)
        return PJ_EINVAL;
    return pjmedia_endpt_destroy(endpt);
}
