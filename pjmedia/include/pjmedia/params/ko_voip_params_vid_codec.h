/* Video codec sub-records of the video rate-control block: settings
 * shared by encoder and decoder, the encoder's and the decoder's own.
 *
 * Plain records of 32-bit members (one 8-bit) in the order the video
 * codec set-up expects them; booleans and enumerations are int32. */
#ifndef __KO_VOIP_PARAMS_VID_CODEC_H__
#define __KO_VOIP_PARAMS_VID_CODEC_H__

#include <pj/types.h>

/* Holds the codec tuning of a video call in three flat structures without pointers, so a plain
   assignment copies a record completely and leaves nothing to free. There is no code here to fill
   in defaults or check ranges. vid_rc_params_t embeds all three by value, in the order common,
   encoder, decoder. A member added, removed or resized here therefore moves everything behind it
   in that record too, and all code that uses either has to be rebuilt together. */
PJ_BEGIN_DECL

/* LTR pool and LTRP behaviour, the VP9 switch, packetiser and media logs. */
typedef struct vid_common_params_t
{
    pj_int32_t ltrp_setting;
    pj_int32_t enable_ltr_pool;
    pj_int32_t ltr_frame_max_width;
    pj_int32_t use_default_frame_context_for_ltrp;
    pj_int32_t clear_ltr_pool_after_keyframe;
    pj_int32_t send_ltrp_fs;
    pj_int32_t allow_ltrp_for_size_mismatch;
    pj_int32_t enable_vp9;
    pj_int32_t enable_packetizer_logging;
    pj_int32_t enable_all_ltrp;
    pj_int32_t enable_ltrp_logs;
    pj_int32_t enable_new_ltr_hdr_protocol;
    pj_int32_t use_next_kf_after_ltrp_err;
    pj_int32_t disable_komedia_logger;
    pj_int32_t allow_pli_under_all_ltrp;
    pj_int32_t set_ltrp_target_bitrate;
} vid_common_params_t;

/* Some names here, such as max_ltr_validity_ms, vpx_max_width and dyn_vpx_lib_state, occur again
   in vid_decoder_params_t. They are separate storage: setting one side leaves the other as it was. */
typedef struct vid_encoder_params_t
{
    /* libvpx configuration, iOS and H.265 */
    float vpx_bitrate_multiplier;
    pj_int32_t vpx_cpu;
    /* In libvpx a lag above 0 lets the encoder hold frames back before it outputs them, which adds
       delay to a live call. */
    pj_int32_t vpx_g_lag_in_frames;
    pj_int32_t vpx_drop_frame_threshold;
    /* libvpx quantizers run from 0 (best quality) to 63, and the minimum must not exceed the
       maximum that follows. */
    pj_int32_t vpx_min_qp;
    pj_int32_t vpx_max_qp;
    pj_int32_t vpx_rc_resize_allowed;
    pj_int32_t vpx_rc_resize_up_thresh;
    pj_int32_t vpx_rc_resize_down_thresh;
    pj_int32_t vpx_rc_undershoot_pct;
    pj_int32_t vpx_rc_overshoot_pct;
    pj_int32_t vpx_error_resilient;
    pj_int32_t vpx_noise_sensitivity;
    pj_int32_t vpx_static_threshold;
    pj_int32_t vpx_aq_mode;
    pj_int32_t vpx_row_mt;
    pj_int32_t vpx_max_intra_bitrate_pct;
    pj_int32_t vpx_max_inter_bitrate_pct;
    /* The one member that is not 32 bits wide. With the usual alignment it sits at byte 72 and
       three padding bytes follow, so vpx_rc_buf_sz starts at 76. Padding has no defined content,
       so compare records member by member and not with memcmp. */
    pj_int8_t vpx_temporal_mode;
    pj_int32_t vpx_rc_buf_sz;
    pj_int32_t vpx_rc_buf_initial_sz;
    pj_int32_t vpx_rc_buf_optimal_sz;
    pj_int32_t vpx_enc_min_threads;
    pj_int32_t vpx_enc_max_threads;
    float vpx_enc_thread_multiplier;
    /* A quiet NaN until a document sets them: no delta. */
    float vpx_roi_delta_lf;
    /* NaN compares unequal to everything, itself included, so an unset delta is found with isnan
       and not with ==. Clearing the record with zeros would give 0.0, which counts as a set value. */
    float vpx_bg_delta_lf;
    float vpx_roi_delta_qp;
    float vpx_bg_delta_qp;
    pj_int32_t enable_roi_encoding;
    pj_int32_t ios_data_rate_perc;
    pj_int32_t ios_is_compression_session_realtime;
    pj_int32_t ios_is_encoding_synchronous;
    float h265_bitrate_multiplier;

    /* LTR, packetisation and sizes */
    pj_int32_t ltr_pool_ring_buf_max_frames;
    pj_int32_t ltr_rtt_add_ms;
    pj_int32_t dont_update_entropy_context;
    pj_int32_t disable_golden_frame_vp8;
    pj_int32_t disable_altref_frame_vp8;
    pj_int32_t enable_ltrp_kf_fix;
    pj_int32_t force_kf_after_ltrp_failure;
    /* Unsigned, so there is no negative "unset" value: -1 stored here reads back as 4294967295 ms,
       about 49.7 days. */
    pj_uint32_t max_ltr_validity_ms;
    pj_int32_t ltrp_qp_offset;
    pj_int32_t enable_ltrp_weighted_qp;
    float ltrp_kf_frame_size_wt;
    float ltrp_kf_correction_factor_wt;
    float ltrp_kf_bpmb_wt;
    pj_int32_t report_qp_vp8;
    pj_int32_t skip_nack_if_ltrp_sent;
    pj_int32_t enable_ltr_size_fix;
    pj_int32_t enable_vid_frame_logging;
    pj_int32_t enable_fragmentation_fix;
    pj_int32_t comb_psnr_sample_interval;
    pj_int32_t refresh_vp9_key_frame_during_res_change;
    pj_int32_t enable_h265_enc;
    pj_uint32_t min_packets_per_frame;
    pj_int32_t equalize_packet_sizes;
    pj_uint32_t min_fragmentation_size;
    pj_uint32_t group_video_encode_height;
    pj_uint32_t group_video_encode_width;
    pj_uint32_t vpx_max_width;
    pj_uint32_t vpx_max_height;
    pj_int32_t enable_init_res_fix;
    pj_int32_t dyn_vpx_lib_state;
    pj_int32_t enable_kf_switch_fix;
    pj_int32_t vpx_tuning_type;
    pj_int32_t enable_passthrough_frame_dropper;
} vid_encoder_params_t;

typedef struct vid_decoder_params_t
{
    pj_int32_t enable_h265_dec;
    /* A bit mask: test single bits with &, as several may be set at once. 0 selects none. */
    pj_uint32_t disable_h264_dec_impl_mask;
    pj_int32_t enable_vpx_postproc;
    /* libvpx post-processing flags are bits joined with OR; 3, for example, is deblocking (1) plus
       demacroblocking (2). */
    pj_int32_t vpx_pp_flags;
    pj_int32_t vpx_pp_deblocking_level;
    pj_int32_t ltr_pool_hold_list_max_frames;
    pj_int32_t allow_ltrp_for_crc_mismatch;
    pj_int32_t use_ltrp_for_vpx_failure;
    pj_int32_t enable_dec_ltr_size_check;
    pj_uint32_t max_ltr_validity_ms;
    pj_uint32_t android_media_codec_init_width;
    pj_uint32_t android_media_codec_init_height;
    pj_int32_t enable_configurable_decode_buffer_size;
    pj_uint32_t android_media_codec_decode_buffer_size;
    pj_uint32_t max_nacks_throttled;
    pj_int32_t nack_if_rpsi_throttled;
    pj_int32_t nack_if_pli_throttled;
    float ltrp_nack_pkt_cnt_wt;
    pj_int32_t enable_jb_kf_offset_fix;
    pj_uint32_t vpx_max_width;
    pj_uint32_t vpx_max_height;
    pj_int32_t dyn_vpx_lib_state;
    pj_int32_t vpx_payload_descriptor_t_k_fix;
    pj_int32_t vpx_rfc_keyframe;
    pj_int32_t enable_ios_dec_err_fix;
    pj_int32_t enable_ios_sei_fix;
    pj_int32_t enable_h26x_nal_start_code_4bytes;
    pj_int32_t enable_ios_h264_validate_frame;
    /* No key: 0 in the block; the video codec set-up writes its own value
     * into its copy of this record. */
    pj_int32_t codec_setup_value;
    /* Stands behind codec_setup_value, at byte 116 of a 120-byte record, so it keeps its place
       only while that keyless member stays. */
    pj_int32_t enable_dec_ltrp_size_check;
} vid_decoder_params_t;

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_VID_CODEC_H__ */
