/* Incoming signaling dispatch: every message record the stanza converter
 * builds, and every record the message buffer replays, enters the call
 * here. The dispatch serialises handling on the stream mutex, checks the
 * record, asks the message buffer for its verdict, routes it by call id,
 * state and side, checks that its sender belongs to the call, and runs the
 * handler of its kind.
 *
 * Records that fail a check are logged and dropped (0 to the caller);
 * kinds a side does not handle give 670011; handler failures are passed
 * on. */
#ifndef __KO_CALL_DISPATCH_H__
#define __KO_CALL_DISPATCH_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

PJ_BEGIN_DECL

/* What preprocess_incoming_message and route_incoming_message answer. */
#define KO_CALL_DISPATCH_HANDLED 0
#define KO_CALL_DISPATCH_DROP 1
#define KO_CALL_DISPATCH_GO_ON 2

/* Four participants fit into a joinable call-log update. */
#define KO_CALL_JOINABLE_LOG_PARTICIPANTS 4

/* The data of the "Update joinable call log" event. */
typedef struct joinable_call_log_update
{
    pj_int32_t kind;                    /* 5 Terminate, 17 GroupInfo */
    pj_int32_t action;                  /* 1 group call ended, 2 participants changed */
    char call_id[KO_CALL_MSG_CALL_ID_SIZE];
    struct ko_call_jid_t *call_creator_device_jid;
    struct ko_call_jid_t *participants[KO_CALL_JOINABLE_LOG_PARTICIPANTS];
    pj_int32_t count;                   /* entries in participants */
} joinable_call_log_update;

/* The entry of every record: takes the stream mutex, picks the handler
 * family by state and side and returns the status of what ran. PJ_EINVAL
 * for a NULL context or record. */
PJ_DECL(pj_status_t) voip_signaling_dispatch_incoming_msg(ko_call_ctx_t *ctx, ko_call_msg *msg,
                                                          pj_size_t len);

/* The handler families, with the stream mutex held. */
PJ_DECL(pj_status_t) handle_incoming_msg_in_active_elsewhere(ko_call_ctx_t *ctx,
                                                             ko_call_msg *msg);
PJ_DECL(pj_status_t) handle_incoming_caller_msg(ko_call_ctx_t *ctx, ko_call_msg *msg,
                                                pj_size_t len);
PJ_DECL(pj_status_t) handle_incoming_callee_msg(ko_call_ctx_t *ctx, ko_call_msg *msg,
                                                pj_size_t len);
PJ_DECL(pj_status_t) handle_incoming_common_msg(ko_call_ctx_t *ctx, int kind, ko_call_msg *msg,
                                                pj_size_t len);

/* The length and header checks and the message buffer's verdict: 2 go
 * on, 0 or 1 stop, 70008 for a non-offer of a terminated call. */
PJ_DECL(pj_status_t) preprocess_incoming_message(ko_call_ctx_t *ctx, ko_call_msg *msg,
                                                 pj_size_t len);

/* Routing by call id and state, with the sender check: 2 go on to the
 * kind handler, 1 drop, 0 handled here. */
PJ_DECL(int) route_incoming_message(ko_call_ctx_t *ctx, ko_call_msg *msg, pj_size_t len);

/* 1 when the sender of a record for the current call is one the call
 * knows: an in-use participant's user (its active device once the callee
 * device is fixed), or the call JID for the kinds the server sends. */
PJ_DECL(pj_bool_t) ko_call_dispatch_sender_is_known(ko_call_ctx_t *ctx, const ko_call_msg *msg,
                                                    const char *label);

/* Event 93 for a group call that ended or changed. */
PJ_DECL(void) post_joinable_call_log_from_group_info(ko_call_ctx_t *ctx, ko_call_msg *msg);
PJ_DECL(void) post_joinable_call_log_from_terminate(ko_call_ctx_t *ctx,
                                                    const ko_call_terminate_t *msg);

/* Installs this dispatch behind the stanza converter's hand-off. */
PJ_DECL(void) ko_call_dispatch_install(void);

PJ_END_DECL

#endif /* __KO_CALL_DISPATCH_H__ */
