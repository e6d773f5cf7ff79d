/* The pending call's record, its bound, the decisions made from it, and
 * a call carried across its own resume. */
#include "ko_call_group_fixture.h"

#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/signaling/ko_call_jid.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The fake clock runs at 1,000,000 ticks a second, so 1000 ticks make one millisecond; tests write
// a duration as milliseconds times kPerMs.
constexpr pj_uint64_t kPerMs = 1000;
// Moves when a test assigns it and at no other time, so measured durations come out exact instead
// of within a tolerance.
pj_uint64_t g_stamp = 0;
pj_uint64_t fake_stamp(void *) { return g_stamp; }
pj_uint64_t fake_freq(void *) { return 1000 * kPerMs; }
void fake_wall(void *, pj_time_val *tv)
{
    tv->sec = 1700000000;
    tv->msec = 0;
}

// The device form of user 111, with the device part ".0:0"; kSelfUser is the same user without it.
// Participants are created from the user form, while ctx_->self_jid needs the device form.
const char *const kSelf = "111.0:0@user.ko.example";
const char *const kSelfUser = "111@user.ko.example";
const char *const kPeer = "222@user.ko.example";
const char *const kCaller = "333@user.ko.example";
const char *const kCallerDevice = "333.0:0@user.ko.example";

// Points into the running fixture and is null between tests, when capture_event drops what it
// gets.
std::vector<int> *g_events = nullptr;
std::string g_other_device;

int capture_event(int event, void *, void *)
{
    if (g_events)
        g_events->push_back(event);
    return 0;
}

// Names g_other_device as the self device whatever call is asked about. A test therefore sets that
// string before it hands in the offer.
pj_status_t settings_cb(voip_app_settings_t *s, const char *, void *)
{
    pj_ansi_strcpy(s->self_jid, g_other_device.c_str());
    return PJ_SUCCESS;
}

// Starts each test inside an active one-to-one call, ACTIVE01, between self 111 and peer 222 with
// pending calls enabled. Offers then arrive from a third user, 333, and tests change single fields
// of this state to reach the refusals.
class CallWaitingTest : public ko_test::CallGroupTest
{
protected:
    void SetUp() override
    {
        CallGroupTest::SetUp();
        ko_call_clock_t clk = {&fake_stamp, &fake_freq, &fake_wall, nullptr};
        ko_call_set_clock(&clk);
        // Starts far above zero because tests date active_stamp back by up to 40000 ms and the
        // stamp is unsigned: from a start at 0 the subtraction would wrap.
        g_stamp = 500000 * kPerMs;
        g_events = &events_;
        g_other_device.clear();
        ko_call_register_event_callback(&capture_event, nullptr);
        ko_call_register_app_settings_callback(&settings_cb, nullptr);
        pj_ansi_strcpy(ctx_->call_id, "ACTIVE01");
        pj_ansi_strcpy(ctx_->self_device_jid_text, kSelf);
        ASSERT_EQ(ko_call_jid_parse_device(call_pool_, &ctx_->self_jid, kSelf), PJ_SUCCESS);
        // Both participants are made from these params. The call id is copied from the context, so
        // ctx_->call_id has to be filled in before this point.
        ko_call_participant_create_params_t params{};
        pj_ansi_strcpy(params.self_jid, kSelfUser);
        pj_ansi_strcpy(params.peer_jid, kPeer);
        pj_ansi_strcpy(params.call_id, ctx_->call_id);
        self_ = ko_call_group_create_participant(group_, kSelfUser, nullptr,
                                                 kParticipantStateConnected, PJ_TRUE, "",
                                                 PJ_FALSE, &params, ctx_);
        peer_ = ko_call_group_create_participant(group_, kPeer, nullptr,
                                                 kParticipantStateConnected, PJ_FALSE, "",
                                                 PJ_FALSE, &params, ctx_);
        ASSERT_NE(self_, nullptr);
        ASSERT_NE(peer_, nullptr);
        ctx_->call_state = kCallStateCallActive;
        ctx_->voip_params.enable_pending_call = 1;
    }
    void TearDown() override
    {
        // The pending call goes first, while the clock, the callbacks and the base fixture's
        // objects are still in place.
        release_pending_call();
        // The mode outlives a test, so it is put back here and not in the test that sets it, where
        // a failed ASSERT would skip the reset.
        ko_call_set_non_md_mode(0);
        ko_call_register_app_settings_callback(nullptr, nullptr);
        ko_call_register_event_callback(nullptr, nullptr);
        // events_ dies with the fixture object; the global must not keep its address into the next
        // test.
        g_events = nullptr;
        ko_call_set_clock(nullptr);
        CallGroupTest::TearDown();
    }

    // Builds an offer from user 333 whose JIDs come from a pool of their own, so a test can tell
    // the sender's JIDs from copies. An offer passed as offer(id).get() is freed at the end of
    // that statement, so nothing may hold on to it afterwards.
    std::unique_ptr<ko_call_offer_t> offer(const char *call_id)
    {
        auto o = std::make_unique<ko_call_offer_t>();
        EXPECT_EQ(ko_call_msg_init(o.get(), sizeof(*o), kMessageTypeOffer), PJ_SUCCESS);
        pj_ansi_strcpy(o->hdr.call_id, call_id);
        pj_ansi_strcpy(o->hdr.peer_jid, kCaller);
        EXPECT_EQ(ko_call_jid_parse_user(pool("wire"), &o->hdr.peer_user_jid, kCaller),
                  PJ_SUCCESS);
        EXPECT_EQ(ko_call_jid_parse_device(pool("wire"), &o->hdr.call_creator_device_jid,
                                           kCallerDevice),
                  PJ_SUCCESS);
        return o;
    }
    void add_member(ko_call_offer_t *o, const char *user)
    {
        // The old count is the index of the new entry: the first member goes to index 0 and leaves
        // the count at 1.
        unsigned i = o->group_info.participant_count++;
        ko_call_participant_info_init(&o->group_info.participants[i]);
        EXPECT_EQ(ko_call_jid_parse_user(pool("wire"), &o->group_info.participants[i].user_jid,
                                         user),
                  PJ_SUCCESS);
    }
    // Reads the holder again on each use, because handling or clearing a call changes the pointer.
    ko_pending_call_t *pending() { return ko_call_waiting_holder()->pending_call; }

    std::vector<int> events_;
    ko_call_participant_t *self_ = nullptr;
    ko_call_participant_t *peer_ = nullptr;
};

struct BecomeCase
{
    const char *name;
    int waiting_on;
    int state;
    int self_video;
    int peer_video;
    bool group;
    const char *pending_id;     /* a pending call made first; NULL none */
    bool expected;
};

void PrintTo(const BecomeCase &c, std::ostream *os) { *os << c.name; }

// The offer judged is WAIT0001 in each row, so pending_id decides between a repeat of the same
// call (accepted) and a second waiting call (refused). A video upgrade request on either side
// blocks a one-to-one call, while the group row shows that self's request does not block there.
const BecomeCase kBecome[] = {
    {"active_call", 1, kCallStateCallActive, 0, 0, false, nullptr, true},
    {"waiting_off", 0, kCallStateCallActive, 0, 0, false, nullptr, false},
    {"call_not_active", 1, kCallStateAcceptSent, 0, 0, false, nullptr, false},
    {"self_asks_for_video", 1, kCallStateCallActive, kVideoStateUpgradeRequest, 0, false,
     nullptr, false},
    {"peer_asks_for_video", 1, kCallStateCallActive, 0, kVideoStateUpgradeRequest, false,
     nullptr, false},
    {"video_request_in_group_call", 1, kCallStateCallActive, kVideoStateUpgradeRequest, 0, true,
     nullptr, true},
    {"same_pending_call_again", 1, kCallStateCallActive, 0, 0, false, "WAIT0001", true},
    {"another_call_pending", 1, kCallStateCallActive, 0, 0, false, "WAIT0002", false},
};

class CallWaitingBecome : public CallWaitingTest,
                          public ::testing::WithParamInterface<BecomeCase>
{};

TEST_P(CallWaitingBecome, DecidesFromTheCallAndThePendingCall)
{
    const BecomeCase &c = GetParam();
    // The earlier pending call is made under the fixture's active call, before the row's values
    // are applied; otherwise a row's own settings could affect the set-up.
    if (c.pending_id) {
        ASSERT_EQ(handle_pending_call_offer(ctx_, offer(c.pending_id).get()), PJ_SUCCESS);
    }
    ctx_->voip_params.enable_pending_call = c.waiting_on;
    ctx_->call_state = c.state;
    ctx_->is_group_call = c.group ? 1 : 0;
    self_->info.video_state = c.self_video;
    peer_->info.video_state = c.peer_video;
    // This is a new offer object, so a match with the pending call has to come from the call id
    // and not from the address.
    EXPECT_EQ(should_become_pending_call(ctx_, offer("WAIT0001").get()), c.expected);
}

// The row name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CallWaitingBecome, ::testing::ValuesIn(kBecome),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(CallWaitingTest, KeepsABoundedNumberOfMessagesAndThePendingCall)
{
    auto o = offer("WAIT0001");
    ASSERT_EQ(handle_pending_call_offer(ctx_, o.get()), PJ_SUCCESS);
    ko_call_mute_t mute;
    ASSERT_EQ(ko_call_msg_init(&mute, sizeof(mute), kMessageTypeMute), PJ_SUCCESS);
    pj_ansi_strcpy(mute.hdr.call_id, "WAIT0001");
    // Counting starts at 1 because the offer already took the first place. The offer plus
    // KO_PENDING_CALL_MAX_MESSAGES - 1 mutes fill the record exactly, and the next message is the
    // first one refused.
    for (int i = 1; i < KO_PENDING_CALL_MAX_MESSAGES; ++i)
        ASSERT_EQ(buffer_pending_call_message(ko_call_waiting_holder(),
                                              reinterpret_cast<ko_call_msg *>(&mute),
                                              sizeof(mute)),
                  PJ_SUCCESS)
            << i;
    EXPECT_EQ(buffer_pending_call_message(ko_call_waiting_holder(),
                                          reinterpret_cast<ko_call_msg *>(&mute), sizeof(mute)),
              PJ_ETOOMANY);
    EXPECT_TRUE(log_.contains("refused"));
    /* A repeated offer past the bound is refused too; the call stays. */
    events_.clear();
    EXPECT_EQ(handle_pending_call_offer(ctx_, o.get()), PJ_ETOOMANY);
    // A refused offer posts nothing, so the application is not told of the same waiting call
    // twice.
    EXPECT_TRUE(events_.empty());
    ASSERT_NE(pending(), nullptr);
    EXPECT_EQ(pending()->message_count, KO_PENDING_CALL_MAX_MESSAGES);
    EXPECT_TRUE(is_pending_call_id("WAIT0001"));
    /* The kept copies hold JIDs of their own, not the sender's. */
    const ko_call_offer_t *kept = pending_call_get_buffered_offer();
    ASSERT_NE(kept, nullptr);
    // Different pointers with equal contents: the kept offer stays usable after the sender's pool
    // is gone.
    EXPECT_NE(kept->hdr.peer_user_jid, o->hdr.peer_user_jid);
    EXPECT_TRUE(ko_call_jid_equals(kept->hdr.peer_user_jid, o->hdr.peer_user_jid));
}

TEST_F(CallWaitingTest, GroupOfferListsTheOtherMembersSenderFirst)
{
    // The members are listed as 444, 111, 333 with 333 as the sender. Self is dropped and the
    // sender moves to the front, which gives 333, 444 and a peer_count of 2.
    auto o = offer("WAIT0001");
    add_member(o.get(), "444@user.ko.example");
    add_member(o.get(), kSelfUser);
    add_member(o.get(), kCaller);
    o->videos[0].present = 1;
    o->video_count = 1;
    ctx_->voip_params.enable_hold_and_resume_call = 1;
    // The active call alone would allow hold and resume, so the 0 checked at the end comes from
    // the waiting call.
    EXPECT_TRUE(call_waiting_can_hold_and_resume(ctx_));
    ASSERT_EQ(handle_pending_call_offer(ctx_, o.get()), PJ_SUCCESS);
    ko_call_waiting_info_t info;
    ASSERT_EQ(call_waiting_get_info(ctx_, &info), PJ_SUCCESS);
    ASSERT_EQ(info.peer_count, 2);
    EXPECT_STREQ(info.peer_raw_jids[0], kCaller);
    EXPECT_STREQ(info.peer_raw_jids[1], "444@user.ko.example");
    EXPECT_EQ(info.video_enabled, 1);
    EXPECT_STREQ(info.call_log_info.initial_peer_raw_jid, kCaller);
    /* A waiting group call, or one with video, cannot be held for. */
    EXPECT_EQ(info.can_hold_and_resume_call, 0);
}

TEST_F(CallWaitingTest, BadGroupJidLeavesNoPendingCall)
{
    auto o = offer("WAIT0001");
    add_member(o.get(), kCaller);
    pj_ansi_strcpy(o->group_jid, "not a group");
    EXPECT_NE(handle_pending_call_offer(ctx_, o.get()), PJ_SUCCESS);
    EXPECT_EQ(pending(), nullptr);
    // A failed offer must give back its pool as well as its record, and post no event for a call
    // that never came to wait.
    EXPECT_EQ(ko_call_waiting_holder()->pending_pool, nullptr);
    EXPECT_TRUE(events_.empty());
}

TEST_F(CallWaitingTest, HoldAndResumeAnswer)
{
    struct Case
    {
        const char *name;
        int on, state, interrupted, group, video;
        bool expected;
    };
    // Each row sets all five inputs, so no row depends on the one before it. Every row after the
    // first differs from "plain" in one input, which ties its refusal to that input.
    const Case cases[] = {
        {"plain", 1, kCallStateCallActive, 0, 0, 0, true},
        {"off", 0, kCallStateCallActive, 0, 0, 0, false},
        {"not_active", 1, kCallStateAcceptSent, 0, 0, 0, false},
        {"peer_interrupted", 1, kCallStateCallActive, 1, 0, 0, false},
        {"group", 1, kCallStateCallActive, 0, 1, 0, false},
        {"video", 1, kCallStateCallActive, 0, 0, 1, false},
    };
    for (const Case &c : cases) {
        ctx_->voip_params.enable_hold_and_resume_call = c.on;
        ctx_->call_state = c.state;
        peer_->info.is_interrupted = c.interrupted;
        ctx_->is_group_call = c.group;
        ctx_->video_enabled = c.video;
        EXPECT_EQ(call_waiting_can_hold_and_resume(ctx_), c.expected) << c.name;
    }
}

TEST_F(CallWaitingTest, PreacceptOnlyInNonMultiDeviceModeAndNotForAnotherDevice)
{
    // The answer is an int with three outcomes: 1 to send, 0 not to send, and an error status
    // outside non-multi-device mode. A plain truth test would take PJ_EBUG for a yes.
    EXPECT_EQ(should_send_preaccept_for_pending_call("WAIT0001"), PJ_EBUG);
    ko_call_set_non_md_mode(1);
    EXPECT_EQ(should_send_preaccept_for_pending_call("WAIT0001"), 0);
    /* The application names this device: answer. */
    g_other_device = kSelf;
    ASSERT_EQ(handle_pending_call_offer(ctx_, offer("WAIT0001").get()), PJ_SUCCESS);
    EXPECT_EQ(should_send_preaccept_for_pending_call("WAIT0001"), 1);
    EXPECT_EQ(should_send_preaccept_for_pending_call("OTHER001"), 0);
    /* It names another device of ours: that one answers. */
    g_other_device = "111.1:1@user.ko.example";
    // Offering the same call id again is accepted, and the answer follows the device named now,
    // not the one named for the first offer.
    ASSERT_EQ(handle_pending_call_offer(ctx_, offer("WAIT0001").get()), PJ_SUCCESS);
    EXPECT_EQ(should_send_preaccept_for_pending_call("WAIT0001"), 0);
}

TEST_F(CallWaitingTest, AllCallsEndedOnlyWithoutCallAndPendingCall)
{
    ASSERT_EQ(handle_pending_call_offer(ctx_, offer("WAIT0001").get()), PJ_SUCCESS);
    ctx_->call_state = kCallStateNone;
    // Drops whatever the offer posted, so the vector shows just what notify_all_calls_ended adds.
    // The context has no call by now, but WAIT0001 still waits, and that alone holds the event
    // back.
    events_.clear();
    notify_all_calls_ended(ctx_);
    EXPECT_TRUE(events_.empty());
    clear_pending_call(ctx_);
    EXPECT_FALSE(call_waiting_has_call());
    notify_all_calls_ended(ctx_);
    EXPECT_EQ(events_, std::vector<int>{KO_CALL_EVENT_CALL_STATE_CHANGED});
}

TEST_F(CallWaitingTest, ResumedCallGetsItsSideSegmentAndDurationBack)
{
    // Durations are saved for a connected result; with a missed one active_duration would be 0.
    ctx_->call_result = kCallResultConnected;
    ctx_->is_caller = 0;
    ctx_->active_stamp = g_stamp - 40000 * kPerMs;
    ctx_->video_time_ms = 5000;
    ctx_->field_stats_segment_count = 2;
    pj_ansi_strcpy(ctx_->call_random_id, "R4ND");
    ko_held_call_t held;
    // The call became active at 460000 ms and the clock stands at 500000 ms, hence 40000. The
    // callee side is stored as 2.
    ASSERT_EQ(save_call_fields_as_held(ctx_, &held), PJ_SUCCESS);
    EXPECT_EQ(held.call_side, 2);
    EXPECT_EQ(held.active_duration, 40000);
    EXPECT_EQ(held.video_duration, 5000);

    /* Torn down and set up again as the caller side of a fresh context. */
    g_stamp += 3000 * kPerMs;
    // These fields now hold values that contradict the saved ones, so the checks below can pass
    // only if the restore brings the old ones back.
    ctx_->is_caller = 1;
    ctx_->call_random_id[0] = '\0';
    ctx_->field_stats_segment_count = -1;
    ctx_->video_time_ms = 0;
    // Works on a copy, since a successful restore empties its record; the original must still be
    // full for the real restore. A record with another call id is not applied.
    ko_held_call_t other = held;
    pj_ansi_strcpy(other.call_id, "SOMEONE");
    EXPECT_EQ(restore_held_call(&other, ctx_), PJ_ENOTFOUND);
    ASSERT_EQ(restore_held_call(&held, ctx_), PJ_SUCCESS);
    // The side stays 2 although is_caller is now 1: a resumed call keeps the side it first had.
    EXPECT_EQ(get_call_side(ctx_), 2);
    EXPECT_STREQ(ctx_->call_random_id, "R4ND");
    // Two segments were counted before the hold, and the resumed part opens the third.
    EXPECT_EQ(ctx_->field_stats_segment_count, 3);
    EXPECT_EQ(ctx_->video_time_ms, 5000u);
    // The 3000 ms between save and restore count as call time: 40000 + 3000 = 43000.
    EXPECT_EQ(ctx_->segment_active_duration_ms, 43000);
    EXPECT_EQ(held.call_id[0], '\0') << "the record is used once";

    /* Newly active, the duration goes on from the saved one. */
    ctx_->active_stamp = g_stamp;
    g_stamp += 1000 * kPerMs;
    // 43000 ms carried over plus 1000 ms since the new active_stamp.
    EXPECT_EQ(get_call_active_duration_ms(ctx_, g_stamp), 44000);
}

TEST_F(CallWaitingTest, DurationsAreSavedOnlyForACountedActiveCall)
{
    ctx_->active_stamp = g_stamp - 1000 * kPerMs;
    ko_held_call_durations_t d;
    // A missed call yields zeros even though active_stamp is set. d starts uninitialised, so the
    // zeros must be written by the call itself.
    ctx_->call_result = kCallResultMissed;
    ASSERT_EQ(save_call_durations(ctx_, &d), PJ_SUCCESS);
    EXPECT_EQ(d.active_duration, 0);
    EXPECT_EQ(d.save_time, 0u);
    // A setup error on the peer's side still counts as active time, unlike a missed call.
    ctx_->call_result = kCallResultPeerSetupError;
    ASSERT_EQ(save_call_durations(ctx_, &d), PJ_SUCCESS);
    EXPECT_EQ(d.active_duration, 1000);
    // save_time is a raw clock stamp, not milliseconds; the restore can measure the gap from it.
    EXPECT_EQ(d.save_time, g_stamp);
}

TEST_F(CallWaitingTest, TheSavedCallSlotStaysEmpty)
{
    EXPECT_FALSE(has_held_call());
    EXPECT_FALSE(is_held_call_id("ACTIVE01"));
    // An emptied record has an empty call id, so an empty id must not be taken for a match.
    EXPECT_FALSE(is_held_call_id(""));
    ko_call_waiting_info_t info;
    ASSERT_EQ(call_waiting_get_info(ctx_, &info), PJ_SUCCESS);
    EXPECT_EQ(info.type, 0);
}

} // namespace
