/* The test pool factory whose chosen pool runs out at a chosen allocation. */
#include "ko_fail_pool.h"

#include <pj/errno.h>

#include <cstdlib>

namespace {

constexpr pj_size_t kAlign = PJ_POOL_ALIGNMENT;

pj_size_t align_up(pj_size_t n)
{
    return (n + kAlign - 1) & ~(kAlign - 1);
}

ko_fail_pool_factory *of(pj_pool_factory *pf)
{
    return reinterpret_cast<ko_fail_pool_factory *>(pf);
}

void *block_alloc(pj_pool_factory *, pj_size_t size)
{
    return std::malloc(size);
}

void block_free(pj_pool_factory *pf, void *mem, pj_size_t)
{
    ko_fail_pool_factory *f = of(pf);
    if (f->hold) {
        *static_cast<void **>(mem) = f->held;
        f->held = mem;
        return;
    }
    std::free(mem);
}

/* Only the limited pool can run out; it is one block, so what it handed
 * out is its budget less the room left. */
void on_no_memory(pj_pool_t *pool, pj_size_t size)
{
    ko_fail_pool_factory *f = of(pool->factory);
    if (pool != f->limited_pool || f->refused)
        return;
    pj_pool_block *b = pool->block_list.next;
    pj_size_t left = (pj_size_t)(b->end - b->cur);
    pj_size_t used = f->budget - left;
    f->refused = PJ_TRUE;
    /* A request no pool could meet (a size overflow) ends the runs. */
    f->next_budget = size > ((pj_size_t)1 << 30) ? f->budget : used + align_up(size);
}

pj_pool_t *create_pool(pj_pool_factory *pf, const char *name, pj_size_t initial,
                       pj_size_t increment)
{
    ko_fail_pool_factory *f = of(pf);
    pj_pool_t *pool;
    if (f->created++ == f->limited) {
        /* Block header and pool record first, then exactly the budget. */
        pj_size_t head = align_up(sizeof(pj_pool_block) + sizeof(pj_pool_t));
        pool = pj_pool_create_int(pf, name, head + f->budget, 0);
        if (pool)
            f->limited_pool = pool;
    } else {
        pool = pj_pool_create_int(pf, name, initial, increment);
    }
    if (pool)
        ++f->live;
    return pool;
}

void release_pool(pj_pool_factory *pf, pj_pool_t *pool)
{
    ko_fail_pool_factory *f = of(pf);
    if (pool == f->limited_pool)
        f->limited_pool = nullptr;
    --f->live;
    pj_pool_destroy_int(pool);
}

} // namespace

pj_status_t ko_fail_pool_factory_create(ko_fail_pool_factory *f, unsigned limited)
{
    if (!f)
        return PJ_EINVAL;
    *f = ko_fail_pool_factory{};
    f->base.policy.block_alloc = &block_alloc;
    f->base.policy.block_free = &block_free;
    f->base.policy.callback = &on_no_memory;
    f->base.create_pool = &create_pool;
    f->base.release_pool = &release_pool;
    f->limited = limited;
    f->runs = 1;
    return PJ_SUCCESS;
}

pj_status_t ko_fail_pool_factory_destroy(ko_fail_pool_factory *f)
{
    if (!f)
        return PJ_EINVAL;
    if (f->live)
        return PJ_EBUSY;
    while (f->held) {
        void *next = *static_cast<void **>(f->held);
        std::free(f->held);
        f->held = next;
    }
    return PJ_SUCCESS;
}

pj_bool_t ko_fail_pool_next_run(ko_fail_pool_factory *f)
{
    if (!f || !f->refused || f->next_budget <= f->budget)
        return PJ_FALSE;
    f->budget = f->next_budget;
    f->refused = PJ_FALSE;
    f->created = 0;
    ++f->runs;
    return PJ_TRUE;
}
