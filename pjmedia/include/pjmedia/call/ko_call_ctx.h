/* The call context: the single record of the current call.
 *
 * One context exists per process (ko_call_get_ctx(), ko_call.h). It holds
 * everything about the current call: state and result, identifiers and
 * JIDs, the application settings fetched for it, its VoIP parameters, its
 * transports and media objects, its group record, stamps and counters.
 * The per-call set-up zeroes it (keeping the group record) and gives it a
 * new per-call pool.
 *
 * Objects of subsystems that live elsewhere are held through opaque
 * pointers; their modules own their layout. Stamps are 64-bit
 * high-resolution counter values where zero means "not yet". */
#ifndef __KO_CALL_CTX_H__
#define __KO_CALL_CTX_H__

#include <atomic>
#include <pj/pool.h>
#include <pj/sock.h>
#include <pj/types.h>

#include <pjmedia/audio/echo.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/signaling/ko_call_msg.h>

PJ_BEGIN_DECL

/* Objects of other modules, reached through the context. */
struct pjmedia_transport;
struct pjmedia_snd_port;
struct pjmedia_conf;
struct ko_call_msg;
struct ko_call_jid_t;
struct ko_call_group_t;
struct ko_last_call_record_t;
struct ko_tone_playback_manager_t;
struct ko_vorn_sfu_bitrate_controller;
struct ko_call_relay_info_t;
struct tfb_store;
struct tfsb_store;

/* Which raw set the live record came from. */
typedef enum ko_voip_params_in_use_t
{
    KO_VOIP_PARAMS_IN_USE_NONE = 0,
    KO_VOIP_PARAMS_IN_USE_AUDIO = 1,
    KO_VOIP_PARAMS_IN_USE_VIDEO = 2
} ko_voip_params_in_use_t;

/* Per-rule state of the audio rate control, one per audio rule. */
#define KO_AUD_RC_RULE_STATE_SIZE 68

/* Text sizes of the context and the settings record, terminator included. */
#define KO_CALL_JID_TEXT_SIZE 80
#define KO_CALL_ID_SIZE 64
#define KO_CALL_RANDOM_ID_SIZE 33
#define KO_CALL_LOG_DIR_SIZE 256
#define KO_CALL_STORAGE_DIR_SIZE 140
/* The call's raw end-to-end key material. */
#define KO_CALL_RAW_E2E_KEY_SIZE 32

/* Device sampling rates the application may return. */
#define KO_CALL_MAX_DEVICE_SAMPLING_RATES 20

/* Samples of the audio health check's ring. */
#define KO_CALL_AUDIO_HEALTH_SAMPLES 5

/* Network media as the application reports them. */
enum ko_call_network_medium
{
    KO_CALL_NETWORK_CELLULAR = 1,
    KO_CALL_NETWORK_WIFI = 2,
    KO_CALL_NETWORK_NONE = 3
};

/* The MTU used unless the application gave one from 1 to 1479. */
#define KO_CALL_DEFAULT_MTU 1480

/* What the application's settings callback fills for a call; the binding
 * zeroes it first. */
typedef struct voip_app_settings_t
{
    pj_int32_t audio_video_switch;
    char self_jid[KO_CALL_JID_TEXT_SIZE];
    char log_dir[KO_CALL_LOG_DIR_SIZE];     /* "" switches the archive off */
    char storage_dir[KO_CALL_STORAGE_DIR_SIZE];
    pj_int32_t allow_alt_network_audio;     /* "user_allow_alt_network", audio */
    pj_int32_t allow_alt_network_video;     /* the same for video calls */
    pj_int32_t keep_device_orientation;
    pj_int32_t low_data_usage;              /* the application's low-data switch */
    pj_int32_t multi_device;
    pj_int32_t enable_callee_message_buffer;    /* keep a callee's early messages */
    pj_int32_t group_call_log_level;        /* 2 or more: group call-log updates */
    pj_int32_t app_plays_call_tones;        /* joins and leaves go to it (event 95) */
} voip_app_settings_t;

/* One sample of the audio health ring. */
typedef struct ko_call_audio_health_sample_t
{
    pj_uint64_t stamp;
    pj_int64_t samples_recorded;
    pj_int64_t samples_played;
} ko_call_audio_health_sample_t;

/* Alternative-network counters reported in field statistics. */
typedef struct ko_call_alt_net_counters_t
{
    pj_uint32_t last_switch_reason;     /* 1 test, 2 bad quality, 3 test after good */
    pj_uint32_t attempts;               /* on the non-default network */
    pj_uint32_t attempts_good;
    pj_uint32_t switches;
    pj_uint32_t bad_quality_cellular;
    pj_uint32_t bad_quality_wifi;
    pj_uint32_t weak_wifi_stays;        /* kept for the cellular data limit */
} ko_call_alt_net_counters_t;

typedef struct ko_voip_params_switch_hooks ko_voip_params_switch_hooks;

typedef struct ko_call_ctx_t
{
    /* 1. State and media objects */
    pj_int32_t call_state;                  /* ko_call_state_t (ko_call_state.h) */
    struct pjmedia_transport *transport_p2p;
    struct pjmedia_transport *transport_srtp;
    struct pjmedia_transport *splitter;
    struct pjmedia_transport *active_transport;
    struct ko_traffic_shaper_t *traffic_shaper;
    pj_uint32_t shaper_keyframe_requests;   /* 'KEYF' events of the shaper */
    pj_uint64_t call_active_time;           /* wall clock: seconds then ms */
    pj_int32_t network_medium;              /* ko_call_network_medium */
    pj_int32_t network_mtu;
    struct pjmedia_snd_port *sound_port;
    pjmedia_echo_settings ec_settings;      /* as last given to the sound port */
    struct pjmedia_conf *conf_bridge;
    pj_int32_t call_conf_slots[2];          /* the call's own bridge slots, -1 none */
    pj_uint32_t audio_restart_count;
    pj_uint16_t audio_restart_reasons;      /* bit n: reason n caused a restart */
    pj_uint32_t audio_processing_off_count;
    pj_uint32_t interruption_count;
    pj_int32_t audio_device_sampling_rate;
    pj_int32_t audio_device_samples_per_frame;  /* 20 ms at the device rate */
    pj_int32_t device_sampling_rates[KO_CALL_MAX_DEVICE_SAMPLING_RATES];
    pj_uint32_t device_sampling_rate_count; /* non-zero once devices were asked */
    pj_int32_t conf_bridge_sampling_rate;
    pj_int32_t conf_bridge_samples_per_frame;
    pj_int32_t negotiated_audio_sampling_rates; /* 1 8k, 2 16k, 4 24k, 8 48k */

    /* 2. Flags and results */
    pj_uint32_t is_caller;
    pj_int32_t is_group_call_invitee;
    /* Public call functions refuse with 670007. Set under the API mutex;
     * the transport's events look at it before they take that mutex. */
    std::atomic<pj_uint32_t> call_ending;
    pj_uint32_t auto_accepted;
    pj_uint32_t call_ended_by_me;
    pj_int32_t call_result;                 /* ko_call_result_t (ko_call_state.h) */
    pj_int32_t call_term_reason;
    pj_int32_t call_setup_error_type;
    pj_int32_t network_restart_count;
    pj_int32_t reconnecting_count;
    pj_uint32_t offer_nack_error;           /* non-zero: nothing more is sent */
    pj_int32_t relay_connection_ready;
    /* What the transport's events left: the relay-bind-failure fallbacks
     * tried (once per call each, cleared by the accept path), the
     * alternative-network test outcomes, media path stamps. */
    pj_int32_t ip_version_switch_tried;
    pj_int32_t alt_network_tried;
    pj_uint32_t weak_wifi_switch_to_non_def_net_false_positive;
    pj_uint32_t weak_wifi_switch_to_non_def_net_success;
    pj_uint32_t weak_wifi_switch_to_def_net_success;
    pj_uint32_t weak_wifi_switch_to_def_net_success_by_periodical_check;
    pj_uint32_t switch_to_def_triggered_by_good_def_net;
    pj_uint64_t p2p_negotiated_stamp;       /* every peer-to-peer success */
    pj_uint64_t relay_connected_stamp;      /* the first relay connection */
    pj_uint32_t rtcp_bye_reported;          /* the peer's BYE was posted (event 46) */
    pj_uint32_t rx_traffic_started;
    pj_pool_t *call_pool;                   /* "call", released when the call ends */

    /* 3. Stamps and durations */
    pj_uint64_t call_start_stamp;
    pj_uint64_t media_start_stamp;
    pj_uint64_t audio_stopped_stamp;
    pj_uint64_t audio_started_stamp;
    pj_uint64_t audio_processing_off_stamp;
    pj_uint64_t offer_sent_stamp;
    pj_uint64_t offer_ack_stamp;
    pj_uint64_t offer_receipt_stamp;
    pj_uint64_t preaccept_stamp;
    pj_uint64_t accept_receipt_stamp;
    pj_uint64_t first_accept_stamp;
    pj_uint64_t offer_handled_stamp;
    pj_uint64_t accept_by_user_stamp;
    pj_uint64_t first_video_render_stamp;
    pj_int32_t start_elapsed_ms;
    pj_int32_t accept_elapsed_ms;
    pj_int32_t end_elapsed_ms;
    pj_int32_t reject_elapsed_ms;
    pj_int32_t sound_port_elapsed_ms;
    pj_uint64_t active_stamp;
    pj_uint64_t stats_active_stamp;
    pj_uint32_t audio_gap_ms_total;
    pj_uint32_t audio_gap_ms_segment;

    /* 4. Messages and identities */
    struct ko_call_msg *incoming_offer;     /* from the call pool, on the first offer */
    pj_int32_t network_restart_pending;
    pj_int32_t accept_started;
    char self_device_jid_text[KO_CALL_JID_TEXT_SIZE];
    struct ko_call_jid_t *self_jid;
    char peer_jid_text[KO_CALL_JID_TEXT_SIZE];
    struct ko_call_jid_t *peer_jid;
    char initial_peer_jid_text[KO_CALL_JID_TEXT_SIZE];
    struct ko_call_jid_t *initial_peer_jid;
    struct ko_call_jid_t *creator_device_jid;
    struct ko_call_jid_t *creator_jid;
    char call_id[KO_CALL_ID_SIZE];
    char call_random_id[KO_CALL_RANDOM_ID_SIZE];
    struct ko_call_relay_info_t *relay_info;
    pj_int32_t relay_transaction_id;        /* -1 when none */
    /* The caller's view of the answer. */
    pj_uint32_t accept_received;            /* an accept came (group: a participant connected) */
    pj_uint32_t accept_receipt_received;    /* non-multi-device: the server has our accept */
    pj_uint32_t preaccept_received;         /* the first preaccept was handled */
    pj_uint32_t callee_device_determined;   /* the answering callee device is known */
    char callee_device_text[KO_CALL_JID_TEXT_SIZE];
    struct ko_call_msg *saved_accept;       /* an accept that overtook the preaccept */
    pj_int32_t peer_screen_width;
    pj_int32_t peer_screen_height;
    pj_uint32_t call_offer_fanout_count;    /* offer destinations, for statistics */
    pj_uint32_t offer_resent;               /* an offer went again after a decryption failure */
    ko_call_fs_upload_options_t fs_upload;  /* field-statistics upload options of the call */
    void *call_history;                     /* the call history, when history storage is on */
    /* The server acknowledged an offer of this side; set before the
     * duplicate check, so a NACK-only acknowledgement counts too. */
    pj_uint32_t offer_ack_received;

    /* 5. Application settings */
    voip_app_settings_t app_settings;
    pj_int32_t settings_loaded;             /* 1 once the callback succeeded */
    pj_int32_t vorn_mode;                   /* group call through the forwarding server */

    /* 6. VoIP parameters */
    voip_params_store_t voip_params_store;
    voip_params_t voip_params;              /* the live record */
    pj_int32_t voip_params_in_use;          /* ko_voip_params_in_use_t */
    /* Copied from the received offer (or group information); mirrored into
     * re.relay_binds_failed_event_value. */
    pj_int32_t relay_binds_failed_event;

    /* 7. Media and statistics state */
    void *aud_rate_control;                 /* the self participant's audio rate control */
    /* KO_AUD_RC_RULE_STATE_SIZE bytes per audio rule, from the call pool. */
    void *aud_rc_rule_states;
    pj_uint32_t aud_rc_rule_states_cap;
    float aud_rc_tx_loss_avg_pct;           /* transmit-loss moving average */
    pj_int32_t aud_rc_init_rtt_ms;
    pj_int32_t always_update_audio_stream;
    ko_call_audio_health_sample_t audio_health_ring[KO_CALL_AUDIO_HEALTH_SAMPLES];
    pj_int32_t audio_health_sample_count;
    /* What the sound port's listeners count on the device threads while
     * the health watch and the statistics read them on others. */
    std::atomic<pj_int32_t> audio_samples_recorded;
    std::atomic<pj_int32_t> audio_samples_played;
    std::atomic<pj_int32_t> audio_zero_frames;      /* recorded samples all zero */
    std::atomic<pj_int32_t> audio_max_energy_frames;
    std::atomic<pj_int32_t> audio_frames_recorded;
    /* One zeroed device frame the record listener compares against; NULL
     * when the port was made without silence detection. */
    pj_int16_t *silence_check_buf;
    pj_uint32_t silence_check_bytes;
    pj_uint16_t relay_af;                   /* 2 IPv4, 23 IPv6; 2 at call start */
    pj_int32_t keygen_version;
    pj_uint8_t raw_e2e_key[KO_CALL_RAW_E2E_KEY_SIZE];
    pj_int32_t raw_e2e_len;                 /* 0: no key material */
    pj_int32_t rekey_transaction_id;        /* last applied rekey */
    pj_uint32_t rekey_needed;               /* a group update asked for a rekey */
    pj_int32_t vpx_supported;               /* 1 at call start */
    pj_uint64_t e2e_key_update_stamp;
    void *e2e_key_state;                    /* end-to-end key and rekey state */
    pj_uint32_t video_time_ms;
    pj_uint64_t video_start_stamp;          /* zero while video is off */
    pj_int32_t self_support_h26x;
    pj_int32_t self_support_vpx;
    pj_int32_t self_support_hybrid;
    pj_int32_t peer_support_h26x;
    pj_int32_t peer_support_vpx;
    pj_int32_t peer_support_hybrid;
    pj_uint32_t video_enabled;
    pj_uint32_t video_enabled_at_call_start;
    pj_uint32_t video_capture_started;
    pj_uint32_t video_decode_pause_count;
    pj_uint32_t video_upgrade_requests;
    pj_uint32_t video_upgrade_accepts;
    pj_uint32_t capture_width;
    pj_uint32_t capture_height;
    pj_uint32_t self_camera_front_facing;
    pj_uint32_t video_preview_started;
    void *debug_stats_prev;                 /* previous sample of the overlay */
    pj_int32_t audio_route;
    float self_battery_level;               /* -1 when unknown */
    float peer_battery_level;
    pj_uint32_t low_battery_notified;       /* the peer was told of our low battery */
    pj_bool_t sfu_bwe_started;              /* the forwarding server's estimator runs */

    /* 8. Group call, codecs and bookkeeping */
    void *bwe[2];                           /* the two bandwidth-estimator objects */
    void *fast_ramp_controller;
    pj_uint64_t last_debug_stats_stamp;
    pj_int32_t video_codec_scheme;
    pj_int32_t video_codec_scheme_at_call_start;
    pj_int32_t peer_platform;
    pj_uint32_t is_group_call;
    pj_int32_t is_group_call_created_on_server;
    struct ko_call_group_t *group;          /* kept by the per-call zeroing */
    struct ko_call_jid_t *group_jid;
    pj_int32_t lobby_rejoin_offer;
    pj_uint32_t joinable_call;
    pj_uint32_t lobby_state;
    pj_uint32_t group_update_count;
    pj_uint32_t group_fanout_count;
    struct ko_tone_playback_manager_t *tone_manager;
    struct ko_last_call_record_t *last_call_record;     /* the process-wide record */
    pj_int32_t segment_active_duration_ms;
    pj_uint64_t segment_start_stamp;
    pj_int32_t group_call_segment_idx;      /* -1 at call start */
    pj_int32_t last_video_segment_valid;
    pj_int32_t field_stats_segment_count;   /* -1 at call start */
    ko_call_alt_net_counters_t alt_net;
    pj_int32_t on_wifi_at_start;
    pj_int32_t network_medium_updates;
    pj_int32_t buffered_message_count;      /* replayed from the message buffer */
    /* Call waiting: waiting calls of this call, for its statistics. */
    pj_int32_t waiting_calls_received;
    pj_int32_t waiting_calls_missed;
    pj_int32_t waiting_calls_rejected;
    /* 1 caller, 2 callee once a resumed call brought its side back; 0 when
     * is_caller decides. */
    pj_int32_t call_side;
    pj_uint32_t num_out_of_order_critical_group_update;
    pj_uint32_t num_critical_group_update_dropped;
    pj_int32_t participant_count_at_call_start;
    pj_int32_t encode_codec_mask;
    pj_int32_t decode_codec_mask;
    pj_int32_t selected_codec_mask;
    pj_int32_t decoder_priorities[4];
    pj_int32_t field_stats_flags;
    pj_uint32_t multi_stream_video;
    pj_int32_t stream_subscription_mode;    /* 0 broadcast, else subscription */
    struct ko_vorn_sfu_bitrate_controller *sfu_brc;
    /* The picture-in-picture record: the stays of the call's video in
     * picture-in-picture mode, for the field statistics (ko_call_pip.h).
     * Written under the call-info mutex. */
    struct ko_call_pip_record_t
    {
        pj_uint32_t pip_enter_count;
        pj_uint32_t pip_thresholds_ms[5];   /* set on first use */
        pj_uint32_t pip_counts[5];          /* stays of at least threshold[i] */
        pj_uint32_t pip_durations_ms[5];    /* their summed length */
        pj_uint32_t pip_total_ms;           /* all stays */
        pj_uint64_t pip_enter_stamp;
        pj_int32_t in_pip;
        pj_int32_t pip_initialised;
    } pip_record;
    pj_int32_t cellular_peer_pct;           /* 0..100, read by the rate control */

    /* Engine links: set by the engine's initialisation and put back by the
     * per-call set-up, so call-time code reaches the engine's pool factory
     * and media endpoint through the context. */
    pj_pool_factory *pool_factory;
    pjmedia_endpt *endpt;
    const ko_voip_params_switch_hooks *switch_hooks;    /* or NULL */
    void *switch_hooks_data;                /* for the hooks; the switch never reads it */

    /* 9. Statistics views. The debug statistics text's previous sample:
     * its time is last_debug_stats_stamp, with the encoder's frame
     * counter and the self video port's capture frame counter. */
    pj_uint32_t debug_stats_prev_enc_frames;
    pj_uint32_t debug_stats_prev_capture_frames;
    /* The stream statistics log's last print: audio, then video; 0 never. */
    pj_uint64_t stream_log_stamp[2];
    pj_uint32_t audio_ec_reset_count;       /* canceller resets by the health check */

    /* 10. The media graph's own state (callmedia/ko_call_media_graph.h). */
    struct tfb_store *tfb_rx_store;         /* transport feedback of what arrives */
    struct tfsb_store *tfb_tx_store;        /* and of what was sent; NULL: none */
    pj_uint32_t tf_report_interval_ms;      /* of the sent store's feedback */
    pj_uint32_t tf_stats_only;              /* the feedback only feeds statistics */
    pj_uint64_t tf_last_feedback_stamp;     /* the last feedback the call sent */
    pj_uint32_t bwe_handover[6];            /* estimator hand-over words, per call */
    /* The audio start window: its switch and length come from the
     * application (no parameter carries them); the end is a stamp. */
    pj_int32_t audio_start_window_enable;
    pj_int32_t audio_start_window_ms;
    pj_int32_t audio_start_window_active;
    pj_uint64_t audio_start_window_end;
    /* Payload type 111 at 48 kHz, with its two companion values and byte,
     * set as the call is created; the media only hands them on. */
    pj_int32_t pt111_enabled;
    pj_int32_t pt111_values[2];
    pj_uint8_t pt111_byte;
    pj_int32_t time_series_opened;          /* a peer stream writes its files */
    pj_int32_t stream_start_ms;             /* the last start sequence's length */
    pj_uint32_t aud_frames_per_packet;      /* chosen as the call became active */
} ko_call_ctx_t;

/* The value of ko_call_state_t's CallActive, for code that does not need
 * the state module. */
#define KO_CALL_CTX_STATE_CALL_ACTIVE 6

PJ_INLINE(pj_bool_t) ko_call_ctx_is_call_active(const ko_call_ctx_t *ctx)
{
    return ctx->call_state == KO_CALL_CTX_STATE_CALL_ACTIVE;
}

PJ_END_DECL

#endif /* __KO_CALL_CTX_H__ */
