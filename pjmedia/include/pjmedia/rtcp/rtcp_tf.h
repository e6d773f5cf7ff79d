/* Transport-wide feedback as RTCP: building the message from the receive
 * store, parsing a received one, and the statistics of the matched sent
 * packets. */
#ifndef __PJMEDIA_RTCP_TF_H__
#define __PJMEDIA_RTCP_TF_H__

#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/rtcp/transport_feedback_util.h>

PJ_BEGIN_DECL

/* FMT of the engine's transport-wide feedback. */
#define PJMEDIA_RTCP_TF_FMT     14

/* A received RTPFB message mapped to FMT 14: its items replace the
 * session's. */
PJ_DECL(pj_status_t) parse_rtcp_tf(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size);

/* Drains the receive store into one RTPFB message at buf; *len is the room
 * on entry and the message length on return. PJ_EIGNORED when there is
 * nothing to report (nothing written), PJ_ETOOSMALL for a partial message
 * (sent when *len is not 0) or a buffer too small for it. */
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_tf(pjmedia_rtcp_session *sess, void *buf,
                                                pj_size_t *len, tfb_store *store);

/* Loss statistics of the sent entries first..last just acknowledged, with
 * the sent store locked. */
PJ_DECL(pj_status_t) pjmedia_rtcp_calc_tf_stats(const tfsb_store *store, pj_int32_t first,
                                                pj_int32_t last, pjmedia_rtcp_session *sess);

PJ_END_DECL

#endif /* __PJMEDIA_RTCP_TF_H__ */
