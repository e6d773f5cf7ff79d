/* The video stream's frame dropper: the leaky bucket behind a mutex, so
 * the encode path and the rate control may call it from their threads.
 * Every function does nothing (drop_frame: gives 0) for a NULL dropper. */
#ifndef VID_FRAME_DROPPER_H
#define VID_FRAME_DROPPER_H

#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct vid_frame_dropper vid_frame_dropper;

/* The record comes from pool, the bucket from the heap; NULL when either
 * runs out. */
PJ_DECL(vid_frame_dropper *) vid_frame_dropper_create(pj_pool_t *pool);
/* Frees the bucket and the mutex; the record goes with its pool. */
PJ_DECL(pj_status_t) vid_frame_dropper_destroy(vid_frame_dropper *dropper);
PJ_DECL(pj_status_t) vid_frame_dropper_reset(vid_frame_dropper *dropper);
/* Target in bit/s. */
PJ_DECL(pj_status_t) vid_frame_dropper_set_rates(vid_frame_dropper *dropper, float bitrate_bps,
                                                 float frame_rate);
/* One input frame. */
PJ_DECL(pj_status_t) vid_frame_dropper_leak(vid_frame_dropper *dropper, float input_frame_rate);
/* One encoded frame. */
PJ_DECL(pj_status_t) vid_frame_dropper_fill(vid_frame_dropper *dropper, pj_uint32_t size_bytes,
                                            int delta_frame);
/* 1 to drop the next input frame, else 0. */
PJ_DECL(int) vid_frame_dropper_drop_frame(vid_frame_dropper *dropper);

PJ_END_DECL

#endif
