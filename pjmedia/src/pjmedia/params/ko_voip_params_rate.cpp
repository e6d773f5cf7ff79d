/* Audio rate-control filler: the "rc" block, and the overrides of the
 * "rc_dyn" rules.
 *
 * Mode 0 fills the record's block and registers its descriptors into the
 * rc table; mode 1 reads one rule element into a zeroed scratch block and
 * turns every dyn-capable key that converted into an override of the
 * rule's entry, naming the member by its rc descriptor index.
 *
 * One row per member (kind, member, key, dyn flag, filler default), in fill
 * order. The rows fix the rc table's order, so the descriptor of row n has
 * index n whenever the table starts empty, and the server's rules rely on
 * the descriptors of one fill matching the overrides of the same fill. */
#include <pjmedia/params/ko_voip_param_fillers.h>
#include "ko_voip_param_rows.h"

#include <pj/string.h>

#include <stddef.h>

namespace {

/* Key = member name unless a row names it. */
#define RC_ANY(kind, m, key, dyn, def)                                         \
    VOIP_PARAM_ROW(voip_rc_params_t, kind, m, "p->" #m, key, dyn, def)
#define RC(kind, m, dyn) RC_ANY(kind, m, nullptr, dyn, VOIP_PARAM_NO_DEFAULT)
#define RC_KEY(kind, m, key, dyn) RC_ANY(kind, m, key, dyn, VOIP_PARAM_NO_DEFAULT)
#define RC_DEF(kind, m, dyn, def) RC_ANY(kind, m, nullptr, dyn, voip_param_default(def))
#define RC_KEY_DEF(kind, m, key, dyn, def)                                     \
    RC_ANY(kind, m, key, dyn, voip_param_default(def))

constexpr voip_param_row_t rc_rows[] = {
    RC_DEF(BOOL32, enable_audio_piggyback_feature, 0, 1),
    RC_KEY_DEF(BOOL8, enable_rate_control, "enable", 1, 1),
    RC_KEY(BOOL32, enable_dtx, "dtx", 1),
    RC_KEY(INT8, frames_per_packet, "fpp", 1),
    RC_KEY(INT8, min_frames_per_packet, "minfpp", 1),
    RC_KEY(INT8, max_frames_per_packet, "maxfpp", 1),
    RC_KEY(INT32, ratecontrol_maxrtt, "maxrtt", 1),
    /* Its default comes from the defaults routine (the Opus midpoint). */
    RC(INT32, init_bitrate, 1),
    RC(INT32, target_bitrate, 1),
    RC(INT32, pkt_size_thresh_bitrate, 1),
    RC(INT32, low_data_usage_bitrate, 1),
    RC(INT32, vid_max_br_pct, 1),
    RC_KEY(INT32, max_frames_per_packet_duration, "maxfpp_duration", 1),
    RC_KEY(INT32, max_bwe, "maxbwe", 1),
    RC(INT32, dtx_wait_period, 1),
    RC(BOOL32, early_rtt_computation, 1),
    RC(BOOL32, enable_audio_oob_fec_feature, 1),
    RC(BOOL32, enable_audio_oob_fec_for_sender, 1),
    RC_DEF(FLOAT, audio_oob_fec_ratio, 1, 0.5),
    RC_DEF(INT32, audio_oob_fec_min_pkts, 1, 1),
    RC_DEF(INT32, audio_oob_fec_max_pkts, 1, 4),
    RC(BOOL32, enable_audio_pkt_piggyback_for_sender, 1),
    RC_DEF(INT32, audio_piggyback_timeout_msec, 1, 80),
    RC_DEF(ENUM32, c2_mode, 1, 0),
    RC_DEF(INT32, c2_max_frames, 1, 9),
    RC_DEF(INT32, c2_max_pkts, 1, 3),
    RC_DEF(INT32, c2_min_battery, 1, 20),
    RC_DEF(INT32, c2_overlap, 1, 1),
    RC_DEF(INT32, c2_max_cpu, 1, 10),
    RC(INT32, c2_timeout, 1),
    RC_DEF(BOOL32, c2_nack, 1, 1),
    RC_DEF(ENUM32, fec_mode, 1, 0),
    RC_DEF(UINT8, fec_frames, 1, 0),
    RC_DEF(UINT8, fec_pkts, 1, 1),
    RC_DEF(UINT32, fec_timeout, 1, 0),
    RC_DEF(BOOL32, fec_nack, 1, 1),
    RC(BOOL32, enable_unknown_net_fix, 0),
    RC(BOOL32, enable_remb_throttling, 0),
    RC_DEF(UINT32, rx_throttled_kbps, 1, 10000),
    RC(INT32, nack_delay, 1),
    RC(INT32, nack_timeout, 1),
    RC_DEF(FLOAT, jb_hist_cutoff, 1, 100.0),
    RC_DEF(INT8, jb_pk_max_num, 0, 0),
    RC_DEF(ENUM32, jb_pk_agg, 0, 0),
    RC_DEF(INT8, jb_pk_trigger, 1, 2),
    RC_DEF(INT32, jb_pk_max_hold, 1, 20000),
    RC_DEF(INT32, jb_pk_max_period, 1, 10000),
    RC_DEF(INT32, jb_pk_threshold_ms, 1, 78),
    RC_DEF(ENUM32, app_mode, 1, 0),
    RC(INT32, min_plr_to_opus, 1),
    RC(UINT32, audio_resend_interval_msec, 1),
};

#undef RC
#undef RC_KEY
#undef RC_DEF
#undef RC_KEY_DEF
#undef RC_ANY

/* Stands in for the block when only descriptors are wanted. Never written. */
const voip_rc_params_t layout_only = {};

void fill_block(const voip_param_node *object, voip_rc_params_t *block,
                voip_param_desc_tables_t *tables)
{
    voip_param_fill_block("rc", block ? block : &layout_only, sizeof(*block),
                          tables ? tables->rc : NULL, tables ? VOIP_PARAM_DESC_RC_CAP : 0,
                          tables ? &tables->rc_count : NULL, block, object, rc_rows,
                          PJ_ARRAY_SIZE(rc_rows));
}

/* The rule's values go through the same defaults and converters as the
 * block, but into a scratch copy: only keys the rule carries, and that
 * converted, become overrides, so a default never overrides anything. */
void fill_rule(const voip_param_node *object, voip_param_desc_tables_t *tables,
               voip_rc_dyn_entry_t *entry)
{
    voip_rc_params_t scratch;
    voip_param_fill_block_rule("rc", &scratch, sizeof(scratch), tables ? tables->rc : NULL,
                               tables ? VOIP_PARAM_DESC_RC_CAP : 0,
                               tables ? &tables->rc_count : NULL, object, rc_rows,
                               PJ_ARRAY_SIZE(rc_rows), entry ? entry->overrides : NULL,
                               entry ? &entry->override_count : NULL);
}

} // namespace

PJ_DEF(void) fill_in_rc(int mode, const voip_param_node *node, voip_rc_params_t *block,
                        voip_param_desc_tables_t *tables, voip_rc_dyn_entry_t *entry)
{
    if (mode == 0)
        fill_block(node, block, tables);
    else
        fill_rule(node, tables, entry);
}
