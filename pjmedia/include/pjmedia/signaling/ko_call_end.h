/* The end of a call: the incoming Reject (caller side) and Terminate
 * handlers, the retry of an offer a callee device could not decrypt, the
 * events that report a reject, and the teardown (end_call,
 * end_call_no_msg) that releases the media graph, the transports, the
 * participants and the call's pool in a fixed order and brings the call
 * context back to its empty state.
 *
 * Everything here runs under the stream mutex; the teardown takes the
 * conf mutex inside it and get_total_tx_rx_bytes the call-info mutex.
 * Reject and Terminate records come from the wire: their texts are read
 * within their fields. */
#ifndef __KO_CALL_END_H__
#define __KO_CALL_END_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>

PJ_BEGIN_DECL

/* End reason codes of end_call_no_msg. */
enum ko_call_end_reason
{
    KO_CALL_END_REASON_FULL = 1,            /* not used by the signaling */
    KO_CALL_END_REASON_RESUME_HELD = 2,     /* resuming a held call */
    KO_CALL_END_REASON_SWITCH_CALL = 3,     /* switching to a simultaneous call */
    KO_CALL_END_REASON_HELD_CALL_LEFT = 5,  /* end_call while a held call exists */
    KO_CALL_END_REASON_END = 6,             /* end_call without a held call */
    KO_CALL_END_REASON_RELEASE = 7          /* not used by the signaling */
};

/* The steps a code switches on. */
enum ko_call_end_step
{
    KO_CALL_END_STEP_STATE_NONE = 0x01,     /* the state becomes None */
    KO_CALL_END_STEP_CALL_LOG = 0x02,       /* event 38 with the call log */
    KO_CALL_END_STEP_NOTIFY = 0x04,         /* the state change posts its event */
    KO_CALL_END_STEP_RELEASE = 0x08,        /* parameters, pool, context zeroed */
    KO_CALL_END_STEP_SEGMENT = 0x10         /* field-statistics segment end */
};

/* The steps of code; 0 for a code without a row. */
PJ_DECL(unsigned) end_call_flags_for_reason(int code);

/* Call termination reason: a peer device became invalid. */
#define KO_CALL_TERM_DEVICE_INVALID 10

/* How many times the RTCP BYE goes out when this side ends the call. */
#define KO_CALL_END_RTCP_BYE_COUNT 3

/* Data of event 11 "Call reject received"; 280 bytes. */
typedef struct ko_call_reject_received_event_t
{
    char call_id[KO_CALL_MSG_CALL_ID_SIZE];
    char peer_jid_text[KO_CALL_MSG_JID_SIZE];
    ko_call_jid *peer_jid;
    char reason[KO_CALL_MSG_REASON_SIZE];
} ko_call_reject_received_event_t;

/* Data of event 83 "Call Rejected Decryption Failure". */
typedef struct ko_call_decryption_failure_event_t
{
    char call_id[KO_CALL_MSG_CALL_ID_SIZE];
    char peer_jid_text[KO_CALL_MSG_JID_SIZE];
    ko_call_jid *peer_device_jid;
    pj_uint8_t registration[4];
    pj_uint32_t retry_count;
} ko_call_decryption_failure_event_t;

/* Data of event 38 "Call is ending": the call-log record of the call. */
typedef struct ko_call_log_event_t
{
    pj_uint64_t tx_bytes;
    pj_uint64_t rx_bytes;
    pj_int32_t result;                  /* ko_call_log_result_t */
    ko_call_group_log_entry_t group_call_logs[KO_CALL_LOG_MAX_GROUP_ENTRIES];
    pj_int32_t group_call_log_count;
    pj_int32_t video_enabled;
    pj_int32_t call_duration;           /* ms; -1 unless the call was active */
    pj_int32_t caller_status;           /* 0 caller, 1 callee */
    char initial_peer_raw_jid[KO_CALL_INFO_JID_TEXT];
    pj_int32_t initial_group_transaction_id;
    pj_int32_t user_rating_interval;    /* -1 unless the call was active */
} ko_call_log_event_t;

/* ---------------------------------------------------------- incoming */

/* Caller side. 0, or the status of a failed decryption-failure retry
 * ("enc"): 70020 and 0 from the retry are returned at once, its other
 * statuses after the reject was handled as any other. The call is not
 * ended here: the application ends it after event 11. */
PJ_DECL(pj_status_t) handle_incoming_reject(ko_call_ctx_t *ctx, const ko_call_reject_t *msg);
/* Both sides: sets the result from the reason, posts event 10 and ends
 * the call; a companion device's terminate while the caller still rings
 * is ignored. 0 (70004 for NULL). */
PJ_DECL(pj_status_t) handle_incoming_terminate(ko_call_ctx_t *ctx,
                                               const ko_call_terminate_t *msg);
/* A callee device asks for a new offer. 0 (event 83 posted, except in
 * non-multi-device mode); 70004 for a bad retry count, call state, peer or
 * call id; 70008 for a retry in a multi-device offer without the
 * multi-device setting; 70020 when the callee device is known, the target
 * is not among the offer's devices or the count is not newer. */
PJ_DECL(pj_status_t) handle_reject_decryption_failure(ko_call_ctx_t *ctx,
                                                      const ko_call_reject_t *msg);
/* Event 11; NULL context, JID or call id: nothing. reason may be NULL. */
PJ_DECL(void) send_call_reject_received_event(ko_call_ctx_t *ctx,
                                              const ko_call_jid *peer_user_jid,
                                              const char *call_id, const char *reason);

/* ---------------------------------------------------------- teardown */

/* Ends the call; the stream mutex must be held (a missing hold is
 * logged). The status of end_call_no_msg. */
PJ_DECL(pj_status_t) end_call(ko_call_ctx_t *ctx);
/* The teardown with the steps of code (see end_call_flags_for_reason).
 * Runs once per call: 0 at once while the call is ending. Never stops on
 * a failing release: each is logged and the next step runs. 70004 for a
 * NULL context. */
PJ_DECL(pj_status_t) end_call_no_msg(ko_call_ctx_t *ctx, int code);
/* The call-log record of the ending call (all but user_rating_interval).
 * The stream mutex must be held for the group call logs. */
PJ_DECL(void) fill_call_log_event_for_ending_call(ko_call_ctx_t *ctx, ko_call_log_event_t *ev);
/* Bytes the call's transport sent and received. 70004 for NULL; 670007
 * (both 0) unless the call is active or has a P2P transport. */
PJ_DECL(pj_status_t) get_total_tx_rx_bytes(ko_call_ctx_t *ctx, pj_uint64_t *tx,
                                           pj_uint64_t *rx);

/* The identity of a peer device changed; the stream mutex must be held.
 * 0; 70004 for NULL or a device whose user JID cannot be made; 70008 for
 * a device list in the saved offer that breaks its own order. */
PJ_DECL(pj_status_t) notify_device_identity_change(ko_call_ctx_t *ctx,
                                                   const ko_call_jid *device);

/* 1 when the state is neither None nor CallActiveElseWhere and the call
 * is not ending; 0 otherwise and for NULL. */
PJ_DECL(pj_bool_t) is_call_in_progress(const ko_call_ctx_t *ctx);

PJ_END_DECL

#endif /* __KO_CALL_END_H__ */
