/* Picture-in-picture bookkeeping. */
#include <pjmedia/call/ko_call_pip.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/stream/stream.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

// Keeps the picture-in-picture record of a call: how often the mode was entered and how long each
// stay lasted. Entering stamps the clock in the context's pip_record; leaving turns that stamp
// into a stay, which goes into the total and the threshold buckets. All changes to the record
// happen under the call-info mutex, which is released before the mode is passed on to the peer's
// audio stream, a step skipped in group calls. A reset wipes the thresholds too, and the next mode
// change puts them back.
#define PIP_LOG(level, ...)                                                               \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_pip";

const pj_uint32_t kThresholdsMs[KO_CALL_PIP_THRESHOLDS] = {10000, 30000, 60000, 120000,
                                                           240000};

/* Adds one stay to the buckets it reached; the thresholds rise, so the
 * first one above the stay ends the walk. */
void count_stay(ko_call_pip_record_t *r, pj_uint32_t stay_ms)
{
    r->pip_total_ms += stay_ms;
    for (unsigned i = 0; i < KO_CALL_PIP_THRESHOLDS; ++i) {
        // The buckets overlap: a stay of 45000 ms reaches 10000 and 30000 and stops at 60000, so
        // it counts in the first two. A stay equal to a threshold counts as reaching it.
        if (stay_ms < r->pip_thresholds_ms[i])
            break;
        r->pip_counts[i] += 1;
        r->pip_durations_ms[i] += stay_ms;
    }
}

} // namespace

PJ_DEF(pj_status_t) ko_call_process_pip_mode_change(int mode)
{
    static const char *const fn = "ko_call_process_pip_mode_change";
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    if (!ctx || (mode != 0 && mode != 1))
        return PJ_EINVAL;
    PIP_LOG(3, "%s: pip_mode: %d", fn, mode);

    pj_status_t st = PJ_SUCCESS;
    ko_call_lock_call_info_mutex();
    ko_call_pip_record_t *r = &ctx->pip_record;
    // True again after ko_call_pip_reset. Left at zero, the thresholds would let a stay of any
    // length into every bucket.
    if (!r->pip_initialised) {
        pj_memcpy(r->pip_thresholds_ms, kThresholdsMs, sizeof(kThresholdsMs));
        r->pip_initialised = 1;
    }
    if (mode == 1) {
        PIP_LOG(3, "%s: pip_mode: enter pip mode", fn);
        r->in_pip = 1;
        r->pip_enter_stamp = ko_call_clock_stamp();
        r->pip_enter_count += 1;
    } else if (!r->in_pip) {
        /* Without an enter stamp the stay would run from the clock's zero. */
        PIP_LOG(3, "%s: pip_mode: not in pip mode", fn);
        st = PJ_EIGNORED;
    } else {
        const pj_uint64_t ms = ko_call_stamp_diff_ms(r->pip_enter_stamp, ko_call_clock_stamp());
        // Saturates at about 49.7 days instead of wrapping round to a short stay.
        const pj_uint32_t stay = ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : (pj_uint32_t)ms;
        PIP_LOG(3, "%s: pip_mode: time spent in pip instance %d", fn, (int)stay);
        count_stay(r, stay);
        r->in_pip = 0;
    }
    // The ignored leave comes through here as well, so the mutex is released before PJ_EIGNORED is
    // returned and the stream is not told.
    ko_call_unlock_call_info_mutex();
    if (st != PJ_SUCCESS)
        return st;

    if (!ctx->is_group_call) {
        pjmedia_stream *audio = get_peer_audio_stream(ctx);
        if (audio)
            (void)pjmedia_stream_process_pip_mode(audio, mode);
        /* The peer's video stream counts the same way once video streams
         * exist; there are none in this build. */
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_call_pip_reset(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    ko_call_lock_call_info_mutex();
    pj_bzero(&ctx->pip_record, sizeof(ctx->pip_record));
    ko_call_unlock_call_info_mutex();
    return PJ_SUCCESS;
}
