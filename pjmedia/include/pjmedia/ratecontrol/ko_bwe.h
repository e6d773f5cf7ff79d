/* The bandwidth estimators the call engine creates: the sender-side TFRC
 * estimator of a self video stream, and the receive-side and local
 * delay-based estimators of a peer. This form holds each estimator's
 * settings and the links and bitrates it is given, behind the estimators'
 * operation tables; the estimation itself comes with the rate-control
 * code. Estimators live in the call pool. */
#ifndef __KO_BWE_H__
#define __KO_BWE_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/params/ko_voip_params_bwe.h>
#include <pjmedia/params/ko_voip_params_vid_rc.h>
#include <pjmedia/transport/ko_bwe_op.h>

PJ_BEGIN_DECL

typedef enum ko_bwe_kind_t
{
    KO_BWE_KIND_NONE = 0,
    KO_BWE_KIND_TFRC_SENDER = 1,
    KO_BWE_KIND_REMOTE = 2,
    KO_BWE_KIND_LOCAL = 3
} ko_bwe_kind_t;

#define KO_BWE_MAX_STREAMS 4

typedef struct ko_bwe_t ko_bwe_t;

/* A stream attached to a receive-side or local estimator. */
typedef struct ko_bwe_stream_t
{
    bwe_stream_t base;              /* first: reached through its table */
    pj_int32_t in_use;
    pj_int32_t is_audio;
    pj_uint32_t clock_rate;
    pj_int32_t min_bps;             /* what configure_bitrates gave */
    pj_int32_t max_bps;
    pj_uint32_t packets;
    pj_uint32_t offset_ntp;         /* the last sender report, receive side */
    pj_uint32_t offset_rtp;
} ko_bwe_stream_t;

struct ko_bwe_t
{
    /* First: the sender side's table for the TFRC kind, else the
     * packet-fed one (the transport resets through it). */
    union
    {
        sender_bwe_t sender;
        bwe_t bwe;
    } head;
    pj_int32_t kind;                /* ko_bwe_kind_t; NONE once destroyed */
    pj_uint32_t clock_rate;         /* receive-side */
    pj_int32_t min_bps;
    pj_int32_t init_bps;            /* sender-side */
    pj_int32_t estimate_bps;
    pj_int32_t has_estimate;        /* packet-fed: set_bwe gave one */
    pj_int32_t stream_index;        /* sender-side */
    pj_uint32_t reset_count;
    pj_uint32_t rtt_ms;             /* packet-fed, last non-zero */
    pj_uint32_t lower_bps;          /* sender-side clamp, 0: none */
    pj_uint32_t upper_bps;
    pj_uint32_t remote_bps;         /* sender-side, last non-zero */
    pj_int32_t ramped_down;
    voip_bwe_params_t settings;     /* receive-side */
    vid_rc_params_t sender_settings;
    struct fast_ramp_controller *fast_ramp_controller;
    ko_bwe_stream_t streams[KO_BWE_MAX_STREAMS];
};

/* A receive-side estimator at the clock rate; NULL for a NULL argument or
 * out of memory. */
PJ_DECL(ko_bwe_t *) webrtc_bwe_create(pj_pool_t *pool, unsigned clock_rate, int min_bps,
                                      const voip_bwe_params_t *settings);
/* The local delay-based estimator; mode 4 of the settings is taken as 2. */
PJ_DECL(ko_bwe_t *) webrtc_bwe_local_create(pj_pool_t *pool, int min_bps,
                                            const voip_bwe_params_t *settings);
/* Any kind; 70004 for NULL or an estimator already destroyed. */
PJ_DECL(pj_status_t) webrtc_bwe_destroy(ko_bwe_t *bwe);

/* 70004 for NULL arguments, 70007 out of memory. */
PJ_DECL(pj_status_t) tfrc_sender_bwe_create(pj_pool_t *pool, const vid_rc_params_t *settings,
                                            int init_bwe, ko_bwe_t **out, int index);
PJ_DECL(pj_status_t) tfrc_sender_bwe_destroy(ko_bwe_t *bwe);
/* The table heads of a record; NULL for NULL or another kind. */
PJ_DECL(sender_bwe_t *) ko_bwe_sender(ko_bwe_t *bwe);
PJ_DECL(bwe_t *) ko_bwe_packet_fed(ko_bwe_t *bwe);

PJ_END_DECL

#endif /* __KO_BWE_H__ */
