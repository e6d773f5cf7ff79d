/* The engine's VP8 library build: its control numbers, the added controls,
 * per-frame PSNR and hash packets, picture hashes on both sides, and the
 * LAST reference and entropy context carried from one decoder to another. */
#include "ko_test.h"

#include <pjmedia/video/vpx_hash.h>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#ifndef VPX_KO_EXTENSIONS
#error "the engine's VP8 library (cmake/ko_vpx.cmake) is needed, not the stock one"
#endif

#include <cstring>
#include <string>
#include <vector>

/* The library's internal log entry, which the hook serves. */
extern "C" void vpx_internal_log(int level, const char *fmt, ...);

namespace {

/* The library's numbering, as the engine's codec calls it. */
TEST(KoVpxLib, ControlNumbers)
{
    // The entries mix enum values with flag and size constants, so both columns are plain ints.
    // Code that calls a control by number would reach a different control if an insertion shifted
    // the list, hence the literal values.
    struct
    {
        int id;
        int expected;
    } const cases[] = {
        {VP8_SET_REFERENCE, 1},
        {VP8_SET_POSTPROC, 3},
        {VP8E_SET_ROI_MAP, 8},
        {VP8E_SET_CPUUSED, 13},
        {VP8E_SET_NOISE_SENSITIVITY, 15},
        {VP8E_SET_STATIC_THRESHOLD, 17},
        {VP8E_SET_TOKEN_PARTITIONS, 18},
        {VP8E_GET_LAST_QUANTIZER, 19},
        {VP8E_SET_TUNING, 24},
        {VP8E_SET_CQ_LEVEL, 25},
        {VP8E_SET_Q_OFFSET, 26},
        {VP8E_SET_MAX_INTRA_BITRATE_PCT, 27},
        {VP8E_SET_TEMPORAL_LAYER_ID, 31},
        {VP9E_SET_TILE_COLUMNS, 34},
        {VP9E_SET_AQ_MODE, 37},
        {VP9E_SET_NOISE_SENSITIVITY, 39},
        {VP9E_SET_ROW_MT, 56},
        {VP8E_SET_ENTROPY_CONTEXT, 61},
        {VP8E_GET_ENTROPY_CONTEXT, 62},
        {VP8E_COPY_LAST_REF_BORDERED, 63},
        {VP8E_RESET_ENTROPY_CONTEXT, 64},
        {VP8E_SET_ALTREF_TARGET_MODE, 72},
        {VP8D_GET_LAST_REF_UPDATES, 256},
        {VP8D_GET_FRAME_CORRUPTED, 257},
        {VP8D_GET_LAST_REF_USED, 258},
        {VPXD_SET_DECRYPTOR, 259},
        {VPXD_GET_LAST_QUANTIZER, 267},
        {VP8D_SET_ENTROPY_CONTEXT, 268},
        {VP8D_GET_ENTROPY_CONTEXT, 269},
        {VP8D_COPY_LAST_REF_BORDERED, 270},
        {VP8D_RESET_ENTROPY_CONTEXT, 271},
        {VP9D_SET_ROW_MT, 272},
        {VP9D_SET_LOOP_FILTER_OPT, 273},
        {VPX_EFLAG_CALC_PSNR, 0x2000000},
        {VPX_EFLAG_CALC_HASH, 0x4000000},
        {VPX_EFLAG_RECOVERY_FRAME, 0x8000000},
        {VPX_EFLAG_WEIGHTED_RC, 0x10000000},
        {VPX_FRAME_REFRESHED_GOLDEN, 0x20},
        {VPX_CODEC_FRAME_HASH_PKT, 4},
        {VPX_CODEC_USE_FRAME_HASH, 0x80000},
        {(int)sizeof(vp8_entropy_context_t), 1113},
        /* What the codec passes at init: the build's own headers, checked
         * for VPX_KO_EXTENSIONS, keep 1.12's numbers. */
        {VPX_ENCODER_ABI_VERSION, 25},
        {VPX_DECODER_ABI_VERSION, 12},
    };
    // Each c refers into the array itself, so the pointer difference gives the row's index for the
    // failure message.
    for (const auto &c : cases)
        EXPECT_EQ(c.id, c.expected) << "case " << &c - cases;
}

/* A moving picture: a gradient that slides and a block that wanders, so
 * that P-frames carry motion and residue. */
void fill_pattern(vpx_image_t *img, int t)
{
    // Luma is taken modulo 256, so the gradient wraps into bands: at t = 0 the pixel x = 10, y = 4
    // gets 30 + 8 = 38, and each later frame adds 5.
    for (unsigned y = 0; y < img->d_h; ++y) {
        unsigned char *row = img->planes[0] + y * img->stride[0];
        for (unsigned x = 0; x < img->d_w; ++x) {
            int v = (int)((x * 3 + y * 2 + t * 5) & 0xff);
            // The inverted block is 24 by 24 pixels at column t % 13 and row t % 7 of a 24-pixel
            // grid. Frame 5 puts it at x and y 120 to 143. In a small picture some frames have no
            // block, as 176x144 has no grid row 6.
            if (x / 24 == (unsigned)(t % 13) && y / 24 == (unsigned)(t % 7))
                v = 255 - v;
            row[x] = (unsigned char)v;
        }
    }
    // Chroma sizes round up so that odd pictures are filled to the edge: 321x241 has 161x121
    // chroma samples. The values stay within 112 to 143, and p in the sum makes the two planes
    // differ.
    for (int p = 1; p < 3; ++p)
        for (unsigned y = 0; y < (img->d_h + 1) / 2; ++y) {
            unsigned char *row = img->planes[p] + y * img->stride[p];
            for (unsigned x = 0; x < (img->d_w + 1) / 2; ++x)
                row[x] = (unsigned char)(128 + ((x + y * p + t) & 31) - 16);
        }
}

// A copy of one encoder packet that stays usable after the library reuses its own buffers. The
// kind says which other fields were filled; for a PSNR packet they keep their defaults.
struct Packet
{
    int kind;
    // Set for frame packets only, as is the data below; the hash is set for hash packets only.
    unsigned flags = 0;
    std::vector<unsigned char> data;
    pj_uint16_t hash = 0;
};

// Owns one VP8 encoder and the picture it is fed from. Construction doesn't throw on failure, so a
// test checks ok() before it encodes.
class Encoder
{
  public:
    Encoder(int w, int h, int threads, vpx_codec_flags_t init_flags = 0,
            double size_weight = 0, vpx_rc_mode mode = VPX_CBR, double cf_weight = 0,
            double bpm_weight = 0)
    {
        // Fills the whole configuration, so it has to come before the fields set below, which it
        // would otherwise overwrite.
        vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg_, 0);
        cfg_.rc_recovery_size_weight = size_weight;
        cfg_.rc_recovery_cf_weight = cf_weight;
        cfg_.rc_recovery_bpm_weight = bpm_weight;
        cfg_.g_w = (unsigned)w;
        cfg_.g_h = (unsigned)h;
        cfg_.g_threads = (unsigned)threads;
        // In kilobits per second.
        cfg_.rc_target_bitrate = 800;
        // Without lag each call to encode yields its own frame at once, which the tests need when
        // they look for a frame packet after every call.
        cfg_.g_lag_in_frames = 0;
        cfg_.rc_end_usage = mode;
        // With automatic key frames off, frame 0 is the key frame and the later ones are P-frames,
        // so a test can tell a frame's type from its number.
        cfg_.kf_mode = VPX_KF_DISABLED;
        ok_ = vpx_codec_enc_init(&ctx_, vpx_codec_vp8_cx(), &cfg_, init_flags) ==
              VPX_CODEC_OK;
        if (ok_) {
            // A negative value fixes the speed in real-time mode instead of adapting it to
            // measured encoding time. Tests that compare the output of two encoders byte for byte
            // depend on that.
            vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, -6);
            // The value is a power of two's exponent: 2 asks for four token partitions, which
            // gives several threads something to share.
            if (threads > 1)
                vpx_codec_control(&ctx_, VP8E_SET_TOKEN_PARTITIONS, 2);
        }
        // Allocated whether or not the encoder opened, and so freed without a condition in the
        // destructor.
        vpx_img_alloc(&img_, VPX_IMG_FMT_I420, (unsigned)w, (unsigned)h, 16);
    }
    ~Encoder()
    {
        // A context whose init failed holds nothing to destroy.
        if (ok_)
            vpx_codec_destroy(&ctx_);
        vpx_img_free(&img_);
    }
    bool ok() const { return ok_; }
    vpx_codec_ctx_t *ctx() { return &ctx_; }

    /* Encodes pattern frame t and returns its packets in list order, kept
     * until the next call. */
    const std::vector<Packet> &encode(int t, vpx_enc_frame_flags_t flags)
    {
        // The result is a reference to this member, so a pointer that frame_of takes from it stays
        // valid after the statement, but only until the next encode on the same object.
        std::vector<Packet> &out = last_;
        // Cleared before encoding, so a failed call returns an empty list and frame_of answers
        // null rather than finding the previous frame.
        out.clear();
        fill_pattern(&img_, t);
        // The frame number doubles as the timestamp, with a duration of one unit, so callers have
        // to count t upwards on one encoder.
        if (vpx_codec_encode(&ctx_, &img_, t, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK)
            return out;
        // A null iterator starts at the first packet of this call; the library advances it until
        // it returns null.
        vpx_codec_iter_t it = nullptr;
        while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&ctx_, &it)) {
            Packet p;
            p.kind = pkt->kind;
            if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
                p.flags = pkt->data.frame.flags;
                // The buffer belongs to the encoder and is reused by later calls, so the bytes are
                // copied out here.
                const unsigned char *b = (const unsigned char *)pkt->data.frame.buf;
                p.data.assign(b, b + pkt->data.frame.sz);
            } else if (pkt->kind == VPX_CODEC_FRAME_HASH_PKT) {
                p.hash = pkt->data.frame_hash;
            }
            out.push_back(p);
        }
        return out;
    }

  private:
    vpx_codec_enc_cfg_t cfg_;
    vpx_codec_ctx_t ctx_;
    vpx_image_t img_;
    bool ok_ = false;
    std::vector<Packet> last_;
};

// Owns one VP8 decoder. Pictures are drained and dropped: tests look at the result through the
// frame hash and the reference controls instead, using ctx().
class Decoder
{
  public:
    explicit Decoder(int threads = 1, bool postproc = false)
    {
        // Width and height stay zero, as the stream's key frame carries the size.
        vpx_codec_dec_cfg_t cfg = {};
        cfg.threads = (unsigned)threads;
        // Post-processing has to be requested at init; the control below only chooses its filters
        // and strengths.
        ok_ = vpx_codec_dec_init(&ctx_, vpx_codec_vp8_dx(), &cfg,
                                 postproc ? VPX_CODEC_USE_POSTPROC : 0) == VPX_CODEC_OK;
        if (ok_ && postproc) {
            // Deblocking level 4 and noise level 1. These change the picture that is shown, so a
            // hash taken from it would no longer match the encoder's.
            vp8_postproc_cfg_t pp = {VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_ADDNOISE, 4, 1};
            ok_ = vpx_codec_control(&ctx_, VP8_SET_POSTPROC, &pp) == VPX_CODEC_OK;
        }
    }
    ~Decoder()
    {
        if (ok_)
            vpx_codec_destroy(&ctx_);
    }
    bool ok() const { return ok_; }
    vpx_codec_ctx_t *ctx() { return &ctx_; }

    /* Decodes a frame and drains its picture (post-processing runs there). */
    vpx_codec_err_t decode(const std::vector<unsigned char> &frame)
    {
        // The decode result is kept and returned after the drain, so the drain can't hide an
        // error.
        vpx_codec_err_t rc = vpx_codec_decode(&ctx_, frame.data(), (unsigned)frame.size(),
                                              nullptr, 0);
        vpx_codec_iter_t it = nullptr;
        while (vpx_codec_get_frame(&ctx_, &it)) {
        }
        return rc;
    }

  private:
    vpx_codec_ctx_t ctx_;
    bool ok_ = false;
};

// Installs the hash callbacks around each test. They are shared by all codecs in the process, so
// they are removed afterwards; a test may also remove them early, and then the removal here is a
// second one.
class KoVpxLibTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(ko_vpx_hash_install(PJ_TRUE), PJ_SUCCESS); }
    void TearDown() override { ko_vpx_hash_install(PJ_FALSE); }
};

// Returns the first frame packet, or null if there is none. The pointer leads into the list passed
// in, so it lives only as long as that list is unchanged.
const Packet *frame_of(const std::vector<Packet> &pkts)
{
    for (const Packet &p : pkts)
        if (p.kind == VPX_CODEC_CX_FRAME_PKT)
            return &p;
    return nullptr;
}

// Keeps the packets' order, so comparing the result checks both which packets came and in what
// sequence.
std::vector<int> kinds_of(const std::vector<Packet> &pkts)
{
    std::vector<int> k;
    for (const Packet &p : pkts)
        k.push_back(p.kind);
    return k;
}

TEST_F(KoVpxLibTest, PacketOrderPerFrameAndInitFlags)
{
    // Copied to ints because the expected lists hold ints, as kinds_of returns them.
    const int psnr = VPX_CODEC_PSNR_PKT, hash = VPX_CODEC_FRAME_HASH_PKT,
              frame = VPX_CODEC_CX_FRAME_PKT;
    struct
    {
        vpx_codec_flags_t init;
        vpx_enc_frame_flags_t flags;
        std::vector<int> kinds;
    } const cases[] = {
        {0, 0, {frame}},
        {0, VPX_EFLAG_CALC_PSNR, {psnr, frame}},
        {0, VPX_EFLAG_CALC_HASH, {hash, frame}},
        {0, VPX_EFLAG_CALC_PSNR | VPX_EFLAG_CALC_HASH, {psnr, hash, frame}},
        {VPX_CODEC_USE_FRAME_HASH, 0, {hash, frame}},
        {VPX_CODEC_USE_PSNR | VPX_CODEC_USE_FRAME_HASH, 0, {psnr, hash, frame}},
    };
    // Init flags are fixed when the encoder is opened, so each case needs a new one. Asking
    // through init flags or per frame has to give the same order: PSNR, then hash, then frame.
    for (const auto &c : cases) {
        Encoder enc(176, 144, 1, c.init);
        ASSERT_TRUE(enc.ok());
        /* A key frame, then P-frames: the flags hold for each. */
        for (int t = 0; t < 3; ++t)
            EXPECT_EQ(kinds_of(enc.encode(t, c.flags)), c.kinds)
                << "case " << &c - cases << " frame " << t;
    }
}

TEST_F(KoVpxLibTest, HashPacketNeedsCallbacks)
{
    // The encoder opens while the callbacks are still installed. Removing them afterwards is
    // enough to drop the hash packet, and the frame itself still comes out.
    Encoder enc(176, 144, 1);
    ASSERT_TRUE(enc.ok());
    ko_vpx_hash_install(PJ_FALSE);
    EXPECT_EQ(kinds_of(enc.encode(0, VPX_EFLAG_CALC_HASH)),
              std::vector<int>{VPX_CODEC_CX_FRAME_PKT});
}

TEST_F(KoVpxLibTest, GoldenRefreshFlagOnFramePackets)
{
    Encoder enc(176, 144, 1);
    ASSERT_TRUE(enc.ok());
    // All cases run through one encoder in turn, so their order matters: the first has to meet
    // frame 0, since a key frame replaces golden without any flag.
    struct
    {
        vpx_enc_frame_flags_t flags;
        bool golden;
    } const cases[] = {
        {0, true}, /* the key frame */
        {VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF, false},
        {VP8_EFLAG_FORCE_GF, true},
        {VP8_EFLAG_NO_UPD_GF, false},
    };
    int t = 0;
    for (const auto &c : cases) {
        // The index has already moved on by the time the message is built, hence the t - 1 there.
        const Packet *f = frame_of(enc.encode(t++, c.flags));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ((f->flags & VPX_FRAME_REFRESHED_GOLDEN) != 0, c.golden) << "case " << t - 1;
    }
}

TEST_F(KoVpxLibTest, QOffsetAndTargetModeRanges)
{
    Encoder enc(176, 144, 1);
    ASSERT_TRUE(enc.ok());
    // Both ends of each range are tried with the first value beyond them: offsets run from -63 to
    // 63, target modes from 0 to 2.
    struct
    {
        int ctrl;
        int value;
        vpx_codec_err_t rc;
    } const cases[] = {
        {VP8E_SET_Q_OFFSET, 0, VPX_CODEC_OK},     {VP8E_SET_Q_OFFSET, 63, VPX_CODEC_OK},
        {VP8E_SET_Q_OFFSET, -63, VPX_CODEC_OK},   {VP8E_SET_Q_OFFSET, 64, VPX_CODEC_ERROR},
        {VP8E_SET_Q_OFFSET, -64, VPX_CODEC_ERROR}, {VP8E_SET_ALTREF_TARGET_MODE, 0, VPX_CODEC_OK},
        {VP8E_SET_ALTREF_TARGET_MODE, 2, VPX_CODEC_OK},
        {VP8E_SET_ALTREF_TARGET_MODE, 3, VPX_CODEC_ERROR},
        {VP8E_SET_ALTREF_TARGET_MODE, -1, VPX_CODEC_ERROR},
    };
    // The function with the trailing underscore takes the control as a runtime number. The usual
    // macro builds a typed function name from the control's name and can't be used with a table.
    for (const auto &c : cases)
        EXPECT_EQ(vpx_codec_control_(enc.ctx(), c.ctrl, c.value), c.rc)
            << "control " << c.ctrl << " value " << c.value;
}

/* The offset moves a P-frame's Q; a refused value leaves the offset in
 * force. */
TEST_F(KoVpxLibTest, QOffsetRaisesPFrameQ)
{
    // Both encoders get the same frames and settings, so a difference in quantizer can only come
    // from the offset.
    Encoder plain(320, 240, 1), offset(320, 240, 1);
    ASSERT_TRUE(plain.ok() && offset.ok());
    ASSERT_EQ(vpx_codec_control(offset.ctx(), VP8E_SET_Q_OFFSET, 30), VPX_CODEC_OK);
    // If the refused 64 had cleared the offset of 30, the P-frame comparison at the end would
    // fail.
    ASSERT_EQ(vpx_codec_control(offset.ctx(), VP8E_SET_Q_OFFSET, 64), VPX_CODEC_ERROR);
    int q_key[2] = {}, q_p[2] = {};
    Encoder *encs[2] = {&plain, &offset};
    for (int e = 0; e < 2; ++e) {
        ASSERT_NE(frame_of(encs[e]->encode(0, 0)), nullptr);
        // Read between the two encodes, because the control reports just the latest frame. This
        // variant uses the 0 to 63 scale.
        vpx_codec_control(encs[e]->ctx(), VP8E_GET_LAST_QUANTIZER_64, &q_key[e]);
        ASSERT_NE(frame_of(encs[e]->encode(1, 0)), nullptr);
        vpx_codec_control(encs[e]->ctx(), VP8E_GET_LAST_QUANTIZER_64, &q_p[e]);
    }
    EXPECT_EQ(q_key[0], q_key[1]) << "key frames take no offset";
    EXPECT_GT(q_p[1], q_p[0]);
}

/* The image laid out by the bordered copy: its fields, as the frame pool
 * sizes its blocks. */
struct Bordered
{
    // Room for a 32-pixel border on every side and for two quarter-size chroma planes: 320x240
    // needs 384 * 304 * 3 / 2 = 175104 bytes. Sizes have to be passed already rounded up to 16.
    // The 0xee filler gives bytes the copy doesn't write a known value.
    std::vector<unsigned char> data;
    vpx_image_t img = {};
    Bordered(int w, int h) : data((size_t)(w + 64) * (h + 64) * 3 / 2, 0xee)
    {
        // The caller supplies only the memory; the copy control fills in the planes, strides and
        // sizes. They point into data, so any copy of img needs this object to stay alive.
        img.img_data = data.data();
    }
};

/* The CRC over the aligned picture read from a bordered copy of LAST. */
pj_uint16_t hash_of_bordered(const vpx_image_t &img)
{
    // Starts from the hash's initial value and chains row by row, Y then U then V, so borders and
    // stride padding never enter the sum.
    pj_uint16_t v;
    ko_vpx_hash_init(&v);
    for (int p = 0; p < 3; ++p) {
        // Plain halving loses nothing because the aligned sizes are even: 336x256 has 168x128
        // chroma.
        unsigned w = p ? img.d_w / 2 : img.d_w, h = p ? img.d_h / 2 : img.d_h;
        for (unsigned y = 0; y < h; ++y)
            ko_vpx_hash_update(&v, img.planes[p] + y * img.stride[p], w);
    }
    return v;
}

// One picture size with the thread count given to both encoder and decoder.
struct HashCase
{
    int w, h, threads;
};

// Joins the fixture that installs the callbacks with the size and thread parameters.
class KoVpxHashMatch : public KoVpxLibTest, public ::testing::WithParamInterface<HashCase>
{
};

/* Encoder and decoder hash every shown frame alike, the decoder with
 * post-processing on; the hash covers the aligned picture, which the
 * bordered copy of LAST shows. */
TEST_P(KoVpxHashMatch, EveryShownFrame)
{
    const HashCase c = GetParam();
    // Rounds up to whole macroblocks: 321 becomes 336, 241 becomes 256, and 640 stays 640.
    const int aw = (c.w + 15) & ~15, ah = (c.h + 15) & ~15;
    Encoder enc(c.w, c.h, c.threads);
    Decoder dec(c.threads, true);
    ASSERT_TRUE(enc.ok() && dec.ok());
    for (int t = 0; t < 12; ++t) {
        // Asking for PSNR as well puts the hash packet at index 1, which the checks below rely on.
        std::vector<Packet> pkts = enc.encode(t, VPX_EFLAG_CALC_HASH | VPX_EFLAG_CALC_PSNR);
        const Packet *f = frame_of(pkts);
        ASSERT_NE(f, nullptr) << "frame " << t;
        ASSERT_EQ(kinds_of(pkts).size(), 3u);
        ASSERT_EQ(pkts[1].kind, VPX_CODEC_FRAME_HASH_PKT);
        ASSERT_EQ(dec.decode(f->data), VPX_CODEC_OK) << "frame " << t;
        // The decoder reports the hash of the frame just decoded, so it is read before the next
        // decode.
        pj_uint16_t dh = 0;
        ASSERT_EQ(vpx_codec_get_frame_hash(dec.ctx(), &dh), VPX_CODEC_OK);
        EXPECT_EQ(dh, pkts[1].hash) << "frame " << t;

        // No flag here holds LAST back, so after each decode it is the picture just shown and can
        // be hashed independently of the library's own hash.
        Bordered last(aw, ah);
        ASSERT_EQ(vpx_codec_control(dec.ctx(), VP8D_COPY_LAST_REF_BORDERED, &last.img),
                  VPX_CODEC_OK);
        ASSERT_EQ(last.img.d_w, (unsigned)aw);
        ASSERT_EQ(last.img.d_h, (unsigned)ah);
        EXPECT_EQ(hash_of_bordered(last.img), dh) << "frame " << t;
    }
}

// The sizes cover landscape, portrait, a side that isn't a multiple of 16 (360, coded as 368) and
// odd sides, each with one thread and with four.
INSTANTIATE_TEST_SUITE_P(SizesAndThreads, KoVpxHashMatch,
                         ::testing::Values(HashCase{640, 480, 1}, HashCase{640, 480, 4},
                                           HashCase{480, 640, 1}, HashCase{480, 640, 4},
                                           HashCase{360, 360, 1}, HashCase{360, 360, 4},
                                           HashCase{321, 241, 1}, HashCase{321, 241, 4}));

/* A frame that updates no reference (a temporal layer's top frames) skips
 * the encoder's loop filter unless it is hashed: the decoder filters
 * every frame it shows, so the hash must be taken after the filter. */
TEST_F(KoVpxLibTest, FramesThatUpdateNoReferenceHashAsShown)
{
    const vpx_enc_frame_flags_t none =
        VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        Encoder enc(320, 240, threads);
        Decoder dec(threads);
        ASSERT_TRUE(enc.ok() && dec.ok());
        for (int t = 0; t < 12; ++t) {
            // Odd frames update no reference and even ones update normally, so both kinds
            // alternate: 0 is the key frame, 1 updates nothing, 2 moves the references again.
            const vpx_enc_frame_flags_t f = t > 0 && t % 2 ? none : 0;
            std::vector<Packet> pkts = enc.encode(t, VPX_EFLAG_CALC_HASH | f);
            const Packet *frame = frame_of(pkts);
            ASSERT_NE(frame, nullptr) << "frame " << t;
            // Only the hash was asked for, so it comes first. LAST isn't compared here, since odd
            // frames never reach it.
            ASSERT_EQ(pkts[0].kind, VPX_CODEC_FRAME_HASH_PKT);
            ASSERT_EQ(dec.decode(frame->data), VPX_CODEC_OK) << "frame " << t;
            pj_uint16_t dh = 0;
            ASSERT_EQ(vpx_codec_get_frame_hash(dec.ctx(), &dh), VPX_CODEC_OK);
            EXPECT_EQ(dh, pkts[0].hash) << "frame " << t;
        }
    }
}

TEST_F(KoVpxLibTest, DecoderHashErrors)
{
    Decoder dec;
    ASSERT_TRUE(dec.ok());
    pj_uint16_t h = 0;
    // This has to run before the first decode, while there is no frame to report on.
    EXPECT_EQ(vpx_codec_get_frame_hash(dec.ctx(), &h), VPX_CODEC_ERROR) << "before any decode";
    EXPECT_EQ(vpx_codec_get_frame_hash(nullptr, &h), VPX_CODEC_INVALID_PARAM);
    EXPECT_EQ(vpx_codec_get_frame_hash(dec.ctx(), nullptr), VPX_CODEC_INVALID_PARAM);
    // With a null context there is nowhere to store the error; here there is one, so it can be
    // read back.
    EXPECT_EQ(dec.ctx()->err, VPX_CODEC_INVALID_PARAM) << "kept as the context's error";

    Encoder enc(176, 144, 1);
    ASSERT_TRUE(enc.ok());
    const Packet *f = frame_of(enc.encode(0, 0));
    ASSERT_NE(f, nullptr);
    // Removed after the encode and before the decode: the decode still succeeds, and only the
    // request for its hash fails.
    ko_vpx_hash_install(PJ_FALSE);
    ASSERT_EQ(dec.decode(f->data), VPX_CODEC_OK);
    EXPECT_EQ(vpx_codec_get_frame_hash(dec.ctx(), &h), VPX_CODEC_ERROR) << "no callbacks";

    /* The encoder has no decoder entry. */
    EXPECT_EQ(vpx_codec_get_frame_hash(enc.ctx(), &h), VPX_CODEC_ERROR);
}

TEST_F(KoVpxLibTest, NullArgumentsAndNoInstance)
{
    // This decoder gets no data, so a reset is refused with the general error rather than as a bad
    // parameter.
    Decoder fresh;
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(vpx_codec_control_(fresh.ctx(), VP8D_RESET_ENTROPY_CONTEXT), VPX_CODEC_ERROR);

    Encoder enc(176, 144, 1);
    Decoder dec;
    ASSERT_TRUE(enc.ok() && dec.ok());
    // The second decoder is given a real frame first. Without it the controls below could fail for
    // lack of a decoded stream instead of for their null argument.
    const Packet *f = frame_of(enc.encode(0, 0));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(dec.decode(f->data), VPX_CODEC_OK);
    // Row s of ids belongs to ctxs[s]: 0 is the encoder's set of controls, 1 the decoder's.
    vpx_codec_ctx_t *ctxs[2] = {enc.ctx(), dec.ctx()};
    const int ids[2][3] = {
        {VP8E_SET_ENTROPY_CONTEXT, VP8E_GET_ENTROPY_CONTEXT, VP8E_COPY_LAST_REF_BORDERED},
        {VP8D_SET_ENTROPY_CONTEXT, VP8D_GET_ENTROPY_CONTEXT, VP8D_COPY_LAST_REF_BORDERED}};
    for (int s = 0; s < 2; ++s)
        for (int id : ids[s])
            EXPECT_EQ(vpx_codec_control_(ctxs[s], id, (void *)nullptr), VPX_CODEC_INVALID_PARAM)
                << "control " << id;
}

/* RFC 6386's defaults (its sections 11.5, 13.5 and 17.2). */
void expect_default_context(const vp8_entropy_context_t &c, const char *who)
{
    // The fields add up to the size pinned in ControlNumbers: 9 + 4 + 3 + 3 mode probabilities, 4
    // * 8 * 3 * 11 = 1056 coefficient ones and 2 * 19 = 38 for motion vectors make 1113 bytes.
    const unsigned char bmode[9] = {120, 90, 79, 133, 87, 85, 80, 111, 151};
    const unsigned char ymode[4] = {112, 86, 140, 37};
    const unsigned char uvmode[3] = {162, 101, 204};
    const unsigned char submv[3] = {180, 162, 25};
    // Only samples of the coefficient table are checked: the first band after the constant one,
    // and the very last row, which would show a table that was cut short or shifted.
    const unsigned char coef_0_1_0[11] = {253, 136, 254, 255, 228, 219, 128, 128, 128, 128, 128};
    const unsigned char coef_3_7_2[11] = {238, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128};
    const unsigned char mv[2][19] = {
        {162, 128, 225, 146, 172, 147, 214, 39, 156, 128, 129, 132, 75, 145, 178, 206, 239, 254,
         254},
        {164, 128, 204, 170, 119, 235, 140, 230, 228, 128, 130, 130, 74, 148, 180, 203, 236, 254,
         254}};
    EXPECT_EQ(memcmp(c.bmode_prob, bmode, 9), 0) << who;
    EXPECT_EQ(memcmp(c.ymode_prob, ymode, 4), 0) << who;
    EXPECT_EQ(memcmp(c.uv_mode_prob, uvmode, 3), 0) << who;
    EXPECT_EQ(memcmp(c.sub_mv_ref_prob, submv, 3), 0) << who;
    // Block type 0 is luma whose DC is coded elsewhere, so its coefficients start at index 1 and
    // band 0 is never used; its defaults stay at 128.
    for (int i = 0; i < 3; ++i)
        for (int n = 0; n < 11; ++n)
            EXPECT_EQ(c.coef_probs[0][0][i][n], 128) << who;
    EXPECT_EQ(memcmp(c.coef_probs[0][1][0], coef_0_1_0, 11), 0) << who;
    EXPECT_EQ(memcmp(c.coef_probs[3][7][2], coef_3_7_2, 11), 0) << who;
    EXPECT_EQ(memcmp(c.mv_prob, mv, sizeof(mv)), 0) << who;
}

TEST_F(KoVpxLibTest, ResetContextIsTheDefault)
{
    Encoder enc(320, 240, 1);
    Decoder dec;
    ASSERT_TRUE(enc.ok() && dec.ok());
    // Several frames are coded first so that the reset acts on codecs already in use.
    for (int t = 0; t < 6; ++t) {
        const Packet *f = frame_of(enc.encode(t, 0));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(dec.decode(f->data), VPX_CODEC_OK);
    }
    vp8_entropy_context_t e, d;
    /* Scribble first, so a reset that leaves fields alone shows. */
    memset(&e, 0x11, sizeof(e));
    // The same struct is written to both sides, then reused below to receive the encoder's context
    // after the reset.
    ASSERT_EQ(vpx_codec_control(enc.ctx(), VP8E_SET_ENTROPY_CONTEXT, &e), VPX_CODEC_OK);
    ASSERT_EQ(vpx_codec_control(dec.ctx(), VP8D_SET_ENTROPY_CONTEXT, &e), VPX_CODEC_OK);
    ASSERT_EQ(vpx_codec_control_(enc.ctx(), VP8E_RESET_ENTROPY_CONTEXT), VPX_CODEC_OK);
    ASSERT_EQ(vpx_codec_control_(dec.ctx(), VP8D_RESET_ENTROPY_CONTEXT), VPX_CODEC_OK);
    ASSERT_EQ(vpx_codec_control(enc.ctx(), VP8E_GET_ENTROPY_CONTEXT, &e), VPX_CODEC_OK);
    ASSERT_EQ(vpx_codec_control(dec.ctx(), VP8D_GET_ENTROPY_CONTEXT, &d), VPX_CODEC_OK);
    expect_default_context(e, "encoder");
    expect_default_context(d, "decoder");
    // Comparing the whole struct also covers the coefficient rows that the samples above leave
    // out.
    EXPECT_EQ(memcmp(&e, &d, sizeof(e)), 0);
}

/* Decoder b lags behind a by two frames; a's LAST reference and entropy
 * context carried into b make both decode the next frame alike. Decoders
 * given only the reference (d) or nothing (c) decode it otherwise, so
 * each half of the carry-over counts. */
TEST_F(KoVpxLibTest, LastReferenceAndContextCarryOver)
{
    const int w = 320, h = 240;
    Encoder enc(w, h, 1);
    Decoder a, b, c, d;
    ASSERT_TRUE(enc.ok() && a.ok() && b.ok() && c.ok() && d.ok());
    // The bytes are copied because the encoder's packet list is replaced by the next encode, while
    // each decoder needs the frames later.
    std::vector<std::vector<unsigned char>> frames;
    for (int t = 0; t < 4; ++t) {
        /* Only LAST moves, so golden and alt-ref stay the key frame. */
        const Packet *f =
            frame_of(enc.encode(t, t ? VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF : 0));
        ASSERT_NE(f, nullptr);
        frames.push_back(f->data);
    }
    // Decoder a sees frames 0 to 2, the others only the key frame. Frame 3 is held back as the one
    // that shows whether the states match.
    for (int t = 0; t < 3; ++t)
        ASSERT_EQ(a.decode(frames[t]), VPX_CODEC_OK);
    for (Decoder *x : {&b, &c, &d})
        ASSERT_EQ(x->decode(frames[0]), VPX_CODEC_OK);

    // The size is already a multiple of 16, so the reference's size and the picture's are the
    // same.
    Bordered last(w, h);
    ASSERT_EQ(vpx_codec_control(a.ctx(), VP8D_COPY_LAST_REF_BORDERED, &last.img), VPX_CODEC_OK);
    vpx_ref_frame_t ref = {};
    ref.frame_type = VP8_LAST_FRAME;
    // Copies the plane pointers, not the pixels, so last has to outlive both calls that set the
    // reference.
    ref.img = last.img;
    ASSERT_EQ(vpx_codec_control(b.ctx(), VP8_SET_REFERENCE, &ref), VPX_CODEC_OK);
    ASSERT_EQ(vpx_codec_control(d.ctx(), VP8_SET_REFERENCE, &ref), VPX_CODEC_OK);
    vp8_entropy_context_t ca, cb;
    ASSERT_EQ(vpx_codec_control(a.ctx(), VP8D_GET_ENTROPY_CONTEXT, &ca), VPX_CODEC_OK);
    ASSERT_EQ(vpx_codec_control(b.ctx(), VP8D_GET_ENTROPY_CONTEXT, &cb), VPX_CODEC_OK);
    // Had the contexts been equal already, setting b's would prove nothing and d would decode
    // correctly too.
    EXPECT_NE(memcmp(&ca, &cb, sizeof(ca)), 0) << "the frames between left the context alone";
    ASSERT_EQ(vpx_codec_control(b.ctx(), VP8D_SET_ENTROPY_CONTEXT, &ca), VPX_CODEC_OK);

    pj_uint16_t hash[4] = {};
    Decoder *all[4] = {&a, &b, &c, &d};
    // The hashes do the checking here, as c and d decode from a state the frame wasn't coded
    // against. Index 0 is a, the measure for the rest.
    for (int i = 0; i < 4; ++i) {
        all[i]->decode(frames[3]);
        vpx_codec_get_frame_hash(all[i]->ctx(), &hash[i]);
    }
    EXPECT_EQ(hash[1], hash[0]);
    EXPECT_NE(hash[2], hash[0]) << "nothing carried";
    EXPECT_NE(hash[3], hash[0]) << "only the reference carried";
    // Frame 3 updates LAST in both decoders, so this compares the reference that later frames
    // would build on, not just the hash.
    Bordered la(w, h), lb(w, h);
    ASSERT_EQ(vpx_codec_control(a.ctx(), VP8D_COPY_LAST_REF_BORDERED, &la.img), VPX_CODEC_OK);
    ASSERT_EQ(vpx_codec_control(b.ctx(), VP8D_COPY_LAST_REF_BORDERED, &lb.img), VPX_CODEC_OK);
    EXPECT_TRUE(la.data == lb.data) << "the whole bordered LAST, borders included";
}

/* The encoder's bordered LAST equals the decoder's after the same frames:
 * both lay the image out alike. */
TEST_F(KoVpxLibTest, BorderedLastLayout)
{
    // The coded size is given outright: 321x241 rounded up to multiples of 16.
    const int w = 321, h = 241, aw = 336, ah = 256;
    Encoder enc(w, h, 1);
    Decoder dec;
    ASSERT_TRUE(enc.ok() && dec.ok());
    for (int t = 0; t < 3; ++t) {
        const Packet *f = frame_of(enc.encode(t, 0));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(dec.decode(f->data), VPX_CODEC_OK);
    }
    Bordered e(aw, ah), d(aw, ah);
    ASSERT_EQ(vpx_codec_control(enc.ctx(), VP8E_COPY_LAST_REF_BORDERED, &e.img), VPX_CODEC_OK);
    ASSERT_EQ(vpx_codec_control(dec.ctx(), VP8D_COPY_LAST_REF_BORDERED, &d.img), VPX_CODEC_OK);
    // 336 + 64 = 400 and 256 + 64 = 320, a 32-pixel border on each side.
    const int fw = aw + 64, fh = ah + 64;
    const vpx_image_t &i = d.img;
    EXPECT_EQ(i.fmt, VPX_IMG_FMT_I420);
    EXPECT_EQ(i.bit_depth, 8u);
    // 8 bits of luma per pixel plus two chroma planes at a quarter of the samples, 2 bits each.
    EXPECT_EQ(i.bps, 12);
    EXPECT_EQ(i.x_chroma_shift, 1u);
    EXPECT_EQ(i.y_chroma_shift, 1u);
    EXPECT_EQ(i.w, (unsigned)fw);
    EXPECT_EQ(i.h, (unsigned)fh);
    EXPECT_EQ(i.d_w, (unsigned)aw);
    EXPECT_EQ(i.d_h, (unsigned)ah);
    EXPECT_EQ(i.stride[0], fw);
    EXPECT_EQ(i.stride[1], fw / 2);
    EXPECT_EQ(i.stride[2], fw / 2);
    // The first visible pixel lies 32 rows down and 32 columns in: 32 * 400 + 32 = 12832.
    EXPECT_EQ(i.planes[0], d.data.data() + 32 * fw + 32);
    // Chroma starts after the 128000 luma bytes. Its stride is 200 and its border 16, so U begins
    // at 128000 + 16 * 201 = 131216, and V 32000 bytes further on.
    EXPECT_EQ(i.planes[1], d.data.data() + fh * fw + 16 * (fw / 2 + 1));
    EXPECT_EQ(i.planes[2], i.planes[1] + fh * fw / 4);
    /* Borders extended: the corner of the border repeats the first pixel. */
    EXPECT_EQ(d.data[0], i.planes[0][0]);
    EXPECT_TRUE(e.data == d.data);
}

// One line as the callback received it. The text is copied up to its terminating zero and the
// reported length kept apart, so that the two can be compared.
struct LogLine
{
    int level;
    std::string text;
    size_t len;
};
// Global because the callback has no parameter through which a test could pass its own list.
std::vector<LogLine> log_lines;

void collect_log(int level, const char *text, size_t len)
{
    log_lines.push_back({level, text, len});
}

// Adds a clean line list to the hash fixture and takes the callback away after each test, so that
// later tests log nothing here.
class KoVpxLog : public KoVpxLibTest
{
  protected:
    void SetUp() override
    {
        KoVpxLibTest::SetUp();
        log_lines.clear();
    }
    void TearDown() override
    {
        vpx_set_log_callback(0, nullptr);
        KoVpxLibTest::TearDown();
    }
};

/* The threshold lets a line through when it is at least the line's level;
 * the callback gets the prefixed text and its length with the terminating
 * zero, also when the buffer cut the text short. */
TEST_F(KoVpxLog, ThresholdPrefixAndLength)
{
    // Longer than the library's line buffer, to force a cut.
    const std::string long_text(5000, 'x');
    struct
    {
        int threshold, level;
        const char *text;
        bool passed;
        // "VPX: " and "short" have five characters each, and the zero makes 11. The long line
        // would need 5006 bytes but arrives as 3096: 3095 characters and the zero.
        size_t len;
    } const cases[] = {
        {4, 4, "short", true, 11},
        {5, 4, "short", true, 11},
        {3, 4, "short", false, 0},
        {4, 1, long_text.c_str(), true, 3096},
    };
    for (const auto &c : cases) {
        log_lines.clear();
        vpx_set_log_callback(c.threshold, &collect_log);
        // The text is passed as an argument, not as the format, so the formatting path is used
        // too.
        vpx_internal_log(c.level, "%s", c.text);
        ASSERT_EQ(log_lines.size(), c.passed ? 1u : 0u) << "case " << &c - cases;
        if (!c.passed)
            continue;
        EXPECT_EQ(log_lines[0].level, c.level);
        EXPECT_EQ(log_lines[0].text.compare(0, 5, "VPX: "), 0);
        EXPECT_EQ(log_lines[0].len, c.len) << "case " << &c - cases;
        // Holds for the cut line as well, which shows that it still ends in a zero where the
        // length says.
        EXPECT_EQ(log_lines[0].len, log_lines[0].text.size() + 1);
    }
}

/* With the frame-size weight and the frame flag, a P-frame's target moves
 * towards the key-frame target and the log says so; without either it
 * keeps its own. */
TEST_F(KoVpxLog, WeightedFrameSize)
{
    // The weight and the flag are each tried without the other. The last row shows that a weight
    // as small as 1e-7 counts as none.
    struct
    {
        double weight;
        vpx_enc_frame_flags_t flags;
        bool weighted;
    } const cases[] = {
        {0.5, VPX_EFLAG_WEIGHTED_RC, true},
        {0.5, 0, false},
        {0, VPX_EFLAG_WEIGHTED_RC, false},
        {1e-7, VPX_EFLAG_WEIGHTED_RC, false},
    };
    vpx_set_log_callback(4, &collect_log);
    for (const auto &c : cases) {
        // Both encoders are new for each case and get the same four frames, so frame 3 differs
        // only by the weight and the flag.
        Encoder plain(320, 240, 1), enc(320, 240, 1, 0, c.weight);
        ASSERT_TRUE(plain.ok() && enc.ok());
        for (int t = 0; t < 3; ++t)
            ASSERT_NE(frame_of(plain.encode(t, 0)), nullptr);
        const size_t plain_size = frame_of(plain.encode(3, 0))->data.size();
        for (int t = 0; t < 3; ++t)
            ASSERT_NE(frame_of(enc.encode(t, 0)), nullptr);
        // Drops whatever the earlier frames logged, so that the line counted below can only come
        // from frame 3.
        log_lines.clear();
        const size_t size = frame_of(enc.encode(3, c.flags))->data.size();
        int from = 0, to = 0;
        // Exactly one line is accepted, and it has to give both sizes; any other line makes this
        // false.
        const bool logged = log_lines.size() == 1 &&
                            sscanf(log_lines[0].text.c_str(), "VPX: VPX Size changed from %d to %d",
                                   &from, &to) == 2;
        EXPECT_EQ(logged, c.weighted) << "case " << &c - cases;
        if (c.weighted) {
            EXPECT_GT(to, from) << "the key-frame target is the larger";
            EXPECT_GT(size, plain_size);
        } else {
            // Equal sizes mean that a weight without the flag, or the flag without a weight, has
            // no effect.
            EXPECT_EQ(size, plain_size) << "case " << &c - cases;
        }
    }
}

/* The correction-factor and bits-per-macroblock weights each move a
 * flagged P-frame's quantizer towards the key-frame model; unflagged, the
 * frame codes as without weights. */
TEST_F(KoVpxLibTest, WeightedQuantizerModel)
{
    // The first two rows try each weight alone, so neither can hide behind the other. The third
    // sets both and leaves out the flag.
    struct
    {
        double cf, bpm;
        vpx_enc_frame_flags_t flags;
        bool moved;
    } const cases[] = {
        {0.9, 0, VPX_EFLAG_WEIGHTED_RC, true},
        {0, 0.9, VPX_EFLAG_WEIGHTED_RC, true},
        {0.9, 0.9, 0, false},
    };
    Encoder plain(320, 240, 1);
    ASSERT_TRUE(plain.ok());
    std::vector<unsigned char> plain_frame;
    // Each round overwrites the last, so what remains is frame 3, the one that the cases compare
    // with. It is the same for all cases and is coded once.
    for (int t = 0; t < 4; ++t)
        plain_frame = frame_of(plain.encode(t, 0))->data;
    for (const auto &c : cases) {
        Encoder enc(320, 240, 1, 0, 0, VPX_CBR, c.cf, c.bpm);
        ASSERT_TRUE(enc.ok());
        // Frames 0 to 2 carry no flag, so both encoders reach frame 3 in the same state and the
        // flag alone decides the outcome.
        for (int t = 0; t < 3; ++t)
            ASSERT_NE(frame_of(enc.encode(t, 0)), nullptr);
        const Packet *f = frame_of(enc.encode(3, c.flags));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->data != plain_frame, c.moved) << "case " << &c - cases;
    }
}

/* The encoder's own golden refreshes leave alt-ref alone unless the frame
 * is a marked recovery frame that refreshes alt-ref itself: after two of
 * them the decoder's alt-ref is still the key frame (stock VP8 moves the
 * first refresh's golden frame into it). */
TEST_F(KoVpxLibTest, GoldenRefreshKeepsAltRef)
{
    // Both sides are multiples of 16, so the bordered copy and the plain image below cover the
    // same pixels.
    const int w = 160, h = 128;
    /* VBR: real-time CBR refreshes golden only on request. */
    Encoder enc(w, h, 1, 0, 0, VPX_VBR);
    Decoder dec;
    ASSERT_TRUE(enc.ok() && dec.ok());
    std::vector<unsigned char> key;
    // One refresh wouldn't be enough: golden is still the key frame then, and copying it to
    // alt-ref would change nothing. Only the second would put a different picture there.
    int refreshes = 0;
    for (int t = 0; t < 200 && refreshes < 2; ++t) {
        // No flags are passed, so each refresh counted here is the encoder's own choice.
        const Packet *f = frame_of(enc.encode(t, 0));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(dec.decode(f->data), VPX_CODEC_OK);
        // After frame 0, LAST is the decoded key frame and is saved for the comparison. Its own
        // golden update isn't counted.
        if (t == 0) {
            Bordered last(w, h);
            ASSERT_EQ(vpx_codec_control(dec.ctx(), VP8D_COPY_LAST_REF_BORDERED, &last.img),
                      VPX_CODEC_OK);
            key = last.data;
        } else if (f->flags & VPX_FRAME_REFRESHED_GOLDEN) {
            ++refreshes;
        }
    }
    ASSERT_EQ(refreshes, 2) << "the encoder refreshed golden too seldom";
    vpx_image_t *alt = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, w, h, 16);
    ASSERT_NE(alt, nullptr);
    vpx_ref_frame_t ref = {};
    ref.frame_type = VP8_ALTR_FRAME;
    // Shares alt's planes, so the copy control writes into memory that alt owns and that is freed
    // at the end.
    ref.img = *alt;
    ASSERT_EQ(vpx_codec_control(dec.ctx(), VP8_COPY_REFERENCE, &ref), VPX_CODEC_OK);
    const int fw = w + 64;
    bool same = true;
    // Compares luma row by row because the strides differ. The saved copy has a 32-pixel border,
    // so with fw = 224 its first visible pixel is at 32 * 224 + 32 = 7200.
    for (int y = 0; y < h && same; ++y)
        same = memcmp(ref.img.planes[0] + y * ref.img.stride[0], key.data() + (32 + y) * fw + 32,
                      w) == 0;
    EXPECT_TRUE(same) << "alt-ref is no longer the key frame";
    vpx_img_free(alt);
}

} // namespace
