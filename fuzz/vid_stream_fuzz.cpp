/* The video stream over hostile input: RTP, FEC and OOB-NACK packets and
 * RTCP into a decoding VP8 stream, RTCP into an encoding one, events as
 * the call media routes them to either, all through the splitter as the
 * transport hands packets up. The encoding stream's own packets (frames,
 * FEC, resends) and the decoding stream's RTCP go to the other side, cut,
 * dropped, held back or bent by the input, so real VP8 frames meet
 * hostile ones; frames are pulled between.
 *
 * Input: a script of operations, each one byte, a length byte and that
 * many bytes. The low 3 bits give the kind: 0 media RTP, 1 FEC, 2
 * OOB-NACK, 3 RTCP, 4 a frame encoded and what both sides sent delivered
 * as the bytes say, 5 an event (bits 3-6 its type), 6 a pull, 7 time
 * going on. Bit 7 sends packets and events to the encoding stream (and
 * makes kind 4 deliver without encoding). RTP kinds get a version-2
 * header with the kind's payload type and SSRC around the input's flags,
 * numbers and payload; RTCP goes as given. A pull must stay within the
 * frame given and leave the bytes behind it alone. */
#include <pjmedia/stream/vid_stream.h>

#include <pjmedia/endpoint.h>
#include <pjmedia/event.h>
#include <pjmedia/format.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/transport/transport_splitter.h>
#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <cstring>
#include <deque>
#include <vector>

#include "ko_fuzz.h"
#include "../tests/support/ko_test_video.h"

namespace {

const pj_uint32_t kSsrc = 0x0A000000;   /* the sender's media; +1 FEC, +2 OOB-NACK */
const pj_uint32_t kOwnSsrc = 0x0B000000;
const unsigned kPt = RTP_PT_VP8, kFecPt = RTP_PT_VID_FEC;
const unsigned kW = 64, kH = 48;
const unsigned kMaxW = 640, kMaxH = 480;
const size_t kMaxPending = 256;

pj_uint64_t g_ticks = 0;
pj_uint64_t g_per_ms = 1;

void fuzz_clock(pj_timestamp *now)
{
    now->u64 = g_ticks;
}

/* Below a splitter: keeps the splitter's callbacks to hand packets up
 * with, and what goes down for the other side. */
struct Member
{
    pjmedia_transport base;             /* first: the operations get it */
    pjmedia_transport_op ops;
    void *user = nullptr;
    pjmedia_transport_rtp_cb *rtp = nullptr;
    pjmedia_transport_rtcp_cb *rtcp = nullptr;
    std::deque<std::vector<pj_uint8_t>> rtp_out, rtcp_out;

    static Member *of(pjmedia_transport *tp) { return reinterpret_cast<Member *>(tp); }
    static pj_status_t attach(pjmedia_transport *tp, void *user, pjmedia_transport_rtp_cb *rtp,
                              pjmedia_transport_rtcp_cb *rtcp, void *, int, pj_uint32_t)
    {
        of(tp)->user = user;
        of(tp)->rtp = rtp;
        of(tp)->rtcp = rtcp;
        return PJ_SUCCESS;
    }
    static pj_status_t detach(pjmedia_transport *, void *) { return PJ_SUCCESS; }
    static void keep(std::deque<std::vector<pj_uint8_t>> &q, const void *pkt, pj_size_t size)
    {
        if (q.size() >= kMaxPending)
            q.pop_front();
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
        q.emplace_back(p, p + size);
    }
    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t, void *)
    {
        keep(of(tp)->rtp_out, pkt, size);
        return PJ_SUCCESS;
    }
    static pj_status_t send_rtp(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                void *token)
    {
        return send_rtp2(tp, pkt, size, 0, token);
    }
    static pj_status_t send_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size)
    {
        keep(of(tp)->rtcp_out, pkt, size);
        return PJ_SUCCESS;
    }
    /* The transport's own cache has nothing: the stream falls back. */
    static pj_status_t resend_rtp(pjmedia_transport *, int, pj_uint16_t, unsigned,
                                  pj_size_t *sent)
    {
        if (sent)
            *sent = 0;
        return PJ_ENOTFOUND;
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
    void up_rtp(std::vector<pj_uint8_t> &p)
    {
        if (rtp)
            rtp(user, p.data(), (pj_ssize_t)p.size());
    }
    void up_rtcp(std::vector<pj_uint8_t> &p, pj_uint32_t ssrc)
    {
        if (rtcp)
            rtcp(user, p.data(), (pj_ssize_t)p.size(), 1, ssrc);
    }
};

struct Env
{
    pj_caching_pool cp;
    pj_pool_t *pool = nullptr;
    pjmedia_endpt *endpt = nullptr;
    pjmedia_vid_codec_mgr *mgr = nullptr;
    Member dec_member, enc_member;
    pjmedia_transport *dec_sp = nullptr, *enc_sp = nullptr;
    std::vector<ko_test::I420> pics;

    Env()
    {
        pj_log_set_level(0);
        check(pj_init() == PJ_SUCCESS);
        pj_caching_pool_init(&cp, nullptr, 0);
        pool = pj_pool_create(&cp.factory, "fuzz env", 4000, 4000, nullptr);
        check(pool != nullptr);
        check(pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt) == PJ_SUCCESS);
        pjmedia_video_format_mgr *fmt = nullptr;
        if (!pjmedia_video_format_mgr_instance())
            check(pjmedia_video_format_mgr_create(pool, 32, 0, &fmt) == PJ_SUCCESS);
        /* Posted events stay queued: the script routes its own. */
        check(pjmedia_event_mgr_create(pool, PJMEDIA_EVENT_MGR_NO_THREAD, nullptr) ==
              PJ_SUCCESS);
        check(pjmedia_vid_codec_mgr_create(pool, &mgr) == PJ_SUCCESS);
        check(pjmedia_codec_vpx_init(mgr, &cp.factory) == PJ_SUCCESS);
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        check(pjmedia_transport_splitter_create(endpt, "fuzz dec", &dec_member.base, 0, nullptr,
                                                &cfg, &dec_sp) == PJ_SUCCESS);
        check(pjmedia_transport_splitter_create(endpt, "fuzz enc", &enc_member.base, 0, nullptr,
                                                &cfg, &enc_sp) == PJ_SUCCESS);
        pj_timestamp freq;
        pj_get_timestamp_freq(&freq);
        g_per_ms = freq.u64 / 1000 ? freq.u64 / 1000 : 1;
        g_ticks = 1000 * g_per_ms;
        meter_clock_set(&fuzz_clock);
        for (int t = 0; t < 8; ++t)
            pics.push_back(ko_test::moving_pattern(kW, kH, t));
    }

    pjmedia_vid_stream_info info(unsigned dir, pjmedia_vid_codec_param *param)
    {
        pjmedia_vid_stream_info si;
        std::memset(&si, 0, sizeof(si));
        std::strcpy(si.peer, "user:fuzz@example.org");
        si.dir = dir;
        si.tx_pt = si.rx_pt = si.tx_oob_nack_pt = si.rx_oob_nack_pt = kPt;
        si.tx_fec_pt = si.rx_fec_pt = kFecPt;
        const bool enc = dir == PJMEDIA_VID_STREAM_DIR_ENCODING;
        si.tx_ssrc = enc ? kSsrc : kOwnSsrc;
        si.tx_fec_ssrc = si.tx_ssrc + 1;
        si.tx_oob_nack_ssrc = si.tx_ssrc + 2;
        if (!enc) {
            si.rx_ssrc = kSsrc;
            si.rx_fec_ssrc = kSsrc + 1;
            si.rx_oob_nack_ssrc = kSsrc + 2;
        }
        si.jb_init = si.jb_min_pre = si.jb_max_pre = -1;
        si.jb_max = 500;
        const pjmedia_vid_codec_info *ci = nullptr;
        check(pjmedia_vid_codec_mgr_get_codec_info(
                  mgr, kPt, enc ? PJMEDIA_DIR_ENCODING : PJMEDIA_DIR_DECODING, 0, &ci) ==
              PJ_SUCCESS);
        si.codec_info = *ci;
        si.codec_scheme = PJMEDIA_VID_CODEC_SCHEME_VPX;
        si.peer_codec_flags = PJMEDIA_VID_PEER_VP8;
        check(pjmedia_vid_codec_mgr_get_default_param(mgr, ci, param) == PJ_SUCCESS);
        pjmedia_video_format_detail &v = param->enc_fmt.det.vid;
        v.size.w = kW;
        v.size.h = kH;
        v.fps.num = 30;
        v.fps.denum = 1;
        v.avg_bps = v.max_bps = 100000;
        param->dec_fmt.det.vid.size = v.size;
        param->dec_fmt.det.vid.fps = v.fps;
        param->enc_mtu = 300;
        param->encoder_param.vpx_max_width = kMaxW;
        param->encoder_param.vpx_max_height = kMaxH;
        param->decoder_param.vpx_max_width = kMaxW;
        param->decoder_param.vpx_max_height = kMaxH;
        si.codec_param = param;
        si.fec.rate = 0.5f;
        si.fec.max_frames = 8;
        si.fec.min_fec_pkts = 1;
        si.fec.key_frame_fec = 1;
        si.fec.mode = 2;   /* bursty masks, the parameters' default */
        si.rtcp_fb.pli_enabled = PJ_TRUE;
        si.rtcp_fb.nack_enabled = PJ_TRUE;
        si.rtcp_fb.npsi_enabled = PJ_TRUE;
        si.rtcp_fb.reply_first_sr_rr = PJ_TRUE;
        si.mtu = 300;
        si.af = pj_AF_INET();
        si.stream_cache_entries = 50;
        /* Every extension the receive side parses. */
        si.ext_mask = 0x3FFF;
        si.strm_param.nack_enabled = 1;
        si.strm_param.video_frame_crc_sample_interval = 1;
        si.strm_param.pli_key_frame_pct = 50;
        si.strm_param.npsi_old_timer_ms = 100;
        return si;
    }
};

Env &env()
{
    static Env e;
    return e;
}

/* A version-2 packet of pt and ssrc around the input's bytes: b[0] gives
 * the marker, extension and CSRC bits, b[1..6] sequence and timestamp. */
std::vector<pj_uint8_t> rtp(const pj_uint8_t *b, size_t n, unsigned pt, pj_uint32_t ssrc)
{
    std::vector<pj_uint8_t> p(12, 0);
    const pj_uint8_t f = n ? b[0] : 0;
    p[0] = (pj_uint8_t)(0x80 | (f & 0x3F));
    p[1] = (pj_uint8_t)((f & 0x40 ? 0x80 : 0) | pt);
    for (size_t i = 1; i < 7 && i < n; ++i)
        p[1 + i] = b[i];
    for (int i = 0; i < 4; ++i)
        p[8 + i] = (pj_uint8_t)(ssrc >> (24 - 8 * i));
    if (n > 7)
        p.insert(p.end(), b + 7, b + n);
    return p;
}

struct Session
{
    pjmedia_rtcp_session sess;
    pjmedia_rtcp_tx_state tx;
    bool ok = false;
    void init(pjmedia_vid_stream *s)
    {
        std::memset(&sess, 0, sizeof(sess));
        std::memset(&tx, 0, sizeof(tx));
        pjmedia_rtcp_session_setting set;
        pjmedia_rtcp_session_setting_default(&set);
        check(pjmedia_vid_stream_get_rtcp_setting(s, &set) == PJ_SUCCESS);
        set.is_video = 1;
        sess.tx = &tx;
        ok = pjmedia_rtcp_init2(&sess, &set) == PJ_SUCCESS;
        check(ok);
    }
};

void pull(pjmedia_vid_stream *s)
{
    pjmedia_port *port = nullptr;
    check(pjmedia_vid_stream_get_port(s, PJMEDIA_VID_STREAM_DIR_DECODING, &port) ==
          PJ_SUCCESS);
    const size_t cap = ko_test::I420::frame_bytes(kMaxW, kMaxH);
    std::vector<pj_uint8_t> buf(cap + 16, 0x5A);
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    f.buf = buf.data();
    f.capacity = cap;
    check(port->get_frame(port, &f) == PJ_SUCCESS);
    check(f.size <= cap);
    for (size_t i = cap; i < buf.size(); ++i)
        check(buf[i] == 0x5A);
}

void put(pjmedia_vid_stream *s, int t)
{
    pjmedia_port *port = nullptr;
    check(pjmedia_vid_stream_get_port(s, PJMEDIA_VID_STREAM_DIR_ENCODING, &port) ==
          PJ_SUCCESS);
    ko_test::I420 &pic = env().pics[(size_t)t % env().pics.size()];
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    f.type = PJMEDIA_FRAME_TYPE_VIDEO;
    f.buf = pic.bytes.data();
    f.size = pic.bytes.size();
    f.timestamp.u64 = (pj_uint64_t)t * 3000;
    f.psnr = NAN;
    (void)port->put_frame(port, &f);
}

/* What the encoding side sent goes to the decoding side, each packet as a
 * control byte says: bit 0 drop, bit 1 hold back behind the next one,
 * bit 2 cut to the length in the next byte, bit 3 flip the byte at the
 * position in the next byte. */
void deliver(Member &from, Member &to, const pj_uint8_t *b, size_t n)
{
    size_t k = 0;
    std::vector<pj_uint8_t> held;
    while (!from.rtp_out.empty()) {
        std::vector<pj_uint8_t> p = std::move(from.rtp_out.front());
        from.rtp_out.pop_front();
        const pj_uint8_t c = n ? b[k++ % n] : 0;
        const pj_uint8_t arg = n ? b[k++ % n] : 0;
        if (c & 1)
            continue;
        if ((c & 4) && arg < p.size())
            p.resize(arg);
        if ((c & 8) && !p.empty())
            p[arg % p.size()] ^= (pj_uint8_t)(c | 1);
        if ((c & 2) && held.empty()) {
            held = std::move(p);
            continue;
        }
        to.up_rtp(p);
        if (!held.empty()) {
            to.up_rtp(held);
            held.clear();
        }
    }
    if (!held.empty())
        to.up_rtp(held);
}

/* An event the call media could route to a stream, its data from the
 * input. */
void event(pjmedia_vid_stream *s, pj_uint8_t which, const pj_uint8_t *b, size_t n)
{
    static const pjmedia_event_type kTypes[] = {
        PJMEDIA_EVENT_NACK,     PJMEDIA_EVENT_KEYFRAME_REQUESTED,
        PJMEDIA_EVENT_NPSR,     PJMEDIA_EVENT_LTRR,
        PJMEDIA_EVENT_LTRP,     PJMEDIA_EVENT_ALTR,
        PJMEDIA_EVENT_LRLI,     PJMEDIA_EVENT_SEND_RTCP,
        PJMEDIA_EVENT_KO_SIG_EXT_UPDATED, PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH,
        PJMEDIA_EVENT_TRANSPORT_FEEDBACK, PJMEDIA_EVENT_PVSC,
        PJMEDIA_EVENT_STREAM_SUBSCRIPTION_UPDATE, PJMEDIA_EVENT_FMT_CHANGED,
    };
    pjmedia_event ev;
    pjmedia_event_init(&ev, kTypes[which % (sizeof(kTypes) / sizeof(kTypes[0]))], nullptr, s);
    if (n)
        std::memcpy(&ev.data, b, n < sizeof(ev.data) ? n : sizeof(ev.data));
    (void)pjmedia_vid_stream_handle_event(s, &ev);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Env &e = env();
    pj_pool_t *pool = pj_pool_create(&e.cp.factory, "fuzz", 4096, 4096, nullptr);
    check(pool != nullptr);
    pjmedia_vid_codec_param dec_param, enc_param;
    std::memset(&dec_param, 0, sizeof(dec_param));
    std::memset(&enc_param, 0, sizeof(enc_param));
    const pjmedia_vid_stream_info dec_info = e.info(PJMEDIA_VID_STREAM_DIR_DECODING, &dec_param);
    const pjmedia_vid_stream_info enc_info = e.info(PJMEDIA_VID_STREAM_DIR_ENCODING, &enc_param);
    pjmedia_vid_stream *dec = nullptr, *enc = nullptr;
    check(pjmedia_vid_stream_create(e.endpt, pool, &dec_info, e.dec_sp, nullptr, &dec) ==
          PJ_SUCCESS);
    check(pjmedia_vid_stream_create(e.endpt, pool, &enc_info, e.enc_sp, nullptr, &enc) ==
          PJ_SUCCESS);
    Session dec_sess, enc_sess;
    dec_sess.init(dec);
    enc_sess.init(enc);
    dec_sess.sess.peer_ssrc = kSsrc;
    enc_sess.sess.peer_ssrc = kOwnSsrc;
    check(pjmedia_vid_stream_associate_rtcp_session(dec, &dec_sess.sess, nullptr) == PJ_SUCCESS);
    check(pjmedia_vid_stream_associate_rtcp_session(enc, &enc_sess.sess, nullptr) == PJ_SUCCESS);
    (void)pjmedia_vid_stream_start(dec);
    (void)pjmedia_vid_stream_start(enc);

    Reader in{data, size};
    std::vector<pj_uint8_t> bytes;
    int t = 0;
    while (in.more()) {
        const pj_uint8_t op = in.u8();
        const unsigned len = in.u8();
        bytes.clear();
        for (unsigned i = 0; i < len && in.more(); ++i)
            bytes.push_back(in.u8());
        const pj_uint8_t *b = bytes.data();
        const size_t n = bytes.size();
        std::vector<pj_uint8_t> p;
        /* RTP kinds go to the encoding side with bit 7: a stream that sends
         * must take stray packets of its payload types too. */
        Member &to = op & 0x80 ? e.enc_member : e.dec_member;
        switch (op & 7) {
        case 0:
            p = rtp(b, n, kPt, kSsrc);
            to.up_rtp(p);
            break;
        case 1:
            p = rtp(b, n, kFecPt, kSsrc + 1);
            to.up_rtp(p);
            break;
        case 2:
            p = rtp(b, n, kPt, kSsrc + 2);
            to.up_rtp(p);
            break;
        case 3:
            p.assign(b, b + n);
            if (op & 0x80)
                e.enc_member.up_rtcp(p, kOwnSsrc);
            else
                e.dec_member.up_rtcp(p, kSsrc);
            break;
        case 4:
            /* A frame from the encoding side, and what both sides sent. */
            if (!(op & 0x80))
                put(enc, t++);
            deliver(e.enc_member, e.dec_member, b, n);
            while (!e.dec_member.rtcp_out.empty()) {
                std::vector<pj_uint8_t> r = std::move(e.dec_member.rtcp_out.front());
                e.dec_member.rtcp_out.pop_front();
                e.enc_member.up_rtcp(r, kOwnSsrc);
            }
            e.enc_member.rtcp_out.clear();
            break;
        case 5:
            event(op & 0x80 ? enc : dec, (pj_uint8_t)(op >> 3), b, n);
            break;
        case 6:
            pull(dec);
            break;
        default:
            /* Time goes on: up to 65 s, so pauses and their ends are met. */
            g_ticks += (pj_uint64_t)(n ? b[0] | (n > 1 ? b[1] << 8 : 0) : 33) * g_per_ms;
            break;
        }
    }
    pull(dec);
    check(pjmedia_vid_stream_destroy(dec) == PJ_SUCCESS);
    check(pjmedia_vid_stream_destroy(enc) == PJ_SUCCESS);
    e.dec_member.rtp_out.clear();
    e.dec_member.rtcp_out.clear();
    e.enc_member.rtp_out.clear();
    e.enc_member.rtcp_out.clear();
    pj_pool_release(pool);
    return 0;
}
