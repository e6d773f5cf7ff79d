/* Render windows and the frame hand-over: the canvas renderer calls a
 * window's callback with every frame, and the callback copies it into the
 * application's Buffers with a one-frame handshake on the header's ready
 * count. */
#include "binding_details.h"
#include "binding_trace.h"

#include <cstring>
#include <new>

#include <pjmedia/call/ko_call_controls.h>

namespace {

void delete_window(render_window *window)
{
    delete[] const_cast<char *>(window->name);
    delete window;
}

/* A window with a heap copy of name (none for the preview), kept in
 * render_windows for the binding's life: the engine and the renderer may
 * use it at any time after. NULL when memory ran out. */
render_window *make_window(const char *name, pjmedia_canvas_frame_cb *frame_cb)
{
    char *copy = nullptr;
    if (name) {
        const size_t length = std::strlen(name);
        copy = new (std::nothrow) char[length + 1];
        if (!copy)
            return nullptr;
        std::memcpy(copy, name, length + 1);
    }
    render_window *window = new (std::nothrow) render_window{copy, frame_cb};
    if (!window) {
        delete[] copy;
        return nullptr;
    }
    try {
        /* The shared pointer deletes the window itself if it cannot be
         * made. */
        std::shared_ptr<render_window> kept(window, delete_window);
        std::lock_guard<std::mutex> guard(binding_state.render_windows_mutex);
        binding_state.render_windows.push_back(std::move(kept));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return window;
}

/* Caller holds video_buffer_mutex. The frame is dropped while the
 * application still holds the last one, when a Buffer is missing, and
 * when the frame would not fit the frame Buffer. */
void hand_over(uint8_t *target, size_t target_length, video_frame_header *header,
               const pjmedia_frame *frame, const pjmedia_rect_size *size)
{
    if (!target || !header || !frame || !frame->buf || !size)
        return;
    if (__atomic_load_n(&header->ready_count, __ATOMIC_ACQUIRE) != 0)
        return;
    if (frame->size > target_length || frame->size > UINT32_MAX)
        return;
    std::memcpy(target, frame->buf, frame->size);
    __atomic_store_n(&header->frame_size, static_cast<uint32_t>(frame->size), __ATOMIC_RELAXED);
    __atomic_store_n(&header->width, size->w, __ATOMIC_RELAXED);
    __atomic_store_n(&header->height, size->h, __ATOMIC_RELAXED);
    /* Last and with release: a reader that sees 1 sees the whole frame. */
    __atomic_store_n(&header->ready_count, 1u, __ATOMIC_RELEASE);
}

} /* namespace */

void binding_render_frame_cb(const pjmedia_frame *frame, const pjmedia_rect_size *size,
                             const char *name)
{
    if (!name)
        return;
    std::lock_guard<std::mutex> guard(binding_state.video_buffer_mutex);
    auto found = binding_state.video_buffers.find(name);
    if (found == binding_state.video_buffers.end())
        return;
    video_buffer &target = found->second;
    hand_over(target.frame, target.frame_length, target.header, frame, size);
}

void binding_preview_frame_cb(const pjmedia_frame *frame, const pjmedia_rect_size *size,
                              const char *)
{
    std::lock_guard<std::mutex> guard(binding_state.video_buffer_mutex);
    hand_over(binding_state.preview_frame, binding_state.preview_frame_length,
              binding_state.preview_header, frame, size);
}

void setup_video_render_window(const char *jid)
{
    binding_trace trace("setup_video_render_window");
    if (!jid)
        return;
    render_window *window = make_window(jid, binding_render_frame_cb);
    if (!window) {
        fprintf(stdout, " setup_video_render_window: out of memory\n");
        return;
    }
    /* A refusal (no call, no such participant) only means the window
     * never gets a frame. */
    (void)ko_call_video_set_render_hwnd(jid, window);
}

void setup_video_preview_render_window(void)
{
    binding_trace trace("setup_video_preview_render_window");
    render_window *window = make_window(nullptr, binding_preview_frame_cb);
    if (!window) {
        fprintf(stdout, " setup_video_preview_render_window: out of memory\n");
        return;
    }
    (void)ko_call_setup_video_preview(window);
}
