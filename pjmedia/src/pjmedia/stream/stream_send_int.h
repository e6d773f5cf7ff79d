/* What the send path's files share: the shared pieces (stream_int.h) and
 * the meter clock's ticks. */
#ifndef __PJMEDIA_STREAM_SEND_INT_H__
#define __PJMEDIA_STREAM_SEND_INT_H__

#include "stream_int.h"

#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/stream_record.h>
#include <pjmedia/stream/stream_resend.h>

namespace stream_send {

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

#endif
