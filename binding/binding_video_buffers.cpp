/* The application's video Buffers: the preview pair and the named
 * registry the renderer copies frames into. Only the data pointers and
 * lengths are read on render threads, under video_buffer_mutex; the
 * handles are touched on the loop thread alone. */
#include "binding_args.h"
#include "binding_details.h"
#include "binding_functions.h"
#include "binding_trace.h"

#include <cstdint>
#include <new>

#include <node_buffer.h>

namespace {

/* A Buffer's data and length, checked before anything is changed. */
struct buffer_arg
{
    v8::Local<v8::Object> object;
    uint8_t *data;
    size_t length;
};

bool refuse(const char *function, const char *message, bool range)
{
    fprintf(stdout, " %s: %s\n", function, message);
    fflush(stdout);
    if (range)
        Nan::ThrowRangeError(message);
    else
        Nan::ThrowTypeError(message);
    return false;
}

bool read_buffer(const binding_call_info &info, int pos, const char *function,
                 const char *message, buffer_arg *out)
{
    if (pos >= info.Length() || !node::Buffer::HasInstance(info[pos]))
        return refuse(function, message, false);
    out->object = info[pos].As<v8::Object>();
    out->data = reinterpret_cast<uint8_t *>(node::Buffer::Data(out->object));
    out->length = node::Buffer::Length(out->object);
    return true;
}

/* The renderer writes the header's words with atomic stores: it needs
 * all four of them, aligned. */
bool read_header(const binding_call_info &info, int pos, const char *function,
                 const char *message, buffer_arg *out)
{
    if (!read_buffer(info, pos, function, message, out))
        return false;
    if (out->length < sizeof(video_frame_header))
        return refuse(function, "the header Buffer must hold at least 16 bytes", true);
    if (reinterpret_cast<uintptr_t>(out->data) % alignof(video_frame_header) != 0)
        return refuse(function, "the header Buffer must be 4-byte aligned", true);
    return true;
}

void dispose(video_buffer *entry)
{
    entry->frame = nullptr;
    entry->frame_length = 0;
    entry->header = nullptr;
    entry->frame_buffer.Reset();
    entry->header_buffer.Reset();
}

/* Caller holds video_buffer_mutex. The preview pointers go before their
 * handles, so no copy can find a pointer whose Buffer is let go. */
void drop_all_locked(void)
{
    binding_state.preview_frame = nullptr;
    binding_state.preview_frame_length = 0;
    binding_state.preview_header = nullptr;
    binding_state.preview_frame_buffer.Reset();
    binding_state.preview_header_buffer.Reset();
    for (auto &entry : binding_state.video_buffers)
        dispose(&entry.second);
    binding_state.video_buffers.clear();
}

} /* namespace */

void binding_video_buffers_release(void)
{
    std::lock_guard<std::mutex> guard(binding_state.video_buffer_mutex);
    drop_all_locked();
}

NAN_METHOD(binding_js_register_video_preview_buffer)
{
    binding_trace trace("register_video_preview_buffer");
    const char *const fn = "register_video_preview_buffer";
    buffer_arg frame, header;
    if (!read_buffer(info, 0, fn, "the preview frame must be a Buffer", &frame) ||
        !read_header(info, 1, fn, "the preview header must be a Buffer", &header))
        return;
    std::lock_guard<std::mutex> guard(binding_state.video_buffer_mutex);
    binding_state.preview_frame = frame.data;
    binding_state.preview_frame_length = frame.length;
    binding_state.preview_header = reinterpret_cast<video_frame_header *>(header.data);
    binding_state.preview_frame_buffer.Reset(frame.object);
    binding_state.preview_header_buffer.Reset(header.object);
}

NAN_METHOD(binding_js_register_video_buffer)
{
    binding_trace trace("register_video_buffer");
    const char *const fn = "register_video_buffer";
    std::string name;
    if (!binding_arg_text(info, 0, &name))
        return;
    buffer_arg frame, header;
    if (!read_buffer(info, 1, fn, "the frame must be a Buffer", &frame) ||
        !read_header(info, 2, fn, "the header must be a Buffer", &header))
        return;
    std::lock_guard<std::mutex> guard(binding_state.video_buffer_mutex);
    auto found = binding_state.video_buffers.find(name);
    if (found != binding_state.video_buffers.end()) {
        dispose(&found->second);
        binding_state.video_buffers.erase(found);
    }
    try {
        video_buffer &entry = binding_state.video_buffers[name];
        entry.frame_buffer.Reset(frame.object);
        entry.header_buffer.Reset(header.object);
        entry.frame = frame.data;
        entry.frame_length = frame.length;
        entry.header = reinterpret_cast<video_frame_header *>(header.data);
    } catch (const std::bad_alloc &) {
        binding_arg_no_memory();
    }
}

NAN_METHOD(binding_js_cleanup_video_buffer)
{
    binding_trace trace("cleanup_video_buffer");
    binding_video_buffers_release();
}
