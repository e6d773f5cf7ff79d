/* The sender's speaking state.
 *
 * Fed the audio-level byte of every encoded frame (bit 7 voice activity,
 * bits 0-6 the level in -dBov, 127 silence), it turns the per-frame flags
 * into a stable speaking/silent state with hysteresis: silent after more
 * than a second of unvoiced frames, speaking again after more than 100 ms
 * of voiced ones. It also keeps smoothed levels of both kinds of frame. */
#ifndef __PJMEDIA_STREAM_SPEAKER_STATUS_DETECTOR_H__
#define __PJMEDIA_STREAM_SPEAKER_STATUS_DETECTOR_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

enum speaker_status
{
    SPEAKER_STATUS_SPEAKING = 0,
    SPEAKER_STATUS_SILENT = 1
};

#define SPEAKER_STATUS_SILENCE_HANGOVER_MS 1000
#define SPEAKER_STATUS_VOICE_ONSET_MS 100
#define SPEAKER_STATUS_SILENT_LEVEL 127

typedef struct speaker_status_detector
{
    pj_uint16_t frame_ms;
    pj_uint16_t silence_hangover_ms;
    pj_uint16_t voice_onset_ms;
    pj_uint32_t voiced_frames;
    pj_uint32_t unvoiced_frames;
    pj_uint16_t voiced_avg;
    pj_uint16_t unvoiced_avg;
    pj_int32_t state;               /* enum speaker_status */
    pj_uint16_t silence_run;        /* unvoiced frames in a row while speaking */
    pj_uint16_t voice_run;          /* voiced frames in a row while silent */
} speaker_status_detector;

/* A reset detector for frames of frame_ms; PJ_EINVAL without pool or out,
 * PJ_ENOMEM when the pool fails. */
PJ_DECL(pj_status_t) speaker_status_detector_create(pj_pool_t *pool, pj_uint16_t frame_ms,
                                                    speaker_status_detector **out);

/* Holds nothing beyond pool memory, which goes with the pool. */
PJ_DECL(pj_status_t) speaker_status_detector_destroy(speaker_status_detector *det);

/* Speaking, with counters and runs 0, voiced average 0, unvoiced 127. */
PJ_DECL(pj_status_t) speaker_status_detector_reset(speaker_status_detector *det);

/* One frame's audio-level byte. */
PJ_DECL(pj_status_t) speaker_status_detector_update(speaker_status_detector *det,
                                                    pj_uint8_t level_byte);

/* SPEAKER_STATUS_SPEAKING or _SILENT; silent for a missing detector. */
PJ_DECL(pj_int32_t) speaker_status_detector_get_state(const speaker_status_detector *det);

/* The voiced average while speaking, the unvoiced one while silent, 127
 * in any other state or without a detector. */
PJ_DECL(pj_uint8_t) speaker_status_detector_get_level(const speaker_status_detector *det);

PJ_END_DECL

#endif
