/*
 * Checks when a decoding video stream asks its peer for repair, by a new key frame, a held
 * reference or a resend, and how often it may ask. Each test builds streams on the fixture's fake
 * clock, writes the stream state that the decision reads, moves the clock and calls a decision or
 * sender function. The result is read back from its return code, the counters, the log and the
 * packets the capture transport kept. Streams are fresh per case, but the codec parameter, codec
 * and transport are shared by the streams of a test, so a value set for one case stays until it is
 * overwritten.
 */
#include "vid_stream_rtcp_fixture.h"

#include <functional>
#include <string>

using namespace vid_rtcp_test;

namespace {

// Adds to the fixture a one-session stream builder, a clock reader and a parser for what was sent.
// The members are public because the case tables reach stream state from lambdas.
class VidStreamRepairTest : public Fixture
{
public:
    /* A decoding stream with one session. */
    pjmedia_vid_stream *decoding()
    {
        // The stream comes with the fixture's 400 ms key-frame throttle and NACK enabled, which
        // the thresholds in the tests below build on.
        pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_DECODING);
        add_session(s);
        return s;
    }
    // Reads the stream code's own clock, so a stamp made from it can be compared with those the
    // senders write. The fixture starts that clock at 1,000,000 ms, so a stamp taken here is not
    // zero.
    pj_int64_t now_ms() { return (pj_int64_t)vid_stream_now_ms(); }
    /* The feedback FMTs (PT 206) of the last compound sent, in order. */
    std::vector<int> psfb_fmts()
    {
        std::vector<int> out;
        // With nothing captured the list is empty, which is how a case that must send nothing is
        // matched.
        if (tp_.rtcp.empty())
            return out;
        const std::vector<pj_uint8_t> &p = tp_.rtcp.back();
        size_t at = 0;
        // A four-byte header must remain before it is read, since the type and length bytes are
        // taken from it.
        while (at + 4 <= p.size()) {
            if (p[at + 1] == 206)
                out.push_back(p[at] & 0x0F);   /* bit 4 is the video mark */
            // The RTCP length field counts 32-bit words less one, so a length of 2 moves on 4 * (2
            // + 1) = 12 bytes to the next packet of the compound.
            at += 4 * (((size_t)p[at + 2] << 8 | p[at + 3]) + 1);
        }
        return out;
    }
};

/* Each throttle type against its own event and threshold. */
TEST_F(VidStreamRepairTest, ThrottleTypesAndTheirClocks)
{
    struct Case
    {
        const char *name;
        int type;
        std::function<void(pjmedia_vid_stream *, pj_int64_t)> stamp;   /* an event at t */
        // Time from the stamp to the question. The limit itself is already free: 399 ms after an
        // answered FIR still waits, 400 ms does not.
        pj_int64_t ago_ms;
        int want;
    } cases[] = {
        {"pli_received_250ms_after_key", VID_THROTTLE_PLI_RECEIVED,
         [](pjmedia_vid_stream *s, pj_int64_t t) { s->tx.last_key_ms = (pj_uint64_t)t; }, 250,
         1},
        {"pli_received_400ms_after_key", VID_THROTTLE_PLI_RECEIVED,
         [](pjmedia_vid_stream *s, pj_int64_t t) { s->tx.last_key_ms = (pj_uint64_t)t; }, 400,
         0},
        {"fir_received_399ms_after_answer", VID_THROTTLE_FIR_RECEIVED,
         [](pjmedia_vid_stream *s, pj_int64_t t) { s->rc.last_fir_answered_ms = t; }, 399, 1},
        {"fir_received_400ms_after_answer", VID_THROTTLE_FIR_RECEIVED,
         [](pjmedia_vid_stream *s, pj_int64_t t) { s->rc.last_fir_answered_ms = t; }, 400, 0},
        {"local_request_100ms_after", VID_THROTTLE_LOCAL_REQUEST,
         [](pjmedia_vid_stream *s, pj_int64_t t) { s->rc.last_key_request_ms = t; }, 100, 1},
        {"local_request_never", VID_THROTTLE_LOCAL_REQUEST,
         [](pjmedia_vid_stream *s, pj_int64_t) { s->rc.last_key_request_ms = -1; }, 0, 0},
        {"send_fir_never", VID_THROTTLE_SEND_FIR, [](pjmedia_vid_stream *, pj_int64_t) {}, 0,
         0},
        {"send_pli_never", VID_THROTTLE_SEND_PLI, [](pjmedia_vid_stream *, pj_int64_t) {}, 0,
         0},
        {"undefined_type", 7, [](pjmedia_vid_stream *, pj_int64_t) {}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream per case keeps one row's stamp from throttling the next.
        pjmedia_vid_stream *s = decoding();
        // The stamp has to come before the clock moves, so that the event is exactly ago_ms old
        // when the question is asked.
        c.stamp(s, now_ms());
        advance_ms((pj_uint64_t)c.ago_ms);
        pj_int64_t elapsed = 0;
        EXPECT_EQ(vid_stream_should_throttle_key_frame(s, c.type, &elapsed), c.want);
        // Rows with ago_ms 0 have no past event to measure from, so their elapsed value is not
        // compared.
        if (c.type <= VID_THROTTLE_LOCAL_REQUEST && c.ago_ms) {
            EXPECT_EQ(elapsed, c.ago_ms);
        }
    }
    EXPECT_TRUE(log_.contains("Undefined key frame throttle type, 7"));
    /* No session: always wait. */
    pjmedia_vid_stream *lone = make(PJMEDIA_VID_STREAM_DIR_DECODING);
    EXPECT_EQ(vid_stream_should_throttle_key_frame(lone, VID_THROTTLE_SEND_PLI, nullptr), 1);
    EXPECT_TRUE(log_.contains("should_throttle_key_frame: no RTCP session"));
}

/* The senders on the clock: the first of each goes at once; PLI and RPSI
 * share one stamp; FIR has its own 400 ms. */
TEST_F(VidStreamRepairTest, SendersUnderTheThrottle)
{
    pjmedia_vid_stream *s = decoding();
    const auto rpsi = [](pjmedia_vid_stream *x) { return vid_stream_send_rtcp_rpsi(x, 1); };
    struct Step
    {
        // Counted from the previous step, so the steps run on one timeline: the PLIs are tried at
        // 0, 250, 400 and 1100 ms, the FIRs at 0, 400, 799 and 800 ms.
        unsigned after_ms;
        std::function<int(pjmedia_vid_stream *)> send;
        // The codes differ by sender: PLI and FIR return 1 when sent and 0 when held back, while
        // RPSI returns 0 when sent and 3 when held back.
        int want;
        bool sent;
    } steps[] = {
        {0, vid_stream_send_rtcp_pli, 1, true},
        {0, vid_stream_send_rtcp_fir, 1, true},
        {250, vid_stream_send_rtcp_pli, 0, false},
        {150, vid_stream_send_rtcp_pli, 1, true},   /* 400 ms after the first */
        {0, rpsi, 3, false},
        {0, vid_stream_send_rtcp_fir, 1, true},     /* 400 ms after the first FIR */
        {399, vid_stream_send_rtcp_fir, 0, false},
        {1, vid_stream_send_rtcp_fir, 1, true},
        {0, rpsi, 0, true},
        {300, vid_stream_send_rtcp_pli, 0, false},  /* the RPSI took the PLI stamp */
    };
    int i = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(i++);
        advance_ms(st.after_ms);
        // The packet count is compared around each call, so a sender that reports success without
        // sending, or sends while reporting a wait, is caught.
        const size_t before = tp_.rtcp.size();
        EXPECT_EQ(st.send(s), st.want);
        EXPECT_EQ(tp_.rtcp.size(), before + (st.sent ? 1 : 0));
    }
    // The steps held back must not count: four PLI attempts give 2, four FIR attempts 3 and two
    // RPSI attempts 1.
    EXPECT_EQ(s->rc.pli_sent, 2u);
    EXPECT_EQ(s->rc.fir_sent, 3u);
    EXPECT_EQ(s->rc.rpsi_sent, 1u);
    EXPECT_TRUE(s->dc.waiting_ltrp_after_rpsi);
    EXPECT_TRUE(log_.contains("sending RTCP PLI for the first time"));
    EXPECT_TRUE(log_.contains("sending RTCP PLI, time since last PLI request 400 ms"));
    EXPECT_TRUE(log_.contains("sending RTCP FIR for the first time"));
}

// Walks the RPSI return codes in turn: 4 without a session, 1 when the codec cannot hold the
// reference, 2 when the transport refuses, 0 when sent.
TEST_F(VidStreamRepairTest, RpsiCodes)
{
    pjmedia_vid_stream *lone = make(PJMEDIA_VID_STREAM_DIR_DECODING);
    EXPECT_EQ(vid_stream_send_rtcp_rpsi(lone, 1), 4);
    pjmedia_vid_stream *s = decoding();
    codec_.result = PJ_ENOTFOUND;
    EXPECT_EQ(vid_stream_send_rtcp_rpsi(s, 2), 1);
    EXPECT_TRUE(log_.contains("Trying to send RPSI but LTR with index 2"));
    codec_.result = PJ_SUCCESS;
    tp_.fail = PJ_EINVALIDOP;
    EXPECT_EQ(vid_stream_send_rtcp_rpsi(s, 2), 2);
    tp_.fail = PJ_SUCCESS;
    s->info.strm_param.prevent_rr_sr_on_rpsi = 1;
    s->dc.key_seen = PJ_TRUE;
    // The clock has not moved since the two failed attempts, so success here shows that a failure
    // does not take the throttle stamp.
    EXPECT_EQ(vid_stream_send_rtcp_rpsi(s, 2), 0);
    // With prevent_rr_sr_on_rpsi set the feedback goes alone, with no report packet in front of
    // it.
    EXPECT_EQ(ko_test::vid_rtcp_types(tp_.rtcp.back()), std::vector<int>{206});
    // Sending an RPSI clears the mark that a key frame was seen, which is why it was set by hand
    // above.
    EXPECT_FALSE(s->dc.key_seen);
    EXPECT_EQ(s->dc.last_rpsi_ms, (pj_uint64_t)now_ms());
}

/* The RTT-driven threshold with the LTR setting, else the codec's. */
TEST_F(VidStreamRepairTest, KeyFrameThresholdFollowsTheRtt)
{
    struct Case
    {
        pj_int32_t ltrp_setting;
        // In microseconds. With the LTR setting on, 200 ms gives 300 ms, one and a half round
        // trips; 50 ms would give 75 and is raised to 100, and 400 ms would give 600 and is cut to
        // 400.
        int rtt_us;
        pj_uint32_t codec_default;
        pj_uint32_t want;
    } cases[] = {
        {1, 200000, 400, 300}, {1, 50000, 400, 100},  {1, 400000, 400, 400},
        {1, 0, 400, 100},      {0, 200000, 400, 400}, {0, 200000, 1000, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ltrp_setting << " " << c.rtt_us);
        pjmedia_vid_stream *s = decoding();
        // The parameter block is shared by the streams of the test, so each row has to write this
        // setting again.
        param_.common_param.ltrp_setting = c.ltrp_setting;
        s->keyframe_throttle_ms = c.codec_default;
        s->rtcp[0]->stat.rtt.last = c.rtt_us;
        EXPECT_EQ(vid_stream_get_key_frame_throttle_threshold(s), c.want);
    }
    pjmedia_vid_stream *lone = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    // Without a session there is no round trip to use, and the answer is 1000 ms even though the
    // stream's own throttle is 400. Two sessions give the same.
    EXPECT_EQ(vid_stream_get_key_frame_throttle_threshold(lone), 1000u);
    add_session(lone, "a");
    add_session(lone, "b");
    EXPECT_EQ(vid_stream_get_key_frame_throttle_threshold(lone), 1000u);
}

/* An estimator whose estimate the test sets. */
struct FakeBwe
{
    // Has to stay the first member: get() casts the bwe_t pointer straight back to FakeBwe.
    bwe_t base;
    bwe_ops ops{};
    pj_uint32_t estimate = BWE_ESTIMATE_NONE;
    static pj_uint32_t get(bwe_t *b) { return reinterpret_cast<FakeBwe *>(b)->estimate; }
    FakeBwe()
    {
        ops.get_estimate = &get;
        // Points into this same object, so a copy would still use the operations of the original.
        base.op = &ops;
    }
};

/* PLI once more packets are missing than a fraction of the last key frame
 * or than one round trip carries. */
TEST_F(VidStreamRepairTest, PliOrNackByTheMissingCount)
{
    struct Case
    {
        const char *name;
        unsigned missing;
        pj_uint32_t key_pkts, ltrp_pkts;
        pj_bool_t blend;
        int rtt_us;
        pj_uint32_t estimate;
        pj_bool_t nack;
        pj_int32_t ltrp_setting;
        pj_int32_t pct;
        int want;
        // A PLI needs more than this many missing. With 20 key-frame packets at 50 percent it is
        // 10, so 11 asks; blended half and half with 4 LTRP packets the base is 12 and the
        // threshold 6. At 2 Mbps and 200 ms a round trip carries 50,000 bytes, expected as 34
        // packets, and the larger figure wins over 10.
        unsigned want_thr;
    } cases[] = {
        {"nothing_missing", 0, 20, 0, 0, 0, 0, 1, 0, 50, 0, 0},
        {"nack_off", 3, 20, 0, 0, 0, 0, 0, 0, 50, 1, 0},
        {"no_reference_five", 5, 0, 0, 0, 0, 0, 1, 0, 50, 0, 5},
        {"no_reference_six", 6, 0, 0, 0, 0, 0, 1, 0, 50, 1, 5},
        {"half_the_key_frame", 11, 20, 0, 0, 0, 0, 1, 0, 50, 1, 10},
        {"blended_with_ltrp", 7, 20, 4, 1, 0, 0, 1, 0, 50, 1, 6},
        {"ltrp_without_key", 3, 0, 4, 1, 0, 0, 1, 0, 50, 1, 2},
        {"one_rtt_of_packets", 34, 20, 0, 0, 200000, 2000000, 1, 0, 50, 0, 34},
        {"one_rtt_plus_one", 35, 20, 0, 0, 200000, 2000000, 1, 0, 50, 1, 34},
        {"short_rtt_counts_100ms", 17, 20, 0, 0, 20000, 2000000, 1, 0, 50, 0, 17},
        /* 200 ms x 21,474,837 bps passes 2^32: 363 packets, capped. */
        {"rtt_times_rate_64_bit", 99, 20, 0, 0, 200000, 21474837, 1, 0, 50, 0, 100},
        {"ltr_setting_floor_one", 2, 20, 0, 0, 0, 0, 1, 1, 0, 1, 1},
    };
    FakeBwe bwe;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_vid_stream *s = decoding();
        s->bwe = &bwe.base;
        // A zero in the table stands for no estimate, which leaves the key-frame fraction or the
        // fallback of 5 to decide.
        bwe.estimate = c.estimate ? c.estimate : BWE_ESTIMATE_NONE;
        s->dc.last_key_pkts = c.key_pkts;
        s->dc.last_ltrp_pkts = c.ltrp_pkts;
        param_.decoder_param.ltrp_nack_pkt_cnt_wt = 0.5f;
        param_.common_param.ltrp_setting = c.ltrp_setting;
        s->nack_enabled = c.nack;
        s->info.strm_param.pli_key_frame_pct = c.pct;
        s->info.strm_param.nack_rtt_interactive_threshold = 300;
        s->rtcp[0]->stat.rtt.last = c.rtt_us;
        // No row expects 77, so a threshold the call failed to write would show.
        unsigned thr = 77;
        EXPECT_EQ(vid_stream_should_send_pli(s, c.missing, &thr, c.blend), c.want);
        // With NACK off the PLI is wanted whatever the count, so the threshold is not compared in
        // that row.
        if (c.nack) {
            EXPECT_EQ(thr, c.want_thr);
        }
    }
    /* A group of sessions never asks for a key frame by loss. */
    pjmedia_vid_stream *g = decoding();
    add_session(g, "second");
    EXPECT_EQ(vid_stream_should_send_pli(g, 50, nullptr, PJ_FALSE), 0);
}

/* A throttled PLI turns into NACKs for a short loss when asked to. */
TEST_F(VidStreamRepairTest, ThrottledPliFallsBackToNack)
{
    pjmedia_vid_stream *s = decoding();
    param_.decoder_param.nack_if_pli_throttled = 1;
    param_.decoder_param.max_nacks_throttled = 10;
    // Takes the PLI stamp, so the questions 100 ms later fall inside the 400 ms throttle.
    ASSERT_EQ(vid_stream_send_rtcp_pli(s), 1);
    advance_ms(100);
    // Both 8 and 11 exceed the threshold of 5 used without a reference frame. Only the limit of 10
    // throttled NACKs separates them: 8 is left to NACK, 11 still asks for a PLI.
    EXPECT_EQ(vid_stream_should_send_pli(s, 8, nullptr, PJ_FALSE), 0);
    EXPECT_EQ(vid_stream_should_send_pli(s, 11, nullptr, PJ_FALSE), 1);
}

/* NACKs from the jitter buffer's gaps; the same last gap again is sent
 * only after max(100 ms, RTT share) and something received, never within
 * 100 ms even on a 10 ms round trip. */
TEST_F(VidStreamRepairTest, RepeatedNackWaits)
{
    pjmedia_vid_stream *s = decoding();
    pjmedia_rtcp_session *r = s->rtcp[0];
    s->jb = make_jb();
    for (int seq : {10, 12, 13})
        put(s->jb, seq);
    // Lets the gap at 11 grow older than the reorder delay, so that the first request may report
    // it.
    advance_ms(20);
    s->info.strm_param.nack_rtt_interactive_threshold = 300;
    r->stat.rtt.last = 10000;
    struct Step
    {
        unsigned after_ms;
        int rx_packets;                 /* received since the last step */
        bool sent;
    } steps[] = {
        {0, 0, true}, {50, 5, false}, {49, 0, false}, {1, 0, true}, {200, 0, false},
    };
    int i = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(i++);
        advance_ms(st.after_ms);
        r->rx.rtp_pkt += st.rx_packets;
        const size_t before = tp_.rtcp.size();
        EXPECT_EQ(vid_stream_request_recovery(s, 0, 10, PJ_FALSE), PJ_SUCCESS);
        EXPECT_EQ(tp_.rtcp.size(), before + (st.sent ? 1 : 0));
    }
    // Repeating a NACK for 11 does not add it to the record a second time.
    EXPECT_EQ(r->stat.nack_tx_count, 1u);
    EXPECT_EQ(r->stat.nack_tx[0], 11);
    /* A new gap goes at once. */
    put(s->jb, 15);
    advance_ms(20);
    const size_t before = tp_.rtcp.size();
    EXPECT_EQ(vid_stream_request_recovery(s, 0, 10, PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(tp_.rtcp.size(), before + 1);
    EXPECT_EQ(ko_test::vid_rtcp_types(tp_.rtcp.back()), (std::vector<int>{205, 208}));
    EXPECT_EQ(r->stat.nack_tx_count, 2u);
    /* Without the interactive threshold a repeat never goes. */
    s->info.strm_param.nack_rtt_interactive_threshold = 0;
    advance_ms(5000);
    r->rx.rtp_pkt += 10;
    EXPECT_EQ(vid_stream_request_recovery(s, 0, 10, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(tp_.rtcp.size(), before + 1);
    /* A gap younger than the reorder delay waits. */
    s->info.strm_param.nack_rtt_interactive_threshold = 300;
    put(s->jb, 17);
    advance_ms(5);
    r->rx.rtp_pkt += 1;
    EXPECT_EQ(vid_stream_request_recovery(s, 0, 10, PJ_FALSE), PJ_SUCCESS);
    // The request at 5 ms still sends, but only as a repeat of the old gaps: the record stays at 2
    // because 16 is too young to be listed.
    EXPECT_EQ(tp_.rtcp.size(), before + 2);
    EXPECT_EQ(r->stat.nack_tx_count, 2u);
    // Now 16 is 15 ms old and becomes a new last gap, so it goes although a NACK left only 10 ms
    // before.
    advance_ms(10);
    EXPECT_EQ(vid_stream_request_recovery(s, 0, 10, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(tp_.rtcp.size(), before + 3);
    EXPECT_EQ(r->stat.nack_tx_count, 3u);
}

/* What the decision sends once a key frame is wanted (here for a
 * discontinuity). */
TEST_F(VidStreamRepairTest, RecoveryPicksPliRpsiFirOrNpsi)
{
    struct Case
    {
        const char *name;
        pj_int32_t ltr_pool;
        pj_bool_t ltr_known;
        pj_bool_t peer_all_ltrp;
        pj_int32_t allow_pli;
        // Result of the codec's LTR hold. When it fails the choice falls to FIR, not PLI.
        pj_status_t hold;
        pj_bool_t npsi;
        // The feedback formats are 1 for PLI, 3 for RPSI, 4 for FIR and 15 for the
        // application-layer message that carries NPSI.
        std::vector<int> want_fmts;     /* PT 206 parts of the last packet; empty: none */
    } cases[] = {
        {"no_pool_pli", 0, 1, 0, 0, PJ_SUCCESS, 0, {1}},
        {"pool_no_ltr_pli", 1, 0, 0, 0, PJ_SUCCESS, 0, {1}},
        {"ltr_rpsi", 1, 1, 0, 0, PJ_SUCCESS, 0, {3}},
        {"ltr_gone_fir", 1, 1, 0, 0, PJ_ENOTFOUND, 0, {4}},
        {"all_ltrp_without_pli", 1, 0, 1, 0, PJ_SUCCESS, 0, {}},
        {"all_ltrp_with_pli", 1, 1, 1, 1, PJ_SUCCESS, 0, {1}},
        {"npsi_instead", 1, 1, 0, 0, PJ_SUCCESS, 1, {15}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_vid_stream *s = decoding();
        s->jb = make_jb();
        for (int seq : {20, 22})
            put(s->jb, seq);
        advance_ms(20);
        param_.common_param.enable_ltr_pool = c.ltr_pool;
        param_.common_param.allow_pli_under_all_ltrp = c.allow_pli;
        s->dc.ack_ltr_valid = c.ltr_known;
        s->dc.ack_ltr_index = 4;
        s->dc.peer_all_ltrp = c.peer_all_ltrp;
        s->info.rtcp_fb.npsi_enabled = c.npsi;
        codec_.result = c.hold;
        // Needed because psfb_fmts() reads the last packet kept: one left from the previous case
        // would hide that nothing was sent.
        tp_.rtcp.clear();
        EXPECT_EQ(vid_stream_request_recovery(s, 0, 20, PJ_TRUE), PJ_SUCCESS);
        EXPECT_EQ(tp_.rtcp.size(), c.want_fmts.empty() ? 0u : 1u);
        EXPECT_EQ(psfb_fmts(), c.want_fmts);
    }
    EXPECT_TRUE(log_.contains("Sending FIR because could not hold on to LTR for index 4"));
}

/* The NPSI rate limit: a repeat of the same first loss waits the longer
 * timer, a new one the shorter, both bounded by RTT x multiplier and the
 * minimum. */
TEST_F(VidStreamRepairTest, NpsiRateLimit)
{
    pjmedia_vid_stream *lone = make(PJMEDIA_VID_STREAM_DIR_DECODING);
    const pj_uint16_t a[] = {100, 101}, b[] = {200};
    // The codes are 0 for sent, 1 for a transport error, 2 for held back by the rate limit and 3
    // for no session.
    EXPECT_EQ(vid_stream_send_rtcp_npsi(lone, PJ_FALSE, 0, a, 2), 3);
    pjmedia_vid_stream *s = decoding();
    vid_strm_params_t &sp = s->info.strm_param;
    sp.min_npsi_timer_ms = 50;
    sp.max_npsi_timer_ms = 500;
    sp.max_npsi_timer_ms_newpkt = 200;
    sp.npsi_rtt_mult = 2.0f;
    // The 600 ms product is above both maximums, so the caps decide: 500 ms for a repeat, 200 ms
    // for a new loss.
    s->rtcp[0]->stat.rtt.last = 300000;    /* x 2: 600 ms */
    struct Step
    {
        unsigned after_ms;
        const pj_uint16_t *list;
        unsigned cnt;
        // Sends fall at 0, 200, 700 and 900 ms. The last shows that a loss is compared with the
        // one last sent, not last tried: list a was refused at 800 ms, yet still counts as new at
        // 900 and waits only 200 ms from 700.
        int want;
    } steps[] = {
        {0, a, 2, 0},   {100, a, 2, 2}, {100, b, 1, 0}, {199, b, 1, 2},
        {301, b, 1, 0}, {100, a, 2, 2}, {100, a, 2, 0},
    };
    int i = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(i++);
        advance_ms(st.after_ms);
        EXPECT_EQ(vid_stream_send_rtcp_npsi(s, PJ_TRUE, 6, st.list, st.cnt), st.want);
    }
    const pjmedia_rtcp_npsi_rec &rec = s->rtcp[0]->stat.npsi_tx;
    EXPECT_EQ(rec.id, 4);
    EXPECT_EQ(rec.ltr_index, 6);
    EXPECT_EQ(rec.seq_count, 2u);
    EXPECT_EQ(s->rc.npsi_sent, 4u);

    /* A short RTT: the minimum rules; an LTR the codec lost is named 128. */
    s->rtcp[0]->stat.rtt.last = 10000;
    codec_.result = PJ_ENOTFOUND;
    // Twice the 10 ms round trip is 20 ms, which the minimum timer raises to 50, so exactly 50 ms
    // is enough.
    advance_ms(50);
    EXPECT_EQ(vid_stream_send_rtcp_npsi(s, PJ_TRUE, 6, b, 1), 0);
    EXPECT_EQ(s->rtcp[0]->stat.npsi_tx.ltr_index, 128);
    advance_ms(49);
    EXPECT_EQ(vid_stream_send_rtcp_npsi(s, PJ_TRUE, 6, a, 2), 2);
    // Completes the 50 ms, so the call gets past the rate limit and reaches the refusing
    // transport, giving 1 where the step before gave 2.
    advance_ms(1);
    tp_.fail = PJ_EINVALIDOP;
    EXPECT_EQ(vid_stream_send_rtcp_npsi(s, PJ_TRUE, 6, a, 2), 1);
    EXPECT_TRUE(log_.contains("Error sending RTCP NPSI"));
}

} // namespace
