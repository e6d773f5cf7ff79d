/* Puts a relay/peer-to-peer transport into states that otherwise take
 * packets from a relay: what the tests of the call and of signaling read
 * back from it. Test programs using it have the transport's private
 * folder on their include path. */
#ifndef KO_TEST_TRANSPORT_H
#define KO_TEST_TRANSPORT_H

#include "ko_transport_p2p_int.h"

#include <cstdio>
#include <cstring>

namespace ko_test {

/* As if the first packet received carried ssrc. */
inline void tp_set_first_rx_ssrc(pjmedia_transport *tp, pj_uint32_t ssrc)
{
    transport_p2p *t = ko_tp_from(tp);
    ko_mutex_lock(t->rrx_mutex);
    t->cfg.first_rx_ssrc = ssrc;
    ko_mutex_unlock(t->rrx_mutex);
}

/* The peer record of device_id, made as relay information without relays
 * would make it; -1 when the five records are taken. Under rapi. */
inline int tp_peer_locked(transport_p2p *t, const char *device_id)
{
    int i = ko_tp_find_peer(&t->cfg, device_id);
    if (i < 0 && t->cfg.peer_count < KO_TP_MAX_PEERS) {
        i = (int)t->cfg.peer_count++;
        peer_info_t *p = &t->cfg.peers[i];
        std::memset(p, 0, sizeof(*p));
        std::snprintf(p->device_id, sizeof(p->device_id), "%s", device_id);
        p->best_rx_relay = -1;
        p->net_medium = 3;
    }
    return i;
}

/* Peers the transport knows, as relay information names them. */
inline bool tp_add_peer(pjmedia_transport *tp, const char *device_id)
{
    transport_p2p *t = ko_tp_from(tp);
    ko_mutex_lock(t->rapi_mutex);
    const int i = tp_peer_locked(t, device_id);
    ko_mutex_unlock(t->rapi_mutex);
    return i >= 0;
}

/* As if the peer's relay latencies showed family af. */
inline bool tp_set_peer_af(pjmedia_transport *tp, const char *device_id, int af)
{
    transport_p2p *t = ko_tp_from(tp);
    ko_mutex_lock(t->rapi_mutex);
    const int i = tp_peer_locked(t, device_id);
    if (i >= 0)
        t->cfg.peers[i].af = (pj_uint16_t)af;
    ko_mutex_unlock(t->rapi_mutex);
    return i >= 0;
}

/* As if media last went to tx over path kind tx_kind and came from rx over
 * rx_kind: 0 none (the address is then unset), 1 a direct pair, 2 the
 * relay over UDP, 3 over TCP. */
inline void tp_set_paths(pjmedia_transport *tp, const pj_sockaddr *tx, int tx_kind,
                         const pj_sockaddr *rx, int rx_kind)
{
    transport_p2p *t = ko_tp_from(tp);
    pj_sockaddr none;
    std::memset(&none, 0, sizeof(none));
    ko_transport_lock_all(t);
    t->proto = tx_kind == 3 || rx_kind == 3 ? 1 : 0;
    t->relay_active = tx_kind >= 2 || rx_kind >= 2 ? 1 : 0;
    t->best_cand_pair_idx = tx_kind == 1 ? 0 : -1;
    t->last_rx_pair = rx_kind == 1 ? 0 : -1;
    pj_mutex_lock(t->ioq_key_cache);
    t->last_tx_dest = tx && tx_kind ? *tx : none;
    t->last_rx_src_copy = rx && rx_kind ? *rx : none;
    pj_mutex_unlock(t->ioq_key_cache);
    ko_transport_unlock_all(t);
}

/* One relay at addr, bound on UDP, as the receive path needs to take
 * datagrams from it as relay data. */
inline void tp_bind_relay(pjmedia_transport *tp, const pj_sockaddr &addr)
{
    transport_p2p *t = ko_tp_from(tp);
    ko_transport_lock_all(t);
    t->cfg.relay_count = 1;
    t->cfg.relays[0].slots[KO_TP_SLOT_UDP_FIRST].addr = addr;
    t->cfg.relays[0].slots[KO_TP_SLOT_UDP_FIRST].set = 1;
    t->conns[0].bound = 1;
    t->conns[0].bind[0].bound = 1;
    ko_transport_unlock_all(t);
}

/* As if tx and rx more bytes had been sent and received. */
inline void tp_add_bytes(pjmedia_transport *tp, pj_uint64_t tx, pj_uint64_t rx)
{
    transport_p2p *t = ko_tp_from(tp);
    pj_mutex_lock(t->ioq_key_cache);
    t->stats.tx_bytes += tx;
    pj_mutex_unlock(t->ioq_key_cache);
    __atomic_fetch_add(&t->stats.rx_bytes, rx, __ATOMIC_RELAXED);
}

/* Wires two sides of a one-to-one call the way the call signaling carries
 * their relay messages: latencies (event 6) from the caller to the callee,
 * and back only when every party exchanges them (exchange: protocol 1);
 * elections (event 7) from the callee to the caller. Side has a
 * std::function<void(int, const void *)> signal, fed with the events its
 * transport (side->*tp) posts. */
template <class Side>
void wire_relay_signaling(Side *caller, Side *callee, pjmedia_transport *Side::*tp,
                          bool exchange)
{
    auto latencies = [tp](Side *to, const char *from_id, const void *data) {
        const auto *ev = static_cast<const ko_tp_event_relay_latency_t *>(data);
        (void)ko_transport_p2p_set_remote_relay_latencies(
            to->*tp, from_id, (pj_int32_t)ev->transaction_id, &ev->relay, 1);
    };
    caller->signal = [callee, latencies](int code, const void *data) {
        if (code == KO_TP_EVENT_RELAY_LATENCY)
            latencies(callee, "caller@u/1", data);
    };
    callee->signal = [caller, latencies, exchange, tp](int code, const void *data) {
        if (code == KO_TP_EVENT_RELAY_LATENCY && exchange) {
            latencies(caller, "callee@u/1", data);
        } else if (code == KO_TP_EVENT_RELAY_ELECTED) {
            (void)ko_transport_p2p_handle_relay_election(
                caller->*tp, "callee@u/1",
                static_cast<const ko_transport_relay_election_t *>(data));
        }
    };
}

} // namespace ko_test

#endif
