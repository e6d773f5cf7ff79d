/* Cursor pools with optional random padding. */
#include <pj/pool.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/rand.h>
#include <pj/string.h>

#include <stdio.h>

namespace {

// The rounding below masks with kAlign - 1, so the alignment must be a power of two.
constexpr pj_size_t kAlign = PJ_POOL_ALIGNMENT;
constexpr pj_size_t kMaxSize = ~(pj_size_t)0;
/* A new block must hold its header, the worst-case padding and alignment
 * slack on top of the request. */
constexpr pj_size_t kBlockSlack = 48;

inline unsigned char *align_ptr(unsigned char *p)
{
    // Rounds up: with an alignment of 8, address 0x1003 becomes 0x1008, while 0x1008 stays. The
    // result can land past a block's end, so callers clamp it.
    return (unsigned char *)(((pj_size_t)p + (kAlign - 1)) & ~(kAlign - 1));
}

/* Inlined into the block search, which tries every block in turn. */
inline void *take_from_block(pj_pool_block *block, pj_size_t size)
{
    // Without this test, rounding up a size near the maximum would wrap to a tiny value and appear
    // to fit.
    if (size > kMaxSize - kAlign)
        return nullptr;
    // Rounding the size rather than the pointer keeps the cursor aligned for the next request. A
    // size of 0 stays 0: it succeeds without moving the cursor, so the next request gets the same
    // address.
    size = (size + (kAlign - 1)) & ~(kAlign - 1);
    // The cast relies on cur never passing end; a negative difference would turn into a huge free
    // space.
    if ((pj_size_t)(block->end - block->cur) < size)
        return nullptr;
    void *p = block->cur;
    block->cur += size;
    return p;
}

void no_memory(pj_pool_t *pool, pj_size_t size)
{
    // Only reports the failure; each caller still returns null itself if the callback comes back.
    pj_pool_factory *f = pool->factory;
    if (f && f->policy.callback)
        (*f->policy.callback)(pool, size);
}

/* Lays out the first block at mem and makes pool its owner. */
void init_first_block(pj_pool_t *pool, pj_pool_factory *factory,
                      unsigned char *mem, unsigned char *data,
                      pj_size_t initial_size, const char *name,
                      pj_size_t increment_size)
{
    pj_pool_block *block = (pj_pool_block *)mem;
    block->buf = data;
    // The end marks the whole allocation, header included, so end minus the block's address gives
    // back the size needed when freeing.
    block->end = mem + initial_size;
    block->cur = align_ptr(data);
    if (block->cur > block->end)
        block->cur = block->end;

    pool->factory = factory;
    pool->factory_data = nullptr;
    pool->capacity = initial_size;
    pool->random_padding_total = 0;
    pj_list_init(&pool->block_list);
    // Later blocks are also inserted right after the list head, so this one stays at
    // block_list.prev, where reset and destroy look for it.
    pj_list_insert_after(&pool->block_list, block);
    pj_pool_init_int(pool, name, increment_size);
}

} // namespace

PJ_DEF(pj_size_t) pj_pool_gen_random_padding(pj_pool_t *pool)
{
    pj_pool_factory *f = pool->factory;
    // A pool with no increment cannot grow, so padding could make a request fail that would
    // otherwise fit.
    if (!f || !pj_pool_factory_padding_on(f) || pool->increment_size == 0)
        return 0;
    // The mask selects bits of the random number: 0xFF gives 0 to 255, but 0x0C gives only 0, 4, 8
    // or 12.
    return (pj_size_t)(pj_uint32_t)pj_rand() & pj_pool_factory_padding_mask(f);
}

PJ_DEF(pj_status_t) pj_pool_factory_set_padding(pj_pool_factory *f, pj_size_t mask)
{
    if (!f)
        return PJ_EINVAL;
    // The mask is stored before the flag is released, so a thread that reads the flag with acquire
    // order and finds it set also sees this mask. A mask of 0 leaves the flag on but makes the
    // padding 0.
    __atomic_store_n(&f->policy.padding_mask, mask, __ATOMIC_RELAXED);
    __atomic_fetch_or(&f->policy.flags, PJ_POOL_FACTORY_RANDOM_PADDING, __ATOMIC_RELEASE);
    return PJ_SUCCESS;
}

// The parentheses keep a function-like macro of the same name from expanding here.
PJ_DEF(pj_pool_t *) (pj_pool_create)(pj_pool_factory *factory, const char *name,
                                     pj_size_t initial_size,
                                     pj_size_t increment_size)
{
    if (!factory || !factory->create_pool)
        return nullptr;
    return (*factory->create_pool)(factory, name, initial_size, increment_size);
}

PJ_DEF(pj_pool_t *) pj_pool_create5(pj_pool_factory *factory, const char *name,
                                    pj_size_t initial_size,
                                    pj_size_t increment_size,
                                    pj_pool_callback *unused)
{
    PJ_UNUSED_ARG(unused);
    return (pj_pool_create)(factory, name, initial_size, increment_size);
}

// Puts the pool record inside its own first block, right behind the block header, so one
// allocation holds both and freeing that block ends the pool. The initial size must cover both
// structures; an exact fit leaves no room for data.
PJ_DEF(pj_pool_t *) pj_pool_create_int(pj_pool_factory *factory, const char *name,
                                       pj_size_t initial_size,
                                       pj_size_t increment_size)
{
    if (!factory || !factory->policy.block_alloc ||
        initial_size < sizeof(pj_pool_block) + sizeof(pj_pool_t))
        return nullptr;
    unsigned char *mem =
        (unsigned char *)(*factory->policy.block_alloc)(factory, initial_size);
    if (!mem)
        return nullptr;
    pj_pool_t *pool = (pj_pool_t *)(mem + sizeof(pj_pool_block));
    init_first_block(pool, factory, mem,
                     mem + sizeof(pj_pool_block) + sizeof(pj_pool_t),
                     initial_size, name, increment_size);
    return pool;
}

// Here the caller owns the record and the block holds only its header and data, so destroying the
// pool frees the block but not the record.
PJ_DEF(pj_status_t) pj_pool_create_with_struct(pj_pool_factory *factory,
                                               pj_pool_t *pool, const char *name,
                                               pj_size_t initial_size,
                                               pj_size_t increment_size)
{
    if (!factory || !pool || !factory->policy.block_alloc ||
        initial_size < sizeof(pj_pool_block))
        return PJ_EINVAL;
    unsigned char *mem =
        (unsigned char *)(*factory->policy.block_alloc)(factory, initial_size);
    if (!mem)
        return PJ_ENOMEM;
    init_first_block(pool, factory, mem, mem + sizeof(pj_pool_block),
                     initial_size, name, increment_size);
    return PJ_SUCCESS;
}

PJ_DEF(void) pj_pool_init_int(pj_pool_t *pool, const char *name,
                              pj_size_t increment_size)
{
    pool->increment_size = increment_size;
    pool->obj_name[0] = '\0';
    if (!name)
        return;
    /* "%p" stands for the pool's address; the name is never used as a
     * format, so a stray "%" cannot read arguments that are not there. */
    const char *mark = strstr(name, "%p");
    if (!mark) {
        pj_strcpy_s(pool->obj_name, sizeof(pool->obj_name), name);
        return;
    }
    char addr[32];
    snprintf(addr, sizeof(addr), "%p", (void *)pool);
    // Only the first mark is replaced: "rtp%p" for a pool at 0x55d0 becomes "rtp0x55d0" where the
    // library prints addresses that way.
    pj_sprintf_s(pool->obj_name, sizeof(pool->obj_name), "%.*s%s%s",
                 (int)(mark - name), name, addr, mark + 2);
}

PJ_DEF(void *) pj_pool_alloc_from_block(pj_pool_block *block, pj_size_t size)
{
    return take_from_block(block, size);
}

// The size is that of the whole block, header and padding included, not of the usable space.
PJ_DEF(pj_pool_block *) pj_pool_create_block(pj_pool_t *pool, pj_size_t size)
{
    pj_pool_factory *f = pool->factory;
    if (size < sizeof(pj_pool_block)) {
        no_memory(pool, size);
        return nullptr;
    }
    unsigned char *mem = (unsigned char *)(*f->policy.block_alloc)(f, size);
    if (!mem) {
        no_memory(pool, size);
        return nullptr;
    }
    pool->capacity += size;

    pj_pool_block *block = (pj_pool_block *)mem;
    block->end = mem + size;
    pj_size_t pad = pj_pool_gen_random_padding(pool);
    pool->random_padding_total += pad;
    block->buf = mem + sizeof(pj_pool_block) + pad;
    // Padding may use up a small block; clamping leaves it empty instead of giving it a negative
    // free space.
    if (block->buf > block->end)
        block->buf = block->end;
    block->cur = align_ptr(block->buf);
    if (block->cur > block->end)
        block->cur = block->end;

    // Goes to the front, so pj_pool_alloc tries the newest block first.
    pj_list_insert_after(&pool->block_list, block);
    return block;
}

PJ_DEF(void *) pj_pool_allocate_find(pj_pool_t *pool, pj_size_t size)
{
    for (pj_pool_block *b = pool->block_list.next; b != &pool->block_list;
         b = b->next) {
        void *p = take_from_block(b, size);
        if (p)
            return p;
    }

    // A fixed pool ends here, once its existing blocks have been tried.
    if (pool->increment_size == 0) {
        no_memory(pool, size);
        return nullptr;
    }

    pj_size_t mask = pj_pool_factory_padding_mask(pool->factory);
    pj_size_t incr = pool->increment_size;
    // With each term at most a quarter of the range, the sums below cannot wrap.
    if (size > kMaxSize / 4 || mask > kMaxSize / 4 || incr > kMaxSize / 4) {
        no_memory(pool, size);
        return nullptr;
    }
    pj_size_t block_size = incr;
    // Rounds up to whole increments. For incr 1000, size 1500 and mask 255, the need is 1803 and
    // 2803 / 1000 * 1000 gives 2000.
    if (incr < size + mask + kBlockSlack)
        block_size = (size + mask + incr + kBlockSlack) / incr * incr;

    pj_pool_block *block = pj_pool_create_block(pool, block_size);
    // pj_pool_create_block has already reported this failure, so the callback is not called a
    // second time.
    if (!block)
        return nullptr;
    void *p = take_from_block(block, size);
    if (!p)
        no_memory(pool, size);
    return p;
}

PJ_DEF(void *) (pj_pool_alloc)(pj_pool_t *pool, pj_size_t size)
{
    // The padding is added to the request, so it lies behind the returned object and varies the
    // distance to the next one.
    pj_size_t pad = pj_pool_gen_random_padding(pool);
    if (size > kMaxSize - pad - kAlign) {
        no_memory(pool, size);
        return nullptr;
    }
    // Tries the newest block directly; the full search, which may add a block, runs only when that
    // one is too full.
    void *p = take_from_block(pool->block_list.next, size + pad);
    if (!p)
        p = pj_pool_allocate_find(pool, size + pad);
    if (p)
        pool->random_padding_total += pad;
    return p;
}

PJ_DEF(void *) pj_pool_calloc(pj_pool_t *pool, pj_size_t count, pj_size_t size)
{
    // Dividing avoids computing a product that could wrap, and the test for 0 avoids dividing by
    // it. The true size cannot be represented, so the maximum is reported.
    if (size != 0 && count > kMaxSize / size) {
        no_memory(pool, kMaxSize);
        return nullptr;
    }
    void *p = pj_pool_alloc(pool, count * size);
    if (p)
        memset(p, 0, count * size);
    return p;
}

PJ_DEF(void *) pj_pool_zalloc(pj_pool_t *pool, pj_size_t size)
{
    return pj_pool_calloc(pool, 1, size);
}

// Frees every block but the first and rewinds that one, so all pointers handed out earlier become
// invalid. The contents are not cleared.
PJ_DEF(void) pj_pool_reset(pj_pool_t *pool)
{
    pj_pool_factory *f = pool->factory;
    pj_pool_block *first = pool->block_list.prev;
    /* Oldest further block first, the newest last. */
    pj_pool_block *b = first->prev;
    while (b != &pool->block_list) {
        // The link is read before the block holding it is freed.
        pj_pool_block *prev = b->prev;
        pj_list_erase(b);
        if (f->policy.block_free)
            (*f->policy.block_free)(f, b, (pj_size_t)(b->end - (unsigned char *)b));
        b = prev;
    }
    // Rewinds to buf, not to the block's start, so the header and a pool record stored before buf
    // survive.
    first->cur = align_ptr(first->buf);
    if (first->cur > first->end)
        first->cur = first->end;
    pool->capacity = (pj_size_t)(first->end - (unsigned char *)first);
}

PJ_DEF(void) pj_pool_destroy_int(pj_pool_t *pool)
{
    // Leaves just the first block, which is then freed with the size worked out beforehand.
    pj_pool_reset(pool);
    pj_pool_factory *f = pool->factory;
    pj_pool_block *first = pool->block_list.prev;
    pj_size_t size = (pj_size_t)(first->end - (unsigned char *)first);
    /* The record may live inside the first block: nothing of it is read
     * after the block goes. */
    if (f->policy.block_free)
        (*f->policy.block_free)(f, first, size);
}

PJ_DEF(void) pj_pool_release(pj_pool_t *pool)
{
    if (pool && pool->factory && pool->factory->release_pool)
        (*pool->factory->release_pool)(pool->factory, pool);
}

PJ_DEF(void) pj_pool_safe_release(pj_pool_t **ppool)
{
    // The caller's pointer is cleared before the release, as the variable may itself live in the
    // pool's memory. ppool must not be null.
    pj_pool_t *pool = *ppool;
    *ppool = nullptr;
    if (pool)
        pj_pool_release(pool);
}

PJ_DEF(const char *) pj_pool_getobjname(const pj_pool_t *pool)
{
    return pool->obj_name;
}

PJ_DEF(pj_size_t) pj_pool_get_capacity(pj_pool_t *pool)
{
    return pool->capacity;
}

// Counts the record, each block's header and the bytes its cursor has passed, including padding
// behind objects but not the padding before buf.
PJ_DEF(pj_size_t) pj_pool_get_used_size(pj_pool_t *pool)
{
    pj_size_t used = sizeof(pj_pool_t);
    for (pj_pool_block *b = pool->block_list.next; b != &pool->block_list;
         b = b->next)
        used += (pj_size_t)(b->cur - b->buf) + sizeof(pj_pool_block);
    return used;
}

PJ_DEF(char *) pj_pool_join_path(pj_pool_t *pool, const char *dir,
                                 const char *file)
{
    if (!pool || !dir || !file)
        return nullptr;
    pj_size_t dlen = strlen(dir), flen = strlen(file);
    // The 2 covers the separator and the terminator: "rec" and "a.wav" need 3 + 5 + 2 = 10 bytes,
    // with the terminator at index 9. The path lives as long as the pool's memory.
    char *path = (char *)pj_pool_alloc(pool, dlen + flen + 2);
    if (!path)
        return nullptr;
    memcpy(path, dir, dlen);
    path[dlen] = '/';
    memcpy(path + dlen + 1, file, flen);
    path[dlen + 1 + flen] = '\0';
    return path;
}

PJ_DEF(void) pj_pool_factory_dump(pj_pool_factory *pf, pj_bool_t detail)
{
    if (pf && pf->dump_status)
        (*pf->dump_status)(pf, detail);
}
