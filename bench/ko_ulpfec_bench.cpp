/* ULPFEC per media packet beside a bare XOR of the same bytes: groups of
 * four 160-byte audio packets with one FEC packet each (rate 0.25, bursty
 * masks, as the audio stream runs it). The baseline folds every packet's
 * bytes into one accumulator; ULPFEC adds the media copy, the header
 * fields and the group bookkeeping. */
#include <benchmark/benchmark.h>

#include "ko_bench_ratio.h"

#include <pjmedia/stream/rtp_fec.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned kPacket = 160;
constexpr unsigned kGroup = 4;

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

void BM_BareXor(benchmark::State &state)
{
    std::vector<pj_uint8_t> pkts[kGroup];
    for (unsigned i = 0; i < kGroup; ++i)
        pkts[i] = packet(i);
    pj_uint8_t acc[kPacket];
    unsigned i = 0;
    for (auto _ : state) {
        const pj_uint8_t *p = pkts[i].data();
        if (i == 0) {
            std::memcpy(acc, p, kPacket);
        } else {
            /* A word at a time, as fast as a plain loop gets. */
            for (unsigned b = 0; b < kPacket; b += 8) {
                std::uint64_t x, y;
                std::memcpy(&x, acc + b, 8);
                std::memcpy(&y, p + b, 8);
                x ^= y;
                std::memcpy(acc + b, &x, 8);
            }
        }
        i = (i + 1) % kGroup;
        benchmark::DoNotOptimize(acc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kPacket);
}
BENCHMARK(BM_BareXor);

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
        pkts[i] = packet(i);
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
BENCHMARK(BM_UlpfecPerPacket);

}  // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_with_ratios(&argc, argv, {{"BM_UlpfecPerPacket", "BM_BareXor", 2.0}})
               ? 0
               : 1;
}
