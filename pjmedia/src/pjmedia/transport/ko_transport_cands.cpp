/* The transport's candidates: the host candidate of the media socket,
 * reflexive ones the relays report (with the port-predicting widening for
 * NATs that move ports), the remote ones signaling hands over, and the
 * pair in use. Candidate lists and pairs are kept under the list mutex. */
#include "ko_transport_p2p_int.h"

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/transport/ko_transport_active_sock.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/addr_resolv.h>
#include <pj/os.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstring>

namespace {

const char *const kSender = KO_TP_SENDER;
// A host IP lookup that takes longer than this many milliseconds is logged at level 1; it still
// counts as a success.
const pj_uint64_t kSlowHostIpMs = 500;

// The family is tested first because pj_sockaddr_print handles just the two IP families; a zeroed
// or unknown address prints as "(none)". Flag value 3 adds the port and puts brackets around IPv6,
// which is why callers size the buffer as PJ_INET6_ADDRSTRLEN + 10.
const char *addr_text(const pj_sockaddr *a, char *buf, int len)
{
    if (a->addr.sa_family == pj_AF_INET() || a->addr.sa_family == pj_AF_INET6())
        return pj_sockaddr_print(a, buf, len, 3);
    pj_ansi_snprintf(buf, len, "(none)");
    return buf;
}

/* Same family and IP; the port is not looked at. */
bool same_ip(const pj_sockaddr *a, const pj_sockaddr *b)
{
    if (a->addr.sa_family != b->addr.sa_family)
        return false;
    if (a->addr.sa_family == pj_AF_INET())
        return a->ipv4.sin_addr.s_addr == b->ipv4.sin_addr.s_addr;
    if (a->addr.sa_family == pj_AF_INET6())
        return std::memcmp(&a->ipv6.sin6_addr, &b->ipv6.sin6_addr, 16) == 0;
    // Two addresses of an unknown family don't match, even when both are all zero. So a
    // first_refl_addr that is still zeroed matches no candidate.
    return false;
}

bool same_addr(const pj_sockaddr *a, const pj_sockaddr *b)
{
    // same_ip goes first: once it holds, both addresses have an IP family, which
    // pj_sockaddr_get_port requires.
    return same_ip(a, b) && pj_sockaddr_get_port(a) == pj_sockaddr_get_port(b);
}

bool usable_addr(const pj_sockaddr *a)
{
    const int af = a->addr.sa_family;
    // A candidate from signaling can carry any family value, so this is settled before the address
    // and port are read as IPv4 or IPv6.
    if (af != pj_AF_INET() && af != pj_AF_INET6())
        return false;
    return pj_sockaddr_has_addr(a) && pj_sockaddr_get_port(a) != 0;
}

void log_cand(const ko_transport_cand_t *c)
{
    char a[PJ_INET6_ADDRSTRLEN + 10];
    PJ_LOG(4, (kSender, "candidate: addr=%s pri=%d is_host=%d pred=%d conn=%lu",
               addr_text(&c->addr, a, sizeof(a)), (int)c->priority, (int)c->is_host,
               (int)c->port_predicting, (unsigned long)(pj_size_t)c->iface));
}

bool shared_v4(const pj_sockaddr *a)
{
    if (a->addr.sa_family != pj_AF_INET())
        return false;
    const pj_uint8_t *b = reinterpret_cast<const pj_uint8_t *>(&a->ipv4.sin_addr);
    return b[0] == 100 && (b[1] & 0xC0) == 64;
}

} // namespace

/* ------------------------------------------------------- local candidates */

int ko_tp_add_local_cand(transport_p2p *t, const pj_sockaddr *addr, ko_tp_iface_t *iface,
                         ko_transport_cand_t *ev)
{
    // A null iface marks a reflexive address reported by a relay, a non-null one a host address.
    // The result is 1 when a candidate was added, 0 when its IP was already listed and -1 when the
    // list is full. The caller holds the list mutex.
    const bool host = iface != nullptr;
    const pj_uint16_t port = pj_sockaddr_get_port(addr);
    if (!host) {
        // Both bounds at zero mean that no reflexive address was seen yet. The first one fixes the
        // IP that later reports are compared with.
        if (!t->refl_port_lo && !t->refl_port_hi) {
            t->first_refl_addr = *addr;
            t->refl_port_lo = t->refl_port_hi = port;
        }
        // Just ports seen on that first IP widen the range. Reports of 40000, 40003 and 39998
        // leave 39998 to 40003; a report from another public IP says nothing about how this NAT
        // hands out ports.
        if (same_ip(addr, &t->first_refl_addr)) {
            if (port < t->refl_port_lo)
                t->refl_port_lo = port;
            if (port > t->refl_port_hi)
                t->refl_port_hi = port;
            PJ_LOG(4, (kSender, "current reflexive_port_min %u, reflexive_port_max %u",
                       t->refl_port_lo, t->refl_port_hi));
        }
    }
    // The list holds one candidate per IP, whatever the port. A reflexive address equal to the
    // host IP therefore adds no second entry.
    for (unsigned i = 0; i < t->local_cand_count; ++i) {
        ko_transport_cand_t *c = &t->local_cands[i];
        if (!same_ip(&c->addr, addr))
            continue;
        const pj_uint16_t have = pj_sockaddr_get_port(&c->addr);
        // With port predicting on, a candidate at the reflexive IP can move to a higher port, but
        // not to a lower one. With a range of 10, a candidate at 40000 moves to 40006, while a
        // report of 40050 leaves it where it is.
        if (t->cfg.tp.enable_port_predicting && same_ip(addr, &t->first_refl_addr) &&
            port > have) {
            if ((int)(port - have) <= t->cfg.tp.port_predicting_range) {
                PJ_LOG(3, (kSender, "PORT PREDICTING: Update cand port to a larger port number "
                                    "from %d to %d",
                           have, port));
                pj_sockaddr_set_port(&c->addr, port);
            } else {
                PJ_LOG(3, (kSender, "PORT PREDICTING: Do NOT update cand port to a larger port "
                                    "number from %d to %d, as they depart too much from each "
                                    "other (gap > %d)",
                           have, port, t->cfg.tp.port_predicting_range));
            }
        }
        // Callers see 0 for a known IP even if its port was just raised. In that case ev is not
        // written and the pairs are not touched.
        return 0;
    }
    if (t->local_cand_count >= KO_TRANSPORT_P2P_MAX_CANDS) {
        PJ_LOG(1, (kSender, "Error: Too many candidates: %d, not adding",
                   (int)t->local_cand_count));
        return -1;
    }
    ko_transport_cand_t *c = &t->local_cands[t->local_cand_count];
    pj_bzero(c, sizeof(*c));
    c->addr = *addr;
    c->is_host = host ? 1 : 0;
    c->iface = iface;
    // The generation weighs more than the type, so a newer candidate outranks those of earlier
    // generations. Generation 0 gives host 2 and reflexive 1; generation 1 gives host 4 and
    // reflexive 3.
    c->priority = 2 * t->local_cand_generation + (host ? 2u : 1u);
    ++t->local_cand_count;
    char a[PJ_INET6_ADDRSTRLEN + 10];
    PJ_LOG(3, (kSender, "Local candidate addr: %s, prio: %d", addr_text(addr, a, sizeof(a)),
               (int)c->priority));
    PJ_LOG(4, (kSender, "Local candidate count: %d", (int)t->local_cand_count));
    // Pairs are built from host candidates, which have an interface to send through. A reflexive
    // one is listed for the other side to use.
    if (host)
        (void)update_cand_pairs_with_local(t, c, 1);
    if (ev)
        *ev = *c;
    return 1;
}

pj_status_t get_local_candidates(transport_p2p *t)
{
    const pj_uint64_t t0 = ko_tp_now_ms(t);
    pj_sockaddr host;
    pj_bzero(&host, sizeof(host));
    // The lookup can block on name resolution, so it runs before the list mutex is taken.
    pj_status_t st = pj_gethostip(t->relay_af, &host);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Error getting default host IP"));
        return st;
    }
    if (ko_tp_now_ms(t) - t0 > kSlowHostIpMs)
        PJ_LOG(1, (kSender, "pj_gethostip took %dms", (int)(ko_tp_now_ms(t) - t0)));
    ko_mutex_lock(t->list_mutex);
    // Makes a repeated call harmless: once a local candidate exists, the call succeeds without
    // creating a socket. The mutex is released again because the socket setup below runs without
    // it.
    const unsigned have = t->local_cand_count;
    ko_mutex_unlock(t->list_mutex);
    if (have) {
        PJ_LOG(3, (kSender, "get_local_candidates: do nothing, socket already created."));
        return PJ_SUCCESS;
    }
    /* The alternate network's test state is that module's to reset. */
    const bool tcp_only = !(t->cfg.tp.transport_protocol_policy & VOIP_TP_POLICY_UDP) &&
                          (t->cfg.tp.transport_protocol_policy & VOIP_TP_POLICY_TCP);
    // TCP is taken when the policy allows TCP and not UDP. With both allowed, or neither, the
    // transport starts on UDP.
    const int proto = tcp_only ? 1 : 0;
    // Must come before the bound address is read, since ifaces[0].sock[proto] is the socket this
    // step sets up.
    if ((st = ko_tp_set_protocol(t, proto)) != PJ_SUCCESS)
        return st;
    PJ_LOG(4, (kSender, "Create %s asock and set transport protocol succeeded",
               ko_tp_proto_name(proto)));
    pj_sockaddr bound;
    if ((st = ko_transport_get_sock_bound_addr(t->ifaces[0].sock[proto], &bound)) !=
        PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Local candidate allocation failed"));
        return st;
    }
    // The list mutex is taken before the relay mutex. Code that needs both has to keep this order,
    // or two threads can block each other.
    ko_mutex_lock(t->list_mutex);
    ko_mutex_lock(t->rapi_mutex);
    t->ifaces[0].addr = bound;
    t->num_conns = 1;
    // From here on the family follows the socket really bound, which may differ from the one the
    // host IP was asked for.
    t->relay_af = bound.addr.sa_family;
    // Compares IPs alone, as the host lookup yields no port that could be matched with the bound
    // one.
    t->iface0_is_default = same_ip(&bound, &host) ? 1 : 0;
    ko_mutex_unlock(t->rapi_mutex);
    // Pairs are dropped before the host candidate is added, because adding it builds pairs with
    // the remote candidates already known.
    t->cand_pair_count = 0;
    if (!pj_memcmp(t->p2p_tid, "\0\0\0\0\0\0\0\0\0\0\0\0", STUN_TID_LEN))
        init_stun_tid(t->p2p_tid);
    const int added = ko_tp_add_local_cand(t, &bound, &t->ifaces[0], nullptr);
    ko_mutex_unlock(t->list_mutex);
    PJ_LOG(4, (kSender, "get_local_candidates took %dms", (int)(ko_tp_now_ms(t) - t0)));
    // Zero also counts as success: the IP was already listed. Just a full list, reported as -1,
    // becomes an error.
    return added >= 0 ? PJ_SUCCESS : PJ_ETOOMANY;
}

ko_transport_cand_t *ko_tp_add_peer_reflexive_cand(transport_p2p *t, const pj_sockaddr *addr)
{
    transport_p2p_config *c = &t->cfg;
    // Matches IP and port, unlike the local list, so one remote IP can appear here with several
    // ports. A known address is returned as it stands and keeps its priority.
    for (unsigned i = 0; i < c->remote_cand_count; ++i)
        if (same_addr(&c->remote_cands[i].addr, addr))
            return &c->remote_cands[i];
    if (c->remote_cand_count >= KO_TRANSPORT_P2P_MAX_CANDS) {
        PJ_LOG(1, (kSender, "Error: Too many candidates: %d, ignore", (int)c->remote_cand_count));
        return nullptr;
    }
    ko_transport_cand_t *r = &c->remote_cands[c->remote_cand_count++];
    pj_bzero(r, sizeof(*r));
    r->addr = *addr;
    r->priority = KO_TP_CAND_PEER_REFLEXIVE;
    (void)update_cand_pairs_with_remote(t, r, 1);
    // Points into the configuration's own array, so the caller uses it under the list mutex and
    // does not free it. Null is returned when the array is full.
    return r;
}

/* ------------------------------------------------------------ public rows */

PJ_DEF(pj_status_t) ko_transport_p2p_gather_local_candidates(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    // Takes the list mutex itself, so it is called here without holding it.
    pj_status_t st = get_local_candidates(t);
    if (st != PJ_SUCCESS)
        PJ_LOG(1, (kSender, "Local candidate allocation failed"));
    return st;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_local_candidates(pjmedia_transport *tp,
                                                          ko_transport_cand_t *out, unsigned max,
                                                          unsigned *count)
{
    transport_p2p *t = ko_tp_from(tp);
    // A null out is accepted together with max 0; count is then set to 0, not to the number of
    // candidates available.
    if (!t || !count || (!out && max)) {
        PJ_LOG(1, (kSender, "Error: null transport"));
        return PJ_EINVAL;
    }
    ko_mutex_lock(t->list_mutex);
    // Computed in int, so that the comparison with the configured range is a signed one. Ports
    // 39998 to 40003 give a spread of 5.
    const int spread = (int)t->refl_port_hi - (int)t->refl_port_lo;
    // Predicting makes sense when the NAT's ports stay close together. A range that has grown too
    // wide gets no new marks, and refl_port_hi at 0 means no reflexive port was seen.
    if (t->cfg.tp.enable_port_predicting && t->refl_port_hi &&
        spread <= t->cfg.tp.port_predicting_range) {
        for (unsigned i = 0; i < t->local_cand_count; ++i) {
            ko_transport_cand_t *c = &t->local_cands[i];
            if (!same_ip(&c->addr, &t->first_refl_addr))
                continue;
            // The mark is stored in the list and not just in the copy, so it stays on for later
            // calls. It is set at this late point because the port range grows with each relay
            // report.
            c->port_predicting = 1;
            char a[PJ_INET6_ADDRSTRLEN + 10];
            PJ_LOG(3, (kSender, "PORT PREDICTING: enable port predicting for cand %s",
                       addr_text(&c->addr, a, sizeof(a))));
        }
    }
    // More candidates than max are cut off silently; count tells how many were copied.
    const unsigned n = t->local_cand_count < max ? t->local_cand_count : max;
    for (unsigned i = 0; i < n; ++i)
        out[i] = t->local_cands[i];
    *count = n;
    ko_mutex_unlock(t->list_mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_remote_candidates(pjmedia_transport *tp,
                                                           ko_transport_cand_t *out,
                                                           unsigned max, unsigned *count)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !count || (!out && max))
        return PJ_EINVAL;
    ko_mutex_lock(t->list_mutex);
    const unsigned n = t->cfg.remote_cand_count < max ? t->cfg.remote_cand_count : max;
    for (unsigned i = 0; i < n; ++i)
        out[i] = t->cfg.remote_cands[i];
    *count = n;
    ko_mutex_unlock(t->list_mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_add_remote_candidates(pjmedia_transport *tp,
                                                           const ko_transport_cand_t *cands,
                                                           int count)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !cands) {
        PJ_LOG(1, (kSender, "Error: null transport"));
        return PJ_EINVAL;
    }
    if (count <= 0) {
        PJ_LOG(1, (kSender, "Error: Invalid candidate count: %d", count));
        return PJ_EINVAL;
    }
    // The whole batch is checked before anything is stored, so one bad address leaves the remote
    // list unchanged.
    for (int i = 0; i < count; ++i) {
        if (!usable_addr(&cands[i].addr)) {
            PJ_LOG(1, (kSender, "Error: Invalid candidate count: %d", count));
            return PJ_EINVAL;
        }
    }
    transport_p2p_config *c = &t->cfg;
    ko_mutex_lock(t->list_mutex);
    // Counts the full batch, including entries that would turn out to be duplicates. This
    // guarantees that the append further down stays inside the array.
    if (c->remote_cand_count + (unsigned)count > KO_TRANSPORT_P2P_MAX_CANDS) {
        ko_mutex_unlock(t->list_mutex);
        PJ_LOG(1, (kSender, "Error: Too many candidates: %d, ignore",
                   (int)(c->remote_cand_count + (unsigned)count)));
        return PJ_ETOOMANY;
    }
    const pj_bool_t predicting = t->cfg.tp.enable_port_predicting ? PJ_TRUE : PJ_FALSE;
    for (int i = 0; i < count; ++i) {
        const ko_transport_cand_t *n = &cands[i];
        ko_transport_cand_t *match = nullptr;
        // The search also covers entries appended earlier in this batch. With predicting on, the
        // IP alone decides, because the NAT may have moved the port since the last message; two
        // ports on one IP then fold into one candidate.
        for (unsigned j = 0; j < c->remote_cand_count && !match; ++j) {
            ko_transport_cand_t *o = &c->remote_cands[j];
            if (same_addr(&o->addr, &n->addr) || (predicting && same_ip(&o->addr, &n->addr)))
                match = o;
        }
        if (match) {
            bool updated = match->priority != n->priority;
            match->priority = n->priority;
            if (predicting) {
                // The mark can be switched on by a later message but is not switched off by one
                // that lacks it.
                if (n->port_predicting && !match->port_predicting) {
                    match->port_predicting = 1;
                    PJ_LOG(4, (kSender, "Update remote candidate with port predicting:"));
                    log_cand(match);
                    updated = true;
                }
                // The latest port replaces the stored one in either direction. Without predicting
                // this can't differ, since the match then required equal ports.
                if (pj_sockaddr_get_port(&match->addr) != pj_sockaddr_get_port(&n->addr)) {
                    pj_sockaddr_set_port(&match->addr, pj_sockaddr_get_port(&n->addr));
                    updated = true;
                }
            }
            // Existing pairs were built from the old values, so a changed priority, port or mark
            // is passed on to them. An unchanged candidate is skipped.
            if (updated)
                ko_p2p_update_remote_cand_priority(t, match);
            else
                PJ_LOG(2, (kSender, "Skipping duplicate remote candidate"));
            continue;
        }
        ko_transport_cand_t *r = &c->remote_cands[c->remote_cand_count++];
        *r = *n;
        /* A remote candidate has no local interface here. */
        r->iface = nullptr;
        (void)update_cand_pairs_with_remote(t, r, 1);
        PJ_LOG(4, (kSender, "add new remote candidate:"));
        log_cand(r);
    }
    PJ_LOG(4, (kSender, "Remote candidate count now: %d", (int)c->remote_cand_count));
    ko_mutex_unlock(t->list_mutex);
    return PJ_SUCCESS;
}

PJ_DEF(void) ko_transport_candidate_to_msg_addr(int af, const ko_transport_cand_t *cand,
                                                ko_call_endpoint_addr_t *out)
{
    if (!out)
        return;
    // Cleared up front, so a null candidate or a family other than af leaves an all-zero address
    // and port for the caller to recognise.
    std::memset(out, 0, sizeof(*out));
    if (!cand)
        return;
    const pj_sockaddr *a = &cand->addr;
    if (af == pj_AF_INET() && a->addr.sa_family == pj_AF_INET()) {
        std::memcpy(out->ipv4, &a->ipv4.sin_addr, sizeof(out->ipv4));
        // The port is copied as stored in the socket address, in network byte order, without
        // conversion.
        out->port = a->ipv4.sin_port;
    } else if (af == pj_AF_INET6() && a->addr.sa_family == pj_AF_INET6()) {
        std::memcpy(out->ipv6, &a->ipv6.sin6_addr, sizeof(out->ipv6));
        out->port = a->ipv6.sin6_port;
    }
}

PJ_DEF(const ko_transport_cand_t *) ko_transport_find_public_addr(
    const ko_transport_cand_t *cands, unsigned count, const ko_transport_cand_t *fallback)
{
    if (!cands || !count)
        return fallback;
    // The loop doesn't stop at the first hit, so the last public address in the list wins.
    const ko_transport_cand_t *found = nullptr;
    for (unsigned i = 0; i < count; ++i) {
        const pj_sockaddr *a = &cands[i].addr;
        if (!is_private_address(a) && !is_link_local_address(a) && !shared_v4(a))
            found = &cands[i];
    }
    if (found)
        return found;
    // Without a public address the fallback is used, and without a fallback the last candidate.
    // The result points into the caller's data and lives as long as that does.
    return fallback ? fallback : &cands[count - 1];
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_best_cand_pair(pjmedia_transport *tp, int index)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    return ko_tp_set_best_cand_pair(t, index);
}

PJ_DEF(pj_bool_t) ko_transport_p2p_has_best_cand_pair(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    // A negative index means that no pair is chosen. A null transport also reads as false.
    return t && t->best_cand_pair_idx >= 0 ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_status_t) ko_transport_p2p_reset_cand_pairs(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    ko_mutex_lock(t->list_mutex);
    // Expects the list mutex to be held already, so it is taken around the call.
    ko_p2p_reset_locked(t);
    ko_mutex_unlock(t->list_mutex);
    return PJ_SUCCESS;
}
