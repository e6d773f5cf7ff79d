/* How an encoding audio stream answers the peer's NACKs: by asking the
 * transport to send its cached packets again (by RTP sequence or, for
 * frame numbers, through the transport's packet cache), or by repacking
 * the frames from its own stream cache and sending them on the separate
 * out-of-band NACK session.
 *
 * The stream cache's mutex is held while a run is repacked and sent; the
 * callers hold none of the stream's mutexes (a list read under the RTCP
 * mutex is copied out first). */
#ifndef __PJMEDIA_STREAM_STREAM_RESEND_H__
#define __PJMEDIA_STREAM_STREAM_RESEND_H__

#include <pjmedia/stream/ko_stream_cache.h>
#include <pjmedia/stream/stream.h>

PJ_BEGIN_DECL

/* Most numbers one NACK list carries; a longer one is served up to it. */
#define PJMEDIA_STREAM_NACK_MAX 100
/* IP and UDP bytes counted with each resent packet. */
#define PJMEDIA_STREAM_IP_UDP_BYTES 28

/* First-type NACK, RTP sequence numbers: the transport resends each one;
 * a missing operation or a failure counts a failed retransmission.
 * PJ_EINVAL for a NULL stream or list, PJ_EINVALIDOP for a stream that
 * does not encode. */
PJ_DECL(pj_status_t) stream_resend_nacked(pjmedia_stream *stream, const pj_uint16_t *seqs,
                                          unsigned count);

/* Second-type NACK, 16-bit frame numbers: from the stream cache on the
 * out-of-band session when the stream has one, else through the
 * transport's packet cache. Errors as stream_resend_nacked. */
PJ_DECL(pj_status_t) stream_handle_nack2(pjmedia_stream *stream, const pj_uint16_t *numbers,
                                         unsigned count);

/* The frame numbers mapped to the packets of the transport's packet cache
 * that carry them, each resent. PJ_ENOTSUP without a packet cache. */
PJ_DECL(pj_status_t) stream_resend_nacked_cached(pjmedia_stream *stream,
                                                 const pj_uint16_t *numbers, unsigned count);

/* The cached frames of the numbers that were sent at most once, in runs
 * of consecutive numbers, each run repacked and sent on the out-of-band
 * session. Every entry found counts one examination. PJ_ENOTSUP without a
 * stream cache. */
PJ_DECL(pj_status_t) stream_resend_nacked_oob(pjmedia_stream *stream,
                                              const pj_uint16_t *numbers, unsigned count);

/* Repacks the first entries of a run of *run into one packet after
 * hdr_len bytes of packet (room bytes in all) and sends it on the
 * out-of-band session, not to be cached by the transport; *run shrinks by
 * the entries used up (at least one). Sent entries count one more send at
 * the current time. PJ_EIGNORED when nothing in front could be packed;
 * else the repacking, header or send status. The caller holds the stream
 * cache's mutex. */
PJ_DECL(pj_status_t) stream_cache_oob_flush(pjmedia_stream *stream,
                                            ko_stream_cache_entry *const *entries,
                                            unsigned *run, pj_uint8_t *packet, unsigned room,
                                            unsigned hdr_len);

PJ_END_DECL

#endif
