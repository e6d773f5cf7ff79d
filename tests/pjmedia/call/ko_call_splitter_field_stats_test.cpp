/* The splitter's transmit-rate figures as field statistics: ids, kinds,
 * modes and values, and the averages left out when there are none. */
#include "ko_test.h"
#include "ko_test_endpt.h"

#include <pjmedia/call/ko_call_field_stats.h>
#include <pjmedia/call/ko_call_splitter_field_stats.h>
#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Accepts a packet and reports success without delivering it. It is the one entry the fixture
// fills in the member transport's otherwise zeroed operation table, so the RTP sends made here can
// end in it.
pj_status_t sink_send(pjmedia_transport *, const void *, pj_size_t, pj_uint32_t, void *)
{
    return PJ_SUCCESS;
}

// A constant estimate of 100 kbit/s makes the sums easy: with one-second samples, 12,500 bytes
// would match it exactly.
pj_uint32_t fixed_bwe(void *) { return 100000; }
// Reads the fixture's now_ through the user pointer, so time stands still between calls to
// send_at.
pj_uint64_t manual_clock(void *u) { return *static_cast<pj_uint64_t *>(u); }

class SplitterFieldStatsTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        transport_splitter_hooks hooks;
        std::memset(&hooks, 0, sizeof(hooks));
        hooks.bwe_get_combined = &fixed_bwe;
        ASSERT_EQ(transport_splitter_set_hooks(&hooks), PJ_SUCCESS);
        std::memset(&member_, 0, sizeof(member_));
        std::memset(&ops_, 0, sizeof(ops_));
        ops_.send_rtp2 = &sink_send;
        member_.op = &ops_;
        ASSERT_EQ(ko_field_stat_init(&rec_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // sp_ stays null if a test stops before the splitter is created. Destruction comes before
        // the hooks are removed and while member_ and ops_ still exist.
        if (sp_) {
            EXPECT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
        }
        EXPECT_EQ(transport_splitter_set_hooks(nullptr), PJ_SUCCESS);
        EngineTest::TearDown();
    }
    // Builds a splitter with member_ as its first transport. The manual clock must be in place
    // before the first send_at, or the samples would not follow now_.
    void make(int get_stats)
    {
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        cfg.get_transport_stats = get_stats;
        cfg.sample_interval_ms = 1000;
        cfg.overshoot_margin_perc = 10;
        ASSERT_EQ(pjmedia_transport_splitter_create(ko_test::shared_endpt(), "a/v splitter",
                                                    &member_, 0, nullptr, &cfg, &sp_),
                  PJ_SUCCESS);
        ASSERT_EQ(transport_splitter_set_clock(sp_, &manual_clock, &now_), PJ_SUCCESS);
        // fixed_bwe ignores its argument, so the address of a plain int will do as the estimator.
        ASSERT_EQ(sp_->op->set_sender_bwe(sp_, &bwe_), PJ_SUCCESS);
    }
    // Moves the clock first, so the packet is counted at time t. The size must be at least 2,
    // because the first two bytes are overwritten with an RTP version 2 header start and payload
    // type 111.
    void send_at(pj_uint64_t t, size_t bytes)
    {
        now_ = t;
        std::vector<pj_uint8_t> p(bytes, 0);
        p[0] = 0x80;
        p[1] = 111;
        ASSERT_EQ(sp_->op->send_rtp(sp_, p.data(), p.size(), nullptr), PJ_SUCCESS);
    }

    pjmedia_transport member_;
    pjmedia_transport_op ops_;
    int bwe_ = 0;
    pj_uint64_t now_ = 0;
    pjmedia_transport *sp_ = nullptr;
    ko_field_stats_t rec_;
};

TEST_F(SplitterFieldStatsTest, OneClosedStreakRegistersThirteenFigures)
{
    make(1);
    /* +20 %, +20 %, -60 % against 100 kbit/s: one streak of 2 s. */
    send_at(1000, 15000);
    // 15,000 bytes in one second are 120 kbit/s, 20 % above the estimate. The 20 % overshoot
    // counter is expected to include this exact value.
    send_at(2000, 15000);
    // 5,000 bytes are 40 kbit/s, 60 % below, which counts in the three undershoot steps and ends
    // the streak.
    send_at(3000, 5000);
    // This packet only moves time on so that the third second is complete; its own 100 bytes fall
    // in a second that is never finished.
    send_at(4000, 100);
    ASSERT_EQ(ko_call_splitter_field_stats_add(sp_, &rec_), PJ_SUCCESS);
    struct Want
    {
        const char *name;
        int id;
        int type, acc, seg;
        double value;
    };
    // Rows stand in registration order, because the loop compares them with the descriptors by
    // index.
    const Want want[] = {
        {"transport_overshoot_10_perc_count", 699, 3, 7, 2, 2},
        {"transport_overshoot_20_perc_count", 700, 3, 7, 2, 2},
        {"transport_overshoot_40_perc_count", 701, 3, 7, 2, 0},
        {"transport_undershoot_10_perc_count", 710, 3, 7, 2, 1},
        {"transport_undershoot_20_perc_count", 711, 3, 7, 2, 1},
        {"transport_undershoot_40_perc_count", 712, 3, 7, 2, 1},
        {"transport_overshoot_since_last_1s_count", 702, 3, 7, 2, 2},
        {"transport_overshoot_since_last_5s_count", 703, 3, 7, 2, 2},
        {"transport_overshoot_since_last_10s_count", 704, 3, 7, 2, 2},
        {"transport_overshoot_since_last_15s_count", 705, 3, 7, 2, 2},
        {"transport_overshoot_since_last_30s_count", 706, 3, 7, 2, 2},
        {"transport_overshoot_longest_streak_s", 708, 3, 1, 1, 2},
        {"transport_overshoot_streak_avg_s", 709, 6, 1, 1, 2.0},
    };
    // Must be fatal: the loop below would otherwise read descriptors that were never registered.
    ASSERT_EQ(rec_.count, (pj_int32_t)(sizeof(want) / sizeof(want[0])));
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); ++i) {
        const ko_field_stat_desc_t &d = rec_.descs[i];
        SCOPED_TRACE(want[i].name);
        EXPECT_STREQ(d.name, want[i].name);
        EXPECT_EQ(d.id, want[i].id);
        EXPECT_EQ(d.type, want[i].type);
        EXPECT_EQ(d.accumulate_mode, want[i].acc);
        EXPECT_EQ(d.segment_mode, want[i].seg);
        double v = 0;
        // value_offset counts bytes from the start of the record. Integer-like counts are read as
        // doubles too, and copying the bytes avoids any alignment or aliasing trouble.
        std::memcpy(&v, reinterpret_cast<const char *>(&rec_) + d.value_offset, sizeof(v));
        EXPECT_DOUBLE_EQ(v, want[i].value);
    }
    /* Taken once: the streak figures start again. */
    ASSERT_EQ(ko_field_stat_init(&rec_), PJ_SUCCESS);
    ASSERT_EQ(ko_call_splitter_field_stats_add(sp_, &rec_), PJ_SUCCESS);
    // Without a finished streak there is nothing to average, so that one figure is left out: 13 -
    // 1 = 12.
    EXPECT_EQ(rec_.count, 12);
}

TEST_F(SplitterFieldStatsTest, NothingWhenTheSplitterKeepsNoStatistics)
{
    make(0);
    // The same overshooting traffic as above, so the empty record comes from the switched-off
    // statistics and not from a lack of samples.
    send_at(1000, 15000);
    send_at(2000, 15000);
    EXPECT_EQ(ko_call_splitter_field_stats_add(sp_, &rec_), PJ_EIGNORED);
    EXPECT_EQ(rec_.count, 0);
    EXPECT_EQ(ko_call_splitter_field_stats_add(nullptr, &rec_), PJ_EINVAL);
}

} // namespace
