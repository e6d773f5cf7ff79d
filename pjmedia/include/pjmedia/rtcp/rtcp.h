/* The RTCP session: everything one media stream knows about one remote
 * sender (receive accounting, jitter, loss and reordering, round trip, what
 * the peer reported, the feedback waiting to be sent), and the send-side
 * state the sessions of one registrar group share.
 *
 * Sessions live in the registrar's slots (rtcp_registrar.h) and have no
 * lock of their own: the owning stream serialises every call for them
 * under its RTCP mutex. Nothing here allocates per packet.
 *
 * Timestamps are high-resolution counter values (meter_clock_now(), which
 * tests replace); wall-clock readings come from pjmedia_rtcp_wall_now(),
 * which tests replace too. */
#ifndef __PJMEDIA_RTCP_H__
#define __PJMEDIA_RTCP_H__

#include <pj/math.h>
#include <pj/types.h>

#include <pjmedia/rtcp/rtcp_ema.h>
#include <pjmedia/stream/bitrate_meter.h>
#include <pjmedia/stream/ko_rtp_session.h>

PJ_BEGIN_DECL

#define PJMEDIA_RTCP_CNAME_LEN          80
#define PJMEDIA_RTCP_NACK_LIST_MAX      100
#define PJMEDIA_RTCP_REORDER_SLOTS      100
#define PJMEDIA_RTCP_TF_ITEMS_MAX       300
#define PJMEDIA_RTCP_MAX_BLOCKS         7
/* One SR with seven 32-byte report blocks. */
#define PJMEDIA_RTCP_PKT_BUF_LEN        (28 + PJMEDIA_RTCP_MAX_BLOCKS * 32)
#define PJMEDIA_RTCP_SDES_BUF_LEN       64
/* Seconds from 1900 to 1970. */
#define PJMEDIA_RTCP_NTP_EPOCH_OFFSET   2208988800UL

/* The RTCP option words of the stream information. */
typedef struct pjmedia_rtcp_options
{
    pj_uint32_t use_tp_fb_plr;          /* fraction lost from transport-wide feedback */
    pj_uint32_t report_raw_rtt;         /* getters report round trips before normalising */
    pj_uint32_t use_new_cur_bitrate;    /* receive bitrate from the windowed meter */
    pj_int32_t plr_min_disorder_dist;   /* reordering window, packets */
    pj_int32_t plr_max_disorder_dist;
    pj_int32_t count_retrans_packets;
    pj_int32_t count_fec_recovered_packets;
    pj_int32_t cur_rx_bitrate_calc_win_sz;  /* ms */
    pj_int32_t rtt_adjust_threshold_ms;
    float plr_ema_alpha;                /* 0: the asymmetric average */
    float rx_bitrate_ema_alpha;
    pj_int32_t rtt_ema_num_samples;
} pjmedia_rtcp_options;

/* What a stream hands the registrar for one session. */
typedef struct pjmedia_rtcp_session_setting
{
    const char *name;                   /* log sender, "rtcp.c" when NULL */
    char cname[PJMEDIA_RTCP_CNAME_LEN]; /* the participant's JID */
    pj_uint32_t clock_rate;
    pj_uint32_t samples_per_frame;
    pj_uint32_t ssrc;
    pj_uint32_t fec_ssrc;
    pj_uint64_t ntp_ts_base;            /* 0: the timestamp base at init */
    pj_uint32_t always_send_sr;
    pj_uint32_t is_video;
    pj_uint32_t std_fb;                 /* published feedback layouts */
    pj_uint8_t fb_fmt;                  /* RTPFB FMT of standard transport-wide feedback */
    pj_uint32_t interval_loss;
    pj_uint32_t interval_ms;
    pjmedia_rtcp_options opt;
} pjmedia_rtcp_session_setting;

/* The send counters at the head of the shared send state, copied into
 * pjmedia_rtcp_stat. */
typedef struct pjmedia_rtcp_tx_stat
{
    pj_int32_t rtp_pkt;                 /* RTP packets sent */
    pj_int32_t rtp_fail;                /* failed sends */
    pj_int32_t bytes;                   /* payload bytes sent */
    pj_int32_t rtcp_pkt;                /* compound RTCP packets sent */
    bitrate_meter meter;
    pj_uint32_t peak_bitrate;
} pjmedia_rtcp_tx_stat;

/* Send-side state shared by the sessions of one registrar group. */
typedef struct pjmedia_rtcp_tx_state
{
    pjmedia_rtcp_tx_stat stat;
    pj_int32_t last_rtp_ts;             /* RTP timestamp of the last send */
    pjmedia_rtcp_ntp_rec last_tx_ntp;   /* and its NTP time */
    pj_uint8_t pkt[PJMEDIA_RTCP_PKT_BUF_LEN];  /* SR/RR being built */
    pj_uint32_t ssrc;                   /* 0 until the group's first session */
    pj_uint32_t fec_ssrc;
    pj_uint32_t is_video;
    pj_uint32_t clock_rate;
    pj_int32_t tv_base_sec;             /* wall clock at the base */
    pj_int32_t tv_base_msec;
    pj_uint64_t ts_base;                /* timestamp at the base */
    pj_uint64_t ntp_ts_base;
    pj_uint64_t ts_freq;
    pj_uint32_t always_send_sr;
    pj_uint32_t fc_bitrate;             /* flow control to send */
    pj_uint16_t fc_max_width;
    pj_uint16_t fc_fps;
    pj_uint32_t sr_pkt_count;           /* packets sent at the last SR */
    pj_uint32_t video_marker;           /* mark video RTCP headers (bit 4) */
} pjmedia_rtcp_tx_state;

/* One NPSI message, to send or as received. */
typedef struct pjmedia_rtcp_npsi_rec
{
    pj_uint32_t count;
    pj_uint64_t ts;                     /* last one */
    pj_uint16_t seq[PJMEDIA_RTCP_NACK_LIST_MAX];
    pj_uint64_t seq_count;
    pj_uint8_t id;
    pj_uint8_t ltr_index;               /* 128: none */
    pj_uint16_t ltr_seq;
} pjmedia_rtcp_npsi_rec;

/* One packet a transport-wide feedback reports. */
typedef struct pjmedia_rtcp_tf_item
{
    pj_uint32_t ssrc;
    pj_uint16_t seq;
    pj_uint32_t arrival_us;             /* modulo 2^24 */
} pjmedia_rtcp_tf_item;

/* The peer's view of our stream, from its report blocks. Statistics are
 * microseconds (loss period, jitter) or bps (REMB); each comes as a
 * whole-call and a resettable period copy. */
typedef struct pjmedia_rtcp_peer_report
{
    pj_uint32_t cum_lost;
    pj_uint32_t ext_highest_seq;
    pj_math_stat loss_period;
    pj_math_stat loss_period_p;
    pj_uint32_t fraction_lost;          /* 0..255 */
    pj_uint32_t fraction_lost_avg;
    pj_math_stat jitter;
    pj_math_stat jitter_p;
    pj_math_stat remb;
    pj_math_stat remb_p;
} pjmedia_rtcp_peer_report;

/* Round trips, what the peer sent us, and the feedback waiting to go. */
typedef struct pjmedia_rtcp_stat_block
{
    pj_time_val start;
    pj_uint64_t start_ts;
    pj_math_stat rtt;                   /* normalised, us */
    pj_math_stat rtt_p;
    pj_math_stat rtt_raw;
    pj_math_stat rtt_raw_p;
    pj_uint32_t rtt_avg_us;
    rtcp_ema_stat rtt_ema;
    pj_uint32_t rx_lsr_ms;              /* last SR time, ms */
    pj_uint32_t peer_rx_bytes;          /* the peer's total received bytes */
    pj_uint32_t peer_rbe;               /* the peer's receive-bitrate estimate, bps */
    pj_int32_t rbe_probe;               /* that estimate came from a REMB probe */
    pj_uint32_t peer_fc_bitrate;
    pj_uint16_t peer_fc_max_width;
    pj_uint16_t peer_fc_fps;
    pj_uint32_t peer_ext5;
    pj_uint32_t peer_cur_rx_bitrate;
    pj_uint64_t peer_cur_rx_bitrate_ts;
    pj_uint64_t last_rtp_rx_ts;         /* set by the stream */
    rtcp_ema_stat rx_bitrate_avg;       /* video sessions only */
    rtcp_ema_stat peer_rx_bitrate_avg;
    pj_uint64_t last_nack_tx_ts;
    pj_uint16_t nack_tx[PJMEDIA_RTCP_NACK_LIST_MAX];
    pj_int32_t nack_tx_type;            /* 0 generic, 1 the second type */
    pj_uint64_t nack_tx_count;
    pjmedia_rtcp_npsi_rec npsi_tx;
    pjmedia_rtcp_peer_report peer;
    pjmedia_rtcp_peer_report peer_prev;
} pjmedia_rtcp_stat_block;

/* Reports received and a few per-session counters. */
typedef struct pjmedia_rtcp_report_book
{
    pj_time_val last_rx_report;
    pj_uint64_t last_rx_report_ts;
    pj_int32_t rx_report_count;
    pj_int32_t fir_seq;                 /* advanced by the video stream before each FIR */
    pj_int32_t npsi_build_fail;
    pj_int32_t tf_tx_bytes;
} pjmedia_rtcp_report_book;

/* What we received. */
typedef struct pjmedia_rtcp_rx_block
{
    pj_int32_t rtp_pkt;                 /* every packet, bad ones too */
    pj_uint32_t bytes;                  /* payload bytes */
    pj_uint32_t avg_pkt_size;
    pj_int32_t rtcp_pkt;                /* compound packets */
    pj_int32_t rtcp_overrun;            /* of them refused: a part ran past the end */
    bitrate_meter meter;
    pj_uint32_t peak_bitrate;
    pj_uint32_t pip_pkt;
    pj_uint32_t pip_bytes;
    pj_time_val last_tx_report;         /* report blocks sent */
    pj_uint64_t last_tx_report_ts;
    pj_uint32_t tx_report_count;
    pj_uint32_t pli;
    pj_uint64_t pli_rpsi_ts;
    pj_uint32_t fir;
    pj_uint64_t fir_ts;
    pj_uint32_t rpsi;
    pj_uint32_t tf_bytes;
    pj_int32_t bad;
    pj_uint32_t cum_lost;
    pj_int32_t out_of_order;
    pj_int32_t dup;
    pj_math_stat gap_dur;               /* us */
    pj_math_stat gap_dur_p;
    pj_uint32_t fraction_lost_tx;       /* sent in our reports */
    pj_uint32_t fraction_lost_tx_avg;
    pj_uint32_t ival_rx_start;          /* interval loss */
    pj_uint32_t ival_exp_start;
    pj_uint8_t ival_loss;
    pj_uint8_t ival_burst;
    pj_uint64_t ival_start_ts;
    pj_math_stat jitter;                /* us */
    pj_math_stat jitter_p;
    pj_math_stat remb_tx;               /* bps */
    pj_math_stat remb_tx_p;
    pj_int32_t pip_lost;
    pj_uint32_t counted_bytes;
    pj_uint32_t pip_counted_bytes;
    pj_int32_t nack;                    /* NACKs received */
    pj_uint64_t last_nack_ts;
    pj_uint16_t nack_list[PJMEDIA_RTCP_NACK_LIST_MAX];
    pj_int32_t nack_type;
    pj_uint64_t nack_count;
    pjmedia_rtcp_npsi_rec npsi;
} pjmedia_rtcp_rx_block;

/* The 100-slot reordering history of the loss count. */
typedef struct pjmedia_rtcp_reorder
{
    pj_uint32_t slot[PJMEDIA_RTCP_REORDER_SLOTS];   /* all ones: empty */
    pj_int32_t highest;                 /* -1: unknown */
    pj_uint64_t highest_ext;            /* highest counted on past the 16-bit wrap */
    pj_int32_t window;
    pj_int32_t next;                    /* next to judge, -1: unknown */
    pj_uint32_t received;
    pj_uint32_t expected;
    pj_uint32_t pip_received;
    pj_uint32_t pip_expected;
    pj_uint8_t longest_burst;
} pjmedia_rtcp_reorder;

/* Statistics of the transport-wide feedback received. */
typedef struct pjmedia_rtcp_tf_stat
{
    pj_uint16_t last_ack_seq;
    pj_math_stat rtt;                   /* us */
    pj_uint32_t rtt_avg;                /* halving average */
    pj_int32_t ack_count;
    float plr;
    float plr_avg;
    float built_plr;                    /* of the last feedback we built */
    float built_plr_avg;
    pj_uint64_t start_ts;
    pj_uint64_t last_fb_arrival;
    pj_uint32_t peer_ntp_mid;           /* echoed in our next feedback */
} pjmedia_rtcp_tf_stat;

typedef struct pjmedia_rtcp_session
{
    /* identity */
    const char *name;
    char cname[PJMEDIA_RTCP_CNAME_LEN];

    /* receive sequence and jitter */
    pjmedia_rtp_seq_session seq_ctrl;
    pj_uint32_t rtp_last_ts;            /* all ones: none yet */
    pj_uint32_t clock_rate;
    pj_uint32_t samples_per_frame;
    pj_uint32_t frames_per_packet;      /* for the peer's losses, always 1 */
    pj_uint32_t rx_frames_per_packet;   /* set by the audio stream */
    pj_uint32_t received;
    pj_uint32_t exp_prior;              /* at the last report */
    pj_uint32_t rx_prior;
    pj_int32_t transit;
    pj_uint32_t jitter;                 /* RTP units x 16 */

    /* report timing */
    pj_uint64_t rx_ts;                  /* arrival of the RTCP packet being parsed, 0 unknown */
    pj_uint32_t sr_received;            /* cleared by the stream */
    pj_uint32_t rx_lsr;                 /* middle 32 bits of the last SR's NTP time */
    pj_uint32_t rx_lsr_rtp_ts;
    pj_uint64_t rx_lsr_time;            /* its arrival */
    pj_uint32_t peer_ssrc;

    pjmedia_rtcp_stat_block stat;
    pjmedia_rtcp_report_book book;
    pjmedia_rtcp_rx_block rx;

    pjmedia_rtcp_tx_state *tx;          /* the group's shared send state */
    pj_mutex_t *group_lock;             /* the registrar group's; NULL outside one */

    /* peer SDES items; their texts (and the BYE reason) in sdes_buf */
    pj_str_t sdes_cname;
    pj_str_t sdes_name;
    pj_str_t sdes_email;
    pj_str_t sdes_phone;
    pj_str_t sdes_loc;
    pj_str_t sdes_tool;
    pj_str_t sdes_note;
    char sdes_buf[PJMEDIA_RTCP_SDES_BUF_LEN];

    pj_uint32_t rbe_to_send;            /* bps, written by the streams */

    /* received-message flags, cleared by the streams */
    pj_uint32_t bwe_reset_req;          /* PT 209 */
    pj_uint32_t pli_flag;
    pj_uint32_t rpsi_flag;
    pj_uint32_t npsi_flag;
    pj_uint32_t fir_flag;
    pj_uint32_t bye_terminated;
    pj_uint32_t bye_setup_error;
    pj_uint8_t rpsi_pt;
    pj_uint8_t rpsi_ltr_index;
    pj_uint32_t rpsi_seq_valid;
    pj_uint16_t rpsi_seq;
    pj_uint32_t vpafb_flag;
    pj_uint16_t vpafb_value;

    pjmedia_rtcp_options opt;

    pjmedia_rtcp_reorder reorder;

    /* CC message received */
    pj_uint32_t cc_flag;
    pj_uint16_t cc_seq;
    pj_uint16_t cc_flags;
    pj_uint32_t cc_peer_rx_bitrate;

    /* interval receive rate */
    pj_uint32_t rate_bytes;
    pj_uint64_t rate_ts;                /* 0: no interval yet */
    pj_uint32_t rate_prev_bytes;
    pj_uint64_t rate_prev_ts;

    pjmedia_rtcp_tf_item tf_items[PJMEDIA_RTCP_TF_ITEMS_MAX];
    pj_uint32_t tf_item_count;
    pjmedia_rtcp_tf_stat tf;

    pj_uint32_t std_fb;
    pj_uint8_t fb_fmt;
    pj_uint32_t interval_loss;
    pj_uint32_t interval_ms;
    pj_uint32_t pip_mode;
    pj_uint32_t ignore_rr;              /* received RRs are not parsed (set by the video stream) */
} pjmedia_rtcp_session;

/* The sessions of a registrar group serve several streams on their own
 * threads (receive accounting, reports, the shared send state): every call
 * on such a session is made under its group's lock, which these take and
 * give back. Recursive; a session made outside the registrar has none and
 * they do nothing. */
PJ_DECL(void) pjmedia_rtcp_session_lock(const pjmedia_rtcp_session *sess);
PJ_DECL(void) pjmedia_rtcp_session_unlock(const pjmedia_rtcp_session *sess);

/* The stream statistics record pjmedia_rtcp_get_stat() fills. */
typedef struct pjmedia_rtcp_stat
{
    pjmedia_rtcp_stat_block stat;
    pjmedia_rtcp_tx_stat tx;
    pjmedia_rtcp_report_book book;
    pjmedia_rtcp_rx_block rx;
    pj_uint16_t rtp_seq;                /* next sequences the streams store */
    pj_uint16_t fec_seq;
    pj_uint16_t nack_seq;
} pjmedia_rtcp_stat;

/* Flags of pjmedia_rtcp_reset_session_stat(). */
#define PJMEDIA_RTCP_RESET_TX_STATE     1
#define PJMEDIA_RTCP_RESET_RX_BLOCK     2

/* The wall clock of the RTCP layer; tests install their own, NULL
 * restores pj_gettimeofday(). */
typedef void pjmedia_rtcp_wall_clock_func(pj_time_val *now);
PJ_DECL(pj_status_t) pjmedia_rtcp_set_wall_clock(pjmedia_rtcp_wall_clock_func *func);
PJ_DECL(pj_status_t) pjmedia_rtcp_wall_now(pj_time_val *now);

PJ_DECL(void) pjmedia_rtcp_session_setting_default(pjmedia_rtcp_session_setting *setting);

/* Initialises a registrar slot's session; its send-state pointer is kept.
 * The first session of a group (send state without SSRC) also sets the
 * group's SSRCs, bases and flags. */
PJ_DECL(pj_status_t) pjmedia_rtcp_init2(pjmedia_rtcp_session *sess,
                                        const pjmedia_rtcp_session_setting *setting);

/* flags: PJMEDIA_RTCP_RESET_* */
PJ_DECL(pj_status_t) pjmedia_rtcp_reset_session_stat(pjmedia_rtcp_session *sess, unsigned flags);

/* Clears the period copy of the seven period statistics. */
PJ_DECL(pj_status_t) pjmedia_rtcp_reset_stat(pjmedia_rtcp_session *sess);

/* Per received media RTP packet, after the jitter-buffer put. */
PJ_DECL(pj_status_t) pjmedia_rtcp_rx_rtp2(pjmedia_rtcp_session *sess, pj_uint16_t seq,
                                          pj_uint32_t rtp_ts, unsigned payload,
                                          pj_bool_t not_counted, pj_bool_t fec_recovered,
                                          pj_bool_t retrans, pj_bool_t update_lost);

/* Receive-rate accounting only; now NULL reads the clock. */
PJ_DECL(pj_status_t) pjmedia_rtcp_update_rx_bitrate(pjmedia_rtcp_session *sess, unsigned payload,
                                                    const pj_timestamp *now);
PJ_DECL(pj_uint32_t) pjmedia_rtcp_get_rx_bitrate(pjmedia_rtcp_session *sess);

/* Per sent media RTP packet; tx_ts is its send timestamp, for its NTP
 * time and the send meter alike (NULL reads the clock). */
PJ_DECL(pj_status_t) pjmedia_rtcp_tx_rtp(pjmedia_rtcp_session *sess, const pj_timestamp *tx_ts,
                                         pj_uint32_t rtp_ts, unsigned payload);
PJ_DECL(pj_status_t) pjmedia_rtcp_tx_rtp_failed(pjmedia_rtcp_session *sess);

/* The arrival time (us of the wall clock, <= 0 unknown) of the RTCP packet
 * about to be parsed. */
PJ_DECL(pj_status_t) pjmedia_rtcp_set_rx_time(pjmedia_rtcp_session *sess, pj_int64_t usec);

/* Wall-clock microseconds as a timestamp of the group's clock; 0 when it
 * lies more than 10 s before the base. */
PJ_DECL(pj_status_t) pjmedia_rtcp_usec_to_timestamp(const pjmedia_rtcp_tx_state *tx,
                                                    pj_int64_t usec, pj_timestamp *ts);
PJ_DECL(pj_status_t) pjmedia_rtcp_get_ntp_time(const pjmedia_rtcp_tx_state *tx,
                                               const pj_timestamp *ts,
                                               pjmedia_rtcp_ntp_rec *ntp);
PJ_DECL(pj_status_t) pjmedia_rtcp_get_ntp_now(const pjmedia_rtcp_tx_state *tx,
                                              pjmedia_rtcp_ntp_rec *ntp);

PJ_DECL(pj_status_t) pjmedia_rtcp_get_stat(const pjmedia_rtcp_session *sess, pjmedia_rtcp_stat *stat);
/* With the raw round trips when rtcp.report_raw_rtt is on. */
PJ_DECL(pj_status_t) pjmedia_rtcp_get_stat2(const pjmedia_rtcp_session *sess, pjmedia_rtcp_stat *stat);

/* Clears a saved audio/video pair, keeping each half's three sequences. */
PJ_DECL(pj_status_t) pjmedia_rtcp_reset_saved_stat(pjmedia_rtcp_stat pair[2]);

PJ_END_DECL

#endif /* __PJMEDIA_RTCP_H__ */
