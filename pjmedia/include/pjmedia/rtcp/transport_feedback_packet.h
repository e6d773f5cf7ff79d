/* The transport-wide feedback body: the packet status chunks and receive
 * deltas of one media source, built from arrivals or parsed from the wire.
 *
 * Wire layout (big-endian): packet sender SSRC, media source SSRC, base
 * sequence (16), status count (16), reference time (signed 24, 64 ms
 * units), feedback count (8, always 0), 2-byte status chunks, receive
 * deltas in 250 us ticks (1 byte for a small delta, 2 signed bytes for a
 * large one), zero padding to a multiple of 4.
 *
 * The body keeps its statuses in storage its owner gives it, so that
 * building one on a per-packet path takes no heap memory; a received body
 * is read in place by a reader that needs none. */
#ifndef __PJMEDIA_RTCP_TRANSPORT_FEEDBACK_PACKET_H__
#define __PJMEDIA_RTCP_TRANSPORT_FEEDBACK_PACKET_H__

#include <pj/types.h>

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

/* Most statuses a body carries: the status count is 16 bits. */
#define TF_PACKET_MAX_STATUS    65535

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
    pj_uint8_t *symbols;                /* the owner's: capacity of them, TF_SYMBOL_* */
    pj_int16_t *deltas;                 /* the owner's: capacity of them, in ticks */
    pj_uint32_t capacity;
    pj_uint32_t status_count;
    pj_uint32_t delta_count;            /* one per received status */
} transport_feedback_packet;

/* A received body read in place, one status at a time. */
typedef struct tf_packet_reader
{
    const pj_uint8_t *body;
    pj_uint32_t sender_ssrc;
    pj_uint32_t media_ssrc;
    pj_uint16_t base_seq;
    pj_int32_t ref_time;                /* sign-extended */
    pj_uint8_t fb_count;
    pj_uint32_t status_count;
    pj_uint32_t index;                  /* statuses read */
    pj_size_t chunk_off;                /* the next chunk */
    pj_size_t delta_off;                /* the next delta */
    pj_uint16_t chunk;                  /* the chunk being read */
    pj_uint32_t chunk_pos;              /* its statuses read */
    pj_uint32_t chunk_len;              /* its statuses */
} tf_packet_reader;

PJ_BEGIN_DECL

/* Empties the body (both SSRCs 0, no base) and gives it room for capacity
 * statuses: symbols and deltas of capacity entries each, which outlive
 * the body. */
PJ_DECL(pj_status_t) tf_packet_init(transport_feedback_packet *pkt, pj_uint8_t *symbols,
                                    pj_int16_t *deltas, pj_uint32_t capacity);
PJ_DECL(pj_status_t) tf_packet_set_ssrcs(transport_feedback_packet *pkt, pj_uint32_t sender_ssrc,
                                         pj_uint32_t media_ssrc);

/* Base sequence and reference time (arrival / 64 ms); clears the
 * statuses. */
PJ_DECL(pj_status_t) tf_packet_set_base(transport_feedback_packet *pkt, pj_uint16_t seq,
                                        pj_int64_t arrival_us);

/* Adds the packet seq received at arrival_us: the base sequence or one
 * newer than the last added (16-bit unwrapped); sequences in between are
 * not received. PJ_FALSE, leaving the body as it was, for an older
 * sequence, a delta beyond 16 signed bits of ticks, a status count
 * reaching 2^16 or more statuses than the body has room for. */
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

/* Checks a body (from its packet sender SSRC) of len bytes and reads its
 * header; PJ_FALSE, with a log line, for a body that is short, empty or
 * claims more chunks or deltas than it holds. body must outlive the
 * reader. */
PJ_DECL(pj_bool_t) tf_packet_reader_open(tf_packet_reader *r, const pj_uint8_t *body,
                                         pj_size_t len);
/* The next status: its symbol and, for a received one, its delta in ticks
 * (0 otherwise). PJ_FALSE when every status was read. */
PJ_DECL(pj_bool_t) tf_packet_reader_next(tf_packet_reader *r, pj_uint8_t *symbol,
                                         pj_int16_t *delta);

/* Reads a body into pkt, keeping pkt's storage; PJ_FALSE as
 * tf_packet_reader_open(), or when pkt has no room for its statuses. */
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
