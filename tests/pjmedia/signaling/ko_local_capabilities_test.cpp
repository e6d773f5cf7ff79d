/*
 * Exercises the local capability set: its serialized bytes, repeated creation, adding ids, and
 * LTRP negotiation against peer sets. The local set is reached without a handle, so it is state
 * shared by the tests, and the fixture destroys it before and after each one. A test creates the
 * set, reads it back through wire_of_self() or the has and get calls, and compares. Creating over
 * an existing set changes nothing, so a test that wants other contents must destroy first. Peer
 * sets are separate objects, owned by the Peer helper.
 */
#include "ko_test.h"

#include <pjmedia/signaling/ko_capability_def.h>
#include <pjmedia/signaling/ko_local_capabilities.h>

#include <pj/errno.h>

#include <vector>

namespace {

using Bytes = std::vector<pj_uint8_t>;

class LocalCapsTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        pj_log_set_level(6);
        // Clears whatever set is still there, since create_self would otherwise keep the old ids.
        // With no set present the call is harmless: AddSelf destroys twice and gets PJ_SUCCESS
        // both times.
        pjmedia_voip_capabilities_destroy_self();
    }
    void TearDown() override
    {
        pjmedia_voip_capabilities_destroy_self();
        EngineTest::TearDown();
    }
};

/* The local set's wire form, all versions. */
Bytes wire_of_self()
{
    pj_uint8_t buf[32];
    // Goes in as the capacity of buf and comes back as the number of bytes written, which then
    // bounds the returned copy.
    pj_size_t len = sizeof(buf);
    if (ko_call_serialize_capabilities(pjmedia_voip_capabilities_get_self(), 1, buf, &len,
                                       PJ_TRUE) != 0)
        return {};
    return Bytes(buf, buf + len);
}

/* A peer set of version 1 with the given ids. */
struct Peer
{
    // Starts as null so that the destructor has a defined value even if creation fails. The
    // constructor uses EXPECT because the ASSERT macros return from the function and cannot be
    // used in a constructor.
    pjmedia_voip_capabilities *p = nullptr;
    explicit Peer(std::initializer_list<pj_uint32_t> ids)
    {
        EXPECT_EQ(pjmedia_voip_capabilities_create(1, nullptr, 0, &p), PJ_SUCCESS);
        for (pj_uint32_t id : ids)
            EXPECT_EQ(pjmedia_voip_capabilities_add(p, id), PJ_SUCCESS);
    }
    ~Peer() { pjmedia_voip_capabilities_destroy(p); }
    // Copying is off because two Peers with the same p would destroy the set twice.
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
};

TEST_F(LocalCapsTest, WireBytesOfTheLocalSet)
{
    /* version 1, 4 mask bytes: indexes 0-2,4-7 | 8,9 (+11) | 17-20,22,23 | 24,25 */
    const struct
    {
        pj_bool_t av_switch;
        Bytes wire;
    } cases[] = {
        {PJ_FALSE, {0x01, 0x04, 0xF7, 0x03, 0xDE, 0x03}},
        {PJ_TRUE, {0x01, 0x04, 0xF7, 0x0B, 0xDE, 0x03}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.av_switch);
        ASSERT_EQ(pjmedia_voip_capabilities_create_self(c.av_switch), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_voip_capabilities_get_version(pjmedia_voip_capabilities_get_self()), 1);
        EXPECT_EQ(wire_of_self(), c.wire);
        // Needed inside the loop: without it the second create would keep the first row's ids, and
        // the bytes for PJ_TRUE would never appear.
        ASSERT_EQ(pjmedia_voip_capabilities_destroy_self(), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_voip_capabilities_get_self(), nullptr);
    }
    EXPECT_EQ(pjmedia_voip_capabilities_current_version(), 1);
}

TEST_F(LocalCapsTest, SecondCreateInACallAddsNothing)
{
    ASSERT_EQ(pjmedia_voip_capabilities_create_self(PJ_FALSE), PJ_SUCCESS);
    const pjmedia_voip_capabilities *first = pjmedia_voip_capabilities_get_self();
    const Bytes before = wire_of_self();
    // Asks for the audio/video switch this time, so a rebuilt or extended set would show up as
    // 0x0B instead of 0x03 in the fourth byte.
    ASSERT_EQ(pjmedia_voip_capabilities_create_self(PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_voip_capabilities_get_self(), first);
    EXPECT_EQ(wire_of_self(), before);
    EXPECT_FALSE(pjmedia_voip_capabilities_has(first, VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH_ENABLED));
}

TEST_F(LocalCapsTest, AddSelf)
{
    EXPECT_EQ(pjmedia_voip_capabilities_add_self(VOIP_CAPABILITY_CODEC2), PJ_EBUG);
    ASSERT_EQ(pjmedia_voip_capabilities_create_self(PJ_FALSE), PJ_SUCCESS);
    const Bytes before = wire_of_self();
    EXPECT_EQ(pjmedia_voip_capabilities_add_self(VOIP_CAPABILITY_SWB), PJ_SUCCESS);
    EXPECT_EQ(wire_of_self(), before);
    EXPECT_EQ(pjmedia_voip_capabilities_add_self(VOIP_CAPABILITY_CODEC2), PJ_SUCCESS);
    // Only the fourth byte differs from before: 0x03 becomes 0x07, which is bit 2 of the second
    // mask byte, or index 10.
    EXPECT_EQ(wire_of_self(), (Bytes{0x01, 0x04, 0xF7, 0x07, 0xDE, 0x03}));
    /* A version the local set does not speak is refused by the set. */
    EXPECT_EQ(pjmedia_voip_capabilities_add_self(0x20001), -1);
    /* The next call set-up starts from the advertised ids again. */
    ASSERT_EQ(pjmedia_voip_capabilities_destroy_self(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_voip_capabilities_destroy_self(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_voip_capabilities_create_self(PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(wire_of_self(), before);
}

TEST_F(LocalCapsTest, LtrpSupportAndNegotiation)
{
    // Support and settings act as bit masks: the result is the request limited to what both sides
    // have. Request 3 against a common support of 1 gives 1, and request 2 gives 0.
    const pj_uint32_t L1 = VOIP_CAPABILITY_LTRP_SETTING_1, L2 = VOIP_CAPABILITY_LTRP_SETTING_2;
    ASSERT_EQ(pjmedia_voip_capabilities_create_self(PJ_FALSE), PJ_SUCCESS);
    Peer none({}), one({L1}), two({L2}), both({L1, L2});
    /* The local set has setting 1 only, so 2 is never supported. */
    const struct
    {
        const Peer *peer;
        int support;
        int got[4]; /* negotiated for requested 0..3 */
    } cases[] = {
        {&none, 0, {0, 0, 0, 0}},
        {&one, 1, {0, 1, 0, 1}},
        {&two, 0, {0, 0, 0, 0}},
        {&both, 1, {0, 1, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(&c - cases);
        EXPECT_EQ(pjmedia_voip_capabilities_get_ltrp_support(c.peer->p), c.support);
        for (int req = 0; req < 4; ++req)
            EXPECT_EQ(pjmedia_voip_capabilities_negotiate_ltrp(c.peer->p, req), c.got[req])
                << "requested " << req;
    }
    EXPECT_TRUE(log_.contains("Negotiated LTRP setting is 1"));

    /* With setting 2 in the local set, 2 and 3 follow the peer. */
    ASSERT_EQ(pjmedia_voip_capabilities_add_self(L2), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_voip_capabilities_get_ltrp_support(both.p), 3);
    EXPECT_EQ(pjmedia_voip_capabilities_negotiate_ltrp(both.p, 3), 3);
    EXPECT_EQ(pjmedia_voip_capabilities_negotiate_ltrp(two.p, 2), 2);
    // The peer lacks setting 1, so 3 shrinks to 2 instead of failing as a whole.
    EXPECT_EQ(pjmedia_voip_capabilities_negotiate_ltrp(two.p, 3), 2);
    EXPECT_EQ(pjmedia_voip_capabilities_negotiate_ltrp(one.p, 2), 0);

    /* Settings that are no LTRP mode turn it off instead of passing through. */
    for (int req : {4, 7, -1, 255}) {
        // Cleared for each value so that the message found below comes from this request.
        log_.clear();
        // Masking alone would not do here: 7 limited to the common support of 3 would give 3, yet
        // the expected result is 0.
        EXPECT_EQ(pjmedia_voip_capabilities_negotiate_ltrp(both.p, req), 0) << req;
        EXPECT_TRUE(log_.contains("Unknown LTRP setting " + std::to_string(req)));
    }

    /* No local set or no peer set: nothing is supported. */
    EXPECT_EQ(pjmedia_voip_capabilities_get_ltrp_support(nullptr), 0);
    ASSERT_EQ(pjmedia_voip_capabilities_destroy_self(), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_voip_capabilities_get_ltrp_support(both.p), 0);
    EXPECT_EQ(pjmedia_voip_capabilities_negotiate_ltrp(both.p, 3), 0);
}

} // namespace
