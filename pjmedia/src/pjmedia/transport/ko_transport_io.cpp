/* The transport's send slots, the send and connect completions and the
 * send path as far as relayed media goes: RTP and RTCP leave through the
 * elected relay. The receive path is ko_transport_recv.cpp. */
#include "ko_transport_p2p_int.h"

#include <pjmedia/transport/ko_transport_active_sock.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

const char *const kSender = KO_TP_SENDER;

int take_send_slot(transport_p2p *t)
{
    int found = -1;
    pj_mutex_lock(t->ioq_key_cache);
    for (unsigned k = 1; k <= KO_TP_SEND_SLOTS && found < 0; ++k) {
        const unsigned i = (t->last_send_slot + k) % KO_TP_SEND_SLOTS;
        if (!t->send_slots[i].in_use) {
            t->send_slots[i].in_use = 1;
            t->last_send_slot = i;
            found = (int)i;
        }
    }
    if (found < 0)
        ++t->stats.send_slot_refusals;
    pj_mutex_unlock(t->ioq_key_cache);
    return found;
}

void free_send_slot(transport_p2p *t, int i)
{
    pj_mutex_lock(t->ioq_key_cache);
    t->send_slots[i].in_use = 0;
    pj_mutex_unlock(t->ioq_key_cache);
}

transport_p2p *owner(ko_transport_active_sock *sock)
{
    return static_cast<transport_p2p *>(ko_transport_active_sock_get_user_data(sock));
}


bool is_rtcp(const pj_uint8_t *p, pj_size_t len)
{
    return len >= 8 && (p[0] & 0xC0) == 0x80 && p[1] >= 200 && p[1] <= 210;
}

bool is_video_pt(const transport_p2p *t, int pt)
{
    if (t->pt_map_flag) {
        for (int k = 1; k < 4; ++k)
            if ((int)((t->pt_map >> (8 * k)) & 0xFF) == pt)
                return true;
        return false;
    }
    return pt >= 95 && pt <= 105;
}

void count_sent(transport_p2p *t, const pj_uint8_t *p, pj_size_t size, int pt)
{
    ko_tp_stats_t *s = &t->stats;
    const pj_uint64_t bytes = size + 28u;
    s->tx_bytes += bytes;
    if (is_rtcp(p, size)) {
        s->tx_rtcp_bytes += bytes;
        ++s->tx_rtcp_pkts;
        return;
    }
    ++s->rtp_tx_relay;
    if (is_video_pt(t, pt)) {
        if (pt == 103) {
            s->tx_video_fec_bytes += bytes;
            ++s->tx_video_fec_pkts;
        } else {
            s->tx_video_bytes += bytes;
            ++s->tx_video_pkts;
        }
    } else if (pt == 124 || pt == 125) {
        s->tx_audio_fec_bytes += bytes;
        ++s->tx_audio_fec_pkts;
    } else {
        s->tx_audio_bytes += bytes;
        ++s->tx_audio_pkts;
    }
}

bool dest_is_set(const pj_sockaddr *a)
{
    return (a->addr.sa_family == pj_AF_INET() || a->addr.sa_family == pj_AF_INET6()) &&
           pj_sockaddr_get_port(a) != 0;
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
    const int i = take_send_slot(t);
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

/* Hands a filled slot to its socket. A pending UDP send keeps its slot
 * until the completion; TCP frames into its own queue, so the slot is free
 * at once. */
pj_status_t send_slot(transport_p2p *t, int i)
{
    ko_tp_send_slot_t *slot = &t->send_slots[i];
    ko_transport_active_sock *sock = t->ifaces[slot->iface].sock[slot->proto];
    pj_status_t st = PJ_ENOTFOUND;
    if (sock) {
        pj_ssize_t n = (pj_ssize_t)slot->len;
        st = ko_transport_active_sock_send(sock, &slot->key, slot->buf, &n, 0, &slot->dest);
    }
    if (st != PJ_EPENDING || slot->proto == 1)
        free_send_slot(t, i);
    return st == PJ_EPENDING ? PJ_SUCCESS : st;
}

} // namespace

pj_status_t ko_transport_sendto(transport_p2p *t, unsigned iface, int proto, const void *data,
                                pj_size_t len, const pj_sockaddr *dest)
{
    int i = -1;
    pj_status_t st = fill_slot(t, iface, proto, data, len, dest, &i);
    return st == PJ_SUCCESS ? send_slot(t, i) : st;
}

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

pj_status_t ko_tp_send_rtp(transport_p2p *t, const void *pkt, pj_size_t size, pj_uint32_t flags,
                           int pt)
{
    if (!t->started)
        return PJ_EINVALIDOP;
    if (flags & KO_TP_SEND_NO_TRANSMIT)
        return PJ_SUCCESS;
    if (size > KO_TP_SEND_SLOT_SIZE)
        return PJ_ETOOBIG;
    ko_mutex_lock(t->rapi_mutex);
    const pj_sockaddr dest = t->media_dest;
    const int proto = t->proto;
    ko_mutex_unlock(t->rapi_mutex);
    if (!dest_is_set(&dest))
        return PJ_ENOTFOUND;
    pj_status_t st = ko_transport_sendto(t, 0, proto, pkt, size, &dest);
    if (st == PJ_SUCCESS)
        count_sent(t, static_cast<const pj_uint8_t *>(pkt), size, pt);
    return st;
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
            free_send_slot(t, (int)i);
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
