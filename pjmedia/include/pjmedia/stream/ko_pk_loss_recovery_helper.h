/* The packet-loss recovery helper of the video stream and rate control.
 *
 * It keeps the NACKed sequence ranges with their times and judges an
 * arriving packet a retransmission when more than RTT x ratio has passed
 * since its range was NACKed; the judgements are scored against the
 * sender's own retransmission mark. It also keeps a short- and a long-term
 * round-trip average whose ratio signals congestion. No lock inside. */
#ifndef __PJMEDIA_STREAM_KO_PK_LOSS_RECOVERY_HELPER_H__
#define __PJMEDIA_STREAM_KO_PK_LOSS_RECOVERY_HELPER_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/params/ko_voip_params_vid_rc.h>
#include <pjmedia/rtcp/rtcp_ema.h>

PJ_BEGIN_DECL

#define KO_PLRH_MAX_NACK_RANGES 10
#define KO_PLRH_DETECT_ENABLED 0x1u

/* Retransmission marks of the sender. */
#define KO_PLRH_MARK_UNKNOWN 0
#define KO_PLRH_MARK_FIRST 1
#define KO_PLRH_MARK_RETX 2

/* Field-statistic numbers of the detection scores. */
#define KO_PLRH_FS_CORRECT_PCNT 688
#define KO_PLRH_FS_WRONG_PCNT 716


typedef struct ko_plrh_nack_range
{
    pj_int32_t first;
    pj_int32_t last;
    pj_timestamp nack_time;
} ko_plrh_nack_range;

/* The caller's clock; NULL means the system's. */
typedef void ko_plrh_clock_fn(void *user_data, pj_timestamp *now);

/* Receives one field statistic; rec is what the caller handed over. The
 * record type lives with the call engine, above this layer. */
typedef pj_status_t ko_plrh_field_stat_fn(void *rec, const char *name, pj_int32_t id,
                                          double value);

typedef struct ko_pkt_loss_recovery_helper
{
    rtcp_ema_stat short_rtt;
    rtcp_ema_stat long_rtt;
    pj_uint32_t min_update_ms;
    pj_uint32_t congestion_hold_ms;
    float congestion_ratio;
    pj_timestamp last_rtt_update;
    pj_timestamp last_congestion;

    ko_plrh_nack_range ranges[KO_PLRH_MAX_NACK_RANGES];
    pj_int32_t range_count;
    pj_int32_t next_idx;

    pj_int32_t largest_nacked;
    pj_int32_t rollover;

    pj_uint32_t enabled_mask;
    pj_int32_t max_ranges;
    float rtt_ratio;
    pj_bool_t verbose;

    pj_int32_t judged;
    pj_int32_t correct;
    pj_int32_t wrong;

    /* Warm-up sizes of the averages and the bookkeeping around them. */
    pj_int32_t short_n;
    pj_int32_t long_n;
    pj_bool_t configured;
    pj_bool_t rtt_updated;
    pj_bool_t congestion_seen;
    ko_plrh_clock_fn *clock;
    void *clock_user;
} ko_pkt_loss_recovery_helper;

PJ_DECL(pj_status_t) ko_pkt_loss_recovery_helper_create(pj_pool_t *pool,
                                                        ko_pkt_loss_recovery_helper **out);

PJ_DECL(pj_status_t) ko_pkt_loss_recovery_helper_set_clock(ko_pkt_loss_recovery_helper *h,
                                                           ko_plrh_clock_fn *clock,
                                                           void *user_data);

PJ_DECL(void) ko_pkt_loss_recovery_helper_set_config(ko_pkt_loss_recovery_helper *h,
                                                     const plrh_config_t *cfg);

/* A range whose last is below its first wraps through 65535. */
PJ_DECL(void) ko_pkt_loss_recovery_helper_add_nack_range(ko_pkt_loss_recovery_helper *h,
                                                         pj_int32_t first, pj_int32_t last,
                                                         const pj_timestamp *now);

/* Judges seq; is_retx (optional) receives the judgement. */
PJ_DECL(void) ko_pkt_loss_recovery_helper_on_rtp_received(ko_pkt_loss_recovery_helper *h,
                                                          pj_int32_t seq, int mark,
                                                          pj_int32_t rtt_ms,
                                                          const pj_timestamp *now,
                                                          pj_bool_t *is_retx);

PJ_DECL(void) process_rtt(ko_pkt_loss_recovery_helper *h, pj_int32_t rtt_ms);

/* -1 for an average still warming up. */
PJ_DECL(void) get_rtt_stats(ko_pkt_loss_recovery_helper *h, pj_int32_t *short_ms,
                            pj_int32_t *long_ms, pj_bool_t *congested);

/* Reports the detection scores through add and clears them. */
PJ_DECL(void) ko_pkt_loss_recovery_helper_get_field_stats(ko_pkt_loss_recovery_helper *h,
                                                          ko_plrh_field_stat_fn *add,
                                                          void *rec);

PJ_END_DECL

#endif
