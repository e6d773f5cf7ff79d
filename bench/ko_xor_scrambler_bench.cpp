/* The scrambler on a 1,200-byte media packet beside a plain XOR loop over
 * the same bytes: the cost of the keystream steps, the prefix and the move
 * over what any XOR pass costs. */
#include <benchmark/benchmark.h>

#include "ko_bench_ratio.h"

#include <pjmedia/transport/ko_xor_scrambler.h>

#include <cstdint>
#include <vector>

namespace {

constexpr size_t kPacket = 1200;
const voip_xor_cipher_params_t kPrm = {VOIP_XOR_CIPHER_DEFAULT_P1, VOIP_XOR_CIPHER_DEFAULT_P2, 1};

std::vector<pj_uint8_t> packet()
{
    std::vector<pj_uint8_t> p(kPacket + KO_XOR_PREFIX_MAX_LEN);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = (pj_uint8_t)(i * 31);
    return p;
}

void BM_PlainXor(benchmark::State &state)
{
    std::vector<pj_uint8_t> buf = packet();
    /* One fixed key word over every 4-byte group: the scrambler's pass
     * without its keystream step, prefix and move. */
    const pj_uint32_t key = 0x9e3779b9u;
    pj_uint8_t *p = buf.data();
    for (auto _ : state) {
        for (size_t i = 0; i < kPacket; i += 4) {
            p[i] ^= (pj_uint8_t)(key >> 24);
            p[i + 1] ^= (pj_uint8_t)(key >> 16);
            p[i + 2] ^= (pj_uint8_t)(key >> 8);
            p[i + 3] ^= (pj_uint8_t)key;
        }
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kPacket);
}
BENCHMARK(BM_PlainXor);

void BM_Scramble(benchmark::State &state)
{
    std::vector<pj_uint8_t> buf = packet();
    pj_uint32_t x = 0x12345678u;
    for (auto _ : state) {
        pj_size_t out = 0;
        /* The buffer's first 1,200 bytes are scrambled each time: whatever
         * they hold, the work is the same. */
        ko_xor_scramble(&x, buf.data(), buf.size(), kPacket, &kPrm, &out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kPacket);
}
BENCHMARK(BM_Scramble);

void BM_Descramble(benchmark::State &state)
{
    std::vector<pj_uint8_t> buf = packet();
    pj_uint32_t x = 0x12345678u;
    pj_size_t len = 0;
    ko_xor_scramble(&x, buf.data(), buf.size(), kPacket, &kPrm, &len);
    for (auto _ : state) {
        pj_size_t skip = 0;
        /* Descrambling in place twice over would give garbage, not a
         * failure: the prefix stays intact, so every pass does full work. */
        ko_xor_descramble(buf.data(), len, 0, &kPrm, &skip);
        benchmark::DoNotOptimize(skip);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kPacket);
}
BENCHMARK(BM_Descramble);

}  // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_with_ratios(&argc, argv,
                                     {{"BM_Scramble", "BM_PlainXor", 3.0},
                                      {"BM_Descramble", "BM_PlainXor", 3.0}})
               ? 0
               : 1;
}
