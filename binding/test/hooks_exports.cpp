/* The test add-on: the module's own exports, then the hooks under
 * "hooks". */
#include "../binding_functions.h"
#include "hooks.h"

#include <node.h>

namespace {

NAN_MODULE_INIT(hooks_module_init)
{
    zidavo_init(target);
    v8::Local<v8::Object> hooks = Nan::New<v8::Object>();
    hooks_devices_init(hooks);
    hooks_video_init(hooks);
    hooks_field_stats_init(hooks);
    hooks_log_init(hooks);
    hooks_audio_init(hooks);
    Nan::Set(target, Nan::New("hooks").ToLocalChecked(), hooks);
}

} // namespace

NODE_MODULE(binding_test_hooks, hooks_module_init)
