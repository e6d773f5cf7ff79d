/* The jitter buffer's put and get of one 20 ms frame (750-byte slots,
 * capacity 100, histogram discarding) beside a plain ring of frames that
 * copies the same bytes in and out. The buffer is held to 10x the ring;
 * the ratio is printed after the run. */
#include <pjmedia/stream/jbuf.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ko_bench_ratio.h"

namespace {

const unsigned kSlot = 750;
const unsigned kCapacity = 100;
const unsigned kPayload = 120;

pj_uint64_t g_ms = 1000;

void bench_clock(void *, pj_timestamp *now) { now->u64 = g_ms; }

struct Env
{
    pj_caching_pool cp;
    pj_pool_t *pool = nullptr;
    Env()
    {
        pj_log_set_level(1);
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
    }
};

Env &env()
{
    static Env e;
    return e;
}

void BM_jbuf_put_get(benchmark::State &state)
{
    pj_pool_t *pool = pj_pool_create(&env().cp.factory, "bench_jb", 4000, 4000, nullptr);
    pjmedia_jbuf *jb = nullptr;
    if (!pool || pjmedia_jbuf_create(pool, "jb", kSlot, 20, 16000, kCapacity, 100, 0, 30, 100,
                                     5, 1.5f, 25, PJ_FALSE, PJ_FALSE, PJ_FALSE,
                                     &jb) != PJ_SUCCESS) {
        state.SkipWithError("create failed");
        return;
    }
    (void)pjmedia_jbuf_set_clock(jb, &bench_clock, nullptr, 1000);
    (void)pjmedia_jbuf_set_adaptive(jb, 0, 0, 80);
    (void)pjmedia_jbuf_set_discard(jb, PJMEDIA_JB_DISCARD_HISTOGRAM);
    std::vector<pj_uint8_t> payload(kPayload, 0x4B), out(kSlot);
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    f.buf = payload.data();
    f.size = payload.size();
    f.bit_info = 4;
    int seq = 0;
    for (auto _ : state) {
        f.seq = (pj_uint32_t)seq;
        f.timestamp.u64 = (pj_uint64_t)seq * 320;
        (void)pjmedia_jbuf_put_frame3(jb, seq, &f, PJ_FALSE);
        pj_size_t got = 0;
        pj_uint8_t type = 0;
        int s = 0;
        (void)pjmedia_jbuf_get_frame3(jb, out.data(), out.size(), &got, &type, nullptr, nullptr,
                                      &s);
        benchmark::DoNotOptimize(out.data());
        g_ms += 20;
        seq = (seq + 1) & 0xFFFF;
    }
    (void)pjmedia_jbuf_destroy(jb);
    pj_pool_release(pool);
}

/* The baseline: frames copied into and out of fixed slots of a ring. */
void BM_plain_ring(benchmark::State &state)
{
    std::vector<pj_uint8_t> slots(kSlot * kCapacity);
    std::vector<pj_size_t> sizes(kCapacity);
    std::vector<pj_uint8_t> payload(kPayload, 0x4B), out(kSlot);
    unsigned head = 0, count = 0;
    for (auto _ : state) {
        unsigned w = (head + count) % kCapacity;
        std::memcpy(&slots[(size_t)w * kSlot], payload.data(), payload.size());
        sizes[w] = payload.size();
        ++count;
        std::memcpy(out.data(), &slots[(size_t)head * kSlot], sizes[head]);
        head = (head + 1) % kCapacity;
        --count;
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_jbuf_put_get);
BENCHMARK(BM_plain_ring);

} // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_with_ratios(&argc, argv, {{"BM_jbuf_put_get", "BM_plain_ring", 10.0}})
               ? 0
               : 1;
}
