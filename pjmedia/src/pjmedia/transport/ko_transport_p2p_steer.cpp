/* How the call steers the relay/peer-to-peer transport: the peer-to-peer
 * keys, stream subscriptions, pause events, the network medium of both
 * sides, and the estimators and shaper the transport tells of its
 * resets and resends. */
#include "ko_transport_p2p_int.h"
#include <pjmedia/transport/ko_bwe_op.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Lets the call layer change a running transport and read its state back. Entries that take a
// transport convert it with ko_tp_from and answer a failed conversion with an error or a neutral
// value. list_mutex covers the peer-to-peer keys, the stream estimators and the reset of the
// candidate pairs; rapi_mutex covers the configuration, the relay binds and the network mediums.
// Where relays may be bound again, that happens under rapi_mutex and ko_tp_flush_sends follows
// once the mutex is released. The counters of peer medium changes belong to the process, not to
// one transport, so they are atomics outside both mutexes.
const char *const kSender = KO_TP_SENDER;

/* Peers' medium changes seen by every transport of the process. */
std::atomic<unsigned> g_peer_medium_changes{0};
// Stays 0 until the first change, and medium_name has no name for 0, so a count of 0 is what tells
// a reader that this value means nothing yet.
std::atomic<int> g_peer_medium_last{0};

// The returned strings are literals with static lifetime, so one log line can call this twice, as
// the old-to-new medium message does.
const char *medium_name(int medium)
{
    switch (medium) {
    case 1: return "Cellular";
    case 2: return "Wifi";
    case 3: return "None";
    default: return "Undefined";
    }
}

// Shared by both key setters; tx picks the key and its flag. Both change under one hold of the
// mutex, so ko_transport_p2p_get_keys cannot see a new key with an old flag.
pj_status_t set_key(pjmedia_transport *tp, const pj_uint8_t *key, unsigned len, bool tx)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !key)
        return PJ_EINVAL;
    // Only a short key is refused, and the stored key then stays as it was. A longer one is
    // accepted, but just its first KO_TRANSPORT_P2P_KEY_SIZE bytes are used.
    if (len < KO_TRANSPORT_P2P_KEY_SIZE) {
        PJ_LOG(1, (kSender, "Error: invalid p2p keylen: %d", (int)len));
        return PJ_EINVAL;
    }
    /* The checks read the keys under the list mutex. */
    return ko_tp_under(t->list_mutex, [&] {
        std::memcpy(tx ? t->cfg.p2p_tx_key : t->cfg.p2p_rx_key, key, KO_TRANSPORT_P2P_KEY_SIZE);
        (tx ? t->has_tx_key : t->has_rx_key) = PJ_TRUE;
        return PJ_SUCCESS;
    });
}

} // namespace

/* ------------------------------------------------------ peer-to-peer keys */

PJ_DEF(pj_status_t) ko_transport_p2p_set_tx_key(pjmedia_transport *tp, const pj_uint8_t *key,
                                                unsigned len)
{
    return set_key(tp, key, len, true);
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_rx_key(pjmedia_transport *tp, const pj_uint8_t *key,
                                                unsigned len)
{
    return set_key(tp, key, len, false);
}

// Every output pointer is optional. The key bytes are copied whether or not a key was ever set, so
// a caller has to look at has_tx and has_rx before using them.
PJ_DEF(pj_status_t) ko_transport_p2p_get_keys(pjmedia_transport *tp,
                                              pj_uint8_t tx[KO_TRANSPORT_P2P_KEY_SIZE],
                                              pj_uint8_t rx[KO_TRANSPORT_P2P_KEY_SIZE],
                                              pj_bool_t *has_tx, pj_bool_t *has_rx)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    return ko_tp_under(t->list_mutex, [&] {
        if (tx)
            std::memcpy(tx, t->cfg.p2p_tx_key, KO_TRANSPORT_P2P_KEY_SIZE);
        if (rx)
            std::memcpy(rx, t->cfg.p2p_rx_key, KO_TRANSPORT_P2P_KEY_SIZE);
        if (has_tx)
            *has_tx = t->has_tx_key;
        if (has_rx)
            *has_rx = t->has_rx_key;
        return PJ_SUCCESS;
    });
}

/* ------------------------------------------------ estimators and shaper */

PJ_DEF(pj_status_t) ko_transport_p2p_set_stream_bwes(pjmedia_transport *tp, void *const *bwes,
                                                     unsigned count)
{
    transport_p2p *t = ko_tp_from(tp);
    // A null array is fine together with a count of 0, which is how the list is emptied.
    if (!t || (!bwes && count))
        return PJ_EINVAL;
    // Only the pointers are stored, and ko_tp_reset_stream_bwes later calls through them. An
    // estimator must therefore stay alive until another call here has replaced it. Entries beyond
    // KO_TRANSPORT_P2P_MAX_STREAM_BWES are dropped and the call still succeeds.
    return ko_tp_under(t->list_mutex, [&] {
        const unsigned n = count < KO_TRANSPORT_P2P_MAX_STREAM_BWES
                               ? count
                               : KO_TRANSPORT_P2P_MAX_STREAM_BWES;
        // Runs over the whole array, not just n entries, so that a shorter list leaves no pointers
        // of a longer earlier one behind.
        for (unsigned i = 0; i < KO_TRANSPORT_P2P_MAX_STREAM_BWES; ++i)
            t->stream_bwes[i] = i < n ? bwes[i] : nullptr;
        t->stream_bwe_count = n;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_stream_bwes(pjmedia_transport *tp, void **out,
                                                     unsigned *count)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !out || !count)
        return PJ_EINVAL;
    return ko_tp_under(t->list_mutex, [&] {
        // On entry *count is the room in out, on return the number written. With 3 estimators
        // stored and room for 2, two are copied and *count stays 2, so a full array does not tell
        // whether more exist.
        const unsigned n = t->stream_bwe_count < *count ? t->stream_bwe_count : *count;
        for (unsigned i = 0; i < n; ++i)
            out[i] = t->stream_bwes[i];
        *count = n;
        return PJ_SUCCESS;
    });
}

// The caller must already hold list_mutex, the same one the setter takes, so the list cannot
// change during the walk. Without it nothing is reset.
void ko_tp_reset_stream_bwes(transport_p2p *t)
{
    if (!ko_tp_assert_held(&t->list_mutex, 1))
        return;
    for (unsigned i = 0; i < t->stream_bwe_count; ++i) {
        bwe_t *b = static_cast<bwe_t *>(t->stream_bwes[i]);
        // Null entries are legal in the list, and an estimator without a reset operation is
        // skipped. The operation runs with list_mutex held.
        if (b && b->op && b->op->reset)
            b->op->reset(b);
    }
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_traffic_shaper(pjmedia_transport *tp, void *shaper)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    // A single atomic pointer, so no mutex is taken; null is accepted and removes the shaper.
    t->traffic_shaper.store(shaper);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_start_initial_bwe(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    {
        // Counts the requests, including those ignored or failed below. The inner scope releases
        // ctl_lock before rapi_mutex is taken.
        std::lock_guard<std::mutex> g(*t->ctl_lock);
        ++t->steer.initial_bwe_starts;
    }
    return ko_tp_under(t->rapi_mutex, [&]() -> pj_status_t {
        /* Only one estimator probes: the one-side one when it is in use. */
        if (t->one_side_bwe && t->one_side_bwe->in_use)
            return PJ_EIGNORED;
        // The receive path stops this estimator under the same rapi_mutex when the first RTP
        // packet arrives, so start and stop cannot overlap.
        return pj_initial_bwe_start(t->init_bwe, tp);
    });
}

/* --------------------------------------------------- stream subscriptions */

PJ_DEF(pj_status_t) ko_transport_p2p_request_stream_subscription_alloc(
    pjmedia_transport *tp, const stream_subscription_set_t *set, pj_bool_t send_now)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !set || set->count > STUN_SUB_MAX_SUBS)
        return PJ_EINVAL;
    pj_status_t st = ko_tp_under(t->rapi_mutex, [&]() -> pj_status_t {
        PJ_LOG(4, (kSender, "%s", "ko_transport_p2p_request_stream_subscription_alloc"));
        // Replaces the whole earlier set; nothing is merged.
        t->cfg.subs = *set;
        /* Every relay carries the set in its next allocate requests until
         * one confirms it. */
        for (unsigned i = 0; i < t->cfg.relay_count; ++i) {
            for (int p = 0; p < KO_TP_PROTOCOLS; ++p) {
                ko_tp_bind_rec_t *b = &t->conns[i].bind[p];
                b->sub_pending = 1;
                // Requests still in the ring were sent before this set existed. Clearing their
                // marks keeps them from passing as carriers of the new set.
                for (unsigned k = 0; k < KO_TP_BIND_RING; ++k)
                    b->ring[k].carried_sub = 0;
            }
        }
        // Without send_now the set is only recorded and marked pending; no relay is bound here.
        if (!send_now)
            return PJ_SUCCESS;
        for (unsigned i = 0; i < t->cfg.relay_count; ++i) {
            // Only the current protocol is bound now, although the marks above cover every
            // protocol. The first failure ends the loop, but the set stays stored and pending for
            // all relays.
            pj_status_t bs = ko_tp_bind_relay(t, (int)i, t->proto, PJ_TRUE);
            if (bs != PJ_SUCCESS)
                return bs;
        }
        return PJ_SUCCESS;
    });
    // Runs after a failure as well, since relays earlier in the loop may already have been bound.
    ko_tp_flush_sends(t);
    return st;
}

/* ------------------------------------------------------------ pause events */

PJ_DEF(pj_status_t) ko_transport_p2p_on_stream_pause(pjmedia_transport *tp,
                                                     const char *device_id, int paused)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "stream pause/unpause event: '%s', paused: %d",
               device_id ? device_id : "self", paused));
    pj_status_t st;
    // A null device_id means this side's own stream; otherwise it names a peer.
    if (device_id) {
        /* A paused peer sends nothing: the silence is no traffic stop. */
        t->peer_paused = paused ? 1 : 0;
        st = ko_tp_under(t->rapi_mutex, [&]() -> pj_status_t {
            const int i = ko_tp_find_peer(&t->cfg, device_id);
            if (i < 0) {
                PJ_LOG(4, (kSender, "stream pause/unpause event: unknown peer id"));
                return PJ_ENOTFOUND;
            }
            t->cfg.peers[i].paused = paused ? 1 : 0;
            // Called after the peer's flag has changed and under the same lock, so the marks are
            // worked out from the new value.
            ko_tp_update_relay_marks(&t->cfg);
            return PJ_SUCCESS;
        });
    } else {
        t->self_paused = paused ? 1 : 0;
        st = PJ_SUCCESS;
        // Only resuming touches the relays: binds that went stale during the pause are renewed.
        // Pausing just sets the flag and cannot fail.
        if (!paused)
            st = ko_tp_under(t->rapi_mutex, [&] {
                ko_tp_rebind_stale_relays(t, PJ_TRUE);
                return PJ_SUCCESS;
            });
    }
    ko_tp_flush_sends(t);
    return st;
}

PJ_DEF(pj_bool_t) ko_transport_p2p_stream_paused(pjmedia_transport *tp, const char *device_id)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_FALSE;
    if (!device_id)
        return __atomic_load_n(&t->self_paused, __ATOMIC_RELAXED) ? PJ_TRUE : PJ_FALSE;
    // An unknown peer reads as not paused, the same answer as for an invalid transport.
    pj_bool_t paused = PJ_FALSE;
    (void)ko_tp_under(t->rapi_mutex, [&] {
        const int i = ko_tp_find_peer(&t->cfg, device_id);
        paused = i >= 0 && t->cfg.peers[i].paused ? PJ_TRUE : PJ_FALSE;
        return PJ_SUCCESS;
    });
    return paused;
}

/* ---------------------------------------------------------- network medium */

PJ_DEF(pj_status_t) ko_transport_p2p_set_network_medium(pjmedia_transport *tp, int medium,
                                                        unsigned mtu)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    // Records the values for the getter and does no more: unlike a peer's medium change, it
    // neither resets the pairs nor rebinds a relay.
    return ko_tp_under(t->rapi_mutex, [&] {
        PJ_LOG(4, (kSender, "Set transport_p2p::network_medium %s, mtu=%u",
                   medium_name(medium), mtu));
        t->net_medium = medium;
        t->mtu = mtu;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_network_medium(pjmedia_transport *tp, int *medium,
                                                        unsigned *mtu)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !medium || !mtu)
        return PJ_EINVAL;
    return ko_tp_under(t->rapi_mutex, [&] {
        *medium = t->net_medium;
        *mtu = t->mtu;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_p2p_on_peer_network_medium(pjmedia_transport *tp,
                                                            const char *device_id, int medium,
                                                            pj_bool_t allow_fallback)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !device_id)
        return PJ_EINVAL;
    // Tells a real change from a repeated report, since both return PJ_SUCCESS from the locked
    // part.
    bool changed = false;
    pj_status_t st = ko_tp_under(t->rapi_mutex, [&]() -> pj_status_t {
        const int i = ko_tp_find_peer(&t->cfg, device_id);
        if (i < 0) {
            PJ_LOG(1, (kSender, "network medium event: unknown peer id"));
            return PJ_ENOTFOUND;
        }
        peer_info_t *p = &t->cfg.peers[i];
        // A repeated report ends here, so it is not counted and cannot trigger a fallback.
        if (p->net_medium == medium)
            return PJ_SUCCESS;
        PJ_LOG(3, (kSender, "Peer '%s' network medium type updated: %s -> %s", p->device_id,
                   medium_name(p->net_medium), medium_name(medium)));
        p->net_medium = medium;
        // rapi_mutex belongs to one transport, while several may get here at once; hence the
        // atomic increment.
        ++g_peer_medium_changes;
        g_peer_medium_last = medium;
        changed = true;
        return PJ_SUCCESS;
    });
    // The new medium is already stored at this point. The fallback also needs the caller's consent
    // and the configuration option.
    if (st != PJ_SUCCESS || !changed || !allow_fallback ||
        !t->cfg.tp.fallback_to_relay_on_peer_net_switch)
        return st;
    /* The peer moved: its old direct address is likely gone. */
    ko_mutex_lock(t->list_mutex);
    const bool reset =
        !t->cfg.tp.check_p2p_nego_state_before_relay_fallback || ko_tp_p2p_negotiating(t);
    if (reset) {
        PJ_LOG(4, (kSender, "reset p2p and fallback to relay after peer switches network"));
        // Needs list_mutex, held since the decision above so that the pairs are reset in the state
        // they were judged in.
        ko_p2p_reset_locked(t);
        ++t->p2p_net_switch_fallbacks;
    }
    ko_mutex_unlock(t->list_mutex);
    if (reset) {
        // Taken only after list_mutex was released, so the two are not nested here. With the pairs
        // reset, media needs a relay, and stale binds have to be renewed for that.
        ko_mutex_lock(t->rapi_mutex);
        ko_tp_rebind_stale_relays(t, PJ_TRUE);
        ko_mutex_unlock(t->rapi_mutex);
    }
    ko_tp_flush_sends(t);
    return PJ_SUCCESS;
}

PJ_DEF(int) ko_transport_p2p_get_peer_network_medium(pjmedia_transport *tp, const char *device_id)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return 3;
    // 3 is "None", and it remains the answer for an unknown peer or an empty peer list.
    int medium = 3;
    (void)ko_tp_under(t->rapi_mutex, [&] {
        const transport_p2p_config *c = &t->cfg;
        if (device_id) {
            const int i = ko_tp_find_peer(c, device_id);
            if (i < 0)
                PJ_LOG(4, (kSender, "get network medium: unknown peer id"));
            else
                medium = c->peers[i].net_medium;
            return PJ_SUCCESS;
        }
        if (!c->peer_count)
            return PJ_SUCCESS;
        /* A cellular peer outweighs a Wi-Fi one, which outweighs the
         * first peer's own. */
        medium = c->peers[0].net_medium;
        bool cellular = false;
        for (unsigned i = 1; i < c->peer_count && i < KO_TP_MAX_PEERS; ++i) {
            if (c->peers[i].net_medium == 1) {
                medium = 1;
                cellular = true;
            } else if (c->peers[i].net_medium == 2 && !cellular) {
                medium = 2;
            }
        }
        return PJ_SUCCESS;
    });
    return medium;
}

// Either pointer may be null. The two values are loaded separately, so a change in between can
// pair an older count with a newer medium.
PJ_DEF(void) ko_transport_get_peer_net_medium_changes(unsigned *count, int *last)
{
    if (count)
        *count = g_peer_medium_changes.load();
    if (last)
        *last = g_peer_medium_last.load();
}

// A pair that already succeeded counts too, not only one still being checked. The caller in this
// file holds list_mutex, which keeps the pair list steady during the walk.
pj_bool_t ko_tp_p2p_negotiating(const transport_p2p *t)
{
    for (unsigned i = 0; i < t->cand_pair_count; ++i) {
        const pj_int32_t s = t->cand_pairs[i].state;
        if (s == KO_TP_PAIR_IN_PROGRESS || s == KO_TP_PAIR_SUCCEEDED)
            return PJ_TRUE;
    }
    return PJ_FALSE;
}

/* ------------------------------------------------------ the vorn session */

PJ_DEF(pj_status_t) ko_transport_p2p_get_vorn_mcs(pjmedia_transport *tp, void **out)
{
    if (!out)
        return PJ_EINVAL;
    *out = nullptr;
    // A valid transport has no such session to give, so it answers PJ_ENOTFOUND; PJ_EINVAL is left
    // for bad arguments. By now *out is null in both cases.
    return ko_tp_from(tp) ? PJ_ENOTFOUND : PJ_EINVAL;
}
