/* What the receive-side files of the audio stream share: the shared
 * pieces (stream_int.h) and the event poster. */
#ifndef __PJMEDIA_STREAM_STREAM_RX_INT_H__
#define __PJMEDIA_STREAM_STREAM_RX_INT_H__

#include "stream_int.h"

#include <pjmedia/stream/stream_record.h>

#include <pjmedia/event.h>

namespace stream_rx {

using stream_int::Busy;
using stream_int::Lock;
using stream_int::RtcpLock;
using stream_int::name_of;
using stream_int::now_ms;
using stream_int::now_ts;

/* Posts an event for the event thread; without a manager it is dropped. */
pj_status_t publish(pjmedia_stream *s, pjmedia_event_type type, const void *data,
                    pj_size_t size);

} // namespace stream_rx

#endif
