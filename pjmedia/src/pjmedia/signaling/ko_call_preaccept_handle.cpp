/* The caller's Preaccept handler. It sits apart from the accept handlers
 * because it replays an early accept through the caller dispatch. */
#include <pjmedia/signaling/ko_call_accept_handle.h>

#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/signaling/ko_call_dispatch.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstring>

namespace {

// Processes a preaccept on the calling side of a one-to-one call. The handler takes in the peer's
// audio rates, finds the answering device, applies its capability and video parameters, and runs
// the first-preaccept step while the call is still in the calling state. An accept that was saved
// earlier is dispatched last, once those updates have succeeded.
const char *const kSender = "ko_call_signaling";

// The level is pasted into the function name, so it must be a literal digit: 4 calls pj_log_4.
// Arguments are not evaluated when the level is filtered out.
#define PRE_LOG(level, ...)                                                               \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

pj_status_t preaccept_failed(ko_call_ctx_t *ctx, pj_status_t st)
{
    post_app_event(ctx, KO_CALL_EVENT_PROCESS_PREACCEPT_FAILED);
    return st;
}

} // namespace

PJ_DEF(pj_status_t) handle_preaccept(ko_call_ctx_t *ctx, const ko_call_preaccept_t *msg)
{
    if (!ctx || !msg)
        return PJ_EINVAL;
    PRE_LOG(4, "Received preaccept, audio_caps: %d", (int)msg->audio_rates);
    // Group calls and other call states ignore the message and still report success.
    if (ctx->is_group_call || (ctx->call_state != kCallStateCalling &&
                               ctx->call_state != kCallStatePreacceptReceived))
        return PJ_SUCCESS;

    pj_status_t st = handle_peer_audio_caps(ctx, msg->audio_rates);
    if (st != PJ_SUCCESS)
        return preaccept_failed(ctx, st);

    char peer[KO_CALL_MSG_JID_SIZE];
    // One byte is held back for the terminator, so a field that fills its whole array is still
    // read within bounds.
    const pj_size_t n = strnlen(msg->hdr.peer_jid, sizeof(msg->hdr.peer_jid) - 1);
    std::memcpy(peer, msg->hdr.peer_jid, n);
    peer[n] = '\0';
    ko_call_jid *device_jid = nullptr;
    st = ctx->call_pool ? ko_call_jid_parse_device(ctx->call_pool, &device_jid, peer)
                        : PJ_EINVAL;
    if (st != PJ_SUCCESS) {
        PRE_LOG(1, "handle_accept: failed to parse device jid, error %d", st);
        return PJ_EINVAL;
    }
    ko_call_participant_t *p = find_participant_by_jid(ctx, msg->hdr.peer_user_jid);
    if (!p)
        return PJ_EBUG;
    ko_call_device_t *device = find_participant_device(p, device_jid);
    if (!device) {
        PRE_LOG(1, "handle_preaccept: cannot find device info");
        return preaccept_failed(ctx, PJ_ENOTFOUND);
    }

    st = update_participant_device_capability(p, device, &msg->capability);
    if (st == PJ_SUCCESS)
        st = handle_peer_video_params(ctx, device, &msg->video, PJ_TRUE);
    // A further preaccept in the preaccept-received state updates capability and video but skips
    // this step.
    if (st == PJ_SUCCESS && ctx->call_state == kCallStateCalling)
        st = on_first_preaccept(ctx, p, &msg->video, device);
    if (st != PJ_SUCCESS)
        return preaccept_failed(ctx, st);

    PRE_LOG(4, "handle_preaccept end");
    if (!ctx->saved_accept)
        return PJ_SUCCESS;
    ko_call_msg *saved = ctx->saved_accept;
    // Cleared before the dispatch so that the same accept cannot be replayed by a later or nested
    // preaccept. The accept's result becomes this handler's result.
    ctx->saved_accept = nullptr;
    PRE_LOG(3, "process the call accept message received before AFTER preaccept received");
    return handle_incoming_caller_msg(ctx, saved, KO_CALL_SAVED_ACCEPT_LEN);
}
