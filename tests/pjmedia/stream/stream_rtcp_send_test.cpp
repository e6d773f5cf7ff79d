/*
 * Checks the RTCP a stream sends, by reading the packet types its transport member recorded. Some
 * tests call send_rtcp directly with a flag word, while others put frames and let the stream
 * decide when a report or REMB is due. For the REMB tests a fake estimator is attached to a
 * decoding peer stream, and time moves only as the test advances the clock. Creating a stream may
 * already send RTCP, so the tests compare against a count taken beforehand or look at the last
 * packet.
 */
#include "stream_fixture.h"

#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/transport_feedback_util.h>
#include <pjmedia/stream/stream_send.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <future>

namespace {

/* An estimator whose estimate the test sets; counts its process steps. */
struct FakeBwe
{
    // Has to stay the first member: of() turns a pointer to it back into the whole object.
    bwe_t base;
    bwe_stream_t att;
    pj_uint32_t estimate = BWE_ESTIMATE_NONE;
    unsigned processed = 0;

    static FakeBwe *of(bwe_t *b) { return reinterpret_cast<FakeBwe *>(b); }
    static void process(bwe_t *b) { ++of(b)->processed; }
    static pj_uint32_t get(bwe_t *b) { return of(b)->estimate; }
    // Hands out the same attachment on each call, so one fake serves one stream.
    static bwe_stream_t *attach(bwe_t *b, pj_uint32_t, pj_bool_t) { return &of(b)->att; }
    FakeBwe()
    {
        // The tables are shared by all instances; what differs between them is reached through
        // of().
        static bwe_ops ops = {};
        ops.process = &process;
        ops.get_estimate = &get;
        ops.attach_stream = &attach;
        static bwe_stream_ops sops = {};
        base.op = &ops;
        att.op = &sops;
        att.owner = &base;
    }
};

class StreamRtcpSendTest : public stream_test::SendFixture
{
protected:
    std::vector<std::vector<int>> rtcp_types()
    {
        std::vector<std::vector<int>> out;
        for (const auto &p : member_rtcp())
            out.push_back(stream_test::rtcp_types(p));
        return out;
    }
    // Returns a copy, so a list already taken does not change with later sends.
    std::vector<std::vector<pj_uint8_t>> member_rtcp() { return sm_.rtcp_copy(); }
    /* A stream whose peer (a decoding stream) runs a fake estimator. */
    pjmedia_stream *make_with_bwe(FakeBwe &bwe, pjmedia_stream_info si)
    {
        // The estimator belongs to the receiving side, so it goes to the decoding peer, and the
        // stream under test reaches it only through that peer.
        pjmedia_stream_info psi = pcm_info(PJMEDIA_STREAM_DIR_DECODING);
        psi.bwe.bwe = &bwe.base;
        pjmedia_stream *peer = create(psi);
        if (!peer)
            return nullptr;
        EXPECT_EQ(peer->bwe_stream, &bwe.att);
        return make(si, peer);
    }
};

// The parts come in a fixed order, whatever the flags: report 201, SDES 202, REMB 208, NACK 205,
// BYE 203. A part is added only if its flag is set and there is something to build it from.
TEST_F(StreamRtcpSendTest, CompoundFollowsTheFlagWord)
{
    pjmedia_stream *s = make(pcm_info());
    ASSERT_NE(s, nullptr);
    pjmedia_rtcp_session *r = s->rtcp[0];
    // Gives the REMB and NACK parts their content. It is set once for all cases, as building a
    // NACK does not use up the list: two cases expect a 205.
    r->rbe_to_send = 64000;
    r->stat.nack_tx[0] = 7;
    r->stat.nack_tx[1] = 8;
    r->stat.nack_tx_count = 2;
    const pj_str_t reason = pj_str(const_cast<char *>("KO_CALL_TERMINATED"));
    struct Case
    {
        unsigned flags;
        std::vector<int> want;
    } cases[] = {
        {PJMEDIA_RTCP_PKT_SR, {201}},   /* nothing sent yet: a receiver report */
        {PJMEDIA_RTCP_PKT_SR | PJMEDIA_RTCP_PKT_SDES, {201, 202}},
        {PJMEDIA_RTCP_PKT_SDES | PJMEDIA_RTCP_PKT_BYE, {202, 203}},
        {PJMEDIA_RTCP_PKT_REMB, {208}},
        {PJMEDIA_RTCP_PKT_NACK, {205}},
        {PJMEDIA_RTCP_PKT_RR | PJMEDIA_RTCP_PKT_SDES | PJMEDIA_RTCP_PKT_REMB |
             PJMEDIA_RTCP_PKT_NACK | PJMEDIA_RTCP_PKT_BYE,
         {201, 202, 208, 205, 203}},
        /* Bits this sender does not build are ignored. */
        {PJMEDIA_RTCP_PKT_SDES | PJMEDIA_RTCP_PKT_PLI | PJMEDIA_RTCP_PKT_FIR, {202}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        const size_t before = member_rtcp().size();
        const pj_int32_t count = r->tx->stat.rtcp_pkt;
        ASSERT_EQ(send_rtcp(s, c.flags, &reason, PJ_FALSE, PJ_TRUE), PJ_SUCCESS);
        const auto all = rtcp_types();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back(), c.want);
        // The counter goes up by one for each compound, not for each part in it.
        EXPECT_EQ(r->tx->stat.rtcp_pkt, count + 1);
    }
    /* Nothing asked, or nothing that builds. */
    EXPECT_EQ(send_rtcp(s, 0, nullptr, PJ_FALSE, PJ_TRUE), PJ_EIGNORED);
    // A word of zero is ignored, but a word with bits set from which no part results is an error
    // of its own.
    EXPECT_EQ(send_rtcp(s, PJMEDIA_RTCP_PKT_PLI, nullptr, PJ_FALSE, PJ_TRUE), PJ_EUNKNOWN);
    // With an empty list the NACK flag builds nothing, so the word ends like an unknown one.
    r->stat.nack_tx_count = 0;
    EXPECT_EQ(send_rtcp(s, PJMEDIA_RTCP_PKT_NACK, nullptr, PJ_FALSE, PJ_TRUE), PJ_EUNKNOWN);
}

/* A compound whose parts together pass the buffer: each part gets what is
 * left, one that does not fit stays out, and what goes is whole. */
TEST_F(StreamRtcpSendTest, PartsThatDoNotFitAreLeftOut)
{
    pjmedia_stream *s = make(pcm_info());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tfb_stores_create(pool(), &s->tf_rx_store, nullptr), PJ_SUCCESS);
    // Fills the feedback rings, one SSRC each, so that the feedback takes up most of the buffer.
    // Packet 2 of ring 1, for example, arrives at 2 * 30000 + 1000 = 61000.
    for (pj_uint32_t k = 0; k < TFB_RING_COUNT; ++k) {
        for (unsigned i = 0; i < 340; ++i)
            ASSERT_EQ(tfb_store_add_rx_packet(s->tf_rx_store, 0x1000 + k, (pj_uint16_t)i,
                                              (pj_uint64_t)i * 30000 + k * 1000),
                      PJ_SUCCESS);
    }
    // The reason has a one-byte length, so 250 characters still fit it. The BYE then needs 4 + 4 +
    // 1 + 250 bytes, padded to 260. The string must outlive the send, as pj_str only points to it.
    const std::string text(250, 'x');
    const pj_str_t reason = pj_str(const_cast<char *>(text.c_str()));
    const unsigned flags = PJMEDIA_RTCP_PKT_RR | PJMEDIA_RTCP_PKT_SDES | PJMEDIA_RTCP_PKT_TF |
                           PJMEDIA_RTCP_PKT_BYE;
    ASSERT_EQ(send_rtcp(s, flags, &reason, PJ_TRUE, PJ_TRUE), PJ_SUCCESS);
    const std::vector<pj_uint8_t> pkt = member_rtcp().back();
    EXPECT_LE(pkt.size(), (size_t)PJMEDIA_STREAM_RTCP_BUF);
    /* The parts' lengths add up to the packet: none was cut. */
    size_t at = 0;
    // Each part's length field holds its 32-bit words less one, so a value of 1 steps over 8
    // bytes. A part cut short would carry the sum past the packet's end.
    while (at + 4 <= pkt.size())
        at += 4 * (((size_t)pkt[at + 2] << 8 | pkt[at + 3]) + 1);
    EXPECT_EQ(at, pkt.size());
    const std::vector<int> got = stream_test::rtcp_types(pkt);
    // The feedback may span several packets, so only the first three types are fixed.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], 201);
    EXPECT_EQ(got[1], 202);
    EXPECT_EQ(got[2], 205);
    /* The BYE did not fit behind the feedback. */
    EXPECT_EQ(std::count(got.begin(), got.end(), 203), 0);
    EXPECT_EQ(tfb_stores_destroy(&s->tf_rx_store, nullptr), PJ_SUCCESS);
    // The test made this store itself, so it takes it away from the stream before the stream is
    // torn down.
    s->tf_rx_store = nullptr;
}

TEST_F(StreamRtcpSendTest, ReportsFromTheSfuAndWithoutSessionAreRefused)
{
    pjmedia_stream_info si = pcm_info();
    pjmedia_stream *lone = nullptr;
    // Created directly and not through make(), so no RTCP session is associated and even a plain
    // report is refused.
    ASSERT_EQ(pjmedia_stream_create(endpt_, pool(), &si, sp_, nullptr, &lone), PJ_SUCCESS);
    // The stream has to be entered in the fixture's list by hand here.
    streams_.push_back(lone);
    EXPECT_EQ(send_rtcp(lone, PJMEDIA_RTCP_PKT_SR, nullptr, PJ_FALSE, PJ_TRUE), PJ_EINVALIDOP);

    si.sfu_mode = 1;
    pjmedia_stream *sfu = make(si);
    ASSERT_NE(sfu, nullptr);
    /* Through the SFU no report goes out; the rest of the word does. */
    EXPECT_EQ(send_rtcp(sfu, PJMEDIA_RTCP_PKT_SR, nullptr, PJ_FALSE, PJ_TRUE), PJ_EUNKNOWN);
    ASSERT_EQ(send_rtcp(sfu, PJMEDIA_RTCP_PKT_SR | PJMEDIA_RTCP_PKT_SDES, nullptr, PJ_FALSE,
                        PJ_TRUE),
              PJ_SUCCESS);
    EXPECT_EQ(rtcp_types().back(), std::vector<int>({202}));
}

TEST_F(StreamRtcpSendTest, SeveralSessionsShareOneReportAndRemb)
{
    pjmedia_stream *s = make(pcm_info());
    ASSERT_NE(s, nullptr);
    // The second session, next to the one the stream already has from make().
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(s, session(), nullptr), PJ_SUCCESS);
    ASSERT_EQ(send_rtcp(s, PJMEDIA_RTCP_PKT_SR | PJMEDIA_RTCP_PKT_REMB, nullptr, PJ_FALSE,
                        PJ_TRUE),
              PJ_SUCCESS);
    const std::vector<int> got = rtcp_types().back();
    /* One report with a block per session; the AFB REMBs of sessions that
     * received nothing are none. */
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], 201);
    const std::vector<pj_uint8_t> pkt = member_rtcp().back();
    // The low five bits of the first byte are the number of report blocks, so 0x82 gives 2.
    EXPECT_EQ(pkt[0] & 0x1F, 2);
}

TEST_F(StreamRtcpSendTest, PeriodicReportComesAnIntervalAfterTheFirstFrame)
{
    pjmedia_stream_info si = pcm_info();
    // Keeps SDES on, which is why 202 is expected behind each periodic report.
    si.rtcp_opt.sdes_off = 0;
    pjmedia_stream *s = make(si);
    ASSERT_NE(s, nullptr);
    /* 100 ms: five frames of 20 ms. */
    ASSERT_EQ(pjmedia_stream_set_rtcp_interval(s, 100), PJ_SUCCESS);
    const size_t initial = member_rtcp().size();     /* the association's SDES */
    for (unsigned n = 1; n <= 5; ++n)
        ASSERT_EQ(put(s, n), PJ_SUCCESS);
    EXPECT_EQ(member_rtcp().size(), initial);
    // Frame 6 starts 5 * 20 = 100 ms after frame 1, so it is the first to find the interval over;
    // the next is frame 11.
    ASSERT_EQ(put(s, 6), PJ_SUCCESS);
    ASSERT_EQ(member_rtcp().size(), initial + 1);
    /* Sent after the packets of the frames before: a sender report. */
    EXPECT_EQ(rtcp_types().back(), std::vector<int>({200, 202}));
    for (unsigned n = 7; n <= 10; ++n)
        ASSERT_EQ(put(s, n), PJ_SUCCESS);
    EXPECT_EQ(member_rtcp().size(), initial + 1);
    ASSERT_EQ(put(s, 11), PJ_SUCCESS);
    EXPECT_EQ(member_rtcp().size(), initial + 2);
}

/* The report goes out with the stream cache released: a NACK served from
 * the cache on another thread must not wait for it. */
std::vector<std::future<void>> &lookups()
{
    // The future of std::async waits for its task when destroyed. Were it local to the callback, a
    // cache held by the sending thread would block the callback for good instead of failing after
    // two seconds.
    static std::vector<std::future<void>> v;
    return v;
}

// Runs inside the member's RTCP send. The lookup takes the cache on another thread, and false
// means it did not get it in time.
bool cache_is_free(void *user)
{
    pjmedia_stream *s = static_cast<pjmedia_stream *>(user);
    lookups().push_back(std::async(std::launch::async, [s] {
        // What the lookup finds does not matter, only that it can take the cache and release it
        // again.
        ko_stream_cache_entry *e[4];
        unsigned n = 4;
        (void)ko_stream_cache_get_unsent(s->cache, e, &n, 0);
        (void)ko_stream_cache_unlock(s->cache);
    }));
    /* Kept past the callback: a held cache lets the lookup finish later. */
    return lookups().back().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
}

TEST_F(StreamRtcpSendTest, PeriodicReportIsSentWithoutTheCacheHeld)
{
    pjmedia_stream *s = make(pcm_info());
    ASSERT_NE(s, nullptr);
    // An interval of one frame: frame 1 starts it, and frames 2 and 3 each send a report, hence
    // two hook results.
    ASSERT_EQ(pjmedia_stream_set_rtcp_interval(s, 20), PJ_SUCCESS);
    sm_.on_rtcp = &cache_is_free;
    sm_.on_rtcp_user = s;
    for (unsigned n = 1; n <= 3; ++n)
        ASSERT_EQ(put(s, n), PJ_SUCCESS);
    sm_.on_rtcp = nullptr;
    // A late lookup still uses the stream's cache, so all of them must end before the stream goes
    // away.
    for (auto &f : lookups())
        f.wait();
    // The list is static and would otherwise carry its futures into another run of the test.
    lookups().clear();
    ASSERT_EQ(sm_.rtcp_hook_ok.size(), 2u);
    EXPECT_TRUE(sm_.rtcp_hook_ok[0]);
    EXPECT_TRUE(sm_.rtcp_hook_ok[1]);
}

TEST_F(StreamRtcpSendTest, RembFollowsTheEstimateOnTheClock)
{
    FakeBwe bwe;
    bwe.estimate = 80000;
    pjmedia_stream *s = make_with_bwe(bwe, pcm_info());
    ASSERT_NE(s, nullptr);
    // At 30 s no periodic report falls into this test, so each new packet counted is a REMB.
    ASSERT_EQ(pjmedia_stream_set_rtcp_interval(s, 30000), PJ_SUCCESS);
    const size_t initial = member_rtcp().size();
    ASSERT_EQ(put(s, 1), PJ_SUCCESS);
    ASSERT_EQ(member_rtcp().size(), initial + 1);
    EXPECT_EQ(rtcp_types().back(), std::vector<int>({208}));
    EXPECT_EQ(s->rtcp[0]->rbe_to_send, 80000u);
    EXPECT_EQ(bwe.processed, 1u);
    /* Within a second nothing more, then one again. */
    advance_ms(999);
    ASSERT_EQ(put(s, 2), PJ_SUCCESS);
    EXPECT_EQ(member_rtcp().size(), initial + 1);
    // Makes up the full 1000 ms since the last REMB.
    advance_ms(1);
    ASSERT_EQ(put(s, 3), PJ_SUCCESS);
    EXPECT_EQ(member_rtcp().size(), initial + 2);
    /* A falling estimate goes out at once. */
    advance_ms(100);
    // Only 100 ms after the last REMB, so it is the drop from 80000 to 40000 that sends this one.
    bwe.estimate = 40000;
    ASSERT_EQ(put(s, 4), PJ_SUCCESS);
    EXPECT_EQ(member_rtcp().size(), initial + 3);
    EXPECT_EQ(s->rtcp[0]->rbe_to_send, 40000u);
    /* A report just sent holds the REMB back for 500 ms. */
    advance_ms(1000);
    // Pretends a report went out just now. More than a second has passed since the last REMB, so
    // one would be due at frame 5, but 400 ms after a report is still within the 500.
    s->rtcp[0]->rx.last_tx_report_ts = stream_test::fake_ticks().load();
    advance_ms(400);
    ASSERT_EQ(put(s, 5), PJ_SUCCESS);
    EXPECT_EQ(member_rtcp().size(), initial + 3);
}

// The cap is in kbps and the value sent in bits per second: 32 * 1000 = 32000 is below the
// estimate of 90000 and replaces it.
TEST_F(StreamRtcpSendTest, ThrottledRembIsCapped)
{
    FakeBwe bwe;
    bwe.estimate = 90000;
    pjmedia_stream_info si = pcm_info();
    si.bwe.remb_throttling = 1;
    si.bwe.rx_throttled_kbps = 32;
    pjmedia_stream *s = make_with_bwe(bwe, si);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(put(s, 1), PJ_SUCCESS);
    EXPECT_EQ(s->rtcp[0]->rbe_to_send, 32000u);
}

// The estimator is attached as before, yet it is not even processed, so no estimate can reach a
// REMB.
TEST_F(StreamRtcpSendTest, NoRembWhenTheSenderEstimates)
{
    FakeBwe bwe;
    bwe.estimate = 90000;
    pjmedia_stream_info si = pcm_info();
    si.bwe.run_on_sender_side = 1;
    pjmedia_stream *s = make_with_bwe(bwe, si);
    ASSERT_NE(s, nullptr);
    const size_t initial = member_rtcp().size();
    ASSERT_EQ(put(s, 1), PJ_SUCCESS);
    EXPECT_EQ(member_rtcp().size(), initial);
    EXPECT_EQ(bwe.processed, 0u);
}

} // namespace
