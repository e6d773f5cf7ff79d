/* The call transport's receive path, driven through ko_tp_receive on a
 * scripted clock: the classes of datagram and where each one ends up, the
 * size refusal, unknown sources, the filter before the call is accepted,
 * implicit relay activation and the path bookkeeping, kRxTrafficStopped
 * and kRxTrafficStarted with their timings, the scrambler, vorn-wrapped
 * packets, the media-pipeline wait and the early RTCP. */
#include "ko_test.h"
#include "ko_test_addr.h"
#include "ko_test_endpt.h"
#include "ko_test_transport.h"

#include <pjmedia/transport/ko_transport_active_sock.h>
#include <pjmedia/transport/ko_transport_recv.h>
#include <pjmedia/transport/ko_vorn_msg.h>
#include <pjmedia/transport/ko_xor_scrambler.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<pj_uint8_t>;

// The scripted time in milliseconds. It starts well above zero because the tests read a zero time
// field as "never". The tests only move it forward, and it keeps its value from one test to the
// next. It is atomic since the concurrent test reads it from several receiving threads.
std::atomic<pj_uint64_t> g_now{7000000};
pj_uint64_t now_ms(void *) { return g_now.load(); }

// What the transport told its user, gathered by the three callbacks below. They can run on several
// threads at once, so mu guards the vectors and the counter. codes and payloads are filled
// together, so index i in one belongs to index i in the other. The same holds for rtp with
// rtp_aligned and for rtcp with rtcp_meta.
struct Record
{
    std::mutex mu;
    std::vector<int> codes;
    std::vector<Bytes> payloads;
    std::vector<Bytes> rtp;
    std::vector<bool> rtp_aligned;
    std::vector<Bytes> rtcp;
    std::vector<std::pair<int, pj_uint32_t>> rtcp_meta;
    // Set by make before media is fed, because the media callbacks look at this transport's
    // mutexes through it.
    transport_p2p *t = nullptr;
    // How many media callbacks ran while the calling thread held a transport mutex. The tests want
    // zero, because a callback that calls back into the transport could otherwise deadlock.
    int locked_in_callback = 0;
};

// Copies the event out at once, so the tests need not care how long data lives. A fixed eight
// bytes are read whatever the code is, so a non-null payload must be at least that long. An event
// without data still adds an empty entry, which keeps payloads in step with codes.
pj_status_t on_event(int code, const void *data, void *user)
{
    Record *r = static_cast<Record *>(user);
    std::lock_guard<std::mutex> g(r->mu);
    r->codes.push_back(code);
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(data);
    r->payloads.push_back(p ? Bytes(p, p + 8) : Bytes());
    return PJ_SUCCESS;
}

/* Whether the calling thread holds one of the transport's mutexes. */
bool holds_any(transport_p2p *t)
{
    // Each owner is compared with the calling thread's own handle, so a mutex held by another
    // thread at that moment does not count. That lets the check run while other threads are
    // receiving.
    ko_mutex_t *const m[] = {t->rrx_mutex, t->list_mutex, t->rapi_mutex, t->rc_mutex};
    for (ko_mutex_t *x : m)
        if (__atomic_load_n(&x->owner, __ATOMIC_RELAXED) == pj_thread_this())
            return true;
    return false;
}

void on_rtp(void *user, void *pkt, pj_ssize_t size)
{
    Record *r = static_cast<Record *>(user);
    // Looked up on the receiving thread itself and stored with the packet, since the answer is
    // gone once the callback returns.
    const bool locked = holds_any(r->t);
    std::lock_guard<std::mutex> g(r->mu);
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    r->rtp.emplace_back(p, p + size);
    // The two low address bits are zero exactly when the packet starts on a four-byte boundary.
    // This must be taken from the pointer handed in, as the copy has an address of its own.
    r->rtp_aligned.push_back((reinterpret_cast<std::uintptr_t>(pkt) & 3u) == 0);
    r->locked_in_callback += locked;
}

void on_rtcp(void *user, void *pkt, pj_ssize_t size, int is_video, pj_uint32_t ssrc)
{
    Record *r = static_cast<Record *>(user);
    const bool locked = holds_any(r->t);
    std::lock_guard<std::mutex> g(r->mu);
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    r->rtcp.emplace_back(p, p + size);
    // The stream type and SSRC are kept as the receive path decided them. The tests compare them
    // with what they read from the packet bytes.
    r->rtcp_meta.emplace_back(is_video, ssrc);
    r->locked_in_callback += locked;
}

// Reads four bytes in network order: 11 22 33 44 gives 0x11223344. The casts come before the
// shifts because a byte is promoted to a signed int, and 0x80 or more shifted left by 24 does not
// fit in one.
pj_uint32_t rd32be(const Bytes &b, size_t at)
{
    return ((pj_uint32_t)b[at] << 24) | ((pj_uint32_t)b[at + 1] << 16) |
           ((pj_uint32_t)b[at + 2] << 8) | b[at + 3];
}

/* An RTP packet: version 2, payload type pt, SSRC ssrc, n payload bytes. */
Bytes rtp(int pt, pj_uint32_t ssrc = 0x01020304, size_t n = 4)
{
    // The 12-byte fixed header: no padding, no extension and no CSRCs in the first byte, marker
    // bit clear for a pt below 128, sequence number 1, timestamp 16, then the SSRC in network
    // order. With the default four payload bytes the packet is 16 long, the size that the expected
    // log texts quote.
    Bytes b = {0x80, (pj_uint8_t)pt, 0x00, 0x01, 0, 0, 0, 0x10,
               (pj_uint8_t)(ssrc >> 24), (pj_uint8_t)(ssrc >> 16), (pj_uint8_t)(ssrc >> 8),
               (pj_uint8_t)ssrc};
    // Payload bytes count up from 0xA0 and wrap at 256, so a shifted or cut copy does not compare
    // equal to the original.
    for (size_t i = 0; i < n; ++i)
        b.push_back((pj_uint8_t)(0xA0 + i));
    return b;
}

/* A receiver report without blocks from sender SSRC ssrc; first byte b0. */
Bytes rr(pj_uint32_t ssrc = 0x11223344, pj_uint8_t b0 = 0x80)
{
    // The length field counts 32-bit words minus one, so 1 stands for the eight bytes here.
    // Passing 0x90 as b0 keeps version 2 and sets the top bit of the five-bit report count, which
    // the transport reads as "video" when it has no payload type map.
    return {b0, 201, 0, 1, (pj_uint8_t)(ssrc >> 24), (pj_uint8_t)(ssrc >> 16),
            (pj_uint8_t)(ssrc >> 8), (pj_uint8_t)ssrc};
}

// The settings that make spreads over the transport's option structures. They start at zero, so a
// test names just the ones it is about.
struct Opts
{
    int discard_before_accept = 0;
    // Milliseconds that video may wait for the media pipeline; 0 means no wait.
    unsigned pipeline_wait = 0;
    pj_int32_t save_early_rtcp = 0;
    // 0 lets RTCP start the receive traffic, 1 leaves that to RTP.
    pj_int32_t rx_start_rule = 0;
    pj_int32_t vorn_parsing = 0;
    pj_int32_t vorn_bwe = 0;
    pj_int32_t vorn_retransmit_sn = 0;
    pj_int32_t xor_on = 0;
    pj_int32_t implicit_active = 0;
    pj_int32_t election_proto = 0;
};

// The same two parameters go to the transport in make and to the scrambler in the tests. They must
// agree, or the transport could not recover the plain bytes.
const pj_uint32_t kXorP1 = VOIP_XOR_CIPHER_DEFAULT_P1;
const pj_uint32_t kXorP2 = VOIP_XOR_CIPHER_DEFAULT_P2;

// Holds one transport at a time. A test calls make, usually attach, then feed. Media callbacks run
// inside the feed call, while events are queued until drain runs the transport's step, which count
// and payload_of do by themselves.
class TransportRecvTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        endpt_ = std::make_unique<ko_test::TestEndpt>(0);
    }
    void TearDown() override
    {
        // The transport goes before the endpoint it was created on, and the base class comes last,
        // the reverse of SetUp.
        close();
        endpt_.reset();
        EngineTest::TearDown();
    }

    void close()
    {
        // Does nothing without a transport, so make can call it the first time and TearDown can
        // call it after a test that made none.
        if (tp_) {
            EXPECT_EQ(ko_transport_p2p_destroy(tp_), PJ_SUCCESS);
        }
        tp_ = nullptr;
        // t_ is the inner view of the object tp_ names and not a second owner, so both are cleared
        // together.
        t_ = nullptr;
    }

    /* A transport on the scripted clock with one relay at 192.0.2.1:3478,
     * bound on UDP, and a stream attached. */
    void make(const Opts &o = Opts(), bool callee = false, pj_uint8_t pt_map_flag = 0)
    {
        // The old transport is destroyed before the record is cleared, because it still has the
        // record as its user pointer. An event sent while it is torn down is thus wiped and not
        // counted for the next case.
        close();
        {
            // The lock lasts for this scope only. Held any longer, it would block a callback made
            // during the calls below, as on_event takes the same mutex.
            std::lock_guard<std::mutex> g(rec_.mu);
            rec_.codes.clear();
            rec_.payloads.clear();
            rec_.rtp.clear();
            rec_.rtp_aligned.clear();
            rec_.rtcp.clear();
            rec_.rtcp_meta.clear();
            rec_.locked_in_callback = 0;
        }
        ko_transport_p2p_cbs_t cbs{};
        cbs.on_event = &on_event;
        // The record is the user pointer that on_event casts back. The ASSERT macros return from
        // the enclosing function without a value, which is why make, attach and drain are void.
        ASSERT_EQ(ko_transport_p2p_create(endpt_->get(), &cbs, nullptr, &rec_, pt_map_flag, 0,
                                          nullptr, callee ? PJ_TRUE : PJ_FALSE, 0, nullptr,
                                          &tp_),
                  PJ_SUCCESS);
        t_ = ko_tp_from(tp_);
        ASSERT_NE(t_, nullptr);
        rec_.t = t_;
        // Both time functions are the scripted one, so time stands still until a test moves g_now,
        // and no result depends on how fast the machine runs.
        ko_tp_clock_t c{&now_ms, &now_ms, nullptr};
        ASSERT_EQ(ko_tp_set_clock(t_, &c, PJ_TRUE), PJ_SUCCESS);

        voip_tp_params_t tpo{};
        tpo.discard_peer_packets_for_non_contact = o.discard_before_accept;
        tpo.media_pipeline_setup_wait_threshold_in_msec = o.pipeline_wait;
        voip_xor_cipher_params_t xc{kXorP1, kXorP2, o.xor_on};
        voip_re_params_t re{};
        re.caller_implicit_active = o.implicit_active;
        re.proto = o.election_proto;
        voip_sfu_params_t sfu{};
        sfu.enable_vorn_sfu_msg_parsing = o.vorn_parsing;
        sfu.enable_vorn_sfu_bwe = o.vorn_bwe;
        sfu.enable_vorn_retransmit_sn = o.vorn_retransmit_sn;
        ko_transport_p2p_call_opts_t call{};
        call.save_early_rtcp = o.save_early_rtcp;
        call.rx_start_rule = o.rx_start_rule;
        ASSERT_EQ(ko_transport_p2p_apply_options(tp_, &tpo, &xc, &re, &sfu, &call), PJ_SUCCESS);

        // Kept as the fixture's default source: feed sends from here, and feed_from takes another
        // address.
        relay_ = ko_test::v4("192.0.2.1", 3478);
        ko_test::tp_bind_relay(tp_, relay_);
    }

    // Kept apart from make so that a test can feed media while no stream is there to take it.
    void attach()
    {
        ASSERT_EQ(tp_->op->attach(tp_, &rec_, &on_rtp, &on_rtcp, nullptr, 120, 0), PJ_SUCCESS);
    }

    // Takes the packet by value and moves it on, so the caller's table entry stays intact for the
    // comparison afterwards.
    pj_status_t feed(Bytes b) { return feed_from(std::move(b), relay_); }
    pj_status_t feed_from(Bytes b, const pj_sockaddr &src)
    {
        // Growing pending_ moves the vectors inside it but not their heap bytes, so pointers into
        // earlier packets stay good.
        pending_.push_back(std::move(b));
        Bytes &kept = pending_.back();
        // An empty packet is passed as a null pointer with length zero. The second argument is the
        // interface index, the same first interface that the socket test opens.
        return ko_tp_receive(t_, 0, kept.empty() ? nullptr : kept.data(), kept.size(), &src);
    }

    /* The queued events delivered. */
    void drain() { ASSERT_EQ(ko_tp_step(t_), PJ_SUCCESS); }

    size_t count(int code)
    {
        // Drains before locking. Draining runs on_event, which takes the same non-recursive mutex,
        // so the other order would deadlock. For the same reason a caller must not hold rec_.mu
        // here or in payload_of.
        drain();
        std::lock_guard<std::mutex> g(rec_.mu);
        size_t n = 0;
        for (int c : rec_.codes)
            n += c == code;
        return n;
    }
    // The payload of the first event with this code. Empty means that no such event came or that
    // it carried no data, so callers check the size before they read.
    Bytes payload_of(int code)
    {
        drain();
        std::lock_guard<std::mutex> g(rec_.mu);
        for (size_t i = 0; i < rec_.codes.size(); ++i)
            if (rec_.codes[i] == code)
                return rec_.payloads[i];
        return Bytes();
    }
    // Needs no drain, as RTP is handed over before ko_tp_receive returns.
    size_t rtp_count()
    {
        std::lock_guard<std::mutex> g(rec_.mu);
        return rec_.rtp.size();
    }
    size_t rtcp_count()
    {
        std::lock_guard<std::mutex> g(rec_.mu);
        return rec_.rtcp.size();
    }

    std::unique_ptr<ko_test::TestEndpt> endpt_;
    pjmedia_transport *tp_ = nullptr;
    transport_p2p *t_ = nullptr;
    // Has no value until make sets it, so feed must not be called earlier.
    pj_sockaddr relay_;
    Record rec_;
    /* Received buffers stay alive: the path may keep pointers for the
     * length of one call only, but the callbacks compare afterwards. */
    std::vector<Bytes> pending_;
};

/* ------------------------------------------------------------ classes */

TEST_F(TransportRecvTest, EachClassOfDatagramEndsWhereItBelongs)
{
    enum Where
    {
        kRtp,
        kAudioRtcp,
        kVideoRtcp,
        kNowhere
    };
    // The RTCP length field decides two of the cases. A length of 2 claims 12 bytes where 8 came,
    // so the packet is refused. A length of 1 claims 8 where 10 came, and the packet is accepted
    // and delivered whole, with its two extra bytes.
    struct Case
    {
        const char *name;
        Bytes pkt;
        pj_status_t want;
        Where where;
        // Event flags: 0x1 for a sender report, 0x2 for a receiver report. Zero also turns off the
        // check of the event payload further down.
        pj_uint32_t kinds;      /* of event 5 or 12 */
        const char *log;
    } cases[] = {
        {"audio RTP", rtp(120), PJ_SUCCESS, kRtp, 0, nullptr},
        {"video RTP", rtp(100), PJ_SUCCESS, kRtp, 0, nullptr},
        {"exactly an RTP header", rtp(120, 7, 0), PJ_SUCCESS, kRtp, 0, nullptr},
        {"receiver report", rr(), PJ_SUCCESS, kAudioRtcp, 0x2, nullptr},
        {"report with the video bit", rr(0x11223344, 0x90), PJ_SUCCESS, kVideoRtcp, 0x2,
         nullptr},
        /* Not authenticated yet: the BYE is the stream's to report. */
        {"report and BYE",
         {0x81, 201, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x81, 203, 0, 1, 0x11, 0x22, 0x33, 0x44},
         PJ_SUCCESS, kAudioRtcp, 0x2, nullptr},
        {"sender report longer than said is still one",
         {0x80, 200, 0, 1, 0, 0, 0, 9, 0xEE, 0xEE}, PJ_SUCCESS, kAudioRtcp, 0x1, nullptr},
        {"RTCP length past the packet", {0x80, 201, 0, 2, 0x11, 0x22, 0x33, 0x44},
         PJ_ETOOSMALL, kNowhere, 0, "RTCP payload length overflow 8, skip"},
        {"too short for anything", {0x80, 0x78, 0, 1, 0}, PJ_EINVAL, kNowhere, 0,
         "handle_incoming_traffic skip unknown packet of length 5"},
        {"estimator probe", [] {
             // The second byte, 0xC7, is 199, one below the sender report's 200. Such a packet
             // raises probe_packets and reaches neither media callback.
             Bytes b(20, 0);
             b[0] = 0x80;
             b[1] = 0xC7;
             return b;
         }(), PJ_SUCCESS, kNowhere, 0, nullptr},
    };
    // Each case gets a new transport and an empty record, so the counts below are absolute.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make();
        attach();
        log_.clear();
        // Taken before the feed so that the check is on the difference that this packet makes.
        const unsigned probes = t_->init_bwe->probe_packets;
        EXPECT_EQ(feed(c.pkt), c.want);
        drain();
        EXPECT_EQ(rtp_count(), c.where == kRtp ? 1u : 0u);
        EXPECT_EQ(rtcp_count(), c.where == kAudioRtcp || c.where == kVideoRtcp ? 1u : 0u);
        EXPECT_EQ(count(KO_TP_EVENT_AUDIO_RTCP), c.where == kAudioRtcp ? 1u : 0u);
        EXPECT_EQ(count(KO_TP_EVENT_VIDEO_RTCP), c.where == kVideoRtcp ? 1u : 0u);
        EXPECT_EQ(t_->init_bwe->probe_packets - probes,
                  std::string(c.name) == "estimator probe" ? 1u : 0u);
        if (c.where == kAudioRtcp || c.where == kVideoRtcp) {
            std::lock_guard<std::mutex> g(rec_.mu);
            // The bytes must arrive unchanged. The video bit in the first byte, for example, is
            // read but not cleared.
            EXPECT_EQ(rec_.rtcp[0], c.pkt);
            EXPECT_EQ(rec_.rtcp_meta[0].first, c.where == kVideoRtcp ? 1 : 0);
            EXPECT_EQ(rec_.rtcp_meta[0].second, rd32be(c.pkt, 4));
        }
        if (c.kinds) {
            const Bytes ev = payload_of(c.where == kVideoRtcp ? KO_TP_EVENT_VIDEO_RTCP
                                                              : KO_TP_EVENT_AUDIO_RTCP);
            ko_tp_event_rtcp_t e;
            // Stops the test before the copy below if there is no payload, since the copy would
            // then read from an empty vector.
            ASSERT_EQ(ev.size(), 8u);
            std::memcpy(&e, ev.data(), sizeof(e));
            EXPECT_EQ(e.flags, c.kinds);
            EXPECT_EQ(e.id, rd32be(c.pkt, 4));
        }
        if (c.where == kRtp) {
            std::lock_guard<std::mutex> g(rec_.mu);
            EXPECT_EQ(rec_.rtp[0], c.pkt);
        }
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log)) << c.log;
        }
        // Taken only after the last count call, which locks the same mutex.
        std::lock_guard<std::mutex> g(rec_.mu);
        EXPECT_EQ(rec_.locked_in_callback, 0) << "a transport mutex held across a callback";
    }
}

// With the map, an RTCP packet is video when its sender SSRC is the second or third stream entry
// of a peer, and the bit in the first byte is ignored. Without it, that bit alone decides.
TEST_F(TransportRecvTest, RtcpOfAVideoStreamIsToldByThePeersSsrcsWithThePayloadTypeMap)
{
    struct Case
    {
        pj_uint8_t map_flag;
        pj_uint32_t sender;
        pj_uint8_t b0;
        int want_video;
    } cases[] = {
        {1, 0x0000BEEF, 0x80, 1},   /* entry 2 of the peer */
        {1, 0x0000CAFE, 0x80, 1},   /* entry 3 */
        {1, 0x0000AAAA, 0x80, 0},   /* entry 1 is audio */
        {1, 0x00001234, 0x90, 0},   /* the bit does not count with the map */
        {0, 0x0000BEEF, 0x80, 0},   /* nor the SSRCs without it */
        {0, 0x00001234, 0x90, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "map " << (int)c.map_flag << " ssrc " << c.sender);
        make(Opts(), false, c.map_flag);
        attach();
        // The peer table is shared state of the transport, so it is written with the transport's
        // locks held, and they are released before the feed, which takes them itself.
        ko_transport_lock_all(t_);
        t_->cfg.peer_count = 1;
        const pj_uint32_t ssrcs[3] = {0xAAAA, 0xBEEF, 0xCAFE};
        // The stream entries lie 12 bytes apart and begin with the SSRC in host byte order, so the
        // three land at offsets 0, 12 and 24. memcpy avoids assuming that the byte array is
        // aligned.
        for (int k = 0; k < 3; ++k)
            std::memcpy(&t_->cfg.peers[0].streams[k * 12], &ssrcs[k], 4);
        ko_transport_unlock_all(t_);
        EXPECT_EQ(feed(rr(c.sender, c.b0)), PJ_SUCCESS);
        EXPECT_EQ(count(KO_TP_EVENT_VIDEO_RTCP), c.want_video ? 1u : 0u);
        EXPECT_EQ(count(KO_TP_EVENT_AUDIO_RTCP), c.want_video ? 0u : 1u);
        std::lock_guard<std::mutex> g(rec_.mu);
        ASSERT_EQ(rec_.rtcp_meta.size(), 1u);
        EXPECT_EQ(rec_.rtcp_meta[0].first, c.want_video);
    }
}

TEST_F(TransportRecvTest, MediaWithoutAStreamIsSkippedAndEarlyReportsAreKept)
{
    struct Case
    {
        const char *name;
        pj_int32_t save;
        Bytes pkt;
        bool kept;
    } cases[] = {
        {"receiver report", 1, rr(), true},
        {"sender report", 1, {0x80, 200, 0, 1, 1, 2, 3, 4}, true},
        {"source description", 1, {0x81, 202, 0, 1, 1, 2, 3, 4}, false},
        {"receiver report, saving off", 0, rr(), false},
    };
    // No attach here: the absent stream is the point. A report is then kept if saving is on and
    // its type is 200 or 201. The feed succeeds whether or not the packet is kept.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Opts o;
        o.save_early_rtcp = c.save;
        make(o);
        EXPECT_EQ(feed(c.pkt), PJ_SUCCESS);
        EXPECT_EQ(t_->saved_rtcp_len, c.kept ? c.pkt.size() : 0u);
        if (c.kept) {
            EXPECT_EQ(Bytes(t_->saved_rtcp, t_->saved_rtcp + t_->saved_rtcp_len), c.pkt);
        }
        EXPECT_EQ(count(KO_TP_EVENT_AUDIO_RTCP), 0u) << "no stream, no RTCP event";
    }
    make();
    log_.clear();
    EXPECT_EQ(feed(rtp(111)), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("handle_incoming_traffic skip pt 111 because stream_rtp_cb is "
                              "not set up"));
}

// The first non-zero SSRC is remembered and later ones do not replace it. Zero doubles as "none
// yet", so a packet with SSRC zero leaves the place open for the next one.
TEST_F(TransportRecvTest, TheFirstSsrcIsTheSendersOfTheFirstMediaPacket)
{
    struct Case
    {
        const char *name;
        // The short packet has 11 bytes, one less than an RTP header, so there is no full SSRC
        // word to read.
        std::vector<Bytes> pkts;
        pj_uint32_t want;
    } cases[] = {
        {"RTP: the third word", {rtp(120, 0xA1B2C3D4)}, 0xA1B2C3D4},
        {"RTCP: the second word", {rr(0x55667788)}, 0x55667788},
        {"the first one stays", {rtp(120, 0x10), rtp(120, 0x20)}, 0x10},
        {"a zero SSRC is none", {rtp(120, 0), rtp(120, 0x30)}, 0x30},
        {"too short to have one", {{0x80, 0x78, 0, 1, 9, 9, 9, 9, 9, 9, 9}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make();
        attach();
        log_.clear();
        for (const Bytes &b : c.pkts)
            (void)feed(b);
        EXPECT_EQ(ko_transport_p2p_get_first_rx_ssrc(tp_), c.want);
        // The log prints the SSRC in decimal, hence to_string. For a wanted value of 0 the line
        // must be absent.
        EXPECT_EQ(log_.contains("Receive first packet from ssrc " + std::to_string(c.want)),
                  c.want != 0);
    }
}

/* ----------------------------------------------------- size and source */

TEST_F(TransportRecvTest, OversizedDatagramsAreRefusedAndCountedAndTheSocketReadsOn)
{
    make();
    attach();
    // The helper adds a 12-byte header, so this datagram is one byte over the limit and the next
    // one is exactly at it. The limit itself is still accepted.
    EXPECT_EQ(feed(rtp(120, 1, KO_TP_MAX_RX_DATAGRAM + 1 - 12)), PJ_ETOOBIG);
    EXPECT_EQ(t_->stats.rx_dropped_oversize, 1u);
    EXPECT_EQ(rtp_count(), 0u);
    EXPECT_EQ(feed(rtp(120, 1, KO_TP_MAX_RX_DATAGRAM - 12)), PJ_SUCCESS);
    EXPECT_EQ(rtp_count(), 1u);
    // The accepted datagram counts with 28 bytes on top of its own length. The refused one adds
    // nothing to the byte count.
    EXPECT_EQ(t_->stats.rx_bytes, (pj_uint64_t)KO_TP_MAX_RX_DATAGRAM + 28u);

    /* Through the socket callback: only a transport being destroyed stops
     * the reading. */
    ASSERT_EQ(ko_tp_create_sock(t_, 0), PJ_SUCCESS);
    ko_transport_active_sock *sock = t_->ifaces[0].sock[0];
    ASSERT_NE(sock, nullptr);
    // want is the callback's return value, which tells the socket whether to go on reading. One
    // bad datagram or a read error must not end reception for the rest of the call.
    struct Case
    {
        size_t size;
        pj_status_t status;
        bool destroying;
        pj_bool_t want;
    } cases[] = {
        {KO_TP_MAX_RX_DATAGRAM + 1, PJ_SUCCESS, false, PJ_TRUE},
        {12, PJ_SUCCESS, false, PJ_TRUE},
        {12, PJ_EEOF, false, PJ_TRUE},
        {12, PJ_SUCCESS, true, PJ_FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " status " << c.status);
        Bytes b = rtp(120, 1, c.size - 12);
        // Set by hand, so the callback sees a transport in teardown while the object is still
        // whole.
        t_->destroying = c.destroying ? 1 : 0;
        EXPECT_EQ(ko_tp_on_data_recvfrom(sock, b.data(), b.size(), &relay_, sizeof(relay_),
                                         c.status),
                  c.want);
    }
    // Cleared again before close destroys the transport for real.
    t_->destroying = 0;
    // One oversize refusal from the direct call and one from the table make 2. Of the table's four
    // reads only the second delivers RTP, which with the earlier direct packet gives 2 as well.
    EXPECT_EQ(t_->stats.rx_dropped_oversize, 2u);
    EXPECT_EQ(t_->stats.rx_dropped_destroying, 1u);
    EXPECT_EQ(rtp_count(), 2u);
    EXPECT_TRUE(log_.contains("bytes_read: 12, read status: " + std::to_string(PJ_EEOF) +
                              ", doing nothing"));
}

TEST_F(TransportRecvTest, ASourceThatIsNoRelayIsDroppedAndNeverAdopted)
{
    make();
    attach();
    // The right address with a wrong port, the right port with a wrong address, and another
    // address family: address and port must both match a relay.
    const pj_sockaddr strangers[] = {ko_test::v4("192.0.2.1", 3479), ko_test::v4("192.0.2.9", 3478),
                                     ko_test::v6("2001:db8::1", 3478)};
    for (const pj_sockaddr &s : strangers) {
        EXPECT_EQ(feed_from(rtp(120), s), PJ_ENOTFOUND);
        EXPECT_EQ(feed_from(rr(), s), PJ_ENOTFOUND);
    }
    drain();
    // Three strangers with two packets each make 6. The checks that follow show that a dropped
    // packet leaves no trace in the byte count, the receive time, the candidates or the first
    // SSRC.
    EXPECT_EQ(t_->stats.rx_dropped_unknown_src, 6u);
    EXPECT_EQ(t_->stats.rx_bytes, 0u);
    EXPECT_EQ(rtp_count() + rtcp_count(), 0u);
    EXPECT_EQ(t_->last_rx_ms, 0u);
    EXPECT_EQ(t_->cfg.remote_cand_count, 0u);
    EXPECT_EQ(t_->cfg.first_rx_ssrc, 0u);
    EXPECT_EQ(count(KO_TP_EVENT_RX_TRAFFIC_STARTED), 0u);
}

TEST_F(TransportRecvTest, AnIpv4MappedSourceIsTheIpv4Relay)
{
    make();
    attach();
    // The IPv6 form in which a dual-stack socket reports an IPv4 sender.
    const pj_sockaddr mapped = ko_test::v6("::ffff:192.0.2.1", 3478);
    EXPECT_EQ(feed_from(rtp(120), mapped), PJ_SUCCESS);
    EXPECT_EQ(rtp_count(), 1u);
    // The source is stored as plain IPv4, so later comparisons with the relay address need no
    // special case.
    EXPECT_EQ(t_->last_rx_src.addr.sa_family, pj_AF_INET());
    EXPECT_EQ(pj_sockaddr_cmp(&t_->last_rx_src, &relay_), 0);
    /* Another v6 address with the same last four bytes is not mapped. */
    EXPECT_EQ(feed_from(rtp(120), ko_test::v6("64:ff9b::c000:201", 3478)), PJ_ENOTFOUND);
}

TEST_F(TransportRecvTest, BeforeTheCallIsAcceptedOnlyRelayControlMessagesPass)
{
    // Message type 0x0113 is the STUN error response to Allocate, followed by a zero length and
    // the magic cookie 21 12 A4 42. The resize pads it with a zero transaction id to a full STUN
    // header.
    Bytes alloc_err = {0x01, 0x13, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    alloc_err.resize(STUN_HDR_LEN, 0x00);
    // Same layout with type 0x0802, which the transport takes for a relay's ping response.
    Bytes ping = {0x08, 0x02, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    ping.resize(STUN_HDR_LEN, 0x00);
    const pj_sockaddr stranger = ko_test::v4("198.51.100.7", 3478);
    // A control message passes only from a relay: the same ping response is discarded when a
    // stranger sends it. The log shows the first four bytes in hex if there are that many, so the
    // three-byte packet gets the shorter text.
    struct Case
    {
        const char *name;
        int discard;
        bool started;
        Bytes pkt;
        bool from_relay;
        bool discarded;
        const char *log;
    } cases[] = {
        {"media before accept", 1, false, rtp(120), true, true,
         "Discard incoming packet [80 78 00 01] of length 16 on callee side before call is "
         "accepted"},
        {"three bytes", 1, false, {0x80, 0x78, 0x00}, true, true,
         "Discard incoming packet of length 3 on callee side before call is accepted"},
        {"relay OK", 1, false, {'O', 'K'}, true, false, nullptr},
        {"allocate error", 1, false, alloc_err, true, false, nullptr},
        {"ping response", 1, false, ping, true, false, nullptr},
        {"ping response from a stranger", 1, false, ping, false, true,
         "Discard incoming packet [08 02 00 00] of length 20"},
        {"media after accept", 1, true, rtp(120), true, false, nullptr},
        {"media, filter off", 0, false, rtp(120), true, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Opts o;
        o.discard_before_accept = c.discard;
        make(o);
        attach();
        // Stands in for accepting the call: once it is set, the filter lets media through.
        t_->started = c.started ? 1 : 0;
        log_.clear();
        const pj_status_t st = feed_from(c.pkt, c.from_relay ? relay_ : stranger);
        EXPECT_EQ(t_->rx_dropped_before_accept, c.discarded ? 1u : 0u);
        if (c.discarded) {
            // Discarding has a status of its own and happens before the bytes are counted, so it
            // differs from an unknown source, which returns PJ_ENOTFOUND.
            EXPECT_EQ(st, PJ_EIGNORED);
            EXPECT_EQ(t_->stats.rx_bytes, 0u);
        }
        EXPECT_EQ(log_.contains("on callee side before call is accepted"), c.discarded);
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log)) << c.log;
        }
        // Expects one delivery for a packet that passed and looks like the RTP used here. Control
        // messages that pass are handled inside the transport and reach no stream.
        EXPECT_EQ(rtp_count(), !c.discarded && c.pkt.size() >= 12 && c.pkt[0] == 0x80 ? 1u : 0u);
        // Put back before the next make or TearDown destroys this transport.
        t_->started = 0;
    }
}

/* ---------------------------------------------------------- the paths */

TEST_F(TransportRecvTest, MediaFromABoundRelayActivatesItWhenAllowed)
{
    // Activation needs the option, a relay path that is bound or measured, and the right role: the
    // caller, or a callee when the election protocol is 1. With protocol 0 the callee makes the
    // choice itself, so incoming media must not decide for it.
    struct Case
    {
        const char *name;
        bool callee;
        int election_proto;
        int implicit;
        bool bound;
        bool measured;
        bool want_active;
        bool want_path;
    } cases[] = {
        {"caller, allowed", false, 0, 1, true, false, true, true},
        {"callee, exchange of latencies", true, 1, 1, true, false, true, true},
        {"callee, the one that elects", true, 0, 1, true, false, false, true},
        {"caller, not allowed", false, 0, 0, true, false, false, true},
        {"measured but not bound", false, 0, 1, false, true, true, true},
        {"neither bound nor measured", false, 0, 1, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Opts o;
        o.implicit_active = c.implicit;
        o.election_proto = c.election_proto;
        make(o, c.callee);
        attach();
        ko_transport_lock_all(t_);
        // The bound state is kept per bind and again for the whole connection, so both are set to
        // agree.
        t_->conns[0].bind[0].bound = c.bound ? 1 : 0;
        t_->conns[0].bound = c.bound ? 1 : 0;
        t_->cfg.relays[0].own_lat[0].state = c.measured ? KO_TP_LAT_MEASURED : KO_TP_LAT_NONE;
        ko_transport_unlock_all(t_);
        log_.clear();
        EXPECT_EQ(feed(rtp(120)), PJ_SUCCESS);
        // Neither a missing activation nor an unknown path costs the user the packet.
        EXPECT_EQ(rtp_count(), 1u) << "delivered either way";
        EXPECT_EQ(t_->relay_active, c.want_active ? 1 : 0);
        EXPECT_EQ(count(KO_TP_EVENT_RELAY_CONNECTED), c.want_active ? 1u : 0u);
        EXPECT_EQ(log_.contains("receiving packets from relay 0, implicitly make relay active"),
                  c.want_active);
        if (c.want_active) {
            // Activation also points outgoing media at the relay and stamps the scripted time.
            EXPECT_EQ(pj_sockaddr_cmp(&t_->media_dest, &relay_), 0);
            EXPECT_EQ(t_->relay_active_ms, g_now.load());
        }
        // -1 means that no relay path was recorded. That goes together with the "Unexpectedly
        // received" log line checked next.
        EXPECT_EQ(t_->last_rx_relay, c.want_path ? 0 : -1);
        EXPECT_EQ(log_.contains("Unexpectedly received a packet size=16 from the relay 0 (bind=0)"),
                  !c.want_path);
        /* A second packet does not activate twice. */
        EXPECT_EQ(feed(rtp(120)), PJ_SUCCESS);
        EXPECT_EQ(count(KO_TP_EVENT_RELAY_CONNECTED), c.want_active ? 1u : 0u);
    }
}

TEST_F(TransportRecvTest, TheFirstRtpPacketStopsTheEstimatorsProbing)
{
    // The first RTP packet stops one estimator at most. The initial one is stopped if it is
    // enabled and the one-side estimator is not in use; otherwise the one-side probing is stopped,
    // provided it is running.
    struct Case
    {
        const char *name;
        int one_side_in_use;
        int init_enabled;
        int probing;
        Bytes first;
        unsigned want_init_stops;
        unsigned want_probe_stops;
    } cases[] = {
        {"initial estimator", 0, 1, 1, rtp(120), 1, 0},
        {"one-side estimator in use", 1, 1, 1, rtp(120), 0, 1},
        {"initial one off", 0, 0, 1, rtp(120), 0, 1},
        {"nothing probing", 1, 1, 0, rtp(120), 0, 0},
        {"RTCP is no RTP", 0, 1, 1, rr(), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make();
        attach();
        ko_transport_lock_all(t_);
        t_->one_side_bwe->in_use = c.one_side_in_use;
        t_->one_side_bwe->enabled = 1;
        t_->one_side_bwe->probing = c.probing;
        t_->init_bwe->enabled = c.init_enabled;
        t_->init_bwe->running = 1;
        ko_transport_unlock_all(t_);
        // Both stop counters are read after the setup, so the checks see only the stops caused by
        // the packets.
        const unsigned s0 = t_->init_bwe->stops, p0 = t_->one_side_bwe->probing_stops;
        EXPECT_EQ(feed(c.first), PJ_SUCCESS);
        EXPECT_EQ(t_->init_bwe->stops - s0, c.want_init_stops);
        EXPECT_EQ(t_->one_side_bwe->probing_stops - p0, c.want_probe_stops);
        /* Only the first RTP packet of the call does it. */
        t_->init_bwe->running = 1;
        t_->one_side_bwe->probing = c.probing;
        EXPECT_EQ(feed(rtp(120)), PJ_SUCCESS);
        // Leaves out the case that began with a receiver report (type 201). There the second
        // packet is the first RTP packet of the call, so it may rightly stop an estimator.
        if (!c.first.empty() && c.first[1] != 201) {
            EXPECT_EQ(t_->init_bwe->stops - s0, c.want_init_stops);
            EXPECT_EQ(t_->one_side_bwe->probing_stops - p0, c.want_probe_stops);
        }
    }
    make();
    attach();
    EXPECT_EQ(feed(rtp(120)), PJ_SUCCESS);
    // Zero means no video so far: payload type 120 is audio and leaves the field alone.
    EXPECT_EQ(t_->first_video_rx_ms, 0u);
    // Moves the clock so that the video time cannot be confused with that of the audio packet.
    g_now += 30;
    EXPECT_EQ(feed(rtp(97)), PJ_SUCCESS);
    EXPECT_EQ(t_->first_video_rx_ms, g_now.load());
    EXPECT_EQ(t_->stats.rtp_rx_relay, 2u);
}

/* ------------------------------------------------ receive-traffic state */

TEST_F(TransportRecvTest, SilenceOfFiveSecondsStopsTheTrafficAndMediaStartsItAgain)
{
    make();
    attach();
    // The time of the last packet before the silence. The steps below are measured from it.
    const pj_uint64_t t0 = g_now.load();
    EXPECT_EQ(feed(rtp(120)), PJ_SUCCESS);
    EXPECT_EQ(count(KO_TP_EVENT_RX_TRAFFIC_STARTED), 1u);
    EXPECT_TRUE(log_.contains("kRxTrafficStarted from 192.0.2.1:3478, p2p candidate pair -1, "
                              "relay index -1"));
    EXPECT_EQ(feed(rtp(120)), PJ_SUCCESS);
    EXPECT_EQ(count(KO_TP_EVENT_RX_TRAFFIC_STARTED), 1u) << "started once";

    // The limit is inclusive: 4999 ms of silence is not a stop and 5000 ms is. At 9000 ms the
    // count is still 1, as one silence is reported once.
    struct Step
    {
        pj_uint64_t at;         /* ms after t0 */
        size_t stopped;
    } steps[] = {{4999, 0}, {5000, 1}, {9000, 1}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at);
        g_now = t0 + s.at;
        // Called directly, in place of the sending thread that runs this check in a call.
        ko_tp_check_rx_traffic(t_);
        EXPECT_EQ(count(KO_TP_EVENT_RX_TRAFFIC_STOPPED), s.stopped);
    }
    EXPECT_TRUE(log_.contains("kRxTrafficStopped from 192.0.2.1:3478, p2p candidate pair -1, "
                              "relay index -1"));
    // The stop is dated back to the last packet, not to the check 5000 ms later that noticed it.
    EXPECT_EQ(t_->rx_stopped_ms, t0);

    // For that reason the stopped time adds up to the full 12000 ms and not to the 7000 ms since
    // the stop was reported.
    g_now = t0 + 12000;
    log_.clear();
    EXPECT_EQ(feed(rtp(120)), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Gap in Rx traffic: 12000ms"));
    EXPECT_EQ(count(KO_TP_EVENT_RX_TRAFFIC_STARTED), 2u);
    EXPECT_EQ(t_->rx_stop_total_ms, 12000u);

    // A gap of 449 ms passes without a log line.
    g_now += 449;
    log_.clear();
    EXPECT_EQ(feed(rtp(120)), PJ_SUCCESS);
    EXPECT_FALSE(log_.contains("Gap in Rx traffic"));
}

TEST_F(TransportRecvTest, APausedPeersSilenceIsNoStop)
{
    make();
    attach();
    EXPECT_EQ(feed(rtp(120)), PJ_SUCCESS);
    /* Not a peer of relay information: only the traffic-stop is suspended. */
    ASSERT_EQ(ko_transport_p2p_on_stream_pause(tp_, "peer@u/1", 1), PJ_ENOTFOUND);
    // Twelve times the silence limit, and still no stop while the peer is paused.
    g_now += 60000;
    ko_tp_check_rx_traffic(t_);
    EXPECT_EQ(count(KO_TP_EVENT_RX_TRAFFIC_STOPPED), 0u);
    ASSERT_EQ(ko_transport_p2p_on_stream_pause(tp_, "peer@u/1", 0), PJ_ENOTFOUND);
    // By now 64999 ms have passed since the last packet but just 4999 since the pause ended. The
    // millisecond added afterwards reaches the limit.
    g_now += 4999;
    ko_tp_check_rx_traffic(t_);
    EXPECT_EQ(count(KO_TP_EVENT_RX_TRAFFIC_STOPPED), 0u) << "the pause refreshed the time";
    g_now += 1;
    ko_tp_check_rx_traffic(t_);
    EXPECT_EQ(count(KO_TP_EVENT_RX_TRAFFIC_STOPPED), 1u);
}

TEST_F(TransportRecvTest, TheStartRuleDecidesWhetherRtcpStartsTheTraffic)
{
    // Under rule 1 reports do not start the traffic, however many arrive, but they do not block it
    // either: the RTP packet after a report still does.
    struct Case
    {
        pj_int32_t rule;
        std::vector<Bytes> pkts;
        size_t want_started;
    } cases[] = {
        {0, {rr()}, 1},
        {1, {rr(), rr(), rr()}, 0},
        {1, {rr(), rtp(120)}, 1},
        {1, {rtp(120)}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << ", " << c.pkts.size());
        Opts o;
        o.rx_start_rule = c.rule;
        make(o);
        attach();
        for (const Bytes &b : c.pkts)
            EXPECT_EQ(feed(b), PJ_SUCCESS);
        EXPECT_EQ(count(KO_TP_EVENT_RX_TRAFFIC_STARTED), c.want_started);
    }
}

/* ------------------------------------------------------------ wrappings */

TEST_F(TransportRecvTest, AScrambledDatagramIsUnscrambledBeforeAnythingElse)
{
    Opts o;
    o.xor_on = 1;
    make(o);
    attach();
    const voip_xor_cipher_params_t prm{kXorP1, kXorP2, 1};
    struct Case
    {
        const char *name;
        Bytes plain;
        // The start value for the scrambler's state, which is passed by address. It differs per
        // case so that the test does not hang on one particular key stream.
        pj_uint32_t start;
        bool scramble;
    } cases[] = {
        {"RTP", rtp(120, 0x0A0B0C0D, 40), 0x12345678, true},
        {"RTCP", rr(0x77), 0x9ABCDEF0, true},
        {"relay OK", {'O', 'K'}, 0x00000001, true},
        {"plain RTP still goes through", rtp(120, 0x0E, 40), 0, false},
    };
    // Running totals, because the cases share one transport and the record is not cleared between
    // them.
    size_t rtps = 0, rtcps = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = c.plain;
        if (c.scramble) {
            // Scrambling works in place and puts a prefix before the data, so the buffer first
            // grows by the longest prefix. out then gives the real length, to which it is cut
            // back.
            b.resize(c.plain.size() + KO_XOR_PREFIX_MAX_LEN);
            pj_uint32_t x = c.start;
            pj_size_t out = 0;
            ASSERT_EQ(ko_xor_scramble(&x, b.data(), b.size(), c.plain.size(), &prm, &out),
                      PJ_SUCCESS);
            b.resize(out);
            // If the scrambler changed nothing, the case would pass without testing the
            // unscrambling.
            ASSERT_NE(b, c.plain);
        }
        log_.clear();
        (void)feed(b);
        // The plain length tells the cases apart: 12 or more is RTP, 8 is the receiver report, and
        // 2 is the relay's OK, which reaches no callback and shows up only in the log.
        if (c.plain.size() >= 12) {
            ++rtps;
            std::lock_guard<std::mutex> g(rec_.mu);
            ASSERT_EQ(rec_.rtp.size(), rtps);
            EXPECT_EQ(rec_.rtp.back(), c.plain);
        } else if (c.plain.size() == 8) {
            ++rtcps;
            std::lock_guard<std::mutex> g(rec_.mu);
            ASSERT_EQ(rec_.rtcp.size(), rtcps);
            EXPECT_EQ(rec_.rtcp.back(), c.plain);
        } else {
            EXPECT_TRUE(log_.contains("ping response from relay 0 without a ping sent, ignored"))
                << "the OK reply was handled";
        }
    }
    // Three of the four cases were scrambled; the plain packet went through without being counted.
    EXPECT_EQ(t_->xor_rx_count, 3u);
    /* Logged for the first and then every 128th. */
    log_.clear();
    // These are scrambled packets 4 to 131. Among 128 in a row exactly one falls on the logging
    // interval, so the text must appear once.
    for (int i = 0; i < 128; ++i) {
        Bytes b = rr(0x77);
        b.resize(8 + KO_XOR_PREFIX_MAX_LEN);
        pj_uint32_t x = 0x1000u + (pj_uint32_t)i;
        pj_size_t out = 0;
        ASSERT_EQ(ko_xor_scramble(&x, b.data(), b.size(), 8, &prm, &out), PJ_SUCCESS);
        b.resize(out);
        (void)feed(b);
    }
    EXPECT_EQ(log_.count("successfully decrypted rx data with xor cipher of 8 bytes"), 1u);
}

/* A vorn message around payload, laid out by the codec. */
Bytes vorn(const Bytes &payload, const ko_vorn_msg_attrs_t &attrs)
{
    // 64 spare bytes leave room for the header and the attributes in front of the payload.
    Bytes out(payload.size() + 64);
    ko_bytebuf w, p;
    EXPECT_EQ(ko_bytebuf_init(&w, out.data(), out.size()), PJ_SUCCESS);
    // An empty payload becomes a null buffer here and a null argument to the encoder, which then
    // writes a standalone message.
    EXPECT_EQ(ko_bytebuf_init(&p, payload.empty() ? nullptr : payload.data(), payload.size()),
              PJ_SUCCESS);
    const int n = ko_vorn_msg_encode(&w, payload.empty() ? nullptr : &p, 0x0102, &attrs);
    EXPECT_GT(n, 0);
    // A failed encode gives an empty message. The checks here are EXPECT, because ASSERT cannot be
    // used in a function that returns a value.
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

TEST_F(TransportRecvTest, VornMessagesAreUnwrappedAndTheirMediaDeliveredAligned)
{
    // The flags say which attributes are written. none has no flags set, so its message carries
    // RTP without a sequence number.
    ko_vorn_msg_attrs_t seq{};
    seq.flags = VORN_ATTR_FLAG_SEQ;
    seq.seq = 0x0203;
    ko_vorn_msg_attrs_t pr{};
    pr.flags = VORN_ATTR_FLAG_SEQ | VORN_ATTR_FLAG_DYN | VORN_ATTR_FLAG_PR;
    pr.seq = 7;
    pr.pr = {100, 200, 3, 40};
    ko_vorn_msg_attrs_t bw{};
    bw.flags = VORN_ATTR_FLAG_BR;
    bw.bw_report = 900;
    ko_vorn_msg_attrs_t none{};
    const Bytes audio = rtp(120, 0x0BADF00D, 5);
    const Bytes video = rtp(100, 0x0BADF00D, 5);
    // Two malformed cases follow from the RTP header. Ten bytes are fewer than its fixed 12. A
    // first byte of 0x83 announces three CSRCs, so the payload would begin at 12 + 3 * 4 = 24 in a
    // packet of 14 bytes.
    struct Case
    {
        const char *name;
        Bytes datagram;
        Bytes media;            /* what the stream must get; empty: nothing */
        // Audio without a sequence number is refused only with all three switched on. With parsing
        // off, the stream gets the datagram still wrapped.
        int parsing, bwe, retransmit_sn;
        int event20;            /* flags byte posted, -1 none */
        pj_status_t want;
        const char *log;
    } cases[] = {
        {"RTP with a sequence number", vorn(audio, seq), audio, 1, 1, 1, -1, PJ_SUCCESS,
         nullptr},
        {"participant report and RTP", vorn(audio, pr), audio, 1, 1, 1,
         VORN_ATTR_FLAG_SEQ | VORN_ATTR_FLAG_DYN | VORN_ATTR_FLAG_PR, PJ_SUCCESS, nullptr},
        {"standalone bandwidth report", vorn(Bytes(), bw), Bytes(), 1, 1, 0, VORN_ATTR_FLAG_BR,
         PJ_SUCCESS, "Standalone vorn message received, skip RTP decoding"},
        {"audio without its sequence number", vorn(audio, none), Bytes(), 1, 1, 1, -1,
         PJ_EIGNORED,
         "(Vorn + RTP) packet did not include a sequence number for audio packet"},
        {"video needs none", vorn(video, none), video, 1, 1, 1, -1, PJ_SUCCESS, nullptr},
        {"the rule off", vorn(audio, none), audio, 1, 1, 0, -1, PJ_SUCCESS, nullptr},
        {"without the estimator nothing is checked", vorn(audio, none), audio, 1, 0, 1, -1,
         PJ_SUCCESS, nullptr},
        {"RTP header cut short", vorn({0x80, 0x78, 0, 1, 0, 0, 0, 0, 0, 0}, seq), Bytes(), 1, 1,
         0, -1, PJ_ETOOSMALL, "(Vorn + RTP) packet rtp header too small"},
        {"CSRCs past the packet", vorn({0x83, 0x78, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, seq),
         Bytes(), 1, 1, 0, -1, PJ_ETOOSMALL,
         "(Vorn + RTP) rtp payload offset 24 is greater than pkt length 14"},
        {"an area longer than the datagram", {0x09, 0x7F, 0x00, 0x01, 0x01, 0x00}, Bytes(), 1,
         1, 0, -1, PJ_ETOOSMALL, "failed to deserialize an incoming vorn message"},
        {"parsing off: the datagram as it came", vorn(audio, seq), vorn(audio, seq), 0, 1, 1,
         -1, PJ_SUCCESS, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Opts o;
        o.vorn_parsing = c.parsing;
        o.vorn_bwe = c.bwe;
        o.vorn_retransmit_sn = c.retransmit_sn;
        make(o);
        attach();
        log_.clear();
        EXPECT_EQ(feed(c.datagram), c.want);
        {
            std::lock_guard<std::mutex> g(rec_.mu);
            // Asserted before element 0 is read. A refused or standalone message must leave the
            // record empty.
            ASSERT_EQ(rec_.rtp.size(), c.media.empty() ? 0u : 1u);
            if (!c.media.empty()) {
                EXPECT_EQ(rec_.rtp[0], c.media);
                EXPECT_TRUE(rec_.rtp_aligned[0]);
            }
        }
        EXPECT_EQ(count(KO_TP_EVENT_SFU_UPLINK), c.event20 >= 0 ? 1u : 0u);
        if (c.event20 >= 0) {
            const Bytes ev = payload_of(KO_TP_EVENT_SFU_UPLINK);
            ASSERT_FALSE(ev.empty());
            // Only the wanted bits are compared, so the flags byte may have others set.
            EXPECT_EQ(ev[0] & c.event20, c.event20);
        }
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log)) << c.log;
        }
        if (c.parsing && c.want == PJ_SUCCESS && !c.media.empty()) {
            // Counts the wrapping alone: the datagram's length less that of the media inside it.
            EXPECT_EQ(t_->vorn_rx_bytes, (pj_uint64_t)(c.datagram.size() - c.media.size()));
        }
    }
}

TEST_F(TransportRecvTest, AVornPayloadOffTheWordBoundaryIsCopiedToAnAlignedBuffer)
{
    /* The sequence number alone makes a 3-byte area, padded to 4: the
     * payload sits 8 bytes in, on the boundary when the datagram is; a
     * datagram that starts off it puts the payload off it too. */
    Opts o;
    o.vorn_parsing = 1;
    make(o);
    attach();
    ko_vorn_msg_attrs_t seq{};
    seq.flags = VORN_ATTR_FLAG_SEQ;
    const Bytes media = rtp(120, 0x0C, 6);
    const Bytes msg = vorn(media, seq);
    for (size_t shift : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(shift);
        // Words rather than bytes, so the base is aligned and shift alone sets the misalignment.
        // The division drops up to 3 bytes and the shift adds up to 3, so the two extra words (8
        // bytes) are enough.
        std::vector<pj_uint32_t> words(msg.size() / 4 + 2);
        pj_uint8_t *at = reinterpret_cast<pj_uint8_t *>(words.data()) + shift;
        std::memcpy(at, msg.data(), msg.size());
        // Not through feed, which would pass the packet from its own vector and lose the shift.
        EXPECT_EQ(ko_tp_receive(t_, 0, at, msg.size(), &relay_), PJ_SUCCESS);
        std::lock_guard<std::mutex> g(rec_.mu);
        // One transport serves the four rounds and shift runs from 0 to 3, so the total after each
        // round is shift + 1.
        ASSERT_EQ(rec_.rtp.size(), shift + 1);
        EXPECT_EQ(rec_.rtp.back(), media);
        EXPECT_TRUE(rec_.rtp_aligned.back());
    }
}

/* ------------------------------------------------------- the pipeline */

TEST_F(TransportRecvTest, VideoWaitsForTheMediaPipelineOnlyWhenItIsNotReady)
{
    // Waiting applies to video, both RTP and RTCP, when a wait is configured and the pipeline is
    // not ready. Audio goes straight on.
    struct Case
    {
        const char *name;
        unsigned wait;
        bool ready;
        Bytes pkt;
        bool timeout;
    } cases[] = {
        {"video, not ready", 40, false, rtp(100), true},
        {"video RTCP, not ready", 40, false, rr(1, 0x90), true},
        {"audio does not wait", 40, false, rtp(120), false},
        {"no wait configured", 0, false, rtp(100), false},
        {"ready", 40, true, rtp(100), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Opts o;
        o.pipeline_wait = c.wait;
        make(o);
        attach();
        if (c.ready) {
            // With the pipeline ready, video passes without a timeout.
            ASSERT_EQ(ko_transport_p2p_set_media_pipeline_ready(tp_), PJ_SUCCESS);
        } else {
            /* A wake-up that did not make it ready: the wait ends at once
             * and finds it still not ready. */
            ASSERT_EQ(ko_sem_post(t_->pipeline_sem), PJ_SUCCESS);
        }
        log_.clear();
        EXPECT_EQ(feed(c.pkt), PJ_SUCCESS);
        EXPECT_EQ(log_.contains("media pipeline setup timeout"), c.timeout);
        // The timeout also reports anomaly 500, while the other cases must leave none behind.
        EXPECT_EQ(take_anomaly(), c.timeout ? 500 : 0);
        EXPECT_EQ(rtp_count() + rtcp_count(), 1u) << "delivered after the wait";
    }
    EXPECT_EQ(ko_transport_p2p_set_media_pipeline_ready(nullptr), PJ_EINVAL);
}

/* Several I/O threads receive at once while a sender runs the traffic
 * check: every packet is counted and delivered once. */
TEST_F(TransportRecvTest, ConcurrentReceiversCountEveryPacket)
{
    make();
    attach();
    // 600 packets in total. The clock does not move during the test, so the concurrent traffic
    // checks can find no silence to report.
    const int kThreads = 3, kEach = 200;
    std::vector<std::thread> rx;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value, since the loop changes it while the threads run.
        rx.emplace_back([this, i] {
            /* The endpoint's I/O threads are the runtime's threads. */
            pj_thread_desc desc;
            // PJLIB wants a thread it did not create to be registered before it calls the library.
            // The descriptor must live as long as the thread uses it, so it sits on the thread's
            // own stack.
            pj_thread_t *self = nullptr;
            pj_bzero(desc, sizeof(desc));
            ASSERT_EQ(pj_thread_register("recv_test_io", desc, &self), PJ_SUCCESS);
            for (int k = 0; k < kEach; ++k) {
                // A buffer of its own for each call, because the receive path may change the bytes
                // in place.
                Bytes b = rtp(120, 0x100u + (pj_uint32_t)i);
                (void)ko_tp_receive(t_, 0, b.data(), b.size(), &relay_);
            }
        });
    }
    std::thread sender([this] {
        pj_thread_desc desc;
        pj_thread_t *self = nullptr;
        pj_bzero(desc, sizeof(desc));
        ASSERT_EQ(pj_thread_register("recv_test_tx", desc, &self), PJ_SUCCESS);
        for (int k = 0; k < kEach; ++k)
            ko_tp_check_rx_traffic(t_);
    });
    // The counters below are read without a lock, which is fine only once the threads have ended.
    for (std::thread &th : rx)
        th.join();
    sender.join();
    EXPECT_EQ(rtp_count(), (size_t)(kThreads * kEach));
    EXPECT_EQ(t_->stats.rx_pkts, (pj_uint64_t)(kThreads * kEach));
    EXPECT_EQ(t_->stats.rtp_rx_relay, (pj_uint64_t)(kThreads * kEach));
    // The receivers race to be the first packet, yet the start of traffic is announced once.
    EXPECT_EQ(count(KO_TP_EVENT_RX_TRAFFIC_STARTED), 1u);
    std::lock_guard<std::mutex> g(rec_.mu);
    EXPECT_EQ(rec_.locked_in_callback, 0);
}

TEST(TransportRxTimestamp, IsTheWallClockAndTheSocketHasNone)
{
    // The two clock readings bracket the calls, so the test needs no tolerance.
    pj_time_val a, b;
    pj_gettimeofday(&a);
    const pj_int64_t us = ko_transport_get_rx_timestamp_us(nullptr);
    const pj_int64_t ms = ko_transport_get_rx_timestamp_ms(nullptr);
    pj_gettimeofday(&b);
    // pj_time_val holds seconds and milliseconds, so the bounds are in milliseconds. The
    // microsecond value is divided by 1000, which rounds down just as they do.
    const pj_int64_t lo = (pj_int64_t)a.sec * 1000 + a.msec;
    const pj_int64_t hi = (pj_int64_t)b.sec * 1000 + b.msec;
    EXPECT_GE(us / 1000, lo);
    EXPECT_LE(us / 1000, hi);
    // The millisecond stamp was read second, so it cannot be the smaller one.
    EXPECT_GE(ms, us / 1000);
    EXPECT_LE(ms, hi);
    // Without a socket there is no receive stamp, and the negative value cannot be mistaken for a
    // real time.
    EXPECT_EQ(ko_transport_get_sock_rx_timestamp_us(nullptr), -1000000);
}

} // namespace
