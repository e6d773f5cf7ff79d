/* What the stream's control, statistics and event files share: the shared
 * pieces (stream_int.h). */
#ifndef __PJMEDIA_STREAM_CTL_INT_H__
#define __PJMEDIA_STREAM_CTL_INT_H__

#include "stream_int.h"

#include <pjmedia/stream/stream_record.h>

namespace stream_ctl {

using stream_int::Lock;
using stream_int::RtcpLock;
using stream_int::name_of;
using stream_int::now_ms;
using stream_int::InfoGuard;

} // namespace stream_ctl

#endif
