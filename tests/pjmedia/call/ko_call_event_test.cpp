/*
 * Checks the names of call events and what posting an event does to the call context and to the
 * application callback. The name tests compare a full table with ko_call_event_name. The posting
 * tests share a fixture that registers record_event, which stores what it receives in g_events and
 * answers with g_return. Two table-driven suites set up the context, post one event, and then
 * compare the result, setup error type and end reason, or the result that follows from a state
 * snapshot. Every test needs the fixture's SetUp first, as it empties the shared globals and
 * registers the callback.
 */
#include "ko_test.h"

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/call/ko_call_state.h>

#include <pj/errno.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

/* ---- texts ---------------------------------------------------------- */

struct EventText
{
    int id;
    const char *text;
};

/* Every id with its text, in order. */
const EventText kEventTexts[] = {
    {0, "EVENT: Undefined event"},
    {1, "EVENT: Call offer sent"},
    {2, "EVENT: Call offer received"},
    {3, "EVENT: Call offer ack received"},
    {4, "EVENT: Call offer nack received"},
    {5, "EVENT: Call offer receipt received"},
    {6, "EVENT: Call accept failed"},
    {7, "EVENT: Call accept sent"},
    {8, "EVENT: Call accept received"},
    {9, "EVENT: Call preaccept received"},
    {10, "EVENT: Call terminate received"},
    {11, "EVENT: Call reject received"},
    {12, "EVENT: Call offer resent"},
    {13, "EVENT: Audio stream started"},
    {14, "EVENT: P2P negotiation success"},
    {15, "EVENT: Relay create success"},
    {16, "EVENT: Call state changed"},
    {17, "EVENT: P2P negotiation failed"},
    {18, "EVENT: Media stream error"},
    {19, "EVENT: Audio init error"},
    {20, "EVENT: No available audio record sampling rate"},
    {21, "EVENT: Call offer send failed"},
    {22, "EVENT: Processing call offer failed"},
    {23, "EVENT: Call accept send failed"},
    {24, "EVENT: Processing call preaccept failed"},
    {25, "EVENT: Processing call accept failed"},
    {26, "EVENT: About to create sound port"},
    {27, "EVENT: Sound port create failed"},
    {28, "EVENT: Transport cand addr send failed"},
    {29, "EVENT: P2P transport create failed"},
    {30, "EVENT: P2P transp media create failed"},
    {31, "EVENT: P2P transport start failed"},
    {32, "EVENT: P2P transport restart success"},
    {33, "EVENT: Relay info missing or invalid"},
    {34, "EVENT: Gathering host candidates failed"},
    {35, "EVENT: Media stream start error"},
    {36, "EVENT: Relay latency info send failed"},
    {37, "EVENT: Relay election send failed"},
    {38, "EVENT: Call is ending"},
    {39, "EVENT: Call capture buffer is filled"},
    {40, "EVENT: Call capture finished"},
    {41, "EVENT: Timeout when receiving packets"},
    {42, "EVENT: Timeout when sending packets"},
    {43, "EVENT: Receive traffic started"},
    {44, "EVENT: Receive traffic stopped"},
    {45, "EVENT: RTCP packet received"},
    {46, "EVENT: RTCP Bye received"},
    {47, "EVENT: Relay binds failed"},
    {48, "EVENT: Sound port created"},
    {49, "EVENT: Audio driver restart"},
    {50, "EVENT: Echo"},
    {51, "EVENT: Self Video state changed"},
    {52, "EVENT: Peer Video state changed"},
    {53, "EVENT: Video port created"},
    {54, "EVENT: Video port create failed"},
    {55, "EVENT: Video decode started"},
    {56, "EVENT: Video render started"},
    {57, "EVENT: Video capture started"},
    {58, "EVENT: Video preview failed"},
    {59, "EVENT: Video preview ready"},
    {60, "EVENT: Video preview minimized"},
    {61, "EVENT: Video stream create error"},
    {62, "EVENT: Video render format changed"},
    {63, "EVENT: Video codec mismatch"},
    {64, "EVENT: Video decode paused"},
    {65, "EVENT: Video decode resumed"},
    {66, "EVENT: Video Encode Fatal Error"},
    {67, "EVENT: Video Decode Fatal Error"},
    {68, "EVENT: Battery level low"},
    {69, "EVENT: Peer battery level low"},
    {70, "EVENT: Group info changed"},
    {71, "EVENT: Field stats ready"},
    {72, "EVENT: Call waiting state changed"},
    {73, "EVENT: Mute state changed"},
    {74, "EVENT: Interruption state changed"},
    {75, "EVENT: Incoming traffic state for peer changed"},
    {76, "EVENT: Processing call accept receipt failed"},
    {77, "EVENT: Group Participant Left"},
    {78, "EVENT: Request to change audio route"},
    {79, "EVENT: Handle accept ack failed"},
    {80, "EVENT: Call missed by the user"},
    {81, "EVENT: Weak WiFi switched to cellular"},
    {82, "EVENT: Auto connected to call"},
    {83, "EVENT: Call Rejected Decryption Failure"},
    {84, "EVENT: Peer display orientation changed"},
    {85, "EVENT: Handle offer ack failed"},
    {86, "EVENT: Pending call auto rejected"},
    {87, "EVENT: File descriptor leak detected"},
    {88, "EVENT: Restart camera"},
    {89, "EVENT: Audio test replay finished"},
    {90, "EVENT: Sync devices"},
    {91, "EVENT: Video codec state changed"},
    {92, "EVENT: Call Fatal"},
    {93, "EVENT: Update joinable call log"},
    {94, "EVENT: Lobby nack received"},
    {95, "EVENT: Play call tone"},
};

TEST(KoCallEventName, EveryEventHasItsText)
{
    // Ties the table to the enum: ids 0 to 95 make 96 rows, so an event added without a row here
    // fails before the loop starts.
    ASSERT_EQ(PJ_ARRAY_SIZE(kEventTexts), (size_t)KO_CALL_EVENT_COUNT);
    for (const EventText &e : kEventTexts)
        EXPECT_STREQ(ko_call_event_name(e.id), e.text) << e.id;
}

TEST(KoCallEventName, IdsOutsideTheTableAreUnknown)
{
    // -1 and 96 lie directly beside the valid range 0 to 95; the two extremes catch an index that
    // is narrowed or compared with the wrong sign.
    for (int id : {-1, 96, 97, 134, 0x7fffffff, INT32_MIN})
        EXPECT_STREQ(ko_call_event_name(id), "UNKNOWN EVENT") << id;
}

/* ---- the poster ----------------------------------------------------- */

struct Recorded
{
    int event;
    void *user_data;
    // The raw pointer as received. What it points to is not copied, so tests compare the address
    // or the number it carries and the payload must outlive the check.
    void *data;
};

// Global because the callback is a plain function and leaves user_data free to be checked as an
// opaque value. SetUp resets both globals, so nothing carries over from one test to the next.
std::vector<Recorded> g_events;
int g_return = 0;

int record_event(int event, void *user_data, void *data)
{
    g_events.push_back({event, user_data, data});
    return g_return;
}

// Records nothing and answers with a value that differs from the default g_return of 0, so a test
// can tell which callback ran.
int other_callback(int, void *, void *) { return -7; }

// Gives each test its own context in the state of a fresh call, with the recording callback
// registered and &user_ as its user data.
class KoCallEventTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The parentheses value-initialise the context, so a test starts from defined fields and
        // not from leftover memory.
        ctx_.reset(new ko_call_ctx_t());
        /* As a new call starts. */
        ctx_->call_result = kCallResultMissed;
        ctx_->call_term_reason = KO_CALL_TERM_NONE;
        ctx_->call_setup_error_type = KO_CALL_SETUP_ERR_NONE;
        g_events.clear();
        g_return = 0;
        // Comes after the globals are reset, so the first recorded event belongs to the test
        // itself.
        ko_call_register_event_callback(&record_event, &user_);
    }
    void TearDown() override
    {
        // The registration takes no context and would outlast the fixture, leaving a pointer to
        // the destroyed user_ behind. It is cleared before the base class tears down.
        ko_call_register_event_callback(nullptr, nullptr);
        EngineTest::TearDown();
    }

    std::unique_ptr<ko_call_ctx_t> ctx_;
    // Only its address matters: it is the user data that the callback must get back unchanged.
    int user_ = 0;
};

TEST_F(KoCallEventTest, CallbackGetsIdUserDataAndDataAndItsValueComesBack)
{
    int payload = 3;
    // An unusual value, so a poster that returned a fixed status in place of the callback's answer
    // would fail.
    g_return = 1234;
    EXPECT_EQ(post_app_event_with_data(ctx_.get(), KO_CALL_EVENT_MUTE_STATE_CHANGED, &payload),
              1234);
    // The variant without data must go through the same callback, and hands it a null data
    // pointer.
    EXPECT_EQ(post_app_event(ctx_.get(), KO_CALL_EVENT_OFFER_SENT), 1234);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].event, KO_CALL_EVENT_MUTE_STATE_CHANGED);
    EXPECT_EQ(g_events[0].user_data, &user_);
    EXPECT_EQ(g_events[0].data, &payload);
    EXPECT_EQ(g_events[1].event, KO_CALL_EVENT_OFFER_SENT);
    EXPECT_EQ(g_events[1].data, nullptr);
}

TEST_F(KoCallEventTest, SmallNumbersTravelAsTheDataPointer)
{
    // The number 1 is cast into the pointer itself, so for such events a callback has to cast it
    // back and must not dereference it.
    post_app_event_with_data(ctx_.get(), KO_CALL_EVENT_PLAY_CALL_TONE, (void *)(intptr_t)1);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ((intptr_t)g_events[0].data, 1);
}

TEST_F(KoCallEventTest, RegisteringAgainReplacesCallbackAndUserData)
{
    // The second registration takes effect without clearing the first. The answer -7 and the empty
    // g_events together show that record_event is no longer called.
    ko_call_register_event_callback(&other_callback, nullptr);
    EXPECT_EQ(post_app_event(ctx_.get(), KO_CALL_EVENT_OFFER_SENT), -7);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(KoCallEventTest, WithoutCallbackTheEventIsLoggedAndBooksAreStillKept)
{
    // The user data stays non-null, so it is the missing function alone that selects the logging
    // path.
    ko_call_register_event_callback(nullptr, &user_);
    // With no callback to answer, the poster returns 0. The context still moves from missed to
    // setup error, so the bookkeeping does not depend on a listener.
    EXPECT_EQ(post_app_event(ctx_.get(), KO_CALL_EVENT_SOUND_PORT_CREATE_FAILED), 0);
    EXPECT_TRUE(log_.contains("Error: event type: 27, no event callback"));
    EXPECT_EQ(ctx_->call_result, kCallResultSetupError);
    EXPECT_EQ(ctx_->call_setup_error_type, KO_CALL_SETUP_ERR_SOUND_PORT);
}

TEST_F(KoCallEventTest, NoContextStillReachesTheApplication)
{
    // An audio init error would normally write the result, the setup error type and the end
    // reason, which makes it a good probe for a missing null check on the context.
    EXPECT_EQ(post_app_event(nullptr, KO_CALL_EVENT_AUDIO_INIT_ERROR), 0);
    ASSERT_EQ(g_events.size(), 1u);
}

/* ---- bookkeeping ---------------------------------------------------- */

struct BookCase
{
    // Also becomes the test name, so it must be unique in the table and made of letters, digits
    // and underscores.
    const char *name;
    int event;
    // The context's state when the event is posted. Some events count only in certain states: a TX
    // timeout sets the packet timeout reason in an active call but changes nothing while calling.
    ko_call_state_t state;
    ko_call_result_t result_before;
    // Rows that expect no change often use 1 here and in term_before, simply as a value that must
    // come back as it was.
    int setup_before;
    int term_before;
    ko_call_result_t result_after;
    int setup_after;
    // An event may replace the reason or keep it: RTCP Bye turns 1 into KO_CALL_TERM_PEER_END, but
    // leaves KO_CALL_TERM_LOCAL_END as it is.
    int term_after;
};

// Builds the row's name and its event constant from one word: FIRST_FAILURE(ACCEPT_FAILED, 2)
// gives "ACCEPT_FAILED" and KO_CALL_EVENT_ACCEPT_FAILED. The type is written as a number in the
// rows below, so renumbering the setup error constants makes them fail.
#define FIRST_FAILURE(ev, type)                                                            \
    {#ev, KO_CALL_EVENT_##ev, kCallStateCalling, kCallResultMissed, KO_CALL_SETUP_ERR_NONE, \
     KO_CALL_TERM_NONE, kCallResultSetupError, type, KO_CALL_TERM_NONE}

// Several events appear twice, once where they change the books and once where they must not, so a
// dropped state check or a lost first-failure rule fails a row of its own.
const BookCase kBooks[] = {
    /* Each failure event, as the first failure of a call. */
    FIRST_FAILURE(ACCEPT_FAILED, 2),
    FIRST_FAILURE(MEDIA_STREAM_ERROR, 3),
    FIRST_FAILURE(MEDIA_STREAM_START_ERROR, 4),
    FIRST_FAILURE(PROCESS_OFFER_FAILED, 6),
    FIRST_FAILURE(PROCESS_ACCEPT_FAILED, 7),
    FIRST_FAILURE(SOUND_PORT_CREATE_FAILED, 8),
    FIRST_FAILURE(P2P_TRANSPORT_CREATE_FAILED, 9),
    FIRST_FAILURE(P2P_MEDIA_CREATE_FAILED, 10),
    FIRST_FAILURE(P2P_TRANSPORT_START_FAILED, 14),
    FIRST_FAILURE(RELAY_BINDS_FAILED, 15),
    FIRST_FAILURE(NO_SAMPLING_RATE, 16),
    FIRST_FAILURE(VIDEO_PREVIEW_FAILED, 18),
    FIRST_FAILURE(VIDEO_PORT_CREATE_FAILED, 25),
    FIRST_FAILURE(PROCESS_PREACCEPT_FAILED, 27),
    /* The audio init error also records why the call ends. */
    {"audio_init_first", KO_CALL_EVENT_AUDIO_INIT_ERROR, kCallStateCalling, kCallResultMissed,
     KO_CALL_SETUP_ERR_NONE, KO_CALL_TERM_NONE, kCallResultSetupError,
     KO_CALL_SETUP_ERR_AUDIO_INIT, KO_CALL_TERM_AUDIO_INIT},
    /* A later failure keeps the first type and leaves the reason alone. */
    {"audio_init_after_sound_port", KO_CALL_EVENT_AUDIO_INIT_ERROR, kCallStateCalling,
     kCallResultSetupError, KO_CALL_SETUP_ERR_SOUND_PORT, KO_CALL_TERM_NONE,
     kCallResultSetupError, KO_CALL_SETUP_ERR_SOUND_PORT, KO_CALL_TERM_NONE},
    /* A connected call keeps its result, but the failure type is noted. */
    {"failure_after_connected", KO_CALL_EVENT_VIDEO_PORT_CREATE_FAILED, kCallStateCallActive,
     kCallResultConnected, KO_CALL_SETUP_ERR_NONE, KO_CALL_TERM_NONE, kCallResultConnected,
     KO_CALL_SETUP_ERR_VIDEO_PORT, KO_CALL_TERM_NONE},
    {"offer_nack_before_active", KO_CALL_EVENT_OFFER_NACK_RECEIVED, kCallStateCalling,
     kCallResultMissed, 1, 1, kCallResultServerNack, 1, 1},
    {"offer_nack_while_active", KO_CALL_EVENT_OFFER_NACK_RECEIVED, kCallStateCallActive,
     kCallResultMissed, 1, 1, kCallResultMissed, 1, 1},
    {"rtcp_bye_active", KO_CALL_EVENT_RTCP_BYE_RECEIVED, kCallStateCallActive,
     kCallResultConnected, 1, 1, kCallResultConnected, 1, KO_CALL_TERM_PEER_END},
    {"rtcp_bye_reason_kept", KO_CALL_EVENT_RTCP_BYE_RECEIVED, kCallStateCallActive,
     kCallResultConnected, 1, KO_CALL_TERM_LOCAL_END, kCallResultConnected, 1,
     KO_CALL_TERM_LOCAL_END},
    {"rtcp_bye_not_active", KO_CALL_EVENT_RTCP_BYE_RECEIVED, kCallStateAcceptSent,
     kCallResultMissed, 1, 1, kCallResultMissed, 1, 1},
    {"video_encode_fatal", KO_CALL_EVENT_VIDEO_ENCODE_FATAL, kCallStateCallActive,
     kCallResultConnected, 1, 1, kCallResultConnected, 1, KO_CALL_TERM_VIDEO_ENCODE_FATAL},
    {"video_decode_fatal", KO_CALL_EVENT_VIDEO_DECODE_FATAL, kCallStateCallActive,
     kCallResultConnected, 1, 1, kCallResultConnected, 1, KO_CALL_TERM_VIDEO_DECODE_FATAL},
    {"rx_timeout", KO_CALL_EVENT_RX_TIMEOUT, kCallStateCallActive, kCallResultConnected, 1, 1,
     kCallResultConnected, 1, KO_CALL_TERM_PACKET_TIMEOUT},
    {"tx_timeout", KO_CALL_EVENT_TX_TIMEOUT, kCallStateCallActive, kCallResultConnected, 1, 1,
     kCallResultConnected, 1, KO_CALL_TERM_PACKET_TIMEOUT},
    {"tx_timeout_not_active", KO_CALL_EVENT_TX_TIMEOUT, kCallStateCalling, kCallResultMissed, 1,
     1, kCallResultMissed, 1, 1},
    /* Events without bookkeeping, including ones right next to failures. */
    {"audio_stream_started", KO_CALL_EVENT_AUDIO_STREAM_STARTED, kCallStateCallActive,
     kCallResultConnected, 1, 1, kCallResultConnected, 1, 1},
    {"about_to_create_sound_port", KO_CALL_EVENT_ABOUT_TO_CREATE_SOUND_PORT, kCallStateCalling,
     kCallResultMissed, 1, 1, kCallResultMissed, 1, 1},
    {"accept_send_failed", KO_CALL_EVENT_ACCEPT_SEND_FAILED, kCallStateCalling,
     kCallResultMissed, 1, 1, kCallResultMissed, 1, 1},
    {"state_changed_without_data", KO_CALL_EVENT_CALL_STATE_CHANGED, kCallStateCallActive,
     kCallResultMissed, 1, 1, kCallResultMissed, 1, 1},
    {"unknown_event", 200, kCallStateCallActive, kCallResultMissed, 1, 1, kCallResultMissed, 1,
     1},
};

// Inherits the fixture's SetUp, so each row runs with a new context and an empty g_events.
class KoCallEventBooks : public KoCallEventTest,
                         public ::testing::WithParamInterface<BookCase>
{
};

TEST_P(KoCallEventBooks, KeepsResultSetupErrorAndReasonInStep)
{
    const BookCase &c = GetParam();
    // The row's starting values replace those SetUp gave the context, and have to be in place
    // before the event is posted.
    ctx_->call_state = c.state;
    ctx_->call_result = c.result_before;
    ctx_->call_setup_error_type = c.setup_before;
    ctx_->call_term_reason = c.term_before;
    // Posts without data, so the state change row also checks that a missing snapshot is tolerated
    // and leaves the result alone.
    post_app_event(ctx_.get(), c.event);
    EXPECT_EQ(ctx_->call_result, c.result_after);
    EXPECT_EQ(ctx_->call_setup_error_type, c.setup_after);
    EXPECT_EQ(ctx_->call_term_reason, c.term_after);
    // Exactly one call is expected, also for the unknown id 200 and for events that change nothing
    // in the context.
    ASSERT_EQ(g_events.size(), 1u) << "bookkeeping never swallows the event";
    EXPECT_EQ(g_events[0].event, c.event);
}

INSTANTIATE_TEST_SUITE_P(Events, KoCallEventBooks, ::testing::ValuesIn(kBooks),
                         [](const auto &i) { return std::string(i.param.name); });

// Runs two failures through one context, where the table rows set the state after the first by
// hand. The sound port failure sets the result and the type; the audio init error then finds a
// type already noted and changes neither that nor the end reason, which it would have set had it
// come first.
TEST_F(KoCallEventTest, FirstFailureWinsOverLaterOnes)
{
    ctx_->call_state = kCallStateCalling;
    post_app_event(ctx_.get(), KO_CALL_EVENT_SOUND_PORT_CREATE_FAILED);
    post_app_event(ctx_.get(), KO_CALL_EVENT_AUDIO_INIT_ERROR);
    EXPECT_EQ(ctx_->call_result, kCallResultSetupError);
    EXPECT_EQ(ctx_->call_setup_error_type, KO_CALL_SETUP_ERR_SOUND_PORT);
    EXPECT_EQ(ctx_->call_term_reason, KO_CALL_TERM_NONE);
}

struct SnapshotCase
{
    const char *name;
    // Goes into the snapshot handed over with the event, while the context itself is given another
    // state or none.
    ko_call_state_t snapshot_state;
    ko_call_result_t before;
    ko_call_result_t after;
};

// Only an active snapshot changes the result, and it does so even over an earlier setup error. The
// last row starts from connected to show that a later state does not take that result back.
const SnapshotCase kSnapshots[] = {
    {"active_connects_a_missed_call", kCallStateCallActive, kCallResultMissed,
     kCallResultConnected},
    {"active_replaces_setup_error", kCallStateCallActive, kCallResultSetupError,
     kCallResultConnected},
    {"other_state_leaves_result", kCallStateAcceptSent, kCallResultMissed, kCallResultMissed},
    {"none_leaves_result", kCallStateNone, kCallResultConnected, kCallResultConnected},
};

class KoCallEventSnapshot : public KoCallEventTest,
                            public ::testing::WithParamInterface<SnapshotCase>
{
};

/* The result follows the state the snapshot was taken in, not the
 * context's state at posting time. */
TEST_P(KoCallEventSnapshot, StateChangedReadsTheSnapshotsState)
{
    const SnapshotCase &c = GetParam();
    // Kept at none in every row, so a poster that read the context's state would miss the two rows
    // that expect a connected call.
    ctx_->call_state = kCallStateNone;
    ctx_->call_result = c.before;
    // Owned by the test and alive until its end, because g_events keeps only the raw pointer that
    // is compared below.
    auto change = std::make_unique<ko_call_state_change_info_t>();
    change->info.call_state = c.snapshot_state;
    // Differs from the active state in every row, so reading the previous state by mistake would
    // leave the result unconnected where a connection is expected.
    change->prev_call_state = kCallStateAcceptSent;
    post_app_event_with_data(ctx_.get(), KO_CALL_EVENT_CALL_STATE_CHANGED, change.get());
    EXPECT_EQ(ctx_->call_result, c.after);
    ASSERT_EQ(g_events.size(), 1u);
    // The application gets the very snapshot that was posted, not a copy, after the bookkeeping
    // has read it.
    EXPECT_EQ(g_events[0].data, change.get());
}

INSTANTIATE_TEST_SUITE_P(States, KoCallEventSnapshot, ::testing::ValuesIn(kSnapshots),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
