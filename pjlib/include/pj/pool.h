/* Memory pools and pool factories.
 *
 * A pool hands out memory by bumping a cursor through large blocks and
 * gives every block back at once when it is released. When the factory's
 * policy asks for it, each allocation is followed (and each further block's
 * data preceded) by random padding, so that neighbouring objects lie a
 * random distance apart. */
#ifndef __PJ_POOL_H__
#define __PJ_POOL_H__

#include <pj/list.h>

PJ_BEGIN_DECL

/* Called when a pool cannot supply size bytes. */
typedef void pj_pool_callback(pj_pool_t *pool, pj_size_t size);

typedef struct pj_pool_block
{
    PJ_DECL_LIST_MEMBER(struct pj_pool_block);
    unsigned char *buf;     /* first data byte */
    unsigned char *cur;     /* next free byte, 8-byte aligned */
    unsigned char *end;     /* one past the last byte */
} pj_pool_block;

struct pj_pool_t
{
    PJ_DECL_LIST_MEMBER(struct pj_pool_t);
    char obj_name[PJ_MAX_OBJ_NAME];
    pj_pool_factory *factory;
    void *factory_data;             /* owned by the factory */
    pj_size_t capacity;             /* all blocks, headers included */
    pj_size_t increment_size;       /* 0: the pool never grows */
    pj_pool_block block_list;       /* newest block first */
    pj_size_t random_padding_total;
};

#define PJ_POOL_SIZE (sizeof(struct pj_pool_t))

#ifndef PJ_POOL_ALIGNMENT
#  define PJ_POOL_ALIGNMENT 8
#endif

/* Policy flag: random padding on. */
#define PJ_POOL_FACTORY_RANDOM_PADDING 1u

typedef struct pj_pool_factory_policy
{
    void *(*block_alloc)(pj_pool_factory *factory, pj_size_t size);
    void (*block_free)(pj_pool_factory *factory, void *mem, pj_size_t size);
    pj_pool_callback *callback;
    pj_uint32_t flags;
    pj_size_t padding_mask;         /* applied to each random value */
} pj_pool_factory_policy;

/* Kept for the runtime's exception table; the engine's default policy logs
 * instead of throwing. */
PJ_DECL_DATA(int) PJ_NO_MEMORY_EXCEPTION;
PJ_DECL(int) pj_NO_MEMORY_EXCEPTION(void);

PJ_DECL_DATA(pj_pool_factory_policy) pj_pool_factory_default_policy;
PJ_DECL(const pj_pool_factory_policy *) pj_pool_factory_get_default_policy(void);

struct pj_pool_factory
{
    pj_pool_factory_policy policy;
    pj_pool_t *(*create_pool)(pj_pool_factory *factory, const char *name,
                              pj_size_t initial_size, pj_size_t increment_size);
    void (*release_pool)(pj_pool_factory *factory, pj_pool_t *pool);
    void (*dump_status)(pj_pool_factory *factory, pj_bool_t detail);
    pj_bool_t (*on_block_alloc)(pj_pool_factory *factory, pj_size_t size);
    void (*on_block_free)(pj_pool_factory *factory, pj_size_t size);
    void (*get_stats)(pj_pool_factory *factory, pj_size_t *capacity_total,
                      pj_size_t *padding_total);
};

/* The padding switch is turned on by the call's parameter switch while
 * other threads create and grow pools of the same factory: it is read and
 * written atomically, the mask before the flag. */
PJ_INLINE(pj_bool_t) pj_pool_factory_padding_on(const pj_pool_factory *f)
{
    return (__atomic_load_n(&f->policy.flags, __ATOMIC_ACQUIRE) &
            PJ_POOL_FACTORY_RANDOM_PADDING) != 0;
}
PJ_INLINE(pj_size_t) pj_pool_factory_padding_mask(const pj_pool_factory *f)
{
    return __atomic_load_n(&f->policy.padding_mask, __ATOMIC_RELAXED);
}
/* Turns random padding on with the given mask. */
PJ_DECL(pj_status_t) pj_pool_factory_set_padding(pj_pool_factory *f, pj_size_t mask);

/* Pools. A pool's no-memory handling is its factory's policy callback; the
 * runtime's own files pass a per-pool callback as a fifth argument, which
 * the five-argument form takes and leaves unused. */
PJ_DECL(pj_pool_t *) (pj_pool_create)(pj_pool_factory *factory, const char *name,
                                      pj_size_t initial_size,
                                      pj_size_t increment_size);
PJ_DECL(pj_pool_t *) pj_pool_create5(pj_pool_factory *factory, const char *name,
                                     pj_size_t initial_size,
                                     pj_size_t increment_size,
                                     pj_pool_callback *unused);
#define PJ_POOL_CREATE_PICK_(a1, a2, a3, a4, a5, name, ...) name
#define pj_pool_create(...) \
    PJ_POOL_CREATE_PICK_(__VA_ARGS__, pj_pool_create5, pj_pool_create, ~)(__VA_ARGS__)
PJ_DECL(pj_pool_t *) pj_pool_create_int(pj_pool_factory *factory,
                                        const char *name,
                                        pj_size_t initial_size,
                                        pj_size_t increment_size);
PJ_DECL(pj_status_t) pj_pool_create_with_struct(pj_pool_factory *factory,
                                                pj_pool_t *pool,
                                                const char *name,
                                                pj_size_t initial_size,
                                                pj_size_t increment_size);
PJ_DECL(void) pj_pool_init_int(pj_pool_t *pool, const char *name,
                               pj_size_t increment_size);
PJ_DECL(void) pj_pool_destroy_int(pj_pool_t *pool);
PJ_DECL(void) pj_pool_release(pj_pool_t *pool);
PJ_DECL(void) pj_pool_safe_release(pj_pool_t **ppool);
PJ_DECL(void) pj_pool_reset(pj_pool_t *pool);
PJ_DECL(const char *) pj_pool_getobjname(const pj_pool_t *pool);
PJ_DECL(pj_size_t) pj_pool_get_capacity(pj_pool_t *pool);
PJ_DECL(pj_size_t) pj_pool_get_used_size(pj_pool_t *pool);

PJ_DECL(void *) (pj_pool_alloc)(pj_pool_t *pool, pj_size_t size);
PJ_DECL(void *) pj_pool_calloc(pj_pool_t *pool, pj_size_t count, pj_size_t elem);
PJ_DECL(void *) pj_pool_zalloc(pj_pool_t *pool, pj_size_t size);
PJ_DECL(void *) pj_pool_alloc_from_block(pj_pool_block *block, pj_size_t size);
PJ_DECL(void *) pj_pool_allocate_find(pj_pool_t *pool, pj_size_t size);
PJ_DECL(pj_pool_block *) pj_pool_create_block(pj_pool_t *pool, pj_size_t size);

/* The random padding of one allocation or block of this pool. */
PJ_DECL(pj_size_t) pj_pool_gen_random_padding(pj_pool_t *pool);

/* Most allocations are unpadded and fit the newest block: those bump its
 * cursor here, with no call. Padding, a full block and growth are left to
 * the out-of-line pj_pool_alloc. */
PJ_INLINE(void *) pj_pool_alloc_fast(pj_pool_t *pool, pj_size_t size)
{
    pj_pool_block *block = pool->block_list.next;
    pj_size_t need = (size + (PJ_POOL_ALIGNMENT - 1)) &
                     ~(pj_size_t)(PJ_POOL_ALIGNMENT - 1);
    if (!pj_pool_factory_padding_on(pool->factory) &&
        need >= size && need <= (pj_size_t)(block->end - block->cur)) {
        void *p = block->cur;
        block->cur += need;
        return p;
    }
    return (pj_pool_alloc)(pool, size);
}
#define pj_pool_alloc(pool, size) pj_pool_alloc_fast(pool, size)

/* dir "/" file, terminated, in the pool; NULL when the pool is out. */
PJ_DECL(char *) pj_pool_join_path(pj_pool_t *pool, const char *dir,
                                  const char *file);

#define PJ_POOL_ALLOC_T(pool, type) ((type *)pj_pool_alloc(pool, sizeof(type)))
#define PJ_POOL_ZALLOC_T(pool, type) ((type *)pj_pool_zalloc(pool, sizeof(type)))

PJ_DECL(void) pj_pool_factory_dump(pj_pool_factory *pf, pj_bool_t detail);

/* The caching factory. */
#define PJ_CACHING_POOL_ARRAY_SIZE 16
#define PJ_CACHING_POOL_NO_CLASS PJ_CACHING_POOL_ARRAY_SIZE
#define PJ_CACHING_POOL_BUF_SIZE 512

struct pj_caching_pool
{
    pj_pool_factory factory;
    pj_size_t capacity;             /* bytes held by cached pools */
    pj_size_t max_capacity;         /* 0: no released pool is kept */
    pj_size_t used_count;
    pj_size_t used_size;
    pj_size_t peak_used_size;
    pj_list free_list[PJ_CACHING_POOL_ARRAY_SIZE];
    pj_list used_list;
    char pool_buf[PJ_CACHING_POOL_BUF_SIZE];
    pj_pool_t *pool;                /* "cachingpool", carved from pool_buf */
    pj_lock_t *lock;
    pj_pool_t *struct_pool;         /* pool records come from here when set */
    pj_list struct_free_list;
};

/* Size of each class, smallest first. */
PJ_DECL_DATA(const pj_size_t) pj_caching_pool_class_size[PJ_CACHING_POOL_ARRAY_SIZE];

PJ_DECL(pj_status_t) pj_caching_pool_init(pj_caching_pool *ch_pool,
                                          const pj_pool_factory_policy *policy,
                                          pj_size_t max_capacity);
PJ_DECL(pj_status_t) pj_caching_pool_init2(pj_caching_pool *ch_pool,
                                           const pj_pool_factory_policy *policy,
                                           pj_size_t max_capacity,
                                           pj_pool_factory *struct_factory);
PJ_DECL(void) pj_caching_pool_destroy(pj_caching_pool *ch_pool);

PJ_END_DECL

#endif /* __PJ_POOL_H__ */
