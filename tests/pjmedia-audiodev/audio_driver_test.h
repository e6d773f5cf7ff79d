/* What the driver tests share: the simulated platform behind a thin layer
 * that counts the drivers' threads and clients, can hold an activation or
 * delay a client's start, and marks the time a thread spends inside the
 * platform (so that an allocation count sees the driver's own only). */
#ifndef AUDIO_DRIVER_TEST_H
#define AUDIO_DRIVER_TEST_H

#include "ko_test.h"

#include "audio_capture_driver.h"
#include "audio_render_driver.h"

#include <pjmedia-audiodev/ko_platform_sim.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace drv_test {

/* Depth of platform calls on this thread. */
inline thread_local int t_platform_depth = 0;

// Marks one platform call by its lifetime. Scopes can nest, so this is a depth and not a flag: the
// thread counts as outside the platform only once the outermost scope has ended. The early returns
// in the wrappers below are covered too, since the destructor runs on each of them.
struct platform_scope
{
    platform_scope() { ++t_platform_depth; }
    ~platform_scope() { --t_platform_depth; }
};

/* What the layer does, shared with the objects it hands out (they may
 * outlive it inside the simulated platform). */
struct layer_config
{
    /* Not owned: what the platform parks (a never-completed activation)
     * holds this record, which must not keep the platform alive. */
    ko_platform *inner = nullptr;
    // Goes up before a thread is created and down when its routine returns. Zero therefore means
    // that no routine is still running; it does not by itself say that the thread objects were
    // joined.
    std::atomic<int> live_threads{0};
    // Kept by the constructor and destructor of layer_audio_client, so it falls only when the last
    // shared reference to a client is dropped, not when its stream stops.
    std::atomic<int> live_clients{0};
    // 0 means no delay. It is read at each client start, so a test can set it after init and
    // before start.
    std::atomic<pj_uint32_t> start_delay_ms{0};
    // 0 means that the platform's own buffer size is reported.
    std::atomic<pj_uint32_t> buffer_frames_override{0};
    // While set, activations are parked in held and never reach the inner platform; complete_held
    // answers them later.
    std::atomic<bool> hold_activations{false};
    /* Waits on two events (a worker's) fail at once. */
    std::atomic<bool> fail_worker_waits{false};
    // Guards held and events, which the test thread and the workers may touch at the same time.
    // The atomics are used without it.
    std::mutex lock;
    // Strong references: a parked handler stays alive even after the driver that passed it has
    // given up or been destroyed.
    std::vector<std::shared_ptr<ko_platform_activation_handler>> held;
    // Weak references, so that recording an event does not prolong its life. Entries are not
    // pruned, which is why live_events tests each one.
    std::vector<std::weak_ptr<ko_platform_event>> events;

    /* Events made through the layer that something still holds. */
    int live_events()
    {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (auto &e : events)
            n += !e.expired();
        return n;
    }
};

class layer_render_client : public ko_platform_render_client
{
public:
    explicit layer_render_client(std::shared_ptr<ko_platform_render_client> inner)
        : inner_(std::move(inner))
    {
    }
    ko_hresult get_buffer(pj_uint32_t frames, pj_uint8_t **data) override
    {
        platform_scope s;
        return inner_->get_buffer(frames, data);
    }
    ko_hresult release_buffer(pj_uint32_t frames, pj_uint32_t flags) override
    {
        platform_scope s;
        return inner_->release_buffer(frames, flags);
    }

private:
    std::shared_ptr<ko_platform_render_client> inner_;
};

// Mirrors the render wrapper for the capture side: arguments and results pass through unchanged,
// and only the time spent inside is marked.
class layer_capture_client : public ko_platform_capture_client
{
public:
    explicit layer_capture_client(std::shared_ptr<ko_platform_capture_client> inner)
        : inner_(std::move(inner))
    {
    }
    ko_hresult get_buffer(pj_uint8_t **data, pj_uint32_t *frames, pj_uint32_t *flags) override
    {
        platform_scope s;
        return inner_->get_buffer(data, frames, flags);
    }
    ko_hresult release_buffer(pj_uint32_t frames) override
    {
        platform_scope s;
        return inner_->release_buffer(frames);
    }

private:
    std::shared_ptr<ko_platform_capture_client> inner_;
};

// Stands in for the platform's client so that its lifetime can be counted, its start delayed and
// its buffer size altered. The service clients it hands out are wrapped as well, since a worker
// calls those while it runs and their allocations must not be charged to the driver.
class layer_audio_client : public ko_platform_audio_client
{
public:
    layer_audio_client(std::shared_ptr<ko_platform_audio_client> inner,
                       std::shared_ptr<layer_config> config)
        : inner_(std::move(inner)), config_(std::move(config))
    {
        ++config_->live_clients;
    }
    // The members are destroyed after this body has run, so config_ is still valid here even if
    // this client held the last reference to the record.
    ~layer_audio_client() override { --config_->live_clients; }

    ko_hresult set_client_properties(pj_uint32_t category) override
    {
        platform_scope s;
        return inner_->set_client_properties(category);
    }
    ko_hresult get_mix_format(ko_wave_format *format) override
    {
        platform_scope s;
        return inner_->get_mix_format(format);
    }
    ko_hresult initialize(pj_uint32_t stream_flags, pj_int64_t buffer_duration,
                          pj_int64_t periodicity, const ko_wave_format &format) override
    {
        platform_scope s;
        return inner_->initialize(stream_flags, buffer_duration, periodicity, format);
    }
    // The event needs no unwrapping, because create_event hands out the platform's own event
    // objects.
    ko_hresult set_event_handle(const std::shared_ptr<ko_platform_event> &event) override
    {
        platform_scope s;
        return inner_->set_event_handle(event);
    }
    ko_hresult get_buffer_size(pj_uint32_t *frames) override
    {
        platform_scope s;
        ko_hresult hr = inner_->get_buffer_size(frames);
        // The platform is asked first, so a fault set on the endpoint still shows as a failure.
        // Only the reported number changes; the platform's buffer keeps its real size.
        if (KO_SUCCEEDED(hr) && config_->buffer_frames_override.load())
            *frames = config_->buffer_frames_override.load();
        return hr;
    }
    ko_hresult get_current_padding(pj_uint32_t *frames) override
    {
        platform_scope s;
        return inner_->get_current_padding(frames);
    }
    // With a delay set, the caller is held here before the stream starts. With 1500 ms, for
    // example, a driver's start has passed its 1000 ms limit by the time the stream really begins
    // to run.
    ko_hresult start() override
    {
        platform_scope s;
        if (pj_uint32_t delay = config_->start_delay_ms.load()) {
            /* Time passes on the platform's clock while the worker waits. */
            std::shared_ptr<ko_platform_event> never;
            // Made on the inner platform directly, so it is not recorded in events and does not
            // disturb live_events. Nothing signals it, so the wait below ends by its time-out.
            config_->inner->create_event(true, false, &never);
            ko_platform_event *const waits[1] = {never.get()};
            config_->inner->wait_any(waits, 1, delay);
        }
        return inner_->start();
    }
    ko_hresult stop() override
    {
        platform_scope s;
        return inner_->stop();
    }
    ko_hresult reset() override
    {
        platform_scope s;
        return inner_->reset();
    }
    ko_hresult get_render_client(std::shared_ptr<ko_platform_render_client> *out) override
    {
        platform_scope s;
        std::shared_ptr<ko_platform_render_client> c;
        ko_hresult hr = inner_->get_render_client(&c);
        // The wrapper is made only for a successful call that gave an object; otherwise *out is
        // left as the caller had it. It is allocated inside the platform scope, so it is not
        // counted as the driver's.
        if (KO_SUCCEEDED(hr) && c)
            *out = std::make_shared<layer_render_client>(c);
        return hr;
    }
    ko_hresult get_capture_client(std::shared_ptr<ko_platform_capture_client> *out) override
    {
        platform_scope s;
        std::shared_ptr<ko_platform_capture_client> c;
        ko_hresult hr = inner_->get_capture_client(&c);
        if (KO_SUCCEEDED(hr) && c)
            *out = std::make_shared<layer_capture_client>(c);
        return hr;
    }
    ko_hresult get_simple_volume(std::shared_ptr<ko_platform_simple_volume> *out) override
    {
        platform_scope s;
        return inner_->get_simple_volume(out);
    }

private:
    std::shared_ptr<ko_platform_audio_client> inner_;
    std::shared_ptr<layer_config> config_;
};

/* Passes a completion on with the client wrapped. */
class layer_activation_handler : public ko_platform_activation_handler
{
public:
    layer_activation_handler(std::shared_ptr<ko_platform_activation_handler> target,
                             std::shared_ptr<layer_config> config)
        : target_(std::move(target)), config_(std::move(config))
    {
    }
    void activate_completed(ko_hresult result,
                            const std::shared_ptr<ko_platform_audio_client> &client) override
    {
        // Stays null when the platform gives no client, so the target sees the same result and the
        // same absence of a client as it would without the layer.
        std::shared_ptr<ko_platform_audio_client> wrapped;
        if (client)
            wrapped = std::make_shared<layer_audio_client>(client, config_);
        target_->activate_completed(result, wrapped);
    }

private:
    std::shared_ptr<ko_platform_activation_handler> target_;
    std::shared_ptr<layer_config> config_;
};

// Forwards to the real platform and changes only what layer_config asks for. Objects that may
// outlive the layer share the record and hold no pointer to the layer itself.
class layer_platform : public ko_platform
{
public:
    explicit layer_platform(std::shared_ptr<ko_platform> inner)
        : inner_(std::move(inner)), config_(std::make_shared<layer_config>())
    {
        config_->inner = inner_.get();
    }

    layer_config &config() { return *config_; }

    /* Completes the held activations with result and no client. */
    void complete_held(ko_hresult result)
    {
        // The handlers are taken out under the lock but called after it is released. A completion
        // may come back into the layer, for example to create an event, and would then lock a
        // non-recursive mutex twice. Swapping also means that each parked handler is completed
        // once.
        std::vector<std::shared_ptr<ko_platform_activation_handler>> held;
        {
            std::lock_guard<std::mutex> guard(config_->lock);
            held.swap(config_->held);
        }
        for (auto &h : held)
            h->activate_completed(result, nullptr);
    }

    ko_hresult create_event(bool manual_reset, bool signalled,
                            std::shared_ptr<ko_platform_event> *out) override
    {
        platform_scope s;
        ko_hresult hr = config_->inner->create_event(manual_reset, signalled, out);
        if (KO_SUCCEEDED(hr) && *out) {
            std::lock_guard<std::mutex> guard(config_->lock);
            // Stored as a weak reference; the caller's pointer remains the owner.
            config_->events.push_back(*out);
        }
        return hr;
    }
    int wait_any(ko_platform_event *const *events, unsigned count,
                 pj_uint32_t timeout_ms) override
    {
        platform_scope s;
        // Returns before the inner wait, so no time passes on the virtual clock. Waits on one
        // event, such as the one that delays a client's start, still work.
        if (count == 2 && config_->fail_worker_waits.load())
            return KO_WAIT_FAILED;
        return config_->inner->wait_any(events, count, timeout_ms);
    }
    ko_hresult create_thread(std::function<void()> routine,
                             std::unique_ptr<ko_platform_thread> *out) override
    {
        platform_scope s;
        // The thread captures this copy and not the layer, so the count can still be lowered if
        // the layer has gone by the time the routine ends.
        std::shared_ptr<layer_config> config = config_;
        // Counted before creation because the new thread may finish before create_thread returns;
        // counting afterwards could let the number drop below zero for a moment.
        ++config->live_threads;
        ko_hresult hr = config_->inner->create_thread(
            [config, routine] {
                routine();
                --config->live_threads;
            },
            out);
        // Takes back the early increment when no thread was made.
        if (KO_FAILED(hr))
            --config->live_threads;
        return hr;
    }
    pj_uint64_t now_us() override { return config_->inner->now_us(); }
    ko_hresult activate_audio_client(
        const std::u16string &device_id,
        const std::shared_ptr<ko_platform_activation_handler> &handler) override
    {
        platform_scope s;
        // The handler is parked unwrapped and success is returned, so to the driver this looks
        // like an activation that is still pending.
        if (config_->hold_activations.load()) {
            std::lock_guard<std::mutex> guard(config_->lock);
            config_->held.push_back(handler);
            return KO_S_OK;
        }
        // The wrapped handler is what lets every client opened this way arrive as a
        // layer_audio_client and be counted.
        return config_->inner->activate_audio_client(
            device_id, std::make_shared<layer_activation_handler>(handler, config_));
    }
    ko_hresult get_audio_effects(const std::u16string &device_id, bool capture,
                                 pj_uint32_t category,
                                 std::vector<pj_int32_t> *effect_types) override
    {
        platform_scope s;
        return config_->inner->get_audio_effects(device_id, capture, category, effect_types);
    }
    ko_hresult find_all_async(int device_class, ko_platform_find_all_done done) override
    {
        return config_->inner->find_all_async(device_class, std::move(done));
    }
    ko_hresult create_from_id_async(const std::u16string &id,
                                    ko_platform_from_id_done done) override
    {
        return config_->inner->create_from_id_async(id, std::move(done));
    }
    ko_hresult get_default_audio_id(int device_class, int role, std::u16string *id) override
    {
        return config_->inner->get_default_audio_id(device_class, role, id);
    }
    ko_hresult create_watcher(int device_class,
                              std::shared_ptr<ko_platform_device_watcher> *out) override
    {
        return config_->inner->create_watcher(device_class, out);
    }
    ko_hresult add_default_changed_handler(int device_class, int role,
                                           ko_platform_default_changed handler,
                                           pj_int64_t *token) override
    {
        return config_->inner->add_default_changed_handler(device_class, role,
                                                           std::move(handler), token);
    }
    ko_hresult remove_default_changed_handler(pj_int64_t token) override
    {
        return config_->inner->remove_default_changed_handler(token);
    }

private:
    std::shared_ptr<ko_platform> inner_;
    std::shared_ptr<layer_config> config_;
};

/* 16 kHz mono, 10 ms callback frames. */
constexpr pj_int32_t kRate = 16000;
constexpr pj_int32_t kFrame = 160;

// One channel of 16 bits, which sink_log and source_log rely on when they treat the data as
// pj_int16_t. An argument of 320 would give 20 ms frames.
inline brindlex::audio_parameters params(pj_int32_t samples_per_frame = kFrame)
{
    return brindlex::audio_parameters{1, 16, kRate, samples_per_frame};
}

/* A ramp that never gives 0, so silence stands out: the i-th sample of
 * microphone 1 (and of the render source), and of microphone 2. */
inline pj_int16_t ramp1(size_t i)
{
    // Runs from 1 to 30000 and starts again: i = 29999 gives 30000 and i = 30000 gives 1. The top
    // value fits in 16 bits.
    return (pj_int16_t)(i % 30000 + 1);
}
inline pj_int16_t ramp2(size_t i)
{
    // The negative mirror of ramp1: i = 0 gives -1 and i = 29999 gives -30000. The sign alone
    // tells which microphone a sample came from.
    return (pj_int16_t)(-(pj_int16_t)(i % 30000) - 1);
}

/* Devices: two microphones, two speakers (20 ms buffer, 10 ms period), a
 * microphone with a 40 ms buffer and one with 10 ms. The first and the
 * large microphone play ramp1, the others ramp2. */
const std::u16string kMic1 = u"mic-1";
// Like the other ids, this has internal linkage, so each source file that includes the header has
// its own object. The device switch test compares the address of an id with that of kMic1, which
// is valid only within one source file.
const std::u16string kMic2 = u"mic-2";
const std::u16string kMicLarge = u"mic-large";
const std::u16string kMicSmall = u"mic-small";
const std::u16string kSpk1 = u"spk-1";
const std::u16string kSpk2 = u"spk-2";

/* The simulated platform on its virtual clock, behind the layer, as the
 * current platform; the test thread attached. */
class DriverTest : public ko_test::EngineTest
{
protected:
    // The ASSERTs return from here at the first failure, so TearDown must cope with a fixture that
    // is only partly built.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(ko_platform_sim::create(KO_PLATFORM_SIM_VIRTUAL, &sim_), PJ_SUCCESS);
        layer_ = std::make_shared<layer_platform>(sim_);
        // Must come before a test makes its drivers: the "no platform" case expects a driver built
        // without a current platform to fail even when one is set before init.
        ko_platform_set_current(layer_);
        ASSERT_EQ(sim_->attach_thread(), PJ_SUCCESS);
        struct
        {
            int cls;
            const std::u16string &id;
            unsigned buffer_ms;
        } devices[] = {
            {KO_DEVICE_CLASS_AUDIO_CAPTURE, kMic1, 20},
            {KO_DEVICE_CLASS_AUDIO_CAPTURE, kMic2, 20},
            {KO_DEVICE_CLASS_AUDIO_CAPTURE, kMicLarge, 40},
            {KO_DEVICE_CLASS_AUDIO_CAPTURE, kMicSmall, 10},
            {KO_DEVICE_CLASS_AUDIO_RENDER, kSpk1, 20},
            {KO_DEVICE_CLASS_AUDIO_RENDER, kSpk2, 20},
        };
        for (auto &d : devices) {
            ko_platform_sim_device dev{d.cls, d.id, d.id, true, false, d.buffer_ms, 10};
            ASSERT_EQ(sim_->add_device(dev), PJ_SUCCESS);
        }
        // 480000 samples, 30 s at 16 kHz, which is 16 full turns of the ramp.
        std::vector<pj_int16_t> r1(kRate * 30), r2(kRate * 30);
        for (size_t i = 0; i < r1.size(); ++i) {
            r1[i] = ramp1(i);
            r2[i] = ramp2(i);
        }
        for (const std::u16string *id : {&kMic1, &kMicLarge})
            ASSERT_EQ(sim_->set_capture_samples(*id, r1, false), PJ_SUCCESS);
        for (const std::u16string *id : {&kMic2, &kMicSmall})
            ASSERT_EQ(sim_->set_capture_samples(*id, r2, false), PJ_SUCCESS);
    }

    // Undoes SetUp in reverse. The layer stops being current before it is released, and the test
    // thread is detached while the simulator still exists. sim_ is null if its creation failed.
    void TearDown() override
    {
        ko_platform_set_current(nullptr);
        if (sim_)
            sim_->detach_thread();
        layer_.reset();
        sim_.reset();
        EngineTest::TearDown();
    }

    // Reads the simulator directly. The division drops any part of a millisecond.
    pj_uint64_t now_ms() { return sim_->now_us() / 1000; }

    ko_platform_sim_endpoint_stat stat(const std::u16string &id)
    {
        // Zeroed so that a failed query returns defined values. EXPECT is used because ASSERT
        // cannot return from a function that yields a value.
        ko_platform_sim_endpoint_stat s{};
        EXPECT_EQ(sim_->get_endpoint_stat(id, &s), PJ_SUCCESS);
        return s;
    }

    std::vector<pj_int16_t> rendered(const std::u16string &id)
    {
        std::vector<pj_int16_t> s;
        EXPECT_EQ(sim_->take_rendered_samples(id, &s), PJ_SUCCESS);
        return s;
    }

public:
    /* Open to the tables of cases, whose rows reach into the fixture. */
    std::shared_ptr<ko_platform_sim> sim_;
    // Holds its own reference to the simulator. Tests pass its raw pointer to callbacks, which is
    // valid until TearDown.
    std::shared_ptr<layer_platform> layer_;
};

/* A capture sink that keeps what it gets; it refuses while refuse_left
 * counts down, and can run a hook on each call (on the worker). */
struct sink_log
{
    // Guards samples alone, which a worker fills while the test thread empties it.
    std::mutex lock;
    std::vector<pj_int16_t> samples;
    std::atomic<int> calls{0};
    std::atomic<int> refuse_left{0};
    // Runs before the refusal is returned and without the lock held, so it may call take. It is
    // not synchronised, so set it before the driver starts.
    std::function<void(int refused_so_far)> on_refuse;
    int refused = 0;

    // The callback captures this, so the sink must outlive the driver that holds it.
    audio_data_callback callback()
    {
        return [this](unsigned char *data, const brindlex::audio_parameters &p) {
            ++calls;
            // With refuse_left at 3, three calls return -1 with refused at 1, 2 and 3, and the
            // fourth is stored. Refused calls are included in calls, but their samples are
            // dropped.
            if (refuse_left.load() > 0) {
                --refuse_left;
                ++refused;
                if (on_refuse)
                    on_refuse(refused);
                return -1;
            }
            const pj_int16_t *s = reinterpret_cast<const pj_int16_t *>(data);
            std::lock_guard<std::mutex> guard(lock);
            samples.insert(samples.end(), s, s + p.samples_per_frame * p.channels);
            return 0;
        };
    }

    std::vector<pj_int16_t> take()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<pj_int16_t> out;
        // Leaves samples empty, so the next take gives only what came after this one. Tests also
        // use it to discard what came before a device switch.
        out.swap(samples);
        return out;
    }
};

/* A render source that writes ramp1 in order and keeps a count. */
struct source_log
{
    std::atomic<size_t> produced{0};
    std::atomic<int> calls{0};
    // Stays 0 unless platform is set. A test adds the driver's buffer time-out to it to find the
    // instant at which the worker will give up.
    std::atomic<pj_uint64_t> last_call_us{0};
    // Not owned; set it before the worker starts, since the callback reads it without a lock.
    ko_platform *platform = nullptr;

    audio_data_callback callback()
    {
        return [this](unsigned char *data, const brindlex::audio_parameters &p) {
            ++calls;
            if (platform)
                last_call_us = platform->now_us();
            pj_int16_t *s = reinterpret_cast<pj_int16_t *>(data);
            size_t n = (size_t)p.samples_per_frame * p.channels;
            // Reading here and storing at the end is enough because one worker at a time calls
            // this. The second frame of 160 starts at base 160, writes 161 to 320 and leaves
            // produced at 320. The store follows the writes, so produced does not run ahead of the
            // data.
            size_t base = produced.load();
            for (size_t i = 0; i < n; ++i)
                s[i] = ramp1(base + i);
            produced = base + n;
            return 0;
        };
    }
};

/* How a run of ramp1 samples departs from the ramp: the places where it
 * jumps, and the samples skipped over at them (a repeat counts as a jump
 * of almost a whole period). */
struct ramp_breaks
{
    size_t jumps = 0;
    size_t skipped = 0;
};

// Looks at neighbouring pairs in [from, to); the default to is the largest size_t and is cut to
// the size. Expects values from 1 to 30000, or 0 for silence. An empty or one-sample range gives
// no jumps.
inline ramp_breaks check_ramp1(const std::vector<pj_int16_t> &v, size_t from = 0,
                               size_t to = (size_t)-1)
{
    ramp_breaks b;
    if (to > v.size())
        to = v.size();
    // Written as i + 1 < to, because to - 1 would wrap round to a huge number for an empty vector.
    for (size_t i = from; i + 1 < to; ++i) {
        // The modulus makes the ramp's own restart a normal step: 30000 to 1 gives 1. From 5 to 8
        // the step is 3, one jump with 2 samples skipped. A repeated 5 gives step 0 and 29999
        // skipped. A loss of exactly 30000 samples cannot be seen.
        int step = ((int)v[i + 1] - (int)v[i] + 30000) % 30000;
        if (step != 1) {
            ++b.jumps;
            b.skipped += (size_t)((step + 30000 - 1) % 30000);
        }
    }
    return b;
}

/* Index of the first non-zero sample, or the size. */
inline size_t first_sound(const std::vector<pj_int16_t> &v)
{
    // The size is tested before the element is read, so empty or wholly silent input returns the
    // size. Passed on as from, that value makes check_ramp1 compare nothing.
    size_t i = 0;
    while (i < v.size() && v[i] == 0)
        ++i;
    return i;
}

} // namespace drv_test

#endif /* AUDIO_DRIVER_TEST_H */
