/* Filler of the "re" section: relay election, relay pinging, relay binding
 * and the peer-to-peer attempt.
 *
 * One row per member, in fill order (the order of the descriptor table).
 * The relay-bind members are filled element by element, UDP first; their
 * paths name the element by protocol so that a conversion failure says
 * which one it was. */
#include <pjmedia/ko_voip_param_fillers.h>
#include <pjmedia/ko_voip_param_utils.h>

#include <pj/log.h>
#include <pj/string.h>

#include <stddef.h>

#define THIS_FILE "ko_voip_param_filler"

namespace {

enum member_kind
{
    KIND_BOOL32,
    KIND_INT32,
    KIND_INT32_QUIET,       /* enum32: a failure is not logged */
    KIND_UINT32
};

struct member_row
{
    member_kind kind;
    pj_size_t offset;       /* from the start of voip_params_t */
    const char *path;
    const char *key;        /* NULL: the last component of the path */
    pj_bool_t has_default;
    pj_uint32_t def;
};

#define ROW(kind, member, key)                                                 \
    {kind, offsetof(voip_params_t, re.member), "p->" #member, key, PJ_FALSE, 0}
#define ROW_DEF(kind, member, key, def)                                        \
    {kind, offsetof(voip_params_t, re.member), "p->" #member, key, PJ_TRUE,   \
     (pj_uint32_t)(def)}
#define BIND_ROW(proto, member, key, def)                                      \
    {KIND_UINT32, offsetof(voip_params_t, re.relay_bind_params[proto].member), \
     "((p->relay_bind_params) + (" #proto ")) ->" #member, key, PJ_TRUE,       \
     (pj_uint32_t)(def)}

const member_row re_rows[] = {
    ROW_DEF(KIND_INT32_QUIET, timestamp_source, "timestamp", 0),
    ROW_DEF(KIND_INT32_QUIET, mode, NULL, 0),
    ROW_DEF(KIND_INT32_QUIET, proto, NULL, 0),
    ROW_DEF(KIND_INT32_QUIET, calc_mode, "p_calc", 1),
    ROW_DEF(KIND_UINT32, ping_interval, "p_interval", 3000),
    ROW_DEF(KIND_UINT32, ping_rounds, "p_rounds", 10),
    ROW_DEF(KIND_UINT32, update_interval, "p_update_interval", 16000),
    BIND_ROW(kTransportProtocolUDP, max_bind_retries, "udp_relay_bind_retries", 8),
    BIND_ROW(kTransportProtocolUDP, num_binds_in_a_burst, "num_udp_binds_in_a_burst", 2),
    BIND_ROW(kTransportProtocolUDP, bind_timeout_in_msec,
             "udp_relay_bind_timeout_in_msec", 4000),
    BIND_ROW(kTransportProtocolTCP, max_bind_retries, "tcp_relay_bind_retries", 1),
    BIND_ROW(kTransportProtocolTCP, num_binds_in_a_burst, "num_tcp_binds_in_a_burst", 1),
    BIND_ROW(kTransportProtocolTCP, bind_timeout_in_msec,
             "tcp_relay_bind_timeout_in_msec", 5000),
    ROW_DEF(KIND_UINT32, udp_bind_timeout_for_tcp_in_msec, NULL, 5000),
    ROW_DEF(KIND_INT32, caller_implicit_active, NULL, 1),
    ROW_DEF(KIND_UINT32, p2p_request_timeout, NULL, 500),
    ROW(KIND_UINT32, latency_update_threshold, NULL),
    ROW(KIND_BOOL32, keep_rx_relay, NULL),
    ROW_DEF(KIND_INT32_QUIET, p2p_retry_mode, NULL, 0),
    ROW(KIND_UINT32, p2p_retry_timeout, NULL),
    ROW(KIND_BOOL32, use_relay_priority, NULL),
};

#undef ROW
#undef ROW_DEF
#undef BIND_ROW

/* Stands in for the record when only descriptors are wanted, so member
 * addresses are never formed from a null pointer. Never written. */
const voip_params_t layout_only = {};

void convert_row(const member_row &r, void *m, const voip_param_node *section)
{
    const char *key = r.key ? r.key : voip_param_short_name(r.path, 1);
    const voip_param_node *node = voip_param_node_child(section, key);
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
    }
}

/* A burst is sent back to back from one upkeep run; an unbounded count
 * from the network would stall the transport's timer thread. */
void clamp_bind_bursts(voip_re_params_t *re)
{
    static const char *const names[KO_TRANSPORT_PROTOCOL_COUNT] = {"UDP", "TCP"};
    for (int i = 0; i < KO_TRANSPORT_PROTOCOL_COUNT; ++i) {
        pj_uint32_t *n = &re->relay_bind_params[i].num_binds_in_a_burst;
        if (*n <= VOIP_RE_BINDS_IN_A_BURST_MAX)
            continue;
        if (2 <= pj_log_get_level())
            pj_log_2(THIS_FILE, "re %s num_binds_in_a_burst %u out of range [0, %u], "
                     "using %u", names[i], *n, VOIP_RE_BINDS_IN_A_BURST_MAX,
                     VOIP_RE_BINDS_IN_A_BURST_MAX);
        *n = VOIP_RE_BINDS_IN_A_BURST_MAX;
    }
}

} // namespace

PJ_DEF(void) fill_in_re(voip_param_deserializer *doc, voip_params_t *p,
                        voip_param_desc_tables_t *tables)
{
    const voip_params_t *base = p ? p : &layout_only;
    voip_param_desc_sink_t sink;
    voip_param_desc_sink_init(&sink, "re", base, sizeof(*base),
                              tables ? tables->options : NULL,
                              tables ? VOIP_PARAM_DESC_OPTIONS_CAP : 0,
                              tables ? &tables->options_count : NULL);
    const voip_param_node *node =
        (p && doc) ? voip_param_deserializer_section(doc, "re") : NULL;

    for (pj_size_t i = 0; i < PJ_ARRAY_SIZE(re_rows); ++i) {
        const member_row &r = re_rows[i];
        voip_param_desc_add_int32(&sink, r.path, 1, (const char *)base + r.offset, 0);
        if (!p)
            continue;
        void *m = (char *)p + r.offset;
        if (r.has_default)
            voip_param_set_default32(m, r.def);
        if (node && voip_param_should_fill())
            convert_row(r, m, node);
    }

    if (p)
        clamp_bind_bursts(&p->re);
}
