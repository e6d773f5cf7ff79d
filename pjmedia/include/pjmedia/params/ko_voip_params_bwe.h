/* Estimator, history and scrambler sections of the parameter record:
 * "bwe", "init_bwe", "history_based_bwe", "history_storage", "xor_cipher".
 *
 * Booleans are 32-bit (0/1); members are in fill order. */
#ifndef __KO_VOIP_PARAMS_BWE_H__
#define __KO_VOIP_PARAMS_BWE_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* Settings of the delay-based (receive-side) estimator. */
typedef struct voip_bwe_webrtc_params_t
{
    pj_int32_t bwe_mode;                    /* the switch forces 0 for audio calls */
    pj_int32_t max_unknown_on_rate_increase;
    pj_int32_t use_audio_packet_rate;
    pj_int32_t reset_rcc_on_bwe_reset;
    pj_int32_t reset_bwe_on_stream_active_for_audio_call;
    pj_int32_t reset_bwe_on_stream_active_for_video_call;
    pj_int32_t reset_oud_timestamp_on_bwe_reset;
    pj_int32_t override_fec_ssrc_with_rtp_ssrc;
    pj_uint8_t action_on_rtp_marker;
    pj_int32_t start_remb_with_init_bwe;
    float start_remb_with_init_bwe_multiplier;
    /* No key: the parameter switch picks the audio or the video variant. */
    pj_int32_t reset_bwe_on_stream_active;
} voip_bwe_webrtc_params_t;

/* Section "bwe": handed whole to a participant's estimator. */
typedef struct voip_bwe_params_t
{
    voip_bwe_webrtc_params_t webrtc;
    pj_int32_t bwe_impl;                    /* 5: local transport-feedback estimator */
    pj_int32_t enable_short_offset;
    pj_int32_t short_offset_precise;
    pj_int32_t run_bwe_on_sender_side;
    pj_int32_t delay_based_bwe_bitrate_estimator_enabled;
    pj_int32_t delay_based_bwe_trendline_filter_enabled;
    pj_int32_t enable_transport_seq_num_ext;
} voip_bwe_params_t;

/* Section "init_bwe": probing at call start and the history start rate. */
typedef struct voip_init_bwe_params_t
{
    pj_int32_t enabled_for_video_call;      /* key "enabled" */
    pj_int32_t enabled_for_video_upgrade;
    pj_uint32_t max_bytes;
    pj_uint32_t min_bitrate;
    pj_uint32_t max_bitrate;
    pj_uint32_t max_tx_rott_based_bitrate;
    pj_uint32_t delay_ms;
    pj_int32_t his_enable;
    pj_int32_t his_recent_call_threshold_sec_cell;
    pj_int32_t his_recent_call_threshold_sec_wifi;
    pj_int32_t his_match_peer_jid;
    pj_int32_t his_always_use_if_avail;
    pj_int32_t his_use_local_rx_bitrate;
    float his_bitrate_multiplier;
    pj_int32_t his_use_recent_probing;
    pj_int32_t his_use_recent_probing_rx_bitrate;
    pj_int32_t use_local_probing_rx_bitrate;
    pj_int32_t stop_probing_after_call_start;
    pj_int32_t stop_probing_after_accept_received;
    pj_int32_t bwe_clamp_scheme_after_call_start;   /* 0 or 1 */
    pj_int32_t max_iterations;
    float additional_iter_threshold;
    float byte_multiplier_per_iter;
    float bitrate_multiplier_per_iter;
    pj_int32_t need_higher_estimate_each_iter;
    pj_int32_t enable_one_side_mode;
    pj_uint32_t probing_pkt_size;           /* bytes; clamped at fill time */
    pj_uint32_t probing_req_timeout_ms;
    pj_uint32_t probing_res_timeout_ms;
    pj_uint32_t init_secondary_video_stream_bitrate;
    pj_int32_t stop_probing_before_accept_send;
    pj_int32_t cap_estimated_bitrate;
    pj_int32_t enable_peer_bwe_based_clamping;
    pj_int32_t enable_hist_based;
    pj_uint32_t max_hist_init_bitrate;
    pj_uint32_t init_high_end_bitrate;
} voip_init_bwe_params_t;

/* Section "history_based_bwe". */
typedef struct voip_history_based_bwe_params_t
{
    pj_int32_t enabled_for_video_call;      /* key "enabled" */
} voip_history_based_bwe_params_t;

/* Section "history_storage". */
typedef struct voip_history_storage_params_t
{
    pj_int32_t enabled;
} voip_history_storage_params_t;

/* Section "xor_cipher": the UDP scrambler's LCG multiplier and addend and
 * its switch. The transport copies the three words as they are, so the
 * switch stays last although it is filled first. */
typedef struct voip_xor_cipher_params_t
{
    pj_uint32_t p1;
    pj_uint32_t p2;
    pj_int32_t enabled;
} voip_xor_cipher_params_t;

/* Scrambler constants in force when the document gives none. Both ends
 * must agree on them, so they never change once released: a multiplier of
 * 1 mod 4 and an odd addend give the 32-bit sequence its full period. */
#define VOIP_XOR_CIPHER_DEFAULT_P1 1664525u
#define VOIP_XOR_CIPHER_DEFAULT_P2 1013904223u

/* Probe packet size bounds: a probe must fit one datagram under a 1500-byte
 * MTU with IP/UDP headers, the scrambler prefix and the message header. */
#define VOIP_INIT_BWE_PROBING_PKT_SIZE_MIN 20u
#define VOIP_INIT_BWE_PROBING_PKT_SIZE_MAX 1400u

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_BWE_H__ */
