/* Incoming signaling dispatch. */
#include <pjmedia/signaling/ko_call_dispatch.h>

#include <pjmedia/signaling/ko_call_send.h>
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/signaling/ko_call_accept_handle.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/signaling/ko_call_incall_handle.h>
#include <pjmedia/signaling/ko_call_incall_send.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_missed_event.h>
#include <pjmedia/signaling/ko_call_offer_ack.h>
#include <pjmedia/signaling/ko_call_offer_handle.h>
#include <pjmedia/signaling/ko_call_setup_send.h>
#include <pjmedia/signaling/ko_call_signaling_xml_in.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>
#include <pjmedia/signaling/ko_call_waiting_signal.h>
#include <pjmedia/signaling/ko_message_buffer.h>

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

// Takes each incoming signaling record from the transport to its handler, under the stream mutex.
// voip_signaling_dispatch_incoming_msg picks the path by call state and by caller or callee role;
// the role handlers first run preprocess_incoming_message, which checks the record's length,
// consults the message buffer and may call route_incoming_message. Only a KO_CALL_DISPATCH_GO_ON
// result lets a record reach the switch on its kind, with kinds shared by both roles falling
// through to handle_incoming_common_msg. ko_call_dispatch_install must run to connect this path to
// the signaling, offer replay and participant code.
const char *const kSender = "ko_call_signaling";

/* Scratch pool for the sender's JIDs of one record. */
const pj_size_t kJidPoolSize = 512;

// The comparison stops at the first terminator or at the field size, so an id that fills its field
// without a terminator is still read within bounds.
pj_bool_t same_call_id(const char *a, const char *b)
{
    return std::strncmp(a, b, KO_CALL_MSG_CALL_ID_SIZE) == 0;
}

/* The kinds the messaging server itself sends from a call's JID: the group
 * offer, the group's own updates, receipts and acknowledgements. Anything
 * else claiming to come from the call JID (an accept, a reject, a peer's
 * media or transport message) is a peer's message with a forged sender. */
pj_bool_t server_sends_from_call_jid(int kind)
{
    switch (kind) {
    case kMessageTypeOffer:
    case kMessageTypeOfferReceipt:
    case kMessageTypeTerminate:
    case kMessageTypeOfferAck:
    case kMessageTypeGroupInfo:
    case kMessageTypeReKey:
    case kMessageTypeAcceptReceipt:
    case kMessageTypeAcceptAck:
    case kMessageTypeLobbyAck:
        return PJ_TRUE;
    // A kind not listed is refused, so a new kind that the server sends from the call JID has to
    // be added above or it will be dropped.
    default:
        return PJ_FALSE;
    }
}

// Compares text with text: the call's own JID is written out from the context and matched against
// the sender field, with no parsing of what the message carries.
pj_bool_t from_call_jid(const ko_call_ctx_t *ctx, const ko_call_msg *msg)
{
    char call_jid[KO_CALL_MSG_JID_SIZE];
    call_jid_text(ctx, call_jid);
    return std::strncmp(msg->hdr.peer_jid, call_jid, KO_CALL_MSG_JID_SIZE) == 0;
}

// Adapter for the message buffer's send callback; user_data is the call context that
// preprocess_incoming_message stores in the handler record.
pj_status_t dispatch_send(void *user_data, const ko_call_msg *msg, pj_ssize_t len)
{
    return send_outgoing_message(static_cast<ko_call_ctx_t *>(user_data), msg, len);
}

/* The three switches of the message buffer come from the application's
 * settings of the call id the message names. */
pj_status_t dispatch_load_settings(void *, const char *call_id, message_buffer_settings_t *out)
{
    voip_app_settings_t settings;
    pj_status_t st = ko_call_fetch_app_settings(call_id, &settings);
    // On failure out is left untouched, so the caller must look at the status before using the
    // switches.
    if (st != PJ_SUCCESS)
        return st;
    out->callee_buffering = settings.enable_callee_message_buffer;
    out->group_call_log_level = settings.group_call_log_level;
    out->multi_device = settings.multi_device;
    return PJ_SUCCESS;
}

const char *route_label(const ko_call_ctx_t *ctx)
{
    return ctx->is_caller ? "handle_incoming_caller_msg" : "handle_incoming_callee_msg";
}

/* A message of the saved call goes to call waiting's slot. */
bool route_held_call(ko_call_ctx_t *ctx, ko_call_msg *msg)
{
    // Tests only the call id, so it works both while another call runs and when the context has no
    // call at all.
    if (!is_held_call_id(msg->hdr.call_id))
        return false;
    PJ_LOG(3, (kSender, "%s: received message for the held call, call_id: %s, peer_id: %s",
               route_label(ctx), msg->hdr.call_id, msg->hdr.peer_jid));
    (void)handle_held_call_signaling_message(ctx, msg);
    // The message counts as taken even if the held call's handler failed; no other route gets a
    // second try at it.
    return true;
}

/* Messages of another call while this one runs: the saved call's, an
 * offer (busy or the pending call), or the pending call's. Their handlers'
 * results stay here. */
int route_other_call(ko_call_ctx_t *ctx, ko_call_msg *msg, pj_size_t len)
{
    // The held call comes first so that an offer carrying its id reaches the held call's handler
    // and is not treated as a new incoming call.
    if (route_held_call(ctx, msg))
        return KO_CALL_DISPATCH_HANDLED;
    if (msg->hdr.kind == kMessageTypeOffer) {
        handle_offer_during_call(ctx, reinterpret_cast<ko_call_offer_t *>(msg));
        return KO_CALL_DISPATCH_HANDLED;
    }
    // The last resort: a message that no pending call wants is logged and still reported as
    // handled, so it can't continue into the current call's handlers.
    pj_status_t st = handle_pending_call_signaling_message(ctx, msg, len);
    if (st != PJ_SUCCESS)
        PJ_LOG(4, (kSender, "%s: message type %d for call_id %s not taken for a pending call: %d",
                   route_label(ctx), msg->hdr.kind, msg->hdr.call_id, st));
    return KO_CALL_DISPATCH_HANDLED;
}

// Runs on the caller's side. The stamp and the result change together under the call info mutex,
// and the event is posted after the unlock so that the application callback does not run with that
// mutex held by this function.
pj_status_t handle_offer_receipt(ko_call_ctx_t *ctx)
{
    ko_call_lock_call_info_mutex();
    ctx->offer_receipt_stamp = ko_call_clock_stamp();
    // Only the "missed, no receipt" result is changed to plain "missed". A result already set to
    // something else is kept when the receipt arrives late.
    if (ctx->call_result == kCallResultMissedNoReceipt)
        set_call_result(ctx, kCallResultMissed);
    ko_call_unlock_call_info_mutex();
    post_app_event(ctx, KO_CALL_EVENT_OFFER_RECEIPT_RECEIVED);
    return PJ_SUCCESS;
}

// Gives the transport-dependent kinds one shared way to fail: log the caller's line and return
// 670002 before the handler is called with a null transport.
pj_status_t no_transport(const char *line)
{
    PJ_LOG(1, (kSender, "%s", line));
    return 670002;
}

} // namespace

/* ------------------------------------------------------------ sender check */

PJ_DEF(pj_bool_t) ko_call_dispatch_sender_is_known(ko_call_ctx_t *ctx, const ko_call_msg *msg,
                                                   const char *label)
{
    if (!ctx || !msg)
        return PJ_FALSE;
    // The call JID is judged by message kind alone, ahead of the participant lookup. This branch
    // decides finally: a refused kind does not get a second chance as a participant's message.
    if (from_call_jid(ctx, msg)) {
        if (server_sends_from_call_jid(msg->hdr.kind))
            return PJ_TRUE;
        PJ_LOG(3, (kSender, "%s: ignore message type %d from the call jid, call_id: %s", label,
                   msg->hdr.kind, msg->hdr.call_id));
        return PJ_FALSE;
    }

    pj_pool_t *pool = NULL;
    if (ko_call_create_mem_pool(&pool, "dispatch_jid", kJidPoolSize, kJidPoolSize) != PJ_SUCCESS)
        return PJ_FALSE;
    // Starts as not known, so a JID that fails to parse or a user who is not an active participant
    // is refused without further code.
    pj_bool_t known = PJ_FALSE;
    ko_call_jid *device = NULL;
    ko_call_jid *user = NULL;
    // Participants are looked up by user while messages name a device, so the sender's device JID
    // is reduced to its user JID. The device form is kept for the active-device comparison below.
    if (ko_call_jid_parse_device(pool, &device, msg->hdr.peer_jid) == PJ_SUCCESS &&
        ko_call_jid_user_from_device(pool, &user, device) == PJ_SUCCESS) {
        ko_call_participant_t *p = find_active_participant_by_jid(ctx, user);
        if (!p) {
            PJ_LOG(3, (kSender, "%s: ignore message from an unknown user, call_id: %s, peer_id: %s",
                       label, msg->hdr.call_id, msg->hdr.peer_jid));
        } else if (ctx->callee_device_determined) {
            // Once the callee's device is settled, being the right user is not enough: the message
            // must come from that participant's active device. For example, with device 1 active,
            // a message from device 2 of the same user is refused.
            ko_call_device_t *active = ko_call_participant_get_active_device(p);
            const ko_call_jid *active_jid = active ? active->device_jid : NULL;
            // A participant with no active device, or with one that has no JID, matches nothing,
            // so the message is refused.
            if (!active_jid || !ko_call_jid_equals_same_type(device, active_jid)) {
                PJ_LOG(3, (kSender,
                           "%s: ignore message from non active device of peer, call_id: %s, "
                           "message_device_jid: %s, active_device_jid: %.*s,",
                           label, msg->hdr.call_id, msg->hdr.peer_jid,
                           ko_call_jid_log_len(active_jid), ko_call_jid_log_ptr(active_jid)));
            } else {
                known = PJ_TRUE;
            }
        } else {
            // Until a device is settled, any device of an active participant passes, because it is
            // not yet decided which one will take the call.
            known = PJ_TRUE;
        }
    }
    // Both parsed JIDs live in this scratch pool, so it is released only after the last comparison
    // and log line, on a path shared by all outcomes.
    pj_pool_release(pool);
    return known;
}

/* ------------------------------------------------------------ pre-check */

PJ_DEF(pj_status_t) preprocess_incoming_message(ko_call_ctx_t *ctx, ko_call_msg *msg,
                                                pj_size_t len)
{
    // This has to come before everything else: later steps cast the record to the layout of its
    // kind, and a record of the wrong length would be read past its end.
    switch (ko_call_msg_check(msg, len)) {
    case KO_CALL_MSG_SHORT:
        PJ_LOG(3, (kSender, "preprocess_incoming_message, invalid length: %d", (int)len));
        return KO_CALL_DISPATCH_DROP;
    case KO_CALL_MSG_BAD_HEADER:
        PJ_LOG(3, (kSender, "preprocess_incoming_message, invalid ko_call_common_header_t"));
        return KO_CALL_DISPATCH_DROP;
    case KO_CALL_MSG_BAD_LEN:
        PJ_LOG(3, (kSender, "preprocess_incoming_message, invalid len %d for %s, expected %d",
                   (int)len, message_kind_name(msg->hdr.kind),
                   (int)ko_call_msg_get_size(msg->hdr.kind)));
        return KO_CALL_DISPATCH_DROP;
    case KO_CALL_MSG_WHOLE:
        break;
    }

    // The buffer gets its way of sending and its settings loader through this stack record, with
    // the call context as user_data for the send callback. The record lasts only until this
    // function returns.
    message_buffer_send_handler_t send;
    send.send = &dispatch_send;
    send.load_settings = &dispatch_load_settings;
    send.user_data = ctx;
    int verdict = message_buffer_preprocess(ko_call_get_message_buffer(), &send, ctx->call_state,
                                            ctx->is_caller ? PJ_TRUE : PJ_FALSE, ctx->call_id,
                                            msg, len);
    // The buffer's verdict chooses the next step: 2 continues to routing, 3 reports a missed call,
    // 4 updates the joinable call log, and 5 ends the current call. Only 2 and the default can
    // return KO_CALL_DISPATCH_GO_ON.
    switch (verdict) {
    case 2:
        return route_incoming_message(ctx, msg, len);
    case 3:
        if (msg->hdr.kind == kMessageTypeOffer) {
            PJ_LOG(4, (kSender, "preprocess_incoming_message: Send missed call event"));
            send_call_missed_event(ctx, reinterpret_cast<ko_call_offer_t *>(msg));
            return KO_CALL_DISPATCH_DROP;
        }
        // The missed-call event needs an offer's layout, so this verdict on another kind is an
        // error. The role handlers see a value other than KO_CALL_DISPATCH_GO_ON and stop there.
        return PJ_EBUG;
    case 4:
        if (msg->hdr.kind == kMessageTypeTerminate)
            post_joinable_call_log_from_terminate(ctx,
                                                  reinterpret_cast<ko_call_terminate_t *>(msg));
        else if (msg->hdr.kind == kMessageTypeGroupInfo)
            post_joinable_call_log_from_group_info(ctx, msg);
        // The log update is the whole effect: a terminate or group update handled this way never
        // touches the current call.
        return KO_CALL_DISPATCH_DROP;
    case 5:
        /* A legacy group update ends the current call only when a member
         * of the call sent it. */
        if (!ko_call_dispatch_sender_is_known(ctx, msg, "preprocess_incoming_message"))
            return KO_CALL_DISPATCH_DROP;
        post_app_event(ctx, KO_CALL_EVENT_TERMINATE_RECEIVED);
        end_call(ctx);
        return KO_CALL_DISPATCH_DROP;
    default:
        PJ_LOG(4, (kSender,
                   "preprocess_incoming_message: MessageBuffer Exiting after preprocessing"));
        // Any other verdict goes back unchanged, and the role handlers continue only if it equals
        // KO_CALL_DISPATCH_GO_ON.
        return verdict;
    }
}

/* ------------------------------------------------------------- routing */

PJ_DEF(int) route_incoming_message(ko_call_ctx_t *ctx, ko_call_msg *msg, pj_size_t len)
{
    const char *label = route_label(ctx);
    const int kind = msg->hdr.kind;

    // With a call running, messages for other call ids leave first. The sender check after that
    // compares against this call's participants, which would mean nothing for another call's
    // message.
    if (ctx->call_state != kCallStateNone) {
        if (!same_call_id(msg->hdr.call_id, ctx->call_id))
            return route_other_call(ctx, msg, len);

        if (!ko_call_dispatch_sender_is_known(ctx, msg, label))
            return KO_CALL_DISPATCH_DROP;
        if (kind != kMessageTypeOffer)
            return KO_CALL_DISPATCH_GO_ON;

        // This state has a call but still lacks its offer, so the offer goes on to its handler
        // instead of being dropped as a duplicate.
        if (ctx->call_state == kCallStateReceivedCallWithoutOffer)
            return KO_CALL_DISPATCH_GO_ON;
        const ko_call_offer_t *offer = reinterpret_cast<const ko_call_offer_t *>(msg);
        // An offer for the running call is accepted only as a resume of an active call. With
        // resume 1 in kCallStateCallActive it passes to handle_offer_during_call; with resume 0,
        // or with resume 1 in another state, it is dropped.
        if (offer->resume == 0 || ctx->call_state != kCallStateCallActive) {
            if (ctx->is_caller)
                PJ_LOG(3, (kSender, "%s: Received a call offer on caller side, ignore. call_id: "
                                    "%s, peer_id: %s",
                           label, msg->hdr.call_id, msg->hdr.peer_jid));
            else
                PJ_LOG(3, (kSender, "%s: Received a duplicated call offer, ignore. call_id: %s, "
                                    "peer_id: %s",
                           label, msg->hdr.call_id, msg->hdr.peer_jid));
            return KO_CALL_DISPATCH_DROP;
        }
        PJ_LOG(4, (kSender, "%s: received call offer to resume the call, call_id: %s, peer_id: %s",
                   label, msg->hdr.call_id, msg->hdr.peer_jid));
        handle_offer_during_call(ctx, offer);
        return KO_CALL_DISPATCH_HANDLED;
    }

    // A held call can exist while the context itself is idle, so its messages are taken out before
    // the idle-state rules below would drop them.
    if (route_held_call(ctx, msg))
        return KO_CALL_DISPATCH_HANDLED;
    // An outgoing call is never in the none state once it has messages to receive, so a caller
    // flag here is inconsistent and the message is dropped.
    if (ctx->is_caller) {
        PJ_LOG(3, (kSender, "%s: caller state can not be NONE when receiving a new message, "
                            "call_id: %s, peer_id: %s",
                   label, msg->hdr.call_id, msg->hdr.peer_jid));
        return KO_CALL_DISPATCH_DROP;
    }
    if (kind == kMessageTypeOffer) {
        const ko_call_offer_t *offer = reinterpret_cast<const ko_call_offer_t *>(msg);
        // A group offer skips the creator comparison, since the server may send it from the call's
        // JID and sender and creator then differ.
        if (offer_has_group_info(offer))
            return KO_CALL_DISPATCH_GO_ON;
        const ko_call_jid *creator = msg->hdr.call_creator_device_jid;
        const ko_call_jid *sender = msg->hdr.peer_device_jid;
        // A one-to-one offer must come from the very device that created the call. If either JID
        // is absent the comparison can't be made and the offer is dropped.
        if (creator && sender && ko_call_jid_equals(creator, sender))
            return KO_CALL_DISPATCH_GO_ON;
        PJ_LOG(3, (kSender, "%s: mismatched peer id and creator id, ignore message, peer_id: "
                            "%.*s, creator_id: %.*s",
                   label, ko_call_jid_log_len(sender), ko_call_jid_log_ptr(sender),
                   ko_call_jid_log_len(creator), ko_call_jid_log_ptr(creator)));
        return KO_CALL_DISPATCH_DROP;
    }
    // With no call and no offer to start one, there is nothing for the message to act on.
    PJ_LOG(3, (kSender, "%s:  no active call, ignore message, call_id: %s, peer_id: %s", label,
               msg->hdr.call_id, msg->hdr.peer_jid));
    return KO_CALL_DISPATCH_DROP;
}

/* ------------------------------------------------------------ handlers */

PJ_DEF(pj_status_t) handle_incoming_common_msg(ko_call_ctx_t *ctx, int kind, ko_call_msg *msg,
                                               pj_size_t)
{
    // Each cast below relies on the length check made in preprocess_incoming_message, so this must
    // not be called with a record that has not passed it.
    switch (kind) {
    case kMessageTypeTerminate:
        return handle_incoming_terminate(ctx, reinterpret_cast<ko_call_terminate_t *>(msg));
    case kMessageTypeTransport:
        if (!ctx->transport_p2p)
            return no_transport("Error: Received remote candidate, but no P2P transport\n");
        return handle_transport_msg(ctx, reinterpret_cast<ko_call_transport_t *>(msg));
    case kMessageTypeOfferAck: {
        pj_status_t st = handle_offer_ack(ctx, reinterpret_cast<ko_call_offer_ack_t *>(msg));
        // PJ_EIGNORED means the acknowledgement was deliberately passed over, so the application
        // hears of a failure only for other errors. The status is returned either way.
        if (st != PJ_SUCCESS && st != PJ_EIGNORED)
            post_app_event(ctx, KO_CALL_EVENT_OFFER_ACK_FAILED);
        return st;
    }
    case kMessageTypeRelayLatency:
        if (!ctx->transport_p2p)
            return no_transport("Error: Received relay latency info, but no P2P transport\n");
        return handle_relay_latency_msg(ctx, reinterpret_cast<ko_call_relay_latency_t *>(msg));
    case kMessageTypeInterruption:
        return handle_peer_interruption(ctx, reinterpret_cast<ko_call_interruption_t *>(msg));
    case kMessageTypeMute:
        return handle_peer_mute(ctx, reinterpret_cast<ko_call_mute_t *>(msg));
    case kMessageTypeVideoState:
        return handle_call_video_state_changed(ctx,
                                               reinterpret_cast<ko_call_video_state_t *>(msg));
    case kMessageTypeNotify:
        return handle_peer_notify(ctx, reinterpret_cast<ko_call_notify_t *>(msg));
    case kMessageTypeGroupInfo:
        return handle_group_info(ctx, reinterpret_cast<ko_call_group_info_msg_t *>(msg));
    case kMessageTypeReKey:
        return handle_e2e_rekey_msg(ctx, reinterpret_cast<ko_call_rekey_t *>(msg));
    case kMessageTypeVideoStateAck:
        return handle_video_state_ack(ctx, reinterpret_cast<ko_call_video_state_ack_t *>(msg));
    case kMessageTypeFlowControl:
        return handle_flow_control_msg(ctx, reinterpret_cast<ko_call_flow_control_t *>(msg));
    default:
        // Kinds that belong to the other role also land here, such as an accept that reaches the
        // callee, and get 670011.
        PJ_LOG(1, (kSender, "Received message type: %d, ignoring", kind));
        return 670011;
    }
}

PJ_DEF(pj_status_t) handle_incoming_caller_msg(ko_call_ctx_t *ctx, ko_call_msg *msg,
                                               pj_size_t len)
{
    pj_status_t pre = preprocess_incoming_message(ctx, msg, len);
    // pre is a dispatch result, not an error to report. Dropped and already handled messages both
    // return PJ_SUCCESS, so the transport can't tell them apart.
    if (pre != KO_CALL_DISPATCH_GO_ON)
        return PJ_SUCCESS;

    const int kind = msg->hdr.kind;
    switch (kind) {
    case kMessageTypeOfferReceipt:
        return handle_offer_receipt(ctx);
    case kMessageTypeAccept:
        return handle_incoming_accept(ctx, reinterpret_cast<ko_call_accept_t *>(msg), len);
    case kMessageTypeReject:
        return handle_incoming_reject(ctx, reinterpret_cast<ko_call_reject_t *>(msg));
    case kMessageTypeRelayElection:
        // Accept and reject are tried without this test, but the election is applied to the P2P
        // transport and so needs one.
        if (!ctx->transport_p2p)
            return no_transport("Error: Received relay election, but no P2P transport\n");
        PJ_LOG(4, (kSender, "Relay election info from callee received"));
        return handle_relay_election_msg(ctx, reinterpret_cast<ko_call_relay_election_t *>(msg));
    case kMessageTypePreaccept:
        return handle_preaccept(ctx, reinterpret_cast<ko_call_preaccept_t *>(msg));
    default:
        return handle_incoming_common_msg(ctx, kind, msg, len);
    }
}

PJ_DEF(pj_status_t) handle_incoming_callee_msg(ko_call_ctx_t *ctx, ko_call_msg *msg,
                                               pj_size_t len)
{
    pj_status_t pre = preprocess_incoming_message(ctx, msg, len);
    if (pre != KO_CALL_DISPATCH_GO_ON)
        return PJ_SUCCESS;

    const int kind = msg->hdr.kind;
    switch (kind) {
    case kMessageTypeOffer:
        return handle_incoming_offer(ctx, reinterpret_cast<ko_call_offer_t *>(msg));
    // Receipts for an offer matter to the caller, so on this side the kind is accepted without
    // effect rather than falling into the common handler's error.
    case kMessageTypeOfferReceipt:
        return PJ_SUCCESS;
    case kMessageTypeAcceptReceipt: {
        pj_status_t st = handle_accept_receipt(ctx);
        // Unlike the acknowledgement below, a receipt has no ignored status set apart: anything
        // but success is logged and posted as a failure.
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "handle_accept_receipt failed: %d", st));
            post_app_event(ctx, KO_CALL_EVENT_ACCEPT_RECEIPT_FAILED);
        }
        return st;
    }
    case kMessageTypeAcceptAck: {
        pj_status_t st = handle_accept_ack(ctx, reinterpret_cast<ko_call_accept_ack_t *>(msg));
        if (st != PJ_SUCCESS && st != PJ_EIGNORED) {
            PJ_LOG(1, (kSender, "handle_accept_ack failed: %d", st));
            post_app_event(ctx, KO_CALL_EVENT_ACCEPT_ACK_FAILED);
        }
        return st;
    }
    case kMessageTypeLobbyAck:
        return handle_lobby_ack(ctx, reinterpret_cast<ko_call_lobby_ack_t *>(msg));
    default:
        return handle_incoming_common_msg(ctx, kind, msg, len);
    }
}

// Serves the state in which the call is active on another device. It bypasses the message buffer
// and routing, so its caller must already have found the record whole; the checks of call id and
// sender are made here instead.
PJ_DEF(pj_status_t) handle_incoming_msg_in_active_elsewhere(ko_call_ctx_t *ctx,
                                                            ko_call_msg *msg)
{
    /* Records are read through their kind's layout below: the length must
     * match even though this state skips the message buffer. */
    const int kind = msg->hdr.kind;
    if (!same_call_id(msg->hdr.call_id, ctx->call_id)) {
        if (kind == kMessageTypeOffer) {
            PJ_LOG(4, (kSender, "new call offer from %s received in active elsewhere state",
                       msg->hdr.peer_jid));
            // A new offer is only logged in this state: no busy answer is sent and no pending call
            // is started from here.
            return PJ_SUCCESS;
        }
        if (kind == kMessageTypeTerminate) {
            PJ_LOG(4, (kSender, "receive terminate from %s in active elsewhere state, ",
                       msg->hdr.peer_jid));
            // The event carries the other call's id so that the application can tell which call
            // ended. The current call is left running, and 670034 still reports a message that is
            // not for it.
            post_app_event_with_data(ctx, KO_CALL_EVENT_TERMINATE_RECEIVED, msg->hdr.call_id);
        }
        return 670034;
    }

    /* Only a member of this call may end it from here. */
    if (!ko_call_dispatch_sender_is_known(ctx, msg, "handle_incoming_msg_in_active_elsewhere"))
        return PJ_SUCCESS;

    switch (kind) {
    case kMessageTypeReject: {
        const ko_call_reject_t *rej = reinterpret_cast<const ko_call_reject_t *>(msg);
        // The bound is the whole reason field, so only the exact text "enc" matches; "enc1" would
        // take the ordinary reject path below.
        if (std::strncmp(rej->reason, "enc", sizeof(rej->reason)) == 0) {
            pj_status_t st = handle_reject_decryption_failure(ctx, rej);
            // The call survives when the handler succeeds or returns PJ_EIGNORED. Any other status
            // ends it, as an ordinary reject would.
            if (st != PJ_SUCCESS && st != PJ_EIGNORED)
                end_call(ctx);
            return PJ_SUCCESS;
        }
        end_call(ctx);
        return PJ_SUCCESS;
    }
    case kMessageTypeTerminate:
        PJ_LOG(4, (kSender, "receive terminate for current call in active elsewhere, start end call"));
        post_app_event_with_data(ctx, KO_CALL_EVENT_TERMINATE_RECEIVED, ctx->call_id);
        end_call(ctx);
        return PJ_SUCCESS;
    case kMessageTypeGroupInfo:
        return handle_group_info(ctx, reinterpret_cast<ko_call_group_info_msg_t *>(msg));
    case kMessageTypeReKey:
        // Only the flag is cleared; the message's contents are not read in this state.
        ctx->rekey_needed = 0;
        return PJ_SUCCESS;
    default:
        return PJ_SUCCESS;
    }
}

PJ_DEF(pj_status_t) voip_signaling_dispatch_incoming_msg(ko_call_ctx_t *ctx, ko_call_msg *msg,
                                                         pj_size_t len)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    // Held across the checks, routing and handler, so that the call state tested here can't be
    // changed by another holder of this mutex before the handler uses it. Every branch sets st and
    // falls through to the single unlock.
    ko_mutex_lock(ko_call_stream_mutex());
    pj_status_t st;
    // Tested before the role, since a call active elsewhere is handled alike for caller and
    // callee.
    if (ctx->call_state == kCallStateCallActiveElseWhere) {
        /* No message buffer in this state; still never read a record
         * through a layout it does not have. */
        if (ko_call_msg_check(msg, len) != KO_CALL_MSG_WHOLE) {
            PJ_LOG(3, (kSender, "preprocess_incoming_message, invalid length: %d", (int)len));
            // A malformed record is dropped and reported as success, the same result the role
            // handlers give for one.
            st = PJ_SUCCESS;
        } else {
            st = handle_incoming_msg_in_active_elsewhere(ctx, msg);
        }
    } else if (ctx->is_caller) {
        st = handle_incoming_caller_msg(ctx, msg, len);
    } else {
        st = handle_incoming_callee_msg(ctx, msg, len);
    }
    ko_mutex_unlock(ko_call_stream_mutex());
    return st;
}

/* ------------------------------------------------------ joinable call log */

PJ_DEF(void) post_joinable_call_log_from_terminate(ko_call_ctx_t *ctx,
                                                   const ko_call_terminate_t *msg)
{
    // Only a terminate that ends the whole group call updates the log; other reasons, and a null
    // message, leave it alone.
    if (!msg || std::strncmp(msg->reason, "group_call_ended", sizeof(msg->reason)) != 0)
        return;
    joinable_call_log_update rec;
    pj_bzero(&rec, sizeof(rec));
    rec.kind = kMessageTypeTerminate;
    rec.action = 1;
    std::memcpy(rec.call_id, msg->hdr.call_id, sizeof(rec.call_id));
    // Only the pointer is copied, so the creator JID still belongs to the message and rec is good
    // only while the message is.
    rec.call_creator_device_jid = msg->hdr.call_creator_device_jid;
    post_app_event_with_data(ctx, KO_CALL_EVENT_UPDATE_JOINABLE_CALL_LOG, &rec);
}

PJ_DEF(void) post_joinable_call_log_from_group_info(ko_call_ctx_t *ctx, ko_call_msg *msg)
{
    ko_call_group_info_t *info = msg ? message_group_info(kMessageTypeGroupInfo, msg) : NULL;
    if (!info)
        return;
    joinable_call_log_update rec;
    // Zeroing also clears the participant slots that the final loop does not fill.
    pj_bzero(&rec, sizeof(rec));
    rec.kind = kMessageTypeGroupInfo;
    rec.action = 2;
    std::memcpy(rec.call_id, msg->hdr.call_id, sizeof(rec.call_id));
    rec.call_creator_device_jid = msg->hdr.call_creator_device_jid;

    unsigned n = ko_call_group_info_participant_count(info);
    for (unsigned i = 0; i < n; ++i) {
        // One participant with an error cancels the whole update, so the log never gets a partial
        // list. All participants are examined, including those beyond the reporting limit.
        if (info->participants[i].error != 0)
            return;
    }
    // The loop below writes into a fixed array, so n is cut to its limit first. With one
    // participant too many, the last is left out and the update is still posted.
    if (n > KO_CALL_JOINABLE_LOG_PARTICIPANTS) {
        PJ_LOG(2, (kSender, "post_joinable_call_log_from_group_info: %u participants, "
                            "reporting the first %d",
                   n, KO_CALL_JOINABLE_LOG_PARTICIPANTS));
        n = KO_CALL_JOINABLE_LOG_PARTICIPANTS;
    }
    for (unsigned i = 0; i < n; ++i)
        rec.participants[i] = info->participants[i].user_jid;
    // Set from the reduced n, so the count matches the slots actually filled.
    rec.count = (pj_int32_t)n;
    post_app_event_with_data(ctx, KO_CALL_EVENT_UPDATE_JOINABLE_CALL_LOG, &rec);
}

/* -------------------------------------------------------------- install */

namespace {

pj_status_t dispatch_seam(ko_call_ctx_t *ctx, ko_call_msg *msg, pj_size_t len)
{
    return voip_signaling_dispatch_incoming_msg(ctx, msg, len);
}

} // namespace

namespace {

// This and the next two hooks fit the signaling functions to the participant code's callback
// signatures; the trailing user data is unused because the context arrives as an argument.
pj_status_t hook_send_terminate(ko_call_ctx_t *ctx, void *)
{
    return make_and_send_terminate(ctx);
}

pj_status_t hook_end_call(ko_call_ctx_t *ctx, void *)
{
    return end_call(ctx);
}

pj_status_t hook_send_peer_state(ko_call_ctx_t *ctx, ko_call_participant_t *p, int state,
                                 void *)
{
    return make_and_send_participant_peer_state(ctx, p, state);
}

// The entries are matched by position, so they must stay in the order of the struct's members:
// terminate, peer state, end call. The table is static because its address is handed over at
// install and must stay valid afterwards.
const ko_call_participants_hooks_t kParticipantHooks = {&hook_send_terminate,
                                                        &hook_send_peer_state, &hook_end_call,
                                                        nullptr};

} // namespace

PJ_DEF(void) ko_call_dispatch_install(void)
{
    ko_call_signaling_set_dispatch(&dispatch_seam);
    // Replayed offers enter through the same function as fresh messages, so they take the same
    // mutex and pass the same checks.
    ko_call_offer_set_replay_func(&voip_signaling_dispatch_incoming_msg);
    ko_call_participants_set_hooks(&kParticipantHooks);
}
