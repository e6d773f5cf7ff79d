/*
 * Checks the moving averages and NTP time conversions of the RTCP code against hand-computed
 * values, including the rounding and range limits of 32-bit inputs.
 */
#include <pjmedia/rtcp/rtcp_ema.h>

#include <pj/errno.h>

#include <gtest/gtest.h>

namespace {

TEST(RtcpEma, RecordAverageTakesTheFirstSampleWhole)
{
    rtcp_ema_stat e = {};
    ASSERT_EQ(PJ_SUCCESS, rtcp_ema_stat_update(&e, 100.0f, 0.25f));
    EXPECT_FLOAT_EQ(100.0f, e.value);
    // 0.25 * 200 + 0.75 * 100 = 125.
    ASSERT_EQ(PJ_SUCCESS, rtcp_ema_stat_update(&e, 200.0f, 0.25f));
    EXPECT_FLOAT_EQ(125.0f, e.value);
    EXPECT_FLOAT_EQ(200.0f, e.last);
    EXPECT_EQ(2u, e.count);
    /* alpha outside (0, 1] changes nothing */
    EXPECT_EQ(PJ_EINVAL, rtcp_ema_stat_update(&e, 0.0f, 0.0f));
    EXPECT_EQ(PJ_EINVAL, rtcp_ema_stat_update(&e, 0.0f, 1.5f));
    EXPECT_EQ(2u, e.count);
    EXPECT_EQ(PJ_EINVAL, rtcp_ema_stat_update(NULL, 1.0f, 0.5f));
}

struct CellCase {
    pj_uint32_t cell;
    pj_uint32_t x;
    float alpha;
    pj_uint32_t want;
};

// An alpha of 0 selects fixed weights: a rising input is averaged half and half, (100 + 200) / 2 =
// 150, while a falling one gets a sixth.
TEST(RtcpEma, InPlaceAverages)
{
    const CellCase cases[] = {
        {100, 200, 0.5f, 150},
        {100, 200, 0.0f, 150},      /* rising: halving */
        {120, 60, 0.0f, 110},       /* falling: (60 + 600) / 6 */
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0.0f, 0xFFFFFFFFu},
    };
    for (const CellCase &c : cases) {
        pj_uint32_t cell = c.cell;
        rtcp_ema_update_u32(&cell, c.x, c.alpha);
        EXPECT_EQ(c.want, cell) << c.cell << " " << c.x;
        float f = (float)c.cell;
        rtcp_ema_update_float(&f, (float)c.x, c.alpha);
        // The slack is partly relative because a float cannot hold 0xFFFFFFFF exactly.
        EXPECT_NEAR((double)c.want, f, c.want / 1e6 + 1);
    }
}

// From 4294 on the result is in whole milliseconds: 4294 gives 65000 us, where the direct form
// would give 65521.
TEST(RtcpEma, NtpConversions)
{
    EXPECT_EQ(15258u, rtcp_ntp16_to_usec(1000));        /* 1000 * 1e6 >> 16 */
    EXPECT_EQ(1000000u, rtcp_ntp16_to_usec(65536));
    /* the large form works in ms first */
    EXPECT_EQ(((4294ull * 1000) >> 16) * 1000, rtcp_ntp16_to_usec(4294));
    EXPECT_EQ(((0xFFFFFFFFull * 1000) >> 16) * 1000, rtcp_ntp16_to_usec(0xFFFFFFFFull));
    pjmedia_rtcp_ntp_rec ntp = {0x12345678, 0x9ABCDEF0};
    // Low half of the seconds, then high half of the fraction.
    EXPECT_EQ(0x56789ABCu, rtcp_ntp_mid32(&ntp));
}

} // namespace
