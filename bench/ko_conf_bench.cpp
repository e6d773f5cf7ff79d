/* One mixing tick of the conference bridge with 2 to 5 ports transmitting
 * to slot 0, beside the plain loop it stands for: each port's get_frame,
 * a 32-bit sum and a clip to 16 bits. 16 kHz, 20 ms frames, mono, the
 * call's options, speech-level sources. The tick is held to 1.5x; a tick
 * of loud sources, whose sums overflow and lower the gain, is shown
 * beside the same baseline. The ratios are printed after the run. */
#include <pjmedia/audio/conference.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <benchmark/benchmark.h>

#include <math.h>

#include <cstring>
#include <vector>

#include "ko_bench_ratio.h"

namespace {

const unsigned kRate = 16000;
const unsigned kSpf = 320;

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

/* A port that plays one frame of a tone over and over. Speech-level tones
 * sum within 16 bits; loud ones overflow, so the gain path runs. */
struct TonePort
{
    pjmedia_port base;
    std::vector<pj_int16_t> frame;

    TonePort(double hz, double amplitude)
    {
        std::memset(&base, 0, sizeof(base));
        pj_str_t name = pj_str(const_cast<char *>("tone"));
        pjmedia_port_info_init(&base.info, &name, PJMEDIA_FOURCC('T', 'O', 'N', 'E'), kRate, 1,
                               16, kSpf);
        base.port_data.pdata = this;
        base.get_frame = &get_frame;
        frame.resize(kSpf);
        for (unsigned i = 0; i < kSpf; ++i)
            frame[i] = (pj_int16_t)(amplitude * sin(2 * M_PI * hz * i / kRate));
    }

    static pj_status_t get_frame(pjmedia_port *p, pjmedia_frame *f)
    {
        TonePort *t = static_cast<TonePort *>(p->port_data.pdata);
        if (f->capacity < kSpf * sizeof(pj_int16_t))
            return PJ_ETOOSMALL;
        std::memcpy(f->buf, t->frame.data(), kSpf * sizeof(pj_int16_t));
        f->size = kSpf * sizeof(pj_int16_t);
        f->type = PJMEDIA_FRAME_TYPE_AUDIO;
        return PJ_SUCCESS;
    }
};

const double kSpeech = 6000;
const double kLoud = 20000;

std::vector<TonePort *> make_ports(int n, double amplitude)
{
    std::vector<TonePort *> ports;
    for (int i = 0; i < n; ++i)
        ports.push_back(new TonePort(300.0 + 170.0 * i, amplitude));
    return ports;
}

void tick(benchmark::State &state, int n, double amplitude)
{
    pj_pool_t *pool = pj_pool_create(&env().cp.factory, "bench", 4000, 4000, nullptr);
    pjmedia_conf *conf = nullptr;
    const pj_uint32_t reset = 0;
    if (pjmedia_conf_create(pool, 6, kRate, 1, kSpf, 16, 0x1A, &reset, &conf) != PJ_SUCCESS) {
        state.SkipWithError("bridge");
        return;
    }
    std::vector<TonePort *> ports = make_ports(n, amplitude);
    for (TonePort *t : ports) {
        unsigned slot = 0;
        pjmedia_conf_add_port(conf, pool, &t->base, nullptr, &slot);
        pjmedia_conf_connect_port(conf, slot, 0, 0);
    }
    pjmedia_port *master = pjmedia_conf_get_master_port(conf);
    std::vector<pj_int16_t> out(kSpf);
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    f.buf = out.data();
    f.capacity = kSpf * sizeof(pj_int16_t);
    for (auto _ : state) {
        pjmedia_port_get_frame(master, &f);
        benchmark::DoNotOptimize(out.data());
        f.timestamp.u64 += kSpf;
    }
    pjmedia_conf_destroy(conf);
    for (TonePort *t : ports)
        delete t;
    pj_pool_release(pool);
}

template <int N> void BM_Tick(benchmark::State &state) { tick(state, N, kSpeech); }
template <int N> void BM_TickLoud(benchmark::State &state) { tick(state, N, kLoud); }

template <int N> void BM_Plain(benchmark::State &state)
{
    std::vector<TonePort *> ports = make_ports(N, kSpeech);
    std::vector<pj_int16_t> frame(kSpf), out(kSpf);
    std::vector<pj_int32_t> sum(kSpf);
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    for (auto _ : state) {
        std::memset(sum.data(), 0, kSpf * sizeof(pj_int32_t));
        for (TonePort *t : ports) {
            f.buf = frame.data();
            f.capacity = kSpf * sizeof(pj_int16_t);
            pjmedia_port_get_frame(&t->base, &f);
            for (unsigned i = 0; i < kSpf; ++i)
                sum[i] += frame[i];
        }
        for (unsigned i = 0; i < kSpf; ++i) {
            const pj_int32_t v = sum[i];
            out[i] = (pj_int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
        }
        benchmark::DoNotOptimize(out.data());
    }
    for (TonePort *t : ports)
        delete t;
}

BENCHMARK_TEMPLATE(BM_Plain, 2);
BENCHMARK_TEMPLATE(BM_Tick, 2);
BENCHMARK_TEMPLATE(BM_Plain, 3);
BENCHMARK_TEMPLATE(BM_Tick, 3);
BENCHMARK_TEMPLATE(BM_Plain, 4);
BENCHMARK_TEMPLATE(BM_Tick, 4);
BENCHMARK_TEMPLATE(BM_Plain, 5);
BENCHMARK_TEMPLATE(BM_Tick, 5);
BENCHMARK_TEMPLATE(BM_TickLoud, 5);

}  // namespace

int main(int argc, char **argv)
{
    env();
    return ko_bench::run_with_ratios(&argc, argv,
                                     {{"BM_Tick<2>", "BM_Plain<2>", 1.5},
                                      {"BM_Tick<3>", "BM_Plain<3>", 1.5},
                                      {"BM_Tick<4>", "BM_Plain<4>", 1.5},
                                      {"BM_Tick<5>", "BM_Plain<5>", 1.5},
                                      {"BM_TickLoud<5>", "BM_Plain<5>", 0}})
               ? 0
               : 1;
}
