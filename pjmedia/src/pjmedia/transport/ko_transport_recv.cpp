/* The call transport's receive path: every datagram a socket hands over is
 * checked for its size, unscrambled, matched against the relays and then
 * taken as a relay control message, an initial-estimator probe, a vorn
 * message of the forwarding server or media. Media updates the path
 * bookkeeping and the receive-traffic state and goes up to the attached
 * stream with no transport lock held. */
#include "ko_transport_p2p_int.h"

#include <pjmedia/transport/ko_transport_active_sock.h>
#include <pjmedia/transport/ko_transport_recv.h>
#include <pjmedia/transport/ko_vorn_msg.h>
#include <pjmedia/transport/ko_xor_scrambler.h>
#include <pjmedia/ko_bytebuf.h>
#include <pjmedia/ko_byte_order.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstdint>
#include <cstring>

namespace {

const char *const kSender = KO_TP_SENDER;

const pj_uint64_t kRxStoppedMs = 5000;
const pj_uint64_t kRxGapMs = 450;
const pj_uint64_t kP2pSilenceMs = 5000;
const unsigned kIpUdpHeader = 28;
const unsigned kXorLogEvery = 128;
const unsigned kVornAlignedBuf = 4096;
const unsigned kEngineErrPipelineTimeout = 500;
const int kElectionLatencies = 1;
/* The socket's protocol is the one of the relay slot the source matched
 * (the seam ko_tp_receive, which has no socket). */
const int kProtoFromSlot = -2;

/* RTCP kind bits the transport reports with events 5 and 12. */
const pj_uint32_t kKindSr = 0x1, kKindRr = 0x2, kKindSdes = 0x4;

/* Set from an API thread, read on the I/O threads. */
bool pipeline_ready(const transport_p2p *t)
{
    return __atomic_load_n(&t->pipeline_ready, __ATOMIC_ACQUIRE) != 0;
}

bool is_video_pt(int pt) { return pt >= 95 && pt <= 105; }

transport_p2p *owner(ko_transport_active_sock *sock)
{
    return static_cast<transport_p2p *>(ko_transport_active_sock_get_user_data(sock));
}

void print_addr(const pj_sockaddr *a, char *buf, int len)
{
    if (a->addr.sa_family == pj_AF_INET() || a->addr.sa_family == pj_AF_INET6())
        pj_sockaddr_print(a, buf, len, 3);
    else
        pj_ansi_snprintf(buf, len, "(none)");
}

/* The kinds found walking the compound packet; a length that runs past the
 * packet ends the walk. The full kind reader comes with the RTCP session.
 * A BYE is not reported from here: these bytes are not authenticated yet
 * (SRTP sits above), and a forged BYE must not end a call; the stream
 * reports one after unprotecting it. */
pj_uint32_t rtcp_kinds(const pj_uint8_t *p, pj_size_t len)
{
    pj_uint32_t mask = 0;
    pj_size_t at = 0;
    while (at + 4 <= len) {
        const pj_size_t n = 4u * ((pj_size_t)ko_be_get16(p + at + 2) + 1u);
        switch (p[at + 1]) {
        case 200: mask |= kKindSr; break;
        case 201: mask |= kKindRr; break;
        case 202: mask |= kKindSdes; break;
        default: break;
        }
        if (n > len - at)
            break;
        at += n;
    }
    return mask;
}

/* RTP header of a vorn-wrapped packet: PJ_EIGNORED when it is no RTP,
 * PJ_ETOOSMALL when the header or its payload offset does not fit. */
pj_status_t parse_vorn_rtp(const pj_uint8_t *p, pj_size_t len)
{
    if (len >= 1 && (p[0] & 0xC0) != 0x80) {
        PJ_LOG(2, (kSender, "(Vorn + RTP) packet failed to parse rtp header"));
        return PJ_EIGNORED;
    }
    if (len < 12) {
        PJ_LOG(2, (kSender, "(Vorn + RTP) packet rtp header too small"));
        return PJ_ETOOSMALL;
    }
    pj_size_t off = 12u + 4u * (p[0] & 0x0F);
    if ((p[0] & 0x10) && off + 4 <= len)
        off += 4u + 4u * ko_be_get16(p + off + 2);
    else if (p[0] & 0x10)
        off += 4;
    if (off > len) {
        PJ_LOG(2, (kSender, "(Vorn + RTP) rtp payload offset %zu is greater than pkt length %zu",
                   off, len));
        return PJ_ETOOSMALL;
    }
    /* SSRC, sequence number, time stamp and payload length are what the
     * vorn session would take; there is none in this transport. */
    return PJ_SUCCESS;
}

/* ------------------------------------------------- receive statistics */

int elected_relay(transport_p2p *t)
{
    ko_mutex_lock(t->rapi_mutex);
    const int r = t->cfg.elected_relay;
    ko_mutex_unlock(t->rapi_mutex);
    return r;
}

/* Under rrx: kRxTrafficStarted and kRxTrafficStopped from the time of the
 * last reception. */
void check_rx_traffic_locked(transport_p2p *t)
{
    const pj_uint64_t now = ko_tp_now_ms(t);
    if (t->peer_paused) {
        /* A paused peer sends nothing; its silence is no stop. */
        t->last_rx_ms = now;
        return;
    }
    const pj_uint64_t elapsed = now >= t->last_rx_ms ? now - t->last_rx_ms : 0;
    if (elapsed < kRxStoppedMs && !t->rx_started) {
        if (t->cfg.rx_start_rule && !t->rtp_received)
            return;
        char a[PJ_INET6_ADDRSTRLEN + 10];
        print_addr(&t->last_rx_src, a, sizeof(a));
        PJ_LOG(4, (kSender, "kRxTrafficStarted from %s, p2p candidate pair %d, relay index %d",
                   a, (int)t->best_cand_pair_idx, elected_relay(t)));
        (void)ko_transport_post_event(t, KO_TP_EVENT_RX_TRAFFIC_STARTED, nullptr, 0);
        t->rx_started = 1;
        if (t->rx_stopped_ms) {
            t->rx_stop_total_ms += now - t->rx_stopped_ms;
            t->rx_stopped_ms = 0;
        }
    } else if (elapsed >= kRxStoppedMs && t->rx_started) {
        char a[PJ_INET6_ADDRSTRLEN + 10];
        print_addr(&t->last_rx_src, a, sizeof(a));
        PJ_LOG(4, (kSender, "kRxTrafficStopped from %s, p2p candidate pair %d, relay index %d",
                   a, (int)t->best_cand_pair_idx, elected_relay(t)));
        (void)ko_transport_post_event(t, KO_TP_EVENT_RX_TRAFFIC_STOPPED, nullptr, 0);
        t->rx_stopped_ms = t->last_rx_ms;
        t->rx_started = 0;
    }
}

/* Under rrx, for every media packet; over_relay picks the path counter. */
void update_rx_stats(transport_p2p *t, const pj_uint8_t *p, pj_size_t len,
                     const pj_sockaddr *src, bool over_relay)
{
    const pj_uint64_t now = ko_tp_now_ms(t);
    t->last_rx_src = *src;
    pj_mutex_lock(t->ioq_key_cache);
    t->last_rx_src_copy = *src;
    pj_mutex_unlock(t->ioq_key_cache);
    if (t->last_rx_ms && now - t->last_rx_ms >= kRxGapMs)
        PJ_LOG(4, (kSender, "Gap in Rx traffic: %dms", (int)(now - t->last_rx_ms)));
    t->last_rx_ms = now;
    if (!ko_tp_is_rtcp_pkt(p, len) && len >= 12) {
        if (!t->rtp_received) {
            ko_mutex_lock(t->rapi_mutex);
            if (!t->one_side_bwe->in_use && t->init_bwe->enabled)
                (void)pj_initial_bwe_stop(t->init_bwe);
            else if (t->one_side_bwe->probing)
                (void)ko_one_side_bwe_stop_probing(t->one_side_bwe, &t->base);
            ko_mutex_unlock(t->rapi_mutex);
        }
        t->rtp_received = 1;
        if (!t->first_video_rx_ms && is_video_pt(p[1] & 0x7F))
            t->first_video_rx_ms = now;
        if (over_relay)
            ++t->stats.rtp_rx_relay;
        else
            ++t->stats.rtp_rx_p2p;
        (void)ko_transport_alt_count_media_bytes(&t->base, p[1] & 0x7F, len);
    }
    check_rx_traffic_locked(t);
}

/* ---------------------------------------------------------- relay data */

/* Vorn message at the front of a relay datagram (rrx held). *pkt and
 * *len become the media packet, copied into aligned when it does not sit
 * on a 4-byte boundary. *stop when nothing is left to deliver. */
pj_status_t unwrap_vorn(transport_p2p *t, pj_uint8_t **pkt, pj_size_t *len,
                        pj_uint8_t *aligned, bool *stop)
{
    *stop = false;
    ko_bytebuf r;
    if (ko_bytebuf_init(&r, *pkt, *len) != PJ_SUCCESS)
        return PJ_EINVAL;
    ko_vorn_msg_t m;
    pj_bzero(&m, sizeof(m));
    pj_status_t st = ko_vorn_msg_decode(&r, &m);
    if (st == PJ_EIGNORED)
        return PJ_SUCCESS;
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "failed to deserialize an incoming vorn message"));
        *stop = true;
        return st;
    }
    t->vorn_rx_bytes += r.pos;
    pj_uint8_t *rest = ko_bytebuf_cur(&r);
    const pj_size_t rest_len = ko_bytebuf_remaining(&r);
    if (rest_len && (reinterpret_cast<std::uintptr_t>(rest) & 3u)) {
        if (rest_len > kVornAlignedBuf) {
            *stop = true;
            return PJ_EINVAL;
        }
        std::memmove(aligned, rest, rest_len);
        rest = aligned;
    }
    *pkt = rest;
    *len = rest_len;
    if (!t->cfg.sfu.enable_vorn_sfu_bwe)
        return PJ_SUCCESS;
    const bool standalone = rest_len == 0;
    /* The uplink and participant reports and the sequence numbers go to the
     * vorn session, which this transport does not have yet: of those only
     * the checks of the packet remain. */
    if (!standalone && !ko_tp_is_rtcp_pkt(rest, rest_len)) {
        const bool video = rest_len >= 2 && is_video_pt(rest[1] & 0x7F);
        if (!video && !(m.flags & VORN_ATTR_FLAG_SEQ) && t->cfg.sfu.enable_vorn_retransmit_sn) {
            PJ_LOG(1, (kSender, "(Vorn + RTP) packet did not include a sequence number for "
                                "audio packet"));
            *stop = true;
            return PJ_EIGNORED;
        }
        if ((st = parse_vorn_rtp(rest, rest_len)) != PJ_SUCCESS) {
            *stop = true;
            return st;
        }
        /* The sender's counter for this very packet: a receiver that joined
         * after the sender's first wrap can decrypt it only with it. */
        if ((m.flags & VORN_ATTR_FLAG_RC) && t->rx_roc_fn &&
            t->cfg.sfu.enable_vorn_sfu_simulcast) {
            const pj_uint32_t ssrc = ko_be_get32(rest + 8);
            st = t->rx_roc_fn(t->rx_roc_user, ssrc, m.roc);
            if (st != PJ_SUCCESS)
                PJ_LOG(3, (kSender, "Failed to update srtp roc for ssrc 0x%08X. Error status %d",
                           ssrc, st));
        }
    }
    if (standalone || (m.flags & VORN_ATTR_FLAG_PR)) {
        const pj_uint8_t flags = m.flags;
        (void)ko_transport_post_event(t, KO_TP_EVENT_SFU_UPLINK, &flags, 1);
    }
    if (standalone) {
        PJ_LOG(3, (kSender, "Standalone vorn message received, skip RTP decoding"));
        *stop = true;
    }
    return PJ_SUCCESS;
}

/* Only a reply its handler accepted, or media, shows the relay alive:
 * anyone on the path can send junk from its address, and junk must not
 * hold off the rebind. Read by the upkeep under other locks than rrx. */
void relay_heard(transport_p2p *t, int relay, pj_uint64_t now)
{
    __atomic_store_n(&t->conns[relay].last_rx_ms, now, __ATOMIC_RELAXED);
}

/* Under rrx, which it gives up before the packet goes up. */
pj_status_t relay_data(transport_p2p *t, int relay, int proto, pj_uint8_t *p, pj_size_t size,
                       const pj_sockaddr *src)
{
    const pj_uint64_t now = ko_tp_now_ms(t);
    pj_status_t st;
    if (is_legacy_ping_reply(p, size)) {
        ko_mutex_lock(t->rapi_mutex);
        st = handle_legacy_ping_reply(t, relay, nullptr);
        ko_mutex_unlock(t->rapi_mutex);
        if (st == PJ_SUCCESS)
            relay_heard(t, relay, now);
        ko_mutex_unlock(t->rrx_mutex);
        return st;
    }
    const bool keyed = t->cfg.relays[relay].key_len != 0;
    if (keyed ? is_relay_stun_msg(p, size)
              : (is_stun_ping_response(p, size) || is_stun_allocate_response(p, size))) {
        st = handle_relay_stun_msg(t, relay, proto, p, size);
        if (st == PJ_SUCCESS)
            relay_heard(t, relay, now);
        ko_mutex_unlock(t->rrx_mutex);
        return st;
    }
    if (pj_initial_bwe_is_probe_packet(t->init_bwe, p, size)) {
        st = pj_initial_bwe_handle_probe_packet(t->init_bwe, &t->base, relay, p, size);
        ko_mutex_unlock(t->rrx_mutex);
        return st;
    }

    alignas(4) pj_uint8_t aligned[kVornAlignedBuf];
    pj_uint8_t *pkt = p;
    pj_size_t len = size;
    if (t->cfg.sfu.enable_vorn_sfu_msg_parsing) {
        bool stop = false;
        st = unwrap_vorn(t, &pkt, &len, aligned, &stop);
        if (stop) {
            ko_mutex_unlock(t->rrx_mutex);
            return st;
        }
    }

    const bool rtcp = ko_tp_is_rtcp_pkt(pkt, len);
    if (!t->cfg.first_rx_ssrc && (rtcp || len >= 12)) {
        t->cfg.first_rx_ssrc = ko_be_get32(pkt + (rtcp ? 4 : 8));
        if (t->cfg.first_rx_ssrc)
            PJ_LOG(4, (kSender, "Receive first packet from ssrc %u", t->cfg.first_rx_ssrc));
    }

    if (t->conns[relay].bind[proto].bound ||
        t->cfg.relays[relay].own_lat[proto].state == KO_TP_LAT_MEASURED) {
        bool activated = false;
        ko_mutex_lock(t->rapi_mutex);
        /* The caller, waiting for the callee's election, may take the
         * relay its media comes from. */
        if ((!t->cfg.callee || t->cfg.re.proto == kElectionLatencies) && !t->relay_active &&
            t->cfg.re.caller_implicit_active) {
            PJ_LOG(4, (kSender, "receiving packets from relay %d, implicitly make relay active",
                       relay));
            t->relay_active = 1;
            t->relay_active_ms = now;
            ko_tp_set_media_dest(t, relay, src);
            activated = true;
        }
        ko_mutex_unlock(t->rapi_mutex);
        if (activated)
            (void)ko_transport_post_event(t, KO_TP_EVENT_RELAY_CONNECTED, nullptr, 0);
        if (rtcp || len >= 12)
            relay_heard(t, relay, now);
        if (t->best_cand_pair_idx >= 0) {
            ko_mutex_lock(t->list_mutex);
            const bool silent = t->best_cand_pair_idx >= 0 &&
                                now - t->last_p2p_rx_ms >= kP2pSilenceMs;
            if (silent) {
                PJ_LOG(3, (kSender, "Switch tx traffic from P2P to relay, since the new rx data "
                                    "is from relay."));
                ko_p2p_reset_locked(t);
                ++t->p2p_to_relay_switches;
            }
            ko_mutex_unlock(t->list_mutex);
            if (silent) {
                ko_mutex_lock(t->rapi_mutex);
                ko_tp_rebind_stale_relays(t, PJ_TRUE);
                ko_mutex_unlock(t->rapi_mutex);
            }
        }
        t->last_rx_relay = relay;
        t->last_rx_pair = -1;
    } else {
        PJ_LOG(4, (kSender, "Unexpectedly received a packet size=%zu from the relay %d (bind=%d)",
                   len, relay, t->conns[relay].bind[proto].bound));
    }

    if (!len) {
        PJ_LOG(1, (kSender, "Error on incoming relay data: %p %p %zu", (void *)t, (void *)pkt,
                   len));
        ko_mutex_unlock(t->rrx_mutex);
        return PJ_EINVAL;
    }
    update_rx_stats(t, pkt, len, src, true);
    const unsigned wait = t->cfg.tp.media_pipeline_setup_wait_threshold_in_msec;
    const pj_bool_t save = t->cfg.save_early_rtcp ? PJ_TRUE : PJ_FALSE;
    ko_mutex_unlock(t->rrx_mutex);
    return handle_incoming_traffic(t, pkt, len, wait, save);
}

/* A datagram from a source that is no relay (no lock held): a check
 * message, or media over a pair. Media is taken only from the remote
 * address of a pair a check with valid integrity came over; any other
 * source is dropped and counted, never adopted on its own say. */
pj_status_t peer_data(transport_p2p *t, ko_tp_iface_t *conn, pj_uint8_t *p, pj_size_t size,
                      const pj_sockaddr *src)
{
    ko_mutex_lock(t->list_mutex);
    if (is_peer_msg(t, p, size)) {
        const pj_status_t st = ko_p2p_on_peer_msg(t, conn, p, size, src);
        ko_mutex_unlock(t->list_mutex);
        return st;
    }
    const int idx = ko_p2p_find_cand_pair(t, conn, src);
    if (idx < 0 || !t->cand_pairs[idx].verified) {
        ko_mutex_unlock(t->list_mutex);
        ko_mutex_lock(t->rrx_mutex);
        ++t->rx_dropped_peer;
        ++t->stats.rx_dropped_unknown_src;
        ko_mutex_unlock(t->rrx_mutex);
        return PJ_ENOTFOUND;
    }
    (void)handle_p2p_duplex(t, conn, src, idx);
    const pj_uint64_t now = ko_tp_now_ms(t);
    t->last_p2p_rx_ms = now;
    ko_mutex_unlock(t->list_mutex);

    ko_mutex_lock(t->rrx_mutex);
    t->last_rx_pair = idx;
    t->last_rx_relay = -1;
    update_rx_stats(t, p, size, src, false);
    const unsigned wait = t->cfg.tp.media_pipeline_setup_wait_threshold_in_msec;
    const pj_bool_t save = t->cfg.save_early_rtcp ? PJ_TRUE : PJ_FALSE;
    ko_mutex_unlock(t->rrx_mutex);
    return handle_incoming_traffic(t, p, size, wait, save);
}

/* The whole datagram: sock_proto is the receiving socket's protocol, -1
 * for a socket the transport does not know, kProtoFromSlot for the seam.
 * *counted: whether its bytes count as received. */
pj_status_t receive(transport_p2p *t, int sock_proto, pj_uint8_t *p, pj_size_t size,
                    const pj_sockaddr *src_in, bool *counted)
{
    *counted = false;
    /* rrx from here: the options and counters are shared by the I/O
     * threads. */
    ko_mutex_lock(t->rrx_mutex);
    if (t->cfg.xor_cipher.enabled) {
        pj_size_t prefix = 0;
        if (ko_xor_descramble(p, size, 0, &t->cfg.xor_cipher, &prefix) == PJ_SUCCESS &&
            prefix < size) {
            p += prefix;
            size -= prefix;
            if (++t->xor_rx_count % kXorLogEvery == 1)
                PJ_LOG(4, (kSender, "successfully decrypted rx data with xor cipher of %zu bytes",
                           size));
        }
    }
    pj_sockaddr src;
    ko_tp_normalise_source(src_in, &src);

    int slot_proto = -1;
    const int relay = find_relay_by_addr(t->cfg.relays, t->cfg.relay_count, &src, &slot_proto);
    const int proto = sock_proto == kProtoFromSlot ? (relay >= 0 ? slot_proto : 0) : sock_proto;

    if (t->cfg.tp.discard_peer_packets_for_non_contact && !t->started &&
        !(relay >= 0 && is_relay_control_msg(p, size))) {
        ++t->rx_dropped_before_accept;
        ko_mutex_unlock(t->rrx_mutex);
        if (size >= 4)
            PJ_LOG(3, (kSender, "Discard incoming packet [%.2X %.2X %.2X %.2X] of length %zu on "
                                "callee side before call is accepted",
                       p[0], p[1], p[2], p[3], size));
        else
            PJ_LOG(3, (kSender, "Discard incoming packet of length %zu on callee side before "
                                "call is accepted",
                       size));
        return PJ_EIGNORED;
    }
    if (relay < 0) {
        ko_mutex_unlock(t->rrx_mutex);
        const pj_status_t st = peer_data(t, &t->ifaces[0], p, size, &src);
        *counted = st != PJ_ENOTFOUND;
        return st;
    }
    if (proto < 0 || proto >= KO_TP_PROTOCOLS) {
        ko_mutex_unlock(t->rrx_mutex);
        PJ_LOG(2, (kSender, "Unexpectedly receive relay data from unknown protocol socket"));
        return PJ_EIGNORED;
    }
    *counted = true;
    /* relay_data gives rrx up. */
    return relay_data(t, relay, proto, p, size, &src);
}

/* Several I/O threads refuse datagrams at once, and the counters are read
 * under rrx. */
void count_refused(transport_p2p *t, pj_uint64_t *counter)
{
    ko_mutex_lock(t->rrx_mutex);
    ++*counter;
    ko_mutex_unlock(t->rrx_mutex);
}

/* Step 1 of both entries: false when the datagram is refused. */
bool accept_datagram(transport_p2p *t, const void *data, pj_size_t size, pj_status_t status,
                     pj_status_t *why)
{
    if (t->destroying) {
        ++t->stats.rx_dropped_destroying;
        *why = PJ_EINVALIDOP;
        return false;
    }
    if (size > KO_TP_MAX_RX_DATAGRAM) {
        count_refused(t, &t->stats.rx_dropped_oversize);
        PJ_LOG(4, (kSender, "dropping a datagram of %zu bytes", size));
        *why = PJ_ETOOBIG;
        return false;
    }
    if (status != PJ_SUCCESS || !data || !size) {
        PJ_LOG(1, (kSender, "tp_p2p: %p, bytes_read: %d, read status: %d, doing nothing",
                   (void *)t, (int)size, status));
        *why = status != PJ_SUCCESS ? status : PJ_EINVAL;
        return false;
    }
    return true;
}

pj_status_t receive_and_count(transport_p2p *t, int sock_proto, void *data, pj_size_t size,
                              const pj_sockaddr *src)
{
    bool counted = false;
    const pj_status_t st =
        receive(t, sock_proto, static_cast<pj_uint8_t *>(data), size, src, &counted);
    if (!ko_mutex_check_unlocked(t->rrx_mutex))
        PJ_LOG(1, (kSender, "receive path left tp_p2p-rrx-mutex held"));
    if (counted) {
        ko_mutex_lock(t->rrx_mutex);
        /* Read back without a lock. */
        __atomic_fetch_add(&t->stats.rx_bytes, size + kIpUdpHeader, __ATOMIC_RELAXED);
        ++t->stats.rx_pkts;
        /* The send counters are the send path's, kept under its lock. */
        pj_mutex_lock(t->ioq_key_cache);
        t->stats.rtp_tx_p2p_at_rx = t->stats.rtp_tx_p2p;
        t->stats.rtp_tx_relay_at_rx = t->stats.rtp_tx_relay;
        pj_mutex_unlock(t->ioq_key_cache);
        ko_mutex_unlock(t->rrx_mutex);
        (void)ko_transport_alt_count_sent_bytes(&t->base, size + kIpUdpHeader);
    }
    return st;
}

} // namespace

pj_status_t ko_tp_normalise_source(const pj_sockaddr *in, pj_sockaddr *out)
{
    if (!in || !out)
        return PJ_EINVAL;
    *out = *in;
    if (in->addr.sa_family != pj_AF_INET6())
        return PJ_SUCCESS;
    const pj_uint8_t *b = reinterpret_cast<const pj_uint8_t *>(&in->ipv6.sin6_addr);
    static const pj_uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, sizeof(kMapped)) != 0)
        return PJ_SUCCESS;
    pj_sockaddr v4;
    pj_bzero(&v4, sizeof(v4));
    pj_sockaddr_init(pj_AF_INET(), &v4, nullptr, pj_sockaddr_get_port(in));
    std::memcpy(&v4.ipv4.sin_addr, b + 12, 4);
    *out = v4;
    return PJ_SUCCESS;
}

/* ------------------------------------------------------------ classes */

pj_bool_t ko_tp_is_rtcp_pkt(const pj_uint8_t *p, pj_size_t len)
{
    return p && len >= 8 && p[1] >= 200 && p[1] <= 210;
}

pj_bool_t ko_tp_is_video_pkt(transport_p2p *t, const pj_uint8_t *p, pj_size_t len)
{
    if (!ko_tp_is_rtcp_pkt(p, len))
        return len >= 12 && is_video_pt(p[1] & 0x7F);
    if (!t->pt_map_flag)
        return (p[0] & 0x10) != 0;
    const pj_uint32_t ssrc = ko_be_get32(p + 4);
    bool video = false;
    ko_mutex_lock(t->rapi_mutex);
    for (unsigned i = 0; i < t->cfg.peer_count && i < KO_TP_MAX_PEERS && !video; ++i) {
        for (unsigned k = 1; k < 3; ++k) {
            pj_uint32_t s;
            std::memcpy(&s, &t->cfg.peers[i].streams[k * 12], 4);
            video = video || s == ssrc;
        }
    }
    ko_mutex_unlock(t->rapi_mutex);
    return video;
}

void ko_tp_check_rx_traffic(transport_p2p *t)
{
    ko_mutex_lock(t->rrx_mutex);
    check_rx_traffic_locked(t);
    ko_mutex_unlock(t->rrx_mutex);
}

/* ------------------------------------------------------- to the stream */

pj_status_t handle_incoming_traffic(transport_p2p *t, pj_uint8_t *pkt, pj_size_t len,
                                    unsigned wait_ms, pj_bool_t save_early_rtcp)
{
    ko_mutex_t *const locks[] = {t->rc_mutex, t->rapi_mutex, t->list_mutex, t->rrx_mutex};
    for (ko_mutex_t *m : locks)
        (void)ko_mutex_check_unlocked(m);
    if (!pkt)
        return PJ_EINVAL;
    const bool video = ko_tp_is_video_pkt(t, pkt, len);
    if (!pipeline_ready(t) && wait_ms && video) {
        (void)ko_sem_wait_for(t->pipeline_sem, wait_ms);
        if (!pipeline_ready(t)) {
            ko_os_set_last_error((int)kEngineErrPipelineTimeout);
            PJ_LOG(3, (kSender, "media pipeline setup timeout"));
        }
    }
    if (ko_tp_is_rtcp_pkt(pkt, len)) {
        const pj_size_t need = 4u * ((pj_size_t)ko_be_get16(pkt + 2) + 1u);
        if (len < need) {
            PJ_LOG(2, (kSender, "RTCP payload length overflow %d, skip", (int)len));
            return PJ_ETOOSMALL;
        }
        const pj_uint32_t ssrc = ko_be_get32(pkt + 4);
        ko_mutex_lock(t->rrx_mutex);
        pjmedia_transport_rtcp_cb *cb = t->rtcp_cb;
        void *user = t->stream_user;
        if (!cb && save_early_rtcp && (pkt[1] == 200 || pkt[1] == 201) &&
            len <= KO_TP_SAVED_RTCP_MAX) {
            std::memcpy(t->saved_rtcp, pkt, len);
            t->saved_rtcp_len = (unsigned)len;
        }
        ko_mutex_unlock(t->rrx_mutex);
        if (!cb)
            return PJ_SUCCESS;
        cb(user, pkt, (pj_ssize_t)len, video ? 1 : 0, ssrc);
        ko_tp_event_rtcp_t ev;
        ev.flags = rtcp_kinds(pkt, len);
        ev.id = ssrc;
        (void)ko_transport_post_event(t, video ? KO_TP_EVENT_VIDEO_RTCP : KO_TP_EVENT_AUDIO_RTCP,
                                      &ev, sizeof(ev));
        return PJ_SUCCESS;
    }
    if (len >= 12) {
        ko_mutex_lock(t->rrx_mutex);
        pjmedia_transport_rtp_cb *cb = t->rtp_cb;
        void *user = t->stream_user;
        ko_mutex_unlock(t->rrx_mutex);
        if (!cb) {
            PJ_LOG(4, (kSender, "handle_incoming_traffic skip pt %d because stream_rtp_cb is "
                                "not set up",
                       pkt[1] & 0x7F));
            return PJ_SUCCESS;
        }
        cb(user, pkt, (pj_ssize_t)len);
        return PJ_SUCCESS;
    }
    ko_mutex_lock(t->rrx_mutex);
    ++t->stats.unknown_pkts;
    t->stats.unknown_bytes += len;
    ko_mutex_unlock(t->rrx_mutex);
    PJ_LOG(3, (kSender, "handle_incoming_traffic skip unknown packet of length %zu", len));
    return PJ_EINVAL;
}

/* ------------------------------------------------------------ entries */

pj_bool_t ko_tp_on_data_recvfrom(ko_transport_active_sock *sock, void *data, pj_size_t size,
                                 const pj_sockaddr_t *src, int addr_len, pj_status_t status)
{
    (void)addr_len;
    transport_p2p *t = owner(sock);
    if (!t)
        return PJ_TRUE;
    pj_status_t why = PJ_SUCCESS;
    if (!accept_datagram(t, data, size, status, &why) || !src)
        /* A socket that stopped reading for one oversized datagram would
         * be a socket anyone on the path can switch off. */
        return why == PJ_EINVALIDOP ? PJ_FALSE : PJ_TRUE;
    int proto = -1;
    ko_mutex_lock(t->rapi_mutex);
    for (int k = 0; k < KO_TP_PROTOCOLS; ++k)
        if (t->ifaces[0].sock[k] == sock)
            proto = k;
    ko_mutex_unlock(t->rapi_mutex);
    if (proto < 0) {
        const int iface = ko_tp_alt_iface_of(t, sock);
        if (iface > 0)
            return ko_tp_alt_on_data_recvfrom(t, sock, iface, data, size,
                                              static_cast<const pj_sockaddr *>(src));
    }
    (void)receive_and_count(t, proto, data, size, static_cast<const pj_sockaddr *>(src));
    return PJ_TRUE;
}

pj_status_t ko_tp_receive(transport_p2p *t, unsigned iface, void *data, pj_size_t size,
                          const pj_sockaddr *src)
{
    if (!t || !src)
        return PJ_EINVAL;
    pj_status_t why = PJ_SUCCESS;
    if (!accept_datagram(t, data, size, PJ_SUCCESS, &why))
        return why;
    if (iface != 0)
        return ko_tp_alt_on_data_recvfrom(t, nullptr, (int)iface, data, size, src)
                   ? PJ_SUCCESS
                   : PJ_EIGNORED;
    return receive_and_count(t, kProtoFromSlot, data, size, src);
}

PJ_DEF(pj_int64_t) ko_transport_get_rx_timestamp_us(const void *datagram)
{
    (void)datagram;
    pj_time_val tv;
    pj_gettimeofday(&tv);
    return (pj_int64_t)tv.sec * 1000000 + (pj_int64_t)tv.msec * 1000;
}

PJ_DEF(pj_int64_t) ko_transport_get_rx_timestamp_ms(const void *datagram)
{
    return ko_transport_get_rx_timestamp_us(datagram) / 1000;
}

PJ_DEF(pj_int64_t) ko_transport_get_sock_rx_timestamp_us(const void *datagram)
{
    (void)datagram;
    return -1000000;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_media_pipeline_ready(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    __atomic_store_n(&t->pipeline_ready, 1, __ATOMIC_RELEASE);
    return ko_sem_post(t->pipeline_sem);
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_rx_roc_hook(pjmedia_transport *tp,
                                                     ko_transport_rx_roc_fn *fn, void *user_data)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    /* Under rrx, where the hook runs: a removed hook is never running. */
    ko_mutex_lock(t->rrx_mutex);
    if (fn) {
        t->rx_roc_fn = fn;
        t->rx_roc_user = user_data;
    } else if (t->rx_roc_user == user_data) {
        t->rx_roc_fn = nullptr;
        t->rx_roc_user = nullptr;
    }
    ko_mutex_unlock(t->rrx_mutex);
    return PJ_SUCCESS;
}
