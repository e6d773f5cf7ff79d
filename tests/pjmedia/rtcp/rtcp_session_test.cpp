/*
 * Checks how a session is set up and reset, and how it turns clock readings into NTP times and
 * counter timestamps. The session and the send state shared by its group live in the base fixture,
 * on a clock that moves only when a test moves it. Each test calls pjmedia_rtcp_init2 first, since
 * that fixes the pair of counter and wall times from which the conversions start. The expected
 * times are then exact or within a millisecond.
 */
#include <pjmedia/rtcp/rtcp.h>

#include "rtcp_test_clock.h"

#include <pj/errno.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

class RtcpSessionTest : public rtcp_test::SessionTest
{
protected:
    // The base values are set first and then replaced. 960 samples at 48000 Hz are frames of 20
    // ms.
    void SetUp() override
    {
        SessionTest::SetUp();
        strcpy(setting.cname, "alice@example");
        setting.clock_rate = 48000;
        setting.samples_per_frame = 960;
        setting.fec_ssrc = 0x2222;
    }
};

TEST_F(RtcpSessionTest, FirstSessionOfAGroupSetsItsIdentity)
{
    // A leftover value, so that the zero checked below must come from the init.
    sess->rx.bad = 9;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_init2(sess.get(), &setting));
    EXPECT_EQ(&tx, sess->tx);
    EXPECT_EQ(0, sess->rx.bad);
    EXPECT_EQ(0x1111u, tx.ssrc);
    EXPECT_EQ(0x2222u, tx.fec_ssrc);
    EXPECT_EQ(1u, tx.video_marker);
    EXPECT_EQ(tx.ts_base, tx.ntp_ts_base);
    // All ones stands for no timestamp yet, since 0 is a possible RTP timestamp. The reorder
    // fields below likewise start at -1 and all ones.
    EXPECT_EQ(0xFFFFFFFFu, sess->rtp_last_ts);
    EXPECT_STREQ("rtcp.c", sess->name);
    EXPECT_STREQ("alice@example", sess->cname);
    EXPECT_EQ(1u, sess->frames_per_packet);
    EXPECT_EQ(1u, sess->rx_frames_per_packet);
    EXPECT_EQ(-1, sess->reorder.highest);
    EXPECT_EQ(0xFFFFFFFFu, sess->reorder.slot[57]);

    /* A second session of the group keeps the group's identity. */
    std::unique_ptr<pjmedia_rtcp_session> other(new pjmedia_rtcp_session());
    // Sharing tx is what puts the second session in the group. Its SSRC 0x3333 must not replace
    // 0x1111, while std_fb is its own.
    other->tx = &tx;
    setting.ssrc = 0x3333;
    setting.std_fb = 1;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_init2(other.get(), &setting));
    EXPECT_EQ(0x1111u, tx.ssrc);
    EXPECT_EQ(1u, tx.video_marker);
    EXPECT_EQ(1u, other->std_fb);

    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_init2(NULL, &setting));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_init2(sess.get(), NULL));
}

TEST_F(RtcpSessionTest, ResetArmsTheRoundTripAverage)
{
    setting.opt.rtt_ema_num_samples = 3;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_init2(sess.get(), &setting));
    tx.stat.rtp_pkt = 5;
    sess->rx.dup = 4;
    // Resetting the receive block clears dup but not the send counters, which belong to the group.
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_reset_session_stat(sess.get(), PJMEDIA_RTCP_RESET_RX_BLOCK));
    // The weight of a new sample is 2 / (N + 1), so 3 samples give 2 / 4 = 0.5.
    EXPECT_FLOAT_EQ(0.5f, sess->stat.rtt_ema.alpha);
    EXPECT_EQ(0, sess->rx.dup);
    EXPECT_EQ(5, tx.stat.rtp_pkt);
    EXPECT_EQ(clock.now_ts().u64, sess->stat.start_ts);
    EXPECT_EQ(sess->stat.start_ts, sess->tf.start_ts);
    // This reset wipes the whole send state, the SSRC included, for any session that shares it.
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_reset_session_stat(sess.get(), PJMEDIA_RTCP_RESET_TX_STATE));
    EXPECT_EQ(0, tx.stat.rtp_pkt);
    EXPECT_EQ(0u, tx.ssrc);
}

TEST_F(RtcpSessionTest, NtpTimeFollowsTheCounter)
{
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_init2(sess.get(), &setting));
    clock.advance_ms(2250);
    pjmedia_rtcp_ntp_rec ntp;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_get_ntp_now(&tx, &ntp));
    EXPECT_EQ((pj_uint32_t)(1700000002UL + PJMEDIA_RTCP_NTP_EPOCH_OFFSET), ntp.hi);
    // 2250 ms after the start leaves a fraction of 0.25, a quarter of 2^32. The tolerance is one
    // millisecond in the same units.
    EXPECT_NEAR(0.25 * 4294967296.0, (double)ntp.lo, 4294967296.0 / 1000);
}

TEST_F(RtcpSessionTest, NtpTimeTakesTheWallClockFrom400msOfDrift)
{
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_init2(sess.get(), &setting));
    clock.advance_ms(1000);
    // The wall clock now reads .399 while the counter stands at .000, so the low word tells which
    // of the two was used.
    clock.skew_wall_ms(399);
    pjmedia_rtcp_ntp_rec ntp;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_get_ntp_now(&tx, &ntp));
    EXPECT_EQ((pj_uint32_t)(1700000001UL + PJMEDIA_RTCP_NTP_EPOCH_OFFSET), ntp.hi);
    EXPECT_LT(ntp.lo, 4294967296.0 / 1000);     /* still the counter's .000 */

    clock.skew_wall_ms(1);                      /* 400 ms: the wall clock, at .400 */
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_get_ntp_now(&tx, &ntp));
    EXPECT_EQ((pj_uint32_t)(1700000001UL + PJMEDIA_RTCP_NTP_EPOCH_OFFSET), ntp.hi);
    // The fraction is worked out in 16 bits and shifted up: 400 * 65536 / 1000 = 26214, so the low
    // 16 bits are zero.
    EXPECT_EQ((pj_uint32_t)(((400u * 65536) / 1000) << 16), ntp.lo);
}

TEST_F(RtcpSessionTest, ArrivalTimesBecomeTimestamps)
{
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_init2(sess.get(), &setting));
    // Taken right after the init with the clock at rest, so base and tx.ts_base are the same
    // moment.
    const std::int64_t base = clock.now_us();
    const std::uint64_t f = rtcp_test::freq();
    pj_timestamp ts;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_usec_to_timestamp(&tx, base + 1500000, &ts));
    EXPECT_EQ(tx.ts_base + f + f / 2, ts.u64);
    /* up to 10 s before the base still converts; beyond is unknown */
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_usec_to_timestamp(&tx, base - 10000000, &ts));
    EXPECT_EQ(tx.ts_base - 10 * f, ts.u64);
    // One microsecond past the limit is not an error: the call succeeds and gives 0, the mark for
    // an unknown time.
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_usec_to_timestamp(&tx, base - 10000001, &ts));
    EXPECT_EQ(0u, ts.u64);

    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_set_rx_time(sess.get(), base + 1000));
    EXPECT_EQ(tx.ts_base + f / 1000, sess->rx_ts);
    // A time of 0 also ends as 0, and it replaces the arrival time set just before.
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_set_rx_time(sess.get(), 0));
    EXPECT_EQ(0u, sess->rx_ts);
}

} // namespace
