/* The call transport's initial bandwidth prober. This form keeps the
 * settings the parameter switch writes, records what the transport asks of
 * it and answers from that; it sends no probes, so it never shortens the
 * worker's wait and never reports a result on its own. */
#ifndef __PJ_INITIAL_BWE_H__
#define __PJ_INITIAL_BWE_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/transport/ko_transport.h>

PJ_BEGIN_DECL

typedef void pj_initial_bwe_result_cb(void *bwe, int bitrate, void *user_data);

typedef struct pj_initial_bwe
{
    /* Written by the parameter switch. */
    pj_int32_t enabled;
    pj_int32_t video_call;
    pj_uint32_t max_bytes;
    pj_uint32_t max_bitrate;
    pj_uint32_t max_tx_rott_bitrate;
    pj_uint32_t delay_ms;
    pj_int32_t stop_probing_after_call_start;
    pj_int32_t clamp_scheme_after_call_start;   /* 0 or 1 */
    pj_uint32_t max_iterations;
    pj_uint32_t add_iteration_threshold;
    float bytes_multiplier;
    float bitrate_multiplier;
    pj_int32_t need_higher_estimate_each_iteration;

    /* Relay-dependent state: -1 once relay information is installed. */
    pj_int32_t relay_rtt_ms;
    pj_int32_t relay_idx;

    /* What the transport did with it. */
    pj_int32_t running;
    unsigned starts, stops, polls, rott_responses, probe_packets, resets;
    int last_rott_relay;
    pj_uint64_t last_server_ts;

    pj_initial_bwe_result_cb *cb;
    void *cb_user;
} pj_initial_bwe;

/* 70004 without pool or out; 70007 out of memory. */
PJ_DECL(pj_status_t) pj_initial_bwe_create(pj_pool_t *pool, pj_initial_bwe_result_cb *cb,
                                           void *user_data, pj_initial_bwe **out);
PJ_DECL(pj_status_t) pj_initial_bwe_destroy(pj_initial_bwe *bwe);
/* 70004 without an object, 70012 when not enabled. */
PJ_DECL(pj_status_t) pj_initial_bwe_start(pj_initial_bwe *bwe, pjmedia_transport *tp);
/* 70004 without an object, 70012 when not enabled, 70020 when already
 * stopped. */
PJ_DECL(pj_status_t) pj_initial_bwe_stop(pj_initial_bwe *bwe);
/* Once per worker loop; *wait_ms may only get shorter. */
PJ_DECL(pj_status_t) pj_initial_bwe_poll(pj_initial_bwe *bwe, pjmedia_transport *tp,
                                         unsigned *wait_ms);
PJ_DECL(pj_status_t) pj_initial_bwe_handle_rott_response(pj_initial_bwe *bwe, int relay_idx,
                                                         const void *msg,
                                                         pj_uint64_t server_ts,
                                                         const pj_uint8_t *tid);
/* At least 20 bytes whose first 16-bit word in network order is 0x80C7. */
PJ_DECL(pj_bool_t) pj_initial_bwe_is_probe_packet(const pj_initial_bwe *bwe, const void *data,
                                                  pj_size_t len);
PJ_DECL(pj_status_t) pj_initial_bwe_handle_probe_packet(pj_initial_bwe *bwe,
                                                        pjmedia_transport *tp, int relay_idx,
                                                        const void *data, pj_size_t len);
/* Forgets the measurement state. */
PJ_DECL(pj_status_t) reset_transport_bwe(pj_initial_bwe *bwe);

PJ_END_DECL

#endif /* __PJ_INITIAL_BWE_H__ */
