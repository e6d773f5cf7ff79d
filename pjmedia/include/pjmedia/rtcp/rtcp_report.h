/* Sender and receiver reports with the engine's extension words, SDES and
 * BYE in both directions, and the receive dispatcher that walks a compound
 * RTCP packet.
 *
 * Callers hold their stream's RTCP mutex; the SR/RR builders write into
 * the group's shared packet buffer, so the streams of one group must not
 * build reports at the same moment. */
#ifndef __PJMEDIA_RTCP_REPORT_H__
#define __PJMEDIA_RTCP_REPORT_H__

#include <pjmedia/rtcp/rtcp.h>

PJ_BEGIN_DECL

/* A report block without and with its extension words. */
#define PJMEDIA_RTCP_RB_LEN         32
#define PJMEDIA_RTCP_RB_EXT_LEN     48
#define PJMEDIA_RTCP_SR_INFO_LEN    20

/* Flow-control values a received report may carry; larger ones read 0. */
#define PJMEDIA_RTCP_FC_MAX_BITRATE 1000000
#define PJMEDIA_RTCP_FC_MAX_WIDTH   1280
#define PJMEDIA_RTCP_FC_MAX_FPS     30

/* The seven SDES items, in type order 1..7; empty ones are not sent. */
typedef struct pjmedia_rtcp_sdes
{
    pj_str_t cname;
    pj_str_t name;
    pj_str_t email;
    pj_str_t phone;
    pj_str_t loc;
    pj_str_t tool;
    pj_str_t note;
} pjmedia_rtcp_sdes;

/* SR (76 bytes) when the group sent RTP since its last SR or always sends
 * SRs, else RR (56 bytes), each with one 48-byte block. *ret_p_pkt points
 * into the group's packet buffer: copy it before the next build. */
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp(pjmedia_rtcp_session *sess, pj_uint32_t estimate,
                                             pj_uint32_t ext5, pj_uint32_t cur_rx_bitrate,
                                             void **ret_p_pkt, int *len);

/* One SR/RR with a 32-byte block per session (at most 7), each with its
 * session's estimate to send; the first session's group decides SR or RR. */
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_multi(pjmedia_rtcp_session *const *sess,
                                                   unsigned count, void **ret_p_pkt, int *len);

/* The first 32 bytes of a report block for the session's peer; now and
 * wall are the report's time. */
PJ_DECL(pj_status_t) pjmedia_rtcp_fill_report_block(pjmedia_rtcp_session *sess, void *block,
                                                    pj_uint32_t estimate, const pj_timestamp *now,
                                                    const pj_time_val *wall);

/* Our block among count blocks in a report area of len bytes: the one for
 * the group's SSRC, or for its FEC SSRC (whose SSRC is then rewritten in
 * place). PJ_ENOTFOUND when there is none. */
PJ_DECL(pj_status_t) pjmedia_rtcp_find_report_block(pjmedia_rtcp_session *sess, void *area,
                                                    pj_size_t len, unsigned count,
                                                    pj_uint8_t **block, pj_size_t *block_len);

/* One SR (PT 200) or RR (PT 201) of size bytes; other types are ignored. */
PJ_DECL(pj_status_t) parse_rtcp_report(pjmedia_rtcp_session *sess, void *pkt, pj_size_t size,
                                       int sse, int is_video);

/* peer: the values stand for what the peer asked; else they go out in
 * every single-session SR/RR of the group. */
PJ_DECL(pj_status_t) pjmedia_rtcp_set_flow_control_params(pjmedia_rtcp_session *sess,
                                                          pj_bool_t peer, pj_uint32_t bitrate,
                                                          pj_uint16_t max_width, pj_uint16_t fps);

/* *length: the room in buf on entry, the bytes written on return.
 * PJ_EINVAL for a NULL argument or an item or reason of 256 bytes or more,
 * PJ_ETOOSMALL when the packet does not fit (nothing is written). */
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_sdes(pjmedia_rtcp_session *sess, void *buf,
                                                  pj_size_t *length,
                                                  const pjmedia_rtcp_sdes *sdes);
PJ_DECL(pj_status_t) pjmedia_rtcp_build_rtcp_bye(pjmedia_rtcp_session *sess, void *buf,
                                                 pj_size_t *length, const pj_str_t *reason);

/* A received SDES or BYE packet of size bytes. */
PJ_DECL(pj_status_t) parse_rtcp_sdes(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size);
PJ_DECL(pj_status_t) parse_rtcp_bye(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size);

/* A received compound packet. Every part's length is checked first: one
 * that runs past the end refuses the whole packet (PJ_ETOOSMALL, counted
 * in rx.rtcp_overrun) before any part is parsed. pkt is writable because
 * a report block for the FEC SSRC is rewritten in place. */
PJ_DECL(pj_status_t) pjmedia_rtcp_rx_rtcp(pjmedia_rtcp_session *sess, void *pkt, pj_size_t size,
                                          int sse, int second_nack_type, int is_video);

PJ_END_DECL

#endif /* __PJMEDIA_RTCP_REPORT_H__ */
