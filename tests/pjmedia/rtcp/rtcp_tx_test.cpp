#include <pjmedia/rtcp/rtcp.h>

#include "rtcp_test_clock.h"

#include <pj/errno.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

class RtcpTxTest : public rtcp_test::SessionTest
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        setting.clock_rate = 48000;
        setting.samples_per_frame = 960;
        start();
    }
};

TEST_F(RtcpTxTest, CountsSendsAndStampsTheLastOne)
{
    clock.advance_ms(1500);
    const pj_timestamp sent = clock.now_ts();
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_tx_rtp(sess.get(), &sent, 96000, 120));
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_tx_rtp(sess.get(), &sent, 0xFFFFFF00u, 80));
    EXPECT_EQ(2, tx.stat.rtp_pkt);
    EXPECT_EQ(200, tx.stat.bytes);
    EXPECT_EQ((pj_int32_t)0xFFFFFF00u, tx.last_rtp_ts);
    /* 1.5 s after the base at 1700000000.000: NTP 1700000001 + 70 years, half a second */
    EXPECT_EQ((pj_uint32_t)(1700000001UL + PJMEDIA_RTCP_NTP_EPOCH_OFFSET), tx.last_tx_ntp.hi);
    EXPECT_NEAR(2147483648.0, (double)tx.last_tx_ntp.lo, 4294967296.0 / 1000);

    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_tx_rtp_failed(sess.get()));
    EXPECT_EQ(1, tx.stat.rtp_fail);
    EXPECT_EQ(2, tx.stat.rtp_pkt);
}

TEST_F(RtcpTxTest, PeakSendRateOnlyRises)
{
    /* 1000 bytes every 100 ms from 0 to 900 ms: nine 100 ms buckets hold
     * 80000 bits (0 and 100 share the first), 80000 x 1000 / 900 */
    for (int k = 0; k < 10; ++k) {
        if (k)
            clock.advance_ms(100);
        pjmedia_rtcp_tx_rtp(sess.get(), NULL, k * 960u, 1000);
    }
    EXPECT_EQ(88888u, tx.stat.peak_bitrate);
    /* after a long pause the meter starts over and reads 0: the peak stays */
    clock.advance_ms(3000);
    pjmedia_rtcp_tx_rtp(sess.get(), NULL, 0, 1);
    EXPECT_EQ(0u, bitrate_meter_get_bps(&tx.stat.meter, NULL));
    EXPECT_EQ(88888u, tx.stat.peak_bitrate);
}

TEST_F(RtcpTxTest, TheSendTimeStampsTheMeterToo)
{
    /* The clock stands still; the packets' own times are 100 ms apart, as
     * in the test above, and the meter reads those. */
    const pj_timestamp start = clock.now_ts();
    for (int k = 0; k < 10; ++k) {
        pj_timestamp sent;
        sent.u64 = start.u64 + (pj_uint64_t)k * rtcp_test::freq() / 10;
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_tx_rtp(sess.get(), &sent, k * 960u, 1000));
    }
    EXPECT_EQ(88888u, tx.stat.peak_bitrate);
}

TEST_F(RtcpTxTest, RefusesASessionWithoutSendState)
{
    pj_timestamp t = clock.now_ts();
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_tx_rtp(NULL, &t, 0, 1));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_tx_rtp_failed(NULL));
    sess->tx = NULL;
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_tx_rtp(sess.get(), &t, 0, 1));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_tx_rtp_failed(sess.get()));
}

} // namespace
