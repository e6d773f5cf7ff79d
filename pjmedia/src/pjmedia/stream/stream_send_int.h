/* What the send path's files share: the shared pieces (stream_int.h) and
 * the meter clock's ticks. */
#ifndef __PJMEDIA_STREAM_SEND_INT_H__
#define __PJMEDIA_STREAM_SEND_INT_H__

#include "stream_int.h"

#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/stream_record.h>
#include <pjmedia/stream/stream_resend.h>
#include <pjmedia/stream/stream_send.h>

namespace stream_send {

using stream_int::clear_frame;
using stream_int::count_rtcp;
using stream_int::count_rtp;
using stream_int::get_be32;
using stream_int::Lock;
using stream_int::RtcpLock;
using stream_int::name_of;
using stream_int::put_be32;
using stream_int::send_repack_ctx;
using stream_int::template_ts;

/* IP and UDP bytes counted with every packet. */
const unsigned kIpUdp = PJMEDIA_STREAM_IP_UDP_BYTES;

inline pj_uint64_t now_ticks()
{
    pj_timestamp t;
    meter_clock_now(&t);
    return t.u64;
}

} // namespace stream_send

/* What one frame sent, for its RTCP accounting. */
struct pjmedia_stream_tx_batch
{
    struct Sent
    {
        pj_uint32_t rtp_ts;
        pj_uint32_t payload;
    } sent[PJMEDIA_STREAM_FLUSH_MAX];
    unsigned count;
};

namespace stream_send {

/* The frame's sent packets into the RTCP session and then the REMB check,
 * both under one hold of the RTCP locks. */
pj_status_t stream_send_tx_done(pjmedia_stream *stream, pjmedia_stream_tx_batch *batch);

/* stream_cache_flush and stream_cache_flush_timeout for a caller that
 * holds the stream cache already; it is released at the end either way. */
pj_status_t stream_cache_flush_held(pjmedia_stream *stream, pj_bool_t force);
pj_status_t stream_cache_flush_timeout_held(pjmedia_stream *stream, unsigned ms);

/* Whether stream_check_periodic_rtcp sends a report at rtp_ts: when not,
 * it takes no lock. */
bool stream_periodic_rtcp_due(const pjmedia_stream *stream, pj_uint32_t rtp_ts);

/* update_rtp_session_ts at the frame's time. */
pj_status_t update_rtp_session_ts_at(pjmedia_stream *stream, pjmedia_channel *channel,
                                     pj_bool_t force, pj_uint64_t now);

} // namespace stream_send

#endif
