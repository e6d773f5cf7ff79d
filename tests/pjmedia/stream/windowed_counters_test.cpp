/*
 * Checks a sliding window of paired counts, split into ten buckets, whose ratio is the sum of b
 * over the sum of a. The fixture makes a 1000 ms window for each test, and the tests feed it
 * chosen times, then look at the ratio and at the fields behind it. Reading moves the window
 * forward just as adding does, so the order of calls and their times matters within a test.
 * Refused arguments, failed allocation and the clock used when no time is given are covered as
 * well.
 */
#include "ko_test.h"
#include "ko_fail_pool.h"
#include "meter_times.h"

#include <pjmedia/stream/windowed_counters.h>

#include <pj/errno.h>

#include <cstdint>

namespace {

using meter_times::at;

class WindowedCountersTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(windowed_counters_create(pool(), 1000, &c_), PJ_SUCCESS);
    }

    pj_status_t add(pj_int32_t a, pj_int32_t b, std::int64_t ms)
    {
        pj_timestamp t = at(ms);
        return windowed_counters_add(c_, a, b, &t);
    }
    float ratio(std::int64_t ms)
    {
        pj_timestamp t = at(ms);
        return windowed_counters_get_ratio(c_, &t);
    }

    windowed_counters *c_ = nullptr;
};

TEST_F(WindowedCountersTest, RatioOfTheSumsOverTheWindow)
{
    EXPECT_EQ(ratio(0), 0.0f);              /* nothing counted yet */
    ASSERT_EQ(add(10, 1, 0), PJ_SUCCESS);   /* bucket 0, ends at 100 */
    ASSERT_EQ(add(10, 3, 100), PJ_SUCCESS); /* still bucket 0 */
    ASSERT_EQ(add(20, 5, 250), PJ_SUCCESS); /* bucket 2 */
    EXPECT_FLOAT_EQ(ratio(250), 9.0f / 40.0f);
    /* At 1150 buckets 0 and 1 have left; bucket 2 (20, 5) is the oldest. */
    EXPECT_FLOAT_EQ(ratio(1150), 5.0f / 20.0f);
    EXPECT_EQ(c_->sum_a, 20u);
    // The eleventh step reuses slot 1 of the ten, so the slot after it, 2, is now the oldest.
    EXPECT_EQ(c_->oldest, 2);
    /* At 1250 it leaves too: no judged count, ratio 0. */
    EXPECT_EQ(ratio(1250), 0.0f);
    EXPECT_EQ(c_->sum_b, 0u);
}

TEST_F(WindowedCountersTest, SilenceOfAWindowRestarts)
{
    ASSERT_EQ(add(4, 1, 0), PJ_SUCCESS);
    struct Case
    {
        std::int64_t ms;
        float expect;
    } cases[] = {
        {1000, 0.25f},  /* nine steps: bucket 0 is still the oldest */
        {1001, 0.0f},   /* the tenth step drops it */
    };
    // The times must rise: reading at 1001 first would drop bucket 0 before 1000 was tried.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_FLOAT_EQ(ratio(c.ms), c.expect);
    }
    // Reset forgets the window's position too, so the add at 0 opens a bucket that ends at 100
    // again.
    ASSERT_EQ(windowed_counters_reset(c_), PJ_SUCCESS);
    ASSERT_EQ(add(4, 1, 0), PJ_SUCCESS);
    EXPECT_EQ(ratio(1100), 0.0f);   /* 1000 ms after the end: restart */
    EXPECT_EQ(c_->cur, 0);
    // Plain stepping would leave the end at 1100; a restart counts a fresh 100 ms from now, 1100 +
    // 100.
    EXPECT_EQ(c_->bucket_end, at(1200).u64);
    EXPECT_EQ(c_->bucket_ms, 100u);
}

TEST_F(WindowedCountersTest, HostileCountsAndTimes)
{
    /* Negative counts are refused and change nothing. */
    ASSERT_EQ(add(2, 1, 0), PJ_SUCCESS);
    EXPECT_EQ(add(-1, 0, 10), PJ_EINVAL);
    EXPECT_EQ(add(1, -1, 10), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("negative"));
    EXPECT_EQ(c_->sum_a, 2u);
    EXPECT_EQ(c_->sum_b, 1u);

    /* Backwards in time: counted in the current bucket. */
    ASSERT_EQ(add(2, 1, -100000), PJ_SUCCESS);
    EXPECT_EQ(c_->cur, 0);
    EXPECT_FLOAT_EQ(ratio(0), 0.5f);

    /* Counts saturate instead of wrapping. */
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(add(INT32_MAX, INT32_MAX, 0), PJ_SUCCESS);
    EXPECT_EQ(c_->bucket[0].a, INT32_MAX);
    // 2 + 2 + 3 x 2147483647 passes 32 bits, so the sum stops at its own limit, which is above the
    // bucket's.
    EXPECT_EQ(c_->sum_a, UINT32_MAX);
    EXPECT_FLOAT_EQ(ratio(0), 1.0f);

    /* The last tick of the counter restarts the window without a wrap. */
    pj_timestamp last;
    last.u64 = UINT64_MAX;
    ASSERT_EQ(windowed_counters_add(c_, 4, 3, &last), PJ_SUCCESS);
    // Reading again at the same tick must still find 3 / 4; a bucket end that had wrapped past
    // zero would make the window move on.
    EXPECT_FLOAT_EQ(windowed_counters_get_ratio(c_, &last), 0.75f);
}

TEST_F(WindowedCountersTest, CreateRefusesAndFailsCleanly)
{
    windowed_counters *c = nullptr;
    EXPECT_EQ(windowed_counters_create(nullptr, 1000, &c), PJ_EINVAL);
    EXPECT_EQ(windowed_counters_create(pool(), 1000, nullptr), PJ_EINVAL);
    EXPECT_EQ(windowed_counters_create(pool(), 0, &c), PJ_EINVAL);
    EXPECT_EQ(windowed_counters_add(nullptr, 1, 1, nullptr), PJ_EINVAL);
    EXPECT_EQ(windowed_counters_reset(nullptr), PJ_EINVAL);
    EXPECT_EQ(windowed_counters_get_ratio(nullptr, nullptr), 0.0f);

    ko_fail_pool_factory f;
    ko_fail_pool_factory_create(&f, 0);
    bool made = false;
    do {
        pj_pool_t *p = pj_pool_create(&f.base, "wc", 512, 512, nullptr);
        ASSERT_NE(p, nullptr);
        // Cleared on each run so that the null check below cannot see an earlier run's pointer.
        c = nullptr;
        pj_status_t st = windowed_counters_create(p, 1000, &c);
        if (st == PJ_SUCCESS) {
            made = true;
            EXPECT_EQ(c->bucket_ms, 100u);
            EXPECT_EQ(windowed_counters_destroy(c), PJ_SUCCESS);
        } else {
            EXPECT_EQ(st, PJ_ENOMEM);
            EXPECT_EQ(c, nullptr);
        }
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    ko_fail_pool_factory_destroy(&f);
    // Without this, a loop that saw nothing but failed creations would pass.
    EXPECT_TRUE(made);
}

TEST_F(WindowedCountersTest, CurrentTimeComesFromTheInstalledClock)
{
    meter_times::ManualClock clock;
    clock.set_ms(0);
    ASSERT_EQ(windowed_counters_add(c_, 4, 1, nullptr), PJ_SUCCESS);
    clock.set_ms(500);
    EXPECT_FLOAT_EQ(windowed_counters_get_ratio(c_, nullptr), 0.25f);
    // The bucket opened at 0 ends at 100, so 1100 is a full window past it.
    clock.set_ms(1100);
    EXPECT_EQ(windowed_counters_get_ratio(c_, nullptr), 0.0f);
}

} // namespace
