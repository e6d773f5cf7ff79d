/* The resampler's back-end on libsamplerate: one converter at the fixed
 * ratio of the two frame sizes, with the samples it made beyond a frame
 * carried to the next run. */
#ifndef __PJMEDIA_AUDIO_RESAMPLE_LIBSAMPLERATE_H__
#define __PJMEDIA_AUDIO_RESAMPLE_LIBSAMPLERATE_H__

#include <pjmedia/audio/resample.h>

PJ_BEGIN_DECL

typedef struct pjmedia_resample_lsr pjmedia_resample_lsr;

/* Arguments as pjmedia_resample_create_multi takes them, checked there. */
PJ_DECL(pj_status_t) pjmedia_resample_lsr_create(pj_pool_t *pool, pj_bool_t high_quality,
                                                 pj_bool_t large_filter, unsigned channel_count,
                                                 unsigned rate_in, unsigned rate_out,
                                                 unsigned samples_per_frame,
                                                 pjmedia_resample_lsr **p_lsr);
PJ_DECL(pj_status_t) pjmedia_resample_lsr_run(void *lsr, const pj_int16_t *input,
                                              pj_int16_t *output);
PJ_DECL(pj_status_t) pjmedia_resample_lsr_get_input_size(const void *lsr, unsigned *size);
PJ_DECL(pj_status_t) pjmedia_resample_lsr_get_info(const void *lsr,
                                                   pjmedia_resample_info *info);
PJ_DECL(pj_status_t) pjmedia_resample_lsr_destroy(void *lsr);

PJ_END_DECL

#endif
