#include "hooks.h"

void hooks_video_init(v8::Local<v8::Object> target)
{
    (void)target;
}
