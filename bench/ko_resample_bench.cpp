/* One 20 ms frame through the resampler beside the bare library calls it
 * wraps (to float, one process at the fixed ratio, back to 16 bits), 48 to
 * 16 kHz and 16 to 48 kHz, with the medium sinc the sound port asks for.
 * The resampler is held to 1.1x; the ratio is printed after the run. */
#include "ko_bench_env.h"
#include <pjmedia/audio/resample.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <math.h>

#include <vector>

#include "ko_bench_ratio.h"

namespace {

using ko_bench::env;

// A 1 kHz sine peaking at 12000, well inside 16 bits. 20 ms holds exactly 20 cycles (960 samples
// of 48 per cycle, or 320 of 16), so feeding the same frame repeatedly makes a continuous tone.
std::vector<pj_int16_t> tone(unsigned n, unsigned rate)
{
    std::vector<pj_int16_t> s(n);
    for (unsigned i = 0; i < n; ++i)
        s[i] = (pj_int16_t)lround(12000 * sin(2 * M_PI * 1000 * i / rate));
    return s;
}

void bare(benchmark::State &state, unsigned rate_in, unsigned rate_out)
{
    // A fiftieth of a second: 48 to 16 kHz gives 960 in, 320 out and a ratio of 1/3.
    const unsigned in_n = rate_in / 50, out_n = rate_out / 50;
    const double ratio = (double)out_n / in_n;
    int err = 0;
    SRC_STATE *src = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
    if (!src || src_set_ratio(src, ratio)) {
        state.SkipWithError("src_new");
        return;
    }
    const std::vector<pj_int16_t> in = tone(in_n, rate_in);
    // The spare 16 floats cover the 8 extra frames offered to src_process below, so a pass
    // yielding slightly more than out_n stays in bounds.
    std::vector<float> fin(in_n), fout(out_n + 16);
    std::vector<pj_int16_t> out(out_n);
    for (auto _ : state) {
        src_short_to_float_array(in.data(), fin.data(), (int)in_n);
        // Zeroing leaves end_of_input at 0, so the converter treats the passes as one stream and
        // keeps its filter history.
        SRC_DATA d{};
        d.data_in = fin.data();
        d.data_out = fout.data();
        d.input_frames = in_n;
        d.output_frames = out_n + 8;
        d.src_ratio = ratio;
        src_process(src, &d);
        // Converts out_n samples whatever output_frames_gen says, keeping the work per pass
        // constant; fout starts zeroed, so a short first pass still reads defined values.
        src_float_to_short_array(fout.data(), out.data(), (int)out_n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    src_delete(src);
}

void ours(benchmark::State &state, unsigned rate_in, unsigned rate_out)
{
    pj_pool_t *pool = pj_pool_create(&env().cp.factory, "bench_rs", 4000, 4000);
    pjmedia_resample *r = nullptr;
    if (!pool || pjmedia_resample_create(pool, PJ_TRUE, PJ_FALSE, 1, rate_in, rate_out,
                                         rate_in / 50, &r) != PJ_SUCCESS) {
        state.SkipWithError("create");
        return;
    }
    const std::vector<pj_int16_t> in = tone(rate_in / 50, rate_in);
    // The run call takes no lengths: both buffers must match the rates and the input frame size
    // given at creation.
    std::vector<pj_int16_t> out(rate_out / 50);
    for (auto _ : state) {
        pjmedia_resample_run(r, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Destroyed before the pool it was created from is released.
    pjmedia_resample_destroy(r);
    pj_pool_release(pool);
}

void BM_Bare_48_to_16(benchmark::State &state) { bare(state, 48000, 16000); }
void BM_Resample_48_to_16(benchmark::State &state) { ours(state, 48000, 16000); }
void BM_Bare_16_to_48(benchmark::State &state) { bare(state, 16000, 48000); }
void BM_Resample_16_to_48(benchmark::State &state) { ours(state, 16000, 48000); }
// main pairs these benchmarks by name string, so a rename must be made there too.
BENCHMARK(BM_Bare_48_to_16);
BENCHMARK(BM_Resample_48_to_16);
BENCHMARK(BM_Bare_16_to_48);
BENCHMARK(BM_Resample_16_to_48);

}  // namespace

int main(int argc, char **argv)
{
    env();
    return ko_bench::run_with_ratios(&argc, argv,
                                     {{"BM_Resample_48_to_16", "BM_Bare_48_to_16", 1.1},
                                      {"BM_Resample_16_to_48", "BM_Bare_16_to_48", 1.1}})
               ? 0
               : 1;
}
