/* The tone generator: a media port that synthesises a queue of
 * call-progress tones.
 *
 * Each tone is one frequency or a pair (averaged, or multiplied when the
 * playback asks for it), sounded for its on time and followed by its off
 * time; a tone with an off time fades in over 1 ms and out over 2 ms. The
 * queue holds at most PJMEDIA_TONEGEN_MAX_TONES tones and may repeat.
 * Positions count sample frames (one sample per channel), so a stereo port
 * plays the same durations as a mono one with every sample on both
 * channels. Tone fields come from server texts: every length is computed in
 * 64 bits and every sample saturates to 16 bits. */
#ifndef __PJMEDIA_TONEGEN_H__
#define __PJMEDIA_TONEGEN_H__

#include <pjmedia/port.h>
#include <pj/pool.h>

PJ_BEGIN_DECL

/* Signature of the tone generator's port info. */
#define PJMEDIA_SIG_PORT_TONEGEN PJMEDIA_FOURCC('P', 'A', 'T', 'O')

/* Creation and playback option: start the queue again after its last tone. */
#define PJMEDIA_TONEGEN_LOOP 1u
/* Creation option: the port takes no lock; its user serialises every call. */
#define PJMEDIA_TONEGEN_NO_LOCK 2u
/* Playback option: a dual tone is the product of its two frequencies
 * (heard at their sum and difference) instead of their average. */
#define PJMEDIA_TONEGEN_MULTIPLY 4u

#define PJMEDIA_TONEGEN_MAX_TONES 32u
/* What a tone of volume 0 plays at. */
#define PJMEDIA_TONEGEN_DEFAULT_VOLUME 12288

/* Tone flags, set by the generator. */
#define PJMEDIA_TONE_INITIALIZED 1u     /* its oscillators are running */
#define PJMEDIA_TONE_ENABLE_FADE 2u     /* fade in and out (an off time is set) */

/* One queued tone. */
typedef struct pjmedia_tonegen_tone
{
    pj_uint16_t freq1;          /* Hz */
    pj_uint16_t freq2;          /* Hz, 0 for a single frequency */
    pj_uint16_t on_msec;
    pj_uint16_t off_msec;
    pj_int16_t volume;          /* peak; 0 for the default, negative as its magnitude */
    pj_uint16_t flags;          /* PJMEDIA_TONE_*; ignored on input */
} pjmedia_tonegen_tone;

/* A tone generator port of 16-bit samples; samples_per_frame counts all
 * channels. A missing or empty name means "tonegen" (the name is copied).
 * options: PJMEDIA_TONEGEN_LOOP, PJMEDIA_TONEGEN_NO_LOCK. PJ_EINVAL for a
 * missing pool or output, a zero clock rate or frame size, bits other than
 * 16, channels other than 1 and 2, or a stereo frame with an odd number of
 * samples; PJ_ENOMEM when the pool runs out. Destroyed with
 * pjmedia_port_destroy; the memory is the pool's. */
PJ_DECL(pj_status_t) pjmedia_tonegen_create2(pj_pool_t *pool,
                                             const pj_str_t *name,
                                             unsigned clock_rate,
                                             unsigned channel_count,
                                             unsigned samples_per_frame,
                                             unsigned bits_per_sample,
                                             unsigned options,
                                             pjmedia_port **p_port);

/* Appends count tones to the queue; their playback options
 * (PJMEDIA_TONEGEN_LOOP, PJMEDIA_TONEGEN_MULTIPLY) replace the previous
 * ones. PJ_EINVAL for a port that is not a tone generator, a count of 0 or
 * no tones; PJ_ETOOMANY, queueing none, when the queue would pass
 * PJMEDIA_TONEGEN_MAX_TONES. */
PJ_DECL(pj_status_t) pjmedia_tonegen_play(pjmedia_port *port,
                                          unsigned count,
                                          const pjmedia_tonegen_tone tones[],
                                          unsigned options);

/* Empties the queue. PJ_EINVAL for a port that is not a tone generator. */
PJ_DECL(pj_status_t) pjmedia_tonegen_stop(pjmedia_port *port);

PJ_END_DECL

#endif /* __PJMEDIA_TONEGEN_H__ */
