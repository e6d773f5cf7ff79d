/* Call waiting's messages: routing, reject, missed, replay, saved call. */
#include <pjmedia/signaling/ko_call_waiting_signal.h>

#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/signaling/ko_call_dispatch.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/signaling/ko_call_missed_event.h>
#include <pjmedia/signaling/ko_call_send.h>
#include <pjmedia/signaling/ko_call_setup_send.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>
#include <memory>
#include <new>

// Handles signaling for the calls that stand beside the active one: a pending call that waits for
// its turn and a held call saved for later. Messages for the pending call are buffered, then
// replayed through the ordinary dispatch when the active call ends, unless the caller terminates
// first or the call is rejected. The held call reacts to its peer's terminate or is ended locally.
// Both sit in the one holder that ko_call_waiting_holder returns, so each path finishes its events
// and sends before it empties the slot.
#define CWS_LOG(level, ...)                                                               \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_waiting";

/* Reason of a saved call ended from the API. */
const int kHeldEndedBySelf = 1;
/* Reason of a saved call its peer terminated. */
const int kHeldEndedByPeer = 5;

// Copies at most KO_CALL_ID_SIZE - 1 characters and then terminates, so a longer id is cut and src
// needs no terminator within that range.
void id_text(const char *src, char out[KO_CALL_ID_SIZE])
{
    const pj_size_t n = strnlen(src, KO_CALL_ID_SIZE - 1);
    std::memcpy(out, src, n);
    out[n] = '\0';
}

void post_waiting_state(ko_call_ctx_t *ctx, int state, const char *call_id)
{
    // Zeroing the event first leaves its id an empty text when call_id is NULL. The post's result
    // is dropped, so a failed post does not stop the caller's cleanup.
    ko_call_waiting_event_t ev;
    pj_bzero(&ev, sizeof(ev));
    ev.state = state;
    if (call_id)
        id_text(call_id, ev.call_id);
    (void)post_app_event_with_data(ctx, KO_CALL_EVENT_CALL_WAITING_STATE_CHANGED, &ev);
}

} // namespace

PJ_DEF(pj_status_t) handle_pending_call_signaling_message(ko_call_ctx_t *ctx, ko_call_msg *msg,
                                                          pj_size_t len)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    // With the feature off this status comes before any lookup, so nothing is buffered.
    if (!ctx->voip_params.enable_pending_call)
        return KO_CALL_EALREADYSTARTED;
    // An offer goes ahead of the lookup below, so it does not need a pending call with its id to
    // exist already.
    if (msg->hdr.kind == kMessageTypeOffer) {
        // The cast below reads the message as a whole offer, so the length has to match exactly.
        if (len != sizeof(ko_call_offer_t))
            return PJ_EINVAL;
        return handle_pending_call_offer(ctx, reinterpret_cast<const ko_call_offer_t *>(msg));
    }
    ko_call_waiting_holder_t *holder = ko_call_waiting_holder();
    ko_pending_call_t *pc = NULL;
    if (!find_pending_call(msg->hdr.call_id, &pc))
        return KO_CALL_EPENDINGID;
    // A terminate is acted on at once instead of being buffered, so the pending call ends now and
    // not at the replay.
    if (msg->hdr.kind == kMessageTypeTerminate) {
        pending_call_terminated_by_peer(ctx, msg);
        return PJ_SUCCESS;
    }
    CWS_LOG(4, "Buffer message for pending call type:%s caller:%s id:%s",
            message_kind_name(msg->hdr.kind), pc->caller_jid_text, pc->call_id);
    return buffer_pending_call_message(holder, msg, len);
}

PJ_DEF(void) pending_call_terminated_by_peer(ko_call_ctx_t *ctx, const ko_call_msg *msg)
{
    ko_pending_call_t *pc = NULL;
    if (!ctx || !msg || !find_pending_call(msg->hdr.call_id, &pc))
        return;
    // The missed event is built from the buffered offer, so it has to go out before
    // clear_pending_call.
    send_call_missed_event(ctx, pending_call_get_buffered_offer());
    pc->state = KO_PENDING_CALL_MISSED;
    ++ctx->waiting_calls_missed;
    char call_id[KO_CALL_ID_SIZE];
    id_text(pc->call_id, call_id);
    post_waiting_state(ctx, KO_CALL_WAITING_EVENT_ENDED, call_id);
    CWS_LOG(4, "Clearing pending call with id:%s", call_id);
    clear_pending_call(ctx);
}

PJ_DEF(pj_status_t) reject_pending_call_by_id(ko_call_ctx_t *ctx, const char *call_id)
{
    ko_pending_call_t *pc = NULL;
    if (!ctx || !call_id || !find_pending_call(call_id, &pc))
        return KO_CALL_EPENDINGID;
    char id[KO_CALL_ID_SIZE];
    id_text(pc->call_id, id);
    // The flag tells whether the call has more than one member: a member_count of 1 gives
    // PJ_FALSE, 2 gives PJ_TRUE.
    pj_status_t st = make_and_send_reject(ctx, "", pc->caller_jid_text,
                                          pc->call_creator_device_jid, id,
                                          pc->member_count > 1 ? PJ_TRUE : PJ_FALSE,
                                          pending_call_get_buffered_offer());
    // Only a reject that was sent changes the state and posts the ended event. The counter and the
    // clearing below run in both cases, so a failed send still drops the pending call and shows
    // only in the return value.
    if (st == PJ_SUCCESS) {
        pc->state = KO_PENDING_CALL_REJECTED;
        post_waiting_state(ctx, KO_CALL_WAITING_EVENT_ENDED, id);
    } else {
        CWS_LOG(2, "reject_pending_call_by_id: reject of %s not sent: %d", id, st);
    }
    ++ctx->waiting_calls_rejected;
    clear_pending_call(ctx);
    return st;
}

PJ_DEF(pj_status_t) reject_pending_call(ko_call_ctx_t *ctx)
{
    const ko_call_waiting_holder_t *holder = ko_call_waiting_holder();
    if (!ctx || !holder->pending_call)
        return PJ_SUCCESS;
    // The id is passed as a local copy because the function called clears the pending call that
    // owns the original.
    char id[KO_CALL_ID_SIZE];
    id_text(holder->pending_call->call_id, id);
    return reject_pending_call_by_id(ctx, id);
}

PJ_DEF(pj_status_t) call_waiting_on_call_ended(ko_call_ctx_t *ctx, pj_bool_t)
{
    const ko_call_waiting_holder_t *holder = ko_call_waiting_holder();
    if (!ctx || !holder->pending_call)
        return PJ_SUCCESS;
    /* A replayed message can end the call it started (a failed offer);
     * the replay that runs already goes on with the next message. */
    if (holder->replaying)
        return PJ_SUCCESS;
    return replay_pending_call_messages(ctx);
}

PJ_DEF(pj_status_t) replay_pending_call_messages(ko_call_ctx_t *ctx)
{
    ko_call_waiting_holder_t *holder = ko_call_waiting_holder();
    if (!ctx)
        return PJ_EINVAL;
    if (holder->replaying) {
        CWS_LOG(2, "replay_pending_call_messages: a replay runs already");
        return PJ_EINVALIDOP;
    }
    ko_pending_call_t *pc = holder->pending_call;
    if (!pc)
        return PJ_SUCCESS;
    char call_id[KO_CALL_ID_SIZE];
    char caller[KO_CALL_JID_TEXT_SIZE];
    id_text(pc->call_id, call_id);
    // Replayed messages can drop the pending call, so the log texts are copied before the first
    // dispatch.
    std::memcpy(caller, pc->caller_jid_text, sizeof(caller));
    caller[sizeof(caller) - 1] = '\0';

    // Raised before the first dispatch, so that a call ending inside a replayed message does not
    // start a second replay over the same list.
    holder->replaying = PJ_TRUE;
    pj_status_t result = PJ_SUCCESS;
    /* The pool stays with the replay even when a replayed message drops
     * the pending call (release_pending_call retires it). */
    for (ko_pending_call_msg_t *it = pc->messages.next;
         it != &pc->messages && holder->pending_call == pc; it = it->next) {
        const char *kind = message_kind_name(it->msg->hdr.kind);
        CWS_LOG(4, "Handle buffered message for pending call type:%s caller:%s id:%s", kind,
                caller, call_id);
        pj_status_t st = voip_signaling_dispatch_incoming_msg(ctx, it->msg, it->len);
        // An ignored message does not stop the replay, but any other failure does. If three
        // messages give success, PJ_EIGNORED and an error, a fourth is not dispatched and the
        // error is returned.
        if (st == PJ_EIGNORED) {
            CWS_LOG(3, "Handle buffered message for pending call type:%s caller:%s id:%s is "
                       "IGNORED",
                    kind, caller, call_id);
            continue;
        }
        if (st != PJ_SUCCESS) {
            CWS_LOG(1, "Error while processing buffered message for pending call type:%s "
                       "caller:%s id:%s, status: %d",
                    kind, caller, call_id, st);
            result = st;
            break;
        }
    }
    // Cleared only if it is still the call this replay began with; a replayed message may have
    // dropped it already.
    if (holder->pending_call == pc)
        clear_pending_call(ctx);
    holder->replaying = PJ_FALSE;
    // Released last, because the loop still reads the list links and pc after a message has
    // dropped the call.
    if (holder->retired_pool) {
        pj_pool_release(holder->retired_pool);
        holder->retired_pool = NULL;
    }
    return result;
}

/* ------------------------------------------------------------ saved call */

PJ_DEF(pj_status_t) save_call_as_held(ko_call_ctx_t *ctx, ko_held_call_t *out)
{
    // The fields decide the result. The byte counts are added afterwards and a failure to read
    // them does not undo the save.
    pj_status_t st = save_call_fields_as_held(ctx, out);
    if (st != PJ_SUCCESS)
        return st;
    (void)get_total_tx_rx_bytes(ctx, &out->bytes_sent, &out->bytes_received);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) handle_held_call_signaling_message(ko_call_ctx_t *ctx,
                                                       const ko_call_msg *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    ko_call_waiting_holder_t *holder = ko_call_waiting_holder();
    if (!is_held_call_id(msg->hdr.call_id)) {
        CWS_LOG(3, "handle_held_call_signaling_message: No held call with jid:%s call_id:%s",
                msg->hdr.peer_jid, msg->hdr.call_id);
        return PJ_SUCCESS;
    }
    // Other kinds of message for the held call are accepted with PJ_SUCCESS and have no effect.
    if (msg->hdr.kind != kMessageTypeTerminate)
        return PJ_SUCCESS;
    ko_held_call_t *held = holder->held_call;
    CWS_LOG(4, "handle_held_call_signaling_message: Peer terminated held call with jid:%s "
               "call_id:%s",
            held->peer_jid_text, held->call_id);
    (void)post_call_segment_field_stats(ctx, held->active_duration, kHeldEndedByPeer, PJ_TRUE);
    // Set before the event is posted, so whoever looks at the held call on that event finds who
    // ended it.
    held->ended_by_self = 0;
    post_waiting_state(ctx, KO_CALL_WAITING_EVENT_HELD_ENDED, held->call_id);
    holder->held_call = NULL;
    // The held call may end while another call is in progress, and then not all calls are over.
    if (ctx->call_state == kCallStateNone)
        notify_all_calls_ended(ctx);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) terminate_held_call(ko_call_ctx_t *ctx, const char *call_id, int reason)
{
    if (!ctx || !call_id || !is_held_call_id(call_id))
        return KO_CALL_EPENDINGID;
    ko_call_waiting_holder_t *holder = ko_call_waiting_holder();
    ko_held_call_t *held = holder->held_call;
    CWS_LOG(4, "terminate_held_call: Terminate held call with jid:%s call_id:%s",
            held->peer_jid_text, held->call_id);
    (void)post_call_segment_field_stats(ctx, held->active_duration, reason, PJ_TRUE);
    held->ended_by_self = 1;
    post_waiting_state(ctx, KO_CALL_WAITING_EVENT_HELD_ENDED, held->call_id);

    // Allocation failure is handled like a failed send: st stays PJ_ENOMEM and the held call is
    // still dropped below.
    std::unique_ptr<ko_call_terminate_t> term(new (std::nothrow) ko_call_terminate_t);
    pj_status_t st = PJ_ENOMEM;
    if (term) {
        (void)ko_call_msg_init(term.get(), sizeof(*term), kMessageTypeTerminate);
        (void)fill_outgoing_message_header_to(ctx, kMessageTypeTerminate, &term->hdr,
                                              held->peer_jid_text);
        // Written after the header is filled, so the message carries the held call's id whatever
        // the fill put there.
        id_text(held->call_id, term->hdr.call_id);
        st = send_outgoing_message(ctx, reinterpret_cast<ko_call_msg *>(term.get()),
                                   (pj_ssize_t)sizeof(*term));
    }
    // The slot is emptied only after the send, since the message takes its peer and id from held.
    holder->held_call = NULL;
    notify_all_calls_ended(ctx);
    return st;
}

PJ_DEF(pj_status_t) terminate_held_call_if_any(ko_call_ctx_t *ctx)
{
    const ko_call_waiting_holder_t *holder = ko_call_waiting_holder();
    if (!ctx || !holder->held_call)
        return PJ_SUCCESS;
    // terminate_held_call empties the slot whether or not its message goes out, so its status is
    // dropped here and the id is handed over as a copy.
    char id[KO_CALL_ID_SIZE];
    id_text(holder->held_call->call_id, id);
    (void)terminate_held_call(ctx, id, kHeldEndedBySelf);
    return PJ_SUCCESS;
}
