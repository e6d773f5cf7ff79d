/* Video rate-control filler: the "vid_rc" block, and the overrides of the
 * "vid_rc_dyn" rules.
 *
 * Mode 0 fills the record's block and registers its descriptors into the
 * vid_rc table; any other mode reads one rule element into a zeroed
 * scratch block and turns every dyn-capable key that converted into an
 * override of the rule's entry, naming the member by its vid_rc
 * descriptor index.
 *
 * The rows below stand in the block's declaration order, each with its
 * fill position. The fill runs in position order, which fixes the vid_rc
 * table's order: rules recorded by one fill name members by the indexes
 * registered by another, so the positions must never drift. The table is
 * checked while compiling: every position exactly once, rows in layout
 * order, every row's kind matching its member's type. All keys are read
 * from the one flat object, whatever the member's nesting. */
#include <pjmedia/params/ko_voip_param_fillers.h>
#include "ko_voip_param_rows.h"
#include <pjmedia/params/ko_voip_param_convert.h>

#include <pj/string.h>

#include <array>
#include <stddef.h>

namespace {

// Pairs a row with its place in the fill. Keeping the number apart from the row lets the table
// below follow the header, where a missing member is easy to spot, while the fill follows an order
// that must stay the same when the struct is rearranged.
struct vid_rc_row
{
    // Positions start at 1 and become array index pos - 1 in order_by_position. Existing numbers
    // must not be reused or shifted, since recorded rules depend on the resulting descriptor
    // order. A new member therefore takes the next number after the highest, while its row goes
    // where the header declares the member.
    int pos;                /* fill position, 1-based */
    voip_param_row_t row;
};

/* Quiet NaN: the region-of-interest deltas mean "no delta" until set. */
constexpr voip_param_row_default DEFAULT_NAN = voip_param_default_bits(0xFFC00000u);

/* Codec names go through their own converters into an int32 member. */
pj_bool_t to_codec_type(void *member, const voip_param_node *node, const char *path)
{
    // A row's converter takes an untyped member pointer, so this adapter restores the type. The
    // cast holds because ROW_CODEC fixes the kind to INT32; using the converter on a narrower
    // member would write past it. The result is passed on unchanged, so a name that does not
    // convert is reported as such to the fill.
    return voip_param_to_codec_type((pj_int32_t *)member, node, path);
}

// The counterpart for codec_impl, with the same demand for a 32-bit member. It is kept apart from
// to_codec_type because each calls a different converter.
pj_bool_t to_codec_impl(void *member, const voip_param_node *node, const char *path)
{
    return voip_param_to_codec_impl((pj_int32_t *)member, node, path);
}

/* The key is the last component of the path unless a row names it. */
#define ROW_ANY(pos, kind, m, key, dyn, def)                                   \
    vid_rc_row{pos, VOIP_PARAM_ROW(vid_rc_params_t, kind, m, "p->" #m, key, dyn, def)}
// The plain form: no key of its own and no default. ROW(269, BOOL32, common_param.enable_ltr_pool,
// 0) gives the descriptor "p->common_param.enable_ltr_pool" and is read from "enable_ltr_pool".
// The last argument says whether a rule may override the member, here not. Two members with the
// same last component share one key in this form, as all keys come from one flat object.
#define ROW(pos, kind, m, dyn) ROW_ANY(pos, kind, m, nullptr, dyn, VOIP_PARAM_NO_DEFAULT)
// For members whose key differs from the last path component. That is sometimes just a shorter
// wire name, such as "rc_policy" for video_rc_policy. Descriptors still use the member path, so
// changing a key here affects what is read but not how the member is named in the descriptor.
#define ROW_KEY(pos, kind, m, key, dyn)                                        \
    ROW_ANY(pos, kind, m, key, dyn, VOIP_PARAM_NO_DEFAULT)
// The last two arguments are easy to swap: first whether a rule may override the member, then the
// default. ROW_DEF(30, INT32, key_frame_interval, 1, 2) means overridable with a default of 2. A
// shared key also works here: vpx_max_width in encoder_param and in decoder_param, positions 313
// and 315, are both read from "vpx_max_width", and each falls back to its own default of 720.
#define ROW_DEF(pos, kind, m, dyn, def)                                        \
    ROW_ANY(pos, kind, m, nullptr, dyn, voip_param_default(def))
#define ROW_KEY_DEF(pos, kind, m, key, dyn, def)                               \
    ROW_ANY(pos, kind, m, key, dyn, voip_param_default(def))
// Fixes the kind to FLOAT, the only one here that can hold the NaN pattern. Zero would not do as
// the unset mark because it is a valid delta. Code reading these members must test with an isnan
// check, since a NaN compares unequal even to itself.
#define ROW_NAN(pos, m, dyn) ROW_ANY(pos, FLOAT, m, nullptr, dyn, DEFAULT_NAN)
// Takes the default ready-made, unlike ROW_DEF, which wraps it: codec_type passes
// VOIP_PARAM_NO_DEFAULT and codec_impl passes voip_param_default(0). The converter given last
// handles the value in place of the one that INT32 would imply, so the key can hold a codec name
// while the member stays an integer.
#define ROW_CODEC(pos, m, dyn, def, conv)                                      \
    vid_rc_row{pos, VOIP_PARAM_ROW_CONV(vid_rc_params_t, INT32, m, "p->" #m, nullptr, \
                                        dyn, def, conv)}

/* In declaration order; the first number is the fill position. */
constexpr vid_rc_row vid_rc_layout_rows[] = {

    /* bitrate, sender-side rate control, resolution and FEC */
    ROW_DEF(173, INT32, min_target_bitrate, 1, 25000),
    ROW_DEF(174, INT32, max_target_bitrate, 1, 1000000),
    ROW_KEY_DEF(23, INT32, min_bwe, "minbwe", 1, 100000),
    ROW_KEY_DEF(24, INT32, max_bwe, "maxbwe", 1, 1500000),
    ROW_DEF(8, INT32, audio_reserve_bps, 1, 10000),
    ROW_KEY(9, BOOL32, use_audio_module_br_est, "use_audio_module_br", 1),
    ROW_DEF(10, UINT32, min_time_ms_bw_audio_br_calls, 0, 500),
    ROW_KEY(11, ENUM32, pkt_loss_mode, "packet_loss_mode", 1),
    ROW(13, INT32, pkt_loss_threshold_in_packets, 1),
    ROW(12, INT32, pkt_loss_threshold_in_milliseconds, 1),
    ROW_KEY_DEF(14, INT32, sender_side_rc_low_pkt_loss, "sender_loss_low", 1, 2),
    ROW_KEY_DEF(15, INT32, sender_side_rc_high_pkt_loss, "sender_loss_high", 1, 10),
    ROW(16, UINT32, sender_side_rc_min_adjustment_interval_ms, 1),
    ROW(17, UINT32, sender_side_rc_min_rd_adjustment_interval_ms, 1),
    ROW_KEY(18, BOOL32, rd_interval_only_plr_rtt, "rd_int_only_plr_rtt", 1),
    ROW(19, BOOL32, no_process_ignored_rd, 1),
    ROW_KEY_DEF(20, INT32, sender_side_rate_increase_factor, "sender_inc_ratio", 1, 10),
    ROW_KEY_DEF(21, INT32, sender_side_rate_increase_factor_fr, "sender_inc_ratio_fr", 1, 10),
    ROW_KEY_DEF(22, INT32, sender_side_rate_decrease_factor, "sender_dec_ratio", 1, 50),
    ROW(122, INT32, min_decrease_factor_on_congestion, 1),
    ROW_DEF(123, INT32, max_decrease_factor_on_congestion, 1, 50),
    ROW_KEY_DEF(25, ENUM32, video_rc_policy, "rc_policy", 1, 5),
    ROW(27, INT32, max_capture_width, 1),
    ROW_DEF(28, INT32, max_encode_width, 1, 320),
    ROW_DEF(26, INT32, max_encode_height, 1, 720),
    ROW(29, INT32, max_fps, 1),
    ROW_DEF(30, INT32, key_frame_interval, 1, 2),
    ROW_DEF(31, ENUM32, codec_rc_mode, 1, 0),
    ROW_KEY_DEF(34, INT32, encode_fmt_wait_ms, "encode_fmt_change_wait", 1, 5000),
    ROW_DEF(32, INT32, low_data_usage_bitrate, 1, 300000),
    ROW(33, INT32, max_key_frame_mode_bitrate, 1),
    ROW_DEF(1, FLOAT, min_fec_ratio, 1, 0.1),
    ROW_DEF(2, FLOAT, max_fec_ratio, 1, 0.25),
    ROW_DEF(3, FLOAT, fec_to_packet_loss, 1, 1.0),
    ROW(71, BOOL32, enable_fec_for_key_frames, 1),
    ROW(5, UINT32, fec_hyst_time_ms, 1),
    ROW(6, FLOAT, fec_quant_step, 1),
    ROW_DEF(7, ENUM32, fec_mode, 1, 2),

    /* common_param */
    ROW_DEF(330, ENUM32, common_param.ltrp_setting, 0, 0),
    ROW(269, BOOL32, common_param.enable_ltr_pool, 0),
    ROW_DEF(278, INT32, common_param.ltr_frame_max_width, 0, 640),
    ROW(284, BOOL32, common_param.use_default_frame_context_for_ltrp, 0),
    ROW(288, BOOL32, common_param.clear_ltr_pool_after_keyframe, 0),
    ROW(305, BOOL32, common_param.send_ltrp_fs, 0),
    ROW(282, BOOL32, common_param.allow_ltrp_for_size_mismatch, 1),
    ROW(177, BOOL32, common_param.enable_vp9, 0),
    ROW(180, BOOL32, common_param.enable_packetizer_logging, 1),
    ROW(270, BOOL32, common_param.enable_all_ltrp, 0),
    ROW_DEF(274, BOOL32, common_param.enable_ltrp_logs, 0, 1),
    ROW(275, BOOL32, common_param.enable_new_ltr_hdr_protocol, 0),
    ROW(272, BOOL32, common_param.use_next_kf_after_ltrp_err, 0),
    ROW_DEF(328, BOOL32, common_param.disable_komedia_logger, 0, 1),
    ROW(273, BOOL32, common_param.allow_pli_under_all_ltrp, 0),
    ROW(271, INT32, common_param.set_ltrp_target_bitrate, 0),

    /* encoder_param: libvpx, iOS and H.265 */
    ROW(38, FLOAT, encoder_param.vpx_bitrate_multiplier, 1),
    ROW_DEF(35, INT32, encoder_param.vpx_cpu, 1, -6),
    ROW(39, INT32, encoder_param.vpx_g_lag_in_frames, 1),
    ROW(43, INT32, encoder_param.vpx_drop_frame_threshold, 1),
    ROW_DEF(44, INT32, encoder_param.vpx_min_qp, 1, 2),
    ROW_DEF(45, INT32, encoder_param.vpx_max_qp, 1, 56),
    ROW(40, INT32, encoder_param.vpx_rc_resize_allowed, 1),
    ROW_DEF(41, INT32, encoder_param.vpx_rc_resize_up_thresh, 1, 60),
    ROW_DEF(42, INT32, encoder_param.vpx_rc_resize_down_thresh, 1, 30),
    ROW_DEF(46, INT32, encoder_param.vpx_rc_undershoot_pct, 1, 100),
    ROW_DEF(47, INT32, encoder_param.vpx_rc_overshoot_pct, 1, 15),
    ROW(48, INT32, encoder_param.vpx_error_resilient, 1),
    ROW(49, INT32, encoder_param.vpx_noise_sensitivity, 1),
    ROW(37, INT32, encoder_param.vpx_static_threshold, 1),
    ROW(54, INT32, encoder_param.vpx_aq_mode, 1),
    ROW(55, INT32, encoder_param.vpx_row_mt, 1),
    ROW(56, INT32, encoder_param.vpx_max_intra_bitrate_pct, 1),
    ROW(57, INT32, encoder_param.vpx_max_inter_bitrate_pct, 1),
    ROW(50, INT8, encoder_param.vpx_temporal_mode, 1),
    ROW_DEF(51, INT32, encoder_param.vpx_rc_buf_sz, 1, 1000),
    ROW_DEF(52, INT32, encoder_param.vpx_rc_buf_initial_sz, 1, 500),
    ROW_DEF(53, INT32, encoder_param.vpx_rc_buf_optimal_sz, 1, 600),
    ROW_DEF(58, INT32, encoder_param.vpx_enc_min_threads, 1, 1),
    ROW_DEF(59, INT32, encoder_param.vpx_enc_max_threads, 1, 8),
    ROW(60, FLOAT, encoder_param.vpx_enc_thread_multiplier, 1),
    ROW_NAN(61, encoder_param.vpx_roi_delta_lf, 1),
    ROW_NAN(62, encoder_param.vpx_bg_delta_lf, 1),
    ROW_NAN(63, encoder_param.vpx_roi_delta_qp, 1),
    ROW_NAN(64, encoder_param.vpx_bg_delta_qp, 1),
    ROW(65, BOOL32, encoder_param.enable_roi_encoding, 1),
    ROW_DEF(67, INT32, encoder_param.ios_data_rate_perc, 1, -1),
    ROW(68, BOOL32, encoder_param.ios_is_compression_session_realtime, 1),
    ROW(69, BOOL32, encoder_param.ios_is_encoding_synchronous, 1),
    ROW_DEF(66, FLOAT, encoder_param.h265_bitrate_multiplier, 1, 1.0),

    /* encoder_param: LTR, packetisation and sizes */
    ROW_DEF(276, INT32, encoder_param.ltr_pool_ring_buf_max_frames, 0, 25),
    ROW(279, INT32, encoder_param.ltr_rtt_add_ms, 0),
    ROW(283, BOOL32, encoder_param.dont_update_entropy_context, 0),
    ROW(289, BOOL32, encoder_param.disable_golden_frame_vp8, 1),
    ROW(290, BOOL32, encoder_param.disable_altref_frame_vp8, 1),
    ROW_DEF(291, BOOL32, encoder_param.enable_ltrp_kf_fix, 0, 1),
    ROW_DEF(292, BOOL32, encoder_param.force_kf_after_ltrp_failure, 0, 1),
    ROW_KEY_DEF(293, UINT32, encoder_param.max_ltr_validity_ms, "enc_max_ltr_validity_ms", 0, 0),
    ROW(295, INT32, encoder_param.ltrp_qp_offset, 1),
    ROW(296, BOOL32, encoder_param.enable_ltrp_weighted_qp, 0),
    ROW_DEF(297, FLOAT, encoder_param.ltrp_kf_frame_size_wt, 0, 0.0),
    ROW_DEF(298, FLOAT, encoder_param.ltrp_kf_correction_factor_wt, 0, 0.0),
    ROW_DEF(299, FLOAT, encoder_param.ltrp_kf_bpmb_wt, 0, 0.0),
    ROW(294, BOOL32, encoder_param.report_qp_vp8, 0),
    ROW(304, BOOL32, encoder_param.skip_nack_if_ltrp_sent, 0),
    ROW_DEF(306, BOOL32, encoder_param.enable_ltr_size_fix, 0, 1),
    ROW(331, BOOL32, encoder_param.enable_vid_frame_logging, 0),
    ROW(181, BOOL32, encoder_param.enable_fragmentation_fix, 1),
    ROW(186, INT32, encoder_param.comb_psnr_sample_interval, 1),
    ROW(178, BOOL32, encoder_param.refresh_vp9_key_frame_during_res_change, 1),
    ROW(179, BOOL32, encoder_param.enable_h265_enc, 0),
    ROW(162, UINT32, encoder_param.min_packets_per_frame, 1),
    ROW_DEF(163, BOOL32, encoder_param.equalize_packet_sizes, 1, 1),
    ROW(164, UINT32, encoder_param.min_fragmentation_size, 1),
    ROW(311, UINT32, encoder_param.group_video_encode_height, 0),
    ROW(312, UINT32, encoder_param.group_video_encode_width, 0),
    ROW_DEF(313, UINT32, encoder_param.vpx_max_width, 1, 720),
    ROW_DEF(314, UINT32, encoder_param.vpx_max_height, 1, 600),
    ROW(317, BOOL32, encoder_param.enable_init_res_fix, 1),
    ROW_DEF(320, ENUM32, encoder_param.dyn_vpx_lib_state, 0, 0),
    ROW(318, BOOL32, encoder_param.enable_kf_switch_fix, 1),
    ROW_DEF(36, ENUM32, encoder_param.vpx_tuning_type, 1, 0),
    ROW(319, BOOL32, encoder_param.enable_passthrough_frame_dropper, 1),

    /* decoder_param */
    ROW(182, BOOL32, decoder_param.enable_h265_dec, 0),
    ROW(176, UINT32, decoder_param.disable_h264_dec_impl_mask, 0),
    ROW(332, BOOL32, decoder_param.enable_vpx_postproc, 0),
    ROW_DEF(183, INT32, decoder_param.vpx_pp_flags, 1, 1),
    ROW_DEF(184, INT32, decoder_param.vpx_pp_deblocking_level, 1, 1),
    ROW_DEF(277, INT32, decoder_param.ltr_pool_hold_list_max_frames, 0, 6),
    ROW(280, BOOL32, decoder_param.allow_ltrp_for_crc_mismatch, 0),
    ROW(281, BOOL32, decoder_param.use_ltrp_for_vpx_failure, 0),
    ROW(285, BOOL32, decoder_param.enable_dec_ltr_size_check, 0),
    ROW_DEF(286, UINT32, decoder_param.max_ltr_validity_ms, 0, 60000),
    ROW_DEF(307, UINT32, decoder_param.android_media_codec_init_width, 0, 320),
    ROW_DEF(308, UINT32, decoder_param.android_media_codec_init_height, 0, 192),
    ROW(309, BOOL32, decoder_param.enable_configurable_decode_buffer_size, 0),
    ROW_DEF(310, UINT32, decoder_param.android_media_codec_decode_buffer_size, 0, 1382400),
    ROW_DEF(302, UINT32, decoder_param.max_nacks_throttled, 0, 100),
    ROW(300, BOOL32, decoder_param.nack_if_rpsi_throttled, 0),
    ROW(301, BOOL32, decoder_param.nack_if_pli_throttled, 0),
    ROW(303, FLOAT, decoder_param.ltrp_nack_pkt_cnt_wt, 0),
    ROW(333, BOOL32, decoder_param.enable_jb_kf_offset_fix, 1),
    ROW_DEF(315, UINT32, decoder_param.vpx_max_width, 1, 720),
    ROW_DEF(316, UINT32, decoder_param.vpx_max_height, 1, 600),
    ROW_DEF(321, ENUM32, decoder_param.dyn_vpx_lib_state, 0, 0),
    ROW(322, INT32, decoder_param.vpx_payload_descriptor_t_k_fix, 1),
    ROW(323, INT32, decoder_param.vpx_rfc_keyframe, 1),
    ROW(324, BOOL32, decoder_param.enable_ios_dec_err_fix, 0),
    ROW(325, BOOL32, decoder_param.enable_ios_sei_fix, 1),
    ROW(326, BOOL32, decoder_param.enable_h26x_nal_start_code_4bytes, 0),
    ROW(327, BOOL32, decoder_param.enable_ios_h264_validate_frame, 0),
    ROW_DEF(287, BOOL32, decoder_param.enable_dec_ltrp_size_check, 0, 1),

    /* codec choice, encoder adjustment and sender estimate */
    ROW(79, BOOL32, enable_frame_dropper, 1),
    ROW_CODEC(72, codec_type, 1, VOIP_PARAM_NO_DEFAULT, &to_codec_type),
    ROW_CODEC(73, codec_impl, 1, voip_param_default(0), &to_codec_impl),
    ROW(74, INT32, enc_p_adj_max_enc_latency, 1),
    ROW_DEF(75, FLOAT, enc_p_adj_min_vpx_cpu, 1, -12.0),
    ROW_DEF(76, FLOAT, enc_p_adj_cpu_step, 1, -2.0),
    ROW_DEF(77, INT32, enc_p_adj_min_multiples_of_width_base, 1, 2),
    ROW_DEF(78, INT32, enc_p_adj_min_frames_for_valid_stats, 1, 10),
    ROW_DEF(80, BOOL32, min_sender_estimate_on_drop, 1, 1),
    ROW_DEF(81, BOOL32, min_sender_estimate_on_target, 1, 1),
    ROW(82, BOOL32, use_sbwe_ramp_down_target_lower, 1),
    ROW_DEF(83, INT32, sbwe_ramp_down_target_lower_recent_thr_msec, 1, 2000),
    ROW_DEF(84, FLOAT, sbwe_ramp_down_target_lower_multiplier, 1, 0.8),
    ROW(85, FLOAT, sbwe_ramp_down_target_lower_multiplier_pl, 1),
    ROW_DEF(86, UINT32, sbwe_nonzero_rtt_count_thr, 1, 2),
    ROW_KEY(70, INT8, monochrome_ratio, "monochrome_mode_ratio", 1),
    ROW_KEY(87, ENUM32, sender_side_policy, "sender_side_rc_policy", 1),
    ROW(88, INT32, init_bitrate, 1),

    /* congestion detection and ceiling */
    ROW(161, INT32, no_data_received_threshold, 1),
    ROW(160, INT32, no_rtcp_received_threshold, 1),
    ROW(124, INT32, initial_rtt_congestion_threshold, 1),
    ROW_DEF(165, INT32, double_rtt_congestion_threshold, 1, 1000),
    ROW_DEF(166, FLOAT, double_rtt_multiplier, 1, 2.0),
    ROW(130, INT32, abs_rtt_congestion_threshold, 1),
    ROW(131, INT32, abs_rtt_on_hold_threshold, 1),
    ROW(125, INT32, skip_rtt_min_cmp, 1),
    ROW_KEY_DEF(126, INT32, rtt_congestion_step_highest, "rtt_congestion_step", 1, 100),
    ROW(127, INT32, rtt_congestion_step_previous, 1),
    ROW(128, INT32, rtt_congestion_step_ema, 1),
    ROW(129, INT32, no_initial_rtt_threshold, 1),
    ROW_DEF(132, BOOL32, enable_vid_target_rate_round_off, 1, 1),
    ROW_DEF(133, FLOAT, cc_rtt_approaching_congestion_multiplier, 1, 0.6),
    ROW_DEF(134, FLOAT, cc_rtt_heavily_congestion_multiplier, 1, 2.0),
    ROW_DEF(141, INT32, cc_packet_loss_percentage_threshold, 1, 8),
    ROW_DEF(142, FLOAT, cc_packet_loss_percentage_heavy_multiplier, 1, 2.0),
    ROW_DEF(143, FLOAT, cc_packet_loss_percentage_approaching_multiplier, 1, 0.5),
    ROW(144, INT32, cc_no_initial_rtt_threshold, 1),
    ROW(145, INT32, cc_abs_rtt_congestion_threshold, 1),
    ROW(146, INT32, cc_no_rtcp_received_threshold, 1),
    ROW(147, INT32, cc_no_data_received_threshold, 1),
    ROW(135, BOOL32, enable_cc_bwe_slow_ramp_up, 1),
    ROW(136, BOOL32, cc_bwe_slow_ramp_up_peer_rx_bitrate, 1),
    ROW_DEF(137, BOOL32, cc_bwe_slow_ramp_up_only_near_ceiling, 1, 1),
    ROW_DEF(138, INT32, cc_bwe_slow_ramp_up_hold_on_period_in_sec, 1, 5),
    ROW_DEF(139, INT32, cc_signal_mask_to_pause_sender_bwe_ramp_up, 1, 1),
    ROW_DEF(140, FLOAT, cc_bwe_slow_ramp_up_ceiling_multiplier, 1, 0.9),
    ROW(148, BOOL32, enable_limit_bw_with_ceiling, 1),
    ROW_DEF(149, INT32, limit_bw_with_ceiling_duration_sec, 1, 20),
    ROW_DEF(150, FLOAT, limit_bw_with_ceiling_multiplier, 1, 1.0),
    ROW(151, INT32, limit_bw_with_ceiling_skip_times, 1),

    /* strm_param: feedback and statistics sampling */
    ROW_DEF(89, BOOL32, strm_param.nack_enabled, 1, 1),
    ROW_DEF(90, INT32, strm_param.nack_rtt_interactive_threshold, 1, 1),
    ROW_DEF(91, INT32, strm_param.nack_rtt_ultra_low_threshold, 1, -1),
    ROW_DEF(92, INT32, strm_param.pli_key_frame_pct, 1, 67),
    ROW(93, INT32, strm_param.pli_freeze_timeout, 1),
    ROW(94, BOOL32, strm_param.enable_pli_for_dec_err, 1),
    ROW(95, BOOL32, strm_param.enable_pli_for_crc_mismatch, 1),
    ROW_DEF(96, FLOAT, strm_param.enc_latency_ema_alpha, 1, 0.15),
    ROW(98, INT32, strm_param.video_frame_crc_sample_interval, 1),
    ROW(97, INT32, strm_param.comb_psnr_ema_sample_size, 1),
    ROW(99, INT32, strm_param.overshoot_rate_sample_interval, 1),
    ROW(100, INT32, strm_param.overshoot_rate_ema_sample_size, 1),
    ROW(101, INT32, strm_param.overshoot_rate_downgrade_threshold_pct, 1),
    ROW(102, INT32, strm_param.enc_thread_latency_sample_interval, 1),
    ROW(103, INT32, strm_param.enc_thread_latency_ema_sample_size, 1),
    ROW(104, INT32, strm_param.enc_thread_max_latency, 1),

    /* strm_param.fr */
    ROW(334, BOOL32, strm_param.fr.enable_fast_ramp_feature, 0),
    ROW(335, BOOL32, strm_param.fr.enable_fr_basic, 1),
    ROW(336, BOOL32, strm_param.fr.enable_fr_bwe_clamp, 1),
    ROW_DEF(337, UINT32, strm_param.fr.fr_rtt_msec_above_min_thr, 1, 200),
    ROW_DEF(338, FLOAT, strm_param.fr.fr_rtt_ema_alpha, 1, 0.5),
    ROW_DEF(339, UINT32, strm_param.fr.fr_msec_thr_for_peer_ramp_up, 1, 100),
    ROW_DEF(340, FLOAT, strm_param.fr.fr_msec_thr_coeff_of_rtt_for_peer_ramp_up, 1, 0.2),
    ROW_DEF(341, UINT32, strm_param.fr.fr_bits_thr_for_peer_ramp_up, 1, 30000),
    ROW_DEF(342, BOOL32, strm_param.fr.fr_use_in_cong_signal_for_out_ramp, 1, 1),
    ROW_DEF(343, UINT32, strm_param.fr.fr_max_action_notification_count, 1, 10),
    ROW_DEF(344, FLOAT, strm_param.fr.fr_bwe_clamp_rx_bitrate_multiplier, 1, 0.8),
    ROW_DEF(345, UINT32, strm_param.fr.fr_bitrate_win_msec, 1, 500),
    ROW(346, BOOL32, strm_param.fr.fr_use_packet_loss, 1),
    ROW_DEF(347, UINT32, strm_param.fr.fr_pl_max_out_of_order_distance, 1, 15),
    ROW_DEF(348, UINT32, strm_param.fr.fr_pl_ratio_window_size_ms, 1, 1000),
    ROW_DEF(349, UINT32, strm_param.fr.fr_pl_total_thr, 1, 2),
    ROW_DEF(350, UINT32, strm_param.fr.fr_plr_perc_thr, 1, 2),
    ROW(351, BOOL32, strm_param.fr.fr_use_in_pl_signal_for_out_ramp, 1),
    ROW(352, BOOL32, strm_param.fr.fr_skip_ramp_up_pause, 1),
    ROW(353, BOOL32, strm_param.fr.fr_use_init_bitrate_for_out_ramp, 1),
    ROW(354, BOOL32, strm_param.fr.fr_use_init_bitrate_for_in_ramp, 1),
    ROW_DEF(355, UINT32, strm_param.fr.fr_min_init_bitrate_bps, 1, 150000),
    ROW_DEF(356, FLOAT, strm_param.fr.fr_max_target_bitrate_multiplier, 1, 0.85),

    /* strm_param: NPSI timers, logging, receive throttling and fixes */
    ROW(105, BOOL32, strm_param.npsi_enabled, 0),
    ROW_DEF(106, UINT32, strm_param.max_npsi_timer_ms, 0, 500),
    ROW_DEF(108, FLOAT, strm_param.npsi_rtt_mult, 0, 1.5),
    ROW_DEF(109, UINT32, strm_param.max_npsi_timer_ms_newpkt, 0, 250),
    ROW_DEF(107, UINT32, strm_param.min_npsi_timer_ms, 0, 100),
    ROW(110, BOOL32, strm_param.compound_npsi, 0),
    ROW(111, FLOAT, strm_param.npsi_rtt_mult_sender, 0),
    ROW(118, BOOL32, strm_param.npsi_use_ema_rtt, 0),
    ROW(112, UINT32, strm_param.npsi_old_timer_ms, 0),
    ROW_KEY(119, BOOL32, strm_param.rst_ltrp_size_on_res_switch, "npsi_rstltrpsize", 0),
    ROW(113, BOOL32, strm_param.enable_npsi_logs, 0),
    ROW(114, BOOL32, strm_param.enable_verbose_pkt_logs, 0),
    ROW(115, BOOL32, strm_param.enable_rx_br_throtlling, 1),
    ROW_DEF(117, UINT32, strm_param.rx_br_max_throttled_kbps, 1, 10000),
    ROW(116, BOOL32, strm_param.start_all_ltrp, 1),
    ROW(120, BOOL32, strm_param.prevent_rr_sr_on_rpsi, 0),
    ROW(121, BOOL32, strm_param.enable_kf_offset_in_jb_fix, 0),

    /* additive increase, probing and quality control */
    ROW(167, BOOL32, force_additive_sender_bwe_inc, 1),
    ROW(168, INT32, additive_sender_bwe_inc_near_max, 1),
    ROW(169, INT32, additive_sender_bwe_inc_skip_first_n, 1),
    ROW_DEF(170, FLOAT, additive_sender_bwe_inc_ema_weight, 1, -1.0),
    ROW_DEF(171, FLOAT, additive_sender_bwe_inc_ceiling_multiplier, 1, 0.8),
    ROW(172, BOOL32, additive_sender_bwe_inc_use_ceiling_from_cc, 1),
    ROW(152, BOOL32, enable_bitrate_probing, 1),
    ROW(153, BOOL32, bitrate_probing_is_paused, 1),
    ROW_DEF(154, INT32, bitrate_probing_min_pkts_for_cluster, 1, 5),
    ROW_DEF(155, INT32, bitrate_probing_min_quiet_period, 1, 15000),
    ROW(156, INT32, bitrate_probing_max_probed_bitrate, 1),
    ROW_DEF(157, INT32, bitrate_probing_min_wait_ms_for_initial_probing, 1, 5000),
    ROW_DEF(158, INT32, bitrate_probing_max_wait_ms_for_initial_probing, 1, 10000),
    ROW_DEF(159, INT32, bitrate_probing_min_bitrate_for_initial_probing, 1, 100000),
    ROW_DEF(185, INT32, scale_filter_mode, 0, 3),
    ROW_DEF(187, FLOAT, enc_psnr_downgrade_threshold, 1, 30.0),
    ROW(188, INT32, enable_psnr_resolution_ctrl, 1),
    ROW(329, INT32, high_kfi_duration_after_rekey, 0),
    ROW(175, INT32, enable_bwe_ceiling_calc_by_turning_pt, 1),
    ROW(4, BOOL32, fec_quick_send, 0),
    ROW(357, BOOL32, use_plr_ema, 1),
    ROW_DEF(189, FLOAT, br_adj_factor, 1, 1.0),
    ROW(199, BOOL32, enable_lqm_check, 1),

    /* vid_ul_lqm_params */
    ROW_KEY_DEF(206, FLOAT, vid_ul_lqm_params.poor_lqm.max_plr, "vid_ul_poor_lqm_max_plr", 0, -1.0),
    ROW_KEY_DEF(207, FLOAT, vid_ul_lqm_params.poor_lqm.max_plr_ema, "vid_ul_poor_lqm_max_plr_ema", 1, -1.0),
    ROW_KEY_DEF(208, INT32, vid_ul_lqm_params.poor_lqm.max_rtt_ms, "vid_ul_poor_lqm_max_rtt_ms", 0, -1),
    ROW_KEY_DEF(209, INT32, vid_ul_lqm_params.poor_lqm.max_rtt_ema_ms, "vid_ul_poor_lqm_max_rtt_ema_ms", 1, -1),
    ROW_KEY_DEF(210, INT32, vid_ul_lqm_params.poor_lqm.min_bps, "vid_ul_poor_lqm_min_bps", 1, -1),
    ROW_KEY_DEF(212, UINT32, vid_ul_lqm_params.poor_lqm.bps_ave_time_ms, "vid_ul_bps_ave_time_ms", 0, 30000),
    ROW_KEY_DEF(213, UINT32, vid_ul_lqm_params.poor_lqm.bps_ignore_time_after_restart_ms, "vid_ul_bps_ignore_time_after_restart_ms", 0, 2000),
    ROW_KEY_DEF(214, INT32, vid_ul_lqm_params.poor_lqm.bps_ema_size, "vid_ul_bps_ema_size", 0, 1),
    ROW_KEY_DEF(211, INT32, vid_ul_lqm_params.poor_lqm.min_ave_bps, "vid_ul_poor_lqm_min_ave_bps", 1, -1),
    ROW_KEY_DEF(215, FLOAT, vid_ul_lqm_params.good_lqm.max_plr, "vid_ul_good_lqm_max_plr", 0, -1.0),
    ROW_KEY_DEF(216, FLOAT, vid_ul_lqm_params.good_lqm.max_plr_ema, "vid_ul_good_lqm_max_plr_ema", 0, -1.0),
    ROW_KEY_DEF(217, INT32, vid_ul_lqm_params.good_lqm.max_rtt_ms, "vid_ul_good_lqm_max_rtt_ms", 0, -1),
    ROW_KEY_DEF(218, INT32, vid_ul_lqm_params.good_lqm.max_rtt_ema_ms, "vid_ul_good_lqm_max_rtt_ema_ms", 0, -1),
    ROW_KEY_DEF(219, INT32, vid_ul_lqm_params.good_lqm.min_bps, "vid_ul_good_lqm_min_bps", 1, -1),
    ROW_KEY_DEF(220, INT32, vid_ul_lqm_params.good_lqm.min_ave_bps, "vid_ul_good_lqm_min_ave_bps", 1, -1),
    ROW_KEY_DEF(200, INT32, vid_ul_lqm_params.min_lqm_samples, "vid_uld_min_lqm_samples", 0, 3),
    ROW_KEY_DEF(201, INT32, vid_ul_lqm_params.lqm_sample_history_size, "vid_ul_lqm_sample_history_size", 0, 5),
    ROW_KEY_DEF(202, UINT32, vid_ul_lqm_params.lqm_max_noseq_ms, "vid_ul_lqm_max_noseq_ms", 0, 4000),
    ROW_KEY(205, BOOL32, vid_ul_lqm_params.enable_lqm_calc_logs, "vid_ul_enable_lqm_calc_logs", 0),

    /* aud_ul_lqm_params */
    ROW_KEY_DEF(225, FLOAT, aud_ul_lqm_params.poor_lqm.max_plr, "aud_ul_poor_lqm_max_plr", 0, -1.0),
    ROW_KEY_DEF(226, FLOAT, aud_ul_lqm_params.poor_lqm.max_plr_ema, "aud_ul_poor_lqm_max_plr_ema", 0, -1.0),
    ROW_KEY_DEF(227, INT32, aud_ul_lqm_params.poor_lqm.max_rtt_ms, "aud_ul_poor_lqm_max_rtt_ms", 0, -1),
    ROW_KEY_DEF(228, INT32, aud_ul_lqm_params.poor_lqm.max_rtt_ema_ms, "aud_ul_poor_lqm_max_rtt_ema_ms", 0, -1),
    ROW_KEY_DEF(229, INT32, aud_ul_lqm_params.poor_lqm.min_bps, "aud_ul_poor_lqm_min_bps", 0, -1),
    ROW_KEY_DEF(231, UINT32, aud_ul_lqm_params.poor_lqm.bps_ave_time_ms, "aud_ul_bps_ave_time_ms", 0, 30000),
    ROW_KEY_DEF(232, UINT32, aud_ul_lqm_params.poor_lqm.bps_ignore_time_after_restart_ms, "aud_ul_bps_ignore_time_after_restart_ms", 0, 2000),
    ROW_KEY_DEF(233, INT32, aud_ul_lqm_params.poor_lqm.bps_ema_size, "aud_ul_bps_ema_size", 0, 1),
    ROW_KEY_DEF(230, INT32, aud_ul_lqm_params.poor_lqm.min_ave_bps, "aud_ul_poor_lqm_min_ave_bps", 1, -1),
    ROW_KEY_DEF(234, FLOAT, aud_ul_lqm_params.good_lqm.max_plr, "aud_ul_good_lqm_max_plr", 0, -1.0),
    ROW_KEY_DEF(235, FLOAT, aud_ul_lqm_params.good_lqm.max_plr_ema, "aud_ul_good_lqm_max_plr_ema", 0, -1.0),
    ROW_KEY_DEF(236, INT32, aud_ul_lqm_params.good_lqm.max_rtt_ms, "aud_ul_good_lqm_max_rtt_ms", 0, -1),
    ROW_KEY_DEF(237, INT32, aud_ul_lqm_params.good_lqm.max_rtt_ema_ms, "aud_ul_good_lqm_max_rtt_ema_ms", 0, -1),
    ROW_KEY_DEF(238, INT32, aud_ul_lqm_params.good_lqm.min_bps, "aud_ul_good_lqm_min_bps", 0, -1),
    ROW_KEY_DEF(239, INT32, aud_ul_lqm_params.good_lqm.min_ave_bps, "aud_ul_good_lqm_min_ave_bps", 1, -1),
    ROW_KEY_DEF(222, INT32, aud_ul_lqm_params.min_lqm_samples, "aud_ul_min_lqm_samples", 0, 3),
    ROW_KEY_DEF(223, INT32, aud_ul_lqm_params.lqm_sample_history_size, "aud_ul_lqm_sample_history_size", 0, 5),
    ROW_KEY_DEF(224, UINT32, aud_ul_lqm_params.lqm_max_noseq_ms, "aud_ul_lqm_max_noseq_ms", 0, 4000),
    ROW_KEY(221, BOOL32, aud_ul_lqm_params.enable_lqm_calc_logs, "aud_ul_enable_lqm_calc_logs", 0),

    /* vid_dl_lqm_params */
    ROW_KEY_DEF(244, FLOAT, vid_dl_lqm_params.poor_lqm.max_plr, "vid_dl_poor_lqm_max_plr", 0, -1.0),
    ROW_KEY_DEF(245, FLOAT, vid_dl_lqm_params.poor_lqm.max_plr_ema, "vid_dl_poor_lqm_max_plr_ema", 0, -1.0),
    ROW_KEY_DEF(246, INT32, vid_dl_lqm_params.poor_lqm.max_rtt_ms, "vid_dl_poor_lqm_max_rtt_ms", 0, -1),
    ROW_KEY_DEF(247, INT32, vid_dl_lqm_params.poor_lqm.max_rtt_ema_ms, "vid_dl_poor_lqm_max_rtt_ema_ms", 1, -1),
    ROW_KEY_DEF(248, INT32, vid_dl_lqm_params.poor_lqm.min_bps, "vid_dl_poor_lqm_min_bps", 0, -1),
    ROW_KEY_DEF(250, UINT32, vid_dl_lqm_params.poor_lqm.bps_ave_time_ms, "vid_dl_bps_ave_time_ms", 0, 30000),
    ROW_KEY_DEF(251, UINT32, vid_dl_lqm_params.poor_lqm.bps_ignore_time_after_restart_ms, "vid_dl_bps_ignore_time_after_restart_ms", 0, 2000),
    ROW_KEY_DEF(252, INT32, vid_dl_lqm_params.poor_lqm.bps_ema_size, "vid_dl_bps_ema_size", 0, 1),
    ROW_KEY_DEF(249, INT32, vid_dl_lqm_params.poor_lqm.min_ave_bps, "vid_dl_poor_lqm_min_ave_bps", 1, -1),
    ROW_KEY_DEF(253, FLOAT, vid_dl_lqm_params.good_lqm.max_plr, "vid_dl_good_lqm_max_plr", 0, -1.0),
    ROW_KEY_DEF(254, FLOAT, vid_dl_lqm_params.good_lqm.max_plr_ema, "vid_dl_good_lqm_max_plr_ema", 1, -1.0),
    ROW_KEY_DEF(241, INT32, vid_dl_lqm_params.min_lqm_samples, "vid_dl_min_lqm_samples", 0, 3),
    ROW_KEY_DEF(242, INT32, vid_dl_lqm_params.lqm_sample_history_size, "vid_dl_lqm_sample_history_size", 0, 5),
    ROW_KEY_DEF(243, UINT32, vid_dl_lqm_params.lqm_max_noseq_ms, "vid_dl_lqm_max_noseq_ms", 0, 4000),
    ROW_KEY(240, BOOL32, vid_dl_lqm_params.enable_lqm_calc_logs, "vid_dl_enable_lqm_calc_logs", 0),

    /* uplink and downlink video pause */
    ROW(203, BOOL32, enable_ul_vid_disable, 1),
    ROW_DEF(204, INT32, ul_vid_disable_thresh, 1, 85),
    ROW_DEF(260, INT32, ul_vid_disable_min_kbps, 1, 35),
    ROW_DEF(261, INT32, ul_vid_min_kbps_offset, 1, 30),
    ROW(262, UINT32, ul_vid_dis_min_t_at_lowbr_ms, 0),
    ROW_DEF(263, UINT32, ul_vid_disable_start_min_time_s, 0, 30),
    ROW_DEF(264, UINT32, ul_vid_reenable_timer_s, 0, 10),
    ROW_DEF(265, UINT32, ul_vid_max_pause_time_s, 0, 30),
    ROW_DEF(266, INT32, ul_lqm_calc_min_kbps, 1, 125),
    ROW_DEF(267, INT32, ul_aud_issue_thresh, 1, 75),
    ROW(268, INT32, ul_min_poor_aud_vp_thresh, 1),
    ROW_DEF(255, UINT32, dl_min_time_bw_vid_pause_s, 0, 20),
    ROW_DEF(257, INT32, dl_vid_reenable_timer_s, 0, 90),
    ROW_DEF(256, INT32, dl_issue_thresh, 1, 75),
    ROW_DEF(258, INT32, dl_max_poor_aud_thresh, 0, 50),
    ROW_DEF(259, INT32, dl_wait_after_peer_reenable_s, 0, 10),

    /* conservative mode */
    ROW(358, BOOL32, conservative_mode_enabled, 0),
    ROW_DEF(359, UINT32, conservative_mode_bw_thresh_kbps, 0, 100),
    ROW_DEF(360, UINT32, conservative_mode_ceiling_pct, 0, 90),
    ROW_DEF(361, FLOAT, conservative_mode_ceiling_ema_alpha, 0, 0.8),
    ROW_DEF(362, UINT32, conservative_mode_ceiling_num_samples, 0, 5),
    ROW_DEF(363, UINT32, conservative_mode_explore_thresh_pct, 0, 150),
    ROW_DEF(364, UINT32, conservative_mode_explore_min_wait_t, 0, 2),
    ROW_DEF(365, UINT32, conservative_mode_explore_max_wait_t, 0, 256),

    /* plrh_config */
    ROW_KEY_DEF(190, INT32, plrh_config.rtt_config.short_term_ema_size, "sterm_rtt_ema_size", 0, 3),
    ROW_KEY_DEF(191, INT32, plrh_config.rtt_config.long_term_ema_size, "lterm_rtt_ema_size", 0, 30),
    ROW_KEY_DEF(192, UINT32, plrh_config.rtt_config.min_rtt_update_time_ms, "min_slrtt_upd_ms", 0, 500),
    ROW_DEF(194, UINT32, plrh_config.rtt_config.congestion_hold_ms, 0, 4000),
    ROW_DEF(193, FLOAT, plrh_config.rtt_config.congestion_rtt_ratio, 0, 2.0),
    ROW_KEY(195, UINT32, plrh_config.pl_det_config.enabled_mask, "pld_mask", 0),
    ROW_KEY_DEF(196, INT32, plrh_config.pl_det_config.max_nack_info, "pld_max_nacks", 0, 3),
    ROW_KEY_DEF(197, FLOAT, plrh_config.pl_det_config.rtt_ratio_rexmt, "pld_rtt_ratio", 0, 1.0),
    ROW_KEY(198, BOOL32, plrh_config.pl_det_config.enable_logs, "pld_logs", 0),
};

#undef ROW_CODEC
#undef ROW_NAN
#undef ROW_KEY_DEF
#undef ROW_DEF
#undef ROW_KEY
#undef ROW
#undef ROW_ANY

// Taken from the table itself, so adding a row needs no second edit. It is also the highest
// position allowed: with the rows above it is 365, the number carried by
// conservative_mode_explore_max_wait_t. A row added with number 367 would fail the build, because
// 366 would then be the limit.
constexpr pj_size_t VID_RC_ROW_COUNT = std::size(vid_rc_layout_rows);

/* The rows in fill order. Fails the build when a position is missing,
 * repeated or out of range, or when rows leave declaration order (two
 * rows naming one member, or a member moved in the header). */
constexpr std::array<voip_param_row_t, VID_RC_ROW_COUNT> order_by_position()
{
    // Value-initialised because every element must have a value during constant evaluation. Each
    // slot is then overwritten exactly once by the loop, so no empty row is left in the result.
    std::array<voip_param_row_t, VID_RC_ROW_COUNT> out{};
    // One flag per position, all false at the start; it is what tells a repeated number from a new
    // one.
    std::array<bool, VID_RC_ROW_COUNT> seen{};
    // Offset just past the previous row's member, 0 before the first row. It only grows while the
    // checks pass.
    pj_size_t end = 0;
    // Walks the table in declaration order and drops each row into its fill slot. The first row,
    // min_target_bitrate with position 173, lands in out[172], while out[0] is filled much later,
    // when min_fec_ratio with position 1 is reached.
    for (const vid_rc_row &r : vid_rc_layout_rows) {
        // Tested before pos is used as an index. The lower bound comes first, so the cast to an
        // unsigned type never sees a negative number. A throw reached during constant evaluation
        // is a compile error, so these strings show up in the build output and are never thrown at
        // run time.
        if (r.pos < 1 || (pj_size_t)r.pos > VID_RC_ROW_COUNT)
            throw "fill position out of range";
        // Together with the range check this also finds gaps: as many rows as positions, all in
        // range and none repeated, leave no position unused. That is why there is no separate test
        // for a missing one.
        if (seen[r.pos - 1])
            throw "fill position used twice";
        // A member may start at or after the end of the one before, but not earlier. Gaps are
        // accepted, which is needed for alignment: the INT8 vpx_temporal_mode is followed by a
        // 32-bit member, with padding between them. A member that has no row at all therefore also
        // passes as a gap, so a new struct member is not reported here until someone adds its row.
        if (r.row.offset < end)
            throw "rows out of declaration order";
        seen[r.pos - 1] = true;
        // The row is copied without its number, which the array index now expresses.
        out[r.pos - 1] = r.row;
        // Offset plus width, so two rows for the same member fail on the second: its offset is
        // smaller than the end just stored.
        end = r.row.offset + r.row.width;
    }
    // Reached only when all rows passed, so the result is a complete permutation of the table.
    return out;
}

// Declaring the result constexpr is what forces the function to run in the compiler; as an
// ordinary initialiser its checks could be left to run time. The fills below use this array and
// never the layout table, so the descriptor order depends on the positions alone.
constexpr std::array<voip_param_row_t, VID_RC_ROW_COUNT> vid_rc_rows = order_by_position();

// Both fills pass this capacity along with the table, and a table too small for all rows could not
// hold a descriptor for each member. Adding a row may thus require raising the capacity in the
// header as well.
static_assert(VID_RC_ROW_COUNT <= VOIP_PARAM_DESC_VID_RC_CAP,
              "the vid_rc descriptor table must hold every row");

/* Stands in for the block when only descriptors are wanted. Never written. */
const vid_rc_params_t layout_only = {};

// Mode 0. Either output may be absent. Without a block, layout_only supplies the addresses the
// descriptors are worked out from, and the separate block argument stays NULL so that no value is
// stored. Without tables, the table, its capacity and its counter are passed as NULL, 0 and NULL,
// and only the values are filled.
void fill_block(const voip_param_node *object, vid_rc_params_t *block,
                voip_param_desc_tables_t *tables)
{
    // The block appears twice on purpose: first as the base for the layout, never NULL, then as
    // the destination, which may be NULL. sizeof(*block) is safe to write for a NULL block because
    // the operand is not evaluated.
    voip_param_fill_block("vid_rc", block ? block : &layout_only, sizeof(*block),
                          tables ? tables->vid_rc : NULL,
                          tables ? VOIP_PARAM_DESC_VID_RC_CAP : 0,
                          tables ? &tables->vid_rc_count : NULL, block, object,
                          vid_rc_rows.data(), vid_rc_rows.size());
}

/* The rule's values go through the same defaults and converters as the
 * block, but into a scratch copy: only keys the rule carries, and that
 * converted, become overrides, so a default never overrides anything. */
void fill_rule(const voip_param_node *object, voip_param_desc_tables_t *tables,
               vid_rc_dyn_entry_t *entry)
{
    // Lives only for this call. That is enough because an override names its member by descriptor
    // index and not by an address inside this block. For a rule that carries just "minbwe", the
    // value is converted into min_bwe here and becomes one override; max_bwe may get its default
    // of 1500000 in the scratch block, but that produces none.
    vid_rc_params_t scratch;
    // Gets the same rows, table, capacity and counter as fill_block, so the indexes written to the
    // overrides refer to the same descriptor order. Rows whose override argument is 0, such as
    // fec_quick_send, yield no override even when the rule carries their key. Without an entry the
    // override list and its counter are both NULL.
    voip_param_fill_block_rule("vid_rc", &scratch, sizeof(scratch),
                               tables ? tables->vid_rc : NULL,
                               tables ? VOIP_PARAM_DESC_VID_RC_CAP : 0,
                               tables ? &tables->vid_rc_count : NULL, object,
                               vid_rc_rows.data(), vid_rc_rows.size(),
                               entry ? entry->overrides : NULL,
                               entry ? &entry->override_count : NULL);
}

} // namespace

// The mode decides what node is and which outputs matter. In mode 0 it is the vid_rc object, block
// receives the values and entry is ignored. In any other mode it is one rule element, entry
// receives the overrides and block is ignored, so a rule never changes the block directly. tables
// is used in both modes and may be NULL.
PJ_DEF(void) fill_in_vid_rc(int mode, const voip_param_node *node, vid_rc_params_t *block,
                            voip_param_desc_tables_t *tables, vid_rc_dyn_entry_t *entry)
{
    // Only 0 is singled out, so every other number, negative ones included, takes the rule path.
    if (mode == 0)
        fill_block(node, block, tables);
    else
        fill_rule(node, tables, entry);
}
