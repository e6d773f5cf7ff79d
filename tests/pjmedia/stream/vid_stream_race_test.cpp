/* The encoding video stream while its peer and the call poke it: one
 * thread encodes frame after frame while the transport's thread hands up
 * RTCP NACKs, PLIs and FIRs, the event thread hands in NACK and key-frame
 * events (the resend from the stream cache on the OOB-NACK session) and
 * the call media stages encoder changes and asks for key frames. Run
 * under TSan, a data race or a lock-order inversion fails it; the engine's
 * own lock-order check fails it in every build. */
#include "ko_test.h"
#include "ko_test_vid_stream.h"
#include "ko_test_video.h"
#include "vid_stream_int.h"

#include <pjmedia/endpoint.h>
#include <pjmedia/format.h>
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>

#include <pj/math.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const pj_uint32_t kSsrc = 0x0A000000;
const pj_uint32_t kPeerSsrc = 0x0B000000;
const unsigned kPt = RTP_PT_VP8;
const unsigned kW = 160, kH = 120;
const int kFrames = 120;
const int kMaxFrames = 3000;

std::atomic<pj_uint64_t> g_ticks{0};
pj_uint64_t g_per_ms = 1;

void race_clock(pj_timestamp *now)
{
    now->u64 = g_ticks.load();
}

void as_pj_thread(const char *name)
{
    static thread_local pj_thread_desc desc;
    pj_thread_t *th = nullptr;
    (void)pj_thread_register(name, desc, &th);
}

/* Below the splitter: counts what goes out, keeps the last media
 * sequence number for the NACKs, and serves every other resend from its
 * own (pretended) cache. */
struct Member
{
    pjmedia_transport base;             /* first: the operations get it */
    pjmedia_transport_op ops;
    void *user = nullptr;
    pjmedia_transport_rtcp_cb *rtcp = nullptr;
    std::atomic<unsigned> sent{0}, oob{0}, keys{0}, resends{0};
    std::atomic<int> last_seq{-1};

    static Member *of(pjmedia_transport *tp) { return reinterpret_cast<Member *>(tp); }
    static pj_status_t attach(pjmedia_transport *tp, void *user, pjmedia_transport_rtp_cb *,
                              pjmedia_transport_rtcp_cb *rtcp, void *, int, pj_uint32_t)
    {
        of(tp)->user = user;
        of(tp)->rtcp = rtcp;
        return PJ_SUCCESS;
    }
    static pj_status_t detach(pjmedia_transport *, void *) { return PJ_SUCCESS; }
    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t flags, void *)
    {
        Member *m = of(tp);
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
        if (size >= 12) {
            const pj_uint32_t ssrc = (pj_uint32_t)p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11];
            if (ssrc == kSsrc + 2)
                ++m->oob;
            else if (ssrc == kSsrc && (p[1] & 0x7F) == kPt)
                m->last_seq = p[2] << 8 | p[3];
            if (flags & KO_TP_SEND_KEY_FRAME)
                ++m->keys;
        }
        ++m->sent;
        return PJ_SUCCESS;
    }
    static pj_status_t send_rtp(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                void *token)
    {
        return send_rtp2(tp, pkt, size, 0, token);
    }
    static pj_status_t send_rtcp(pjmedia_transport *, const void *, pj_size_t)
    {
        return PJ_SUCCESS;
    }
    static pj_status_t resend_rtp(pjmedia_transport *tp, int, pj_uint16_t seq, unsigned,
                                  pj_size_t *sent)
    {
        ++of(tp)->resends;
        *sent = seq % 2 ? 100 : 0;
        return seq % 2 ? PJ_SUCCESS : PJ_EIGNORED;
    }
    static pj_status_t destroy(pjmedia_transport *) { return PJ_SUCCESS; }
    Member()
    {
        std::memset(&base, 0, sizeof(base));
        std::memset(&ops, 0, sizeof(ops));
        ops.attach = &attach;
        ops.detach = &detach;
        ops.send_rtp = &send_rtp;
        ops.send_rtp2 = &send_rtp2;
        ops.send_rtcp = &send_rtcp;
        ops.resend_rtp = &resend_rtp;
        ops.destroy = &destroy;
        base.op = &ops;
    }
};

class VidStreamRaceTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        pj_timestamp freq;
        pj_get_timestamp_freq(&freq);
        g_per_ms = freq.u64 / 1000 ? freq.u64 / 1000 : 1;
        g_ticks = 100000 * g_per_ms;
        meter_clock_set(&race_clock);
        pj_caching_pool_init(&ep_cp_, nullptr, 0);
        ASSERT_EQ(pjmedia_endpt_create(&ep_cp_.factory, nullptr, 0, &endpt_), PJ_SUCCESS);
        prev_fmt_ = pjmedia_video_format_mgr_instance();
        pjmedia_video_format_mgr_set_instance(nullptr);
        ASSERT_EQ(pjmedia_video_format_mgr_create(pool("fmt"), 32, 0, &fmt_mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_mgr_create(pool("events"), 0, &evt_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool("vid codecs"), &mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_vpx_init(mgr_, &cp_.factory), PJ_SUCCESS);
        vpx_ = true;
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        ASSERT_EQ(pjmedia_transport_splitter_create(endpt_, "race splitter", &member_.base, 0,
                                                    nullptr, &cfg, &sp_),
                  PJ_SUCCESS);
    }
    void TearDown() override
    {
        if (stream_) {
            EXPECT_EQ(pjmedia_vid_stream_destroy(stream_), PJ_SUCCESS);
        }
        if (sess_.group_lock) {
            EXPECT_EQ(pj_mutex_destroy(sess_.group_lock), PJ_SUCCESS);
        }
        if (sp_) {
            EXPECT_EQ(sp_->op->destroy(sp_), PJ_SUCCESS);
        }
        if (evt_) {
            EXPECT_EQ(pjmedia_event_mgr_destroy(evt_), PJ_SUCCESS);
        }
        if (vpx_) {
            EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
        }
        if (mgr_) {
            EXPECT_EQ(pjmedia_vid_codec_mgr_destroy(mgr_), PJ_SUCCESS);
        }
        if (fmt_mgr_)
            pjmedia_video_format_mgr_destroy(fmt_mgr_);
        pjmedia_video_format_mgr_set_instance(prev_fmt_);
        if (endpt_) {
            EXPECT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
        }
        pj_caching_pool_destroy(&ep_cp_);
        meter_clock_set(nullptr);
        EngineTest::TearDown();
    }

    /* An encoding VP8 stream with the stream cache, on one RTCP session
     * of a group that already knows a 20 ms round trip (NACKs are acted
     * on), started. */
    bool make_stream()
    {
        pjmedia_vid_stream_info si;
        std::memset(&si, 0, sizeof(si));
        std::strcpy(si.peer, "user:peer@example.org");
        si.dir = PJMEDIA_VID_STREAM_DIR_ENCODING;
        si.tx_pt = si.rx_pt = si.tx_oob_nack_pt = si.rx_oob_nack_pt = kPt;
        si.tx_fec_pt = si.rx_fec_pt = RTP_PT_VID_FEC;
        si.tx_ssrc = kSsrc;
        si.tx_fec_ssrc = kSsrc + 1;
        si.tx_oob_nack_ssrc = kSsrc + 2;
        si.jb_init = si.jb_min_pre = si.jb_max_pre = -1;
        si.jb_max = 500;
        const pjmedia_vid_codec_info *ci = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, kPt, PJMEDIA_DIR_ENCODING, 0, &ci),
                  PJ_SUCCESS);
        if (!ci)
            return false;
        si.codec_info = *ci;
        si.codec_scheme = PJMEDIA_VID_CODEC_SCHEME_VPX;
        si.peer_codec_flags = PJMEDIA_VID_PEER_VP8;
        EXPECT_EQ(ko_test::vp8_codec_param(mgr_, PJMEDIA_DIR_ENCODING, kW, kH, 30, &param_),
                  PJ_SUCCESS);
        param_.enc_mtu = 500;
        si.codec_param = &param_;
        si.fec.rate = 0.2f;
        si.fec.max_frames = 8;
        si.fec.min_fec_pkts = 1;
        si.fec.key_frame_fec = 1;
        si.fec.mode = 2;   /* bursty masks, the parameters' default */
        si.rtcp_fb.pli_enabled = PJ_TRUE;
        si.rtcp_fb.nack_enabled = PJ_TRUE;
        si.mtu = 500;
        si.af = pj_AF_INET();
        si.stream_cache_entries = 50;
        si.ext_mask = (1u << (3 - 1)) | (1u << (10 - 1));
        si.strm_param.nack_enabled = 1;
        si.strm_param.video_frame_crc_sample_interval = 1;
        EXPECT_EQ(pjmedia_vid_stream_create(endpt_, pool(), &si, sp_, nullptr, &stream_),
                  PJ_SUCCESS);
        if (!stream_)
            return false;
        pjmedia_rtcp_session_setting set;
        pjmedia_rtcp_session_setting_default(&set);
        EXPECT_EQ(pjmedia_vid_stream_get_rtcp_setting(stream_, &set), PJ_SUCCESS);
        set.is_video = 1;
        std::memset(&sess_, 0, sizeof(sess_));
        sess_.tx = &tx_;
        EXPECT_EQ(pj_mutex_create_recursive(pool(), "rtcp-group", &sess_.group_lock),
                  PJ_SUCCESS);
        EXPECT_EQ(pjmedia_rtcp_init2(&sess_, &set), PJ_SUCCESS);
        sess_.peer_ssrc = kPeerSsrc;
        pj_math_stat_update(&sess_.stat.rtt, 20000);
        EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(stream_, &sess_, nullptr),
                  PJ_SUCCESS);
        pjmedia_rtcp_session_setting peer;
        pjmedia_rtcp_session_setting_default(&peer);
        std::strcpy(peer.cname, "peer");
        peer.clock_rate = 90000;
        peer.samples_per_frame = 3000;
        peer.ssrc = kPeerSsrc;
        peer.is_video = 1;
        std::memset(&peer_, 0, sizeof(peer_));
        peer_.tx = &peer_tx_;
        EXPECT_EQ(pjmedia_rtcp_init2(&peer_, &peer), PJ_SUCCESS);
        peer_.peer_ssrc = kSsrc;
        EXPECT_EQ(pjmedia_vid_stream_start(stream_), PJ_SUCCESS);
        return !HasFailure();
    }

    /* RTCP from the peer, built by the peer's own session, as the
     * transport thread hands it up. kind 0 NACK of seq, 1 PLI, 2 FIR. */
    void rtcp_in(int kind, pj_uint16_t seq)
    {
        pj_uint8_t buf[256];
        pj_size_t len = sizeof(buf);
        pj_status_t st;
        if (kind == 0) {
            st = pjmedia_rtcp_build_rtcp_nack(&peer_, buf, &len, &seq, 1, 0);
        } else if (kind == 1) {
            st = pjmedia_rtcp_build_rtcp_pli(&peer_, buf, &len);
        } else {
            ++peer_.book.fir_seq;
            st = pjmedia_rtcp_build_rtcp_fir(&peer_, buf, &len);
        }
        if (st == PJ_SUCCESS && member_.rtcp)
            member_.rtcp(member_.user, buf, (pj_ssize_t)len, 1, kPeerSsrc);
    }

    pj_caching_pool ep_cp_;
    pjmedia_endpt *endpt_ = nullptr;
    pjmedia_video_format_mgr *fmt_mgr_ = nullptr, *prev_fmt_ = nullptr;
    pjmedia_event_mgr *evt_ = nullptr;
    pjmedia_vid_codec_mgr *mgr_ = nullptr;
    bool vpx_ = false;
    Member member_;
    pjmedia_transport *sp_ = nullptr;
    pjmedia_vid_codec_param param_{};
    pjmedia_vid_stream *stream_ = nullptr;
    pjmedia_rtcp_session sess_;
    pjmedia_rtcp_tx_state tx_{};
    pjmedia_rtcp_session peer_;         /* the far end's, for its feedback */
    pjmedia_rtcp_tx_state peer_tx_{};
};

TEST_F(VidStreamRaceTest, requests_and_encoder_changes_meet_the_encoding_thread)
{
    ASSERT_TRUE(make_stream());
    pjmedia_port *port = nullptr;
    ASSERT_EQ(pjmedia_vid_stream_get_port(stream_, PJMEDIA_VID_STREAM_DIR_ENCODING, &port),
              PJ_SUCCESS);
    std::vector<ko_test::I420> pics;
    for (int t = 0; t < 8; ++t)
        pics.push_back(ko_test::moving_pattern(kW, kH, t));

    std::atomic<bool> done{false};
    auto acted = [&] {
        return member_.resends.load() + member_.oob.load() > 0 && member_.keys.load() > 1;
    };
    std::atomic<int> put_failures{0};
    std::atomic<pj_status_t> last_failure{PJ_SUCCESS};
    std::thread encoder([&] {
        as_pj_thread("vid-enc-clock");
        /* At least kFrames, and on until a resend and a requested key
         * frame went out while frames were being encoded. */
        for (int t = 0; t < kMaxFrames && (t < kFrames || !acted()); ++t) {
            pjmedia_frame f;
            std::memset(&f, 0, sizeof(f));
            f.type = PJMEDIA_FRAME_TYPE_VIDEO;
            f.buf = pics[(size_t)t % pics.size()].bytes.data();
            f.size = pics[(size_t)t % pics.size()].bytes.size();
            f.timestamp.u64 = (pj_uint64_t)t * 3000;
            f.psnr = NAN;
            const pj_status_t st = port->put_frame(port, &f);
            if (st != PJ_SUCCESS) {
                ++put_failures;
                last_failure = st;
            }
            g_ticks += 33 * g_per_ms;
            /* A capture clock leaves the rest of the frame time to the
             * others; back to back, "vid-encode" would starve them. */
            for (int k = 0; k < 20; ++k)
                std::this_thread::yield();
        }
        done = true;
    });
    /* The transport's receive thread: the peer's NACKs for what just went
     * out, PLIs and FIRs. */
    std::thread transport([&] {
        as_pj_thread("tp-recv");
        for (unsigned i = 0; !done; ++i) {
            const int seq = member_.last_seq.load();
            if (seq >= 0)
                rtcp_in(0, (pj_uint16_t)(seq - (int)(i % 4)));
            if (i % 8 == 0)
                rtcp_in(i % 16 ? 1 : 2, 0);
            std::this_thread::yield();
        }
    });
    /* The event thread: the call media's routing of a decoding stream's
     * NACK (answered from the stream cache) and key-frame request. */
    std::thread events([&] {
        as_pj_thread("ev_thread");
        for (unsigned i = 0; !done; ++i) {
            pjmedia_event ev;
            pjmedia_event_init(&ev, PJMEDIA_EVENT_NACK, nullptr, stream_);
            const int seq = member_.last_seq.load();
            pj_uint16_t list[2] = {(pj_uint16_t)seq, (pj_uint16_t)(seq - 1)};
            std::memcpy(ev.data.buf, list, sizeof(list));
            ev.data.buf[200] = 2;
            if (seq >= 0)
                (void)pjmedia_vid_stream_handle_event(stream_, &ev);
            if (i % 8 == 0)
                (void)pjmedia_vid_stream_send_keyframe(stream_, 1);
            std::this_thread::yield();
        }
    });
    /* The call media's rate control: encoder changes staged for the
     * encoding thread, the bitrate and the frame rate in turn (the size
     * stays: the pictures here do not follow it). */
    std::thread control([&] {
        as_pj_thread("call-media");
        for (unsigned i = 0; !done; ++i) {
            pjmedia_vid_codec_param p = pjmedia_vid_stream_get_encoder_param(stream_);
            pjmedia_format fmt = p.enc_fmt;
            fmt.det.vid.avg_bps = fmt.det.vid.max_bps = 200000 + 50000 * (i % 4);
            fmt.det.vid.fps.num = i % 8 == 7 ? 15 : 30;
            (void)pjmedia_vid_stream_set_pending_encode_param(stream_, &fmt, &p.common_param,
                                                              &p.encoder_param);
            std::this_thread::yield();
        }
    });
    encoder.join();
    transport.join();
    events.join();
    control.join();

    std::printf("%u packets sent, %u key-frame packets, %u transport resends asked, "
                "%u OOB-NACK resends\n",
                member_.sent.load(), member_.keys.load(), member_.resends.load(),
                member_.oob.load());
    EXPECT_EQ(put_failures.load(), 0) << "last status " << last_failure.load();
    EXPECT_GT(member_.sent.load(), (unsigned)kFrames);
    /* The requests were acted on while encoding went on. */
    EXPECT_TRUE(acted());
}

} // namespace
