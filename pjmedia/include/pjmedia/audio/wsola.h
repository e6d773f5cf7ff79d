/* Waveform-similarity overlap-add: stretches audio by repeating a pitch
 * period that matches the last samples (loss concealment, filling an
 * empty buffer) and compresses it by removing one (shrinking a buffer that
 * holds more than it needs), cross-fading at each seam.
 *
 * The buffer keeps a history of 1.5 frames (what expansion searches in)
 * plus the extra samples concealment cross-fades over: a saved frame comes
 * back delayed by those extra samples. No lock: the owner serialises every
 * call. */
#ifndef __PJMEDIA_AUDIO_WSOLA_H__
#define __PJMEDIA_AUDIO_WSOLA_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct pjmedia_wsola pjmedia_wsola;

enum pjmedia_wsola_option
{
    /* Cross-fade linearly instead of with the Hanning window. */
    PJMEDIA_WSOLA_NO_HANNING = 1,
    /* No loss concealment: no extra samples kept, no expansion search. */
    PJMEDIA_WSOLA_NO_PLC = 2,
    /* No erase buffer: discarding needs a region of at least 3 frames. */
    PJMEDIA_WSOLA_NO_DISCARD = 4,
    /* Neither generated frames nor the frames after them are faded. */
    PJMEDIA_WSOLA_NO_FADING = 8
};

/* The sizes creation derived, in samples (all channels). */
typedef struct pjmedia_wsola_info
{
    unsigned buf_size;          /* 6 frames */
    unsigned hist_size;         /* 1.5 frames */
    unsigned templ_size;        /* 5 ms, at most a frame */
    unsigned hanning_size;      /* as the template */
    unsigned min_extra;         /* the Hanning size; 0 without concealment */
    unsigned expand_min_dist;   /* 0.5 frame; 0 without concealment */
    unsigned expand_max_dist;   /* 1.5 frames; 0 without concealment */
    unsigned max_expand_cnt;    /* 80 ms of samples: generated audio fades out over it */
    unsigned buf_cnt;           /* samples held now */
} pjmedia_wsola_info;

/* 70004 for a missing pool or output, a zero clock rate, frame size or
 * channel count, a rate above 65535 or a frame not shorter than a second;
 * 70007 out of memory. */
PJ_DECL(pj_status_t) pjmedia_wsola_create(pj_pool_t *pool, unsigned clock_rate,
                                          unsigned samples_per_frame, unsigned channel_count,
                                          unsigned options, pjmedia_wsola **p_wsola);

/* Stores frm and replaces it in place with the frame held back. prev_lost: the frames before it were lost (generated), so the seam
 * is cross-faded. */
PJ_DECL(pj_status_t) pjmedia_wsola_save(pjmedia_wsola *wsola, pj_int16_t frm[],
                                        pj_bool_t prev_lost);

/* Makes up one frame from what is held (expanding when too little is),
 * faded towards silence unless NO_FADING. 70013 when nothing can be
 * expanded (NO_PLC). */
PJ_DECL(pj_status_t) pjmedia_wsola_generate(pjmedia_wsola *wsola, pj_int16_t frm[]);

/* Removes about *erase_cnt samples from the samples held in buf1 (buf1_cnt)
 * followed by buf2 (buf2_cnt), the two parts of a circular buffer; the
 * samples left are moved so that they start at buf1 and continue at buf2.
 * *erase_cnt becomes the count removed. 70004 for a missing region or
 * count or a zero count, 70013 when both parts are shorter than 3 frames
 * and there is no erase buffer, 70019 when nothing could be removed. */
PJ_DECL(pj_status_t) pjmedia_wsola_discard(pjmedia_wsola *wsola, pj_int16_t buf1[],
                                           unsigned buf1_cnt, pj_int16_t buf2[],
                                           unsigned buf2_cnt, unsigned *erase_cnt);

/* Back to the state after creation. options must be 0 (70004). */
PJ_DECL(pj_status_t) pjmedia_wsola_reset(pjmedia_wsola *wsola, unsigned options);

PJ_DECL(pj_status_t) pjmedia_wsola_get_info(const pjmedia_wsola *wsola,
                                            pjmedia_wsola_info *info);

/* The instance lives in its creator's pool: nothing to free. */
PJ_DECL(pj_status_t) pjmedia_wsola_destroy(pjmedia_wsola *wsola);

PJ_END_DECL

#endif /* __PJMEDIA_AUDIO_WSOLA_H__ */
