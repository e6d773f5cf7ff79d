/* The audio codec manager.
 *
 * The media endpoint embeds one manager; the manager owns a pool and a
 * recursive mutex from the endpoint's pool factory, which the codec
 * factories registered with it later draw from. */
#ifndef __PJMEDIA_CODEC_H__
#define __PJMEDIA_CODEC_H__

#include <pjmedia/types.h>
#include <pj/pool.h>

PJ_BEGIN_DECL

typedef struct pjmedia_codec_mgr
{
    pj_pool_factory *pf;
    pj_pool_t *pool;            /* "codec-mgr" */
    pj_mutex_t *mutex;          /* recursive */
} pjmedia_codec_mgr;

/* Zeroes mgr, then creates its pool and mutex. PJ_EINVAL without mgr or
 * factory, PJ_ENOMEM without a pool, or the mutex's error (nothing is left
 * behind on failure). */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_init(pjmedia_codec_mgr *mgr,
                                            pj_pool_factory *pf);

/* Destroys the mutex and releases the pool; mgr is zeroed and may be
 * initialised again. PJ_EINVAL without mgr. */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_destroy(pjmedia_codec_mgr *mgr);

PJ_END_DECL

#endif /* __PJMEDIA_CODEC_H__ */
