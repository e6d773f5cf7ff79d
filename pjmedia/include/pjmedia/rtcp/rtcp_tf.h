/* Transport-wide feedback as RTCP: building the message from the receive
 * store, parsing a received one, and the statistics of the matched sent
 * packets. */
#ifndef __PJMEDIA_RTCP_TF_H__
#define __PJMEDIA_RTCP_TF_H__

#include <pjmedia/rtcp/rtcp.h>

PJ_BEGIN_DECL

/* A received RTPFB message mapped to FMT 14: its items replace the
 * session's. */
PJ_DECL(pj_status_t) parse_rtcp_tf(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size);

PJ_END_DECL

#endif /* __PJMEDIA_RTCP_TF_H__ */
