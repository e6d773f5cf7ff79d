/* Video rate-control block of the parameter record, section "vid_rc".
 *
 * One fixed-layout record, handed whole to each video rate control when a
 * parameter set becomes active; its sub-records go on to the video stream
 * (strm_param, with the fast ramp's fr), the video quality manager (the
 * three link-quality sets and the pause fields) and the packet-loss
 * recovery helper (plrh_config). Booleans and enumerations are int32. */
#ifndef __KO_VOIP_PARAMS_VID_RC_H__
#define __KO_VOIP_PARAMS_VID_RC_H__

#include <pj/types.h>

#include <pjmedia/params/ko_voip_params_vid_codec.h>

/* Gathers the settings of video rate control in one record of nested structures, all held by
   value. Since nothing in it is a pointer, a copy is complete and independent: a later change to
   the source does not reach a component that has already taken its copy. The smaller structures
   come first because vid_rc_params_t at the end embeds them, and one of them, lqm_params_t, three
   times. Units differ between neighbours (bps and kbps, milliseconds and seconds, whole
   percentages and float ratios), so check the member's suffix and type before setting or comparing
   a value. */
PJ_BEGIN_DECL

/* The fast ramp controller takes a copy of this when it is created. */
typedef struct fast_ramp_config
{
    pj_int32_t enable_fast_ramp_feature;
    pj_int32_t enable_fr_basic;
    pj_int32_t enable_fr_bwe_clamp;
    pj_uint32_t fr_rtt_msec_above_min_thr;
    /* An exponential average stays between its old value and the new sample only for a weight from
       0 to 1. With 1.5, an average of 100 ms and a sample of 200 ms would give 250 or 50,
       depending on which of the two is weighted. */
    float fr_rtt_ema_alpha;
    pj_uint32_t fr_msec_thr_for_peer_ramp_up;
    float fr_msec_thr_coeff_of_rtt_for_peer_ramp_up;
    pj_uint32_t fr_bits_thr_for_peer_ramp_up;
    pj_int32_t fr_use_in_cong_signal_for_out_ramp;
    pj_uint32_t fr_max_action_notification_count;
    float fr_bwe_clamp_rx_bitrate_multiplier;
    pj_uint32_t fr_bitrate_win_msec;
    pj_int32_t fr_use_packet_loss;
    pj_uint32_t fr_pl_max_out_of_order_distance;
    pj_uint32_t fr_pl_ratio_window_size_ms;
    pj_uint32_t fr_pl_total_thr;
    /* An integer percentage: 5 stands for five percent, while a ratio such as 0.05 would be cut to
       0 on assignment. */
    pj_uint32_t fr_plr_perc_thr;
    pj_int32_t fr_use_in_pl_signal_for_out_ramp;
    pj_int32_t fr_skip_ramp_up_pause;
    pj_int32_t fr_use_init_bitrate_for_out_ramp;
    pj_int32_t fr_use_init_bitrate_for_in_ramp;
    /* A floor of 0 never stops the ramp, because no bitrate lies below it. */
    pj_uint32_t fr_min_init_bitrate_bps;    /* below it fast ramp stops */
    float fr_max_target_bitrate_multiplier;
} fast_ramp_config;

/* The video stream's feedback and statistics sampling; copied whole into
 * the stream's information. */
typedef struct vid_strm_params_t
{
    pj_int32_t nack_enabled;
    pj_int32_t nack_rtt_interactive_threshold;
    pj_int32_t nack_rtt_ultra_low_threshold;
    pj_int32_t pli_key_frame_pct;
    pj_int32_t pli_freeze_timeout;
    pj_int32_t enable_pli_for_dec_err;
    pj_int32_t enable_pli_for_crc_mismatch;
    float enc_latency_ema_alpha;
    pj_int32_t video_frame_crc_sample_interval;
    pj_int32_t comb_psnr_ema_sample_size;
    pj_int32_t overshoot_rate_sample_interval;
    pj_int32_t overshoot_rate_ema_sample_size;
    pj_int32_t overshoot_rate_downgrade_threshold_pct;
    pj_int32_t enc_thread_latency_sample_interval;
    pj_int32_t enc_thread_latency_ema_sample_size;
    pj_int32_t enc_thread_max_latency;

    /* Embedded by value, so copying the stream's settings takes the fast ramp's along. It starts
       at byte 64 of this record, and a member added to fast_ramp_config shifts the NPSI timers and
       all that follows them. */
    fast_ramp_config fr;

    /* NPSI timers, logging, receive throttling and fixes */
    pj_int32_t npsi_enabled;
    pj_uint32_t max_npsi_timer_ms;
    float npsi_rtt_mult;
    pj_uint32_t max_npsi_timer_ms_newpkt;
    pj_uint32_t min_npsi_timer_ms;
    pj_int32_t compound_npsi;
    float npsi_rtt_mult_sender;
    pj_int32_t npsi_use_ema_rtt;
    pj_uint32_t npsi_old_timer_ms;
    pj_int32_t rst_ltrp_size_on_res_switch;
    pj_int32_t enable_npsi_logs;
    pj_int32_t enable_verbose_pkt_logs;
    pj_int32_t enable_rx_br_throtlling;
    /* In kbps, unlike fr_min_init_bitrate_bps above: 500 here is 500000 there. */
    pj_uint32_t rx_br_max_throttled_kbps;
    pj_int32_t start_all_ltrp;
    pj_int32_t prevent_rr_sr_on_rpsi;
    pj_int32_t enable_kf_offset_in_jb_fix;
} vid_strm_params_t;

/* A threshold not greater than zero is ignored by the link-quality
 * managers; the section writes -1 into every threshold it reads and
 * leaves the others at 0. */
typedef struct lqm_thresholds_t
{
    /* Each threshold is switched off on its own by the not-greater-than-zero rule: for max_rtt_ms
       both -1 and 0 are ignored, and 1 is already a real limit of one millisecond. */
    float max_plr;
    float max_plr_ema;
    pj_int32_t max_rtt_ms;
    pj_int32_t max_rtt_ema_ms;
    pj_int32_t min_bps;
    /* This and the next member are unsigned, so 0 is their only value that is not greater than
       zero; -1 would read back as 4294967295. */
    pj_uint32_t bps_ave_time_ms;
    pj_uint32_t bps_ignore_time_after_restart_ms;
    pj_int32_t bps_ema_size;
    pj_int32_t min_ave_bps;
} lqm_thresholds_t;

/* Two full threshold sets, one for poor and one for good quality, share the sample settings below
   them. A threshold ignored in one set can still be active in the other. */
typedef struct lqm_params_t
{
    lqm_thresholds_t poor_lqm;
    lqm_thresholds_t good_lqm;
    pj_int32_t min_lqm_samples;
    pj_int32_t lqm_sample_history_size;
    pj_uint32_t lqm_max_noseq_ms;
    pj_int32_t enable_lqm_calc_logs;
} lqm_params_t;

/* The packet-loss recovery helper's configuration, taken as it lies. */
typedef struct plrh_rtt_config_t
{
    pj_int32_t short_term_ema_size;
    pj_int32_t long_term_ema_size;
    pj_uint32_t min_rtt_update_time_ms;
    pj_uint32_t congestion_hold_ms;
    float congestion_rtt_ratio;
} plrh_rtt_config_t;

typedef struct plrh_pl_det_config_t
{
    /* Test bit 0 and not the whole value: 2 is nonzero and yet leaves detection off, while 1 and 3
       turn it on. */
    pj_uint32_t enabled_mask;               /* bit 0: detection on */
    pj_int32_t max_nack_info;
    float rtt_ratio_rexmt;
    pj_int32_t enable_logs;
} plrh_pl_det_config_t;

/* As the helper takes this without conversion, the order and width of the members in both parts
   are a contract with it: pl_det_config has to start right behind the 20 bytes of rtt_config. */
typedef struct plrh_config_t
{
    plrh_rtt_config_t rtt_config;
    plrh_pl_det_config_t pl_det_config;
} plrh_config_t;

/* With the usual four-byte alignment the record takes 1520 bytes. Code built against a different
   layout would read wrong members without any error, so a change to a nested structure counts as a
   change to this one. */
typedef struct vid_rc_params_t
{
    /* bitrate, sender-side rate control, resolution and FEC */
    pj_int32_t min_target_bitrate;
    pj_int32_t max_target_bitrate;
    /* Signed, while sender_bwe_clamp takes unsigned bounds: a negative minimum passed there would
       turn into a huge floor, -1 becoming 4294967295. */
    pj_int32_t min_bwe;
    pj_int32_t max_bwe;
    pj_int32_t audio_reserve_bps;
    pj_int32_t use_audio_module_br_est;
    pj_uint32_t min_time_ms_bw_audio_br_calls;
    pj_int32_t pkt_loss_mode;
    pj_int32_t pkt_loss_threshold_in_packets;
    pj_int32_t pkt_loss_threshold_in_milliseconds;
    pj_int32_t sender_side_rc_low_pkt_loss;
    pj_int32_t sender_side_rc_high_pkt_loss;
    pj_uint32_t sender_side_rc_min_adjustment_interval_ms;
    pj_uint32_t sender_side_rc_min_rd_adjustment_interval_ms;
    pj_int32_t rd_interval_only_plr_rtt;
    pj_int32_t no_process_ignored_rd;
    /* The increase and decrease factors are integers, unlike the float multipliers further down. A
       fraction cannot be stored: 1.08 would become 1. */
    pj_int32_t sender_side_rate_increase_factor;
    pj_int32_t sender_side_rate_increase_factor_fr;
    pj_int32_t sender_side_rate_decrease_factor;
    pj_int32_t min_decrease_factor_on_congestion;
    pj_int32_t max_decrease_factor_on_congestion;
    pj_int32_t video_rc_policy;
    /* Capture has only a width limit here, whereas encoding has both a width and a height. */
    pj_int32_t max_capture_width;
    pj_int32_t max_encode_width;
    pj_int32_t max_encode_height;
    pj_int32_t max_fps;
    pj_int32_t key_frame_interval;
    pj_int32_t codec_rc_mode;
    pj_int32_t encode_fmt_wait_ms;
    pj_int32_t low_data_usage_bitrate;
    pj_int32_t max_key_frame_mode_bitrate;
    float min_fec_ratio;
    float max_fec_ratio;
    float fec_to_packet_loss;
    pj_int32_t enable_fec_for_key_frames;
    pj_uint32_t fec_hyst_time_ms;
    float fec_quant_step;
    pj_int32_t fec_mode;

    /* The three codec records lie back to back: common_param at byte 152, encoder_param at 216 and
       decoder_param at 484. */
    vid_common_params_t common_param;
    vid_encoder_params_t encoder_param;
    vid_decoder_params_t decoder_param;

    /* codec choice, encoder adjustment and sender estimate */
    pj_int32_t enable_frame_dropper;
    /* This and codec_impl hold a bit and not a running number, so a third kind would be 4 and not
       3. */
    pj_int32_t codec_type;                  /* codec type bit */
    pj_int32_t codec_impl;                  /* implementation bit */
    pj_int32_t enc_p_adj_max_enc_latency;
    float enc_p_adj_min_vpx_cpu;
    float enc_p_adj_cpu_step;
    pj_int32_t enc_p_adj_min_multiples_of_width_base;
    pj_int32_t enc_p_adj_min_frames_for_valid_stats;
    pj_int32_t min_sender_estimate_on_drop;
    pj_int32_t min_sender_estimate_on_target;
    pj_int32_t use_sbwe_ramp_down_target_lower;
    /* In milliseconds, while cc_bwe_slow_ramp_up_hold_on_period_in_sec below counts seconds: ten
       seconds is 10000 here and 10 there. */
    pj_int32_t sbwe_ramp_down_target_lower_recent_thr_msec;
    float sbwe_ramp_down_target_lower_multiplier;
    float sbwe_ramp_down_target_lower_multiplier_pl;
    pj_uint32_t sbwe_nonzero_rtt_count_thr;
    /* One signed byte, range -128 to 127, followed by three padding bytes that put
       sender_side_policy on a four-byte boundary. */
    pj_int8_t monochrome_ratio;
    pj_int32_t sender_side_policy;
    pj_int32_t init_bitrate;

    /* congestion detection and ceiling */
    pj_int32_t no_data_received_threshold;
    pj_int32_t no_rtcp_received_threshold;
    pj_int32_t initial_rtt_congestion_threshold;
    pj_int32_t double_rtt_congestion_threshold;
    float double_rtt_multiplier;
    pj_int32_t abs_rtt_congestion_threshold;
    pj_int32_t abs_rtt_on_hold_threshold;
    pj_int32_t skip_rtt_min_cmp;
    pj_int32_t rtt_congestion_step_highest;
    pj_int32_t rtt_congestion_step_previous;
    pj_int32_t rtt_congestion_step_ema;
    pj_int32_t no_initial_rtt_threshold;
    /* No key, so 0: the sender-side estimator holds the encode rate
     * above this loss only when it is greater than zero. */
    pj_int32_t hold_encode_rate_plr_threshold;
    pj_int32_t enable_vid_target_rate_round_off;
    float cc_rtt_approaching_congestion_multiplier;
    float cc_rtt_heavily_congestion_multiplier;
    /* The two multipliers that follow are floats, so scaling this by one can give a fraction: 5
       times 1.5 is 7.5, which an integer would cut to 7. */
    pj_int32_t cc_packet_loss_percentage_threshold;
    float cc_packet_loss_percentage_heavy_multiplier;
    float cc_packet_loss_percentage_approaching_multiplier;
    pj_int32_t cc_no_initial_rtt_threshold;
    pj_int32_t cc_abs_rtt_congestion_threshold;
    pj_int32_t cc_no_rtcp_received_threshold;
    pj_int32_t cc_no_data_received_threshold;
    pj_int32_t enable_cc_bwe_slow_ramp_up;
    pj_int32_t cc_bwe_slow_ramp_up_peer_rx_bitrate;
    pj_int32_t cc_bwe_slow_ramp_up_only_near_ceiling;
    pj_int32_t cc_bwe_slow_ramp_up_hold_on_period_in_sec;
    /* A bit mask in spite of its signed type: join signals with OR and test them with &. 0 selects
       none. */
    pj_int32_t cc_signal_mask_to_pause_sender_bwe_ramp_up;
    float cc_bwe_slow_ramp_up_ceiling_multiplier;
    pj_int32_t enable_limit_bw_with_ceiling;
    pj_int32_t limit_bw_with_ceiling_duration_sec;
    float limit_bw_with_ceiling_multiplier;
    pj_int32_t limit_bw_with_ceiling_skip_times;

    /* The fast ramp's settings have no member of their own in this record; they are reached as
       strm_param.fr. */
    vid_strm_params_t strm_param;

    /* additive increase, probing and quality control */
    pj_int32_t force_additive_sender_bwe_inc;
    pj_int32_t additive_sender_bwe_inc_near_max;
    pj_int32_t additive_sender_bwe_inc_skip_first_n;
    float additive_sender_bwe_inc_ema_weight;
    float additive_sender_bwe_inc_ceiling_multiplier;
    pj_int32_t additive_sender_bwe_inc_use_ceiling_from_cc;
    pj_int32_t enable_bitrate_probing;
    pj_int32_t bitrate_probing_is_paused;
    pj_int32_t bitrate_probing_min_pkts_for_cluster;
    pj_int32_t bitrate_probing_min_quiet_period;
    pj_int32_t bitrate_probing_max_probed_bitrate;
    pj_int32_t bitrate_probing_min_wait_ms_for_initial_probing;
    pj_int32_t bitrate_probing_max_wait_ms_for_initial_probing;
    pj_int32_t bitrate_probing_min_bitrate_for_initial_probing;
    pj_int32_t scale_filter_mode;
    float enc_psnr_downgrade_threshold;
    pj_int32_t enable_psnr_resolution_ctrl;
    pj_int32_t high_kfi_duration_after_rekey;
    pj_int32_t enable_bwe_ceiling_calc_by_turning_pt;
    pj_int32_t fec_quick_send;
    pj_int32_t use_plr_ema;
    float br_adj_factor;
    pj_int32_t enable_lqm_check;

    /* Three independent sets of the same type, for uplink video, uplink audio and downlink video.
       Tuning one does not affect the others, so a common change has to be made three times. */
    lqm_params_t vid_ul_lqm_params;
    lqm_params_t aud_ul_lqm_params;
    lqm_params_t vid_dl_lqm_params;

    /* uplink and downlink video pause */
    pj_int32_t enable_ul_vid_disable;
    pj_int32_t ul_vid_disable_thresh;
    /* In kbps, whereas the link-quality minimums such as min_bps are in bps: 30 here corresponds
       to 30000 there. */
    pj_int32_t ul_vid_disable_min_kbps;
    pj_int32_t ul_vid_min_kbps_offset;
    /* In milliseconds, although the timers right after it are in seconds: five seconds is 5000
       here and 5 there. */
    pj_uint32_t ul_vid_dis_min_t_at_lowbr_ms;
    pj_uint32_t ul_vid_disable_start_min_time_s;
    pj_uint32_t ul_vid_reenable_timer_s;
    pj_uint32_t ul_vid_max_pause_time_s;
    pj_int32_t ul_lqm_calc_min_kbps;
    pj_int32_t ul_aud_issue_thresh;
    pj_int32_t ul_min_poor_aud_vp_thresh;
    pj_uint32_t dl_min_time_bw_vid_pause_s;
    /* Signed, unlike ul_vid_reenable_timer_s. Compared with an unsigned elapsed time, a negative
       value would be converted to a very long one. */
    pj_int32_t dl_vid_reenable_timer_s;
    pj_int32_t dl_issue_thresh;
    pj_int32_t dl_max_poor_aud_thresh;
    pj_int32_t dl_wait_after_peer_reenable_s;

    /* conservative mode of the sender-side estimator */
    pj_int32_t conservative_mode_enabled;
    pj_uint32_t conservative_mode_bw_thresh_kbps;
    /* Multiply before dividing when applying an integer percentage: 500000 * 80 / 100 is 400000,
       but 80 / 100 taken first is 0. In 32 unsigned bits the product at 80 percent overflows above
       53687091 bps. */
    pj_uint32_t conservative_mode_ceiling_pct;
    float conservative_mode_ceiling_ema_alpha;
    pj_uint32_t conservative_mode_ceiling_num_samples;
    pj_uint32_t conservative_mode_explore_thresh_pct;
    pj_uint32_t conservative_mode_explore_min_wait_t;    /* seconds */
    pj_uint32_t conservative_mode_explore_max_wait_t;

    /* Last in the record, at byte 1484, so growth of the helper's configuration moves no other
       member. */
    plrh_config_t plrh_config;
} vid_rc_params_t;

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_VID_RC_H__ */
