/* The echo canceller per 10 ms block (one played and one captured frame
 * through the front-end: delay buffer, latency frame, back-end) beside the
 * bare library doing the same work: the samples scaled to float, the
 * reverse and forward calls, the result scaled back. Manual time: the
 * "cpu" column is that of both sides. */
#include "ko_bench_env.h"
#include "ko_bench_ratio.h"

#include <pjmedia/audio/echo.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <math.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

namespace {

using ko_bench::env;

/* A second of a far end (tone bursts over noise) and the microphone hearing
 * it 40 ms late at half level with some near-end noise; both sides cycle
 * through the same blocks. */
struct Signal
{
    std::vector<pj_int16_t> far, mic;
    explicit Signal(unsigned rate)
    {
        std::mt19937 rng(1);
        std::normal_distribution<double> noise(0, 300);
        far.resize(rate);
        mic.resize(rate);
        for (unsigned i = 0; i < rate; ++i) {
            double burst = (i / (rate / 5)) % 2 ? 1.0 : 0.2;
            far[i] = (pj_int16_t)(burst * (4000 * sin(2 * M_PI * 310 * i / rate) + noise(rng)));
        }
        const unsigned d = rate * 40 / 1000;
        for (unsigned i = 0; i < rate; ++i)
            mic[i] = (pj_int16_t)(far[(i + rate - d) % rate] / 2 + noise(rng) / 10);
    }
};

pjmedia_echo_settings settings()
{
    pjmedia_echo_settings s{};
    s.options = PJMEDIA_ECHO_USE_SW_ECHO | PJMEDIA_ECHO_USE_WEBRTC;
    s.kind = PJMEDIA_ECHO_KIND_WEBRTC_AEC;
    s.nlp_mode = 1;
    return s;
}

pj_int16_t to_sample(float v)
{
    float s = v * 32768.0f;
    if (s >= 32767.0f)
        return 32767;
    if (s <= -32768.0f)
        return -32768;
    return (pj_int16_t)s;
}

/* The bare library as the back-end drives it. */
struct Bare
{
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig cfg;
    std::vector<float> near_buf, far_buf;

    explicit Bare(unsigned rate) : cfg((int)rate, 1), near_buf(rate / 100), far_buf(rate / 100)
    {
        webrtc::Config config;
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        apm.reset(webrtc::AudioProcessing::Create(config));
        webrtc::ProcessingConfig pc;
        pc.input_stream() = cfg;
        pc.output_stream() = cfg;
        pc.reverse_input_stream() = cfg;
        pc.reverse_output_stream() = cfg;
        apm->Initialize(pc);
        webrtc::EchoCancellation *aec = apm->echo_cancellation();
        aec->enable_drift_compensation(false);
        aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
        aec->enable_metrics(true);
        aec->enable_delay_logging(true);
        aec->Enable(true);
    }

    void block(const pj_int16_t *far, pj_int16_t *rec)
    {
        const size_t n = far_buf.size();
        float *const near_ch[1] = {near_buf.data()};
        float *const far_ch[1] = {far_buf.data()};
        for (size_t i = 0; i < n; ++i) {
            far_buf[i] = far[i] / 32768.0f;
            near_buf[i] = rec[i] / 32768.0f;
        }
        apm->ProcessReverseStream(far_ch, cfg, cfg, far_ch);
        apm->set_stream_delay_ms(10);
        apm->ProcessStream(near_ch, cfg, cfg, near_ch);
        for (size_t i = 0; i < n; ++i)
            rec[i] = to_sample(near_buf[i]);
    }
};

/* Both sides run in the same loop, block by block, in alternating order,
 * so that a loaded machine slows both alike; each benchmark reports its
 * own side's time, and the canceller's also the ratio it measured beside
 * the bare calls. */
template <unsigned kRate, bool kOurs>
void run_pair(benchmark::State &state)
{
    const unsigned block = kRate / 100;
    Signal sig(kRate);
    pj_pool_t *pool = pj_pool_create(&env().cp.factory, "bench", 4000, 4000, nullptr);
    pjmedia_echo_settings s = settings();
    pjmedia_echo_state *ec = nullptr;
    if (pjmedia_echo_create2(pool, kRate, 1, block, 200, 0, &s, &ec) != PJ_SUCCESS) {
        state.SkipWithError("no canceller");
        pj_pool_release(pool);
        return;
    }
    Bare bare(kRate);
    std::vector<pj_int16_t> rec(block), rec_bare(block);
    unsigned at = 0;
    bool ours_first = true;
    double ours_s = 0, bare_s = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        double t_ours = 0, t_bare = 0;
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == ours_first;
            auto t0 = clock::now();
            if (ours) {
                pjmedia_echo_playback(ec, &sig.far[at]);
                std::copy(&sig.mic[at], &sig.mic[at] + block, rec.begin());
                pjmedia_echo_capture(ec, rec.data(), 0);
                benchmark::DoNotOptimize(rec.data());
            } else {
                std::copy(&sig.mic[at], &sig.mic[at] + block, rec_bare.begin());
                bare.block(&sig.far[at], rec_bare.data());
                benchmark::DoNotOptimize(rec_bare.data());
            }
            double t = std::chrono::duration<double>(clock::now() - t0).count();
            (ours ? t_ours : t_bare) = t;
        }
        ours_s += t_ours;
        bare_s += t_bare;
        state.SetIterationTime(kOurs ? t_ours : t_bare);
        ours_first = !ours_first;
        at = (at + block) % kRate;
    }
    if (kOurs && bare_s > 0)
        state.counters["over_bare"] = ours_s / bare_s;
    pjmedia_echo_destroy(ec);
    pj_pool_release(pool);
}

template <unsigned kRate>
void BM_EchoCanceller(benchmark::State &state)
{
    run_pair<kRate, true>(state);
}

template <unsigned kRate>
void BM_BareAudioProcessing(benchmark::State &state)
{
    run_pair<kRate, false>(state);
}

BENCHMARK_TEMPLATE(BM_EchoCanceller, 16000)->UseManualTime();
BENCHMARK_TEMPLATE(BM_BareAudioProcessing, 16000)->UseManualTime();
BENCHMARK_TEMPLATE(BM_EchoCanceller, 32000)->UseManualTime();
BENCHMARK_TEMPLATE(BM_BareAudioProcessing, 32000)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_with_ratios(
               &argc, argv,
               {{"BM_EchoCanceller<16000>", "BM_BareAudioProcessing<16000>", 1.1},
                {"BM_EchoCanceller<32000>", "BM_BareAudioProcessing<32000>", 1.1}})
               ? 0
               : 1;
}
