/* Peer-to-peer candidate pairs and their connectivity checks: every usable
 * local candidate is paired with every remote one, pairs are ordered by
 * priority and checked with binding requests and responses signed with the
 * 16-byte peer-to-peer keys; the best pair that answered carries media.
 * Everything here runs under the transport's list mutex; messages leave
 * through the send queue, so no socket is called under it. */
#include "ko_transport_p2p_int.h"

#include <pjmedia/ko_bytebuf.h>
#include <pjmedia/transport/ko_stun_msg.h>
#include <pjmedia/ko_byte_order.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

const char *const kSender = KO_TP_SENDER;
const unsigned kMsgBuf = KO_TP_SEND_SLOT_SIZE;
const unsigned kDefaultRequestTimeoutMs = 500;
// Milliseconds that must pass after last_refl_ms before ko_p2p_port_predict_local judges the
// spread of the reflexive ports.
const unsigned kPredictAfterReflMs = 1000;
const int kWifi = 2;
const pj_size_t kMinPeerMsg = 44;

// Tests that list_mutex is held by the caller. ko_p2p_check_tick gives up its tick when this is
// false, since the pair table may only be touched under that mutex.
bool locked(transport_p2p *t)
{
    ko_mutex_t *m[] = {t->list_mutex};
    return ko_tp_assert_held(m, 1) != PJ_FALSE;
}

const char *addr_text(const pj_sockaddr *a, char *buf, int len)
{
    // Flags value 3 asks pj_sockaddr_print for the port and for brackets around an IPv6 address.
    // The text lives in the caller's buffer, so two addresses in one log line need two buffers.
    if (a->addr.sa_family == pj_AF_INET() || a->addr.sa_family == pj_AF_INET6())
        return pj_sockaddr_print(a, buf, len, 3);
    pj_ansi_snprintf(buf, len, "(none)");
    return buf;
}

/* Same family, address and port. */
bool same_addr(const pj_sockaddr *a, const pj_sockaddr *b)
{
    return a->addr.sa_family == b->addr.sa_family && pj_sockaddr_cmp(a, b) == 0;
}

// The selector is read anew for each message, because is_peer_msg can move cfg.magic_sel from 0 to
// 1 during the call and everything sent afterwards must carry the alternate magic.
int magic_selector(const transport_p2p *t)
{
    return t->cfg.magic_sel == 1 ? STUN_MAGIC_SEL_ALT : STUN_MAGIC_SEL_COOKIE;
}

pj_bool_t hmac_order(const transport_p2p *t)
{
    return t->cfg.tp.use_correct_order_for_hmac_sha1 ? PJ_TRUE : PJ_FALSE;
}

// Bytes added on the wire by the IP and UDP headers: 20 + 8 for IPv4 and 40 + 8 for IPv6. A
// 100-byte check to an IPv4 address is thus counted as 128 bytes.
unsigned overhead_of(const pj_sockaddr *dest)
{
    return dest->addr.sa_family == pj_AF_INET6() ? 48u : 28u;
}

// Counts local candidates that have an interface, as update_cand_pairs_with_remote skips the
// others; both must use the same test or the table bound would be wrong.
unsigned usable_local_count(const transport_p2p *t)
{
    unsigned n = 0;
    for (unsigned i = 0; i < t->local_cand_count; ++i)
        n += t->local_cands[i].iface != nullptr;
    return n;
}

void log_pairs(transport_p2p *t)
{
    PJ_LOG(4, (kSender, "P2P Candidate pair checklist (sorted):"));
    for (unsigned i = 0; i < t->cand_pair_count; ++i) {
        char l[PJ_INET6_ADDRSTRLEN + 10], r[PJ_INET6_ADDRSTRLEN + 10];
        const ko_tp_cand_pair_t *p = &t->cand_pairs[i];
        PJ_LOG(4, (kSender, "%d: Local: %s, Remote: %s, priority: 0x%x", (int)i,
                   addr_text(&p->lcand->addr, l, sizeof(l)),
                   addr_text(&p->rcand->addr, r, sizeof(r)), p->priority));
    }
}

// Has to run after each change to the pairs or their priorities: it sorts, moves
// best_cand_pair_idx along with its pair, and only then looks for a better pair that has answered.
void after_pairs_changed(transport_p2p *t)
{
    /* Sorting moves records: the pair in use keeps being the same pair. */
    const int best = t->best_cand_pair_idx;
    // The two candidate pointers identify the pair, because its index means nothing once the
    // records have moved. If pair 2 is in use and sorts to the front, the loop below finds the
    // pointers at 0 and sets the index to 0.
    const ko_transport_cand_t *bl = nullptr, *br = nullptr;
    if (best >= 0 && (unsigned)best < t->cand_pair_count) {
        bl = t->cand_pairs[best].lcand;
        br = t->cand_pairs[best].rcand;
    }
    ko_p2p_sort_cand_pairs(t);
    for (unsigned i = 0; bl && i < t->cand_pair_count; ++i)
        if (t->cand_pairs[i].lcand == bl && t->cand_pairs[i].rcand == br && (int)i != best)
            (void)ko_tp_set_best_cand_pair(t, (int)i);
    log_pairs(t);
    // This relies on the sorted order, since it takes the first succeeded pair as the one with the
    // highest priority.
    update_best_cand_pair(t);
    /* The worker runs the checks; a call already started needs it now. */
    if (t->started && !t->running && !t->manual_worker)
        (void)start_worker_thread(t);
}

/* Queues one datagram of a check towards dest on the pair's interface. */
pj_status_t send_msg(transport_p2p *t, const ko_transport_cand_t *lcand, const pj_uint8_t *msg,
                     pj_size_t len, const pj_sockaddr *dest)
{
    if (!lcand || !lcand->iface) {
        PJ_LOG(1, (kSender, "Error: connection is NULL during send_msg"));
        return PJ_EINVAL;
    }
    if (len > kMsgBuf) {
        PJ_LOG(1, (kSender, "Error: Invalid length for send: %d", (int)len));
        return PJ_EINVAL;
    }
    // The queue wants an interface number, which pointer subtraction gives only if lcand->iface
    // points into t->ifaces.
    const unsigned iface = (unsigned)(lcand->iface - t->ifaces);
    pj_status_t st = ko_tp_queue_send(t, iface, 0, msg, len, dest);
    if (st != PJ_SUCCESS) {
        char err[80];
        pj_str_t e = pj_strerror(st, err, sizeof(err));
        PJ_LOG(1, (kSender, "sendto error: %d (%.*s)", st, (int)e.slen, e.ptr));
        return st;
    }
    // Traffic is counted once the datagram is queued, so a refused one leaves the counters alone.
    // ioq_key_cache guards the counters and is taken here while list_mutex is held.
    const pj_uint64_t bytes = len + overhead_of(dest);
    pj_mutex_lock(t->ioq_key_cache);
    t->stats.tx_bytes += bytes;
    t->stats.p2p_neg_bytes += bytes;
    ++t->stats.p2p_neg_pkts;
    pj_mutex_unlock(t->ioq_key_cache);
    (void)ko_transport_alt_count_sent_bytes(&t->base, bytes);
    return PJ_SUCCESS;
}

/* Header, the optional time stamp and the integrity with the transmit
 * key; the length, or negative. */
pj_ssize_t build_binding_msg(transport_p2p *t, pj_uint8_t *out, pj_uint16_t type,
                             pj_uint8_t tid[STUN_TID_LEN], bool with_ts, pj_uint32_t echoed_ts,
                             pj_uint64_t rx_ms, const char *what)
{
    ko_bytebuf msg, hdr;
    if (ko_bytebuf_init(&msg, out, kMsgBuf) != PJ_SUCCESS)
        return -1;
    // This copy keeps the position of the header while msg moves on. The header is written with
    // length 0, and finish_stun_msg needs its place to fill in the real length.
    hdr = msg;
    if (write_stun_msg_hdr(&msg, type, 0, magic_selector(t), tid, PJ_FALSE) != PJ_SUCCESS)
        return -1;
    // A request passes zeros for echoed_ts and rx_ms. A response passes the request's time stamp
    // and its arrival time, from which the requester can work out the round trip.
    if (with_ts && add_stun_attr_reflexive_timestamp_at(&msg, echoed_ts, rx_ms,
                                                        ko_tp_wall_ms(t)) != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, type == STUN_MSG_P2P_BINDING_REQUEST
                                ? "Error: failed to add relexive timestamp."
                                : "Error: failed to add reflexive timestamp."));
        return -1;
    }
    // The integrity goes in last because it covers the bytes before it; an attribute appended
    // after this call would not be protected by it.
    const pj_status_t st = finish_stun_msg(&msg, &hdr, PJ_TRUE, nullptr, t->cfg.p2p_tx_key,
                                           KO_TRANSPORT_P2P_KEY_SIZE, hmac_order(t));
    if (st != PJ_SUCCESS) {
        if (type == STUN_MSG_P2P_BINDING_REQUEST)
            PJ_LOG(1, (kSender, "failed to update stun msg length and integrity for binding "
                                "request."));
        else
            PJ_LOG(1, (kSender, "failed to update stun msg length and integrity for binding "
                                "response (%d).",
                       st));
        return -1;
    }
    (void)what;
    return (pj_ssize_t)msg.pos;
}

// An attempts value of 0 or more selects the wording for an outgoing request, and -1 the general
// one that uses kind. The 12-byte transaction id is printed as three 32-bit words, and idx must be
// a valid pair.
void log_check(transport_p2p *t, const char *kind, int idx, const char *dir,
               const pj_uint8_t *tid, int attempts)
{
    const ko_tp_cand_pair_t *p = &t->cand_pairs[idx];
    char l[PJ_INET6_ADDRSTRLEN + 10], r[PJ_INET6_ADDRSTRLEN + 10];
    addr_text(&p->lcand->addr, l, sizeof(l));
    addr_text(&p->rcand->addr, r, sizeof(r));
    if (attempts >= 0)
        PJ_LOG(4, (kSender,
                   "P2P Negotiation Request for candidate pair %d: %s %s %s (tid: 0x%x%x%x, "
                   "attempt: %d)",
                   idx, l, dir, r, ko_be_get32(tid), ko_be_get32(tid + 4), ko_be_get32(tid + 8), attempts));
    else
        PJ_LOG(4, (kSender, "P2P Negotiation %s for candidate pair %d: %s %s %s (tid: 0x%x%x%x)",
                   kind, idx, l, dir, r, ko_be_get32(tid), ko_be_get32(tid + 4), ko_be_get32(tid + 8)));
}

pj_status_t send_response(transport_p2p *t, int idx, const pj_uint8_t req_tid[STUN_TID_LEN],
                          bool has_ts, pj_uint32_t ts, pj_uint64_t rx_ms)
{
    ko_tp_cand_pair_t *p = &t->cand_pairs[idx];
    if (!p->lcand->iface) {
        PJ_LOG(1, (kSender, "Error: P2P send_response failed, null connection"));
        return PJ_EUNKNOWN;
    }
    pj_uint8_t buf[kMsgBuf];
    pj_uint8_t tid[STUN_TID_LEN];
    // The response repeats the request's transaction id; without it the requester could not match
    // the answer to its own list and would drop it.
    std::memcpy(tid, req_tid, STUN_TID_LEN);
    // A time stamp can only be echoed if the request had one, so both the setting and the request
    // decide.
    const bool with_ts = t->cfg.tp.rtt_stats_enable_collection && has_ts;
    const pj_ssize_t n = build_binding_msg(t, buf, STUN_MSG_P2P_BINDING_RESPONSE, tid, with_ts,
                                           ts, rx_ms, "response");
    if (n < 0) {
        PJ_LOG(1, (kSender, "build_binding_response failed."));
        return PJ_ETOOSMALL;
    }
    // The pair was looked up by the request's source, so its remote address is where the answer
    // has to go.
    pj_status_t st = send_msg(t, p->lcand, buf, (pj_size_t)n, &p->rcand->addr);
    // Cancellation from the send path is reported as busy, so callers can tell it from a real send
    // error.
    if (st == PJ_ECANCELLED) {
        PJ_LOG(1, (kSender, "Error: P2P send_response failed, no op keys"));
        return PJ_EBUSY;
    }
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "P2P send_msg failed during send_response"));
        return st;
    }
    log_check(t, "Response", idx, "->", tid, -1);
    return PJ_SUCCESS;
}

/* Whether to try the neighbouring ports of the pair's remote candidate. */
bool predict_remote(transport_p2p *t, const ko_tp_cand_pair_t *p)
{
    // ko_p2p_check_tick asks this before each request to a waiting pair; true makes send_request
    // cover a run of ports and not just one.
    const voip_tp_params_t *o = &t->cfg.tp;
    // Guessing is held back until five requests have timed out, and it ends after the seventh. It
    // also stops once some pair is in use. With attempts at 4 or 8 only the candidate's own port
    // is tried.
    if (!o->enable_port_predicting || t->best_cand_pair_idx >= 0 || p->attempts < 5 ||
        p->attempts > 7)
        return false;
    if (o->do_port_predicting_unconditionally) {
        if (p->rcand->is_host) {
            PJ_LOG(4, (kSender, "Skip this remote cand for port predicting as it is a host cand "
                                "though do_port_predicting_unconditionally is true"));
            return false;
        }
        PJ_LOG(4, (kSender, "Start sending port predicting requests (need "
                            "do_port_predicting_unconditionally)"));
        return true;
    }
    // Differing bounds are taken to mean that the local NAT is symmetric too, and then the remote
    // ports are not guessed. With equal bounds the remote candidate's own flag decides.
    if (t->refl_port_lo == t->refl_port_hi) {
        if (p->rcand->port_predicting) {
            PJ_LOG(4, (kSender, "Start sending port predicting requests"));
            return true;
        }
        return false;
    }
    PJ_LOG(4, (kSender, "Do NOT do port predicting for remote cand as local NAT is symmetric as "
                        "well, reflexive_port_min %d, reflexive_port_max %d",
               t->refl_port_lo, t->refl_port_hi));
    return false;
}

/* Makes pair idx the one in use and reports it (event 3). */
void handle_incoming_response(transport_p2p *t, int idx)
{
    // Callers pass a pair that is in state succeeded. If peer-to-peer has been disabled, the
    // setter clears the index and neither time stamps nor the event follow.
    if (ko_tp_set_best_cand_pair(t, idx) != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "handle_incoming_response: p2p disabled"));
        return;
    }
    t->cand_pairs[idx].success_ms = ko_tp_now_ms(t);
    PJ_LOG(4, (kSender, "Highest priority successful p2p cand pair: %d, also set best_cand_ts",
               idx));
    t->best_cand_ts = ko_tp_now_ms(t);
    /* The stream estimators' reset is theirs to make; none is called
     * from under this lock. */
    (void)ko_transport_post_event(t, KO_TP_EVENT_P2P_SUCCEEDED, nullptr, 0);
}

// What ko_p2p_parse_peer_msg hands to the request and response handlers. It is complete only when
// the parser returned success.
struct PeerMsg
{
    stun_msg_hdr_t hdr;
    bool has_ts;
    // Set only if has_ts. In a response it is read as the low 32 bits of the wall time, in
    // milliseconds, at which the request left.
    pj_uint32_t ts;
    // Milliseconds the peer held the request before answering; taken off the measured round trip.
    pj_uint16_t delay;
    // Wall clock, to be comparable with ts. Timers and states use ko_tp_now_ms instead, and the
    // two must not be mixed.
    pj_uint64_t rx_ms;
};

pj_status_t ko_p2p_parse_peer_msg(transport_p2p *t, const pj_uint8_t *msg, pj_size_t len,
                                  PeerMsg *out)
{
    if (len < STUN_HDR_LEN)
        return PJ_ETOOSMALL;
    ko_bytebuf whole, attrs;
    if (ko_bytebuf_init(&whole, msg, len) != PJ_SUCCESS)
        return PJ_EINVAL;
    // attrs advances past the header as it is read, while whole stays at the start; the attribute
    // parser is given both.
    attrs = whole;
    pj_status_t st = read_stun_msg_hdr(&attrs, &out->hdr);
    if (st != PJ_SUCCESS)
        return st;
    // A local copy is passed by address, so the check cannot change cfg.magic_sel. Only
    // is_peer_msg does that in this code.
    int sel = t->cfg.magic_sel == 1 ? STUN_MAGIC_SEL_ALT : STUN_MAGIC_SEL_COOKIE;
    if (!check_stun_magic(&out->hdr, &sel)) {
        PJ_LOG(1, (kSender, "Error: Dropping incoming P2P message (magic cookie check failed)\n"));
        return PJ_EINVAL;
    }
    /* Only the receive key makes a check count: nothing of a message that
     * does not verify is looked at further. */
    if (!verify_stun_msg_integrity(msg, len, t->cfg.p2p_rx_key, KO_TRANSPORT_P2P_KEY_SIZE,
                                   hmac_order(t))) {
        PJ_LOG(1, (kSender, "Error: Dropping incoming P2P message (integrity check failed)\n"));
        return PJ_EBUG;
    }
    // The slots name the attributes wanted, and the parser marks those it found. The time stamp is
    // read from slots[1] below, so the order matters.
    stun_attr_slot_t slots[2];
    pj_bzero(slots, sizeof(slots));
    slots[0].type = STUN_ATTR_MESSAGE_INTEGRITY;
    slots[1].type = STUN_ATTR_REFLEXIVE_TIMESTAMP;
    stun_parse_ctx_t ctx;
    pj_bzero(&ctx, sizeof(ctx));
    ctx.padded = PJ_TRUE;
    std::memcpy(ctx.tid, out->hdr.tid, STUN_TID_LEN);
    st = parse_stun_attrs(&attrs, &whole, slots, 2, &ctx);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Error parsing incoming peer stun msg"));
        return st;
    }
    out->has_ts = slots[1].found &&
                  stun_attr_get_reflexive_timestamp(&slots[1], &out->ts, &out->delay) ==
                      PJ_SUCCESS;
    // With collection on, a message without a readable time stamp is refused even though its
    // integrity is right. Checks therefore succeed only if the peer sends time stamps as well.
    if (t->cfg.tp.rtt_stats_enable_collection && !out->has_ts) {
        PJ_LOG(1, (kSender, "Error: Dropping incoming P2P message (invalid e2e time info)"));
        return PJ_EBUG;
    }
    out->rx_ms = ko_tp_wall_ms(t);
    return PJ_SUCCESS;
}

pj_status_t ko_p2p_handle_request(transport_p2p *t, ko_tp_iface_t *conn, const PeerMsg *m,
                                  const pj_sockaddr *src)
{
    // A result of -2 means that no pair has this interface and source, which is how a peer behind
    // an unknown NAT mapping shows up. A result of -1 means a null connection, for which adding a
    // candidate would not help.
    int idx = ko_p2p_find_cand_pair(t, conn, src);
    if (idx < 0) {
        PJ_LOG(2, (kSender, "Error: Could not find P2P candidate pair for incoming request\n"));
        if (idx == -2) {
            char a[PJ_INET6_ADDRSTRLEN + 10];
            PJ_LOG(3, (kSender, "P2P peer reflexive address found (or an early request), addr: "
                                "%s\n",
                       addr_text(src, a, sizeof(a))));
            (void)ko_tp_add_peer_reflexive_cand(t, src);
            // The result of the add is ignored, so this second lookup decides: only a pair that
            // now exists for both conn and src lets the request go on.
            idx = ko_p2p_find_cand_pair(t, conn, src);
            if (idx < 0) {
                PJ_LOG(1, (kSender, "Error: could not lookup P2P peer-reflexive candidate after "
                                    "adding\n"));
                return PJ_ENOTFOUND;
            }
        } else {
            PJ_LOG(1, (kSender, "Error: unexpected value of P2P pair_idx: %d", idx));
            return PJ_EINVAL;
        }
    }
    log_check(t, "Request", idx, "<-", m->hdr.tid, -1);
    ko_tp_cand_pair_t *p = &t->cand_pairs[idx];
    // Set before the response is sent, so it holds even if sending fails. It is what lets
    // set_best_cand_based_on_src_addr follow this pair.
    p->verified = 1;
    pj_status_t st = send_response(t, idx, m->hdr.tid, m->has_ts, m->ts, m->rx_ms);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "Send P2P Response failed: %d", st));
        return st;
    }
    // The request shows that the path works towards us, so a check in the other direction goes
    // ahead of the waiting pairs. This also gives a failed pair another try, as the triggered loop
    // in ko_p2p_check_tick does not look at the state.
    if (p->state != KO_TP_PAIR_SUCCEEDED)
        p->triggered = 1;
    return PJ_SUCCESS;
}

pj_status_t ko_p2p_handle_response(transport_p2p *t, ko_tp_iface_t *conn, const PeerMsg *m,
                                   const pj_sockaddr *src)
{
    const int idx = ko_p2p_find_cand_pair(t, conn, src);
    // Unlike a request, a response from an unknown source adds no candidate.
    if (idx < 0) {
        PJ_LOG(2, (kSender, "Error: Could not find P2P candidate pair for incoming response: "
                            "error: %d, doing nothing\n",
                   idx));
        return PJ_ENOTFOUND;
    }
    log_check(t, "Response", idx, "<-", m->hdr.tid, -1);
    ko_tp_cand_pair_t *p = &t->cand_pairs[idx];
    // The pair remembers its latest KO_TP_PAIR_TIDS transaction ids, so a late answer to an
    // earlier try still counts until its id has been overwritten.
    if (!is_stun_tid_in_list(m->hdr.tid, p->tids, KO_TP_PAIR_TIDS)) {
        const pj_uint8_t *tid = m->hdr.tid;
        PJ_LOG(2, (kSender, "Error: Incoming P2P response for unmatched tid: 0x%x%x%x", ko_be_get32(tid),
                   ko_be_get32(tid + 4), ko_be_get32(tid + 8)));
        return PJ_ENOTFOUND;
    }
    // No earlier state is asked for: an answer that comes after the pair was given up still turns
    // it from failed to succeeded.
    p->state = KO_TP_PAIR_SUCCEEDED;
    p->verified = 1;
    p->last_resp_ms = ko_tp_now_ms(t);
    ++t->p2p_resp_ok;
    if (t->cfg.tp.rtt_stats_enable_collection && m->has_ts) {
        // Unsigned 32-bit arithmetic keeps the result right when the clock's low bits wrap. With
        // ts 0xFFFFFFF0, rx_ms ending in 0x10 and delay 5 the difference is 32 and the round trip
        // 27 ms. A delay larger than the difference gives a negative value, which becomes 0.
        pj_int32_t rtt = (pj_int32_t)((pj_uint32_t)m->rx_ms - m->ts - m->delay);
        if (rtt < 0)
            rtt = 0;
        rtt_stat_add(&t->p2p_rtt, rtt, ko_tp_now_ms(t));
        // The pair stays succeeded but is not used for now. ko_transport_p2p_update_relay_rtt asks
        // min_rtt again when relay samples arrive and can still select it.
        if (!min_rtt(t))
            return PJ_SUCCESS;
    }
    const int best = t->best_cand_pair_idx;
    // A lower index means a higher priority. With pair 3 in use, an answer on pair 1 takes over
    // while one on pair 5 does not; an answer on pair 3 itself does not post the event again.
    if (best < 0 || idx < best)
        handle_incoming_response(t, idx);
    return PJ_SUCCESS;
}

/* The pair whose remote address is src becomes the one in use. */
pj_status_t set_best_cand_based_on_src_addr(transport_p2p *t, const pj_sockaddr *src)
{
    for (unsigned i = 0; i < t->cand_pair_count; ++i) {
        ko_tp_cand_pair_t *p = &t->cand_pairs[i];
        // Only the remote address is compared, not the interface, so the verified pair highest in
        // the table wins if several share that address.
        if (!p->verified || !same_addr(&p->rcand->addr, src))
            continue;
        if (ko_tp_set_best_cand_pair(t, (int)i) != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "set_best_cand_based_on_src_addr: p2p disabled"));
            return PJ_ENOTSUP;
        }
        // As a follower this side sends no more checks while it has a pair in use, and
        // handle_p2p_duplex lets it change pairs when media comes another way.
        t->is_follower_in_p2p_duplex = 1;
        PJ_LOG(4, (kSender, "In handle_p2p_duplex, best_cand_pair_idx set to %d, and "
                            "is_follower_in_p2p_duplex is set to True",
                   (int)i));
        t->best_cand_ts = ko_tp_now_ms(t);
        (void)ko_transport_post_event(t, KO_TP_EVENT_P2P_SUCCEEDED, nullptr, 0);
        return PJ_SUCCESS;
    }
    return PJ_ENOTFOUND;
}

} // namespace

/* ----------------------------------------------------------------- pairs */

pj_uint32_t pair_priority(const ko_transport_cand_t *l, const ko_transport_cand_t *r)
{
    // The smaller priority weighs 256 times the larger, so the weaker end decides while both are
    // below 256: 3 and 5 give 3 * 256 + 5 = 773, and 4 and 4 give 1028. Swapping the arguments
    // changes nothing, so both peers rank a pair alike.
    const pj_uint32_t a = l->priority, b = r->priority;
    return (a < b ? a : b) * 256u + (a < b ? b : a);
}

// Appends without sorting, so callers must run after_pairs_changed when they are done. The pair
// keeps the two pointers, not copies; the candidates must stay where they are as long as the pair
// exists.
int add_cand_pair(transport_p2p *t, ko_transport_cand_t *l, ko_transport_cand_t *r)
{
    if (l->addr.addr.sa_family != r->addr.addr.sa_family) {
        PJ_LOG(4, (kSender, "p2p add_cand_pair: refused candidate pair due to protocol mismatch"));
        return -1;
    }
    if (t->cfg.tp.check_same_local_and_remote_candidate && same_addr(&l->addr, &r->addr)) {
        PJ_LOG(4, (kSender, "p2p add_cand_pair: identical local and remote candidates"));
        return -1;
    }
    if (t->cand_pair_count >= KO_TP_MAX_CAND_PAIRS) {
        PJ_LOG(1, (kSender, "Error: Too many P2P cand pairs in add_cand_pair."));
        return -1;
    }
    const int idx = (int)t->cand_pair_count++;
    ko_tp_cand_pair_t *p = &t->cand_pairs[idx];
    // A slot starts with no attempts, no remembered transaction ids and neither verified nor
    // triggered set.
    pj_bzero(p, sizeof(*p));
    p->lcand = l;
    p->rcand = r;
    p->priority = pair_priority(l, r);
    PJ_LOG(4, (kSender, "p2p add_cand_pair at index %d", idx));
    return idx;
}

void ko_p2p_sort_cand_pairs(transport_p2p *t)
{
    /* Insertion sort keeps equal priorities in their order of arrival and
     * moves whole records, as the table's 100 entries allow. */
    ko_tp_cand_pair_t tmp;
    // The result runs from the highest priority to the lowest: 773, 1028, 773 becomes 1028, 773,
    // 773. Indexes held from before are stale afterwards, which after_pairs_changed makes good for
    // the pair in use.
    for (unsigned i = 1; i < t->cand_pair_count; ++i) {
        unsigned j = i;
        while (j > 0 && t->cand_pairs[j - 1].priority < t->cand_pairs[j].priority) {
            tmp = t->cand_pairs[j - 1];
            t->cand_pairs[j - 1] = t->cand_pairs[j];
            t->cand_pairs[j] = tmp;
            --j;
        }
    }
}

pj_status_t update_cand_pairs_with_remote(transport_p2p *t, ko_transport_cand_t *cands,
                                          unsigned count)
{
    // The room is tested before anything is added, so a set of candidates is taken whole or not at
    // all. Pairs that add_cand_pair would refuse are counted too: with 90 pairs present, 3 local
    // by 4 remote candidates need 102 places and are turned down.
    if (usable_local_count(t) * count + t->cand_pair_count > KO_TP_MAX_CAND_PAIRS) {
        PJ_LOG(1, (kSender, "Error: Too many P2P cand pairs in update_cand_pairs_with_remote."));
        return PJ_ETOOMANY;
    }
    for (unsigned i = 0; i < t->local_cand_count; ++i) {
        if (!t->local_cands[i].iface)
            continue;
        for (unsigned k = 0; k < count; ++k)
            (void)add_cand_pair(t, &t->local_cands[i], &cands[k]);
    }
    after_pairs_changed(t);
    return PJ_SUCCESS;
}

pj_status_t update_cand_pairs_with_local(transport_p2p *t, ko_transport_cand_t *cands,
                                         unsigned count)
{
    // Here count includes candidates without an interface, although the loop skips them, so the
    // bound is on the cautious side.
    if (t->cfg.remote_cand_count * count + t->cand_pair_count > KO_TP_MAX_CAND_PAIRS) {
        PJ_LOG(1, (kSender, "Error: Too many P2P cand pairs in update_cand_pairs_with_local."));
        return PJ_ETOOMANY;
    }
    for (unsigned k = 0; k < count; ++k) {
        if (!cands[k].iface)
            continue;
        for (unsigned i = 0; i < t->cfg.remote_cand_count; ++i)
            (void)add_cand_pair(t, &cands[k], &t->cfg.remote_cands[i]);
    }
    after_pairs_changed(t);
    return PJ_SUCCESS;
}

void ko_p2p_update_remote_cand_priority(transport_p2p *t, const ko_transport_cand_t *rcand)
{
    bool changed = false;
    for (unsigned i = 0; i < t->cand_pair_count; ++i) {
        ko_tp_cand_pair_t *p = &t->cand_pairs[i];
        // Candidates are matched by pointer, so the caller must pass the stored candidate itself
        // and must have changed its priority already.
        if (p->rcand != rcand)
            continue;
        const pj_uint32_t now = pair_priority(p->lcand, p->rcand);
        PJ_LOG(4, (kSender, "Updated priority of P2P cand pair %d, %d -> %d", (int)i,
                   (int)p->priority, (int)now));
        p->priority = now;
        changed = true;
    }
    // No pair uses this candidate, so the order still holds and the sort and the worker start can
    // be left out.
    if (!changed)
        return;
    after_pairs_changed(t);
}

void update_best_cand_pair(transport_p2p *t)
{
    // Needs a sorted table, where the first succeeded pair is also the best. If none has
    // succeeded, best_cand_pair_idx is left as it is.
    int first = -1;
    for (unsigned i = 0; i < t->cand_pair_count && first < 0; ++i)
        if (t->cand_pairs[i].state == KO_TP_PAIR_SUCCEEDED)
            first = (int)i;
    const int before = t->best_cand_pair_idx;
    if (first >= 0) {
        if (ko_tp_set_best_cand_pair(t, first) != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "update_best_cand_pair: p2p disabled"));
        } else {
            // last_tx_dest is copied under its mutex, and the comparison is then made on the copy.
            pj_mutex_lock(t->ioq_key_cache);
            const pj_sockaddr last = t->last_tx_dest;
            pj_mutex_unlock(t->ioq_key_cache);
            // If data already went to this remote address and a time is set, the path has not
            // changed. Clearing first keeps the old best_cand_ts.
            if (t->best_cand_ts && same_addr(&t->cand_pairs[first].rcand->addr, &last))
                first = -1;
        }
        if (first >= 0 && t->best_cand_pair_idx == first) {
            PJ_LOG(4, (kSender, "p2p set best_cand_ts"));
            t->best_cand_ts = ko_tp_now_ms(t);
        }
    }
    PJ_LOG(4, (kSender, "Highest priority p2p cand pair idx: %d (after sort)",
               (int)t->best_cand_pair_idx));
    /* A changed path would reset the stream estimators: they are reset by
     * their owners in this build. */
    (void)before;
}

/* ---------------------------------------------------------------- checks */

void ko_p2p_port_predict_local(transport_p2p *t)
{
    // A zero last_refl_ms means that no reflexive address is waiting to be judged.
    if (!t->cfg.tp.enable_port_predicting || !t->last_refl_ms)
        return;
    const pj_uint64_t elapsed = ko_tp_now_ms(t) - t->last_refl_ms;
    if (elapsed < kPredictAfterReflMs)
        return;
    PJ_LOG(4, (kSender, "port predicting: elapsed_msec %d", (int)elapsed));
    // Ports 40000 to 40003 give a spread of 3, which qualifies if port_predicting_range is at
    // least 3. A spread of 0 means the port did not move, so there is nothing to predict; a wider
    // one would take too many guesses.
    const int spread = (int)t->refl_port_hi - (int)t->refl_port_lo;
    if (spread > 0 && spread <= t->cfg.tp.port_predicting_range) {
        for (unsigned i = 0; i < t->local_cand_count; ++i) {
            ko_transport_cand_t *c = &t->local_cands[i];
            /* Candidates are the same by IP; the port may have moved up. */
            pj_sockaddr ip_only = c->addr;
            pj_sockaddr_set_port(&ip_only, pj_sockaddr_get_port(&t->first_refl_addr));
            if (c->is_host || !same_addr(&ip_only, &t->first_refl_addr))
                continue;
            // The flag goes out with the candidate in the event below. On a remote candidate the
            // same flag is what makes predict_remote try neighbouring ports.
            c->port_predicting = 1;
            char a[PJ_INET6_ADDRSTRLEN + 10];
            PJ_LOG(4, (kSender, "PORT PREDICTING: do port predicting for cand %s",
                       addr_text(&c->addr, a, sizeof(a))));
            (void)ko_transport_post_event(t, KO_TP_EVENT_REFLEXIVE_CAND, c, sizeof(*c));
            break;
        }
    }
    // Cleared whether or not a candidate matched, so the judgement is made once for each time
    // last_refl_ms is set.
    t->last_refl_ms = 0;
}

pj_status_t send_request(transport_p2p *t, int idx, pj_bool_t port_predicting)
{
    if (idx < 0 || (unsigned)idx >= t->cand_pair_count)
        return PJ_EINVAL;
    ko_tp_cand_pair_t *p = &t->cand_pairs[idx];
    if (!p->lcand->iface) {
        PJ_LOG(1, (kSender, "Error: P2P send_request failed, null connection"));
        return PJ_EUNKNOWN;
    }
    pj_uint8_t tid[STUN_TID_LEN];
    next_stun_tid(t->p2p_tid, tid);
    // Stored before anything is sent, so that an answer finds its id. The index goes round, and
    // each new request overwrites the oldest id.
    std::memcpy(p->tids[p->tid_next], tid, STUN_TID_LEN);
    p->tid_next = (p->tid_next + 1) % KO_TP_PAIR_TIDS;
    pj_uint8_t buf[kMsgBuf];
    const pj_ssize_t n =
        build_binding_msg(t, buf, STUN_MSG_P2P_BINDING_REQUEST, tid,
                          t->cfg.tp.rtt_stats_enable_collection != 0, 0, 0, "request");
    if (n < 0) {
        PJ_LOG(1, (kSender, "build_binding_request failed."));
        return PJ_ETOOSMALL;
    }
    const pj_uint16_t port = pj_sockaddr_get_port(&p->rcand->addr);
    // A negative range counts as 0, which leaves just the candidate's own port.
    const unsigned extra =
        port_predicting ? (unsigned)(t->cfg.tp.port_predicting_range > 0
                                         ? t->cfg.tp.port_predicting_range
                                         : 0)
                        : 0u;
    pj_sockaddr dest = p->rcand->addr;
    // The same message with the same transaction id goes to each port, so one remembered id covers
    // them all. The sum is unsigned and stops at 65535: port 65534 with a range of 5 tries 65534
    // and 65535 and does not wrap to 0.
    for (unsigned k = 0; k <= extra && (unsigned)port + k <= 65535u; ++k) {
        pj_sockaddr_set_port(&dest, (pj_uint16_t)(port + k));
        pj_status_t st = send_msg(t, p->lcand, buf, (pj_size_t)n, &dest);
        if (st == PJ_ECANCELLED) {
            PJ_LOG(1, (kSender, "Error: P2P send_request failed, no op keys"));
            return PJ_EBUSY;
        }
        // An error ends the run of ports here, although the datagrams for the earlier ports are
        // already queued.
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "Error: P2P send_msg failed during send_request, status %d", st));
            return st;
        }
        log_check(t, "Request", idx, "->", tid, (int)p->attempts);
    }
    return PJ_SUCCESS;
}

// One step of the checks, to be called repeatedly with list_mutex held. At most one pair is sent
// to per call, triggered pairs before waiting ones, and then requests without an answer are timed
// out.
void ko_p2p_check_tick(transport_p2p *t)
{
    if (!locked(t))
        return;
    if (!t->cfg.p2p_enabled || !t->p2p_runtime_enabled || !t->started || t->self_paused ||
        t->peer_paused)
        return;
    // A follower that has a pair in use leaves the choice of path to the peer, so it sends no
    // checks of its own.
    if (t->cfg.tp.enable_p2p_duplex && t->is_follower_in_p2p_duplex &&
        t->best_cand_pair_idx >= 0)
        return;
    if (!t->cand_pair_count)
        return;
    ko_p2p_port_predict_local(t);
    const pj_uint64_t now = ko_tp_now_ms(t);

    bool sent = false;
    // The table is sorted, so the triggered pair with the highest priority goes first. If its
    // request fails, the flag stays set for the next tick and the loop moves on to the next
    // triggered pair.
    for (unsigned i = 0; i < t->cand_pair_count && !sent; ++i) {
        ko_tp_cand_pair_t *p = &t->cand_pairs[i];
        if (!p->triggered)
            continue;
        pj_status_t st = send_request(t, (int)i, PJ_FALSE);
        p->last_req_ms = now;
        p->state = KO_TP_PAIR_IN_PROGRESS;
        if (st == PJ_SUCCESS) {
            p->triggered = 0;
            sent = true;
        } else {
            PJ_LOG(2, (kSender, "send_request for P2P cand_pair %d failed", (int)i));
        }
    }
    // Reached with sent still false only if no triggered request went out, which keeps the pace at
    // one pair for each tick.
    for (unsigned i = 0; i < t->cand_pair_count && !sent; ++i) {
        ko_tp_cand_pair_t *p = &t->cand_pairs[i];
        if (p->state != KO_TP_PAIR_WAITING)
            continue;
        const bool predict = predict_remote(t, p);
        pj_status_t st = send_request(t, (int)i, predict ? PJ_TRUE : PJ_FALSE);
        // Set even when sending failed: the pair then waits for its timeout and uses up an
        // attempt, so a broken interface is not retried on each tick.
        p->last_req_ms = now;
        p->state = KO_TP_PAIR_IN_PROGRESS;
        if (st == PJ_SUCCESS)
            sent = true;
        else
            PJ_LOG(2, (kSender, "send_request for P2P cand_pair %d failed", (int)i));
    }

    unsigned timeout = t->cfg.re.p2p_request_timeout;
    // Wi-Fi uses the default of 500 ms even if another timeout is configured; elsewhere the
    // default stands in only for 0.
    if (!timeout || t->net_medium == kWifi)
        timeout = kDefaultRequestTimeoutMs;
    for (unsigned i = 0; i < t->cand_pair_count; ++i) {
        ko_tp_cand_pair_t *p = &t->cand_pairs[i];
        // A pair sent to in this same tick has an age of 0 and is left alone.
        if (p->state != KO_TP_PAIR_IN_PROGRESS || now - p->last_req_ms < timeout)
            continue;
        ++p->attempts;
        p->last_req_ms = now;
        // Back to waiting, so a later tick sends again. Once attempts reaches
        // KO_TP_PAIR_MAX_ATTEMPTS the pair fails instead, and the waiting loop no longer picks it.
        p->state = KO_TP_PAIR_WAITING;
        if (p->attempts >= KO_TP_PAIR_MAX_ATTEMPTS) {
            p->state = KO_TP_PAIR_FAILED;
            PJ_LOG(2, (kSender, "Candidate pair %d failed", (int)i));
        }
    }
}

/* ------------------------------------------------------ incoming checks */

pj_bool_t is_peer_msg(transport_p2p *t, const void *data, pj_size_t len)
{
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(data);
    // The first byte of a STUN message has its top two bits clear, so it is below 64, while an RTP
    // packet starts at 128 or above. The length test also makes it possible to read the magic at
    // bytes 4 to 7.
    if (!p || len < kMinPeerMsg || p[0] >= 64)
        return PJ_FALSE;
    const pj_uint32_t magic = ko_be_get32(p + 4);
    if (magic == STUN_MAGIC_ALT) {
        // The peer uses the alternate magic, so this side changes over as well. It has to happen
        // before ko_p2p_parse_peer_msg, which checks the message against the selected magic.
        if (t->cfg.magic_sel == 0) {
            PJ_LOG(4, (kSender, "stun_sig: Changing over to stun signature magic in is_peer_msg"));
            t->cfg.magic_sel = 1;
        }
        return PJ_TRUE;
    }
    return magic == STUN_MAGIC_COOKIE ? PJ_TRUE : PJ_FALSE;
}

pj_status_t ko_p2p_on_peer_msg(transport_p2p *t, ko_tp_iface_t *conn, const pj_uint8_t *msg,
                               pj_size_t len, const pj_sockaddr *src)
{
    if (!t->cfg.p2p_enabled || !t->p2p_runtime_enabled)
        return PJ_EIGNORED;
    // A callee takes part in checks only once the call has started; earlier messages are ignored,
    // and the peer's later tries are what can succeed.
    if (t->cfg.callee && !t->started) {
        PJ_LOG(1, (kSender, "Error: received P2P message on callee side before call is accepted"));
        return PJ_EIGNORED;
    }
    PeerMsg m;
    pj_bzero(&m, sizeof(m));
    pj_status_t st = ko_p2p_parse_peer_msg(t, msg, len, &m);
    if (st != PJ_SUCCESS)
        return st;
    if (m.hdr.type == STUN_MSG_P2P_BINDING_REQUEST)
        return ko_p2p_handle_request(t, conn, &m, src);
    if (m.hdr.type == STUN_MSG_P2P_BINDING_RESPONSE)
        return ko_p2p_handle_response(t, conn, &m, src);
    PJ_LOG(1, (kSender, "Error: Received an unknown P2P message type: %d", m.hdr.type));
    return PJ_EINVAL;
}

// The interface counts as well as the source, since one remote address reached over two interfaces
// makes two pairs. Returns -1 for a null connection and -2 for no match, and ko_p2p_handle_request
// treats the two differently.
int ko_p2p_find_cand_pair(transport_p2p *t, const ko_tp_iface_t *conn, const pj_sockaddr *src)
{
    if (!conn) {
        PJ_LOG(1, (kSender, "Error: connection is NULL"));
        return -1;
    }
    for (unsigned i = 0; i < t->cand_pair_count; ++i) {
        const ko_tp_cand_pair_t *p = &t->cand_pairs[i];
        if (p->lcand->iface == conn && same_addr(&p->rcand->addr, src))
            return (int)i;
    }
    return -2;
}

pj_status_t handle_p2p_duplex(transport_p2p *t, ko_tp_iface_t *conn, const pj_sockaddr *src,
                              int idx)
{
    if (!t->cfg.tp.enable_p2p_duplex)
        return PJ_SUCCESS;
    const int best = t->best_cand_pair_idx;
    // A side that chose its own pair keeps it. A follower moves only when media came over another
    // pair: with pair 0 in use, idx 2 leads on to the selection below and idx 0 does not. With no
    // pair in use, either side goes on.
    if (best >= 0 && (!t->is_follower_in_p2p_duplex || idx == best))
        return PJ_SUCCESS;
    char a[PJ_INET6_ADDRSTRLEN + 10];
    PJ_LOG(4, (kSender, "In handle_p2p_duplex, conn %p, src addr %s, pair idx %d, "
                        "best_cand_pair_idx %d",
               (void *)conn, addr_text(src, a, sizeof(a)), idx, best));
    /* Only pairs a verified check came over are followed; a source without
     * one never becomes a pair from media alone (the receive path drops
     * such media before it gets here). */
    return set_best_cand_based_on_src_addr(t, src);
}

pj_bool_t min_rtt(transport_p2p *t)
{
    pj_bool_t use = PJ_FALSE;
    const voip_tp_params_t *o = &t->cfg.tp;
    // Without an answered check there is nothing to use, and a pair already in use is kept
    // whatever the times say. Otherwise enough relay samples are needed first. With a relay mean
    // of 40 and a threshold of 20, a peer-to-peer mean of 55 is accepted and one of 70 refused, if
    // switching is enabled; without it, either is accepted.
    if (!t->p2p_resp_ok)
        use = PJ_FALSE;
    else if (t->best_cand_pair_idx >= 0)
        use = PJ_TRUE;
    else if (t->relay_rtt.count >= o->rtt_stats_sample_size)
        use = !(o->rtt_stats_enable_switch &&
                t->relay_rtt.mean + (float)o->rtt_stats_switch_threshold < t->p2p_rtt.mean);
    PJ_LOG(4, (kSender, "min_rtt(p2p:%d, relay:%d), relay_rtt_size %d, use_p2p %d.",
               (int)t->p2p_rtt.mean, (int)t->relay_rtt.mean, (int)t->relay_rtt.count, (int)use));
    return use;
}

pj_status_t ko_tp_set_best_cand_pair(transport_p2p *t, int idx)
{
    // rc_mutex is taken inside list_mutex, and that order must be kept. Any negative idx is stored
    // as -1, but the upper end is not checked, so callers must pass an index within the table.
    ko_mutex_lock(t->rc_mutex);
    pj_status_t st = PJ_SUCCESS;
    if (t->p2p_runtime_enabled && t->cfg.p2p_enabled) {
        t->best_cand_pair_idx = idx < 0 ? -1 : idx;
    } else {
        // Disabled peer-to-peer clears the choice whatever idx was asked for, so callers must look
        // at the status before they stamp times or post the event.
        t->best_cand_pair_idx = -1;
        st = PJ_ENOTSUP;
    }
    ko_mutex_unlock(t->rc_mutex);
    return st;
}

// Drops the pair in use and makes the pairs prove themselves again. The caller must hold
// list_mutex.
void ko_p2p_reset_locked(transport_p2p *t)
{
    // A nonzero retry mode turns the checks off and notes the time; with mode 0 they stay on, and
    // the pairs put back to waiting below are tried by the coming ticks.
    if (t->p2p_runtime_enabled && t->cfg.re.p2p_retry_mode != 0) {
        t->p2p_runtime_enabled = 0;
        t->p2p_off_ms = ko_tp_now_ms(t);
        t->network_changed = 0;
    }
    ko_mutex_lock(t->rc_mutex);
    t->best_cand_pair_idx = -1;
    ko_mutex_unlock(t->rc_mutex);
    t->is_follower_in_p2p_duplex = 0;
    t->last_p2p_rx_ms = 0;
    for (unsigned i = 0; i < t->cand_pair_count; ++i) {
        ko_tp_cand_pair_t *p = &t->cand_pairs[i];
        // An old answer no longer counts after a reset, so succeeded pairs must be checked again.
        // Failed pairs stay failed, and attempts is not cleared.
        if (p->state == KO_TP_PAIR_IN_PROGRESS || p->state == KO_TP_PAIR_SUCCEEDED)
            p->state = KO_TP_PAIR_WAITING;
    }
    ko_tp_reset_stream_bwes(t);
}

void ko_p2p_reset(transport_p2p *t)
{
    ko_mutex_lock(t->list_mutex);
    ko_p2p_reset_locked(t);
    // list_mutex is released before rapi_mutex is taken, so this function does not hold both and
    // sets no order between them.
    ko_mutex_unlock(t->list_mutex);
    ko_mutex_lock(t->rapi_mutex);
    ko_tp_rebind_stale_relays(t, PJ_TRUE);
    ko_mutex_unlock(t->rapi_mutex);
}

PJ_DEF(pj_status_t) ko_transport_p2p_update_relay_rtt(pjmedia_transport *tp,
                                                      pj_uint32_t rtcp_count, pj_uint32_t rtt_us)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    if (!t->cfg.tp.rtt_stats_enable_collection || !rtcp_count)
        return PJ_EIGNORED;
    ko_mutex_lock(t->list_mutex);
    // Once the sample size is reached the relay mean stays fixed and further reports are ignored.
    if (t->relay_rtt.count >= t->cfg.tp.rtt_stats_sample_size) {
        ko_mutex_unlock(t->list_mutex);
        return PJ_EIGNORED;
    }
    // Microseconds become whole milliseconds, rounded down: 1999 gives 1.
    rtt_stat_add(&t->relay_rtt, (pj_int32_t)(rtt_us / 1000u), ko_tp_now_ms(t));
    // This sample may be the one that lets min_rtt decide, so a pair that answered earlier but was
    // held back by ko_p2p_handle_response is picked up here. The first succeeded pair has the
    // highest priority, hence the break.
    if (min_rtt(t)) {
        for (unsigned i = 0; i < t->cand_pair_count; ++i) {
            if (t->cand_pairs[i].state == KO_TP_PAIR_SUCCEEDED) {
                handle_incoming_response(t, (int)i);
                break;
            }
        }
    }
    ko_mutex_unlock(t->list_mutex);
    return PJ_SUCCESS;
}
