/* Call states, call results and their call-log results, and the two
 * functions that move them: change_call_state() and set_call_result().
 *
 * The call context carries a state, a result, a termination reason and a
 * setup error type. The result remembers the first thing that went wrong;
 * once a call connected, only a few later outcomes may replace that. */
#ifndef __KO_CALL_STATE_H__
#define __KO_CALL_STATE_H__

#include <pj/os.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct ko_call_ctx_t ko_call_ctx_t;

typedef enum ko_call_state_t
{
    kCallStateNone = 0,
    kCallStateCalling = 1,
    kCallStatePreacceptReceived = 2,
    kCallStateReceivedCall = 3,
    kCallStateAcceptSent = 4,
    kCallStateAcceptReceived = 5,
    kCallStateCallActive = 6,
    kCallStateCallActiveElseWhere = 7,
    kCallStateReceivedCallWithoutOffer = 8,
    kCallStateRejoining = 9
} ko_call_state_t;
#define KO_CALL_STATE_COUNT (kCallStateRejoining + 1)

typedef enum ko_call_result_t
{
    kCallResultConnected = 1,
    kCallResultRejectedByUser = 2,
    kCallResultRejectedByServer = 3,
    kCallResultMissed = 4,
    kCallResultPeerBusy = 5,
    kCallResultSetupError = 6,
    kCallResultServerNack = 7,
    kCallResultCallOfferAckNotReceived = 8,
    kCallResultMissedNoReceipt = 9,
    kCallResultAcceptedButNotConnected = 10,
    kCallResultCanceledCellularInProgress = 11,
    kCallResultCanceledAirplaneModeOn = 12,
    kCallResultCanceledNoNetwork = 13,
    kCallResultCallOfferAckCorrupt = 14,
    kCallResultRejectedTOS = 15,
    kCallResultRejectedE2E = 16,
    kCallResultRejectedUnavailable = 17,
    kCallResultCanceledCallOfferNotSent = 18,
    kCallResultPeerSetupError = 19,
    kCallResultCallActiveElseWhere = 20,
    /* 21 is unused and unnamed. */
    kCallResultAcceptedElsewhere = 22,
    kCallResultRejectedElsewhere = 23
} ko_call_result_t;
#define KO_CALL_RESULT_COUNT (kCallResultRejectedElsewhere + 1)

typedef enum ko_call_log_result_t
{
    kCallLogInvalid = 0,
    kCallLogCanceled = 1,
    kCallLogMissed = 2,
    kCallLogUnavailable = 3,
    kCallLogRejected = 4,
    kCallLogConnected = 5,
    kCallLogAcceptedElsewhere = 6
} ko_call_log_result_t;
#define KO_CALL_LOG_RESULT_COUNT (kCallLogAcceptedElsewhere + 1)

/* Values of call_term_reason that this module sets. A reason other than
 * NONE is never replaced by LOCAL_END or PEER_END. */
enum ko_call_term_reason
{
    KO_CALL_TERM_NONE = 1,
    KO_CALL_TERM_PACKET_TIMEOUT = 2,
    KO_CALL_TERM_LOCAL_END = 4,
    KO_CALL_TERM_PEER_END = 5,
    KO_CALL_TERM_VIDEO_ENCODE_FATAL = 6,
    KO_CALL_TERM_VIDEO_DECODE_FATAL = 7,
    KO_CALL_TERM_AUDIO_INIT = 8
};

/* Values of call_setup_error_type: set once, by the first failure. */
enum ko_call_setup_error
{
    KO_CALL_SETUP_ERR_NONE = 1,
    KO_CALL_SETUP_ERR_ACCEPT_FAILED = 2,
    KO_CALL_SETUP_ERR_MEDIA_STREAM = 3,
    KO_CALL_SETUP_ERR_MEDIA_STREAM_START = 4,
    KO_CALL_SETUP_ERR_AUDIO_INIT = 5,
    KO_CALL_SETUP_ERR_PROCESS_OFFER = 6,
    KO_CALL_SETUP_ERR_PROCESS_ACCEPT = 7,
    KO_CALL_SETUP_ERR_SOUND_PORT = 8,
    KO_CALL_SETUP_ERR_P2P_CREATE = 9,
    KO_CALL_SETUP_ERR_P2P_MEDIA_CREATE = 10,
    KO_CALL_SETUP_ERR_SRTP_KEY_EXCHANGE = 11,
    KO_CALL_SETUP_ERR_SRTP_KEY_GENERATION = 12,
    KO_CALL_SETUP_ERR_AUDIO_CAPS = 13,
    KO_CALL_SETUP_ERR_P2P_START = 14,
    KO_CALL_SETUP_ERR_RELAY_BINDS = 15,
    KO_CALL_SETUP_ERR_NO_SAMPLING_RATE = 16,
    KO_CALL_SETUP_ERR_PEER_RELAY_BIND = 17,
    KO_CALL_SETUP_ERR_VIDEO_PREVIEW = 18,
    KO_CALL_SETUP_ERR_VIDEO_PORT = 25,
    KO_CALL_SETUP_ERR_PEER_SETUP = 26,
    KO_CALL_SETUP_ERR_PROCESS_PREACCEPT = 27
};

/* Where the call engine reads time. Stamps are high-resolution counter
 * values (zero means "not yet"); the wall clock gives seconds and
 * milliseconds. Tests install their own so nothing has to sleep. */
typedef struct ko_call_clock_t
{
    pj_uint64_t (*stamp_now)(void *user);
    pj_uint64_t (*stamp_freq)(void *user);     /* counts per second */
    void (*wall_now)(void *user, pj_time_val *tv);
    void *user;
} ko_call_clock_t;

/* NULL restores the runtime's clocks. The record is copied. */
PJ_DECL(void) ko_call_set_clock(const ko_call_clock_t *clock);
PJ_DECL(pj_uint64_t) ko_call_clock_stamp(void);
PJ_DECL(void) ko_call_clock_wall(pj_time_val *tv);
/* Milliseconds from stamp `from` to `to`; 0 when `to` is not later. */
PJ_DECL(pj_uint64_t) ko_call_stamp_diff_ms(pj_uint64_t from, pj_uint64_t to);
/* Milliseconds from ctx's activation to stamp now; the negated
 * KO_CALL_ENOTACTIVE unless the call is CallActive (or without ctx). */
PJ_DECL(pj_int64_t) ko_call_active_ms_at(const ko_call_ctx_t *ctx, pj_uint64_t now);
/* The stamp ms milliseconds after stamp (deadlines kept as stamps). */
PJ_DECL(pj_uint64_t) ko_call_stamp_add_ms(pj_uint64_t stamp, pj_uint64_t ms);

/* A wall-clock time as the context keeps it in 64 bits: seconds since
 * 1970, then milliseconds, 32 bits each in that memory order. */
typedef struct ko_call_wall_time_t
{
    pj_int32_t sec;
    pj_int32_t msec;
} ko_call_wall_time_t;

PJ_DECL(pj_uint64_t) ko_call_wall_time_pack(const pj_time_val *tv);
PJ_DECL(ko_call_wall_time_t) ko_call_wall_time_unpack(pj_uint64_t packed);

/* Called after a one-to-one call's state changed so the self and peer
 * participants follow it and the call-log item is updated. The group-call
 * module installs it; without one nothing follows. */
typedef void ko_call_state_follow_cb(ko_call_ctx_t *ctx, ko_call_state_t prev,
                                     ko_call_state_t next);
PJ_DECL(void) ko_call_set_state_follow_callback(ko_call_state_follow_cb *cb);

/* Stores the new state. The caller holds the stream mutex. 70004 for no
 * context, 70020 for the same state or for any state but None after
 * CallActive (nothing changes then, and no event should follow), 70008
 * when the snapshot could not be filled (the state stays stored). With a
 * buffer, it receives a ko_call_state_change_info_t (ko_call_info.h). */
PJ_DECL(pj_status_t) change_call_state(ko_call_ctx_t *ctx, ko_call_state_t state,
                                       void *snapshot);
/* change_call_state() with a snapshot of its own, then, on success, the
 * "Call state changed" event carrying it. */
PJ_DECL(pj_status_t) change_call_state_and_notify(ko_call_ctx_t *ctx,
                                                  ko_call_state_t state);

/* 70004 for no context; 70020 when a connected call would lose its
 * result to anything but PeerSetupError, AcceptedElsewhere or
 * RejectedElsewhere. */
PJ_DECL(pj_status_t) set_call_result(ko_call_ctx_t *ctx, ko_call_result_t result);
/* Map the peer's reject or terminate reason (exact text) to a result. */
PJ_DECL(void) set_call_result_from_reject_reason(ko_call_ctx_t *ctx, const char *reason);
PJ_DECL(void) set_call_result_from_terminate_reason(ko_call_ctx_t *ctx,
                                                    const char *reason);

/* The engine's call state, or the status of a failed engine
 * initialisation or thread registration. */
PJ_DECL(pj_int32_t) ko_call_get_call_state(void);

PJ_DECL(const char *) ko_call_state_name(int state);
PJ_DECL(const char *) call_result_name(int result);
PJ_DECL(const char *) ko_call_log_result_name(int log_result);
PJ_DECL(ko_call_log_result_t) ko_call_result_to_call_log_result(int result);
PJ_DECL(ko_call_log_result_t) participant_call_log_result(int participant_state);

PJ_END_DECL

#endif /* __KO_CALL_STATE_H__ */
