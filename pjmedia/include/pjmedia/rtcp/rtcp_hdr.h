/* The common header of every RTCP packet the engine builds, and the RTCP
 * packet test. */
#ifndef __PJMEDIA_RTCP_HDR_H__
#define __PJMEDIA_RTCP_HDR_H__

#include <pjmedia/ko_byte_order.h>
#include <pjmedia/rtcp/rtcp.h>

PJ_BEGIN_DECL

#define PJMEDIA_RTCP_SR         200
#define PJMEDIA_RTCP_RR         201
#define PJMEDIA_RTCP_SDES       202
#define PJMEDIA_RTCP_BYE        203
#define PJMEDIA_RTCP_APP        204
#define PJMEDIA_RTCP_RTPFB      205
#define PJMEDIA_RTCP_PSFB       206
#define PJMEDIA_RTCP_XR         207
#define PJMEDIA_RTCP_REMB       208
#define PJMEDIA_RTCP_BWE_RESET  209
#define PJMEDIA_RTCP_REMB_PROBE 210

#define PJMEDIA_RTCP_HDR_LEN    8
#define PJMEDIA_RTCP_FB_HDR_LEN 12

/* Writes the 8-byte header: version 2, the video marker (bit 4) when the
 * group marks video RTCP, count or FMT, type, length of a packet of len
 * bytes (a multiple of 4, at least 8) and the group's own SSRC. PJ_EINVAL
 * for NULL, a count above 15 or a bad length. */
PJ_DECL(pj_status_t) pjmedia_rtcp_write_header(const pjmedia_rtcp_tx_state *tx, unsigned pt,
                                               unsigned count, pj_size_t len, void *buf);

/* The same plus bytes 8-11, the session's peer SSRC (len at least 12). */
PJ_DECL(pj_status_t) pjmedia_rtcp_write_fb_header(const pjmedia_rtcp_session *sess, unsigned pt,
                                                  unsigned fmt, pj_size_t len, void *buf);

/* At least 8 bytes and a packet type of 200..210. */
PJ_DECL(pj_bool_t) pjmedia_rtcp_is_rtcp_pkt(const void *buf, pj_size_t len);

PJ_END_DECL

#endif /* __PJMEDIA_RTCP_HDR_H__ */
