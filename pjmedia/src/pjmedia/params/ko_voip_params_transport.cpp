/* Fillers of the small transport-side sections: "sfu", "traffic_shaper",
 * "transport_splitter", "test" and "vid_driver".
 *
 * One row per member, in fill order (the order of the descriptor table).
 * A descriptor is named by the member's path below its block ("p->..."),
 * except the test bucket, which is a direct member of the record. */
#include <pjmedia/params/ko_voip_param_fillers.h>
#include "ko_voip_param_rows.h"

#include <pj/log.h>
#include <pj/string.h>

#include <stddef.h>

#define THIS_FILE "ko_voip_param_filler"

namespace {


// A NULL key means the key is the last component of the member path, so mcs_params.plr_wt is read
// from "plr_wt". The block name is fixed here, so rows give only the path below it.
#define SFU(kind, member, key) VOIP_PARAM_KEY_ROW(sfu, kind, member, key)
// Same as SFU, with a value for the member when the section does not supply one.
#define SFU_DEF(kind, member, key, def)                                        \
    VOIP_PARAM_KEY_ROW_DEF(sfu, kind, member, key, def)

// Nested members such as those of mcs_params and brc_params are listed like direct ones. Inserting
// or moving a row shifts the descriptors after it, because the row order is the descriptor order.
constexpr voip_param_row_t sfu_rows[] = {
    SFU(BOOL32, enable_vorn_sfu, NULL),
    SFU(BOOL32, enable_vorn_sfu_bwe, NULL),
    SFU(BOOL32, enable_vorn_sfu_brc, NULL),
    SFU(BOOL32, enable_vorn_sfu_partial_brc, NULL),
    SFU_DEF(BOOL32, enable_vorn_sfu_msg_parsing, NULL, 1),
    SFU_DEF(UINT32, bsr_redundancy_interval_ms, NULL, 3000),
    SFU_DEF(ENUM32, vorn_seq_num_scheme, NULL, 0),
    SFU(BOOL32, enable_vorn_retransmit_sn, NULL),
    SFU_DEF(UINT32, participant_report_interval_ms, NULL, 1000),
    SFU(BOOL32, mcs_params.enable_probation, NULL),
    SFU(ENUM32, mcs_params.plr_calc_type, NULL),
    SFU(FLOAT, mcs_params.plr_wt, NULL),
    SFU(BOOL32, mcs_params.enable_bwe_reset, NULL),
    SFU_DEF(UINT32, mcs_params.downlink_min_target_bitrate, NULL, 25000),
    SFU_DEF(UINT32, mcs_params.downlink_max_target_bitrate, NULL, 2000000),
    SFU_DEF(UINT32, mcs_params.downlink_init_target_bitrate, NULL, 500000),
    SFU_DEF(UINT32, mcs_params.uplink_min_target_bitrate, NULL, 25000),
    SFU_DEF(UINT32, mcs_params.uplink_max_target_bitrate, NULL, 500000),
    SFU_DEF(UINT32, mcs_params.uplink_init_target_bitrate, NULL, 128000),
    SFU(BOOL32, mcs_params.clamp_ul_sender_bwe, NULL),
    SFU(BOOL32, mcs_params.clamp_dl_sender_bwe, NULL),
    SFU(BOOL32, mcs_params.enable_pause_rampup_ul_sbwe, NULL),
    SFU(UINT32, brc_params.min_bandwidth_to_rx_video, NULL),
    /* One key feeds both simulcast switches: the bitrate controller's here
     * and the one the stream set-up reads, two rows below. */
    SFU(BOOL32, brc_params.simulcast_enabled, "enable_vorn_sfu_simulcast"),
    SFU_DEF(FLOAT, brc_params.min_partitioning_ratio, NULL, 1.5),
    SFU(BOOL32, enable_vorn_sfu_simulcast, NULL),
    SFU(BOOL32, enable_vorn_sfu_mock_brc, NULL),
    SFU_DEF(UINT32, probation_min_sequential, NULL, 4),
    SFU_DEF(UINT32, rx_pkt_cache_stale_threshold_ms, NULL, 400),
    SFU_DEF(UINT32, vorn_rc_transport_duration_ms, NULL, 4000),
};

#undef SFU
#undef SFU_DEF

// Shorthand for rows of the traffic_shaper block. Like the SFU pair it is undefined after its
// table, so each short name serves one block only.
#define TS(kind, member, key) VOIP_PARAM_KEY_ROW(traffic_shaper, kind, member, key)
#define TS_DEF(kind, member, key, def)                                         \
    VOIP_PARAM_KEY_ROW_DEF(traffic_shaper, kind, member, key, def)

// Most members share their name with their key; min_packet_spacing is the exception and is read
// from "min_spacing". The defaults of 36 for max_packets and 12 for window_size go through the
// same limits as received values, as the filler clamps after the fill.
constexpr voip_param_row_t traffic_shaper_rows[] = {
    /* Read as a signed number: any non-zero value switches the shaper on. */
    TS(INT32, enable, NULL),
    TS_DEF(UINT32, min_packet_spacing, "min_spacing", 2),
    TS_DEF(UINT32, tick_length, NULL, 20),
    TS_DEF(UINT32, window_size, NULL, 12),
    TS_DEF(ENUM32, audio_priority, NULL, 1),
    TS_DEF(UINT32, max_delay, NULL, 80),
    TS_DEF(UINT32, max_packets, NULL, 36),
    TS_DEF(FLOAT, max_bitrate, NULL, 1.25),
    TS_DEF(UINT32, drop_threshold, NULL, 25),
    TS_DEF(ENUM32, queue_strategy, NULL, 0),
    TS(BOOL32, temporal_packet_drop, NULL),
    TS_DEF(UINT32, lower_queue_target, NULL, 2),
    TS_DEF(UINT32, upper_queue_target, NULL, 8),
    TS_DEF(UINT32, drop_time_threshold, NULL, 0),
};

#undef TS
#undef TS_DEF

#define SPL(kind, member, key) VOIP_PARAM_KEY_ROW(transport_splitter, kind, member, key)
#define SPL_DEF(kind, member, key, def)                                        \
    VOIP_PARAM_KEY_ROW_DEF(transport_splitter, kind, member, key, def)

// The waiting timeout defaults to 3000 ms and is limited again by fill_in_transport_splitter once
// the row has been filled.
constexpr voip_param_row_t transport_splitter_rows[] = {
    SPL(BOOL32, get_transport_stats, NULL),
    SPL_DEF(UINT32, overshoot_margin_perc, NULL, 5),
    SPL_DEF(UINT32, sample_interval_ms, NULL, 1000),
    SPL(BOOL32, enable_tp_splitter_endpt_event_for_graceful_exit, NULL),
    SPL_DEF(UINT32, tp_splitter_endpt_event_waiting_timeout_msec, NULL, 3000),
};

#undef SPL
#undef SPL_DEF

// Written with the general row macro because there is no enclosing block: the descriptor starts
// with "vp->" instead of "p->", and the key "name" has nothing in common with the member name. The
// 0 marks the member as one that dynamic rules cannot override.
constexpr voip_param_row_t test_rows[] = {
    VOIP_PARAM_ROW(voip_params_t, STR32, abtest_bucket, "vp->abtest_bucket", "name", 0,
                   VOIP_PARAM_NO_DEFAULT),
};

// Both keys carry a prefix that the members lack, so they have to be spelled out. Neither row
// gives a default.
constexpr voip_param_row_t vid_driver_rows[] = {
    VOIP_PARAM_KEY_ROW(vid_driver, UINT32, profile, "encoder_h264_profile"),
    VOIP_PARAM_KEY_ROW(vid_driver, UINT32, level, "encoder_h264_level"),
};



// Lowers *m to hi when it is above it. The member is unsigned, so 0 is the natural lower end and
// needs no check. With hi = 50, a value of 50 stays and 51 becomes 50. The message is written
// before the assignment, as it reports the rejected value.
void clamp_max(pj_uint32_t *m, pj_uint32_t hi, const char *name)
{
    if (*m <= hi)
        return;
    if (2 <= pj_log_get_level())
        pj_log_2(THIS_FILE, "%s %u out of range [0, %u], using %u", name, *m, hi, hi);
    *m = hi;
}

} // namespace

// Fills the section first and clamps afterwards, so the limit holds for whatever the fill left in
// the member. Without a record there is nothing to clamp, and the call serves the descriptor
// tables alone.
PJ_DEF(void) fill_in_sfu(voip_param_deserializer *doc, voip_params_t *p,
                         voip_param_desc_tables_t *tables)
{
    voip_param_fill_section_rows(doc, p, tables, "sfu", sfu_rows);
    /* It also sizes the packet cache of every simulcast decoding channel. */
    if (p)
        clamp_max(&p->sfu.probation_min_sequential,
                  VOIP_SFU_PROBATION_MIN_SEQUENTIAL_MAX, "sfu.probation_min_sequential");
}

// Two members are limited because they size allocations; the others are left as filled. The clamps
// need a record and are skipped when p is NULL.
PJ_DEF(void) fill_in_traffic_shaper(voip_param_deserializer *doc, voip_params_t *p,
                                    voip_param_desc_tables_t *tables)
{
    voip_param_fill_section_rows(doc, p, tables, "traffic_shaper", traffic_shaper_rows);
    /* The shaper allocates max_packets packet buffers and a ring of
     * window_size entries when it is created. */
    if (p) {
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
    // The limit below bounds how long a destroy can be held up by a received value.
    voip_param_fill_section_rows(doc, p, tables, "transport_splitter",
                                 transport_splitter_rows);
    /* The splitter's destroy waits this long with the stream mutex let go. */
    if (p)
        clamp_max(&p->transport_splitter.tp_splitter_endpt_event_waiting_timeout_msec,
                  VOIP_TP_SPLITTER_ENDPT_EVENT_WAIT_MSEC_MAX,
                  "transport_splitter.tp_splitter_endpt_event_waiting_timeout_msec");
}

// The bucket is a direct member of the record, but its value still comes from a section of its
// own, "test".
PJ_DEF(void) fill_in_test(voip_param_deserializer *doc, voip_params_t *p,
                          voip_param_desc_tables_t *tables)
{
    voip_param_fill_section_rows(doc, p, tables, "test", test_rows);
}

// No limits are applied here: profile and level stay as the rows filled them.
PJ_DEF(void) fill_in_vid_driver(voip_param_deserializer *doc, voip_params_t *p,
                                voip_param_desc_tables_t *tables)
{
    voip_param_fill_section_rows(doc, p, tables, "vid_driver", vid_driver_rows);
}
