/* The transport's queued control sends and the send and connect
 * completions of its sockets. The send path is ko_transport_send.cpp,
 * the receive path ko_transport_recv.cpp. */
#include "ko_transport_p2p_int.h"

#include <pjmedia/transport/ko_transport_active_sock.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

// Copies control packets into a fixed set of send slots and hands them to the sockets later, away
// from the caller. ko_tp_queue_send fills a slot, marks it queued under ioq_key_cache and wakes
// the worker; ko_tp_flush_sends then takes the marked slots one by one and sends them.
// ko_tp_on_data_sent gives a slot back when the operation key inside it completes. The flush also
// swaps the TCP socket of interface 0 before it looks at the slots, so a packet queued for that
// socket finds it in place.
const char *const kSender = KO_TP_SENDER;

transport_p2p *owner(ko_transport_active_sock *sock)
{
    return static_cast<transport_p2p *>(ko_transport_active_sock_get_user_data(sock));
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
    // With tcp_sock_wanted set, a TCP packet is accepted before its socket exists, because
    // ko_tp_flush_sends creates the socket before it sends the slots.
    if (!t->ifaces[iface].sock[proto] && !(proto == 1 && t->tcp_sock_wanted))
        return PJ_ENOTFOUND;
    if (len > KO_TP_SEND_SLOT_SIZE)
        return PJ_ETOOBIG;
    // Allocated after the checks above, so a refused packet does not use up a slot.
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
    /* The alternative sockets change under altnet. */
    ko_transport_active_sock *sock = slot->iface ? ko_tp_alt_sock(t, slot->iface)
                                                 : t->ifaces[0].sock[slot->proto];
    return ko_transport_sendto(t, sock, i, &n, 0, &slot->dest);
}

} // namespace

pj_status_t ko_tp_queue_send(transport_p2p *t, unsigned iface, int proto, const void *data,
                             pj_size_t len, const pj_sockaddr *dest)
{
    int i = -1;
    pj_status_t st = fill_slot(t, iface, proto, data, len, dest, &i);
    if (st != PJ_SUCCESS)
        return st;
    // The mark is set only once the slot is completely filled, so a flush on another thread cannot
    // pick up half a packet.
    pj_mutex_lock(t->ioq_key_cache);
    t->send_slots[i].queued = 1;
    pj_mutex_unlock(t->ioq_key_cache);
    (void)ko_sem_post(t->worker_sem);
    return PJ_SUCCESS;
}

void ko_tp_flush_sends(transport_p2p *t)
{
    // Read without the lock as a cheap test; the flags are read again and cleared under
    // rapi_mutex.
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
    // Runs until no slot is marked, so one wake-up serves however many packets are queued. The
    // lowest index goes first, not the oldest packet: with slots 2 and 5 marked, 2 is sent before
    // 5.
    for (;;) {
        int i = -1;
        pj_mutex_lock(t->ioq_key_cache);
        for (unsigned k = 0; k < KO_TP_SEND_SLOTS && i < 0; ++k)
            if (t->send_slots[k].queued)
                i = (int)k;
        // Clearing the mark under the lock claims the slot; op_media_start and the worker both
        // flush, and without this both could send it.
        if (i >= 0)
            t->send_slots[i].queued = 0;
        pj_mutex_unlock(t->ioq_key_cache);
        if (i < 0)
            return;
        // Copied for the log below, since the slot may be given back and refilled as soon as the
        // send completes.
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
    // The key is a member of its slot, so its address alone tells which slot has finished.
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
