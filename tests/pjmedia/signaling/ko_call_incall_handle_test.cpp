/* The handlers of the small in-call messages on a caller's call. */
#include "ko_call_incall_handle_fixture.h"
#include "../call/ko_test_media_chain.h"

#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_participant_keys.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/params/ko_voip_params_store.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace incall_test;

namespace {

// Adds a stanza counter to the shared in-call fixture. The tests build a record with from() or
// group_info(), pass it straight to its handler on ctx_, then read the result from the call
// context, the recorded events and stanzas, and the log.
class IncallHandleTest : public IncallTest
{
protected:
    // Counts the stanzas sent since trees_ was last cleared that are a terminate and carry this
    // reason. Both searches must hit the same printed stanza, so one stanza adds at most 1, and a
    // terminate with another reason adds nothing.
    size_t terminates_with(const std::string &reason) const
    {
        size_t n = 0;
        for (const std::string &t : trees_)
            n += t.find("<terminate") != std::string::npos &&
                 t.find("reason=\"" + reason + "\"") != std::string::npos;
        return n;
    }
};

/* ------------------------------------------------------------ group info */

TEST_F(IncallHandleTest, GroupInfoNotNewerIsDroppedAndCountedOnlyWhenCriticalAndOlder)
{
    // Group transaction id 5 is the mark the cases are measured against: 5 is equal and 4 is
    // older, and both are dropped. Only the older critical message moves the two counters.
    make_group_call(5);
    struct Case
    {
        const char *name;
        pj_uint32_t tid;
        bool critical;
        bool late_allowed;      /* process_obsolete_critical_group_update, newer relay */
        unsigned out_of_order;
        unsigned dropped;
        // The double space in two of the expected lines is intended: it is where the word critical
        // stands when the message has a relay list.
        const char *line;
    } cases[] = {
        {"equal", 5, false, false, 0, 0, "dropping obsolete  group info message"},
        {"equal critical", 5, true, false, 0, 0, "dropping obsolete critical group info"},
        {"older", 4, false, false, 0, 0, "dropping obsolete  group info message"},
        {"older critical", 4, true, false, 1, 1, "dropping obsolete critical group info"},
        {"older critical, late apply on", 4, true, true, 1, 1,
         "no late processing of obsolete critical group info"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset in every pass, because the expected counts are per message and not running totals.
        ctx_->num_out_of_order_critical_group_update = 0;
        ctx_->num_critical_group_update_dropped = 0;
        ctx_->voip_params.process_obsolete_critical_group_update = c.late_allowed ? 1 : 0;
        // A critical message from group_info() carries relay transaction id 9. With 3 stored here
        // its relay list is newer than the call's, with 20 it is older. Even with the newer relay
        // list and the parameter on, the test expects the message to be dropped.
        ctx_->relay_transaction_id = c.late_allowed ? 3 : 20;
        log_.clear();
        // Lists one more member than the call has, so a list applied by mistake would raise the
        // connected count from 2 to 3.
        auto m = group_info(c.tid, connected(3), c.critical);
        EXPECT_EQ(handle_group_info(ctx_, m.get()), PJ_EIGNORED);
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_EQ(ctx_->num_out_of_order_critical_group_update, c.out_of_order);
        EXPECT_EQ(ctx_->num_critical_group_update_dropped, c.dropped);
        EXPECT_EQ(ko_call_group_get_transaction_id(ctx_->group), 5);
        EXPECT_EQ(count_connected_participants(ctx_), 2);   /* the third was not added */
        EXPECT_EQ(count_events(KO_CALL_EVENT_GROUP_INFO_CHANGED), 0u);
    }
}

// The limit includes self: connected(4) is self and three peers and is accepted, connected(5) is
// self and four peers and ends the call.
TEST_F(IncallHandleTest, GroupInfoWithMoreThanFourConnectedEndsTheCall)
{
    struct Case
    {
        int members;
        pj_status_t want;
    } cases[] = {{4, PJ_SUCCESS}, {5, PJ_EINVAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        // Gives each case a fresh call, since the case with five members ends the one it runs on.
        // The framework's own TearDown after the test body then pairs with the last SetUp made
        // here.
        TearDown();
        SetUp();
        make_group_call(1);
        auto m = group_info(2, connected(c.members));
        EXPECT_EQ(handle_group_info(ctx_, m.get()), c.want);
        if (c.want == PJ_SUCCESS) {
            EXPECT_EQ(count_connected_participants(ctx_), 4);
            EXPECT_EQ(ko_call_group_get_transaction_id(ctx_->group), 2);
            EXPECT_EQ(terminates_with("group_size_exceed"), 0u);
            EXPECT_EQ(count_events(KO_CALL_EVENT_TERMINATE_RECEIVED), 0u);
            EXPECT_EQ(count_events(KO_CALL_EVENT_GROUP_INFO_CHANGED), 1u);
            EXPECT_EQ(ctx_->call_state, kCallStateCallActive);
        } else {
            EXPECT_EQ(terminates_with("group_size_exceed"), 1u);
            EXPECT_EQ(count_events(KO_CALL_EVENT_TERMINATE_RECEIVED), 1u);
            // Accepts both outcomes of the termination: the call still marked as ending, or its
            // state already back to none.
            EXPECT_TRUE(ctx_->call_ending || ctx_->call_state == kCallStateNone);
            EXPECT_EQ(count_events(KO_CALL_EVENT_GROUP_INFO_CHANGED), 0u);
            EXPECT_TRUE(log_.contains("group call size exceeds maximum, terminate call"));
        }
    }
}

// An empty list is taken as the end of the call before its age matters. Against the group's id 5,
// id 0 would be dropped as obsolete if it had members, and 9 would be newer, yet both end the
// call. The result is PJ_SUCCESS, unlike the PJ_EINVAL of an oversized group.
TEST_F(IncallHandleTest, GroupInfoWithoutParticipantsEndsTheCallWhateverItsTransactionId)
{
    for (pj_uint32_t tid : {0u, 9u}) {
        SCOPED_TRACE(tid);
        TearDown();
        SetUp();
        make_group_call(5);
        auto m = group_info(tid, {});
        EXPECT_EQ(handle_group_info(ctx_, m.get()), PJ_SUCCESS);
        EXPECT_EQ(count_events(KO_CALL_EVENT_TERMINATE_RECEIVED), 1u);
        EXPECT_TRUE(ctx_->call_ending || ctx_->call_state == kCallStateNone);
    }
}

TEST_F(IncallHandleTest, GroupInfoInARingingOneToOneCallIsIgnored)
{
    // make_group_call() is left out on purpose, so the context is still a one-to-one call with
    // group transaction id 0. Id 3 would be new enough, which leaves the call state as the reason
    // for the refusal.
    ctx_->call_state = kCallStateReceivedCall;
    auto m = group_info(3, connected(2));
    EXPECT_EQ(handle_group_info(ctx_, m.get()), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Received group update before one to one call is active"));
    EXPECT_EQ(ko_call_group_get_transaction_id(ctx_->group), 0);
    EXPECT_EQ(ctx_->is_group_call_created_on_server, 0);
    EXPECT_TRUE(events_.empty());
}

TEST_F(IncallHandleTest, GroupInfoParticipantCountPastItsArrayIsCut)
{
    make_group_call(1);
    auto m = group_info(2, connected(3));
    m->group_info.participant_count = 200;  /* entries past the third are empty */
    /* Cut to seven: the empty entries are refused by the participant
     * update instead of being read past the array. */
    EXPECT_EQ(handle_group_info(ctx_, m.get()), PJ_EBUG);
    // The refusal covers the whole list: user 300, a valid third entry, is not added either, so
    // only self and the peer remain connected.
    EXPECT_EQ(count_connected_participants(ctx_), 2);
}

// The event counts below are running totals, since events_ is not cleared between the steps. The
// ids 2, 3 and 4 rise so that no list is dropped as obsolete.
TEST_F(IncallHandleTest, JoinableCallLogFollowsAddedParticipantsOnly)
{
    make_group_call(1);
    ctx_->joinable_call = 1;
    /* The same members again: nobody added. */
    auto same = group_info(2, connected(2));
    EXPECT_EQ(handle_group_info(ctx_, same.get()), PJ_SUCCESS);
    EXPECT_EQ(count_events(KO_CALL_EVENT_UPDATE_JOINABLE_CALL_LOG), 0u);

    // Adds user 300 while the call is joinable, which posts the first and only log update.
    auto grown = group_info(3, connected(3));
    EXPECT_EQ(handle_group_info(ctx_, grown.get()), PJ_SUCCESS);
    EXPECT_EQ(count_events(KO_CALL_EVENT_UPDATE_JOINABLE_CALL_LOG), 1u);

    // User 400 is added next, but the call is no longer joinable, so the total stays at 1.
    ctx_->joinable_call = 0;
    auto more = group_info(4, connected(4));
    EXPECT_EQ(handle_group_info(ctx_, more.get()), PJ_SUCCESS);
    EXPECT_EQ(count_events(KO_CALL_EVENT_UPDATE_JOINABLE_CALL_LOG), 1u);
}

TEST_F(IncallHandleTest, FirstConnectedParticipantWhileCallingCountsAsAccepted)
{
    // The fields are set by hand because make_group_call() would connect the peer at once, and the
    // test needs the moment before anyone but self is connected.
    ctx_->call_state = kCallStateCalling;
    ctx_->is_group_call = 1;
    ctx_->first_accept_stamp = 0;
    ctx_->accept_received = 0;
    auto m = group_info(1, {{kSelfUser, kParticipantStateConnected},
                            {KO_END_TEST_PEER, kParticipantStateOutgoing}});
    EXPECT_EQ(handle_group_info(ctx_, m.get()), PJ_SUCCESS);
    // Self's own connected entry must not count as an answer. The update itself is still applied,
    // which is why one group change event is expected.
    EXPECT_EQ(ctx_->accept_received, 0u);   /* only self connected */
    EXPECT_EQ(count_events(KO_CALL_EVENT_GROUP_INFO_CHANGED), 1u);

    // A newer id with the peer now connected. This is the step from no connected peer to one, and
    // it sets both the accept flag and the time stamp.
    m = group_info(2, connected(2));
    EXPECT_EQ(handle_group_info(ctx_, m.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->accept_received, 1u);
    EXPECT_NE(ctx_->first_accept_stamp, 0u);
    EXPECT_TRUE(log_.contains("At least one participant connected in group call."));
    EXPECT_EQ(count_events(KO_CALL_EVENT_GROUP_INFO_CHANGED), 2u);
}

// Calls the step after a group update directly. An event is expected only for the active call that
// is not ending; the function still returns PJ_SUCCESS in the other cases, so the return value
// does not tell whether anything was posted.
TEST_F(IncallHandleTest, StartMediaAfterGroupUpdatePostsGroupChangeOnlyForALiveCall)
{
    struct Case
    {
        int state;
        bool ending;
        size_t events;
    } cases[] = {{kCallStateCallActive, false, 1},
                 {kCallStateCallActive, true, 0},
                 {kCallStateNone, false, 0},
                 {kCallStateCallActiveElseWhere, false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        events_.clear();
        ctx_->call_state = c.state;
        ctx_->call_ending = c.ending ? 1 : 0;
        EXPECT_EQ(start_media_after_group_update(ctx_), PJ_SUCCESS);
        EXPECT_EQ(count_events(KO_CALL_EVENT_GROUP_INFO_CHANGED), c.events);
    }
    // The last case leaves the call as active elsewhere; this puts it back to a live call before
    // the fixture's teardown.
    ctx_->call_ending = 0;
    ctx_->call_state = kCallStateCallActive;
    EXPECT_EQ(start_media_after_group_update(nullptr), PJ_EINVAL);
}

TEST_F(IncallHandleTest, BackToOneToOneResendsTheLocalCandidatesWhenAsked)
{
    for (int restart : {0, 1}) {
        SCOPED_TRACE(restart);
        trees_.clear();
        ctx_->voip_params.tp.restart_p2p_negotiation_upon_group_call_downgrade = restart;
        EXPECT_EQ(start_media_after_group_update(ctx_), PJ_SUCCESS);
        size_t transports = 0;
        for (const std::string &t : trees_)
            transports += t.find("<transport") != std::string::npos;
        // The parameter doubles as the expected count: 0 sends no transport stanza, 1 sends
        // exactly one.
        EXPECT_EQ(transports, (size_t)restart);
    }
    /* Still a group call: nothing to renegotiate. */
    trees_.clear();
    // The restart parameter is still 1 from the last pass, so the group flag alone must hold back
    // the stanza.
    ctx_->is_group_call = 1;
    EXPECT_EQ(start_media_after_group_update(ctx_), PJ_SUCCESS);
    EXPECT_TRUE(trees_.empty());
}

/* ------------------------------------------------------------- lobby ack */

TEST_F(IncallHandleTest, LobbyAckWithAnErrorEndsTheLobbyInAnyState)
{
    for (int state : {kCallStateCallActive, kCallStateRejoining, kCallStateCalling}) {
        SCOPED_TRACE(state);
        ctx_->call_state = state;
        // Set again in every pass because the handler clears it. data_ is emptied as well, so that
        // last_data() cannot return the event of an earlier state.
        ctx_->joinable_call = 1;
        data_.clear();
        auto m = from<ko_call_lobby_ack_t>(kMessageTypeLobbyAck);
        m->error = 404;
        EXPECT_EQ(handle_lobby_ack(ctx_, m.get()), PJ_SUCCESS);
        EXPECT_EQ(ctx_->joinable_call, 0u);
        ko_call_lobby_nack_event_t ev;
        ASSERT_TRUE(last_data(KO_CALL_EVENT_LOBBY_NACK_RECEIVED, &ev));
        EXPECT_STREQ(ev.call_id, ctx_->call_id);
        EXPECT_EQ(ev.error, 404u);
    }
    // Pins the size of the event data, which passes through the callback as an untyped pointer and
    // is copied by size.
    EXPECT_EQ(sizeof(ko_call_lobby_nack_event_t), 68u);
}

// One record is sent several times while the call around it changes, so each refusal comes from
// the condition just altered.
TEST_F(IncallHandleTest, LobbyAckAppliesOnlyANewerListWhileRejoining)
{
    auto m = from<ko_call_lobby_ack_t>(kMessageTypeLobbyAck);
    m->group_info.transaction_id = 4;
    add_member(&m->group_info, {kSelfUser, kParticipantStateConnected});
    add_member(&m->group_info, {KO_END_TEST_PEER, kParticipantStateConnected});

    EXPECT_EQ(handle_lobby_ack(ctx_, m.get()), PJ_EIGNORED);    /* not rejoining */
    ctx_->call_state = kCallStateRejoining;
    // Writes the group's id directly to make it equal to the record's 4. Setting it to 3 further
    // down makes the same record newer, and it is then applied.
    ctx_->group->transaction_id = 4;
    EXPECT_EQ(handle_lobby_ack(ctx_, m.get()), PJ_EIGNORED);    /* not newer */
    EXPECT_EQ(count_events(KO_CALL_EVENT_GROUP_INFO_CHANGED), 0u);

    ctx_->group->transaction_id = 3;
    EXPECT_EQ(handle_lobby_ack(ctx_, m.get()), PJ_SUCCESS);
    EXPECT_EQ(ko_call_group_get_transaction_id(ctx_->group), 4);
    EXPECT_EQ(count_events(KO_CALL_EVENT_GROUP_INFO_CHANGED), 1u);

    /* A list the participant update refuses. */
    m->group_info.transaction_id = 5;
    // Id 5 is newer than the stored 4, so the list passes the age check and reaches the
    // participant update, which rejects the peer's entry for having no device. The log line
    // confirms that this path was taken.
    m->group_info.participants[1].device_count = 0;
    EXPECT_EQ(handle_lobby_ack(ctx_, m.get()), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("handle_lobby_ack: failed to call_update_participants"));
}

/* ----------------------------------------------------------------- rekey */

TEST_F(IncallHandleTest, RekeyInAOneToOneCallDoesNotAdvanceTheTransactionId)
{
    ctx_->rekey_transaction_id = 3;
    auto m = from<ko_call_rekey_t>(kMessageTypeReKey);
    m->transaction_id = 7;
    m->key_len = KO_CALL_MSG_KEY_SIZE;
    m->keygen = 2;
    EXPECT_EQ(handle_e2e_rekey_msg(ctx_, m.get()), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("ignore rekey msg in one to one call"));
    EXPECT_EQ(ctx_->rekey_transaction_id, 3);
}

// Each case breaks one condition, and afterwards the stored id, the pending flag and the key
// length must be as before.
TEST_F(IncallHandleTest, RekeyOfAGroupCallIsCheckedBeforeTheKeyIsReplaced)
{
    make_group_call();
    ctx_->rekey_transaction_id = 3;
    ctx_->rekey_needed = 1;
    const int old_len = ctx_->raw_e2e_len;
    struct Case
    {
        const char *name;
        pj_uint32_t tid;
        int state;
        const char *sender;
        pj_uint64_t key_len;
        pj_status_t want;
    } cases[] = {
        {"old", 3, kCallStateCallActive, KO_END_TEST_PEER, 32, PJ_EIGNORED},
        {"before accept", 4, kCallStateReceivedCall, KO_END_TEST_PEER, 32, PJ_EIGNORED},
        {"rejoining", 4, kCallStateRejoining, KO_END_TEST_PEER, 32, PJ_EIGNORED},
        {"unknown sender", 4, kCallStateCallActive, INCALL_USER(999), 32, PJ_EBUG},
        {"key past its field", 4, kCallStateCallActive, KO_END_TEST_PEER, 33, PJ_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ctx_->call_state = c.state;
        auto m = from<ko_call_rekey_t>(kMessageTypeReKey, c.sender);
        m->transaction_id = c.tid;
        m->key_len = c.key_len;
        m->keygen = 2;
        EXPECT_EQ(handle_e2e_rekey_msg(ctx_, m.get()), c.want);
        EXPECT_EQ(ctx_->rekey_transaction_id, 3);
        EXPECT_EQ(ctx_->rekey_needed, 1u);
        EXPECT_EQ(ctx_->raw_e2e_len, old_len);
    }

    ctx_->call_state = kCallStateCallActive;
    // Uses id 4 again, which four of the refused messages carried. It is accepted because a
    // refusal does not use up the id.
    auto m = from<ko_call_rekey_t>(kMessageTypeReKey);
    m->transaction_id = 4;
    // A repeated byte makes the key easy to find in the log: the two last checks look for it as
    // hex in lower and upper case, as key material must not be logged.
    std::memset(m->key, 0x5A, sizeof(m->key));
    m->key_len = KO_CALL_MSG_KEY_SIZE;
    m->keygen = 2;
    EXPECT_EQ(handle_e2e_rekey_msg(ctx_, m.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->rekey_transaction_id, 4);
    EXPECT_EQ(ctx_->rekey_needed, 0u);
    EXPECT_EQ(ctx_->raw_e2e_len, KO_CALL_MSG_KEY_SIZE);
    EXPECT_EQ(std::memcmp(ctx_->raw_e2e_key, m->key, KO_CALL_MSG_KEY_SIZE), 0);
    EXPECT_FALSE(log_.contains("5a5a"));
    EXPECT_FALSE(log_.contains("5A5A"));
}

TEST_F(IncallHandleTest, RekeyFromAnUnconnectedParticipantIsIgnored)
{
    make_group_call();
    // User 300 joins the list as outgoing, so it is a known participant without a connection. That
    // gives PJ_EIGNORED, whereas a sender who is not in the call at all gives PJ_EBUG in the test
    // above.
    auto gi = group_info(2, {{kSelfUser, kParticipantStateConnected},
                             {KO_END_TEST_PEER, kParticipantStateConnected},
                             {INCALL_USER(300), kParticipantStateOutgoing}});
    ASSERT_EQ(handle_group_info(ctx_, gi.get()), PJ_SUCCESS);
    auto m = from<ko_call_rekey_t>(kMessageTypeReKey, INCALL_USER(300));
    // Newer than the stored 0, so the message is not refused for its age.
    m->transaction_id = 1;
    m->key_len = KO_CALL_MSG_KEY_SIZE;
    m->keygen = 2;
    EXPECT_EQ(handle_e2e_rekey_msg(ctx_, m.get()), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("ignore rekey msg from unconnected participant"));
    EXPECT_EQ(ctx_->rekey_transaction_id, 0);
}

/* ---------------------------------------------------------- flow control */

TEST_F(IncallHandleTest, FlowControlStoresNormalisedRequests)
{
    struct Case
    {
        pj_uint32_t bitrate, width, fps;
        pj_uint32_t want_bitrate, want_width, want_fps;
    } cases[] = {
        {500000, 640, 30, 500000, 640, 30},
        {500000, 65535, 0, 500000, 0, 0},
        {(pj_uint32_t)-5, 65534, 1, 0, 65534, 1},
        {0, KO_CALL_MSG_NONE_U32, KO_CALL_MSG_NONE_U32, 0, 0, 0},
    };
    ko_call_participant_t *p = peer();
    ASSERT_NE(p, nullptr);
    // Points at the participant's own record, so the checks in the loop see what the handler has
    // just written.
    ko_call_participant_flow_control_t *fc = ko_call_participant_get_flow_control(p);
    pj_uint32_t tid = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        auto m = from<ko_call_flow_control_t>(kMessageTypeFlowControl);
        // Counts up from 1, since a request whose id is not above the last one stored would be
        // ignored.
        m->transaction_id = ++tid;
        m->bitrate = c.bitrate;
        m->width = c.width;
        m->fps = c.fps;
        EXPECT_EQ(handle_flow_control_msg(ctx_, m.get()), PJ_SUCCESS);
        EXPECT_EQ(fc->bitrate, c.want_bitrate);
        EXPECT_EQ(fc->width, c.want_width);
        EXPECT_EQ(fc->frame_rate, c.want_fps);
        EXPECT_EQ(fc->rx_transaction_id, (pj_int32_t)tid);
    }
}

TEST_F(IncallHandleTest, FlowControlIgnoresOldRequestsAndUnknownSenders)
{
    ko_call_participant_flow_control_t *fc = ko_call_participant_get_flow_control(peer());
    fc->rx_transaction_id = 5;
    fc->bitrate = 100;
    // As unsigned, 0x80000000 would be far above 5; read as a signed 32-bit id it is -2147483648
    // and therefore old.
    for (pj_uint32_t tid : {5u, 4u, 0x80000000u /* negative */}) {
        SCOPED_TRACE(tid);
        auto m = from<ko_call_flow_control_t>(kMessageTypeFlowControl);
        m->transaction_id = tid;
        m->bitrate = 900;
        EXPECT_EQ(handle_flow_control_msg(ctx_, m.get()), PJ_EIGNORED);
        EXPECT_EQ(fc->bitrate, 100u);
        EXPECT_EQ(fc->rx_transaction_id, 5);
    }
    auto m = from<ko_call_flow_control_t>(kMessageTypeFlowControl, INCALL_USER(999));
    // Ids are kept per participant and 9 would be new, so the unknown sender alone causes the
    // failure.
    m->transaction_id = 9;
    EXPECT_EQ(handle_flow_control_msg(ctx_, m.get()), PJ_ENOTFOUND);
}

/* ----------------------------------------------------------- video state */

/* The states that stop or hold the peer's video are kept on the
 * participant; those that would start video need the pipeline. */
TEST_F(IncallHandleTest, VideoStateAnswersUnknownStatesAndUnbuiltPeerStates)
{
    struct Case
    {
        pj_uint32_t state;
        pj_status_t want;
        bool recorded;
    } cases[] = {{2, PJ_SUCCESS, true},     {0, PJ_SUCCESS, true},   {6, PJ_SUCCESS, true},
                 {5, PJ_SUCCESS, true},     {7, PJ_SUCCESS, true},   {8, PJ_SUCCESS, true},
                 {9, PJ_SUCCESS, true},     {20, PJ_SUCCESS, true},  {1, PJ_ENOTSUP, false},
                 {3, PJ_ENOTSUP, false},    {4, PJ_ENOTSUP, false},  {10, PJ_EBUG, false},
                 {19, PJ_EBUG, false},      {0xFFFFFFFFu, PJ_EBUG, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        // 77 is not among the states sent, so finding it afterwards proves that the handler left
        // the field alone.
        peer()->info.video_state = 77;
        auto m = from<ko_call_video_state_t>(kMessageTypeVideoState);
        m->state = c.state;
        EXPECT_EQ(handle_call_video_state_changed(ctx_, m.get()), c.want);
        EXPECT_EQ(peer()->info.video_state, c.recorded ? (pj_int32_t)c.state : 77);
    }
    EXPECT_TRUE(log_.contains("unknown video state 10 in video state message"));
    auto m = from<ko_call_video_state_t>(kMessageTypeVideoState, INCALL_USER(999));
    // State 1 from the peer gives PJ_ENOTSUP; PJ_ENOTFOUND here shows that the sender is looked up
    // first.
    m->state = 1;
    EXPECT_EQ(handle_call_video_state_changed(ctx_, m.get()), PJ_ENOTFOUND);
    EXPECT_TRUE(log_.contains("can not find participant " INCALL_USER(999)
                              " in video state message"));
}

TEST_F(IncallHandleTest, VideoStateAckStoresTheOneToOneSet)
{
    auto m = from<ko_call_video_state_ack_t>(kMessageTypeVideoStateAck);
    m->voip_params = ctx_->voip_params;
    // Serves as a marker: the flag is read back from the stored set to show that the content of
    // this message arrived there.
    m->voip_params.process_obsolete_critical_group_update = 1;

    m->voip_settings_type = KO_CALL_VOIP_SETTINGS_NONE;
    voip_params_t *before = ctx_->voip_params_store.active_video;
    EXPECT_EQ(handle_video_state_ack(ctx_, m.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->voip_params_store.active_video, before);

    m->voip_settings_type = KO_CALL_VOIP_SETTINGS_VIDEO;
    EXPECT_EQ(handle_video_state_ack(ctx_, m.get()), PJ_SUCCESS);
    ASSERT_NE(ctx_->voip_params_store.active_video, nullptr);
    EXPECT_EQ(ctx_->voip_params_store.active_video->process_obsolete_critical_group_update, 1);

    // Sends the opposite flag value as the audio set. The video set must still hold 1 afterwards,
    // which shows that the two are stored apart.
    m->voip_settings_type = KO_CALL_VOIP_SETTINGS_AUDIO;
    m->voip_params.process_obsolete_critical_group_update = 0;
    EXPECT_EQ(handle_video_state_ack(ctx_, m.get()), PJ_SUCCESS);
    ASSERT_NE(ctx_->voip_params_store.active_audio, nullptr);
    EXPECT_EQ(ctx_->voip_params_store.active_audio->process_obsolete_critical_group_update, 0);
    EXPECT_EQ(ctx_->voip_params_store.active_video->process_obsolete_critical_group_update, 1);

    ctx_->is_group_call = 1;
    EXPECT_EQ(handle_video_state_ack(ctx_, m.get()), KO_CALL_EGROUPWHILEUPGRADE);
    EXPECT_TRUE(log_.contains("ignore the 1:1 voip params in group call"));

    // The call is still marked as a group call, so PJ_ENOTFOUND instead of the group error shows
    // that the sender is checked before the kind of call.
    auto u = from<ko_call_video_state_ack_t>(kMessageTypeVideoStateAck, INCALL_USER(999));
    EXPECT_EQ(handle_video_state_ack(ctx_, u.get()), PJ_ENOTFOUND);
}

/* ------------------------------------------- mute, interruption, notify */

TEST_F(IncallHandleTest, MuteIsStoredAndPosted)
{
    auto m = from<ko_call_mute_t>(kMessageTypeMute);
    m->state = 1;
    EXPECT_EQ(handle_peer_mute(ctx_, m.get()), PJ_SUCCESS);
    EXPECT_EQ(peer()->info.is_muted, 1);
    ko_call_peer_state_event_t ev;
    ASSERT_TRUE(last_data(KO_CALL_EVENT_MUTE_STATE_CHANGED, &ev));
    EXPECT_STREQ(ev.peer_jid_text, peer()->info.device_raw_jid);
    EXPECT_EQ(ev.peer_jid, peer()->info.jid);
    EXPECT_EQ(ev.state, 1);

    /* An unknown sender changes nothing and posts nothing. */
    events_.clear();
    // Unlike flow control, mute answers an unknown sender with PJ_SUCCESS, so the missing event
    // and the unchanged flag are what show that it had no effect.
    auto u = from<ko_call_mute_t>(kMessageTypeMute, INCALL_USER(999));
    u->state = 0;
    EXPECT_EQ(handle_peer_mute(ctx_, u.get()), PJ_SUCCESS);
    EXPECT_EQ(count_events(KO_CALL_EVENT_MUTE_STATE_CHANGED), 0u);
    EXPECT_EQ(peer()->info.is_muted, 1);
    EXPECT_TRUE(log_.contains("Received kMessageTypeMute 0 for " INCALL_USER(999)));
}

/* The peer's Interruption reaches the in-call control, which runs with
 * the locks the stanza entry holds (api, then stream). */
TEST_F(IncallHandleTest, InterruptionReachesTheInCallControl)
{
    ko_mutex_t *stream = ko_call_stream_mutex();
    // SetUp leaves the stream mutex held. It is released first so that both locks can be taken in
    // the order api, then stream; taking api while holding stream would reverse that order.
    ASSERT_EQ(ko_mutex_unlock(stream), PJ_SUCCESS);
    ko_call_lock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);

    auto m = from<ko_call_interruption_t>(kMessageTypeInterruption);
    m->state = 1;
    /* No bridge yet: the state is kept, the audio cannot be rerouted. */
    EXPECT_EQ(handle_peer_interruption(ctx_, m.get()), PJ_ENOTFOUND);
    EXPECT_EQ(peer()->info.is_interrupted, 1);
    EXPECT_EQ(count_events(KO_CALL_EVENT_INTERRUPTION_STATE_CHANGED), 0u);

    ko_test::TestMediaChain chain;
    // An open media chain and a started stream supply what the first attempt lacked. The same
    // record, with the state already stored as 1, now succeeds and posts its event.
    ASSERT_EQ(chain.open(ctx_), PJ_SUCCESS);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    EXPECT_EQ(handle_peer_interruption(ctx_, m.get()), PJ_SUCCESS);
    EXPECT_EQ(count_events(KO_CALL_EVENT_INTERRUPTION_STATE_CHANGED), 1u);
    m->state = 0;
    EXPECT_EQ(handle_peer_interruption(ctx_, m.get()), PJ_SUCCESS);
    EXPECT_EQ(peer()->info.is_interrupted, 0);
    EXPECT_EQ(count_events(KO_CALL_EVENT_INTERRUPTION_STATE_CHANGED), 2u);
    EXPECT_TRUE(log_.contains("Received kMessageTypeInterruption 0"));

    /* A sender without a user JID is no participant. */
    m->hdr.peer_user_jid = nullptr;
    EXPECT_EQ(handle_peer_interruption(ctx_, m.get()), KO_CALL_ENOTACTIVE);

    // The chain is closed while the locks are still held. Afterwards the stream mutex alone is
    // taken again, because the fixture's teardown expects it as SetUp left it.
    chain.close(ctx_);
    ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    ASSERT_EQ(ko_mutex_lock(stream), PJ_SUCCESS);
}

TEST_F(IncallHandleTest, NotifyPostsOnlyALowBattery)
{
    // Of the values tried, only 1 posts the event; 0 and 2 are accepted without one.
    for (pj_uint32_t battery : {0u, 2u}) {
        auto m = from<ko_call_notify_t>(kMessageTypeNotify);
        m->battery_state = battery;
        EXPECT_EQ(handle_peer_notify(ctx_, m.get()), PJ_SUCCESS);
    }
    EXPECT_TRUE(events_.empty());

    auto m = from<ko_call_notify_t>(kMessageTypeNotify);
    m->battery_state = 1;
    EXPECT_EQ(handle_peer_notify(ctx_, m.get()), PJ_SUCCESS);
    char text[KO_CALL_MSG_JID_SIZE];
    // Passing the address of the array makes T the whole array type, so its size equals the number
    // of bytes the fixture recorded. last_data() finds nothing when the sizes differ.
    ASSERT_TRUE(last_data(KO_CALL_EVENT_PEER_BATTERY_LOW, &text));
    EXPECT_STREQ(text, KO_END_TEST_PEER);
}

// A missing record must give PJ_EINVAL even from mute, which answers PJ_SUCCESS for an unknown
// sender. The lobby ack is the one call here that also lacks the context.
TEST_F(IncallHandleTest, HandlersRefuseMissingArguments)
{
    EXPECT_EQ(handle_group_info(ctx_, nullptr), PJ_EINVAL);
    EXPECT_EQ(handle_lobby_ack(nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(handle_e2e_rekey_msg(ctx_, nullptr), PJ_EINVAL);
    EXPECT_EQ(handle_flow_control_msg(ctx_, nullptr), PJ_EINVAL);
    EXPECT_EQ(handle_call_video_state_changed(ctx_, nullptr), PJ_EINVAL);
    EXPECT_EQ(handle_video_state_ack(ctx_, nullptr), PJ_EINVAL);
    EXPECT_EQ(handle_peer_mute(ctx_, nullptr), PJ_EINVAL);
    EXPECT_EQ(handle_peer_interruption(ctx_, nullptr), PJ_EINVAL);
    EXPECT_EQ(handle_peer_notify(ctx_, nullptr), PJ_EINVAL);
}

} // namespace
