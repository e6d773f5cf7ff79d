/* Rate-control blocks of the parameter record ("rc", "vid_rc") and their
 * rule entries ("rc_dyn", "vid_rc_dyn"). */
#ifndef __KO_VOIP_PARAMS_RATE_H__
#define __KO_VOIP_PARAMS_RATE_H__

#include <pj/types.h>
#include <pjmedia/params/ko_voip_param_desc.h>
#include <pjmedia/params/ko_voip_params_vid_rc.h>

/* Declares the plain data behind rate-control rules: a block of audio settings, and rule entries
   for audio and for video that say when some settings change and to what. An entry pairs a
   condition block with a list of overrides, each naming a member of the matching rate-control
   block by descriptor index. The audio block and the condition blocks hold scalars and arrays by
   value, with no pointers, so a plain struct copy is complete. Audio and video entries share the
   override type but index different descriptor tables, so the two kinds must not be mixed. */
PJ_BEGIN_DECL

/* Audio rate-control block, section "rc". */
typedef struct voip_rc_params_t
{
    pj_uint8_t enable_rate_control;
    pj_int32_t enable_dtx;
    pj_int8_t frames_per_packet;
    pj_int32_t ratecontrol_maxrtt;
    pj_int32_t init_bitrate;
    pj_int32_t target_bitrate;
    /* Member widths are mixed, so an override has to be written with its own width. This member
       and the next are adjacent single bytes: a four-byte write here would also overwrite
       max_frames_per_packet. */
    pj_int8_t min_frames_per_packet;
    pj_int8_t max_frames_per_packet;
    pj_int32_t max_frames_per_packet_duration;
    pj_int32_t pkt_size_thresh_bitrate;
    pj_int32_t low_data_usage_mode;         /* no key: set by the switch */
    pj_int32_t low_data_usage_bitrate;
    pj_int32_t vid_max_br_pct;
    pj_int32_t max_bwe;
    pj_int32_t early_rtt_computation;
    pj_int32_t dtx_wait_period;
    pj_int32_t enable_audio_oob_fec_feature;
    pj_int32_t enable_audio_oob_fec_for_sender;
    /* As wide as the 32-bit integers around it, so width alone does not tell them apart. The bytes
       written must already be a float's: 1.0 is 0x3F800000, while the integer 1 is 0x00000001. */
    float audio_oob_fec_ratio;
    pj_int32_t audio_oob_fec_min_pkts;
    pj_int32_t audio_oob_fec_max_pkts;
    pj_int32_t enable_audio_piggyback_feature;
    pj_int32_t enable_audio_pkt_piggyback_for_sender;
    pj_int32_t audio_piggyback_timeout_msec;
    pj_int32_t c2_mode;
    pj_int32_t c2_max_frames;
    pj_int32_t c2_max_pkts;
    pj_int32_t c2_min_battery;
    pj_int32_t c2_overlap;
    pj_int32_t c2_max_cpu;
    pj_int32_t c2_timeout;
    pj_int32_t c2_nack;
    pj_int32_t nack_delay;
    pj_int32_t nack_timeout;
    float jb_hist_cutoff;
    pj_int8_t jb_pk_max_num;
    pj_int32_t jb_pk_agg;
    pj_int8_t jb_pk_trigger;
    pj_int32_t jb_pk_max_hold;
    pj_int32_t jb_pk_max_period;
    pj_int32_t jb_pk_threshold_ms;
    pj_int32_t fec_mode;
    /* One unsigned byte, as is fec_pkts: the range is 0 to 255, and 300 assigned here would become
       44. */
    pj_uint8_t fec_frames;
    pj_uint8_t fec_pkts;
    pj_uint32_t fec_timeout;
    pj_int32_t fec_nack;
    pj_int32_t enable_unknown_net_fix;
    pj_int32_t enable_remb_throttling;
    pj_uint32_t rx_throttled_kbps;
    pj_int32_t app_mode;
    pj_int32_t min_plr_to_opus;
    pj_uint32_t audio_resend_interval_msec;
} voip_rc_params_t;

/* Thresholds shared by the congestion conditions of a rule. */
typedef struct voip_rc_cond_congestion_t
{
    /* Both condition blocks embed this struct by value, so a member added here changes the layout
       of audio and video rules alike. */
    pj_int32_t cond_congestion_abs_rtt_thr;
    pj_int32_t cond_congestion_no_rtcp_thr;
    pj_int32_t cond_congestion_no_init_rtt_thr;
    pj_int32_t cond_congestion_no_data_thr;
} voip_rc_cond_congestion_t;

/* Conditions of an audio rule. Every byte 0xFF means "not constrained";
 * ranges are [low, high] pairs. */
typedef struct voip_rc_dyn_conds_t
{
    /* In an unconstrained pair both elements read as -1, so -1 cannot serve as a real bound.
       Zeroed memory is not neutral: it gives the range [0, 0]. */
    pj_int32_t cond_range_sec_since_start[2];
    pj_int32_t cond_range_gcall_size[2];
    pj_int32_t cond_range_cellular_peer_pct[2];
    pj_int32_t cond_range_target_total_bitrate[2];
    pj_int32_t cond_range_packet_loss_pct[2];
    pj_int32_t cond_range_rx_packet_loss_pct[2];
    pj_int32_t cond_range_rtt[2];
    pj_int32_t cond_range_ema_target_total_bitrate[2];
    pj_int32_t cond_range_ema_packet_loss_pct[2];
    pj_int32_t cond_range_ema_rx_packet_loss_pct[2];
    pj_int32_t cond_range_ema_rtt[2];
    pj_int32_t cond_range_no_rtcp_time[2];
    pj_int32_t cond_range_tx_bwe[2];
    /* The unset byte 0xFF reads as -1 in this signed type, so a comparison with 255 would not find
       it. */
    pj_int8_t cond_net_medium;
    pj_int8_t cond_peer_net_medium;
    /* Unset has all bits set, so a mask that names every bit cannot be told from an absent one. */
    pj_int32_t cond_platform_mask;
    pj_int32_t cond_peer_platform_mask;
    pj_int32_t cond_congestion_signal_mask;
    pj_int32_t cond_total_bitrate_hysteresis;
    pj_int32_t cond_packet_loss_hysteresis;
    pj_int32_t cond_rtt_hysteresis;
    pj_int32_t cond_tx_bwe_hysteresis;
    voip_rc_cond_congestion_t cond_param_for_congestion;
    /* Unset is -1, which is non-zero: a bare truth test would take an absent setting for an
       enabled one. */
    pj_int32_t cond_permanent_if_matched;
    /* A float whose bytes are all 0xFF is a NaN, unequal even to itself. Test for it before
       smoothing, or the average becomes NaN as well. */
    float cond_target_total_bitrate_ema_alpha;
    float cond_packet_loss_pct_ema_alpha;
    float cond_packet_rx_loss_pct_ema_alpha;
    float cond_rtt_ema_alpha;
    /* Unsigned, so unset is 4294967295 here and a test for a negative value would not catch it. */
    pj_uint32_t cond_pip_threshold_ms;
} voip_rc_dyn_conds_t;

/* Conditions of a video rule. */
typedef struct vid_rc_dyn_conds_t
{
    /* Members named as in the audio block can sit at other offsets: cond_range_packet_loss_pct
       starts at byte 32 there and at byte 40 here. Offsets taken from one block are not valid for
       the other. */
    pj_int32_t cond_range_sec_since_start[2];
    pj_int32_t cond_range_gcall_size[2];
    pj_int32_t cond_range_cellular_peer_pct[2];
    pj_int32_t cond_range_target_bitrate[2];
    pj_int32_t cond_range_target_total_bitrate[2];
    pj_int32_t cond_range_packet_loss_pct[2];
    pj_int32_t cond_range_rtt[2];
    pj_int32_t cond_range_avg_target_bitrate[2];
    pj_int32_t cond_range_avg_target_total_bitrate[2];
    pj_int32_t cond_range_avg_packet_loss_pct[2];
    pj_int32_t cond_range_avg_rtt[2];
    pj_int32_t cond_range_short_term_rtt[2];
    pj_int32_t cond_range_long_term_rtt[2];
    pj_int32_t cond_range_ema_target_bitrate[2];
    pj_int32_t cond_range_ema_target_total_bitrate[2];
    pj_int32_t cond_range_ema_packet_loss_pct[2];
    pj_int32_t cond_range_ema_rtt[2];
    pj_int32_t cond_range_rtt_initial[2];
    pj_int32_t cond_range_no_rtcp_time[2];
    pj_int32_t cond_range_vp8_frames[2];
    pj_int32_t cond_range_avg_vp8_enc_latency[2];
    pj_int32_t cond_range_vp9_frames[2];
    pj_int32_t cond_range_avg_vp9_enc_latency[2];
    pj_int32_t cond_range_remb[2];
    /* These two pairs and the two ceiling ratios below are floats among integer ranges, so they
       need float parsing and comparison; reading their bytes as integers gives unrelated numbers. */
    float cond_range_remb_minus_peer_rx_br[2];
    float cond_range_remb_div_by_peer_rx_br[2];
    pj_int32_t cond_range_peer_rx_bitrate[2];
    pj_int32_t cond_range_init_bwe_bitrate[2];
    float cond_range_tgt_br_div_by_ceiling[2];
    float cond_range_tgt_br_div_by_cong_ceiling[2];
    pj_int32_t cond_range_peer_screen_w[2];
    pj_int32_t cond_range_peer_screen_h[2];
    pj_int32_t cond_range_peer_screen_area[2];
    pj_int32_t cond_range_speaker_level[2];
    pj_int8_t cond_net_medium;
    pj_int8_t cond_peer_net_medium;
    pj_int32_t cond_speaker_status;
    pj_int32_t cond_codec_scheme;
    pj_int32_t cond_codec_type;
    pj_int32_t cond_ongoing_all_ltrp;
    pj_int32_t cond_in_congestion;
    pj_int32_t cond_codecs_contain_only;
    pj_int32_t cond_codecs_contain_any;
    pj_int32_t cond_codecs_contain_none;
    pj_int32_t cond_codecs_contain_all;
    pj_int32_t cond_platform_mask;
    pj_int32_t cond_peer_platform_mask;
    pj_int32_t cond_congestion_signal_mask;
    pj_int32_t cond_battery_low_threshold;
    pj_int32_t cond_battery_drop_threshold;
    pj_int32_t cond_battery_ever_drop_below;
    pj_int32_t cond_battery_ever_drop_faster_than;
    pj_int32_t cond_battery_is_charging;
    pj_int32_t cond_low_quality_vid_mode;
    pj_int32_t cond_bitrate_hysteresis;
    pj_int32_t cond_total_bitrate_hysteresis;
    pj_int32_t cond_rtt_hysteresis;
    pj_int32_t cond_packet_loss_hysteresis;
    voip_rc_cond_congestion_t cond_param_for_congestion;
    pj_int32_t cond_permanent_if_matched;
    float cond_rtt_ema_alpha;
    float cond_target_total_bitrate_ema_alpha;
    float cond_target_bitrate_ema_alpha;
    float cond_packet_loss_pct_ema_alpha;
} vid_rc_dyn_conds_t;

/* One rule: its conditions, then the rate-control members it overrides
 * (descriptor index in the rc or vid_rc table, value bytes, width). */
typedef struct voip_rc_dyn_entry_t
{
    voip_rc_dyn_conds_t conds;
    voip_param_override_t overrides[VOIP_PARAM_MAX_OVERRIDES];
    /* Overrides in use, counted from index 0, and at most VOIP_PARAM_MAX_OVERRIDES. It must be set
       apart from the conditions: filling the whole entry with 0xFF would make it 255. With 0 the
       rule overrides nothing. */
    pj_uint8_t override_count;
} voip_rc_dyn_entry_t;

typedef struct vid_rc_dyn_entry_t
{
    vid_rc_dyn_conds_t conds;
    /* Indexes here refer to the vid_rc table. The override itself does not record its table, so
       only the entry's type tells which block to write. */
    voip_param_override_t overrides[VOIP_PARAM_MAX_OVERRIDES];
    pj_uint8_t override_count;
} vid_rc_dyn_entry_t;

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_RATE_H__ */
