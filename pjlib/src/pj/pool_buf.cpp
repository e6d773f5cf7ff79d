/* Pools carved from a caller's buffer. */
#include <pj/pool_buf.h>

namespace {

/* The buffer handed to the next block_alloc of this thread, once. */
thread_local void *pending_buf = nullptr;
thread_local pj_size_t pending_size = 0;

void *buf_block_alloc(pj_pool_factory *factory, pj_size_t size)
{
    PJ_UNUSED_ARG(factory);
    void *buf = pending_buf;
    // A second request finds pending_buf already null, so a pool made here cannot grow past the
    // caller's buffer.
    if (!buf || size > pending_size)
        return nullptr;
    pending_buf = nullptr;
    return buf;
}

/* The storage stays the caller's. */
void buf_block_free(pj_pool_factory *factory, void *mem, pj_size_t size)
{
    PJ_UNUSED_ARG(factory);
    PJ_UNUSED_ARG(mem);
    PJ_UNUSED_ARG(size);
}

void buf_no_memory(pj_pool_t *pool, pj_size_t size)
{
    (*pj_pool_factory_default_policy.callback)(pool, size);
}

pj_pool_factory buf_factory = {
    { &buf_block_alloc, &buf_block_free, &buf_no_memory, 0, 0 },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

PJ_DEF(pj_pool_t *) pj_pool_create_on_buf(const char *name, void *buf,
                                          pj_size_t size)
{
    if (!buf || size == 0)
        return nullptr;
    // The mask works only for an alignment that is a power of two. With an alignment of 8, an
    // address ending in 5 gives mis 5 and skip 3, and a buffer of 3 bytes or fewer is then used
    // up.
    pj_size_t mis = (pj_size_t)buf & (PJ_POOL_ALIGNMENT - 1);
    if (mis) {
        pj_size_t skip = PJ_POOL_ALIGNMENT - mis;
        if (size <= skip)
            return nullptr;
        buf = (char *)buf + skip;
        size -= skip;
    }
    pending_buf = buf;
    pending_size = size;
    pj_pool_t *pool = pj_pool_create_int(&buf_factory, name, size, 0);
    // Clears the hand-off even when creation failed before taking the block, so a later pool on
    // this thread cannot pick up a stale buffer.
    pending_buf = nullptr;
    return pool;
}

PJ_DEF(void) pj_pool_destroy_on_buf(pj_pool_t *pool)
{
    if (pool)
        pj_pool_destroy_int(pool);
}
