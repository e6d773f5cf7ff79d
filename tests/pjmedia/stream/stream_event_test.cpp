/*
 * Drives pjmedia_stream_handle_event with hand-built events and checks the status, the log and
 * what reaches the transport or the RTCP session. Streams come from the shared fixture, but their
 * splitter sits on a fake member that notes resend requests and can block an RTCP send, so effects
 * are read below the stream and not from inside it. A fake estimator supplies bandwidth figures
 * the test can change between events. Handlers run on the test's own thread except in the destroy
 * test, where the blocked send keeps one handler inside while another thread destroys the stream.
 */
#include "stream_fixture.h"
#include "stream_sessions.h"

#include <pjmedia/event.h>
#include <pjmedia/stream/stream_ctl.h>
#include <pjmedia/transport/ko_packet_cache.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <utility>

namespace {

using stream_test::rtcp_types;

// RTCP packet types from the RTP standard: receiver report and source description. The streams
// here send no media, so their reports open with a receiver report and not a sender report.
const int kRr = 201, kSdes = 202;

/* The member below the splitter records resend requests; its RTCP send
 * can be held until the test lets it go. */
struct EventMember : stream_test::Member
{
    // Kind and sequence of each resend request, in order of arrival. It has no lock, so NACK
    // events must be handled on the thread that reads it.
    std::vector<std::pair<int, pj_uint16_t>> asked;
    std::mutex gate_mx;
    std::condition_variable gate_cv;
    // Both flags are guarded by gate_mx, and gate_cv signals changes of either. With hold false,
    // the default, a send passes straight through.
    bool hold = false, inside = false;

    static EventMember *of(pjmedia_transport *tp) { return reinterpret_cast<EventMember *>(tp); }
    static pj_status_t resend_rtp(pjmedia_transport *tp, int kind, pj_uint16_t seq, unsigned,
                                  pj_size_t *out)
    {
        // Only the request is noted; nothing is sent. The 60 is a made-up size, reported so that
        // the caller sees a successful resend.
        of(tp)->asked.emplace_back(kind, seq);
        *out = 60;
        return PJ_SUCCESS;
    }
    static pj_status_t held_send_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size)
    {
        EventMember *m = of(tp);
        {
            std::unique_lock<std::mutex> g(m->gate_mx);
            // Set and announced before the wait, so a test can tell that the handler is really
            // inside the send before it goes on.
            m->inside = true;
            m->gate_cv.notify_all();
            m->gate_cv.wait(g, [m] { return !m->hold; });
        }
        // The gate is unlocked by now; recording takes the member's own mutex, so the two locks
        // are not held together.
        return Member::send_rtcp(tp, pkt, size);
    }
    EventMember()
    {
        // The base constructor has already installed its plain send_rtcp; these assignments come
        // later and replace it, and the held version still records through it.
        ops.resend_rtp = &resend_rtp;
        ops.send_rtcp = &held_send_rtcp;
    }
};

/* An estimator whose estimate the test sets; streams attach to it. */
struct FakeBwe
{
    // Must stay the first field: of() casts a bwe_t pointer straight back to the whole object.
    bwe_t base;
    bwe_stream_t attachment;
    pj_uint32_t estimate = 0;

    static FakeBwe *of(bwe_t *b) { return reinterpret_cast<FakeBwe *>(b); }
    static bwe_stream_t *attach(bwe_t *b, pj_uint32_t, pj_bool_t) { return &of(b)->attachment; }
    static pj_uint32_t get_estimate(bwe_t *b) { return of(b)->estimate; }
    FakeBwe()
    {
        // Being static, both tables start zeroed, so operations not set here are null pointers.
        static bwe_ops ops;
        static bwe_stream_ops stream_ops;
        ops.attach_stream = &attach;
        ops.get_estimate = &get_estimate;
        base.op = &ops;
        attachment.op = &stream_ops;
        attachment.owner = &base;
    }
};

class StreamEventTest : public stream_test::StreamFixture
{
protected:
    void SetUp() override
    {
        // The base set-up must run first: it creates the endpoint and the first splitter, which
        // split_over then destroys and replaces.
        StreamFixture::SetUp();
        /* The splitter goes down to the recording member instead. */
        split_over(em_, "event splitter");
    }
    pjmedia_stream *make(const pjmedia_stream_info &si) { return create(si); }
    /* An encoding stream reporting to one peer, with the initial-bandwidth
     * (5) and subscription (14) extenders on its sessions. */
    pjmedia_stream *encoder(int sdes_off = 1)
    {
        pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
        si.rtcp_opt.sdes_off = sdes_off;
        si.ulpfec_on = 1;
        // Extender type n is bit n - 1 of the mask, so 5 gives 1 << 4 and 14 gives 1 << 13.
        si.rtp_ext_types = 1u << 4 | 1u << 13;
        pjmedia_stream *s = make(si);
        if (s) {
            // Associating with SDES on sends an announcement at once. With the default sdes_off of
            // 1 nothing goes out here, so tests can count reports from zero.
            EXPECT_EQ(pjmedia_stream_associate_rtcp_session(s, sessions_.make("peer"), nullptr),
                      PJ_SUCCESS);
        }
        return s;
    }
    static pjmedia_event event(pjmedia_event_type type)
    {
        pjmedia_event ev;
        pj_bzero(&ev, sizeof(ev));
        ev.type = type;
        return ev;
    }
    static pjmedia_event nack(pjmedia_event_type type, pj_uint32_t count)
    {
        pjmedia_event ev = event(type);
        pjmedia_stream_nack_event n;
        pj_bzero(&n, sizeof(n));
        // The count is stored as given and may exceed the list, which is filled to its end with
        // 1000, 1001 and so on whatever the count.
        n.count = count;
        for (unsigned i = 0; i < PJMEDIA_RTCP_NACK_LIST_MAX; ++i)
            n.seq[i] = (pj_uint16_t)(1000 + i);
        std::memcpy(ev.data.buf, &n, sizeof(n));
        /* What lies past the list must never be read as numbers. */
        std::memset(ev.data.buf + sizeof(n), 0xEE, sizeof(ev.data.buf) - sizeof(n));
        return ev;
    }

    EventMember em_;
    stream_test::Sessions sessions_;
};

/* Each event kind the table knows reaches its action; an unknown kind is
 * refused with 70001 and its line. */
TEST_F(StreamEventTest, EachKindReachesItsAction)
{
    pjmedia_stream *s = encoder();
    ASSERT_NE(s, nullptr);
    pjmedia_rtp_session *rtp = s->enc->rtp;
    const auto rtcp_sent = [this] { return em_.rtcp_copy(); };
    pj_size_t size = 0;
    struct Case
    {
        const char *what;
        pjmedia_event ev;
        pj_status_t status;
        // Checks run in table order right after their event. Recorded RTCP piles up across cases,
        // so the expected totals (1, then 2, then still 2) depend on that order.
        std::function<void()> check;
    } cases[] = {
        {"NACK: the transport resends each sequence", nack(PJMEDIA_EVENT_NACK, 2), PJ_SUCCESS,
         [&] {
             EXPECT_EQ(em_.asked, (std::vector<std::pair<int, pj_uint16_t>>{
                                      {KO_PACKET_CACHE_KIND_AUDIO, 1000},
                                      {KO_PACKET_CACHE_KIND_AUDIO, 1001}}));
         }},
        {"NAK2: frame numbers, no cache to serve them", nack(PJMEDIA_EVENT_NACK_AUDIO, 2),
         PJ_ENOTSUP, [&] { EXPECT_TRUE(em_.asked.empty()); }},
        {"SRTC 1: a report", event(PJMEDIA_EVENT_SEND_RTCP), PJ_SUCCESS,
         [&] {
             ASSERT_EQ(rtcp_sent().size(), 1u);
             EXPECT_EQ(rtcp_types(rtcp_sent()[0]), std::vector<int>{kRr});
         }},
        {"SRTC 5 with SDES off: a report", event(PJMEDIA_EVENT_SEND_RTCP), PJ_SUCCESS,
         [&] {
             ASSERT_EQ(rtcp_sent().size(), 2u);
             EXPECT_EQ(rtcp_types(rtcp_sent()[1]), std::vector<int>{kRr});
         }},
        {"SRTC 7: no such request", event(PJMEDIA_EVENT_SEND_RTCP), PJ_ENOTFOUND,
         [&] { EXPECT_EQ(rtcp_sent().size(), 2u); }},
        {"PIBW: the initial bandwidth goes out", event(PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH),
         PJ_SUCCESS,
         [&] {
             // Getting a size shows that the extender is now on; before the events the same call
             // on the media session gives PJ_EINVAL. The FEC session exists because encoder()
             // turns ulpfec_on.
             for (int k : {PJMEDIA_STREAM_RTP_MEDIA, PJMEDIA_STREAM_RTP_FEC})
                 EXPECT_EQ(rtp_extender_get_size(rtp[k].initial_bw_ext, &size), PJ_SUCCESS)
                     << k;
         }},
        {"SSSU: the subscription extender takes the SSRCs",
         event(PJMEDIA_EVENT_STREAM_SUBSCRIPTION_UPDATE), PJ_SUCCESS,
         [&] {
             EXPECT_EQ(rtp_extender_get_size(rtp[PJMEDIA_STREAM_RTP_MEDIA].subscription_ext,
                                             &size),
                       PJ_SUCCESS);
         }},
        {"TPFB without a sender-side estimator", event(PJMEDIA_EVENT_TRANSPORT_FEEDBACK),
         PJ_SUCCESS,
         [&] { EXPECT_TRUE(log_.contains("pjmedia_stream_handle_event: unexpected call")); }},
        {"LTRR is not the audio stream's", event(PJMEDIA_EVENT_LTRR), PJ_EUNKNOWN,
         [&] {
             // The event code in hex, first letter in the lowest byte: L is 4C, T is 54 and R is
             // 52, so LTRR prints as 5252544C.
             EXPECT_TRUE(log_.contains("pjmedia_stream_handle_event: unrecognized event " +
                                       std::string("5252544C")));
         }},
    };
    // Arguments are filled in by table index, so inserting or moving a case means adjusting these
    // numbers too.
    cases[2].ev.data.u64 = PJMEDIA_STREAM_SEND_REPORT;
    cases[3].ev.data.u64 = PJMEDIA_STREAM_SEND_REPORT_SDES;
    cases[4].ev.data.u64 = 7;
    rtp_ext_subscription sub = {{0xA, 0xB}, 2, PJ_TRUE};
    std::memcpy(cases[6].ev.data.buf, &sub, sizeof(sub));
    /* Off until the peer's is seen. */
    ASSERT_EQ(rtp_extender_get_size(rtp[PJMEDIA_STREAM_RTP_MEDIA].initial_bw_ext, &size),
              PJ_EINVAL);
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so the NAK2 check sees only its own requests and not the two left
        // by the NACK before it.
        em_.asked.clear();
        EXPECT_EQ(pjmedia_stream_handle_event(s, &c.ev), c.status);
        c.check();
    }
    EXPECT_EQ(pjmedia_stream_handle_event(nullptr, &cases[0].ev), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_handle_event(s, nullptr), PJ_EINVAL);
}

/* A report with SDES asked for gets it unless SDES is off; a stream
 * without a session has nothing to send and says so. */
TEST_F(StreamEventTest, ReportRequestsFollowTheSdesOption)
{
    pjmedia_stream *s = encoder(0);
    ASSERT_NE(s, nullptr);
    const size_t announced = em_.rtcp_copy().size();    /* the association's SDES */
    pjmedia_event ev = event(PJMEDIA_EVENT_SEND_RTCP);
    ev.data.u64 = PJMEDIA_STREAM_SEND_REPORT_SDES;
    // The association's SDES may already have been counted, so the check below compares growth and
    // not absolute values.
    const pj_uint64_t since = s->rtcp_bytes_since, total = s->rtcp_bytes_total;
    ASSERT_EQ(pjmedia_stream_handle_event(s, &ev), PJ_SUCCESS);
    auto sent = em_.rtcp_copy();
    ASSERT_EQ(sent.size(), announced + 1);
    EXPECT_EQ(rtcp_types(sent.back()), (std::vector<int>{kRr, kSdes}));
    /* Counted for the send bitrate with IP and UDP. */
    EXPECT_EQ(s->rtcp_bytes_since - since, sent.back().size() + 28);
    EXPECT_EQ(s->rtcp_bytes_total - total, sent.back().size() + 28);

    // Never associated with an RTCP session, so the request fails and the recorded RTCP count must
    // stay where it was.
    pjmedia_stream *lone = make(info(PJMEDIA_STREAM_DIR_ENCODING));
    ASSERT_NE(lone, nullptr);
    EXPECT_EQ(pjmedia_stream_handle_event(lone, &ev), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("Error sending RTCP type=5, error=70013"));
    EXPECT_EQ(em_.rtcp_copy().size(), announced + 1);
}

/* A peer's list longer than the event carries is served up to the list's
 * end: 100 resends, nothing read past it. */
TEST_F(StreamEventTest, NackListsAreCutAtTheirEnd)
{
    pjmedia_stream *s = encoder();
    ASSERT_NE(s, nullptr);
    struct Case
    {
        pj_uint32_t count;
        size_t asked;
    } cases[] = {{0, 0}, {100, 100}, {101, 100}, {0xFFFFFFFFu, 100}};
    // Covers none, exactly full, one over and the largest count. For 101 the last number asked for
    // must be 1000 + 100 - 1 = 1099; reading on would meet the 0xEE filler.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        em_.asked.clear();
        pjmedia_event ev = nack(PJMEDIA_EVENT_NACK, c.count);
        ASSERT_EQ(pjmedia_stream_handle_event(s, &ev), PJ_SUCCESS);
        ASSERT_EQ(em_.asked.size(), c.asked);
        if (c.asked)
            EXPECT_EQ(em_.asked.back().second, 1000 + c.asked - 1);
    }
    EXPECT_TRUE(log_.contains("NACK of 101 numbers, serving 100"));
}

/* With the estimator on the sender side, transport feedback stores the
 * attached estimator's estimate in the session and its REMB statistics. */
TEST_F(StreamEventTest, TransportFeedbackTakesTheEstimate)
{
    FakeBwe bwe;
    bwe.estimate = 123000;
    pjmedia_stream_info di = info(PJMEDIA_STREAM_DIR_DECODING);
    di.bwe.bwe = &bwe.base;
    pjmedia_stream *dec = make(di);
    ASSERT_NE(dec, nullptr);
    ASSERT_EQ(dec->bwe_stream, &bwe.attachment);
    EXPECT_EQ(pjmedia_stream_get_bwe_estimate(dec), 123000u);

    pjmedia_stream_info ei = info(PJMEDIA_STREAM_DIR_ENCODING);
    ei.rtcp_opt.sdes_off = 1;
    ei.bwe.bwe = &bwe.base;
    ei.bwe.run_on_sender_side = 1;
    pjmedia_stream *enc = make(ei);
    ASSERT_NE(enc, nullptr);
    pjmedia_rtcp_session *sess = sessions_.make("peer");
    // The decoding stream is passed as the peer; it is the one attached to the estimator, as
    // checked above.
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(enc, sess, dec), PJ_SUCCESS);
    pjmedia_event ev = event(PJMEDIA_EVENT_TRANSPORT_FEEDBACK);
    ASSERT_EQ(pjmedia_stream_handle_event(enc, &ev), PJ_SUCCESS);
    // Lowered between two events so that the statistics differ: two samples, a maximum of 123000
    // from the first and a last value of 99000 from the second.
    bwe.estimate = 99000;
    ASSERT_EQ(pjmedia_stream_handle_event(enc, &ev), PJ_SUCCESS);
    EXPECT_EQ(sess->rbe_to_send, 99000u);
    EXPECT_EQ(sess->stat.peer.remb.n, 2);
    EXPECT_EQ(sess->stat.peer.remb.max, 123000);
    EXPECT_EQ(sess->stat.peer.remb_p.last, 99000);
    EXPECT_EQ(sess->rx.remb_tx.n, 2);
    EXPECT_FALSE(log_.contains("unexpected call"));

    /* A second peer makes it ambiguous whose estimate it would be. */
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(enc, sessions_.make("other"), dec),
              PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_handle_event(enc, &ev), PJ_SUCCESS);
    // The event still succeeds, but no sample is added, so the count stays at 2.
    EXPECT_EQ(sess->stat.peer.remb.n, 2);
    EXPECT_TRUE(log_.contains("pjmedia_stream_handle_event: unexpected call of event 42465054"));
}

/* A decoding stream has no encoding sessions to switch the initial
 * bandwidth on. */
TEST_F(StreamEventTest, DecodingStreamHasNoEncodingChannel)
{
    pjmedia_stream *dec = make(info(PJMEDIA_STREAM_DIR_DECODING));
    ASSERT_NE(dec, nullptr);
    pjmedia_event ev = event(PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH);
    EXPECT_EQ(pjmedia_stream_handle_event(dec, &ev), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("Audio encoding channel is NULL. Cannot enable sending initial "
                              "bandwidth RTP extender"));
    ev = event(PJMEDIA_EVENT_STREAM_SUBSCRIPTION_UPDATE);
    EXPECT_EQ(pjmedia_stream_handle_event(dec, &ev), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("Cannot update stream subscription RTP extender on audio "
                              "encoding channel"));
}

/* The handler runs on the event thread: destroy waits while it is inside
 * (here held in the transport's send), and a stream being destroyed
 * turns further events away. */
TEST_F(StreamEventTest, DestroyWaitsForTheHandler)
{
    pjmedia_stream *s = encoder();
    ASSERT_NE(s, nullptr);
    // The test destroys this stream itself, so it is taken off the fixture's list; otherwise
    // tear-down would destroy it a second time.
    streams_.clear();
    {
        std::lock_guard<std::mutex> g(em_.gate_mx);
        // Must be set before the handler thread starts, or the send could slip through the gate
        // before the destroyer runs.
        em_.hold = true;
    }
    pjmedia_event ev = event(PJMEDIA_EVENT_SEND_RTCP);
    ev.data.u64 = PJMEDIA_STREAM_SEND_REPORT;
    std::thread handler([&] { EXPECT_EQ(pjmedia_stream_handle_event(s, &ev), PJ_SUCCESS); });
    {
        std::unique_lock<std::mutex> g(em_.gate_mx);
        // Waits until the handler is blocked in the send; starting destroy earlier could get the
        // event turned away.
        em_.gate_cv.wait(g, [this] { return em_.inside; });
    }
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
        destroyed = true;
    });
    /* Destroy has set its flag: later events are turned away. */
    while (!s->destroying.load())
        std::this_thread::yield();
    pjmedia_event late = event(PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH);
    EXPECT_EQ(pjmedia_stream_handle_event(s, &late), PJ_EIGNORED);
    // The handler is still held in the send, so destroy cannot have returned yet.
    EXPECT_FALSE(destroyed.load());
    {
        std::lock_guard<std::mutex> g(em_.gate_mx);
        em_.hold = false;
        em_.gate_cv.notify_all();
    }
    handler.join();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    // Just the held report went out; the late event added none.
    EXPECT_EQ(em_.rtcp_copy().size(), 1u);
}

} // namespace
