/*
 * Exercises how a video call picks its first send bitrate: from the default, from measurements of
 * the current call, or from a record of earlier calls, segments and probings. A fixture holds one
 * record, one configuration, one estimator view and one environment, linked by pointers, and each
 * test alters a few of them before asking for a choice. The choice comes back as a bitrate and a
 * source number, and it also leaves results in the estimator view, which several tests check or
 * reset. Time is passed in as counter values, so stored stamps and the current time must come from
 * the same base. Later tests cover what the record stores, a race between network reports and the
 * choice, and the forms that take a call context or the parameter record.
 */
#include "ko_test.h"

#include <pj/errno.h>
#include <pj/os.h>
#include "ko_call_bitrate.h"
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/params/ko_voip_params.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ko_test::EngineTest;

// SetUp makes this the call's peer and remember_call stores it too, so history matches on the peer
// text unless a test changes one side.
const char *const kPeer = "15550001111@s.example.net";

/* Stamps are counter values; the fixture puts "now" far from zero and
 * derives every stamp from it, so no test reads the clock. */
class KoCallBitrateTest : public EngineTest
{
protected:
    // Builds a state in which nothing but the default applies: the estimator is disabled and the
    // record is cleared. A plain choose() therefore gives 300000, and any other result comes from
    // what the test itself has changed.
    void SetUp() override
    {
        EngineTest::SetUp();
        // Many tests look for lines in log_, so the level is set here for each of them. The race
        // test turns logging off, and the next SetUp sets the level again.
        pj_log_set_level(5);
        pj_timestamp f;
        pj_get_timestamp_freq(&f);
        freq_ = f.u64;
        now_ = 100000 * freq_;
        ko_call_last_call_record_clear(&rec_);

        // History needs an age below the window of the current medium, 60 s on wifi and 30 s on
        // cellular. The multiplier of 1.0 keeps stored rates readable in the results, and a test
        // that wants scaling sets its own.
        cfg_.his_enable = 1;
        cfg_.his_recent_call_threshold_sec_wifi = 60;
        cfg_.his_recent_call_threshold_sec_cell = 30;
        cfg_.his_match_peer_jid = 1;
        cfg_.his_bitrate_multiplier = 1.0f;
        // The limits and fixed rates differ from each other so that a result shows which one was
        // applied. This minimum of 100000, for example, is not the rate controller's 50000.
        cfg_.min_bitrate = 100000;
        cfg_.max_tx_rott_based_bitrate = 900000;
        cfg_.init_secondary_video_stream_bitrate = 150000;
        cfg_.init_high_end_bitrate = 1200000;

        // env_ points at bwe_ and does not copy it, so a test may assign a fresh view to bwe_ and
        // the next choice sees it. Such an assignment also resets the enabled flag and the
        // ceiling, which the test must set again if it needs them.
        env_.has_transport = PJ_TRUE;
        env_.bwe = &bwe_;
        env_.rc.min_bitrate = 50000;
        env_.rc.max_bitrate = 1500000;
        env_.rc.init_bitrate = -300000;     /* the absolute value counts */
        env_.now = now_;
        bwe_.enabled = PJ_FALSE;
        bwe_.bitrate_ceiling = 350000;

        // The call only borrows the record. A change made to rec_ after SetUp is seen by the next
        // choice without linking it again.
        call_.rec = &rec_;
        call_.peer_jid_text = kPeer;
    }

    /* Negative seconds are in the future. */
    pj_uint64_t ago(double sec) const
    {
        // Going through double allows fractions such as 59.9 s and negative ages, which unsigned
        // arithmetic would not. With sec = -40 the result is 40 s after now_.
        return (pj_uint64_t)((double)now_ - sec * (double)freq_);
    }

    /* A last call with kPeer on the current network. */
    void remember_call(double sec_ago, pj_int32_t peer_rx, pj_int32_t local_rx = 0)
    {
        // Fields not named here stay zero, and a zero rate counts as not measured. With local_rx
        // left at 0 the sample has only the peer's receive rate to offer.
        ko_last_call_sample_t s{};
        s.peer_rx_total_bitrate = peer_rx;
        s.rx_total_bitrate = local_rx;
        ASSERT_EQ(ko_last_call_record_store_call(&rec_, &s, kPeer, ago(sec_ago)), PJ_SUCCESS);
    }

    // Passes the fixture's state as it stands at the moment of the call. The choice writes into
    // bwe_ (bitrate, has_estimate, history_matched), so a test that calls this twice and checks a
    // flag has to clear the flag in between.
    pj_int32_t choose(pj_int32_t *source = nullptr)
    {
        return ko_init_vbr_choose(&cfg_, &call_, &env_, source);
    }

    // These are the inputs that the tests change. env_ and call_ hold pointers to bwe_ and rec_,
    // so all of them have to live as long as the fixture does.
    pj_uint64_t freq_ = 0, now_ = 0;
    ko_last_call_record_t rec_{};
    ko_init_vbr_config_t cfg_{};
    ko_init_bwe_view_t bwe_{};
    ko_init_vbr_env_t env_{};
    ko_init_vbr_call_t call_{};
};

// The fill with 0x5A makes the check meaningful: a field that the clear skipped would hold that
// pattern and not its start value. The shared record is only tested for being the same object on
// each request, while the contents are checked on the fixture's own copy.
TEST_F(KoCallBitrateTest, RecordStartsClearedWithNoNetwork)
{
    ko_last_call_record_t *rec = ko_call_get_last_call_record();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec, ko_call_get_last_call_record());
    std::memset(&rec_, 0x5A, sizeof(rec_));
    ko_call_last_call_record_clear(&rec_);
    EXPECT_EQ(rec_.self_network_medium, 3);
    EXPECT_EQ(rec_.self_network_mtu, 0);
    EXPECT_EQ(rec_.self_network_change_count, 0);
    EXPECT_EQ(rec_.last_active_call.stamp, 0u);
    EXPECT_STREQ(rec_.last_probing.peer_jid_text, "");
}

// The two sides count differently. For the own network a report counts only if the medium or the
// MTU differs from the stored one, so three reports give 2, the last through the MTU alone. For
// the peer, two equal reports also give 2.
TEST_F(KoCallBitrateTest, NetworkChangesAreCounted)
{
    ko_last_call_record_set_self_network(&rec_, 2, 1400);
    ko_last_call_record_set_self_network(&rec_, 2, 1400);   /* no change */
    ko_last_call_record_set_self_network(&rec_, 2, 1300);
    EXPECT_EQ(rec_.self_network_change_count, 2);
    EXPECT_EQ(rec_.self_network_mtu, 1300);
    ko_last_call_record_on_peer_network(&rec_, 1);
    ko_last_call_record_on_peer_network(&rec_, 1);          /* every report counts */
    EXPECT_EQ(rec_.peer_network_change_count, 2);
    EXPECT_EQ(rec_.peer_network_medium, 1);
}

/* ------------------------------------------------------------ by stream */

TEST_F(KoCallBitrateTest, StreamIdsAndPeerPlatforms)
{
    // Ten seconds is inside both windows, so the stored 200000 is usable whatever the medium. A
    // row that returns another rate therefore shows that its stream or platform never consulted
    // the history.
    remember_call(10, 200000);
    // Stream 0 is the one that goes on to the platform check and the history. Stream 1 takes the
    // secondary stream's rate even with platform 6, and the ids 2 and -1 take the 900000 limit.
    struct
    {
        const char *name;
        int stream;
        pj_int32_t platform;
        pj_int32_t bitrate;
    } rows[] = {
        {"stream_2", 2, 0, 900000},
        {"stream_minus_1", -1, 0, 900000},
        {"stream_1", 1, 6, 150000},
        {"windows_peer_ignores_history", 0, 6, 1200000},
        {"portal_peer", 0, 7, 1200000},
        {"mac_peer", 0, 8, 1200000},
        {"android_peer_uses_history", 0, 1, 200000},
        {"unknown_platform_uses_history", 0, 9, 200000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        call_.peer_platform = r.platform;
        EXPECT_EQ(ko_init_vbr_for_stream(&cfg_, &call_, &env_, r.stream), r.bitrate);
    }
    EXPECT_TRUE(log_.contains("get_init_video_bitrate_by_stream_id bitrate 900000, self_vid_stream_id 2"));
}

// Returns a rate that no other path in the fixture yields, so 444000 can only have come through
// the callback.
pj_int32_t one_side_bitrate(void *)
{
    return 444000;
}

// The estimator's 444000 is returned although it is above the default of 300000, so it is not
// capped by it. With platform 6 the high-end rate is returned instead, which fixes the order of
// the two checks.
TEST_F(KoCallBitrateTest, OneSideModeAsksItsEstimator)
{
    cfg_.enable_one_side_mode = 1;
    env_.one_side_init_bitrate = one_side_bitrate;
    EXPECT_EQ(ko_init_vbr_for_stream(&cfg_, &call_, &env_, 0), 444000);
    call_.peer_platform = 6;
    EXPECT_EQ(ko_init_vbr_for_stream(&cfg_, &call_, &env_, 0), 1200000)
        << "a desktop peer comes first";
}

/* -------------------------------------------------------- without history */

TEST_F(KoCallBitrateTest, WithoutTransportTheDefaultIsClamped)
{
    // The remembered call is fresh and very low at 100. If history were read without a transport,
    // the results would fall to the lower limit and not follow the default.
    env_.has_transport = PJ_FALSE;
    remember_call(1, 100);
    // The default's sign is dropped first, then the lower limit is applied and the upper one last.
    // In the final row 300000 is raised to 500000 and then cut to 200000.
    struct
    {
        pj_int32_t lo, hi, def, out;
    } rows[] = {
        {50000, 1500000, -300000, 300000},
        {400000, 1500000, 300000, 400000},
        {50000, 200000, 300000, 200000},
        {500000, 200000, 300000, 200000},   /* crossed limits: the maximum wins */
    };
    for (const auto &r : rows) {
        env_.rc.min_bitrate = r.lo;
        env_.rc.max_bitrate = r.hi;
        env_.rc.init_bitrate = r.def;
        pj_int32_t source = 0;
        EXPECT_EQ(choose(&source), r.out) << r.lo << " " << r.hi << " " << r.def;
    }
    // The choice must also work with no estimator to store into. The limits of the last row are
    // still set, which is why the log line names 200000.
    env_.bwe = nullptr;
    pj_int32_t source = 0;
    choose(&source);
    EXPECT_EQ(source, -1);
    EXPECT_TRUE(log_.contains("get_init_video_bitrate set bitrate 200000, source -1"));
}

// The record is empty here, so only rates of the current call compete with the default. A used
// rate comes first and passes the ceiling of 350000 untouched. An estimate is held between the
// configured minimum and that ceiling: 500000 becomes 350000 and 20000 becomes 100000. A local
// receive rate can only lower the default, and only when the peer reported none.
TEST_F(KoCallBitrateTest, MeasurementsOfThisCall)
{
    bwe_.enabled = PJ_TRUE;
    struct
    {
        const char *name;
        pj_int32_t used, est, e2e_rx, e2e_peer_rx;
        pj_int32_t upgrade, local_probe;
        pj_int32_t out, source;
        bool has_estimate;
    } rows[] = {
        /* used tx is taken as it is, limited by the controller only */
        {"used_tx", 800000, 0, 0, 0, 0, 0, 800000, 0, false},
        /* during an upgrade the used rate is skipped for the estimate, and
         * the estimate is capped by the estimator's ceiling */
        {"upgrade_takes_estimate", 800000, 500000, 0, 0, 1, 0, 350000, 0, true},
        {"estimate_raised_to_min", 0, 20000, 0, 0, 0, 0, 100000, 0, true},
        {"nothing_measured", 0, 0, 0, 0, 0, 0, 300000, 0, false},
        {"local_rx_lowers", 0, 0, 120000, 0, 0, 1, 120000, 2, false},
        {"local_rx_ignored_with_peer_rx", 0, 0, 120000, 90000, 0, 1, 300000, 0, false},
        {"local_rx_off", 0, 0, 120000, 0, 0, 0, 300000, 0, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from a fresh view, because the previous choice left its bitrate and
        // flags in the old one.
        bwe_ = ko_init_bwe_view_t{};
        bwe_.enabled = PJ_TRUE;
        bwe_.bitrate_ceiling = 350000;
        bwe_.used_tx_bitrate = r.used;
        bwe_.est_tx_bitrate = r.est;
        bwe_.e2e_rx_bitrate = r.e2e_rx;
        bwe_.e2e_peer_rx_bitrate = r.e2e_peer_rx;
        cfg_.enabled_for_video_upgrade = r.upgrade;
        cfg_.use_local_probing_rx_bitrate = r.local_probe;
        // The start value -9 is not a source expected in any row, so a choice that failed to write
        // the source would show up.
        pj_int32_t source = -9;
        EXPECT_EQ(choose(&source), r.out);
        EXPECT_EQ(source, r.source);
        EXPECT_EQ(bwe_.bitrate, r.out) << "the choice is stored in the estimator";
        EXPECT_EQ(!!bwe_.has_estimate, r.has_estimate);
    }
}

/* ------------------------------------------------------------- history */

TEST_F(KoCallBitrateTest, LastCallWithTheSamePeer)
{
    // With 0.8 a stored 250000 gives 200000 and a stored local 150000 gives 120000. A stored
    // 900000 gives 720000, which is above the default, so 300000 stays, yet the source is still
    // reported as 4.
    cfg_.his_bitrate_multiplier = 0.8f;
    // Matching and using are separate results. A record exactly as old as the window no longer
    // matches, while one with the right peer and age but no usable rate matches and still leaves
    // the default with source 0.
    struct
    {
        const char *name;
        double ago;
        pj_int32_t self_medium;     /* wifi window 60 s, cellular 30 s */
        const char *stored_peer;
        pj_int32_t peer_rx, local_rx, use_local;
        pj_int32_t out, source;
        bool matched;
    } rows[] = {
        {"ten_seconds_ago", 10, 2, kPeer, 250000, 0, 0, 200000, 4, true},
        {"higher_than_default_keeps_default", 10, 2, kPeer, 900000, 0, 0, 300000, 4, true},
        {"just_inside_window", 59.9, 2, kPeer, 250000, 0, 0, 200000, 4, true},
        {"at_window", 60, 2, kPeer, 250000, 0, 0, 300000, 0, false},
        {"cellular_window_is_shorter", 45, 1, kPeer, 250000, 0, 0, 300000, 0, false},
        {"other_peer", 10, 2, "15550002222@s.example.net", 250000, 0, 0, 300000, 0, false},
        {"local_rx_when_peer_has_none", 10, 2, kPeer, 0, 150000, 1, 120000, 5, true},
        {"local_rx_not_allowed", 10, 2, kPeer, 0, 150000, 0, 300000, 0, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ko_call_last_call_record_clear(&rec_);
        // Written directly and not through the setter, so that the medium selects the window
        // without adding to the change count.
        rec_.self_network_medium = r.self_medium;
        bwe_ = ko_init_bwe_view_t{};
        bwe_.bitrate_ceiling = 350000;
        cfg_.his_use_local_rx_bitrate = r.use_local;
        ko_last_call_sample_t s{};
        s.peer_rx_total_bitrate = r.peer_rx;
        s.rx_total_bitrate = r.local_rx;
        ASSERT_EQ(ko_last_call_record_store_call(&rec_, &s, r.stored_peer, ago(r.ago)),
                  PJ_SUCCESS);
        pj_int32_t source = -9;
        EXPECT_EQ(choose(&source), r.out);
        EXPECT_EQ(source, r.source);
        EXPECT_EQ(!!bwe_.history_matched, r.matched);
    }
}

TEST_F(KoCallBitrateTest, HistoryStopsMatchingAfterANetworkChange)
{
    rec_.self_network_medium = 2;
    remember_call(10, 200000);
    EXPECT_EQ(choose(), 200000);
    // The call was stored under the earlier change count, and this report raises the count. The
    // stored call then belongs to another network, even though its age and peer still fit.
    ko_last_call_record_set_self_network(&rec_, 1, 1400);
    rec_.self_network_medium = 2;   /* same window; only the count differs */
    bwe_.history_matched = PJ_FALSE;
    EXPECT_EQ(choose(), 300000);
    EXPECT_FALSE(bwe_.history_matched);
}

// The steps build on each other. The switch that prefers history stays on to the end, so the later
// results depend on his_enable and on the peer match alone.
TEST_F(KoCallBitrateTest, HistoryRulesAroundThisCallsMeasurements)
{
    rec_.self_network_medium = 2;
    remember_call(10, 200000);
    bwe_.enabled = PJ_TRUE;
    bwe_.used_tx_bitrate = 700000;
    /* A measurement of this call wins unless the history is always used. */
    EXPECT_EQ(choose(), 700000);
    cfg_.his_always_use_if_avail = 1;
    EXPECT_EQ(choose(), 200000);
    /* Switched off: matched, but not used. */
    cfg_.his_enable = 0;
    // Cleared so that the check below sees what this choice writes. Matching is still reported
    // with history disabled, although the 700000 of the current call is used.
    bwe_.history_matched = PJ_FALSE;
    EXPECT_EQ(choose(), 700000);
    EXPECT_TRUE(bwe_.history_matched);
    /* Not matching on the peer text when told so. */
    cfg_.his_enable = 1;
    cfg_.his_match_peer_jid = 0;
    call_.peer_jid_text = "someone@else";
    EXPECT_EQ(choose(), 200000);
}

TEST_F(KoCallBitrateTest, AnUnsetOrFutureStampNeverMatches)
{
    /* A zeroed record right after boot: counts equal, stamp 0. */
    env_.now = 5 * freq_;
    rec_.last_active_call.peer_rx_total_bitrate = 100000;
    std::strcpy(rec_.last_active_call.peer_jid_text, kPeer);
    EXPECT_EQ(choose(), 300000);
    EXPECT_FALSE(bwe_.history_matched);
    /* A stamp after now (a clock that went back) does not match either. */
    env_.now = now_;
    // Stamps are unsigned, so the age of a stamp one second ahead cannot be found by plain
    // subtraction: it would wrap around to a huge value.
    rec_.last_active_call.stamp = now_ + freq_;
    EXPECT_EQ(choose(), 300000);
    EXPECT_FALSE(bwe_.history_matched);
}

TEST_F(KoCallBitrateTest, LastVideoSegmentWhenReuseIsOn)
{
    rec_.self_network_medium = 2;
    // The call's 900000 is above the default and so cannot lower it. This makes 180000 a sure sign
    // that the segment was used.
    remember_call(10, 900000);
    ko_last_segment_sample_t seg{};
    // The two rates differ so that the result tells which one is taken. The last rate of 50000
    // would give a much lower choice than the average.
    seg.peer_rx_ema_bitrate = 180000;
    seg.peer_rx_last_bitrate = 50000;
    ASSERT_EQ(ko_last_call_record_store_segment(&rec_, &seg, kPeer, ago(5)), PJ_SUCCESS);

    call_.last_video_segment_valid = PJ_TRUE;
    EXPECT_EQ(choose(), 300000) << "reuse off: the call record, whose rate is above the default";
    cfg_.enable_reuse_bwe_last_video_segment = 1;
    EXPECT_EQ(choose(), 180000) << "the EMA of the segment";
    EXPECT_TRUE(log_.contains("Use last_active_video_segment_info, peer_network_unchanged = 1"));

    /* The peer changed network since: the segment no longer matches. */
    ko_last_call_record_on_peer_network(&rec_, 1);
    // A segment is tied to the peer's network as well as to the own one. A single report is
    // enough, since peer reports count even when the medium is the same.
    bwe_.history_matched = PJ_FALSE;
    EXPECT_EQ(choose(), 300000);
    EXPECT_TRUE(log_.contains("peer_network_unchanged = 0"));
}

// The stored probing can only lower the default of 300000, and the lowest allowed rate wins. In
// the fourth row 150000 and 250000 are undercut by the local 110000; in the fifth the same local
// rate is switched off and 150000 remains.
TEST_F(KoCallBitrateTest, RecentProbing)
{
    rec_.self_network_medium = 2;
    cfg_.his_use_recent_probing = 1;
    struct
    {
        const char *name;
        pj_int32_t rott, peer_rx, local_rx, use_rx;
        pj_int32_t out, source;
    } rows[] = {
        {"rott_below_peer_rx", 150000, 250000, 0, 0, 150000, 6},
        /* the round-trip step repeats the bitrate, so the source stays */
        {"peer_rx_below_rott", 280000, 250000, 0, 0, 250000, 7},
        {"above_default_keeps_default", 500000, 600000, 0, 0, 300000, 7},
        {"local_rx_lowers", 150000, 250000, 110000, 1, 110000, 8},
        {"local_rx_off", 150000, 250000, 110000, 0, 150000, 6},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A store keeps old values where the new ones are zero, so without this reset a row could
        // inherit rates from the row before it.
        rec_.last_probing = ko_last_probing_t{};
        ko_init_bwe_view_t probe{};
        probe.enabled = PJ_TRUE;
        probe.rott_tx_bitrate = r.rott;
        probe.e2e_peer_rx_bitrate = r.peer_rx;
        probe.e2e_rx_bitrate = r.local_rx;
        ASSERT_EQ(ko_last_call_record_store_probing(&rec_, &cfg_, &probe, kPeer, ago(20)),
                  PJ_SUCCESS);
        cfg_.his_use_recent_probing_rx_bitrate = r.use_rx;
        bwe_ = ko_init_bwe_view_t{};
        pj_int32_t source = 0;
        EXPECT_EQ(choose(&source), r.out);
        EXPECT_EQ(source, r.source);
    }
}

/* Only a bitrate from the estimator's own round-trip estimate gives way to
 * a recent probing; any other measurement of this call stays. */
TEST_F(KoCallBitrateTest, RecentProbingReplacesOnlyTheRoundTripEstimate)
{
    // The estimate of 400000 is cut to the ceiling of 350000 in each row, and only the source
    // already noted in the view differs. Where that source is the round-trip estimate, the
    // probing's 150000 replaces it; otherwise both the bitrate and the source stay.
    rec_.self_network_medium = KO_CALL_NETWORK_WIFI;
    cfg_.his_use_recent_probing = 1;
    ko_init_bwe_view_t probe{};
    probe.enabled = PJ_TRUE;
    probe.rott_tx_bitrate = 150000;
    probe.e2e_peer_rx_bitrate = 250000;
    ASSERT_EQ(ko_last_call_record_store_probing(&rec_, &cfg_, &probe, kPeer, ago(20)),
              PJ_SUCCESS);
    struct
    {
        pj_int32_t source_in;
        pj_int32_t out, source;
    } rows[] = {
        {KO_INIT_BWE_SRC_ROTT_TX_ESTIMATE, 150000, KO_INIT_BWE_SRC_RECENT_ROTT},
        {0, 350000, 0},
        {KO_INIT_BWE_SRC_LOCAL_E2E_RX, 350000, KO_INIT_BWE_SRC_LOCAL_E2E_RX},
    };
    for (const auto &r : rows) {
        bwe_ = ko_init_bwe_view_t{};
        bwe_.enabled = PJ_TRUE;
        bwe_.bitrate_ceiling = 350000;
        bwe_.est_tx_bitrate = 400000;
        bwe_.source = r.source_in;
        pj_int32_t source = -9;
        EXPECT_EQ(choose(&source), r.out) << r.source_in;
        EXPECT_EQ(source, r.source) << r.source_in;
    }
}

/* The application's and the transport's threads report networks while a
 * call chooses from the record: no report is lost, and the record's
 * network fields are never read torn (ThreadSanitizer checks). */
TEST_F(KoCallBitrateTest, NetworkReportsRaceWithTheChoice)
{
    // The loop below makes thousands of choices, and a choice writes log lines, so logging is off
    // for this test.
    pj_log_set_level(0);
    rec_.self_network_medium = KO_CALL_NETWORK_WIFI;
    /* The segment path reads the peer's count too. */
    ko_last_segment_sample_t seg{};
    seg.peer_rx_ema_bitrate = 200000;
    ASSERT_EQ(ko_last_call_record_store_segment(&rec_, &seg, kPeer, ago(10)), PJ_SUCCESS);
    call_.last_video_segment_valid = PJ_TRUE;
    cfg_.enable_reuse_bwe_last_video_segment = 1;
    constexpr int kReports = 2000;
    // Both threads wait on this flag, so their reports overlap with the choices and are not
    // finished before the loop starts.
    std::atomic<bool> go{false};
    std::thread transport([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < kReports; ++i)
            ko_last_call_record_on_peer_network(&rec_, KO_CALL_NETWORK_CELLULAR);
    });
    std::thread app([&] {
        while (!go.load())
            std::this_thread::yield();
        // The MTU alternates between 1400 and 1401, so each report differs from the one before and
        // counts as a change. Equal reports would be dropped and the expected total of 2000 would
        // not be reached.
        for (int i = 0; i < kReports; ++i)
            ko_last_call_record_set_self_network(&rec_, KO_CALL_NETWORK_WIFI, 1400 + (i & 1));
    });
    go.store(true);
    for (int i = 0; i < kReports; ++i)
        choose();
    // The counts are read directly from the record below, so both writers must have ended first.
    transport.join();
    app.join();
    EXPECT_EQ(rec_.peer_network_change_count, kReports);
    EXPECT_EQ(rec_.self_network_change_count, kReports);
    EXPECT_EQ(rec_.peer_network_medium, KO_CALL_NETWORK_CELLULAR);
}

// Records the directions in the order in which they are stopped. The callback is a plain function,
// so it finds its object through the user pointer of the environment.
struct FastRampSpy
{
    std::vector<int> stops;
    static void stop(void *user, int direction)
    {
        static_cast<FastRampSpy *>(user)->stops.push_back(direction);
    }
};

TEST_F(KoCallBitrateTest, FastRampStopsBelowItsThreshold)
{
    FastRampSpy spy;
    env_.user = &spy;
    env_.fast_ramp_stop = FastRampSpy::stop;
    env_.has_fast_ramp_controller = PJ_TRUE;
    env_.rc.fast_ramp_enabled = 1;
    env_.rc.fast_ramp_stop_outbound = 1;
    env_.rc.fast_ramp_stop_inbound = 1;
    struct
    {
        pj_uint32_t threshold;
        std::vector<int> stops;
    } rows[] = {
        {300000, {}},          /* 300000 is not below 300000 */
        {300001, {KO_FAST_RAMP_OUTBOUND, KO_FAST_RAMP_INBOUND}},
    };
    // The limit is strict: 300000 against 300000 stops nothing, while 300001 stops outbound and
    // then inbound. The vector comparison checks the order as well as the set.
    for (const auto &r : rows) {
        spy.stops.clear();
        env_.rc.fast_ramp_threshold = r.threshold;
        EXPECT_EQ(choose(), 300000);
        EXPECT_EQ(spy.stops, r.stops) << r.threshold;
    }
    EXPECT_TRUE(log_.contains("fast ramp: stop outbound due to initial bitrate 300000 < threshold 300001"));
    // The threshold is still 300001 from the last row, so a stop is due here. Each direction has
    // its own switch, and without a controller neither is stopped.
    env_.rc.fast_ramp_stop_outbound = 0;
    spy.stops.clear();
    choose();
    EXPECT_EQ(spy.stops, std::vector<int>{KO_FAST_RAMP_INBOUND});
    env_.has_fast_ramp_controller = PJ_FALSE;
    spy.stops.clear();
    choose();
    EXPECT_TRUE(spy.stops.empty());
}

/* ------------------------------------------------------------- memories */

TEST_F(KoCallBitrateTest, ProbingMemoryKeepsPositivesAndForgetsStaleOnes)
{
    rec_.self_network_medium = 2;   /* 60 s window */
    ko_init_bwe_view_t probe{};
    probe.enabled = PJ_TRUE;
    probe.rott_tx_bitrate = 100;
    probe.e2e_peer_rx_bitrate = 200;
    probe.e2e_rx_bitrate = 300;
    // This store and the next are 30 s apart, less than the 60 s window, so the second one merges
    // with the first and does not replace it.
    ASSERT_EQ(ko_last_call_record_store_probing(&rec_, &cfg_, &probe, kPeer, ago(50)), PJ_SUCCESS);

    /* Fresh and same peer: zeros keep what was stored. */
    ko_init_bwe_view_t partial{};
    partial.enabled = PJ_TRUE;
    partial.rott_tx_bitrate = 111;
    ASSERT_EQ(ko_last_call_record_store_probing(&rec_, &cfg_, &partial, kPeer, ago(20)),
              PJ_SUCCESS);
    EXPECT_EQ(rec_.last_probing.rott_tx_bitrate, 111);
    EXPECT_EQ(rec_.last_probing.e2e_peer_rx_bitrate, 200);
    EXPECT_EQ(rec_.last_probing.stamp, ago(20));

    // Each row breaks one condition for merging. In the first, 20 - 60 gives -40, a stamp exactly
    // 60 s after the stored one, and an age equal to the window already counts as stale.
    struct
    {
        const char *name;
        double at;              /* seconds ago of the new stamp */
        const char *peer;
        bool change_network;
    } stale[] = {
        {"window_old", 20 - 60, kPeer, false},
        {"other_peer", 10, "other@s.example.net", false},
        {"network_changed", 10, kPeer, true},
    };
    for (const auto &s : stale) {
        SCOPED_TRACE(s.name);
        // All three rates in probe are positive, so this gives the same starting values whether
        // the store merges with or clears what the previous row left.
        ASSERT_EQ(ko_last_call_record_store_probing(&rec_, &cfg_, &probe, kPeer, ago(20)),
                  PJ_SUCCESS);
        if (s.change_network) {
            ko_last_call_record_set_self_network(&rec_, 2, rec_.self_network_mtu + 1);
        }
        ASSERT_EQ(ko_last_call_record_store_probing(&rec_, &cfg_, &partial, s.peer, ago(s.at)),
                  PJ_SUCCESS);
        EXPECT_EQ(rec_.last_probing.rott_tx_bitrate, 111);
        // The partial probing carries no peer rate, so a merge would have kept 200 here.
        EXPECT_EQ(rec_.last_probing.e2e_peer_rx_bitrate, 0) << "cleared before storing";
        EXPECT_STREQ(rec_.last_probing.peer_jid_text, s.peer);
        EXPECT_EQ(rec_.last_probing.self_change_count, rec_.self_network_change_count);
    }

    partial.enabled = PJ_FALSE;
    EXPECT_EQ(ko_last_call_record_store_probing(&rec_, &cfg_, &partial, kPeer, now_), PJ_EIGNORED);
    EXPECT_EQ(ko_last_call_record_store_probing(nullptr, &cfg_, &probe, kPeer, now_), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("Last probing info updated: rott_tx_bitrate 111, e2e_peer_rx_bitrate 0"));
}

TEST_F(KoCallBitrateTest, OverlongPeerTextIsNotStored)
{
    // The text field takes 79 characters but not 80. A text that is too long is left out whole and
    // not cut, and the store still succeeds with its rates.
    std::string longer(80, 'x');
    ko_last_call_sample_t s{};
    s.peer_rx_total_bitrate = 5;
    ASSERT_EQ(ko_last_call_record_store_call(&rec_, &s, longer.c_str(), ago(1)), PJ_SUCCESS);
    EXPECT_STREQ(rec_.last_active_call.peer_jid_text, "");
    EXPECT_TRUE(log_.contains("COPY_KO_STR_TO_CSTR bad length 80"));
    std::string fits(79, 'y');
    ASSERT_EQ(ko_last_call_record_store_call(&rec_, &s, fits.c_str(), ago(1)), PJ_SUCCESS);
    EXPECT_EQ(rec_.last_active_call.peer_jid_text, fits);
    EXPECT_EQ(ko_last_call_record_store_call(&rec_, nullptr, kPeer, 1), PJ_EINVAL);
    EXPECT_EQ(ko_last_call_record_store_segment(nullptr, nullptr, kPeer, 1), PJ_EINVAL);
}

// The caller's last value decides whether anything is recorded. It starts at 0, so 250000 is a
// change and sets source 7; the same rate again leaves source and log alone. Without a view even
// the caller's value is left as it was.
TEST_F(KoCallBitrateTest, InitBweRecordsOnlyChanges)
{
    pj_int32_t last = 0;
    init_bwe(&bwe_, 7, &last, 250000, "first");
    EXPECT_EQ(bwe_.source, 7);
    EXPECT_EQ(bwe_.bitrate, 250000);
    init_bwe(&bwe_, 6, &last, 250000, "same");
    EXPECT_EQ(bwe_.source, 7) << "an unchanged bitrate keeps the source";
    EXPECT_EQ(log_.count("init_bwe: "), 1u);
    init_bwe(nullptr, 6, &last, 1, "none");
    EXPECT_EQ(last, 250000);
}

/* ------------------------------------------------------ context and params */

TEST_F(KoCallBitrateTest, ContextFormsUseTheLiveParametersAndTheRecord)
{
    // The context starts zeroed, so only the parameters set below are in force. The wifi window is
    // 0 and the cleared record has medium 3, so the 10 s old call matches through the 30 s
    // cellular window.
    auto ctx = std::make_unique<ko_call_ctx_t>();
    std::memset(ctx.get(), 0, sizeof(*ctx));
    ctx->last_call_record = &rec_;
    std::strcpy(ctx->peer_jid_text, kPeer);
    ctx->voip_params.init_bwe.his_enable = 1;
    ctx->voip_params.init_bwe.his_recent_call_threshold_sec_cell = 30;
    ctx->voip_params.init_bwe.his_bitrate_multiplier = 1.0f;
    ctx->voip_params.init_bwe.max_tx_rott_based_bitrate = 777000;

    ko_last_call_sample_t s{};
    s.peer_rx_total_bitrate = 210000;
    ASSERT_EQ(update_last_active_call_info(ctx.get(), &s, ago(10)), PJ_SUCCESS);
    EXPECT_EQ(rec_.last_active_call.peer_rx_total_bitrate, 210000);
    EXPECT_STREQ(rec_.last_active_call.peer_jid_text, kPeer);
    // The stored 210000 is returned because it is below the default of 300000, which still comes
    // from the fixture's env_. Stream 3 takes the limit set in the context's own parameters.
    EXPECT_EQ(get_init_video_bitrate_primary_stream(ctx.get(), &env_), 210000);
    EXPECT_EQ(get_init_video_bitrate_by_stream_id(ctx.get(), &env_, 3), 777000);

    ko_last_segment_sample_t seg{};
    ASSERT_EQ(update_last_active_video_segment(ctx.get(), &seg, ago(5)), PJ_SUCCESS);
    EXPECT_EQ(ctx->last_video_segment_valid, 1);

    // Calls in a group are not remembered, and the caller is told so with a status of its own. A
    // context without a record is reported as an invalid argument instead.
    ctx->is_group_call = 1;
    EXPECT_EQ(update_last_active_call_info(ctx.get(), &s, ago(1)), PJ_EIGNORED);
    ctx->last_call_record = nullptr;
    EXPECT_EQ(update_last_probing_info(ctx.get(), &bwe_, now_), PJ_EINVAL);
    EXPECT_EQ(get_init_video_bitrate(nullptr, &env_), 0);
}

TEST(KoCallBitrateParams, ConfigAndLimitsFromTheRecord)
{
    auto p = std::make_unique<voip_params_t>();
    std::memset(p.get(), 0, sizeof(*p));
    // The parameter is unsigned and the configuration field is signed, so a value that does not
    // fit is held at the largest signed one, 2147483647.
    p->init_bwe.min_bitrate = 0xFFFFFFFFu;      /* does not turn negative */
    p->init_bwe.init_high_end_bitrate = 1300000;
    p->init_bwe.his_bitrate_multiplier = 0.5f;
    ko_init_vbr_config_t cfg;
    ASSERT_EQ(ko_init_vbr_config_from_params(p.get(), &cfg), PJ_SUCCESS);
    EXPECT_EQ(cfg.min_bitrate, 2147483647);
    EXPECT_EQ(cfg.init_high_end_bitrate, 1300000);
    EXPECT_FLOAT_EQ(cfg.his_bitrate_multiplier, 0.5f);

    p->rate_control.video.def.min_target_bitrate = 25000;
    p->rate_control.video.def.max_target_bitrate = 1000000;
    ko_vid_rc_limits_t rc;
    ASSERT_EQ(ko_vid_rc_limits_from_params(p.get(), &rc), PJ_SUCCESS);
    EXPECT_EQ(rc.min_bitrate, 25000);
    EXPECT_EQ(rc.max_bitrate, 1000000);
    EXPECT_EQ(ko_init_vbr_config_from_params(nullptr, &cfg), PJ_EINVAL);
    EXPECT_EQ(ko_vid_rc_limits_from_params(p.get(), nullptr), PJ_EINVAL);
}

// The settings are read back through a getter that takes no parameter record, so applying them
// keeps them outside p. One flag is given as 0 on purpose: is_set is 1 all the same, which marks
// that 0 as a given value.
TEST(KoCallBitrateParams, DelayBasedSettingsAreMarkedSet)
{
    auto p = std::make_unique<voip_params_t>();
    std::memset(p.get(), 0, sizeof(*p));
    p->bwe.delay_based_bwe_bitrate_estimator_enabled = 1;
    p->bwe.delay_based_bwe_trendline_filter_enabled = 0;
    ASSERT_EQ(apply_delay_based_bwe_settings(p.get()), PJ_SUCCESS);
    ko_delay_based_bwe_settings_t s = ko_delay_based_bwe_settings_get();
    EXPECT_EQ(s.bitrate_estimator_enabled, 1);
    EXPECT_EQ(s.trendline_filter_enabled, 0);
    EXPECT_EQ(s.is_set, 1);
    EXPECT_EQ(apply_delay_based_bwe_settings(nullptr), PJ_EINVAL);
}

} // namespace
