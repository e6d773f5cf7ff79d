/* The call transport's send path: every RTP and RTCP packet of the call
 * after SRTP. Audio and video packets are kept in the packet cache for
 * resends, packets for the forwarding server are wrapped in vorn messages,
 * the send slots carry them to the relay's socket, scrambled when the
 * xor_cipher section asks for it; the resend operation and the send
 * counters live here too. No transport mutex is held while a socket is
 * called: the path is read under rapi first. */
#include "ko_transport_p2p_int.h"
#include <pjmedia/transport/ko_traffic_shaper.h>

#include <pjmedia/transport/ko_transport_active_sock.h>
#include <pjmedia/transport/ko_transport_send.h>
#include <pjmedia/transport/ko_vorn_msg.h>
#include <pjmedia/transport/ko_xor_scrambler.h>
#include <pjmedia/ko_byte_order.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

const char *const kSender = KO_TP_SENDER;
/* The per-packet logs are throttled to one line per interval or count. */
const pj_uint64_t kTxLogIntervalMs = 5000;
const pj_uint32_t kSendErrorLogEvery = 512;
const pj_uint32_t kScrambleLogEvery = 128;
const int kVideoFecPt = 103;
const int kAudioFecPt = 124;

/* The relay path as it stood when the packet came: read under rapi, used
 * with no lock held (a resend holds the cache's lock, under which no
 * ordered mutex may be taken). */
/* What a ping adds around the RTP packet it carries. */
const pj_size_t kPingWithRtpExtra = 37;

struct RelayPath
{
    pj_int32_t active;
    unsigned conns;
    int proto;
    int elected;
    pj_sockaddr dest;
    ko_transport_active_sock *sock;
    pj_uint64_t dest_changed_ms;
    pj_uint16_t uplink_kbps;
    pj_bool_t via_p2p;              /* a resend over the pair in use */
};

void read_relay_path(transport_p2p *t, RelayPath *v)
{
    ko_mutex_lock(t->rapi_mutex);
    v->active = t->relay_active;
    v->conns = t->num_conns;
    v->proto = t->proto;
    v->elected = t->cfg.elected_relay;
    v->dest = t->media_dest;
    v->sock = (v->proto >= 0 && v->proto < KO_TP_PROTOCOLS) ? t->ifaces[0].sock[v->proto]
                                                           : nullptr;
    v->dest_changed_ms = t->media_dest_changed_ms;
    v->uplink_kbps = t->dest_change_uplink_kbps;
    v->via_p2p = PJ_FALSE;
    ko_mutex_unlock(t->rapi_mutex);
}

/* The cache stamps entries in high-resolution counts; the transport's own
 * clock (scripted in tests) gives the milliseconds. */
pj_timestamp stamp_of_ms(pj_uint64_t ms)
{
    pj_timestamp freq, ts;
    ts.u64 = 0;
    if (pj_get_timestamp_freq(&freq) == PJ_SUCCESS && freq.u64)
        ts.u64 = ms * (freq.u64 / 1000u) + (ms * (freq.u64 % 1000u)) / 1000u;
    return ts;
}

unsigned elapsed_ms(const pj_timestamp *since, const pj_timestamp *now)
{
    if (!since->u64 || now->u64 <= since->u64)
        return 0;
    return (unsigned)pj_elapsed_msec64(since, now);
}

bool is_rtp_sized(pj_size_t size) { return size >= 12; }

pj_uint16_t rtp_seq(const pj_uint8_t *p) { return (pj_uint16_t)((p[2] << 8) | p[3]); }

/* The vorn attributes of one packet: the sequence number by the scheme and
 * the bandwidth report shortly after the destination changed. There is no
 * forwarding-server session here to add its reports, and no SRTP below to
 * ask for a rollover counter. */
void build_vorn_attrs(transport_p2p *t, ko_vorn_msg_attrs_t *a, pj_uint64_t now, int pt,
                      const RelayPath *v)
{
    pj_bzero(a, sizeof(*a));
    const int cls = ko_tp_pt_class(t, pt);
    const bool audio = cls == KO_TP_PT_AUDIO;
    bool numbered = false;
    switch (t->cfg.sfu.vorn_seq_num_scheme) {
    case 0: numbered = audio || t->vorn_seq_all.load(); break;
    case 1: numbered = !audio; break;
    case 2: numbered = true; break;
    default: break;
    }
    if (!numbered)
        return;
    a->seq = (pj_uint16_t)(t->vorn_seq.fetch_add(1) + 1u);
    a->flags |= VORN_ATTR_FLAG_SEQ;
    if (v->uplink_kbps && v->dest_changed_ms && now >= v->dest_changed_ms &&
        now - v->dest_changed_ms <= t->cfg.sfu.bsr_redundancy_interval_ms) {
        a->bw_report = v->uplink_kbps;
        a->flags |= VORN_ATTR_FLAG_BR;
    }
}

/* Wraps the packet into the slot's buffer; the message length, or -1. */
int wrap_vorn(transport_p2p *t, int slot, const void *pkt, pj_size_t size,
              const ko_vorn_msg_attrs_t *a, pj_uint64_t now)
{
    ko_bytebuf w, payload;
    if (ko_bytebuf_init(&w, t->send_slots[slot].buf, KO_TP_SEND_SLOT_SIZE) != PJ_SUCCESS ||
        ko_bytebuf_init(&payload, pkt, size) != PJ_SUCCESS)
        return -1;
    /* The message id is the 16-bit count of ms since the call's start. */
    return ko_vorn_msg_encode(&w, &payload, (pj_uint16_t)(now - t->time_base), a);
}

bool tx_log_due(transport_p2p *t, pj_uint64_t now, const pj_sockaddr *dest)
{
    pj_mutex_lock(t->ioq_key_cache);
    t->last_tx_dest = *dest;
    const bool due = !t->last_tx_log_ms || now - t->last_tx_log_ms >= kTxLogIntervalMs;
    if (due)
        t->last_tx_log_ms = now;
    pj_mutex_unlock(t->ioq_key_cache);
    return due;
}

void log_relay_tx(transport_p2p *t, const RelayPath *v, pj_size_t size, pj_size_t sent)
{
    char local[PJ_INET6_ADDRSTRLEN + 10] = "-";
    char dst[PJ_INET6_ADDRSTRLEN + 10] = "-";
    char from[PJ_INET6_ADDRSTRLEN + 10] = "-";
    pj_sockaddr bound;
    if (v->sock && ko_transport_get_sock_bound_addr(v->sock, &bound) == PJ_SUCCESS)
        pj_sockaddr_print(&bound, local, sizeof(local), 3);
    pj_sockaddr_print(&v->dest, dst, sizeof(dst), 3);
    /* The receive path keeps its last source under rrx. */
    ko_mutex_lock(t->rrx_mutex);
    int rx = t->last_rx_relay;
    ko_mutex_lock(t->rapi_mutex);
    const ko_tp_addr_slot_t *s = nullptr;
    if (rx >= 0 && (unsigned)rx < t->cfg.relay_count)
        s = &t->cfg.relays[rx].slots[v->proto == 1 ? KO_TP_SLOT_TCP_FIRST : KO_TP_SLOT_UDP_FIRST];
    if (s && s->set)
        pj_sockaddr_print(&s->addr, from, sizeof(from), 3);
    else
        rx = -1;
    ko_mutex_unlock(t->rapi_mutex);
    ko_mutex_unlock(t->rrx_mutex);
    PJ_LOG(4, (kSender,
               "Data Tx to %s relay: %s -> %s(relay %d), packet size %zu, last Rx from %s (%s "
               "%d), size %zu",
               ko_tp_proto_name(v->proto), local, dst, v->elected, size, from, "relay", rx,
               sent));
}

/* The elected relay's path of a packet. */
pj_status_t send_over_relay(transport_p2p *t, const void *pkt, pj_size_t size, int pt)
{
    RelayPath v;
    read_relay_path(t, &v);
    const unsigned overhead = ko_tp_ip_udp_overhead(t);
    if (!v.active) {
        /* No relay to send through yet: dropped, but counted as sent. */
        update_send_rtp_stat(t, pt, size + overhead, PJ_FALSE);
        return PJ_SUCCESS;
    }
    if (!v.conns) {
        PJ_LOG(2, (kSender, "num_conns == 0 while sending packets over relay"));
        return PJ_EBUG;
    }
    /* A packet that cannot fit a send buffer is refused, never cut. */
    if (size > KO_TP_SEND_SLOT_SIZE) {
        PJ_LOG(3, (kSender, "Warning: pkt size too large: %d", (int)size));
        return PJ_ETOOBIG;
    }
    const int slot = ko_transport_alloc_send_buf(t);
    if (slot < 0)
        return PJ_EBUSY;
    const pj_uint64_t now = ko_tp_now_ms(t);
    pj_size_t len = size;
    /* A running test on the default interface measures it with the media
     * itself: the packet rides inside a ping to the test's relay. */
    pj_sockaddr ping_dest;
    const bool in_ping = t->cfg.tp.enable_ping_with_rtp_packet && !t->cfg.sfu.enable_vorn_sfu &&
                         t->mtu >= size + overhead + kPingWithRtpExtra &&
                         ko_tp_alt_ping_target(t, &ping_dest);
    if (in_ping) {
        const pj_uint64_t counter = now;
        stun_ping_payload_t pl;
        pj_bzero(&pl, sizeof(pl));
        pl.sender_ts = &counter;
        pl.rtp = static_cast<const pj_uint8_t *>(pkt);
        pl.rtp_len = size;
        /* The transaction counter and the relay's key are the relay API's. */
        ko_mutex_lock(t->rapi_mutex);
        const relay_info_t *r = v.elected >= 0 && v.elected < KO_TP_MAX_RELAYS
                                    ? &t->cfg.relays[v.elected]
                                    : &t->cfg.relays[0];
        const pj_ssize_t n = build_stun_ping_payload_msg(t->send_slots[slot].buf,
                                                         KO_TP_SEND_SLOT_SIZE, t->cfg.cur_tid,
                                                         &pl, t->cfg.padded, &ping_dest, r->key,
                                                         r->key_len);
        ko_mutex_unlock(t->rapi_mutex);
        if (n <= 0) {
            PJ_LOG(2, (kSender, "failed to build ping req with rtp packet."));
            ko_transport_release_send_buf(t, slot);
            return PJ_EBUG;
        }
        len = (pj_size_t)n;
        v.dest = ping_dest;
    } else if (t->cfg.sfu.enable_vorn_sfu) {
        ko_vorn_msg_attrs_t a;
        pj_bzero(&a, sizeof(a));
        if (ko_tp_pt_class(t, pt) != KO_TP_PT_RTCP)
            build_vorn_attrs(t, &a, now, pt, &v);
        const int n = wrap_vorn(t, slot, pkt, size, &a, now);
        if (n < 0) {
            PJ_LOG(2, (kSender, "failed to build vorn msg with rtp packet. status: %u",
                       (unsigned)n));
            ko_transport_release_send_buf(t, slot);
            return PJ_SUCCESS;
        }
        len = (pj_size_t)n;
        pj_mutex_lock(t->ioq_key_cache);
        t->tx_vorn_bytes += len - size;
        pj_mutex_unlock(t->ioq_key_cache);
    } else {
        std::memcpy(t->send_slots[slot].buf, pkt, size);
    }
    ko_tp_send_slot_t *s = &t->send_slots[slot];
    s->len = len;
    s->dest = v.dest;
    s->iface = 0;
    s->proto = v.proto;
    pj_ssize_t n = (pj_ssize_t)len;
    pj_status_t st = ko_transport_sendto(t, v.sock, slot, &n, 0, &v.dest);
    if (st != PJ_SUCCESS) {
        pj_mutex_lock(t->ioq_key_cache);
        const bool log = (t->send_errors++ % kSendErrorLogEvery) == 0;
        pj_mutex_unlock(t->ioq_key_cache);
        if (log) {
            char err[80];
            pj_strerror(st, err, sizeof(err));
            PJ_LOG(3, (kSender, "send_rtp: sendto returns: %s", err));
        }
        return st;
    }
    if (tx_log_due(t, now, &v.dest))
        log_relay_tx(t, &v, size, (pj_size_t)n);
    update_send_rtp_stat(t, pt, size + overhead, PJ_FALSE);
    return PJ_SUCCESS;
}

/* The pair in use as it stood when the packet came, read under list. */
struct PairPath
{
    int idx;
    pj_sockaddr dest;
    ko_transport_active_sock *sock;
    bool unanswered;                /* a request has waited 5 s for its answer */
    pj_uint64_t waited_ms;
};

bool read_pair_path(transport_p2p *t, PairPath *v, pj_uint64_t now)
{
    ko_mutex_lock(t->list_mutex);
    v->idx = t->best_cand_pair_idx;
    bool ok = v->idx >= 0 && (unsigned)v->idx < t->cand_pair_count;
    if (ok) {
        const ko_tp_cand_pair_t *p = &t->cand_pairs[v->idx];
        v->dest = p->rcand->addr;
        v->sock = p->lcand->iface ? p->lcand->iface->sock[0] : nullptr;
        /* A timeout restamps the request time, so the wait is counted
         * from the last answer. */
        v->unanswered = p->last_req_ms > p->last_resp_ms &&
                        now - p->last_resp_ms >= KO_TP_P2P_SILENCE_MS;
        v->waited_ms = now - p->last_resp_ms;
        ok = v->sock != nullptr;
    }
    ko_mutex_unlock(t->list_mutex);
    return ok;
}

void log_pair_tx(transport_p2p *t, const PairPath *v, pj_size_t sent)
{
    char local[PJ_INET6_ADDRSTRLEN + 10] = "-";
    char dst[PJ_INET6_ADDRSTRLEN + 10] = "-";
    char from[PJ_INET6_ADDRSTRLEN + 10] = "-";
    pj_sockaddr bound;
    if (ko_transport_get_sock_bound_addr(v->sock, &bound) == PJ_SUCCESS)
        pj_sockaddr_print(&bound, local, sizeof(local), 3);
    pj_sockaddr_print(&v->dest, dst, sizeof(dst), 3);
    ko_mutex_lock(t->rrx_mutex);
    const int rx_pair = t->last_rx_pair;
    const int rx_relay = t->last_rx_relay;
    if (t->last_rx_src.addr.sa_family)
        pj_sockaddr_print(&t->last_rx_src, from, sizeof(from), 3);
    ko_mutex_unlock(t->rrx_mutex);
    PJ_LOG(4, (kSender,
               "Data Tx to peer: %s -> %s (p2p candidate pair %d), last Rx from %s (%s %d), "
               "size %zu",
               local, dst, v->idx, from, rx_pair >= 0 ? "p2p candidate pair" : "relay",
               rx_pair >= 0 ? rx_pair : rx_relay, sent));
}

/* The pair's path of a packet: a send error fails the pair, a pair whose
 * checks went unanswered for 5 s sends media back to the relay. */
pj_status_t send_over_pair(transport_p2p *t, const void *pkt, pj_size_t size, int pt,
                           const PairPath *v)
{
    if (size > KO_TP_SEND_SLOT_SIZE) {
        PJ_LOG(3, (kSender, "Warning: pkt size too large: %d", (int)size));
        return PJ_ETOOBIG;
    }
    const int slot = ko_transport_alloc_send_buf(t);
    if (slot < 0)
        return PJ_EBUSY;
    std::memcpy(t->send_slots[slot].buf, pkt, size);
    ko_tp_send_slot_t *s = &t->send_slots[slot];
    s->len = size;
    s->dest = v->dest;
    s->iface = 0;
    s->proto = 0;
    pj_ssize_t n = (pj_ssize_t)size;
    pj_status_t st = ko_transport_sendto(t, v->sock, slot, &n, 0, &v->dest);
    if (st != PJ_SUCCESS) {
        char err[80], dst[PJ_INET6_ADDRSTRLEN + 10];
        pj_strerror(st, err, sizeof(err));
        PJ_LOG(2, (kSender, "send_rtp: send error: %s (%d), failing cand pair, dst_addr %s, "
                            "send_size %ld",
                   err, st, pj_sockaddr_print(&v->dest, dst, sizeof(dst), 3), (long)size));
        ko_mutex_lock(t->list_mutex);
        if ((unsigned)v->idx < t->cand_pair_count)
            t->cand_pairs[v->idx].state = KO_TP_PAIR_FAILED;
        (void)ko_tp_set_best_cand_pair(t, -1);
        update_best_cand_pair(t);
        ko_mutex_unlock(t->list_mutex);
        return st;
    }
    const pj_uint64_t now = ko_tp_now_ms(t);
    if (tx_log_due(t, now, &v->dest))
        log_pair_tx(t, v, (pj_size_t)n);
    if (v->unanswered) {
        PJ_LOG(2, (kSender, "Candidate pair %d not receiving responses, failing cand pair, "
                            "req-resp:%ums, fallback to relay and restart P2P.\n",
                   v->idx, (unsigned)v->waited_ms));
        ko_p2p_reset(t);
        ko_mutex_lock(t->list_mutex);
        ++t->p2p_failures;
        ko_mutex_unlock(t->list_mutex);
    }
    update_send_rtp_stat(t, pt, size + ko_tp_ip_udp_overhead(t), PJ_TRUE);
    return PJ_SUCCESS;
}

/* Sends a locked cache entry again through a taken slot. */
pj_status_t resend_entry(transport_p2p *t, ko_packet_cache_entry *e, int slot,
                         const RelayPath *v, pj_uint64_t now_ms, pj_size_t *sent)
{
    const int pt = e->length >= 2 ? (e->buf[1] & 0x7F) : -1;
    pj_size_t len = e->length;
    if (t->cfg.sfu.enable_vorn_sfu) {
        ko_vorn_msg_attrs_t a;
        pj_bzero(&a, sizeof(a));
        if (t->cfg.sfu.enable_vorn_retransmit_sn)
            build_vorn_attrs(t, &a, now_ms, pt, v);
        const int n = wrap_vorn(t, slot, e->buf, e->length, &a, now_ms);
        if (n < 0) {
            PJ_LOG(2, (kSender, "failed to build vorn msg with resend rtp packet"));
            ko_transport_release_send_buf(t, slot);
            return PJ_EIGNORED;
        }
        len = (pj_size_t)n;
        pj_mutex_lock(t->ioq_key_cache);
        t->tx_vorn_bytes += len - e->length;
        pj_mutex_unlock(t->ioq_key_cache);
    } else {
        std::memcpy(t->send_slots[slot].buf, e->buf, e->length);
    }
    ko_tp_send_slot_t *s = &t->send_slots[slot];
    s->len = len;
    s->dest = v->dest;
    s->iface = 0;
    s->proto = v->proto;
    pj_ssize_t n = (pj_ssize_t)len;
    pj_status_t st = ko_transport_sendto(t, v->sock, slot, &n, 0, &v->dest);
    if (st != PJ_SUCCESS)
        return st;
    const pj_uint64_t bytes = e->length + ko_tp_ip_udp_overhead(t);
    if (sent)
        *sent = (pj_size_t)bytes;
    update_send_rtp_stat(t, pt, bytes, v->via_p2p);
    pj_mutex_lock(t->ioq_key_cache);
    ++t->stats.resent_pkts;
    t->stats.resent_bytes += bytes;
    pj_mutex_unlock(t->ioq_key_cache);
    e->time = stamp_of_ms(now_ms);
    return PJ_SUCCESS;
}

} // namespace

int ko_tp_pt_class(const transport_p2p *t, int pt)
{
    if (pt == kVideoFecPt)
        return KO_TP_PT_VIDEO_FEC;
    bool video = false;
    bool audio = false;
    if (t->pt_map_flag) {
        for (int k = 1; k < 4; ++k)
            video = video || (int)((t->pt_map >> (8 * k)) & 0xFF) == pt;
        audio = (int)(t->pt_map & 0xFF) == pt;
    } else {
        video = pt >= 95 && pt <= 105;
        audio = (pt >= 120 && pt <= 123) || pt == 125;
    }
    if (video)
        return KO_TP_PT_VIDEO;
    if (audio)
        return KO_TP_PT_AUDIO;
    if (pt == kAudioFecPt)
        return KO_TP_PT_AUDIO_FEC;
    if (pt >= 72 && pt <= 82)
        return KO_TP_PT_RTCP;
    return KO_TP_PT_UNKNOWN;
}

unsigned ko_tp_ip_udp_overhead(const transport_p2p *t)
{
    if (t->relay_af == pj_AF_INET())
        return 28;
    if (t->relay_af == pj_AF_INET6())
        return 48;
    return 0;
}

int ko_transport_alloc_send_buf(transport_p2p *t)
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

void ko_transport_release_send_buf(transport_p2p *t, int slot)
{
    if (slot < 0 || slot >= KO_TP_SEND_SLOTS)
        return;
    pj_mutex_lock(t->ioq_key_cache);
    t->send_slots[slot].in_use = 0;
    pj_mutex_unlock(t->ioq_key_cache);
}

pj_status_t ko_transport_sendto(transport_p2p *t, ko_transport_active_sock *sock, int slot,
                                pj_ssize_t *len, unsigned flags, const pj_sockaddr *dest)
{
    if (!t || slot < 0 || slot >= KO_TP_SEND_SLOTS)
        return PJ_EINVAL;
    ko_tp_send_slot_t *s = &t->send_slots[slot];
    if (!len || *len < 0 || (pj_size_t)*len > KO_TP_SEND_SLOT_SIZE || !dest) {
        ko_transport_release_send_buf(t, slot);
        return PJ_EINVAL;
    }
    if (!sock) {
        ko_transport_release_send_buf(t, slot);
        return PJ_ENOTFOUND;
    }
    if (t->cfg.xor_cipher.enabled) {
        pj_size_t out = 0;
        bool log = false;
        /* One keystream for the transport: each datagram continues it. */
        pj_mutex_lock(t->ioq_key_cache);
        pj_uint32_t x = ko_be_get32(t->scrambler_seed);
        pj_status_t st = ko_xor_scramble(&x, s->buf, KO_TP_SEND_SLOT_SIZE, (pj_size_t)*len,
                                         &t->cfg.xor_cipher, &out);
        if (st == PJ_SUCCESS) {
            ko_be_put32(t->scrambler_seed, x);
            log = (t->scrambled_pkts++ % kScrambleLogEvery) == 0;
        }
        pj_mutex_unlock(t->ioq_key_cache);
        if (st != PJ_SUCCESS) {
            ko_transport_release_send_buf(t, slot);
            return st;
        }
        *len = (pj_ssize_t)out;
        s->len = out;
        if (log)
            PJ_LOG(4, (kSender, "encrypted outgoing packet with xor cipher sendlen=%ld",
                       (long)out));
    }
    pj_status_t st = ko_transport_active_sock_send(sock, &s->key, s->buf, len, flags, dest);
    /* A pending UDP send keeps its slot until the completion; TCP frames
     * into its own queue, so the slot is free at once. */
    if (st == PJ_EPENDING && s->proto != 1)
        return PJ_SUCCESS;
    ko_transport_release_send_buf(t, slot);
    return st == PJ_EPENDING ? PJ_SUCCESS : st;
}

void update_send_rtp_stat(transport_p2p *t, int pt, pj_uint64_t bytes, pj_bool_t via_p2p)
{
    const int cls = ko_tp_pt_class(t, pt);
    ko_tp_stats_t *s = &t->stats;
    pj_mutex_lock(t->ioq_key_cache);
    s->tx_bytes += bytes;
    switch (cls) {
    case KO_TP_PT_VIDEO_FEC: s->tx_video_fec_bytes += bytes; ++s->tx_video_fec_pkts; break;
    case KO_TP_PT_VIDEO: s->tx_video_bytes += bytes; ++s->tx_video_pkts; break;
    case KO_TP_PT_AUDIO: s->tx_audio_bytes += bytes; ++s->tx_audio_pkts; break;
    case KO_TP_PT_AUDIO_FEC: s->tx_audio_fec_bytes += bytes; ++s->tx_audio_fec_pkts; break;
    case KO_TP_PT_RTCP: s->tx_rtcp_bytes += bytes; ++s->tx_rtcp_pkts; break;
    default: s->unknown_bytes += bytes; ++s->unknown_pkts; break;
    }
    if (via_p2p)
        ++s->rtp_tx_p2p;
    else
        ++s->rtp_tx_relay;
    pj_mutex_unlock(t->ioq_key_cache);
    /* The cellular counters live under altnet, not under the leaf lock. */
    (void)ko_transport_alt_count_sent_bytes(&t->base, bytes);
    (void)ko_transport_alt_count_media_bytes(&t->base, pt, bytes);
    if (cls == KO_TP_PT_UNKNOWN)
        PJ_LOG(4, (kSender, "update_send_rtp_stat: UNKNOWN payload type %d", pt));
}

pj_status_t ko_tp_send_rtp(transport_p2p *t, const void *pkt, pj_size_t size, pj_uint32_t flags,
                           int pt)
{
    if (!t || !pkt || !size)
        return PJ_EINVAL;
    if (!t->started) {
        PJ_LOG(3, (kSender,
                   "transport_send_rtp3 try to send rtp packet when transport is not started"));
        return PJ_EINVALIDOP;
    }
    ++t->send_calls;
    /* Every send also looks at the receive side: it notices when traffic
     * stopped. */
    ko_tp_check_rx_traffic(t);
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    const int cls = ko_tp_pt_class(t, pt);
    if (is_rtp_sized(size)) {
        const unsigned kind = cls == KO_TP_PT_AUDIO   ? KO_PACKET_CACHE_KIND_AUDIO
                              : cls == KO_TP_PT_VIDEO ? KO_PACKET_CACHE_KIND_VIDEO
                                                      : 0;
        /* Not cached (no-cache flag, class, no room) is no reason to stop. */
        if (kind)
            (void)ko_packet_cache_put_sent(t->packet_cache, p, (unsigned)size, kind, rtp_seq(p),
                                           flags);
    }
    if (flags & KO_SEND_FLAG_NOT_TRANSMITTED)
        return PJ_SUCCESS;
    /* The alternate-network ping is left out: no such test runs here. */
    if (t->best_cand_pair_idx >= 0) {
        PairPath v;
        if (read_pair_path(t, &v, ko_tp_now_ms(t)))
            return send_over_pair(t, pkt, size, pt, &v);
    }
    return send_over_relay(t, pkt, size, pt);
}

pj_status_t ko_tp_resend_rtp(transport_p2p *t, int kind, pj_uint16_t seq, unsigned threshold_ms,
                             pj_size_t *sent)
{
    if (sent)
        *sent = 0;
    if (!t || (kind != KO_PACKET_CACHE_KIND_AUDIO && kind != KO_PACKET_CACHE_KIND_VIDEO))
        return PJ_EINVAL;
    RelayPath v;
    read_relay_path(t, &v);
    const pj_uint64_t now_ms = ko_tp_now_ms(t);
    const pj_timestamp now = stamp_of_ms(now_ms);
    /* A pair in use carries resends too; read before the cache entry is
     * locked, under which no ordered mutex is taken. */
    PairPath pp;
    if (t->best_cand_pair_idx >= 0 && read_pair_path(t, &pp, now_ms)) {
        v.active = 1;
        v.conns = 1;
        v.proto = 0;
        v.dest = pp.dest;
        v.sock = pp.sock;
        v.via_p2p = PJ_TRUE;
    }
    ko_packet_cache_entry *e = nullptr;
    pj_uint16_t oldest = 0;
    if (ko_packet_cache_lookup(t->packet_cache, seq, (unsigned)kind, &oldest, &e) !=
        PJ_SUCCESS) {
        PJ_LOG(4, (kSender, "transport_resend_rtp: can not find pt %d seq %u, oldest seq %u",
                   kind, (unsigned)seq, (unsigned)oldest));
        return PJ_ENOTFOUND;
    }
    /* The entry stays locked to the end: no ordered mutex from here on. */
    const unsigned limit = kind == KO_PACKET_CACHE_KIND_VIDEO
                               ? t->cfg.tp.max_rtp_video_packet_resends
                               : t->cfg.tp.max_rtp_audio_packet_resends;
    const unsigned elapsed = elapsed_ms(&e->time, &now);
    pj_status_t result = ko_packet_cache_check_resend(e, limit, &now, threshold_ms);
    if (result == PJ_ETOOMANY) {
        PJ_LOG(4, (kSender, "transport_resend_rtp: seq pt %d %u too many retries (%u)", kind,
                   (unsigned)seq, (unsigned)e->resend_count));
    } else if (result == PJ_EIGNORED) {
        if (e->flags & KO_PACKET_CACHE_FLAG_NO_RESEND)
            PJ_LOG(4, (kSender, "transport_resend_rtp: ignored pt %d seq %u", kind,
                       (unsigned)seq));
    } else if (result == PJ_SUCCESS) {
        ++e->resend_count;
        if (!e->length) {
            e->time = now;
            PJ_LOG(4, (kSender,
                       "transport_resend_rtp: empty pt %d seq %u, elapsed %u ms > threshold %u "
                       "ms",
                       kind, (unsigned)seq, elapsed, threshold_ms));
        } else if (!v.active || !v.conns || !v.sock) {
            /* Neither a pair nor the relay path. */
            result = PJ_EBUG;
        } else {
            /* The shaper's budget pays for what goes out past it. */
            ko_traffic_shaper_t *shaper =
                static_cast<ko_traffic_shaper_t *>(t->traffic_shaper.load());
            if (shaper)
                (void)ko_traffic_shaper_account_resend(shaper, e->length);
            const int slot = ko_transport_alloc_send_buf(t);
            /* No free slot: counted, and the resend is given up. */
            if (slot >= 0)
                result = resend_entry(t, e, slot, &v, now_ms, sent);
            if (result == PJ_SUCCESS && slot >= 0)
                PJ_LOG(4, (kSender,
                           "transport_resend_rtp: resending pt %d seq %u (%ld b), elapsed %u ms "
                           "> threshold %u ms",
                           kind, (unsigned)seq, sent ? (long)*sent : 0L, elapsed, threshold_ms));
            else if (slot >= 0 && result != PJ_EIGNORED)
                PJ_LOG(4, (kSender,
                           "transport_resend_rtp: pt %d seq %u failed to resend with status %d",
                           kind, (unsigned)seq, result));
        }
    }
    ko_packet_cache_release(t->packet_cache);
    return result;
}

PJ_DEF(pj_status_t) ko_transport_get_ip_udp_overhead(pjmedia_transport *tp, unsigned *out)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !out)
        return PJ_EINVAL;
    *out = ko_tp_ip_udp_overhead(t);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_vorn_seq_all(pjmedia_transport *tp, pj_bool_t on)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    t->vorn_seq_all = on ? 1 : 0;
    return PJ_SUCCESS;
}
