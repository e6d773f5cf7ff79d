/* Call waiting: the process-wide pending call and saved-call slot. */
#include <pjmedia/call/ko_call_waiting.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_field_stats_post.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/call/ko_call_media_hooks.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/stream/stream.h>

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstdlib>
#include <cstring>

// Keeps one incoming call waiting behind an active one, and carries the state needed to park a
// held call and continue it later. should_become_pending_call is the gate;
// handle_pending_call_offer then builds the record in its own pool, buffers a clone of the offer,
// starts the tone and posts an event. clear_pending_call drops that pool and stops the tone. For
// held calls, the save functions copy ids, durations and media state out of a context and the
// restore functions feed them back. Both slots live in g_holder, which is not locked here, so
// callers must serialise access to it.
#define CW_LOG(level, ...)                                                                \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_waiting";

/* Durations travel in 28 bits, as the application expects them. */
constexpr pj_uint32_t kDurationMask = 0x0fffffff;

// Static storage starts zeroed, so both call slots begin as null, which the functions below read
// as empty.
ko_call_waiting_holder_t g_holder;

pj_size_t field_len(const char *s, pj_size_t size)
{
    // Bounded, because a message field that fills its whole array may have no terminator.
    return strnlen(s, size);
}

/* Copies a record field into a fixed text, terminated and never cut
 * past dst. */
template <size_t N> void copy_text(char (&dst)[N], const char *src, pj_size_t src_size)
{
    // Takes the smaller of the source size and N - 1, leaving room for the terminator. With an
    // 8-byte dst and an 8-byte source field, at most 7 characters are copied.
    const pj_size_t n = field_len(src, src_size < N - 1 ? src_size : N - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool same_id(const char *a, const char *b)
{
    return std::strncmp(a, b, KO_CALL_ID_SIZE) == 0;
}

// The result of posting is dropped and PJ_SUCCESS returned, so a lost event does not fail the
// offer that caused it. A null call_id leaves the id in the event empty.
pj_status_t post_waiting_event(ko_call_ctx_t *ctx, int state, const char *call_id)
{
    ko_call_waiting_event_t ev;
    pj_bzero(&ev, sizeof(ev));
    ev.state = state;
    if (call_id)
        copy_text(ev.call_id, call_id, KO_CALL_ID_SIZE);
    (void)post_app_event_with_data(ctx, KO_CALL_EVENT_CALL_WAITING_STATE_CHANGED, &ev);
    return PJ_SUCCESS;
}

/* The user JID of self, in pool. */
const ko_call_jid *self_user_jid(pj_pool_t *pool, const ko_call_ctx_t *ctx)
{
    if (!ctx->self_jid)
        return NULL;
    if (ko_call_jid_as_user(ctx->self_jid))
        return ctx->self_jid;
    ko_call_jid *user = NULL;
    if (ko_call_jid_user_from_device(pool, &user, ctx->self_jid) != PJ_SUCCESS)
        return NULL;
    return user;
}

/* The waiting call's other members, the sender first. */
pj_status_t take_members(pj_pool_t *pool, ko_call_ctx_t *ctx, ko_pending_call_t *pc,
                         const ko_call_offer_t *offer)
{
    // An offer without group participants is a one-to-one call, and its sender is the single
    // member.
    const unsigned n = ko_call_group_info_participant_count(&offer->group_info);
    if (n == 0) {
        pc->member_count = 1;
        copy_text(pc->member_jid_texts[0], offer->hdr.peer_jid, KO_CALL_MSG_JID_SIZE);
        return PJ_SUCCESS;
    }
    // If this is NULL, nobody is filtered out below and our own user can appear among the members.
    const ko_call_jid *self = self_user_jid(pool, ctx);
    char sender[KO_CALL_JID_TEXT_SIZE] = {};
    if (offer->hdr.peer_user_jid)
        (void)COPY_KO_STR_TO_CSTR(sender, ko_call_jid_get_str(offer->hdr.peer_user_jid));
    pc->member_count = 0;
    for (unsigned i = 0; i < n && pc->member_count < KO_CALL_WAITING_MAX_PEERS; ++i) {
        const ko_call_jid *user = offer->group_info.participants[i].user_jid;
        if (!user || (self && ko_call_jid_equals(user, self)))
            continue;
        // The slot is claimed only by the increment at the end of the loop body, so a text that
        // fails to copy is overwritten by the next participant and leaves no gap.
        char *dst = pc->member_jid_texts[pc->member_count];
        if (COPY_KO_STR_TO_CSTR(pc->member_jid_texts[pc->member_count],
                                ko_call_jid_get_str(user)) != PJ_SUCCESS)
            continue;
        // Swaps the sender into slot 0 when it turns up later. Participants A, B, S with sender S
        // are stored as A, B, then S in slot 2, and the swap gives S, B, A. An empty sender text
        // disables this.
        if (sender[0] && pc->member_count > 0 && std::strcmp(dst, sender) == 0) {
            char tmp[KO_CALL_JID_TEXT_SIZE];
            std::memcpy(tmp, pc->member_jid_texts[0], sizeof(tmp));
            std::memcpy(pc->member_jid_texts[0], dst, sizeof(tmp));
            std::memcpy(dst, tmp, sizeof(tmp));
        }
        ++pc->member_count;
    }
    if (field_len(offer->group_jid, KO_CALL_MSG_JID_SIZE) > 0) {
        // The field may be unterminated, so it goes through a zeroed buffer one byte longer before
        // parsing. A group JID that does not parse fails the whole offer, and the caller then
        // releases the half-built record.
        char text[KO_CALL_MSG_JID_SIZE + 1] = {};
        std::memcpy(text, offer->group_jid, field_len(offer->group_jid, KO_CALL_MSG_JID_SIZE));
        ko_call_jid *group = NULL;
        pj_status_t st = ko_call_jid_parse_group(pool, &group, text);
        if (st != PJ_SUCCESS)
            return st;
        pc->group_jid = group;
    }
    return PJ_SUCCESS;
}

/* Whether the application says another device of ours answers. */
pj_status_t check_other_device(ko_call_ctx_t *ctx, ko_pending_call_t *pc)
{
    voip_app_settings_t settings;
    pj_status_t st = ko_call_fetch_app_settings(pc->call_id, &settings);
    if (st == PJ_ENOTFOUND)
        return st;
    if (st != PJ_SUCCESS) {
        CW_LOG(1, "handle_pending_call_offer: get_application_settings_func failed with "
                  "status=%d",
               st);
        return st;
    }
    if (settings.self_jid[0] &&
        std::strncmp(settings.self_jid, ctx->self_device_jid_text, KO_CALL_JID_TEXT_SIZE) != 0)
        pc->no_preaccept = 1;
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(void) call_waiting_init(void)
{
    // The pending record and its messages are allocated from pending_pool, so releasing the pool
    // frees them together. The holder must be zeroed afterwards, or its pointers would refer to
    // freed memory.
    if (g_holder.pending_pool)
        pj_pool_release(g_holder.pending_pool);
    if (g_holder.retired_pool)
        pj_pool_release(g_holder.retired_pool);
    pj_bzero(&g_holder, sizeof(g_holder));
}

PJ_DEF(ko_call_waiting_holder_t *) ko_call_waiting_holder(void)
{
    return &g_holder;
}

/* ---------------------------------------------------------- pending call */

PJ_DEF(pj_bool_t) should_become_pending_call(ko_call_ctx_t *ctx, const ko_call_offer_t *offer)
{
    if (!ctx || !offer)
        return PJ_FALSE;
    if (!ctx->voip_params.enable_pending_call || ctx->call_state != kCallStateCallActive)
        return PJ_FALSE;
    // In a one-to-one call, a video upgrade request still open on either side keeps a second call
    // from waiting.
    if (!ctx->is_group_call) {
        const ko_call_participant_t *self = get_self_participant(ctx);
        const ko_call_participant_t *peer = find_peer_participant(ctx);
        if ((self && self->info.video_state == kVideoStateUpgradeRequest) ||
            (peer && peer->info.video_state == kVideoStateUpgradeRequest))
            return PJ_FALSE;
    }
    // There is one pending slot. A further offer with the same call id is accepted and joins the
    // existing record, while a different id is refused.
    if (g_holder.pending_call && !same_id(g_holder.pending_call->call_id, offer->hdr.call_id))
        return PJ_FALSE;
    return g_holder.held_call ? PJ_FALSE : PJ_TRUE;
}

// Appends a clone of msg to the pending call. len is both the size of the source and of the
// allocated copy, so it must cover the complete message structure. The clone lives in the holder's
// pool and goes away with it.
PJ_DEF(pj_status_t) buffer_pending_call_message(ko_call_waiting_holder_t *holder,
                                                const ko_call_msg *msg, pj_size_t len)
{
    if (!holder || !holder->pending_call || !holder->pending_pool || !msg)
        return PJ_EINVAL;
    ko_pending_call_t *pc = holder->pending_call;
    // The cap bounds pool growth, since pool memory is not given back message by message. At the
    // cap the new message is refused and the earlier ones stay.
    if (pc->message_count >= KO_PENDING_CALL_MAX_MESSAGES) {
        CW_LOG(2, "Pending call %s keeps %d messages already, %s refused", pc->call_id,
               (int)pc->message_count, message_kind_name(msg->hdr.kind));
        return PJ_ETOOMANY;
    }
    ko_pending_call_msg_t *item = PJ_POOL_ZALLOC_T(holder->pending_pool, ko_pending_call_msg_t);
    void *copy = item ? pj_pool_alloc(holder->pending_pool, len) : NULL;
    if (!copy) {
        CW_LOG(1, "buffer_pending_call_message: no memory for %u bytes", (unsigned)len);
        return PJ_ENOMEM;
    }
    pj_status_t st = clone_incoming_message(holder->pending_pool, copy, len, msg, len);
    if (st != PJ_SUCCESS)
        return st;
    item->msg = static_cast<ko_call_msg *>(copy);
    item->len = len;
    // Linked only after the clone succeeded, so readers of the list never meet an item without a
    // message. The count is raised in the same place to stay equal to the list length.
    pj_list_push_back(&pc->messages, item);
    ++pc->message_count;
    return PJ_SUCCESS;
}

// Creates the pending record on the first offer and reuses it on later ones. It does not compare
// call ids, so should_become_pending_call must have accepted the offer first; otherwise another
// call's offer would be added to this record.
PJ_DEF(pj_status_t) handle_pending_call_offer(ko_call_ctx_t *ctx, const ko_call_offer_t *offer)
{
    if (!ctx || !offer)
        return PJ_EINVAL;
    if (!g_holder.pending_pool) {
        pj_status_t st = ko_call_create_mem_pool(&g_holder.pending_pool, "pending_call",
                                                 KO_PENDING_CALL_POOL_INITIAL,
                                                 KO_PENDING_CALL_POOL_INCREMENT);
        if (st != PJ_SUCCESS)
            return st;
    }
    pj_pool_t *pool = g_holder.pending_pool;
    ko_pending_call_t *pc = g_holder.pending_call;
    if (!pc) {
        pc = PJ_POOL_ZALLOC_T(pool, ko_pending_call_t);
        if (!pc) {
            release_pending_call();
            return PJ_ENOMEM;
        }
        // Zeroed memory is not a valid empty pj_list: the head has to point to itself before the
        // first push_back or walk.
        pj_list_init(&pc->messages);
        copy_text(pc->call_id, offer->hdr.call_id, KO_CALL_MSG_CALL_ID_SIZE);
        // Starting from an error makes an offer without a creator device JID fail the same check
        // as one whose JID cannot be cloned.
        pj_status_t st = PJ_EINVAL;
        if (offer->hdr.call_creator_device_jid)
            st = ko_call_jid_clone_any(pool, &pc->call_creator_device_jid,
                                       offer->hdr.call_creator_device_jid);
        if (st != PJ_SUCCESS) {
            CW_LOG(1, "handle_pending_call_offer failed to create call_creator_device_jid for "
                      "pending call");
            release_pending_call();
            return st;
        }
        copy_text(pc->caller_jid_text, offer->hdr.peer_jid, KO_CALL_MSG_JID_SIZE);
        pc->has_video = ko_call_offer_video_count(offer) > 0 ? 1 : 0;
        st = take_members(pool, ctx, pc, offer);
        if (st != PJ_SUCCESS) {
            release_pending_call();
            return st;
        }
        // Published last, once every field is filled. The failures above release the pool, which
        // also frees pc, so no partial record becomes visible through the holder.
        g_holder.pending_call = pc;
    }

    // Counts offers rather than distinct calls: a repeated offer for the same call id raises it
    // again.
    ++ctx->waiting_calls_received;
    if (ko_call_is_non_md_mode()) {
        pj_status_t st = check_other_device(ctx, pc);
        if (st != PJ_SUCCESS)
            return st;
    }
    // The size is that of the full offer, not of the common header, because
    // pending_call_get_buffered_offer casts the stored copy back to an offer.
    pj_status_t st = buffer_pending_call_message(
        &g_holder, reinterpret_cast<const ko_call_msg *>(offer), sizeof(ko_call_offer_t));
    if (st != PJ_SUCCESS)
        return st;
    if (ctx->tone_manager)
        (void)ko_call_media_start_tone(ctx->tone_manager, KO_CALL_TONE_INCOMING_PENDING_CALL);
    return post_waiting_event(ctx, KO_CALL_WAITING_EVENT_WAITING, pc->call_id);
}

// Frees the record by dropping its pool, after which pointers from find_pending_call or
// pending_call_get_buffered_offer are no longer valid. Calling it with nothing pending is
// harmless.
PJ_DEF(void) release_pending_call(void)
{
    if (g_holder.pending_pool) {
        // While replaying is set, the pool is parked in retired_pool so that messages being walked
        // stay readable; call_waiting_init releases a parked pool. There is room for one, so when
        // it is taken the current pool is released at once.
        if (g_holder.replaying && !g_holder.retired_pool)
            g_holder.retired_pool = g_holder.pending_pool;
        else
            pj_pool_release(g_holder.pending_pool);
    }
    g_holder.pending_pool = NULL;
    g_holder.pending_call = NULL;
}

PJ_DEF(void) clear_pending_call(ko_call_ctx_t *ctx)
{
    // Done before the context check, so the slot is emptied even when ctx is null; only the tone
    // needs a context.
    release_pending_call();
    if (!ctx)
        return;
    // The tone manager is read and used under the stream mutex. When there is no such mutex, the
    // tone is stopped without locking.
    ko_mutex_t *stream = ko_call_stream_mutex();
    if (stream)
        (void)ko_mutex_lock(stream);
    if (ctx->tone_manager)
        (void)ko_call_media_stop_tone(ctx->tone_manager, KO_CALL_TONE_INCOMING_PENDING_CALL);
    if (stream)
        (void)ko_mutex_unlock(stream);
}

PJ_DEF(pj_bool_t) is_pending_call_id(const char *call_id)
{
    return find_pending_call(call_id, NULL);
}

PJ_DEF(pj_bool_t) find_pending_call(const char *call_id, ko_pending_call_t **out)
{
    // Cleared first so that a false result leaves the caller with NULL rather than a stale
    // pointer. On success the record still belongs to the holder's pool.
    if (out)
        *out = NULL;
    if (!call_id || !g_holder.pending_call || !same_id(g_holder.pending_call->call_id, call_id))
        return PJ_FALSE;
    if (out)
        *out = g_holder.pending_call;
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) pending_call_has_video(void)
{
    return g_holder.pending_call && g_holder.pending_call->has_video ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(const ko_call_offer_t *) pending_call_get_buffered_offer(void)
{
    const ko_pending_call_t *pc = g_holder.pending_call;
    if (!pc)
        return NULL;
    // The list is circular, with the head inside the record marking the end. Messages are appended
    // at the tail, so this finds the oldest offer even if the same call sent several.
    for (const ko_pending_call_msg_t *it = pc->messages.next; it != &pc->messages; it = it->next)
        if (it->msg->hdr.kind == kMessageTypeOffer)
            return reinterpret_cast<const ko_call_offer_t *>(it->msg);
    return NULL;
}

// Has three results: 1 for yes, 0 for no, and PJ_EBUG outside non-md mode. PJ_EBUG is nonzero, so
// callers must compare with 1 instead of testing for truth.
PJ_DEF(int) should_send_preaccept_for_pending_call(const char *call_id)
{
    if (!ko_call_is_non_md_mode())
        return PJ_EBUG;
    ko_pending_call_t *pc = NULL;
    return find_pending_call(call_id, &pc) && !pc->no_preaccept ? 1 : 0;
}

PJ_DEF(pj_bool_t) call_waiting_has_call(void)
{
    return g_holder.pending_call || g_holder.held_call ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(void) notify_all_calls_ended(ko_call_ctx_t *ctx)
{
    // A pending call still counts as a call, so nothing is announced until that slot is empty as
    // well as the context idle.
    if (!ctx || ctx->call_state != kCallStateNone || g_holder.pending_call)
        return;
    CW_LOG(4, "notify all calls ended");
    /* The record is a few kilobytes; keep it off the caller's stack. */
    ko_call_state_change_info_t *change =
        static_cast<ko_call_state_change_info_t *>(std::calloc(1, sizeof(*change)));
    if (!change)
        return;
    ko_call_lock_call_info_mutex();
    (void)ko_call_info_fill(ctx, &change->info, PJ_FALSE);
    ko_call_unlock_call_info_mutex();
    // Set after the fill so that it overrides whatever the fill stored. Current and previous state
    // are both none, so the event describes no transition.
    change->info.call_state = kCallStateNone;
    change->prev_call_state = kCallStateNone;
    (void)post_app_event_with_data(ctx, KO_CALL_EVENT_CALL_STATE_CHANGED, change);
    std::free(change);
}

// Needs an active, uninterrupted one-to-one audio call on the current side. With nothing pending
// that is enough; a pending call must also be audio only and have at most one member.
PJ_DEF(pj_bool_t) call_waiting_can_hold_and_resume(ko_call_ctx_t *ctx)
{
    if (!ctx || !ctx->voip_params.enable_hold_and_resume_call ||
        ctx->call_state != kCallStateCallActive || any_participant_interrupted(ctx))
        return PJ_FALSE;
    if (ctx->is_group_call || ctx->video_enabled)
        return PJ_FALSE;
    const ko_pending_call_t *pc = g_holder.pending_call;
    if (pc && (pc->member_count > 1 || pc->has_video))
        return PJ_FALSE;
    return PJ_TRUE;
}

PJ_DEF(pj_status_t) call_waiting_get_info(ko_call_ctx_t *ctx, ko_call_waiting_info_t *out)
{
    if (!ctx || !out)
        return PJ_EINVAL;
    pj_bzero(out, sizeof(*out));
    const ko_pending_call_t *pc = g_holder.pending_call;
    // A pending record carrying the context's own call id is not reported as waiting. The output
    // was zeroed, so type stays 0 in that case and when nothing is pending, while the hold flag
    // below is still filled in.
    if (pc && !same_id(pc->call_id, ctx->call_id)) {
        out->type = 1;
        copy_text(out->call_id, pc->call_id, KO_CALL_ID_SIZE);
        out->peer_count = pc->member_count;
        for (int i = 0; i < pc->member_count && i < KO_CALL_WAITING_MAX_PEERS; ++i)
            copy_text(out->peer_raw_jids[i], pc->member_jid_texts[i], KO_CALL_JID_TEXT_SIZE);
        out->video_enabled = pc->has_video;
        out->call_log_info.video_enabled = pc->has_video;
        out->is_caller = 0;
        out->call_log_info.result = pc->state;
        copy_text(out->call_log_info.initial_peer_raw_jid, pc->caller_jid_text,
                  KO_CALL_JID_TEXT_SIZE);
        out->is_ended_by_self = pc->state == KO_PENDING_CALL_REJECTED ? 1 : 0;
        if (pc->group_jid)
            (void)COPY_KO_STR_TO_CSTR(out->group_jid_text, ko_call_jid_get_str(pc->group_jid));
    }
    out->can_hold_and_resume_call = call_waiting_can_hold_and_resume(ctx) ? 1 : 0;
    return PJ_SUCCESS;
}

/* ------------------------------------------------- saved and resumed calls */

PJ_DEF(pj_int32_t) get_call_side(const ko_call_ctx_t *ctx)
{
    if (!ctx)
        return 1;
    if (ctx->call_side == 1 || ctx->call_side == 2)
        return ctx->call_side;
    return ctx->is_caller ? 1 : 2;
}

PJ_DEF(pj_int32_t) get_call_active_duration_ms(const ko_call_ctx_t *ctx, pj_uint64_t now)
{
    if (!ctx || ctx->call_state != kCallStateCallActive)
        return 0;
    // Adds the time since active_stamp to what earlier segments carried over: 5000 ms now plus
    // 60000 ms carried gives 65000. The mask wraps the sum at 268435456 ms, about 74.5 hours, and
    // keeps the result non-negative.
    pj_uint64_t ms = ko_call_stamp_diff_ms(ctx->active_stamp, now);
    ms += (pj_uint64_t)(pj_int64_t)ctx->segment_active_duration_ms;
    return (pj_int32_t)(ms & kDurationMask);
}

// Succeeds with everything zero when the call is not active or its result is not one of the three
// listed. The zero save_time then tells held_call_restore_durations to add no elapsed time.
PJ_DEF(pj_status_t) save_call_durations(ko_call_ctx_t *ctx, ko_held_call_durations_t *out)
{
    if (!ctx || !out)
        return PJ_EINVAL;
    pj_bzero(out, sizeof(*out));
    const bool counted = ctx->call_result == kCallResultConnected ||
                         ctx->call_result == kCallResultSetupError ||
                         ctx->call_result == kCallResultPeerSetupError;
    if (ctx->call_state != kCallStateCallActive || !counted)
        return PJ_SUCCESS;
    // One stamp serves both durations and save_time, so the time added on restore starts exactly
    // where the saved values end.
    const pj_uint64_t now = ko_call_clock_stamp();
    out->active_duration = get_call_active_duration_ms(ctx, now);
    pj_uint64_t video = ctx->video_time_ms;
    // video_time_ms holds finished stretches of video; a nonzero start stamp means one is still
    // running and its length so far is added.
    if (ctx->video_start_stamp)
        video += ko_call_stamp_diff_ms(ctx->video_start_stamp, now);
    out->video_duration = (pj_int32_t)(video & kDurationMask);
    out->save_time = now;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) save_call_fields_as_held(ko_call_ctx_t *ctx, ko_held_call_t *out)
{
    if (!ctx || !out)
        return PJ_EINVAL;
    pj_bzero(out, sizeof(*out));
    copy_text(out->call_id, ctx->call_id, KO_CALL_ID_SIZE);
    copy_text(out->call_random_id, ctx->call_random_id, KO_CALL_RANDOM_ID_SIZE);
    copy_text(out->peer_jid_text, ctx->peer_jid_text, KO_CALL_JID_TEXT_SIZE);
    // Assigned rather than cloned, unlike the creator JID of a pending call, so this record
    // allocates nothing of its own.
    out->peer_jid = ctx->peer_jid;
    copy_text(out->test_bucket, ctx->voip_params.abtest_bucket,
              sizeof(ctx->voip_params.abtest_bucket));
    out->has_video = ctx->video_enabled ? 1 : 0;
    out->call_side = get_call_side(ctx);
    out->segment_counter = ctx->field_stats_segment_count;
    ko_held_call_durations_t d;
    (void)save_call_durations(ctx, &d);
    out->active_duration = d.active_duration;
    out->video_duration = d.video_duration;
    out->save_time = d.save_time;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) save_self_media_state(ko_call_ctx_t *ctx, ko_saved_media_state_t *out)
{
    if (!ctx || !out)
        return PJ_EINVAL;
    pj_bzero(out, sizeof(*out));
    const ko_call_participant_t *self = get_self_participant(ctx);
    // Without a self participant, the mute and video fields keep their zero values and the rest is
    // still saved.
    if (self) {
        out->self_muted = self->info.is_muted;
        out->self_video_state = self->info.video_state;
    }
    /* No capture port in this build: there is no capture device to keep. */
    out->capture_device = -1;
    out->audio_route = ctx->audio_route;
    out->segment_start_stamp = ctx->segment_start_stamp;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) held_call_restore_durations(const ko_held_call_durations_t *d,
                                                ko_call_ctx_t *ctx)
{
    if (!d || !ctx)
        return PJ_EINVAL;
    ctx->video_time_ms = (pj_uint32_t)d->video_duration;
    // Time spent on hold counts as active: 60000 ms saved 30 seconds ago comes back as 90000.
    // Video time is restored as it was, without that addition.
    const pj_uint64_t since = d->save_time ? ko_call_stamp_diff_ms(d->save_time,
                                                                   ko_call_clock_stamp())
                                           : 0;
    ctx->segment_active_duration_ms =
        (pj_int32_t)(((pj_uint64_t)(pj_uint32_t)d->active_duration + since) & kDurationMask);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) restore_held_call(ko_held_call_t *rec, ko_call_ctx_t *ctx)
{
    if (!rec || !ctx)
        return PJ_EINVAL;
    // An empty id marks an unused record. It is rejected before the comparison, since two empty
    // ids would otherwise match.
    if (!rec->call_id[0] || !same_id(rec->call_id, ctx->call_id))
        return PJ_ENOTFOUND;
    copy_text(ctx->call_random_id, rec->call_random_id, sizeof(rec->call_random_id));
    ctx->call_side = rec->call_side;
    // The resumed call is a new segment, so a record saved at segment 2 continues as 3.
    ctx->field_stats_segment_count = rec->segment_counter + 1;
    ko_held_call_durations_t d;
    d.active_duration = rec->active_duration;
    d.video_duration = rec->video_duration;
    d.save_time = rec->save_time;
    (void)held_call_restore_durations(&d, ctx);
    // Wiping the record makes the restore one-time: a second attempt finds an empty id and returns
    // PJ_ENOTFOUND. This must stay after the last read of rec.
    pj_bzero(rec, sizeof(*rec));
    return PJ_SUCCESS;
}

// Only mutes, never unmutes: a saved unmuted state leaves the participant as it is. The mute flag
// is set even when there is no audio stream yet.
PJ_DEF(pj_status_t) apply_saved_media_state(const ko_saved_media_state_t *state,
                                            ko_call_ctx_t *ctx)
{
    if (!state || !ctx)
        return PJ_EINVAL;
    ko_call_participant_t *self = get_self_participant(ctx);
    if (state->self_muted && self) {
        self->info.is_muted = 1;
        if (self->audio.stream)
            (void)pjmedia_stream_mute(self->audio.stream);
    }
    /* The capture device and a stopped capture come back with the video
     * capture port, which this build does not have. */
    if (state->audio_route != ctx->audio_route) {
        // The route is requested from the application through an event; ctx->audio_route is not
        // changed here.
        pj_int32_t route = state->audio_route;
        (void)post_app_event_with_data(ctx, KO_CALL_EVENT_CHANGE_AUDIO_ROUTE, &route);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) post_call_segment_field_stats(ko_call_ctx_t *ctx, pj_int32_t call_t,
                                                  int reason, pj_bool_t with_reason)
{
    if (!ctx)
        return PJ_EINVAL;
    CW_LOG(4, "call segment of %s: call_t %d ms, reason %d%s", ctx->call_id, (int)call_t, reason,
           with_reason ? "" : " (no termination reason)");
    return ko_call_post_segment_field_stats(ctx, call_t, reason, with_reason);
}

/* ------------------------------------------------------ the saved-call slot */

PJ_DEF(pj_bool_t) has_held_call(void)
{
    return g_holder.held_call ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_bool_t) is_held_call_id(const char *call_id)
{
    return call_id && g_holder.held_call && same_id(g_holder.held_call->call_id, call_id)
               ? PJ_TRUE
               : PJ_FALSE;
}

// Keeps the held record level with the context's segment count, because restore_held_call numbers
// the next segment from it. A context for another call is ignored.
PJ_DEF(void) remember_held_call_segment(ko_call_ctx_t *ctx)
{
    if (ctx && g_holder.held_call && same_id(g_holder.held_call->call_id, ctx->call_id))
        g_holder.held_call->segment_counter = ctx->field_stats_segment_count;
}
