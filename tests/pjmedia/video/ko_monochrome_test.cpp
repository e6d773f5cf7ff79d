/*
 * Checks reduce_color_range, which pulls the chroma bytes of a YUV frame towards 128 by the ratio
 * num/den and leaves the luma bytes alone. Each table row gives a frame size, a ratio and the
 * status, chroma and log line to expect. The parameterised test builds a frame of just that many
 * bytes, calls the function once and compares the whole buffer, so bytes that must not change are
 * checked too. A separate test covers a missing frame and a missing buffer.
 */
#include "ko_test.h"

#include <pjmedia/errno.h>
#include <pjmedia/video/ko_monochrome.h>

#include <pj/errno.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

/* Chroma bytes chosen around the rounding edges and the ends of the range. */
const std::vector<pj_uint8_t> kChroma = {0, 1, 127, 128, 129, 200, 254, 255};
constexpr pj_uint8_t kLuma = 0x10;

struct RangeCase
{
    const char *name;
    int num, den;
    unsigned w, h;
    size_t size;                    /* bytes of the frame */
    pj_status_t status;
    std::vector<pj_uint8_t> chroma; /* after; empty: as before */
    const char *log;                /* the line logged, or nullptr */
};

// The expected chroma is 128 + (c - 128) * (den - num) / den, rounded down. With 3/4, 200 becomes
// 128 + 72 / 4 = 146, and 1 becomes 128 - 31.75 = 96.25, so 96; rounding the offset towards zero
// would give 97.
const RangeCase kCases[] = {
    {"three_quarters", 3, 4, 4, 4, 24, PJ_SUCCESS, {96, 96, 127, 128, 128, 146, 159, 159}, nullptr},
    {"half", 1, 2, 4, 4, 24, PJ_SUCCESS, {64, 64, 127, 128, 128, 164, 191, 191}, nullptr},
    {"sixteenth", 1, 16, 4, 4, 24, PJ_SUCCESS, {8, 8, 127, 128, 128, 195, 246, 247}, nullptr},
    {"grey_16", 16, 16, 4, 4, 24, PJ_SUCCESS, std::vector<pj_uint8_t>(8, 128), nullptr},
    {"grey_1", 1, 1, 4, 4, 24, PJ_SUCCESS, std::vector<pj_uint8_t>(8, 128), nullptr},
    /* 3 x 3: 13 bytes, the 4 after the luma plane are chroma. */
    {"odd_size", 1, 2, 3, 3, 13, PJ_SUCCESS, {64, 64, 127, 128}, nullptr},
    /* num 0 is checked first: no change whatever the denominator. */
    {"num_zero", 0, 3, 4, 4, 24, PJ_SUCCESS, {}, nullptr},
    {"den_5", 3, 5, 4, 4, 24, PJ_EINVAL, {}, "reduce_color_range: unsupported ratio: 3/5"},
    {"num_over_den", 5, 4, 4, 4, 24, PJ_EINVAL, {}, "unsupported ratio: 5/4"},
    {"den_32", 1, 32, 4, 4, 24, PJ_EINVAL, {}, "unsupported ratio: 1/32"},
    {"den_0", 1, 0, 4, 4, 24, PJ_EINVAL, {}, "unsupported ratio: 1/0"},
    {"negative", -1, 2, 4, 4, 24, PJ_EINVAL, {}, "unsupported ratio: -1/2"},
    {"one_short", 1, 2, 4, 4, 23, PJMEDIA_EBADFMT, {}, "reduce_color_range: not a YUV format"},
    {"one_over", 1, 2, 4, 4, 25, PJMEDIA_EBADFMT, {}, "reduce_color_range: not a YUV format"},
    /* 2^16 x 2^16 would need 6 GiB: in 32 bits its size would wrap to 0. */
    {"huge_size", 1, 2, 65536, 65536, 0, PJMEDIA_EBADFMT, {}, "not a YUV format"},
};

class ReduceColorRange : public ko_test::EngineTest,
                         public ::testing::WithParamInterface<RangeCase>
{
};

TEST_P(ReduceColorRange, MovesChromaTowardsGrey)
{
    const RangeCase &c = GetParam();
    /* Exactly the frame's bytes: a write past them is a sanitizer error. */
    const size_t luma = std::min(c.size, (size_t)c.w * c.h);
    std::vector<pj_uint8_t> bytes(c.size, kLuma);
    for (size_t i = luma; i < c.size; ++i)
        bytes[i] = kChroma[(i - luma) % kChroma.size()];
    const std::vector<pj_uint8_t> before = bytes;

    pjmedia_frame f = {};
    f.type = PJMEDIA_FRAME_TYPE_VIDEO;
    f.buf = bytes.empty() ? nullptr : bytes.data();
    f.size = bytes.size();
    f.capacity = bytes.size();
    EXPECT_EQ(reduce_color_range(&f, c.w, c.h, c.num, c.den), c.status);

    std::vector<pj_uint8_t> want = before;
    // An empty chroma list copies nothing, so the frame must then come back as it was. The luma
    // count was capped at the frame size, which keeps this offset valid for the empty frame of
    // huge_size.
    std::copy(c.chroma.begin(), c.chroma.end(), want.begin() + (long)luma);
    EXPECT_EQ(bytes, want);
    if (c.log) {
        ASSERT_EQ(log_.lines().size(), 1u);
        EXPECT_EQ(log_.lines()[0].level, 1);
        EXPECT_NE(log_.lines()[0].text.find(c.log), std::string::npos) << log_.lines()[0].text;
        EXPECT_NE(log_.lines()[0].text.find("ko_monochrome.c"), std::string::npos);
    } else {
        EXPECT_EQ(log_.lines().size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReduceColorRange, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(ReduceColorRangeArgs, NoFrameOrNoBuffer)
{
    EXPECT_EQ(reduce_color_range(nullptr, 4, 4, 1, 2), PJ_EINVAL);
    pjmedia_frame f = {};
    // 24 bytes is the right size for 4 x 4, so only the missing buffer can cause the refusal. The
    // huge_size row has no buffer either, but there the wrong size decides the status.
    f.size = 24;
    EXPECT_EQ(reduce_color_range(&f, 4, 4, 1, 2), PJ_EINVAL);
}

} // namespace
