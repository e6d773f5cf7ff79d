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
#include <pjmedia/params/ko_voip_param_fillers.h>
#include "ko_voip_param_rows.h"
#include <pjmedia/params/ko_voip_param_convert.h>

#include <stddef.h>

namespace {

/* A codec list text into a codec mask. */
pj_bool_t to_codec_mask(void *member, const voip_param_node *node, const char *path)
{
    return voip_param_to_codec_mask((pj_int32_t *)member, node, path);
}

/* The descriptors count from the entry; the conditions lead it. */
static_assert(offsetof(voip_rc_dyn_entry_t, conds) == 0, "conditions lead the entry");
static_assert(offsetof(vid_rc_dyn_entry_t, conds) == 0, "conditions lead the entry");

/* Key = member name unless a row names it. ENTRY is the entry type of the
 * table being spelt. */
#define COND_KEY(kind, m, key)                                                 \
    VOIP_PARAM_ROW(ENTRY, kind, conds.m, "p->conds." #m, key, 0, VOIP_PARAM_NO_DEFAULT)
#define COND(kind, m) COND_KEY(kind, m, #m)
#define COND_CODECS(m)                                                         \
    VOIP_PARAM_ROW_CONV(ENTRY, INT32, conds.m, "p->conds." #m, #m, 0,          \
                        VOIP_PARAM_NO_DEFAULT, &to_codec_mask)
/* Shared congestion thresholds: keyed by their own name. */
#define CONGESTION(m) COND_KEY(INT32, cond_param_for_congestion.m, #m)

#define ENTRY voip_rc_dyn_entry_t
constexpr voip_param_row_t rc_cond_rows[] = {
    COND(INT_PAIR, cond_range_sec_since_start),
    COND(INT_PAIR, cond_range_gcall_size),
    COND(INT_PAIR, cond_range_cellular_peer_pct),
    COND(INT_PAIR, cond_range_target_total_bitrate),
    COND(INT_PAIR, cond_range_packet_loss_pct),
    COND(INT_PAIR, cond_range_rx_packet_loss_pct),
    COND(INT_PAIR, cond_range_rtt),
    COND(INT_PAIR, cond_range_ema_target_total_bitrate),
    COND(INT_PAIR, cond_range_ema_packet_loss_pct),
    COND(INT_PAIR, cond_range_ema_rx_packet_loss_pct),
    COND(INT_PAIR, cond_range_ema_rtt),
    COND(INT_PAIR, cond_range_no_rtcp_time),
    COND(INT_PAIR, cond_range_tx_bwe),
    COND(INT8, cond_net_medium),
    COND(INT8, cond_peer_net_medium),
    COND(INT32, cond_platform_mask),
    COND(INT32, cond_peer_platform_mask),
    COND(INT32, cond_congestion_signal_mask),
    COND(INT32, cond_total_bitrate_hysteresis),
    COND_KEY(INT32, cond_packet_loss_hysteresis, "cond_pkt_loss_hysteresis"),
    COND(INT32, cond_rtt_hysteresis),
    COND(INT32, cond_tx_bwe_hysteresis),
    CONGESTION(cond_congestion_abs_rtt_thr),
    CONGESTION(cond_congestion_no_rtcp_thr),
    CONGESTION(cond_congestion_no_init_rtt_thr),
    CONGESTION(cond_congestion_no_data_thr),
    COND(INT32, cond_permanent_if_matched),
    COND(FLOAT, cond_target_total_bitrate_ema_alpha),
    COND(FLOAT, cond_packet_loss_pct_ema_alpha),
    COND(FLOAT, cond_packet_rx_loss_pct_ema_alpha),
    COND(FLOAT, cond_rtt_ema_alpha),
    COND(UINT32, cond_pip_threshold_ms),
};
#undef ENTRY

#define ENTRY vid_rc_dyn_entry_t
constexpr voip_param_row_t vid_rc_cond_rows[] = {
    COND(INT_PAIR, cond_range_sec_since_start),
    COND(INT_PAIR, cond_range_gcall_size),
    COND(INT_PAIR, cond_range_cellular_peer_pct),
    COND(INT_PAIR, cond_range_target_bitrate),
    COND(INT_PAIR, cond_range_target_total_bitrate),
    COND(INT_PAIR, cond_range_packet_loss_pct),
    COND(INT_PAIR, cond_range_rtt),
    COND(INT_PAIR, cond_range_avg_target_bitrate),
    COND(INT_PAIR, cond_range_avg_target_total_bitrate),
    COND(INT_PAIR, cond_range_avg_packet_loss_pct),
    COND(INT_PAIR, cond_range_avg_rtt),
    COND_KEY(INT_PAIR, cond_range_short_term_rtt, "cond_range_sterm_rtt"),
    COND_KEY(INT_PAIR, cond_range_long_term_rtt, "cond_range_lterm_rtt"),
    COND(INT_PAIR, cond_range_ema_target_bitrate),
    COND(INT_PAIR, cond_range_ema_target_total_bitrate),
    COND(INT_PAIR, cond_range_ema_packet_loss_pct),
    COND(INT_PAIR, cond_range_ema_rtt),
    COND(INT_PAIR, cond_range_rtt_initial),
    COND(INT_PAIR, cond_range_no_rtcp_time),
    COND(INT_PAIR, cond_range_vp8_frames),
    COND(INT_PAIR, cond_range_avg_vp8_enc_latency),
    COND(INT_PAIR, cond_range_vp9_frames),
    COND(INT_PAIR, cond_range_avg_vp9_enc_latency),
    COND(INT_PAIR, cond_range_remb),
    COND(FLOAT_PAIR, cond_range_remb_minus_peer_rx_br),
    COND(FLOAT_PAIR, cond_range_remb_div_by_peer_rx_br),
    COND(INT_PAIR, cond_range_peer_rx_bitrate),
    COND(INT_PAIR, cond_range_init_bwe_bitrate),
    COND(FLOAT_PAIR, cond_range_tgt_br_div_by_ceiling),
    COND(FLOAT_PAIR, cond_range_tgt_br_div_by_cong_ceiling),
    COND(INT_PAIR, cond_range_peer_screen_w),
    COND(INT_PAIR, cond_range_peer_screen_h),
    COND(INT_PAIR, cond_range_peer_screen_area),
    COND(INT_PAIR, cond_range_speaker_level),
    COND(INT8, cond_net_medium),
    COND(INT8, cond_peer_net_medium),
    COND(INT32, cond_speaker_status),
    COND(INT32, cond_codec_scheme),
    COND(INT32, cond_codec_type),
    COND(INT32, cond_ongoing_all_ltrp),
    COND(INT32, cond_in_congestion),
    COND_CODECS(cond_codecs_contain_only),
    COND_CODECS(cond_codecs_contain_any),
    COND_CODECS(cond_codecs_contain_none),
    COND_CODECS(cond_codecs_contain_all),
    COND(INT32, cond_platform_mask),
    COND(INT32, cond_peer_platform_mask),
    COND(INT32, cond_congestion_signal_mask),
    COND(INT32, cond_battery_low_threshold),
    COND(INT32, cond_battery_drop_threshold),
    COND(INT32, cond_battery_ever_drop_below),
    COND(INT32, cond_battery_ever_drop_faster_than),
    COND(INT32, cond_battery_is_charging),
    COND(INT32, cond_low_quality_vid_mode),
    COND(INT32, cond_bitrate_hysteresis),
    COND(INT32, cond_total_bitrate_hysteresis),
    COND(INT32, cond_rtt_hysteresis),
    COND_KEY(INT32, cond_packet_loss_hysteresis, "cond_pkt_loss_hysteresis"),
    CONGESTION(cond_congestion_abs_rtt_thr),
    CONGESTION(cond_congestion_no_rtcp_thr),
    CONGESTION(cond_congestion_no_init_rtt_thr),
    CONGESTION(cond_congestion_no_data_thr),
    COND(INT32, cond_permanent_if_matched),
    COND(FLOAT, cond_rtt_ema_alpha),
    COND(FLOAT, cond_target_total_bitrate_ema_alpha),
    COND(FLOAT, cond_target_bitrate_ema_alpha),
    COND(FLOAT, cond_packet_loss_pct_ema_alpha),
};
#undef ENTRY

#undef COND
#undef COND_CODECS
#undef CONGESTION
#undef COND_KEY

/* Stand in for an entry when only descriptors are wanted. Never written. */
const voip_rc_dyn_entry_t rc_layout_only = {};
const vid_rc_dyn_entry_t vid_rc_layout_only = {};

/* entry: the entry to read into, or NULL to only describe (layout stands in
 * for it then). */
void fill_conds(const voip_param_node *rule, voip_param_desc_tables_t *tables,
                const char *section, voip_param_desc_t *table, pj_size_t capacity,
                pj_uint64_t *count, void *entry, const void *layout,
                pj_size_t conds_size, const voip_param_row_t *rows, pj_size_t n)
{
    const void *base = entry ? entry : layout;
    voip_param_desc_sink_t sink;
    voip_param_desc_sink_init(&sink, section, base, conds_size,
                              tables ? table : NULL, tables ? capacity : 0,
                              tables ? count : NULL);
    /* No condition has a filler default. */
    voip_param_fill_rows(&sink, entry, entry ? rule : NULL, rows, n);
}

} // namespace

PJ_DEF(void) fill_in_rc_dyn_conds(const voip_param_node *node,
                                  voip_param_desc_tables_t *tables,
                                  voip_rc_dyn_entry_t *entry)
{
    fill_conds(node, tables, "rc", tables ? tables->rc_dyn : NULL,
               VOIP_PARAM_DESC_RC_DYN_CAP, tables ? &tables->rc_dyn_count : NULL,
               entry, &rc_layout_only, sizeof(rc_layout_only.conds), rc_cond_rows,
               PJ_ARRAY_SIZE(rc_cond_rows));
}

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
