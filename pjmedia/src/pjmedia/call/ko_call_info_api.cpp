/* The application's reads of the call. */
#include <pjmedia/call/ko_call_info_api.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/stream/stream.h>

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/log.h>

#include <cstring>

namespace {

// Answers the application's questions about the current call: an info snapshot, the call id,
// durations in milliseconds and the elapsed time of one remote audio stream. Apart from
// aud_stream_time, the public reads pass ko_call_entry first and then read the context under the
// call-info mutex; the snapshot takes the stream lock as well. The duration reads return times and
// failures through one signed result, so failures come back as negated statuses.
const char *const kSender = "ko_call";

/* Entry of the duration reads: the context, or the negated status. */
pj_int32_t duration_entry(ko_call_ctx_t **out)
{
    *out = NULL;
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return -st;
    *out = ko_call_get_ctx();
    // The cast precedes the minus so that the negation works on a signed 32-bit value.
    return *out ? 0 : -(pj_int32_t)KO_CALL_ENOTINIT;
}

pj_int32_t ms_between(pj_uint64_t from, pj_uint64_t to)
{
    // Signed 32 bits hold spans up to 2,147,483,647 ms, about 24.8 days, and stay apart from the
    // negated statuses within that range.
    return (pj_int32_t)ko_call_stamp_diff_ms(from, to);
}

} // namespace

PJ_DEF(pj_status_t) ko_call_fill_call_info(ko_call_info_t *info, pj_bool_t require_call)
{
    if (!info)
        return PJ_EINVAL;
    if (!ko_call_is_initialised())
        return KO_CALL_ENOTINIT;
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    // Both locks cover the whole fill, so stream and call fields in the snapshot belong to the
    // same moment.
    ko_call_lock_set(KO_CALL_LOCK_STREAM | KO_CALL_LOCK_CALL_INFO);
    st = ko_call_info_fill(ko_call_get_ctx(), info, require_call);
    ko_call_unlock_set(KO_CALL_LOCK_STREAM | KO_CALL_LOCK_CALL_INFO);
    return st;
}

PJ_DEF(pj_status_t) ko_call_get_call_info(ko_call_info_t *info)
{
    return ko_call_fill_call_info(info, PJ_TRUE);
}

PJ_DEF(pj_status_t) ko_call_get_call_id(char *buf, pj_size_t size)
{
    if (!buf)
        return PJ_EINVAL;
    // Written before the checks that can fail, so a caller that gets an error still holds a
    // terminated string; with size 0 there is no byte to write.
    if (size > 0)
        buf[0] = '\0';
    pj_status_t st = ko_call_entry(KO_CALL_ENTRY_NO_INIT);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx)
        return KO_CALL_ENOTINIT;
    ko_call_lock_call_info_mutex();
    if (ctx->call_state == kCallStateNone) {
        ko_call_unlock_call_info_mutex();
        return KO_CALL_ENOTACTIVE;
    }
    const pj_size_t len = strnlen(ctx->call_id, KO_CALL_ID_SIZE);
    // The comparison reserves room for the terminator: a 32-character id needs size 33, and size
    // 32 gives PJ_ETOOSMALL with buf still empty. Size 0 ends here too.
    if (len >= size) {
        ko_call_unlock_call_info_mutex();
        return PJ_ETOOSMALL;
    }
    std::memcpy(buf, ctx->call_id, len);
    buf[len] = '\0';
    ko_call_unlock_call_info_mutex();
    return PJ_SUCCESS;
}

PJ_DEF(pj_int32_t) ko_call_get_active_duration(void)
{
    ko_call_ctx_t *ctx = NULL;
    pj_int32_t st = duration_entry(&ctx);
    if (st != 0)
        return st;
    ko_call_lock_call_info_mutex();
    const pj_int32_t ms = ctx->call_state == kCallStateCallActive
                              ? get_call_active_duration_ms(ctx, ko_call_clock_stamp())
                              : -(pj_int32_t)KO_CALL_ENOTACTIVE;
    ko_call_unlock_call_info_mutex();
    return ms;
}

PJ_DEF(pj_int32_t) get_call_active_time_for_stats(void)
{
    ko_call_ctx_t *ctx = NULL;
    pj_int32_t st = duration_entry(&ctx);
    if (st != 0)
        return st;
    ko_call_lock_call_info_mutex();
    pj_int32_t ms = -(pj_int32_t)KO_CALL_ENOTACTIVE;
    // An active call whose statistics stamp is still zero reports 0 rather than an error.
    if (ctx->call_state == kCallStateCallActive)
        ms = ctx->stats_active_stamp ? ms_between(ctx->stats_active_stamp, ko_call_clock_stamp())
                                     : 0;
    ko_call_unlock_call_info_mutex();
    return ms;
}

PJ_DEF(pj_int32_t) get_call_setup_duration(void)
{
    ko_call_ctx_t *ctx = NULL;
    pj_int32_t st = duration_entry(&ctx);
    if (st != 0)
        return st;
    ko_call_lock_call_info_mutex();
    pj_int32_t ms = -(pj_int32_t)KO_CALL_ENOTACTIVE;
    // Adds two spans and leaves out the wait between them. For a caller with start at 0 ms, offer
    // sent at 200, accept at 9000 and active at 9300, the result is 200 + 300 = 500 ms, without
    // the ringing time.
    if (ctx->call_state == kCallStateCallActive) {
        if (ctx->is_caller)
            ms = ms_between(ctx->call_start_stamp, ctx->offer_sent_stamp) +
                 ms_between(ctx->first_accept_stamp, ctx->active_stamp);
        else
            ms = ms_between(ctx->call_start_stamp, ctx->offer_handled_stamp) +
                 ms_between(ctx->accept_by_user_stamp, ctx->active_stamp);
    }
    ko_call_unlock_call_info_mutex();
    return ms;
}

PJ_DEF(pj_uint32_t) aud_stream_time(const char *jid_text)
{
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!jid_text || !ctx || ctx->call_ending)
        return 0;
    /* The slots change under the stream mutex; a clock thread holds no
     * engine mutex, so taking it here keeps the lock order. */
    ko_mutex_t *stream_mutex = ko_call_stream_mutex();
    if (!stream_mutex || ko_mutex_lock(stream_mutex) != PJ_SUCCESS)
        return 0;
    pj_uint32_t ms = 0;
    bool found = false;
    const ko_call_group_t *g = ctx->group;
    const unsigned slots = g ? g->allocated_slots : 0;
    for (unsigned i = 0; i < slots && i < KO_CALL_GROUP_MAX_PARTICIPANTS && !found; ++i) {
        const ko_call_participant_t *p = g->participants[i];
        if (!p || !participant_slot_in_use(p) || !p->audio.stream ||
            std::strncmp(p->info.device_raw_jid, jid_text, KO_CALL_INFO_JID_TEXT) != 0)
            continue;
        /* The call clock's counts per second: the stamp of one second. */
        const pj_uint64_t freq = ko_call_stamp_add_ms(0, 1000);
        ms = pjmedia_stream_get_elapsed_ms(p->audio.stream, ko_call_clock_stamp(), freq);
        found = true;
    }
    (void)ko_mutex_unlock(stream_mutex);
    // Logged after the unlock, so formatting the message does not prolong the hold on the stream
    // mutex.
    if (!found && 3 <= pj_log_get_level())
        pj_log_3(kSender, "aud_stream_time failed, no active remote stream for %s", jid_text);
    return ms;
}
