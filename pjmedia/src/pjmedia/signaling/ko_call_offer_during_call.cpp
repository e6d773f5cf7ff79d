/* Offers that arrive while another call exists. They re-enter the incoming
 * dispatch and the public accept, so they sit apart from the offer
 * handling itself. */
#include <pjmedia/signaling/ko_call_offer_handle.h>

#include <pjmedia/call/ko_call_api.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/signaling/ko_call_dispatch.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_setup_send.h>
#include <pjmedia/signaling/ko_call_waiting_signal.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

#define DURING_LOG(level, ...)                                                            \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_signaling";

/* End-call reason of a call left for a crossing one. */
const int kEndForCrossingCall = 3;

/* A call id text of a record or the context, terminated. */
void call_id_text(const char *src, char out[KO_CALL_ID_SIZE + 1])
{
    std::memset(out, 0, KO_CALL_ID_SIZE + 1);
    std::memcpy(out, src, strnlen(src, KO_CALL_ID_SIZE));
}

/* Both devices called each other: the side whose own call id sorts higher
 * drops its call and answers the crossing one. */
pj_status_t switch_to_crossing_call(ko_call_ctx_t *ctx, const ko_call_offer_t *offer)
{
    char old_id[KO_CALL_ID_SIZE + 1];
    char new_id[KO_CALL_ID_SIZE + 1];
    call_id_text(ctx->call_id, old_id);
    call_id_text(offer->hdr.call_id, new_id);
    ko_call_waiting_holder_t *holder = ko_call_waiting_holder();
    PJ_STRCPY_S(holder->accepted_call_id, sizeof(holder->accepted_call_id), new_id);

    DURING_LOG(3, "peer id %.*s, new call_id: %.*s, old call id: %.*s, end current call and "
                  "switch to the new call",
               ko_call_jid_log_len(offer->hdr.peer_user_jid),
               ko_call_jid_log_ptr(offer->hdr.peer_user_jid), (int)std::strlen(new_id), new_id,
               (int)std::strlen(old_id), old_id);
    (void)end_call_no_msg(ctx, kEndForCrossingCall);
    ctx->call_ending = 0;

    pj_status_t st = handle_incoming_callee_msg(
        ctx, const_cast<ko_call_msg *>(reinterpret_cast<const ko_call_msg *>(offer)),
        sizeof(ko_call_offer_t));
    pj_status_t accept_st = PJ_SUCCESS;
    if (st == PJ_SUCCESS) {
        accept_st = ko_call_accept();
        (void)post_app_event_with_data(ctx, KO_CALL_EVENT_AUTO_CONNECTED, old_id);
    }
    holder->accepted_call_id[0] = '\0';
    return st != PJ_SUCCESS ? st : accept_st;
}

} // namespace

PJ_DEF(pj_status_t) handle_offer_during_call(ko_call_ctx_t *ctx, const ko_call_offer_t *offer)
{
    if (!ctx || !offer)
        return PJ_EINVAL;

    const ko_call_participant_t *peer = find_participant_by_jid(ctx, offer->hdr.peer_user_jid);
    const bool found = peer && !ctx->is_group_call;
    const bool offer_video = ko_call_offer_video_count(offer) > 0;
    const bool same_media = (ctx->video_enabled != 0) == offer_video;
    const bool plain = !offer_has_group_info(offer);
    const int id_order = std::strncmp(offer->hdr.call_id, ctx->call_id, KO_CALL_ID_SIZE);

    if (found && same_media && plain && !offer->resume &&
        (ctx->call_state == kCallStateCalling || ctx->call_state == kCallStatePreacceptReceived) &&
        id_order < 0)
        return switch_to_crossing_call(ctx, offer);

    if (found && same_media && plain && offer->resume && id_order == 0 &&
        ctx->call_state == kCallStateCallActive && peer->info.is_interrupted)
        return resume_held_call_on_offer(ctx, offer);

    if (should_become_pending_call(ctx, offer))
        return handle_pending_call_signaling_message(
            ctx, const_cast<ko_call_msg *>(reinterpret_cast<const ko_call_msg *>(offer)),
            sizeof(ko_call_offer_t));

    char call_id[KO_CALL_ID_SIZE + 1];
    call_id_text(offer->hdr.call_id, call_id);
    char peer_jid[KO_CALL_MSG_JID_SIZE + 1] = {};
    std::memcpy(peer_jid, offer->hdr.peer_jid, strnlen(offer->hdr.peer_jid, KO_CALL_MSG_JID_SIZE));
    pj_status_t st = make_and_send_reject(ctx, "busy", peer_jid, offer->hdr.call_creator_device_jid,
                                          call_id, plain ? 0 : 1, offer);
    if (st == PJ_SUCCESS)
        (void)post_app_event_with_data(ctx, KO_CALL_EVENT_PENDING_CALL_AUTO_REJECTED, call_id);
    return KO_CALL_EALREADYSTARTED;
}

PJ_DEF(pj_status_t) resume_held_call_on_offer(ko_call_ctx_t *ctx, const ko_call_offer_t *offer)
{
    if (!ctx || !offer)
        return PJ_EINVAL;
    /* Saving, restoring and ending held calls belong to call waiting, which
     * has no held call to give back yet: the current call stays as it is. */
    char call_id[KO_CALL_ID_SIZE + 1];
    call_id_text(offer->hdr.call_id, call_id);
    DURING_LOG(2, "resume_held_call_on_offer: no held call to resume, call_id: %s", call_id);
    return PJ_ENOTSUP;
}
