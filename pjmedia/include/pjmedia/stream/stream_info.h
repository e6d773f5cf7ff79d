/* What the call media fills for one audio stream. The stream copies the
 * record whole at creation and hands it back whole; texts are bounded
 * arrays, so a copy never points into the caller's memory. */
#ifndef __PJMEDIA_STREAM_INFO_H__
#define __PJMEDIA_STREAM_INFO_H__

#include <pj/types.h>

#include <pjmedia/codec.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/rtp_fec.h>
#include <pjmedia/transport/ko_bwe_op.h>

PJ_BEGIN_DECL

struct fast_ramp_controller;

/* Room of the participant text, terminator included. */
#define PJMEDIA_STREAM_INFO_NAME_SIZE 80
/* Room of the encoding name copied out of the codec info. */
#define PJMEDIA_STREAM_ENC_NAME_SIZE 32

/* Payload types of the audio streams. */
#define PJMEDIA_STREAM_PT_STD 111       /* plain RTP peers, 48 kHz RTP clock */
#define PJMEDIA_STREAM_PT_16K 120
#define PJMEDIA_STREAM_PT_8K 121
#define PJMEDIA_STREAM_PT_24K 122
#define PJMEDIA_STREAM_PT_48K 123
#define PJMEDIA_STREAM_PT_FEC 124
#define PJMEDIA_STREAM_PT_PREFIX 125    /* media behind older frames */
#define PJMEDIA_STREAM_PT_G722 9

/* Sizes and defaults of the info. */
#define PJMEDIA_STREAM_JB_MAX_SIZE_MS 2000
#define PJMEDIA_STREAM_MAX_TS_JITTER_MS 200
#define PJMEDIA_STREAM_OOB_NACK_CACHE 63
#define PJMEDIA_STREAM_DEFAULT_MTU 1470
#define PJMEDIA_STREAM_MIN_BITRATE 6000
#define PJMEDIA_STREAM_MAX_BITRATE 150000
#define PJMEDIA_STREAM_LOW_DATA_BITRATE 16000
#define PJMEDIA_STREAM_AF_INET6 23

/* The three RTP sessions of one direction. */
enum pjmedia_stream_rtp_kind
{
    PJMEDIA_STREAM_RTP_MEDIA = 0,
    PJMEDIA_STREAM_RTP_FEC = 1,
    PJMEDIA_STREAM_RTP_OOB_NACK = 2,
    PJMEDIA_STREAM_RTP_KINDS = 3
};

/* Payload types, SSRCs and first sequences of one direction, by
 * pjmedia_stream_rtp_kind. The OOB-NACK PT is the media PT. */
typedef struct pjmedia_stream_rtp_ids
{
    pj_uint8_t pt[PJMEDIA_STREAM_RTP_KINDS];
    pj_uint32_t ssrc[PJMEDIA_STREAM_RTP_KINDS];
    pj_uint16_t first_seq[PJMEDIA_STREAM_RTP_KINDS];
} pjmedia_stream_rtp_ids;

/* The jitter buffer's settings. Delays are ms; -1 leaves a prefetch bound
 * to be derived from the buffer's size. */
typedef struct pjmedia_stream_jb_setting
{
    pj_int32_t prefetch_ms;             /* -1 none */
    pj_int32_t min_prefetch_ms;
    pj_int32_t max_prefetch_ms;
    pj_int32_t max_size_ms;             /* PJMEDIA_STREAM_JB_MAX_SIZE_MS */
    pj_int32_t discard_algo;            /* pjmedia_jb_discard_algo */
    pj_int32_t stretch_algo;
    pj_int32_t discard_speech;          /* speech frames may be dropped */
    pj_int32_t max_disorder_dist;       /* 20-ms frames */
    pj_uint32_t disorder_hist_reset_s;
    float disorder_hist_percentile;
    pj_int32_t min_elastic_frames;      /* 20-ms frames */
    float min_elastic_ratio;
    pj_int32_t max_playout_dist;
    pj_int32_t eff_size_fix;
    pj_uint8_t pk_max_num;              /* peak tracking; 0 off */
    pj_uint8_t pk_agg;
    pj_uint8_t pk_trigger;
    pj_uint32_t pk_max_hold_ms;
    pj_uint32_t pk_max_period_ms;
    pj_uint32_t pk_threshold_ms;
    float hist_cutoff;
    pj_int32_t support_celt;
} pjmedia_stream_jb_setting;

/* The stream's own RTCP options (the session's are pjmedia_rtcp_options). */
typedef struct pjmedia_stream_rtcp_opt
{
    pj_int32_t sdes_off;
    pj_int32_t multi_report;            /* one multi-session report even for one */
    pj_int32_t answer_first_sr;         /* answer the first incoming SR/RR */
    pj_int32_t nack_kind;               /* 0 buffer based, 1 RTT-aware, else none */
    pj_uint32_t extra;
} pjmedia_stream_rtcp_opt;

/* What goes into the sessions' setting. */
typedef struct pjmedia_stream_rtcp_block
{
    pj_uint32_t always_send_sr;
    pj_uint32_t std_fb;
    pj_uint8_t fb_fmt;
    pj_uint32_t interval_loss;
    pj_uint32_t interval_ms;
    pjmedia_rtcp_options opt;
} pjmedia_stream_rtcp_block;

/* The FEC prefix of older frames (fec_mode: 0 off, 1 read, 2 write and
 * read). */
typedef struct pjmedia_stream_prefix_setting
{
    pj_int32_t fec_mode;
    pj_uint8_t fec_frames;
    pj_uint8_t fec_pkts;
    pj_int32_t fec_nack;
    pj_uint32_t opus_fec_cache_size;    /* entries of the Opus FEC cache */
} pjmedia_stream_prefix_setting;

typedef struct pjmedia_stream_dtx_setting
{
    pj_int32_t sender_ts_fix;
    pj_int32_t sender_marker_fix;
    pj_int32_t voice_rtp_marker;        /* 0, 1 or 2 */
    pj_int32_t enable_nack;
    pj_int32_t jbuf_adjust;
} pjmedia_stream_dtx_setting;

typedef struct pjmedia_stream_nack_setting
{
    pj_int32_t on;                      /* the encoder parameter nack */
    pj_uint32_t oob_nack;               /* bit 0: resends on their own session */
    pj_int32_t max_seq_req;             /* 1..99, else 100 */
    float jitter_multiplier;
    pj_uint32_t algo_mask;              /* bit 0: scheduled requests */
    pj_int32_t trim_non_speech;
} pjmedia_stream_nack_setting;

/* Bitrate bounds of the attached estimator and the extensions that steer
 * it. */
typedef struct pjmedia_stream_bwe_setting
{
    pj_int32_t min_bitrate;             /* <= 0: PJMEDIA_STREAM_MIN_BITRATE */
    pj_int32_t max_bwe;                 /* <= 0: PJMEDIA_STREAM_MAX_BITRATE */
    pj_int32_t low_data_usage;
    pj_int32_t low_data_usage_bitrate;  /* <= 0: PJMEDIA_STREAM_LOW_DATA_BITRATE */
    pj_int32_t run_on_sender_side;
    pj_int32_t override_fec_ssrc_with_rtp_ssrc;
    pj_int32_t initial_bw_on;
    pj_uint32_t initial_bw_rate[2];
    pj_int32_t remb_throttling;
    pj_uint32_t rx_throttled_kbps;
    pj_int32_t fast_ramp;               /* enable_fr_basic */
    bwe_t *bwe;                         /* the call's; NULL none */
    sender_bwe_t *sender_bwe[2];
    struct fast_ramp_controller *frc;
} pjmedia_stream_bwe_setting;

typedef struct pjmedia_stream_info
{
    char name[PJMEDIA_STREAM_INFO_NAME_SIZE];   /* participant JID */
    pjmedia_type type;                  /* must be audio */
    pj_uint32_t dir;                    /* pjmedia_stream_dir: 1 or 2 */
    pjmedia_codec_info fmt;             /* encoding_name points into enc_name */
    char enc_name[PJMEDIA_STREAM_ENC_NAME_SIZE];
    pjmedia_codec_param param;
    pjmedia_stream_rtp_ids tx;          /* own ids */
    pjmedia_stream_rtp_ids rx;          /* the peer's */
    pj_int32_t std_mode;                /* PT 111, 48 kHz RTP clock */
    pj_uint32_t rtp_mode;               /* handed to the RTP sessions */
    pj_uint64_t rtp_setting;
    pjmedia_stream_jb_setting jb;
    pj_int32_t max_ts_jitter_ms;        /* PJMEDIA_STREAM_MAX_TS_JITTER_MS */
    pj_uint32_t rtp_clock_khz;          /* 48 with PT 111, else the negotiated */
    pj_int32_t zero_rate_sig;
    pj_uint32_t rtp_ext_types;          /* bit n - 1: extension type n */
    pj_uint64_t media_time_base;        /* 0 none */
    pjmedia_rtp_fec_params ulpfec;
    pj_int32_t c2_mode;
    pjmedia_stream_nack_setting nack;
    pjmedia_stream_bwe_setting bwe;
    pjmedia_stream_rtcp_block rtcp;
    pjmedia_stream_rtcp_opt rtcp_opt;
    pj_int32_t sfu_mode;
    pj_uint32_t mtu;                    /* 0: PJMEDIA_STREAM_DEFAULT_MTU */
    pj_int32_t af;                      /* PJMEDIA_STREAM_AF_INET6 for IPv6 */
    pjmedia_stream_prefix_setting prefix;
    pj_int32_t ulpfec_on;
    pj_int32_t ulpfec_send_on;
    pj_int32_t short_offset_precise;
    pj_uint32_t subscription_timeout_ms;
    pj_int32_t process_peer_subscription;
    pj_int32_t last_seqnum_offset_fix;
    pj_int32_t rtcp_stat_events;
    pj_int32_t speaker_status_events;
    pj_int32_t rtp_incoming_secure_buf;
    pj_int32_t pkt_reorder_pct;
    pjmedia_stream_dtx_setting dtx;
    pj_int32_t piggyback_exclude_force_flush;
    pj_int32_t loss_info_ext;
    pj_uint32_t loss_info_ext_int_ms;
    pj_int32_t piggyback;               /* enable_piggyback */
    pj_uint32_t piggyback_timeout_ms;
    pj_int32_t video_enabled;
} pjmedia_stream_info;

/* Defaults of the fields that have one; the rest zero. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_info_default(pjmedia_stream_info *info);

/* Copies src into dst, the texts bounded (cut at their room, always
 * terminated) and the codec's encoding name pointed at dst's copy.
 * 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_stream_info_copy(pjmedia_stream_info *dst,
                                              const pjmedia_stream_info *src);

/* The OOB-NACK cache entries the info asks for (63 or 0). */
PJ_DECL(unsigned) pjmedia_stream_info_oob_nack_cache(const pjmedia_stream_info *info);

/* ---- What creation derives from the info ---------------------------- */

/* The jitter buffer's frame counts for frames of frame_ms. */
typedef struct pjmedia_stream_jb_config
{
    unsigned prefetch;
    unsigned min_prefetch;
    unsigned max_prefetch;
    unsigned capacity;
} pjmedia_stream_jb_config;

/* Counts from the delays of jb: a prefetch below one frame is none, a
 * minimum below one frame is 1, a size below one frame is 500 ms (else
 * rounded up to whole frames), a maximum below one frame 4/5 of the size.
 * The maximum is cut to the capacity, the prefetch and the minimum to the
 * maximum. 70004 for NULL or frame_ms 0. */
PJ_DECL(pj_status_t) pjmedia_stream_jb_config_of(const pjmedia_stream_jb_setting *jb,
                                                 unsigned frame_ms,
                                                 pjmedia_stream_jb_config *out);

/* The codec parameters a stream can run on: param is normalised (maximum
 * bitrate raised and minimum lowered to the average, frames per packet 0
 * made 1) and refused with 70004 when a count the stream divides by is 0:
 * frame ms, clock rate below 1,000 (no samples per ms), channels, the RTP
 * clock kHz, or a G.722 timestamp step. */
PJ_DECL(pj_status_t) pjmedia_stream_check_codec_param(pjmedia_codec_param *param,
                                                      unsigned pt, unsigned rtp_clock_khz);

/* The encoder MTU: mtu outside 101..1,470 is 1,470; less 48 of IPv6 and
 * UDP headers for af PJMEDIA_STREAM_AF_INET6, else 28. */
PJ_DECL(unsigned) pjmedia_stream_encode_mtu(unsigned mtu, int af);

/* "aud_str_" and the info name from its sixth character, cut to fit size
 * (at most PJMEDIA_STREAM_NAME_SIZE); the length written. */
PJ_DECL(unsigned) pjmedia_stream_make_name(const char *info_name, char *buf, unsigned size);

/* Bytes of one buffered frame: the codec's largest received frame, else
 * frame ms x maximum bitrate x 2 / 8,000 rounded up. 0 for NULL. */
PJ_DECL(unsigned) pjmedia_stream_jb_frame_size(const pjmedia_codec_param *param);

/* Frames concealed in a row at most: 60 s of them. 0 for frame_ms 0. */
PJ_DECL(unsigned) pjmedia_stream_max_plc(unsigned frame_ms);

/* The periodic RTCP interval in RTP timestamp units, 4.5 s plus rnd % 1 s. */
PJ_DECL(pj_uint32_t) pjmedia_stream_rtcp_interval(unsigned rtp_clock_khz, pj_uint32_t rnd);

/* The channel's packet buffer: the maximum bitrate over 200 ms plus the
 * RTP header, at most PJMEDIA_STREAM_CHANNEL_BUF. */
#define PJMEDIA_STREAM_CHANNEL_BUF 1420
PJ_DECL(unsigned) pjmedia_stream_channel_buf_size(pj_uint32_t max_bps);

PJ_END_DECL

#endif /* __PJMEDIA_STREAM_INFO_H__ */
