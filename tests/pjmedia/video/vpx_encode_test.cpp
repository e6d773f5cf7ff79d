/* The VPX encoder: payload descriptors, the per-packet limit, frame flags,
 * the LTR restore size rule, and whole frames through the library. */
#include "ko_test.h"

#include "ko_test_video.h"
#include "vpx_codec_priv.h"

#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

/* ---- descriptors ---- */

struct DescCase
{
    // Goes into SCOPED_TRACE, so a failure inside the shared loop names its row.
    const char *name;
    // Filled by position, so the initialisers in the table depend on the order of the members of
    // ko_vpx_desc. A reordered struct would still compile and quietly test other fields.
    ko_vpx_desc d;
    // The exact wire bytes; the vector's size is also the expected length. Example:
    // long_inter_layer3 has no start bit, so byte 0 is 0x80 | 0x20 = 0xA0, and tid 3 without sync
    // gives 3 << 6 = 0xC0 in the last byte.
    std::vector<pj_uint8_t> bytes;
};

/* Fields: temporal, key, standard_formats, start, picture id, TL0PICIDX,
 * tid, layer sync. */
const DescCase kDescCases[] = {
    {"short_key_first", {0, 1, 0, 1, 9, 0, 0, 0}, {0x10}},
    {"short_inter_first", {0, 0, 0, 1, 9, 0, 0, 0}, {0x30}},
    {"short_inter_later", {0, 0, 0, 0, 9, 0, 0, 0}, {0x20}},
    {"short_standard_inter", {0, 0, 1, 1, 9, 0, 0, 0}, {0x10}},
    {"short_standard_later", {0, 0, 1, 0, 9, 0, 0, 0}, {0x00}},
    {"long_key_sync", {1, 1, 0, 1, 5, 7, 0, 1}, {0x90, 0xE0, 0x05, 0x07, 0x20}},
    {"long_inter_layer3", {1, 0, 0, 0, 0x7F, 0xFF, 3, 0}, {0xA0, 0xE0, 0x7F, 0xFF, 0xC0}},
    /* The picture id keeps 7 bits: M stays clear. */
    {"long_picture_id_masked", {1, 0, 1, 1, 0x85, 1, 2, 1}, {0x90, 0xE0, 0x05, 0x01, 0xA0}},
    {"long_standard_layer1", {1, 0, 1, 0, 3, 4, 1, 0}, {0x80, 0xE0, 0x03, 0x04, 0x40}},
};

// Runs each row through ko_vpx_desc_write with 8 bytes of room, more than either form takes (1 or
// 5). The length must therefore come from the descriptor's form and not from the room offered.
TEST(KoVpxDesc, BytesOfBothForms)
{
    for (const DescCase &c : kDescCases) {
        SCOPED_TRACE(c.name);
        /* Guard bytes catch a write past the form's length. */
        std::vector<pj_uint8_t> out(8, 0xEE);
        pj_size_t len = 0;
        ASSERT_EQ(ko_vpx_desc_write(&c.d, out.data(), out.size(), &len), PJ_SUCCESS);
        // An ASSERT, because len bounds the iterator range below; a wrong length above 8 would
        // read past the vector.
        ASSERT_EQ(len, c.bytes.size());
        EXPECT_EQ(std::vector<pj_uint8_t>(out.begin(), out.begin() + len), c.bytes);
        // The bytes from len onwards must still hold the 0xEE fill. For a one-byte form that
        // checks seven guard bytes, for the long form three.
        for (size_t i = len; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xEE) << i;
    }
}

// The room check has to come before the first store: a refused call leaves both the buffer and the
// reported length as they were. Both forms are tried one byte below their size, and the short form
// at its exact size too.
TEST(KoVpxDesc, ShortRoomWritesNothing)
{
    // temporal is set, so this is the five-byte form, and the 4 bytes offered below are one too
    // few.
    const ko_vpx_desc d = {1, 0, 0, 1, 1, 1, 1, 1};
    pj_uint8_t out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // A value that no descriptor length can have, so that a write to len on the failing path shows
    // up.
    pj_size_t len = 99;
    EXPECT_EQ(ko_vpx_desc_write(&d, out, 4, &len), PJ_ETOOSMALL);
    EXPECT_EQ(len, 99u);
    for (pj_uint8_t b : out)
        EXPECT_EQ(b, 0xEE);
    // temporal is clear, so one byte is enough: room 0 is refused and room 1 accepted, which pins
    // the boundary exactly.
    const ko_vpx_desc s = {0, 0, 0, 1, 1, 0, 0, 0};
    EXPECT_EQ(ko_vpx_desc_write(&s, out, 0, &len), PJ_ETOOSMALL);
    EXPECT_EQ(ko_vpx_desc_write(&s, out, 1, &len), PJ_SUCCESS);
    EXPECT_EQ(ko_vpx_desc_write(nullptr, out, 5, &len), PJ_EINVAL);
}

/* ---- the per-packet limit ---- */

struct LimitCase
{
    const char *name;
    // Bytes of the coded frame without descriptors. The function under test adds the descriptor
    // once per packet.
    pj_size_t size;
    // mtu bounds the whole packet, descriptor included, so the payload room is mtu - desc: 1200 -
    // 1 = 1199 for the short form and 1200 - 5 = 1195 for the long one.
    unsigned mtu, desc;
    // Spreads the frame evenly over the packets it needs. 2401 bytes at 1199 per packet need 3
    // packets; 2401 / 3 rounds up to 801, and the descriptor makes 802. Rounding down would leave
    // a byte over for a fourth packet.
    pj_bool_t equalize;
    // Asks for at least this many packets. It can only raise the number: with 2 asked for and 3
    // needed the split is by 3 (1001), with 4 asked for it is by 4 (750 + 1 = 751). The values 0
    // and 1 change nothing.
    unsigned min_packets;
    // The frame must be larger than this before min_packets counts. A 1000-byte frame with
    // min_frag 1000 keeps the full 1200, while 3000 bytes are split.
    pj_size_t min_frag;
    pj_status_t status;
    // The expected packet size with its descriptor. It is compared for successful rows, so the 0
    // in the PJ_EINVAL rows is just a filler.
    unsigned limit;
};

// The rows near the edges guard the division. Three bytes in 8 packets must round up to 1 payload
// byte (limit 2) and not down to 0, an empty frame must not be divided at all and keeps the MTU,
// and an MTU one past the descriptor still carries one byte per packet.
const LimitCase kLimitCases[] = {
    /* 3000 / 1199 needs 3 packets: 1000 payload bytes each. */
    {"equalize_3000_at_1200", 3000, 1200, 1, 1, 0, 0, PJ_SUCCESS, 1001},
    {"plain_3000_at_1200", 3000, 1200, 1, 0, 0, 0, PJ_SUCCESS, 1200},
    {"equalize_long_desc", 3000, 1200, 5, 1, 0, 0, PJ_SUCCESS, 1005},
    {"equalize_one_packet", 800, 1200, 1, 1, 0, 0, PJ_SUCCESS, 801},
    {"equalize_rounds_up", 2401, 1200, 1, 1, 0, 0, PJ_SUCCESS, 802},
    {"min_packets_raise", 3000, 1200, 1, 0, 4, 1000, PJ_SUCCESS, 751},
    {"min_packets_below_need", 3000, 1200, 1, 0, 2, 1000, PJ_SUCCESS, 1001},
    {"min_packets_small_frame", 1000, 1200, 1, 0, 4, 1000, PJ_SUCCESS, 1200},
    {"min_packets_one", 3000, 1200, 1, 0, 1, 0, PJ_SUCCESS, 1200},
    {"more_packets_than_bytes", 3, 1200, 1, 0, 8, 0, PJ_SUCCESS, 2},
    {"empty_frame", 0, 1200, 1, 1, 4, 0, PJ_SUCCESS, 1200},
    {"mtu_one_past_desc", 3000, 6, 5, 1, 0, 0, PJ_SUCCESS, 6},
    /* No payload room: every packet would be a bare descriptor. */
    {"mtu_equals_desc", 3000, 5, 5, 1, 0, 0, PJ_EINVAL, 0},
    {"mtu_below_desc", 3000, 1, 5, 0, 0, 0, PJ_EINVAL, 0},
    {"mtu_zero", 3000, 0, 1, 0, 0, 0, PJ_EINVAL, 0},
};

// Checks the returned limit against the table and, for each successful row, that equalizing or
// splitting never raises a packet above the MTU.
TEST(KoVpxPacketLimit, Table)
{
    for (const LimitCase &c : kLimitCases) {
        SCOPED_TRACE(c.name);
        unsigned limit = 0;
        EXPECT_EQ(ko_vpx_packet_limit(c.size, c.mtu, c.desc, c.equalize, c.min_packets,
                                      c.min_frag, &limit),
                  c.status);
        if (c.status == PJ_SUCCESS) {
            EXPECT_EQ(limit, c.limit);
            EXPECT_LE(limit, c.mtu);
        }
    }
}

/* ---- frame flags ---- */

struct FlagCase
{
    const char *name;
    // Filled by position in the order given above the table. The first row sets save_ltr and still
    // expects 0: storing an LTR is no matter of frame flags.
    pjmedia_vid_encode_opt opt;
    // Copied into the codec parameters by the test. weighted shows its effect only together with
    // the pool: ltrp_pool_weighted gains 0x10000000 over ltrp_pool, but ltrp_golden, with the pool
    // off, sets it and gets no such bit.
    pj_int32_t ltr_pool, weighted, no_entropy, no_golden, no_altref;
    // The golden and alt-ref switches apply to VP8 only. The VP9 row sets both together with
    // no_entropy and keeps just the entropy bit, 0x100000.
    pj_bool_t vp8;
    // The complete expected word, compared for equality, so a stray bit fails as well as a missing
    // one. Independent requests add up: in the last row key 0x1, PSNR 0x2000000 and no golden
    // 0x420000 make 0x2420001.
    vpx_enc_frame_flags_t flags;
};

/* opt: force_keyframe, force_golden, encode_ltrp, refresh_golden_altref,
 * want_psnr, want_frame_hash, save_ltr. */
const FlagCase kFlagCases[] = {
    {"none", {0, 0, 0, 0, 0, 0, 1}, 0, 0, 0, 0, 0, 1, 0},
    {"key", {1, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 1, 0x1},
    {"ltrp_pool", {0, 0, 1, 0, 0, 0, 0}, 1, 0, 0, 0, 0, 1, 0x092A0000},
    {"ltrp_pool_weighted", {0, 0, 1, 0, 0, 0, 0}, 1, 1, 0, 0, 0, 1, 0x192A0000},
    {"ltrp_golden", {0, 0, 1, 0, 0, 0, 0}, 0, 1, 0, 0, 0, 1, 0x210000},
    {"golden", {0, 1, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 1, 0x80000},
    {"refresh_golden_altref", {0, 0, 0, 1, 0, 0, 0}, 0, 0, 0, 0, 0, 1, 0x12A0000},
    {"psnr_hash", {0, 0, 0, 0, 1, 1, 0}, 0, 0, 0, 0, 0, 1, 0x6000000},
    {"no_entropy", {0, 0, 0, 0, 0, 0, 0}, 0, 0, 1, 0, 0, 1, 0x100000},
    {"no_golden_altref_vp8", {0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 1, 1, 1, 0xE20000},
    {"no_golden_altref_vp9", {0, 0, 0, 0, 0, 0, 0}, 0, 0, 1, 1, 1, 0, 0x100000},
    {"key_psnr_no_golden", {1, 0, 0, 0, 1, 0, 0}, 0, 0, 0, 1, 0, 1, 0x2420001},
};

// Calls ko_vpx_frame_flags directly, without an open codec: the result depends on the parameters,
// the codec kind and the per-frame options passed in.
TEST(KoVpxFrameFlags, Table)
{
    for (const FlagCase &c : kFlagCases) {
        SCOPED_TRACE(c.name);
        pjmedia_vid_codec_param p;
        // Zeroed first, so that the fields this table does not name cannot add flags.
        pj_bzero(&p, sizeof(p));
        p.common_param.enable_ltr_pool = c.ltr_pool;
        p.encoder_param.enable_ltrp_weighted_qp = c.weighted;
        p.encoder_param.dont_update_entropy_context = c.no_entropy;
        p.encoder_param.disable_golden_frame_vp8 = c.no_golden;
        p.encoder_param.disable_altref_frame_vp8 = c.no_altref;
        EXPECT_EQ(ko_vpx_frame_flags(&p, c.vp8, &c.opt), c.flags);
    }
}

/* ---- the LTR restore size rule ---- */

struct RestoreCase
{
    const char *name;
    // Already multiples of 16, unlike cur_w and cur_h. In same_aligned an encoder at 321 x 241 has
    // an LTR of 336 x 256, which is the same picture size once aligned.
    unsigned ltr_w, ltr_h;      /* as stored: aligned */
    unsigned cur_w, cur_h;      /* the encoder's configured size */
    // Indexed by (fix << 1) | allow, so the order is neither, allow alone, fix alone, both. In the
    // rows that differ in size all four are PJ_ENOTSUP: no switch may let a wrong size through.
    pj_status_t status[4];      /* fix off/on x allow off/on */
    // Tells which check refused the LTR, in the same order as status. Where it is 0 beside
    // PJ_ENOTSUP, the configured rule let the LTR pass and the comparison with the reference's
    // size stopped it. With allow on the line is never logged.
    bool mismatch_logged[4];    /* the configured rule's line */
};

/* The reference buffers are cur aligned. */
const RestoreCase kRestoreCases[] = {
    {"same", 640, 480, 640, 480, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {"same_aligned", 336, 256, 321, 241, {0, 0, 0, 0}, {0, 0, 0, 0}},
    /* The width-only rule passes these; the reference copy would not. */
    {"taller", 640, 496, 640, 480,
     {PJ_ENOTSUP, PJ_ENOTSUP, PJ_ENOTSUP, PJ_ENOTSUP}, {0, 0, 1, 0}},
    {"wider_by_16", 656, 480, 640, 480,
     {PJ_ENOTSUP, PJ_ENOTSUP, PJ_ENOTSUP, PJ_ENOTSUP}, {0, 0, 1, 0}},
    {"wider_by_20", 672, 480, 652, 480,
     {PJ_ENOTSUP, PJ_ENOTSUP, PJ_ENOTSUP, PJ_ENOTSUP}, {1, 0, 1, 0}},
    {"wider", 1280, 720, 640, 480,
     {PJ_ENOTSUP, PJ_ENOTSUP, PJ_ENOTSUP, PJ_ENOTSUP}, {1, 0, 1, 0}},
    {"narrower", 320, 240, 640, 480,
     {PJ_ENOTSUP, PJ_ENOTSUP, PJ_ENOTSUP, PJ_ENOTSUP}, {1, 0, 1, 0}},
    {"portrait", 480, 640, 640, 480,
     {PJ_ENOTSUP, PJ_ENOTSUP, PJ_ENOTSUP, PJ_ENOTSUP}, {1, 0, 1, 0}},
};

// Adds nothing to EngineTest; it exists so that these tests have the captured log, log_, and their
// own suite name.
class KoVpxRestoreCheck : public ko_test::EngineTest
{
};

// Tries each row under the four switch settings, with the reference size set to the aligned
// configured size, as for a library that codes at full size. Status and log are checked together,
// since the status alone cannot tell the two checks apart.
TEST_F(KoVpxRestoreCheck, SizeTable)
{
    for (const RestoreCase &c : kRestoreCases) {
        // Bit 1 is the size fix and bit 0 the allow switch; sw = 2 therefore means fix on, allow
        // off, and picks the third entry of status and mismatch_logged.
        for (int sw = 0; sw < 4; ++sw) {
            SCOPED_TRACE(std::string(c.name) + " fix " + std::to_string(sw >> 1) + " allow " +
                         std::to_string(sw & 1));
            pjmedia_vid_codec_param p;
            pj_bzero(&p, sizeof(p));
            p.encoder_param.enable_ltr_size_fix = sw >> 1;
            p.common_param.allow_ltrp_for_size_mismatch = sw & 1;
            ko_ltr_frame ltr;
            pj_bzero(&ltr, sizeof(ltr));
            ltr.index = 3;
            ltr.picture.width = c.ltr_w;
            ltr.picture.height = c.ltr_h;
            // The log collects across rounds. Without this, a mismatch line from an earlier round
            // would satisfy or break the check of this one.
            log_.clear();
            EXPECT_EQ(ko_vpx_ltr_restore_check(&ltr, c.cur_w, c.cur_h, ko_vpx_align16(c.cur_w),
                                               ko_vpx_align16(c.cur_h), &p),
                      c.status[sw]);
            EXPECT_EQ(log_.contains("ENC_LTR_SIZE_MISMATCH"), c.mismatch_logged[sw]);
        }
    }
}

/* The library may code below the configured size; an LTR of the
 * configured size then is not the reference's, and no reference is known
 * before the first key frame. */
TEST_F(KoVpxRestoreCheck, ReferenceSizeOfTheLibrary)
{
    pjmedia_vid_codec_param p;
    pj_bzero(&p, sizeof(p));
    p.encoder_param.enable_ltr_size_fix = 1;
    ko_ltr_frame ltr;
    pj_bzero(&ltr, sizeof(ltr));
    ltr.picture.width = 640;
    ltr.picture.height = 480;
    // The same LTR and configured size are used in the first three calls; just the reference size
    // changes, so the different results come from that argument alone.
    EXPECT_EQ(ko_vpx_ltr_restore_check(&ltr, 640, 480, 640, 480, &p), PJ_SUCCESS);
    EXPECT_EQ(ko_vpx_ltr_restore_check(&ltr, 640, 480, 320, 240, &p), PJ_ENOTSUP);
    // A reference of 0 x 0 stands for none yet. It must be refused, although LTR and configured
    // size agree.
    EXPECT_EQ(ko_vpx_ltr_restore_check(&ltr, 640, 480, 0, 0, &p), PJ_ENOTSUP);
    EXPECT_EQ(ko_vpx_ltr_restore_check(nullptr, 640, 480, 640, 480, &p), PJ_EINVAL);
}

/* ---- whole frames through an open encoder ---- */

/* What the codec asked of the library, and packets a test hands out in
 * place of the library's. */
struct Recorder
{
    // Pushed before the library is called, so a frame whose encode fails is recorded too.
    std::vector<vpx_enc_frame_flags_t> flags;   /* per encode call */
    // Grows in call order and includes the controls made to fail. Opening a codec adds its own
    // entries, which is why tests assign a new Recorder before the frame they want to look at.
    std::vector<std::pair<int, int>> controls;  /* id and int value (0 for others) */
    // Replaces only the packets. The library still encodes the picture, but its own output is not
    // fetched.
    bool fake = false;
    // The entries point at frame bytes owned by the test. Those bytes, and this vector, have to
    // stay unchanged until the codec has taken the packets.
    std::vector<vpx_codec_cx_pkt_t> fake_pkts;
    // Stays in force until it is assigned again or the whole Recorder is replaced.
    std::vector<int> fail;                      /* controls that fail, unseen by the library */
    bool fail_encode = false;
    size_t count(int id) const
    {
        size_t n = 0;
        for (const auto &c : controls)
            n += c.first == id;
        return n;
    }
    // The values of one control in call order, which lets a test compare a whole sequence, such as
    // one temporal layer id per frame. Pointer controls appear as 0, so count is the one to use
    // for them.
    std::vector<int> values(int id) const
    {
        std::vector<int> v;
        for (const auto &c : controls)
            if (c.first == id)
                v.push_back(c.second);
        return v;
    }
};

// The library hooks are plain functions without a user pointer, so they find the fixture's
// recorder here. SetUp points it at rec_ and TearDown clears it; the hooks test for null and then
// simply forward.
Recorder *g_rec;

// Stands in for the library's control call. A control listed in fail is recorded and refused; any
// other is forwarded with its argument and then recorded with its value.
vpx_codec_err_t rec_control(vpx_codec_ctx_t *ctx, int id, ...)
{
    if (g_rec)
        for (int f : g_rec->fail)
            if (f == id) {
                // Recorded even though it fails, so a test can see that the codec tried. The
                // return comes before va_start, so there is no va_list to end on this path.
                g_rec->controls.push_back({id, 0});
                return VPX_CODEC_ERROR;
            }
    va_list ap;
    va_start(ap, id);
    vpx_codec_err_t err;
    int value = 0;
    // A variadic argument has to be read with the type the caller passed, and that depends on the
    // id. A control taking a pointer must be listed here: under default it would be read as an
    // int, which is undefined and would cut the address on 64-bit targets.
    switch (id) {
    // Takes no argument at all, so nothing may be read from ap.
    case VP8E_RESET_ENTROPY_CONTEXT:
        err = vpx_codec_control_(ctx, id);
        break;
    case VP8_SET_REFERENCE:
    case VP8E_SET_ROI_MAP:
    case VP8E_GET_LAST_QUANTIZER:
    case VP8E_SET_ENTROPY_CONTEXT:
    case VP8E_GET_ENTROPY_CONTEXT:
    case VP8E_COPY_LAST_REF_BORDERED:
        err = vpx_codec_control_(ctx, id, va_arg(ap, void *));
        break;
    default:
        value = va_arg(ap, int);
        err = vpx_codec_control_(ctx, id, value);
        break;
    }
    va_end(ap);
    if (g_rec)
        g_rec->controls.push_back({id, value});
    return err;
}

// Notes the flags, then either fails as if the library had run out of memory or passes the call on
// unchanged. The failure returns before the library sees the frame, so its own state does not
// move.
vpx_codec_err_t rec_encode(vpx_codec_ctx_t *ctx, const vpx_image_t *img, vpx_codec_pts_t pts,
                           unsigned long duration, vpx_enc_frame_flags_t flags,
                           unsigned long deadline)
{
    if (g_rec)
        g_rec->flags.push_back(flags);
    if (g_rec && g_rec->fail_encode)
        return VPX_CODEC_MEM_ERROR;
    return vpx_codec_encode(ctx, img, pts, duration, flags, deadline);
}

// Follows the library's iterator contract: the caller starts with a null iterator and calls until
// it gets null. In fake mode the iterator holds no address but an index, so null is packet 0.
const vpx_codec_cx_pkt_t *rec_get_cx_data(vpx_codec_ctx_t *ctx, vpx_codec_iter_t *iter)
{
    if (!g_rec || !g_rec->fake)
        return vpx_codec_get_cx_data(ctx, iter);
    /* The iterator counts the packets handed out. */
    const uintptr_t i = (uintptr_t)*iter;
    if (i >= g_rec->fake_pkts.size())
        return nullptr;
    *iter = (vpx_codec_iter_t)(i + 1);
    // Points into the vector, so fake_pkts must not grow or be reassigned while the codec still
    // uses the packet.
    return &g_rec->fake_pkts[i];
}

/* One frame's outputs. */
struct Encoded
{
    pj_status_t status = PJ_SUCCESS;            /* the first failure */
    // Whole packets with their descriptors, in the order handed out. Packets delivered before a
    // failure stay here even when status reports an error.
    std::vector<std::vector<pj_uint8_t>> packets;
    // Parallel to packets: bits[k] is the bit_info of packets[k]. Empty outputs add to neither.
    std::vector<pj_uint32_t> bits;
    int empty = 0;                              /* empty outputs before the first packet */
    // Carries the frame's marks, such as is_ltrp, ltr_index and frame_hash, after the frame is
    // finished. Its buf is null by then.
    pjmedia_frame out{};                        /* as the last call left it */
    // Rebuilds the coded frame by cutting desc bytes off each packet and joining the rest. desc
    // must match the open mode: 1 for the short form, 5 for temporal layers. A packet shorter than
    // desc would make an invalid range.
    std::vector<pj_uint8_t> payload(size_t desc) const
    {
        std::vector<pj_uint8_t> v;
        for (const auto &p : packets)
            v.insert(v.end(), p.begin() + (long)desc, p.end());
        return v;
    }
};

/* Per-frame input requests. */
struct Input
{
    // Picks the picture of the moving pattern and the timestamp. Tests count it upwards so that
    // time moves forward.
    int t = 0;
    pjmedia_vid_encode_opt opt{};
    // Overwrites opt.save_ltr in encode(), so setting the flag inside opt has no effect.
    pj_bool_t save_ltr = 0;
    pj_uint16_t ltr_rtp_id = 0;
    // Asks for a frame coded from the LTR that the next two fields name. Both must match a stored
    // entry: a known index with another RTP id is refused just like an unknown index.
    pj_bool_t ltrp = 0;
    pj_uint8_t ltrp_index = 0;
    pj_uint16_t ltrp_rtp_id = 0;
};

/* A bare library decoder, none of the codec's code. */
class BareDecoder
{
  public:
    BareDecoder()
    {
        vpx_codec_dec_cfg_t cfg = {};
        cfg.threads = 1;
        ok_ = vpx_codec_dec_init(&ctx_, vpx_codec_vp8_dx(), &cfg, 0) == VPX_CODEC_OK;
    }
    ~BareDecoder()
    {
        // ctx_ is set up only if the init succeeded, so it is destroyed only then.
        if (ok_)
            vpx_codec_destroy(&ctx_);
    }
    bool ok() const { return ok_; }
    /* Decodes one frame; its picture's PSNR against pic and its hash. */
    vpx_codec_err_t decode(const std::vector<pj_uint8_t> &f, const ko_test::I420 *pic = nullptr)
    {
        vpx_codec_err_t rc = vpx_codec_decode(&ctx_, f.data(), (unsigned)f.size(), nullptr, 0);
        vpx_codec_iter_t it = nullptr;
        // Stays -1 if no picture came out, none was given to compare with, or the sizes differ, so
        // a test's lower bound on the PSNR fails in those cases too.
        psnr = -1;
        while (vpx_image_t *img = vpx_codec_get_frame(&ctx_, &it)) {
            if (pic && img->d_w == pic->w && img->d_h == pic->h) {
                ko_test::I420 got(pic->w, pic->h);
                // Copied row by row because the library's rows are stride bytes apart, usually
                // more than the width, while the I420 picture packs them without gaps.
                for (unsigned y = 0; y < pic->h; ++y)
                    std::memcpy(got.y() + (size_t)y * pic->w,
                                img->planes[0] + (size_t)y * img->stride[0], pic->w);
                // The chroma planes have half the width and half the height, which assumes an even
                // picture size.
                for (unsigned y = 0; y < pic->h / 2; ++y) {
                    std::memcpy(got.u() + (size_t)y * (pic->w / 2),
                                img->planes[1] + (size_t)y * img->stride[1], pic->w / 2);
                    std::memcpy(got.v() + (size_t)y * (pic->w / 2),
                                img->planes[2] + (size_t)y * img->stride[2], pic->w / 2);
                }
                psnr = ko_test::psnr(got, *pic);
            }
        }
        // Cleared first, so that a frame that fails to decode cannot leave the previous frame's
        // hash to compare equal.
        hash = 0;
        if (rc == VPX_CODEC_OK)
            vpx_codec_get_frame_hash(&ctx_, &hash);
        return rc;
    }
    double psnr = -1;
    pj_uint16_t hash = 0;

  private:
    vpx_codec_ctx_t ctx_;
    bool ok_ = false;
};

// Runs a real VPX codec over the real library, with three library entries hooked so that a test
// can watch or replace what passes through. open() makes codecs, encode() pushes one frame through
// and collects its outputs, drop() or TearDown frees them.
class VpxEncodeTest : public ko_test::EngineTest
{
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // A format manager may exist already. fmt_mgr_ stays null in that case, and TearDown
        // destroys only the one made here.
        if (!pjmedia_video_format_mgr_instance()) {
            ASSERT_EQ(pjmedia_video_format_mgr_create(pool("fmt"), 64, 0, &fmt_mgr_),
                      PJ_SUCCESS);
        }
        ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool("mgr"), &mgr_), PJ_SUCCESS);
        // Starts from the real library table, so the entries that are not replaced below go
        // straight to the library.
        table_ = *ko_vpx_lib_default();
        table_.codec_control_ = &rec_control;
        table_.codec_encode = &rec_encode;
        table_.codec_get_cx_data = &rec_get_cx_data;
        g_rec = &rec_;
        // Must come before the factory and the codecs are made, so that they work on the hooked
        // table.
        ko_vpx_codec_set_defaults(&table_, nullptr, nullptr);
        ASSERT_EQ(pjmedia_codec_vpx_init(mgr_, &cp_.factory), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // The order matters: codecs are closed and returned first, then the factory goes, then the
        // default library table is put back, and the managers are destroyed last. EXPECT instead
        // of ASSERT lets the clean-up go on after a failure.
        for (pjmedia_vid_codec *c : codecs_) {
            EXPECT_EQ(pjmedia_vid_codec_close(c), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, c), PJ_SUCCESS);
        }
        codecs_.clear();
        EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
        ko_vpx_codec_set_defaults(nullptr, nullptr, nullptr);
        // Cleared after the codecs are closed, so controls sent while closing are still recorded
        // and no hook can reach a recorder of a finished test.
        g_rec = nullptr;
        if (mgr_)
            pjmedia_vid_codec_mgr_destroy(mgr_);
        if (fmt_mgr_)
            pjmedia_video_format_mgr_destroy(fmt_mgr_);
        EngineTest::TearDown();
    }

    /* The factory's defaults at w x h, 30 fps, 500 kbit/s. */
    pjmedia_vid_codec_param param(unsigned w, unsigned h,
                                  pjmedia_dir dir = PJMEDIA_DIR_ENCODING)
    {
        pjmedia_vid_codec_param p;
        // Zeroed because get_codec_info may fail, and then the factory's defaults are never filled
        // in.
        std::memset(&p, 0, sizeof(p));
        const pjmedia_vid_codec_info *info = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, RTP_PT_VP8, dir, 0, &info),
                  PJ_SUCCESS);
        if (info) {
            EXPECT_EQ(pjmedia_vid_codec_mgr_get_default_param(mgr_, info, &p), PJ_SUCCESS);
        }
        p.enc_fmt.det.vid.size = {w, h};
        p.enc_fmt.det.vid.fps = {30, 1};
        // Average and maximum are equal, so the tests run at one fixed bitrate target.
        p.enc_fmt.det.vid.avg_bps = 500000;
        p.enc_fmt.det.vid.max_bps = 500000;
        p.enc_mtu = 1200;
        p.cpu_cores = 1;
        p.encoder_param.vpx_cpu = -6;
        p.encoder_param.vpx_min_qp = -1;
        p.encoder_param.vpx_max_qp = -1;
        p.encoder_param.vpx_roi_delta_lf = NAN;
        p.encoder_param.vpx_bg_delta_lf = NAN;
        p.encoder_param.vpx_roi_delta_qp = NAN;
        p.encoder_param.vpx_bg_delta_qp = NAN;
        return p;
    }

    /* With the LTR pool on. */
    pjmedia_vid_codec_param ltr_param(unsigned w, unsigned h, int max_width = 640,
                                      int ring = 4)
    {
        pjmedia_vid_codec_param p = param(w, h);
        p.common_param.enable_ltr_pool = 1;
        p.common_param.ltr_frame_max_width = max_width;
        p.encoder_param.ltr_pool_ring_buf_max_frames = ring;
        return p;
    }

    // Allocates, initialises and opens a codec. It returns null after recording a failure, since
    // ASSERT cannot be used in a function that returns a value; callers therefore test the result
    // with ASSERT_NE.
    pjmedia_vid_codec *open(pjmedia_vid_codec_param p, pjmedia_dir dir = PJMEDIA_DIR_ENCODING)
    {
        const pjmedia_vid_codec_info *info = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, RTP_PT_VP8, dir, 0, &info),
                  PJ_SUCCESS);
        pjmedia_vid_codec *c = nullptr;
        if (!info || pjmedia_vid_codec_mgr_alloc_codec(mgr_, info, &c) != PJ_SUCCESS || !c) {
            ADD_FAILURE() << "no codec";
            return nullptr;
        }
        // Listed before init and open, so TearDown frees the codec even if one of them fails.
        codecs_.push_back(c);
        EXPECT_EQ(pjmedia_vid_codec_init(c, pool()), PJ_SUCCESS);
        p.dir = dir;
        if (c->op->open(c, &p) != PJ_SUCCESS) {
            ADD_FAILURE() << "open failed";
            return nullptr;
        }
        return c;
    }

    /* Closes and frees c, so that another encoder may register. */
    void drop(pjmedia_vid_codec *c)
    {
        for (auto it = codecs_.begin(); it != codecs_.end(); ++it)
            if (*it == c) {
                EXPECT_EQ(pjmedia_vid_codec_close(c), PJ_SUCCESS);
                EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, c), PJ_SUCCESS);
                // erase invalidates the iterator, so the function returns at once instead of going
                // on with the loop.
                codecs_.erase(it);
                return;
            }
    }

    // Starts from the parameters the codec holds now, so a modify changes nothing but the picture
    // size.
    pj_status_t resize(pjmedia_vid_codec *c, unsigned w, unsigned h)
    {
        pjmedia_vid_codec_param p = vpx(c)->param;
        p.enc_fmt.det.vid.size = {w, h};
        return c->op->modify(c, &p);
    }

    static ko_vpx_codec *vpx(pjmedia_vid_codec *c)
    {
        return static_cast<ko_vpx_codec *>(c->codec_data);
    }

    /* Encodes pattern frame in.t at the encoder's size and drains it into
     * outputs of capacity room. */
    Encoded encode(pjmedia_vid_codec *c, const Input &in, size_t room = 1500)
    {
        // Read from the library configuration for each frame, so the pictures follow a resize
        // without the test passing sizes around.
        const unsigned w = vpx(c)->enc_cfg.g_w, h = vpx(c)->enc_cfg.g_h;
        // Kept in the fixture because the input frame points into it, and because tests compare
        // the decoded picture with it after this function returns.
        pic_ = ko_test::moving_pattern(w, h, in.t);
        pjmedia_frame input{};
        input.type = PJMEDIA_FRAME_TYPE_VIDEO;
        input.buf = pic_.bytes.data();
        input.size = pic_.bytes.size();
        input.capacity = pic_.bytes.size();
        // One frame at 30 fps on the 90 kHz video clock: 90000 / 30 = 3000 ticks.
        input.timestamp.u64 = (pj_uint64_t)in.t * 3000;
        input.ltr_rtp_id = in.ltr_rtp_id;
        input.is_ltrp = in.ltrp;
        input.ltrp_ref_index = in.ltrp_index;
        input.ltrp_ref_rtp_id = in.ltrp_rtp_id;
        pjmedia_vid_encode_opt opt = in.opt;
        opt.save_ltr = in.save_ltr;

        Encoded e;
        // The 16 bytes past room are guards. The codec is told room as its capacity, and the
        // guards are checked after each successful call.
        std::vector<pj_uint8_t> buf(room + 16, 0xEE);
        e.out.buf = buf.data();
        e.out.capacity = room;
        pj_bool_t more = PJ_FALSE;
        // encode_begin takes the picture and gives the first output; encode_more is then called
        // for as long as more is set. The same frame structure is reused, so a new output
        // overwrites the one before and has to be copied out first.
        pj_status_t st = c->op->encode_begin(c, &opt, &input, (unsigned)room, &e.out, &more);
        /* Bounded: an encoder that never ends its frame fails here. */
        for (int calls = 0; calls < 10000; ++calls) {
            if (st != PJ_SUCCESS) {
                e.status = st;
                break;
            }
            for (size_t i = room; i < buf.size(); ++i)
                EXPECT_EQ(buf[i], 0xEE) << "written past the output's room";
            // An output of size 0 is no packet. Such outputs carry side information and are
            // counted only while no packet has come out yet.
            if (e.out.size) {
                e.packets.emplace_back(buf.begin(), buf.begin() + (long)e.out.size);
                e.bits.push_back(e.out.bit_info);
            } else if (e.packets.empty()) {
                ++e.empty;
            }
            if (!more)
                break;
            st = c->op->encode_more(c, (unsigned)room, &e.out, &more);
        }
        EXPECT_FALSE(more && e.status == PJ_SUCCESS) << "the frame never ended";
        // buf is local and dies with this call, so the returned frame must not keep its address.
        e.out.buf = nullptr;
        return e;
    }

    pjmedia_video_format_mgr *fmt_mgr_ = nullptr;
    pjmedia_vid_codec_mgr *mgr_ = nullptr;
    ko_vpx_lib table_{};
    Recorder rec_;
    std::vector<pjmedia_vid_codec *> codecs_;
    ko_test::I420 pic_;
};

Input key_input(int t)
{
    Input in;
    in.t = t;
    in.opt.force_keyframe = 1;
    return in;
}

Input plain(int t)
{
    Input in;
    in.t = t;
    return in;
}

/* ---- temporal patterns ---- */

struct PatternCase
{
    int mode;
    unsigned layers;
    // Frame i is expected to use words[i % size], the key frame being i = 0 and taking word 0 with
    // the force flag added.
    std::vector<vpx_enc_frame_flags_t> words;   /* one flag period */
    // One digit per frame, and its length sets how many frames are run: 1 + 2 x period. Mode 2 has
    // 3 words and so 7 digits; the last one opens the third period and shows that the pattern
    // repeats.
    const char *tids;   /* a key frame, then two flag periods */
    // '1' where the descriptor's layer sync bit is expected. In mode 3 it is set on frames 0 and 1
    // and returns on frame 9, the first upper-layer frame of the second period, so it follows the
    // pattern and not just the key frame.
    const char *syncs;
};

const PatternCase kPatterns[] = {
    {1, 2, {0xC00000, 0xD40000}, "01010", "11000"},
    {2, 2, {0xC00000, 0xD40000, 0xD40000}, "0110110", "1100000"},
    {3, 2,
     {0x820000, 0x860000, 0xC20000, 0x840000, 0xC20000, 0x840000, 0xC20000, 0xD40000},
     "01010101010101010", "11000000010000000"},
    {4, 3,
     {0x820000, 0xD60000, 0x860000, 0xD40000, 0xC20000, 0xD40000, 0x840000, 0xD40000},
     "02120212021202120", "11100000001000000"},
    {5, 4,
     {0xE20000, 0xD40000, 0x660000, 0xD40000, 0xA60000, 0xD40000, 0x440000, 0xD40000,
      0xE20000, 0xD40000, 0x440000, 0xD40000, 0xA40000, 0xD40000, 0x440000, 0xD40000},
     "0323132303231323"
     "0323132303231323"
     "0",
     "1111110101010101"
     "0111110101010101"
     "0"},
};

/* Layer ids, flag words, descriptors, TL0PICIDX and sync flags of each
 * pattern over two periods after a key frame, and the bare decoder takes
 * every frame. */
TEST_F(VpxEncodeTest, TemporalPatternsOverTwoPeriods)
{
    for (const PatternCase &c : kPatterns) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        pjmedia_vid_codec_param p = param(160, 120);
        p.encoder_param.vpx_temporal_mode = (pj_int8_t)c.mode;
        pjmedia_vid_codec *codec = open(p);
        ASSERT_NE(codec, nullptr);
        ASSERT_EQ(vpx(codec)->enc_cfg.ts_number_layers, c.layers);
        BareDecoder dec;
        ASSERT_TRUE(dec.ok());
        // Drops what opening the codec recorded, so that entry i of the recorder belongs to frame
        // i.
        rec_ = Recorder();
        const size_t frames = std::strlen(c.tids);
        // Counts base-layer frames. With the tids 0110110 of mode 2 it runs 1, 1, 1, 2, 2, 2, 3:
        // upper-layer frames carry the number of the base frame before them.
        unsigned tl0 = 0;
        for (size_t i = 0; i < frames; ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            Encoded e = encode(codec, i == 0 ? key_input(0) : plain((int)i));
            ASSERT_EQ(e.status, PJ_SUCCESS);
            ASSERT_FALSE(e.packets.empty());
            const unsigned tid = (unsigned)(c.tids[i] - '0');
            const bool sync = c.syncs[i] == '1';
            const vpx_enc_frame_flags_t word = c.words[i % c.words.size()];
            tl0 += tid == 0;
            // Exactly one library call per frame; a second, hidden encode would shift all later
            // entries.
            ASSERT_EQ(rec_.flags.size(), i + 1);
            EXPECT_EQ(rec_.flags[i], word | (i == 0 ? VPX_EFLAG_FORCE_KF : 0));
            ASSERT_EQ(rec_.values(VP8E_SET_TEMPORAL_LAYER_ID).size(), i + 1);
            EXPECT_EQ(rec_.values(VP8E_SET_TEMPORAL_LAYER_ID)[i], (int)tid);
            for (size_t k = 0; k < e.packets.size(); ++k) {
                const std::vector<pj_uint8_t> &pk = e.packets[k];
                ASSERT_GT(pk.size(), 5u);
                // Example from mode 3, frame 1, first packet: 0x80 | 0x10 | 0x20 = 0xB0, then
                // 0xE0, picture id 2, TL0PICIDX 1, and tid 1 with sync = 0x60. Further packets of
                // the frame differ only in the missing 0x10.
                const std::vector<pj_uint8_t> want = {
                    (pj_uint8_t)(0x80 | (k == 0 ? 0x10 : 0) | (i == 0 ? 0 : 0x20)), 0xE0,
                    (pj_uint8_t)((i + 1) & 0x7F), (pj_uint8_t)tl0,
                    (pj_uint8_t)((tid << 6) | (sync ? 0x20 : 0))};
                EXPECT_EQ(std::vector<pj_uint8_t>(pk.begin(), pk.begin() + 5), want)
                    << "packet " << k;
                EXPECT_EQ((e.bits[k] & PJMEDIA_VID_FRM_TL_MASK) >> PJMEDIA_VID_FRM_TL_SHIFT,
                          tid);
                EXPECT_EQ((e.bits[k] & PJMEDIA_VID_FRM_KEYFRAME) != 0, i == 0);
                /* A frame that updates no reference is the library's droppable. */
                EXPECT_EQ((e.bits[k] & PJMEDIA_VID_FRM_DROPPABLE) != 0,
                          i != 0 && (word & 0xC40000) == 0xC40000);
            }
            EXPECT_EQ(dec.decode(e.payload(5)), VPX_CODEC_OK);
        }
        // Frees the encoder before the next mode opens its own; the decoder is new for each mode
        // as well.
        drop(codec);
    }
}

/* ---- descriptors on the wire ---- */

/* Both forms: S on the first packet only, N on inter frames only in the
 * non-standard form; every packet within enc_mtu and the payloads decode. */
TEST_F(VpxEncodeTest, DescriptorFormsOnTheWire)
{
    for (pj_uint32_t standard = 0; standard < 2; ++standard) {
        SCOPED_TRACE("standard_formats " + std::to_string(standard));
        pjmedia_vid_codec_param p = param(320, 240);
        // Well below the 1500 bytes of room that encode() offers, so it is the MTU that limits the
        // packets here.
        p.enc_mtu = 300;
        p.standard_formats = standard;
        pjmedia_vid_codec *c = open(p);
        ASSERT_NE(c, nullptr);
        BareDecoder dec;
        ASSERT_TRUE(dec.ok());
        for (int t = 0; t < 5; ++t) {
            Encoded e = encode(c, t == 0 ? key_input(t) : plain(t));
            ASSERT_EQ(e.status, PJ_SUCCESS);
            ASSERT_FALSE(e.packets.empty());
            // The check on later packets needs a frame of more than one; without this the test
            // could pass without ever seeing a clear S bit.
            if (t == 0) {
                EXPECT_GT(e.packets.size(), 1u);
            }
            for (size_t k = 0; k < e.packets.size(); ++k) {
                EXPECT_LE(e.packets[k].size(), 300u);
                // Byte 0 for an inter frame is 0x30 and then 0x20 in the non-standard form, and
                // 0x10 and then 0x00 in the standard one. Key frames give 0x10 and 0x00 in both.
                const pj_uint8_t want =
                    (pj_uint8_t)((k == 0 ? 0x10 : 0) | (t != 0 && !standard ? 0x20 : 0));
                EXPECT_EQ(e.packets[k][0], want) << "frame " << t << " packet " << k;
            }
            ASSERT_EQ(dec.decode(e.payload(1), &pic_), VPX_CODEC_OK);
            /* The first key frame is small at any rate: the floor says the
             * picture is the input, not how well it is coded. */
            EXPECT_GT(dec.psnr, 25.0) << "frame " << t;
        }
        drop(c);
    }
}

/* ---- packetizing ---- */

/* A 3,000-byte frame at enc_mtu 1,200 with equal sizes: three packets of
 * 1,000 payload bytes, the frame's bytes in order. */
TEST_F(VpxEncodeTest, EqualPacketsOfAFrame)
{
    pjmedia_vid_codec_param p = param(160, 120);
    p.encoder_param.equalize_packet_sizes = 1;
    pjmedia_vid_codec *c = open(p);
    ASSERT_NE(c, nullptr);
    std::vector<pj_uint8_t> frame(3000);
    // i * 7 alone would repeat after 256 bytes; adding i / 256 makes neighbouring blocks differ,
    // so a chunk copied from the wrong offset shows up in the final comparison.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = (pj_uint8_t)(i * 7 + i / 256);
    vpx_codec_cx_pkt_t pkt{};
    pkt.kind = VPX_CODEC_CX_FRAME_PKT;
    pkt.data.frame.buf = frame.data();
    pkt.data.frame.sz = frame.size();
    rec_.fake = true;
    rec_.fake_pkts = {pkt};
    Encoded e = encode(c, plain(0));
    ASSERT_EQ(e.status, PJ_SUCCESS);
    ASSERT_EQ(e.packets.size(), 3u);
    for (const auto &pk : e.packets)
        EXPECT_EQ(pk.size(), 1001u);
    // The made-up packet has no key flag, so its descriptors are of the inter form, 0x30 and then
    // 0x20, though this is the first frame the encoder is given.
    EXPECT_EQ(e.packets[0][0], 0x30);
    EXPECT_EQ(e.packets[1][0], 0x20);
    EXPECT_EQ(e.payload(1), frame);
}

/* PSNR and hash come first, in empty outputs that say more follows; the
 * hash is the bare decoder's. */
TEST_F(VpxEncodeTest, PsnrAndHashBeforeThePayload)
{
    pjmedia_vid_codec *c = open(param(320, 240));
    ASSERT_NE(c, nullptr);
    BareDecoder dec;
    ASSERT_TRUE(dec.ok());
    for (int t = 0; t < 3; ++t) {
        Input in = plain(t);
        in.opt.want_psnr = 1;
        in.opt.want_frame_hash = 1;
        Encoded e = encode(c, in);
        ASSERT_EQ(e.status, PJ_SUCCESS);
        // One empty output for the PSNR and one for the hash. Both must come before the first
        // packet, as later empty outputs are not counted.
        EXPECT_EQ(e.empty, 2);
        EXPECT_TRUE(std::isfinite(e.out.psnr));
        EXPECT_GT(e.out.psnr, 25.0);
        // The hash in e.out is the last output's view, so it has to survive the packets that
        // follow the output it came with.
        ASSERT_TRUE(e.out.has_frame_hash);
        ASSERT_EQ(dec.decode(e.payload(1)), VPX_CODEC_OK);
        EXPECT_EQ(dec.hash, e.out.frame_hash) << "frame " << t;
    }
    /* Without the requests: no side outputs, no stale hash. */
    Encoded e = encode(c, plain(3));
    EXPECT_EQ(e.empty, 0);
    EXPECT_FALSE(e.out.has_frame_hash);
}

/* An output without room gets nothing and ends the call; a smaller one
 * takes what fits and the rest follows: every byte once, none skipped. */
TEST_F(VpxEncodeTest, PacketsKeepToTheOutputsRoom)
{
    pjmedia_vid_codec *c = open(param(320, 240));
    ASSERT_NE(c, nullptr);
    BareDecoder dec;
    ASSERT_TRUE(dec.ok());

    // With room 0 encode_begin codes the frame but cannot hand any of it out. The error concerns
    // the output and not the frame, which stays pending.
    Encoded none = encode(c, key_input(0), 0);
    EXPECT_EQ(none.status, PJ_ETOOSMALL);
    EXPECT_TRUE(none.packets.empty());
    EXPECT_TRUE(log_.contains("pjmedia_frame_buf_copy_with_offset dst_frame->capacity is 0"));

    /* The frame is still there: it comes out in outputs of 1, 100 and then
     * 1,500 bytes. */
    const pj_size_t frame_len = vpx(c)->pend_len;
    // Makes sure that the frame does not fit the 100-byte output, so the rest has to follow in
    // further calls.
    ASSERT_GT(frame_len, 1000u);
    std::vector<pj_uint8_t> got;
    std::vector<pj_uint8_t> buf(1600, 0xEE);
    pjmedia_frame out{};
    out.buf = buf.data();
    pj_bool_t more = PJ_TRUE;
    out.capacity = 1;
    // One byte would hold the descriptor but no payload. The call is refused, nothing is written,
    // and more is cleared even though the frame is still pending.
    EXPECT_EQ(c->op->encode_more(c, 1, &out, &more), PJ_ETOOSMALL);
    EXPECT_FALSE(more);
    EXPECT_EQ(buf[0], 0xEE);
    out.capacity = 100;
    ASSERT_EQ(c->op->encode_more(c, 100, &out, &more), PJ_SUCCESS);
    ASSERT_EQ(out.size, 100u);
    EXPECT_TRUE(more);
    // The start bit is still there after two refused calls: the first packet is the first one
    // delivered, not the first one tried.
    EXPECT_EQ(buf[0], 0x10);
    EXPECT_EQ(buf[100], 0xEE);
    // Skips the descriptor: 100 bytes of output give 99 bytes of the frame.
    got.insert(got.end(), buf.begin() + 1, buf.begin() + 100);
    out.capacity = 1500;
    for (int i = 0; more && i < 100; ++i) {
        ASSERT_EQ(c->op->encode_more(c, 1500, &out, &more), PJ_SUCCESS);
        // The room is now 1500, so the limit in force is the enc_mtu of 1200.
        ASSERT_LE(out.size, 1200u);
        EXPECT_EQ(buf[0], 0x00);
        got.insert(got.end(), buf.begin() + 1, buf.begin() + (long)out.size);
    }
    EXPECT_FALSE(more);
    // Together with the decode below this shows that no byte was lost or repeated where the output
    // size changed.
    EXPECT_EQ(got.size(), frame_len);
    EXPECT_EQ(dec.decode(got), VPX_CODEC_OK);
}

/* An enc_mtu that leaves no payload after the descriptor drops the frame
 * at once instead of handing out bare descriptors forever. */
TEST_F(VpxEncodeTest, MtuWithoutPayloadRoomEndsTheFrame)
{
    struct
    {
        // Mode 0 uses the one-byte descriptor and mode 1 the five-byte one, so MTU 1 and MTU 5 are
        // the largest values that leave no payload.
        int mode;
        unsigned mtu;
    } const cases[] = {{0, 1}, {0, 0}, {1, 5}, {1, 3}};
    for (const auto &k : cases) {
        SCOPED_TRACE("mode " + std::to_string(k.mode) + " mtu " + std::to_string(k.mtu));
        pjmedia_vid_codec_param p = param(160, 120);
        p.encoder_param.vpx_temporal_mode = (pj_int8_t)k.mode;
        pjmedia_vid_codec *c = open(p);
        ASSERT_NE(c, nullptr);
        /* open and modify refuse such values; the encoder must not rely
         * on it. */
        vpx(c)->param.enc_mtu = k.mtu;
        Encoded e = encode(c, key_input(0));
        EXPECT_EQ(e.status, PJ_EINVAL);
        EXPECT_TRUE(e.packets.empty());
        // With a usable MTU the next frame must come out normally, so the dropped frame may leave
        // nothing pending that blocks or mixes with it.
        vpx(c)->param.enc_mtu = 1200;
        e = encode(c, plain(1));
        EXPECT_EQ(e.status, PJ_SUCCESS);
        EXPECT_FALSE(e.packets.empty());
        drop(c);
    }
}

/* ---- errors ---- */

/* A frame cut off by a close is not handed out of the reopened
 * instance's smaller buffer. */
TEST_F(VpxEncodeTest, ReopenMidFrame)
{
    pjmedia_vid_codec_param p = param(640, 480);
    pjmedia_vid_codec *c = open(p);
    ASSERT_NE(c, nullptr);
    /* A frame larger than the reopened instance's buffer. */
    std::vector<pj_uint8_t> frame(20000, 0x42);
    vpx_codec_cx_pkt_t pkt{};
    pkt.kind = VPX_CODEC_CX_FRAME_PKT;
    pkt.data.frame.buf = frame.data();
    pkt.data.frame.sz = frame.size();
    rec_.fake = true;
    rec_.fake_pkts = {pkt};
    Input in = key_input(0);
    const unsigned w = 640, h = 480;
    pic_ = ko_test::moving_pattern(w, h, 0);
    // Calls the codec directly, because encode() would drain the frame, and this test needs it
    // left half delivered.
    pjmedia_frame input{}, out{};
    input.buf = pic_.bytes.data();
    input.size = pic_.bytes.size();
    std::vector<pj_uint8_t> buf(1500);
    out.buf = buf.data();
    out.capacity = buf.size();
    pj_bool_t more = PJ_FALSE;
    ASSERT_EQ(c->op->encode_begin(c, &in.opt, &input, 1500, &out, &more), PJ_SUCCESS);
    // 20000 bytes cannot fit into one output of 1500, so most of the frame is still pending when
    // the codec is closed.
    ASSERT_TRUE(more);
    const pj_size_t frame_len = vpx(c)->pend_len;
    rec_.fake = false;
    ASSERT_EQ(pjmedia_vid_codec_close(c), PJ_SUCCESS);
    p = param(160, 120);
    p.dir = PJMEDIA_DIR_ENCODING;
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    // If the new buffer were large enough, reading the old length from it would do no harm and the
    // test would prove nothing.
    ASSERT_LT(vpx(c)->enc_out_size, frame_len) << "the case needs a smaller buffer";
    // The reopened instance must have forgotten the pending frame: it reports that there is none,
    // clears more and sets the size to 0.
    EXPECT_EQ(c->op->encode_more(c, 1500, &out, &more), PJMEDIA_CODEC_ENOFRAME);
    EXPECT_FALSE(more);
    EXPECT_EQ(out.size, 0u);
}

TEST_F(VpxEncodeTest, RefusedInputs)
{
    pjmedia_vid_codec *c = open(param(160, 120));
    ASSERT_NE(c, nullptr);
    // The exact size of a 160 x 120 I420 picture, 160 x 120 x 3 / 2 = 28800 bytes. The cases below
    // miss it by one in either direction.
    std::vector<pj_uint8_t> raw(ko_test::I420::frame_bytes(160, 120));
    std::vector<pj_uint8_t> buf(1500);
    pjmedia_frame in{}, out{};
    in.buf = raw.data();
    out.buf = buf.data();
    out.capacity = buf.size();
    pj_bool_t more = PJ_TRUE;
    struct
    {
        const char *name;
        pj_size_t size;
        pj_status_t status;
    } const cases[] = {
        {"empty", 0, PJMEDIA_CODEC_ENOFRAME},
        {"short", raw.size() - 1, PJMEDIA_CODEC_EFAILED},
        {"long", raw.size() + 1, PJMEDIA_CODEC_EFAILED},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        in.size = k.size;
        // The options pointer is null here, and the size check must still be reached.
        EXPECT_EQ(c->op->encode_begin(c, nullptr, &in, 1500, &out, &more), k.status);
    }
    EXPECT_TRUE(log_.contains("VPX encode: unexpected frame size"));
    EXPECT_EQ(vpx(c)->enc_stat.no_output, 2u);
    EXPECT_EQ(vpx(c)->enc_stat.errors, 2u);
    EXPECT_EQ(c->op->encode_begin(c, nullptr, nullptr, 1500, &out, &more), PJ_EINVAL);

    // The size is valid again, so that the refusals below come from the codec's state and not from
    // the input.
    in.size = raw.size();
    EXPECT_EQ(pjmedia_vid_codec_close(c), PJ_SUCCESS);
    EXPECT_EQ(c->op->encode_begin(c, nullptr, &in, 1500, &out, &more), PJ_EUNKNOWN);
    EXPECT_EQ(c->op->encode_more(c, 1500, &out, &more), PJ_EUNKNOWN);
    // The codec is already closed at this point; drop closes it once more and expects success, so
    // a second close has to be harmless.
    drop(c);

    /* A decoder instance, open or not. */
    const pjmedia_vid_codec_info *info = nullptr;
    ASSERT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, RTP_PT_VP8, PJMEDIA_DIR_DECODING, 0,
                                                   &info),
              PJ_SUCCESS);
    pjmedia_vid_codec *d = nullptr;
    ASSERT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, info, &d), PJ_SUCCESS);
    // It is never opened, and TearDown still closes it and expects success.
    codecs_.push_back(d);
    EXPECT_EQ(d->op->encode_begin(d, nullptr, &in, 1500, &out, &more), PJ_EBUG);
    EXPECT_EQ(d->op->encode_more(d, 1500, &out, &more), PJ_EBUG);
}

/* ---- LTR store ---- */

Input store_input(int t, pj_uint16_t rtp_id, bool key = false)
{
    Input in = key ? key_input(t) : plain(t);
    in.save_ltr = 1;
    in.ltr_rtp_id = rtp_id;
    return in;
}

// Also asks for the frame hash, so that a test can compare the encoder's reference with what a
// separate decoder makes of the frame.
Input ltrp_input(int t, pj_uint8_t index, pj_uint16_t rtp_id)
{
    Input in = plain(t);
    in.ltrp = 1;
    in.ltrp_index = index;
    in.ltrp_rtp_id = rtp_id;
    in.opt.want_frame_hash = 1;
    return in;
}

struct FitCase
{
    const char *name;
    unsigned w, h;
    // Decided by the bordered bytes of the aligned size, not by the width alone. 240 x 320 needs
    // the same 175,104 bytes and fits; 320 x 242 aligns to 320 x 256 and needs 384 x 320 x 3/2 =
    // 184,320, which does not.
    bool stored;
};

/* Blocks for 320 x 240 hold (W + 64)(H + 64) x 3/2 = 175,104 bytes. */
const FitCase kFitCases[] = {
    {"landscape", 320, 240, true},
    {"narrower", 176, 144, true},
    {"portrait_of_equal_bytes", 240, 320, true},
    {"portrait", 256, 336, false},
    {"square", 320, 320, false},
    {"wider", 352, 240, false},
    {"taller", 320, 256, false},
    {"unaligned_taller", 320, 242, false},
};

/* A picture whose bordered copy would not fit a block is not stored: the
 * frame is not marked, the pool's memory (the stored LTR and the blocks
 * beside it) stays as it was; one that fits is stored at its aligned size. */
TEST_F(VpxEncodeTest, StoreOnlyWhatFitsTheBlocks)
{
    for (const FitCase &k : kFitCases) {
        SCOPED_TRACE(k.name);
        // The encoder opens at 640 x 480 while the blocks are sized for a width of 320, so a
        // resize can bring pictures larger than a block.
        pjmedia_vid_codec *c = open(ltr_param(640, 480, 320, 3));
        ASSERT_NE(c, nullptr);
        ko_ltr_frame_pool *pool = vpx(c)->enc_ltr;
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(pool->blocks->block_size, 175104u);
        ASSERT_EQ(resize(c, 320, 240), PJ_SUCCESS);
        // Stores one LTR that fits, as index 1. It is the entry that must survive whatever the
        // second store does.
        Encoded e = encode(c, store_input(0, 700));
        ASSERT_EQ(e.status, PJ_SUCCESS);
        ASSERT_TRUE(e.out.ltr_marked);
        ASSERT_EQ(e.out.ltr_index, 1);

        const fixed_block_pool *fbp = pool->blocks;
        const size_t area = (size_t)fbp->block_size * fbp->block_count;
        // A copy of the whole block area, not just of the used block, so a write that runs over
        // into a neighbour is noticed.
        const std::vector<pj_uint8_t> before(fbp->base, fbp->base + area);
        ASSERT_EQ(resize(c, k.w, k.h), PJ_SUCCESS);
        log_.clear();
        e = encode(c, store_input(1, 701));
        ASSERT_EQ(e.status, PJ_SUCCESS);
        EXPECT_EQ((bool)e.out.ltr_marked, k.stored);
        ko_ltr_frame *ltr = nullptr;
        if (k.stored) {
            ASSERT_EQ(ko_ltr_frame_pool_find(pool, 2, &ltr), PJ_SUCCESS);
            EXPECT_EQ(e.out.ltr_index, 2);
            EXPECT_EQ(ltr->picture.width, ko_vpx_align16(k.w));
            EXPECT_EQ(ltr->picture.height, ko_vpx_align16(k.h));
            EXPECT_EQ(ltr->rtp_id, 701);
        } else {
            EXPECT_TRUE(log_.contains("not stored"));
            // The index must not advance for a refused store, or the next stored LTR would skip a
            // number.
            EXPECT_EQ(e.out.ltr_index, 1) << "the counter stays";
            EXPECT_EQ(ko_ltr_frame_pool_find(pool, 2, &ltr), PJ_ENOTFOUND);
            const std::vector<pj_uint8_t> after(fbp->base, fbp->base + area);
            EXPECT_TRUE(after == before) << "the pool's blocks changed";
        }
        ASSERT_EQ(ko_ltr_frame_pool_find(pool, 1, &ltr), PJ_SUCCESS);
        EXPECT_EQ(ltr->rtp_id, 700);
        drop(c);
    }
}

/* The 7-bit index wraps from 127 to 0. */
TEST_F(VpxEncodeTest, LtrIndexWraps)
{
    pjmedia_vid_codec *c = open(ltr_param(160, 120));
    ASSERT_NE(c, nullptr);
    // Sets the counter just below the top of its range: 126 + 1 = 127, and the next step must give
    // 0 and not 128.
    vpx(c)->ltr_index = 126;
    const pj_uint8_t want[] = {127, 0, 1};
    for (int t = 0; t < 3; ++t) {
        Encoded e = encode(c, store_input(t, (pj_uint16_t)(40 + t), t == 0));
        ASSERT_EQ(e.status, PJ_SUCCESS);
        EXPECT_TRUE(e.out.ltr_marked);
        EXPECT_EQ(e.out.ltr_index, want[t]);
        EXPECT_EQ(e.out.ltr_rtp_id, 40 + t);
        ko_ltr_frame *ltr = nullptr;
        // Index 0 is a real entry and has to be found like any other; it must not be taken for
        // "none".
        ASSERT_EQ(ko_ltr_frame_pool_find(vpx(c)->enc_ltr, want[t], &ltr), PJ_SUCCESS);
        EXPECT_EQ(ltr->rtp_id, 40 + t);
    }
    /* Without a pool nothing is marked. */
    pjmedia_vid_codec_param p = param(160, 120);
    drop(c);
    c = open(p);
    ASSERT_NE(c, nullptr);
    Encoded e = encode(c, store_input(0, 9, true));
    EXPECT_EQ(e.status, PJ_SUCCESS);
    EXPECT_FALSE(e.out.ltr_marked);
}

/* With the pool cleared after key frames, a key frame's LTR is stored
 * after the clearing, so it survives it. */
TEST_F(VpxEncodeTest, ClearedPoolKeepsTheKeyFramesLtr)
{
    pjmedia_vid_codec_param p = ltr_param(160, 120);
    p.common_param.clear_ltr_pool_after_keyframe = 1;
    pjmedia_vid_codec *c = open(p);
    ASSERT_NE(c, nullptr);
    ko_ltr_frame *ltr = nullptr;
    Encoded e = encode(c, store_input(0, 10, true));
    ASSERT_EQ(e.status, PJ_SUCCESS);
    EXPECT_TRUE(e.out.ltr_marked);
    EXPECT_EQ(e.out.ltr_index, 1);
    e = encode(c, store_input(1, 11));
    EXPECT_EQ(e.out.ltr_index, 2);
    e = encode(c, store_input(2, 12, true));
    EXPECT_TRUE(log_.contains("Clearing out pool after KF generation"));
    // The pool is cleared but its counter is not: the new LTR is index 3, and index 2 is gone.
    EXPECT_TRUE(e.out.ltr_marked);
    EXPECT_EQ(e.out.ltr_index, 3);
    EXPECT_EQ(ko_ltr_frame_pool_find(vpx(c)->enc_ltr, 3, &ltr), PJ_SUCCESS);
    EXPECT_EQ(ko_ltr_frame_pool_find(vpx(c)->enc_ltr, 2, &ltr), PJ_ENOTFOUND);
}

/* ---- LTRP ---- */

/* An LTRP from a stored LTR: coded from that LTR alone (a decoder that
 * stopped at the LTR's frame decodes it to the encoder's hash), with the Q
 * offset and target mode for that frame only. */
TEST_F(VpxEncodeTest, LtrpDecodesFromItsLtr)
{
    pjmedia_vid_codec_param p = ltr_param(320, 240);
    p.common_param.set_ltrp_target_bitrate = 2;
    p.common_param.enable_ltrp_logs = 1;
    p.encoder_param.ltrp_qp_offset = -4;
    pjmedia_vid_codec *c = open(p);
    ASSERT_NE(c, nullptr);
    // all sees each frame up to the LTRP; lagging stops after frame 2, the stored one. If the LTRP
    // leaned on frames 3 to 5, lagging would get another hash than the encoder.
    BareDecoder all, lagging;
    ASSERT_TRUE(all.ok() && lagging.ok());
    for (int t = 0; t < 6; ++t) {
        Encoded e = encode(c, t == 2 ? store_input(t, 502) : t == 0 ? key_input(t) : plain(t));
        ASSERT_EQ(e.status, PJ_SUCCESS);
        ASSERT_EQ(all.decode(e.payload(1)), VPX_CODEC_OK);
        if (t <= 2) {
            ASSERT_EQ(lagging.decode(e.payload(1)), VPX_CODEC_OK);
        }
    }
    // Clears what the earlier frames recorded, so the counts below belong to the LTRP alone.
    rec_ = Recorder();
    Encoded e = encode(c, ltrp_input(6, 1, 502));
    ASSERT_EQ(e.status, PJ_SUCCESS);
    EXPECT_TRUE(e.out.is_ltrp);
    EXPECT_EQ(e.out.ltrp_ref_index, 1);
    EXPECT_FALSE(e.out.ltrp_fallback);
    EXPECT_FALSE(e.out.pause_all_ltrp);
    ASSERT_FALSE(e.bits.empty());
    // bit_info marks the LTRP as a key frame as well, while its descriptor says inter frame. Code
    // that reads one of the two must not assume the other.
    EXPECT_EQ(e.bits[0] & (PJMEDIA_VID_FRM_LTRP | PJMEDIA_VID_FRM_KEYFRAME),
              PJMEDIA_VID_FRM_LTRP | PJMEDIA_VID_FRM_KEYFRAME);
    EXPECT_EQ(e.packets[0][0], 0x30) << "not a key frame on the wire";
    ASSERT_EQ(rec_.flags.size(), 1u);
    EXPECT_EQ(rec_.flags[0], 0x092A0000u | VPX_EFLAG_CALC_HASH);
    // One reference and one entropy context are put back before the frame is coded: the LTR's
    // picture alone is not enough, since coding also depends on the entropy state stored with it.
    EXPECT_EQ(rec_.count(VP8_SET_REFERENCE), 1u);
    EXPECT_EQ(rec_.count(VP8E_SET_ENTROPY_CONTEXT), 1u);
    EXPECT_EQ(rec_.values(VP8E_SET_Q_OFFSET), std::vector<int>{-4});
    EXPECT_EQ(rec_.values(VP8E_SET_ALTREF_TARGET_MODE), std::vector<int>{2});
    EXPECT_TRUE(log_.contains("Generating LTRP with LTR index 1/LTR RTP ID 502. Gen status 0"));
    ASSERT_TRUE(e.out.has_frame_hash);
    ASSERT_EQ(lagging.decode(e.payload(1), &pic_), VPX_CODEC_OK);
    EXPECT_EQ(lagging.hash, e.out.frame_hash);
    EXPECT_GT(lagging.psnr, 25.0);

    /* The next frame takes both back before it is coded. */
    rec_ = Recorder();
    e = encode(c, plain(7));
    ASSERT_EQ(e.status, PJ_SUCCESS);
    EXPECT_FALSE(e.out.is_ltrp);
    // Both are set back to 0 explicitly. Left in place, the offset of -4 and target mode 2 would
    // go on to affect ordinary frames.
    EXPECT_EQ(rec_.values(VP8E_SET_Q_OFFSET), std::vector<int>{0});
    EXPECT_EQ(rec_.values(VP8E_SET_ALTREF_TARGET_MODE), std::vector<int>{0});
    EXPECT_EQ(e.bits[0] & PJMEDIA_VID_FRM_LTRP, 0u);
}

struct RestoreFallback
{
    const char *name;
    pj_uint8_t index;
    pj_uint16_t rtp_id;
    // How far the clock moves between storing and asking. The limit is inclusive: with a validity
    // of 1000 ms an age of 1000 is restored and 1001 is refused.
    pj_uint64_t age_ms;
    // The status the fallback must name in its log line; PJ_SUCCESS means that the LTR is restored
    // and no fallback happens.
    pj_status_t err;
};

// Replaces the pool's clock, so that ages are exact and the test does not have to wait.
struct PoolClock
{
    pj_uint64_t ms = 0;
    static void read(void *self, pj_timestamp *now)
    {
        pj_timestamp f;
        pj_get_timestamp_freq(&f);
        // Converts milliseconds into the platform's timestamp ticks and starts at 1000 ms instead
        // of 0. The division comes first, so a frequency that is no multiple of 1000 is rounded
        // down.
        now->u64 = (1000 + static_cast<PoolClock *>(self)->ms) * (f.u64 / 1000);
    }
};

/* An LTR that cannot be restored gives a key frame in the same call. */
TEST_F(VpxEncodeTest, UnrestorableLtrFallsBackToAKeyFrame)
{
    const RestoreFallback cases[] = {
        {"absent", 9, 502, 0, PJ_ENOTFOUND},
        {"other_rtp_id", 1, 503, 0, PJ_ETIMEDOUT},
        {"too_old", 1, 502, 1001, PJMEDIA_CODEC_ELTRTOOOLD},
        {"old_enough", 1, 502, 1000, PJ_SUCCESS},
    };
    for (const RestoreFallback &k : cases) {
        SCOPED_TRACE(k.name);
        pjmedia_vid_codec_param p = ltr_param(160, 120);
        p.encoder_param.max_ltr_validity_ms = 1000;
        pjmedia_vid_codec *c = open(p);
        ASSERT_NE(c, nullptr);
        PoolClock clock;
        // Set before the first store, so that the time of storing and the time of asking are read
        // from the same clock.
        ko_ltr_frame_pool_set_clock(vpx(c)->enc_ltr, &PoolClock::read, &clock);
        ASSERT_EQ(encode(c, store_input(0, 502, true)).status, PJ_SUCCESS);
        ASSERT_EQ(encode(c, plain(1)).status, PJ_SUCCESS);
        clock.ms = k.age_ms;
        rec_ = Recorder();
        log_.clear();
        Encoded e = encode(c, ltrp_input(2, k.index, k.rtp_id));
        ASSERT_EQ(e.status, PJ_SUCCESS);
        const bool ok = k.err == PJ_SUCCESS;
        EXPECT_EQ((bool)e.out.is_ltrp, ok);
        EXPECT_EQ((bool)e.out.ltrp_fallback, !ok);
        // An absent, mismatched or aged LTR is a matter of that one entry, so LTRP as a whole is
        // not paused. A size mismatch is what pauses it, as RestoreOnlyAtTheReferencesSize checks.
        EXPECT_FALSE(e.out.pause_all_ltrp);
        EXPECT_EQ(rec_.count(VP8_SET_REFERENCE), ok ? 1u : 0u);
        // One library call: the key frame replaces the LTRP within the same encode and is not a
        // second attempt after a failed one.
        ASSERT_EQ(rec_.flags.size(), 1u);
        EXPECT_EQ(rec_.flags[0] & VPX_EFLAG_FORCE_KF, ok ? 0u : VPX_EFLAG_FORCE_KF);
        if (!ok) {
            EXPECT_EQ(e.packets[0][0], 0x10) << "a key frame";
            EXPECT_TRUE(log_.contains("Forcing KF since we could not restore LTR with index " +
                                      std::to_string(k.index) + "/LTR RTP ID " +
                                      std::to_string(k.rtp_id) + " due to err " +
                                      std::to_string(k.err)));
        }
        drop(c);
    }
}

struct SizeCase
{
    const char *name;
    unsigned store_w, store_h;      /* the LTR's picture */
    unsigned now_w, now_h;          /* the picture when it is asked for */
    pj_int32_t fix, allow;
    // True only where both sizes are equal after rounding up to 16: 310 x 232 becomes 320 x 240
    // and matches, while 332 becomes 336 and does not match 352.
    bool ltrp;
};

/* The library opens at 352 x 256 and shrinks for the other sizes. */
const SizeCase kSizeCases[] = {
    {"same", 320, 240, 320, 240, 0, 0, true},
    {"same_aligned", 320, 240, 310, 232, 1, 0, true},
    /* The width-only rule and the allow switch let these through; the
     * library would copy the LTR's rows past its reference. */
    {"taller", 320, 256, 320, 240, 0, 1, false},
    {"taller_fix", 320, 256, 320, 240, 1, 1, false},
    {"wider_by_16", 336, 240, 320, 240, 0, 0, false},
    {"wider_by_20", 352, 240, 332, 240, 0, 0, false},
    {"narrower", 320, 240, 352, 240, 0, 1, false},
    {"portrait", 240, 320, 320, 240, 1, 0, false},
};

/* Only an LTR of the reference's aligned size is restored; any other is a
 * key frame and pauses the all-LTRP mode, whatever the switches say. */
TEST_F(VpxEncodeTest, RestoreOnlyAtTheReferencesSize)
{
    for (const SizeCase &k : kSizeCases) {
        SCOPED_TRACE(k.name);
        pjmedia_vid_codec_param p = ltr_param(352, 320);
        p.encoder_param.enable_ltr_size_fix = k.fix;
        p.common_param.allow_ltrp_for_size_mismatch = k.allow;
        pjmedia_vid_codec *c = open(p);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(resize(c, k.store_w, k.store_h), PJ_SUCCESS);
        Encoded e = encode(c, store_input(0, 800));
        ASSERT_TRUE(e.out.ltr_marked);
        ASSERT_EQ(resize(c, k.now_w, k.now_h), PJ_SUCCESS);
        // One ordinary frame is coded at the new size first, so the LTRP request meets a library
        // that already works at that size and not one that is about to change.
        ASSERT_EQ(encode(c, plain(1)).status, PJ_SUCCESS);
        rec_ = Recorder();
        log_.clear();
        e = encode(c, ltrp_input(2, 1, 800));
        ASSERT_EQ(e.status, PJ_SUCCESS);
        EXPECT_EQ((bool)e.out.is_ltrp, k.ltrp);
        // The fallback and the pause go together here: an LTR of the wrong size gives a key frame
        // and also raises pause_all_ltrp.
        EXPECT_EQ((bool)e.out.pause_all_ltrp, !k.ltrp);
        EXPECT_EQ(rec_.count(VP8_SET_REFERENCE), k.ltrp ? 1u : 0u);
        if (!k.ltrp) {
            EXPECT_TRUE(log_.contains("Pausing ALL-LTRP due to err " +
                                      std::to_string(PJ_ENOTSUP)));
            EXPECT_EQ(e.packets[0][0], 0x10) << "a key frame";
        }
        drop(c);
    }
}

/* ---- the session controller's states ---- */

/* A key-frame request gives a key frame; a recovery request without an
 * acknowledged golden reference a key frame too, and with one a frame
 * coded from golden alone (the pool off) that a decoder holding only the
 * key frame decodes to the encoder's hash. */
TEST_F(VpxEncodeTest, ControllerRequests)
{
    pjmedia_vid_codec_param p = param(320, 240);
    // Gives the codec a session controller; the LTR pool stays off, so recovery has to rely on the
    // golden reference.
    p.common_param.ltrp_setting = 1;
    pjmedia_vid_codec *c = open(p);
    ASSERT_NE(c, nullptr);
    pjmedia_vid_encode_session_controller *esc = vpx(c)->esc;
    ASSERT_NE(esc, nullptr);
    BareDecoder key_only;
    ASSERT_TRUE(key_only.ok());
    Encoded e = encode(c, plain(0));
    ASSERT_EQ(e.status, PJ_SUCCESS);
    ASSERT_EQ(key_only.decode(e.payload(1)), VPX_CODEC_OK);
    EXPECT_NE(e.bits[0] & PJMEDIA_VID_FRM_GOLDEN, 0u);
    pj_uint8_t ref = 0;
    ASSERT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(
                  esc, PJMEDIA_DIR_ENCODING, &ref),
              PJ_SUCCESS);
    // These frames go to the encoder only. key_only never sees them, so a recovery frame that used
    // the last reference would not decode to the encoder's hash.
    for (int t = 1; t < 4; ++t)
        ASSERT_EQ(encode(c, plain(t)).status, PJ_SUCCESS);

    struct
    {
        const char *name;
        unsigned reason;
        // Whether the newest golden reference is acknowledged before the request. The two recovery
        // steps differ in nothing else, and it turns a key frame into an LTRP.
        bool ack;
        vpx_enc_frame_flags_t flags;
        bool ltrp;
    } const steps[] = {
        {"key", PJMEDIA_VID_ESC_REASON_KEY, false, VPX_EFLAG_FORCE_KF, false},
        {"recovery_unacked", PJMEDIA_VID_ESC_REASON_RECOVERY, false, VPX_EFLAG_FORCE_KF, false},
        {"recovery_acked", PJMEDIA_VID_ESC_REASON_RECOVERY, true, 0x210000, true},
    };
    int t = 4;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        if (s.ack) {
            /* The last key frame was the newest golden reference. */
            ASSERT_EQ(pjmedia_vid_encode_session_controller_get_reference_index(
                          esc, PJMEDIA_DIR_ENCODING, &ref),
                      PJ_SUCCESS);
            ASSERT_EQ(pjmedia_vid_encode_session_controller_ack_reference(
                          esc, PJMEDIA_DIR_ENCODING, ref),
                      PJ_SUCCESS);
        }
        ASSERT_EQ(c->op->request_keyframe(c, s.reason), PJ_SUCCESS);
        rec_ = Recorder();
        Input in = plain(t++);
        in.opt.want_frame_hash = 1;
        e = encode(c, in);
        ASSERT_EQ(e.status, PJ_SUCCESS);
        ASSERT_EQ(rec_.flags.size(), 1u);
        // The test itself asks for the hash, which adds its flag; it is masked out so that the
        // remaining word is the controller's decision alone.
        EXPECT_EQ(rec_.flags[0] & ~(vpx_enc_frame_flags_t)VPX_EFLAG_CALC_HASH, s.flags);
        EXPECT_EQ((bool)e.out.is_ltrp, s.ltrp);
        if (!s.ltrp) {
            EXPECT_EQ(e.packets[0][0], 0x10);
            // Keeps key_only on the latest key frame, which is the golden reference the
            // acknowledged step will code from.
            ASSERT_EQ(key_only.decode(e.payload(1)), VPX_CODEC_OK);
            continue;
        }
        EXPECT_TRUE(log_.contains("encoded LTRP frame"));
        EXPECT_NE(e.bits[0] & PJMEDIA_VID_FRM_LTRP, 0u);
        ASSERT_EQ(key_only.decode(e.payload(1), &pic_), VPX_CODEC_OK);
        EXPECT_EQ(key_only.hash, e.out.frame_hash);
    }
}

/* The reference refresh that falls due every 4 seconds is a golden
 * refresh, a golden and alt-ref request refreshes both, and with the
 * key-frame fix an LTRP request gives way to a due key frame. */
TEST_F(VpxEncodeTest, DueRefreshesAndTheKeyFrameFix)
{
    pjmedia_vid_codec_param p = ltr_param(160, 120);
    p.common_param.ltrp_setting = 1;
    p.encoder_param.enable_ltrp_kf_fix = 1;
    p.encoder_param.report_qp_vp8 = 1;
    pjmedia_vid_codec *c = open(p);
    ASSERT_NE(c, nullptr);
    pjmedia_vid_encode_session_controller *esc = vpx(c)->esc;
    ASSERT_NE(esc, nullptr);
    /* Key frames every 10 s, so that the refresh is not a key frame. */
    pjmedia_vid_codec_param m = vpx(c)->param;
    m.enc_fmt.det.vid.keyframe_interval = 10;
    ASSERT_EQ(c->op->modify(c, &m), PJ_SUCCESS);
    // The key frame starts the refresh period and stores LTR index 1 with RTP id 900, which the
    // last part of the test asks for.
    ASSERT_EQ(encode(c, store_input(0, 900, true)).status, PJ_SUCCESS);
    rec_ = Recorder();
    int t = 1;
    /* 4 s at 30 fps: frame 120 since the last refresh. */
    Encoded e;
    for (; t <= 120; ++t) {
        e = encode(c, plain(t));
        ASSERT_EQ(e.status, PJ_SUCCESS);
    }
    ASSERT_EQ(rec_.flags.size(), 120u);
    // Leaves out the final entry: frames 1 to 119 must carry no flags, and only frame 120, at 120
    // / 30 = 4 s, carries the golden refresh.
    for (size_t i = 0; i + 1 < rec_.flags.size(); ++i)
        ASSERT_EQ(rec_.flags[i], 0u) << "frame " << i + 1;
    EXPECT_EQ(rec_.flags.back(), (vpx_enc_frame_flags_t)VP8_EFLAG_FORCE_GF);
    EXPECT_NE(e.bits[0] & PJMEDIA_VID_FRM_GOLDEN, 0u);
    // One query per coded frame, because report_qp_vp8 is on.
    EXPECT_EQ(rec_.count(VP8E_GET_LAST_QUANTIZER), 120u);
    EXPECT_GT(e.out.qp, 0) << "the library's last quantizer";

    ASSERT_EQ(pjmedia_vid_encode_session_controller_request_golden_altref(esc), PJ_SUCCESS);
    rec_ = Recorder();
    ASSERT_EQ(encode(c, plain(t++)).status, PJ_SUCCESS);
    EXPECT_EQ(rec_.flags, std::vector<vpx_enc_frame_flags_t>{0x12A0000});

    // The key frame and the LTRP request meet in the same frame. The LTR is stored and usable, so
    // the fallback below is due to the pending key frame and not to a failed restore.
    ASSERT_EQ(c->op->request_keyframe(c, PJMEDIA_VID_KEYFRAME_REASON_KEY), PJ_SUCCESS);
    rec_ = Recorder();
    e = encode(c, ltrp_input(t++, 1, 900));
    ASSERT_EQ(e.status, PJ_SUCCESS);
    // The LTR must not even be loaded: the decision falls before the restore.
    EXPECT_EQ(rec_.count(VP8_SET_REFERENCE), 0u);
    EXPECT_EQ(rec_.flags[0] & VPX_EFLAG_FORCE_KF, (vpx_enc_frame_flags_t)VPX_EFLAG_FORCE_KF);
    EXPECT_TRUE(e.out.ltrp_fallback);
    EXPECT_FALSE(e.out.pause_all_ltrp);
}

/* Key-frame requests and statistics from another thread while frames are
 * coded: the encoder lock keeps the pending frame whole (run under TSan). */
TEST_F(VpxEncodeTest, RequestsFromAnotherThread)
{
    pjmedia_vid_codec *c = open(param(160, 120));
    ASSERT_NE(c, nullptr);
    BareDecoder dec;
    ASSERT_TRUE(dec.ok());
    pj_log_set_level(3);
    std::thread other([c] {
        // The descriptor is storage that pjlib uses for as long as the thread is registered, so it
        // has to live for the whole thread function.
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        (void)pj_thread_register("vpx-req", desc, &th);
        for (int i = 0; i < 200; ++i) {
            pjmedia_vid_codec_stat stat;
            (void)c->op->request_keyframe(c, PJMEDIA_VID_KEYFRAME_REASON_KEY);
            (void)c->op->get_stat(c, PJMEDIA_DIR_ENCODING, &stat);
        }
    });
    for (int t = 0; t < 40; ++t) {
        // Outputs of 400 bytes make larger frames take several calls, so the other thread's
        // requests can fall between encode_begin and encode_more.
        Encoded e = encode(c, plain(t), 400);
        ASSERT_EQ(e.status, PJ_SUCCESS);
        ASSERT_EQ(dec.decode(e.payload(1)), VPX_CODEC_OK) << "frame " << t;
    }
    // Joined before the test ends, since TearDown frees the codec that the thread is still
    // calling.
    other.join();
}

/* Library failures: a failed reference copy stores nothing (the slot it
 * took names no LTR), a failed set-reference falls back to a key frame
 * without pausing, and a failed LTRP encode asks for a key frame when
 * configured to. */
TEST_F(VpxEncodeTest, LibraryFailuresInStoreAndRestore)
{
    pjmedia_vid_codec_param p = ltr_param(160, 120);
    p.encoder_param.force_kf_after_ltrp_failure = 1;
    pjmedia_vid_codec *c = open(p);
    ASSERT_NE(c, nullptr);
    ko_ltr_frame *ltr = nullptr;

    // The first of two points of failure in a store. In either case the frame itself is coded
    // normally and just goes out unmarked.
    rec_.fail = {VP8E_COPY_LAST_REF_BORDERED};
    Encoded e = encode(c, store_input(0, 60, true));
    ASSERT_EQ(e.status, PJ_SUCCESS);
    EXPECT_FALSE(e.out.ltr_marked);
    EXPECT_EQ(ko_ltr_frame_pool_find(vpx(c)->enc_ltr, 1, &ltr), PJ_ENOTFOUND);
    rec_.fail = {VP8E_GET_ENTROPY_CONTEXT};
    e = encode(c, store_input(1, 61));
    EXPECT_FALSE(e.out.ltr_marked);
    EXPECT_EQ(ko_ltr_frame_pool_find(vpx(c)->enc_ltr, 1, &ltr), PJ_ENOTFOUND);
    // A new Recorder also empties the fail list, so the store works again. It gets index 1: the
    // two failed stores used up no number.
    rec_ = Recorder();
    e = encode(c, store_input(2, 62));
    EXPECT_TRUE(e.out.ltr_marked);
    EXPECT_EQ(e.out.ltr_index, 1);

    rec_.fail = {VP8_SET_REFERENCE};
    e = encode(c, ltrp_input(3, 1, 62));
    ASSERT_EQ(e.status, PJ_SUCCESS);
    // The LTR was found and was of the right size, but the library refused to load it. That counts
    // as a fallback for this frame and does not pause LTRP.
    EXPECT_TRUE(e.out.ltrp_fallback);
    EXPECT_FALSE(e.out.pause_all_ltrp);
    EXPECT_EQ(rec_.flags.back() & VPX_EFLAG_FORCE_KF, (vpx_enc_frame_flags_t)VPX_EFLAG_FORCE_KF);

    ASSERT_EQ(encode(c, store_input(4, 64)).status, PJ_SUCCESS);
    rec_ = Recorder();
    // The restore now succeeds and the encode itself fails. It is too late for a key frame in the
    // same call, so the error goes back to the caller.
    rec_.fail_encode = true;
    e = encode(c, ltrp_input(5, 2, 64));
    EXPECT_EQ(e.status, PJMEDIA_CODEC_EFAILED);
    EXPECT_EQ(vpx(c)->enc_stat.errors, 1u);
    EXPECT_TRUE(log_.contains("ko_vpx_codec_encode_begin failed"));
    rec_ = Recorder();
    // An ordinary frame without any request. That it is forced to a key frame shows that the
    // failed LTRP left a request behind for the next frame.
    ASSERT_EQ(encode(c, plain(6)).status, PJ_SUCCESS);
    EXPECT_EQ(rec_.flags.back() & VPX_EFLAG_FORCE_KF, (vpx_enc_frame_flags_t)VPX_EFLAG_FORCE_KF)
        << "the controller's key frame";
}

} // namespace
