#include "ko_test.h"

#include <ko_fail_pool.h>

#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>

#include <pj/errno.h>

#include <vector>

namespace {

struct FakeClock
{
    pj_uint64_t stamp = 3000000;
};
pj_uint64_t fake_stamp(void *u) { return static_cast<FakeClock *>(u)->stamp; }
/* 10 MHz, so a conversion that assumes milliseconds is caught. */
pj_uint64_t fake_freq(void *) { return 10000000; }
void fake_wall(void *, pj_time_val *tv) { *tv = {1700000000, 0}; }
constexpr pj_uint64_t kTicksPerMs = 10000;

class KoTonePlaybackTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ko_call_clock_t clk = {&fake_stamp, &fake_freq, &fake_wall, &clock_};
        ko_call_set_clock(&clk);
        ASSERT_EQ(ko_tone_playback_manager_create(pool(), &m_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        ko_call_set_clock(nullptr);
        EngineTest::TearDown();
    }

    ko_tone_playback_manager_t *m_ = nullptr;
    FakeClock clock_;
};

/* One request or withdrawal and what follows from it. */
struct Step
{
    enum Op { kStart, kStop } op;
    unsigned tone;
    pj_status_t status;
    unsigned playing;       /* afterwards */
    unsigned requested;     /* every tone bit that must be requested afterwards */
};

struct Sequence
{
    const char *name;
    std::vector<Step> steps;
};

constexpr unsigned kAllTones = 2 | 4 | 8 | 16 | 32 | 64 | 128 | 256 | 512 | 1024 | 1;

const Sequence kSequences[] = {
    {"busy_over_ringback_then_back",
     {{Step::kStart, KO_TONE_RINGBACK, PJ_SUCCESS, KO_TONE_RINGBACK, KO_TONE_RINGBACK},
      {Step::kStart, KO_TONE_BUSY, PJ_SUCCESS, KO_TONE_BUSY, KO_TONE_RINGBACK | KO_TONE_BUSY},
      {Step::kStop, KO_TONE_BUSY, PJ_SUCCESS, KO_TONE_RINGBACK, KO_TONE_RINGBACK}}},
    {"lower_request_does_not_interrupt",
     {{Step::kStart, KO_TONE_BUSY, PJ_SUCCESS, KO_TONE_BUSY, KO_TONE_BUSY},
      {Step::kStart, KO_TONE_OFFER_SENT, PJ_SUCCESS, KO_TONE_BUSY,
       KO_TONE_BUSY | KO_TONE_OFFER_SENT},
      {Step::kStop, KO_TONE_OFFER_SENT, PJ_SUCCESS, KO_TONE_BUSY, KO_TONE_BUSY}}},
    {"connecting_plays_as_reconnecting",
     {{Step::kStart, KO_TONE_CONNECTING, PJ_SUCCESS, KO_TONE_RECONNECTING, KO_TONE_CONNECTING},
      /* Withdrawing 128 alone leaves its cadence sounding. */
      {Step::kStop, KO_TONE_CONNECTING, PJ_SUCCESS, KO_TONE_RECONNECTING, 0},
      {Step::kStop, KO_TONE_RECONNECTING, PJ_SUCCESS, 0, 0}}},
    {"several_withdrawn_at_once",
     {{Step::kStart, KO_TONE_RINGBACK, PJ_SUCCESS, KO_TONE_RINGBACK, KO_TONE_RINGBACK},
      {Step::kStart, KO_TONE_CONNECTING, PJ_SUCCESS, KO_TONE_RECONNECTING,
       KO_TONE_RINGBACK | KO_TONE_CONNECTING},
      {Step::kStop, KO_TONE_RINGBACK | KO_TONE_CONNECTING | KO_TONE_RECONNECTING, PJ_SUCCESS, 0,
       0}}},
    {"none_stops_a_playing_ringback",
     {{Step::kStart, KO_TONE_RINGBACK, PJ_SUCCESS, KO_TONE_RINGBACK, KO_TONE_RINGBACK},
      {Step::kStart, KO_TONE_NONE, PJ_EIGNORED, 0, 0}}},
    {"none_leaves_other_tones",
     {{Step::kStart, KO_TONE_BUSY, PJ_SUCCESS, KO_TONE_BUSY, KO_TONE_BUSY},
      {Step::kStart, KO_TONE_RINGBACK, PJ_SUCCESS, KO_TONE_BUSY, KO_TONE_BUSY | KO_TONE_RINGBACK},
      {Step::kStart, KO_TONE_NONE, PJ_EIGNORED, KO_TONE_BUSY, KO_TONE_BUSY | KO_TONE_RINGBACK}}},
    {"short_tone_is_never_kept",
     {{Step::kStart, KO_TONE_GROUP_CALL_EVENT_SHORT, PJ_SUCCESS, KO_TONE_GROUP_CALL_EVENT_SHORT,
       0},
      {Step::kStart, KO_TONE_RINGBACK, PJ_SUCCESS, KO_TONE_RINGBACK, KO_TONE_RINGBACK},
      /* With ringback gone nothing brings the short tone back. */
      {Step::kStop, KO_TONE_RINGBACK, PJ_SUCCESS, 0, 0}}},
    {"short_tone_under_a_higher_one",
     {{Step::kStart, KO_TONE_INCOMING_PENDING_CALL, PJ_SUCCESS, KO_TONE_INCOMING_PENDING_CALL,
       KO_TONE_INCOMING_PENDING_CALL},
      {Step::kStart, KO_TONE_GROUP_CALL_EVENT_SHORT, PJ_SUCCESS, KO_TONE_INCOMING_PENDING_CALL,
       KO_TONE_INCOMING_PENDING_CALL}}},
    {"stop_zero_only_replays_the_top",
     {{Step::kStart, KO_TONE_INTERRUPTION, PJ_SUCCESS, KO_TONE_INTERRUPTION,
       KO_TONE_INTERRUPTION},
      {Step::kStop, KO_TONE_NONE, PJ_SUCCESS, KO_TONE_INTERRUPTION, KO_TONE_INTERRUPTION}}},
    {"bits_that_are_no_tone",
     {{Step::kStart, 1024, -1, 0, 1024},
      {Step::kStop, 1024, -1, 0, 0},
      {Step::kStart, KO_TONE_VIDEO_UPGRADE_REQUEST, PJ_SUCCESS, KO_TONE_VIDEO_UPGRADE_REQUEST,
       KO_TONE_VIDEO_UPGRADE_REQUEST},
      {Step::kStop, 1, -1, KO_TONE_VIDEO_UPGRADE_REQUEST, KO_TONE_VIDEO_UPGRADE_REQUEST}}},
};

TEST_F(KoTonePlaybackTest, HighestRequestedTonePlays)
{
    for (const Sequence &s : kSequences) {
        SCOPED_TRACE(s.name);
        ko_tone_playback_manager_t *m = nullptr;
        ASSERT_EQ(ko_tone_playback_manager_create(pool(), &m), PJ_SUCCESS);
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step &st = s.steps[i];
            SCOPED_TRACE(i);
            pj_status_t status = st.op == Step::kStart
                                     ? tone_playback_manager_start_tone(m, st.tone)
                                     : tone_playback_manager_stop_tone(m, st.tone);
            EXPECT_EQ(status, st.status);
            EXPECT_EQ(tone_playback_manager_playing_tone(m), st.playing);
            for (unsigned bit = 1; bit <= 1024; bit <<= 1)
                EXPECT_EQ(tone_playback_manager_query_tone(m, bit), (st.requested & bit) != 0)
                    << "tone " << bit;
        }
        EXPECT_EQ(tone_playback_manager_query_tone(m, kAllTones) != 0,
                  s.steps.back().requested != 0);
    }
}

TEST_F(KoTonePlaybackTest, ShortToneEndsAfterItsTime)
{
    ASSERT_EQ(tone_playback_manager_start_tone(m_, KO_TONE_GROUP_CALL_EVENT_SHORT), PJ_SUCCESS);
    pj_uint64_t started = clock_.stamp;
    clock_.stamp = started + (KO_TONE_SHORT_TONE_MS - 1) * kTicksPerMs;
    tone_playback_manager_stop_expired_tone(m_);
    EXPECT_EQ(tone_playback_manager_playing_tone(m_), (unsigned)KO_TONE_GROUP_CALL_EVENT_SHORT);
    clock_.stamp = started + KO_TONE_SHORT_TONE_MS * kTicksPerMs;
    tone_playback_manager_stop_expired_tone(m_);
    EXPECT_EQ(tone_playback_manager_playing_tone(m_), 0u);

    /* Only the short tone expires. */
    ASSERT_EQ(tone_playback_manager_start_tone(m_, KO_TONE_RINGBACK), PJ_SUCCESS);
    clock_.stamp += 3600 * 1000 * kTicksPerMs;
    tone_playback_manager_stop_expired_tone(m_);
    EXPECT_EQ(tone_playback_manager_playing_tone(m_), (unsigned)KO_TONE_RINGBACK);
    tone_playback_manager_stop_expired_tone(nullptr);
}

TEST_F(KoTonePlaybackTest, CleanupSilencesAndNoManagerIsRefused)
{
    ASSERT_EQ(tone_playback_manager_start_tone(m_, KO_TONE_BUSY), PJ_SUCCESS);
    EXPECT_EQ(tone_playback_manager_cleanup(m_), PJ_SUCCESS);
    EXPECT_EQ(tone_playback_manager_playing_tone(m_), 0u);

    EXPECT_EQ(tone_playback_manager_start_tone(nullptr, KO_TONE_RINGBACK), PJ_EINVAL);
    EXPECT_EQ(tone_playback_manager_start_tone(nullptr, KO_TONE_NONE), PJ_EINVAL);
    EXPECT_EQ(tone_playback_manager_stop_tone(nullptr, KO_TONE_RINGBACK), PJ_EINVAL);
    EXPECT_EQ(tone_playback_manager_query_tone(nullptr, kAllTones), PJ_FALSE);
    EXPECT_EQ(tone_playback_manager_playing_tone(nullptr), 0u);
    EXPECT_EQ(tone_playback_manager_cleanup(nullptr), PJ_EINVAL);
}

TEST_F(KoTonePlaybackTest, CreateNeedsArgumentsAndMemory)
{
    ko_tone_playback_manager_t *m = nullptr;
    EXPECT_EQ(ko_tone_playback_manager_create(nullptr, &m), PJ_EINVAL);
    EXPECT_EQ(ko_tone_playback_manager_create(pool(), nullptr), PJ_EINVAL);

    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    unsigned failures = 0;
    do {
        pj_pool_t *p = pj_pool_create(&f.base, "tones", 64, 64, nullptr);
        ASSERT_NE(p, nullptr);
        m = nullptr;
        pj_status_t status = ko_tone_playback_manager_create(p, &m);
        if (status == PJ_SUCCESS) {
            EXPECT_EQ(tone_playback_manager_start_tone(m, KO_TONE_RINGBACK), PJ_SUCCESS);
        } else {
            EXPECT_EQ(status, PJ_ENOMEM);
            EXPECT_EQ(m, nullptr);
            ++failures;
        }
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    EXPECT_GE(failures, 1u);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

} // namespace
