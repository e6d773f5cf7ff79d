/* The relay/peer-to-peer transport's estimator slots, peer media, and what
 * signaling installs in it. */
#include <pjmedia/transport/ko_transport_p2p.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/ip_helper.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

const char *const kSender = "ko_transport_p2p";

typedef struct p2p_peer_t
{
    char jid[KO_TRANSPORT_P2P_JID_TEXT];
    pj_int32_t net_medium;
} p2p_peer_t;

/* The latencies one peer reported for one transaction. */
typedef struct p2p_latency_set_t
{
    char peer[KO_TRANSPORT_P2P_JID_TEXT];
    pj_int32_t transaction_id;
    unsigned count;
    ko_transport_relay_latency_t entries[KO_TRANSPORT_P2P_MAX_LATENCIES];
} p2p_latency_set_t;

typedef struct transport_p2p_t
{
    pjmedia_transport base;     /* first: the record is reached through it */
    /* Leaf lock outside the engine order (the list lock of this form):
     * never held while another lock is taken or across a callback. */
    std::mutex *lock;
    void *stream_bwes[KO_TRANSPORT_P2P_MAX_STREAM_BWES];
    unsigned stream_bwe_count;
    p2p_peer_t peers[KO_TRANSPORT_P2P_MAX_PEERS];
    unsigned peer_count;

    ko_transport_cand_t remote_cands[KO_TRANSPORT_P2P_MAX_CANDS];
    unsigned remote_cand_count;
    ko_transport_cand_t local_cands[KO_TRANSPORT_P2P_MAX_CANDS];
    unsigned local_cand_count;
    int active_pair;            /* -1: no peer-to-peer pair in use */

    ko_transport_p2p_relay_view_t relay;
    /* Applied latency sets, one per peer (the relay devices plus one). */
    p2p_latency_set_t latencies[KO_TRANSPORT_P2P_MAX_RELAY_DEVICES];
    unsigned latency_set_count;
    p2p_latency_set_t queued[KO_TRANSPORT_P2P_LATENCY_QUEUE];
    unsigned queued_count;      /* oldest first */

    ko_transport_p2p_opts_view_t opts;

    pj_uint8_t tx_key[KO_TRANSPORT_P2P_KEY_SIZE];
    pj_uint8_t rx_key[KO_TRANSPORT_P2P_KEY_SIZE];
    pj_bool_t has_tx_key;
    pj_bool_t has_rx_key;

    ko_transport_p2p_cbs_t cbs;
    void *cb_user;
    ko_transport_p2p_steer_view_t steer;
    /* Per-peer facts: the address family seen and a paused stream. */
    struct
    {
        char jid[KO_TRANSPORT_P2P_JID_TEXT];
        int af;
        pj_bool_t paused;
    } peer_facts[KO_TRANSPORT_P2P_MAX_RELAY_DEVICES];
    unsigned peer_fact_count;
    pj_uint32_t first_rx_ssrc;
    pj_sockaddr tx_addr, rx_addr;
    int tx_conn_type, rx_conn_type;
    pj_uint64_t tx_bytes, rx_bytes;
    ko_transport_alt_view_t alt;
    ko_mutex_t *rapi_mutex;     /* level 5: what the call steers */
    ko_mutex_t *altnet_mutex;   /* level 8: the alternative-network state */
} transport_p2p_t;

transport_p2p_t *as_p2p(pjmedia_transport *tp)
{
    if (!tp || tp->type != KO_TRANSPORT_TYPE_P2P)
        return nullptr;
    return reinterpret_cast<transport_p2p_t *>(tp);
}

}  // namespace

PJ_DEF(pj_status_t) ko_transport_p2p_create(pj_pool_t *pool, pjmedia_transport **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    *out = nullptr;
    transport_p2p_t *t = PJ_POOL_ZALLOC_T(pool, transport_p2p_t);
    if (!t) {
        PJ_LOG(1, (kSender, "ko_transport_p2p_create: out of memory"));
        return PJ_ENOMEM;
    }
    t->lock = new (std::nothrow) std::mutex();
    if (!t->lock) {
        PJ_LOG(1, (kSender, "ko_transport_p2p_create: out of memory"));
        return PJ_ENOMEM;
    }
    t->base.type = KO_TRANSPORT_TYPE_P2P;
    std::snprintf(t->base.name, sizeof(t->base.name), "%s", "tp_p2p");
    t->active_pair = -1;
    t->relay.transaction_id = -1;
    t->relay.relay_af = pj_AF_INET();
    t->relay.relay_request = PJ_TRUE;
    if (ko_mutex_create_simple(pool, "tp_p2p-rapi-mutex", KO_MUTEX_TP_RAPI, &t->rapi_mutex) !=
            PJ_SUCCESS ||
        ko_mutex_create_simple(pool, "tp_p2p-altnet-mutex", KO_MUTEX_TP_ALTNET,
                               &t->altnet_mutex) != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "ko_transport_p2p_create: cannot create the mutexes"));
        if (t->rapi_mutex)
            (void)ko_mutex_destroy(t->rapi_mutex);
        delete t->lock;
        return PJ_ENOMEM;
    }
    *out = &t->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_destroy(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    delete t->lock;
    t->lock = nullptr;
    (void)ko_mutex_destroy(t->rapi_mutex);
    (void)ko_mutex_destroy(t->altnet_mutex);
    t->rapi_mutex = t->altnet_mutex = nullptr;
    /* The keys do not outlive the transport in its pool's memory. */
    pj_bzero(t->tx_key, sizeof(t->tx_key));
    pj_bzero(t->rx_key, sizeof(t->rx_key));
    t->has_tx_key = t->has_rx_key = PJ_FALSE;
    t->base.type = KO_TRANSPORT_TYPE_NONE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_stream_bwes(pjmedia_transport *tp, void *const *bwes,
                                                     unsigned count)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || (!bwes && count))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    const unsigned n = count < KO_TRANSPORT_P2P_MAX_STREAM_BWES ? count
                                                               : KO_TRANSPORT_P2P_MAX_STREAM_BWES;
    for (unsigned i = 0; i < KO_TRANSPORT_P2P_MAX_STREAM_BWES; ++i)
        t->stream_bwes[i] = i < n ? bwes[i] : nullptr;
    t->stream_bwe_count = n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_stream_bwes(pjmedia_transport *tp, void **out,
                                                     unsigned *count)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !out || !count)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    unsigned n = t->stream_bwe_count < *count ? t->stream_bwe_count : *count;
    for (unsigned i = 0; i < n; ++i)
        out[i] = t->stream_bwes[i];
    *count = n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_on_peer_network_medium(pjmedia_transport *tp,
                                                            const char *peer_jid,
                                                            int net_medium, int from_peer)
{
    (void)from_peer;
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !peer_jid || std::strlen(peer_jid) >= KO_TRANSPORT_P2P_JID_TEXT)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    for (unsigned i = 0; i < t->peer_count; ++i) {
        if (std::strcmp(t->peers[i].jid, peer_jid) == 0) {
            t->peers[i].net_medium = net_medium;
            return PJ_SUCCESS;
        }
    }
    if (t->peer_count >= KO_TRANSPORT_P2P_MAX_PEERS)
        return PJ_ETOOMANY;
    p2p_peer_t *p = &t->peers[t->peer_count++];
    std::snprintf(p->jid, sizeof(p->jid), "%s", peer_jid);
    p->net_medium = net_medium;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_peer_network_medium(pjmedia_transport *tp, unsigned i,
                                                             int *net_medium)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !net_medium || i >= KO_TRANSPORT_P2P_MAX_PEERS)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    *net_medium = i < t->peer_count ? t->peers[i].net_medium : 0;
    return PJ_SUCCESS;
}

/* ---------------------------------------------------------------- helpers */

namespace {

/* Copies a text of fewer than size bytes; a longer one (or none) leaves
 * dst empty and gives false. */
bool copy_text(char *dst, size_t size, const char *src)
{
    dst[0] = '\0';
    if (!src)
        return false;
    size_t n = strnlen(src, size);
    if (n >= size)
        return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

bool is_loopback_or_link_local(const pj_sockaddr *a)
{
    if (a->addr.sa_family == pj_AF_INET()) {
        const pj_uint8_t *b = reinterpret_cast<const pj_uint8_t *>(&a->ipv4.sin_addr);
        return b[0] == 127;
    }
    const pj_uint8_t *b = reinterpret_cast<const pj_uint8_t *>(&a->ipv6.sin6_addr);
    static const pj_uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, loopback, 16) == 0)
        return true;
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool is_any_addr(const pj_sockaddr *a)
{
    static const pj_uint8_t zero[16] = {};
    if (a->addr.sa_family == pj_AF_INET())
        return a->ipv4.sin_addr.s_addr == 0;
    return std::memcmp(&a->ipv6.sin6_addr, zero, 16) == 0;
}

/* An address a peer can be reached at: IPv4 or IPv6, not the any
 * address, a port. */
bool usable_cand_addr(const pj_sockaddr *a)
{
    int af = a->addr.sa_family;
    if (af != pj_AF_INET() && af != pj_AF_INET6())
        return false;
    return !is_any_addr(a) && pj_sockaddr_get_port(a) != 0;
}

/* The host's usable addresses of one family, at most max. */
pj_status_t enum_host_addrs(int af, pj_sockaddr *out, unsigned max, unsigned *count)
{
    pj_sockaddr ifs[KO_TRANSPORT_P2P_MAX_CANDS];
    unsigned n = PJ_ARRAY_SIZE(ifs);
    *count = 0;
    pj_status_t st = pj_enum_ip_interface(af, &n, ifs);
    if (st != PJ_SUCCESS)
        return st;
    for (unsigned i = 0; i < n && *count < max; ++i) {
        if (ifs[i].addr.sa_family != af || is_loopback_or_link_local(&ifs[i]) ||
            is_any_addr(&ifs[i]))
            continue;
        out[(*count)++] = ifs[i];
    }
    /* A host with nothing but loopback still reaches a relay on the same
     * host (the local relay of tests and the demo). */
    if (*count == 0 && max > 0) {
        pj_str_t lo = pj_str(const_cast<char *>(af == pj_AF_INET() ? "127.0.0.1" : "::1"));
        if (pj_sockaddr_init(af, &out[0], &lo, 0) == PJ_SUCCESS)
            *count = 1;
    }
    return *count ? PJ_SUCCESS : PJ_ENOTFOUND;
}

/* The relay's address of one protocol and family, or false when it has
 * none of that family. */
bool relay_sockaddr(const ko_call_relay_addr_t *ra, int af, pj_sockaddr *out)
{
    if (af == pj_AF_INET()) {
        pj_uint32_t v4;
        std::memcpy(&v4, ra->ipv4, sizeof(v4));
        return sockaddr_from_ipv4(out, v4, ra->ipv4_port) == 1;
    }
    return sockaddr_from_ipv6(out, ra->ipv6, ra->ipv6_port) == 1;
}

bool is_relay_addr(const ko_call_relay_list_t *list, const pj_sockaddr *addr)
{
    for (unsigned i = 0; i < list->count; ++i) {
        for (unsigned proto = 0; proto < 2; ++proto) {
            pj_sockaddr sa;
            if (relay_sockaddr(&list->relays[i].addr[proto], addr->addr.sa_family, &sa) &&
                pj_sockaddr_cmp(&sa, addr) == 0)
                return true;
        }
    }
    return false;
}

/* Keeps a peer's latencies as its current set. false when every set is
 * taken by other peers. */
bool apply_latency_set(transport_p2p_t *t, const p2p_latency_set_t *set)
{
    for (unsigned i = 0; i < t->latency_set_count; ++i) {
        if (std::strcmp(t->latencies[i].peer, set->peer) == 0) {
            t->latencies[i] = *set;
            return true;
        }
    }
    if (t->latency_set_count >= KO_TRANSPORT_P2P_MAX_RELAY_DEVICES)
        return false;
    t->latencies[t->latency_set_count++] = *set;
    return true;
}

/* Applies the queued sets of the installed transaction, in arrival order,
 * and keeps the others. */
void apply_queued_latencies(transport_p2p_t *t)
{
    unsigned kept = 0;
    for (unsigned i = 0; i < t->queued_count; ++i) {
        if (t->queued[i].transaction_id == t->relay.transaction_id) {
            if (!apply_latency_set(t, &t->queued[i]))
                PJ_LOG(2, (kSender, "relay latencies of %s dropped: no room for the peer",
                           t->queued[i].peer));
            continue;
        }
        if (kept != i)
            t->queued[kept] = t->queued[i];
        ++kept;
    }
    t->queued_count = kept;
}

unsigned clamp_count(unsigned count, unsigned cap, const char *what)
{
    if (count <= cap)
        return count;
    PJ_LOG(2, (kSender, "%s count %u past its %u entries, using %u", what, count, cap, cap));
    return cap;
}

}  // namespace

/* ----------------------------------------------------------- candidates */

PJ_DEF(pj_status_t) ko_transport_p2p_add_remote_candidates(pjmedia_transport *tp,
                                                           const ko_transport_cand_t *cands,
                                                           unsigned count)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || (!cands && count))
        return PJ_EINVAL;
    for (unsigned i = 0; i < count; ++i) {
        if (!usable_cand_addr(&cands[i].addr))
            return PJ_EINVAL;
    }
    std::lock_guard<std::mutex> guard(*t->lock);
    unsigned dropped = 0;
    for (unsigned i = 0; i < count; ++i) {
        bool known = false;
        for (unsigned j = 0; j < t->remote_cand_count && !known; ++j) {
            if (pj_sockaddr_cmp(&t->remote_cands[j].addr, &cands[i].addr) == 0) {
                t->remote_cands[j] = cands[i];
                known = true;
            }
        }
        if (known)
            continue;
        if (t->remote_cand_count >= KO_TRANSPORT_P2P_MAX_CANDS) {
            ++dropped;
            continue;
        }
        t->remote_cands[t->remote_cand_count++] = cands[i];
    }
    if (dropped) {
        PJ_LOG(2, (kSender, "remote candidates: %u dropped, %u held already", dropped,
                   (unsigned)KO_TRANSPORT_P2P_MAX_CANDS));
        return PJ_ETOOMANY;
    }
    return PJ_SUCCESS;
}

namespace {

/* A copy of one of the transport's candidate lists, at most max. */
pj_status_t copy_cands(pjmedia_transport *tp, bool remote, ko_transport_cand_t *out,
                       unsigned max, unsigned *count)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !count || (!out && max))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    const ko_transport_cand_t *src = remote ? t->remote_cands : t->local_cands;
    unsigned have = remote ? t->remote_cand_count : t->local_cand_count;
    unsigned n = have < max ? have : max;
    for (unsigned i = 0; i < n; ++i)
        out[i] = src[i];
    *count = n;
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) ko_transport_p2p_get_remote_candidates(pjmedia_transport *tp,
                                                           ko_transport_cand_t *out,
                                                           unsigned max, unsigned *count)
{
    return copy_cands(tp, true, out, max, count);
}

PJ_DEF(pj_status_t) ko_transport_p2p_gather_local_candidates(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    int af;
    {
        std::lock_guard<std::mutex> guard(*t->lock);
        af = t->relay.relay_af;
    }
    /* Enumerated outside the lock: it asks the OS. */
    pj_sockaddr addrs[KO_TRANSPORT_P2P_MAX_CANDS];
    unsigned n = 0;
    pj_status_t st = enum_host_addrs(af, addrs, KO_TRANSPORT_P2P_MAX_CANDS, &n);
    if (st != PJ_SUCCESS)
        return st;
    std::lock_guard<std::mutex> guard(*t->lock);
    for (unsigned i = 0; i < n; ++i) {
        ko_transport_cand_t *c = &t->local_cands[i];
        std::memset(c, 0, sizeof(*c));
        c->addr = addrs[i];
        /* No socket is bound yet, so no port; the first address the host
         * lists is preferred. */
        c->priority = (pj_uint8_t)(255 - i);
    }
    t->local_cand_count = n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_local_candidates(pjmedia_transport *tp,
                                                          ko_transport_cand_t *out, unsigned max,
                                                          unsigned *count)
{
    return copy_cands(tp, false, out, max, count);
}

PJ_DEF(pj_bool_t) ko_transport_p2p_has_best_cand_pair(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_FALSE;
    std::lock_guard<std::mutex> guard(*t->lock);
    return t->active_pair >= 0;
}

PJ_DEF(pj_status_t) ko_transport_p2p_reset_cand_pairs(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    t->active_pair = -1;
    return PJ_SUCCESS;
}

/* ---------------------------------------------------------------- relays */

PJ_DEF(pj_status_t) ko_transport_p2p_set_relay_info(
    pjmedia_transport *tp, const ko_call_relay_list_t *relays, unsigned device_count,
    const char (*device_jids)[KO_TRANSPORT_P2P_JID_TEXT], const pj_uint16_t *device_pids,
    const pj_uint32_t (*device_ssrcs)[KO_TRANSPORT_P2P_DEVICE_SSRCS],
    const ko_call_relay_token_t *tokens, unsigned token_count, pj_int32_t transaction_id,
    const pj_uint8_t *relay_key, unsigned relay_key_len, pj_uint32_t attribute_padding)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !relays || (device_count && (!device_jids || !device_pids || !device_ssrcs)) ||
        (token_count && !tokens) || (relay_key_len && !relay_key) ||
        relay_key_len > KO_CALL_MSG_RELAY_KEY_SIZE)
        return PJ_EINVAL;
    const unsigned relay_n = clamp_count(relays->count, KO_CALL_MAX_RELAYS, "relay");
    const unsigned dev_n =
        clamp_count(device_count, KO_TRANSPORT_P2P_MAX_RELAY_DEVICES, "relay device");
    const unsigned tok_n = clamp_count(token_count, KO_CALL_MSG_MAX_TOKENS, "relay token");

    std::lock_guard<std::mutex> guard(*t->lock);
    ko_transport_p2p_relay_view_t *r = &t->relay;
    std::memset(&r->relays, 0, sizeof(r->relays));
    for (unsigned i = 0; i < relay_n; ++i)
        r->relays.relays[i] = relays->relays[i];
    r->relays.count = (pj_uint8_t)relay_n;

    std::memset(r->device_jids, 0, sizeof(r->device_jids));
    std::memset(r->device_pids, 0, sizeof(r->device_pids));
    std::memset(r->device_ssrcs, 0, sizeof(r->device_ssrcs));
    for (unsigned i = 0; i < dev_n; ++i) {
        /* The caller's texts come from fixed fields; a cut one stays empty. */
        if (!copy_text(r->device_jids[i], sizeof(r->device_jids[i]), device_jids[i]))
            PJ_LOG(2, (kSender, "relay device %u: JID text too long, left empty", i));
        r->device_pids[i] = device_pids[i];
        std::memcpy(r->device_ssrcs[i], device_ssrcs[i], sizeof(r->device_ssrcs[i]));
    }
    r->device_count = dev_n;

    std::memset(r->tokens, 0, sizeof(r->tokens));
    for (unsigned i = 0; i < tok_n; ++i) {
        unsigned len = tokens[i].length <= KO_CALL_MSG_TOKEN_SIZE ? tokens[i].length
                                                                  : KO_CALL_MSG_TOKEN_SIZE;
        std::memcpy(r->tokens[i].bytes, tokens[i].bytes, len);
        r->tokens[i].length = len;
    }
    r->token_count = tok_n;

    r->transaction_id = transaction_id;
    std::memset(r->relay_key, 0, sizeof(r->relay_key));
    if (relay_key_len)
        std::memcpy(r->relay_key, relay_key, relay_key_len);
    r->relay_key_len = relay_key_len;
    r->attribute_padding = attribute_padding;
    apply_queued_latencies(t);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_relay_af(pjmedia_transport *tp, int af)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || (af != pj_AF_INET() && af != pj_AF_INET6()))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    t->relay.relay_af = af;
    t->relay.relay_elected = PJ_FALSE;
    std::memset(&t->relay.elected, 0, sizeof(t->relay.elected));
    t->relay.elected_by[0] = '\0';
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_relay_request(pjmedia_transport *tp, pj_bool_t on)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    t->relay.relay_request = on ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_remote_relay_latencies(
    pjmedia_transport *tp, const char *peer_jid, pj_int32_t transaction_id,
    const ko_transport_relay_latency_t *entries, unsigned count)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !peer_jid || (!entries && count))
        return PJ_EINVAL;
    if (count > KO_TRANSPORT_P2P_MAX_LATENCIES)
        return PJ_EBUG;
    p2p_latency_set_t set;
    std::memset(&set, 0, sizeof(set));
    if (!copy_text(set.peer, sizeof(set.peer), peer_jid))
        return PJ_EINVAL;
    set.transaction_id = transaction_id;
    set.count = count;
    for (unsigned i = 0; i < count; ++i)
        set.entries[i] = entries[i];

    std::lock_guard<std::mutex> guard(*t->lock);
    if (transaction_id == -1 || transaction_id == t->relay.transaction_id) {
        if (!apply_latency_set(t, &set)) {
            PJ_LOG(2, (kSender, "relay latencies of %s dropped: no room for the peer",
                       set.peer));
            return PJ_ETOOMANY;
        }
        return PJ_SUCCESS;
    }
    if (t->queued_count == KO_TRANSPORT_P2P_LATENCY_QUEUE) {
        PJ_LOG(2, (kSender, "relay latency queue full, dropping the oldest (transaction %d)",
                   t->queued[0].transaction_id));
        std::memmove(&t->queued[0], &t->queued[1],
                     sizeof(t->queued[0]) * (KO_TRANSPORT_P2P_LATENCY_QUEUE - 1));
        --t->queued_count;
    }
    t->queued[t->queued_count++] = set;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_remote_relay_latencies(
    pjmedia_transport *tp, const char *peer_jid, ko_transport_relay_latency_t *out,
    unsigned max, unsigned *count)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !peer_jid || !count || (!out && max))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    *count = 0;
    for (unsigned i = 0; i < t->latency_set_count; ++i) {
        const p2p_latency_set_t *s = &t->latencies[i];
        if (strncmp(s->peer, peer_jid, sizeof(s->peer)) != 0)
            continue;
        unsigned n = s->count < max ? s->count : max;
        for (unsigned j = 0; j < n; ++j)
            out[j] = s->entries[j];
        *count = n;
        break;
    }
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) ko_transport_p2p_queued_latency_count(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return 0;
    std::lock_guard<std::mutex> guard(*t->lock);
    return t->queued_count;
}

PJ_DEF(pj_status_t) ko_transport_p2p_handle_relay_election(
    pjmedia_transport *tp, const char *peer_jid, const ko_transport_relay_election_t *election)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !peer_jid || !election)
        return PJ_EINVAL;
    char peer[KO_TRANSPORT_P2P_JID_TEXT];
    if (!copy_text(peer, sizeof(peer), peer_jid))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    if ((t->opts.applied && t->opts.call.is_group_call) || t->relay.relays.count == 0)
        return PJ_EINVALIDOP;
    if (!is_relay_addr(&t->relay.relays, &election->addr))
        return PJ_ENOTFOUND;
    t->relay.relay_elected = PJ_TRUE;
    t->relay.elected = *election;
    std::memcpy(t->relay.elected_by, peer, sizeof(peer));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_reset_elected_relay(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    t->relay.relay_elected = PJ_FALSE;
    std::memset(&t->relay.elected, 0, sizeof(t->relay.elected));
    t->relay.elected_by[0] = '\0';
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_unbind_relays(pjmedia_transport *tp)
{
    /* No relay is bound in this form; an elected relay is one it would
     * have bound, so it goes. */
    return ko_transport_p2p_reset_elected_relay(tp);
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_peers_connected(
    pjmedia_transport *tp, const char (*jids)[KO_TRANSPORT_P2P_JID_TEXT], unsigned count,
    pj_bool_t force)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || (!jids && count))
        return PJ_EINVAL;
    const unsigned n = clamp_count(count, KO_TRANSPORT_P2P_MAX_RELAY_DEVICES, "connected peer");
    std::lock_guard<std::mutex> guard(*t->lock);
    std::memset(t->relay.peers_connected, 0, sizeof(t->relay.peers_connected));
    for (unsigned i = 0; i < n; ++i) {
        if (!copy_text(t->relay.peers_connected[i], KO_TRANSPORT_P2P_JID_TEXT, jids[i]))
            PJ_LOG(2, (kSender, "connected peer %u: JID text too long, left empty", i));
    }
    t->relay.peers_connected_count = n;
    t->relay.peers_connected_forced = force ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_relay_view(pjmedia_transport *tp,
                                                    ko_transport_p2p_relay_view_t *out)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !out)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    *out = t->relay;
    return PJ_SUCCESS;
}

/* --------------------------------------------------------------- options */

PJ_DEF(pj_status_t) ko_transport_p2p_apply_options(pjmedia_transport *tp,
                                                   const voip_tp_params_t *tp_opts,
                                                   const pj_uint32_t *pool_padding_entropy,
                                                   const voip_re_params_t *relay,
                                                   const voip_sfu_params_t *sfu,
                                                   const ko_transport_p2p_call_opts_t *call)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !tp_opts || !pool_padding_entropy || !relay || !sfu || !call)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    t->opts.tp = *tp_opts;
    t->opts.pool_padding_entropy = *pool_padding_entropy;
    t->opts.relay = *relay;
    t->opts.sfu = *sfu;
    t->opts.call = *call;
    t->opts.p2p_enabled = tp_opts->disable_p2p_transport ? PJ_FALSE : PJ_TRUE;
    t->opts.applied = PJ_TRUE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_options(pjmedia_transport *tp,
                                                 ko_transport_p2p_opts_view_t *out)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !out)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    *out = t->opts;
    return PJ_SUCCESS;
}

/* ------------------------------------------------------------------ media */

namespace {

pj_status_t set_key(pjmedia_transport *tp, const pj_uint8_t *key, bool tx)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !key)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    std::memcpy(tx ? t->tx_key : t->rx_key, key, KO_TRANSPORT_P2P_KEY_SIZE);
    (tx ? t->has_tx_key : t->has_rx_key) = PJ_TRUE;
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) ko_transport_p2p_set_tx_key(pjmedia_transport *tp,
                                                const pj_uint8_t key[KO_TRANSPORT_P2P_KEY_SIZE])
{
    return set_key(tp, key, true);
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_rx_key(pjmedia_transport *tp,
                                                const pj_uint8_t key[KO_TRANSPORT_P2P_KEY_SIZE])
{
    return set_key(tp, key, false);
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_keys(pjmedia_transport *tp,
                                              pj_uint8_t tx[KO_TRANSPORT_P2P_KEY_SIZE],
                                              pj_uint8_t rx[KO_TRANSPORT_P2P_KEY_SIZE],
                                              pj_bool_t *has_tx, pj_bool_t *has_rx)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    if (tx)
        std::memcpy(tx, t->tx_key, KO_TRANSPORT_P2P_KEY_SIZE);
    if (rx)
        std::memcpy(rx, t->rx_key, KO_TRANSPORT_P2P_KEY_SIZE);
    if (has_tx)
        *has_tx = t->has_tx_key;
    if (has_rx)
        *has_rx = t->has_rx_key;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_transport_media_start(pjmedia_transport *tp, pj_pool_t *pool,
                                                  const void *sdp_local, const void *sdp_remote,
                                                  unsigned media_index)
{
    (void)pool;
    (void)sdp_local;
    (void)sdp_remote;
    (void)media_index;
    if (!tp)
        return PJ_EINVAL;
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_ENOTSUP;
    std::lock_guard<std::mutex> guard(*t->lock);
    t->relay.media_started = PJ_TRUE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_transport_media_stop(pjmedia_transport *tp)
{
    if (!tp)
        return PJ_EINVAL;
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_ENOTSUP;
    std::lock_guard<std::mutex> guard(*t->lock);
    t->relay.media_started = PJ_FALSE;
    return PJ_SUCCESS;
}

/* ------------------------------------------------------ address helpers */

PJ_DEF(int) ko_transport_has_local_addr(int af)
{
    if (af != pj_AF_INET() && af != pj_AF_INET6())
        return 0;
    pj_sockaddr addrs[1];
    unsigned n = 0;
    return enum_host_addrs(af, addrs, 1, &n) == PJ_SUCCESS ? 1 : 0;
}

PJ_DEF(int) ko_transport_other_af(int af)
{
    return af == pj_AF_INET() ? pj_AF_INET6() : pj_AF_INET();
}

PJ_DEF(const char *) ko_transport_af_name(int af)
{
    if (af == pj_AF_INET())
        return "IPv4";
    if (af == pj_AF_INET6())
        return "IPv6";
    return "unknown";
}

PJ_DEF(void) ko_transport_candidate_to_msg_addr(int af, const ko_transport_cand_t *cand,
                                                ko_call_endpoint_addr_t *out)
{
    if (!out)
        return;
    std::memset(out, 0, sizeof(*out));
    if (!cand)
        return;
    const pj_sockaddr *a = &cand->addr;
    if (af == pj_AF_INET() && a->addr.sa_family == pj_AF_INET()) {
        std::memcpy(out->ipv4, &a->ipv4.sin_addr, sizeof(out->ipv4));
        out->port = a->ipv4.sin_port;
    } else if (af == pj_AF_INET6() && a->addr.sa_family == pj_AF_INET6()) {
        std::memcpy(out->ipv6, &a->ipv6.sin6_addr, sizeof(out->ipv6));
        out->port = a->ipv6.sin6_port;
    }
}

/* ------------------------------------------------- events towards the call */

PJ_DEF(pj_status_t) ko_transport_p2p_set_callbacks(pjmedia_transport *tp,
                                                   const ko_transport_p2p_cbs_t *cbs,
                                                   void *user_data)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->lock);
    if (cbs)
        t->cbs = *cbs;
    else
        pj_bzero(&t->cbs, sizeof(t->cbs));
    t->cb_user = cbs ? user_data : nullptr;
    return PJ_SUCCESS;
}

namespace {

/* The callbacks and their user data, copied under the lock so none is
 * held while the call runs. */
bool take_cbs(transport_p2p_t *t, ko_transport_p2p_cbs_t *cbs, void **user)
{
    if (!t)
        return false;
    std::lock_guard<std::mutex> g(*t->lock);
    *cbs = t->cbs;
    *user = t->cb_user;
    return true;
}

} // namespace

PJ_DEF(pj_status_t) ko_transport_p2p_post_event(pjmedia_transport *tp, int code,
                                                const void *data)
{
    ko_transport_p2p_cbs_t cbs;
    void *user = nullptr;
    if (!take_cbs(as_p2p(tp), &cbs, &user))
        return PJ_EINVAL;
    if (!cbs.on_event)
        return PJ_ENOTFOUND;
    return cbs.on_event(code, data, user);
}

PJ_DEF(pj_status_t) ko_transport_p2p_post_init_bwe(pjmedia_transport *tp, void *initial_bwe,
                                                   int bitrate)
{
    ko_transport_p2p_cbs_t cbs;
    void *user = nullptr;
    if (!take_cbs(as_p2p(tp), &cbs, &user))
        return PJ_EINVAL;
    if (!cbs.on_init_bwe)
        return PJ_ENOTFOUND;
    cbs.on_init_bwe(initial_bwe, bitrate, user);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_post_one_side_init_bwe(pjmedia_transport *tp,
                                                            void *one_side_bwe, int bitrate)
{
    ko_transport_p2p_cbs_t cbs;
    void *user = nullptr;
    if (!take_cbs(as_p2p(tp), &cbs, &user))
        return PJ_EINVAL;
    if (!cbs.on_one_side_init_bwe)
        return PJ_ENOTFOUND;
    cbs.on_one_side_init_bwe(one_side_bwe, bitrate, user);
    return PJ_SUCCESS;
}

/* ------------------------------------------------ steering from the call */

PJ_DEF(pj_status_t) ko_transport_p2p_start_relay_binds(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->lock);
    ++t->steer.relay_bind_starts;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_start_initial_bwe(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->lock);
    ++t->steer.initial_bwe_starts;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_clear_state(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    {
        std::lock_guard<std::mutex> g(*t->lock);
        PJ_LOG(4, (kSender, "transport traffic: tx %llu bytes, rx %llu bytes",
                   (unsigned long long)t->tx_bytes, (unsigned long long)t->rx_bytes));
        t->relay.media_started = PJ_FALSE;
        ++t->steer.state_clears;
    }
    (void)ko_transport_p2p_unbind_relays(tp);
    (void)ko_transport_p2p_reset_elected_relay(tp);
    return ko_transport_p2p_reset_cand_pairs(tp);
}

namespace {

/* The peer-fact entry of jid, made when make is set and room is left. */
int peer_fact(transport_p2p_t *t, const char *jid, bool make)
{
    for (unsigned i = 0; i < t->peer_fact_count; ++i)
        if (std::strncmp(t->peer_facts[i].jid, jid, KO_TRANSPORT_P2P_JID_TEXT) == 0)
            return (int)i;
    if (!make || t->peer_fact_count >= KO_TRANSPORT_P2P_MAX_RELAY_DEVICES ||
        std::strlen(jid) >= KO_TRANSPORT_P2P_JID_TEXT)
        return -1;
    const unsigned i = t->peer_fact_count++;
    pj_bzero(&t->peer_facts[i], sizeof(t->peer_facts[i]));
    std::memcpy(t->peer_facts[i].jid, jid, std::strlen(jid) + 1);
    t->peer_facts[i].af = pj_AF_UNSPEC();
    return (int)i;
}

/* Runs f under the API mutex; refused by the lock order when the caller
 * holds a higher mutex. */
template <typename F> pj_status_t under_rapi(transport_p2p_t *t, F f)
{
    pj_status_t st = ko_mutex_lock(t->rapi_mutex);
    if (st != PJ_SUCCESS)
        return st;
    {
        std::lock_guard<std::mutex> g(*t->lock);
        st = f();
    }
    (void)ko_mutex_unlock(t->rapi_mutex);
    return st;
}

} // namespace

PJ_DEF(int) ko_transport_p2p_get_peer_af(pjmedia_transport *tp, const char *peer_jid)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !peer_jid)
        return pj_AF_UNSPEC();
    std::lock_guard<std::mutex> g(*t->lock);
    const int i = peer_fact(t, peer_jid, false);
    return i < 0 ? pj_AF_UNSPEC() : t->peer_facts[i].af;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_peer_af(pjmedia_transport *tp, const char *peer_jid,
                                                 int af)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !peer_jid)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->lock);
    const int i = peer_fact(t, peer_jid, true);
    if (i < 0)
        return PJ_ETOOMANY;
    t->peer_facts[i].af = af;
    return PJ_SUCCESS;
}

PJ_DEF(pj_uint32_t) ko_transport_p2p_get_first_rx_ssrc(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return 0;
    std::lock_guard<std::mutex> g(*t->lock);
    return t->first_rx_ssrc;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_first_rx_ssrc(pjmedia_transport *tp, pj_uint32_t ssrc)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->lock);
    if (!t->first_rx_ssrc)
        t->first_rx_ssrc = ssrc;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_network_medium(pjmedia_transport *tp, int medium,
                                                        int mtu)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    return under_rapi(t, [&] {
        t->steer.network_medium = medium;
        t->steer.network_mtu = mtu;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_network_medium(pjmedia_transport *tp, int *medium,
                                                        int *mtu)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !medium || !mtu)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->lock);
    *medium = t->steer.network_medium;
    *mtu = t->steer.network_mtu;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_on_stream_pause(pjmedia_transport *tp,
                                                     const char *peer_jid, int paused)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    return under_rapi(t, [&]() -> pj_status_t {
        if (!peer_jid) {
            t->steer.self_paused = paused ? PJ_TRUE : PJ_FALSE;
            return PJ_SUCCESS;
        }
        const int i = peer_fact(t, peer_jid, true);
        if (i < 0)
            return PJ_ETOOMANY;
        t->peer_facts[i].paused = paused ? PJ_TRUE : PJ_FALSE;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_bool_t) ko_transport_p2p_stream_paused(pjmedia_transport *tp, const char *peer_jid)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_FALSE;
    std::lock_guard<std::mutex> g(*t->lock);
    if (!peer_jid)
        return t->steer.self_paused;
    const int i = peer_fact(t, peer_jid, false);
    return i >= 0 && t->peer_facts[i].paused;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_tx_addr(pjmedia_transport *tp, pj_sockaddr *addr,
                                                 int *conn_type)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !addr || !conn_type)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->lock);
    *addr = t->tx_addr;
    *conn_type = t->tx_conn_type;
    return t->tx_conn_type ? PJ_SUCCESS : PJ_ENOTFOUND;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_rx_addr(pjmedia_transport *tp, pj_sockaddr *addr,
                                                 int *conn_type)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !addr || !conn_type)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->lock);
    *addr = t->rx_addr;
    *conn_type = t->rx_conn_type;
    return t->rx_conn_type ? PJ_SUCCESS : PJ_ENOTFOUND;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_media_addr(pjmedia_transport *tp, pj_bool_t tx,
                                                    const pj_sockaddr *addr, int conn_type)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || (!addr && conn_type))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->lock);
    pj_sockaddr none;
    pj_bzero(&none, sizeof(none));
    (tx ? t->tx_addr : t->rx_addr) = addr ? *addr : none;
    (tx ? t->tx_conn_type : t->rx_conn_type) = conn_type;
    return PJ_SUCCESS;
}

PJ_DEF(pj_uint64_t) ko_transport_p2p_get_tx_total_bytes(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return 0;
    std::lock_guard<std::mutex> g(*t->lock);
    return t->tx_bytes;
}

PJ_DEF(pj_uint64_t) ko_transport_p2p_get_rx_total_bytes(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return 0;
    std::lock_guard<std::mutex> g(*t->lock);
    return t->rx_bytes;
}

PJ_DEF(pj_status_t) ko_transport_p2p_count_bytes(pjmedia_transport *tp, pj_uint64_t tx,
                                                 pj_uint64_t rx)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->lock);
    t->tx_bytes += tx;
    t->rx_bytes += rx;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_steer_view(pjmedia_transport *tp,
                                                    ko_transport_p2p_steer_view_t *out)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !out)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->lock);
    *out = t->steer;
    return PJ_SUCCESS;
}

/* ------------------------------------------- the alternative network test */

namespace {

template <typename F> pj_status_t under_altnet(pjmedia_transport *tp, F f)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    pj_status_t st = ko_mutex_lock(t->altnet_mutex);
    if (st != PJ_SUCCESS)
        return st;
    st = f(t->alt);
    (void)ko_mutex_unlock(t->altnet_mutex);
    return st;
}

} // namespace

PJ_DEF(pj_status_t) ko_transport_alt_get_view(pjmedia_transport *tp, ko_transport_alt_view_t *out)
{
    if (!out)
        return PJ_EINVAL;
    return under_altnet(tp, [&](ko_transport_alt_view_t &a) {
        *out = a;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_set_available(pjmedia_transport *tp, pj_bool_t on)
{
    return under_altnet(tp, [&](ko_transport_alt_view_t &a) {
        a.available = on ? PJ_TRUE : PJ_FALSE;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_set_use_alt(pjmedia_transport *tp, pj_bool_t on)
{
    return under_altnet(tp, [&](ko_transport_alt_view_t &a) {
        a.use_alt = on ? PJ_TRUE : PJ_FALSE;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_clear_active_addr(pjmedia_transport *tp)
{
    return under_altnet(tp, [&](ko_transport_alt_view_t &a) {
        a.active = PJ_FALSE;
        ++a.active_addr_clears;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_set_test_state(pjmedia_transport *tp, int state)
{
    return under_altnet(tp, [&](ko_transport_alt_view_t &a) {
        a.test_state = state;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_start_network_test(pjmedia_transport *tp, int flag,
                                                        pj_uint64_t now_stamp)
{
    return under_altnet(tp, [&](ko_transport_alt_view_t &a) {
        a.test_state = 1;
        a.last_check_stamp = now_stamp;
        a.last_test_flag = flag;
        ++a.tests_started;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_switch_on_bind_failure(pjmedia_transport *tp)
{
    return under_altnet(tp, [&](ko_transport_alt_view_t &a) -> pj_status_t {
        if (!a.available)
            return PJ_ENOTFOUND;
        a.active = PJ_TRUE;
        ++a.bind_failure_switches;
        return PJ_SUCCESS;
    });
}

/* ------------------------------------------- what the call's events read */

PJ_DEF(pj_status_t) ko_transport_p2p_set_best_cand_pair(pjmedia_transport *tp, int index)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->lock);
    t->active_pair = index < 0 ? -1 : index;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_vorn_mcs(pjmedia_transport *tp, void **out)
{
    if (!out)
        return PJ_EINVAL;
    *out = nullptr;
    return as_p2p(tp) ? PJ_ENOTFOUND : PJ_EINVAL;
}
