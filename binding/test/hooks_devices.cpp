#include "hooks.h"

void hooks_devices_init(v8::Local<v8::Object> target)
{
    (void)target;
}
