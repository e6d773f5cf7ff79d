/* Counted strings, bounded copies and the small text helpers of the runtime.
 *
 * The bounded helpers (pj_memcpy_s and siblings) take the destination size,
 * copy what fits and report; every call site reports a failure with its own
 * file and line through the PJ_*_S macros below. */
#ifndef __PJ_STRING_H__
#define __PJ_STRING_H__

#include <pj/types.h>
#include <pj/compat/string.h>

#include <stdarg.h>
#include <string.h>

/* Declares the counted-string functions of the runtime and wraps the C library's memory calls in
   inline functions. A string here is a pointer with a length, so the inline setters only aim a
   descriptor at characters that live elsewhere: they copy nothing, and the characters must outlive
   the descriptor. The PJ_*_S macros at the end run a bounded helper, hand its result to a report
   function with the caller's place in the source, and yield what that function returns, so they
   can stand inside an expression. */
PJ_BEGIN_DECL

/* --- counted strings ---------------------------------------------------- */

/* pj_str(str, cstr) points str at cstr; the runtime's own files use the
 * one-argument form, which gives the descriptor by value. */
PJ_DECL(pj_str_t *) (pj_str)(pj_str_t *str, const char *cstr);
PJ_DECL(pj_str_t) pj_str1(char *cstr);
/* Yields its third argument. pj_str(s, c) passes s, c, pj_str, pj_str1, ~ and gets pj_str;
   pj_str(c) passes c, pj_str, pj_str1, ~ and gets pj_str1. */
#define PJ_STR_PICK_(a1, a2, name, ...) name
/* The trailing ~ keeps the variadic part of PJ_STR_PICK_ from being empty in the one-argument
   form. A macro is not expanded again inside its own expansion, so the pj_str picked here is the
   function. */
#define pj_str(...) PJ_STR_PICK_(__VA_ARGS__, pj_str, pj_str1, ~)(__VA_ARGS__)

/* Makes str a read-only view of s; a null s gives length 0. The const result keeps callers from
   writing through it. */
PJ_INLINE(const pj_str_t *) pj_cstr(pj_str_t *str, const char *s)
{
    /* The cast is needed because ptr is not const; s may be a literal, so nothing may be written
       through str afterwards. */
    str->ptr = (char *)s;
    str->slen = s ? (pj_ssize_t)strlen(s) : 0;
    return str;
}

/* Takes the length as given and looks for no terminator, so ptr may point into the middle of a
   larger buffer. The length must fit the signed slen. */
PJ_INLINE(pj_str_t *) pj_strset(pj_str_t *str, char *ptr, pj_size_t length)
{
    str->ptr = ptr;
    str->slen = (pj_ssize_t)length;
    return str;
}

/* Measures src once, without its terminator: if the text later grows or shrinks, slen does not
   follow. */
PJ_INLINE(pj_str_t *) pj_strset2(pj_str_t *str, char *src)
{
    str->ptr = src;
    str->slen = src ? (pj_ssize_t)strlen(src) : 0;
    return str;
}

/* The end is exclusive: begin at offset 2 and end at offset 5 give slen 3, and equal pointers give
   an empty string. Both must point into the same buffer, end not before begin. */
PJ_INLINE(pj_str_t *) pj_strset3(pj_str_t *str, char *begin, char *end)
{
    str->ptr = begin;
    str->slen = (pj_ssize_t)(end - begin);
    return str;
}

/* The cast turns a negative slen into a huge size, so the descriptor must hold a length of 0 or
   more. */
PJ_INLINE(pj_size_t) pj_strlen(const pj_str_t *str) { return (pj_size_t)str->slen; }
/* The characters need not be terminated: use the result together with pj_strlen, not as a C
   string. */
PJ_INLINE(const char *) pj_strbuf(const pj_str_t *str) { return str->ptr; }

PJ_DECL(pj_str_t *) pj_strassign(pj_str_t *dst, pj_str_t *src);
PJ_DECL(pj_str_t *) pj_strcpy(pj_str_t *dst, const pj_str_t *src);
PJ_DECL(pj_str_t *) pj_strcpy2(pj_str_t *dst, const char *src);
PJ_DECL(pj_str_t *) pj_strncpy(pj_str_t *dst, const pj_str_t *src,
                               pj_ssize_t max);
PJ_DECL(pj_str_t *) pj_strncpy_with_null(pj_str_t *dst, const pj_str_t *src,
                                         pj_ssize_t max);
PJ_DECL(pj_str_t *) pj_strdup(pj_pool_t *pool, pj_str_t *dst,
                              const pj_str_t *src);
PJ_DECL(pj_str_t *) pj_strdup_with_null(pj_pool_t *pool, pj_str_t *dst,
                                        const pj_str_t *src);
PJ_DECL(pj_str_t *) pj_strdup2(pj_pool_t *pool, pj_str_t *dst, const char *src);
PJ_DECL(pj_str_t *) pj_strdup2_with_null(pj_pool_t *pool, pj_str_t *dst,
                                         const char *src);
PJ_DECL(pj_str_t) pj_strdup3(pj_pool_t *pool, const char *src);

PJ_DECL(int) pj_strcmp(const pj_str_t *str1, const pj_str_t *str2);
PJ_DECL(int) pj_strcmp2(const pj_str_t *str1, const char *str2);
PJ_DECL(int) pj_strncmp(const pj_str_t *str1, const pj_str_t *str2, pj_size_t len);
PJ_DECL(int) pj_strncmp2(const pj_str_t *str1, const char *str2, pj_size_t len);
PJ_DECL(int) pj_stricmp(const pj_str_t *str1, const pj_str_t *str2);
PJ_DECL(int) pj_stricmp2(const pj_str_t *str1, const char *str2);
PJ_DECL(int) pj_strnicmp(const pj_str_t *str1, const pj_str_t *str2, pj_size_t len);
PJ_DECL(int) pj_strnicmp2(const pj_str_t *str1, const char *str2, pj_size_t len);
/* A plain alias, so the comparison has no separate alphanumeric rules. */
#define pj_stricmp_alnum pj_stricmp
#define strnicmp_alnum pj_ansi_strnicmp

PJ_DECL(void) pj_strcat(pj_str_t *dst, const pj_str_t *src);
PJ_DECL(void) pj_strcat2(pj_str_t *dst, const char *src);
PJ_DECL(char *) pj_strchr(const pj_str_t *str, int chr);
PJ_DECL(pj_ssize_t) pj_strspn(const pj_str_t *str, const pj_str_t *set_char);
PJ_DECL(pj_ssize_t) pj_strspn2(const pj_str_t *str, const char *set_char);
PJ_DECL(pj_ssize_t) pj_strcspn(const pj_str_t *str, const pj_str_t *set_char);
PJ_DECL(pj_ssize_t) pj_strcspn2(const pj_str_t *str, const char *set_char);
PJ_DECL(pj_ssize_t) pj_strtok(const pj_str_t *str, const pj_str_t *delim,
                              pj_str_t *tok, pj_size_t start_idx);
PJ_DECL(pj_ssize_t) pj_strtok2(const pj_str_t *str, const char *delim,
                               pj_str_t *tok, pj_size_t start_idx);
PJ_DECL(char *) pj_strstr(const pj_str_t *str, const pj_str_t *substr);
PJ_DECL(char *) pj_stristr(const pj_str_t *str, const pj_str_t *substr);
PJ_DECL(pj_str_t *) pj_strltrim(pj_str_t *str);
PJ_DECL(pj_str_t *) pj_strrtrim(pj_str_t *str);
PJ_DECL(pj_str_t *) pj_strtrim(pj_str_t *str);

PJ_DECL(char *) pj_create_random_string(char *str, pj_size_t length);

PJ_DECL(long) pj_strtol(const pj_str_t *str);
PJ_DECL(pj_uint32_t) pj_strtoul(const pj_str_t *str);
PJ_DECL(pj_uint32_t) pj_strtoul2(const pj_str_t *str, pj_str_t *endptr,
                                 unsigned base);
PJ_DECL(float) pj_strtof(const pj_str_t *str);
PJ_DECL(int) pj_utoa(unsigned long val, char *buf);
PJ_DECL(int) pj_utoa_pad(unsigned long val, char *buf, int min_dig, int pad);

/* --- raw memory --------------------------------------------------------- */

PJ_INLINE(void) pj_bzero(void *dst, pj_size_t size) { memset(dst, 0, size); }
PJ_INLINE(void *) pj_memset(void *dst, int c, pj_size_t size)
{
    return memset(dst, c, size);
}
/* The two regions must not overlap; pj_memmove takes those that do. */
PJ_INLINE(void *) pj_memcpy(void *dst, const void *src, pj_size_t size)
{
    return memcpy(dst, src, size);
}
PJ_INLINE(void *) pj_memmove(void *dst, const void *src, pj_size_t size)
{
    return memmove(dst, src, size);
}
/* Only the sign of the result, or its being zero, has a meaning. */
PJ_INLINE(int) pj_memcmp(const void *buf1, const void *buf2, pj_size_t size)
{
    return memcmp(buf1, buf2, size);
}
PJ_INLINE(void *) pj_memchr(const void *buf, int c, pj_size_t size)
{
    /* Null when the byte does not occur in the first size bytes. The cast drops const, so a hit in
       read-only memory must still not be written to. */
    return (void *)memchr(buf, c, size);
}

/* --- bounded helpers ---------------------------------------------------- */

PJ_DECL(pj_status_t) pj_memcpy_s(void *dst, pj_size_t dst_size,
                                 const void *src, pj_size_t src_size);
PJ_DECL(pj_status_t) pj_memmove_s(void *dst, pj_size_t dst_size,
                                  const void *src, pj_size_t src_size);
PJ_DECL(pj_status_t) pj_memcpy_s_n(void *dst, pj_size_t dst_size,
                                   const void *src, pj_size_t src_size,
                                   pj_size_t count);
PJ_DECL(pj_status_t) pj_strcpy_s(char *dst, pj_size_t dst_size, const char *src);
/* In the attribute below, 3 is the position of format and 4 that of the first value checked
   against it. */
PJ_DECL(int) pj_sprintf_s(char *dst, pj_size_t size, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
PJ_DECL(int) pj_vsprintf_s(char *dst, pj_size_t size, const char *format,
                           va_list arg);

/* Call-site reports: log "<helper> error <status>, at <file>:<line>" at
 * level 1 under "pj_str_util" when the helper failed; pass the result on. */
PJ_DECL(pj_status_t) pj_str_util_report(const char *helper, pj_status_t status,
                                        const char *file, unsigned line);
/* Takes the int a print helper returns, where pj_str_util_report takes a status. */
PJ_DECL(int) pj_str_util_report_print(int result, const char *file,
                                      unsigned line);

/* File and line expand where the macro is used, which is why this is no function. Each argument is
   evaluated once. */
#define PJ_MEMCPY_S(d, ds, s, ss) \
    pj_str_util_report("pj_memcpy_s", pj_memcpy_s(d, ds, s, ss), __FILE__, __LINE__)
/* Reports under the same helper name as PJ_MEMCPY_S, so only file and line tell the two apart in
   the log. */
#define PJ_MEMCPY_S_N(d, ds, s, ss, n) \
    pj_str_util_report("pj_memcpy_s", pj_memcpy_s_n(d, ds, s, ss, n), __FILE__, __LINE__)
#define PJ_MEMMOVE_S(d, ds, s, ss) \
    pj_str_util_report("pj_memmove_s", pj_memmove_s(d, ds, s, ss), __FILE__, __LINE__)
#define PJ_STRCPY_S(d, ds, s) \
    pj_str_util_report("pj_strcpy_s", pj_strcpy_s(d, ds, s), __FILE__, __LINE__)
/* The format is part of the variadic arguments, so a call with a format and no values needs no
   special comma handling. */
#define PJ_SPRINTF_S(d, ds, ...) \
    pj_str_util_report_print(pj_sprintf_s(d, ds, __VA_ARGS__), __FILE__, __LINE__)

PJ_END_DECL

#endif /* __PJ_STRING_H__ */
