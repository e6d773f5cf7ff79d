/* Value converters of the VoIP parameters: a node's text into a member of
 * the record. */
#include <pjmedia/params/ko_voip_param_convert.h>

#include <pjmedia/ko_codec_names.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

// Turns the text of a document node into a typed member under one contract: on failure the member
// keeps its old value, so a default written earlier survives. The exported voip_param_to_
// functions made by the macro are thin wrappers around a few helpers for numbers, booleans,
// strings and codec names. The helpers refuse a null member or an empty text without logging, and
// those that parse do so into a local before they store. Lists go through voip_param_to_list,
// which applies an element converter to the comma-separated items and commits only when the whole
// text was accepted.
constexpr const char *kUtilsSender = "ko_utils";
constexpr const char *kConvSender = "ko_voip_param_utils";
constexpr const char *kCodecSender = "ko_voip_param_filler";

/* --- converters ---------------------------------------------------------- */

const char *path_text(const char *path)
{
    // The log calls print the path with %s, which must not receive a null pointer.
    return path ? path : "";
}

/* A node's text when there is one to convert; NULL for an empty one. */
const char *node_text(const voip_param_node *node)
{
    return voip_param_node_value_len(node) ? voip_param_node_value(node) : nullptr;
}

// T ties the parser's output type to the member's, so a parser of another width does not compile.
template <typename T>
using str_to_fn = pj_bool_t (*)(T *, const char *);

template <typename T>
pj_bool_t convert(T *member, const voip_param_node *node, const char *path,
                  str_to_fn<T> fn, bool quiet)
{
    const char *text = node_text(node);
    if (!member || !text)
        return PJ_FALSE;
    // The parser writes to v, so a failed parse cannot disturb the member, whatever it left in v.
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
    // The number is parsed at 32 bits even for an 8-bit member, so 256 counts as non-zero and
    // gives 1 instead of being cut to 0.
    pj_int32_t v;
    if (ko_utils_str_to_int32(&v, text)) {
        // Other numbers are reported yet still accepted: 2 and -1 both store 1.
        if (v != 0 && v != 1)
            PJ_LOG(1, (kUtilsSender,
                       "Parameter %s is converted as boolean but the value %d is not 0 or 1",
                       path_text(path), v));
        *member = v ? 1 : 0;
        return PJ_TRUE;
    }
    // The match is case-sensitive, so among words "tRUE" is refused. That refusal returns PJ_FALSE
    // without a log line, unlike a failed numeric conversion.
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

// size is the full buffer including the terminator. The member must really have that much room,
// since only a bare char pointer arrives here.
pj_bool_t copy_string(char *member, pj_size_t size, const voip_param_node *node,
                      const char *path, bool refuse_long)
{
    const char *text = node_text(node);
    if (!member || !text)
        return PJ_FALSE;
    // The length leaves out the terminator, hence >=: with size 1024 a text of 1023 characters
    // fits and one of 1024 is refused. Without refuse_long, a 40-character text for a 32-byte
    // member is stored as its first 31 characters.
    if (refuse_long && voip_param_node_value_len(node) >= size) {
        PJ_LOG(1, (kUtilsSender, "Buffer size (%u) too small for %s", (unsigned)size,
                   path_text(path)));
        return PJ_FALSE;
    }
    /* A longer text is cut to size - 1 and reported by the copy itself. */
    PJ_STRCPY_S(member, size, text);
    return PJ_TRUE;
}

pj_bool_t codec_mask(pj_int32_t *member, const voip_param_node *node, const char *path)
{
    const char *text = node_text(node);
    if (!member || !text)
        return PJ_FALSE;
    pj_int32_t mask = 0;
    // The length passed counts the terminator, hence the + 1. The bits are collected in a local,
    // so a refused text leaves the old mask in place.
    if (video_codec_caps_from_string(text, voip_param_node_value_len(node) + 1, &mask,
                                     nullptr, 0) != PJ_SUCCESS) {
        PJ_LOG(1, (kCodecSender, "Can't convert to codec type from %s", path_text(path)));
        return PJ_FALSE;
    }
    *member = mask;
    return PJ_TRUE;
}

/* A codec name to its bit; 0 from from_string is no codec. */
pj_bool_t codec_bit(pj_int32_t *member, const voip_param_node *node, const char *path,
                    pj_int32_t (*from_string)(const char *), const char *message)
{
    const char *text = node_text(node);
    if (!member || !text)
        return PJ_FALSE;
    pj_int32_t bit = from_string(text);
    if (!bit) {
        // message serves as the format string, so it must hold exactly one %s, for the path.
        PJ_LOG(1, (kCodecSender, message, path_text(path)));
        return PJ_FALSE;
    }
    *member = bit;
    return PJ_TRUE;
}

} // namespace

/* --- node to member ------------------------------------------------------
 * Every converter has the one form: a member, a node, the member's path
 * for messages; true when the member was written. */

#define VOIP_PARAM_CONVERTER(name, type, expr)                                 \
    PJ_DEF(pj_bool_t) voip_param_to_##name(type *member, const voip_param_node *node, \
                                           const char *path)                    \
    {                                                                          \
        return expr;                                                           \
    }

// The suffix names the target format, and the member must match its width: bool8 writes one byte,
// bool32 four. The string sizes are fixed in this list, and only str1024 refuses a long text
// instead of cutting it.
VOIP_PARAM_CONVERTER(bool8, pj_uint8_t, convert_bool(member, node, path))
VOIP_PARAM_CONVERTER(bool32, pj_int32_t, convert_bool(member, node, path))
VOIP_PARAM_CONVERTER(int8, pj_int8_t, convert(member, node, path, &ko_utils_str_to_int8, false))
VOIP_PARAM_CONVERTER(uint8, pj_uint8_t,
                     convert(member, node, path, &ko_utils_str_to_uint8, false))
VOIP_PARAM_CONVERTER(int16, pj_int16_t,
                     convert(member, node, path, &ko_utils_str_to_int16, false))
VOIP_PARAM_CONVERTER(uint16, pj_uint16_t,
                     convert(member, node, path, &ko_utils_str_to_uint16, false))
VOIP_PARAM_CONVERTER(int32, pj_int32_t,
                     convert(member, node, path, &ko_utils_str_to_int32, false))
VOIP_PARAM_CONVERTER(uint32, pj_uint32_t,
                     convert(member, node, path, &ko_utils_str_to_uint32, false))
VOIP_PARAM_CONVERTER(int32_quiet, pj_int32_t,
                     convert(member, node, path, &ko_utils_str_to_int32, true))
VOIP_PARAM_CONVERTER(float, float, convert(member, node, path, &ko_utils_str_to_float, false))
VOIP_PARAM_CONVERTER(str32, char, copy_string(member, 32, node, path, false))
VOIP_PARAM_CONVERTER(str128, char, copy_string(member, 128, node, path, false))
VOIP_PARAM_CONVERTER(str1024, char, copy_string(member, 1024, node, path, true))
VOIP_PARAM_CONVERTER(codec_mask, pj_int32_t, codec_mask(member, node, path))
VOIP_PARAM_CONVERTER(codec_impl, pj_int32_t,
                     codec_bit(member, node, path, &vid_codec_impl_from_string,
                               "Can't convert to codec impl from %s"))
VOIP_PARAM_CONVERTER(codec_type, pj_int32_t,
                     codec_bit(member, node, path, &vid_codec_type_from_string,
                               "Can't convert to codec type from %s"))

#undef VOIP_PARAM_CONVERTER

PJ_DEF(pj_bool_t) voip_param_elem_to_int32(void *elem, const char *text)
{
    // elem must point at an aligned 4-byte slot. The void pointer gives the integer and float
    // versions the one signature that voip_param_to_list calls.
    return ko_utils_str_to_int32((pj_int32_t *)elem, text);
}

PJ_DEF(pj_bool_t) voip_param_elem_to_float(void *elem, const char *text)
{
    // The list's slots are unsigned integers of the same 4 bytes; the float's bits stay there
    // until they are copied to the member.
    return ko_utils_str_to_float((float *)elem, text);
}

// Items are positional: an empty item or "*" keeps the member's value at that place but still
// counts. With the member at {1, 2}, "5,*" gives {5, 2} and count 2, while "5," gives {5, 2} and
// count 1, since nothing after a final comma is taken as an item.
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
    // This reads VOIP_PARAM_LIST_SIZE elements however short the text is, so the member must be a
    // full-size array of 4-byte elements.
    memcpy(scratch, member, sizeof(scratch));
    size_t pos = 0;
    int taken = 0;
    // Building a std::string can throw when memory runs out; the catch turns that into a plain
    // PJ_FALSE for the caller.
    try {
        while (taken < VOIP_PARAM_LIST_SIZE && pos < text.size()) {
            size_t comma = text.find(',', pos);
            size_t stop = comma == std::string_view::npos ? text.size() : comma;
            std::string_view item = text.substr(pos, stop - pos);
            // The item is a slice of the longer text with no terminator of its own, so it is
            // copied before conv gets it as a C string.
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
    // Text left over means the array filled up first. The whole list is then refused, not cut, and
    // count keeps its old value too.
    if (pos < text.size()) {
        PJ_LOG(1, (kConvSender, "Parameter %s conversion fails due to insufficient array size %d",
                   path_text(path), VOIP_PARAM_LIST_SIZE));
        return PJ_FALSE;
    }
    // From here on nothing can fail, so count and member change together. Elements past taken are
    // not written.
    if (count)
        *count = taken;
    memcpy(member, scratch, (size_t)taken * sizeof(scratch[0]));
    return PJ_TRUE;
}
