/* The call information record handed to the application, and the
 * snapshot of it that every state change takes.
 *
 * The participant entries, the call-waiting information, the byte counts
 * and the two "can ..." answers come from the group-call, call-waiting and
 * statistics modules through ko_call_info_hooks; a part whose hook is not
 * installed stays zero. */
#ifndef __KO_CALL_INFO_H__
#define __KO_CALL_INFO_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_state.h>

PJ_BEGIN_DECL

#define KO_CALL_INFO_MAX_PARTICIPANTS 4
#define KO_CALL_INFO_JID_TEXT 80
#define KO_CALL_WAITING_MAX_PEERS 7
#define KO_CALL_LOG_MAX_GROUP_ENTRIES 8

/* One participant entry; also the head of a participant record. */
typedef struct ko_call_participant_detail_info_t
{
    char device_raw_jid[KO_CALL_INFO_JID_TEXT];
    void *jid;                          /* the participant's JID object */
    pj_int32_t state;                   /* participant state */
    pj_uint32_t order_id;
    pj_int32_t is_self;
    pj_int32_t is_muted;
    pj_int32_t is_interrupted;
    pj_int32_t is_backgrounded;
    pj_int32_t video_render_started;
    pj_int32_t video_decode_started;
    pj_int32_t video_decode_paused;
    pj_int32_t video_state;
    pj_uint32_t video_width;
    pj_uint32_t video_height;
    pj_int32_t video_orientation;
    pj_int32_t is_audio_video_switch_enabled;
    pj_int32_t is_audio_video_switch_supported;
    pj_int32_t is_invited_by_self;
    pj_int32_t is_call_offer_cancelled;
    pj_int32_t rx_connecting;
    pj_int32_t rx_timedout;
    pj_uint32_t rx_audio_packet_count;
} ko_call_participant_detail_info_t;

typedef struct ko_call_group_log_entry_t
{
    char jid[KO_CALL_INFO_JID_TEXT];
    pj_int32_t result;                  /* ko_call_log_result_t */
} ko_call_group_log_entry_t;

typedef struct ko_call_log_info_t
{
    pj_uint64_t tx_bytes;
    pj_uint64_t rx_bytes;
    pj_int32_t result;                  /* ko_call_log_result_t */
    ko_call_group_log_entry_t group_call_logs[KO_CALL_LOG_MAX_GROUP_ENTRIES];
    pj_int32_t group_call_log_count;
    pj_int32_t video_enabled;
    pj_int32_t call_duration;
    pj_int32_t caller_status;
    char initial_peer_raw_jid[KO_CALL_INFO_JID_TEXT];
    pj_int32_t initial_group_transaction_id;
} ko_call_log_info_t;

typedef struct ko_call_waiting_info_t
{
    pj_int32_t can_hold_and_resume_call;
    pj_int32_t type;                    /* 0 none, 1 pending call */
    char call_id[64];
    pj_int32_t peer_count;
    char peer_raw_jids[KO_CALL_WAITING_MAX_PEERS][KO_CALL_INFO_JID_TEXT];
    pj_int32_t video_enabled;
    pj_int32_t is_caller;
    pj_int32_t held_duration;
    pj_int32_t duration;
    pj_int32_t is_ended_by_self;
    ko_call_log_info_t call_log_info;
    char group_jid_text[KO_CALL_INFO_JID_TEXT];     /* not for the application */
} ko_call_waiting_info_t;

typedef struct ko_call_info_t
{
    pj_int32_t call_state;              /* ko_call_state_t; first, so event
                                         * data can be read by its first word */
    char call_id[64];
    char peer_raw_jid[KO_CALL_INFO_JID_TEXT];
    void *peer_jid;
    char initial_peer_raw_jid[KO_CALL_INFO_JID_TEXT];
    void *initial_peer_jid;
    char creator_raw_jid[KO_CALL_INFO_JID_TEXT];
    void *creator_jid;
    pj_uint32_t caller_status;
    ko_call_wall_time_t call_active_time;   /* 0 unless active */
    pj_int32_t call_duration;           /* ms; -1 unless active */
    pj_int32_t call_audio_duration;     /* ms; -1 unless known */
    pj_int32_t call_video_duration;     /* ms; -1 unless known */
    pj_uint32_t call_ending;
    pj_uint32_t call_ended_by_me;
    pj_uint32_t call_result;            /* ko_call_result_t */
    pj_int32_t call_setup_error_type;
    pj_uint32_t bytes_sent;
    pj_uint32_t bytes_received;
    pj_uint32_t video_enabled_at_call_start;
    pj_uint32_t video_enabled;
    pj_uint32_t video_capture_started;
    pj_uint32_t video_preview_started;
    pj_uint32_t self_camera_front_facing;
    pj_int32_t video_codec;
    pj_int32_t aec_mode;
    pj_uint32_t is_group_call;
    pj_uint32_t enable_group_call;
    pj_int32_t is_group_call_created_on_server;
    pj_uint32_t is_lobby_group_call;
    pj_int32_t initial_group_transaction_id;
    pj_uint32_t participant_count;
    ko_call_participant_detail_info_t participants[KO_CALL_INFO_MAX_PARTICIPANTS];
    pj_uint32_t can_invite_new_participant;
    pj_uint32_t can_switch_audio_video;
    pj_uint32_t video_orientation_unlocked;
    ko_call_waiting_info_t call_waiting_info;
    char group_jid_text[KO_CALL_INFO_JID_TEXT];
    void *group_jid;
} ko_call_info_t;

/* Data of the "Call state changed" event. */
typedef struct ko_call_state_change_info_t
{
    ko_call_info_t info;
    pj_int32_t prev_call_state;         /* ko_call_state_t */
} ko_call_state_change_info_t;

/* What other modules add to the record. Every slot is optional. */
typedef struct ko_call_info_hooks
{
    /* The call-waiting part; runs even when the call part is refused. */
    void (*fill_call_waiting)(ko_call_ctx_t *ctx, ko_call_waiting_info_t *out);
    /* Whether the call has its self participant; without the hook a call
     * counts as having one. */
    pj_bool_t (*has_self_participant)(ko_call_ctx_t *ctx);
    /* Bytes of the self participant's audio and video streams. */
    void (*stream_bytes)(ko_call_ctx_t *ctx, pj_uint32_t *sent, pj_uint32_t *received);
    /* Participant entries, count and refreshed details. */
    pj_status_t (*fill_participants)(ko_call_ctx_t *ctx, ko_call_info_t *info);
    pj_bool_t (*can_invite_new_participant)(ko_call_ctx_t *ctx);
    pj_bool_t (*can_switch_audio_video)(ko_call_ctx_t *ctx);
    /* Whether video streams run (video time then counts up to now). */
    pj_bool_t (*video_stream_is_active)(ko_call_ctx_t *ctx);
} ko_call_info_hooks;

/* NULL removes them. The table must outlive its use. */
PJ_DECL(void) ko_call_set_info_hooks(const ko_call_info_hooks *hooks);

/* Fills info from ctx; the caller holds the stream and call-info mutexes.
 * 70004 for a missing argument; 670007 when require_call is set and there
 * is no call, or when the call has no self participant; only call_state
 * and call_waiting_info are filled then. */
PJ_DECL(pj_status_t) ko_call_info_fill(ko_call_ctx_t *ctx, ko_call_info_t *info,
                                       pj_bool_t require_call);

/* The active duration in ms: 0 unless CallActive, else the time since
 * active_stamp plus segment_active_duration_ms, kept to 28 bits. */
PJ_DECL(pj_int32_t) ko_call_info_active_duration_ms(const ko_call_ctx_t *ctx);

/* echo mode of the parameters -> aec_mode of the record. */
PJ_DECL(pj_int32_t) ko_call_info_aec_mode(int echo_mode);

PJ_END_DECL

#endif /* __KO_CALL_INFO_H__ */
