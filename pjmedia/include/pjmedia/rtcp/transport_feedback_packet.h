/* The transport-wide feedback body: the packet status chunks and receive
 * deltas of one media source, built from arrivals or parsed from the wire.
 *
 * Wire layout (big-endian): packet sender SSRC, media source SSRC, base
 * sequence (16), status count (16), reference time (signed 24, 64 ms
 * units), feedback count (8, always 0), 2-byte status chunks, receive
 * deltas in 250 us ticks (1 byte for a small delta, 2 signed bytes for a
 * large one), zero padding to a multiple of 4. */
#ifndef __PJMEDIA_RTCP_TRANSPORT_FEEDBACK_PACKET_H__
#define __PJMEDIA_RTCP_TRANSPORT_FEEDBACK_PACKET_H__

#include <pj/types.h>

#include <vector>

/* Status symbols. */
#define TF_SYMBOL_NOT_RECEIVED  0
#define TF_SYMBOL_SMALL_DELTA   1
#define TF_SYMBOL_LARGE_DELTA   2

#define TF_PACKET_HDR_LEN       16      /* both SSRCs to the feedback count */
#define TF_PACKET_MIN_LEN       18      /* the header and one chunk */
#define TF_PACKET_MAX_LEN       262144
#define TF_PACKET_TICK_US       250
#define TF_PACKET_REF_TIME_US   64000
/* FMT of the published RTPFB message. */
#define TF_PACKET_FMT           15

typedef struct transport_feedback_packet
{
    pj_uint32_t sender_ssrc;
    pj_uint32_t media_ssrc;
    pj_uint16_t base_seq;
    pj_int32_t ref_time;                /* 64 ms units; 24 bits on the wire */
    pj_uint8_t fb_count;
    pj_bool_t has_base;
    pj_int64_t last_seq;                /* unwrapped, -1: nothing added */
    pj_int64_t running_us;              /* arrival the next delta is taken from */
    std::vector<pj_uint8_t> symbols;    /* one per status, TF_SYMBOL_* */
    std::vector<pj_int16_t> deltas;     /* ticks, one per received status */
} transport_feedback_packet;

PJ_BEGIN_DECL

/* Empties the body (both SSRCs 0, no base). */
PJ_DECL(pj_status_t) tf_packet_init(transport_feedback_packet *pkt);
PJ_DECL(pj_status_t) tf_packet_set_ssrcs(transport_feedback_packet *pkt, pj_uint32_t sender_ssrc,
                                         pj_uint32_t media_ssrc);

/* Base sequence and reference time (arrival / 64 ms); clears the
 * statuses. */
PJ_DECL(pj_status_t) tf_packet_set_base(transport_feedback_packet *pkt, pj_uint16_t seq,
                                        pj_int64_t arrival_us);

/* Adds the packet seq received at arrival_us: the base sequence or one
 * newer than the last added (16-bit unwrapped); sequences in between are
 * not received. PJ_FALSE, leaving the body as it was, for an older
 * sequence, a delta beyond 16 signed bits of ticks or a status count
 * reaching 2^16. */
PJ_DECL(pj_bool_t) tf_packet_add_received(transport_feedback_packet *pkt, pj_uint16_t seq,
                                          pj_int64_t arrival_us);

/* Bytes the body takes on the wire, padding included; 0 with no status. */
PJ_DECL(pj_size_t) tf_packet_body_size(const transport_feedback_packet *pkt);

/* Writes the body at buf + *pos and advances *pos; PJ_FALSE (nothing
 * written) without statuses or when it does not fit in room bytes. */
PJ_DECL(pj_bool_t) tf_packet_write_body(const transport_feedback_packet *pkt, pj_uint8_t *buf,
                                        pj_size_t *pos, pj_size_t room);

/* The same as a whole published RTPFB message: the 4-byte RTCP header
 * (FMT 15, PT 205) and the body, whose SSRC words are the header's. */
PJ_DECL(pj_bool_t) tf_packet_write(const transport_feedback_packet *pkt, pj_uint8_t *buf,
                                   pj_size_t *pos, pj_size_t room);

/* Reads a body (from its packet sender SSRC) of len bytes; PJ_FALSE, with
 * a log line, for a body that is short, empty or claims more chunks or
 * deltas than it holds. */
PJ_DECL(pj_bool_t) tf_packet_parse(transport_feedback_packet *pkt, const pj_uint8_t *body,
                                   pj_size_t len);

PJ_DECL(pj_uint16_t) tf_packet_get_base_seq(const transport_feedback_packet *pkt);
/* Reference time x 64,000 us. */
PJ_DECL(pj_int64_t) tf_packet_get_base_time_us(const transport_feedback_packet *pkt);
PJ_DECL(pj_uint32_t) tf_packet_get_status_count(const transport_feedback_packet *pkt);
PJ_DECL(const pj_uint8_t *) tf_packet_get_symbols(const transport_feedback_packet *pkt);
PJ_DECL(pj_uint32_t) tf_packet_get_delta_count(const transport_feedback_packet *pkt);
PJ_DECL(const pj_int16_t *) tf_packet_get_deltas(const transport_feedback_packet *pkt);
PJ_DECL(pj_uint32_t) tf_packet_get_media_ssrc(const transport_feedback_packet *pkt);
PJ_DECL(pj_uint32_t) tf_packet_get_sender_ssrc(const transport_feedback_packet *pkt);

PJ_END_DECL

#endif /* __PJMEDIA_RTCP_TRANSPORT_FEEDBACK_PACKET_H__ */
