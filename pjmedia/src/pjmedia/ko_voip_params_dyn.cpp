/* Conditions of the "rc_dyn" and "vid_rc_dyn" rule entries.
 *
 * A rule constrains only the quantities it names: the defaults routine
 * marks every condition unset (all bytes 0xFF) and no condition has a
 * filler default, so an absent key, or one that fails to convert, leaves
 * the condition unset. Ranges are "low,high" pairs without a count member.
 *
 * Describing (tables, no entry) registers the conditions into the rc_dyn
 * or vid_rc_dyn table with offsets from the start of an entry; reading
 * (entry, no tables) fills one entry's conditions from its rule element. */
#include <pjmedia/ko_voip_param_fillers.h>
#include <pjmedia/ko_voip_param_utils.h>

#include <stddef.h>

namespace {

// The kind fixes the width of the condition, its descriptor and its converter. make_row checks the
// width at compile time; the choice between kinds of equal width is left to whoever writes the
// row.
enum cond_kind
{
    COND_INT_RANGE,
    COND_FLOAT_RANGE,
    COND_INT8,
    COND_INT32,
    COND_UINT32,
    COND_FLOAT,
    COND_CODEC_MASK         /* a codec list text */
};

// Unlike a row with a filler default, this one has nothing to write when the key is missing. The
// entry must already carry its unset marks when it arrives here.
struct cond_row
{
    cond_kind kind;
    pj_size_t offset;       /* from the start of the entry */
    const char *path;       /* "p->conds.<member>" */
    const char *key;
};

// Gives the bytes a condition of this kind takes up in the entry. It is constexpr so that make_row
// can compare it with the member's sizeof while the tables are being built.
constexpr pj_size_t kind_width(cond_kind k)
{
    switch (k) {
    case COND_INT_RANGE:
    case COND_FLOAT_RANGE:
        // Two elements of four bytes, low and high, for integer and float ranges alike.
        return 2 * 4;
    case COND_INT8:
        return 1;
    // Covers the 32-bit integers, floats and codec masks. A new kind of another width needs its
    // own case, or make_row would compare against 4.
    default:
        return 4;
    }
}

constexpr cond_row make_row(cond_kind kind, pj_size_t offset, pj_size_t size,
                            const char *path, const char *key)
{
    // The tables are constexpr, so reaching this throw during their evaluation stops the build.
    // COND_INT8 on a four-byte member compares 1 with 4 and is refused. COND_FLOAT on a 32-bit
    // integer compares 4 with 4 and passes, so such a mix-up is not caught here.
    if (kind_width(kind) != size)
        throw "row kind does not match the member's width";
    return cond_row{kind, offset, path, key};
}

/* The descriptors count from the entry; the conditions lead it. */
static_assert(offsetof(voip_rc_dyn_entry_t, conds) == 0, "conditions lead the entry");
// fill_conds gives the sink the entry's address together with the size of conds alone. That range
// covers the conditions only while they sit at offset 0; a member placed before them would shift
// the last ones out of it.
static_assert(offsetof(vid_rc_dyn_entry_t, conds) == 0, "conditions lead the entry");

/* Key = member name unless a row names it. ENTRY is the entry type of the
 * table being spelt. */
#define COND_KEY(kind, m, key)                                                 \
    make_row(kind, offsetof(ENTRY, conds.m), sizeof(((ENTRY *)0)->conds.m),   \
             "p->conds." #m, key)
// ENTRY is looked up where a row is expanded and not where the macro is defined, so the same
// macros serve both entry types. The null pointer inside sizeof is never followed, because the
// operand is not evaluated.
#define COND(kind, m) COND_KEY(kind, m, #m)
/* Shared congestion thresholds: keyed by their own name. */
#define CONGESTION(m) COND_KEY(COND_INT32, cond_param_for_congestion.m, #m)

// Must stand before the table and be undefined after it, so that the second table can name its own
// entry type.
#define ENTRY voip_rc_dyn_entry_t
// The rows are described and read in this order. The congestion thresholds sit in a nested struct,
// but their keys carry no trace of it: the path reads
// "p->conds.cond_param_for_congestion.cond_congestion_abs_rtt_thr" and the key just
// "cond_congestion_abs_rtt_thr".
constexpr cond_row rc_cond_rows[] = {
    COND(COND_INT_RANGE, cond_range_sec_since_start),
    COND(COND_INT_RANGE, cond_range_gcall_size),
    COND(COND_INT_RANGE, cond_range_cellular_peer_pct),
    COND(COND_INT_RANGE, cond_range_target_total_bitrate),
    COND(COND_INT_RANGE, cond_range_packet_loss_pct),
    COND(COND_INT_RANGE, cond_range_rx_packet_loss_pct),
    COND(COND_INT_RANGE, cond_range_rtt),
    COND(COND_INT_RANGE, cond_range_ema_target_total_bitrate),
    COND(COND_INT_RANGE, cond_range_ema_packet_loss_pct),
    COND(COND_INT_RANGE, cond_range_ema_rx_packet_loss_pct),
    COND(COND_INT_RANGE, cond_range_ema_rtt),
    COND(COND_INT_RANGE, cond_range_no_rtcp_time),
    COND(COND_INT_RANGE, cond_range_tx_bwe),
    COND(COND_INT8, cond_net_medium),
    COND(COND_INT8, cond_peer_net_medium),
    COND(COND_INT32, cond_platform_mask),
    COND(COND_INT32, cond_peer_platform_mask),
    COND(COND_INT32, cond_congestion_signal_mask),
    COND(COND_INT32, cond_total_bitrate_hysteresis),
    COND_KEY(COND_INT32, cond_packet_loss_hysteresis, "cond_pkt_loss_hysteresis"),
    COND(COND_INT32, cond_rtt_hysteresis),
    COND(COND_INT32, cond_tx_bwe_hysteresis),
    CONGESTION(cond_congestion_abs_rtt_thr),
    CONGESTION(cond_congestion_no_rtcp_thr),
    CONGESTION(cond_congestion_no_init_rtt_thr),
    CONGESTION(cond_congestion_no_data_thr),
    COND(COND_INT32, cond_permanent_if_matched),
    COND(COND_FLOAT, cond_target_total_bitrate_ema_alpha),
    COND(COND_FLOAT, cond_packet_loss_pct_ema_alpha),
    COND(COND_FLOAT, cond_packet_rx_loss_pct_ema_alpha),
    COND(COND_FLOAT, cond_rtt_ema_alpha),
    COND(COND_UINT32, cond_pip_threshold_ms),
};
#undef ENTRY

#define ENTRY vid_rc_dyn_entry_t
// Separate from the first table even where names agree, since the offsets belong to another entry
// type. Three keys differ from their members: "cond_range_sterm_rtt", "cond_range_lterm_rtt" and
// "cond_pkt_loss_hysteresis". Renaming a member must leave these texts alone, and for the COND
// rows it changes the key as well.
constexpr cond_row vid_rc_cond_rows[] = {
    COND(COND_INT_RANGE, cond_range_sec_since_start),
    COND(COND_INT_RANGE, cond_range_gcall_size),
    COND(COND_INT_RANGE, cond_range_cellular_peer_pct),
    COND(COND_INT_RANGE, cond_range_target_bitrate),
    COND(COND_INT_RANGE, cond_range_target_total_bitrate),
    COND(COND_INT_RANGE, cond_range_packet_loss_pct),
    COND(COND_INT_RANGE, cond_range_rtt),
    COND(COND_INT_RANGE, cond_range_avg_target_bitrate),
    COND(COND_INT_RANGE, cond_range_avg_target_total_bitrate),
    COND(COND_INT_RANGE, cond_range_avg_packet_loss_pct),
    COND(COND_INT_RANGE, cond_range_avg_rtt),
    COND_KEY(COND_INT_RANGE, cond_range_short_term_rtt, "cond_range_sterm_rtt"),
    COND_KEY(COND_INT_RANGE, cond_range_long_term_rtt, "cond_range_lterm_rtt"),
    COND(COND_INT_RANGE, cond_range_ema_target_bitrate),
    COND(COND_INT_RANGE, cond_range_ema_target_total_bitrate),
    COND(COND_INT_RANGE, cond_range_ema_packet_loss_pct),
    COND(COND_INT_RANGE, cond_range_ema_rtt),
    COND(COND_INT_RANGE, cond_range_rtt_initial),
    COND(COND_INT_RANGE, cond_range_no_rtcp_time),
    COND(COND_INT_RANGE, cond_range_vp8_frames),
    COND(COND_INT_RANGE, cond_range_avg_vp8_enc_latency),
    COND(COND_INT_RANGE, cond_range_vp9_frames),
    COND(COND_INT_RANGE, cond_range_avg_vp9_enc_latency),
    COND(COND_INT_RANGE, cond_range_remb),
    COND(COND_FLOAT_RANGE, cond_range_remb_minus_peer_rx_br),
    COND(COND_FLOAT_RANGE, cond_range_remb_div_by_peer_rx_br),
    COND(COND_INT_RANGE, cond_range_peer_rx_bitrate),
    COND(COND_INT_RANGE, cond_range_init_bwe_bitrate),
    COND(COND_FLOAT_RANGE, cond_range_tgt_br_div_by_ceiling),
    COND(COND_FLOAT_RANGE, cond_range_tgt_br_div_by_cong_ceiling),
    COND(COND_INT_RANGE, cond_range_peer_screen_w),
    COND(COND_INT_RANGE, cond_range_peer_screen_h),
    COND(COND_INT_RANGE, cond_range_peer_screen_area),
    COND(COND_INT_RANGE, cond_range_speaker_level),
    COND(COND_INT8, cond_net_medium),
    COND(COND_INT8, cond_peer_net_medium),
    COND(COND_INT32, cond_speaker_status),
    COND(COND_INT32, cond_codec_scheme),
    COND(COND_INT32, cond_codec_type),
    COND(COND_INT32, cond_ongoing_all_ltrp),
    COND(COND_INT32, cond_in_congestion),
    COND(COND_CODEC_MASK, cond_codecs_contain_only),
    COND(COND_CODEC_MASK, cond_codecs_contain_any),
    COND(COND_CODEC_MASK, cond_codecs_contain_none),
    COND(COND_CODEC_MASK, cond_codecs_contain_all),
    COND(COND_INT32, cond_platform_mask),
    COND(COND_INT32, cond_peer_platform_mask),
    COND(COND_INT32, cond_congestion_signal_mask),
    COND(COND_INT32, cond_battery_low_threshold),
    COND(COND_INT32, cond_battery_drop_threshold),
    COND(COND_INT32, cond_battery_ever_drop_below),
    COND(COND_INT32, cond_battery_ever_drop_faster_than),
    COND(COND_INT32, cond_battery_is_charging),
    COND(COND_INT32, cond_low_quality_vid_mode),
    COND(COND_INT32, cond_bitrate_hysteresis),
    COND(COND_INT32, cond_total_bitrate_hysteresis),
    COND(COND_INT32, cond_rtt_hysteresis),
    COND_KEY(COND_INT32, cond_packet_loss_hysteresis, "cond_pkt_loss_hysteresis"),
    CONGESTION(cond_congestion_abs_rtt_thr),
    CONGESTION(cond_congestion_no_rtcp_thr),
    CONGESTION(cond_congestion_no_init_rtt_thr),
    CONGESTION(cond_congestion_no_data_thr),
    COND(COND_INT32, cond_permanent_if_matched),
    COND(COND_FLOAT, cond_rtt_ema_alpha),
    COND(COND_FLOAT, cond_target_total_bitrate_ema_alpha),
    COND(COND_FLOAT, cond_target_bitrate_ema_alpha),
    COND(COND_FLOAT, cond_packet_loss_pct_ema_alpha),
};
#undef ENTRY

#undef COND
#undef CONGESTION
#undef COND_KEY

/* Stand in for an entry when only descriptors are wanted. Never written. */
const voip_rc_dyn_entry_t rc_layout_only = {};
const vid_rc_dyn_entry_t vid_rc_layout_only = {};

void register_row(voip_param_desc_sink_t *sink, const cond_row &r, const void *m)
{
    switch (r.kind) {
    // The array descriptors expect a place for an element count. A range has none, so the shared
    // voip_param_no_count is handed over instead.
    case COND_INT_RANGE:
        voip_param_desc_add_int_array(sink, r.path, 1, m, &voip_param_no_count, 0);
        break;
    case COND_FLOAT_RANGE:
        voip_param_desc_add_float_array(sink, r.path, 1, m, &voip_param_no_count, 0);
        break;
    case COND_INT8:
        voip_param_desc_add_int8(sink, r.path, 1, m, 0);
        break;
    case COND_FLOAT:
        voip_param_desc_add_float(sink, r.path, 1, m, 0);
        break;
    // Signed, unsigned and codec mask conditions are all described as 32-bit integers.
    default:
        voip_param_desc_add_int32(sink, r.path, 1, m, 0);
        break;
    }
}

// Reads one condition from the rule element. The key is looked up directly under the rule, and the
// converter gets the entry's member as its target, so each kind must agree with the member's real
// type.
void convert_row(const cond_row &r, void *m, const voip_param_node *rule)
{
    const voip_param_node *node = voip_param_node_child(rule, r.key);
    switch (r.kind) {
    /* No count member: the pair's count is not kept. */
    case COND_INT_RANGE:
        // The element converter decides how each part of the pair is read; the target itself is
        // passed untyped. "10,20" is thus meant for two adjacent integers here and two adjacent
        // floats in the next case.
        voip_param_to_list(m, NULL, node, &voip_param_elem_to_int32, r.path);
        break;
    case COND_FLOAT_RANGE:
        voip_param_to_list(m, NULL, node, &voip_param_elem_to_float, r.path);
        break;
    case COND_INT8:
        voip_param_to_int8((pj_int8_t *)m, node, r.path);
        break;
    case COND_INT32:
        voip_param_to_int32((pj_int32_t *)m, node, r.path);
        break;
    case COND_UINT32:
        voip_param_to_uint32((pj_uint32_t *)m, node, r.path);
        break;
    case COND_FLOAT:
        voip_param_to_float((float *)m, node, r.path);
        break;
    // The document holds a text but the entry holds one 32-bit integer, so this kind needs its own
    // converter although it shares the integer descriptor.
    case COND_CODEC_MASK:
        voip_param_to_codec_mask((pj_int32_t *)m, node, r.path);
        break;
    }
}

/* entry: the entry to read into, or NULL to only describe (layout stands in
 * for it then). */
void fill_conds(const voip_param_node *rule, voip_param_desc_tables_t *tables,
                const char *section, voip_param_desc_t *table, pj_size_t capacity,
                pj_uint64_t *count, void *entry, const void *layout,
                pj_size_t conds_size, const cond_row *rows, pj_size_t n)
{
    const void *base = entry ? entry : layout;
    voip_param_desc_sink_t sink;
    // The size is that of the conditions and not of the whole entry, so the sink's range ends
    // where the conditions end.
    voip_param_desc_sink_init(&sink, section, base, conds_size,
                              tables ? table : NULL, tables ? capacity : 0,
                              tables ? count : NULL);

    for (pj_size_t i = 0; i < n; ++i) {
        const cond_row &r = rows[i];
        // Describing and reading are tested separately for each row. A call with both tables and
        // an entry does both, and a call with neither walks the rows without effect.
        if (tables)
            register_row(&sink, r, (const char *)base + r.offset);
        // No default is written before the read, and a refusal by voip_param_should_fill skips the
        // row. The caller therefore has to mark the entry unset beforehand, or old content would
        // pass for a condition.
        if (entry && voip_param_should_fill())
            convert_row(r, (char *)entry + r.offset, rule);
    }
}

} // namespace

// Binds the shared loop to the rc table, its counter and its rows. The table, capacity, layout and
// rows must all belong to the same entry type, as fill_conds sees only untyped pointers and cannot
// notice a mix.
PJ_DEF(void) fill_in_rc_dyn_conds(const voip_param_node *node,
                                  voip_param_desc_tables_t *tables,
                                  voip_rc_dyn_entry_t *entry)
{
    // tables is tested before its members are named, so no address is formed from a null pointer
    // when the call only reads an entry.
    fill_conds(node, tables, "rc", tables ? tables->rc_dyn : NULL,
               VOIP_PARAM_DESC_RC_DYN_CAP, tables ? &tables->rc_dyn_count : NULL,
               entry, &rc_layout_only, sizeof(rc_layout_only.conds), rc_cond_rows,
               PJ_ARRAY_SIZE(rc_cond_rows));
}

// The same procedure for the other entry type, with a table, capacity and counter of its own, so
// filling one table does not use up room in the other.
PJ_DEF(void) fill_in_vid_rc_dyn_conds(const voip_param_node *node,
                                      voip_param_desc_tables_t *tables,
                                      vid_rc_dyn_entry_t *entry)
{
    fill_conds(node, tables, "vid_rc", tables ? tables->vid_rc_dyn : NULL,
               VOIP_PARAM_DESC_VID_RC_DYN_CAP,
               tables ? &tables->vid_rc_dyn_count : NULL, entry, &vid_rc_layout_only,
               sizeof(vid_rc_layout_only.conds), vid_rc_cond_rows,
               PJ_ARRAY_SIZE(vid_rc_cond_rows));
}
