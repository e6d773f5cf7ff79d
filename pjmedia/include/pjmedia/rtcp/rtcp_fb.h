/* RTCP feedback messages (NACK, PLI, FIR, RPSI, CC, REMB and the engine's
 * own), their parsers and the packet-kind mask. */
#ifndef __PJMEDIA_RTCP_FB_H__
#define __PJMEDIA_RTCP_FB_H__

#include <pjmedia/rtcp/rtcp.h>

PJ_BEGIN_DECL

/* Packet kinds: what the classifier found in a received compound packet,
 * and the flag word the streams hand their RTCP senders. */
typedef enum pjmedia_rtcp_pkt_mask
{
    PJMEDIA_RTCP_PKT_SR         = 0x1,
    PJMEDIA_RTCP_PKT_RR         = 0x2,
    PJMEDIA_RTCP_PKT_SDES       = 0x4,
    PJMEDIA_RTCP_PKT_BYE        = 0x8,
    PJMEDIA_RTCP_PKT_PLI        = 0x10,
    PJMEDIA_RTCP_PKT_XR         = 0x20,
    PJMEDIA_RTCP_PKT_REMB       = 0x40,
    PJMEDIA_RTCP_PKT_BWE_RESET  = 0x80,
    PJMEDIA_RTCP_PKT_NACK       = 0x100,
    PJMEDIA_RTCP_PKT_FIR        = 0x200,
    PJMEDIA_RTCP_PKT_CC         = 0x400,
    PJMEDIA_RTCP_PKT_REMB_PROBE = 0x800,
    PJMEDIA_RTCP_PKT_TF         = 0x1000,
    PJMEDIA_RTCP_PKT_RPSI       = 0x2000,
    PJMEDIA_RTCP_PKT_NPSI       = 0x8000,
    PJMEDIA_RTCP_PKT_VPAFB      = 0x10000
} pjmedia_rtcp_pkt_mask;

/* FMT values of PT 205 and 206. */
#define PJMEDIA_RTCP_FB_NACK        1
#define PJMEDIA_RTCP_FB_NACK2       13
#define PJMEDIA_RTCP_FB_TF          14
#define PJMEDIA_RTCP_FB_CC          15
#define PJMEDIA_RTCP_FB_PLI         1
#define PJMEDIA_RTCP_FB_RPSI        3
#define PJMEDIA_RTCP_FB_FIR         4
#define PJMEDIA_RTCP_FB_AFB         15

/* CC flags. */
#define PJMEDIA_RTCP_CC_REQUEST     0x1
#define PJMEDIA_RTCP_CC_GOP_INTEGRITY 0x4

/* At most this many sessions share one multi-session REMB. */
#define PJMEDIA_RTCP_FB_REMB_MAX    7

/* ---- Builders. *len holds the room on entry and the bytes written on
 * success; PJ_ETOOSMALL when the room is short, PJ_EINVAL for NULL. */

/* NACK of count ascending sequences (count > 0); nack_type 0 is the
 * generic NACK, anything else the second type (FMT 13). */
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_nack(pjmedia_rtcp_session *sess, void *buf,
                                                  pj_size_t *len, const pj_uint16_t *seq,
                                                  pj_size_t count, int nack_type);
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_pli(pjmedia_rtcp_session *sess, void *buf,
                                                 pj_size_t *len);
/* Carries the low 8 bits of the session's FIR counter. */
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_fir(pjmedia_rtcp_session *sess, void *buf,
                                                 pj_size_t *len);
/* 16 bytes, or 20 with the LTR frame's RTP sequence. */
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_rpsi(pjmedia_rtcp_session *sess, void *buf,
                                                  pj_size_t *len, unsigned pt, unsigned ltr_index,
                                                  pj_bool_t has_seq, pj_uint16_t seq);
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_cc(pjmedia_rtcp_session *sess, void *buf,
                                                pj_size_t *len, pj_uint16_t seq, pj_uint16_t flags,
                                                pj_uint32_t peer_rx_bitrate);
/* One 24-byte AFB REMB per session that has received RTP (at most 7),
 * each with that session's estimate to send and peer SSRC. */
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_fb_remb(pjmedia_rtcp_session *const *sess,
                                                     unsigned count, void *buf, pj_size_t *len);
/* From the session's NPSI send record. */
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_npsi(pjmedia_rtcp_session *sess, void *buf,
                                                  pj_size_t *len);
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_vpafb(pjmedia_rtcp_session *sess, void *buf,
                                                   pj_size_t *len, pj_uint16_t value);
/* PT 208, PT 210 and PT 209. */
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_remb(pjmedia_rtcp_session *sess, void *buf,
                                                  pj_size_t *len, pj_uint32_t bitrate);
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_remb_probe(pjmedia_rtcp_session *sess, void *buf,
                                                        pj_size_t *len, pj_uint32_t bitrate);
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_remb_rst(pjmedia_rtcp_session *sess, void *buf,
                                                      pj_size_t *len);

/* ---- Parsers. pkt/size is one RTCP packet as the compound walk cut it. */

/* Feedback dispatcher for PT 205 and 206; fmt is the FMT after the
 * standard-feedback remapping. PJ_SUCCESS when a message was taken,
 * PJ_EIGNORED when it was dropped, else the failing parser's status. */
PJ_DECL(pj_status_t) parse_rtcp_fb(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size,
                                   int second_nack_type, unsigned fmt);

/* The dispatcher's parsers, called after its SSRC checks. capacity bounds
 * the entries stored into the received NACK list (at most 100). */
PJ_DECL(pj_status_t) parse_rtcp_nack(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size,
                                     unsigned fmt, pj_size_t capacity);
PJ_DECL(pj_status_t) parse_rtcp_fir(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size);
PJ_DECL(pj_status_t) parse_rtcp_rpsi(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size);
PJ_DECL(pj_status_t) parse_rtcp_cc(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size);
PJ_DECL(pj_status_t) parse_rtcp_fb_remb(pjmedia_rtcp_session *sess, const void *pkt,
                                        pj_size_t size);
PJ_DECL(pj_status_t) parse_rtcp_npsi(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size);
PJ_DECL(pj_status_t) parse_rtcp_vpafb(pjmedia_rtcp_session *sess, const void *pkt,
                                      pj_size_t size);

/* PT 208 and PT 210. */
PJ_DECL(pj_status_t) parse_rtcp_remb(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size);
PJ_DECL(pj_status_t) parse_rtcp_remb_probe(pjmedia_rtcp_session *sess, const void *pkt,
                                           pj_size_t size);

/* FMT of a received feedback packet of type pt: in standard-feedback mode
 * PT 205 with the session's feedback format byte reads as 14. */
PJ_DECL(unsigned) rtcp_fb_fmt_from_wire(const pjmedia_rtcp_session *sess, unsigned pt,
                                        unsigned fmt);
/* The reverse on send: FMT 14 of PT 205 goes out as the format byte. */
PJ_DECL(unsigned) rtcp_fb_fmt_to_wire(const pjmedia_rtcp_session *sess, unsigned pt,
                                      unsigned fmt);

/* ---- Packet kinds. */

/* ORs the kind bits of every packet of the compound packet that lies
 * wholly inside the buffer. PJ_EBUG when it is not RTCP. With std_fb, PT
 * 205 of FMT fb_fmt counts as transport-wide feedback. */
PJ_DECL(pj_status_t) pjmedia_rtcp_get_pkt_type_mask(const void *pkt, pj_size_t len,
                                                    pj_uint32_t *mask, pj_bool_t std_fb,
                                                    pj_uint8_t fb_fmt);

/* Whether an RTP packet (first header byte, sequence) answers one of our
 * NACKs: only packets with the extension bit, looked up in the NACK send
 * list. */
PJ_DECL(pj_bool_t) pjmedia_rtcp_is_nacked_seq(const pjmedia_rtcp_session *sess,
                                              pj_uint8_t rtp_byte0, pj_uint16_t seq);

/* ---- REMB bitrate as 24-bit exponent/mantissa value V = E << 18 | M. */

PJ_DECL(pj_uint32_t) rtcp_remb_encode(pj_uint32_t bitrate);
/* PJ_EINVAL when the exponent is above 14. */
PJ_DECL(pj_status_t) rtcp_remb_decode(pj_uint32_t v, pj_uint32_t *bitrate);
/* V as bytes 17-19 of an AFB REMB: the published layout with std_fb, else
 * the engine's (exponent in the low 6 bits of the first byte). */
PJ_DECL(void) rtcp_remb_to_wire(pj_uint32_t v, pj_bool_t std_fb, pj_uint8_t out[3]);
PJ_DECL(pj_uint32_t) rtcp_remb_from_wire(const pj_uint8_t in[3], pj_bool_t std_fb);

PJ_END_DECL

#endif /* __PJMEDIA_RTCP_FB_H__ */
