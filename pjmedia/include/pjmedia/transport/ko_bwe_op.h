/* The bandwidth estimators' operation tables. Every estimator record
 * begins with a pointer to its table; the rest is the implementation's.
 * Tables are static, one per implementation, and a NULL entry is an empty
 * slot. The transport resets the streams' estimators through them when
 * media changes path, so they sit where the transport sees them; callers
 * above go through the wrappers of ratecontrol/bwe_ops.
 *
 * Records of higher layers are named here by pointer only. */
#ifndef __KO_BWE_OP_H__
#define __KO_BWE_OP_H__

#include <pj/math.h>
#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct pjmedia_rtp_arrival_info pjmedia_rtp_arrival_info;
typedef struct pjmedia_rtp_ext_info pjmedia_rtp_ext_info;
typedef struct rtp_extender rtp_extender;
typedef struct ko_traffic_shaper_t ko_traffic_shaper_t;
struct rtcp_rc_stats;
struct fast_ramp_controller;

/* What a local estimator answers while it has no estimate. */
#define BWE_ESTIMATE_NONE ((pj_uint32_t)0xFFFFFFFFu)

/* Update sources handed to sender_bwe_update. */
typedef enum sender_bwe_update_source
{
    SENDER_BWE_UPDATE_RTCP_RR = 0,
    SENDER_BWE_UPDATE_PERIODIC = 1,
    SENDER_BWE_UPDATE_RC_EVENT = 2,
    SENDER_BWE_UPDATE_TRANSPORT_FEEDBACK = 3,
    SENDER_BWE_UPDATE_FAST_RAMP = 4
} sender_bwe_update_source;

/* The sender-side estimate over the current period. */
typedef struct sender_bwe_stats
{
    pj_math_stat bwe;
    pj_int32_t conservative_mode_enabled;
    pj_int32_t conservative_ramp_up_held_count;
} sender_bwe_stats;

typedef struct sender_bwe_t sender_bwe_t;
typedef struct bwe_t bwe_t;
typedef struct bwe_stream_t bwe_stream_t;

/* Bitrates in bit/s; a bound of 0 is no bound. */
typedef struct sender_bwe_ops
{
    void (*clamp)(sender_bwe_t *s, pj_uint32_t lower, pj_uint32_t upper);
    pj_uint32_t (*get_combined_bwe)(sender_bwe_t *s);
    pj_status_t (*update)(sender_bwe_t *s, const struct rtcp_rc_stats *stats, int source);
    pj_status_t (*set_remote_bwe)(sender_bwe_t *s, pj_uint32_t bps);
    pj_uint32_t (*get_remote_bwe)(sender_bwe_t *s);
    pj_uint32_t (*get_bwe)(sender_bwe_t *s);
    int (*rx_bwe_hit_tx_bwe)(sender_bwe_t *s);
    float (*get_packet_loss)(sender_bwe_t *s);
    void (*get_stats)(sender_bwe_t *s, sender_bwe_stats *out);
    pj_status_t (*on_rtp_sent)(sender_bwe_t *s, const void *pkt, pj_size_t len);
    pj_status_t (*on_rtp_received)(sender_bwe_t *s, const pjmedia_rtp_ext_info *hdr);
    pj_status_t (*set_traffic_shaper)(sender_bwe_t *s, ko_traffic_shaper_t *shaper);
    void (*take_probed_bwe)(sender_bwe_t *s, pj_uint32_t probed, pj_uint32_t lower,
                            pj_uint32_t upper);
    void (*reset_stats)(sender_bwe_t *s);
    /* Either output may be NULL. */
    pj_status_t (*get_ceiling)(sender_bwe_t *s, pj_uint32_t *ceiling,
                               pj_uint32_t *congestion_ceiling);
    pj_status_t (*set_fast_ramp_controller)(sender_bwe_t *s, struct fast_ramp_controller *frc);
    struct fast_ramp_controller *(*get_fast_ramp_controller)(sender_bwe_t *s);
    int (*has_ramped_down)(sender_bwe_t *s);
} sender_bwe_ops;

typedef struct bwe_ops
{
    void (*destroy)(bwe_t *b);
    /* NULL when the estimator's mode leaves this kind of stream out. */
    bwe_stream_t *(*attach_stream)(bwe_t *b, pj_uint32_t clock_rate, pj_bool_t is_audio);
    void (*update_rtt)(bwe_t *b, pj_uint32_t rtt_ms);      /* 0 is ignored */
    void (*process)(bwe_t *b);
    pj_uint32_t (*get_estimate)(bwe_t *b);
    pj_uint32_t (*get_min_bitrate)(bwe_t *b);               /* summed over the streams */
    void (*reset)(bwe_t *b);
    void (*transport_changed)(bwe_t *b);
    void (*rx_rtp_marker)(bwe_t *b);
    rtp_extender *(*get_rtp_extender)(bwe_t *b);
} bwe_ops;

typedef struct bwe_stream_ops
{
    void (*detach)(bwe_stream_t *st);
    /* A sender report's middle 32 NTP bits (16.16 s) and its RTP time. */
    void (*set_offset)(bwe_stream_t *st, pj_uint32_t ntp_mid, pj_uint32_t rtp_ts);
    void (*incoming_packet)(bwe_stream_t *st, const pjmedia_rtp_arrival_info *info);
    pj_status_t (*configure_bitrates)(bwe_stream_t *st, pj_int32_t min_bps, pj_int32_t max_bps);
    /* Writes the detector's usage state; the answer says whether the SSRC
     * is known. */
    int (*get_usage_state)(bwe_stream_t *st, pj_uint32_t ssrc, pj_uint8_t *state);
    void (*set_bwe)(bwe_stream_t *st, pj_uint32_t bps, pj_uint32_t time);
} bwe_stream_ops;

/* The heads every estimator record starts with. */
struct sender_bwe_t
{
    const sender_bwe_ops *op;
};

struct bwe_t
{
    const bwe_ops *op;
};

struct bwe_stream_t
{
    const bwe_stream_ops *op;
    bwe_t *owner;
};

PJ_END_DECL

#endif /* __KO_BWE_OP_H__ */
