/* Exponential averages and the NTP conversions the RTCP statistics use. */
#ifndef __PJMEDIA_RTCP_EMA_H__
#define __PJMEDIA_RTCP_EMA_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* An exponential average; alpha is used only by averages that keep their
 * own smoothing factor (the round-trip average). */
typedef struct rtcp_ema_stat
{
    float value;
    float alpha;
    float last;
    pj_uint32_t count;
} rtcp_ema_stat;

/* NTP time: seconds since 1900 and the fraction in 1/2^32 s. */
typedef struct pjmedia_rtcp_ntp_rec
{
    pj_uint32_t hi;     /* seconds */
    pj_uint32_t lo;     /* fraction */
} pjmedia_rtcp_ntp_rec;

/* value = x for the first sample, then (1 - alpha) * value + alpha * x.
 * PJ_EINVAL without a record or for alpha outside (0, 1]. */
PJ_DECL(pj_status_t) rtcp_ema_stat_update(rtcp_ema_stat *ema, float x, float alpha);

/* alpha > 0: cell = (1 - alpha) * cell + alpha * x. Otherwise the
 * asymmetric average: rising or equal samples (cell + x) / 2, falling ones
 * (x + 5 * cell) / 6. */
PJ_DECL(void) rtcp_ema_update_u32(pj_uint32_t *cell, pj_uint32_t x, float alpha);
PJ_DECL(void) rtcp_ema_update_float(float *cell, float x, float alpha);

/* A value in 1/65536 s as microseconds. */
PJ_DECL(pj_uint64_t) rtcp_ntp16_to_usec(pj_uint64_t v);

/* The middle 32 bits of an NTP time. */
PJ_DECL(pj_uint32_t) rtcp_ntp_mid32(const pjmedia_rtcp_ntp_rec *ntp);

PJ_END_DECL

#endif /* __PJMEDIA_RTCP_EMA_H__ */
