/* Value converters of the VoIP parameters and the text-to-number functions
 * beneath them. */
#include <pjmedia/ko_voip_param_utils.h>

#include <pjmedia/ko_codec_names.h>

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

constexpr const char *kUtilsSender = "ko_utils";
constexpr const char *kConvSender = "ko_voip_param_utils";
constexpr const char *kCodecSender = "ko_voip_param_filler";

/* --- 64-bit parsing ------------------------------------------------------ */

/* The C library's blank set, without asking the locale. */
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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
    if (!str || base < 0 || base == 1 || base > 36)
        return false;
    const char *s = str;
    while (is_blank(*s))
        ++s;
    if (*s == '+' || *s == '-')
        m->negative = *s++ == '-';
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
        digit_value(s[2]) < 16) {
        s += 2;
        base = 16;
    } else if (base == 0) {
        base = s[0] == '0' ? 8 : 10;
    }
    const char *digits = s;
    const pj_uint64_t limit = UINT64_MAX / (pj_uint64_t)base;
    for (int v; (v = digit_value(*s)) < base; ++s) {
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

/* --- converters ---------------------------------------------------------- */

const char *path_text(const char *path)
{
    return path ? path : "";
}

/* A node's text when there is one to convert; NULL for an empty one. */
const char *node_text(const voip_param_node *node)
{
    return voip_param_node_value_len(node) ? voip_param_node_value(node) : nullptr;
}

template <typename T>
using str_to_fn = pj_bool_t (*)(T *, const char *);

template <typename T>
pj_bool_t convert(T *member, const voip_param_node *node, const char *path,
                  str_to_fn<T> fn, bool quiet)
{
    const char *text = node_text(node);
    if (!member || !text)
        return PJ_FALSE;
    T v;
    if (!fn(&v, text)) {
        if (!quiet)
            PJ_LOG(1, (kConvSender, "Parameter %s conversion fails", path_text(path)));
        return PJ_FALSE;
    }
    *member = v;
    return PJ_TRUE;
}

template <typename T>
pj_bool_t convert_bool(T *member, const voip_param_node *node, const char *path)
{
    const char *text = node_text(node);
    if (!member || !text)
        return PJ_FALSE;
    pj_int32_t v;
    if (ko_utils_str_to_int32(&v, text)) {
        if (v != 0 && v != 1)
            PJ_LOG(1, (kUtilsSender,
                       "Parameter %s is converted as boolean but the value %d is not 0 or 1",
                       path_text(path), v));
        *member = v ? 1 : 0;
        return PJ_TRUE;
    }
    static const char *const kTrue[] = {"true", "True", "TRUE"};
    static const char *const kFalse[] = {"false", "False", "FALSE"};
    for (const char *w : kTrue)
        if (strcmp(text, w) == 0) {
            *member = 1;
            return PJ_TRUE;
        }
    for (const char *w : kFalse)
        if (strcmp(text, w) == 0) {
            *member = 0;
            return PJ_TRUE;
        }
    return PJ_FALSE;
}

pj_bool_t copy_string(char *member, pj_size_t size, const voip_param_node *node,
                      const char *path, bool refuse_long)
{
    const char *text = node_text(node);
    if (!member || !text)
        return PJ_FALSE;
    if (refuse_long && voip_param_node_value_len(node) >= size) {
        PJ_LOG(1, (kUtilsSender, "Buffer size (%u) too small for %s", (unsigned)size,
                   path_text(path)));
        return PJ_FALSE;
    }
    /* A longer text is cut to size - 1 and reported by the copy itself. */
    PJ_STRCPY_S(member, size, text);
    return PJ_TRUE;
}

} // namespace

/* --- text to number ------------------------------------------------------ */

PJ_DEF(pj_bool_t) ko_utils_parse_signed(const char *str, int base, pj_int64_t *out,
                                        const char **end)
{
    magnitude m;
    if (!out || !read_magnitude(str, base, &m))
        return PJ_FALSE;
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
    char last = str[len - 1];
    if (last == 'b' || last == 'B') {
        /* Binary: every character before the letter must be used. */
        pj_uint64_t v;
        pj_int64_t sv;
        pj_bool_t ok = is_signed ? ko_utils_parse_signed(str, 2, &sv, &end)
                                 : ko_utils_parse_unsigned(str, 2, &v, &end);
        if (!ok || end != str + len - 1)
            return PJ_FALSE;
        *out = is_signed ? (pj_uint64_t)sv : v;
        return PJ_TRUE;
    }
    pj_int64_t v;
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
    if (end == str)
        return PJ_FALSE;
    *out = v;
    return PJ_TRUE;
}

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

/* --- node to member ------------------------------------------------------ */

PJ_DEF(pj_bool_t) voip_param_to_bool8(pj_uint8_t *member, const voip_param_node *node,
                                      const char *path)
{
    return convert_bool(member, node, path);
}

PJ_DEF(pj_bool_t) voip_param_to_bool32(pj_int32_t *member, const voip_param_node *node,
                                       const char *path)
{
    return convert_bool(member, node, path);
}

PJ_DEF(pj_bool_t) voip_param_to_int8(pj_int8_t *member, const voip_param_node *node,
                                     const char *path)
{
    return convert(member, node, path, &ko_utils_str_to_int8, false);
}

PJ_DEF(pj_bool_t) voip_param_to_uint8(pj_uint8_t *member, const voip_param_node *node,
                                      const char *path)
{
    return convert(member, node, path, &ko_utils_str_to_uint8, false);
}

PJ_DEF(pj_bool_t) voip_param_to_int16(pj_int16_t *member, const voip_param_node *node,
                                      const char *path)
{
    return convert(member, node, path, &ko_utils_str_to_int16, false);
}

PJ_DEF(pj_bool_t) voip_param_to_uint16(pj_uint16_t *member, const voip_param_node *node,
                                       const char *path)
{
    return convert(member, node, path, &ko_utils_str_to_uint16, false);
}

PJ_DEF(pj_bool_t) voip_param_to_int32(pj_int32_t *member, const voip_param_node *node,
                                      const char *path)
{
    return convert(member, node, path, &ko_utils_str_to_int32, false);
}

PJ_DEF(pj_bool_t) voip_param_to_uint32(pj_uint32_t *member, const voip_param_node *node,
                                       const char *path)
{
    return convert(member, node, path, &ko_utils_str_to_uint32, false);
}

PJ_DEF(pj_bool_t) voip_param_to_int32_quiet(pj_int32_t *member,
                                            const voip_param_node *node,
                                            const char *path)
{
    return convert(member, node, path, &ko_utils_str_to_int32, true);
}

PJ_DEF(pj_bool_t) voip_param_to_float(float *member, const voip_param_node *node,
                                      const char *path)
{
    return convert(member, node, path, &ko_utils_str_to_float, false);
}

PJ_DEF(pj_bool_t) voip_param_to_str32(char *member, const voip_param_node *node,
                                      const char *path)
{
    return copy_string(member, 32, node, path, false);
}

PJ_DEF(pj_bool_t) voip_param_to_str128(char *member, const voip_param_node *node,
                                       const char *path)
{
    return copy_string(member, 128, node, path, false);
}

PJ_DEF(pj_bool_t) voip_param_to_str1024(char *member, const voip_param_node *node,
                                        const char *path)
{
    return copy_string(member, 1024, node, path, true);
}

PJ_DEF(pj_bool_t) voip_param_elem_to_int32(void *elem, const char *text)
{
    return ko_utils_str_to_int32((pj_int32_t *)elem, text);
}

PJ_DEF(pj_bool_t) voip_param_elem_to_float(void *elem, const char *text)
{
    return ko_utils_str_to_float((float *)elem, text);
}

PJ_DEF(pj_bool_t) voip_param_to_list(void *member, pj_int32_t *count,
                                     const voip_param_node *node,
                                     voip_param_elem_conv *conv, const char *path)
{
    const char *value = node_text(node);
    if (!member || !conv || !value)
        return PJ_FALSE;
    std::string_view text(value, voip_param_node_value_len(node));

    /* Elements are converted into a copy, so a refused list leaves the
     * member whole; kept positions carry the member's current value. */
    pj_uint32_t scratch[VOIP_PARAM_LIST_SIZE];
    memcpy(scratch, member, sizeof(scratch));
    size_t pos = 0;
    int taken = 0;
    try {
        while (taken < VOIP_PARAM_LIST_SIZE && pos < text.size()) {
            size_t comma = text.find(',', pos);
            size_t stop = comma == std::string_view::npos ? text.size() : comma;
            std::string_view item = text.substr(pos, stop - pos);
            if (!item.empty() && item != "*" &&
                !conv(&scratch[taken], std::string(item).c_str())) {
                PJ_LOG(1, (kConvSender, "Parameter %s conversion fails", path_text(path)));
                return PJ_FALSE;
            }
            ++taken;
            pos = comma == std::string_view::npos ? text.size() : comma + 1;
        }
    } catch (...) {
        return PJ_FALSE;
    }
    if (pos < text.size()) {
        PJ_LOG(1, (kConvSender, "Parameter %s conversion fails due to insufficient array size %d",
                   path_text(path), VOIP_PARAM_LIST_SIZE));
        return PJ_FALSE;
    }
    if (count)
        *count = taken;
    memcpy(member, scratch, (size_t)taken * sizeof(scratch[0]));
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) voip_param_to_codec_mask(pj_int32_t *member,
                                           const voip_param_node *node,
                                           const char *path)
{
    const char *text = node_text(node);
    if (!member || !text)
        return PJ_FALSE;
    pj_int32_t mask = 0;
    if (video_codec_caps_from_string(text, voip_param_node_value_len(node) + 1, &mask,
                                     nullptr, 0) != PJ_SUCCESS) {
        PJ_LOG(1, (kCodecSender, "Can't convert to codec type from %s", path_text(path)));
        return PJ_FALSE;
    }
    *member = mask;
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) voip_param_to_codec_impl(pj_int32_t *member,
                                           const voip_param_node *node,
                                           const char *path)
{
    const char *text = node_text(node);
    if (!member || !text)
        return PJ_FALSE;
    pj_int32_t bit = vid_codec_impl_from_string(text);
    if (!bit) {
        PJ_LOG(1, (kCodecSender, "Can't convert to codec impl from %s", path_text(path)));
        return PJ_FALSE;
    }
    *member = bit;
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) voip_param_to_codec_type(pj_int32_t *member,
                                           const voip_param_node *node,
                                           const char *path)
{
    const char *text = node_text(node);
    if (!member || !text)
        return PJ_FALSE;
    pj_int32_t bit = vid_codec_type_from_string(text);
    if (!bit) {
        PJ_LOG(1, (kCodecSender, "Can't convert to codec type from %s", path_text(path)));
        return PJ_FALSE;
    }
    *member = bit;
    return PJ_TRUE;
}
