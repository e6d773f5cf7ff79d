/* The video stream beside the codec it drives, one run, 640x360 VP8 at
 * 30 fps: put_frame (encode, packetize, FEC, stream cache, send onto a
 * splitter over a transport that keeps nothing) against the codec's own
 * encode_begin / encode_more; the stream's packets handed up through the
 * splitter and the picture taken out with get_frame against the codec's
 * decode of the same packets. Both held to 1.1x. Thirty frames of the
 * moving pattern, cycled (the cycle starts on a key frame); no hash, no
 * PSNR on either side. */
#include <pjmedia/stream/vid_stream.h>

#include <pjmedia/endpoint.h>
#include <pjmedia/event.h>
#include <pjmedia/format.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/transport/transport_splitter.h>
#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../tests/support/ko_test_video.h"
#include "ko_bench_ratio.h"

namespace {

const unsigned kW = 640, kH = 360, kFps = 30, kMtu = 1200;
// RTP video timestamps run at 90 kHz, so one frame at 30 fps is 90000 / 30 = 3000 units.
const unsigned kTsStep = 90000 / kFps;
const int kFrames = 30;
// Media SSRCs of the two ends. Each Side derives its FEC SSRC as the media one plus 1 and its
// out-of-band NACK SSRC as plus 2, so the two bases must stay at least 3 apart.
const pj_uint32_t kSsrc = 0x0A000000, kPeerSsrc = 0x0B000000;
const unsigned kPt = RTP_PT_VP8;

// The meter clock's time, moved by hand: it starts at 1000 ms and gains 33 ms per frame in
// Side::put and BM_RxToGetFrame. However fast the loop runs, the stream sees frames arriving at
// about their nominal rate.
pj_uint64_t g_ticks = 0;
pj_uint64_t g_per_ms = 1;
void bench_clock(pj_timestamp *now)
{
    now->u64 = g_ticks;
}

// Built on first use and kept, so the stream and the bare codec encode identical pictures and
// later calls cost only the lookup.
const std::vector<ko_test::I420> &pictures()
{
    static const std::vector<ko_test::I420> pics = [] {
        std::vector<ko_test::I420> v;
        for (int t = 0; t < kFrames; ++t)
            v.push_back(ko_test::moving_pattern(kW, kH, t));
        return v;
    }();
    return pics;
}

/* Below a splitter: keeps the splitter's receive callback and, while
 * asked to, the packets sent. */
struct Member
{
    // of() casts the transport pointer straight back to Member, which is valid only while base
    // sits at offset zero.
    pjmedia_transport base;             /* first: the operations get it */
    pjmedia_transport_op ops;
    void *user = nullptr;
    pjmedia_transport_rtp_cb *rtp = nullptr;
    // Null while timing, so that a send costs almost nothing; sent() points it at a vector to
    // record packets.
    std::vector<std::vector<pj_uint8_t>> *keep = nullptr;

    static Member *of(pjmedia_transport *tp) { return reinterpret_cast<Member *>(tp); }
    static pj_status_t attach(pjmedia_transport *tp, void *user, pjmedia_transport_rtp_cb *rtp,
                              pjmedia_transport_rtcp_cb *, void *, int, pj_uint32_t)
    {
        // BM_RxToGetFrame later calls this pair directly, taking the place of a socket that has
        // received a packet.
        of(tp)->user = user;
        of(tp)->rtp = rtp;
        return PJ_SUCCESS;
    }
    static pj_status_t detach(pjmedia_transport *, void *) { return PJ_SUCCESS; }
    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t, void *)
    {
        benchmark::DoNotOptimize(pkt);
        if (of(tp)->keep) {
            const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
            // The bytes are copied because the packet buffer belongs to the sender and may be
            // reused once this call returns.
            of(tp)->keep->emplace_back(p, p + size);
        }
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
    // Nothing to free: the object is embedded in Side and goes away with it.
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
        ops.destroy = &destroy;
        // base points into this same object, so a Member, and any Side holding one, must not be
        // copied or moved.
        base.op = &ops;
    }
};

/* The runtime, the registries and the codec's factory, once. */
struct Runtime
{
    pj_caching_pool cp;
    pj_pool_t *pool = nullptr;
    pjmedia_endpt *endpt = nullptr;
    pjmedia_vid_codec_mgr *mgr = nullptr;
    bool ok = false;
    // A failed step leaves ok false, which Side checks before it uses the endpoint or the codec
    // manager.
    Runtime()
    {
        if (pj_init() != PJ_SUCCESS)
            return;
        pj_log_set_level(1);
        pj_caching_pool_init(&cp, nullptr, 0);
        pool = pj_pool_create(&cp.factory, "bench", 4000, 4000, nullptr);
        pjmedia_video_format_mgr *fmt = nullptr;
        // The && chain stops at the first failure, and its order matters: the codec factory is
        // registered last because it needs the manager made just before it.
        ok = pool && pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt) == PJ_SUCCESS &&
             pjmedia_video_format_mgr_create(pool, 32, 0, &fmt) == PJ_SUCCESS &&
             pjmedia_event_mgr_create(pool, 0, nullptr) == PJ_SUCCESS &&
             pjmedia_vid_codec_mgr_create(pool, &mgr) == PJ_SUCCESS &&
             pjmedia_codec_vpx_init(mgr, &cp.factory) == PJ_SUCCESS;
        pj_timestamp freq;
        pj_get_timestamp_freq(&freq);
        // Ticks per millisecond: a clock of 1,000,000,000 ticks a second gives 1,000,000. The
        // fallback of 1 keeps time moving when the frequency is below 1000.
        g_per_ms = freq.u64 / 1000 ? freq.u64 / 1000 : 1;
        g_ticks = 1000 * g_per_ms;
        meter_clock_set(&bench_clock);
    }
};

Runtime &runtime()
{
    static Runtime rt;
    return rt;
}

/* One stream of dir on a splitter of its own, with its RTCP session. */
struct Side
{
    Member member;
    pjmedia_transport *sp = nullptr;
    pjmedia_vid_codec_param param;
    pjmedia_vid_stream *stream = nullptr;
    pjmedia_port *port = nullptr;
    pjmedia_rtcp_session sess;
    pjmedia_rtcp_tx_state tx;
    bool ok = false;

    // Any failure returns early with ok still false. Callers must test ok before using the stream
    // or port; the destructor copes with a half-built object because it checks each pointer.
    explicit Side(unsigned dir)
    {
        Runtime &rt = runtime();
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        std::memset(&param, 0, sizeof(param));
        std::memset(&sess, 0, sizeof(sess));
        std::memset(&tx, 0, sizeof(tx));
        const bool enc = dir == PJMEDIA_VID_STREAM_DIR_ENCODING;
        const pjmedia_vid_codec_info *ci = nullptr;
        if (!rt.ok ||
            pjmedia_transport_splitter_create(rt.endpt, "bench splitter", &member.base, 0,
                                              nullptr, &cfg, &sp) != PJ_SUCCESS ||
            pjmedia_vid_codec_mgr_get_codec_info(
                rt.mgr, kPt, enc ? PJMEDIA_DIR_ENCODING : PJMEDIA_DIR_DECODING, 0, &ci) !=
                PJ_SUCCESS ||
            pjmedia_vid_codec_mgr_get_default_param(rt.mgr, ci, &param) != PJ_SUCCESS)
            return;
        // A reference into param, so the lines below edit the encoder format in place; size and
        // frame rate are then copied to the decoder format.
        pjmedia_video_format_detail &v = param.enc_fmt.det.vid;
        v.size.w = kW;
        v.size.h = kH;
        v.fps.num = (int)kFps;
        v.fps.denum = 1;
        v.avg_bps = v.max_bps = 1000000;
        v.keyframe_interval = 60;
        param.dec_fmt.det.vid.size = v.size;
        param.dec_fmt.det.vid.fps = v.fps;
        param.enc_mtu = kMtu;
        param.encoder_param.vpx_cpu = -6;
        // The largest size is deliberately above the 640x360 in use: an encoder opens at this
        // limit and is then brought down to the real size.
        param.encoder_param.vpx_max_width = 1280;
        param.encoder_param.vpx_max_height = 720;
        param.decoder_param.vpx_max_width = 1280;
        param.decoder_param.vpx_max_height = 720;

        pjmedia_vid_stream_info si;
        std::memset(&si, 0, sizeof(si));
        std::strcpy(si.peer, "user:bench@example.org");
        si.dir = dir;
        // Media and out-of-band NACK share one payload type while FEC has its own. The benchmarks
        // rely on this when they sort recorded packets by payload type alone.
        si.tx_pt = si.rx_pt = si.tx_oob_nack_pt = si.rx_oob_nack_pt = kPt;
        si.tx_fec_pt = si.rx_fec_pt = RTP_PT_VID_FEC;
        // An encoding side sends media on 0x0A000000, FEC on 0x0A000001 and out-of-band NACK on
        // 0x0A000002. A decoding side expects exactly these three, so packets recorded from the
        // one can be fed to the other with their SSRCs untouched.
        si.tx_ssrc = enc ? kSsrc : kPeerSsrc;
        si.tx_fec_ssrc = si.tx_ssrc + 1;
        si.tx_oob_nack_ssrc = si.tx_ssrc + 2;
        if (!enc) {
            si.rx_ssrc = kSsrc;
            si.rx_fec_ssrc = kSsrc + 1;
            si.rx_oob_nack_ssrc = kSsrc + 2;
        }
        si.jb_init = si.jb_min_pre = si.jb_max_pre = -1;
        si.jb_max = 500;
        si.codec_info = *ci;
        si.codec_scheme = PJMEDIA_VID_CODEC_SCHEME_VPX;
        si.peer_codec_flags = PJMEDIA_VID_PEER_VP8;
        // param is a member and not a local, so this pointer stays valid for the stream's whole
        // life.
        si.codec_param = &param;
        si.fec.rate = 0.1f;
        si.fec.max_frames = 8;
        si.fec.min_fec_pkts = 1;
        si.fec.key_frame_fec = 1;
        si.fec.mode = 2;   /* bursty masks, the parameters' default */
        si.rtcp_fb.pli_enabled = PJ_TRUE;
        si.rtcp_fb.nack_enabled = PJ_TRUE;
        si.mtu = kMtu;
        si.af = pj_AF_INET();
        si.stream_cache_entries = 50;
        si.ext_mask = (1u << (3 - 1));
        si.strm_param.nack_enabled = 1;
        if (pjmedia_vid_stream_create(rt.endpt, rt.pool, &si, sp, nullptr, &stream) !=
                PJ_SUCCESS ||
            pjmedia_vid_stream_get_port(stream, dir, &port) != PJ_SUCCESS)
            return;
        pjmedia_rtcp_session_setting set;
        // Defaults go in first, then the stream's own values, then the video flag, so that each
        // later step overrides the earlier ones.
        pjmedia_rtcp_session_setting_default(&set);
        if (pjmedia_vid_stream_get_rtcp_setting(stream, &set) != PJ_SUCCESS)
            return;
        set.is_video = 1;
        // The session points at the tx state held beside it in Side, one more reason why a Side
        // must stay where it was built.
        sess.tx = &tx;
        // ok turns true only when the session is initialised, tied to the stream and the stream is
        // started, in that order.
        ok = pjmedia_rtcp_init2(&sess, &set) == PJ_SUCCESS &&
             pjmedia_vid_stream_associate_rtcp_session(stream, &sess, nullptr) == PJ_SUCCESS &&
             pjmedia_vid_stream_start(stream) == PJ_SUCCESS;
    }
    ~Side()
    {
        // The stream goes before the splitter it sends through. Both go before member, param and
        // tx, since members are destroyed only after this body has run.
        if (stream)
            pjmedia_vid_stream_destroy(stream);
        if (sp)
            sp->op->destroy(sp);
    }
    // Feeds frame t to the stream. The picture index wraps but the timestamp does not: t = 31
    // sends picture 1 with timestamp 93000, so time keeps rising across cycles.
    bool put(int t)
    {
        const ko_test::I420 &pic = pictures()[(size_t)t % kFrames];
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.type = PJMEDIA_FRAME_TYPE_VIDEO;
        // The frame's buffer field is not const, hence the cast. The pictures are shared by all
        // runs, so put_frame must leave them unchanged.
        f.buf = const_cast<pj_uint8_t *>(pic.bytes.data());
        f.size = pic.bytes.size();
        f.timestamp.u64 = (pj_uint64_t)t * kTsStep;
        f.psnr = NAN;
        g_ticks += 33 * g_per_ms;
        return port->put_frame(port, &f) == PJ_SUCCESS;
    }
};

/* The codec alone, opened with the parameters the stream's own codec
 * ended up with; an encoder opens at its largest size and then gets the
 * real one through modify, as the stream's does. */
struct Codec
{
    pjmedia_vid_codec *codec = nullptr;
    pj_pool_t *pool = nullptr;
    // p is taken by value because it is modified below. Its dir picks encoder or decoder. On
    // failure codec ends up null, which is what callers test; they also make sure beforehand that
    // the runtime came up.
    explicit Codec(pjmedia_vid_codec_param p)
    {
        const pjmedia_vid_codec_info *info = nullptr;
        Runtime &rt = runtime();
        if (pjmedia_vid_codec_mgr_get_codec_info(rt.mgr, kPt, p.dir, 0, &info) != PJ_SUCCESS ||
            pjmedia_vid_codec_mgr_alloc_codec(rt.mgr, info, &codec) != PJ_SUCCESS)
            return;
        pool = pj_pool_create(&rt.cp.factory, "codec", 1000, 1000, nullptr);
        /* open may write its largest size into p */
        const pjmedia_rect_size size = p.enc_fmt.det.vid.size;
        if (pjmedia_vid_codec_init(codec, pool) != PJ_SUCCESS ||
            pjmedia_vid_codec_open(codec, &p) != PJ_SUCCESS) {
            release();
            return;
        }
        // Puts back the real picture size, so that modify takes the encoder from its largest size
        // down to 640x360.
        p.enc_fmt.det.vid.size = size;
        if (p.dir == PJMEDIA_DIR_ENCODING && pjmedia_vid_codec_modify(codec, &p) != PJ_SUCCESS)
            release();
    }
    ~Codec() { release(); }
    void release()
    {
        // The codec is closed and handed back before its pool is released, since init gave it that
        // pool. Both pointers are cleared, so the destructor can call this again after a failed
        // open.
        if (codec) {
            pjmedia_vid_codec_close(codec);
            pjmedia_vid_codec_mgr_dealloc_codec(runtime().mgr, codec);
            codec = nullptr;
        }
        if (pool)
            pj_pool_release(pool);
        pool = nullptr;
    }
};

// Encodes picture t and drains every packet the codec makes of it, with the same picture choice
// and timestamps as Side::put. Returns false as soon as a codec call fails.
bool codec_encode(pjmedia_vid_codec *enc, int t)
{
    // One packet's room, 1264 bytes, reused for every piece: the output is dropped, as only the
    // encoding work is measured.
    static std::vector<pj_uint8_t> buf(kMtu + 64);
    const ko_test::I420 &pic = pictures()[(size_t)t % kFrames];
    pjmedia_frame in;
    std::memset(&in, 0, sizeof(in));
    in.type = PJMEDIA_FRAME_TYPE_VIDEO;
    in.buf = const_cast<pj_uint8_t *>(pic.bytes.data());
    in.size = in.capacity = pic.bytes.size();
    in.timestamp.u64 = (pj_uint64_t)t * kTsStep;
    pjmedia_frame out;
    std::memset(&out, 0, sizeof(out));
    out.buf = buf.data();
    out.capacity = buf.size();
    pjmedia_vid_encode_opt opt;
    std::memset(&opt, 0, sizeof(opt));
    pj_bool_t more = PJ_FALSE;
    pj_status_t st =
        pjmedia_vid_codec_encode_begin(enc, &opt, &in, (unsigned)buf.size(), &out, &more);
    while (st == PJ_SUCCESS) {
        benchmark::DoNotOptimize(out.size);
        if (!more)
            break;
        // Buffer and capacity are set again for each packet, since the previous call may have
        // changed them.
        out.buf = buf.data();
        out.capacity = buf.size();
        st = pjmedia_vid_codec_encode_more(enc, (unsigned)buf.size(), &out, &more);
    }
    return st == PJ_SUCCESS;
}

/* What the encoding stream sent for each of the thirty frames, and the
 * decoder's parameters. */
struct Sent
{
    // Indexed by frame, then packet, then byte. Empty means the recording failed.
    std::vector<std::vector<std::vector<pj_uint8_t>>> frames;
    pjmedia_vid_codec_param dec_param{};
};

// Records one cycle on first use and keeps the result, a failure included, so there is no second
// attempt. Both sides are destroyed before it returns; the packets are copies and outlive them.
const Sent &sent()
{
    static const Sent s = [] {
        Sent out;
        Side enc(PJMEDIA_VID_STREAM_DIR_ENCODING);
        Side dec(PJMEDIA_VID_STREAM_DIR_DECODING);
        if (!enc.ok || !dec.ok)
            return out;
        // Taken from a decoding stream, because Codec opens an encoder or a decoder according to
        // the dir in these parameters.
        out.dec_param = pjmedia_vid_stream_get_encoder_param(dec.stream);
        for (int t = 0; t < kFrames; ++t) {
            std::vector<std::vector<pj_uint8_t>> pk;
            // Recording covers just this one put: a packet sent after put_frame has returned would
            // be missed, because keep is cleared right afterwards.
            enc.member.keep = &pk;
            // A frame without packets counts as a failure too. An empty Sent is returned in place
            // of a partial one, so callers need to test only whether frames is empty.
            if (!enc.put(t) || pk.empty())
                return Sent();
            enc.member.keep = nullptr;
            out.frames.push_back(std::move(pk));
        }
        return out;
    }();
    return s;
}

pj_uint16_t get16(const pj_uint8_t *p)
{
    // RTP fields are big-endian: the bytes 0x12 0x34 read as 0x1234.
    return (pj_uint16_t)(p[0] << 8 | p[1]);
}
// Writes the low 16 bits and drops the rest. Sequence numbers thus wrap as RTP wants (65535 + 2 is
// stored as 1), and put32 can pass its whole value for the lower half.
void put16(pj_uint8_t *p, pj_uint32_t v)
{
    p[0] = (pj_uint8_t)(v >> 8);
    p[1] = (pj_uint8_t)v;
}
void put32(pj_uint8_t *p, pj_uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

void BM_EncodeCodec(benchmark::State &state)
{
    // This stream is never fed a frame; it exists to supply the parameters its own encoder settled
    // on, so that the bare codec is opened alike.
    Side enc(PJMEDIA_VID_STREAM_DIR_ENCODING);
    if (!enc.ok) {
        state.SkipWithError("stream failed");
        return;
    }
    Codec c(pjmedia_vid_stream_get_encoder_param(enc.stream));
    if (!c.codec) {
        state.SkipWithError("codec open failed");
        return;
    }
    int t = 0;
    for (auto _ : state)
        if (!codec_encode(c.codec, t++)) {
            state.SkipWithError("encode failed");
            break;
        }
}

void BM_PutFrame(benchmark::State &state)
{
    Side enc(PJMEDIA_VID_STREAM_DIR_ENCODING);
    if (!enc.ok) {
        state.SkipWithError("stream failed");
        return;
    }
    int t = 0;
    // keep is null here, so the loop times the stream's work and no packet copying.
    for (auto _ : state)
        if (!enc.put(t++)) {
            state.SkipWithError("put_frame failed");
            break;
        }
}

/* The codec's decode of the media packets of each frame, the RTP header
 * and the payload descriptor marked as not payload. */
void BM_DecodeCodec(benchmark::State &state)
{
    const Sent &s = sent();
    if (s.frames.empty()) {
        state.SkipWithError("no stream packets");
        return;
    }
    Codec dec(s.dec_param);
    if (!dec.codec) {
        state.SkipWithError("codec open failed");
        return;
    }
    // A private copy, because the frames built below hold non-const pointers into these buffers.
    // It must outlive frames and must not be resized.
    std::vector<std::vector<std::vector<pj_uint8_t>>> data = s.frames;
    std::vector<std::vector<pjmedia_frame>> frames(data.size());
    for (size_t f = 0; f < data.size(); ++f)
        for (auto &p : data[f]) {
            // Drops anything shorter than the fixed 12-byte RTP header and any packet of another
            // type, such as FEC. The mask removes the marker bit, which shares the byte with the
            // payload type.
            if (p.size() < 12 || (p[1] & 0x7F) != kPt)
                continue;
            // The low four bits of the first byte count the CSRC entries, 4 bytes each. With bit
            // 0x10 set an extension follows: 4 bytes of its own header, then as many 32-bit words
            // as its length field says. A first byte of 0x90 and a length of 1 give 12 + 4 + 4 =
            // 20.
            size_t hdr = 12 + 4 * (p[0] & 0x0F);
            if ((p[0] & 0x10) && p.size() >= hdr + 4)
                hdr += 4 + 4 * (size_t)get16(&p[hdr + 2]);
            if (hdr >= p.size())
                continue;
            pjmedia_vid_frame_info fi;
            if (pjmedia_vid_codec_get_frame_info(dec.codec, kPt, p.data() + hdr, p.size() - hdr,
                                                 &fi) != PJ_SUCCESS)
                continue;
            pjmedia_frame pk;
            std::memset(&pk, 0, sizeof(pk));
            pk.type = PJMEDIA_FRAME_TYPE_VIDEO;
            pk.buf = p.data() + hdr;
            pk.size = pk.capacity = p.size() - hdr;
            // The buffer begins at the VP8 payload descriptor, and this offset tells the decoder
            // where the coded data starts.
            pk.payload_offset = fi.desc_len;
            pk.timestamp.u64 = f * kTsStep;
            pk.rtp_seq = get16(&p[2]);
            if (fi.key_frame)
                pk.bit_info = PJMEDIA_VID_FRM_KEYFRAME;
            frames[f].push_back(pk);
        }
    std::vector<pj_uint8_t> picture(ko_test::I420::frame_bytes(kW, kH));
    size_t i = 0;
    for (auto _ : state) {
        // Replays the thirty frames in order. Each cycle restarts on the key frame, so decoding
        // can begin afresh without reference to the previous cycle's last picture.
        std::vector<pjmedia_frame> &f = frames[i++ % frames.size()];
        pjmedia_frame out;
        std::memset(&out, 0, sizeof(out));
        out.buf = picture.data();
        out.capacity = picture.size();
        if (pjmedia_vid_codec_decode(dec.codec, f.size(), f.data(), (unsigned)picture.size(),
                                     &out) != PJ_SUCCESS ||
            out.size != picture.size()) {
            state.SkipWithError("decode failed");
            break;
        }
    }
}

/* Every packet the encoding stream sent for a frame (media and FEC), each
 * cycle of the thirty with its numbers moved on, handed up through the
 * splitter as the transport does; then get_frame. */
void BM_RxToGetFrame(benchmark::State &state)
{
    const Sent &s = sent();
    Side dec(PJMEDIA_VID_STREAM_DIR_DECODING);
    if (s.frames.empty() || !dec.ok) {
        state.SkipWithError("no stream packets or stream failed");
        return;
    }
    // Media and FEC packets are numbered separately, so each kind is moved on by its own count.
    pj_uint32_t per_cycle[2] = {0, 0};  /* media, FEC packets of a cycle */
    for (const auto &f : s.frames)
        for (const auto &p : f)
            ++per_cycle[(p[1] & 0x7F) == kPt ? 0 : 1];
    std::vector<pj_uint8_t> pkt(2048);
    std::vector<pj_uint8_t> picture(ko_test::I420::frame_bytes(kW, kH) + 64);
    size_t i = 0;
    for (auto _ : state) {
        const size_t f = i % s.frames.size();
        const pj_uint32_t cycle = (pj_uint32_t)(i / s.frames.size());
        for (const auto &p : s.frames[f]) {
            // The header is rewritten for each cycle, so this works on a copy and leaves the
            // shared recording as it was.
            std::memcpy(pkt.data(), p.data(), p.size());
            const int k = (p[1] & 0x7F) == kPt ? 0 : 1;
            // Continues the numbering from the cycle before, as repeated numbers would look like
            // duplicates or late packets. With 120 media packets in a cycle, number 500 becomes
            // 740 in cycle 2.
            put16(&pkt[2], get16(&p[2]) + cycle * per_cycle[k]);
            const pj_uint32_t ts = (pj_uint32_t)p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7];
            // Each cycle adds 30 * 3000 = 90000 units, one second of video; unsigned arithmetic
            // lets the timestamp wrap as RTP timestamps do.
            put32(&pkt[4], ts + cycle * kFrames * kTsStep);
            dec.member.rtp(dec.member.user, pkt.data(), (pj_ssize_t)p.size());
        }
        // Time moves once the whole frame has been handed up and before the picture is asked for.
        g_ticks += 33 * g_per_ms;
        pjmedia_frame out;
        std::memset(&out, 0, sizeof(out));
        out.buf = picture.data();
        out.capacity = picture.size();
        dec.port->get_frame(dec.port, &out);
        // The size is the test of success: out starts zeroed, so a call that delivers nothing
        // leaves 0 here and ends the run. Every frame handed in must therefore yield one full
        // picture.
        if (out.size != ko_test::I420::frame_bytes(kW, kH)) {
            state.SkipWithError("get_frame gave no picture");
            break;
        }
        ++i;
    }
}

/* Whole cycles of the thirty frames, so each side codes the same pictures. */
BENCHMARK(BM_EncodeCodec)->Iterations(5 * kFrames)->Repetitions(7);
// Each repetition calls the function again, so it starts with a new stream and t = 0 and codes 150
// frames.
BENCHMARK(BM_PutFrame)->Iterations(5 * kFrames)->Repetitions(7);
BENCHMARK(BM_DecodeCodec)->Iterations(10 * kFrames)->Repetitions(7);
BENCHMARK(BM_RxToGetFrame)->Iterations(10 * kFrames)->Repetitions(7);

} // namespace

int main(int argc, char **argv)
{
    /* The two sides' repetitions interleaved, so that a change in the
     * machine's load meets both; the command line may say otherwise. */
    std::vector<char *> args(argv, argv + argc);
    // A writable array because argv holds char pointers, and static so that the text stays valid
    // throughout the run.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    // Placed straight after the program name and ahead of the user's arguments, so that a later
    // setting of the same flag wins.
    args.insert(args.begin() + 1, interleave);
    // argv must end in a null pointer that argc does not count: a program name and one argument
    // become four entries here, and argc is 3.
    args.push_back(nullptr);
    argc = (int)args.size() - 1;
    argv = args.data();
    // The exit status is 1 when this returns false, so a script can act on the result.
    return ko_bench::run_with_ratios(&argc, argv,
                                     {{"BM_PutFrame", "BM_EncodeCodec", 1.1},
                                      {"BM_RxToGetFrame", "BM_DecodeCodec", 1.1}})
               ? 0
               : 1;
}
