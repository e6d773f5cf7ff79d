/* What the call reads back from the relay/peer-to-peer transport: the
 * peers' address families, the relay family, the paths media takes and
 * the byte totals. Read-backs of single words take no transport mutex:
 * the call asks while holding its own. */
#include "ko_transport_p2p_int.h"
#include <pjmedia/transport/ko_transport_active_sock.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

// Answers questions about a running transport and holds one setter, the one for the relay address
// family. Each entry point converts the generic handle with ko_tp_from and meets a null result
// with a neutral value or PJ_EINVAL. State is reached in three ways: peer and relay configuration
// under rapi_mutex, the last addresses and sent bytes under ioq_key_cache, and single words
// through relaxed atomic loads. The connection type queries combine these, using either packet
// counters or the currently selected pair and relay flag.
const char *const kSender = KO_TP_SENDER;

/* Path kinds of the read-backs. */
enum
{
    kPathNone = 0,
    kPathP2p = 1,
    kPathUdpRelay = 2,
    kPathTcpRelay = 3
};

// Relaxed order keeps each word whole but orders nothing between words, so two loads in a row may
// describe slightly different moments.
int load(const pj_int32_t *w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }

pj_uint64_t load64(const pj_uint64_t *w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }

int relay_kind(const transport_p2p *t)
{
    // Only a proto of 1 counts as TCP; every other value is reported as the UDP relay.
    return load(&t->proto) == 1 ? kPathTcpRelay : kPathUdpRelay;
}

/* The statistical answer: peer-to-peer when its share of p2p_pkts +
 * relay_pkts passes the threshold, or when nothing went over relays while
 * the other direction used peer-to-peer. */
bool mostly_p2p(const transport_p2p *t, pj_uint64_t p2p_pkts, pj_uint64_t relay_pkts,
                pj_uint64_t other_p2p)
{
    // The test on the sum avoids dividing zero by zero before the first packet. With a threshold
    // of 0.8, 90 peer-to-peer and 10 relay packets give 0.9 and pass, while 80 and 20 give exactly
    // 0.8 and do not, because the comparison is strict.
    const pj_uint64_t all = p2p_pkts + relay_pkts;
    if (all && (double)p2p_pkts / (double)all > t->cfg.tp.transport_stats_p2p_threshold)
        return true;
    // With both counters at zero the other direction decides: 0, 0 and other_p2p of 5 gives true,
    // but a single relay packet rules this out.
    return relay_pkts == 0 && other_p2p > 0;
}

} // namespace

PJ_DEF(pjmedia_endpt *) ko_transport_p2p_get_endpt(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    return t ? t->endpt : nullptr;
}

/* ------------------------------------------------------------ families */

PJ_DEF(int) ko_transport_p2p_get_peer_af(pjmedia_transport *tp, const char *device_id)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return 0;
    // Stays 0 for an unknown peer or an ambiguous request, so 0 means that no family is known.
    int af = 0;
    (void)ko_tp_under(t->rapi_mutex, [&] {
        const transport_p2p_config *c = &t->cfg;
        if (!device_id) {
            // Without an id the answer is only defined when there is exactly one peer; with none
            // or several it is 0.
            af = c->peer_count == 1 ? c->peers[0].af : 0;
            return PJ_SUCCESS;
        }
        const int i = ko_tp_find_peer(c, device_id);
        if (i < 0)
            PJ_LOG(4, (kSender, "get af: unknown peer id"));
        else
            af = c->peers[i].af;
        return PJ_SUCCESS;
    });
    return af;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_peer_info(pjmedia_transport *tp, unsigned index,
                                                   ko_transport_p2p_peer_view_t *out)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !out)
        return PJ_EINVAL;
    return ko_tp_under(t->rapi_mutex, [&]() -> pj_status_t {
        if (index >= t->cfg.peer_count || index >= KO_TP_MAX_PEERS)
            return PJ_ENOTFOUND;
        const peer_info_t *p = &t->cfg.peers[index];
        pj_bzero(out, sizeof(*out));
        // The copy stops one byte short of the output buffer, and the zeroing above supplies the
        // terminator, so a longer id is cut but still ends properly.
        std::memcpy(out->device_id, p->device_id, strnlen(p->device_id, sizeof(out->device_id) - 1));
        out->pid = p->pid;
        out->abs_rtt = p->abs_rtt;
        out->best_rx_relay = p->best_rx_relay;
        out->paused = p->paused ? PJ_TRUE : PJ_FALSE;
        out->af = p->af;
        out->net_medium = p->net_medium;
        out->connected = p->connected ? PJ_TRUE : PJ_FALSE;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_relay_af(pjmedia_transport *tp, int af)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || (af != pj_AF_INET() && af != pj_AF_INET6()))
        return PJ_EINVAL;
    /* Every path reads the family: it changes under all four mutexes. */
    ko_transport_lock_all(t);
    // An unchanged family leaves media_dest alone and returns PJ_EIGNORED, which callers must tell
    // apart from a real failure. The locks have to be released on this early path too.
    if (t->relay_af == af) {
        PJ_LOG(4, (kSender, "Using %s", ko_transport_af_name(af)));
        ko_transport_unlock_all(t);
        return PJ_EIGNORED;
    }
    PJ_LOG(4, (kSender, "Using %s and resetting relay", ko_transport_af_name(af)));
    t->relay_af = af;
    pj_sockaddr any;
    // A null host with port 0 yields the wildcard address of the new family, which replaces a
    // destination that belonged to the old one.
    pj_status_t st = pj_sockaddr_init(af, &any, nullptr, 0);
    if (st != PJ_SUCCESS)
        PJ_LOG(1, (kSender, "sockaddr_in_init for relay address failed"));
    else
        t->media_dest = any;
    ko_transport_unlock_all(t);
    {
        // relay_view keeps its own copy of the family under ctl_lock, taken only after the four
        // mutexes are released, so the two are never nested here.
        std::lock_guard<std::mutex> guard(*t->ctl_lock);
        t->relay_view.relay_af = af;
    }
    return st;
}

/* ------------------------------------------------------------- the paths */

PJ_DEF(pj_status_t) ko_transport_p2p_get_tx_addr(pjmedia_transport *tp, pj_sockaddr *out)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !out)
        return PJ_EINVAL;
    // An address spans several words, so it is copied under the lock to avoid mixing two
    // destinations. The check afterwards needs no lock because it reads the caller's copy; out is
    // overwritten even when PJ_ENOTFOUND is returned.
    pj_mutex_lock(t->ioq_key_cache);
    *out = t->last_tx_dest;
    pj_mutex_unlock(t->ioq_key_cache);
    return pj_sockaddr_has_addr(out) ? PJ_SUCCESS : PJ_ENOTFOUND;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_rx_addr(pjmedia_transport *tp, pj_sockaddr *out)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !out)
        return PJ_EINVAL;
    pj_mutex_lock(t->ioq_key_cache);
    *out = t->last_rx_src_copy;
    pj_mutex_unlock(t->ioq_key_cache);
    return pj_sockaddr_has_addr(out) ? PJ_SUCCESS : PJ_ENOTFOUND;
}

PJ_DEF(int) ko_transport_p2p_get_rx_conn_type(pjmedia_transport *tp, int mode)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return kPathNone;
    const ko_tp_stats_t *s = &t->stats;
    // The statistical branch applies only to mode 0 with the new statistics enabled, and it never
    // yields kPathNone: before any traffic it names the relay kind.
    if (mode == 0 && t->cfg.tp.enable_new_transport_stats)
        return mostly_p2p(t, load64(&s->rtp_rx_p2p), load64(&s->rtp_rx_relay),
                          load64(&s->rtp_tx_p2p))
                   ? kPathP2p
                   : relay_kind(t);
    pj_sockaddr src;
    // Without a recorded source address nothing has arrived yet, so neither the pair index nor the
    // relay flag is consulted.
    if (ko_transport_p2p_get_rx_addr(tp, &src) != PJ_SUCCESS)
        return kPathNone;
    if (t->last_rx_pair.load() >= 0)
        return kPathP2p;
    return load(&t->relay_active) ? relay_kind(t) : kPathNone;
}

PJ_DEF(int) ko_transport_p2p_get_tx_conn_type(pjmedia_transport *tp, int mode)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return kPathNone;
    const ko_tp_stats_t *s = &t->stats;
    if (mode == 0 && t->cfg.tp.enable_new_transport_stats)
        return mostly_p2p(t, load64(&s->rtp_tx_p2p_at_rx), load64(&s->rtp_tx_relay_at_rx),
                          load64(&s->rtp_rx_p2p))
                   ? kPathP2p
                   : relay_kind(t);
    // A selected candidate pair takes precedence over an active relay; a negative index means that
    // none is selected.
    if (t->best_cand_pair_idx.load() >= 0)
        return kPathP2p;
    return load(&t->relay_active) ? relay_kind(t) : kPathNone;
}

PJ_DEF(int) ko_transport_p2p_get_peer_transport_type(pjmedia_transport *tp, int peer_idx)
{
    transport_p2p *t = ko_tp_from(tp);
    // The bound is the array capacity, not the current peer count, which is enough to keep the
    // peer_lat index in range.
    if (!t || peer_idx < 0 || peer_idx >= KO_TP_MAX_PEERS)
        return 0;
    int kind = 0;
    (void)ko_tp_under(t->rapi_mutex, [&] {
        const int r = t->cfg.elected_relay;
        if (r < 0 || r >= (int)t->cfg.relay_count)
            return PJ_SUCCESS;
        const ko_tp_latency_entry_t *lat = t->cfg.relays[r].peer_lat[peer_idx];
        // Entry 0 is tested first and wins when both are measured. The results line up with the
        // path kinds: entry 0 measured with pair index -1 gives 2, with index 3 gives 1, and only
        // entry 1 measured gives 3.
        if (lat[0].state == KO_TP_LAT_MEASURED)
            kind = t->best_cand_pair_idx.load() >= 0 ? 1 : 2;
        else if (lat[1].state == KO_TP_LAT_MEASURED)
            kind = 3;
        return PJ_SUCCESS;
    });
    return kind;
}

/* ------------------------------------------------------------ the totals */

PJ_DEF(pj_uint64_t) ko_transport_p2p_get_tx_total_bytes(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return 0;
    /* Every sender adds under the slots' leaf lock. */
    pj_mutex_lock(t->ioq_key_cache);
    const pj_uint64_t n = t->stats.tx_bytes;
    pj_mutex_unlock(t->ioq_key_cache);
    return n;
}

PJ_DEF(pj_uint64_t) ko_transport_p2p_get_rx_total_bytes(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    return t ? load64(&t->stats.rx_bytes) : 0;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_sock_stats(pjmedia_transport *tp,
                                                    ko_transport_active_sock_stats *out,
                                                    pj_bool_t log)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !out)
        return PJ_EINVAL;
    /* The socket is swapped under rapi when the protocol changes. */
    return ko_tp_under(t->rapi_mutex, [&]() -> pj_status_t {
        // proto selects the socket slot, so the lookup and the statistics call share one hold of
        // the mutex; an empty slot gives PJ_EIGNORED.
        ko_transport_active_sock *sock = t->ifaces[0].sock[t->proto];
        if (!sock)
            return PJ_EIGNORED;
        return ko_transport_active_sock_get_stats(sock, out, log);
    });
}

PJ_DEF(pj_uint32_t) ko_transport_p2p_get_first_rx_ssrc(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    return t ? __atomic_load_n(&t->cfg.first_rx_ssrc, __ATOMIC_RELAXED) : 0;
}

PJ_DEF(pj_bool_t) ko_transport_is_group_call_mode(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    // Group mode is inferred from a positive relay_tid; zero, a negative value or a null transport
    // gives PJ_FALSE.
    return t && load(&t->cfg.relay_tid) > 0 ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_bool_t) ko_transport_is_xor_cipher_enabled(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    return t && t->cfg.xor_cipher.enabled ? PJ_TRUE : PJ_FALSE;
}
