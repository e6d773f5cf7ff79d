/* The transport's queued control sends and socket callbacks, and the
 * receive path as far as relayed media goes: every datagram received is
 * checked for its size and source, relay replies go to the binding code,
 * media from a bound relay goes up to the attached stream. */
#include "ko_transport_p2p_int.h"

#include <pjmedia/transport/ko_transport_active_sock.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

const char *const kSender = KO_TP_SENDER;

transport_p2p *owner(ko_transport_active_sock *sock)
{
    return static_cast<transport_p2p *>(ko_transport_active_sock_get_user_data(sock));
}


bool is_rtcp(const pj_uint8_t *p, pj_size_t len)
{
    return len >= 8 && (p[0] & 0xC0) == 0x80 && p[1] >= 200 && p[1] <= 210;
}

pj_uint32_t rd32(const pj_uint8_t *p)
{
    return ((pj_uint32_t)p[0] << 24) | ((pj_uint32_t)p[1] << 16) | ((pj_uint32_t)p[2] << 8) |
           p[3];
}

} // namespace

namespace {

/* A free send slot with a copy of the packet and where it goes; the
 * socket must exist, or be about to (the TCP socket of the fall-back). */
pj_status_t fill_slot(transport_p2p *t, unsigned iface, int proto, const void *data,
                      pj_size_t len, const pj_sockaddr *dest, int *out)
{
    if (iface >= KO_TP_MAX_IFACES || proto < 0 || proto >= KO_TP_PROTOCOLS || !data || !dest)
        return PJ_EINVAL;
    if (!t->ifaces[iface].sock[proto] && !(proto == 1 && t->tcp_sock_wanted))
        return PJ_ENOTFOUND;
    if (len > KO_TP_SEND_SLOT_SIZE)
        return PJ_ETOOBIG;
    const int i = ko_transport_alloc_send_buf(t);
    if (i < 0)
        return PJ_ECANCELLED;   /* 70014: no free send slot */
    ko_tp_send_slot_t *slot = &t->send_slots[i];
    std::memcpy(slot->buf, data, len);
    slot->len = len;
    slot->dest = *dest;
    slot->iface = iface;
    slot->proto = proto;
    *out = i;
    return PJ_SUCCESS;
}

/* Hands a filled slot to its socket. */
pj_status_t send_slot(transport_p2p *t, int i)
{
    ko_tp_send_slot_t *slot = &t->send_slots[i];
    pj_ssize_t n = (pj_ssize_t)slot->len;
    return ko_transport_sendto(t, t->ifaces[slot->iface].sock[slot->proto], i, &n, 0,
                               &slot->dest);
}

} // namespace

pj_status_t ko_tp_queue_send(transport_p2p *t, unsigned iface, int proto, const void *data,
                             pj_size_t len, const pj_sockaddr *dest)
{
    int i = -1;
    pj_status_t st = fill_slot(t, iface, proto, data, len, dest, &i);
    if (st != PJ_SUCCESS)
        return st;
    pj_mutex_lock(t->ioq_key_cache);
    t->send_slots[i].queued = 1;
    pj_mutex_unlock(t->ioq_key_cache);
    (void)ko_sem_post(t->worker_sem);
    return PJ_SUCCESS;
}

void ko_tp_flush_sends(transport_p2p *t)
{
    if (t->tcp_close_pending || t->tcp_sock_wanted) {
        ko_transport_active_sock *gone = nullptr;
        bool make = false;
        ko_mutex_lock(t->rapi_mutex);
        if (t->tcp_close_pending) {
            gone = t->ifaces[0].sock[1];
            t->ifaces[0].sock[1] = nullptr;
            t->tcp_close_pending = 0;
        }
        make = t->tcp_sock_wanted != 0;
        t->tcp_sock_wanted = 0;
        ko_mutex_unlock(t->rapi_mutex);
        if (gone)
            (void)ko_transport_active_sock_close(gone);
        if (make && ko_tp_create_sock(t, 1) != PJ_SUCCESS)
            PJ_LOG(4, (kSender, "Create TCP asock failed for simultaneous TCP bind"));
    }
    for (;;) {
        int i = -1;
        pj_mutex_lock(t->ioq_key_cache);
        for (unsigned k = 0; k < KO_TP_SEND_SLOTS && i < 0; ++k)
            if (t->send_slots[k].queued)
                i = (int)k;
        if (i >= 0)
            t->send_slots[i].queued = 0;
        pj_mutex_unlock(t->ioq_key_cache);
        if (i < 0)
            return;
        const pj_sockaddr dest = t->send_slots[i].dest;
        pj_status_t st = send_slot(t, i);
        /* 70020: a TCP connection to a new destination opens first. */
        if (st != PJ_SUCCESS && st != PJ_EIGNORED) {
            char a[PJ_INET6_ADDRSTRLEN + 10];
            PJ_LOG(2, (kSender, "sendto %s error: %d", pj_sockaddr_print(&dest, a, sizeof(a), 3),
                       st));
        }
    }
}

pj_bool_t ko_tp_on_data_sent(ko_transport_active_sock *sock, pj_ioqueue_op_key_t *key,
                             pj_ssize_t sent)
{
    (void)sent;
    transport_p2p *t = owner(sock);
    if (!t || t->destroying)
        return PJ_TRUE;
    for (unsigned i = 0; i < KO_TP_SEND_SLOTS; ++i) {
        if (&t->send_slots[i].key == key) {
            ko_transport_release_send_buf(t, (int)i);
            break;
        }
    }
    return PJ_TRUE;
}

pj_bool_t ko_tp_on_connect_complete(ko_transport_active_sock *sock, const pj_sockaddr_t *addr,
                                    pj_status_t status)
{
    transport_p2p *t = owner(sock);
    if (!t || t->destroying || status != PJ_SUCCESS || !addr)
        return PJ_TRUE;
    ko_tp_on_tcp_connected(t, static_cast<const pj_sockaddr *>(addr));
    return PJ_TRUE;
}

pj_bool_t ko_tp_on_data_recvfrom(ko_transport_active_sock *sock, void *data, pj_size_t size,
                                 const pj_sockaddr_t *src, int addr_len, pj_status_t status)
{
    (void)addr_len;
    transport_p2p *t = owner(sock);
    if (!t || t->destroying || status != PJ_SUCCESS || !data || !size || !src)
        return PJ_TRUE;
    /* Interface 0 only: the alternate interface has no sockets yet. */
    (void)ko_tp_receive(t, 0, data, size, static_cast<const pj_sockaddr *>(src));
    return PJ_TRUE;
}

pj_status_t ko_tp_receive(transport_p2p *t, unsigned iface, void *data, pj_size_t size,
                          const pj_sockaddr *src)
{
    (void)iface;
    if (t->destroying) {
        ++t->stats.rx_dropped_destroying;
        return PJ_EINVALIDOP;
    }
    if (size > KO_TP_MAX_RX_DATAGRAM) {
        ++t->stats.rx_dropped_oversize;
        PJ_LOG(4, (kSender, "dropping a datagram of %u bytes", (unsigned)size));
        return PJ_ETOOBIG;
    }
    pj_uint8_t *p = static_cast<pj_uint8_t *>(data);
    ko_mutex_lock(t->rrx_mutex);
    const pj_uint64_t now = ko_tp_now_ms(t);
    t->last_rx_ms = now;
    t->stats.rx_bytes += size + 28u;
    ++t->stats.rx_pkts;
    int proto = 0;
    const int relay = find_relay_by_addr(t->cfg.relays, t->cfg.relay_count, src, &proto);
    if (relay < 0) {
        /* Neither a relay nor a checked peer: nothing from there is taken. */
        ++t->stats.rx_dropped_unknown_src;
        ko_mutex_unlock(t->rrx_mutex);
        return PJ_ENOTFOUND;
    }
    t->conns[relay].last_rx_ms = now;
    t->last_rx_relay = relay;
    pj_status_t st = PJ_SUCCESS;
    if (is_legacy_ping_reply(p, size)) {
        ko_mutex_lock(t->rapi_mutex);
        st = handle_legacy_ping_reply(t, relay, nullptr);
        ko_mutex_unlock(t->rapi_mutex);
        ko_mutex_unlock(t->rrx_mutex);
        return st;
    }
    if (is_relay_stun_msg(p, size)) {
        st = handle_relay_stun_msg(t, relay, proto, p, size);
        ko_mutex_unlock(t->rrx_mutex);
        return st;
    }
    if (!t->conns[relay].bound) {
        ++t->stats.unknown_pkts;
        t->stats.unknown_bytes += size;
        ko_mutex_unlock(t->rrx_mutex);
        return PJ_EINVALIDOP;
    }
    if (pj_initial_bwe_is_probe_packet(t->init_bwe, p, size)) {
        st = pj_initial_bwe_handle_probe_packet(t->init_bwe, &t->base, relay, p, size);
        ko_mutex_unlock(t->rrx_mutex);
        return st;
    }
    const bool rtcp = is_rtcp(p, size);
    if (!rtcp && (size < 12 || (p[0] & 0xC0) != 0x80)) {
        ++t->stats.unknown_pkts;
        t->stats.unknown_bytes += size;
        ko_mutex_unlock(t->rrx_mutex);
        return PJ_EINVAL;
    }
    const bool first = !t->rx_started && (!t->cfg.rx_start_rule || !rtcp);
    if (first)
        t->rx_started = 1;
    if (!rtcp) {
        t->rtp_received = 1;
        ++t->stats.rtp_rx_relay;
    }
    pjmedia_transport_rtp_cb *rtp_cb = t->rtp_cb;
    pjmedia_transport_rtcp_cb *rtcp_cb = t->rtcp_cb;
    void *user = t->stream_user;
    if (rtcp && !rtcp_cb && t->cfg.save_early_rtcp && size <= KO_TP_SAVED_RTCP_MAX) {
        std::memcpy(t->saved_rtcp, p, size);
        t->saved_rtcp_len = (unsigned)size;
    }
    ko_mutex_unlock(t->rrx_mutex);
    if (first)
        (void)ko_transport_post_event(t, KO_TP_EVENT_RX_TRAFFIC_STARTED, nullptr, 0);
    /* No transport lock is held while the stream has the packet. */
    if (rtcp && rtcp_cb)
        rtcp_cb(user, p, (pj_ssize_t)size, (p[0] & 0x10) ? 1 : 0, rd32(p + 4));
    else if (!rtcp && rtp_cb)
        rtp_cb(user, p, (pj_ssize_t)size);
    return PJ_SUCCESS;
}
