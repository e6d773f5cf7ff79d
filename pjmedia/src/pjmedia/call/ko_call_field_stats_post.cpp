/* Field statistics at call end and per segment: snapshots become segment
 * records in the participants' blocks and go to the application with
 * event 71; then the streams' statistics start over. */
#include <pjmedia/call/ko_call_field_stats_post.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_field_stats_build.h>
#include <pjmedia/call/ko_call_pip.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/vid_stream.h>
#include <pjmedia/audio/sound_port.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>

#include <memory>
#include <new>

// Turns call statistics into records for the application. prepare_call_fieldstats picks one of
// three routes: one record per participant for a group call, one short record for a held call, or
// merged self-and-peer records for a one-to-one call. The group and one-to-one routes take a fresh
// snapshot, work out a record with the help of record_d, the snapshot before it, and post the
// result. These records come from the call pool on first use, so the call context must exist by
// then. Stream statistics are reset only after the chosen route has succeeded.
#define POST_LOG(level, ...)                                                              \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

// POST_LOG passes this as the sender. The macro pastes its level into a pj_log_N name, so a call
// must give a literal digit, not a variable.
const char *const kSender = "ko_call";

/* A snapshot lives only for one submission; about 22 kB, so it is taken
 * on the heap rather than on a worker's stack. */
struct snapshot_deleter
{
    // unique_ptr calls this only for a non-null pointer. The texts are released first because
    // delete frees just the record itself.
    void operator()(ko_field_stats_t *r) const
    {
        ko_field_stat_free_strings(r);
        delete r;
    }
};
typedef std::unique_ptr<ko_field_stats_t, snapshot_deleter> snapshot_ptr;

// Returns an empty pointer when the heap has no room, which the callers turn into PJ_ENOMEM. The
// record is initialised here because the deleter releases its texts even when the snapshot was
// never filled.
snapshot_ptr new_snapshot()
{
    snapshot_ptr r(new (std::nothrow) ko_field_stats_t);
    if (r)
        (void)ko_field_stat_init(r.get());
    else
        POST_LOG(1, "field stats: no memory for a snapshot");
    return r;
}

// Answers an empty text for a missing participant, so log lines with %s need no check of their
// own.
const char *jid_text(const ko_call_participant_t *p)
{
    return p ? p->info.device_raw_jid : "";
}

/* The participant's four records, from the call pool on first use. */
pj_status_t ensure_records(ko_call_participant_t *p)
{
    ko_call_field_stats_segments_t *s = ko_call_participant_get_field_stats(p);
    if (!s)
        return PJ_EINVAL;
    // All four must be present: if an earlier call ran out of memory halfway, the loop below has
    // to finish the set.
    if (s->record_a && s->record_b && s->record_c && s->record_d)
        return PJ_SUCCESS;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    pj_pool_t *pool = ctx ? ctx->call_pool : nullptr;
    if (!pool)
        return PJ_EINVALIDOP;
    ko_field_stats_t **slots[4] = {&s->record_a, &s->record_b, &s->record_c, &s->record_d};
    // A filled slot keeps its record and the totals in it. If the third allocation fails, the
    // first two stay, and the next call allocates only the third and fourth.
    for (ko_field_stats_t **slot : slots) {
        if (*slot)
            continue;
        // pj_pool_alloc does not clear the memory, so the record is initialised before the slot
        // points to it.
        auto *rec = static_cast<ko_field_stats_t *>(pj_pool_alloc(pool, sizeof(ko_field_stats_t)));
        if (!rec) {
            POST_LOG(1, "field stats: no memory for the records of %s", jid_text(p));
            return PJ_ENOMEM;
        }
        (void)ko_field_stat_init(rec);
        *slot = rec;
    }
    return PJ_SUCCESS;
}

/* Hands rec to the application, then releases its texts: the event's
 * record is valid only during the callback. */
void post_record(ko_call_ctx_t *ctx, ko_field_stats_t *rec, pj_int32_t data_type,
                 pj_bool_t last)
{
    // The event lives on this stack frame, so the application must copy whatever it wants to keep
    // before its callback returns.
    ko_call_field_stats_event_t ev;
    ev.data_type = data_type;
    ev.is_last_report = last ? 1 : 0;
    ev.stats = rec;
    ev.field_stats_flags = ctx->field_stats_flags;
    ev.reserved = 0;
    (void)post_app_event_with_data(ctx, KO_CALL_EVENT_FIELD_STATS_READY, &ev);
    ko_field_stat_free_strings(rec);
}

/* A one-to-one report counts as a segment unless it is the only one. */
void count_report(ko_call_ctx_t *ctx, pj_bool_t last)
{
    // The count is -1 before the first report. A lone final report leaves it at -1, while an audio
    // report followed by a final video report moves it from -1 to 0 and then to 1.
    if (!(ctx->field_stats_segment_count == -1 && last))
        ctx->field_stats_segment_count += 1;
}

// Either condition is enough here. The check for other participants in
// submit_participant_field_stats is stricter and wants both.
bool is_connected(const ko_call_ctx_t *ctx)
{
    return ctx->call_result == kCallResultConnected || ctx->call_state == kCallStateCallActive;
}

/* Step 8: the statistics of the streams start over with the segment. */
void start_next_segment(ko_call_ctx_t *ctx)
{
    // One stamp is taken for the whole pass, so the audio streams all restart from the same
    // moment.
    const pj_uint64_t now = ko_call_clock_stamp();
    ko_call_group_t *g = ctx->group;
    const unsigned slots = g ? ko_call_group_get_allocated_count(g) : 0;
    // The loop walks slots rather than participants, so unused slots can lie between used ones and
    // are skipped. The second bound holds even if the allocated count is larger than the maximum.
    for (unsigned i = 0; i < slots && i < KO_CALL_GROUP_MAX_PARTICIPANTS; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(g, (int)i);
        if (!p || !participant_slot_in_use(p))
            continue;
        if (p->audio.stream)
            (void)stream_reset_stat(p->audio.stream, now);
        for (unsigned v = 0; v < KO_CALL_PARTICIPANT_VIDEO_SLOTS; ++v)
            if (p->video[v].stream)
                (void)pjmedia_vid_stream_reset_stat(p->video[v].stream);
    }
    if (ctx->sound_port)
        (void)pjmedia_snd_port_reset_power_stat(ctx->sound_port);
}

} // namespace

// Records which sides the row describes: 1 for self and peer together, 2 for self alone, 3 for a
// peer alone.
PJ_DEF(pj_status_t) field_stats_row_type(ko_call_participant_t *self,
                                         ko_call_participant_t *peer, ko_field_stats_t *rec)
{
    if (!rec)
        return PJ_EINVAL;
    // With neither side the row type stays unset, yet the result is success, so the caller carries
    // on with the record.
    if (!self && !peer) {
        POST_LOG(2, "Getting field stats without either self or peer participant!");
        return PJ_SUCCESS;
    }
    const int row = self && peer ? 1 : self ? 2 : 3;
    (void)KO_FS_ADD_NUMBER(rec, field_stats_row_type, 328, 2, 1, 1, row);
    return PJ_SUCCESS;
}

// Clears the picture-in-picture figures of the context and, outside group calls, those of the
// peer's audio stream. prepare_call_fieldstats has to save in_pip beforehand and put it back
// afterwards.
PJ_DEF(pj_status_t) reset_pip_info(void)
{
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx)
        return PJ_EINVAL;
    (void)ko_call_pip_reset(ctx);
    if (!ctx->is_group_call) {
        ko_call_participant_t *peer = get_peer_participant(ctx);
        if (peer && peer->audio.stream)
            (void)pjmedia_stream_reset_pip(peer->audio.stream);
    }
    return PJ_SUCCESS;
}

// Merges a new snapshot into the running audio record (record_a) or video record (record_b)
// without posting anything. The snapshot then becomes record_d, the base for the next merge.
PJ_DEF(pj_status_t) ko_call_save_field_stats(ko_call_participant_t *self,
                                             ko_call_participant_t *peer,
                                             pj_bool_t video_segment)
{
    if (!self || !peer)
        return PJ_EINVAL;
    POST_LOG(4, "ko_call_save_field_stats for %s, video_segment %d", jid_text(peer),
             video_segment ? 1 : 0);
    pj_status_t st = ensure_records(self);
    if (st != PJ_SUCCESS)
        return st;
    snapshot_ptr snap = new_snapshot();
    if (!snap)
        return PJ_ENOMEM;
    st = ko_call_get_field_stats(self, peer, snap.get());
    if (st != PJ_SUCCESS)
        return st;
    (void)field_stats_row_type(self, peer, snap.get());

    ko_call_field_stats_segments_t *s = ko_call_participant_get_field_stats(self);
    ko_field_stats_t *target = video_segment ? s->record_b : s->record_a;
    pj_int32_t *count = video_segment ? &s->count_b : &s->count_a;
    // Both counts are checked because the two records share record_d. After one audio segment, the
    // first video segment is still merged against the audio snapshot instead of being copied
    // whole, which would count the audio time twice.
    if (s->count_a > 0 || s->count_b > 0)
        st = ko_field_stat_accumulate(target, snap.get(), s->record_d);
    else
        st = ko_field_stat_copy(target, snap.get());
    // Running out of memory is tolerated, so the segment still counts. Other errors leave before
    // the count and record_d change, and the next merge then starts from the same base.
    if (st != PJ_SUCCESS && st != PJ_ENOMEM)
        return st;
    *count += 1;
    /* Merges read only the current snapshot's texts: the previous one
     * keeps none. */
    (void)ko_field_stat_copy(s->record_d, snap.get());
    ko_field_stat_free_strings(s->record_d);
    return PJ_SUCCESS;
}

// Posts what one participant gathered since its last submission, as the difference between a fresh
// snapshot and record_d. Afterwards record_d holds the fresh snapshot.
PJ_DEF(pj_status_t) submit_participant_field_stats(ko_call_ctx_t *ctx,
                                                   ko_call_participant_t *p, pj_bool_t last)
{
    if (!ctx || !p)
        return PJ_EINVAL;
    const bool self = p->info.is_self != 0;
    // Self is reported whatever the call state, but another participant only while the call is
    // both active and connected. Skipping one counts as success.
    if (!self && !(ctx->call_state == kCallStateCallActive &&
                   ctx->call_result == kCallResultConnected))
        return PJ_SUCCESS;
    pj_status_t st = ensure_records(p);
    if (st != PJ_SUCCESS)
        return st;
    snapshot_ptr snap = new_snapshot();
    if (!snap)
        return PJ_ENOMEM;
    // Exactly one side is passed, so the row type becomes 2 for self and 3 for another
    // participant.
    st = ko_call_get_field_stats(self ? p : nullptr, self ? nullptr : p, snap.get());
    if (st != PJ_SUCCESS) {
        POST_LOG(2, "Couldn't get field stats. Skip submission");
        return st;
    }
    ko_field_stats_t *rec = snap.get();
    (void)field_stats_row_type(self ? p : nullptr, self ? nullptr : p, rec);
    (void)KO_FS_ADD_NUMBER(rec, group_call_is_group_call_invitee, 357, 1, 1, 1,
                           ctx->is_group_call_invitee);
    (void)KO_FS_ADD_NUMBER(rec, group_call_segment_idx, 329, 3, 1, 1,
                           ctx->group_call_segment_idx);
    (void)KO_FS_ADD_NUMBER(rec, group_call_is_last_segment, 356, 1, 1, 1, last ? 1 : 0);

    ko_call_field_stats_segments_t *s = ko_call_participant_get_field_stats(p);
    ko_field_stats_t *seg = s->record_c;
    // record_c is reused for each segment. An earlier pass may have returned before post_record
    // released the texts, so they are dropped before the record is initialised again.
    ko_field_stat_free_strings(seg);
    (void)ko_field_stat_init(seg);
    // This must come before record_d is overwritten below, otherwise the snapshot would be
    // compared with itself.
    st = ko_field_stat_difference(seg, rec, s->record_d);
    if (st != PJ_SUCCESS && st != PJ_ENOMEM)
        return st;
    (void)ko_field_stat_copy(s->record_d, rec);
    ko_field_stat_free_strings(s->record_d);

    // The totals since call start go only into self's record. The first is taken from the whole
    // snapshot, not from the segment difference.
    if (self && is_connected(ctx)) {
        (void)KO_FS_ADD_NUMBER(seg, group_call_total_call_t_since_call_start, 358, 4, 1, 1,
                               rec->call_t);
        // Segment time is added up only while the group has more than two participants. Two such
        // segments of 5000 and 7000 give a total of 12000. The check for a set value keeps an
        // unset call_t out of the sum.
        if (ctx->group && ko_call_group_get_participant_count(ctx->group) > 2 &&
            ko_field_stat_is_set(seg->call_t))
            s->p3_call_t += (pj_int32_t)seg->call_t;
        (void)KO_FS_ADD_NUMBER(seg, group_call_total_p3_call_t_since_call_start, 359, 4, 1, 1,
                               s->p3_call_t);
    }
    // Only self's record can carry the last-report flag, and prepare_call_fieldstats submits self
    // after the others, so the flag closes the series.
    post_record(ctx, seg, KO_FIELD_STATS_DATA_CALL, last && self);
    return PJ_SUCCESS;
}

// Merges the current segment first and then posts the audio record, the video record or both,
// depending on which kinds of segment the call has had.
PJ_DEF(pj_status_t) submit_one_to_one_field_stats(ko_call_ctx_t *ctx,
                                                  ko_call_participant_t *self,
                                                  ko_call_participant_t *peer, pj_bool_t last)
{
    if (!ctx)
        return PJ_EINVAL;
    if (!self || !peer) {
        if (self)
            POST_LOG(2, "Couldn't get peer participant for field stats reporting.");
        else
            POST_LOG(2, "Couldn't get self participant for field stats reporting.");
        return PJ_EINVAL;
    }
    // The segment counts as video only if video is enabled and at least one of self's two video
    // slots has a rate control.
    const bool video = ctx->video_enabled &&
                       (self->video[0].rate_control || self->video[1].rate_control);
    pj_status_t st = ko_call_save_field_stats(self, peer, video ? PJ_TRUE : PJ_FALSE);
    if (st != PJ_SUCCESS) {
        POST_LOG(2, "Couldn't merge field stats. Skip submission");
        return st;
    }
    ko_call_field_stats_segments_t *s = ko_call_participant_get_field_stats(self);
    if (s->count_a > 0) {
        // The audio record is last only when no video record follows it, so at most one of the two
        // posts carries the flag.
        const pj_bool_t audio_last = last && s->count_b <= 0 ? PJ_TRUE : PJ_FALSE;
        post_record(ctx, s->record_a, KO_FIELD_STATS_DATA_CALL, audio_last);
        count_report(ctx, audio_last);
    }
    if (s->count_b > 0) {
        post_record(ctx, s->record_b, KO_FIELD_STATS_DATA_CALL, last);
        count_report(ctx, last);
    }
    return PJ_SUCCESS;
}

// Posts a short record from the common call fields alone, with no participant needed. The
// with_reason argument does double duty: it adds the termination reason and marks the report as
// last.
PJ_DEF(pj_status_t) ko_call_post_segment_field_stats(ko_call_ctx_t *ctx, pj_int32_t call_t,
                                                     int reason, pj_bool_t with_reason)
{
    if (!ctx)
        return PJ_EINVAL;
    snapshot_ptr snap = new_snapshot();
    if (!snap)
        return PJ_ENOMEM;
    pj_status_t st = ko_call_get_common_field_stats(ctx, snap.get());
    if (st != PJ_SUCCESS)
        return st;
    (void)ko_field_stat_set_value(&snap->call_t, call_t, "call_t");
    if (with_reason)
        (void)ko_field_stat_set_value(&snap->call_term_reason, reason, "call_term_reason");
    // post_record releases the snapshot's texts and the deleter does so again on return, so
    // ko_field_stat_free_strings must accept a record whose texts are already gone.
    post_record(ctx, snap.get(), KO_FIELD_STATS_DATA_HELD_SEGMENT, with_reason);
    return PJ_SUCCESS;
}

// Runs at call end, on hold and on the move to a group call. The order matters: leave
// picture-in-picture mode, post the records, clear the picture-in-picture figures, then reset the
// stream statistics.
PJ_DEF(pj_status_t) prepare_call_fieldstats(ko_call_ctx_t *ctx, int reason)
{
    if (!ctx)
        return PJ_EINVAL;
    POST_LOG(4, "prepare_call_fieldstats reason: %d, call_result: %d", reason,
             ctx->call_result);
    if (ctx->call_result == kCallResultCallActiveElseWhere)
        return PJ_SUCCESS;

    // Remembered before the forced exit below, because the window's real state does not change and
    // has to be restored for the next segment.
    const pj_int32_t in_pip = ctx->pip_record.in_pip;
    if (in_pip && ctx->pip_record.pip_enter_count > 0) {
        POST_LOG(3, "pip_mode: call end/transition to group call but was in pip mode, so "
                    "calling exit for pip mode");
        (void)ko_call_process_pip_mode_change(0);
    }
    // A move to a group call is not the end of reporting, so its records go out without the last
    // flag.
    const pj_bool_t last = reason == KO_CALL_FS_REASON_CALL_END ||
                                   reason == KO_CALL_FS_REASON_HELD_CALL
                               ? PJ_TRUE
                               : PJ_FALSE;
    pj_status_t st = PJ_SUCCESS;
    ko_call_participant_t *self = get_self_participant(ctx);
    // A transition takes the group route even if the context is not yet marked as a group call.
    if (reason == KO_CALL_FS_REASON_GROUP_TRANSITION || ctx->is_group_call ||
        ctx->is_group_call_created_on_server) {
        if (!self)
            return PJ_EBUG;
        // Counted once per pass, however many participants are reported.
        ctx->field_stats_segment_count += 1;
        if (reason == KO_CALL_FS_REASON_CALL_END)
            ctx->group_call_segment_idx += 1;
        ko_call_group_t *g = ctx->group;
        const unsigned slots = g ? ko_call_group_get_allocated_count(g) : 0;
        for (unsigned i = 0; i < slots && i < KO_CALL_GROUP_MAX_PARTICIPANTS; ++i) {
            ko_call_participant_t *p = ko_call_group_get_participant(g, (int)i);
            if (!p || p == self || !participant_is_connected(p))
                continue;
            pj_status_t one = submit_participant_field_stats(ctx, p, last);
            // The first error is kept, but the loop goes on, so one failing participant does not
            // cost the others their reports.
            if (st == PJ_SUCCESS)
                st = one;
        }
        pj_status_t one = submit_participant_field_stats(ctx, self, last);
        if (st == PJ_SUCCESS)
            st = one;
    } else if (reason == KO_CALL_FS_REASON_HELD_CALL) {
        ctx->field_stats_segment_count += 1;
        const pj_int32_t ms =
            (pj_int32_t)ko_call_stamp_diff_ms(ctx->segment_start_stamp, ko_call_clock_stamp());
        st = ko_call_post_segment_field_stats(ctx, ms, reason, last);
    } else {
        ko_call_participant_t *peer = get_peer_participant(ctx);
        if (self && peer) {
            st = submit_one_to_one_field_stats(ctx, self, peer, last);
        } else {
            POST_LOG(2, "Call ending without valid self_participant or peer_participant. "
                        "Skipping field stats reporting.");
            st = PJ_EBUG;
        }
    }

    (void)reset_pip_info();
    POST_LOG(3, "pip_mode: cleared pip_info");
    // Restored even when a submission failed, since the reset above ran in that case too.
    ctx->pip_record.in_pip = in_pip;
    // After a failure the stream statistics are left running instead of being cleared.
    if (st != PJ_SUCCESS)
        return st;
    start_next_segment(ctx);
    return PJ_SUCCESS;
}

// Releases only the texts of the four records. The records themselves are call pool memory and go
// away with the pool.
PJ_DEF(void) ko_call_field_stats_release_segments(ko_call_field_stats_segments_t *segs)
{
    if (!segs)
        return;
    ko_field_stats_t *recs[4] = {segs->record_a, segs->record_b, segs->record_c,
                                 segs->record_d};
    for (ko_field_stats_t *r : recs)
        ko_field_stat_free_strings(r);
}
