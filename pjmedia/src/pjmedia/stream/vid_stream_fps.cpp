/* Frame rates from rings of timestamps: the decoded frames' RTP
 * timestamps, and the send path's input times in ms (clock rate 1,000).
 * Differences are taken modulo 2^32, so a ring of ms cut to 32 bits works
 * as well as RTP timestamps that wrap. */
#include "vid_stream_int.h"

#include <pj/log.h>

#define THIS_FILE "vid_stream.c"

namespace {

const unsigned kWindowMs = 1000;
const unsigned kMaxJumpS = 60;
const int kFpsMax = 33;
const int kFpsMin = 5;

pj_uint64_t ms_of(pj_uint32_t diff, unsigned clock_rate)
{
    return (pj_uint64_t)diff * 1000u / clock_rate;
}

} // namespace

pj_status_t vid_stream_add_ts(pj_uint32_t *ring, unsigned *idx, unsigned *cnt, pj_uint32_t ts,
                              unsigned clock_rate)
{
    if (!ring || !idx || !cnt || clock_rate == 0 || *idx >= VID_STREAM_TS_RING ||
        *cnt > VID_STREAM_TS_RING)
        return PJ_EINVAL;
    if (ts == 0)
        return PJ_EIGNORED;
    if (*cnt) {
        const unsigned prev_idx = (*idx + VID_STREAM_TS_RING - 1) % VID_STREAM_TS_RING;
        const pj_uint32_t prev = ring[prev_idx];
        const pj_uint32_t ahead = ts - prev;
        if ((pj_int32_t)ahead < 0) {
            PJ_LOG(4, (THIS_FILE, "decode_frame: DEBUG fps calc did not add ts: %u with greater "
                                  "prev ts: %u to queue at count: %d at prev idx: %d",
                       ts, prev, (int)*cnt, (int)prev_idx));
            return PJ_EIGNORED;
        }
        if ((pj_uint64_t)ahead >= (pj_uint64_t)kMaxJumpS * clock_rate) {
            PJ_LOG(4, (THIS_FILE, "decode_frame: DEBUG fps calc did not add ts: %u much greater "
                                  "than prev ts: %u to queue at count: %d at prev idx: %d",
                       ts, prev, (int)*cnt, (int)prev_idx));
            return PJ_EIGNORED;
        }
    }
    ring[*idx] = ts;
    *idx = (*idx + 1) % VID_STREAM_TS_RING;
    if (*cnt < VID_STREAM_TS_RING)
        ++*cnt;
    return PJ_SUCCESS;
}

pj_status_t vid_stream_ring_fps(const pj_uint32_t *ring, unsigned idx, unsigned cnt,
                                unsigned clock_rate, pjmedia_ratio *fps)
{
    if (!ring || !fps || clock_rate == 0 || idx >= VID_STREAM_TS_RING ||
        cnt > VID_STREAM_TS_RING)
        return PJ_EINVAL;
    pjmedia_ratio r;
    if (cnt < 2) {
        r.num = 1;
        r.denum = 1;
    } else {
        const unsigned newest = (idx + VID_STREAM_TS_RING - 1) % VID_STREAM_TS_RING;
        /* Walk back: the frames within the window, over the span to the
         * first entry outside it (or to the oldest one). */
        unsigned steps = 0;
        pj_uint64_t span = 0;
        for (unsigned i = 1; i < cnt; ++i) {
            const pj_uint32_t t = ring[(newest + VID_STREAM_TS_RING - i) % VID_STREAM_TS_RING];
            span = ms_of(ring[newest] - t, clock_rate);
            steps = i;
            if (span > kWindowMs)
                break;
        }
        /* Equal timestamps: no span to divide by, the rate stays. */
        if (span == 0)
            return PJ_EIGNORED;
        r.num = (int)(steps * 1000u);
        r.denum = span > 0x7fffffff ? 0x7fffffff : (int)span;
    }
    if (r.num < r.denum) {
        PJ_LOG(4, (THIS_FILE, "decode_frame fps calc lower than 1, resetting to previous: %d/%d; "
                              "calculated: %d/%d",
                   fps->num, fps->denum, r.num, r.denum));
        return PJ_EIGNORED;
    }
    if (r.num > kFpsMax * r.denum) {
        r.num = kFpsMax;
        r.denum = 1;
    } else if (r.num < kFpsMin * r.denum) {
        r.num = kFpsMin;
        r.denum = 1;
    } else if (r.num % r.denum == 0) {
        r.num /= r.denum;
        r.denum = 1;
    }
    *fps = r;
    return PJ_SUCCESS;
}
