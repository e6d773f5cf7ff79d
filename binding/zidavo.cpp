/* The module's exports table and what registering it sets up. */
#include "binding_details.h"
#include "binding_functions.h"

#include <node.h>

// Publishes the module's functions to JavaScript from one table that pairs each property name with
// its native handler. zidavo_init walks the table to put the functions on the object it is given,
// then ties binding_environment_cleanup to the end of the current environment. The test add-on
// calls the same zidavo_init from its own initialiser, so a change to the table shows there too.
struct binding_export
{
    // Scripts look the function up by this exact text, so renaming an entry breaks its callers
    // while the C++ still compiles.
    const char *name;
    Nan::FunctionCallback fn;
};

/* The JavaScript functions, in the order they appear on the exports. */
static const binding_export binding_exports[] = {
    {"init", binding_js_init},
    {"updateAudioVideoSwitch", binding_js_update_audio_video_switch},
    {"getCallInfo", binding_js_get_call_info},
    {"setLogPath", binding_js_set_log_path},
    {"cleanup", binding_js_cleanup},
    {"refresh", binding_js_refresh},
    {"registerEventCallback", binding_js_register_event_callback},
    {"registerSignalingXmppCallback", binding_js_register_signaling_xmpp_callback},
    {"registerLoggingCallback", binding_js_register_logging_callback},
    {"handleIncomingSignalingReceipt", binding_js_handle_incoming_signaling_receipt},
    {"handleIncomingSignalingOffer", binding_js_handle_incoming_signaling_offer},
    {"handleIncomingSignalingMsg", binding_js_handle_incoming_signaling_msg},
    {"handleIncomingSignalingAck", binding_js_handle_incoming_signaling_ack},
    {"start", binding_js_start},
    {"startMD", binding_js_start_md},
    {"startGroupCallMD", binding_js_start_group_call_md},
    {"inviteToGroupCallMD", binding_js_invite_to_group_call_md},
    {"resendOfferOnDecryptionFailureMD", binding_js_resend_offer_on_decryption_failure_md},
    {"end", binding_js_end},
    {"acceptCall", binding_js_accept_call},
    {"rejectCall", binding_js_reject_call},
    {"rejectCallWithoutCallCtx", binding_js_reject_call_without_call_ctx},
    {"mute", binding_js_mute},
    {"videoTurnCameraOn", binding_js_video_turn_camera_on},
    {"videoTurnCameraOff", binding_js_video_turn_camera_off},
    {"videoStreamPause", binding_js_video_stream_pause},
    {"videoStreamResume", binding_js_video_stream_resume},
    {"videoRequestUpgrade", binding_js_video_request_upgrade},
    {"videoAcceptUpgrade", binding_js_video_accept_upgrade},
    {"videoRejectUpgrade", binding_js_video_reject_upgrade},
    {"videoCancelUpgrade", binding_js_video_cancel_upgrade},
    {"notifyDeviceIdentityChangedOrDeletedMD",
     binding_js_notify_device_identity_changed_or_deleted_md},
    {"eventToStr", binding_js_event_to_str},
    {"registerVideoPreviewBuffer", binding_js_register_video_preview_buffer},
    {"registerVideoBuffer", binding_js_register_video_buffer},
    {"cleanupVideoBuffer", binding_js_cleanup_video_buffer},
    {"updateNetworkMedium", binding_js_update_network_medium},
    {"debugGetStatisticString", binding_js_debug_get_statistic_string},
    {"selectDevice", binding_js_select_device},
    {"selectAudio", binding_js_select_audio},
    {"selectCamera", binding_js_select_camera},
    {"getAVDevices", binding_js_get_av_devices},
    {"registerAVDeviceChangedCallback", binding_js_register_av_device_changed_callback},
};

// The size of the table divided by that of one entry gives the entry count, so adding or dropping
// a row stops the build until this number is changed as well. Swapped handlers or a repeated name
// still pass.
static_assert(sizeof(binding_exports) / sizeof(binding_exports[0]) == 43,
              "the exports table has 43 functions");

// Call it once per environment: Node.js identifies a clean-up hook by its function and argument
// together, and aborts when the same pair is added twice.
NAN_MODULE_INIT(zidavo_init)
{
    // A name listed twice would leave only the later function, since setting a property again
    // replaces it.
    for (const binding_export &e : binding_exports)
        Nan::SetMethod(target, e.name, e.fn);
    /* The environment's own clean-up runs while its isolate still exists,
     * which the process-exit hooks of older Node.js versions did not
     * guarantee. */
    node::AddEnvironmentCleanupHook(v8::Isolate::GetCurrent(), binding_environment_cleanup,
                                    nullptr);
}
