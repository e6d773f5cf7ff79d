/* The native callbacks behind the module's JavaScript functions, in the
 * order of the exports table (zidavo.cpp). */
#ifndef BINDING_FUNCTIONS_H
#define BINDING_FUNCTIONS_H

#include <nan.h>

/* binding.cpp: initialisation, log file, clean-up. */
NAN_METHOD(binding_js_init);
NAN_METHOD(binding_js_set_log_path);
NAN_METHOD(binding_js_cleanup);
NAN_METHOD(binding_js_refresh);

/* binding_calls.cpp: callback registration, signaling, set-up, tear-down. */
NAN_METHOD(binding_js_register_event_callback);
NAN_METHOD(binding_js_register_signaling_xmpp_callback);
NAN_METHOD(binding_js_register_logging_callback);
NAN_METHOD(binding_js_handle_incoming_signaling_receipt);
NAN_METHOD(binding_js_handle_incoming_signaling_offer);
NAN_METHOD(binding_js_handle_incoming_signaling_msg);
NAN_METHOD(binding_js_handle_incoming_signaling_ack);
NAN_METHOD(binding_js_start);
NAN_METHOD(binding_js_start_md);
NAN_METHOD(binding_js_start_group_call_md);
NAN_METHOD(binding_js_invite_to_group_call_md);
NAN_METHOD(binding_js_resend_offer_on_decryption_failure_md);
NAN_METHOD(binding_js_end);
NAN_METHOD(binding_js_accept_call);
NAN_METHOD(binding_js_reject_call);
NAN_METHOD(binding_js_reject_call_without_call_ctx);

/* binding_controls.cpp: in-call controls and information. */
NAN_METHOD(binding_js_get_call_info);
NAN_METHOD(binding_js_mute);
NAN_METHOD(binding_js_video_turn_camera_on);
NAN_METHOD(binding_js_video_turn_camera_off);
NAN_METHOD(binding_js_video_stream_pause);
NAN_METHOD(binding_js_video_stream_resume);
NAN_METHOD(binding_js_video_request_upgrade);
NAN_METHOD(binding_js_video_accept_upgrade);
NAN_METHOD(binding_js_video_reject_upgrade);
NAN_METHOD(binding_js_video_cancel_upgrade);
NAN_METHOD(binding_js_notify_device_identity_changed_or_deleted_md);
NAN_METHOD(binding_js_event_to_str);
NAN_METHOD(binding_js_update_network_medium);
NAN_METHOD(binding_js_debug_get_statistic_string);

/* binding_video_buffers.cpp: the application's video Buffers. */
NAN_METHOD(binding_js_register_video_preview_buffer);
NAN_METHOD(binding_js_register_video_buffer);
NAN_METHOD(binding_js_cleanup_video_buffer);

/* binding_devices.cpp: devices and the audio/video switch. */
NAN_METHOD(binding_js_update_audio_video_switch);
NAN_METHOD(binding_js_select_device);
NAN_METHOD(binding_js_select_audio);
NAN_METHOD(binding_js_select_camera);
NAN_METHOD(binding_js_get_av_devices);
NAN_METHOD(binding_js_register_av_device_changed_callback);

/* zidavo.cpp: sets the 43 functions on the exports and installs the
 * environment clean-up hook. */
NAN_MODULE_INIT(zidavo_init);

#endif
