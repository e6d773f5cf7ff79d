/* Transport and relay messages, and the relay information of a call. */
#include <pjmedia/signaling/ko_call_transport_msg.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_participant_keys.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_transport_events.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

// Turns signaling messages about candidates, relay latencies, relay election and relay lists into
// calls on the P2P transport, and builds the local candidate list and the transport's options.
// Incoming records are bounded and copied into local forms before the transport sees them. Relay
// information follows a fixed order: handle_relay_info stores it through copy_relay_info, applies
// options and address family, pushes it with update_transport_relay_info and then gathers host
// candidates. The call context's relay_info, relay_transaction_id and relay_af are the shared
// state. Until create_p2p_transport has succeeded, the message handlers return
// KO_CALL_ETPADDRTOOEARLY.
const char *const kSender = "ko_call_signaling";

/* The sender's JID text of a record, terminated within its field; records
 * may come from a buffer or a careless sender. */
void peer_text(const ko_call_common_header_t *hdr, char out[KO_CALL_MSG_JID_SIZE])
{
    // The search stops one short of the field size, so a field without a terminator loses its last
    // byte and still leaves room for the zero written below.
    pj_size_t n = strnlen(hdr->peer_jid, KO_CALL_MSG_JID_SIZE - 1);
    std::memcpy(out, hdr->peer_jid, n);
    out[n] = '\0';
}

/* A signaling address as a socket address: IPv4 when it has one, else
 * IPv6. Family 0 when neither is usable. */
void msg_addr_to_sockaddr(const ko_call_endpoint_addr_t *a, pj_sockaddr *out)
{
    std::memset(out, 0, sizeof(*out));
    pj_uint32_t v4;
    // The address is stored as bytes, so it is copied out instead of being read through a cast
    // pointer. Four zero bytes mean that there is no IPv4 address.
    std::memcpy(&v4, a->ipv4, sizeof(v4));
    if (v4 != 0)
        (void)sockaddr_from_ipv4(out, v4, a->port);
    else
        (void)sockaddr_from_ipv6(out, a->ipv6, a->port);
}

const ko_call_offer_t *incoming_offer(const ko_call_ctx_t *ctx)
{
    const ko_call_msg *m = ctx->incoming_offer;
    // The kind is checked before the cast, because the slot holds a general message pointer and
    // just an offer has the offer's fields.
    if (!m || m->hdr.kind != kMessageTypeOffer)
        return nullptr;
    return reinterpret_cast<const ko_call_offer_t *>(m);
}

pj_bool_t caller_not_in_contacts(const ko_call_ctx_t *ctx)
{
    // Without a stored offer the answer is false, so the restrictions for unknown callers do not
    // apply by default.
    const ko_call_offer_t *offer = incoming_offer(ctx);
    return offer && offer->caller_not_in_contacts ? PJ_TRUE : PJ_FALSE;
}

pj_status_t handle_relay_latencies(ko_call_ctx_t *ctx, const char *peer,
                                   const ko_call_relay_latency_t *msg)
{
    // With relay protocol 0 the callee elects the relay and the caller expects the result, not the
    // latencies, so they are refused.
    if (ctx->is_caller && ctx->voip_params.re.proto == 0) {
        PJ_LOG(2, (kSender,
                   "Caller received relay latencies but expected election, ignoring the "
                   "message"));
        return PJ_EINVAL;
    }
    // The count comes from the message and sizes the loop over two fixed arrays. An oversized
    // message is rejected as a whole, not shortened.
    if (msg->latency_count > KO_CALL_MSG_MAX_LATENCIES) {
        PJ_LOG(2, (kSender, "relay latencies: count %u above %u, ignoring the message",
                   (unsigned)msg->latency_count, (unsigned)KO_CALL_MSG_MAX_LATENCIES));
        return PJ_EBUG;
    }
    ko_transport_relay_latency_t entries[KO_CALL_MSG_MAX_LATENCIES];
    const unsigned n = msg->latency_count;
    pj_bool_t has_bw = PJ_FALSE;
    for (unsigned i = 0; i < n; ++i) {
        const ko_call_relay_latency_entry_t *e = &msg->latencies[i];
        msg_addr_to_sockaddr(&e->addr, &entries[i].addr);
        entries[i].latency = e->latency;
        // The transport's field has eight bits, so just the low byte is kept: 5 stays 5, while 261
        // would also become 5.
        entries[i].priority = (pj_uint8_t)(e->priority & 0xFF);
        entries[i].ul_bw = e->ul_bw;
        entries[i].dl_bw = e->dl_bw;
        // One entry with a bandwidth in either direction marks the whole message.
        if (e->ul_bw || e->dl_bw)
            has_bw = PJ_TRUE;
    }
    if (has_bw && ctx->transport_p2p && ctx->voip_params.init_bwe.enable_one_side_mode &&
        !ctx->is_group_call) {
        /* The peer's bandwidth belongs to the one-side estimator, which is
         * not built yet; the latencies of such a message are not for the
         * transport either. */
        return PJ_ENOTSUP;
    }
    return ko_transport_p2p_set_remote_relay_latencies(
        ctx->transport_p2p, peer, (pj_int32_t)msg->transaction_id, entries, n);
}

/* One peer device for the transport's relay information. */
typedef struct relay_devices_t
{
    // Entries below this count are filled. Index i means the same device in each of the arrays
    // that follow.
    unsigned count;
    char jids[KO_TRANSPORT_P2P_MAX_RELAY_DEVICES][KO_TRANSPORT_P2P_JID_TEXT];
    pj_uint16_t pids[KO_TRANSPORT_P2P_MAX_RELAY_DEVICES];
    // In each row the audio SSRCs come first and the video SSRCs start at index 3;
    // add_relay_device lays them out that way.
    pj_uint32_t ssrcs[KO_TRANSPORT_P2P_MAX_RELAY_DEVICES][KO_TRANSPORT_P2P_DEVICE_SSRCS];
    // Set when a device found no room, so that the loss can be logged after the stream mutex is
    // released.
    pj_bool_t cut;
} relay_devices_t;

void add_relay_device(relay_devices_t *list, const ko_call_device_t *dev)
{
    // A full list drops the device and records the fact, so the devices in the earliest slots are
    // the ones kept.
    if (list->count >= KO_TRANSPORT_P2P_MAX_RELAY_DEVICES) {
        list->cut = PJ_TRUE;
        return;
    }
    unsigned i = list->count++;
    // A device without JID text still takes an entry. Its text is then empty, because
    // update_transport_relay_info zeroes the list beforehand.
    const pj_str_t *text = ko_call_jid_get_str(dev->device_jid);
    if (text)
        (void)COPY_KO_STR_TO_CSTR(list->jids[i], text);
    list->pids[i] = (pj_uint16_t)dev->pid;
    pj_uint32_t *s = list->ssrcs[i];
    std::memcpy(s, dev->audio_ssrcs, sizeof(dev->audio_ssrcs));
    std::memcpy(s + 3, dev->video_ssrcs, sizeof(dev->video_ssrcs));
}

/* The peer devices of the group record, slot order; called under the
 * stream mutex. */
void collect_relay_devices(const ko_call_ctx_t *ctx, relay_devices_t *list)
{
    const ko_call_group_t *group = ctx->group;
    if (!group)
        return;
    // The allocated slots are walked, including unused ones, so a slot may give no participant and
    // is skipped. The local user is left out because the list is for peers.
    const unsigned slots = ko_call_group_get_allocated_count(group);
    for (unsigned i = 0; i < slots; ++i) {
        const ko_call_participant_t *p = ko_call_group_get_participant(group, i);
        if (!p || p == group->self_participant)
            continue;
        // A group call created on the server takes connected participants; other calls take any
        // slot in use, which includes peers that have not answered yet.
        const pj_bool_t take = ctx->is_group_call_created_on_server ? participant_is_connected(p)
                                                                    : participant_slot_in_use(p);
        if (!take)
            continue;
        // A participant with a device list contributes its devices, with the count held to the
        // array's limit. Without a list, its active device is the one known.
        if (p->devices && p->device_count > 0) {
            const unsigned n = p->device_count < KO_CALL_GROUP_MAX_DEVICES
                                   ? (unsigned)p->device_count
                                   : KO_CALL_GROUP_MAX_DEVICES;
            for (unsigned d = 0; d < n; ++d)
                add_relay_device(list, &p->devices[d]);
        } else {
            add_relay_device(list, &p->active_device);
        }
    }
}

} // namespace

/* ----------------------------------------------------------- candidates */

PJ_DEF(pj_status_t) add_remote_candidates(ko_call_ctx_t *ctx,
                                          const ko_call_candidate_list_t *list)
{
    if (!ctx || !list)
        return PJ_EINVAL;
    /* The usable count: a record's count may lie past its array. */
    const unsigned count = ko_call_candidate_list_count(list);
    if (count == 0)
        return PJ_SUCCESS;
    // Separate from the message's limit, because one message candidate can carry both an IPv4 and
    // an IPv6 address and so become two transport candidates.
    ko_transport_cand_t cands[KO_TRANSPORT_P2P_MAX_CANDS];
    unsigned n = 0;
    for (unsigned i = 0; i < count && n < KO_TRANSPORT_P2P_MAX_CANDS; ++i) {
        const ko_call_candidate_t *c = &list->candidates[i];
        pj_sockaddr addrs[2];
        // Goes up after a successful conversion, so a failed IPv4 conversion leaves its slot to
        // IPv6 and the filled slots have no gap.
        unsigned made = 0;
        pj_uint32_t v4;
        std::memcpy(&v4, c->addr.ipv4, sizeof(v4));
        if (sockaddr_from_ipv4(&addrs[made], v4, c->addr.port))
            ++made;
        if (sockaddr_from_ipv6(&addrs[made], c->addr.ipv6, c->addr.port))
            ++made;
        // The limit is tested again here: with one free slot and a candidate that has both
        // families, the IPv4 address is added and the IPv6 one is dropped.
        for (unsigned k = 0; k < made && n < KO_TRANSPORT_P2P_MAX_CANDS; ++k) {
            ko_transport_cand_t *t = &cands[n++];
            std::memset(t, 0, sizeof(*t));
            t->addr = addrs[k];
            // The host mark below is read back from this number: priority 4 gives is_host 1, while
            // 3 and 0 give 0.
            t->priority = c->priority;
            /* Host candidates rank even (2 per generation + 2), reflexive
             * ones odd: the message carries no other mark. */
            t->is_host = (c->priority >= 2 && c->priority % 2 == 0) ? 1u : 0u;
            t->port_predicting = c->port_predicting;
            if (t->port_predicting && pj_log_get_level() >= 3) {
                char text[PJ_INET6_ADDRSTRLEN + 10];
                pj_sockaddr_print(&t->addr, text, sizeof(text), 3);
                PJ_LOG(3, (kSender, "PORT PREDICTING: port predicting enabled for cand %s",
                           text));
            }
        }
    }
    // Candidates without a usable address are not an error; the transport is just not called.
    if (n == 0)
        return PJ_SUCCESS;
    return ko_transport_p2p_add_remote_candidates(ctx->transport_p2p, cands, (int)n);
}

/* -------------------------------------------------------------- handlers */

PJ_DEF(pj_status_t) handle_transport_msg(ko_call_ctx_t *ctx, const ko_call_transport_t *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    // Candidates that come before the transport exists are not kept here; the caller learns from
    // the status that they were too early.
    if (!ctx->transport_p2p) {
        PJ_LOG(1, (kSender, "Error: Received remote candidate, but no P2P transport\n"));
        return KO_CALL_ETPADDRTOOEARLY;
    }
    // Logs the count as it stands in the record, which may be higher than the usable count that
    // add_remote_candidates works with.
    PJ_LOG(4, (kSender, "More remote candidates, count: %d", (int)msg->candidates.count));
    (void)add_remote_candidates(ctx, &msg->candidates);
    char peer[KO_CALL_MSG_JID_SIZE];
    // The peer's text is needed to credit the network medium to the right peer. The medium is
    // reported even if adding the candidates failed, and the message still counts as handled.
    peer_text(&msg->hdr, peer);
    (void)ko_transport_p2p_on_peer_network_medium(ctx->transport_p2p, peer,
                                                  (int)msg->net_medium, 1);
    (void)update_cellular_peer_pct(ctx);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) handle_relay_latency_msg(ko_call_ctx_t *ctx,
                                             const ko_call_relay_latency_t *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    if (!ctx->transport_p2p) {
        PJ_LOG(1, (kSender, "Error: Received relay latency info, but no P2P transport\n"));
        return KO_CALL_ETPADDRTOOEARLY;
    }
    PJ_LOG(4, (kSender, "Relay latency info from peer, is caller: %d, count: %d",
               (int)ctx->is_caller, (int)msg->latency_count));
    char peer[KO_CALL_MSG_JID_SIZE];
    // Refused or unsupported latencies are not reported upward: the inner status is dropped and
    // the message counts as handled.
    peer_text(&msg->hdr, peer);
    (void)handle_relay_latencies(ctx, peer, msg);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) handle_relay_election_msg(ko_call_ctx_t *ctx,
                                              const ko_call_relay_election_t *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    if (!ctx->transport_p2p) {
        PJ_LOG(1, (kSender, "Error: Received relay election, but no P2P transport\n"));
        return KO_CALL_ETPADDRTOOEARLY;
    }
    PJ_LOG(4, (kSender, "Relay election info from callee received"));
    // Both fields are filled below before use. An address without a usable family arrives at the
    // transport with family 0, and the transport decides about it.
    ko_transport_relay_election_t election;
    msg_addr_to_sockaddr(&msg->addr, &election.addr);
    election.latency = msg->latency;
    char peer[KO_CALL_MSG_JID_SIZE];
    peer_text(&msg->hdr, peer);
    // Here, unlike with latencies, the transport's status is returned, so the caller knows whether
    // the election took effect.
    pj_status_t st = ko_transport_p2p_handle_relay_election(ctx->transport_p2p, peer, &election);
    if (st != PJ_SUCCESS)
        PJ_LOG(1, (kSender, "Set elected relay info error: %d", st));
    return st;
}

/* ------------------------------------------------------ relay information */

PJ_DEF(pj_status_t) handle_relay_info(ko_call_ctx_t *ctx, const ko_call_relay_info_t *relay,
                                      int source)
{
    if (!ctx || !relay)
        return PJ_EINVAL;
    // Tested before anything is stored, so an empty list leaves the present relay information in
    // force.
    if (ko_call_relay_list_count(&relay->relays) == 0)
        return PJ_EIGNORED;
    // A stale transaction comes back as PJ_EIGNORED and ends the work here, so old information
    // neither reconfigures the transport nor gathers candidates again.
    pj_status_t st = copy_relay_info(ctx, relay);
    if (st != PJ_SUCCESS)
        return st;
    (void)apply_transport_options(ctx);
    // The address family is set before the relay list is pushed below, so the transport has the
    // call's current family when it receives the relays.
    if (ctx->transport_p2p)
        (void)ko_transport_p2p_set_relay_af(ctx->transport_p2p, ctx->relay_af);
    if (!ctx->relay_info || ctx->relay_info->relays.count == 0) {
        (void)post_app_event(ctx, KO_CALL_EVENT_RELAY_INFO_INVALID);
        return PJ_EINVAL;
    }
    (void)update_transport_relay_info(ctx);
    // Comes after the options and the relay information. A failure is returned, and
    // gather_host_candidates has then already posted its event.
    st = gather_host_candidates(ctx);
    if (st != PJ_SUCCESS)
        return st;
    /* The group call's stream subscription mode (broadcast for now) is
     * set here once the call media has the subscription switch. */
    if (ko_call_is_non_md_mode() && source == kMessageTypeOffer) {
        (void)ko_transport_p2p_set_relay_request(ctx->transport_p2p, PJ_FALSE);
        return PJ_SUCCESS;
    }
    /* Relay binds start here once the transport binds relays. */
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) copy_relay_info(ko_call_ctx_t *ctx, const ko_call_relay_info_t *relay)
{
    if (!ctx || !relay)
        return PJ_EINVAL;
    // Compared as signed numbers. Once a positive id is stored, a new one must be higher: with 5
    // stored, 4 and 5 are ignored and 6 is taken. While the stored id is below 1, any incoming id
    // passes.
    const pj_int32_t incoming = (pj_int32_t)relay->transaction_id;
    const pj_int32_t stored = ctx->relay_transaction_id;
    if (stored >= 1 && incoming <= stored) {
        PJ_LOG(2, (kSender, "copy_relay_info: ignored transaction_id %d <= %d", incoming, stored));
        return PJ_EIGNORED;
    }
    // An empty list is accepted without effect. The stored id does not move either, so a later
    // message with the same id can still deliver relays.
    const unsigned relay_n = ko_call_relay_list_count(&relay->relays);
    if (relay_n == 0) {
        PJ_LOG(4, (kSender, "empty relay info"));
        return PJ_SUCCESS;
    }
    // The relays need at least one token, and more than the array holds is invalid. The check
    // stands before the first write, so a rejected message leaves the old information intact.
    if (relay->token_count == 0 || relay->token_count > KO_CALL_MSG_MAX_TOKENS) {
        PJ_LOG(1, (kSender, "Error: relay tokens: %d, relay items: %d", (int)relay->token_count,
                   (int)relay->relays.count));
        return PJ_EINVAL;
    }
    // Allocated once from the call's pool and overwritten by later updates, so it lives as long as
    // the pool and is not freed separately.
    if (!ctx->relay_info) {
        if (!ctx->call_pool)
            return PJ_EINVAL;
        ctx->relay_info = PJ_POOL_ZALLOC_T(ctx->call_pool, ko_call_relay_info_t);
        if (!ctx->relay_info) {
            PJ_LOG(1, (kSender, "copy_relay_info: out of memory"));
            return PJ_ENOMEM;
        }
    }
    ko_call_relay_info_t *dst = ctx->relay_info;
    dst->transaction_id = relay->transaction_id;
    // The context's own copy is the one that the next staleness check compares with, so it must
    // move together with the stored record.
    ctx->relay_transaction_id = incoming;
    dst->relays = relay->relays;
    // Replaces the count that came with the copied list, so later readers can loop over the stored
    // count without running past the array.
    dst->relays.count = (pj_uint8_t)relay_n;    /* the usable count only */
    dst->token_count = relay->token_count;
    // All token slots are copied, not just the counted ones, and each stored length is replaced by
    // the one from ko_call_relay_token_length.
    for (unsigned i = 0; i < KO_CALL_MSG_MAX_TOKENS; ++i) {
        dst->tokens[i] = relay->tokens[i];
        dst->tokens[i].length = ko_call_relay_token_length(&relay->tokens[i]);
    }
    // The length is stored as received, even when it is out of range and no key bytes are copied.
    // Readers must bound it themselves, as update_transport_relay_info does.
    dst->relay_key_len = relay->relay_key_len;
    if (relay->relay_key_len >= 1 && relay->relay_key_len <= KO_CALL_MSG_RELAY_KEY_SIZE)
        std::memcpy(dst->relay_key, relay->relay_key, relay->relay_key_len);
    dst->attribute_padding = relay->attribute_padding;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) update_transport_relay_info(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "update_transport_relay_info"));

    relay_devices_t devs;
    // The zeroing matters: a device without JID text leaves its row untouched, and the count and
    // the cut flag start from here.
    std::memset(&devs, 0, sizeof(devs));
    ko_mutex_t *stream = ko_call_stream_mutex();
    // The mutex may not exist or may fail to lock; the devices are collected anyway, and the
    // unlock below happens just when the lock was obtained.
    const bool locked = stream && ko_mutex_lock(stream) == PJ_SUCCESS;
    collect_relay_devices(ctx, &devs);
    if (locked)
        (void)ko_mutex_unlock(stream);
    if (devs.cut)
        PJ_LOG(2, (kSender, "update_transport_relay_info: more than %u peer devices, the rest "
                            "left out", (unsigned)KO_TRANSPORT_P2P_MAX_RELAY_DEVICES));

    const ko_call_relay_info_t *ri = ctx->relay_info;
    pj_status_t st;
    // Without stored relay information the transport gets no relays and the result is PJ_EINVAL,
    // yet the step that marks the peers as not connected below still runs if its condition holds.
    if (!ri) {
        st = PJ_EINVAL;
    } else {
        /* Bounded: a stored length outside 1..24 left the key bytes as
         * they were, and the transport must not read past them. */
        const unsigned key_len = ri->relay_key_len <= KO_CALL_MSG_RELAY_KEY_SIZE
                                     ? ri->relay_key_len
                                     : 0;
        st = ko_transport_p2p_set_relay_info(
            ctx->transport_p2p, &ri->relays, devs.count, devs.jids, devs.pids, devs.ssrcs,
            ri->tokens, ko_call_relay_token_count(ri), (pj_int32_t)ri->transaction_id,
            ri->relay_key, key_len, ri->attribute_padding);
    }
    // Holds for each callee, for a caller that has received a relay transaction, and for a group
    // call with the delayed election. A one-to-one caller with no transaction yet skips it. The
    // status returned stays that of the relay information.
    if ((ctx->voip_params.tp.md_params.caller_delay_relay_election_until_streaming_start &&
         ctx->is_group_call) ||
        ctx->relay_transaction_id >= 1 || !ctx->is_caller)
        (void)ko_transport_p2p_set_peers_connected(ctx->transport_p2p, devs.jids, devs.count,
                                                   PJ_FALSE);
    return st;
}

PJ_DEF(pj_status_t) apply_transport_options(ko_call_ctx_t *ctx)
{
    if (!ctx || !ctx->transport_p2p)
        return PJ_SUCCESS;
    const voip_params_t *vp = &ctx->voip_params;
    // A copy, because the fields overridden below are decisions for this call and must not change
    // the configured parameters they are computed from.
    voip_tp_params_t opts = vp->tp;
    opts.disable_p2p_transport = is_p2p_disabled(ctx) ? 1 : 0;
    // Discarding needs all three: this side is the callee, the offer marks the caller as not in
    // the contacts, and the parameter asks for it.
    opts.discard_peer_packets_for_non_contact =
        (!ctx->is_caller && caller_not_in_contacts(ctx) &&
         vp->tp.discard_peer_packets_for_non_contact)
            ? 1
            : 0;
    ko_transport_p2p_call_opts_t call;
    // Zeroed so that fields not set below reach the transport as 0.
    std::memset(&call, 0, sizeof(call));
    call.zero_rate_sig_mode = zero_rate_sig_mode(ctx);
    /* stream_mode stays 0 until the media set-up has its stream mode. */
    call.video_enabled = ctx->video_enabled;
    call.is_group_call = ctx->is_group_call;
    call.save_early_rtcp = 1;
    (void)ko_transport_p2p_apply_options(ctx->transport_p2p, &opts, &vp->xor_cipher, &vp->re,
                                         &vp->sfu, &call);
    /* The SSRC demultiplexing switch goes to the active transport once a
     * transport in the chain has it. */
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) is_p2p_disabled(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_FALSE;
    // Applies to the callee, since it alone has an incoming offer to judge the caller by. It is
    // tested apart from the general reasons below so that the log names the cause.
    if (!ctx->is_caller && caller_not_in_contacts(ctx) &&
        ctx->voip_params.tp.forbid_p2p_for_non_contact) {
        PJ_LOG(4, (kSender, "P2P connection is disabled because caller is not in the contact "
                            "list"));
        return PJ_TRUE;
    }
    return (ctx->voip_params.tp.disable_p2p_transport || ctx->is_group_call) ? PJ_TRUE
                                                                            : PJ_FALSE;
}

PJ_DEF(pj_status_t) gather_host_candidates(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // The status is passed on to handle_relay_info, which stops on a failure; the application is
    // told through the event below.
    pj_status_t st = ko_transport_p2p_gather_local_candidates(ctx->transport_p2p);
    if (st == PJ_SUCCESS) {
        PJ_LOG(4, (kSender, "gather_host_candidates done"));
        return PJ_SUCCESS;
    }
    PJ_LOG(1, (kSender, "tp_p2p get local cands error: %d", st));
    (void)post_app_event(ctx, KO_CALL_EVENT_HOST_CANDIDATES_FAILED);
    return st;
}

PJ_DEF(pj_status_t) fill_local_candidates(ko_call_ctx_t *ctx, ko_call_candidate_list_t *out)
{
    if (!ctx || !out)
        return PJ_EINVAL;
    // Cleared first, so that a caller who gets an error also finds an empty list.
    out->count = 0;
    ko_transport_cand_t cands[KO_CALL_MSG_MAX_CANDIDATES];
    unsigned n = 0;
    // The request is limited to what the message can hold, and n tells how many of the local
    // entries were filled.
    pj_status_t st = ko_transport_p2p_get_local_candidates(ctx->transport_p2p, cands,
                                                           KO_CALL_MSG_MAX_CANDIDATES, &n);
    if (st != PJ_SUCCESS)
        return st;
    for (unsigned i = 0; i < n; ++i) {
        ko_call_candidate_t *c = &out->candidates[i];
        ko_transport_candidate_to_msg_addr(ctx->relay_af, &cands[i], &c->addr);
        // The message has eight bits for the priority, so a value above 255 would lose its high
        // part.
        c->priority = (pj_uint8_t)cands[i].priority;
        c->port_predicting = cands[i].port_predicting;
    }
    // Set after the entries are written, so the count covers just the entries that were filled.
    out->count = (pj_uint8_t)n;
    return st;
}

/* ------------------------------------------------------------ addresses */

PJ_DEF(void) sockaddr_to_msg_addr(int af, ko_call_endpoint_addr_t *out, const pj_sockaddr *addr)
{
    if (!out)
        return;
    // Cleared before the null test, so a missing address produces an empty record and not old
    // bytes.
    std::memset(out, 0, sizeof(*out));
    if (!addr)
        return;
    // The family comes from the argument, not from the address, so the caller must pass the one
    // that matches. A value other than pj_AF_INET() is copied as IPv6.
    if (af == pj_AF_INET())
        std::memcpy(out->ipv4, &addr->ipv4.sin_addr, sizeof(out->ipv4));
    else
        std::memcpy(out->ipv6, &addr->ipv6.sin6_addr, sizeof(out->ipv6));
    out->port = sockaddr_port(addr);
}

PJ_DEF(pj_uint16_t) sockaddr_port(const pj_sockaddr *addr)
{
    if (!addr)
        return 0;
    // The port is returned as the socket address stores it, in network byte order. A family that
    // is neither IPv4 nor IPv6 gives 0.
    if (addr->addr.sa_family == pj_AF_INET())
        return addr->ipv4.sin_port;
    if (addr->addr.sa_family == pj_AF_INET6())
        return addr->ipv6.sin6_port;
    return 0;
}

PJ_DEF(pj_status_t) switch_ip_version(ko_call_ctx_t *ctx, pj_bool_t notify)
{
    if (!ctx)
        return PJ_EINVAL;
    const int af = ko_transport_other_af(ctx->relay_af);
    // Tested before anything changes, so a device without an address of the other family keeps its
    // working setup and the caller sees PJ_ENOTFOUND.
    if (!ko_transport_has_local_addr(af)) {
        PJ_LOG(4, (kSender, "cannot switch to %s: not available", ko_transport_af_name(af)));
        return PJ_ENOTFOUND;
    }
    PJ_LOG(4, (kSender, "Switching to using %s", ko_transport_af_name(af)));
    // Must be stored before the steps below: the transport is given the same family, and the relay
    // information is then sent to it again under the new one. Later candidate messages read this
    // field as well.
    ctx->relay_af = (pj_uint16_t)af;
    if (ctx->transport_p2p)
        (void)ko_transport_p2p_set_relay_af(ctx->transport_p2p, af);
    (void)update_transport_relay_info(ctx);
    /* With notify the call's network-change handling runs here once the
     * call engine has it. */
    (void)notify;
    return PJ_SUCCESS;
}

PJ_DEF(int) zero_rate_sig_mode(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return 0;
    // Only 1 and 2 are passed on; any other setting, such as 7 or -1, turns into 0.
    const int v = ctx->voip_params.ko_zero_rate_sig;
    return (v == 1 || v == 2) ? v : 0;
}

/* ------------------------------------------------------------- creation */

PJ_DEF(pj_status_t) create_p2p_transport(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // Held while the transport is created and its pointer is stored, so both the failure and the
    // success path have to release it.
    ko_call_lock_call_info_mutex();
    PJ_LOG(4, (kSender, "create_p2p_transport start"));
    ko_transport_p2p_cbs_t cbs;
    pj_bzero(&cbs, sizeof(cbs));
    // The transport calls these with the call context as user data, which each of them casts back
    // to ko_call_ctx_t. The context must therefore outlive the transport.
    cbs.on_event = &transport_p2p_cb;
    cbs.on_init_bwe = &init_bwe_cb;
    cbs.on_one_side_init_bwe = &ko_one_side_init_bwe_cb2;
    voip_crypto_callbacks_t crypto;
    ko_call_get_crypto_callbacks(&crypto);
    ko_transport_p2p_env_t env;
    pj_bzero(&env, sizeof(env));
    env.get_random_bytes = crypto.get_random_bytes;
    env.rnd_user = crypto.user_data;
    env.api_mutex = ko_call_api_mutex();
    pj_time_val now;
    pj_gettickcount(&now);
    // The current tick is passed in milliseconds: 12 s and 345 ms become 12345. The seconds are
    // widened to 64 bits before the multiplication, so a long uptime does not overflow. The
    // direction flag is true for a callee.
    pj_status_t st = ko_transport_p2p_create(
        ko_call_get_endpt(), &cbs, nullptr, ctx, 0, 0, nullptr, ctx->is_caller ? PJ_FALSE : PJ_TRUE,
        (pj_uint64_t)now.sec * 1000u + (pj_uint64_t)now.msec, &env, &ctx->transport_p2p);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "ko_transport_p2p_create error"));
        // Other methods take a null pointer to mean that there is no transport, so it is reset in
        // case the failed creation wrote something there.
        ctx->transport_p2p = nullptr;
        (void)post_app_event(ctx, KO_CALL_EVENT_P2P_TRANSPORT_CREATE_FAILED);
        ko_call_unlock_call_info_mutex();
        return st;
    }
    PJ_LOG(4, (kSender, "create_p2p_transport success"));
    ko_call_unlock_call_info_mutex();
    return PJ_SUCCESS;
}
