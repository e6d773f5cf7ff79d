/* The call core's hooks up to the call's media: without them a request
 * is refused and logged, never taken as done; with them each request
 * reaches its operation with its arguments. */
#include "ko_test.h"

#include <pjmedia/call/ko_call_media_hooks.h>

#include <pj/errno.h>

namespace {

using ko_test::EngineTest;

// One record shared by the three operations below. Each call overwrites the fields it knows, so a
// test has to check them before the next request; calls adds up over all three.
struct Seen
{
    int calls = 0;
    unsigned tone = 0;
    void *manager = nullptr;
    void *participant = nullptr;
    void *self = nullptr;
    void *bridge = nullptr;
};
Seen g_seen;

pj_status_t rec_start(ko_tone_playback_manager_t *m, unsigned tone)
{
    ++g_seen.calls;
    g_seen.manager = m;
    g_seen.tone = tone;
    return PJ_SUCCESS;
}
pj_status_t rec_stop(ko_tone_playback_manager_t *m, unsigned tones)
{
    ++g_seen.calls;
    g_seen.manager = m;
    // The extra bit marks a stop, so it cannot pass for a start of the same tone: stopping 4 is
    // recorded as 0x10004.
    g_seen.tone = tones | 0x10000u;
    return PJ_SUCCESS;
}
pj_status_t rec_teardown(ko_call_group_t *, ko_call_participant_t *p, ko_call_participant_t *self,
                         void *bridge)
{
    ++g_seen.calls;
    g_seen.participant = p;
    g_seen.self = self;
    g_seen.bridge = bridge;
    // Neither success nor one of the codes the call core refuses with, so seeing it in the test
    // proves that the operation's own answer is handed back.
    return PJ_EBUSY;
}

class CallMediaHooksTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        g_seen = Seen{};
        // Takes out any hooks that a call set-up in an earlier test installed, so each test begins
        // without media.
        ASSERT_EQ(ko_call_set_media_hooks(nullptr), PJ_SUCCESS);
    }
    /* Other tests of the program run with the media's own hooks, which
     * any call set-up installs again. */
    void TearDown() override
    {
        (void)ko_call_set_media_hooks(nullptr);
        EngineTest::TearDown();
    }
    // Only the addresses of these matter. They stand in as four distinct handles that the
    // recorders store and never read through, so peer and self exchanged on the way would show.
    int a_ = 0, b_ = 0, c_ = 0, d_ = 0;
    ko_tone_playback_manager_t *manager()
    {
        return reinterpret_cast<ko_tone_playback_manager_t *>(&a_);
    }
    ko_call_group_t *group() { return reinterpret_cast<ko_call_group_t *>(&b_); }
    ko_call_participant_t *peer() { return reinterpret_cast<ko_call_participant_t *>(&c_); }
    ko_call_participant_t *self() { return reinterpret_cast<ko_call_participant_t *>(&d_); }
};

TEST_F(CallMediaHooksTest, WithoutMediaEveryRequestIsRefusedAndLogged)
{
    EXPECT_EQ(ko_call_media_start_tone(manager(), KO_CALL_TONE_INCOMING_PENDING_CALL), PJ_ENOTSUP);
    EXPECT_EQ(ko_call_media_stop_tone(manager(), KO_CALL_TONE_INCOMING_PENDING_CALL), PJ_ENOTSUP);
    EXPECT_EQ(ko_call_media_teardown_participant_audio(group(), peer(), self(), nullptr),
              PJ_ENOTSUP);
    // One line for each of the three requests. The null bridge in the last one is no invalid
    // argument: it is refused for the missing media like the others.
    EXPECT_EQ(log_.count("no call media installed"), 3u);
}

TEST_F(CallMediaHooksTest, InstalledOperationsGetTheirArgumentsAndAnswer)
{
    // The braces null every entry, so an operation not assigned below would count as absent
    // instead of holding a stray pointer.
    ko_call_media_hooks_t h{};
    h.start_tone = &rec_start;
    h.stop_tone = &rec_stop;
    h.teardown_participant_audio = &rec_teardown;
    ASSERT_EQ(ko_call_set_media_hooks(&h), PJ_SUCCESS);
    /* The table is copied: the caller's record may go. */
    h = ko_call_media_hooks_t{};

    EXPECT_EQ(ko_call_media_start_tone(manager(), 512), PJ_SUCCESS);
    EXPECT_EQ(g_seen.manager, (void *)manager());
    EXPECT_EQ(g_seen.tone, 512u);
    EXPECT_EQ(ko_call_media_stop_tone(manager(), 4), PJ_SUCCESS);
    EXPECT_EQ(g_seen.tone, 0x10004u);
    int bridge = 0;
    EXPECT_EQ(ko_call_media_teardown_participant_audio(group(), peer(), self(), &bridge),
              PJ_EBUSY);
    EXPECT_EQ(g_seen.participant, (void *)peer());
    EXPECT_EQ(g_seen.self, (void *)self());
    EXPECT_EQ(g_seen.bridge, (void *)&bridge);
    EXPECT_EQ(g_seen.calls, 3);
    EXPECT_FALSE(log_.contains("no call media installed"));
}

TEST_F(CallMediaHooksTest, MissingManagerOrParticipantIsAnInvalidArgument)
{
    ko_call_media_hooks_t h{};
    h.start_tone = &rec_start;
    h.stop_tone = &rec_stop;
    h.teardown_participant_audio = &rec_teardown;
    ASSERT_EQ(ko_call_set_media_hooks(&h), PJ_SUCCESS);
    EXPECT_EQ(ko_call_media_start_tone(nullptr, 512), PJ_EINVAL);
    EXPECT_EQ(ko_call_media_stop_tone(nullptr, 512), PJ_EINVAL);
    EXPECT_EQ(ko_call_media_teardown_participant_audio(nullptr, peer(), self(), nullptr),
              PJ_EINVAL);
    EXPECT_EQ(ko_call_media_teardown_participant_audio(group(), nullptr, self(), nullptr),
              PJ_EINVAL);
    // All operations are installed here, so a count of 0 shows that the arguments are checked
    // before anything is passed on.
    EXPECT_EQ(g_seen.calls, 0);
}

} // namespace
