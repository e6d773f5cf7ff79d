/*
 * Reads one JavaScript argument by position and hands it back as a C++ string, bool or integer.
 * The fetch goes through arg_at, so a short argument list behaves like one padded with undefined.
 * The text and number readers return success and fill out; the two boolean readers return the
 * value itself, so false from them signals no exception.
 */
#include "binding_args.h"

#include <new>

static v8::Local<v8::Value> arg_at(const binding_call_info &info, int pos)
{
    return pos < info.Length() ? info[pos] : v8::Local<v8::Value>(Nan::Undefined());
}

bool binding_arg_no_memory(void)
{
    Nan::ThrowTypeError("out of memory while reading the arguments");
    return false;
}

bool binding_arg_text(const binding_call_info &info, int pos, std::string *out)
{
    v8::Local<v8::String> text;
    if (!Nan::To<v8::String>(arg_at(info, pos)).ToLocal(&text))
        return false;
    try {
        Nan::Utf8String utf8(text);
        // The length is passed, so zero bytes inside the text survive.
        out->assign(*utf8 ? *utf8 : "", static_cast<size_t>(utf8.length()));
    } catch (const std::bad_alloc &) {
        return binding_arg_no_memory();
    }
    return true;
}

bool binding_arg_flag(const binding_call_info &info, int pos)
{
    return arg_at(info, pos)->BooleanValue(v8::Isolate::GetCurrent());
}

bool binding_arg_int32(const binding_call_info &info, int pos, int32_t *out)
{
    return Nan::To<int32_t>(arg_at(info, pos)).To(out);
}

bool binding_arg_uint32(const binding_call_info &info, int pos, uint32_t *out)
{
    return Nan::To<uint32_t>(arg_at(info, pos)).To(out);
}

bool binding_arg_integer(const binding_call_info &info, int pos, int32_t *out)
{
    return Nan::To<int32_t>(arg_at(info, pos)).To(out);
}

bool binding_arg_is_true(const binding_call_info &info, int pos)
{
    // No coercion: 1 or "true" gives false here but true from binding_arg_flag.
    v8::Local<v8::Value> v = arg_at(info, pos);
    return v->IsBoolean() && v->IsTrue();
}
