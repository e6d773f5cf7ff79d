/* A pool without growth over storage the caller provides. */
#ifndef __POOL_STACK_H__
#define __POOL_STACK_H__

#include <pj/pool.h>

PJ_BEGIN_DECL

/* The pool's block header and record are carved from buf; the rest is the
 * pool's data. NULL when buf is too small. */
PJ_DECL(pj_pool_t *) pj_pool_create_on_buf(const char *name, void *buf,
                                           pj_size_t size);

/* Ends a pool made by pj_pool_create_on_buf; the storage stays the caller's. */
PJ_DECL(void) pj_pool_destroy_on_buf(pj_pool_t *pool);

PJ_END_DECL

#endif /* __POOL_STACK_H__ */
