/* The call transport's one-side bandwidth estimator. This form keeps the
 * settings the parameter switch writes and records probing starts, stops
 * and resets; it sends no probe pings, so no ping response is its own. */
#ifndef __KO_ONE_SIDE_BWE_H__
#define __KO_ONE_SIDE_BWE_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/transport/ko_transport.h>

PJ_BEGIN_DECL

typedef void ko_one_side_bwe_cb(void *bwe, int bitrate, void *user_data);

typedef struct ko_one_side_bwe
{
    /* Written by the parameter switch. */
    pj_int32_t enabled;
    pj_int32_t video_call;
    pj_int32_t stop_probing_after_call_start;
    pj_uint32_t max_bitrate;
    pj_uint32_t max_bytes;
    pj_uint32_t probing_pkt_size;
    pj_uint32_t probing_req_timeout_ms;
    pj_uint32_t probing_resp_timeout_ms;
    pj_uint32_t init_secondary_video_bitrate;
    pj_int32_t cap_estimated_bitrate;
    pj_int32_t peer_estimate_clamping;
    pj_int32_t history_based_start;
    pj_uint32_t max_history_start_bitrate;

    pj_int32_t in_use;
    pj_int32_t probing;
    /* Relay-dependent state: -1 once relay information is installed. */
    pj_int32_t relay_idx;

    unsigned probing_starts, probing_stops, resets;

    ko_one_side_bwe_cb *cb;
    void *call_ctx;
} ko_one_side_bwe;

/* 70004 without pool or out; 70007 out of memory. */
PJ_DECL(pj_status_t) ko_one_side_bwe_create(pj_pool_t *pool, ko_one_side_bwe_cb *cb,
                                            void *call_ctx, ko_one_side_bwe **out,
                                            pjmedia_transport *tp);
PJ_DECL(pj_status_t) ko_one_side_bwe_destroy(ko_one_side_bwe *bwe, pjmedia_transport *tp);
PJ_DECL(pj_status_t) ko_one_side_bwe_reset(ko_one_side_bwe *bwe, pjmedia_transport *tp);
/* 70012 when not enabled. */
PJ_DECL(pj_status_t) ko_one_side_bwe_start_probing(ko_one_side_bwe *bwe, pjmedia_transport *tp);
/* 70020 when not probing. */
PJ_DECL(pj_status_t) ko_one_side_bwe_stop_probing(ko_one_side_bwe *bwe, pjmedia_transport *tp);
/* 0 when the 0x0805 response was its own; 70020 otherwise. */
PJ_DECL(pj_status_t) ko_one_side_bwe_handle_dl_ping_resp_s(ko_one_side_bwe *bwe,
                                                           pjmedia_transport *tp, int relay_idx,
                                                           const void *msg, pj_size_t size,
                                                           pj_bool_t verified, pj_bool_t padded);
/* 70020 when the response is not its own. */
PJ_DECL(pj_status_t) ko_one_side_bwe_handle_ul_ping_resp_s(ko_one_side_bwe *bwe,
                                                           pjmedia_transport *tp, int relay_idx,
                                                           const void *msg, pj_size_t size,
                                                           pj_bool_t padded);

PJ_END_DECL

#endif /* __KO_ONE_SIDE_BWE_H__ */
