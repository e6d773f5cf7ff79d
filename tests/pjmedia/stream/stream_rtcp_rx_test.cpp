/*
 * Feeds RTCP packets into a stream's receive callback and checks where its reaction goes. An
 * encoding stream runs over a splitter whose lower member records resend requests and packets, so
 * a served NACK shows up as calls below it. A decoding stream sends nothing down for a NACK and is
 * judged by the events it publishes. The NACKs are built by a second session that plays the peer,
 * and the SSRCs of both sides are matched before a packet is delivered.
 */
#include "stream_rx_fixture.h"

#include <pjmedia/rtcp/rtcp_fb.h>

#include <pj/errno.h>
#include <pj/lock.h>
#include <pj/os.h>

#include <thread>

namespace {

using namespace stream_rx_test;

const pj_uint32_t kPeerSsrc = 0x55555555;

/* Whether m is held (by the caller): another thread cannot take it. */
bool held(ko_mutex_t *m)
{
    // A stream without the mutex counts as not holding it, so the probe never dereferences null.
    if (!m)
        return false;
    bool busy = false;
    // The probe needs its own thread: a recursive mutex lets its owner lock it again, so a trylock
    // on the calling thread could succeed and hide the hold.
    std::thread t([&] {
        // PJLIB wants a foreign thread registered before it uses its calls, and the descriptor has
        // to live as long as the thread does.
        pj_thread_desc desc;
        pj_thread_t *th = nullptr;
        std::memset(desc, 0, sizeof(desc));
        (void)pj_thread_register("probe", desc, &th);
        busy = pj_mutex_trylock(m->mutex) != PJ_SUCCESS;
        // A lock the probe did get is given back on the same thread, or the mutex would stay
        // locked by a thread that has ended.
        if (!busy)
            (void)pj_mutex_unlock(m->mutex);
    });
    // busy is written through a reference, so it may be read only after the join.
    t.join();
    return busy;
}

/* Below the splitter of an encoding stream: resend requests and sent
 * packets are recorded with whether the stream's RTCP mutex was held. */
struct ServeMember : stream_test::Member
{
    // While this is null, note() does not probe; a test sets it just for the stretch it checks.
    pjmedia_stream *watched = nullptr;
    std::vector<pj_uint16_t> resent;
    std::vector<std::vector<pj_uint8_t>> sent;
    int under_rtcp_mutex = 0;

    // The cast holds only while the transport passed down has the same address as the member
    // object itself.
    static ServeMember *of(pjmedia_transport *tp) { return reinterpret_cast<ServeMember *>(tp); }
    // Called from within the operations below, so it samples the mutex at the very moment the
    // stream calls down, on the calling thread.
    void note()
    {
        if (watched && held(watched->rtcp_mutex))
            ++under_rtcp_mutex;
    }
    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t, void *)
    {
        ServeMember *m = of(tp);
        m->note();
        const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
        m->sent.emplace_back(b, b + size);
        return PJ_SUCCESS;
    }
    static pj_status_t resend_rtp(pjmedia_transport *tp, int, pj_uint16_t seq, unsigned,
                                  pj_size_t *out)
    {
        ServeMember *m = of(tp);
        m->note();
        m->resent.push_back(seq);
        *out = 100;
        return PJ_SUCCESS;
    }
    ServeMember()
    {
        ops.send_rtp2 = &send_rtp2;
        ops.resend_rtp = &resend_rtp;
    }
};

class StreamRtcpRxTest : public RxFixture
{
protected:
    void SetUp() override
    {
        RxFixture::SetUp();
        serve_sp_ = splitter_over(serve_, "serve splitter");
        ASSERT_NE(serve_sp_, nullptr);
    }
    /* A NACK of type from the peer to the stream's session. */
    std::vector<pj_uint8_t> nack(pjmedia_stream *s, const std::vector<pj_uint16_t> &seqs,
                                 int type)
    {
        // The peer names the stream's media SSRC as its target, and the stream's session gets the
        // peer's SSRC, so the two agree on who is speaking about whom.
        pjmedia_rtcp_session *peer = session("peer side", kPeerSsrc);
        peer->peer_ssrc = stream_test::kMediaSsrc;
        s->rtcp[0]->peer_ssrc = kPeerSsrc;
        std::vector<pj_uint8_t> buf(1400);
        // Goes in as the room in the buffer and comes back as the packet's length, to which the
        // buffer is then cut.
        pj_size_t len = buf.size();
        EXPECT_EQ(pjmedia_rtcp_build_rtcp_nack(peer, buf.data(), &len, seqs.data(), seqs.size(),
                                               type),
                  PJ_SUCCESS);
        buf.resize(len);
        return buf;
    }
    static void deliver_rtcp(pjmedia_stream *s, std::vector<pj_uint8_t> pkt)
    {
        on_rx_rtcp(s, pkt.data(), (pj_ssize_t)pkt.size(), 0, kPeerSsrc);
    }
    /* An RR from the peer with one block about the stream. */
    static std::vector<pj_uint8_t> rr()
    {
        // Version 2 with a count of one, type 201. The length 9 is in 32-bit words less one: 10
        // words are 40 bytes, 8 here and the 32 of the block.
        std::vector<pj_uint8_t> p = {0x81, 201, 0, 9, 0x55, 0x55, 0x55, 0x55};
        const pj_uint32_t me = stream_test::kMediaSsrc;
        // Only the SSRC is filled in; the rest of the block is zero.
        const pj_uint8_t block[32] = {(pj_uint8_t)(me >> 24), (pj_uint8_t)(me >> 16),
                                      (pj_uint8_t)(me >> 8), (pj_uint8_t)me};
        p.insert(p.end(), block, block + sizeof(block));
        return p;
    }

    ServeMember serve_;
    pjmedia_transport *serve_sp_ = nullptr;
};

/* An encoding stream serves a NACK as it arrives: sequences through the
 * transport's resend, frame numbers from its cache on the out-of-band
 * session; neither with the RTCP mutex held. */
TEST_F(StreamRtcpRxTest, EncodingStreamServesNacksAtOnce)
{
    // The same three numbers in both kinds. As sequences, each is asked of the transport, giving 3
    // requests. As frame numbers, 7 and 8 are cached and consecutive, so they share one packet,
    // and 9 is not held.
    struct Case
    {
        int type;
        size_t resent;
        size_t sent;
    } cases[] = {{0, 3, 0}, {1, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        serve_.resent.clear();
        serve_.sent.clear();
        serve_.under_rtcp_mutex = 0;
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_ENCODING,
                                 [&](pjmedia_stream_info &si) {
                                     si.nack.on = 1;
                                     si.nack.oob_nack = 1;
                                     si.rtcp_opt.nack_kind = c.type;
                                 },
                                 serve_sp_);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->cache, nullptr);
        // Set after creation, so that only calls made while serving the NACK are probed.
        serve_.watched = s;
        /* Frames 7 and 8 as the send path caches them, sent once. */
        cache_frames(s, 7, 8, true);
        deliver_rtcp(s, nack(s, {7, 8, 9}, c.type));
        EXPECT_EQ(serve_.resent.size(), c.resent);
        EXPECT_EQ(serve_.sent.size(), c.sent);
        EXPECT_EQ(serve_.under_rtcp_mutex, 0);
        // Counts NACK packets, not the three numbers in them.
        EXPECT_EQ(s->nack.req_pkts_recvd, 1u);
        EXPECT_TRUE(events(PJMEDIA_EVENT_NACK).empty());
        EXPECT_TRUE(events(PJMEDIA_EVENT_NACK_AUDIO).empty());
        serve_.watched = nullptr;
    }
}

/* A decoding stream hands the peer's list to the encoding stream as an
 * event, at most 100 numbers of it. */
TEST_F(StreamRtcpRxTest, DecodingStreamPublishesNackEvents)
{
    // The last case lists 130 numbers, of which the first 100, 500 to 599, reach the event.
    struct Case
    {
        int type;
        pjmedia_event_type event;
        unsigned listed;
        unsigned carried;
    } cases[] = {
        {0, PJMEDIA_EVENT_NACK, 3, 3},
        {1, PJMEDIA_EVENT_NACK_AUDIO, 3, 3},
        {1, PJMEDIA_EVENT_NACK_AUDIO, 130, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listed);
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING, [&](pjmedia_stream_info &si) {
            si.nack.on = 1;
            si.rtcp_opt.nack_kind = c.type;
        });
        ASSERT_NE(s, nullptr);
        std::vector<pj_uint16_t> seqs;
        for (unsigned i = 0; i < c.listed; ++i)
            seqs.push_back((pj_uint16_t)(500 + i));
        deliver_rtcp(s, nack(s, seqs, c.type));
        std::vector<Seen> ev = events(c.event);
        ASSERT_EQ(ev.size(), 1u);
        pjmedia_stream_nack_event data;
        // The event's data is kept as plain bytes, so it is copied into a real structure before
        // its fields are read.
        std::memcpy(&data, ev[0].data.data(), sizeof(data));
        ASSERT_EQ(data.count, c.carried);
        EXPECT_EQ(std::vector<pj_uint16_t>(data.seq, data.seq + data.count),
                  std::vector<pj_uint16_t>(seqs.begin(), seqs.begin() + c.carried));
        // The session's list is empty again even after 130 numbers: those past the bound are not
        // kept for another event.
        EXPECT_EQ(s->rtcp[0]->rx.nack_count, 0u);
    }
}

/* With the option on, the first report received is answered once. */
TEST_F(StreamRtcpRxTest, FirstReportIsAnsweredOnce)
{
    struct Case
    {
        int option;
        size_t answers;
    } cases[] = {{1, 1}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING, [&](pjmedia_stream_info &si) {
            si.rtcp_opt.answer_first_sr = c.option;
        });
        ASSERT_NE(s, nullptr);
        s->rtcp[0]->peer_ssrc = kPeerSsrc;
        deliver_rtcp(s, rr());
        deliver_rtcp(s, rr());
        // Both reports are counted whatever the option says; it decides only about the answer.
        EXPECT_EQ(s->rtcp[0]->book.rx_report_count, 2);
        std::vector<Seen> ev = events(PJMEDIA_EVENT_SEND_RTCP);
        ASSERT_EQ(ev.size(), c.answers);
        if (c.answers) {
            pj_uint64_t data = 0;
            std::memcpy(&data, ev[0].data.data(), sizeof(data));
            EXPECT_EQ(data, (pj_uint64_t)PJMEDIA_STREAM_SEND_RTCP_ANSWER);
        }
    }
}

} // namespace
