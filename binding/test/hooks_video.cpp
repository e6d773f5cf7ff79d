/* Hooks that play the engine's side of the video hand-over: call events
 * through the module's real call-event callback, the render windows it
 * made, and frames through a canvas stream bound to one of them. */
#include "hooks.h"

#include "../binding_details.h"

#include <cstring>
#include <string>
#include <vector>

#include <node_buffer.h>

#include <pjmedia/format.h>

namespace {

/* postCallEvent(event, data): a text is handed over as a zero-terminated
 * JID text, a number as the event's value, anything else as no data. */
NAN_METHOD(hook_post_call_event)
{
    const int event = Nan::To<int32_t>(info[0]).FromMaybe(0);
    std::string text;
    void *data = nullptr;
    if (info[1]->IsString()) {
        Nan::Utf8String utf8(info[1]);
        text.assign(*utf8, static_cast<size_t>(utf8.length()));
        data = const_cast<char *>(text.c_str());
    } else if (info[1]->IsNumber()) {
        data = reinterpret_cast<void *>(
            static_cast<intptr_t>(Nan::To<int32_t>(info[1]).FromMaybe(0)));
    }
    info.GetReturnValue().Set(ko_callevent_cb(event, nullptr, data));
}

/* renderWindows(): the name of every window made, oldest first; null for
 * a preview window. */
NAN_METHOD(hook_render_windows)
{
    std::vector<std::string> names;
    std::vector<bool> named;
    {
        std::lock_guard<std::mutex> guard(binding_state.render_windows_mutex);
        for (const auto &w : binding_state.render_windows) {
            named.push_back(w->name != nullptr);
            names.push_back(w->name ? w->name : "");
        }
    }
    v8::Local<v8::Array> out = Nan::New<v8::Array>(static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
        v8::Local<v8::Value> v = Nan::Null();
        if (named[i])
            v = Nan::New(names[i]).ToLocalChecked();
        Nan::Set(out, static_cast<uint32_t>(i), v);
    }
    info.GetReturnValue().Set(out);
}

/* renderFrame(name, bytes, width, height): the newest window of that name
 * (null: the newest preview window) gets a started canvas stream of
 * width x height, which is handed bytes as one NV12 frame. The
 * put_frame status, or the failing create's. */
NAN_METHOD(hook_render_frame)
{
    const bool preview = info[0]->IsNull();
    std::string name;
    if (!preview) {
        Nan::Utf8String utf8(info[0]);
        name.assign(*utf8, static_cast<size_t>(utf8.length()));
    }
    if (!node::Buffer::HasInstance(info[1]))
        return Nan::ThrowTypeError("renderFrame: bytes must be a Buffer");
    const unsigned width = Nan::To<uint32_t>(info[2]).FromMaybe(0);
    const unsigned height = Nan::To<uint32_t>(info[3]).FromMaybe(0);

    const render_window *window = nullptr;
    {
        std::lock_guard<std::mutex> guard(binding_state.render_windows_mutex);
        for (auto it = binding_state.render_windows.rbegin();
             it != binding_state.render_windows.rend(); ++it) {
            const render_window *w = it->get();
            if (preview ? w->name == nullptr : (w->name && name == w->name)) {
                window = w;
                break;
            }
        }
    }
    if (!window)
        return Nan::ThrowError("renderFrame: no such render window");

    std::vector<unsigned char> bytes(node::Buffer::Data(info[1]),
                                     node::Buffer::Data(info[1]) + node::Buffer::Length(info[1]));
    pjmedia_frame frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.type = PJMEDIA_FRAME_TYPE_VIDEO;
    frame.fmt_id = PJMEDIA_FORMAT_NV12;
    frame.buf = bytes.empty() ? nullptr : bytes.data();
    frame.size = bytes.size();
    frame.capacity = bytes.size();
    frame.width = static_cast<pj_uint16_t>(width);
    frame.height = static_cast<pj_uint16_t>(height);

    pjmedia_canvas_stream *strm = nullptr;
    pj_status_t st = pjmedia_canvas_stream_create(nullptr, width, height, &strm);
    if (st == PJ_SUCCESS) {
        (void)pjmedia_canvas_stream_set_cap(strm, PJMEDIA_CANVAS_CAP_RENDER_WINDOW, window);
        (void)pjmedia_canvas_stream_start(strm);
        st = pjmedia_canvas_stream_put_frame(strm, &frame);
        (void)pjmedia_canvas_stream_destroy(strm);
    }
    info.GetReturnValue().Set(st);
}

} // namespace

void hooks_video_init(v8::Local<v8::Object> target)
{
    Nan::SetMethod(target, "postCallEvent", hook_post_call_event);
    Nan::SetMethod(target, "renderWindows", hook_render_windows);
    Nan::SetMethod(target, "renderFrame", hook_render_frame);
}
