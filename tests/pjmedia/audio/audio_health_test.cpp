#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/audio/audio_health.h>
#include <pj/errno.h>

#include <math.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Samples = std::vector<pj_int16_t>;

constexpr unsigned kFrame = 320;
/* A square wave of this peak reads -20 dB (3277 / 32767 = 0.1). */
constexpr pj_int16_t kMinus20 = 3277;

Samples square(pj_int16_t peak, unsigned n = kFrame)
{
    Samples s(n);
    for (unsigned i = 0; i < n; ++i)
        s[i] = (i / 8) % 2 ? peak : (pj_int16_t)-peak;
    return s;
}

/* Seconds the test sets; the meter reads them through its clock. */
struct TestClock
{
    std::atomic<pj_int64_t> sec{1000};
    static pj_status_t read(void *user, pj_time_val *now)
    {
        now->sec = (long)static_cast<TestClock *>(user)->sec.load();
        now->msec = 0;
        return PJ_SUCCESS;
    }
};

class AudioHealthTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        pj_log_set_level(4);
    }

    audio_health_meter *make(bool mic)
    {
        audio_health_meter *m = nullptr;
        EXPECT_EQ(audio_health_create(pool(), mic, 1, 5, &m), PJ_SUCCESS);
        EXPECT_EQ(audio_health_set_clock(m, &TestClock::read, &clock_), PJ_SUCCESS);
        meters_.push_back(m);
        return m;
    }

    void TearDown() override
    {
        for (audio_health_meter *m : meters_)
            EXPECT_EQ(audio_health_destroy(m), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    audio_health_stat stat(audio_health_meter *m)
    {
        audio_health_stat s{};
        EXPECT_EQ(audio_health_get_stat(m, &s), PJ_SUCCESS);
        return s;
    }

    TestClock clock_;
    std::vector<audio_health_meter *> meters_;
};

/* The level of one frame as the first power update sees it: a level is
 * taken as it is, the floor (silence, nothing, too quiet) only weighs in
 * at 0.1. */
struct LevelCase
{
    const char *name;
    Samples frame;
    float power;
};

void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.name; }

/* Ten cycles of 1 kHz at 48 kHz. */
Samples sine(double peak)
{
    Samples s(480);
    for (unsigned i = 0; i < 480; ++i)
        s[i] = (pj_int16_t)lround(32767 * peak * sin(2 * M_PI * 1000 * i / 48000));
    return s;
}

Samples one_in(unsigned n)
{
    Samples s(n, 0);
    s[n / 2] = 1;
    return s;
}

const LevelCase kLevels[] = {
    {"silence_weighs_in_at_a_tenth", Samples(kFrame, 0), -12.0f},
    {"full_scale_square_is_0", square(32767), 0.0f},
    {"minus_20_taken_as_is", square(kMinus20), -20.0f},
    /* rms of a sine of peak 0.25: -12.04 - 3.01 dB. */
    {"quarter_scale_sine", sine(0.25), -15.05f},
    {"one_lsb_among_many_is_floored", one_in(100000), -12.0f},
    {"empty_frame_is_the_floor", {}, -12.0f},
};

class AudioHealthLevel : public AudioHealthTest, public ::testing::WithParamInterface<LevelCase>
{
};

TEST_P(AudioHealthLevel, FirstUpdate)
{
    const LevelCase &c = GetParam();
    audio_health_meter *m = make(true);
    const pj_int16_t dummy = 0;
    ASSERT_EQ(audio_health_update(m, c.frame.empty() ? &dummy : c.frame.data(),
                                  (unsigned)c.frame.size()),
              PJ_SUCCESS);
    const audio_health_stat s = stat(m);
    EXPECT_NEAR(s.power_db, c.power, 0.01);
    EXPECT_EQ(s.frame_count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Levels, AudioHealthLevel, ::testing::ValuesIn(kLevels),
                         [](const auto &i) { return std::string(i.param.name); });

/* Smoothing over updates a second apart: 0.9 of the old power and 0.1 of
 * the new level, except while the power is exactly 0, when a level other
 * than the floor is taken as it is. */
struct SmoothCase
{
    const char *name;
    std::vector<pj_int16_t> peaks;     /* one square-wave frame per second; 0 silent */
    std::vector<float> powers;         /* after each */
};

void PrintTo(const SmoothCase &c, std::ostream *os) { *os << c.name; }

const SmoothCase kSmooth[] = {
    {"level_then_silence_then_level", {kMinus20, 0, kMinus20}, {-20.0f, -30.0f, -29.0f}},
    {"silence_then_level", {0, kMinus20, kMinus20}, {-12.0f, -12.8f, -13.52f}},
    {"zero_power_takes_the_next_level", {32767, kMinus20, kMinus20}, {0.0f, -20.0f, -20.0f}},
    {"zero_power_weighs_the_floor", {32767, 0}, {0.0f, -12.0f}},
};

class AudioHealthSmooth : public AudioHealthTest, public ::testing::WithParamInterface<SmoothCase>
{
};

TEST_P(AudioHealthSmooth, WeighsEachUpdate)
{
    const SmoothCase &c = GetParam();
    audio_health_meter *m = make(false);
    for (size_t i = 0; i < c.peaks.size(); ++i) {
        const Samples f = square(c.peaks[i]);
        ASSERT_EQ(audio_health_update(m, f.data(), kFrame), PJ_SUCCESS);
        EXPECT_NEAR(stat(m).power_db, c.powers[i], 0.01) << "update " << i;
        clock_.sec += 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Smoothing, AudioHealthSmooth, ::testing::ValuesIn(kSmooth),
                         [](const auto &i) { return std::string(i.param.name); });

/* 50 frames a second for 11 s: the first frame of each second is at
 * -20 dB, the rest silent, so any update but the once-a-second ones would
 * pull the power down. Reports come at 0, 5 and 10 s, each adding one
 * value to both statistics. */
TEST_F(AudioHealthTest, UpdatesOnceASecondAndReportsEveryFive)
{
    struct Side
    {
        bool mic;
        const char *label;
    };
    for (const Side &side : {Side{true, "micProc:"}, Side{false, "spkrProc::"}}) {
        SCOPED_TRACE(side.label);
        log_.clear();
        clock_.sec = 1000;
        audio_health_meter *m = make(side.mic);
        const Samples loud = square(kMinus20), quiet(kFrame, 0);
        for (unsigned k = 0; k < 550; ++k) {
            clock_.sec = 1000 + k / 50;
            ASSERT_EQ(audio_health_update(m, k % 50 ? quiet.data() : loud.data(), kFrame),
                      PJ_SUCCESS);
        }
        const audio_health_stat s = stat(m);
        EXPECT_EQ(s.is_mic, side.mic ? PJ_TRUE : PJ_FALSE);
        EXPECT_EQ(s.frame_count, 550u);
        EXPECT_NEAR(s.power_db, -20.0f, 0.01);
        EXPECT_EQ(log_.count("audio health "), 3u);
        for (unsigned count : {1u, 251u, 501u}) {
            const std::string line = std::string("audio health ") + side.label +
                                     " callback count " + std::to_string(count) +
                                     ", avg power in dB -19.99";
            EXPECT_EQ(log_.count(line), 1u) << line;
        }
        EXPECT_EQ(log_.count("sample size 320"), 3u);
        /* The speaker's label has its colon, the microphone's none. */
        EXPECT_EQ(log_.count("audio health micProc:"), side.mic ? 3u : 0u);
        EXPECT_EQ(log_.count("audio health spkrProc::"), side.mic ? 0u : 3u);
        for (const pj_math_stat &st : {s.total, s.period}) {
            EXPECT_EQ(st.n, 3);
            EXPECT_EQ(st.min, -19);
            EXPECT_EQ(st.max, -19);
        }
        for (const auto &l : log_.lines()) {
            if (l.text.find("audio health ") != std::string::npos) {
                EXPECT_EQ(l.level, 3);
            }
        }
    }
}

TEST_F(AudioHealthTest, PeriodResetLeavesTheWholeLife)
{
    audio_health_meter *m = make(true);
    const Samples f = square(kMinus20);
    for (pj_int64_t t : {1000, 1005}) {
        clock_.sec = t;
        ASSERT_EQ(audio_health_update(m, f.data(), kFrame), PJ_SUCCESS);
    }
    ASSERT_EQ(audio_health_reset_period_stat(m), PJ_SUCCESS);
    audio_health_stat s = stat(m);
    EXPECT_EQ(s.total.n, 2);
    EXPECT_EQ(s.period.n, 0);
    /* A clock stepped back counts its distance too. */
    clock_.sec = 995;
    ASSERT_EQ(audio_health_update(m, f.data(), kFrame), PJ_SUCCESS);
    s = stat(m);
    EXPECT_EQ(s.total.n, 3);
    EXPECT_EQ(s.period.n, 1);
    EXPECT_EQ(s.period.last, -19);
    EXPECT_EQ(log_.count("audio health micProc"), 3u);
}

TEST_F(AudioHealthTest, RefusesWhatIsMissing)
{
    audio_health_meter *m = nullptr;
    EXPECT_EQ(audio_health_create(nullptr, 1, 1, 5, &m), PJ_EINVAL);
    EXPECT_EQ(audio_health_create(pool(), 1, 1, 5, nullptr), PJ_EINVAL);
    m = make(true);
    const Samples f = square(kMinus20);
    EXPECT_EQ(audio_health_update(nullptr, f.data(), kFrame), PJ_EINVAL);
    EXPECT_EQ(audio_health_update(m, nullptr, kFrame), PJ_EINVAL);
    EXPECT_EQ(stat(m).frame_count, 0u);
    EXPECT_EQ(audio_health_get_stat(m, nullptr), PJ_EINVAL);
    EXPECT_EQ(audio_health_get_stat(nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(audio_health_reset_period_stat(nullptr), PJ_EINVAL);
    EXPECT_EQ(log_.count("audio health"), 0u);

    ko_fail_pool_factory fp;
    ASSERT_EQ(ko_fail_pool_factory_create(&fp, 0), PJ_SUCCESS);
    pj_pool_t *p = pj_pool_create(&fp.base, "ah", 64, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(audio_health_create(p, 1, 1, 5, &m), PJ_ENOMEM);
    pj_pool_release(p);
    ko_fail_pool_factory_destroy(&fp);
}

/* A device thread feeds the meter while another reads and clears it, as
 * the sound port's statistics do: every copy is whole (TSan checks the
 * rest). */
TEST_F(AudioHealthTest, ReaderBesideTheFeedingThread)
{
    pj_log_set_level(2);        /* the reports would flood the capture */
    audio_health_meter *m = make(true);
    constexpr unsigned kFrames = 20000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const Samples loud = square(kMinus20), quiet(kFrame, 0);
        for (unsigned k = 0; k < kFrames; ++k) {
            clock_.sec += 1;
            audio_health_update(m, k % 3 ? quiet.data() : loud.data(), kFrame);
        }
        done = true;
    });
    pj_uint64_t last_count = 0;
    unsigned reads = 0;
    while (!done || reads < 10) {
        audio_health_stat s{};
        ASSERT_EQ(audio_health_get_stat(m, &s), PJ_SUCCESS);
        EXPECT_GE(s.frame_count, last_count);
        last_count = s.frame_count;
        EXPECT_LE(s.power_db, 0.0f);
        EXPECT_GE(s.power_db, -120.0f);
        EXPECT_LE(s.period.n, s.total.n);
        EXPECT_EQ(s.total.log_file, nullptr);
        if (++reads % 16 == 0) {
            ASSERT_EQ(audio_health_reset_period_stat(m), PJ_SUCCESS);
        }
    }
    writer.join();
    const audio_health_stat s = stat(m);
    EXPECT_EQ(s.frame_count, kFrames);
    EXPECT_EQ(s.total.n, (int)(kFrames / 5));
}

}  // namespace
