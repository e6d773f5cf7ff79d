/*
 * Checks how fill_in_options turns the "options" section of a JSON document into a voip_params_t
 * record and, when tables are passed, into descriptors in fill order. Tables of cases drive most
 * tests: each row names a key, a text and the member it should reach, and a loop parses a one-key
 * document, fills a zeroed record and reads the member back through its offset. A record filled
 * from "{}" often serves as the reference for defaults. The tests share the fixture's record, its
 * captured log and the non-multi-device switch, which lies outside the fixture and is put back to
 * 0 around each test.
 */
#include "ko_voip_params_test.h"

#include <pjmedia/ko_call_mode.h>
#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/params/ko_voip_params.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::VoipParamsTest;

using ko_test::K;
using ko_test::Member;
using ko_test::read_number;
using ko_test::read_text;
using ko_test::short_name;
using ko_test::same_outside;

// The path given here serves both to locate the member and, as text, to match descriptor names and
// log messages, so it must be spelled as it is reached from the record, for example jb.jb_impl.
#define MEMBER(kind, m) KO_TEST_MEMBER(kind, m)

/* ---- every media, stream and feature key, in fill order ------------------ */

struct KeyCase
{
    // Used only to find the row's descriptor, at index pos - 1 while no key is left out.
    int pos;                /* place in the fill order, 1-based */
    // Name looked up inside "options"; it need not resemble the member's name, as with
    // call_start_delay, which fills call_offer_delay.
    const char *key;
    const char *text;       /* differs from the filler default */
    // Carries the kind, offset, size and path, so one loop can read and compare members of
    // different types.
    Member m;
    // Stays 0 and unused for K::str rows, where the stored text is compared with the text column
    // instead.
    double expected;
    // For numeric rows this is either a default the fill writes or the 0 the record started with;
    // the table does not tell the two apart. K::str rows ignore it and expect an empty text.
    double def;             /* after a fill from an empty document */
};

// Widens both numbers to double so that one struct serves integers and floats. The fractions used
// in the rows, such as 12.5, 0.125 and 1.75, are exact in binary; a value like 0.1 would be
// rounded in a float member and fail the equality check.
#define NUM(pos, key, text, kind, m, v, def)                                   \
    KeyCase { pos, key, text, MEMBER(kind, m), (double)(v), (double)(def) }

// The jumps in pos (3 to 67, 144 and 145, 182 to 191, 233 and 234) are the places of the transport
// keys. A key inserted in the fill order shifts pos in the rows after it, as well as
// kOptionsDescriptors and the positions in kAt. The text must differ from def, or a row whose key
// is ignored would still pass. The texts also exercise the number formats: "0x6" must give 6,
// "0xF0" must give 240, and "false" must give 0 for a boolean.
const KeyCase kKeys[] = {
    NUM(1, "cng", "0", K::b8, enable_cng, 0, 1),
    NUM(2, "hpf", "1", K::b8, hpf.enable, 1, 0),

    NUM(68, "jb_impl", "2", K::e32, jb.jb_impl, 2, 0),
    NUM(69, "jb_algo", "3", K::e32, jb.jb_discard_algo, 3, 0),
    NUM(70, "jb_stretch", "1", K::e32, jb.jb_stretch_algo, 1, 0),
    NUM(71, "jb_max_playout_dist", "-4", K::i32, jb.jb_max_playout_dist, -4, 25),
    NUM(72, "jb_prefetch_delay", "60", K::u32, jb.jb_prefetch_delay, 60, 0),
    NUM(73, "jb_discard_speech_frame_allowed", "1", K::b32,
        jb.jb_discard_speech_frame_allowed, 1, 0),
    NUM(74, "vid_jb_max_ms", "1500", K::u32, vid_jb.jb_max_size_ms, 1500, 0),

    NUM(75, "audio_video_clock_src_sync", "0", K::b32, video.audio_video_clock_src_sync, 0,
        1),
    NUM(76, "lock_video_orientation", "false", K::b32, video.lock_video_orientation, 0, 1),
    NUM(77, "low_battery_notify_threshold", "12.5", K::f32,
        video.low_battery_notify_threshold_pct, 12.5, 5.0),
    NUM(78, "min_capture_fps", "-1", K::i32, video.min_capture_fps, -1, 0),
    NUM(79, "max_capture_fps", "30", K::i32, video.max_capture_fps, 30, 0),
    NUM(80, "setup_video_stream_before_accept", "1", K::b32,
        video.setup_video_stream_before_accept, 1, 0),
    NUM(81, "av_sync_threshold_ms", "400", K::u32, video.av_sync_threshold_ms, 400, 600),
    NUM(82, "good_psnr_threshold", "35", K::u32, video.good_psnr_threshold, 35, 0),
    NUM(83, "good_fps_threshold", "24", K::u32, video.good_fps_threshold, 24, 0),
    NUM(84, "video_codec_priority", "2", K::e32, video.codec_priority, 2, 1),

    NUM(85, "audio_cb_threshold", "7", K::i32, audio_callback_threshold, 7, 0),
    NUM(86, "audio_fps_threshold", "40", K::i32, audio_fps_threshold, 40, 0),
    NUM(87, "silent_detection", "0", K::b32, enable_silence_detection, 0, 1),
    NUM(88, "audio_encode_offload", "0", K::b32, audio_encode_offload, 0, 1),
    NUM(89, "initial_connecting_sound_delay", "800", K::u32, initial_connecting_sound_delay,
        800, 0),
    NUM(90, "force_passive_capture_dev_stream_role", "1", K::b32,
        force_passive_capture_dev_stream_role, 1, 0),
    NUM(91, "enable_face_detection", "1", K::b32, enable_face_detection, 1, 0),
    NUM(92, "enable_adj_enc_res_by_peer", "1", K::b32, enable_adj_enc_res_by_peer, 1, 0),
    NUM(93, "enable_self_preview_size_for_ratio", "0", K::b32,
        enable_self_preview_size_for_ratio, 0, 1),
    NUM(94, "enable_and_group_call_aspect_ratio_fix", "1", K::b32,
        enable_group_call_aspect_ratio_fix, 1, 0),
    NUM(95, "enable_frame_info_based_fmt_update", "1", K::b32,
        enable_frame_info_based_fmt_update, 1, 0),
    NUM(96, "enc_res_align_base", "16", K::u32, enc_res_align_base, 16, 4),
    NUM(97, "mtu_size", "1200", K::u32, mtu_size, 1200, 1470),
    NUM(98, "create_stream_on_offer", "1", K::b32, forward_create_stream, 1, 0),
    NUM(99, "ringback_mode", "3", K::e32, ringback_mode, 3, 1),
    NUM(100, "restart_audio_on_white_noise", "2", K::u8, restart_audio_on_white_noise, 2, 0),
    NUM(101, "rtp_ext_type", "2", K::e32, rtp_config_ext_type, 2, 0),
    NUM(102, "ip_config", "3", K::e32, ip_config, 3, 1),
    NUM(103, "ip_auto_switchover", "1", K::b32, ip_auto_switchover, 1, 0),
    NUM(104, "precise_rx_timestamps_mask", "0x6", K::u32, precise_rx_timestamps_mask, 6, 0),
    NUM(105, "max_audio_ts_jitter_ms", "150", K::i32, max_audio_ts_jitter_ms, 150, 200),
    NUM(106, "max_audio_frame_disorder_distance", "8", K::i32,
        max_audio_frame_disorder_distance, 8, 12),
    NUM(107, "aud_disorder_dist_hist_reset_interv_in_sec", "60", K::i32,
        aud_disorder_dist_hist_reset_interv_in_sec, 60, 30),
    NUM(108, "aud_disorder_hist_percentile", "95.5", K::f32, aud_disorder_hist_percentile,
        95.5, 100.0),
    NUM(109, "min_elastic_disorder_buf_size_in_frames", "3", K::i32,
        min_elastic_disorder_buf_size_in_frames, 3, 5),
    NUM(110, "min_elastic_disorder_buf_size_ratio", "2.25", K::f32,
        min_elastic_disorder_buf_size_ratio, 2.25, 1.5),
    NUM(111, "vid_dec_on_net_thread", "1", K::e32, vid_dec_on_net_thread, 1, 0),

    NUM(112, "rtcp_use_tp_fb_plr", "1", K::b32, rtcp.use_tp_fb_plr, 1, 0),
    NUM(113, "rtcp_use_new_cur_bitrate", "1", K::b32, rtcp.use_new_cur_bitrate, 1, 0),
    NUM(114, "rtcp_report_raw_rtt", "1", K::b32, rtcp.report_raw_rtt, 1, 0),
    NUM(115, "rtcp_plr_min_disorder_dist", "2", K::i32, rtcp.plr_min_disorder_dist, 2, 0),
    NUM(116, "rtcp_plr_max_disorder_dist", "40", K::i32, rtcp.plr_max_disorder_dist, 40, 20),
    NUM(117, "rtcp_count_retrans_packets", "1", K::i32, rtcp.count_retrans_packets, 1, 0),
    NUM(118, "rtcp_count_fec_recovered_packets", "1", K::i32,
        rtcp.count_fec_recovered_packets, 1, 0),
    NUM(119, "rtcp_cur_rx_bitrate_calc_win_sz", "500", K::i32,
        rtcp.cur_rx_bitrate_calc_win_sz, 500, 1000),
    NUM(120, "rtcp_rtt_adjust_threshold_ms", "300", K::i32, rtcp.rtt_adjust_threshold_ms,
        300, 0),
    NUM(121, "rtcp_plr_ema_alpha", "0.125", K::f32, rtcp.plr_ema_alpha, 0.125, 0),
    NUM(122, "rtcp_rx_bitrate_ema_alpha", "0.5", K::f32, rtcp.rx_bitrate_ema_alpha, 0.5, 1.0),
    NUM(123, "rtt_ema_num_samples", "9", K::i32, rtcp.rtt_ema_num_samples, 9, 0),

    NUM(124, "aud_pkt_reorder_pct", "25", K::f32, aud_pkt_reorder_pct, 25, 50.0),
    NUM(125, "vid_pkt_reorder_pct", "12.5", K::f32, vid_pkt_reorder_pct, 12.5, 0),
    NUM(126, "ko_zero_rate_sig", "2", K::e32, ko_zero_rate_sig, 2, 0),
    NUM(127, "enable_ssrc_demux", "1", K::b32, enable_ssrc_demux, 1, 0),
    NUM(128, "enable_video_simulcast", "1", K::b32, enable_video_simulcast, 1, 0),
    /* Read as a number, not as a boolean. */
    NUM(129, "enable_video_rtp_hdr_ext_stream_subscription", "3", K::i32,
        enable_video_rtp_hdr_ext_stream_subscription, 3, 0),
    NUM(130, "send_rtp_hdr_ext_stream_subscription_timeout_ms", "5000", K::u32,
        send_rtp_hdr_ext_stream_subscription_timeout_ms, 5000, 3000),
    NUM(131, "ko_log_time_series", "1", K::b32, ko_log_time_series, 1, 0),
    NUM(132, "enable_transport_feedback", "1", K::b32, enable_transport_feedback, 1, 0),
    NUM(133, "run_rate_control_with_transport_feedback", "1", K::b32,
        run_rate_control_with_transport_feedback, 1, 0),
    NUM(134, "send_transport_feedback_interval_ms", "250", K::u32,
        send_transport_feedback_interval_ms, 250, 1000),
    NUM(135, "use_transport_feedback_for_stats_only", "1", K::b32,
        use_transport_feedback_for_stats_only, 1, 0),
    NUM(136, "read_voip_params", "1", K::b32, read_voip_params, 1, 0),
    NUM(137, "enable_adaptive_tp_when_data_saver", "1", K::b32,
        enable_adaptive_tp_when_data_saver, 1, 0),
    NUM(138, "audio_sampling_rate", "48000", K::u32, audio_sampling_rate, 48000, 0),
    NUM(139, "enable_group_call", "0", K::b32, enable_group_call, 0, 1),
    NUM(140, "use_webtc_neon_funcs", "0", K::b32, use_webtc_neon_funcs, 0, 1),
    NUM(141, "fc_proto", "2", K::e32, fc_proto, 2, 1),
    NUM(142, "enable_pending_call", "1", K::b32, enable_pending_call, 1, 0),
    NUM(143, "enable_hold_and_resume_call", "1", K::b32, enable_hold_and_resume_call, 1, 0),

    NUM(146, "enable_periodical_vid_rr_processing", "0", K::b32,
        enable_periodical_vid_rr_processing, 0, 1),
    NUM(147, "enable_periodical_aud_rr_processing", "1", K::b32,
        enable_periodical_aud_rr_processing, 1, 0),
    NUM(148, "enc_fps_over_capture_fps_threshold", "3", K::u32,
        enc_fps_over_capture_fps_threshold, 3, 0),
    NUM(149, "aud_nack_type", "2", K::u8, aud_nack_type, 2, 0),
    NUM(150, "oob_nack", "3", K::u8, oob_nack, 3, 0),
    NUM(151, "nack_trim_non_speech", "1", K::b32, nack_trim_non_speech, 1, 0),
    NUM(152, "enable_reuse_bwe_last_video_segment", "1", K::b32,
        enable_reuse_bwe_last_video_segment, 1, 0),
    NUM(153, "call_start_delay", "1500", K::u32, call_offer_delay, 1500, 0),
    NUM(154, "use_relay_rtt_as_init_rtt", "0", K::b32, use_relay_rtt_as_init_rtt, 0, 1),
    NUM(155, "opus_fec_cache_size", "32", K::u32, opus_fec_cache_size, 32, 0),
    NUM(156, "enable_vid_one_way_codec_nego", "1", K::b32, enable_vid_one_way_codec_nego, 1,
        0),
    NUM(157, "enable_vid_one_way_codec_dyn_rule", "1", K::b32,
        enable_vid_one_way_codec_dyn_rule, 1, 0),
    NUM(158, "ignore_one_way_codec_nego_after_gcall", "0", K::b32,
        ignore_one_way_codec_nego_after_gcall, 0, 1),
    NUM(159, "enable_force_vpx_fix", "1", K::b32, enable_force_vpx_fix, 1, 0),
    NUM(160, "enable_app_data_stream", "0", K::b32, enable_app_data_stream, 0, 1),
    NUM(161, "support_celt", "1", K::b32, support_celt, 1, 0),
    NUM(162, "caller_timeout", "45", K::u32, caller_timeout, 45, 90),
    NUM(163, "enable_vqm", "1", K::b32, enable_vqm, 1, 0),
    NUM(164, "vqm_use_vidstrm_mutex", "0", K::b32, vqm_use_vidstrm_mutex, 0, 1),
    NUM(165, "enable_ul_audio_lqm", "1", K::b32, enable_ul_audio_lqm, 1, 0),
    NUM(166, "optimize_user_enable", "1", K::b32, optimize_user_enable, 1, 0),
    NUM(167, "vid_pause_notify_user", "1", K::b32, vid_pause_notify_user, 1, 0),
    NUM(168, "enable_ul_vid_pause_standalone", "1", K::b32, enable_ul_vid_pause_standalone,
        1, 0),
    NUM(169, "enable_dl_vid_pause", "1", K::b32, enable_dl_vid_pause, 1, 0),
    NUM(170, "simulate_vpause", "1", K::b32, simulate_vpause, 1, 0),
    NUM(171, "process_rtcp_in_vpause", "1", K::b32, process_rtcp_during_vid_pause, 1, 0),
    NUM(172, "rtcp_ignore_time_ms_after_res", "700", K::u32, rtcp_ignore_time_ms_after_res,
        700, 0),
    NUM(173, "num_vp_afb_after_pause", "-3", K::i16, num_vp_afb_after_pause, -3, 0),
    NUM(174, "report_aud_lqm_stats", "1", K::b32, report_aud_lqm_stats, 1, 0),
    NUM(175, "use_vid_low_q", "1", K::b32, use_vid_low_q, 1, 0),
    NUM(176, "ignore_rtcp_during_vid_low_q", "1", K::b32, ignore_rtcp_during_vid_low_q, 1, 0),
    NUM(177, "aud_lqm_stats_calc_min_kbps", "20", K::i32, aud_lqm_stats_calc_min_kbps, 20,
        35),
    NUM(178, "reset_vid_dis_new_part", "0", K::b32, reset_vid_dis_new_part, 0, 1),
    NUM(179, "reset_vid_dis_part_left", "1", K::b32, reset_vid_dis_part_left, 1, 0),
    NUM(180, "enable_priority_based_codec_impl_selection", "1", K::b32,
        enable_priority_based_codec_impl_selection, 1, 0),
    NUM(181, "enable_hash_based_hybrid_codecs_mask", "0xF0", K::u32,
        enable_hash_based_hybrid_codecs_mask, 0xF0, 0),

    NUM(192, "enable_stop_endpt_polling_for_graceful_exit", "1", K::b32,
        enable_stop_endpt_polling_for_graceful_exit, 1, 0),
    NUM(193, "enable_network_medium_bc", "1", K::b32, enable_network_medium_bc, 1, 0),
    NUM(194, "disable_all_ltrp_event_verbose", "1", K::b32, disable_all_ltrp_event_verbose,
        1, 0),
    NUM(195, "enable_android_high_res_capture", "1", K::b32, enable_android_high_res_capture,
        1, 0),
    NUM(196, "enc_lazy_init_codec_mask", "5", K::u32, enc_lazy_init_codec_mask, 5, 0),
    NUM(197, "dec_lazy_init_codec_mask", "6", K::u32, dec_lazy_init_codec_mask, 6, 0),
    NUM(198, "pool_padding_entropy", "64", K::u32, pool_padding_entropy, 64, 0),
    NUM(199, "enable_speaker_status_changed_events", "1", K::b32,
        enable_speaker_status_changed_events, 1, 0),
    NUM(200, "rtp_incoming_secure_buf", "1", K::b32, rtp_incoming_secure_buf, 1, 0),
    NUM(201, "sender_dtx_ts_fix", "1", K::b32, sender_dtx_ts_fix, 1, 0),
    NUM(202, "sender_dtx_marker_fix", "1", K::b32, sender_dtx_marker_fix, 1, 0),
    NUM(203, "dtx_voice_rtp_marker", "2", K::u32, dtx_voice_rtp_marker, 2, 0),
    NUM(204, "dtx_enable_nack", "1", K::b32, dtx_enable_nack, 1, 0),
    NUM(205, "enable_opus_dtx_fix", "1", K::b32, enable_opus_dtx_fix, 1, 0),
    NUM(206, "dtx_jbuf_adjust", "2", K::u32, dtx_jbuf_adjust, 2, 0),
    NUM(207, "jb_eff_size_fix", "1", K::b32, jb_eff_size_fix, 1, 0),
    NUM(208, "audio_nack_max_seq_req", "50", K::u32, audio_nack_max_seq_req, 50, 0),
    NUM(209, "audio_nack_jitter_multiplier", "1.75", K::f32, audio_nack_jitter_multiplier,
        1.75, 0),
    NUM(210, "audio_nack_algo_mask", "1", K::u32, audio_nack_algo_mask, 1, 0),
    NUM(211, "piggyback_exclude_force_flush", "1", K::b32, piggyback_exclude_force_flush, 1,
        0),
    NUM(212, "enable_loss_info_ext", "1", K::b32, enable_loss_info_ext, 1, 0),
    NUM(213, "process_obsolete_critical_group_update", "1", K::b32,
        process_obsolete_critical_group_update, 1, 0),
    NUM(214, "loss_info_ext_int_msec", "400", K::u32, loss_info_ext_int_msec, 400, 1000),
    NUM(215, "vid_port_renderer_buffer_count", "3", K::i32, vid_port_renderer_buffer_count, 3,
        0),
    NUM(216, "enable_fpp_duration_cap", "1", K::b32, enable_fpp_duration_cap, 1, 0),
    NUM(217, "allow_full_bitrate_range", "1", K::b32, allow_full_bitrate_range, 1, 0),
    NUM(218, "sync_stream_with_interrupted", "1", K::b32, sync_stream_with_interrupted, 1, 0),
    NUM(219, "enable_non_dyn_codec_param_fix", "1", K::b32, enable_non_dyn_codec_param_fix, 1,
        0),
    NUM(220, "use_ema_plr", "1", K::b32, use_ema_plr, 1, 0),
    NUM(221, "tx_pl_perc_attack_ema_alpha", "0.5", K::f32, tx_pl_perc_attack_ema_alpha, 0.5,
        0.75),
    NUM(222, "tx_pl_perc_release_ema_alpha", "0.125", K::f32, tx_pl_perc_release_ema_alpha,
        0.125, 0.25),
    NUM(223, "always_update_audio_stream", "1", K::b32, always_update_audio_stream, 1, 0),
    NUM(224, "no_fec_dup_double_protection", "1", K::b32, no_fec_dup_double_protection, 1, 0),
    NUM(225, "deep_copy_frm_last", "1", K::b32, deep_copy_frm_last, 1, 0),
    NUM(226, "get_pip_stats", "1", K::b32, get_pip_stats, 1, 0),
    NUM(227, "get_dec_error_stats", "1", K::b32, get_dec_error_stats, 1, 0),
    NUM(228, "enable_audio_piggyback_network_mtu_fix", "1", K::b32,
        enable_audio_piggyback_network_mtu_fix, 1, 0),
    NUM(229, "reset_conf_mix_buf_on_downlink_only", "1", K::b32,
        reset_conf_mix_buf_on_downlink_only, 1, 0),
    NUM(230, "enable_vid_dev_set_preferred_driver", "1", K::b32,
        enable_vid_dev_set_preferred_driver, 1, 0),

    KeyCase{231, "connecting_tone_desc", "425/1000/4000",
            MEMBER(K::str, connecting_tone_desc), 0, 0},
    KeyCase{232, "video_upgrade_requestee_tone_desc", "440/200/200,440/200/2000",
            MEMBER(K::str, video_upgrade_requestee_tone_desc), 0, 0},
};

#undef NUM

/* Members the section fills without a descriptor. */
const Member kUndescribed[] = {
    MEMBER(K::b32, vid_one_way_codec_nego_supported),
    Member{offsetof(voip_params_t, tx_net_cond_params_in_json), sizeof(char *), K::str,
           "tx_net_cond_params_in_json"},
    Member{offsetof(voip_params_t, rx_net_cond_params_in_json), sizeof(char *), K::str,
           "rx_net_cond_params_in_json"},
};

/* Options keys with a descriptor, and how many of them the non-multi-device
 * mode leaves out (keys 62 to 64). */
constexpr pj_uint64_t kOptionsDescriptors = 234;
// Subtracted from the total in the non-multi-device mode, 234 - 3 = 231. The index calculation in
// DescriptorsFollowTheFillOrder repeats this 3 as a literal, so the two must change together.
constexpr pj_uint64_t kGatedDescriptors = 3;

// Adds to the base fixture a ready record, a known call mode and short forms for filling from JSON
// text. Parsed documents, the pool and the captured log come from the base class.
class VoipParamsMediaTest : public VoipParamsTest
{
protected:
    // Sets the mode before the test body runs, because the number of descriptors and their places
    // depend on it.
    void SetUp() override
    {
        // The base part is set up first, since this class builds on what it provides.
        VoipParamsTest::SetUp();
        ko_call_set_non_md_mode(0);
        p_ = fresh();
    }

    // GoogleTest runs this even when an ASSERT ends the test early, so a test may switch the mode
    // to 1 and leave the reset to this method.
    void TearDown() override
    {
        // The mode is not tied to the fixture object; left at 1 it would carry over into whichever
        // test runs next in the process.
        ko_call_set_non_md_mode(0);
        VoipParamsTest::TearDown();
    }

    // Each call gives a separate set that the caller owns, so two fills can be compared side by
    // side and counts do not add up across fills.
    static std::unique_ptr<voip_param_desc_tables_t> tables() { return fresh_tables(); }

    // Parses json and runs the options fill over it. A null p produces descriptors only, a null t
    // produces none, and a null pl means the fixture's pool. Because of that last substitution, a
    // test that wants a fill with no pool has to call fill_in_options itself.
    void fill(const std::string &json, voip_params_t *p,
              voip_param_desc_tables_t *t = nullptr, pj_pool_t *pl = nullptr)
    {
        // The parsed document stays with the fixture until destroy_docs() or the end of the test,
        // so the caller has nothing to free.
        fill_in_options(pl ? pl : pool(), doc(json), p, t);
    }

    // Builds a document with one key whose value is a JSON string. Tests that need several keys,
    // numbers, null or objects write the JSON out by hand.
    static std::string options_doc(const std::string &key, const std::string &text)
    {
        return section_doc("options", key, text);
    }

    // Renewed for each test. Loops that need an untouched record for each row make their own with
    // fresh() instead of reusing this one.
    std::unique_ptr<voip_params_t> p_;
};

/* Each key alone sets its member and no other byte of the record, so a
 * row that reads another row's key or writes the wrong member shows. */
TEST_F(VoipParamsMediaTest, EachKeyLandsInItsMemberOnly)
{
    // Reference holding the defaults. Comparing with a zeroed record instead would report members
    // such as mtu_size, which becomes 1470 on every fill, as stray writes.
    auto base = fresh();
    fill("{}", base.get());

    for (const KeyCase &c : kKeys) {
        SCOPED_TRACE(c.key);
        // A new record for each row keeps the value of one key from hiding or faking the effect of
        // the next.
        auto p = fresh();
        fill(options_doc(c.key, c.text), p.get());
        // Texts have no numeric reading, so the two K::str rows are compared as strings and the
        // rest through read_number.
        if (c.m.kind == K::str)
            EXPECT_EQ(read_text(*p, c.m), c.text);
        else
            EXPECT_EQ(read_number(*p, c.m), c.expected);

        // Leaves out the size bytes starting at the member's offset and compares the remainder
        // with the defaults. A row that stores into a neighbour, or writes wider than its member,
        // fails here even when its own value is right.
        EXPECT_TRUE(same_outside(*p, *base, c.m.offset, c.m.size)) << c.m.path;
    }
    // The log is not cleared in this test, so these two checks cover the reference fill and every
    // row at once: each text in kKeys must convert without complaint.
    EXPECT_FALSE(log_.contains("conversion fails"));
    EXPECT_FALSE(log_.contains("not 0 or 1"));
}

/* A zeroed record filled from documents without these keys: the defaults
 * of the table, 0 elsewhere, one-way negotiation supported, no texts. */
TEST_F(VoipParamsMediaTest, DocumentsWithoutTheKeysGiveTheDefaults)
{
    // Four ways for a key to be missing: no section, an empty section, a section of the wrong
    // type, and the right key names under another section. The last one must leave mtu_size at
    // 1470, not 9.
    const char *kDocs[] = {"{}", "{\"options\":{}}", "{\"options\":\"not an object\"}",
                           "{\"rc\":{\"cng\":\"0\",\"mtu_size\":\"9\"}}"};
    for (const char *json : kDocs) {
        SCOPED_TRACE(json);
        auto p = fresh();
        fill(json, p.get());
        // All rows are checked against one fill, since nothing in the document should have touched
        // any of them.
        for (const KeyCase &c : kKeys) {
            SCOPED_TRACE(c.key);
            if (c.m.kind == K::str)
                EXPECT_EQ(read_text(*p, c.m), "");
            else
                EXPECT_EQ(read_number(*p, c.m), c.def);
        }
        // This member has no key and no row in kKeys, so its value of 1 is checked separately.
        EXPECT_EQ(p->vid_one_way_codec_nego_supported, 1);
        EXPECT_EQ(p->tx_net_cond_params_in_json, nullptr);
        EXPECT_EQ(p->rx_net_cond_params_in_json, nullptr);
    }

    /* A document that does not parse behaves as an empty one. */
    voip_param_deserializer bad;
    // The text breaks off after the colon, so parsing must fail. The deserializer is made by hand
    // here because the result of the parse is itself checked; ASSERT stops the test if there is no
    // object to work with.
    ASSERT_EQ(voip_param_deserializer_create(&cp_.factory, "{\"options\":{\"cng\":",
                                             VOIP_PARAM_DOC_RESERVE, &bad),
              PJ_SUCCESS);
    // The failed object is still passed to the fill below, which must then behave as it does for
    // "{}".
    EXPECT_FALSE(voip_param_deserializer_parse(&bad));
    fill_in_options(pool(), &bad, p_.get(), nullptr);
    EXPECT_EQ(p_->enable_cng, 1);
    EXPECT_EQ(p_->mtu_size, 1470u);
    EXPECT_EQ(p_->caller_timeout, 90u);
    // This document was not made through doc(), so the test that created it also destroys it.
    voip_param_deserializer_destroy(&bad);
}

/* Defaults are written again on every fill; members without one keep
 * what an earlier document gave them. */
TEST_F(VoipParamsMediaTest, RefillRestoresDefaultsAndKeepsTheRest)
{
    // Sets members of both sorts in one go: mtu_size, cng, rtcp_plr_max_disorder_dist and
    // tx_pl_perc_attack_ema_alpha have defaults, while hpf, jb_prefetch_delay and
    // connecting_tone_desc do not.
    fill("{\"options\":{\"mtu_size\":\"1000\",\"cng\":\"0\",\"hpf\":\"1\","
         "\"jb_prefetch_delay\":\"80\",\"rtcp_plr_max_disorder_dist\":\"5\","
         "\"tx_pl_perc_attack_ema_alpha\":\"0.5\",\"connecting_tone_desc\":\"a\"}}",
         p_.get());
    // Fills the same record again, so each value below is either a default written over the first
    // document's or a leftover from it. For example mtu_size goes 1470, 1000, 1470, while
    // jb_prefetch_delay goes 0, 80 and stays 80.
    fill("{}", p_.get());
    EXPECT_EQ(p_->mtu_size, 1470u);
    EXPECT_EQ(p_->enable_cng, 1);
    EXPECT_EQ(p_->rtcp.plr_max_disorder_dist, 20);
    EXPECT_EQ(p_->tx_pl_perc_attack_ema_alpha, 0.75f);
    // The 0 listed for hpf in kKeys is only the content of a zeroed record; no default is written,
    // so the 1 survives.
    EXPECT_EQ(p_->hpf.enable, 1);
    EXPECT_EQ(p_->jb.jb_prefetch_delay, 80u);
    EXPECT_STREQ(p_->connecting_tone_desc, "a");
}

/* Where the key differs from the member, the member's own name (or the
 * key without its prefix) is no key. */
TEST_F(VoipParamsMediaTest, RenamedMembersIgnoreTheirOwnNames)
{
    // Any name that matched by mistake would show as a difference from this record of plain
    // defaults.
    auto base = fresh();
    fill("{}", base.get());

    // Holds member names, dotted paths, and keys with a prefix missing or added: the key is
    // rtt_ema_num_samples, so rtcp_rtt_ema_num_samples must do nothing. Each text differs from the
    // member's default, because a match that stored the default again would go unnoticed.
    const std::pair<const char *, const char *> kNotKeys[] = {
        {"enable_cng", "0"},
        {"enable", "1"},
        {"hpf.enable", "1"},
        {"jb_discard_algo", "2"},
        {"jb_stretch_algo", "2"},
        {"jb_max_size_ms", "900"},
        {"low_battery_notify_threshold_pct", "9"},
        {"codec_priority", "3"},
        {"audio_callback_threshold", "4"},
        {"enable_silence_detection", "0"},
        {"enable_group_call_aspect_ratio_fix", "1"},
        {"forward_create_stream", "1"},
        {"rtp_config_ext_type", "3"},
        {"use_tp_fb_plr", "1"},
        {"plr_max_disorder_dist", "3"},
        {"rtcp_rtt_ema_num_samples", "4"},
        {"call_offer_delay", "100"},
        {"process_rtcp_during_vid_pause", "1"},
        {"vid_one_way_codec_nego_supported", "0"},
        {"video.lock_video_orientation", "0"},
    };
    for (const auto &[key, text] : kNotKeys) {
        SCOPED_TRACE(key);
        auto p = fresh();
        fill(options_doc(key, text), p.get());
        // Compares the whole record, padding and pointers included. That works because both
        // records start zeroed and neither document carries a network-condition text, so the
        // pointers are NULL on both sides.
        EXPECT_EQ(std::memcmp(p.get(), base.get(), sizeof(voip_params_t)), 0);
    }
}

/* ---- the one-way codec negotiation flag ------------------------------------ */

TEST_F(VoipParamsMediaTest, OneWayCodecNegotiationIsSupportedAfterEveryFill)
{
    // Cleared by hand so that the 1 found afterwards can only come from the fill.
    p_->vid_one_way_codec_nego_supported = 0;
    // Turning the feature off must not touch the support flag: the key reaches
    // enable_vid_one_way_codec_nego, and the flag beside it has no key at all.
    fill(options_doc("enable_vid_one_way_codec_nego", "0"), p_.get());
    EXPECT_EQ(p_->enable_vid_one_way_codec_nego, 0);
    EXPECT_EQ(p_->vid_one_way_codec_nego_supported, 1);

    /* Also without a document, and in the non-multi-device mode. */
    ko_call_set_non_md_mode(1);
    // The first fill left the flag at 1, so without this line the check below would hold even if
    // the second fill did nothing.
    p_->vid_one_way_codec_nego_supported = 0;
    // Called directly, since fill() always parses a document and this case needs a null one.
    fill_in_options(pool(), nullptr, p_.get(), nullptr);
    EXPECT_EQ(p_->vid_one_way_codec_nego_supported, 1);
}

/* ---- descriptors ------------------------------------------------------------- */

/* The options descriptors in fill order: the media keys at their places
 * between the transport keys, named "vp->" plus the path (short name
 * kept), none for the members without a key. */
TEST_F(VoipParamsMediaTest, DescriptorsFollowTheFillOrder)
{
    // Runs the same checks in both modes, because leaving out keys 62 to 64 moves each later
    // descriptor.
    for (int non_md = 0; non_md <= 1; ++non_md) {
        SCOPED_TRACE(non_md ? "non-multi-device" : "multi-device");
        ko_call_set_non_md_mode(non_md);
        // New tables for each mode, so that the count reflects one fill only.
        auto t = tables();
        auto p = fresh();
        fill("{}", p.get(), t.get());
        // Expects 234 descriptors, or 231 in the non-multi-device mode. It is an ASSERT because
        // the loop below indexes by position, and with a different count those positions would
        // mean nothing.
        ASSERT_EQ(t->options_count, kOptionsDescriptors - (non_md ? kGatedDescriptors : 0));

        for (const KeyCase &c : kKeys) {
            SCOPED_TRACE(c.m.path);
            /* Keys after 64 move up by the three gated ones. */
            pj_size_t at = (pj_size_t)c.pos - 1 - (non_md && c.pos > 64 ? 3 : 0);
            // Key 68 (jb_impl) is at index 67 in the multi-device mode and at 68 - 1 - 3 = 64 in
            // the other; key 2 is at index 1 in both.
            const voip_param_desc_t &d = t->options[at];
            EXPECT_EQ((pj_size_t)d.offset, c.m.offset);
            EXPECT_EQ(d.size, c.m.size);
            EXPECT_STREQ(d.section, "options");
            // The name follows the member, not the JSON key: key call_start_delay is described
            // through the path call_offer_delay.
            EXPECT_STREQ(d.name, short_name(c.m.path));
            // Only three types are told apart. Booleans, enumerations and integers of each width
            // share VOIP_PARAM_TYPE_INT, so the size checked above is what separates a K::u8 from
            // a K::u32.
            EXPECT_EQ(d.type, c.m.kind == K::f32   ? VOIP_PARAM_TYPE_FLOAT
                              : c.m.kind == K::str ? VOIP_PARAM_TYPE_STR
                                                   : VOIP_PARAM_TYPE_INT);
            EXPECT_EQ(d.dyn, 0);
        }
        // An undescribed member has no position to look at, so the whole table is searched for its
        // offset.
        for (pj_uint64_t i = 0; i < t->options_count; ++i)
            for (const Member &m : kUndescribed)
                EXPECT_NE((pj_size_t)t->options[i].offset, m.offset) << m.path;
    }
}

/* The transport keys keep their places around the media keys. */
TEST_F(VoipParamsMediaTest, TransportKeysSitBetweenTheMediaRuns)
{
    // SetUp has selected the multi-device mode, so the positions below apply without the shift by
    // three.
    auto t = tables();
    fill("{}", p_.get(), t.get());
    ASSERT_EQ(t->options_count, kOptionsDescriptors);
    // The first and last key of each run that kKeys skips. If both ends of a run and the media
    // keys around it are in place, a key added to or dropped from the run shows up here or in the
    // count.
    const std::pair<int, pj_size_t> kAt[] = {
        {3, offsetof(voip_params_t, tp.tx_cache_size_pkts)},
        {67, offsetof(voip_params_t, tp.enable_strict_stun_tid_check)},
        {144, offsetof(voip_params_t, tp.forbid_p2p_for_non_contact)},
        {145, offsetof(voip_params_t, tp.discard_peer_packets_for_non_contact)},
        {182, offsetof(voip_params_t, tp.enable_endpt_event_for_graceful_exit)},
        {191, offsetof(voip_params_t, tp.max_rtp_video_packet_resends)},
        {233, offsetof(voip_params_t, tp.enable_rtp_last_seqnum_offset_fix)},
        {234, offsetof(voip_params_t, tp.enable_process_peer_stream_subscription)},
    };
    // Positions count from 1 and the array from 0, hence pos - 1; key 234 is the last entry, at
    // index 233.
    for (const auto &[pos, off] : kAt)
        EXPECT_EQ((pj_size_t)t->options[pos - 1].offset, off) << "key " << pos;
}

/* Without a record only the descriptors are made, at the same offsets. */
TEST_F(VoipParamsMediaTest, DescriptorsWithoutARecordMatch)
{
    // Two sets, filled from the same document with and without a record, so that the record is the
    // only difference between them.
    auto with = tables();
    auto without = tables();
    const std::string json = options_doc("mtu_size", "900");
    fill(json, p_.get(), with.get());
    // With no record there is nowhere to store the 900, and the offsets cannot be worked out from
    // a real object's address; they must still equal those of the first fill.
    fill(json, nullptr, without.get());
    // Stops here on unequal counts, since the loop uses the count of one table to index both.
    ASSERT_EQ(without->options_count, with->options_count);
    for (pj_uint64_t i = 0; i < with->options_count; ++i) {
        EXPECT_EQ(with->options[i].offset, without->options[i].offset);
        EXPECT_STREQ(with->options[i].name, without->options[i].name);
    }
}

/* ---- values that do not convert --------------------------------------------- */

struct BadCase
{
    // A real key, so that the failure lies in the text and not in the lookup.
    const char *key;
    // Chosen so that it does not convert to the member's kind.
    const char *text;
    // Must be numeric, because the loop reads it with read_number.
    Member m;
    bool logged;            /* reported under "vp->" + path */
};

// Covers each numeric kind, with and without a default. "12b" shows that a number followed by
// other characters is refused whole: oob_nack stays 0 and does not become 12. A lone "-" is
// refused as well.
const BadCase kBad[] = {
    {"mtu_size", "big", MEMBER(K::u32, mtu_size), true},
    {"jb_max_playout_dist", "x", MEMBER(K::i32, jb.jb_max_playout_dist), true},
    {"low_battery_notify_threshold", "low", MEMBER(K::f32, video.low_battery_notify_threshold_pct),
     true},
    {"rtcp_rx_bitrate_ema_alpha", "one", MEMBER(K::f32, rtcp.rx_bitrate_ema_alpha), true},
    {"num_vp_afb_after_pause", "?", MEMBER(K::i16, num_vp_afb_after_pause), true},
    {"oob_nack", "12b", MEMBER(K::u8, oob_nack), true},
    {"tx_pl_perc_release_ema_alpha", "-", MEMBER(K::f32, tx_pl_perc_release_ema_alpha), true},
    /* Enumerations fail without a message. */
    {"ringback_mode", "loud", MEMBER(K::e32, ringback_mode), false},
    {"video_codec_priority", "h264", MEMBER(K::e32, video.codec_priority), false},
    {"jb_impl", "new", MEMBER(K::e32, jb.jb_impl), false},
    /* A boolean that is neither a number nor a truth word stores nothing. */
    {"cng", "maybe", MEMBER(K::b8, enable_cng), false},
    {"enable_group_call", "yes", MEMBER(K::b32, enable_group_call), false},
};

// A failed conversion must leave what a fill without the key leaves: the default where there is
// one, as 1470 for mtu_size, otherwise the earlier content, here 0.
TEST_F(VoipParamsMediaTest, BadValuesKeepTheMember)
{
    auto base = fresh();
    fill("{}", base.get());
    for (const BadCase &c : kBad) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        // Cleared for each row, so a message from an earlier row cannot satisfy or upset the count
        // below.
        log_.clear();
        auto p = fresh();
        fill(options_doc(c.key, c.text), p.get());
        EXPECT_EQ(read_number(*p, c.m), read_number(*base, c.m));
        // The message names the member's path, not the key: a bad low_battery_notify_threshold is
        // reported as vp->video.low_battery_notify_threshold_pct.
        EXPECT_EQ(log_.count(std::string("Parameter vp->") + c.m.path + " conversion fails"),
                  c.logged ? 1u : 0u);
        // Looks for the message under whatever name, which catches a silent kind that logs after
        // all, with a different path than the one counted above.
        EXPECT_EQ(log_.contains("conversion fails"), c.logged);
    }
}

/* Values that are not JSON strings carry no text. */
TEST_F(VoipParamsMediaTest, NonStringValuesLeaveMembersAlone)
{
    // One value of each other JSON type: number, false, true, null and object. The 900 without
    // quotes leaves mtu_size at 1470, and a bare true leaves hpf at 0, although the same values
    // given as strings would be stored.
    fill("{\"options\":{\"mtu_size\":900,\"cng\":false,\"hpf\":true,"
         "\"caller_timeout\":null,\"connecting_tone_desc\":{\"f\":\"1\"}}}",
         p_.get());
    EXPECT_EQ(p_->mtu_size, 1470u);
    EXPECT_EQ(p_->enable_cng, 1);
    EXPECT_EQ(p_->hpf.enable, 0);
    EXPECT_EQ(p_->caller_timeout, 90u);
    EXPECT_STREQ(p_->connecting_tone_desc, "");
}

/* ---- tone texts ------------------------------------------------------------ */

TEST_F(VoipParamsMediaTest, ToneTextsUpTo1023CharactersAreStored)
{
    // The longest text that fits: 1023 characters and the terminating zero fill the 1024 bytes
    // named in the log message.
    const std::string fits(1023, 't');
    fill(options_doc("connecting_tone_desc", fits), p_.get());
    EXPECT_EQ(std::string(p_->connecting_tone_desc), fits);
    EXPECT_FALSE(log_.contains("too small"));

    /* One more is refused and the previous text stays. */
    fill(options_doc("connecting_tone_desc", std::string(1024, 'u')), p_.get());
    EXPECT_EQ(std::string(p_->connecting_tone_desc), fits);
    // Counted over the whole test, so it also confirms that the 1023-character text before it
    // raised no such message.
    EXPECT_EQ(log_.count("Buffer size (1024) too small for vp->connecting_tone_desc"), 1u);

    // A text far over the limit is refused like one that is a single character too long. Nothing
    // is stored, not even a shortened part, so this member is still empty.
    fill(options_doc("video_upgrade_requestee_tone_desc", std::string(5000, 'v')), p_.get());
    EXPECT_STREQ(p_->video_upgrade_requestee_tone_desc, "");
    // The member's name is part of the search text because the log still holds the message about
    // connecting_tone_desc.
    EXPECT_EQ(log_.count("too small for vp->video_upgrade_requestee_tone_desc"), 1u);

    /* A shorter text replaces a longer one whole. */
    fill(options_doc("connecting_tone_desc", "ab"), p_.get());
    // Follows a stored text of 1023 characters, so leftovers would be visible.
    EXPECT_STREQ(p_->connecting_tone_desc, "ab");
    // Index 2 is the terminator of "ab"; index 3 lies behind it and held a 't' before. A zero
    // there shows that the old text was overwritten beyond the new terminator too.
    EXPECT_EQ(p_->connecting_tone_desc[3], '\0');
}

/* ---- network-condition texts ------------------------------------------------ */

TEST_F(VoipParamsMediaTest, NetConditionTextsArePoolCopies)
{
    // One pool serves both fills of this test, so the copies from the first stay valid while the
    // second makes new ones.
    pj_pool_t *pl = pool("net_cond");
    // The backslashes must reach the JSON parser: the value is a string that itself contains JSON,
    // and unescaped quotes would end it early.
    const std::string tx = "{\\\"loss\\\":5}";       /* {"loss":5} once parsed */
    fill("{\"options\":{\"tx_net_cond_params_in_json\":\"" + tx +
             "\",\"rx_net_cond_params_in_json\":\"delay=40\"}}",
         p_.get(), nullptr, pl);
    // ASSERT, because the comparisons below read through these pointers.
    ASSERT_NE(p_->tx_net_cond_params_in_json, nullptr);
    ASSERT_NE(p_->rx_net_cond_params_in_json, nullptr);
    EXPECT_STREQ(p_->tx_net_cond_params_in_json, "{\"loss\":5}");
    EXPECT_STREQ(p_->rx_net_cond_params_in_json, "delay=40");

    /* The copies outlive the document they came from. */
    destroy_docs();
    // A pointer into the parsed document would dangle at this point; a copy in the pool does not.
    EXPECT_STREQ(p_->rx_net_cond_params_in_json, "delay=40");

    /* A later fill that carries the key gets a new buffer; the old one
     * stays intact in the pool. One that lacks it keeps the pointer. */
    char *old_rx = p_->rx_net_cond_params_in_json;
    // Kept to compare addresses later: equal text alone would not show whether a second copy was
    // made.
    char *old_tx = p_->tx_net_cond_params_in_json;
    // Carries only the rx key, so one fill shows both outcomes: rx gets a new address, tx keeps
    // its old one.
    fill(options_doc("rx_net_cond_params_in_json", "delay=80"), p_.get(), nullptr, pl);
    EXPECT_NE(p_->rx_net_cond_params_in_json, old_rx);
    EXPECT_STREQ(p_->rx_net_cond_params_in_json, "delay=80");
    // Pool memory is given back with the pool and not block by block, so whoever still holds the
    // old pointer can read it.
    EXPECT_STREQ(old_rx, "delay=40");
    EXPECT_EQ(p_->tx_net_cond_params_in_json, old_tx);
    EXPECT_FALSE(log_.contains("pj_strcpy_s error"));
}

// Fills each document twice, first over a NULL pointer and then over one set by hand, since only
// the second pass tells "left alone" from "set to NULL".
TEST_F(VoipParamsMediaTest, EmptyOrAbsentNetConditionTextsKeepThePointer)
{
    // An empty object counts as absent here, unlike an object with members, which the next test
    // covers.
    const char *kDocs[] = {
        "{\"options\":{\"tx_net_cond_params_in_json\":\"\"}}",
        "{\"options\":{\"tx_net_cond_params_in_json\":5}}",
        "{\"options\":{\"tx_net_cond_params_in_json\":null}}",
        "{\"options\":{\"tx_net_cond_params_in_json\":{}}}",
        "{\"options\":{}}",
        "{}",
    };
    for (const char *json : kDocs) {
        SCOPED_TRACE(json);
        auto p = fresh();
        fill(json, p.get());
        EXPECT_EQ(p->tx_net_cond_params_in_json, nullptr);
        EXPECT_EQ(p->rx_net_cond_params_in_json, nullptr);

        // A local array is enough, because only the address is compared after the fill.
        char kept[] = "kept";
        p->tx_net_cond_params_in_json = kept;
        fill(json, p.get());
        EXPECT_EQ(p->tx_net_cond_params_in_json, kept);
    }
}

/* An object with members is given, but as a node it has no text: the
 * member points at an empty text of its own. */
TEST_F(VoipParamsMediaTest, NetConditionObjectGivesAnEmptyText)
{
    // The inner "5" belongs to the key loss, one level down, and must not be taken as the text of
    // the outer key.
    fill("{\"options\":{\"tx_net_cond_params_in_json\":{\"loss\":\"5\"}}}", p_.get());
    ASSERT_NE(p_->tx_net_cond_params_in_json, nullptr);
    EXPECT_STREQ(p_->tx_net_cond_params_in_json, "");
    EXPECT_EQ(p_->rx_net_cond_params_in_json, nullptr);
}

/* A text holding a zero byte of its own is copied up to that byte, the
 * length every later copy of the record measures. */
TEST_F(VoipParamsMediaTest, NetConditionTextEndsAtItsFirstZeroByte)
{
    // The doubled backslash hands the escape to the JSON parser, which turns it into a zero byte
    // between "ab" and "cd"; a single one would be interpreted by the C++ compiler.
    fill("{\"options\":{\"rx_net_cond_params_in_json\":\"ab\\u0000cd\"}}", p_.get());
    ASSERT_NE(p_->rx_net_cond_params_in_json, nullptr);
    EXPECT_STREQ(p_->rx_net_cond_params_in_json, "ab");
}

/* Without a pool to copy into, the member ends NULL and the copy failure
 * is logged; the rest of the section is filled. */
TEST_F(VoipParamsMediaTest, NetConditionTextWithoutAPoolIsNull)
{
    // Starts from a pointer that is not NULL, so the NULL below has to be written by the fill.
    // This differs from an absent key, where the old pointer stays.
    char stale[] = "stale";
    p_->tx_net_cond_params_in_json = stale;
    // Goes around fill(), which would replace the null pool with the fixture's own.
    fill_in_options(nullptr,
                    doc("{\"options\":{\"tx_net_cond_params_in_json\":\"x\","
                        "\"mtu_size\":\"1000\",\"enable_process_peer_stream_subscription\":"
                        "\"0\"}}"),
                    p_.get(), nullptr);
    EXPECT_EQ(p_->tx_net_cond_params_in_json, nullptr);
    EXPECT_EQ(p_->rx_net_cond_params_in_json, nullptr);
    // Exactly one message: the tx text is present and its copy fails, while rx has no key and no
    // copy is tried.
    EXPECT_EQ(log_.count("pj_strcpy_s error"), 1u);
    EXPECT_EQ(p_->mtu_size, 1000u);
    // This is the member of key 234, the last one in the fill order, so together with mtu_size it
    // shows that the fill carried on after the failed copy.
    EXPECT_EQ(p_->tp.enable_process_peer_stream_subscription, 0);
}

/* ---- values from the network that size memory or overflow ------------------- */

struct ClampCase
{
    // Only keys whose value has an upper limit appear here; other numbers are stored as converted.
    const char *key;
    const char *text;
    Member m;
    // Value after limiting, which equals the text when the text is in range.
    double expected;
    // Whether an "out of range" message naming the member is expected; a value equal to the limit
    // must not raise one.
    bool logged;
};

// Pairs values beyond a limit with the limit itself to fix the exact edge. For the unsigned cache
// size, "-1" must end at the upper limit of 256 and not at 0. For caller_timeout the largest
// accepted value is 4294967, because 4294967 * 1000 = 4294967000 still fits in 32 bits.
const ClampCase kClamps[] = {
    {"opus_fec_cache_size", "100000", MEMBER(K::u32, opus_fec_cache_size), 256, true},
    {"opus_fec_cache_size", "-1", MEMBER(K::u32, opus_fec_cache_size), 256, true},
    {"opus_fec_cache_size", "256", MEMBER(K::u32, opus_fec_cache_size), 256, false},
    /* In milliseconds this would wrap to a time-out of 704 ms. */
    {"caller_timeout", "4294968", MEMBER(K::u32, caller_timeout), 4294967, true},
    {"caller_timeout", "4294967", MEMBER(K::u32, caller_timeout), 4294967, false},
    {"caller_timeout", "0", MEMBER(K::u32, caller_timeout), 0, false},
};

// Out-of-range numbers are stored as the limit, unlike texts that do not convert, which leave the
// member as it was.
TEST_F(VoipParamsMediaTest, SizesFromTheNetworkAreClamped)
{
    for (const ClampCase &c : kClamps) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        // Needed because rows that expect a message are followed by rows that expect none.
        log_.clear();
        auto p = fresh();
        fill(options_doc(c.key, c.text), p.get());
        // A double holds each 32-bit integer exactly, so equality is reliable even near the top of
        // the range.
        EXPECT_EQ(read_number(*p, c.m), c.expected);
        EXPECT_EQ(log_.contains("out of range"), c.logged);
        if (c.logged) {
            // Asked only when a message is due; with an empty log the path could not be found.
            EXPECT_TRUE(log_.contains(c.m.path));
        }
    }
}

} // namespace
