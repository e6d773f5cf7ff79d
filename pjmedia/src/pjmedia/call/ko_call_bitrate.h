/* Initial video bitrate and the last-call records.
 *
 * A video stream starts at some bitrate before the estimators have
 * measured anything. The start value comes from, in rising preference,
 * the video rate controller's default, the initial estimator's
 * measurements of this call, and the memory of the previous call with the
 * same peer on the same network: the receive bitrates of the last active
 * call and of the last active video segment, and the last probing result.
 * That memory is the process-wide network and last-call record.
 *
 * The choice runs on plain inputs: the call's transport, estimators and
 * rate controller belong to other modules, and the call media hands over
 * what they hold (ko_init_vbr_env_t). Time is an argument: stamps and
 * "now" are high-resolution counter values (pj_timestamp.u64), zero
 * meaning "not yet". */
#ifndef __KO_CALL_BITRATE_H__
#define __KO_CALL_BITRATE_H__

#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct ko_call_ctx_t ko_call_ctx_t;
typedef struct voip_params_t voip_params_t;

#define KO_LAST_CALL_JID_TEXT_SIZE 80

/* --------------------------------------------- network and last-call record */

typedef struct ko_last_probing_t
{
    char peer_jid_text[KO_LAST_CALL_JID_TEXT_SIZE];
    pj_uint64_t stamp;
    pj_int32_t rott_tx_bitrate;
    pj_int32_t e2e_peer_rx_bitrate;
    pj_int32_t e2e_rx_bitrate;
    pj_int32_t self_change_count;
} ko_last_probing_t;

typedef struct ko_last_active_call_t
{
    char peer_jid_text[KO_LAST_CALL_JID_TEXT_SIZE];
    pj_uint64_t stamp;
    pj_int32_t rx_total_bitrate;        /* of the peer's video stream */
    pj_int32_t self_audio_rx_bitrate;
    pj_int32_t peer_rx_total_bitrate;   /* as the peer reported it */
    pj_int32_t peer_audio_stat;
    pj_int32_t self_change_count;
    pj_int32_t peer_change_count;
} ko_last_active_call_t;

typedef struct ko_last_active_video_segment_t
{
    char peer_jid_text[KO_LAST_CALL_JID_TEXT_SIZE];
    pj_uint64_t stamp;
    pj_int32_t rx_last_bitrate;
    pj_int32_t rx_ema_bitrate;
    pj_int32_t self_audio_rx_bitrate;
    pj_int32_t peer_rx_last_bitrate;
    pj_int32_t peer_rx_ema_bitrate;
    pj_int32_t peer_stat;
    pj_int32_t self_change_count;
    pj_int32_t peer_change_count;
} ko_last_active_video_segment_t;

typedef struct ko_last_call_record_t
{
    pj_int32_t peer_network_medium;
    pj_int32_t self_network_medium;     /* 1 Cellular, 2 Wifi, 3 None */
    pj_int32_t self_network_mtu;
    pj_int32_t peer_network_change_count;
    pj_int32_t self_network_change_count;
    ko_last_probing_t last_probing;
    ko_last_active_call_t last_active_call;
    ko_last_active_video_segment_t last_active_video_segment;
} ko_last_call_record_t;

/* The process-wide record; the call context points to it. */
PJ_DECL(ko_last_call_record_t *) ko_call_get_last_call_record(void);

/* Zeroes rec with the self medium None (3) and MTU 0, as engine
 * initialisation leaves it. */
PJ_DECL(void) ko_call_last_call_record_clear(ko_last_call_record_t *rec);

/* The application gave a medium and MTU: a change of either counts once. */
PJ_DECL(void) ko_last_call_record_set_self_network(ko_last_call_record_t *rec,
                                                   pj_int32_t medium, pj_int32_t mtu);
/* The transport reported the peer's medium: every report counts. */
PJ_DECL(void) ko_last_call_record_on_peer_network(ko_last_call_record_t *rec,
                                                  pj_int32_t medium);

/* ------------------------------------------------------------- inputs */

/* Parameters of the choice ("init_bwe" and one top-level switch). */
typedef struct ko_init_vbr_config_t
{
    pj_int32_t enabled_for_video_upgrade;
    pj_int32_t min_bitrate;
    pj_int32_t max_tx_rott_based_bitrate;
    pj_int32_t his_enable;
    pj_int32_t his_recent_call_threshold_sec_wifi;
    pj_int32_t his_recent_call_threshold_sec_cell;
    pj_int32_t his_match_peer_jid;
    pj_int32_t his_always_use_if_avail;
    pj_int32_t his_use_local_rx_bitrate;
    float his_bitrate_multiplier;
    pj_int32_t his_use_recent_probing;
    pj_int32_t his_use_recent_probing_rx_bitrate;
    pj_int32_t use_local_probing_rx_bitrate;
    pj_int32_t enable_one_side_mode;
    pj_int32_t init_secondary_video_stream_bitrate;
    pj_int32_t init_high_end_bitrate;
    pj_int32_t enable_reuse_bwe_last_video_segment;
} ko_init_vbr_config_t;

/* Fills cfg from the parameter record; members the record does not hold
 * yet are 0. PJ_EINVAL for NULL. */
PJ_DECL(pj_status_t) ko_init_vbr_config_from_params(const voip_params_t *params,
                                                    ko_init_vbr_config_t *cfg);

/* What the choice reads of the video rate controller. */
typedef struct ko_vid_rc_limits_t
{
    pj_int32_t min_bitrate;
    pj_int32_t max_bitrate;
    pj_int32_t init_bitrate;            /* its absolute value is used */
    pj_int32_t fast_ramp_enabled;
    pj_int32_t fast_ramp_stop_outbound;
    pj_int32_t fast_ramp_stop_inbound;
    pj_uint32_t fast_ramp_threshold;    /* bit/s */
} ko_vid_rc_limits_t;

/* The rate controller's limits as the parameter record sets them; members
 * the record does not hold yet are 0. PJ_EINVAL for NULL. */
PJ_DECL(pj_status_t) ko_vid_rc_limits_from_params(const voip_params_t *params,
                                                  ko_vid_rc_limits_t *rc);

/* Bitrate sources recorded in the initial estimator. */
enum ko_init_bwe_source
{
    KO_INIT_BWE_SRC_NONE = -1,              /* reported without an estimator */
    KO_INIT_BWE_SRC_ROTT_TX_ESTIMATE = 1,   /* the estimator's own round-trip estimate */
    KO_INIT_BWE_SRC_LOCAL_E2E_RX = 2,
    KO_INIT_BWE_SRC_LAST_CALL_PEER_RX = 4,
    KO_INIT_BWE_SRC_LAST_CALL_LOCAL_RX = 5,
    KO_INIT_BWE_SRC_RECENT_ROTT = 6,
    KO_INIT_BWE_SRC_RECENT_E2E_PEER_RX = 7,
    KO_INIT_BWE_SRC_RECENT_LOCAL_RX = 8
};

/* The initial estimator's fields that the choice reads and writes. The
 * owner copies them in and out under the estimator's mutex; 0 is "none"
 * for every bitrate. */
typedef struct ko_init_bwe_view_t
{
    pj_bool_t enabled;
    pj_int32_t used_tx_bitrate;
    pj_int32_t est_tx_bitrate;
    pj_int32_t e2e_rx_bitrate;
    pj_int32_t e2e_peer_rx_bitrate;
    pj_int32_t rott_tx_bitrate;
    pj_int32_t bitrate_ceiling;         /* 350,000 without an estimator */
    pj_int32_t source;                  /* in and out */
    pj_int32_t bitrate;                 /* out: last candidate, then the choice */
    pj_bool_t has_estimate;             /* out */
    pj_bool_t history_matched;          /* out */
} ko_init_bwe_view_t;

/* The ramp a fast-ramp stop names. */
enum ko_fast_ramp_direction
{
    KO_FAST_RAMP_INBOUND = 1,
    KO_FAST_RAMP_OUTBOUND = 2
};

/* What the call holds besides its context. */
typedef struct ko_init_vbr_env_t
{
    pj_bool_t has_transport;
    ko_init_bwe_view_t *bwe;            /* NULL: no initial estimator */
    ko_vid_rc_limits_t rc;
    pj_bool_t has_fast_ramp_controller;
    /* Stops a fast ramp in a ko_fast_ramp_direction; may be NULL. */
    void (*fast_ramp_stop)(void *user, int direction);
    /* The one-side estimator's initial bitrate; NULL when none. */
    pj_int32_t (*one_side_init_bitrate)(void *user);
    void *user;
    pj_uint64_t now;                    /* the high-resolution counter */
} ko_init_vbr_env_t;

/* The call's side of the choice. */
typedef struct ko_init_vbr_call_t
{
    const ko_last_call_record_t *rec;   /* NULL: no history */
    const char *peer_jid_text;          /* NULL reads as "" */
    pj_bool_t last_video_segment_valid;
    pj_int32_t peer_platform;
} ko_init_vbr_call_t;

/* ------------------------------------------------------------ choice */

/* Records a candidate: nothing without bwe or when bitrate equals *last;
 * else logs "init_bwe: <reason>: <bitrate>", stores bitrate and source in
 * bwe and keeps bitrate in *last. */
PJ_DECL(void) init_bwe(ko_init_bwe_view_t *bwe, pj_int32_t source, pj_int32_t *last,
                       pj_int32_t bitrate, const char *reason);

/* The history-based choice for stream 0. Returns the bitrate; *source
 * (optional) gets the estimator's source, -1 without an estimator. */
PJ_DECL(pj_int32_t) ko_init_vbr_choose(const ko_init_vbr_config_t *cfg,
                                       const ko_init_vbr_call_t *call,
                                       ko_init_vbr_env_t *env, pj_int32_t *source);

/* By stream: 0 the primary choice (desktop peers start high, the one-side
 * mode asks its estimator), 1 the secondary stream's start value, any
 * other id max_tx_rott_based_bitrate. */
PJ_DECL(pj_int32_t) ko_init_vbr_for_stream(const ko_init_vbr_config_t *cfg,
                                           const ko_init_vbr_call_t *call,
                                           ko_init_vbr_env_t *env, int stream_id);

/* The call-context forms: the configuration from the live parameters,
 * the record, peer text, platform and segment flag from the context.
 * 0 for a NULL ctx or env. */
PJ_DECL(pj_int32_t) get_init_video_bitrate(const ko_call_ctx_t *ctx, ko_init_vbr_env_t *env);
PJ_DECL(pj_int32_t) get_init_video_bitrate_by_stream_id(const ko_call_ctx_t *ctx,
                                                        ko_init_vbr_env_t *env,
                                                        int stream_id);
PJ_DECL(pj_int32_t) get_init_video_bitrate_primary_stream(const ko_call_ctx_t *ctx,
                                                          ko_init_vbr_env_t *env);

/* ---------------------------------------------------------- memories */

/* What the call end reads of the streams for the last active call. */
typedef struct ko_last_call_sample_t
{
    pj_int32_t rx_total_bitrate;
    pj_int32_t self_audio_rx_bitrate;
    pj_int32_t peer_rx_total_bitrate;
    pj_int32_t peer_audio_stat;
} ko_last_call_sample_t;

/* What the video downgrade reads for the last active video segment. */
typedef struct ko_last_segment_sample_t
{
    pj_int32_t rx_last_bitrate;
    pj_int32_t rx_ema_bitrate;
    pj_int32_t self_audio_rx_bitrate;
    pj_int32_t peer_rx_last_bitrate;
    pj_int32_t peer_rx_ema_bitrate;
    pj_int32_t peer_stat;
} ko_last_segment_sample_t;

/* Store the memories with stamp and the current change counts. The caller
 * checks that the call was an active one-to-one call with the streams the
 * samples came from. PJ_EINVAL for a NULL rec or sample. */
PJ_DECL(pj_status_t) ko_last_call_record_store_call(ko_last_call_record_t *rec,
                                                    const ko_last_call_sample_t *sample,
                                                    const char *peer_jid_text,
                                                    pj_uint64_t stamp);
PJ_DECL(pj_status_t) ko_last_call_record_store_segment(ko_last_call_record_t *rec,
                                                       const ko_last_segment_sample_t *sample,
                                                       const char *peer_jid_text,
                                                       pj_uint64_t stamp);
/* Probing: a stale memory (another network, at least the window old, or
 * another peer) is cleared first; then each positive bitrate of bwe is
 * stored (zeros keep the stored value). PJ_EINVAL for NULL; PJ_EIGNORED
 * for a disabled estimator. */
PJ_DECL(pj_status_t) ko_last_call_record_store_probing(ko_last_call_record_t *rec,
                                                       const ko_init_vbr_config_t *cfg,
                                                       const ko_init_bwe_view_t *bwe,
                                                       const char *peer_jid_text,
                                                       pj_uint64_t stamp);

/* The call-context forms: record, peer text and parameters from ctx. The
 * segment form also sets last_video_segment_valid. */
PJ_DECL(pj_status_t) update_last_active_call_info(ko_call_ctx_t *ctx,
                                                  const ko_last_call_sample_t *sample,
                                                  pj_uint64_t stamp);
PJ_DECL(pj_status_t) update_last_active_video_segment(ko_call_ctx_t *ctx,
                                                      const ko_last_segment_sample_t *sample,
                                                      pj_uint64_t stamp);
PJ_DECL(pj_status_t) update_last_probing_info(ko_call_ctx_t *ctx,
                                              const ko_init_bwe_view_t *bwe,
                                              pj_uint64_t stamp);

/* ------------------------------------ delay-based estimator settings */

/* The delay-based estimator's process-wide switches. */
typedef struct ko_delay_based_bwe_settings_t
{
    pj_int32_t bitrate_estimator_enabled;
    pj_int32_t trendline_filter_enabled;
    pj_int32_t is_set;
} ko_delay_based_bwe_settings_t;

/* Copies the two switches of the "bwe" section and marks them set.
 * PJ_EINVAL for NULL. */
PJ_DECL(pj_status_t) apply_delay_based_bwe_settings(const voip_params_t *params);
/* The settings as last applied (all 0 before). */
PJ_DECL(ko_delay_based_bwe_settings_t) ko_delay_based_bwe_settings_get(void);

PJ_END_DECL

#endif /* __KO_CALL_BITRATE_H__ */
