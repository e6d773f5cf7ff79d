/* Text-to-number functions beneath the VoIP parameter converters and the
 * signaling readers. */
#include <pjmedia/ko_voip_param_utils.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

/* --- 64-bit parsing ------------------------------------------------------ */

/* The C library's blank set, without asking the locale. */
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Letters of either case map to 10..35, so 'f' and 'F' both give 15. Everything else, the
// terminating NUL included, gives 99. That is above the largest base of 36, so a digit loop
// testing "less than base" stops at the end of the string without a check of its own.
int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

// The sign is kept apart from the value, so the signed and unsigned parsers can each apply their
// own range rules. Once overflow is set, value no longer means anything. end is filled in only on
// success.
struct magnitude
{
    bool negative = false;
    bool overflow = false;
    pj_uint64_t value = 0;
    const char *end = nullptr;
};

/* strtoull's reading of str: blanks, a sign, a base prefix, digits. False
 * when no digit was read. Only "0x" is a prefix, whatever the C library
 * version accepts besides. */
bool read_magnitude(const char *str, int base, magnitude *m)
{
    // Base 0 asks for detection from the text; base 1 and bases above 36 have no digit set here.
    if (!str || base < 0 || base == 1 || base > 36)
        return false;
    const char *s = str;
    while (is_blank(*s))
        ++s;
    if (*s == '+' || *s == '-')
        m->negative = *s++ == '-';
    // The prefix counts only when a hex digit follows it. "0x1F" reads as 31, while "0xg" reads as
    // the single digit 0 with end left on the 'x'.
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
        digit_value(s[2]) < 16) {
        s += 2;
        base = 16;
    } else if (base == 0) {
        // The leading zero is not skipped, so a lone "0" still has a digit to read. "010" gives 8,
        // and "09" gives 0 with end on the '9'.
        base = s[0] == '0' ? 8 : 10;
    }
    const char *digits = s;
    const pj_uint64_t limit = UINT64_MAX / (pj_uint64_t)base;
    for (int v; (v = digit_value(*s)) < base; ++s) {
        // The division-based limit is tested first so the product in the second test cannot wrap.
        // In base 10, 18446744073709551615 just fits, and a final 6 in place of the 5 sets
        // overflow. The loop runs on after an overflow, so end still lands behind the whole
        // number.
        if (m->value > limit || m->value * (pj_uint64_t)base > UINT64_MAX - (pj_uint64_t)v)
            m->overflow = true;
        else
            m->value = m->value * (pj_uint64_t)base + (pj_uint64_t)v;
    }
    if (s == digits)
        return false;
    m->end = s;
    return true;
}

} // namespace

/* --- text to number ------------------------------------------------------ */

PJ_DEF(pj_bool_t) ko_utils_parse_signed(const char *str, int base, pj_int64_t *out,
                                        const char **end)
{
    magnitude m;
    if (!out || !read_magnitude(str, base, &m))
        return PJ_FALSE;
    // Out-of-range text saturates instead of failing. The negative side reaches one further:
    // "-9223372036854775808" has the magnitude kMaxPos + 1 and is read exactly, and anything
    // beyond it gives INT64_MIN.
    const pj_uint64_t kMaxPos = (pj_uint64_t)INT64_MAX;
    if (!m.negative)
        *out = (m.overflow || m.value > kMaxPos) ? INT64_MAX : (pj_int64_t)m.value;
    else if (m.overflow || m.value > kMaxPos + 1)
        *out = INT64_MIN;
    else
        *out = (pj_int64_t)(0 - m.value);
    if (end)
        *end = m.end;
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) ko_utils_parse_unsigned(const char *str, int base, pj_uint64_t *out,
                                          const char **end)
{
    magnitude m;
    if (!out || !read_magnitude(str, base, &m))
        return PJ_FALSE;
    // Overflow gives the maximum whatever the sign. Otherwise a minus wraps modulo 2^64 as
    // strtoull does, so "-1" becomes UINT64_MAX.
    if (m.overflow)
        *out = UINT64_MAX;
    else
        *out = m.negative ? 0 - m.value : m.value;
    if (end)
        *end = m.end;
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) ko_utils_parse_integer(const char *str, pj_bool_t is_signed,
                                         pj_uint64_t *out)
{
    if (!str || !*str || !out)
        return PJ_FALSE;
    size_t len = strlen(str);
    const char *end = nullptr;
    // The last letter is looked at before any base prefix; "101b" gives 5.
    char last = str[len - 1];
    if (last == 'b' || last == 'B') {
        /* Binary: every character before the letter must be used. */
        pj_uint64_t v;
        pj_int64_t sv;
        pj_bool_t ok = is_signed ? ko_utils_parse_signed(str, 2, &sv, &end)
                                 : ko_utils_parse_unsigned(str, 2, &v, &end);
        // "12b" is refused: base 2 stops at the '2', short of the suffix.
        if (!ok || end != str + len - 1)
            return PJ_FALSE;
        *out = is_signed ? (pj_uint64_t)sv : v;
        return PJ_TRUE;
    }
    pj_int64_t v;
    // end is not compared here, so text after the number is ignored and "12 ms" gives 12.
    if (!ko_utils_parse_signed(str, 0, &v, &end))
        return PJ_FALSE;
    *out = (pj_uint64_t)v;
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) ko_utils_parse_double(const char *str, double *out)
{
    if (!str || !*str || !out)
        return PJ_FALSE;
    char *end = nullptr;
    double v = strtod(str, &end);
    // strtod leaves end at the start when it converted nothing; trailing text is accepted.
    if (end == str)
        return PJ_FALSE;
    *out = v;
    return PJ_TRUE;
}

// The text goes through the 64-bit parser and only the low bits are kept: "300" into a pj_uint8_t
// gives 44. On failure *out is left untouched.
#define KO_UTILS_STR_TO(name, type, is_signed)                          \
    PJ_DEF(pj_bool_t) name(type *out, const char *str)                  \
    {                                                                   \
        pj_uint64_t v;                                                  \
        if (!out || !ko_utils_parse_integer(str, is_signed, &v))        \
            return PJ_FALSE;                                            \
        *out = (type)v; /* cut to width on purpose */                   \
        return PJ_TRUE;                                                 \
    }

KO_UTILS_STR_TO(ko_utils_str_to_int8, pj_int8_t, PJ_TRUE)
KO_UTILS_STR_TO(ko_utils_str_to_uint8, pj_uint8_t, PJ_FALSE)
KO_UTILS_STR_TO(ko_utils_str_to_int16, pj_int16_t, PJ_TRUE)
KO_UTILS_STR_TO(ko_utils_str_to_uint16, pj_uint16_t, PJ_FALSE)
KO_UTILS_STR_TO(ko_utils_str_to_int32, pj_int32_t, PJ_TRUE)
KO_UTILS_STR_TO(ko_utils_str_to_uint32, pj_uint32_t, PJ_FALSE)
KO_UTILS_STR_TO(ko_utils_str_to_uint64, pj_uint64_t, PJ_FALSE)

#undef KO_UTILS_STR_TO

PJ_DEF(pj_bool_t) ko_utils_str_to_float(float *out, const char *str)
{
    // Text such as "1e39" fits a double but not a float and ends as HUGE_VALF. A NaN fails both
    // comparisons and passes through the cast.
    double d;
    if (!out || !ko_utils_parse_double(str, &d))
        return PJ_FALSE;
    /* Narrowing a double beyond the float range is undefined; give what
     * IEEE rounding would. */
    if (d > FLT_MAX)
        *out = HUGE_VALF;
    else if (d < -FLT_MAX)
        *out = -HUGE_VALF;
    else
        *out = (float)d;
    return PJ_TRUE;
}
