/*
 * Drives the participant table of a call: one-to-one creation, group lists from the server,
 * timeouts, withdrawn invitations, call log items and device entries. Most tests build a group
 * with create, describe the server's view with add_entry, pass it to apply and then compare the
 * table, the flags, the log and what Recorder collected. Events, hooks and the clock all go to
 * that one recorder, so a test moves time by setting rec_.now. The stream mutex is held from SetUp
 * on, and a test that lets go of it has to take it back.
 */
#include "ko_call_group_fixture.h"
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include "ko_test_crypto.h"
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media_hooks.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/ko_codec_names.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_local_capabilities.h>
#include <pjmedia/signaling/ko_voip_capabilities.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

#define U "@" KO_CALL_JID_DEFAULT_USER_SERVER

std::string user(int n)
{
    return std::to_string(n) + U;
}

const int kSelf = 100;

// One object serves as user data for the event callback, the hooks and the clock. Assigning a new
// Recorder resets all of it, including the time.
struct Recorder
{
    std::vector<int> events;
    std::vector<ko_call_participant_left_event_t> left;
    int terminates = 0;
    int ends = 0;
    // What hook_end returns, so that a test can follow this status up through the update.
    pj_status_t end_status = PJ_SUCCESS;
    std::vector<std::pair<std::string, int>> peer_states;
    std::vector<pj_int32_t> call_tones;     /* data of event 95 */
    // It starts at 1 and not 0, so a ring start stamped from it is not zero; a test below relies
    // on that.
    pj_uint64_t now = 1;        /* counts of 1 ms */
};

// Payloads are copied by value, so a test can look at them after the callback has returned. Events
// without data are still listed.
int record_event(int event, void *user_data, void *data)
{
    auto *r = static_cast<Recorder *>(user_data);
    r->events.push_back(event);
    if (event == KO_CALL_EVENT_GROUP_PARTICIPANT_LEFT && data)
        r->left.push_back(*static_cast<ko_call_participant_left_event_t *>(data));
    if (event == KO_CALL_EVENT_PLAY_CALL_TONE && data)
        r->call_tones.push_back(*static_cast<pj_int32_t *>(data));
    return 0;
}

pj_status_t hook_terminate(ko_call_ctx_t *, void *user)
{
    ++static_cast<Recorder *>(user)->terminates;
    return PJ_SUCCESS;
}

pj_status_t hook_end(ko_call_ctx_t *, void *user)
{
    auto *r = static_cast<Recorder *>(user);
    ++r->ends;
    return r->end_status;
}

// Keeps the device text and not the pointer, so the entry can be compared after the participant
// has gone.
pj_status_t hook_peer_state(ko_call_ctx_t *, ko_call_participant_t *p, int state, void *user)
{
    static_cast<Recorder *>(user)->peer_states.emplace_back(p->info.device_raw_jid, state);
    return PJ_SUCCESS;
}

pj_uint64_t clock_stamp(void *user)
{
    return static_cast<Recorder *>(user)->now;
}

// 1000 counts a second, which makes one step of Recorder::now a millisecond.
pj_uint64_t clock_freq(void *)
{
    return 1000;
}

void clock_wall(void *, pj_time_val *tv)
{
    tv->sec = 1;
    tv->msec = 0;
}

/* The engine's context and group on a fresh call pool, self known, the
 * stream mutex held, a fake clock and recording hooks. */
class KoCallParticipantsTest : public ko_test::CallGroupTest
{
protected:
    // The recorder is wired in before the context is filled, so nothing that happens later in a
    // test goes unrecorded. By default self is the caller in an active call with user 101.
    void SetUp() override
    {
        CallGroupTest::SetUp();
        ko_call_clock_t clk = {&clock_stamp, &clock_freq, &clock_wall, &rec_};
        ko_call_set_clock(&clk);
        ko_call_register_event_callback(&record_event, &rec_);
        /* Participant creation makes secure SSRCs through the application's
         * crypto callbacks. */
        voip_crypto_callbacks_t cbs = crypto_.callbacks();
        ASSERT_EQ(ko_call_register_crypto_callbacks(&cbs), PJ_SUCCESS);
        hooks_ = {&hook_terminate, &hook_peer_state, &hook_end, &rec_};
        ko_call_participants_set_hooks(&hooks_);
        std::strcpy(ctx_->call_id, "c1");
        std::strcpy(ctx_->self_device_jid_text, user(kSelf).c_str());
        std::strcpy(ctx_->peer_jid_text, user(101).c_str());
        ctx_->is_caller = 1;
        ctx_->call_state = kCallStateCallActive;
        ASSERT_EQ(ko_call_group_set_call_jid(group_, ctx_->call_id), PJ_SUCCESS);
        // These copies are read from the context, so they have to follow the lines that set its
        // two texts.
        pj_ansi_strcpy(params_.self_jid, ctx_->self_device_jid_text);
        pj_ansi_strcpy(params_.peer_jid, ctx_->peer_jid_text);
    }
    // Hooks, callback and clock all point at members of this fixture, so they are taken out before
    // it is destroyed.
    void TearDown() override
    {
        ko_call_participants_set_hooks(nullptr);
        ko_call_register_event_callback(nullptr, nullptr);
        ko_call_set_clock(nullptr);
        CallGroupTest::TearDown();
    }

    // SSRCs are not asked for here, so creation makes no derivations. The invitation flag is set
    // afterwards by hand, and a failed creation is reported and returned as null for the caller to
    // handle.
    ko_call_participant_t *create(int n, int state, bool invited_by_self = false)
    {
        ko_call_participant_t *p = ko_call_group_create_participant(
            group_, user(n).c_str(), nullptr, state, n == 101, "", PJ_FALSE, &params_, ctx_);
        EXPECT_NE(p, nullptr) << n;
        if (p)
            p->info.is_invited_by_self = invited_by_self ? 1 : 0;
        return p;
    }

    /* One entry of user n with one (primary) device. */
    void add_entry(ko_call_group_info_t *info, int n, int state)
    {
        // The entry goes to the place given by the current count, so the info has to start zeroed.
        // Tests that later change participants[i] rely on the order of these calls.
        ko_call_participant_info_t *e = &info->participants[info->participant_count++];
        ko_call_participant_info_init(e);
        pj_pool_t *p = pool("wire");
        ASSERT_EQ(ko_call_jid_parse_user(p, &e->user_jid, user(n).c_str()), PJ_SUCCESS);
        e->state = (pj_uint32_t)state;
        e->device_count = 1;
        ko_call_device_info_init(&e->devices[0]);
        ASSERT_EQ(ko_call_jid_parse_device(p, &e->devices[0].device_jid, user(n).c_str()),
                  PJ_SUCCESS);
    }

    ko_call_participant_t *find(int n)
    {
        ko_call_jid *u = nullptr;
        EXPECT_EQ(ko_call_jid_parse_user(pool("find"), &u, user(n).c_str()), PJ_SUCCESS);
        // Only participants still in use are found. One that was dropped or has ended gives null,
        // which the tests take as proof that it left.
        return find_active_participant_by_jid(ctx_, u);
    }

    pj_status_t apply(const ko_call_group_info_t &info, ko_call_update_flags_t *flags = nullptr)
    {
        // The list is passed as a GroupInfo message. The returned status is the update's own, or
        // that of ending the call when the update leads to it.
        return call_update_participants(ctx_, &info, kMessageTypeGroupInfo, nullptr, nullptr,
                                        flags);
    }

    int log_result_of(int n)
    {
        const std::string key = user(n);
        // The list is circular and its head carries no item, so the walk ends on coming back to
        // the head. -1 means that the user has no item.
        const ko_call_group_log_item_t *head = &group_->call_log_list;
        for (const ko_call_group_log_item_t *it = head->next; it != head; it = it->next)
            if (key == it->user_jid)
                return it->result;
        return -1;
    }

    bool saw(int event) const
    {
        for (int e : rec_.events)
            if (e == event)
                return true;
        return false;
    }

    ko_test::TestCrypto crypto_;

    ko_call_participant_create_params_t params_{};
    ko_call_participants_hooks_t hooks_{};
    Recorder rec_;
};

TEST_F(KoCallParticipantsTest, OneToOneParticipantsFollowTheCallState)
{
    ASSERT_EQ(call_create_participants_one_to_one(ctx_, ctx_->peer_jid_text, nullptr, PJ_TRUE),
              PJ_SUCCESS);
    ko_call_participant_t *self = get_self_participant(ctx_);
    ko_call_participant_t *peer = get_peer_participant(ctx_);
    ASSERT_NE(self, nullptr);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(self->info.state, kParticipantStateCreating);     /* caller */
    EXPECT_EQ(peer->info.state, kParticipantStateOutgoing);
    /* A second call does not add anyone. */
    EXPECT_EQ(call_create_participants_one_to_one(ctx_, "102" U, nullptr, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(ko_call_group_get_participant_count(group_), 2u);

    // Each row is a call state with the states it gives self and the peer. Being called mirrors
    // calling: Calling makes self Creating and the peer Outgoing, while ReceivedCall makes self
    // Receipt and the peer Creating. The log column carries over from row to row, and CallActive
    // is the one that turns it to connected.
    struct Row
    {
        ko_call_state_t call;
        pj_status_t status;
        int self;
        int peer;
        int log;                /* the peer's call-log result after the row */
    } const rows[] = {
        {kCallStateCalling, PJ_SUCCESS, kParticipantStateCreating, kParticipantStateOutgoing,
         kCallLogMissed},
        {kCallStatePreacceptReceived, PJ_SUCCESS, kParticipantStateCreating,
         kParticipantStateReceipt, kCallLogMissed},
        {kCallStateAcceptReceived, PJ_SUCCESS, kParticipantStateCreating,
         kParticipantStateReceipt, kCallLogMissed},
        {kCallStateReceivedCall, PJ_SUCCESS, kParticipantStateReceipt,
         kParticipantStateCreating, kCallLogMissed},
        {kCallStateAcceptSent, PJ_SUCCESS, kParticipantStateReceipt, kParticipantStateCreating,
         kCallLogMissed},
        {kCallStateReceivedCallWithoutOffer, PJ_SUCCESS, kParticipantStateReceipt,
         kParticipantStateCreating, kCallLogMissed},
        {kCallStateCallActive, PJ_SUCCESS, kParticipantStateConnected,
         kParticipantStateConnected, kCallLogConnected},
        /* A call that connected stays connected in the call log. */
        {kCallStateNone, PJ_SUCCESS, kParticipantStateTerminated, kParticipantStateTerminated,
         kCallLogConnected},
        /* No row: nothing changes. */
        {kCallStateRejoining, PJ_EBUG, kParticipantStateTerminated,
         kParticipantStateTerminated, kCallLogConnected},
        {kCallStateCallActiveElseWhere, PJ_EIGNORED, kParticipantStateTerminated,
         kParticipantStateTerminated, kCallLogConnected},
    };
    // The clock stands still during the rows, so the connect time checked after the loop has to be
    // exactly 5000.
    rec_.now = 5000;
    for (const Row &r : rows) {
        SCOPED_TRACE(ko_call_state_name(r.call));
        /* Terminated is not in use, so the peer is looked up again. */
        self->info.state = peer->info.state = kParticipantStateConnected;
        if (r.call == kCallStateRejoining || r.call == kCallStateCallActiveElseWhere)
            self->info.state = peer->info.state = kParticipantStateTerminated;
        ctx_->call_state = r.call;
        EXPECT_EQ(call_sync_participants_with_call_state(ctx_), r.status);
        if (r.call == kCallStateRejoining || r.call == kCallStateCallActiveElseWhere)
            continue;
        EXPECT_EQ(self->info.state, r.self);
        EXPECT_EQ(peer->info.state, r.peer);
        EXPECT_EQ(log_result_of(101), r.log);
    }
    EXPECT_EQ(peer->connected_time, 5000u);
    // The peer's one item is updated in place through all the rows, and self gets none.
    EXPECT_EQ(pj_list_size(&group_->call_log_list), 1u);

    /* A group call has no single peer. */
    self->info.state = peer->info.state = kParticipantStateConnected;
    // The state Calling has a row of its own, so the refusal here comes from the group flag alone.
    ctx_->is_group_call = 1;
    ctx_->call_state = kCallStateCalling;
    EXPECT_EQ(call_sync_participants_with_call_state(ctx_), PJ_EBUG);
    EXPECT_EQ(peer->info.state, kParticipantStateConnected);
    ctx_->is_group_call = 0;

    /* Without the stream mutex nothing is touched. */
    ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    EXPECT_EQ(call_sync_participants_with_call_state(ctx_), PJ_EBUG);
    EXPECT_NE(take_anomaly(), 0);
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
    EXPECT_EQ(peer->info.state, kParticipantStateConnected);
}

// No sync is called here. The peer starts as Outgoing from its creation and becomes Receipt, so
// the change of call state must have run the sync itself.
TEST_F(KoCallParticipantsTest, TheCallStateChangeDrivesTheSync)
{
    ASSERT_EQ(call_create_participants_one_to_one(ctx_, ctx_->peer_jid_text, nullptr, PJ_TRUE),
              PJ_SUCCESS);
    ctx_->call_state = kCallStateCalling;
    ASSERT_EQ(change_call_state(ctx_, kCallStateAcceptReceived, nullptr), PJ_SUCCESS);
    EXPECT_EQ(get_peer_participant(ctx_)->info.state, kParticipantStateReceipt);
}

TEST_F(KoCallParticipantsTest, PeerListedTerminatedTimesOutOnlyAfterItsRing)
{
    // The limit is 85,000 ms of ringing. One millisecond less counts as a cancelled offer, the
    // limit itself as a timeout, and an offer already cancelled by self stays cancelled however
    // long it rang.
    struct Case
    {
        pj_uint64_t rang_ms;
        bool cancelled;
        int want;
    } const cases[] = {
        {84000, false, kParticipantStateCancelOffer},
        {84999, false, kParticipantStateCancelOffer},
        {85000, false, kParticipantStateTimedout},
        {200000, false, kParticipantStateTimedout},
        {200000, true, kParticipantStateCancelOffer},
    };
    int n = 200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rang_ms);
        // The group is emptied and set up again for each row. A new user number is used each time
        // as well, so lookups by name cannot meet the user of an earlier row.
        ko_call_group_reset(group_);
        ASSERT_EQ(ko_call_group_init(group_, pool("call"), ctx_), PJ_SUCCESS);
        rec_ = Recorder{};
        // The time has to be set before the invitee is created, because creation stamps the ring
        // start from it.
        rec_.now = 1000;
        create(kSelf, kParticipantStateConnected);
        create(101, kParticipantStateConnected);
        // With users 101 and 102 connected the group does not shrink to self alone, so removing
        // the invitee must not end the call.
        create(102, kParticipantStateConnected);
        ko_call_participant_t *p = create(n, kParticipantStateOutgoing, true);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->ring_start_time, 1000u);
        p->info.is_call_offer_cancelled = c.cancelled ? 1 : 0;
        // For the first row the clock goes from 1000 to 85000, which is 84,000 ms of ringing and
        // still below the limit.
        rec_.now += c.rang_ms;

        ko_call_group_info_t info{};
        add_entry(&info, kSelf, kParticipantStateConnected);
        add_entry(&info, 101, kParticipantStateConnected);
        add_entry(&info, 102, kParticipantStateConnected);
        add_entry(&info, n, kParticipantStateTerminated);
        ko_call_update_flags_t flags{};
        ASSERT_EQ(apply(info, &flags), PJ_SUCCESS);
        // The new state is seen in the log only, since the same update also removes the
        // participant from the table.
        EXPECT_TRUE(log_.contains(std::string("state[") +
                                  participant_state_name(kParticipantStateOutgoing) + "->" +
                                  participant_state_name(c.want) + "]"));
        EXPECT_EQ(find(n), nullptr);        /* left, and gone from the table */
        EXPECT_EQ(ko_call_group_get_participant_count(group_), 3u);
        EXPECT_EQ(log_result_of(n), kCallLogMissed);
        // An invitation that self cancelled is not announced as somebody leaving: there is neither
        // an event nor a flag. In the other rows the event carries the state before and after.
        if (c.cancelled) {
            EXPECT_TRUE(rec_.left.empty());
            EXPECT_FALSE(flags.participant_left);
        } else {
            ASSERT_EQ(rec_.left.size(), 1u);
            EXPECT_EQ(std::string(rec_.left[0].user_jid_text), user(n));
            EXPECT_EQ(rec_.left[0].old_state, kParticipantStateOutgoing);
            EXPECT_EQ(rec_.left[0].new_state, c.want);
            EXPECT_TRUE(flags.participant_left);
        }
        EXPECT_EQ(rec_.terminates, 0);
        ++n;
    }
}

/* Tones the call's media was asked for. */
std::vector<unsigned> g_tones_started;
// This hook receives no user data, so the tones go into a global that each row clears.
pj_status_t record_start_tone(ko_tone_playback_manager_t *, unsigned tone)
{
    g_tones_started.push_back(tone);
    return PJ_SUCCESS;
}

/* A peer joining or leaving: the application that plays call tones hears
 * event 95 (0 joined, 1 left); otherwise a leave plays the call's short
 * tone and a join nothing. */
TEST_F(KoCallParticipantsTest, JoinsAndLeavesAreToldByTheRightTones)
{
    struct Case
    {
        int app_tones;
        int leaver_state;
        std::vector<pj_int32_t> events;
        std::vector<unsigned> tones;
    } const cases[] = {
        {0, kParticipantStateTerminated, {}, {KO_CALL_TONE_GROUP_CALL_EVENT_SHORT}},
        {1, kParticipantStateTerminated, {1}, {}},
        {0, kParticipantStateConnected, {}, {}},
        {1, kParticipantStateConnected, {0}, {}},
    };
    ko_call_media_hooks_t hooks{};
    hooks.start_tone = &record_start_tone;
    ASSERT_EQ(ko_call_set_media_hooks(&hooks), PJ_SUCCESS);
    int marker = 0;
    // The manager only has to be non-null, as the recording hook does not look inside it. The
    // address belongs to a local, so the context is set back to null before the test ends.
    ctx_->tone_manager = reinterpret_cast<ko_tone_playback_manager_t *>(&marker);
    int n = 300;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.app_tones) + " " + std::to_string(c.leaver_state));
        ko_call_group_reset(group_);
        ASSERT_EQ(ko_call_group_init(group_, pool("call"), ctx_), PJ_SUCCESS);
        rec_ = Recorder{};
        g_tones_started.clear();
        ctx_->app_settings.app_plays_call_tones = c.app_tones;
        const bool leaving = c.leaver_state != kParticipantStateConnected;
        create(kSelf, kParticipantStateConnected);
        create(101, kParticipantStateConnected);
        // The user starts in the state the list will change, so the update sees a leave for the
        // first two rows and a join for the last two.
        create(n, leaving ? kParticipantStateConnected : kParticipantStateOutgoing);
        ko_call_group_info_t info{};
        add_entry(&info, kSelf, kParticipantStateConnected);
        add_entry(&info, 101, kParticipantStateConnected);
        add_entry(&info, n, c.leaver_state);
        ASSERT_EQ(apply(info), PJ_SUCCESS);
        EXPECT_EQ(rec_.call_tones, c.events);
        EXPECT_EQ(g_tones_started, c.tones);
        ++n;
    }
    ctx_->tone_manager = nullptr;
    ctx_->app_settings.app_plays_call_tones = 0;
    // The engine's own media hooks are installed again, or later tests would still play tones into
    // the recorder.
    ASSERT_EQ(ko_call_media_install_hooks(), PJ_SUCCESS);
}

TEST_F(KoCallParticipantsTest, UnansweredPeerIsReportedOnceAtNinetySeconds)
{
    rec_.now = 1000;
    create(kSelf, kParticipantStateConnected);
    create(101, kParticipantStateConnected);
    ko_call_participant_t *ringing = create(102, kParticipantStateOutgoing, true);
    // The second invitee starts ringing 30 seconds after the first, so the two limits can be told
    // apart: 1000 + 90000 = 91000 and 31000 + 90000 = 121000.
    rec_.now = 31000;
    ko_call_participant_t *later = create(103, kParticipantStateReceipt, true);
    ASSERT_NE(ringing, nullptr);
    ASSERT_NE(later, nullptr);
    // The check is called with the stream mutex released, unlike the list updates, and the
    // fixture's lock is taken back at the end.
    ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);

    // Each limit is tried one millisecond early and then exactly. The last step, long after both,
    // must report nobody a second time.
    struct Step
    {
        pj_uint64_t now;
        std::vector<std::string> reported;
    } const steps[] = {
        {90999, {}},
        {91000, {user(102)}},
        {120999, {}},
        {121000, {user(103)}},
        {500000, {}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.now);
        // Cleared at each step, so the list holds only what this check reported.
        rec_.peer_states.clear();
        rec_.now = s.now;
        EXPECT_EQ(call_check_for_unanswered_group_call_offers(ctx_), PJ_SUCCESS);
        ASSERT_EQ(rec_.peer_states.size(), s.reported.size());
        for (size_t i = 0; i < s.reported.size(); ++i) {
            EXPECT_EQ(rec_.peer_states[i].first, s.reported[i]);
            EXPECT_EQ(rec_.peer_states[i].second, KO_CALL_PEER_STATE_UNANSWERED);
        }
    }
    EXPECT_TRUE(log_.contains(user(102) + " didn't accept the call for 90000 ms"));
    EXPECT_EQ(call_check_for_unanswered_group_call_offers(nullptr), PJ_EINVAL);
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
}

TEST_F(KoCallParticipantsTest, OnlySelfLeftEndsTheCallWithTerminate)
{
    // The peer can leave in three ways: listed as ended, missing from the list, which is written
    // as -1, or refusing as the only invitee. Each leaves self alone, and only the refusal as busy
    // changes the result of the call.
    struct Case
    {
        const char *name;
        int peer_state;         /* the peer's state before */
        bool invited;
        int listed;             /* the peer's state in the list */
        const char *reason;
        int want_result;
    } const cases[] = {
        {"peer hung up", kParticipantStateConnected, false, kParticipantStateTerminated, "",
         kCallResultMissed},
        {"peer omitted", kParticipantStateConnected, false, -1, "", kCallResultMissed},
        {"only invitee busy", kParticipantStateOutgoing, true, kParticipantStateRejected, "busy",
         kCallResultPeerBusy},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ko_call_group_reset(group_);
        ASSERT_EQ(ko_call_group_init(group_, pool("call"), ctx_), PJ_SUCCESS);
        rec_ = Recorder{};
        // A failing end makes the source of the status clear: the update has to return this value
        // and not its own success.
        rec_.end_status = PJ_EUNKNOWN;
        // The result is set before each row, since the busy row has to change it and the others
        // must leave it.
        ctx_->call_result = kCallResultMissed;
        create(kSelf, kParticipantStateConnected);
        create(101, c.peer_state, c.invited);

        ko_call_group_info_t info{};
        add_entry(&info, kSelf, kParticipantStateConnected);
        if (c.listed >= 0) {
            add_entry(&info, 101, c.listed);
            // Index 1 is user 101, because self was added first.
            pj_ansi_strcpy(info.participants[1].reason, c.reason);
        }
        /* The end's status is the update's. */
        EXPECT_EQ(apply(info), PJ_EUNKNOWN);
        EXPECT_EQ(rec_.terminates, 1);
        EXPECT_EQ(rec_.ends, 1);
        EXPECT_TRUE(saw(KO_CALL_EVENT_TERMINATE_RECEIVED));
        EXPECT_TRUE(log_.contains("call_update_participants ending the call, only 1 "
                                  "participant left in the group"));
        EXPECT_EQ(ctx_->call_result, c.want_result);
        EXPECT_EQ(ko_call_group_get_participant_count(group_), 1u);
        if (c.listed == kParticipantStateRejected) {
            ASSERT_EQ(rec_.left.size(), 1u);
            EXPECT_STREQ(rec_.left[0].reject_reason, "busy");
        }
    }

    /* With a peer still there nothing is terminated. */
    rec_ = Recorder{};
    // The last row left only self in the group, so this makes it a group of two again. The new
    // Recorder has also put the end status back to success.
    create(102, kParticipantStateConnected);
    ko_call_group_info_t info{};
    add_entry(&info, 102, kParticipantStateConnected);    /* self listed last */
    add_entry(&info, kSelf, kParticipantStateConnected);
    EXPECT_EQ(apply(info), PJ_SUCCESS);
    EXPECT_EQ(rec_.terminates, 0);
    EXPECT_EQ(ko_call_group_get_participant_count(group_), 2u);
    // The context's peer text moves from 101 to the one peer that remains.
    EXPECT_STREQ(ctx_->peer_jid_text, user(102).c_str());
}

TEST_F(KoCallParticipantsTest, ListAppliesStatesAddsAndDropsParticipants)
{
    create(kSelf, kParticipantStateConnected);
    create(101, kParticipantStateConnected);
    ko_call_participant_t *invitee = create(102, kParticipantStateOutgoing, true);
    create(103, kParticipantStateConnected);
    // A value easy to recognise; it has to survive the first update and be cleared by the second.
    invitee->offer_deadline = 777;

    ko_call_group_info_t info{};
    info.transaction_id = 9;
    add_entry(&info, 101, kParticipantStateConnected);
    add_entry(&info, kSelf, kParticipantStateConnected);
    add_entry(&info, 104, kParticipantStateReceipt);      /* new */
    add_entry(&info, 105, kParticipantStateConnected);    /* refused by the server */
    // Index 3 is user 105. An entry with an error is not added, although its state says connected.
    info.participants[3].error = 403;
    /* 102 (invited by self, still outgoing) and 103 are not listed. */
    ko_call_update_flags_t flags{};
    ASSERT_EQ(apply(info, &flags), PJ_SUCCESS);

    EXPECT_TRUE(flags.participant_added);
    EXPECT_FALSE(flags.participant_left);   /* 103 became invalid, not left */
    // Missing from the list has two outcomes. An invitee of self that is still ringing stays,
    // since the server may not know of it yet, while 103, which was connected, is dropped.
    EXPECT_EQ(find(102), invitee);
    EXPECT_EQ(invitee->info.state, kParticipantStateOutgoing);
    EXPECT_EQ(invitee->offer_deadline, 777u);   /* not listed: the offer stays */
    EXPECT_EQ(find(103), nullptr);
    EXPECT_EQ(find(105), nullptr);
    ko_call_participant_t *added = find(104);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->info.state, kParticipantStateReceipt);
    EXPECT_NE(added->ring_start_time, 0u);
    // Self, 101, 102 and 104 remain; 103 was dropped and 105 never came in.
    EXPECT_EQ(ko_call_group_get_participant_count(group_), 4u);
    EXPECT_EQ(ko_call_group_get_transaction_id(group_), 9);
    EXPECT_EQ(ctx_->is_group_call_created_on_server, 1);
    EXPECT_EQ(ctx_->is_group_call, 1u);
    EXPECT_TRUE(rec_.left.empty());
    EXPECT_EQ(rec_.terminates, 0);

    /* The server now lists the invitee: its offer is no longer resent. */
    add_entry(&info, 102, kParticipantStateReceipt);
    ASSERT_EQ(apply(info, &flags), PJ_SUCCESS);
    // The flag was true after the first update, so false here shows that each update writes the
    // flags anew.
    EXPECT_FALSE(flags.participant_added);
    EXPECT_EQ(invitee->offer_deadline, 0u);
    EXPECT_EQ(invitee->info.state, kParticipantStateReceipt);
}

TEST_F(KoCallParticipantsTest, MalformedListLeavesTheGroupUnchanged)
{
    using Mutate = std::function<void(ko_call_group_info_t &, KoCallParticipantsTest &)>;
    struct Case
    {
        const char *name;
        Mutate mutate;
    };
    // Static storage starts zeroed and the fill stops one byte early, so the text is 199
    // characters with a zero byte at the end. A lambda can also use it without capturing it.
    static char long_text[200];
    std::memset(long_text, '7', sizeof(long_text) - 1);
    pj_pool_t *xp = pool("x");
    const Case cases[] = {
        {"entry without devices", [](ko_call_group_info_t &i, KoCallParticipantsTest &) {
             // The changed entry is index 2, user 106 in the list built below. Two good entries
             // before it and one after it show that the place of the bad one does not matter.
             i.participants[2].device_count = 0;
         }},
        {"six devices", [](ko_call_group_info_t &i, KoCallParticipantsTest &) {
             i.participants[2].device_count = 6;
         }},
        {"no user jid", [](ko_call_group_info_t &i, KoCallParticipantsTest &) {
             i.participants[2].user_jid = nullptr;
         }},
        {"user jid longer than its field",
         [xp](ko_call_group_info_t &i, KoCallParticipantsTest &) {
             ko_call_jid *j = nullptr;
             ASSERT_EQ(ko_call_jid_clone(xp, &j, i.participants[2].user_jid),
                       PJ_SUCCESS);
             j->text = pj_str(long_text);
             i.participants[2].user_jid = j;
         }},
        {"device without jid", [](ko_call_group_info_t &i, KoCallParticipantsTest &) {
             i.participants[2].devices[0].device_jid = nullptr;
         }},
        {"capability past its field", [](ko_call_group_info_t &i, KoCallParticipantsTest &) {
             // The length is one more than the field can hold, so a reader that believed it would
             // run past the end.
             i.participants[2].devices[0].capability.version = 1;
             i.participants[2].devices[0].capability.length = KO_CALL_MSG_CAPABILITY_SIZE + 1;
         }},
        {"unterminated device text", [](ko_call_group_info_t &i, KoCallParticipantsTest &) {
             // The whole field is filled, which leaves no zero byte to end the text.
             std::memset(i.participants[2].devices[0].device, 'w',
                         sizeof(i.participants[2].devices[0].device));
         }},
        {"unterminated reason", [](ko_call_group_info_t &i, KoCallParticipantsTest &) {
             std::memset(i.participants[2].reason, 'r', sizeof(i.participants[2].reason));
         }},
        {"user listed twice", [](ko_call_group_info_t &i, KoCallParticipantsTest &) {
             // The two entries now name the same user, and both would be acceptable on their own.
             i.participants[2].user_jid = i.participants[1].user_jid;
         }},
        {"eight entries", [](ko_call_group_info_t &i, KoCallParticipantsTest &) {
             // Only the count is raised. There is no entry behind it, so the count has to be
             // checked before the entries are read.
             i.participant_count = KO_CALL_MSG_MAX_PARTICIPANTS + 1;
         }},
    };

    create(kSelf, kParticipantStateConnected);
    create(101, kParticipantStateConnected);
    create(102, kParticipantStateOutgoing, true);
    create(103, kParticipantStateConnected);
    // Copies of the slots, compared byte for byte after each row. The group is not rebuilt between
    // rows, so a change made by one row would show in all that follow.
    ko_call_participant_t before[KO_CALL_GROUP_MAX_PARTICIPANTS];
    const unsigned slots = ko_call_group_get_allocated_count(group_);
    for (unsigned i = 0; i < slots; ++i)
        before[i] = *ko_call_group_get_participant(group_, i);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        /* The good entries first would each change something. */
        ko_call_group_info_t info{};
        info.transaction_id = 44;
        add_entry(&info, kSelf, kParticipantStateConnected);
        // Applied alone, this entry would make 101 leave. The group can only stay as it was if the
        // whole list is checked before the first entry is applied.
        add_entry(&info, 101, kParticipantStateTerminated);
        add_entry(&info, 106, kParticipantStateConnected);
        add_entry(&info, 102, kParticipantStateConnected);
        c.mutate(info, *this);
        ko_call_update_flags_t flags{};
        EXPECT_EQ(apply(info, &flags), PJ_EBUG);
        EXPECT_FALSE(flags.participant_added);
        EXPECT_EQ(ko_call_group_get_participant_count(group_), 4u);
        EXPECT_EQ(ko_call_group_get_allocated_count(group_), slots);
        for (unsigned i = 0; i < slots; ++i)
            EXPECT_EQ(std::memcmp(&before[i], ko_call_group_get_participant(group_, i),
                                  sizeof(before[i])), 0) << i;
        EXPECT_NE(ko_call_group_get_transaction_id(group_), 44);
        EXPECT_EQ(ctx_->is_group_call_created_on_server, 0);
        // Even the call log stays empty, so no item is written before the check is over.
        EXPECT_EQ(pj_list_size(&group_->call_log_list), 0u);
        EXPECT_TRUE(rec_.events.empty());
        EXPECT_EQ(rec_.terminates, 0);
    }
}

TEST_F(KoCallParticipantsTest, OutOfMemoryAtAnyAllocationLeavesNoMixedGroup)
{
    // Runs the same update again and again, with the factory refusing memory at a later point each
    // time, until a run gets all it asks for. The update has to be applied whole or not at all,
    // with one exception: the record of a newly added participant may fail alone.
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    int failed_runs = 0;
    bool last_added = false;
    do {
        last_added = false;
        // Small blocks make the pool go back to the factory often, which gives more points where
        // it can fail.
        pj_pool_t *p = pj_pool_create(&f.base, "call", 512, 512, nullptr);
        ASSERT_NE(p, nullptr);
        rec_ = Recorder{};
        log_.clear();
        ko_call_group_reset(group_);
        // A run that succeeded has set this, and it would make the check of a later failed run
        // meaningless.
        ctx_->is_group_call_created_on_server = 0;
        bool ready = ko_call_group_init(group_, p, ctx_) == PJ_SUCCESS;
        // Once one step has failed, the && skips the creations that follow. A run that fails this
        // early has no update to test and only goes on to the cleanup.
        for (int n : {kSelf, 101, 102})
            ready = ready && ko_call_group_create_participant(
                                 group_, user(n).c_str(), nullptr, kParticipantStateConnected,
                                 PJ_FALSE, "", PJ_FALSE, &params_, ctx_) != nullptr;
        if (ready) {
            ko_call_participant_t before[KO_CALL_GROUP_MAX_PARTICIPANTS];
            const unsigned slots = ko_call_group_get_allocated_count(group_);
            for (unsigned i = 0; i < slots; ++i)
                before[i] = *ko_call_group_get_participant(group_, i);
            // The entries take their jids from the fixture's own pool and not from the failing
            // one, so the input is complete in each run.
            ko_call_group_info_t info{};
            add_entry(&info, kSelf, kParticipantStateConnected);
            add_entry(&info, 101, kParticipantStateTerminated);
            add_entry(&info, 102, kParticipantStateConnected);
            add_entry(&info, 104, kParticipantStateConnected);
            const pj_status_t st = apply(info);
            if (st != PJ_SUCCESS) {
                ++failed_runs;
                // A lack of memory may come back as PJ_ENOMEM or PJ_EINVAL. In both cases the
                // three participants have to be unchanged byte for byte.
                EXPECT_TRUE(st == PJ_ENOMEM || st == PJ_EINVAL) << st;
                EXPECT_EQ(ko_call_group_get_participant_count(group_), 3u);
                for (unsigned i = 0; i < slots; ++i)
                    EXPECT_EQ(std::memcmp(&before[i], ko_call_group_get_participant(group_, i),
                                          sizeof(before[i])), 0) << i;
                EXPECT_EQ(ctx_->is_group_call_created_on_server, 0);
                EXPECT_TRUE(rec_.events.empty());
            } else {
                /* Applied whole; only the new participant's own record
                 * may have failed, and then it says so. */
                EXPECT_EQ(find(101), nullptr);
                EXPECT_NE(find(102), nullptr);
                EXPECT_TRUE(find(104) != nullptr ||
                            log_.contains("ko_call_group_create_participant failed"));
                // User 101 is the only one to leave, and its event is sent even if 104 could not
                // be added.
                EXPECT_EQ(rec_.left.size(), 1u);
                last_added = find(104) != nullptr;
            }
        }
        // The group was set up on this pool, so it has to be reset before the pool is released.
        ko_call_group_reset(group_);
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    ko_fail_pool_factory_destroy(&f);
    // Without this the test could pass when each failure fell into the setup and none into the
    // update.
    EXPECT_GT(failed_runs, 0);
    EXPECT_TRUE(last_added);    /* the last run had all it asked for */
}

TEST_F(KoCallParticipantsTest, GroupCallStartCreatesSelfAndInvitees)
{
    const std::string a = user(101), b = user(102), c = user(103);
    const char *const invitees[] = {a.c_str(), b.c_str(), c.c_str()};
    // Self is the caller and is added without being in the list of invitees, so three invitees
    // give four participants.
    ASSERT_EQ(call_create_participants_group(ctx_, invitees, nullptr, 3, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(ko_call_group_get_invite_count(group_), 3);
    EXPECT_EQ(ko_call_group_get_participant_count(group_), 4u);
    ko_call_participant_t *self = get_self_participant(ctx_);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->info.state, kParticipantStateCreating);
    for (int n : {101, 102, 103}) {
        ko_call_participant_t *p = find(n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(p->info.state, kParticipantStateOutgoing);
        EXPECT_EQ(p->info.is_invited_by_self, 1);
    }
    // Seven places may name the same user, as the number alone is refused. That status is
    // PJ_EINVAL, while a user already in the group gives PJ_EUNKNOWN in the next call.
    const char *const seven[7] = {a.c_str(), a.c_str(), a.c_str(), a.c_str(),
                                  a.c_str(), a.c_str(), a.c_str()};
    EXPECT_EQ(call_create_participants_group(ctx_, seven, nullptr, 7, PJ_TRUE), PJ_EINVAL);
    /* An invitee already there cannot be created again. */
    EXPECT_EQ(call_create_participants_group(ctx_, invitees, nullptr, 1, PJ_TRUE), PJ_EUNKNOWN);
    EXPECT_EQ(ko_call_group_get_participant_count(group_), 4u);
}

TEST_F(KoCallParticipantsTest, WithdrawingAnInvitationRemovesOnlyThatInvitee)
{
    // Only the address of this message is used, to give a participant a saved offer.
    ko_call_msg offer{};
    /* The invitee sits at each position of the group info in turn. */
    for (int pos = 1; pos <= 3; ++pos) {
        SCOPED_TRACE(pos);
        ko_call_group_reset(group_);
        ASSERT_EQ(ko_call_group_init(group_, pool("call"), ctx_), PJ_SUCCESS);
        rec_ = Recorder{};
        create(kSelf, kParticipantStateConnected);
        ko_call_participant_t *target = nullptr;
        for (int i = 1; i <= 3; ++i) {
            ko_call_participant_t *p =
                create(100 + i, i == pos ? kParticipantStateOutgoing : kParticipantStateConnected,
                       i == pos);
            if (i == pos)
                target = p;
        }
        ASSERT_NE(target, nullptr);
        // A saved offer and a resend deadline mark an invitation as still open, and withdrawing
        // needs both, together with the Outgoing state and the invitation flag.
        target->saved_offer = &offer;
        target->offer_deadline = 5;
        EXPECT_EQ(call_remove_participant_md(ctx_, target), PJ_SUCCESS);
        EXPECT_EQ(find(100 + pos), nullptr);
        EXPECT_EQ(ko_call_group_get_participant_count(group_), 3u);
        // The application is told that the group changed. No leave event is sent, since the
        // invitee never joined.
        EXPECT_TRUE(saw(KO_CALL_EVENT_GROUP_INFO_CHANGED));
        EXPECT_TRUE(rec_.left.empty());
        EXPECT_EQ(rec_.terminates, 0);
    }

    /* Only an unanswered invitation of self is withdrawn. */
    struct Refusal
    {
        const char *name;
        std::function<void(ko_call_participant_t *)> spoil;
    } const refusals[] = {
        {"not invited by self", [](ko_call_participant_t *p) { p->info.is_invited_by_self = 0; }},
        {"answered", [](ko_call_participant_t *p) { p->info.state = kParticipantStateReceipt; }},
        {"no saved offer", [](ko_call_participant_t *p) { p->saved_offer = nullptr; }},
        {"no resend deadline", [](ko_call_participant_t *p) { p->offer_deadline = 0; }},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        rec_ = Recorder{};
        // A refusal leaves the participant in the group, so it is made once and used again. Its
        // four fields are set back before each row because the row before broke one of them.
        ko_call_participant_t *p = find(105);
        if (!p)
            p = create(105, kParticipantStateOutgoing, true);
        ASSERT_NE(p, nullptr);
        p->info.is_invited_by_self = 1;
        p->info.state = kParticipantStateOutgoing;
        p->saved_offer = &offer;
        p->offer_deadline = 5;
        r.spoil(p);
        const pj_uint32_t count = ko_call_group_get_participant_count(group_);
        EXPECT_EQ(call_remove_participant_md(ctx_, p), PJ_EBUG);
        EXPECT_EQ(ko_call_group_get_participant_count(group_), count);
        EXPECT_TRUE(rec_.events.empty());
    }
    EXPECT_EQ(call_remove_participant_md(ctx_, nullptr), PJ_EBUG);
}

TEST_F(KoCallParticipantsTest, DecoderTextSetsTheDecoderMask)
{
    ko_call_participant_t *p = create(101, kParticipantStateConnected);
    ASSERT_NE(p, nullptr);
    const pj_int32_t vp8 = vid_codec_type_from_string("VP8");
    const pj_int32_t h264 = vid_codec_type_from_string("H264");
    // The names in a list are combined by OR, so the order does not matter: "H264,VP8" gives h264
    // | vp8. A text with no known codec is stored as it is, but its mask falls back to VP8 and the
    // log says so.
    struct Case
    {
        const char *text;
        const char *stored;
        pj_int32_t mask;
        bool fallback_logged;
    } const cases[] = {
        {"", "VP8", vp8, false},
        {"H264", "H264", h264, false},
        {"H264,VP8", "H264,VP8", h264 | vp8, false},
        {"nonsense", "nonsense", vp8, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        log_.clear();
        ASSERT_EQ(ko_call_participant_set_vid_dec_capability(p, c.text), PJ_SUCCESS);
        EXPECT_STREQ(ko_call_participant_get_vid_dec_capability_str(p), c.stored);
        EXPECT_EQ((pj_int32_t)p->active_device.dec_mask, c.mask);
        EXPECT_EQ(log_.contains("dec_mask to VP8 since converting"), c.fallback_logged);
    }
    /* The same text again changes nothing; a text past the field is refused. */
    p->active_device.dec_mask = 0;
    ASSERT_EQ(ko_call_participant_set_vid_dec_capability(p, "nonsense"), PJ_SUCCESS);
    EXPECT_EQ(p->active_device.dec_mask, 0u);
    // As many characters as the field has bytes, which leaves no room for the zero byte. The
    // refusal keeps the text stored before.
    const std::string too_long(KO_CALL_MSG_TEXT_SIZE, 'H');
    EXPECT_EQ(ko_call_participant_set_vid_dec_capability(p, too_long.c_str()), PJ_EINVAL);
    EXPECT_STREQ(ko_call_participant_get_vid_dec_capability_str(p), "nonsense");
}

TEST_F(KoCallParticipantsTest, CallLogItemsKeepConnectedAndPutTheCreatorFirst)
{
    ko_call_participant_t *self = create(kSelf, kParticipantStateConnected);
    ko_call_participant_t *a = create(101, kParticipantStateOutgoing);
    ko_call_participant_t *b = create(102, kParticipantStateConnected);
    // Self is not the caller here, and user 102 is named as the creator of the call.
    ctx_->is_caller = 0;
    ko_call_jid *creator = nullptr;
    ASSERT_EQ(ko_call_jid_parse_user(pool("c"), &creator, user(102).c_str()), PJ_SUCCESS);

    EXPECT_EQ(call_update_call_log_item(group_, self, PJ_FALSE, creator), PJ_SUCCESS);
    EXPECT_EQ(pj_list_size(&group_->call_log_list), 0u);     /* never self */
    EXPECT_EQ(call_update_call_log_item(group_, a, PJ_FALSE, creator), PJ_SUCCESS);
    EXPECT_EQ(call_update_call_log_item(group_, b, PJ_FALSE, creator), PJ_SUCCESS);
    ASSERT_EQ(pj_list_size(&group_->call_log_list), 2u);
    // User 101 was logged first, yet 102 leads the list because it is the creator.
    EXPECT_EQ(std::string(group_->call_log_list.next->user_jid), user(102));
    EXPECT_EQ(group_->call_log_list.next->result, kCallLogConnected);

    // The steps build on each other. A rejected peer can still become connected, but from then on
    // neither Terminated nor Invalid takes that result back.
    struct Step
    {
        ko_call_participant_t *p;
        int state;
        int want;
    } const steps[] = {
        {a, kParticipantStateRejected, kCallLogRejected},
        {a, kParticipantStateConnected, kCallLogConnected},
        {a, kParticipantStateTerminated, kCallLogConnected},   /* stays connected */
        {b, kParticipantStateInvalid, kCallLogConnected},
    };
    for (const Step &s : steps) {
        s.p->info.state = s.state;
        EXPECT_EQ(call_update_call_log_item(group_, s.p, PJ_FALSE, creator), PJ_SUCCESS);
        EXPECT_EQ(log_result_of(s.p == a ? 101 : 102), s.want) << s.state;
    }
    // Updates find the user's existing item, so after all the steps there is still one for each
    // peer.
    EXPECT_EQ(pj_list_size(&group_->call_log_list), 2u);
}

TEST_F(KoCallParticipantsTest, DeviceEntriesFillOnlyTheirDevice)
{
    create(kSelf, kParticipantStateConnected);
    ko_call_participant_t *p = create(101, kParticipantStateConnected);
    ASSERT_NE(p, nullptr);

    ko_call_group_info_t info{};
    add_entry(&info, 101, kParticipantStateConnected);
    // A copy whose jid names the participant's own device. Without that match the entry would be
    // ignored, as the case of another device shows further down.
    ko_call_device_info_t dev = info.participants[0].devices[0];
    dev.platform = 6;
    dev.pid = 7;
    pj_ansi_strcpy(dev.device, "desktop");
    /* Version 1, one byte: capability 0. */
    const pj_uint8_t wire[] = {0x01, 0x01, 0x01};
    ASSERT_EQ(ko_call_capability_blob_set(&dev.capability, 1, wire, sizeof(wire)),
              PJ_SUCCESS);

    ASSERT_EQ(call_fill_participant_from_device(p, &dev, PJ_TRUE, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(p->active_device.platform, 6);
    EXPECT_EQ(p->active_device.pid, 7);
    EXPECT_STREQ(p->active_device.device_text, "desktop");
    ASSERT_NE(p->active_device.caps, nullptr);
    EXPECT_TRUE(pjmedia_voip_capabilities_has(p->active_device.caps, 0x10000));
    // The address is kept so that the next fill can be shown to leave the same set in place
    // instead of building an equal one.
    const pjmedia_voip_capabilities *caps = p->active_device.caps;

    /* The same bytes again keep the set. */
    ASSERT_EQ(call_fill_participant_from_device(p, &dev, PJ_TRUE, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(p->active_device.caps, caps);
    EXPECT_TRUE(log_.contains("no change detected."));

    /* A pid outside GroupInfo, an error code, another device: untouched. */
    ko_call_device_info_t other = dev;
    // With the GroupInfo argument false the pid is passed over, but the call still succeeds
    // because the rest of the entry counts.
    other.pid = 9;
    ASSERT_EQ(call_fill_participant_from_device(p, &other, PJ_FALSE, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(p->active_device.pid, 7);
    // An entry with an error is ignored as a whole, so the new platform 3 must not arrive either.
    other.error = 500;
    other.platform = 3;
    EXPECT_EQ(call_fill_participant_from_device(p, &other, PJ_TRUE, PJ_FALSE), PJ_EIGNORED);
    EXPECT_EQ(p->active_device.platform, 6);
    // The error is cleared again, so only the different jid is left as a reason to ignore the
    // entry. It still carries platform 3, which would show if it were applied.
    other.error = 0;
    ASSERT_EQ(ko_call_jid_parse_device(pool("d"), &other.device_jid, user(109).c_str()),
              PJ_SUCCESS);
    EXPECT_EQ(call_fill_participant_from_device(p, &other, PJ_TRUE, PJ_FALSE), PJ_EIGNORED);
    EXPECT_EQ(p->active_device.platform, 6);
    EXPECT_EQ(call_fill_participant_from_device(nullptr, &dev, PJ_TRUE, PJ_FALSE), PJ_EINVAL);
    /* The peer's set is freed with the peer. */
    EXPECT_EQ(ko_call_group_destroy_participant(group_, p, get_self_participant(ctx_), nullptr,
                                                nullptr, PJ_FALSE, PJ_FALSE),
              PJ_SUCCESS);
}

} // namespace
