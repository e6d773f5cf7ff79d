/* The in-call senders: transport, relay, flow control, rekey, video
 * state, mute, interruption, notify, lobby and peer state. */
#include <pjmedia/signaling/ko_call_incall_send.h>

#include <pjmedia/signaling/ko_call_send.h>
#include <pjmedia/signaling/ko_call_setup_send.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>
#include "ko_call_setup_send_util.h"
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_participant_keys.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_video_codec.h>
#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

using namespace ko_setup_send;

namespace {

/* enc_supported bits of a video state. */
const pj_uint32_t kEncH26x = 1;
const pj_uint32_t kEncVpx = 2;
const pj_uint32_t kEncHybrid = 4;

// The cast relies on the record beginning with the ko_call_msg header, so the callers here pass a
// whole record whose header they have filled, together with its sizeof. The status of the outgoing
// send comes back unchanged.
pj_status_t send_record(ko_call_ctx_t *ctx, const void *record, pj_size_t len)
{
    return send_outgoing_message(ctx, static_cast<const ko_call_msg *>(record),
                                 (pj_ssize_t)len);
}

/* The participant's user JID text, for its own messages and the logs. */
void participant_jid_text(const ko_call_participant_t *p, char out[KO_CALL_MSG_JID_SIZE])
{
    // p is read without a check, so callers must pass a real participant. One without a JID
    // reaches set_jid_text() as a null pointer rather than as a JID object.
    const auto *pj = static_cast<const ko_call_participant_jid *>(p->info.jid);
    set_jid_text(out, KO_CALL_MSG_JID_SIZE, pj ? ko_call_participant_jid_user(pj) : nullptr);
}

// Fills what both video state messages share. It has to run before fill_video_codec_info(), which
// overwrites codec and enc_supported, and before the settings request, which overwrites
// voip_settings_type.
void fill_video_state_fields(ko_call_ctx_t *ctx, ko_call_video_state_t *m, int state,
                             int orientation, int device_orientation)
{
    m->state = (pj_uint32_t)state;
    m->codec = (pj_uint32_t)ctx->video_codec_scheme;
    m->orientation = (pj_uint32_t)orientation;
    m->device_orientation = (pj_uint32_t)device_orientation;
    // The decoder text comes from the self participant's capability string, and a null or empty
    // string leaves m->dec as it was.
    if (ctx->voip_params.vid_one_way_codec_nego_supported) {
        const char *dec =
            ko_call_participant_get_vid_dec_capability_str(get_self_participant(ctx));
        if (dec && dec[0])
            ko_call_copy_field(m->dec, dec, KO_CALL_MSG_TEXT_SIZE);
    }
    // Zero is the default for both fields: no encoder bits and no request for a parameter set. The
    // audio/video switch sender raises them when its state calls for it.
    m->enc_supported = 0;
    m->voip_settings_type = 0;
}

// Describes this side's codecs in one of two ways. With one-way negotiation the decoder text
// carries the information and codec is set to NONE; otherwise the chosen scheme and the encoder
// bits are sent, plus the decoder text when the decoder argument is true.
void fill_video_codec_info(ko_call_ctx_t *ctx, ko_call_video_state_t *m, pj_bool_t decoder)
{
    // A failure to build the decoder text is logged and the message still goes out. The one-way
    // flag is kept in a local because it decides both the text here and the early return below.
    const bool one_way = is_one_way_vid_codec_nego_enabled(&ctx->voip_params) != PJ_FALSE;
    if ((one_way || decoder) && decoder_caps_text(ctx, m->dec, sizeof(m->dec)) != PJ_SUCCESS)
        PJ_LOG(1, (kSender, "Failed to generate video codec capability string"));
    if (one_way) {
        m->codec = KO_CALL_VIDEO_CODEC_NONE;
        return;
    }
    // The bits add up from zero: H26x alone gives 1, VPX alone gives 2, both give 3. Hybrid gives
    // 4 | 1 | 2 = 7 whatever the other two flags say.
    m->codec = (pj_uint32_t)ctx->video_codec_scheme;
    m->enc_supported = 0;
    if (ctx->self_support_h26x)
        m->enc_supported |= kEncH26x;
    if (ctx->self_support_vpx)
        m->enc_supported |= kEncVpx;
    /* The hybrid codec carries both sub-codecs. */
    if (ctx->self_support_hybrid)
        m->enc_supported |= kEncHybrid | kEncH26x | kEncVpx;
}

// self is read without a check; the caller has already refused a call that has no self
// participant.
void set_self_screen(ko_call_video_state_t *m, const ko_call_participant_t *self)
{
    m->screen_width = self->active_device.video_info.screen_width;
    m->screen_height = self->active_device.video_info.screen_height;
}

} // namespace

/* ------------------------------------------------------------ transport */

PJ_DEF(pj_status_t) send_local_transport_candidates(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // Group calls send no candidate list. This counts as success, so a caller need not test the
    // call type first.
    if (ctx->is_group_call)
        return PJ_SUCCESS;

    ko_call_transport_t m;
    ko_call_msg_init(&m, sizeof(m), kMessageTypeTransport);
    fill_outgoing_message_header(ctx, kMessageTypeTransport, &m.hdr, nullptr);
    // With P2P disabled the message is still sent, with no candidates filled in, so that the peer
    // learns the network medium.
    if (!is_p2p_disabled(ctx)) {
        pj_status_t st = fill_local_candidates(ctx, &m.candidates);
        // A failed gathering may have left some entries behind. The list is zeroed so the peer
        // gets an empty list rather than a partial one.
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "Sending transport without local candidates: %d", st));
            pj_bzero(&m.candidates, sizeof(m.candidates));
        }
    }
    /* The default network's medium: the network watch that tracks the
     * current one keeps it in the context. */
    m.net_medium = (pj_uint32_t)ctx->network_medium;
    PJ_LOG(4, (kSender, "Sending all local candidates, count: %d",
               (int)ko_call_candidate_list_count(&m.candidates)));

    // A failed send is both posted as an application event and returned. The result of the posting
    // is dropped, so the caller sees the send status.
    pj_status_t st = send_record(ctx, &m, sizeof(m));
    if (st != PJ_SUCCESS)
        (void)post_app_event(ctx, KO_CALL_EVENT_CAND_ADDR_SEND_FAILED);
    return st;
}

// Sends one of two updates. In a group call with medium broadcast on, the message carries the
// network medium and cand is ignored; otherwise it carries one reflexive candidate of a one-to-one
// call. A null dest addresses no single peer, which in the group form means a broadcast.
PJ_DEF(pj_status_t) send_transport_update(ko_call_ctx_t *ctx, const ko_transport_cand_t *cand,
                                          const char *dest)
{
    if (!ctx)
        return PJ_EINVAL;
    ko_call_transport_t m;
    ko_call_msg_init(&m, sizeof(m), kMessageTypeTransport);
    fill_outgoing_message_header(ctx, kMessageTypeTransport, &m.hdr, dest);

    // With medium broadcast off, a candidate is all the message could carry, so disabled P2P
    // leaves nothing to send and the call ends as a success. With broadcast on, a one-to-one call
    // goes on to the candidate branch even when P2P is disabled.
    const bool medium_bc = ctx->voip_params.enable_network_medium_bc != 0;
    if (!medium_bc && is_p2p_disabled(ctx))
        return PJ_SUCCESS;
    m.net_medium = (pj_uint32_t)ctx->network_medium;

    if (medium_bc && ctx->is_group_call) {
        if (dest)
            PJ_LOG(3, (kSender, "Sending local network medium (%d) to (%s)", (int)m.net_medium,
                       m.hdr.peer_jid));
        else
            PJ_LOG(3, (kSender, "Broadcasting local network medium: (%d)", (int)m.net_medium));
    } else {
        // A group call gets here when medium broadcast is off, and a candidate has no use there. A
        // missing candidate in a one-to-one call is refused in the same way.
        if (!cand || ctx->is_group_call)
            return PJ_EINVAL;
        // The message candidate is zeroed before it is filled, so fields not set below go out as
        // zero instead of stack contents.
        ko_call_candidate_t c;
        pj_bzero(&c, sizeof(c));
        ko_transport_candidate_to_msg_addr(ctx->relay_af, cand, &c.addr);
        c.priority = (pj_uint8_t)cand->priority;
        c.port_predicting = cand->port_predicting;
        (void)ko_call_candidate_list_add(&m.candidates, &c);
        // Only the log line uses this integer. The address bytes are in network order, hence the
        // pj_ntohl() and pj_ntohs() when printing.
        pj_uint32_t ip = 0;
        std::memcpy(&ip, c.addr.ipv4, sizeof(ip));
        PJ_LOG(3, (kSender, "Sending reflexive transport candidate (0x%x:%d)",
                   (unsigned)pj_ntohl(ip), (int)pj_ntohs(c.addr.port)));
    }

    pj_status_t st = send_record(ctx, &m, sizeof(m));
    if (st != PJ_SUCCESS)
        (void)post_app_event(ctx, KO_CALL_EVENT_CAND_ADDR_SEND_FAILED);
    return st;
}

/* --------------------------------------------------------------- relays */

PJ_DEF(pj_status_t) send_relay_latency_msg(ko_call_ctx_t *ctx, pj_int32_t transaction_id,
                                           const ko_transport_relay_latency_t *relay)
{
    if (!ctx || !relay)
        return PJ_EINVAL;
    ko_call_relay_latency_t m;
    ko_call_msg_init(&m, sizeof(m), kMessageTypeRelayLatency);
    fill_outgoing_message_header(ctx, kMessageTypeRelayLatency, &m.hdr, nullptr);
    m.transaction_id = (pj_uint32_t)transaction_id;
    // One message carries one relay, so the first entry is the whole list. Measuring several
    // relays means calling this once for each of them.
    m.latency_count = 1;
    ko_call_relay_latency_entry_t &e = m.latencies[0];
    sockaddr_to_msg_addr(ctx->relay_af, &e.addr, &relay->addr);
    e.latency = relay->latency;
    e.priority = relay->priority;
    e.ul_bw = relay->ul_bw;
    e.dl_bw = relay->dl_bw;

    /* Until the answering device is known every device of the callee
     * measures against the same relays. */
    ko_call_participant_t *peer = get_peer_participant(ctx);
    // In a group call, or once the answering device is known, no destination list is built and the
    // header alone addresses the message.
    if (!ctx->callee_device_determined && !ctx->is_group_call && peer) {
        const pj_uint64_t n = ko_call_participant_get_device_count(peer);
        for (pj_uint64_t i = 0; i < n; ++i) {
            // Devices without a JID are skipped. When the list refuses another entry the loop
            // stops, and the message still goes to the devices added so far.
            const ko_call_device_t *d = ko_call_participant_get_device(peer, i);
            if (d && d->device_jid &&
                ko_call_destination_list_add(&m.destinations, d->device_jid) != PJ_SUCCESS)
                break;
        }
    }

    PJ_LOG(4, (kSender,
               "Sending relay latency info port=%d latency=%dms priority=%u tx_bitrate=%u "
               "rx_bitrate=%u",
               (int)pj_ntohs(e.addr.port), (int)e.latency, (unsigned)e.priority,
               (unsigned)e.ul_bw, (unsigned)e.dl_bw));
    pj_status_t st = send_record(ctx, &m, sizeof(m));
    if (st != PJ_SUCCESS)
        (void)post_app_event(ctx, KO_CALL_EVENT_RELAY_LATENCY_SEND_FAILED);
    return st;
}

// Tells the peer which relay was elected, by address and latency. Unlike the latency message it
// has no transaction id, bandwidth or destination list.
PJ_DEF(pj_status_t) send_relay_election_msg(ko_call_ctx_t *ctx,
                                            const ko_transport_relay_election_t *relay)
{
    if (!ctx || !relay)
        return PJ_EINVAL;
    ko_call_relay_election_t m;
    ko_call_msg_init(&m, sizeof(m), kMessageTypeRelayElection);
    fill_outgoing_message_header(ctx, kMessageTypeRelayElection, &m.hdr, nullptr);
    sockaddr_to_msg_addr(ctx->relay_af, &m.addr, &relay->addr);
    m.latency = relay->latency;
    PJ_LOG(4, (kSender, "Sending relay election port=%u: %dms", (unsigned)pj_ntohs(m.addr.port),
               (int)m.latency));
    pj_status_t st = send_record(ctx, &m, sizeof(m));
    if (st != PJ_SUCCESS)
        (void)post_app_event(ctx, KO_CALL_EVENT_RELAY_ELECTION_SEND_FAILED);
    return st;
}

/* --------------------------------------------------------- flow control */

PJ_DEF(pj_status_t) send_flow_control_msg(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    const int proto = ctx->voip_params.fc_proto;
    // Protocol 2 works for both kinds of call and protocol 1 for group calls alone. Other values
    // give PJ_ENOTSUP before any participant is looked at.
    if (!(proto == 2 || (proto == 1 && ctx->is_group_call)))
        return PJ_ENOTSUP;
    ko_call_group_t *group = ctx->group;
    const unsigned slots = ko_call_group_get_allocated_count(group);
    if (slots == 0)
        return PJ_EIGNORED;
    ko_call_participant_flow_control_t *self =
        ko_call_participant_get_flow_control(get_self_participant(ctx));
    if (!self)
        return PJ_EBUG;

    /* tx_transaction_id: the request; rx_transaction_id: the last id sent. */
    bool forced = false;
    // With self's last sent id at 5 and its request at 6, a peer at 4 missed the previous message
    // and forces a send, a peer at 5 makes one due, and a peer at 6 needs nothing. Finding a
    // forced peer ends the scan, as it settles the outcome.
    bool due = false;
    for (unsigned i = 0; i < slots && !forced; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(group, i);
        if (!p || p->info.is_self || !participant_is_connected(p))
            continue;
        if (p->flow_control.rx_transaction_id < self->rx_transaction_id)
            forced = true;
        else if (p->flow_control.rx_transaction_id < self->tx_transaction_id)
            due = true;
    }
    if (!forced && !due)
        return PJ_EIGNORED;

    // The interval holds back a send that is merely due; a forced one goes out at once. Returning
    // PJ_ETOOMANY changes neither the stamp nor the ids, so a later call finds the same request
    // still due.
    const pj_uint64_t now = ko_call_clock_stamp();
    /* A zero stamp: nothing was sent yet. */
    if (!forced && self->last_send_time &&
        ko_call_stamp_diff_ms(self->last_send_time, now) < KO_CALL_FLOW_CONTROL_INTERVAL_MS)
        return PJ_ETOOMANY;

    // The stamp and the participants' ids advance before the record is sent and stay advanced
    // whatever send_record() returns. Self is not skipped in this loop, so its own last sent id
    // moves too when it counts as connected.
    self->last_send_time = now;
    const pj_int32_t request = self->tx_transaction_id;
    for (unsigned i = 0; i < slots; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(group, i);
        if (participant_is_connected(p))
            p->flow_control.rx_transaction_id = request;
    }

    ko_call_flow_control_t m;
    ko_call_msg_init(&m, sizeof(m), kMessageTypeFlowControl);
    fill_outgoing_message_header(ctx, kMessageTypeFlowControl, &m.hdr, nullptr);
    m.transaction_id = (pj_uint32_t)request;
    // The limits are read from self now, so a request held back by the interval goes out with the
    // values in force when it is finally sent.
    m.bitrate = self->bitrate;
    m.width = self->width;
    m.fps = self->frame_rate;
    PJ_LOG(4, (kSender, "send_flow_control_msg transaction id: %d", (int)request));
    return send_record(ctx, &m, sizeof(m));
}

/* ---------------------------------------------------------------- rekey */

PJ_DEF(pj_status_t) make_and_send_rekey_msg(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // The caller must hold the stream mutex, since the keys and the rekey transaction id change
    // here. The lock is checked rather than taken, and PJ_EBUG means it was not held.
    if (!stream_mutex_held())
        return PJ_EBUG;

    pj_uint8_t key[KO_CALL_MSG_KEY_SIZE];
    pj_status_t st = generate_raw_e2e_keys(key);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "make_and_send_rekey_msg: Failed to generate raw E2E keys, error %d",
                   st));
        return st;
    }
    st = call_update_participant_keys(ctx, key, KO_CALL_MSG_KEY_SIZE, ctx->keygen_version);
    // The local key is zeroed before the status is tested, so both outcomes leave no copy in this
    // buffer. The per-participant sender reads ctx->raw_e2e_key instead.
    pj_bzero(key, sizeof(key));
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender,
                   "make_and_send_rekey_msg: Failed to call_update_participant_keys, error %d",
                   st));
        return st;
    }
    ko_call_group_t *group = ctx->group;
    // Stored before the loop so that the messages of this round carry one transaction id. A later
    // retry reads the same field and therefore repeats the id until the next round.
    ctx->rekey_transaction_id = ko_call_group_get_transaction_id(group);

    const unsigned slots = ko_call_group_get_allocated_count(group);
    for (unsigned i = 0; i < slots; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(group, i);
        if (!p)
            continue;
        // Round 0 goes to each participant in turn. PJ_EIGNORED is the normal answer for self or
        // someone not connected, and a real failure is logged without stopping the rest. The
        // function then reports success, so per-peer failures show up only in the log.
        st = make_and_send_rekey_for_participant(ctx, p, 0);
        if (st != PJ_SUCCESS && st != PJ_EIGNORED) {
            char to[KO_CALL_MSG_JID_SIZE];
            participant_jid_text(p, to);
            PJ_LOG(3, (kSender, "make_and_send_rekey_msg: Failed sending rekey message to %s",
                       to));
        }
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) make_and_send_rekey_for_participant(ko_call_ctx_t *ctx,
                                                        ko_call_participant_t *p, int retry)
{
    if (!ctx || !p)
        return PJ_EINVAL;
    // retry may run from 0 to KO_CALL_REKEY_MAX_RETRY inclusive. PJ_EIGNORED tells the caller that
    // nothing was due for this participant, as opposed to a send that failed.
    if (p->info.is_self || !participant_is_connected(p) || retry < 0 ||
        retry > KO_CALL_REKEY_MAX_RETRY || !ctx->rekey_needed)
        return PJ_EIGNORED;

    ko_call_rekey_t m;
    ko_call_msg_init(&m, sizeof(m), kMessageTypeReKey);
    char to[KO_CALL_MSG_JID_SIZE];
    participant_jid_text(p, to);
    fill_outgoing_message_header_to(ctx, kMessageTypeReKey, &m.hdr, to);
    // The clamp keeps the copy inside m.key whatever length the context holds: a negative length
    // copies nothing and a longer one is cut to KO_CALL_MSG_KEY_SIZE.
    const pj_size_t len =
        (pj_size_t)std::clamp<pj_int32_t>(ctx->raw_e2e_len, 0, KO_CALL_MSG_KEY_SIZE);
    std::memcpy(m.key, ctx->raw_e2e_key, len);
    m.key_len = len;
    m.keygen = (pj_uint32_t)ctx->keygen_version;
    // The retry number travels in key_count, so the first message of a round has 0 there.
    m.key_count = (pj_uint8_t)retry;
    m.transaction_id = (pj_uint32_t)ctx->rekey_transaction_id;
    PJ_LOG(4, (kSender, "make_and_send_rekey_msg to %s, transaction id: %d, retry: %d, ver: %d, "
                        "len: %zu",
               to, (int)ctx->rekey_transaction_id, retry, (int)ctx->keygen_version,
               (size_t)len));
    pj_status_t st = send_record(ctx, &m, sizeof(m));
    // The record's copy of the key is zeroed once the send has returned, on failure too, which is
    // why the status is saved first.
    pj_bzero(m.key, sizeof(m.key));
    return st;
}

/* ---------------------------------------------------------- video state */

PJ_DEF(pj_status_t) make_and_send_video_state_msg(ko_call_ctx_t *ctx, int state,
                                                  int orientation, int device_orientation)
{
    if (!ctx)
        return PJ_EBUG;
    // Handles states of video that is already part of the call. Upgrade requests, their answers
    // and a switch to audio go through make_and_send_audio_video_switch_msg().
    if (state != kVideoStateEnabled && state != kVideoStatePaused &&
        state != kVideoStateStopped) {
        PJ_LOG(1, (kSender, "Unexpected video_state %s for general video state msg",
                   video_state_name(state)));
        return PJ_EBUG;
    }
    /* Too large for a worker thread's stack with its parameter record. */
    std::unique_ptr<ko_call_video_state_t> m(new (std::nothrow) ko_call_video_state_t);
    if (!m)
        return PJ_ENOMEM;
    ko_call_msg_init(m.get(), sizeof(*m), kMessageTypeVideoState);
    fill_outgoing_message_header(ctx, kMessageTypeVideoState, &m->hdr, nullptr);
    fill_video_state_fields(ctx, m.get(), state, orientation, device_orientation);
    // The record is owned here and freed on return, so the send must be finished with the pointer
    // by then.
    return send_record(ctx, m.get(), sizeof(*m));
}

// Sends a change between audio and video to one target. The states differ in what they add: a
// request brings codecs, screen size and the need for video parameters, an accept brings codecs
// and screen size, and disabling video brings the need for audio parameters. The remaining states
// carry just the common fields.
PJ_DEF(pj_status_t) make_and_send_audio_video_switch_msg(ko_call_ctx_t *ctx, int state,
                                                         int orientation,
                                                         int device_orientation,
                                                         const char *target)
{
    if (!ctx || !target)
        return PJ_EBUG;
    switch (state) {
    case kVideoStateDisabled:
    case kVideoStateUpgradeRequest:
    case kVideoStateUpgradeAccept:
    case kVideoStateUpgradeReject:
    case kVideoStateUpgradeRejectByTimeout:
    case kVideoStateUpgradeCancel:
    case kVideoStateUpgradeCancelByTimeout:
    case KO_VIDEO_STATE_ERROR:
        break;
    default:
        PJ_LOG(1, (kSender, "Unexpected video_state %s for audio video switch msg",
                   video_state_name(state)));
        return PJ_EBUG;
    }
    // Self supplies the screen size and the device text below, so the call ends here before
    // anything is allocated.
    ko_call_participant_t *self = get_self_participant(ctx);
    if (!self)
        return PJ_EBUG;

    std::unique_ptr<ko_call_video_state_t> m(new (std::nothrow) ko_call_video_state_t);
    if (!m)
        return PJ_ENOMEM;
    ko_call_msg_init(m.get(), sizeof(*m), kMessageTypeVideoState);
    fill_outgoing_message_header_to(ctx, kMessageTypeVideoState, &m->hdr, target);
    fill_video_state_fields(ctx, m.get(), state, orientation, device_orientation);

    // NONE means this state needs no parameter set, and the store is then not consulted at all.
    int media_type = KO_MEDIA_TYPE_NONE;
    if (state == kVideoStateUpgradeRequest) {
        (void)init_video_codec_capabilities(ctx, ko_call_get_video_codec_caps_callback());
        fill_video_codec_info(ctx, m.get(), PJ_TRUE);
        set_self_screen(m.get(), self);
        media_type = KO_MEDIA_TYPE_VIDEO;
    } else if (state == kVideoStateDisabled) {
        media_type = KO_MEDIA_TYPE_AUDIO;
    } else if (state == kVideoStateUpgradeAccept) {
        fill_video_codec_info(ctx, m.get(), PJ_FALSE);
        set_self_screen(m.get(), self);
    }

    /* Without the parameter set of the new media type the peer is asked
     * for it, naming both devices so it picks the set for this pair. */
    /* The store keeps its sets by its own type: 0 audio, else video. */
    const int set_type =
        media_type == KO_MEDIA_TYPE_AUDIO ? VOIP_PARAMS_TYPE_AUDIO : VOIP_PARAMS_TYPE_VIDEO;
    // For example, turning video off while the store has no audio set sends voip_settings_type as
    // audio with both device texts. If the set is present, the type stays 0 and the device fields
    // are not filled.
    if (media_type != KO_MEDIA_TYPE_NONE &&
        !get_raw_voip_params(&ctx->voip_params_store, set_type)) {
        m->voip_settings_type = (pj_uint32_t)media_type;
        ko_call_jid *user = nullptr;
        pj_status_t st = ctx->call_pool ? ko_call_jid_parse_user(ctx->call_pool, &user, target)
                                        : PJ_EINVAL;
        if (st != PJ_SUCCESS)
            return st;
        // The target must already be a participant, because its active device is named in the
        // request. An unknown target or one that does not parse ends the call with nothing sent.
        ko_call_participant_t *peer = find_participant_by_jid(ctx, user);
        if (!peer)
            return PJ_EBUG;
        ko_call_copy_field(m->device, self->active_device.device_text, KO_CALL_DEVICE_TEXT);
        ko_call_copy_field(m->peer_device, peer->active_device.device_text, KO_CALL_DEVICE_TEXT);
    }
    return send_record(ctx, m.get(), sizeof(*m));
}

/* ------------------------------------------------ mute, interruption, notify */

PJ_DEF(pj_status_t) make_and_send_mute_msg(ko_call_ctx_t *ctx, int state)
{
    if (!ctx)
        return PJ_EINVAL;
    ko_call_mute_t m;
    ko_call_msg_init(&m, sizeof(m), kMessageTypeMute);
    fill_outgoing_message_header(ctx, kMessageTypeMute, &m.hdr, nullptr);
    // The state goes out as given, without a range check, and the context is not changed. Keeping
    // the local mute state in step is left to the caller.
    m.state = (pj_uint32_t)state;
    return send_record(ctx, &m, sizeof(m));
}

PJ_DEF(pj_status_t) make_and_send_interruption_msg(ko_call_ctx_t *ctx, int state, int type)
{
    if (!ctx)
        return PJ_EINVAL;
    ko_call_interruption_t m;
    ko_call_msg_init(&m, sizeof(m), kMessageTypeInterruption);
    fill_outgoing_message_header(ctx, kMessageTypeInterruption, &m.hdr, nullptr);
    // State and type are passed through as the caller gave them; as with mute, nothing in the
    // context is updated.
    m.state = (pj_uint32_t)state;
    m.type = (pj_uint32_t)type;
    return send_record(ctx, &m, sizeof(m));
}

PJ_DEF(pj_status_t) make_and_send_low_battery_notify(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    ko_call_notify_t m;
    ko_call_msg_init(&m, sizeof(m), kMessageTypeNotify);
    fill_outgoing_message_header(ctx, kMessageTypeNotify, &m.hdr, nullptr);
    // The record goes out without consulting should_notify_low_battery(), and
    // ctx->low_battery_notified is left as it was, so the check and the mark belong to the caller.
    m.battery_state = 1;
    return send_record(ctx, &m, sizeof(m));
}

PJ_DEF(pj_bool_t) should_notify_low_battery(const ko_call_ctx_t *ctx)
{
    if (!ctx || ctx->low_battery_notified || ctx->call_state != kCallStateCallActive)
        return PJ_FALSE;
    // A threshold of zero or below turns the notice off, and a negative level does not count as a
    // reading. With a threshold of 20, a level of 20 notifies, while 20.5 and -1 do not.
    const float threshold = ctx->voip_params.video.low_battery_notify_threshold_pct;
    const float level = ctx->self_battery_level;
    return (threshold > 0.0f && level >= 0.0f && level <= threshold) ? PJ_TRUE : PJ_FALSE;
}

/* ------------------------------------------------------ lobby, peer state */

PJ_DEF(pj_status_t) make_and_send_lobby_msg(ko_call_ctx_t *ctx, pj_uint32_t value)
{
    if (!ctx)
        return PJ_EBUG;
    ko_call_lobby_t m;
    ko_call_msg_init(&m, sizeof(m), kMessageTypeLobby);
    fill_outgoing_message_header(ctx, kMessageTypeLobby, &m.hdr, nullptr);
    m.in_lobby = value;
    pj_status_t st = send_record(ctx, &m, sizeof(m));
    // The context takes the new lobby state only after a successful send, so a failure leaves the
    // old value. The call info mutex covers just the store and is not held while sending.
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "make_and_send_lobby_msg failed: %d", st));
        return st;
    }
    ko_call_lock_call_info_mutex();
    ctx->lobby_state = value;
    ko_call_unlock_call_info_mutex();
    return st;
}

PJ_DEF(pj_status_t) make_and_send_peer_state_msg(ko_call_ctx_t *ctx,
                                                 struct ko_call_jid_t *participant_jid,
                                                 int state)
{
    if (!ctx || !participant_jid)
        return PJ_EINVAL;
    ko_call_peer_state_t m;
    ko_call_msg_init(&m, sizeof(m), kMessageTypePeerState);
    fill_outgoing_message_header(ctx, kMessageTypePeerState, &m.hdr, nullptr);
    // The record keeps the caller's pointer, not a copy, so the JID has to stay alive until
    // send_record() returns. It names the participant the state is about, while the header
    // addresses the message.
    m.participant_jid = participant_jid;
    m.participant_state = (pj_uint32_t)state;
    pj_time_val now;
    ko_call_clock_wall(&now);
    // Seconds are widened before the multiplication, since present-day wall times in milliseconds
    // do not fit in 32 bits. As an example, 12 s and 345 ms give 12345.
    m.timestamp_ms = (pj_int64_t)now.sec * 1000 + now.msec;
    return send_record(ctx, &m, sizeof(m));
}

PJ_DEF(pj_status_t) make_and_send_participant_peer_state(ko_call_ctx_t *ctx,
                                                         const ko_call_participant_t *p,
                                                         int state)
{
    // A null participant or one without a JID becomes a null user, which
    // make_and_send_peer_state_msg() turns into PJ_EINVAL.
    const auto *pjid = p ? static_cast<const ko_call_participant_jid *>(p->info.jid) : nullptr;
    return make_and_send_peer_state_msg(ctx, pjid ? ko_call_participant_jid_user(pjid) : nullptr,
                                        state);
}
