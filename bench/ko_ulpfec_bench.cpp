/* ULPFEC per media packet beside a bare XOR of the same bytes: groups of
 * four packets with one FEC packet each (rate 0.25, bursty masks, as the
 * audio stream runs it), at 160-byte audio and 1,200-byte video sizes.
 * The baseline folds every packet's bytes into one accumulator; ULPFEC
 * adds the media copy, the header fields and the group bookkeeping, a
 * fixed cost per packet that weighs most on short audio packets. */
#include <benchmark/benchmark.h>

#include "ko_bench_ratio.h"

#include <pjmedia/stream/rtp_fec.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned kGroup = 4;
typedef std::uint64_t v16 __attribute__((vector_size(16)));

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
    ulpfec_generator *g = nullptr;
    if (ulpfec_generator_create(&g) != PJ_SUCCESS) {
        state.SkipWithError("no generator");
        return;
    }
    ulpfec_generator_set_params(g, pjmedia_rtp_fec_factor_q8(0.25f), kGroup, 1,
                                ULPFEC_MASK_BURSTY);
    std::vector<pj_uint8_t> pkts[kGroup];
    for (unsigned i = 0; i < kGroup; ++i)
        pkts[i] = packet<kPacket>(i);
    unsigned i = 0;
    unsigned fec_bytes = 0;
    for (auto _ : state) {
        const pj_uint8_t *p = pkts[i].data();
        ulpfec_generator_add_packet(g, p, kPacket, 0, PJ_FALSE);
        const pj_uint8_t *d;
        unsigned n;
        while (ulpfec_generator_next_fec(g, &d, &n) == PJ_SUCCESS)
            fec_bytes += n;
        i = (i + 1) % kGroup;
        benchmark::DoNotOptimize(fec_bytes);
        benchmark::ClobberMemory();
    }
    if (fec_bytes == 0 && state.iterations() >= kGroup)
        state.SkipWithError("no FEC packet made");
    ulpfec_generator_destroy(g);
    state.SetBytesProcessed((int64_t)state.iterations() * kPacket);
}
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
