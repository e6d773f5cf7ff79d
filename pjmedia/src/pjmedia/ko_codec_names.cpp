/* Video codec identities and names. */
#include <pjmedia/ko_codec_names.h>

#include <pjmedia/format.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Translates video codecs between fourcc, single type bit, table index and name, and converts a
// set of codecs with optional numbers to and from comma-separated text. Index i always goes with
// bit 1 << i, which ties the fourcc table, bit_index and the values arrays together. Unknown
// inputs give 0, -1 or null rather than an error status.
const char *const kSender = "ko_codec_names";

struct name_bit
{
    std::string_view name;
    pj_int32_t bit;
};

// Several spellings share one bit, and the bit's own decimal value is accepted as a name, so "4"
// means VP9 and not the fourth codec.
constexpr name_bit kTypeNames[] = {
    {"H264", 1}, {"1", 1}, {"H.264", 1}, {"AVC", 1},
    {"VP8", 2},  {"2", 2},
    {"VP9", 4},  {"4", 4},
    {"H265", 8}, {"8", 8}, {"H.265", 8}, {"HEVC", 8},
};

constexpr name_bit kImplNames[] = {
    {"SW", 1}, {"1", 1}, {"HW", 2}, {"2", 2}, {"PT", 4}, {"4", 4},
};

// Folds only ASCII letters, so the result does not depend on the locale.
bool equals_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'a' && x <= 'z')
            x = (unsigned char)(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = (unsigned char)(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

// The whole name must match and nothing is trimmed, so " VP8" gives 0, as does an empty name.
template <size_t N>
pj_int32_t lookup(const name_bit (&table)[N], std::string_view name)
{
    for (const name_bit &e : table)
        if (equals_nocase(e.name, name))
            return e.bit;
    return 0;
}

/* Bit position 0..3 of a single type bit. */
int bit_index(pj_int32_t bit)
{
    // A mask with several bits, such as 5, is not a single type and gives -1.
    switch (bit) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    default: return -1;
    }
}

/* Decimal value of an item's tail, like strtol but confined to the item
 * (which is not terminated at its end) and saturated to 32 bits. */
pj_int32_t item_value(std::string_view v)
{
    // " -12x" gives -12, since parsing stops at the first non-digit, and text without digits gives
    // 0.
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
        ++i;
    bool neg = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+'))
        neg = v[i++] == '-';
    long long n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + (v[i] - '0');
        // Clamped at 2147483648, one above INT_MAX, so that negation can still reach INT_MIN.
        // Clamping on each digit keeps n * 10 well within long long.
        if (n > (long long)INT_MAX + 1)
            n = (long long)INT_MAX + 1;
    }
    if (neg)
        n = -n;
    if (n > INT_MAX)
        n = INT_MAX;
    return (pj_int32_t)n;
}

/* The codecs in table-index order: index i has type bit 1 << i. */
constexpr pj_uint32_t kFourccs[VID_CODEC_COUNT] = {
    PJMEDIA_FORMAT_H264, PJMEDIA_FORMAT_VP8, PJMEDIA_FORMAT_VP9, PJMEDIA_FORMAT_H265,
};

} // namespace

PJ_DEF(int) vid_codec_fourcc_to_index(pj_uint32_t fourcc)
{
    for (int i = 0; i < VID_CODEC_COUNT; ++i)
        if (kFourccs[i] == fourcc)
            return i;
    return -1;
}

PJ_DEF(pj_int32_t) vid_codec_fourcc_to_type(pj_uint32_t fourcc)
{
    const int i = vid_codec_fourcc_to_index(fourcc);
    return i < 0 ? 0 : (pj_int32_t)1 << i;
}

PJ_DEF(pj_uint32_t) vid_codec_type_to_fourcc(pj_int32_t type)
{
    const int i = bit_index(type);
    return i < 0 ? 0 : kFourccs[i];
}

// The name is a string literal that must not be freed; a mask of several types gives null.
PJ_DEF(const char *) vid_codec_type_name(pj_int32_t type)
{
    switch (type) {
    case VID_CODEC_TYPE_H264: return "H264";
    case VID_CODEC_TYPE_VP8: return "VP8";
    case VID_CODEC_TYPE_VP9: return "VP9";
    case VID_CODEC_TYPE_H265: return "H265";
    default: return nullptr;
    }
}

PJ_DEF(int) vid_codec_type_index(pj_int32_t type)
{
    return bit_index(type);
}

PJ_DEF(pj_int32_t) vid_codec_type_from_string(const char *text)
{
    return text ? lookup(kTypeNames, text) : 0;
}

PJ_DEF(pj_int32_t) vid_codec_impl_from_string(const char *text)
{
    return text ? lookup(kImplNames, text) : 0;
}

// Parses items of the form name or name:number. "H264:30,vp9" gives mask 1 | 4 = 5 with values[0]
// = 30 and values[2] = 0. Unknown names are skipped without an error, and if a codec is repeated
// its last item sets the value.
PJ_DEF(pj_status_t) video_codec_caps_from_string(const char *text, pj_size_t limit,
                                                 pj_int32_t *mask,
                                                 pj_int32_t *values,
                                                 unsigned value_count)
{
    if (!text || !mask || (values && value_count != VIDEO_CODEC_CAPS_VALUE_COUNT))
        return PJ_EINVAL;
    /* Never look further than the limit for the terminator. */
    size_t len = strnlen(text, limit);
    // The limit includes the terminator, so the longest accepted text has limit - 1 characters and
    // a limit of 0 refuses everything. The outputs are not touched on refusal.
    if (len >= limit) {
        PJ_LOG(2, (kSender, "codec capability text longer than %u characters refused",
                   limit ? (unsigned)(limit - 1) : 0u));
        return PJ_EINVAL;
    }

    *mask = 0;
    if (values)
        for (unsigned i = 0; i < value_count; ++i)
            values[i] = 0;

    std::string_view rest(text, len);
    while (true) {
        size_t comma = rest.find(',');
        // Without a comma the count is npos and substr takes all that is left. Empty text is thus
        // one empty item that matches nothing, and the result is success with a mask of 0.
        std::string_view item = rest.substr(0, comma);
        std::string_view name = item;
        pj_int32_t value = 0;
        size_t colon = item.find(':');
        if (colon != std::string_view::npos) {
            name = item.substr(0, colon);
            value = item_value(item.substr(colon + 1));
        }
        pj_int32_t bit = lookup(kTypeNames, name);
        if (bit) {
            *mask |= bit;
            if (values)
                values[bit_index(bit)] = value;
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) video_codec_caps_to_string(char *out, pj_size_t size,
                                               pj_int32_t mask,
                                               const pj_int32_t *values,
                                               unsigned value_count)
{
    if (!out || size == 0 || (values && value_count != VIDEO_CODEC_CAPS_VALUE_COUNT))
        return PJ_EINVAL;
    out[0] = '\0';
    // used stays below size throughout, so size - used cannot wrap.
    size_t used = 0;
    for (int i = 0; i < VIDEO_CODEC_CAPS_VALUE_COUNT; ++i) {
        pj_int32_t bit = 1 << i;
        if (!(mask & bit))
            continue;
        // The longest item, such as ",H264:-2147483648", has 17 characters and fits.
        char item[32];
        int n;
        // A value of 0 is written as the bare name, which the parser reads back as 0.
        if (values && values[i] != 0)
            n = snprintf(item, sizeof(item), "%s%s:%d", used ? "," : "",
                         vid_codec_type_name(bit), (int)values[i]);
        else
            n = snprintf(item, sizeof(item), "%s%s", used ? "," : "",
                         vid_codec_type_name(bit));
        /* used + n + 1 <= size keeps room for the terminator. */
        if (n < 0 || (size_t)n >= size - used) {
            // Drops the items already written, so a caller never sees a partial list.
            out[0] = '\0';
            return PJ_ETOOSMALL;
        }
        // The extra byte copies the terminator, which the next item then overwrites.
        memcpy(out + used, item, (size_t)n + 1);
        used += (size_t)n;
    }
    return PJ_SUCCESS;
}
