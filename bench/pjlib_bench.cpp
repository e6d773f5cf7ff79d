/* The engine's pool beside the stock pool and malloc, and the cost of one
 * log line beside one snprintf of the same line. */
#include <benchmark/benchmark.h>

#include <pj/lock.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <stdio.h>
#include <stdlib.h>

/* The stock pool, built under ko_stock_ names (bench/stock_pool.cmake). Its
 * records are opaque here: their layout is the stock headers'. */
extern "C" {
void ko_stock_pj_caching_pool_init(void *cp, const void *policy,
                                   pj_size_t max_capacity);
void *ko_stock_pj_pool_create(void *factory, const char *name,
                              pj_size_t initial_size, pj_size_t increment_size,
                              void *callback);
void *ko_stock_pj_pool_alloc(void *pool, pj_size_t size);
void ko_stock_pj_pool_reset(void *pool);
void ko_stock_pj_pool_release(void *pool);
pj_status_t ko_stock_pj_lock_create_simple_mutex(void *pool, const char *name,
                                                 pj_lock_t **lock);
}

namespace {

/* Where the stock factory's lock comes from. */
pj_pool_t *g_lock_pool = nullptr;

struct Runtime
{
    Runtime()
    {
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 1 << 20);
        g_lock_pool = pj_pool_create(&cp.factory, "stock-locks", 1000, 1000);
        ko_stock_pj_caching_pool_init(stock_cp, nullptr, 1 << 20);
    }
    pj_caching_pool cp;
    /* The stock caching pool record (under 1 KB); its factory comes first. */
    alignas(64) unsigned char stock_cp[8192];
};

Runtime &runtime()
{
    static Runtime rt;
    return rt;
}

} // namespace

/* The stock factory's lock, from one of the engine's pools: the same lock
 * code as the engine's factory uses. */
extern "C" pj_status_t ko_stock_pj_lock_create_simple_mutex(void *pool,
                                                            const char *name,
                                                            pj_lock_t **lock)
{
    (void)pool;
    return pj_lock_create_simple_mutex(g_lock_pool, name, lock);
}

namespace {

struct OwnPool
{
    static void *create()
    {
        return pj_pool_create(&runtime().cp.factory, "bench", 4000, 4000);
    }
    static void *alloc(void *pool, pj_size_t size)
    {
        return pj_pool_alloc((pj_pool_t *)pool, size);
    }
    static void reset(void *pool) { pj_pool_reset((pj_pool_t *)pool); }
    static void release(void *pool) { pj_pool_release((pj_pool_t *)pool); }
};

struct StockPool
{
    static void *create()
    {
        return ko_stock_pj_pool_create(runtime().stock_cp, "bench", 4000, 4000, nullptr);
    }
    static void *alloc(void *pool, pj_size_t size)
    {
        return ko_stock_pj_pool_alloc(pool, size);
    }
    static void reset(void *pool) { ko_stock_pj_pool_reset(pool); }
    static void release(void *pool) { ko_stock_pj_pool_release(pool); }
};

constexpr int kAllocsPerPool = 64;

/* A pool's life as the engine lives it: made, filled, given back. */
template <typename Pool>
void BM_PoolAlloc(benchmark::State &state)
{
    const pj_size_t size = (pj_size_t)state.range(0);
    for (auto _ : state) {
        void *p = Pool::create();
        for (int i = 0; i < kAllocsPerPool; ++i)
            benchmark::DoNotOptimize(Pool::alloc(p, size));
        Pool::release(p);
    }
    state.SetItemsProcessed(state.iterations() * kAllocsPerPool);
}
BENCHMARK_TEMPLATE(BM_PoolAlloc, OwnPool)->Arg(16);
BENCHMARK_TEMPLATE(BM_PoolAlloc, StockPool)->Arg(16);
BENCHMARK_TEMPLATE(BM_PoolAlloc, OwnPool)->Arg(128);
BENCHMARK_TEMPLATE(BM_PoolAlloc, StockPool)->Arg(128);
BENCHMARK_TEMPLATE(BM_PoolAlloc, OwnPool)->Arg(1024);
BENCHMARK_TEMPLATE(BM_PoolAlloc, StockPool)->Arg(1024);

/* The allocation alone: one pool, reset when a block's worth is used. */
template <typename Pool>
void BM_PoolAllocOnly(benchmark::State &state)
{
    const pj_size_t size = (pj_size_t)state.range(0);
    const int per_reset = (int)(3000 / size);
    void *p = Pool::create();
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Pool::alloc(p, size));
        if (++n == per_reset) {
            Pool::reset(p);
            n = 0;
        }
    }
    Pool::release(p);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_PoolAllocOnly, OwnPool)->Arg(16);
BENCHMARK_TEMPLATE(BM_PoolAllocOnly, StockPool)->Arg(16);
BENCHMARK_TEMPLATE(BM_PoolAllocOnly, OwnPool)->Arg(128);
BENCHMARK_TEMPLATE(BM_PoolAllocOnly, StockPool)->Arg(128);

void BM_PoolAllocPadded(benchmark::State &state)
{
    pj_caching_pool &cp = runtime().cp;
    cp.factory.policy.padding_mask = 8 * 16 - 8;
    cp.factory.policy.flags |= PJ_POOL_FACTORY_RANDOM_PADDING;
    for (auto _ : state) {
        pj_pool_t *p = pj_pool_create(&cp.factory, "bench", 4000, 4000);
        for (int i = 0; i < kAllocsPerPool; ++i)
            benchmark::DoNotOptimize(pj_pool_alloc(p, (pj_size_t)state.range(0)));
        pj_pool_release(p);
    }
    cp.factory.policy.flags &= ~PJ_POOL_FACTORY_RANDOM_PADDING;
    state.SetItemsProcessed(state.iterations() * kAllocsPerPool);
}
BENCHMARK(BM_PoolAllocPadded)->Arg(128);

void BM_Malloc(benchmark::State &state)
{
    const size_t size = (size_t)state.range(0);
    void *ptrs[kAllocsPerPool];
    for (auto _ : state) {
        for (int i = 0; i < kAllocsPerPool; ++i) {
            ptrs[i] = malloc(size);
            benchmark::DoNotOptimize(ptrs[i]);
        }
        for (int i = 0; i < kAllocsPerPool; ++i)
            free(ptrs[i]);
    }
    state.SetItemsProcessed(state.iterations() * kAllocsPerPool);
}
BENCHMARK(BM_Malloc)->Arg(16)->Arg(128)->Arg(1024);

void discard(int, const char *, int) {}

/* The default decoration with the level prefix, on the wall clock. */
void BM_LogLine(benchmark::State &state)
{
    runtime();
    pj_log_func *prev = pj_log_get_log_func();
    pj_log_set_log_func(&discard);
    pj_log_set_decor(0xe6f0);
    pj_log_set_level(4);
    for (auto _ : state)
        PJ_LOG(4, ("ko_call", "call state changed %d -> %d, result=%s", 3, 4, "Connected"));
    pj_log_set_log_func(prev);
}
BENCHMARK(BM_LogLine);

/* The same whole line, prefix included, from one snprintf: the yardstick
 * of a log line's cost. */
void BM_SnprintfLine(benchmark::State &state)
{
    char line[PJ_LOG_MAX_SIZE];
    int hour = 12, min = 34, sec = 56, msec = 789;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hour);
        int n = snprintf(line, sizeof(line),
                         "L%d: %02d:%02d:%02d.%03d %22s  call state changed %d -> %d, "
                         "result=%s\n",
                         4, hour, min, sec, msec, "ko_call", 3, 4, "Connected");
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_SnprintfLine);

void BM_LogLineDropped(benchmark::State &state)
{
    runtime();
    pj_log_set_level(3);
    for (auto _ : state)
        PJ_LOG(4, ("ko_call", "call state changed %d -> %d", 3, 4));
    pj_log_set_level(4);
}
BENCHMARK(BM_LogLineDropped);

} // namespace

BENCHMARK_MAIN();
