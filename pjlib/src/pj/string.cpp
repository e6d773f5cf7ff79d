/* Counted strings and bounded copies. */
#include <pj/string.h>
#include <pj/ctype.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>
#include <pj/rand.h>

#include <stdio.h>

namespace {

const char *const kSender = "pj_str_util";

// A negative slen counts as empty, so the cast cannot turn it into a huge size.
inline pj_size_t str_len(const pj_str_t *s) { return s->slen > 0 ? (pj_size_t)s->slen : 0; }

inline int fold(char c)
{
    unsigned char u = (unsigned char)c;
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

/* ASCII case-blind compare of n bytes. strncasecmp would stop at a zero
 * byte, which a counted string may hold anywhere. */
int casecmp(const char *a, const char *b, pj_size_t n)
{
    for (pj_size_t i = 0; i < n; ++i) {
        int d = fold(a[i]) - fold(b[i]);
        if (d)
            return d;
    }
    return 0;
}

// Orders by content first, then by length, so ab comes before abc. An empty side is settled before
// the pointers are used, so a null pointer with zero length is accepted.
int compare(const char *a, pj_size_t alen, const char *b, pj_size_t blen,
            bool nocase)
{
    if (alen == 0)
        return blen == 0 ? 0 : -1;
    if (blen == 0)
        return 1;
    pj_size_t n = alen < blen ? alen : blen;
    int r = nocase ? casecmp(a, b, n) : memcmp(a, b, n);
    if (r != 0)
        return r;
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

// Returns -1 for a character that is no digit in base. Any base over 10 is read as hexadecimal, so
// callers must reject bases such as 12 first, as pj_strtoul2 does.
int digit_value(char c, unsigned base)
{
    if (base <= 10) {
        if (c >= '0' && c < (char)('0' + base))
            return c - '0';
        return -1;
    }
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The parentheses keep a function-like macro of the same name from expanding here. The result
// points at cstr itself, so cstr must outlive it.
PJ_DEF(pj_str_t *) (pj_str)(pj_str_t *str, const char *cstr)
{
    str->ptr = (char *)cstr;
    str->slen = cstr ? (pj_ssize_t)strlen(cstr) : 0;
    return str;
}

PJ_DEF(pj_str_t) pj_str1(char *cstr)
{
    pj_str_t s;
    (pj_str)(&s, cstr);
    return s;
}

PJ_DEF(pj_str_t *) pj_strassign(pj_str_t *dst, pj_str_t *src)
{
    dst->ptr = src->ptr;
    dst->slen = src->slen;
    return dst;
}

PJ_DEF(pj_str_t *) pj_strcpy(pj_str_t *dst, const pj_str_t *src)
{
    dst->slen = src->slen;
    if (src->slen > 0)
        memcpy(dst->ptr, src->ptr, (pj_size_t)src->slen);
    return dst;
}

PJ_DEF(pj_str_t *) pj_strcpy2(pj_str_t *dst, const char *src)
{
    dst->slen = src ? (pj_ssize_t)strlen(src) : 0;
    if (dst->slen > 0)
        memcpy(dst->ptr, src, (pj_size_t)dst->slen);
    return dst;
}

PJ_DEF(pj_str_t *) pj_strncpy(pj_str_t *dst, const pj_str_t *src, pj_ssize_t max)
{
    pj_ssize_t n = src->slen < max ? src->slen : max;
    if (n < 0) n = 0;
    if (n > 0)
        memcpy(dst->ptr, src->ptr, (pj_size_t)n);
    dst->slen = n;
    return dst;
}

// max counts the terminating zero. With max 5, a source of 5 bytes is cut to 4 plus the zero,
// while one of 4 fits whole. When max is zero or less there is no room even for the zero, so
// dst->ptr is left unwritten.
PJ_DEF(pj_str_t *) pj_strncpy_with_null(pj_str_t *dst, const pj_str_t *src,
                                        pj_ssize_t max)
{
    if (max <= 0) {
        dst->slen = 0;
        return dst;
    }
    pj_ssize_t n = src->slen < max ? src->slen : max - 1;
    if (n < 0) n = 0;
    if (n > 0)
        memcpy(dst->ptr, src->ptr, (pj_size_t)n);
    dst->ptr[n] = '\0';
    dst->slen = n;
    return dst;
}

// The copy has no terminating zero. When a separate src is empty or the allocation fails,
// dst->slen becomes 0 and dst->ptr keeps its old value, so use the pointer only when slen is above
// zero.
PJ_DEF(pj_str_t *) pj_strdup(pj_pool_t *pool, pj_str_t *dst, const pj_str_t *src)
{
    if (dst == src)
        return dst;
    if (src->slen > 0) {
        char *p = (char *)pj_pool_alloc(pool, (pj_size_t)src->slen);
        if (!p) {
            dst->slen = 0;
            return dst;
        }
        memcpy(p, src->ptr, (pj_size_t)src->slen);
        dst->ptr = p;
    }
    dst->slen = src->slen > 0 ? src->slen : 0;
    return dst;
}

// Allocates even for an empty source, so on success dst->ptr is always a zero-terminated string. A
// failed allocation changes only slen.
PJ_DEF(pj_str_t *) pj_strdup_with_null(pj_pool_t *pool, pj_str_t *dst,
                                       const pj_str_t *src)
{
    pj_size_t n = str_len(src);
    char *p = (char *)pj_pool_alloc(pool, n + 1);
    if (!p) {
        dst->slen = 0;
        return dst;
    }
    if (n)
        memcpy(p, src->ptr, n);
    p[n] = '\0';
    dst->ptr = p;
    dst->slen = (pj_ssize_t)n;
    return dst;
}

// Unlike pj_strdup, this clears dst->ptr first, so an empty or null source and a failed allocation
// all end with a null pointer and length 0.
PJ_DEF(pj_str_t *) pj_strdup2(pj_pool_t *pool, pj_str_t *dst, const char *src)
{
    pj_size_t n = src ? strlen(src) : 0;
    dst->ptr = nullptr;
    dst->slen = 0;
    if (n) {
        char *p = (char *)pj_pool_alloc(pool, n);
        if (p) {
            memcpy(p, src, n);
            dst->ptr = p;
            dst->slen = (pj_ssize_t)n;
        }
    }
    return dst;
}

PJ_DEF(pj_str_t *) pj_strdup2_with_null(pj_pool_t *pool, pj_str_t *dst,
                                        const char *src)
{
    pj_str_t s;
    (pj_str)(&s, src);
    return pj_strdup_with_null(pool, dst, &s);
}

PJ_DEF(pj_str_t) pj_strdup3(pj_pool_t *pool, const char *src)
{
    pj_str_t s;
    pj_strdup2(pool, &s, src);
    return s;
}

PJ_DEF(int) pj_strcmp(const pj_str_t *a, const pj_str_t *b)
{
    return compare(a->ptr, str_len(a), b->ptr, str_len(b), false);
}

PJ_DEF(int) pj_strcmp2(const pj_str_t *a, const char *b)
{
    return compare(a->ptr, str_len(a), b, b ? strlen(b) : 0, false);
}

PJ_DEF(int) pj_strncmp(const pj_str_t *a, const pj_str_t *b, pj_size_t len)
{
    pj_size_t la = str_len(a), lb = str_len(b);
    return compare(a->ptr, la < len ? la : len, b->ptr, lb < len ? lb : len, false);
}

PJ_DEF(int) pj_strncmp2(const pj_str_t *a, const char *b, pj_size_t len)
{
    /* Only the first len bytes of b are read. */
    pj_size_t la = str_len(a), lb = b ? strnlen(b, len) : 0;
    return compare(a->ptr, la < len ? la : len, b, lb, false);
}

PJ_DEF(int) pj_stricmp(const pj_str_t *a, const pj_str_t *b)
{
    return compare(a->ptr, str_len(a), b->ptr, str_len(b), true);
}

PJ_DEF(int) pj_stricmp2(const pj_str_t *a, const char *b)
{
    return compare(a->ptr, str_len(a), b, b ? strlen(b) : 0, true);
}

PJ_DEF(int) pj_strnicmp(const pj_str_t *a, const pj_str_t *b, pj_size_t len)
{
    pj_size_t la = str_len(a), lb = str_len(b);
    return compare(a->ptr, la < len ? la : len, b->ptr, lb < len ? lb : len, true);
}

PJ_DEF(int) pj_strnicmp2(const pj_str_t *a, const char *b, pj_size_t len)
{
    pj_size_t la = str_len(a), lb = b ? strnlen(b, len) : 0;
    return compare(a->ptr, la < len ? la : len, b, lb, true);
}

// dst needs room for both strings, and its slen must be zero or more because it is the write
// offset. No terminating zero is added.
PJ_DEF(void) pj_strcat(pj_str_t *dst, const pj_str_t *src)
{
    if (src->slen > 0) {
        memcpy(dst->ptr + dst->slen, src->ptr, (pj_size_t)src->slen);
        dst->slen += src->slen;
    }
}

PJ_DEF(void) pj_strcat2(pj_str_t *dst, const char *src)
{
    pj_size_t n = src ? strlen(src) : 0;
    if (n) {
        memcpy(dst->ptr + dst->slen, src, n);
        dst->slen += (pj_ssize_t)n;
    }
}

PJ_DEF(char *) pj_strchr(const pj_str_t *str, int chr)
{
    if (str->slen <= 0)
        return nullptr;
    return (char *)memchr(str->ptr, chr, (pj_size_t)str->slen);
}

// Counts leading characters that are in set (in true) or not in it (in false). An empty set
// matches nothing, so the count is then 0 or n. The setn test also keeps a null set away from
// memchr.
static pj_ssize_t span(const char *p, pj_size_t n, const char *set, pj_size_t setn,
                       bool in)
{
    pj_size_t i = 0;
    for (; i < n; ++i) {
        bool found = setn && memchr(set, p[i], setn) != nullptr;
        if (found != in)
            break;
    }
    return (pj_ssize_t)i;
}

PJ_DEF(pj_ssize_t) pj_strspn(const pj_str_t *str, const pj_str_t *set)
{
    return span(str->ptr, str_len(str), set->ptr, str_len(set), true);
}

PJ_DEF(pj_ssize_t) pj_strspn2(const pj_str_t *str, const char *set)
{
    return span(str->ptr, str_len(str), set, set ? strlen(set) : 0, true);
}

PJ_DEF(pj_ssize_t) pj_strcspn(const pj_str_t *str, const pj_str_t *set)
{
    return span(str->ptr, str_len(str), set->ptr, str_len(set), false);
}

PJ_DEF(pj_ssize_t) pj_strcspn2(const pj_str_t *str, const char *set)
{
    return span(str->ptr, str_len(str), set, set ? strlen(set) : 0, false);
}

/* Finds the token at or after start_idx; returns its index, or the string
 * length when there is none. */
static pj_ssize_t tokenize(const pj_str_t *str, const char *delim, pj_size_t dn,
                           pj_str_t *tok, pj_size_t start_idx)
{
    pj_size_t len = str_len(str);
    tok->ptr = str->ptr + (start_idx < len ? start_idx : len);
    tok->slen = 0;
    if (start_idx >= len)
        return (pj_ssize_t)len;
    // Delimiters before the token are skipped, so repeated ones give no empty tokens. For the text
    // "a, b" with comma and space as delimiters, start 1 skips 2 and returns 3 with a token of
    // length 1.
    pj_size_t skip = (pj_size_t)span(tok->ptr, len - start_idx, delim, dn, true);
    if (start_idx + skip >= len) {
        tok->ptr = str->ptr + len;
        return (pj_ssize_t)len;
    }
    tok->ptr += skip;
    tok->slen = span(tok->ptr, len - start_idx - skip, delim, dn, false);
    return (pj_ssize_t)(start_idx + skip);
}

// To walk a string, pass the returned index plus tok->slen as the next start_idx, and stop when
// the result equals the string length.
PJ_DEF(pj_ssize_t) pj_strtok(const pj_str_t *str, const pj_str_t *delim,
                             pj_str_t *tok, pj_size_t start_idx)
{
    return tokenize(str, delim->ptr, str_len(delim), tok, start_idx);
}

PJ_DEF(pj_ssize_t) pj_strtok2(const pj_str_t *str, const char *delim,
                              pj_str_t *tok, pj_size_t start_idx)
{
    return tokenize(str, delim, delim ? strlen(delim) : 0, tok, start_idx);
}

static char *find(const pj_str_t *str, const pj_str_t *sub, bool nocase)
{
    pj_size_t n = str_len(str), m = str_len(sub);
    if (m == 0)
        return str->ptr;
    // Written as i + m <= n because n - m would wrap when sub is longer than str.
    for (pj_size_t i = 0; i + m <= n; ++i) {
        int r = nocase ? casecmp(str->ptr + i, sub->ptr, m)
                       : memcmp(str->ptr + i, sub->ptr, m);
        if (r == 0)
            return str->ptr + i;
    }
    return nullptr;
}

PJ_DEF(char *) pj_strstr(const pj_str_t *str, const pj_str_t *substr)
{
    return find(str, substr, false);
}

PJ_DEF(char *) pj_stristr(const pj_str_t *str, const pj_str_t *substr)
{
    return find(str, substr, true);
}

PJ_DEF(pj_str_t *) pj_strltrim(pj_str_t *str)
{
    while (str->slen > 0 && pj_isspace((unsigned char)*str->ptr)) {
        ++str->ptr;
        --str->slen;
    }
    return str;
}

PJ_DEF(pj_str_t *) pj_strrtrim(pj_str_t *str)
{
    while (str->slen > 0 && pj_isspace((unsigned char)str->ptr[str->slen - 1]))
        --str->slen;
    return str;
}

PJ_DEF(pj_str_t *) pj_strtrim(pj_str_t *str)
{
    return pj_strrtrim(pj_strltrim(str));
}

// Fills exactly len bytes and adds no zero byte. One pj_rand value gives eight digits, highest
// four bits first; the tail takes one call per digit, so 10 bytes need 3 calls.
PJ_DEF(char *) pj_create_random_string(char *str, pj_size_t len)
{
    static const char hex[] = "0123456789abcdef";
    pj_size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        pj_uint32_t v = (pj_uint32_t)pj_rand();
        for (int d = 0; d < 8; ++d)
            str[i + (pj_size_t)d] = hex[(v >> (28 - 4 * d)) & 0xf];
    }
    for (; i < len; ++i)
        str[i] = hex[(pj_uint32_t)pj_rand() & 0xf];
    return str;
}

// Stops at the first character that is not a digit, so 12ab gives 12 and an empty string gives 0.
// The arithmetic wraps modulo 2^32: 4294967296 gives 0.
PJ_DEF(pj_uint32_t) pj_strtoul(const pj_str_t *str)
{
    pj_uint32_t value = 0;
    for (pj_size_t i = 0, n = str_len(str); i < n; ++i) {
        char c = str->ptr[i];
        if (c < '0' || c > '9')
            break;
        value = value * 10u + (pj_uint32_t)(c - '0');
    }
    return value;
}

PJ_DEF(long) pj_strtol(const pj_str_t *str)
{
    // Only one sign is taken: for -42 the digits 42 go to pj_strtoul and the result is negated,
    // while +-5 gives 0 because the second sign is no digit.
    if (str->slen > 0 && (str->ptr[0] == '+' || str->ptr[0] == '-')) {
        pj_str_t rest = { str->ptr + 1, str->slen - 1 };
        long v = (long)pj_strtoul(&rest);
        return str->ptr[0] == '-' ? -v : v;
    }
    return (long)pj_strtoul(str);
}

// Handles bases up to 10, and 16. Another base gives 0xFFFFFFFF with nothing consumed, so endptr
// covers the whole input. No prefix is skipped: 0x1F in base 16 gives 0 and stops at the x.
PJ_DEF(pj_uint32_t) pj_strtoul2(const pj_str_t *str, pj_str_t *endptr,
                                unsigned base)
{
    pj_size_t n = str_len(str), i = 0;
    pj_uint32_t value = 0;
    if (base > 10 && base != 16) {
        value = 0xFFFFFFFFu;
    } else {
        for (; i < n; ++i) {
            int d = digit_value(str->ptr[i], base);
            if (d < 0)
                break;
            value = value * base + (pj_uint32_t)d;
        }
    }
    if (endptr) {
        endptr->ptr = str->ptr + i;
        endptr->slen = (pj_ssize_t)(n - i);
    }
    return value;
}

PJ_DEF(float) pj_strtof(const pj_str_t *str)
{
    if (str->slen <= 0)
        return 0;
    pj_str_t part;
    char *dot = pj_strchr(str, '.');
    pj_strset(&part, str->ptr, dot ? (pj_size_t)(dot - str->ptr) : str_len(str));
    float value = (float)pj_strtol(&part);
    if (!dot)
        return value;
    pj_strset(&part, dot + 1, str_len(str) - (pj_size_t)(dot + 1 - str->ptr));
    pj_str_t rest;
    pj_uint32_t frac = pj_strtoul2(&part, &rest, 10);
    // Counts the digits read rather than judging by frac, so leading zeros keep their weight: for
    // 1.05, frac is 5 with 2 digits, and 5 / 10 / 10 gives 0.05.
    pj_ssize_t digits = part.slen - rest.slen;
    if (digits > 0) {
        float f = (float)frac;
        for (pj_ssize_t k = 0; k < digits; ++k)
            f /= 10.0f;
        // The sign comes from the text because a whole part of -0 has already lost it: for -0.5,
        // value is 0 and becomes 0 - 0.5.
        value = (str->ptr[0] == '-') ? value - f : value + f;
    }
    return value;
}

PJ_DEF(int) pj_utoa(unsigned long val, char *buf)
{
    return pj_utoa_pad(val, buf, 0, 0);
}

// Writes padding, then digits, then a zero byte, and returns the length without that zero. 42 with
// min_dig 5 and pad '0' gives 00042 and returns 5. buf must hold the larger of min_dig and the
// digit count, plus one.
PJ_DEF(int) pj_utoa_pad(unsigned long val, char *buf, int min_dig, int pad)
{
    char tmp[24];
    int n = 0;
    unsigned long v = val;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    int len = 0;
    for (; len < min_dig - n; ++len)
        buf[len] = (char)pad;
    while (n)
        buf[len++] = tmp[--n];
    buf[len] = '\0';
    return len;
}

/* --- bounded helpers ---------------------------------------------------- */

PJ_DEF(pj_status_t) pj_memcpy_s(void *dst, pj_size_t dst_size, const void *src,
                                pj_size_t src_size)
{
    if (!dst || dst_size == 0 || !src)
        return PJ_EINVAL;
    pj_size_t n = dst_size < src_size ? dst_size : src_size;
    if (n)
        memcpy(dst, src, n);
    return dst_size < src_size ? PJ_ETOOSMALL : PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_memmove_s(void *dst, pj_size_t dst_size, const void *src,
                                 pj_size_t src_size)
{
    if (!dst || dst_size == 0 || !src)
        return PJ_EINVAL;
    pj_size_t n = dst_size < src_size ? dst_size : src_size;
    if (n)
        memmove(dst, src, n);
    return dst_size < src_size ? PJ_ETOOSMALL : PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_memcpy_s_n(void *dst, pj_size_t dst_size, const void *src,
                                  pj_size_t src_size, pj_size_t count)
{
    if (!dst || !src || dst_size == 0 || src_size == 0 || count == 0)
        return PJ_EINVAL;
    // Takes the smallest of the three sizes. With dst_size 8, src_size 4 and count 6, 4 bytes are
    // copied and PJ_ETOOSMALL is returned, since count was not met.
    pj_size_t n = count;
    if (dst_size < n) n = dst_size;
    if (src_size < n) n = src_size;
    memcpy(dst, src, n);
    return (dst_size < count || src_size < count) ? PJ_ETOOSMALL : PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_strcpy_s(char *dst, pj_size_t dst_size, const char *src)
{
    if (!dst || dst_size == 0 || !src)
        return PJ_EINVAL;
    // Clearing the whole destination supplies the terminating zero and makes the test below work:
    // the last byte is nonzero only if src filled all dst_size bytes. With size 4, abc fits, and
    // abcd becomes abc with PJ_ETOOSMALL.
    memset(dst, 0, dst_size);
    /* Never read the source past what the destination can take. */
    memcpy(dst, src, strnlen(src, dst_size));
    if (dst[dst_size - 1] != '\0') {
        dst[dst_size - 1] = '\0';
        return PJ_ETOOSMALL;
    }
    return PJ_SUCCESS;
}

PJ_DEF(int) pj_vsprintf_s(char *dst, pj_size_t size, const char *format,
                          va_list arg)
{
    /* Nothing may be written into a zero-sized destination. */
    if (!dst || size == 0 || !format)
        return -1;
    dst[0] = '\0';
    int r = vsnprintf(dst, size, format, arg);
    dst[size - 1] = '\0';
    // Some C libraries return a negative value when the text is cut; a full buffer then counts as
    // size - 1 characters written rather than as an error.
    if (r < 0)
        return strlen(dst) == size - 1 ? (int)(size - 1) : -1;
    // This can be size or more: vsnprintf reports the length the full text needed, so compare it
    // with size to detect cut text.
    return r;
}

PJ_DEF(int) pj_sprintf_s(char *dst, pj_size_t size, const char *format, ...)
{
    va_list arg;
    va_start(arg, format);
    int r = pj_vsprintf_s(dst, size, format, arg);
    va_end(arg);
    return r;
}

// Logs a failure with its place and hands status back unchanged, so a call can be wrapped in it
// and its result still tested.
PJ_DEF(pj_status_t) pj_str_util_report(const char *helper, pj_status_t status,
                                       const char *file, unsigned line)
{
    if (status != PJ_SUCCESS && pj_log_get_level() >= 1)
        pj_log_1(kSender, "%s error %d, at %s:%u", helper, status, file, line);
    return status;
}

PJ_DEF(int) pj_str_util_report_print(int result, const char *file, unsigned line)
{
    if (result < 0 && pj_log_get_level() >= 1)
        pj_log_1(kSender, "pj_sprintf_s error %d, at %s:%u", result, file, line);
    return result;
}
