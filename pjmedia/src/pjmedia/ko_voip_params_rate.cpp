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
#include <pjmedia/ko_voip_param_fillers.h>
#include <pjmedia/ko_voip_param_utils.h>

#include <pj/string.h>

#include <stddef.h>

namespace {

enum rc_kind
{
    KIND_BOOL8,
    KIND_BOOL32,
    KIND_INT8,
    KIND_UINT8,
    KIND_INT32,
    KIND_ENUM32,            /* failures are not logged */
    KIND_UINT32,
    KIND_FLOAT
};

struct rc_row
{
    rc_kind kind;
    pj_size_t offset;       /* from the start of voip_rc_params_t */
    pj_size_t width;
    const char *path;       /* descriptor name and conversion messages */
    const char *key;
    int dyn;                /* a rule may override it */
    pj_bool_t has_default;
    double def;
};

constexpr pj_size_t kind_width(rc_kind k)
{
    switch (k) {
    case KIND_BOOL8:
    case KIND_INT8:
    case KIND_UINT8:
        return 1;
    default:
        return 4;
    }
}

/* Evaluated at compile time: a row whose kind does not fit its member's
 * width fails the build instead of writing past the member. */
constexpr rc_row make_row(rc_kind kind, pj_size_t offset, pj_size_t size,
                          const char *path, const char *key, int dyn,
                          pj_bool_t has_default, double def)
{
    if (kind_width(kind) != size)
        throw "row kind does not match the member's width";
    return rc_row{kind, offset, size, path, key, dyn, has_default, def};
}

#define MEMBER(m) offsetof(voip_rc_params_t, m), sizeof(voip_rc_params_t::m), "p->" #m
/* Key = member name unless a row names it. */
#define RC(kind, m, dyn) make_row(kind, MEMBER(m), #m, dyn, PJ_FALSE, 0)
#define RC_KEY(kind, m, key, dyn) make_row(kind, MEMBER(m), key, dyn, PJ_FALSE, 0)
#define RC_DEF(kind, m, dyn, def) make_row(kind, MEMBER(m), #m, dyn, PJ_TRUE, def)
#define RC_KEY_DEF(kind, m, key, dyn, def)                                     \
    make_row(kind, MEMBER(m), key, dyn, PJ_TRUE, def)

constexpr rc_row rc_rows[] = {
    RC_DEF(KIND_BOOL32, enable_audio_piggyback_feature, 0, 1),
    RC_KEY_DEF(KIND_BOOL8, enable_rate_control, "enable", 1, 1),
    RC_KEY(KIND_BOOL32, enable_dtx, "dtx", 1),
    RC_KEY(KIND_INT8, frames_per_packet, "fpp", 1),
    RC_KEY(KIND_INT8, min_frames_per_packet, "minfpp", 1),
    RC_KEY(KIND_INT8, max_frames_per_packet, "maxfpp", 1),
    RC_KEY(KIND_INT32, ratecontrol_maxrtt, "maxrtt", 1),
    /* Its default comes from the defaults routine (the Opus midpoint). */
    RC(KIND_INT32, init_bitrate, 1),
    RC(KIND_INT32, target_bitrate, 1),
    RC(KIND_INT32, pkt_size_thresh_bitrate, 1),
    RC(KIND_INT32, low_data_usage_bitrate, 1),
    RC(KIND_INT32, vid_max_br_pct, 1),
    RC_KEY(KIND_INT32, max_frames_per_packet_duration, "maxfpp_duration", 1),
    RC_KEY(KIND_INT32, max_bwe, "maxbwe", 1),
    RC(KIND_INT32, dtx_wait_period, 1),
    RC(KIND_BOOL32, early_rtt_computation, 1),
    RC(KIND_BOOL32, enable_audio_oob_fec_feature, 1),
    RC(KIND_BOOL32, enable_audio_oob_fec_for_sender, 1),
    RC_DEF(KIND_FLOAT, audio_oob_fec_ratio, 1, 0.5),
    RC_DEF(KIND_INT32, audio_oob_fec_min_pkts, 1, 1),
    RC_DEF(KIND_INT32, audio_oob_fec_max_pkts, 1, 4),
    RC(KIND_BOOL32, enable_audio_pkt_piggyback_for_sender, 1),
    RC_DEF(KIND_INT32, audio_piggyback_timeout_msec, 1, 80),
    RC_DEF(KIND_ENUM32, c2_mode, 1, 0),
    RC_DEF(KIND_INT32, c2_max_frames, 1, 9),
    RC_DEF(KIND_INT32, c2_max_pkts, 1, 3),
    RC_DEF(KIND_INT32, c2_min_battery, 1, 20),
    RC_DEF(KIND_INT32, c2_overlap, 1, 1),
    RC_DEF(KIND_INT32, c2_max_cpu, 1, 10),
    RC(KIND_INT32, c2_timeout, 1),
    RC_DEF(KIND_BOOL32, c2_nack, 1, 1),
    RC_DEF(KIND_ENUM32, fec_mode, 1, 0),
    RC_DEF(KIND_UINT8, fec_frames, 1, 0),
    RC_DEF(KIND_UINT8, fec_pkts, 1, 1),
    RC_DEF(KIND_UINT32, fec_timeout, 1, 0),
    RC_DEF(KIND_BOOL32, fec_nack, 1, 1),
    RC(KIND_BOOL32, enable_unknown_net_fix, 0),
    RC(KIND_BOOL32, enable_remb_throttling, 0),
    RC_DEF(KIND_UINT32, rx_throttled_kbps, 1, 10000),
    RC(KIND_INT32, nack_delay, 1),
    RC(KIND_INT32, nack_timeout, 1),
    RC_DEF(KIND_FLOAT, jb_hist_cutoff, 1, 100.0),
    RC_DEF(KIND_INT8, jb_pk_max_num, 0, 0),
    RC_DEF(KIND_ENUM32, jb_pk_agg, 0, 0),
    RC_DEF(KIND_INT8, jb_pk_trigger, 1, 2),
    RC_DEF(KIND_INT32, jb_pk_max_hold, 1, 20000),
    RC_DEF(KIND_INT32, jb_pk_max_period, 1, 10000),
    RC_DEF(KIND_INT32, jb_pk_threshold_ms, 1, 78),
    RC_DEF(KIND_ENUM32, app_mode, 1, 0),
    RC(KIND_INT32, min_plr_to_opus, 1),
    RC(KIND_UINT32, audio_resend_interval_msec, 1),
};

#undef RC
#undef RC_KEY
#undef RC_DEF
#undef RC_KEY_DEF
#undef MEMBER

/* Stands in for the block when only descriptors are wanted. Never written. */
const voip_rc_params_t layout_only = {};

void rc_sink_init(voip_param_desc_sink_t *sink, const voip_rc_params_t *base,
                  voip_param_desc_tables_t *tables)
{
    voip_param_desc_sink_init(sink, "rc", base, sizeof(*base),
                              tables ? tables->rc : NULL,
                              tables ? VOIP_PARAM_DESC_RC_CAP : 0,
                              tables ? &tables->rc_count : NULL);
}

void register_row(voip_param_desc_sink_t *sink, const rc_row &r, const void *m)
{
    switch (r.kind) {
    case KIND_BOOL8:
    case KIND_INT8:
    case KIND_UINT8:
        voip_param_desc_add_int8(sink, r.path, 1, m, r.dyn);
        break;
    case KIND_FLOAT:
        voip_param_desc_add_float(sink, r.path, 1, m, r.dyn);
        break;
    default:
        voip_param_desc_add_int32(sink, r.path, 1, m, r.dyn);
        break;
    }
}

void set_row_default(const rc_row &r, void *m)
{
    if (!r.has_default)
        return;
    switch (r.kind) {
    case KIND_BOOL8:
    case KIND_INT8:
    case KIND_UINT8:
        voip_param_set_default8(m, (pj_uint8_t)(pj_int32_t)r.def);
        break;
    case KIND_FLOAT: {
        float f = (float)r.def;
        pj_uint32_t bits;
        pj_memcpy(&bits, &f, sizeof(bits));
        voip_param_set_default32(m, bits);
        break;
    }
    case KIND_UINT32:
        voip_param_set_default32(m, (pj_uint32_t)r.def);
        break;
    default:
        voip_param_set_default32(m, (pj_uint32_t)(pj_int32_t)r.def);
        break;
    }
}

pj_bool_t convert_row(const rc_row &r, void *m, const voip_param_node *object)
{
    const voip_param_node *node = voip_param_node_child(object, r.key);
    switch (r.kind) {
    case KIND_BOOL8:
        return voip_param_to_bool8((pj_uint8_t *)m, node, r.path);
    case KIND_BOOL32:
        return voip_param_to_bool32((pj_int32_t *)m, node, r.path);
    case KIND_INT8:
        return voip_param_to_int8((pj_int8_t *)m, node, r.path);
    case KIND_UINT8:
        return voip_param_to_uint8((pj_uint8_t *)m, node, r.path);
    case KIND_INT32:
        return voip_param_to_int32((pj_int32_t *)m, node, r.path);
    case KIND_ENUM32:
        return voip_param_to_int32_quiet((pj_int32_t *)m, node, r.path);
    case KIND_UINT32:
        return voip_param_to_uint32((pj_uint32_t *)m, node, r.path);
    case KIND_FLOAT:
        return voip_param_to_float((float *)m, node, r.path);
    }
    return PJ_FALSE;
}

void fill_block(const voip_param_node *object, voip_rc_params_t *block,
                voip_param_desc_tables_t *tables)
{
    const voip_rc_params_t *base = block ? block : &layout_only;
    voip_param_desc_sink_t sink;
    rc_sink_init(&sink, base, tables);

    for (const rc_row &r : rc_rows) {
        register_row(&sink, r, (const char *)base + r.offset);
        if (!block)
            continue;
        void *m = (char *)block + r.offset;
        set_row_default(r, m);
        if (voip_param_should_fill())
            convert_row(r, m, object);
    }
}

/* The rule's values go through the same defaults and converters as the
 * block, but into a scratch copy: only keys the rule carries, and that
 * converted, become overrides, so a default never overrides anything. */
void fill_rule(const voip_param_node *object, voip_param_desc_tables_t *tables,
               voip_rc_dyn_entry_t *entry)
{
    voip_rc_params_t scratch;
    pj_bzero(&scratch, sizeof(scratch));
    voip_param_desc_sink_t sink;
    rc_sink_init(&sink, &scratch, tables);
    if (entry) {
        pj_bzero(entry->overrides, sizeof(entry->overrides));
        entry->override_count = 0;
        sink.overrides = entry->overrides;
        sink.override_count = &entry->override_count;
    }

    for (const rc_row &r : rc_rows) {
        void *m = (char *)&scratch + r.offset;
        set_row_default(r, m);
        if (voip_param_should_fill() && convert_row(r, m, object) && r.dyn)
            record_voip_param_override(&sink, m, r.width);
    }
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
