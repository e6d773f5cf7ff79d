/* Device ids between UTF-8 and UTF-16: well-formed texts round-trip, and
 * malformed ones become U+FFFD without a read past their end. */
#include "binding_utf16.h"

#include <gtest/gtest.h>

#include <pj/errno.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

/* The input in a heap block of exactly its size, so that ASan sees a
 * read past the end. */
std::u16string decode(const std::string &bytes)
{
    // Empty input still gets a block of one byte, but the length passed on stays 0.
    std::unique_ptr<char[]> exact(new char[bytes.size() ? bytes.size() : 1]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    // Text left in the output shows whether the function replaces it or appends to it.
    std::u16string out = u"stale";
    EXPECT_EQ(binding_utf8_to_utf16(exact.get(), bytes.size(), &out), PJ_SUCCESS);
    return out;
}

TEST(BindingUtf16, DecodesUtf8)
{
    // In the malformed rows each byte that cannot be part of a valid sequence gives one U+FFFD, so
    // E0 80 AF gives three, and a cut sequence gives one for each byte present. In "lead then
    // ascii" the A survives; its literal is split because "\xC3A" would be read as one escape.
    // Rows with a zero byte pass an explicit length, as the text would otherwise end there.
    const struct
    {
        const char *what;
        std::string in;
        std::u16string want;
    } cases[] = {
        {"empty", "", u""},
        {"ascii", "usb\\mic-0", u"usb\\mic-0"},
        {"two bytes", "caf\xC3\xA9", u"caf\u00e9"},
        {"three bytes", "\xE2\x82\xAC", u"\u20ac"},
        {"four bytes to a pair", "\xF0\x9F\x8E\xA5", u"\U0001F3A5"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"zero byte kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"stray continuation", "a\x80z", u"a\ufffdz"},
        {"bad lead bytes", "\xC0\xC1\xF5\xFF", u"\ufffd\ufffd\ufffd\ufffd"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\ufffd\ufffd\ufffd"},
        {"surrogate form", "\xED\xA0\x80", u"\ufffd\ufffd\ufffd"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
        {"lead then ascii", "\xC3" "A", u"\ufffdA"},
        {"cut two bytes at the end", "ab\xC3", u"ab\ufffd"},
        {"cut four bytes at the end", "\xF0\x9F\x8E", u"\ufffd\ufffd\ufffd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode(c.in), c.want);
    }
}

TEST(BindingUtf16, EncodesUtf8AndRoundTrips)
{
    // A surrogate pair becomes one four-byte sequence: D83C DFA5 gives F0 9F 8E A5. A half without
    // its partner becomes EF BF BD, the UTF-8 form of U+FFFD, and the letter next to it is kept.
    const struct
    {
        const char *what;
        std::u16string in;
        std::string want;
    } cases[] = {
        {"empty", u"", ""},
        {"mixed", u"id-\u00e9\u20ac\U0001F3A5", "id-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5"},
        {"lone high surrogate at the end", std::u16string(u"a") + char16_t(0xD83C), "a\xEF\xBF\xBD"},
        {"lone low surrogate", std::u16string(1, char16_t(0xDFA5)) + u"b",
         "\xEF\xBF\xBD" "b"},
        {"high surrogate before a letter", std::u16string(1, char16_t(0xD83C)) + u"x",
         "\xEF\xBF\xBDx"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = "stale";
        ASSERT_EQ(binding_utf16_to_utf8(c.in.data(), c.in.size(), &out), PJ_SUCCESS);
        EXPECT_EQ(out, c.want);
    }
    // Holds characters of one, two, three and four UTF-8 bytes, so the way back through decode
    // covers each length.
    const std::u16string whole = u"usb\\caf\u00e9 \U0001F3A5 \u4e2d";
    std::string utf8;
    ASSERT_EQ(binding_utf16_to_utf8(whole.data(), whole.size(), &utf8), PJ_SUCCESS);
    EXPECT_EQ(decode(utf8), whole);
}

TEST(BindingUtf16, RefusesMissingArguments)
{
    std::u16string wide;
    std::string narrow;
    EXPECT_EQ(binding_utf8_to_utf16(nullptr, 1, &wide), PJ_EINVAL);
    EXPECT_EQ(binding_utf8_to_utf16("a", 1, nullptr), PJ_EINVAL);
    // A null input is refused for its length, not for being null: with length 0 it counts as empty
    // text.
    EXPECT_EQ(binding_utf8_to_utf16(nullptr, 0, &wide), PJ_SUCCESS);
    EXPECT_EQ(binding_utf16_to_utf8(nullptr, 1, &narrow), PJ_EINVAL);
    EXPECT_EQ(binding_utf16_to_utf8(u"a", 1, nullptr), PJ_EINVAL);
}

} // namespace
