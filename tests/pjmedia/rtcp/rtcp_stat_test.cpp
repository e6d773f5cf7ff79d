/*
 * Checks the two getters that copy a session's statistics into a caller's record, and the reset of
 * a saved pair of such records. SetUp gives the parts of the session values that differ from one
 * another, so a part copied from the wrong place shows. expect_copied() holds what both getters
 * must do; the tests add the round-trip values, where the getters differ. The caller's sequence
 * numbers and the session's log files must survive a copy.
 */
#include <pjmedia/rtcp/rtcp.h>

#include "rtcp_test_clock.h"

#include <pj/errno.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

class RtcpStatTest : public rtcp_test::SessionTest
{
protected:
    std::unique_ptr<pjmedia_rtcp_stat> out{new pjmedia_rtcp_stat()};
    // Opened in SetUp and closed in TearDown. The session's statistics point at it in between, and
    // the copies must not.
    FILE *log = nullptr;

    void SetUp() override
    {
        SessionTest::SetUp();
        // start() must come before the values below, because its reset would wipe the receive
        // counters.
        start();
        log = tmpfile();
        ASSERT_NE(nullptr, log);
        /* Every statistic of the session logs to the same file. */
        for (pj_math_stat *s : logged(sess->stat, sess->rx)) {
            // Both fields are made nonzero so that their clearing in the copy can be seen.
            s->log_file = log;
            s->log_start = 77;
        }
        // Four different round trips: 1000 and 1100 smoothed, 2000 and 2100 raw. The last value
        // alone tells which statistic was copied.
        pj_math_stat_update(&sess->stat.rtt, 1000);
        pj_math_stat_update(&sess->stat.rtt_p, 1100);
        pj_math_stat_update(&sess->stat.rtt_raw, 2000);
        pj_math_stat_update(&sess->stat.rtt_raw_p, 2100);
        sess->stat.peer_rbe = 512000;
        sess->stat.peer.cum_lost = 4;
        sess->stat.peer_prev.cum_lost = 3;
        tx.stat.rtp_pkt = 11;
        tx.stat.rtcp_pkt = 2;
        tx.stat.peak_bitrate = 64000;
        sess->book.rx_report_count = 5;
        sess->book.tf_tx_bytes = 99;
        sess->rx.rtp_pkt = 21;
        sess->rx.nack_count = 6;
        sess->rx.npsi.ltr_seq = 321;
        // Set in the output record, not in the session: a getter that overwrote the whole record
        // would lose them.
        out->rtp_seq = 7;
        out->fec_seq = 8;
        out->nack_seq = 9;
    }
    void TearDown() override
    {
        if (log)
            fclose(log);
    }

    // Lists 10 statistics of the two blocks and 6 for each of two peer reports, 22 in all. It
    // serves both the session, to set the log file, and the copy, to check that it is gone. A new
    // statistic with a log file must be added here or it goes unchecked.
    static std::vector<pj_math_stat *> logged(pjmedia_rtcp_stat_block &b, pjmedia_rtcp_rx_block &rx)
    {
        std::vector<pj_math_stat *> v = {&b.rtt, &b.rtt_p, &b.rtt_raw, &b.rtt_raw_p,
                                         &rx.gap_dur, &rx.gap_dur_p, &rx.jitter, &rx.jitter_p,
                                         &rx.remb_tx, &rx.remb_tx_p};
        for (pjmedia_rtcp_peer_report *p : {&b.peer, &b.peer_prev})
            for (pj_math_stat *s : {&p->loss_period, &p->loss_period_p, &p->jitter, &p->jitter_p,
                                    &p->remb, &p->remb_p})
                v.push_back(s);
        return v;
    }

    // Leaves out rtt and rtt_p, whose values depend on the getter and its option. The raw round
    // trip is checked here because it is copied unchanged either way.
    void expect_copied()
    {
        EXPECT_EQ(512000u, out->stat.peer_rbe);
        EXPECT_EQ(4u, out->stat.peer.cum_lost);
        EXPECT_EQ(3u, out->stat.peer_prev.cum_lost);
        EXPECT_EQ(11, out->tx.rtp_pkt);
        EXPECT_EQ(2, out->tx.rtcp_pkt);
        EXPECT_EQ(64000u, out->tx.peak_bitrate);
        EXPECT_EQ(5, out->book.rx_report_count);
        EXPECT_EQ(99, out->book.tf_tx_bytes);
        EXPECT_EQ(21, out->rx.rtp_pkt);
        EXPECT_EQ(6u, out->rx.nack_count);
        EXPECT_EQ(321, out->rx.npsi.ltr_seq);
        EXPECT_EQ(2000, out->stat.rtt_raw.last);
        /* the streams' own sequences are not the getter's */
        EXPECT_EQ(7, out->rtp_seq);
        EXPECT_EQ(8, out->fec_seq);
        EXPECT_EQ(9, out->nack_seq);
        for (pj_math_stat *s : logged(out->stat, out->rx)) {
            EXPECT_EQ(nullptr, s->log_file);
            EXPECT_EQ(0u, s->log_start);
        }
        /* the session keeps its file */
        EXPECT_EQ(log, sess->stat.rtt.log_file);
        EXPECT_EQ(log, sess->rx.jitter.log_file);
    }
};

TEST_F(RtcpStatTest, CopiesEveryPartWithoutTheLogFiles)
{
    // With the option on, this getter must still give 1000 and 1100, not the raw 2000 and 2100.
    sess->opt.report_raw_rtt = 1;       /* only the second getter heeds it */
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_get_stat(sess.get(), out.get()));
    expect_copied();
    EXPECT_EQ(1000, out->stat.rtt.last);
    EXPECT_EQ(1100, out->stat.rtt_p.last);
}

TEST_F(RtcpStatTest, SecondGetterReportsRawRoundTripsWhenAsked)
{
    struct {
        // The option's value, then the round trips expected with it. With 1, the raw pair takes
        // the place of rtt and rtt_p.
        pj_uint32_t raw;
        int rtt, rtt_p;
    } cases[] = {{0, 1000, 1100}, {1, 2000, 2100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        sess->opt.report_raw_rtt = c.raw;
        // The same output record is filled twice, so the second pass must replace what the first
        // wrote.
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_get_stat2(sess.get(), out.get()));
        expect_copied();
        EXPECT_EQ(c.rtt, out->stat.rtt.last);
        EXPECT_EQ(c.rtt_p, out->stat.rtt_p.last);
    }
}

TEST_F(RtcpStatTest, ResetOfASavedPairKeepsTheSequences)
{
    // The reset takes one pointer and clears two records, so its argument must point to an array
    // of at least two.
    std::unique_ptr<pjmedia_rtcp_stat[]> pair(new pjmedia_rtcp_stat[2]());
    for (int i = 0; i < 2; ++i) {
        // Filled from the live session first, so the zeros checked later come from the reset. The
        // sequences are set afterwards and differ between the two records, which would show a
        // mix-up.
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_get_stat(sess.get(), &pair[i]));
        pair[i].rtp_seq = (pj_uint16_t)(100 + i);
        pair[i].fec_seq = (pj_uint16_t)(200 + i);
        pair[i].nack_seq = (pj_uint16_t)(300 + i);
    }
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_reset_saved_stat(pair.get()));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, pair[i].rx.rtp_pkt);
        EXPECT_EQ(0, pair[i].tx.rtp_pkt);
        EXPECT_EQ(0, pair[i].stat.rtt.n);
        EXPECT_EQ(0, pair[i].book.rx_report_count);
        EXPECT_EQ(100 + i, pair[i].rtp_seq);
        EXPECT_EQ(200 + i, pair[i].fec_seq);
        EXPECT_EQ(300 + i, pair[i].nack_seq);
    }
}

TEST_F(RtcpStatTest, NullArgumentsAreRefused)
{
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_get_stat(NULL, out.get()));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_get_stat(sess.get(), NULL));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_get_stat2(NULL, out.get()));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_get_stat2(sess.get(), NULL));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_reset_saved_stat(NULL));
    /* a session outside a group has no send counters to give */
    sess->tx = NULL;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_get_stat(sess.get(), out.get()));
    EXPECT_EQ(0, out->tx.rtp_pkt);
}

} // namespace
