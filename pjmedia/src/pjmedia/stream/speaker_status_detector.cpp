/*
 * Follows, frame by frame, whether a speaker is talking, from a byte that carries a voice flag and
 * a level. Each update feeds the level into one of two running averages and then moves a two-state
 * machine, which changes only after a long enough unbroken run of the opposite kind of frame. The
 * getters read what the last update left and change nothing. No lock guards the record, so
 * updates, resets and reads must not overlap.
 */
#include <pjmedia/stream/speaker_status_detector.h>

#include <pj/errno.h>
#include <pj/log.h>

namespace {

const char *const kSender = "speaker_status";

/* A quarter of the new level, three quarters of the old average. */
void average_in(speaker_status_detector *det, bool voiced, pj_uint16_t level)
{
    if (voiced) {
        det->voiced_frames++;
        // From 0, a steady level of 40 gives 10, 17, 22 and so on. The shift rounds down, so the
        // average settles at 37, where (40 + 111) >> 2 is 37 again.
        det->voiced_avg = (pj_uint16_t)((level + 3u * det->voiced_avg) >> 2);
    } else {
        det->unvoiced_frames++;
        det->unvoiced_avg = (pj_uint16_t)((level + 3u * det->unvoiced_avg) >> 2);
    }
}

/* Runs stop counting at their ceiling: a stuck run is as good as a long
 * one, a wrapped one would restart the hangover. */
void bump(pj_uint16_t *run)
{
    if (*run < 0xFFFF)
        ++*run;
}

} // namespace

PJ_DEF(pj_status_t) speaker_status_detector_create(pj_pool_t *pool, pj_uint16_t frame_ms,
                                                   speaker_status_detector **out)
{
    if (out)
        *out = nullptr;
    if (!pool || !out)
        return PJ_EINVAL;
    speaker_status_detector *det = PJ_POOL_ZALLOC_T(pool, speaker_status_detector);
    if (!det) {
        PJ_LOG(1, (kSender, "speaker_status_detector_create: no memory"));
        return PJ_ENOMEM;
    }
    det->frame_ms = frame_ms;
    det->silence_hangover_ms = SPEAKER_STATUS_SILENCE_HANGOVER_MS;
    det->voice_onset_ms = SPEAKER_STATUS_VOICE_ONSET_MS;
    speaker_status_detector_reset(det);
    *out = det;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) speaker_status_detector_destroy(speaker_status_detector *det)
{
    // The memory belongs to the pool, so there is nothing to give back here.
    return det ? PJ_SUCCESS : PJ_EINVAL;
}

PJ_DEF(pj_status_t) speaker_status_detector_reset(speaker_status_detector *det)
{
    if (!det)
        return PJ_EINVAL;
    // Frame length and both thresholds survive a reset, which is why create sets them itself.
    det->voiced_frames = 0;
    det->unvoiced_frames = 0;
    det->voiced_avg = 0;
    det->unvoiced_avg = SPEAKER_STATUS_SILENT_LEVEL;
    det->state = SPEAKER_STATUS_SPEAKING;
    det->silence_run = 0;
    det->voice_run = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) speaker_status_detector_update(speaker_status_detector *det,
                                                   pj_uint8_t level_byte)
{
    if (!det)
        return PJ_EINVAL;
    const bool voiced = (level_byte & 0x80) != 0;
    average_in(det, voiced, (pj_uint16_t)(level_byte & 0x7F));
    if (det->state == SPEAKER_STATUS_SPEAKING) {
        if (!voiced) {
            bump(&det->silence_run);
            // The test is strict: with 20 ms frames and a 200 ms hangover, 10 unvoiced frames stay
            // in the state and the 11th leaves it. One voiced frame before that starts the count
            // over.
            if ((pj_uint32_t)det->silence_run * det->frame_ms > det->silence_hangover_ms) {
                det->state = SPEAKER_STATUS_SILENT;
                det->silence_run = 0;
            }
        } else {
            det->silence_run = 0;
        }
    } else if (det->state == SPEAKER_STATUS_SILENT) {
        if (voiced) {
            bump(&det->voice_run);
            if ((pj_uint32_t)det->voice_run * det->frame_ms > det->voice_onset_ms) {
                det->state = SPEAKER_STATUS_SPEAKING;
                det->voice_run = 0;
            }
        } else {
            det->voice_run = 0;
        }
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_int32_t) speaker_status_detector_get_state(const speaker_status_detector *det)
{
    return det ? det->state : (pj_int32_t)SPEAKER_STATUS_SILENT;
}

PJ_DEF(pj_uint8_t) speaker_status_detector_get_level(const speaker_status_detector *det)
{
    if (!det)
        return SPEAKER_STATUS_SILENT_LEVEL;
    // The level is the average for the current state, not that of the latest frame.
    if (det->state == SPEAKER_STATUS_SPEAKING)
        return (pj_uint8_t)det->voiced_avg;
    if (det->state == SPEAKER_STATUS_SILENT)
        return (pj_uint8_t)det->unvoiced_avg;
    return SPEAKER_STATUS_SILENT_LEVEL;
}
