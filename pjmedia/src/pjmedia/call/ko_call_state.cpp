/* Call states, results and call-log results. */
#include <pjmedia/call/ko_call_state.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/ko_thread.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Holds the rules by which a call's state and result may change, and translates both into names
// and call-log outcomes through tables indexed by value. A state change is checked, stamped and
// captured in a snapshot under the call info mutex, then passed to an optional follow callback,
// and the notifying variant posts the snapshot as an event. Results pass through set_call_result,
// which also serves the functions that map the peer's reject and terminate reasons. Time is read
// through one replaceable clock, so durations and stamps share the same tick rate.
const char *const kSender = "ko_call";

// The index is the state's value, so the order must follow the enumeration. The assertion below
// catches a missing or extra name but not two swapped ones.
const char *const kStateNames[] = {
    "None",          "Calling",    "PreacceptReceived",   "ReceivedCall",
    "AcceptSent",    "AcceptReceived", "CallActive",      "CallActiveElseWhere",
    "ReceivedCallWithoutOffer", "Rejoining",
};
static_assert(PJ_ARRAY_SIZE(kStateNames) == KO_CALL_STATE_COUNT, "one name per state");

/* Index = result; 0 and 21 have no name. */
const char *const kResultNames[] = {
    "Undefined",
    "Connected",
    "RejectedByUser",
    "RejectedByServer",
    "Missed",
    "PeerBusy",
    "SetupError",
    "ServerNack",
    "CallOfferAckNotReceived",
    "MissedNoReceipt",
    "AcceptedButNotConnected",
    "CanceledCellularInProgress",
    "CanceledAirplaneModeOn",
    "CanceledNoNetwork",
    "CallOfferAckCorrupt",
    "RejectedTOS",
    "RejectedE2E",
    "RejectedUnavailable",
    "CanceledCallOfferNotSent",
    "PeerSetupError",
    "CallActiveElseWhere",
    "Undefined",
    "AcceptedElsewhere",
    "RejectedElsewhere",
};
static_assert(PJ_ARRAY_SIZE(kResultNames) == KO_CALL_RESULT_COUNT, "one name per result");

// Several results share one log entry: PeerBusy (5) is logged as missed, just like Missed (4), and
// CallActiveElseWhere (20) as connected. A new result needs its row at the matching index; the
// assertion checks only the number of rows.
const ko_call_log_result_t kResultToLog[] = {
    kCallLogInvalid,     /* 0 */
    kCallLogConnected,   /* Connected */
    kCallLogRejected,    /* RejectedByUser */
    kCallLogUnavailable, /* RejectedByServer */
    kCallLogMissed,      /* Missed */
    kCallLogMissed,      /* PeerBusy */
    kCallLogUnavailable, /* SetupError */
    kCallLogUnavailable, /* ServerNack */
    kCallLogUnavailable, /* CallOfferAckNotReceived */
    kCallLogMissed,      /* MissedNoReceipt */
    kCallLogUnavailable, /* AcceptedButNotConnected */
    kCallLogCanceled,    /* CanceledCellularInProgress */
    kCallLogCanceled,    /* CanceledAirplaneModeOn */
    kCallLogCanceled,    /* CanceledNoNetwork */
    kCallLogCanceled,    /* CallOfferAckCorrupt */
    kCallLogUnavailable, /* RejectedTOS */
    kCallLogUnavailable, /* RejectedE2E */
    kCallLogUnavailable, /* RejectedUnavailable */
    kCallLogCanceled,    /* CanceledCallOfferNotSent */
    kCallLogUnavailable, /* PeerSetupError */
    kCallLogConnected,   /* CallActiveElseWhere */
    kCallLogInvalid,     /* 21 */
    kCallLogAcceptedElsewhere, /* AcceptedElsewhere */
    kCallLogRejected,    /* RejectedElsewhere */
};
static_assert(PJ_ARRAY_SIZE(kResultToLog) == KO_CALL_RESULT_COUNT, "one entry per result");

const char *const kLogResultNames[] = {
    "kCallLogInvalid",   "kCallLogCanceled",  "kCallLogMissed",
    "kCallLogUnavailable", "kCallLogRejected", "kCallLogConnected",
    "kCallLogAcceptedElsewhere",
};
static_assert(PJ_ARRAY_SIZE(kLogResultNames) == KO_CALL_LOG_RESULT_COUNT,
              "one name per log result");

pj_uint64_t rt_stamp_now(void *)
{
    pj_timestamp ts;
    pj_get_timestamp(&ts);
    return ts.u64;
}

pj_uint64_t rt_stamp_freq(void *)
{
    pj_timestamp f;
    // The fallback rate keeps the divisions in the stamp functions from ever meeting a zero
    // frequency from this clock.
    if (pj_get_timestamp_freq(&f) != PJ_SUCCESS || f.u64 == 0)
        return 1000000;
    return f.u64;
}

void rt_wall_now(void *, pj_time_val *tv)
{
    pj_gettimeofday(tv);
}

const ko_call_clock_t kRuntimeClock = {&rt_stamp_now, &rt_stamp_freq, &rt_wall_now, nullptr};

/* Tests install a clock before the code under test runs, never while it
 * runs, so a plain copy is enough. */
ko_call_clock_t g_clock = kRuntimeClock;

// Atomic because state changes load it without taking a lock, while the setter may run on another
// thread.
std::atomic<ko_call_state_follow_cb *> g_follow{nullptr};

} // namespace

/* The per-level entry points take a format and variable arguments; the
 * level test happens before any formatting. */
#define KO_STATE_LOG(level, ...)                                                          \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

PJ_DEF(void) ko_call_set_clock(const ko_call_clock_t *clock)
{
    // The structure is copied, so the caller's own may go away, but whatever its user pointer
    // refers to must last as long as the clock is installed. Null brings back the runtime clock.
    g_clock = clock ? *clock : kRuntimeClock;
}

PJ_DEF(pj_uint64_t) ko_call_clock_stamp(void)
{
    return g_clock.stamp_now(g_clock.user);
}

PJ_DEF(void) ko_call_clock_wall(pj_time_val *tv)
{
    g_clock.wall_now(g_clock.user, tv);
}

PJ_DEF(pj_int64_t) ko_call_active_ms_at(const ko_call_ctx_t *ctx, pj_uint64_t now)
{
    if (!ctx || !ko_call_ctx_is_call_active(ctx))
        return -(pj_int64_t)KO_CALL_ENOTACTIVE;
    return (pj_int64_t)ko_call_stamp_diff_ms(ctx->active_stamp, now);
}

PJ_DEF(pj_uint64_t) ko_call_stamp_diff_ms(pj_uint64_t from, pj_uint64_t to)
{
    // Stamps in the wrong order give 0; the unsigned subtraction below would otherwise wrap to a
    // huge duration.
    if (to <= from)
        return 0;
    pj_uint64_t freq = g_clock.stamp_freq(g_clock.user);
    if (freq == 0)
        return 0;
    pj_uint64_t d = to - from;
    /* Split so d * 1000 cannot overflow for long-running counters. */
    return (d / freq) * 1000 + (d % freq) * 1000 / freq;
}

PJ_DEF(pj_uint64_t) ko_call_stamp_add_ms(pj_uint64_t stamp, pj_uint64_t ms)
{
    const pj_uint64_t freq = g_clock.stamp_freq(g_clock.user);
    // Whole seconds and the remainder are converted apart to keep the products small. At 1000000
    // ticks a second, 1500 ms adds 1000000 and then 500000 ticks.
    return stamp + (ms / 1000) * freq + (ms % 1000) * freq / 1000;
}

PJ_DEF(pj_uint64_t) ko_call_wall_time_pack(const pj_time_val *tv)
{
    ko_call_wall_time_t w;
    w.sec = (pj_int32_t)tv->sec;
    w.msec = (pj_int32_t)tv->msec;
    pj_uint64_t v;
    // Copying the bytes lets two 32-bit fields travel as one 64-bit value without breaking
    // aliasing rules. The layout is the host's own, so only the unpack function should take it
    // apart.
    std::memcpy(&v, &w, sizeof(v));
    return v;
}

PJ_DEF(ko_call_wall_time_t) ko_call_wall_time_unpack(pj_uint64_t packed)
{
    ko_call_wall_time_t w;
    std::memcpy(&w, &packed, sizeof(w));
    return w;
}

PJ_DEF(void) ko_call_set_state_follow_callback(ko_call_state_follow_cb *cb)
{
    g_follow.store(cb);
}

PJ_DEF(const char *) ko_call_state_name(int state)
{
    // An out-of-range value gets a text instead of null, so the result can go straight into a %s
    // log argument.
    if (state < 0 || state >= (int)PJ_ARRAY_SIZE(kStateNames))
        return "UNKNOWN CALL STATE";
    return kStateNames[state];
}

PJ_DEF(const char *) call_result_name(int result)
{
    if (result < 0 || result >= (int)PJ_ARRAY_SIZE(kResultNames))
        return "Undefined";
    return kResultNames[result];
}

PJ_DEF(const char *) ko_call_log_result_name(int log_result)
{
    if (log_result < 0 || log_result >= (int)PJ_ARRAY_SIZE(kLogResultNames))
        return "UNKNOWN CALL LOG RESULT TYPE";
    return kLogResultNames[log_result];
}

PJ_DEF(ko_call_log_result_t) ko_call_result_to_call_log_result(int result)
{
    // Results outside the table become the invalid log entry, the same as results 0 and 21.
    if (result < 0 || result >= (int)PJ_ARRAY_SIZE(kResultToLog))
        return kCallLogInvalid;
    return kResultToLog[result];
}

PJ_DEF(ko_call_log_result_t) participant_call_log_result(int participant_state)
{
    switch (participant_state) {
    case KO_PARTICIPANT_INVALID:
        return kCallLogUnavailable;
    case KO_PARTICIPANT_CONNECTED:
        return kCallLogConnected;
    case KO_PARTICIPANT_REJECTED:
        return kCallLogRejected;
    // Any participant state other than the three above is logged as missed.
    default:
        return kCallLogMissed;
    }
}

// PJ_EIGNORED means that nothing was changed, either because the state is the same or because an
// active call refused it. A snapshot is optional, but when given it must have room for a whole
// ko_call_state_change_info_t.
PJ_DEF(pj_status_t) change_call_state(ko_call_ctx_t *ctx, ko_call_state_t state,
                                      void *snapshot)
{
    if (!ctx)
        return PJ_EINVAL;
    const ko_call_state_t cur = (ko_call_state_t)ctx->call_state;
    if (state == cur)
        return PJ_EIGNORED;
    /* An active call only ends; late signaling must not move it back. */
    if (cur == kCallStateCallActive && state != kCallStateNone) {
        KO_STATE_LOG(4, "change_call_state call is active, igore the request to set call "
                        "state to %s",
                     ko_call_state_name(state));
        return PJ_EIGNORED;
    }

    /* The stream mutex guards the engine's own context; a context of a
     * caller's making has no mutex to hold. */
    if (ctx == ko_call_get_ctx()) {
        ko_mutex_t *stream = ko_call_stream_mutex();
        // This only checks that the caller already holds the stream mutex; it does not take it.
        if (stream)
            (void)ko_mutex_assert_locked(&stream, 1);
    }
    // The mutex is held from the state's assignment until the information is filled, so a reader
    // that takes it sees the new state together with its stamps, and the snapshot describes that
    // same moment.
    ko_call_lock_call_info_mutex();

    const ko_call_state_t prev = cur;
    ctx->call_state = state;

    if (state == kCallStateCallActive) {
        pj_time_val now;
        ko_call_clock_wall(&now);
        ctx->call_active_time = ko_call_wall_time_pack(&now);
        // The wall time above is a point in calendar time, while this stamp is the base from which
        // ko_call_active_ms_at measures the call's length.
        ctx->active_stamp = ko_call_clock_stamp();
        /* Video time counts from activation, not from an earlier start. */
        if (ctx->video_start_stamp && ctx->video_start_stamp < ctx->active_stamp)
            ctx->video_start_stamp = ctx->active_stamp;
        ctx->stats_active_stamp = ctx->active_stamp;
        ctx->ip_version_switch_tried = 0;
    }

    // Allocated even when no snapshot was asked for, because the information is filled in either
    // case.
    ko_call_state_change_info_t *change =
        (ko_call_state_change_info_t *)malloc(sizeof(ko_call_state_change_info_t));
    pj_status_t fill = change ? ko_call_info_fill(ctx, &change->info, PJ_FALSE) : PJ_ENOMEM;
    ko_call_unlock_call_info_mutex();
    // A failed allocation and a failed fill share this exit, so change may be null here, which
    // free accepts.
    if (fill != PJ_SUCCESS) {
        free(change);
        return PJ_EBUG;
    }

    // The callback runs after the mutex is released, so it may take that mutex itself. Group calls
    // are not followed, nor is a call that leaves the "active elsewhere" state.
    if (!ctx->is_group_call && !ctx->is_group_call_created_on_server &&
        prev != kCallStateCallActiveElseWhere) {
        ko_call_state_follow_cb *follow = g_follow.load();
        if (follow)
            follow(ctx, prev, state);
    }

    KO_STATE_LOG(3, "change_call_state call id %s: [%s -> %s]", ctx->call_id,
                 ko_call_state_name(prev), ko_call_state_name(state));

    if (snapshot) {
        // The record comes from malloc and the fill covers only its info part, so the previous
        // state has to be set before the copy.
        change->prev_call_state = prev;
        std::memcpy(snapshot, change, sizeof(*change));
    }
    free(change);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) change_call_state_and_notify(ko_call_ctx_t *ctx, ko_call_state_t state)
{
    /* The record is a few kilobytes; keep it off the caller's stack. */
    ko_call_state_change_info_t *change =
        (ko_call_state_change_info_t *)calloc(1, sizeof(ko_call_state_change_info_t));
    if (!change)
        return PJ_ENOMEM;
    pj_status_t status = change_call_state(ctx, state, change);
    // An ignored or failed change posts no event. The record is freed right afterwards, so whoever
    // receives the event must not keep this pointer.
    if (status == PJ_SUCCESS)
        post_app_event_with_data(ctx, KO_CALL_EVENT_CALL_STATE_CHANGED, change);
    free(change);
    return status;
}

PJ_DEF(pj_status_t) set_call_result(ko_call_ctx_t *ctx, ko_call_result_t result)
{
    if (!ctx)
        return PJ_EINVAL;
    ko_call_lock_call_info_mutex();
    const int cur = (int)ctx->call_result;
    /* A connected call keeps its result except for outcomes decided
     * elsewhere or by the peer's failed set-up. */
    if (cur != kCallResultConnected || result == kCallResultPeerSetupError ||
        result == kCallResultAcceptedElsewhere || result == kCallResultRejectedElsewhere) {
        ctx->call_result = result;
        KO_STATE_LOG(4, "set_call_result setting result to %s", call_result_name(result));
        ko_call_unlock_call_info_mutex();
        return PJ_SUCCESS;
    }
    KO_STATE_LOG(4, "set_call_result skip setting result to %s (current result %s)",
                 call_result_name(result), call_result_name(cur));
    ko_call_unlock_call_info_mutex();
    return PJ_EIGNORED;
}

namespace {

struct ReasonRow
{
    const char *reason;
    ko_call_result_t result;
    int setup_error;            /* 0: leave the type alone */
};

const ReasonRow kRejectReasons[] = {
    {"busy", kCallResultPeerBusy, 0},
    {"uncallable", kCallResultRejectedByServer, 0},
    {"", kCallResultRejectedByUser, 0},
    {"enc", kCallResultRejectedE2E, 0},
    {"tos", kCallResultRejectedTOS, 0},
    {"unavailable", kCallResultRejectedUnavailable, 0},
    {"incompatible-srtp-key-exchange", kCallResultSetupError,
     KO_CALL_SETUP_ERR_SRTP_KEY_EXCHANGE},
    {"srtp-key-generation-error", kCallResultSetupError,
     KO_CALL_SETUP_ERR_SRTP_KEY_GENERATION},
    {"unsupported-audio-caps", kCallResultSetupError, KO_CALL_SETUP_ERR_AUDIO_CAPS},
};

// Takes the call info mutex itself, as set_call_result does, so the callers below invoke both
// without holding it.
void set_setup_error_type(ko_call_ctx_t *ctx, int type)
{
    ko_call_lock_call_info_mutex();
    ctx->call_setup_error_type = type;
    ko_call_unlock_call_info_mutex();
}

} // namespace

PJ_DEF(void) set_call_result_from_reject_reason(ko_call_ctx_t *ctx, const char *reason)
{
    if (!ctx || !reason)
        return;
    // Reasons are compared exactly, including case, and the first match ends the search. A reason
    // not in the table changes nothing.
    for (const ReasonRow &row : kRejectReasons) {
        if (std::strcmp(row.reason, reason) != 0)
            continue;
        set_call_result(ctx, row.result);
        /* The peer's own diagnosis wins over anything recorded before. */
        if (row.setup_error)
            set_setup_error_type(ctx, row.setup_error);
        return;
    }
}

// Unlike a reject reason, an unknown terminate reason still has an effect: it reaches the last
// block, which may record that the peer ended the call.
PJ_DEF(void) set_call_result_from_terminate_reason(ko_call_ctx_t *ctx, const char *reason)
{
    if (!ctx || !reason)
        return;
    if (std::strcmp(reason, "relay_bind_failed") == 0) {
        // A failed relay bind counts as a set-up error only for the caller, or for a callee that
        // has already sent its accept. Otherwise the result is left as it was.
        if (ctx->is_caller || ctx->call_state == kCallStateAcceptSent) {
            set_call_result(ctx, kCallResultSetupError);
            set_setup_error_type(ctx, KO_CALL_SETUP_ERR_PEER_RELAY_BIND);
        }
    } else if (std::strcmp(reason, "setup_failed") == 0) {
        // This result is one of those allowed to replace Connected. The early return keeps the
        // termination reason below from being touched.
        set_call_result(ctx, kCallResultPeerSetupError);
        set_setup_error_type(ctx, KO_CALL_SETUP_ERR_PEER_SETUP);
        return;
    } else if (std::strcmp(reason, "accepted_elsewhere") == 0) {
        set_call_result(ctx, kCallResultAcceptedElsewhere);
    } else if (std::strcmp(reason, "rejected_elsewhere") == 0) {
        set_call_result(ctx, kCallResultRejectedElsewhere);
    }
    ko_call_lock_call_info_mutex();
    // Only an active call without a recorded reason is marked as ended by the peer, so a reason
    // set earlier is kept.
    if (ctx->call_state == kCallStateCallActive && ctx->call_term_reason == KO_CALL_TERM_NONE)
        ctx->call_term_reason = KO_CALL_TERM_PEER_END;
    ko_call_unlock_call_info_mutex();
}

// The return value carries either the state or an error status from the checks, so callers must
// tell the two apart.
PJ_DEF(pj_int32_t) ko_call_get_call_state(void)
{
    pj_status_t status = ko_call_voip_init();
    if (status != PJ_SUCCESS)
        return status;
    // PJLIB requires a thread it did not create to be registered before it uses the library's
    // locks, so this comes ahead of the mutex below.
    status = register_external_thread();
    if (status != PJ_SUCCESS)
        return status;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx)
        return PJ_EBUG;
    ko_call_lock_call_info_mutex();
    pj_int32_t state = (pj_int32_t)ctx->call_state;
    ko_call_unlock_call_info_mutex();
    return state;
}
