/*
 * Drives a packet loss tracker with hand-made sequence numbers and arrival times, and checks when
 * it decides that a missing packet is lost. The fixture builds trackers from the test pool, and
 * feed() pushes a list of sequences and records the running lost total, so a case can say at which
 * arrival the total moves. A sequence is judged once the highest one is more than the depth ahead
 * of it, which gives late packets time to arrive. The tests also cover the wrap at 65536, large
 * jumps, the time window, reset, argument checks and the clock read when no time is given.
 */
#include "ko_test.h"
#include "ko_fail_pool.h"
#include "meter_times.h"

#include <pjmedia/stream/pkt_loss_tracker.h>

#include <pj/errno.h>

#include <cstdint>
#include <vector>

namespace {

using meter_times::at;

class PktLossTrackerTest : public ko_test::EngineTest
{
protected:
    // A fatal ASSERT needs a void function, so a failed create is only recorded here and comes
    // back as null; callers have to check the result before they use it.
    pkt_loss_tracker *make(int depth, int window_ms = 1000)
    {
        pkt_loss_tracker *tr = nullptr;
        EXPECT_EQ(pkt_loss_tracker_create(pool(), depth, window_ms, &tr), PJ_SUCCESS);
        return tr;
    }

    /* Feeds the sequences at one time; the lost total after each. */
    static std::vector<std::uint64_t> feed(pkt_loss_tracker *tr, const std::vector<int> &seqs,
                                           std::int64_t ms = 0)
    {
        // Entry i is the lost total right after seqs[i] went in. Callers that take back() must
        // therefore pass at least one sequence.
        std::vector<std::uint64_t> lost;
        pj_timestamp t = at(ms);
        for (int s : seqs) {
            EXPECT_EQ(pkt_loss_tracker_on_rx_seq(tr, s, &t), PJ_SUCCESS);
            lost.push_back(pkt_loss_tracker_get_lost_count(tr));
        }
        return lost;
    }

    static std::vector<int> range(int from, int count)
    {
        // The mask wraps in both directions: 65535 is followed by 0, and a start of -300 becomes
        // 65236.
        std::vector<int> v;
        for (int i = 0; i < count; ++i)
            v.push_back((from + i) & 0xFFFF);
        return v;
    }
};

TEST_F(PktLossTrackerTest, SequencesAreJudgedOnceTheyFallBehindTheDepth)
{
    // The lost list has one entry per sequence. With depth 3 a sequence is judged when one 4 ahead
    // of it arrives, so in the wrap case 65535 is counted on the arrival of 3.
    struct Case
    {
        const char *name;
        std::vector<int> seqs;
        std::vector<std::uint64_t> lost;
    } cases[] = {
        /* 3 is judged when 7 arrives, 4 behind it, not earlier. */
        {"gap", {1, 2, 4, 5, 6, 7}, {0, 0, 0, 0, 0, 1}},
        /* 12 comes exactly the depth behind: still in time. */
        {"late within depth", {10, 11, 13, 14, 15, 12, 16, 17}, {0, 0, 0, 0, 0, 0, 0, 0}},
        /* 12 comes 4 behind: already judged lost, and ignored. */
        {"late beyond depth", {10, 11, 13, 14, 15, 16, 12, 17}, {0, 0, 0, 0, 0, 1, 1, 1}},
        {"duplicates", {1, 2, 2, 3, 4, 4, 5, 6, 7}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        /* 65535 is missing across the wrap. */
        {"wrap", {65533, 65534, 0, 1, 2, 3, 4}, {0, 0, 0, 0, 0, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pkt_loss_tracker *tr = make(3);
        ASSERT_NE(tr, nullptr);
        EXPECT_EQ(feed(tr, c.seqs), c.lost);
    }
}

TEST_F(PktLossTrackerTest, LargeDepthsSurviveTheSequenceWrap)
{
    /* 65536 is no multiple of the 100 slots: 65500 and 0 share a slot
     * unless slots follow the sequence across the wrap. */
    for (int depth : {3, 36, 50, 99}) {
        for (bool drop_5 : {false, true}) {
            SCOPED_TRACE(testing::Message() << "depth " << depth << " drop " << drop_5);
            pkt_loss_tracker *tr = make(depth);
            ASSERT_NE(tr, nullptr);
            // 136 sequences run up to 65535 and 200 follow from 0, so index 136 + 5 is sequence 5.
            // Even at depth 99 the last arrival, 199, moves judging up to 99, well past the
            // dropped packet.
            std::vector<int> seqs = range(65400, 336);
            if (drop_5)
                seqs.erase(seqs.begin() + 136 + 5);
            const std::vector<std::uint64_t> lost = feed(tr, seqs);
            EXPECT_EQ(lost.back(), drop_5 ? 1u : 0u);
            /* Judging starts when 65400 leaves the window, then one a packet. */
            EXPECT_EQ(tr->counters->sum_a, (pj_uint32_t)(335 - depth));
        }
    }
}

TEST_F(PktLossTrackerTest, JumpsOfMoreThan500RestartWithoutCountingLosses)
{
    struct Case
    {
        // Distance from 100, the last sequence of the first run. With 500 the second run is
        // 600..605 and judging ends at 601, which leaves 101..599 lost, 499 in all; one step more
        // starts afresh.
        int jump;
        std::uint64_t lost;
    } cases[] = {
        /* 97..100 received, 101..496 lost at once, then 497..499. */
        {400, 399},
        {500, 499},
        {501, 0},
        {600, 0},
        {-400, 0},      /* far behind: ignored */
        {-600, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.jump);
        pkt_loss_tracker *tr = make(3);
        ASSERT_NE(tr, nullptr);
        feed(tr, range(91, 10));
        ASSERT_EQ(pkt_loss_tracker_get_lost_count(tr), 0u);
        // The gap is not fully judged at the first packet after it. Three more arrivals push its
        // tail behind the depth, so the total is final only at the end of the run.
        const std::vector<std::uint64_t> lost = feed(tr, range(100 + c.jump, 6));
        EXPECT_EQ(lost.back(), c.lost);
    }
}

TEST_F(PktLossTrackerTest, LossRatioCoversTheTimeWindow)
{
    // With depth 1 judging trails the highest sequence by two: 3 judges 1, 5 judges 2 and 3, and 6
    // judges 4 as lost. That is 1 lost in 4.
    pkt_loss_tracker *tr = make(1, 1000);
    ASSERT_NE(tr, nullptr);
    const struct
    {
        int seq;
        std::int64_t ms;
    } arrivals[] = {{1, 0}, {2, 10}, {3, 20}, {5, 40}, {6, 50}};
    for (const auto &a : arrivals) {
        pj_timestamp t = at(a.ms);
        ASSERT_EQ(pkt_loss_tracker_on_rx_seq(tr, a.seq, &t), PJ_SUCCESS);
    }
    /* Judged 1, 2, 3 received and 4 lost; the first judgement at 20 ms
     * opened a bucket that ends at 120 ms. */
    struct Case
    {
        std::int64_t ms;
        float ratio;
    } cases[] = {{50, 0.25f}, {1020, 0.25f}, {1021, 0.0f}};
    // The bucket leaves the window as a whole: at 1021 ms the judgements made at 40 and 50 ms are
    // gone as well, though they are less than 1000 ms old. The lost total has no window and stays
    // at 1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        pj_timestamp t = at(c.ms);
        EXPECT_FLOAT_EQ(pkt_loss_tracker_get_loss_ratio(tr, &t), c.ratio);
    }
    EXPECT_EQ(pkt_loss_tracker_get_lost_count(tr), 1u);
}

TEST_F(PktLossTrackerTest, ResetForgetsEverything)
{
    pkt_loss_tracker *tr = make(3);
    ASSERT_NE(tr, nullptr);
    feed(tr, {1, 2, 4, 5, 6, 7});
    ASSERT_EQ(pkt_loss_tracker_reset(tr), PJ_SUCCESS);
    EXPECT_EQ(pkt_loss_tracker_get_lost_count(tr), 0u);
    // Zero is a valid sequence, so the empty state needs a value outside 0..65535.
    EXPECT_EQ(tr->highest, -1);
    EXPECT_EQ(tr->started, 0);
    pj_timestamp t = at(0);
    EXPECT_EQ(pkt_loss_tracker_get_loss_ratio(tr, &t), 0.0f);
    /* Sequences from before the reset are not judged against the new ones. */
    EXPECT_EQ(feed(tr, {20, 21, 22, 23, 24}), (std::vector<std::uint64_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(pkt_loss_tracker_destroy(tr), PJ_SUCCESS);
}

TEST_F(PktLossTrackerTest, CreateChecksItsArguments)
{
    pkt_loss_tracker *tr = nullptr;
    struct Case
    {
        // These choose between a real pointer and null. Each row breaks just one argument, so a
        // refusal can be tied to it.
        bool pool, out;
        int depth, window;
    } refused[] = {
        {false, true, 3, 1000}, {true, false, 3, 1000}, {true, true, 0, 1000},
        {true, true, -1, 1000}, {true, true, 3, 0},     {true, true, 3, -5},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(testing::Message() << c.depth << " " << c.window);
        EXPECT_EQ(pkt_loss_tracker_create(c.pool ? pool() : nullptr, c.depth, c.window,
                                          c.out ? &tr : nullptr),
                  PJ_EINVAL);
    }
    EXPECT_TRUE(log_.contains("Loss tracker refused"));

    for (int depth : {1, 99, 100, 100000}) {
        tr = make(depth);
        ASSERT_NE(tr, nullptr);
        // A depth above 99 is cut down and accepted, while zero and negative depths are refused.
        EXPECT_EQ(tr->depth, depth > 99 ? 99 : depth);
        EXPECT_EQ(tr->window_ms, 1000);
    }

    ko_fail_pool_factory f;
    ko_fail_pool_factory_create(&f, 0);
    bool made = false;
    // Each round takes a new pool from the same factory and must end in a working tracker or in
    // PJ_ENOMEM with tr null. Clearing tr first keeps a pointer from the previous round out of
    // that check, and made proves that at least one round got through.
    do {
        pj_pool_t *p = pj_pool_create(&f.base, "plt", 512, 512, nullptr);
        ASSERT_NE(p, nullptr);
        tr = nullptr;
        pj_status_t st = pkt_loss_tracker_create(p, 3, 1000, &tr);
        if (st == PJ_SUCCESS) {
            made = true;
            EXPECT_EQ(feed(tr, {1, 2, 4, 5, 6, 7}).back(), 1u);
        } else {
            EXPECT_EQ(st, PJ_ENOMEM);
            EXPECT_EQ(tr, nullptr);
        }
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    ko_fail_pool_factory_destroy(&f);
    EXPECT_TRUE(made);
}

TEST_F(PktLossTrackerTest, HostileSequencesAndMissingTracker)
{
    pkt_loss_tracker *tr = make(3);
    ASSERT_NE(tr, nullptr);
    feed(tr, {10, 11});
    pj_timestamp t = at(0);
    // -1 and 65536 are the nearest values outside the range. The highest sequence staying at 11
    // shows that a refused one does not move the tracker.
    for (int bad : {-1, 65536, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(pkt_loss_tracker_on_rx_seq(tr, bad, &t), PJ_EINVAL);
        EXPECT_EQ(tr->highest, 11);
    }
    EXPECT_TRUE(log_.contains("out of range"));

    EXPECT_EQ(pkt_loss_tracker_on_rx_seq(nullptr, 1, &t), PJ_EINVAL);
    EXPECT_EQ(pkt_loss_tracker_reset(nullptr), PJ_EINVAL);
    EXPECT_EQ(pkt_loss_tracker_get_loss_ratio(nullptr, &t), 0.0f);
    EXPECT_EQ(pkt_loss_tracker_get_lost_count(nullptr), 0u);
}

TEST_F(PktLossTrackerTest, CurrentTimeComesFromTheInstalledClock)
{
    // feed() passes a time with each packet, so the arrivals below go in directly with null to
    // make the tracker read this clock. At 900 ms the loss judged at 0 ms is still inside the 1000
    // ms window.
    meter_times::ManualClock clock;
    clock.set_ms(0);
    pkt_loss_tracker *tr = make(1);
    ASSERT_NE(tr, nullptr);
    for (int s : {1, 2, 3, 5, 6})
        ASSERT_EQ(pkt_loss_tracker_on_rx_seq(tr, s, nullptr), PJ_SUCCESS);
    clock.set_ms(900);
    EXPECT_FLOAT_EQ(pkt_loss_tracker_get_loss_ratio(tr, nullptr), 0.25f);
    clock.set_ms(5000);
    EXPECT_EQ(pkt_loss_tracker_get_loss_ratio(tr, nullptr), 0.0f);
}

} // namespace
