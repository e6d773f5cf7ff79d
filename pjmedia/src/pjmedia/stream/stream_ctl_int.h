/* What the stream's control, statistics and event files share: the shared
 * pieces (stream_int.h) and the call engine's plain record. */
#ifndef __PJMEDIA_STREAM_CTL_INT_H__
#define __PJMEDIA_STREAM_CTL_INT_H__

#include "stream_int.h"

#include <pjmedia/stream/stream_record.h>

namespace stream_ctl {

using stream_int::Lock;
using stream_int::RtcpLock;
using stream_int::name_of;
using stream_int::now_ms;
using stream_int::RecordGuard;

/* The plain record the call engine makes (pjmedia_stream_create_record)
 * has no codec manager. Until it associates an RTCP session it reads what
 * its tests fed it. */
inline bool reads_least(const pjmedia_stream *s)
{
    return !s->codec_mgr && s->rtcp_cnt == 0;
}

/* What the call engine's record reads without a session
 * (stream_least.cpp). */
pj_status_t least_get_stat(const pjmedia_stream *s, pjmedia_stream_stat *out);
pj_uint32_t least_elapsed_ms(const pjmedia_stream *s, pj_uint64_t now_stamp,
                             pj_uint64_t stamp_freq);
pj_status_t least_reset_stat(pjmedia_stream *s, pj_uint64_t stamp);
pj_uint32_t least_bwe_estimate(const pjmedia_stream *s);
pj_status_t least_codec_stat(const pjmedia_stream *s, unsigned dir,
                             pjmedia_stream_codec_stat *out);
pj_status_t least_bwe_reset(pjmedia_stream *s);

} // namespace stream_ctl

#endif
