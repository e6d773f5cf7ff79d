/* The test add-on's hook groups, each setting its functions on the
 * exports object. */
#ifndef BINDING_TEST_HOOKS_H
#define BINDING_TEST_HOOKS_H

#include <nan.h>

/* Device changes and selection answers of the device manager. */
void hooks_devices_init(v8::Local<v8::Object> target);
/* Render windows and frames through the canvas renderer. */
void hooks_video_init(v8::Local<v8::Object> target);
/* Field statistics records posted with event 71. */
void hooks_field_stats_init(v8::Local<v8::Object> target);
/* Log lines handed to the module's log writer. */
void hooks_log_init(v8::Local<v8::Object> target);
/* The simulated microphone looped into the speaker. */
void hooks_audio_init(v8::Local<v8::Object> target);

#endif
