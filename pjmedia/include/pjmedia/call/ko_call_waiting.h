/* Call waiting: the pending call and the saved (held) call slot.
 *
 * While a call is active, an offer of another call becomes the pending
 * call: its messages are kept in arrival order, a waiting tone plays and
 * the application hears event 72. When the active call ends the kept
 * messages are replayed through the incoming dispatch (see
 * ko_call_waiting_signal.h, which also sends and dispatches); until then
 * the pending call can be rejected or missed.
 *
 * The holder and the saved-call slot are process-wide and used under the
 * stream mutex; they have no lock of their own. No operation stores a call
 * into the saved-call slot: its queries answer "none". */
#ifndef __KO_CALL_WAITING_H__
#define __KO_CALL_WAITING_H__

#include <pj/list.h>
#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

PJ_BEGIN_DECL

/* The pending pool. */
#define KO_PENDING_CALL_POOL_INITIAL 1000
#define KO_PENDING_CALL_POOL_INCREMENT 1000

/* Messages kept for the pending call, its offers included. A caller that
 * keeps sending cannot grow the pool without end. */
#define KO_PENDING_CALL_MAX_MESSAGES 16

/* Pending states; also the "result" of its call-log information. */
#define KO_PENDING_CALL_WAITING 0
#define KO_PENDING_CALL_MISSED 2
#define KO_PENDING_CALL_REJECTED 4

/* Data values of event 72. */
#define KO_CALL_WAITING_EVENT_WAITING 1
#define KO_CALL_WAITING_EVENT_ENDED 4
#define KO_CALL_WAITING_EVENT_HELD_ENDED 6

/* Data of event 72: the state first, so it reads by its first word. */
typedef struct ko_call_waiting_event_t
{
    pj_int32_t state;
    char call_id[KO_CALL_ID_SIZE];
} ko_call_waiting_event_t;

/* One kept message: a copy of the record with JIDs of its own in the
 * pending pool. */
typedef struct ko_pending_call_msg_t
{
    PJ_DECL_LIST_MEMBER(struct ko_pending_call_msg_t);
    ko_call_msg *msg;
    pj_size_t len;
} ko_pending_call_msg_t;

typedef struct ko_pending_call_t
{
    char call_id[KO_CALL_ID_SIZE];
    char caller_jid_text[KO_CALL_JID_TEXT_SIZE];
    struct ko_call_jid_t *call_creator_device_jid;
    pj_int32_t member_count;
    char member_jid_texts[KO_CALL_WAITING_MAX_PEERS][KO_CALL_JID_TEXT_SIZE];
    pj_int32_t has_video;
    pj_int32_t state;                   /* KO_PENDING_CALL_* */
    ko_pending_call_msg_t messages;     /* list head, arrival order */
    pj_int32_t message_count;
    pj_int32_t no_preaccept;
    struct ko_call_jid_t *group_jid;
} ko_pending_call_t;

typedef struct ko_held_call_t
{
    char call_id[KO_CALL_ID_SIZE];
    char call_random_id[KO_CALL_ID_SIZE];
    char peer_jid_text[KO_CALL_JID_TEXT_SIZE];
    struct ko_call_jid_t *peer_jid;
    char test_bucket[32];
    pj_int32_t has_video;
    pj_int32_t call_side;               /* 1 caller, 2 callee */
    pj_int32_t active_duration;         /* ms at save time */
    pj_int32_t video_duration;          /* ms at save time */
    pj_uint64_t save_time;              /* call clock stamp */
    pj_int32_t segment_counter;
    pj_uint64_t bytes_sent;
    pj_uint64_t bytes_received;
    pj_int32_t ended_by_self;
} ko_held_call_t;

/* The durations of a saved call. */
typedef struct ko_held_call_durations_t
{
    pj_int32_t active_duration;
    pj_int32_t video_duration;
    pj_uint64_t save_time;
} ko_held_call_durations_t;

typedef struct ko_saved_media_state_t
{
    pj_int32_t self_muted;
    pj_int32_t self_video_state;
    pj_int32_t capture_device;          /* -1 when none */
    pj_int32_t audio_route;
    pj_uint64_t segment_start_stamp;
} ko_saved_media_state_t;

typedef struct ko_call_waiting_holder_t
{
    pj_pool_t *pending_pool;            /* "pending_call", made on first use */
    ko_pending_call_t *pending_call;    /* NULL when there is none */
    ko_held_call_t *held_call;          /* the saved-call slot; never filled */
    /* The call id the application accepted before its offer came ("" when
     * none): an offer with this id is answered without ringing. */
    char accepted_call_id[64];
    /* Set while kept messages are replayed: a replayed message that ends
     * a call must not start the replay again. */
    pj_bool_t replaying;
    /* A pending pool dropped during the replay: the replay still walks its
     * messages and releases it when done. */
    pj_pool_t *retired_pool;
} ko_call_waiting_holder_t;

/* Clears the pending holder (releasing a pending pool left from before)
 * and the saved-call slot. */
PJ_DECL(void) call_waiting_init(void);

/* The process-wide holder. */
PJ_DECL(ko_call_waiting_holder_t *) ko_call_waiting_holder(void);

/* ---- The pending call ------------------------------------------------- */

/* Whether offer becomes (or renews) the pending call: call waiting on,
 * the call active, no video upgrade under way in a one-to-one call, no
 * other pending call and no saved call. */
PJ_DECL(pj_bool_t) should_become_pending_call(ko_call_ctx_t *ctx, const ko_call_offer_t *offer);

/* Makes offer the pending call (or renews it), keeps it, starts the
 * waiting tone and posts event 72 with 1. A failure before the record
 * exists leaves no pending call; after it the record stays. 70010 when
 * the message bound is reached. */
PJ_DECL(pj_status_t) handle_pending_call_offer(ko_call_ctx_t *ctx, const ko_call_offer_t *offer);

/* Keeps a copy of msg for the pending call. 70004 for a bad argument or
 * record, 70010 past KO_PENDING_CALL_MAX_MESSAGES (logged, nothing kept),
 * 70007 out of memory. */
PJ_DECL(pj_status_t) buffer_pending_call_message(ko_call_waiting_holder_t *holder,
                                                 const ko_call_msg *msg, pj_size_t len);

/* Drops the pending call and stops its tone (under the stream mutex). */
PJ_DECL(void) clear_pending_call(ko_call_ctx_t *ctx);
/* Drops the pending call without touching a tone. During a replay the
 * pool is kept until the replay ends. */
PJ_DECL(void) release_pending_call(void);

PJ_DECL(pj_bool_t) is_pending_call_id(const char *call_id);
/* The pending call when its id is call_id; out may be NULL. */
PJ_DECL(pj_bool_t) find_pending_call(const char *call_id, ko_pending_call_t **out);
PJ_DECL(pj_bool_t) pending_call_has_video(void);
/* The first kept Offer; NULL without one. */
PJ_DECL(const ko_call_offer_t *) pending_call_get_buffered_offer(void);

/* Non-multi-device mode: 1 when call_id is the pending call's and no
 * other device of ours answers for it, else 0; 70008 in multi-device
 * mode. */
PJ_DECL(int) should_send_preaccept_for_pending_call(const char *call_id);

/* A pending (or saved) call exists. */
PJ_DECL(pj_bool_t) call_waiting_has_call(void);
/* Event 16 with state None when no call and no pending call is left. */
PJ_DECL(void) notify_all_calls_ended(ko_call_ctx_t *ctx);

PJ_DECL(pj_bool_t) call_waiting_can_hold_and_resume(ko_call_ctx_t *ctx);
/* The call-waiting record of the call information. 70004 for NULL. */
PJ_DECL(pj_status_t) call_waiting_get_info(ko_call_ctx_t *ctx, ko_call_waiting_info_t *out);

/* ---- Calls carried across their own resume ---------------------------- */

PJ_DECL(pj_status_t) save_call_durations(ko_call_ctx_t *ctx, ko_held_call_durations_t *out);
/* What of a saved call the call context alone gives; the transport's
 * byte totals are added by save_call_as_held (ko_call_waiting_signal.h). */
PJ_DECL(pj_status_t) save_call_fields_as_held(ko_call_ctx_t *ctx, ko_held_call_t *out);
PJ_DECL(pj_status_t) save_self_media_state(ko_call_ctx_t *ctx, ko_saved_media_state_t *out);
/* Brings rec back into ctx when it names ctx's call (then clears rec);
 * 70006 otherwise. */
PJ_DECL(pj_status_t) restore_held_call(ko_held_call_t *rec, ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) held_call_restore_durations(const ko_held_call_durations_t *d,
                                                 ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) apply_saved_media_state(const ko_saved_media_state_t *state,
                                             ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) post_call_segment_field_stats(ko_call_ctx_t *ctx, pj_int32_t call_t,
                                                   int reason, pj_bool_t with_reason);

/* 1 caller, 2 callee. */
PJ_DECL(pj_int32_t) get_call_side(const ko_call_ctx_t *ctx);
/* 0 unless CallActive; else ms since activation plus the base, 28 bits. */
PJ_DECL(pj_int32_t) get_call_active_duration_ms(const ko_call_ctx_t *ctx, pj_uint64_t now);

/* ---- The saved-call slot ---------------------------------------------- */

PJ_DECL(pj_bool_t) has_held_call(void);
PJ_DECL(pj_bool_t) is_held_call_id(const char *call_id);
PJ_DECL(void) remember_held_call_segment(ko_call_ctx_t *ctx);

PJ_END_DECL

#endif /* __KO_CALL_WAITING_H__ */
