/*
 * Checks how a call changes state, how its result is chosen and kept, and how states, results and
 * clock stamps are turned into names, log results and milliseconds. The fixture gives each test a
 * fresh call context, a clock that stands still and two recording callbacks. Most rules are
 * written as tables: a parameterised test copies one row into the context, makes a single call and
 * compares the context and the recorded callbacks with the rest of the row. The recorders write to
 * globals, so these are emptied before the callbacks are installed, and the callbacks and clock
 * are removed before the fixture goes. The plain name and mapping functions are tested without the
 * fixture.
 */
#include "ko_test.h"

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/call/ko_call_state.h>

#include <pj/errno.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

/* Stamps tick at 10 MHz, so a conversion that assumes microseconds or
 * milliseconds is caught. */
struct FakeClock
{
    // Half a second at 10 MHz. It is unrelated to the wall time below, so a mix-up of the two
    // sources shows in the expected values.
    pj_uint64_t stamp = 5000000;
    pj_time_val wall = {1700000000, 250};
};

pj_uint64_t fake_stamp(void *u) { return static_cast<FakeClock *>(u)->stamp; }
// Ten million ticks per second, hence 10,000 ticks per millisecond in the conversions tested at
// the end.
pj_uint64_t fake_freq(void *) { return 10000000; }
void fake_wall(void *u, pj_time_val *tv) { *tv = static_cast<FakeClock *>(u)->wall; }

// The few facts the tests need from one event. Both states stay -1 when the event is another one
// or carries no data, and -1 matches none of the states used in the tables.
struct Recorded
{
    int event;
    bool had_data;
    pj_int32_t snapshot_state;  /* event 16 only */
    pj_int32_t prev_state;      /* event 16 only */
};

// Global because the recorder is registered with a null user pointer and so has no way to reach
// the fixture.
std::vector<Recorded> g_events;

// Copies the two states out by value during the callback, so no test depends on how long the event
// data lives afterwards.
int record_event(int event, void *, void *data)
{
    Recorded r{event, data != nullptr, -1, -1};
    if (event == KO_CALL_EVENT_CALL_STATE_CHANGED && data) {
        auto *c = static_cast<const ko_call_state_change_info_t *>(data);
        r.snapshot_state = c->info.call_state;
        r.prev_state = c->prev_call_state;
    }
    g_events.push_back(r);
    return 0;
}

// One call of the follow callback, which receives the old and the new call state.
struct Followed
{
    ko_call_state_t prev, next;
};
std::vector<Followed> g_followed;

// Only notes the transition and leaves the participants alone; the tests ask whether the callback
// ran and with which states.
void record_follow(ko_call_ctx_t *, ko_call_state_t prev, ko_call_state_t next)
{
    g_followed.push_back({prev, next});
}

/* A zeroed context as a new call has it, with the fake clock and an
 * event recorder installed. */
class KoCallStateTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The parentheses matter: they value-initialise the structure, so its fields start at zero
        // and the call state is None.
        ctx_.reset(new ko_call_ctx_t());
        // Zero would read as an undefined result, so the starting result is set explicitly. Missed
        // can still be replaced, unlike Connected.
        ctx_->call_result = kCallResultMissed;
        ctx_->call_term_reason = KO_CALL_TERM_NONE;
        ctx_->call_setup_error_type = KO_CALL_SETUP_ERR_NONE;
        std::strcpy(ctx_->call_id, "abc");
        // The last member is the user pointer handed to the three fake functions. It points into
        // the fixture, so the clock has to be uninstalled in TearDown, before clock_ is destroyed.
        ko_call_clock_t clk = {&fake_stamp, &fake_freq, &fake_wall, &clock_};
        ko_call_set_clock(&clk);
        g_events.clear();
        g_followed.clear();
        ko_call_register_event_callback(&record_event, nullptr);
        ko_call_set_state_follow_callback(&record_follow);
    }
    void TearDown() override
    {
        // Taken down in the reverse order of installation, while the context and the fake clock
        // still exist.
        ko_call_set_state_follow_callback(nullptr);
        ko_call_register_event_callback(nullptr, nullptr);
        ko_call_set_clock(nullptr);
        EngineTest::TearDown();
    }

    std::unique_ptr<ko_call_ctx_t> ctx_;
    FakeClock clock_;
};

/* ---- state transitions --------------------------------------------- */

struct TransitionCase
{
    const char *name;
    ko_call_state_t from;
    ko_call_state_t to;
    pj_status_t status;
    ko_call_state_t after;
};

// Asking for the current state is ignored. An active call refuses to go back to AcceptSent or over
// to CallActiveElseWhere, yet it can be ended by going to None. The remaining rows show changes
// from other states that go through.
const TransitionCase kTransitions[] = {
    {"none_to_calling", kCallStateNone, kCallStateCalling, PJ_SUCCESS, kCallStateCalling},
    {"same_state_is_ignored", kCallStateCalling, kCallStateCalling, PJ_EIGNORED,
     kCallStateCalling},
    {"accept_received_to_active", kCallStateAcceptReceived, kCallStateCallActive, PJ_SUCCESS,
     kCallStateCallActive},
    {"active_twice", kCallStateCallActive, kCallStateCallActive, PJ_EIGNORED,
     kCallStateCallActive},
    {"active_back_to_accept_sent", kCallStateCallActive, kCallStateAcceptSent, PJ_EIGNORED,
     kCallStateCallActive},
    {"active_to_elsewhere", kCallStateCallActive, kCallStateCallActiveElseWhere, PJ_EIGNORED,
     kCallStateCallActive},
    {"active_to_none", kCallStateCallActive, kCallStateNone, PJ_SUCCESS, kCallStateNone},
    {"elsewhere_to_none", kCallStateCallActiveElseWhere, kCallStateNone, PJ_SUCCESS,
     kCallStateNone},
    {"received_to_rejoining", kCallStateReceivedCall, kCallStateRejoining, PJ_SUCCESS,
     kCallStateRejoining},
};

// The parameter comes in through WithParamInterface because the fixture already derives from the
// engine's test class; TestWithParam would add a second Test base. The later parameterised suites
// are built the same way.
class KoCallStateTransition : public KoCallStateTest,
                              public ::testing::WithParamInterface<TransitionCase>
{
};

// Uses the notifying variant, which changes the state and then announces it. The event must carry
// the new state in its snapshot and the old one beside it; for none_to_calling that is Calling
// with previous None.
TEST_P(KoCallStateTransition, AppliesTheRulesAndNotifiesOnlyOnChange)
{
    const TransitionCase &c = GetParam();
    ctx_->call_state = c.from;
    EXPECT_EQ(change_call_state_and_notify(ctx_.get(), c.to), c.status);
    EXPECT_EQ(ctx_->call_state, c.after);
    if (c.status == PJ_SUCCESS) {
        // Fatal, since the checks below index the first event.
        ASSERT_EQ(g_events.size(), 1u);
        EXPECT_EQ(g_events[0].event, KO_CALL_EVENT_CALL_STATE_CHANGED);
        EXPECT_EQ(g_events[0].snapshot_state, c.to);
        EXPECT_EQ(g_events[0].prev_state, c.from);
    } else {
        EXPECT_TRUE(g_events.empty()) << "a refused change must not be announced";
    }
}

// The row's name becomes part of the test's name. GoogleTest takes only letters, digits and
// underscores there, and names must be unique within the table.
INSTANTIATE_TEST_SUITE_P(Rules, KoCallStateTransition, ::testing::ValuesIn(kTransitions),
                         [](const auto &i) { return std::string(i.param.name); });

// A missing context is an invalid argument, distinct from the ignored status used for a valid
// context whose rules forbid the change. The null snapshot is not the cause, as other tests pass
// one and succeed.
TEST_F(KoCallStateTest, NullContextIsRefused)
{
    EXPECT_EQ(change_call_state(nullptr, kCallStateCalling, nullptr), PJ_EINVAL);
    EXPECT_EQ(set_call_result(nullptr, kCallResultConnected), PJ_EINVAL);
}

// The message has to name the state that was asked for, not the active state that is kept.
TEST_F(KoCallStateTest, RefusalAfterActiveIsLoggedWithTheRequestedState)
{
    ctx_->call_state = kCallStateCallActive;
    EXPECT_EQ(change_call_state(ctx_.get(), kCallStateAcceptSent, nullptr), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains(
        "change_call_state call is active, igore the request to set call state to AcceptSent"));
}

// The fixture's zeroed context supplies None as the old state and its call id is "abc", so the
// line shows that the old state is remembered until the change is logged.
TEST_F(KoCallStateTest, ChangeIsLoggedWithCallIdAndBothNames)
{
    EXPECT_EQ(change_call_state(ctx_.get(), kCallStateCalling, nullptr), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("change_call_state call id abc: [None -> Calling]"));
}

TEST_F(KoCallStateTest, SnapshotBufferGetsTheNewStateThenThePrevious)
{
    ctx_->call_state = kCallStateAcceptSent;
    // The snapshot is expected to show caller_status 1 although is_caller is 0, so the two must
    // not be taken for the same flag.
    ctx_->is_caller = 0;
    auto snap = std::make_unique<ko_call_state_change_info_t>();
    // A non-zero fill makes an unwritten field stand out: a zeroed buffer would let the duration
    // check below pass without anything having been stored.
    std::memset(snap.get(), 0xa5, sizeof(*snap));
    ASSERT_EQ(change_call_state(ctx_.get(), kCallStateCallActive, snap.get()), PJ_SUCCESS);
    EXPECT_EQ(snap->info.call_state, kCallStateCallActive);
    EXPECT_EQ(snap->prev_call_state, kCallStateAcceptSent);
    EXPECT_STREQ(snap->info.call_id, "abc");
    EXPECT_EQ(snap->info.caller_status, 1u);
    /* Taken after the stamps, so the active time is already there. */
    EXPECT_EQ(snap->info.call_active_time.sec, 1700000000);
    EXPECT_EQ(snap->info.call_active_time.msec, 250);
    // The fake stamp does not move between activation and snapshot, so no time has passed.
    EXPECT_EQ(snap->info.call_duration, 0);
}

/* ---- what becoming active stamps ----------------------------------- */

struct ActivationCase
{
    const char *name;
    pj_uint64_t video_start;    /* before activation */
    pj_uint64_t video_after;    /* expected after */
};

/* The clock reads 5,000,000 at activation. */
const ActivationCase kActivations[] = {
    {"video_off_stays_off", 0, 0},
    {"earlier_video_moves_to_activation", 1000000, 5000000},
    {"later_video_keeps_its_start", 6000000, 6000000},
};

class KoCallStateActivation : public KoCallStateTest,
                              public ::testing::WithParamInterface<ActivationCase>
{
};

TEST_P(KoCallStateActivation, StampsTimesAndMovesVideoStart)
{
    const ActivationCase &c = GetParam();
    ctx_->call_state = kCallStateAcceptReceived;
    ctx_->video_start_stamp = c.video_start;
    // A stale stamp and a set flag go in first, so the test sees the stamp overwritten and the
    // flag cleared; on a zeroed context the flag check would prove nothing.
    ctx_->stats_active_stamp = 42;
    ctx_->ip_version_switch_tried = 1;
    ASSERT_EQ(change_call_state(ctx_.get(), kCallStateCallActive, nullptr), PJ_SUCCESS);
    EXPECT_EQ(ctx_->active_stamp, 5000000u);
    EXPECT_EQ(ctx_->stats_active_stamp, 5000000u);
    EXPECT_EQ(ctx_->video_start_stamp, c.video_after);
    EXPECT_EQ(ctx_->ip_version_switch_tried, 0);
    // The context keeps seconds and milliseconds packed in one value, so it has to be unpacked
    // before it is compared.
    ko_call_wall_time_t w = ko_call_wall_time_unpack(ctx_->call_active_time);
    EXPECT_EQ(w.sec, 1700000000);
    EXPECT_EQ(w.msec, 250);
}

INSTANTIATE_TEST_SUITE_P(Stamps, KoCallStateActivation, ::testing::ValuesIn(kActivations),
                         [](const auto &i) { return std::string(i.param.name); });

// The values 7 and 9 differ from anything the fake clock returns, so a second stamping on the way
// out would show. The moment of activation must outlast the end of the active state.
TEST_F(KoCallStateTest, LeavingActiveStampsNothing)
{
    ctx_->call_state = kCallStateCallActive;
    ctx_->active_stamp = 7;
    ctx_->call_active_time = 9;
    ASSERT_EQ(change_call_state(ctx_.get(), kCallStateNone, nullptr), PJ_SUCCESS);
    EXPECT_EQ(ctx_->active_stamp, 7u);
    EXPECT_EQ(ctx_->call_active_time, 9u);
}

/* ---- participants follow one-to-one calls only --------------------- */

struct FollowCase
{
    const char *name;
    ko_call_state_t from;
    pj_uint32_t is_group_call;
    pj_int32_t created_on_server;
    bool follows;
};

// Each of the last three rows differs from the first in a single input, so each one shows that its
// condition alone is enough to stop the participants from following.
const FollowCase kFollows[] = {
    {"one_to_one", kCallStateCalling, 0, 0, true},
    {"group_call", kCallStateCalling, 1, 0, false},
    {"group_created_on_server", kCallStateCalling, 0, 1, false},
    {"coming_from_elsewhere", kCallStateCallActiveElseWhere, 0, 0, false},
};

class KoCallStateFollow : public KoCallStateTest,
                          public ::testing::WithParamInterface<FollowCase>
{
};

// The call itself changes state in each row; only the follow callback depends on the kind of call
// and on the old state. When it runs, it runs once and gets the state before and after the change.
TEST_P(KoCallStateFollow, ParticipantsFollowOnlyWhereTheyShould)
{
    const FollowCase &c = GetParam();
    ctx_->call_state = c.from;
    ctx_->is_group_call = c.is_group_call;
    ctx_->is_group_call_created_on_server = c.created_on_server;
    ASSERT_EQ(change_call_state(ctx_.get(), kCallStateNone, nullptr), PJ_SUCCESS);
    ASSERT_EQ(g_followed.size(), c.follows ? 1u : 0u);
    if (c.follows) {
        EXPECT_EQ(g_followed[0].prev, c.from);
        EXPECT_EQ(g_followed[0].next, kCallStateNone);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, KoCallStateFollow, ::testing::ValuesIn(kFollows),
                         [](const auto &i) { return std::string(i.param.name); });

/* ---- result precedence --------------------------------------------- */

struct ResultCase
{
    const char *name;
    ko_call_result_t current;
    ko_call_result_t next;
    pj_status_t status;
    ko_call_result_t after;
};

// Missed and SetupError give way to the new result. Connected gives way only to the three results
// in the last rows and is kept against the others tried, including Connected itself, which is
// reported as ignored rather than as success.
const ResultCase kResults[] = {
    {"missed_to_connected", kCallResultMissed, kCallResultConnected, PJ_SUCCESS,
     kCallResultConnected},
    {"setup_error_to_busy", kCallResultSetupError, kCallResultPeerBusy, PJ_SUCCESS,
     kCallResultPeerBusy},
    {"connected_keeps_against_rejected", kCallResultConnected, kCallResultRejectedByUser,
     PJ_EIGNORED, kCallResultConnected},
    {"connected_keeps_against_setup_error", kCallResultConnected, kCallResultSetupError,
     PJ_EIGNORED, kCallResultConnected},
    {"connected_keeps_against_connected", kCallResultConnected, kCallResultConnected,
     PJ_EIGNORED, kCallResultConnected},
    {"connected_to_peer_setup_error", kCallResultConnected, kCallResultPeerSetupError,
     PJ_SUCCESS, kCallResultPeerSetupError},
    {"connected_to_accepted_elsewhere", kCallResultConnected, kCallResultAcceptedElsewhere,
     PJ_SUCCESS, kCallResultAcceptedElsewhere},
    {"connected_to_rejected_elsewhere", kCallResultConnected, kCallResultRejectedElsewhere,
     PJ_SUCCESS, kCallResultRejectedElsewhere},
};

class KoCallResultPrecedence : public KoCallStateTest,
                               public ::testing::WithParamInterface<ResultCase>
{
};

TEST_P(KoCallResultPrecedence, ConnectedYieldsOnlyToTheAllowedResults)
{
    const ResultCase &c = GetParam();
    ctx_->call_result = c.current;
    EXPECT_EQ(set_call_result(ctx_.get(), c.next), c.status);
    EXPECT_EQ(ctx_->call_result, c.after);
}

INSTANTIATE_TEST_SUITE_P(Precedence, KoCallResultPrecedence, ::testing::ValuesIn(kResults),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoCallStateTest, SkippedResultIsLoggedWithBothNames)
{
    ctx_->call_result = kCallResultConnected;
    EXPECT_EQ(set_call_result(ctx_.get(), kCallResultRejectedByUser), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains(
        "set_call_result skip setting result to RejectedByUser (current result Connected)"));
    // The refusal above left the result at Connected, so this second call also starts from there
    // and shows the log line of a replacement that is allowed.
    EXPECT_EQ(set_call_result(ctx_.get(), kCallResultAcceptedElsewhere), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("set_call_result setting result to AcceptedElsewhere"));
}

/* ---- reject and terminate reasons ---------------------------------- */

struct RejectCase
{
    const char *name;
    const char *reason;
    ko_call_result_t result;
    int setup_error;
};

/* Starting from Missed with a sound-port failure already recorded. */
const RejectCase kRejects[] = {
    {"busy", "busy", kCallResultPeerBusy, KO_CALL_SETUP_ERR_SOUND_PORT},
    {"uncallable", "uncallable", kCallResultRejectedByServer, KO_CALL_SETUP_ERR_SOUND_PORT},
    {"empty_is_the_user", "", kCallResultRejectedByUser, KO_CALL_SETUP_ERR_SOUND_PORT},
    {"enc", "enc", kCallResultRejectedE2E, KO_CALL_SETUP_ERR_SOUND_PORT},
    {"tos", "tos", kCallResultRejectedTOS, KO_CALL_SETUP_ERR_SOUND_PORT},
    {"unavailable", "unavailable", kCallResultRejectedUnavailable,
     KO_CALL_SETUP_ERR_SOUND_PORT},
    /* The peer's diagnosis replaces an earlier setup error type. */
    {"srtp_key_exchange", "incompatible-srtp-key-exchange", kCallResultSetupError,
     KO_CALL_SETUP_ERR_SRTP_KEY_EXCHANGE},
    {"srtp_key_generation", "srtp-key-generation-error", kCallResultSetupError,
     KO_CALL_SETUP_ERR_SRTP_KEY_GENERATION},
    {"audio_caps", "unsupported-audio-caps", kCallResultSetupError,
     KO_CALL_SETUP_ERR_AUDIO_CAPS},
    {"case_matters", "TOS", kCallResultMissed, KO_CALL_SETUP_ERR_SOUND_PORT},
    {"prefix_is_not_enough", "busy-now", kCallResultMissed, KO_CALL_SETUP_ERR_SOUND_PORT},
    {"unknown", "whatever", kCallResultMissed, KO_CALL_SETUP_ERR_SOUND_PORT},
};

class KoCallRejectReason : public KoCallStateTest,
                           public ::testing::WithParamInterface<RejectCase>
{
};

// The sound-port error is planted first, so a row can tell an error type that was left alone from
// one that was reset or replaced. "busy" changes the result and keeps the planted type, while
// "unsupported-audio-caps" changes both. "TOS" and "busy-now" change neither, as the comparison
// covers the whole text and its case.
TEST_P(KoCallRejectReason, MapsExactTextToResult)
{
    const RejectCase &c = GetParam();
    ctx_->call_setup_error_type = KO_CALL_SETUP_ERR_SOUND_PORT;
    set_call_result_from_reject_reason(ctx_.get(), c.reason);
    EXPECT_EQ(ctx_->call_result, c.result);
    EXPECT_EQ(ctx_->call_setup_error_type, c.setup_error);
}

INSTANTIATE_TEST_SUITE_P(Reasons, KoCallRejectReason, ::testing::ValuesIn(kRejects),
                         [](const auto &i) { return std::string(i.param.name); });

// Covers a null text and a null context for both functions. The calls with a null context have
// nothing to inspect, so simply returning is what they are tested for.
TEST_F(KoCallStateTest, MissingReasonTextChangesNothing)
{
    set_call_result_from_reject_reason(ctx_.get(), nullptr);
    set_call_result_from_terminate_reason(ctx_.get(), nullptr);
    set_call_result_from_reject_reason(nullptr, "busy");
    set_call_result_from_terminate_reason(nullptr, "setup_failed");
    EXPECT_EQ(ctx_->call_result, kCallResultMissed);
    EXPECT_EQ(ctx_->call_setup_error_type, KO_CALL_SETUP_ERR_NONE);
}

// The caller flag, state, result and termination reason before the call, followed by the result,
// setup error type and termination reason expected after it.
struct TerminateCase
{
    const char *name;
    const char *reason;
    pj_uint32_t is_caller;
    ko_call_state_t state;
    ko_call_result_t before;
    pj_int32_t term_before;
    ko_call_result_t result;
    int setup_error;
    pj_int32_t term_after;
};

// The same text can act differently by role and state. relay_bind_failed is a setup error for a
// caller in Calling and for a callee that has sent its accept; a callee still in ReceivedCall
// keeps Missed, and an active call keeps Connected. Apart from setup_failed, ending an active call
// records that the peer ended it, but only if no termination reason is there yet: the earlier
// packet timeout survives.
const TerminateCase kTerminates[] = {
    {"relay_bind_failed_caller", "relay_bind_failed", 1, kCallStateCalling, kCallResultMissed,
     KO_CALL_TERM_NONE, kCallResultSetupError, KO_CALL_SETUP_ERR_PEER_RELAY_BIND,
     KO_CALL_TERM_NONE},
    {"relay_bind_failed_callee_accepted", "relay_bind_failed", 0, kCallStateAcceptSent,
     kCallResultMissed, KO_CALL_TERM_NONE, kCallResultSetupError,
     KO_CALL_SETUP_ERR_PEER_RELAY_BIND, KO_CALL_TERM_NONE},
    {"relay_bind_failed_callee_ringing", "relay_bind_failed", 0, kCallStateReceivedCall,
     kCallResultMissed, KO_CALL_TERM_NONE, kCallResultMissed, KO_CALL_SETUP_ERR_NONE,
     KO_CALL_TERM_NONE},
    {"relay_bind_failed_active_callee", "relay_bind_failed", 0, kCallStateCallActive,
     kCallResultConnected, KO_CALL_TERM_NONE, kCallResultConnected, KO_CALL_SETUP_ERR_NONE,
     KO_CALL_TERM_PEER_END},
    /* setup_failed overrides even a connected result and never marks the
     * peer as having ended an active call. */
    {"setup_failed_active", "setup_failed", 0, kCallStateCallActive, kCallResultConnected,
     KO_CALL_TERM_NONE, kCallResultPeerSetupError, KO_CALL_SETUP_ERR_PEER_SETUP,
     KO_CALL_TERM_NONE},
    {"accepted_elsewhere", "accepted_elsewhere", 0, kCallStateReceivedCall,
     kCallResultMissed, KO_CALL_TERM_NONE, kCallResultAcceptedElsewhere,
     KO_CALL_SETUP_ERR_NONE, KO_CALL_TERM_NONE},
    {"rejected_elsewhere_connected", "rejected_elsewhere", 0, kCallStateCallActive,
     kCallResultConnected, KO_CALL_TERM_NONE, kCallResultRejectedElsewhere,
     KO_CALL_SETUP_ERR_NONE, KO_CALL_TERM_PEER_END},
    {"plain_end_active", "", 1, kCallStateCallActive, kCallResultConnected,
     KO_CALL_TERM_NONE, kCallResultConnected, KO_CALL_SETUP_ERR_NONE, KO_CALL_TERM_PEER_END},
    {"earlier_reason_kept", "", 1, kCallStateCallActive, kCallResultConnected,
     KO_CALL_TERM_PACKET_TIMEOUT, kCallResultConnected, KO_CALL_SETUP_ERR_NONE,
     KO_CALL_TERM_PACKET_TIMEOUT},
    {"not_active_no_reason", "", 1, kCallStateAcceptReceived, kCallResultMissed,
     KO_CALL_TERM_NONE, kCallResultMissed, KO_CALL_SETUP_ERR_NONE, KO_CALL_TERM_NONE},
};

class KoCallTerminateReason : public KoCallStateTest,
                              public ::testing::WithParamInterface<TerminateCase>
{
};

// The result, the setup error type and the termination reason are checked together because one
// text may change some of them and not others. The setup error type starts at none from SetUp, so
// none in a row means it was not touched.
TEST_P(KoCallTerminateReason, MapsReasonToResultAndTermReason)
{
    const TerminateCase &c = GetParam();
    ctx_->is_caller = c.is_caller;
    ctx_->call_state = c.state;
    ctx_->call_result = c.before;
    ctx_->call_term_reason = c.term_before;
    set_call_result_from_terminate_reason(ctx_.get(), c.reason);
    EXPECT_EQ(ctx_->call_result, c.result);
    EXPECT_EQ(ctx_->call_setup_error_type, c.setup_error);
    EXPECT_EQ(ctx_->call_term_reason, c.term_after);
}

INSTANTIATE_TEST_SUITE_P(Reasons, KoCallTerminateReason, ::testing::ValuesIn(kTerminates),
                         [](const auto &i) { return std::string(i.param.name); });

/* ---- names and the call-log mapping -------------------------------- */

struct NameCase
{
    int value;
    const char *name;
};

// The last three rows are the first number past the known states, a negative one and the largest
// int. A table lookup needs a check at both ends to return the fallback text for them.
TEST(KoCallStateNames, EveryStateAndUnknownValues)
{
    const NameCase cases[] = {
        {0, "None"},
        {1, "Calling"},
        {2, "PreacceptReceived"},
        {3, "ReceivedCall"},
        {4, "AcceptSent"},
        {5, "AcceptReceived"},
        {6, "CallActive"},
        {7, "CallActiveElseWhere"},
        {8, "ReceivedCallWithoutOffer"},
        {9, "Rejoining"},
        {10, "UNKNOWN CALL STATE"},
        {-1, "UNKNOWN CALL STATE"},
        {0x7fffffff, "UNKNOWN CALL STATE"},
    };
    for (const NameCase &c : cases)
        EXPECT_STREQ(ko_call_state_name(c.value), c.name) << c.value;
}

// One result number with its name and its call-log number. Keeping the two in one row makes a new
// result need both.
struct ResultRow
{
    int result;
    const char *name;
    int log_result;
};

// The numbering has a hole: 21 lies between known results yet is undefined, so a range check alone
// is not enough. Undefined values map to log result 0. Several results share one log result, so
// the mapping cannot be reversed: PeerBusy and MissedNoReceipt both become 2, which the next table
// names kCallLogMissed.
TEST(KoCallResultNames, NamesAndCallLogResultsOfEveryValue)
{
    const ResultRow rows[] = {
        {-1, "Undefined", 0},
        {0, "Undefined", 0},
        {1, "Connected", 5},
        {2, "RejectedByUser", 4},
        {3, "RejectedByServer", 3},
        {4, "Missed", 2},
        {5, "PeerBusy", 2},
        {6, "SetupError", 3},
        {7, "ServerNack", 3},
        {8, "CallOfferAckNotReceived", 3},
        {9, "MissedNoReceipt", 2},
        {10, "AcceptedButNotConnected", 3},
        {11, "CanceledCellularInProgress", 1},
        {12, "CanceledAirplaneModeOn", 1},
        {13, "CanceledNoNetwork", 1},
        {14, "CallOfferAckCorrupt", 1},
        {15, "RejectedTOS", 3},
        {16, "RejectedE2E", 3},
        {17, "RejectedUnavailable", 3},
        {18, "CanceledCallOfferNotSent", 1},
        {19, "PeerSetupError", 3},
        {20, "CallActiveElseWhere", 5},
        {21, "Undefined", 0},
        {22, "AcceptedElsewhere", 6},
        {23, "RejectedElsewhere", 4},
        {24, "Undefined", 0},
        {1000, "Undefined", 0},
    };
    for (const ResultRow &r : rows) {
        EXPECT_STREQ(call_result_name(r.result), r.name) << r.result;
        EXPECT_EQ(ko_call_result_to_call_log_result(r.result), r.log_result) << r.result;
    }
}

// The known values run from 0 to 6 without a gap. The fallback text differs from the one for call
// states, and 0 has a name of its own instead of the fallback.
TEST(KoCallLogResultNames, EveryLogResultAndUnknownValues)
{
    const NameCase cases[] = {
        {0, "kCallLogInvalid"},
        {1, "kCallLogCanceled"},
        {2, "kCallLogMissed"},
        {3, "kCallLogUnavailable"},
        {4, "kCallLogRejected"},
        {5, "kCallLogConnected"},
        {6, "kCallLogAcceptedElsewhere"},
        {7, "UNKNOWN CALL LOG RESULT TYPE"},
        {-1, "UNKNOWN CALL LOG RESULT TYPE"},
    };
    for (const NameCase &c : cases)
        EXPECT_STREQ(ko_call_log_result_name(c.value), c.name) << c.value;
}

TEST(KoCallLogResult, ParticipantStates)
{
    /* invalid, connected, outgoing, receipt, rejected, terminated, timedout,
     * creating, invisible, visible, cancel_offer, invited, out of range */
    const int expected[] = {3, 5, 2, 2, 4, 2, 2, 2, 2, 2, 2, 2, 2};
    // The index is the participant state, so the order of the array is what is tested: state 1
    // gives 5, connected, and state 4 gives 4, rejected. The last index, 12, is already past the
    // known states and falls back to missed.
    for (int state = 0; state < (int)PJ_ARRAY_SIZE(expected); ++state)
        EXPECT_EQ(participant_call_log_result(state), expected[state]) << state;
    EXPECT_EQ(participant_call_log_result(-1), kCallLogMissed);
}

/* ---- the clock helpers --------------------------------------------- */

TEST_F(KoCallStateTest, StampDifferenceUsesTheClockFrequency)
{
    EXPECT_EQ(ko_call_stamp_diff_ms(1000000, 16000000), 1500u);
    EXPECT_EQ(ko_call_stamp_diff_ms(16000000, 1000000), 0u) << "backwards is not negative";
    EXPECT_EQ(ko_call_stamp_diff_ms(0, 9999), 0u) << "below one millisecond";
    EXPECT_EQ(ko_call_stamp_diff_ms(0, 10000), 1u) << "exactly one millisecond";
    /* A counter near its top must not overflow the conversion. */
    const pj_uint64_t big = 0xffffffffffff0000ull;
    // Multiplying the ticks by 1,000 first would exceed 64 bits. The expected value converts whole
    // seconds and the remainder apart: 1,844,674,407,370 s and 9,486,080 ticks, which give
    // 1,844,674,407,370,948 ms.
    EXPECT_EQ(ko_call_stamp_diff_ms(0, big), big / 10000000 * 1000 + (big % 10000000) / 10000);
}

// 1,500 ms add 15,000,000 ticks to 1,000,000. Reading back is exact because a whole number of
// milliseconds is a whole number of ticks at this frequency, even from an odd start such as 7. A
// full day is 864,000,000,000 ticks, more than 32 bits can hold.
TEST_F(KoCallStateTest, StampPlusMillisecondsReadsBackTheSameMilliseconds)
{
    EXPECT_EQ(ko_call_stamp_add_ms(1000000, 1500), 16000000u);
    EXPECT_EQ(ko_call_stamp_add_ms(1000000, 0), 1000000u);
    for (pj_uint64_t ms : {1ull, 999ull, 3000ull, 86400000ull})
        EXPECT_EQ(ko_call_stamp_diff_ms(7, ko_call_stamp_add_ms(7, ms)), ms) << ms;
}

// 999 is the largest millisecond part a normalised time can have, so it must not spill into the
// seconds. Only the round trip is checked, which leaves the layout of the packed value to the two
// helpers.
TEST(KoCallWallTime, PacksSecondsThenMilliseconds)
{
    pj_time_val tv = {1700000123, 999};
    ko_call_wall_time_t w = ko_call_wall_time_unpack(ko_call_wall_time_pack(&tv));
    EXPECT_EQ(w.sec, 1700000123);
    EXPECT_EQ(w.msec, 999);
}

} // namespace
