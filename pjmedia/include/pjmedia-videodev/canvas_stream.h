/* The canvas renderer's device stream.
 *
 * The renderer draws nothing itself: it hands every frame it would show
 * to the render window it was given, a record that the application owns
 * and keeps alive for as long as any stream may use it. The callback runs
 * on the thread that puts the frame. Start, stop, the window and
 * put_frame may be called from different threads. */
#ifndef __PJMEDIA_VIDEODEV_CANVAS_STREAM_H__
#define __PJMEDIA_VIDEODEV_CANVAS_STREAM_H__

#include <pjmedia/frame.h>
#include <pjmedia/types.h>
#include <pj/pool.h>

PJ_BEGIN_DECL

/* Capability ids of the stream. */
enum pjmedia_canvas_cap
{
    PJMEDIA_CANVAS_CAP_RENDER_WINDOW = 2    /* value: pjmedia_canvas_window * */
};

/* Receives one frame: its output size (w then h) and the window's name. */
typedef void pjmedia_canvas_frame_cb(const pjmedia_frame *frame, const pjmedia_rect_size *size,
                                     const char *name);

/* A render window: the name first, then the frame callback; either may be
 * NULL (a window without a callback receives nothing). */
typedef struct pjmedia_canvas_window
{
    const char *name;
    pjmedia_canvas_frame_cb *frame_cb;
} pjmedia_canvas_window;

typedef struct pjmedia_canvas_stream pjmedia_canvas_stream;

/* A stopped stream without a window that renders at width x height. From
 * pool when one is given (the record then goes with the pool), else from
 * the heap. 70004 for a NULL out or a zero size; 70007 out of memory. */
PJ_DECL(pj_status_t) pjmedia_canvas_stream_create(pj_pool_t *pool, unsigned width,
                                                  unsigned height,
                                                  pjmedia_canvas_stream **out);
/* Stops the stream and forgets its window; frees a heap record. Nothing
 * may use the stream afterwards. */
PJ_DECL(pj_status_t) pjmedia_canvas_stream_destroy(pjmedia_canvas_stream *strm);

/* PJMEDIA_CANVAS_CAP_RENDER_WINDOW keeps value itself as the window
 * (NULL forgets it). 70004 for a NULL stream; 70012 for any other
 * capability. */
PJ_DECL(pj_status_t) pjmedia_canvas_stream_set_cap(pjmedia_canvas_stream *strm, int cap,
                                                   const void *value);
/* PJMEDIA_CANVAS_CAP_RENDER_WINDOW: the window now set, or NULL, into
 * *(const pjmedia_canvas_window **)value. 70004 for a NULL stream or
 * value; 70012 for any other capability. */
PJ_DECL(pj_status_t) pjmedia_canvas_stream_get_cap(pjmedia_canvas_stream *strm, int cap,
                                                   void *value);

PJ_DECL(pj_status_t) pjmedia_canvas_stream_start(pjmedia_canvas_stream *strm);
PJ_DECL(pj_status_t) pjmedia_canvas_stream_stop(pjmedia_canvas_stream *strm);
PJ_DECL(pj_bool_t) pjmedia_canvas_stream_is_running(const pjmedia_canvas_stream *strm);

/* 70013 while the stream is not started; 70004 for a NULL frame, a missing
 * buffer, size 0 or a format other than NV12. Otherwise the frame goes to
 * the window's callback when a window with one is set, and 0. */
PJ_DECL(pj_status_t) pjmedia_canvas_stream_put_frame(pjmedia_canvas_stream *strm,
                                                     const pjmedia_frame *frame);

PJ_END_DECL

#endif /* __PJMEDIA_VIDEODEV_CANVAS_STREAM_H__ */
