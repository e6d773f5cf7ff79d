/* ULPFEC per media packet beside a bare XOR of the same bytes: groups of
 * four packets with one FEC packet each (rate 0.25, bursty masks, as the
 * audio stream runs it), at 160-byte audio and 1,200-byte video sizes.
 * The baseline folds every packet's bytes, header included, into one
 * accumulator: the least any FEC of them must do. ULPFEC runs what the
 * stream runs per packet, through the sender's operations: add the
 * packet, then take every FEC packet it completed. Its fixed cost per
 * packet weighs most on short audio packets. */
#include <benchmark/benchmark.h>

#include "ko_bench_ratio.h"

#include <pjmedia/stream/rtp_fec.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned kGroup = 4;
typedef std::uint64_t v16 __attribute__((vector_size(16)));

struct Env
{
    pj_caching_pool cp;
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

template <unsigned kPacket>
std::vector<pj_uint8_t> packet(unsigned i)
{
    std::vector<pj_uint8_t> p(kPacket);
    for (unsigned b = 0; b < kPacket; ++b)
        p[b] = (pj_uint8_t)(b * 31 + i);
    p[0] = 0x80;
    p[1] = 0x80 | 120;      /* each packet one frame */
    /* Every group is the same four sequence numbers: the generator starts
     * a new group after each FEC packet, and nothing is written into the
     * packets while timed. */
    p[2] = 0;
    p[3] = (pj_uint8_t)i;
    return p;
}

template <unsigned kPacket>
void BM_BareXor(benchmark::State &state)
{
    std::vector<pj_uint8_t> pkts[kGroup];
    for (unsigned i = 0; i < kGroup; ++i)
        pkts[i] = packet<kPacket>(i);
    pj_uint8_t acc[kPacket];
    unsigned i = 0;
    for (auto _ : state) {
        const pj_uint8_t *p = pkts[i].data();
        if (i == 0) {
            std::memcpy(acc, p, kPacket);
        } else {
            /* 16 bytes a register, as the generator's own XOR does. */
            for (unsigned b = 0; b < kPacket; b += 16) {
                v16 x, y;
                std::memcpy(&x, acc + b, 16);
                std::memcpy(&y, p + b, 16);
                x ^= y;
                std::memcpy(acc + b, &x, 16);
            }
        }
        i = (i + 1) % kGroup;
        benchmark::DoNotOptimize(acc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kPacket);
}
BENCHMARK_TEMPLATE(BM_BareXor, 160);
BENCHMARK_TEMPLATE(BM_BareXor, 1200);

template <unsigned kPacket>
void BM_UlpfecPerPacket(benchmark::State &state)
{
    pj_pool_t *pool = pj_pool_create(&env().cp.factory, "bench_fec", 1000, 1000, nullptr);
    const pjmedia_rtp_fec_params params{0.25f, kGroup, 1, 2};
    pjmedia_rtp_fec_sender *s = nullptr;
    if (!pool || pjmedia_rtp_fec_sender_create(&params, pool, &s) != PJ_SUCCESS || !s) {
        state.SkipWithError("no sender");
        if (pool)
            pj_pool_release(pool);
        return;
    }
    std::vector<pj_uint8_t> pkts[kGroup];
    for (unsigned i = 0; i < kGroup; ++i)
        pkts[i] = packet<kPacket>(i);
    unsigned i = 0;
    unsigned fec_bytes = 0;
    for (auto _ : state) {
        const pj_uint8_t *p = pkts[i].data();
        s->op->add_packet(s, p, kPacket - 12, 12, 0, PJ_FALSE);
        while (s->op->fec_available(s)) {
            const pj_uint8_t *d;
            unsigned n;
            if (s->op->get_fec_packet(s, &d, &n) != PJ_SUCCESS)
                break;
            fec_bytes += n;
        }
        i = (i + 1) % kGroup;
        benchmark::DoNotOptimize(fec_bytes);
        benchmark::ClobberMemory();
    }
    if (fec_bytes == 0 && state.iterations() >= kGroup)
        state.SkipWithError("no FEC packet made");
    s->op->destroy(s);
    pj_pool_release(pool);
    state.SetBytesProcessed((int64_t)state.iterations() * kPacket);
}
/* Header-only packets: the per-packet cost with no payload to XOR, the
 * floor under the ratio at any size. */
BENCHMARK_TEMPLATE(BM_UlpfecPerPacket, 12);
BENCHMARK_TEMPLATE(BM_UlpfecPerPacket, 160);
BENCHMARK_TEMPLATE(BM_UlpfecPerPacket, 1200);

}  // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_with_ratios(&argc, argv,
                                     {{"BM_UlpfecPerPacket<160>", "BM_BareXor<160>", 2.0},
                                      {"BM_UlpfecPerPacket<1200>", "BM_BareXor<1200>", 2.0}})
               ? 0
               : 1;
}
