/* The relay/peer-to-peer transport's estimator slots, peer media, and what
 * signaling installs in it. */
#include "ko_transport_p2p_int.h"

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/ip_helper.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

const char *const kSender = KO_TP_SENDER;

}  // namespace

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
    // Matches fe80::/10: the first byte must be fe and the top two bits of the second must be 10.
    // fe80 and febf therefore match, while fec0 does not, since c0 & c0 is c0.
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool is_any_addr(const pj_sockaddr *a)
{
    static const pj_uint8_t zero[16] = {};
    if (a->addr.sa_family == pj_AF_INET())
        return a->ipv4.sin_addr.s_addr == 0;
    return std::memcmp(&a->ipv6.sin6_addr, zero, 16) == 0;
}

/* The host's usable addresses of one family, at most max. */
pj_status_t enum_host_addrs(int af, pj_sockaddr *out, unsigned max, unsigned *count)
{
    // The interface list is capped before filtering, so loopback and unspecified addresses that
    // are skipped below still use up room in this array.
    pj_sockaddr ifs[KO_TRANSPORT_P2P_MAX_CANDS];
    unsigned n = PJ_ARRAY_SIZE(ifs);
    *count = 0;
    // n goes in as the capacity of ifs and comes back as the number of entries filled. A failure
    // here is returned at once with a count of zero, without trying the loopback fallback.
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
    // PJ_ENOTFOUND is reached when max is 0 or when the loopback address could not be built, so
    // success means that out holds at least one address.
    return *count ? PJ_SUCCESS : PJ_ENOTFOUND;
}

/* The relay's address of one protocol and family, or false when it has
 * none of that family. */
bool relay_sockaddr(const ko_call_relay_addr_t *ra, int af, pj_sockaddr *out)
{
    // The four bytes are copied into an integer rather than read through a cast pointer, which
    // avoids alignment trouble and leaves their order as the relay entry has it.
    if (af == pj_AF_INET()) {
        pj_uint32_t v4;
        std::memcpy(&v4, ra->ipv4, sizeof(v4));
        return sockaddr_from_ipv4(out, v4, ra->ipv4_port) == 1;
    }
    return sockaddr_from_ipv6(out, ra->ipv6, ra->ipv6_port) == 1;
}


/* Keeps a peer's latencies as its current set. false when every set is
 * taken by other peers. */
bool apply_latency_set(transport_p2p *t, const ko_tp_latency_set_t *set)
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



}  // namespace

/* ---------------------------------------------------------------- relays */

namespace {

/* Refusals of relay information, before anything changes. */
pj_status_t check_relay_info(const ko_call_relay_list_t *relays, unsigned device_count,
                             const char (*device_jids)[KO_TRANSPORT_P2P_JID_TEXT],
                             const ko_call_relay_token_t *tokens, unsigned token_count,
                             unsigned relay_key_len)
{
    // These bounds protect the fixed arrays that install_relay_info and the relay view fill by
    // index without checking again. No peers at all is accepted, but at least one relay and one
    // token are required.
    if (device_count > KO_TP_MAX_PEERS || relays->count == 0 ||
        relays->count > KO_TP_MAX_RELAYS || token_count == 0 ||
        token_count > KO_CALL_MSG_MAX_TOKENS) {
        PJ_LOG(2, (kSender, "relay info refused: %u peers, %u relays, %u tokens", device_count,
                   (unsigned)relays->count, token_count));
        return PJ_EINVAL;
    }
    for (unsigned i = 0; i < device_count; ++i) {
        // strnlen reaching the full field size means the id has no terminator inside its field,
        // and later string comparisons would run past it.
        if (!device_jids[i][0] ||
            strnlen(device_jids[i], KO_TRANSPORT_P2P_JID_TEXT) >= KO_TRANSPORT_P2P_JID_TEXT) {
            PJ_LOG(2, (kSender, "relay info refused: peer %u has no device id", i));
            return PJ_EINVAL;
        }
    }
    for (unsigned i = 0; i < relays->count; ++i) {
        // token_id is used directly as an index into tokens during installation. With 3 tokens the
        // valid ids are 0 to 2, so a relay naming token 3 makes the whole information refused.
        if (relays->relays[i].token_id >= token_count) {
            PJ_LOG(2, (kSender, "relay info refused: relay %u names token %u of %u", i,
                       (unsigned)relays->relays[i].token_id, token_count));
            return PJ_EINVAL;
        }
    }
    /* Tokens and keys longer than their fields are refused, never cut:
     * a cut token would be sent to the relay as if it were whole. */
    for (unsigned i = 0; i < token_count; ++i) {
        if (tokens[i].length > KO_TP_TOKEN_MAX) {
            PJ_LOG(2, (kSender, "relay info refused: token %u is %u bytes", i,
                       (unsigned)tokens[i].length));
            return PJ_EINVAL;
        }
    }
    if (relay_key_len > KO_TP_KEY_MAX) {
        PJ_LOG(2, (kSender, "relay info refused: relay key of %u bytes", relay_key_len));
        return PJ_EINVAL;
    }
    return PJ_SUCCESS;
}

/* One protocol's two slots of a relay, in the relay family's order. */
void fill_relay_slots(int relay_af, const ko_call_relay_addr_t *ra, ko_tp_addr_slot_t *slots)
{
    const int first = relay_af;
    const int second = ko_transport_other_af(relay_af);
    slots[0].set = relay_sockaddr(ra, first, &slots[0].addr) ? 1 : 0;
    slots[1].set = slots[0].set && relay_sockaddr(ra, second, &slots[1].addr) ? 1 : 0;
}

/* Installs the relays and peers into the transport's configuration;
 * under lock-all. 70020 when the information is older than what is
 * installed in a group call. */
pj_status_t install_relay_info(transport_p2p *t, const ko_call_relay_list_t *relays,
                               unsigned device_count,
                               const char (*device_jids)[KO_TRANSPORT_P2P_JID_TEXT],
                               const pj_uint16_t *device_pids,
                               const pj_uint32_t (*device_ssrcs)[KO_TRANSPORT_P2P_DEVICE_SSRCS],
                               const ko_call_relay_token_t *tokens, pj_int32_t transaction_id,
                               const pj_uint8_t *relay_key, unsigned relay_key_len,
                               pj_uint32_t attribute_padding)
{
    transport_p2p_config *c = &t->cfg;
    pj_bool_t advanced = PJ_FALSE;
    pj_bool_t left_pair = PJ_FALSE;     /* a direct pair was in use */
    // Decides between a newer, a repeated and a stale transaction. With 5 installed, 6 advances, 4
    // is ignored, and 5 is accepted again only if the relay address family has changed. While the
    // installed id is zero or below, an id that is not greater skips both branches and is
    // installed without counting as an advance.
    if (transaction_id > c->relay_tid) {
        const pj_int32_t old = c->relay_tid;
        c->relay_tid = transaction_id;
        advanced = PJ_TRUE;
        next_stun_tid(c->cur_tid, c->prev_tid);
        // Crossing from an id of zero or below to a positive one happens once, as relay_tid never
        // goes down here. Peer-to-peer is turned off in both the configuration and the runtime
        // flag, and the chosen candidate pair is dropped. Whether there was such a pair is noted
        // first, because the estimators are reset at the end only in that case.
        if (old <= 0 && transaction_id > 0) {
            PJ_LOG(4, (kSender, "switching relay info to group call mode"));
            c->re.p2p_retry_mode = 1;
            c->p2p_enabled = 0;
            t->p2p_runtime_enabled = 0;
            left_pair = t->best_cand_pair_idx >= 0 ? PJ_TRUE : PJ_FALSE;
            t->best_cand_pair_idx = -1;
        }
    } else if (c->relay_tid > 0) {
        // The installed family is taken from the first relay's first UDP or TCP slot in the table.
        // If there is none, it falls back to the current relay_af, so the comparison below finds
        // no change and the repeat is ignored.
        const int old_af = c->relay_count && c->relays[0].slots[0].set
                               ? c->relays[0].slots[0].addr.addr.sa_family
                               : t->relay_af;
        if (transaction_id != c->relay_tid || old_af == t->relay_af) {
            PJ_LOG(2, (kSender, "not setting relay info transaction_id %d <= %d", transaction_id,
                       c->relay_tid));
            return PJ_EIGNORED;
        }
        PJ_LOG(3, (kSender, "setting relay info transaction_id %d because af changed %d -> %d",
                   transaction_id, old_af, t->relay_af));
    }

    unsigned filled = 0;
    pj_bool_t internal = PJ_FALSE;
    for (unsigned i = 0; i < relays->count; ++i) {
        // Relay entries are rewritten in place, and the connection with the same index is pointed
        // at its entry, so conns[i] and relays[i] describe the same relay.
        relay_info_t *r = &c->relays[i];
        t->conns[i].relay = r;
        r->mark = 0;
        r->latency_sent = 0;
        // Our own latency results are forgotten for each protocol on any installation, even a
        // repeat of the same transaction, because the address in this entry may now be a different
        // one.
        for (int p = 0; p < KO_TP_PROTOCOLS; ++p) {
            r->own_lat[p].state = KO_TP_LAT_NONE;
            r->own_lat[p].priority = KO_TP_PRIORITY_UNKNOWN;
        }
        // Peers' latencies belong to a transaction, so they are dropped only when the id has
        // advanced. A reinstallation after a family change keeps them.
        if (advanced)
            pj_bzero(r->peer_lat, sizeof(r->peer_lat));
        const ko_call_relay_entry_t *e = &relays->relays[i];
        r->id = e->relay_id;
        // The slots are cleared first because fill_relay_slots writes an address only when the
        // relay has one of that family, and an old address would otherwise remain in an unset
        // slot.
        pj_bzero(r->slots, sizeof(r->slots));
        fill_relay_slots(t->relay_af, &e->addr[0], &r->slots[KO_TP_SLOT_UDP_FIRST]);
        fill_relay_slots(t->relay_af, &e->addr[1], &r->slots[KO_TP_SLOT_TCP_FIRST]);
        // Both the index and the length were checked by check_relay_info before the lock was
        // taken. Clearing the field first keeps the tail of a longer, earlier token from staying
        // behind a shorter one.
        const ko_call_relay_token_t *tok = &tokens[e->token_id];
        pj_bzero(r->token, sizeof(r->token));
        std::memcpy(r->token, tok->bytes, tok->length);
        r->token_len = tok->length;
        pj_bzero(r->key, sizeof(r->key));
        if (relay_key_len)
            std::memcpy(r->key, relay_key, relay_key_len);
        r->key_len = relay_key_len;
        r->padded = attribute_padding ? 1 : 0;
        filled = i + 1;
        // Looking at the first slot of each protocol is sufficient, since the second is never set
        // without it. A relay reachable over just one of UDP and TCP is kept.
        if (!r->slots[KO_TP_SLOT_UDP_FIRST].set && !r->slots[KO_TP_SLOT_TCP_FIRST].set) {
            PJ_LOG(2, (kSender, "relay %u has no usable address, the list ends there", i));
            break;
        }
        if (tok->length == 0) {
            PJ_LOG(2, (kSender, "relay %u has an empty token, the list ends there", i));
            break;
        }
        if (!r->external)
            internal = PJ_TRUE;
    }
    c->relay_count = filled;
    // Reached with internal false when every relay that passed both tests above is external, or
    // when none passed.
    if (!internal) {
        PJ_LOG(4, (kSender, "No internal relay provided, allow to use external relay"));
        c->allow_external = 1;
    }
    pj_bzero(c->relay_key, sizeof(c->relay_key));
    if (relay_key_len)
        std::memcpy(c->relay_key, relay_key, relay_key_len);
    c->relay_key_len = relay_key_len;
    c->padded = attribute_padding ? 1 : 0;

    // The new peer table is built apart from the old one, because the loop below still searches
    // the old entries. Writing straight into c->peers could overwrite a peer that a later device
    // needs to inherit from.
    peer_info_t fresh[KO_TP_MAX_PEERS];
    pj_bzero(fresh, sizeof(fresh));
    for (unsigned i = 0; i < device_count; ++i) {
        peer_info_t *p = &fresh[i];
        std::memcpy(p->device_id, device_jids[i], strnlen(device_jids[i], 79));
        p->pid = device_pids[i];
        /* Three 12-byte stream entries, each beginning with an SSRC: the
         * audio one and the two video ones. */
        static const unsigned kSsrcAt[3] = {0, 3, 6};
        // Copies one four-byte SSRC to the start of each stream entry: k = 1 takes
        // device_ssrcs[i][3] and writes it at offset 12, k = 2 takes element 6 and writes it at
        // offset 24. The rest of each entry stays zero.
        for (unsigned k = 0; k < 3; ++k)
            std::memcpy(&p->streams[k * 12], &device_ssrcs[i][kSsrcAt[k]], 4);
        // Zero is a valid relay index, so the cleared structure alone would not say that no relay
        // has been chosen.
        p->best_rx_relay = -1;
        p->net_medium = 3;
        // Peers are matched by device id, not by position, so one that moves from index 2 to index
        // 0 keeps its paused flag, family and network medium. A peer not seen before keeps the
        // defaults set above.
        for (unsigned j = 0; j < c->peer_count; ++j) {
            if (std::strcmp(c->peers[j].device_id, p->device_id) == 0) {
                p->paused = c->peers[j].paused;
                p->af = c->peers[j].af;
                p->net_medium = c->peers[j].net_medium;
            }
        }
        PJ_LOG(4, (kSender, "Peer id: %s, paused=%d", p->device_id, p->paused));
    }
    // The full array is copied, not just device_count entries, which also clears the places of
    // peers that have left.
    std::memcpy(c->peers, fresh, sizeof(fresh));
    c->peer_count = device_count;

    // Latencies held back for this transaction can be applied only now, with the relay and peer
    // tables in place. They are matched against the stash's own transaction id, so a stash for
    // another transaction is left alone.
    if (transaction_id == c->stash_tid)
        (void)ko_tp_apply_stashed_latencies(t);
    // These indices refer to the relay table that was just replaced. They are set to -1 so that an
    // estimate is not credited to whichever relay now has the same index.
    t->init_bwe->relay_rtt_ms = -1;
    t->init_bwe->relay_idx = -1;
    t->one_side_bwe->relay_idx = -1;
    /* The round trips compared direct and relayed paths of the old
     * relays. */
    for (rtt_stat_t *r : {&t->p2p_rtt, &t->relay_rtt}) {
        // The log file and its start time are carried across the clearing, so the open handle is
        // not lost and later samples stay on the same time base.
        FILE *const keep = r->log_file;
        const pj_uint64_t start = r->log_start_ms;
        pj_bzero(r, sizeof(*r));
        r->log_file = keep;
        r->log_start_ms = start;
    }
    /* Media left the direct path for a relay: what the estimators
     * measured does not hold there. */
    if (left_pair)
        ko_tp_reset_stream_bwes(t);
    return PJ_SUCCESS;
}

} // namespace

// Works in three steps: the arguments are checked without a lock, the transport's tables are
// replaced under lock-all, and the relay view is updated under ctl_lock. A refusal or stale
// transaction returns before the third step, so the view describes the last information that was
// installed.
PJ_DEF(pj_status_t) ko_transport_p2p_set_relay_info(
    pjmedia_transport *tp, const ko_call_relay_list_t *relays, unsigned device_count,
    const char (*device_jids)[KO_TRANSPORT_P2P_JID_TEXT], const pj_uint16_t *device_pids,
    const pj_uint32_t (*device_ssrcs)[KO_TRANSPORT_P2P_DEVICE_SSRCS],
    const ko_call_relay_token_t *tokens, unsigned token_count, pj_int32_t transaction_id,
    const pj_uint8_t *relay_key, unsigned relay_key_len, pj_uint32_t attribute_padding)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !relays || (device_count && (!device_jids || !device_pids || !device_ssrcs)) ||
        (token_count && !tokens) || (relay_key_len && !relay_key))
        return PJ_EINVAL;
    PJ_LOG(4, (kSender,
               "setting relay info, num_relays: %d, num_peers: %d, num_tokens: %d,"
               "transaction_id: %d, relay_key_len: %d",
               (int)relays->count, (int)device_count, (int)token_count, transaction_id,
               (int)relay_key_len));
    pj_status_t st =
        check_relay_info(relays, device_count, device_jids, tokens, token_count, relay_key_len);
    if (st != PJ_SUCCESS)
        return st;
    ko_transport_lock_all(t);
    st = install_relay_info(t, relays, device_count, device_jids, device_pids, device_ssrcs,
                            tokens, transaction_id, relay_key, relay_key_len, attribute_padding);
    ko_transport_unlock_all(t);
    if (st != PJ_SUCCESS)
        return st;

    // Lock-all has been released by now, so this function never holds it together with ctl_lock.
    // Keep it that way to avoid adding a lock order between them.
    std::lock_guard<std::mutex> guard(*t->ctl_lock);
    // The view is updated field by field rather than cleared as a whole, because it also carries
    // relay_request, which another call sets. It records the relays as signaled, even those after
    // the point where installation ended the list.
    ko_transport_p2p_relay_view_t *r = &t->relay_view;
    std::memset(&r->relays, 0, sizeof(r->relays));
    for (unsigned i = 0; i < relays->count; ++i)
        r->relays.relays[i] = relays->relays[i];
    r->relays.count = relays->count;
    std::memset(r->device_jids, 0, sizeof(r->device_jids));
    std::memset(r->device_pids, 0, sizeof(r->device_pids));
    std::memset(r->device_ssrcs, 0, sizeof(r->device_ssrcs));
    for (unsigned i = 0; i < device_count; ++i) {
        (void)copy_text(r->device_jids[i], sizeof(r->device_jids[i]), device_jids[i]);
        r->device_pids[i] = device_pids[i];
        std::memcpy(r->device_ssrcs[i], device_ssrcs[i], sizeof(r->device_ssrcs[i]));
    }
    r->device_count = device_count;
    std::memset(r->tokens, 0, sizeof(r->tokens));
    for (unsigned i = 0; i < token_count; ++i) {
        std::memcpy(r->tokens[i].bytes, tokens[i].bytes, tokens[i].length);
        r->tokens[i].length = tokens[i].length;
    }
    r->token_count = token_count;
    r->transaction_id = transaction_id;
    std::memset(r->relay_key, 0, sizeof(r->relay_key));
    if (relay_key_len)
        std::memcpy(r->relay_key, relay_key, relay_key_len);
    r->relay_key_len = relay_key_len;
    r->attribute_padding = attribute_padding;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_relay_request(pjmedia_transport *tp, pj_bool_t on)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->ctl_lock);
    t->relay_view.relay_request = on ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_remote_relay_latencies(
    pjmedia_transport *tp, const char *peer_jid, pj_int32_t transaction_id,
    const ko_transport_relay_latency_t *entries, unsigned count)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !peer_jid || (!entries && count))
        return PJ_EINVAL;
    // Bounds the copies into set.entries and records below.
    if (count > KO_TRANSPORT_P2P_MAX_LATENCIES)
        return PJ_EBUG;
    // The report is built in two forms: records for the transport's own tables and set for the
    // copy that callers can read back. Both are prepared on the stack before anything shared is
    // touched.
    ko_tp_latency_set_t set;
    std::memset(&set, 0, sizeof(set));
    if (!copy_text(set.peer, sizeof(set.peer), peer_jid))
        return PJ_EINVAL;
    set.count = count;
    ko_tp_latency_record_t records[KO_TP_MAX_LATENCY_RECORDS];
    pj_bzero(records, sizeof(records));
    for (unsigned i = 0; i < count; ++i) {
        set.entries[i] = entries[i];
        records[i].addr = entries[i].addr;
        records[i].latency = entries[i].latency;
        records[i].priority = entries[i].priority;
    }
    // The transport decides first; if it refuses the report, the readable copy stays as it was. A
    // full table for that copy is only logged, since the transport has already taken the
    // latencies.
    pj_status_t st = set_remote_relay_latencies(t, set.peer, transaction_id, records, count);
    if (st != PJ_SUCCESS)
        return st;
    std::lock_guard<std::mutex> guard(*t->ctl_lock);
    if (!apply_latency_set(t, &set))
        PJ_LOG(2, (kSender, "relay latencies of %s not kept: no room for the peer", set.peer));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_remote_relay_latencies(
    pjmedia_transport *tp, const char *peer_jid, ko_transport_relay_latency_t *out,
    unsigned max, unsigned *count)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !peer_jid || !count || (!out && max))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->ctl_lock);
    *count = 0;
    // A peer without a stored set is not an error: the result is success with a count of zero. If
    // the peer has 8 entries and max is 5, the first 5 are copied and the count is 5, so the count
    // never exceeds what was written.
    for (unsigned i = 0; i < t->latency_set_count; ++i) {
        const ko_tp_latency_set_t *s = &t->latencies[i];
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
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return 0;
    // The stash is part of cfg, which is read here under rapi_mutex rather than the ctl_lock that
    // guards the readable copies.
    ko_mutex_lock(t->rapi_mutex);
    const unsigned n = t->cfg.stash_count;
    ko_mutex_unlock(t->rapi_mutex);
    return n;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_relay_view(pjmedia_transport *tp,
                                                    ko_transport_p2p_relay_view_t *out)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !out)
        return PJ_EINVAL;
    // The live election state is copied out under rapi_mutex, which is released before ctl_lock is
    // taken, so the two are never nested. The stored view is then copied and the live values laid
    // over it.
    ko_mutex_lock(t->rapi_mutex);
    const int elected = t->cfg.elected_relay;
    const pj_sockaddr dest = t->media_dest;
    const pj_int32_t latency = t->cfg.elected_latency;
    const pj_bool_t started = t->media_started ? PJ_TRUE : PJ_FALSE;
    ko_mutex_unlock(t->rapi_mutex);
    std::lock_guard<std::mutex> guard(*t->ctl_lock);
    *out = t->relay_view;
    out->relay_elected = elected >= 0 ? PJ_TRUE : PJ_FALSE;
    // A negative index means that no relay is elected; index 0 is a real election. Callers should
    // look at relay_elected before using the elected address and latency.
    if (elected >= 0) {
        out->elected.addr = dest;
        out->elected.latency = (pj_uint32_t)latency;
    }
    out->media_started = started;
    return PJ_SUCCESS;
}

/* --------------------------------------------------------------- options */

PJ_DEF(pj_status_t) ko_transport_p2p_get_options(pjmedia_transport *tp,
                                                 ko_transport_p2p_opts_view_t *out)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !out)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->ctl_lock);
    *out = t->opts;
    return PJ_SUCCESS;
}

/* ------------------------------------------------------ address helpers */

PJ_DEF(int) ko_transport_other_af(int af)
{
    // Anything that is not IPv4 maps to IPv4, so an unset or unknown family also gives a usable
    // one.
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

/* ------------------------------------------------- events towards the call */

PJ_DEF(pj_status_t) ko_transport_p2p_set_callbacks(pjmedia_transport *tp,
                                                   const ko_transport_p2p_cbs_t *cbs,
                                                   void *user_data)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    /* Under the event queue's lock: the worker copies them there. */
    pj_mutex_lock(t->cbq_mutex);
    // The table is copied, so the caller's structure need not outlive the call. Passing none
    // clears the callbacks and drops user_data too, leaving no pointer to the call behind.
    if (cbs)
        t->cbs = *cbs;
    else
        pj_bzero(&t->cbs, sizeof(t->cbs));
    t->cb_user = cbs ? user_data : nullptr;
    pj_mutex_unlock(t->cbq_mutex);
    return PJ_SUCCESS;
}

namespace {

/* The callbacks and their user data, copied under the lock so none is
 * held while the call runs. */
bool take_cbs(transport_p2p *t, ko_transport_p2p_cbs_t *cbs, void **user)
{
    if (!t)
        return false;
    ko_tp_take_cbs(t, cbs, user);
    return true;
}

} // namespace

// Runs the handler on the calling thread and hands back its status, unlike
// ko_transport_p2p_queue_event, which passes the event to the transport's queue. No handler gives
// PJ_ENOTFOUND.
PJ_DEF(pj_status_t) ko_transport_p2p_post_event(pjmedia_transport *tp, int code,
                                                const void *data)
{
    ko_transport_p2p_cbs_t cbs;
    void *user = nullptr;
    if (!take_cbs(ko_tp_from(tp), &cbs, &user))
        return PJ_EINVAL;
    if (!cbs.on_event)
        return PJ_ENOTFOUND;
    return cbs.on_event(code, data, user);
}

PJ_DEF(pj_status_t) ko_transport_p2p_queue_event(pjmedia_transport *tp, int code,
                                                 const void *data, unsigned len)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    return ko_transport_post_event(t, code, data, len);
}

// The estimate pointer is handed straight to the handler on the calling thread, and success means
// only that a handler was called, as it returns no status.
PJ_DEF(pj_status_t) ko_transport_p2p_post_init_bwe(pjmedia_transport *tp, void *initial_bwe,
                                                   int bitrate)
{
    ko_transport_p2p_cbs_t cbs;
    void *user = nullptr;
    if (!take_cbs(ko_tp_from(tp), &cbs, &user))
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
    if (!take_cbs(ko_tp_from(tp), &cbs, &user))
        return PJ_EINVAL;
    if (!cbs.on_one_side_init_bwe)
        return PJ_ENOTFOUND;
    cbs.on_one_side_init_bwe(one_side_bwe, bitrate, user);
    return PJ_SUCCESS;
}

/* ------------------------------------------------ steering from the call */

PJ_DEF(pj_status_t) ko_transport_p2p_clear_state(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    {
        // The inner block ends the lock before the reset calls below. ctl_lock is a plain mutex
        // that its owner cannot take twice, so a reset that needs it would otherwise hang.
        std::lock_guard<std::mutex> g(*t->ctl_lock);
        PJ_LOG(4, (kSender, "transport traffic: tx %llu bytes, rx %llu bytes",
                   (unsigned long long)t->stats.tx_bytes, (unsigned long long)t->stats.rx_bytes));
        t->relay_view.media_started = PJ_FALSE;
        ++t->steer.state_clears;
    }
    (void)ko_transport_p2p_unbind_relays(tp);
    (void)ko_transport_p2p_reset_elected_relay(tp);
    // Only this last status reaches the caller; the results of unbinding the relays and resetting
    // the election are discarded so that all three steps run.
    return ko_transport_p2p_reset_cand_pairs(tp);
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_steer_view(pjmedia_transport *tp,
                                                    ko_transport_p2p_steer_view_t *out)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !out)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(*t->ctl_lock);
    *out = t->steer;
    return PJ_SUCCESS;
}

