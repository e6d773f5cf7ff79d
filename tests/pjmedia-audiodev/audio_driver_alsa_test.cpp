/* The real drivers, through the driver manager, over the ALSA platform:
 * null PCMs for states and counts, file PCMs (over null) for the samples.
 * Never for timing: these PCMs are not paced, so the drivers' workers
 * spin, and a wait for a count has a real-time bound only as a guard. */
#include "ko_test.h"

#include <pjmedia-audiodev/audio_driver_manager.h>
#include <pjmedia-audiodev/ko_platform_alsa.h>

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kBound = std::chrono::seconds(10);
constexpr pj_int32_t kRate = 16000;
constexpr pj_int32_t kFrame = kRate / 100;      /* 10 ms callback frames */

brindlex::audio_parameters params(pj_int32_t channels)
{
    return brindlex::audio_parameters{channels, 16, kRate, kFrame};
}

/* Whether the calling thread runs at a real-time scheduling class. */
bool thread_is_real_time()
{
    int policy = SCHED_OTHER;
    struct sched_param sp = {};
    if (pthread_getschedparam(pthread_self(), &policy, &sp) != 0)
        return false;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

/* What a driver's worker hands to or takes from its callback, counted in
 * callback frames. A call made while the test holds the driver stopped is
 * a fault of its own: a worker outlived its stop. */
class callback_log
{
public:
    audio_data_callback source(pj_int16_t (*fill)(pj_uint32_t))
    {
        return [this, fill](unsigned char *data, const brindlex::audio_parameters &p) {
            pj_int16_t *s = reinterpret_cast<pj_int16_t *>(data);
            std::lock_guard<std::mutex> g(lock_);
            const size_t n = (size_t)p.samples_per_frame * p.channels;
            for (size_t i = 0; i < n; ++i)
                s[i] = fill((pj_uint32_t)samples_.size() + (pj_uint32_t)i);
            samples_.insert(samples_.end(), s, s + n);
            return note();
        };
    }
    audio_data_callback sink()
    {
        return [this](unsigned char *data, const brindlex::audio_parameters &p) {
            const pj_int16_t *s = reinterpret_cast<const pj_int16_t *>(data);
            std::lock_guard<std::mutex> g(lock_);
            samples_.insert(samples_.end(), s, s + (size_t)p.samples_per_frame * p.channels);
            return note();
        };
    }
    /* True once frames calls have been made in all. */
    bool wait_frames(size_t frames)
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, kBound, [&] { return frames_ >= frames; });
    }
    size_t frames()
    {
        std::lock_guard<std::mutex> g(lock_);
        return frames_;
    }
    std::vector<pj_int16_t> samples()
    {
        std::lock_guard<std::mutex> g(lock_);
        return samples_;
    }
    void set_stopped(bool stopped) { stopped_.store(stopped); }
    int late_calls() const { return late_.load(); }
    int real_time_calls() const { return real_time_.load(); }

private:
    int note()
    {
        ++frames_;
        late_ += stopped_.load();
        real_time_ += thread_is_real_time();
        changed_.notify_all();
        return 0;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    size_t frames_ = 0;
    std::vector<pj_int16_t> samples_;
    std::atomic<bool> stopped_{true};
    std::atomic<int> late_{0};
    std::atomic<int> real_time_{0};
};

pj_int16_t ramp(pj_uint32_t i)
{
    return (pj_int16_t)(i * 37u + 11u);
}

/* A 1 kHz sine whose level rises, so that no stretch of it repeats and a
 * lost or repeated period shows. */
pj_int16_t rising_sine(pj_uint32_t i)
{
    const double pi = 3.14159265358979323846;
    return (pj_int16_t)std::lround((2000.0 + i / 4.0) * std::sin(2 * pi * 1000.0 * i / kRate));
}

class AlsaDriverTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        char tmpl[] = "/tmp/ko_alsa_drv_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        destroy_platform();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        EXPECT_FALSE(ec) << ec.message();
        snd_config_update_free_global();
        EngineTest::TearDown();
    }

    /* An unpaced platform over config, current, and a manager on it. */
    void make_platform(const std::string &config)
    {
        ko_platform_alsa_options o;
        o.config_text = config;
        o.unpaced_pcms = true;
        o.sound_dir = dir_ + "/snd";
        o.video_dir = dir_;
        std::shared_ptr<ko_platform_alsa> p;
        ASSERT_EQ(ko_platform_alsa::create(o, &p), PJ_SUCCESS);
        platform_ = p;
        ASSERT_EQ(ko_platform_set_current(platform_), PJ_SUCCESS);
        manager_ = create_audio_driver_manager();
        ASSERT_TRUE(manager_);
    }
    /* The manager's drivers, then the platform and its threads: a file
     * PCM has written all it will once this returns. */
    void destroy_platform()
    {
        manager_.reset();
        ko_platform_set_current(nullptr);
        platform_.reset();
    }

    std::string dir_;
    std::shared_ptr<ko_platform> platform_;
    std::unique_ptr<audio_driver_manager_interface> manager_;
};

/* --- null PCMs: states and counts ------------------------------------------------ */

struct DirectionCase
{
    const char *name;
    bool capture;
};

const DirectionCase kDirections[] = {
    {"render", false},
    {"capture", true},
};

class AlsaNullDriver : public AlsaDriverTest, public ::testing::WithParamInterface<DirectionCase>
{
protected:
    ko_hresult start() { return capture() ? manager_->start_capture() : manager_->start_render(); }
    ko_hresult stop() { return capture() ? manager_->stop_capture() : manager_->stop_render(); }
    bool capture() const { return GetParam().capture; }
};

TEST_P(AlsaNullDriver, StartsStopsAndRestartsMovingFramesEachWay)
{
    make_platform("pcm.nul { type null }\n");
    callback_log log;
    ASSERT_EQ(capture() ? manager_->init_capture_driver(u"capture/nul", params(1), log.sink())
                        : manager_->init_render_driver(u"render/nul", params(1),
                                                       log.source(&ramp)),
              KO_S_OK);
    EXPECT_EQ(stop(), KO_S_OK);       /* not running: nothing to stop */

    const size_t kFrames = 50;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        log.set_stopped(false);
        ASSERT_EQ(start(), KO_S_OK);
        EXPECT_EQ(start(), KO_E_FAIL);        /* running already */
        const size_t before = log.frames();
        ASSERT_TRUE(log.wait_frames(before + kFrames)) << "only " << log.frames() << " frames";
        ASSERT_EQ(stop(), KO_S_OK);
        log.set_stopped(true);
        EXPECT_EQ(stop(), KO_S_OK);
    }
    /* Destroyed while running: the worker goes with the driver. */
    log.set_stopped(false);
    ASSERT_EQ(start(), KO_S_OK);
    ASSERT_TRUE(log.wait_frames(log.frames() + kFrames));
    manager_.reset();
    log.set_stopped(true);

    EXPECT_EQ(log.late_calls(), 0);
    /* A spinning worker at a real-time class would starve the machine. */
    EXPECT_EQ(log.real_time_calls(), 0);
    if (capture()) {
        /* Null's capture bytes are not silence; the client's are. */
        std::vector<pj_int16_t> got = log.samples();
        EXPECT_EQ(std::count(got.begin(), got.end(), 0), (long)got.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, AlsaNullDriver, ::testing::ValuesIn(kDirections),
                         [](const auto &i) { return std::string(i.param.name); });

/* Both drivers at once on one platform, each with its own worker. */
TEST_F(AlsaDriverTest, CaptureAndRenderRunTogether)
{
    make_platform("pcm.nul { type null }\n");
    callback_log sink, source;
    ASSERT_EQ(manager_->init_capture_driver(u"capture/nul", params(2), sink.sink()), KO_S_OK);
    ASSERT_EQ(manager_->init_render_driver(u"render/nul", params(2), source.source(&ramp)),
              KO_S_OK);
    sink.set_stopped(false);
    source.set_stopped(false);
    ASSERT_EQ(manager_->start_capture(), KO_S_OK);
    ASSERT_EQ(manager_->start_render(), KO_S_OK);
    EXPECT_TRUE(sink.wait_frames(50));
    EXPECT_TRUE(source.wait_frames(50));
    /* Stopping one leaves the other running. */
    ASSERT_EQ(manager_->stop_render(), KO_S_OK);
    source.set_stopped(true);
    EXPECT_TRUE(sink.wait_frames(sink.frames() + 50));
    ASSERT_EQ(manager_->stop_capture(), KO_S_OK);
    sink.set_stopped(true);
    EXPECT_EQ(sink.late_calls() + source.late_calls(), 0);
    EXPECT_EQ(sink.real_time_calls() + source.real_time_calls(), 0);
}

/* --- file PCMs: the samples ------------------------------------------------------ */

struct ChannelCase
{
    const char *name;
    pj_int32_t channels;
};

const ChannelCase kChannels[] = {
    {"mono", 1},
    {"stereo", 2},
};

class AlsaFileDriver : public AlsaDriverTest, public ::testing::WithParamInterface<ChannelCase>
{
};

TEST_P(AlsaFileDriver, CapturedSineReachesTheSinkSampleForSample)
{
    const pj_int32_t ch = GetParam().channels;
    /* Not a whole number of callback frames. */
    const size_t file_frames = 30 * kFrame + 37;
    std::vector<pj_int16_t> file(file_frames * ch);
    for (size_t i = 0; i < file_frames; ++i)
        for (pj_int32_t c = 0; c < ch; ++c)
            file[i * ch + c] = (pj_int16_t)(rising_sine((pj_uint32_t)i) + c);
    const std::string in = dir_ + "/in.raw";
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char *>(file.data()), (std::streamsize)file.size() * 2);
    }
    make_platform("pcm.cap { type file slave { pcm { type null } } file \"" + dir_ +
                  "/unused.raw\" infile \"" + in + "\" format raw }\n");
    callback_log log;
    ASSERT_EQ(manager_->init_capture_driver(u"capture/cap", params(ch), log.sink()), KO_S_OK);
    log.set_stopped(false);
    ASSERT_EQ(manager_->start_capture(), KO_S_OK);
    /* The whole file and some silence after it. */
    ASSERT_TRUE(log.wait_frames(file_frames / kFrame + 5));
    ASSERT_EQ(manager_->stop_capture(), KO_S_OK);
    log.set_stopped(true);

    std::vector<pj_int16_t> got = log.samples();
    ASSERT_GE(got.size(), (size_t)kFrame * ch);
    /* Where the first delivered frame begins in the file: the rest follows
     * from there, nothing lost, repeated or reordered. */
    auto first = std::search(file.begin(), file.end(), got.begin(), got.begin() + kFrame * ch);
    ASSERT_NE(first, file.end()) << "the first frame is nowhere in the file";
    const size_t offset = (size_t)(first - file.begin());
    EXPECT_EQ(offset % ch, 0u);
    const size_t n = file.size() - offset;
    ASSERT_GE(got.size(), n);
    for (size_t i = 0; i < n; ++i) {
        if (got[i] != file[offset + i]) {
            ADD_FAILURE() << "sample " << i << ": " << got[i] << " != " << file[offset + i];
            break;
        }
    }
    /* Past the file's end the PCM captures silence. */
    EXPECT_EQ(std::count(got.begin() + n, got.end(), 0), (long)(got.size() - n));
    EXPECT_EQ(log.late_calls(), 0);
}

TEST_P(AlsaFileDriver, RenderedFramesLandInTheFileInOrder)
{
    const pj_int32_t ch = GetParam().channels;
    const std::string out = dir_ + "/out.raw";
    make_platform("pcm.spk { type file slave { pcm { type null } } file \"" + out +
                  "\" format raw }\n");
    callback_log log;
    ASSERT_EQ(manager_->init_render_driver(u"render/spk", params(ch), log.source(&rising_sine)),
              KO_S_OK);
    log.set_stopped(false);
    ASSERT_EQ(manager_->start_render(), KO_S_OK);
    ASSERT_TRUE(log.wait_frames(20));
    ASSERT_EQ(manager_->stop_render(), KO_S_OK);
    log.set_stopped(true);
    destroy_platform();

    std::vector<pj_int16_t> produced = log.samples();
    std::ifstream f(out, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size() % (2 * ch), 0u);
    std::vector<pj_int16_t> written(bytes.size() / 2);
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char *>(written.data()));
    /* What the worker's buffer of two callback frames held at the stop
     * never reaches the PCM; all the rest arrives, in order: the file is
     * the start of what the source produced. */
    ASSERT_LE(written.size(), produced.size());
    EXPECT_GE(written.size(), produced.size() - (size_t)2 * kFrame * ch);
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i] != produced[i]) {
            ADD_FAILURE() << "sample " << i << ": " << written[i] << " != " << produced[i];
            break;
        }
    }
    EXPECT_EQ(log.real_time_calls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Channels, AlsaFileDriver, ::testing::ValuesIn(kChannels),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- the workers' priority ------------------------------------------------------- */

/* The scheduling class a thread of the platform runs at once it asked for
 * time-critical priority, and that result. */
void priority_of_a_thread(ko_platform *p, ko_hresult *hr, bool *real_time)
{
    std::mutex m;
    std::condition_variable cv;
    bool asked = false;
    std::unique_ptr<ko_platform_thread> t;
    ASSERT_EQ(p->create_thread(
                  [&] {
                      std::unique_lock<std::mutex> g(m);
                      cv.wait(g, [&] { return asked; });
                      *real_time = thread_is_real_time();
                  },
                  &t),
              KO_S_OK);
    *hr = t->set_time_critical_priority();
    {
        std::lock_guard<std::mutex> g(m);
        asked = true;
    }
    cv.notify_all();
    ASSERT_EQ(t->join(), KO_S_OK);
}

/* A platform over a configuration text never raises a thread to a
 * real-time class, whatever the process may do; the machine's own one
 * does when it may. */
TEST_F(AlsaDriverTest, OnlyTheMachinePlatformAsksForRealTime)
{
    struct PlatformCase
    {
        const char *name;
        bool machine;
        bool unpaced;
        bool ask_real_time;
    } cases[] = {
        {"config_text", false, false, false},
        {"config_text_asking", false, false, true},
        {"config_text_unpaced_asking", false, true, true},
        {"machine", true, false, false},
    };
    for (const PlatformCase &pc : cases) {
        SCOPED_TRACE(pc.name);
        std::shared_ptr<ko_platform> p;
        if (pc.machine) {
            ASSERT_EQ(ko_platform_alsa_create(&p), PJ_SUCCESS);
        } else {
            ko_platform_alsa_options o;
            o.config_text = "pcm.nul { type null }\n";
            o.unpaced_pcms = pc.unpaced;
            o.real_time_threads = pc.ask_real_time;
            o.sound_dir = dir_ + "/snd";
            std::shared_ptr<ko_platform_alsa> a;
            ASSERT_EQ(ko_platform_alsa::create(o, &a), PJ_SUCCESS);
            p = a;
        }
        ko_hresult hr = KO_E_FAIL;
        bool real_time = true;
        priority_of_a_thread(p.get(), &hr, &real_time);
        if (pc.machine) {
            /* Without the privilege it keeps its class, and says so. */
            EXPECT_TRUE(hr == KO_S_OK || hr == KO_S_FALSE) << hr;
            EXPECT_EQ(real_time, hr == KO_S_OK);
        } else {
            EXPECT_EQ(hr, KO_S_FALSE);
            EXPECT_FALSE(real_time);
        }
    }
}

} // namespace
