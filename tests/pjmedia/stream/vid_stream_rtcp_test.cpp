/*
 * Drives a video stream's RTCP senders and setters and checks what reaches a recording transport:
 * whole packets byte for byte, packet types in order, or the counters and rates left in the RTCP
 * session. The first group of tests works on stream records from the fixture; the second group,
 * lower down, creates streams on a transport chain and also reads the events they post. In both
 * groups time moves by advance_ms, so the one-second rules are tested without waiting. A stream
 * has no session until add_session or an associate call, and several tests check the refusals
 * before that step.
 */
#include "vid_stream_rtcp_fixture.h"

#include <pjmedia/rtcp/rtcp_report.h>
#include <pjmedia/rtcp/rtcp_tf.h>
#include <pjmedia/rtcp/transport_feedback_util.h>

#include <functional>
#include <string>

using namespace vid_rtcp_test;

namespace {

typedef std::vector<pj_uint8_t> Bytes;

// Adds no padding between the parts. Each golden part is already a whole number of 32-bit words,
// so the next one starts on a word boundary, for example 76 + 32 = 108 bytes for kSr and kSdes.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// clang-format off
/* SR after one 1000-byte packet at RTP time 90000, wall clock 1700000000 s,
 * with one 48-byte block for the peer; its second extension word carries
 * the REMB value (512,000 = 0x0007D000). */
const Bytes kSr = {
    0x91, 0xc8, 0x00, 0x12, 0x0a, 0x0b, 0x0c, 0x0d,     /* V=2, video mark, 1 block, PT 200 */
    0xe8, 0xfe, 0x6f, 0x80, 0x00, 0x00, 0x00, 0x00,     /* NTP 1700000000 + 2208988800 */
    0x00, 0x01, 0x5f, 0x90, 0x00, 0x00, 0x00, 0x01,     /* RTP 90000, 1 packet */
    0x00, 0x00, 0x03, 0xe8, 0x01, 0x02, 0x03, 0x04,     /* 1000 octets; block for the peer */
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x07, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00};
// The length word holds 32-bit words minus one: (7 + 1) * 4 = 32 bytes, which are 8 bytes of
// header and SSRC, 2 of item type and length, 18 CNAME characters (0x12) and 4 zeros.
const Bytes kSdes = {
    0x91, 0xca, 0x00, 0x07, 0x0a, 0x0b, 0x0c, 0x0d,
    0x01, 0x12, '0', 'a', '1', 'b', '2', '@', 'k', 'f', '3', 'c', '4', 'd', '5', 'e',
    '.', 'k', 'o', 'm', 0x00, 0x00, 0x00, 0x00};        /* CNAME, end, padding */
// The low five bits of the first byte are 0x11: the 0x10 mark described at the SR plus a count of
// one. The other parts carry the same mark in front of their count or format.
const Bytes kBye = {0x91, 0xcb, 0x00, 0x01, 0x0a, 0x0b, 0x0c, 0x0d};
// 0xce is type 206. Without the 0x10 mark the format is 1, a picture loss indication, and the two
// words after the header are the sender's and the peer's SSRC.
const Bytes kPli = {0x91, 0xce, 0x00, 0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x01, 0x02, 0x03, 0x04};
const Bytes kFir = {                                    /* FMT 4, command sequence 1 */
    0x94, 0xce, 0x00, 0x04, 0x0a, 0x0b, 0x0c, 0x0d, 0x01, 0x02, 0x03, 0x04,
    0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x00, 0x00, 0x01};
// 0x18 is the number of padding bits: 24 bits are the three zero bytes at the end, which bring the
// 5 bytes before them up to two whole words.
const Bytes kRpsi = {                                   /* PT 100, LTR 5, RTP id 0x3333 */
    0x93, 0xce, 0x00, 0x04, 0x0a, 0x0b, 0x0c, 0x0d, 0x01, 0x02, 0x03, 0x04,
    0x18, 0x64, 0x05, 0x33, 0x33, 0x00, 0x00, 0x00};
// 0x9f is the mark plus format 15, application layer feedback. The media SSRC is zero in this kind
// of message, and the two last zeros fill the word begun by the sequence number.
const Bytes kNpsi = {                                   /* id 1, LTR 3 / 0x2222, first 0x0102 */
    0x9f, 0xce, 0x00, 0x05, 0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x00, 0x00, 0x00,
    'N', 'P', 'S', 'I', 0x01, 0x03, 0x22, 0x22, 0x01, 0x02, 0x00, 0x00};
// Generic NACK: a first number and a mask whose bit i stands for that number plus i + 1. The mask
// 0x0002 has bit 1 set, so 0x0102 + 2 = 0x0104 is asked for as well.
const Bytes kNack = {                                   /* 0x0102 and 0x0104 */
    0x91, 0xcd, 0x00, 0x03, 0x0a, 0x0b, 0x0c, 0x0d, 0x01, 0x02, 0x03, 0x04,
    0x01, 0x02, 0x00, 0x02};
// The rate is a plain 32-bit number of bits per second, with no mantissa and exponent: 0x0007D000
// is 512,000, the value golden_stream sets.
const Bytes kRemb = {0x91, 0xd0, 0x00, 0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x07, 0xd0, 0x00};
// Type and format are the same as in kNpsi, so the four letters at offset 12 are what tells these
// two messages apart.
const Bytes kVpAfb = {                                  /* one local pause */
    0x9f, 0xce, 0x00, 0x04, 0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x00, 0x00, 0x00,
    'A', 'V', 'P', 'A', 0x01, 0x00, 0x01, 0x00};
// clang-format on

class VidStreamRtcpTest : public Fixture
{
protected:
    /* A stream of dir with one session that sent one packet and sends a
     * 512 kbps REMB value. */
    pjmedia_vid_stream *golden_stream(unsigned dir)
    {
        pjmedia_vid_stream *s = make(dir);
        pjmedia_rtcp_session *r = add_session(s);
        // Has to be set before the send, because the report copies it into its block; it shows up
        // in kSr as 00 07 d0 00.
        r->rbe_to_send = 512000;
        // A session that has sent nothing reports with an RR (201). This one packet makes it an SR
        // (200) and supplies the RTP time 90000, the packet count 1 and the octet count 1000 found
        // in kSr.
        EXPECT_EQ(pjmedia_rtcp_tx_rtp(r, nullptr, 90000, 1000), PJ_SUCCESS);
        return s;
    }
};

/* Each compound the stream sends, from the sender that sends it, byte for
 * byte, and always under the stream's RTCP mutex. */
TEST_F(VidStreamRtcpTest, GoldenCompounds)
{
    // One way to make the stream send, with the direction it needs and the full packet expected. A
    // new sender is covered by adding a row.
    struct Case
    {
        const char *name;
        unsigned dir;
        // The lambdas capture nothing, so the fixture is handed in for the cases that need its
        // codec, its jitter buffer helpers or its clock.
        std::function<void(VidStreamRtcpTest *, pjmedia_vid_stream *)> send;
        Bytes want;
    } cases[] = {
        {"sr_sdes_periodic", PJMEDIA_VID_STREAM_DIR_ENCODING,
         [](VidStreamRtcpTest *, pjmedia_vid_stream *s) {
             EXPECT_EQ(vid_stream_send_periodic_rtcp(s), PJ_SUCCESS);
         },
         cat({kSr, kSdes})},
        {"pli_0x13", PJMEDIA_VID_STREAM_DIR_DECODING,
         [](VidStreamRtcpTest *, pjmedia_vid_stream *s) {
             // The PLI and FIR senders return the number 1 when a packet went out and 0 when the
             // transport refused it. The RPSI and NPSI senders below return 0 on success, so the
             // two kinds must not be checked alike.
             EXPECT_EQ(vid_stream_send_rtcp_pli(s), 1);
         },
         cat({kSr, kPli})},
        {"fir_0x203", PJMEDIA_VID_STREAM_DIR_DECODING,
         [](VidStreamRtcpTest *, pjmedia_vid_stream *s) {
             EXPECT_EQ(vid_stream_send_rtcp_fir(s), 1);
         },
         cat({kSr, kFir})},
        {"rpsi_0x2003", PJMEDIA_VID_STREAM_DIR_DECODING,
         [](VidStreamRtcpTest *t, pjmedia_vid_stream *s) {
             // The RTP id in the message is read from the codec, not passed as an argument, so it
             // has to be in place before the send. It becomes the 33 33 in kRpsi.
             t->codec_.rtp_id = 0x3333;
             EXPECT_EQ(vid_stream_send_rtcp_rpsi(s, 5), 0);
         },
         cat({kSr, kRpsi})},
        {"npsi_0x8003", PJMEDIA_VID_STREAM_DIR_DECODING,
         [](VidStreamRtcpTest *t, pjmedia_vid_stream *s) {
             // This row sets the switch and expects the NPSI behind a sender report, not alone.
             s->info.strm_param.compound_npsi = 1;
             t->codec_.rtp_id = 0x2222;
             const pj_uint16_t list[] = {0x0102};
             EXPECT_EQ(vid_stream_send_rtcp_npsi(s, PJ_TRUE, 3, list, 1), 0);
         },
         cat({kSr, kNpsi})},
        {"nack_remb_0x140", PJMEDIA_VID_STREAM_DIR_DECODING,
         [](VidStreamRtcpTest *t, pjmedia_vid_stream *s) {
             s->jb = t->make_jb();
             // Leaves holes at 0x0102 and 0x0104, the two numbers that kNack asks for.
             for (int seq : {0x0101, 0x0103, 0x0105})
                 t->put(s->jb, seq);
             t->advance_ms(20);
             // The only row whose packet has no report in front: the NACK comes first and the REMB
             // follows it.
             EXPECT_EQ(vid_stream_request_recovery(s, 0xFFFF, 0x0101, PJ_FALSE), PJ_SUCCESS);
         },
         cat({kNack, kRemb})},
        {"bye_15", PJMEDIA_VID_STREAM_DIR_ENCODING,
         [](VidStreamRtcpTest *, pjmedia_vid_stream *s) {
             EXPECT_EQ(vid_stream_send_rtcp(s, 15, 0, 0, nullptr, 0, 0, PJ_TRUE), PJ_SUCCESS);
         },
         cat({kSr, kSdes, kBye})},
        {"vp_afb_periodic", PJMEDIA_VID_STREAM_DIR_ENCODING,
         [](VidStreamRtcpTest *, pjmedia_vid_stream *s) {
             // Announcing sends nothing by itself. The size check below finds one packet after
             // both calls, so the pause waits for the periodic report and leaves in it.
             EXPECT_EQ(pjmedia_vid_stream_announce_vid_pause(s, 1, PJ_TRUE, 1), PJ_SUCCESS);
             EXPECT_EQ(vid_stream_send_periodic_rtcp(s), PJ_SUCCESS);
         },
         cat({kSr, kSdes, kVpAfb})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_vid_stream *s = golden_stream(c.dir);
        // The transport is shared by all rows while the stream is new for each, so earlier packets
        // are removed to make index 0 the packet of this row.
        tp_.rtcp.clear();
        c.send(this, s);
        ASSERT_EQ(tp_.rtcp.size(), 1u);
        EXPECT_EQ(tp_.rtcp[0], c.want);
        // Counts compounds and not parts: SR, SDES and BYE sent together still add one.
        EXPECT_EQ(s->rtcp[0]->tx->stat.rtcp_pkt, 1);
    }
    // Checked after the loop because clearing the packet list does not touch this counter, so it
    // covers the sends of all rows.
    EXPECT_EQ(tp_.unlocked_sends, 0u);
}

TEST_F(VidStreamRtcpTest, FailuresSendNothingOrLeaveThePartOut)
{
    // One stream serves the whole test, and packets, log lines and counters add up from step to
    // step. Moving a step changes what the later ones find.
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_DECODING);
    EXPECT_EQ(vid_stream_send_rtcp(s, 7, 0, 0, nullptr, 0, 0, PJ_TRUE), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("send_rtcp: no RTCP session associated with this stream"));
    pjmedia_rtcp_session *r = add_session(s);

    /* An empty NACK list builds nothing: that part stays out. */
    r->stat.nack_tx_count = 0;
    // With NACK as the only part requested, leaving it out means an empty packet, and the call
    // fails instead of sending one. The size check further down also proves that nothing went out
    // here.
    EXPECT_EQ(vid_stream_send_rtcp(s, VID_RTCP_NACK, 0, 0, nullptr, 0, 0, PJ_TRUE), PJ_EUNKNOWN);
    EXPECT_TRUE(log_.contains("Error generating RTCP NACK"));
    EXPECT_TRUE(log_.contains("Failed to build any rtcp data."));
    // The same failed part beside a good one: the SDES (202) still goes and the call succeeds, so
    // the return value does not tell that a requested part is absent.
    EXPECT_EQ(vid_stream_send_rtcp(s, VID_RTCP_NACK | VID_RTCP_SDES, 0, 0, nullptr, 0, 0,
                                   PJ_TRUE),
              PJ_SUCCESS);
    ASSERT_EQ(tp_.rtcp.size(), 1u);
    EXPECT_EQ(ko_test::vid_rtcp_types(tp_.rtcp[0]), std::vector<int>{202});

    /* Nothing to report in transport feedback is no error. */
    tfb_store *rx = nullptr;
    tfsb_store *tx = nullptr;
    ASSERT_EQ(tfb_stores_create(pool(), &rx, &tx), PJ_SUCCESS);
    log_.clear();
    // An empty feedback store is treated more mildly than an empty NACK list: the part is left out
    // in the same way, but no error is logged.
    EXPECT_EQ(vid_stream_send_rtcp(s, VID_RTCP_TF | VID_RTCP_SDES, 0, 0, rx, 0, 0, PJ_TRUE),
              PJ_SUCCESS);
    EXPECT_FALSE(log_.contains("Error generating RTCP TF"));

    /* SFU mode sends no reports; a refused send is not counted. */
    s->info.rtcp_fb.sfu_mode = PJ_TRUE;
    // Makes the transport refuse. The sent counter is read before and compared after, so it has to
    // be raised after a successful send and not while the packet is built.
    tp_.fail = PJ_EINVALIDOP;
    const pj_int32_t sent = r->tx->stat.rtcp_pkt;
    EXPECT_EQ(vid_stream_send_rtcp_pli(s), 0);
    EXPECT_EQ(r->tx->stat.rtcp_pkt, sent);
    tp_.fail = PJ_SUCCESS;
    EXPECT_EQ(vid_stream_send_rtcp_pli(s), 1);
    // In the golden row the same call gives SR and PLI. With sfu_mode on, only the 206 part is
    // left.
    EXPECT_EQ(ko_test::vid_rtcp_types(tp_.rtcp.back()), std::vector<int>{206});
    EXPECT_EQ(tfb_stores_destroy(&rx, &tx), PJ_SUCCESS);
}

/* A large feedback message in the middle: each part is built into the
 * room the earlier ones left, whole and in order, within the buffer. */
TEST_F(VidStreamRtcpTest, PartsFollowALargeFeedbackWhole)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_DECODING);
    pjmedia_rtcp_session *r = add_session(s);
    ASSERT_EQ(tfb_stores_create(pool(), &s->tfb_rx, &s->tfb_tx), PJ_SUCCESS);
    // Fills each ring with its own source (0x1000 + k), so the feedback has several of them to
    // report and grows large.
    for (pj_uint32_t k = 0; k < TFB_RING_COUNT; ++k) {
        // Numbers go up by two, 0 to 678, so every other packet is missing. The gaps and the
        // regular arrival steps make the report long.
        for (unsigned i = 0; i < 340; ++i)
            ASSERT_EQ(tfb_store_add_rx_packet(s->tfb_rx, 0x1000 + k, (pj_uint16_t)(i * 2),
                                              (pj_uint64_t)i * 30000 + k * 1000),
                      PJ_SUCCESS);
    }
    const pj_uint32_t flags = VID_RTCP_SR_RR | VID_RTCP_SDES | VID_RTCP_TF | VID_RTCP_NPSI |
                              VID_RTCP_VP_AFB;
    // The store argument is null and yet a 205 part is expected, so the feedback comes from the
    // stream's own tfb_rx, filled above.
    ASSERT_EQ(vid_stream_send_rtcp(s, flags, 0, 0, nullptr, 0, 0, PJ_TRUE), PJ_SUCCESS);
    ASSERT_EQ(tp_.rtcp.size(), 1u);
    const Bytes &pkt = tp_.rtcp[0];
    // Guards the test itself: with a small feedback part the other ones would fit anyway, and the
    // checks below would prove little.
    EXPECT_GT(pkt.size(), 1000u);
    EXPECT_LE(pkt.size(), (size_t)VID_STREAM_RTCP_BUF);
    // Walks from part to part by the length words, (length + 1) * 4 bytes each, so 0x0007 moves 32
    // bytes on. The walk ends exactly at the packet's size only if no part is cut short or
    // followed by loose bytes.
    size_t at = 0;
    while (at + 4 <= pkt.size())
        at += 4 * (((size_t)pkt[at + 2] << 8 | pkt[at + 3]) + 1);
    EXPECT_EQ(at, pkt.size());
    // The report is a 201 because no RTP was sent on this session. The order is that of the
    // building: report, SDES, transport feedback, NPSI, VP_AFB.
    EXPECT_EQ(ko_test::vid_rtcp_types(pkt), (std::vector<int>{201, 202, 205, 206, 206}));
    /* The two engine messages close the packet, NPSI before VP_AFB. */
    EXPECT_EQ(std::string(pkt.end() - 32, pkt.end() - 28), "NPSI");
    // Both names stand at offset 12 of their part. The last part has 20 bytes, so its name begins
    // 8 from the end; the NPSI before it has 24, which puts its name at 20 + 12 = 32 from the end.
    EXPECT_EQ(std::string(pkt.end() - 8, pkt.end() - 4), "AVPA");
    EXPECT_EQ(r->book.npsi_build_fail, 0);
    EXPECT_EQ(tfb_stores_destroy(&s->tfb_rx, &s->tfb_tx), PJ_SUCCESS);
}

/* One report per second; without SDES when the info says so; announced
 * pauses ride on the next reports, counted down. */
TEST_F(VidStreamRtcpTest, PeriodicReportsAndPauseAnnouncements)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    // An ignored call does not start the one-second interval, since the first step below still
    // sends at 0 ms.
    EXPECT_EQ(vid_stream_send_periodic_rtcp(s), PJ_EIGNORED);  /* no session yet */
    add_session(s);
    s->info.rtcp_fb.sr_rr_without_sdes = PJ_TRUE;
    // The last argument is the number of reports that carry the announcement.
    ASSERT_EQ(pjmedia_vid_stream_announce_vid_pause(s, 1, PJ_TRUE, 2), PJ_SUCCESS);
    // With a count of 2, the reports at 0 ms and 1000 ms carry the 206 part and the later ones do
    // not. The call at 999 ms sends nothing and uses up no count. No 202 appears because SDES was
    // switched off above.
    struct Step
    {
        unsigned after_ms;
        std::vector<int> want;          /* empty: nothing sent */
    } steps[] = {
        {0, {201, 206}}, {999, {}}, {1, {201, 206}}, {1000, {201}}, {1500, {201}},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.after_ms);
        advance_ms(st.after_ms);
        const size_t before = tp_.rtcp.size();
        (void)vid_stream_send_periodic_rtcp(s);
        if (st.want.empty()) {
            EXPECT_EQ(tp_.rtcp.size(), before);
        } else {
            ASSERT_EQ(tp_.rtcp.size(), before + 1);
            EXPECT_EQ(ko_test::vid_rtcp_types(tp_.rtcp.back()), st.want);
        }
    }
    s->info.rtcp_fb.sfu_mode = PJ_TRUE;
    // Well past the interval, so the refusal comes from sfu_mode and not from the clock.
    advance_ms(5000);
    EXPECT_EQ(vid_stream_send_periodic_rtcp(s), PJ_EIGNORED);
    /* Only an encoding stream announces its pauses. */
    pjmedia_vid_stream *d = make(PJMEDIA_VID_STREAM_DIR_DECODING);
    EXPECT_EQ(pjmedia_vid_stream_announce_vid_pause(d, 1, PJ_TRUE, 2), PJ_EINVALIDOP);
}

/* An estimator whose estimate the test sets. */
struct FakeBwe
{
    // Must stay the first member: of() casts the bwe_t pointer straight to FakeBwe, which holds
    // only while both start at the same address.
    bwe_t base;
    // Starts with all entries null. An estimator operation that the stream begins to use needs an
    // entry in the constructor, or the call goes through a null pointer.
    bwe_ops ops{};
    pj_uint32_t estimate = BWE_ESTIMATE_NONE;
    unsigned processed = 0;
    static FakeBwe *of(bwe_t *b) { return reinterpret_cast<FakeBwe *>(b); }
    static void process(bwe_t *b) { ++of(b)->processed; }
    static pj_uint32_t get(bwe_t *b) { return of(b)->estimate; }
    // base.op points into this same object, so a copy would keep pointing at the operations of the
    // one it was copied from. The tests hand out the address of a local and do not copy it.
    FakeBwe()
    {
        ops.process = &process;
        ops.get_estimate = &get;
        base.op = &ops;
    }
};

/* REMB goes at once when an estimate drops, else once a second while
 * there is one. */
TEST_F(VidStreamRtcpTest, RembOnDropOrEverySecond)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    pjmedia_rtcp_session *r = add_session(s);
    FakeBwe bwe;
    s->peer_bwe[0] = &bwe.base;
    // The trace: no estimate sends nothing; the first one, 500,000, goes at once; 600,000 after
    // 500 ms is a rise and waits; at 1000 ms it is due; 300,000 is a drop and goes after only 100
    // ms; the same value 100 ms later is neither a drop nor due.
    struct Step
    {
        unsigned after_ms;
        pj_uint32_t estimate;
        bool sent;
    } steps[] = {
        {0, BWE_ESTIMATE_NONE, false}, {0, 500000, true},   {500, 600000, false},
        {500, 600000, true},           {100, 300000, true}, {100, 300000, false},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(testing::Message() << st.after_ms << " " << st.estimate);
        advance_ms(st.after_ms);
        bwe.estimate = st.estimate;
        const size_t before = tp_.rtcp.size();
        (void)vid_stream_send_remb(s);
        EXPECT_EQ(tp_.rtcp.size(), before + (st.sent ? 1 : 0));
        // The session takes on the new value even in steps that send nothing, so a report built in
        // between would carry it.
        if (st.estimate != BWE_ESTIMATE_NONE) {
            EXPECT_EQ(r->rbe_to_send, st.estimate);
        }
    }
    // The estimator is run on each of the six calls, including those without an estimate and those
    // that send nothing.
    EXPECT_EQ(bwe.processed, 6u);
    EXPECT_EQ(ko_test::vid_rtcp_types(tp_.rtcp.back()), std::vector<int>{208});
    s->info.run_bwe_on_sender_side = PJ_TRUE;
    advance_ms(2000);
    EXPECT_EQ(vid_stream_send_remb(s), PJ_EIGNORED);
}

/* A report refreshes the REMB value from the receive-side estimator,
 * capped by the receive throttle. */
TEST_F(VidStreamRtcpTest, ReportsCarryTheEstimateUnderTheThrottle)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_DECODING);
    pjmedia_rtcp_session *r = add_session(s);
    FakeBwe bwe;
    // A decoding stream's own estimator sits in bwe. The REMB test above uses peer_bwe, which has
    // one place for each session.
    s->bwe = &bwe.base;
    struct Case
    {
        // The rows share one session, so their order counts: the second row expects the value left
        // by the first. The throttle is in kbps and the estimate in bits per second, so 1000 caps
        // 2,000,000 at 1,000,000 and lets 800,000 through.
        pj_uint32_t estimate;
        pj_bool_t throttle;
        pj_uint32_t want;
    } cases[] = {
        {2000000, PJ_FALSE, 2000000},
        {BWE_ESTIMATE_NONE, PJ_FALSE, 2000000}, /* none keeps the last */
        {2000000, PJ_TRUE, 1000000},
        {800000, PJ_TRUE, 800000},
    };
    s->info.strm_param.rx_br_max_throttled_kbps = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.estimate);
        bwe.estimate = c.estimate;
        s->info.strm_param.enable_rx_br_throtlling = c.throttle;
        ASSERT_EQ(vid_stream_send_rtcp(s, VID_RTCP_SR_RR, 0, 0, nullptr, 0, 0, PJ_TRUE),
                  PJ_SUCCESS);
        EXPECT_EQ(r->rbe_to_send, c.want);
    }
    /* Estimation on the sender side leaves the value alone. */
    s->info.run_bwe_on_sender_side = PJ_TRUE;
    // Lies under the cap that is still on, so it would be taken over if the estimator were asked.
    bwe.estimate = 100000;
    ASSERT_EQ(vid_stream_send_rtcp(s, VID_RTCP_SR_RR, 0, 0, nullptr, 0, 0, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(r->rbe_to_send, 800000u);
}

TEST_F(VidStreamRtcpTest, SettersNeedTheirSession)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    // The loss-rate setter ignores a stream without a session, while the other three report an
    // invalid operation.
    EXPECT_EQ(pjmedia_vid_stream_set_tf_loss_rate(s, 0.25f), PJ_EIGNORED);
    EXPECT_EQ(pjmedia_vid_stream_set_and_send_flow_control_params(s, 1, 2, 3), PJ_EINVALIDOP);
    EXPECT_EQ(pjmedia_vid_stream_set_peer_flow_control_params(s, 1, 2, 3), PJ_EINVALIDOP);
    EXPECT_EQ(pjmedia_vid_stream_set_ignore_rtcp_rr(s, PJ_TRUE), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("Stream is null (0) or no RTCP sessions"));

    pjmedia_rtcp_session *r = add_session(s);
    EXPECT_EQ(pjmedia_vid_stream_set_tf_loss_rate(s, 0.25f), PJ_SUCCESS);
    EXPECT_FLOAT_EQ(r->tf.built_plr, 0.25f);
    EXPECT_EQ(pjmedia_vid_stream_set_and_send_flow_control_params(s, 300000, 640, 15),
              PJ_SUCCESS);
    // The stream's own limits are kept in the sending half of the session, what the peer asked for
    // in its statistics.
    EXPECT_EQ(r->tx->fc_bitrate, 300000u);
    EXPECT_EQ(r->tx->fc_max_width, 640u);
    EXPECT_EQ(r->tx->fc_fps, 15u);
    EXPECT_EQ(pjmedia_vid_stream_set_peer_flow_control_params(s, 200000, 320, 10), PJ_SUCCESS);
    EXPECT_EQ(r->stat.peer_fc_bitrate, 200000u);
    // A second session makes it unclear which peer the values belong to, so the call that has just
    // worked is refused.
    add_session(s, "rtcp1");
    EXPECT_EQ(pjmedia_vid_stream_set_peer_flow_control_params(s, 1, 2, 3), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("pjmedia_vid_stream_set_peer_flow_control_params: more than one "
                              "peer"));
}

/* With the switch on, a received RR no longer moves what the peer
 * reported. */
TEST_F(VidStreamRtcpTest, IgnoredReceiverReports)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    pjmedia_rtcp_session *r = add_session(s);
    // clang-format off
    Bytes rr = {0x81, 0xc9, 0x00, 0x0d, 0x01, 0x02, 0x03, 0x04,     /* RR from the peer */
                0x0a, 0x0b, 0x0c, 0x0d, 0x40, 0x00, 0x00, 0x05};    /* our block: 1/4 lost */
    // clang-format on
    rr.resize(56, 0);
    // The ignoring round has to come first, while the fraction is still 0. After the other round
    // it would be 0x40 already, and an ignored report could not be told from an accepted one. 0x40
    // is 64/256, one quarter.
    struct Case
    {
        pj_bool_t ignore;
        pj_uint32_t fraction;
    } cases[] = {{PJ_TRUE, 0}, {PJ_FALSE, 0x40}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ignore);
        ASSERT_EQ(pjmedia_vid_stream_set_ignore_rtcp_rr(s, c.ignore), PJ_SUCCESS);
        // A fresh copy for each round, so both get the same 56 bytes, (0x0d + 1) * 4, whatever the
        // parser does to its buffer.
        Bytes pkt = rr;
        (void)pjmedia_rtcp_rx_rtcp(r, pkt.data(), pkt.size(), 0, 0, 1);
        EXPECT_EQ(r->stat.peer.fraction_lost, c.fraction);
    }
    EXPECT_TRUE(log_.contains("Vid_dis: Setting ignore RTCP RR to 1 "));
}

struct FakeSender
{
    // First member for the same reason as in FakeBwe: take() casts the base pointer back to the
    // whole object.
    sender_bwe_t base;
    sender_bwe_ops ops{};
    unsigned takes = 0;
    pj_uint32_t probed = 0, lower = 0, upper = 0;
    static void take(sender_bwe_t *b, pj_uint32_t p, pj_uint32_t l, pj_uint32_t u)
    {
        FakeSender *f = reinterpret_cast<FakeSender *>(b);
        ++f->takes;
        f->probed = p;
        f->lower = l;
        f->upper = u;
    }
    FakeSender()
    {
        ops.take_probed_bwe = &take;
        base.op = &ops;
    }
};

/* A probed estimate reaches the sender estimator only after a cluster was
 * sent, once. */
TEST_F(VidStreamRtcpTest, ProbedBitrateNeedsASentCluster)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    FakeSender sender;
    // Three refusals in the order of the checks: no probing controller is ignored, a controller
    // without a session is an invalid operation, and a session without a new probed estimate is
    // ignored again.
    EXPECT_EQ(pjmedia_vid_stream_set_probed_bitrate(s, &sender.base, 1, 2), PJ_EIGNORED);
    vid_rc_params_t rc{};
    rc.enable_bitrate_probing = 1;
    // One packet is enough for a cluster, which is why the single probe reported further down
    // completes it.
    rc.bitrate_probing_min_pkts_for_cluster = 1;
    ASSERT_EQ(probing_controller_create(pool(), &rc, &s->probing), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_stream_set_probed_bitrate(s, &sender.base, 1, 2), PJ_EINVALIDOP);
    pjmedia_rtcp_session *r = add_session(s);
    EXPECT_EQ(pjmedia_vid_stream_set_probed_bitrate(s, &sender.base, 1, 2), PJ_EIGNORED);

    /* A new estimate while the cluster is still out: dropped. */
    r->stat.rbe_probe = 1;
    r->stat.peer_rbe = 900000;
    // Starting the cluster without reporting a sent probe keeps it open during the next call.
    ASSERT_EQ(probing_controller_start_cluster(s->probing, 900000), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_stream_set_probed_bitrate(s, &sender.base, 1, 2), PJ_SUCCESS);
    EXPECT_EQ(sender.takes, 0u);
    // The mark is cleared although the estimate was dropped, so an estimate that came too early
    // does not turn up again once the cluster has ended.
    EXPECT_EQ(r->stat.rbe_probe, 0);

    ASSERT_EQ(probing_controller_on_probe_sent(s->probing, 1000), PJ_SUCCESS);
    ASSERT_EQ(probing_controller_end_cluster(s->probing), PJ_SUCCESS);
    r->stat.rbe_probe = 1;
    // Passes on the 900,000 still held in peer_rbe, with the caller's bounds unchanged. It also
    // uses up the mark, so the identical call after it is ignored.
    EXPECT_EQ(pjmedia_vid_stream_set_probed_bitrate(s, &sender.base, 100, 200), PJ_SUCCESS);
    EXPECT_EQ(sender.takes, 1u);
    EXPECT_EQ(sender.probed, 900000u);
    EXPECT_EQ(sender.lower, 100u);
    EXPECT_EQ(sender.upper, 200u);
    EXPECT_EQ(pjmedia_vid_stream_set_probed_bitrate(s, &sender.base, 100, 200), PJ_EIGNORED);

    add_session(s, "rtcp1");
    EXPECT_EQ(pjmedia_vid_stream_set_probed_bitrate(s, &sender.base, 1, 2), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("set_probed_bitrate: validate probing for group call"));
    EXPECT_EQ(probing_controller_destroy(s->probing), PJ_SUCCESS);
    // The controller is gone, so the stream must not keep a pointer that its own cleanup could
    // follow.
    s->probing = nullptr;
}

/* Without a session the feedback has nobody to go to: the stores are
 * emptied instead. */
TEST_F(VidStreamRtcpTest, TransportFeedbackWithoutSessionResetsTheStores)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_DECODING);
    ASSERT_EQ(tfb_stores_create(pool(), &s->tfb_rx, &s->tfb_tx), PJ_SUCCESS);
    ASSERT_EQ(tfb_store_add_rx_packet(s->tfb_rx, 0x1000, 1, 30000), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_stream_send_transport_feedback(s, s->tfb_rx), PJ_SUCCESS);
    EXPECT_TRUE(tp_.rtcp.empty());
    pjmedia_rtcp_session *r = add_session(s);
    pj_uint8_t buf[256];
    pj_size_t len = sizeof(buf);
    // The builder shows that the store is empty: the packet added before would have given it
    // something to report. It needs a session, so one is added only after the send without one.
    EXPECT_EQ(pjmedia_rtcp_build_rtcp_tf(r, buf, &len, s->tfb_rx), PJ_EIGNORED);

    ASSERT_EQ(tfb_store_add_rx_packet(s->tfb_rx, 0x1000, 2, 60000), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_stream_send_transport_feedback(s, s->tfb_rx), PJ_SUCCESS);
    ASSERT_EQ(tp_.rtcp.size(), 1u);
    EXPECT_EQ(ko_test::vid_rtcp_types(tp_.rtcp[0]), std::vector<int>{205});
    EXPECT_EQ(tfb_stores_destroy(&s->tfb_rx, &s->tfb_tx), PJ_SUCCESS);
}

struct SfuHook
{
    // The hook is a plain function without user data, so its recorded key and its result are held
    // in statics. They outlive a test case and are reset in each round of the loop.
    static std::string &key()
    {
        static std::string k;
        return k;
    }
    static pj_status_t &result()
    {
        static pj_status_t r = PJ_SUCCESS;
        return r;
    }
    static pj_status_t fn(ko_vorn_mcs_t *, const char *peer, pj_uint32_t *rtt_ms)
    {
        key() = peer;
        *rtt_ms = 180;
        // The round trip is written before a failure is returned, so the ENOTFOUND row also proves
        // that the stream leaves the 180 alone when the hook fails.
        return result();
    }
};

/* In SFU mode the round trip is the forwarding server's end-to-end one,
 * asked for by the peer's text (decoding) or the session's name
 * (encoding); otherwise, or when it has none, the session's. */
TEST_F(VidStreamRtcpTest, RttFromTheSfuHookOrTheSession)
{
    ASSERT_EQ(pjmedia_vid_stream_set_sfu_rtt_hook(&SfuHook::fn), PJ_SUCCESS);
    // The stream needs a non-null mcs for the hook. Only the address is used, since the hook here
    // does not look at it.
    int mcs_dummy = 0;
    struct Case
    {
        unsigned dir;
        pj_bool_t sfu;
        pj_status_t hook;
        // Who the hook was asked about. Empty means that it was not called, as in the row without
        // SFU mode.
        const char *key;
        pj_uint32_t want_last;
    } cases[] = {
        {PJMEDIA_VID_STREAM_DIR_DECODING, PJ_TRUE, PJ_SUCCESS, kPeer, 180000},
        {PJMEDIA_VID_STREAM_DIR_ENCODING, PJ_TRUE, PJ_SUCCESS, "rtcp0", 180000},
        {PJMEDIA_VID_STREAM_DIR_DECODING, PJ_TRUE, PJ_ENOTFOUND, kPeer, 42000},
        {PJMEDIA_VID_STREAM_DIR_DECODING, PJ_FALSE, PJ_SUCCESS, "", 42000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dir << c.sfu << c.hook);
        pjmedia_vid_stream *s = make(c.dir);
        pjmedia_rtcp_session *r = add_session(s);
        // Three different values, so that a mix-up of last, maximum and average is seen.
        r->stat.rtt.last = 42000;
        r->stat.rtt.max = 50000;
        r->stat.rtt_avg_us = 40000;
        s->info.rtcp_fb.sfu_mode = c.sfu;
        s->mcs = reinterpret_cast<ko_vorn_mcs_t *>(&mcs_dummy);
        SfuHook::key().clear();
        SfuHook::result() = c.hook;
        pj_uint32_t avg = 0, last = 0, max = 0;
        EXPECT_EQ(vid_stream_get_rtt(s, &avg, &last, &max), PJ_SUCCESS);
        EXPECT_EQ(SfuHook::key(), c.key);
        EXPECT_EQ(last, c.want_last);
        // The hook gives one number in milliseconds, and all three results take it in
        // microseconds: 180 * 1000 = 180000.
        EXPECT_EQ(avg, c.want_last == 180000 ? 180000u : 40000u);
        EXPECT_EQ(max, c.want_last == 180000 ? 180000u : 50000u);
    }
    // The hook is set for the whole process and not for one stream, so it is removed for the tests
    // that follow.
    EXPECT_EQ(pjmedia_vid_stream_set_sfu_rtt_hook(nullptr), PJ_SUCCESS);
}

} // namespace

#include "ko_test_vid_stream.h"

#include <chrono>
#include <condition_variable>

namespace {

/* The events a stream posts, as its subscribers see them. */
struct PostedEvents
{
    // Guards the list, which the event thread fills while the test thread reads it.
    std::mutex mx;
    std::condition_variable cv;
    std::vector<pjmedia_event> seen;

    static pj_status_t on_event(pjmedia_event *ev, void *user)
    {
        PostedEvents *p = static_cast<PostedEvents *>(user);
        std::lock_guard<std::mutex> g(p->mx);
        // Stored by value, because the pointer is valid only during the callback.
        p->seen.push_back(*ev);
        p->cv.notify_all();
        return PJ_SUCCESS;
    }
    /* The first event of type; the event thread is given a bound. */
    bool wait_for(pjmedia_event_type type, pjmedia_event *out)
    {
        std::unique_lock<std::mutex> g(mx);
        // Searches the whole list each time, so an event that came before the wait began is found
        // too. After ten seconds without one it returns false and leaves *out as it was.
        return cv.wait_for(g, std::chrono::seconds(10), [&] {
            for (const pjmedia_event &e : seen) {
                if (e.type == type) {
                    *out = e;
                    return true;
                }
            }
            return false;
        });
    }
};

class VidStreamRtcpRealTest : public ko_test::VideoStreamTest
{
protected:
    void advance_ms(pj_uint64_t ms) { ticks() += ticks_of_ms(ms); }
    void SetUp() override
    {
        VideoStreamTest::SetUp();
        // The clock starts well above zero, and it is set before the stream is created, so no time
        // stamp is taken from another clock.
        ticks() = ticks_of_ms(1000000);
        ASSERT_EQ(meter_clock_set(&fake_meter_clock), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_rtcp_set_wall_clock(&fake_wall), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // The stream goes first, still on the test clocks. The real ones come back only when
        // nothing here can read them.
        VideoStreamTest::TearDown();
        (void)pjmedia_rtcp_set_wall_clock(nullptr);
        (void)meter_clock_set(nullptr);
    }
};

/* A created encoding stream's first report, through the splitter to the
 * member transport: RR (nothing sent yet) and SDES. */
TEST_F(VidStreamRtcpRealTest, CreatedStreamReportsThroughTheChain)
{
    pjmedia_vid_stream *s = make_stream(info(PJMEDIA_VID_STREAM_DIR_ENCODING));
    ASSERT_NE(s, nullptr);
    // Gives the stream the CNAME spelled out in the expected SDES.
    std::snprintf(s->cname, sizeof(s->cname), "%s", kCname);
    pjmedia_rtcp_session *r = rtcp_.make(s, ko_test::kVidPeer);
    ASSERT_NE(r, nullptr);
    r->peer_ssrc = kPeerSsrc;
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, r, nullptr), PJ_SUCCESS);
    ASSERT_EQ(vid_stream_send_periodic_rtcp(s), PJ_SUCCESS);
    std::vector<std::vector<pj_uint8_t>> got;
    {
        // The capture has its own mutex, so the packets are copied under it and compared without
        // it.
        std::lock_guard<std::mutex> g(chain_.capture.mx);
        got = chain_.capture.rtcp;
    }
    // clang-format off
    Bytes rr = {0x91, 0xc9, 0x00, 0x0d, 0x0a, 0x0a, 0x0a, 0x01,     /* RR, one block */
                0x01, 0x02, 0x03, 0x04};                            /* for the peer */
    // (0x0d + 1) * 4 = 56 bytes: 8 of header and SSRC and one 48-byte block. The SR at the top is
    // 20 bytes longer because of its sender information.
    rr.resize(56, 0);                                               /* nothing yet, no REMB */
    const Bytes sdes = {
        0x91, 0xca, 0x00, 0x07, 0x0a, 0x0a, 0x0a, 0x01,
        0x01, 0x12, '0', 'a', '1', 'b', '2', '@', 'k', 'f', '3', 'c', '4', 'd', '5', 'e',
        '.', 'k', 'o', 'm', 0x00, 0x00, 0x00, 0x00};
    // clang-format on
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], cat({rr, sdes}));
    /* Within the second nothing more goes. */
    advance_ms(999);
    EXPECT_EQ(vid_stream_send_periodic_rtcp(s), PJ_EIGNORED);
}


/* An encoding-only stream with the downlink pause switch tells the link
 * quality of each session with every report. */
TEST_F(VidStreamRtcpRealTest, ReportsPostLinkQuality)
{
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
    // Set before creation, so the stream is made with the switch on.
    si.enable_dl_vid_pause = PJ_TRUE;
    pjmedia_vid_stream *s = make_stream(si);
    ASSERT_NE(s, nullptr);
    PostedEvents events;
    ASSERT_EQ(pjmedia_event_subscribe(evt_mgr_, &PostedEvents::on_event, &events, s),
              PJ_SUCCESS);
    pjmedia_rtcp_session *a = rtcp_.make(s, "peer-a");
    pjmedia_rtcp_session *b = rtcp_.make(s, "peer-b");
    ASSERT_TRUE(a && b);
    a->peer_ssrc = 0x1111;
    b->peer_ssrc = 0x2222;
    // The fraction is in 256ths: 64/256 gives the 0.25 expected in loss_tx.
    a->stat.peer.fraction_lost = 64;
    b->stat.rtt.last = 30000;
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, a, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, b, nullptr), PJ_SUCCESS);
    ASSERT_EQ(vid_stream_send_periodic_rtcp(s), PJ_SUCCESS);
    pjmedia_event ev;
    // The event is delivered on another thread, so it may not be there yet when the send returns.
    ASSERT_TRUE(events.wait_for(PJMEDIA_EVENT_PSLQ, &ev));
    vid_stream_pslq_event q;
    // Copied out, since the event's data is a plain byte buffer and may not be aligned for the
    // struct.
    std::memcpy(&q, ev.data.buf, sizeof(q));
    EXPECT_EQ(q.one, 1u);
    EXPECT_EQ(q.link[0].valid, 1u);
    EXPECT_EQ(q.link[0].peer_ssrc, 0x1111u);
    EXPECT_FLOAT_EQ(q.link[0].loss_tx, 0.25f);
    EXPECT_EQ(q.link[1].peer_ssrc, 0x2222u);
    EXPECT_EQ(q.link[1].rtt_last, 30000);
    EXPECT_EQ(q.link[1].end, -1);
    // The links follow the order in which the sessions were associated, and the first unused place
    // is marked as not valid.
    EXPECT_EQ(q.link[2].valid, 0u);
    // Needs the same function, user pointer and publisher as the subscription, and has to happen
    // before events goes out of scope.
    EXPECT_EQ(pjmedia_event_unsubscribe(evt_mgr_, &PostedEvents::on_event, &events, s),
              PJ_SUCCESS);
}

} // namespace
