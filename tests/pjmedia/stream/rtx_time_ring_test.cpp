#include "ko_test.h"

#include <pjmedia/stream/rtx_time_ring.h>

#include <pj/errno.h>
#include <pj/os.h>

namespace {

pj_timestamp at_ms(pj_uint64_t ms)
{
    pj_timestamp freq;
    pj_get_timestamp_freq(&freq);
    pj_timestamp t;
    /* A base far from 0 so that nothing leans on a zero clock. */
    t.u64 = (1000 + ms) * freq.u64 / 1000;
    return t;
}

class RtxTimeRingTest : public ko_test::EngineTest
{
protected:
    rtx_time_ring *make(pj_int32_t n)
    {
        rtx_time_ring *r = nullptr;
        EXPECT_EQ(rtx_time_ring_create(pool(), n, &r), PJ_SUCCESS);
        return r;
    }
    static pj_status_t add(rtx_time_ring *r, pj_uint16_t seq, pj_uint64_t ms,
                           pj_int64_t expiry_us)
    {
        pj_timestamp now = at_ms(ms);
        return rtx_time_ring_add(r, seq, &now, expiry_us);
    }
    static bool check(rtx_time_ring *r, pj_uint16_t seq, pj_uint64_t ms)
    {
        pj_timestamp now = at_ms(ms);
        return rtx_time_ring_check(r, seq, &now) == PJ_TRUE;
    }
};

/* A resend cannot come before 15.625 ms; an expiry below 250 ms counts as
 * 250 ms, a longer one as given. */
TEST_F(RtxTimeRingTest, JudgesArrivalsInsideTheWindow)
{
    struct Case
    {
        pj_int64_t expiry_us;
        pj_uint16_t arriving;
        pj_uint64_t after_ms;
        bool retx;
    } cases[] = {
        {100000, 7, 10, false},  {100000, 7, 15, false}, {100000, 7, 16, true},
        {100000, 7, 20, true},   {100000, 7, 150, true}, {100000, 7, 250, true},
        {100000, 7, 251, false}, {100000, 8, 20, false}, {0, 7, 240, true},
        {400000, 7, 300, true},  {400000, 7, 400, true}, {400000, 7, 401, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "expiry " << c.expiry_us << " seq " << c.arriving
                                        << " after " << c.after_ms);
        rtx_time_ring *r = make(16);
        ASSERT_EQ(add(r, 7, 0, c.expiry_us), PJ_SUCCESS);
        EXPECT_EQ(check(r, c.arriving, c.after_ms), c.retx);
    }
}

TEST_F(RtxTimeRingTest, ARingOfSixteenHoldsFifteen)
{
    rtx_time_ring *r = make(16);
    for (pj_uint16_t s = 0; s < 15; ++s)
        ASSERT_EQ(add(r, s, 0, 0), PJ_SUCCESS) << s;
    /* Every entry expired: add drops none of them and refuses. */
    EXPECT_EQ(add(r, 100, 300, 0), PJ_ETOOSMALL);
    EXPECT_EQ(r->head, 0);
    EXPECT_EQ(r->tail, 15);
    /* A check drops the expired head, which makes room again. */
    EXPECT_FALSE(check(r, 3, 300));
    EXPECT_EQ(r->head, r->tail);
    EXPECT_EQ(add(r, 100, 300, 0), PJ_SUCCESS);
    EXPECT_TRUE(check(r, 100, 320));
}

TEST_F(RtxTimeRingTest, AFullRingDropsItsLiveHeadUpToTheFirstExpired)
{
    rtx_time_ring *r = make(16);
    /* Five long-lived NACKs, then ten that expire at 250 ms. */
    for (pj_uint16_t s = 0; s < 5; ++s)
        ASSERT_EQ(add(r, s, 0, 1000000), PJ_SUCCESS);
    for (pj_uint16_t s = 5; s < 15; ++s)
        ASSERT_EQ(add(r, s, 0, 0), PJ_SUCCESS);
    ASSERT_EQ(add(r, 50, 300, 0), PJ_SUCCESS);
    EXPECT_EQ(r->head, 5);
    EXPECT_FALSE(check(r, 2, 320));      /* dropped */
    EXPECT_TRUE(check(r, 50, 320));
    /* The expired run after the dropped ones went on the way. */
    EXPECT_EQ(r->head, 15);
}

TEST_F(RtxTimeRingTest, TheFirstLiveEntryOfASequenceDecides)
{
    rtx_time_ring *r = make(8);
    ASSERT_EQ(add(r, 9, 0, 0), PJ_SUCCESS);      /* expires at 250 */
    ASSERT_EQ(add(r, 9, 240, 0), PJ_SUCCESS);    /* earliest 255.6 */
    EXPECT_TRUE(check(r, 9, 245));
    /* The first has expired; the second is still too young. */
    EXPECT_FALSE(check(r, 9, 251));
    EXPECT_TRUE(check(r, 9, 256));
}

TEST_F(RtxTimeRingTest, RefusesBadArguments)
{
    rtx_time_ring *r = nullptr;
    EXPECT_EQ(rtx_time_ring_create(pool(), 0, &r), PJ_EINVAL);
    EXPECT_EQ(rtx_time_ring_create(pool(), -3, &r), PJ_EINVAL);
    EXPECT_EQ(rtx_time_ring_create(nullptr, 4, &r), PJ_EINVAL);
    EXPECT_EQ(rtx_time_ring_create(pool(), 4, nullptr), PJ_EINVAL);
    r = make(4);
    pj_timestamp now = at_ms(0);
    EXPECT_EQ(rtx_time_ring_add(r, 1, &now, -1), PJ_EINVAL);
    EXPECT_EQ(rtx_time_ring_add(nullptr, 1, &now, 0), PJ_EINVAL);
    EXPECT_EQ(rtx_time_ring_add(r, 1, nullptr, 0), PJ_EINVAL);
    EXPECT_EQ(r->tail, 0);
    EXPECT_EQ(rtx_time_ring_check(nullptr, 1, &now), PJ_FALSE);
}

} // namespace
