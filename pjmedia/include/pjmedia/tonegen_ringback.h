/* The ringback tones by telephone country calling code.
 *
 * One row per code: a frequency or a pair (mixed, or multiplied with the
 * multiply flag) and up to eight durations in ms, on and off alternating.
 * The first row (code "1") is the fallback. No code is a prefix of
 * another, so a number finds at most one row. */
#ifndef __PJMEDIA_TONEGEN_RINGBACK_H__
#define __PJMEDIA_TONEGEN_RINGBACK_H__

#include <pj/types.h>

PJ_BEGIN_DECL

#define PJMEDIA_TONEGEN_RINGBACK_ROWS 151u
#define PJMEDIA_TONEGEN_RINGBACK_MAX_DURATIONS 8u

typedef struct pjmedia_tonegen_ringback
{
    const char *code;           /* decimal digits */
    pj_uint16_t freq1;          /* Hz */
    pj_uint16_t freq2;          /* Hz, 0 for a single frequency */
    pj_bool_t multiply;         /* freq1 x freq2 instead of freq1 + freq2 */
    unsigned duration_cnt;      /* 0 to PJMEDIA_TONEGEN_RINGBACK_MAX_DURATIONS */
    pj_uint16_t duration[PJMEDIA_TONEGEN_RINGBACK_MAX_DURATIONS];   /* ms, on/off */
} pjmedia_tonegen_ringback;

/* Row index of the table. PJ_EINVAL without p_row or past the last row. */
PJ_DECL(pj_status_t) pjmedia_tonegen_ringback_get(unsigned index,
                                                  const pjmedia_tonegen_ringback **p_row);

/* The row whose code starts text (the peer's number, untrusted: only its
 * slen bytes are read), or the first row when none does or text is
 * missing or empty. PJ_EINVAL without p_row. */
PJ_DECL(pj_status_t) pjmedia_tonegen_lookup_ringback(const pj_str_t *text,
                                                     const pjmedia_tonegen_ringback **p_row);

PJ_END_DECL

#endif /* __PJMEDIA_TONEGEN_RINGBACK_H__ */
