/*
 * Checks the bytes that the report builder writes and the statistics that the report parser takes
 * from them. The build tests set a session's receive counters by hand, build an RR or SR in the
 * group's shared buffer and compare a copy with literal packets. The parse tests hand such
 * packets, often with a few words patched, to the parser and read the session's stat block. The
 * round-trip tests join both halves: one group's SR is parsed by a second group, whose RR comes
 * back after a hold. Tests advance the manual clock themselves, so stamps and delays come out
 * exact.
 */
#include <pjmedia/rtcp/rtcp_hdr.h>
#include <pjmedia/rtcp/rtcp_report.h>

#include "rtcp_report_fixture.h"

#include <pj/errno.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using rtcp_test::Bytes;
using rtcp_test::Group;

/* A receive state whose report block is known byte for byte: 10 lost in
 * the reordering history, 50 of 200 expected since the previous report. */
void set_rx_state(pjmedia_rtcp_session *s)
{
    s->peer_ssrc = 0xAABBCCDD;
    // Cycles plus max_seq give the extended highest sequence 0x11234. Less base_seq, plus one for
    // the first packet, that is 0x11234 - 0x1200 + 1 = 0x10035 packets expected.
    s->seq_ctrl.cycles = 0x10000;
    s->seq_ctrl.max_seq = 0x1234;
    s->seq_ctrl.base_seq = 0x1200;      /* expected 0x10035 = 65589 */
    // With rx_prior below, the interval has 200 expected and 150 received, so 50 are lost and the
    // fraction is 50 x 256 / 200 = 64 = 0x40.
    s->exp_prior = 65589 - 200;
    s->received = 65000;
    s->rx_prior = 65000 - 150;
    // The cumulative loss is 110 - 100 = 10 from this history. The plain difference of the totals
    // above, 65589 - 65000 = 589, is not what the block carries.
    s->reorder.expected = 110;
    s->reorder.received = 100;
    // Jitter is held scaled by 16, so this goes out as 5.
    s->jitter = 5 << 4;
    s->rx.bytes = 123456;
}

/* The block of set_rx_state without LSR/DLSR, with estimate 500000. */
const Bytes kBlock32 = {
    0xAA, 0xBB, 0xCC, 0xDD,             /* SSRC of the source */
    0x40,                               /* fraction lost 50/200 */
    0x00, 0x00, 0x0A,                   /* cumulative lost */
    0x00, 0x01, 0x12, 0x34,             /* extended highest sequence */
    0x00, 0x00, 0x00, 0x05,             /* jitter */
    0x00, 0x00, 0x00, 0x00,             /* LSR */
    0x00, 0x00, 0x00, 0x00,             /* DLSR */
    0x00, 0x01, 0xE2, 0x40,             /* bytes received 123456 */
    0x00, 0x07, 0xA1, 0x20,             /* estimate 500000 */
};
/* Flow control 800000 bps, 640 px, 25 fps; word 5 = 7; rx 300000 bps. */
const Bytes kBlockExt = {
    0x00, 0x0C, 0x35, 0x00, 0x02, 0x80, 0x00, 0x19,
    0x00, 0x00, 0x00, 0x07, 0x00, 0x04, 0x93, 0xE0,
};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class RtcpReportTest : public rtcp_test::RtcpReportFixture
{
protected:
    Group g;
    pjmedia_rtcp_session *s = nullptr;

    void SetUp() override
    {
        RtcpReportFixture::SetUp();
        // The second SSRC is the FEC one. A block for either of the two belongs to this session,
        // which FindingOurBlock relies on.
        s = g.add(setting(0x11223344, 0x55667788));
    }

    // Builds one report and returns a copy. The builder hands back the group's own buffer, which
    // the next build for any session of the group overwrites, so a test that compares two reports
    // needs the copy.
    Bytes build(pjmedia_rtcp_session *sess, pj_uint32_t est = 0, pj_uint32_t ext5 = 0,
                pj_uint32_t cur = 0)
    {
        void *pkt = nullptr;
        int len = 0;
        EXPECT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp(sess, est, ext5, cur, &pkt, &len));
        EXPECT_EQ(sess->tx->pkt, pkt);
        return rtcp_test::bytes_of(pkt, len);
    }
};

TEST_F(RtcpReportTest, ReceiverReportGolden)
{
    set_rx_state(s);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_set_flow_control_params(s, PJ_FALSE, 800000, 640, 25));
    Bytes rr = build(s, 500000, 7, 300000);
    // 0x81 is version 2 with one block and 0xC9 is type 201, an RR. The length counts 32-bit words
    // less one: 8 header + 32 block + 16 extension bytes = 56, and 56 / 4 - 1 = 13 = 0x0D.
    const Bytes hdr = {0x81, 0xC9, 0x00, 0x0D, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(cat({hdr, kBlock32, kBlockExt}), rr);

    /* What the block stored: the sent fraction, the new previous-report
     * values, and the report count. */
    EXPECT_EQ(10u, s->rx.cum_lost);
    EXPECT_EQ(0x40u, s->rx.fraction_lost_tx);
    EXPECT_EQ(65589u, s->exp_prior);
    EXPECT_EQ(65000u, s->rx_prior);
    EXPECT_EQ(1u, s->rx.tx_report_count);
    EXPECT_EQ(clock.now_ts().u64, s->rx.last_tx_report_ts);

    /* Nothing new since: fraction 0. */
    rr = build(s);
    // Byte 12 is the fraction lost: 8 header bytes, then the 4 SSRC bytes of the block. The first
    // build moved both prior counters up to the totals, so this interval expects no packets.
    EXPECT_EQ(0, rr[12]);
}

TEST_F(RtcpReportTest, SenderReportGolden)
{
    pjmedia_rtcp_tx_state *tx = g.tx.get();
    set_rx_state(s);
    /* One packet sent 1 s in, stamp 1000; an SR from the peer at 1 s. */
    clock.advance_ms(1000);
    // The RTP stamp, its NTP time and the arrival of the peer's SR all refer to this instant. The
    // clock then runs 1.5 s further, which is why both the extrapolated RTP time and DLSR come to
    // 1.5 s.
    pj_timestamp t = clock.now_ts();
    tx->stat.rtp_pkt = 1;
    tx->stat.bytes = 160;
    tx->last_rtp_ts = 1000;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_get_ntp_time(tx, &t, &tx->last_tx_ntp));
    s->rx_lsr = 0x12345678;
    s->rx_lsr_time = t.u64;
    clock.advance_ms(1500);

    Bytes sr = build(s, 500000);
    // Type 0xC8 is 200, an SR. The 20 bytes of sender info raise the size to 76, and 76 / 4 - 1 =
    // 18 = 0x12.
    const Bytes hdr = {0x81, 0xC8, 0x00, 0x12, 0x11, 0x22, 0x33, 0x44};
    const Bytes info = {
        0xE8, 0xFE, 0x6F, 0x82,         /* NTP seconds of 1,700,000,002 s */
        0x80, 0x00, 0x00, 0x00,         /* + 0.5 s */
        0x00, 0x01, 0x1D, 0x28,         /* 1000 + 1.5 s x 48000 */
        0x00, 0x00, 0x00, 0x01,         /* packets */
        0x00, 0x00, 0x00, 0xA0,         /* bytes */
    };
    Bytes block = kBlock32;
    const Bytes lsr_dlsr = {0x12, 0x34, 0x56, 0x78, 0x00, 0x01, 0x80, 0x00}; /* 1.5 s */
    // LSR and DLSR are the fifth and sixth words of a block, so they start at offset 16. DLSR
    // counts 1/65536 s: 1.5 x 65536 = 0x18000.
    std::copy(lsr_dlsr.begin(), lsr_dlsr.end(), block.begin() + 16);
    // The 16 trailing zeros are the extension words: no flow control was set and build passed 0
    // for the other two.
    EXPECT_EQ(cat({hdr, info, block, Bytes(16, 0)}), sr);
    EXPECT_EQ(1u, tx->sr_pkt_count);

    /* An SR arrival after now (a stamp from a skewed clock) sends LSR with
     * a DLSR of 0, never a wrapped one. */
    s->rx_lsr_time = clock.now_ts().u64 + rtcp_test::freq();
    // No RTP packet was counted since the SR, so this build gives an RR. Its block follows the
    // 8-byte header directly, hence the offsets 8 + 16 and 8 + 20 below.
    Bytes rr = build(s);
    ASSERT_EQ(56u, rr.size());
    EXPECT_EQ(0x12345678u, ko_be_get32(rr.data() + 8 + 16));
    EXPECT_EQ(0u, ko_be_get32(rr.data() + 8 + 20));
}

/* SR when the group sent since its last SR or always sends SRs. */
TEST_F(RtcpReportTest, SenderOrReceiverReport)
{
    // The lengths tell the two types apart: an RR is 8 + 32 + 16 = 56 bytes and an SR has 20 bytes
    // of sender info more. The choice depends on packets sent since the last SR, so one early
    // packet makes the first report an SR and the second an RR.
    struct Case {
        const char *what;
        pj_uint32_t always_sr;
        int sent_before;        /* RTP packets before each of two reports */
        int sent_between;
        int first_len, second_len;
    } cases[] = {
        {"nothing sent", 0, 0, 0, 56, 56},
        {"one packet, then none", 0, 1, 0, 76, 56},
        {"sending throughout", 0, 1, 3, 76, 76},
        {"always SR", 1, 0, 0, 76, 76},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new group for each row, since the packet counter and the memory of the last SR are
        // group state and would carry over.
        Group grp;
        pjmedia_rtcp_session_setting st = setting(0x1111);
        st.always_send_sr = c.always_sr;
        pjmedia_rtcp_session *sess = grp.add(st);
        grp.tx->stat.rtp_pkt += c.sent_before;
        Bytes a = build(sess);
        grp.tx->stat.rtp_pkt += c.sent_between;
        Bytes b = build(sess);
        ASSERT_EQ((size_t)c.first_len, a.size());
        ASSERT_EQ((size_t)c.second_len, b.size());
        EXPECT_EQ(c.first_len == 76 ? 200 : 201, a[1]);
        EXPECT_EQ(c.second_len == 76 ? 200 : 201, b[1]);
    }
}

TEST_F(RtcpReportTest, MultiSessionGolden)
{
    /* Two more sessions of the group, one per remote participant. */
    pjmedia_rtcp_session *s2 = g.add(setting(0x99));
    pjmedia_rtcp_session *s3 = g.add(setting(0x99));
    pjmedia_rtcp_session *all[] = {s, s2, s3};
    for (int i = 0; i < 3; ++i) {
        all[i]->peer_ssrc = 0xA0 + i;
        all[i]->rbe_to_send = 1000 * (i + 1);
        all[i]->seq_ctrl.max_seq = 10 + i;
        all[i]->rx.bytes = 0x100 * (i + 1);
    }
    // Expected 32-byte block of session i. The estimate needs two bytes: for i = 1 it is 2000 =
    // 0x07D0, so the last bytes are 0x07 and 0xD0.
    auto block = [](int i) {
        return Bytes{0, 0, 0, (pj_uint8_t)(0xA0 + i),
                     0, 0, 0, 0,
                     0, 0, 0, (pj_uint8_t)(10 + i),
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0, (pj_uint8_t)(i + 1), 0,
                     0, 0, (pj_uint8_t)((1000 * (i + 1)) >> 8), (pj_uint8_t)(1000 * (i + 1))};
    };
    void *pkt;
    int len;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_multi(all, 3, &pkt, &len));
    // The header carries the SSRC of the first session in the array, not 0x99. Blocks in a
    // multi-session report have no extension words, so the size is 8 + 3 x 32 = 104 and the length
    // word is 104 / 4 - 1 = 25 = 0x19.
    const Bytes rr_hdr = {0x83, 0xC9, 0x00, 0x19, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(cat({rr_hdr, block(0), block(1), block(2)}), rtcp_test::bytes_of(pkt, len));
    EXPECT_EQ(104, len);
    EXPECT_EQ(1u, s3->rx.tx_report_count);

    // Counting packets on the shared state turns the next report into an SR for the whole group:
    // 104 + 20 = 124 bytes, length word 0x1E.
    g.tx->stat.rtp_pkt = 2;
    g.tx->stat.bytes = 300;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_multi(all, 3, &pkt, &len));
    ASSERT_EQ(124, len);
    Bytes sr = rtcp_test::bytes_of(pkt, len);
    EXPECT_EQ((Bytes{0x83, 0xC8, 0x00, 0x1E, 0x11, 0x22, 0x33, 0x44}), Bytes(sr.begin(), sr.begin() + 8));
    // Packet and byte counts follow the 8-byte header, 8 bytes of NTP time and 4 of RTP time, so
    // they start at 20. The byte count 300 is 0x012C.
    EXPECT_EQ((Bytes{0, 0, 0, 2, 0, 0, 1, 0x2C}), Bytes(sr.begin() + 20, sr.begin() + 28));
    EXPECT_EQ(cat({block(0), block(1), block(2)}), Bytes(sr.begin() + 28, sr.end()));

    /* Eight sessions give seven blocks; none or NULL give nothing. */
    pjmedia_rtcp_session *eight[8];
    for (int i = 0; i < 8; ++i)
        eight[i] = i < 3 ? all[i] : g.add(setting(0x99));
    // The eighth session is left out without an error. No packets were counted since the SR, so
    // this is an RR again, and its first byte 0x87 holds version 2 and the count 7.
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_multi(eight, 8, &pkt, &len));
    EXPECT_EQ(8 + 7 * 32, len);
    EXPECT_EQ(0x87, ((pj_uint8_t *)pkt)[0]);
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_build_rtcp_multi(all, 0, &pkt, &len));
    // A refused call still sets the length, so no stale size from the build before is left behind.
    EXPECT_EQ(0, len);
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_build_rtcp_multi(NULL, 3, &pkt, &len));
}

TEST_F(RtcpReportTest, FractionLost)
{
    const float nan = std::nanf("");
    // The fraction is an 8-bit count of 1/256. With use_tp 0 it comes from the two differences,
    // otherwise from built_plr: 0.25 x 256 = 64. Just the low 8 bits are kept, so 1.5 x 256 = 384
    // goes out as 128. Negative, NaN and huge ratios give 0.
    struct Case {
        const char *what;
        pj_uint32_t use_tp;
        float built_plr;
        pj_uint32_t d_exp, d_rx;
        int fraction;
    } cases[] = {
        {"interval loss", 0, 0, 200, 150, 64},
        {"more received than expected", 0, 0, 100, 120, 0},
        {"nothing expected", 0, 0, 0, 0, 0},
        {"all lost", 0, 0, 10, 0, 0},   /* 256 in 8 bits */
        {"transport-wide ratio", 1, 0.25f, 200, 150, 64},
        {"ratio above 1 wraps", 1, 1.5f, 0, 0, 128},
        {"negative ratio", 1, -1.0f, 0, 0, 0},
        {"not a number", 1, nan, 0, 0, 0},
        {"huge ratio", 1, 1e30f, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_rx_state(s);
        s->opt.use_tp_fb_plr = c.use_tp;
        s->tf.built_plr = c.built_plr;
        // The prior counters are worked back from the totals so that the interval has exactly
        // d_exp expected and d_rx received packets. Each build overwrites both, so each row sets
        // them again.
        s->exp_prior = 65589 - c.d_exp;
        s->rx_prior = s->received - c.d_rx;
        Bytes rr = build(s);
        EXPECT_EQ(c.fraction, rr[12]);
        EXPECT_EQ((pj_uint32_t)c.fraction, s->rx.fraction_lost_tx);
    }
}

class RtcpReportParseTest : public RtcpReportTest
{
protected:
    /* An RR from a peer (SSRC 0xCAFE) with one block for ssrc. */
    static Bytes rr_for(pj_uint32_t ssrc, Bytes block = cat({kBlock32, kBlockExt}))
    {
        // The length word follows the block size: the default 48-byte block gives (8 + 48) / 4 - 1
        // = 13. The block is a copy, so writing the SSRC into it leaves the shared constants
        // alone.
        Bytes pkt = {0x81, 0xC9, 0, (pj_uint8_t)((8 + block.size()) / 4 - 1), 0, 0, 0xCA, 0xFE};
        ko_be_put32(block.data(), ssrc);
        return cat({pkt, block});
    }
    // Takes the packet by value because the parser works on a writable buffer and rewrites a FEC
    // SSRC in place. The caller can thus parse the same bytes again. Without a session the report
    // goes to s.
    pj_status_t parse(Bytes pkt, int sse = 0, int video = 0, pjmedia_rtcp_session *sess = NULL)
    {
        return parse_rtcp_report(sess ? sess : s, pkt.data(), pkt.size(), sse, video);
    }
};

TEST_F(RtcpReportParseTest, ReceiverReportBack)
{
    Bytes rr = rr_for(0x11223344);
    ASSERT_EQ(PJ_SUCCESS, parse(rr, 0, 1));
    const pjmedia_rtcp_stat_block &st = s->stat;
    EXPECT_EQ(10u, st.peer.cum_lost);
    EXPECT_EQ(0x11234u, st.peer.ext_highest_seq);
    EXPECT_EQ(0x40u, st.peer.fraction_lost);
    EXPECT_EQ(0x20u, st.peer.fraction_lost_avg);   /* (0 + 64) / 2 */
    EXPECT_EQ(104, st.peer.jitter.last);           /* 5 x 1e6 / 48000 */
    EXPECT_EQ(200000, st.peer.loss_period.last);   /* 10 x 960 samples */
    EXPECT_EQ(1, st.peer.loss_period_p.n);
    EXPECT_EQ(123456u, st.peer_rx_bytes);
    EXPECT_EQ(500000u, st.peer_rbe);
    EXPECT_EQ(800000u, st.peer_fc_bitrate);
    EXPECT_EQ(640u, st.peer_fc_max_width);
    EXPECT_EQ(25u, st.peer_fc_fps);
    EXPECT_EQ(7u, st.peer_ext5);
    EXPECT_EQ(300000u, st.peer_cur_rx_bitrate);
    EXPECT_EQ(clock.now_ts().u64, st.peer_cur_rx_bitrate_ts);
    EXPECT_EQ(0, st.rtt_raw.n);                    /* no LSR */
    EXPECT_EQ(1, s->book.rx_report_count);
    // The logged sequence 70196 is 0x11234 in decimal, and the ratio is the fraction byte over
    // 256: 64 / 256 = 0.25.
    EXPECT_TRUE(log_.contains("Rx RTCP RR: V, rtt=0, rtt_ema=0, total lost=10, lost ratio=0.250000, "
                              "last_seq=70196, total received 123456B, rbe 500000bps, cur rx "
                              "bitrate: 300000"));
    EXPECT_TRUE(log_.contains("RR flow control params: bitrate: 800000, max_width: 640, FPS: 25"));

    /* The same loss again adds no loss period; the previous copy keeps the
     * first report. */
    ASSERT_EQ(PJ_SUCCESS, parse(rr, 0, 1));
    // A loss period needs a rise in the cumulative count, and 10 - 10 is none.
    EXPECT_EQ(1, st.peer.loss_period.n);
    EXPECT_EQ(10u, st.peer_prev.cum_lost);
}

TEST_F(RtcpReportParseTest, WhatTheFlagsKeepOut)
{
    // The packet is the same in each row, so the flags alone decide what is read. The fields are
    // preset to 2, 1 and 3, values the packet does not carry, so finding a preset afterwards means
    // that the parser left the field untouched.
    struct Case {
        const char *what;
        int sse, video;
        pj_uint32_t std_fb;
        pj_uint32_t rx_bytes, rbe, fc_bitrate;
    } cases[] = {
        {"sender-side estimation keeps our estimate", 1, 1, 0, 123456, 1, 800000},
        {"standard feedback carries no engine words", 0, 1, 1, 2, 1, 800000},
        {"audio reads no flow control", 0, 0, 0, 123456, 500000, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        s->std_fb = c.std_fb;
        s->stat.peer_rx_bytes = 2;
        s->stat.peer_rbe = 1;
        s->stat.peer_fc_bitrate = 3;
        Bytes rr = rr_for(0x11223344);
        ASSERT_EQ(PJ_SUCCESS, parse(rr, c.sse, c.video));
        EXPECT_EQ(c.rx_bytes, s->stat.peer_rx_bytes);
        EXPECT_EQ(c.rbe, s->stat.peer_rbe);
        EXPECT_EQ(c.fc_bitrate, s->stat.peer_fc_bitrate);
    }
}

TEST_F(RtcpReportParseTest, FlowControlOutOfRangeReadsZero)
{
    // The upper limits 1000000 bps, 1280 px and 30 fps are themselves allowed. One step above
    // reads as 0, and just the field concerned is zeroed while the other two keep their values.
    struct Case {
        pj_uint32_t bitrate;
        pj_uint16_t width, fps;
        pj_uint32_t want_bitrate;
        pj_uint16_t want_width, want_fps;
    } cases[] = {
        {1000000, 1280, 30, 1000000, 1280, 30},
        {1000001, 1280, 30, 0, 1280, 30},
        {1000000, 1281, 30, 1000000, 0, 30},
        {1000000, 1280, 31, 1000000, 1280, 0},
    };
    for (const Case &c : cases) {
        Bytes rr = rr_for(0x11223344);
        // The flow control words start right after the 8-byte header and the 32-byte block:
        // bitrate in four bytes, then width and frame rate in two each.
        ko_be_put32(rr.data() + 8 + 32, c.bitrate);
        ko_be_put16(rr.data() + 8 + 36, c.width);
        ko_be_put16(rr.data() + 8 + 38, c.fps);
        ASSERT_EQ(PJ_SUCCESS, parse(rr, 0, 1));
        EXPECT_EQ(c.want_bitrate, s->stat.peer_fc_bitrate);
        EXPECT_EQ(c.want_width, s->stat.peer_fc_max_width);
        EXPECT_EQ(c.want_fps, s->stat.peer_fc_fps);
    }
    /* The peer flag overrides what arrived. */
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_set_flow_control_params(s, PJ_TRUE, 5, 6, 7));
    EXPECT_EQ(5u, s->stat.peer_fc_bitrate);
    EXPECT_EQ(6u, s->stat.peer_fc_max_width);
    // With the peer flag set, the values that this group sends in its own reports stay untouched.
    EXPECT_EQ(0u, g.tx->fc_bitrate);
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_set_flow_control_params(NULL, PJ_TRUE, 5, 6, 7));
}

TEST_F(RtcpReportParseTest, FindingOurBlock)
{
    Bytes other = kBlock32, ours = kBlock32;
    ko_be_put32(other.data(), 0x0BADF00D);
    ko_be_put32(ours.data(), 0x11223344);
    Bytes fec = ours;
    ko_be_put32(fec.data(), 0x55667788);
    // The area starts after the packet header. The search looks at no more blocks than the count
    // names and no more than fit: count 15 on 64 bytes means two, and count 2 on three blocks
    // stops before ours. In these rows the returned length is what remains of the area from the
    // block on, such as 48 for a lone block with extension words.
    struct Case {
        const char *what;
        unsigned count;
        Bytes area;
        int want_offset;        /* -1: not found */
        size_t want_len;
    } cases[] = {
        {"31 bytes", 1, Bytes(ours.begin(), ours.begin() + 31), -1, 0},
        {"no count", 0, ours, -1, 0},
        {"lone block runs to the end", 1, cat({ours, kBlockExt}), 0, 48},
        {"second of two", 2, cat({other, ours}), 32, 32},
        {"count beyond the area", 15, cat({other, ours}), 32, 32},
        {"count capped before ours", 2, cat({other, other, ours}), -1, 0},
        {"count above one, one block fits", 3, cat({ours, Bytes(8, 0)}), 0, 40},
        {"foreign only", 1, other, -1, 0},
        {"FEC SSRC", 2, cat({other, fec}), 32, 32},
    };
    // Not const, because the search gets a writable area and replaces the FEC SSRC in it.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the FEC message of one row could be found in the next.
        log_.clear();
        pj_uint8_t *b = NULL;
        pj_size_t blen = 0;
        pj_status_t st = pjmedia_rtcp_find_report_block(s, c.area.data(), c.area.size(), c.count,
                                                        &b, &blen);
        if (c.want_offset < 0) {
            EXPECT_EQ(PJ_ENOTFOUND, st);
            // The out pointer was NULL before the call and must still be so when no block is
            // found.
            EXPECT_EQ(NULL, b);
            continue;
        }
        ASSERT_EQ(PJ_SUCCESS, st);
        EXPECT_EQ(c.area.data() + c.want_offset, b);
        EXPECT_EQ(c.want_len, blen);
        /* A FEC block is rewritten to our SSRC. */
        EXPECT_EQ(0x11223344u, ko_be_get32(b));
        EXPECT_EQ(std::string(c.what) == "FEC SSRC", log_.contains("Found RR with FEC SSRC"));
    }
}

TEST_F(RtcpReportParseTest, ShortAndForeignReports)
{
    /* An RR of 8 + 31 bytes and an SR without sender info change nothing;
     * an SR without our block still records the peer's SR. */
    Bytes rr = rr_for(0x11223344, kBlock32);
    // One byte short of a block. The report is accepted, but the zero report count shows that
    // nothing was read from it.
    ASSERT_EQ(PJ_SUCCESS, parse_rtcp_report(s, rr.data(), 39, 0, 0));
    EXPECT_EQ(0, s->book.rx_report_count);
    Bytes sr = {0x80, 0xC8, 0, 5, 0, 0, 0xCA, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                0x07, 0x08, 0, 0, 0, 9, 0, 0, 0, 0};
    EXPECT_EQ(PJ_EIGNORED, parse(sr));
    EXPECT_EQ(0u, s->sr_received);
    // 28 bytes hold the header and the 20 bytes of sender info. The length word in the packet
    // still says 5, so the size passed to the parser is what decides here.
    sr.resize(28, 0);
    EXPECT_EQ(PJ_SUCCESS, parse(sr));
    EXPECT_EQ(1u, s->sr_received);
    // LSR is the middle 32 bits of the 64-bit NTP stamp 01 02 03 04 05 06 07 08.
    EXPECT_EQ(0x03040506u, s->rx_lsr);
    // Converts 1/65536 s to ms, which gives 772019. The product is above 32 bits, hence the 64-bit
    // constant.
    EXPECT_EQ((pj_uint32_t)((0x03040506ull * 1000) >> 16), s->stat.rx_lsr_ms);
    EXPECT_EQ(9u, s->rx_lsr_rtp_ts);
    EXPECT_EQ(clock.now_ts().u64, s->rx_lsr_time);
    EXPECT_EQ(0, s->book.rx_report_count);
    Bytes xr = rr;
    xr[1] = 207;
    EXPECT_EQ(PJ_EIGNORED, parse(xr));
    EXPECT_EQ(PJ_EINVAL, parse_rtcp_report(NULL, rr.data(), rr.size(), 0, 0));
}

TEST_F(RtcpReportParseTest, ZeroClockRateGivesNoTimeSamples)
{
    // Jitter and loss period are turned into microseconds by dividing by the clock rate, so at 0
    // they get no sample. The plain counts need no rate and are still stored.
    s->clock_rate = 0;
    Bytes rr = rr_for(0x11223344);
    ASSERT_EQ(PJ_SUCCESS, parse(rr));
    EXPECT_EQ(10u, s->stat.peer.cum_lost);
    EXPECT_EQ(0, s->stat.peer.jitter.n);
    EXPECT_EQ(0, s->stat.peer.loss_period.n);
}

TEST_F(RtcpReportParseTest, HugeJitterAndLossDoNotWrap)
{
    Bytes rr = rr_for(0x11223344);
    rr[8 + 5] = rr[8 + 6] = rr[8 + 7] = 0xFF;
    ko_be_put32(rr.data() + 8 + 12, 0xFFFFFFFF);
    // The loss is 0xFFFFFF packets of this many samples, about 7.2e16 samples. Scaled to
    // microseconds before the division that is about 7.2e22, beyond 64 bits, so the cap has to
    // take effect before any such product wraps.
    s->samples_per_frame = 0xFFFFFFFF;
    ASSERT_EQ(PJ_SUCCESS, parse(rr));
    /* Capped where the statistics' float mean still converts back. */
    EXPECT_EQ(0x7FFFFF80, s->stat.peer.jitter.last);
    EXPECT_EQ(0x7FFFFF80, s->stat.peer.loss_period.last);
    EXPECT_EQ(0x7FFFFF80, s->stat.peer.jitter.mean);
}

/* SR on one group, parsed by the peer group, RR back after a hold: the
 * round trip is the time spent on the way, not the hold. The steps are
 * multiples of 125 ms, exact in 1/65536 s, so that the truncating
 * conversions give the delay exactly. */
class RtcpRoundTripTest : public RtcpReportParseTest
{
protected:
    Group peer;
    pjmedia_rtcp_session *b = nullptr;

    void SetUp() override
    {
        RtcpReportParseTest::SetUp();
        b = peer.add(setting(0xB0B0B0B0));
        // Each side names the other's SSRC. The block that b writes is therefore addressed to
        // 0x11223344, which is how s recognises it as its own.
        s->peer_ssrc = 0xB0B0B0B0;
        b->peer_ssrc = 0x11223344;
    }

    /* s sends an SR, b gets it after out_ms, holds hold_ms and answers;
     * the RR reaches s after back_ms. */
    Bytes exchange(int out_ms, int hold_ms, int back_ms)
    {
        // A newly sent packet is what makes the next report of s an SR. The group of b sends none,
        // so b answers with an RR.
        g.tx->stat.rtp_pkt++;
        Bytes sr = build(s);
        EXPECT_EQ(200, sr[1]);
        clock.advance_ms(out_ms);
        EXPECT_EQ(PJ_SUCCESS, parse(sr, 0, 0, b));
        // Stays 1 however often exchange is called, so it is a flag and not a count.
        EXPECT_EQ(1u, b->sr_received);
        clock.advance_ms(hold_ms);
        Bytes rr = build(b);
        EXPECT_EQ(201, rr[1]);
        clock.advance_ms(back_ms);
        // The RR is returned unparsed, so a test can set an arrival time or read its fields first.
        return rr;
    }
};

TEST_F(RtcpRoundTripTest, RoundTripOfAnSrRrPair)
{
    // The RR arrives 625 ms after the SR was sent. Less the 500 ms hold, 50 + 75 = 125 ms remain
    // as the round trip.
    Bytes rr = exchange(50, 500, 75);
    /* DLSR = the 500 ms hold in 1/65536 s. */
    EXPECT_EQ(500u * 65536 / 1000, ko_be_get32(rr.data() + 8 + 20));
    ASSERT_EQ(PJ_SUCCESS, parse(rr));
    EXPECT_EQ(1, s->stat.rtt_raw.n);
    EXPECT_EQ(125000, s->stat.rtt_raw.last);
    EXPECT_EQ(s->stat.rtt_raw.last, s->stat.rtt.last);
    EXPECT_EQ(1, s->stat.rtt_p.n);
    EXPECT_EQ((pj_uint32_t)s->stat.rtt.last, s->stat.rtt_avg_us);

    /* A second sample halves towards itself. */
    int first = s->stat.rtt.last;
    rr = exchange(100, 250, 150);
    ASSERT_EQ(PJ_SUCCESS, parse(rr));
    EXPECT_EQ(250000, s->stat.rtt.last);
    EXPECT_EQ((pj_uint32_t)((first + s->stat.rtt.last) / 2), s->stat.rtt_avg_us);
}

TEST_F(RtcpRoundTripTest, ArrivalTimeOfThePacket)
{
    // Without a usable stamp the arrival is the moment of parsing, and the result is 100 + 150 =
    // 250 ms. A stamp 125 ms old takes that wait off again. A stamp 1000 ms old or ahead of the
    // clock is disregarded.
    struct Case {
        const char *what;
        int stamp_ms_ago;       /* 0: none */
        int rtt_ms;
    } cases[] = {
        {"no stamp", 0, 250},
        {"stamped 125 ms ago", 125, 125},
        {"stale stamp", 1000, 250},
        {"stamp in the future", -125, 250},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes rr = exchange(100, 500, 150);
        pjmedia_rtcp_set_rx_time(s, c.stamp_ms_ago ? clock.now_us() - c.stamp_ms_ago * 1000 : 0);
        ASSERT_EQ(PJ_SUCCESS, parse(rr));
        EXPECT_EQ(c.rtt_ms * 1000, s->stat.rtt_raw.last);
    }
}

TEST_F(RtcpRoundTripTest, HostileStampsGiveNoSample)
{
    // The returned RR is dropped unparsed, so the sample counts are still 0 when the rows start.
    exchange(50, 500, 75);
    pjmedia_rtcp_ntp_rec ntp;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_get_ntp_now(g.tx.get(), &ntp));
    // The arrival time A in the units of LSR and DLSR. The clock stands still from here on, so it
    // holds for each row and for the 29 s report at the end.
    const pj_uint32_t a = rtcp_ntp_mid32(&ntp);
    // The round trip is A - LSR - DLSR in unsigned arithmetic, where a negative result would wrap
    // to a huge delay. The second row, for instance, is A - (A - 65536) - 131072, which is -1 s.
    // The first is a well-formed 40 s, refused for its size alone.
    struct Case {
        const char *what;
        pj_uint32_t lsr, dlsr;
    } cases[] = {
        {"40 s round trip", a - 40 * 65536 - 1, 1},
        {"A - DLSR below LSR", a - 65536, 2 * 65536},
        {"DLSR above A", 1, a + 1},
        {"all ones", 0xFFFFFFFF, 0xFFFFFFFF},
        {"LSR in the future", a + 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes rr = rr_for(0x11223344);
        ko_be_put32(rr.data() + 8 + 16, c.lsr);
        ko_be_put32(rr.data() + 8 + 20, c.dlsr);
        ASSERT_EQ(PJ_SUCCESS, parse(rr));
        EXPECT_EQ(0, s->stat.rtt_raw.n);
        EXPECT_EQ(0, s->stat.rtt.n);
        EXPECT_EQ(0u, s->stat.rtt_avg_us);
    }
    /* 29 s is still a sample. */
    Bytes rr = rr_for(0x11223344);
    // A - LSR is 29 s plus one unit and DLSR takes the unit away again, leaving exactly 29 s. The
    // limit thus lies between 29 and 40 s.
    ko_be_put32(rr.data() + 8 + 16, a - 29 * 65536 - 1);
    ko_be_put32(rr.data() + 8 + 20, 1);
    ASSERT_EQ(PJ_SUCCESS, parse(rr));
    EXPECT_EQ(29000000, s->stat.rtt_raw.last);
}

TEST_F(RtcpRoundTripTest, OutlierIsNormalised)
{
    s->opt.rtt_adjust_threshold_ms = 200;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(PJ_SUCCESS, parse(exchange(75, 125, 50))) << i;
    ASSERT_EQ(125000, s->stat.rtt.mean);

    // 500 ms is above the 200 ms threshold and above three times the mean of 125 ms, so it is cut
    // to 3 x 125000 = 375000. The raw statistic keeps the measured value, while rtt and rtt_p get
    // the reduced one.
    ASSERT_EQ(PJ_SUCCESS, parse(exchange(250, 125, 250)));
    EXPECT_EQ(500000, s->stat.rtt_raw.last);
    EXPECT_EQ(375000, s->stat.rtt.last);
    EXPECT_EQ(375000, s->stat.rtt_p.last);
    EXPECT_TRUE(log_.contains("parse_rtcp_report: RTT value 500000 usec is normalized to 375000 usec"));
    EXPECT_EQ(400, take_anomaly());

    /* Not above the threshold an outlier stays as it is. */
    s->opt.rtt_adjust_threshold_ms = 1000;
    // The mean is now about 208 ms, so 1000 ms is again more than three times as much, but it
    // equals the threshold and does not exceed it.
    ASSERT_EQ(PJ_SUCCESS, parse(exchange(500, 125, 500)));
    EXPECT_EQ(1000000, s->stat.rtt.last);
    EXPECT_EQ(0, take_anomaly());
}

TEST_F(RtcpRoundTripTest, ExponentialAverage)
{
    s->opt.rtt_ema_num_samples = 3;    /* alpha 0.5 */
    // Follows the option, so that the averages start over with the three-sample setting in place.
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_reset_session_stat(s, 0));
    ASSERT_EQ(PJ_SUCCESS, parse(exchange(75, 125, 50)));
    // The first sample is taken whole and not averaged with 0.
    EXPECT_EQ(125000u, s->stat.rtt_avg_us);
    ASSERT_EQ(PJ_SUCCESS, parse(exchange(125, 125, 125)));
    EXPECT_EQ(250000, s->stat.rtt.last);
    // 0.5 x 250000 + 0.5 x 125000 = 187500. Plain halving gives the same number, so the count of 2
    // below is what shows that the exponential average was fed.
    EXPECT_EQ(187500u, s->stat.rtt_avg_us);
    EXPECT_EQ(2u, s->stat.rtt_ema.count);
}

} // namespace
