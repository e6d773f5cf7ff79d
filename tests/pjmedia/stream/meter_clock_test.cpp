/*
 * Checks the meter clock's tick arithmetic and its replaceable time source. Expected values are
 * built from meter_times::at and the runtime's tick frequency, so they hold at whatever rate the
 * counter runs. Differences round down and stop at zero, and additions stop at the largest 64-bit
 * value.
 */
#include "ko_test.h"
#include "meter_times.h"

#include <pjmedia/stream/meter_clock.h>

#include <pj/errno.h>

#include <cstdint>

namespace {

using meter_times::at;

class MeterClockTest : public ko_test::EngineTest
{
};

TEST_F(MeterClockTest, MillisecondsBetweenStampsFloorAndClampAtZero)
{
    struct Case
    {
        std::int64_t from_ms, to_ms;
        std::uint64_t expect;
    } cases[] = {
        {0, 0, 0},
        {0, 1, 1},
        {100, 1100, 1000},
        {1100, 100, 0},         /* backwards */
        {0, 86400000, 86400000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from_ms);
        EXPECT_EQ(meter_clock_ms_between(at(c.from_ms).u64, at(c.to_ms).u64), c.expect);
    }
    /* Half a millisecond more does not round up. */
    const std::uint64_t half = meter_times::freq() / 2000;
    // 3.5 ms in ticks must read as 3.
    EXPECT_EQ(meter_clock_ms_between(at(0).u64, at(3).u64 + half), 3u);
    /* Either side of one second, where the arithmetic changes. */
    const std::uint64_t f = meter_times::freq();
    const std::uint64_t t0 = at(0).u64;
    EXPECT_EQ(meter_clock_ms_between(t0, t0 + f - 1), 999u);
    EXPECT_EQ(meter_clock_ms_between(t0, t0 + f), 1000u);
    // One tick short of 1001 ms still reads as 1000, so the remainder past the whole second is
    // rounded down too.
    EXPECT_EQ(meter_clock_ms_between(t0, t0 + f + f / 1000 - 1), 1000u);
    EXPECT_EQ(meter_clock_ms_between(t0, t0 + f + f / 1000), 1001u);
}

TEST_F(MeterClockTest, HugeGapsSaturateInsteadOfWrapping)
{
    const std::uint64_t big = meter_clock_ms_between(0, UINT64_MAX);
    /* Larger than any window, still usable in a product with a window. */
    EXPECT_GT(big, (std::uint64_t)UINT32_MAX * 10);
    // Reaching the maximum exactly is the edge; the next line goes far beyond it and must give the
    // same value.
    EXPECT_EQ(meter_clock_add_ms(UINT64_MAX - 1, 1), UINT64_MAX);
    EXPECT_EQ(meter_clock_add_ms(UINT64_MAX, UINT32_MAX), UINT64_MAX);
    EXPECT_EQ(meter_clock_add_ms(at(0).u64, 250), at(250).u64);
    EXPECT_EQ(meter_clock_add_ms(at(0).u64, 0), at(0).u64);
}

TEST_F(MeterClockTest, InstalledClockIsReadUntilRemoved)
{
    pj_timestamp now;
    {
        // The inner scope matters: leaving it runs the destructor, which removes the installed
        // clock before the second read.
        meter_times::ManualClock clock;
        clock.set_ms(4242);
        ASSERT_EQ(meter_clock_now(&now), PJ_SUCCESS);
        EXPECT_EQ(now.u64, at(4242).u64);
    }
    ASSERT_EQ(meter_clock_now(&now), PJ_SUCCESS);
    EXPECT_NE(now.u64, at(4242).u64);
    EXPECT_EQ(meter_clock_now(nullptr), PJ_EINVAL);
}

} // namespace
