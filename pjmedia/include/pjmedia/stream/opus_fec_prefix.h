/* The prefix of older frames in front of an audio packet's own Opus
 * payload, sent with payload type 125: low-bitrate redundancy copies of the
 * frames just before the packet, made into one Opus packet, so that a
 * receiver that lost those frames can fill them.
 *
 *   0xFF, then a regular Opus packet            (empty prefix)
 *   b0 b1, L bytes of redundancy, regular packet (prefix)
 *   a regular Opus packet                        (b1 without the signature)
 *
 * L = b0 x 4 + (b1 & 3) + 1, so 1 <= L <= 1,020 (b0 0xFF is the empty
 * prefix); b1 & 0x3C is the signature 0x24; a reader skips a prefix whose
 * b1 has bit 6 or 7 set.
 *
 * The writer runs on the send path with the Opus FEC cache's mutex held
 * between its lookup and its release; the reader runs under the jitter
 * buffer's mutex, which also guards the staging buffer. Nothing is
 * allocated after init. */
#ifndef __PJMEDIA_STREAM_OPUS_FEC_PREFIX_H__
#define __PJMEDIA_STREAM_OPUS_FEC_PREFIX_H__

#include <pjmedia/codec.h>
#include <pjmedia/stream/ko_stream_cache.h>
#include <pjmedia/stream/stream_cache_repack.h>

PJ_BEGIN_DECL

#define STREAM_OPUS_FEC_PT 125
#define STREAM_OPUS_FEC_REGULAR_PT 120  /* what the codec is told for the parts */
#define STREAM_OPUS_FEC_EMPTY 0xFF
#define STREAM_OPUS_FEC_HDR 2
#define STREAM_OPUS_FEC_MAX_LEN 1020
#define STREAM_OPUS_FEC_MAX_FRAMES 48
#define STREAM_OPUS_FEC_LOCAL_SIZE 1468
#define STREAM_OPUS_FEC_STAGING_SIZE 61440

#define STREAM_OPUS_FEC_OFF 0
#define STREAM_OPUS_FEC_READ 1
#define STREAM_OPUS_FEC_WRITE 2         /* and read */

/* What the prefix needs of its stream; embedded in the stream. */
typedef struct stream_opus_fec
{
    int fec_mode;
    stream_repack_ctx repack;   /* the codec, frame ms, samples per ms */
    ko_stream_cache *cache;     /* the Opus FEC cache (writing) */
    pj_uint8_t *staging;        /* the redundancy frames read (decoding) */
    pj_uint8_t local[STREAM_OPUS_FEC_LOCAL_SIZE];
    pj_uint64_t tx_bytes;       /* prefix bytes sent, headers included */
    pj_uint64_t tx_frames;      /* redundancy frames sent */
    pj_uint64_t rx_bytes;       /* prefix bytes received, headers included */
} stream_opus_fec;

/* Sets fec up; with a pool and a mode other than off the staging buffer
 * comes from it (a decoding stream). PJ_EINVAL for a mode above 2, a
 * missing codec or a frame length of 0; PJ_ENOMEM. */
PJ_DECL(pj_status_t) stream_opus_fec_init(stream_opus_fec *fec, pj_pool_t *pool, int fec_mode,
                                          const stream_repack_ctx *repack,
                                          ko_stream_cache *cache);

/* Forgets the codec, cache and staging buffer (the memory goes with the
 * pool). */
PJ_DECL(pj_status_t) stream_opus_fec_deinit(stream_opus_fec *fec);

/* Writes the two header bytes for a prefix of len bytes. PJ_EINVAL for a
 * len outside 1..1,020. */
PJ_DECL(pj_status_t) stream_opus_fec_write_header(pj_uint8_t hdr[STREAM_OPUS_FEC_HDR],
                                                  unsigned len);

/* Reads the two header bytes: PJ_ENOTFOUND when b1 has no signature, else
 * the prefix length and whether the reader skips it. */
PJ_DECL(pj_status_t) stream_opus_fec_read_header(const pj_uint8_t hdr[STREAM_OPUS_FEC_HDR],
                                                 unsigned *len, pj_bool_t *skip);

/* Prefixes the packet in place with the redundancy copies of up to wanted
 * frames (48 at most) that end right before its first frame; the packet's
 * timestamp is its last frame's, frames the count it holds. The prefix
 * gets at most *room - size - 2 bytes and never more than 1,020. On
 * success size grows by L + 2, bit info gets PJMEDIA_AUD_FRM_OPUS_REDUNDANCY
 * (send it with payload type 125) and *room becomes what is left after
 * it. PJ_ETOOSMALL when the room, the packet's capacity or the prefix room
 * cannot take all the frames found; PJ_ENOTFOUND when the cache holds
 * none (send without prefix); PJ_EBUG for a bad lookup; PJ_EINVALIDOP
 * unless writing is on. The packet is unchanged on every failure. */
PJ_DECL(pj_status_t) stream_append_opus_fec(stream_opus_fec *fec, unsigned wanted,
                                            unsigned frames, pjmedia_frame *packet,
                                            unsigned *room);

/* Splits a payload of type 125 into frame records (*count the room in, the
 * records filled out): redundancy frames first (bit info
 * PJMEDIA_AUD_FRM_OPUS_REDUNDANCY, data in the staging buffer, the last
 * one a frame before the first regular frame), then the regular ones. A
 * prefix that cannot be parsed gives the regular frames alone. PJ_EEOF,
 * no frames, for a prefix longer than the payload; PJ_ETOOSMALL when the
 * redundancy frames overflow the staging buffer; else the codec's parse
 * status. */
PJ_DECL(pj_status_t) stream_parse_opus_ext(stream_opus_fec *fec, const void *payload,
                                           pj_size_t size, const pj_timestamp *ts,
                                           unsigned *count, pjmedia_frame frames[]);

PJ_END_DECL

#endif
