/*
 * Exercises a conference bridge's slot and link bookkeeping through its public calls, with no
 * audio run. A fixture builds a fresh four-slot bridge from the test pool before each case. One
 * test walks slots through adding, linking, unlinking, removal and reuse, each step relying on the
 * state left by the ones before; the other checks refused arguments.
 */
#include "ko_test.h"

#include <pjmedia/conference.h>

#include <pj/errno.h>

namespace {

class ConferenceTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_conf_create(pool(), 4, &c_), PJ_SUCCESS);
    }
    pjmedia_conf *c_ = nullptr;
};

TEST_F(ConferenceTest, SlotsAndLinks)
{
    unsigned a = 0, b = 0, d = 0, e = 0;
    ASSERT_EQ(pjmedia_conf_add_port(c_, this, &a), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_conf_add_port(c_, this, &b), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_conf_add_port(c_, this, &d), PJ_SUCCESS);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(d, 3u);
    // Of the four slots the master holds 0 and the adds above hold 1 to 3, so this one is refused.
    EXPECT_EQ(pjmedia_conf_add_port(c_, this, &e), PJ_ETOOMANY);

    ASSERT_EQ(pjmedia_conf_connect_port(c_, a, b, 128), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_conf_connect_port(c_, b, a, 128), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_conf_connect_port(c_, a, b, 64), PJ_SUCCESS);   /* level only */
    // Links are directional: a to b and b to a make 2, and the repeated a to b adds nothing.
    EXPECT_EQ(pjmedia_conf_get_connect_count(c_), 2u);
    EXPECT_TRUE(pjmedia_conf_is_connected(c_, a, b));
    EXPECT_FALSE(pjmedia_conf_is_connected(c_, a, d));

    ASSERT_EQ(pjmedia_conf_disconnect_port(c_, a, b), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_conf_is_connected(c_, a, b));
    ASSERT_EQ(pjmedia_conf_disconnect_port(c_, a, b), PJ_SUCCESS);    /* no such link */

    /* Removing a slot takes its links; the slot is free again. */
    ASSERT_EQ(pjmedia_conf_remove_port(c_, b), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_conf_get_connect_count(c_), 0u);
    EXPECT_EQ(pjmedia_conf_connect_port(c_, a, b, 128), PJ_EINVAL);
    EXPECT_EQ(pjmedia_conf_remove_port(c_, b), PJ_EINVAL);
    EXPECT_EQ(pjmedia_conf_remove_port(c_, 0), PJ_EINVAL);            /* the master */
    EXPECT_EQ(pjmedia_conf_remove_port(c_, 99), PJ_EINVAL);
    ASSERT_EQ(pjmedia_conf_add_port(c_, this, &e), PJ_SUCCESS);
    // The freed slot 2 is the only empty one, so it must be handed out again.
    EXPECT_EQ(e, b);

    // Starting from 9 shows that both counters are really written.
    unsigned under = 9, over = 9;
    ASSERT_EQ(pjmedia_conf_get_master_delay_buf_stat(c_, &under, &over), PJ_SUCCESS);
    EXPECT_EQ(under + over, 0u);
}

TEST_F(ConferenceTest, RefusesBadArguments)
{
    pjmedia_conf *c = nullptr;
    EXPECT_EQ(pjmedia_conf_create(pool(), 0, &c), PJ_EINVAL);
    EXPECT_EQ(pjmedia_conf_create(pool(), PJMEDIA_CONF_MAX_SLOTS + 1, &c), PJ_EINVAL);
    EXPECT_EQ(pjmedia_conf_create(nullptr, 4, &c), PJ_EINVAL);
    unsigned s = 0;
    EXPECT_EQ(pjmedia_conf_add_port(nullptr, nullptr, &s), PJ_EINVAL);
    EXPECT_FALSE(pjmedia_conf_is_connected(nullptr, 0, 0));
}

} // namespace
