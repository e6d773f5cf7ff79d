/* The self side of a field-statistics snapshot: checks, the participant's
 * media objects, then the two halves in order. */
#include "ko_call_self_field_stats.h"
#include "ko_call_self_setup_stats.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/ko_thread.h>
#include <pjmedia/stream/stream_ctl.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

// Gathers the local participant's side of a statistics record. The gatherer checks its input,
// fills one run descriptor on the stack with the context, a clock reading and the participant's
// streams, and passes it to the set-up half, then to the media half if the first has marked the
// call connected. The audio repair counts are a separate entry that takes its stream and record
// directly. The snapshot module can reach the gatherer through kHooks only between install and
// uninstall. The ringing duration is a query of its own and touches no record.
#define SELF_LOG(level, ...)                                                              \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call";

const ko_call_field_stats_self_hooks kHooks = {&ko_call_get_self_field_stats};

/* With simulcast the higher of the two slots in use carries the encoder
 * the statistics describe; otherwise slot 0. */
int pick_video_slot(const ko_call_ctx_t *ctx, const ko_call_participant_t *self)
{
    if (!ctx->voip_params.enable_video_simulcast)
        return 0;
    int slot = 0;
    // The walk does not stop at the first hit, so the last slot with a stream wins: streams in
    // slots 0 and 1 give 1. With no stream at all the answer is 0 and the caller picks up a null
    // stream.
    for (int i = 0; i < KO_CALL_PARTICIPANT_VIDEO_SLOTS; ++i)
        if (self->video[i].stream)
            slot = i;
    return slot;
}

} // namespace

PJ_DEF(pj_status_t) ko_call_get_self_field_stats(ko_call_participant_t *self,
                                                 ko_field_stats_t *rec)
{
    SELF_LOG(4, "voip-call/ko_call_get_self_field_stats");
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx || ctx->call_state == kCallStateNone)
        return KO_CALL_ENOTACTIVE;
    if (!self || !rec)
        return PJ_EINVAL;
    // PJLIB wants a foreign thread registered before it uses locks and other thread-bound calls,
    // so this comes ahead of both halves.
    pj_status_t status = register_external_thread();
    if (status != PJ_SUCCESS)
        return status;

    ko_self_stats_run_t run;
    // Makes connected start as false, so the media half runs only if the set-up half sets it.
    pj_bzero(&run, sizeof(run));
    run.ctx = ctx;
    run.self = self;
    run.rec = rec;
    // One reading serves the whole gathering, so the spans measured against run.now end at the
    // same instant.
    run.now = ko_call_clock_stamp();
    run.audio = self->audio.stream;
    run.video_slot = pick_video_slot(ctx, self);
    run.video = self->video[run.video_slot].stream;
    run.video_port = self->video[run.video_slot].port;
    run.relay_bind_status = 1;

    (void)ko_call_self_setup_stats(&run);
    // A call that never connected still succeeds, with the set-up entries alone.
    if (!run.connected)
        return PJ_SUCCESS;
    (void)ko_call_self_media_stats(&run);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_call_self_audio_repair_stats(const ko_call_ctx_t *ctx,
                                                    const pjmedia_stream *stream,
                                                    ko_field_stats_t *rec)
{
    if (!ctx || !stream || !rec)
        return PJ_EINVAL;
    pjmedia_stream_dtx_count dtx;
    // dtx is not initialised; it is read only after its getter has succeeded.
    if (ctx->voip_params.rate_control.audio.def.enable_dtx &&
        pjmedia_stream_get_dtx_stat(stream, &dtx) == PJ_SUCCESS) {
        (void)KO_FS_ADD_NUMBER(rec, dtx_tx_duration_t, 618, 4, 1, 1, (double)dtx.duration_ms);
        (void)KO_FS_ADD_NUMBER(rec, dtx_tx_count, 619, 3, 1, 1, dtx.total);
    }
    pjmedia_stream_nack_stat nack;
    if (pjmedia_stream_get_nack_stat(stream, &nack) == PJ_SUCCESS) {
        (void)KO_FS_ADD_NUMBER(rec, audio_nack_rtp_retransmit_sent_count, 650, 3, 1, 1,
                               nack.retransmit_sent);
        (void)KO_FS_ADD_NUMBER(rec, audio_nack_rtp_retransmit_fail_count, 651, 3, 1, 1,
                               nack.retransmit_fail);
    }
    pjmedia_stream_rtx_count rtx;
    // This count is registered whatever the getter returns, so the zeroing keeps stack contents
    // out of the record if the getter leaves rtx untouched. The FEC count below works the same
    // way.
    pj_bzero(&rtx, sizeof(rtx));
    (void)pjmedia_stream_get_rtx_stat(stream, &rtx);
    (void)KO_FS_ADD_NUMBER(rec, audio_rtx_pkt_sent, 675, 3, 1, 1, rtx.sent);
    pjmedia_stream_inband_fec_stat fec;
    pj_bzero(&fec, sizeof(fec));
    (void)pjmedia_stream_get_inband_fec_stat(stream, &fec);
    (void)KO_FS_ADD_NUMBER(rec, audio_inband_fec_encoded, 678, 3, 1, 1, fec.encoded);
    return PJ_SUCCESS;
}

PJ_DEF(pj_int32_t) get_call_ringing_duration(void)
{
    if (register_external_thread() != PJ_SUCCESS)
        return -KO_CALL_ETHREADREG;
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx)
        return 0;
    const pj_uint64_t now = ko_call_clock_stamp();
    ko_call_lock_call_info_mutex();
    // For an active call the ringing ended at active_stamp: a call answered 5000 ms after its
    // start gives 5000 however late this is asked. Otherwise the time still runs up to now.
    const pj_uint64_t end = ko_call_ctx_is_call_active(ctx) ? ctx->active_stamp : now;
    const pj_uint64_t ms = ko_call_stamp_diff_ms(ctx->call_start_stamp, end);
    ko_call_unlock_call_info_mutex();
    // A larger value would turn negative in the signed return type and read as an error code.
    return ms > 0x7fffffffu ? 0x7fffffff : (pj_int32_t)ms;
}

PJ_DEF(void) ko_call_self_field_stats_install(void)
{
    ko_call_field_stats_set_self_hooks(&kHooks);
}

PJ_DEF(void) ko_call_self_field_stats_uninstall(void)
{
    // Clears the table only while it still holds these hooks, so another set installed since then
    // stays.
    if (ko_call_field_stats_get_self_hooks() == &kHooks)
        ko_call_field_stats_set_self_hooks(nullptr);
}
