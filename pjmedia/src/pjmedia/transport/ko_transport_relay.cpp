/* Relay allocation, binding and pinging: bind rounds in bursts with
 * retries, deallocation, pings of the relays in use, the replies, the
 * kRelayBindsFailed check, relay liveness and resets, and the UDP/TCP
 * choice. */
#include "ko_transport_p2p_int.h"

#include <pjmedia/transport/ko_transport_active_sock.h>

#include <pj/addr_resolv.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

const char *const kSender = KO_TP_SENDER;

/* IP and UDP header bytes counted with every datagram. */
unsigned header_bytes(const pj_sockaddr *dest)
{
    // An IPv6 header is 40 bytes and an IPv4 header 20, each plus 8 for UDP, so a 100-byte message
    // to an IPv4 relay is counted as 128. The same figure is used when the datagram travels over
    // TCP.
    return dest->addr.sa_family == pj_AF_INET6() ? 48u : 28u;
}

const char *addr_text(const pj_sockaddr *a, char *buf, int size)
{
    // Flags 3 ask for the port and for square brackets around an IPv6 address, which is why
    // callers size the buffer as PJ_INET6_ADDRSTRLEN + 10.
    return pj_sockaddr_print(a, buf, size, 3);
}

// Reads a 16-bit field in network byte order, whatever the host order or alignment: bytes 01 03
// give 0x0103. The caller makes sure two bytes are there.
pj_uint16_t rd16(const pj_uint8_t *p) { return (pj_uint16_t)((p[0] << 8) | p[1]); }

// The times are unsigned, so a stamp later than now would wrap to a huge age. It counts as age 0
// instead, which every timeout here reads as "not yet".
pj_uint64_t elapsed(pj_uint64_t now, pj_uint64_t then) { return now >= then ? now - then : 0; }

/* v truncated toward zero, held to the 32-bit range. */
pj_int32_t saturate_i32(double v)
{
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined in C++. In range, -2.7 becomes -2.
    if (v >= (double)INT32_MAX)
        return INT32_MAX;
    if (v <= (double)INT32_MIN)
        return INT32_MIN;
    return (pj_int32_t)v;
}

// Any proto other than 1 selects the UDP slot. The result points into the relay record, so it
// follows later changes to that record. Null means the relay has no address for the protocol, and
// callers then skip the relay.
const pj_sockaddr *first_slot(const relay_info_t *r, int proto)
{
    const ko_tp_addr_slot_t *s = &r->slots[proto == 1 ? KO_TP_SLOT_TCP_FIRST : KO_TP_SLOT_UDP_FIRST];
    return s->set ? &s->addr : nullptr;
}

// Wipes the records of both protocols: bound flags, retry counts, request times, pending
// subscription and the ring of sent ids. With retries and last_req_ms at 0, the next unforced
// ko_tp_bind_relay is held by neither the retry limit nor the timeout. Ping times and the relay
// pointer stay.
void clear_bind_records(connection_t *c)
{
    c->bound = 0;
    pj_bzero(c->bind, sizeof(c->bind));
}

/* The protocols whose binds count now: both while a simultaneous TCP bind
 * runs, else the one in use. */
unsigned protocols_in_use(const transport_p2p *t, int *out)
{
    // out must have room for two entries, since both are filled in this case.
    if (t->simultaneous_tcp) {
        out[0] = 0;
        out[1] = 1;
        return 2;
    }
    out[0] = t->proto;
    return 1;
}

void log_send_error(const char *what, int idx, pj_status_t st)
{
    char err[80];
    pj_str_t e = pj_strerror(st, err, sizeof(err));
    PJ_LOG(2, (kSender, "sendto error for relay %s %d: %d (%.*s)", what, idx, st, (int)e.slen,
               e.ptr));
}

// With idx >= 0, why is a format string that takes one int. With -1 it is printed as plain text,
// so it may not expect an argument.
void reset_relays_locked_rc(transport_p2p *t, const char *why, int idx)
{
    if (idx >= 0)
        PJ_LOG(3, (kSender, why, idx));
    else
        PJ_LOG(3, (kSender, "%s", why));
    // reset_relays_info takes no lock of its own; on this path rc_mutex covers the relay fields it
    // rewrites.
    ko_mutex_lock(t->rc_mutex);
    reset_relays_info(t);
    ko_mutex_unlock(t->rc_mutex);
    /* Measurements over the old relay say nothing of the next one. */
    ko_tp_reset_stream_bwes(t);
    // The time of the reset gives the relays a grace period: ko_tp_relay_liveness does nothing
    // until KO_TP_RELAY_SILENCE_MS has passed since it.
    ++t->relay_resets;
    t->last_relay_reset_ms = ko_tp_now_ms(t);
}

/* Sends one ping to relay idx, no more often than the interval. */
void ping_relay(transport_p2p *t, int idx, pj_size_t payload_size)
{
    connection_t *c = &t->conns[idx];
    const pj_uint64_t now = ko_tp_now_ms(t);
    pj_uint64_t interval = t->cfg.re.ping_interval;
    if (interval < KO_TP_PING_MIN_INTERVAL_MS)
        interval = KO_TP_PING_MIN_INTERVAL_MS;
    // A zero last_ping_ms means no ping since the last reset, so the first one goes out at once.
    // After that, with an interval of 1000, a ping at 5000 holds back the next until 6000.
    if (c->last_ping_ms && elapsed(now, c->last_ping_ms) < interval)
        return;
    // Looked up before last_ping_ms is stamped, so a relay without an address for the current
    // protocol is not recorded as pinged.
    const pj_sockaddr *dest = ko_transport_get_relay_endpoint_addr(t, c);
    if (!dest)
        return;
    pj_uint8_t buf[KO_TP_SEND_SLOT_SIZE];
    pj_ssize_t len;
    // ko_tp_ping_round passes 0 and so uses one of the two plain formats, whose replies
    // plain_ping_reply times from last_ping_ms.
    if (payload_size) {
        const pj_uint64_t counter = now;
        stun_ping_payload_t pl;
        pj_bzero(&pl, sizeof(pl));
        pl.sender_ts = &counter;
        pl.target_size = payload_size;
        len = build_stun_ping_payload_msg(buf, sizeof(buf), t->cfg.cur_tid, &pl, t->cfg.padded,
                                          dest, c->relay->key, c->relay->key_len);
    } else if (t->cfg.tp.use_new_ping_format) {
        len = build_stun_ping_msg(buf, sizeof(buf), t->cfg.cur_tid);
    } else {
        std::memcpy(buf, STUN_LEGACY_PING, STUN_LEGACY_PING_LEN);
        len = STUN_LEGACY_PING_LEN;
    }
    // Stamped before the send is tried. A failed send therefore also waits out the interval,
    // although it is left out of ping_requests and the byte counters.
    c->last_ping_ms = now;
    // A builder result of 0 or less is not queued; it is turned into an error so that both kinds
    // of failure are logged in one place below.
    pj_status_t st = len > 0 ? ko_tp_queue_send(t, 0, t->proto, buf, (pj_size_t)len, dest)
                             : PJ_ETOOSMALL;
    if (st != PJ_SUCCESS) {
        log_send_error("ping", idx, st);
        return;
    }
    /* The counters are shared with the send path, under its lock. */
    pj_mutex_lock(t->ioq_key_cache);
    t->stats.tx_bytes += (pj_uint64_t)len + header_bytes(dest);
    t->stats.ping_bytes += (pj_uint64_t)len + header_bytes(dest);
    ++t->stats.ping_pkts;
    pj_mutex_unlock(t->ioq_key_cache);
    ++c->ping_requests;
    char a[PJ_INET6_ADDRSTRLEN + 10];
    PJ_LOG(4, (kSender, "Ping request sent to relay %d: %s, round %d (size=%zu)", idx,
               addr_text(dest, a, sizeof(a)), (int)t->cfg.round, (size_t)len));
}

} // namespace

// Sends a payload ping of a chosen size to an explicit address, over UDP on the given interface.
// It leaves last_ping_ms and ping_requests alone, so it disturbs neither the plain round-trip
// measurement nor the liveness check. The connection's relay pointer must already be set, as the
// key is read through it.
pj_status_t ko_tp_ping_relay_sized(transport_p2p *t, int idx, unsigned iface, pj_size_t size,
                                   const pj_sockaddr *dest)
{
    if (idx < 0 || idx >= KO_TP_MAX_RELAYS || !dest)
        return PJ_EINVAL;
    connection_t *c = &t->conns[idx];
    pj_uint8_t buf[KO_TP_SEND_SLOT_SIZE];
    const pj_uint64_t counter = ko_tp_now_ms(t);
    stun_ping_payload_t pl;
    pj_bzero(&pl, sizeof(pl));
    // The payload holds a pointer to counter, so counter has to stay in scope until the message is
    // built.
    pl.sender_ts = &counter;
    pl.target_size = size;
    const pj_ssize_t len = build_stun_ping_payload_msg(buf, sizeof(buf), t->cfg.cur_tid, &pl,
                                                       t->cfg.padded, dest, c->relay->key,
                                                       c->relay->key_len);
    if (len <= 0)
        return PJ_ETOOSMALL;
    pj_status_t st = ko_tp_queue_send(t, iface, 0, buf, (pj_size_t)len, dest);
    if (st != PJ_SUCCESS)
        return st;
    // Counted after the queue accepted the message, under the same lock ping_relay uses for these
    // totals.
    pj_mutex_lock(t->ioq_key_cache);
    t->stats.tx_bytes += (pj_uint64_t)len + header_bytes(dest);
    t->stats.ping_bytes += (pj_uint64_t)len + header_bytes(dest);
    ++t->stats.ping_pkts;
    pj_mutex_unlock(t->ioq_key_cache);
    return PJ_SUCCESS;
}

namespace {

/* A reply that carries no measurement of its own: the time since the
 * last ping is the round trip. */
void plain_ping_reply(transport_p2p *t, int idx, bool new_format)
{
    // idx must already be range-checked; both callers pass an index that belongs to a known relay.
    connection_t *c = &t->conns[idx];
    const pj_uint64_t now = ko_tp_now_ms(t);
    /* A reply to no ping measures nothing: counted as a reply, it would
     * add the whole call's age as a round trip. */
    if (!c->last_ping_ms) {
        PJ_LOG(4, (kSender, "ping response from relay %d without a ping sent, ignored", idx));
        return;
    }
    ++c->ping_responses;
    // ko_tp_relay_liveness compares this with last_ping_ms to tell whether the latest ping is
    // still unanswered.
    c->last_pong_ms = now;
    // Measured from the most recent ping: sent at 5000 and answered at 5080 gives 80 ms.
    const pj_int32_t rtt = (pj_int32_t)elapsed(now, c->last_ping_ms);
    rtt_stat_add(&c->rtt, rtt, now);
    PJ_LOG(4, (kSender,
               new_format ? "ping response from relay (new format) %d, latency: (last %d, min "
                            "%d, avg %d).total ping requests %d, responses %d"
                          : "ping response from relay %d, latency: (last %d, min %d, avg "
                            "%d).total ping requests %d, responses %d",
               idx, c->rtt.last, c->rtt.min, c->rtt.avg, (int)c->ping_requests,
               (int)c->ping_responses));
}

// Fills the caller's slots, each preset with the attribute type to look for; the caller then
// checks found on each. The message must hold at least a full STUN header, which both callers
// check first.
pj_status_t parse_attrs(transport_p2p *t, const pj_uint8_t *msg, pj_size_t size,
                        stun_attr_slot_t *slots, unsigned n)
{
    ko_bytebuf whole, attrs;
    pj_status_t st = ko_bytebuf_init(&whole, msg, size);
    if (st != PJ_SUCCESS)
        return st;
    // Two views of one message: attrs is moved past the header to where the attributes start,
    // while whole still covers everything from the first byte.
    attrs = whole;
    if ((st = ko_bytebuf_advance(&attrs, STUN_HDR_LEN)) != PJ_SUCCESS)
        return st;
    stun_parse_ctx_t ctx;
    pj_bzero(&ctx, sizeof(ctx));
    ctx.padded = t->cfg.padded;
    // A STUN header has a 2-byte type, a 2-byte length and a 4-byte cookie, so the transaction id
    // starts at byte 8. STUN masks IPv6 addresses with this id, so the parser is given it along
    // with the attributes.
    std::memcpy(ctx.tid, msg + 8, STUN_TID_LEN);
    return parse_stun_attrs(&attrs, &whole, slots, n, &ctx);
}

} // namespace

/* ------------------------------------------------------------ lookups */

relay_info_t *relay_info_at(transport_p2p_config *cfg, int idx)
{
    // Valid indexes run from 0 to relay_count - 1. Anything else is logged and gives null, which
    // ko_tp_bind_relay turns into PJ_EINVAL.
    if (idx < 0 || idx >= (int)cfg->relay_count) {
        PJ_LOG(1, (kSender, "idx %d doesn't exist (max %d)", idx, (int)cfg->relay_count));
        return nullptr;
    }
    return &cfg->relays[idx];
}

peer_info_t *peer_info_at(transport_p2p_config *cfg, int idx)
{
    if (idx < 0 || idx >= (int)cfg->peer_count) {
        PJ_LOG(1, (kSender, "peer idx %d doesn't exist (max %d)", idx, (int)cfg->peer_count));
        return nullptr;
    }
    return &cfg->peers[idx];
}

// Finds the first relay that has addr in one of its set slots, comparing both address and port. If
// two relays share an address, the lower index wins. On no match the result is -1 and *slot_proto
// is left as it was, so callers preset it.
int find_relay_by_addr(const relay_info_t *relays, unsigned count, const pj_sockaddr *addr,
                       int *slot_proto)
{
    if (!relays || !addr)
        return -1;
    for (unsigned i = 0; i < count && i < KO_TP_MAX_RELAYS; ++i) {
        for (int s = 0; s < 4; ++s) {
            if (relays[i].slots[s].set && pj_sockaddr_cmp(&relays[i].slots[s].addr, addr) == 0) {
                // Slots 0 and 1 are UDP, 2 and 3 are TCP, so halving the slot index gives the
                // protocol: slot 3 gives 1.
                if (slot_proto)
                    *slot_proto = s / 2;
                return (int)i;
            }
        }
    }
    return -1;
}

// Picks the address for the protocol in use now, so the result for the same connection can change
// after a protocol switch.
const pj_sockaddr *ko_transport_get_relay_endpoint_addr(transport_p2p *t, connection_t *conn)
{
    if (!t || !conn || !conn->relay)
        return nullptr;
    return first_slot(conn->relay, t->proto);
}

unsigned ko_tp_max_bind_retries(const transport_p2p *t, int proto)
{
    // The configured limit is cut to 2 for IPv6 relays or when the binds-failed event is enabled,
    // so that ko_tp_binds_failed_check reaches its verdict sooner. A setting of 5 becomes 2, while
    // 1 stays 1. ko_tp_bind_relay and the check must share this limit, or the event could fire
    // with retries still due.
    unsigned n = t->cfg.re.relay_bind_params[proto].max_bind_retries;
    if ((t->relay_af == pj_AF_INET6() || t->cfg.re.relay_binds_failed_event_value) && n > 2)
        n = 2;
    return n;
}

void rtt_stat_add(rtt_stat_t *st, pj_int32_t x, pj_uint64_t now_ms)
{
    ++st->count;
    // The first sample sets both bounds; otherwise a zero left in min would hold it at 0 for good.
    if (st->count == 1) {
        st->min = st->max = x;
    } else {
        if (x < st->min)
            st->min = x;
        if (x > st->max)
            st->max = x;
    }
    st->last = x;
    const float m = st->mean;
    // Running mean and sum of squared deviations, kept without storing samples. For 100, 110 and
    // 114 the mean goes 100, 105, 108 and the terms added to sum_sq are 0, 50 and 54. The old mean
    // m and the new mean m2 are both needed for the term, so m is saved before the update.
    const float m2 = m + ((float)x - m) / (float)st->count;
    st->mean = m2;
    /* Both saturate: a reply long after the last ping (or with none out)
     * gives a term, or a sum, past 32 bits. */
    st->avg = saturate_i32(m2 >= 0 ? m2 + 0.5f : m2 - 0.5f);
    const float term = ((float)x - m2) * ((float)x - m);
    st->sum_sq = saturate_i32((double)st->sum_sq + std::trunc((double)term));
    if (st->log_file) {
        // One log record is two 32-bit words in host byte order: milliseconds since the log
        // started, then the sample.
        pj_uint32_t rec[2] = {(pj_uint32_t)(now_ms - st->log_start_ms), (pj_uint32_t)x};
        if (std::fwrite(rec, sizeof(rec), 1, st->log_file) != 1) {
            PJ_LOG(3, (kSender, "Logging to file failed with status %d. Closing file and "
                                "stopping future logging.",
                       (int)PJ_EUNKNOWN));
            // After one failed write the file is closed and the pointer cleared, so later samples
            // skip logging and the file is not closed twice.
            std::fclose(st->log_file);
            st->log_file = nullptr;
        }
    }
}

/* --------------------------------------------------------------- binds */

pj_status_t relay_bind(transport_p2p *t, connection_t *conn, const pj_sockaddr *dest,
                       pj_bool_t allocate, int proto)
{
    // The connection's relay must be set: the token, key and padding of the request come from it.
    // Success means the message was queued; callers flush the queue after releasing their locks.
    relay_info_t *r = conn->relay;
    // A deallocation takes precedence over probing_alloc, which chooses just between the two kinds
    // of allocate.
    const pj_uint16_t type = !allocate         ? STUN_MSG_DEALLOCATE_REQUEST
                             : t->probing_alloc ? STUN_MSG_PROBE_ALLOCATE_REQUEST
                                                : STUN_MSG_ALLOCATE_REQUEST;
    ko_tp_bind_rec_t *b = &conn->bind[proto];
    pj_uint8_t buf[KO_TP_SEND_SLOT_SIZE];
    pj_bzero(buf, sizeof(buf));
    const pj_ssize_t len =
        build_stun_alloc_msg(buf, sizeof(buf), type, t->cfg.cur_tid, r->token, r->token_len,
                             &t->cfg.subs, PJ_TRUE, r->padded, dest, r->key, r->key_len);
    if (len <= 0)
        return PJ_ETOOSMALL;
    pj_status_t st = ko_tp_queue_send(t, 0, proto, buf, (pj_size_t)len, dest);
    if (st != PJ_SUCCESS)
        return st;
    const pj_uint64_t bytes = (pj_uint64_t)len + header_bytes(dest);
    pj_mutex_lock(t->ioq_key_cache);
    t->stats.tx_bytes += bytes;
    t->stats.bind_bytes += bytes;
    ++t->stats.bind_pkts;
    pj_mutex_unlock(t->ioq_key_cache);
    // A deallocate leaves the bind record untouched, so the request time and type still describe
    // the last allocate, which ko_tp_transport_p2p_unbind_relays reads.
    if (allocate) {
        b->last_req_ms = ko_tp_now_ms(t);
        b->last_req_wall_ms = ko_tp_wall_ms(t);
        b->last_type = type;
        // The ring remembers the ids of the latest KO_TP_BIND_RING allocates and overwrites the
        // oldest. handle_allocate_response searches it to match a reply to its request.
        ko_tp_bind_ring_entry_t *e = &b->ring[b->ring_next];
        e->wall_ms = b->last_req_wall_ms;
        std::memcpy(e->tid, t->cfg.cur_tid, STUN_TID_LEN);
        // Notes whether a subscription was pending when this request left, so that a reply to an
        // earlier request cannot confirm a subscription it did not carry.
        e->carried_sub = b->sub_pending;
        b->ring_next = (b->ring_next + 1) % KO_TP_BIND_RING;
        if (b->ring_count < KO_TP_BIND_RING)
            ++b->ring_count;
    }
    return PJ_SUCCESS;
}

// Sends one burst of allocates to a relay if one is due. An unforced call obeys the bound flag,
// the retry limit and the timeout; a forced call skips all three. Success also covers the cases
// where nothing was sent, so callers cannot take it as proof of a request.
pj_status_t ko_tp_bind_relay(transport_p2p *t, int idx, int proto, pj_bool_t forced)
{
    relay_info_t *r = relay_info_at(&t->cfg, idx);
    if (!r || proto < 0 || proto >= KO_TP_PROTOCOLS)
        return PJ_EINVAL;
    connection_t *c = &t->conns[idx];
    // Set before the early returns, since pings and unbinds read the relay through the connection.
    c->relay = r;
    if (!t->cfg.allow_external && r->external)
        return PJ_SUCCESS;
    ko_tp_bind_rec_t *b = &c->bind[proto];
    const voip_relay_bind_params_t *bp = &t->cfg.re.relay_bind_params[proto];
    const pj_uint64_t now = ko_tp_now_ms(t);
    if (!forced) {
        // A pending subscription has to be delivered even on a relay that is bound or out of
        // retries, so it skips those two tests. The timeout below still spaces the requests.
        if (!b->sub_pending) {
            if (b->bound || (unsigned)b->retries >= ko_tp_max_bind_retries(t, proto))
                return PJ_SUCCESS;
        }
        // With a timeout of 500, a request at 2000 blocks the next until 2500. Zero means no
        // request since the records were cleared.
        if (b->last_req_ms && elapsed(now, b->last_req_ms) < bp->bind_timeout_in_msec)
            return PJ_SUCCESS;
    }
    // A relay without an address for this protocol, or an empty burst, uses up no retry.
    const pj_sockaddr *dest = first_slot(r, proto);
    if (!dest || bp->num_binds_in_a_burst == 0)
        return PJ_SUCCESS;
    unsigned burst = bp->num_binds_in_a_burst;
    if (burst > VOIP_RE_BINDS_IN_A_BURST_MAX)
        burst = VOIP_RE_BINDS_IN_A_BURST_MAX;
    for (unsigned i = 0; i < burst; ++i) {
        pj_status_t st = relay_bind(t, c, dest, PJ_TRUE, proto);
        // On an error the burst stops and no retry is counted. Messages queued earlier in the
        // burst stay queued and have already stamped last_req_ms, so the timeout still applies; if
        // the first one fails, the next round may try at once.
        if (st != PJ_SUCCESS) {
            log_send_error("bind", idx, st);
            return st;
        }
    }
    // One retry stands for a whole burst: two bursts of three datagrams make retries 2, not 6.
    ++b->retries;
    char a[PJ_INET6_ADDRSTRLEN + 10];
    PJ_LOG(4, (kSender, "Bind request sent for relay %d: %s (retry %d)", idx,
               addr_text(dest, a, sizeof(a)), b->retries));
    return PJ_SUCCESS;
}

pj_status_t ko_tp_bind_round(transport_p2p *t)
{
    const pj_uint64_t now = ko_tp_now_ms(t);
    // After a relay reset the wait for UDP starts afresh, so TCP is not started on account of time
    // spent on the old bindings.
    if (t->relays_reset) {
        t->bind_restart_ms = now;
        t->relays_reset = 0;
    }
    const unsigned n = t->cfg.relay_count;
    // The fallback to TCP applies when the policy is exactly UDP plus TCP. Any other policy binds
    // over t->proto alone, at the end of the function.
    if (t->cfg.tp.transport_protocol_policy == (VOIP_TP_POLICY_UDP | VOIP_TP_POLICY_TCP)) {
        for (unsigned i = 0; i < n; ++i)
            (void)ko_tp_bind_relay(t, (int)i, 0, PJ_FALSE);
        const pj_uint64_t since = t->bind_restart_ms ? t->bind_restart_ms : t->bind_start_ms;
        // With a start at 10000 and a timeout of 2000, TCP is considered from 12000 on. Setting
        // simultaneous_tcp inside keeps this branch from running again while both protocols are
        // being tried.
        if (t->proto == 0 && !t->simultaneous_tcp &&
            elapsed(now, since) >= t->cfg.re.udp_bind_timeout_for_tcp_in_msec) {
            // A single relay bound over UDP is enough to stay on UDP.
            for (unsigned i = 0; i < n; ++i)
                if (t->conns[i].bind[0].bound)
                    return PJ_SUCCESS;
            t->simultaneous_tcp = 1;
            /* Made by the flush, outside the locks; the binds wait in
             * their slots for it. */
            if (!t->ifaces[0].sock[1]) {
                // The flag is set before the semaphore is posted, so the woken worker finds it.
                t->tcp_sock_wanted = 1;
                (void)ko_sem_post(t->worker_sem);
            }
            PJ_LOG(3, (kSender, "Start TCP bind after %d ms with no UDP bind succeeds",
                       (int)elapsed(now, since)));
            // These TCP requests are queued straight away, which also starts their retry count and
            // timeout.
            for (unsigned i = 0; i < n; ++i)
                (void)ko_tp_bind_relay(t, (int)i, 1, PJ_FALSE);
        }
        return PJ_SUCCESS;
    }
    for (unsigned i = 0; i < n; ++i)
        (void)ko_tp_bind_relay(t, (int)i, t->proto, PJ_FALSE);
    return PJ_SUCCESS;
}

// Prepares the socket, then the worker, then queues the first round and flushes it. The order
// matters: the round needs a protocol and an address family in place, and the flush comes after
// rapi_mutex is released. A repeated call keeps the existing socket and start time.
PJ_DEF(pj_status_t) ko_transport_p2p_start_relay_binds(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "ko_transport_p2p_start_relay_binds"));
    {
        std::lock_guard<std::mutex> g(*t->ctl_lock);
        ++t->steer.relay_bind_starts;
    }
    // ko_tp_set_protocol also resets the relay state, so it runs before the first round and just
    // when the current protocol has no socket; later calls then keep their binds.
    if (!t->ifaces[0].sock[t->proto]) {
        /* TCP only when the policy allows TCP and not UDP. */
        const pj_uint32_t policy = t->cfg.tp.transport_protocol_policy;
        const int proto = (policy & VOIP_TP_POLICY_TCP) && !(policy & VOIP_TP_POLICY_UDP) ? 1 : 0;
        pj_status_t st = ko_tp_set_protocol(t, proto);
        if (st != PJ_SUCCESS)
            return st;
    }
    pj_status_t st = start_worker_thread(t);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "start_thread failed"));
        return st;
    }
    // The start time is set once, so a second call does not extend the wait before TCP is tried.
    ko_mutex_lock(t->rapi_mutex);
    if (!t->bind_start_ms)
        t->bind_start_ms = ko_tp_now_ms(t);
    (void)ko_tp_bind_round(t);
    ko_mutex_unlock(t->rapi_mutex);
    ko_tp_flush_sends(t);
    return PJ_SUCCESS;
}

// Queues a deallocate for each relay and protocol that was sent a real allocate, then flushes. A
// failure on one is logged and the others are still tried; the function returns success either
// way.
PJ_DEF(pj_status_t) ko_transport_p2p_unbind_relays(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    ko_mutex_lock(t->rapi_mutex);
    for (unsigned i = 0; i < t->cfg.relay_count; ++i) {
        connection_t *c = &t->conns[i];
        pj_bool_t failed = PJ_FALSE;
        for (int p = 0; p < KO_TP_PROTOCOLS; ++p) {
            ko_tp_bind_rec_t *b = &c->bind[p];
            if (!b->last_req_ms) {
                PJ_LOG(3, (kSender, "Relay unbind: no %s bind request set yet, skip",
                           ko_tp_proto_name(p)));
                continue;
            }
            // The last request was a probe, not a real allocation, so no deallocate is sent for
            // it.
            if (b->last_type == STUN_MSG_PROBE_ALLOCATE_REQUEST) {
                PJ_LOG(3, (kSender, "Relay unbind: no AllocReq only probing alloc for %s bind "
                                    "request set yet, skip",
                           ko_tp_proto_name(p)));
                continue;
            }
            // c->relay is set here: last_req_ms is stamped only in relay_bind, which itself reads
            // the relay through the connection.
            const pj_sockaddr *dest = first_slot(c->relay, p);
            if (!t->ifaces[0].sock[p] || !dest)
                continue;
            pj_status_t st = relay_bind(t, c, dest, PJ_FALSE, p);
            if (st != PJ_SUCCESS) {
                PJ_LOG(2, (kSender, "Relay %s unbind error: %d", ko_tp_proto_name(p), st));
                failed = PJ_TRUE;
            } else {
                b->bound = 0;
                PJ_LOG(3, (kSender, "Relay %s unbind sent for relay: %d", ko_tp_proto_name(p),
                           (int)i));
            }
        }
        // A skipped protocol does not count as a failure, so the connection's flag is cleared
        // unless a deallocate could not be queued.
        if (!failed)
            c->bound = 0;
    }
    ko_mutex_unlock(t->rapi_mutex);
    /* The worker may be stopped already: the deallocates leave now. */
    ko_tp_flush_sends(t);
    return PJ_SUCCESS;
}

// Binds to a relay as soon as its TCP connection is up, without waiting for the next round. It
// calls relay_bind directly, so neither the retry limit nor the timeout holds it back and no retry
// is counted. An address that matches a UDP slot, or no relay, is ignored.
void ko_tp_on_tcp_connected(transport_p2p *t, const pj_sockaddr *addr)
{
    ko_mutex_lock(t->rapi_mutex);
    int proto = 0;
    const int idx = find_relay_by_addr(t->cfg.relays, t->cfg.relay_count, addr, &proto);
    if (idx >= 0 && proto == 1) {
        PJ_LOG(4, (kSender, "send bind request to relay %d upon tcp connection completes", idx));
        // relay_bind copies sub_pending into the ring before it is cleared here, so the entry
        // still shows that the request carried the subscription.
        if (relay_bind(t, &t->conns[idx], addr, PJ_TRUE, 1) == PJ_SUCCESS)
            t->conns[idx].bind[1].sub_pending = 0;
    }
    ko_mutex_unlock(t->rapi_mutex);
}

/* --------------------------------------------------------------- pings */

void ko_tp_ping_round(transport_p2p *t)
{
    // A ping_rounds setting of 100000 or more turns these pings off altogether.
    if (t->cfg.re.ping_rounds >= 100000)
        return;
    // Relays are collected in a set first, so one that is both elected and the last heard is
    // pinged once.
    bool marked[KO_TP_MAX_RELAYS] = {};
    const int elected = t->cfg.elected_relay;
    if (elected >= 0 && elected < KO_TP_MAX_RELAYS)
        marked[elected] = true;
    if (t->cfg.re.keep_rx_relay && t->last_rx_relay >= 0 && t->last_rx_relay < KO_TP_MAX_RELAYS)
        marked[t->last_rx_relay] = true;
    for (unsigned i = 0; i < t->cfg.relay_count; ++i) {
        if (t->cfg.re.proto == 1 && t->cfg.relays[i].mark)
            marked[i] = true;
        // A relay that has not accepted a bind is left out, even if it is elected. ping_relay
        // applies the interval, so calling this round more often does not raise the ping rate.
        if (marked[i] && t->conns[i].bound)
            ping_relay(t, (int)i, 0);
    }
}

// fmt_new is used as a flag alone: non-null selects the new-format log text, and the string itself
// is not read.
pj_status_t handle_legacy_ping_reply(transport_p2p *t, int relay_idx, const char *fmt_new)
{
    if (relay_idx < 0 || relay_idx >= (int)t->cfg.relay_count)
        return PJ_EINVAL;
    plain_ping_reply(t, relay_idx, fmt_new != nullptr);
    return PJ_SUCCESS;
}

// Sorts a ping reply by content. One without attributes is a plain pong, any other goes first to
// the bandwidth estimator, and what that ignores is read here as an echoed timestamp.
pj_status_t handle_ping_response(transport_p2p *t, int relay_idx, unsigned iface,
                                 const pj_uint8_t *msg, pj_size_t size, pj_bool_t verified)
{
    (void)verified;
    if (size < STUN_HDR_LEN) {
        PJ_LOG(2, (kSender, "Server ping response too short: %zu bytes", (size_t)size));
        return PJ_ETOOSMALL;
    }
    // Bytes 2 and 3 hold the length of the attributes. handle_relay_stun_msg has already taken a
    // checked integrity attribute out of it, so a reply that carried nothing else also counts as
    // plain.
    if (rd16(msg + 2) == 0) {
        /* The worker's pings write what the reply reads. */
        ko_mutex_lock(t->rapi_mutex);
        plain_ping_reply(t, relay_idx, true);
        ko_mutex_unlock(t->rapi_mutex);
        return PJ_SUCCESS;
    }
    // PJ_EIGNORED means the reply was not the estimator's. Any other result, success or error, is
    // final.
    pj_status_t st = ko_one_side_bwe_handle_ul_ping_resp_s(t->one_side_bwe, &t->base, relay_idx,
                                                           msg, size, t->cfg.padded);
    if (st != PJ_EIGNORED)
        return st;
    stun_attr_slot_t slots[2];
    pj_bzero(slots, sizeof(slots));
    slots[0].type = STUN_ATTR_SERVER_TIMESTAMP;
    slots[1].type = STUN_ATTR_REFLEXIVE_PAYLOAD;
    if ((st = parse_attrs(t, msg, size, slots, 2)) != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "Error parsing ping response: %d", st));
        return st;
    }
    if (!slots[0].found || !slots[1].found)
        return PJ_EINVAL;
    if (slots[1].value[0] != STUN_REFLEXIVE_PAYLOAD_TIMESTAMP) {
        PJ_LOG(2, (kSender, "Unrecognized reflexive payload type %x", slots[1].value[0]));
        return PJ_EIGNORED;
    }
    pj_uint64_t sent;
    std::memcpy(&sent, &slots[1].value[1], sizeof(sent));
    ko_tp_alt_on_pong(t, iface, msg + 8);
    // This round trip is just logged; it does not enter the relay's rtt statistics, which plain
    // pongs feed.
    const pj_int32_t rtt = (pj_int32_t)elapsed(ko_tp_now_ms(t), sent);
    /* Only the alternate-network test measures with these pings. */
    PJ_LOG(5, (kSender, "ping with payload answered by relay %d after %dms", relay_idx, rtt));
    (void)rtt;
    return PJ_SUCCESS;
}

/* --------------------------------------------------------- allocations */

pj_status_t handle_allocate_response(transport_p2p *t, int relay_idx, int proto,
                                     const pj_uint8_t *msg, pj_size_t size)
{
    // Handles both the success and the error reply to an allocate. A success adds the reflexive
    // address as a local candidate and marks the relay bound if the id is current. rapi_mutex is
    // taken in short stretches and is not held while the message is parsed or the candidate event
    // is posted.
    if (relay_idx < 0 || relay_idx >= (int)t->cfg.relay_count || proto < 0 ||
        proto >= KO_TP_PROTOCOLS)
        return PJ_EINVAL;
    if (t->relay_af != pj_AF_INET() && t->relay_af != pj_AF_INET6())
        return PJ_EINVAL;
    connection_t *c = &t->conns[relay_idx];
    /* The receive path stamps the relay heard once this accepts it. */
    const pj_uint64_t rx_wall = ko_tp_wall_ms(t);
    if (size < STUN_HDR_LEN) {
        PJ_LOG(2, (kSender, "Server alloc response too short: %d bytes", (int)size));
        return PJ_ETOOSMALL;
    }
    pj_uint8_t tid[STUN_TID_LEN];
    std::memcpy(tid, msg + 8, STUN_TID_LEN);
    ko_mutex_lock(t->rapi_mutex);
    ko_tp_bind_rec_t *b = &c->bind[proto];
    int ring_at = -1;
    // One id can appear several times, because a burst sends the same request repeatedly. The loop
    // runs to the end and keeps the highest matching index; -1 means the id is not in the ring.
    for (unsigned i = 0; i < b->ring_count; ++i)
        if (std::memcmp(b->ring[i].tid, tid, STUN_TID_LEN) == 0)
            ring_at = (int)i;
    ko_mutex_unlock(t->rapi_mutex);
    // Without the strict check an unknown id still goes on and may bind the relay, but with
    // ring_at at -1 it cannot confirm a subscription.
    if (t->cfg.tp.enable_strict_stun_tid_check && ring_at < 0) {
        // Each byte takes two hex digits and a space, and the last one takes two digits and the
        // terminator, so three characters per id byte plus one is enough.
        char hex[STUN_TID_LEN * 3 + 1];
        for (unsigned i = 0; i < STUN_TID_LEN; ++i)
            std::snprintf(hex + i * 3, 4, i + 1 < STUN_TID_LEN ? "%02x " : "%02x", tid[i]);
        PJ_LOG(2, (kSender, "Unknown STUN tid [%s] for incoming allocate response, ignored",
                   hex));
        return PJ_EIGNORED;
    }
    stun_attr_slot_t slots[4];
    pj_bzero(slots, sizeof(slots));
    slots[0].type = STUN_ATTR_XOR_MAPPED_ADDRESS;
    slots[1].type = STUN_ATTR_SERVER_TIMESTAMP;
    slots[2].type = STUN_ATTR_RELAY_PRIORITY;
    slots[3].type = STUN_ATTR_ERROR_CODE;
    pj_status_t st = parse_attrs(t, msg, size, slots, 4);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "Error parsing server alloc response: %d", st));
        return st;
    }
    if (rd16(msg) == STUN_MSG_ALLOCATE_ERROR) {
        int code = 0;
        const char *reason = "";
        if (!slots[3].found || stun_attr_get_error_code(&slots[3], &code, &reason) != PJ_SUCCESS)
            return PJ_EINVAL;
        ko_mutex_lock(t->rapi_mutex);
        // Each known code sets its own bit and bits add up over replies: 401 and then 451 give 1 |
        // 4 = 5. Other codes are just logged. The relay stays unbound, so the normal retries go
        // on.
        switch (code) {
        case 401: t->alloc_error_mask |= 1; break;
        case 450: t->alloc_error_mask |= 2; break;
        case 451: t->alloc_error_mask |= 4; break;
        case 452: t->alloc_error_mask |= 8; break;
        default: break;
        }
        ko_mutex_unlock(t->rapi_mutex);
        PJ_LOG(3, (kSender, "Received alloc error response (code:%u, reason:%s).",
                   (unsigned)code, reason));
        return PJ_SUCCESS;
    }
    pj_sockaddr refl;
    pj_uint64_t server_ts = 0;
    // The mapped address and the server time are required; the priority is optional and falls back
    // to KO_TP_PRIORITY_UNKNOWN.
    if (!slots[0].found || !slots[1].found ||
        stun_attr_get_xor_address(&slots[0], &refl) != PJ_SUCCESS ||
        stun_attr_get_u64(&slots[1], &server_ts) != PJ_SUCCESS)
        return PJ_EINVAL;
    if (refl.addr.sa_family != t->relay_af) {
        PJ_LOG(2, (kSender, "reflexive address of relay %d is not of the relay family",
                   relay_idx));
        return PJ_EINVAL;
    }
    const pj_bool_t has_prio = slots[2].found ? PJ_TRUE : PJ_FALSE;
    // The priority is in the last byte of the value: 00 00 00 05 gives 5.
    const pj_uint8_t prio = has_prio ? slots[2].value[slots[2].hdr.length ? slots[2].hdr.length - 1 : 0]
                                     : (pj_uint8_t)KO_TP_PRIORITY_UNKNOWN;
    if (has_prio)
        PJ_LOG(4, (kSender, "Received priority %d from allocate response", prio));

    (void)pj_initial_bwe_handle_rott_response(t->init_bwe, relay_idx, msg, server_ts, tid);
    char a[PJ_INET6_ADDRSTRLEN + 10];
    PJ_LOG(4, (kSender, "Server reflexive addr %s (relay %d), server_ts: %llu, priority: %d",
               addr_text(&refl, a, sizeof(a)), relay_idx, (unsigned long long)server_ts,
               (int)prio));
    // From here the reflexive address is used even if the id later proves to belong to an earlier
    // round, because the address was seen either way.
    t->last_refl_ms = ko_tp_now_ms(t);
    ko_tp_event_cand_t ev;
    // The event is filled in under list_mutex and posted after its release. Just a return of 1
    // counts as a new candidate, so an address already known raises no second event.
    ko_mutex_lock(t->list_mutex);
    const int fresh = ko_tp_add_local_cand(t, &refl, nullptr, &ev) == 1;
    ko_mutex_unlock(t->list_mutex);
    if (fresh)
        (void)ko_transport_post_event(t, KO_TP_EVENT_REFLEXIVE_CAND, &ev, sizeof(ev));

    ko_mutex_lock(t->rapi_mutex);
    // Tested before the bound check below, because a relay that is already bound can still be
    // waiting for its subscription to be confirmed.
    if (b->sub_pending && ring_at >= 0 && b->ring[ring_at].carried_sub) {
        b->sub_pending = 0;
        PJ_LOG(4, (kSender, "Subscription succeeds on relay %d", relay_idx));
    }
    // Further replies from a burst end here, so each bind takes its latency from the first reply
    // that was accepted.
    if (b->bound) {
        ko_mutex_unlock(t->rapi_mutex);
        return PJ_SUCCESS;
    }
    // The id is compared with that of the previous round; a late reply from there must not mark
    // the relay bound in the current one.
    if (is_stun_tid_newer(t->cfg.prev_tid, tid)) {
        b->bound = 1;
        c->bound = 1;
        // first_bind_ms is set once, so probing is started from here at most once, and not when
        // receiving has already begun.
        if (!t->first_bind_ms) {
            t->first_bind_ms = ko_tp_now_ms(t);
            if (!t->rx_started && !t->rtp_received && t->init_bwe->enabled && t->one_side_bwe)
                (void)ko_one_side_bwe_start_probing(t->one_side_bwe, &t->base);
        }
        ko_tp_own_latency_from_alloc(t, relay_idx, proto, tid, server_ts, has_prio, prio,
                                     rx_wall);
        ko_mutex_unlock(t->rapi_mutex);
        return PJ_SUCCESS;
    }
    PJ_LOG(4, (kSender, "Ignoring alloc response for the previous relay_transaction_id"));
    ko_mutex_unlock(t->rapi_mutex);
    return PJ_SUCCESS;
}

// Entry point for STUN messages from a relay: checks integrity where it applies, strips that
// attribute and hands the rest on by type. msg is edited in place, so it must be writable.
pj_status_t handle_relay_stun_msg(transport_p2p *t, int relay_idx, int proto, pj_uint8_t *msg,
                                  pj_size_t size)
{
    if (size < STUN_HDR_LEN || relay_idx < 0 || relay_idx >= (int)t->cfg.relay_count)
        return PJ_EINVAL;
    const relay_info_t *r = &t->cfg.relays[relay_idx];
    const pj_uint16_t type = rd16(msg);
    pj_bool_t verified = PJ_FALSE;
    if (r->key_len && (type == STUN_MSG_ALLOCATE_RESPONSE || type == STUN_MSG_PING_PAYLOAD_RESPONSE)) {
        if (!verify_stun_msg_integrity(msg, size, r->key, r->key_len, PJ_TRUE)) {
            PJ_LOG(2, (kSender, "Error: Dropping incoming relay message (integrity check "
                                "failed)."));
            return PJ_EINVAL;
        }
        // The attribute is cut from both the header's length field and size, so that the two agree
        // and the parsers below do not meet it. The new length is written back in network byte
        // order.
        const pj_uint16_t len = (pj_uint16_t)(rd16(msg + 2) - STUN_INTEGRITY_ATTR_LEN);
        msg[2] = (pj_uint8_t)(len >> 8);
        msg[3] = (pj_uint8_t)len;
        size -= STUN_INTEGRITY_ATTR_LEN;
        verified = PJ_TRUE;
    }
    switch (type) {
    case STUN_MSG_ALLOCATE_RESPONSE:
    case STUN_MSG_ALLOCATE_ERROR:
        return handle_allocate_response(t, relay_idx, proto, msg, size);
    case STUN_MSG_PING_PAYLOAD_RESPONSE:
        // The downlink estimator is asked first; unless it returns success, the same reply goes on
        // to the general handler.
        if (ko_one_side_bwe_handle_dl_ping_resp_s(t->one_side_bwe, &t->base, relay_idx, msg,
                                                  size, verified, t->cfg.padded) == PJ_SUCCESS)
            return PJ_SUCCESS;
        return handle_ping_response(t, relay_idx, 0, msg, size, verified);
    case STUN_MSG_PING_RESPONSE:
        return handle_ping_response(t, relay_idx, 0, msg, size, verified);
    default:
        PJ_LOG(4, (kSender, "Info: received unknown relay message (type: %04x).", type));
        return PJ_EIGNORED;
    }
}

/* ------------------------------------------------- failure and liveness */

void ko_tp_binds_failed_check(transport_p2p *t)
{
    // The event is posted once. ko_tp_set_protocol clears the flag, so it can be posted again
    // after a protocol change made that way.
    if (t->binds_failed_posted)
        return;
    const pj_uint64_t now = ko_tp_now_ms(t);
    int protos[2];
    const unsigned np = protocols_in_use(t, protos);
    for (unsigned i = 0; i < t->cfg.relay_count; ++i) {
        for (unsigned k = 0; k < np; ++k) {
            const int p = protos[k];
            if (!first_slot(&t->cfg.relays[i], p))
                continue;
            const ko_tp_bind_rec_t *b = &t->conns[i].bind[p];
            // One relay that is bound, has retries left or is still within its timeout is enough
            // to hold the event back. With a limit of 2 and a timeout of 1000, a second request at
            // 5000 can count as failed from 6000.
            if (b->bound || (unsigned)b->retries < ko_tp_max_bind_retries(t, p) ||
                (b->last_req_ms &&
                 elapsed(now, b->last_req_ms) < t->cfg.re.relay_bind_params[p].bind_timeout_in_msec))
                return;
        }
    }
    t->binds_failed_posted = 1;
    PJ_LOG(4, (kSender, "No relay is responsive, send kRelayBindsFailed event to app"));
    (void)ko_transport_post_event(t, KO_TP_EVENT_RELAY_BINDS_FAILED, nullptr, 0);
}

// Resets or rebinds relays that have gone silent. It acts while the relay path is active and no
// candidate pair is chosen. With cfg.re.proto 1 it judges each relay in use separately; otherwise
// it judges all of them by the latest packet from any.
void ko_tp_relay_liveness(transport_p2p *t)
{
    if (t->best_cand_pair_idx >= 0 || !t->cfg.relay_count || !t->relay_active)
        return;
    const pj_uint64_t now = ko_tp_now_ms(t);
    if (t->last_relay_reset_ms && elapsed(now, t->last_relay_reset_ms) < KO_TP_RELAY_SILENCE_MS)
        return;
    if (t->cfg.re.proto == 1) {
        for (unsigned i = 0; i < t->cfg.relay_count; ++i) {
            connection_t *c = &t->conns[i];
            if (!(t->cfg.relays[i].mark == 2 || (int)i == t->cfg.elected_relay))
                continue;
            const pj_uint64_t rx = __atomic_load_n(&c->last_rx_ms, __ATOMIC_RELAXED);
            // A relay not heard yet is timed from when the relay path became active, so it gets
            // the full silence period first.
            const pj_uint64_t heard = rx ? rx : t->relay_active_ms;
            if (elapsed(now, heard) < KO_TP_RELAY_SILENCE_MS)
                continue;
            // This relay used to answer pings, its last answer is too old, and a newer ping has
            // been out for more than half the silence period. That is taken as proof enough to
            // reset without trying a rebind.
            if (c->ping_responses && elapsed(now, c->last_pong_ms) > KO_TP_RELAY_SILENCE_MS &&
                c->last_ping_ms > c->last_pong_ms &&
                elapsed(now, c->last_ping_ms) > KO_TP_RELAY_SILENCE_MS / 2) {
                reset_relays_locked_rc(t, "No data and pings from relay %d resetting relay "
                                          "contexts",
                                       (int)i);
                return;
            }
            // The age of the last bind picks the step. If the silence period were 10000, a bind
            // over 10000 old leads to a new one, the next 5000 ms are spent waiting, and continued
            // silence between 5000 and 10000 leads to a reset.
            const pj_uint64_t since_bind = elapsed(now, c->bind[t->proto].last_req_ms);
            if (since_bind < KO_TP_RELAY_SILENCE_MS / 2)
                continue;
            if (since_bind > KO_TP_RELAY_SILENCE_MS) {
                // Cleared first so the fresh bind starts with no retries used and its reply is
                // handled as a first one; a set bound flag would end handle_allocate_response
                // early.
                clear_bind_records(c);
                (void)ko_tp_bind_relay(t, (int)i, t->proto, PJ_TRUE);
                continue;
            }
            reset_relays_locked_rc(t, "No data from relay %d after rebind attempt, resetting "
                                      "relay contexts",
                                   (int)i);
            // A reset covers all relays, so the remaining ones need no look in this pass.
            return;
        }
        return;
    }
    pj_uint64_t last = 0;
    for (unsigned i = 0; i < t->cfg.relay_count; ++i) {
        /* The receive path stamps it under rrx only. */
        const pj_uint64_t rx = __atomic_load_n(&t->conns[i].last_rx_ms, __ATOMIC_RELAXED);
        if (rx > last)
            last = rx;
    }
    // If no relay has been heard since the last reset, last is 0 and nothing happens. As a reset
    // zeroes last_rx_ms, it is not repeated until data has arrived and stopped again.
    if (last && elapsed(now, last) >= KO_TP_RELAY_SILENCE_MS)
        reset_relays_locked_rc(t, "No data from relays, resetting relay contexts", -1);
}

// Rebinds relays in use that were heard once but not for KO_TP_RELAY_STALE_MS. Since the records
// are cleared first, forced makes a difference just when the retry limit is 0.
void ko_tp_rebind_stale_relays(transport_p2p *t, pj_bool_t forced)
{
    const pj_uint64_t now = ko_tp_now_ms(t);
    for (unsigned i = 0; i < t->cfg.relay_count; ++i) {
        const bool wanted = (int)i == t->cfg.elected_relay ||
                            (t->cfg.re.proto == 1 && t->cfg.relays[i].mark);
        connection_t *c = &t->conns[i];
        const pj_uint64_t rx = __atomic_load_n(&c->last_rx_ms, __ATOMIC_RELAXED);
        if (!wanted || !rx || elapsed(now, rx) < KO_TP_RELAY_STALE_MS)
            continue;
        clear_bind_records(c);
        pj_status_t st = ko_tp_bind_relay(t, (int)i, t->proto, forced);
        PJ_LOG(4, (kSender, "Rebinding to relay %d, status %d", (int)i, st));
    }
}

// Returns all relay state to that before the first bind and starts a new round. It takes no lock:
// ko_tp_set_protocol calls it with all locks held, reset_relays_locked_rc with rc_mutex.
void reset_relays_info(transport_p2p *t)
{
    PJ_LOG(4, (kSender, "reset_relays_info"));
    // Covers the whole array, not just relay_count, so every connection points at its own relay
    // record afterwards.
    for (unsigned i = 0; i < KO_TP_MAX_RELAYS; ++i) {
        connection_t *c = &t->conns[i];
        relay_info_t *r = &t->cfg.relays[i];
        c->relay = r;
        clear_bind_records(c);
        // Atomic because the receive path writes this field without the locks held here.
        __atomic_store_n(&c->last_rx_ms, (pj_uint64_t)0, __ATOMIC_RELAXED);
        c->last_ping_ms = 0;
        c->last_pong_ms = 0;
        c->ping_requests = 0;
        for (int p = 0; p < KO_TP_PROTOCOLS; ++p) {
            r->own_lat[p].state = KO_TP_LAT_NONE;
            r->own_lat[p].priority = KO_TP_PRIORITY_UNKNOWN;
        }
        r->mark = 0;
        r->latency_sent = 0;
    }
    // Picked up by the next ko_tp_bind_round, which restarts the UDP timeout.
    t->relays_reset = 1;
    t->cfg.elected_relay = -1;
    // The round stays within 0 to 63: after 63 comes 0.
    t->cfg.round = (pj_uint8_t)((t->cfg.round + 1) % 64);
    t->last_rx_relay = -1;
    if (t->cfg.re.proto == 0)
        t->cfg.bias -= KO_TP_BIAS_STEP_MS;
}

/* ----------------------------------------------------- protocol choice */

namespace {

bool is_loopback(const pj_sockaddr *a)
{
    if (a->addr.sa_family == pj_AF_INET())
        return (reinterpret_cast<const pj_uint8_t *>(&a->ipv4.sin_addr))[0] == 127;
    static const pj_uint8_t lo6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a->addr.sa_family == pj_AF_INET6() && std::memcmp(&a->ipv6.sin6_addr, lo6, 16) == 0;
}

/* Where the sockets bind: the interface address when one is set, the
 * loopback address when the relays are on this host, else the host's
 * default address of the relay family. */
pj_status_t local_bind_addr(transport_p2p *t, pj_sockaddr *out)
{
    if (ko_tp_alt_bind_addr(t, out))
        return PJ_SUCCESS;
    if (t->ifaces[0].addr.addr.sa_family == t->relay_af) {
        *out = t->ifaces[0].addr;
        // The stored address may carry a port; 0 lets the system choose a free one for each
        // socket.
        pj_sockaddr_set_port(out, 0);
        return PJ_SUCCESS;
    }
    // The first relay stands for all of them, through its UDP address or, failing that, its TCP
    // one.
    const pj_sockaddr *relay = t->cfg.relay_count ? first_slot(&t->cfg.relays[0], 0) : nullptr;
    if (!relay && t->cfg.relay_count)
        relay = first_slot(&t->cfg.relays[0], 1);
    if (relay && is_loopback(relay)) {
        pj_str_t lo = pj_str(const_cast<char *>(t->relay_af == pj_AF_INET() ? "127.0.0.1" : "::1"));
        return pj_sockaddr_init(t->relay_af, out, &lo, 0);
    }
    pj_status_t st = pj_gethostip(t->relay_af, out);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Error getting default host IP"));
        return st;
    }
    pj_sockaddr_set_port(out, 0);
    return PJ_SUCCESS;
}

// Gives the socket the transport's own clock, so times on both sides compare. user is the
// transport set as clock_user.
pj_uint64_t sock_clock(void *user) { return ko_tp_now_ms(static_cast<transport_p2p *>(user)); }

} // namespace

// Creates the socket for one protocol on interface 0 and does nothing if it exists, so callers may
// repeat it. On an error the transport's fields are unchanged.
pj_status_t ko_tp_create_sock(transport_p2p *t, int proto)
{
    if (t->ifaces[0].sock[proto]) {
        PJ_LOG(4, (kSender, "%s asock already created", ko_tp_proto_name(proto)));
        return PJ_SUCCESS;
    }
    pj_sockaddr addr;
    pj_status_t st = local_bind_addr(t, &addr);
    if (st != PJ_SUCCESS)
        return st;
    ko_transport_active_sock_cb cb;
    pj_bzero(&cb, sizeof(cb));
    cb.on_data_recvfrom = &ko_tp_on_data_recvfrom;
    cb.on_data_sent = &ko_tp_on_data_sent;
    cb.on_connect_complete = &ko_tp_on_connect_complete;
    ko_transport_active_sock_env env;
    pj_bzero(&env, sizeof(env));
    env.now_ms = &sock_clock;
    env.clock_user = t;
    env.get_random_bytes = t->env.get_random_bytes;
    env.random_user = t->env.rnd_user;
    ko_transport_active_sock *sock = nullptr;
    st = ko_transport_active_sock_create_with_sock(
        proto == 1 ? KO_ASOCK_KIND_TCP : KO_ASOCK_KIND_UDP, t->pool, t->ioqueue, &addr,
        &t->cfg.tp.ko_asock_cfg, &cb, t, 0, &sock, PJ_INVALID_SOCKET, &env);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "ko_transport_active_sock_create error: %d", st));
        return st;
    }
    t->ifaces[0].sock[proto] = sock;
    // Keeps the chosen address, so a later socket for the other protocol binds to the same one
    // through local_bind_addr.
    if (t->ifaces[0].addr.addr.sa_family != t->relay_af)
        t->ifaces[0].addr = addr;
    if (!t->num_conns)
        t->num_conns = 1;
    if (proto == 1)
        t->tcp_created = 1;
    return PJ_SUCCESS;
}

// Changes protocol with a full relay reset. The socket is made first, before the locks are taken,
// so a failure leaves the old protocol and its binds in place.
pj_status_t ko_tp_set_protocol(transport_p2p *t, int proto)
{
    pj_status_t st = ko_tp_create_sock(t, proto);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Set transport to protocol %s failed", ko_tp_proto_name(proto)));
        return st;
    }
    ko_transport_lock_all(t);
    PJ_LOG(4, (kSender, "Set transport to protocol %s succeeded", ko_tp_proto_name(proto)));
    t->proto = proto;
    t->binds_failed_posted = 0;
    reset_relays_info(t);
    ko_transport_unlock_all(t);
    return PJ_SUCCESS;
}

// Changes protocol during a call without a relay reset: the elected relay and the bind records are
// kept, unlike in ko_tp_set_protocol.
pj_status_t set_best_transport_protocol(transport_p2p *t, int proto)
{
    if (proto == t->proto)
        return PJ_SUCCESS;
    PJ_LOG(4, (kSender, "Switch transport protocol from %s to %s ", ko_tp_proto_name(t->proto),
               ko_tp_proto_name(proto)));
    t->proto = proto;
    if (proto == 0 && t->ifaces[0].sock[1]) {
        PJ_LOG(4, (kSender, "Close TCP activesock"));
        /* Closed by the flush, outside the locks. */
        t->tcp_close_pending = 1;
        (void)ko_sem_post(t->worker_sem);
        t->simultaneous_tcp = 0;
        t->tcp_closed = 1;
        t->tcp_created = 0;
    }
    // Forced, because the relay may already be bound or out of retries on this protocol and would
    // otherwise be skipped. A negative index means no relay is elected.
    if (t->cfg.elected_relay >= 0) {
        PJ_LOG(4, (kSender, "set_best_transport_protocol: resending extra relay bind to chosen "
                            "relay %d",
                   t->cfg.elected_relay));
        (void)ko_tp_bind_relay(t, t->cfg.elected_relay, proto, PJ_TRUE);
    }
    return PJ_SUCCESS;
}
