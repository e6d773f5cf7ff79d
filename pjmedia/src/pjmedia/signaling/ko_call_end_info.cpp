/* The parts of the call's end that need nothing beyond the call engine:
 * the teardown's step table, the reject events, the decryption-failure
 * retry, the call-log record and the byte counts. */
#include <pjmedia/signaling/ko_call_end.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

// The level test comes before the call, so the log arguments are not evaluated when the level is
// off. The level must be a literal digit because it is pasted into the name pj_log_N.
#define END_LOG(level, ...)                                                               \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

// Fixes the record's size at compile time: a field added or resized in the event stops the build
// here.
static_assert(sizeof(ko_call_reject_received_event_t) == 280, "event 11 record");
// handle_reject_decryption_failure uses an index found in the destination list to address
// key_count as well, so the list must not be longer than the key arrays.
static_assert(KO_CALL_MSG_MAX_DESTINATIONS <= KO_CALL_MSG_MAX_KEYS,
              "a destination has its key slot and retry count");

namespace {

const char *const kSender = "ko_call_end";

/* Retry counts a callee device may ask with. */
constexpr pj_uint32_t kMinRetryCount = 1;
// Both bounds are inclusive: counts 1 to 4 pass, 0 and 5 are refused.
constexpr pj_uint32_t kMaxRetryCount = 4;

const char *call_side_name(const ko_call_ctx_t *ctx)
{
    return ctx->is_caller ? "caller" : "callee";
}

} // namespace

// Turns the reason a call ends into a bit mask of teardown steps. The flags say which steps run,
// not in what order, and a code without a case yields 0, which selects no step.
PJ_DEF(unsigned) end_call_flags_for_reason(int code)
{
    switch (code) {
    // Clears the state and releases the call, but asks for neither a call-log record nor a
    // notification.
    case KO_CALL_END_REASON_FULL:
        return KO_CALL_END_STEP_STATE_NONE | KO_CALL_END_STEP_RELEASE | KO_CALL_END_STEP_SEGMENT;
    case KO_CALL_END_REASON_RESUME_HELD:
    case KO_CALL_END_REASON_SWITCH_CALL:
    case KO_CALL_END_REASON_RELEASE:
        return KO_CALL_END_STEP_RELEASE;
    // Differs from the ordinary end below by one flag: the call log is written but
    // KO_CALL_END_STEP_NOTIFY is left out.
    case KO_CALL_END_REASON_HELD_CALL_LEFT:
        return KO_CALL_END_STEP_STATE_NONE | KO_CALL_END_STEP_CALL_LOG |
               KO_CALL_END_STEP_RELEASE | KO_CALL_END_STEP_SEGMENT;
    case KO_CALL_END_REASON_END:
        return KO_CALL_END_STEP_STATE_NONE | KO_CALL_END_STEP_CALL_LOG |
               KO_CALL_END_STEP_NOTIFY | KO_CALL_END_STEP_RELEASE | KO_CALL_END_STEP_SEGMENT;
    default:
        return 0;
    }
}

// A call whose teardown has begun counts as over even while call_state still holds its old value,
// which is why call_ending is tested first. A call active on another device is not in progress
// here either.
PJ_DEF(pj_bool_t) is_call_in_progress(const ko_call_ctx_t *ctx)
{
    if (!ctx || ctx->call_ending)
        return PJ_FALSE;
    return ctx->call_state != kCallStateNone && ctx->call_state != kCallStateCallActiveElseWhere
               ? PJ_TRUE
               : PJ_FALSE;
}

// A missing context, peer or call id drops the event silently, while a missing reason is allowed
// and leaves the zeroed reason field empty.
PJ_DEF(void) send_call_reject_received_event(ko_call_ctx_t *ctx,
                                             const ko_call_jid *peer_user_jid,
                                             const char *call_id, const char *reason)
{
    if (!ctx || !peer_user_jid || !call_id)
        return;
    END_LOG(4, "send_call_reject_received_event begin");
    ko_call_reject_received_event_t ev;
    pj_bzero(&ev, sizeof(ev));
    ko_call_copy_field(ev.call_id, call_id, sizeof(ev.call_id));
    (void)COPY_KO_STR_TO_CSTR(ev.peer_jid_text, ko_call_jid_get_str(peer_user_jid));
    // The event carries the caller's own JID pointer, not a copy; the const_cast only fits the
    // field's type, and nothing here writes through it.
    ev.peer_jid = const_cast<ko_call_jid *>(peer_user_jid);
    if (reason)
        ko_call_copy_field(ev.reason, reason, sizeof(ev.reason));
    (void)post_app_event_with_data(ctx, KO_CALL_EVENT_REJECT_RECEIVED, &ev);
}

// Checks a callee device's request to send the offer again, finds that device's slot in the saved
// offer, records the retry count there and posts an event with the data for the retry. Nothing is
// sent from here. PJ_EIGNORED marks requests that are stale or not addressed to a listed device,
// PJ_EINVAL those that do not fit the call.
PJ_DEF(pj_status_t) handle_reject_decryption_failure(ko_call_ctx_t *ctx,
                                                     const ko_call_reject_t *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    if (msg->count < kMinRetryCount || msg->count > kMaxRetryCount) {
        END_LOG(2, "Invalid retry count %d", (int)msg->count);
        return PJ_EINVAL;
    }
    // Once the answering device is settled, a retry for another device has no use.
    if (ctx->callee_device_determined) {
        END_LOG(3, "Ignore retry request if callee is determined");
        return PJ_EIGNORED;
    }
    if (ctx->call_state != kCallStateCalling && ctx->call_state != kCallStatePreacceptReceived &&
        ctx->call_state != kCallStateCallActiveElseWhere) {
        END_LOG(2, "Receive retry request in invalid call state");
        return PJ_EINVAL;
    }

    char peer_text[KO_CALL_MSG_JID_SIZE];
    ko_call_copy_field(peer_text, msg->hdr.peer_jid, sizeof(msg->hdr.peer_jid));
    ko_call_participant_t *p = find_participant_by_jid(ctx, msg->hdr.peer_user_jid);
    ko_call_msg *saved = p ? ko_call_participant_get_saved_offer(p) : nullptr;
    /* Only an offer record has the destination layout read below. */
    if (!saved || saved->hdr.kind != kMessageTypeOffer) {
        END_LOG(2, "Receive retry request from unknown peer %s", peer_text);
        return PJ_EINVAL;
    }
    ko_call_offer_t *offer = reinterpret_cast<ko_call_offer_t *>(saved);
    // The saved offer must belong to the same call: a late reject from an earlier call with this
    // peer would otherwise raise a retry count of the current one.
    if (strncmp(offer->hdr.call_id, msg->hdr.call_id, KO_CALL_MSG_CALL_ID_SIZE) != 0) {
        END_LOG(2, "Invalid retry request, peer jid or call id don't match");
        return PJ_EINVAL;
    }

    const ko_call_jid *target = msg->hdr.peer_device_jid;
    // The slot depends on the list. With destinations {A, B, C} a reject from C gives pos 2; with
    // an empty list the offer has one implied target, the primary device, whose count sits in slot
    // 0.
    const pj_uint64_t dest_count = offer->destinations.count;
    int pos = -1;
    if (dest_count > 0) {
        if (!ctx->app_settings.multi_device)
            return PJ_EBUG;
        const pj_uint64_t n = dest_count < KO_CALL_MSG_MAX_DESTINATIONS
                                  ? dest_count
                                  : KO_CALL_MSG_MAX_DESTINATIONS;
        // A null target matches nothing and leaves pos at -1. The bound n keeps the scan inside
        // the array even when the stored count is larger.
        for (pj_uint64_t i = 0; target && i < n; ++i) {
            if (ko_call_jid_equals(offer->destinations.jids[i], target)) {
                pos = (int)i;
                break;
            }
        }
    } else if (ko_call_jid_is_primary_device(target)) {
        pos = 0;
    }
    if (pos < 0) {
        END_LOG(2, "Retry target %.*s, not in the list of %d peer devices.",
                ko_call_jid_log_len(target), ko_call_jid_log_ptr(target), (int)dest_count);
        return PJ_EIGNORED;
    }
    if (pos >= KO_CALL_MSG_MAX_DESTINATIONS)
        return PJ_EBUG;

    // Each slot's count has to rise, which filters repeated rejects. With 1 stored, a request with
    // 1 is ignored and one with 2 passes and is stored; a second 2 is then ignored. Counts may be
    // skipped, so 4 directly after 1 is accepted.
    if (msg->count <= offer->key_count[pos]) {
        END_LOG(4, "Ignoring resend attempt: retry count in reject message %d <= last retry "
                   "count %d",
                (int)msg->count, (int)offer->key_count[pos]);
        return PJ_EIGNORED;
    }
    END_LOG(4, "handle_reject_decryption_failure, retry_count: %d", (int)msg->count);
    // Stored before the mode test and the event, so a duplicate is ignored even when no event was
    // posted for the first request.
    offer->key_count[pos] = msg->count;

    if (ko_call_is_non_md_mode())
        return PJ_SUCCESS;
    ko_call_decryption_failure_event_t ev;
    pj_bzero(&ev, sizeof(ev));
    std::memcpy(ev.call_id, msg->hdr.call_id, sizeof(ev.call_id));
    // The copy takes the whole field, which may lack a terminator, so the last byte is forced to
    // zero.
    ev.call_id[sizeof(ev.call_id) - 1] = '\0';
    ko_call_copy_field(ev.peer_jid_text, msg->hdr.peer_jid, sizeof(msg->hdr.peer_jid));
    ev.peer_device_jid = msg->hdr.peer_device_jid;
    std::memcpy(ev.registration, msg->registration, sizeof(ev.registration));
    ev.retry_count = msg->count;
    (void)post_app_event_with_data(ctx, KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE, &ev);
    return PJ_SUCCESS;
}

// Both outputs are set to 0 before the state is judged, so they are defined even when
// KO_CALL_ENOTACTIVE is returned. With null arguments they stay untouched.
PJ_DEF(pj_status_t) get_total_tx_rx_bytes(ko_call_ctx_t *ctx, pj_uint64_t *tx, pj_uint64_t *rx)
{
    if (!ctx || !tx || !rx)
        return PJ_EINVAL;
    pj_status_t status = PJ_SUCCESS;
    ko_call_lock_call_info_mutex();
    /* The transport of this build keeps no byte counters yet: an active
     * call reports none sent or received. */
    *tx = 0;
    *rx = 0;
    // Either an active state or an existing peer-to-peer transport is enough for success.
    if (ctx->call_state != kCallStateCallActive && !ctx->transport_p2p)
        status = KO_CALL_ENOTACTIVE;
    ko_call_unlock_call_info_mutex();
    return status;
}

// Reads the live context, so it has to run before the teardown clears the state and the group.
// Once call_state is no longer active, the duration becomes -1.
PJ_DEF(void) fill_call_log_event_for_ending_call(ko_call_ctx_t *ctx, ko_call_log_event_t *ev)
{
    if (!ctx || !ev)
        return;
    // The value is inverted against is_caller: 0 stands for the caller, 1 for the callee.
    ev->caller_status = ctx->is_caller ? 0 : 1;
    if (ctx->initial_peer_jid)
        (void)COPY_KO_STR_TO_CSTR(ev->initial_peer_raw_jid,
                                  ko_call_jid_get_str(ctx->initial_peer_jid));
    ev->video_enabled = (pj_int32_t)ctx->video_enabled;
    // Without a group the id is -1, which keeps it apart from a transaction id of 0.
    ev->initial_group_transaction_id =
        ctx->group ? ko_call_group_get_offer_transaction_id(ctx->group) : -1;
    ev->call_duration = ctx->call_state == kCallStateCallActive
                            ? ko_call_info_active_duration_ms(ctx)
                            : -1;
    ev->result = ko_call_result_to_call_log_result(ctx->call_result);
    (void)get_total_tx_rx_bytes(ctx, &ev->tx_bytes, &ev->rx_bytes);
    // Starts as the limit of the entry array. On failure it is forced to 0, so the record does not
    // claim entries that were never filled.
    int count = KO_CALL_LOG_MAX_GROUP_ENTRIES;
    if (call_get_group_call_logs(ctx, ev->group_call_logs, &count) != PJ_SUCCESS)
        count = 0;
    ev->group_call_log_count = count;
    END_LOG(4, "fill_call_log_event_for_ending_call call side %s, kom result type: %s, call "
               "log result type: %s, group_call_log_count: %d ",
            call_side_name(ctx), call_result_name(ctx->call_result),
            ko_call_log_result_name(ev->result), ev->group_call_log_count);
}
