/* Test signals for calls, each easy to tell from the others and to align:
 * - tones: 240 ms bursts 60 ms apart (5 ms ramps), each at one of the
 *   eight frequencies of ko_audio_gen_tone_hz, every one once in each run
 *   of eight bursts, the order shuffled by the seed;
 * - sweep: an exponential sweep from 200 Hz to 3400 Hz over 2 s, repeated
 *   (phase continuous within a sweep, ramped at its ends);
 *   the seed is not used;
 * - noise: white noise, seeded, its RMS level swinging at 2.5 Hz between
 *   -42 and -18 dBFS.
 * Tones and sweep peak at about -10 dBFS. Rates 8000..KO_WAV_MAX_RATE, so
 * every frequency is below the Nyquist limit. */
#ifndef __KO_AUDIO_GEN_H__
#define __KO_AUDIO_GEN_H__

#include <pj/types.h>

PJ_BEGIN_DECL

typedef enum ko_audio_gen_kind
{
    KO_AUDIO_GEN_TONES,
    KO_AUDIO_GEN_SWEEP,
    KO_AUDIO_GEN_NOISE,
} ko_audio_gen_kind;

#define KO_AUDIO_GEN_TONE_COUNT 8u
#define KO_AUDIO_GEN_BURST_MS   240u
#define KO_AUDIO_GEN_GAP_MS     60u
#define KO_AUDIO_GEN_SWEEP_MS   2000u
#define KO_AUDIO_GEN_SWEEP_LOW_HZ  200.0
#define KO_AUDIO_GEN_SWEEP_HIGH_HZ 3400.0
#define KO_AUDIO_GEN_MIN_RATE   8000u
#define KO_AUDIO_GEN_MAX_SECONDS 600u

extern const unsigned ko_audio_gen_tone_hz[KO_AUDIO_GEN_TONE_COUNT];

/* "tones", "sweep" or "noise"; PJ_EINVAL for another name. */
PJ_DECL(pj_status_t) ko_audio_gen_parse_kind(const char *name, ko_audio_gen_kind *kind);

/* count samples of the kind at rate, from its start. */
PJ_DECL(pj_status_t) ko_audio_gen_fill(ko_audio_gen_kind kind, unsigned rate, unsigned seed,
                                       pj_int16_t *out, pj_size_t count);

/* seconds of it as a 16-bit mono WAV file (the engine's writer). */
PJ_DECL(pj_status_t) ko_audio_gen_write(const char *path, ko_audio_gen_kind kind, unsigned rate,
                                        double seconds, unsigned seed);

PJ_END_DECL

#endif /* __KO_AUDIO_GEN_H__ */
