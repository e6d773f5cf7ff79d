/* What the video stream's tests stand on: a capture transport under a real
 * splitter (it records every attachment, detachment, RTP and RTCP packet
 * and hands packets to the splitter, or loops one side's RTP into
 * another), the info of a VP8 640x360 30 fps stream of either direction,
 * and RTCP sessions made from the stream's setting as the call media makes
 * them; a VP8 encoding into payloads, and the taking of posted events
 * behind a marker. VideoStreamTest brings up the format, event and codec
 * managers with the VPX codec, an endpoint and one chain, and destroys
 * the streams it made at tear-down. Header-only: the tests that include it link the
 * media framework. */
#ifndef KO_TEST_VID_STREAM_H
#define KO_TEST_VID_STREAM_H

#include "ko_test.h"
#include "ko_test_stream.h"

#include <pjmedia/endpoint.h>
#include <pjmedia/event.h>
#include <pjmedia/format.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/rtcp/rtcp_registrar.h>
#include <pjmedia/stream/vid_stream.h>
#include <pjmedia/transport/ko_bwe_op.h>
#include <pjmedia/transport/ko_transport.h>
#include <pjmedia/transport/transport_splitter.h>
#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>

#include <pj/errno.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ko_test {

/* Both ends use the same numbers; an encoding stream sends with the tx
 * ones, a decoding stream expects them as rx. */
const unsigned kVidPt = 102, kVidFecPt = 103, kVidOobPt = 100;
const pj_uint32_t kVidSsrc = 0x0A0A0A01, kVidFecSsrc = 0x0A0A0A02, kVidOobSsrc = 0x0A0A0A03;
const unsigned kVidWidth = 640, kVidHeight = 360, kVidFps = 30;
const char kVidPeer[] = "user:bob@example.org";

/* The member transport below the splitter. base comes first, so the
 * transport's address is the capture's. Every record is kept under mx;
 * the packets are copied. */
struct VidCapture
{
    struct Attach
    {
        int pt;
        pj_uint32_t ssrc;
    };
    struct Sent
    {
        std::vector<pj_uint8_t> bytes;
        pj_uint32_t flags;
    };

    pjmedia_transport base;
    pjmedia_transport_op ops;

    std::mutex mx;
    std::vector<Attach> attaches;
    unsigned detaches = 0;
    std::vector<Sent> rtp;
    std::vector<std::vector<pj_uint8_t>> rtcp;
    std::vector<pj_uint16_t> resend_asked;
    pj_status_t resend_answer = PJ_ENOTFOUND;   /* not in the transport's cache */

    /* The splitter's callbacks, set by its first attachment. */
    void *user = nullptr;
    pjmedia_transport_rtp_cb *rtp_cb = nullptr;
    pjmedia_transport_rtcp_cb *rtcp_cb = nullptr;

    /* Where pump() hands the RTP sent here, and how far it got. */
    VidCapture *peer = nullptr;
    size_t pumped = 0;

    static VidCapture *of(pjmedia_transport *tp) { return reinterpret_cast<VidCapture *>(tp); }

    static pj_status_t attach(pjmedia_transport *tp, void *user, pjmedia_transport_rtp_cb *rtp,
                              pjmedia_transport_rtcp_cb *rtcp, void *, int pt, pj_uint32_t ssrc)
    {
        VidCapture *c = of(tp);
        std::lock_guard<std::mutex> g(c->mx);
        c->user = user;
        c->rtp_cb = rtp;
        c->rtcp_cb = rtcp;
        c->attaches.push_back({pt, ssrc});
        return PJ_SUCCESS;
    }
    static pj_status_t detach(pjmedia_transport *tp, void *)
    {
        VidCapture *c = of(tp);
        std::lock_guard<std::mutex> g(c->mx);
        ++c->detaches;
        return PJ_SUCCESS;
    }
    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t flags, void *)
    {
        VidCapture *c = of(tp);
        const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
        std::lock_guard<std::mutex> g(c->mx);
        c->rtp.push_back({std::vector<pj_uint8_t>(b, b + size), flags});
        return PJ_SUCCESS;
    }
    static pj_status_t send_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size)
    {
        VidCapture *c = of(tp);
        const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
        std::lock_guard<std::mutex> g(c->mx);
        c->rtcp.emplace_back(b, b + size);
        return PJ_SUCCESS;
    }
    static pj_status_t resend_rtp(pjmedia_transport *tp, int, pj_uint16_t seq, unsigned,
                                  pj_size_t *)
    {
        VidCapture *c = of(tp);
        std::lock_guard<std::mutex> g(c->mx);
        c->resend_asked.push_back(seq);
        return c->resend_answer;
    }
    static pj_status_t destroy(pjmedia_transport *) { return PJ_SUCCESS; }

    VidCapture()
    {
        std::memset(&base, 0, sizeof(base));
        std::memset(&ops, 0, sizeof(ops));
        ops.attach = &attach;
        ops.detach = &detach;
        ops.send_rtp2 = &send_rtp2;
        ops.send_rtcp = &send_rtcp;
        ops.resend_rtp = &resend_rtp;
        ops.destroy = &destroy;
        base.op = &ops;
        std::strcpy(base.name, "vid capture");
    }
    VidCapture(const VidCapture &) = delete;
    VidCapture &operator=(const VidCapture &) = delete;

    /* Hands a packet to the splitter as if it came from the network. */
    void deliver_rtp(std::vector<pj_uint8_t> pkt)
    {
        pjmedia_transport_rtp_cb *cb;
        void *u;
        {
            std::lock_guard<std::mutex> g(mx);
            cb = rtp_cb;
            u = user;
        }
        if (cb)
            cb(u, pkt.data(), (pj_ssize_t)pkt.size());
    }
    void deliver_rtcp(std::vector<pj_uint8_t> pkt, pj_uint32_t ssrc = kVidSsrc)
    {
        pjmedia_transport_rtcp_cb *cb;
        void *u;
        {
            std::lock_guard<std::mutex> g(mx);
            cb = rtcp_cb;
            u = user;
        }
        if (cb)
            cb(u, pkt.data(), (pj_ssize_t)pkt.size(), 1, ssrc);
    }
    /* Every RTP packet sent since the last pump goes to peer, in order;
     * returns how many. keep(i, bytes) may drop one (false). */
    template <typename Keep>
    size_t pump(Keep keep)
    {
        std::vector<std::vector<pj_uint8_t>> out;
        {
            std::lock_guard<std::mutex> g(mx);
            for (; pumped < rtp.size(); ++pumped)
                if (keep(pumped, rtp[pumped].bytes))
                    out.push_back(rtp[pumped].bytes);
        }
        if (peer)
            for (auto &p : out)
                peer->deliver_rtp(p);
        return out.size();
    }
    size_t pump()
    {
        return pump([](size_t, const std::vector<pj_uint8_t> &) { return true; });
    }

    std::vector<Attach> attach_copy()
    {
        std::lock_guard<std::mutex> g(mx);
        return attaches;
    }
    std::vector<Sent> rtp_copy()
    {
        std::lock_guard<std::mutex> g(mx);
        return rtp;
    }
    std::vector<std::vector<pj_uint8_t>> rtcp_copy()
    {
        std::lock_guard<std::mutex> g(mx);
        return rtcp;
    }
};

/* Takes out of events (the subscriber's list under mx, cv told of each
 * one) those of type posted to mgr so far; the rest stay. A marker posted
 * last arrives after every event posted before it, so once the subscriber
 * has it nothing earlier is on its way. Seen has type and epub. */
template <typename Seen>
std::vector<Seen> vid_take_events(pjmedia_event_mgr *mgr, std::mutex &mx,
                                  std::condition_variable &cv, std::vector<Seen> &events,
                                  pjmedia_event_type type)
{
    static int marker;
    pjmedia_event ev;
    pjmedia_event_init(&ev, PJMEDIA_EVENT_NONE, nullptr, &marker);
    EXPECT_EQ(pjmedia_event_publish(mgr, &marker, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT),
              PJ_SUCCESS);
    std::unique_lock<std::mutex> g(mx);
    auto drained = [&] {
        for (const Seen &e : events)
            if (e.epub == &marker)
                return true;
        return false;
    };
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), drained));
    std::vector<Seen> out, kept;
    for (const Seen &e : events) {
        if (e.epub == &marker)
            continue;
        (e.type == type ? out : kept).push_back(e);
    }
    events = kept;
    return out;
}

/* The payload types of one RTCP compound, in order. */
inline std::vector<int> vid_rtcp_types(const std::vector<pj_uint8_t> &pkt)
{
    std::vector<int> out;
    size_t at = 0;
    while (at + 4 <= pkt.size()) {
        out.push_back(pkt[at + 1]);
        at += 4 * (((size_t)pkt[at + 2] << 8 | pkt[at + 3]) + 1);
    }
    return out;
}

/* An RTP packet of pt, seq and ts from ssrc around payload; the marker
 * bit set when marker (the last packet of a picture). */
inline std::vector<pj_uint8_t> vid_rtp_packet(unsigned pt, pj_uint16_t seq, pj_uint32_t ts,
                                              pj_uint32_t ssrc,
                                              const std::vector<pj_uint8_t> &payload,
                                              bool marker = false)
{
    return rtp_packet((int)(pt | (marker ? 0x80u : 0u)), seq, ts, payload, ssrc);
}

/* The codec parameter a call opens VP8 with at w x h and fps: the
 * manager's defaults with the sizes, rates and library settings a stream
 * needs to run at once. */
inline pj_status_t vp8_codec_param(pjmedia_vid_codec_mgr *mgr, pjmedia_dir dir, unsigned w,
                                   unsigned h, unsigned fps, pjmedia_vid_codec_param *p)
{
    const pjmedia_vid_codec_info *info = nullptr;
    pj_status_t st = pjmedia_vid_codec_mgr_get_codec_info(mgr, kVidPt, dir, 0, &info);
    if (st != PJ_SUCCESS)
        return st;
    std::memset(p, 0, sizeof(*p));
    st = pjmedia_vid_codec_mgr_get_default_param(mgr, info, p);
    if (st != PJ_SUCCESS)
        return st;
    const unsigned kbps = (w * h * fps / 10000 + 99) / 100 * 100;
    for (pjmedia_format *f : {&p->enc_fmt, &p->dec_fmt}) {
        pjmedia_video_format_detail &v = f->det.vid;
        v.size.w = w;
        v.size.h = h;
        v.fps.num = (int)fps;
        v.fps.denum = 1;
    }
    pjmedia_video_format_detail &v = p->enc_fmt.det.vid;
    v.avg_bps = v.max_bps = kbps * 1000;
    v.keyframe_interval = 60;       /* seconds: no periodic key frame in a test */
    p->enc_mtu = 1200;
    vid_encoder_params_t &e = p->encoder_param;
    e.vpx_cpu = -6;
    e.vpx_g_lag_in_frames = 0;
    e.vpx_min_qp = 2;
    e.vpx_max_qp = 56;
    e.vpx_rc_undershoot_pct = 50;
    e.vpx_rc_overshoot_pct = 50;
    e.vpx_rc_buf_sz = 6000;
    e.vpx_rc_buf_initial_sz = 4000;
    e.vpx_rc_buf_optimal_sz = 5000;
    e.vpx_max_width = 1280;
    e.vpx_max_height = 720;
    e.vpx_roi_delta_lf = e.vpx_bg_delta_lf = NAN;
    e.vpx_roi_delta_qp = e.vpx_bg_delta_qp = NAN;
    e.ltr_pool_ring_buf_max_frames = 2;
    e.enable_ltr_size_fix = 1;
    p->decoder_param.vpx_max_width = 1280;
    p->decoder_param.vpx_max_height = 720;
    p->decoder_param.ltr_pool_hold_list_max_frames = 2;
    return PJ_SUCCESS;
}

/* Encodes the picture at pic (size bytes, timestamp ts; a key frame
 * when key) with enc into payloads of up to room bytes each, in order. */
inline pj_status_t vid_encode_payloads(pjmedia_vid_codec *enc, const void *pic, size_t size,
                                       pj_uint64_t ts, bool key, size_t room,
                                       std::vector<std::vector<pj_uint8_t>> *payloads)
{
    pjmedia_vid_encode_opt opt;
    std::memset(&opt, 0, sizeof(opt));
    opt.force_keyframe = key;
    pjmedia_frame in;
    std::memset(&in, 0, sizeof(in));
    in.type = PJMEDIA_FRAME_TYPE_VIDEO;
    in.buf = const_cast<void *>(pic);
    in.size = in.capacity = size;
    in.timestamp.u64 = ts;
    std::vector<pj_uint8_t> buf(room);
    pjmedia_frame out;
    std::memset(&out, 0, sizeof(out));
    out.buf = buf.data();
    out.capacity = buf.size();
    pj_bool_t more = PJ_FALSE;
    pj_status_t st = pjmedia_vid_codec_encode_begin(enc, &opt, &in, (unsigned)buf.size(), &out,
                                                    &more);
    for (int guard = 0; st == PJ_SUCCESS && guard < 1000; ++guard) {
        if (out.size)
            payloads->emplace_back(buf.data(), buf.data() + out.size);
        if (!more)
            break;
        out.buf = buf.data();
        out.capacity = buf.size();
        out.size = 0;
        st = pjmedia_vid_codec_encode_more(enc, (unsigned)buf.size(), &out, &more);
    }
    return st;
}

/* The info of a VP8 stream of dir (PJMEDIA_VID_STREAM_DIR_*) on slot 0
 * towards kVidPeer: payload types 102 (media), 103 (FEC), 100
 * (OOB-NACK), the k*Ssrc SSRCs on both sides (the call media leaves the
 * receive ones 0 for an encoding stream; the tests keep them so one info
 * serves both ends), VPX scheme, jitter buffer as the call media sets it
 * (prefetches -1, no maximum), FEC off, no stream cache, no extensions.
 * param is the caller's storage the info points at. */
inline pj_status_t vp8_stream_info(pjmedia_vid_codec_mgr *mgr, unsigned dir,
                                   pjmedia_vid_codec_param *param, pjmedia_vid_stream_info *si)
{
    std::memset(si, 0, sizeof(*si));
    const pjmedia_dir cdir = dir == PJMEDIA_VID_STREAM_DIR_ENCODING ? PJMEDIA_DIR_ENCODING
                                                                   : PJMEDIA_DIR_DECODING;
    const pjmedia_vid_codec_info *info = nullptr;
    pj_status_t st = pjmedia_vid_codec_mgr_get_codec_info(mgr, kVidPt, cdir, 0, &info);
    if (st != PJ_SUCCESS)
        return st;
    si->codec_info = *info;
    st = vp8_codec_param(mgr, cdir, kVidWidth, kVidHeight, kVidFps, param);
    if (st != PJ_SUCCESS)
        return st;
    si->codec_param = param;
    si->stream_id = 0;
    std::snprintf(si->peer, sizeof(si->peer), "%s", kVidPeer);
    si->dir = dir;
    si->tx_pt = si->rx_pt = kVidPt;
    si->tx_fec_pt = si->rx_fec_pt = kVidFecPt;
    si->tx_oob_nack_pt = si->rx_oob_nack_pt = kVidOobPt;
    si->tx_ssrc = si->rx_ssrc = kVidSsrc;
    si->tx_fec_ssrc = si->rx_fec_ssrc = kVidFecSsrc;
    si->tx_oob_nack_ssrc = si->rx_oob_nack_ssrc = kVidOobSsrc;
    si->simulcast_rx[0] = {kVidSsrc, kVidFecSsrc, kVidOobSsrc};
    si->simulcast_rx[1] = {kVidSsrc + 0x10, kVidFecSsrc + 0x10, kVidOobSsrc + 0x10};
    si->tx_seq = 1000;
    si->tx_fec_seq = 2000;
    si->tx_oob_nack_seq = 3000;
    si->jb_init = si->jb_min_pre = si->jb_max_pre = -1;
    si->jb_max = 0;
    si->codec_scheme = PJMEDIA_VID_CODEC_SCHEME_VPX;
    si->peer_codec_flags = PJMEDIA_VID_PEER_VP8;
    si->fec.rate = 0.0f;
    si->fec.max_frames = 8;
    si->fec.min_fec_pkts = 1;
    si->fec.mode = 0;
    si->rtcp_fb.pli_enabled = PJ_TRUE;
    si->rtcp_fb.nack_enabled = PJ_TRUE;
    si->mtu = 1200;
    si->af = pj_AF_INET();
    si->zero_rate_sig_mode = 2;
    si->strm_param.nack_enabled = 1;
    si->rtcp_cfg.opt.cur_rx_bitrate_calc_win_sz = 1000;
    return PJ_SUCCESS;
}

/* RTCP sessions as the call media makes them: the setting the stream
 * gives, the participant's name as CNAME, one send state per group. */
class VidRtcpSessions
{
public:
    /* A session of stream's group (every session made here shares one
     * send state, as a registrar group's do). */
    pjmedia_rtcp_session *make(const pjmedia_vid_stream *stream, const std::string &cname)
    {
        return add(stream, cname, &tx_);
    }
    /* With a send state of its own, as another group's. */
    pjmedia_rtcp_session *make_apart(const pjmedia_vid_stream *stream, const std::string &cname)
    {
        txs_.emplace_back(new pjmedia_rtcp_tx_state());
        return add(stream, cname, txs_.back().get());
    }

private:
    pjmedia_rtcp_session *add(const pjmedia_vid_stream *stream, const std::string &cname,
                              pjmedia_rtcp_tx_state *tx)
    {
        pjmedia_rtcp_session_setting set;
        if (pjmedia_vid_stream_get_rtcp_setting(stream, &set) != PJ_SUCCESS) {
            ADD_FAILURE() << "no RTCP setting";
            return nullptr;
        }
        std::snprintf(set.cname, sizeof(set.cname), "%s", cname.c_str());
        all_.emplace_back(new pjmedia_rtcp_session());
        pjmedia_rtcp_session *s = all_.back().get();
        std::memset(s, 0, sizeof(*s));
        s->tx = tx;
        EXPECT_EQ(pjmedia_rtcp_init2(s, &set), PJ_SUCCESS);
        return s;
    }

    pjmedia_rtcp_tx_state tx_ = {};
    std::vector<std::unique_ptr<pjmedia_rtcp_tx_state>> txs_;
    std::vector<std::unique_ptr<pjmedia_rtcp_session>> all_;
};

/* Through the registrar, as the call media does: video group slot, the
 * stream's setting with cname; the caller unregisters with the same
 * cname. pjmedia_rtcp_registrar_init must have run. */
inline pj_status_t vid_register_rtcp(const pjmedia_vid_stream *stream, const char *cname,
                                     unsigned slot, pjmedia_rtcp_session **out)
{
    pjmedia_rtcp_session_setting set;
    pj_status_t st = pjmedia_vid_stream_get_rtcp_setting(stream, &set);
    if (st != PJ_SUCCESS)
        return st;
    std::snprintf(set.cname, sizeof(set.cname), "%s", cname);
    return pjmedia_rtcp_registrar_register_session(&set, PJ_FALSE, slot, out);
}

/* A receive-side estimator that records what a stream tells it; refuse
 * makes it leave streams out. Its extender is a congestion one from the
 * caller's pool (set ext). */
struct VidFakeBwe
{
    bwe_t base;
    bwe_stream_t att;
    bool refuse = false;
    unsigned attached = 0;
    pj_uint32_t clock_rate = 0;
    pj_bool_t is_audio = PJ_TRUE;
    pj_int32_t min_bps = -1, max_bps = -1;
    pj_uint32_t set_bps = 0;
    unsigned packets = 0;
    rtp_extender *ext = nullptr;

    static VidFakeBwe *of(bwe_t *b) { return reinterpret_cast<VidFakeBwe *>(b); }
    static VidFakeBwe *of(bwe_stream_t *st) { return of(st->owner); }
    static bwe_stream_t *attach(bwe_t *b, pj_uint32_t clock_rate, pj_bool_t is_audio)
    {
        VidFakeBwe *f = of(b);
        if (f->refuse)
            return nullptr;
        ++f->attached;
        f->clock_rate = clock_rate;
        f->is_audio = is_audio;
        return &f->att;
    }
    static rtp_extender *extender(bwe_t *b) { return of(b)->ext; }
    static pj_status_t configure(bwe_stream_t *st, pj_int32_t min_bps, pj_int32_t max_bps)
    {
        of(st)->min_bps = min_bps;
        of(st)->max_bps = max_bps;
        return PJ_SUCCESS;
    }
    static void set_bwe(bwe_stream_t *st, pj_uint32_t bps, pj_uint32_t) { of(st)->set_bps = bps; }
    static void incoming(bwe_stream_t *st, const pjmedia_rtp_arrival_info *)
    {
        ++of(st)->packets;
    }

    VidFakeBwe()
    {
        static bwe_ops ops = {};
        ops.attach_stream = &attach;
        ops.get_rtp_extender = &extender;
        static bwe_stream_ops sops = {};
        sops.configure_bitrates = &configure;
        sops.set_bwe = &set_bwe;
        sops.incoming_packet = &incoming;
        base.op = &ops;
        att.op = &sops;
        att.owner = &base;
    }
    VidFakeBwe(const VidFakeBwe &) = delete;
    VidFakeBwe &operator=(const VidFakeBwe &) = delete;
};

/* A splitter over a capture transport, as the call's chain ends. */
struct VidChain
{
    VidCapture capture;
    pjmedia_transport *splitter = nullptr;

    pj_status_t create(pjmedia_endpt *endpt)
    {
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        pj_status_t st = pjmedia_transport_splitter_create(endpt, "a/v splitter", &capture.base,
                                                           0, nullptr, &cfg, &splitter);
        if (st != PJ_SUCCESS)
            return st;
        /* The splitter hands its callbacks down with its first attachment:
         * a probe makes it listen before any stream is there. */
        static int probe;
        pj_int32_t token = 0;
        st = transport_splitter_attach(splitter, &probe, &probe_rtp, nullptr, nullptr, 99, 0,
                                       &token);
        if (st == PJ_SUCCESS)
            st = transport_splitter_detach(splitter, &probe, 99, token);
        std::lock_guard<std::mutex> g(capture.mx);
        capture.attaches.clear();
        capture.detaches = 0;
        return st;
    }
    static void probe_rtp(void *, void *, pj_ssize_t, int, pj_uint32_t) {}
    void destroy()
    {
        if (splitter) {
            EXPECT_EQ(splitter->op->destroy(splitter), PJ_SUCCESS);
        }
        splitter = nullptr;
    }
};

/* A format manager of its own (the previous one comes back at down) and
 * a codec manager with the VPX codec, as a call brings them up. */
struct VidCodecManagers
{
    pjmedia_vid_codec_mgr *mgr = nullptr;

    pj_status_t up(pj_pool_t *fmt_pool, pj_pool_t *mgr_pool, pj_pool_factory *pf)
    {
        prev_fmt_ = pjmedia_video_format_mgr_instance();
        pjmedia_video_format_mgr_set_instance(nullptr);
        pj_status_t st = pjmedia_video_format_mgr_create(fmt_pool, 32, 0, &fmt_mgr_);
        if (st == PJ_SUCCESS)
            st = pjmedia_vid_codec_mgr_create(mgr_pool, &mgr);
        if (st == PJ_SUCCESS)
            st = pjmedia_codec_vpx_init(mgr, pf);
        vpx_ = st == PJ_SUCCESS;
        return st;
    }
    void down()
    {
        if (vpx_) {
            EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
        }
        vpx_ = false;
        if (mgr)
            pjmedia_vid_codec_mgr_destroy(mgr);
        mgr = nullptr;
        if (fmt_mgr_)
            pjmedia_video_format_mgr_destroy(fmt_mgr_);
        fmt_mgr_ = nullptr;
        pjmedia_video_format_mgr_set_instance(prev_fmt_);
    }

private:
    pjmedia_video_format_mgr *prev_fmt_ = nullptr;
    pjmedia_video_format_mgr *fmt_mgr_ = nullptr;
    bool vpx_ = false;
};

/* The managers a stream needs and one chain; streams made through
 * make_stream go at tear-down, before the chain. */
class VideoStreamTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_event_mgr_create(pool("evt"), 0, &evt_mgr_), PJ_SUCCESS);
        const pj_status_t st = managers_.up(pool("fmt"), pool("mgr"), &cp_.factory);
        mgr_ = managers_.mgr;
        ASSERT_EQ(st, PJ_SUCCESS);
        ASSERT_EQ(pjmedia_endpt_create(&cp_.factory, nullptr, 0, &endpt_), PJ_SUCCESS);
        ASSERT_EQ(chain_.create(endpt_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        destroy_streams();
        for (auto &c : chains_)
            c->destroy();
        chain_.destroy();
        if (endpt_) {
            EXPECT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
        }
        managers_.down();
        mgr_ = nullptr;
        if (evt_mgr_)
            pjmedia_event_mgr_destroy(evt_mgr_);
        EngineTest::TearDown();
    }

    /* A VP8 info of dir; its codec parameter lives in the fixture. */
    pjmedia_vid_stream_info info(unsigned dir)
    {
        params_.emplace_back(new pjmedia_vid_codec_param());
        pjmedia_vid_stream_info si;
        EXPECT_EQ(vp8_stream_info(mgr_, dir, params_.back().get(), &si), PJ_SUCCESS);
        return si;
    }
    /* A stream on tp (the fixture's chain by default), destroyed at
     * tear-down; NULL on failure, with the status in *status. */
    pjmedia_vid_stream *make_stream(const pjmedia_vid_stream_info &si,
                                    pjmedia_transport *tp = nullptr,
                                    pj_status_t *status = nullptr)
    {
        pjmedia_vid_stream *s = nullptr;
        const pj_status_t st = pjmedia_vid_stream_create(endpt_, nullptr, &si,
                                                         tp ? tp : chain_.splitter, nullptr,
                                                         &s);
        if (status)
            *status = st;
        if (st == PJ_SUCCESS)
            streams_.push_back(s);
        return st == PJ_SUCCESS ? s : nullptr;
    }
    /* Destroys one made by make_stream before tear-down. */
    void destroy_stream(pjmedia_vid_stream *s)
    {
        for (size_t i = 0; i < streams_.size(); ++i)
            if (streams_[i] == s) {
                EXPECT_EQ(pjmedia_vid_stream_destroy(s), PJ_SUCCESS);
                streams_.erase(streams_.begin() + (long)i);
                return;
            }
        ADD_FAILURE() << "not a stream of the fixture";
    }
    void destroy_streams()
    {
        for (pjmedia_vid_stream *s : streams_)
            EXPECT_EQ(pjmedia_vid_stream_destroy(s), PJ_SUCCESS);
        streams_.clear();
    }
    /* Another chain (a peer's end), destroyed at tear-down. */
    VidChain *add_chain()
    {
        chains_.emplace_back(new VidChain());
        EXPECT_EQ(chains_.back()->create(endpt_), PJ_SUCCESS);
        return chains_.back().get();
    }

    pjmedia_endpt *endpt_ = nullptr;
    pjmedia_vid_codec_mgr *mgr_ = nullptr;
    pjmedia_event_mgr *evt_mgr_ = nullptr;
    VidChain chain_;
    VidRtcpSessions rtcp_;

private:
    VidCodecManagers managers_;
    std::vector<pjmedia_vid_stream *> streams_;
    std::vector<std::unique_ptr<VidChain>> chains_;
    std::vector<std::unique_ptr<pjmedia_vid_codec_param>> params_;
};

} // namespace ko_test

#endif
