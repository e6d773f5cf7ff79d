/* RTCP feedback messages (NACK, PLI, FIR, RPSI, CC, REMB and the engine's
 * own), their parsers and the packet-kind mask. */
#ifndef __PJMEDIA_RTCP_FB_H__
#define __PJMEDIA_RTCP_FB_H__

#include <pjmedia/rtcp/rtcp.h>

PJ_BEGIN_DECL

/* Feedback dispatcher for PT 205 and 206; fmt is the FMT after the
 * standard-feedback remapping. */
PJ_DECL(pj_status_t) parse_rtcp_fb(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size,
                                   int second_nack_type, unsigned fmt);

/* PT 208 and PT 210. */
PJ_DECL(pj_status_t) parse_rtcp_remb(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size);
PJ_DECL(pj_status_t) parse_rtcp_remb_probe(pjmedia_rtcp_session *sess, const void *pkt,
                                           pj_size_t size);

/* FMT of a received feedback packet of type pt: in standard-feedback mode
 * PT 205 with the session's feedback format byte reads as 14. */
PJ_DECL(unsigned) rtcp_fb_fmt_from_wire(const pjmedia_rtcp_session *sess, unsigned pt,
                                        unsigned fmt);

PJ_END_DECL

#endif /* __PJMEDIA_RTCP_FB_H__ */
