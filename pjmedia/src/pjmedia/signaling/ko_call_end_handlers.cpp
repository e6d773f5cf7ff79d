/* The incoming Reject (caller side) and Terminate. */
#include <pjmedia/signaling/ko_call_end.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/signaling/ko_call_accept_handle.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

// Handles two messages that end a call from the peer's side. A Reject may be answered by
// decryption-failure handling; otherwise it raises an event and records a result, without calling
// end_call itself. A Terminate records its result and then runs end_call. Both filter out messages
// from companion devices under certain conditions.
#define END_LOG(level, ...)                                                               \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_end";

} // namespace

PJ_DEF(pj_status_t) handle_incoming_reject(ko_call_ctx_t *ctx, const ko_call_reject_t *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    char reason[KO_CALL_MSG_REASON_SIZE];
    ko_call_copy_field(reason, msg->reason, sizeof(msg->reason));
    char call_id[KO_CALL_MSG_CALL_ID_SIZE];
    ko_call_copy_field(call_id, msg->hdr.call_id, sizeof(msg->hdr.call_id));

    pj_status_t result = PJ_SUCCESS;
    // Success or PJ_EIGNORED ends the handling here. Any other status falls through to an ordinary
    // reject and is still what the function returns.
    if (std::strcmp(reason, "enc") == 0) {
        result = handle_reject_decryption_failure(ctx, msg);
        if (result == PJ_SUCCESS || result == PJ_EIGNORED)
            return result;
    }
    const ko_call_jid *device = msg->hdr.peer_device_jid;
    // A companion device counts only with an empty reason: "busy" from a companion is dropped,
    // while an empty reason from it goes on.
    if (!ko_call_jid_is_primary_device(device) && reason[0] != '\0') {
        END_LOG(2, "Ignoring non user reject from companion device");
        return result;
    }
    END_LOG(4, "Received call reject (reason: %s), msg type %d, ending the call", reason,
            (int)kMessageTypeReject);
    pj_status_t status =
        caller_determine_callee_device_jid(ctx, device, KO_CALL_DETERMINE_BY_REJECT);
    /* 70020: the answering device is known already, or none is to be. */
    if (status != PJ_SUCCESS && status != PJ_EIGNORED)
        END_LOG(2, "caller_determine_callee_device_jid error: %d", status);
    send_call_reject_received_event(ctx, msg->hdr.peer_user_jid, call_id, reason);
    if (std::strcmp(reason, "busy") == 0 && ctx->tone_manager)
        (void)tone_playback_manager_start_tone(ctx->tone_manager, KO_TONE_BUSY);
    // In a group call, one member's reject does not decide the result of the whole call.
    if (!ctx->is_group_call)
        set_call_result_from_reject_reason(ctx, reason);
    return result;
}

PJ_DEF(pj_status_t) handle_incoming_terminate(ko_call_ctx_t *ctx,
                                              const ko_call_terminate_t *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    const ko_call_jid *device = msg->hdr.peer_device_jid;
    // The device check applies only to a caller whose call is not active yet; a callee, or either
    // side of an active call, accepts a Terminate from any device.
    if (ctx->is_caller && ctx->call_state != kCallStateCallActive) {
        if (device && !ko_call_jid_is_primary_device(device)) {
            END_LOG(3, "Ignoring terminate from companion device");
            return PJ_SUCCESS;
        }
        pj_status_t status =
            caller_determine_callee_device_jid(ctx, device, KO_CALL_DETERMINE_BY_TERMINATE);
        if (status != PJ_SUCCESS && status != PJ_EIGNORED)
            END_LOG(2, "caller_determine_callee_device_jid error: %d", status);
    }
    char reason[KO_CALL_MSG_REASON_SIZE];
    ko_call_copy_field(reason, msg->reason, sizeof(msg->reason));
    // Must precede end_call, whose teardown logs call_result and derives the BYE reason from it.
    set_call_result_from_terminate_reason(ctx, reason);
    // Can only clear the flag: 1 with a non-joinable message gives 0, and 0 stays 0.
    ctx->joinable_call = ctx->joinable_call && msg->joinable ? 1 : 0;
    (void)post_app_event(ctx, KO_CALL_EVENT_TERMINATE_RECEIVED);
    (void)end_call(ctx);
    return PJ_SUCCESS;
}

