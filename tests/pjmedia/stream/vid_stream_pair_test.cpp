/* A VP8 call's video end to end: A's encoding stream through splitter,
 * SRTP and relay transport, the in-process relay, and B's chain up to its
 * decoding stream; B's reports and repair requests travel back the same
 * way. The test plays the call media's part: it routes the events a
 * stream posts to the stream that acts on them, as the call would.
 *
 * Every picture B shows is matched to the one A was given by its RTP
 * timestamp (recorded under A's SRTP) and must come out at 30 dB or
 * better; frame hashes are on, so a picture decoded from a wrong
 * reference is refused rather than shown. */
#include "stream_e2e_fixture.h"

#include "ko_test_vid_stream.h"
#include "ko_test_video.h"
#include "vid_stream_int.h"

#include <pjmedia/format.h>
#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <string>

namespace {

using stream_e2e::E2eFixture;
using stream_e2e::kSsrcA;
using stream_e2e::kSsrcB;

const unsigned kW = 320, kH = 240, kFps = 30;
const unsigned kFrameMs = 33;
const unsigned kClock = 90000;
const unsigned kTsStep = kClock / kFps;
const unsigned kPt = RTP_PT_VP8, kFecPt = RTP_PT_VID_FEC;
const unsigned kFrames = 300;
const unsigned kTail = 20;              /* ticks after the last frame */
const unsigned kTransitMs = 5;
const double kPsnrFloor = 30.0;
const pjmedia_event_type kMarker = (pjmedia_event_type)PJMEDIA_FOURCC('T', 'M', 'R', 'K');

class VidPairTest;
VidPairTest *g_test = nullptr;

/* What A put on the wire under its SRTP: the RTP timestamp of each input
 * frame, which of them were key frames, and the packets by kind. */
struct Wire
{
    std::mutex mx;
    int frame = -1;                         /* the put_frame in progress */
    std::map<pj_uint32_t, int> frame_of_ts;
    std::set<pj_uint32_t> key_ts;
    unsigned media = 0, fec = 0, oob = 0;
    std::atomic<unsigned> rtp{0};           /* every RTP packet sent */
};

/* The events streams posted, in order, kept until the test thread routes
 * them; a marker of the test's own shows the queue was drained up to it. */
struct Router
{
    std::mutex mx;
    std::condition_variable cv;
    std::vector<pjmedia_event> queue;
    unsigned markers = 0;
    std::map<std::pair<const void *, pjmedia_event_type>, unsigned> seen;

    static pj_status_t on_event(pjmedia_event *ev, void *user)
    {
        Router *r = static_cast<Router *>(user);
        std::lock_guard<std::mutex> g(r->mx);
        if (ev->type == kMarker) {
            ++r->markers;
            r->cv.notify_all();
        } else {
            r->queue.push_back(*ev);
            ++r->seen[{ev->epub, ev->type}];
        }
        return PJ_SUCCESS;
    }
};

class VidPairTest : public E2eFixture
{
protected:
    void SetUp() override
    {
        E2eFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        g_test = this;
        prev_fmt_ = pjmedia_video_format_mgr_instance();
        pjmedia_video_format_mgr_set_instance(nullptr);
        ASSERT_EQ(pjmedia_video_format_mgr_create(pool("fmt"), 32, 0, &fmt_mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_mgr_create(pool("events"), 0, &evt_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_subscribe(evt_, &Router::on_event, &router_, nullptr),
                  PJ_SUCCESS);
        ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool("vid codecs"), &vid_mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_vpx_init(vid_mgr_, &cp_.factory), PJ_SUCCESS);
        vpx_ = true;
        /* A's packets are seen under its SRTP, where headers are clear. */
        a_.hook.ops.send_rtp = &sent_rtp;
        a_.hook.ops.send_rtp2 = &sent_rtp2;
    }

    void TearDown() override
    {
        for (pjmedia_vid_stream *s : vstreams_) {
            EXPECT_EQ(pjmedia_vid_stream_destroy(s), PJ_SUCCESS);
        }
        vstreams_.clear();
        for (auto &r : vsessions_)
            if (r->group_lock) {
                EXPECT_EQ(pj_mutex_destroy(r->group_lock), PJ_SUCCESS);
            }
        if (evt_) {
            EXPECT_EQ(pjmedia_event_unsubscribe(evt_, &Router::on_event, &router_, nullptr),
                      PJ_SUCCESS);
            EXPECT_EQ(pjmedia_event_mgr_destroy(evt_), PJ_SUCCESS);
        }
        if (vpx_) {
            EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
        }
        if (vid_mgr_) {
            EXPECT_EQ(pjmedia_vid_codec_mgr_destroy(vid_mgr_), PJ_SUCCESS);
        }
        if (fmt_mgr_)
            pjmedia_video_format_mgr_destroy(fmt_mgr_);
        pjmedia_video_format_mgr_set_instance(prev_fmt_);
        g_test = nullptr;
        E2eFixture::TearDown();
    }

    static pj_status_t sent_rtp(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                void *token)
    {
        return sent_rtp2(tp, pkt, size, 0, token);
    }
    static pj_status_t sent_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t flags, void *token)
    {
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
        if (g_test && size >= 12) {
            Wire &w = g_test->wire_;
            const unsigned pt = p[1] & 0x7F;
            const pj_uint32_t ts = (pj_uint32_t)p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7];
            const pj_uint32_t ssrc = (pj_uint32_t)p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11];
            std::lock_guard<std::mutex> g(w.mx);
            if (ssrc == kSsrcA && pt == kPt) {
                ++w.media;
                if (w.frame >= 0 && !w.frame_of_ts.count(ts))
                    w.frame_of_ts[ts] = w.frame;
                if (flags & KO_TP_SEND_KEY_FRAME)
                    w.key_ts.insert(ts);
            } else if (ssrc == kSsrcA + 2) {
                ++w.oob;
            } else if (pt == kFecPt) {
                ++w.fec;
            }
            ++w.rtp;
        }
        return stream_e2e::Hook::send_rtp2(tp, pkt, size, flags, token);
    }

    /* The info of a VP8 stream of dir between A (sending) and B. */
    pjmedia_vid_stream_info vp8_info(unsigned dir, pj_uint32_t tx_base, pj_uint32_t rx_base,
                                     unsigned cache_entries)
    {
        pjmedia_vid_stream_info si;
        std::memset(&si, 0, sizeof(si));
        std::snprintf(si.peer, sizeof(si.peer), "user:%s@example.org",
                      tx_base == kSsrcA ? "b" : "a");
        si.dir = dir;
        si.tx_pt = si.rx_pt = si.tx_oob_nack_pt = si.rx_oob_nack_pt = kPt;
        si.tx_fec_pt = si.rx_fec_pt = kFecPt;
        si.tx_ssrc = tx_base;
        si.tx_fec_ssrc = tx_base + 1;
        si.tx_oob_nack_ssrc = tx_base + 2;
        si.rx_ssrc = rx_base;
        si.rx_fec_ssrc = rx_base + 1;
        si.rx_oob_nack_ssrc = rx_base + 2;
        si.tx_seq = 1000;
        si.tx_fec_seq = 2000;
        si.tx_oob_nack_seq = 3000;
        si.jb_init = si.jb_min_pre = si.jb_max_pre = -1;
        si.jb_max = 1000;
        const pjmedia_dir cdir =
            dir == PJMEDIA_VID_STREAM_DIR_ENCODING ? PJMEDIA_DIR_ENCODING : PJMEDIA_DIR_DECODING;
        const pjmedia_vid_codec_info *ci = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(vid_mgr_, kPt, cdir, 0, &ci),
                  PJ_SUCCESS);
        if (ci)
            si.codec_info = *ci;
        si.codec_scheme = PJMEDIA_VID_CODEC_SCHEME_VPX;
        si.peer_codec_flags = PJMEDIA_VID_PEER_VP8;
        params_store_.emplace_back(new pjmedia_vid_codec_param());
        pjmedia_vid_codec_param *p = params_store_.back().get();
        EXPECT_EQ(ko_test::vp8_codec_param(vid_mgr_, cdir, kW, kH, kFps, p), PJ_SUCCESS);
        si.codec_param = p;
        si.fec.rate = 0.1f;
        si.fec.max_frames = 8;
        si.fec.min_fec_pkts = 1;
        si.fec.key_frame_fec = 1;
        si.fec.mode = params_->rate_control.video.def.fec_mode;
        si.rtcp_fb.pli_enabled = PJ_TRUE;
        si.rtcp_fb.nack_enabled = PJ_TRUE;
        si.rtcp_fb.reply_first_sr_rr = PJ_TRUE;
        si.mtu = 1200;
        si.af = pj_AF_INET();
        si.stream_cache_entries = cache_entries;
        /* "VO" carries the key-frame mark, "CR" the frame hash. */
        si.ext_mask = (1u << (3 - 1)) | (1u << (10 - 1));
        si.zero_rate_sig_mode = 2;
        si.plrh = params_->rate_control.video.def.plrh_config;
        si.strm_param = params_->rate_control.video.def.strm_param;
        si.strm_param.nack_enabled = 1;
        si.strm_param.video_frame_crc_sample_interval = 1;
        return si;
    }

    /* A side's RTCP session as the registrar makes one from the stream's
     * setting: a group lock of its own, marked video. */
    pjmedia_rtcp_session *vsession(pjmedia_vid_stream *s)
    {
        vsessions_.emplace_back(new pjmedia_rtcp_session());
        vtxs_.emplace_back(new pjmedia_rtcp_tx_state());
        pjmedia_rtcp_session *r = vsessions_.back().get();
        pjmedia_rtcp_session_setting set;
        pjmedia_rtcp_session_setting_default(&set);
        EXPECT_EQ(pjmedia_vid_stream_get_rtcp_setting(s, &set), PJ_SUCCESS);
        set.is_video = 1;
        set.opt.cur_rx_bitrate_calc_win_sz = 1000;
        r->tx = vtxs_.back().get();
        EXPECT_EQ(pj_mutex_create_recursive(pool(), "rtcp-group", &r->group_lock), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_rtcp_init2(r, &set), PJ_SUCCESS);
        return r;
    }

    pjmedia_vid_stream *vmake(stream_e2e::Side *side, const pjmedia_vid_stream_info &si)
    {
        pjmedia_vid_stream *s = nullptr;
        EXPECT_EQ(pjmedia_vid_stream_create(ep_, pool(), &si, side->sp, nullptr, &s),
                  PJ_SUCCESS);
        if (!s)
            return nullptr;
        vstreams_.push_back(s);
        if (s->jb) {
            EXPECT_EQ(pjmedia_jbuf_set_clock(s->jb, &stream_e2e::Clock::jb_now, &clock_, 1000),
                      PJ_SUCCESS);
        }
        return s;
    }

    struct Streams
    {
        pjmedia_vid_stream *a_enc = nullptr, *a_dec = nullptr, *b_dec = nullptr;
        pjmedia_vid_stream *b_enc = nullptr;
    };

    /* A's encoding stream and B's decoding one, and B's encoding stream on
     * B's session, whose reports tell A the round trip (it sends no video
     * here, only its periodic reports). With the stream cache, A
     * also runs a decoding stream that takes B's RTCP (matched by SSRC) and
     * posts the requests for A's encoder, as in a call; without it A's
     * encoding stream is the only video stream there and takes the RTCP
     * itself. */
    Streams make_streams(bool stream_cache, bool nack = true)
    {
        Streams s;
        const unsigned entries = stream_cache ? 50 : 0;
        EXPECT_EQ(transport_splitter_set_v2_demux(b_.sp, 1), PJ_SUCCESS);
        if (stream_cache) {
            EXPECT_EQ(transport_splitter_set_v2_demux(a_.sp, 1), PJ_SUCCESS);
            s.a_dec = vmake(&a_, vp8_info(PJMEDIA_VID_STREAM_DIR_DECODING, kSsrcA, kSsrcB,
                                          entries));
        }
        s.a_enc = vmake(&a_, vp8_info(PJMEDIA_VID_STREAM_DIR_ENCODING, kSsrcA, 0, entries));
        pjmedia_vid_stream_info bi =
            vp8_info(PJMEDIA_VID_STREAM_DIR_DECODING, kSsrcB, kSsrcA, entries);
        if (!nack) {
            bi.rtcp_fb.nack_enabled = PJ_FALSE;
            bi.strm_param.nack_enabled = 0;
        }
        s.b_dec = vmake(&b_, bi);
        s.b_enc = vmake(&b_, vp8_info(PJMEDIA_VID_STREAM_DIR_ENCODING, kSsrcB, 0, 0));
        if (!s.a_enc || !s.b_dec || !s.b_enc || (stream_cache && !s.a_dec))
            return Streams();
        pjmedia_rtcp_session *as = vsession(s.a_enc);
        pjmedia_rtcp_session *bs = vsession(s.b_dec);
        /* In the call A's session also serves A's decoding stream, which
         * learns B's SSRC from B's media; no media comes from B here, so
         * the session is told (feedback is taken from the peer only). */
        as->peer_ssrc = kSsrcB;
        if (s.a_dec) {
            EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s.a_dec, as, nullptr),
                      PJ_SUCCESS);
        }
        EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s.a_enc, as, s.a_dec), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s.b_dec, bs, nullptr), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s.b_enc, bs, s.b_dec), PJ_SUCCESS);
        for (pjmedia_vid_stream *v : {s.a_dec, s.a_enc, s.b_dec, s.b_enc})
            if (v) {
                EXPECT_EQ(pjmedia_vid_stream_start(v), PJ_SUCCESS);
            }
        vs_ = s;
        start_media();
        return s;
    }

    /* Whether everything sent so far came through; the relay's drops and
     * the datagram it may hold back count as through (a late one is a
     * reordered one). */
    bool delivered()
    {
        ko_relay_server_stats st;
        if (ko_relay_server_get_stats(relay_, &st) != PJ_SUCCESS)
            return false;
        const unsigned lost = st.dropped + (reordering_ ? 1 : 0);
        return b_.hook.rtp_in.load() + lost >= wire_.rtp.load() &&
               b_.hook.arrived() + lost >= a_.hook.rtcp_out.load() &&
               a_.hook.arrived() + lost >= b_.hook.rtcp_out.load();
    }
    bool settle() { return stream_e2e::wait_for({&a_, &b_}, [&] { return delivered(); }, 5000); }

    /* Hands what was posted so far to the stream a call would give it:
     * requests for A's encoder from A's decoding stream to A's encoding
     * stream, reports to send back to their publisher. */
    void route_events()
    {
        pjmedia_event marker;
        pjmedia_event_init(&marker, kMarker, nullptr, &router_);
        std::unique_lock<std::mutex> lk(router_.mx);
        const unsigned want = router_.markers + 1;
        lk.unlock();
        ASSERT_EQ(pjmedia_event_publish(evt_, &router_, &marker, PJMEDIA_EVENT_PUBLISH_POST_EVENT),
                  PJ_SUCCESS);
        lk.lock();
        ASSERT_TRUE(router_.cv.wait_for(lk, std::chrono::seconds(5),
                                        [&] { return router_.markers >= want; }));
        std::vector<pjmedia_event> now;
        now.swap(router_.queue);
        lk.unlock();
        for (const pjmedia_event &ev : now) {
            pjmedia_vid_stream *from = publisher(ev.epub);
            if (!from)
                continue;
            switch (ev.type) {
            case PJMEDIA_EVENT_SEND_RTCP:
                (void)pjmedia_vid_stream_handle_event(from, &ev);
                break;
            case PJMEDIA_EVENT_NACK:
            case PJMEDIA_EVENT_KEYFRAME_REQUESTED:
            case PJMEDIA_EVENT_LTRR:
            case PJMEDIA_EVENT_LTRP:
            case PJMEDIA_EVENT_NPSR:
                if (from == vs_.a_dec && vs_.a_enc)
                    (void)pjmedia_vid_stream_handle_event(vs_.a_enc, &ev);
                break;
            default:
                break;
            }
        }
    }

    /* The stream behind an event's publisher: the stream or one of its
     * ports. */
    pjmedia_vid_stream *publisher(const void *epub)
    {
        for (pjmedia_vid_stream *s : {vs_.a_enc, vs_.a_dec, vs_.b_dec, vs_.b_enc}) {
            if (!s)
                continue;
            if (epub == s)
                return s;
            for (unsigned dir :
                 {PJMEDIA_VID_STREAM_DIR_ENCODING, PJMEDIA_VID_STREAM_DIR_DECODING}) {
                pjmedia_port *port = nullptr;
                if (pjmedia_vid_stream_get_port(s, dir, &port) == PJ_SUCCESS && port == epub)
                    return s;
            }
        }
        return nullptr;
    }
    unsigned seen(const pjmedia_vid_stream *s, pjmedia_event_type type)
    {
        std::lock_guard<std::mutex> g(router_.mx);
        unsigned n = 0;
        for (const auto &e : router_.seen)
            if (e.first.second == type && publisher(e.first.first) == s)
                n += e.second;
        return n;
    }

    /* An empty frame into B's encoding stream: no video, its periodic
     * reports only. */
    pj_status_t report(pjmedia_vid_stream *s)
    {
        pjmedia_port *port = nullptr;
        if (pjmedia_vid_stream_get_port(s, PJMEDIA_VID_STREAM_DIR_ENCODING, &port) != PJ_SUCCESS)
            return PJ_EBUG;
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.type = PJMEDIA_FRAME_TYPE_NONE;
        return port->put_frame(port, &f);
    }

    pj_status_t put(pjmedia_vid_stream *s, int t)
    {
        pjmedia_port *port = nullptr;
        if (pjmedia_vid_stream_get_port(s, PJMEDIA_VID_STREAM_DIR_ENCODING, &port) != PJ_SUCCESS)
            return PJ_EBUG;
        const ko_test::I420 &pic = picture(t);
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.type = PJMEDIA_FRAME_TYPE_VIDEO;
        f.buf = const_cast<pj_uint8_t *>(pic.bytes.data());
        f.size = pic.bytes.size();
        f.timestamp.u64 = (pj_uint64_t)t * kTsStep;
        f.psnr = NAN;
        {
            std::lock_guard<std::mutex> g(wire_.mx);
            wire_.frame = t;
        }
        const pj_status_t st = port->put_frame(port, &f);
        std::lock_guard<std::mutex> g(wire_.mx);
        wire_.frame = -1;
        return st;
    }

    /* Whether A sent input frame t as a key frame. */
    bool is_key(int t)
    {
        std::lock_guard<std::mutex> g(wire_.mx);
        for (const auto &e : wire_.frame_of_ts)
            if (e.second == t)
                return wire_.key_ts.count(e.first) != 0;
        return false;
    }

    const ko_test::I420 &picture(int t)
    {
        while ((int)pics_.size() <= t)
            pics_.push_back(ko_test::moving_pattern(kW, kH, (int)pics_.size()));
        return pics_[(size_t)t];
    }

    /* One pull from B: the input frame it showed (-1 none) and its PSNR. */
    struct Shown
    {
        int frame = -1;
        double psnr = 0;
        bool key = false;
    };
    Shown pull(pjmedia_vid_stream *s)
    {
        Shown out;
        pjmedia_port *port = nullptr;
        if (pjmedia_vid_stream_get_port(s, PJMEDIA_VID_STREAM_DIR_DECODING, &port) != PJ_SUCCESS)
            return out;
        std::vector<pj_uint8_t> buf(ko_test::I420::frame_bytes(kW, kH) + 64, 0);
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.buf = buf.data();
        f.capacity = buf.size();
        EXPECT_EQ(port->get_frame(port, &f), PJ_SUCCESS);
        if (f.type != PJMEDIA_FRAME_TYPE_VIDEO || f.size == 0)
            return out;
        const pj_uint32_t ts = (pj_uint32_t)f.timestamp.u64;
        std::lock_guard<std::mutex> g(wire_.mx);
        auto it = wire_.frame_of_ts.find(ts);
        EXPECT_NE(it, wire_.frame_of_ts.end()) << "a picture of timestamp " << ts
                                               << " that A never sent";
        if (it == wire_.frame_of_ts.end())
            return out;
        out.frame = it->second;
        out.key = wire_.key_ts.count(ts) != 0;
        EXPECT_EQ(f.size, ko_test::I420::frame_bytes(kW, kH)) << "frame " << out.frame;
        if (f.size == ko_test::I420::frame_bytes(kW, kH))
            out.psnr = ko_test::psnr(buf.data(), picture(out.frame).bytes.data(), f.size);
        return out;
    }

    /* Pulls (a render clock may pull faster than frames come) until B
     * shows a picture, a few times at most. */
    Shown pull_next(pjmedia_vid_stream *s)
    {
        Shown sh;
        for (int k = 0; k < 3 && sh.frame < 0; ++k)
            sh = pull(s);
        return sh;
    }

    /* A transit later, the RTCP that arrived is handed up on both sides
     * (A answers NACKs inside), the posted requests are routed, and what
     * that sent is let through. */
    void hand_up()
    {
        tick(kTransitMs);
        b_.hook.release_rtcp();
        a_.hook.release_rtcp();
        route_events();
        settle();
    }

    /* Frame by frame as the call runs: a frame into A (and B's reports),
     * delivery, the RTCP handed up, what is ready pulled from B (a frame
     * held up by a resend comes out with the next one), B's requests
     * handed up. The video goes on for kTail frames more (a repeated NACK
     * waits for new packets); only the first frames count. */
    std::vector<Shown> run(const Streams &s, unsigned frames)
    {
        std::vector<Shown> shown;
        for (unsigned i = 0; i < frames + kTail; ++i) {
            tick(kFrameMs - 2 * kTransitMs);
            EXPECT_EQ(put(s.a_enc, (int)i), PJ_SUCCESS) << "frame " << i;
            EXPECT_EQ(report(s.b_enc), PJ_SUCCESS);
            settle();
            hand_up();
            for (int k = 0; k < 4; ++k) {
                const Shown sh = pull(s.b_dec);
                if (sh.frame < 0)
                    break;
                if (sh.frame < (int)frames)
                    shown.push_back(sh);
            }
            settle();
            hand_up();
        }
        return shown;
    }

    pjmedia_vid_codec_mgr *vid_mgr_ = nullptr;
    pjmedia_video_format_mgr *fmt_mgr_ = nullptr, *prev_fmt_ = nullptr;
    pjmedia_event_mgr *evt_ = nullptr;
    bool vpx_ = false;
    bool reordering_ = false;
    Router router_;
    Wire wire_;
    Streams vs_;
    std::vector<ko_test::I420> pics_;
    std::vector<pjmedia_vid_stream *> vstreams_;
    std::vector<std::unique_ptr<pjmedia_vid_codec_param>> params_store_;
    std::vector<std::unique_ptr<pjmedia_rtcp_session>> vsessions_;
    std::vector<std::unique_ptr<pjmedia_rtcp_tx_state>> vtxs_;
};

TEST_F(VidPairTest, every_frame_comes_out_in_order_at_30_db)
{
    const Streams s = make_streams(false);
    ASSERT_NE(s.b_dec, nullptr);
    const std::vector<Shown> shown = run(s, kFrames);
    std::vector<int> frames;
    double worst = 99;
    for (const Shown &sh : shown) {
        frames.push_back(sh.frame);
        worst = std::min(worst, sh.psnr);
        EXPECT_GE(sh.psnr, kPsnrFloor) << "frame " << sh.frame;
    }
    std::printf("%zu of %u frames shown, worst %.1f dB, %u media and %u FEC packets\n",
                shown.size(), kFrames, worst, wire_.media, wire_.fec);
    /* The key frame goes out protected, and B counts the FEC it takes. */
    EXPECT_GT(wire_.fec, 0u);
    pjmedia_vid_stream_stat bst;
    ASSERT_EQ(pjmedia_vid_stream_get_stat(s.b_dec, PJ_TRUE, &bst), PJ_SUCCESS);
    EXPECT_EQ(bst.extra.fec_pkts, wire_.fec);
    EXPECT_EQ(bst.extra.nacked_pkts + bst.extra.oob_nack_pkts, 0u);
    /* A call that never stopped never reports its video paused. */
    EXPECT_EQ(seen(s.b_dec, PJMEDIA_EVENT_VIDEO_DECODE_PAUSED), 0u);
    EXPECT_EQ(seen(s.b_dec, PJMEDIA_EVENT_VIDE), 1u);
    std::vector<int> all(kFrames);
    for (unsigned i = 0; i < kFrames; ++i)
        all[i] = (int)i;
    EXPECT_EQ(frames, all);
    /* Nothing was lost: no request went back. */
    EXPECT_EQ(a_.hook.resent.load(), 0u);
    EXPECT_EQ(wire_.oob, 0u);
    std::lock_guard<std::mutex> g(wire_.mx);
    EXPECT_EQ(wire_.key_ts.size(), 1u);
}

/* The relay drops and reorders 5 % of what it forwards, both ways: B asks
 * for the missing packets and A answers from the cache the case names;
 * what cannot be repaired is skipped up to a key frame. */
struct RepairCase
{
    const char *name;
    bool stream_cache;
    bool nack;                  /* off: B can only ask for key frames */
};

class VidPairLossTest : public VidPairTest, public ::testing::WithParamInterface<RepairCase>
{
};

TEST_P(VidPairLossTest, frames_are_shown_right_or_skipped_to_a_key_frame)
{
    const RepairCase &c = GetParam();
    const Streams s = make_streams(c.stream_cache, c.nack);
    ASSERT_NE(s.b_dec, nullptr);
    ko_relay_faults f;
    std::memset(&f, 0, sizeof(f));
    f.drop_pct = 5;
    f.reorder_pct = 5;
    f.seed = 40;
    ASSERT_EQ(ko_relay_server_set_faults(relay_, &f), PJ_SUCCESS);
    reordering_ = true;
    const std::vector<Shown> shown = run(s, kFrames);
    ko_relay_server_stats st;
    ASSERT_EQ(ko_relay_server_get_stats(relay_, &st), PJ_SUCCESS);
    /* A report the relay held back reads as a longer round trip, which
     * the RTCP layer evens out and records. */
    const int anomaly = take_anomaly();
    EXPECT_TRUE(anomaly == 0 || anomaly == 400) << anomaly;

    int prev = -1;
    unsigned after_gap = 0;
    for (const Shown &sh : shown) {
        /* Never shown wrong, never shown twice or out of order. */
        EXPECT_GE(sh.psnr, kPsnrFloor) << "frame " << sh.frame;
        EXPECT_GT(sh.frame, prev) << "frame " << sh.frame << " after " << prev;
        /* A frame after one that was never shown decodes only from a key
         * frame: the stream skipped to one. */
        if (sh.frame != prev + 1) {
            ++after_gap;
            EXPECT_TRUE(sh.key) << "frame " << sh.frame << " shown after " << prev;
        }
        prev = sh.frame;
    }
    pjmedia_vid_stream_stat bst;
    ASSERT_EQ(pjmedia_vid_stream_get_stat(s.b_dec, PJ_TRUE, &bst), PJ_SUCCESS);
    std::printf("%s: %u datagrams dropped; %zu of %u frames shown, %u after a skip; "
                "%u resent by the transport, %u from the stream cache (B took %u and %u); "
                "%u key frames\n",
                c.name, st.dropped, shown.size(), kFrames, after_gap, a_.hook.resent.load(),
                wire_.oob, bst.extra.nacked_pkts, bst.extra.oob_nack_pkts,
                (unsigned)wire_.key_ts.size());
    EXPECT_GT(st.dropped, 0u);
    ASSERT_FALSE(shown.empty());
    std::lock_guard<std::mutex> g(wire_.mx);
    if (!c.nack) {
        /* Every loss cost frames up to the key frame B asked for. */
        EXPECT_GT(after_gap, 0u);
        EXPECT_GT(wire_.key_ts.size(), 1u);
        EXPECT_EQ(a_.hook.resent.load() + wire_.oob, 0u);
        return;
    }
    /* Most of the loss was repaired: the call does not stall on it (a loss
     * before the first round trip is known waits for a key frame). */
    EXPECT_GE(shown.size(), kFrames * 3 / 4);
    EXPECT_EQ(shown.back().frame, (int)kFrames - 1);
    /* B took the resends for what they are. */
    if (c.stream_cache) {
        EXPECT_GT(wire_.oob, 0u);
        EXPECT_GT(seen(s.a_dec, PJMEDIA_EVENT_NACK), 0u);
        EXPECT_GT(bst.extra.oob_nack_pkts, 0u);
    } else {
        EXPECT_GT(a_.hook.resent.load(), 0u);
        EXPECT_EQ(wire_.oob, 0u);
        EXPECT_GT(bst.extra.nacked_pkts, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Repairs, VidPairLossTest,
                         ::testing::Values(RepairCase{"transport_cache", false, true},
                                           RepairCase{"stream_cache", true, true},
                                           RepairCase{"key_frames_only", false, false}),
                         [](const ::testing::TestParamInfo<RepairCase> &i) {
                             return std::string(i.param.name);
                         });

/* B asks for key frames at scripted times; A answers each one its throttle
 * lets through with a key frame in the very next frame, and B shows it. */
enum KeyBase
{
    kFromNow,
    kFromKey,           /* A's last key frame: the PLI throttle's start */
    kFromFir            /* the last FIR A answered */
};

struct KeyRequest
{
    const char *what;
    unsigned flags;     /* the compound B sends */
    KeyBase base;
    unsigned after_ms;
    bool key;
};

TEST_F(VidPairTest, pli_and_fir_bring_a_key_frame_within_the_throttle)
{
    const Streams s = make_streams(false);
    ASSERT_NE(s.b_dec, nullptr);
    (void)run(s, 10);
    const unsigned pli = VID_RTCP_PLI | VID_RTCP_SR_RR, fir = VID_RTCP_FIR | VID_RTCP_SR_RR;
    const KeyRequest steps[] = {
        {"PLI long after the first key frame", pli, kFromNow, 0, true},
        {"PLI 250 ms after the key frame", pli, kFromKey, 250, false},
        {"PLI 400 ms after the key frame", pli, kFromKey, 400, true},
        {"first FIR", fir, kFromNow, 50, true},
        {"FIR 100 ms after the answered one", fir, kFromFir, 100, false},
        {"FIR 400 ms after the answered one", fir, kFromFir, 400, true},
    };
    const pj_uint64_t per_ms = stream_test::ticks_of_ms(1);
    auto now_ms = [&] { return stream_test::fake_ticks().load() / per_ms; };
    pj_uint64_t last_key = 0, last_fir = 0;
    int t = 10 + (int)kTail;
    for (const KeyRequest &k : steps) {
        SCOPED_TRACE(k.what);
        const pj_uint64_t base = k.base == kFromNow ? now_ms()
                                 : k.base == kFromKey ? last_key
                                                      : last_fir;
        const pj_uint64_t at = base + k.after_ms;
        /* Plain frames until the request's time. */
        while (now_ms() + kFrameMs < at) {
            tick(kFrameMs);
            ASSERT_EQ(put(s.a_enc, t), PJ_SUCCESS);
            EXPECT_EQ(report(s.b_enc), PJ_SUCCESS);
            ASSERT_TRUE(settle());
            b_.hook.release_rtcp();
            a_.hook.release_rtcp();
            EXPECT_EQ(pull_next(s.b_dec).frame, t);
            EXPECT_FALSE(is_key(t)) << "frame " << t;
            ++t;
        }
        ASSERT_GE(at, now_ms());
        tick(at - now_ms());
        /* As B's FIR sender does: each FIR a new request number. */
        if (k.flags & VID_RTCP_FIR)
            ++s.b_dec->rtcp[0]->book.fir_seq;
        ASSERT_EQ(vid_stream_send_rtcp(s.b_dec, k.flags, 0, 0, nullptr, 0, 0, PJ_TRUE),
                  PJ_SUCCESS);
        ASSERT_TRUE(settle());
        a_.hook.release_rtcp();
        ASSERT_EQ(put(s.a_enc, t), PJ_SUCCESS);
        ASSERT_TRUE(settle());
        b_.hook.release_rtcp();
        const Shown sh = pull_next(s.b_dec);
        EXPECT_EQ(is_key(t), k.key);
        EXPECT_EQ(sh.frame, t);
        EXPECT_EQ(sh.key, k.key);
        EXPECT_GE(sh.psnr, kPsnrFloor);
        if (is_key(t)) {
            last_key = now_ms();
            if (k.flags & VID_RTCP_FIR)
                last_fir = now_ms();
        }
        ++t;
    }
}

} // namespace
