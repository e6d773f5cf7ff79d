/* What every file of the video stream shares: the stream and channel
 * records, scoped holds of the stream's mutexes, the clock, event posting,
 * and the functions each file offers the others.
 *
 * Lock order (outer first): "vid-encode", "vid-decode", the stream
 * cache's own mutex (put_frame holds a slot for the whole frame), "vid-fec",
 * "vid-rtcp-state" (with the registrar group's lock inside it), the receive
 * packet cache's mutex, "vid-event" last. A path that finds work for an
 * earlier lock under a later one (a PLI parsed under "vid-rtcp-state" that
 * asks the encoder for a key frame) copies what it needs and releases
 * before it goes on. Events are posted, never delivered inline, so no
 * stream lock is held while subscribers run.
 *
 * Each file keeps its own fields in its section of the record below. */
#ifndef __PJMEDIA_STREAM_VID_STREAM_INT_H__
#define __PJMEDIA_STREAM_VID_STREAM_INT_H__

#include <pjmedia/stream/vid_stream.h>

#include <pjmedia/event.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/rtcp/transport_feedback_util.h>
#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/ratecontrol/fast_ramp_controller.h>
#include <pjmedia/ratecontrol/probing_controller.h>
#include <pjmedia/ratecontrol/vid_frame_dropper.h>
#include <pjmedia/stream/jbuf.h>
#include <pjmedia/stream/ko_pk_loss_recovery_helper.h>
#include <pjmedia/stream/ko_rtp_session.h>
#include <pjmedia/stream/ko_rx_packet_cache.h>
#include <pjmedia/stream/ko_stream_cache.h>
#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/pkt_reorder_estimator.h>
#include <pjmedia/stream/rtp_extender.h>
#include <pjmedia/stream/rtp_fec.h>
#include <pjmedia/transport/transport_splitter.h>
#include <pjmedia/video/vid_codec.h>
#include <pjmedia/video/vid_codec_mgr.h>

#include <ko_os.h>
#include <pj/os.h>

#include <atomic>

/* Sizes and defaults. */
#define VID_STREAM_MAX_RTCP 7
#define VID_STREAM_MAX_ATTACH 8
#define VID_STREAM_MAX_FRAME_SIZE 131072u
#define VID_STREAM_RTCP_BUF 1420u
#define VID_STREAM_CACHE_ENTRY 1470u
#define VID_STREAM_RTCP_INTERVAL_MS 1000u
#define VID_STREAM_NACK_MAX 100u
#define VID_STREAM_TS_RING 32u
#define VID_STREAM_FIR_THROTTLE_MS 400u
#define VID_STREAM_NAME_LEN 32
#define VID_STREAM_CNAME_LEN 18

/* Channel paused reasons. */
#define VID_STREAM_PAUSE_API 1u
#define VID_STREAM_PAUSE_AUTO 2u

/* RTP session kinds of a channel. */
enum vid_stream_ses_kind
{
    VID_SES_MEDIA = 0,
    VID_SES_FEC = 1,
    VID_SES_OOB_NACK = 2,
    VID_SES_KINDS = 3
};

/* Frame kinds of a sent or received frame. */
enum vid_stream_frame_kind
{
    VID_FRAME_NORMAL = 0,
    VID_FRAME_KEY = 1,
    VID_FRAME_LTRP = 2,
    VID_FRAME_KINDS = 3
};

/* Codec index of the per-codec counters: VP8 0, H.264 1. */
#define VID_STREAM_CODECS 2

/* Key-frame throttle types. */
enum vid_stream_throttle_type
{
    VID_THROTTLE_SEND_FIR = 0,
    VID_THROTTLE_FIR_RECEIVED = 1,
    VID_THROTTLE_SEND_PLI = 2,
    VID_THROTTLE_PLI_RECEIVED = 3,
    VID_THROTTLE_LOCAL_REQUEST = 4
};

/* RTCP flag word bits of vid_stream_send_rtcp(). */
#define VID_RTCP_SR_RR 0x3u
#define VID_RTCP_SDES 0x4u
#define VID_RTCP_BYE 0x8u
#define VID_RTCP_PLI 0x10u
#define VID_RTCP_REMB 0x40u
#define VID_RTCP_NACK 0x100u
#define VID_RTCP_FIR 0x200u
#define VID_RTCP_CC 0x400u
#define VID_RTCP_REMB_PROBE 0x800u
#define VID_RTCP_TF 0x1000u
#define VID_RTCP_RPSI 0x2000u
#define VID_RTCP_NPSI 0x8000u
#define VID_RTCP_VP_AFB 0x10000u

/* Packet flags of the codec's output (those the stream reads). */
#define VID_PKT_KEY 0x8u
#define VID_PKT_GOLDEN 0x400u
#define VID_PKT_LTRP 0x800u
#define VID_PKT_TRANSPORT 0x2000u
#define VID_PKT_DROPPABLE 0x4000u
#define VID_PKT_TP_MASK 0x6008u
#define VID_PKT_OOB_NACK 0x8000u

/* Jitter-buffer record bits. */
#define VID_JB_MARKER 0x1000u

typedef struct pjmedia_vid_channel pjmedia_vid_channel;

/* One direction of the stream. */
struct pjmedia_vid_channel
{
    pjmedia_vid_stream *stream;
    unsigned dir;                       /* PJMEDIA_VID_STREAM_DIR_* */
    unsigned pt;                        /* payload type in use */
    /* VID_STREAM_PAUSE_* bits; 0 runs. The transport reads it. */
    std::atomic<unsigned> paused;
    pj_uint64_t auto_resume_ms;         /* 0: none */

    /* encoding: the packet buffer */
    pj_uint8_t *buf;
    pj_size_t buf_size;

    char port_name[16];
    pjmedia_port port;

    /* [kind][simulcast slot], and the slot in use of each kind */
    pjmedia_rtp_session ses[VID_SES_KINDS][2];
    pjmedia_rtp_session *cur[VID_SES_KINDS];
    pj_uint32_t reinit_marker[VID_SES_KINDS][2];    /* probation to restart with */

    /* extenders of the encoding media session */
    rtp_extender *vo_ext;
    rtp_extender *lt_ext;               /* "LT", or "LI" with the LTR pool */
    rtp_extender *cr_ext;
    pj_bool_t li_is_index;              /* lt_ext is the "LI" kind */

    /* decoding with simulcast */
    ko_rx_packet_cache *rx_cache;
};

/* One attachment pair. */
typedef struct vid_stream_attachment
{
    unsigned pt;
    pj_uint32_t ssrc;
    pj_int32_t token;                   /* the splitter numbers from 1 */
    pj_int32_t oob_token;               /* the OOB-NACK twin, 0 without */
} vid_stream_attachment;

/* The exponential moving average of the statistics. */
typedef pjmedia_vid_stream_ema vid_stream_ema;

/* Made by placement new over zeroed pool memory (it holds atomics). */
struct pjmedia_vid_stream
{
    /* ---- shared: made by creation (vid_stream.cpp) -------------------- */
    pj_pool_t *own_pool;                /* NULL when the caller gave one */
    pj_pool_t *pool;
    pjmedia_endpt *endpt;
    pjmedia_vid_codec_mgr *codec_mgr;
    void *user_data;

    pjmedia_vid_stream_info info;       /* codec_param points at param */
    pjmedia_vid_codec_param *param;     /* the stream's clone */
    pjmedia_vid_codec *codec;

    char name[VID_STREAM_NAME_LEN];
    char cname[VID_STREAM_CNAME_LEN + 1];

    ko_mutex_t *enc_mutex;              /* "vid-encode" */
    ko_mutex_t *dec_mutex;              /* "vid-decode" */
    ko_mutex_t *fec_mutex;              /* "vid-fec" */
    ko_mutex_t *event_mutex;            /* "vid-event" */
    ko_mutex_t *rtcp_mutex;             /* "vid-rtcp-state" */

    pjmedia_vid_channel *enc;
    pjmedia_vid_channel *dec;

    pjmedia_transport *tp;
    vid_stream_attachment attach[VID_STREAM_MAX_ATTACH];
    unsigned attach_cnt;

    pjmedia_jbuf *jb;
    pjmedia_frame *rx_frames;
    unsigned rx_frame_cnt;
    unsigned chunks_per_frame;

    /* RTCP sessions and the peer estimators beside them; "vid-rtcp-state" */
    pjmedia_rtcp_session *rtcp[VID_STREAM_MAX_RTCP];
    bwe_t *peer_bwe[VID_STREAM_MAX_RTCP];
    unsigned rtcp_cnt;
    pj_bool_t extenders_created;
    pj_uint8_t *rtcp_buf;               /* VID_STREAM_RTCP_BUF bytes */

    unsigned frame_size;                /* w x h x 4, at most 131,072 */
    pj_uint32_t ts_step;                /* RTP units per frame */
    pj_uint32_t frame_ms;
    pj_uint64_t created_ms;
    pj_uint32_t keyframe_throttle_ms;   /* 400 VPX, 1,000 H.26x */
    pj_uint32_t fir_throttle_ms;

    pjmedia_vid_stream_fec_param fec;   /* "vid-fec" */
    pj_bool_t fec_params_changed;
    pj_bool_t fec_sender_reset_pending;
    pjmedia_rtp_fec_sender *fec_sender;
    pjmedia_rtp_fec_receiver *fec_receiver;
    pj_bool_t fec_receiver_reset_deferred;

    vid_frame_dropper *dropper;
    ko_stream_cache *stream_cache;
    pkt_reorder_estimator *reorder;
    ko_pkt_loss_recovery_helper *plrh;
    bwe_t *bwe;                         /* receive side; info.bwe, dropped when refused */
    bwe_stream_t *bwe_stream;
    probing_controller *probing;
    pjmedia_stream *audio;              /* piggyback */
    tfb_store *tfb_rx;
    tfsb_store *tfb_tx;
    ko_vorn_mcs_t *mcs;

    pj_uint32_t av_sync_delay_ms;
    pjmedia_vid_zero_rate_state zero_rate;
    pj_bool_t nack_enabled;             /* strm_param.nack_enabled */
    /* what creation and teardown keep for themselves */
    pj_bool_t codec_open;
    pj_bool_t codec_subscribed;
    pjmedia_event_mgr *evt_mgr;         /* the codec events' manager */
    volatile pj_int32_t codec_ev_busy;  /* 1 while the event thread is in the handler */
    pj_timestamp ts_freq;
    pjmedia_ratio dec_fps;              /* the decoder's, as created */
    rtp_extender *pb_ext[2];            /* "PB" held by the probing controller */
    probing_controller *pb_owner;
    unsigned pb_cnt;

    /* ---- send path (vid_stream_send*.cpp, vid_stream_encode_param.cpp) - */
    struct
    {
        /* pending encoder change, "vid-encode" */
        pj_bool_t has_fmt;
        pjmedia_format fmt;
        vid_common_params_t common_param;
        vid_encoder_params_t encoder_param;
        pj_bool_t has_mtu;
        unsigned mtu;

        pj_bool_t ib_window_closed;
        pj_uint32_t frame_cnt;          /* encoded frames */
        pj_uint32_t ltr_next_sample;
        pj_uint16_t last_key_seq;
        pj_uint16_t last_ltrp_seq;
        pj_uint64_t last_key_ms;
        pj_uint64_t bytes_since_key;
        pj_uint32_t fec_in_gop;
        unsigned last_pt;
        /* the LTR the encoder was told to use */
        pj_uint8_t ltr_index;
        pj_uint16_t ltr_rtp_id;
        pj_bool_t ltr_valid;
        /* all-LTRP */
        pj_bool_t all_ltrp_mark;
        pj_bool_t all_ltrp_paused;
        pj_uint64_t all_ltrp_since_ms;
        pj_bool_t all_ltrp_started;
        /* packet counts of the last frame sent, by kind (NPSI answers) */
        pj_uint32_t last_frame_pkts[VID_FRAME_KINDS];
        /* the input-rate ring: capture times in ms */
        pj_uint64_t in_ts[VID_STREAM_TS_RING];
        unsigned in_idx, in_cnt;
        pjmedia_ratio in_fps;
        pj_uint32_t tx_fail_cnt;

        /* the encoder format's frame-dropper switch, and the staged one */
        pj_bool_t dropper_on;
        pj_bool_t pending_dropper_on;
        pj_bool_t has_pending_dropper;
        /* the LTR sample of the frame in work */
        pj_uint16_t ltr_sample_rtp_id;
        /* packets handed to the transport; the rest counts in st.enc */
        pj_uint32_t tx_pkts;
        pj_uint64_t tx_bytes;
        pj_uint32_t fec_tx_fail_cnt;
        pj_uint32_t modify_failures;
        pj_uint64_t frame_start_ms;
        /* a probing cluster's packet minimum (bitrate_probing_min_pkts_for_cluster) */
        unsigned probe_min_pkts;
        unsigned reprobe_attempts;
    } tx;

    /* ---- receive path (vid_stream_rx*.cpp) ----------------------------- */
    struct
    {
        pj_uint16_t last_processed_seq; /* advanced by decoding */
        int last_err;
        pj_bool_t initial_rr_sent;
        pj_bool_t pibw_sent;
        unsigned rx_pt;
        pjmedia_frame pending;          /* decode-on-arrival; "vid-decode" */
        pj_uint8_t *pending_buf;
        pj_size_t pending_cap;
        pj_bool_t svp8_sent;
        probing_rx_cluster probe;       /* the cluster being received */
        pj_uint64_t last_fec_ms;
        /* counters the statistics read unlocked (resends and FEC count
         * into the decoder record, st.dec.cnt) */
        std::atomic<pj_uint32_t> received;
        std::atomic<pj_uint32_t> cached;        /* simulcast packets held back */
        std::atomic<pj_uint32_t> switches;      /* simulcast layer switches */
    } rx;

    /* ---- decoding (vid_stream_dec.cpp, _frame_count.cpp, _fps.cpp) ----- */
    struct
    {
        pj_uint16_t last_seq;           /* last decoded */
        pj_uint32_t last_ts;
        pj_uint32_t last_fmt_id;
        pjmedia_ratio fps;              /* decoded */
        pj_uint32_t ts_ring[VID_STREAM_TS_RING];
        unsigned ts_idx, ts_cnt;
        pj_uint64_t last_fps_ms;
        pj_uint64_t last_decoded_ms;
        pj_bool_t started;
        pj_bool_t paused;
        pj_bool_t error;
        pj_bool_t first_done;           /* a frame was decoded (continuity) */
        /* pending events, "vid-event" */
        pj_bool_t has_fmt_event;
        pjmedia_event fmt_event;
        pj_bool_t has_kf_missing;
        pj_bool_t new_fps;
        /* LTR state of the receive side */
        pj_uint8_t ack_ltr_index;       /* the LTR this side may acknowledge */
        pj_bool_t ack_ltr_valid;
        int last_altr_index;            /* -1 none */
        pj_bool_t waiting_ltrp_after_rpsi;
        pj_bool_t peer_all_ltrp;
        pj_uint64_t last_rpsi_ms;
        int last_tl0picidx;             /* -1 none */
        pj_uint16_t last_tl0_seq;
        pj_uint32_t last_key_pkts;
        pj_uint32_t last_ltrp_pkts;
        pj_bool_t av_release_toggle;
        pj_bool_t key_seen;
        pj_bool_t altr_sent;            /* an "ALTR" went out in this call */
        pj_uint64_t last_output_ms;
        pj_uint64_t last_key_ms;
        /* beside the channel counters (st.dec.cnt) */
        pj_uint32_t ltrp_skips;         /* skips to an LTRP frame */
        pj_uint32_t dropped_too_big;    /* pictures larger than the port's buffer */
    } dc;

    /* ---- RTCP sending and repair (vid_stream_rtcp.cpp, _repair.cpp) ---- */
    struct
    {
        pj_uint64_t last_sr_rr_ms;
        pj_uint64_t last_remb_ms;
        pj_int64_t last_key_request_ms; /* -1: never */
        pj_int64_t last_fir_answered_ms;
        pj_uint32_t vp_afb_count;       /* local pauses announced */
        unsigned vp_afb_reports_left;
        pj_uint16_t last_nack_seq;      /* the last of the previous NACK */
        pj_bool_t has_last_nack;
        pj_uint32_t rx_at_last_nack;
        pj_uint16_t last_npsi_first_seq;
        pj_uint8_t npsi_id;
        pj_uint64_t last_npsi_ms;
        pj_bool_t has_npsi;
        /* 0 or negative: never (a zeroed record starts there) */
        pj_int64_t last_pli_sent_ms;    /* PLI or RPSI */
        pj_int64_t last_fir_sent_ms;
        pj_uint64_t last_nack_ms;
        pj_uint32_t pli_sent, fir_sent, rpsi_sent, nack_sent, npsi_sent;
    } rc;

    /* ---- feedback (vid_stream_fb.cpp, vid_stream_nack.cpp) ------------- */
    struct
    {
        pj_bool_t device_keyframe_request;
        pj_bool_t enforce_ltr_sampling;
        pj_uint8_t last_npsi_id;
        pj_bool_t has_npsi;
        pj_uint64_t last_npsi_ms;
        pj_uint32_t peer_vp_afb_max;
        pj_bool_t peer_video_paused;
        pj_bool_t first_rtcp_seen;
        pj_uint16_t last_cc_seq;
        pj_bool_t cc_acked;
        /* counters of what the peer asked and what was answered */
        pj_uint32_t nack_rx;            /* NACK lists received */
        std::atomic<pj_uint32_t> nack_resent;   /* packets resent from either cache */
        pj_uint32_t npsi_rx;
        pj_uint32_t npsi_no_nack;       /* NPSI with an empty list */
        pj_uint32_t npsi_dropped;       /* old ones arriving out of order */
    } fb;

    /* ---- control and statistics (vid_stream_ctl.cpp, _stat.cpp) -------- */
    struct
    {
        pj_bool_t vcsc_posted;          /* an automatic pause posted "VCSC" 1 */
        pj_bool_t peer_paused;          /* pjmedia_vid_stream_set_peer_video_paused() */
        int pip_mode;
        pj_uint32_t h264_ms, h265_ms;   /* time sent with payload type 97 / 101 */
        unsigned codec_pt;
        pj_uint64_t codec_since_ms;
        pj_uint64_t start_ms;
        /* The records the getters hand out. cnt[] is counted through
         * vid_stream_count() from any thread and read unlocked; the rest
         * of enc under "vid-encode", of dec under "vid-decode". */
        pjmedia_vid_enc_channel_stat enc;
        pjmedia_vid_dec_channel_stat dec;
        /* the capture-to-send latency window and its key */
        double lat_sum;
        pj_uint32_t lat_n;
        pj_uint32_t lat_frames;         /* input frames since the last sample */
        int lat_key[4];                 /* codec, width, CPU level, bitrate class */
        /* the overshoot window and its key */
        double os_budget_bits, os_sent_bits;
        pj_uint32_t os_frames;
        int os_key[3];                  /* codec, width, bitrate bucket */
    } st;
};

/* ---- scoped holds ----------------------------------------------------- */

/* One of the stream's mutexes for a scope, or until unlock(); a NULL one
 * holds nothing. */
class vid_stream_lock
{
public:
    explicit vid_stream_lock(ko_mutex_t *m) : m_(m)
    {
        if (m_)
            (void)ko_mutex_lock(m_);
    }
    ~vid_stream_lock() { unlock(); }
    void unlock()
    {
        if (m_)
            (void)ko_mutex_unlock(m_);
        m_ = nullptr;
    }
    vid_stream_lock(const vid_stream_lock &) = delete;
    vid_stream_lock &operator=(const vid_stream_lock &) = delete;

private:
    ko_mutex_t *m_;
};

/* "vid-rtcp-state" and, inside it, the registrar group's lock of the
 * first session: every use of the session table and of a session holds
 * it. */
class vid_stream_rtcp_lock
{
public:
    explicit vid_stream_rtcp_lock(const pjmedia_vid_stream *s)
        : rtcp_(s->rtcp_mutex), group_(s->rtcp_cnt ? s->rtcp[0] : nullptr)
    {
        pjmedia_rtcp_session_lock(group_);
    }
    ~vid_stream_rtcp_lock() { unlock(); }
    void unlock()
    {
        if (group_)
            pjmedia_rtcp_session_unlock(group_);
        group_ = nullptr;
        rtcp_.unlock();
    }
    vid_stream_rtcp_lock(const vid_stream_rtcp_lock &) = delete;
    vid_stream_rtcp_lock &operator=(const vid_stream_rtcp_lock &) = delete;

private:
    vid_stream_lock rtcp_;
    const pjmedia_rtcp_session *group_;
};

/* ---- clock and events (vid_stream.cpp) -------------------------------- */

/* Milliseconds of the meter clock (ticks of pj_get_timestamp_freq(), or a
 * test's clock), the stream's one time base. */
pj_uint64_t vid_stream_now_ms(void);

/* Queues an event for the event thread. named: the event carries the
 * peer text as its name. data may be NULL. */
pj_status_t vid_stream_post_event(pjmedia_vid_stream *stream, pjmedia_event_type type,
                                  const void *data, pj_size_t len, pj_bool_t named,
                                  void *publisher);

/* The jitter buffer's sizes in packets for a frame size and a frame rate
 * (jb_* in ms as the info gives them). fps must be non-zero. */
typedef struct vid_stream_jb_size
{
    unsigned chunks;                    /* packets per frame, at least 30 */
    unsigned max_count;
    unsigned min_prefetch;
    unsigned max_prefetch;
    unsigned init_prefetch;
} vid_stream_jb_size;
pj_status_t vid_stream_calc_jb_size(unsigned frame_size, const pjmedia_ratio *fps, int jb_init,
                                    int jb_min_pre, int jb_max_pre, int jb_max,
                                    vid_stream_jb_size *out);
/* width x height x 4, 131,072 when 0 or above. */
unsigned vid_stream_calc_frame_size(unsigned width, unsigned height);

/* ---- attachment, sessions, extenders (vid_stream_tp.cpp) ------------- */

pj_status_t vid_stream_attach_transport(pjmedia_vid_stream *stream);
pj_status_t vid_stream_detach_transport(pjmedia_vid_stream *stream);
pj_status_t vid_stream_setup_rtp_sessions(pjmedia_vid_stream *stream, pjmedia_vid_channel *ch);
pj_status_t vid_stream_create_rtp_extenders_of_types(pjmedia_vid_stream *stream,
                                                     pjmedia_rtp_session *ses,
                                                     pj_uint32_t mask, rtp_extender *extra);
/* The attachment token of a payload type (oob: the OOB-NACK twin). */
pj_int32_t vid_stream_token_of(const pjmedia_vid_stream *stream, unsigned pt, pj_bool_t oob);

/* ---- send path (vid_stream_send.cpp, _send_fec.cpp, _encode_param.cpp) */

pj_status_t vid_stream_put_frame(pjmedia_port *port, pjmedia_frame *frame);
pj_status_t vid_stream_change_encode_mtu(pjmedia_vid_stream *stream, unsigned mtu, int af);
pj_status_t vid_stream_apply_pending_encode_param(pjmedia_vid_stream *stream);
/* The transport's send hook (user data: the stream). */
void vid_stream_on_packet_sent(void *user_data, const void *pkt, pj_size_t size, int pt);
pj_status_t vid_stream_update_zero_rate(pjmedia_vid_stream *stream);
unsigned vid_stream_fec_packet_count(pjmedia_vid_stream *stream, pj_bool_t key_frame,
                                     unsigned pkt_cnt);
pj_status_t vid_stream_send_fec_packets(pjmedia_vid_stream *stream);

/* An encoder that failed for good; the codec's modify may also answer the
 * second. */
#define VID_STREAM_ENC_FATAL (PJMEDIA_ERRNO_START + 92)
#define VID_STREAM_ENC_MODIFY_FAILED (PJMEDIA_ERRNO_START + 90)
/* The most header bytes a packet carries: RTP header, extension header
 * and the largest extension data. The codec writes behind this room. */
#define VID_STREAM_TX_HDR_ROOM (PJMEDIA_RTP_HDR_LEN + 4 + PJMEDIA_RTP_EXT_DATA_MAX)
/* Audio piggybacked behind a video payload never grows the packet past
 * this, the size of a cache slot. */
#define VID_STREAM_PIGGYBACK_LIMIT VID_STREAM_CACHE_ENTRY

/* The encoder MTU of an input MTU: the RTP header (an input outside
 * 101..1,470 counts as 1,470), the extension header, IP and UDP (48 on
 * af 23, IPv6, else 28), the FEC header and the stream's reserve. */
unsigned vid_stream_encode_mtu_of(unsigned mtu, unsigned ext_hdr_len, int af,
                                  unsigned fec_overhead);
/* Stages the encoder format's frame-dropper switch with the next change. */
pj_status_t vid_stream_set_pending_frame_dropper(pjmedia_vid_stream *stream, pj_bool_t on);
/* The FEC packets for a frame of pkt_cnt packets from what the frame and
 * the GOP sent so far: pure, for the send path and its tests. */
unsigned vid_stream_fec_count_of(pj_bool_t key_frame, int key_frame_interval,
                                 unsigned pkt_cnt, pj_uint32_t fec_in_gop,
                                 pj_uint64_t bytes_since_key, unsigned encoder_mtu);
/* Appends one audio packet behind a video packet of len bytes in buf
 * (capacity cap) when it fits; the appended length, 0 for none. */
unsigned vid_stream_piggyback_room(const pjmedia_vid_stream *stream, pj_size_t len,
                                   pj_size_t cap);
unsigned vid_stream_append_piggyback(pjmedia_vid_stream *stream, pj_uint8_t *buf,
                                     pj_size_t len, pj_size_t cap);
/* How the send path waits (pacing, the inter-encode pause); NULL restores
 * pj_thread_sleep(). Set before streams run. */
typedef void vid_stream_sleep_fn(unsigned ms);
void vid_stream_set_sleep_fn(vid_stream_sleep_fn *fn);
/* The pacing wait after a packet: ms to sleep so that bytes go out at
 * rate_bps since the frame started elapsed_ms ago, at most 10 at a time,
 * and none once a frame time has passed or with no rate. */
unsigned vid_stream_pacing_wait_ms(pj_uint64_t bytes, pj_uint32_t rate_bps,
                                   pj_uint64_t elapsed_ms, pj_uint32_t frame_ms);

/* ---- receive path (vid_stream_rx.cpp, _rx_fec.cpp) -------------------- */

void vid_stream_on_rx_packet(pjmedia_vid_stream *stream, void *pkt, pj_ssize_t size, int pt,
                             pj_uint32_t peer_ssrc, pj_bool_t is_recovered,
                             pj_bool_t is_oob_nack, pj_bool_t is_replay);
void vid_stream_on_rx_fec(pjmedia_vid_stream *stream, void *pkt, pj_ssize_t size, int pt,
                          pj_uint32_t peer_ssrc);
/* The transport's callbacks (user data: the stream). */
void vid_stream_rx_rtp_cb(void *user_data, void *pkt, pj_ssize_t size, int pt,
                          pj_uint32_t ssrc);
void vid_stream_rx_oob_nack_cb(void *user_data, void *pkt, pj_ssize_t size, int pt,
                               pj_uint32_t ssrc);
void vid_stream_rx_fec_cb(void *user_data, void *pkt, pj_ssize_t size, int pt,
                          pj_uint32_t ssrc);
void vid_stream_rx_vp8_watch_cb(void *user_data, void *pkt, pj_ssize_t size, int pt,
                                pj_uint32_t ssrc);
void vid_stream_on_fec_recovered(void *user_data, const pj_uint8_t *pkt, unsigned len);
/* What the receive files share. */
#define VID_STREAM_OOB_NACK_MIN 14u     /* an RTP header and the original sequence */
#define VID_STREAM_FEC_MIN_HDR 14u      /* the ULPFEC header with a short mask */
/* The session of kind a packet of ssrc belongs to: the current one, or
 * with simulcast the slot whose peer is ssrc (*slot: its index). */
pjmedia_rtp_session *vid_stream_rx_find_session(pjmedia_vid_stream *stream, int kind,
                                               pj_uint32_t ssrc, int *slot);
/* Splits a packet with the stream's parse options (the bounded reader
 * when the info asks for it). */
pj_status_t vid_stream_rx_decode(pjmedia_vid_stream *stream, pjmedia_rtp_session *ses,
                                 const void *pkt, unsigned size, const pj_uint8_t **hdr,
                                 pjmedia_rtp_ext_info *ext, const pj_uint8_t **payload,
                                 unsigned *plen, const void **extra, unsigned *extra_len,
                                 int *zero_rate_sig);
/* The zero-rate signature and the piggybacked audio of a decoded packet. */
void vid_stream_rx_side_data(pjmedia_vid_stream *stream, int zero_rate_sig, const void *extra,
                             unsigned extra_len);
/* Transport-feedback store and estimators, for media and FEC packets alike. */
void vid_stream_rx_feed_estimators(pjmedia_vid_stream *stream, const pj_uint8_t *hdr,
                                   const pjmedia_rtp_ext_info *ext, unsigned size);
void vid_stream_handle_probing(pjmedia_vid_stream *stream, pj_size_t size,
                               const pjmedia_rtp_ext_info *ext);
/* Empties the ULPFEC receiver's state. */
pj_status_t vid_stream_fec_receiver_reset(pjmedia_vid_stream *stream);
/* A packet of a layer that is not current waits in the cache while its
 * session is in probation, it does not end a frame, or its session has
 * seen fewer packets than the current one. */
pj_bool_t vid_stream_should_cache_for_simulcast(pj_uint16_t seq_flag, pj_bool_t marker,
                                                pj_uint32_t ses_rx_count,
                                                pj_uint32_t cur_rx_count);

/* ---- decoding (vid_stream_dec.cpp, _frame_count.cpp, _fps.cpp) -------- */

/* The decode state's starting values (no layer-0 index, no "ALTR" index
 * yet), as creation sets them; tests of a hand-made record call it. */
pj_status_t vid_stream_dec_init(pjmedia_vid_stream *stream);
pj_status_t vid_stream_get_frame(pjmedia_port *port, pjmedia_frame *frame);
/* Under "vid-decode". 0, 70006 no frame, 220109 call again. */
pj_status_t vid_stream_decode_frame(pjmedia_vid_stream *stream, pjmedia_frame *out);
unsigned vid_stream_next_frame_count(pjmedia_vid_stream *stream, pj_uint32_t *ts,
                                     unsigned *kf_offset);
/* A timestamp into a ring; fps of a ring, clamped to 5/1..33/1. */
pj_status_t vid_stream_add_ts(pj_uint32_t *ring, unsigned *idx, unsigned *cnt,
                              pj_uint32_t ts, unsigned clock_rate);
/* idx: where the next entry goes. fps holds the previous rate and keeps it
 * (PJ_EIGNORED) when the ring's span is 0 or the rate is below 1. */
pj_status_t vid_stream_ring_fps(const pj_uint32_t *ring, unsigned idx, unsigned cnt,
                                unsigned clock_rate, pjmedia_ratio *fps);

/* No key frame or LTRP frame in the jitter buffer. */
#define VID_STREAM_NO_OFFSET 0xFFFFu

/* The codec word of a jitter-buffer record, in its extra1 (has_extra1
 * stays 0, so the decoder does not carry it into its output): the codec
 * type bit (VID_CODEC_TYPE_*, 0 none), get_frame_info's flags, temporal
 * layer id and TL0PICIDX. The receive path writes it, the frame walk
 * reads it. */
typedef struct vid_stream_jb_codec
{
    unsigned codec;                     /* VID_CODEC_TYPE_* or 0 */
    pj_uint32_t flags;                  /* PJMEDIA_VID_FRM_INFO_* */
    pj_uint8_t tid;
    pj_uint8_t tl0picidx;
} vid_stream_jb_codec;

inline void vid_stream_jb_set_codec(pjmedia_frame *rec, unsigned codec,
                                    const pjmedia_vid_frame_info *fi)
{
    pj_uint32_t w = codec & 0xFu;
    if (fi)
        w |= ((fi->flags & 0xFu) << 4) | ((pj_uint32_t)(fi->tid & 0x3u) << 8) |
             ((pj_uint32_t)fi->tl0picidx << 16);
    rec->extra1 = w;
    rec->has_extra1 = 0;
}

inline vid_stream_jb_codec vid_stream_jb_get_codec(const pjmedia_frame *rec)
{
    vid_stream_jb_codec c;
    c.codec = rec->extra1 & 0xFu;
    c.flags = (rec->extra1 >> 4) & 0xFu;
    c.tid = (pj_uint8_t)((rec->extra1 >> 8) & 0x3u);
    c.tl0picidx = (pj_uint8_t)(rec->extra1 >> 16);
    return c;
}

/* Record kinds: a key frame's packet (an LTRP carries the key bit too),
 * an LTRP's. */
inline pj_bool_t vid_stream_jb_is_key(const pjmedia_frame *rec)
{
    return (rec->bit_info & VID_PKT_KEY) && !(rec->bit_info & VID_PKT_LTRP);
}
inline pj_bool_t vid_stream_jb_is_ltrp(const pjmedia_frame *rec)
{
    return (rec->bit_info & VID_PKT_LTRP) || rec->is_ltrp;
}

/* Offsets of the first complete key frame and, with the LTR pool, of the
 * first complete LTRP frame; VID_STREAM_NO_OFFSET for none. Under
 * "vid-decode". */
void vid_stream_find_decodable_key_frame(pjmedia_vid_stream *stream, unsigned *key_offset,
                                         unsigned *ltrp_offset);
/* The next decodable VP8 frame after a lost one: a key frame or the next
 * layer-0 frame; -1 for none. Under "vid-decode". */
int vid_stream_get_next_vp8_decodable_frame_offset(pjmedia_vid_stream *stream);
/* Status of decode_frame: call it again. */
#define VID_STREAM_EAGAIN (PJMEDIA_ERRNO_START + 109)

/* ---- RTCP sending and repair (vid_stream_rtcp.cpp, _repair.cpp) ------- */

/* The compound of the VID_RTCP_* flags, each part given the room left.
 * tf_data: the tfb_store to drain (NULL: the stream's). take_lock false:
 * the caller holds "vid-rtcp-state". 70013 without a session, 70001 when
 * no part was built. */
pj_status_t vid_stream_send_rtcp(pjmedia_vid_stream *stream, pj_uint32_t flags,
                                 pj_uint16_t cc_seq, pj_uint16_t cc_val,
                                 const void *tf_data, pj_uint8_t rpsi_index,
                                 pj_uint16_t rpsi_rtp_id, pj_bool_t take_lock);
pj_status_t vid_stream_send_periodic_rtcp(pjmedia_vid_stream *stream);
pj_status_t vid_stream_send_remb(pjmedia_vid_stream *stream);
/* PLI and FIR: 1 sent, 0 not. RPSI: 0 sent, 1 LTR not held, 2 send error,
 * 3 throttled, 4 no session. NPSI: 0 sent, 1 send error, 2 rate-limited,
 * 3 no session. Throttle: 1 wait, 0 go (*elapsed -1: never). */
int vid_stream_send_rtcp_pli(pjmedia_vid_stream *stream);
int vid_stream_send_rtcp_fir(pjmedia_vid_stream *stream);
int vid_stream_send_rtcp_rpsi(pjmedia_vid_stream *stream, pj_uint8_t ltr_index);
int vid_stream_send_rtcp_npsi(pjmedia_vid_stream *stream, pj_bool_t ltr_known,
                              pj_uint8_t ltr_index, const pj_uint16_t *list, unsigned cnt);
int vid_stream_should_throttle_key_frame(pjmedia_vid_stream *stream, int type,
                                         pj_int64_t *elapsed);
pj_uint32_t vid_stream_get_key_frame_throttle_threshold(pjmedia_vid_stream *stream);
int vid_stream_should_send_pli(pjmedia_vid_stream *stream, unsigned missing,
                               unsigned *threshold, pj_bool_t blend);
pj_status_t vid_stream_request_recovery(pjmedia_vid_stream *stream, unsigned kf_offset,
                                        pj_uint16_t first_seq, pj_bool_t discontinuous);
/* Round-trip times in us (average, last, maximum) of the first session,
 * or the SFU's end-to-end one. */
pj_status_t vid_stream_get_rtt(pjmedia_vid_stream *stream, pj_uint32_t *avg_us,
                               pj_uint32_t *last_us, pj_uint32_t *max_us);

/* The "PSLQ" payload an encoding-only stream posts with each report. */
typedef struct vid_stream_pslq_link
{
    pj_uint32_t valid;                  /* 1 */
    pj_uint32_t peer_ssrc;
    float loss_rx;                      /* fraction we report, of 1 */
    float loss_tx;                      /* fraction the peer reported */
    pj_int32_t rtt_n, rtt_max, rtt_min, rtt_last, rtt_mean;   /* us */
    pj_uint32_t rtt_avg_us;
    pj_uint64_t build_ms;
    pj_uint32_t ext_highest_seq;        /* the peer's report of our stream */
    pj_int32_t rx_reports;
    pj_int32_t end;                     /* -1 */
} vid_stream_pslq_link;

typedef struct vid_stream_pslq_event
{
    pj_uint32_t one;                    /* 1 */
    vid_stream_pslq_link link[VID_STREAM_MAX_RTCP];
} vid_stream_pslq_event;

/* ---- feedback (vid_stream_fb.cpp, vid_stream_nack.cpp) ---------------- */

/* The stream sends: it has an encoding channel and its direction says so. */
inline bool vid_stream_encodes(const pjmedia_vid_stream *s)
{
    return s->enc && (s->info.dir & PJMEDIA_VID_STREAM_DIR_ENCODING);
}

void vid_stream_on_rx_rtcp(void *user_data, void *pkt, pj_ssize_t size, int is_video,
                           pj_uint32_t ssrc);
/* The event-path request: 70020 when the throttle type says wait. */
pj_status_t vid_stream_request_keyframe(pjmedia_vid_stream *stream, int throttle_type,
                                        unsigned reason);
pj_status_t vid_stream_process_vid_nacks(pjmedia_vid_stream *stream, const pj_uint16_t *list,
                                         unsigned cnt, pj_bool_t ltrp_possible,
                                         pj_uint8_t ltr_index, pj_uint16_t ltr_rtp_id);
pj_status_t vid_stream_resend_oob_nack(pjmedia_vid_stream *stream, const pj_uint16_t *list,
                                       unsigned cnt);
/* process_vid_nacks with the RTT word handed to the transport's resend. */
pj_status_t vid_stream_process_vid_nacks_rtt(pjmedia_vid_stream *stream,
                                             const pj_uint16_t *list, unsigned cnt,
                                             pj_bool_t ltrp_possible, pj_uint8_t ltr_index,
                                             pj_uint16_t ltr_rtp_id, pj_uint16_t rtt_word);
/* An NPSI for the encoder; strm_param: the settings of the stream that
 * received it. PJ_EIGNORED when it is an old one out of order. */
pj_status_t vid_stream_process_npsi(pjmedia_vid_stream *stream,
                                    const pjmedia_rtcp_npsi_rec *npsi,
                                    const vid_strm_params_t *strm_param, pj_uint16_t rtt_word);

/* ---- control and statistics (vid_stream_ctl.cpp, _stat.cpp) ---------- */

/* The channel's paused word after the automatic-resume check. */
unsigned vid_stream_check_paused(pjmedia_vid_stream *stream, pjmedia_vid_channel *ch);
pj_status_t vid_stream_pause_internal(pjmedia_vid_stream *stream, unsigned dir,
                                      unsigned reason);
pj_status_t vid_stream_resume_internal(pjmedia_vid_stream *stream, unsigned dir,
                                       unsigned reason);
pj_status_t vid_stream_on_codec_event(pjmedia_event *event, void *user_data);
pj_status_t vid_stream_stat_init(pjmedia_vid_stream *stream);
/* Statistics the send and decode paths feed. */
void vid_stream_stat_frame_interval(pjmedia_vid_stream *stream, unsigned dir);
void vid_stream_stat_close_format(pjmedia_vid_stream *stream);
void vid_stream_stat_psnr(pjmedia_vid_stream *stream, double scaling, double encoding);
void vid_stream_stat_latency(pjmedia_vid_stream *stream, pj_uint64_t capture_to_send_ms);
void vid_stream_stat_overshoot(pjmedia_vid_stream *stream, pj_uint64_t bits_sent);
/* Clears the EMAs whose key changed between old and new encoder format. */
void vid_stream_stat_encoder_changed(pjmedia_vid_stream *stream, const pjmedia_format *old_fmt,
                                     const pjmedia_format *new_fmt);
/* 70004 for alpha outside (0, 1]. */
pj_status_t vid_stream_ema_update(vid_stream_ema *ema, double x);
/* An EMA over a window of n samples (alpha 2 / (n + 1)); n 0 leaves it
 * unset, so its updates are refused. */
void vid_stream_ema_init(vid_stream_ema *ema, int n);

/* The atomic counters of the channel records (cnt[] of st.enc, st.dec). */
inline void vid_stream_count(pj_uint64_t *cnt, unsigned idx, pj_uint64_t n = 1)
{
    std::atomic_ref<pj_uint64_t>(cnt[idx]).fetch_add(n, std::memory_order_relaxed);
}
inline void vid_stream_count_set(pj_uint64_t *cnt, unsigned idx, pj_uint64_t v)
{
    std::atomic_ref<pj_uint64_t>(cnt[idx]).store(v, std::memory_order_relaxed);
}
inline pj_uint64_t vid_stream_count_get(const pj_uint64_t *cnt, unsigned idx)
{
    return std::atomic_ref<pj_uint64_t>(const_cast<pj_uint64_t &>(cnt[idx]))
        .load(std::memory_order_relaxed);
}
/* Counts one frame into a channel's frame table ("vid-encode" or
 * "vid-decode" held): kind VID_FRAME_*, codec the FourCC. */
void vid_stream_stat_frame(pjmedia_vid_stream *stream, unsigned dir, unsigned kind,
                           pj_uint32_t fourcc, pj_size_t bytes, int qp);


#endif
