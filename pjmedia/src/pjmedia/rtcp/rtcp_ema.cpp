/* Exponential averages and NTP conversions of the RTCP statistics. */
#include <pjmedia/rtcp/rtcp_ema.h>

#include <pj/errno.h>

PJ_DEF(pj_status_t) rtcp_ema_stat_update(rtcp_ema_stat *ema, float x, float alpha)
{
    // Written as a negated range so that a NaN alpha is refused too.
    if (!ema || !(alpha > 0.0f && alpha <= 1.0f))
        return PJ_EINVAL;
    // The first sample seeds the average, which would otherwise climb slowly from zero.
    if (ema->count == 0)
        ema->value = x;
    else
        ema->value = (1.0f - alpha) * ema->value + alpha * x;
    ema->count++;
    ema->last = x;
    return PJ_SUCCESS;
}

PJ_DEF(void) rtcp_ema_update_u32(pj_uint32_t *cell, pj_uint32_t x, float alpha)
{
    if (!cell)
        return;
    // Without an alpha the average rises faster than it falls: from 600, a sample of 1200 gives
    // 900, but a sample of 0 gives 500.
    if (alpha > 0.0f) {
        double v = (1.0 - alpha) * (double)*cell + (double)alpha * (double)x;
        *cell = v >= 4294967295.0 ? 0xFFFFFFFFu : (pj_uint32_t)v;
    } else if (x >= *cell) {
        *cell = (pj_uint32_t)(((pj_uint64_t)*cell + x) / 2);
    } else {
        *cell = (pj_uint32_t)(((pj_uint64_t)x + 5ull * *cell) / 6);
    }
}

PJ_DEF(void) rtcp_ema_update_float(float *cell, float x, float alpha)
{
    if (!cell)
        return;
    if (alpha > 0.0f)
        *cell = (1.0f - alpha) * *cell + alpha * x;
    else if (x >= *cell)
        *cell = (*cell + x) * 0.5f;
    else
        *cell = (5.0f * *cell + x) / 6.0f;
}

PJ_DEF(pj_uint64_t) rtcp_ntp16_to_usec(pj_uint64_t v)
{
    /* Small values keep their precision; large ones must not overflow. */
    if (v < 4294)
        return (v * 1000000) >> 16;
    // Rounds down to whole milliseconds: 65536, one second, gives 1000000.
    return ((v * 1000) >> 16) * 1000;
}

PJ_DEF(pj_uint32_t) rtcp_ntp_mid32(const pjmedia_rtcp_ntp_rec *ntp)
{
    if (!ntp)
        return 0;
    // Low half of the seconds and high half of the fraction: 0x83AA7E80 and 0x80000000 give
    // 0x7E808000.
    return (ntp->hi << 16) | (ntp->lo >> 16);
}
