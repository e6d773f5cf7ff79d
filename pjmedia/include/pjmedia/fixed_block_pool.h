/* Fixed-block pool: blocks of one size carved from a single area that is
 * allocated once from a memory pool, so a user cycling through a bounded
 * number of same-sized buffers never allocates while it runs.
 *
 * Free blocks are chained through their own first bytes (last freed, first
 * reused). Every pointer given back and every link followed is checked to
 * be a block of this pool. No lock: the owner serialises use. */
#ifndef __FIXED_BLOCK_POOL_H__
#define __FIXED_BLOCK_POOL_H__

#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct fixed_block_pool
{
    pj_uint32_t block_size;     /* requested size rounded up to 4, at least 8 */
    pj_uint32_t block_count;
    pj_uint8_t *base;           /* block_size * block_count bytes */
    void *free_head;            /* first free block, or NULL */
} fixed_block_pool;

/* block_count blocks of block_size bytes (0 to 8 give 8, larger sizes are
 * rounded up to a multiple of 4). PJ_EINVAL without a memory pool or out
 * pointer, or for a count of 0; PJ_ETOOBIG when the area would not fit in
 * 32 bits; PJ_ENOMEM when an allocation fails. */
PJ_DECL(pj_status_t) fixed_block_pool_create(pj_pool_t *pool,
                                             pj_uint32_t block_count,
                                             pj_uint32_t block_size,
                                             fixed_block_pool **p_fbp);

/* Empties the pool so that later allocations fail; the memory goes with the
 * memory pool it came from. */
PJ_DECL(pj_status_t) fixed_block_pool_destroy(fixed_block_pool *fbp);

/* PJ_ENOMEM when no block is free; PJ_EBUG when the head block's link does
 * not lead to a block of this pool (the free list is left as it is). The
 * block's first bytes still hold the old link. */
PJ_DECL(pj_status_t) fixed_block_pool_alloc(fixed_block_pool *fbp, void **p_block);

/* PJ_EINVAL when the pointer is not the start of a block of this pool;
 * PJ_EINVALIDOP when the block is already free. */
PJ_DECL(pj_status_t) fixed_block_pool_free(fixed_block_pool *fbp, void *block);

/* Whether ptr is the start of one of the pool's blocks. */
PJ_DECL(pj_bool_t) fixed_block_pool_owns(const fixed_block_pool *fbp,
                                         const void *ptr);

PJ_END_DECL

#endif /* __FIXED_BLOCK_POOL_H__ */
