/* Handlers of the small messages of a running call. */
#include <pjmedia/signaling/ko_call_incall_handle.h>

#include <pjmedia/call/ko_call_controls.h>
#include <pjmedia/signaling/ko_call_waiting_signal.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_participant_keys.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/call/ko_video_codec.h>
#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/params/ko_voip_params_switch.h>
#include <pjmedia/signaling/ko_call_accept_handle.h>
#include <pjmedia/signaling/ko_call_dispatch.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/signaling/ko_call_incall_send.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_setup_send.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <new>

namespace {

const char *const kSender = "ko_call_signaling";

/* Flow-control width and frame rate outside 1..65534 are not a request. */
const pj_uint32_t kFlowControlMaxDimension = 65534;

/* The sender's JID text of a record, terminated within its field. */
struct sender_text
{
    char text[KO_CALL_MSG_JID_SIZE];
    explicit sender_text(const ko_call_common_header_t &hdr)
    {
        ko_call_copy_field(text, hdr.peer_jid, sizeof(hdr.peer_jid));
    }
};

// Looks the sender up by user JID, not device JID. Null means either that the record names no user
// or that the user is not an active participant; the handlers treat both alike.
ko_call_participant_t *sender_participant(const ko_call_ctx_t *ctx,
                                          const ko_call_common_header_t &hdr)
{
    return hdr.peer_user_jid ? find_active_participant_by_jid(ctx, hdr.peer_user_jid) : nullptr;
}

const char *critical_label(bool critical)
{
    return critical ? "critical" : "";
}

// The event is posted before end_call, while the context still describes the running call. The
// returned status is that of end_call.
pj_status_t end_call_on_terminate(ko_call_ctx_t *ctx)
{
    post_app_event(ctx, KO_CALL_EVENT_TERMINATE_RECEIVED);
    return end_call(ctx);
}

/* An older group update: applied late only when it carries newer relay
 * information and the parameters allow it. */
pj_status_t handle_obsolete_group_info(ko_call_ctx_t *ctx, const ko_call_group_info_msg_t *msg,
                                       bool critical)
{
    // The caller comes here when the message's id is not above the group's, so tid is equal to or
    // below current.
    const pj_int32_t current = ko_call_group_get_transaction_id(ctx->group);
    const pj_int32_t tid = (pj_int32_t)msg->group_info.transaction_id;
    PJ_LOG(4, (kSender, "recevied obsolete %s group info message with transaction id %d, "
                        "current %d",
               critical_label(critical), tid, current));
    // An equal id is a repeat, not a late arrival, and is left out of the counters. With current
    // 7, a critical update with id 6 raises both counters, while one with id 7 is just dropped.
    if (critical && tid < current) {
        ++ctx->num_out_of_order_critical_group_update;
        if (ctx->voip_params.process_obsolete_critical_group_update &&
            ctx->relay_transaction_id < (pj_int32_t)msg->relay.transaction_id) {
            /* Applying critical relay information late needs the group
             * segment processing, which is not built: the update is
             * dropped like any other obsolete one. */
            PJ_LOG(3, (kSender, "handle_group_info: no late processing of obsolete critical "
                                "group info, relay transaction id %d",
                       (int)(pj_int32_t)msg->relay.transaction_id));
        }
        ++ctx->num_critical_group_update_dropped;
    }
    PJ_LOG(2, (kSender, "dropping obsolete %s group info message", critical_label(critical)));
    // The result is the same for critical and ordinary updates; they differ in counters and log
    // text.
    return PJ_EIGNORED;
}

} // namespace

/* ------------------------------------------------------------ group info */

PJ_DEF(pj_status_t) handle_group_info(ko_call_ctx_t *ctx, const ko_call_group_info_msg_t *msg)
{
    // Applies a group update through a fixed chain of tests: ignore it before a one-to-one call is
    // accepted, end the call when no participants remain, apply it when its transaction id is
    // newer, else treat it as obsolete. After a successful update the media are started or
    // adjusted.
    if (!ctx || !msg || !ctx->group)
        return PJ_EINVAL;
    // An update is critical when it carries at least one relay; this also decides whether its call
    // parameters are used further down.
    const bool critical = ko_call_relay_list_count(&msg->relay.relays) > 0;
    /* Counts past their arrays are cut before anything loops over them. */
    ko_call_group_info_t *info = new (std::nothrow) ko_call_group_info_t(msg->group_info);
    if (!info)
        return PJ_ENOMEM;
    // The message is const, so the bounded count goes into the private copy. From here on the
    // loops and call_update_participants must use info, not msg->group_info.
    info->participant_count = ko_call_group_info_participant_count(&msg->group_info);

    PJ_LOG(4, (kSender, "Received kMessageTypeGroupInfo with %d participants, transaction id "
                        "%d, rekey %d, media type %s, relay_transaction_id %d",
               (int)info->participant_count, (int)(pj_int32_t)info->transaction_id,
               (int)info->rekey, media_type_name((int)info->media_type),
               critical ? (int)(pj_int32_t)msg->relay.transaction_id : -1));

    pj_status_t st;
    // A callee that has not yet answered a one-to-one call must not be turned into a group member
    // by an update.
    if (ctx->call_state == kCallStateReceivedCall && !ctx->is_group_call) {
        PJ_LOG(2, (kSender, "Received group update before one to one call is active, ignore it"));
        st = PJ_EIGNORED;
    } else if (info->participant_count == 0) {
        (void)end_call_on_terminate(ctx);
        // An empty list ends the call whatever its transaction id, since this branch comes before
        // the id comparison. The message counts as handled even if ending the call reported an
        // error.
        st = PJ_SUCCESS;
    } else if (ko_call_group_get_transaction_id(ctx->group) <
               (pj_int32_t)info->transaction_id) {
        // Reached only by a strictly newer id: with the group at 4, an update with 5 is applied
        // and another 4 goes to the obsolete branch. Participants in other states than connected
        // do not count towards the limit.
        unsigned connected = 0;
        for (unsigned i = 0; i < info->participant_count; ++i)
            connected += info->participants[i].state == kParticipantStateConnected;
        // The size is checked before call_update_participants, so an oversized group never reaches
        // the participant table. The terminate message goes out before the local call is ended.
        if (connected > KO_CALL_INCALL_MAX_CONNECTED) {
            PJ_LOG(1, (kSender, "handle_group_info: group call size exceeds maximum, terminate "
                                "call"));
            (void)make_and_send_terminate_with_reason(ctx, KO_CALL_INCALL_GROUP_SIZE_EXCEED);
            (void)end_call_on_terminate(ctx);
            // This early return skips the delete at the end, so the copy is freed here; any new
            // return after the allocation has to do the same.
            delete info;
            return PJ_EINVAL;
        }
        /* The group segments of the field statistics are not built: no
         * segment change, no picture-in-picture switch with it. */
        ko_call_update_flags_t flags;
        // The call parameters are passed on just for a critical update, the relay block in both
        // cases. flags is filled by the call and read only after success.
        st = call_update_participants(ctx, info, kMessageTypeGroupInfo,
                                      critical ? &msg->voip_params : nullptr, &msg->relay,
                                      &flags);
        if (st == PJ_SUCCESS) {
            if (ctx->joinable_call && flags.participant_added)
                post_joinable_call_log_from_group_info(
                    ctx, reinterpret_cast<ko_call_msg *>(const_cast<ko_call_group_info_msg_t *>(msg)));
            (void)update_cellular_peer_pct(ctx);
            // A media failure becomes the handler's result, although the participants have already
            // been updated by then.
            st = start_media_after_group_update(ctx);
        }
    } else {
        st = handle_obsolete_group_info(ctx, msg, critical);
    }
    delete info;
    return st;
}

// Brings the media in line with the participant table after an update: a caller starts them once
// someone has joined, a callee once its accept is sent, and a call reduced to one peer may restart
// its peer-to-peer negotiation. The application is told last, so it sees the finished state.
PJ_DEF(pj_status_t) start_media_after_group_update(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    pj_status_t result = PJ_SUCCESS;
    // A count of 1 leaves the caller ringing; 2 is the first value that starts the media.
    if (ctx->call_state == kCallStateCalling && count_connected_participants(ctx) > 1) {
        PJ_LOG(4, (kSender, "At least one participant connected in group call."));
        ko_call_lock_call_info_mutex();
        // Set just once: later updates find a nonzero stamp and keep the time of the first accept.
        if (ctx->first_accept_stamp == 0)
            ctx->first_accept_stamp = ko_call_clock_stamp();
        ctx->accept_received = 1;
        // Released before the transport starts, so the mutex is not held across that call.
        ko_call_unlock_call_info_mutex();
        pj_status_t st = start_transport_media_and_stream(ctx);
        if (st != PJ_SUCCESS)
            return st;
    }
    // call_state is read again here rather than kept from above, because starting the media may
    // have changed it.
    if (ctx->call_state == kCallStateAcceptSent) {
        pj_status_t st = start_transport_media_and_stream(ctx);
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "start_transport_media_and_stream error"));
            // The failure is also posted as an event, so the application learns of it without
            // seeing this return value.
            post_app_event(ctx, KO_CALL_EVENT_P2P_TRANSPORT_START_FAILED);
            return st;
        }
    }
    /* Back to one peer: peer-to-peer negotiation starts over. */
    if (!ctx->is_group_call && ctx->call_state == kCallStateCallActive &&
        ctx->voip_params.tp.restart_p2p_negotiation_upon_group_call_downgrade) {
        // The old candidate pairs are reset before the local candidates go out, so that the new
        // round does not build on results from before the group call.
        if (ctx->transport_p2p)
            (void)ko_transport_p2p_reset_cand_pairs(ctx->transport_p2p);
        pj_status_t st = send_local_transport_candidates(ctx);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "send_local_transport_candidates error"));
            // Kept rather than returned at once: the remaining peer still has to be announced
            // through the event below.
            result = st;
        }
    }
    // A call that is being torn down gets no group event; the stored result is returned instead.
    if (ctx->call_ending)
        return result;
    if (ctx->call_state != kCallStateNone && ctx->call_state != kCallStateCallActiveElseWhere) {
        post_app_event(ctx, KO_CALL_EVENT_GROUP_INFO_CHANGED);
        // A failed candidate send does not fail the update here. It has been logged, and the
        // participant change itself took effect.
        return PJ_SUCCESS;
    }
    return result;
}

/* ------------------------------------------------------------- lobby ack */

PJ_DEF(pj_status_t) handle_lobby_ack(ko_call_ctx_t *ctx, const ko_call_lobby_ack_t *msg)
{
    // Handles the answer to a lobby request: an error is passed to the application as an event, a
    // success updates the participants of a call that is rejoining.
    if (!ctx || !msg || !ctx->group)
        return PJ_EINVAL;
    if (msg->error != 0) {
        PJ_LOG(1, (kSender, "handle_lobby_ack: error code: %d", (int)msg->error));
        ko_call_lobby_nack_event_t ev;
        pj_bzero(&ev, sizeof(ev));
        ko_call_copy_field(ev.call_id, msg->hdr.call_id, sizeof(msg->hdr.call_id));
        ev.error = msg->error;
        post_app_event_with_data(ctx, KO_CALL_EVENT_LOBBY_NACK_RECEIVED, &ev);
        // After a refusal the call is no longer treated as joinable, which also stops
        // handle_group_info from posting joinable call logs.
        ctx->joinable_call = 0;
        // The refusal was processed properly, so the handler reports success; the error code
        // travels in the event.
        return PJ_SUCCESS;
    }
    const ko_call_group_info_t *info = &msg->group_info;
    PJ_LOG(3, (kSender, "Received kMessageTypeLobbyAck with %d participants, %d transaction id",
               (int)ko_call_group_info_participant_count(info),
               (int)(pj_int32_t)info->transaction_id));
    // Only a rejoining call takes its participants from this message, and the id must be strictly
    // newer: with the group at 3, an ack with 3 is ignored and one with 4 is applied.
    if (ctx->call_state != kCallStateRejoining ||
        ko_call_group_get_transaction_id(ctx->group) >= (pj_int32_t)info->transaction_id)
        return PJ_EIGNORED;
    // This path hands over no call parameters and no relay block, and asks for no change flags,
    // hence the three null pointers.
    pj_status_t st =
        call_update_participants(ctx, info, kMessageTypeLobbyAck, nullptr, nullptr, nullptr);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "handle_lobby_ack: failed to call_update_participants, error %d",
                   st));
        // The real error appears in the log only; the caller sees the same status as for a stale
        // ack.
        return PJ_EIGNORED;
    }
    post_app_event(ctx, KO_CALL_EVENT_GROUP_INFO_CHANGED);
    return PJ_SUCCESS;
}

/* ----------------------------------------------------------------- rekey */

PJ_DEF(pj_status_t) handle_e2e_rekey_msg(ko_call_ctx_t *ctx, const ko_call_rekey_t *msg)
{
    // Takes over a new end-to-end key from a connected group participant. The context changes only
    // after all checks have passed, so a refused message does not use up its transaction id.
    if (!ctx || !msg)
        return PJ_EINVAL;
    const pj_int32_t tid = (pj_int32_t)msg->transaction_id;
    PJ_LOG(4, (kSender, "Received kMessageTypeReKey for group participants with transaction id "
                        "%d",
               tid));
    // Ids must rise strictly: with 5 in use, 5 and 4 are ignored and 6 goes on to the next checks.
    if (tid <= ctx->rekey_transaction_id) {
        PJ_LOG(3, (kSender, "handle_e2e_rekey_msg: ignore old rekey msg with transaction id %d, "
                            "current e2e rekey transaction id %d",
                   tid, ctx->rekey_transaction_id));
        return PJ_EIGNORED;
    }
    // The test is on the server-created flag, not on is_group_call, so a call that has that flag
    // set passes whatever is_group_call says.
    if (!ctx->is_group_call_created_on_server) {
        PJ_LOG(2, (kSender, "handle_e2e_rekey_msg: ignore rekey msg in one to one call"));
        return PJ_EIGNORED;
    }
    if (ctx->call_state == kCallStateReceivedCall || ctx->call_state == kCallStateRejoining) {
        PJ_LOG(2, (kSender, "handle_e2e_rekey_msg: ignore rekey msg before call is accepted"));
        return PJ_EIGNORED;
    }
    ko_call_participant_t *p = sender_participant(ctx, msg->hdr);
    // An unknown sender is reported as an error, whereas a known participant who is not connected
    // is merely ignored below.
    if (!p)
        return PJ_EBUG;
    if (!participant_is_connected(p)) {
        PJ_LOG(2, (kSender, "handle_e2e_rekey_msg: ignore rekey msg from unconnected "
                            "participant"));
        return PJ_EIGNORED;
    }
    /* A length past the key field would read beyond the key; the current
     * key and transaction id stay. */
    if (msg->key_len > KO_CALL_MSG_KEY_SIZE) {
        // The length is capped for the log so that the cast cannot wrap: 0x100000001 prints as
        // 4294967295, not as 1.
        PJ_LOG(1, (kSender, "handle_e2e_rekey_msg: key length %u exceeds %u, ignored",
                   (unsigned)(msg->key_len > 0xFFFFFFFFu ? 0xFFFFFFFFu : msg->key_len),
                   (unsigned)KO_CALL_MSG_KEY_SIZE));
        return PJ_EINVAL;
    }
    ctx->rekey_needed = 0;
    // Stored before the keys are updated, so a repeat of this message is ignored whatever the
    // update returns.
    ctx->rekey_transaction_id = tid;
    return call_update_participant_keys(ctx, msg->key, (int)msg->key_len, (int)msg->keygen);
}

/* ---------------------------------------------------------- flow control */

PJ_DEF(pj_status_t) handle_flow_control_msg(ko_call_ctx_t *ctx,
                                            const ko_call_flow_control_t *msg)
{
    // Records a peer's limits for the video sent to it. The values are kept per participant, and 0
    // in a field means that it holds no usable request.
    if (!ctx || !msg)
        return PJ_EINVAL;
    const sender_text from(msg->hdr);
    const pj_int32_t tid = (pj_int32_t)msg->transaction_id;
    PJ_LOG(4, (kSender, "Received kMessageTypeFlowControl from '%s' transaction id %d",
               from.text, tid));
    ko_call_participant_t *p = sender_participant(ctx, msg->hdr);
    if (!p)
        return PJ_ENOTFOUND;
    ko_call_participant_flow_control_t *fc = ko_call_participant_get_flow_control(p);
    // The last id belongs to the participant, so each sender has its own sequence and one peer's
    // high id does not block another's messages.
    if (tid <= fc->rx_transaction_id) {
        PJ_LOG(4, (kSender, "handle_flow_control_msg: ignore old msg with transaction id %d <= "
                            "%d",
                   tid, fc->rx_transaction_id));
        return PJ_EIGNORED;
    }
    // Read as signed, so 0 and values from 0x80000000 upwards all become 0, while 500000 is kept.
    const pj_uint32_t bitrate = (pj_int32_t)msg->bitrate < 1 ? 0 : msg->bitrate;
    // Each field is judged alone: a width of 65535 becomes 0, but a valid frame rate in the same
    // message is still stored.
    const pj_uint32_t width =
        msg->width >= 1 && msg->width <= kFlowControlMaxDimension ? msg->width : 0;
    const pj_uint32_t fps = msg->fps >= 1 && msg->fps <= kFlowControlMaxDimension ? msg->fps : 0;
    PJ_LOG(4, (kSender, "handle_flow_control_msg: br=%u, fps=%u, width=%u", bitrate, fps,
               width));
    fc->bitrate = bitrate;
    fc->width = width;
    fc->frame_rate = fps;
    fc->rx_transaction_id = tid;
    /* The video rate control that acts on the request is not built. */
    return PJ_SUCCESS;
}

/* ----------------------------------------------------------- video state */

PJ_DEF(pj_status_t) handle_call_video_state_changed(ko_call_ctx_t *ctx,
                                                    const ko_call_video_state_t *msg)
{
    // Sends a peer's video state to the handler for that state. The participant must be known
    // first, because each of those handlers works on it.
    if (!ctx || !msg)
        return PJ_EINVAL;
    const sender_text from(msg->hdr);
    ko_call_participant_t *p = sender_participant(ctx, msg->hdr);
    if (!p) {
        PJ_LOG(1, (kSender, "can not find participant %s in video state message", from.text));
        return PJ_ENOTFOUND;
    }
    const int state = (int)msg->state;
    // Logged before the dispatch, so the last value is the state the peer had before this message.
    PJ_LOG(4, (kSender, "handle_call_video_state_changed peer video state %d(%s), peer video "
                        "codec %s, video flags 0x%X, peer device orientation %d. current peer "
                        "video state: %s",
               state, video_state_name(state), video_codec_label((pj_int32_t)msg->codec),
               (unsigned)msg->enc_supported, (int)msg->device_orientation,
               video_state_name(p->info.video_state)));
    /* An upgrade to video leaves no room for a waiting call. */
    if (state == kVideoStateUpgradeRequest)
        (void)reject_pending_call(ctx);
    // Stays null unless the settings type matches the case: audio parameters for a downgrade,
    // video parameters for an upgrade request. Settings of another type are not handed on.
    const voip_params_t *params = nullptr;
    switch (state) {
    // Four ways for the peer to end up without video share one path; the state is passed along so
    // that the handler can tell them apart.
    case kVideoStateDisabled:
    case kVideoStateUpgradeCancel:
    case kVideoStateUpgradeCancelByTimeout:
    case kVideoStateError:
        if (msg->voip_settings_type == KO_CALL_VOIP_SETTINGS_AUDIO)
            params = &msg->voip_params;
        return handle_peer_video_downgrade(ctx, p, state, params);
    case kVideoStateEnabled:
        return handle_peer_video_enabled(ctx, p, (int)msg->codec, (int)msg->device_orientation,
                                         msg->dec);
    case kVideoStatePaused:
        return handle_peer_video_paused(ctx, p);
    case kVideoStateUpgradeRequest:
        if (msg->voip_settings_type == KO_CALL_VOIP_SETTINGS_VIDEO)
            params = &msg->voip_params;
        return handle_peer_video_request_upgrade(ctx, p, params);
    case kVideoStateUpgradeAccept:
        return handle_peer_video_accept_upgrade(ctx, p);
    case kVideoStateUpgradeReject:
    case kVideoStateUpgradeRejectByTimeout:
        return handle_peer_video_reject_upgrade(ctx, p, state);
    case kVideoStateStopped:
        return handle_peer_video_stopped(ctx, p);
    default:
        // A value outside the known states calls no handler and changes nothing in the
        // participant.
        PJ_LOG(1, (kSender, "unknown video state %d in video state message", state));
        return PJ_EBUG;
    }
}

PJ_DEF(pj_status_t) handle_video_state_ack(ko_call_ctx_t *ctx,
                                           const ko_call_video_state_ack_t *msg)
{
    // Stores the call parameters that come with the acknowledgement and applies them at once only
    // if neither side has video on.
    if (!ctx || !msg)
        return PJ_EINVAL;
    const sender_text from(msg->hdr);
    ko_call_participant_t *p = sender_participant(ctx, msg->hdr);
    if (!p) {
        PJ_LOG(1, (kSender, "can not find participant %s in video state message", from.text));
        return PJ_ENOTFOUND;
    }
    // These parameters are meant for one peer, so in a group call they are refused before anything
    // is stored.
    if (ctx->is_group_call) {
        PJ_LOG(1, (kSender, "ignore the 1:1 voip params in group call"));
        return KO_CALL_EGROUPWHILEUPGRADE;
    }
    if (msg->voip_settings_type == KO_CALL_VOIP_SETTINGS_NONE)
        return PJ_SUCCESS;
    // The case without settings has returned above, so every remaining type except video is stored
    // as audio.
    const int type = msg->voip_settings_type == KO_CALL_VOIP_SETTINGS_VIDEO
                         ? VOIP_PARAMS_TYPE_VIDEO
                         : VOIP_PARAMS_TYPE_AUDIO;
    // Storing comes first, so the set is in the store before apply_voip_params_in_use runs and is
    // kept even if it is not applied now.
    pj_status_t st =
        store_raw_voip_params_by_type(&ctx->voip_params_store, type, &msg->voip_params, PJ_TRUE);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "handle_video_state_ack: store_raw_voip_params_by_type error %d",
                   st));
        return st;
    }
    // If either side's video state is anything but disabled, the parameters in use stay as they
    // are. A missing self participant does not prevent the switch.
    const ko_call_participant_t *self = get_self_participant(ctx);
    if ((self && self->info.video_state != kVideoStateDisabled) ||
        p->info.video_state != kVideoStateDisabled)
        return PJ_SUCCESS;
    // The type comes from the call as it stands now, not from the message, so the set applied can
    // differ from the one just stored.
    if (apply_voip_params_in_use(ctx, voip_params_type_of_call(ctx), PJ_TRUE) != PJ_SUCCESS)
        return PJ_SUCCESS;
    /* The audio stream would be re-created on the new parameters; there are
     * no streams to re-create. */
    return PJ_SUCCESS;
}

/* ------------------------------------------- mute, interruption, notify */

PJ_DEF(pj_status_t) handle_peer_mute(ko_call_ctx_t *ctx, const ko_call_mute_t *msg)
{
    // Keeps the peer's mute state and reports it to the application. A sender who is not an active
    // participant causes no change and no event, yet the message still counts as handled.
    if (!ctx || !msg)
        return PJ_EINVAL;
    ko_call_participant_t *p = sender_participant(ctx, msg->hdr);
    if (p) {
        p->info.is_muted = (pj_int32_t)msg->state;
        ko_call_peer_state_event_t ev;
        pj_bzero(&ev, sizeof(ev));
        // The text comes from the participant's own device JID, not from the message header.
        ko_call_copy_field(ev.peer_jid_text, p->info.device_raw_jid,
                           sizeof(p->info.device_raw_jid));
        // A pointer to the participant's JID, not a copy; it stays owned by the participant.
        ev.peer_jid = p->info.jid;
        ev.state = (pj_int32_t)msg->state;
        post_app_event_with_data(ctx, KO_CALL_EVENT_MUTE_STATE_CHANGED, &ev);
    }
    const sender_text from(msg->hdr);
    PJ_LOG(4, (kSender, "Received kMessageTypeMute %d for %s", (int)msg->state, from.text));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) handle_peer_interruption(ko_call_ctx_t *ctx,
                                             const ko_call_interruption_t *msg)
{
    // The context is checked for null but not used further: the control below takes no context and
    // finds the peer by text.
    if (!ctx || !msg)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "Received kMessageTypeInterruption %d", (int)msg->state));
    /* The control finds the participant by its user JID; a sender whose
     * JID does not fit the text is no participant of this call. */
    char text[KO_CALL_MSG_JID_SIZE];
    pj_bzero(text, sizeof(text));
    // A missing JID, a failed copy and an empty text all end in the same status, so the control is
    // never called with an unusable name.
    if (!msg->hdr.peer_user_jid ||
        COPY_KO_STR_TO_CSTR(text, ko_call_jid_get_str(msg->hdr.peer_user_jid)) != PJ_SUCCESS ||
        text[0] == '\0')
        return KO_CALL_ENOTACTIVE;
    // Any nonzero state counts as interrupted; the type is passed on unchanged.
    return ko_call_peer_call_interrupted(text, msg->state ? PJ_TRUE : PJ_FALSE,
                                         (int)msg->type);
}

PJ_DEF(pj_status_t) handle_peer_notify(ko_call_ctx_t *ctx, const ko_call_notify_t *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    // Just the low-battery report leads to an event. Other battery states are accepted without
    // effect, so they return success.
    if (msg->battery_state != KO_CALL_INCALL_BATTERY_LOW)
        return PJ_SUCCESS;
    char text[KO_CALL_MSG_JID_SIZE];
    // Zeroed first, so a message without a user JID also posts an empty text rather than stack
    // contents.
    pj_bzero(text, sizeof(text));
    /* A JID too long for the field posts an empty text. */
    if (msg->hdr.peer_user_jid)
        (void)COPY_KO_STR_TO_CSTR(text, ko_call_jid_get_str(msg->hdr.peer_user_jid));
    // The event data is the bare text array, not a record as in the mute event, so a receiver must
    // read it as a string.
    post_app_event_with_data(ctx, KO_CALL_EVENT_PEER_BATTERY_LOW, text);
    return PJ_SUCCESS;
}
