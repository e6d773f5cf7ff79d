/* Relay latency exchange and election of the call transport: the own
 * latency measured from allocate responses, the latencies the peers report
 * (with the stash for messages ahead of the relay information), the
 * election of the relay all parties send through, the best receive relay
 * per peer, and a relay election received from the callee. */
#include "ko_transport_p2p_int.h"

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace {

/* Election protocols of the re section. */
const int kProtoCallee = 0;     /* one-to-one: the callee elects */
const int kProtoLatencies = 1;  /* every party exchanges latencies */

/* Protocol 1 value layout. */
const pj_uint32_t kLatencyMask = 0xFFFFFFu;
// Tells which clock a latency was measured with: set for a server timestamp, clear for a round
// trip on the sender's own clock.
const pj_uint32_t kServerBit = 1u << 24;
// Bits 0 to 23 hold the latency, bit 24 the server flag and bits 25 to 30 the round. Bit 31 stays
// zero.
const int kRoundShift = 25;
const pj_uint32_t kRoundMask = 0x3Fu;
// The largest positive 24-bit value is reserved as a marker, so a real latency must not be sent
// with it.
const pj_uint32_t kUnreachable = 0x7FFFFFu;

/* Protocol 0 offsets: a round trip sent by the caller, and an absolute
 * election value sent by the callee. */
const pj_int64_t kRttOffset = 0x28000000;
// A round trip plus kRttOffset has to stay in this window, which is how the receiver tells it from
// a plain latency. There is room for 0x08000000 ms below the offset and 0x07FFFFFF above it.
const pj_int64_t kRttLo = 0x20000000;
const pj_int64_t kRttHi = 0x2FFFFFFF;
const pj_int64_t kElectionAbsOffset = 0x10000000;
const pj_int64_t kElectionAbsLo = 0x30000000;
const pj_int64_t kElectionAbsHi = 0x3FFFFFFF;
// The sum of kRttOffset and kElectionAbsOffset. Subtracting it takes off both in one step, so
// 0x38000064 gives back 100 ms.
const pj_int32_t kElectionAbsSub = 0x38000000;
// One below kRttLo, so a plain value capped here can't be taken for an offset round trip.
const pj_int64_t kPlainMax = 0x1FFFFFFF;

const int kPolicyUdpAndTcp = 3;
// Appears just in the log line, for a peer without a measured receive relay.
const pj_uint8_t kAbsUnknown = 255;

bool group_call(const transport_p2p_config *cfg)
{
    // One-to-one calls keep the transaction ID at zero or below; a positive one selects the group
    // rules.
    return cfg->relay_tid > 0;
}

bool rtt_source(const transport_p2p_config *cfg)
{
    return cfg->re.timestamp_source == 1 || cfg->re.timestamp_source == 2;
}

unsigned relay_count(const transport_p2p_config *cfg)
{
    // The count is capped at the array size, so loops over relays stay in bounds whatever the
    // configuration says.
    return cfg->relay_count < KO_TP_MAX_RELAYS ? cfg->relay_count : KO_TP_MAX_RELAYS;
}

unsigned peer_count(const transport_p2p_config *cfg)
{
    return cfg->peer_count < KO_TP_MAX_PEERS ? cfg->peer_count : KO_TP_MAX_PEERS;
}

pj_int32_t clamp32(pj_int64_t v)
{
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (pj_int32_t)v;
}

/* The 24-bit signed latency of a protocol 1 value. */
pj_int32_t sign24(pj_uint32_t v)
{
    v &= kLatencyMask;
    // Copies bit 23 into the upper byte, so 0xFFFFF6 becomes -10 and 0x00002D stays 45. Negative
    // latencies are possible because of clock differences and the bias.
    return (v & 0x800000u) ? (pj_int32_t)(v | 0xFF000000u) : (pj_int32_t)v;
}

/* The first protocol (UDP, then TCP) whose entry is measured, or -1. */
int measured_proto(const ko_tp_latency_entry_t *per_proto)
{
    for (int x = 0; x < KO_TP_PROTOCOLS; ++x)
        if (per_proto[x].state == KO_TP_LAT_MEASURED)
            return x;
    return -1;
}

void copy_device_id(char *dst, const char *src)
{
    // The whole field is cleared and at most all but its last byte copied, so the text stays
    // terminated. A null source gives an empty ID.
    std::memset(dst, 0, KO_TP_DEVICE_ID_TEXT);
    if (src)
        std::strncpy(dst, src, KO_TP_DEVICE_ID_TEXT - 1);
}

const char *addr_text(const pj_sockaddr *a, char *buf, int size)
{
    buf[0] = '\0';
    if (a->addr.sa_family != pj_AF_INET() && a->addr.sa_family != pj_AF_INET6())
        return "none";
    return pj_sockaddr_print(a, buf, size, 3);
}

/* The own side's protocol on a relay for the election, or -1. */
int own_proto(const transport_p2p *t, unsigned r)
{
    int x = measured_proto(t->cfg.relays[r].own_lat);
    // When the callee elects, a relay that has a measurement but no successful bind yet doesn't
    // count as reachable for the own side.
    if (x >= 0 && t->cfg.re.proto == kProtoCallee && !t->conns[r].bound)
        return -1;
    return x;
}

/* What the candidates of one relay are compared by. */
struct candidate_t
{
    int relay;
    // Parties with a measured latency on this relay, the own side included. It is compared before
    // anything else.
    unsigned n;
    // Kept in 64 bits because single latencies may already lie near 0x28000000, so a few of them
    // overflow 32 bits.
    pj_int64_t sum;
    // The largest priority number among the parties; lower numbers are better, so this is the
    // weakest link.
    int worst_priority;
    unsigned udp;
    // Latency of the party the election is for: the own side when choosing where to send, one peer
    // when choosing where it is received.
    pj_int32_t ref;
};

/* Whether c takes the place of best (same party count). */
bool wins_tie(const transport_p2p_config *cfg, const candidate_t &c, const candidate_t &best)
{
    // In this mode the first relay with the highest party count stays, so the order of the relay
    // list decides.
    if (cfg->re.mode == 1)
        return false;
    // The criteria are tried in turn: lower worst priority, then more parties on UDP, then
    // latency. The first that applies and differs settles it.
    if (cfg->re.use_relay_priority && c.worst_priority != best.worst_priority)
        return c.worst_priority < best.worst_priority;
    if (cfg->tp.transport_protocol_policy == kPolicyUdpAndTcp && c.udp != best.udp)
        return c.udp > best.udp;
    if (cfg->re.timestamp_source == 2 || cfg->re.timestamp_source == 3)
        return c.ref < best.ref;
    // The comparison is strict, so with equal latencies the relay with the lower index is kept.
    return c.sum < best.sum;
}

/* After an election that chose relay (or changed nothing): the relay path
 * becomes active once the chosen relay is bound. */
void activate_after_election(transport_p2p *t, int relay, pj_status_t status)
{
    // PJ_EIGNORED means the election changed nothing, yet the relay may have been bound since the
    // last run. It therefore goes on to the activation check.
    if (status != PJ_SUCCESS && status != PJ_EIGNORED) {
        PJ_LOG(2, (KO_TP_SENDER, "update_best_relays: status %d", status));
        return;
    }
    if (relay < 0 || (unsigned)relay >= relay_count(&t->cfg))
        return;
    if (t->conns[relay].bound) {
        // The time and the event belong to the change from inactive to active, so repeated
        // elections don't report the connection again.
        if (!t->relay_active) {
            t->relay_active = 1;
            t->relay_active_ms = ko_tp_now_ms(t);
            PJ_LOG(3, (KO_TP_SENDER, "%s relay active", ko_tp_proto_name(t->proto)));
            ko_transport_post_event(t, KO_TP_EVENT_RELAY_CONNECTED, NULL, 0);
        }
    } else if (t->cfg.re.proto == kProtoCallee) {
        PJ_LOG(1, (KO_TP_SENDER, "Error, no bind success, but setting relay election"));
    }
}

/* Switches to the chosen relay's own protocol when both are allowed and
 * sends media there. */
void take_relay(transport_p2p *t, int relay)
{
    t->cfg.elected_relay = relay;
    // With UDP and TCP both allowed, the transport follows the protocol the own side measured on
    // this relay, UDP first. This may change t->proto, so the media destination is looked up
    // afterwards.
    if (t->cfg.tp.transport_protocol_policy == kPolicyUdpAndTcp) {
        int x = measured_proto(t->cfg.relays[relay].own_lat);
        if (x >= 0)
            (void)set_best_transport_protocol(t, x);
    }
    ko_tp_set_media_dest_to_relay(t, relay, t->proto);
}

pj_status_t elect_callee_proto(transport_p2p *t, int relay, pj_int32_t sum)
{
    transport_p2p_config *cfg = &t->cfg;
    /* In protocol 0 the callee elects from the caller's latencies. */
    if (relay == cfg->elected_relay || sum == cfg->elected_latency || !cfg->callee)
        return PJ_EIGNORED;
    /* A re-election never reports a higher latency than the one before:
     * the caller ignores elections above its stored value. */
    const bool had_relay = cfg->elected_relay >= 0;
    // take_relay overwrites elected_relay, which is why had_relay was read before it.
    take_relay(t, relay);
    // If 120 was elected before and the new relay sums to 150, 119 is stored and sent. The caller
    // refuses values above its own 120, so 150 would be ignored there.
    if (had_relay && sum > cfg->elected_latency)
        cfg->elected_latency = clamp32((pj_int64_t)cfg->elected_latency - 1);
    else
        cfg->elected_latency = sum;

    // The protocol may be unset, so it is replaced by index 0 before it is used as an array index.
    const int x = t->proto >= 0 && t->proto < KO_TP_PROTOCOLS ? t->proto : 0;
    const pj_int64_t peer_lat = cfg->relays[relay].peer_lat[0][x].latency;
    // The caller's value is stored with its offset still in it, so the window tells whether it was
    // sent as a round trip. Peer 0 is the other side of a one-to-one call.
    const bool absolute = rtt_source(cfg) && peer_lat >= kRttLo && peer_lat <= kRttHi;
    const pj_int32_t rtt =
        absolute ? clamp32((pj_int64_t)cfg->elected_latency - kRttOffset) : cfg->elected_latency;
    PJ_LOG(4, (KO_TP_SENDER, "Min latency relay idx: %d, RTT: %dms, absolute: %d", relay, rtt,
               absolute ? 1 : 0));
    (void)ko_tp_store_peer_abs_rtt(t, 0, rtt, absolute);

    ko_transport_relay_election_t ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.addr = t->media_dest;
    // If the caller sent 60 ms as 0x2800003C and the own latency is 40, the sum is 0x28000064.
    // That is stored as the round trip of 100 ms, and adding the second offset sends 0x38000064,
    // which the caller turns back into 100.
    ev.latency = (pj_uint32_t)((pj_int64_t)cfg->elected_latency +
                               (absolute ? kElectionAbsOffset : 0));
    ko_transport_post_event(t, KO_TP_EVENT_RELAY_ELECTED, &ev, sizeof(ev));
    return PJ_SUCCESS;
}

void elect_latencies_proto(transport_p2p *t, int relay)
{
    transport_p2p_config *cfg = &t->cfg;
    take_relay(t, relay);
    // Sending uses one relay for the whole call, while each peer can have its own best relay for
    // what it sends to us.
    for (unsigned q = 0; q < peer_count(cfg); ++q) {
        peer_info_t *peer = &cfg->peers[q];
        int rx = -1;
        pj_int32_t sum = 0, ref = 0;
        if (find_best_relay(t, (int)q, &rx, &sum, &ref) != PJ_SUCCESS)
            rx = -1;
        peer->best_rx_relay = rx;
        pj_int32_t latency = 0;
        pj_uint8_t abs_shown = kAbsUnknown;
        int x = rx >= 0 ? measured_proto(cfg->relays[rx].peer_lat[q]) : -1;
        if (x >= 0) {
            const ko_tp_latency_entry_t *pe = &cfg->relays[rx].peer_lat[q][x];
            const ko_tp_latency_entry_t *oe = &cfg->relays[rx].own_lat[x];
            latency = clamp32((pj_int64_t)pe->latency + oe->latency);
            // A latency from server timestamps contains the offset between two clocks. The sum is
            // a true round trip just when both halves were measured as round trips.
            const bool absolute = pe->kind == KO_TP_LAT_KIND_RTT && oe->kind == KO_TP_LAT_KIND_RTT;
            abs_shown = absolute ? 1 : 0;
            // The helper reports whether the value was accepted. If not, the old round trip is
            // cleared so that it doesn't outlive the relay it belonged to.
            if (!ko_tp_store_peer_abs_rtt(t, (int)q, latency, absolute))
                peer->abs_rtt = 0;
        } else {
            peer->abs_rtt = 0;
        }
        PJ_LOG(4, (KO_TP_SENDER, "Best relay with '%s': idx tx, %d, rx: %d, latency: %dms "
                                 "(absolute: %d)",
                   peer->device_id, relay, rx, latency, abs_shown));
    }
    // Runs after the loop because the marks are derived from the best_rx_relay values set in it.
    ko_tp_update_relay_marks(cfg);
}

bool rapi_held(transport_p2p *t)
{
    return ko_tp_assert_held(&t->rapi_mutex, 1) ? true : false;
}

} // namespace

/* ------------------------------------------------------------- helpers */

int ko_tp_find_peer(const transport_p2p_config *cfg, const char *device_id)
{
    if (!cfg || !device_id)
        return -1;
    // Compares no more characters than copy_device_id keeps, so an ID cut to the field's length
    // still finds its peer.
    for (unsigned i = 0; i < peer_count(cfg); ++i)
        if (std::strncmp(cfg->peers[i].device_id, device_id, KO_TP_DEVICE_ID_TEXT - 1) == 0)
            return (int)i;
    return -1;
}

pj_bool_t ko_tp_latency_better(const ko_tp_latency_entry_t *n, const ko_tp_latency_entry_t *o)
{
    if (n->state == KO_TP_LAT_NONE)
        return PJ_FALSE;
    // Handles the cases without two numbers to compare. Unreachable replaces a measurement or an
    // empty entry, and a measurement replaces an empty entry but not an unreachable one. A peer's
    // unreachable report therefore stands until its next round.
    if (n->state == KO_TP_LAT_UNREACHABLE || o->state != KO_TP_LAT_MEASURED)
        return o->state != KO_TP_LAT_UNREACHABLE;
    return n->latency < o->latency;
}

pj_uint32_t ko_tp_encode_latency(const transport_p2p_config *cfg, int proto,
                                 const ko_tp_latency_entry_t *own)
{
    if (proto == kProtoLatencies) {
        // The round is cut to six bits. In round 3 a round trip of 45 ms becomes 0x06000000 | 0x2D
        // = 0x0600002D; measured by server timestamps it would be 0x0700002D.
        const pj_uint32_t round = ((pj_uint32_t)cfg->round & kRoundMask) << kRoundShift;
        if (own->state != KO_TP_LAT_MEASURED)
            return round | (own->kind == KO_TP_LAT_KIND_RTT ? kUnreachable
                                                            : (kServerBit | kUnreachable));
        pj_uint32_t lat = (pj_uint32_t)own->latency & kLatencyMask;
        if (lat == kUnreachable)
            lat = kUnreachable - 1;     /* a measurement never reads as unreachable */
        return round | (own->kind != KO_TP_LAT_KIND_RTT ? kServerBit : 0) | lat;
    }
    const bool known = proto == kProtoCallee;
    if (!known)
        PJ_LOG(2, (KO_TP_SENDER, "Unknown relay election proto %d", proto));
    const pj_int64_t lat = own->latency;
    pj_int64_t v = lat;
    const int src = cfg->re.timestamp_source;
    if (src == 1 || src == 2) {
        // 120 ms is sent as 0x28000078. Clamping to the window keeps an extreme or very negative
        // value recognisable as a round trip at the receiver.
        v = lat + kRttOffset;
        if (v < kRttLo)
            v = kRttLo;
        if (v > kRttHi)
            v = kRttHi;
    } else if (!known && (src == 0 || src == 3) && v > kPlainMax) {
        // The cap applies to unknown protocols with a plain latency. Under protocol 0 such a value
        // goes out unchanged.
        v = kPlainMax;
    }
    if (v != lat)
        PJ_LOG(4, (KO_TP_SENDER, "Peer latency was adjusted before sending %d -> %d",
                   (int)lat, (int)(pj_int32_t)(pj_uint32_t)v));
    // A negative latency wraps here and comes back when the receiver casts the value to a signed
    // 32-bit integer.
    return (pj_uint32_t)v;
}

pj_bool_t ko_tp_store_peer_abs_rtt(transport_p2p *t, int peer_idx, pj_int32_t value,
                                   pj_bool_t absolute)
{
    // False means nothing was stored and the caller decides about the old value. True is also
    // returned when the value was accepted but had not changed.
    if (!rtt_source(&t->cfg) || !absolute)
        return PJ_FALSE;
    peer_info_t *peer = peer_info_at(&t->cfg, peer_idx);
    if (!peer)
        return PJ_FALSE;
    pj_int64_t v = value;
    if (t->cfg.re.proto == kProtoCallee && v < 0) {
        /* Undo the bias of the relay resets. */
        const pj_int64_t step = KO_TP_BIAS_STEP_MS;
        // Adds the smallest number of whole steps that brings the value to zero or above. With a
        // step S, -2.5 S gains 3 S and becomes 0.5 S.
        v += ((-v + step - 1) / step) * step;
    }
    if (peer->abs_rtt != (pj_int32_t)v) {
        peer->abs_rtt = (pj_int32_t)v;
        PJ_LOG(4, (KO_TP_SENDER, "Absolute RTT for '%s' updated: %dms", peer->device_id,
                   peer->abs_rtt));
    }
    return PJ_TRUE;
}

void ko_tp_set_media_dest(transport_p2p *t, int relay_idx, const pj_sockaddr *addr)
{
    // An unchanged destination keeps its change time, so repeated elections of the same address
    // don't look like a switch to the send path.
    if (!addr || pj_sockaddr_cmp(addr, &t->media_dest) == 0)
        return;
    /* The send path reads the change time; there is no forwarding
     * server's session in this build to read the peer's uplink from. */
    t->media_dest_changed_ms = ko_tp_now_ms(t);
    std::memcpy(&t->media_dest, addr, sizeof(t->media_dest));
    char buf[PJ_INET6_ADDRSTRLEN + 10];
    PJ_LOG(4, (KO_TP_SENDER, "set elected relay addr to %s addr: %s",
               ko_tp_proto_name(t->proto), addr_text(addr, buf, sizeof(buf))));
    // An index outside the relay list is allowed: the address is still used and counts as not
    // external.
    relay_info_t *r = relay_info_at(&t->cfg, relay_idx);
    t->elected_external = r ? r->external : 0;
}

void ko_tp_set_media_dest_to_relay(transport_p2p *t, int relay_idx, int proto)
{
    relay_info_t *r = relay_info_at(&t->cfg, relay_idx);
    if (!r || proto < 0 || proto >= KO_TP_PROTOCOLS)
        return;
    // Each protocol has two slots, and the first of them is used: slot 0 for UDP, slot 2 for TCP.
    // An unset slot leaves the current destination in place.
    const ko_tp_addr_slot_t *slot = &r->slots[proto * 2];
    if (slot->set)
        ko_tp_set_media_dest(t, relay_idx, &slot->addr);
}

void ko_tp_update_relay_marks(transport_p2p_config *cfg)
{
    // The marks are rebuilt from nothing on each call, over the whole array, so relays beyond the
    // current count lose theirs too.
    for (unsigned r = 0; r < KO_TP_MAX_RELAYS; ++r)
        cfg->relays[r].mark = 0;
    for (unsigned q = 0; q < peer_count(cfg); ++q) {
        const peer_info_t *peer = &cfg->peers[q];
        if (peer->best_rx_relay < 0 || (unsigned)peer->best_rx_relay >= relay_count(cfg))
            continue;
        relay_info_t *r = &cfg->relays[peer->best_rx_relay];
        // 2 means that a peer who isn't paused is received through this relay, 1 that just paused
        // peers are. A paused peer doesn't lower a 2, so the order of the peers doesn't matter.
        if (!peer->paused)
            r->mark = 2;
        else if (r->mark != 2)
            r->mark = 1;
    }
}

/* ------------------------------------------------------ own latencies */

void ko_tp_own_latency_from_alloc(transport_p2p *t, int relay_idx, int proto,
                                  const pj_uint8_t tid[STUN_TID_LEN], pj_uint64_t server_ts,
                                  pj_bool_t has_priority, pj_uint8_t priority,
                                  pj_uint64_t rx_wall_ms)
{
    // The caller holds the relay mutex, as the latencies changed here feed straight into the
    // election at the end. Without it the response is dropped.
    if (!t || proto < 0 || proto >= KO_TP_PROTOCOLS || !rapi_held(t))
        return;
    transport_p2p_config *cfg = &t->cfg;
    relay_info_t *relay = relay_info_at(cfg, relay_idx);
    if (!relay)
        return;
    connection_t *conn = &t->conns[relay_idx];
    ko_tp_latency_entry_t *own = &relay->own_lat[proto];

    // For a round trip the end time is the local receive time; otherwise it is the server's
    // timestamp, and the result then includes the difference between the two clocks and can be
    // negative.
    const bool rtt = rtt_source(cfg);
    const pj_int32_t kind = rtt ? KO_TP_LAT_KIND_RTT : KO_TP_LAT_KIND_SERVER_TS;
    const pj_int64_t now = rtt ? (pj_int64_t)rx_wall_ms : (pj_int64_t)server_ts;

    const ko_tp_bind_rec_t *bind = &conn->bind[proto];
    pj_int64_t sent = (pj_int64_t)bind->last_req_wall_ms;
    // The counter can exceed the ring size once old requests were overwritten, so it is capped
    // before it bounds the search.
    const unsigned filled = bind->ring_count < KO_TP_BIND_RING ? bind->ring_count : KO_TP_BIND_RING;
    // Times the response against the request it answers. With requests at 1000 and 1500 and the
    // first answered at 1620, the latency is 620 and not 120. Without an ID or a match, the last
    // request's time is used.
    for (unsigned i = 0; tid && i < filled; ++i) {
        if (std::memcmp(bind->ring[i].tid, tid, STUN_TID_LEN) == 0) {
            sent = (pj_int64_t)bind->ring[i].wall_ms;
            break;
        }
    }
    const pj_int32_t lat = clamp32(now - sent);

    pj_uint8_t prio = KO_TP_PRIORITY_UNKNOWN;
    // A response without a priority keeps the one learned earlier. If priorities aren't in use,
    // the unknown value is stored.
    if (cfg->re.use_relay_priority)
        prio = has_priority ? priority : own->priority;

    const bool latencies = cfg->re.proto == kProtoLatencies;
    ko_tp_latency_entry_t n = {KO_TP_LAT_MEASURED, kind, lat, prio};
    bool elect = true;
    // A worse measurement is not stored, but elect stays true, so the election still runs. That
    // matters when the relay was bound in the meantime.
    if (latencies && !ko_tp_latency_better(&n, own)) {
        PJ_LOG(4, (KO_TP_SENDER, "Ignored higher relay latency for relay idx %d: %dms with bias: "
                                 "%dms",
                   relay_idx, lat, cfg->bias));
    } else {
        PJ_LOG(4, (KO_TP_SENDER, "Relay %s latency for relay idx %d: %dms with bias: %dms",
                   ko_tp_proto_name(proto), relay_idx, lat, cfg->bias));
        if (latencies && relay->latency_sent) {
            ko_tp_latency_entry_t thr = n;
            // A latency already reported must improve by more than the threshold to be replaced.
            // With 80 stored and a threshold of 10, a new 75 counts as 85 and is ignored, while 60
            // counts as 70 and is taken.
            thr.latency = clamp32((pj_int64_t)lat + cfg->re.latency_update_threshold);
            if (!ko_tp_latency_better(&thr, own)) {
                PJ_LOG(4, (KO_TP_SENDER, "Ignored relay latency for relay idx %d: %dms, old is "
                                         "%dms, threshold is %dms",
                           relay_idx, lat, own->latency, (int)cfg->re.latency_update_threshold));
                elect = false;
            } else {
                // Clearing the flag lets the better value go out as a new event below.
                relay->latency_sent = 0;
            }
        }
        if (elect) {
            own->state = KO_TP_LAT_MEASURED;
            own->kind = kind;
            // The bias is added on storing, so the election and the event both work with the
            // biased value.
            own->latency = clamp32((pj_int64_t)lat + cfg->bias);
            own->priority = prio;
            /* The caller reports its latencies for the callee to elect. */
            if ((!cfg->callee || latencies) && !relay->latency_sent) {
                ko_tp_event_relay_latency_t ev;
                std::memset(&ev, 0, sizeof(ev));
                ev.transaction_id = (pj_uint32_t)cfg->relay_tid;
                ev.relay.addr = relay->slots[proto * 2].addr;
                ev.relay.latency = ko_tp_encode_latency(cfg, cfg->re.proto, own);
                ev.relay.priority = prio;
                ko_transport_post_event(t, KO_TP_EVENT_RELAY_LATENCY, &ev, sizeof(ev));
                // The flag is kept per relay, not per protocol. In protocol 0 nothing in this
                // method clears it, so a relay's later measurements are stored without another
                // event.
                relay->latency_sent = 1;
            }
        }
    }
    if (elect)
        (void)update_best_relays(t);
}

/* ----------------------------------------------------- peer latencies */

int unpack_and_apply_relay_latency(transport_p2p_config *cfg, int relay_idx, int peer_idx,
                                   pj_uint32_t value, pj_uint8_t priority, int proto)
{
    relay_info_t *relay = relay_info_at(cfg, relay_idx);
    peer_info_t *peer = peer_info_at(cfg, peer_idx);
    if (!relay || !peer || proto < 0 || proto >= KO_TP_PROTOCOLS)
        return 0;
    ko_tp_latency_entry_t *e = &relay->peer_lat[peer_idx][proto];

    if (cfg->re.proto == kProtoCallee) {
        if (!group_call(cfg)) {
            e->state = KO_TP_LAT_MEASURED;
            // Stored as received, with the round-trip offset if the caller added one;
            // elect_callee_proto sorts that out later. A new value replaces the old one even if it
            // is higher.
            e->latency = (pj_int32_t)value;
            e->priority = priority;
            PJ_LOG(4, (KO_TP_SENDER, "Peer relay latency for relay idx %d: %dms", relay_idx,
                       e->latency));
            return 1;
        }
        PJ_LOG(2, (KO_TP_SENDER,
                   "unpack_and_apply_relay_latency: proto is not latencies in a group call"));
        // A group call has no single callee to elect for everyone, so the call changes to
        // exchanged latencies for good and this value is already read in that layout.
        cfg->re.proto = kProtoLatencies;
    }
    if (cfg->re.proto != kProtoLatencies)
        return 0;

    const int server = (value & kServerBit) ? 1 : 0;
    const int reachable = (value & kLatencyMask) != kUnreachable ? 1 : 0;
    ko_tp_latency_entry_t n;
    // The reverse of ko_tp_encode_latency: 0x0600002D gives round 3, a round trip and 45 ms.
    n.kind = server ? KO_TP_LAT_KIND_SERVER_TS : KO_TP_LAT_KIND_RTT;
    n.latency = sign24(value);
    n.state = reachable ? KO_TP_LAT_MEASURED : KO_TP_LAT_UNREACHABLE;
    n.priority = cfg->re.use_relay_priority ? priority : KO_TP_PRIORITY_UNKNOWN;
    const pj_uint8_t r = (pj_uint8_t)((value >> kRoundShift) & kRoundMask);
    const char *pname = ko_tp_proto_name(proto);

    if (peer->has_round) {
        const pj_uint8_t c = peer->round;
        if (r == c) {
            // Within one round just better news counts, so messages that arrive late or twice
            // can't make the entry worse.
            if (!ko_tp_latency_better(&n, e)) {
                PJ_LOG(4, (KO_TP_SENDER, "Ignored higher latency from '%s' for relay %d: %dms, "
                                         "server %d, reachable %d, round %d",
                           peer->device_id, relay_idx, n.latency, server, reachable, r));
                return 0;
            }
            *e = n;
            PJ_LOG(4, (KO_TP_SENDER, "Updated priority %u and %s latency from '%s' for relay %d: "
                                     "%dms, server %d, reachable %d, round %d",
                       (unsigned)n.priority, pname, peer->device_id, relay_idx, n.latency, server,
                       reachable, r));
            return 1;
        }
        // Rounds wrap at 64, so the distance is taken modulo 64. From 62 to 1 it is 3, a newer
        // round; from 1 to 62 it is 61, an older one that is dropped. A distance of exactly 32
        // still counts as newer.
        if (((unsigned)(r - c) & kRoundMask) > 32) {
            PJ_LOG(2, (KO_TP_SENDER, "Ignored latency from '%s' for relay %d: %dms, server %d, "
                                     "reachable %d, cur round %d, rcvd round %d",
                       peer->device_id, relay_idx, n.latency, server, reachable, c, r));
            return 0;
        }
    }
    PJ_LOG(4, (KO_TP_SENDER, "Updated (new round) priority %u and %s latency from '%s' for relay "
                             "%d: %dms, server %d, reachable %d, cur round %d, rcvd round %d",
               (unsigned)n.priority, pname, peer->device_id, relay_idx, n.latency, server,
               reachable, peer->round, r));
    // The first report of a newer round is taken whatever its latency, and so is the first report
    // from a peer without a round.
    peer->round = r;
    peer->has_round = 1;
    *e = n;
    /* What the peer reported in earlier rounds no longer holds. */
    for (unsigned i = 0; i < KO_TP_MAX_RELAYS; ++i)
        if ((int)i != relay_idx)
            cfg->relays[i].peer_lat[peer_idx][proto].state = KO_TP_LAT_NONE;
    return 1;
}

pj_status_t apply_relay_latencies(transport_p2p_config *cfg, const char *device_id,
                                  const ko_tp_latency_record_t *records, unsigned count)
{
    if (!cfg || !device_id || (!records && count))
        return PJ_EINVAL;
    const int p = ko_tp_find_peer(cfg, device_id);
    if (p < 0) {
        PJ_LOG(1, (KO_TP_SENDER, "apply_relay_latencies: Peer %.*s not found",
                   KO_TP_DEVICE_ID_TEXT - 1, device_id));
        return PJ_ENOTFOUND;
    }
    if (count > KO_TP_MAX_LATENCY_RECORDS)
        count = KO_TP_MAX_LATENCY_RECORDS;
    for (unsigned i = 0; i < count; ++i) {
        const ko_tp_latency_record_t *rec = &records[i];
        int proto = -1;
        // A record names its relay by address, and the matching address also tells which protocol
        // the latency belongs to.
        const int r = find_relay_by_addr(cfg->relays, relay_count(cfg), &rec->addr, &proto);
        // An unknown relay costs just this record; the rest of the message is still applied.
        if (r < 0 || proto < 0 || proto >= KO_TP_PROTOCOLS) {
            PJ_LOG(2, (KO_TP_SENDER, "apply_relay_latencies: unknown relay latency at idx %d",
                       (int)i));
            continue;
        }
        if (!unpack_and_apply_relay_latency(cfg, r, p, rec->latency, rec->priority, proto))
            continue;
        cfg->peers[p].af = rec->addr.addr.sa_family;
        // A peer that measured an external relay can reach it, so external relays are opened for
        // this call. Nothing here closes them again.
        if (cfg->relays[r].external) {
            cfg->allow_external = 1;
            PJ_LOG(4, (KO_TP_SENDER,
                       "Receive peer latency from external relay, allow to use external relay"));
        }
    }
    // Success means the peer was found, even if each record was unknown or outdated.
    return PJ_SUCCESS;
}

pj_status_t set_remote_relay_latencies(transport_p2p *t, const char *device_id,
                                       pj_int32_t transaction_id,
                                       const ko_tp_latency_record_t *records, unsigned count)
{
    if (!t || !device_id || (!records && count))
        return PJ_EINVAL;
    // Capped before the lock because the count also sizes the copy into the stash entry below.
    if (count > KO_TP_MAX_LATENCY_RECORDS)
        count = KO_TP_MAX_LATENCY_RECORDS;
    transport_p2p_config *cfg = &t->cfg;
    pj_status_t status = PJ_SUCCESS;
    ko_transport_lock_all(t);
    // A lower transaction ID belongs to relay information that was replaced since, so its
    // latencies no longer fit the relay list.
    if (transaction_id < cfg->relay_tid) {
        PJ_LOG(3, (KO_TP_SENDER,
                   "set_remote_relay_latencies: rejecting msg with transaction_id %d < %d",
                   transaction_id, cfg->relay_tid));
        status = PJ_EIGNORED;
    } else if (transaction_id > cfg->relay_tid) {
        /* Ahead of the relay information: kept until it comes. */
        if (transaction_id > cfg->stash_tid) {
            // The stash serves one transaction, the newest. With relay information 4 and stash 6,
            // a message for 5 is ignored, while one for 7 empties the stash and starts it anew.
            cfg->stash_tid = transaction_id;
            cfg->stash_count = 0;
        }
        if (transaction_id == cfg->stash_tid) {
            if (cfg->stash_count >= KO_TP_LATENCY_STASH) {
                PJ_LOG(2, (KO_TP_SENDER, "set_remote_relay_latencies: queue overflow %d > %d",
                           (int)cfg->stash_count + 1, KO_TP_LATENCY_STASH));
                // When the stash is full the oldest message makes room, as later ones carry
                // fresher latencies.
                std::memmove(&cfg->stash[0], &cfg->stash[1],
                             sizeof(cfg->stash[0]) * (KO_TP_LATENCY_STASH - 1));
                cfg->stash_count = KO_TP_LATENCY_STASH - 1;
            }
            ko_tp_stash_entry_t *e = &cfg->stash[cfg->stash_count++];
            std::memset(e, 0, sizeof(*e));
            copy_device_id(e->device_id, device_id);
            if (count)
                std::memcpy(e->records, records, sizeof(records[0]) * count);
            e->count = count;
            PJ_LOG(4, (KO_TP_SENDER, "set_remote_relay_latencies: stashed msg with "
                                     "transaction_id %d > %d, count %d",
                       transaction_id, cfg->relay_tid, (int)count));
        } else {
            PJ_LOG(4, (KO_TP_SENDER, "set_remote_relay_latencies: ignoring future msg with "
                                     "transaction_id %d < %d",
                       transaction_id, cfg->stash_tid));
        }
    } else {
        status = apply_relay_latencies(cfg, device_id, records, count);
        // A message from an unknown peer changed nothing, so no election follows it.
        if (status == PJ_SUCCESS)
            (void)update_best_relays(t);
    }
    ko_transport_unlock_all(t);
    return status;
}

pj_status_t ko_tp_apply_stashed_latencies(transport_p2p *t)
{
    if (!t)
        return PJ_EINVAL;
    // This method takes no lock itself; the caller must hold the relay mutex so that the relay
    // information can't change while the messages are replayed.
    if (!rapi_held(t))
        return PJ_EBUG;
    transport_p2p_config *cfg = &t->cfg;
    // Messages stashed for another transaction stay where they are, since they refer to relay
    // information that isn't the current one.
    if (cfg->stash_tid != cfg->relay_tid)
        return PJ_SUCCESS;
    pj_status_t status = PJ_SUCCESS;
    const unsigned n = cfg->stash_count < KO_TP_LATENCY_STASH ? cfg->stash_count
                                                              : KO_TP_LATENCY_STASH;
    for (unsigned i = 0; i < n; ++i) {
        const ko_tp_stash_entry_t *e = &cfg->stash[i];
        status = apply_relay_latencies(cfg, e->device_id, e->records, e->count);
        // The first message that fails ends the replay, and those behind it are dropped with it
        // when the count is zeroed.
        if (status != PJ_SUCCESS) {
            PJ_LOG(2, (KO_TP_SENDER, "Error applying latency from queue idx %d", (int)i));
            break;
        }
    }
    // Emptied before the election, so a second call replays nothing. One election at the end
    // covers the replayed messages together.
    cfg->stash_count = 0;
    (void)update_best_relays(t);
    return status;
}

/* ------------------------------------------------------------ election */

pj_status_t find_best_relay(transport_p2p *t, int peer_idx, int *relay, pj_int32_t *sum,
                            pj_int32_t *ref_latency)
{
    if (!t)
        return PJ_EINVAL;
    const transport_p2p_config *cfg = &t->cfg;
    // A negative peer_idx chooses the relay to send through, otherwise the one to receive that
    // peer from. The out values are written on success alone, and each may be null.
    if (peer_count(cfg) == 0) {
        PJ_LOG(4, (KO_TP_SENDER, "find_best_relay idx %d: no peers", peer_idx));
        return PJ_EBUG;
    }
    if (relay_count(cfg) == 0)
        return PJ_ENOTFOUND;
    if (peer_idx >= (int)peer_count(cfg))
        return PJ_EINVAL;
    // With this parameter on, a peer that isn't marked connected adds nothing to the party count
    // or the sum; ko_transport_p2p_set_peers_connected sets the marks.
    const bool only_connected = cfg->tp.md_params.caller_delay_relay_election_until_streaming_start;

    candidate_t best;
    std::memset(&best, 0, sizeof(best));
    best.relay = -1;
    for (unsigned r = 0; r < relay_count(cfg); ++r) {
        const relay_info_t *ri = &cfg->relays[r];
        const int ox = own_proto(t, r);
        candidate_t c;
        std::memset(&c, 0, sizeof(c));
        c.relay = (int)r;
        // The party the election is for must have a measurement on the relay; otherwise the relay
        // is no candidate, however good it is for the others.
        if (peer_idx < 0) {
            if (ox < 0)
                continue;
            c.ref = ri->own_lat[ox].latency;
        } else {
            const int qx = measured_proto(ri->peer_lat[peer_idx]);
            if (qx < 0)
                continue;
            c.ref = ri->peer_lat[peer_idx][qx].latency;
        }
        // Each peer counts with one protocol, UDP if measured, else TCP. Peers without a
        // measurement lower the party count instead of adding a zero to the sum.
        for (unsigned k = 0; k < peer_count(cfg); ++k) {
            if (only_connected && !cfg->peers[k].connected)
                continue;
            const int kx = measured_proto(ri->peer_lat[k]);
            if (kx < 0)
                continue;
            const ko_tp_latency_entry_t *e = &ri->peer_lat[k][kx];
            ++c.n;
            c.sum += e->latency;
            if (e->priority > c.worst_priority)
                c.worst_priority = e->priority;
            c.udp += kx == 0 ? 1 : 0;
        }
        if (ox >= 0) {
            const ko_tp_latency_entry_t *e = &ri->own_lat[ox];
            ++c.n;
            c.sum += e->latency;
            if (e->priority > c.worst_priority)
                c.worst_priority = e->priority;
            c.udp += ox == 0 ? 1 : 0;
        }
        // A relay needs at least two measured parties, as it has to connect someone with someone
        // else.
        if (c.n <= 1 || c.n < best.n)
            continue;
        // Reaching more parties beats a lower latency: three parties with a sum of 300 win over
        // two with a sum of 80. wins_tie is asked just when the counts are equal.
        if (best.relay < 0 || c.n > best.n || wins_tie(cfg, c, best))
            best = c;
    }
    if (best.relay < 0)
        return PJ_ENOTFOUND;
    if (relay)
        *relay = best.relay;
    if (sum)
        *sum = clamp32(best.sum);
    if (ref_latency)
        *ref_latency = best.ref;
    return PJ_SUCCESS;
}

pj_status_t update_best_relays(transport_p2p *t)
{
    if (!t)
        return PJ_EINVAL;
    // The election reads and writes relay state throughout, so it refuses to run without the relay
    // mutex instead of taking it.
    if (!rapi_held(t))
        return PJ_EBUG;
    int relay = -1;
    pj_int32_t sum = 0, ref = 0;
    pj_status_t status = find_best_relay(t, -1, &relay, &sum, &ref);
    // Without a usable relay the last election stays in force, and neither the rebind nor the
    // activation step is reached.
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (KO_TP_SENDER, "update_best_relays: no tx relays available"));
        return status;
    }
    if (t->cfg.re.proto == kProtoCallee) {
        status = elect_callee_proto(t, relay, sum);
    } else if (t->cfg.re.proto == kProtoLatencies) {
        elect_latencies_proto(t, relay);
        status = PJ_SUCCESS;
    } else {
        status = PJ_EBUG;
    }
    // Runs even when the election changed nothing, so stale bindings are looked after on each
    // successful search. It precedes the activation step, which depends on the bound state.
    ko_tp_rebind_stale_relays(t, PJ_FALSE);
    activate_after_election(t, relay, status);
    return status;
}

/* ------------------------------------------------- signaling's entries */

PJ_DEF(pj_status_t) ko_transport_p2p_handle_relay_election(
    pjmedia_transport *tp, const char *peer_jid, const ko_transport_relay_election_t *election)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !peer_jid || !election)
        return PJ_EINVAL;
    transport_p2p_config *cfg = &t->cfg;
    ko_transport_lock_all(t);
    // In a group call each party works out its own relays from the exchanged latencies, so one
    // peer's choice must not override them.
    if (group_call(cfg)) {
        PJ_LOG(1, (KO_TP_SENDER, "Relay election forbidden in a group call, ignoring"));
        ko_transport_unlock_all(t);
        return PJ_EIGNORED;
    }
    bool abs_allowed = true;
    if (cfg->re.proto != kProtoCallee) {
        PJ_LOG(2, (KO_TP_SENDER, "Relay election received in %d mode, switching to "
                                 "KRelayElectionProtoCallee",
                   cfg->re.proto));
        cfg->re.proto = kProtoCallee;
        // The value arrived while the call used another protocol, so it is read as a plain latency
        // even if it falls in the absolute window.
        abs_allowed = false;
    }
    int proto = -1;
    const int r = find_relay_by_addr(cfg->relays, relay_count(cfg), &election->addr, &proto);
    if (r < 0 || proto < 0 || proto >= KO_TP_PROTOCOLS) {
        PJ_LOG(2, (KO_TP_SENDER, "relay sent from remote party was not found"));
        ko_transport_unlock_all(t);
        return PJ_ENOTFOUND;
    }
    // The same relay again is a success without effect; not even a different latency is stored.
    if (r == cfg->elected_relay) {
        ko_transport_unlock_all(t);
        return PJ_SUCCESS;
    }
    pj_int64_t v = (pj_int32_t)election->latency;
    bool absolute = false;
    const pj_int64_t raw = election->latency;
    // In the window the value is a true round trip with both offsets: 0x38000064 - 0x38000000 =
    // 100 ms. Outside it the plain signed value is used.
    if (abs_allowed && rtt_source(cfg) && raw >= kElectionAbsLo && raw <= kElectionAbsHi) {
        v = raw - kElectionAbsSub;
        absolute = true;
    }
    const pj_int32_t value = (pj_int32_t)v;
    // Keeps a late, older election from replacing a newer one, as the callee lowers its value with
    // each re-election. An equal value passes, and the first election passes whatever its value.
    if (cfg->elected_relay >= 0 && cfg->elected_latency < value) {
        PJ_LOG(2, (KO_TP_SENDER, "Ignoring relay election for idx %d (%dms > %dms)", r, value,
                   cfg->elected_latency));
        ko_transport_unlock_all(t);
        return PJ_EIGNORED;
    }
    PJ_LOG(4, (KO_TP_SENDER, "Min latency relay idx (from callee): %d, RTT: %dms, absolute: %d",
               r, value, absolute ? 1 : 0));
    (void)ko_tp_store_peer_abs_rtt(t, 0, value, absolute);
    // The callee has decided, so peer 0's latencies for this protocol are cleared and the elected
    // relay gets the sole entry. A later search can't pick another relay from old numbers.
    for (unsigned i = 0; i < KO_TP_MAX_RELAYS; ++i)
        cfg->relays[i].peer_lat[0][proto].state = KO_TP_LAT_NONE;
    ko_tp_latency_entry_t *e = &cfg->relays[r].peer_lat[0][proto];
    e->state = KO_TP_LAT_MEASURED;
    // This kind is neither a round trip nor a server timestamp, so the value isn't mistaken for a
    // measurement of the peer's own path.
    e->kind = KO_TP_LAT_KIND_ELECTION;
    e->latency = value;
    e->priority = 0;
    cfg->elected_latency = value;
    cfg->elected_relay = r;
    ko_tp_set_media_dest(t, r, &election->addr);
    const int sender = ko_tp_find_peer(cfg, peer_jid);
    if (sender >= 0)
        cfg->peers[sender].af = election->addr.addr.sa_family;
    ko_tp_rebind_stale_relays(t, PJ_TRUE);

    // Read under the locks and kept, because it is needed again after they are released.
    const bool bound = t->conns[r].bound != 0;
    const bool activate = bound && !t->relay_active;
    if (activate) {
        t->relay_active = 1;
        t->relay_active_ms = ko_tp_now_ms(t);
    }
    // The view has its own lock, taken inside the others and held just for the copy.
    if (t->ctl_lock) {
        std::lock_guard<std::mutex> guard(*t->ctl_lock);
        t->relay_view.relay_elected = PJ_TRUE;
        t->relay_view.elected = *election;
        copy_device_id(t->relay_view.elected_by, peer_jid);
    }
    // Released before the callback runs, so a handler may call into the transport without blocking
    // on locks this thread still holds.
    ko_transport_unlock_all(t);

    if (activate) {
        PJ_LOG(3, (KO_TP_SENDER, "Relay active"));
        /* Delivered on this thread, not through the queue. */
        if (t->cbs.on_event)
            (void)t->cbs.on_event(KO_TP_EVENT_RELAY_CONNECTED, NULL, t->cb_user);
    } else if (!bound) {
        PJ_LOG(1, (KO_TP_SENDER, "No bind success yet, but setting elected relay %d", r));
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_peers_connected(
    pjmedia_transport *tp, const char (*jids)[KO_TRANSPORT_P2P_JID_TEXT], unsigned count,
    pj_bool_t force)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || (!jids && count))
        return PJ_EINVAL;
    if (count > KO_TRANSPORT_P2P_MAX_RELAY_DEVICES) {
        PJ_LOG(2, (KO_TP_SENDER, "set_peers_connected: %u peers, keeping the first %u", count,
                   (unsigned)KO_TRANSPORT_P2P_MAX_RELAY_DEVICES));
        count = KO_TRANSPORT_P2P_MAX_RELAY_DEVICES;
    }
    /* Bounded copies: a JID from outside need not be terminated. */
    char ids[KO_TRANSPORT_P2P_MAX_RELAY_DEVICES][KO_TRANSPORT_P2P_JID_TEXT];
    std::memset(ids, 0, sizeof(ids));
    // One byte less than the field is copied into zeroed memory, so each ID ends with a zero even
    // if the input didn't.
    for (unsigned i = 0; i < count; ++i)
        std::memcpy(ids[i], jids[i], KO_TRANSPORT_P2P_JID_TEXT - 1);

    ko_transport_lock_all(t);
    transport_p2p_config *cfg = &t->cfg;
    for (unsigned i = 0; i < count; ++i) {
        // IDs that match no peer are skipped. The mark is just set here, so a peer missing from a
        // later list stays connected for the election.
        const int p = ko_tp_find_peer(cfg, ids[i]);
        if (p >= 0)
            cfg->peers[p].connected = 1;
    }
    if (t->ctl_lock) {
        std::lock_guard<std::mutex> guard(*t->ctl_lock);
        // Unlike the peers' marks, the view is replaced as a whole and shows the latest list,
        // unknown IDs included.
        std::memset(t->relay_view.peers_connected, 0, sizeof(t->relay_view.peers_connected));
        std::memcpy(t->relay_view.peers_connected, ids, sizeof(ids[0]) * count);
        t->relay_view.peers_connected_count = count;
        t->relay_view.peers_connected_forced = force ? PJ_TRUE : PJ_FALSE;
    }
    // Newly connected peers can change which relay reaches the most parties, but without force the
    // new marks wait for the next election.
    if (force) {
        PJ_LOG(4, (KO_TP_SENDER, "Force a relay election when peer id is set connected"));
        (void)update_best_relays(t);
    }
    ko_transport_unlock_all(t);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_reset_elected_relay(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    ko_mutex_lock(t->rapi_mutex);
    // With -1 the next election from the callee is accepted whatever its latency, because the
    // stored latency is compared just when a relay is elected.
    t->cfg.elected_relay = -1;
    t->relay_active = 0;
    const int af = t->relay_af == pj_AF_INET6() ? pj_AF_INET6() : pj_AF_INET();
    // Sets the destination to the any address with port 0. A relay address elected next then
    // differs from it, even if it is the former one, and is taken as a change.
    pj_sockaddr_init((pj_uint16_t)af, &t->media_dest, NULL, 0);
    if (t->ctl_lock) {
        std::lock_guard<std::mutex> guard(*t->ctl_lock);
        t->relay_view.relay_elected = PJ_FALSE;
        std::memset(&t->relay_view.elected, 0, sizeof(t->relay_view.elected));
        t->relay_view.elected_by[0] = '\0';
    }
    ko_mutex_unlock(t->rapi_mutex);
    return PJ_SUCCESS;
}
