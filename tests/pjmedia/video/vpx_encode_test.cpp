/* The VPX encoder: payload descriptors, the per-packet limit, frame flags,
 * the LTR restore size rule, and whole frames through the library. */
#include "ko_test.h"

#include "vpx_codec_priv.h"

#include <pj/errno.h>
#include <pj/string.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

/* ---- descriptors ---- */

struct DescCase
{
    const char *name;
    ko_vpx_desc d;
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

TEST(KoVpxDesc, BytesOfBothForms)
{
    for (const DescCase &c : kDescCases) {
        SCOPED_TRACE(c.name);
        /* Guard bytes catch a write past the form's length. */
        std::vector<pj_uint8_t> out(8, 0xEE);
        pj_size_t len = 0;
        ASSERT_EQ(ko_vpx_desc_write(&c.d, out.data(), out.size(), &len), PJ_SUCCESS);
        ASSERT_EQ(len, c.bytes.size());
        EXPECT_EQ(std::vector<pj_uint8_t>(out.begin(), out.begin() + len), c.bytes);
        for (size_t i = len; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xEE) << i;
    }
}

TEST(KoVpxDesc, ShortRoomWritesNothing)
{
    const ko_vpx_desc d = {1, 0, 0, 1, 1, 1, 1, 1};
    pj_uint8_t out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    pj_size_t len = 99;
    EXPECT_EQ(ko_vpx_desc_write(&d, out, 4, &len), PJ_ETOOSMALL);
    EXPECT_EQ(len, 99u);
    for (pj_uint8_t b : out)
        EXPECT_EQ(b, 0xEE);
    const ko_vpx_desc s = {0, 0, 0, 1, 1, 0, 0, 0};
    EXPECT_EQ(ko_vpx_desc_write(&s, out, 0, &len), PJ_ETOOSMALL);
    EXPECT_EQ(ko_vpx_desc_write(&s, out, 1, &len), PJ_SUCCESS);
    EXPECT_EQ(ko_vpx_desc_write(nullptr, out, 5, &len), PJ_EINVAL);
}

/* ---- the per-packet limit ---- */

struct LimitCase
{
    const char *name;
    pj_size_t size;
    unsigned mtu, desc;
    pj_bool_t equalize;
    unsigned min_packets;
    pj_size_t min_frag;
    pj_status_t status;
    unsigned limit;
};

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
    pjmedia_vid_encode_opt opt;
    pj_int32_t ltr_pool, weighted, no_entropy, no_golden, no_altref;
    pj_bool_t vp8;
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

TEST(KoVpxFrameFlags, Table)
{
    for (const FlagCase &c : kFlagCases) {
        SCOPED_TRACE(c.name);
        pjmedia_vid_codec_param p;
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
    unsigned ltr_w, ltr_h;      /* as stored: aligned */
    unsigned cur_w, cur_h;      /* the encoder's configured size */
    pj_status_t status[4];      /* fix off/on x allow off/on */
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

class KoVpxRestoreCheck : public ko_test::EngineTest
{
};

TEST_F(KoVpxRestoreCheck, SizeTable)
{
    for (const RestoreCase &c : kRestoreCases) {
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
    EXPECT_EQ(ko_vpx_ltr_restore_check(&ltr, 640, 480, 640, 480, &p), PJ_SUCCESS);
    EXPECT_EQ(ko_vpx_ltr_restore_check(&ltr, 640, 480, 320, 240, &p), PJ_ENOTSUP);
    EXPECT_EQ(ko_vpx_ltr_restore_check(&ltr, 640, 480, 0, 0, &p), PJ_ENOTSUP);
    EXPECT_EQ(ko_vpx_ltr_restore_check(nullptr, 640, 480, 640, 480, &p), PJ_EINVAL);
}

} // namespace
