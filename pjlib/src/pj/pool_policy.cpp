/* The default pool policy: blocks from the process heap. */
#include <pj/pool.h>
#include <pj/log.h>

#include <stdlib.h>

PJ_DEF_DATA(int) PJ_NO_MEMORY_EXCEPTION;

PJ_DEF(int) pj_NO_MEMORY_EXCEPTION(void)
{
    return PJ_NO_MEMORY_EXCEPTION;
}

static void *default_block_alloc(pj_pool_factory *factory, pj_size_t size)
{
    if (factory->on_block_alloc && !(*factory->on_block_alloc)(factory, size))
        return nullptr;
    void *p = malloc(size);
    if (!p && factory->on_block_free)
        (*factory->on_block_free)(factory, size);
    return p;
}

static void default_block_free(pj_pool_factory *factory, void *mem, pj_size_t size)
{
    if (factory->on_block_free)
        (*factory->on_block_free)(factory, size);
    free(mem);
}

/* Nothing above the pool catches an exception, so running out is logged and
 * the allocation yields NULL, which every caller checks. */
static void default_pool_callback(pj_pool_t *pool, pj_size_t size)
{
    PJ_UNUSED_ARG(size);
    if (pj_log_get_level() >= 1)
        pj_log_1(pool && pool->obj_name[0] ? pool->obj_name : "pjlib",
                 "PJLIB/No memory");
}

PJ_DEF_DATA(pj_pool_factory_policy) pj_pool_factory_default_policy = {
    &default_block_alloc,
    &default_block_free,
    &default_pool_callback,
    0,
    0,
};

PJ_DEF(const pj_pool_factory_policy *) pj_pool_factory_get_default_policy(void)
{
    return &pj_pool_factory_default_policy;
}
