/* The encoding audio stream's send path: captured frames are encoded into
 * the stream cache and cut from it into packets (several frames each when
 * the stream repacks), optionally behind the prefix of older frames, then
 * protected with ULPFEC, resent after a fixed delay, and accounted in the
 * RTCP session; RTCP reports and REMB are scheduled from here too.
 *
 * Everything runs on the capture thread that calls put_frame, except
 * stream_on_rtp_sent, which runs on the thread handing the packet to the
 * network. Locks are taken in the stream's order (cache, OOB, RTCP); a
 * report is never sent with the cache's mutex held. Nothing here
 * allocates. */
#ifndef __PJMEDIA_STREAM_STREAM_SEND_H__
#define __PJMEDIA_STREAM_STREAM_SEND_H__

#include <pjmedia/frame.h>
#include <pjmedia/stream/ko_stream_cache.h>
#include <pjmedia/stream/stream.h>

PJ_BEGIN_DECL

struct pjmedia_rtp_session;
struct pjmedia_channel;

/* The initial-bandwidth extension goes off this long after creation. */
#define PJMEDIA_STREAM_INITIAL_BW_MS 3000
/* VAD comes back after this much audio was sent. */
#define PJMEDIA_STREAM_VAD_OFF_MS 600
/* Unsent entries one flush takes at most. */
#define PJMEDIA_STREAM_FLUSH_MAX 48
/* What a DTX period adds to the DTX duration. */
#define PJMEDIA_STREAM_DTX_PERIOD_MS 420
/* A REMB is sent at most this often, and not this soon after a report. */
#define PJMEDIA_STREAM_REMB_MIN_MS 1000
#define PJMEDIA_STREAM_REMB_AFTER_REPORT_MS 500

/* One frame from the bridge (the port's put_frame once the stream is
 * counted in): switches the initial-bandwidth extension off when due,
 * re-enables VAD, and encodes through the asymmetric buffer when the
 * encoder's frame time differs. Returns the last non-zero status of the
 * encoder passes. PJ_EINVAL for NULL. */
PJ_DECL(pj_status_t) stream_send_put_frame(pjmedia_stream *stream, const pjmedia_frame *frame);

/* One frame of the encoder's frame time: encoded into the cache (and its
 * redundancy copy into the Opus FEC cache), then flushed. PJ_EINVALIDOP
 * without RTCP session; 0 while paused. */
PJ_DECL(pj_status_t) stream_put_frame_imp(pjmedia_stream *stream, const pjmedia_frame *frame);

/* Whether fresh frames wait for the video stream to carry them. */
PJ_DECL(pj_bool_t) stream_piggyback_timeout_due(const pjmedia_stream *stream, pj_bool_t force);

/* Packets cut from all unsent entries, or from those at least ms old
 * (force off). PJ_EIGNORED when nothing was sent. */
PJ_DECL(pj_status_t) stream_cache_flush(pjmedia_stream *stream, pj_bool_t force);
PJ_DECL(pj_status_t) stream_cache_flush_timeout(pjmedia_stream *stream, unsigned ms);

/* Cuts packets from count entries (oldest first) while a packet's worth
 * waits, or all of them with force; the caller holds the cache's mutex.
 * PJ_EIGNORED when nothing was sent; PJ_ETOOSMALL when the header leaves
 * no room in the MTU; else the first repacking or send error. */
PJ_DECL(pj_status_t) stream_cache_flush_imp(pjmedia_stream *stream,
                                            ko_stream_cache_entry *const *entries,
                                            unsigned count, pj_bool_t force);

/* Sends the payload frame->buf (frame->size bytes) that sits *hdr_len
 * bytes into the stream's packet buffer: PT 125 when it carries the
 * prefix, else the media PT; marker unless no_marker. *hdr_len becomes the
 * header written. Then the resend of an older packet when the resend
 * interval asks for one, ULPFEC and the RTCP accounting. The send status;
 * a failure counts a send error. */
PJ_DECL(pj_status_t) stream_send_cached_packet(pjmedia_stream *stream, pjmedia_frame *frame,
                                               unsigned *hdr_len, pj_bool_t no_marker);

/* Writes ses's header (and extension) for pt right before frame->buf,
 * whose room in front is *len bytes, moving the payload when the header
 * came out shorter; the frame's RTP timestamp and the marker are set.
 * *len becomes the header's length. PJ_ETOOSMALL for a header longer than
 * the room. */
PJ_DECL(pj_status_t) stream_write_rtp_header(pjmedia_stream *stream,
                                             struct pjmedia_rtp_session *ses,
                                             pjmedia_frame *frame, unsigned *len,
                                             pj_bool_t no_marker, int pt);

/* Hands a sent packet (header + payload) to the ULPFEC sender and sends
 * the FEC packets it completes. 0 when ULPFEC is off. */
PJ_DECL(pj_status_t) stream_fec_add_packet(pjmedia_stream *stream, const pj_uint8_t *packet,
                                           const pjmedia_frame *frame, unsigned hdr_len);

/* Sends the FEC packets the sender holds on the FEC session; *sent (may
 * be NULL) counts them. A packet longer than the FEC buffer is dropped
 * with a line. Under the OOB mutex. PJ_EINVALIDOP without RTCP session. */
PJ_DECL(pj_status_t) send_fec_packets(pjmedia_stream *stream, unsigned *sent);

/* PJMEDIA_EVENT_RTCP_LINK_STATS data: one entry per RTCP session of the
 * stream when it sends a report with RTCP-statistics events on. */
#define PJMEDIA_STREAM_LINK_STATS_MAX 7
typedef struct pjmedia_stream_link_value
{
    int last, min, max, mean;
} pjmedia_stream_link_value;

typedef struct pjmedia_stream_link_stat
{
    pj_uint32_t peer_ssrc;
    float loss_rx;                      /* what we lose of the peer's, 0..1 */
    float loss_tx;                      /* what the peer loses of ours, 0..1 */
    pjmedia_stream_link_value rtt;      /* us */
    pjmedia_stream_link_value jitter;   /* us, of what we receive */
    pj_uint32_t reports_rx;             /* reports received from the peer */
    pj_uint32_t reports_tx;             /* reports sent to it */
} pjmedia_stream_link_stat;

typedef struct pjmedia_stream_link_stats_event
{
    pj_uint64_t now_ms;                 /* the stream's clock */
    pj_uint32_t count;
    pjmedia_stream_link_stat link[PJMEDIA_STREAM_LINK_STATS_MAX];
} pjmedia_stream_link_stats_event;

/* One compound RTCP packet from flags (pjmedia_rtcp_pkt_mask: reports,
 * SDES, BYE, REMB, NACK, transport feedback), each part built in what is
 * left of the stream's 1,420-byte buffer or left out with its line.
 * PJ_EIGNORED for flags 0; PJ_EINVALIDOP without session; PJ_EUNKNOWN when
 * no part was built. lock: take the RTCP mutex (else the caller holds it). */
PJ_DECL(pj_status_t) send_rtcp(pjmedia_stream *stream, unsigned flags, const pj_str_t *bye_reason,
                               pj_bool_t feedback, pj_bool_t lock);

/* A report once the RTP timestamp moved an RTCP interval past the last;
 * the first call only starts the count. */
PJ_DECL(pj_status_t) stream_check_periodic_rtcp(pjmedia_stream *stream, pj_uint32_t rtp_ts);

/* Runs the attached estimators and sends a REMB when an estimate fell, or
 * at most once a second while no report just went out. */
PJ_DECL(pj_status_t) stream_send_remb_if_due(pjmedia_stream *stream);

/* Puts the media session's timestamp back on the time elapsed since the
 * media time base (whole frames) when it drifted beyond the tolerance, or
 * always with force. PJ_EINVALIDOP without a time base. */
PJ_DECL(pj_status_t) update_rtp_session_ts(pjmedia_stream *stream,
                                           struct pjmedia_channel *channel,
                                           pj_bool_t force);

/* The packet reached the network: the extenders of the FEC (PT 124) or
 * media session stamp it, and the sent-packet store records it. */
PJ_DECL(pj_status_t) stream_on_rtp_sent(pjmedia_stream *stream, void *packet, pj_size_t length,
                                        int pt);

/* The splitter's sent-packet callback over stream_on_rtp_sent. */
PJ_DECL(void) stream_on_rtp_sent_cb(void *user_data, const void *packet, pj_size_t length,
                                    int pt);

PJ_END_DECL

#endif
