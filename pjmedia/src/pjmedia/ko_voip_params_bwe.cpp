/* Fillers of the estimator, history and scrambler sections: "bwe",
 * "init_bwe", "history_based_bwe", "history_storage" and "xor_cipher".
 *
 * Every member is described by one row (kind, member path, key, filler
 * default); the rows run in fill order, which is also the order of the
 * descriptor table and of the log dump. */
#include <pjmedia/ko_voip_param_fillers.h>
#include <pjmedia/ko_voip_param_utils.h>

#include <pj/log.h>
#include <pj/string.h>

#include <stddef.h>

#define THIS_FILE "ko_voip_param_filler"

namespace {

// A kind picks the descriptor type, the way the default is written and the converter, in three
// separate switches below. A new kind has to be added to each: the first two would quietly treat
// it as a 32-bit integer, and convert_row would not read it at all.
enum member_kind
{
    KIND_BOOL32,
    KIND_INT32,
    KIND_INT32_QUIET,       /* enumerated modes: failures are not logged */
    KIND_UINT32,
    KIND_UINT8,
    KIND_FLOAT
};

// Nothing checks that the kind fits the member at the offset. convert_row casts the address by
// kind alone, so a kind wider than its member would make the write run into the neighbouring
// member.
struct member_row
{
    member_kind kind;
    pj_size_t offset;       /* from the start of voip_params_t */
    const char *path;       /* for descriptors and conversion messages */
    const char *key;
    // When false, filling does not touch the member before the read, so it keeps whatever the
    // record held on entry.
    pj_bool_t has_default;
    // A double holds every 32-bit integer exactly, so one field can serve the integer, flag and
    // float rows. set_row_default casts it to the member's own type.
    double def;
};

/* Key = member name unless a row says otherwise. */
/* Paths are spelt from the section's block, as the log dump names them. */
#define ROW(kind, block, member, key)                                          \
    {kind, offsetof(voip_params_t, block.member), "p->" #member, key, PJ_FALSE, 0}
// The member path may be nested. "webrtc.bwe_mode" in block bwe gives the offset of
// bwe.webrtc.bwe_mode and the text "p->webrtc.bwe_mode", which leaves out the block name.
#define ROW_DEF(kind, block, member, key, def)                                 \
    {kind, offsetof(voip_params_t, block.member), "p->" #member, key, PJ_TRUE, def}

// The keys are flat even where the members are nested: "bwe_mode" is looked up directly under the
// "bwe" section, with no "webrtc" level in between. The nesting shows only in the offset and the
// path.
const member_row bwe_rows[] = {
    ROW_DEF(KIND_INT32_QUIET, bwe, webrtc.bwe_mode, "bwe_mode", 0),
    ROW(KIND_BOOL32, bwe, webrtc.max_unknown_on_rate_increase,
        "max_unknown_on_rate_increase"),
    ROW_DEF(KIND_BOOL32, bwe, webrtc.use_audio_packet_rate, "use_audio_packet_rate", 1),
    ROW_DEF(KIND_BOOL32, bwe, webrtc.reset_rcc_on_bwe_reset, "reset_rcc_on_bwe_reset", 1),
    ROW(KIND_BOOL32, bwe, webrtc.reset_bwe_on_stream_active_for_audio_call,
        "reset_bwe_on_stream_active_for_audio_call"),
    ROW_DEF(KIND_BOOL32, bwe, webrtc.reset_bwe_on_stream_active_for_video_call,
            "reset_bwe_on_stream_active_for_video_call", 1),
    ROW(KIND_BOOL32, bwe, webrtc.reset_oud_timestamp_on_bwe_reset,
        "reset_oud_timestamp_on_bwe_reset"),
    ROW(KIND_BOOL32, bwe, webrtc.override_fec_ssrc_with_rtp_ssrc,
        "override_fec_ssrc_with_rtp_ssrc"),
    ROW(KIND_UINT8, bwe, webrtc.action_on_rtp_marker, "action_on_rtp_marker"),
    ROW(KIND_BOOL32, bwe, webrtc.start_remb_with_init_bwe, "start_remb_with_init_bwe"),
    ROW_DEF(KIND_FLOAT, bwe, webrtc.start_remb_with_init_bwe_multiplier,
            "start_remb_with_init_bwe_multiplier", 1.0),
    ROW_DEF(KIND_INT32_QUIET, bwe, bwe_impl, "bwe_impl", 0),
    ROW(KIND_BOOL32, bwe, enable_short_offset, "enable_short_offset"),
    ROW(KIND_BOOL32, bwe, short_offset_precise, "short_offset_precise"),
    ROW(KIND_BOOL32, bwe, run_bwe_on_sender_side, "run_bwe_on_sender_side"),
    ROW(KIND_BOOL32, bwe, delay_based_bwe_bitrate_estimator_enabled,
        "delay_based_bwe_bitrate_estimator_enabled"),
    ROW_DEF(KIND_BOOL32, bwe, delay_based_bwe_trendline_filter_enabled,
            "delay_based_bwe_trendline_filter_enabled", 1),
    ROW(KIND_BOOL32, bwe, enable_transport_seq_num_ext, "enable_transport_seq_num_ext"),
};

// Rows without a default and rows with a default of 0 are not the same. min_bitrate keeps its
// earlier content when the section is absent, while bwe_clamp_scheme_after_call_start is set to 0
// through the default setter.
const member_row init_bwe_rows[] = {
    /* The switch is read from "enabled"; "enabled_for_video_call" is no key. */
    ROW(KIND_BOOL32, init_bwe, enabled_for_video_call, "enabled"),
    ROW(KIND_BOOL32, init_bwe, enabled_for_video_upgrade, "enabled_for_video_upgrade"),
    ROW_DEF(KIND_UINT32, init_bwe, max_bytes, "max_bytes", 8000),
    ROW(KIND_UINT32, init_bwe, min_bitrate, "min_bitrate"),
    ROW_DEF(KIND_UINT32, init_bwe, max_bitrate, "max_bitrate", 350000),
    ROW_DEF(KIND_UINT32, init_bwe, max_tx_rott_based_bitrate,
            "max_tx_rott_based_bitrate", 128000),
    ROW(KIND_UINT32, init_bwe, delay_ms, "delay_ms"),
    ROW(KIND_BOOL32, init_bwe, his_enable, "his_enable"),
    ROW_DEF(KIND_INT32, init_bwe, his_recent_call_threshold_sec_cell,
            "his_recent_call_threshold_sec_cell", 60),
    ROW_DEF(KIND_INT32, init_bwe, his_recent_call_threshold_sec_wifi,
            "his_recent_call_threshold_sec_wifi", 300),
    ROW_DEF(KIND_BOOL32, init_bwe, his_match_peer_jid, "his_match_peer_jid", 1),
    ROW(KIND_BOOL32, init_bwe, his_always_use_if_avail, "his_always_use_if_avail"),
    ROW_DEF(KIND_BOOL32, init_bwe, his_use_local_rx_bitrate, "his_use_local_rx_bitrate", 1),
    ROW_DEF(KIND_FLOAT, init_bwe, his_bitrate_multiplier, "his_bitrate_multiplier", 1.0),
    ROW(KIND_BOOL32, init_bwe, his_use_recent_probing, "his_use_recent_probing"),
    ROW_DEF(KIND_BOOL32, init_bwe, his_use_recent_probing_rx_bitrate,
            "his_use_recent_probing_rx_bitrate", 1),
    ROW(KIND_BOOL32, init_bwe, use_local_probing_rx_bitrate,
        "use_local_probing_rx_bitrate"),
    ROW_DEF(KIND_BOOL32, init_bwe, stop_probing_after_call_start,
            "stop_probing_after_call_start", 1),
    ROW(KIND_BOOL32, init_bwe, stop_probing_after_accept_received,
        "stop_probing_after_accept_received"),
    ROW_DEF(KIND_INT32_QUIET, init_bwe, bwe_clamp_scheme_after_call_start,
            "bwe_clamp_scheme_after_call_start", 0),
    ROW_DEF(KIND_INT32, init_bwe, max_iterations, "max_iterations", 1),
    ROW_DEF(KIND_FLOAT, init_bwe, additional_iter_threshold, "additional_iter_threshold",
            0.95),
    ROW_DEF(KIND_FLOAT, init_bwe, byte_multiplier_per_iter, "byte_multiplier_per_iter",
            1.6),
    ROW_DEF(KIND_FLOAT, init_bwe, bitrate_multiplier_per_iter,
            "bitrate_multiplier_per_iter", 1.6),
    ROW_DEF(KIND_BOOL32, init_bwe, need_higher_estimate_each_iter,
            "need_higher_estimate_each_iter", 1),
    ROW(KIND_BOOL32, init_bwe, enable_one_side_mode, "enable_one_side_mode"),
    ROW_DEF(KIND_UINT32, init_bwe, probing_pkt_size, "probing_pkt_size", 500),
    ROW_DEF(KIND_UINT32, init_bwe, probing_req_timeout_ms, "probing_req_timeout_ms", 3000),
    ROW_DEF(KIND_UINT32, init_bwe, probing_res_timeout_ms, "probing_res_timeout_ms", 1500),
    ROW_DEF(KIND_UINT32, init_bwe, init_secondary_video_stream_bitrate,
            "init_secondary_video_stream_bitrate", 778000),
    ROW(KIND_BOOL32, init_bwe, stop_probing_before_accept_send,
        "stop_probing_before_accept_send"),
    ROW(KIND_BOOL32, init_bwe, cap_estimated_bitrate, "cap_estimated_bitrate"),
    ROW(KIND_BOOL32, init_bwe, enable_peer_bwe_based_clamping,
        "enable_peer_bwe_based_clamping"),
    ROW(KIND_BOOL32, init_bwe, enable_hist_based, "enable_hist_based"),
    ROW_DEF(KIND_UINT32, init_bwe, max_hist_init_bitrate, "max_hist_init_bitrate",
            1000000),
    ROW_DEF(KIND_UINT32, init_bwe, init_high_end_bitrate, "init_high_end_bitrate", 512000),
};

// The key "enabled" also appears in other sections. There is no clash, because each lookup starts
// from the node of its own section.
const member_row history_based_bwe_rows[] = {
    ROW(KIND_BOOL32, history_based_bwe, enabled_for_video_call, "enabled"),
};

const member_row history_storage_rows[] = {
    ROW(KIND_BOOL32, history_storage, enabled, "enabled"),
};

/* The switch is filled first although the transport expects it last. */
const member_row xor_cipher_rows[] = {
    ROW(KIND_BOOL32, xor_cipher, enabled, "enabled"),
    ROW_DEF(KIND_UINT32, xor_cipher, p1, "p1", VOIP_XOR_CIPHER_DEFAULT_P1),
    ROW_DEF(KIND_UINT32, xor_cipher, p2, "p2", VOIP_XOR_CIPHER_DEFAULT_P2),
};

#undef ROW
#undef ROW_DEF

/* Stands in for the record when only descriptors are wanted, so member
 * addresses are never formed from a null pointer. Never written. */
const voip_params_t layout_only = {};

// Describes one member to the sink. It is called in both modes, with an address inside either the
// real record or layout_only, so m must be used for its position and not for its content.
void register_row(voip_param_desc_sink_t *sink, const member_row &r, const void *m)
{
    switch (r.kind) {
    case KIND_UINT8:
        voip_param_desc_add_int8(sink, r.path, 1, m, 0);
        break;
    case KIND_FLOAT:
        voip_param_desc_add_float(sink, r.path, 1, m, 0);
        break;
    // Flags, signed and unsigned integers share the 32-bit descriptor, so the table does not tell
    // a KIND_UINT32 member from a KIND_INT32 one.
    default:
        voip_param_desc_add_int32(sink, r.path, 1, m, 0);
        break;
    }
}

// Runs before the document is read, so that a value found there replaces the default and not the
// other way round.
void set_row_default(const member_row &r, void *m)
{
    if (!r.has_default)
        return;
    switch (r.kind) {
    case KIND_UINT8:
        voip_param_set_default8(m, (pj_uint8_t)r.def);
        break;
    // The 32-bit setter takes an integer, so the float travels as its bit pattern. 1.0 is passed
    // as 0x3F800000; a plain numeric cast would pass 1, which read back as a float is a tiny
    // number near zero. The copy through pj_memcpy avoids reading a float through an integer
    // pointer.
    case KIND_FLOAT: {
        float f = (float)r.def;
        pj_uint32_t bits;
        pj_memcpy(&bits, &f, sizeof(bits));
        voip_param_set_default32(m, bits);
        break;
    }
    // The step through pj_int32_t matters for negative defaults: converting a negative double
    // straight to an unsigned type is undefined, while signed to unsigned wraps in a defined way.
    case KIND_INT32:
    case KIND_INT32_QUIET:
        voip_param_set_default32(m, (pj_uint32_t)(pj_int32_t)r.def);
        break;
    // Flags and unsigned values land here, so their defaults must lie within 0..4294967295.
    default:
        voip_param_set_default32(m, (pj_uint32_t)r.def);
        break;
    }
}

// Finds the row's key in the section and hands the node to the converter for the kind. The lookup
// result is not tested here, so how an absent key is handled rests with the converters. The path
// goes along for their messages.
void convert_row(const member_row &r, void *m, const voip_param_node *section)
{
    const voip_param_node *node = voip_param_node_child(section, r.key);
    // There is no default label on purpose of coverage: each kind needs its own case, and
    // compilers that check enum switches can point out one left out.
    switch (r.kind) {
    case KIND_BOOL32:
        voip_param_to_bool32((pj_int32_t *)m, node, r.path);
        break;
    case KIND_INT32:
        voip_param_to_int32((pj_int32_t *)m, node, r.path);
        break;
    case KIND_INT32_QUIET:
        voip_param_to_int32_quiet((pj_int32_t *)m, node, r.path);
        break;
    case KIND_UINT32:
        voip_param_to_uint32((pj_uint32_t *)m, node, r.path);
        break;
    case KIND_UINT8:
        voip_param_to_uint8((pj_uint8_t *)m, node, r.path);
        break;
    case KIND_FLOAT:
        voip_param_to_float((float *)m, node, r.path);
        break;
    }
}

/* The per-member procedure over one section: register, default, read. */
void fill_rows(voip_param_deserializer *doc, voip_params_t *p,
               voip_param_desc_tables_t *tables, const char *section,
               const member_row *rows, pj_size_t n)
{
    const voip_params_t *base = p ? p : &layout_only;
    voip_param_desc_sink_t sink;
    // The sink spans the whole voip_params_t and not just the section's block, which matches row
    // offsets counted from the start of the record. Without tables it gets no array, no counter
    // and a capacity of 0, yet register_row is still called for each row.
    voip_param_desc_sink_init(&sink, section, base, sizeof(*base),
                              tables ? tables->options : NULL,
                              tables ? VOIP_PARAM_DESC_OPTIONS_CAP : 0,
                              tables ? &tables->options_count : NULL);

    // A section that is not found leaves node null. The loop then still registers the rows and
    // writes their defaults, and only the conversion is skipped.
    const voip_param_node *node =
        (p && doc) ? voip_param_deserializer_section(doc, section) : NULL;

    for (pj_size_t i = 0; i < n; ++i) {
        const member_row &r = rows[i];
        register_row(&sink, r, (const char *)base + r.offset);
        if (!p)
            continue;
        void *m = (char *)p + r.offset;
        set_row_default(r, m);
        // The question is put again for each row and only after the default is written, so a row
        // that may not be filled still ends up with its default.
        if (node && voip_param_should_fill())
            convert_row(r, m, node);
    }
}

/* The probe size sizes the probe packet buffers, and the value comes from
 * the network. */
void clamp_probing_pkt_size(voip_init_bwe_params_t *ib)
{
    // Pulls the size to the nearest bound: a value below the minimum becomes the minimum, one
    // above the maximum becomes the maximum. The received value stays in v so the message can show
    // both.
    pj_uint32_t v = ib->probing_pkt_size;
    pj_uint32_t c = v;
    if (c < VOIP_INIT_BWE_PROBING_PKT_SIZE_MIN)
        c = VOIP_INIT_BWE_PROBING_PKT_SIZE_MIN;
    else if (c > VOIP_INIT_BWE_PROBING_PKT_SIZE_MAX)
        c = VOIP_INIT_BWE_PROBING_PKT_SIZE_MAX;
    // A value already in range, bounds included, is neither logged nor written back.
    if (c == v)
        return;
    if (2 <= pj_log_get_level())
        pj_log_2(THIS_FILE, "init_bwe.probing_pkt_size %u out of range [%u, %u], using %u",
                 v, VOIP_INIT_BWE_PROBING_PKT_SIZE_MIN,
                 VOIP_INIT_BWE_PROBING_PKT_SIZE_MAX, c);
    ib->probing_pkt_size = c;
}

} // namespace

// Needs no step after the rows: whatever the converters store for this section is kept as it is.
PJ_DEF(void) fill_in_bwe(voip_param_deserializer *doc, voip_params_t *p,
                         voip_param_desc_tables_t *tables)
{
    fill_rows(doc, p, tables, "bwe", bwe_rows, PJ_ARRAY_SIZE(bwe_rows));
}

PJ_DEF(void) fill_in_init_bwe(voip_param_deserializer *doc, voip_params_t *p,
                              voip_param_desc_tables_t *tables)
{
    fill_rows(doc, p, tables, "init_bwe", init_bwe_rows, PJ_ARRAY_SIZE(init_bwe_rows));
    // This has to follow the rows, because only then does the member hold its final value. A
    // default that was not overwritten passes through the same check as a value read from the
    // document. When only describing there is no record to correct.
    if (p)
        clamp_probing_pkt_size(&p->init_bwe);
}

PJ_DEF(void) fill_in_history_based_bwe(voip_param_deserializer *doc, voip_params_t *p,
                                       voip_param_desc_tables_t *tables)
{
    // The section name doubles as the sink's name, so it must be the document's spelling of the
    // section and not a free label.
    fill_rows(doc, p, tables, "history_based_bwe", history_based_bwe_rows,
              PJ_ARRAY_SIZE(history_based_bwe_rows));
}

PJ_DEF(void) fill_in_history_storage(voip_param_deserializer *doc, voip_params_t *p,
                                     voip_param_desc_tables_t *tables)
{
    fill_rows(doc, p, tables, "history_storage", history_storage_rows,
              PJ_ARRAY_SIZE(history_storage_rows));
}

PJ_DEF(void) fill_in_xor_cipher(voip_param_deserializer *doc, voip_params_t *p,
                                voip_param_desc_tables_t *tables)
{
    // p1 and p2 get their defaults even when the section is absent, while the switch has none and
    // then keeps what the record held before.
    fill_rows(doc, p, tables, "xor_cipher", xor_cipher_rows,
              PJ_ARRAY_SIZE(xor_cipher_rows));
}
