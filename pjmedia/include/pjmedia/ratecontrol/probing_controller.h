/* Bandwidth probing: the sender's bookkeeping for one burst ("cluster") of
 * video packets sent above the current rate, and the receiver's record of
 * the cluster it is receiving.
 *
 * The sender numbers clusters (8 bits, wrapping), counts the packets and
 * bytes of the current one, marks them through the "PB" extender of every
 * registered video stream (at most two), and judges at the end whether the
 * cluster went out fast and fully enough to be measured. A stream
 * unregisters its extender before it is destroyed.
 *
 * One controller per call. Its operations take the controller's mutex, a
 * leaf: the extender setters called under it take no lock. "Now" is
 * meter_clock_now(). The receive record belongs to one stream, which
 * serialises its calls. */
#ifndef __PJMEDIA_RATECONTROL_PROBING_CONTROLLER_H__
#define __PJMEDIA_RATECONTROL_PROBING_CONTROLLER_H__

#include <pjmedia/params/ko_voip_params_vid_rc.h>
#include <pjmedia/stream/rtp_extender.h>

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

#define PROBING_CONTROLLER_MAX_STREAMS 2
/* A cluster that took longer than this to send is not measurable. */
#define PROBING_CLUSTER_MAX_MS 100

enum probing_state
{
    PROBING_STATE_FAILED = 0,
    PROBING_STATE_PROBING = 1,
    PROBING_STATE_SENT = 2,
    /* Receive record only: a cluster is being received. */
    PROBING_STATE_RECEIVING = 3
};

typedef struct probing_controller probing_controller;

/* What the sender's counters read; a copy taken under the mutex. */
typedef struct probing_controller_info
{
    pj_uint8_t state;
    pj_uint8_t started;
    pj_uint8_t cluster_id;
    pj_uint8_t packets;          /* stops at 255 */
    pj_uint8_t stream_count;
    pj_uint32_t bytes;           /* stops at 0xFFFFFFFF */
    pj_uint32_t target;
    pj_uint32_t clusters_ended;
    pj_uint32_t clusters_sent;
} probing_controller_info;

/* The receiver's record of one stream's cluster. Zero it to start. */
typedef struct probing_rx_cluster
{
    pj_uint8_t state;            /* PROBING_STATE_RECEIVING once a cluster came */
    pj_uint8_t highest_id;
    pj_uint16_t packets;         /* stops at 65535 */
    pj_uint8_t last_index;
    pj_int64_t first_arrival_us;
    pj_int64_t last_arrival_us;
    pj_uint32_t bytes;           /* stops at 0xFFFFFFFF */
    pj_uint32_t first_size;
    pj_timestamp first_local;
} probing_rx_cluster;

/* rc may be NULL (probing off until set). PJ_EINVAL without pool or out,
 * PJ_ENOMEM. */
PJ_DECL(pj_status_t) probing_controller_create(pj_pool_t *pool, const vid_rc_params_t *rc,
                                               probing_controller **out);
PJ_DECL(pj_status_t) probing_controller_destroy(probing_controller *pc);

/* The parameters read: enable_bitrate_probing and
 * bitrate_probing_min_pkts_for_cluster. They stay the caller's. */
PJ_DECL(pj_status_t) probing_controller_set_rate_control(probing_controller *pc,
                                                         const vid_rc_params_t *rc);

/* A stream's "PB" extender: 0 (also when already held), PJ_ETOOMANY when
 * both slots are held, PJ_EINVAL for a missing argument. */
PJ_DECL(pj_status_t) probing_controller_register_extender(probing_controller *pc,
                                                          rtp_extender *ext);
/* Before the stream goes: its slot is freed and never written again.
 * PJ_ENOTFOUND for an extender not held. */
PJ_DECL(pj_status_t) probing_controller_unregister_extender(probing_controller *pc,
                                                            rtp_extender *ext);

/* Next cluster id, counters cleared, state probing; value is the
 * cluster's target. */
PJ_DECL(pj_status_t) probing_controller_start_cluster(probing_controller *pc,
                                                      pj_uint32_t value);
/* Probing enabled in the parameters and a cluster in progress; false for
 * a null controller. */
PJ_DECL(pj_bool_t) probing_controller_is_probing(probing_controller *pc);
/* Probing and at least one byte sent in the cluster. */
PJ_DECL(pj_status_t) probing_controller_is_sending(probing_controller *pc, pj_bool_t *out);
/* Switches the extension on in every registered stream. */
PJ_DECL(pj_status_t) probing_controller_mark_streams(probing_controller *pc);
/* One probe packet of size bytes went out now: every registered stream's
 * extension gets (cluster id, packet count). */
PJ_DECL(pj_status_t) probing_controller_on_probe_sent(probing_controller *pc, pj_uint32_t size);
/* Switches the extension off and judges the cluster: 0 when sent (state
 * 2), PJ_EINVAL when too few packets or longer than 100 ms (state 0) or
 * without a controller. */
PJ_DECL(pj_status_t) probing_controller_end_cluster(probing_controller *pc);
PJ_DECL(pj_status_t) probing_controller_get_info(probing_controller *pc,
                                                 probing_controller_info *out);

/* Receive side: one packet carrying the extension. Cluster ids compare
 * modulo 256 (an id up to 127 ahead is newer), so the sender's wrap past
 * 255 is just the next cluster. PJ_EIGNORED for an older cluster,
 * PJ_EINVAL without a record. */
PJ_DECL(pj_status_t) probing_controller_handle_probe_packet(probing_rx_cluster *rec,
                                                            pj_uint32_t size,
                                                            pj_int64_t arrival_us,
                                                            pj_uint8_t cluster_id,
                                                            pj_uint8_t index);

PJ_END_DECL

#endif /* __PJMEDIA_RATECONTROL_PROBING_CONTROLLER_H__ */
