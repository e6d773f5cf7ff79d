/*
 * Checks fill_in_vid_rc, which reads the vid_rc section in two modes. Mode 0 writes a
 * vid_rc_params_t block and registers one descriptor per field; mode 1 turns the keys of a rule
 * into a short list of overrides that refer to fields by index, so descriptors are registered
 * before a rule is read. The table kVidRcKeys has one row per filled field in fill order, and a
 * row's position is also the index of its descriptor and of its override. Record, descriptor table
 * and rule entry belong to the fixture and are shared by the fills of one test.
 */
#include "ko_voip_params_test.h"

#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/call/ko_call_params_defaults.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// Supplies three columns of a row from one member path, so they cannot disagree: the path as text,
// its offset and its size. M(encoder_param.vpx_cpu) gives "p->encoder_param.vpx_cpu" with the
// matching offsetof and sizeof. The text is the name that conversion messages use and the one
// row_named() searches for. The null pointer is not read, as sizeof does not evaluate its operand.
#define M(m) "p->" #m, offsetof(vid_rc_params_t, m), sizeof(((vid_rc_params_t *)nullptr)->m)
// Fills two columns, the flag and the number, just as "true, 0.1" does in other rows. The 0 is not
// a default here: a field marked so keeps what the block held when its key is missing. Compare
// enc_max_ltr_validity_ms, whose "true, 0" does make a fill write zero.
#define NO_DEF false, 0
// For the four roi and bg delta fields, where NaN keeps "no value given" apart from a delta of 0.
// NaN is unequal even to itself, so checks on these fields have to go by bits and not by value.
#define NAN_DEF true, std::numeric_limits<double>::quiet_NaN()

namespace ko_test {

/* The "vid_rc" section; its texts also differ from those of the other
 * keys where the type allows, so a key landing in a neighbour shows. */
const RcKey kVidRcKeys[] = {
    {"min_fec_ratio", "min_fec_ratio", M(min_fec_ratio), F32, true, 0.1, "1.25", 1.25, true},
    {"max_fec_ratio", "max_fec_ratio", M(max_fec_ratio), F32, true, 0.25, "2.25", 2.25, true},
    {"fec_to_packet_loss", "fec_to_packet_loss", M(fec_to_packet_loss), F32, true, 1.0, "3.25", 3.25, true},
    {"fec_quick_send", "fec_quick_send", M(fec_quick_send), I32, NO_DEF, "1", 1, false},
    {"fec_hyst_time_ms", "fec_hyst_time_ms", M(fec_hyst_time_ms), U32, NO_DEF, "4000000005", 4000000005, true},
    {"fec_quant_step", "fec_quant_step", M(fec_quant_step), F32, NO_DEF, "6.25", 6.25, true},
    {"fec_mode", "fec_mode", M(fec_mode), I32, true, 2, "27", 27, true},
    {"audio_reserve_bps", "audio_reserve_bps", M(audio_reserve_bps), I32, true, 10000, "8007", 8007, true},
    {"use_audio_module_br", "use_audio_module_br_est", M(use_audio_module_br_est), I32, NO_DEF, "TRUE", 1, true},
    {"min_time_ms_bw_audio_br_calls", "min_time_ms_bw_audio_br_calls", M(min_time_ms_bw_audio_br_calls), U32, true, 500, "4000000010", 4000000010, false},
    {"packet_loss_mode", "pkt_loss_mode", M(pkt_loss_mode), I32, NO_DEF, "31", 31, true},
    {"pkt_loss_threshold_in_milliseconds", "pkt_loss_threshold_in_milliseconds", M(pkt_loss_threshold_in_milliseconds), I32, NO_DEF, "12007", 12007, true},
    {"pkt_loss_threshold_in_packets", "pkt_loss_threshold_in_packets", M(pkt_loss_threshold_in_packets), I32, NO_DEF, "13007", 13007, true},
    {"sender_loss_low", "sender_side_rc_low_pkt_loss", M(sender_side_rc_low_pkt_loss), I32, true, 2, "-14007", -14007, true},
    {"sender_loss_high", "sender_side_rc_high_pkt_loss", M(sender_side_rc_high_pkt_loss), I32, true, 10, "0x3a9f", 15007, true},
    {"sender_side_rc_min_adjustment_interval_ms", "sender_side_rc_min_adjustment_interval_ms", M(sender_side_rc_min_adjustment_interval_ms), U32, NO_DEF, "4000000016", 4000000016, true},
    {"sender_side_rc_min_rd_adjustment_interval_ms", "sender_side_rc_min_rd_adjustment_interval_ms", M(sender_side_rc_min_rd_adjustment_interval_ms), U32, NO_DEF, "4000000017", 4000000017, true},
    {"rd_int_only_plr_rtt", "rd_interval_only_plr_rtt", M(rd_interval_only_plr_rtt), I32, NO_DEF, "1", 1, true},
    {"no_process_ignored_rd", "no_process_ignored_rd", M(no_process_ignored_rd), I32, NO_DEF, "TRUE", 1, true},
    {"sender_inc_ratio", "sender_side_rate_increase_factor", M(sender_side_rate_increase_factor), I32, true, 10, "0x4e27", 20007, true},
    {"sender_inc_ratio_fr", "sender_side_rate_increase_factor_fr", M(sender_side_rate_increase_factor_fr), I32, true, 10, "-21007", -21007, true},
    {"sender_dec_ratio", "sender_side_rate_decrease_factor", M(sender_side_rate_decrease_factor), I32, true, 50, "22007", 22007, true},
    {"minbwe", "min_bwe", M(min_bwe), I32, true, 100000, "23007", 23007, true},
    {"maxbwe", "max_bwe", M(max_bwe), I32, true, 1500000, "24007", 24007, true},
    {"rc_policy", "video_rc_policy", M(video_rc_policy), I32, true, 5, "45", 45, true},
    {"max_encode_height", "max_encode_height", M(max_encode_height), I32, true, 720, "26007", 26007, true},
    {"max_capture_width", "max_capture_width", M(max_capture_width), I32, NO_DEF, "27007", 27007, true},
    {"max_encode_width", "max_encode_width", M(max_encode_width), I32, true, 320, "-28007", -28007, true},
    {"max_fps", "max_fps", M(max_fps), I32, NO_DEF, "29007", 29007, true},
    {"key_frame_interval", "key_frame_interval", M(key_frame_interval), I32, true, 2, "0x7537", 30007, true},
    {"codec_rc_mode", "codec_rc_mode", M(codec_rc_mode), I32, true, 0, "51", 51, true},
    {"low_data_usage_bitrate", "low_data_usage_bitrate", M(low_data_usage_bitrate), I32, true, 300000, "32007", 32007, true},
    {"max_key_frame_mode_bitrate", "max_key_frame_mode_bitrate", M(max_key_frame_mode_bitrate), I32, NO_DEF, "33007", 33007, true},
    {"encode_fmt_change_wait", "encode_fmt_wait_ms", M(encode_fmt_wait_ms), I32, true, 5000, "34007", 34007, true},
    {"vpx_cpu", "vpx_cpu", M(encoder_param.vpx_cpu), I32, true, -6, "0x88bf", 35007, true},
    {"vpx_tuning_type", "vpx_tuning_type", M(encoder_param.vpx_tuning_type), I32, true, 0, "56", 56, true},
    {"vpx_static_threshold", "vpx_static_threshold", M(encoder_param.vpx_static_threshold), I32, NO_DEF, "37007", 37007, true},
    {"vpx_bitrate_multiplier", "vpx_bitrate_multiplier", M(encoder_param.vpx_bitrate_multiplier), F32, NO_DEF, "38.25", 38.25, true},
    {"vpx_g_lag_in_frames", "vpx_g_lag_in_frames", M(encoder_param.vpx_g_lag_in_frames), I32, NO_DEF, "39007", 39007, true},
    {"vpx_rc_resize_allowed", "vpx_rc_resize_allowed", M(encoder_param.vpx_rc_resize_allowed), I32, NO_DEF, "0x9c47", 40007, true},
    {"vpx_rc_resize_up_thresh", "vpx_rc_resize_up_thresh", M(encoder_param.vpx_rc_resize_up_thresh), I32, true, 60, "41007", 41007, true},
    {"vpx_rc_resize_down_thresh", "vpx_rc_resize_down_thresh", M(encoder_param.vpx_rc_resize_down_thresh), I32, true, 30, "-42007", -42007, true},
    {"vpx_drop_frame_threshold", "vpx_drop_frame_threshold", M(encoder_param.vpx_drop_frame_threshold), I32, NO_DEF, "43007", 43007, true},
    {"vpx_min_qp", "vpx_min_qp", M(encoder_param.vpx_min_qp), I32, true, 2, "44007", 44007, true},
    {"vpx_max_qp", "vpx_max_qp", M(encoder_param.vpx_max_qp), I32, true, 56, "0xafcf", 45007, true},
    {"vpx_rc_undershoot_pct", "vpx_rc_undershoot_pct", M(encoder_param.vpx_rc_undershoot_pct), I32, true, 100, "46007", 46007, true},
    {"vpx_rc_overshoot_pct", "vpx_rc_overshoot_pct", M(encoder_param.vpx_rc_overshoot_pct), I32, true, 15, "47007", 47007, true},
    {"vpx_error_resilient", "vpx_error_resilient", M(encoder_param.vpx_error_resilient), I32, NO_DEF, "48007", 48007, true},
    {"vpx_noise_sensitivity", "vpx_noise_sensitivity", M(encoder_param.vpx_noise_sensitivity), I32, NO_DEF, "-49007", -49007, true},
    {"vpx_temporal_mode", "vpx_temporal_mode", M(encoder_param.vpx_temporal_mode), I8, NO_DEF, "-51", -51, true},
    {"vpx_rc_buf_sz", "vpx_rc_buf_sz", M(encoder_param.vpx_rc_buf_sz), I32, true, 1000, "51007", 51007, true},
    {"vpx_rc_buf_initial_sz", "vpx_rc_buf_initial_sz", M(encoder_param.vpx_rc_buf_initial_sz), I32, true, 500, "52007", 52007, true},
    {"vpx_rc_buf_optimal_sz", "vpx_rc_buf_optimal_sz", M(encoder_param.vpx_rc_buf_optimal_sz), I32, true, 600, "53007", 53007, true},
    {"vpx_aq_mode", "vpx_aq_mode", M(encoder_param.vpx_aq_mode), I32, NO_DEF, "54007", 54007, true},
    {"vpx_row_mt", "vpx_row_mt", M(encoder_param.vpx_row_mt), I32, NO_DEF, "0xd6df", 55007, true},
    {"vpx_max_intra_bitrate_pct", "vpx_max_intra_bitrate_pct", M(encoder_param.vpx_max_intra_bitrate_pct), I32, NO_DEF, "-56007", -56007, true},
    {"vpx_max_inter_bitrate_pct", "vpx_max_inter_bitrate_pct", M(encoder_param.vpx_max_inter_bitrate_pct), I32, NO_DEF, "57007", 57007, true},
    {"vpx_enc_min_threads", "vpx_enc_min_threads", M(encoder_param.vpx_enc_min_threads), I32, true, 1, "58007", 58007, true},
    {"vpx_enc_max_threads", "vpx_enc_max_threads", M(encoder_param.vpx_enc_max_threads), I32, true, 8, "59007", 59007, true},
    {"vpx_enc_thread_multiplier", "vpx_enc_thread_multiplier", M(encoder_param.vpx_enc_thread_multiplier), F32, NO_DEF, "60.25", 60.25, true},
    {"vpx_roi_delta_lf", "vpx_roi_delta_lf", M(encoder_param.vpx_roi_delta_lf), F32, NAN_DEF, "61.25", 61.25, true},
    {"vpx_bg_delta_lf", "vpx_bg_delta_lf", M(encoder_param.vpx_bg_delta_lf), F32, NAN_DEF, "62.25", 62.25, true},
    {"vpx_roi_delta_qp", "vpx_roi_delta_qp", M(encoder_param.vpx_roi_delta_qp), F32, NAN_DEF, "63.25", 63.25, true},
    {"vpx_bg_delta_qp", "vpx_bg_delta_qp", M(encoder_param.vpx_bg_delta_qp), F32, NAN_DEF, "64.25", 64.25, true},
    {"enable_roi_encoding", "enable_roi_encoding", M(encoder_param.enable_roi_encoding), I32, NO_DEF, "TRUE", 1, true},
    {"h265_bitrate_multiplier", "h265_bitrate_multiplier", M(encoder_param.h265_bitrate_multiplier), F32, true, 1.0, "66.25", 66.25, true},
    {"ios_data_rate_perc", "ios_data_rate_perc", M(encoder_param.ios_data_rate_perc), I32, true, -1, "67007", 67007, true},
    {"ios_is_compression_session_realtime", "ios_is_compression_session_realtime", M(encoder_param.ios_is_compression_session_realtime), I32, NO_DEF, "1", 1, true},
    {"ios_is_encoding_synchronous", "ios_is_encoding_synchronous", M(encoder_param.ios_is_encoding_synchronous), I32, NO_DEF, "TRUE", 1, true},
    {"monochrome_mode_ratio", "monochrome_ratio", M(monochrome_ratio), I8, NO_DEF, "-71", -71, true},
    {"enable_fec_for_key_frames", "enable_fec_for_key_frames", M(enable_fec_for_key_frames), I32, NO_DEF, "TRUE", 1, true},
    {"codec_type", "codec_type", M(codec_type), I32, NO_DEF, "vp9", 4, true},
    {"codec_impl", "codec_impl", M(codec_impl), I32, true, 0, "HW", 2, true},
    {"enc_p_adj_max_enc_latency", "enc_p_adj_max_enc_latency", M(enc_p_adj_max_enc_latency), I32, NO_DEF, "74007", 74007, true},
    {"enc_p_adj_min_vpx_cpu", "enc_p_adj_min_vpx_cpu", M(enc_p_adj_min_vpx_cpu), F32, true, -12.0, "75.25", 75.25, true},
    {"enc_p_adj_cpu_step", "enc_p_adj_cpu_step", M(enc_p_adj_cpu_step), F32, true, -2.0, "76.25", 76.25, true},
    {"enc_p_adj_min_multiples_of_width_base", "enc_p_adj_min_multiples_of_width_base", M(enc_p_adj_min_multiples_of_width_base), I32, true, 2, "-77007", -77007, true},
    {"enc_p_adj_min_frames_for_valid_stats", "enc_p_adj_min_frames_for_valid_stats", M(enc_p_adj_min_frames_for_valid_stats), I32, true, 10, "78007", 78007, true},
    {"enable_frame_dropper", "enable_frame_dropper", M(enable_frame_dropper), I32, NO_DEF, "TRUE", 1, true},
    {"min_sender_estimate_on_drop", "min_sender_estimate_on_drop", M(min_sender_estimate_on_drop), I32, true, 1, "0", 0, true},
    {"min_sender_estimate_on_target", "min_sender_estimate_on_target", M(min_sender_estimate_on_target), I32, true, 1, "false", 0, true},
    {"use_sbwe_ramp_down_target_lower", "use_sbwe_ramp_down_target_lower", M(use_sbwe_ramp_down_target_lower), I32, NO_DEF, "1", 1, true},
    {"sbwe_ramp_down_target_lower_recent_thr_msec", "sbwe_ramp_down_target_lower_recent_thr_msec", M(sbwe_ramp_down_target_lower_recent_thr_msec), I32, true, 2000, "83007", 83007, true},
    {"sbwe_ramp_down_target_lower_multiplier", "sbwe_ramp_down_target_lower_multiplier", M(sbwe_ramp_down_target_lower_multiplier), F32, true, 0.8, "84.25", 84.25, true},
    {"sbwe_ramp_down_target_lower_multiplier_pl", "sbwe_ramp_down_target_lower_multiplier_pl", M(sbwe_ramp_down_target_lower_multiplier_pl), F32, NO_DEF, "85.25", 85.25, true},
    {"sbwe_nonzero_rtt_count_thr", "sbwe_nonzero_rtt_count_thr", M(sbwe_nonzero_rtt_count_thr), U32, true, 2, "4000000086", 4000000086, true},
    {"sender_side_rc_policy", "sender_side_policy", M(sender_side_policy), I32, NO_DEF, "107", 107, true},
    {"init_bitrate", "init_bitrate", M(init_bitrate), I32, NO_DEF, "88007", 88007, true},
    {"nack_enabled", "nack_enabled", M(strm_param.nack_enabled), I32, true, 1, "false", 0, true},
    {"nack_rtt_interactive_threshold", "nack_rtt_interactive_threshold", M(strm_param.nack_rtt_interactive_threshold), I32, true, 1, "0x15f97", 90007, true},
    {"nack_rtt_ultra_low_threshold", "nack_rtt_ultra_low_threshold", M(strm_param.nack_rtt_ultra_low_threshold), I32, true, -1, "-91007", -91007, true},
    {"pli_key_frame_pct", "pli_key_frame_pct", M(strm_param.pli_key_frame_pct), I32, true, 67, "92007", 92007, true},
    {"pli_freeze_timeout", "pli_freeze_timeout", M(strm_param.pli_freeze_timeout), I32, NO_DEF, "93007", 93007, true},
    {"enable_pli_for_dec_err", "enable_pli_for_dec_err", M(strm_param.enable_pli_for_dec_err), I32, NO_DEF, "1", 1, true},
    {"enable_pli_for_crc_mismatch", "enable_pli_for_crc_mismatch", M(strm_param.enable_pli_for_crc_mismatch), I32, NO_DEF, "TRUE", 1, true},
    {"enc_latency_ema_alpha", "enc_latency_ema_alpha", M(strm_param.enc_latency_ema_alpha), F32, true, 0.15, "96.25", 96.25, true},
    {"comb_psnr_ema_sample_size", "comb_psnr_ema_sample_size", M(strm_param.comb_psnr_ema_sample_size), I32, NO_DEF, "97007", 97007, true},
    {"video_frame_crc_sample_interval", "video_frame_crc_sample_interval", M(strm_param.video_frame_crc_sample_interval), I32, NO_DEF, "-98007", -98007, true},
    {"overshoot_rate_sample_interval", "overshoot_rate_sample_interval", M(strm_param.overshoot_rate_sample_interval), I32, NO_DEF, "99007", 99007, true},
    {"overshoot_rate_ema_sample_size", "overshoot_rate_ema_sample_size", M(strm_param.overshoot_rate_ema_sample_size), I32, NO_DEF, "0x186a7", 100007, true},
    {"overshoot_rate_downgrade_threshold_pct", "overshoot_rate_downgrade_threshold_pct", M(strm_param.overshoot_rate_downgrade_threshold_pct), I32, NO_DEF, "101007", 101007, true},
    {"enc_thread_latency_sample_interval", "enc_thread_latency_sample_interval", M(strm_param.enc_thread_latency_sample_interval), I32, NO_DEF, "102007", 102007, true},
    {"enc_thread_latency_ema_sample_size", "enc_thread_latency_ema_sample_size", M(strm_param.enc_thread_latency_ema_sample_size), I32, NO_DEF, "103007", 103007, true},
    {"enc_thread_max_latency", "enc_thread_max_latency", M(strm_param.enc_thread_max_latency), I32, NO_DEF, "104007", 104007, true},
    {"npsi_enabled", "npsi_enabled", M(strm_param.npsi_enabled), I32, NO_DEF, "TRUE", 1, false},
    {"max_npsi_timer_ms", "max_npsi_timer_ms", M(strm_param.max_npsi_timer_ms), U32, true, 500, "4000000106", 4000000106, false},
    {"min_npsi_timer_ms", "min_npsi_timer_ms", M(strm_param.min_npsi_timer_ms), U32, true, 100, "4000000107", 4000000107, false},
    {"npsi_rtt_mult", "npsi_rtt_mult", M(strm_param.npsi_rtt_mult), F32, true, 1.5, "108.25", 108.25, false},
    {"max_npsi_timer_ms_newpkt", "max_npsi_timer_ms_newpkt", M(strm_param.max_npsi_timer_ms_newpkt), U32, true, 250, "4000000109", 4000000109, false},
    {"compound_npsi", "compound_npsi", M(strm_param.compound_npsi), I32, NO_DEF, "1", 1, false},
    {"npsi_rtt_mult_sender", "npsi_rtt_mult_sender", M(strm_param.npsi_rtt_mult_sender), F32, NO_DEF, "111.25", 111.25, false},
    {"npsi_old_timer_ms", "npsi_old_timer_ms", M(strm_param.npsi_old_timer_ms), U32, NO_DEF, "4000000112", 4000000112, false},
    {"enable_npsi_logs", "enable_npsi_logs", M(strm_param.enable_npsi_logs), I32, NO_DEF, "TRUE", 1, false},
    {"enable_verbose_pkt_logs", "enable_verbose_pkt_logs", M(strm_param.enable_verbose_pkt_logs), I32, NO_DEF, "1", 1, false},
    {"enable_rx_br_throtlling", "enable_rx_br_throtlling", M(strm_param.enable_rx_br_throtlling), I32, NO_DEF, "TRUE", 1, true},
    {"start_all_ltrp", "start_all_ltrp", M(strm_param.start_all_ltrp), I32, NO_DEF, "1", 1, true},
    {"rx_br_max_throttled_kbps", "rx_br_max_throttled_kbps", M(strm_param.rx_br_max_throttled_kbps), U32, true, 10000, "4000000117", 4000000117, true},
    {"npsi_use_ema_rtt", "npsi_use_ema_rtt", M(strm_param.npsi_use_ema_rtt), I32, NO_DEF, "1", 1, false},
    {"npsi_rstltrpsize", "rst_ltrp_size_on_res_switch", M(strm_param.rst_ltrp_size_on_res_switch), I32, NO_DEF, "TRUE", 1, false},
    {"prevent_rr_sr_on_rpsi", "prevent_rr_sr_on_rpsi", M(strm_param.prevent_rr_sr_on_rpsi), I32, NO_DEF, "1", 1, false},
    {"enable_kf_offset_in_jb_fix", "enable_kf_offset_in_jb_fix", M(strm_param.enable_kf_offset_in_jb_fix), I32, NO_DEF, "TRUE", 1, false},
    {"min_decrease_factor_on_congestion", "min_decrease_factor_on_congestion", M(min_decrease_factor_on_congestion), I32, NO_DEF, "122007", 122007, true},
    {"max_decrease_factor_on_congestion", "max_decrease_factor_on_congestion", M(max_decrease_factor_on_congestion), I32, true, 50, "123007", 123007, true},
    {"initial_rtt_congestion_threshold", "initial_rtt_congestion_threshold", M(initial_rtt_congestion_threshold), I32, NO_DEF, "124007", 124007, true},
    {"skip_rtt_min_cmp", "skip_rtt_min_cmp", M(skip_rtt_min_cmp), I32, NO_DEF, "0x1e84f", 125007, true},
    {"rtt_congestion_step", "rtt_congestion_step_highest", M(rtt_congestion_step_highest), I32, true, 100, "-126007", -126007, true},
    {"rtt_congestion_step_previous", "rtt_congestion_step_previous", M(rtt_congestion_step_previous), I32, NO_DEF, "127007", 127007, true},
    {"rtt_congestion_step_ema", "rtt_congestion_step_ema", M(rtt_congestion_step_ema), I32, NO_DEF, "128007", 128007, true},
    {"no_initial_rtt_threshold", "no_initial_rtt_threshold", M(no_initial_rtt_threshold), I32, NO_DEF, "129007", 129007, true},
    {"abs_rtt_congestion_threshold", "abs_rtt_congestion_threshold", M(abs_rtt_congestion_threshold), I32, NO_DEF, "0x1fbd7", 130007, true},
    {"abs_rtt_on_hold_threshold", "abs_rtt_on_hold_threshold", M(abs_rtt_on_hold_threshold), I32, NO_DEF, "131007", 131007, true},
    {"enable_vid_target_rate_round_off", "enable_vid_target_rate_round_off", M(enable_vid_target_rate_round_off), I32, true, 1, "0", 0, true},
    {"cc_rtt_approaching_congestion_multiplier", "cc_rtt_approaching_congestion_multiplier", M(cc_rtt_approaching_congestion_multiplier), F32, true, 0.6, "133.25", 133.25, true},
    {"cc_rtt_heavily_congestion_multiplier", "cc_rtt_heavily_congestion_multiplier", M(cc_rtt_heavily_congestion_multiplier), F32, true, 2.0, "134.25", 134.25, true},
    {"enable_cc_bwe_slow_ramp_up", "enable_cc_bwe_slow_ramp_up", M(enable_cc_bwe_slow_ramp_up), I32, NO_DEF, "TRUE", 1, true},
    {"cc_bwe_slow_ramp_up_peer_rx_bitrate", "cc_bwe_slow_ramp_up_peer_rx_bitrate", M(cc_bwe_slow_ramp_up_peer_rx_bitrate), I32, NO_DEF, "1", 1, true},
    {"cc_bwe_slow_ramp_up_only_near_ceiling", "cc_bwe_slow_ramp_up_only_near_ceiling", M(cc_bwe_slow_ramp_up_only_near_ceiling), I32, true, 1, "false", 0, true},
    {"cc_bwe_slow_ramp_up_hold_on_period_in_sec", "cc_bwe_slow_ramp_up_hold_on_period_in_sec", M(cc_bwe_slow_ramp_up_hold_on_period_in_sec), I32, true, 5, "138007", 138007, true},
    {"cc_signal_mask_to_pause_sender_bwe_ramp_up", "cc_signal_mask_to_pause_sender_bwe_ramp_up", M(cc_signal_mask_to_pause_sender_bwe_ramp_up), I32, true, 1, "139007", 139007, true},
    {"cc_bwe_slow_ramp_up_ceiling_multiplier", "cc_bwe_slow_ramp_up_ceiling_multiplier", M(cc_bwe_slow_ramp_up_ceiling_multiplier), F32, true, 0.9, "140.25", 140.25, true},
    {"cc_packet_loss_percentage_threshold", "cc_packet_loss_percentage_threshold", M(cc_packet_loss_percentage_threshold), I32, true, 8, "141007", 141007, true},
    {"cc_packet_loss_percentage_heavy_multiplier", "cc_packet_loss_percentage_heavy_multiplier", M(cc_packet_loss_percentage_heavy_multiplier), F32, true, 2.0, "142.25", 142.25, true},
    {"cc_packet_loss_percentage_approaching_multiplier", "cc_packet_loss_percentage_approaching_multiplier", M(cc_packet_loss_percentage_approaching_multiplier), F32, true, 0.5, "143.25", 143.25, true},
    {"cc_no_initial_rtt_threshold", "cc_no_initial_rtt_threshold", M(cc_no_initial_rtt_threshold), I32, NO_DEF, "144007", 144007, true},
    {"cc_abs_rtt_congestion_threshold", "cc_abs_rtt_congestion_threshold", M(cc_abs_rtt_congestion_threshold), I32, NO_DEF, "0x2366f", 145007, true},
    {"cc_no_rtcp_received_threshold", "cc_no_rtcp_received_threshold", M(cc_no_rtcp_received_threshold), I32, NO_DEF, "146007", 146007, true},
    {"cc_no_data_received_threshold", "cc_no_data_received_threshold", M(cc_no_data_received_threshold), I32, NO_DEF, "-147007", -147007, true},
    {"enable_limit_bw_with_ceiling", "enable_limit_bw_with_ceiling", M(enable_limit_bw_with_ceiling), I32, NO_DEF, "1", 1, true},
    {"limit_bw_with_ceiling_duration_sec", "limit_bw_with_ceiling_duration_sec", M(limit_bw_with_ceiling_duration_sec), I32, true, 20, "149007", 149007, true},
    {"limit_bw_with_ceiling_multiplier", "limit_bw_with_ceiling_multiplier", M(limit_bw_with_ceiling_multiplier), F32, true, 1.0, "150.25", 150.25, true},
    {"limit_bw_with_ceiling_skip_times", "limit_bw_with_ceiling_skip_times", M(limit_bw_with_ceiling_skip_times), I32, NO_DEF, "151007", 151007, true},
    {"enable_bitrate_probing", "enable_bitrate_probing", M(enable_bitrate_probing), I32, NO_DEF, "1", 1, true},
    {"bitrate_probing_is_paused", "bitrate_probing_is_paused", M(bitrate_probing_is_paused), I32, NO_DEF, "TRUE", 1, true},
    {"bitrate_probing_min_pkts_for_cluster", "bitrate_probing_min_pkts_for_cluster", M(bitrate_probing_min_pkts_for_cluster), I32, true, 5, "-154007", -154007, true},
    {"bitrate_probing_min_quiet_period", "bitrate_probing_min_quiet_period", M(bitrate_probing_min_quiet_period), I32, true, 15000, "0x25d7f", 155007, true},
    {"bitrate_probing_max_probed_bitrate", "bitrate_probing_max_probed_bitrate", M(bitrate_probing_max_probed_bitrate), I32, NO_DEF, "156007", 156007, true},
    {"bitrate_probing_min_wait_ms_for_initial_probing", "bitrate_probing_min_wait_ms_for_initial_probing", M(bitrate_probing_min_wait_ms_for_initial_probing), I32, true, 5000, "157007", 157007, true},
    {"bitrate_probing_max_wait_ms_for_initial_probing", "bitrate_probing_max_wait_ms_for_initial_probing", M(bitrate_probing_max_wait_ms_for_initial_probing), I32, true, 10000, "158007", 158007, true},
    {"bitrate_probing_min_bitrate_for_initial_probing", "bitrate_probing_min_bitrate_for_initial_probing", M(bitrate_probing_min_bitrate_for_initial_probing), I32, true, 100000, "159007", 159007, true},
    {"no_rtcp_received_threshold", "no_rtcp_received_threshold", M(no_rtcp_received_threshold), I32, NO_DEF, "0x27107", 160007, true},
    {"no_data_received_threshold", "no_data_received_threshold", M(no_data_received_threshold), I32, NO_DEF, "-161007", -161007, true},
    {"min_packets_per_frame", "min_packets_per_frame", M(encoder_param.min_packets_per_frame), U32, NO_DEF, "4000000162", 4000000162, true},
    {"equalize_packet_sizes", "equalize_packet_sizes", M(encoder_param.equalize_packet_sizes), I32, true, 1, "false", 0, true},
    {"min_fragmentation_size", "min_fragmentation_size", M(encoder_param.min_fragmentation_size), U32, NO_DEF, "4000000164", 4000000164, true},
    {"double_rtt_congestion_threshold", "double_rtt_congestion_threshold", M(double_rtt_congestion_threshold), I32, true, 1000, "0x2848f", 165007, true},
    {"double_rtt_multiplier", "double_rtt_multiplier", M(double_rtt_multiplier), F32, true, 2.0, "166.25", 166.25, true},
    {"force_additive_sender_bwe_inc", "force_additive_sender_bwe_inc", M(force_additive_sender_bwe_inc), I32, NO_DEF, "TRUE", 1, true},
    {"additive_sender_bwe_inc_near_max", "additive_sender_bwe_inc_near_max", M(additive_sender_bwe_inc_near_max), I32, NO_DEF, "-168007", -168007, true},
    {"additive_sender_bwe_inc_skip_first_n", "additive_sender_bwe_inc_skip_first_n", M(additive_sender_bwe_inc_skip_first_n), I32, NO_DEF, "169007", 169007, true},
    {"additive_sender_bwe_inc_ema_weight", "additive_sender_bwe_inc_ema_weight", M(additive_sender_bwe_inc_ema_weight), F32, true, -1.0, "170.25", 170.25, true},
    {"additive_sender_bwe_inc_ceiling_multiplier", "additive_sender_bwe_inc_ceiling_multiplier", M(additive_sender_bwe_inc_ceiling_multiplier), F32, true, 0.8, "171.25", 171.25, true},
    {"additive_sender_bwe_inc_use_ceiling_from_cc", "additive_sender_bwe_inc_use_ceiling_from_cc", M(additive_sender_bwe_inc_use_ceiling_from_cc), I32, NO_DEF, "1", 1, true},
    {"min_target_bitrate", "min_target_bitrate", M(min_target_bitrate), I32, true, 25000, "173007", 173007, true},
    {"max_target_bitrate", "max_target_bitrate", M(max_target_bitrate), I32, true, 1000000, "174007", 174007, true},
    {"enable_bwe_ceiling_calc_by_turning_pt", "enable_bwe_ceiling_calc_by_turning_pt", M(enable_bwe_ceiling_calc_by_turning_pt), I32, NO_DEF, "0x2ab9f", 175007, true},
    {"disable_h264_dec_impl_mask", "disable_h264_dec_impl_mask", M(decoder_param.disable_h264_dec_impl_mask), U32, NO_DEF, "4000000176", 4000000176, false},
    {"enable_vp9", "enable_vp9", M(common_param.enable_vp9), I32, NO_DEF, "TRUE", 1, false},
    {"refresh_vp9_key_frame_during_res_change", "refresh_vp9_key_frame_during_res_change", M(encoder_param.refresh_vp9_key_frame_during_res_change), I32, NO_DEF, "1", 1, true},
    {"enable_h265_enc", "enable_h265_enc", M(encoder_param.enable_h265_enc), I32, NO_DEF, "TRUE", 1, false},
    {"enable_packetizer_logging", "enable_packetizer_logging", M(common_param.enable_packetizer_logging), I32, NO_DEF, "1", 1, true},
    {"enable_fragmentation_fix", "enable_fragmentation_fix", M(encoder_param.enable_fragmentation_fix), I32, NO_DEF, "TRUE", 1, true},
    {"enable_h265_dec", "enable_h265_dec", M(decoder_param.enable_h265_dec), I32, NO_DEF, "1", 1, false},
    {"vpx_pp_flags", "vpx_pp_flags", M(decoder_param.vpx_pp_flags), I32, true, 1, "183007", 183007, true},
    {"vpx_pp_deblocking_level", "vpx_pp_deblocking_level", M(decoder_param.vpx_pp_deblocking_level), I32, true, 1, "184007", 184007, true},
    {"scale_filter_mode", "scale_filter_mode", M(scale_filter_mode), I32, true, 3, "0x2d2af", 185007, false},
    {"comb_psnr_sample_interval", "comb_psnr_sample_interval", M(encoder_param.comb_psnr_sample_interval), I32, NO_DEF, "186007", 186007, true},
    {"enc_psnr_downgrade_threshold", "enc_psnr_downgrade_threshold", M(enc_psnr_downgrade_threshold), F32, true, 30.0, "187.25", 187.25, true},
    {"enable_psnr_resolution_ctrl", "enable_psnr_resolution_ctrl", M(enable_psnr_resolution_ctrl), I32, NO_DEF, "188007", 188007, true},
    {"br_adj_factor", "br_adj_factor", M(br_adj_factor), F32, true, 1.0, "189.25", 189.25, true},
    {"sterm_rtt_ema_size", "short_term_ema_size", M(plrh_config.rtt_config.short_term_ema_size), I32, true, 3, "0x2e637", 190007, false},
    {"lterm_rtt_ema_size", "long_term_ema_size", M(plrh_config.rtt_config.long_term_ema_size), I32, true, 30, "191007", 191007, false},
    {"min_slrtt_upd_ms", "min_rtt_update_time_ms", M(plrh_config.rtt_config.min_rtt_update_time_ms), U32, true, 500, "4000000192", 4000000192, false},
    {"congestion_rtt_ratio", "congestion_rtt_ratio", M(plrh_config.rtt_config.congestion_rtt_ratio), F32, true, 2.0, "193.25", 193.25, false},
    {"congestion_hold_ms", "congestion_hold_ms", M(plrh_config.rtt_config.congestion_hold_ms), U32, true, 4000, "4000000194", 4000000194, false},
    {"pld_mask", "enabled_mask", M(plrh_config.pl_det_config.enabled_mask), U32, NO_DEF, "4000000195", 4000000195, false},
    {"pld_max_nacks", "max_nack_info", M(plrh_config.pl_det_config.max_nack_info), I32, true, 3, "-196007", -196007, false},
    {"pld_rtt_ratio", "rtt_ratio_rexmt", M(plrh_config.pl_det_config.rtt_ratio_rexmt), F32, true, 1.0, "197.25", 197.25, false},
    {"pld_logs", "enable_logs", M(plrh_config.pl_det_config.enable_logs), I32, NO_DEF, "1", 1, false},
    {"enable_lqm_check", "enable_lqm_check", M(enable_lqm_check), I32, NO_DEF, "TRUE", 1, true},
    {"vid_uld_min_lqm_samples", "min_lqm_samples", M(vid_ul_lqm_params.min_lqm_samples), I32, true, 3, "0x30d47", 200007, false},
    {"vid_ul_lqm_sample_history_size", "lqm_sample_history_size", M(vid_ul_lqm_params.lqm_sample_history_size), I32, true, 5, "201007", 201007, false},
    {"vid_ul_lqm_max_noseq_ms", "lqm_max_noseq_ms", M(vid_ul_lqm_params.lqm_max_noseq_ms), U32, true, 4000, "4000000202", 4000000202, false},
    {"enable_ul_vid_disable", "enable_ul_vid_disable", M(enable_ul_vid_disable), I32, NO_DEF, "TRUE", 1, true},
    {"ul_vid_disable_thresh", "ul_vid_disable_thresh", M(ul_vid_disable_thresh), I32, true, 85, "204007", 204007, true},
    {"vid_ul_enable_lqm_calc_logs", "enable_lqm_calc_logs", M(vid_ul_lqm_params.enable_lqm_calc_logs), I32, NO_DEF, "TRUE", 1, false},
    {"vid_ul_poor_lqm_max_plr", "max_plr", M(vid_ul_lqm_params.poor_lqm.max_plr), F32, true, -1.0, "206.25", 206.25, false},
    {"vid_ul_poor_lqm_max_plr_ema", "max_plr_ema", M(vid_ul_lqm_params.poor_lqm.max_plr_ema), F32, true, -1.0, "207.25", 207.25, true},
    {"vid_ul_poor_lqm_max_rtt_ms", "max_rtt_ms", M(vid_ul_lqm_params.poor_lqm.max_rtt_ms), I32, true, -1, "208007", 208007, false},
    {"vid_ul_poor_lqm_max_rtt_ema_ms", "max_rtt_ema_ms", M(vid_ul_lqm_params.poor_lqm.max_rtt_ema_ms), I32, true, -1, "209007", 209007, true},
    {"vid_ul_poor_lqm_min_bps", "min_bps", M(vid_ul_lqm_params.poor_lqm.min_bps), I32, true, -1, "0x33457", 210007, true},
    {"vid_ul_poor_lqm_min_ave_bps", "min_ave_bps", M(vid_ul_lqm_params.poor_lqm.min_ave_bps), I32, true, -1, "211007", 211007, true},
    {"vid_ul_bps_ave_time_ms", "bps_ave_time_ms", M(vid_ul_lqm_params.poor_lqm.bps_ave_time_ms), U32, true, 30000, "4000000212", 4000000212, false},
    {"vid_ul_bps_ignore_time_after_restart_ms", "bps_ignore_time_after_restart_ms", M(vid_ul_lqm_params.poor_lqm.bps_ignore_time_after_restart_ms), U32, true, 2000, "4000000213", 4000000213, false},
    {"vid_ul_bps_ema_size", "bps_ema_size", M(vid_ul_lqm_params.poor_lqm.bps_ema_size), I32, true, 1, "214007", 214007, false},
    {"vid_ul_good_lqm_max_plr", "max_plr", M(vid_ul_lqm_params.good_lqm.max_plr), F32, true, -1.0, "215.25", 215.25, false},
    {"vid_ul_good_lqm_max_plr_ema", "max_plr_ema", M(vid_ul_lqm_params.good_lqm.max_plr_ema), F32, true, -1.0, "216.25", 216.25, false},
    {"vid_ul_good_lqm_max_rtt_ms", "max_rtt_ms", M(vid_ul_lqm_params.good_lqm.max_rtt_ms), I32, true, -1, "-217007", -217007, false},
    {"vid_ul_good_lqm_max_rtt_ema_ms", "max_rtt_ema_ms", M(vid_ul_lqm_params.good_lqm.max_rtt_ema_ms), I32, true, -1, "218007", 218007, false},
    {"vid_ul_good_lqm_min_bps", "min_bps", M(vid_ul_lqm_params.good_lqm.min_bps), I32, true, -1, "219007", 219007, true},
    {"vid_ul_good_lqm_min_ave_bps", "min_ave_bps", M(vid_ul_lqm_params.good_lqm.min_ave_bps), I32, true, -1, "0x35b67", 220007, true},
    {"aud_ul_enable_lqm_calc_logs", "enable_lqm_calc_logs", M(aud_ul_lqm_params.enable_lqm_calc_logs), I32, NO_DEF, "TRUE", 1, false},
    {"aud_ul_min_lqm_samples", "min_lqm_samples", M(aud_ul_lqm_params.min_lqm_samples), I32, true, 3, "222007", 222007, false},
    {"aud_ul_lqm_sample_history_size", "lqm_sample_history_size", M(aud_ul_lqm_params.lqm_sample_history_size), I32, true, 5, "223007", 223007, false},
    {"aud_ul_lqm_max_noseq_ms", "lqm_max_noseq_ms", M(aud_ul_lqm_params.lqm_max_noseq_ms), U32, true, 4000, "4000000224", 4000000224, false},
    {"aud_ul_poor_lqm_max_plr", "max_plr", M(aud_ul_lqm_params.poor_lqm.max_plr), F32, true, -1.0, "225.25", 225.25, false},
    {"aud_ul_poor_lqm_max_plr_ema", "max_plr_ema", M(aud_ul_lqm_params.poor_lqm.max_plr_ema), F32, true, -1.0, "226.25", 226.25, false},
    {"aud_ul_poor_lqm_max_rtt_ms", "max_rtt_ms", M(aud_ul_lqm_params.poor_lqm.max_rtt_ms), I32, true, -1, "227007", 227007, false},
    {"aud_ul_poor_lqm_max_rtt_ema_ms", "max_rtt_ema_ms", M(aud_ul_lqm_params.poor_lqm.max_rtt_ema_ms), I32, true, -1, "228007", 228007, false},
    {"aud_ul_poor_lqm_min_bps", "min_bps", M(aud_ul_lqm_params.poor_lqm.min_bps), I32, true, -1, "229007", 229007, false},
    {"aud_ul_poor_lqm_min_ave_bps", "min_ave_bps", M(aud_ul_lqm_params.poor_lqm.min_ave_bps), I32, true, -1, "0x38277", 230007, true},
    {"aud_ul_bps_ave_time_ms", "bps_ave_time_ms", M(aud_ul_lqm_params.poor_lqm.bps_ave_time_ms), U32, true, 30000, "4000000231", 4000000231, false},
    {"aud_ul_bps_ignore_time_after_restart_ms", "bps_ignore_time_after_restart_ms", M(aud_ul_lqm_params.poor_lqm.bps_ignore_time_after_restart_ms), U32, true, 2000, "4000000232", 4000000232, false},
    {"aud_ul_bps_ema_size", "bps_ema_size", M(aud_ul_lqm_params.poor_lqm.bps_ema_size), I32, true, 1, "233007", 233007, false},
    {"aud_ul_good_lqm_max_plr", "max_plr", M(aud_ul_lqm_params.good_lqm.max_plr), F32, true, -1.0, "234.25", 234.25, false},
    {"aud_ul_good_lqm_max_plr_ema", "max_plr_ema", M(aud_ul_lqm_params.good_lqm.max_plr_ema), F32, true, -1.0, "235.25", 235.25, false},
    {"aud_ul_good_lqm_max_rtt_ms", "max_rtt_ms", M(aud_ul_lqm_params.good_lqm.max_rtt_ms), I32, true, -1, "236007", 236007, false},
    {"aud_ul_good_lqm_max_rtt_ema_ms", "max_rtt_ema_ms", M(aud_ul_lqm_params.good_lqm.max_rtt_ema_ms), I32, true, -1, "237007", 237007, false},
    {"aud_ul_good_lqm_min_bps", "min_bps", M(aud_ul_lqm_params.good_lqm.min_bps), I32, true, -1, "-238007", -238007, false},
    {"aud_ul_good_lqm_min_ave_bps", "min_ave_bps", M(aud_ul_lqm_params.good_lqm.min_ave_bps), I32, true, -1, "239007", 239007, true},
    {"vid_dl_enable_lqm_calc_logs", "enable_lqm_calc_logs", M(vid_dl_lqm_params.enable_lqm_calc_logs), I32, NO_DEF, "1", 1, false},
    {"vid_dl_min_lqm_samples", "min_lqm_samples", M(vid_dl_lqm_params.min_lqm_samples), I32, true, 3, "241007", 241007, false},
    {"vid_dl_lqm_sample_history_size", "lqm_sample_history_size", M(vid_dl_lqm_params.lqm_sample_history_size), I32, true, 5, "242007", 242007, false},
    {"vid_dl_lqm_max_noseq_ms", "lqm_max_noseq_ms", M(vid_dl_lqm_params.lqm_max_noseq_ms), U32, true, 4000, "4000000243", 4000000243, false},
    {"vid_dl_poor_lqm_max_plr", "max_plr", M(vid_dl_lqm_params.poor_lqm.max_plr), F32, true, -1.0, "244.25", 244.25, false},
    {"vid_dl_poor_lqm_max_plr_ema", "max_plr_ema", M(vid_dl_lqm_params.poor_lqm.max_plr_ema), F32, true, -1.0, "245.25", 245.25, false},
    {"vid_dl_poor_lqm_max_rtt_ms", "max_rtt_ms", M(vid_dl_lqm_params.poor_lqm.max_rtt_ms), I32, true, -1, "246007", 246007, false},
    {"vid_dl_poor_lqm_max_rtt_ema_ms", "max_rtt_ema_ms", M(vid_dl_lqm_params.poor_lqm.max_rtt_ema_ms), I32, true, -1, "247007", 247007, true},
    {"vid_dl_poor_lqm_min_bps", "min_bps", M(vid_dl_lqm_params.poor_lqm.min_bps), I32, true, -1, "248007", 248007, false},
    {"vid_dl_poor_lqm_min_ave_bps", "min_ave_bps", M(vid_dl_lqm_params.poor_lqm.min_ave_bps), I32, true, -1, "249007", 249007, true},
    {"vid_dl_bps_ave_time_ms", "bps_ave_time_ms", M(vid_dl_lqm_params.poor_lqm.bps_ave_time_ms), U32, true, 30000, "4000000250", 4000000250, false},
    {"vid_dl_bps_ignore_time_after_restart_ms", "bps_ignore_time_after_restart_ms", M(vid_dl_lqm_params.poor_lqm.bps_ignore_time_after_restart_ms), U32, true, 2000, "4000000251", 4000000251, false},
    {"vid_dl_bps_ema_size", "bps_ema_size", M(vid_dl_lqm_params.poor_lqm.bps_ema_size), I32, true, 1, "-252007", -252007, false},
    {"vid_dl_good_lqm_max_plr", "max_plr", M(vid_dl_lqm_params.good_lqm.max_plr), F32, true, -1.0, "253.25", 253.25, false},
    {"vid_dl_good_lqm_max_plr_ema", "max_plr_ema", M(vid_dl_lqm_params.good_lqm.max_plr_ema), F32, true, -1.0, "254.25", 254.25, true},
    {"dl_min_time_bw_vid_pause_s", "dl_min_time_bw_vid_pause_s", M(dl_min_time_bw_vid_pause_s), U32, true, 20, "4000000255", 4000000255, false},
    {"dl_issue_thresh", "dl_issue_thresh", M(dl_issue_thresh), I32, true, 75, "256007", 256007, true},
    {"dl_vid_reenable_timer_s", "dl_vid_reenable_timer_s", M(dl_vid_reenable_timer_s), I32, true, 90, "257007", 257007, false},
    {"dl_max_poor_aud_thresh", "dl_max_poor_aud_thresh", M(dl_max_poor_aud_thresh), I32, true, 50, "258007", 258007, false},
    {"dl_wait_after_peer_reenable_s", "dl_wait_after_peer_reenable_s", M(dl_wait_after_peer_reenable_s), I32, true, 10, "-259007", -259007, false},
    {"ul_vid_disable_min_kbps", "ul_vid_disable_min_kbps", M(ul_vid_disable_min_kbps), I32, true, 35, "0x3f7a7", 260007, true},
    {"ul_vid_min_kbps_offset", "ul_vid_min_kbps_offset", M(ul_vid_min_kbps_offset), I32, true, 30, "261007", 261007, true},
    {"ul_vid_dis_min_t_at_lowbr_ms", "ul_vid_dis_min_t_at_lowbr_ms", M(ul_vid_dis_min_t_at_lowbr_ms), U32, NO_DEF, "4000000262", 4000000262, false},
    {"ul_vid_disable_start_min_time_s", "ul_vid_disable_start_min_time_s", M(ul_vid_disable_start_min_time_s), U32, true, 30, "4000000263", 4000000263, false},
    {"ul_vid_reenable_timer_s", "ul_vid_reenable_timer_s", M(ul_vid_reenable_timer_s), U32, true, 10, "4000000264", 4000000264, false},
    {"ul_vid_max_pause_time_s", "ul_vid_max_pause_time_s", M(ul_vid_max_pause_time_s), U32, true, 30, "4000000265", 4000000265, false},
    {"ul_lqm_calc_min_kbps", "ul_lqm_calc_min_kbps", M(ul_lqm_calc_min_kbps), I32, true, 125, "-266007", -266007, true},
    {"ul_aud_issue_thresh", "ul_aud_issue_thresh", M(ul_aud_issue_thresh), I32, true, 75, "267007", 267007, true},
    {"ul_min_poor_aud_vp_thresh", "ul_min_poor_aud_vp_thresh", M(ul_min_poor_aud_vp_thresh), I32, NO_DEF, "268007", 268007, true},
    {"enable_ltr_pool", "enable_ltr_pool", M(common_param.enable_ltr_pool), I32, NO_DEF, "TRUE", 1, false},
    {"enable_all_ltrp", "enable_all_ltrp", M(common_param.enable_all_ltrp), I32, NO_DEF, "1", 1, false},
    {"set_ltrp_target_bitrate", "set_ltrp_target_bitrate", M(common_param.set_ltrp_target_bitrate), I32, NO_DEF, "271007", 271007, false},
    {"use_next_kf_after_ltrp_err", "use_next_kf_after_ltrp_err", M(common_param.use_next_kf_after_ltrp_err), I32, NO_DEF, "1", 1, false},
    {"allow_pli_under_all_ltrp", "allow_pli_under_all_ltrp", M(common_param.allow_pli_under_all_ltrp), I32, NO_DEF, "TRUE", 1, false},
    {"enable_ltrp_logs", "enable_ltrp_logs", M(common_param.enable_ltrp_logs), I32, true, 1, "0", 0, false},
    {"enable_new_ltr_hdr_protocol", "enable_new_ltr_hdr_protocol", M(common_param.enable_new_ltr_hdr_protocol), I32, NO_DEF, "TRUE", 1, false},
    {"ltr_pool_ring_buf_max_frames", "ltr_pool_ring_buf_max_frames", M(encoder_param.ltr_pool_ring_buf_max_frames), I32, true, 25, "276007", 276007, false},
    {"ltr_pool_hold_list_max_frames", "ltr_pool_hold_list_max_frames", M(decoder_param.ltr_pool_hold_list_max_frames), I32, true, 6, "277007", 277007, false},
    {"ltr_frame_max_width", "ltr_frame_max_width", M(common_param.ltr_frame_max_width), I32, true, 640, "278007", 278007, false},
    {"ltr_rtt_add_ms", "ltr_rtt_add_ms", M(encoder_param.ltr_rtt_add_ms), I32, NO_DEF, "279007", 279007, false},
    {"allow_ltrp_for_crc_mismatch", "allow_ltrp_for_crc_mismatch", M(decoder_param.allow_ltrp_for_crc_mismatch), I32, NO_DEF, "1", 1, false},
    {"use_ltrp_for_vpx_failure", "use_ltrp_for_vpx_failure", M(decoder_param.use_ltrp_for_vpx_failure), I32, NO_DEF, "TRUE", 1, false},
    {"allow_ltrp_for_size_mismatch", "allow_ltrp_for_size_mismatch", M(common_param.allow_ltrp_for_size_mismatch), I32, NO_DEF, "1", 1, true},
    {"dont_update_entropy_context", "dont_update_entropy_context", M(encoder_param.dont_update_entropy_context), I32, NO_DEF, "TRUE", 1, false},
    {"use_default_frame_context_for_ltrp", "use_default_frame_context_for_ltrp", M(common_param.use_default_frame_context_for_ltrp), I32, NO_DEF, "1", 1, false},
    {"enable_dec_ltr_size_check", "enable_dec_ltr_size_check", M(decoder_param.enable_dec_ltr_size_check), I32, NO_DEF, "TRUE", 1, false},
    {"max_ltr_validity_ms", "max_ltr_validity_ms", M(decoder_param.max_ltr_validity_ms), U32, true, 60000, "4000000286", 4000000286, false},
    {"enable_dec_ltrp_size_check", "enable_dec_ltrp_size_check", M(decoder_param.enable_dec_ltrp_size_check), I32, true, 1, "false", 0, false},
    {"clear_ltr_pool_after_keyframe", "clear_ltr_pool_after_keyframe", M(common_param.clear_ltr_pool_after_keyframe), I32, NO_DEF, "1", 1, false},
    {"disable_golden_frame_vp8", "disable_golden_frame_vp8", M(encoder_param.disable_golden_frame_vp8), I32, NO_DEF, "TRUE", 1, true},
    {"disable_altref_frame_vp8", "disable_altref_frame_vp8", M(encoder_param.disable_altref_frame_vp8), I32, NO_DEF, "1", 1, true},
    {"enable_ltrp_kf_fix", "enable_ltrp_kf_fix", M(encoder_param.enable_ltrp_kf_fix), I32, true, 1, "false", 0, false},
    {"force_kf_after_ltrp_failure", "force_kf_after_ltrp_failure", M(encoder_param.force_kf_after_ltrp_failure), I32, true, 1, "0", 0, false},
    {"enc_max_ltr_validity_ms", "max_ltr_validity_ms", M(encoder_param.max_ltr_validity_ms), U32, true, 0, "4000000293", 4000000293, false},
    {"report_qp_vp8", "report_qp_vp8", M(encoder_param.report_qp_vp8), I32, NO_DEF, "1", 1, false},
    {"ltrp_qp_offset", "ltrp_qp_offset", M(encoder_param.ltrp_qp_offset), I32, NO_DEF, "0x4805f", 295007, true},
    {"enable_ltrp_weighted_qp", "enable_ltrp_weighted_qp", M(encoder_param.enable_ltrp_weighted_qp), I32, NO_DEF, "1", 1, false},
    {"ltrp_kf_frame_size_wt", "ltrp_kf_frame_size_wt", M(encoder_param.ltrp_kf_frame_size_wt), F32, true, 0.0, "297.25", 297.25, false},
    {"ltrp_kf_correction_factor_wt", "ltrp_kf_correction_factor_wt", M(encoder_param.ltrp_kf_correction_factor_wt), F32, true, 0.0, "298.25", 298.25, false},
    {"ltrp_kf_bpmb_wt", "ltrp_kf_bpmb_wt", M(encoder_param.ltrp_kf_bpmb_wt), F32, true, 0.0, "299.25", 299.25, false},
    {"nack_if_rpsi_throttled", "nack_if_rpsi_throttled", M(decoder_param.nack_if_rpsi_throttled), I32, NO_DEF, "1", 1, false},
    {"nack_if_pli_throttled", "nack_if_pli_throttled", M(decoder_param.nack_if_pli_throttled), I32, NO_DEF, "TRUE", 1, false},
    {"max_nacks_throttled", "max_nacks_throttled", M(decoder_param.max_nacks_throttled), U32, true, 100, "4000000302", 4000000302, false},
    {"ltrp_nack_pkt_cnt_wt", "ltrp_nack_pkt_cnt_wt", M(decoder_param.ltrp_nack_pkt_cnt_wt), F32, NO_DEF, "303.25", 303.25, false},
    {"skip_nack_if_ltrp_sent", "skip_nack_if_ltrp_sent", M(encoder_param.skip_nack_if_ltrp_sent), I32, NO_DEF, "1", 1, false},
    {"send_ltrp_fs", "send_ltrp_fs", M(common_param.send_ltrp_fs), I32, NO_DEF, "TRUE", 1, false},
    {"enable_ltr_size_fix", "enable_ltr_size_fix", M(encoder_param.enable_ltr_size_fix), I32, true, 1, "0", 0, false},
    {"android_media_codec_init_width", "android_media_codec_init_width", M(decoder_param.android_media_codec_init_width), U32, true, 320, "4000000307", 4000000307, false},
    {"android_media_codec_init_height", "android_media_codec_init_height", M(decoder_param.android_media_codec_init_height), U32, true, 192, "4000000308", 4000000308, false},
    {"enable_configurable_decode_buffer_size", "enable_configurable_decode_buffer_size", M(decoder_param.enable_configurable_decode_buffer_size), I32, NO_DEF, "TRUE", 1, false},
    {"android_media_codec_decode_buffer_size", "android_media_codec_decode_buffer_size", M(decoder_param.android_media_codec_decode_buffer_size), U32, true, 1382400, "4000000310", 4000000310, false},
    {"group_video_encode_height", "group_video_encode_height", M(encoder_param.group_video_encode_height), U32, NO_DEF, "4000000311", 4000000311, false},
    {"group_video_encode_width", "group_video_encode_width", M(encoder_param.group_video_encode_width), U32, NO_DEF, "4000000312", 4000000312, false},
    {"vpx_max_width", "vpx_max_width", M(encoder_param.vpx_max_width), U32, true, 720, "4000000313", 4000000313, true},
    {"vpx_max_height", "vpx_max_height", M(encoder_param.vpx_max_height), U32, true, 600, "4000000314", 4000000314, true},
    {"vpx_max_width", "vpx_max_width", M(decoder_param.vpx_max_width), U32, true, 720, "4000000313", 4000000313, true},
    {"vpx_max_height", "vpx_max_height", M(decoder_param.vpx_max_height), U32, true, 600, "4000000314", 4000000314, true},
    {"enable_init_res_fix", "enable_init_res_fix", M(encoder_param.enable_init_res_fix), I32, NO_DEF, "TRUE", 1, true},
    {"enable_kf_switch_fix", "enable_kf_switch_fix", M(encoder_param.enable_kf_switch_fix), I32, NO_DEF, "1", 1, true},
    {"enable_passthrough_frame_dropper", "enable_passthrough_frame_dropper", M(encoder_param.enable_passthrough_frame_dropper), I32, NO_DEF, "TRUE", 1, true},
    {"dyn_vpx_lib_state", "dyn_vpx_lib_state", M(encoder_param.dyn_vpx_lib_state), I32, true, 0, "340", 340, false},
    {"dyn_vpx_lib_state", "dyn_vpx_lib_state", M(decoder_param.dyn_vpx_lib_state), I32, true, 0, "340", 340, false},
    {"vpx_payload_descriptor_t_k_fix", "vpx_payload_descriptor_t_k_fix", M(decoder_param.vpx_payload_descriptor_t_k_fix), I32, NO_DEF, "-322007", -322007, true},
    {"vpx_rfc_keyframe", "vpx_rfc_keyframe", M(decoder_param.vpx_rfc_keyframe), I32, NO_DEF, "323007", 323007, true},
    {"enable_ios_dec_err_fix", "enable_ios_dec_err_fix", M(decoder_param.enable_ios_dec_err_fix), I32, NO_DEF, "1", 1, false},
    {"enable_ios_sei_fix", "enable_ios_sei_fix", M(decoder_param.enable_ios_sei_fix), I32, NO_DEF, "TRUE", 1, true},
    {"enable_h26x_nal_start_code_4bytes", "enable_h26x_nal_start_code_4bytes", M(decoder_param.enable_h26x_nal_start_code_4bytes), I32, NO_DEF, "1", 1, false},
    {"enable_ios_h264_validate_frame", "enable_ios_h264_validate_frame", M(decoder_param.enable_ios_h264_validate_frame), I32, NO_DEF, "TRUE", 1, false},
    {"disable_komedia_logger", "disable_komedia_logger", M(common_param.disable_komedia_logger), I32, true, 1, "0", 0, false},
    {"high_kfi_duration_after_rekey", "high_kfi_duration_after_rekey", M(high_kfi_duration_after_rekey), I32, NO_DEF, "-329007", -329007, false},
    {"ltrp_setting", "ltrp_setting", M(common_param.ltrp_setting), I32, true, 0, "350", 350, false},
    {"enable_vid_frame_logging", "enable_vid_frame_logging", M(encoder_param.enable_vid_frame_logging), I32, NO_DEF, "TRUE", 1, false},
    {"enable_vpx_postproc", "enable_vpx_postproc", M(decoder_param.enable_vpx_postproc), I32, NO_DEF, "1", 1, false},
    {"enable_jb_kf_offset_fix", "enable_jb_kf_offset_fix", M(decoder_param.enable_jb_kf_offset_fix), I32, NO_DEF, "TRUE", 1, true},
    {"enable_fast_ramp_feature", "enable_fast_ramp_feature", M(strm_param.fr.enable_fast_ramp_feature), I32, NO_DEF, "1", 1, false},
    {"enable_fr_basic", "enable_fr_basic", M(strm_param.fr.enable_fr_basic), I32, NO_DEF, "TRUE", 1, true},
    {"enable_fr_bwe_clamp", "enable_fr_bwe_clamp", M(strm_param.fr.enable_fr_bwe_clamp), I32, NO_DEF, "1", 1, true},
    {"fr_rtt_msec_above_min_thr", "fr_rtt_msec_above_min_thr", M(strm_param.fr.fr_rtt_msec_above_min_thr), U32, true, 200, "4000000337", 4000000337, true},
    {"fr_rtt_ema_alpha", "fr_rtt_ema_alpha", M(strm_param.fr.fr_rtt_ema_alpha), F32, true, 0.5, "338.25", 338.25, true},
    {"fr_msec_thr_for_peer_ramp_up", "fr_msec_thr_for_peer_ramp_up", M(strm_param.fr.fr_msec_thr_for_peer_ramp_up), U32, true, 100, "4000000339", 4000000339, true},
    {"fr_msec_thr_coeff_of_rtt_for_peer_ramp_up", "fr_msec_thr_coeff_of_rtt_for_peer_ramp_up", M(strm_param.fr.fr_msec_thr_coeff_of_rtt_for_peer_ramp_up), F32, true, 0.2, "340.25", 340.25, true},
    {"fr_bits_thr_for_peer_ramp_up", "fr_bits_thr_for_peer_ramp_up", M(strm_param.fr.fr_bits_thr_for_peer_ramp_up), U32, true, 30000, "4000000341", 4000000341, true},
    {"fr_use_in_cong_signal_for_out_ramp", "fr_use_in_cong_signal_for_out_ramp", M(strm_param.fr.fr_use_in_cong_signal_for_out_ramp), I32, true, 1, "0", 0, true},
    {"fr_max_action_notification_count", "fr_max_action_notification_count", M(strm_param.fr.fr_max_action_notification_count), U32, true, 10, "4000000343", 4000000343, true},
    {"fr_bwe_clamp_rx_bitrate_multiplier", "fr_bwe_clamp_rx_bitrate_multiplier", M(strm_param.fr.fr_bwe_clamp_rx_bitrate_multiplier), F32, true, 0.8, "344.25", 344.25, true},
    {"fr_bitrate_win_msec", "fr_bitrate_win_msec", M(strm_param.fr.fr_bitrate_win_msec), U32, true, 500, "4000000345", 4000000345, true},
    {"fr_use_packet_loss", "fr_use_packet_loss", M(strm_param.fr.fr_use_packet_loss), I32, NO_DEF, "1", 1, true},
    {"fr_pl_max_out_of_order_distance", "fr_pl_max_out_of_order_distance", M(strm_param.fr.fr_pl_max_out_of_order_distance), U32, true, 15, "4000000347", 4000000347, true},
    {"fr_pl_ratio_window_size_ms", "fr_pl_ratio_window_size_ms", M(strm_param.fr.fr_pl_ratio_window_size_ms), U32, true, 1000, "4000000348", 4000000348, true},
    {"fr_pl_total_thr", "fr_pl_total_thr", M(strm_param.fr.fr_pl_total_thr), U32, true, 2, "4000000349", 4000000349, true},
    {"fr_plr_perc_thr", "fr_plr_perc_thr", M(strm_param.fr.fr_plr_perc_thr), U32, true, 2, "4000000350", 4000000350, true},
    {"fr_use_in_pl_signal_for_out_ramp", "fr_use_in_pl_signal_for_out_ramp", M(strm_param.fr.fr_use_in_pl_signal_for_out_ramp), I32, NO_DEF, "TRUE", 1, true},
    {"fr_skip_ramp_up_pause", "fr_skip_ramp_up_pause", M(strm_param.fr.fr_skip_ramp_up_pause), I32, NO_DEF, "1", 1, true},
    {"fr_use_init_bitrate_for_out_ramp", "fr_use_init_bitrate_for_out_ramp", M(strm_param.fr.fr_use_init_bitrate_for_out_ramp), I32, NO_DEF, "TRUE", 1, true},
    {"fr_use_init_bitrate_for_in_ramp", "fr_use_init_bitrate_for_in_ramp", M(strm_param.fr.fr_use_init_bitrate_for_in_ramp), I32, NO_DEF, "1", 1, true},
    {"fr_min_init_bitrate_bps", "fr_min_init_bitrate_bps", M(strm_param.fr.fr_min_init_bitrate_bps), U32, true, 150000, "4000000355", 4000000355, true},
    {"fr_max_target_bitrate_multiplier", "fr_max_target_bitrate_multiplier", M(strm_param.fr.fr_max_target_bitrate_multiplier), F32, true, 0.85, "356.25", 356.25, true},
    {"use_plr_ema", "use_plr_ema", M(use_plr_ema), I32, NO_DEF, "TRUE", 1, true},
    {"conservative_mode_enabled", "conservative_mode_enabled", M(conservative_mode_enabled), I32, NO_DEF, "1", 1, false},
    {"conservative_mode_bw_thresh_kbps", "conservative_mode_bw_thresh_kbps", M(conservative_mode_bw_thresh_kbps), U32, true, 100, "4000000359", 4000000359, false},
    {"conservative_mode_ceiling_pct", "conservative_mode_ceiling_pct", M(conservative_mode_ceiling_pct), U32, true, 90, "4000000360", 4000000360, false},
    {"conservative_mode_ceiling_ema_alpha", "conservative_mode_ceiling_ema_alpha", M(conservative_mode_ceiling_ema_alpha), F32, true, 0.8, "361.25", 361.25, false},
    {"conservative_mode_ceiling_num_samples", "conservative_mode_ceiling_num_samples", M(conservative_mode_ceiling_num_samples), U32, true, 5, "4000000362", 4000000362, false},
    {"conservative_mode_explore_thresh_pct", "conservative_mode_explore_thresh_pct", M(conservative_mode_explore_thresh_pct), U32, true, 150, "4000000363", 4000000363, false},
    {"conservative_mode_explore_min_wait_t", "conservative_mode_explore_min_wait_t", M(conservative_mode_explore_min_wait_t), U32, true, 2, "4000000364", 4000000364, false},
    {"conservative_mode_explore_max_wait_t", "conservative_mode_explore_max_wait_t", M(conservative_mode_explore_max_wait_t), U32, true, 256, "4000000365", 4000000365, false},
};

#undef M
#undef NO_DEF
#undef NAN_DEF

// Taken from the array, so it follows when a row is added; the number in the static_assert further
// down does not and has to be changed by hand.
const size_t kVidRcKeyCount = std::size(kVidRcKeys);

} // namespace ko_test

namespace {

using ko_test::VoipParamsTest;
using ko_test::RcKey;
using ko_test::F32;
using ko_test::bits_at;
using ko_test::bytes_of;
using ko_test::holds_default;
using ko_test::kNanBits;
using ko_test::object_of;
using ko_test::override_bytes;
using ko_test::quoted;
using ko_test::value_at;

// A reference that keeps the array bound, so range-for and std::size work, and the address of a
// row minus kVidKeys is its index. The texts tell neighbours apart: float rows hold their
// one-based place plus .25, such as 38.25 in the 38th, and uint32 rows hold 4000000000 plus their
// place, except that the two rows of a shared key have the same text. Quarters of this size are
// exact in a float, and numbers above 2147483647 do not fit a signed int.
const RcKey (&kVidKeys)[std::size(ko_test::kVidRcKeys)] = ko_test::kVidRcKeys;
// Counts fields and not distinct keys: vpx_max_width, vpx_max_height and dyn_vpx_lib_state have
// two rows each, one for the encoder and one for the decoder.
constexpr size_t kVidCount = std::size(ko_test::kVidRcKeys);
// Stops the build when a row is added or lost, so this number changes together with the table.
static_assert(kVidCount == 365, "the vid_rc section fills 365 fields");

// Used to write a document with the whole table in it. The pointers lead into the static array, so
// they stay valid and nothing has to be freed.
std::vector<const RcKey *> all_keys() { return ko_test::keys_of(kVidKeys, kVidCount); }

/* The rows a key feeds, in fill order. */
std::vector<size_t> rows_of(const std::string &key)
{
    // Holds indices into kVidKeys: one for an ordinary key, two for a shared one and none for an
    // unknown key. For vpx_max_width the result is 312 and 314, since the encoder's width and
    // height rows come first and the decoder's two follow.
    std::vector<size_t> v;
    for (size_t i = 0; i < kVidCount; ++i)
        if (key == kVidKeys[i].key)
            v.push_back(i);
    return v;
}

// Searches by member path because a path names one row, while keys and last names can repeat:
// max_plr occurs in the poor and good parts of several lqm groups, and vpx_max_width is one key
// for two rows.
const RcKey &row_named(const std::string &path)
{
    for (const RcKey &k : kVidKeys)
        if (path == k.path)
            return k;
    // ADD_FAILURE marks the test as failed but does not leave it, and a returned reference has to
    // refer to some row. After a mistyped path the caller's checks go on with row 0,
    // p->min_fec_ratio, so this message is the one to read first.
    ADD_FAILURE() << "no row " << path;
    return kVidKeys[0];
}

/* Members that no key fills. */
struct Unkeyed
{
    const char *what;
    // The tests copy four bytes from this offset, so an entry must name a member at least that
    // wide.
    size_t offset;
};

// Takes name and offset from the same path, so the name in a failure message is that of the member
// which was read.
#define U(m) {#m, offsetof(vid_rc_params_t, m)}
// bps_ave_time_ms, bps_ignore_time_after_restart_ms and bps_ema_size have keys in the poor_lqm
// part of the three lqm groups but in none of the good_lqm parts. The good_lqm part of the video
// downlink has keys for max_plr and max_plr_ema alone, so its other members stand here too. When
// the filler gains a key for one of these members, its line moves from this list to a row of
// kVidRcKeys, or the two tables contradict each other.
const Unkeyed kUnkeyed[] = {
    U(hold_encode_rate_plr_threshold),
    U(decoder_param.codec_setup_value),
    U(vid_ul_lqm_params.good_lqm.bps_ave_time_ms),
    U(vid_ul_lqm_params.good_lqm.bps_ignore_time_after_restart_ms),
    U(vid_ul_lqm_params.good_lqm.bps_ema_size),
    U(aud_ul_lqm_params.good_lqm.bps_ave_time_ms),
    U(aud_ul_lqm_params.good_lqm.bps_ignore_time_after_restart_ms),
    U(aud_ul_lqm_params.good_lqm.bps_ema_size),
    U(vid_dl_lqm_params.good_lqm.max_rtt_ms),
    U(vid_dl_lqm_params.good_lqm.max_rtt_ema_ms),
    U(vid_dl_lqm_params.good_lqm.min_bps),
    U(vid_dl_lqm_params.good_lqm.bps_ave_time_ms),
    U(vid_dl_lqm_params.good_lqm.bps_ignore_time_after_restart_ms),
    U(vid_dl_lqm_params.good_lqm.bps_ema_size),
    U(vid_dl_lqm_params.good_lqm.min_ave_bps),
};
#undef U

// GoogleTest makes a new fixture object for each TEST_F, so nothing carries over from one test to
// the next. Within a test, however, the block keeps its values and the descriptor table its
// entries from fill to fill, and the loops below restore or clear what their checks depend on.
class VoipParamsVidRcTest : public VoipParamsTest
{
protected:
    void SetUp() override
    {
        // Comes first because pool(), fresh_tables() and log_ are used from the base fixture in
        // the lines that follow.
        VoipParamsTest::SetUp();
        p_.reset(new voip_params_t);
        // A plain struct made by new without an initialiser has no defined content, so the zeros
        // and defaults that the tests start from are the work of this routine. If it fails, the
        // fatal assertion leaves SetUp, and GoogleTest then skips the test body.
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr), PJ_SUCCESS);
        tables_ = fresh_tables();
        entry_.reset(new vid_rc_dyn_entry_t);
        // Gives override_count a defined start. The tests do not repeat this between rules; mode 1
        // has to begin its list anew on each call.
        std::memset(entry_.get(), 0, sizeof(*entry_));
        // Stands last, so that lines logged during the set-up do not count: several tests demand a
        // log without any line.
        log_.clear();
    }

    /* The "vid_rc" object of {"vid_rc":<object>}. */
    const voip_param_node *section(const std::string &object)
    {
        // Takes the object with its braces, for example {"max_fps":"24"}, so the filler gets its
        // node through the same lookup by section name that a complete document goes through.
        return voip_param_deserializer_section(doc("{\"vid_rc\":" + object + "}"), "vid_rc");
    }

    // Refers into p_ and is no copy: tests keep references to parts of the block and see the
    // result of each later fill through them.
    vid_rc_params_t &block() { return p_->rate_control.video.def; }

    /* Mode 0 of the record's block, with the descriptor tables. */
    void fill_block(const std::string &object)
    {
        // The null entry goes with mode 0: values go into the block, and descriptors go behind
        // those already in tables_. A test with many fills therefore runs the table full, which
        // must not disturb the values. A field with a default is written on each call and a field
        // without one when its key converts, so the result also depends on what the block held
        // before.
        fill_in_vid_rc(0, section(object), &block(), tables_.get(), nullptr);
    }

    /* Mode 1 of entry_ from one rule element, against tables_. */
    void fill_rule(const std::string &object)
    {
        // The block is null because mode 1 records values in entry_ and leaves the record alone.
        // An override refers to its field by an index in registration order, so call describe()
        // once before the first rule of a test. Each call replaces the list that the previous rule
        // left in entry_.
        fill_in_vid_rc(1, section(object), nullptr, tables_.get(), entry_.get());
    }

    /* Byte copies, padding included, for memcmp. */
    vid_rc_params_t snapshot()
    {
        // Tests take this copy after a fill from {}, so it holds the defaults, and in fields
        // without a default the bytes left by the set-up.
        vid_rc_params_t copy;
        std::memcpy(&copy, &block(), sizeof(copy));
        return copy;
    }
    // Loops call this before each fill. Filling from {} instead would not do, since fields without
    // a default keep the value of the turn before.
    void restore(const vid_rc_params_t &copy) { std::memcpy(&block(), &copy, sizeof(copy)); }

    // Registers descriptors and fills nothing: the empty node has no keys, and with a null block
    // there is nowhere to write. On the new table from SetUp it puts row i of kVidKeys into slot
    // i, which lets the rule tests compare an override's index with a row's position. A second
    // call would add a second set behind the first.
    void describe()
    {
        fill_in_vid_rc(0, voip_param_empty_node(), nullptr, tables_.get(), nullptr);
    }

    std::unique_ptr<voip_params_t> p_;
    // Added to by each mode 0 fill that is given it, and not emptied between the fills of one
    // test.
    std::unique_ptr<voip_param_desc_tables_t> tables_;
    // Holds the result of the latest fill_rule() call.
    std::unique_ptr<vid_rc_dyn_entry_t> entry_;
};

/* ---- block ------------------------------------------------------------- */

/* Each key alone changes its own members and nothing else in the block:
 * catches a key read into a neighbour, or a row reading someone else's
 * key. */
TEST_F(VoipParamsVidRcTest, EachKeyAloneChangesOnlyItsMembers)
{
    // Brings the block to the state that the one-key fills below share, so that afterwards the
    // members of the key are the one permitted difference.
    fill_block("{}");
    const vid_rc_params_t baseline = snapshot();
    std::set<std::string> done;
    for (const RcKey &k : kVidKeys) {
        // A shared key is sent once. The turn of its first row already checks both members through
        // rows_of(), and its second row has the same text and expected value, so it would repeat
        // the work.
        if (!done.insert(k.key).second)
            continue;
        SCOPED_TRACE(k.key);
        // npsi_enabled, for example, has no default: once its turn has set it to 1, later fills
        // would leave it at 1 and the comparison with the baseline would fail for the keys that
        // follow.
        restore(baseline);
        // The document holds this one key with the text from its row, so all other fields go
        // through the filler's path for a missing key.
        fill_block(object_of({&k}));
        vid_rc_params_t want;
        // The expected block is the baseline with the expected bytes patched in. One comparison
        // then covers both halves of the claim: the members of the key changed as they should, and
        // nothing else moved.
        std::memcpy(&want, &baseline, sizeof(want));
        for (size_t i : rows_of(k.key)) {
            // Encodes the expected number at the width of the row: one byte for vpx_temporal_mode
            // and monochrome_ratio, four for the others. The size of the vector is the length of
            // the patch, so a write wider than the field shows up as a difference in its
            // neighbour.
            std::vector<pj_uint8_t> b = bytes_of(kVidKeys[i], k.expected);
            std::memcpy(reinterpret_cast<char *>(&want) + kVidKeys[i].offset, b.data(),
                        b.size());
        }
        // Bytes are compared and not members: the NaN defaults are unequal to themselves as
        // numbers, but their bits match. Members that have no row are covered by this as well.
        EXPECT_EQ(std::memcmp(&want, &block(), sizeof(want)), 0);
    }
}

/* Members no key fills stay zero from the defaults routine on. */
TEST_F(VoipParamsVidRcTest, DefaultsRoutineLeavesUnkeyedMembersZero)
{
    for (const Unkeyed &u : kUnkeyed) {
        // Four raw bytes do for a signed, an unsigned or a float member alike, since zero is
        // stored the same way in each. The block is read as SetUp left it, with no fill by the
        // test, and no later fill would correct a wrong value here.
        pj_int32_t v;
        std::memcpy(&v, reinterpret_cast<const char *>(&block()) + u.offset, 4);
        EXPECT_EQ(v, 0) << u.what;
    }
}

/* Without a "vid_rc" object every defaulted field gets its default over
 * whatever it held; the others keep their bytes. */
TEST_F(VoipParamsVidRcTest, MissingSectionWritesDefaultsOnly)
{
    // The pattern is neither zero nor a default in the table, so a field that was written and one
    // that was left alone cannot be confused. On a zeroed block, a filler that wrongly cleared the
    // fields without a default would go unnoticed.
    std::memset(&block(), 0x5A, sizeof(block()));
    // The lookup is for a section that the document lacks, and its result is passed on unchecked.
    // The filler has to take whatever the lookup gives in that case and treat it as a section
    // without keys.
    fill_in_vid_rc(0, voip_param_deserializer_section(doc("{}"), "vid_rc"), &block(),
                   tables_.get(), nullptr);
    for (const RcKey &k : kVidKeys) {
        SCOPED_TRACE(k.path);
        // A default is checked by holds_default(), the rest by raw bits at the width of the field.
        // A one-byte field shows 0x5A and a four-byte field 0x5A5A5A5A, which reads the same in
        // either byte order.
        if (k.has_default)
            EXPECT_TRUE(holds_default(&block(), k));
        else
            EXPECT_EQ(bits_at(&block(), k), k.width == 1 ? 0x5Au : 0x5A5A5A5Au);
    }
    // A missing section is an ordinary case, so there must be neither a conversion message nor one
    // about ranges.
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(VoipParamsVidRcTest, UnkeyedMembersStayZeroForAnyDocument)
{
    // object_of() gives a complete object, so inserting at size() - 1 puts the extra pairs before
    // the closing brace; this is also why the inserted text begins with a comma.
    std::string json = object_of(all_keys());
    /* Keys that look as if they could reach the unkeyed members. */
    json.insert(json.size() - 1, R"(,"vid_dl_good_lqm_min_bps":"7","vid_ul_good_bps_ema_size":"7",)"
                                 R"("hold_encode_rate_plr_threshold":"7","codec_setup_value":"7")");
    // The extra keys follow the spelling of real ones: vid_dl_good_lqm_min_bps is formed like
    // vid_ul_good_lqm_min_bps, which does have a row. They all carry 7, so a key that reached its
    // member would break the check for zero.
    fill_block(json);
    for (const Unkeyed &u : kUnkeyed) {
        pj_int32_t v;
        std::memcpy(&v, reinterpret_cast<const char *>(&block()) + u.offset, 4);
        EXPECT_EQ(v, 0) << u.what;
    }
    // The unkeyed members must be missing from the descriptors too. An override names its field
    // through an index in registration order, so a descriptor with one of these offsets would make
    // the member a possible target for rules, although the fill itself leaves it alone.
    for (pj_uint64_t i = 0; i < tables_->vid_rc_count; ++i)
        for (const Unkeyed &u : kUnkeyed)
            EXPECT_NE(tables_->vid_rc[i].offset, (pj_int32_t)u.offset) << u.what;
}

// One text and its effect on one member. The member is given by path because the key often has
// another name: rc_policy fills p->video_rc_policy, and pld_rtt_ratio fills a member two structs
// down.
struct ConversionCase
{
    const char *key;
    // The test puts this between quotes, numbers included, so the converters decide which forms
    // count as a number: 0x3 gives 3, -0x4 gives -4, 1.5e0 gives 1.5, and 101b is read as binary
    // and gives 5.
    const char *text;
    const char *path;       /* the member checked */
    // Compared exactly, as a double. A float member with the default 0.1 holds the nearest float
    // and not the nearest double, so its rows say 0.1f; 0.375 and 1.5 are the same in both.
    // Integer rows show the width of the member: -1 in a uint32 gives 4294967295, and 300 in an
    // int8 gives 300 - 256 = 44, both without a log line.
    double expected;
    // Silence does not mean that the text was good. A bad text for the enumerated fec_mode keeps 2
    // and says nothing, and "yes" for a boolean leaves 0 and says nothing, while a boolean given
    // as 2 becomes 1 and is reported.
    const char *log;        /* a line that must appear, or nullptr: none */
};

/* What a text does to a member of each converter, failures included; a
 * failure keeps the member at its default (or 0 without one). */
const ConversionCase kConversions[] = {
    /* float */
    {"min_fec_ratio", "", "p->min_fec_ratio", 0.1f, nullptr},
    {"min_fec_ratio", "abc", "p->min_fec_ratio", 0.1f,
     "Parameter p->min_fec_ratio conversion fails"},
    {"min_fec_ratio", "0.375", "p->min_fec_ratio", 0.375, nullptr},
    /* enum32 fails quietly */
    {"fec_mode", "x", "p->fec_mode", 2, nullptr},
    {"rc_policy", "0x3", "p->video_rc_policy", 3, nullptr},
    /* bool32 */
    {"enable_limit_bw_with_ceiling", "True", "p->enable_limit_bw_with_ceiling", 1, nullptr},
    {"enable_limit_bw_with_ceiling", "2", "p->enable_limit_bw_with_ceiling", 1,
     "Parameter p->enable_limit_bw_with_ceiling is converted as boolean but the value 2 is "
     "not 0 or 1"},
    {"enable_limit_bw_with_ceiling", "yes", "p->enable_limit_bw_with_ceiling", 0, nullptr},
    {"equalize_packet_sizes", "FALSE", "p->encoder_param.equalize_packet_sizes", 0, nullptr},
    /* int32, uint32, int8: the descriptor name in the message */
    {"vpx_cpu", "fast", "p->encoder_param.vpx_cpu", -6,
     "Parameter p->encoder_param.vpx_cpu conversion fails"},
    {"vpx_cpu", "-0x4", "p->encoder_param.vpx_cpu", -4, nullptr},
    {"fr_min_init_bitrate_bps", "200000", "p->strm_param.fr.fr_min_init_bitrate_bps", 200000,
     nullptr},
    {"fr_min_init_bitrate_bps", "-1", "p->strm_param.fr.fr_min_init_bitrate_bps",
     4294967295.0, nullptr},
    {"fr_min_init_bitrate_bps", "slow", "p->strm_param.fr.fr_min_init_bitrate_bps", 150000,
     "Parameter p->strm_param.fr.fr_min_init_bitrate_bps conversion fails"},
    {"monochrome_mode_ratio", "z", "p->monochrome_ratio", 0,
     "Parameter p->monochrome_ratio conversion fails"},
    {"monochrome_mode_ratio", "300", "p->monochrome_ratio", 44, nullptr},
    {"vpx_temporal_mode", "101b", "p->encoder_param.vpx_temporal_mode", 5, nullptr},
    {"pld_rtt_ratio", "1.5e0", "p->plrh_config.pl_det_config.rtt_ratio_rexmt", 1.5, nullptr},
    /* codec type and codec impl, without regard to case */
    {"codec_type", "H.264", "p->codec_type", 1, nullptr},
    {"codec_type", "avc", "p->codec_type", 1, nullptr},
    {"codec_type", "2", "p->codec_type", 2, nullptr},
    {"codec_type", "hevc", "p->codec_type", 8, nullptr},
    {"codec_type", "VP10", "p->codec_type", 0, "Can't convert to codec type from p->codec_type"},
    {"codec_impl", "sw", "p->codec_impl", 1, nullptr},
    {"codec_impl", "4", "p->codec_impl", 4, nullptr},
    {"codec_impl", "GPU", "p->codec_impl", 0, "Can't convert to codec impl from p->codec_impl"},
    /* the quiet NaN gives way to a value */
    {"vpx_roi_delta_qp", "-0.5", "p->encoder_param.vpx_roi_delta_qp", -0.5, nullptr},
};

// The codec fields have name tables of their own: avc and H.264 both give 1 and hevc gives 8, but
// plain numbers are taken as well. The unknown names VP10 and GPU leave 0 and are reported in
// another wording than a failed number.
TEST_F(VoipParamsVidRcTest, ConvertersByType)
{
    fill_block("{}");
    const vid_rc_params_t baseline = snapshot();
    for (const ConversionCase &c : kConversions) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        // The order of the rows would matter without this. enable_limit_bw_with_ceiling has no
        // default, and its "yes" row comes after two rows that set it to 1, so a value left over
        // from them could stand where 0 is expected.
        restore(baseline);
        log_.clear();
        fill_block("{" + quoted(c.key) + ":" + quoted(c.text) + "}");
        // row_named() finds the row for the path, and value_at() uses it to read the field with
        // the right offset and type, so signed, unsigned, one-byte and float members can share
        // this line.
        EXPECT_EQ(value_at(&block(), row_named(c.path)), c.expected);
        if (c.log) {
            // Both checks are needed: the first finds the wording, the second rules out a further
            // message about this key or another field. The exact counts work because the log was
            // cleared for this row.
            EXPECT_EQ(log_.count(c.log), 1u);
            EXPECT_EQ(log_.lines().size(), 1u);
        } else {
            EXPECT_TRUE(log_.lines().empty());
        }
    }
}

TEST_F(VoipParamsVidRcTest, OmittedDeltasKeepTheQuietNan)
{
    // The text nope is no number, and the two qp fields get no key at all; either way the field
    // has to end as NaN, so that a failed conversion cannot be mistaken for a delta of 0.
    fill_block(R"({"vpx_roi_delta_lf":"","vpx_bg_delta_lf":"nope"})");
    // Bits are compared because NaN == NaN is false, so a comparison by value would fail on the
    // right result. It also asks for one exact pattern, so a NaN with other bits does not pass.
    for (const char *path :
         {"p->encoder_param.vpx_roi_delta_lf", "p->encoder_param.vpx_bg_delta_lf",
          "p->encoder_param.vpx_roi_delta_qp", "p->encoder_param.vpx_bg_delta_qp"})
        EXPECT_EQ(bits_at(&block(), row_named(path)), kNanBits) << path;
}

/* One key, two fields; two fields of one name, two keys. */
TEST_F(VoipParamsVidRcTest, SharedAndSplitCodecKeys)
{
    // References into the block, which the fills change in place, so each group of checks below
    // reads the result of the fill just before it.
    const vid_encoder_params_t &enc = block().encoder_param;
    const vid_decoder_params_t &dec = block().decoder_param;
    // Nothing has been filled by this test yet: the defaults routine has already written 720 for
    // both widths and 60000 for the decoder's validity, the same numbers as in the rows of the
    // table.
    EXPECT_EQ(enc.vpx_max_width, 720u);
    EXPECT_EQ(dec.vpx_max_width, 720u);
    EXPECT_EQ(dec.max_ltr_validity_ms, 60000u);

    // The width, height and library state keys feed an encoder and a decoder field each, so a
    // document cannot give the two sides different values. max_ltr_validity_ms is the opposite
    // case: both structs have a member of that name, but the plain key belongs to the decoder, and
    // the encoder's member has the key enc_max_ltr_validity_ms.
    fill_block(R"({"vpx_max_width":"640","vpx_max_height":"360","dyn_vpx_lib_state":"2",)"
               R"("max_ltr_validity_ms":"5000"})");
    EXPECT_EQ(enc.vpx_max_width, 640u);
    EXPECT_EQ(dec.vpx_max_width, 640u);
    EXPECT_EQ(enc.vpx_max_height, 360u);
    EXPECT_EQ(dec.vpx_max_height, 360u);
    EXPECT_EQ(enc.dyn_vpx_lib_state, 2);
    EXPECT_EQ(dec.dyn_vpx_lib_state, 2);
    EXPECT_EQ(dec.max_ltr_validity_ms, 5000u);
    // The plain key must pass the encoder by, which stays at its default of 0 while the decoder
    // has gone to 5000.
    EXPECT_EQ(enc.max_ltr_validity_ms, 0u);

    // Now the encoder's key stands alone. The decoder goes from 5000 back to 60000, because a
    // field with a default is written again when its key is missing and does not keep the value of
    // the earlier fill.
    fill_block(R"({"enc_max_ltr_validity_ms":"700"})");
    EXPECT_EQ(enc.max_ltr_validity_ms, 700u);
    EXPECT_EQ(dec.max_ltr_validity_ms, 60000u);
}

TEST_F(VoipParamsVidRcTest, GoodStateThresholdsOnlyWhereKeyed)
{
    // One threshold goes to 64000. Members of the same name in the poor_lqm part and in the audio
    // uplink group have keys of their own, so they must stay at their default of -1.
    fill_block(R"({"vid_ul_good_lqm_min_bps":"64000"})");
    const lqm_params_t &ul = block().vid_ul_lqm_params;
    EXPECT_EQ(ul.good_lqm.min_bps, 64000);
    EXPECT_EQ(ul.poor_lqm.min_bps, -1);
    EXPECT_EQ(block().aud_ul_lqm_params.good_lqm.min_bps, -1);
    // The poor_lqm member has a row with the default 30000, while the good_lqm member of the same
    // name has no key and stays at the zero it got from the defaults routine.
    EXPECT_EQ(ul.good_lqm.bps_ave_time_ms, 0u);
    EXPECT_EQ(ul.poor_lqm.bps_ave_time_ms, 30000u);
    /* The odd uplink-video sample key. */
    fill_block(R"({"vid_uld_min_lqm_samples":"9","vid_ul_min_lqm_samples":"4"})");
    // The reference ul shows the block after the second fill. The filler knows the spelling with
    // uld, so 9 arrives and the regular-looking key with 4 is ignored. Changing the spelling in
    // the filler would cut off documents that use the existing key.
    EXPECT_EQ(ul.min_lqm_samples, 9);
}

/* The fill's checks are of its table; a whole-record fill without a
 * descriptor table fills the block the same. */
TEST_F(VoipParamsVidRcTest, FillWithoutTablesOrWithFullTable)
{
    // Without a table there is nowhere to register, yet the values must still arrive. Mode 0 can
    // thus fill a block on its own, whereas the rule tests need a described table.
    fill_in_vid_rc(0, section(R"({"max_fps":"24"})"), &block(), nullptr, nullptr);
    EXPECT_EQ(block().max_fps, 24);

    // Sets by hand the state that many fills into one table lead to. No slot is left, so each
    // registration has to be turned away before it writes, and the count must stay exactly at the
    // capacity. Both keys still reach the block: max_fps goes from 24 to 15, and max_bwe gets
    // 900000 in place of its default 1500000.
    tables_->vid_rc_count = VOIP_PARAM_DESC_VID_RC_CAP;
    fill_block(R"({"max_fps":"15","maxbwe":"900000"})");
    EXPECT_EQ(tables_->vid_rc_count, (pj_uint64_t)VOIP_PARAM_DESC_VID_RC_CAP);
    EXPECT_EQ(block().max_fps, 15);
    EXPECT_EQ(block().max_bwe, 900000);
}

/* ---- descriptors ------------------------------------------------------- */

/* The last descriptors still fit when the table is nearly full; the one
 * beyond the capacity is dropped and the fill goes on. */
TEST_F(VoipParamsVidRcTest, RegistrationStopsAtCapacity)
{
    // Leaves two slots for 365 registrations. Rows 0 and 1, min_fec_ratio and max_fec_ratio, take
    // them, and the count then stops at the capacity and does not go on counting what was turned
    // away.
    tables_->vid_rc_count = VOIP_PARAM_DESC_VID_RC_CAP - 2;
    fill_block(R"({"min_fec_ratio":"0.5","conservative_mode_explore_max_wait_t":"9"})");
    EXPECT_EQ(tables_->vid_rc_count, (pj_uint64_t)VOIP_PARAM_DESC_VID_RC_CAP);
    // Registration goes on from vid_rc_count, so the first row of the fill lands in slot CAP - 2
    // and not in slot 0.
    EXPECT_EQ(tables_->vid_rc[VOIP_PARAM_DESC_VID_RC_CAP - 2].offset,
              (pj_int32_t)kVidKeys[0].offset);
    EXPECT_EQ(tables_->vid_rc[VOIP_PARAM_DESC_VID_RC_CAP - 1].offset,
              (pj_int32_t)kVidKeys[1].offset);
    // This is the last row of the table, index 364, reached long after the slots ran out. Its
    // value shows that a full descriptor table ends neither the loop over the fields nor the
    // writing of values.
    EXPECT_EQ(block().conservative_mode_explore_max_wait_t, 9u);
}

/* ---- rule overrides ---------------------------------------------------- */

struct RuleCase
{
    const char *what;
    const char *rule;
    // An empty list means that the rule records nothing although its keys are known. Whether a
    // field can be overridden is the last column of its row in kVidRcKeys: true for max_fps, false
    // for scale_filter_mode and enable_vp9.
    std::vector<const char *> overridden;   /* paths, in order */
};

// Members of a family can differ in whether they accept overrides, so the cases spell it out: of
// the nine keys in the npsi case three are recorded, and start_all_ltrp comes before
// rx_br_max_throttled_kbps although the rule names it later. A text that does not convert takes no
// slot: in the failed conversions case three keys drop out, and sender_inc_ratio is the one entry,
// in slot 0.
const RuleCase kRuleCases[] = {
    {"not overridable", R"({"scale_filter_mode":"1","max_fps":"30"})", {"p->max_fps"}},
    {"codec switches", R"({"enable_vp9":"1","enable_h265_enc":"1"})", {}},
    {"npsi family",
     R"({"npsi_enabled":"1","max_npsi_timer_ms":"9","npsi_rstltrpsize":"1",)"
     R"("enable_verbose_pkt_logs":"1","prevent_rr_sr_on_rpsi":"1",)"
     R"("enable_kf_offset_in_jb_fix":"1","enable_rx_br_throtlling":"1",)"
     R"("rx_br_max_throttled_kbps":"64","start_all_ltrp":"1"})",
     {"p->strm_param.enable_rx_br_throtlling", "p->strm_param.start_all_ltrp",
      "p->strm_param.rx_br_max_throttled_kbps"}},
    {"one key, two fields", R"({"vpx_max_width":"640","dyn_vpx_lib_state":"1"})",
     {"p->encoder_param.vpx_max_width", "p->decoder_param.vpx_max_width"}},
    {"fill order, not document order",
     R"({"init_bitrate":"300000","min_fec_ratio":"0.5","fr_rtt_ema_alpha":"0.25"})",
     {"p->min_fec_ratio", "p->init_bitrate", "p->strm_param.fr.fr_rtt_ema_alpha"}},
    {"failed conversions record nothing",
     R"({"max_fps":"fast","fec_mode":"x","codec_type":"VP10","sender_inc_ratio":"12"})",
     {"p->sender_side_rate_increase_factor"}},
    {"fast ramp switch is not overridable",
     R"({"enable_fast_ramp_feature":"1","enable_fr_basic":"1"})",
     {"p->strm_param.fr.enable_fr_basic"}},
};

TEST_F(VoipParamsVidRcTest, RuleCases)
{
    // Once is enough for all cases, as reading a rule uses the registered fields and does not use
    // them up.
    describe();
    for (const RuleCase &c : kRuleCases) {
        SCOPED_TRACE(c.what);
        // entry_ is not zeroed between cases. The codec switches case expects no overrides right
        // after a case that left one, so the filler has to reset override_count itself at the
        // start of each rule.
        fill_rule(c.rule);
        // Ends the test on a wrong count, because the loop below reads as many slots as are
        // expected and could otherwise reach some that this rule did not fill.
        ASSERT_EQ(entry_->override_count, c.overridden.size());
        for (size_t n = 0; n < c.overridden.size(); ++n) {
            const RcKey &k = row_named(c.overridden[n]);
            // row_named() returns a reference into the array, so the pointer difference is the
            // row's index: 28 for p->max_fps. In the fill order case the document begins with
            // init_bitrate, yet the indices recorded are 0, 87 and 337, in that order.
            EXPECT_EQ(entry_->overrides[n].index, (size_t)(&k - kVidKeys)) << c.overridden[n];
            // An override keeps its value as raw bytes, so the width has to be stored with it to
            // tell how many of them count.
            EXPECT_EQ(entry_->overrides[n].width, k.width);
        }
    }
}

/* "-1" converts, so it is recorded, but its bytes are the unset marker:
 * the rate control will skip it. */
TEST_F(VoipParamsVidRcTest, MinusOneIsRecordedAsUnset)
{
    describe();
    fill_rule(R"({"max_fps":"-1"})");
    ASSERT_EQ(entry_->override_count, 1);
    // As an int32, -1 is four bytes of 0xFF. The marker takes that one value away from rules,
    // whatever the type of the field: for a uint32 the same bytes are 4294967295, which a block
    // fill does store.
    EXPECT_TRUE(is_voip_param_unset(entry_->overrides[0].value, entry_->overrides[0].width));
}

/* The sixteen kept are the first dyn-capable fields in fill order, not the
 * first keys of the document. */
TEST_F(VoipParamsVidRcTest, SixteenOverridesKeptInFillOrder)
{
    describe();
    // Collects the rows that accept overrides and whose key feeds a single field. A shared key
    // such as vpx_max_width records two overrides; it would shift the slots behind it and break
    // the match between slot n and twenty[n].
    std::vector<const RcKey *> dyn;
    for (const RcKey &k : kVidKeys)
        if (k.dyn && rows_of(k.key).size() == 1)
            dyn.push_back(&k);
    // The picks below go up to dyn[38], so the size is checked before the indexing.
    ASSERT_GE(dyn.size(), 40u);
    /* Twenty keys, written last first and spread over the order. */
    std::vector<const RcKey *> twenty;
    // Takes the places 0, 2, 4 and so on up to 38. The gaps matter: a filler that also recorded
    // fields without a key in the document would put one of the skipped rows into a slot. The
    // first picks are rows 0, 2, 5, 7 and 10 of the table.
    for (size_t i = 0; i < 20; ++i)
        twenty.push_back(dyn[i * 2]);
    // The document names the keys from last to first. If the slots followed the document, slot 0
    // would hold twenty[19] and not twenty[0].
    std::vector<const RcKey *> reversed(twenty.rbegin(), twenty.rend());
    fill_rule(object_of(reversed));
    // Twenty texts convert and sixteen fit, so twenty[16] to twenty[19] are lost, although they
    // are the first four keys of the document. In a long rule it is the position in the table that
    // decides what survives.
    ASSERT_EQ(entry_->override_count, VOIP_PARAM_MAX_OVERRIDES);
    for (int n = 0; n < VOIP_PARAM_MAX_OVERRIDES; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(entry_->overrides[n].index, (size_t)(twenty[n] - kVidKeys));
        // The index alone could be right while the value came from another key, so the stored
        // bytes are compared with the expected number encoded at the width of the row.
        EXPECT_EQ(override_bytes(entry_->overrides[n]),
                  bytes_of(*twenty[n], twenty[n]->expected));
    }

    // The same entry is filled again, now with the whole table in the document. The list must be
    // rebuilt from slot 0, since the first rule left other rows in it: its slot 1 held row 2,
    // while here it must hold row 1.
    fill_rule(object_of(all_keys()));
    ASSERT_EQ(entry_->override_count, VOIP_PARAM_MAX_OVERRIDES);
    size_t n = 0;
    for (size_t i = 0; i < kVidCount && n < VOIP_PARAM_MAX_OVERRIDES; ++i) {
        // Counts rows that accept overrides until sixteen are found: 0 to 2, 4 to 8 and 10 to 17.
        // Rows 3 and 9, fec_quick_send and min_time_ms_bw_audio_br_calls, do not accept them and
        // must not use up a slot, even though the document has a good text for each.
        if (kVidKeys[i].dyn) {
            EXPECT_EQ(entry_->overrides[n].index, i);
            ++n;
        }
    }
    // Overrides beyond the limit are dropped without a message, so the log gives no hint that a
    // rule was too long. The log was last cleared in SetUp, so this covers the registration and
    // both rules.
    EXPECT_TRUE(log_.lines().empty());
}

/* ---- through the whole fill -------------------------------------------- */

} // namespace
