/* Fillers of the estimator, history and scrambler sections: "bwe",
 * "init_bwe", "history_based_bwe", "history_storage" and "xor_cipher".
 *
 * Every member is described by one row (kind, member path, key, filler
 * default); the rows run in fill order, which is also the order of the
 * descriptor table and of the log dump. */
#include <pjmedia/params/ko_voip_param_fillers.h>
#include "ko_voip_param_rows.h"

#include <pj/log.h>
#include <pj/string.h>

#include <stddef.h>

// Fills five sections of the parameter record from constant row tables. Each public filler hands
// its table, together with the document, the record and the descriptor store, to
// voip_param_fill_section_rows and keeps no state of its own. The "init_bwe" filler alone has a
// second step: once the rows have put their value into the record, clamp_probing_pkt_size bounds
// the probe size, and that step is skipped when there is no record. The whole-record fill calls
// these fillers in a fixed order, and moving a call or a row moves the descriptors with it.
#define THIS_FILE "ko_voip_param_filler"

namespace {

/* Paths are spelt from the section's block, as the log dump names them;
 * every row names its key. */
#define ROW VOIP_PARAM_KEY_ROW
// ROW_DEF carries a filler default and ROW has none. For an absent key a ROW_DEF member is set to
// its default, even when that default is 0, while a ROW member keeps what the record already held,
// which is 0 in a freshly zeroed record.
#define ROW_DEF VOIP_PARAM_KEY_ROW_DEF

// Keys are flat although the members are nested: webrtc.bwe_mode is read from "bwe_mode" and
// bwe_impl from "bwe_impl", both directly in the section. A new key must therefore be unique
// across the webrtc members and the outer ones.
constexpr voip_param_row_t bwe_rows[] = {
    ROW_DEF(bwe, ENUM32, webrtc.bwe_mode, "bwe_mode", 0),
    ROW(bwe, BOOL32, webrtc.max_unknown_on_rate_increase,
        "max_unknown_on_rate_increase"),
    ROW_DEF(bwe, BOOL32, webrtc.use_audio_packet_rate, "use_audio_packet_rate", 1),
    ROW_DEF(bwe, BOOL32, webrtc.reset_rcc_on_bwe_reset, "reset_rcc_on_bwe_reset", 1),
    ROW(bwe, BOOL32, webrtc.reset_bwe_on_stream_active_for_audio_call,
        "reset_bwe_on_stream_active_for_audio_call"),
    ROW_DEF(bwe, BOOL32, webrtc.reset_bwe_on_stream_active_for_video_call,
            "reset_bwe_on_stream_active_for_video_call", 1),
    ROW(bwe, BOOL32, webrtc.reset_oud_timestamp_on_bwe_reset,
        "reset_oud_timestamp_on_bwe_reset"),
    ROW(bwe, BOOL32, webrtc.override_fec_ssrc_with_rtp_ssrc,
        "override_fec_ssrc_with_rtp_ssrc"),
    ROW(bwe, UINT8, webrtc.action_on_rtp_marker, "action_on_rtp_marker"),
    ROW(bwe, BOOL32, webrtc.start_remb_with_init_bwe, "start_remb_with_init_bwe"),
    ROW_DEF(bwe, FLOAT, webrtc.start_remb_with_init_bwe_multiplier,
            "start_remb_with_init_bwe_multiplier", 1.0),
    ROW_DEF(bwe, ENUM32, bwe_impl, "bwe_impl", 0),
    ROW(bwe, BOOL32, enable_short_offset, "enable_short_offset"),
    ROW(bwe, BOOL32, short_offset_precise, "short_offset_precise"),
    ROW(bwe, BOOL32, run_bwe_on_sender_side, "run_bwe_on_sender_side"),
    ROW(bwe, BOOL32, delay_based_bwe_bitrate_estimator_enabled,
        "delay_based_bwe_bitrate_estimator_enabled"),
    ROW_DEF(bwe, BOOL32, delay_based_bwe_trendline_filter_enabled,
            "delay_based_bwe_trendline_filter_enabled", 1),
    ROW(bwe, BOOL32, enable_transport_seq_num_ext, "enable_transport_seq_num_ext"),
};

// With an empty section max_bytes becomes 8000, max_bitrate 350000 and probing_pkt_size 500, while
// min_bitrate and delay_ms have no default and keep the record's value. Of the members here only
// probing_pkt_size is bounded after the fill; the others stay as converted.
constexpr voip_param_row_t init_bwe_rows[] = {
    /* The switch is read from "enabled"; "enabled_for_video_call" is no key. */
    ROW(init_bwe, BOOL32, enabled_for_video_call, "enabled"),
    ROW(init_bwe, BOOL32, enabled_for_video_upgrade, "enabled_for_video_upgrade"),
    ROW_DEF(init_bwe, UINT32, max_bytes, "max_bytes", 8000),
    ROW(init_bwe, UINT32, min_bitrate, "min_bitrate"),
    ROW_DEF(init_bwe, UINT32, max_bitrate, "max_bitrate", 350000),
    ROW_DEF(init_bwe, UINT32, max_tx_rott_based_bitrate,
            "max_tx_rott_based_bitrate", 128000),
    ROW(init_bwe, UINT32, delay_ms, "delay_ms"),
    ROW(init_bwe, BOOL32, his_enable, "his_enable"),
    ROW_DEF(init_bwe, INT32, his_recent_call_threshold_sec_cell,
            "his_recent_call_threshold_sec_cell", 60),
    ROW_DEF(init_bwe, INT32, his_recent_call_threshold_sec_wifi,
            "his_recent_call_threshold_sec_wifi", 300),
    ROW_DEF(init_bwe, BOOL32, his_match_peer_jid, "his_match_peer_jid", 1),
    ROW(init_bwe, BOOL32, his_always_use_if_avail, "his_always_use_if_avail"),
    ROW_DEF(init_bwe, BOOL32, his_use_local_rx_bitrate, "his_use_local_rx_bitrate", 1),
    ROW_DEF(init_bwe, FLOAT, his_bitrate_multiplier, "his_bitrate_multiplier", 1.0),
    ROW(init_bwe, BOOL32, his_use_recent_probing, "his_use_recent_probing"),
    ROW_DEF(init_bwe, BOOL32, his_use_recent_probing_rx_bitrate,
            "his_use_recent_probing_rx_bitrate", 1),
    ROW(init_bwe, BOOL32, use_local_probing_rx_bitrate,
        "use_local_probing_rx_bitrate"),
    ROW_DEF(init_bwe, BOOL32, stop_probing_after_call_start,
            "stop_probing_after_call_start", 1),
    ROW(init_bwe, BOOL32, stop_probing_after_accept_received,
        "stop_probing_after_accept_received"),
    ROW_DEF(init_bwe, ENUM32, bwe_clamp_scheme_after_call_start,
            "bwe_clamp_scheme_after_call_start", 0),
    ROW_DEF(init_bwe, INT32, max_iterations, "max_iterations", 1),
    ROW_DEF(init_bwe, FLOAT, additional_iter_threshold, "additional_iter_threshold",
            0.95),
    ROW_DEF(init_bwe, FLOAT, byte_multiplier_per_iter, "byte_multiplier_per_iter",
            1.6),
    ROW_DEF(init_bwe, FLOAT, bitrate_multiplier_per_iter,
            "bitrate_multiplier_per_iter", 1.6),
    ROW_DEF(init_bwe, BOOL32, need_higher_estimate_each_iter,
            "need_higher_estimate_each_iter", 1),
    ROW(init_bwe, BOOL32, enable_one_side_mode, "enable_one_side_mode"),
    ROW_DEF(init_bwe, UINT32, probing_pkt_size, "probing_pkt_size", 500),
    ROW_DEF(init_bwe, UINT32, probing_req_timeout_ms, "probing_req_timeout_ms", 3000),
    ROW_DEF(init_bwe, UINT32, probing_res_timeout_ms, "probing_res_timeout_ms", 1500),
    ROW_DEF(init_bwe, UINT32, init_secondary_video_stream_bitrate,
            "init_secondary_video_stream_bitrate", 778000),
    ROW(init_bwe, BOOL32, stop_probing_before_accept_send,
        "stop_probing_before_accept_send"),
    ROW(init_bwe, BOOL32, cap_estimated_bitrate, "cap_estimated_bitrate"),
    ROW(init_bwe, BOOL32, enable_peer_bwe_based_clamping,
        "enable_peer_bwe_based_clamping"),
    ROW(init_bwe, BOOL32, enable_hist_based, "enable_hist_based"),
    ROW_DEF(init_bwe, UINT32, max_hist_init_bitrate, "max_hist_init_bitrate",
            1000000),
    ROW_DEF(init_bwe, UINT32, init_high_end_bitrate, "init_high_end_bitrate", 512000),
};

// As in init_bwe, the member enabled_for_video_call is read from the key "enabled", so a document
// that spells out the member name does not switch it on.
constexpr voip_param_row_t history_based_bwe_rows[] = {
    ROW(history_based_bwe, BOOL32, enabled_for_video_call, "enabled"),
};

// Stays an array even with a single row: the fill call passes no row count and the table has no
// end marker, so the length can only come from the array type.
constexpr voip_param_row_t history_storage_rows[] = {
    ROW(history_storage, BOOL32, enabled, "enabled"),
};

/* The switch is filled first although the transport expects it last. */
constexpr voip_param_row_t xor_cipher_rows[] = {
    ROW(xor_cipher, BOOL32, enabled, "enabled"),
    ROW_DEF(xor_cipher, UINT32, p1, "p1", VOIP_XOR_CIPHER_DEFAULT_P1),
    ROW_DEF(xor_cipher, UINT32, p2, "p2", VOIP_XOR_CIPHER_DEFAULT_P2),
};



/* The probe size sizes the probe packet buffers, and the value comes from
 * the network. */
void clamp_probing_pkt_size(voip_init_bwe_params_t *ib)
{
    // The value as read is kept apart from the bounded one, because the log line prints both.
    pj_uint32_t v = ib->probing_pkt_size;
    pj_uint32_t c = v;
    // Both bounds are allowed values, so only a size strictly outside them changes. The comparison
    // is unsigned, hence a huge number ends at the maximum.
    if (c < VOIP_INIT_BWE_PROBING_PKT_SIZE_MIN)
        c = VOIP_INIT_BWE_PROBING_PKT_SIZE_MIN;
    else if (c > VOIP_INIT_BWE_PROBING_PKT_SIZE_MAX)
        c = VOIP_INIT_BWE_PROBING_PKT_SIZE_MAX;
    // A size in range is neither written nor logged, so running the clamp again on its own result
    // does nothing.
    if (c == v)
        return;
    // The level test guards the message alone; the corrected size is stored below whether or not
    // it was logged.
    if (2 <= pj_log_get_level())
        pj_log_2(THIS_FILE, "init_bwe.probing_pkt_size %u out of range [%u, %u], using %u",
                 v, VOIP_INIT_BWE_PROBING_PKT_SIZE_MIN,
                 VOIP_INIT_BWE_PROBING_PKT_SIZE_MAX, c);
    ib->probing_pkt_size = c;
}

} // namespace

// In the whole-record fill this section comes late, after "xor_cipher" and before "sfu".
PJ_DEF(void) fill_in_bwe(voip_param_deserializer *doc, voip_params_t *p,
                         voip_param_desc_tables_t *tables)
{
    // The string is the section's name in the document, while the block in the record is fixed by
    // the rows; changing one does not move the other.
    voip_param_fill_section_rows(doc, p, tables, "bwe", bwe_rows);
}

PJ_DEF(void) fill_in_init_bwe(voip_param_deserializer *doc, voip_params_t *p,
                              voip_param_desc_tables_t *tables)
{
    // Has to come before the clamp, since the rows write the default or the document's value and
    // would undo an earlier correction.
    voip_param_fill_section_rows(doc, p, tables, "init_bwe", init_bwe_rows);
    if (p)
        clamp_probing_pkt_size(&p->init_bwe);
}

// Runs directly after the init_bwe filler and before the history_storage one in the whole-record
// fill.
PJ_DEF(void) fill_in_history_based_bwe(voip_param_deserializer *doc, voip_params_t *p,
                                       voip_param_desc_tables_t *tables)
{
    voip_param_fill_section_rows(doc, p, tables, "history_based_bwe", history_based_bwe_rows);
}

PJ_DEF(void) fill_in_history_storage(voip_param_deserializer *doc, voip_params_t *p,
                                     voip_param_desc_tables_t *tables)
{
    voip_param_fill_section_rows(doc, p, tables, "history_storage", history_storage_rows);
}

PJ_DEF(void) fill_in_xor_cipher(voip_param_deserializer *doc, voip_params_t *p,
                                voip_param_desc_tables_t *tables)
{
    // A document that sets only "enabled" still gets usable p1 and p2 from their row defaults, and
    // both are filled even when the switch is off.
    voip_param_fill_section_rows(doc, p, tables, "xor_cipher", xor_cipher_rows);
}
