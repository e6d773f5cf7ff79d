/* Device listing, selection and watching. */
#include "binding_args.h"
#include "binding_details.h"
#include "binding_functions.h"
#include "binding_trace.h"
#include "work_queue.h"

NAN_METHOD(binding_js_update_audio_video_switch)
{
    if (info.Length() >= 1 && info[0]->IsBoolean())
        binding_state.av_switch_enabled = info[0]->IsTrue() ? 1 : 0;
}

NAN_METHOD(binding_js_select_device)
{
    binding_trace trace("binding_select_device_callback");
}

/* There is no device manager yet (the audio path creates it), so the
 * selections run their place in the queue and report 0, the answer for a
 * missing manager, and the device list is empty. */
NAN_METHOD(binding_js_select_audio)
{
    binding_trace trace("binding_select_audio_callback");
    if (info.Length() != 3)
        return;
    std::string capture, playback;
    if (!binding_arg_text(info, 0, &capture) || !binding_arg_text(info, 1, &playback))
        return;
    binding_queue_call(info, 2, []() -> int32_t { return 0; });
}

NAN_METHOD(binding_js_select_camera)
{
    binding_trace trace("binding_select_camera_callback");
    if (info.Length() != 2)
        return;
    std::string camera;
    if (!binding_arg_text(info, 0, &camera))
        return;
    binding_queue_call(info, 1, []() -> int32_t { return 0; });
}

/* An empty list never reaches the callback, so none is passed on. */
NAN_METHOD(binding_js_get_av_devices)
{
    binding_trace trace("binding_get_devices_list_callback");
    binding_queue_call(info, -1, []() -> int32_t {
        fprintf(stdout, " device_manager_handle is NULL\n");
        fflush(stdout);
        return 0;
    });
}

NAN_METHOD(binding_js_register_av_device_changed_callback)
{
    binding_trace trace("binding_start_device_watching");
    if (info.Length() != 1) {
        fprintf(stdout, "Invalid number of args = %d\n", info.Length());
        fflush(stdout);
        return;
    }
    binding_state.device_callback.Reset(info[0]);
}
