/* The audio stream as far as this build has one.
 *
 * There is no RTP session, codec or jitter buffer yet: the stream is the
 * record the call engine reads and steers (mute, statistics, elapsed time,
 * picture-in-picture counting, the peer's RTCP BYE). Its send and receive
 * paths will feed the counters through pjmedia_stream_count_tx() and
 * pjmedia_stream_count_rx(), and the RTCP session, codec set-up and
 * estimator the records below; until they exist only tests feed them.
 * Counters and flags are atomic and the records are copied whole under
 * the stream's own leaf lock, so a feeding thread never races a reader.
 * Stamps are the caller's clock (the call clock of the engine). */
#ifndef __PJMEDIA_STREAM_H__
#define __PJMEDIA_STREAM_H__

#include <pj/math.h>
#include <pj/pool.h>
#include <pj/sock.h>
#include <pj/types.h>

#include <pjmedia/codec.h>
#include <pjmedia/stream/jbuf.h>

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
 * session (pjmedia_stream_set_rtcp_stat()). */
typedef struct pjmedia_stream_rtcp_stat
{
    pjmedia_stream_dir_stat tx;
    pjmedia_stream_dir_stat rx;
    pj_uint32_t tx_send_errors;
    pj_math_stat rtt;
    pj_sockaddr rx_src_addr;            /* family 0: not known */
    pj_int32_t rx_path_kind;            /* pjmedia_stream_path_kind */
    pj_sockaddr tx_dst_addr;
    pj_int32_t tx_path_kind;
} pjmedia_stream_rtcp_stat;

/* What pjmedia_stream_get_stat() copies. */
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
} pjmedia_stream_stat;

/* The frames per packet of one direction. */
typedef struct pjmedia_stream_codec_stat
{
    pj_uint32_t frames_per_packet;
} pjmedia_stream_codec_stat;

/* What the stream was set up with. */
typedef struct pjmedia_stream_info
{
    pj_uint32_t clock_rate;
    pj_uint32_t frame_time_us;          /* one frame */
    pjmedia_codec_param param;          /* the negotiated codec */
} pjmedia_stream_info;

/* The jitter-buffer state (pjmedia_jb_state) is the buffer's own record,
 * shared with the video stream. */

/* A stream of dir (pjmedia_stream_dir bits) from pool; started at stamp.
 * 70004 for a NULL pool or out pointer, 70007 when out of memory. */
PJ_DECL(pj_status_t) pjmedia_stream_create(pj_pool_t *pool, unsigned dir, pj_uint64_t stamp,
                                           pjmedia_stream **out);
/* The record goes with its pool. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_destroy(pjmedia_stream *stream);

PJ_DECL(unsigned) pjmedia_stream_get_dir(const pjmedia_stream *stream);

/* 70004 for NULL arguments. */
PJ_DECL(pj_status_t) pjmedia_stream_get_stat(const pjmedia_stream *stream,
                                             pjmedia_stream_stat *out);

/* The encoder sends silence (mute) or audio again. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_mute(pjmedia_stream *stream);
PJ_DECL(pj_status_t) pjmedia_stream_unmute(pjmedia_stream *stream);
PJ_DECL(pj_bool_t) pjmedia_stream_is_muted(const pjmedia_stream *stream);

/* Milliseconds of audio the stream encoded: the packets counted with
 * pjmedia_stream_count_tx() times the 20 ms frame time, plus the time
 * from the last one to now_stamp (stamp_freq counts per second). 0 for
 * NULL. */
#define PJMEDIA_STREAM_FRAME_MS 20
PJ_DECL(pj_uint32_t) pjmedia_stream_get_elapsed_ms(const pjmedia_stream *stream,
                                                   pj_uint64_t now_stamp,
                                                   pj_uint64_t stamp_freq);

/* A bandwidth-estimate reset goes to the peer; counted. 70004 for NULL. */
PJ_DECL(pj_status_t) send_bwe_reset(pjmedia_stream *stream);
PJ_DECL(unsigned) pjmedia_stream_bwe_reset_count(const pjmedia_stream *stream);

/* Picture-in-picture counting: mode 1 starts it, 0 stops it; reset clears
 * the count. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_process_pip_mode(pjmedia_stream *stream, int mode);
PJ_DECL(pj_status_t) pjmedia_stream_reset_pip(pjmedia_stream *stream);
PJ_DECL(pj_bool_t) pjmedia_stream_in_pip(const pjmedia_stream *stream);

/* Starts the statistics afresh (a new statistics segment). */
PJ_DECL(pj_status_t) stream_reset_stat(pjmedia_stream *stream, pj_uint64_t stamp);

/* 1 when a BYE with a call-terminating reason arrived: *reason 0 for
 * "KO_CALL_TERMINATED", 1 for "KO_CALL_SETUP_ERROR"; else 0. */
PJ_DECL(int) rtcp_bye_ko_call_terminated(const pjmedia_stream *stream, int *reason);

/* The loss ratio transport feedback measured for this stream. */
PJ_DECL(pj_status_t) pjmedia_stream_set_tf_fraction_lost(pjmedia_stream *stream, float ratio);
PJ_DECL(float) pjmedia_stream_get_tf_fraction_lost(const pjmedia_stream *stream);

/* ---- What the send and receive paths report ------------------------- */

/* One packet of bytes sent at stamp. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_count_tx(pjmedia_stream *stream, unsigned bytes,
                                             pj_uint64_t stamp);
/* One packet of bytes received at stamp. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_count_rx(pjmedia_stream *stream, unsigned bytes,
                                             pj_uint64_t stamp);
/* The receive quality the RTCP session measured. */
PJ_DECL(pj_status_t) pjmedia_stream_set_rx_quality(pjmedia_stream *stream,
                                                   pj_uint32_t jitter_us,
                                                   pj_uint8_t loss_fraction);
/* The peer's RTCP BYE and its reason text (NULL for none). A reason other
 * than the two call-terminating ones is kept as no reason. */
PJ_DECL(pj_status_t) pjmedia_stream_on_rtcp_bye(pjmedia_stream *stream, const char *reason);

/* ---- What the RTCP session, codec and jitter buffer report ---------- */

/* Replaces the RTCP part of the statistics. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_set_rtcp_stat(pjmedia_stream *stream,
                                                  const pjmedia_stream_rtcp_stat *rtcp);
/* The attached estimator's current estimate (bits per second): the
 * setter is the estimator's; the getter gives 0 for NULL or none. */
PJ_DECL(pj_status_t) pjmedia_stream_set_bwe_estimate(pjmedia_stream *stream, pj_uint32_t bps);
PJ_DECL(pj_uint32_t) pjmedia_stream_get_bwe_estimate(const pjmedia_stream *stream);
/* Zero until set. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_set_info(pjmedia_stream *stream,
                                             const pjmedia_stream_info *info);
PJ_DECL(pj_status_t) pjmedia_stream_get_info(const pjmedia_stream *stream,
                                             pjmedia_stream_info *out);
/* dir is one pjmedia_stream_dir bit; 70004 for NULL or another dir. */
PJ_DECL(pj_status_t) pjmedia_stream_set_codec_stat(pjmedia_stream *stream, unsigned dir,
                                                   const pjmedia_stream_codec_stat *stat);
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
/* The largest packet the send path may build; 0 until set. */
PJ_DECL(pj_status_t) pjmedia_stream_set_mtu(pjmedia_stream *stream, unsigned mtu);
PJ_DECL(unsigned) pjmedia_stream_get_mtu(const pjmedia_stream *stream);

PJ_END_DECL

#endif /* __PJMEDIA_STREAM_H__ */
