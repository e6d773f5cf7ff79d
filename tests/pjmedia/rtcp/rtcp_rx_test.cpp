#include <pjmedia/rtcp/rtcp.h>

#include "rtcp_test_clock.h"

#include <pj/errno.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace {

std::vector<pj_uint16_t> run(unsigned from, unsigned to, std::vector<pj_uint16_t> tail = {})
{
    std::vector<pj_uint16_t> v;
    for (unsigned s = from; s <= to; ++s)
        v.push_back((pj_uint16_t)s);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

class RtcpRxTest : public rtcp_test::SessionTest
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        setting.opt.plr_max_disorder_dist = 20;
        setting.opt.rx_bitrate_ema_alpha = 1.0f;
    }

    /* One media packet whose RTP timestamp follows its sequence. */
    void rx(pj_uint16_t seq, unsigned payload = 100, pj_bool_t not_counted = PJ_FALSE)
    {
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_rx_rtp2(sess.get(), seq, seq * 160u, payload, not_counted,
                                                   PJ_FALSE, PJ_FALSE, PJ_TRUE));
    }
};

struct Script {
    const char *name;
    int min_window, max_window;
    std::vector<pj_uint16_t> seqs;
    pj_uint32_t expected, judged_received, cum_lost;
    int out_of_order, dup, bad;
    pj_uint32_t received;
    int window;
    unsigned longest_burst;
};

/* Every sequence is judged once it has fallen out of the reordering
 * window; the newest ones stay pending, so "expected" trails the stream. */
TEST_F(RtcpRxTest, LossAndReorderingOverScriptedArrivals)
{
    const Script scripts[] = {
        /* 1..4 judged received, 5 pending */
        {"in order", 0, 20, run(1, 5), 4, 4, 0, 0, 0, 0, 5, 0, 0},
        /* at 5: 2 ok, 3 and 4 lost (run 2); 5 and 6 judged by 6 and 7 */
        {"two lost", 0, 20, {1, 2, 5, 6, 7}, 6, 4, 2, 0, 0, 0, 5, 0, 2},
        /* at 6 (window 0): 3 ok, 4 and 5 lost although they come next; 4
         * then teaches window 2, so 12 waits for 11: 10 judged at 12, 11 at
         * 11, 12 at 13 */
        {"late packets teach the window", 0, 20, {1, 2, 3, 6, 4, 5, 7, 8, 9, 10, 12, 11, 13},
         12, 10, 2, 3, 0, 0, 13, 2, 2},
        /* 4 makes the window max(2, min 3) = 3: after 6 only 10 judges 6 */
        {"minimum window holds judging back", 3, 20, {1, 2, 3, 6, 4, 5, 7, 8, 9, 10},
         6, 4, 2, 2, 0, 0, 10, 3, 2},
        /* the second 2 is a duplicate yet received; 1 and 2 judged */
        {"duplicate", 0, 20, {1, 2, 2, 3}, 2, 2, 0, 0, 1, 0, 4, 0, 0},
        /* 65534, 65535, 0 ok, 1 lost at 2, 2 judged at 3 */
        {"16-bit wrap", 0, 20, {65534, 65535, 0, 2, 3}, 5, 4, 1, 0, 0, 0, 5, 0, 1},
        /* 103 is 100 ahead: the history restarts there, 3 is never judged */
        {"jump of 100 empties the history", 0, 20, {1, 2, 3, 103, 104}, 3, 3, 0, 0, 0, 0, 5, 0, 0},
        /* 102 is 99 ahead: 3 ok, 4..101 lost (98), 102 judged at 103 */
        {"jump of 99 is judged", 0, 20, {1, 2, 3, 102, 103}, 102, 4, 98, 0, 0, 0, 5, 0, 98},
        /* 5000 is bad (and out of order) and not received; 5001 right after
         * restarts the source (received starts over) and the history */
        {"bad then restart", 0, 20, {1, 2, 5000, 5001, 5002}, 2, 2, 0, 1, 0, 1, 2, 0, 0},
        /* 10 arrives 30 behind 40: window 30 capped at 20 */
        {"window capped at the maximum", 0, 20, run(1, 40, {10}), 39, 39, 0, 1, 0, 0, 41, 20, 0},
        /* minimum 5 keeps 145..150 pending when 45 arrives 105 late: it
         * must not take 145's slot (both are slot 45); 110 had taught
         * window 20; 170..175 still pending at the end */
        {"packet a ring behind", 5, 20,
         [] {
             std::vector<pj_uint16_t> v = run(1, 130, {110});
             for (pj_uint16_t x : run(131, 150, {45}))
                 v.push_back(x);
             for (pj_uint16_t x : run(151, 175))
                 v.push_back(x);
             return v;
         }(),
         169, 169, 0, 2, 0, 0, 177, 20, 0},
        /* 5 behind with window and minimum 0 */
        {"window from a late packet", 0, 20, run(1, 10, {5}), 9, 9, 0, 1, 0, 0, 11, 5, 0},
    };
    for (const Script &sc : scripts) {
        SCOPED_TRACE(sc.name);
        setting.opt.plr_min_disorder_dist = sc.min_window;
        setting.opt.plr_max_disorder_dist = sc.max_window;
        start();
        for (pj_uint16_t s : sc.seqs)
            rx(s);
        EXPECT_EQ(sc.expected, sess->reorder.expected);
        EXPECT_EQ(sc.judged_received, sess->reorder.received);
        EXPECT_EQ(sc.cum_lost, sess->rx.cum_lost);
        EXPECT_EQ(sc.out_of_order, sess->rx.out_of_order);
        EXPECT_EQ(sc.dup, sess->rx.dup);
        EXPECT_EQ(sc.bad, sess->rx.bad);
        EXPECT_EQ(sc.received, sess->received);
        EXPECT_EQ((int)sc.seqs.size(), sess->rx.rtp_pkt);
        EXPECT_EQ(sc.window, sess->reorder.window);
        EXPECT_EQ(sc.longest_burst, sess->reorder.longest_burst);
    }
}

/* A loss run across the 16-bit wrap: 65500 and 4 lie 40 apart, yet seq %
 * 100 would give both slot 0..4 territory; judging the lost 65504 must not
 * wipe the received 4. */
TEST_F(RtcpRxTest, LossRunAcrossTheWrapKeepsTheNextPacket)
{
    start();
    for (pj_uint16_t s : run(65460, 65499, {65479}))    /* 65479 late: window 20 */
        rx(s);
    ASSERT_EQ(20, sess->reorder.window);
    for (pj_uint16_t s : run(4, 60))                    /* 65500..65535 and 0..3 lost */
        rx(s);
    /* judged: 65460..65535 and 0..39 (below highest 60 less the window),
     * of which 65460..65499 and 4..39 arrived */
    EXPECT_EQ(76u + 40u, sess->reorder.expected);
    EXPECT_EQ(40u + 36u, sess->reorder.received);
    EXPECT_EQ(40u, sess->rx.cum_lost);
}

TEST_F(RtcpRxTest, HistoryIsEmptiedBeforeTheFarPacketIsStored)
{
    start();
    for (pj_uint16_t s : {1, 2, 3})
        rx(s);
    ASSERT_EQ(3u, sess->reorder.slot[3]);
    rx(103);                            /* slot 3 as well */
    EXPECT_EQ(103u, sess->reorder.slot[3]);
    EXPECT_EQ(0xFFFFFFFFu, sess->reorder.slot[2]);
    EXPECT_EQ(103, sess->reorder.highest);
    EXPECT_EQ(103, sess->reorder.next);
}

TEST_F(RtcpRxTest, CumulativeLostOnlyWhenAsked)
{
    start();
    for (pj_uint16_t s : {1, 2, 5, 6})
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_rx_rtp2(sess.get(), s, s * 160u, 100, PJ_FALSE,
                                                   PJ_FALSE, PJ_FALSE, PJ_FALSE));
    EXPECT_EQ(0u, sess->rx.cum_lost);
    rx(7);                              /* 3 and 4 lost */
    EXPECT_EQ(2u, sess->rx.cum_lost);
}

struct Gate {
    const char *name;
    pj_bool_t not_counted, fec, retrans;
    int count_fec, count_retrans;
    int rtp_pkt;
    pj_uint32_t bytes, counted, received;
};

TEST_F(RtcpRxTest, RecoveredAndResentPacketsFollowTheirOptions)
{
    /* A first packet of 100 bytes, then one of 300 with the row's flags.
     * The size average sees both either way: (100 x 31 + 300) / 32 = 106. */
    const Gate gates[] = {
        {"plain", PJ_FALSE, PJ_FALSE, PJ_FALSE, 0, 0, 2, 400, 400, 2},
        {"not counted", PJ_TRUE, PJ_FALSE, PJ_FALSE, 0, 0, 2, 400, 100, 2},
        {"FEC recovered, ignored", PJ_FALSE, PJ_TRUE, PJ_FALSE, 0, 0, 1, 100, 100, 1},
        /* counted, but outside the receive rate */
        {"FEC recovered, counted", PJ_FALSE, PJ_TRUE, PJ_FALSE, 1, 0, 2, 100, 400, 2},
        {"resent, ignored", PJ_FALSE, PJ_FALSE, PJ_TRUE, 0, 0, 1, 100, 100, 1},
        {"resent, counted", PJ_FALSE, PJ_FALSE, PJ_TRUE, 0, 1, 2, 400, 400, 2},
    };
    for (const Gate &g : gates) {
        SCOPED_TRACE(g.name);
        setting.opt.count_fec_recovered_packets = g.count_fec;
        setting.opt.count_retrans_packets = g.count_retrans;
        start();
        rx(1);
        ASSERT_EQ(100u, sess->rx.avg_pkt_size);
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_rx_rtp2(sess.get(), 2, 320, 300, g.not_counted, g.fec,
                                                   g.retrans, PJ_TRUE));
        EXPECT_EQ(106u, sess->rx.avg_pkt_size);
        EXPECT_EQ(g.rtp_pkt, sess->rx.rtp_pkt);
        EXPECT_EQ(g.bytes, sess->rx.bytes);
        EXPECT_EQ(g.counted, sess->rx.counted_bytes);
        EXPECT_EQ(g.received, sess->received);
    }
}

TEST_F(RtcpRxTest, PipModeCountsItsOwnPacketsAndLosses)
{
    start();
    sess->pip_mode = 1;
    rx(1);
    rx(2, 100, PJ_TRUE);
    rx(5);
    rx(6);                              /* judges 5: 1, 2, 5 received, 3, 4 lost */
    EXPECT_EQ(4u, sess->rx.pip_pkt);
    EXPECT_EQ(400u, sess->rx.pip_bytes);
    EXPECT_EQ(300u, sess->rx.pip_counted_bytes);
    EXPECT_EQ(5u, sess->reorder.pip_expected);
    EXPECT_EQ(3u, sess->reorder.pip_received);
    EXPECT_EQ(2, sess->rx.pip_lost);

    sess->pip_mode = 0;
    rx(7);
    EXPECT_EQ(4u, sess->rx.pip_pkt);
}

struct GapCase {
    pj_uint32_t clock_rate, samples_per_frame, frames;
    unsigned step;
    int want_n, want_us;
};

TEST_F(RtcpRxTest, GapDurationOfASequenceStep)
{
    const GapCase cases[] = {
        {8000, 160, 1, 1, 0, 0},                /* no gap */
        {8000, 160, 1, 3, 1, 40000},            /* (2000 x 160 / 8000 = 40) x 1000 */
        {8000, 160, 3, 2, 1, 60000},            /* (1000 x 3 x 160 / 8000 = 60) x 1000 */
        {44100, 160, 1, 2, 1, 3000},            /* 1000 x 160 / 44100 = 3.6 truncated, then x 1000 */
        {48000, 960, 1, 2, 1, 20000},
        /* 2998000 x 100000 x 960 / 48000 x 1000 is far past 32 bits: saturates */
        {48000, 960, 100000, 2999, 1, INT_MAX},
        {0, 160, 1, 3, 0, 0},                   /* no clock rate: no sample */
    };
    for (const GapCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.clock_rate << "/" << c.frames << "/" << c.step);
        setting.clock_rate = c.clock_rate;
        setting.samples_per_frame = c.samples_per_frame;
        start();
        sess->rx_frames_per_packet = c.frames;
        rx(1);
        rx((pj_uint16_t)(1 + c.step));
        EXPECT_EQ(c.want_n, sess->rx.gap_dur.n);
        EXPECT_EQ(c.want_n, sess->rx.gap_dur_p.n);
        if (c.want_n) {
            EXPECT_EQ(c.want_us, sess->rx.gap_dur.last);
            EXPECT_EQ(c.want_us, sess->rx.gap_dur_p.last);
        }
    }
}

class RtcpJitterTest : public RtcpRxTest
{
protected:
    std::int64_t origin_us = 0;

    void SetUp() override
    {
        RtcpRxTest::SetUp();
        if (rtcp_test::freq() % 1000 != 0)
            GTEST_SKIP() << "counter frequency not a multiple of 1 kHz";
        origin_us = clock.now_us();
    }
    /* Packet seq with RTP timestamp ts, arriving at_ms after the origin. */
    void at(std::int64_t at_ms, pj_uint16_t seq, pj_uint32_t ts)
    {
        clock.advance_us(origin_us + at_ms * 1000 - clock.now_us());
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_rx_rtp2(sess.get(), seq, ts, 100, PJ_FALSE, PJ_FALSE,
                                                   PJ_FALSE, PJ_TRUE));
    }
};

TEST_F(RtcpJitterTest, FollowsTransitChangesAfterTheWarmUp)
{
    start();
    /* 20 ms packets of 160 units: the transit time never changes */
    for (pj_uint16_t k = 1; k <= 24; ++k)
        at(k * 20, k, k * 160u);
    EXPECT_EQ(0, sess->rx.jitter.n);
    EXPECT_EQ(-1, sess->rx.jitter.min);     /* "no sample" marker */

    at(25 * 20, 25, 25 * 160);      /* 25 received: first sample, d = 0 */
    EXPECT_EQ(1, sess->rx.jitter.n);
    EXPECT_EQ(0, sess->rx.jitter.last);

    /* 10 ms late = 80 units: J = 0 + 80 - (8 >> 4) = 80, 80 >> 4 = 5 units
     * = 5 x 1e6 / 8000 = 625 us */
    at(26 * 20 + 10, 26, 26 * 160);
    EXPECT_EQ(80u, sess->jitter);
    EXPECT_EQ(625, sess->rx.jitter.last);
    /* back on time, d = 80 again: J = 80 + 80 - (88 >> 4) = 155, 9 units = 1125 us */
    at(27 * 20, 27, 27 * 160);
    EXPECT_EQ(155u, sess->jitter);
    EXPECT_EQ(1125, sess->rx.jitter.last);
    /* same RTP timestamp as the last one: untouched */
    at(28 * 20, 28, 27 * 160);
    EXPECT_EQ(155u, sess->jitter);
    EXPECT_EQ(3, sess->rx.jitter.n);
    /* transit as packet 27's: J = 155 - (163 >> 4) = 145, still 9 units */
    at(29 * 20, 29, 29 * 160);
    EXPECT_EQ(145u, sess->jitter);
    EXPECT_EQ(4, sess->rx.jitter.n);
    EXPECT_EQ(4, sess->rx.jitter_p.n);
    EXPECT_EQ(0, sess->rx.jitter.min);
    EXPECT_EQ(1125, sess->rx.jitter.max);
    EXPECT_EQ(29u * 160, sess->rtp_last_ts);
}

TEST_F(RtcpJitterTest, HoldsWhereClockRateTimesCounterPasses64Bits)
{
    /* 90 kHz times the counter passes 2^64 at counter 2^64 / 90000; put
     * that between packets 25 (at 500 ms) and 26 (at 530 ms) */
    setting.clock_rate = 90000;
    const unsigned __int128 wrap_ticks = ((unsigned __int128)1 << 64) / 90000 + 1;
    const std::int64_t wrap_ms =
        (std::int64_t)((wrap_ticks * 1000 + rtcp_test::freq() - 1) / rtcp_test::freq());
    clock.advance_us(1600000000LL * 1000000 + (wrap_ms - 525) * 1000 - clock.now_us());
    origin_us = clock.now_us();
    start();
    for (pj_uint16_t k = 1; k <= 25; ++k)
        at(k * 20, k, k * 1800u);
    /* 10 ms late = 900 units: J = 900, 56 units = 56 x 1e6 / 90000 = 622 us */
    at(26 * 20 + 10, 26, 26 * 1800u);
    EXPECT_EQ(900u, sess->jitter);
    EXPECT_EQ(622, sess->rx.jitter.last);
}

TEST_F(RtcpJitterTest, HostileTimestampsSaturateInsteadOfWrapping)
{
    start();
    /* every transit differs by 2^31: J would settle near 16 x 2^31, past
     * 32 bits; it stops at all ones, (2^28 - 1) units, over INT_MAX us */
    for (pj_uint16_t k = 1; k <= 80; ++k)
        at(k * 20, k, (k & 1) ? 0u : 0x80000000u);
    EXPECT_EQ(0xFFFFFFFFu, sess->jitter);
    EXPECT_EQ(INT_MAX, sess->rx.jitter.max);
    EXPECT_GE(sess->rx.jitter.min, 0);
}

TEST_F(RtcpJitterTest, NoClockGivesNoSample)
{
    struct {
        const char *name;
        pj_uint32_t clock_rate;
        bool zero_freq;
    } cases[] = {{"clock rate 0", 0, false}, {"timestamp frequency 0", 8000, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setting.clock_rate = c.clock_rate;
        start();
        origin_us = clock.now_us();
        if (c.zero_freq)
            tx.ts_freq = 0;
        for (pj_uint16_t k = 1; k <= 40; ++k)
            at(k * 20 + (k % 3) * 7, k, k * 160u);
        EXPECT_EQ(40u, sess->received);
        EXPECT_EQ(0, sess->rx.jitter.n);
        EXPECT_EQ(0u, sess->jitter);
        tx.ssrc = 0;                    /* let the next start take the new clock rate */
    }
}

struct IntervalCase {
    const char *name;
    std::vector<std::pair<int, pj_uint16_t>> arrivals;  /* ms, sequence */
    unsigned loss, burst;
};

TEST_F(RtcpRxTest, IntervalLossOverScriptedIntervals)
{
    std::vector<std::pair<int, pj_uint16_t>> reordered;
    for (pj_uint16_t s : {1, 2, 3, 4, 5, 6, 7, 9, 10, 8, 11})
        reordered.push_back({0, s});
    reordered.push_back({1000, 14});
    std::vector<std::pair<int, pj_uint16_t>> starved = reordered;
    starved.push_back({2000, 15});
    std::vector<std::pair<int, pj_uint16_t>> ten;
    for (pj_uint16_t s = 1; s <= 10; ++s)
        ten.push_back({0, s});
    ten.push_back({1000, 16});

    const IntervalCase cases[] = {
        /* at 16: 10 ok, 11..15 lost: dexp 15, drx 10: 5 x 256 / 10 = 128 */
        {"a third lost", ten, 128, 5},
        /* at 10: 3 ok, 4..9 lost: dexp 9, drx 3: 6 x 256 / 3 = 512, low byte 0 */
        {"twice the received lost wraps", {{0, 1}, {0, 2}, {0, 3}, {1000, 10}}, 0, 6},
        {"none lost", {{0, 1}, {0, 2}, {0, 3}, {1000, 4}}, 0, 0},
        /* the interval is not over: nothing is taken */
        {"before the interval ends", {{0, 1}, {0, 2}, {0, 3}, {999, 10}}, 0, 0},
        /* 8 lost at 9 (run 1), then teaches window 2; at 14 only 11 is
         * judged: dexp 11, drx 10: 256 / 10 = 25 */
        {"window kept", reordered, 25, 1},
        /* at 15 only 12 is judged, lost: dexp 1, drx 0 */
        {"nothing received in the interval", starved, 255, 1},
    };
    for (const IntervalCase &c : cases) {
        SCOPED_TRACE(c.name);
        setting.interval_loss = 1;
        setting.interval_ms = 1000;
        start();
        const std::int64_t origin = clock.now_us();
        for (const auto &a : c.arrivals) {
            clock.advance_us(origin + a.first * 1000LL - clock.now_us());
            rx(a.second);
        }
        EXPECT_EQ(c.loss, sess->rx.ival_loss);
        EXPECT_EQ(c.burst, sess->rx.ival_burst);
    }
}

TEST_F(RtcpRxTest, IntervalRestartsWhenTaken)
{
    setting.interval_loss = 1;
    setting.interval_ms = 1000;
    start();
    const pj_uint64_t first = clock.now_ts().u64;
    rx(1);
    EXPECT_EQ(first, sess->rx.ival_start_ts);
    clock.advance_ms(1000);
    rx(2);
    EXPECT_EQ(clock.now_ts().u64, sess->rx.ival_start_ts);
    EXPECT_EQ(sess->reorder.expected, sess->rx.ival_exp_start);
    EXPECT_EQ(sess->reorder.received, sess->rx.ival_rx_start);
    EXPECT_EQ(0u, sess->reorder.longest_burst);
}

TEST_F(RtcpRxTest, IntervalReceiveRate)
{
    setting.is_video = 1;
    start();
    /* 1000 bytes every 100 ms = 80 kbps */
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_update_rx_bitrate(sess.get(), 1000, NULL));
    EXPECT_EQ(0u, pjmedia_rtcp_get_rx_bitrate(sess.get()));
    for (int t = 100; t <= 400; t += 100) {
        clock.advance_ms(100);
        pjmedia_rtcp_update_rx_bitrate(sess.get(), 1000, NULL);
    }
    /* 400 ms is less than half the window */
    EXPECT_EQ(0u, pjmedia_rtcp_get_rx_bitrate(sess.get()));
    clock.advance_ms(100);
    pjmedia_rtcp_update_rx_bitrate(sess.get(), 1000, NULL);
    /* (6000 - 1000) x 8000 / 500 */
    EXPECT_EQ(80000u, pjmedia_rtcp_get_rx_bitrate(sess.get()));

    const pj_uint64_t start_ts = sess->rate_ts;
    for (int t = 600; t <= 1000; t += 100) {
        clock.advance_ms(100);
        pjmedia_rtcp_update_rx_bitrate(sess.get(), 1000, NULL);
    }
    EXPECT_EQ(start_ts, sess->rate_ts);     /* exactly the window is not past it */
    EXPECT_FLOAT_EQ(0.0f, sess->stat.rx_bitrate_avg.last);
    clock.advance_ms(100);
    pjmedia_rtcp_update_rx_bitrate(sess.get(), 1000, NULL);
    /* a new interval at 1100 ms: (12000 - 1000) x 8000 / 1100 = 80000 */
    EXPECT_NE(start_ts, sess->rate_ts);
    EXPECT_FLOAT_EQ(80000.0f, sess->stat.rx_bitrate_avg.last);
    /* just after it, the previous start is the reference */
    EXPECT_EQ(80000u, pjmedia_rtcp_get_rx_bitrate(sess.get()));
    EXPECT_EQ(12000u, sess->rx.bytes);
}

TEST_F(RtcpRxTest, MeterReceiveRate)
{
    setting.opt.use_new_cur_bitrate = 1;
    start();
    tx.stat.peak_bitrate = 0;
    /* 100 ms buckets; the first add opens bucket 0, ending at 100; an add
     * exactly at a bucket's end still lands in it, so 0 and 100 share
     * bucket 0 and 900 lands in bucket 8 */
    for (int k = 0; k < 10; ++k) {
        if (k)
            clock.advance_ms(100);
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_update_rx_bitrate(sess.get(), 1000, NULL));
        if (k == 4) {   /* four buckets in use: no reading yet */
            EXPECT_EQ(0u, pjmedia_rtcp_get_rx_bitrate(sess.get()));
        }
    }
    /* nine buckets, 80000 bits over 900 ms, nothing left of the current
     * bucket: 80000 x 1000 / 900 */
    EXPECT_EQ(88888u, pjmedia_rtcp_get_rx_bitrate(sess.get()));
    EXPECT_EQ(88888u, sess->rx.peak_bitrate);

    /* the peak takes the group's send peak when that is higher */
    tx.stat.peak_bitrate = 500000;
    pjmedia_rtcp_update_rx_bitrate(sess.get(), 1, NULL);
    EXPECT_EQ(500000u, sess->rx.peak_bitrate);
}

TEST_F(RtcpRxTest, NullSessionIsRefused)
{
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_rx_rtp2(NULL, 1, 160, 10, PJ_FALSE, PJ_FALSE, PJ_FALSE, PJ_TRUE));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_update_rx_bitrate(NULL, 10, NULL));
    EXPECT_EQ(0u, pjmedia_rtcp_get_rx_bitrate(NULL));
}

} // namespace
