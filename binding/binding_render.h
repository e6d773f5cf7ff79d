/* The video hand-over's records: the application's frame Buffers with
 * their header, and the render windows the engine's canvas renderer
 * calls with every frame it would show. */
#ifndef BINDING_RENDER_H
#define BINDING_RENDER_H

#include <cstddef>
#include <map>
#include <memory>
#include <stdint.h>
#include <string>

#include <nan.h>

#include <pjmedia-videodev/canvas_stream.h>

/* The header Buffer's four words, host byte order. The application resets
 * ready_count to 0 to take the next frame; the binding writes it last. */
struct video_frame_header
{
    uint32_t ready_count;
    uint32_t frame_size;
    uint32_t width;
    uint32_t height;
};

/* One registered Buffer pair. The handles keep the Buffers alive; the
 * pointers and the frame length are read under video_buffer_mutex. */
struct video_buffer
{
    Nan::Persistent<v8::Object> frame_buffer;
    Nan::Persistent<v8::Object> header_buffer;
    uint8_t *frame = nullptr;
    size_t frame_length = 0;
    video_frame_header *header = nullptr;
};

/* std::less<> finds a window's name without building a string on the
 * frame path. */
typedef std::map<std::string, video_buffer, std::less<>> video_buffer_map;

/* What the engine is handed: the canvas renderer reads the name and the
 * frame callback. The name is a heap copy owned by the window. */
typedef pjmedia_canvas_window render_window;

/* The frame callbacks of named and preview windows (render threads). */
void binding_render_frame_cb(const pjmedia_frame *frame, const pjmedia_rect_size *size,
                             const char *name);
void binding_preview_frame_cb(const pjmedia_frame *frame, const pjmedia_rect_size *size,
                              const char *name);

/* Create a window, keep it for the binding's life and hand it to the
 * engine; the engine's answer is not looked at (engine threads). */
void setup_video_render_window(const char *jid);
void setup_video_preview_render_window(void);

/* Drops the preview pair and every registered Buffer, so no frame copy
 * writes into them again (loop thread). */
void binding_video_buffers_release(void);

#endif
