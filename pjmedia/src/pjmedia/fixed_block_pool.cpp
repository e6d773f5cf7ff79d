/* Fixed-block pool. */
#include <pjmedia/fixed_block_pool.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <stdint.h>

namespace {

const char *const kSender = "fixed_block_pool";

/* The link slot is the first 8 bytes of a block; a pointer always fits. */
constexpr pj_uint32_t kMinBlock = 8;
static_assert(sizeof(void *) <= kMinBlock, "a link must fit in a block");

/* Blocks are only 4-byte aligned (12-byte blocks are common), so a link is
 * never read or stored through a pointer-typed access. */
void *load_link(const void *block)
{
    void *next;
    pj_memcpy(&next, block, sizeof(next));
    return next;
}

void store_link(void *block, void *next)
{
    pj_memcpy(block, &next, sizeof(next));
}

pj_size_t area_size(const fixed_block_pool *fbp)
{
    return (pj_size_t)fbp->block_size * fbp->block_count;
}

/* Walks at most block_count links, stopping at one that leaves the pool,
 * so a corrupted list can neither loop nor be followed outside the area. */
bool is_free(const fixed_block_pool *fbp, const void *block)
{
    void *p = fbp->free_head;
    for (pj_uint32_t i = 0; p && i < fbp->block_count; ++i) {
        if (p == block)
            return true;
        p = load_link(p);
        if (p && !fixed_block_pool_owns(fbp, p))
            return false;
    }
    return false;
}

} // namespace

PJ_DEF(pj_bool_t) fixed_block_pool_owns(const fixed_block_pool *fbp,
                                        const void *ptr)
{
    if (!fbp || !fbp->base || !ptr || fbp->block_size == 0)
        return PJ_FALSE;
    uintptr_t p = (uintptr_t)ptr;
    uintptr_t base = (uintptr_t)fbp->base;
    if (p < base || p - base >= area_size(fbp))
        return PJ_FALSE;
    return (p - base) % fbp->block_size == 0 ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_status_t) fixed_block_pool_create(pj_pool_t *pool, pj_uint32_t block_count,
                                            pj_uint32_t block_size,
                                            fixed_block_pool **p_fbp)
{
    if (!pool || !p_fbp || block_count == 0)
        return PJ_EINVAL;

    /* Both the rounding and the product are checked in 64 bits: a wrapped
     * size would give a small area that the blocks then run past. */
    pj_uint64_t size = block_size <= kMinBlock ? kMinBlock
                                               : ((pj_uint64_t)block_size + 3) & ~(pj_uint64_t)3;
    pj_uint64_t total = size * block_count;
    if (size > UINT32_MAX || total > UINT32_MAX) {
        if (pj_log_get_level() >= 2)
            pj_log_2(kSender, "fixed_block_pool_create %u blocks of %u bytes is too big",
                     block_count, block_size);
        return PJ_ETOOBIG;
    }

    fixed_block_pool *fbp = PJ_POOL_ZALLOC_T(pool, fixed_block_pool);
    if (!fbp)
        return PJ_ENOMEM;
    fbp->block_size = (pj_uint32_t)size;
    fbp->block_count = block_count;
    fbp->base = (pj_uint8_t *)pj_pool_alloc(pool, (pj_size_t)total);
    if (!fbp->base) {
        if (pj_log_get_level() >= 2)
            pj_log_2(kSender, "fixed_block_pool_create no memory for %u blocks of %u bytes",
                     block_count, fbp->block_size);
        return PJ_ENOMEM;
    }

    /* Chained in address order, so the first allocations come out in it. */
    for (pj_uint32_t i = 0; i < block_count; ++i) {
        pj_uint8_t *block = fbp->base + (pj_size_t)i * fbp->block_size;
        store_link(block, i + 1 < block_count ? block + fbp->block_size : nullptr);
    }
    fbp->free_head = fbp->base;
    *p_fbp = fbp;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) fixed_block_pool_destroy(fixed_block_pool *fbp)
{
    if (!fbp)
        return PJ_EINVAL;
    fbp->free_head = nullptr;
    fbp->base = nullptr;
    fbp->block_count = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) fixed_block_pool_alloc(fixed_block_pool *fbp, void **p_block)
{
    if (!fbp || !p_block)
        return PJ_EINVAL;
    void *head = fbp->free_head;
    if (!head)
        return PJ_ENOMEM;
    void *next = load_link(head);
    if (next && !fixed_block_pool_owns(fbp, next)) {
        if (pj_log_get_level() >= 1)
            pj_log_1(kSender, "fixed_block_pool_alloc corrupt free list: %p links to %p",
                     head, next);
        return PJ_EBUG;
    }
    fbp->free_head = next;
    *p_block = head;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) fixed_block_pool_free(fixed_block_pool *fbp, void *block)
{
    if (!fbp)
        return PJ_EINVAL;
    if (!fixed_block_pool_owns(fbp, block)) {
        if (pj_log_get_level() >= 2)
            pj_log_2(kSender, "fixed_block_pool_free %p is not a block of this pool", block);
        return PJ_EINVAL;
    }
    /* A block on the list twice would later be handed to two users. */
    if (is_free(fbp, block)) {
        if (pj_log_get_level() >= 1)
            pj_log_1(kSender, "fixed_block_pool_free %p is already free", block);
        return PJ_EINVALIDOP;
    }
    store_link(block, fbp->free_head);
    fbp->free_head = block;
    return PJ_SUCCESS;
}
