/* Pool allocation against malloc, and the cost of one formatted log line. */
#include <benchmark/benchmark.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <stdlib.h>
#include <vector>

namespace {

struct Runtime
{
    Runtime()
    {
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 1 << 20);
    }
    pj_caching_pool cp;
};

Runtime &runtime()
{
    static Runtime rt;
    return rt;
}

constexpr int kAllocsPerPool = 64;

void BM_PoolAlloc(benchmark::State &state)
{
    const pj_size_t size = (pj_size_t)state.range(0);
    pj_caching_pool &cp = runtime().cp;
    for (auto _ : state) {
        pj_pool_t *p = pj_pool_create(&cp.factory, "bench", 4000, 4000);
        for (int i = 0; i < kAllocsPerPool; ++i)
            benchmark::DoNotOptimize(pj_pool_alloc(p, size));
        pj_pool_release(p);
    }
    state.SetItemsProcessed(state.iterations() * kAllocsPerPool);
}
BENCHMARK(BM_PoolAlloc)->Arg(16)->Arg(128)->Arg(1024);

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
