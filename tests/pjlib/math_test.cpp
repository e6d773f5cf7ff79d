#include <pj/math.h>

#include <pj/os.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

TEST(MathStat, UpdatesMinMaxMeanAndDeviation)
{
    pj_math_stat s;
    pj_math_stat_init(&s);
    for (int v : {10, -4, 7, 3})
        pj_math_stat_update(&s, v);
    EXPECT_EQ(4, s.n);
    EXPECT_EQ(-4, s.min);
    EXPECT_EQ(10, s.max);
    EXPECT_EQ(3, s.last);
    EXPECT_EQ(4, s.mean);           /* 4.0 */
    /* products 0, 98, 10.67 and 1.33, each truncated before the sum (the
     * exact sum of squared deviations would be 110) */
    EXPECT_DOUBLE_EQ(109.0, s.m2);
    EXPECT_EQ(5u, pj_math_stat_get_stddev(&s));
}

TEST(MathStat, IntegerSquareRoot)
{
    const unsigned in[] = {0, 1, 2, 3, 4, 15, 16, 17, 0xFFFFFFFFu};
    const unsigned want[] = {0, 1, 1, 1, 2, 3, 4, 4, 65535};
    for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); ++i)
        EXPECT_EQ(want[i], pj_isqrt(in[i])) << in[i];
}

pj_uint64_t g_now;
pj_status_t fake_clock(pj_timestamp *now)
{
    now->u64 = g_now;
    return PJ_SUCCESS;
}

TEST(MathStat, WritesSamplesToItsDebugFile)
{
    pj_timestamp freq;
    ASSERT_EQ(PJ_SUCCESS, pj_get_timestamp_freq(&freq));
    pj_math_stat_set_clock(fake_clock);
    FILE *f = tmpfile();
    ASSERT_NE(nullptr, f);
    pj_math_stat s;
    pj_math_stat_init(&s);
    s.log_file = f;
    s.log_start = 1000;
    g_now = 1000 + freq.u64 * 3 / 2;        /* 1500 ms later */
    pj_math_stat_update(&s, -7);
    rewind(f);
    pj_uint32_t ms = 0;
    pj_int32_t v = 0;
    ASSERT_EQ(1u, fread(&ms, sizeof(ms), 1, f));
    ASSERT_EQ(1u, fread(&v, sizeof(v), 1, f));
    EXPECT_EQ(1500u, ms);
    EXPECT_EQ(-7, v);
    fclose(f);
    pj_math_stat_set_clock(NULL);
}

TEST(MathStat, FailingWriteClosesTheFileForGood)
{
    FILE *f = fopen("/dev/full", "w");
    if (!f)
        GTEST_SKIP() << "no /dev/full";
    setvbuf(f, NULL, _IONBF, 0);
    pj_math_stat s;
    pj_math_stat_init(&s);
    s.log_file = f;
    pj_get_timestamp((pj_timestamp *)&s.log_start);
    pj_math_stat_update(&s, 1);
    EXPECT_EQ(nullptr, s.log_file);
    pj_math_stat_update(&s, 2);         /* still counted, nothing written */
    EXPECT_EQ(2, s.n);
}

} // namespace

namespace {

TEST(MathStat, ExtremeSamplesKeepTheMeanInRange)
{
    pj_math_stat s;
    pj_math_stat_init(&s);
    pj_math_stat_update(&s, INT32_MAX);
    pj_math_stat_update(&s, INT32_MAX);
    EXPECT_EQ(INT32_MAX, s.mean);
    pj_math_stat_init(&s);
    pj_math_stat_update(&s, INT32_MIN);
    EXPECT_EQ(INT32_MIN + 1, s.mean);   /* (int)(mean + 0.5) truncates up */
}

} // namespace
