/* Reading JavaScript arguments by position. Every reader returns false
 * when the conversion threw: the exception stays pending and the caller
 * returns at once, so JavaScript sees it thrown. */
#ifndef BINDING_ARGS_H
#define BINDING_ARGS_H

#include <stdint.h>
#include <string>

#include <nan.h>

typedef Nan::FunctionCallbackInfo<v8::Value> binding_call_info;

/* ToString as UTF-8; a missing position reads as undefined. */
bool binding_arg_text(const binding_call_info &info, int pos, std::string *out);
/* ToBoolean; never throws. */
bool binding_arg_flag(const binding_call_info &info, int pos);
bool binding_arg_int32(const binding_call_info &info, int pos, int32_t *out);
bool binding_arg_uint32(const binding_call_info &info, int pos, uint32_t *out);
/* ToInteger truncated to 32 bits (as ToInt32, which also maps NaN and the
 * infinities to 0). */
bool binding_arg_integer(const binding_call_info &info, int pos, int32_t *out);
/* True only for a JavaScript boolean true at pos. */
bool binding_arg_is_true(const binding_call_info &info, int pos);

/* Throws a TypeError (out of memory while converting) and returns false. */
bool binding_arg_no_memory(void);

#endif
