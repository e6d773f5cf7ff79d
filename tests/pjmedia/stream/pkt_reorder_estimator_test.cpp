/*
 * Replays packet arrivals against a fake clock and checks the delay that a reordering estimator
 * asks for. Each arrival goes through arrive(), which sets the time and then passes a sequence
 * with its RTP status to the estimator. Arrivals that count feed a histogram of lateness in fixed
 * point, whose bins add up to about 2^30; older arrivals fade by a factor, and the target delay is
 * the bin where the percentile is reached. The tests follow one stream by hand, let longer ones
 * settle, and then cover ignored arrivals and the limits of the percentile. A restart comes first
 * in the streams, as it clears the histogram.
 */
#include "ko_test.h"

#include <pjmedia/stream/pkt_reorder_estimator.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <string>
#include <vector>

namespace {

// No flag at all marks a packet that arrived in order.
const pj_uint16_t kInOrder = 0;
const pj_uint16_t kLate = PJMEDIA_RTP_SEQ_OUT_OF_ORDER;
const pj_uint16_t kRestart = PJMEDIA_RTP_SEQ_RESTARTED;

struct FakeClock
{
    pj_uint64_t ms = 0;
    static void read(void *self, pj_timestamp *now)
    {
        pj_timestamp freq;
        pj_get_timestamp_freq(&freq);
        // Test time 0 reads as 3000 ms, so the first timestamp is not zero. The multiplication
        // comes before the division because dividing first would cut the time to whole seconds.
        now->u64 = (3000 + static_cast<FakeClock *>(self)->ms) * freq.u64 / 1000;
    }
};

class PktReorderEstimatorTest : public ko_test::EngineTest
{
protected:
    pkt_reorder_estimator *make(float percent)
    {
        pkt_reorder_estimator *e = nullptr;
        EXPECT_EQ(pkt_reorder_estimator_create(pool(), "aud_reorder", percent, &e),
                  PJ_SUCCESS);
        if (e) {
            // The estimator gets the address of clock_, so a later write to clock_.ms changes the
            // time it reads.
            EXPECT_EQ(pkt_reorder_estimator_set_clock(e, &FakeClock::read, &clock_),
                      PJ_SUCCESS);
        }
        return e;
    }
    pj_status_t arrive(pkt_reorder_estimator *e, pj_uint64_t ms, pj_uint16_t seq,
                       pj_uint16_t flags, pj_uint16_t step, pj_bool_t fec = PJ_FALSE)
    {
        // The update takes no time argument, so the clock has to be moved before the call.
        clock_.ms = ms;
        pjmedia_rtp_seq_status st;
        // The status is filled by hand rather than derived from seq, so the caller must keep flags
        // and step in line with the sequences sent before.
        st.flag = flags;
        st.diff = step;
        return pkt_reorder_estimator_update(e, seq, &st, fec);
    }
    FakeClock clock_;
};

/* Worked by hand, percentile 95 (Q30 1,020,054,732):
 * restart: bins cleared, factor 0, target 10;
 * 1001 in order: bin0 = 32768 << 15 = 2^30, factor 31788 >> 2 = 7947, target 0;
 * 1003 in order: bin0 = 2^30 * 7947 >> 15 + 24821 << 15 = 2^30, factor 13907;
 * 1002 35 ms after 1003: bin 4; bin0 = 13907 << 15 = 455,704,576,
 *   bin4 = 18861 << 15 = 618,037,248, no rounding error, factor 18377;
 *   bin0 holds 42 %, so the percentile is reached at bin 4: 40 ms. */
TEST_F(PktReorderEstimatorTest, FollowsAHandWorkedStream)
{
    pkt_reorder_estimator *e = make(95);
    // 95 % of 2^30 is 1,020,054,732.8, cut to a whole number.
    EXPECT_EQ(e->percentile_q30, 1020054732);
    // PJ_EIGNORED here means that the packet adds nothing to the histogram; the restart still
    // takes effect, as the next two checks show.
    EXPECT_EQ(arrive(e, 0, 1000, kRestart, 0), PJ_EIGNORED);
    EXPECT_EQ(e->forget_q15, 0);
    EXPECT_EQ(pkt_reorder_estimator_get_delay(e), 10);

    EXPECT_EQ(arrive(e, 20, 1001, kInOrder, 1), PJ_SUCCESS);
    EXPECT_EQ(e->bins[0], 1 << 30);
    EXPECT_EQ(e->forget_q15, 7947);
    EXPECT_EQ(pkt_reorder_estimator_get_delay(e), 0);

    EXPECT_EQ(arrive(e, 60, 1003, kInOrder, 2), PJ_SUCCESS);
    EXPECT_EQ(e->bins[0], 1 << 30);
    // The asserted factors fit steps of a quarter of the distance to 31788: 7947 + (23841 >> 2) =
    // 13907, then 13907 + (17881 >> 2) = 18377.
    EXPECT_EQ(e->forget_q15, 13907);

    EXPECT_EQ(arrive(e, 95, 1002, kLate, 0), PJ_SUCCESS);
    // Copying the bins lets one comparison cover them all. The two filled ones add up to 2^30
    // exactly.
    const std::vector<pj_int32_t> bins(e->bins, e->bins + PKT_REORDER_BINS);
    EXPECT_EQ(bins, (std::vector<pj_int32_t>{455704576, 0, 0, 0, 618037248, 0, 0, 0, 0, 0}));
    EXPECT_EQ(e->forget_q15, 18377);
    EXPECT_EQ(pkt_reorder_estimator_get_delay(e), 40);
    EXPECT_TRUE(log_.contains("New packet reordering target delay 40ms"));
    EXPECT_TRUE(log_.contains("Reset packet reordering target delay 10ms (seq=1000, flag=40, diff=0)"));
}

/* Packets every 40 ms; one in every `period` is held back and arrives
 * 25 ms after the next (bin 3). The histogram forgets with 31785/32768
 * per arrival, about 33 arrivals deep, so one late packet in 10 keeps
 * bin 3 between 8 % and 11 %: bin 0 never reaches 95 % and the target is
 * 30 ms. One in 33 keeps bin 3 at or below 4.8 %: the target is 0. */
TEST_F(PktReorderEstimatorTest, SettlesOnThePercentileOfTheLateness)
{
    struct Case
    {
        int period;
        pj_int32_t target;
    } cases[] = {{10, 30}, {33, 0}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.period);
        pkt_reorder_estimator *e = make(95);
        // 65000 + 536 wraps to 0, so the wrap is long past when the delays are collected after
        // 2000 packets.
        pj_uint16_t seq = 65000;    /* crosses the wrap on the way */
        pj_uint64_t t = 0;
        ASSERT_EQ(arrive(e, t, seq, kRestart, 0), PJ_EIGNORED);
        std::vector<pj_int32_t> last;
        for (int i = 1; i <= 3000; ++i) {
            t += 40;
            // Period 0 means that no packet is held back; testing it first also avoids a division
            // by zero.
            if (c.period > 0 && i % c.period == 0) {
                /* i is held; i + 1 comes in order, i 25 ms later. */
                ++i;
                t += 40;
                ASSERT_EQ(arrive(e, t, (pj_uint16_t)(seq + 2), kInOrder, 2), PJ_SUCCESS);
                // The held packet comes at t + 25, before the next one at t + 40, so the clock
                // never runs backwards.
                ASSERT_EQ(arrive(e, t + 25, (pj_uint16_t)(seq + 1), kLate, 0), PJ_SUCCESS);
                seq = (pj_uint16_t)(seq + 2);
            } else {
                seq = (pj_uint16_t)(seq + 1);
                ASSERT_EQ(arrive(e, t, seq, kInOrder, 1), PJ_SUCCESS);
            }
            // The first 2000 packets let the histogram settle. After that each single delay has to
            // match the target, so a value that flickers between bins fails.
            if (i > 2000)
                last.push_back(pkt_reorder_estimator_get_delay(e));
        }
        EXPECT_EQ(last, std::vector<pj_int32_t>(last.size(), c.target));
        // The factor stops here: 31788 - 31785 is 3, and a quarter of that in whole numbers is 0.
        EXPECT_EQ(e->forget_q15, 31785);
        pj_int64_t sum = 0;
        for (pj_int32_t b : e->bins)
            sum += b;
        // Rounding in the fixed-point steps may shift the sum, but after thousands of arrivals by
        // no more than 1e-4 of 2^30, about 107,374.
        EXPECT_NEAR((double)sum, (double)(1 << 30), 1e-4 * (1 << 30));
    }
}

/* Arrivals that must not count, each after a restart at 1000 and an
 * in-order 1001 at 20 ms. */
TEST_F(PktReorderEstimatorTest, LeavesOutArrivalsThatDoNotCount)
{
    struct Arrival
    {
        pj_uint16_t seq, flags, step;
        pj_bool_t fec;
        pj_status_t status;
    };
    struct Case
    {
        const char *name;
        float percent;
        // Rows with PJ_SUCCESS are arrivals that do count, set beside the ignored ones: a late
        // 1002 counts the first time and is ignored the second.
        std::vector<Arrival> arrivals;
        // Null means that the log is not checked, not that it must stay empty.
        const char *log;
        bool histogram_kept;
    } cases[] = {
        {"same sequence twice in order", 95, {{1001, kInOrder, 0, 0, PJ_EIGNORED}}, nullptr,
         true},
        {"bad", 95, {{1002, PJMEDIA_RTP_SEQ_BAD, 1, 0, PJ_EIGNORED}}, nullptr, true},
        {"duplicate", 95, {{1001, PJMEDIA_RTP_SEQ_DUPLICATE, 0, 0, PJ_EIGNORED}}, nullptr,
         true},
        {"late twice", 95,
         {{1003, kInOrder, 2, 0, PJ_SUCCESS}, {1002, kLate, 0, 0, PJ_SUCCESS},
          {1002, kLate, 0, 0, PJ_EIGNORED}},
         "Out-of-order dup seq=1002", true},
        {"late arrival of a packet already seen in order", 95,
         {{1000, kLate, 0, 0, PJ_EIGNORED}}, "Out-of-order dup seq=1000", true},
        {"later than the window", 95, {{(pj_uint16_t)(1001 - 70), kLate, 0, 0, PJ_SUCCESS}},
         "Out-of-order 70 exceeds reordering buffer size (seq=931, flag=10, head=1001)", true},
        {"jump", 95, {{1100, kInOrder, 99, 0, PJ_EIGNORED}},
         "Jump exceeds reordering buffer size (seq=1100, flag=0, diff=99)", true},
        {"probation restarts", 95, {{1002, PJMEDIA_RTP_SEQ_PROBATION, 1, 0, PJ_EIGNORED}},
         nullptr, false},
        {"FEC skipped with a negative percentile", -95, {{1002, kInOrder, 1, 1, PJ_EIGNORED}},
         nullptr, true},
        {"FEC counted with a positive one", 95, {{1002, kInOrder, 1, 1, PJ_SUCCESS}}, nullptr,
         true},
        {"negative percentile counts the rest", -95, {{1002, kInOrder, 1, 0, PJ_SUCCESS}},
         nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a message from an earlier case could satisfy the log check of a later one.
        log_.clear();
        pkt_reorder_estimator *e = make(c.percent);
        ASSERT_EQ(arrive(e, 0, 1000, kRestart, 0), PJ_EIGNORED);
        ASSERT_EQ(arrive(e, 20, 1001, kInOrder, 1), PJ_SUCCESS);
        pj_uint64_t t = 20;
        for (const Arrival &a : c.arrivals) {
            t += 10;
            EXPECT_EQ(arrive(e, t, a.seq, a.flags, a.step, a.fec), a.status);
        }
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log));
        }
        // After 1001 all the weight is in bin 0, so a zero here means that the arrivals cleared
        // the histogram, as the probation row expects.
        EXPECT_EQ(e->bins[0] != 0, c.histogram_kept);
    }
}

TEST_F(PktReorderEstimatorTest, ClampsThePercentile)
{
    struct Case
    {
        // The sign survives the clamp because it carries a meaning of its own: a negative
        // percentile leaves FEC packets out. -150 becomes -100 %, that is -(2^30).
        float percent;
        pj_int32_t q30;
    } cases[] = {{150, 1 << 30}, {100, 1 << 30}, {50, 1 << 29}, {-50, -(1 << 29)},
                 {-150, -(1 << 30)}, {0, 0}};
    for (const Case &c : cases) {
        pkt_reorder_estimator *e = make(c.percent);
        EXPECT_EQ(e->percentile_q30, c.q30) << c.percent;
        EXPECT_EQ(e->target_ms, 10);
        // A new estimator starts with the settled factor, whereas a restart sets it to 0 and lets
        // it grow again.
        EXPECT_EQ(e->forget_q15, 31785);
    }
    /* Zero: the estimator is off. */
    pkt_reorder_estimator *e = make(0);
    EXPECT_EQ(arrive(e, 0, 1, kInOrder, 1), PJ_ENOTSUP);
    // Without an estimator the caller still gets 10 ms, the same target as a new one has.
    EXPECT_EQ(pkt_reorder_estimator_get_delay(nullptr), 10);
    pjmedia_rtp_seq_status st = {0, 1};
    EXPECT_EQ(pkt_reorder_estimator_update(nullptr, 1, &st, PJ_FALSE), PJ_EINVAL);
    EXPECT_EQ(pkt_reorder_estimator_create(nullptr, "x", 95, &e), PJ_EINVAL);
}

} // namespace
