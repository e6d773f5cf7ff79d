/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, replacing malformed input with
 * U+FFFD instead of failing. Each direction decodes a code point from its input and hands it to
 * the put function of the other encoding. The put functions do not check their argument, so the
 * decoding side must let no surrogate or value above U+10FFFF through.
 */
#include "binding_utf16.h"

#include <new>

#include <pj/errno.h>

namespace {

const char16_t kReplacement = 0xFFFD;

void put_utf16(std::u16string *out, pj_uint32_t cp)
{
    if (cp < 0x10000) {
        out->push_back(static_cast<char16_t>(cp));
        return;
    }
    // The 20 bits left are split into two halves of ten: U+1F600 leaves 0xF600, giving 0xD83D and
    // 0xDE00.
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

void put_utf8(std::string *out, pj_uint32_t cp)
{
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC becomes E2 82 AC: four bits in the lead byte, then six in each continuation byte.
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

/* The code point of the sequence at text[i], or -1 when it is not a
 * well-formed one; *used is its length. Never reads at or past len. */
long decode_one(const unsigned char *text, size_t len, size_t i, size_t *used)
{
    unsigned char lead = text[i];
    size_t need;
    pj_uint32_t cp, min;
    if (lead < 0x80) {
        *used = 1;
        return lead;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    // The caller ensures i < len, so the subtraction cannot wrap.
    if (len - i - 1 < need)
        return -1;
    for (size_t k = 1; k <= need; ++k) {
        unsigned char c = text[i + k];
        if ((c & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (c & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below its minimum of
    // 0x800, and ED A0 80 to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    *used = need + 1;
    return static_cast<long>(cp);
}

} // namespace

pj_status_t binding_utf8_to_utf16(const char *text, size_t len, std::u16string *out)
{
    if (!out || (!text && len))
        return PJ_EINVAL;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    try {
        out->clear();
        out->reserve(len);
        size_t i = 0;
        while (i < len) {
            // decode_one leaves used alone on failure, so a bad sequence advances by this 1 and
            // its remaining bytes are examined again.
            size_t used = 1;
            long cp = decode_one(bytes, len, i, &used);
            if (cp < 0)
                out->push_back(kReplacement);
            else
                put_utf16(out, static_cast<pj_uint32_t>(cp));
            i += used;
        }
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

pj_status_t binding_utf16_to_utf8(const char16_t *text, size_t len, std::string *out)
{
    if (!out || (!text && len))
        return PJ_EINVAL;
    try {
        out->clear();
        out->reserve(len);
        for (size_t i = 0; i < len; ++i) {
            pj_uint32_t cp = text[i];
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < len && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF) {
                // Reverses the split in put_utf16: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
                // 0x1F600. The extra increment skips the low half.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
                ++i;
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                cp = kReplacement;
            }
            put_utf8(out, cp);
        }
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}
