/* Pictures through the VPX codec and back, as a call carries them: an
 * encoder and a decoder from the codec manager, packets of at most 1200
 * bytes parsed with get_frame_info as a receiver does, each decoded picture
 * compared with what went in and its hash checked by the decoder, the LTR
 * pools' blocks watched for writes past a picture. Then loss: a withheld
 * frame caught by the next one's hash and repaired from a long-term
 * reference or from the golden frame without a key frame, an LTR of
 * another size refused, a frame missing a packet; every temporal layer;
 * the call's three threads at once; and the coded rate following a
 * bitrate change under temporal layers. */
#include "ko_test.h"
#include "ko_test_video.h"
#include "vpx_codec_priv.h"

#include <pjmedia/event.h>
#include <pjmedia/format.h>
#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>

#include <pj/errno.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const unsigned kMtu = 1200;
const double kPsnrFloor = 30.0;
const pj_uint8_t kCanary = 0xA5;
/* The first bytes of a free block hold the block pool's free-list link. */
const size_t kBlockLinkBytes = 16;

/* A raw picture in the codec's input layout (the format registry's I420,
 * chroma rounded up for odd sizes): frame t of the moving pattern, cut
 * from the even-sized pattern that covers it. */
struct Raw
{
    unsigned w = 0, h = 0, cw = 0, ch = 0;
    std::vector<pj_uint8_t> bytes;
};

Raw raw_pattern(unsigned w, unsigned h, int t)
{
    const ko_test::I420 even = ko_test::moving_pattern((w + 1) & ~1u, (h + 1) & ~1u, t);
    Raw r;
    r.w = w;
    r.h = h;
    r.cw = (w + 1) / 2;
    r.ch = (h + 1) / 2;
    r.bytes.resize((size_t)w * h + 2 * (size_t)r.cw * r.ch);
    pj_uint8_t *out = r.bytes.data();
    for (unsigned y = 0; y < h; ++y, out += w)
        std::memcpy(out, even.y() + (size_t)y * even.w, w);
    for (const pj_uint8_t *plane : {even.u(), even.v()})
        for (unsigned y = 0; y < r.ch; ++y, out += r.cw)
            std::memcpy(out, plane + (size_t)y * (even.w / 2), r.cw);
    return r;
}

/* The top-left w x h (even) of a raw picture, packed as the decoder
 * delivers it. */
ko_test::I420 crop(const Raw &r, unsigned w, unsigned h)
{
    ko_test::I420 c(w, h);
    for (unsigned y = 0; y < h; ++y)
        std::memcpy(c.y() + (size_t)y * w, r.bytes.data() + (size_t)y * r.w, w);
    const pj_uint8_t *u = r.bytes.data() + (size_t)r.w * r.h;
    const pj_uint8_t *v = u + (size_t)r.cw * r.ch;
    for (unsigned y = 0; y < h / 2; ++y) {
        std::memcpy(c.u() + (size_t)y * (w / 2), u + (size_t)y * r.cw, w / 2);
        std::memcpy(c.v() + (size_t)y * (w / 2), v + (size_t)y * r.cw, w / 2);
    }
    return c;
}

/* How both ends are set up. */
struct Ends
{
    unsigned w = 640, h = 480;
    unsigned fps = 30;
    unsigned kbps = 0;              /* 0: about 0.1 bit per pixel */
    bool ltr_pool = false;
    int ltr_max_width = 640;
    int ltrp_setting = 0;           /* 1: golden references acknowledged */
    int temporal_mode = 0;
    bool allow_size_mismatch = false;
    bool clear_after_key = false;
    bool default_context = false;
};

/* One encoded frame as the sender hands it to RTP. */
struct Sent
{
    pj_status_t status = PJ_SUCCESS;
    std::vector<std::vector<pj_uint8_t>> packets;
    std::vector<pj_uint32_t> bit_info;      /* per packet */
    pj_uint16_t first_seq = 0;
    pj_uint32_t timestamp = 0;
    bool has_hash = false;
    pj_uint16_t hash = 0;
    double psnr = NAN;                      /* the encoder's luma PSNR when asked */
    pjmedia_frame info{};                   /* the frame-level fields of the first output */
    size_t bytes = 0;
    bool golden = false;
    bool key = false;
    pj_uint8_t ref_index = 0;               /* the golden reference it carries */
    bool has_ref_index = false;
};

/* What the receiver carries alongside a frame's payload (the RTP header
 * extensions), and what it leaves out. */
struct Carry
{
    bool ltr_mark = true;
    int hash_xor = 0;                       /* a damaged hash */
    int ltrp_ref_index = -1;                /* another LTR named than the sender's */
    int drop = -1;                          /* a packet lost on the way */
};

/* Frame options asking for the frame hash. */
pjmedia_vid_encode_opt hashed();

class VpxRoundTripTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        prev_fmt_ = pjmedia_video_format_mgr_instance();
        pjmedia_video_format_mgr_set_instance(nullptr);
        ASSERT_EQ(pjmedia_video_format_mgr_create(pool("fmt"), 32, 0, &fmt_mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_mgr_create(pool("evt"), 0, &evt_mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool("mgr"), &mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_vpx_init(mgr_, &cp_.factory), PJ_SUCCESS);
        inited_ = true;
    }
    void TearDown() override
    {
        release_codecs();
        if (inited_) {
            EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
        }
        if (mgr_)
            pjmedia_vid_codec_mgr_destroy(mgr_);
        if (evt_mgr_)
            pjmedia_event_mgr_destroy(evt_mgr_);
        if (fmt_mgr_)
            pjmedia_video_format_mgr_destroy(fmt_mgr_);
        pjmedia_video_format_mgr_set_instance(prev_fmt_);
        EngineTest::TearDown();
    }

    /* Closes and gives back every codec opened so far. */
    void release_codecs()
    {
        for (pjmedia_vid_codec *c : codecs_) {
            EXPECT_EQ(pjmedia_vid_codec_close(c), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, c), PJ_SUCCESS);
        }
        codecs_.clear();
    }

    /* Frames t up to end go through as plain inter frames, shown right;
     * t ends at end. */
    void expect_inter_run(pjmedia_vid_codec *enc, pjmedia_vid_codec *dec, const Ends &s,
                          int &t, int end)
    {
        for (; t < end; ++t) {
            SCOPED_TRACE("frame " + std::to_string(t));
            const Raw pic = raw_pattern(s.w, s.h, t);
            const Sent sent = send(enc, pic, hashed());
            ASSERT_EQ(sent.status, PJ_SUCCESS);
            EXPECT_FALSE(sent.key);
            pjmedia_frame out;
            ASSERT_EQ(receive(dec, sent, &out), PJ_SUCCESS);
            EXPECT_GT(psnr_of(out, pic), kPsnrFloor);
        }
    }

    /* The parameter a stream would open with: the server's values are the
     * library's own defaults where they matter for rate control. */
    pjmedia_vid_codec_param make_param(pjmedia_dir dir, const Ends &s)
    {
        const pjmedia_vid_codec_info *info = nullptr;
        pjmedia_vid_codec_param p;
        std::memset(&p, 0, sizeof(p));
        EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, RTP_PT_VP8, dir, 0, &info),
                  PJ_SUCCESS);
        if (!info)
            return p;
        EXPECT_EQ(pjmedia_vid_codec_mgr_get_default_param(mgr_, info, &p), PJ_SUCCESS);
        vpx_codec_enc_cfg_t lib;
        EXPECT_EQ(vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &lib, 0), VPX_CODEC_OK);

        const unsigned kbps = s.kbps ? s.kbps : (s.w * s.h * s.fps / 10000 + 99) / 100 * 100;
        pjmedia_video_format_detail &v = p.enc_fmt.det.vid;
        v.size.w = s.w;
        v.size.h = s.h;
        v.fps.num = (int)s.fps;
        v.fps.denum = 1;
        v.avg_bps = v.max_bps = kbps * 1000;
        v.keyframe_interval = 60;           /* seconds: no periodic key frame in a test */
        p.dec_fmt.det.vid.size = v.size;
        p.dec_fmt.det.vid.fps = v.fps;
        p.enc_mtu = kMtu;
        p.cpu_cores = 1;

        vid_encoder_params_t &e = p.encoder_param;
        e.vpx_cpu = -6;
        e.vpx_g_lag_in_frames = 0;
        e.vpx_min_qp = (pj_int32_t)lib.rc_min_quantizer;
        e.vpx_max_qp = (pj_int32_t)lib.rc_max_quantizer;
        e.vpx_rc_undershoot_pct = (pj_int32_t)lib.rc_undershoot_pct;
        e.vpx_rc_overshoot_pct = (pj_int32_t)lib.rc_overshoot_pct;
        e.vpx_rc_buf_sz = (pj_int32_t)lib.rc_buf_sz;
        e.vpx_rc_buf_initial_sz = (pj_int32_t)lib.rc_buf_initial_sz;
        e.vpx_rc_buf_optimal_sz = (pj_int32_t)lib.rc_buf_optimal_sz;
        e.vpx_noise_sensitivity = 0;
        e.vpx_temporal_mode = (pj_int8_t)s.temporal_mode;
        e.vpx_max_width = 1280;
        e.vpx_max_height = 720;
        e.vpx_roi_delta_lf = e.vpx_bg_delta_lf = NAN;
        e.vpx_roi_delta_qp = e.vpx_bg_delta_qp = NAN;
        e.ltr_pool_ring_buf_max_frames = 2;
        e.enable_ltr_size_fix = 1;
        p.decoder_param.vpx_max_width = 1280;
        p.decoder_param.vpx_max_height = 720;
        p.decoder_param.ltr_pool_hold_list_max_frames = 2;

        p.common_param.enable_ltr_pool = s.ltr_pool;
        p.common_param.ltr_frame_max_width = s.ltr_max_width;
        p.common_param.ltrp_setting = s.ltrp_setting;
        p.common_param.enable_all_ltrp = s.ltr_pool;   /* the encoder's hold list of 1 */
        p.common_param.allow_ltrp_for_size_mismatch = s.allow_size_mismatch;
        p.common_param.clear_ltr_pool_after_keyframe = s.clear_after_key;
        p.common_param.use_default_frame_context_for_ltrp = s.default_context;
        return p;
    }

    /* An open instance; the encoder then gets the real size through
     * modify, as the stream does right after open. */
    pjmedia_vid_codec *open(pjmedia_dir dir, const Ends &s)
    {
        pjmedia_vid_codec_param p = make_param(dir, s);
        const pjmedia_vid_codec_info *info = nullptr;
        if (pjmedia_vid_codec_mgr_get_codec_info(mgr_, RTP_PT_VP8, dir, 0, &info) != 0)
            return nullptr;
        pjmedia_vid_codec *c = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, info, &c), PJ_SUCCESS);
        if (!c)
            return nullptr;
        codecs_.push_back(c);
        EXPECT_EQ(pjmedia_vid_codec_init(c, pool("codec")), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
        if (dir == PJMEDIA_DIR_ENCODING) {
            pjmedia_vid_codec_param m = make_param(dir, s);
            EXPECT_EQ(pjmedia_vid_codec_modify(c, &m), PJ_SUCCESS);
        }
        return c;
    }

    static ko_vpx_codec *vpx_of(pjmedia_vid_codec *c)
    {
        return static_cast<ko_vpx_codec *>(c->codec_data);
    }

    /* Encodes one raw picture: every output until has_more is clear. */
    Sent send(pjmedia_vid_codec *enc, const Raw &pic, pjmedia_vid_encode_opt opt,
              const pjmedia_frame *request = nullptr)
    {
        Sent s;
        pjmedia_frame in;
        std::memset(&in, 0, sizeof(in));
        if (request)
            in = *request;
        in.type = PJMEDIA_FRAME_TYPE_VIDEO;
        in.buf = const_cast<pj_uint8_t *>(pic.bytes.data());
        in.size = in.capacity = pic.bytes.size();
        in.timestamp.u64 = ts_;
        in.ltr_rtp_id = seq_;           /* the first packet's sequence number */
        s.first_seq = seq_;
        s.timestamp = (pj_uint32_t)ts_;
        ts_ += 90000 / 30;

        std::vector<pj_uint8_t> buf(kMtu + 200);
        pjmedia_frame out;
        std::memset(&out, 0, sizeof(out));
        out.buf = buf.data();
        out.capacity = buf.size();
        out.psnr = NAN;
        pj_bool_t more = PJ_FALSE;
        s.status = pjmedia_vid_codec_encode_begin(enc, &opt, &in, (unsigned)buf.size(), &out,
                                                  &more);
        s.info = out;
        for (int guard = 0; s.status == PJ_SUCCESS; ++guard) {
            if (out.size > 0) {
                EXPECT_LE(out.size, kMtu);
                const pj_uint8_t *b = buf.data();
                s.packets.emplace_back(b, b + out.size);
                s.bit_info.push_back(out.bit_info);
                s.bytes += out.size;
                s.key |= (out.bit_info & PJMEDIA_VID_FRM_KEYFRAME) &&
                         !(out.bit_info & PJMEDIA_VID_FRM_LTRP);
                s.golden |= (out.bit_info & PJMEDIA_VID_FRM_GOLDEN) != 0;
                ++seq_;
            }
            if (out.has_frame_hash && !s.has_hash) {
                s.has_hash = true;
                s.hash = out.frame_hash;
            }
            if (!more || guard > 1000)
                break;
            out.buf = buf.data();
            out.capacity = buf.size();
            s.status = pjmedia_vid_codec_encode_more(enc, (unsigned)buf.size(), &out, &more);
        }
        /* Fields the encoder may set in encode_more (the LTR mark after a
         * key frame with the pool cleared). */
        s.info.ltr_marked = out.ltr_marked;
        s.info.ltr_index = out.ltr_index;
        s.psnr = out.psnr;
        if (s.golden) {
            pj_uint8_t idx = 0;
            if (pjmedia_vid_codec_get_reference_index(enc, PJMEDIA_DIR_ENCODING, &idx) ==
                PJ_SUCCESS) {
                s.ref_index = idx;
                s.has_ref_index = true;
            }
        }
        return s;
    }

    /* The receiver: parses each packet, builds the packets as the stream
     * hands them over and decodes. The picture lands in picture_. */
    pj_status_t receive(pjmedia_vid_codec *dec, const Sent &s, pjmedia_frame *out,
                        const Carry &carry = Carry())
    {
        std::vector<std::vector<pj_uint8_t>> data = s.packets;
        std::vector<size_t> kept;       /* the packets that arrive, by their place */
        for (size_t i = 0; i < data.size(); ++i)
            if ((int)i != carry.drop)
                kept.push_back(i);
        std::vector<pjmedia_frame> pk(kept.size());
        for (size_t k = 0; k < kept.size(); ++k) {
            const size_t i = kept[k];
            pjmedia_vid_frame_info fi;
            std::memset(&fi, 0, sizeof(fi));
            EXPECT_EQ(pjmedia_vid_codec_get_frame_info(dec, RTP_PT_VP8, data[i].data(),
                                                       data[i].size(), &fi),
                      PJ_SUCCESS);
            EXPECT_EQ(fi.flags & PJMEDIA_VID_FRM_INFO_START_OF_PARTITION ? 1 : 0,
                      i == 0 ? 1 : 0)
                << "packet " << i;
            EXPECT_LT(fi.desc_len, data[i].size());
            if (fi.flags & PJMEDIA_VID_FRM_INFO_HAS_TID) {
                EXPECT_EQ((unsigned)fi.tid,
                          (s.bit_info[i] & PJMEDIA_VID_FRM_TL_MASK) >> PJMEDIA_VID_FRM_TL_SHIFT)
                    << "packet " << i;
            }
            pjmedia_frame &p = pk[k];
            std::memset(&p, 0, sizeof(p));
            p.type = PJMEDIA_FRAME_TYPE_VIDEO;
            p.buf = data[i].data();
            p.size = p.capacity = data[i].size();
            p.payload_offset = fi.desc_len;
            p.timestamp.u64 = s.timestamp;
            p.rtp_seq = (pj_uint16_t)(s.first_seq + i);
            /* The golden and LTRP marks ride in a header extension, the key
             * bit follows the payload. The stream itself marks an LTRP as
             * LTRP and key frame, and keeps that key bit. */
            p.bit_info = s.bit_info[i] & (PJMEDIA_VID_FRM_GOLDEN | PJMEDIA_VID_FRM_LTRP);
            if (stream_marks_ && (p.bit_info & PJMEDIA_VID_FRM_LTRP))
                p.bit_info |= PJMEDIA_VID_FRM_KEYFRAME;
            if (fi.key_frame)
                p.bit_info |= PJMEDIA_VID_FRM_KEYFRAME;
            if (k == 0)
                key_seen_ = fi.key_frame != 0;
            if (s.has_hash) {
                p.has_frame_hash = 1;
                p.frame_hash = (pj_uint16_t)(s.hash ^ carry.hash_xor);
            }
            if (s.has_ref_index) {
                p.has_ext_tag = p.has_ref_index = 1;
                p.ext_tag = p.ref_index = s.ref_index;
            }
            if (carry.ltr_mark && marks_) {
                p.ltr_marked = 1;
                p.ltr_index = mark_index_;
            }
            p.is_ltrp = s.info.is_ltrp;
            p.ltrp_ref_index = carry.ltrp_ref_index >= 0 ? (pj_uint8_t)carry.ltrp_ref_index
                                                         : s.info.ltrp_ref_index;
            p.ltrp_ref_rtp_id = s.info.ltrp_ref_rtp_id;
        }
        picture_.assign(1280 * 720 * 3 / 2 + 64, 0);
        std::memset(out, 0, sizeof(*out));
        out->buf = picture_.data();
        out->capacity = picture_.size();
        return pjmedia_vid_codec_decode(dec, pk.size(), pk.data(), (unsigned)picture_.size(),
                                        out);
    }

    /* PSNR of a decoded picture against the source it came from, over
     * all three planes or the luma only. */
    double psnr_of(const pjmedia_frame &out, const Raw &src, bool luma = false)
    {
        if (out.type != PJMEDIA_FRAME_TYPE_VIDEO || out.width == 0 || out.height == 0)
            return -1;
        ko_test::I420 got(out.width, out.height);
        if (out.size != got.bytes.size())
            return -2;
        std::memcpy(got.bytes.data(), out.buf, out.size);
        const ko_test::I420 want = crop(src, out.width, out.height);
        if (luma)
            return ko_test::psnr(got.y(), want.y(), (size_t)got.w * got.h);
        return ko_test::psnr(got, want);
    }

    /* Fills every free block of an LTR pool, and the room behind the
     * picture of every used one, with the canary. */
    static void plant(ko_ltr_frame_pool *ltr) { walk(ltr, true); }
    /* Bytes of the canary that are gone. */
    static size_t trampled(ko_ltr_frame_pool *ltr) { return walk(ltr, false); }

    static size_t walk(ko_ltr_frame_pool *ltr, bool fill)
    {
        const fixed_block_pool *fbp = ltr->blocks;
        size_t bad = 0;
        for (pj_uint32_t b = 0; b < fbp->block_count; ++b) {
            pj_uint8_t *block = fbp->base + (size_t)b * fbp->block_size;
            size_t from = kBlockLinkBytes;
            for (size_t i = 0; i < ltr->ring_size + ltr->hold_size; ++i) {
                const ko_ltr_frame &f = i < ltr->ring_size ? ltr->ring[i]
                                                           : ltr->hold[i - ltr->ring_size];
                pj_size_t used = 0;
                if (f.block == block &&
                    ko_ltr_frame_bytes(f.picture.width, f.picture.height, &used) == 0)
                    from = used > from ? used : from;
            }
            for (size_t i = from; i < fbp->block_size; ++i) {
                if (fill)
                    block[i] = kCanary;
                else if (block[i] != kCanary)
                    ++bad;
            }
        }
        return bad;
    }

    pjmedia_video_format_mgr *prev_fmt_ = nullptr;
    pjmedia_video_format_mgr *fmt_mgr_ = nullptr;
    pjmedia_event_mgr *evt_mgr_ = nullptr;
    pjmedia_vid_codec_mgr *mgr_ = nullptr;
    bool inited_ = false;
    std::vector<pjmedia_vid_codec *> codecs_;
    std::vector<pj_uint8_t> picture_;
    pj_uint64_t ts_ = 0;
    pj_uint16_t seq_ = 1000;
    /* The receiver marks the frame it gets as the LTR mark_index_. */
    bool marks_ = false;
    pj_uint8_t mark_index_ = 0;
    /* Packets flagged as the video stream flags them (an LTRP also key). */
    bool stream_marks_ = false;
    bool key_seen_ = false;
};

pjmedia_vid_encode_opt hashed()
{
    pjmedia_vid_encode_opt o;
    std::memset(&o, 0, sizeof(o));
    o.want_frame_hash = PJ_TRUE;
    return o;
}

/* ---- round trip at each size, the LTR pool's blocks watched ------------ */

struct SizeCase
{
    unsigned w, h;              /* coded */
    unsigned out_w, out_h;      /* delivered */
    int ltr_max_width;
    bool stored;                /* its reference copy fits the pool's block */
};

const SizeCase kSizes[] = {
    {640, 480, 640, 480, 640, true},
    {320, 240, 320, 240, 640, true},
    {480, 640, 480, 640, 640, true},    /* exactly one block at 640 */
    {480, 640, 480, 640, 480, false},   /* portrait: taller than 3/4 of the width */
    {360, 360, 360, 360, 360, false},   /* square */
    {1280, 720, 1280, 720, 1280, true},
    {321, 241, 320, 240, 640, true},
    {321, 241, 320, 240, 320, false},   /* aligned to 336: wider than the pool */
};

TEST_F(VpxRoundTripTest, EachSizeComesBackWithItsHashAndTheLtrBlocksStayIntact)
{
    const int kFrames = 16;
    for (const SizeCase &c : kSizes) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " pool " +
                     std::to_string(c.ltr_max_width));
        Ends s;
        s.w = c.w;
        s.h = c.h;
        s.ltr_pool = true;
        s.ltr_max_width = c.ltr_max_width;
        pjmedia_vid_codec *enc = open(PJMEDIA_DIR_ENCODING, s);
        pjmedia_vid_codec *dec = open(PJMEDIA_DIR_DECODING, s);
        ASSERT_TRUE(enc && dec);
        ko_ltr_frame_pool *enc_ltr = vpx_of(enc)->enc_ltr, *dec_ltr = vpx_of(dec)->dec_ltr;
        ASSERT_TRUE(enc_ltr && dec_ltr) << "the LTR pools were not made";
        plant(enc_ltr);
        plant(dec_ltr);

        double psnr_sum = 0;
        int decoded = 0, enc_marked = 0, dec_marked = 0;
        for (int t = 0; t < kFrames; ++t) {
            const Raw pic = raw_pattern(c.w, c.h, t);
            pjmedia_vid_encode_opt o = hashed();
            o.save_ltr = t % 4 == 3;
            o.want_psnr = PJ_TRUE;
            const Sent sent = send(enc, pic, o);
            ASSERT_EQ(sent.status, PJ_SUCCESS) << "frame " << t;
            ASSERT_FALSE(sent.packets.empty()) << "frame " << t;
            ASSERT_TRUE(sent.has_hash) << "frame " << t;
            if (o.save_ltr)
                enc_marked += sent.info.ltr_marked ? 1 : 0;
            else
                EXPECT_FALSE(sent.info.ltr_marked) << "frame " << t;

            /* The receiver marks what the sender asked for, fit or not: the
             * decoder must judge the size itself. */
            marks_ = o.save_ltr;
            mark_index_ = (pj_uint8_t)(t / 4 + 1);
            pjmedia_frame out;
            ASSERT_EQ(receive(dec, sent, &out), PJ_SUCCESS) << "frame " << t;
            EXPECT_EQ(out.width, c.out_w);
            EXPECT_EQ(out.height, c.out_h);
            if (o.save_ltr)
                dec_marked += out.ltr_marked ? 1 : 0;
            /* The picture is the sender's reconstruction (the hashes agree),
             * so the luma PSNR it reports is the one measured here. */
            if (c.w == c.out_w && c.h == c.out_h) {
                EXPECT_NEAR(sent.psnr, psnr_of(out, pic, true), 0.01) << "frame " << t;
            }
            psnr_sum += psnr_of(out, pic);
            ++decoded;
        }
        EXPECT_GT(psnr_sum / decoded, kPsnrFloor);
        const int asked = kFrames / 4;
        EXPECT_EQ(enc_marked, c.stored ? asked : 0);
        EXPECT_EQ(dec_marked, c.stored ? asked : 0);
        if (!c.stored) {
            for (size_t i = 0; i < enc_ltr->ring_size; ++i)
                EXPECT_EQ(enc_ltr->ring[i].block, nullptr) << "encoder slot " << i;
            EXPECT_EQ(dec_ltr->ring[0].block, nullptr);
        }
        EXPECT_EQ(trampled(enc_ltr), 0u) << "encoder pool";
        EXPECT_EQ(trampled(dec_ltr), 0u) << "decoder pool";

        release_codecs();
    }
}

/* ---- loss ---------------------------------------------------------------- */

/* Both ways of carrying the entropy context with an LTR, the pools
 * emptied at each key frame (the store then comes with the frame packet),
 * and the packets flagged as the video stream flags them. */
struct LtrCase
{
    bool clear_after_key;
    bool default_context;
    bool stream_marks;
};

TEST_F(VpxRoundTripTest, LostFrameIsCaughtByHashAndRepairedFromTheHeldLtr)
{
    const LtrCase cases[] = {{false, false, false}, {true, false, false},
                             {false, true, false},  {false, false, true},
                             {true, false, true}};
    for (const LtrCase &c : cases) {
        SCOPED_TRACE(std::string("clear after key ") + (c.clear_after_key ? "on" : "off") +
                     ", default context " + (c.default_context ? "on" : "off") +
                     ", stream marks " + (c.stream_marks ? "on" : "off"));
        stream_marks_ = c.stream_marks;
        Ends s;
        s.ltr_pool = true;
        s.clear_after_key = c.clear_after_key;
        s.default_context = c.default_context;
        pjmedia_vid_codec *enc = open(PJMEDIA_DIR_ENCODING, s);
        pjmedia_vid_codec *dec = open(PJMEDIA_DIR_DECODING, s);
        ASSERT_TRUE(enc && dec);

        const int kMark = 4, kLost = 8;
        pjmedia_frame out;
        pj_uint8_t ltr_index = 0;
        int t = 0;
        for (; t < kLost; ++t) {
            const Raw pic = raw_pattern(s.w, s.h, t);
            pjmedia_vid_encode_opt o = hashed();
            o.save_ltr = t == kMark;
            const Sent sent = send(enc, pic, o);
            ASSERT_EQ(sent.status, PJ_SUCCESS);
            EXPECT_EQ(sent.key, t == 0) << "frame " << t;
            marks_ = o.save_ltr && sent.info.ltr_marked;
            mark_index_ = sent.info.ltr_index;
            if (o.save_ltr) {
                ASSERT_TRUE(sent.info.ltr_marked);
                ltr_index = sent.info.ltr_index;
            }
            ASSERT_EQ(receive(dec, sent, &out), PJ_SUCCESS) << "frame " << t;
            EXPECT_GT(psnr_of(out, pic), kPsnrFloor) << "frame " << t;
            if (o.save_ltr) {
                EXPECT_TRUE(out.ltr_marked);
            }
        }
        marks_ = false;

        /* Twice: the held LTR outlives the repair it served. */
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            /* The receiver keeps its LTR before naming it to the sender. */
            pj_uint16_t rtp_id = 0;
            ASSERT_EQ(pjmedia_vid_codec_hold_ltr(dec, ltr_index, &rtp_id), PJ_SUCCESS);

            /* Frame kLost never arrives; the next is coded from it. */
            ASSERT_EQ(send(enc, raw_pattern(s.w, s.h, t++), hashed()).status, PJ_SUCCESS);
            {
                const Raw pic = raw_pattern(s.w, s.h, t++);
                const Sent sent = send(enc, pic, hashed());
                ASSERT_EQ(sent.status, PJ_SUCCESS);
                EXPECT_EQ(receive(dec, sent, &out), PJMEDIA_CODEC_EFRAMEHASH);
                EXPECT_FALSE(out.type == PJMEDIA_FRAME_TYPE_VIDEO && out.size > 0 &&
                             psnr_of(out, pic) < kPsnrFloor)
                    << "a wrong picture was delivered as good";
            }

            /* The receiver's request reaches the sender, which finds the LTR usable
             * and codes the next frame from it. */
            ASSERT_EQ(pjmedia_vid_codec_ack_reference_frame(enc, PJMEDIA_DIR_ENCODING, ltr_index,
                                                            rtp_id),
                      PJ_SUCCESS);
            pj_bool_t has_request = PJ_FALSE, usable = PJ_FALSE;
            pj_uint8_t req_index = 0;
            pj_uint16_t req_rtp_id = 0;
            ASSERT_EQ(pjmedia_vid_codec_get_reference_frame(enc, &has_request, &req_index,
                                                            &req_rtp_id, &usable),
                      PJ_SUCCESS);
            ASSERT_TRUE(has_request);
            EXPECT_TRUE(usable);
            EXPECT_EQ(req_index, ltr_index);
            EXPECT_EQ(req_rtp_id, rtp_id);
            EXPECT_TRUE(pjmedia_vid_codec_is_ltr_usable(enc, req_index, req_rtp_id));

            pjmedia_frame request;
            std::memset(&request, 0, sizeof(request));
            request.is_ltrp = 1;
            request.ltrp_ref_index = req_index;
            request.ltrp_ref_rtp_id = req_rtp_id;
            {
                const Raw pic = raw_pattern(s.w, s.h, t++);
                const Sent sent = send(enc, pic, hashed(), &request);
                ASSERT_EQ(sent.status, PJ_SUCCESS);
                EXPECT_TRUE(sent.info.is_ltrp);
                EXPECT_FALSE(sent.info.ltrp_fallback);
                EXPECT_EQ(sent.info.ltrp_ref_index, ltr_index);
                EXPECT_FALSE(sent.key);
                ASSERT_EQ(receive(dec, sent, &out), PJ_SUCCESS);
                EXPECT_FALSE(key_seen_) << "the repair was a key frame";
                EXPECT_GT(psnr_of(out, pic), kPsnrFloor);
            }
            expect_inter_run(enc, dec, s, t, t + 5);
        }

        release_codecs();
    }
}

TEST_F(VpxRoundTripTest, LostFrameIsRepairedFromTheAcknowledgedGoldenWithThePoolOff)
{
    for (bool stream_marks : {false, true}) {
        SCOPED_TRACE(std::string("stream marks ") + (stream_marks ? "on" : "off"));
        stream_marks_ = stream_marks;
        Ends s;
        s.ltrp_setting = 1;
        pjmedia_vid_codec *enc = open(PJMEDIA_DIR_ENCODING, s);
        pjmedia_vid_codec *dec = open(PJMEDIA_DIR_DECODING, s);
        ASSERT_TRUE(enc && dec);

        const int kGolden = 4, kLost = 8, kEnd = 20;
        pjmedia_frame out;
        int t = 0;
        bool acked = false;
        for (; t < kLost; ++t) {
            const Raw pic = raw_pattern(s.w, s.h, t);
            pjmedia_vid_encode_opt o = hashed();
            o.force_golden = t == kGolden;
            const Sent sent = send(enc, pic, o);
            ASSERT_EQ(sent.status, PJ_SUCCESS);
            if (t == kGolden) {
                ASSERT_TRUE(sent.golden);
                ASSERT_TRUE(sent.has_ref_index) << "no encoding reference after a golden frame";
            }
            ASSERT_EQ(receive(dec, sent, &out), PJ_SUCCESS) << "frame " << t;
            EXPECT_GT(psnr_of(out, pic), kPsnrFloor) << "frame " << t;
            /* The receiver reports the golden reference it has; the sender
             * takes it as acknowledged. */
            pj_uint8_t idx = 0;
            if (pjmedia_vid_codec_get_reference_index(dec, PJMEDIA_DIR_DECODING, &idx) ==
                PJ_SUCCESS) {
                EXPECT_EQ(pjmedia_vid_codec_ack_reference_frame(enc, PJMEDIA_DIR_ENCODING, idx, 0),
                          PJ_SUCCESS);
                acked |= t >= kGolden && sent.has_ref_index && idx == sent.ref_index;
            }
        }
        ASSERT_TRUE(acked) << "the golden frame's reference never went back to the sender";

        ASSERT_EQ(send(enc, raw_pattern(s.w, s.h, t++), hashed()).status, PJ_SUCCESS);
        {
            const Raw pic = raw_pattern(s.w, s.h, t++);
            const Sent sent = send(enc, pic, hashed());
            EXPECT_EQ(receive(dec, sent, &out), PJMEDIA_CODEC_EFRAMEHASH);
        }

        /* The receiver asks for recovery; the sender codes from the golden. */
        EXPECT_EQ(pjmedia_vid_codec_request_keyframe(enc, PJMEDIA_VID_KEYFRAME_REASON_RECOVERY),
                  PJ_SUCCESS);
        {
            const Raw pic = raw_pattern(s.w, s.h, t++);
            const Sent sent = send(enc, pic, hashed());
            ASSERT_EQ(sent.status, PJ_SUCCESS);
            EXPECT_TRUE(sent.info.is_ltrp) << "recovery was not coded from the golden";
            EXPECT_FALSE(sent.key);
            ASSERT_EQ(receive(dec, sent, &out), PJ_SUCCESS);
            EXPECT_FALSE(key_seen_);
            EXPECT_GT(psnr_of(out, pic), kPsnrFloor);
        }
        expect_inter_run(enc, dec, s, t, kEnd);

        release_codecs();
    }
}

TEST_F(VpxRoundTripTest, DamagedHashIsCaughtAndLtrpFromAnLtrTheDecoderLacksFails)
{
    Ends s;
    s.ltr_pool = true;
    pjmedia_vid_codec *enc = open(PJMEDIA_DIR_ENCODING, s);
    pjmedia_vid_codec *dec = open(PJMEDIA_DIR_DECODING, s);
    ASSERT_TRUE(enc && dec);

    /* LTRs at frames 2 and 4; the mark of frame 4 is lost on the way, so
     * only the sender has that one. */
    pjmedia_frame out;
    pj_uint8_t missing = 0;
    pj_uint16_t missing_rtp_id = 0;
    int t = 0;
    for (; t < 6; ++t) {
        const Raw pic = raw_pattern(s.w, s.h, t);
        pjmedia_vid_encode_opt o = hashed();
        o.save_ltr = t == 2 || t == 4;
        const Sent sent = send(enc, pic, o);
        ASSERT_EQ(sent.status, PJ_SUCCESS);
        if (o.save_ltr) {
            ASSERT_TRUE(sent.info.ltr_marked) << "frame " << t;
        }
        marks_ = o.save_ltr;
        mark_index_ = sent.info.ltr_index;
        Carry carry;
        carry.ltr_mark = t != 4;
        if (t == 4) {
            missing = sent.info.ltr_index;
            missing_rtp_id = sent.info.ltr_rtp_id;
        }
        ASSERT_EQ(receive(dec, sent, &out, carry), PJ_SUCCESS) << "frame " << t;
    }
    marks_ = false;

    /* One flipped hash bit: the picture is right, the hash is not. */
    {
        Carry carry;
        carry.hash_xor = 0x0100;
        const Sent sent = send(enc, raw_pattern(s.w, s.h, t++), hashed());
        EXPECT_EQ(receive(dec, sent, &out, carry), PJMEDIA_CODEC_EFRAMEHASH);
    }

    pjmedia_frame request;
    std::memset(&request, 0, sizeof(request));
    request.is_ltrp = 1;
    request.ltrp_ref_index = missing;
    request.ltrp_ref_rtp_id = missing_rtp_id;
    const Sent sent = send(enc, raw_pattern(s.w, s.h, t++), hashed(), &request);
    ASSERT_EQ(sent.status, PJ_SUCCESS);
    if (!sent.info.is_ltrp) {
        ADD_FAILURE() << "the sender did not code an LTRP from LTR " << (int)missing;
        return;
    }
    EXPECT_EQ(receive(dec, sent, &out), PJMEDIA_CODEC_EFAILEDLTRP);
    EXPECT_TRUE(out.ltr_missing);

    /* Both refusals count as errors, the six good frames as frames. */
    pjmedia_vid_codec_stat st;
    std::memset(&st, 0, sizeof(st));
    ASSERT_EQ(pjmedia_vid_codec_get_stat(dec, PJMEDIA_DIR_DECODING, &st), PJ_SUCCESS);
    EXPECT_EQ(st.dec.frame_cnt, 6u);
    EXPECT_EQ(st.dec.err_cnt, 2u);
}

/* A picture of another size never becomes the reference: the library
 * copies an LTR's rows into the reference buffers without a size check,
 * so a larger one would write past them. Even with the size switch that
 * accepts a mismatch, the sender codes a key frame and pauses its LTRPs,
 * and the receiver refuses the LTRP. */
struct ResizeCase
{
    unsigned w0, h0, w1, h1;
};

TEST_F(VpxRoundTripTest, LtrOfAnotherSizeIsNeverRestoredEvenWhenMismatchIsAllowed)
{
    const ResizeCase cases[] = {{640, 480, 320, 240}, {320, 240, 640, 480}};
    for (const ResizeCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.w0) + "x" + std::to_string(c.h0) + " to " +
                     std::to_string(c.w1) + "x" + std::to_string(c.h1));
        Ends s;
        s.w = c.w0;
        s.h = c.h0;
        s.kbps = 1500;
        s.ltr_pool = true;
        s.allow_size_mismatch = true;
        pjmedia_vid_codec *enc = open(PJMEDIA_DIR_ENCODING, s);
        pjmedia_vid_codec *dec = open(PJMEDIA_DIR_DECODING, s);
        ASSERT_TRUE(enc && dec);

        /* LTR old at the first size, held by the receiver; LTR now at the
         * second. */
        pjmedia_frame out;
        pj_uint8_t old_index = 0, now_index = 0;
        pj_uint16_t old_rtp_id = 0, now_rtp_id = 0;
        int t = 0;
        for (; t < 8; ++t) {
            if (t == 4) {
                Ends r = s;
                r.w = c.w1;
                r.h = c.h1;
                pjmedia_vid_codec_param p = make_param(PJMEDIA_DIR_ENCODING, r);
                ASSERT_EQ(pjmedia_vid_codec_modify(enc, &p), PJ_SUCCESS);
                s = r;
            }
            const Raw pic = raw_pattern(s.w, s.h, t);
            pjmedia_vid_encode_opt o = hashed();
            o.save_ltr = t == 2 || t == 6;
            const Sent sent = send(enc, pic, o);
            ASSERT_EQ(sent.status, PJ_SUCCESS) << "frame " << t;
            if (o.save_ltr) {
                ASSERT_TRUE(sent.info.ltr_marked) << "frame " << t;
                (t == 2 ? old_index : now_index) = sent.info.ltr_index;
                (t == 2 ? old_rtp_id : now_rtp_id) = sent.info.ltr_rtp_id;
            }
            marks_ = o.save_ltr;
            mark_index_ = sent.info.ltr_index;
            ASSERT_EQ(receive(dec, sent, &out), PJ_SUCCESS) << "frame " << t;
            EXPECT_GT(psnr_of(out, pic), kPsnrFloor) << "frame " << t;
            if (t == 2) {
                pj_uint16_t held = 0;
                ASSERT_EQ(pjmedia_vid_codec_hold_ltr(dec, old_index, &held), PJ_SUCCESS);
                EXPECT_EQ(held, old_rtp_id);
            }
        }
        marks_ = false;
        EXPECT_FALSE(pjmedia_vid_codec_is_ltr_usable(enc, old_index, old_rtp_id));
        EXPECT_TRUE(pjmedia_vid_codec_is_ltr_usable(enc, now_index, now_rtp_id));

        pjmedia_frame request;
        std::memset(&request, 0, sizeof(request));
        request.is_ltrp = 1;
        request.ltrp_ref_index = old_index;
        request.ltrp_ref_rtp_id = old_rtp_id;
        {
            const Raw pic = raw_pattern(s.w, s.h, t++);
            const Sent sent = send(enc, pic, hashed(), &request);
            ASSERT_EQ(sent.status, PJ_SUCCESS);
            EXPECT_FALSE(sent.info.is_ltrp);
            EXPECT_TRUE(sent.info.ltrp_fallback);
            EXPECT_TRUE(sent.info.pause_all_ltrp);
            EXPECT_TRUE(sent.key);
            ASSERT_EQ(receive(dec, sent, &out), PJ_SUCCESS);
            EXPECT_GT(psnr_of(out, pic), kPsnrFloor);
        }

        /* An LTRP of the current size that names the held LTR of the old
         * size, as a confused peer might. */
        request.ltrp_ref_index = now_index;
        request.ltrp_ref_rtp_id = now_rtp_id;
        {
            const Sent sent = send(enc, raw_pattern(s.w, s.h, t++), hashed(), &request);
            ASSERT_EQ(sent.status, PJ_SUCCESS);
            ASSERT_TRUE(sent.info.is_ltrp);
            Carry carry;
            carry.ltrp_ref_index = old_index;
            EXPECT_EQ(receive(dec, sent, &out, carry), PJMEDIA_CODEC_EFAILEDLTRP);
            EXPECT_FALSE(out.ltr_missing) << "the LTR is there, only of another size";
        }
        {
            const Raw pic = raw_pattern(s.w, s.h, t++);
            const Sent sent = send(enc, pic, hashed(), &request);
            ASSERT_EQ(sent.status, PJ_SUCCESS);
            ASSERT_TRUE(sent.info.is_ltrp);
            ASSERT_EQ(receive(dec, sent, &out), PJ_SUCCESS);
            EXPECT_GT(psnr_of(out, pic), kPsnrFloor);
        }

        release_codecs();
    }
}

/* A packet lost inside a frame: the frame is refused or right, never shown
 * wrong, and a key frame asked of the sender brings the picture back. */
TEST_F(VpxRoundTripTest, FrameMissingAPacketIsNeverShownWrongAndAKeyFrameRepairsIt)
{
    Ends s;
    s.w = 1280;
    s.h = 720;
    s.kbps = 4000;
    pjmedia_vid_codec *enc = open(PJMEDIA_DIR_ENCODING, s);
    pjmedia_vid_codec *dec = open(PJMEDIA_DIR_DECODING, s);
    ASSERT_TRUE(enc && dec);

    pjmedia_frame out;
    int t = 0, refused = 0;
    for (; t < 10; ++t) {
        const Raw pic = raw_pattern(s.w, s.h, t);
        const Sent sent = send(enc, pic, hashed());
        ASSERT_EQ(sent.status, PJ_SUCCESS);
        Carry carry;
        if (t == 3) {
            ASSERT_GE(sent.packets.size(), 2u);
            carry.drop = 1;
        }
        const pj_status_t st = receive(dec, sent, &out, carry);
        if (t < 3) {
            ASSERT_EQ(st, PJ_SUCCESS) << "frame " << t;
        }
        if (st == PJ_SUCCESS)
            EXPECT_GT(psnr_of(out, pic), kPsnrFloor) << "frame " << t << " shown wrong";
        else
            ++refused;
    }
    EXPECT_GT(refused, 0);

    EXPECT_EQ(pjmedia_vid_codec_request_keyframe(enc, PJMEDIA_VID_KEYFRAME_REASON_KEY),
              PJ_SUCCESS);
    for (int n = 0; n < 5; ++n, ++t) {
        const Raw pic = raw_pattern(s.w, s.h, t);
        const Sent sent = send(enc, pic, hashed());
        ASSERT_EQ(sent.status, PJ_SUCCESS);
        EXPECT_EQ(sent.key, n == 0) << "frame " << t;
        ASSERT_EQ(receive(dec, sent, &out), PJ_SUCCESS) << "frame " << t;
        EXPECT_GT(psnr_of(out, pic), kPsnrFloor) << "frame " << t;
    }
}

/* Every layer received: the 5-byte descriptors parse, each packet's layer
 * id is the sender's, and each picture comes back with its hash, frames
 * that update no reference included; the luma PSNR the encoder reports is
 * that of the picture shown, with and without the hash. */
TEST_F(VpxRoundTripTest, EveryTemporalLayerComesBackWithItsHash)
{
    for (int mode : {1, 4})
        for (bool with_hash : {true, false}) {
            SCOPED_TRACE("temporal mode " + std::to_string(mode) +
                         (with_hash ? ", hashed" : ", PSNR only"));
            Ends s;
            s.w = 320;
            s.h = 240;
            s.kbps = 800;
            s.temporal_mode = mode;
            pjmedia_vid_codec *enc = open(PJMEDIA_DIR_ENCODING, s);
            pjmedia_vid_codec *dec = open(PJMEDIA_DIR_DECODING, s);
            ASSERT_TRUE(enc && dec);
            pjmedia_vid_encode_opt o = hashed();
            o.want_frame_hash = with_hash;
            o.want_psnr = PJ_TRUE;
            std::string refused;
            for (int t = 0; t < 12; ++t) {
                const Raw pic = raw_pattern(s.w, s.h, t);
                const Sent sent = send(enc, pic, o);
                ASSERT_EQ(sent.status, PJ_SUCCESS);
                ASSERT_EQ(sent.has_hash, with_hash);
                pjmedia_frame out;
                const pj_status_t st = receive(dec, sent, &out);
                if (st != PJ_SUCCESS) {
                    refused += " " + std::to_string(t) + " (layer " +
                               std::to_string((sent.bit_info[0] & PJMEDIA_VID_FRM_TL_MASK) >>
                                              PJMEDIA_VID_FRM_TL_SHIFT) +
                               ", " + std::to_string(st) + ")";
                    continue;
                }
                EXPECT_GT(psnr_of(out, pic), kPsnrFloor) << "frame " << t;
                EXPECT_NEAR(sent.psnr, psnr_of(out, pic, true), 0.01) << "frame " << t;
            }
            EXPECT_EQ(refused, "") << "frames refused";
            release_codecs();
        }
}

/* A call's three threads at once: the sender encodes, the receiver
 * decodes and holds its LTRs, and the feedback path queries and acks the
 * references and asks for key frames meanwhile. Every frame still comes
 * back right; the thread sanitizer sees the rest. */
TEST_F(VpxRoundTripTest, SenderReceiverAndFeedbackThreadsRunTogether)
{
    Ends s;
    s.w = 320;
    s.h = 240;
    s.kbps = 800;
    s.ltr_pool = true;
    pjmedia_vid_codec *enc = open(PJMEDIA_DIR_ENCODING, s);
    pjmedia_vid_codec *dec = open(PJMEDIA_DIR_DECODING, s);
    ASSERT_TRUE(enc && dec);

    const int kFrames = 40;
    std::atomic<int> received{0};
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<int, Sent>> queue;
    std::atomic<bool> done{false};
    std::atomic<int> held{-1};
    std::atomic<int> held_rtp_id{0};

    std::thread sender([&] {
        for (int t = 0; t < kFrames; ++t) {
            pjmedia_vid_encode_opt o = hashed();
            o.save_ltr = t % 5 == 2;
            Sent sent = send(enc, raw_pattern(s.w, s.h, t), o);
            EXPECT_EQ(sent.status, PJ_SUCCESS) << "frame " << t;
            std::lock_guard<std::mutex> lock(mu);
            queue.emplace_back(t, std::move(sent));
            cv.notify_one();
        }
    });
    std::thread receiver([&] {
        for (int n = 0; n < kFrames; ++n) {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return !queue.empty(); });
            const int t = queue.front().first;
            const Sent sent = std::move(queue.front().second);
            queue.pop_front();
            lock.unlock();
            marks_ = sent.info.ltr_marked != 0;
            mark_index_ = sent.info.ltr_index;
            pjmedia_frame out;
            ASSERT_EQ(receive(dec, sent, &out), PJ_SUCCESS) << "frame " << t;
            EXPECT_GT(psnr_of(out, raw_pattern(s.w, s.h, t)), kPsnrFloor) << "frame " << t;
            pj_uint16_t rtp_id = 0;
            if (out.ltr_marked &&
                pjmedia_vid_codec_hold_ltr(dec, out.ltr_index, &rtp_id) == PJ_SUCCESS) {
                held_rtp_id = rtp_id;
                held = out.ltr_index;
            }
            ++received;
        }
        done = true;
    });
    std::thread feedback([&] {
        int keys_asked = 0;
        while (!done) {
            const int index = held;
            if (index >= 0) {
                const pj_uint8_t i = (pj_uint8_t)index;
                const pj_uint16_t id = (pj_uint16_t)held_rtp_id;
                EXPECT_EQ(pjmedia_vid_codec_ack_reference_frame(enc, PJMEDIA_DIR_ENCODING, i, id),
                          PJ_SUCCESS);
                pj_bool_t has = PJ_FALSE, usable = PJ_FALSE;
                pj_uint8_t ri = 0;
                pj_uint16_t rid = 0;
                EXPECT_EQ(pjmedia_vid_codec_get_reference_frame(enc, &has, &ri, &rid, &usable),
                          PJ_SUCCESS);
                (void)pjmedia_vid_codec_is_ltr_usable(enc, i, id);
            }
            pj_uint8_t idx = 0;
            (void)pjmedia_vid_codec_get_reference_index(dec, PJMEDIA_DIR_DECODING, &idx);
            pjmedia_vid_codec_stat st;
            EXPECT_EQ(pjmedia_vid_codec_get_stat(enc, PJMEDIA_DIR_ENCODING, &st), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_vid_codec_get_stat(dec, PJMEDIA_DIR_DECODING, &st), PJ_SUCCESS);
            if (received >= 10 + 15 * keys_asked && keys_asked < 2) {
                EXPECT_EQ(pjmedia_vid_codec_request_keyframe(enc, PJMEDIA_VID_KEYFRAME_REASON_KEY),
                          PJ_SUCCESS);
                ++keys_asked;
            }
            std::this_thread::yield();
        }
    });
    sender.join();
    receiver.join();
    done = true;
    feedback.join();
    EXPECT_GE(held, 0) << "no LTR was held";
}

/* ---- rate ------------------------------------------------------------------ */

TEST_F(VpxRoundTripTest, HalvedBitrateUnderTemporalLayersHalvesTheCodedRate)
{
    Ends s;
    s.w = 320;
    s.h = 240;
    s.kbps = 800;
    s.temporal_mode = 1;
    pjmedia_vid_codec *enc = open(PJMEDIA_DIR_ENCODING, s);
    ASSERT_TRUE(enc);

    const int kSettle = 30, kMeasure = 60;
    auto bytes_over = [&](int from, int n) {
        size_t total = 0;
        for (int t = from; t < from + n; ++t) {
            const Sent sent = send(enc, raw_pattern(s.w, s.h, t), hashed());
            EXPECT_EQ(sent.status, PJ_SUCCESS);
            total += sent.bytes;
        }
        return (double)total;
    };
    bytes_over(0, kSettle);
    const double before = bytes_over(kSettle, kMeasure);

    Ends half = s;
    half.kbps = s.kbps / 2;
    pjmedia_vid_codec_param p = make_param(PJMEDIA_DIR_ENCODING, half);
    ASSERT_EQ(pjmedia_vid_codec_modify(enc, &p), PJ_SUCCESS);
    bytes_over(kSettle + kMeasure, kSettle);
    const double after = bytes_over(2 * kSettle + kMeasure, kMeasure);

    /* Two seconds at 30 fps: the rate actually spent, near the target. */
    EXPECT_GT(before * 8 / 2, s.kbps * 1000 * 0.6) << "the pattern does not use the rate";
    EXPECT_LT(after, before * 0.7) << "before " << before << " after " << after;
    EXPECT_GT(after, before * 0.3) << "before " << before << " after " << after;
}

} // namespace
