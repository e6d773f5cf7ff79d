/* Transport sections of the parameter record: the transport keys of
 * "options" (all of them in `tp`), "re", "sfu", "traffic_shaper",
 * "transport_splitter", "test" ("abtest_bucket", a direct member of the
 * record) and "vid_driver".
 *
 * Booleans are 32-bit (0/1) unless a comment says otherwise. The blocks
 * are copied whole into the call transport, the shaper and the splitter,
 * so members keep the declaration order those copies expect, which is not
 * always the fill order. */
#ifndef __KO_VOIP_PARAMS_TRANSPORT_H__
#define __KO_VOIP_PARAMS_TRANSPORT_H__

#include <pj/types.h>

/* voip_xor_cipher_params_t: the TCP header scrambler takes the same three
 * words as the UDP one. */
#include <pjmedia/params/ko_voip_params_bwe.h>

PJ_BEGIN_DECL

/* Protocol index of the per-protocol relay state and bind settings. */
typedef enum ko_transport_protocol_t
{
    kTransportProtocolUDP = 0,
    kTransportProtocolTCP = 1
} ko_transport_protocol_t;

#define KO_TRANSPORT_PROTOCOL_COUNT 2

/* Bits of tp.transport_protocol_policy. */
#define VOIP_TP_POLICY_UDP 1u
#define VOIP_TP_POLICY_TCP 2u

/* ------------------------------------------------------------------ "re" */

typedef struct voip_relay_bind_params_t
{
    pj_uint32_t max_bind_retries;
    pj_uint32_t num_binds_in_a_burst;
    pj_uint32_t bind_timeout_in_msec;
} voip_relay_bind_params_t;

typedef struct voip_re_params_t
{
    pj_int32_t timestamp_source;
    pj_int32_t mode;
    pj_int32_t proto;
    pj_uint32_t ping_interval;
    pj_uint32_t ping_rounds;            /* 100,000 or more: no relay pings */
    pj_uint32_t update_interval;
    pj_int32_t calc_mode;
    pj_uint32_t latency_update_threshold;
    pj_int32_t keep_rx_relay;
    voip_relay_bind_params_t relay_bind_params[KO_TRANSPORT_PROTOCOL_COUNT];
    pj_int32_t caller_implicit_active;
    pj_uint32_t p2p_request_timeout;
    pj_int32_t p2p_retry_mode;
    pj_uint32_t p2p_retry_timeout;
    pj_int32_t use_relay_priority;
    /* No key: the parameter switch sets it from the received offer; it is
     * the payload of the relay-binds-failed event. */
    pj_int32_t relay_binds_failed_event_value;
    pj_uint32_t udp_bind_timeout_for_tcp_in_msec;
} voip_re_params_t;

/* Largest relay-bind burst: a burst is sent back to back from the upkeep
 * timer, and the transport remembers the last 16 requests per protocol. */
#define VOIP_RE_BINDS_IN_A_BURST_MAX 16u

/* ----------------------------------------------------------------- "sfu" */

typedef struct voip_sfu_mcs_params_t
{
    float plr_wt;
    pj_int32_t enable_probation;
    pj_int32_t plr_calc_type;
    pj_int32_t enable_bwe_reset;
    pj_uint32_t downlink_min_target_bitrate;
    pj_uint32_t downlink_max_target_bitrate;
    pj_uint32_t downlink_init_target_bitrate;
    pj_uint32_t uplink_min_target_bitrate;
    pj_uint32_t uplink_max_target_bitrate;
    pj_uint32_t uplink_init_target_bitrate;
    pj_int32_t clamp_ul_sender_bwe;
    pj_int32_t clamp_dl_sender_bwe;
    pj_int32_t enable_pause_rampup_ul_sbwe;
} voip_sfu_mcs_params_t;

typedef struct voip_sfu_brc_params_t
{
    pj_uint32_t min_bandwidth_to_rx_video;
    pj_int32_t simulcast_enabled;
    float min_partitioning_ratio;
} voip_sfu_brc_params_t;

typedef struct voip_sfu_params_t
{
    pj_int32_t enable_vorn_sfu;
    pj_int32_t enable_vorn_sfu_bwe;
    pj_int32_t enable_vorn_sfu_brc;
    pj_int32_t enable_vorn_sfu_partial_brc;
    pj_int32_t enable_vorn_sfu_simulcast;
    pj_int32_t enable_vorn_sfu_msg_parsing;
    pj_int32_t enable_vorn_sfu_mock_brc;
    pj_int32_t enable_vorn_retransmit_sn;
    pj_int32_t vorn_seq_num_scheme;
    pj_uint32_t participant_report_interval_ms;
    pj_uint32_t bsr_redundancy_interval_ms;
    pj_uint32_t probation_min_sequential;   /* also the rx packet-cache size */
    pj_uint32_t rx_pkt_cache_stale_threshold_ms;
    pj_uint32_t vorn_rc_transport_duration_ms;
    voip_sfu_mcs_params_t mcs_params;
    voip_sfu_brc_params_t brc_params;
} voip_sfu_params_t;

/* probation_min_sequential sizes each simulcast decoding channel's packet
 * cache (1,480 bytes a slot). */
#define VOIP_SFU_PROBATION_MIN_SEQUENTIAL_MAX 64u

/* ------------------------------------------------------------------ "tp" */

typedef struct voip_tls_config_t
{
    pj_int32_t enable_server_name_ext;
    char tls_server_name[128];
    pj_int32_t randomize_server_name_ext;
    pj_int32_t enable_tls12_compatibility_mode;
} voip_tls_config_t;

/* The active-socket configuration, copied whole into the media sockets. */
typedef struct voip_asock_cfg_t
{
    pj_uint32_t num_max_tcp_connection_retries;
    pj_uint32_t tcp_reconnect_interval_in_msec;
    pj_uint32_t num_tcp_tunnel_buffer_slots;
    pj_uint32_t tcp_reconnect_reset_window_in_msec;
    pj_int32_t tcp_enable_segment_send;
    pj_uint32_t tcp_segment_min_send_size;
    pj_uint32_t tcp_segment_max_send_size;
    pj_int32_t enable_tls_connection;
    voip_tls_config_t tls_config;
    pj_int32_t allow_concurrent_asock_ioqueue_key;
    voip_xor_cipher_params_t tcp_xor_params;
    pj_uint32_t udp_sobuf_rcv_size;
    pj_uint16_t udp_pref_min_port;
    pj_uint16_t udp_pref_max_port;
    pj_uint8_t udp_pref_port_retries;
    pj_int32_t enable_list_open_fd;
    pj_uint16_t num_file_limit_leeway;
} voip_asock_cfg_t;

/* Multi-device call timing. */
typedef struct voip_md_params_t
{
    pj_int32_t caller_delay_relay_election_until_streaming_start;
    pj_int32_t caller_delay_p2p_until_streaming_start;
} voip_md_params_t;

/* The transport parameters, handed whole to the call transport. */
typedef struct voip_tp_params_t
{
    pj_int32_t disable_p2p_transport;   /* key "disable_p2p" */
    pj_int32_t enable_upnp;
    pj_int32_t enable_port_predicting;
    pj_int32_t port_predicting_range;
    pj_int32_t do_port_predicting_unconditionally;
    pj_int32_t do_upnp_callback;
    pj_int32_t enable_new_transport_stats;
    float transport_stats_p2p_threshold;
    pj_int32_t enable_p2p_duplex;
    pj_int32_t use_new_ping_format;
    pj_int32_t check_active_net_interface;
    pj_int32_t use_alt_net_interface;
    pj_int32_t stay_on_alt_net_interface;
    pj_uint32_t non_def_cell_data_limit_in_kbytes;
    pj_int32_t use_alt_interface_on_relay_bind_failure;
    pj_uint32_t non_def_cell_data_limit_on_bind_failure_in_kbytes;
    pj_uint32_t ping_alt_timeout_in_msec;
    pj_uint32_t ping_alt_time_between_rounds_in_msec;
    pj_uint32_t ping_alt_payload_size;
    pj_uint32_t ping_def_payload_size;
    float ping_alt_threshold_loss;
    float ping_def_threshold_loss;
    pj_uint32_t ping_alt_round_total;
    pj_uint32_t switch_network_jitter_threshold;
    float switch_network_plr_threshold;
    pj_uint32_t test_alt_net_interval_in_msec;
    pj_uint32_t check_active_net_interval_in_msec;
    pj_uint32_t elapsed_msec_since_last_rtp_threshold;
    pj_uint32_t tx_cache_size_pkts;
    pj_uint32_t media_pipeline_setup_wait_threshold_in_msec;
    pj_uint32_t transport_protocol_policy;  /* VOIP_TP_POLICY_* bits */
    pj_int32_t use_correct_order_for_hmac_sha1;
    pj_int32_t rtt_stats_enable_collection;
    pj_int32_t rtt_stats_enable_switch;
    pj_uint32_t rtt_stats_switch_threshold;
    pj_uint32_t rtt_stats_sample_size;
    pj_int32_t enable_endpt_event_for_graceful_exit;
    pj_uint32_t endpt_event_waiting_timeout_msec;
    pj_int32_t enable_unlock_for_graceful_exit;
    pj_uint32_t endpt_polling_timeout_msec;
    pj_int32_t enable_ping_with_rtp_packet;
    pj_int32_t forbid_p2p_for_non_contact;
    pj_int32_t discard_peer_packets_for_non_contact;
    pj_int32_t fallback_to_relay_on_peer_net_switch;
    pj_int32_t check_p2p_nego_state_before_relay_fallback;
    pj_int32_t check_same_local_and_remote_candidate;
    voip_asock_cfg_t ko_asock_cfg;
    voip_md_params_t md_params;
    pj_int32_t restart_p2p_negotiation_upon_group_call_downgrade;
    pj_int32_t enable_stream_subscription_multi_device; /* "enforce_stream_subscription" */
    pj_int32_t enable_stream_subscription_for_vqm;
    pj_int32_t enable_sender_subscription_attr;
    pj_int32_t enable_strict_stun_tid_check;
    pj_int32_t enable_rtp_last_seqnum_offset_fix;
    pj_int32_t enable_process_peer_stream_subscription;
    pj_uint32_t max_rtp_audio_packet_resends;
    pj_uint32_t max_rtp_video_packet_resends;
} voip_tp_params_t;

/* TCP header scrambler constants in force when the document gives none.
 * Both ends must agree on them; a build may set its own. */
#ifndef VOIP_TCP_HEADER_XOR_DEFAULT_P1
#  define VOIP_TCP_HEADER_XOR_DEFAULT_P1 VOIP_XOR_CIPHER_DEFAULT_P1
#endif
#ifndef VOIP_TCP_HEADER_XOR_DEFAULT_P2
#  define VOIP_TCP_HEADER_XOR_DEFAULT_P2 VOIP_XOR_CIPHER_DEFAULT_P2
#endif

/* Bounds of the tp values that size memory, block threads or drive loops;
 * values from the document outside them are clamped when filled. */
#define VOIP_TP_TX_CACHE_SIZE_PKTS_MAX 1024u            /* x 1,480 bytes */
#define VOIP_TP_TCP_TUNNEL_BUFFER_SLOTS_MAX 512u        /* x 4 KiB x 8 connections */
#define VOIP_TP_TCP_CONNECTION_RETRIES_MAX 64u          /* ring of attempt times */
#define VOIP_TP_UDP_SOBUF_RCV_SIZE_MAX (8u * 1024u * 1024u)
#define VOIP_TP_PING_PAYLOAD_SIZE_MAX 1400u             /* one datagram */
#define VOIP_TP_PING_ALT_ROUND_TOTAL_MAX 100u
#define VOIP_TP_MEDIA_PIPELINE_WAIT_MSEC_MAX 5000u      /* blocks a media worker */
#define VOIP_TP_ENDPT_EVENT_WAIT_MSEC_MAX 10000u        /* blocks call teardown */
#define VOIP_TP_ENDPT_POLLING_TIMEOUT_MSEC_MIN 10u      /* 0 spins the workers */
#define VOIP_TP_ENDPT_POLLING_TIMEOUT_MSEC_MAX 5000u

/* Transport members of "options" that sit directly in the record. Every
 * transport key of the section lands in `tp`; pool_padding_entropy is
 * declared here until the media options take it over. */
#define VOIP_PARAMS_TRANSPORT_OPTION_MEMBERS \
    pj_uint32_t pool_padding_entropy;

/* ------------------------------------------------------ "traffic_shaper" */

/* Copied whole into the shaper; zero sizes get the shaper's own defaults
 * at creation. */
typedef struct voip_traffic_shaper_params_t
{
    pj_int32_t enable;
    pj_uint32_t min_packet_spacing;     /* ms, key "min_spacing" */
    pj_uint32_t tick_length;            /* ms */
    pj_uint32_t window_size;            /* ticks */
    pj_int32_t audio_priority;
    pj_uint32_t max_delay;              /* ms */
    pj_uint32_t max_packets;
    float max_bitrate;                  /* burst factor */
    pj_int32_t queue_strategy;
    pj_uint32_t drop_threshold;         /* packets */
    pj_int32_t temporal_packet_drop;
    pj_uint32_t lower_queue_target;
    pj_uint32_t upper_queue_target;
    pj_uint32_t drop_time_threshold;    /* ms */
} voip_traffic_shaper_params_t;

#define VOIP_TRAFFIC_SHAPER_MAX_PACKETS_MAX 1024u       /* x 1,470 bytes */
#define VOIP_TRAFFIC_SHAPER_WINDOW_SIZE_MAX 500u        /* ring entries */

/* -------------------------------------------------- "transport_splitter" */

typedef struct voip_transport_splitter_params_t
{
    pj_int32_t get_transport_stats;
    pj_uint32_t sample_interval_ms;
    pj_uint32_t overshoot_margin_perc;
    pj_int32_t enable_tp_splitter_endpt_event_for_graceful_exit;
    pj_uint32_t tp_splitter_endpt_event_waiting_timeout_msec;
} voip_transport_splitter_params_t;

#define VOIP_TP_SPLITTER_ENDPT_EVENT_WAIT_MSEC_MAX 10000u

/* ---------------------------------------------------------- "vid_driver" */

typedef struct voip_vid_driver_params_t
{
    pj_uint32_t profile;                /* key "encoder_h264_profile" */
    pj_uint32_t level;                  /* key "encoder_h264_level" */
} voip_vid_driver_params_t;

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_TRANSPORT_H__ */
