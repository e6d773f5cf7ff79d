/* Filler of the "options" section: the engine's general switches and
 * thresholds. Its transport keys land in `tp`; the media, stream and
 * feature keys sit between them in the fill order, which is also the
 * order of the descriptor table and of the log dump, so the fill runs in
 * steps that keep that order.
 *
 * Every member is described by one row (kind, member path, key, filler
 * default). The path is the descriptor's name source and the text the
 * converters print when a value does not convert. */
#include <pjmedia/ko_voip_param_fillers.h>
#include <pjmedia/ko_voip_param_utils.h>

#include <pjmedia/ko_call_mode.h>

#include <pj/log.h>
#include <pj/string.h>

#include <stddef.h>

#define THIS_FILE "ko_voip_param_filler"

namespace {

enum member_kind
{
    KIND_BOOL8,
    KIND_BOOL32,
    KIND_INT8,
    KIND_UINT8,
    KIND_INT16,
    KIND_UINT16,
    KIND_INT32,
    KIND_INT32_QUIET,       /* enum32: a failure is not logged */
    KIND_UINT32,
    KIND_FLOAT,
    KIND_STR32,
    KIND_STR128,
    KIND_STR1024
};

struct member_row
{
    member_kind kind;
    pj_size_t offset;       /* from the start of voip_params_t */
    const char *path;
    const char *key;        /* NULL: the last component of the path */
    pj_bool_t has_default;
    double def;
};

#define ROW(kind, member, key)                                                 \
    {kind, offsetof(voip_params_t, member), "vp->" #member, key, PJ_FALSE, 0}
#define ROW_DEF(kind, member, key, def)                                        \
    {kind, offsetof(voip_params_t, member), "vp->" #member, key, PJ_TRUE,     \
     (double)(def)}

/* ---- transport keys, in fill order -------------------------------------- */

/* Keys 3 to 61. */
const member_row tp_rows_3_61[] = {
    ROW_DEF(KIND_UINT32, tp.tx_cache_size_pkts, NULL, 50),
    ROW(KIND_BOOL32, tp.disable_p2p_transport, "disable_p2p"),
    ROW(KIND_BOOL32, tp.enable_upnp, NULL),
    ROW(KIND_BOOL32, tp.enable_port_predicting, NULL),
    ROW(KIND_INT32, tp.port_predicting_range, NULL),
    ROW(KIND_BOOL32, tp.do_port_predicting_unconditionally, NULL),
    ROW_DEF(KIND_BOOL32, tp.enable_new_transport_stats, NULL, 1),
    ROW_DEF(KIND_FLOAT, tp.transport_stats_p2p_threshold, NULL, 0.5),
    ROW(KIND_BOOL32, tp.enable_p2p_duplex, NULL),
    ROW_DEF(KIND_BOOL32, tp.do_upnp_callback, NULL, 1),
    ROW(KIND_BOOL32, tp.use_new_ping_format, NULL),
    ROW(KIND_BOOL32, tp.check_active_net_interface, NULL),
    ROW(KIND_BOOL32, tp.use_alt_net_interface, NULL),
    ROW(KIND_BOOL32, tp.stay_on_alt_net_interface, NULL),
    ROW_DEF(KIND_UINT32, tp.non_def_cell_data_limit_in_kbytes, NULL, 4096),
    ROW(KIND_BOOL32, tp.use_alt_interface_on_relay_bind_failure, NULL),
    ROW_DEF(KIND_UINT32, tp.non_def_cell_data_limit_on_bind_failure_in_kbytes, NULL,
            4096),
    ROW_DEF(KIND_UINT32, tp.ping_alt_timeout_in_msec, NULL, 2000),
    ROW_DEF(KIND_UINT32, tp.ping_alt_time_between_rounds_in_msec, NULL, 50),
    ROW_DEF(KIND_UINT32, tp.ping_alt_payload_size, NULL, 1024),
    ROW_DEF(KIND_UINT32, tp.ping_def_payload_size, NULL, 512),
    ROW_DEF(KIND_FLOAT, tp.ping_alt_threshold_loss, NULL, 0.1),
    ROW_DEF(KIND_FLOAT, tp.ping_def_threshold_loss, NULL, 0.2),
    ROW_DEF(KIND_UINT32, tp.ping_alt_round_total, NULL, 10),
    ROW_DEF(KIND_UINT32, tp.switch_network_jitter_threshold, NULL, 100000),
    ROW_DEF(KIND_FLOAT, tp.switch_network_plr_threshold, NULL, 0.5),
    ROW_DEF(KIND_UINT32, tp.test_alt_net_interval_in_msec, NULL, 2000),
    ROW_DEF(KIND_UINT32, tp.check_active_net_interval_in_msec, NULL, 500),
    ROW_DEF(KIND_UINT32, tp.elapsed_msec_since_last_rtp_threshold, NULL, 250),
    ROW_DEF(KIND_UINT32, tp.media_pipeline_setup_wait_threshold_in_msec, NULL, 1500),
    ROW_DEF(KIND_UINT32, tp.transport_protocol_policy, NULL, VOIP_TP_POLICY_UDP),
    ROW(KIND_BOOL32, tp.use_correct_order_for_hmac_sha1, NULL),
    ROW(KIND_BOOL32, tp.rtt_stats_enable_collection, NULL),
    ROW(KIND_BOOL32, tp.rtt_stats_enable_switch, NULL),
    ROW_DEF(KIND_UINT32, tp.rtt_stats_switch_threshold, NULL, 50),
    ROW_DEF(KIND_UINT32, tp.rtt_stats_sample_size, NULL, 3),
    ROW(KIND_BOOL32, tp.enable_ping_with_rtp_packet, NULL),
    ROW_DEF(KIND_UINT32, tp.ko_asock_cfg.num_max_tcp_connection_retries, NULL, 3),
    ROW_DEF(KIND_UINT32, tp.ko_asock_cfg.tcp_reconnect_interval_in_msec, NULL, 2000),
    ROW_DEF(KIND_UINT32, tp.ko_asock_cfg.num_tcp_tunnel_buffer_slots, NULL, 200),
    ROW_DEF(KIND_UINT32, tp.ko_asock_cfg.tcp_reconnect_reset_window_in_msec, NULL,
            20000),
    ROW_DEF(KIND_BOOL32, tp.ko_asock_cfg.tcp_enable_segment_send, NULL, 1),
    ROW_DEF(KIND_UINT32, tp.ko_asock_cfg.tcp_segment_min_send_size, NULL, 10),
    ROW_DEF(KIND_UINT32, tp.ko_asock_cfg.tcp_segment_max_send_size, NULL, 100),
    /* The switch goes first although it is declared after p1 and p2. */
    ROW(KIND_BOOL32, tp.ko_asock_cfg.tcp_xor_params.enabled,
        "enable_tcp_header_xor_encryption"),
    ROW_DEF(KIND_UINT32, tp.ko_asock_cfg.tcp_xor_params.p1, "tcp_header_xor_p1",
            VOIP_TCP_HEADER_XOR_DEFAULT_P1),
    ROW_DEF(KIND_UINT32, tp.ko_asock_cfg.tcp_xor_params.p2, "tcp_header_xor_p2",
            VOIP_TCP_HEADER_XOR_DEFAULT_P2),
    ROW(KIND_UINT32, tp.ko_asock_cfg.udp_sobuf_rcv_size, "sobuf_rcv_size"),
    ROW_DEF(KIND_UINT16, tp.ko_asock_cfg.udp_pref_min_port, NULL, 16393),
    ROW_DEF(KIND_UINT16, tp.ko_asock_cfg.udp_pref_max_port, NULL, 16402),
    ROW(KIND_UINT8, tp.ko_asock_cfg.udp_pref_port_retries, NULL),
    ROW(KIND_INT32, tp.ko_asock_cfg.allow_concurrent_asock_ioqueue_key, NULL),
    ROW(KIND_INT32, tp.ko_asock_cfg.enable_tls_connection, NULL),
    ROW(KIND_BOOL32, tp.ko_asock_cfg.tls_config.enable_server_name_ext, NULL),
    ROW(KIND_BOOL32, tp.ko_asock_cfg.tls_config.randomize_server_name_ext, NULL),
    ROW(KIND_BOOL32, tp.ko_asock_cfg.tls_config.enable_tls12_compatibility_mode, NULL),
    ROW(KIND_STR128, tp.ko_asock_cfg.tls_config.tls_server_name, NULL),
    ROW(KIND_BOOL32, tp.ko_asock_cfg.enable_list_open_fd, NULL),
    ROW_DEF(KIND_UINT16, tp.ko_asock_cfg.num_file_limit_leeway, NULL, 10),
};

/* Keys 62 to 64: only in multi-device mode. */
const member_row tp_rows_md_62_64[] = {
    ROW_DEF(KIND_BOOL32, tp.md_params.caller_delay_relay_election_until_streaming_start,
            NULL, 1),
    ROW_DEF(KIND_BOOL32, tp.md_params.caller_delay_p2p_until_streaming_start, NULL, 1),
    ROW_DEF(KIND_BOOL32, tp.enable_stream_subscription_multi_device,
            "enforce_stream_subscription", 1),
};

/* Keys 65 to 67. */
const member_row tp_rows_65_67[] = {
    ROW_DEF(KIND_BOOL32, tp.enable_stream_subscription_for_vqm, NULL, 1),
    ROW(KIND_BOOL32, tp.enable_sender_subscription_attr, NULL),
    ROW(KIND_BOOL32, tp.enable_strict_stun_tid_check, NULL),
};

/* Keys 144 and 145. */
const member_row tp_rows_144_145[] = {
    ROW(KIND_BOOL32, tp.forbid_p2p_for_non_contact, NULL),
    ROW(KIND_BOOL32, tp.discard_peer_packets_for_non_contact, NULL),
};

/* Keys 182 to 191. */
const member_row tp_rows_182_191[] = {
    ROW(KIND_BOOL32, tp.enable_endpt_event_for_graceful_exit, NULL),
    ROW_DEF(KIND_UINT32, tp.endpt_event_waiting_timeout_msec, NULL, 3000),
    ROW(KIND_BOOL32, tp.enable_unlock_for_graceful_exit, NULL),
    ROW_DEF(KIND_UINT32, tp.endpt_polling_timeout_msec, NULL, 500),
    ROW(KIND_BOOL32, tp.fallback_to_relay_on_peer_net_switch, NULL),
    ROW(KIND_BOOL32, tp.check_p2p_nego_state_before_relay_fallback, NULL),
    ROW(KIND_BOOL32, tp.check_same_local_and_remote_candidate, NULL),
    ROW(KIND_BOOL32, tp.restart_p2p_negotiation_upon_group_call_downgrade, NULL),
    ROW_DEF(KIND_UINT32, tp.max_rtp_audio_packet_resends, NULL, 1),
    ROW_DEF(KIND_UINT32, tp.max_rtp_video_packet_resends, NULL, 2),
};

/* Keys 233 and 234, after the tone and network-condition texts. */
const member_row tp_rows_233_234[] = {
    ROW(KIND_BOOL32, tp.enable_rtp_last_seqnum_offset_fix, NULL),
    ROW_DEF(KIND_BOOL32, tp.enable_process_peer_stream_subscription, NULL, 1),
};

#undef ROW
#undef ROW_DEF

/* Values from the network that size memory, block threads or drive loops. */
struct clamp_rule
{
    pj_size_t offset;       /* a pj_uint32_t member of voip_params_t */
    const char *name;
    pj_uint32_t lo;
    pj_uint32_t hi;
};

#define CLAMP(member, lo, hi) {offsetof(voip_params_t, member), #member, lo, hi}

const clamp_rule tp_clamps[] = {
    CLAMP(tp.tx_cache_size_pkts, 0, VOIP_TP_TX_CACHE_SIZE_PKTS_MAX),
    CLAMP(tp.ping_alt_payload_size, 0, VOIP_TP_PING_PAYLOAD_SIZE_MAX),
    CLAMP(tp.ping_def_payload_size, 0, VOIP_TP_PING_PAYLOAD_SIZE_MAX),
    CLAMP(tp.ping_alt_round_total, 0, VOIP_TP_PING_ALT_ROUND_TOTAL_MAX),
    CLAMP(tp.media_pipeline_setup_wait_threshold_in_msec, 0,
          VOIP_TP_MEDIA_PIPELINE_WAIT_MSEC_MAX),
    CLAMP(tp.ko_asock_cfg.num_max_tcp_connection_retries, 0,
          VOIP_TP_TCP_CONNECTION_RETRIES_MAX),
    CLAMP(tp.ko_asock_cfg.num_tcp_tunnel_buffer_slots, 0,
          VOIP_TP_TCP_TUNNEL_BUFFER_SLOTS_MAX),
    CLAMP(tp.ko_asock_cfg.udp_sobuf_rcv_size, 0, VOIP_TP_UDP_SOBUF_RCV_SIZE_MAX),
    CLAMP(tp.endpt_event_waiting_timeout_msec, 0, VOIP_TP_ENDPT_EVENT_WAIT_MSEC_MAX),
    CLAMP(tp.endpt_polling_timeout_msec, VOIP_TP_ENDPT_POLLING_TIMEOUT_MSEC_MIN,
          VOIP_TP_ENDPT_POLLING_TIMEOUT_MSEC_MAX),
};

#undef CLAMP

/* Stands in for the record when only descriptors are wanted, so member
 * addresses are never formed from a null pointer. Never written. */
const voip_params_t layout_only = {};

/* State of one options fill, shared by its steps. */
struct options_fill
{
    pj_pool_t *pool;                /* receives the network-condition texts */
    voip_params_t *p;               /* NULL: descriptors only */
    const voip_params_t *base;
    const voip_param_node *node;    /* the "options" object; NULL: no document */
    voip_param_desc_sink_t sink;
};

const char *row_key(const member_row &r)
{
    return r.key ? r.key : voip_param_short_name(r.path, 1);
}

void register_row(voip_param_desc_sink_t *sink, const member_row &r, const void *m)
{
    switch (r.kind) {
    case KIND_BOOL8:
    case KIND_INT8:
    case KIND_UINT8:
        voip_param_desc_add_int8(sink, r.path, 1, m, 0);
        break;
    case KIND_INT16:
    case KIND_UINT16:
        voip_param_desc_add_int16(sink, r.path, 1, m, 0);
        break;
    case KIND_FLOAT:
        voip_param_desc_add_float(sink, r.path, 1, m, 0);
        break;
    case KIND_STR32:
        voip_param_desc_add_str32(sink, r.path, 1, m, 0);
        break;
    case KIND_STR128:
        voip_param_desc_add_str128(sink, r.path, 1, m, 0);
        break;
    case KIND_STR1024:
        voip_param_desc_add_str1024(sink, r.path, 1, m, 0);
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
    case KIND_BOOL8:
    case KIND_UINT8:
        voip_param_set_default8(m, (pj_uint8_t)r.def);
        break;
    case KIND_INT8:
        voip_param_set_default8(m, (pj_uint8_t)(pj_int8_t)r.def);
        break;
    case KIND_UINT16:
        voip_param_set_default16(m, (pj_uint16_t)r.def);
        break;
    case KIND_INT16:
        voip_param_set_default16(m, (pj_uint16_t)(pj_int16_t)r.def);
        break;
    case KIND_FLOAT: {
        float f = (float)r.def;
        pj_uint32_t bits;
        pj_memcpy(&bits, &f, sizeof(bits));
        voip_param_set_default32(m, bits);
        break;
    }
    case KIND_BOOL32:
    case KIND_INT32:
    case KIND_INT32_QUIET:
        voip_param_set_default32(m, (pj_uint32_t)(pj_int32_t)r.def);
        break;
    case KIND_UINT32:
        voip_param_set_default32(m, (pj_uint32_t)r.def);
        break;
    default:
        /* Texts have no filler default. */
        break;
    }
}

void convert_row(const member_row &r, void *m, const voip_param_node *section)
{
    const voip_param_node *node = voip_param_node_child(section, row_key(r));
    switch (r.kind) {
    case KIND_BOOL8:
        voip_param_to_bool8((pj_uint8_t *)m, node, r.path);
        break;
    case KIND_BOOL32:
        voip_param_to_bool32((pj_int32_t *)m, node, r.path);
        break;
    case KIND_INT8:
        voip_param_to_int8((pj_int8_t *)m, node, r.path);
        break;
    case KIND_UINT8:
        voip_param_to_uint8((pj_uint8_t *)m, node, r.path);
        break;
    case KIND_INT16:
        voip_param_to_int16((pj_int16_t *)m, node, r.path);
        break;
    case KIND_UINT16:
        voip_param_to_uint16((pj_uint16_t *)m, node, r.path);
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
    case KIND_STR128:
        voip_param_to_str128((char *)m, node, r.path);
        break;
    case KIND_STR1024:
        voip_param_to_str1024((char *)m, node, r.path);
        break;
    }
}

/* The per-member procedure over a run of rows: register, default, read. */
void fill_rows(options_fill *f, const member_row *rows, pj_size_t n)
{
    for (pj_size_t i = 0; i < n; ++i) {
        const member_row &r = rows[i];
        register_row(&f->sink, r, (const char *)f->base + r.offset);
        if (!f->p)
            continue;
        void *m = (char *)f->p + r.offset;
        set_row_default(r, m);
        if (f->node && voip_param_should_fill())
            convert_row(r, m, f->node);
    }
}

template <pj_size_t N> void fill_rows(options_fill *f, const member_row (&rows)[N])
{
    fill_rows(f, rows, N);
}

void apply_clamps(voip_params_t *p, const clamp_rule *rules, pj_size_t n)
{
    for (pj_size_t i = 0; i < n; ++i) {
        const clamp_rule &c = rules[i];
        pj_uint32_t *m = (pj_uint32_t *)((char *)p + c.offset);
        pj_uint32_t v = *m;
        pj_uint32_t to = v < c.lo ? c.lo : (v > c.hi ? c.hi : v);
        if (to == v)
            continue;
        if (2 <= pj_log_get_level())
            pj_log_2(THIS_FILE, "%s %u out of range [%u, %u], using %u", c.name, v,
                     c.lo, c.hi, to);
        *m = to;
    }
}

pj_bool_t non_md_mode(void)
{
    return ko_call_is_non_md_mode() ? PJ_TRUE : PJ_FALSE;
}

/* ---- media, stream and feature keys --------------------------------------
 * These steps hold the options keys outside `tp`, in their place in the
 * fill order. */

/* Keys 1 and 2: comfort noise and the high-pass filter. */
void fill_audio_switches(options_fill *f)
{
}

/* Keys 68 to 143: jitter buffers, video, audio health and timing, RTCP
 * statistics, streams and feedback. */
void fill_media_68_143(options_fill *f)
{
}

/* Keys 146 to 181: receiver reports, NACK, call timing, codec negotiation,
 * quality monitoring and video pause. */
void fill_media_146_181(options_fill *f)
{
    /* Keys 146 to 156 go here. */

    /* Right after key 156 ("enable_vid_one_way_codec_nego"): this build
     * always supports one-way codec negotiation, whatever the document
     * says. */
    if (f->p)
        f->p->vid_one_way_codec_nego_supported = 1;

    /* Keys 157 to 181 go here. */
}

/* Keys 192 to 230: exit, codecs, DTX, audio NACK, loss info, statistics. */
void fill_media_192_230(options_fill *f)
{
}

/* Keys 231 and 232: the two tone texts. */
void fill_tone_texts(options_fill *f)
{
}

/* "tx_net_cond_params_in_json" and "rx_net_cond_params_in_json", copied
 * into f->pool; no descriptor. */
void fill_net_cond_texts(options_fill *f)
{
}

/* The text keys and the last two transport flags. */
void fill_in_options_strings(options_fill *f)
{
    fill_tone_texts(f);
    fill_net_cond_texts(f);
    fill_rows(f, tp_rows_233_234);
}

} // namespace

PJ_DEF(void) fill_in_options(pj_pool_t *pool, voip_param_deserializer *doc,
                             voip_params_t *p, voip_param_desc_tables_t *tables)
{
    options_fill f;
    f.pool = pool;
    f.p = p;
    f.base = p ? p : &layout_only;
    f.node = (p && doc) ? voip_param_deserializer_section(doc, "options") : NULL;
    voip_param_desc_sink_init(&f.sink, "options", f.base, sizeof(*f.base),
                              tables ? tables->options : NULL,
                              tables ? VOIP_PARAM_DESC_OPTIONS_CAP : 0,
                              tables ? &tables->options_count : NULL);

    fill_audio_switches(&f);                    /* 1, 2 */
    fill_rows(&f, tp_rows_3_61);                /* 3 .. 61 */
    /* Asked once, right before key 62: in non-multi-device mode the three
     * keys are neither registered, defaulted nor read. */
    if (!non_md_mode())
        fill_rows(&f, tp_rows_md_62_64);        /* 62 .. 64 */
    fill_rows(&f, tp_rows_65_67);               /* 65 .. 67 */
    fill_media_68_143(&f);                      /* 68 .. 143 */
    fill_rows(&f, tp_rows_144_145);             /* 144, 145 */
    fill_media_146_181(&f);                     /* 146 .. 181 */
    fill_rows(&f, tp_rows_182_191);             /* 182 .. 191 */
    fill_media_192_230(&f);                     /* 192 .. 230 */
    fill_in_options_strings(&f);                /* 231 .. 234 */

    if (p)
        apply_clamps(p, tp_clamps, PJ_ARRAY_SIZE(tp_clamps));
}
