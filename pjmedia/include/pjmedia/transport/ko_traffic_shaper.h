/* The traffic shaper: paces the call's outgoing RTP packets within a bit
 * budget made from the audio and video target bitrates, keeps each queued
 * packet's delay bounded, and on overload drops stale video and asks for a
 * key frame ('KEYF', posted through the default event manager with the
 * shaper as publisher).
 *
 * Two modes: the token ring (a window of ticks, each remembering the bits
 * sent in it and giving them back one window later) and the bucket (fed
 * per tick with four amounts, the last one fading by 0.9 per tick).
 *
 * A packet that may go at once leaves from the sender's thread; the others
 * wait in a fixed pool of nodes (audio and video queues) and leave from the
 * "shaper thread". The output is always called with the shaper's mutex
 * released. */
#ifndef __KO_TRAFFIC_SHAPER_H__
#define __KO_TRAFFIC_SHAPER_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/params/ko_voip_params_transport.h>

PJ_BEGIN_DECL

#define KO_TRAFFIC_SHAPER_MODE_TOKEN_RING 0
#define KO_TRAFFIC_SHAPER_MODE_BUCKET 1

/* Sizes a packet may have; a node holds the largest. */
#define KO_TRAFFIC_SHAPER_MIN_PACKET 12u
#define KO_TRAFFIC_SHAPER_MAX_PACKET 1470u

/* The longest tick the shaper takes (ms); a longer one is cut to it. */
#define KO_TRAFFIC_SHAPER_TICK_MAX 1000u

/* A wait that only the event ends. */
#define KO_TRAFFIC_SHAPER_WAIT_INFINITE 0xffffffffu

typedef struct ko_traffic_shaper_t ko_traffic_shaper_t;

/* Where packets leave: the splitter's send path, called with the splitter
 * as user data and the packet's send flags, token and payload type. */
typedef pj_status_t ko_traffic_shaper_output_fn(void *user_data, const void *pkt,
                                                pj_size_t size, pj_uint32_t flags,
                                                void *token, int pt);

/* A monotonic clock in units of freq per second. */
typedef pj_uint64_t ko_traffic_shaper_clock_fn(void *user_data);

typedef struct ko_traffic_shaper_stats_t
{
    pj_uint32_t overflow_count;
    pj_uint32_t queue_empty_count;
    pj_uint32_t queued_packets;         /* packets that ever waited */
    pj_uint32_t max_delay_violations;
    pj_uint32_t min_delay_violations;
    pj_uint32_t avg_queue_ms;           /* queueing ms per packet offered */
} ko_traffic_shaper_stats_t;

/* mode 1 is the bucket, anything else the token ring. The record and its
 * nodes come from pool; cfg is copied, zero sizes taking the defaults.
 * 70004 on NULL arguments, 70007 when the pool runs out. */
PJ_DECL(pj_status_t) ko_traffic_shaper_create(int mode, const voip_traffic_shaper_params_t *cfg,
                                              pj_pool_t *pool, ko_traffic_shaper_t **out);
/* 70004 while the thread exists (or, on a manual shaper, while started). */
PJ_DECL(pj_status_t) ko_traffic_shaper_destroy(ko_traffic_shaper_t *shaper);

/* Sets up the budget and starts the thread; 70004 when it already runs. */
PJ_DECL(pj_status_t) ko_traffic_shaper_start(ko_traffic_shaper_t *shaper, void *user_data,
                                             ko_traffic_shaper_output_fn *output);
/* Stops and joins the thread; 70004 when there is none. */
PJ_DECL(pj_status_t) ko_traffic_shaper_stop(ko_traffic_shaper_t *shaper);

/* Sends now or queues a copy; 70004 when size is outside 12..1,470, 70007
 * when no node could be freed for it. */
PJ_DECL(pj_status_t) ko_traffic_shaper_send(ko_traffic_shaper_t *shaper, const void *pkt,
                                            pj_size_t size, pj_uint32_t flags, void *token,
                                            int pt);

/* Stops sending; with drain the queued packets are given up. */
PJ_DECL(pj_status_t) ko_traffic_shaper_pause(ko_traffic_shaper_t *shaper, pj_bool_t drain);
PJ_DECL(pj_status_t) ko_traffic_shaper_resume(ko_traffic_shaper_t *shaper);

/* Token ring only (the bucket ignores them); 70004 for a negative rate. */
PJ_DECL(pj_status_t) ko_traffic_shaper_set_audio_bitrate(ko_traffic_shaper_t *shaper,
                                                         pj_int32_t bps);
PJ_DECL(pj_status_t) ko_traffic_shaper_set_video_bitrate(ko_traffic_shaper_t *shaper,
                                                         pj_int32_t bps);

/* Feeds the bucket: amount[0] bytes are there at once, amount[1..3] come
 * on the next three ticks, then amount[3] fading by 0.9 per tick. 70013 in
 * token-ring mode. */
PJ_DECL(pj_status_t) ko_traffic_shaper_set_bucket(ko_traffic_shaper_t *shaper,
                                                  const pj_uint32_t amount[4]);

/* Charges a packet the relay transport resent outside the shaper. */
PJ_DECL(pj_status_t) ko_traffic_shaper_account_resend(ko_traffic_shaper_t *shaper,
                                                      pj_size_t bytes);

PJ_DECL(pj_status_t) ko_traffic_shaper_get_stats(ko_traffic_shaper_t *shaper,
                                                 ko_traffic_shaper_stats_t *out);

/* The bits the budget holds now and the most one tick may send. */
PJ_DECL(pj_status_t) ko_traffic_shaper_get_budget(ko_traffic_shaper_t *shaper,
                                                  pj_int32_t *available, pj_int32_t *cap);

/* Test seams. A clock with its frequency (NULL restores the timestamp);
 * with manual set, start makes no thread and the test runs the thread's
 * loop itself: ko_traffic_shaper_plan gives the wait the thread would
 * take, ko_traffic_shaper_wake does what it does after a timed wait. */
PJ_DECL(pj_status_t) ko_traffic_shaper_set_clock(ko_traffic_shaper_t *shaper,
                                                 ko_traffic_shaper_clock_fn *clock,
                                                 void *user_data, pj_uint64_t freq,
                                                 pj_bool_t manual);
PJ_DECL(pj_status_t) ko_traffic_shaper_plan(ko_traffic_shaper_t *shaper, pj_uint32_t *wait_ms);
PJ_DECL(pj_status_t) ko_traffic_shaper_wake(ko_traffic_shaper_t *shaper);

PJ_END_DECL

#endif /* __KO_TRAFFIC_SHAPER_H__ */
