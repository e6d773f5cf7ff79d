/* The call's video stream: one video codec, the call's transport (the
 * audio/video splitter), up to seven RTCP sessions, a jitter buffer, a
 * ULPFEC sender and receiver and the packet caches, behind two media
 * ports. The encoding port's put_frame turns captured frames into RTP;
 * the decoding port's get_frame hands out decoded frames. A stream has a
 * direction: bit 1 encoding, bit 2 decoding. A decoding stream has at
 * most one RTCP session; an encoding stream in a group call serves one
 * per receiving peer.
 *
 * Time is the meter clock's (meter_clock_set() installs a test's). */
#ifndef __PJMEDIA_VID_STREAM_H__
#define __PJMEDIA_VID_STREAM_H__

#include <pj/pool.h>
#include <pj/sock.h>
#include <pj/types.h>

#include <pjmedia/endpoint.h>
#include <pjmedia/event.h>
#include <pjmedia/port.h>
#include <pjmedia/params/ko_voip_params_vid_codec.h>
#include <pjmedia/params/ko_voip_params_vid_rc.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/jbuf.h>
#include <pjmedia/stream/ko_pk_loss_recovery_helper.h>
#include <pjmedia/stream/rtp_fec.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/stream_info.h>
#include <pjmedia/transport/ko_transport.h>
#include <pjmedia/video/vid_codec.h>

PJ_BEGIN_DECL

typedef struct pjmedia_vid_stream pjmedia_vid_stream;

/* What the stream needs of its helpers above it; all may be NULL. */
typedef struct bwe_t bwe_t;
typedef struct sender_bwe_t sender_bwe_t;
typedef struct fast_ramp_controller fast_ramp_controller;
typedef struct probing_controller probing_controller;
typedef struct ko_vorn_mcs_t ko_vorn_mcs_t;
typedef struct tfb_store tfb_store;
typedef struct tfsb_store tfsb_store;

/* Direction bits. */
#define PJMEDIA_VID_STREAM_DIR_ENCODING 1u
#define PJMEDIA_VID_STREAM_DIR_DECODING 2u

/* Codec schemes of the call. */
#define PJMEDIA_VID_CODEC_SCHEME_NONE 0u
#define PJMEDIA_VID_CODEC_SCHEME_H26X 1u
#define PJMEDIA_VID_CODEC_SCHEME_VPX 2u
#define PJMEDIA_VID_CODEC_SCHEME_VPX_H26X 3u

/* Codecs the peer may send (peer_codec_flags). */
#define PJMEDIA_VID_PEER_H264 1u
#define PJMEDIA_VID_PEER_VP8 2u
#define PJMEDIA_VID_PEER_VP9 4u
#define PJMEDIA_VID_PEER_H265 8u

/* Zero-rate signature modes and states. */
#define PJMEDIA_VID_ZERO_RATE_WAIT_PEER_MODE 0
#define PJMEDIA_VID_ZERO_RATE_ALWAYS_MODE 1
typedef enum pjmedia_vid_zero_rate_state
{
    kZeroRateStateNone = 0,
    kZeroRateStateWaitPeer = 1,
    kZeroRateStateShouldAdd = 2,
    kZeroRateStateAdded = 3
} pjmedia_vid_zero_rate_state;

/* The FEC parameter block: the call media fills {min_fec_ratio, 8, 1, 0,
 * fec_mode, 0}; pjmedia_vid_stream_set_fec_ratio() rewrites it. */
typedef struct pjmedia_vid_stream_fec_param
{
    float rate;
    pj_uint8_t max_frames;          /* first byte */
    pj_uint8_t min_fec_pkts;        /* second byte */
    pj_uint8_t key_frame_fec;       /* third byte: the key-frame FEC switch */
    int mode;
    pj_bool_t disabled;
} pjmedia_vid_stream_fec_param;

/* The RTCP feedback settings. */
typedef struct pjmedia_vid_stream_rtcp_fb
{
    pj_bool_t sfu_mode;
    pj_bool_t sr_rr_without_sdes;
    pj_bool_t pli_enabled;
    pj_bool_t nack_enabled;
    pj_bool_t always_multi_report;
    pj_bool_t reply_first_sr_rr;
    pj_bool_t npsi_enabled;
} pjmedia_vid_stream_rtcp_fb;

/* One simulcast layer's receive SSRCs. */
typedef struct pjmedia_vid_stream_ssrc_set
{
    pj_uint32_t media;
    pj_uint32_t fec;
    pj_uint32_t oob_nack;
} pjmedia_vid_stream_ssrc_set;

/* Filled by the call media, copied into the stream at creation. */
typedef struct pjmedia_vid_stream_info
{
    int stream_id;                      /* 0 or 1 */
    char peer[80];                      /* CNAME; names use it from its sixth character */
    unsigned dir;                       /* PJMEDIA_VID_STREAM_DIR_* */

    /* payload types */
    unsigned tx_pt, rx_pt;
    unsigned tx_fec_pt, rx_fec_pt;
    unsigned tx_oob_nack_pt, rx_oob_nack_pt;

    /* SSRCs */
    pj_uint32_t tx_ssrc, tx_fec_ssrc, tx_oob_nack_ssrc;
    pj_uint32_t rx_ssrc, rx_fec_ssrc, rx_oob_nack_ssrc;
    pjmedia_vid_stream_ssrc_set simulcast_rx[2];

    /* initial sequence numbers of the transmit sessions */
    pj_uint16_t tx_seq, tx_fec_seq, tx_oob_nack_seq;

    /* jitter buffer, ms (prefetches -1 from the call media) */
    int jb_init, jb_min_pre, jb_max_pre, jb_max;

    /* codec */
    pjmedia_vid_codec_info codec_info;
    unsigned codec_scheme;              /* PJMEDIA_VID_CODEC_SCHEME_* */
    unsigned peer_codec_flags;          /* PJMEDIA_VID_PEER_* */
    pjmedia_vid_codec_param *codec_param;   /* NULL: the manager's default */

    /* the three options of every pjmedia_rtp_session_init, in order; the
     * first is the standard-format switch */
    pj_uint32_t standard_formats;
    pj_uint32_t rtp_opt2;
    pj_uint32_t rtp_opt3;

    float reorder_pct;                  /* 0: no reorder estimator */
    pjmedia_vid_stream_fec_param fec;
    pjmedia_vid_stream_rtcp_fb rtcp_fb;

    pj_uint32_t bitrate_cap;            /* 0: the format's maximum */
    int bitrate_cap_mode;               /* 1: at least 3 x the average */

    unsigned mtu;                       /* encoder MTU */
    int af;                             /* address family; 23 is IPv6 */
    unsigned stream_cache_entries;      /* 0: no NACK cache, no OOB-NACK */
    pj_uint32_t ext_mask;               /* bit t-1: header extension type t */

    /* estimators (may be NULL) */
    bwe_t *bwe;                         /* receive side */
    sender_bwe_t *sender_bwe;
    fast_ramp_controller *fast_ramp;
    pj_bool_t run_bwe_on_sender_side;
    pj_bool_t override_fec_ssrc_with_rtp_ssrc;
    pj_bool_t fec_quick_send;
    int dec_on_arrival;                 /* 0, 1 or 2 */
    pj_uint32_t min_bwe, max_bwe, init_bwe;

    /* the "IB" extension */
    pj_bool_t send_initial_bw;
    pj_uint8_t initial_bw[2];           /* 8 kbps units */

    pj_bool_t transport_seq_num;
    pj_bool_t short_offset_precise;
    pj_uint32_t stream_subscription_timeout_ms;
    int zero_rate_sig_mode;             /* 0 wait, 1 always, 2 unsupported */

    /* simulcast decoding */
    pj_bool_t simulcast_decoding_enabled;
    pj_uint32_t probation_min_sequential;
    pj_uint32_t rx_pkt_cache_stale_threshold_ms;

    pj_bool_t rtp_incoming_secure_buf;
    pj_bool_t publish_frame_dropped;
    pj_bool_t enable_dl_vid_pause;      /* "PSLQ" */
    pj_bool_t vid_pause_notify_user;    /* "VCSC" */
    pj_bool_t audio_piggyback_mtu_fix;
    pj_bool_t enable_rtp_last_seqnum_offset_fix;

    pj_uint64_t wall_clock_base_ms;     /* 0: none */
    pj_bool_t pacing;
    pj_uint32_t pacing_rate_bps;
    pj_bool_t inter_encode_pause;

    plrh_config_t plrh;                 /* the loss-recovery helper */
    vid_strm_params_t strm_param;

    /* passed through to the RTCP session setting */
    pj_uint32_t rtcp_option;
    pjmedia_stream_rtcp_block rtcp_cfg;
    pj_uint8_t rtcp_byte_opt;
} pjmedia_vid_stream_info;

/* "PIBW" data: the peer's SSRC and its two initial rates (8 kbps units). */
typedef struct pjmedia_vid_stream_initial_bw_event
{
    pj_uint32_t peer_ssrc;
    pj_uint8_t rate[2];
} pjmedia_vid_stream_initial_bw_event;

/* "SRTC" data byte of the receive path: the first receiver report is due. */
#define PJMEDIA_VID_STREAM_SEND_INITIAL_RR 5u

/* ---- Lifecycle ------------------------------------------------------ */

/* A NULL pool makes the stream make its own. 70007 out of memory, 220081
 * without a codec manager, 70004 for a format with a zero frame-rate term
 * or a clock rate under 1,000; the codec manager's or codec's status
 * otherwise. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_create(pjmedia_endpt *endpt, pj_pool_t *pool,
                                               const pjmedia_vid_stream_info *info,
                                               pjmedia_transport *tp, void *user_data,
                                               pjmedia_vid_stream **out);
/* 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_destroy(pjmedia_vid_stream *stream);

/* ---- RTCP association, transport ------------------------------------ */

PJ_DECL(pj_status_t) pjmedia_vid_stream_associate_rtcp_session(pjmedia_vid_stream *stream,
                                                               pjmedia_rtcp_session *rtcp,
                                                               pjmedia_vid_stream *peer_stream);
PJ_DECL(pj_status_t) pjmedia_vid_stream_dissociate_rtcp_session(pjmedia_vid_stream *stream,
                                                                const char *name);
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_rtcp_setting(const pjmedia_vid_stream *stream,
                                                         pjmedia_rtcp_session_setting *out);
PJ_DECL(pj_status_t) pjmedia_vid_stream_associate_vorn_media_control_session(
    pjmedia_vid_stream *stream, ko_vorn_mcs_t *mcs);

/* The SFU end-to-end RTT to a peer, in ms; installed by the SFU session.
 * Without it the RTCP session's RTT serves. */
typedef pj_status_t pjmedia_vid_stream_sfu_rtt_fn(ko_vorn_mcs_t *mcs, const char *peer,
                                                  pj_uint32_t *rtt_ms);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_sfu_rtt_hook(pjmedia_vid_stream_sfu_rtt_fn *fn);

/* ---- Send path ------------------------------------------------------ */

/* Stages an encoder change; the encoding thread applies it. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_pending_encode_param(
    pjmedia_vid_stream *stream, const pjmedia_format *enc_fmt,
    const vid_common_params_t *common_param, const vid_encoder_params_t *encoder_param);

/* ---- RTCP sending ----------------------------------------------------- */

/* feedback: the transport-wide receive store (tfb_store) to drain, NULL
 * for the stream's; without an RTCP session both stores are reset. The
 * setters below need an RTCP session (70013 or 70020 without one). */
PJ_DECL(pj_status_t) pjmedia_vid_stream_send_transport_feedback(pjmedia_vid_stream *stream,
                                                                const void *feedback);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_tf_loss_rate(pjmedia_vid_stream *stream, float loss);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_and_send_flow_control_params(
    pjmedia_vid_stream *stream, pj_uint32_t bitrate, pj_uint32_t width, pj_uint32_t fps);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_peer_flow_control_params(pjmedia_vid_stream *stream,
                                                                     pj_uint32_t bitrate,
                                                                     pj_uint32_t width,
                                                                     pj_uint32_t fps);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_ignore_rtcp_rr(pjmedia_vid_stream *stream,
                                                           pj_bool_t value);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_probed_bitrate(pjmedia_vid_stream *stream,
                                                           sender_bwe_t *sender_bwe,
                                                           pj_uint32_t value1,
                                                           pj_uint32_t value2);
/* An encoding stream's next `reports` SR/RR carry VP_AFB with one more
 * pause counted. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_announce_vid_pause(pjmedia_vid_stream *stream,
                                                           unsigned dir, pj_bool_t take_lock,
                                                           unsigned reports);

/* ---- Feedback ------------------------------------------------------- */

/* Payloads of the requests a decoding stream posts for the encoding one
 * (the call media hands them to pjmedia_vid_stream_handle_event). */

/* Reasons of a key-frame request: 1 PLI, 2 FIR. */
#define PJMEDIA_VID_KEYFRAME_PLI 1u
#define PJMEDIA_VID_KEYFRAME_FIR 2u

/* "KEYF": the reason and the throttle type to check first. */
typedef struct pjmedia_vid_stream_keyf_event
{
    pj_uint8_t reason;
    pj_uint8_t throttle_type;
} pjmedia_vid_stream_keyf_event;

/* "LTRR", "LRLI", "ALTR": one long-term reference. */
typedef struct pjmedia_vid_stream_ltr_event
{
    pj_uint8_t index;
    pj_uint16_t rtp_id;
} pjmedia_vid_stream_ltr_event;

/* "LTRP": the "LT" flags received and their two values. */
#define PJMEDIA_VID_LTRP_ACK_DECODER 0x1u  /* value1 for direction 2 */
#define PJMEDIA_VID_LTRP_ACK_ENCODER 0x2u  /* value2 for direction 1 */
typedef struct pjmedia_vid_stream_ltrp_event
{
    pj_uint8_t flags;
    pj_uint8_t value1;
    pj_uint8_t value2;
} pjmedia_vid_stream_ltrp_event;

/* "NACK": the peer's list, its count (at most 100) and the last RTT in
 * us / 768 (at most 65,535). */
typedef struct pjmedia_vid_stream_nack_event
{
    pj_uint16_t seq[100];
    pj_uint16_t count;
    pj_uint16_t rtt;
} pjmedia_vid_stream_nack_event;

/* "NPSR": the NPSI as parsed, the receiving stream's settings, and its RTT
 * in ms times npsi_rtt_mult_sender. */
typedef struct pjmedia_vid_stream_npsr_event
{
    pjmedia_rtcp_npsi_rec npsi;
    vid_strm_params_t strm_param;
    pj_uint16_t rtt;
} pjmedia_vid_stream_npsr_event;

/* 70013 when the encoding channel does not run, 70014 when throttled. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_send_keyframe(pjmedia_vid_stream *stream,
                                                      unsigned reason);
PJ_DECL(pj_status_t) pjmedia_vid_stream_handle_event(pjmedia_vid_stream *stream,
                                                     const pjmedia_event *event);

/* ---- Control -------------------------------------------------------- */

PJ_DECL(pj_status_t) pjmedia_vid_stream_start(pjmedia_vid_stream *stream);
PJ_DECL(pj_status_t) pjmedia_vid_stream_pause(pjmedia_vid_stream *stream, unsigned dir);
PJ_DECL(pj_status_t) pjmedia_vid_stream_resume(pjmedia_vid_stream *stream, unsigned dir);
/* Pause reasons combine: an automatic resume leaves an API pause, an API
 * resume an automatic one. resume_ms: the meter clock's millisecond at
 * which the next frame resumes the channel (NULL: none). take_lock: the
 * channel's mutex is taken here; "VCSC" goes out after it is released. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_auto_pause(pjmedia_vid_stream *stream, unsigned dir,
                                                   const pj_uint64_t *resume_ms,
                                                   pj_bool_t take_lock);
PJ_DECL(pj_status_t) pjmedia_vid_stream_auto_resume(pjmedia_vid_stream *stream, unsigned dir,
                                                    pj_bool_t take_lock);
PJ_DECL(pj_bool_t) pjmedia_vid_stream_is_running(pjmedia_vid_stream *stream, unsigned dir);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_peer_video_paused(pjmedia_vid_stream *stream,
                                                              pj_bool_t paused);
PJ_DECL(pj_status_t) pjmedia_vid_stream_process_pip_mode(pjmedia_vid_stream *stream, int mode);
PJ_DECL(pj_status_t) pjmedia_vid_stream_reset_pip(pjmedia_vid_stream *stream);

PJ_DECL(pj_status_t) pjmedia_vid_stream_enable_fec(pjmedia_vid_stream *stream, pj_bool_t on);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_fec_ratio(pjmedia_vid_stream *stream, float ratio,
                                                      pj_bool_t key_frame_fec, int mode);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_vid_rc_params(pjmedia_vid_stream *stream,
                                                          const vid_strm_params_t *strm_param);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_av_sync_delay(pjmedia_vid_stream *stream,
                                                          pj_uint32_t ms);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_probing_controller(pjmedia_vid_stream *stream,
                                                               probing_controller *pc);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_probing_rate_control(pjmedia_vid_stream *stream,
                                                                 void *vid_rate_control);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_transport_feedback(pjmedia_vid_stream *stream,
                                                               tfb_store *rx, tfsb_store *tx);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_audio_stream(pjmedia_vid_stream *stream,
                                                         pjmedia_stream *audio);

/* update_info flags */
#define PJMEDIA_VID_STREAM_UPDATE_RTCP_FB 0x1u
#define PJMEDIA_VID_STREAM_UPDATE_MTU 0x2u
#define PJMEDIA_VID_STREAM_UPDATE_DL_VID_PAUSE 0x4u
#define PJMEDIA_VID_STREAM_UPDATE_PAUSE_NOTIFY 0x8u
#define PJMEDIA_VID_STREAM_UPDATE_SFU_MODE 0x10u
#define PJMEDIA_VID_STREAM_UPDATE_SSRC 0x20u
#define PJMEDIA_VID_STREAM_UPDATE_SIMULCAST 0x40u
#define PJMEDIA_VID_STREAM_UPDATE_PLRH 0x80u
PJ_DECL(pj_status_t) pjmedia_vid_stream_update_info(pjmedia_vid_stream *stream,
                                                    const pjmedia_vid_stream_info *info,
                                                    unsigned flags);
PJ_DECL(pj_status_t) pjmedia_vid_stream_update_non_dyn_codec_params(
    pjmedia_vid_stream *stream, const vid_rc_params_t *params);
PJ_DECL(pj_status_t) pjmedia_vid_stream_clear_keyframe_request(pjmedia_vid_stream *stream);
PJ_DECL(pj_bool_t) pjmedia_vid_stream_get_keyframe_request(const pjmedia_vid_stream *stream);

/* ---- Getters -------------------------------------------------------- */

PJ_DECL(pj_status_t) pjmedia_vid_stream_get_info(const pjmedia_vid_stream *stream,
                                                 pjmedia_vid_stream_info *out);
/* dir 1 or 2; 70004 otherwise. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_port(pjmedia_vid_stream *stream, unsigned dir,
                                                 pjmedia_port **out);
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_vid_rc_params(const pjmedia_vid_stream *stream,
                                                          vid_strm_params_t *out);
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_fec_params(const pjmedia_vid_stream *stream,
                                                       pjmedia_vid_stream_fec_param *out);
PJ_DECL(pj_bool_t) pjmedia_vid_stream_is_all_ltrp_active(const pjmedia_vid_stream *stream);
PJ_DECL(pj_uint32_t) pjmedia_vid_stream_get_cur_rx_bitrate(pjmedia_vid_stream *stream);
PJ_DECL(pj_uint32_t) pjmedia_vid_stream_get_rx_ema_bitrate(pjmedia_vid_stream *stream);
PJ_DECL(pj_uint32_t) pjmedia_vid_stream_get_h264_codec_time(const pjmedia_vid_stream *stream);
PJ_DECL(pj_uint32_t) pjmedia_vid_stream_get_h265_codec_time(const pjmedia_vid_stream *stream);
PJ_DECL(pj_status_t) pjmedia_vid_stream_update_codec_time(pjmedia_vid_stream *stream,
                                                          unsigned new_pt);
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_codec_stat(pjmedia_vid_stream *stream,
                                                       pj_uint32_t fmt_id,
                                                       pjmedia_vid_codec_stat *out);
PJ_DECL(pj_status_t) pjmedia_vid_stream_reset_interval_stat(pjmedia_vid_stream *stream);
PJ_DECL(pj_status_t) pjmedia_vid_stream_reset_stat(pjmedia_vid_stream *stream);

/* ---- Statistics ------------------------------------------------------ */

/* What pjmedia_vid_stream_get_stat() copies: the first RTCP session's
 * statistics whole, the counters the call engine reads derived from them,
 * and, when asked, the stream's receive counters. */
typedef struct pjmedia_vid_stream_rx_extra
{
    pj_uint32_t key_frames;
    pj_uint32_t decode_attempts;
    pj_uint32_t decoded_frames;
    pj_uint32_t decode_errors;
    pj_uint32_t error_periods;
    pj_uint32_t oob_nack_pkts;          /* retransmitted on the OOB-NACK session */
    pj_uint32_t nacked_pkts;            /* retransmitted after a NACK */
    pj_uint32_t fec_pkts;
    pj_uint32_t fec_bytes;
    pj_uint32_t fec_recovered;
    pj_uint32_t missing_pkts;
    pj_uint32_t missing_since_key;
    pj_uint32_t skipped_pkts;
} pjmedia_vid_stream_rx_extra;

typedef struct pjmedia_vid_stream_stat
{
    pj_uint64_t start_stamp;            /* the session's statistics start (ms) */
    pj_uint32_t tx_pkt;
    pj_uint64_t tx_bytes;
    pj_uint32_t rx_pkt;
    pj_uint64_t rx_bytes;
    /* 8-bit loss fractions (of 256): the last report and its average. */
    pj_uint8_t rx_loss_fraction;
    pj_uint8_t rx_loss_fraction_ema;
    pj_uint8_t tx_loss_fraction;
    pj_uint8_t tx_loss_fraction_ema;
    pjmedia_stream_rtcp_stat rtcp;      /* as the audio stream's */
    pjmedia_rtcp_stat session;          /* the first RTCP session's, whole */
    pj_bool_t has_extra;
    pjmedia_vid_stream_rx_extra extra;
} pjmedia_vid_stream_stat;

/* pjmedia_vid_stream_get_stat_ex(): the statistics with the extras, and
 * the direction's packet and frame totals. */
typedef struct pjmedia_vid_stream_stat_ex
{
    pjmedia_vid_stream_stat stat;
    pj_uint32_t media_pkts;             /* encoding: per session kind */
    pj_uint32_t fec_pkts;
    pj_uint32_t oob_nack_pkts;
    pj_uint32_t enc_frames;             /* encoded plus the paused time's */
    pj_uint32_t dec_frames;             /* decoded plus the paused time's */
} pjmedia_vid_stream_stat_ex;

/* Direction bits of pjmedia_vid_stream_get_channel_stat(). */
#define PJMEDIA_VID_CHANNEL_ENCODER 1
#define PJMEDIA_VID_CHANNEL_DECODER 2

/* Codec index of the per-codec counters, frame kinds of the frame tables. */
#define PJMEDIA_VID_STAT_VP8 0
#define PJMEDIA_VID_STAT_H264 1
#define PJMEDIA_VID_STAT_CODECS 2
#define PJMEDIA_VID_STAT_FRAME_NORMAL 0
#define PJMEDIA_VID_STAT_FRAME_KEY 1
#define PJMEDIA_VID_STAT_FRAME_LTRP 2
#define PJMEDIA_VID_STAT_FRAME_KINDS 3

/* Table sizes of the encoder's averages: latency by codec x bitrate class
 * x resolution class x VP8 CPU level, overshoot by bitrate bucket x
 * resolution class, latency per encoder configuration. */
#define PJMEDIA_VID_LAT_CODECS 2
#define PJMEDIA_VID_LAT_RATE_CLASSES 4
#define PJMEDIA_VID_RES_CLASSES 3
#define PJMEDIA_VID_LAT_CPU_LEVELS 5
#define PJMEDIA_VID_OVERSHOOT_BUCKETS 5
#define PJMEDIA_VID_ENC_CONFIGS 32

/* An exponential moving average: value = x on the first sample, else
 * (1 - alpha) x value + alpha x x. Valid once alpha >= 2 / (count + 1). */
typedef struct pjmedia_vid_stream_ema
{
    float value;
    float alpha;
    float last;
    pj_uint32_t count;
} pjmedia_vid_stream_ema;

/* Frames of one kind and codec. */
typedef struct pjmedia_vid_frame_kind_stat
{
    pj_uint32_t count;
    pj_uint64_t bytes;
    pj_uint64_t qp_sum;
    pj_uint32_t qp_count;
} pjmedia_vid_frame_kind_stat;

/* Frame intervals of one direction: the interval and jitter statistics
 * (ms) and the frame rate of the last full second. */
typedef struct pjmedia_vid_frame_interval
{
    pj_math_stat interval;
    pj_math_stat jitter;
    float frame_rate;
    pj_uint32_t frames;                 /* every frame counted */
    pj_uint64_t last_ms;
    pj_uint64_t window_start_ms;
    pj_uint32_t window_frames;
} pjmedia_vid_frame_interval;

/* What happened since pjmedia_vid_stream_reset_interval_stat(). */
typedef struct pjmedia_vid_interval_window
{
    pj_uint32_t frames;
    pj_uint32_t key_frames;
    pj_uint64_t bytes;
    pj_uint32_t errors;
} pjmedia_vid_interval_window;

/* Latency of one encoder configuration. */
typedef struct pjmedia_vid_enc_config_latency
{
    pj_uint8_t codec_type;              /* codec type bit */
    pj_uint8_t codec_impl;
    pj_int16_t width;
    pj_int16_t cpu;                     /* VP8/VP9 CPU setting */
    pjmedia_vid_stream_ema ema;
    float last;
    pj_uint32_t count;
} pjmedia_vid_enc_config_latency;

/* Counters of the encoding channel (indexes of pjmedia_vid_enc_channel_stat
 * cnt). The paths that count run on several threads: each is one atomic
 * word. */
enum pjmedia_vid_enc_counter
{
    PJMEDIA_VID_ENC_INPUT_FRAMES,
    PJMEDIA_VID_ENC_ENCODED_FRAMES,
    PJMEDIA_VID_ENC_ERRORS,
    PJMEDIA_VID_ENC_DROPPED_FRAMES,     /* by the frame dropper */
    PJMEDIA_VID_ENC_KEY_FRAMES,
    PJMEDIA_VID_ENC_LAST_KEY_FRAME_PKTS,
    PJMEDIA_VID_ENC_LAST_KEY_FRAME_MS,
    PJMEDIA_VID_ENC_PAYLOAD_BYTES,
    PJMEDIA_VID_ENC_LTRP_GEN_FAIL_VP8,
    PJMEDIA_VID_ENC_LTRP_GEN_FAIL_H264,
    PJMEDIA_VID_ENC_LTRP_TO_KEY_VP8,
    PJMEDIA_VID_ENC_LTRP_TO_KEY_H264,
    PJMEDIA_VID_ENC_ALL_LTRP_SWITCHES,
    PJMEDIA_VID_ENC_REGULAR_LTRP_MS,
    PJMEDIA_VID_ENC_ALL_LTRP_MS,
    PJMEDIA_VID_ENC_LAST_LTR_FALLBACKS,
    PJMEDIA_VID_ENC_DEVICE_KEY_FRAMES,  /* forced by device requests */
    PJMEDIA_VID_ENC_NACK_RESENDS,
    PJMEDIA_VID_ENC_FEC_PKTS,
    PJMEDIA_VID_ENC_FEC_BYTES,
    PJMEDIA_VID_ENC_FIR_AFTER_LTRP_FAIL,
    PJMEDIA_VID_ENC_COUNTERS
};

/* Counters of the decoding channel. */
enum pjmedia_vid_dec_counter
{
    PJMEDIA_VID_DEC_INPUT_FRAMES,       /* frames assembled for decoding */
    PJMEDIA_VID_DEC_ATTEMPTS,
    PJMEDIA_VID_DEC_DECODED_FRAMES,
    PJMEDIA_VID_DEC_ERRORS,
    PJMEDIA_VID_DEC_ERRORS_VP8,
    PJMEDIA_VID_DEC_ERRORS_H264,
    PJMEDIA_VID_DEC_STATUS_220094,
    PJMEDIA_VID_DEC_STATUS_220095,
    PJMEDIA_VID_DEC_STATUS_220097,
    PJMEDIA_VID_DEC_STATUS_220098,
    PJMEDIA_VID_DEC_ERROR_PERIODS,
    PJMEDIA_VID_DEC_KEY_FRAMES,
    PJMEDIA_VID_DEC_LAST_KEY_FRAME_PKTS,
    PJMEDIA_VID_DEC_LAST_KEY_FRAME_MS,
    PJMEDIA_VID_DEC_PAYLOAD_BYTES,
    PJMEDIA_VID_DEC_LTRP_NO_LTR_VP8,
    PJMEDIA_VID_DEC_LTRP_NO_LTR_H264,
    PJMEDIA_VID_DEC_PEER_ALL_LTRP_SWITCHES,
    PJMEDIA_VID_DEC_LTRP_FRAMES,
    PJMEDIA_VID_DEC_LTRP_DELAY_SUM_MS,  /* since the RPSI */
    PJMEDIA_VID_DEC_KEY_BEFORE_LTRP,    /* after an RPSI */
    PJMEDIA_VID_DEC_OOB_NACK_PKTS,
    PJMEDIA_VID_DEC_NACKED_PKTS,
    PJMEDIA_VID_DEC_FEC_PKTS,
    PJMEDIA_VID_DEC_FEC_BYTES,
    PJMEDIA_VID_DEC_FEC_RECOVERED,
    PJMEDIA_VID_DEC_MISSING_PKTS,
    PJMEDIA_VID_DEC_MISSING_SINCE_KEY,
    PJMEDIA_VID_DEC_SKIPPED_PKTS,
    PJMEDIA_VID_DEC_JB_COVERED_MS,
    PJMEDIA_VID_DEC_START_MS,
    PJMEDIA_VID_DEC_PEER_VP_AFB_MAX,
    PJMEDIA_VID_DEC_PEER_PAUSES,
    PJMEDIA_VID_DEC_COUNTERS
};

/* Time-weighted statistics of the encoder's formats. */
typedef struct pjmedia_vid_format_stat
{
    pj_uint32_t max_avg_bitrate;
    pj_uint32_t min_avg_bitrate;        /* 0 before the first update */
    pj_uint64_t bitrate_ms;             /* bitrate x time */
    double fps_ms;                      /* fps x time */
    pj_uint64_t time_ms;
    pj_uint64_t active_ms;
    pj_bool_t started;                  /* last_ms is set */
    pj_uint64_t last_ms;
} pjmedia_vid_format_stat;

typedef struct pjmedia_vid_enc_channel_stat
{
    pj_uint64_t cnt[PJMEDIA_VID_ENC_COUNTERS];
    pj_uint32_t active_ms;              /* running time */
    pj_uint64_t active_start_ms;        /* while the channel runs */
    pjmedia_vid_frame_interval fi;
    pjmedia_vid_interval_window window;
    pj_math_stat normal_frame_size;
    pj_math_stat all_ltrp_frame_size;
    /* PSNR (dB) */
    double last_scaling_psnr;
    double last_combined_psnr;
    double sum_combined_psnr, sum_encoding_psnr, sum_scaling_psnr;
    double min_combined_psnr, max_combined_psnr;
    pj_uint32_t psnr_count;
    pjmedia_vid_frame_kind_stat frames[PJMEDIA_VID_STAT_CODECS][PJMEDIA_VID_STAT_FRAME_KINDS];
    /* the averages: scaling, encoding, combined PSNR; latency; overshoot */
    pjmedia_vid_stream_ema psnr_ema[3];
    pjmedia_vid_stream_ema latency[PJMEDIA_VID_LAT_CODECS][PJMEDIA_VID_LAT_RATE_CLASSES]
                                  [PJMEDIA_VID_RES_CLASSES][PJMEDIA_VID_LAT_CPU_LEVELS];
    pjmedia_vid_stream_ema overshoot[PJMEDIA_VID_OVERSHOOT_BUCKETS][PJMEDIA_VID_RES_CLASSES];
    pjmedia_vid_stream_ema config_latency_ema;  /* over every configuration */
    unsigned config_cnt;
    pjmedia_vid_enc_config_latency config[PJMEDIA_VID_ENC_CONFIGS];
    pjmedia_vid_format_stat fmt;
    /* filled by pjmedia_vid_stream_get_channel_stat() */
    pj_bool_t paused;
    pj_uint32_t avg_bitrate;            /* time-weighted */
    float avg_fps;
    float input_fps;                    /* after 1,000 ms of running */
    pj_uint32_t codec_word;             /* the VP8 encoder's frame time, encoding-only */
    pj_uint32_t vp_afb_count;           /* local pauses announced */
    pjmedia_vid_codec_stat codec;
} pjmedia_vid_enc_channel_stat;

typedef struct pjmedia_vid_dec_channel_stat
{
    pj_uint64_t cnt[PJMEDIA_VID_DEC_COUNTERS];
    pj_uint32_t active_ms;
    pj_uint64_t active_start_ms;
    pjmedia_vid_frame_interval fi;
    pjmedia_vid_interval_window window;
    pjmedia_vid_frame_kind_stat frames[PJMEDIA_VID_STAT_CODECS][PJMEDIA_VID_STAT_FRAME_KINDS];
    /* filled by pjmedia_vid_stream_get_channel_stat() */
    pj_bool_t paused;
    pj_uint32_t peer_vp_afb_count;
    pjmedia_vid_codec_stat codec;
} pjmedia_vid_dec_channel_stat;

typedef struct pjmedia_vid_channel_stat
{
    pjmedia_vid_enc_channel_stat enc;
    pjmedia_vid_dec_channel_stat dec;
} pjmedia_vid_channel_stat;

/* Direction bits; 0 for NULL. */
PJ_DECL(unsigned) pjmedia_vid_stream_get_dir(const pjmedia_vid_stream *stream);

/* 70023 (logged) without an RTCP session, 70004 for NULL. add_extra: the
 * receive counters too. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_stat(const pjmedia_vid_stream *stream,
                                                 pj_bool_t add_extra,
                                                 pjmedia_vid_stream_stat *out);
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_stat_ex(const pjmedia_vid_stream *stream,
                                                    pjmedia_vid_stream_stat_ex *out);
/* dir: PJMEDIA_VID_CHANNEL_* bits, the parts not asked for are zeroed;
 * add_paused: the paused flag too; reset clears the VP_AFB counts.
 * 70004 for NULL or no direction. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_channel_stat(pjmedia_vid_stream *stream,
                                                         pj_bool_t add_paused, unsigned dir,
                                                         pjmedia_vid_channel_stat *out,
                                                         pj_bool_t reset);
/* A copy of the codec parameters; all zero for NULL. */
PJ_DECL(pjmedia_vid_codec_param)
pjmedia_vid_stream_get_encoder_param(const pjmedia_vid_stream *stream);
/* The FourCC of the last decoded frame; 0 for none or NULL. */
PJ_DECL(pj_uint32_t) pjmedia_vid_stream_get_rx_fmt_id(const pjmedia_vid_stream *stream);
/* 70006 without a jitter buffer; 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_stat_jbuf(const pjmedia_vid_stream *stream,
                                                      pjmedia_jb_state *out);
/* The first RTCP session's rate-control statistics (its statistics
 * record); 70013 without a session. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_rtcp_rc_stat(const pjmedia_vid_stream *stream,
                                                         pjmedia_rtcp_stat *out);
/* The loss-recovery helper's retransmission-detection percentages go
 * into the field statistics and start over. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_report_retx_detect_stats(pjmedia_vid_stream *stream,
                                                                 ko_plrh_field_stat_fn *add,
                                                                 void *field_stats);

PJ_END_DECL

#endif /* __PJMEDIA_VID_STREAM_H__ */
