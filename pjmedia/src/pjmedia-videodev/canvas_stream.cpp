/* The canvas renderer's device stream: frames go to the render window's
 * callback on the putting thread. */
#include <pjmedia-videodev/canvas_stream.h>

#include <pjmedia/format.h>
#include <pj/errno.h>
#include <pj/log.h>

#include <atomic>
#include <new>

namespace {

const char *const kSender = "canvas_stream";

} // namespace

/* No lock: the state is two atomics, and the window a pointer to a record
 * whose owner keeps it alive past every stream, so a put_frame racing a
 * window change calls either the old window or the new one. */
struct pjmedia_canvas_stream
{
    pjmedia_rect_size size;
    std::atomic<bool> running;
    std::atomic<const pjmedia_canvas_window *> window;
    bool on_heap;
};

PJ_DEF(pj_status_t) pjmedia_canvas_stream_create(pj_pool_t *pool, unsigned width,
                                                 unsigned height, pjmedia_canvas_stream **out)
{
    if (!out || width == 0 || height == 0)
        return PJ_EINVAL;
    *out = nullptr;
    void *mem = pool ? pj_pool_calloc(pool, 1, sizeof(pjmedia_canvas_stream))
                     : ::operator new(sizeof(pjmedia_canvas_stream), std::nothrow);
    if (!mem) {
        PJ_LOG(1, (kSender, "pjmedia_canvas_stream_create: out of memory"));
        return PJ_ENOMEM;
    }
    /* The atomics hold no resource: a pool record needs no destructor. */
    pjmedia_canvas_stream *strm = new (mem) pjmedia_canvas_stream();
    strm->size.w = width;
    strm->size.h = height;
    strm->running = false;
    strm->window = nullptr;
    strm->on_heap = pool == nullptr;
    *out = strm;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_canvas_stream_destroy(pjmedia_canvas_stream *strm)
{
    if (!strm)
        return PJ_EINVAL;
    strm->running = false;
    strm->window = nullptr;
    if (strm->on_heap) {
        strm->~pjmedia_canvas_stream();
        ::operator delete(strm);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_canvas_stream_set_cap(pjmedia_canvas_stream *strm, int cap,
                                                  const void *value)
{
    if (!strm)
        return PJ_EINVAL;
    if (cap != PJMEDIA_CANVAS_CAP_RENDER_WINDOW)
        return PJ_ENOTSUP;
    strm->window.store(static_cast<const pjmedia_canvas_window *>(value));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_canvas_stream_get_cap(pjmedia_canvas_stream *strm, int cap,
                                                  void *value)
{
    if (!strm || !value)
        return PJ_EINVAL;
    if (cap != PJMEDIA_CANVAS_CAP_RENDER_WINDOW)
        return PJ_ENOTSUP;
    *static_cast<const pjmedia_canvas_window **>(value) = strm->window.load();
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_canvas_stream_start(pjmedia_canvas_stream *strm)
{
    if (!strm)
        return PJ_EINVAL;
    strm->running = true;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_canvas_stream_stop(pjmedia_canvas_stream *strm)
{
    if (!strm)
        return PJ_EINVAL;
    strm->running = false;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_canvas_stream_is_running(const pjmedia_canvas_stream *strm)
{
    return strm && strm->running.load() ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_status_t) pjmedia_canvas_stream_put_frame(pjmedia_canvas_stream *strm,
                                                    const pjmedia_frame *frame)
{
    if (!strm)
        return PJ_EINVAL;
    if (!strm->running.load())
        return PJ_EINVALIDOP;
    if (!frame || !frame->buf || frame->size == 0 || frame->fmt_id != PJMEDIA_FORMAT_NV12)
        return PJ_EINVAL;
    const pjmedia_canvas_window *window = strm->window.load();
    if (window && window->frame_cb)
        window->frame_cb(frame, &strm->size, window->name);
    return PJ_SUCCESS;
}
