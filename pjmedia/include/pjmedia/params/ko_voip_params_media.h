/* Media, stream and feature members of the "options" section, which sit
 * directly in the parameter record, and the small sub-records some of them
 * are grouped in. The call engine and the stream set-up read them from the
 * live record, mostly by copying them into the audio stream, RTCP session
 * and jitter buffer settings. */
#ifndef __KO_VOIP_PARAMS_MEDIA_H__
#define __KO_VOIP_PARAMS_MEDIA_H__

#include <pj/types.h>

/* Lays out the media, stream and feedback settings of a call as plain data, with no logic of its
   own. Four small sub-records are declared first; the member-list macro then embeds each of them
   among its loose members and is expanded inside voip_params_t, so code reaches p->jb.jb_impl one
   level down but p->fc_proto directly. On a fresh record the memory is zeroed, the "options"
   filler writes defaults and then the document's values, and the finished record is copied whole.
   The order matters: zeroing after a fill would lose both defaults and server values. */
PJ_BEGIN_DECL

/* Audio jitter buffer. */
typedef struct voip_jb_params_t
{
    /* The key and the member name differ here, so a search for one does not find the other: the
       document says "jb_algo", while code reads p->jb.jb_discard_algo. Renaming the member is a
       local change, but renaming the key would stop the server's value from arriving. */
    pj_int32_t jb_discard_algo;         /* key "jb_algo" */
    /* Filled from its own key, so the stretch choice and the discard choice above can be set
       independently of each other. */
    pj_int32_t jb_stretch_algo;         /* key "jb_stretch" */
    /* A plain 32-bit integer although it reads as a yes/no setting; test it for non-zero instead
       of comparing it with 1. */
    pj_int32_t jb_discard_speech_frame_allowed;
    pj_int32_t jb_impl;
    pj_int32_t jb_max_playout_dist;
    /* Zero is a real setting that turns prefetching off, not a sign that the value is missing. The
       type is unsigned, so subtracting a larger number wraps: 0 - 20 gives 4294967276, not -20. */
    pj_uint32_t jb_prefetch_delay;      /* ms; 0: none */
} voip_jb_params_t;

/* Video jitter buffer. */
typedef struct voip_vid_jb_params_t
{
    /* Zero is a marker and not a limit, so test for it before using the value as a cap; taken
       literally it would mean a buffer of 0 ms. A record that has only been zeroed therefore
       selects the buffer's own limit. The key carries the "vid_" prefix because the document has
       no nested object for it, whereas here the enclosing vid_jb already tells it apart from the
       audio settings. */
    pj_uint32_t jb_max_size_ms;         /* key "vid_jb_max_ms"; 0: the buffer's own */
} voip_vid_jb_params_t;

/* Video capture and quality. */
typedef struct voip_video_params_t
{
    /* This sub-record becomes p->video, which is unrelated to p->rate_control.video in the same
       record. The two names can coexist only because the other one is nested inside rate_control. */
    pj_int32_t audio_video_clock_src_sync;
    pj_int32_t lock_video_orientation;
    pj_int32_t setup_video_stream_before_accept;
    /* The document's key has a "video_" prefix that the member drops, since the enclosing
       sub-record is already named video. */
    pj_int32_t codec_priority;          /* key "video_codec_priority" */
    /* The "_pct" ending exists only in the member name, so a search for the key must leave it out.
       As a float it can hold a fractional threshold such as 7.5. */
    float low_battery_notify_threshold_pct; /* key "low_battery_notify_threshold" */
    /* Forms a pair with the maximum below. The two are separate integers and nothing in the type
       ties them together, so code that changes one has to keep min <= max itself. */
    pj_int32_t min_capture_fps;
    pj_int32_t max_capture_fps;
    /* Compare it with the size of an offset, not with a signed offset. In C a signed 32-bit
       operand is converted to unsigned, so an offset of -40 ms becomes 4294967256 and would exceed
       every realistic threshold. */
    pj_uint32_t av_sync_threshold_ms;
    /* Whole units only: a reading of 37.6 compared after truncation to an integer counts as 37. */
    pj_uint32_t good_psnr_threshold;
    pj_uint32_t good_fps_threshold;
} voip_video_params_t;

/* The RTCP option words, copied into each RTCP session when it is
 * registered; every key carries the prefix "rtcp_" except the last. */
typedef struct voip_rtcp_params_t
{
    /* The key is this name with "rtcp_" in front, here "rtcp_use_tp_fb_plr". Since a session takes
       its own copy at registration, a later change to the live record does not reach sessions that
       are already registered. */
    pj_int32_t use_tp_fb_plr;
    pj_int32_t report_raw_rtt;
    pj_int32_t use_new_cur_bitrate;
    /* Lower end of a distance range whose upper end is the next member. Both are signed and
       independent, so keeping them in order is up to whoever sets them. */
    pj_int32_t plr_min_disorder_dist;
    pj_int32_t plr_max_disorder_dist;
    /* Separate from the FEC switch below, so retransmitted and FEC-recovered packets can be
       counted in any of the four combinations. */
    pj_int32_t count_retrans_packets;
    pj_int32_t count_fec_recovered_packets;
    /* A rate over a window is bytes * 8 * 1000 / window: 2,500 bytes in 500 ms make 40,000 bit/s.
       A shorter window reacts sooner but gives a more jumpy figure. */
    pj_int32_t cur_rx_bitrate_calc_win_sz;  /* ms */
    pj_int32_t rtt_adjust_threshold_ms;
    /* A smoothing weight is a fraction between 0 and 1, hence the float; stored in an integer, 0.2
       would become 0. The loss and bitrate averages have separate weights, so tuning one leaves
       the other unchanged. */
    float plr_ema_alpha;
    float rx_bitrate_ema_alpha;
    /* The one key without the prefix: the document says "rtt_ema_num_samples". Adding "rtcp_" for
       consistency would break the match with the server's key. Unlike the two averages above, this
       one is set by a sample count and not by a fraction. */
    pj_int32_t rtt_ema_num_samples;
} voip_rtcp_params_t;

/* Size of each tone text buffer, the terminating zero included. */
#define VOIP_TONE_DESC_SIZE 1024

/* Bounds the filler applies to values from the network:
 * - the Opus FEC cache is allocated per encoding stream with this many
 *   slots of 1,470 bytes;
 * - the caller time-out is compared in milliseconds as a 32-bit value. */
#define VOIP_OPUS_FEC_CACHE_SIZE_MAX 256u
/* Integer division gives 4294967 seconds. That is 4294967000 ms, which still fits in 32 bits; one
   second more would be 4294968000 and wrap to 704 ms, ending the wait almost at once. The u
   suffixes keep the arithmetic unsigned. The FEC bound above limits memory instead: 256 slots of
   1,470 bytes are 376,320 bytes per encoding stream. */
#define VOIP_CALLER_TIMEOUT_SEC_MAX (0xFFFFFFFFu / 1000u)

/* `hpf` is declared with the audio-processing sections and
 * pool_padding_entropy with the transport members; both are filled with
 * the keys below. The two network-condition texts are pointers of the
 * record itself. */
#define VOIP_PARAMS_MEDIA_OPTION_MEMBERS                                       \
    pj_uint8_t enable_cng;              /* key "cng" */                        \
    voip_jb_params_t jb;                                                       \
    voip_vid_jb_params_t vid_jb;                                               \
    voip_video_params_t video;                                                 \
    /* audio health, capture, encoder resolution, call set-up, timing */      \
    pj_int32_t audio_callback_threshold;    /* key "audio_cb_threshold" */     \
    pj_int32_t audio_fps_threshold;                                            \
    pj_int32_t enable_silence_detection;    /* key "silent_detection" */       \
    pj_int32_t audio_encode_offload;                                           \
    pj_uint32_t initial_connecting_sound_delay;                                \
    pj_int32_t force_passive_capture_dev_stream_role;                          \
    pj_int32_t enable_face_detection;                                          \
    pj_int32_t enable_adj_enc_res_by_peer;                                     \
    pj_int32_t enable_self_preview_size_for_ratio;                             \
    pj_int32_t enable_group_call_aspect_ratio_fix;                             \
    pj_int32_t enable_frame_info_based_fmt_update;                             \
    pj_uint32_t enc_res_align_base;                                            \
    pj_uint32_t mtu_size;                                                      \
    pj_int32_t forward_create_stream;       /* key "create_stream_on_offer" */ \
    pj_int32_t ringback_mode;                                                  \
    pj_uint8_t restart_audio_on_white_noise;                                   \
    pj_int32_t rtp_config_ext_type;         /* key "rtp_ext_type" */           \
    pj_int32_t ip_config;                                                      \
    pj_int32_t ip_auto_switchover;                                             \
    pj_uint32_t precise_rx_timestamps_mask;                                    \
    pj_int32_t max_audio_ts_jitter_ms;                                         \
    pj_int32_t max_audio_frame_disorder_distance;                              \
    pj_int32_t aud_disorder_dist_hist_reset_interv_in_sec;                     \
    float aud_disorder_hist_percentile;                                        \
    pj_int32_t min_elastic_disorder_buf_size_in_frames;                        \
    float min_elastic_disorder_buf_size_ratio;                                 \
    pj_int32_t vid_dec_on_net_thread;                                          \
    voip_rtcp_params_t rtcp;                                                   \
    /* streams and feedback */                                                 \
    float aud_pkt_reorder_pct;                                                 \
    float vid_pkt_reorder_pct;                                                 \
    pj_int32_t ko_zero_rate_sig;                                               \
    pj_int32_t enable_ssrc_demux;                                              \
    pj_int32_t enable_video_simulcast;                                         \
    pj_int32_t enable_video_rtp_hdr_ext_stream_subscription;                   \
    pj_uint32_t send_rtp_hdr_ext_stream_subscription_timeout_ms;               \
    pj_int32_t ko_log_time_series;                                             \
    pj_int32_t enable_transport_feedback;                                      \
    pj_int32_t run_rate_control_with_transport_feedback;                       \
    pj_uint32_t send_transport_feedback_interval_ms;                           \
    pj_int32_t use_transport_feedback_for_stats_only;                          \
    pj_int32_t read_voip_params;                                               \
    pj_int32_t enable_adaptive_tp_when_data_saver;                             \
    pj_uint32_t audio_sampling_rate;                                           \
    pj_int32_t enable_group_call;                                              \
    pj_int32_t use_webtc_neon_funcs;                                           \
    pj_int32_t fc_proto;                                                       \
    pj_int32_t enable_pending_call;                                            \
    pj_int32_t enable_hold_and_resume_call;                                    \
    /* receiver reports, NACK, call timing, codec negotiation, quality */     \
    pj_int32_t enable_periodical_vid_rr_processing;                            \
    pj_int32_t enable_periodical_aud_rr_processing;                            \
    pj_uint32_t enc_fps_over_capture_fps_threshold;                            \
    pj_uint8_t aud_nack_type;                                                  \
    pj_uint8_t oob_nack;                                                       \
    pj_int32_t nack_trim_non_speech;                                           \
    pj_int32_t enable_reuse_bwe_last_video_segment;                            \
    pj_uint32_t call_offer_delay;           /* key "call_start_delay" */       \
    pj_int32_t use_relay_rtt_as_init_rtt;                                      \
    pj_uint32_t opus_fec_cache_size;                                           \
    pj_int32_t enable_vid_one_way_codec_nego;                                  \
    /* No key: set on every fill; one-way negotiation is on when either   */  \
    /* this or the member above is non-zero. */                                \
    pj_int32_t vid_one_way_codec_nego_supported;                               \
    pj_int32_t enable_vid_one_way_codec_dyn_rule;                              \
    pj_int32_t ignore_one_way_codec_nego_after_gcall;                          \
    pj_int32_t enable_force_vpx_fix;                                           \
    pj_int32_t enable_app_data_stream;                                         \
    pj_int32_t support_celt;                                                   \
    pj_uint32_t caller_timeout;             /* seconds */                      \
    pj_int32_t enable_vqm;                                                     \
    pj_int32_t vqm_use_vidstrm_mutex;                                          \
    pj_int32_t enable_ul_audio_lqm;                                            \
    pj_int32_t optimize_user_enable;                                           \
    pj_int32_t vid_pause_notify_user;                                          \
    pj_int32_t enable_ul_vid_pause_standalone;                                 \
    pj_int32_t enable_dl_vid_pause;                                            \
    pj_int32_t simulate_vpause;                                                \
    pj_int32_t process_rtcp_during_vid_pause; /* key "process_rtcp_in_vpause" */ \
    pj_uint32_t rtcp_ignore_time_ms_after_res;                                 \
    pj_int16_t num_vp_afb_after_pause;                                         \
    pj_int32_t report_aud_lqm_stats;                                           \
    pj_int32_t use_vid_low_q;                                                  \
    pj_int32_t ignore_rtcp_during_vid_low_q;                                   \
    pj_int32_t aud_lqm_stats_calc_min_kbps;                                    \
    pj_int32_t reset_vid_dis_new_part;                                         \
    pj_int32_t reset_vid_dis_part_left;                                        \
    pj_int32_t enable_priority_based_codec_impl_selection;                     \
    pj_uint32_t enable_hash_based_hybrid_codecs_mask;                          \
    /* exit, codecs, DTX, audio NACK, loss info, statistics */                \
    pj_int32_t enable_stop_endpt_polling_for_graceful_exit;                    \
    pj_int32_t enable_network_medium_bc;                                       \
    pj_int32_t disable_all_ltrp_event_verbose;                                 \
    pj_int32_t enable_android_high_res_capture;                                \
    pj_uint32_t enc_lazy_init_codec_mask;                                      \
    pj_uint32_t dec_lazy_init_codec_mask;                                      \
    pj_int32_t enable_speaker_status_changed_events;                           \
    pj_int32_t rtp_incoming_secure_buf;                                        \
    pj_int32_t sender_dtx_ts_fix;                                              \
    pj_int32_t sender_dtx_marker_fix;                                          \
    pj_uint32_t dtx_voice_rtp_marker;                                          \
    pj_int32_t dtx_enable_nack;                                                \
    pj_int32_t enable_opus_dtx_fix;                                            \
    pj_uint32_t dtx_jbuf_adjust;                                               \
    pj_int32_t jb_eff_size_fix;                                                \
    pj_uint32_t audio_nack_max_seq_req;                                        \
    float audio_nack_jitter_multiplier;                                        \
    pj_uint32_t audio_nack_algo_mask;                                          \
    pj_int32_t piggyback_exclude_force_flush;                                  \
    pj_int32_t enable_loss_info_ext;                                           \
    pj_int32_t process_obsolete_critical_group_update;                         \
    pj_uint32_t loss_info_ext_int_msec;                                        \
    pj_int32_t vid_port_renderer_buffer_count;                                 \
    pj_int32_t enable_fpp_duration_cap;                                        \
    pj_int32_t allow_full_bitrate_range;                                       \
    pj_int32_t sync_stream_with_interrupted;                                   \
    pj_int32_t enable_non_dyn_codec_param_fix;                                 \
    pj_int32_t use_ema_plr;                                                    \
    float tx_pl_perc_attack_ema_alpha;                                         \
    float tx_pl_perc_release_ema_alpha;                                        \
    pj_int32_t always_update_audio_stream;                                     \
    pj_int32_t no_fec_dup_double_protection;                                   \
    pj_int32_t deep_copy_frm_last;                                             \
    pj_int32_t get_pip_stats;                                                  \
    pj_int32_t get_dec_error_stats;                                            \
    pj_int32_t enable_audio_piggyback_network_mtu_fix;                         \
    pj_int32_t reset_conf_mix_buf_on_downlink_only;                            \
    pj_int32_t enable_vid_dev_set_preferred_driver;                            \
    /* tone texts, parsed by the tone playback */                              \
    char connecting_tone_desc[VOIP_TONE_DESC_SIZE];                            \
    char video_upgrade_requestee_tone_desc[VOIP_TONE_DESC_SIZE];

/* When adding to the member list above, end each line but the last with a backslash and use block
   comments only: lines are joined before comments are removed, so a // comment would swallow the
   members after it. The last member brings its own semicolon, which is why the record uses the
   macro without one. Names must be unique across the whole record, as they share its scope. The
   two tone texts are stored inline, adding 2,048 bytes to every record copy, but a copy then owns
   its texts and needs no pool. */
PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_MEDIA_H__ */
