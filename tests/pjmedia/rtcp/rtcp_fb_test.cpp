/*
 * Builds RTCP feedback messages with one session, compares them byte for byte with hand-written
 * packets, and parses those with a peer session to see its counters, flags and timestamps. The
 * fixture holds both ends, us and them, whose SSRCs mirror each other because the dispatcher
 * ignores messages with other SSRCs. Damaged or shortened copies of the same packets then show
 * what a rejected message leaves unchanged. The last tests cover the room the builders demand and
 * the classifier that turns a whole datagram into a mask of message kinds.
 */
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_hdr.h>

#include "ko_test.h"
#include "rtcp_test_clock.h"

#include <pj/errno.h>
#include <pj/log.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<pj_uint8_t>;

// The bytes of this SSRC and of the peer's differ from one another, so a wrong byte order shows in
// the golden packets.
const pj_uint32_t kOwn = 0x0A0B0C0D;   /* our SSRC */
const pj_uint32_t kPeer = 0x01020304;  /* the peer's */
const pj_uint32_t kFec = 0x0F0F0F0F;

/* One end of a call: a session with its own group send state. */
struct End
{
    // The session keeps a pointer to this member, so an End must stay where it is after init.
    pjmedia_rtcp_tx_state tx = {};
    std::unique_ptr<pjmedia_rtcp_session> s{new pjmedia_rtcp_session()};

    void init(pj_uint32_t own, pj_uint32_t peer, bool std_fb = false, bool video = false)
    {
        pjmedia_rtcp_session_setting set;
        pjmedia_rtcp_session_setting_default(&set);
        set.name = "rtcp-test";
        set.clock_rate = 90000;
        set.samples_per_frame = 1;
        set.ssrc = own;
        set.fec_ssrc = kFec;
        set.is_video = video;
        set.std_fb = std_fb;
        set.fb_fmt = 15;
        set.opt.cur_rx_bitrate_calc_win_sz = 1000;
        s->tx = &tx;
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_init2(s.get(), &set));
        ASSERT_EQ(
            PJ_SUCCESS, pjmedia_rtcp_reset_session_stat(s.get(), PJMEDIA_RTCP_RESET_RX_BLOCK));
        // Set by hand, as the dispatcher compares the sender SSRC of incoming feedback with it.
        s->peer_ssrc = peer;
    }
};

class RtcpFbTest : public ko_test::EngineTest
{
protected:
    rtcp_test::ManualClock clock;
    End us, them;   /* them is set up as our peer */
    pj_uint8_t buf[256];
    // Read when the fixture is constructed, before SetUp changes the level, so TearDown can
    // restore it.
    int prev_level = pj_log_get_level();

    void SetUp() override
    {
        EngineTest::SetUp();
        // The tests look for log texts, so the level has to let those messages through to the
        // capture.
        pj_log_set_level(4);
        us.init(kOwn, kPeer);
        them.init(kPeer, kOwn);
        // A filler that is not zero, so bytes a builder wrote as zero can be told from bytes it
        // left alone.
        memset(buf, 0xEE, sizeof(buf));
    }
    void TearDown() override
    {
        pj_log_set_level(prev_level);
        EngineTest::TearDown();
    }

    Bytes out(pj_size_t len) const { return Bytes(buf, buf + len); }

    /* What the compound walk hands the feedback dispatcher. */
    pj_status_t deliver(End &to, const pj_uint8_t *p, pj_size_t len, int second_nack = 0)
    {
        // Takes four bits of the format, not five: bit 4 of the first byte is the mark a video
        // session puts on its headers. 0x8F and 0x9F both give 15.
        unsigned fmt = rtcp_fb_fmt_from_wire(to.s.get(), p[1], p[0] & 0x0F);
        return parse_rtcp_fb(to.s.get(), p, len, second_nack, fmt);
    }
    pj_status_t deliver(End &to, const Bytes &b, int second_nack = 0)
    {
        return deliver(to, b.data(), b.size(), second_nack);
    }
};

// Copies the entries the count covers, so a test compares length and content at once.
std::vector<pj_uint16_t> nack_rx(const pjmedia_rtcp_session *s)
{
    return std::vector<pj_uint16_t>(s->rx.nack_list, s->rx.nack_list + s->rx.nack_count);
}

/* ---------------------------------------------------------------- NACK */

TEST_F(RtcpFbTest, NackPacksRunsIntoPidAndBitmask)
{
    // One FCI is a first sequence (PID) and a mask in which bit n stands for PID + n + 1. For PID
    // 100, 101 is bit 0, 103 bit 2 and 116 bit 15: 0x8005. The length field counts 32-bit words
    // minus one: 20 bytes give 4.
    const pj_uint16_t seq[] = {100, 101, 103, 116, 117};
    pj_size_t len = sizeof(buf);
    clock.advance_ms(5);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_nack(us.s.get(), buf, &len, seq, 5, 0));
    /* RFC 4585 6.2.1: 117 is 17 after 100, so it opens a second FCI. */
    const Bytes golden = {0x81, 205, 0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04,
                          0x00, 0x64, 0x80, 0x05, 0x00, 0x75, 0x00, 0x00};
    EXPECT_EQ(golden, out(len));
    EXPECT_EQ(clock.now_ts().u64, us.s->stat.last_nack_tx_ts);
    EXPECT_TRUE(log_.contains("report 5 lost packets: 100 101 103 116 117 nack_type:0"));

    // The receiver expands PID and mask back into single sequences, in the order they were
    // reported.
    ASSERT_EQ(PJ_SUCCESS, deliver(them, golden));
    EXPECT_EQ((std::vector<pj_uint16_t>{100, 101, 103, 116, 117}), nack_rx(them.s.get()));
    EXPECT_EQ(0, them.s->rx.nack_type);
    EXPECT_EQ(clock.now_ts().u64, them.s->rx.last_nack_ts);
    EXPECT_TRUE(log_.contains("parse_rtcp_nack 5 lost packets are reported: 100 101 103 116 117"));
    EXPECT_TRUE(log_.contains("Received RTCP NACK"));
}

TEST_F(RtcpFbTest, NackDoesNotBridgeTheSequenceWrap)
{
    // 0 directly follows 65535 on the sequence circle and would fit bit 0 of its mask, yet it gets
    // an FCI of its own. The last builder argument, 1, selects the second NACK type, sent as
    // format 13 (0x8D).
    const pj_uint16_t seq[] = {65535, 0};
    pj_size_t len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_nack(us.s.get(), buf, &len, seq, 2, 1));
    const Bytes golden = {0x8D, 205, 0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04,
                          0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(golden, out(len));
    ASSERT_EQ(PJ_SUCCESS, deliver(them, golden, 1));
    EXPECT_EQ((std::vector<pj_uint16_t>{65535, 0}), nack_rx(them.s.get()));
    EXPECT_EQ(1, them.s->rx.nack_type);
}

TEST_F(RtcpFbTest, SecondNackTypeNeedsTheFlag)
{
    const pj_uint16_t seq[] = {7};
    pj_size_t len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_nack(us.s.get(), buf, &len, seq, 1, 1));
    // Without the flag the message is dropped before it touches the list, the timestamp or the
    // log.
    EXPECT_EQ(PJ_EIGNORED, deliver(them, buf, len, 0));
    EXPECT_EQ(0u, them.s->rx.nack_count);
    EXPECT_EQ(0u, them.s->rx.last_nack_ts);
    EXPECT_FALSE(log_.contains("Received RTCP NACK"));
    ASSERT_EQ(PJ_SUCCESS, deliver(them, buf, len, 1));
    EXPECT_EQ((std::vector<pj_uint16_t>{7}), nack_rx(them.s.get()));
    EXPECT_EQ(1, them.s->rx.nack_type);
}

/* Hand-made NACKs: the received list is bounded by its 100 entries and by
 * the bytes really there, whatever the length field claims. */
TEST_F(RtcpFbTest, ReceivedNackStaysInsideListAndPacket)
{
    /* Ten FCIs of 17 sequences each: 170 reported, the last PIDs far past
     * the list. */
    Bytes big = {0x81, 205, 0x00, 0x0C, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04};
    // A full mask makes each FCI cover its PID and the 16 after it. Steps of 17 join the runs
    // without a gap, so the list must read 1000, 1001 and so on, and is full in the middle of the
    // sixth FCI (5 * 17 = 85).
    for (int i = 0; i < 10; ++i) {
        pj_uint16_t pid = (pj_uint16_t)(1000 + 17 * i);
        big.insert(big.end(), {(pj_uint8_t)(pid >> 8), (pj_uint8_t)pid, 0xFF, 0xFF});
    }
    /* The NPSI record lies just past the list. */
    pjmedia_rtcp_npsi_rec &npsi = them.s->rx.npsi;
    // A known pattern whose copy is compared after parsing; a write past the list would change it.
    memset(&npsi, 0x5A, sizeof(npsi));
    const pjmedia_rtcp_npsi_rec before = npsi;
    // Overflow is no error: the first 100 sequences are kept and the true total is logged.
    ASSERT_EQ(PJ_SUCCESS, deliver(them, big));
    EXPECT_EQ(100u, them.s->rx.nack_count);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(1000 + i, them.s->rx.nack_list[i]) << i;
    EXPECT_EQ(0, memcmp(&before, &npsi, sizeof(npsi)));
    EXPECT_TRUE(
        log_.contains("parse_rtcp_nack there are 170 lost packets, exceeding seq buffer size 100"));

    /* Length field claims four FCIs, the packet holds two. */
    const Bytes cut = {0x81, 205, 0x00, 0x06, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04,
                       0x00, 0x10, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00};
    // The field's 6 stands for 28 bytes, 16 of them FCIs. The two FCIs present are still stored
    // although an error is returned: 16 with bit 0 for 17, then 32.
    EXPECT_EQ(PJ_ETOOSMALL, deliver(them, cut));
    EXPECT_EQ((std::vector<pj_uint16_t>{16, 17, 32}), nack_rx(them.s.get()));
    EXPECT_TRUE(
        log_.contains("parse_rtcp_nack can not parse all 4 PLI & BSP pairs for buffer size 20"));

    /* A length field below the header reads no FCI at all. */
    Bytes none = cut;
    // 1 stands for 8 bytes, less than the 12 before the first FCI. The result is success with an
    // empty list, not a negative count.
    none[3] = 0x01;
    ASSERT_EQ(PJ_SUCCESS, deliver(them, none));
    EXPECT_EQ(0u, them.s->rx.nack_count);
}

TEST_F(RtcpFbTest, NackedSequenceLookup)
{
    // The sent list is in sequence order across the wrap, so 65530 comes before 10. The misses
    // cover a gap (25), a value past the end (40) and one between 65530 and the wrap (65534). 0x90
    // is RTP version 2 with the extension bit 0x10.
    const pj_uint16_t sent[] = {65530, 10, 20, 30};
    memcpy(us.s->stat.nack_tx, sent, sizeof(sent));
    us.s->stat.nack_tx_count = 4;
    struct Case { pj_uint8_t b0; pj_uint16_t seq; bool nacked; } cases[] = {
        {0x90, 20, true},    {0x90, 65530, true}, {0x90, 10, true}, {0x90, 25, false},
        {0x90, 40, false},   {0x80, 20, false},   /* no extension bit: not a resend */
        {0x90, 65534, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.nacked, pjmedia_rtcp_is_nacked_seq(us.s.get(), c.b0, c.seq) != 0) << c.seq;

    /* A count beyond the list reads only the list. */
    us.s->stat.nack_tx_count = 1000;
    EXPECT_FALSE(pjmedia_rtcp_is_nacked_seq(us.s.get(), 0x90, 9999));
}

/* ------------------------------------------------- PLI, FIR, RPSI, CC */

TEST_F(RtcpFbTest, PliRoundTrip)
{
    pj_size_t len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_pli(us.s.get(), buf, &len));
    const Bytes golden = {0x81, 206, 0x00, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(golden, out(len));
    // Moves the clock between building and parsing, so the recorded timestamp is seen to be the
    // time of arrival.
    clock.advance_ms(3);
    ASSERT_EQ(PJ_SUCCESS, deliver(them, golden));
    EXPECT_EQ(1u, them.s->rx.pli);
    EXPECT_EQ(1u, them.s->pli_flag);
    EXPECT_EQ(clock.now_ts().u64, them.s->rx.pli_rpsi_ts);
    EXPECT_TRUE(
        log_.contains("Received RTCP Feedback Message with pt 206, FMT 1. sender ssrc 0A0B0C0D, "
                      "media ssrc 01020304; self ssrc 01020304, peer ssrc 0A0B0C0D: "
                      "Received RTCP PLI(Picture Loss Indication) "));
}

TEST_F(RtcpFbTest, FirCarriesCounterAndMustComeFromThePeer)
{
    // Wider than the field: the low eight bits, 0xFF, go out. The SSRC in front of it is the
    // sender's own, which the receiver compares with its peer.
    us.s->book.fir_seq = 0x1FF;
    pj_size_t len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_fir(us.s.get(), buf, &len));
    const Bytes golden = {0x84, 206, 0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04,
                          0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0xFF};
    EXPECT_EQ(golden, out(len));
    ASSERT_EQ(PJ_SUCCESS, deliver(them, golden));
    EXPECT_EQ(1u, them.s->rx.fir);
    EXPECT_EQ(1u, them.s->fir_flag);

    Bytes foreign = golden;
    // Byte 12 begins the SSRC inside the FCI; the header's two SSRCs stay valid, so the message
    // passes the dispatcher and is refused by the FIR parser.
    foreign[12] = 0x77;
    // Cleared first, or the flag from the accepted message would still be set below.
    them.s->fir_flag = 0;
    EXPECT_EQ(70013, deliver(them, foreign));
    EXPECT_EQ(1u, them.s->rx.fir);
    EXPECT_EQ(0u, them.s->fir_flag);
    EXPECT_TRUE(log_.contains("parse_rtcp_fir FIR ssrc 770B0C0D is not from peer 0A0B0C0D"));

    EXPECT_EQ(PJ_ETOOSMALL, deliver(them, golden.data(), 16));
    EXPECT_TRUE(log_.contains("parse_rtcp_fir buffer too small"));
    EXPECT_EQ(1u, them.s->rx.fir);
}

TEST_F(RtcpFbTest, RpsiBothFormsAndPadBits)
{
    pj_size_t len = sizeof(buf);
    // 0x85 loses its top bit and goes out as payload type 5. The short form is pad size 8, payload
    // type, index and one pad byte.
    ASSERT_EQ(
        PJ_SUCCESS, pjmedia_rtcp_build_rtcp_rpsi(us.s.get(), buf, &len, 0x85, 5, PJ_FALSE, 0));
    const Bytes short_form = {0x83, 206, 0x00, 0x03, 0x0A, 0x0B, 0x0C, 0x0D,
                              0x01, 0x02, 0x03, 0x04, 0x08, 0x05, 0x05, 0x00};
    EXPECT_EQ(short_form, out(len));
    ASSERT_EQ(PJ_SUCCESS, deliver(them, short_form));
    EXPECT_EQ(5u, them.s->rpsi_pt);
    EXPECT_EQ(5u, them.s->rpsi_ltr_index);
    EXPECT_EQ(0u, them.s->rpsi_seq_valid);
    EXPECT_EQ(1u, them.s->rx.rpsi);
    EXPECT_EQ(1u, them.s->rpsi_flag);

    len = sizeof(buf);
    // The long form has a pad size of 24 for the three zero bytes at the end, and the 16-bit
    // sequence after the index. The parser reports the sequence as valid here and as absent for
    // the short form.
    ASSERT_EQ(
        PJ_SUCCESS, pjmedia_rtcp_build_rtcp_rpsi(us.s.get(), buf, &len, 0, 9, PJ_TRUE, 0x1234));
    const Bytes long_form = {0x83, 206, 0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02,
                             0x03, 0x04, 0x18, 0x00, 0x09, 0x12, 0x34, 0x00, 0x00, 0x00};
    EXPECT_EQ(long_form, out(len));
    ASSERT_EQ(PJ_SUCCESS, deliver(them, long_form));
    EXPECT_EQ(9u, them.s->rpsi_ltr_index);
    EXPECT_EQ(1u, them.s->rpsi_seq_valid);
    EXPECT_EQ(0x1234u, them.s->rpsi_seq);
    EXPECT_EQ(2u, them.s->rx.rpsi);
    EXPECT_TRUE(log_.contains("Received RPSI for LTR index: 9/RTP Seq Id(isValid 1): 4660"));

    Bytes bad_pb = long_form;
    // 12 is no multiple of eight and matches neither form's 8 or 24.
    bad_pb[12] = 12;
    EXPECT_EQ(PJ_EINVAL, deliver(them, bad_pb));
    EXPECT_TRUE(log_.contains("Unexpected pad bit size 12 in RPSI"));
    Bytes odd_size = long_form;         /* PB 24 in a 16-byte message */
    odd_size[3] = 0x03;
    EXPECT_EQ(PJ_ETOOSMALL, deliver(them, odd_size.data(), 16));
    EXPECT_TRUE(log_.contains("Unexpected packet size 16 in RPSI"));
    EXPECT_EQ(PJ_EINVAL, deliver(them, short_form.data(), 12));
    // None of the three damaged messages was counted.
    EXPECT_EQ(2u, them.s->rx.rpsi);
}

TEST_F(RtcpFbTest, CcRoundTrip)
{
    pj_size_t len = sizeof(buf);
    // The flags fill the first 16 bits: request is 1 and GOP integrity 4, together 5. Then follow
    // the sequence 0x0102 and the bitrate, 1000000 = 0x000F4240.
    ASSERT_EQ(PJ_SUCCESS,
        pjmedia_rtcp_build_rtcp_cc(us.s.get(), buf, &len, 0x0102,
            PJMEDIA_RTCP_CC_REQUEST | PJMEDIA_RTCP_CC_GOP_INTEGRITY, 1000000));
    const Bytes golden = {0x8F, 205, 0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04,
                          0x00, 0x05, 0x01, 0x02, 0x00, 0x0F, 0x42, 0x40};
    EXPECT_EQ(golden, out(len));
    ASSERT_EQ(PJ_SUCCESS, deliver(them, golden));
    EXPECT_EQ(1u, them.s->cc_flag);
    EXPECT_EQ(0x0102u, them.s->cc_seq);
    EXPECT_EQ(5u, them.s->cc_flags);
    EXPECT_EQ(1000000u, them.s->cc_peer_rx_bitrate);
    EXPECT_TRUE(log_.contains(
        "Received RTCP CC, seq 258, request? 1, gop integrity 4, peer rx bitrate: 1000000"));

    them.s->cc_flag = 0;
    EXPECT_EQ(PJ_EINVAL, deliver(them, golden.data(), 16));
    EXPECT_EQ(0u, them.s->cc_flag);
    EXPECT_TRUE(log_.contains("CC pkt length too small: 16"));
}

/* --------------------------------------------------- dispatcher checks */

TEST_F(RtcpFbTest, DispatcherChecksSsrcsAndKinds)
{
    pj_size_t len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_pli(us.s.get(), buf, &len));
    const Bytes pli = out(len);

    // Bytes 4 to 7 are the sender's SSRC and 8 to 11 the media SSRC; changing one low byte is
    // enough to have the message ignored and a mismatch logged each time.
    Bytes wrong_sender = pli;
    wrong_sender[7] = 0x99;
    EXPECT_EQ(PJ_EIGNORED, deliver(them, wrong_sender));
    Bytes wrong_media = pli;
    wrong_media[11] = 0x99;
    EXPECT_EQ(PJ_EIGNORED, deliver(them, wrong_media));
    EXPECT_EQ(2u, log_.count("SSRC does not match"));
    EXPECT_EQ(0u, them.s->rx.pli);

    /* A PLI aimed at the FEC stream is one for the media stream. */
    Bytes fec = pli;
    fec[8] = fec[9] = fec[10] = fec[11] = 0x0F;
    // Put into the group send state that the session points to, so the media SSRC 0F0F0F0F is
    // recognised as our FEC stream.
    them.tx.fec_ssrc = kFec;
    EXPECT_EQ(PJ_SUCCESS, deliver(them, fec));
    EXPECT_EQ(1u, them.s->rx.pli);
    EXPECT_TRUE(log_.contains(
        "media ssrc 01020304; self ssrc 01020304, peer ssrc 0A0B0C0D: FEC SSRC detected"));

    EXPECT_EQ(PJ_ETOOSMALL, deliver(them, pli.data(), 11));
    EXPECT_TRUE(log_.contains("RTCP Feedback length too small: 11"));

    // The SSRCs stay those of the valid PLI, so the message gets as far as the kind check: an
    // unknown format of PT 205, one of PT 206, and a PT that is not feedback.
    struct Kind { pj_uint8_t b0, pt; const char *note; } kinds[] = {
        {0x82, 205, "unknown RTP FB"}, {0x85, 206, "unknown PS FB"}, {0x81, 204, "unknown PT"},
    };
    for (const Kind &k : kinds) {
        Bytes b = pli;
        b[0] = k.b0;
        b[1] = k.pt;
        EXPECT_EQ(PJ_EIGNORED, deliver(them, b)) << k.note;
        EXPECT_TRUE(log_.contains(k.note)) << k.note;
    }
    EXPECT_EQ(1u, them.s->rx.pli);

    /* Transport-wide feedback whose chunk claims more than the message
     * holds cannot parse. */
    Bytes tf = pli;
    tf[0] = 0x8E;
    tf[1] = 205;
    tf[3] = 4;                                  /* 20 bytes */
    const pj_uint8_t chunk[] = {0, 0, 0, 100, 1, 2, 3, 4};
    tf.insert(tf.end(), chunk, chunk + sizeof(chunk));
    EXPECT_NE(PJ_SUCCESS, deliver(them, tf));
    EXPECT_TRUE(log_.contains("unable to parse transport feedback"));

    EXPECT_EQ(PJ_EINVAL, parse_rtcp_fb(NULL, pli.data(), pli.size(), 0, 1));
    EXPECT_EQ(PJ_EINVAL, parse_rtcp_fb(them.s.get(), NULL, 12, 0, 1));
}

TEST_F(RtcpFbTest, FmtMappingOfStandardFeedback)
{
    End std_end;
    std_end.init(kOwn, kPeer, true);
    // Inside the code transport-wide feedback is format 14. With standard feedback it travels as
    // 15 of PT 205, so receiving turns 15 into 14 and sending turns 14 into 15; PT 206 and
    // sessions without std_fb pass through unchanged.
    struct Case { bool std_fb; unsigned pt, from, to; } rx[] = {
        {true, 205, 15, 14}, {true, 205, 14, 14}, {true, 206, 15, 15}, {true, 205, 1, 1},
        {false, 205, 15, 15},
    }, tx[] = {
        {true, 205, 14, 15}, {true, 206, 14, 14}, {true, 205, 15, 15}, {false, 205, 14, 14},
    };
    for (const Case &c : rx)
        EXPECT_EQ(
            c.to, rtcp_fb_fmt_from_wire(c.std_fb ? std_end.s.get() : us.s.get(), c.pt, c.from))
            << c.std_fb << " " << c.pt << "/" << c.from;
    for (const Case &c : tx)
        EXPECT_EQ(c.to, rtcp_fb_fmt_to_wire(c.std_fb ? std_end.s.get() : us.s.get(), c.pt, c.from))
            << c.std_fb << " " << c.pt << "/" << c.from;
}

/* ------------------------------------------------------------- REMB */

TEST_F(RtcpFbTest, RembValueEncoding)
{
    // The value packs an exponent above an 18-bit mantissa. 5000000 is shifted right until it
    // fits: 5000000 / 32 = 156250 with exponent 5. 0x3FFFF is the largest that needs no shift,
    // 0x40000 the first that does.
    struct Case { pj_uint32_t bps, e, m; } cases[] = {
        {0, 0, 0}, {0x3FFFF, 0, 0x3FFFF}, {0x40000, 1, 0x20000}, {5000000, 5, 156250},
        {0xFFFFFFFF, 14, 0x3FFFF},
    };
    for (const Case &c : cases) {
        pj_uint32_t v = rtcp_remb_encode(c.bps);
        EXPECT_EQ(c.e << 18 | c.m, v) << c.bps;
        pj_uint32_t back = 0;
        ASSERT_EQ(PJ_SUCCESS, rtcp_remb_decode(v, &back));
        // Low bits shifted out are lost: 0xFFFFFFFF comes back as 0xFFFFC000.
        EXPECT_EQ(c.m << c.e, back);
        pj_uint8_t w[3];
        for (pj_bool_t std_fb : {PJ_FALSE, PJ_TRUE}) {
            rtcp_remb_to_wire(v, std_fb, w);
            EXPECT_EQ(v, rtcp_remb_from_wire(w, std_fb)) << c.bps << " std " << std_fb;
        }
    }
    pj_uint8_t w[3];
    // 156250 is 0x2625A, whose top two bits are binary 10. The engine layout puts them above the
    // six exponent bits, 10 000101 = 0x85; the standard layout puts them below, 000101 10 = 0x16.
    // The other two bytes are the same.
    rtcp_remb_to_wire(rtcp_remb_encode(5000000), PJ_FALSE, w);
    EXPECT_EQ((Bytes{0x85, 0x62, 0x5A}), Bytes(w, w + 3));
    rtcp_remb_to_wire(rtcp_remb_encode(5000000), PJ_TRUE, w);
    EXPECT_EQ((Bytes{0x16, 0x62, 0x5A}), Bytes(w, w + 3));

    pj_uint32_t bps = 77;
    // 14 is the largest exponent that keeps a full mantissa within 32 bits. 15 is refused even
    // with a mantissa of 1, and the output keeps its old value.
    EXPECT_EQ(PJ_EINVAL, rtcp_remb_decode(15u << 18 | 1, &bps));
    EXPECT_EQ(77u, bps);
}

TEST_F(RtcpFbTest, AfbRembPerSessionBothLayouts)
{
    for (bool std_fb : {false, true}) {
        SCOPED_TRACE(std_fb ? "standard layout" : "engine layout");
        End a, b;
        a.init(kOwn, kPeer, std_fb);
        b.init(kPeer, kOwn, std_fb);
        a.s->rbe_to_send = 5000000;
        // A session that received no RTP is left out of the message, so one received packet is
        // entered by hand.
        a.s->rx.rtp_pkt = 1;
        pjmedia_rtcp_session *list[] = {a.s.get()};
        pj_size_t len = sizeof(buf);
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_fb_remb(list, 1, buf, &len));
        const Bytes golden = {0x8F, 206, 0x00, 0x05, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0x00,
                              'R',  'E',  'M',  'B',  0x01, (pj_uint8_t)(std_fb ? 0x16 : 0x85),
                              0x62, 0x5A, 0x01, 0x02, 0x03, 0x04};
        EXPECT_EQ(golden, out(len));
        ASSERT_EQ(PJ_SUCCESS, deliver(b, golden));
        EXPECT_EQ(5000000u, b.s->stat.peer_rbe);
        EXPECT_EQ(0, b.s->stat.rbe_probe);
        EXPECT_EQ(1, b.s->stat.peer.remb.n);
        EXPECT_EQ(1, b.s->stat.peer.remb_p.n);
    }
}

TEST_F(RtcpFbTest, AfbRembSkipsSilentSessionsAndCapsAtSeven)
{
    /* Sessions of one group: one send state, one peer each. */
    std::vector<std::unique_ptr<pjmedia_rtcp_session>> group;
    std::vector<pjmedia_rtcp_session *> list;
    // The copies carry over the pointer to one shared send state; peer SSRC and rate differ, so a
    // block can be traced to its session. Session 1 has received nothing.
    for (int i = 0; i < 9; ++i) {
        group.emplace_back(new pjmedia_rtcp_session());
        pjmedia_rtcp_session *s = group.back().get();
        *s = *us.s;
        s->peer_ssrc = 0x100u + (pj_uint32_t)i;
        s->rbe_to_send = 1000u * (pj_uint32_t)(i + 1);
        s->rx.rtp_pkt = i == 1 ? 0 : 3;
        list.push_back(s);
    }
    // Room for three, used for two: the returned length covers the messages written, 24 bytes
    // each. The second one names 0x102, as the silent 0x101 is skipped.
    pj_size_t len = 3 * 24;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_fb_remb(list.data(), 3, buf, &len));
    ASSERT_EQ(48u, len);
    EXPECT_EQ(0x100u, ko_be_get32(buf + 20));
    EXPECT_EQ(0x102u, ko_be_get32(buf + 24 + 20));
    EXPECT_EQ(3000u, rtcp_remb_from_wire(buf + 24 + 17, PJ_FALSE));

    // The room needed is reckoned before silent sessions are skipped: seven messages' worth is
    // demanded although six are written. Sessions 7 and 8 lie beyond the cap.
    len = 7 * 24 - 1;
    EXPECT_EQ(PJ_ETOOSMALL, pjmedia_rtcp_build_rtcp_fb_remb(list.data(), 9, buf, &len));
    len = 7 * 24;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_fb_remb(list.data(), 9, buf, &len));
    EXPECT_EQ(6u * 24, len);    /* seven considered, the silent one skipped */
    EXPECT_EQ(0x106u, ko_be_get32(buf + 5 * 24 + 20));
}

/* A REMB entry with a bad exponent never moves the estimate; the search
 * goes on to a later block that names us with a valid value. */
TEST_F(RtcpFbTest, AfbRembKeepsSearchingPastABadExponent)
{
    // Length 9 means 40 bytes. The first block has exponent 15 (0x0F in the engine layout) and
    // lists a foreign SSRC before ours; the second, at byte 28, lists ours with 5000000.
    const Bytes two = {0x8F, 206, 0x00, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0x00,
                       'R', 'E', 'M', 'B', 0x02, 0x0F, 0x00, 0x01, 0x09, 0x09, 0x09, 0x09,
                       0x01, 0x02, 0x03, 0x04,
                       'R', 'E', 'M', 'B', 0x01, 0x85, 0x62, 0x5A, 0x01, 0x02, 0x03, 0x04};
    ASSERT_EQ(PJ_SUCCESS, deliver(them, two));
    EXPECT_TRUE(log_.contains("RTCP FB REMB ignoring because exponent 15 is too big"));
    EXPECT_EQ(5000000u, them.s->stat.peer_rbe);
    EXPECT_EQ(1, them.s->stat.peer.remb.n);

    /* Only the bad block: nothing changes. */
    End fresh;
    fresh.init(kPeer, kOwn);
    // 28 bytes are the header, the identifier, the value word and two SSRCs, so the length field
    // becomes 6.
    Bytes bad(two.begin(), two.begin() + 28);
    bad[3] = 0x06;
    EXPECT_NE(PJ_SUCCESS, deliver(fresh, bad));
    EXPECT_EQ(0u, fresh.s->stat.peer_rbe);
    EXPECT_EQ(0, fresh.s->stat.peer.remb.n);

    /* Our SSRC second in a valid two-SSRC list. */
    Bytes good = bad;
    // Bytes 17 to 19 hold the rate, now 5000000; the SSRC list is untouched, so ours is found in
    // second place.
    good[17] = 0x85;
    good[18] = 0x62;
    good[19] = 0x5A;
    ASSERT_EQ(PJ_SUCCESS, deliver(fresh, good));
    EXPECT_EQ(5000000u, fresh.s->stat.peer_rbe);

    /* Three SSRCs announced, two present. */
    Bytes lying = good;
    lying[16] = 3;
    // Reset, as the accepted message before left 5000000 here.
    fresh.s->stat.peer_rbe = 0;
    EXPECT_EQ(PJ_ETOOSMALL, deliver(fresh, lying));
    EXPECT_EQ(0u, fresh.s->stat.peer_rbe);
    EXPECT_TRUE(log_.contains("RTCP FB REMB pkt length too small: 28"));
}

TEST_F(RtcpFbTest, EngineRembProbeAndReset)
{
    pj_size_t len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_remb(us.s.get(), buf, &len, 5000000));
    // This REMB has packet type 208 and carries the rate as a plain 32-bit number, 0x004C4B40 =
    // 5000000, with no exponent and no media SSRC.
    const Bytes remb = {0x81, 208, 0x00, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x4C, 0x4B, 0x40};
    EXPECT_EQ(remb, out(len));
    EXPECT_EQ(0, buf[len]) << "the whole room is zeroed";
    EXPECT_EQ(5000000, us.s->rx.remb_tx.last);
    EXPECT_EQ(1, us.s->rx.remb_tx_p.n);
    EXPECT_TRUE(log_.contains("Build RTCP REMB, target bitrate: 5000000"));
    ASSERT_EQ(PJ_SUCCESS, parse_rtcp_remb(them.s.get(), remb.data(), remb.size()));
    EXPECT_EQ(5000000u, them.s->stat.peer_rbe);
    EXPECT_EQ(0, them.s->stat.rbe_probe);
    EXPECT_TRUE(log_.contains("Received RTCP REMB, target bitrate: 5000000"));

    len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_remb_probe(us.s.get(), buf, &len, 1500000));
    const Bytes probe = {0x81, 210, 0x00, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x16, 0xE3, 0x60};
    EXPECT_EQ(probe, out(len));
    EXPECT_EQ(1, us.s->rx.remb_tx.n) << "probes are not counted as REMB sent";
    // On the receiving side a probe does replace the peer's rate and counts in its statistics;
    // rbe_probe tells the two apart.
    ASSERT_EQ(PJ_SUCCESS, parse_rtcp_remb_probe(them.s.get(), probe.data(), probe.size()));
    EXPECT_EQ(1500000u, them.s->stat.peer_rbe);
    EXPECT_EQ(1, them.s->stat.rbe_probe);
    EXPECT_EQ(2, them.s->stat.peer.remb.n);
    EXPECT_TRUE(log_.contains("Received RTCP REMB Probe, probed bitrate: 1500kbps"));

    len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_remb_rst(us.s.get(), buf, &len));
    // The reset is a bare header with the sender's SSRC: length 1, 8 bytes.
    EXPECT_EQ((Bytes{0x81, 209, 0x00, 0x01, 0x0A, 0x0B, 0x0C, 0x0D}), out(len));

    EXPECT_EQ(PJ_ETOOSMALL, parse_rtcp_remb(them.s.get(), remb.data(), 11));
    EXPECT_TRUE(log_.contains("remb pkt length too small: 11"));
    EXPECT_EQ(PJ_ETOOSMALL, parse_rtcp_remb_probe(them.s.get(), probe.data(), 8));
    EXPECT_TRUE(log_.contains("remb probe pkt length too small: 8"));
    // Still 2: short packets are refused before they reach the statistics.
    EXPECT_EQ(2, them.s->stat.peer.remb.n);
}

/* ------------------------------------------------------ NPSI, VP-AFB */

TEST_F(RtcpFbTest, NpsiRoundTrip)
{
    // After the NPSI identifier come id, index, the 16-bit LTR sequence, and the sequences as one
    // PID and mask. PID 1000 is 0x03E8; 1001 is bit 0 and 1016 bit 15, so the mask is 0x8001.
    pjmedia_rtcp_npsi_rec &r = us.s->stat.npsi_tx;
    r.id = 7;
    r.ltr_index = 128;
    r.ltr_seq = 0x0102;
    const pj_uint16_t seq[] = {1000, 1001, 1016, 1017, 1030};
    memcpy(r.seq, seq, sizeof(seq));
    r.seq_count = 5;
    pj_size_t len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_npsi(us.s.get(), buf, &len));
    /* 1017 lies 17 after the first: the mask stops there. */
    const Bytes golden = {0x8F, 206, 0x00, 0x05, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0x00,
                          'N',  'P',  'S',  'I',  0x07, 0x80, 0x01, 0x02, 0x03, 0xE8, 0x80, 0x01};
    EXPECT_EQ(golden, out(len));
    clock.advance_ms(9);
    ASSERT_EQ(PJ_SUCCESS, deliver(them, golden));
    const pjmedia_rtcp_npsi_rec &g = them.s->rx.npsi;
    EXPECT_EQ(1u, g.count);
    EXPECT_EQ(clock.now_ts().u64, g.ts);
    EXPECT_EQ(7u, g.id);
    EXPECT_EQ(128u, g.ltr_index);
    EXPECT_EQ(0x0102u, g.ltr_seq);
    // 1017 and 1030 do not come back, since one pair of PID and mask reaches no further than PID +
    // 16.
    EXPECT_EQ((std::vector<pj_uint16_t>{1000, 1001, 1016}),
              std::vector<pj_uint16_t>(g.seq, g.seq + g.seq_count));
    EXPECT_EQ(1u, them.s->npsi_flag);

    /* Empty list: bytes 20-23 zero; a count past the record reads only it. */
    r.seq_count = 0;
    len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_npsi(us.s.get(), buf, &len));
    EXPECT_EQ((Bytes{0, 0, 0, 0}), Bytes(buf + 20, buf + 24));
    // A run without gaps from 50: PID 0x0032 and every mask bit set.
    for (int i = 0; i < PJMEDIA_RTCP_NACK_LIST_MAX; ++i)
        r.seq[i] = (pj_uint16_t)(50 + i);
    r.seq_count = 5000;
    len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_npsi(us.s.get(), buf, &len));
    EXPECT_EQ((Bytes{0x00, 0x32, 0xFF, 0xFF}), Bytes(buf + 20, buf + 24));

    // 20 bytes end just before the PID and mask.
    EXPECT_EQ(PJ_ETOOSMALL, deliver(them, golden.data(), 20));
    EXPECT_TRUE(log_.contains("RTCP FB NPSI pkt length too small: 20"));
    EXPECT_EQ(1u, them.s->rx.npsi.count);
}

TEST_F(RtcpFbTest, VpafbRoundTripAndVersion)
{
    pj_size_t len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_vpafb(us.s.get(), buf, &len, 0xABCD));
    // After the AVPA identifier come a version byte, the 16-bit value and one pad byte.
    const Bytes golden = {0x8F, 206, 0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00,
                          0x00, 0x00, 'A',  'V',  'P',  'A',  0x01, 0xAB, 0xCD, 0x00};
    EXPECT_EQ(golden, out(len));
    ASSERT_EQ(PJ_SUCCESS, deliver(them, golden));
    EXPECT_EQ(1u, them.s->vpafb_flag);
    EXPECT_EQ(0xABCDu, them.s->vpafb_value);

    // A fresh receiver, so a flag still 0 at the end means that no damaged message set it.
    End fresh;
    fresh.init(kPeer, kOwn);
    Bytes v0 = golden;
    v0[16] = 0;
    EXPECT_NE(PJ_SUCCESS, deliver(fresh, v0));
    EXPECT_TRUE(log_.contains("Received incorrect VP-AFB with version = 0"));
    // 18 bytes cut the value, 16 end right after the identifier and 12 lack even that; each length
    // has its own log text.
    EXPECT_NE(PJ_SUCCESS, deliver(fresh, golden.data(), 18));
    EXPECT_TRUE(log_.contains("RTCP AFB VP pkt length too small: 18"));
    EXPECT_NE(PJ_SUCCESS, deliver(fresh, golden.data(), 16));
    EXPECT_TRUE(log_.contains("RTCP AFB VP pkt length smaller than common header: 16"));
    EXPECT_EQ(0u, fresh.s->vpafb_flag);

    Bytes unknown = golden;
    // 58595A57 in the log is XYZW in ASCII, read in network order.
    memcpy(&unknown[12], "XYZW", 4);
    EXPECT_EQ(PJ_EIGNORED, deliver(fresh, unknown));
    EXPECT_TRUE(log_.contains("Received UNKNOWN RTCP AFB ID 58595A57"));
    EXPECT_NE(PJ_SUCCESS, deliver(fresh, golden.data(), 12));
    EXPECT_TRUE(log_.contains("RTCP AFB pkt length too small: 12"));
}

/* ---------------------------------------------------- room and args */

TEST_F(RtcpFbTest, BuildersRefuseShortRoom)
{
    pjmedia_rtcp_session *s = us.s.get();
    pjmedia_rtcp_session *list[] = {s};
    // The fb remb builder leaves out a session with no received RTP, and the exact-fit case
    // expects 24 bytes.
    s->rx.rtp_pkt = 1;
    // More than 16 apart, so each sequence needs its own FCI: 12 + 3 * 4 = 24 bytes.
    const pj_uint16_t seq[] = {1, 40, 80};
    using Build = std::function<pj_status_t(void *, pj_size_t *)>;
    struct Case {
        const char *what;
        pj_size_t need;
        Build build;
        const char *log;
    } cases[] = {
        {"nack", 24,
            [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_nack(s, b, l, seq, 3, 0); },
            "pjmedia_rtcp_build_rtcp_nack buffer size 23 too small for 3 lost packets"},
        {"pli", 12, [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_pli(s, b, l); },
            "pjmedia_rtcp_build_rtcp_pli buffer too small"},
        {"fir", 20, [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_fir(s, b, l); },
            "pjmedia_rtcp_build_rtcp_fir buffer too small"},
        {"rpsi", 16,
            [&](void *b, pj_size_t *l) {
                return pjmedia_rtcp_build_rtcp_rpsi(s, b, l, 0, 1, PJ_FALSE, 0);
            },
            nullptr},
        {"rpsi+seq", 20,
            [&](void *b, pj_size_t *l) {
                return pjmedia_rtcp_build_rtcp_rpsi(s, b, l, 0, 1, PJ_TRUE, 9);
            },
            nullptr},
        {"cc", 20,
            [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_cc(s, b, l, 1, 0, 2); },
            "pjmedia_rtcp_build_rtcp_cc buffer too small"},
        {"fb remb", 24,
            [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_fb_remb(list, 1, b, l); },
            "rtcp_fb remb buffer too small"},
        {"npsi", 24, [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_npsi(s, b, l); },
            "Buffer to form RTCP-NRPSI is too small"},
        {"vpafb", 20,
            [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_vpafb(s, b, l, 1); },
            "Buffer to form RTCP-VPAFB is too small"},
        {"remb", 12,
            [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_remb(s, b, l, 1); },
            "rtcp_remb buffer too small"},
        {"remb probe", 12,
            [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_remb_probe(s, b, l, 1); },
            "rtcp_remb_probe buffer too small"},
        {"remb rst", 8,
            [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_remb_rst(s, b, l); },
            "rtcp_remb_rst buffer too small"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        memset(buf, 0xEE, sizeof(buf));
        // One byte short must fail with the length and the buffer untouched; the exact size must
        // pass and return the same length. 70019 is PJ_ETOOSMALL and 70004 PJ_EINVAL.
        pj_size_t len = c.need - 1;
        EXPECT_EQ(70019, c.build(buf, &len));
        EXPECT_EQ(c.need - 1, len);
        EXPECT_EQ(0xEE, buf[0]) << "nothing written";
        // A null log means that the refusal must be silent.
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log));
        } else {
            EXPECT_TRUE(log_.lines().empty());
        }
        len = c.need;
        EXPECT_EQ(PJ_SUCCESS, c.build(buf, &len));
        EXPECT_EQ(c.need, len);
        EXPECT_EQ(70004, c.build(nullptr, &len));
        EXPECT_EQ(70004, c.build(buf, nullptr));
    }
    pj_size_t len = sizeof(buf);
    EXPECT_EQ(70004, pjmedia_rtcp_build_rtcp_nack(s, buf, &len, seq, 0, 0));
    EXPECT_EQ(70004, pjmedia_rtcp_build_rtcp_pli(NULL, buf, &len));
    EXPECT_EQ(70004, pjmedia_rtcp_build_rtcp_fb_remb(NULL, 1, buf, &len));
}

/* ------------------------------------------------------- classifier */

TEST_F(RtcpFbTest, ClassifierOrsTheKindsOfACompound)
{
    Bytes compound(28, 0);   /* SR without report blocks */
    compound[0] = 0x80;
    compound[1] = 200;
    compound[3] = 6;
    const Bytes sdes = {0x81, 202, 0x00, 0x01, 0x0A, 0x0B, 0x0C, 0x0D};
    compound.insert(compound.end(), sdes.begin(), sdes.end());
    pj_size_t len = sizeof(buf);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_remb(us.s.get(), buf, &len, 1000));
    compound.insert(compound.end(), buf, buf + len);
    pj_uint32_t mask = 0;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_get_pkt_type_mask(compound.data(), compound.size(), &mask,
                                                         PJ_FALSE, 0));
    // 0x1 for the sender report, 0x4 for SDES and 0x40 for REMB.
    EXPECT_EQ(0x45u, mask);

    /* A last packet running past the buffer is not looked at. */
    Bytes cut = compound;
    // The REMB loses its last four bytes while its length field still claims 12, so its bit is
    // missing; the call succeeds with the kinds found before it.
    cut.resize(cut.size() - 4);
    ASSERT_EQ(
        PJ_SUCCESS, pjmedia_rtcp_get_pkt_type_mask(cut.data(), cut.size(), &mask, PJ_FALSE, 0));
    EXPECT_EQ(0x05u, mask);
}

TEST_F(RtcpFbTest, ClassifierKindOfEveryMessage)
{
    End video;
    video.init(kOwn, kPeer, false, true);     /* marks its headers in bit 4 */
    video.s->rx.rtp_pkt = 1;
    const pj_uint16_t seq[] = {5};
    pjmedia_rtcp_session *s = video.s.get();
    using Build = std::function<pj_status_t(void *, pj_size_t *)>;
    struct Case {
        const char *what;
        Build build;
        pj_uint32_t bit;
    } cases[] = {
        {"nack",
            [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_nack(s, b, l, seq, 1, 0); },
            0x100},
        {"nack2",
            [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_nack(s, b, l, seq, 1, 1); },
            0},
        {"pli", [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_pli(s, b, l); }, 0x10},
        {"fir", [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_fir(s, b, l); }, 0x200},
        {"rpsi",
            [&](void *b, pj_size_t *l) {
                return pjmedia_rtcp_build_rtcp_rpsi(s, b, l, 0, 1, PJ_TRUE, 2);
            },
            0},
        {"cc", [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_cc(s, b, l, 1, 1, 1); },
            0x400},
        {"fb remb",
            [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_fb_remb(&s, 1, b, l); },
            0x40},
        {"npsi", [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_npsi(s, b, l); },
            0x8000},
        {"vpafb", [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_vpafb(s, b, l, 1); },
            0},
        {"remb", [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_remb(s, b, l, 1); },
            0x40},
        {"bwe reset",
            [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_remb_rst(s, b, l); }, 0x80},
        {"remb probe",
            [&](void *b, pj_size_t *l) { return pjmedia_rtcp_build_rtcp_remb_probe(s, b, l, 1); },
            0x800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pj_size_t len = sizeof(buf);
        ASSERT_EQ(PJ_SUCCESS, c.build(buf, &len));
        EXPECT_EQ(0x10, buf[0] & 0x10);
        // A dirty start value: kinds without a bit of their own, such as rpsi, must come out as 0.
        pj_uint32_t mask = 0xDEAD;
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_get_pkt_type_mask(buf, len, &mask, PJ_FALSE, 0));
        EXPECT_EQ(c.bit, mask);
    }

    struct Raw { pj_uint8_t b0, pt; pj_bool_t std_fb; pj_uint32_t bit; } raws[] = {
        {0x80, 201, PJ_FALSE, 0x2}, {0x81, 203, PJ_FALSE, 0x8}, {0x80, 207, PJ_FALSE, 0x20},
        {0x80, 204, PJ_FALSE, 0},   {0x8E, 205, PJ_FALSE, 0x1000},
        /* FMT 15 of PT 205 is CC, or transport-wide feedback when it is
         * the standard format byte. */
        {0x8F, 205, PJ_FALSE, 0x400}, {0x8F, 205, PJ_TRUE, 0x1000},
        /* An AFB too short to hold its identifier. */
        {0x8F, 206, PJ_FALSE, 0},
    };
    for (const Raw &r : raws) {
        // 12 bytes end right after the two SSRCs, where an AFB identifier would begin.
        const Bytes b = {r.b0, r.pt, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8};
        pj_uint32_t mask = 0;
        ASSERT_EQ(
            PJ_SUCCESS, pjmedia_rtcp_get_pkt_type_mask(b.data(), b.size(), &mask, r.std_fb, 15));
        EXPECT_EQ(r.bit, mask) << (int)r.pt << "/" << (r.b0 & 0x1F);
    }

    // The first is one byte short of the 8 required; the others have packet types just outside 200
    // to 210.
    const Bytes not_rtcp[] = {
        {0x80, 200, 0, 1, 0, 0, 0},             /* 7 bytes */
        {0x80, 199, 0, 1, 0, 0, 0, 0},
        {0x80, 211, 0, 1, 0, 0, 0, 0},
    };
    for (const Bytes &b : not_rtcp) {
        pj_uint32_t mask = 0xDEAD;
        EXPECT_EQ(70008, pjmedia_rtcp_get_pkt_type_mask(b.data(), b.size(), &mask, PJ_FALSE, 0));
        // The mask is cleared on failure too, so no stale bits reach the caller.
        EXPECT_EQ(0u, mask);
    }
    EXPECT_EQ(70004, pjmedia_rtcp_get_pkt_type_mask(buf, 8, NULL, PJ_FALSE, 0));
}

} // namespace
