/* Sample-rate conversion of fixed-size frames of 16-bit audio.
 *
 * Each run turns one input frame into one output frame. Frame sizes count
 * samples of all channels (interleaved); the output frame holds
 * round(output rate x input frames per channel / input rate) frames per
 * channel, so a mono frame of 960 at 48 kHz gives 320 at 16 kHz. The
 * conversion runs at that fixed ratio; what the converter makes beyond a
 * frame (at most 8 frames per channel) is kept for the next run, and a run
 * that falls short (the filter still filling) repeats its first sample
 * frame in front. A process-wide mode set from the server's parameters
 * overrides the callers' quality flags. A resampler is run by one thread
 * at a time and takes no lock. */
#ifndef __PJMEDIA_AUDIO_RESAMPLE_H__
#define __PJMEDIA_AUDIO_RESAMPLE_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct pjmedia_resample pjmedia_resample;

/* The only converter library there is. */
#define PJMEDIA_RESAMPLE_LIBSAMPLERATE 2

/* The most sample frames carried from one run to the next. */
#define PJMEDIA_RESAMPLE_MAX_PENDING 8u

/* What a resampler was made with. */
typedef struct pjmedia_resample_info
{
    unsigned channel_count;
    unsigned input_size;        /* samples of one input frame, all channels */
    unsigned output_size;       /* samples of one output frame, all channels */
    double ratio;               /* output frames over input frames */
    int converter_type;         /* the library's: 0 best, 1 medium, 2 fastest sinc, 4 linear */
    unsigned pending;           /* samples waiting for the next run */
} pjmedia_resample_info;

/* Sets the process-wide quality mode (0 to 6; other values act as 0):
 * 0 to 2 keep the callers' flags (1 logs that only one library is there),
 * 3 high quality with the large filter, 4 high quality alone, 5 the large
 * filter alone, 6 neither (linear interpolation). */
PJ_DECL(pj_status_t) pjmedia_resample_multi_set_mode(int mode);
/* The mode in force (0 to 6). */
PJ_DECL(pj_status_t) pjmedia_resample_multi_get_mode(int *mode);

/* A resampler of the library above, with the mode applied to the flags. */
PJ_DECL(pj_status_t) pjmedia_resample_create(pj_pool_t *pool, pj_bool_t high_quality,
                                             pj_bool_t large_filter, unsigned channel_count,
                                             unsigned rate_in, unsigned rate_out,
                                             unsigned samples_per_frame,
                                             pjmedia_resample **p_resample);

/* A resampler of the given library, with the flags as given. PJ_EINVAL for
 * a missing pool or output, a zero rate, channel count or frame size, a
 * frame that is not whole sample frames, or one whose output would be
 * empty; PJ_ENOMEM when the pool runs out; PJ_EBUG for a library other
 * than PJMEDIA_RESAMPLE_LIBSAMPLERATE; PJMEDIA_ERROR when the library
 * refuses the converter. Its memory is the pool's; destroy it before the
 * pool goes. */
PJ_DECL(pj_status_t) pjmedia_resample_create_multi(pj_pool_t *pool, int library,
                                                   pj_bool_t high_quality,
                                                   pj_bool_t large_filter,
                                                   unsigned channel_count, unsigned rate_in,
                                                   unsigned rate_out, unsigned samples_per_frame,
                                                   pjmedia_resample **p_resample);

/* Converts one input frame (input_size samples) into one output frame
 * (output_size samples). A run that yields nothing writes silence. PJ_EINVAL
 * (nothing done) for a missing resampler or frame; PJMEDIA_ERROR when the
 * library fails, with silence written. */
PJ_DECL(pj_status_t) pjmedia_resample_run(pjmedia_resample *resample, const pj_int16_t *input,
                                          pj_int16_t *output);

/* Input frame size in samples, all channels. */
PJ_DECL(pj_status_t) pjmedia_resample_get_input_size(const pjmedia_resample *resample,
                                                     unsigned *size);
PJ_DECL(pj_status_t) pjmedia_resample_get_info(const pjmedia_resample *resample,
                                               pjmedia_resample_info *info);

/* Frees the converter; a NULL resampler is ignored. */
PJ_DECL(pj_status_t) pjmedia_resample_destroy(pjmedia_resample *resample);

PJ_END_DECL

#endif
