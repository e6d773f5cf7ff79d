/* Picture-in-picture stays on the call clock: the buckets a stay reaches,
 * the enter count and the peer stream of a one-to-one call. */
#include "ko_test_media_chain.h"
#include "../signaling/ko_call_incall_handle_fixture.h"

#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_pip.h>
#include <pjmedia/stream/stream.h>

#include <pj/errno.h>

#include <array>

namespace {

using incall_test::IncallTest;

/* A clock of whole milliseconds that moves only when told. */
pj_uint64_t g_now_ms = 1;
// One stamp is one millisecond, because stamp_freq reports 1000 stamps per second. Adding 45000 to
// g_now_ms therefore makes a stay of exactly 45000 ms.
pj_uint64_t now_stamp(void *) { return g_now_ms; }
pj_uint64_t stamp_freq(void *) { return 1000; }
void wall_now(void *, pj_time_val *tv)
{
    tv->sec = (long)(g_now_ms / 1000);
    tv->msec = (long)(g_now_ms % 1000);
}

// Runs the picture-in-picture calls on the hand-moved clock, so the length of a stay is exact and
// no test has to wait.
class PipTest : public IncallTest
{
protected:
    void SetUp() override
    {
        IncallTest::SetUp();
        // The clock is shared by the whole program, so each test winds it back to its start
        // instead of inheriting the time the last one reached.
        g_now_ms = 1;
        const ko_call_clock_t clk = {&now_stamp, &stamp_freq, &wall_now, nullptr};
        ko_call_set_clock(&clk);
    }
    void TearDown() override
    {
        // The chain is closed while ctx_ is still there, before the base fixture takes the call
        // down.
        chain_.close(ctx_);
        ko_call_set_clock(nullptr);
        IncallTest::TearDown();
    }
    ko_test::TestMediaChain chain_;

    // One enter, ms on the clock, one leave. A failed ASSERT here ends only this helper, not the
    // test that called it.
    void stay(pj_uint64_t ms)
    {
        ASSERT_EQ(ko_call_process_pip_mode_change(1), PJ_SUCCESS);
        g_now_ms += ms;
        ASSERT_EQ(ko_call_process_pip_mode_change(0), PJ_SUCCESS);
    }
};

TEST_F(PipTest, AStayCountsInEveryBucketItReached)
{
    using Counts = std::array<pj_uint32_t, KO_CALL_PIP_THRESHOLDS>;
    // Thresholds are inclusive: 10000 reaches the first bucket and 9999 does not. A stay of 45000
    // passes 10000 and 30000 but not 60000, giving {1, 1, 0, 0, 0}, and 239999 is one short of the
    // last bucket at 240000.
    const struct
    {
        pj_uint64_t ms;
        Counts counts;
    } rows[] = {
        {0, {0, 0, 0, 0, 0}},          {9999, {0, 0, 0, 0, 0}},
        {10000, {1, 0, 0, 0, 0}},      {45000, {1, 1, 0, 0, 0}},
        {60000, {1, 1, 1, 0, 0}},      {239999, {1, 1, 1, 1, 0}},
        {600000, {1, 1, 1, 1, 1}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.ms);
        // Without the reset the totals and counts of earlier rows would add to this one.
        ASSERT_EQ(ko_call_pip_reset(ctx_), PJ_SUCCESS);
        stay(r.ms);
        const ko_call_pip_record_t &rec = ctx_->pip_record;
        EXPECT_EQ(rec.pip_total_ms, (pj_uint32_t)r.ms);
        EXPECT_EQ(rec.pip_enter_count, 1u);
        EXPECT_EQ(rec.in_pip, 0);
        for (unsigned i = 0; i < KO_CALL_PIP_THRESHOLDS; ++i) {
            EXPECT_EQ(rec.pip_counts[i], r.counts[i]) << i;
            // A reached bucket is given the whole stay, not the part above its threshold, and a
            // bucket not reached stays at 0.
            EXPECT_EQ(rec.pip_durations_ms[i], r.counts[i] ? (pj_uint32_t)r.ms : 0u) << i;
        }
    }
}

TEST_F(PipTest, StaysAddUpAndTheThresholdsAreSetOnFirstUse)
{
    EXPECT_EQ(ctx_->pip_record.pip_initialised, 0);
    ASSERT_EQ(ko_call_process_pip_mode_change(1), PJ_SUCCESS);
    EXPECT_EQ(ctx_->pip_record.pip_initialised, 1);
    EXPECT_EQ(ctx_->pip_record.in_pip, 1);
    const pj_uint32_t expected[] = {10000, 30000, 60000, 120000, 240000};
    for (unsigned i = 0; i < KO_CALL_PIP_THRESHOLDS; ++i)
        EXPECT_EQ(ctx_->pip_record.pip_thresholds_ms[i], expected[i]);
    g_now_ms += 45000;
    ASSERT_EQ(ko_call_process_pip_mode_change(0), PJ_SUCCESS);
    // 12000 reaches only the first threshold. Bucket 0 therefore holds both stays, 45000 + 12000 =
    // 57000, while bucket 1 keeps the 45000 of the first.
    stay(12000);

    const ko_call_pip_record_t &rec = ctx_->pip_record;
    EXPECT_EQ(rec.pip_enter_count, 2u);
    EXPECT_EQ(rec.pip_total_ms, 57000u);
    EXPECT_EQ(rec.pip_counts[0], 2u);
    EXPECT_EQ(rec.pip_durations_ms[0], 57000u);
    EXPECT_EQ(rec.pip_counts[1], 1u);
    EXPECT_EQ(rec.pip_durations_ms[1], 45000u);
    EXPECT_EQ(rec.pip_counts[2], 0u);
    EXPECT_TRUE(log_.contains("ko_call_process_pip_mode_change: pip_mode: time spent in pip "
                              "instance 45000"));
}

TEST_F(PipTest, ALeaveWithoutAnEnterCountsNothing)
{
    // A late clock makes a wrong count visible: a stay measured from a zero enter stamp would be
    // 500000 ms and reach all five buckets.
    g_now_ms = 500000;
    EXPECT_EQ(ko_call_process_pip_mode_change(0), PJ_EIGNORED);
    EXPECT_EQ(ctx_->pip_record.pip_total_ms, 0u);
    EXPECT_EQ(ctx_->pip_record.pip_counts[0], 0u);
    // The mode is strictly 0 or 1; another value is refused as an invalid argument, unlike the
    // unmatched leave above, which is merely ignored.
    EXPECT_EQ(ko_call_process_pip_mode_change(2), PJ_EINVAL);
    EXPECT_EQ(ko_call_pip_reset(nullptr), PJ_EINVAL);
}

TEST_F(PipTest, OneToOneHandsTheModeToThePeersAudioStream)
{
    peer()->info.state = kParticipantStateConnected;
    ASSERT_EQ(chain_.open(ctx_), PJ_SUCCESS);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    pjmedia_stream *peer_stream = get_peer_audio_stream(ctx_);
    ASSERT_NE(peer_stream, nullptr);

    ASSERT_EQ(ko_call_process_pip_mode_change(1), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_stream_in_pip(peer_stream));
    ASSERT_EQ(ko_call_process_pip_mode_change(0), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_stream_in_pip(peer_stream));

    /* A group call keeps its streams out of it. */
    ctx_->is_group_call = 1;
    ASSERT_EQ(ko_call_process_pip_mode_change(1), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_stream_in_pip(peer_stream));
    // The group stay is still counted in the record, as the second enter after the one-to-one
    // stay; only the hand-over to the stream is left out.
    EXPECT_EQ(ctx_->pip_record.pip_enter_count, 2u);
}

} // namespace
