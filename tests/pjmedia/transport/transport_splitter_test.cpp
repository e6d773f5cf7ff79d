/*
 * Drives the transport splitter between fakes: TestMember below it, the stream types above it,
 * FakeShaper and FakeBwe beside it through the hook table. A received packet starts in rx_rtp or
 * rx_rtcp, enters the callbacks the splitter gave the member at attach and comes out at a stream.
 * A sent one goes through the splitter's op table, the shaper if there is one and the stream's
 * transmit hook to the member's list. The fixture installs the hooks before it creates a splitter
 * and destroys the splitter before it removes them. Later tests enter these paths from several
 * threads, or from inside a callback or destroy, to pin when a stream may be freed.
 */
#include "ko_test.h"
#include "ko_test_endpt.h"

#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// PJLIB wants threads it did not create to be registered before they call into it. The descriptor
// is the storage of the thread's record, so it sits on the thread's own stack until fn returns.
// The callable is copied, but what it captures by reference is not: the caller has to join before
// those locals go.
template <typename Fn>
std::thread registered_thread(const char *name, Fn fn)
{
    return std::thread([name, fn] {
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        pj_thread_register(name, desc, &th);
        fn();
    });
}

// Builds a packet that is zero except for version 2 in the first byte, the payload type in the
// second and the SSRC in bytes 8 to 11, high byte first. A size under 12 gets no SSRC and a size
// under 2 no header at all, so short packets can be made without writing past the end.
std::vector<pj_uint8_t> rtp(int pt, pj_uint32_t ssrc, size_t size = 40)
{
    std::vector<pj_uint8_t> p(size, 0);
    if (size >= 2) {
        p[0] = 0x80;
        p[1] = (pj_uint8_t)pt;
    }
    if (size >= 12) {
        p[8] = (pj_uint8_t)(ssrc >> 24);
        p[9] = (pj_uint8_t)(ssrc >> 16);
        p[10] = (pj_uint8_t)(ssrc >> 8);
        p[11] = (pj_uint8_t)ssrc;
    }
    return p;
}

/* The transport below the splitter: records what reaches it and lets the
 * test bring packets in through the callbacks it was given. */
struct SentPacket
{
    std::vector<pj_uint8_t> bytes;
    pj_uint32_t flags;
    void *token;
};

struct TestMember
{
    // Has to stay the first member: the splitter knows only the address of base, and of() casts
    // that back to the whole object.
    pjmedia_transport base;
    // Guards the callbacks, the attach and detach counts and the two sent lists. bwe and destroys
    // are written without it, so they are to be read when no other thread is at work on the
    // member.
    std::mutex mx;
    int attaches = 0;
    int detaches = 0;
    int destroys = 0;
    pj_status_t attach_status = PJ_SUCCESS;
    void *user = nullptr;
    pjmedia_transport_rtp_cb *rtp_cb = nullptr;
    pjmedia_transport_rtcp_cb *rtcp_cb = nullptr;
    std::vector<SentPacket> sent;
    std::vector<std::vector<pj_uint8_t>> rtcp_sent;
    void *bwe = nullptr;
    /* Run inside destroy, as a receive thread still delivering would. */
    std::vector<pj_uint8_t> deliver_on_destroy;

    static TestMember *of(pjmedia_transport *tp) { return reinterpret_cast<TestMember *>(tp); }

    // Counts the call before it looks at attach_status, so refused attempts show in attaches too.
    // A refusal leaves the callbacks of an earlier attach as they were.
    static pj_status_t attach(pjmedia_transport *tp, void *user, pjmedia_transport_rtp_cb *rtp_cb,
                              pjmedia_transport_rtcp_cb *rtcp_cb, void *, int, pj_uint32_t)
    {
        TestMember *m = of(tp);
        std::lock_guard<std::mutex> g(m->mx);
        ++m->attaches;
        if (m->attach_status != PJ_SUCCESS)
            return m->attach_status;
        m->user = user;
        m->rtp_cb = rtp_cb;
        m->rtcp_cb = rtcp_cb;
        return PJ_SUCCESS;
    }
    // Leaves user and both callbacks in place. A packet brought in after the last detach therefore
    // still reaches the splitter, and the tests can see it counted as a miss.
    static pj_status_t detach(pjmedia_transport *tp, void *)
    {
        TestMember *m = of(tp);
        std::lock_guard<std::mutex> g(m->mx);
        ++m->detaches;
        return PJ_SUCCESS;
    }
    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t flags, void *token)
    {
        TestMember *m = of(tp);
        std::lock_guard<std::mutex> g(m->mx);
        const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
        m->sent.push_back({std::vector<pj_uint8_t>(b, b + size), flags, token});
        return PJ_SUCCESS;
    }
    static pj_status_t send_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size)
    {
        TestMember *m = of(tp);
        std::lock_guard<std::mutex> g(m->mx);
        const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
        m->rtcp_sent.emplace_back(b, b + size);
        return PJ_SUCCESS;
    }
    static pj_status_t set_sender_bwe(pjmedia_transport *tp, void *bwe)
    {
        of(tp)->bwe = bwe;
        return PJ_SUCCESS;
    }
    // Takes no lock, because rx_rtp locks mx itself and a std::mutex cannot be locked twice by one
    // thread. The packet is delivered before this returns, so the splitter's own destroy is still
    // under way.
    static pj_status_t destroy(pjmedia_transport *tp)
    {
        TestMember *m = of(tp);
        ++m->destroys;
        if (!m->deliver_on_destroy.empty())
            m->rx_rtp(m->deliver_on_destroy);
        return PJ_SUCCESS;
    }

    // Copies the callback under mx and calls it with mx free. A callback may block or detach its
    // stream, and the splitter's detach comes back to detach() above, which locks mx. With mx held
    // across the call, one thread would lock it twice, or a blocked callback would hold up the
    // thread that detaches. The packet is taken by value, so the callback works on a buffer of its
    // own.
    void rx_rtp(std::vector<pj_uint8_t> pkt)
    {
        pjmedia_transport_rtp_cb *cb;
        void *u;
        {
            std::lock_guard<std::mutex> g(mx);
            cb = rtp_cb;
            u = user;
        }
        ASSERT_NE(cb, nullptr);
        cb(u, pkt.data(), (pj_ssize_t)pkt.size());
    }
    // Only the packet type is filled in, 200 for a sender report. Medium and SSRC reach the
    // callback as arguments, so the packet's own SSRC bytes can stay zero.
    void rx_rtcp(int is_video, pj_uint32_t ssrc)
    {
        std::vector<pj_uint8_t> pkt(8, 0);
        pkt[1] = 200;
        pjmedia_transport_rtcp_cb *cb;
        void *u;
        {
            std::lock_guard<std::mutex> g(mx);
            cb = rtcp_cb;
            u = user;
        }
        ASSERT_NE(cb, nullptr);
        cb(u, pkt.data(), (pj_ssize_t)pkt.size(), is_video, ssrc);
    }
    // Returns a copy made under the lock, so a test can go through it while other threads still
    // send.
    std::vector<SentPacket> sent_copy()
    {
        std::lock_guard<std::mutex> g(mx);
        return sent;
    }

    TestMember()
    {
        std::memset(&base, 0, sizeof(base));
        std::memset(&ops, 0, sizeof(ops));
        ops.attach = &attach;
        ops.detach = &detach;
        ops.send_rtp2 = &send_rtp2;
        ops.send_rtcp = &send_rtcp;
        ops.set_sender_bwe = &set_sender_bwe;
        ops.destroy = &destroy;
        // The slots not set above stay null, which lets a test see what the splitter answers when
        // its member lacks an operation. base.op points into this same object, so a TestMember has
        // to stay where it was built.
        base.op = &ops;
        std::strcpy(base.name, "test member");
    }
    pjmedia_transport_op ops;
};

/* A stream: what reached it. */
struct Received
{
    int pt;                     /* -1 for RTCP */
    pj_uint32_t ssrc;
    // -1 for RTP, whose callback is told no medium.
    int is_video;
    pj_ssize_t size;
};

// The lists have no lock, so only one thread at a time may deliver to a stream of this type. The
// test with parallel traffic uses CountingStream for the stream that gets packets.
struct TestStream
{
    int id = 0;
    std::vector<Received> got;
    std::vector<int> hooked;    /* payload types the transmit hook saw */
    std::vector<size_t> hooked_sizes;

    static void on_rtp(void *u, void *, pj_ssize_t size, int pt, pj_uint32_t ssrc)
    {
        static_cast<TestStream *>(u)->got.push_back({pt, ssrc, -1, size});
    }
    static void on_rtcp(void *u, void *, pj_ssize_t size, int is_video, pj_uint32_t ssrc)
    {
        static_cast<TestStream *>(u)->got.push_back({-1, ssrc, is_video, size});
    }
    static void on_tx(void *u, const void *, pj_size_t size, int pt)
    {
        TestStream *s = static_cast<TestStream *>(u);
        s->hooked.push_back(pt);
        s->hooked_sizes.push_back(size);
    }
};

/* The shaper stand-in: keeps what it is given until the test lets it go
 * through the output the splitter installed. */
struct FakeShaper
{
    int starts = 0;
    int stops = 0;
    void *out_user = nullptr;
    transport_splitter_send_fn *out = nullptr;
    std::vector<SentPacket> queued;
    // Runs in step with queued: entry i is the payload type of packet i.
    std::vector<int> queued_pt;

    // Hands the packets to the splitter's output in the order they came, each with the flags,
    // token and payload type it was queued with. Returns the status of the last one, or PJ_SUCCESS
    // for an empty queue. Packets may be flushed only while the shaper is started, since fake_stop
    // sets out to null.
    pj_status_t flush()
    {
        pj_status_t last = PJ_SUCCESS;
        for (size_t i = 0; i < queued.size(); ++i)
            last = out(out_user, queued[i].bytes.data(), queued[i].bytes.size(), queued[i].flags,
                       queued[i].token, queued_pt[i]);
        queued.clear();
        queued_pt.clear();
        return last;
    }
};

FakeShaper *fake(ko_traffic_shaper_t *s) { return reinterpret_cast<FakeShaper *>(s); }

// out doubles as the running flag: set here and cleared by fake_stop. starts counts accepted
// starts only.
pj_status_t fake_start(ko_traffic_shaper_t *s, void *user, transport_splitter_send_fn *out)
{
    FakeShaper *f = fake(s);
    if (f->out)
        return PJ_EINVAL;       /* already running, as the real one refuses */
    ++f->starts;
    f->out_user = user;
    f->out = out;
    return PJ_SUCCESS;
}

// Counts each call, even one with no shaper running, so a count of 1 means that stop was called
// once and no more.
pj_status_t fake_stop(ko_traffic_shaper_t *s)
{
    FakeShaper *f = fake(s);
    ++f->stops;
    f->out = nullptr;
    return PJ_SUCCESS;
}

// Copies the packet, because the sender's buffer is gone by the time flush runs: the fixture's
// send() keeps it in a local vector.
pj_status_t fake_send(ko_traffic_shaper_t *s, const void *pkt, pj_size_t size, pj_uint32_t flags,
                      void *token, int pt)
{
    FakeShaper *f = fake(s);
    const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
    f->queued.push_back({std::vector<pj_uint8_t>(b, b + size), flags, token});
    f->queued_pt.push_back(pt);
    return PJ_SUCCESS;
}

/* The sender estimate: a fixed figure, and the packets it was told of. */
struct FakeBwe
{
    // Bits per second; 0 stands for no estimate.
    pj_uint32_t bps = 0;
    int sent = 0;
};

pj_uint32_t fake_bwe_get(void *b) { return static_cast<FakeBwe *>(b)->bps; }
void fake_bwe_sent(void *b, const void *, pj_size_t) { ++static_cast<FakeBwe *>(b)->sent; }

// The user pointer is the fixture's now_, in milliseconds like sample_interval_ms, so time stands
// still until a test changes it.
pj_uint64_t manual_clock(void *u) { return *static_cast<pj_uint64_t *>(u); }

// The hook takes no argument, so the mutex it returns has to sit in a global. It is null except in
// the graceful exit test.
ko_mutex_t *g_stream_mutex = nullptr;
ko_mutex_t *test_stream_mutex() { return g_stream_mutex; }

// Gives no stream mutex; the graceful exit test copies the table and adds one.
const transport_splitter_hooks kHooks = {&fake_start, &fake_stop,     &fake_send,
                                         &fake_bwe_get, &fake_bwe_sent, nullptr};

class TransportSplitterTest : public ko_test::EngineTest
{
protected:
    // The hooks go in before any splitter is made, because creating one with a shaper is refused
    // without them. Tests start from one-second windows and a 10 % margin, and adjust cfg_ before
    // they call make().
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(transport_splitter_set_hooks(&kHooks), PJ_SUCCESS);
        std::memset(&cfg_, 0, sizeof(cfg_));
        cfg_.get_transport_stats = 1;
        cfg_.sample_interval_ms = 1000;
        cfg_.overshoot_margin_perc = 10;
    }
    // A test that destroys its splitter itself has to set sp_ to null, or it would be destroyed a
    // second time here. member_ and shaper_ belong to the fixture and so outlive the splitter.
    void TearDown() override
    {
        if (sp_) {
            EXPECT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
        }
        EXPECT_EQ(transport_splitter_set_hooks(nullptr), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    // Puts the splitter on the manual clock before any packet can be sent, so the statistics
    // windows depend on now_ alone. Without an argument the fixture's own member_ is used.
    void make(bool with_shaper = false, pjmedia_transport *member = nullptr)
    {
        ASSERT_EQ(pjmedia_transport_splitter_create(
                      ko_test::shared_endpt(), "a/v splitter", member ? member : &member_.base,
                      0, with_shaper ? reinterpret_cast<ko_traffic_shaper_t *>(&shaper_) : nullptr,
                      &cfg_, &sp_),
                  PJ_SUCCESS);
        ASSERT_EQ(transport_splitter_set_clock(sp_, &manual_clock, &now_), PJ_SUCCESS);
    }

    // Uses EXPECT because ASSERT works only in functions that return void. The token returned is
    // what send() and a detach with V2 need to name the stream; it is 0 if attach wrote none.
    pj_int32_t attach(TestStream &s, int pt, pj_uint32_t ssrc, bool hook = true)
    {
        pj_int32_t token = 0;
        EXPECT_EQ(transport_splitter_attach(sp_, &s, &TestStream::on_rtp, &TestStream::on_rtcp,
                                            hook ? &TestStream::on_tx : nullptr, pt, ssrc,
                                            &token),
                  PJ_SUCCESS);
        return token;
    }

    // SSRC 0x1234 is attached by no test, so it cannot point to the sending stream; the token,
    // packed into a pointer value, is there for that.
    pj_status_t send(int pt, pj_int32_t token, size_t size = 40, pj_uint32_t flags = 0)
    {
        std::vector<pj_uint8_t> p = rtp(pt, 0x1234, size);
        return sp_->op->send_rtp2(sp_, p.data(), p.size(), flags,
                                  TRANSPORT_SPLITTER_TOKEN_PTR(token));
    }

    TestMember member_;
    FakeShaper shaper_;
    voip_transport_splitter_params_t cfg_;
    pjmedia_transport *sp_ = nullptr;
    pj_uint64_t now_ = 1000;
};

TEST_F(TransportSplitterTest, CreateNamesTheTransportAndRefusesBadArguments)
{
    make();
    EXPECT_EQ(sp_->type, KO_TRANSPORT_TYPE_SPLITTER);
    EXPECT_STREQ(sp_->name, "a/v splitter");
    pjmedia_transport *tp = nullptr;
    EXPECT_EQ(pjmedia_transport_splitter_create(nullptr, "x", &member_.base, 0, nullptr, &cfg_,
                                                &tp),
              PJ_EINVAL);
    EXPECT_EQ(pjmedia_transport_splitter_create(ko_test::shared_endpt(), "x", &member_.base, 0,
                                                nullptr, nullptr, &tp),
              PJ_EINVAL);
    /* A shaper the splitter cannot reach is refused rather than ignored. */
    ASSERT_EQ(transport_splitter_set_hooks(nullptr), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_transport_splitter_create(ko_test::shared_endpt(), "x", &member_.base, 0,
                                                reinterpret_cast<ko_traffic_shaper_t *>(&shaper_),
                                                &cfg_, &tp),
              PJ_EINVALIDOP);
    // None of the refused calls above wrote to the output pointer.
    EXPECT_EQ(tp, nullptr);
    /* Another kind of transport is refused by every entry point. */
    pj_int32_t token = 0;
    EXPECT_EQ(transport_splitter_attach(&member_.base, nullptr, nullptr, nullptr, nullptr, 96, 1,
                                        &token),
              PJ_EINVAL);
    EXPECT_EQ(transport_splitter_attach(sp_, nullptr, nullptr, nullptr, nullptr, 96, 1, nullptr),
              PJ_EINVAL);
}

/* Audio 111 from A, two video streams on 97 from B and C, 105 from D. */
struct RtpRoute
{
    bool v2;
    int pt;
    pj_uint32_t ssrc;
    int stream;                 /* index into the four streams, -1 none */
};

TEST_F(TransportSplitterTest, RtpGoesToTheStreamOfItsPayloadTypeAndWithV2ItsSsrc)
{
    // Without V2 the payload type alone decides and the lowest slot wins, so 97 goes to stream 1
    // for SSRC C and even for the unknown 0x99. With V2 both must match in one slot: 111 with SSRC
    // B finds nothing, although each of the two is registered, because they sit in different
    // slots.
    const RtpRoute cases[] = {
        {false, 111, 0xA, 0},  {false, 97, 0xB, 1}, {false, 97, 0xC, 1}, /* lower slot */
        {false, 97, 0x99, 1},  {false, 105, 0xD, 3}, {false, 96, 0xB, -1},
        {true, 111, 0xA, 0},   {true, 97, 0xB, 1},  {true, 97, 0xC, 2},
        {true, 97, 0x99, -1},  {true, 111, 0xB, -1}, {true, 105, 0xD, 3},
    };
    for (const RtpRoute &c : cases) {
        SCOPED_TRACE(testing::Message() << "v2 " << c.v2 << " pt " << c.pt << " ssrc " << c.ssrc);
        // A new splitter for each row means empty slots and a miss count that starts from 0.
        // member_ is shared by the rows; the attach calls below put the new splitter's callbacks
        // into it.
        make();
        ASSERT_EQ(transport_splitter_set_v2_demux(sp_, c.v2 ? 1 : 0), PJ_SUCCESS);
        TestStream s[4];
        attach(s[0], 111, 0xA);
        attach(s[1], 97, 0xB);
        attach(s[2], 97, 0xC);
        attach(s[3], 105, 0xD);
        member_.rx_rtp(rtp(c.pt, c.ssrc));
        for (int i = 0; i < 4; ++i) {
            if (i == c.stream) {
                ASSERT_EQ(s[i].got.size(), 1u);
                EXPECT_EQ(s[i].got[0].pt, c.pt);
                EXPECT_EQ(s[i].got[0].ssrc, c.ssrc);
                EXPECT_EQ(s[i].got[0].size, 40);
            } else {
                EXPECT_TRUE(s[i].got.empty()) << "stream " << i;
            }
        }
        pj_uint32_t miss = 0;
        ASSERT_EQ(transport_splitter_get_miss_count(sp_, &miss), PJ_SUCCESS);
        EXPECT_EQ(miss, c.stream < 0 ? 1u : 0u);
        ASSERT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
        sp_ = nullptr;
    }
}

struct RtcpRoute
{
    bool v2;
    int is_video;
    pj_uint32_t ssrc;
    int stream;
};

TEST_F(TransportSplitterTest, RtcpGoesToTheFirstStreamOfItsMediumAndWithV2ItsSsrc)
{
    /* 105 is no video for RTCP: it shares the audio medium with 111. */
    const RtcpRoute cases[] = {
        {false, 0, 0xA, 0}, {false, 0, 0xD, 0}, {false, 1, 0xC, 1}, {false, 1, 0x99, 1},
        {true, 0, 0xA, 0},  {true, 0, 0xD, 3},  {true, 1, 0xC, 2},  {true, 1, 0x99, -1},
        {true, 1, 0xD, -1},
    };
    for (const RtcpRoute &c : cases) {
        SCOPED_TRACE(testing::Message() << "v2 " << c.v2 << " video " << c.is_video << " ssrc "
                                        << c.ssrc);
        make();
        ASSERT_EQ(transport_splitter_set_v2_demux(sp_, c.v2 ? 1 : 0), PJ_SUCCESS);
        TestStream s[4];
        attach(s[0], 111, 0xA);
        attach(s[1], 97, 0xB);
        attach(s[2], 97, 0xC);
        attach(s[3], 105, 0xD);
        // Drops the lines of earlier rows, so an error found below belongs to this packet.
        log_.clear();
        member_.rx_rtcp(c.is_video, c.ssrc);
        for (int i = 0; i < 4; ++i) {
            if (i == c.stream) {
                ASSERT_EQ(s[i].got.size(), 1u);
                EXPECT_EQ(s[i].got[0].pt, -1);
                EXPECT_EQ(s[i].got[0].is_video, c.is_video);
                EXPECT_EQ(s[i].got[0].ssrc, c.ssrc);
            } else {
                EXPECT_TRUE(s[i].got.empty()) << "stream " << i;
            }
        }
        EXPECT_EQ(log_.contains("splitter rtcp cb error: no callback is registerd for is_video"),
                  c.stream < 0);
        ASSERT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
        sp_ = nullptr;
    }
}

TEST_F(TransportSplitterTest, UnknownRtpIsCountedAndWarnedEveryTenthAndShortRtpIsDropped)
{
    make();
    TestStream s;
    attach(s, 111, 0xA);
    // 25 misses give 25 / 10 = 2 warnings, one for each full ten. Warning on the first of each ten
    // would give 3.
    for (int i = 0; i < 25; ++i)
        member_.rx_rtp(rtp(0, 0xA));
    EXPECT_EQ(log_.count("splitter rtp cb error: unknown pt 0 peer_ssrc 0000000A"), 2u);
    pj_uint32_t miss = 0;
    ASSERT_EQ(transport_splitter_get_miss_count(sp_, &miss), PJ_SUCCESS);
    EXPECT_EQ(miss, 25u);
    /* 11 bytes carry no SSRC: nothing reads past them. */
    std::vector<pj_uint8_t> shorty = rtp(111, 0, 12);
    shorty.resize(11);
    member_.rx_rtp(shorty);
    EXPECT_TRUE(s.got.empty());
    /* A stream registered without an RTP callback swallows silently. */
    TestStream quiet;
    pj_int32_t tok = 0;
    ASSERT_EQ(transport_splitter_attach(sp_, &quiet, nullptr, &TestStream::on_rtcp, nullptr, 0x60,
                                        0xB, &tok),
              PJ_SUCCESS);
    member_.rx_rtp(rtp(0x60, 0xB));
    ASSERT_EQ(transport_splitter_get_miss_count(sp_, &miss), PJ_SUCCESS);
    // Still 25: neither the 11-byte packet nor the one for a stream without an RTP callback counts
    // as a miss.
    EXPECT_EQ(miss, 25u);
}

TEST_F(TransportSplitterTest, AttachReusesTheSameRegistrationAndRefusesThe257th)
{
    make();
    TestStream s;
    const pj_int32_t t1 = attach(s, 111, 0xA);
    const pj_int32_t t2 = attach(s, 111, 0xA);
    EXPECT_EQ(t1, 1);
    EXPECT_EQ(t2, t1);
    EXPECT_EQ(member_.attaches, 1);
    EXPECT_TRUE(log_.contains("transport_need_attach the same callbacks have already been "
                              "registered at index 0, peer_ssrc 0xA with stream_token 1"));
    // Sized once and never grown, since the address of each element is registered as user data.
    // With s in the first slot the loop fills the rest. SSRC 0xA comes up again at i = 10, but
    // with payload type 96, so it is a registration of its own.
    std::vector<TestStream> many(TRANSPORT_SPLITTER_SLOTS);
    for (int i = 1; i < TRANSPORT_SPLITTER_SLOTS; ++i)
        attach(many[i], 96, (pj_uint32_t)i);
    // Tokens count up from 1, so -7 can only be left over from here: a refusal must not write the
    // token.
    pj_int32_t token = -7;
    EXPECT_EQ(transport_splitter_attach(sp_, &many[0], &TestStream::on_rtp, nullptr, nullptr, 96,
                                        9999, &token),
              PJ_ETOOMANY);
    EXPECT_EQ(token, -7);
    // The repeated attach and the refused one did not reach the member: 1 call for s and one for
    // each of the other slots.
    EXPECT_EQ(member_.attaches, TRANSPORT_SPLITTER_SLOTS);
    EXPECT_TRUE(log_.contains("transport_attach not enough space for callbacks"));
    /* Tokens are never reused: after a detach the freed slot gets a new one. */
    ASSERT_EQ(transport_splitter_detach(sp_, &s, 111, t1), PJ_SUCCESS);
    // The next number after the TRANSPORT_SPLITTER_SLOTS tokens given out so far, so neither the
    // repeat nor the refusal used one up.
    EXPECT_EQ(attach(s, 111, 0xA), TRANSPORT_SPLITTER_SLOTS + 1);
}

TEST_F(TransportSplitterTest, AMemberThatRefusesGetsTheSlotBack)
{
    make();
    member_.attach_status = PJ_ENOMEM;
    TestStream s;
    pj_int32_t token = 0;
    EXPECT_EQ(transport_splitter_attach(sp_, &s, &TestStream::on_rtp, nullptr, nullptr, 111, 0xA,
                                        &token),
              PJ_ENOMEM);
    member_.attach_status = PJ_SUCCESS;
    TestStream t;
    attach(t, 111, 0xB);
    member_.rx_rtp(rtp(111, 0xB));
    EXPECT_TRUE(s.got.empty());
    ASSERT_EQ(t.got.size(), 1u);
    /* Only t holds a slot: its detach is the last one. */
    EXPECT_EQ(sp_->op->detach(sp_, &t), PJ_SUCCESS);
    // A slot still held for s would make this count 1.
    EXPECT_TRUE(log_.contains("remaining count 0"));
}

/* A stream that detaches takes its own slot away, with V2 by its token,
 * without it by its user data; an unknown user data takes the lowest slot
 * of the payload type. */
TEST_F(TransportSplitterTest, DetachTakesTheCallersSlotAndTheTokenWithIt)
{
    struct Case
    {
        bool v2;
        int detach_second;      /* detach with the second stream's token */
        int left_stream;        /* which stream still gets pt 97 from C */
    };
    const Case cases[] = {{false, 1, 0}, {true, 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v2);
        make();
        ASSERT_EQ(transport_splitter_set_v2_demux(sp_, c.v2), PJ_SUCCESS);
        TestStream s[2];
        attach(s[0], 97, 0xB);
        const pj_int32_t second = attach(s[1], 97, 0xC);
        ASSERT_EQ(transport_splitter_detach(sp_, &s[1], 97, second), PJ_SUCCESS);
        EXPECT_EQ(member_.detaches, 1);
        /* Stream 0 is left and gets what its payload type brings. */
        member_.rx_rtp(rtp(97, c.v2 ? 0xB : 0xC));
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(s[i].got.size(), i == c.left_stream ? 1u : 0u) << i;
        // Nothing can match in either mode: this user data has left, no slot has payload type 96
        // and token 42 was not given out. Stream 0 keeps its slot, hence the remaining count of 1
        // below.
        EXPECT_EQ(transport_splitter_detach(sp_, &s[1], 96, 42), PJ_ENOTFOUND);
        EXPECT_TRUE(log_.contains("transport_detach stream failed with invalid token 42"));
        EXPECT_TRUE(log_.contains("transport_detach stream 42 at index -1 remaining count 1"));
        ASSERT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
        sp_ = nullptr;
        // member_ and the log live on from row to row, so both are cleared; otherwise the next
        // row's checks could pass or fail on this row's traces.
        member_.detaches = 0;
        log_.clear();
    }
}

/* Without V2 a detach whose user data no slot holds takes the lowest slot
 * of the payload type, as before. */
TEST_F(TransportSplitterTest, AnUnknownCallerDetachesTheLowestSlotWithoutV2)
{
    make();
    ASSERT_EQ(transport_splitter_set_v2_demux(sp_, 0), PJ_SUCCESS);
    TestStream s[2];
    attach(s[0], 97, 0xB);
    attach(s[1], 97, 0xC);
    // Only its address matters: user data that no slot holds.
    static int stranger;
    ASSERT_EQ(transport_splitter_detach(sp_, &stranger, 97, 0), PJ_SUCCESS);
    member_.rx_rtp(rtp(97, 0xC));
    EXPECT_EQ(s[0].got.size(), 0u);
    EXPECT_EQ(s[1].got.size(), 1u);
}

TEST_F(TransportSplitterTest, SendsGoToTheMemberThroughTheStreamsHook)
{
    make();
    ASSERT_EQ(transport_splitter_set_v2_demux(sp_, 1), PJ_SUCCESS);
    TestStream a, v;
    const pj_int32_t ta = attach(a, 111, 0xA);
    const pj_int32_t tv = attach(v, 97, 0xB);
    EXPECT_EQ(send(111, ta), PJ_SUCCESS);
    EXPECT_EQ(send(97, tv, 1200, KO_TP_SEND_KEY_FRAME), PJ_SUCCESS);
    /* Shorter than a header: no hook, still sent. */
    EXPECT_EQ(send(97, tv, 8), PJ_SUCCESS);
    /* An unknown token: no hook, counted, still sent; every tenth warns. */
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(send(97, 555), PJ_SUCCESS);
    EXPECT_EQ(log_.count("send_rtp_impl error: failed with invalid token 555"), 1u);
    EXPECT_EQ(a.hooked, std::vector<int>({111}));
    EXPECT_EQ(v.hooked, std::vector<int>({97}));
    EXPECT_EQ(v.hooked_sizes, std::vector<size_t>({1200}));
    std::vector<SentPacket> sent = member_.sent_copy();
    // 1 audio packet, 1 key frame, 1 short packet and 10 with the unknown token. All 13 reach the
    // member, though the hooks saw only the first two.
    ASSERT_EQ(sent.size(), 13u);
    EXPECT_EQ(sent[0].bytes, rtp(111, 0x1234));
    EXPECT_EQ(sent[0].token, TRANSPORT_SPLITTER_TOKEN_PTR(ta));
    EXPECT_EQ(sent[1].flags, KO_TP_SEND_KEY_FRAME);
    EXPECT_EQ(sent[1].bytes.size(), 1200u);
    EXPECT_EQ(sent[2].bytes.size(), 8u);
    pj_uint32_t miss = 0;
    ASSERT_EQ(transport_splitter_get_miss_count(sp_, &miss), PJ_SUCCESS);
    // Sends with an unknown token go into the same counter as received packets without a stream.
    // The 8-byte packet is not in it.
    EXPECT_EQ(miss, 10u);
    /* RTCP passes unchanged. */
    const pj_uint8_t rr[8] = {0x80, 201, 0, 1, 0, 0, 0, 0xA};
    EXPECT_EQ(sp_->op->send_rtcp(sp_, rr, sizeof(rr)), PJ_SUCCESS);
    ASSERT_EQ(member_.rtcp_sent.size(), 1u);
    EXPECT_EQ(member_.rtcp_sent[0], std::vector<pj_uint8_t>(rr, rr + sizeof(rr)));
}

TEST_F(TransportSplitterTest, WithAShaperPacketsAreHookedAndSentOnlyWhenItLetsThemGo)
{
    make(true);
    TestStream a, b;
    const pj_int32_t ta = attach(a, 111, 0xA);
    attach(b, 97, 0xB);
    EXPECT_EQ(shaper_.starts, 1);
    EXPECT_EQ(shaper_.out_user, (void *)sp_);
    EXPECT_EQ(send(111, ta, 60, KO_TP_SEND_DROPPABLE), PJ_SUCCESS);
    ASSERT_EQ(shaper_.queued.size(), 1u);
    EXPECT_EQ(shaper_.queued_pt[0], 111);
    EXPECT_TRUE(member_.sent_copy().empty());
    // The hook runs when a packet leaves, so a stream is not told of one that still waits in the
    // shaper.
    EXPECT_TRUE(a.hooked.empty());
    ASSERT_EQ(shaper_.flush(), PJ_SUCCESS);
    EXPECT_EQ(a.hooked, std::vector<int>({111}));
    std::vector<SentPacket> sent = member_.sent_copy();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, KO_TP_SEND_DROPPABLE);
    EXPECT_EQ(sent[0].bytes.size(), 60u);
    /* The shaper runs from the first attachment to the last detachment. */
    ASSERT_EQ(transport_splitter_detach(sp_, &a, 111, ta), PJ_SUCCESS);
    EXPECT_EQ(shaper_.stops, 0);
    // The detach of the op table takes no token; the user data &b names the slot.
    ASSERT_EQ(sp_->op->detach(sp_, &b), PJ_SUCCESS);
    EXPECT_EQ(shaper_.stops, 1);
}

/* Its thread sends through the splitter: a destroy with streams still
 * attached stops it first, once. */
TEST_F(TransportSplitterTest, DestroyStopsTheShaperStreamsLeftRunning)
{
    make(true);
    TestStream a, b;
    attach(a, 111, 0xA);
    attach(b, 97, 0xB);
    EXPECT_EQ(shaper_.starts, 1);
    ASSERT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
    sp_ = nullptr;
    EXPECT_EQ(shaper_.stops, 1);
}

TEST_F(TransportSplitterTest, ForwardsWhatItDoesNotServeAndAnswersWithoutAMember)
{
    make();
    FakeBwe bwe;
    EXPECT_EQ(sp_->op->set_sender_bwe(sp_, &bwe), PJ_SUCCESS);
    EXPECT_EQ(member_.bwe, &bwe);
    ASSERT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
    sp_ = nullptr;

    TestMember bare;            /* a member with none of the optional slots */
    bare.ops.resend_rtp = nullptr;
    make(false, &bare.base);
    pj_size_t n = 0;
    ko_packet_cache *cache = nullptr;
    EXPECT_EQ(sp_->op->get_info(sp_, nullptr), PJ_ENOTSUP);
    EXPECT_EQ(sp_->op->resend_rtp(sp_, 0, 1, 0, &n), PJ_EINVALIDOP);
    EXPECT_EQ(sp_->op->get_packet_cache(sp_, &cache), PJ_EINVAL);
    EXPECT_EQ(sp_->op->media_stop(sp_), PJ_EINVAL);
    // bare is a local of this test, so the splitter that uses it has to go before the test ends
    // and TearDown runs.
    ASSERT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
    sp_ = nullptr;
}

/* Sender estimate 100 kbit/s, one-second windows, 10 % margin. */
TEST_F(TransportSplitterTest, StatisticsCountWindowsStreaksAndGapsAgainstTheEstimate)
{
    make();
    FakeBwe bwe;
    bwe.bps = 100000;
    ASSERT_EQ(sp_->op->set_sender_bwe(sp_, &bwe), PJ_SUCCESS);
    // 100000 bit/s over one second is 12500 bytes, so a window of 15000 is +20 % and one of 5000
    // is -60 %. A window is judged when the next packet closes it: six packets make five judged
    // windows, and the sixth, of 100 bytes, stays in the open one.
    struct Step
    {
        pj_uint64_t t;
        size_t bytes;           /* the packet that closes the last window and opens one */
    };
    /* Windows: +20 %, +20 %, -60 %, 0 %, +20 % after a 2 s gap. */
    const Step steps[] = {{1000, 15000}, {2000, 15000}, {3000, 5000},
                          {4000, 12500}, {5000, 15000}, {6000, 100}};
    for (const Step &s : steps) {
        now_ = s.t;
        // No stream is attached, so token 1 names none; the packets are sent and counted all the
        // same.
        ASSERT_EQ(send(111, 1, s.bytes), PJ_SUCCESS);
    }
    EXPECT_EQ(bwe.sent, 6);
    transport_splitter_tx_stats_t st;
    ASSERT_EQ(transport_splitter_get_tx_stats(sp_, &st), PJ_SUCCESS);
    // The three levels are 10, 20 and 40 %. The three windows at +20 % reach the first two, a
    // figure equal to the level included, and the one at -60 % reaches all three on the low side.
    EXPECT_EQ(st.overshoot[0], 3u);
    EXPECT_EQ(st.overshoot[1], 3u);
    EXPECT_EQ(st.overshoot[2], 0u);
    EXPECT_EQ(st.undershoot[0], 1u);
    EXPECT_EQ(st.undershoot[1], 1u);
    EXPECT_EQ(st.undershoot[2], 1u);
    // The levels are 1, 5, 10, 15 and 30 seconds. The third overshoot follows two windows without
    // one, so it is missing from the 1 s figure and counted in the wider ones.
    const pj_uint32_t since[5] = {2, 3, 3, 3, 3};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(st.since_last[i], since[i]) << i;
    // Windows 1 and 2 form the closed streak of 2000 ms, windows 3 and 4 the 2000 ms between
    // streaks. Window 5 opens a streak that stands at 1000 ms and is not yet part of the closed
    // figures.
    EXPECT_EQ(st.streak_count, 1u);
    EXPECT_EQ(st.total_streak_ms, 2000u);
    EXPECT_EQ(st.longest_streak_ms, 2000u);
    EXPECT_EQ(st.in_streak, 1u);
    EXPECT_EQ(st.current_streak_ms, 1000u);
    EXPECT_EQ(st.total_between_ms, 2000u);
    EXPECT_EQ(st.window_packets, 1u);
    EXPECT_EQ(st.window_bytes, 100u);

    transport_splitter_field_stats_t fs;
    ASSERT_EQ(transport_splitter_get_field_stats(sp_, &fs), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Transport layer stats: overshoot(10%, 20%, 40%):  3, 3, 0, "
                              "undershoot(10%, 20%, 40%): 1, 1, 1"));
    EXPECT_TRUE(log_.contains("Transport layer stats: overshoot count since last(1s, 5s, 10s, "
                              "15s, 30s):  2, 3, 3, 3, 3"));
    /* The averages are taken before the open streak is closed. */
    EXPECT_TRUE(log_.contains("Transport layer stats: overshoot (longest streak, avg streak, "
                              "avg between streak):  2s, 2.000s, -1.000s"));
    EXPECT_EQ(fs.overshoot[1], 3u);
    EXPECT_EQ(fs.since_last[0], 2u);
    EXPECT_FLOAT_EQ(fs.avg_streak_s, 2.0f);
    // With a single closed streak the average gap is reported as -1, although total_between_ms
    // stood at 2000.
    EXPECT_FLOAT_EQ(fs.avg_between_s, -1.0f);
    EXPECT_EQ(fs.longest_streak_s, 2u);
    // Reading the field statistics also starts the streak figures afresh, so the same getter now
    // returns zeros.
    ASSERT_EQ(transport_splitter_get_tx_stats(sp_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.streak_count, 0u);
    EXPECT_EQ(st.in_streak, 0u);
    EXPECT_EQ(st.longest_streak_ms, 0u);
    EXPECT_EQ(st.total_between_ms, 0u);
}

TEST_F(TransportSplitterTest, StatisticsRecordNothingWithoutIntervalEstimateOrSwitch)
{
    struct Case
    {
        pj_uint32_t interval;
        pj_uint32_t bps;
        pj_uint32_t windows_packets;    /* what the open window holds at the end */
    };
    /* Interval 0 never keeps a packet; no estimate keeps them but judges nothing. */
    const Case cases[] = {{0, 100000, 0}, {1000, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.interval);
        // Set before make(), which hands cfg_ to the new splitter.
        cfg_.sample_interval_ms = c.interval;
        make();
        FakeBwe bwe;
        bwe.bps = c.bps;
        ASSERT_EQ(sp_->op->set_sender_bwe(sp_, &bwe), PJ_SUCCESS);
        // Five packets, one interval of 1000 ms apart. Without an estimate each still closes the
        // window before it, so the open window holds just the last one.
        for (pj_uint64_t t = 1000; t <= 5000; t += 1000) {
            now_ = t;
            ASSERT_EQ(send(111, 1, 15000), PJ_SUCCESS);
        }
        transport_splitter_tx_stats_t st;
        ASSERT_EQ(transport_splitter_get_tx_stats(sp_, &st), PJ_SUCCESS);
        EXPECT_EQ(st.window_packets, c.windows_packets);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(st.overshoot[i] + st.undershoot[i], 0u);
        EXPECT_EQ(st.streak_count + st.in_streak, 0u);
        ASSERT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
        sp_ = nullptr;
    }
    cfg_.get_transport_stats = 0;
    make();
    transport_splitter_field_stats_t fs;
    EXPECT_EQ(transport_splitter_get_field_stats(sp_, &fs), PJ_EIGNORED);
}

/* A stream whose RTP callback holds until the test lets it go. */
struct BlockingStream
{
    std::mutex mx;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    // Atomic because the detaching thread sets it without holding mx, while the test's spin loop
    // and the callback read it.
    std::atomic<bool> detached{false};
    bool detached_while_inside = false;
    int calls = 0;

    // Reports that it is inside, then waits; the condition variable gives mx up meanwhile, so the
    // test can take it to set release. Reading detached after the wait catches a detach that
    // returned while this callback was still using the stream.
    static void on_rtp(void *u, void *, pj_ssize_t, int, pj_uint32_t)
    {
        BlockingStream *s = static_cast<BlockingStream *>(u);
        std::unique_lock<std::mutex> g(s->mx);
        s->inside = true;
        s->cv.notify_all();
        s->cv.wait(g, [&] { return s->release; });
        /* Still the stream's memory: detach must not have returned. */
        s->detached_while_inside = s->detached.load();
        ++s->calls;
    }
};

TEST_F(TransportSplitterTest, DetachReturnsOnlyAfterARunningCallbackHasLeft)
{
    make();
    // On the heap, so that the delete below ends its life right after detach and a late use shows
    // under a memory checker.
    BlockingStream *s = new BlockingStream;
    pj_int32_t token = 0;
    ASSERT_EQ(transport_splitter_attach(sp_, s, &BlockingStream::on_rtp, nullptr, nullptr, 111,
                                        0xA, &token),
              PJ_SUCCESS);
    std::thread rx = registered_thread("rx", [&] { member_.rx_rtp(rtp(111, 0xA)); });
    {
        std::unique_lock<std::mutex> g(s->mx);
        s->cv.wait(g, [&] { return s->inside; });
    }
    std::thread det = registered_thread("detach", [&] {
        EXPECT_EQ(transport_splitter_detach(sp_, s, 111, token), PJ_SUCCESS);
        s->detached = true;
    });
    /* Once detach waits, the slot takes no new packet. */
    while (!log_.contains("ensure_callbacks_not_busy waiting") && !s->detached)
        std::this_thread::yield();
    // The loop above also ends when detach returns too early, so that failure shows here and not
    // as an endless spin.
    EXPECT_FALSE(s->detached.load());
    // release is still false, so a packet let into the callback would block there and the join
    // would not return. Getting past the join shows that the slot turned it away.
    std::thread rx2 = registered_thread("rx2", [&] { member_.rx_rtp(rtp(111, 0xA)); });
    rx2.join();
    {
        std::lock_guard<std::mutex> g(s->mx);
        // Set under mx, so the callback cannot miss the wakeup between testing release and going
        // to sleep.
        s->release = true;
        s->cv.notify_all();
    }
    rx.join();
    det.join();
    EXPECT_FALSE(s->detached_while_inside);
    EXPECT_EQ(s->calls, 1);
    delete s;                   /* what a stream does right after detach */
    member_.rx_rtp(rtp(111, 0xA));
    pj_uint32_t miss = 0;
    ASSERT_EQ(transport_splitter_get_miss_count(sp_, &miss), PJ_SUCCESS);
    /* The packet that came while detach waited and the one after it. */
    EXPECT_EQ(miss, 2u);
}

/* A stream that detaches itself from within its own callback. */
struct SelfDetaching
{
    pjmedia_transport *sp;
    pj_int32_t token;
    // Stays -1 until the callback has run, so a packet that never arrived fails the check as well.
    pj_status_t status = -1;
    // The object is used once more after detach returns, to store the status, so it has to outlive
    // this callback. The token must be in place before the first packet comes.
    static void on_rtp(void *u, void *, pj_ssize_t, int pt, pj_uint32_t)
    {
        SelfDetaching *s = static_cast<SelfDetaching *>(u);
        s->status = transport_splitter_detach(s->sp, s, pt, s->token);
    }
};

TEST_F(TransportSplitterTest, AStreamMayDetachFromItsOwnCallback)
{
    make();
    SelfDetaching s;
    s.sp = sp_;
    ASSERT_EQ(transport_splitter_attach(sp_, &s, &SelfDetaching::on_rtp, nullptr, nullptr, 111,
                                        0xA, &s.token),
              PJ_SUCCESS);
    // Runs the callback on this very thread. A detach that waited for each running callback, its
    // caller's own included, would keep this call from returning.
    member_.rx_rtp(rtp(111, 0xA));
    EXPECT_EQ(s.status, PJ_SUCCESS);
}

TEST_F(TransportSplitterTest, AfterDestroyBeganReceiveAndSendTouchNoStream)
{
    // TestMember::destroy brings this packet in through the callbacks it still holds, at a point
    // where the splitter has to have cut off its streams although s never detached.
    member_.deliver_on_destroy = rtp(111, 0xA);
    ASSERT_EQ(pjmedia_transport_splitter_create(ko_test::shared_endpt(), nullptr, &member_.base,
                                                1, nullptr, &cfg_, &sp_),
              PJ_SUCCESS);
    // rfind from position 0 tests how the string begins: given no name, the splitter makes up one
    // that starts with tpad.
    EXPECT_EQ(std::string(sp_->name).rfind("tpad", 0), 0u);
    TestStream s;
    attach(s, 111, 0xA);
    ASSERT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
    sp_ = nullptr;
    EXPECT_EQ(member_.destroys, 1);
    EXPECT_TRUE(s.got.empty());
    EXPECT_TRUE(log_.contains("transport_destroy"));
}

TEST_F(TransportSplitterTest, GracefulExitGivesUpTheStreamMutexAndTakesItBackAsOften)
{
    ko_mutex_t *m = nullptr;
    ASSERT_EQ(ko_mutex_create_recursive(pool(), "stream-mutex", KO_MUTEX_STREAM, &m),
              PJ_SUCCESS);
    g_stream_mutex = m;
    // The mutex hook is added to a copy of the table, so the other tests keep theirs without one.
    transport_splitter_hooks hooks = kHooks;
    hooks.stream_mutex = &test_stream_mutex;
    ASSERT_EQ(transport_splitter_set_hooks(&hooks), PJ_SUCCESS);
    cfg_.enable_tp_splitter_endpt_event_for_graceful_exit = 1;
    cfg_.tp_splitter_endpt_event_waiting_timeout_msec = 50;
    make();
    // Locked twice so that the count matters: destroy has to bring the recursive mutex back at
    // depth 2, and a single relock would fail the lock_count check and leave one unlock too many
    // below.
    ASSERT_EQ(ko_mutex_lock(m), PJ_SUCCESS);
    ASSERT_EQ(ko_mutex_lock(m), PJ_SUCCESS);
    ASSERT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
    sp_ = nullptr;
    EXPECT_TRUE(log_.contains("transport splitter waiting endpoint event"));
    EXPECT_TRUE(log_.contains("transport splitter waiting endpoint event done"));
    EXPECT_EQ(m->lock_count, 2);
    EXPECT_TRUE(ko_mutex_assert_locked(&m, 1));
    EXPECT_EQ(ko_mutex_unlock(m), PJ_SUCCESS);
    EXPECT_EQ(ko_mutex_unlock(m), PJ_SUCCESS);
    // Cleared first, so the hook cannot hand out a mutex that has been destroyed.
    g_stream_mutex = nullptr;
    EXPECT_EQ(ko_mutex_destroy(m), PJ_SUCCESS);
}

/* Counts from any thread. */
struct CountingStream
{
    // The receive, RTCP and send threads can be in these callbacks at the same time, so the
    // counters are atomic.
    std::atomic<int> rtp{0}, rtcp{0}, tx{0};
    static void on_rtp(void *u, void *, pj_ssize_t, int, pj_uint32_t)
    {
        ++static_cast<CountingStream *>(u)->rtp;
    }
    static void on_rtcp(void *u, void *, pj_ssize_t, int, pj_uint32_t)
    {
        ++static_cast<CountingStream *>(u)->rtcp;
    }
    static void on_tx(void *u, const void *, pj_size_t, int)
    {
        ++static_cast<CountingStream *>(u)->tx;
    }
};

/* Receive, RTCP and send threads while a video stream comes and goes and
 * is freed right after each detach: under ASan and TSan this shows the
 * slot, busy and statistics handling free of races and late uses. */
TEST_F(TransportSplitterTest, ConcurrentTrafficWhileAStreamAttachesAndDetaches)
{
    make();
    TestStream fixed;
    // No transmit hook, and neither its payload type nor its medium matches the traffic below, so
    // the unguarded lists of this TestStream are not written while the threads run. It also holds
    // a slot throughout, so the video stream's detach is never the last one.
    const pj_int32_t tf = attach(fixed, 111, 0xA, false);
    const int kRounds = 2000;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    threads.push_back(registered_thread("rx", [&] {
        for (int i = 0; i < kRounds; ++i)
            member_.rx_rtp(rtp(97, 0xB));
        ++done;
    }));
    threads.push_back(registered_thread("tx", [&] {
        // The video stream may or may not be attached at this moment. The packets have to reach
        // the member either way, which the count at the end checks.
        for (int i = 0; i < kRounds; ++i)
            (void)send(97, 0);
        ++done;
    }));
    threads.push_back(registered_thread("rtcp", [&] {
        for (int i = 0; i < kRounds; ++i)
            member_.rx_rtcp(1, 0xB);
        ++done;
    }));
    int rounds = 0;
    // The second condition makes sure of one round of attach and detach even if the three threads
    // have finished before the loop begins.
    while (done.load() < 3 || rounds == 0) {
        CountingStream *v = new CountingStream;
        pj_int32_t tv = 0;
        ASSERT_EQ(transport_splitter_attach(sp_, v, &CountingStream::on_rtp,
                                            &CountingStream::on_rtcp, &CountingStream::on_tx, 97,
                                            0xB, &tv),
                  PJ_SUCCESS);
        std::this_thread::yield();
        ASSERT_EQ(transport_splitter_detach(sp_, v, 97, tv), PJ_SUCCESS);
        delete v;
        ++rounds;
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_TRUE(fixed.got.empty());
    EXPECT_EQ(member_.sent_copy().size(), (size_t)kRounds);
    EXPECT_EQ(transport_splitter_detach(sp_, &fixed, 111, tf), PJ_SUCCESS);
}

} // namespace
