/* The field statistics record: named numbers and texts about one call or
 * one call segment, handed to the application with event 71.
 *
 * A record is a plain fixed-size block: value slots (one per statistic the
 * engine knows, in byte-wise alphabetical order of the names), up to 512
 * descriptors naming the slots in use, and a few call-level fields.
 * A numeric slot holds a double, NaN meaning unset; a text slot holds a
 * heap text the record owns. Every record owns its own texts: copy with
 * ko_field_stat_copy (never as a block) and release with
 * ko_field_stat_free_strings.
 *
 * Reading a finished record (the binding does this):
 *
 *     for (pj_int32_t i = 0; i < rec->count; ++i) {
 *         const ko_field_stat_desc_t *d = &rec->descs[i];
 *         const ko_field_stat_value_t *v = ko_field_stat_value_at(rec, d);
 *         if (!v) continue;                          // bad offset
 *         if (d->type == KO_FS_TYPE_TEXT) {
 *             if (ko_field_stat_has_text(v)) use(d->name, d->id, v->text);
 *         } else if (d->type <= KO_FS_TYPE_REAL) {
 *             if (ko_field_stat_is_set(v->num)) use(d->name, d->id, v->num);
 *         }
 *     }
 *
 * plus the fixed fields call_random_id, call_side, call_result,
 * call_term_reason, call_t and abtest_bucket. */
#ifndef __KO_CALL_FIELD_STATS_H__
#define __KO_CALL_FIELD_STATS_H__

#include <pj/types.h>

PJ_BEGIN_DECL

#define KO_FIELD_STATS_MAX_DESCS 512
#define KO_FIELD_STATS_SLOTS 656
#define KO_FIELD_STATS_RANDOM_ID_SIZE 64
#define KO_FIELD_STATS_PEER_JID_SIZE 80
#define KO_FIELD_STATS_ABTEST_SIZE 32

typedef enum ko_field_stat_type_t
{
    KO_FS_TYPE_BOOL = 1,
    KO_FS_TYPE_CODE = 2,
    KO_FS_TYPE_INT = 3,
    KO_FS_TYPE_DURATION = 4,
    KO_FS_TYPE_BYTES = 5,
    KO_FS_TYPE_REAL = 6,
    KO_FS_TYPE_TEXT = 7
} ko_field_stat_type_t;

/* How a running record folds in a new snapshot. */
typedef enum ko_field_stat_accumulate_mode_t
{
    KO_FS_ACC_LAST = 1,
    KO_FS_ACC_FIRST = 2,
    KO_FS_ACC_SUM = 3,
    KO_FS_ACC_MIN = 4,
    KO_FS_ACC_MAX = 5,
    KO_FS_ACC_TIME_AVG = 6,
    KO_FS_ACC_SUM_DELTA = 7,
    KO_FS_ACC_CUMULATIVE_AVG = 8
} ko_field_stat_accumulate_mode_t;

/* How one segment's value comes from the snapshots at its end and start. */
typedef enum ko_field_stat_segment_mode_t
{
    KO_FS_SEG_CURRENT = 1,
    KO_FS_SEG_DELTA = 2,
    KO_FS_SEG_AVG_FROM_CUMULATIVE = 3,
    KO_FS_SEG_CUMULATIVE_FROM_AVG = 4
} ko_field_stat_segment_mode_t;

/* One value slot: a double, or a text the record owns. A text slot is
 * empty when null or all bits set (the initial state). */
typedef union ko_field_stat_value_t
{
    double num;
    char *text;
    pj_uint64_t bits;
} ko_field_stat_value_t;

/* Every statistic the engine knows, in byte-wise alphabetical order: each
 * has its own slot, so the same statistic lands in the same slot in every
 * record and merges pair values by slot. A new statistic is added here in
 * its sorted place (a test checks the order). */
#define KO_FIELD_STAT_NAMES(X) \
    X(active_relay_protocol) \
    X(alloc_error_bitmap) \
    X(audio_frame_loss_1x_ms) \
    X(audio_frame_loss_2x_ms) \
    X(audio_frame_loss_4x_ms) \
    X(audio_frame_loss_8x_ms) \
    X(audio_get_frame_underflow_ps) \
    X(audio_inband_fec_decoded) \
    X(audio_inband_fec_encoded) \
    X(audio_loss_period_count) \
    X(audio_nack_req_pkts_recvd) \
    X(audio_nack_req_pkts_sent) \
    X(audio_nack_rtp_retransmit_discard_count) \
    X(audio_nack_rtp_retransmit_fail_count) \
    X(audio_nack_rtp_retransmit_recvd_count) \
    X(audio_nack_rtp_retransmit_req_count) \
    X(audio_nack_rtp_retransmit_sent_count) \
    X(audio_put_frame_overflow_ps) \
    X(audio_rtx_pkt_discarded) \
    X(audio_rtx_pkt_processed) \
    X(audio_rtx_pkt_sent) \
    X(audio_rx_avg_fpp) \
    X(audio_rx_pkt_loss_pct_during_pip) \
    X(av_avg_delta) \
    X(av_max_delta) \
    X(avg_clock_cb_t) \
    X(avg_decode_t) \
    X(avg_encode_t) \
    X(avg_play_cb_t) \
    X(avg_record_cb_intv_t) \
    X(avg_record_cb_t) \
    X(avg_target_bitrate) \
    X(avg_tcp_conn_count) \
    X(avg_tcp_conn_latency_in_msec) \
    X(battery_drop_triggered) \
    X(battery_low_triggered) \
    X(c2_dec_avg_t) \
    X(c2_dec_frame_count) \
    X(c2_dec_frame_played) \
    X(c2_enc_avg_t) \
    X(c2_enc_cpu_overuse_count) \
    X(c2_enc_frame_count) \
    X(c2_rx_total_bytes) \
    X(c2_tx_total_bytes) \
    X(call_accept_func_t) \
    X(call_aec_mode) \
    X(call_aec_offset) \
    X(call_aec_tail_length) \
    X(call_agc_mode) \
    X(call_audio_restart_count) \
    X(call_audio_restart_reason) \
    X(call_avg_audio_rx_pip_bitrate) \
    X(call_avg_rott_rx) \
    X(call_avg_rott_tx) \
    X(call_avg_rtt) \
    X(call_avg_video_rx_pip_bitrate) \
    X(call_def_network) \
    X(call_ec_restart_count) \
    X(call_echo_energy) \
    X(call_echo_likelihood) \
    X(call_echo_likelihood_before_ec) \
    X(call_end_func_t) \
    X(call_end_reconnecting) \
    X(call_ended_during_vid_freeze) \
    X(call_ended_interrupted) \
    X(call_enter_pip_mode_count) \
    X(call_initial_rtt) \
    X(call_interrupted) \
    X(call_last_rtt) \
    X(call_max_rtt) \
    X(call_messages_buffered_count) \
    X(call_min_rtt) \
    X(call_network) \
    X(call_ns_mode) \
    X(call_offer_elapsed_t) \
    X(call_offer_fanout_count) \
    X(call_offer_receipt_delay) \
    X(call_p2p_avg_rtt) \
    X(call_p2p_disabled) \
    X(call_p2p_min_rtt) \
    X(call_peer_app_version) \
    X(call_peer_ip_str) \
    X(call_peer_platform) \
    X(call_pending_calls_accepted_count) \
    X(call_pending_calls_count) \
    X(call_pending_calls_rejected_count) \
    X(call_pending_calls_terminated_count) \
    X(call_pip_mode_10s_count) \
    X(call_pip_mode_10s_t) \
    X(call_pip_mode_120s_count) \
    X(call_pip_mode_120s_t) \
    X(call_pip_mode_240s_count) \
    X(call_pip_mode_240s_t) \
    X(call_pip_mode_30s_count) \
    X(call_pip_mode_30s_t) \
    X(call_pip_mode_60s_count) \
    X(call_pip_mode_60s_t) \
    X(call_pip_mode_t) \
    X(call_playback_callback_stopped) \
    X(call_playback_frames_ps) \
    X(call_recent_playback_frames_ps) \
    X(call_recent_record_frames_ps) \
    X(call_reconnecting_state_count) \
    X(call_record_callback_stopped) \
    X(call_record_frames_ps) \
    X(call_record_max_energy_ratio) \
    X(call_record_silence_ratio) \
    X(call_reject_func_t) \
    X(call_relay_avg_rtt) \
    X(call_relay_bind_status) \
    X(call_relay_create_t) \
    X(call_relay_min_rtt) \
    X(call_relay_server) \
    X(call_ringing_t) \
    X(call_rx_avg_bitrate) \
    X(call_rx_avg_bwe) \
    X(call_rx_avg_jitter) \
    X(call_rx_avg_loss_period) \
    X(call_rx_max_jitter) \
    X(call_rx_max_loss_period) \
    X(call_rx_min_jitter) \
    X(call_rx_min_loss_period) \
    X(call_rx_pkt_loss_pct) \
    X(call_rx_stopped_t) \
    X(call_sampling_rate) \
    X(call_self_ip_str) \
    X(call_server_nack_error_code) \
    X(call_setup_error_type) \
    X(call_setup_t) \
    X(call_sound_port_func_t) \
    X(call_start_func_t) \
    X(call_sw_aec_mode) \
    X(call_sw_aec_type) \
    X(call_test_event) \
    X(call_transition_count) \
    X(call_transport) \
    X(call_transport_extray_elected) \
    X(call_transport_p2p_to_relay_fallback_count) \
    X(call_transport_relay_to_relay_fallback_count) \
    X(call_transport_tcp_fallback_to_udp) \
    X(call_transport_tcp_used) \
    X(call_tx_avg_bitrate) \
    X(call_tx_avg_bwe) \
    X(call_tx_avg_jitter) \
    X(call_tx_avg_loss_period) \
    X(call_tx_max_jitter) \
    X(call_tx_max_loss_period) \
    X(call_tx_min_jitter) \
    X(call_tx_min_loss_period) \
    X(call_tx_pkt_error_pct) \
    X(call_tx_pkt_loss_pct) \
    X(call_wakeup_source) \
    X(callee_accept_to_decode_t) \
    X(caller_in_contact) \
    X(caller_offer_to_decode_t) \
    X(caller_vid_rtp_to_decode_t) \
    X(camera_off_count) \
    X(clamped_bwe) \
    X(codec_sampling_rate) \
    X(conf_bridge_sampling_rate) \
    X(conservative_ramp_up_held_count) \
    X(created_from_group_call_downgrade) \
    X(dtx_tx_count) \
    X(dtx_tx_duration_t) \
    X(echo_cancellation_ms_per_sec) \
    X(encoder_comp_stepdowns) \
    X(field_stats_row_type) \
    X(finished_dl_bwe) \
    X(finished_overall_bwe) \
    X(finished_ul_bwe) \
    X(group_call_caller_participant_count_at_call_start) \
    X(group_call_invite_count_since_call_start) \
    X(group_call_is_group_call_invitee) \
    X(group_call_is_last_segment) \
    X(group_call_nack_count_since_call_start) \
    X(group_call_segment_idx) \
    X(group_call_total_call_t_since_call_start) \
    X(group_call_total_p3_call_t_since_call_start) \
    X(his_based_initial_tx_bitrate) \
    X(his_info_could_be_used_for_init_bwe) \
    X(init_bwe_source) \
    X(initial_estimated_tx_bitrate) \
    X(is_ipv6_capable) \
    X(is_upnp_external_ip_private) \
    X(is_upnp_external_ip_the_same_as_reflexive_ip) \
    X(jb_avg_delay) \
    X(jb_avg_delay_uniform) \
    X(jb_discards) \
    X(jb_empties) \
    X(jb_gets) \
    X(jb_last_delay) \
    X(jb_lost) \
    X(jb_lost_empty_during_pip) \
    X(jb_max_delay) \
    X(jb_min_delay) \
    X(jb_puts) \
    X(last_conn_error_status) \
    X(low_data_usage_bitrate) \
    X(max_event_queue_depth) \
    X(media_stream_setup_t) \
    X(mic_avg_power) \
    X(mic_max_power) \
    X(mic_min_power) \
    X(neteq_accelerated_frames) \
    X(neteq_expanded_frames) \
    X(num_connected_participants) \
    X(num_critical_group_update_dropped) \
    X(num_out_of_order_critical_group_update) \
    X(num_vid_dl_auto_pause) \
    X(num_vid_dl_auto_resume) \
    X(num_vid_dl_auto_resume_reject_bad_audio) \
    X(num_vid_ul_auto_pause) \
    X(num_vid_ul_auto_pause_fail) \
    X(num_vid_ul_auto_pause_reject_high_sending_rate) \
    X(num_vid_ul_auto_pause_reject_too_early) \
    X(num_vid_ul_auto_pause_user_action) \
    X(num_vid_ul_auto_resume) \
    X(num_vid_ul_auto_resume_fail) \
    X(num_vid_ul_auto_resume_reject_audio_lqm) \
    X(on_mobile_data_saver) \
    X(one_side_init_rx_bitrate) \
    X(one_side_init_tx_bitrate) \
    X(one_side_min_peer_init_rx_bitrate) \
    X(one_side_rcvd_peer_rx_bitrate) \
    X(opus_version) \
    X(p2p_success_count) \
    X(pcnt_poor_aud_lqm_after_pause) \
    X(pcnt_poor_aud_lqm_before_pause) \
    X(peer_call_network) \
    X(peer_transport) \
    X(peer_video_height) \
    X(peer_video_width) \
    X(pings_sent) \
    X(pongs_received) \
    X(pool_mem_usage) \
    X(pool_mem_usage_padding) \
    X(probe_avg_bitrate) \
    X(rc_maxrtt) \
    X(record_circular_buffer_frame_count) \
    X(relay_bind_time_in_msec) \
    X(relay_election_time_in_msec) \
    X(relay_fallback_on_rx_data_from_relay) \
    X(relay_fallback_on_stop_rx_data_on_p2p) \
    X(relay_fallback_on_transport_stanza_notification) \
    X(rx_probe_count_success) \
    X(rx_probe_count_total) \
    X(rx_total_bitrate) \
    X(rx_total_bytes) \
    X(rx_tp_fb_bitrate) \
    X(sfu_avg_target_bitrate) \
    X(sfu_downlink_avg_combined_bwe) \
    X(sfu_downlink_avg_pkt_loss_pct) \
    X(sfu_downlink_avg_remote_bwe) \
    X(sfu_downlink_avg_sender_bwe) \
    X(sfu_max_target_bitrate) \
    X(sfu_min_target_bitrate) \
    X(sfu_uplink_avg_combined_bwe) \
    X(sfu_uplink_avg_pkt_loss_pct) \
    X(sfu_uplink_avg_remote_bwe) \
    X(sfu_uplink_avg_rtt) \
    X(sfu_uplink_avg_sender_bwe) \
    X(sfu_uplink_max_rtt) \
    X(sfu_uplink_min_rtt) \
    X(speaker_avg_power) \
    X(speaker_max_power) \
    X(speaker_min_power) \
    X(symmetric_nat_port_gap) \
    X(time_since_last_rtp_to_call_end_in_msec) \
    X(total_audio_frame_loss_ms) \
    X(total_time_vid_ul_auto_pause) \
    X(traffic_shaper_avg_queue_ms) \
    X(traffic_shaper_max_delay_violations) \
    X(traffic_shaper_min_delay_violations) \
    X(traffic_shaper_overflow_count) \
    X(traffic_shaper_queue_empty_count) \
    X(traffic_shaper_queued_packet_count) \
    X(transport_cur_time_in_msec_async_write_waiting_in_queue) \
    X(transport_last_send_os_error) \
    X(transport_num_async_write_dispatched) \
    X(transport_num_async_write_queued) \
    X(transport_overshoot_10_perc_count) \
    X(transport_overshoot_20_perc_count) \
    X(transport_overshoot_40_perc_count) \
    X(transport_overshoot_longest_streak_s) \
    X(transport_overshoot_since_last_10s_count) \
    X(transport_overshoot_since_last_15s_count) \
    X(transport_overshoot_since_last_1s_count) \
    X(transport_overshoot_since_last_30s_count) \
    X(transport_overshoot_since_last_5s_count) \
    X(transport_overshoot_streak_avg_s) \
    X(transport_overshoot_time_between_avg_s) \
    X(transport_send_error_count) \
    X(transport_total_num_send_os_error) \
    X(transport_total_time_in_msec_async_write_queue_to_dispatch) \
    X(transport_undershoot_10_perc_count) \
    X(transport_undershoot_20_perc_count) \
    X(transport_undershoot_40_perc_count) \
    X(tx_probe_count_success) \
    X(tx_probe_count_total) \
    X(tx_total_bitrate) \
    X(tx_total_bytes) \
    X(tx_tp_fb_bitrate) \
    X(upnp_add_result_code) \
    X(upnp_remove_result_code) \
    X(used_init_tx_bitrate) \
    X(vid_correct_retx_detect_pcnt) \
    X(vid_ul_auto_paused_at_call_end) \
    X(vid_ul_time_since_auto_pause_at_call_end) \
    X(vid_wrong_retx_detect_pcnt) \
    X(video_active_time) \
    X(video_ave_delay_ltrp) \
    X(video_avg_comb_psnr) \
    X(video_avg_encoding_psnr) \
    X(video_avg_scaling_psnr) \
    X(video_avg_sender_bwe) \
    X(video_avg_target_bitrate) \
    X(video_capture_avg_fps) \
    X(video_capture_converter_ts) \
    X(video_capture_frame_overwrite_count) \
    X(video_capture_height) \
    X(video_capture_width) \
    X(video_codec_sub_type) \
    X(video_codec_type) \
    X(video_dec_avg_fps) \
    X(video_dec_color_id) \
    X(video_dec_crc_mismatch_frames) \
    X(video_dec_error_frames) \
    X(video_dec_error_frames_codec_switch) \
    X(video_dec_error_frames_duplicate) \
    X(video_dec_error_frames_h264) \
    X(video_dec_error_frames_ignore_consecutive) \
    X(video_dec_error_frames_outoforder) \
    X(video_dec_error_frames_vp8) \
    X(video_dec_error_ltrp_frames_vp8) \
    X(video_dec_error_ltrp_frames_vp8_no_ltr) \
    X(video_dec_input_frames) \
    X(video_dec_keyframes) \
    X(video_dec_latency) \
    X(video_dec_lost_packets) \
    X(video_dec_ltrp_frames_vp8) \
    X(video_dec_name) \
    X(video_dec_num_skipped_frames_vp8) \
    X(video_dec_num_switches_to_all_ltrp) \
    X(video_dec_output_frames) \
    X(video_dec_restart) \
    X(video_dec_skip_packets) \
    X(video_decode_paused_count) \
    X(video_downgrade_count) \
    X(video_enabled) \
    X(video_enabled_at_call_start) \
    X(video_enc_all_ltrp_time_in_msec) \
    X(video_enc_avg_fps) \
    X(video_enc_avg_qp_key_frame_vp8) \
    X(video_enc_avg_qp_ltrp_frame_vp8) \
    X(video_enc_avg_qp_p_frame_prev_ref_vp8) \
    X(video_enc_avg_size_all_ltrp_frame_vp8) \
    X(video_enc_avg_size_key_frame_vp8) \
    X(video_enc_avg_size_ltrp_frame_vp8) \
    X(video_enc_avg_size_p_frame_prev_ref_vp8) \
    X(video_enc_avg_target_fps) \
    X(video_enc_color_id) \
    X(video_enc_deviation_all_ltrp_frame_vp8) \
    X(video_enc_deviation_p_frame_prev_ref_vp8) \
    X(video_enc_discard_frame) \
    X(video_enc_drop_frames) \
    X(video_enc_error_frames) \
    X(video_enc_input_frames) \
    X(video_enc_keyframes) \
    X(video_enc_keyframes_vp8) \
    X(video_enc_latency) \
    X(video_enc_ltrp_frame_gen_failed_vp8) \
    X(video_enc_ltrp_frames_vp8) \
    X(video_enc_ltrp_to_kf_fallback_vp8) \
    X(video_enc_name) \
    X(video_enc_num_error_ltr_hold_failed_vp8) \
    X(video_enc_num_success_hf_fallback_vp8) \
    X(video_enc_num_switches_to_all_ltrp) \
    X(video_enc_output_frames) \
    X(video_enc_p_frame_prev_ref_vp8) \
    X(video_enc_regular_ltrp_time_in_msec) \
    X(video_enc_restart) \
    X(video_enc_time_overshoot_10_perc_h264) \
    X(video_enc_time_overshoot_10_perc_h265) \
    X(video_enc_time_overshoot_10_perc_vp8) \
    X(video_enc_time_overshoot_10_perc_vp9) \
    X(video_enc_time_overshoot_20_perc_h264) \
    X(video_enc_time_overshoot_20_perc_h265) \
    X(video_enc_time_overshoot_20_perc_vp8) \
    X(video_enc_time_overshoot_20_perc_vp9) \
    X(video_enc_time_overshoot_40_perc_h264) \
    X(video_enc_time_overshoot_40_perc_h265) \
    X(video_enc_time_overshoot_40_perc_vp8) \
    X(video_enc_time_overshoot_40_perc_vp9) \
    X(video_enc_time_undershoot_10_perc_h264) \
    X(video_enc_time_undershoot_10_perc_h265) \
    X(video_enc_time_undershoot_10_perc_vp8) \
    X(video_enc_time_undershoot_10_perc_vp9) \
    X(video_enc_time_undershoot_20_perc_h264) \
    X(video_enc_time_undershoot_20_perc_h265) \
    X(video_enc_time_undershoot_20_perc_vp8) \
    X(video_enc_time_undershoot_20_perc_vp9) \
    X(video_enc_time_undershoot_40_perc_h264) \
    X(video_enc_time_undershoot_40_perc_h265) \
    X(video_enc_time_undershoot_40_perc_vp8) \
    X(video_enc_time_undershoot_40_perc_vp9) \
    X(video_fec_recovered) \
    X(video_h264_time) \
    X(video_h265_time) \
    X(video_height) \
    X(video_initial_codec_type) \
    X(video_last_sender_bwe) \
    X(video_max_comb_psnr) \
    X(video_max_encoding_psnr) \
    X(video_max_rx_bitrate) \
    X(video_max_scaling_psnr) \
    X(video_max_target_bitrate) \
    X(video_max_tx_bitrate) \
    X(video_min_comb_psnr) \
    X(video_min_encoding_psnr) \
    X(video_min_scaling_psnr) \
    X(video_min_target_bitrate) \
    X(video_npsi_gen_failed) \
    X(video_npsi_no_nack) \
    X(video_peer_state) \
    X(video_peer_triggered_pause_count) \
    X(video_render_avg_fps) \
    X(video_render_converter_ts) \
    X(video_render_delay_t) \
    X(video_render_freeze_2x_t) \
    X(video_render_freeze_4x_t) \
    X(video_render_freeze_8x_t) \
    X(video_render_freeze_t) \
    X(video_render_init_freeze_t) \
    X(video_render_num_freezes) \
    X(video_render_num_since_last_freeze_10s) \
    X(video_render_num_since_last_freeze_30s) \
    X(video_render_num_since_last_freeze_5s) \
    X(video_render_sum_time_since_last_freeze) \
    X(video_rx_bitrate) \
    X(video_rx_bwe_hit_tx_bwe) \
    X(video_rx_fec_bitrate) \
    X(video_rx_fec_frames) \
    X(video_rx_kf_before_ltrp_after_rpsi) \
    X(video_rx_packets) \
    X(video_rx_pkt_loss_pct) \
    X(video_rx_rtcp_fir) \
    X(video_rx_rtcp_nack) \
    X(video_rx_rtcp_npsi) \
    X(video_rx_rtcp_pli) \
    X(video_rx_rtcp_rpsi) \
    X(video_rx_total_bytes) \
    X(video_self_state) \
    X(video_target_bitrate_reaches_1000kbps_t) \
    X(video_target_bitrate_reaches_1500kbps_t) \
    X(video_target_bitrate_reaches_2000kbps_t) \
    X(video_target_bitrate_reaches_250kbps_t) \
    X(video_target_bitrate_reaches_500kbps_t) \
    X(video_target_bitrate_reaches_750kbps_t) \
    X(video_tx_bitrate) \
    X(video_tx_fec_bitrate) \
    X(video_tx_fec_frames) \
    X(video_tx_packets) \
    X(video_tx_pkt_error_pct) \
    X(video_tx_pkt_loss_pct) \
    X(video_tx_resend_packets) \
    X(video_tx_rtcp_fir_empty_jb) \
    X(video_tx_rtcp_nack) \
    X(video_tx_rtcp_npsi) \
    X(video_tx_rtcp_pli) \
    X(video_tx_rtcp_rpsi) \
    X(video_tx_total_bytes) \
    X(video_update_encoder_failure_count) \
    X(video_upgrade_cancel_by_timeout_count) \
    X(video_upgrade_cancel_count) \
    X(video_upgrade_count) \
    X(video_upgrade_reject_by_timeout_count) \
    X(video_upgrade_reject_count) \
    X(video_upgrade_request_count) \
    X(video_width) \
    X(vorn_header_rx_total_bytes) \
    X(vorn_header_tx_total_bytes) \
    X(vpx_lib_used) \
    X(xor_cipher)

enum
{
#define KO_FS_SLOT_ENUM_(n) KO_FS_SLOT_##n,
    KO_FIELD_STAT_NAMES(KO_FS_SLOT_ENUM_)
#undef KO_FS_SLOT_ENUM_
    KO_FIELD_STATS_KNOWN_SLOTS
};

typedef struct ko_field_stat_values_t
{
#define KO_FS_SLOT_FIELD_(n) ko_field_stat_value_t n;
    KO_FIELD_STAT_NAMES(KO_FS_SLOT_FIELD_)
#undef KO_FS_SLOT_FIELD_
    /* Room for statistics added later without changing the record size. */
    ko_field_stat_value_t spare[KO_FIELD_STATS_SLOTS - KO_FIELD_STATS_KNOWN_SLOTS];
} ko_field_stat_values_t;

typedef struct ko_field_stat_desc_t
{
    pj_int32_t id;              /* analytics field id */
    pj_uint8_t type;            /* ko_field_stat_type_t */
    const char *name;           /* constant text that outlives the record */
    pj_uint8_t accumulate_mode; /* ko_field_stat_accumulate_mode_t; 0 for texts */
    pj_uint8_t segment_mode;    /* ko_field_stat_segment_mode_t; 0 for texts */
    pj_int32_t value_offset;    /* slot offset from the start of the record */
    pj_uint16_t value_size;     /* always 8 */
} ko_field_stat_desc_t;

typedef struct ko_field_stats_t
{
    ko_field_stat_values_t values;
    pj_int32_t count;
    ko_field_stat_desc_t descs[KO_FIELD_STATS_MAX_DESCS];
    char call_random_id[KO_FIELD_STATS_RANDOM_ID_SIZE];
    char peer_jid[KO_FIELD_STATS_PEER_JID_SIZE];
    double call_side;         /* 1 caller, 2 callee */
    double call_result;
    double call_term_reason;
    double call_t;            /* ms the record covers */
    char abtest_bucket[KO_FIELD_STATS_ABTEST_SIZE];
} ko_field_stats_t;

/* The slot of a known statistic, checked at compile time. */
#define KO_FS_SLOT(rec, n) (&(rec)->values.n)

/* Registers the known statistic n with its own name and slot. */
#define KO_FS_ADD_NUMBER(rec, n, id, type, acc, seg, value)                              \
    ko_field_stat_add_number(#n, (id), (type), (acc), (seg), (double)(value),           \
                             KO_FS_SLOT(rec, n), (rec))
#define KO_FS_ADD_STRING(rec, n, id, text)                                               \
    ko_field_stat_add_string(#n, (id), (text), KO_FS_SLOT(rec, n), (rec))

/* All value slots and the four fixed numbers unset (all bits set), no
 * descriptors, empty texts. PJ_EINVAL without a record. */
PJ_DECL(pj_status_t) ko_field_stat_init(ko_field_stats_t *rec);

/* Appends a numeric statistic and stores value in slot (which must be one
 * of rec's value slots). PJ_EINVAL for a missing name, slot or record or a
 * slot outside rec's values; PJ_ETOOMANY when 512 are registered (nothing
 * changes). */
PJ_DECL(pj_status_t) ko_field_stat_add_number(const char *name, pj_int32_t id, pj_uint8_t type,
                                              pj_uint8_t accumulate_mode,
                                              pj_uint8_t segment_mode, double value,
                                              ko_field_stat_value_t *slot,
                                              ko_field_stats_t *rec);

/* Appends a text statistic; the record keeps its own heap copy of text (a
 * text already in the slot is released). Failures as for numbers, and
 * PJ_ENOMEM when the copy cannot be made. */
PJ_DECL(pj_status_t) ko_field_stat_add_string(const char *name, pj_int32_t id, const char *text,
                                              ko_field_stat_value_t *slot,
                                              ko_field_stats_t *rec);

/* Stores one of the fixed numbers (call_side, call_result,
 * call_term_reason, call_t), logged under name when given. */
PJ_DECL(pj_status_t) ko_field_stat_set_value(double *field, double value, const char *name);

/* Releases the record's texts and empties their slots (null). */
PJ_DECL(void) ko_field_stat_free_strings(ko_field_stats_t *rec);

/* dst becomes a copy of src with texts of its own. dst must be an
 * initialised record: its texts are released first. On PJ_ENOMEM the
 * texts that could not be copied are left empty. */
PJ_DECL(pj_status_t) ko_field_stat_copy(ko_field_stats_t *dst, const ko_field_stats_t *src);

/* Folds current into running against previous by each statistic's
 * accumulate mode; segment is filled from current and previous by the
 * segment modes (segment must be freshly initialised). Texts of current
 * are copied, never shared. The descriptor tables of all three records
 * end sorted by slot. PJ_EINVAL for a missing record, PJ_ETOOMANY (and no
 * change to the destination) when the three tables together name more
 * than 512 statistics, PJ_ENOMEM when a text could not be copied. */
PJ_DECL(pj_status_t) ko_field_stat_accumulate(ko_field_stats_t *running,
                                              ko_field_stats_t *current,
                                              ko_field_stats_t *previous);
PJ_DECL(pj_status_t) ko_field_stat_difference(ko_field_stats_t *segment,
                                              ko_field_stats_t *current,
                                              ko_field_stats_t *previous);

/* The number a codec-name statistic carries: 8 for "VP8", 9 for "VP9",
 * else the byte hash of the name (h = h * 33 + byte from 0). 0 for NULL. */
PJ_DECL(pj_uint32_t) ko_field_stat_codec_code(const char *codec_name);

/* The slot a descriptor names, or NULL when its offset is not one of
 * rec's value slots. */
PJ_DECL(const ko_field_stat_value_t *) ko_field_stat_value_at(const ko_field_stats_t *rec,
                                                              const ko_field_stat_desc_t *d);

/* The slot of a known statistic by name (NULL when unknown), and the name
 * of slot index i (NULL past the known ones). */
PJ_DECL(ko_field_stat_value_t *) ko_field_stat_slot_by_name(ko_field_stats_t *rec,
                                                            const char *name);
PJ_DECL(const char *) ko_field_stat_slot_name(int index);

/* A numeric value is set when it is not a NaN. */
PJ_INLINE(pj_bool_t) ko_field_stat_is_set(double v)
{
    return v == v ? PJ_TRUE : PJ_FALSE;
}

/* A text slot holds a text when neither null nor all bits set. */
PJ_INLINE(pj_bool_t) ko_field_stat_has_text(const ko_field_stat_value_t *v)
{
    return v && v->text && v->bits != ~(pj_uint64_t)0 ? PJ_TRUE : PJ_FALSE;
}

/* ---- Event 71 --------------------------------------------------------------
 * The data of KO_CALL_EVENT_FIELD_STATS_READY. The record and its texts
 * are valid only while the event callback runs: the poster releases the
 * texts right after it returns. */
#define KO_FIELD_STATS_DATA_CALL 0      /* a call or call segment */
#define KO_FIELD_STATS_DATA_HELD_SEGMENT 1  /* a segment posted by call waiting */

typedef struct ko_call_field_stats_event_t
{
    pj_int32_t data_type;       /* KO_FIELD_STATS_DATA_* */
    pj_int32_t is_last_report;  /* 1 on the call's last record */
    ko_field_stats_t *stats;
    pj_int32_t field_stats_flags;   /* the call context's */
    pj_int32_t reserved;        /* 0 */
} ko_call_field_stats_event_t;

/* ---- The self side of a snapshot ------------------------------------------
 * The statistics of the local participant are gathered by another module,
 * which installs its gatherer here; until then snapshots have no self
 * side (logged). The gatherer runs with the api and stream mutexes held,
 * after the call-level fields are filled, and answers 0 or a status that
 * aborts the snapshot. */
struct ko_call_participant_t;

typedef pj_status_t ko_call_self_field_stats_fn(struct ko_call_participant_t *self,
                                                ko_field_stats_t *rec);

typedef struct ko_call_field_stats_self_hooks
{
    ko_call_self_field_stats_fn *get_self_field_stats;
} ko_call_field_stats_self_hooks;

/* Installs hooks (NULL removes them). The table is not copied: it must
 * stay unchanged while installed (a static const table). */
PJ_DECL(void) ko_call_field_stats_set_self_hooks(const ko_call_field_stats_self_hooks *hooks);
PJ_DECL(const ko_call_field_stats_self_hooks *) ko_call_field_stats_get_self_hooks(void);

PJ_END_DECL

#endif /* __KO_CALL_FIELD_STATS_H__ */
