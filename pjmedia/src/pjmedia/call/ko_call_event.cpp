/* Application event texts, the event callback slot and the poster. */
#include <pjmedia/call/ko_call_event.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/ko_thread.h>

#include <pj/log.h>
#include <pj/types.h>

#include <cstring>
#include <mutex>

namespace {

const char *const kSender = "ko_call";

// Indexed directly by the event value, so a new event needs its text at the matching position.
const char *const kEventTexts[] = {
    "EVENT: Undefined event",
    "EVENT: Call offer sent",
    "EVENT: Call offer received",
    "EVENT: Call offer ack received",
    "EVENT: Call offer nack received",
    "EVENT: Call offer receipt received",
    "EVENT: Call accept failed",
    "EVENT: Call accept sent",
    "EVENT: Call accept received",
    "EVENT: Call preaccept received",
    "EVENT: Call terminate received",
    "EVENT: Call reject received",
    "EVENT: Call offer resent",
    "EVENT: Audio stream started",
    "EVENT: P2P negotiation success",
    "EVENT: Relay create success",
    "EVENT: Call state changed",
    "EVENT: P2P negotiation failed",
    "EVENT: Media stream error",
    "EVENT: Audio init error",
    "EVENT: No available audio record sampling rate",
    "EVENT: Call offer send failed",
    "EVENT: Processing call offer failed",
    "EVENT: Call accept send failed",
    "EVENT: Processing call preaccept failed",
    "EVENT: Processing call accept failed",
    "EVENT: About to create sound port",
    "EVENT: Sound port create failed",
    "EVENT: Transport cand addr send failed",
    "EVENT: P2P transport create failed",
    "EVENT: P2P transp media create failed",
    "EVENT: P2P transport start failed",
    "EVENT: P2P transport restart success",
    "EVENT: Relay info missing or invalid",
    "EVENT: Gathering host candidates failed",
    "EVENT: Media stream start error",
    "EVENT: Relay latency info send failed",
    "EVENT: Relay election send failed",
    "EVENT: Call is ending",
    "EVENT: Call capture buffer is filled",
    "EVENT: Call capture finished",
    "EVENT: Timeout when receiving packets",
    "EVENT: Timeout when sending packets",
    "EVENT: Receive traffic started",
    "EVENT: Receive traffic stopped",
    "EVENT: RTCP packet received",
    "EVENT: RTCP Bye received",
    "EVENT: Relay binds failed",
    "EVENT: Sound port created",
    "EVENT: Audio driver restart",
    "EVENT: Echo",
    "EVENT: Self Video state changed",
    "EVENT: Peer Video state changed",
    "EVENT: Video port created",
    "EVENT: Video port create failed",
    "EVENT: Video decode started",
    "EVENT: Video render started",
    "EVENT: Video capture started",
    "EVENT: Video preview failed",
    "EVENT: Video preview ready",
    "EVENT: Video preview minimized",
    "EVENT: Video stream create error",
    "EVENT: Video render format changed",
    "EVENT: Video codec mismatch",
    "EVENT: Video decode paused",
    "EVENT: Video decode resumed",
    "EVENT: Video Encode Fatal Error",
    "EVENT: Video Decode Fatal Error",
    "EVENT: Battery level low",
    "EVENT: Peer battery level low",
    "EVENT: Group info changed",
    "EVENT: Field stats ready",
    "EVENT: Call waiting state changed",
    "EVENT: Mute state changed",
    "EVENT: Interruption state changed",
    "EVENT: Incoming traffic state for peer changed",
    "EVENT: Processing call accept receipt failed",
    "EVENT: Group Participant Left",
    "EVENT: Request to change audio route",
    "EVENT: Handle accept ack failed",
    "EVENT: Call missed by the user",
    "EVENT: Weak WiFi switched to cellular",
    "EVENT: Auto connected to call",
    "EVENT: Call Rejected Decryption Failure",
    "EVENT: Peer display orientation changed",
    "EVENT: Handle offer ack failed",
    "EVENT: Pending call auto rejected",
    "EVENT: File descriptor leak detected",
    "EVENT: Restart camera",
    "EVENT: Audio test replay finished",
    "EVENT: Sync devices",
    "EVENT: Video codec state changed",
    "EVENT: Call Fatal",
    "EVENT: Update joinable call log",
    "EVENT: Lobby nack received",
    "EVENT: Play call tone",
};
// This catches a missing or surplus text but not two that are swapped.
static_assert(PJ_ARRAY_SIZE(kEventTexts) == KO_CALL_EVENT_COUNT, "one text per event");

/* Failure events that mark a call set-up error, with the type each
 * records when it is the first failure. */
struct SetupErrorRow
{
    int event;
    int type;
};

// Searched from the top by find_setup_error. An event that is not listed here does not mark the
// call as a set-up error.
const SetupErrorRow kSetupErrorEvents[] = {
    {KO_CALL_EVENT_ACCEPT_FAILED, KO_CALL_SETUP_ERR_ACCEPT_FAILED},
    {KO_CALL_EVENT_MEDIA_STREAM_ERROR, KO_CALL_SETUP_ERR_MEDIA_STREAM},
    {KO_CALL_EVENT_MEDIA_STREAM_START_ERROR, KO_CALL_SETUP_ERR_MEDIA_STREAM_START},
    {KO_CALL_EVENT_AUDIO_INIT_ERROR, KO_CALL_SETUP_ERR_AUDIO_INIT},
    {KO_CALL_EVENT_PROCESS_OFFER_FAILED, KO_CALL_SETUP_ERR_PROCESS_OFFER},
    {KO_CALL_EVENT_PROCESS_ACCEPT_FAILED, KO_CALL_SETUP_ERR_PROCESS_ACCEPT},
    {KO_CALL_EVENT_SOUND_PORT_CREATE_FAILED, KO_CALL_SETUP_ERR_SOUND_PORT},
    {KO_CALL_EVENT_P2P_TRANSPORT_CREATE_FAILED, KO_CALL_SETUP_ERR_P2P_CREATE},
    {KO_CALL_EVENT_P2P_MEDIA_CREATE_FAILED, KO_CALL_SETUP_ERR_P2P_MEDIA_CREATE},
    {KO_CALL_EVENT_P2P_TRANSPORT_START_FAILED, KO_CALL_SETUP_ERR_P2P_START},
    {KO_CALL_EVENT_RELAY_BINDS_FAILED, KO_CALL_SETUP_ERR_RELAY_BINDS},
    {KO_CALL_EVENT_NO_SAMPLING_RATE, KO_CALL_SETUP_ERR_NO_SAMPLING_RATE},
    {KO_CALL_EVENT_VIDEO_PREVIEW_FAILED, KO_CALL_SETUP_ERR_VIDEO_PREVIEW},
    {KO_CALL_EVENT_VIDEO_PORT_CREATE_FAILED, KO_CALL_SETUP_ERR_VIDEO_PORT},
    {KO_CALL_EVENT_PROCESS_PREACCEPT_FAILED, KO_CALL_SETUP_ERR_PROCESS_PREACCEPT},
};

/* Callback and user data change together, so a poster never pairs one
 * registration's callback with another's user data. */
struct EventSlot
{
    // A null callback means nobody is registered; posted events are then logged and dropped.
    ko_call_event_cb_t *cb = nullptr;
    void *user_data = nullptr;
};

/* Outside the lock order: registered before the engine and its pools
 * exist; a leaf held only to copy the pair. */
std::mutex g_slot_mutex;
// Written and read only under g_slot_mutex.
EventSlot g_slot;

// The result points into the static table and needs no release; null means the event is no set-up
// failure.
const SetupErrorRow *find_setup_error(int event)
{
    for (const SetupErrorRow &row : kSetupErrorEvents)
        if (row.event == event)
            return &row;
    return nullptr;
}

/* Term reason only when none was recorded yet and the call is active. */
void set_term_reason_if_active(ko_call_ctx_t *ctx, int reason)
{
    // Test and write share one hold of the lock, so of two threads reporting an end at the same
    // moment the first reason stays and the second is ignored.
    ko_call_lock_call_info_mutex();
    if (ctx->call_state == kCallStateCallActive && ctx->call_term_reason == KO_CALL_TERM_NONE)
        ctx->call_term_reason = reason;
    ko_call_unlock_call_info_mutex();
}

// Updates the call's result, set-up error and term reason from the event. It runs before the
// application callback, so the callback already finds the new values in the context. ctx must not
// be null.
void keep_books(ko_call_ctx_t *ctx, int event, void *data)
{
    if (const SetupErrorRow *row = find_setup_error(event)) {
        // The result is set on every listed failure, while the error type below keeps only the
        // first one.
        set_call_result(ctx, kCallResultSetupError);
        ko_call_lock_call_info_mutex();
        if (ctx->call_setup_error_type == KO_CALL_SETUP_ERR_NONE) {
            ctx->call_setup_error_type = row->type;
            // Unlike set_term_reason_if_active this writes the reason whatever the call state is,
            // since audio can fail before the call becomes active. It applies only when the audio
            // failure is the first set-up error.
            if (event == KO_CALL_EVENT_AUDIO_INIT_ERROR)
                ctx->call_term_reason = KO_CALL_TERM_AUDIO_INIT;
        }
        ko_call_unlock_call_info_mutex();
        // Listed failures are finished here and never reach the switch.
        return;
    }
    switch (event) {
    case KO_CALL_EVENT_OFFER_NACK_RECEIVED:
        // A nack that arrives while the call is active leaves its result alone.
        if (ctx->call_state != kCallStateCallActive)
            set_call_result(ctx, kCallResultServerNack);
        break;
    case KO_CALL_EVENT_CALL_STATE_CHANGED: {
        /* The snapshot's first word is the state it was taken in. */
        pj_int32_t state;
        // A state change posted without data records nothing. With data, the caller must supply at
        // least the four bytes copied here; memcpy is used because nothing is known about the
        // pointer's alignment.
        if (data) {
            std::memcpy(&state, data, sizeof(state));
            if (state == kCallStateCallActive)
                set_call_result(ctx, kCallResultConnected);
        }
        break;
    }
    case KO_CALL_EVENT_RTCP_BYE_RECEIVED:
        set_term_reason_if_active(ctx, KO_CALL_TERM_PEER_END);
        break;
    case KO_CALL_EVENT_VIDEO_ENCODE_FATAL:
        set_term_reason_if_active(ctx, KO_CALL_TERM_VIDEO_ENCODE_FATAL);
        break;
    case KO_CALL_EVENT_VIDEO_DECODE_FATAL:
        set_term_reason_if_active(ctx, KO_CALL_TERM_VIDEO_DECODE_FATAL);
        break;
    // Receive and send timeouts share one reason, so the term reason alone does not tell which
    // direction went quiet.
    case KO_CALL_EVENT_RX_TIMEOUT:
    case KO_CALL_EVENT_TX_TIMEOUT:
        set_term_reason_if_active(ctx, KO_CALL_TERM_PACKET_TIMEOUT);
        break;
    default:
        break;
    }
}

} // namespace

PJ_DEF(void) ko_call_register_event_callback(ko_call_event_cb_t *cb, void *user_data)
{
    // A null cb unregisters. A poster that copied the earlier pair may still call it after this
    // returns, so the old user data must outlive such a call.
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    g_slot.cb = cb;
    g_slot.user_data = user_data;
}

PJ_DEF(const char *) ko_call_event_name(int event)
{
    // Checked here because the value comes straight from the caller and indexes the table.
    if (event < 0 || event >= KO_CALL_EVENT_COUNT)
        return "UNKNOWN EVENT";
    return kEventTexts[event];
}

// Posts with null data. For a state change this means the callback runs but keep_books can't see
// the state and does not record a connected call.
PJ_DEF(int) post_app_event(ko_call_ctx_t *ctx, int event)
{
    return post_app_event_with_data(ctx, event, nullptr);
}

// Does the bookkeeping, copies the registered pair and calls the application on the posting
// thread, returning what the callback returns. The callback therefore runs under whatever locks
// the caller holds.
PJ_DEF(int) post_app_event_with_data(ko_call_ctx_t *ctx, int event, void *data)
{
    /* State changes are posted from media and transport threads too; the
     * runtime must know the thread before anything takes a lock. */
    if (event == KO_CALL_EVENT_CALL_STATE_CHANGED)
        (void)register_external_thread();

    // Without a context the event is still delivered; only the bookkeeping is skipped.
    if (ctx)
        keep_books(ctx, event, data);

    EventSlot slot;
    {
        // The lock ends with this block, before the callback runs. A callback that registers
        // another one would otherwise deadlock, since std::mutex can't be taken twice by one
        // thread.
        std::lock_guard<std::mutex> lock(g_slot_mutex);
        slot = g_slot;
    }
    // The context was already updated by now. The 0 returned here can't be told apart from a
    // callback that itself returns 0.
    if (!slot.cb) {
        if (1 <= pj_log_get_level())
            pj_log_1(kSender, "Error: event type: %d, no event callback", event);
        return 0;
    }
    return slot.cb(event, slot.user_data, data);
}
