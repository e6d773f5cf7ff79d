/* The group record of the call: its seven participant slots, the
 * participants with their devices, and the call log of the peers seen.
 *
 * One record exists per process, created by the engine's initialisation
 * and hung off the call context; every call zeroes it and binds it to the
 * call's pool, which owns all participant memory. The participant table
 * is guarded by the stream mutex: the functions that change it refuse to
 * run without it. */
#ifndef __KO_GROUP_CALL_H__
#define __KO_GROUP_CALL_H__

#include <pj/list.h>
#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>

PJ_BEGIN_DECL

#define KO_CALL_GROUP_MAX_PARTICIPANTS 7
#define KO_CALL_GROUP_MAX_DEVICES 5
#define KO_CALL_GROUP_JID_TEXT 80
#define KO_CALL_DEVICE_TEXT 64
#define KO_CALL_DEVICE_CAPS_WIRE 64
#define KO_CALL_PARTICIPANT_SRTP_KEY 256
#define KO_CALL_PARTICIPANT_P2P_KEY 32
#define KO_CALL_PARTICIPANT_VIDEO_SLOTS 2
#define KO_CALL_VQM_SETTINGS 9

typedef struct ko_call_ctx_t ko_call_ctx_t;
struct pjmedia_voip_capabilities;
struct pjmedia_stream;
struct pjmedia_vid_stream;
struct pjmedia_port;
struct pjmedia_transport;
struct ko_call_msg;

/* Participant states (names from participant_state_name). */
typedef enum ko_participant_state_t
{
    kParticipantStateInvalid = 0,
    kParticipantStateConnected = 1,
    kParticipantStateOutgoing = 2,
    kParticipantStateReceipt = 3,
    kParticipantStateRejected = 4,
    kParticipantStateTerminated = 5,
    kParticipantStateTimedout = 6,
    kParticipantStateCreating = 7,
    kParticipantStateInvisible = 8,
    kParticipantStateVisible = 9,
    kParticipantStateCancelOffer = 10,
    kParticipantStateInvited = 11
} ko_participant_state_t;

/* The active device of a participant, and each entry of its device list. */
typedef struct ko_call_device_t
{
    ko_call_jid *device_jid;
    char device_text[KO_CALL_DEVICE_TEXT];
    struct pjmedia_voip_capabilities *caps;  /* for self the process-wide local set */
    pj_int32_t caps_version;            /* of the wire form last applied */
    pj_int32_t caps_wire_len;
    pj_uint8_t caps_wire[KO_CALL_DEVICE_CAPS_WIRE];
    pj_int32_t platform;
    pj_uint32_t audio_ssrcs[3];         /* main, FEC, out-of-band NACK */
    pj_uint32_t video_ssrcs[KO_CALL_PARTICIPANT_VIDEO_SLOTS][3];
    ko_call_video_info_t video_info;
    pj_uint32_t dec_mask;               /* codec mask of video_info.dec */
    pj_int16_t pid;                     /* -1 when not given */
} ko_call_device_t;

/* Self's stream encodes, a peer's decodes; a peer's RTCP session is the
 * registrar's, associated with its stream and with self's. */
typedef struct ko_call_audio_stream_slot_t
{
    pj_int32_t started;
    pj_int32_t created;                 /* made and on the bridge, maybe not started */
    struct pjmedia_stream *stream;
    struct pjmedia_rtcp_session *rtcp;  /* peers only; NULL none */
} ko_call_audio_stream_slot_t;

typedef struct ko_call_video_slot_t
{
    void *rate_control;
    struct pjmedia_port *port;          /* capture port for self, render port for a peer */
    struct pjmedia_vid_stream *stream;
    pj_int32_t started;
    pj_int32_t created;
    pj_int32_t enabled;
    void *render_window;                /* the application's window for a peer's video */
} ko_call_video_slot_t;

typedef struct ko_call_participant_flow_control_t
{
    pj_uint64_t last_send_time;
    pj_int32_t tx_transaction_id;
    pj_int32_t rx_transaction_id;
    pj_uint32_t bitrate;
    pj_uint32_t frame_rate;
    pj_uint32_t width;
} ko_call_participant_flow_control_t;

/* Saved RTCP and stream statistics; filled by the stream code. */
typedef struct ko_call_stream_stat_block_t
{
    void *rtcp_stat;
    void *stream_stat;
} ko_call_stream_stat_block_t;

/* The four field-statistics records: A (segments without video), B (with
 * video), C (one group-call segment), D (the previous snapshot). The
 * field statistics module allocates them from the call pool on first use
 * (ko_call_field_stats_post.h). */
struct ko_field_stats_t;
typedef struct ko_call_field_stats_segments_t
{
    pj_int32_t count_a;
    struct ko_field_stats_t *record_a;
    pj_int32_t count_b;
    struct ko_field_stats_t *record_b;
    struct ko_field_stats_t *record_c;
    struct ko_field_stats_t *record_d;
    /* ms of group-call segments with three or more participants. */
    pj_int32_t p3_call_t;
} ko_call_field_stats_segments_t;

typedef struct ko_call_participant_t
{
    /* First: copied whole into the call information. */
    ko_call_participant_detail_info_t info;
    pj_uint8_t srtp_key[KO_CALL_PARTICIPANT_SRTP_KEY];  /* first 30 bytes used */
    pj_uint8_t p2p_key[KO_CALL_PARTICIPANT_P2P_KEY];    /* first 16 bytes used */
    ko_call_device_t active_device;
    ko_call_device_t *devices;          /* from the group pool; NULL with one device */
    pj_uint64_t device_count;           /* 0, or 2..5 */
    pj_uint64_t num_peers_video_disabled;   /* on self */
    void *bwe;                          /* receive-side estimator of a peer */
    ko_call_audio_stream_slot_t audio;
    pj_int32_t conf_slot;               /* -1 when none */
    void *aud_rate_control;             /* self only */
    ko_call_video_slot_t video[KO_CALL_PARTICIPANT_VIDEO_SLOTS];
    ko_call_participant_flow_control_t flow_control;
    struct ko_call_msg *saved_offer;
    pj_uint64_t offer_deadline;
    pj_uint64_t ring_start_time;
    pj_uint64_t connected_time;
    pj_uint64_t last_tx_time;
    pj_uint64_t last_rx_time;
    ko_call_stream_stat_block_t stream_stat;
    ko_call_field_stats_segments_t field_stats;
    pj_uint32_t jb_min_delay_hint;      /* thousandths */
    pj_int32_t video_stream_id;         /* -1 none */
    pj_int32_t rtcp_stream_id;
} ko_call_participant_t;

/* One peer user seen in the call, for the group call logs. */
typedef struct ko_call_group_log_item_t
{
    PJ_DECL_LIST_MEMBER(struct ko_call_group_log_item_t);
    char user_jid[KO_CALL_GROUP_JID_TEXT];
    pj_int32_t result;                  /* ko_call_log_result_t */
} ko_call_group_log_item_t;

typedef struct ko_call_group_t
{
    char call_jid_text[KO_CALL_GROUP_JID_TEXT];     /* call id + "@call" */
    pj_int32_t transaction_id;
    pj_int32_t offer_transaction_id;
    pj_uint32_t participant_count;
    pj_int32_t invite_count;
    pj_int32_t nack_count;
    ko_call_participant_t *participants[KO_CALL_GROUP_MAX_PARTICIPANTS];
    pj_uint8_t allocated_slots;         /* loops over participants stop here */
    ko_call_participant_t *self_participant;
    void *vid_quality_manager;
    ko_call_group_log_item_t call_log_list;
    pj_pool_t *pool;                    /* the call pool */
    ko_call_ctx_t *call_ctx;
} ko_call_group_t;

typedef struct ko_call_participant_create_params_t
{
    pj_int32_t video_enabled_at_start;
    char self_jid[KO_CALL_GROUP_JID_TEXT];
    char peer_jid[KO_CALL_GROUP_JID_TEXT];
    const ko_call_jid *creator_jid;
    pj_int32_t is_caller;
    char call_id[64];
    struct pjmedia_transport *transport;
    pj_int32_t vorn_mode;
    pj_int32_t vqm_settings[KO_CALL_VQM_SETTINGS];
} ko_call_participant_create_params_t;

/* ------------------------------------------------------- the group record */

/* A zeroed record from pool. 70004 for a NULL argument, 70007 when out of
 * memory. */
PJ_DECL(pj_status_t) ko_call_group_create(pj_pool_t *pool, ko_call_group_t **out);
/* The record outlives every call; this only forgets what it refers to.
 * 70004 for NULL. */
PJ_DECL(pj_status_t) ko_call_group_destroy(ko_call_group_t *group);
/* Zeroes the record for a new call; NULL is ignored. */
PJ_DECL(pj_status_t) ko_call_group_reset(ko_call_group_t *group);
/* Binds the call pool and context and allocates two slots; any NULL
 * argument does nothing. The caller holds the stream mutex. */
PJ_DECL(pj_status_t) ko_call_group_init(ko_call_group_t *group, pj_pool_t *pool,
                                        ko_call_ctx_t *ctx);
/* Clears the seven slot pointers and allocates slots 0..n-1. 70004 for
 * n above 6, 70008 without the stream mutex, 70007 out of memory. */
PJ_DECL(pj_status_t) ko_call_group_alloc_participants(ko_call_group_t *group, unsigned n);
/* The zeroed memory of slot i, when i is below 7 and the slot is empty;
 * else NULL. */
PJ_DECL(ko_call_participant_t *) ko_call_group_alloc_participant_slot(ko_call_group_t *group,
                                                                       pj_pool_t *pool,
                                                                       unsigned i);
PJ_DECL(pj_status_t) ko_call_group_set_call_jid(ko_call_group_t *group, const char *call_id);

/* NULL on failure, after a log line; a participant that fails half-way is
 * undone (its slot is free and the count unchanged). pjid may be NULL:
 * the JID text then names the device. */
PJ_DECL(ko_call_participant_t *)
ko_call_group_create_participant(ko_call_group_t *group, const char *jid_text,
                                 const ko_call_participant_jid *pjid, int state,
                                 pj_bool_t first, const char *device_text,
                                 pj_bool_t generate_ssrcs,
                                 const ko_call_participant_create_params_t *params,
                                 ko_call_ctx_t *ctx);
PJ_DECL(pj_status_t) ko_call_group_destroy_participant(ko_call_group_t *group,
                                                       ko_call_participant_t *p,
                                                       ko_call_participant_t *self,
                                                       struct pjmedia_transport *srtp,
                                                       void *conf_bridge, pj_bool_t keep,
                                                       pj_bool_t two_streams);

/* ---------------------------------------------------------------- lookups */

PJ_DECL(ko_call_participant_t *) get_self_participant(const ko_call_ctx_t *ctx);
PJ_DECL(ko_call_participant_t *) get_peer_participant(const ko_call_ctx_t *ctx);
PJ_DECL(ko_call_participant_t *) find_peer_participant(const ko_call_ctx_t *ctx);
PJ_DECL(ko_call_participant_t *) find_participant_by_jid(const ko_call_ctx_t *ctx,
                                                         const ko_call_jid *jid);
PJ_DECL(ko_call_participant_t *) find_active_participant_by_jid(const ko_call_ctx_t *ctx,
                                                                const ko_call_jid *jid);
PJ_DECL(ko_call_participant_t *) find_participant_by_name(const ko_call_ctx_t *ctx,
                                                          const char *text);
PJ_DECL(ko_call_participant_t *) find_active_participant_by_name(const ko_call_ctx_t *ctx,
                                                                 const char *text);
PJ_DECL(int) count_connected_participants(const ko_call_ctx_t *ctx);
PJ_DECL(struct pjmedia_stream *) get_self_audio_stream(const ko_call_ctx_t *ctx);
PJ_DECL(struct pjmedia_vid_stream *) get_self_video_stream(const ko_call_ctx_t *ctx);
PJ_DECL(struct pjmedia_vid_stream *) get_self_video_stream_by_id(const ko_call_ctx_t *ctx,
                                                                 int id);
PJ_DECL(struct pjmedia_stream *) get_peer_audio_stream(const ko_call_ctx_t *ctx);
PJ_DECL(struct pjmedia_vid_stream *) get_peer_video_stream(const ko_call_ctx_t *ctx);

/* ------------------------------------------------------------- predicates */

PJ_DECL(pj_bool_t) participant_slot_in_use(const ko_call_participant_t *p);
PJ_DECL(pj_bool_t) participant_is_active(const ko_call_participant_t *p);
PJ_DECL(pj_bool_t) participant_is_connected(const ko_call_participant_t *p);
PJ_DECL(pj_bool_t) participant_is_ringing(const ko_call_participant_t *p);
PJ_DECL(pj_bool_t) participant_is_invited(const ko_call_participant_t *p);
PJ_DECL(pj_bool_t) participant_has_unanswered_offer(const ko_call_participant_t *p);
PJ_DECL(pj_bool_t) ko_call_participant_is_set(const ko_call_participant_t *p);
PJ_DECL(pj_bool_t) self_has_capture_port(const ko_call_participant_t *p);
PJ_DECL(pj_bool_t) is_call_jid_string(const char *text);

/* ---------------------------------------------------- group record fields */

PJ_DECL(pj_uint32_t) ko_call_group_get_participant_count(const ko_call_group_t *group);
PJ_DECL(pj_int32_t) ko_call_group_get_transaction_id(const ko_call_group_t *group);
PJ_DECL(pj_int32_t) ko_call_group_get_offer_transaction_id(const ko_call_group_t *group);
PJ_DECL(void) ko_call_group_set_offer_transaction_id(ko_call_group_t *group, pj_int32_t id);
PJ_DECL(pj_int32_t) ko_call_group_get_invite_count(const ko_call_group_t *group);
PJ_DECL(void) ko_call_group_inc_invite_count(ko_call_group_t *group);
PJ_DECL(pj_int32_t) ko_call_group_get_nack_count(const ko_call_group_t *group);
PJ_DECL(void) ko_call_group_inc_nack_count(ko_call_group_t *group);
PJ_DECL(unsigned) ko_call_group_get_allocated_count(const ko_call_group_t *group);
PJ_DECL(ko_call_participant_t *) ko_call_group_get_participant(const ko_call_group_t *group,
                                                                unsigned i);
PJ_DECL(ko_call_participant_t *) ko_call_group_get_self_participant(const ko_call_group_t *group);
PJ_DECL(void *) ko_call_group_get_vid_quality_manager(const ko_call_group_t *group);

/* ---------------------------------------------------- participant fields */

PJ_DECL(ko_call_participant_detail_info_t *)
ko_call_participant_get_detail_info(ko_call_participant_t *p);
PJ_DECL(ko_call_device_t *) ko_call_participant_get_active_device(ko_call_participant_t *p);
PJ_DECL(const char *) ko_call_participant_get_vid_dec_capability_str(ko_call_participant_t *p);
PJ_DECL(pj_uint64_t) ko_call_participant_get_device_count(const ko_call_participant_t *p);
PJ_DECL(ko_call_device_t *) ko_call_participant_get_device(ko_call_participant_t *p,
                                                            pj_uint64_t i);
PJ_DECL(ko_call_device_t *) find_participant_device(ko_call_participant_t *p,
                                                    const ko_call_jid *device_jid);
PJ_DECL(pj_uint8_t *) ko_call_participant_get_p2p_key(ko_call_participant_t *p);
PJ_DECL(ko_call_audio_stream_slot_t *)
ko_call_participant_get_audio_stream_info(ko_call_participant_t *p);
PJ_DECL(ko_call_video_slot_t *) ko_call_participant_get_video_slots(ko_call_participant_t *p);
PJ_DECL(ko_call_video_slot_t *) ko_call_participant_get_video_slot(ko_call_participant_t *p,
                                                                    int id);
PJ_DECL(struct pjmedia_vid_stream *) get_participant_video_stream(ko_call_participant_t *p,
                                                                  int id);
PJ_DECL(struct pjmedia_port *) get_participant_video_port(ko_call_participant_t *p);
PJ_DECL(struct pjmedia_port *) get_self_capture_port(ko_call_participant_t *p, int id);
PJ_DECL(int) get_participant_created_video_stream_index(const ko_call_participant_t *p);
PJ_DECL(void *) ko_call_participant_get_bwe(ko_call_participant_t *p);
PJ_DECL(ko_call_participant_flow_control_t *)
ko_call_participant_get_flow_control(ko_call_participant_t *p);
PJ_DECL(struct ko_call_msg *) ko_call_participant_get_saved_offer(ko_call_participant_t *p);
PJ_DECL(void) ko_call_participant_set_saved_offer(ko_call_participant_t *p,
                                                  struct ko_call_msg *offer);
PJ_DECL(pj_uint64_t *) ko_call_participant_get_offer_deadline(ko_call_participant_t *p);
PJ_DECL(pj_uint64_t *) ko_call_participant_get_last_rx_time(ko_call_participant_t *p);
PJ_DECL(void) ko_call_participant_set_last_rx_time(ko_call_participant_t *p, pj_uint64_t t);
PJ_DECL(pj_uint64_t *) ko_call_participant_get_last_tx_time(ko_call_participant_t *p);
PJ_DECL(void) ko_call_participant_set_last_tx_time(ko_call_participant_t *p, pj_uint64_t t);
PJ_DECL(void) ko_call_participant_stamp_connected_time(ko_call_participant_t *p);
PJ_DECL(ko_call_stream_stat_block_t *)
ko_call_participant_get_stream_stat(ko_call_participant_t *p);
PJ_DECL(ko_call_field_stats_segments_t *)
ko_call_participant_get_field_stats(ko_call_participant_t *p);
PJ_DECL(pj_uint32_t *) ko_call_participant_get_jb_min_delay_hint(ko_call_participant_t *p);
PJ_DECL(pj_int32_t) ko_call_participant_get_video_stream_id(const ko_call_participant_t *p);
PJ_DECL(void) ko_call_participant_set_video_stream_id(ko_call_participant_t *p, pj_int32_t id);
PJ_DECL(pj_int32_t) ko_call_participant_get_rtcp_stream_id(const ko_call_participant_t *p);
PJ_DECL(void) ko_call_participant_set_rtcp_stream_id(ko_call_participant_t *p, pj_int32_t id);
PJ_DECL(pj_uint64_t)
ko_call_participant_get_num_of_peers_video_disabled(const ko_call_participant_t *p);
PJ_DECL(void) ko_call_particpant_set_num_of_peers_video_disabled(ko_call_participant_t *p,
                                                                 pj_uint64_t n);

/* ------------------------------------------------------------ group views */

/* Streams state: none, some or all of the connected participants run the
 * stream (all also when nobody is connected). */
#define KO_CALL_STREAMS_NONE 0
#define KO_CALL_STREAMS_SOME 1
#define KO_CALL_STREAMS_ALL 2

PJ_DECL(pj_status_t) call_get_group_info(ko_call_ctx_t *ctx, const char *exclude,
                                         pj_bool_t connected_only, pj_bool_t with_caps,
                                         pj_bool_t with_device_text, pj_bool_t with_dec,
                                         ko_call_group_info_t *out);
/* The decoder text and the capability record of p's active device, each
 * on request; a set that cannot be written gives version -1, length 0. */
PJ_DECL(pj_status_t) fill_group_info_device_extras(const ko_call_participant_t *p,
                                                   pj_bool_t with_caps, pj_bool_t with_dec,
                                                   char *dec, pj_size_t dec_size,
                                                   ko_call_capability_blob_t *caps_out);
PJ_DECL(pj_bool_t) group_uses_multi_device_format(const ko_call_ctx_t *ctx);
/* At most four entries, connected ones kept first, sorted by order id.
 * 70008 without info. Takes the stream mutex. */
PJ_DECL(pj_status_t) call_fill_call_info_participants(ko_call_ctx_t *ctx, ko_call_info_t *info);
/* entries may be NULL to count; *count gives the room and takes the
 * number written. 70004 without count; 70008 without the stream mutex. */
PJ_DECL(pj_status_t) call_get_group_call_logs(ko_call_ctx_t *ctx,
                                              ko_call_group_log_entry_t *entries,
                                              int *count);
PJ_DECL(int) call_get_streams_state(ko_call_ctx_t *ctx, pj_bool_t video);
PJ_DECL(pj_bool_t) all_peers_interrupted(const ko_call_ctx_t *ctx);
PJ_DECL(pj_bool_t) any_participant_interrupted(const ko_call_ctx_t *ctx);

/* Conference links of the participants' stream ports, made with the
 * call's bridge (ctx->conf_bridge), under the stream mutex; participants
 * not in use or without a conference slot are skipped. Bit 1: port
 * transmits to self's stream port; bit 2: every peer's stream port
 * transmits to port. 70006 without a bridge; the last failure of the
 * bridge otherwise. */
#define KO_CALL_CONF_LINK_SELF 1
#define KO_CALL_CONF_LINK_PEERS 2
PJ_DECL(pj_status_t) connect_participant_ports_to_conf_port(ko_call_ctx_t *ctx, unsigned bits,
                                                            unsigned port, int level);
PJ_DECL(pj_status_t) disconnect_participant_ports_from_conf_port(ko_call_ctx_t *ctx,
                                                                 unsigned bits, unsigned port);
/* Removes the stream ports of self (bit 1) and the peers (bit 2) from the
 * bridge; the slot becomes -1 in any case; the last failure is returned. */
PJ_DECL(pj_status_t) remove_participant_conf_ports(ko_call_ctx_t *ctx, unsigned bits);
PJ_DECL(pj_bool_t) is_connected_one_to_one_call(const ko_call_ctx_t *ctx);

/* Whether a participant may be invited now: 0, or the first rule that
 * fails: 670015 call not active or ending, 670025 group calls off in the
 * parameters, 670023 four participants already in use, 670026 self asking
 * for a video upgrade, 670031 a one-to-one call with an active participant
 * on hold, 670024 video running without VP8/VP9 on this device, 670033 a
 * one-to-one video call whose peer lacks VP8/VP9. Reads without locking:
 * the caller holds the API locks. PJ_EINVAL without ctx. */
PJ_DECL(pj_status_t) call_add_participant_check(const ko_call_ctx_t *ctx);
PJ_DECL(pj_bool_t) group_has_web_client(const ko_call_ctx_t *ctx);
/* 70004 for NULL, 70008 without the stream mutex. */
PJ_DECL(pj_status_t) clear_participant_audio_stream(ko_call_participant_t *p);

/* Adds the participant entries and the self-participant answer to the
 * call-information hook table. */
PJ_DECL(void) ko_call_group_fill_info_hooks(ko_call_info_hooks *hooks);

PJ_END_DECL

#endif /* __KO_GROUP_CALL_H__ */
