/* Fillers of the small transport-side sections: "sfu", "traffic_shaper",
 * "transport_splitter", "test" and "vid_driver".
 *
 * One row per member, in fill order (the order of the descriptor table).
 * A descriptor is named by the member's path below its block ("p->..."),
 * except the test bucket, which is a direct member of the record. */
#include <pjmedia/ko_voip_param_fillers.h>
#include <pjmedia/ko_voip_param_utils.h>

#include <pj/log.h>
#include <pj/string.h>

#include <stddef.h>

// Fills five sections of the record from constant row tables. Each fill_in_ function hands its
// table to fill_section, which registers a descriptor for each row, writes the row's default if it
// has one, and then lets a converter overwrite it from the document. The row's kind picks the
// descriptor type, the way the default is stored and the converter, so the three switches on it
// have to agree. Three of the entry points then cap sizes or waits. A null record gives
// descriptors only, and a null table set gives values only.
#define THIS_FILE "ko_voip_param_filler"

namespace {

// Four of the kinds share a 4-byte integer layout and descriptor type; they differ in the
// converter and in how a default is cast. A new kind needs a case in convert_row, which has no
// default branch, and also in register_row and set_row_default unless their integer fallback suits
// it.
enum member_kind
{
    KIND_BOOL32,
    KIND_INT32,
    KIND_INT32_QUIET,       /* enum32: a failure is not logged */
    KIND_UINT32,
    KIND_FLOAT,
    KIND_STR32
};

struct member_row
{
    member_kind kind;
    pj_size_t offset;       /* from the start of voip_params_t */
    // Descriptors keep a pointer into this string instead of a copy, so it must outlive the
    // tables; the rows use string literals.
    const char *path;
    const char *key;        /* NULL: the last component of the path */
    // PJ_FALSE leaves the member as the caller had it, which differs from a default of 0:
    // queue_strategy is written with 0, while temporal_packet_drop is not touched.
    pj_bool_t has_default;
    // A double holds any 32-bit integer and any float exactly, so one field serves all the numeric
    // kinds.
    double def;
};

// The member argument is used both as an offsetof designator and as text, so a nested one such as
// mcs_params.plr_wt gives the right offset and the path "p->mcs_params.plr_wt".
#define ROW(block, kind, member, key)                                          \
    {kind, offsetof(voip_params_t, block.member), "p->" #member, key, PJ_FALSE, 0}
#define ROW_DEF(block, kind, member, key, def)                                 \
    {kind, offsetof(voip_params_t, block.member), "p->" #member, key, PJ_TRUE, \
     (double)(def)}

#define SFU(kind, member, key) ROW(sfu, kind, member, key)
#define SFU_DEF(kind, member, key, def) ROW_DEF(sfu, kind, member, key, def)

// Moving or inserting a row shifts the table index of each later descriptor.
const member_row sfu_rows[] = {
    SFU(KIND_BOOL32, enable_vorn_sfu, NULL),
    SFU(KIND_BOOL32, enable_vorn_sfu_bwe, NULL),
    SFU(KIND_BOOL32, enable_vorn_sfu_brc, NULL),
    SFU(KIND_BOOL32, enable_vorn_sfu_partial_brc, NULL),
    SFU_DEF(KIND_BOOL32, enable_vorn_sfu_msg_parsing, NULL, 1),
    SFU_DEF(KIND_UINT32, bsr_redundancy_interval_ms, NULL, 3000),
    SFU_DEF(KIND_INT32_QUIET, vorn_seq_num_scheme, NULL, 0),
    SFU(KIND_BOOL32, enable_vorn_retransmit_sn, NULL),
    SFU_DEF(KIND_UINT32, participant_report_interval_ms, NULL, 1000),
    SFU(KIND_BOOL32, mcs_params.enable_probation, NULL),
    SFU(KIND_INT32_QUIET, mcs_params.plr_calc_type, NULL),
    SFU(KIND_FLOAT, mcs_params.plr_wt, NULL),
    SFU(KIND_BOOL32, mcs_params.enable_bwe_reset, NULL),
    SFU_DEF(KIND_UINT32, mcs_params.downlink_min_target_bitrate, NULL, 25000),
    SFU_DEF(KIND_UINT32, mcs_params.downlink_max_target_bitrate, NULL, 2000000),
    SFU_DEF(KIND_UINT32, mcs_params.downlink_init_target_bitrate, NULL, 500000),
    SFU_DEF(KIND_UINT32, mcs_params.uplink_min_target_bitrate, NULL, 25000),
    SFU_DEF(KIND_UINT32, mcs_params.uplink_max_target_bitrate, NULL, 500000),
    SFU_DEF(KIND_UINT32, mcs_params.uplink_init_target_bitrate, NULL, 128000),
    SFU(KIND_BOOL32, mcs_params.clamp_ul_sender_bwe, NULL),
    SFU(KIND_BOOL32, mcs_params.clamp_dl_sender_bwe, NULL),
    SFU(KIND_BOOL32, mcs_params.enable_pause_rampup_ul_sbwe, NULL),
    SFU(KIND_UINT32, brc_params.min_bandwidth_to_rx_video, NULL),
    /* One key feeds both simulcast switches: the bitrate controller's here
     * and the one the stream set-up reads, two rows below. */
    SFU(KIND_BOOL32, brc_params.simulcast_enabled, "enable_vorn_sfu_simulcast"),
    SFU_DEF(KIND_FLOAT, brc_params.min_partitioning_ratio, NULL, 1.5),
    SFU(KIND_BOOL32, enable_vorn_sfu_simulcast, NULL),
    SFU(KIND_BOOL32, enable_vorn_sfu_mock_brc, NULL),
    SFU_DEF(KIND_UINT32, probation_min_sequential, NULL, 4),
    SFU_DEF(KIND_UINT32, rx_pkt_cache_stale_threshold_ms, NULL, 400),
    SFU_DEF(KIND_UINT32, vorn_rc_transport_duration_ms, NULL, 4000),
};

#undef SFU
#undef SFU_DEF

#define TS(kind, member, key) ROW(traffic_shaper, kind, member, key)
#define TS_DEF(kind, member, key, def) ROW_DEF(traffic_shaper, kind, member, key, def)

// min_packet_spacing is read under the key "min_spacing", but its descriptor keeps the member's
// name, because that name is cut from the path.
const member_row traffic_shaper_rows[] = {
    /* Read as a signed number: any non-zero value switches the shaper on. */
    TS(KIND_INT32, enable, NULL),
    TS_DEF(KIND_UINT32, min_packet_spacing, "min_spacing", 2),
    TS_DEF(KIND_UINT32, tick_length, NULL, 20),
    TS_DEF(KIND_UINT32, window_size, NULL, 12),
    TS_DEF(KIND_INT32_QUIET, audio_priority, NULL, 1),
    TS_DEF(KIND_UINT32, max_delay, NULL, 80),
    TS_DEF(KIND_UINT32, max_packets, NULL, 36),
    TS_DEF(KIND_FLOAT, max_bitrate, NULL, 1.25),
    TS_DEF(KIND_UINT32, drop_threshold, NULL, 25),
    TS_DEF(KIND_INT32_QUIET, queue_strategy, NULL, 0),
    TS(KIND_BOOL32, temporal_packet_drop, NULL),
    TS_DEF(KIND_UINT32, lower_queue_target, NULL, 2),
    TS_DEF(KIND_UINT32, upper_queue_target, NULL, 8),
    TS_DEF(KIND_UINT32, drop_time_threshold, NULL, 0),
};

#undef TS
#undef TS_DEF

#define SPL(kind, member, key) ROW(transport_splitter, kind, member, key)
#define SPL_DEF(kind, member, key, def)                                        \
    ROW_DEF(transport_splitter, kind, member, key, def)

const member_row transport_splitter_rows[] = {
    SPL(KIND_BOOL32, get_transport_stats, NULL),
    SPL_DEF(KIND_UINT32, overshoot_margin_perc, NULL, 5),
    SPL_DEF(KIND_UINT32, sample_interval_ms, NULL, 1000),
    SPL(KIND_BOOL32, enable_tp_splitter_endpt_event_for_graceful_exit, NULL),
    SPL_DEF(KIND_UINT32, tp_splitter_endpt_event_waiting_timeout_msec, NULL, 3000),
};

#undef SPL
#undef SPL_DEF

// KIND_STR32 registers and fills a fixed 32 bytes, so the member must be at least that large. The
// document key is "name", while the descriptor is called abtest_bucket.
const member_row test_rows[] = {
    {KIND_STR32, offsetof(voip_params_t, abtest_bucket), "vp->abtest_bucket", "name",
     PJ_FALSE, 0},
};

const member_row vid_driver_rows[] = {
    ROW(vid_driver, KIND_UINT32, profile, "encoder_h264_profile"),
    ROW(vid_driver, KIND_UINT32, level, "encoder_h264_level"),
};

#undef ROW
#undef ROW_DEF

/* Stands in for the record when only descriptors are wanted, so member
 * addresses are never formed from a null pointer. Never written. */
const voip_params_t layout_only = {};

// Only the address in m matters here. The value is not read, which lets fill_section pass an
// address inside layout_only.
void register_row(voip_param_desc_sink_t *sink, const member_row &r, const void *m)
{
    switch (r.kind) {
    case KIND_FLOAT:
        voip_param_desc_add_float(sink, r.path, 1, m, 0);
        break;
    case KIND_STR32:
        voip_param_desc_add_str32(sink, r.path, 1, m, 0);
        break;
    default:
        voip_param_desc_add_int32(sink, r.path, 1, m, 0);
        break;
    }
}

void set_row_default(const member_row &r, void *m)
{
    if (!r.has_default)
        return;
    switch (r.kind) {
    case KIND_FLOAT: {
        // The setter takes a raw 32-bit pattern, so a float is passed as its bits: 1.25 goes in as
        // 0x3FA00000. A plain cast to an integer would store 1 instead.
        float f = (float)r.def;
        pj_uint32_t bits;
        pj_memcpy(&bits, &f, sizeof(bits));
        voip_param_set_default32(m, bits);
        break;
    }
    case KIND_UINT32:
        voip_param_set_default32(m, (pj_uint32_t)r.def);
        break;
    case KIND_STR32:
        break;
    default:
        // Going through the signed type keeps negative defaults defined: -1 becomes 0xFFFFFFFF,
        // while casting a negative double straight to unsigned is undefined in C++.
        voip_param_set_default32(m, (pj_uint32_t)(pj_int32_t)r.def);
        break;
    }
}

void convert_row(const member_row &r, void *m, const voip_param_node *section)
{
    // The path "p->mcs_params.plr_wt" is looked up as "plr_wt" directly below the section, so the
    // nesting of the struct does not show in the document.
    const char *key = r.key ? r.key : voip_param_short_name(r.path, 1);
    const voip_param_node *node = voip_param_node_child(section, key);
    // The results are ignored: a converter that refuses its text leaves the member alone, so the
    // default written before it stays.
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
    case KIND_FLOAT:
        voip_param_to_float((float *)m, node, r.path);
        break;
    case KIND_STR32:
        voip_param_to_str32((char *)m, node, r.path);
        break;
    }
}

/* The per-member procedure over one section: register, default, read. */
template <pj_size_t N>
void fill_section(voip_param_deserializer *doc, voip_params_t *p,
                  voip_param_desc_tables_t *tables, const char *section,
                  const member_row (&rows)[N])
{
    // Both bases yield the same descriptors, since an offset is the member's address minus the
    // base.
    const voip_params_t *base = p ? p : &layout_only;
    voip_param_desc_sink_t sink;
    // The block is the whole record, so offsets count from the start of voip_params_t and not from
    // the section's own struct. The sink appends at options_count, which lets successive fillers
    // share one table.
    voip_param_desc_sink_init(&sink, section, base, sizeof(*base),
                              tables ? tables->options : NULL,
                              tables ? VOIP_PARAM_DESC_OPTIONS_CAP : 0,
                              tables ? &tables->options_count : NULL);
    const voip_param_node *node =
        (p && doc) ? voip_param_deserializer_section(doc, section) : NULL;

    for (pj_size_t i = 0; i < N; ++i) {
        const member_row &r = rows[i];
        register_row(&sink, r, (const char *)base + r.offset);
        if (!p)
            continue;
        void *m = (char *)p + r.offset;
        // The default has to come before the conversion; the other way round it would overwrite
        // the value from the document.
        set_row_default(r, m);
        if (node && voip_param_should_fill())
            convert_row(r, m, node);
    }
}

// An upper bound only: 0 and other small values pass unchanged. With hi = 50, a value of 60 is
// logged and becomes 50, while 50 itself stays without a log line.
void clamp_max(pj_uint32_t *m, pj_uint32_t hi, const char *name)
{
    if (*m <= hi)
        return;
    if (2 <= pj_log_get_level())
        pj_log_2(THIS_FILE, "%s %u out of range [0, %u], using %u", name, *m, hi, hi);
    *m = hi;
}

} // namespace

PJ_DEF(void) fill_in_sfu(voip_param_deserializer *doc, voip_params_t *p,
                         voip_param_desc_tables_t *tables)
{
    // The cap below has to follow this call, so that it sees the value read from the document and
    // not just the default of 4.
    fill_section(doc, p, tables, "sfu", sfu_rows);
    /* It also sizes the packet cache of every simulcast decoding channel. */
    if (p)
        clamp_max(&p->sfu.probation_min_sequential,
                  VOIP_SFU_PROBATION_MIN_SEQUENTIAL_MAX, "sfu.probation_min_sequential");
}

PJ_DEF(void) fill_in_traffic_shaper(voip_param_deserializer *doc, voip_params_t *p,
                                    voip_param_desc_tables_t *tables)
{
    fill_section(doc, p, tables, "traffic_shaper", traffic_shaper_rows);
    /* The shaper allocates max_packets packet buffers and a ring of
     * window_size entries when it is created. */
    if (p) {
        // Both members can hold any 32-bit unsigned number from the document, so without the caps
        // a large entry would turn directly into a large allocation.
        clamp_max(&p->traffic_shaper.max_packets, VOIP_TRAFFIC_SHAPER_MAX_PACKETS_MAX,
                  "traffic_shaper.max_packets");
        clamp_max(&p->traffic_shaper.window_size, VOIP_TRAFFIC_SHAPER_WINDOW_SIZE_MAX,
                  "traffic_shaper.window_size");
    }
}

PJ_DEF(void) fill_in_transport_splitter(voip_param_deserializer *doc,
                                        voip_params_t *p,
                                        voip_param_desc_tables_t *tables)
{
    // The wait defaults to 3000 ms. Without the cap, a large value in the document could hold up
    // the destroy for that long.
    fill_section(doc, p, tables, "transport_splitter", transport_splitter_rows);
    /* The splitter's destroy waits this long with the stream mutex let go. */
    if (p)
        clamp_max(&p->transport_splitter.tp_splitter_endpt_event_waiting_timeout_msec,
                  VOIP_TP_SPLITTER_ENDPT_EVENT_WAIT_MSEC_MAX,
                  "transport_splitter.tp_splitter_endpt_event_waiting_timeout_msec");
}

PJ_DEF(void) fill_in_test(voip_param_deserializer *doc, voip_params_t *p,
                          voip_param_desc_tables_t *tables)
{
    // The row has no default: without a usable "name" the bucket keeps what the caller had placed
    // in it.
    fill_section(doc, p, tables, "test", test_rows);
}

PJ_DEF(void) fill_in_vid_driver(voip_param_deserializer *doc, voip_params_t *p,
                                voip_param_desc_tables_t *tables)
{
    // Neither row has a default, so without this section in the document profile and level keep
    // their prior contents.
    fill_section(doc, p, tables, "vid_driver", vid_driver_rows);
}
