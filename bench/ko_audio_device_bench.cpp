/* 20 ms frames of the simulated microphone through the capture driver and
 * the virtual audio stream to a record callback, beside the same frames
 * copied straight from the endpoint's capture client to the callback by a
 * bare worker woken by the same buffer event (and, for reference, by the
 * benchmark thread itself, with no thread hand-off). Each iteration lets
 * one frame of the simulated clock pass, so every side pays the same
 * endpoint; the driver path is held to 2x the bare worker. The ratios are
 * printed after the run. */
#include "ko_bench_env.h"

#include <pjmedia-audiodev/audiodev.h>
#include <pjmedia-audiodev/device_manager.h>
#include <pjmedia-audiodev/ko_platform_sim.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <benchmark/benchmark.h>

#include <math.h>

#include <memory>
#include <vector>

#include "ko_bench_ratio.h"

namespace {

using ko_bench::env;

constexpr unsigned kRate = 16000;
constexpr unsigned kSpf = 320;
constexpr unsigned kFrameMs = 20;

/* The simulated machine, with the benchmark thread on its clock and an
 * endless tone on the microphone. */
struct Machine
{
    std::shared_ptr<ko_platform_sim> sim;
    std::shared_ptr<device_manager> manager;

    bool up()
    {
        if (ko_platform_sim::create(KO_PLATFORM_SIM_VIRTUAL, &sim) != PJ_SUCCESS ||
            ko_platform_sim_add_default_devices(sim.get()) != PJ_SUCCESS ||
            sim->attach_thread() != PJ_SUCCESS)
            return false;
        ko_platform_set_current(sim);
        std::vector<pj_int16_t> tone(kRate);
        for (unsigned i = 0; i < kRate; ++i)
            tone[i] = (pj_int16_t)lround(12000 * sin(2 * M_PI * 1000 * i / kRate));
        if (sim->set_capture_samples(u"sim-mic", tone, true) != PJ_SUCCESS)
            return false;
        manager = create_device_manager(u"", u"", u"");
        return manager && set_shared_device_manager(manager) == PJ_SUCCESS;
    }
    ~Machine()
    {
        set_shared_device_manager(nullptr);
        manager.reset();
        ko_platform_set_current(nullptr);
        if (sim)
            sim->detach_thread();
    }
};

/* The callback both sides feed: it copies the frame out. */
struct Sink
{
    std::vector<pj_int16_t> last = std::vector<pj_int16_t>(kSpf);
    pj_uint64_t frames = 0;

    void take(const void *data)
    {
        pj_memcpy(last.data(), data, kSpf * sizeof(pj_int16_t));
        ++frames;
    }
};

pj_status_t on_rec(void *user, pjmedia_frame *f)
{
    static_cast<Sink *>(user)->take(f->buf);
    return PJ_SUCCESS;
}

class Activation : public ko_platform_activation_handler
{
public:
    void activate_completed(ko_hresult hr,
                            const std::shared_ptr<ko_platform_audio_client> &c) override
    {
        result = hr;
        client = c;
        if (done)
            done->set();
    }
    ko_hresult result = KO_E_FAIL;
    std::shared_ptr<ko_platform_audio_client> client;
    std::shared_ptr<ko_platform_event> done;
};

/* The endpoint's capture client, opened as a driver opens it. */
struct Client
{
    std::shared_ptr<Activation> act = std::make_shared<Activation>();
    std::shared_ptr<ko_platform_event> ready;
    std::shared_ptr<ko_platform_capture_client> cap;

    bool open(ko_platform_sim *sim)
    {
        ko_wave_format fmt{KO_WAVE_FORMAT_PCM, 1, kRate, kRate * 2, 2, 16, 0};
        if (KO_FAILED(sim->create_event(false, false, &act->done)) ||
            KO_FAILED(sim->create_event(false, false, &ready)) ||
            KO_FAILED(sim->activate_audio_client(u"sim-mic", act)))
            return false;
        ko_platform_event *const waits[1] = {act->done.get()};
        return sim->wait_any(waits, 1, 2000) == 0 && KO_SUCCEEDED(act->result) &&
               act->client &&
               KO_SUCCEEDED(act->client->initialize(KO_AUDCLNT_DRIVER_STREAMFLAGS, 0, 0, fmt)) &&
               KO_SUCCEEDED(act->client->set_event_handle(ready)) &&
               KO_SUCCEEDED(act->client->get_capture_client(&cap)) && cap &&
               KO_SUCCEEDED(act->client->start());
    }
    ~Client()
    {
        if (act->client)
            act->client->stop();
    }
};

/* Copies every waiting packet into whole frames for the sink: the least a
 * capture path does. */
struct Framer
{
    std::vector<pj_int16_t> work = std::vector<pj_int16_t>(4 * kSpf);
    unsigned buffered = 0;

    void drain(ko_platform_capture_client *cap, Sink *sink)
    {
        for (;;) {
            pj_uint8_t *data = nullptr;
            pj_uint32_t frames = 0, flags = 0;
            if (cap->get_buffer(&data, &frames, &flags) != KO_S_OK || !frames)
                return;
            const unsigned room = (unsigned)work.size() - buffered;
            const unsigned n = frames <= room ? frames : room;
            pj_memcpy(work.data() + buffered, data, n * sizeof(pj_int16_t));
            buffered += n;
            cap->release_buffer(frames);
            while (buffered >= kSpf) {
                sink->take(work.data());
                buffered -= kSpf;
                pj_memmove(work.data(), work.data() + kSpf, buffered * sizeof(pj_int16_t));
            }
        }
    }
};

/* The benchmark thread itself drains the client after each frame of time:
 * no thread hand-off at all, for reference. */
void straight_inline(benchmark::State &state)
{
    Machine m;
    Client c;
    if (!m.up() || !c.open(m.sim.get())) {
        state.SkipWithError("client");
        return;
    }
    Sink sink;
    Framer framer;
    for (auto _ : state) {
        m.sim->run_for(kFrameMs);
        framer.drain(c.cap.get(), &sink);
    }
    state.counters["frames"] = (double)sink.frames;
}

/* A bare worker on the platform waits for the client's buffer event and
 * drains it: the same hand-off as a driver's, none of its work. */
void straight_worker(benchmark::State &state)
{
    Machine m;
    Client c;
    std::shared_ptr<ko_platform_event> quit;
    if (!m.up() || !c.open(m.sim.get()) ||
        KO_FAILED(m.sim->create_event(false, false, &quit))) {
        state.SkipWithError("client");
        return;
    }
    Sink sink;
    Framer framer;
    ko_platform_sim *sim = m.sim.get();
    std::unique_ptr<ko_platform_thread> worker;
    if (KO_FAILED(sim->create_thread(
            [&] {
                ko_platform_event *const waits[2] = {quit.get(), c.ready.get()};
                while (sim->wait_any(waits, 2, 500) == 1)
                    framer.drain(c.cap.get(), &sink);
            },
            &worker))) {
        state.SkipWithError("thread");
        return;
    }
    for (auto _ : state)
        sim->run_for(kFrameMs);
    quit->set();
    worker->join();
    state.counters["frames"] = (double)sink.frames;
}

void through_driver(benchmark::State &state)
{
    Machine m;
    if (!m.up() || pjmedia_aud_subsys_init(&env().cp.factory) != PJ_SUCCESS) {
        state.SkipWithError("machine");
        return;
    }
    Sink sink;
    pjmedia_aud_param p;
    pjmedia_aud_stream *strm = nullptr;
    if (pjmedia_aud_dev_default_param(0, &p) == PJ_SUCCESS) {
        p.dir = PJMEDIA_DIR_CAPTURE;
        p.clock_rate = kRate;
        p.samples_per_frame = kSpf;
        if (pjmedia_aud_stream_create(&p, &on_rec, nullptr, &sink, &strm) != PJ_SUCCESS)
            strm = nullptr;
    }
    if (!strm || pjmedia_aud_stream_start(strm) != PJ_SUCCESS) {
        if (strm)
            pjmedia_aud_stream_destroy(strm);
        pjmedia_aud_subsys_shutdown();
        state.SkipWithError("stream");
        return;
    }
    for (auto _ : state)
        m.sim->run_for(kFrameMs);
    pjmedia_aud_stream_stop(strm);
    pjmedia_aud_stream_destroy(strm);
    pjmedia_aud_subsys_shutdown();
    state.counters["frames"] = (double)sink.frames;
}

BENCHMARK(straight_inline)->Name("frame_straight_inline")->Unit(benchmark::kMicrosecond);
BENCHMARK(straight_worker)
    ->Name("frame_straight_from_endpoint")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(through_driver)
    ->Name("frame_through_driver_and_stream")
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    (void)env();
    return ko_bench::run_with_ratios(
               &argc, argv,
               {{"frame_through_driver_and_stream", "frame_straight_from_endpoint", 2.0},
                {"frame_through_driver_and_stream", "frame_straight_inline", 0}})
               ? 0
               : 1;
}
