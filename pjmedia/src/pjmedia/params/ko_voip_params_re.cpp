/* Filler of the "re" section: relay election, relay pinging, relay binding
 * and the peer-to-peer attempt.
 *
 * One row per member, in fill order (the order of the descriptor table).
 * The relay-bind members are filled element by element, UDP first; their
 * paths name the element by protocol so that a conversion failure says
 * which one it was. */
#include <pjmedia/params/ko_voip_param_fillers.h>
#include "ko_voip_param_rows.h"

#include <pj/log.h>
#include <pj/string.h>

#include <stddef.h>

#define THIS_FILE "ko_voip_param_filler"

namespace {

#define ROW(kind, member, key) VOIP_PARAM_KEY_ROW(re, kind, member, key)
#define ROW_DEF(kind, member, key, def) VOIP_PARAM_KEY_ROW_DEF(re, kind, member, key, def)
#define BIND_ROW(proto, member, key, def)                                      \
    VOIP_PARAM_ROW(voip_params_t, UINT32, re.relay_bind_params[proto].member,  \
                   "((p->relay_bind_params) + (" #proto ")) ->" #member, key, 0, \
                   voip_param_default(def))

constexpr voip_param_row_t re_rows[] = {
    ROW_DEF(ENUM32, timestamp_source, "timestamp", 0),
    ROW_DEF(ENUM32, mode, NULL, 0),
    ROW_DEF(ENUM32, proto, NULL, 0),
    ROW_DEF(ENUM32, calc_mode, "p_calc", 1),
    ROW_DEF(UINT32, ping_interval, "p_interval", 3000),
    ROW_DEF(UINT32, ping_rounds, "p_rounds", 10),
    ROW_DEF(UINT32, update_interval, "p_update_interval", 16000),
    BIND_ROW(kTransportProtocolUDP, max_bind_retries, "udp_relay_bind_retries", 8),
    BIND_ROW(kTransportProtocolUDP, num_binds_in_a_burst, "num_udp_binds_in_a_burst", 2),
    BIND_ROW(kTransportProtocolUDP, bind_timeout_in_msec,
             "udp_relay_bind_timeout_in_msec", 4000),
    BIND_ROW(kTransportProtocolTCP, max_bind_retries, "tcp_relay_bind_retries", 1),
    BIND_ROW(kTransportProtocolTCP, num_binds_in_a_burst, "num_tcp_binds_in_a_burst", 1),
    BIND_ROW(kTransportProtocolTCP, bind_timeout_in_msec,
             "tcp_relay_bind_timeout_in_msec", 5000),
    ROW_DEF(UINT32, udp_bind_timeout_for_tcp_in_msec, NULL, 5000),
    ROW_DEF(INT32, caller_implicit_active, NULL, 1),
    ROW_DEF(UINT32, p2p_request_timeout, NULL, 500),
    ROW(UINT32, latency_update_threshold, NULL),
    ROW(BOOL32, keep_rx_relay, NULL),
    ROW_DEF(ENUM32, p2p_retry_mode, NULL, 0),
    ROW(UINT32, p2p_retry_timeout, NULL),
    ROW(BOOL32, use_relay_priority, NULL),
};

#undef ROW
#undef ROW_DEF
#undef BIND_ROW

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
    voip_param_fill_section_rows(doc, p, tables, "re", re_rows);
    if (p)
        clamp_bind_bursts(&p->re);
}
