/* A pool factory for tests that makes one pool run out at a chosen
 * allocation.
 *
 * A growing pool serves small requests from the slack of its last block
 * without asking its factory, so counting block requests would never fail
 * some allocations. Instead the limited pool is one block that holds just
 * the bytes the allocations before the chosen one took: the first run
 * gives it none, so its 1st allocation fails; when an allocation fails the
 * factory learns how much had been handed out and how much was asked, so
 * the next run's block fits exactly one more allocation. Run N therefore
 * fails allocation N, until a run asks for nothing it cannot have:
 *
 *   ko_fail_pool_factory f;
 *   ko_fail_pool_factory_create(&f, 0);
 *   do {
 *       pj_pool_t *p = pj_pool_create(&f.base, "t", 512, 512);
 *       ... run, check the status and the result ...
 *       pj_pool_release(p);
 *   } while (ko_fail_pool_next_run(&f));
 *   ko_fail_pool_factory_destroy(&f);
 *
 * The limited pool is the one created as number `limited` (from 0) of a
 * run (KO_FAIL_POOL_NONE: none); the others grow as usual. Blocks come
 * from the heap, so ASan sees every one that a run fails to release. With
 * hold set, released blocks are freed only by destroy, so records of two
 * runs never share an address. Not thread-safe. */
#ifndef KO_FAIL_POOL_H
#define KO_FAIL_POOL_H

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

#define KO_FAIL_POOL_NONE 0xFFFFFFFFu

typedef struct ko_fail_pool_factory
{
    pj_pool_factory base;       /* first: what the code under test gets */
    unsigned limited;           /* creation number of the pool that runs out */
    pj_size_t budget;           /* bytes that pool hands out this run */
    unsigned runs;              /* runs started, the current one included */
    unsigned created;           /* pools created in this run */
    unsigned live;              /* pools not yet released */
    pj_pool_t *limited_pool;    /* while it lives */
    pj_bool_t refused;          /* the limited pool refused an allocation */
    pj_size_t next_budget;      /* what fits that allocation too */
    pj_bool_t hold;             /* keep released blocks until destroy */
    void *held;                 /* those blocks, chained through their first word */
} ko_fail_pool_factory;

/* Ready for run 1, whose limited pool has room for nothing. PJ_EINVAL
 * without f. */
pj_status_t ko_fail_pool_factory_create(ko_fail_pool_factory *f, unsigned limited);

/* Frees the held blocks. PJ_EBUSY while a pool of f lives (nothing is
 * freed then), else 0. */
pj_status_t ko_fail_pool_factory_destroy(ko_fail_pool_factory *f);

/* After a run: PJ_TRUE, with the next run armed to fail one allocation
 * later, when this run's limited pool refused one; PJ_FALSE when the run
 * got everything it asked for (or never made the limited pool). */
pj_bool_t ko_fail_pool_next_run(ko_fail_pool_factory *f);

PJ_END_DECL

#endif /* KO_FAIL_POOL_H */
