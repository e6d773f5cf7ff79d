#include "ko_test.h"
#include "meter_times.h"

#include <pjmedia/stream/bitrate_meter.h>

#include <pj/errno.h>

#include <cstdint>

namespace {

using meter_times::at;

class BitrateMeterTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(bitrate_meter_init(&m_, 1000), PJ_SUCCESS);
    }

    unsigned add(pj_uint32_t bits, std::int64_t ms)
    {
        pj_timestamp t = at(ms);
        return bitrate_meter_add(&m_, bits, &t);
    }
    pj_uint32_t bps(std::int64_t ms)
    {
        pj_timestamp t = at(ms);
        return bitrate_meter_get_bps(&m_, &t);
    }

    /* 1000 bits at 0, 100, ..., 900 ms: bucket 0 holds 2000 (the add at
     * 100 still ends it), buckets 1..8 hold 1000, bucket 8 ends at 900. */
    void fill()
    {
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(add(1000, 100 * i), i == 0 ? 0u : (unsigned)i - 1);
        ASSERT_EQ(m_.total, 10000u);
    }

    bitrate_meter m_;
};

TEST_F(BitrateMeterTest, RateOverTheCoveredPartOfTheWindow)
{
    fill();
    /* Nine buckets in use, 900 ms covered. */
    EXPECT_EQ(bps(900), 10000u * 1000 / 900);
    /* Tenth bucket opened, 50 ms of it still ahead: 950 ms covered. */
    EXPECT_EQ(bps(950), 10000u * 1000 / 950);
    /* Bucket 0 (2000 bits) leaves the window. */
    EXPECT_EQ(bps(1050), 8000u * 1000 / 950);
    EXPECT_EQ(m_.oldest, 1);
    EXPECT_EQ(m_.cur, 0);
}

TEST_F(BitrateMeterTest, SteadyTrafficReadsZeroForTheFirst800Ms)
{
    /* 100 bits every 10 ms: 10 kbit/s. */
    for (int ms = 0; ms <= 810; ms += 10) {
        add(100, ms);
        SCOPED_TRACE(ms);
        if (ms <= 800) {
            EXPECT_EQ(bps(ms), 0u);
        }
    }
    /* 82 adds; the ninth bucket ends at 900, so 810 ms are covered. */
    EXPECT_EQ(bps(810), 8200u * 1000 / 810);
}

TEST_F(BitrateMeterTest, LateAddAdvancesWithinTenBucketsAndResetsBeyond)
{
    struct Case
    {
        std::int64_t after_end_ms;  /* after the end of bucket 8 (900 ms) */
        unsigned index;
        pj_uint32_t total;
        pj_uint32_t bps;
    } cases[] = {
        /* Nine steps drop buckets 0..7; bucket 8 and the new 500 stay. */
        {900, 7, 1500, 1500},
        /* Ten steps drop everything but the new bucket; 999 ms covered. */
        {999, 8, 500, 500u * 1000 / 999},
        /* Ten bucket lengths or more: restart with one bucket. */
        {1000, 0, 500, 0},
        {3600000, 0, 500, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.after_end_ms);
        ASSERT_EQ(bitrate_meter_reset(&m_), PJ_SUCCESS);
        fill();
        const std::int64_t t = 900 + c.after_end_ms;
        EXPECT_EQ(add(500, t), c.index);
        EXPECT_EQ(m_.total, c.total);
        EXPECT_EQ(bps(t), c.bps);
    }
}

TEST_F(BitrateMeterTest, PauseRestartsWithEmptyBuckets)
{
    fill();
    /* Silence from 900 ms: a read 1 s after the bucket's end restarts. */
    EXPECT_EQ(bps(1900), 0u);
    EXPECT_EQ(m_.total, 0u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(m_.bucket[i], 0u);
    /* And builds up again like a new meter. */
    for (int i = 1; i <= 8; ++i)
        add(1000, 1900 + 100 * i);
    EXPECT_EQ(bps(2700), 0u);
    EXPECT_EQ(bps(2701), 8000u * 1000 / 801);
}

TEST_F(BitrateMeterTest, ResetKeepsTheBucketLength)
{
    fill();
    ASSERT_EQ(bitrate_meter_reset(&m_), PJ_SUCCESS);
    EXPECT_EQ(m_.bucket_ms, 100u);
    EXPECT_EQ(m_.bucket_end, 0u);
    EXPECT_EQ(m_.total, 0u);
    EXPECT_EQ(add(1, 5000), 0u);
    EXPECT_EQ(m_.bucket_end, at(5100).u64);
}

TEST_F(BitrateMeterTest, TimeGoingBackwardsLandsInTheCurrentBucket)
{
    fill();
    EXPECT_EQ(add(700, -5000), 8u);
    EXPECT_EQ(m_.total, 10700u);
    EXPECT_EQ(m_.bucket[8], 1700u);
    /* The current bucket ends far after the read: nothing is covered. */
    EXPECT_EQ(bps(-5000), 0u);
    EXPECT_EQ(bps(900), 10700u * 1000 / 900);
}

TEST_F(BitrateMeterTest, HostileCountsAndTimesStayDefined)
{
    fill();
    /* Bits saturate instead of wrapping, and so does the rate. */
    add(UINT32_MAX, 900);
    EXPECT_EQ(m_.total, UINT32_MAX);
    EXPECT_EQ(m_.bucket[8], UINT32_MAX);
    EXPECT_EQ(bps(900), UINT32_MAX);
    /* Dropping a bucket from a saturated total floors at zero. */
    m_.total = 5;
    EXPECT_EQ(bps(1050), 0u);   /* bucket 0 (2000) leaves */
    EXPECT_EQ(m_.total, 0u);

    /* The last tick of the counter: the bucket end saturates too. */
    pj_timestamp last;
    last.u64 = UINT64_MAX;
    EXPECT_EQ(bitrate_meter_add(&m_, 10, &last), 0u);
    EXPECT_EQ(m_.bucket_end, UINT64_MAX);
    EXPECT_EQ(bitrate_meter_add(&m_, 10, &last), 0u);
    EXPECT_EQ(m_.total, 20u);
    EXPECT_EQ(bitrate_meter_get_bps(&m_, &last), 0u);
}

TEST_F(BitrateMeterTest, WindowsTooShortForABucketNeverReport)
{
    for (pj_uint32_t window : {0u, 9u}) {
        SCOPED_TRACE(window);
        ASSERT_EQ(bitrate_meter_init(&m_, window), PJ_SUCCESS);
        for (int ms = 0; ms < 20; ++ms) {
            EXPECT_EQ(add(1000, ms), 0u);
            EXPECT_EQ(bps(ms), 0u);
        }
    }
}

TEST_F(BitrateMeterTest, MissingMeterAndCurrentTime)
{
    EXPECT_EQ(bitrate_meter_init(nullptr, 1000), PJ_EINVAL);
    EXPECT_EQ(bitrate_meter_reset(nullptr), PJ_EINVAL);
    EXPECT_EQ(bitrate_meter_add(nullptr, 1, nullptr), 0u);
    EXPECT_EQ(bitrate_meter_get_bps(nullptr, nullptr), 0u);

    /* Without a time the installed clock decides. */
    meter_times::ManualClock clock;
    for (int i = 0; i < 10; ++i) {
        clock.set_ms(100 * i);
        bitrate_meter_add(&m_, 1000, nullptr);
    }
    clock.set_ms(950);
    EXPECT_EQ(bitrate_meter_get_bps(&m_, nullptr), 10000u * 1000 / 950);
}

} // namespace
