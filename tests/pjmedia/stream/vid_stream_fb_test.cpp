/* The video stream's answers to its peer's feedback: RTCP received by an
 * encoding stream (acts) or a decoding one (posts), key-frame requests and
 * their throttle, NACKs served from the transport's or the stream's cache,
 * NPSI, and the routed events.
 *
 * The stream is a record built by hand with what these paths read: a fake
 * codec and transport that record their calls, one real RTCP session (the
 * peer's session builds the packets it receives), the meter clock in ms. */
#include "ko_test.h"
#include "ko_test_stream.h"
#include "vid_stream_int.h"

#include <pjmedia/ko_byte_order.h>
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_report.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

const pj_uint32_t kTxSsrc = ko_test::kMediaSsrc;
const pj_uint32_t kOobSsrc = ko_test::kOobSsrc;
const pj_uint32_t kPeerSsrc = 0x55555555;
const unsigned kPt = 102, kOobPt = 120;
const pj_uint16_t kOobFirstSeq = 7000;

/* Meter-clock milliseconds the tests move by hand. */
pj_uint64_t g_now_ms;
void test_clock(pj_timestamp *now)
{
    pj_timestamp f;
    pj_get_timestamp_freq(&f);
    now->u64 = g_now_ms * f.u64 / 1000;
}

/* Whether another thread cannot take m (the caller holds it). */
bool held(ko_mutex_t *m)
{
    bool busy = false;
    std::thread t([&] {
        pj_thread_desc desc;
        pj_thread_t *th = nullptr;
        std::memset(desc, 0, sizeof(desc));
        (void)pj_thread_register("probe", desc, &th);
        busy = pj_mutex_trylock(m->mutex) != PJ_SUCCESS;
        if (!busy)
            (void)pj_mutex_unlock(m->mutex);
    });
    t.join();
    return busy;
}

/* A codec that records the requests and acknowledgements it gets. */
struct FakeCodec
{
    pjmedia_vid_codec codec = {};
    pjmedia_vid_codec_op op = {};
    std::vector<unsigned> keyframes;                 /* reasons */
    struct Ack
    {
        unsigned dir;
        pj_uint8_t index;
        pj_uint16_t id;
        bool operator==(const Ack &) const = default;
    };
    std::vector<Ack> acks;
    pj_status_t keyframe_status = PJ_SUCCESS;
    pj_bool_t ltr_usable = PJ_FALSE;
    ko_stream_cache *watched_cache = nullptr;
    int keyframe_under_cache = 0;

    static FakeCodec *of(pjmedia_vid_codec *c) { return static_cast<FakeCodec *>(c->codec_data); }
    static pj_status_t request_keyframe(pjmedia_vid_codec *c, unsigned reason)
    {
        FakeCodec *f = of(c);
        if (f->watched_cache && held(f->watched_cache->mutex))
            ++f->keyframe_under_cache;
        f->keyframes.push_back(reason);
        return f->keyframe_status;
    }
    static pj_status_t ack(pjmedia_vid_codec *c, unsigned dir, pj_uint8_t index,
                           pj_uint16_t id)
    {
        of(c)->acks.push_back({dir, index, id});
        return PJ_SUCCESS;
    }
    static pj_bool_t usable(pjmedia_vid_codec *c, pj_uint8_t, pj_uint16_t)
    {
        return of(c)->ltr_usable;
    }
    void clear()
    {
        keyframes.clear();
        acks.clear();
        keyframe_status = PJ_SUCCESS;
        ltr_usable = PJ_FALSE;
        watched_cache = nullptr;
        keyframe_under_cache = 0;
    }
    FakeCodec()
    {
        op.request_keyframe = &request_keyframe;
        op.ack_reference_frame = &ack;
        op.is_ltr_usable = &usable;
        codec.op = &op;
        codec.codec_data = this;
    }
};

/* A transport that keeps what it is asked to send and resend. */
struct FakeTp
{
    pjmedia_transport base = {};
    pjmedia_transport_op op = {};
    struct Sent
    {
        std::vector<pj_uint8_t> pkt;
        pj_uint32_t flags;
        void *token;
    };
    std::vector<Sent> sent;
    std::vector<std::vector<pj_uint8_t>> rtcp;
    std::vector<pj_uint16_t> resent;
    std::vector<unsigned> resend_words;
    /* per sequence: what resend_rtp answers (default success) */
    std::vector<std::pair<pj_uint16_t, pj_status_t>> answers;

    static FakeTp *of(pjmedia_transport *tp) { return reinterpret_cast<FakeTp *>(tp); }
    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t flags, void *token)
    {
        const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
        of(tp)->sent.push_back({std::vector<pj_uint8_t>(b, b + size), flags, token});
        return PJ_SUCCESS;
    }
    static pj_status_t send_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size)
    {
        const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
        of(tp)->rtcp.emplace_back(b, b + size);
        return PJ_SUCCESS;
    }
    static pj_status_t resend_rtp(pjmedia_transport *tp, int kind, pj_uint16_t seq,
                                  unsigned word, pj_size_t *out)
    {
        FakeTp *f = of(tp);
        EXPECT_EQ(kind, 2);
        f->resent.push_back(seq);
        f->resend_words.push_back(word);
        for (const auto &a : f->answers) {
            if (a.first == seq)
                return a.second;
        }
        *out = 100;
        return PJ_SUCCESS;
    }
    void clear()
    {
        sent.clear();
        rtcp.clear();
        resent.clear();
        resend_words.clear();
        answers.clear();
    }
    FakeTp()
    {
        op.send_rtp2 = &send_rtp2;
        op.send_rtcp = &send_rtcp;
        op.resend_rtp = &resend_rtp;
        base.op = &op;
    }
};

struct Seen
{
    pjmedia_event_type type;
    std::vector<pj_uint8_t> data;
};

class VidStreamFbTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        pool_ = pool("fb", 8000, 8000);
        g_now_ms = 100000;
        codec_.clear();
        tp_.clear();
        param_ = {};
        own_tx_ = {};
        peer_tx_ = {};
        ASSERT_EQ(meter_clock_set(&test_clock), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_mgr_create(pool("events"), 0, &mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_subscribe(mgr_, &on_event, this, nullptr), PJ_SUCCESS);
        ASSERT_EQ(ko_test::init_rtcp_session(&own_, &own_tx_, "own", kTxSsrc, 90000, 1),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_test::init_rtcp_session(&peer_, &peer_tx_, "peer", kPeerSsrc, 90000, 1),
                  PJ_SUCCESS);
        own_.peer_ssrc = kPeerSsrc;
        peer_.peer_ssrc = kTxSsrc;
    }
    void TearDown() override
    {
        if (s_) {
            if (s_->stream_cache) {
                EXPECT_EQ(ko_stream_cache_destroy(s_->stream_cache), PJ_SUCCESS);
            }
            ko_mutex_t *ms[] = {s_->enc_mutex, s_->rtcp_mutex};
            for (ko_mutex_t *m : ms) {
                EXPECT_EQ(ko_mutex_destroy(m), PJ_SUCCESS);
            }
            delete s_->enc;
            s_->~pjmedia_vid_stream();
            ::operator delete(s_);
            s_ = nullptr;
        }
        EXPECT_EQ(pjmedia_event_mgr_destroy(mgr_), PJ_SUCCESS);
        mgr_ = nullptr;
        events_.clear();
        (void)meter_clock_set(nullptr);
        EngineTest::TearDown();
    }

    /* A fresh start for the next row of a table. */
    void reset()
    {
        TearDown();
        SetUp();
    }

    /* A stream of dir with its RTCP session; cache_entries > 0 gives it
     * the stream cache and so the OOB-NACK answers. */
    pjmedia_vid_stream *make(unsigned dir, unsigned cache_entries = 0)
    {
        void *mem = ::operator new(sizeof(pjmedia_vid_stream));
        s_ = new (mem) pjmedia_vid_stream();
        pjmedia_vid_stream *s = s_;
        std::snprintf(s->name, sizeof(s->name), "vid_str_0_fb");
        std::snprintf(s->cname, sizeof(s->cname), "fb@test");
        s->rtcp_buf = static_cast<pj_uint8_t *>(pj_pool_zalloc(pool_, VID_STREAM_RTCP_BUF));
        s->info.dir = dir;
        s->info.strm_param.pli_key_frame_pct = 50;
        s->info.strm_param.npsi_old_timer_ms = 1000;
        s->info.strm_param.npsi_rtt_mult_sender = 1.0f;
        s->param = &param_;
        s->codec = &codec_.codec;
        s->tp = &tp_.base;
        s->keyframe_throttle_ms = 400;
        s->fir_throttle_ms = VID_STREAM_FIR_THROTTLE_MS;
        s->rc.last_key_request_ms = -1;
        s->rc.last_fir_answered_ms = -1;
        EXPECT_EQ(ko_mutex_create_recursive(pool_, "vid-encode", KO_MUTEX_UNCHECKED,
                                            &s->enc_mutex),
                  PJ_SUCCESS);
        EXPECT_EQ(ko_mutex_create_recursive(pool_, "vid-rtcp-state", KO_MUTEX_UNCHECKED,
                                            &s->rtcp_mutex),
                  PJ_SUCCESS);
        s->rtcp[0] = &own_;
        s->rtcp_cnt = 1;
        if (dir & PJMEDIA_VID_STREAM_DIR_ENCODING) {
            s->enc = new pjmedia_vid_channel();
            s->enc->stream = s;
            s->enc->dir = dir;
            s->enc->pt = kPt;
            EXPECT_EQ(pjmedia_rtp_session_init(&s->enc->ses[VID_SES_MEDIA][0], kPt, kTxSsrc,
                                               100, 0, 0, nullptr),
                      PJ_SUCCESS);
            EXPECT_EQ(pjmedia_rtp_session_init(&s->enc->ses[VID_SES_OOB_NACK][0], kOobPt,
                                               kOobSsrc, kOobFirstSeq, 0, 0, nullptr),
                      PJ_SUCCESS);
            for (int k = 0; k < VID_SES_KINDS; ++k)
                s->enc->cur[k] = &s->enc->ses[k][0];
        }
        if (cache_entries) {
            EXPECT_EQ(ko_stream_cache_create(pool_, cache_entries, VID_STREAM_CACHE_ENTRY,
                                             &s->stream_cache),
                      PJ_SUCCESS);
        }
        return s;
    }

    /* One sent packet of size bytes with sequence seq in the stream cache,
     * as put_frame commits it. */
    void cache_packet(pj_uint16_t seq, unsigned size, pj_uint16_t flags)
    {
        ko_stream_cache *c = s_->stream_cache;
        pj_uint8_t *data = nullptr;
        pj_size_t room = 0;
        ASSERT_EQ(ko_stream_cache_get_buffer(c, &data, &room), PJ_SUCCESS);
        ASSERT_GE(room, size);
        const std::vector<pj_uint8_t> hdr =
            ko_test::rtp_packet((int)kPt, seq, 0x01020304, {}, kTxSsrc);
        for (unsigned i = 0; i < size; ++i)
            data[i] = i < hdr.size() ? hdr[i] : (pj_uint8_t)i;
        ASSERT_EQ(ko_stream_cache_commit_and_next(c, size, seq, flags, &data, &room),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_stream_cache_unlock(c), PJ_SUCCESS);
    }

    /* What the peer's session sends, through the stream's RTCP callback. */
    void deliver(std::vector<pj_uint8_t> pkt)
    {
        vid_stream_on_rx_rtcp(s_, pkt.data(), (pj_ssize_t)pkt.size(), 1, kPeerSsrc);
    }
    std::vector<pj_uint8_t> built(pj_status_t (*fn)(pjmedia_rtcp_session *, void *, pj_size_t *))
    {
        std::vector<pj_uint8_t> b(256);
        pj_size_t len = b.size();
        EXPECT_EQ(fn(&peer_, b.data(), &len), PJ_SUCCESS);
        b.resize(len);
        return b;
    }
    std::vector<pj_uint8_t> pli() { return built(&pjmedia_rtcp_build_rtcp_pli); }
    std::vector<pj_uint8_t> fir() { return built(&pjmedia_rtcp_build_rtcp_fir); }
    std::vector<pj_uint8_t> rpsi(pj_uint8_t index, pj_uint16_t id)
    {
        std::vector<pj_uint8_t> b(64);
        pj_size_t len = b.size();
        EXPECT_EQ(pjmedia_rtcp_build_rtcp_rpsi(&peer_, b.data(), &len, kPt, index, PJ_TRUE, id),
                  PJ_SUCCESS);
        b.resize(len);
        return b;
    }
    std::vector<pj_uint8_t> nack(const std::vector<pj_uint16_t> &seqs)
    {
        std::vector<pj_uint8_t> b(1400);
        pj_size_t len = b.size();
        EXPECT_EQ(pjmedia_rtcp_build_rtcp_nack(&peer_, b.data(), &len, seqs.data(), seqs.size(),
                                               0),
                  PJ_SUCCESS);
        b.resize(len);
        return b;
    }
    std::vector<pj_uint8_t> vp_afb(pj_uint16_t count)
    {
        std::vector<pj_uint8_t> b(64);
        pj_size_t len = b.size();
        EXPECT_EQ(pjmedia_rtcp_build_rtcp_vpafb(&peer_, b.data(), &len, count), PJ_SUCCESS);
        b.resize(len);
        return b;
    }

    static pj_status_t on_event(pjmedia_event *ev, void *user)
    {
        VidStreamFbTest *f = static_cast<VidStreamFbTest *>(user);
        std::lock_guard<std::mutex> g(f->ev_mx_);
        f->events_.push_back(
            {ev->type, std::vector<pj_uint8_t>(ev->data.buf, ev->data.buf + sizeof(ev->data.buf))});
        f->ev_cv_.notify_all();
        return PJ_SUCCESS;
    }
    /* Every event posted so far, once the queue has drained up to a marker. */
    std::vector<Seen> events()
    {
        pjmedia_event ev;
        pjmedia_event_init(&ev, PJMEDIA_EVENT_NONE, nullptr, this);
        EXPECT_EQ(pjmedia_event_publish(mgr_, this, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT),
                  PJ_SUCCESS);
        std::unique_lock<std::mutex> g(ev_mx_);
        auto drained = [&] {
            return !events_.empty() && events_.back().type == PJMEDIA_EVENT_NONE;
        };
        EXPECT_TRUE(ev_cv_.wait_for(g, std::chrono::seconds(10), drained));
        std::vector<Seen> out;
        for (const Seen &e : events_)
            if (e.type != PJMEDIA_EVENT_NONE)
                out.push_back(e);
        events_.clear();
        return out;
    }
    static pjmedia_event event(pjmedia_event_type type, const void *data, size_t len)
    {
        pjmedia_event ev;
        pjmedia_event_init(&ev, type, nullptr, nullptr);
        if (len)
            std::memcpy(ev.data.buf, data, len);
        return ev;
    }

    pj_pool_t *pool_ = nullptr;
    pjmedia_event_mgr *mgr_ = nullptr;
    std::mutex ev_mx_;
    std::condition_variable ev_cv_;
    std::vector<Seen> events_;

    pjmedia_rtcp_tx_state own_tx_ = {}, peer_tx_ = {};
    pjmedia_rtcp_session own_ = {}, peer_ = {};
    pjmedia_vid_codec_param param_ = {};
    FakeCodec codec_;
    FakeTp tp_;
    pjmedia_vid_stream *s_ = nullptr;
};

/* PLI, FIR and RPSI: an encoding stream asks its codec at once; a decoding
 * one posts the request and leaves its own codec alone. */
TEST_F(VidStreamFbTest, RequestsActOnEncodingAndArePostedByDecoding)
{
    struct Case
    {
        const char *name;
        int kind;                       /* 0 PLI, 1 FIR, 2 RPSI */
        pjmedia_event_type posted;
        std::vector<pj_uint8_t> payload;
        std::vector<unsigned> keyframes;
        std::vector<FakeCodec::Ack> acks;
    } cases[] = {
        {"pli", 0, PJMEDIA_EVENT_KEYFRAME_REQUESTED, {1, 3}, {1}, {}},
        {"fir", 1, PJMEDIA_EVENT_KEYFRAME_REQUESTED, {2, 1}, {2}, {}},
        {"rpsi", 2, PJMEDIA_EVENT_LTRR, {5, 0, 0x34, 0x12}, {}, {{1, 5, 0x1234}}},
    };
    for (const Case &c : cases) {
        for (unsigned dir : {PJMEDIA_VID_STREAM_DIR_ENCODING, PJMEDIA_VID_STREAM_DIR_DECODING}) {
            SCOPED_TRACE(std::string(c.name) + (dir == 1 ? " encoding" : " decoding"));
            reset();
            make(dir);
            deliver(c.kind == 0 ? pli() : c.kind == 1 ? fir() : rpsi(5, 0x1234));
            const std::vector<Seen> seen = events();
            if (dir == PJMEDIA_VID_STREAM_DIR_ENCODING) {
                EXPECT_EQ(codec_.keyframes, c.keyframes);
                EXPECT_EQ(codec_.acks, c.acks);
                EXPECT_TRUE(seen.empty());
            } else {
                EXPECT_TRUE(codec_.keyframes.empty());
                EXPECT_TRUE(codec_.acks.empty());
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_EQ(seen[0].type, c.posted);
                EXPECT_EQ(std::vector<pj_uint8_t>(seen[0].data.begin(),
                                                  seen[0].data.begin() + c.payload.size()),
                          c.payload);
            }
            EXPECT_EQ(own_.pli_flag | own_.fir_flag | own_.rpsi_flag, 0u) << "flags cleared";
        }
    }
}

/* The throttle on the encoding stream: a PLI within the key-frame
 * threshold of the last key frame sent is ignored, one at it honoured; FIR
 * is answered at most once per 400 ms. */
TEST_F(VidStreamFbTest, ReceivedPliAndFirAreThrottled)
{
    struct Step
    {
        int kind;                       /* 0 PLI, 1 FIR */
        pj_uint64_t at_ms;              /* after the last key frame, t = 0 */
        bool answered;
    };
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"pli_250_then_400", {{0, 250, false}, {0, 400, true}}},
        {"fir_per_400", {{1, 0, true}, {1, 399, false}, {1, 400, true}, {1, 401, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
        const pj_uint64_t t0 = g_now_ms;
        s->tx.last_key_ms = t0;
        for (const Step &st : c.steps) {
            SCOPED_TRACE(st.at_ms);
            g_now_ms = t0 + st.at_ms;
            const size_t before = codec_.keyframes.size();
            deliver(st.kind == 0 ? pli() : fir());
            EXPECT_EQ(codec_.keyframes.size(), before + (st.answered ? 1 : 0));
        }
    }
}

/* A request refused by the codec falls to the capture device; every
 * request asks for an LTR sample; a paused encoder refuses with 70013. */
TEST_F(VidStreamFbTest, SendKeyframeFallsBackAndNeedsARunningEncoder)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    codec_.keyframe_status = PJ_ENOTSUP;
    ASSERT_EQ(pjmedia_vid_stream_send_keyframe(s, PJMEDIA_VID_KEYFRAME_FIR), PJ_SUCCESS);
    EXPECT_TRUE(s->fb.device_keyframe_request);
    EXPECT_TRUE(s->fb.enforce_ltr_sampling);
    EXPECT_EQ(s->rc.last_fir_answered_ms, (pj_int64_t)g_now_ms);

    s->enc->paused = VID_STREAM_PAUSE_API;
    EXPECT_EQ(pjmedia_vid_stream_send_keyframe(s, PJMEDIA_VID_KEYFRAME_FIR), PJ_EINVALIDOP);
    EXPECT_EQ(codec_.keyframes.size(), 1u);
}

/* A NACK before any RTT sample is left alone; with one, an encoding stream
 * resends through the transport and a decoding one posts the list with the
 * RTT word. */
TEST_F(VidStreamFbTest, NackNeedsAnRttSample)
{
    struct Case
    {
        const char *name;
        unsigned dir;
        int rtt_us;
        std::vector<pj_uint16_t> resent;
        size_t posted;
    } cases[] = {
        {"encoding_rtt_0", PJMEDIA_VID_STREAM_DIR_ENCODING, 0, {}, 0},
        {"decoding_rtt_0", PJMEDIA_VID_STREAM_DIR_DECODING, 0, {}, 0},
        {"encoding_rtt_below_word", PJMEDIA_VID_STREAM_DIR_ENCODING, 767, {}, 0},
        {"encoding", PJMEDIA_VID_STREAM_DIR_ENCODING, 76800, {200, 201, 205}, 0},
        {"decoding", PJMEDIA_VID_STREAM_DIR_DECODING, 76800, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        pjmedia_vid_stream *s = make(c.dir);
        s->tx.last_key_seq = 150;
        own_.stat.rtt.last = c.rtt_us;
        deliver(nack({200, 201, 205}));
        EXPECT_EQ(tp_.resent, c.resent);
        for (unsigned w : tp_.resend_words) {
            EXPECT_EQ(w, 100u) << "RTT / 768";
        }
        const std::vector<Seen> seen = events();
        ASSERT_EQ(seen.size(), c.posted);
        if (c.posted) {
            EXPECT_EQ(seen[0].type, PJMEDIA_EVENT_NACK);
            pjmedia_vid_stream_nack_event n;
            std::memcpy(&n, seen[0].data.data(), sizeof(n));
            EXPECT_EQ(n.count, 3u);
            EXPECT_EQ(n.seq[0], 200u);
            EXPECT_EQ(n.seq[2], 205u);
            EXPECT_EQ(n.rtt, 100u);
        }
        EXPECT_EQ(own_.rx.nack_count, 0u);
    }
}

/* The walk over a NACK list: packets older than the last key frame (or
 * the last LTRP, when asked) are not resent, a skipped resend goes on, a
 * packet the cache lost stops it and is repaired by an LTRP or a key
 * frame. */
TEST_F(VidStreamFbTest, ProcessVidNacksWalk)
{
    struct Case
    {
        const char *name;
        pj_bool_t skip_if_ltrp;
        std::vector<std::pair<pj_uint16_t, pj_status_t>> answers;
        pj_bool_t ltrp_possible;
        std::vector<pj_uint16_t> resent;
        std::vector<unsigned> keyframes;
        size_t acks;
    } cases[] = {
        {"older_than_key", PJ_FALSE, {}, PJ_FALSE, {100, 120, 130}, {}, 0},
        {"older_than_ltrp", PJ_TRUE, {}, PJ_FALSE, {120, 130}, {}, 0},
        {"skipped_goes_on", PJ_FALSE, {{100, PJ_EIGNORED}}, PJ_FALSE, {100, 120, 130}, {}, 0},
        {"lost_key_frame", PJ_FALSE, {{120, PJ_ENOTFOUND}}, PJ_FALSE, {100, 120}, {1}, 0},
        {"lost_ltrp", PJ_FALSE, {{100, PJ_ENOTFOUND}}, PJ_TRUE, {100}, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
        s->tx.last_key_seq = 100;
        s->tx.last_ltrp_seq = 110;
        param_.encoder_param.skip_nack_if_ltrp_sent = c.skip_if_ltrp;
        tp_.answers = c.answers;
        const pj_uint16_t list[] = {90, 65535, 100, 120, 130};
        ASSERT_EQ(vid_stream_process_vid_nacks_rtt(s, list, 5, c.ltrp_possible, 3, 0x0303, 50),
                  PJ_SUCCESS);
        EXPECT_EQ(tp_.resent, c.resent);
        EXPECT_EQ(codec_.keyframes, c.keyframes);
        ASSERT_EQ(codec_.acks.size(), c.acks);
        if (c.acks) {
            EXPECT_EQ(codec_.acks[0], (FakeCodec::Ack{1, 3, 0x0303}));
        }
    }
}

/* From the stream cache on the OOB-NACK session: the resend is the cached
 * packet 2 bytes longer, renumbered on that session with its SSRC and the
 * original sequence at the end; each cached packet goes at most three more
 * times. The second resend still carries the original sequence and the
 * cached bytes stay as they were. */
TEST_F(VidStreamFbTest, OobNackResendFromTheStreamCache)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING, 8);
    s->attach[0] = {kPt, 0, 4, 9};
    s->attach_cnt = 1;
    s->tx.last_key_seq = 500;
    own_.stat.rtt.last = 50000;
    cache_packet(500, 1000, VID_PKT_KEY | VID_PKT_GOLDEN);
    cache_packet(501, 300, 0);
    ko_stream_cache_entry *e = &s->stream_cache->entries[0];
    const std::vector<pj_uint8_t> cached(e->data, e->data + e->size);
    const pj_uint32_t next = s->enc->cur[VID_SES_OOB_NACK]->tx_count + 1;

    /* The stream cache serves the NACKs the call media routes here. */
    pjmedia_vid_stream_nack_event ne;
    pj_bzero(&ne, sizeof(ne));
    ne.seq[0] = 500;
    ne.count = 1;
    ne.rtt = 65;
    for (int n = 0; n < 4; ++n) {
        pjmedia_event ev = event(PJMEDIA_EVENT_NACK, &ne, sizeof(ne));
        ASSERT_EQ(pjmedia_vid_stream_handle_event(s, &ev), PJ_SUCCESS);
    }
    ASSERT_EQ(tp_.sent.size(), 3u) << "the fourth NACK resends nothing";
    for (size_t i = 0; i < tp_.sent.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<pj_uint8_t> &p = tp_.sent[i].pkt;
        ASSERT_EQ(p.size(), 1002u);
        EXPECT_EQ(ko_be_get32(p.data() + 8), kOobSsrc);
        EXPECT_EQ(ko_be_get16(p.data() + 2), (pj_uint16_t)(next + i));
        EXPECT_EQ(ko_be_get16(p.data() + 1000), 500u) << "the original sequence";
        EXPECT_EQ(p[1], cached[1]) << "payload type as first sent";
        EXPECT_EQ(ko_be_get32(p.data() + 4), 0x01020304u) << "timestamp as first sent";
        EXPECT_TRUE(std::equal(p.begin() + 12, p.begin() + 1000, cached.begin() + 12));
        EXPECT_EQ(tp_.sent[i].flags, VID_PKT_KEY | VID_PKT_OOB_NACK);
        EXPECT_EQ(TRANSPORT_SPLITTER_TOKEN_OF(tp_.sent[i].token), 9) << "the OOB-NACK twin";
    }
    EXPECT_EQ(std::vector<pj_uint8_t>(e->data, e->data + e->size), cached);
    EXPECT_TRUE(tp_.resent.empty()) << "not the transport's cache";
    EXPECT_EQ(s->fb.nack_resent.load(), 3u);
    EXPECT_FALSE(held(s->stream_cache->mutex));

    /* A NACK received as RTCP is answered from the transport's cache. */
    deliver(nack({501}));
    ASSERT_EQ(tp_.resent.size(), 1u);
    EXPECT_EQ(tp_.resent[0], 501u);
    EXPECT_EQ(tp_.sent.size(), 3u);
}

/* A NACK the stream cache cannot serve asks for a key frame with the cache
 * released: put_frame holds "vid-encode" while it waits for the cache, so
 * asking under the cache deadlocks. The put_frame order (encode, then
 * cache) runs first, so a lock-order checker sees both orders. */
TEST_F(VidStreamFbTest, OobNackMissAsksForAKeyFrameOutsideTheCache)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING, 8);
    s->tx.last_key_seq = 500;
    cache_packet(500, 200, VID_PKT_KEY);
    {
        vid_stream_lock enc(s->enc_mutex);
        pj_uint8_t *data = nullptr;
        pj_size_t room = 0;
        ASSERT_EQ(ko_stream_cache_get_buffer(s->stream_cache, &data, &room), PJ_SUCCESS);
        ASSERT_EQ(ko_stream_cache_unlock(s->stream_cache), PJ_SUCCESS);
    }
    codec_.watched_cache = s->stream_cache;
    const pj_uint16_t missing[] = {600};
    ASSERT_EQ(vid_stream_resend_oob_nack(s, missing, 1), PJ_SUCCESS);
    EXPECT_EQ(codec_.keyframes, std::vector<unsigned>{1});
    EXPECT_EQ(codec_.keyframe_under_cache, 0);
    EXPECT_TRUE(tp_.sent.empty());
}

/* An NPSI on a decoding stream goes out as "NPSR" with its list, the
 * stream's settings and its RTT word; routed to the encoding stream it is
 * answered there with that word. */
TEST_F(VidStreamFbTest, NpsiRoutedFromDecodingToEncoding)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_DECODING);
    s->info.strm_param.npsi_rtt_mult_sender = 2.0f;
    own_.stat.rtt.last = 80000;
    pjmedia_rtcp_npsi_rec &tx = peer_.stat.npsi_tx;
    tx.id = 7;
    tx.ltr_index = 128;
    tx.seq[0] = 300;
    tx.seq[1] = 301;
    tx.seq[2] = 303;
    tx.seq_count = 3;
    std::vector<pj_uint8_t> b(64);
    pj_size_t len = b.size();
    ASSERT_EQ(pjmedia_rtcp_build_rtcp_npsi(&peer_, b.data(), &len), PJ_SUCCESS);
    b.resize(len);
    deliver(b);
    EXPECT_TRUE(codec_.keyframes.empty());
    const std::vector<Seen> seen = events();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].type, PJMEDIA_EVENT_NPSR);
    pjmedia_vid_stream_npsr_event n;
    std::memcpy(&n, seen[0].data.data(), sizeof(n));
    EXPECT_EQ(n.npsi.id, 7u);
    ASSERT_EQ(n.npsi.seq_count, 3u);
    EXPECT_EQ(n.npsi.seq[2], 303u);
    EXPECT_EQ(n.strm_param.npsi_rtt_mult_sender, 2.0f);
    EXPECT_EQ(n.rtt, 160u) << "80 ms x 2";

    reset();
    s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    s->tx.last_key_seq = 1;
    s->tx.last_frame_pkts[VID_FRAME_KEY] = 20;
    n.strm_param.pli_key_frame_pct = 50;
    const pjmedia_event ev = event(PJMEDIA_EVENT_NPSR, &n, sizeof(n));
    EXPECT_EQ(pjmedia_vid_stream_handle_event(s, &ev), PJ_SUCCESS);
    EXPECT_EQ(tp_.resent, (std::vector<pj_uint16_t>{300, 301, 303}));
    EXPECT_EQ(tp_.resend_words, (std::vector<unsigned>{160, 160, 160}));
    EXPECT_TRUE(codec_.keyframes.empty());
}

/* NPSI ids: newer ones are taken, an old one within the window is dropped,
 * the same id after the window is taken again. */
TEST_F(VidStreamFbTest, NpsiIdsOutOfOrderAreDropped)
{
    struct Step
    {
        pj_uint8_t id;
        pj_uint64_t after_ms;
        pj_status_t expect;
    };
    const Step steps[] = {
        {200, 0, PJ_SUCCESS},   {201, 10, PJ_SUCCESS}, {200, 10, PJ_EIGNORED},
        {201, 10, PJ_EIGNORED}, {0, 10, PJ_SUCCESS},   {255, 10, PJ_EIGNORED},
        {255, 1000, PJ_SUCCESS},
    };
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    s->tx.last_frame_pkts[VID_FRAME_KEY] = 10;
    pjmedia_rtcp_npsi_rec rec = {};
    rec.ltr_index = 128;
    rec.seq_count = 1;
    rec.seq[0] = 10;
    for (const Step &st : steps) {
        SCOPED_TRACE((int)st.id);
        g_now_ms += st.after_ms;
        rec.id = st.id;
        EXPECT_EQ(vid_stream_process_npsi(s, &rec, nullptr, 0), st.expect);
    }
    EXPECT_EQ(s->fb.npsi_dropped, 3u);
}

/* The NPSI answer: NACK while the list is small against the reference
 * frame's packets, else an LTRP from a usable LTR, else a key frame. */
TEST_F(VidStreamFbTest, NpsiAnswerByReferenceSize)
{
    struct Case
    {
        const char *name;
        pj_uint8_t ltr_index;
        pj_bool_t usable;
        pj_uint32_t key_pkts, ltrp_pkts;
        unsigned listed;
        size_t resent, keyframes, acks;
    } cases[] = {
        /* 50 % of 10 key packets = 5 > 4 listed */
        {"nack_small_list", 128, PJ_FALSE, 10, 0, 4, 4, 0, 0},
        {"key_frame_big_list", 128, PJ_FALSE, 10, 0, 5, 0, 1, 0},
        /* the LTRP frame's size counts when the LTR is usable */
        {"ltrp_size_nacks", 2, PJ_TRUE, 4, 12, 5, 5, 0, 0},
        {"ltrp_repairs", 2, PJ_TRUE, 40, 4, 5, 0, 0, 1},
        {"unusable_ltr_key", 2, PJ_FALSE, 4, 40, 5, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
        codec_.ltr_usable = c.usable;
        s->tx.last_key_seq = 1;
        s->tx.last_frame_pkts[VID_FRAME_KEY] = c.key_pkts;
        s->tx.last_frame_pkts[VID_FRAME_LTRP] = c.ltrp_pkts;
        pjmedia_rtcp_npsi_rec rec = {};
        rec.id = 1;
        rec.ltr_index = c.ltr_index;
        rec.ltr_seq = 0x0202;
        rec.seq_count = c.listed;
        for (unsigned i = 0; i < c.listed; ++i)
            rec.seq[i] = (pj_uint16_t)(10 + i);
        ASSERT_EQ(vid_stream_process_npsi(s, &rec, nullptr, 0), PJ_SUCCESS);
        EXPECT_EQ(tp_.resent.size(), c.resent);
        EXPECT_EQ(codec_.keyframes.size(), c.keyframes);
        EXPECT_EQ(codec_.acks.size(), c.acks);
    }
}

/* Routed events: the "LI" pairs, the zero-rate switch, the peer's state,
 * and the answers to bad payloads. */
TEST_F(VidStreamFbTest, HandleEventTable)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    ASSERT_EQ(ltr_index_extender_create(pool_, &s->enc->lt_ext), PJ_SUCCESS);
    s->enc->li_is_index = PJ_TRUE;
    s->zero_rate = kZeroRateStateWaitPeer;

    const pjmedia_vid_stream_ltr_event held_ltr = {4, 0x4444}, acked = {6, 0x6666};
    pjmedia_event ev = event(PJMEDIA_EVENT_LRLI, &held_ltr, sizeof(held_ltr));
    EXPECT_EQ(pjmedia_vid_stream_handle_event(s, &ev), PJ_SUCCESS);
    ev = event(PJMEDIA_EVENT_ALTR, &acked, sizeof(acked));
    EXPECT_EQ(pjmedia_vid_stream_handle_event(s, &ev), PJ_SUCCESS);
    pj_uint8_t idx = 0;
    pj_uint16_t id = 0;
    ASSERT_EQ(ltr_index_extender_get_pair(s->enc->lt_ext, &idx, &id, 1), 1);
    EXPECT_EQ(idx, 4u);
    EXPECT_EQ(id, 0x4444u);
    ASSERT_EQ(ltr_index_extender_get_pair(s->enc->lt_ext, &idx, &id, 0), 1);
    EXPECT_EQ(idx, 6u);
    EXPECT_EQ(id, 0x6666u);

    const pj_uint32_t zero = 0, flags = 0x10;
    ev = event(PJMEDIA_EVENT_KO_SIG_EXT_UPDATED, &zero, sizeof(zero));
    EXPECT_EQ(pjmedia_vid_stream_handle_event(s, &ev), PJ_SUCCESS);
    EXPECT_EQ(s->zero_rate, kZeroRateStateWaitPeer);
    ev = event(PJMEDIA_EVENT_KO_SIG_EXT_UPDATED, &flags, sizeof(flags));
    EXPECT_EQ(pjmedia_vid_stream_handle_event(s, &ev), PJ_SUCCESS);
    EXPECT_EQ(s->zero_rate, kZeroRateStateShouldAdd);

    ev = event(PJMEDIA_EVENT_PVSC, &flags, sizeof(flags));
    EXPECT_EQ(pjmedia_vid_stream_handle_event(s, &ev), PJ_SUCCESS);
    EXPECT_TRUE(s->fb.peer_video_paused);

    const pjmedia_vid_stream_ltrp_event lt = {0x3, 7, 8};
    ev = event(PJMEDIA_EVENT_LTRP, &lt, sizeof(lt));
    EXPECT_EQ(pjmedia_vid_stream_handle_event(s, &ev), PJ_SUCCESS);
    EXPECT_EQ(codec_.acks, (std::vector<FakeCodec::Ack>{{2, 7, 0}, {1, 8, 0}}));

    const pj_uint8_t bad_kind = 9;
    ev = event(PJMEDIA_EVENT_SEND_RTCP, &bad_kind, sizeof(bad_kind));
    EXPECT_EQ(pjmedia_vid_stream_handle_event(s, &ev), PJ_ENOTFOUND);
    ev = event(PJMEDIA_EVENT_VIDEO_RENDER_STARTED, nullptr, 0);
    EXPECT_EQ(pjmedia_vid_stream_handle_event(s, &ev), PJ_EUNKNOWN);
    EXPECT_EQ(pjmedia_vid_stream_handle_event(nullptr, &ev), PJ_EINVAL);
}

/* CC: a request is echoed with its sequence number at once, a reply to
 * the last one sent marks it acknowledged. "SRTC": what each kind of
 * request sends. */
TEST_F(VidStreamFbTest, CcAndSendRtcpAnswers)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    s->fb.last_cc_seq = 33;
    auto cc = [&](pj_uint16_t seq, pj_uint16_t flags) {
        std::vector<pj_uint8_t> b(64);
        pj_size_t len = b.size();
        EXPECT_EQ(pjmedia_rtcp_build_rtcp_cc(&peer_, b.data(), &len, seq, flags, 123456),
                  PJ_SUCCESS);
        b.resize(len);
        return b;
    };
    deliver(cc(77, PJMEDIA_RTCP_CC_REQUEST));
    ASSERT_EQ(tp_.rtcp.size(), 1u);
    const std::vector<pj_uint8_t> &reply = tp_.rtcp[0];
    ASSERT_GE(reply.size(), 20u);
    EXPECT_EQ(reply[1], 205);
    EXPECT_EQ(reply[0] & 0x1F, PJMEDIA_RTCP_FB_CC);
    EXPECT_EQ(ko_be_get16(reply.data() + 12), 0u);
    EXPECT_EQ(ko_be_get16(reply.data() + 14), 77u);
    EXPECT_FALSE(s->fb.cc_acked);
    deliver(cc(32, 0));
    EXPECT_FALSE(s->fb.cc_acked) << "not the last one sent";
    deliver(cc(33, 0));
    EXPECT_TRUE(s->fb.cc_acked);
    EXPECT_EQ(tp_.rtcp.size(), 1u) << "replies are not answered";

    struct Case
    {
        pj_uint8_t kind;
        pj_bool_t without_sdes;
        std::vector<int> types;
    } cases[] = {{1, PJ_FALSE, {201}}, {5, PJ_FALSE, {201, 202}}, {5, PJ_TRUE, {201}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (int)c.kind << " " << c.without_sdes);
        tp_.rtcp.clear();
        s->info.rtcp_fb.sr_rr_without_sdes = c.without_sdes;
        const pjmedia_event ev = event(PJMEDIA_EVENT_SEND_RTCP, &c.kind, 1);
        EXPECT_EQ(pjmedia_vid_stream_handle_event(s, &ev), PJ_SUCCESS);
        ASSERT_EQ(tp_.rtcp.size(), 1u);
        std::vector<int> types;
        const std::vector<pj_uint8_t> &p = tp_.rtcp[0];
        for (size_t at = 0; at + 4 <= p.size(); at += 4 * (ko_be_get16(p.data() + at + 2) + 1))
            types.push_back(p[at + 1]);
        EXPECT_EQ(types, c.types);
    }
}

/* A routed NACK's count is the publisher's word: at most the 100 listed
 * are served. */
TEST_F(VidStreamFbTest, RoutedNackIsBoundedByItsList)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    pjmedia_vid_stream_nack_event n = {};
    for (unsigned i = 0; i < 100; ++i)
        n.seq[i] = (pj_uint16_t)(1 + i);
    n.count = 0xFFFF;
    n.rtt = 9;
    pjmedia_event ev = event(PJMEDIA_EVENT_NACK, &n, sizeof(n));
    EXPECT_EQ(pjmedia_vid_stream_handle_event(s, &ev), PJ_SUCCESS);
    ASSERT_EQ(tp_.resent.size(), 100u);
    EXPECT_EQ(tp_.resent.back(), 100u);
    EXPECT_EQ(tp_.resend_words.front(), 9u);
}

/* VP_AFB keeps the peer's highest pause count and posts "PVSC"; the reply
 * switch answers the first report once; a failed receive changes
 * nothing. */
TEST_F(VidStreamFbTest, PeerPauseAndFirstReportAnswer)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_DECODING);
    s->info.rtcp_fb.reply_first_sr_rr = PJ_TRUE;
    vid_stream_on_rx_rtcp(s, nullptr, -5, 1, kPeerSsrc);
    EXPECT_FALSE(s->fb.first_rtcp_seen);

    std::vector<pj_uint8_t> rr = {0x81, 201, 0, 9, 0x55, 0x55, 0x55, 0x55};
    rr.resize(8 + 32, 0);
    ko_be_put32(rr.data() + 8, kTxSsrc);
    deliver(rr);
    deliver(rr);
    deliver(vp_afb(3));
    deliver(vp_afb(2));
    EXPECT_EQ(s->fb.peer_vp_afb_max, 3u);
    std::vector<pjmedia_event_type> types;
    for (const Seen &e : events())
        types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<pjmedia_event_type>{
                         PJMEDIA_EVENT_SEND_RTCP, PJMEDIA_EVENT_PVSC, PJMEDIA_EVENT_PVSC}));
}

} // namespace

namespace {

/* Feedback arriving while frames are sent: the send side's order (encode,
 * then cache) against the answers' (encode copied out, then cache alone),
 * for a thread checker to judge; both threads must finish. */
TEST_F(VidStreamFbTest, FeedbackDuringEncodingShareTheLocks)
{
    pjmedia_vid_stream *s = make(PJMEDIA_VID_STREAM_DIR_ENCODING, 16);
    own_.stat.rtt.last = 50000;
    s->tx.last_key_seq = 1;
    cache_packet(1, 200, VID_PKT_KEY);
    ASSERT_EQ(ltr_index_extender_create(pool_, &s->enc->lt_ext), PJ_SUCCESS);
    s->enc->li_is_index = PJ_TRUE;
    const std::vector<pj_uint8_t> p = pli(), f = fir(), n = nack({1, 2, 3});
    const pjmedia_vid_stream_ltr_event l = {1, 2};
    const pjmedia_event altr = event(PJMEDIA_EVENT_ALTR, &l, sizeof(l));

    std::thread sender([&] {
        pj_thread_desc desc;
        pj_thread_t *th = nullptr;
        std::memset(desc, 0, sizeof(desc));
        (void)pj_thread_register("sender", desc, &th);
        for (pj_uint16_t seq = 2; seq < 200; ++seq) {
            vid_stream_lock enc(s->enc_mutex);
            pj_uint8_t *data = nullptr;
            pj_size_t room = 0;
            ASSERT_EQ(ko_stream_cache_get_buffer(s->stream_cache, &data, &room), PJ_SUCCESS);
            std::memset(data, 0, 100);
            data[0] = 0x80;
            ko_be_put16(data + 2, seq);
            ASSERT_EQ(ko_stream_cache_commit_and_next(s->stream_cache, 100, seq, 0, &data, &room),
                      PJ_SUCCESS);
            ASSERT_EQ(ko_stream_cache_unlock(s->stream_cache), PJ_SUCCESS);
            if (seq % 20 == 0) {
                s->tx.last_key_seq = seq;
                s->tx.last_key_ms = g_now_ms;
            }
            pj_uint8_t idx = 0;
            (void)ltr_index_extender_get_pair(s->enc->lt_ext, &idx, nullptr, 0);
        }
    });
    for (int i = 0; i < 100; ++i) {
        deliver(p);
        deliver(f);
        deliver(n);
        EXPECT_EQ(pjmedia_vid_stream_handle_event(s, &altr), PJ_SUCCESS);
    }
    sender.join();
    EXPECT_FALSE(held(s->stream_cache->mutex));
    EXPECT_FALSE(held(s->enc_mutex));
}

} // namespace
