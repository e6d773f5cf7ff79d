/* The missed-call event. */
#include <pjmedia/signaling/ko_call_missed_event.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/signaling/ko_call_jid.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <cstring>

namespace {

const char *const kSender = "ko_call_signaling";

/* The application reads the participants at a fixed size. */
static_assert(sizeof(void *) != 8 || sizeof(ko_missed_call_participants_t) == 652,
              "missed-call participants are 652 bytes");

/* The participants' JIDs are cloned into pool. */
pj_status_t fill_missed_call_event(pj_pool_t *pool, const ko_call_offer_t *offer,
                                   missed_call_event *out)
{
    if (!pool || !offer || !out)
        return PJ_EINVAL;
    // Cleared first because some fields may be skipped below: without a peer_user_jid in the
    // offer, caller_jid_text is left as the zeros written here.
    pj_bzero(out, sizeof(*out));
    ko_call_copy_field(out->call_id, offer->hdr.call_id, sizeof(offer->hdr.call_id));
    const ko_call_jid *caller = offer->hdr.peer_user_jid;
    if (caller)
        (void)COPY_KO_STR_TO_CSTR(out->caller_jid_text, &caller->text);
    // Only the pointer is taken, so the event shares the offer's JID and the offer's JID must
    // outlive it. The participants differ: their JIDs are cloned.
    out->caller_jid = offer->hdr.peer_user_jid;
    out->peer_platform = offer->peer_platform;
    ko_call_copy_field(out->peer_app_version, offer->peer_app_version, sizeof(offer->peer_app_version));
    out->upload_field_stats = offer->fs_upload.upload_field_stats;
    // Reduced to a flag: an offer with 2 videos gives 1, one with none gives 0.
    out->has_video = ko_call_offer_video_count(offer) > 0 ? 1 : 0;
    out->wakeup_source = offer->wakeup_source;
    out->offer_elapsed_ms = offer->offer_elapsed_ms;
    pj_status_t st = fill_missed_call_participants(pool, &out->participants, &offer->group_info);
    if (st != PJ_SUCCESS)
        return st;
    ko_call_copy_field(out->test_bucket, offer->voip_params.abtest_bucket,
               sizeof(offer->voip_params.abtest_bucket));
    return PJ_SUCCESS;
}

} // namespace

// Builds the event in a short-lived pool of its own, posts it and releases the pool. The event and
// its cloned JIDs live in that pool, so nothing here may use ev after the release. Failures are
// logged and end the call without an event, as the caller gets no status.
PJ_DEF(void) send_call_missed_event(ko_call_ctx_t *ctx, const ko_call_offer_t *offer)
{
    PJ_LOG(4, (kSender, "send_call_missed_event begin"));
    if (!offer) {
        PJ_LOG(4, (kSender, "Cannot send missed call event with empty offer"));
        return;
    }
    pj_pool_t *pool = nullptr;
    if (ko_call_create_mem_pool(&pool, "call_missed_event", 128, 128) != PJ_SUCCESS || !pool) {
        PJ_LOG(4, (kSender, "send_call_missed_event failed to create pool"));
        return;
    }
    missed_call_event *ev = PJ_POOL_ZALLOC_T(pool, missed_call_event);
    // A failed allocation becomes PJ_ENOMEM and leaves through the same exit as a failed fill, so
    // the pool is released in both cases.
    pj_status_t st = ev ? fill_missed_call_event(pool, offer, ev) : PJ_ENOMEM;
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "send_call_missed_event failed to convert group info %d", st));
        pj_pool_release(pool);
        return;
    }
    post_app_event_with_data(ctx, KO_CALL_EVENT_CALL_MISSED_BY_USER, ev);
    pj_pool_release(pool);
}
