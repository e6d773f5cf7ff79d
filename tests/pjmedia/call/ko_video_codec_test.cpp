/*
 * Checks how a call settles its video codecs: the scheme picked from both sides' support, the
 * capability masks, their text form, and the merging and narrowing of masks. One layout runs
 * through the masks, value arrays and texts: H264, VP8, VP9 and H265 sit at bits 0 to 3, with a
 * codec's value in the array slot of the same index. Most tests walk a table of rows, and a scoped
 * trace names the row that failed. The functions are called directly on local structures, without
 * a running call. Just the test that reads log lines sits on the engine fixture, whose captured
 * log it searches.
 */
#include "ko_test.h"

#include <pj/errno.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_video_codec.h>
#include <pjmedia/params/ko_voip_params.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

using ko_test::EngineTest;

/* Cases that check the log lines of refused input. */
class KoVideoCodecLogTest : public EngineTest
{
};
using Values = std::array<pj_int32_t, 4>;

// Marks a priority slot that nobody has filled, which differs from a priority of 0: zero is a real
// value that can win.
constexpr pj_int32_t kUnset = VIDEO_DECODER_PRIORITY_UNSET;

/* ------------------------------------------------------ schemes and names */

TEST(KoVideoCodecScheme, NamesMasksAndLabels)
{
    // Schemes 0 to 3 are the valid range, and the rows at 4 and -1 step just outside it at either
    // end. The label is empty both for the valid scheme 0 and for unknown ones, so the status
    // alone tells them apart.
    struct
    {
        pj_int32_t scheme;
        const char *name, *label;
        pj_int32_t mask;
        pj_status_t status;
    } rows[] = {
        {0, "kVideoCodecSchemeNone", "", 0, PJ_SUCCESS},
        {1, "kVideoCodecSchemeH26X", "h.264", 1, PJ_SUCCESS},
        {2, "kVideoCodecSchemeVPX", "vp8", 2, PJ_SUCCESS},
        {3, "kVideoCodecSchemeVPXH26X", "vp8/h.264", 3, PJ_SUCCESS},
        {4, "UNKNOWN VIDEO CODEC SCHEME", "", 0, PJ_EINVAL},
        {-1, "UNKNOWN VIDEO CODEC SCHEME", "", 0, PJ_EINVAL},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.scheme);
        EXPECT_STREQ(video_codec_scheme_name(r.scheme), r.name);
        EXPECT_STREQ(video_codec_label(r.scheme), r.label);
        // 77 is no expected result, so the rows that expect 0 prove the mask is written even when
        // the call returns PJ_EINVAL.
        pj_int32_t mask = 77;
        EXPECT_EQ(video_codec_scheme_to_mask(r.scheme, &mask), r.status);
        EXPECT_EQ(mask, r.mask);
    }
    EXPECT_EQ(video_codec_scheme_to_mask(1, nullptr), PJ_EINVAL);
}

TEST(KoVideoCodecScheme, ChoiceBySupportAndPriority)
{
    // The members stand in the order VPX, H26X, hybrid.
    const video_codec_support_t all{1, 1, 1}, vpx{1, 0, 0}, h26x{0, 1, 0}, both{1, 1, 0},
        none{0, 0, 0};
    // The server flag decides before anything else, giving VPX even when neither side supports a
    // codec. Otherwise a scheme needs support on both sides: priority 2 asks for the hybrid first,
    // and with a peer of {1, 1, 0} it drops to H26X, or to VPX when self is {1, 0, 1} and so has
    // no H26X. Priority 1 tries VPX before H26X, and priority 0 the reverse.
    struct
    {
        const char *name;
        video_codec_support_t self, peer;
        bool server;
        pj_int32_t priority, scheme;
    } rows[] = {
        {"server_always_vpx", none, none, true, 0, 2},
        {"prio1_vpx_over_h26x", both, both, false, 1, 2},
        {"prio1_without_vpx_falls_to_h26x", h26x, both, false, 1, 1},
        {"prio0_h26x_first", both, both, false, 0, 1},
        {"prio2_hybrid", all, all, false, 2, 3},
        {"prio2_peer_not_hybrid", all, both, false, 2, 1},
        {"prio2_self_not_hybrid_falls_to_h26x", both, all, false, 2, 1},
        {"prio2_self_hybrid_without_h26x", {1, 0, 1}, all, false, 2, 2},
        {"vpx_only", vpx, both, false, 0, 2},
        {"nothing_shared", vpx, h26x, false, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(video_codec_scheme_choose(&r.self, &r.peer, r.server, r.priority), r.scheme);
    }
    EXPECT_EQ(video_codec_scheme_choose(nullptr, &both, PJ_FALSE, 0), 0);
}

/* ------------------------------------------------------ codec capabilities */

TEST(KoVideoCodecCaps, ApplicationAnswerSetsTheMasks)
{
    // Expected masks are sums of codec bits: H.264 with VP8 and VP9 gives 1 + 2 + 4 = 7. The
    // second row can only decode, so its decode mask is 1 + 8 = 9 while encode stays 0 and so does
    // the H26X flag. The third row has H.265 both ways (8), and that alone does not raise the H26X
    // flag either.
    struct
    {
        video_codec_caps_t caps;
        pj_int32_t enc, dec, h26x, vpx;
    } rows[] = {
        {{1, 0, 0, 0, 1}, 7, 7, 1, 1},
        {{0, 1, 0, 1, 0}, 0, 9, 0, 0},
        {{0, 0, 1, 0, 0}, 8, 8, 0, 0},
        {{1, 1, 1, 1, 1}, 15, 15, 1, 1},
        {{0, 0, 0, 0, 0}, 0, 0, 0, 0},
    };
    for (const auto &r : rows) {
        /* Stale values from an earlier call must not survive. */
        video_codec_self_caps_t st{};
        // 0x40 lies outside the four codec bits, so a function that ORed into the old masks
        // instead of replacing them would fail every row.
        st.encode_codec_mask = st.decode_codec_mask = st.selected_codec_mask = 0x40;
        st.decoder_priorities[2] = 5;
        ASSERT_EQ(video_codec_self_caps_from_caps(&r.caps, &st), PJ_SUCCESS);
        EXPECT_EQ(st.encode_codec_mask, r.enc);
        EXPECT_EQ(st.decode_codec_mask, r.dec);
        EXPECT_EQ(st.selected_codec_mask, r.enc);
        EXPECT_EQ(st.self_support_h26x, r.h26x);
        EXPECT_EQ(st.self_support_vpx, r.vpx);
        for (pj_int32_t p : st.decoder_priorities)
            EXPECT_EQ(p, kUnset);
    }
}

// Stands in for the application's capability callback; H.264 plus VP8 and VP9 makes the masks 7.
int answer_h264_vpx(video_codec_caps_t *caps)
{
    caps->h264_enc_dec = 1;
    caps->vp8_vp9 = 1;
    return 0;
}

// With no callback the encode and decode masks and the support flags are kept, but two things are
// still redone: the selected mask is copied from the encode mask (0 becomes 2), and the priorities
// go back to unset. A later query with a callback replaces the kept masks.
TEST(KoVideoCodecCaps, WithoutCallbackTheMasksStay)
{
    video_codec_self_caps_t st{};
    st.encode_codec_mask = 2;
    st.decode_codec_mask = 6;
    st.selected_codec_mask = 0;
    st.self_support_vpx = 1;
    st.decoder_priorities[0] = 3;
    ASSERT_EQ(video_codec_self_caps_query(nullptr, &st), PJ_SUCCESS);
    EXPECT_EQ(st.encode_codec_mask, 2);
    EXPECT_EQ(st.decode_codec_mask, 6);
    EXPECT_EQ(st.selected_codec_mask, 2);
    EXPECT_EQ(st.self_support_vpx, 1);
    EXPECT_EQ(st.decoder_priorities[0], kUnset);
    ASSERT_EQ(video_codec_self_caps_query(answer_h264_vpx, &st), PJ_SUCCESS);
    EXPECT_EQ(st.encode_codec_mask, 7);
    EXPECT_EQ(video_codec_self_caps_query(nullptr, nullptr), PJ_EINVAL);
}

TEST(KoVideoCodecCaps, CallContextFormsReadAndWriteTheContext)
{
    auto ctx = std::make_unique<ko_call_ctx_t>();
    std::memset(ctx.get(), 0, sizeof(*ctx));
    ASSERT_EQ(init_video_codec_capabilities(ctx.get(), answer_h264_vpx), PJ_SUCCESS);
    EXPECT_EQ(ctx->encode_codec_mask, 7);
    EXPECT_EQ(ctx->decode_codec_mask, 7);
    EXPECT_EQ(ctx->selected_codec_mask, 7);
    EXPECT_EQ(ctx->decoder_priorities[3], kUnset);
    EXPECT_EQ(ctx->self_support_h26x, 1);
    EXPECT_EQ(ctx->self_support_vpx, 1);

    // Self supports both families here, so the peer's flags decide. While the peer has VPX alone,
    // priority 0 also ends at VPX; once it adds H26X, priority 0 turns to H26X, until the server
    // flag overrides it.
    ctx->peer_support_vpx = 1;
    EXPECT_EQ(select_video_codec_scheme(ctx.get(), 1), kVideoCodecSchemeVPX);
    EXPECT_EQ(select_video_codec_scheme(ctx.get(), 0), kVideoCodecSchemeVPX);
    ctx->peer_support_h26x = 1;
    EXPECT_EQ(select_video_codec_scheme(ctx.get(), 0), kVideoCodecSchemeH26X);
    ctx->is_group_call_created_on_server = 1;
    EXPECT_EQ(select_video_codec_scheme(ctx.get(), 0), kVideoCodecSchemeVPX);
    EXPECT_EQ(init_video_codec_capabilities(nullptr, answer_h264_vpx), PJ_EINVAL);
}

/* ------------------------------------------------ capability text forms */

struct CapsText
{
    const char *name;
    pj_int32_t mask;
    Values values;
    const char *text;
};

// A value of 0 is left out of the text and reads back as 0, hence "VP8" rather than "VP8:0".
// Codecs outside a row's mask must hold 0 here, since the text cannot carry their values back.
const CapsText kCapsTexts[] = {
    {"h264_value_then_vp8", 3, {5, 0, 0, 0}, "H264:5,VP8"},
    {"all_four_in_bit_order", 15, {0, 1, 2, 3}, "H264,VP8:1,VP9:2,H265:3"},
    {"single", 8, {0, 0, 0, 0}, "H265"},
    {"negative_value", 2, {0, -7, 0, 0}, "VP8:-7"},
    {"empty", 0, {0, 0, 0, 0}, ""},
};

class KoVideoCodecCapsText : public ::testing::TestWithParam<CapsText> {};

TEST_P(KoVideoCodecCapsText, WritesExactTextAndReadsItBack)
{
    const CapsText &c = GetParam();
    char out[64];
    ASSERT_EQ(video_codec_caps_to_string(out, sizeof(out), c.mask, c.values.data(), 4),
              PJ_SUCCESS);
    EXPECT_STREQ(out, c.text);

    // Start values that match no row show that reading overwrites the mask and all four slots,
    // even for the empty text.
    pj_int32_t mask = -1;
    Values values{9, 9, 9, 9};
    ASSERT_EQ(video_codec_caps_from_string(out, sizeof(out), &mask, values.data(), 4),
              PJ_SUCCESS);
    EXPECT_EQ(mask, c.mask);
    EXPECT_EQ(values, c.values);
}

INSTANTIATE_TEST_SUITE_P(Golden, KoVideoCodecCapsText, ::testing::ValuesIn(kCapsTexts),
                         [](const auto &i) { return std::string(i.param.name); });

// HEVC is read as another name for H265, giving 2 + 8 = 10 with value 3 in the last slot. AV1 is
// dropped together with its value 9.
TEST(KoVideoCodecCapsText, ReadingSkipsUnknownNamesAndIgnoresCase)
{
    pj_int32_t mask;
    Values values;
    const char *text = "vp8,HEVC:3,AV1:9";
    ASSERT_EQ(video_codec_caps_from_string(text, strlen(text) + 1, &mask, values.data(), 4),
              PJ_SUCCESS);
    EXPECT_EQ(mask, 10);
    EXPECT_EQ(values, (Values{0, 0, 0, 3}));
}

TEST(KoVideoCodecCapsText, WritingDoesNotLeaveAPartialList)
{
    const Values v{5, 0, 0, 0};
    /* "H264:5,VP8" needs 11 bytes with the terminator. */
    for (size_t size = 1; size <= 11; ++size) {
        SCOPED_TRACE(size);
        // The bytes after size are guards, and buf[size] is checked for a write one past the end.
        // From size 7 on "H264:5" alone would fit, yet the result must be the empty string.
        std::string buf(size + 2, '#');
        pj_status_t s = video_codec_caps_to_string(buf.data(), size, 3, v.data(), 4);
        if (size < 11) {
            EXPECT_EQ(s, PJ_ETOOSMALL);
            EXPECT_EQ(buf[0], '\0');
        } else {
            EXPECT_EQ(s, PJ_SUCCESS);
            EXPECT_STREQ(buf.c_str(), "H264:5,VP8");
        }
        EXPECT_EQ(buf[size], '#') << "wrote past size";
    }
    char out[8];
    EXPECT_EQ(video_codec_caps_to_string(nullptr, 8, 1, nullptr, 0), PJ_EINVAL);
    EXPECT_EQ(video_codec_caps_to_string(out, 0, 1, nullptr, 0), PJ_EINVAL);
    // Values need a count of 4, whereas a null array with count 0 is accepted and writes bare
    // names, as the next call shows.
    EXPECT_EQ(video_codec_caps_to_string(out, 8, 1, v.data(), 3), PJ_EINVAL);
    ASSERT_EQ(video_codec_caps_to_string(out, 8, 1 | 16, nullptr, 0), PJ_SUCCESS);
    EXPECT_STREQ(out, "H264") << "bits beyond the four codecs are not written";
}

/* ------------------------------------------------------------- merging */

TEST(KoVideoCodecMerge, MasksIntersectAndValuesTakeTheLarger)
{
    // The masks give 7 & 14 = 6. Values merge slot by slot regardless of the mask, so H264 keeps
    // its 5 although its bit is gone.
    pj_int32_t mask = 7;
    Values v{5, 1, 0, 2};
    const Values other{3, 4, 0, 2};
    ASSERT_EQ(merge_video_codec_caps(&mask, v.data(), 4, 14, other.data(), 4), PJ_SUCCESS);
    EXPECT_EQ(mask, 6);
    EXPECT_EQ(v, (Values{5, 4, 0, 2}));

    /* Unequal counts: refused, nothing changed. */
    mask = 7;
    EXPECT_EQ(merge_video_codec_caps(&mask, v.data(), 4, 1, other.data(), 3), PJ_EINVAL);
    EXPECT_EQ(mask, 7);
    /* Without values only the mask merges. */
    ASSERT_EQ(merge_video_codec_caps(&mask, nullptr, 0, 3, other.data(), 4), PJ_SUCCESS);
    EXPECT_EQ(mask, 3);
    EXPECT_EQ(merge_video_codec_caps(nullptr, v.data(), 4, 3, other.data(), 4), PJ_EINVAL);
}

TEST_F(KoVideoCodecLogTest, MergeFromTextRefusesBadTextsWithoutChange)
{
    pj_int32_t mask = 15;
    Values v{0, 0, 0, 0};
    const char *text = "H264:2,VP9";
    ASSERT_EQ(merge_video_codec_caps_from_string(&mask, v.data(), 4, text, strlen(text) + 1),
              PJ_SUCCESS);
    EXPECT_EQ(mask, 5);
    EXPECT_EQ(v, (Values{2, 0, 0, 0}));

    // The text must end within the limit, terminator included: "H264,VP8" has 8 characters, so a
    // limit of 8 refuses it and the log names 7 as the longest allowed. A limit of 0 refuses even
    // the empty text.
    struct
    {
        const char *name, *text;
        size_t limit;
        unsigned count;
    } rows[] = {
        {"null_text", nullptr, 8, 4},
        {"at_limit", "H264,VP8", 8, 4},
        {"zero_limit", "", 0, 4},
        {"count_3", "VP8", 8, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        mask = 15;
        EXPECT_EQ(merge_video_codec_caps_from_string(&mask, v.data(), r.count, r.text, r.limit),
                  PJ_EINVAL);
        EXPECT_EQ(mask, 15);
    }
    EXPECT_TRUE(log_.contains("codec capability text longer than 7 characters refused"));
}

TEST(KoVideoCodecMerge, DecoderPriorityKeepsTheTopGroup)
{
    // Of the codecs in the mask, those sharing the highest priority stay: {1, 3, unset, 3} on mask
    // 15 leaves bits 1 and 3, so 2 + 8 = 10. Slots past the count are treated as unset, so with
    // count 1 the 5 in the last slot is not seen and H264 wins with 0. When no codec in the mask
    // has a priority, the mask stays as it was.
    struct
    {
        const char *name;
        pj_int32_t mask;
        Values prio;
        unsigned count;
        pj_int32_t out;
    } rows[] = {
        {"ties_stay_together", 15, {1, 3, kUnset, 3}, 4, 10},
        {"single_top", 15, {9, 3, 2, 1}, 4, 1},
        {"top_outside_mask_ignored", 6, {9, 3, 2, 1}, 4, 2},
        {"all_unset_unchanged", 7, {kUnset, kUnset, kUnset, kUnset}, 4, 7},
        {"unset_loses_to_any", 3, {kUnset, INT_MIN + 1, 0, 0}, 4, 2},
        {"short_list_rest_unset", 9, {0, 0, 0, 5}, 1, 1},
        {"empty_mask", 0, {1, 2, 3, 4}, 4, 0},
        {"no_count", 15, {1, 2, 3, 4}, 0, 15},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        pj_int32_t mask = r.mask;
        ASSERT_EQ(apply_video_decoder_priority(&mask, r.prio.data(), r.count), PJ_SUCCESS);
        EXPECT_EQ(mask, r.out);
    }
    pj_int32_t mask = 15;
    // A null list means no priorities whatever the count says, so this succeeds and leaves the
    // mask alone; a null mask is an error.
    EXPECT_EQ(apply_video_decoder_priority(&mask, nullptr, 4), PJ_SUCCESS);
    EXPECT_EQ(mask, 15);
    EXPECT_EQ(apply_video_decoder_priority(nullptr, nullptr, 0), PJ_EINVAL);
}

TEST(KoVideoCodecMerge, OneWayNegotiation)
{
    auto p = std::make_unique<voip_params_t>();
    std::memset(p.get(), 0, sizeof(*p));
    EXPECT_FALSE(is_one_way_vid_codec_nego_enabled(nullptr));
    EXPECT_FALSE(is_one_way_vid_codec_nego_enabled(p.get()));
    /* Either member turns it on. */
    p->vid_one_way_codec_nego_supported = 1;
    EXPECT_TRUE(is_one_way_vid_codec_nego_enabled(p.get()));
    // Cleared so that the second member is tested by itself.
    p->vid_one_way_codec_nego_supported = 0;
    p->enable_vid_one_way_codec_nego = 1;
    EXPECT_TRUE(is_one_way_vid_codec_nego_enabled(p.get()));
}

} // namespace
