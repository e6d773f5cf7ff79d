/* Frame rates from rings of timestamps. */
#include "vid_stream_int.h"

/* Stubs until this file is written. */
pj_status_t vid_stream_add_ts(pj_uint32_t *ring, unsigned *idx, unsigned *cnt, pj_uint32_t ts,
                              unsigned clock_rate)
{
    (void)ring;
    (void)idx;
    (void)cnt;
    (void)ts;
    (void)clock_rate;
    return PJ_ENOTSUP;
}

pj_status_t vid_stream_ring_fps(const pj_uint32_t *ring, unsigned idx, unsigned cnt,
                                unsigned clock_rate, pjmedia_ratio *fps)
{
    (void)ring;
    (void)idx;
    (void)cnt;
    (void)clock_rate;
    (void)fps;
    return PJ_ENOTSUP;
}
