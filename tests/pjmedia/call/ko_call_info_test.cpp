/*
 * Checks how ko_call_info_fill turns a call context into an info record, together with the helpers
 * for active duration and echo mode. A fixture test sets fields of a new context, fills the record
 * once and compares the result; parameterised suites do the same over tables of JID lengths,
 * durations and lobby flags. Time comes from a clock the test moves by hand, and the parts the
 * context does not hold come from hooks that answer out of g_hooks. Clock and hooks are set for
 * the whole program rather than per call, so SetUp installs them and TearDown takes them out
 * again.
 */
#include "ko_test.h"

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/call/ko_call_state.h>

#include <pj/errno.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

/* Stamps tick at 10 MHz, as a high-resolution counter may. */
constexpr pj_uint64_t kPerMs = 10000;
// Has to stay 1000 times kPerMs: the clock reports this value as its frequency, while the duration
// cases turn their milliseconds into ticks with kPerMs.
constexpr pj_uint64_t kPerSec = 10000000;

struct FakeClock
{
    pj_uint64_t stamp = 0;
};

// The user pointer is the fixture's clock_, so a test moves the call's time just by writing
// clock_.stamp.
pj_uint64_t fake_stamp(void *u) { return static_cast<FakeClock *>(u)->stamp; }
pj_uint64_t fake_freq(void *) { return kPerSec; }
// A fixed wall time, which the duration test expects back as call_active_time. The milliseconds
// are not zero, so losing them on the way would show.
void fake_wall(void *, pj_time_val *tv)
{
    tv->sec = 1700000000;
    tv->msec = 5;
}

/* What the hooks report, per test. */
struct HookState
{
    // True lets a call in progress be filled; false makes the fill answer KO_CALL_ENOTACTIVE
    // whatever the call state says.
    bool has_self = true;
    pj_uint32_t participants = 0;
    int waiting_calls = 0;
};
// The hooks get no user pointer, so what they report has to sit in a global. It outlives each test
// and is reset in SetUp.
HookState g_hooks;

// Runs even when there is no call to report. The type and text are marks the tests look for, and
// the count shows how often the fill asked.
void hook_call_waiting(ko_call_ctx_t *, ko_call_waiting_info_t *out)
{
    ++g_hooks.waiting_calls;
    out->type = 1;
    std::strcpy(out->call_id, "pending");
}
pj_bool_t hook_has_self(ko_call_ctx_t *) { return g_hooks.has_self; }
// Two different values, so that sent and received bytes swapped in the record would show.
void hook_bytes(ko_call_ctx_t *, pj_uint32_t *sent, pj_uint32_t *received)
{
    *sent = 111;
    *received = 222;
}
// Writes the count into the record as it is, even when it exceeds the entries there; keeping it in
// range is left to the fill. The id 17 differs from the -1 that stands in the record when no hook
// answers.
pj_status_t hook_participants(ko_call_ctx_t *, ko_call_info_t *info)
{
    info->participant_count = g_hooks.participants;
    info->initial_group_transaction_id = 17;
    return PJ_SUCCESS;
}
pj_bool_t hook_yes(ko_call_ctx_t *) { return PJ_TRUE; }

// One entry is null, so the fills made with this table also have to get by without
// video_stream_is_active.
const ko_call_info_hooks kHooks = {
    .fill_call_waiting = &hook_call_waiting,
    .has_self_participant = &hook_has_self,
    .stream_bytes = &hook_bytes,
    .fill_participants = &hook_participants,
    .can_invite_new_participant = &hook_yes,
    .can_switch_audio_video = &hook_yes,
    .video_stream_is_active = nullptr,
};

/* A user JID over the caller's text, of any length (the parser would
 * refuse most of the lengths the copy must be tried with). */
ko_call_jid make_jid(const std::string &text, std::string &store)
{
    // The JID points into store and owns nothing: store must outlive the JID and stay unchanged
    // while it is in use.
    store = text;
    ko_call_jid j{};
    j.type = kJidTypeUser;
    j.text.ptr = store.data();
    j.text.slen = (pj_ssize_t)store.size();
    j.local_part = j.text;
    return j;
}

class KoCallInfoTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The empty parentheses value-initialise the context, so plain fields start at zero
        // instead of holding heap leftovers. Tests rely on that for every field they do not set.
        ctx_.reset(new ko_call_ctx_t());
        ctx_->call_result = kCallResultMissed;
        ctx_->call_term_reason = KO_CALL_TERM_NONE;
        ctx_->call_setup_error_type = KO_CALL_SETUP_ERR_NONE;
        info_.reset(new ko_call_info_t());
        ko_call_clock_t clk = {&fake_stamp, &fake_freq, &fake_wall, &clock_};
        ko_call_set_clock(&clk);
        // Counts from an earlier test would otherwise remain, and MissingSelfParticipantIsNoCall
        // expects exactly one waiting call query.
        g_hooks = HookState();
        ko_call_set_info_hooks(&kHooks);
    }
    void TearDown() override
    {
        ko_call_set_info_hooks(nullptr);
        // The installed clock holds the address of clock_, a member of this fixture, so it must be
        // taken out before the object goes.
        ko_call_set_clock(nullptr);
        EngineTest::TearDown();
    }

    /* Makes the call active at stamp `at` through the state change, as
     * the engine does. */
    void activate_at(pj_uint64_t at)
    {
        ctx_->call_state = kCallStateAcceptReceived;
        // Set before the state change, which takes the activation stamp from the clock; the other
        // way round the durations would count from the old stamp.
        clock_.stamp = at;
        ASSERT_EQ(change_call_state(ctx_.get(), kCallStateCallActive, nullptr), PJ_SUCCESS);
    }

    std::unique_ptr<ko_call_ctx_t> ctx_;
    std::unique_ptr<ko_call_info_t> info_;
    FakeClock clock_;
};

TEST_F(KoCallInfoTest, NoCallWithRequirementGivesStateAndCallWaitingOnly)
{
    // The context still holds an id and a result although its state says there is no call. Neither
    // may reach the record.
    std::strcpy(ctx_->call_id, "stale");
    ctx_->call_result = kCallResultConnected;
    // Filled with a non-zero pattern, so the empty id and zero result below prove that the fill
    // clears the record and does not merely skip fields.
    std::memset(info_.get(), 0x5a, sizeof(*info_));
    EXPECT_EQ(ko_call_info_fill(ctx_.get(), info_.get(), PJ_TRUE), KO_CALL_ENOTACTIVE);
    EXPECT_EQ(info_->call_state, kCallStateNone);
    EXPECT_EQ(info_->call_waiting_info.type, 1);
    EXPECT_STREQ(info_->call_waiting_info.call_id, "pending");
    EXPECT_STREQ(info_->call_id, "") << "nothing of the call may leak through";
    EXPECT_EQ(info_->call_result, 0u);
    // Zero here, from the cleared record, and not the -1 that a call in progress reports for a
    // duration it does not have.
    EXPECT_EQ(info_->call_duration, 0);
}

TEST_F(KoCallInfoTest, MissingSelfParticipantIsNoCall)
{
    ctx_->call_state = kCallStateCalling;
    // The state alone does not make a call: without a self participant the fill refuses even when
    // the caller passes PJ_FALSE. The state and the waiting call are still reported.
    g_hooks.has_self = false;
    EXPECT_EQ(ko_call_info_fill(ctx_.get(), info_.get(), PJ_FALSE), KO_CALL_ENOTACTIVE);
    EXPECT_EQ(info_->call_state, kCallStateCalling);
    EXPECT_EQ(g_hooks.waiting_calls, 1);
}

TEST_F(KoCallInfoTest, NullArgumentsAreRefused)
{
    EXPECT_EQ(ko_call_info_fill(nullptr, info_.get(), PJ_FALSE), PJ_EINVAL);
    EXPECT_EQ(ko_call_info_fill(ctx_.get(), nullptr, PJ_FALSE), PJ_EINVAL);
}

TEST_F(KoCallInfoTest, CallingWithoutRequirementFillsEverythingButDurations)
{
    // One string per JID, because each JID points into its own; sharing one would change the text
    // under the earlier JIDs.
    std::string s1, s2, s3;
    ko_call_jid peer = make_jid("peer@s.example", s1);
    ko_call_jid first = make_jid("first@s.example", s2);
    ko_call_jid creator = make_jid("creator@s.example", s3);
    ctx_->call_state = kCallStateCalling;
    ctx_->is_caller = 1;
    std::strcpy(ctx_->call_id, "CALL-1");
    ctx_->peer_jid = &peer;
    ctx_->initial_peer_jid = &first;
    ctx_->creator_jid = &creator;
    ctx_->call_result = kCallResultMissed;
    ctx_->call_setup_error_type = KO_CALL_SETUP_ERR_NONE;
    ctx_->video_enabled = 1;
    ctx_->video_codec_scheme = 2;
    ctx_->call_ended_by_me = 1;

    ASSERT_EQ(ko_call_info_fill(ctx_.get(), info_.get(), PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(info_->call_state, kCallStateCalling);
    EXPECT_STREQ(info_->call_id, "CALL-1");
    EXPECT_STREQ(info_->peer_raw_jid, "peer@s.example");
    // The record carries the context's own JID object by pointer next to the copied text, so this
    // field is good only as long as that object lives.
    EXPECT_EQ(info_->peer_jid, &peer);
    EXPECT_STREQ(info_->initial_peer_raw_jid, "first@s.example");
    EXPECT_STREQ(info_->creator_raw_jid, "creator@s.example");
    EXPECT_EQ(info_->caller_status, 0u);
    EXPECT_EQ(info_->call_active_time.sec, 0);
    // The call is not active yet. -1 says that no duration is known, which a reader can tell from
    // a real duration of 0.
    EXPECT_EQ(info_->call_duration, -1);
    EXPECT_EQ(info_->call_audio_duration, -1);
    EXPECT_EQ(info_->call_video_duration, -1);
    EXPECT_EQ(info_->call_result, (pj_uint32_t)kCallResultMissed);
    EXPECT_EQ(info_->call_setup_error_type, KO_CALL_SETUP_ERR_NONE);
    EXPECT_EQ(info_->call_ended_by_me, 1u);
    EXPECT_EQ(info_->video_enabled, 1u);
    EXPECT_EQ(info_->video_codec, 2);
    EXPECT_EQ(info_->bytes_sent, 111u);
    EXPECT_EQ(info_->bytes_received, 222u);
    EXPECT_EQ(info_->initial_group_transaction_id, 17);
    EXPECT_EQ(info_->can_invite_new_participant, 1u);
    EXPECT_EQ(info_->can_switch_audio_video, 1u);
    // The context has no group JID here; a null pointer gives an empty text.
    EXPECT_STREQ(info_->group_jid_text, "");
}

TEST_F(KoCallInfoTest, WithoutHooksTheOtherPartsStayEmpty)
{
    ko_call_set_info_hooks(nullptr);
    ctx_->call_state = kCallStateCalling;
    // With no hook to ask, the self participant does not count as missing, so the fill succeeds
    // even with PJ_TRUE.
    ASSERT_EQ(ko_call_info_fill(ctx_.get(), info_.get(), PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(info_->participant_count, 0u);
    EXPECT_EQ(info_->bytes_sent, 0u);
    EXPECT_EQ(info_->call_waiting_info.type, 0);
    EXPECT_EQ(info_->initial_group_transaction_id, -1);
    EXPECT_EQ(info_->video_orientation_unlocked, 1u);
}

TEST_F(KoCallInfoTest, ParticipantCountIsKeptToTheRecordsFourEntries)
{
    ctx_->call_state = kCallStateCalling;
    // More than the record has room for. The hook writes 9 into the record itself, so the limit
    // has to be applied after the hook has run.
    g_hooks.participants = 9;
    ASSERT_EQ(ko_call_info_fill(ctx_.get(), info_.get(), PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(info_->participant_count, (pj_uint32_t)KO_CALL_INFO_MAX_PARTICIPANTS);
}

/* ---- JID texts ------------------------------------------------------ */

struct JidCase
{
    const char *name;
    size_t length;
    bool copied;
};

// The record's texts hold 79 characters and a terminator. A text of 80 is refused whole and not
// cut, since a shortened JID could name somebody else. An empty text counts as copied: it leaves
// the same empty field but logs no complaint.
const JidCase kJids[] = {
    {"empty", 0, true},
    {"longest_that_fits", 79, true},
    {"one_too_long", 80, false},
    {"far_too_long", 300, false},
};

class KoCallInfoJid : public KoCallInfoTest, public ::testing::WithParamInterface<JidCase>
{
};

TEST_P(KoCallInfoJid, TextIsCopiedWholeOrLeftEmpty)
{
    const JidCase &c = GetParam();
    std::string store;
    // One JID serves as both peer and group, so both fields are held to the same limit.
    ko_call_jid jid = make_jid(std::string(c.length, 'j'), store);
    ctx_->call_state = kCallStateCalling;
    ctx_->peer_jid = &jid;
    ctx_->group_jid = &jid;
    ASSERT_EQ(ko_call_info_fill(ctx_.get(), info_.get(), PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(std::string(info_->peer_raw_jid), c.copied ? store : std::string());
    EXPECT_EQ(std::string(info_->group_jid_text), c.copied ? store : std::string());
    EXPECT_EQ(info_->peer_jid, &jid) << "the object goes along even when its text does not";
    // The log line must appear for the refused lengths and stay away for the others; 80 gives "bad
    // length 80".
    EXPECT_EQ(log_.contains("COPY_KO_STR_TO_CSTR bad length " + std::to_string(c.length)),
              !c.copied);
}

INSTANTIATE_TEST_SUITE_P(Lengths, KoCallInfoJid, ::testing::ValuesIn(kJids),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoCallInfoTest, CallIdWithoutTerminatorIsNotOverRead)
{
    ctx_->call_state = kCallStateCalling;
    // Fills the array to its last byte, leaving no terminator. A copy that searched for one would
    // run on into the fields behind it.
    std::memset(ctx_->call_id, 'x', sizeof(ctx_->call_id));
    ASSERT_EQ(ko_call_info_fill(ctx_.get(), info_.get(), PJ_FALSE), PJ_SUCCESS);
    // The copy gives up its last byte to the terminator, so one character fewer than the size of
    // the record's field arrives.
    EXPECT_EQ(std::string(info_->call_id), std::string(sizeof(info_->call_id) - 1, 'x'));
}

/* ---- durations ------------------------------------------------------ */

struct DurationCase
{
    const char *name;
    ko_call_result_t result;
    pj_uint32_t video_time_ms;      /* earlier stretches */
    pj_int64_t video_start_ms;      /* since activation; -1: video off */
    pj_int32_t segment_ms;          /* carried over from earlier segments */
    // Expected values. Where the call result allows a split, audio and video add up to duration;
    // where it does not, both are -1.
    pj_int32_t duration, audio, video;
};

/* Every case reads the record 90 s after activation. */
const DurationCase kDurations[] = {
    {"thirty_seconds_of_video", kCallResultConnected, 30000, -1, 0, 90000, 60000, 30000},
    {"video_running_since_60s", kCallResultConnected, 5000, 60000, 0, 90000, 55000, 35000},
    {"video_longer_than_call_is_capped", kCallResultConnected, 200000, -1, 0, 90000, 0,
     90000},
    {"setup_error_splits_too", kCallResultSetupError, 1000, -1, 0, 90000, 89000, 1000},
    {"peer_setup_error_splits_too", kCallResultPeerSetupError, 0, -1, 0, 90000, 90000, 0},
    {"missed_gives_no_split", kCallResultMissed, 30000, -1, 0, 90000, -1, -1},
    {"earlier_segments_count", kCallResultConnected, 0, -1, 10000, 100000, 100000, 0},
    /* Durations travel in 28 bits. */
    {"duration_wraps_at_28_bits", kCallResultConnected, 0, -1, 0x0fffffff - 89999, 0, 0, 0},
};

class KoCallInfoDuration : public KoCallInfoTest,
                           public ::testing::WithParamInterface<DurationCase>
{
};

// Video time is the earlier stretches plus the running one, capped at the duration; audio is the
// rest. For video_running_since_60s, 5000 ms from before and 30000 ms since the 60 s mark give
// 35000 of video, leaving 55000 of 90000 for audio. In the wrap case 0x0fffffff - 89999 + 90000 is
// 0x10000000, one more than 28 bits hold, so the duration reads 0 and there is nothing to split.
TEST_P(KoCallInfoDuration, SplitsActiveTimeIntoAudioAndVideo)
{
    const DurationCase &c = GetParam();
    // Not zero, so a duration wrongly counted from stamp 0 would come out 3 s too long.
    const pj_uint64_t t0 = 3 * kPerSec;
    activate_at(t0);
    ctx_->call_result = c.result;
    ctx_->video_time_ms = c.video_time_ms;
    // A stamp of 0 means video is off. A start of 60000 ms becomes 30000000 + 60000 * 10000 =
    // 630000000 ticks.
    ctx_->video_start_stamp = c.video_start_ms < 0 ? 0 : t0 + (pj_uint64_t)c.video_start_ms * kPerMs;
    ctx_->segment_active_duration_ms = c.segment_ms;
    clock_.stamp = t0 + 90 * kPerSec;

    ASSERT_EQ(ko_call_info_fill(ctx_.get(), info_.get(), PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(info_->call_duration, c.duration);
    EXPECT_EQ(info_->call_audio_duration, c.audio);
    EXPECT_EQ(info_->call_video_duration, c.video);
    EXPECT_EQ(info_->call_active_time.sec, 1700000000);
    EXPECT_EQ(info_->call_active_time.msec, 5);
}

INSTANTIATE_TEST_SUITE_P(Split, KoCallInfoDuration, ::testing::ValuesIn(kDurations),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoCallInfoTest, ActiveDurationIsZeroUnlessActive)
{
    ctx_->call_state = kCallStateAcceptSent;
    // The stamps alone would give almost 50 s. The answer is still 0, because the state is not
    // active and the state decides.
    ctx_->active_stamp = 1;
    clock_.stamp = 50 * kPerSec;
    EXPECT_EQ(ko_call_info_active_duration_ms(ctx_.get()), 0);
    EXPECT_EQ(ko_call_info_active_duration_ms(nullptr), 0);
}

/* ---- flags ---------------------------------------------------------- */

TEST(KoCallInfoAecMode, FollowsTheEchoModeParameter)
{
    // Modes 0 to 4 each have a result of their own to check; the values tried outside that range,
    // negative or too large, give 0.
    const struct
    {
        int echo_mode;
        int aec_mode;
    } cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 1}, {4, 1}, {5, 0}, {-1, 0}, {100, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(ko_call_info_aec_mode(c.echo_mode), c.aec_mode) << c.echo_mode;
}

struct LobbyCase
{
    const char *name;
    pj_int32_t lobby;
    pj_uint32_t group;
    pj_int32_t on_server;
    pj_uint32_t expected;
};

// A lobby group call needs the lobby offer and one of the two group flags: either is_group_call or
// the created-on-server flag will do, but neither counts without the offer.
const LobbyCase kLobby[] = {
    {"lobby_group", 1, 1, 0, 1},
    {"lobby_server_group", 1, 0, 1, 1},
    {"lobby_one_to_one", 1, 0, 0, 0},
    {"group_without_lobby", 0, 1, 1, 0},
};

class KoCallInfoLobby : public KoCallInfoTest, public ::testing::WithParamInterface<LobbyCase>
{
};

TEST_P(KoCallInfoLobby, LobbyGroupCallNeedsBoth)
{
    const LobbyCase &c = GetParam();
    ctx_->call_state = kCallStateCalling;
    ctx_->lobby_rejoin_offer = c.lobby;
    ctx_->is_group_call = c.group;
    ctx_->is_group_call_created_on_server = c.on_server;
    ASSERT_EQ(ko_call_info_fill(ctx_.get(), info_.get(), PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(info_->is_lobby_group_call, c.expected);
    // The derived flag does not alter its sources; both go into the record as the context has
    // them.
    EXPECT_EQ(info_->is_group_call, c.group);
    EXPECT_EQ(info_->is_group_call_created_on_server, c.on_server);
}

INSTANTIATE_TEST_SUITE_P(Flags, KoCallInfoLobby, ::testing::ValuesIn(kLobby),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
