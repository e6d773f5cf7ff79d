/* The audio stream's record and its channels, for the modules that build
 * the stream and the call engine's readers. Everyone else goes through
 * stream.h.
 *
 * Locking: the jitter-buffer mutex guards the jitter buffer and the codec's
 * teardown; the RTCP mutex the session arrays and every compound report;
 * the OOB mutex the ULPFEC sender and its parameters; each cache has its
 * own. The stream's mutexes sit outside the engine's lock order (they are
 * taken below every engine lock and never while a transport lock is held),
 * and are taken in this order: jitter buffer, cache, OOB, RTCP.
 *
 * Destruction never frees under a running put_frame, fetch, receive
 * callback or pull: each entry counts itself in busy[] before it tests the
 * destroying flag and out on leaving; destroy sets the flag, then waits
 * for every count to reach 0. */
#ifndef __PJMEDIA_STREAM_RECORD_H__
#define __PJMEDIA_STREAM_RECORD_H__

#include <ko_os.h>
#include <pj/math.h>
#include <pj/pool.h>
#include <pj/sock.h>

#include <pjmedia/codec.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/port.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/rtcp/transport_feedback_util.h>
#include <pjmedia/stream/jbuf.h>
#include <pjmedia/stream/ko_rtp_session.h>
#include <pjmedia/stream/ko_stream_cache.h>
#include <pjmedia/stream/opus_fec_prefix.h>
#include <pjmedia/stream/pkt_reorder_estimator.h>
#include <pjmedia/stream/rtp_extender.h>
#include <pjmedia/stream/rtp_fec.h>
#include <pjmedia/stream/rtx_time_ring.h>
#include <pjmedia/stream/speaker_status_detector.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/stream_rx.h>
#include <pjmedia/stream/opus_fec_prefix.h>
#include <pjmedia/transport/ko_packet_cache.h>
#include <pjmedia/transport/ko_transport.h>

#include <atomic>

/* The port signature of an audio stream. */
#define PJMEDIA_STREAM_SIGNATURE PJMEDIA_FOURCC('P', 'A', 'S', 'T')

/* Sessions an encoding stream reports to; a decoding one has one. */
#define PJMEDIA_STREAM_MAX_RTCP 7
/* The longest RTCP compound and the largest channel packet. */
#define PJMEDIA_STREAM_RTCP_BUF 1420
#define PJMEDIA_STREAM_PKT_BUF_MAX 1420
/* A FEC packet: the longest media packet the MTU lets through, its
 * header with the largest extension, and the FEC header's 18 bytes. */
#define PJMEDIA_STREAM_FEC_PKT_BUF (PJMEDIA_STREAM_CACHE_SLOT + 16 + 32 + 18)
/* Entries of the retransmission time ring and bytes of a cache slot. */
#define PJMEDIA_STREAM_RTX_RING 16
#define PJMEDIA_STREAM_CACHE_SLOT 1470
/* The Opus FEC staging buffer of a decoding stream. */
#define PJMEDIA_STREAM_FEC_STAGING 61440
/* Room of the stream name and the CNAME, terminators included. */
#define PJMEDIA_STREAM_NAME_SIZE 32
#define PJMEDIA_STREAM_CNAME_LEN 18
/* Splitter tokens, in this order. */
enum pjmedia_stream_token
{
    PJMEDIA_STREAM_TOKEN_MEDIA = 0,
    PJMEDIA_STREAM_TOKEN_FEC = 1,
    PJMEDIA_STREAM_TOKEN_OOB_NACK = 2,
    PJMEDIA_STREAM_TOKEN_PREFIX = 3,
    PJMEDIA_STREAM_TOKENS = 4
};
/* Callers the destroy waits for. */
enum pjmedia_stream_busy
{
    PJMEDIA_STREAM_BUSY_PUT = 0,        /* put_frame */
    PJMEDIA_STREAM_BUSY_FETCH = 1,      /* piggyback fetches */
    PJMEDIA_STREAM_BUSY_RX = 2,         /* receive callbacks */
    PJMEDIA_STREAM_BUSY_GET = 3,        /* get_frame */
    PJMEDIA_STREAM_BUSY_EVENT = 4,      /* the event handler, on the event thread */
    PJMEDIA_STREAM_BUSY_KINDS = 5
};
/* Zero-rate signature states. */
enum pjmedia_stream_zero_rate
{
    PJMEDIA_STREAM_ZR_NEVER = 0,
    PJMEDIA_STREAM_ZR_WAITING = 1,
    PJMEDIA_STREAM_ZR_SHOULD_ADD = 2,
    PJMEDIA_STREAM_ZR_DONE = 3
};
/* Transmit voice states. */
enum pjmedia_stream_voice
{
    PJMEDIA_STREAM_VOICE_SPEAKING = 0,
    PJMEDIA_STREAM_VOICE_SILENT = 1,
    PJMEDIA_STREAM_VOICE_NOT_SENDING = 2
};

typedef struct pjmedia_channel
{
    pjmedia_stream *stream;
    unsigned dir;                       /* 1 encoding, 2 decoding */
    std::atomic<int> paused;            /* 1 at creation */
    unsigned pt;
    unsigned out_pkt_size;
    void *out_pkt;
    pjmedia_rtp_session rtp[PJMEDIA_STREAM_RTP_KINDS];  /* pjmedia_stream_rtp_kind */
    std::atomic<int> muted;             /* the encoder sends silence */
    rtp_extender *vo_ext;               /* media frame info of the media session */
} pjmedia_channel;

/* The frame-loss buckets of a decoding stream, in lost milliseconds: a
 * gap of at least interval ms (120) is a loss period and adds to the 1x
 * bucket, at least twice, four and eight times it also to the others. */
typedef struct pjmedia_stream_frame_loss
{
    pj_uint32_t period_count;
    pj_uint32_t interval;
    pj_uint32_t total;                  /* every gap's ms */
    pj_uint32_t loss[4];                /* 1x, 2x, 4x, 8x */
} pjmedia_stream_frame_loss;

typedef struct pjmedia_stream_nack_count
{
    pj_uint32_t req_pkts_sent, req_pkts_recvd;
    pj_uint32_t retransmit_req, retransmit_recvd, retransmit_discard;
    pj_uint32_t retransmit_sent, retransmit_fail;
} pjmedia_stream_nack_count;

typedef struct pjmedia_stream_rtx_count
{
    pj_uint32_t sent, failed;           /* encoding */
    pj_uint32_t processed, discarded;   /* decoding */
} pjmedia_stream_rtx_count;

typedef struct pjmedia_stream_dtx_count
{
    pj_uint64_t duration_ms;
    pj_uint32_t total, full;
} pjmedia_stream_dtx_count;

/* What the receive path keeps beside the fields above. Guarded by the
 * jitter-buffer mutex unless atomic. */
typedef struct pjmedia_stream_rx
{
    stream_opus_fec prefix;             /* the PT 125 reader */
    int prefix_ready;
    /* The scheduled NACK request; times are ms of the stream's clock. */
    int sched_on;
    pj_uint64_t sched_at_ms;
    unsigned sched_step_ms;             /* frames x frame ms + delay */
    pj_uint16_t sched_last_seq;
    pj_uint16_t sched_next_seq;
    std::atomic<int> initial_bw_seen;
    int sub_seen;
    pj_uint16_t sub_last_seq;
    pj_uint32_t prefix_taken;           /* prefix frames taken from the buffer */
    pj_uint32_t prefix_decoded;
    pj_uint32_t put_errors;
    std::atomic<pj_uint32_t> piggyback_count;   /* handed out or received */
    pj_uint8_t frame_buf[PJMEDIA_STREAM_RX_FRAME_BUF];
    pjmedia_stream_nack_event nack_out; /* copied out of the RTCP session */
} pjmedia_stream_rx;

struct pjmedia_stream
{
    /* 1 */
    pj_str_t name;                      /* in a PJMEDIA_STREAM_NAME_SIZE pool buffer */
    pjmedia_endpt *endpt;
    pjmedia_codec_mgr *codec_mgr;
    /* 2 */
    pjmedia_stream_info si;
    /* 3 */
    pjmedia_port port;
    /* 4 */
    pjmedia_channel *enc;
    pjmedia_channel *dec;
    pj_pool_t *own_pool;                /* set only when the stream made it */
    pj_pool_t *pool;
    std::atomic<pj_int32_t> destroying;
    volatile pj_int32_t busy[PJMEDIA_STREAM_BUSY_KINDS];    /* pjmedia_stream_busy */
    unsigned dir;
    void *user_data;
    pj_str_t cname;
    pjmedia_transport *transport;
    pj_int32_t token[PJMEDIA_STREAM_TOKENS];                /* pjmedia_stream_token */
    int token_pt[PJMEDIA_STREAM_TOKENS];                    /* the PT each was made for */
    /* 5 */
    pjmedia_codec *codec;
    int codec_open;
    pjmedia_codec_param codec_param;
    /* 6: the asymmetric encode buffer */
    pj_int16_t *enc_buf;
    unsigned enc_samples_per_pkt;
    unsigned enc_buf_size;
    unsigned enc_buf_pos;
    unsigned enc_buf_count;
    /* 7 */
    unsigned plc_cnt;
    unsigned max_plc_cnt;
    int vad_enabled;
    unsigned frame_size;                /* jitter-buffer frame, bytes */
    int is_streaming;                   /* DTX in progress */
    pj_uint32_t ts_vad_disabled;
    pj_uint32_t tx_duration;            /* samples sent */
    /* 8 */
    ko_mutex_t *jb_mutex;
    pjmedia_jbuf *jb;
    pj_uint8_t jb_last_frm;
    unsigned jb_last_frm_cnt;
    /* 9 */
    ko_mutex_t *rtcp_mutex;
    pjmedia_rtcp_session *rtcp[PJMEDIA_STREAM_MAX_RTCP];
    bwe_stream_t *rtcp_bwe[PJMEDIA_STREAM_MAX_RTCP];
    std::atomic<unsigned> rtcp_cnt;     /* written under the RTCP mutex, read on entry without */
    int rtcp_init_done;                 /* SDES and extenders of the first association */
    pj_uint32_t rtcp_last_tx;
    pj_uint32_t rtcp_interval;          /* RTP timestamp units */
    int initial_sr_requested;
    /* 10: G.722 timestamps */
    int has_g722_mpeg_bug;
    unsigned rtp_tx_ts_len_per_pkt;
    unsigned rtp_rx_ts_len_per_frame;
    unsigned rtp_rx_last_cnt;
    unsigned rtp_rx_check_cnt;
    pj_uint32_t rtp_rx_last_ts;
    pj_status_t rtp_rx_last_err;
    /* 11 */
    unsigned samples_per_frame;         /* clock kHz x frame ms x channels */
    unsigned samples_per_ms;
    unsigned last_rx_frames;
    pj_uint64_t last_decoded_at;
    pj_uint64_t next_decode_at;
    pj_uint32_t last_decoded_ts;
    /* 12 */
    ko_mutex_t *oob_mutex;
    pjmedia_rtp_fec_params fec_param;
    pjmedia_rtp_fec_sender *fec_sender;
    int fec_reset_pending;
    int fec_param_changed;
    pjmedia_rtp_fec_receiver *fec_receiver;
    /* 13 */
    int video_enabled;
    int piggyback;
    unsigned piggyback_timeout_ms;
    pj_uint32_t piggyback_count;
    /* 14 */
    tfb_store *tf_rx_store;
    tfsb_store *tf_tx_store;
    rtx_time_ring *rtx_ring;
    pkt_reorder_estimator *reorder;
    ko_packet_cache *tp_cache;
    /* 15 */
    ko_stream_cache *cache;
    ko_stream_cache *fec_cache;         /* Opus FEC cache */
    pj_uint64_t prefix_bytes;
    pj_uint32_t prefix_frames;
    pjmedia_stream_dtx_count dtx;
    pjmedia_stream_nack_count nack;
    pjmedia_stream_rtx_count rtx;
    pjmedia_stream_frame_loss frame_loss;
    /* 16 */
    pj_uint64_t rtp_bytes_since;        /* 28 bytes of IP and UDP per packet */
    pj_uint64_t rtcp_bytes_since;
    pj_uint64_t rtp_bytes_total;
    pj_uint64_t rtcp_bytes_total;
    pj_uint64_t rate_read_at;           /* ms of the stream's clock */
    int rate_clock_started;
    pj_uint32_t last_tx_bitrate;
    pjmedia_stream_clock_fn *clock;     /* NULL: the system's */
    void *clock_user;
    pj_uint32_t rx_pkts;
    pj_uint32_t rx_frames;
    /* 17 */
    pj_uint8_t *fec_staging;
    pj_uint8_t frames_per_packet;
    unsigned enc_mtu;
    /* 18 */
    int initial_bw_off;
    pj_uint64_t created_at;
    speaker_status_detector *speaker;
    int tx_voice_state;                 /* pjmedia_stream_voice */
    pj_uint8_t tx_audio_level;          /* 127 silence */
    int last_dtx;
    /* 19 */
    std::atomic<unsigned> resend_interval_ms;
    pj_uint32_t resend_sent, resend_failed;
    int pip_mode;
    void *sfu_ctl;
    pj_uint32_t inband_fec_encoded, inband_fec_decoded;
    /* Beside the list: RTCP packet buffer, zero-rate state, estimator. */
    pj_uint8_t *rtcp_pkt;
    std::atomic<int> zero_rate;         /* pjmedia_stream_zero_rate */
    std::atomic<int> put_refusal_logged;
    std::atomic<int> fast_ramp_on;
    std::atomic<unsigned> remb_cap_kbps;
    bwe_stream_t *bwe_stream;
    /* The info is copied whole under a spin flag: a leaf that is never
     * held across a call, and one that pool memory needs no destructor
     * for. */
    mutable std::atomic_flag info_lock;
    /* receive path */
    pjmedia_stream_rx rx;
    /* send path: the packet being cut (header in front), the FEC packet,
     * the prefix writer, the periodic RTCP and REMB clocks */
    pj_uint8_t tx_pkt[PJMEDIA_STREAM_CACHE_SLOT];
    pj_uint8_t tx_fec_pkt[PJMEDIA_STREAM_FEC_PKT_BUF];
    stream_opus_fec tx_prefix;
    int tx_prefix_ready;
    int tx_rtcp_started;                /* rtcp_last_tx holds the first frame's */
    pj_uint64_t tx_last_remb;           /* meter clock */
    pj_uint64_t tx_now;                 /* the frame's time, read once per frame */
    /* The frame's sent packets, accounted in RTCP under one lock once its
     * caches are released; NULL: each is accounted as it goes out. */
    struct pjmedia_stream_tx_batch *tx_batch;
    pj_uint32_t tx_fec_dropped;         /* FEC packets too long for their buffer */
    int tx_speaker_changed;             /* published once the frame's locks are gone */
};

#endif /* __PJMEDIA_STREAM_RECORD_H__ */
