/* The audio device layer: its process-wide initialisation.
 *
 * The layer is initialised by reference count; the first initialisation
 * registers the layer's error texts and keeps the pool factory that its
 * device factories will draw from, the last shutdown forgets it. */
#ifndef __PJMEDIA_AUDIODEV_AUDIODEV_H__
#define __PJMEDIA_AUDIODEV_AUDIODEV_H__

#include <pjmedia-audiodev/errno.h>
#include <pj/pool.h>

PJ_BEGIN_DECL

/* PJ_EINVAL without a factory; 0 otherwise, also when already initialised
 * (the count goes up, the factory of the first call stays). */
PJ_DECL(pj_status_t) pjmedia_aud_subsys_init(pj_pool_factory *pf);

/* Drops one reference; PJMEDIA_EAUD_INIT when the layer is not initialised. */
PJ_DECL(pj_status_t) pjmedia_aud_subsys_shutdown(void);

/* The factory of the initialised layer, NULL when it is not initialised. */
PJ_DECL(pj_pool_factory *) pjmedia_aud_subsys_get_pool_factory(void);

/* Re-reads the device list of every registered device factory:
 * PJMEDIA_EAUD_INIT when the layer is not initialised. No factory is
 * registered in this build, so the list stays empty; refreshes are
 * counted. */
PJ_DECL(pj_status_t) pjmedia_aud_dev_refresh(void);
PJ_DECL(unsigned) pjmedia_aud_dev_refresh_count(void);

PJ_END_DECL

#endif /* __PJMEDIA_AUDIODEV_AUDIODEV_H__ */
