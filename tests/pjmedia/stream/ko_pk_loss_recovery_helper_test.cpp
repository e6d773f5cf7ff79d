/*
 * Drives the packet loss recovery helper with invented times, so its verdicts on resent packets
 * and on congestion can be checked to the millisecond without sleeping. A test builds a helper
 * from a config, records NACKed sequence ranges, then feeds in packet arrivals or round-trip
 * samples and compares the returned flags, the helper's own fields and its log text. NACK and
 * arrival times are passed in with the calls, whereas the round-trip tests move a fake clock that
 * the helper reads through a callback. Table cases build a new helper each time, so ranges and
 * scores do not carry over between them.
 */
#include "ko_test.h"

#include <pjmedia/stream/ko_pk_loss_recovery_helper.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Test time starts at 5000 ms, so an event at 0 ms still has a nonzero timestamp. Multiplying
// before dividing keeps precision: with a frequency of 1000000 ticks per second, 151 ms becomes
// 5151 * 1000000 / 1000 = 5151000 ticks.
pj_timestamp at_ms(pj_uint64_t ms)
{
    pj_timestamp freq;
    pj_get_timestamp_freq(&freq);
    pj_timestamp t;
    t.u64 = (5000 + ms) * freq.u64 / 1000;
    return t;
}

// Time stands still until a test writes ms. The helper gets the address of this object along with
// read, so the object must outlive the helper's use of the clock.
struct FakeClock
{
    pj_uint64_t ms = 0;
    static void read(void *self, pj_timestamp *now)
    {
        *now = at_ms(static_cast<FakeClock *>(self)->ms);
    }
};

// Shared baseline; tests change single fields of the returned copy. The value initialisation
// zeroes whatever is not set here.
plrh_config_t detect_config(pj_int32_t max_ranges = 10, float rtt_ratio = 1.5f)
{
    plrh_config_t c{};
    // With a size of 1 the short average is simply the latest accepted sample, which keeps the
    // expected values easy to work out. The size of 9 gives the long average a weight of 2 / (9 +
    // 1) = 0.2 for a new sample.
    c.rtt_config.short_term_ema_size = 1;
    c.rtt_config.long_term_ema_size = 9;
    c.rtt_config.min_rtt_update_time_ms = 100;
    c.rtt_config.congestion_hold_ms = 1000;
    c.rtt_config.congestion_rtt_ratio = 1.5f;
    c.pl_det_config.enabled_mask = KO_PLRH_DETECT_ENABLED;
    c.pl_det_config.max_nack_info = max_ranges;
    c.pl_det_config.rtt_ratio_rexmt = rtt_ratio;
    c.pl_det_config.enable_logs = 1;
    return c;
}

class PktLossRecoveryHelperTest : public ko_test::EngineTest
{
protected:
    // Passing a null cfg leaves the helper unconfigured, which is a state under test. The checks
    // are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // The helper is allocated from the test's pool, so callers do not free it.
    ko_pkt_loss_recovery_helper *make(const plrh_config_t *cfg)
    {
        ko_pkt_loss_recovery_helper *h = nullptr;
        EXPECT_EQ(ko_pkt_loss_recovery_helper_create(pool(), &h), PJ_SUCCESS);
        if (!h)
            return nullptr;
        EXPECT_EQ(ko_pkt_loss_recovery_helper_set_clock(h, &FakeClock::read, &clock_),
                  PJ_SUCCESS);
        if (cfg)
            ko_pkt_loss_recovery_helper_set_config(h, cfg);
        return h;
    }
    // Bounds are inclusive, and first may be greater than last when the range crosses from 65535
    // to 0. The time is explicit here, so clock_ plays no part.
    static void nack(ko_pkt_loss_recovery_helper *h, pj_int32_t first, pj_int32_t last,
                     pj_uint64_t ms)
    {
        pj_timestamp now = at_ms(ms);
        ko_pkt_loss_recovery_helper_add_nack_range(h, first, last, &now);
    }
    static bool rx(ko_pkt_loss_recovery_helper *h, pj_int32_t seq, pj_uint64_t ms,
                   int mark = KO_PLRH_MARK_UNKNOWN, pj_int32_t rtt = 100)
    {
        pj_timestamp now = at_ms(ms);
        // 2 is neither PJ_TRUE nor PJ_FALSE, so the check below fails if the helper returns
        // without writing its answer, even when detection is off.
        pj_bool_t retx = 2;
        ko_pkt_loss_recovery_helper_on_rtp_received(h, seq, mark, rtt, &now, &retx);
        EXPECT_TRUE(retx == PJ_TRUE || retx == PJ_FALSE);
        return retx == PJ_TRUE;
    }
    // Gives the occupied slots in storage order, not sorted by sequence number, so comparisons
    // also pin down which slot a range landed in.
    static std::vector<std::pair<pj_int32_t, pj_int32_t>> ranges(
        const ko_pkt_loss_recovery_helper *h)
    {
        std::vector<std::pair<pj_int32_t, pj_int32_t>> v;
        for (pj_int32_t i = 0; i < h->range_count; ++i)
            v.emplace_back(h->ranges[i].first, h->ranges[i].last);
        return v;
    }
    FakeClock clock_;
};

using Ranges = std::vector<std::pair<pj_int32_t, pj_int32_t>>;

/* RTT 100 ms and ratio 1.5: a packet of a NACKed range is a resend once
 * more than 150 ms have passed since the NACK. */
TEST_F(PktLossRecoveryHelperTest, JudgesByTheTimeSinceTheNack)
{
    struct Case
    {
        pj_int32_t seq;
        pj_uint64_t after_ms;
        pj_int32_t rtt;
        // The limit is strict: at 100 ms and ratio 1.5, 150 ms is still a first transmission and
        // 151 ms is a resend. With a round trip of 200 ms the limit rises to 300 ms, so 160 ms is
        // too early.
        bool retx;
    } cases[] = {
        {105, 120, 100, false}, {105, 150, 100, false}, {105, 151, 100, true},
        {105, 160, 100, true},  {100, 160, 100, true},  {110, 160, 100, true},
        {111, 900, 100, false}, /* above the largest NACKed */
        {99, 900, 100, false},  /* below, in no range */
        {105, 160, 200, false}, /* a longer round trip waits longer */
    };
    const plrh_config_t cfg = detect_config();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.seq << " after " << c.after_ms);
        ko_pkt_loss_recovery_helper *h = make(&cfg);
        nack(h, 100, 110, 1000);
        EXPECT_EQ(rx(h, c.seq, 1000 + c.after_ms, KO_PLRH_MARK_UNKNOWN, c.rtt), c.retx);
    }
}

// Each case replays its NACKs in order and checks what is left in the slots. A range from 65530 to
// 5 takes two slots, 65530..65535 and 0..5. For an overlap only the new part is stored: after
// 100..110, a NACK for 105..120 adds 111..120.
TEST_F(PktLossRecoveryHelperTest, StoresRangesWithoutOverlapAndAcrossTheWrap)
{
    struct Case
    {
        const char *name;
        std::vector<std::pair<pj_int32_t, pj_int32_t>> nacks;
        Ranges stored;
        // Becomes 1 when a NACK goes back below stored ranges, as when 100..200 follows 500..510,
        // and returns to 0 once a high range such as 40000..40010 arrives. Dropping a stored range
        // that starts inside the new one sets it too.
        pj_int32_t rollover;
        // Follows the latest stored range instead of the numeric maximum: after 500..510 and then
        // 100..200 it is 200. Otherwise packets after a wrap would be compared with a bound from
        // the previous cycle.
        pj_int32_t largest;
    } cases[] = {
        {"wrapping range split", {{65530, 5}}, {{65530, 65535}, {0, 5}}, 1, 5},
        {"overlap trimmed", {{100, 110}, {105, 120}}, {{100, 110}, {111, 120}}, 0, 120},
        /* 111..115 starts inside the new range: it goes, and the new one
         * is stored past 100..110. */
        {"covered twice over", {{100, 110}, {111, 115}, {100, 120}},
         {{100, 110}, {111, 120}}, 1, 120},
        {"fully covered not added", {{100, 110}, {102, 108}}, {{100, 110}}, 0, 110},
        /* A stored range that starts inside the new one belongs to the
         * cycle before a wrap: it goes. */
        {"stale cycle dropped", {{500, 510}, {100, 600}}, {{100, 600}}, 1, 600},
        {"later range before ours", {{500, 510}, {100, 200}}, {{500, 510}, {100, 200}}, 1, 200},
        {"high range clears rollover", {{500, 510}, {100, 200}, {40000, 40010}},
         {{500, 510}, {100, 200}, {40000, 40010}}, 0, 40010},
    };
    const plrh_config_t cfg = detect_config();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ko_pkt_loss_recovery_helper *h = make(&cfg);
        for (const auto &n : c.nacks)
            nack(h, n.first, n.second, 0);
        EXPECT_EQ(ranges(h), c.stored);
        EXPECT_EQ(h->rollover, c.rollover);
        EXPECT_EQ(h->largest_nacked, c.largest);
    }
    EXPECT_TRUE(log_.contains("PLRH NACK not added (111/102, 108) next_idx: 1, count: 1"));
    EXPECT_TRUE(log_.contains("PLRH rollover (100, 600)"));
}

// All arrivals come 200 ms after the NACK, past the 150 ms limit, so only range membership decides
// the results.
TEST_F(PktLossRecoveryHelperTest, AfterAWrapPacketsAreLookedUpInTheRanges)
{
    const plrh_config_t cfg = detect_config();
    ko_pkt_loss_recovery_helper *h = make(&cfg);
    nack(h, 65530, 5, 0);
    EXPECT_TRUE(rx(h, 65533, 200));
    EXPECT_TRUE(rx(h, 3, 200));
    /* Above the largest NACKed, but the wrap sends it to the ranges. */
    EXPECT_FALSE(rx(h, 10, 200));
    EXPECT_TRUE(log_.contains("Not in NACK_Range. Largest: 5, is_retx: 0, rtt: 100, rollover: 1"));
}

// The slots form a ring with a ceiling of 10, even when 20 are configured. With 3 slots, twelve
// NACKs fill it four times and next_idx ends at 12 % 3 = 0; with 10 slots it ends at 2.
TEST_F(PktLossRecoveryHelperTest, KeepsAtMostTheConfiguredRanges)
{
    struct Case
    {
        pj_int32_t configured;
        pj_int32_t kept;
    } cases[] = {{20, 10}, {10, 10}, {3, 3}, {1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.configured);
        const plrh_config_t cfg = detect_config(c.configured);
        ko_pkt_loss_recovery_helper *h = make(&cfg);
        EXPECT_EQ(h->max_ranges, c.kept);
        for (pj_int32_t i = 0; i < 12; ++i)
            nack(h, 100 * i, 100 * i + 10, 0);
        EXPECT_EQ(h->range_count, c.kept);
        EXPECT_EQ(h->next_idx, 12 % c.kept);
        /* The oldest were overwritten; the newest is there. */
        EXPECT_FALSE(rx(h, 5, 500));
        // 1105 lies in the twelfth range, 1100..1110, while 5 belonged to the first, 0..10. Both
        // arrive 500 ms after the NACK, so age cannot explain the different answers.
        EXPECT_TRUE(rx(h, 1105, 500));
    }
}

// Detection needs both the enabled bit and a positive range limit; a mask of 0x2 alone does not
// count. The packet carries a known mark and lies in the NACKed range, so judged staying 0 shows
// that scoring is skipped as well.
TEST_F(PktLossRecoveryHelperTest, DoesNothingWithDetectionOff)
{
    struct Case
    {
        pj_uint32_t mask;
        pj_int32_t max;
    } cases[] = {{0, 10}, {0x2, 10}, {KO_PLRH_DETECT_ENABLED, 0},
                 {KO_PLRH_DETECT_ENABLED, -4}};
    for (const Case &c : cases) {
        plrh_config_t cfg = detect_config(c.max);
        cfg.pl_det_config.enabled_mask = c.mask;
        ko_pkt_loss_recovery_helper *h = make(&cfg);
        nack(h, 100, 110, 0);
        EXPECT_EQ(h->range_count, 0);
        EXPECT_FALSE(rx(h, 105, 500, KO_PLRH_MARK_RETX));
        EXPECT_EQ(h->judged, 0);
    }
    /* No object: nothing happens. */
    pj_timestamp now = at_ms(0);
    ko_pkt_loss_recovery_helper_add_nack_range(nullptr, 1, 2, &now);
    ko_pkt_loss_recovery_helper_on_rtp_received(nullptr, 1, 1, 100, &now, nullptr);
}

struct Stat
{
    std::string name;
    pj_int32_t id;
    double value;
    bool operator==(const Stat &o) const
    {
        return name == o.name && id == o.id && value == o.value;
    }
};

// Callback handed to the helper; rec is the vector to append to. The name is copied into a
// std::string, so the record does not depend on the helper's pointer staying valid.
pj_status_t record_stat(void *rec, const char *name, pj_int32_t id, double value)
{
    static_cast<std::vector<Stat> *>(rec)->push_back({name, id, value});
    return PJ_SUCCESS;
}

/* Judgements scored against the sender's mark; the scores go out as whole
 * per cent and are cleared. */
TEST_F(PktLossRecoveryHelperTest, ScoresJudgementsAgainstTheMark)
{
    struct Arrival
    {
        pj_int32_t seq;
        pj_uint64_t ms;
        // 2 marks a resend, 1 a first transmission and 0 is unknown.
        int mark;
    };
    struct Case
    {
        const char *name;
        std::vector<Arrival> arrivals;
        // Correct and wrong need not add up to judged. A first transmission taken for a resend
        // counts as wrong, while a missed resend raises only judged. Both log an error.
        pj_int32_t judged, correct, wrong;
        // Percentages are cut, not rounded: 2 of 3 gives 66 and 1 of 3 gives 33. With nothing
        // judged no statistic is reported, which also avoids a division by zero.
        std::vector<Stat> stats;
        int errors;
    } cases[] = {
        {"all right",
         {{105, 400, 2}, {200, 400, 1}, {106, 100, 1}},
         3, 3, 0,
         {{"vid_correct_retx_detect_pcnt", 688, 100}, {"vid_wrong_retx_detect_pcnt", 716, 0}},
         0},
        {"a resend judged for a first transmission",
         {{105, 400, 1}, {200, 400, 1}, {106, 400, 2}},
         3, 2, 1,
         {{"vid_correct_retx_detect_pcnt", 688, 66}, {"vid_wrong_retx_detect_pcnt", 716, 33}},
         1},
        {"a missed resend is not wrong, only not correct",
         {{105, 100, 2}, {106, 400, 2}},
         2, 1, 0,
         {{"vid_correct_retx_detect_pcnt", 688, 50}, {"vid_wrong_retx_detect_pcnt", 716, 0}},
         1},
        {"unknown marks are not scored", {{105, 400, 0}, {200, 400, 0}}, 0, 0, 0, {}, 0},
    };
    const plrh_config_t cfg = detect_config();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is shared by all cases of the test, so without clearing it the error count would
        // include earlier cases.
        log_.clear();
        ko_pkt_loss_recovery_helper *h = make(&cfg);
        nack(h, 100, 110, 0);
        for (const Arrival &a : c.arrivals)
            rx(h, a.seq, a.ms, a.mark);
        EXPECT_EQ(h->judged, c.judged);
        EXPECT_EQ(h->correct, c.correct);
        EXPECT_EQ(h->wrong, c.wrong);
        EXPECT_EQ((int)log_.count("PLRH Retx detect error"), c.errors);
        if (c.wrong > 0) {
            EXPECT_TRUE(log_.contains("PLRH Retx detect error (1, 1)"));
        }
        std::vector<Stat> got;
        ko_pkt_loss_recovery_helper_get_field_stats(h, &record_stat, &got);
        EXPECT_EQ(got, c.stats);
        got.clear();
        // The first call reset the counters, so a second one straight after must report nothing.
        ko_pkt_loss_recovery_helper_get_field_stats(h, &record_stat, &got);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(h->judged, 0);
    }
}

TEST_F(PktLossRecoveryHelperTest, RoundTripAveragesSignalCongestion)
{
    const plrh_config_t cfg = detect_config();
    ko_pkt_loss_recovery_helper *h = make(&cfg);
    pj_int32_t s = 0, l = 0;
    // Starts as true so that the first check proves the helper wrote false.
    pj_bool_t congested = PJ_TRUE;
    /* Nine samples warm the long average; one inside the interval is
     * ignored. */
    for (int i = 0; i < 9; ++i) {
        // Accepted samples are exactly 100 ms apart, which meets the minimum interval. The extra
        // sample at +50 ms must neither enter the averages nor restart the interval, or the next
        // regular sample would be refused and the long average would not be ready at the ninth.
        clock_.ms = 100 * (pj_uint64_t)i;
        process_rtt(h, 100);
        get_rtt_stats(h, &s, &l, &congested);
        EXPECT_EQ(s, 100);
        // The long average reads -1 until nine samples are in.
        EXPECT_EQ(l, i < 8 ? -1 : 100) << i;
        EXPECT_FALSE(congested);
        clock_.ms += 50;
        process_rtt(h, 100000);
    }
    /* Short 300 against long 140: ratio 2 is above 1.5. */
    clock_.ms = 900;
    // The long average becomes 0.2 * 300 + 0.8 * 100 = 140.
    process_rtt(h, 300);
    struct Case
    {
        pj_uint64_t ms;
        // Congestion seen at 900 ms is held for 1000 ms, so it still shows at 1899 and is gone at
        // 1900. The averages do not change meanwhile; the flag expires by time alone.
        bool congested;
    } cases[] = {{900, true}, {1500, true}, {1899, true}, {1900, false}, {5000, false}};
    for (const Case &c : cases) {
        clock_.ms = c.ms;
        get_rtt_stats(h, &s, &l, &congested);
        EXPECT_EQ(s, 300) << c.ms;
        EXPECT_EQ(congested == PJ_TRUE, c.congested) << c.ms;
    }
}

TEST_F(PktLossRecoveryHelperTest, RoundTripCallsBeforeConfigChangeNothing)
{
    ko_pkt_loss_recovery_helper *h = make(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->largest_nacked, INT32_MIN);
    process_rtt(h, 100);
    // 7 is an arbitrary value that must survive, showing that an unconfigured helper leaves the
    // outputs untouched.
    pj_int32_t s = 7, l = 7;
    pj_bool_t congested = 7;
    get_rtt_stats(h, &s, &l, &congested);
    EXPECT_EQ(s, 7);
    EXPECT_EQ(l, 7);
    EXPECT_EQ(congested, 7);
    EXPECT_EQ(h->short_rtt.count, 0u);
    EXPECT_TRUE(log_.contains("process_rtt called before calling set_config"));
    EXPECT_TRUE(log_.contains("get_rtt_stats called before calling set_config"));
    EXPECT_TRUE(log_.contains("ko_pkt_loss_recovery_helper_create success"));
    process_rtt(nullptr, 1);
    get_rtt_stats(nullptr, &s, &l, &congested);
    EXPECT_EQ(ko_pkt_loss_recovery_helper_create(nullptr, &h), PJ_EINVAL);
}

TEST_F(PktLossRecoveryHelperTest, ConfigLogsItsValues)
{
    plrh_config_t cfg = detect_config(7, 1.25f);
    cfg.rtt_config.short_term_ema_size = 4;
    cfg.rtt_config.long_term_ema_size = 0;     /* no average: stays unarmed */
    ko_pkt_loss_recovery_helper *h = make(&cfg);
    // The weight is 2 / (size + 1), so a size of 4 gives 0.4. A size of 0 would give 2 by that
    // formula, hence the separate case with weight 0.
    EXPECT_FLOAT_EQ(h->short_rtt.alpha, 0.4f);
    EXPECT_EQ(h->long_rtt.alpha, 0.0f);
    EXPECT_TRUE(log_.contains("Setting config EMA_time short: 4, long: 0, congestion_ratio: 1.50\n"
                              "PLD_config: enabled: 1, Max NACKs: 7, RTT_ratio: 1.25"));
}

} // namespace
