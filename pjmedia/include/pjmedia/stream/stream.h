/* The audio stream: one direction of one participant's audio, a port
 * between the conference bridge and the call's chain.
 *
 * The record (stream_record.h) holds the channels, codec, jitter buffer,
 * caches and splitter registrations; its statistics come from its first
 * RTCP session and its counters (stream_ctl.h has the rest of its
 * control). Stamps are the caller's clock (the call clock of the
 * engine). */
#ifndef __PJMEDIA_STREAM_H__
#define __PJMEDIA_STREAM_H__

#include <pj/math.h>
#include <pj/pool.h>
#include <pj/sock.h>
#include <pj/types.h>

#include <pjmedia/codec.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/transport/ko_transport.h>
#include <pjmedia/stream/jbuf.h>
#include <pjmedia/stream/stream_info.h>

PJ_BEGIN_DECL

typedef struct pjmedia_stream pjmedia_stream;

/* Direction bits of a stream. */
enum pjmedia_stream_dir
{
    PJMEDIA_STREAM_DIR_ENCODING = 1,
    PJMEDIA_STREAM_DIR_DECODING = 2
};

/* Reasons of a call-terminating RTCP BYE. */
#define PJMEDIA_RTCP_BYE_KO_CALL_TERMINATED "KO_CALL_TERMINATED"
#define PJMEDIA_RTCP_BYE_KO_CALL_SETUP_ERROR "KO_CALL_SETUP_ERROR"

/* Media path kinds of a remote address: 0 none, 1 peer-to-peer, 2 relay
 * over UDP, 3 relay over TCP. */
enum pjmedia_stream_path_kind
{
    PJMEDIA_STREAM_PATH_NONE = 0,
    PJMEDIA_STREAM_PATH_PEER = 1,
    PJMEDIA_STREAM_PATH_UDP_RELAY = 2,
    PJMEDIA_STREAM_PATH_TCP_RELAY = 3
};

/* What the RTCP session keeps of one direction. Times of the running
 * statistics are microseconds. All zero until an RTCP session fills
 * them. */
typedef struct pjmedia_stream_dir_stat
{
    pj_uint32_t loss;                   /* packets lost (transmit: as the peer reports) */
    pj_uint32_t dup;
    pj_uint32_t reorder;
    pj_math_stat loss_period;
    pj_math_stat jitter;
    pj_uint32_t bwe_avg_bps;            /* average bandwidth estimate */
    pj_uint32_t bitrate_meter_bps;      /* the direction's bitrate meter */
    pj_uint64_t update_stamp;           /* last update, the caller's clock */
    pj_uint32_t update_count;           /* 0: never updated */
} pjmedia_stream_dir_stat;

/* The RTCP part of a stream's statistics, written whole by the RTCP
 * session. */
typedef struct pjmedia_stream_rtcp_stat
{
    pjmedia_stream_dir_stat tx;
    pjmedia_stream_dir_stat rx;
    pj_uint32_t tx_send_errors;
    pj_math_stat rtt;
} pjmedia_stream_rtcp_stat;

/* What pjmedia_stream_get_stat() copies. A stream with an RTCP session
 * fills session from its first one and derives the counters above it
 * (start_stamp then is the session's high-resolution start). */
typedef struct pjmedia_stream_stat
{
    pj_uint64_t start_stamp;            /* creation */
    pj_uint32_t tx_pkt;
    pj_uint64_t tx_bytes;
    pj_uint32_t rx_pkt;
    pj_uint64_t rx_bytes;
    pj_uint64_t rx_last_rtp_stamp;      /* 0 before the first packet */
    pj_uint32_t rx_jitter_us;           /* last receive jitter */
    pj_uint8_t rx_loss_fraction;        /* of 256 */
    pj_uint32_t pip_rx_pkt;             /* received while in picture-in-picture */
    pj_uint32_t rtt_us;                 /* last round trip */
    pjmedia_stream_rtcp_stat rtcp;
    pjmedia_rtcp_stat session;          /* the first RTCP session's, whole */
    pj_bool_t has_jb;                   /* jb below was asked for and filled */
    pjmedia_jb_state jb;
} pjmedia_stream_stat;

/* What pjmedia_stream_get_codec_stat() gives for the directions asked
 * (pjmedia_stream_dir bits); the FEC-prefix counts only with the prefix
 * on. */
typedef struct pjmedia_stream_codec_stat
{
    pj_uint32_t frames_per_packet;      /* encoding */
    pjmedia_codec_stat codec;           /* the codec's own */
    pj_uint64_t prefix_bytes_sent;      /* encoding */
    pj_uint32_t prefix_frames_sent;
    pj_uint64_t prefix_bytes_rcvd;      /* decoding */
    pj_uint32_t prefix_frames_from_jb;
    pj_uint32_t prefix_frames_decoded;
} pjmedia_stream_codec_stat;


/* The jitter-buffer state (pjmedia_jb_state) is the buffer's own record,
 * shared with the video stream. */

/* A stream of info's direction: its codec from the endpoint's codec
 * manager, its jitter buffer (decoding) or caches (encoding), and its
 * registrations on transport (a splitter; NULL registers nothing). pool
 * NULL makes the stream its own. 70004 without endpoint, info or out, or
 * for codec parameters it cannot run on; 70012 for a type other than
 * audio; 70007 without memory; else the failing step's status, with
 * everything made before it undone. */
PJ_DECL(pj_status_t) pjmedia_stream_create(pjmedia_endpt *endpt, pj_pool_t *pool,
                                           const pjmedia_stream_info *info,
                                           pjmedia_transport *transport, void *user_data,
                                           pjmedia_stream **out);
/* Waits until no put_frame, fetch, receive callback or pull runs, then
 * undoes the creation; the record goes with its pool. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_destroy(pjmedia_stream *stream);

/* The frames not yet sent as one audio packet in buf (*size bytes of
 * room, then the packet's length), for the video stream to carry: 70020
 * while the stream is being destroyed, 70004 without room, 70019 when the
 * room does not exceed the header, 70006 when there is none (size left as
 * it was). The frames count as sent for good. */
PJ_DECL(pj_status_t) pjmedia_stream_get_unsent_packet(pjmedia_stream *stream, void *buf,
                                                      unsigned *size);

/* Unpauses the channels of the stream's direction. 70004 for NULL, 70013
 * for a stream without a channel. */
PJ_DECL(pj_status_t) pjmedia_stream_start(pjmedia_stream *stream);
/* The stream's media port ("PAST"). 70004 for NULL. */
struct pjmedia_port;
PJ_DECL(pj_status_t) pjmedia_stream_get_port(pjmedia_stream *stream, struct pjmedia_port **out);

PJ_DECL(unsigned) pjmedia_stream_get_dir(const pjmedia_stream *stream);

/* The statistics of the first RTCP session. 70023 (logged) without one;
 * 70004 for NULL arguments. */
PJ_DECL(pj_status_t) pjmedia_stream_get_stat(const pjmedia_stream *stream,
                                             pjmedia_stream_stat *out);

/* The encoder sends silence (mute) or audio again. 70004 for NULL, 70013
 * for a stream without an encoding channel. */
PJ_DECL(pj_status_t) pjmedia_stream_mute(pjmedia_stream *stream);
PJ_DECL(pj_status_t) pjmedia_stream_unmute(pjmedia_stream *stream);
PJ_DECL(pj_bool_t) pjmedia_stream_is_muted(const pjmedia_stream *stream);

/* Milliseconds the stream has played: the RTP timestamp of the last
 * decoded frame over samples per ms, plus the ms of the stream's clock
 * since that frame was decoded; 0 before the first and for NULL. The
 * caller's now_stamp and stamp_freq are not read: the stream keeps its
 * own clock. */
PJ_DECL(pj_uint32_t) pjmedia_stream_get_elapsed_ms(const pjmedia_stream *stream,
                                                   pj_uint64_t now_stamp,
                                                   pj_uint64_t stamp_freq);

/* A bandwidth-estimate reset goes to the peer: the 8-byte packet of the
 * single RTCP session, sent as RTCP; 70013 without exactly one session or
 * a transport. 70004 for NULL. */
PJ_DECL(pj_status_t) send_bwe_reset(pjmedia_stream *stream);

/* Picture-in-picture counting in every RTCP session and the jitter
 * buffer: mode 1 starts it, 0 stops it; reset clears the counts and ends
 * the mode. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_process_pip_mode(pjmedia_stream *stream, int mode);
PJ_DECL(pj_status_t) pjmedia_stream_reset_pip(pjmedia_stream *stream);
PJ_DECL(pj_bool_t) pjmedia_stream_in_pip(const pjmedia_stream *stream);

/* Starts the statistics afresh (a new statistics segment): a decoding
 * stream's session period and its jitter buffer's counters; 70013 for any
 * other stream. */
PJ_DECL(pj_status_t) stream_reset_stat(pjmedia_stream *stream, pj_uint64_t stamp);

/* 1 when the first RTCP session saw the peer's BYE with a call-ending
 * reason: *reason 0 for "KO_CALL_TERMINATED", 1 for "KO_CALL_SETUP_ERROR";
 * else 0. */
PJ_DECL(int) rtcp_bye_ko_call_terminated(const pjmedia_stream *stream, int *reason);

/* The loss ratio transport feedback measured, into the first RTCP
 * session; 70020 without one. */
PJ_DECL(pj_status_t) pjmedia_stream_set_tf_fraction_lost(pjmedia_stream *stream, float ratio);

/* ---- What the RTCP session, codec and jitter buffer report ---------- */

/* The attached estimator's current estimate (bits per second); 0 for NULL
 * or none. */
PJ_DECL(pj_uint32_t) pjmedia_stream_get_bwe_estimate(const pjmedia_stream *stream);
/* A copy of the stream's info. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_get_info(const pjmedia_stream *stream,
                                             pjmedia_stream_info *out);
/* The codec's statistics for dir (pjmedia_stream_dir bits), with the
 * FEC-prefix counts when the prefix is on and the frames per packet when
 * encoding; 70001 (logged) for a codec without statistics. */
PJ_DECL(pj_status_t) pjmedia_stream_get_codec_stat(const pjmedia_stream *stream, unsigned dir,
                                                   pjmedia_stream_codec_stat *out);
/* The state of the stream's jitter buffer; PJ_ENOTFOUND (70006) while the
 * stream owns none (it has no receive path yet); 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_get_jb_state(const pjmedia_stream *stream,
                                                 pjmedia_jb_state *out);

/* ---- Pausing and the packet size ------------------------------------ */

/* Pauses (resumes) the directions in dir (pjmedia_stream_dir bits); a
 * network restart pauses both while the transport is rebuilt. 70004 for
 * NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_pause(pjmedia_stream *stream, unsigned dir);
PJ_DECL(pj_status_t) pjmedia_stream_resume(pjmedia_stream *stream, unsigned dir);
/* The paused directions; 0 for NULL. */
PJ_DECL(unsigned) pjmedia_stream_get_paused(const pjmedia_stream *stream);

/* ---- RTCP sessions and control ------------------------------------- */

struct pjmedia_rtcp_session;
struct pjmedia_event;

/* Adds session (the registrar's) to those the stream reports to, with the
 * estimator of peer (the decoding stream of that participant; NULL none).
 * An encoding stream takes 7, a decoding one 1: 70010 past that; 70020
 * for a stream of neither direction. An encoding stream then sends an
 * SDES unless SDES is off. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_associate_rtcp_session(pjmedia_stream *stream,
                                                           struct pjmedia_rtcp_session *session,
                                                           pjmedia_stream *peer);
/* Removes the session whose CNAME is name, the others keeping their
 * order; the last one of an encoding stream gets SDES and BYE first.
 * 70020 for a name not associated, 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_dissociate_rtcp_session(pjmedia_stream *stream,
                                                            const char *name);
/* BYE with reason (NULL none), behind an SDES unless SDES is off. 70013
 * without an encoding channel, transport or session. */
PJ_DECL(pj_status_t) pjmedia_stream_send_rtcp_bye(pjmedia_stream *stream, const pj_str_t *reason);

/* The header extenders of types (bit n - 1: type n) on ses, after extra
 * (NULL none), each type known to the stream; one that cannot be made is
 * left out of the session's mask with its line. 70004 for more than 14. */
struct pjmedia_rtp_session;
struct rtp_extender;
PJ_DECL(pj_status_t) create_rtp_extenders_of_types(pjmedia_stream *stream,
                                                   struct pjmedia_rtp_session *ses,
                                                   pj_uint32_t types, struct rtp_extender *extra);

/* The events the call media routes to the own encoding stream. 70001 for
 * one the stream does not handle. */
PJ_DECL(pj_status_t) pjmedia_stream_handle_event(pjmedia_stream *stream,
                                                 const struct pjmedia_event *event);
/* Switches the encoding sessions to the zero-rate signature once the
 * peer's was seen; put_frame calls it. */
PJ_DECL(pj_status_t) stream_update_zero_rate_tx(pjmedia_stream *stream);

/* Milliseconds on a clock of the caller's; NULL restores the system's. */
typedef pj_uint64_t pjmedia_stream_clock_fn(void *user);
PJ_DECL(pj_status_t) pjmedia_stream_set_clock(pjmedia_stream *stream,
                                              pjmedia_stream_clock_fn *now_ms, void *user);
/* What was sent since the last call, in bits per second, within 15,000
 * (10,000 while not speaking) and 50,000; an elapsed time of 0 gives the
 * last rate again. The first call starts the clock: 15,000 and 70004. */
PJ_DECL(pj_status_t) pjmedia_stream_get_tx_bitrate(pjmedia_stream *stream, pj_uint32_t *out);

/* Periodic RTCP every ms (1..30,000, else 70004). */
PJ_DECL(pj_status_t) pjmedia_stream_set_rtcp_interval(pjmedia_stream *stream, unsigned ms);
/* The jitter buffer's minimum delay: 0 unless 0 < ms < cap, then ms plus
 * the frames of the last received packet, at most cap. 70012 without a
 * jitter buffer. */
PJ_DECL(pj_status_t) pjmedia_stream_set_jb_min_delay(pjmedia_stream *stream, unsigned ms,
                                                     unsigned cap);
/* Frames per packet the stream sends; 1 for NULL. */
PJ_DECL(unsigned) pjmedia_stream_get_frames_per_packet(const pjmedia_stream *stream);
/* Stored for the send path. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_set_rtx_resend_interval(pjmedia_stream *stream, unsigned ms);
PJ_DECL(pj_status_t) pjmedia_stream_set_fast_ramp_enabled(pjmedia_stream *stream, pj_bool_t on);
PJ_DECL(pj_status_t) pjmedia_stream_set_remb_cap_kbps(pjmedia_stream *stream, unsigned kbps);

PJ_END_DECL

#endif /* __PJMEDIA_STREAM_H__ */
