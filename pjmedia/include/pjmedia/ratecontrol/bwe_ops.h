/* The one way into a bandwidth estimator: a wrapper per operation of the
 * tables in transport/ko_bwe_op.h, the options both packet-fed creators
 * take, and the drain of acknowledged sent packets into an estimator.
 *
 * A missing object (NULL, or without a table) and an empty slot both give
 * the answer named beside each wrapper: callers rely on nothing happening
 * and on 0 for an estimate they cannot have. The wrappers take no lock;
 * each implementation locks its own state. */
#ifndef __BWE_OPS_H__
#define __BWE_OPS_H__

#include <pj/types.h>

#include <pjmedia/params/ko_voip_params_bwe.h>
#include <pjmedia/rtcp/transport_feedback_util.h>
#include <pjmedia/stream/ko_rtp_session.h>
#include <pjmedia/transport/ko_bwe_op.h>

PJ_BEGIN_DECL

/* The estimator section of the parameters, copied for each creation. */
typedef struct bwe_options
{
    pj_int32_t max_unknown_on_rate_increase;
    pj_int32_t use_audio_packet_rate;
    pj_int32_t reset_rcc_on_bwe_reset;
    pj_int32_t reset_oud_timestamp_on_bwe_reset;
    pj_uint8_t action_on_rtp_marker;        /* 1 reset timestamps, 2 full reset */
    pj_uint8_t action_on_transport_change;  /* same codes; no parameter sets it */
    pj_int32_t reset_rcc_on_new_stream;     /* no parameter sets it */
    pj_int32_t reset_bwe_on_stream_active_for_audio_call;
    pj_int32_t reset_bwe_on_stream_active_for_video_call;
    pj_int32_t override_fec_ssrc_with_rtp_ssrc;
    pj_int32_t start_remb_with_init_bwe;
    float start_remb_with_init_bwe_multiplier;
    pj_int32_t bwe_mode;    /* 0 audio, 1 video, 2 all, 3 merged, 4 as 2 plus aggregate */
    pj_int32_t bwe_impl;    /* 5: the local estimator */
    pj_int32_t enable_short_offset;
    pj_int32_t short_offset_precise;
    pj_int32_t run_bwe_on_sender_side;
} bwe_options;

/* Fills out from the "bwe" section; the two fields no parameter sets are
 * 0. 70004 for NULL arguments. */
PJ_DECL(pj_status_t) bwe_options_from_params(const voip_bwe_params_t *params, bwe_options *out);

/* Sender side. */
PJ_DECL(void) sender_bwe_clamp(sender_bwe_t *s, pj_uint32_t lower, pj_uint32_t upper);
PJ_DECL(pj_uint32_t) sender_bwe_get_combined_bwe(sender_bwe_t *s);             /* 0 */
/* 70004 without an object, 70013 for an empty slot. */
PJ_DECL(pj_status_t) sender_bwe_update(sender_bwe_t *s, const struct rtcp_rc_stats *stats,
                                       int source);
PJ_DECL(pj_status_t) sender_bwe_set_remote_bwe(sender_bwe_t *s, pj_uint32_t bps);
PJ_DECL(pj_uint32_t) sender_bwe_get_remote_bwe(sender_bwe_t *s);               /* 0 */
PJ_DECL(pj_uint32_t) sender_bwe_get_bwe(sender_bwe_t *s);                      /* 0 */
PJ_DECL(int) sender_bwe_rx_bwe_hit_tx_bwe(sender_bwe_t *s);                    /* 0 */
PJ_DECL(float) sender_bwe_get_packet_loss(sender_bwe_t *s);                    /* 0.0 */
PJ_DECL(void) sender_bwe_get_stats(sender_bwe_t *s, sender_bwe_stats *out);
PJ_DECL(pj_status_t) sender_bwe_on_rtp_sent(sender_bwe_t *s, const void *pkt,
                                            pj_size_t len);                   /* 0 */
PJ_DECL(pj_status_t) sender_bwe_on_rtp_received(sender_bwe_t *s,
                                                const pjmedia_rtp_ext_info *hdr); /* 0 */
PJ_DECL(pj_status_t) sender_bwe_set_traffic_shaper(sender_bwe_t *s,
                                                   ko_traffic_shaper_t *shaper); /* 0 */
PJ_DECL(void) sender_bwe_take_probed_bwe(sender_bwe_t *s, pj_uint32_t probed,
                                         pj_uint32_t lower, pj_uint32_t upper);
PJ_DECL(void) sender_bwe_reset_stats(sender_bwe_t *s);
PJ_DECL(pj_status_t) sender_bwe_get_ceiling(sender_bwe_t *s, pj_uint32_t *ceiling,
                                            pj_uint32_t *congestion_ceiling);  /* 0 */
PJ_DECL(pj_status_t) sender_bwe_set_fast_ramp_controller(sender_bwe_t *s,
                                                         struct fast_ramp_controller *frc); /* 0 */
PJ_DECL(struct fast_ramp_controller *) sender_bwe_get_fast_ramp_controller(sender_bwe_t *s);
PJ_DECL(int) sender_bwe_has_ramped_down(sender_bwe_t *s);                      /* 0 */

/* Packet-fed estimators: 0, NULL or nothing. The minimum bitrate has no
 * wrapper: its users call the table. */
PJ_DECL(void) bwe_destroy(bwe_t *b);
PJ_DECL(bwe_stream_t *) bwe_attach_stream(bwe_t *b, pj_uint32_t clock_rate, pj_bool_t is_audio);
PJ_DECL(void) bwe_update_rtt(bwe_t *b, pj_uint32_t rtt_ms);
PJ_DECL(void) bwe_process(bwe_t *b);
/* Receive side: 0 when none; local: BWE_ESTIMATE_NONE when none. */
PJ_DECL(pj_uint32_t) bwe_get_estimate(bwe_t *b);
PJ_DECL(void) bwe_reset(bwe_t *b);
PJ_DECL(void) bwe_transport_changed(bwe_t *b);
PJ_DECL(void) bwe_rx_rtp_marker(bwe_t *b);
PJ_DECL(rtp_extender *) bwe_get_rtp_extender(bwe_t *b);

/* Stream attachments: nothing, except configure_bitrates, which logs the
 * bounds and gives -1 without an object or slot. Detaching and the usage
 * state have no wrapper: their users call the table. */
PJ_DECL(void) bwe_stream_set_offset(bwe_stream_t *st, pj_uint32_t ntp_mid, pj_uint32_t rtp_ts);
PJ_DECL(void) bwe_stream_incoming_packet(bwe_stream_t *st, const pjmedia_rtp_arrival_info *info);
PJ_DECL(pj_status_t) bwe_stream_configure_bitrates(bwe_stream_t *st, pj_int32_t min_bps,
                                                   pj_int32_t max_bps);
PJ_DECL(void) bwe_stream_set_bwe(bwe_stream_t *st, pj_uint32_t bps, pj_uint32_t time);

/* With the store's lock held: hands every acknowledged entry from first to
 * last (ring indexes, inclusive, wrapping after the last slot) to stream as
 * an arrival record, runs the estimator, and gives its estimate to sender
 * when there is one. The estimator and the stream are both needed for the
 * records; each step without its objects is left out. 70004 without a
 * store or for an index outside the ring. */
PJ_DECL(pj_status_t) bwe_apply_transport_feedback(const tfsb_store *ring, pj_int32_t first,
                                                  pj_int32_t last, bwe_t *b, bwe_stream_t *stream,
                                                  sender_bwe_t *sender);

PJ_END_DECL

#endif /* __BWE_OPS_H__ */
