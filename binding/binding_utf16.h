/* UTF-8 and UTF-16 texts: device ids cross from JavaScript (UTF-8) to the
 * device manager (UTF-16) and back. */
#ifndef BINDING_UTF16_H
#define BINDING_UTF16_H

#include <stddef.h>
#include <string>

#include <pj/types.h>

/* Reads exactly len bytes. A byte that does not start a well-formed
 * sequence (a stray continuation, a cut, overlong or surrogate form, a
 * value beyond U+10FFFF) becomes one U+FFFD and decoding goes on at the
 * next byte. 0, PJ_EINVAL for a NULL text with a length, or PJ_ENOMEM
 * (out is then unspecified). */
pj_status_t binding_utf8_to_utf16(const char *text, size_t len, std::u16string *out);

/* Reads exactly len units; an unpaired surrogate becomes U+FFFD. */
pj_status_t binding_utf16_to_utf8(const char16_t *text, size_t len, std::string *out);

#endif
