/* A hook that hands the module's log writer a line as the engine's log
 * does: a pointer and a length, with no zero byte promised after it. */
#include "hooks.h"

#include "../binding_details.h"

#include <node_buffer.h>

namespace {

/* logLine(level, buffer, len): writes the first len bytes of buffer (at
 * most its length) as one log line. */
NAN_METHOD(hook_log_line)
{
    if (!node::Buffer::HasInstance(info[1]))
        return Nan::ThrowTypeError("logLine takes a Buffer");
    const int level = Nan::To<int32_t>(info[0]).FromMaybe(0);
    const size_t size = node::Buffer::Length(info[1]);
    const double want = Nan::To<double>(info[2]).FromMaybe(0);
    const int len = want <= 0 ? 0 : want >= static_cast<double>(size) ? static_cast<int>(size)
                                                                       : static_cast<int>(want);
    binding_log_func(level, node::Buffer::Data(info[1]), len);
}

} // namespace

void hooks_log_init(v8::Local<v8::Object> target)
{
    Nan::SetMethod(target, "logLine", hook_log_line);
}
