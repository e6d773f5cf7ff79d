/* Feeds arbitrary RelayLatency records and relay-election values, as
 * signaling hands them over, into the election's unpacking and applying,
 * then runs the election for every party. The first byte picks the election
 * protocol, the time source and the tie-break switches; each following
 * 8-byte group is one record: a relay address choice (one of the relays'
 * four slots or an unknown one), the sender, a priority and the 32-bit
 * value. Elected indexes must be valid relays. */
#include "../pjmedia/src/pjmedia/transport/ko_transport_p2p_int.h"

#include <pj/log.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const unsigned kRelays = 4;
const unsigned kPeers = 3;
const char *const kIds[kPeers + 1] = {"p0@x", "p1@x", "p2@x", "nobody@x"};

pj_sockaddr addr(unsigned relay, unsigned slot)
{
    pj_sockaddr a;
    char text[32];
    std::snprintf(text, sizeof(text), "10.0.%u.%u", slot, relay + 1);
    pj_str_t s = pj_str(text);
    pj_sockaddr_init(pj_AF_INET(), &a, &s, (pj_uint16_t)(3478 + slot));
    return a;
}

void setup(transport_p2p *t, pj_uint8_t mode)
{
    transport_p2p_config *cfg = &t->cfg;
    cfg->re.proto = mode & 1;
    cfg->re.timestamp_source = (mode >> 1) & 3;
    cfg->re.use_relay_priority = (mode >> 3) & 1;
    cfg->re.mode = (mode >> 4) & 1;
    cfg->tp.transport_protocol_policy = (mode & 0x20) ? 3 : 1;
    cfg->relay_tid = (mode & 0x40) ? 5 : -1;
    cfg->tp.md_params.caller_delay_relay_election_until_streaming_start = mode >> 7;
    cfg->elected_relay = -1;
    cfg->stash_tid = -1;
    cfg->relay_count = kRelays;
    cfg->peer_count = kPeers;
    for (unsigned p = 0; p < kPeers; ++p) {
        std::strcpy(cfg->peers[p].device_id, kIds[p]);
        cfg->peers[p].best_rx_relay = -1;
        cfg->peers[p].connected = p & 1;
    }
    for (unsigned r = 0; r < kRelays; ++r) {
        for (unsigned s = 0; s < 4; ++s) {
            cfg->relays[r].slots[s].addr = addr(r, s);
            cfg->relays[r].slots[s].set = 1;
        }
        cfg->relays[r].external = r == 3;
        t->conns[r].bound = r & 1;
        t->conns[r].relay = &cfg->relays[r];
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    static bool once = [] {
        pj_init();
        pj_log_set_level(0);
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    /* No mutexes: the functions run here read and write the record only. */
    transport_p2p *t = new (std::nothrow) transport_p2p();
    if (!t)
        return 0;
    setup(t, data[0]);
    transport_p2p_config *cfg = &t->cfg;
    for (size_t i = 1; i + 8 <= size; i += 8) {
        const pj_uint8_t *g = data + i;
        ko_tp_latency_record_t rec;
        std::memset(&rec, 0, sizeof(rec));
        const unsigned relay = g[0] % (kRelays + 1);
        rec.addr = addr(relay, g[1] & 3);
        rec.priority = g[2];
        std::memcpy(&rec.latency, g + 4, 4);
        const char *who = kIds[g[3] % (kPeers + 1)];
        (void)apply_relay_latencies(cfg, who, &rec, 1);
        if (g[3] & 0x80) {
            ko_tp_latency_entry_t own;
            own.state = g[1] >> 6;
            own.kind = (g[1] >> 4) & 3;
            std::memcpy(&own.latency, g + 4, 4);
            own.priority = g[2];
            if (relay < kRelays)
                cfg->relays[relay].own_lat[(g[1] >> 2) & 1] = own;
            (void)ko_tp_encode_latency(cfg, g[1] & 7, &own);
        }
    }
    for (int q = -1; q < (int)kPeers; ++q) {
        int relay = -1;
        pj_int32_t sum = 0, ref = 0;
        if (find_best_relay(t, q, &relay, &sum, &ref) == PJ_SUCCESS &&
            (relay < 0 || relay >= (int)kRelays))
            std::abort();
    }
    delete t;
    return 0;
}
