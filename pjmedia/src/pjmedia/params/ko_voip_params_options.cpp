/* Filler of the "options" section: the engine's general switches and
 * thresholds. Its transport keys land in `tp`; the media, stream and
 * feature keys sit between them in the fill order, which is also the
 * order of the descriptor table and of the log dump, so the fill runs in
 * steps that keep that order.
 *
 * Every member is described by one row (kind, member path, key, filler
 * default). The path is the descriptor's name source and the text the
 * converters print when a value does not convert. */
#include <pjmedia/params/ko_voip_param_fillers.h>
#include "ko_voip_param_rows.h"

#include <pjmedia/ko_call_mode.h>

#include <pj/log.h>
#include <pj/string.h>

#include <stddef.h>
#include <string.h>

// Reads the section through twelve row tables plus two texts copied by hand. fill_in_options sets
// up one options_fill, holding the section node, the record, the descriptor sink and the pool, and
// passes it to steps that alternate between transport and other keys. One run of rows depends on
// the call mode, and one flag is forced in the middle of the sequence. Once all the rows are done,
// apply_clamps corrects the numbers that would otherwise size buffers or waits without a limit;
// without a record that last part is skipped.
#define THIS_FILE "ko_voip_param_filler"

namespace {

// A NULL key means that the last part of the member path is the key: rtcp.rtt_ema_num_samples is
// read from "rtt_ema_num_samples". Renaming a member whose row has a NULL key therefore also
// renames its key in the document, unless the row is given the old key as text. ROW has no filler
// default, so an absent key leaves the member as it was.
#define ROW(kind, member, key)                                                 \
    VOIP_PARAM_ROW(voip_params_t, kind, member, "vp->" #member, key, 0,        \
                   VOIP_PARAM_NO_DEFAULT)
// An absent key sets the member to def, also when def is 0. That is the difference between
// nack_trim_non_speech, which is put back to 0, and support_celt, a plain ROW, which keeps the
// value the record came with.
#define ROW_DEF(kind, member, key, def)                                        \
    VOIP_PARAM_ROW(voip_params_t, kind, member, "vp->" #member, key, 0,        \
                   voip_param_default(def))

/* ---- transport keys, in fill order -------------------------------------- */

/* Keys 3 to 61. */
constexpr voip_param_row_t tp_rows_3_61[] = {
    ROW_DEF(UINT32, tp.tx_cache_size_pkts, NULL, 50),
    ROW(BOOL32, tp.disable_p2p_transport, "disable_p2p"),
    ROW(BOOL32, tp.enable_upnp, NULL),
    ROW(BOOL32, tp.enable_port_predicting, NULL),
    ROW(INT32, tp.port_predicting_range, NULL),
    ROW(BOOL32, tp.do_port_predicting_unconditionally, NULL),
    ROW_DEF(BOOL32, tp.enable_new_transport_stats, NULL, 1),
    ROW_DEF(FLOAT, tp.transport_stats_p2p_threshold, NULL, 0.5),
    ROW(BOOL32, tp.enable_p2p_duplex, NULL),
    ROW_DEF(BOOL32, tp.do_upnp_callback, NULL, 1),
    ROW(BOOL32, tp.use_new_ping_format, NULL),
    ROW(BOOL32, tp.check_active_net_interface, NULL),
    ROW(BOOL32, tp.use_alt_net_interface, NULL),
    ROW(BOOL32, tp.stay_on_alt_net_interface, NULL),
    ROW_DEF(UINT32, tp.non_def_cell_data_limit_in_kbytes, NULL, 4096),
    ROW(BOOL32, tp.use_alt_interface_on_relay_bind_failure, NULL),
    ROW_DEF(UINT32, tp.non_def_cell_data_limit_on_bind_failure_in_kbytes, NULL,
            4096),
    ROW_DEF(UINT32, tp.ping_alt_timeout_in_msec, NULL, 2000),
    ROW_DEF(UINT32, tp.ping_alt_time_between_rounds_in_msec, NULL, 50),
    ROW_DEF(UINT32, tp.ping_alt_payload_size, NULL, 1024),
    ROW_DEF(UINT32, tp.ping_def_payload_size, NULL, 512),
    ROW_DEF(FLOAT, tp.ping_alt_threshold_loss, NULL, 0.1),
    ROW_DEF(FLOAT, tp.ping_def_threshold_loss, NULL, 0.2),
    ROW_DEF(UINT32, tp.ping_alt_round_total, NULL, 10),
    ROW_DEF(UINT32, tp.switch_network_jitter_threshold, NULL, 100000),
    ROW_DEF(FLOAT, tp.switch_network_plr_threshold, NULL, 0.5),
    ROW_DEF(UINT32, tp.test_alt_net_interval_in_msec, NULL, 2000),
    ROW_DEF(UINT32, tp.check_active_net_interval_in_msec, NULL, 500),
    ROW_DEF(UINT32, tp.elapsed_msec_since_last_rtp_threshold, NULL, 250),
    ROW_DEF(UINT32, tp.media_pipeline_setup_wait_threshold_in_msec, NULL, 1500),
    ROW_DEF(UINT32, tp.transport_protocol_policy, NULL, VOIP_TP_POLICY_UDP),
    ROW(BOOL32, tp.use_correct_order_for_hmac_sha1, NULL),
    ROW(BOOL32, tp.rtt_stats_enable_collection, NULL),
    ROW(BOOL32, tp.rtt_stats_enable_switch, NULL),
    ROW_DEF(UINT32, tp.rtt_stats_switch_threshold, NULL, 50),
    ROW_DEF(UINT32, tp.rtt_stats_sample_size, NULL, 3),
    ROW(BOOL32, tp.enable_ping_with_rtp_packet, NULL),
    ROW_DEF(UINT32, tp.ko_asock_cfg.num_max_tcp_connection_retries, NULL, 3),
    ROW_DEF(UINT32, tp.ko_asock_cfg.tcp_reconnect_interval_in_msec, NULL, 2000),
    ROW_DEF(UINT32, tp.ko_asock_cfg.num_tcp_tunnel_buffer_slots, NULL, 200),
    ROW_DEF(UINT32, tp.ko_asock_cfg.tcp_reconnect_reset_window_in_msec, NULL,
            20000),
    ROW_DEF(BOOL32, tp.ko_asock_cfg.tcp_enable_segment_send, NULL, 1),
    ROW_DEF(UINT32, tp.ko_asock_cfg.tcp_segment_min_send_size, NULL, 10),
    ROW_DEF(UINT32, tp.ko_asock_cfg.tcp_segment_max_send_size, NULL, 100),
    /* The switch goes first although it is declared after p1 and p2. */
    ROW(BOOL32, tp.ko_asock_cfg.tcp_xor_params.enabled,
        "enable_tcp_header_xor_encryption"),
    ROW_DEF(UINT32, tp.ko_asock_cfg.tcp_xor_params.p1, "tcp_header_xor_p1",
            VOIP_TCP_HEADER_XOR_DEFAULT_P1),
    ROW_DEF(UINT32, tp.ko_asock_cfg.tcp_xor_params.p2, "tcp_header_xor_p2",
            VOIP_TCP_HEADER_XOR_DEFAULT_P2),
    ROW(UINT32, tp.ko_asock_cfg.udp_sobuf_rcv_size, "sobuf_rcv_size"),
    ROW_DEF(UINT16, tp.ko_asock_cfg.udp_pref_min_port, NULL, 16393),
    ROW_DEF(UINT16, tp.ko_asock_cfg.udp_pref_max_port, NULL, 16402),
    ROW(UINT8, tp.ko_asock_cfg.udp_pref_port_retries, NULL),
    ROW(INT32, tp.ko_asock_cfg.allow_concurrent_asock_ioqueue_key, NULL),
    ROW(INT32, tp.ko_asock_cfg.enable_tls_connection, NULL),
    ROW(BOOL32, tp.ko_asock_cfg.tls_config.enable_server_name_ext, NULL),
    ROW(BOOL32, tp.ko_asock_cfg.tls_config.randomize_server_name_ext, NULL),
    ROW(BOOL32, tp.ko_asock_cfg.tls_config.enable_tls12_compatibility_mode, NULL),
    ROW(STR128, tp.ko_asock_cfg.tls_config.tls_server_name, NULL),
    ROW(BOOL32, tp.ko_asock_cfg.enable_list_open_fd, NULL),
    ROW_DEF(UINT16, tp.ko_asock_cfg.num_file_limit_leeway, NULL, 10),
};

/* Keys 62 to 64: only in multi-device mode. */
constexpr voip_param_row_t tp_rows_md_62_64[] = {
    ROW_DEF(BOOL32, tp.md_params.caller_delay_relay_election_until_streaming_start,
            NULL, 1),
    ROW_DEF(BOOL32, tp.md_params.caller_delay_p2p_until_streaming_start, NULL, 1),
    ROW_DEF(BOOL32, tp.enable_stream_subscription_multi_device,
            "enforce_stream_subscription", 1),
};

/* Keys 65 to 67. */
constexpr voip_param_row_t tp_rows_65_67[] = {
    ROW_DEF(BOOL32, tp.enable_stream_subscription_for_vqm, NULL, 1),
    ROW(BOOL32, tp.enable_sender_subscription_attr, NULL),
    ROW(BOOL32, tp.enable_strict_stun_tid_check, NULL),
};

/* Keys 144 and 145. */
constexpr voip_param_row_t tp_rows_144_145[] = {
    ROW(BOOL32, tp.forbid_p2p_for_non_contact, NULL),
    ROW(BOOL32, tp.discard_peer_packets_for_non_contact, NULL),
};

/* Keys 182 to 191. */
constexpr voip_param_row_t tp_rows_182_191[] = {
    ROW(BOOL32, tp.enable_endpt_event_for_graceful_exit, NULL),
    ROW_DEF(UINT32, tp.endpt_event_waiting_timeout_msec, NULL, 3000),
    ROW(BOOL32, tp.enable_unlock_for_graceful_exit, NULL),
    ROW_DEF(UINT32, tp.endpt_polling_timeout_msec, NULL, 500),
    ROW(BOOL32, tp.fallback_to_relay_on_peer_net_switch, NULL),
    ROW(BOOL32, tp.check_p2p_nego_state_before_relay_fallback, NULL),
    ROW(BOOL32, tp.check_same_local_and_remote_candidate, NULL),
    ROW(BOOL32, tp.restart_p2p_negotiation_upon_group_call_downgrade, NULL),
    ROW_DEF(UINT32, tp.max_rtp_audio_packet_resends, NULL, 1),
    ROW_DEF(UINT32, tp.max_rtp_video_packet_resends, NULL, 2),
};

/* Keys 233 and 234, after the tone and network-condition texts. */
constexpr voip_param_row_t tp_rows_233_234[] = {
    ROW(BOOL32, tp.enable_rtp_last_seqnum_offset_fix, NULL),
    ROW_DEF(BOOL32, tp.enable_process_peer_stream_subscription, NULL, 1),
};

/* ---- media, stream and feature keys, in fill order ---------------------- */

/* Keys 1 and 2. */
constexpr voip_param_row_t media_rows_1_2[] = {
    ROW_DEF(BOOL8, enable_cng, "cng", 1),
    ROW(BOOL8, hpf.enable, "hpf"),
};

/* Keys 68 to 143. */
constexpr voip_param_row_t media_rows_68_143[] = {
    /* jitter buffers */
    ROW_DEF(ENUM32, jb.jb_impl, NULL, 0),
    ROW_DEF(ENUM32, jb.jb_discard_algo, "jb_algo", 0),
    ROW_DEF(ENUM32, jb.jb_stretch_algo, "jb_stretch", 0),
    ROW_DEF(INT32, jb.jb_max_playout_dist, NULL, 25),
    ROW(UINT32, jb.jb_prefetch_delay, NULL),
    ROW(BOOL32, jb.jb_discard_speech_frame_allowed, NULL),
    ROW(UINT32, vid_jb.jb_max_size_ms, "vid_jb_max_ms"),
    /* video */
    ROW_DEF(BOOL32, video.audio_video_clock_src_sync, NULL, 1),
    ROW_DEF(BOOL32, video.lock_video_orientation, NULL, 1),
    ROW_DEF(FLOAT, video.low_battery_notify_threshold_pct,
            "low_battery_notify_threshold", 5.0),
    ROW(INT32, video.min_capture_fps, NULL),
    ROW(INT32, video.max_capture_fps, NULL),
    ROW(BOOL32, video.setup_video_stream_before_accept, NULL),
    ROW_DEF(UINT32, video.av_sync_threshold_ms, NULL, 600),
    ROW(UINT32, video.good_psnr_threshold, NULL),
    ROW(UINT32, video.good_fps_threshold, NULL),
    ROW_DEF(ENUM32, video.codec_priority, "video_codec_priority", 1),
    /* audio health, capture, encoder resolution, call set-up, timing */
    ROW(INT32, audio_callback_threshold, "audio_cb_threshold"),
    ROW(INT32, audio_fps_threshold, NULL),
    ROW_DEF(BOOL32, enable_silence_detection, "silent_detection", 1),
    ROW_DEF(BOOL32, audio_encode_offload, NULL, 1),
    ROW(UINT32, initial_connecting_sound_delay, NULL),
    ROW(BOOL32, force_passive_capture_dev_stream_role, NULL),
    ROW(BOOL32, enable_face_detection, NULL),
    ROW(BOOL32, enable_adj_enc_res_by_peer, NULL),
    ROW_DEF(BOOL32, enable_self_preview_size_for_ratio, NULL, 1),
    ROW(BOOL32, enable_group_call_aspect_ratio_fix,
        "enable_and_group_call_aspect_ratio_fix"),
    ROW(BOOL32, enable_frame_info_based_fmt_update, NULL),
    ROW_DEF(UINT32, enc_res_align_base, NULL, 4),
    ROW_DEF(UINT32, mtu_size, NULL, 1470),
    ROW(BOOL32, forward_create_stream, "create_stream_on_offer"),
    ROW_DEF(ENUM32, ringback_mode, NULL, 1),
    ROW(UINT8, restart_audio_on_white_noise, NULL),
    ROW(ENUM32, rtp_config_ext_type, "rtp_ext_type"),
    ROW_DEF(ENUM32, ip_config, NULL, 1),
    ROW(BOOL32, ip_auto_switchover, NULL),
    ROW(UINT32, precise_rx_timestamps_mask, NULL),
    ROW_DEF(INT32, max_audio_ts_jitter_ms, NULL, 200),
    ROW_DEF(INT32, max_audio_frame_disorder_distance, NULL, 12),
    ROW_DEF(INT32, aud_disorder_dist_hist_reset_interv_in_sec, NULL, 30),
    ROW_DEF(FLOAT, aud_disorder_hist_percentile, NULL, 100.0),
    ROW_DEF(INT32, min_elastic_disorder_buf_size_in_frames, NULL, 5),
    ROW_DEF(FLOAT, min_elastic_disorder_buf_size_ratio, NULL, 1.5),
    ROW_DEF(ENUM32, vid_dec_on_net_thread, NULL, 0),
    /* RTCP statistics */
    ROW(BOOL32, rtcp.use_tp_fb_plr, "rtcp_use_tp_fb_plr"),
    ROW(BOOL32, rtcp.use_new_cur_bitrate, "rtcp_use_new_cur_bitrate"),
    ROW(BOOL32, rtcp.report_raw_rtt, "rtcp_report_raw_rtt"),
    ROW(INT32, rtcp.plr_min_disorder_dist, "rtcp_plr_min_disorder_dist"),
    ROW_DEF(INT32, rtcp.plr_max_disorder_dist, "rtcp_plr_max_disorder_dist", 20),
    ROW(INT32, rtcp.count_retrans_packets, "rtcp_count_retrans_packets"),
    ROW(INT32, rtcp.count_fec_recovered_packets, "rtcp_count_fec_recovered_packets"),
    ROW_DEF(INT32, rtcp.cur_rx_bitrate_calc_win_sz, "rtcp_cur_rx_bitrate_calc_win_sz",
            1000),
    ROW(INT32, rtcp.rtt_adjust_threshold_ms, "rtcp_rtt_adjust_threshold_ms"),
    ROW(FLOAT, rtcp.plr_ema_alpha, "rtcp_plr_ema_alpha"),
    ROW_DEF(FLOAT, rtcp.rx_bitrate_ema_alpha, "rtcp_rx_bitrate_ema_alpha", 1.0),
    /* The one RTCP key without the prefix. */
    ROW(INT32, rtcp.rtt_ema_num_samples, NULL),
    /* streams and feedback */
    ROW_DEF(FLOAT, aud_pkt_reorder_pct, NULL, 50.0),
    ROW(FLOAT, vid_pkt_reorder_pct, NULL),
    ROW_DEF(ENUM32, ko_zero_rate_sig, NULL, 0),
    ROW(BOOL32, enable_ssrc_demux, NULL),
    ROW(BOOL32, enable_video_simulcast, NULL),
    ROW(INT32, enable_video_rtp_hdr_ext_stream_subscription, NULL),
    ROW_DEF(UINT32, send_rtp_hdr_ext_stream_subscription_timeout_ms, NULL, 3000),
    ROW(BOOL32, ko_log_time_series, NULL),
    ROW(BOOL32, enable_transport_feedback, NULL),
    ROW(BOOL32, run_rate_control_with_transport_feedback, NULL),
    ROW_DEF(UINT32, send_transport_feedback_interval_ms, NULL, 1000),
    ROW(BOOL32, use_transport_feedback_for_stats_only, NULL),
    ROW(BOOL32, read_voip_params, NULL),
    ROW(BOOL32, enable_adaptive_tp_when_data_saver, NULL),
    ROW(UINT32, audio_sampling_rate, NULL),
    ROW_DEF(BOOL32, enable_group_call, NULL, 1),
    ROW_DEF(BOOL32, use_webtc_neon_funcs, NULL, 1),
    ROW_DEF(ENUM32, fc_proto, NULL, 1),
    ROW(BOOL32, enable_pending_call, NULL),
    ROW(BOOL32, enable_hold_and_resume_call, NULL),
};

/* Keys 146 to 156. */
constexpr voip_param_row_t media_rows_146_156[] = {
    ROW_DEF(BOOL32, enable_periodical_vid_rr_processing, NULL, 1),
    ROW(BOOL32, enable_periodical_aud_rr_processing, NULL),
    ROW(UINT32, enc_fps_over_capture_fps_threshold, NULL),
    ROW_DEF(UINT8, aud_nack_type, NULL, 0),
    ROW_DEF(UINT8, oob_nack, NULL, 0),
    ROW_DEF(BOOL32, nack_trim_non_speech, NULL, 0),
    ROW(BOOL32, enable_reuse_bwe_last_video_segment, NULL),
    ROW(UINT32, call_offer_delay, "call_start_delay"),
    ROW_DEF(BOOL32, use_relay_rtt_as_init_rtt, NULL, 1),
    ROW_DEF(UINT32, opus_fec_cache_size, NULL, 0),
    ROW(BOOL32, enable_vid_one_way_codec_nego, NULL),
};

/* Keys 157 to 181. */
constexpr voip_param_row_t media_rows_157_181[] = {
    ROW(BOOL32, enable_vid_one_way_codec_dyn_rule, NULL),
    ROW_DEF(BOOL32, ignore_one_way_codec_nego_after_gcall, NULL, 1),
    ROW(BOOL32, enable_force_vpx_fix, NULL),
    ROW_DEF(BOOL32, enable_app_data_stream, NULL, 1),
    ROW(BOOL32, support_celt, NULL),
    ROW_DEF(UINT32, caller_timeout, NULL, 90),
    ROW(BOOL32, enable_vqm, NULL),
    ROW_DEF(BOOL32, vqm_use_vidstrm_mutex, NULL, 1),
    ROW(BOOL32, enable_ul_audio_lqm, NULL),
    ROW(BOOL32, optimize_user_enable, NULL),
    ROW(BOOL32, vid_pause_notify_user, NULL),
    ROW(BOOL32, enable_ul_vid_pause_standalone, NULL),
    ROW(BOOL32, enable_dl_vid_pause, NULL),
    ROW(BOOL32, simulate_vpause, NULL),
    ROW(BOOL32, process_rtcp_during_vid_pause, "process_rtcp_in_vpause"),
    ROW(UINT32, rtcp_ignore_time_ms_after_res, NULL),
    ROW(INT16, num_vp_afb_after_pause, NULL),
    ROW(BOOL32, report_aud_lqm_stats, NULL),
    ROW(BOOL32, use_vid_low_q, NULL),
    ROW(BOOL32, ignore_rtcp_during_vid_low_q, NULL),
    ROW_DEF(INT32, aud_lqm_stats_calc_min_kbps, NULL, 35),
    ROW_DEF(BOOL32, reset_vid_dis_new_part, NULL, 1),
    ROW(BOOL32, reset_vid_dis_part_left, NULL),
    ROW(BOOL32, enable_priority_based_codec_impl_selection, NULL),
    ROW_DEF(UINT32, enable_hash_based_hybrid_codecs_mask, NULL, 0),
};

/* Keys 192 to 230. */
constexpr voip_param_row_t media_rows_192_230[] = {
    ROW(BOOL32, enable_stop_endpt_polling_for_graceful_exit, NULL),
    ROW(BOOL32, enable_network_medium_bc, NULL),
    ROW(BOOL32, disable_all_ltrp_event_verbose, NULL),
    ROW(BOOL32, enable_android_high_res_capture, NULL),
    ROW(UINT32, enc_lazy_init_codec_mask, NULL),
    ROW(UINT32, dec_lazy_init_codec_mask, NULL),
    ROW_DEF(UINT32, pool_padding_entropy, NULL, 0),
    ROW(BOOL32, enable_speaker_status_changed_events, NULL),
    ROW(BOOL32, rtp_incoming_secure_buf, NULL),
    ROW(BOOL32, sender_dtx_ts_fix, NULL),
    ROW(BOOL32, sender_dtx_marker_fix, NULL),
    ROW(UINT32, dtx_voice_rtp_marker, NULL),
    ROW(BOOL32, dtx_enable_nack, NULL),
    ROW(BOOL32, enable_opus_dtx_fix, NULL),
    ROW(UINT32, dtx_jbuf_adjust, NULL),
    ROW(BOOL32, jb_eff_size_fix, NULL),
    ROW(UINT32, audio_nack_max_seq_req, NULL),
    ROW(FLOAT, audio_nack_jitter_multiplier, NULL),
    ROW(UINT32, audio_nack_algo_mask, NULL),
    ROW(BOOL32, piggyback_exclude_force_flush, NULL),
    ROW(BOOL32, enable_loss_info_ext, NULL),
    ROW(BOOL32, process_obsolete_critical_group_update, NULL),
    ROW_DEF(UINT32, loss_info_ext_int_msec, NULL, 1000),
    ROW_DEF(INT32, vid_port_renderer_buffer_count, NULL, 0),
    ROW(BOOL32, enable_fpp_duration_cap, NULL),
    ROW(BOOL32, allow_full_bitrate_range, NULL),
    ROW(BOOL32, sync_stream_with_interrupted, NULL),
    ROW(BOOL32, enable_non_dyn_codec_param_fix, NULL),
    ROW(BOOL32, use_ema_plr, NULL),
    ROW_DEF(FLOAT, tx_pl_perc_attack_ema_alpha, NULL, 0.75),
    ROW_DEF(FLOAT, tx_pl_perc_release_ema_alpha, NULL, 0.25),
    ROW(BOOL32, always_update_audio_stream, NULL),
    ROW(BOOL32, no_fec_dup_double_protection, NULL),
    ROW(BOOL32, deep_copy_frm_last, NULL),
    ROW(BOOL32, get_pip_stats, NULL),
    ROW(BOOL32, get_dec_error_stats, NULL),
    ROW_DEF(BOOL32, enable_audio_piggyback_network_mtu_fix, NULL, 0),
    ROW(BOOL32, reset_conf_mix_buf_on_downlink_only, NULL),
    ROW(BOOL32, enable_vid_dev_set_preferred_driver, NULL),
};

/* Keys 231 and 232. */
constexpr voip_param_row_t media_rows_231_232[] = {
    ROW(STR1024, connecting_tone_desc, NULL),
    ROW(STR1024, video_upgrade_requestee_tone_desc, NULL),
};

/* Every key of the section in one of the runs above: 234 with a
 * descriptor. */
static_assert(PJ_ARRAY_SIZE(media_rows_1_2) + PJ_ARRAY_SIZE(tp_rows_3_61) +
                      PJ_ARRAY_SIZE(tp_rows_md_62_64) + PJ_ARRAY_SIZE(tp_rows_65_67) +
                      PJ_ARRAY_SIZE(media_rows_68_143) + PJ_ARRAY_SIZE(tp_rows_144_145) +
                      PJ_ARRAY_SIZE(media_rows_146_156) +
                      PJ_ARRAY_SIZE(media_rows_157_181) + PJ_ARRAY_SIZE(tp_rows_182_191) +
                      PJ_ARRAY_SIZE(media_rows_192_230) +
                      PJ_ARRAY_SIZE(media_rows_231_232) + PJ_ARRAY_SIZE(tp_rows_233_234) ==
                  234,
              "options keys");
// 143 - 68 + 1 is 76 rows. The total of 234 would still hold if a row slipped from one run into
// another, so the long media runs are also counted one by one. Adding a key here means renumbering
// the later runs as well as changing the total.
static_assert(PJ_ARRAY_SIZE(media_rows_68_143) == 143 - 68 + 1, "keys 68..143");
// 156 - 146 + 1 gives the 11. This run has to end with "enable_vid_one_way_codec_nego", because
// fill_media_146_181 sets a related flag straight after it.
static_assert(PJ_ARRAY_SIZE(media_rows_146_156) == 11, "keys 146..156");
// 181 - 157 + 1 gives the 25.
static_assert(PJ_ARRAY_SIZE(media_rows_157_181) == 25, "keys 157..181");
// 39 rows. These checks see counts only, so two rows swapped inside a run still compile but change
// the order of the descriptors and the log dump.
static_assert(PJ_ARRAY_SIZE(media_rows_192_230) == 230 - 192 + 1, "keys 192..230");

#undef ROW
#undef ROW_DEF

/* Values from the network that size memory, block threads or drive loops. */
struct clamp_rule
{
    // apply_clamps reads and writes four bytes at this place, so a narrower member, such as the
    // UINT16 udp_pref_min_port, cannot be given a rule of this type.
    pj_size_t offset;       /* a pj_uint32_t member of voip_params_t */
    // Used for the log line only. It is the member path without the "vp->" that the row paths
    // carry.
    const char *name;
    // Smallest value allowed. With 0 the rule has no lower limit in effect, as the member is
    // unsigned.
    pj_uint32_t lo;
    // Largest value allowed; it must not be below lo, because lo is tested first and a value
    // raised to lo is not compared with hi again.
    pj_uint32_t hi;
};

// The member is spelt once and gives both the offset and the logged name, so the two cannot drift
// apart. The macro does not check the member's type; whoever adds a rule has to make sure it is a
// pj_uint32_t.
#define CLAMP(member, lo, hi) {offsetof(voip_params_t, member), #member, lo, hi}

// Bounds for members inside tp. Only endpt_polling_timeout_msec has a named minimum; for the
// others a 0 from the document passes unchanged. No member appears twice, so the order of the
// rules affects nothing but the order of the log lines. The bounds apply to filler defaults too,
// since they are checked after the rows have run.
const clamp_rule tp_clamps[] = {
    CLAMP(tp.tx_cache_size_pkts, 0, VOIP_TP_TX_CACHE_SIZE_PKTS_MAX),
    CLAMP(tp.ping_alt_payload_size, 0, VOIP_TP_PING_PAYLOAD_SIZE_MAX),
    CLAMP(tp.ping_def_payload_size, 0, VOIP_TP_PING_PAYLOAD_SIZE_MAX),
    CLAMP(tp.ping_alt_round_total, 0, VOIP_TP_PING_ALT_ROUND_TOTAL_MAX),
    CLAMP(tp.media_pipeline_setup_wait_threshold_in_msec, 0,
          VOIP_TP_MEDIA_PIPELINE_WAIT_MSEC_MAX),
    CLAMP(tp.ko_asock_cfg.num_max_tcp_connection_retries, 0,
          VOIP_TP_TCP_CONNECTION_RETRIES_MAX),
    CLAMP(tp.ko_asock_cfg.num_tcp_tunnel_buffer_slots, 0,
          VOIP_TP_TCP_TUNNEL_BUFFER_SLOTS_MAX),
    CLAMP(tp.ko_asock_cfg.udp_sobuf_rcv_size, 0, VOIP_TP_UDP_SOBUF_RCV_SIZE_MAX),
    CLAMP(tp.endpt_event_waiting_timeout_msec, 0, VOIP_TP_ENDPT_EVENT_WAIT_MSEC_MAX),
    CLAMP(tp.endpt_polling_timeout_msec, VOIP_TP_ENDPT_POLLING_TIMEOUT_MSEC_MIN,
          VOIP_TP_ENDPT_POLLING_TIMEOUT_MSEC_MAX),
};

// The same kind of rule for members outside tp. caller_timeout starts from a default of 90 and
// opus_fec_cache_size from 0, and the latter passes whatever its maximum is.
const clamp_rule media_clamps[] = {
    CLAMP(opus_fec_cache_size, 0, VOIP_OPUS_FEC_CACHE_SIZE_MAX),
    CLAMP(caller_timeout, 0, VOIP_CALLER_TIMEOUT_SEC_MAX),
};

#undef CLAMP

/* State of one options fill, shared by its steps. */
struct options_fill : voip_param_section_t
{
    // Used only by copy_net_cond_text. The record keeps plain pointers into this pool, so the pool
    // has to outlive the use of those two texts. It may be NULL, in which case a given text ends
    // as a NULL member.
    pj_pool_t *pool;                /* receives the network-condition texts */
};

/* The per-member procedure over a run of rows: register, default, read. */
template <pj_size_t N> void fill_rows(options_fill *f, const voip_param_row_t (&rows)[N])
{
    // The row count is taken from the array type, so a table can grow without a change here. The
    // sink, record and node come from voip_param_section_begin. With a NULL record only the
    // registration is left to do, as there is nothing to default or read into.
    voip_param_fill_rows(&f->sink, f->p, f->node, rows, N);
}

// Brings each listed member into its range in place and logs each change. With lo 10 and hi 100,
// for example, 5 becomes 10, 100 stays and 4294967295 becomes 100. The record must not be NULL;
// the caller checks that.
void apply_clamps(voip_params_t *p, const clamp_rule *rules, pj_size_t n)
{
    for (pj_size_t i = 0; i < n; ++i) {
        const clamp_rule &c = rules[i];
        // Offsets count bytes, so the addition is done on a char pointer before the cast back to
        // the member's type.
        pj_uint32_t *m = (pj_uint32_t *)((char *)p + c.offset);
        // The old value is copied out first because the log line prints it next to the corrected
        // one.
        pj_uint32_t v = *m;
        // The comparisons are strict, so a value equal to either bound is kept.
        pj_uint32_t to = v < c.lo ? c.lo : (v > c.hi ? c.hi : v);
        // Values in range cause neither a write nor a log line, and a second pass over a corrected
        // record changes nothing.
        if (to == v)
            continue;
        // Only the message depends on the log level; the store after it runs at any level, so a
        // quiet log does not let an out-of-range value through.
        if (2 <= pj_log_get_level())
            pj_log_2(THIS_FILE, "%s %u out of range [%u, %u], using %u", c.name, v,
                     c.lo, c.hi, to);
        *m = to;
    }
}

// Decides whether keys 62 to 64 take part in a fill. In non-multi-device mode the section
// registers 231 descriptors instead of 234, and key 65 becomes the 62nd instead of the 65th.
// Descriptor positions after key 61 are therefore comparable only between fills made in the same
// mode.
pj_bool_t non_md_mode(void)
{
    // Reduces the answer to exactly PJ_TRUE or PJ_FALSE, whatever non-zero value the call gives.
    return ko_call_is_non_md_mode() ? PJ_TRUE : PJ_FALSE;
}

/* ---- media, stream and feature keys --------------------------------------
 * These steps hold the options keys outside `tp`, in their place in the
 * fill order. */

/* Keys 1 and 2: comfort noise and the high-pass filter. */
void fill_audio_switches(options_fill *f)
{
    // Both rows name their key, since the members are enable_cng and hpf.enable while the document
    // says "cng" and "hpf". Comfort noise is on when its key is absent; the filter has no default
    // and keeps the record's value.
    fill_rows(f, media_rows_1_2);
}

/* Keys 68 to 143: jitter buffers, video, audio health and timing, RTCP
 * statistics, streams and feedback. */
void fill_media_68_143(options_fill *f)
{
    // The longest run. Several keys here differ from their member and are easy to miss in a
    // search: forward_create_stream is read from "create_stream_on_offer",
    // enable_silence_detection from "silent_detection" and jb.jb_discard_algo from "jb_algo".
    // Nearly all of the rtcp members are read with an "rtcp_" prefix, which their rows spell out.
    fill_rows(f, media_rows_68_143);
}

/* Keys 146 to 181: receiver reports, NACK, call timing, codec negotiation,
 * quality monitoring and video pause. */
void fill_media_146_181(options_fill *f)
{
    // Split from keys 157 to 181 so that the forced flag can be set between the two runs.
    fill_rows(f, media_rows_146_156);

    /* Right after key 156 ("enable_vid_one_way_codec_nego"): this build
     * always supports one-way codec negotiation, whatever the document
     * says. */
    if (f->p)
        f->p->vid_one_way_codec_nego_supported = 1;

    // No row of the section names vid_one_way_codec_nego_supported, so neither this run nor a
    // later one can change the flag again, and it gets no descriptor.
    fill_rows(f, media_rows_157_181);
}

/* Keys 192 to 230: exit, codecs, DTX, audio NACK, loss info, statistics. */
void fill_media_192_230(options_fill *f)
{
    // Most of these rows have no default. A few, such as pool_padding_entropy and
    // vid_port_renderer_buffer_count, carry an explicit 0 and are reset when their key is absent.
    // The two tx_pl_perc factors start at 0.75 for attack and 0.25 for release.
    fill_rows(f, media_rows_192_230);
}

/* Keys 231 and 232: the two tone texts. */
void fill_tone_texts(options_fill *f)
{
    // These texts go through rows and so get descriptors, unlike the network-condition texts that
    // follow them. They have no default, so an absent key leaves the earlier text in place.
    fill_rows(f, media_rows_231_232);
}

/* A network-condition text into a fresh pool copy. An absent or empty
 * value keeps the member's pointer; without a buffer the member ends NULL
 * and the failed copy is logged. The old buffer stays in its pool. */
void copy_net_cond_text(pj_pool_t *pool, const voip_param_node *section,
                        const char *key, char **member)
{
    // The lookup is made in the section itself, so the key must be a direct child of "options".
    const voip_param_node *node = voip_param_node_child(section, key);
    // The result goes straight into strlen, so this relies on an absent key giving an empty text
    // and not a NULL pointer.
    const char *text = voip_param_node_value(node);
    /* The text ends at its first zero byte, as every later copy sees it. */
    pj_size_t n = strlen(text);
    /* An object counts as given, with an empty text. */
    if (n == 0 && !voip_param_node_has_members(node))
        return;
    // One byte more than the text, for the terminator: a text of 2 characters takes 3 bytes. An
    // object given as the value has length 0 and gets a buffer of 1 byte, so the member then
    // points to an empty string and not to NULL. A missing pool and a failed allocation end the
    // same way, with a NULL buffer.
    char *buf = pool ? (char *)pj_pool_alloc(pool, n + 1) : NULL;
    // With no buffer the size passed is 0, so the copy has no room to write into and reports a
    // failure. The member is assigned afterwards in either case, which is how it ends NULL.
    PJ_STRCPY_S(buf, buf ? n + 1 : 0, text);
    *member = buf;
}

/* "tx_net_cond_params_in_json" and "rx_net_cond_params_in_json", copied
 * into f->pool; no descriptor. */
void fill_net_cond_texts(options_fill *f)
{
    // Without a record there is nowhere to store a pointer, and without a section there is nothing
    // to read. Leaving here loses no default, as these two members have none, so pointers set by
    // an earlier fill survive.
    if (!f->p || !f->node)
        return;
    // Each text gets its own allocation, and the outcome of this copy is not looked at: the "rx"
    // text is still tried when the "tx" one could not be stored.
    copy_net_cond_text(f->pool, f->node, "tx_net_cond_params_in_json",
                       &f->p->tx_net_cond_params_in_json);
    copy_net_cond_text(f->pool, f->node, "rx_net_cond_params_in_json",
                       &f->p->rx_net_cond_params_in_json);
}

/* The text keys and the last two transport flags. */
void fill_in_options_strings(options_fill *f)
{
    // Keys 231 and 232 have descriptors and must be registered before 233 and 234.
    fill_tone_texts(f);
    // Registers nothing, so its place between the two runs does not shift any descriptor.
    fill_net_cond_texts(f);
    // These two flags belong to tp but come last in the fill order, which is why they are not part
    // of an earlier transport run.
    fill_rows(f, tp_rows_233_234);
}

} // namespace

// Entry point of the section. Either p or tables may be NULL: without p the keys are only
// described, without tables they are only defaulted and read. The same routine also runs over an
// empty document when a fresh record is built, and that is where the row defaults first reach the
// record.
PJ_DEF(void) fill_in_options(pj_pool_t *pool, voip_param_deserializer *doc,
                             voip_params_t *p, voip_param_desc_tables_t *tables)
{
    // Not initialised here; no step may run before the two statements below have set all of it.
    options_fill f;
    // Finds the "options" node and prepares the sink and record that the steps share.
    voip_param_section_begin(&f, doc, "options", p, tables);
    // The common section state has no pool, so it is added by hand. It has to be set before
    // fill_in_options_strings, the one step that allocates.
    f.pool = pool;

    // From here on the calls follow the key numbers. A step moved up or down still fills the same
    // values but changes the order of the descriptor table and the log dump.
    fill_audio_switches(&f);                    /* 1, 2 */
    fill_rows(&f, tp_rows_3_61);                /* 3 .. 61 */
    /* Asked once, right before key 62: in non-multi-device mode the three
     * keys are neither registered, defaulted nor read. */
    if (!non_md_mode())
        fill_rows(&f, tp_rows_md_62_64);        /* 62 .. 64 */
    // Runs in both modes. "enable_stream_subscription_for_vqm" is therefore registered even when
    // the multi-device subscription key just before it is left out.
    fill_rows(&f, tp_rows_65_67);               /* 65 .. 67 */
    fill_media_68_143(&f);                      /* 68 .. 143 */
    // Two transport flags placed between the media runs, which is why fill_media_68_143 and
    // fill_media_146_181 are separate steps.
    fill_rows(&f, tp_rows_144_145);             /* 144, 145 */
    fill_media_146_181(&f);                     /* 146 .. 181 */
    // Transport rows again, with the two endpoint timeouts that are bounded at the end: the
    // defaults are 3000 for the event wait and 500 for polling.
    fill_rows(&f, tp_rows_182_191);             /* 182 .. 191 */
    fill_media_192_230(&f);                     /* 192 .. 230 */
    fill_in_options_strings(&f);                /* 231 .. 234 */

    // Clamping has to wait until all the rows have run, because a row writes its default or the
    // document's value over whatever is there. When only descriptors are wanted there is no record
    // to correct.
    if (p) {
        apply_clamps(p, tp_clamps, PJ_ARRAY_SIZE(tp_clamps));
        // The two rule lists cover different members, so their order matters only for the log. A
        // new numeric key that sizes memory or drives a wait needs a rule in one of them, as the
        // rows themselves set no range.
        apply_clamps(p, media_clamps, PJ_ARRAY_SIZE(media_clamps));
    }
}
