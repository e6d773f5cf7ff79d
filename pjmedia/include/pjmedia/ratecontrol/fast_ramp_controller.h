/* The fast start ramp of a one-to-one call: both ends step their sending
 * rate up faster than the RTCP-driven estimator would, each step granted
 * by the receiving end over the "FR" header extension that every audio and
 * video packet of both directions carries.
 *
 * A packet carries the sender's own step, the step it grants the other
 * side (both 2-bit, counting modulo 4), a time value (the sender's own
 * milliseconds modulo 32768, or an echo of the peer's value with the time
 * it was held added) and, while the sender sees inbound congestion, a stop
 * notification with its receive rate.
 *
 * Granting stops on inbound congestion (the RTT average at least
 * fr_rtt_msec_above_min_thr above its minimum) or, with fr_use_packet_loss,
 * inbound loss. Each step the peer grants us is published as
 * PJMEDIA_EVENT_FRMP; a stop notification from the peer as
 * PJMEDIA_EVENT_FRST, its data a pj_uint32_t clamp in bps. Both are
 * published synchronously to the global event manager, with the
 * controller as publisher, after the controller's mutex is released.
 *
 * One controller per call; the streams' receive and send paths, the rate
 * control and the call media call in from their own threads. The mutex
 * "fast_ramp" is a leaf. fast_ramp_controller_stop, _is_stopped,
 * _exceeds_max_target and _set_ext_flags take no lock: what they read is
 * atomic. "Now" is meter_clock_now(). */
#ifndef __PJMEDIA_RATECONTROL_FAST_RAMP_CONTROLLER_H__
#define __PJMEDIA_RATECONTROL_FAST_RAMP_CONTROLLER_H__

#include <pjmedia/params/ko_voip_params_vid_rc.h>
#include <pjmedia/stream/ko_rtp_session.h>
#include <pjmedia/stream/rtp_ext.h>
#include <pjmedia/stream/rtp_extender.h>

#include <pj/errno.h>
#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

/* fast_ramp_controller_get_rtt before any RTT was measured. */
#define FAST_RAMP_ENORTT (PJ_ERRNO_START_STATUS + 25)   /* 70025 */

enum fast_ramp_direction
{
    FAST_RAMP_INBOUND = 1,
    FAST_RAMP_OUTBOUND = 2
};

typedef struct fast_ramp_controller fast_ramp_controller;

/* A copy of the state, taken under the mutex, for logs and tests. */
typedef struct fast_ramp_controller_info
{
    pj_uint8_t own_step;
    pj_uint8_t granted_step;
    pj_uint8_t peer_step;        /* last seen, 255 = none */
    pj_uint8_t last_stop_grant;  /* 255 = none */
    pj_bool_t rtt_measured;
    float rtt_avg_ms;
    float rtt_min_ms;
    pj_uint32_t rtt_last_ms;
    pj_uint32_t rtt_samples;
    pj_uint32_t stop_notifications;
    pj_uint32_t bits_in_step;
    pj_uint32_t sent_packets;
} fast_ramp_controller_info;

/* Copies config, creates the meter (window fr_bitrate_win_msec) and the
 * loss tracker (fr_pl_max_out_of_order_distance, fr_pl_ratio_window_size_ms,
 * each at least 1) from pool. PJ_EINVAL for a null argument, PJ_ENOMEM. */
PJ_DECL(pj_status_t) fast_ramp_controller_create(pj_pool_t *pool,
                                                 const fast_ramp_config *config,
                                                 fast_ramp_controller **out);
PJ_DECL(pj_status_t) fast_ramp_controller_destroy(fast_ramp_controller *fr);

/* Forgets the peer's step, the meter, the loss tracker and the last stop
 * notification acted on. */
PJ_DECL(pj_status_t) fast_ramp_controller_reset(fast_ramp_controller *fr);
PJ_DECL(pj_status_t) fast_ramp_controller_set_config(fast_ramp_controller *fr,
                                                     const fast_ramp_config *config);
/* The SSRC whose sequence numbers feed the loss tracker. */
PJ_DECL(pj_status_t) fast_ramp_controller_set_tracked_ssrc(fast_ramp_controller *fr,
                                                           pj_uint32_t ssrc);

/* One received packet; ext may be NULL (no extension). PJ_EINVAL without
 * controller or arrival record, PJ_EIGNORED while enable_fr_basic is off. */
PJ_DECL(pj_status_t) fast_ramp_controller_on_rtp_received(fast_ramp_controller *fr,
                                                          const pjmedia_rtp_arrival_info *arr,
                                                          const pjmedia_rtp_ext_info *ext);
/* Switches the extension on with enable_fr_basic, in its 4-byte form when
 * a stop notification is due. */
PJ_DECL(pj_status_t) fast_ramp_controller_set_ext_flags(fast_ramp_controller *fr,
                                                        rtp_extender *ext);
/* Fills the extension of the next sent packet. PJ_EINVAL without
 * controller or extender, PJ_EIGNORED while enable_fr_basic is off. */
PJ_DECL(pj_status_t) fast_ramp_controller_set_ext_feedback(fast_ramp_controller *fr,
                                                           rtp_extender *ext);

/* The RTT average in whole ms once measured and above 0, else
 * FAST_RAMP_ENORTT. */
PJ_DECL(pj_status_t) fast_ramp_controller_get_rtt(fast_ramp_controller *fr, pj_uint32_t *out);

/* Stops the directions named (FAST_RAMP_INBOUND, FAST_RAMP_OUTBOUND), each
 * once. */
PJ_DECL(pj_status_t) fast_ramp_controller_stop(fast_ramp_controller *fr, unsigned flags);
/* True when every direction named is stopped, and for a null controller. */
PJ_DECL(pj_bool_t) fast_ramp_controller_is_stopped(fast_ramp_controller *fr, unsigned flags);
/* True when bwe reaches max_target (times fr_max_target_bitrate_multiplier
 * when that is above 0), and for a null controller. */
PJ_DECL(pj_bool_t) fast_ramp_controller_exceeds_max_target(fast_ramp_controller *fr,
                                                           pj_uint32_t bwe,
                                                           pj_uint32_t max_target);

PJ_DECL(pj_status_t) fast_ramp_controller_get_info(fast_ramp_controller *fr,
                                                   fast_ramp_controller_info *out);

PJ_END_DECL

#endif /* __PJMEDIA_RATECONTROL_FAST_RAMP_CONTROLLER_H__ */
