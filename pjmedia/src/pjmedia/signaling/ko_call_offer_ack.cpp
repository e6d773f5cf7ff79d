/* The server's acknowledgement of the call offer and its NACK part. */
#include <pjmedia/signaling/ko_call_offer_ack.h>

#include <pjmedia/signaling/ko_call_incall_send.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/params/ko_voip_params_switch.h>
#include <pjmedia/signaling/ko_call_dispatch.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>
#include <pjmedia/signaling/ko_message_buffer.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

// Takes an outgoing call from the server's answer to its offer to the point where the calling tone
// sounds. handle_offer_ack receives the record, posts the device-sync event, hands error entries
// to handle_offer_nack and then sets the call up once, with offer_ack_stamp marking that this has
// begun. The set-up order is participants, voip parameters, one-to-one relays or the group
// settings, sound port, tone, and last the messages buffered for this call id. The NACK path
// reports the refused jids to the application and turns them into a participant update of the
// group. Both paths work on the shared call context.
const char *const kSender = "ko_call_signaling";

/* NACK codes that refuse one invitation without touching the group. */
const pj_uint32_t kNackCodeNotModified = 304;
const pj_uint32_t kNackCodeBadRequest = 400;

/* Copies a wire text of a fixed field: never reads past src_size, always
 * terminates, an over-long text is cut. */
ko_call_jid *participant_user(const ko_call_participant_t *p)
{
    // A participant without a jid gives null. fill_nack_entry stores that null in its entry and
    // fails on it only when it has to derive a device jid from the user.
    const ko_call_participant_jid *j = static_cast<const ko_call_participant_jid *>(p->info.jid);
    return j ? j->user : nullptr;
}

/* The first in-use participant that is not self. */
ko_call_participant_t *first_peer_in_use(const ko_call_ctx_t *ctx)
{
    const ko_call_group_t *g = ctx->group;
    if (!g)
        return nullptr;
    // Slots can be free between used ones, so the walk covers the allocated count and tests each
    // slot. Null stands for a missing group as well as for a group without a peer.
    for (unsigned i = 0; i < ko_call_group_get_allocated_count(g); ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(g, i);
        if (participant_slot_in_use(p) && !p->info.is_self)
            return p;
    }
    return nullptr;
}

/* One group information entry of participant p for the NACK update. */
pj_status_t fill_nack_entry(ko_call_ctx_t *ctx, ko_call_participant_t *p,
                            const ko_call_offer_nack_event_t *nack, bool names_self_or_connected,
                            ko_call_participant_info_t *e)
{
    // The entry starts with the participant's present state, so the update changes the refused
    // invitations and leaves the other participants as they are.
    ko_call_participant_info_init(e);
    e->user_jid = participant_user(p);
    e->state = (pj_uint32_t)p->info.state;
    // An entry is reset if this side sent the invitation and it is still outgoing. With A and B
    // outgoing and errors that name B, B becomes invalid and A stays outgoing; if the errors name
    // self or a connected participant, both are reset.
    if (p->info.is_invited_by_self && p->info.state == kParticipantStateOutgoing &&
        (names_self_or_connected ||
         ack_errors_contain_jid(nack->errors, nack->error_count, p->info.device_raw_jid))) {
        e->state = kParticipantStateInvalid;
        PJ_LOG(4, (kSender, "handle_offer_nack: reset group call invite state for %s",
                   p->info.device_raw_jid));
        ko_call_group_inc_nack_count(ctx->group);
    }

    pj_uint64_t n = ko_call_participant_get_device_count(p);
    // The cut count limits the loop and device_count alike, so devices past
    // KO_CALL_MSG_MAX_DEVICES are left out instead of being written behind the entry's array.
    if (n > KO_CALL_MSG_MAX_DEVICES)
        n = KO_CALL_MSG_MAX_DEVICES;
    if (n > 0 && p->devices) {
        for (pj_uint64_t i = 0; i < n; ++i) {
            ko_call_device_info_init(&e->devices[i]);
            // The pointer is shared with the participant, not duplicated: the entry must not be
            // used after the participant's devices change.
            e->devices[i].device_jid = p->devices[i].device_jid;
        }
        e->device_count = n;
        return PJ_SUCCESS;
    }

    PJ_LOG(2, (kSender, "handle_offer_nack no multi_device_info, use active_device_info instead!"));
    ko_call_jid *device = nullptr;
    // Without a device list one device jid is derived from the user jid, with the group's pool for
    // its memory. A failure makes handle_offer_nack return before any participant is updated.
    if (!e->user_jid ||
        ko_call_jid_device_from_user(ctx->group->pool, &device, e->user_jid) != PJ_SUCCESS ||
        !device) {
        PJ_LOG(1, (kSender, "handle_offer_nack failed to create device jid"));
        return PJ_EINVAL;
    }
    ko_call_device_info_init(&e->devices[0]);
    e->devices[0].device_jid = device;
    e->device_count = 1;
    return PJ_SUCCESS;
}

/* The calling tone by ringback_mode; the offer-sent tone falls back to
 * the ringback tone. */
pj_status_t start_calling_tone(ko_call_ctx_t *ctx)
{
    // A mode without a tone counts as success, so handle_offer_ack goes on to the replay. When the
    // offer-sent tone fails, the status of the ringback attempt is the one returned.
    switch (ctx->voip_params.ringback_mode) {
    case KO_CALL_RINGBACK_MODE_RINGBACK:
        return tone_playback_manager_start_tone(ctx->tone_manager, KO_TONE_RINGBACK);
    case KO_CALL_RINGBACK_MODE_OFFER_SENT:
        if (tone_playback_manager_start_tone(ctx->tone_manager, KO_TONE_OFFER_SENT) ==
            PJ_SUCCESS)
            return PJ_SUCCESS;
        return tone_playback_manager_start_tone(ctx->tone_manager, KO_TONE_RINGBACK);
    default:
        return PJ_SUCCESS;
    }
}

// Gives the dispatcher the callback shape the message buffer needs. user_data is the context that
// handle_offer_ack passed in, and a buffered message goes through the incoming dispatch like a
// newly arrived one.
pj_status_t replay_through_dispatch(void *user_data, ko_call_msg *msg, pj_size_t len)
{
    return voip_signaling_dispatch_incoming_msg(static_cast<ko_call_ctx_t *>(user_data), msg,
                                                len);
}

/* The one-to-one part: the callee's relay participant ids, the forwarding
 * server's components and the relays. */
pj_status_t set_up_one_to_one(ko_call_ctx_t *ctx, const ko_call_offer_ack_t *msg)
{
    ko_call_participant_t *peer = get_peer_participant(ctx);
    if (!peer)
        return PJ_EBUG;

    const pj_uint64_t n = ko_call_participant_get_device_count(peer);
    if (n > 0 && peer->devices) {
        // Each device is looked up by jid in the acknowledgement's user_info. A device the server
        // did not list gets -1, which also replaces a pid it had before.
        for (pj_uint64_t i = 0; i < n && i < KO_CALL_GROUP_MAX_DEVICES; ++i) {
            ko_call_device_t *d = &peer->devices[i];
            d->pid = (pj_int16_t)find_device_pid_in_user_info(&msg->user_info, d->device_jid);
        }
    } else {
        // A peer without a device list has its pid kept in active_device alone.
        ko_call_device_t *d = &peer->active_device;
        d->pid = (pj_int16_t)find_device_pid_in_user_info(&msg->user_info, d->device_jid);
    }

    pj_status_t st;
    // A failure here returns before the relays are handled and before any candidate is sent.
    if (ctx->voip_params.sfu.enable_vorn_sfu) {
        st = init_sfu_media_pipeline(ctx);
        if (st != PJ_SUCCESS)
            return st;
    }

    /* The call history is not built yet: with history_storage.enabled
     * nothing is recorded for the call. */

    /* An acknowledgement without relays leaves the relays as they are
     * (70020); the set-up must still go on to the tone and the replay, or
     * the buffered accept would never be handled. */
    st = handle_relay_info(ctx, &msg->relay, KO_CALL_OFFER_ACK_RELAY_SOURCE);
    if (st != PJ_SUCCESS && st != PJ_EIGNORED)
        return st;

    /* With the delay set the candidates go once the callee device is
     * known (the accept handling). */
    if (!ctx->voip_params.tp.md_params.caller_delay_p2p_until_streaming_start)
        return send_local_transport_candidates(ctx);
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_bool_t) ack_errors_contain_jid(const ko_call_ack_error_t *errors, unsigned count,
                                         const char *jid_text)
{
    if (!errors || !jid_text)
        return PJ_FALSE;
    // Keeps a count larger than the array from leading the loop past its end. The comparison below
    // stops at the field size, so two texts that fill the field without a terminator still compare
    // correctly.
    if (count > KO_CALL_MSG_MAX_ACK_ERRORS)
        count = KO_CALL_MSG_MAX_ACK_ERRORS;
    for (unsigned i = 0; i < count; ++i)
        if (std::strncmp(errors[i].jid, jid_text, KO_CALL_MSG_JID_SIZE) == 0)
            return PJ_TRUE;
    return PJ_FALSE;
}

// Tells handle_offer_nack how far the refusal reaches. True lets it reset this side's outgoing
// invitations even when their own jids are not among the errors; false limits the reset to the
// jids named.
PJ_DEF(pj_bool_t) offer_nack_names_self_or_connected(ko_call_ctx_t *ctx,
                                                     const ko_call_ack_error_t *errors,
                                                     unsigned count)
{
    if (!ctx)
        return PJ_FALSE;
    // Checked before the group, so an error that names this device is found even when the context
    // has no group.
    if (ack_errors_contain_jid(errors, count, ctx->self_device_jid_text))
        return PJ_TRUE;
    const ko_call_group_t *g = ctx->group;
    if (!g)
        return PJ_FALSE;
    for (unsigned i = 0; i < ko_call_group_get_allocated_count(g); ++i) {
        const ko_call_participant_t *p = ko_call_group_get_participant(g, i);
        if (participant_is_connected(p) &&
            ack_errors_contain_jid(errors, count, p->info.device_raw_jid))
            return PJ_TRUE;
    }
    return PJ_FALSE;
}

// Gives -1 for missing input, for a device that is not listed and for one listed with
// KO_CALL_MSG_NONE_PID. Callers narrow the result to 16 bits, where -1 is still -1.
PJ_DEF(int) find_device_pid_in_user_info(const ko_call_participant_info_t *user_info,
                                         const ko_call_jid *device)
{
    if (!user_info || !device)
        return -1;
    const unsigned n = ko_call_participant_device_count(user_info);
    for (unsigned i = 0; i < n; ++i) {
        const ko_call_device_info_t *d = &user_info->devices[i];
        if (d->device_jid && ko_call_jid_equals(d->device_jid, device))
            return d->pid == KO_CALL_MSG_NONE_PID ? -1 : (int)d->pid;
    }
    return -1;
}

PJ_DEF(void) handle_offer_ack_sync_devices(ko_call_ctx_t *ctx, const ko_call_offer_ack_t *msg)
{
    if (!ctx || !msg)
        return;
    ko_call_sync_devices_event_t ev;
    pj_bzero(&ev, sizeof(ev));

    auto add = [&ev](const ko_call_participant_info_t *e) {
        // An entry without a phash takes no slot, and entries after the
        // KO_CALL_SYNC_DEVICES_MAX-th are dropped.
        if (e->phash[0] == '\0' || ev.count >= KO_CALL_SYNC_DEVICES_MAX)
            return;
        ko_call_sync_device_entry_t *u = &ev.users[ev.count++];
        ko_call_msg_set_text(u->phash, sizeof(u->phash), e->phash, sizeof(e->phash));
        if (e->user_jid)
            (void)COPY_KO_STR_TO_CSTR(u->user_jid, ko_call_jid_get_str(e->user_jid));
    };

    // The group list wins when it has entries; user_info is the source for an acknowledgement
    // without one. If no entry carries a phash, no event is posted.
    const unsigned n = ko_call_group_info_participant_count(&msg->group_info);
    if (n > 0) {
        for (unsigned i = 0; i < n; ++i)
            add(&msg->group_info.participants[i]);
    } else {
        add(&msg->user_info);
    }
    if (ev.count > 0)
        post_app_event_with_data(ctx, KO_CALL_EVENT_SYNC_DEVICES, &ev);
}

PJ_DEF(pj_status_t) handle_offer_nack(ko_call_ctx_t *ctx, const ko_call_offer_ack_t *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    // The count is checked before it is used as a loop bound over both error arrays.
    // handle_offer_ack passes PJ_EIGNORED on, so an acknowledgement with too many errors goes no
    // further.
    if (msg->error_count == 0 || msg->error_count > KO_CALL_MSG_MAX_ACK_ERRORS)
        return PJ_EIGNORED;

    /* Worked on a copy: the record is the dispatcher's, and its texts are
     * not trusted to be terminated. */
    ko_call_offer_nack_event_t nack;
    pj_bzero(&nack, sizeof(nack));
    nack.error_count = msg->error_count;
    char peer_jid[KO_CALL_MSG_JID_SIZE];
    ko_call_msg_set_text(peer_jid, sizeof(peer_jid), msg->hdr.peer_jid, sizeof(msg->hdr.peer_jid));

    PJ_LOG(3, (kSender,
               "handle_offer_nack: call offer to %s is nacked by server. NACKed participants are",
               peer_jid));
    for (unsigned i = 0; i < nack.error_count; ++i) {
        nack.errors[i].code = msg->errors[i].code;
        ko_call_msg_set_text(nack.errors[i].jid, sizeof(nack.errors[i].jid), msg->errors[i].jid,
                   sizeof(msg->errors[i].jid));
        PJ_LOG(3, (kSender, "Error jid: %s, error code: %d", nack.errors[i].jid,
                   (int)nack.errors[i].code));
    }

    // A NACK without listed participants, received while still calling, leaves the first error's
    // code in the context. With participants listed the acknowledgement still carries a call to
    // set up, and no code is kept.
    const unsigned listed = ko_call_group_info_participant_count(&msg->group_info);
    if (ctx->call_state == kCallStateCalling && listed == 0)
        ctx->offer_nack_error = nack.errors[0].code;

    // A first error without a jid is taken to mean the called peer. It must be filled in before
    // the event and the jid matching below, which both read this copy.
    if (nack.errors[0].jid[0] == '\0')
        std::memcpy(nack.errors[0].jid, peer_jid, sizeof(peer_jid));

    post_app_event_with_data(ctx, KO_CALL_EVENT_OFFER_NACK_RECEIVED, &nack);

    // Without pending invitations the event is the whole result; the rest of the method deals with
    // the group's invitations.
    ko_call_group_t *g = ctx->group;
    if (!g || ko_call_group_get_invite_count(g) == 0)
        return PJ_SUCCESS;
    // Applies to a lone error. One entry with 304 leaves the group untouched, while two entries
    // with 304 go on to the update.
    if (nack.error_count == 1 && (nack.errors[0].code == kNackCodeNotModified ||
                                  nack.errors[0].code == kNackCodeBadRequest))
        return PJ_SUCCESS;

    // Worked out once for the whole NACK, because the answer depends on all connected participants
    // and must be the same for each entry built below.
    const bool names_self_or_connected =
        offer_nack_names_self_or_connected(ctx, nack.errors, nack.error_count) != PJ_FALSE;

    ko_call_group_info_t info;
    pj_bzero(&info, sizeof(info));
    // The update is made under the transaction id the group already has, so handling a NACK does
    // not move the group to another transaction.
    info.transaction_id = (pj_uint32_t)ko_call_group_get_transaction_id(g);
    info.rekey = 0;
    info.user_format = 1;
    for (unsigned i = 0; i < ko_call_group_get_allocated_count(g); ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(g, i);
        if (!participant_slot_in_use(p) || info.participant_count >= KO_CALL_MSG_MAX_PARTICIPANTS)
            continue;
        pj_status_t st = fill_nack_entry(ctx, p, &nack, names_self_or_connected,
                                         &info.participants[info.participant_count]);
        if (st != PJ_SUCCESS)
            return st;
        // Advances only after an entry is filled. Used slots 0 and 2 therefore become entries 0
        // and 1, without a gap in the list.
        ++info.participant_count;
    }

    pj_status_t st = call_update_participants(ctx, &info, KO_CALL_OFFER_NACK_SOURCE, nullptr,
                                              nullptr, nullptr);
    // The state is read after the update, so a call that is ending or already gone gets no change
    // event. The event does not depend on st, which is returned as it is.
    if (!ctx->call_ending && ctx->call_state != kCallStateNone)
        post_app_event(ctx, KO_CALL_EVENT_GROUP_INFO_CHANGED);
    return st;
}

PJ_DEF(pj_status_t) handle_offer_ack(ko_call_ctx_t *ctx, const ko_call_offer_ack_t *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "Received call offer ack"));

    ko_call_group_t *g = ctx->group;
    // A callee can get an offer acknowledgement too, once it has invited others into the group;
    // without such invitations it has no offer to be acknowledged.
    if (!ctx->is_caller && (!g || ko_call_group_get_invite_count(g) == 0)) {
        PJ_LOG(1, (kSender,
                   "Call offer ack for a non-group call is received on callee side, ignoring"));
        return PJ_EIGNORED;
    }

    // This flag, the device-sync event and the NACK handling come before the duplicate test, so
    // they also run for a repeated acknowledgement.
    ctx->offer_ack_received = 1;
    handle_offer_ack_sync_devices(ctx, msg);

    if (msg->error_count > 0) {
        pj_status_t st = handle_offer_nack(ctx, msg);
        if (st != PJ_SUCCESS)
            return st;
        // A plain refusal stops here without setting offer_ack_stamp, so a later acknowledgement
        // that accepts the offer is still handled as the first.
        if (ko_call_group_info_participant_count(&msg->group_info) == 0 || ctx->call_ending)
            return PJ_SUCCESS;
    }

    if (ctx->offer_ack_stamp) {
        PJ_LOG(4, (kSender, "Received a duplicate call offer ack, ignore"));
        return PJ_EIGNORED;
    }

    ko_call_lock_call_info_mutex();
    // Once set, the flag stays: an acknowledgement without joinable does not clear what was
    // learned before.
    ctx->joinable_call = (ctx->joinable_call || msg->joinable) ? 1 : 0;
    ko_call_unlock_call_info_mutex();

    post_app_event(ctx, KO_CALL_EVENT_OFFER_ACK_RECEIVED);
    // The result that stood for a missing acknowledgement no longer holds and moves on to the one
    // for a missing receipt. Other results are left alone.
    if (ctx->call_result == kCallResultCallOfferAckNotReceived)
        (void)set_call_result(ctx, kCallResultMissedNoReceipt);

    ko_call_lock_call_info_mutex();
    // Stamped ahead of the steps that can fail. If one of them does, a repeated acknowledgement is
    // dropped as a duplicate and the set-up is not tried again.
    ctx->offer_ack_stamp = ko_call_clock_stamp();
    ko_call_unlock_call_info_mutex();

    /* A group record that has seen this transaction already keeps its
     * participants: the acknowledgement may come after a newer update. */
    pj_status_t st;
    // With the group at transaction 5, an acknowledgement carrying 4 or 5 is skipped and one
    // carrying 6 is applied. A one-to-one call always takes the update.
    if (!(ctx->is_group_call && g &&
          ko_call_group_get_transaction_id(g) >= (pj_int32_t)msg->group_info.transaction_id)) {
        const unsigned sets = ko_call_offer_ack_params_count(msg);
        st = call_update_participants(ctx, &msg->group_info, KO_CALL_OFFER_ACK_SOURCE,
                                      sets > 0 ? &msg->voip_params[0] : nullptr, &msg->relay,
                                      nullptr);
        if (st != PJ_SUCCESS)
            return st;
    }

    // When the group call is already active, the audio, parameter, tone and replay steps below are
    // not run over it.
    if (ctx->is_group_call && ctx->call_state == kCallStateCallActive)
        return PJ_SUCCESS;

    st = init_audio_device_sampling_rates(ctx, (int)msg->voip_params[0].audio_sampling_rate);
    if (st != PJ_SUCCESS) {
        post_app_event(ctx, KO_CALL_EVENT_NO_SAMPLING_RATE);
        return st;
    }

    ctx->fs_upload = msg->fs_upload;

    // The order matters: the sets are stored first, then one is selected by call type and peer
    // device, then the selected one is applied. set_up_one_to_one and start_calling_tone read the
    // applied values from ctx->voip_params.
    st = store_multiple_voip_settings(&ctx->voip_params_store, msg->voip_params,
                                      ko_call_offer_ack_params_count(msg));
    if (st != PJ_SUCCESS)
        return st;

    const int type = voip_params_type_of_call(ctx);
    // Stays null for a group call, which has no single peer device to select by.
    const ko_call_jid *peer_device = nullptr;
    if (!ctx->is_group_call) {
        ko_call_participant_t *peer = first_peer_in_use(ctx);
        if (!peer)
            return PJ_EBUG;
        peer_device = peer->active_device.device_jid;
    }
    st = select_active_raw_voip_params(&ctx->voip_params_store, type, peer_device);
    if (st != PJ_SUCCESS)
        return st;
    /* Forced: the caller's own set of this type is in use since the offer. */
    st = apply_voip_params_in_use(ctx, type, PJ_TRUE);
    if (st != PJ_SUCCESS)
        return st;

    // A group created on the server skips the peer pids, relays and candidates of the one-to-one
    // path and just records VPX support.
    if (ctx->is_group_call_created_on_server) {
        ctx->peer_support_vpx = 1;
    } else {
        st = set_up_one_to_one(ctx, msg);
        if (st != PJ_SUCCESS)
            return st;
    }

    /* The bridge and the sound port now, so that the calling tone
     * sounds while the callee rings. */
    st = ctx->conf_bridge ? PJ_SUCCESS : create_conf_bridge_and_sound_port(ctx);
    if (st != PJ_SUCCESS) {
        pj_int32_t data = st;
        (void)post_app_event_with_data(ctx, KO_CALL_EVENT_AUDIO_INIT_ERROR, &data);
        return st;
    }

    if (!(ctx->is_group_call_created_on_server && ctx->call_state == kCallStateCallActive)) {
        st = start_calling_tone(ctx);
        if (st != PJ_SUCCESS)
            return st;
    }

    // Replay comes last because a buffered message, such as an accept, needs the parameters and
    // the sound port in place. The id is copied first so that it is terminated within its field.
    char call_id[KO_CALL_MSG_CALL_ID_SIZE];
    ko_call_msg_set_text(call_id, sizeof(call_id), msg->hdr.call_id, sizeof(msg->hdr.call_id));
    message_buffer_process_buffered_messages(ko_call_get_message_buffer(),
                                             &replay_through_dispatch, ctx, call_id,
                                             &ctx->buffered_message_count);
    return PJ_SUCCESS;
}
