/*
 * Drives one fast ramp controller at a time with hand-built "FR" values and checks the steps,
 * grants, stop flags, round-trip times, events and outgoing extensions that result. The fixture
 * holds a configuration that a test edits first; the end under test is then created from it, and
 * packets go straight into the receive call without a second controller. Time comes from the
 * scripted clock and from the arrival time given with each packet, so thresholds can be hit to the
 * millisecond. Most tests are tables of cases, with a new end for each case where state would
 * carry over. The last two tests add real threads, to check that callbacks run with the controller
 * free and that control calls can overlap the packet paths.
 */
#include "fast_ramp_peer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace fast_ramp_test;

/* The "FR" values of one received packet. */
struct Fr
{
    // Seen from the remote end: this is the step the controller under test records as its peer's
    // step. Steps are two-bit counters, 0 to 3, and wrap.
    int own_step;      /* the sender's step */
    int grant;         /* the step it grants us */
    int time_ms = 0;   /* 0 = none */
    // True marks time_ms as the sender's own time, which the controller has to echo. False marks
    // it as an echo of our time, from which the controller takes an RTT sample.
    bool own_time = true;
    int stop = 0;
    // In units of 1024 bit/s, so 100 stands for 102,400 bit/s.
    int kbps = 0;
};

// One RTT sample: the full arrival time and the time value echoed to us. The echoed value lives
// modulo 32768 while the arrival time does not, so the controller has to reduce the arrival before
// it subtracts.
struct Echo
{
    std::int64_t arrival_ms;
    int echoed;
};

class FastRampControllerTest : public FastRampTest
{
protected:
    void SetUp() override
    {
        FastRampTest::SetUp();
        cfg_ = base_config();
    }

    /* The end most tests drive, made on first use from cfg_. */
    Peer &peer()
    {
        // Edits to cfg_ count only up to this first call; later ones need
        // fast_ramp_controller_set_config. The pointer stays valid when a test makes more ends,
        // because make() appends to a deque, which does not move its elements.
        if (!me_)
            me_ = &make(cfg_, 0x1111);
        return *me_;
    }

    pj_status_t feed(const Fr &v, std::int64_t arrival_ms = 0, pj_uint32_t size = 1000,
                     pj_uint16_t seq = 0)
    {
        return feed(peer(), v, arrival_ms, size, seq);
    }

    // Hands the controller a packet as if parsed from the wire. Two separate times go in:
    // arrival_ms is what echoes are measured against, while the scripted clock, through
    // arrival_ts, drives the grant timers and the rate meters. A test can therefore set an RTT of
    // 40 ms with the clock still at 0.
    pj_status_t feed(Peer &p, const Fr &v, std::int64_t arrival_ms = 0,
                     pj_uint32_t size = 1000, pj_uint16_t seq = 0)
    {
        pjmedia_rtp_ext_info ext{};
        ext.present = RTP_EXT_P_FR;
        ext.fr_state_a = (pj_uint16_t)v.own_step;
        ext.fr_state_b = (pj_uint16_t)v.grant;
        ext.fr_time_ms = (pj_uint16_t)v.time_ms;
        ext.fr_time_absolute = v.own_time;
        ext.fr_stop = (pj_uint16_t)v.stop;
        ext.fr_rx_kbps = (pj_uint16_t)v.kbps;
        pjmedia_rtp_arrival_info arr{};
        // The loss test tracks this same SSRC; packets with another one would not belong to the
        // stream it measures.
        arr.ssrc = 0x2222;
        arr.seq = seq;
        arr.size = size;
        arr.arrival_ms = arrival_ms;
        arr.arrival_ts = ScriptedClock::ticks(clock_.ms());
        return fast_ramp_controller_on_rtp_received(p.fr, &arr, &ext);
    }

    /* Drives our own step to `step` with the peer's grants. */
    void ramp_to(Peer &p, int step)
    {
        // A grant is taken only when it is exactly one ahead of our step, so the steps are walked
        // one by one. Reaching 3 from a new controller takes the grants 1, 2 and 3. Each one also
        // publishes an 'FRMP' event, which callers that count events have to clear.
        for (int s = 1; s <= step; ++s)
            ASSERT_EQ(feed(p, {0, s & 3}), PJ_SUCCESS);
        // A failed ASSERT returns from this helper but not from the test that called it.
        ASSERT_EQ(p.info().own_step, step & 3);
    }

    fast_ramp_config cfg_;
    Peer *me_ = nullptr;
};

TEST_F(FastRampControllerTest, BasicOffIgnoresPacketsAndSendsNoExtension)
{
    cfg_.enable_fr_basic = 0;
    Peer &p = peer();
    // The grant is dropped and not kept for later: the same grant moves the step from 0 to 1 only
    // after the ramp is switched on below.
    EXPECT_EQ(feed({0, 1}), PJ_EIGNORED);
    EXPECT_EQ(p.info().own_step, 0);
    EXPECT_EQ(fast_ramp_controller_set_ext_feedback(p.fr, p.ext), PJ_EIGNORED);
    const Bytes sent = p.send(100);
    EXPECT_EQ(sent[0] & 0x10, 0) << "the packet goes without extension";
    // 12 bytes of RTP header plus the 100 bytes of payload; bit 0x10 of the first byte is the RTP
    // extension flag.
    EXPECT_EQ(sent.size(), 112u);

    /* Switched on again by a new configuration. */
    cfg_.enable_fr_basic = 1;
    ASSERT_EQ(fast_ramp_controller_set_config(p.fr, &cfg_), PJ_SUCCESS);
    EXPECT_EQ(feed({0, 1}), PJ_SUCCESS);
    EXPECT_EQ(p.info().own_step, 1);
    EXPECT_NE(p.send(100)[0] & 0x10, 0);
}

TEST_F(FastRampControllerTest, MissingArgumentsAreRefused)
{
    fast_ramp_controller *fr = nullptr;
    pjmedia_rtp_arrival_info arr{};
    pj_uint32_t rtt = 0;
    EXPECT_EQ(fast_ramp_controller_create(nullptr, &cfg_, &fr), PJ_EINVAL);
    EXPECT_EQ(fast_ramp_controller_create(pool(), nullptr, &fr), PJ_EINVAL);
    EXPECT_EQ(fast_ramp_controller_create(pool(), &cfg_, nullptr), PJ_EINVAL);
    EXPECT_EQ(fast_ramp_controller_on_rtp_received(nullptr, &arr, nullptr), PJ_EINVAL);
    EXPECT_EQ(fast_ramp_controller_on_rtp_received(peer().fr, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(fast_ramp_controller_on_rtp_received(peer().fr, &arr, nullptr), PJ_SUCCESS)
        << "a packet without extension is still counted";
    EXPECT_EQ(fast_ramp_controller_set_ext_feedback(nullptr, peer().ext), PJ_EINVAL);
    EXPECT_EQ(fast_ramp_controller_set_ext_feedback(peer().fr, nullptr), PJ_EINVAL);
    EXPECT_EQ(fast_ramp_controller_set_ext_flags(nullptr, peer().ext), PJ_EINVAL);
    EXPECT_EQ(fast_ramp_controller_get_rtt(nullptr, &rtt), PJ_EINVAL);
    EXPECT_EQ(fast_ramp_controller_stop(nullptr, 3), PJ_EINVAL);
    EXPECT_EQ(fast_ramp_controller_set_config(peer().fr, nullptr), PJ_EINVAL);
    // Both queries return a plain boolean and cannot report an error, so a null controller gives
    // the answer that holds the ramp back: stopped, and over the target.
    EXPECT_TRUE(fast_ramp_controller_is_stopped(nullptr, 3));
    EXPECT_TRUE(fast_ramp_controller_exceeds_max_target(nullptr, 0, 100));
}

// Samples are the arrival time minus the echo, modulo 32768, and the minimum is taken over the
// smoothed average, not over the raw samples. In the second case the samples are 100, 60 and 400;
// with alpha 0.5 the average goes 100, 80, 240, so the minimum is 80 although a sample of 60 was
// seen.
TEST_F(FastRampControllerTest, RttFromEchoedTimes)
{
    struct
    {
        const char *name;
        float alpha;
        std::vector<Echo> echoes;
        pj_uint32_t last;
        float avg;
        float min;
    } cases[] = {
        {"first sample sets both", 0.5f, {{1300, 1200}}, 100, 100, 100},
        {"average then minimum of it", 0.5f, {{1300, 1200}, {2060, 2000}, {3400, 3000}},
         400, 240, 80},
        /* Modulo 32768: 40,000 is 7,232. */
        {"arrival past the wrap", 0.5f, {{40000, 7200}}, 32, 32, 32},
        {"echo sent before our wrap", 1.0f, {{32768 + 16, 32752}}, 32, 32, 32},
        {"echo above now", 0.5f, {{1300, 1600}}, 0, 0, 0},
        {"alpha 0 keeps no average", 0.0f, {{1300, 1200}}, 100, 0, 0},
        {"alpha above 1 keeps no average", 1.5f, {{1300, 1200}}, 100, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cfg_.fr_rtt_ema_alpha = c.alpha;
        // A new end for each case, since the average and the minimum would otherwise carry over
        // from the case before.
        Peer &p = make(cfg_, 1);
        for (const Echo &e : c.echoes) {
            pjmedia_rtp_ext_info ext{};
            ext.present = RTP_EXT_P_FR;
            ext.fr_time_ms = (pj_uint16_t)e.echoed;
            ext.fr_time_absolute = 0;
            pjmedia_rtp_arrival_info arr{};
            arr.arrival_ms = e.arrival_ms;
            ASSERT_EQ(fast_ramp_controller_on_rtp_received(p.fr, &arr, &ext), PJ_SUCCESS);
        }
        const fast_ramp_controller_info i = p.info();
        // This is set by any sample, even one of 0 ms. Whether an RTT can be read depends on the
        // average instead: while it is 0, get_rtt returns FAST_RAMP_ENORTT.
        EXPECT_TRUE(i.rtt_measured);
        EXPECT_EQ(i.rtt_last_ms, c.last);
        EXPECT_FLOAT_EQ(i.rtt_avg_ms, c.avg);
        EXPECT_FLOAT_EQ(i.rtt_min_ms, c.min);
        pj_uint32_t rtt = 0;
        if (c.avg > 0) {
            EXPECT_EQ(fast_ramp_controller_get_rtt(p.fr, &rtt), PJ_SUCCESS);
            EXPECT_EQ(rtt, (pj_uint32_t)c.avg);
        } else {
            EXPECT_EQ(fast_ramp_controller_get_rtt(p.fr, &rtt), FAST_RAMP_ENORTT);
        }
    }
    pj_uint32_t rtt = 0;
    EXPECT_EQ(fast_ramp_controller_get_rtt(peer().fr, &rtt), FAST_RAMP_ENORTT)
        << "nothing measured";
}

// Only a grant one ahead modulo 4 moves our step, which makes repeated and late packets harmless
// to it: from step 2, grants 2 and 1 change nothing, and from step 3 a grant of 0 is the next
// step.
TEST_F(FastRampControllerTest, PeerGrantsAdvanceOurStepModulo4)
{
    struct
    {
        const char *name;
        int from;          /* our step before */
        int grant;
        bool out_stopped;
        int to;
        int ramps;         /* 'FRMP' events of this packet */
    } cases[] = {
        {"one ahead", 0, 1, false, 1, 1},
        {"step 0 at step 3 wraps", 3, 0, false, 0, 1},
        {"same step", 2, 2, false, 2, 0},
        {"two ahead", 1, 3, false, 1, 0},
        {"one behind", 2, 1, false, 2, 0},
        {"stopped outbound ignores grants", 1, 2, true, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Peer &p = make(cfg_, 1);
        ramp_to(p, c.from);
        // Drops the events of the walk to the starting step, so that the count below covers the
        // one packet under test.
        p.events.types.clear();
        if (c.out_stopped) {
            ASSERT_EQ(fast_ramp_controller_stop(p.fr, FAST_RAMP_OUTBOUND), PJ_SUCCESS);
        }
        ASSERT_EQ(feed(p, {0, c.grant}), PJ_SUCCESS);
        EXPECT_EQ(p.info().own_step, c.to);
        EXPECT_EQ(p.events.count(PJMEDIA_EVENT_FRMP), c.ramps);
    }
}

// The peer gets its next step once it has spent long enough on the current one and enough bits
// have arrived during it; either alone is not enough.
TEST_F(FastRampControllerTest, GrantWaitsForTimeAndBitsOfThePeersStep)
{
    cfg_.fr_msec_thr_coeff_of_rtt_for_peer_ramp_up = 1.0f;
    Peer &p = peer();
    /* An RTT of 40 ms: grants wait 40 + 100 ms and 20 kbit. The bits of a
     * packet count after its own check. */
    clock_.set_ms(0);
    // The echo of 960 arriving at 1000 gives the 40 ms. The packet carries step 3, which is not
    // the step granted so far (0), so it does not start the wait that the table measures from time
    // 0.
    ASSERT_EQ(feed({3, 0, 960, false}, 1000, 0), PJ_SUCCESS);
    ASSERT_FLOAT_EQ(p.info().rtt_avg_ms, 40.0f);

    struct
    {
        const char *name;
        int peer_step;
        std::int64_t at_ms;
        pj_uint32_t size;   /* bytes */
        int granted;
    } steps[] = {
        {"step seen, timer starts", 0, 0, 2500, 0},
        {"bits, 139 ms", 0, 139, 100, 0},
        {"bits, 140 ms", 0, 140, 100, 1},
        /* The peer takes the grant: a new step, a new wait. */
        {"peer's new step", 1, 200, 100, 1},
        {"time, too few bits", 1, 400, 100, 1},
        {"bits still counting", 1, 410, 2500, 1},
        {"both", 1, 411, 100, 2},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        clock_.set_ms(s.at_ms);
        ASSERT_EQ(feed({s.peer_step, 0}, 0, s.size), PJ_SUCCESS);
        EXPECT_EQ(p.info().granted_step, s.granted);
    }
    /* The peer's packets of an older step grant nothing. */
    clock_.set_ms(1000);
    ASSERT_EQ(feed({1, 0}, 0, 5000), PJ_SUCCESS);
    EXPECT_EQ(p.info().granted_step, 2);
}

TEST_F(FastRampControllerTest, CongestionStopsGrantingAndSendsAtMostThreeStops)
{
    // With alpha 1 the average equals the latest sample, so the two echoes below set the minimum
    // and the current RTT directly.
    cfg_.fr_rtt_ema_alpha = 1.0f;
    cfg_.fr_use_in_cong_signal_for_out_ramp = 1;
    cfg_.fr_bits_thr_for_peer_ramp_up = 0xFFFFFFFF;     /* the peer's step 0 stays open */
    Peer &p = peer();
    /* Traffic for the receive rate: 125 bytes every 10 ms, 100 kbit/s. */
    for (int t = 0; t < 1000; t += 10) {
        clock_.set_ms(t);
        ASSERT_EQ(feed({0, 0}, 0, 125), PJ_SUCCESS);
    }
    EXPECT_FALSE(fast_ramp_controller_is_stopped(p.fr, FAST_RAMP_INBOUND));
    /* RTT 50 ms, then 151 ms: 101 over the minimum. */
    ASSERT_EQ(feed({0, 0, 1000, false}, 1050, 0), PJ_SUCCESS);
    ASSERT_EQ(feed({0, 0, 2000, false}, 2151, 0), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("fast ramp: congestion - RTT ema 151, min 50, above min thr 100"));
    EXPECT_TRUE(fast_ramp_controller_is_stopped(p.fr, FAST_RAMP_INBOUND | FAST_RAMP_OUTBOUND));
    EXPECT_TRUE(log_.contains("fast ramp: stop outbound due to inbound congestion"));

    // Ten packets go out while the congestion lasts, but the notification rides on no more of them
    // than fr_max_action_notification_count, which base_config sets to 3.
    int stops = 0;
    for (int n = 0; n < 10; ++n) {
        const pjmedia_rtp_ext_info got = parse(p.send(100));
        ASSERT_NE(got.present & RTP_EXT_P_FR, 0u);
        if (got.fr_stop == 1) {
            ++stops;
            EXPECT_NEAR(got.fr_rx_kbps, 100000 / 1024, 3) << "the receive rate over 1024";
        }
    }
    EXPECT_EQ(stops, 3);
    EXPECT_EQ(p.info().stop_notifications, 3u);
    EXPECT_EQ(log_.count("fast ramp: congestion"), 1u) << "logged at the onset only";
}

// The two settings act at different points. With the clamp off, congestion is still detected and
// stops the inbound ramp, but the peer is not told; with a threshold of 0 nothing is detected at
// all.
TEST_F(FastRampControllerTest, NoStopNotificationWithoutClampOrCongestion)
{
    struct
    {
        const char *name;
        int clamp;
        pj_uint32_t thr;
    } cases[] = {
        {"clamp off", 0, 100},
        {"threshold 0 never congests", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cfg_.enable_fr_bwe_clamp = c.clamp;
        cfg_.fr_rtt_msec_above_min_thr = c.thr;
        cfg_.fr_rtt_ema_alpha = 1.0f;
        Peer &p = make(cfg_, 1);
        // RTTs of 50 and 900 ms, 850 over the minimum and far above the threshold of 100 used in
        // the first case.
        for (const Echo &e : {Echo{1050, 1000}, Echo{2900, 2000}}) {
            pjmedia_rtp_ext_info ext{};
            ext.present = RTP_EXT_P_FR;
            ext.fr_time_ms = (pj_uint16_t)e.echoed;
            pjmedia_rtp_arrival_info arr{};
            arr.arrival_ms = e.arrival_ms;
            ASSERT_EQ(fast_ramp_controller_on_rtp_received(p.fr, &arr, &ext), PJ_SUCCESS);
        }
        for (int n = 0; n < 4; ++n)
            EXPECT_EQ(parse(p.send(100)).fr_stop, 0);
        EXPECT_EQ(c.thr == 0, !fast_ramp_controller_is_stopped(p.fr, FAST_RAMP_INBOUND));
    }
}

// A notification is tied to the grant it arrives with. The peer repeats it in several packets, so
// the controller remembers the grant it acted on and stays silent until a packet without a
// notification clears it; 255 means none is remembered.
TEST_F(FastRampControllerTest, PeerStopNotificationPublishedOncePerGrant)
{
    cfg_.fr_bwe_clamp_rx_bitrate_multiplier = 1.5f;
    Peer &p = peer();
    struct
    {
        Fr fr;
        int events;        /* 'FRST' so far */
        pj_uint8_t remembered;
    } seq[] = {
        {{0, 0, 0, true, 1, 100}, 1, 0},
        {{0, 0, 0, true, 1, 120}, 1, 0},    /* the same grant again */
        {{0, 0, 0, true, 1, 0}, 1, 0},      /* no rate */
        {{0, 0, 0, true, 0, 0}, 1, 255},    /* no notification: forgotten */
        {{0, 0, 0, true, 1, 200}, 2, 0},
    };
    for (const auto &s : seq) {
        ASSERT_EQ(feed(s.fr), PJ_SUCCESS);
        EXPECT_EQ(p.events.count(PJMEDIA_EVENT_FRST), s.events);
        EXPECT_EQ(p.info().last_stop_grant, s.remembered);
    }
    // Rate times 1024 times the multiplier: 100 x 1024 x 1.5 is 153,600 and 200 x 1024 x 1.5 is
    // 307,200. The repeat with 120 leaves no entry.
    EXPECT_EQ(p.events.stop_bps, (std::vector<pj_uint32_t>{153600, 307200}));
    EXPECT_TRUE(log_.contains("fast ramp: action 1, kbitrate 100"));
}

TEST_F(FastRampControllerTest, LossStopsGrantingWhenUsed)
{
    struct
    {
        const char *name;
        int use_loss;
        int out_too;
        bool in_stopped;
        bool out_stopped;
    } cases[] = {
        {"loss not used", 0, 0, false, false},
        {"inbound only", 1, 0, true, false},
        {"outbound too", 1, 1, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cfg_.fr_use_packet_loss = c.use_loss;
        cfg_.fr_use_in_pl_signal_for_out_ramp = c.out_too;
        cfg_.fr_bits_thr_for_peer_ramp_up = 0;
        // The long wait keeps the time condition unmet for the whole run, so the granted step
        // stays 0 in each case and the stop flags alone tell the cases apart.
        cfg_.fr_msec_thr_for_peer_ramp_up = 1000000;
        Peer &p = make(cfg_, 1);
        ASSERT_EQ(fast_ramp_controller_set_tracked_ssrc(p.fr, 0x2222), PJ_SUCCESS);
        /* Every tenth sequence missing: 10 % loss over the window. */
        for (int s = 0; s < 200; ++s) {
            clock_.set_ms(s * 10);
            // A skipped sequence number is the loss: 20 of 200 packets never arrive, while the
            // clock still moves on by 10 ms for each. The 10 % is well over the 3 % set in
            // base_config.
            if (s % 10 != 5) {
                ASSERT_EQ(feed(p, {0, 0}, 0, 500, (pj_uint16_t)s), PJ_SUCCESS);
            }
        }
        EXPECT_EQ(fast_ramp_controller_is_stopped(p.fr, FAST_RAMP_INBOUND), c.in_stopped);
        EXPECT_EQ(fast_ramp_controller_is_stopped(p.fr, FAST_RAMP_OUTBOUND), c.out_stopped);
        EXPECT_EQ(p.info().granted_step, 0);
    }
    EXPECT_TRUE(log_.contains("fast ramp: stop inbound due to inbound packet loss"));
}

TEST_F(FastRampControllerTest, StopFlagsAndMaxTarget)
{
    Peer &p = peer();
    // A query is true when every direction it names is stopped, so naming none is trivially true,
    // and naming both stays false until the second one has stopped as well.
    EXPECT_TRUE(fast_ramp_controller_is_stopped(p.fr, 0)) << "no direction named";
    EXPECT_FALSE(fast_ramp_controller_is_stopped(p.fr, FAST_RAMP_INBOUND));
    ASSERT_EQ(fast_ramp_controller_stop(p.fr, FAST_RAMP_OUTBOUND), PJ_SUCCESS);
    ASSERT_EQ(fast_ramp_controller_stop(p.fr, FAST_RAMP_OUTBOUND), PJ_SUCCESS);
    // Stopping twice is allowed and changes nothing the second time, which the single log line
    // shows.
    EXPECT_EQ(log_.count("fast ramp stopped (outgoing)"), 1u);
    EXPECT_TRUE(fast_ramp_controller_is_stopped(p.fr, FAST_RAMP_OUTBOUND));
    EXPECT_FALSE(fast_ramp_controller_is_stopped(p.fr, FAST_RAMP_INBOUND | FAST_RAMP_OUTBOUND));
    ASSERT_EQ(fast_ramp_controller_stop(p.fr, FAST_RAMP_INBOUND), PJ_SUCCESS);
    EXPECT_TRUE(fast_ramp_controller_is_stopped(p.fr, FAST_RAMP_INBOUND | FAST_RAMP_OUTBOUND));
    EXPECT_EQ(log_.count("fast ramp stopped (incoming)"), 1u);

    // The limit is the maximum times the multiplier, and reaching it already counts as exceeding:
    // 1.5 x 1000 makes 1499 pass and 1500 not. A multiplier of 0 leaves the maximum itself as the
    // limit.
    struct
    {
        float mult;
        pj_uint32_t bwe;
        pj_uint32_t max;
        bool exceeds;
    } cases[] = {
        {0.0f, 999, 1000, false}, {0.0f, 1000, 1000, true},
        {1.5f, 1499, 1000, false}, {1.5f, 1500, 1000, true},
        {-1.0f, 1000, 1000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bwe);
        cfg_.fr_max_target_bitrate_multiplier = c.mult;
        ASSERT_EQ(fast_ramp_controller_set_config(p.fr, &cfg_), PJ_SUCCESS);
        EXPECT_EQ(fast_ramp_controller_exceeds_max_target(p.fr, c.bwe, c.max), c.exceeds);
    }
    EXPECT_TRUE(log_.contains("sender side bwe 1500 exceeds fast ramp max target bitrate 1500"));
}

// Outgoing packets alternate: the first, third and so on carry an echo if one is waiting, and the
// second and fourth carry our own time.
TEST_F(FastRampControllerTest, EchoesGoOutOnOddPacketsWithTheirHoldTime)
{
    Peer &p = peer();
    clock_.set_ms(0);
    ASSERT_EQ(feed({0, 0, 4800, true}), PJ_SUCCESS);
    clock_.set_ms(32);      /* held 32 ms before it leaves */
    const pjmedia_rtp_ext_info first = parse(p.send(100));
    EXPECT_EQ(first.fr_time_absolute, 0u);
    // The 32 ms spent waiting here are added to the peer's 4800, so the peer's subtraction yields
    // the network round trip without our delay.
    EXPECT_EQ(first.fr_time_ms, 4832);
    const pjmedia_rtp_ext_info second = parse(p.send(100));
    EXPECT_EQ(second.fr_time_absolute, 1u);
    // Our own time is rounded to the nearest multiple of 16 ms and wrapped at 32768.
    EXPECT_EQ(second.fr_time_ms, (ScriptedClock::wall_ms(32) + 8) / 16 * 16 % 32768);
    /* An echo waiting on an even count goes out on the next odd one. */
    ASSERT_EQ(feed({0, 0, 1600, true}), PJ_SUCCESS);
    EXPECT_EQ(parse(p.send(100)).fr_time_absolute, 0u);
    EXPECT_EQ(parse(p.send(100)).fr_time_absolute, 1u);
    EXPECT_EQ(p.info().sent_packets, 4u);
}

TEST_F(FastRampControllerTest, ResetForgetsThePeerStepAndTheLastStop)
{
    Peer &p = peer();
    ASSERT_EQ(feed({2, 0, 0, true, 1, 50}), PJ_SUCCESS);
    EXPECT_EQ(p.info().last_stop_grant, 0);
    ASSERT_EQ(fast_ramp_controller_reset(p.fr), PJ_SUCCESS);
    EXPECT_EQ(p.info().last_stop_grant, 255);
    EXPECT_EQ(p.info().peer_step, 255);
    // The grant is 0 again, the same as before the reset. Without the reset this packet would be a
    // repeat and publish nothing.
    ASSERT_EQ(feed({0, 0, 0, true, 1, 50}), PJ_SUCCESS);
    EXPECT_EQ(p.events.count(PJMEDIA_EVENT_FRST), 2) << "acted on again after the reset";
}

/* A subscriber whose handler waits for another thread that uses the
 * controller, as the call media's handler waits for the API lock that
 * thread may hold: with the controller's mutex held across the callback
 * the two would wait for each other. */
struct Helper
{
    std::thread thread;
    std::promise<void> done;
};
std::vector<Helper> *g_helpers;

TEST_F(FastRampControllerTest, EventsArePublishedWithTheMutexReleased)
{
    Peer &p = peer();
    // One helper for each of the two events that the single packet below causes. The size is fixed
    // beforehand because the threads keep references to the elements.
    std::vector<Helper> helpers(2);
    // on_event is a plain function pointer, so the handler cannot capture; it reaches the helpers
    // through this global and the count through a static.
    g_helpers = &helpers;
    static int served;
    served = 0;
    p.events.on_event = [](EventLog *log, pjmedia_event *) {
        // EventLog::cb records the type before it calls the handler, so the first event sees a
        // size of 1 and takes helper 0.
        Helper &h = (*g_helpers)[log->types.size() - 1];
        std::future<void> f = h.done.get_future();
        fast_ramp_controller *fr = log->fr;
        h.thread = std::thread([fr, &h] {
            fast_ramp_controller_info i{};
            fast_ramp_controller_get_info(fr, &i);
            h.done.set_value();
        });
        /* Bounded, so a held mutex fails the test instead of hanging it. */
        if (f.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
            ++served;
    };
    ASSERT_EQ(feed({0, 1, 0, true, 1, 10}), PJ_SUCCESS);
    // Joined here and not in the handler: had the mutex been held there, a join would have waited
    // forever, whereas after feed() has returned the threads can finish. A helper whose event
    // never came has no thread to join.
    for (Helper &h : helpers)
        if (h.thread.joinable())
            h.thread.join();
    EXPECT_EQ(p.events.count(PJMEDIA_EVENT_FRMP), 1);
    EXPECT_EQ(p.events.count(PJMEDIA_EVENT_FRST), 1);
    EXPECT_EQ(served, 2) << "the controller was free during both callbacks";
}

/* The sender estimator stops the ramp and the rate control replaces the
 * configuration while packets come and go (run under TSan). */
TEST_F(FastRampControllerTest, StopAndConfigRaceTheReceiveAndSendPaths)
{
    // Creates the end before the control thread starts, so the lazy creation is not itself part of
    // the race.
    Peer &p = peer();
    std::atomic<bool> done{false};
    std::thread control([&] {
        fast_ramp_config c = cfg_;
        for (int n = 0; n < 2000; ++n) {
            c.fr_max_target_bitrate_multiplier = (float)(n % 3);
            c.enable_fr_bwe_clamp = n & 1;
            fast_ramp_controller_set_config(p.fr, &c);
            fast_ramp_controller_exceeds_max_target(p.fr, 1000, 900);
            // Stops halfway, so 999 more configurations follow; the check at the end shows that
            // replacing the configuration does not start a stopped ramp again.
            if (n == 1000)
                fast_ramp_controller_stop(p.fr, FAST_RAMP_INBOUND | FAST_RAMP_OUTBOUND);
        }
        done = true;
    });
    rtp_extender *ext = nullptr;
    ASSERT_EQ(fast_ramp_extender_create(pool(), &ext), PJ_SUCCESS);
    int n = 0;
    // At least 100 rounds, even if the control thread finishes first.
    while (!done || n < 100) {
        // Steps and grants cycle through 0 to 3, the time value runs from 16 to 1600 and is never
        // 0, and odd rounds carry the peer's own time while even ones carry an echo. The traffic
        // thus reaches the step, echo and RTT handling alike.
        feed({n & 3, (n + 1) & 3, 16 * (n % 100 + 1), (n & 1) != 0}, n, 500,
             (pj_uint16_t)n);
        fast_ramp_controller_set_ext_flags(p.fr, ext);
        fast_ramp_controller_set_ext_feedback(p.fr, ext);
        fast_ramp_controller_is_stopped(p.fr, FAST_RAMP_OUTBOUND);
        ++n;
    }
    control.join();
    EXPECT_TRUE(fast_ramp_controller_is_stopped(p.fr, FAST_RAMP_INBOUND | FAST_RAMP_OUTBOUND));
}

} // namespace
