/* The drivers' lifecycle on the simulated platform's virtual clock: the
 * state table, opening with its bounded activation, the time-outs and the
 * threads they leave, device switches, effects, and no allocation while
 * running. */
#include "audio_driver_test.h"

#include <cstdlib>
#include <functional>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DRV_TEST_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DRV_TEST_SANITIZER 1
#endif

#ifdef DRV_TEST_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

using namespace drv_test;

namespace {

/* Allocations made on a driver's worker outside the platform's calls,
 * while armed. A worker marks itself in its data callback. */
thread_local bool t_on_worker = false;
std::atomic<bool> g_count_armed{false};
std::atomic<long> g_worker_allocs{0};

void note_allocation()
{
    if (g_count_armed.load(std::memory_order_relaxed) && t_on_worker && t_platform_depth == 0)
        g_worker_allocs.fetch_add(1, std::memory_order_relaxed);
}

#ifdef DRV_TEST_SANITIZER
/* The sanitizers own operator new; their allocator calls this back. */
void malloc_hook(const volatile void *, size_t)
{
    note_allocation();
}
void free_hook(const volatile void *) {}
/* Both hooks are needed, or the sanitizer installs neither. */
void install_counter()
{
    static int installed = __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook);
    ASSERT_NE(installed, 0);
}
#else
void install_counter() {}
#endif

} // namespace

#ifndef DRV_TEST_SANITIZER
/* The counting operator new of this test program (the default delete
 * frees what malloc gave). */
void *operator new(std::size_t n)
{
    note_allocation();
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n)
{
    return operator new(n);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    note_allocation();
    return std::malloc(n ? n : 1);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    note_allocation();
    return std::malloc(n ? n : 1);
}
#endif

namespace {

class AudioDriverLifecycle : public DriverTest
{
protected:
    std::unique_ptr<audio_driver> make(bool capture, const brindlex::audio_parameters &p = params())
    {
        std::unique_ptr<audio_driver> d;
        if (capture)
            d.reset(new audio_capture_driver(p));
        else
            d.reset(new audio_render_driver(p));
        if (capture)
            d->set_data_callback(sink_.callback());
        else
            d->set_data_callback(source_.callback());
        return d;
    }

    static const std::u16string &device(bool capture) { return capture ? kMic1 : kSpk1; }

    sink_log sink_;
    source_log source_;
};

/* Every state, reached on both drivers: start works only from 1, stop
 * acts only in 2; elsewhere they change nothing. */
TEST_F(AudioDriverLifecycle, StartAndStopOnlyActInTheirStates)
{
    struct row
    {
        const char *name;
        pj_int32_t state;
        std::function<void(AudioDriverLifecycle &, audio_driver &, const std::u16string &)> reach;
    };
    const row rows[] = {
        {"no client", AUDIO_DRIVER_STATE_NONE, [](auto &, audio_driver &, auto &) {}},
        {"initialised", AUDIO_DRIVER_STATE_INITIALISED,
         [](auto &, audio_driver &d, auto &id) { ASSERT_EQ(d.init(id), KO_S_OK); }},
        {"running", AUDIO_DRIVER_STATE_RUNNING,
         [](auto &t, audio_driver &d, auto &id) {
             ASSERT_EQ(d.init(id), KO_S_OK);
             ASSERT_EQ(d.start(), KO_S_OK);
             t.sim_->run_for(50);
         }},
        {"worker failed", AUDIO_DRIVER_STATE_WORKER_FAILED,
         [](auto &t, audio_driver &d, auto &id) {
             ASSERT_EQ(d.init(id), KO_S_OK);
             ASSERT_EQ(d.start(), KO_S_OK);
             t.sim_->run_for(50);
             t.sim_->set_fault(id, KO_SIM_FAULT_STALL, 0);
             t.sim_->run_for(600);
         }},
        {"failed", AUDIO_DRIVER_STATE_FAILED,
         [](auto &t, audio_driver &d, auto &id) {
             t.sim_->set_fault(id, KO_SIM_FAULT_ACTIVATE_FAILS, KO_E_NOT_FOUND);
             ASSERT_EQ(d.init(id), KO_E_NOT_FOUND);
         }},
    };
    for (bool capture : {false, true}) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (capture ? " capture" : " render"));
            const std::u16string &id = device(capture);
            std::unique_ptr<audio_driver> d = make(capture);
            r.reach(*this, *d, id);
            ASSERT_EQ(d->get_state(), r.state);
            if (r.state != AUDIO_DRIVER_STATE_INITIALISED) {
                EXPECT_EQ(d->start(), KO_E_FAIL);
                EXPECT_EQ(d->get_state(), r.state);
            }
            if (r.state != AUDIO_DRIVER_STATE_RUNNING) {
                EXPECT_EQ(d->stop(), KO_S_OK);
                EXPECT_EQ(d->get_state(), r.state);
            }
            EXPECT_EQ(d->is_running(), r.state == AUDIO_DRIVER_STATE_RUNNING);
            if (r.state == AUDIO_DRIVER_STATE_RUNNING) {
                EXPECT_EQ(d->stop(), KO_S_OK);
                EXPECT_EQ(d->get_state(), AUDIO_DRIVER_STATE_INITIALISED);
                EXPECT_FALSE(stat(id).started);
                EXPECT_EQ(d->start(), KO_S_OK);
                EXPECT_TRUE(stat(id).started);
            }
            d.reset();
            EXPECT_EQ(layer_->config().live_threads.load(), 0);
            sim_->clear_faults(id);
        }
    }
}

/* Opening fails with the failing step's result and leaves state 4; an
 * activation that never completes gives up after exactly 2000 ms. */
TEST_F(AudioDriverLifecycle, InitFailuresLeaveStateFour)
{
    struct row
    {
        const char *name;
        std::function<void(AudioDriverLifecycle &)> setup;
        brindlex::audio_parameters p;
        ko_hresult result;
        pj_uint64_t elapsed_ms;
    };
    const row rows[] = {
        {"activation fails",
         [](auto &t) { t.sim_->set_fault(kMic1, KO_SIM_FAULT_ACTIVATE_FAILS, KO_E_NOT_FOUND); },
         params(), KO_E_NOT_FOUND, 0},
        {"activation never completes",
         [](auto &t) { t.sim_->set_fault(kMic1, KO_SIM_FAULT_ACTIVATE_NEVER, 0); }, params(),
         KO_E_FAIL, AUDIO_DRIVER_ACTIVATE_TIMEOUT_MS},
        {"initialize fails",
         [](auto &t) {
             t.sim_->set_fault(kMic1, KO_SIM_FAULT_INITIALIZE_FAILS,
                               KO_AUDCLNT_E_UNSUPPORTED_FORMAT);
         },
         params(), KO_AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
        {"no channels", [](auto &) {}, brindlex::audio_parameters{0, 16, kRate, kFrame},
         KO_E_INVALIDARG, 0},
        {"frame longer than a second", [](auto &) {},
         brindlex::audio_parameters{1, 16, kRate, kRate + 1}, KO_E_INVALIDARG, 0},
        {"no platform", [](auto &) { ko_platform_set_current(nullptr); }, params(), KO_E_FAIL,
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        r.setup(*this);
        std::unique_ptr<audio_driver> d = make(true, r.p);
        ko_platform_set_current(layer_);
        pj_uint64_t t0 = now_ms();
        EXPECT_EQ(d->init(kMic1), r.result);
        EXPECT_EQ(now_ms() - t0, r.elapsed_ms);
        EXPECT_EQ(d->get_state(), AUDIO_DRIVER_STATE_FAILED);
        EXPECT_EQ(d->start(), KO_E_FAIL);
        sim_->clear_faults(kMic1);
    }
}

/* The completion of an activation init gave up on reaches a live handler,
 * even after the driver is gone, and does not answer a later open. */
TEST_F(AudioDriverLifecycle, LateActivationCompletionIsHarmless)
{
    std::unique_ptr<audio_driver> d = make(true);
    layer_->config().hold_activations = true;
    pj_uint64_t t0 = now_ms();
    EXPECT_EQ(d->init(kMic1), KO_E_FAIL);
    EXPECT_EQ(now_ms() - t0, (pj_uint64_t)AUDIO_DRIVER_ACTIVATE_TIMEOUT_MS);
    EXPECT_EQ(d->get_state(), AUDIO_DRIVER_STATE_FAILED);
    layer_->complete_held(KO_E_NOT_FOUND);

    /* The next open has its own handler: it waits for its own result. */
    layer_->config().hold_activations = false;
    EXPECT_EQ(d->init(kMic1), KO_S_OK);
    EXPECT_EQ(d->get_state(), AUDIO_DRIVER_STATE_INITIALISED);

    layer_->config().hold_activations = true;
    EXPECT_EQ(d->init(kMic2), KO_E_FAIL);
    d.reset();
    layer_->complete_held(KO_S_OK);
}

/* When start gives up after 1000 ms, its worker is joined, whatever
 * became of its stream: no thread runs on, no stream plays unowned. */
TEST_F(AudioDriverLifecycle, StartTimeOutLeavesNoThread)
{
    struct row
    {
        const char *name;
        bool capture;
        std::function<void(AudioDriverLifecycle &, const std::u16string &)> setup;
        pj_int32_t state;
        pj_uint64_t elapsed_ms;
    };
    const row rows[] = {
        {"stream fails to start", false,
         [](auto &t, auto &id) { t.sim_->set_fault(id, KO_SIM_FAULT_START_FAILS, 0); },
         AUDIO_DRIVER_STATE_WORKER_FAILED, AUDIO_DRIVER_START_TIMEOUT_MS},
        {"render buffer size fails", false,
         [](auto &t, auto &id) { t.sim_->set_fault(id, KO_SIM_FAULT_GET_BUFFER_SIZE_FAILS, 0); },
         AUDIO_DRIVER_STATE_INITIALISED, AUDIO_DRIVER_START_TIMEOUT_MS},
        {"capture buffer size fails", true,
         [](auto &t, auto &id) { t.sim_->set_fault(id, KO_SIM_FAULT_GET_BUFFER_SIZE_FAILS, 0); },
         AUDIO_DRIVER_STATE_WORKER_FAILED, AUDIO_DRIVER_START_TIMEOUT_MS},
        /* The stream starts 1500 ms in: start, having given up, stops it. */
        {"render starts late", false,
         [](auto &t, auto &) { t.layer_->config().start_delay_ms = 1500; },
         AUDIO_DRIVER_STATE_INITIALISED, 1500},
        {"capture starts late", true,
         [](auto &t, auto &) { t.layer_->config().start_delay_ms = 1500; },
         AUDIO_DRIVER_STATE_INITIALISED, 1500},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::u16string &id = device(r.capture);
        std::unique_ptr<audio_driver> d = make(r.capture);
        ASSERT_EQ(d->init(id), KO_S_OK);
        r.setup(*this, id);
        pj_uint64_t t0 = now_ms();
        EXPECT_EQ(d->start(), KO_E_FAIL);
        EXPECT_EQ(now_ms() - t0, r.elapsed_ms);
        EXPECT_EQ(d->get_state(), r.state);
        EXPECT_EQ(layer_->config().live_threads.load(), 0);
        EXPECT_FALSE(stat(id).started);
        int calls = sink_.calls + source_.calls;
        sim_->run_for(1000);
        EXPECT_EQ(sink_.calls + source_.calls, calls);
        /* A failed worker's client is released by start itself. */
        if (r.state == AUDIO_DRIVER_STATE_WORKER_FAILED) {
            EXPECT_EQ(layer_->config().live_clients.load(), 0);
        }
        d.reset();
        sim_->clear_faults(id);
        layer_->config().start_delay_ms = 0;
    }
}

/* A stop that times out joins the worker before it releases the client,
 * and so does destroying a running driver. */
TEST_F(AudioDriverLifecycle, StopTimeOutAndDestructionLeaveNoThread)
{
    std::atomic<bool> block{false};
    std::atomic<bool> in_callback{false};
    std::atomic<int> calls{0};
    std::unique_ptr<audio_driver> d(new audio_capture_driver(params()));
    ko_platform *platform = layer_.get();
    d->set_data_callback([&](unsigned char *, const brindlex::audio_parameters &) {
        ++calls;
        if (block.exchange(false)) {
            in_callback = true;
            std::shared_ptr<ko_platform_event> never;
            platform->create_event(true, false, &never);
            ko_platform_event *const waits[1] = {never.get()};
            platform->wait_any(waits, 1, 3000);
            in_callback = false;
        }
        return 0;
    });
    ASSERT_EQ(d->init(kMic1), KO_S_OK);
    ASSERT_EQ(d->start(), KO_S_OK);
    sim_->run_for(50);
    block = true;
    sim_->run_for(20);
    ASSERT_TRUE(in_callback.load());
    pj_uint64_t t0 = now_ms();
    EXPECT_EQ(d->stop(), KO_E_FAIL);
    EXPECT_GE(now_ms() - t0, (pj_uint64_t)AUDIO_DRIVER_STOP_TIMEOUT_MS);
    EXPECT_FALSE(in_callback.load());
    EXPECT_EQ(d->get_state(), AUDIO_DRIVER_STATE_NONE);
    EXPECT_EQ(layer_->config().live_threads.load(), 0);
    EXPECT_EQ(layer_->config().live_clients.load(), 0);
    EXPECT_FALSE(stat(kMic1).started);
    int after = calls;
    sim_->run_for(500);
    EXPECT_EQ(calls.load(), after);

    /* Reopened and running, then destroyed: its thread, client and
     * events all go with it. */
    ASSERT_EQ(d->init(kMic1), KO_S_OK);
    ASSERT_EQ(d->start(), KO_S_OK);
    sim_->run_for(50);
    EXPECT_GE(layer_->config().live_events(), 4);
    d.reset();
    EXPECT_EQ(layer_->config().live_threads.load(), 0);
    EXPECT_EQ(layer_->config().live_clients.load(), 0);
    EXPECT_EQ(layer_->config().live_events(), 0);
    EXPECT_FALSE(stat(kMic1).started);
}

/* A stop that meets the worker's failure exit at the same instant never
 * reports an initialised driver whose client is gone. */
TEST_F(AudioDriverLifecycle, StopMeetingAFailureExitStaysConsistent)
{
    source_.platform = layer_.get();
    std::unique_ptr<audio_driver> d = make(false);
    ASSERT_EQ(d->init(kSpk1), KO_S_OK);
    ASSERT_EQ(d->start(), KO_S_OK);
    sim_->run_for(55);
    sim_->set_fault(kSpk1, KO_SIM_FAULT_STALL, 0);
    sim_->run_for(20);
    pj_uint64_t deadline = source_.last_call_us / 1000 + AUDIO_DRIVER_BUFFER_TIMEOUT_MS;
    ASSERT_GT(deadline, now_ms());
    sim_->run_for((pj_uint32_t)(deadline - now_ms()));
    EXPECT_EQ(d->stop(), KO_S_OK);
    pj_int32_t state = d->get_state();
    ASSERT_TRUE(state == AUDIO_DRIVER_STATE_INITIALISED ||
                state == AUDIO_DRIVER_STATE_WORKER_FAILED)
        << state;
    EXPECT_EQ(layer_->config().live_clients.load(),
              state == AUDIO_DRIVER_STATE_INITIALISED ? 1 : 0);
    EXPECT_EQ(layer_->config().live_threads.load(), 0);
}

/* A worker that fails at once after reporting its stream running races
 * start's own update of the state: the failure is never overwritten. */
TEST_F(AudioDriverLifecycle, FailureRightAfterStartIsNotLost)
{
    layer_->config().fail_worker_waits = true;
    for (int i = 0; i < 50; ++i) {
        std::unique_ptr<audio_driver> d = make(i % 2 == 0);
        ASSERT_EQ(d->init(device(i % 2 == 0)), KO_S_OK);
        /* S_OK or E_FAIL, as the race goes; the state must end at 3. */
        d->start();
        sim_->run_for(10);
        ASSERT_EQ(d->get_state(), AUDIO_DRIVER_STATE_WORKER_FAILED) << "run " << i;
        EXPECT_EQ(d->start(), KO_E_FAIL);
    }
    EXPECT_EQ(layer_->config().live_threads.load(), 0);
}

/* A worker that failed keeps its client until the owner's next operation,
 * which joins it and releases the client; the state stays 3. */
TEST_F(AudioDriverLifecycle, FailedWorkerIsReapedByTheNextOperation)
{
    std::unique_ptr<audio_driver> d = make(true);
    ASSERT_EQ(d->init(kMic1), KO_S_OK);
    ASSERT_EQ(d->start(), KO_S_OK);
    sim_->run_for(50);
    sim_->set_fault(kMic1, KO_SIM_FAULT_STALL, 0);
    sim_->run_for(600);
    EXPECT_EQ(d->get_state(), AUDIO_DRIVER_STATE_WORKER_FAILED);
    EXPECT_EQ(layer_->config().live_threads.load(), 0);
    EXPECT_FALSE(stat(kMic1).started);
    EXPECT_EQ(layer_->config().live_clients.load(), 1) << "released off the lock";
    EXPECT_EQ(d->stop(), KO_S_OK);
    EXPECT_EQ(d->get_state(), AUDIO_DRIVER_STATE_WORKER_FAILED);
    EXPECT_EQ(layer_->config().live_clients.load(), 0);
}

/* Device switches: the same id does nothing; a running driver runs on
 * on the new endpoint; a failed or worker-failed one reopens, and runs
 * again only when it had been running. */
TEST_F(AudioDriverLifecycle, SetDeviceId)
{
    struct row
    {
        const char *name;
        std::function<void(AudioDriverLifecycle &, audio_driver &)> reach;
        const std::u16string &to;
        pj_int32_t state;
    };
    const row rows[] = {
        {"same id while running",
         [](auto &, audio_driver &d) {
             ASSERT_EQ(d.init(kMic1), KO_S_OK);
             ASSERT_EQ(d.start(), KO_S_OK);
         },
         kMic1, AUDIO_DRIVER_STATE_RUNNING},
        {"running",
         [](auto &, audio_driver &d) {
             ASSERT_EQ(d.init(kMic1), KO_S_OK);
             ASSERT_EQ(d.start(), KO_S_OK);
         },
         kMic2, AUDIO_DRIVER_STATE_RUNNING},
        {"initialised",
         [](auto &, audio_driver &d) { ASSERT_EQ(d.init(kMic1), KO_S_OK); }, kMic2,
         AUDIO_DRIVER_STATE_INITIALISED},
        {"failed",
         [](auto &t, audio_driver &d) {
             t.sim_->set_fault(kMic1, KO_SIM_FAULT_ACTIVATE_FAILS, KO_E_NOT_FOUND);
             ASSERT_EQ(d.init(kMic1), KO_E_NOT_FOUND);
         },
         kMic2, AUDIO_DRIVER_STATE_INITIALISED},
        {"worker failed",
         [](auto &t, audio_driver &d) {
             ASSERT_EQ(d.init(kMic1), KO_S_OK);
             ASSERT_EQ(d.start(), KO_S_OK);
             t.sim_->run_for(50);
             t.sim_->set_fault(kMic1, KO_SIM_FAULT_STALL, 0);
             t.sim_->run_for(600);
         },
         kMic2, AUDIO_DRIVER_STATE_RUNNING},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<audio_driver> d = make(true);
        r.reach(*this, *d);
        sim_->run_for(50);
        ko_platform_sim_endpoint_stat before = stat(r.to);
        sink_.take();
        EXPECT_EQ(d->set_device_id(r.to), KO_S_OK);
        EXPECT_EQ(d->get_state(), r.state);
        ko_platform_sim_endpoint_stat after = stat(r.to);
        bool same = &r.to == &kMic1;
        EXPECT_EQ(after.activations, before.activations + (same ? 0 : 1));
        EXPECT_EQ(after.clients_started,
                  before.clients_started + (!same && r.state == AUDIO_DRIVER_STATE_RUNNING));
        EXPECT_EQ(after.started, r.state == AUDIO_DRIVER_STATE_RUNNING);
        if (!same) {
            EXPECT_FALSE(stat(kMic1).started);
        }
        sim_->run_for(100);
        std::vector<pj_int16_t> got = sink_.take();
        if (r.state == AUDIO_DRIVER_STATE_RUNNING) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back() < 0, !same) << "samples from the wrong endpoint";
        } else {
            EXPECT_TRUE(got.empty());
        }
        d.reset();
        sim_->clear_faults(kMic1);
        EXPECT_EQ(layer_->config().live_threads.load(), 0);
    }
}

/* A switch to an endpoint that cannot be opened reports the failure. */
TEST_F(AudioDriverLifecycle, SetDeviceIdToAFailingEndpointFails)
{
    std::unique_ptr<audio_driver> d = make(false);
    ASSERT_EQ(d->init(kSpk1), KO_S_OK);
    ASSERT_EQ(d->start(), KO_S_OK);
    sim_->set_fault(kSpk2, KO_SIM_FAULT_ACTIVATE_FAILS, KO_E_NOT_FOUND);
    EXPECT_EQ(d->set_device_id(kSpk2), KO_E_NOT_FOUND);
    EXPECT_EQ(d->get_state(), AUDIO_DRIVER_STATE_FAILED);
    EXPECT_FALSE(stat(kSpk1).started);
    EXPECT_EQ(layer_->config().live_threads.load(), 0);
}

/* The effect query asks the endpoint of the driver's device id. */
TEST_F(AudioDriverLifecycle, HasBuiltinEffect)
{
    ASSERT_EQ(sim_->set_effects(kMic1, {KO_AUDIO_EFFECT_ACOUSTIC_ECHO_CANCELLATION,
                                        KO_AUDIO_EFFECT_AUTOMATIC_GAIN_CONTROL}),
              PJ_SUCCESS);
    ASSERT_EQ(sim_->set_effects(kSpk1, {KO_AUDIO_EFFECT_NOISE_SUPPRESSION}), PJ_SUCCESS);
    std::unique_ptr<audio_driver> mic = make(true);
    std::unique_ptr<audio_driver> spk = make(false);
    EXPECT_FALSE(mic->has_builtin_effect(KO_AUDIO_EFFECT_ACOUSTIC_ECHO_CANCELLATION))
        << "no device id yet";
    ASSERT_EQ(mic->init(kMic1), KO_S_OK);
    ASSERT_EQ(spk->init(kSpk1), KO_S_OK);
    EXPECT_TRUE(mic->has_builtin_effect(KO_AUDIO_EFFECT_ACOUSTIC_ECHO_CANCELLATION));
    EXPECT_TRUE(mic->has_builtin_effect(KO_AUDIO_EFFECT_AUTOMATIC_GAIN_CONTROL));
    EXPECT_FALSE(mic->has_builtin_effect(KO_AUDIO_EFFECT_NOISE_SUPPRESSION));
    EXPECT_TRUE(spk->has_builtin_effect(KO_AUDIO_EFFECT_NOISE_SUPPRESSION));
    EXPECT_FALSE(spk->has_builtin_effect(KO_AUDIO_EFFECT_ACOUSTIC_ECHO_CANCELLATION));
}

/* Running drivers allocate nothing of their own over 100 frames each way;
 * the counter itself is shown to count an allocation first. */
TEST_F(AudioDriverLifecycle, RunningDriversDoNotAllocate)
{
    install_counter();
    std::atomic<int> frames{0};
    std::atomic<bool> probe{false};
    auto mark = [&](unsigned char *data, const brindlex::audio_parameters &p) {
        t_on_worker = true;
        if (probe.exchange(false)) {
            int *volatile one = new (std::nothrow) int(1);
            delete one;
        }
        ++frames;
        (void)data;
        (void)p;
        return 0;
    };
    std::unique_ptr<audio_driver> mic(new audio_capture_driver(params()));
    std::unique_ptr<audio_driver> spk(new audio_render_driver(params()));
    mic->set_data_callback(mark);
    spk->set_data_callback(mark);
    ASSERT_EQ(mic->init(kMic1), KO_S_OK);
    ASSERT_EQ(spk->init(kSpk1), KO_S_OK);
    ASSERT_EQ(mic->start(), KO_S_OK);
    ASSERT_EQ(spk->start(), KO_S_OK);
    sim_->run_for(50);

    g_worker_allocs = 0;
    g_count_armed = true;
    probe = true;
    sim_->run_for(20);
    g_count_armed = false;
    ASSERT_FALSE(probe.load());
    ASSERT_EQ(g_worker_allocs.load(), 1) << "the counter does not see a worker's allocation";

    g_worker_allocs = 0;
    frames = 0;
    g_count_armed = true;
    sim_->run_for(1100);
    g_count_armed = false;
    EXPECT_GE(frames.load(), 200);
    EXPECT_EQ(g_worker_allocs.load(), 0);
    EXPECT_EQ(mic->get_state(), AUDIO_DRIVER_STATE_RUNNING);
    EXPECT_EQ(spk->get_state(), AUDIO_DRIVER_STATE_RUNNING);
}

} // namespace
