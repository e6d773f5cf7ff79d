/* The caching pool factory: released pools are kept by size class. */
#include <pj/pool.h>
#include <pj/pool_buf.h>
#include <pj/lock.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

const char *const kSender = "cachpool";
/* A pool that grew past this is never cached. */
constexpr pj_size_t kMaxCachedCapacity = 65536;

inline pj_caching_pool *cp_of(pj_pool_factory *pf)
{
    return (pj_caching_pool *)pf;
}

// Picks the first class that is large enough, which needs the size table to ascend. A request of
// 1000 gives index 2 (1024) and 0 gives index 0; above 65536 there is no class.
pj_size_t class_of(pj_size_t initial_size)
{
    for (pj_size_t i = 0; i < PJ_CACHING_POOL_ARRAY_SIZE; ++i)
        if (pj_caching_pool_class_size[i] >= initial_size)
            return i;
    return PJ_CACHING_POOL_NO_CLASS;
}

// Call with the lock held, since it changes struct_free_list. Without struct_pool the record is
// not touched after the destroy.
void cpool_destroy_pool(pj_caching_pool *cp, pj_pool_t *pool)
{
    pj_pool_destroy_int(pool);
    if (cp->struct_pool) {
        /* The record came from struct_pool; it circulates for reuse. */
        memset(pool, 0, sizeof(*pool));
        pj_list_insert_after(&cp->struct_free_list, pool);
    }
}

// Reuses a released pool of the right class, or makes a new one at the full class size. Everything
// runs under the lock; block hooks called meanwhile take it again on the same thread. Returns null
// when no pool could be made, with used_list unchanged.
pj_pool_t *cpool_create_pool(pj_pool_factory *pf, const char *name,
                             pj_size_t initial_size, pj_size_t increment_size)
{
    pj_caching_pool *cp = cp_of(pf);
    pj_pool_t *pool = nullptr;

    pj_lock_acquire(cp->lock);

    pj_size_t idx = class_of(initial_size);
    if (idx < PJ_CACHING_POOL_ARRAY_SIZE && !pj_list_empty(&cp->free_list[idx])) {
        pool = (pj_pool_t *)cp->free_list[idx].next;
        pj_list_erase(pool);
        pj_pool_init_int(pool, name, increment_size);
        // cp->capacity counts the bytes held in the free lists, so a pool taken out is subtracted,
        // with zero as the floor because the type is unsigned.
        cp->capacity -= (pool->capacity < cp->capacity) ? pool->capacity : cp->capacity;
    } else {
        // Rounding up to the class size lets a pool released later serve any request of its class:
        // one asked for with 1000 is built with 1024 and can be reused for 1024.
        if (idx < PJ_CACHING_POOL_ARRAY_SIZE)
            initial_size = pj_caching_pool_class_size[idx];
        if (cp->struct_pool) {
            pj_pool_t *rec;
            if (!pj_list_empty(&cp->struct_free_list)) {
                rec = (pj_pool_t *)cp->struct_free_list.next;
                pj_list_erase(rec);
            } else {
                rec = (pj_pool_t *)pj_pool_alloc(cp->struct_pool, sizeof(pj_pool_t));
            }
            if (rec) {
                if (pj_pool_create_with_struct(pf, rec, name, initial_size,
                                               increment_size) == PJ_SUCCESS) {
                    pool = rec;
                } else {
                    // The record stays part of struct_pool, so it goes on the free list, cleared,
                    // for the next attempt.
                    memset(rec, 0, sizeof(*rec));
                    pj_list_insert_after(&cp->struct_free_list, rec);
                }
            }
        } else {
            pool = pj_pool_create_int(pf, name, initial_size, increment_size);
        }
        if (!pool) {
            pj_lock_release(cp->lock);
            return nullptr;
        }
    }

    pj_list_insert_before(&cp->used_list, pool);
    // The class index travels with the pool. Release reads it back to choose the list, since the
    // pool may have grown beyond its class by then.
    pool->factory_data = (void *)idx;
    ++cp->used_count;

    pj_lock_release(cp->lock);
    return pool;
}

void cpool_release_pool(pj_pool_factory *pf, pj_pool_t *pool)
{
    if (!pf || !pool)
        return;
    pj_caching_pool *cp = cp_of(pf);

    pj_lock_acquire(cp->lock);

    pj_list_erase(pool);
    if (cp->used_count)
        --cp->used_count;

    // The limit is tested with the capacity before the reset, so a pool that grew is judged by its
    // full size. With 60000 cached and a maximum of 64000, a pool of 4096 is destroyed, as 64096
    // is over.
    if (pool->capacity > kMaxCachedCapacity ||
        cp->capacity + pool->capacity > cp->max_capacity) {
        cpool_destroy_pool(cp, pool);
    } else {
        // Reset before adding to cp->capacity, so that what is counted is the capacity the pool
        // keeps while cached.
        pj_pool_reset(pool);
        pj_size_t idx = (pj_size_t)pool->factory_data;
        if (idx < PJ_CACHING_POOL_ARRAY_SIZE) {
            // Goes in at the head, where creation takes from, so the pool released last is reused
            // first.
            pj_list_insert_after(&cp->free_list[idx], pool);
            cp->capacity += pool->capacity;
        } else {
            cpool_destroy_pool(cp, pool);
        }
    }

    pj_lock_release(cp->lock);
}

void cpool_dump_status(pj_pool_factory *pf, pj_bool_t detail)
{
    pj_caching_pool *cp = cp_of(pf);
    if (pj_log_get_level() < 3)
        return;

    pj_lock_acquire(cp->lock);

    pj_log_3(kSender, " Dumping caching pool:");
    pj_log_3(kSender, "   Capacity=%zu, max_capacity=%zu, used_cnt=%zu",
             cp->capacity, cp->max_capacity, cp->used_count);
    if (detail) {
        pj_size_t total_used = 0, total_capacity = 0, total_padding = 0;
        pj_log_3(kSender, "  Dumping all active pools:");
        for (pj_pool_t *p = (pj_pool_t *)cp->used_list.next;
             p != (pj_pool_t *)&cp->used_list; p = p->next) {
            pj_size_t used = pj_pool_get_used_size(p);
            pj_size_t cap = pj_pool_get_capacity(p);
            pj_log_3(kSender,
                     "   %16s: %8zu of %8zu (%zu%%) used, %8zu used on randomization",
                     pj_pool_getobjname(p), used, cap, cap ? used * 100 / cap : 0,
                     p->random_padding_total);
            total_used += used;
            total_capacity += cap;
            total_padding += p->random_padding_total;
        }
        if (total_capacity) {
            pj_log_3(kSender,
                     "  Total %9zu of %9zu (%zu %%) used! Memory spent on random %zu",
                     total_used, total_capacity, total_used * 100 / total_capacity,
                     total_padding);
        }
    }

    pj_lock_release(cp->lock);
}

/* Pools of one factory grow and shrink on many threads at once, so the
 * totals are kept under the factory's lock; it is re-entrant because
 * creating and releasing a pool already hold it when a block comes or goes. */
pj_bool_t cpool_on_block_alloc(pj_pool_factory *pf, pj_size_t size)
{
    pj_caching_pool *cp = cp_of(pf);
    pj_lock_acquire(cp->lock);
    cp->used_size += size;
    if (cp->used_size > cp->peak_used_size)
        cp->peak_used_size = cp->used_size;
    pj_lock_release(cp->lock);
    return PJ_TRUE;
}

void cpool_on_block_free(pj_pool_factory *pf, pj_size_t size)
{
    pj_caching_pool *cp = cp_of(pf);
    pj_lock_acquire(cp->lock);
    // Stops at zero, since an unsigned total would otherwise wrap to a huge value.
    cp->used_size -= (size < cp->used_size) ? size : cp->used_size;
    pj_lock_release(cp->lock);
}

void cpool_get_stats(pj_pool_factory *pf, pj_size_t *capacity_total,
                     pj_size_t *padding_total)
{
    pj_caching_pool *cp = cp_of(pf);
    pj_size_t cap = 0, pad = 0;
    pj_lock_acquire(cp->lock);
    for (pj_pool_t *p = (pj_pool_t *)cp->used_list.next;
         p != (pj_pool_t *)&cp->used_list; p = p->next) {
        cap += p->capacity;
        pad += p->random_padding_total;
    }
    pj_lock_release(cp->lock);
    if (capacity_total)
        *capacity_total = cap;
    if (padding_total)
        *padding_total = pad;
}

} // namespace

// Entries must ascend for class_of. The last one equals kMaxCachedCapacity; a larger class would
// build pools too big for release to keep.
PJ_DEF_DATA(const pj_size_t) pj_caching_pool_class_size[PJ_CACHING_POOL_ARRAY_SIZE] = {
    256, 512, 1024, 2048, 4096, 8192, 12288, 16384,
    20480, 24576, 28672, 32768, 40960, 49152, 57344, 65536,
};

PJ_DEF(pj_status_t) pj_caching_pool_init2(pj_caching_pool *cp,
                                          const pj_pool_factory_policy *policy,
                                          pj_size_t max_capacity,
                                          pj_pool_factory *struct_factory)
{
    if (!cp)
        return PJ_EINVAL;
    memset(cp, 0, sizeof(*cp));
    cp->max_capacity = max_capacity;
    pj_list_init(&cp->used_list);
    pj_list_init(&cp->struct_free_list);
    for (auto &l : cp->free_list)
        pj_list_init(&l);

    // If this pool cannot be made, struct_pool stays null and creation falls back to
    // pj_pool_create_int.
    if (struct_factory)
        cp->struct_pool = pj_pool_create(struct_factory, "pool_struct_pool", 1000, 1000);

    cp->factory.policy = policy ? *policy : pj_pool_factory_default_policy;
    cp->factory.create_pool = &cpool_create_pool;
    cp->factory.release_pool = &cpool_release_pool;
    cp->factory.dump_status = &cpool_dump_status;
    cp->factory.on_block_alloc = &cpool_on_block_alloc;
    cp->factory.on_block_free = &cpool_on_block_free;
    cp->factory.get_stats = &cpool_get_stats;

    // The lock is allocated from a pool inside cp itself, so it does not count toward this
    // factory's totals, and cp must stay at the same address until it is destroyed.
    cp->pool = pj_pool_create_on_buf("cachingpool", cp->pool_buf, sizeof(cp->pool_buf));
    if (!cp->pool)
        return PJ_ENOMEM;
    return pj_lock_create_recursive_mutex(cp->pool, "cachingpool", &cp->lock);
}

PJ_DEF(pj_status_t) pj_caching_pool_init(pj_caching_pool *cp,
                                         const pj_pool_factory_policy *policy,
                                         pj_size_t max_capacity)
{
    return pj_caching_pool_init2(cp, policy, max_capacity, nullptr);
}

// Order matters: pools go first, while their records and the lock still exist, then the lock, then
// the pool the lock was made from. The lists are walked without the lock, so no other thread may
// still be using the factory.
PJ_DEF(void) pj_caching_pool_destroy(pj_caching_pool *cp)
{
    for (auto &l : cp->free_list) {
        while (!pj_list_empty(&l)) {
            pj_pool_t *p = (pj_pool_t *)l.next;
            pj_list_erase(p);
            pj_pool_destroy_int(p);
        }
    }
    while (!pj_list_empty(&cp->used_list)) {
        pj_pool_t *p = (pj_pool_t *)cp->used_list.next;
        pj_list_erase(p);
        if (pj_log_get_level() >= 4)
            pj_log_4(p->obj_name, "Pool is not released by application, releasing now");
        pj_pool_destroy_int(p);
    }
    cp->used_count = 0;
    cp->capacity = 0;

    if (cp->lock) {
        pj_lock_destroy(cp->lock);
        // A null mutex takes the old lock's place, so cp->lock does not keep pointing at a
        // destroyed one.
        pj_lock_create_null_mutex(nullptr, "cachingpool", &cp->lock);
    }
    if (cp->struct_pool) {
        // Free records live in struct_pool memory, so the list is emptied before that memory goes.
        pj_list_init(&cp->struct_free_list);
        pj_pool_release(cp->struct_pool);
        cp->struct_pool = nullptr;
    }
    if (cp->pool) {
        pj_pool_destroy_on_buf(cp->pool);
        cp->pool = nullptr;
    }
}
