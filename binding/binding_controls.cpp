/* In-call controls and information. */
#include "binding_args.h"
#include "binding_details.h"
#include "binding_functions.h"
#include "binding_trace.h"
#include "convert_fromjs.h"
#include "convert_tojs.h"
#include "work_queue.h"

#include <cstring>

#include <pj/errno.h>
#include <pjmedia/call/ko_call_controls.h>
#include <pjmedia/call/ko_call_debug_stats.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_info_api.h>

/* Never fails: without a call the engine still fills the state and the
 * call-waiting information, and before initialisation the record stays zero. */
NAN_METHOD(binding_js_get_call_info)
{
    binding_trace trace("get_call_info");
    ko_call_info_t call_info;
    // Zeroed first because the conversion below reads the record whatever status the engine call
    // returns.
    std::memset(&call_info, 0, sizeof(call_info));
    (void)ko_call_get_call_info(&call_info);
    info.GetReturnValue().Set(convert_call_info_tojs(&call_info));
}

NAN_METHOD(binding_js_mute)
{
    binding_trace trace("mute");
    bool muted = binding_arg_flag(info, 0);
    // The lambda runs later from the work queue, so it captures muted by value and must not touch
    // info. The 1 is the argument position of the callback, right after the flag.
    binding_queue_call(info, 1, [muted]() -> int32_t { return ko_call_mute(muted ? 1 : 0); });
}

NAN_METHOD(binding_js_video_turn_camera_on)
{
    binding_trace trace("video_turn_camera_on");
    // The method takes no argument of its own, so a callback stands at position 0.
    binding_queue_call(info, 0, []() -> int32_t { return ko_call_video_turn_camera_on(); });
}

NAN_METHOD(binding_js_video_turn_camera_off)
{
    binding_trace trace("video_turn_camera_off");
    binding_queue_call(info, 0, []() -> int32_t { return ko_call_video_turn_camera_off(); });
}

NAN_METHOD(binding_js_video_stream_pause)
{
    binding_trace trace("video_stream_pause");
    // Calls the engine in place and returns its status as the method's result, while the resume
    // goes through the work queue.
    pj_status_t status = ko_call_video_stream_pause(KO_CALL_VIDEO_DIR_CAPTURE, 1);
    info.GetReturnValue().Set(Nan::New<v8::Int32>(status));
}

NAN_METHOD(binding_js_video_stream_resume)
{
    binding_trace trace("video_stream_resume");
    // Passes the same direction and second argument as the pause, so the two act on the same
    // capture stream.
    binding_queue_call(info, 0, []() -> int32_t {
        return ko_call_video_stream_resume(KO_CALL_VIDEO_DIR_CAPTURE, 1);
    });
}

NAN_METHOD(binding_js_video_request_upgrade)
{
    binding_trace trace("video_request_upgrade");
    binding_queue_call(info, 0, []() -> int32_t { return ko_call_video_request_upgrade(); });
}

/* Exactly two arguments, so no callback can stand at position 2. */
NAN_METHOD(binding_js_video_accept_upgrade)
{
    binding_trace trace("video_accept_upgrade");
    if (info.Length() != 2)
        return;
    bool first = binding_arg_flag(info, 0);
    bool camera = binding_arg_flag(info, 1);
    // Both flags reach the engine as exactly 1 or 0: the arguments true and false become the call
    // (1, 0).
    binding_queue_call(info, 2, [first, camera]() -> int32_t {
        return ko_call_video_upgrade_asymmetric(first ? 1 : 0, camera ? 1 : 0);
    });
}

NAN_METHOD(binding_js_video_reject_upgrade)
{
    binding_trace trace("video_reject_upgrade");
    int32_t reason;
    // An argument that cannot be read ends the method with nothing queued, so the lambda does not
    // capture an unset reason.
    if (!binding_arg_int32(info, 0, &reason))
        return;
    binding_queue_call(info, 1, [reason]() -> int32_t {
        return ko_call_video_reject_upgrade(reason);
    });
}

NAN_METHOD(binding_js_video_cancel_upgrade)
{
    binding_trace trace("video_cancel_upgrade");
    int32_t reason;
    // The same guard as in the reject: without a readable reason nothing is queued.
    if (!binding_arg_int32(info, 0, &reason))
        return;
    binding_queue_call(info, 1, [reason]() -> int32_t {
        return ko_call_video_cancel_upgrade(reason);
    });
}

/* Argument 1 (deleted rather than changed) does not change the engine
 * call. A wrong count, no pool or no device JID: undefined, no call. */
NAN_METHOD(binding_js_notify_device_identity_changed_or_deleted_md)
{
    binding_trace trace("notify_device_identity_changed_or_deleted_md");
    if (info.Length() != 2)
        return;
    // The pool holds the converted JID, so it has to outlive the engine call, and each exit from
    // here on must release it.
    pj_pool_t *pool = binding_conversion_pool();
    if (!pool)
        return;
    ko_call_jid *device = nullptr;
    // The null test comes before the type is read, because a successful conversion alone does not
    // prove that there is a JID. A JID of a type other than kJidTypeDevice is turned away as well.
    if (convert_kop_jid_toc_with_pool(info[0], pool, &device) != PJ_SUCCESS || !device ||
        ko_call_jid_get_type(device) != kJidTypeDevice) {
        pj_pool_release(pool);
        return;
    }
    // Runs in place rather than through the queue, so the JID is still in its pool while the
    // engine reads it.
    pj_status_t status = ko_call_notify_device_identity_changed(device);
    pj_pool_release(pool);
    info.GetReturnValue().Set(Nan::New<v8::Int32>(status));
}

// A code without a name gives null, an unreadable argument undefined. Codes beyond the int range
// are looked up as -1, for example 2147483648, since they have no int value to convert to.
NAN_METHOD(binding_js_event_to_str)
{
    uint32_t event;
    if (!binding_arg_uint32(info, 0, &event))
        return;
    /* Codes above INT_MAX are no event either. */
    const char *name = ko_call_event_name(event > 0x7fffffffu ? -1 : static_cast<int>(event));
    v8::Local<v8::String> text;
    if (name && Nan::New(name).ToLocal(&text))
        info.GetReturnValue().Set(text);
    else
        info.GetReturnValue().SetNull();
}

NAN_METHOD(binding_js_update_network_medium)
{
    binding_trace trace("update_network_medium");
    int32_t medium, mtu;
    // Both values must be readable before anything is queued; the test stops at the first one that
    // is not.
    if (!binding_arg_integer(info, 0, &medium) || !binding_arg_integer(info, 1, &mtu))
        return;
    binding_queue_call(info, 2, [medium, mtu]() -> int32_t {
        return ko_call_update_network_medium(medium, mtu);
    });
}

/* The text the engine wrote, also when it answered a failure (no call
 * gives the empty text). */
NAN_METHOD(binding_js_debug_get_statistic_string)
{
    char text[2048];
    // Terminated before the call, so an engine that writes nothing yields an empty text.
    text[0] = '\0';
    (void)ko_call_get_debug_statistics_text(text, sizeof(text));
    // Bounds the text at 2047 bytes even if the engine filled the whole buffer.
    text[sizeof(text) - 1] = '\0';
    v8::Local<v8::String> result;
    if (Nan::New(text).ToLocal(&result))
        info.GetReturnValue().Set(result);
    else
        info.GetReturnValue().SetNull();
}
