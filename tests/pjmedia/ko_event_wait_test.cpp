/*
 * Drives one manual-reset event through set, reset, pulse, wait and destroy. The fixture creates
 * it unsignalled before each test and destroys it before the base fixture goes down. Waits with
 * timeout 0 serve as polls: they tell whether the event is signalled without changing that.
 */
#include "ko_test.h"

#include <pjmedia/ko_event_wait.h>

#include <pj/errno.h>

#include <atomic>
#include <thread>

namespace {

class KoEventWaitTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(ko_event_create(pool("ev"), "event_for_graceful_exit", PJ_FALSE, &ev_),
                  PJ_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(ko_event_destroy(ev_), PJ_SUCCESS);
        EngineTest::TearDown();
    }
    ko_event_t *ev_ = nullptr;
};

TEST_F(KoEventWaitTest, SetHoldsUntilResetAndPulseLeavesNothingBehind)
{
    EXPECT_STREQ(ko_event_get_name(ev_), "event_for_graceful_exit");
    EXPECT_EQ(ko_event_wait_for(ev_, 0), PJ_ETIMEDOUT);

    ASSERT_EQ(ko_event_set(ev_), PJ_SUCCESS);
    EXPECT_EQ(ko_event_wait_for(ev_, 0), PJ_SUCCESS);
    EXPECT_EQ(ko_event_wait_for(ev_, 0), PJ_SUCCESS) << "manual reset: a wait does not clear it";
    ASSERT_EQ(ko_event_reset(ev_), PJ_SUCCESS);
    EXPECT_EQ(ko_event_wait_for(ev_, 0), PJ_ETIMEDOUT);

    /* Nobody waits: the pulse is gone for a later waiter, also after a set. */
    ASSERT_EQ(ko_event_pulse(ev_), PJ_SUCCESS);
    EXPECT_EQ(ko_event_wait_for(ev_, 0), PJ_ETIMEDOUT);
    ASSERT_EQ(ko_event_set(ev_), PJ_SUCCESS);
    ASSERT_EQ(ko_event_pulse(ev_), PJ_SUCCESS);
    EXPECT_EQ(ko_event_wait_for(ev_, 0), PJ_ETIMEDOUT);
}

TEST_F(KoEventWaitTest, PulseWakesAThreadAlreadyWaiting)
{
    std::atomic<bool> done{false};
    // Plain, not atomic: the waiter writes it before done, and it is read only after the join. The
    // start value -1 is not PJ_SUCCESS, so a result that was never stored cannot pass.
    pj_status_t status = -1;
    std::thread waiter([&] {
        // The limit bounds the test: if no pulse wakes the thread, the wait returns PJ_ETIMEDOUT,
        // done ends the loop and the status check fails instead of the test hanging.
        status = ko_event_wait_for(ev_, 10000);
        done = true;
    });
    /* The waiter may not wait yet when a pulse comes; pulse until it has
     * seen one. A pulse that a waiting thread could miss would leave it
     * until its timeout. */
    while (!done) {
        ko_event_pulse(ev_);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(status, PJ_SUCCESS);
    EXPECT_EQ(ko_event_wait_for(ev_, 0), PJ_ETIMEDOUT) << "not left signalled";
}

TEST_F(KoEventWaitTest, MissingArgumentsAreRefused)
{
    ko_event_t *e = nullptr;
    EXPECT_EQ(ko_event_create(nullptr, "x", PJ_FALSE, &e), PJ_EINVAL);
    EXPECT_EQ(ko_event_create(pool(), "x", PJ_FALSE, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_event_set(nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_event_reset(nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_event_pulse(nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_event_wait_for(nullptr, 0), PJ_EINVAL);
    EXPECT_EQ(ko_event_destroy(nullptr), PJ_EINVAL);
    // The name getter has no status to return, so a null event gives a null name; an event created
    // without a name, below, gives an empty string.
    EXPECT_EQ(ko_event_get_name(nullptr), nullptr);

    /* Created signalled. */
    ASSERT_EQ(ko_event_create(pool(), nullptr, PJ_TRUE, &e), PJ_SUCCESS);
    EXPECT_EQ(ko_event_wait_for(e, 0), PJ_SUCCESS);
    EXPECT_STREQ(ko_event_get_name(e), "");
    EXPECT_EQ(ko_event_destroy(e), PJ_SUCCESS);
}

} // namespace
