/* What the call media, rate control and field statistics steer and read
 * on a running audio stream beyond stream.h: info updates, codec
 * parameters, the statistics of its RTCP session and counters, the ULPFEC
 * and feedback settings, the RTCP messages it sends on request, the debug
 * time series, and the data the events it handles carry.
 *
 * Every operation returns 70004 for a missing stream or output unless
 * said otherwise. */
#ifndef __PJMEDIA_STREAM_CTL_H__
#define __PJMEDIA_STREAM_CTL_H__

#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/stream_record.h>
#include <pjmedia/stream/stream_rx.h>

PJ_BEGIN_DECL

/* ---- Event data ------------------------------------------------------ */

/* NACK and NAK2 carry a pjmedia_stream_nack_event (stream_rx.h); a count
 * past the list is served up to the list's end. */

/* SRTC data words (data.u64). */
#define PJMEDIA_STREAM_SEND_REPORT 1
#define PJMEDIA_STREAM_SEND_REPORT_SDES 5

/* SSSU carries an rtp_ext_subscription (rtp_extender.h) in data.buf. */

/* Flag bits of stream_send_rtcp_report(). */
#define PJMEDIA_STREAM_RTCP_REPORT 1u   /* SR or RR */
#define PJMEDIA_STREAM_RTCP_SDES 4u

/* One RTCP compound of the parts in flags to the stream's sessions, under
 * the RTCP mutex. 70013 without an encoding channel, a session or a
 * transport; else the build's or the send's status. */
PJ_DECL(pj_status_t) stream_send_rtcp_report(pjmedia_stream *stream, unsigned flags);

/* ---- Info and codec -------------------------------------------------- */

/* Change bits of pjmedia_stream_update_info(). */
enum pjmedia_stream_info_change
{
    PJMEDIA_STREAM_INFO_RTCP_OPT = 0x01,    /* the stream's RTCP options */
    PJMEDIA_STREAM_INFO_NACK = 0x02,        /* NACK on */
    PJMEDIA_STREAM_INFO_MTU = 0x08,         /* MTU and family, encoding only */
    PJMEDIA_STREAM_INFO_PREFIX = 0x10,      /* the FEC prefix: mode (0 is 1), frames,
                                             * packets, NACK */
    PJMEDIA_STREAM_INFO_RTCP_EVENTS = 0x20, /* RTCP-statistics events */
    PJMEDIA_STREAM_INFO_SFU = 0x40          /* SFU mode */
};

/* Takes the fields of mask from info; a changed MTU or family recomputes
 * the encoder MTU. Other bits are left alone. */
PJ_DECL(pj_status_t) pjmedia_stream_update_info(pjmedia_stream *stream,
                                                const pjmedia_stream_info *info, unsigned mask);

/* New codec parameters. When they ask for frames per packet the stream
 * sends min(asked, negotiated maximum) per packet (kept in the first RTCP
 * session too) and the codec is told 1, the stream repacking; on success
 * the stream takes the DTX bit. 70012 without a codec that can modify. */
PJ_DECL(pj_status_t) pjmedia_stream_modify_codec_param(pjmedia_stream *stream,
                                                       const pjmedia_codec_param *param);
PJ_DECL(pj_status_t) pjmedia_stream_get_codec_param(const pjmedia_stream *stream,
                                                    pjmedia_codec_param *out);

/* ---- Statistics ------------------------------------------------------ */

/* pjmedia_stream_get_stat() with the raw round trips where the session's
 * options report them, and with_jb adding the jitter buffer's state. */
PJ_DECL(pj_status_t) pjmedia_stream_get_stat2(const pjmedia_stream *stream,
                                              pjmedia_stream_stat *out, pj_bool_t with_jb);
/* pjmedia_stream_get_stat(); an encoding stream adds the next sequence of
 * its media, FEC and OOB-NACK sessions (one less unless the info's
 * last-sequence fix is on). */
PJ_DECL(pj_status_t) pjmedia_stream_get_stat_with_seq(const pjmedia_stream *stream,
                                                      pjmedia_stream_stat *out);
/* The receive bitrate of the single session; 0 otherwise. */
PJ_DECL(pj_uint32_t) get_cur_rx_bitrate(pjmedia_stream *stream);

typedef struct pjmedia_stream_nack_stat
{
    pj_uint32_t req_pkts_sent, req_pkts_recvd;
    pj_uint32_t retransmit_req, retransmit_recvd, retransmit_discard;
    pj_uint32_t retransmit_sent, retransmit_fail;   /* encoding */
} pjmedia_stream_nack_stat;
/* 70013 while NACK is off. The counters below are copied under the
 * jitter-buffer mutex the receive path counts under. */
PJ_DECL(pj_status_t) pjmedia_stream_get_nack_stat(const pjmedia_stream *stream,
                                                  pjmedia_stream_nack_stat *out);
PJ_DECL(pj_status_t) pjmedia_stream_get_rtx_stat(const pjmedia_stream *stream,
                                                 pjmedia_stream_rtx_count *out);

typedef struct pjmedia_stream_inband_fec_stat
{
    pj_uint32_t encoded, decoded;
} pjmedia_stream_inband_fec_stat;
PJ_DECL(pj_status_t) pjmedia_stream_get_inband_fec_stat(const pjmedia_stream *stream,
                                                        pjmedia_stream_inband_fec_stat *out);
PJ_DECL(pj_status_t) pjmedia_stream_get_dtx_stat(const pjmedia_stream *stream,
                                                 pjmedia_stream_dtx_count *out);
PJ_DECL(pj_status_t) pjmedia_stream_get_frame_loss_stat(const pjmedia_stream *stream,
                                                        pjmedia_stream_frame_loss *out);

typedef struct pjmedia_stream_rx_fpp_stat
{
    pj_uint32_t pkts, frames;           /* received */
    pj_uint32_t last;                   /* frames of the last packet */
} pjmedia_stream_rx_fpp_stat;
PJ_DECL(pj_status_t) pjmedia_stream_get_rx_fpp_stat(const pjmedia_stream *stream,
                                                    pjmedia_stream_rx_fpp_stat *out);

/* What an RTCP session of this stream is set up with. */
typedef struct pjmedia_stream_rtcp_setting
{
    pjmedia_rtcp_session_setting rtcp;  /* name, CNAME, clock, SSRCs, the info's block */
    pj_uint32_t oob_nack_ssrc;
    pj_uint32_t rtp_ts;                 /* the media session's; 0 with a media time base */
    pj_uint64_t media_time_base;
    pj_int32_t std_mode;
    pj_int32_t loss_info_ext;
    pj_uint32_t loss_info_ext_int_ms;
} pjmedia_stream_rtcp_setting;
/* Zeroed first. The clock and samples per packet are in RTP units; G.722
 * reports 8,000 Hz and 160. */
PJ_DECL(pj_status_t) pjmedia_stream_get_rtcp_setting(const pjmedia_stream *stream,
                                                     pjmedia_stream_rtcp_setting *out);

/* ---- ULPFEC, feedback and RTCP requests ------------------------------ */

/* Under the OOB mutex; switching on with a sender asks it to reset. */
PJ_DECL(pj_status_t) pjmedia_stream_enable_sending_fec(pjmedia_stream *stream, pj_bool_t on);
/* The sender's rate and packet bounds, marked changed. 70004 without a
 * sender. */
PJ_DECL(pj_status_t) pjmedia_stream_set_fec_params(pjmedia_stream *stream, float rate,
                                                   pj_uint8_t max_pkts, pj_uint8_t min_pkts);
PJ_DECL(pj_status_t) pjmedia_stream_set_transport_feedback_stores(pjmedia_stream *stream,
                                                                  tfb_store *rx,
                                                                  tfsb_store *tx);
/* Into the first RTCP session, sent with its reports. 70013 without one. */
PJ_DECL(pj_status_t) pjmedia_stream_set_flow_control_params(pjmedia_stream *stream,
                                                            pj_uint32_t bitrate,
                                                            pj_uint16_t max_width,
                                                            pj_uint16_t fps);
/* Under the RTCP mutex: the receive store's feedback as RTCP of the first
 * session (PJ_EIGNORED when there is none to report); without a session
 * both stores are cleared and 70013 returned. */
PJ_DECL(pj_status_t) pjmedia_stream_send_rtcp_tf(pjmedia_stream *stream);

/* The SFU's media-control session. 70004 in SFU mode without one. */
PJ_DECL(pj_status_t) pjmedia_stream_associate_vorn_media_control_session(pjmedia_stream *stream,
                                                                         void *session);

/* ---- Debug time series ----------------------------------------------- */

/* With exactly one RTCP session (70013 otherwise): the session's RTT,
 * receive-jitter, receive- and send-estimate statistics and the jitter
 * buffer's delays append each sample to their files in dir, which must be
 * an existing folder named without any ".." part. Any failure closes what
 * was opened and gives 70008. */
PJ_DECL(pj_status_t) log_time_series(pjmedia_stream *stream, pj_pool_t *pool, const char *dir);
PJ_DECL(pj_status_t) close_time_series(pjmedia_stream *stream);

PJ_END_DECL

#endif
