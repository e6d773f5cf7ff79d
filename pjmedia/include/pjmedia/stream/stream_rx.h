/* The audio stream's receive side: packets from the splitter into the
 * jitter buffer, frames out of it for the bridge, the NACK requests built
 * at the end of each pull, the RTCP received, and the audio the video
 * stream carries in its packets.
 *
 * Receive callbacks run on the media endpoint's I/O threads, get_frame on
 * the playback thread; each counts itself in so destroy waits for it. The
 * jitter-buffer mutex is taken around the buffer's work, the RTCP mutex
 * around the session's (always after the jitter-buffer one). Requests for
 * the encoding stream are posted as events, never delivered inside. */
#ifndef __PJMEDIA_STREAM_STREAM_RX_H__
#define __PJMEDIA_STREAM_STREAM_RX_H__

#include <pjmedia/frame.h>
#include <pjmedia/port.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/rtp_ext.h>
#include <pjmedia/stream/stream.h>

PJ_BEGIN_DECL

struct pjmedia_rtp_seq_status;

/* Most sequences one NACK request or event carries. */
#define PJMEDIA_STREAM_RX_NACK_MAX PJMEDIA_RTCP_NACK_LIST_MAX
/* Most SSRCs a stream-subscription event carries. */
#define PJMEDIA_STREAM_RX_SUB_SSRC_MAX 4
/* Frames one packet is split into at most. */
#define PJMEDIA_STREAM_RX_MAX_FRAMES 48
/* A jitter-buffer frame read for decoding is cut to this. */
#define PJMEDIA_STREAM_RX_FRAME_BUF 4096
/* The data of PJMEDIA_EVENT_SEND_RTCP (data.u64). */
#define PJMEDIA_STREAM_SEND_RTCP_ANSWER 1       /* first SR/RR answered */
#define PJMEDIA_STREAM_SEND_RTCP_INITIAL_SR 5   /* tenth packet received */

/* PJMEDIA_EVENT_NACK and PJMEDIA_EVENT_NACK_AUDIO data: the sequences (or
 * frame numbers) the peer asked for. */
typedef struct pjmedia_stream_nack_event
{
    pj_uint32_t count;
    pj_uint16_t seq[PJMEDIA_STREAM_RX_NACK_MAX];
} pjmedia_stream_nack_event;

/* PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH data. */
typedef struct pjmedia_stream_initial_bw_event
{
    pj_uint32_t peer_ssrc;
    pj_uint32_t rate[2];
} pjmedia_stream_initial_bw_event;

/* PJMEDIA_EVENT_PEER_STREAM_SUBSCRIPTION data. */
typedef struct pjmedia_stream_subscription_event
{
    pj_uint32_t ssrc[PJMEDIA_STREAM_RX_SUB_SSRC_MAX];
    pj_uint32_t count;
    pj_uint32_t value;                  /* the extension's subscribed word */
    pj_uint32_t peer_ssrc;              /* the stream's peer media SSRC */
} pjmedia_stream_subscription_event;

/* ---- Splitter callbacks (user data: the stream) --------------------- */

/* Media and prefixed packets: on_rx_packet, not piggybacked. */
PJ_DECL(void) on_rx_rtp(void *stream, void *pkt, pj_ssize_t len, int pt, pj_uint32_t ssrc);
PJ_DECL(void) on_rx_fec_cb(void *stream, void *pkt, pj_ssize_t len, int pt, pj_uint32_t ssrc);
PJ_DECL(void) on_rx_oob_nack(void *stream, void *pkt, pj_ssize_t len, int pt,
                             pj_uint32_t ssrc);
/* flag: the RTCP packet's video marker, handed to the session's parser. */
PJ_DECL(void) on_rx_rtcp(void *stream, void *pkt, pj_ssize_t len, int flag, pj_uint32_t ssrc);

/* One media packet (a negative len is the socket's error). Counted in
 * busy; nothing happens for a stream being destroyed. */
PJ_DECL(void) on_rx_packet(pjmedia_stream *stream, const void *pkt, pj_ssize_t len, int pt,
                           pj_bool_t piggybacked);
/* One ULPFEC packet: bitrate, estimator and feedback only, never audio. */
PJ_DECL(void) on_rx_fec(pjmedia_stream *stream, const void *pkt, pj_ssize_t len, int pt,
                        pj_bool_t piggybacked);

/* ---- Jitter buffer and pulls ---------------------------------------- */

/* Splits a payload into frames and puts them (under the jitter-buffer
 * mutex, which the caller holds). *discarded becomes 1 when a put was
 * refused. 70004 for missing arguments; the codec's parse status. */
PJ_DECL(pj_status_t) stream_put_payload_to_jbuf(pjmedia_stream *stream, const void *payload,
                                                unsigned size, const void *rtp_hdr, int pt,
                                                const struct pjmedia_rtp_seq_status *seq_st,
                                                pj_bool_t count_frames, pj_bool_t retrans,
                                                pj_bool_t *discarded);

/* The port operation: linear PCM, the port's samples per frame filled
 * with decoded, concealed or zero frames. Counted in busy. */
PJ_DECL(pj_status_t) stream_get_frame(pjmedia_port *port, pjmedia_frame *frame);

/* Before a decoded frame's bookkeeping (and at destroy): a gap since the
 * expected decode time goes to the loss buckets. */
PJ_DECL(pj_status_t) stream_update_frame_loss(pjmedia_stream *stream);

/* ---- NACK requests -------------------------------------------------- */

/* Schedules a request for sequence + 1 after frames frames and the
 * jitter delay (at least 20 ms). */
PJ_DECL(pj_status_t) stream_schedule_rtx_nack(pjmedia_stream *stream, unsigned frames,
                                              pj_uint16_t seq);
/* The scheduled sequence when its time has come (*count 1, the next one
 * scheduled), else *count 0. */
PJ_DECL(pj_status_t) stream_next_rtx_nack(pjmedia_stream *stream, pj_uint16_t *seq,
                                          unsigned *count);
/* The request at the end of a pull (jitter-buffer mutex held): the list of
 * the configured kind, at most 100, through the session. PJ_ENOTFOUND for
 * an empty list. */
PJ_DECL(pj_status_t) stream_send_audio_nack(pjmedia_stream *stream);
/* Sends the NACK list stored in the session (type per the session) as its
 * own RTCP packet; the RTCP mutex is taken inside. */
PJ_DECL(pj_status_t) stream_send_nack_rtcp(pjmedia_stream *stream);

/* ---- Estimators and RTT --------------------------------------------- */

PJ_DECL(pj_status_t) stream_feed_bwe(pjmedia_stream *stream, const void *pkt, pj_size_t len,
                                     const void *rtp_hdr, const pjmedia_rtp_ext_info *ext);
/* A zero-rate signature seen by the decoder: published once. */
PJ_DECL(pj_status_t) stream_on_rx_zero_rate_sig(pjmedia_stream *stream, int flag);
/* The session's last and largest round trip in microseconds; 0 without
 * one (or in SFU mode, whose end-to-end figures are not reachable here). */
PJ_DECL(pj_uint32_t) stream_get_rtt_us(pjmedia_stream *stream, unsigned idx);
PJ_DECL(pj_uint32_t) stream_get_rtt_max_us(pjmedia_stream *stream, unsigned idx);
/* The participant's name: the info name of a decoding stream, the CNAME of
 * session idx of an encoding one; "" when there is none. */
PJ_DECL(const char *) stream_get_rtcp_name(const pjmedia_stream *stream, unsigned idx);

/* ---- Audio carried in video packets --------------------------------- */

/* Stores the switches (time-out 0 while disabled). 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_piggyback_set_params(pjmedia_stream *stream,
                                                         pj_bool_t enable, unsigned timeout_ms);
PJ_DECL(pj_status_t) pjmedia_stream_piggyback_set_video_enabled(pjmedia_stream *stream,
                                                                pj_bool_t on);
/* One audio packet of the unsent frames into buf (capacity bytes) for the
 * video stream: 70004 for missing arguments, 70020 unless the stream
 * encodes with piggyback on; else pjmedia_stream_get_unsent_packet. */
PJ_DECL(pj_status_t) pjmedia_stream_get_piggyback_packet(pjmedia_stream *stream, void *buf,
                                                         unsigned capacity, unsigned *len);
/* An audio packet split off a received video packet: 70020 unless the
 * stream decodes, 70004 for missing arguments; 12 bytes or less are
 * ignored. */
PJ_DECL(pj_status_t) audio_piggyback(pjmedia_stream *stream, const void *pkt, unsigned len);
/* Packets handed out (encoding) or received (decoding) through video. */
PJ_DECL(pj_uint32_t) pjmedia_stream_get_piggyback_count(const pjmedia_stream *stream);

PJ_END_DECL

#endif
