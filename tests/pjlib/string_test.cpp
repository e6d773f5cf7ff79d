/*
 * Checks the bounded copy functions and the counted-string functions against tables of known
 * answers. Each table row holds the input and the expected result, and a loop or a parameterized
 * test feeds it to the function and to its sibling forms. Counted strings carry their length and
 * may contain zero bytes, so the later tables write such a byte as a marker and turn it into a
 * real zero before the call. Writing functions work on buffers filled with a known byte, so a
 * write too far shows up as a changed filler. The bounded functions are also checked for the
 * report their macro forms log at the call site.
 */
#include "ko_test.h"

#include <pj/errno.h>
#include <pj/string.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

namespace {

using ko_test::EngineTest;

class StringTest : public EngineTest
{
};

/* Destination of 8 bytes between guard bytes that must never change. */
struct Guarded
{
    static constexpr unsigned char kGuard = 0xA5;
    // 8 guard bytes, 8 bytes of destination, 8 guard bytes.
    std::array<unsigned char, 24> raw;
    Guarded() { raw.fill(kGuard); }
    unsigned char *dst() { return raw.data() + 8; }
    // Everything outside the first dst_size bytes counts as guard. With a dst_size of 4, the
    // unused half of the destination must be untouched too; with 0, all 24 bytes must be.
    bool guards_intact(size_t dst_size) const
    {
        for (size_t i = 0; i < 8; ++i)
            if (raw[i] != kGuard)
                return false;
        for (size_t i = 8 + dst_size; i < raw.size(); ++i)
            if (raw[i] != kGuard)
                return false;
        return true;
    }
};

enum class Op { kMemcpy, kMemmove, kMemcpyN, kStrcpy };

struct CopyCase
{
    const char *name;
    Op op;
    size_t dst_size;
    const char *src;        /* nullptr: NULL source */
    size_t src_size;
    size_t count;           /* for kMemcpyN */
    pj_status_t status;
    std::string dst_after;  /* the first bytes of the destination */
};

// A cut copy still delivers what fits and says so with PJ_ETOOSMALL, while invalid arguments write
// nothing. The counted form copies the smallest of the three sizes and succeeds when that is the
// count: 8, 6 and 4 copy 4; 8, 3 and 5 copy 3 and are too small. Expected strings with zero bytes
// are built with their length, or they would end at the first zero.
const CopyCase kCopies[] = {
    {"memcpy_fits", Op::kMemcpy, 8, "abcdefgh", 8, 0, PJ_SUCCESS, "abcdefgh"},
    {"memcpy_cut", Op::kMemcpy, 8, "0123456789", 10, 0, PJ_ETOOSMALL, "01234567"},
    {"memcpy_empty_source", Op::kMemcpy, 8, "x", 0, 0, PJ_SUCCESS, ""},
    {"memcpy_null_source", Op::kMemcpy, 8, nullptr, 4, 0, PJ_EINVAL, ""},
    {"memcpy_zero_dest", Op::kMemcpy, 0, "abc", 3, 0, PJ_EINVAL, ""},
    {"memmove_cut", Op::kMemmove, 4, "abcdef", 6, 0, PJ_ETOOSMALL, "abcd"},
    {"memcpy_n_count_zero", Op::kMemcpyN, 8, "abc", 3, 0, PJ_EINVAL, ""},
    {"memcpy_n_smallest", Op::kMemcpyN, 8, "abcdef", 6, 4, PJ_SUCCESS, "abcd"},
    {"memcpy_n_short_source", Op::kMemcpyN, 8, "abc", 3, 5, PJ_ETOOSMALL, "abc"},
    {"memcpy_n_short_dest", Op::kMemcpyN, 4, "abcdefgh", 8, 6, PJ_ETOOSMALL, "abcd"},
    {"strcpy_cut", Op::kStrcpy, 8, "abcdefgh", 0, 0, PJ_ETOOSMALL, std::string("abcdefg\0", 8)},
    {"strcpy_exact", Op::kStrcpy, 8, "abcdefg", 0, 0, PJ_SUCCESS, std::string("abcdefg\0", 8)},
    {"strcpy_short_zero_fills", Op::kStrcpy, 8, "ab", 0, 0, PJ_SUCCESS,
     std::string("ab\0\0\0\0\0\0", 8)},
    {"strcpy_null", Op::kStrcpy, 8, nullptr, 0, 0, PJ_EINVAL, ""},
};

class BoundedCopy : public StringTest, public ::testing::WithParamInterface<CopyCase>
{
};

TEST_P(BoundedCopy, CopiesWhatFitsAndLeavesGuards)
{
    const CopyCase &c = GetParam();
    Guarded g;
    // No case expects this status, so an operation that the switch does not handle cannot pass by
    // accident.
    pj_status_t st = PJ_EBUG;
    switch (c.op) {
    case Op::kMemcpy: st = pj_memcpy_s(g.dst(), c.dst_size, c.src, c.src_size); break;
    case Op::kMemmove: st = pj_memmove_s(g.dst(), c.dst_size, c.src, c.src_size); break;
    case Op::kMemcpyN:
        st = pj_memcpy_s_n(g.dst(), c.dst_size, c.src, c.src_size, c.count);
        break;
    case Op::kStrcpy: st = pj_strcpy_s((char *)g.dst(), c.dst_size, c.src); break;
    }
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(std::string((char *)g.dst(), c.dst_after.size()), c.dst_after);
    // The byte behind the copy must still be the guard, even inside the destination. The string
    // copy is left out because it fills the rest with zeros.
    if (c.dst_after.size() < c.dst_size && c.op != Op::kStrcpy) {
        EXPECT_EQ(g.dst()[c.dst_after.size()], Guarded::kGuard) << "wrote past the copy";
    }
    EXPECT_TRUE(g.guards_intact(c.dst_size));
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedCopy, ::testing::ValuesIn(kCopies),
                         [](const auto &i) { return std::string(i.param.name); });

// The ranges share four bytes. Copying forward byte by byte would read bytes already overwritten
// and give "abababab".
TEST_F(StringTest, MemmoveHandlesOverlap)
{
    char buf[] = "abcdefgh";
    EXPECT_EQ(pj_memmove_s(buf + 2, 6, buf, 6), PJ_SUCCESS);
    EXPECT_STREQ(buf, "ababcdef");
}

TEST_F(StringTest, SprintfCutsAndTerminates)
{
    Guarded g;
    char *d = (char *)g.dst();
    // The result is the length the full text would have had, as with snprintf, so a caller detects
    // a cut by comparing it with the size. 7 characters and the terminator are stored.
    EXPECT_EQ(pj_sprintf_s(d, 8, "%s", "01234567890123456789"), 20) << "not a failure";
    EXPECT_STREQ(d, "0123456");
    EXPECT_TRUE(g.guards_intact(8));

    EXPECT_EQ(pj_sprintf_s(d, 8, "%d", 42), 2);
    EXPECT_STREQ(d, "42");
}

// With a size of 0 there is no room even for a terminator, so this is an error and not a cut.
TEST_F(StringTest, SprintfIntoZeroSizeWritesNothing)
{
    Guarded g;
    EXPECT_LT(pj_sprintf_s((char *)g.dst(), 0, "%s", "abc"), 0);
    EXPECT_TRUE(g.guards_intact(0));
}

TEST_F(StringTest, CallSiteReportNamesFileAndLine)
{
    char d[4];
    // Has to stand directly above the call, since the report names the line of the macro.
    const unsigned line = __LINE__ + 1;
    pj_status_t st = PJ_MEMCPY_S(d, sizeof(d), "abcdef", 6);
    EXPECT_EQ(st, PJ_ETOOSMALL);
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    const std::string want = "pj_memcpy_s error 70019, at " + std::string(__FILE__) +
                             ":" + std::to_string(line);
    EXPECT_NE(lines[0].text.find(want), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("pj_str_util"), std::string::npos);

    log_.clear();
    // A copy that fits logs nothing, so the three calls here leave two lines.
    EXPECT_EQ(PJ_STRCPY_S(d, sizeof(d), "ab"), PJ_SUCCESS);
    EXPECT_LT(PJ_SPRINTF_S(d, 0, "x"), 0);
    EXPECT_EQ(PJ_MEMMOVE_S(d, sizeof(d), "abcdef", 6), PJ_ETOOSMALL);
    // For the formatting macro the number in the report is the negative result itself, not a
    // status code.
    EXPECT_EQ(log_.count("pj_sprintf_s error -1, at "), 1u);
    EXPECT_EQ(log_.count("pj_memmove_s error 70019, at "), 1u);
    EXPECT_EQ(log_.lines().size(), 2u);
}

// Wraps the two-argument form, which fills a descriptor, so that one can be made within an
// expression.
pj_str_t S(const char *s)
{
    pj_str_t r;
    pj_str(&r, s);
    return r;
}

TEST_F(StringTest, CompareTable)
{
    struct { const char *a, *b; int sign, isign; } cases[] = {
        {"", "", 0, 0}, {"", "a", -1, -1}, {"a", "", 1, 1}, {"ab", "a", 1, 1},
        {"a", "ab", -1, -1}, {"abc", "abd", -1, -1}, {"ABC", "abc", -1, 0},
    };
    // The size of a comparison result carries no promise, so its sign is compared.
    auto sgn = [](int v) { return (v > 0) - (v < 0); };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        pj_str_t a = S(c.a), b = S(c.b);
        EXPECT_EQ(sgn(pj_strcmp(&a, &b)), c.sign);
        EXPECT_EQ(sgn(pj_stricmp(&a, &b)), c.isign);
        EXPECT_EQ(sgn(pj_strcmp2(&a, c.b)), c.sign);
    }
    // The names agree in five letters apart from case and differ in the sixth, X against Y, so the
    // limit decides the result.
    pj_str_t a = S("HelloX"), b = S("helloY");
    EXPECT_EQ(pj_strnicmp(&a, &b, 5), 0);
    EXPECT_NE(pj_strnicmp(&a, &b, 6), 0);
    EXPECT_EQ(pj_strnicmp2(&a, "hELLo", 5), 0);
}

TEST_F(StringTest, NullDescriptorAndCounting)
{
    pj_str_t s;
    // The call returns the descriptor it was given, and a null string becomes length 0.
    EXPECT_EQ(pj_str(&s, nullptr), &s);
    EXPECT_EQ(s.slen, 0);
    /* The runtime's one-argument form. */
    pj_str_t t = pj_str((char *)"abc");
    EXPECT_EQ(t.slen, 3);
}

TEST_F(StringTest, NumberConversions)
{
    pj_str_t s = S("1aG"), rest;
    // Parsing stops at the first character that is no digit of the base: 0x1a is 26 and "G" is
    // left over.
    EXPECT_EQ(pj_strtoul2(&s, &rest, 16), 26u);
    EXPECT_EQ(std::string(rest.ptr, (size_t)rest.slen), "G");

    s = S("777");
    EXPECT_EQ(pj_strtoul2(&s, &rest, 8), 511u);
    s = S("129");
    // '2' is no binary digit, so the value is 1 and the two characters "29" remain.
    EXPECT_EQ(pj_strtoul2(&s, &rest, 2), 1u);
    EXPECT_EQ(rest.slen, 2);
    s = S("12");
    // The highest 32-bit value stands for the error, and the rest is the whole input because
    // nothing was read.
    EXPECT_EQ(pj_strtoul2(&s, &rest, 12), 0xFFFFFFFFu) << "unsupported base";
    EXPECT_EQ(rest.slen, 2);

    s = S("4294967297");
    // 4294967297 is 2^32 + 1, which leaves 1. Callers get no sign of the overflow.
    EXPECT_EQ(pj_strtoul(&s), 1u) << "wraps at 32 bits";
    s = S("12ab");
    EXPECT_EQ(pj_strtoul(&s), 12u);
    s = S("-42");
    EXPECT_EQ(pj_strtol(&s), -42);
    s = S("+7");
    EXPECT_EQ(pj_strtol(&s), 7);

    // "-0.5" is the delicate one: its integer part is zero and cannot carry the sign, which must
    // be kept separately.
    struct { const char *text; float value; } floats[] = {
        {"3.25", 3.25f}, {"-2.5", -2.5f}, {"-0.5", -0.5f}, {"", 0.0f},
        {"7", 7.0f}, {"0.125x", 0.125f},
    };
    for (const auto &f : floats) {
        s = S(f.text);
        EXPECT_FLOAT_EQ(pj_strtof(&s), f.value) << f.text;
    }

    char buf[16];
    EXPECT_EQ(pj_utoa_pad(7, buf, 3, '0'), 3);
    EXPECT_STREQ(buf, "007");
    EXPECT_EQ(pj_utoa(4294967295u, buf), 10);
    EXPECT_STREQ(buf, "4294967295");
    char wide[24];
    // The value is 2^32, one more than 32 bits hold, so a conversion through a 32-bit integer
    // would print 0.
    EXPECT_EQ(pj_utoa(4294967296ul, wide), 10) << "not cut to 32 bits";
    EXPECT_STREQ(wide, "4294967296");
    EXPECT_EQ(pj_utoa(~0ul, wide), 20);
    EXPECT_STREQ(wide, "18446744073709551615");
    // The width is a minimum: a longer number is written in full, so the buffer must be sized for
    // the value and not for the width.
    EXPECT_EQ(pj_utoa_pad(12345, buf, 3, ' '), 5);
}

TEST_F(StringTest, DuplicatesIntoThePool)
{
    pj_pool_t *p = pool();
    pj_str_t d = {(char *)"keep", 4};
    pj_str_t empty = {(char *)"zz", 0};
    // For an empty source the length alone is changed. Code must go by slen, since the old pointer
    // is still there.
    pj_strdup(p, &d, &empty);
    EXPECT_EQ(d.slen, 0);
    EXPECT_STREQ(d.ptr, "keep") << "pointer untouched for an empty source";

    // The C string form differs from the one above: an empty text sets the pointer to null.
    pj_strdup2(p, &d, "");
    EXPECT_EQ(d.ptr, nullptr);
    pj_str_t z;
    // The form with a terminator gives a readable empty string even for a null source, so ptr can
    // be used as a C string.
    pj_strdup2_with_null(p, &z, nullptr);
    EXPECT_EQ(z.slen, 0);
    EXPECT_EQ(z.ptr[0], '\0');
    pj_str_t src = S("hello");
    pj_strdup_with_null(p, &z, &src);
    EXPECT_STREQ(z.ptr, "hello");
    EXPECT_NE(z.ptr, src.ptr);

    char out[4];
    pj_str_t dst = {out, 0};
    // The limit of 4 includes the terminator, so three characters are copied; slen does not count
    // the terminator.
    pj_strncpy_with_null(&dst, &src, 4);
    EXPECT_STREQ(out, "hel");
    EXPECT_EQ(dst.slen, 3);
}

TEST_F(StringTest, RandomStringIsLowerHex)
{
    char buf[21];
    // The function writes exactly the length asked for, and this marker shows that it adds no
    // terminator. Callers must add one or keep the length.
    buf[20] = '#';
    pj_create_random_string(buf, 20);
    EXPECT_EQ(buf[20], '#') << "no terminator";
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE((buf[i] >= '0' && buf[i] <= '9') || (buf[i] >= 'a' && buf[i] <= 'f'));
}

TEST_F(StringTest, TokensAndTrim)
{
    pj_str_t s = S("  a,b  "), tok;
    pj_str_t delim = S(", ");
    // The result is the token's position, so the next search starts at position plus token length:
    // 2 + 1 = 3 finds "b" at 4, and 4 + 1 = 5 finds nothing. The end is reported as the string's
    // length, here 7, with an empty token.
    pj_ssize_t at = pj_strtok(&s, &delim, &tok, 0);
    EXPECT_EQ(at, 2);
    EXPECT_EQ(std::string(tok.ptr, (size_t)tok.slen), "a");
    at = pj_strtok(&s, &delim, &tok, (pj_size_t)(at + tok.slen));
    EXPECT_EQ(std::string(tok.ptr, (size_t)tok.slen), "b");
    at = pj_strtok(&s, &delim, &tok, (pj_size_t)(at + tok.slen));
    EXPECT_EQ(at, s.slen);
    EXPECT_EQ(tok.slen, 0);
    pj_strtrim(&s);
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen), "a,b");
}

/* --- known answers of the counted-string functions ----------------------
 * Counted strings may hold zero bytes anywhere; "Z" marks one in the
 * tables below. */

std::string Z(const char *text)
{
    // Reading the text as a C string would stop at a real zero byte, hence the marker. A table
    // text therefore cannot contain a literal capital Z.
    std::string r(text);
    for (char &c : r)
        if (c == 'Z')
            c = '\0';
    return r;
}

// Points into the string without copying, so the string must be a named one that outlives the
// view. The cast drops const, so a view may serve as a source but not as a destination.
pj_str_t view(const std::string &s)
{
    return pj_str_t{(char *)s.data(), (pj_ssize_t)s.size()};
}

std::string text(const pj_str_t &s)
{
    // Built with the length, so zero bytes inside are kept.
    return std::string(s.ptr, (size_t)s.slen);
}

// Tells whether a text can be given to the C string forms, which would end at its first zero byte.
bool has_zero(const std::string &s)
{
    return s.find('\0') != std::string::npos;
}

enum class Put { kCpy, kCpy2, kNcpy, kNcpyNull, kCat, kCat2 };

struct PutCase
{
    const char *name;
    Put op;
    const char *dst;     /* before; Z is a zero byte */
    const char *src;     /* nullptr: a NULL C string */
    pj_ssize_t max;      /* for the n forms */
    const char *after;   /* the bytes written from the start, Z a zero byte */
    pj_ssize_t slen;
};

// In the form with a terminator, max counts the terminator: "abcdef" with 6 keeps five characters,
// and with 7 it is whole. With 1 just the terminator is written, and with 0 nothing at all, though
// the length still becomes 0. A negative max acts like 0 in the plain form. Appending starts at
// slen, so a zero byte at the end of the destination is kept.
const PutCase kPuts[] = {
    {"cpy", Put::kCpy, "", "abc", 0, "abc", 3},
    {"cpy_keeps_zero_byte", Put::kCpy, "", "aZb", 0, "aZb", 3},
    {"cpy_empty", Put::kCpy, "xy", "", 0, "xy", 0},
    {"cpy2_stops_at_the_terminator", Put::kCpy2, "", "abc", 0, "abc", 3},
    {"cpy2_null", Put::kCpy2, "xy", nullptr, 0, "xy", 0},
    {"ncpy_cut", Put::kNcpy, "", "abcdef", 3, "abc", 3},
    {"ncpy_whole", Put::kNcpy, "", "abcdef", 10, "abcdef", 6},
    {"ncpy_zero", Put::kNcpy, "xy", "abc", 0, "xy", 0},
    {"ncpy_negative", Put::kNcpy, "xy", "abc", -1, "xy", 0},
    {"ncpy_zero_byte", Put::kNcpy, "", "aZbc", 3, "aZb", 3},
    {"ncpy_null_cut", Put::kNcpyNull, "", "abcdef", 4, "abcZ", 3},
    {"ncpy_null_same_size", Put::kNcpyNull, "", "abcdef", 6, "abcdeZ", 5},
    {"ncpy_null_room", Put::kNcpyNull, "", "abcdef", 7, "abcdefZ", 6},
    {"ncpy_null_one", Put::kNcpyNull, "xy", "abc", 1, "Zy", 0},
    {"ncpy_null_none", Put::kNcpyNull, "xy", "abc", 0, "xy", 0},
    {"ncpy_null_zero_byte", Put::kNcpyNull, "", "aZb", 8, "aZbZ", 3},
    {"cat", Put::kCat, "xy", "ab", 0, "xyab", 4},
    {"cat_zero_bytes", Put::kCat, "xZ", "aZb", 0, "xZaZb", 5},
    {"cat_empty", Put::kCat, "xy", "", 0, "xy", 2},
    {"cat2", Put::kCat2, "xy", "ab", 0, "xyab", 4},
    {"cat2_null", Put::kCat2, "xy", nullptr, 0, "xy", 2},
};

class StringPut : public StringTest, public ::testing::WithParamInterface<PutCase>
{
};

TEST_P(StringPut, WritesTheKnownBytesAndNoMore)
{
    const PutCase &c = GetParam();
    std::array<char, 32> buf;
    // The descriptor holds no capacity, so these functions cannot check for room. The filler shows
    // how far they wrote.
    buf.fill('#');
    const std::string before = Z(c.dst);
    memcpy(buf.data(), before.data(), before.size());
    pj_str_t dst = {buf.data(), (pj_ssize_t)before.size()};
    const std::string src = c.src ? Z(c.src) : std::string();
    const pj_str_t s = view(src);
    switch (c.op) {
    case Put::kCpy: pj_strcpy(&dst, &s); break;
    case Put::kCpy2: pj_strcpy2(&dst, c.src); break;
    case Put::kNcpy: pj_strncpy(&dst, &s, c.max); break;
    case Put::kNcpyNull: pj_strncpy_with_null(&dst, &s, c.max); break;
    case Put::kCat: pj_strcat(&dst, &s); break;
    case Put::kCat2: pj_strcat2(&dst, c.src); break;
    }
    const std::string after = Z(c.after);
    EXPECT_EQ(dst.slen, c.slen);
    // The functions write in place; they must not point the descriptor at the source.
    EXPECT_EQ(dst.ptr, buf.data());
    EXPECT_EQ(std::string(buf.data(), after.size()), after);
    // Checking starts behind the longer of the two texts, because bytes of the old content may
    // rightly remain after a shorter copy.
    for (size_t i = std::max(after.size(), before.size()); i < buf.size(); ++i)
        ASSERT_EQ(buf[i], '#') << "wrote byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, StringPut, ::testing::ValuesIn(kPuts),
                         [](const auto &i) { return std::string(i.param.name); });

struct CmpCase
{
    const char *a, *b;
    pj_size_t n;
    int cmp, icmp, ncmp, nicmp;   /* signs */
};

// With n = 0 everything is equal, and an n beyond both lengths acts like a full compare: "abc" is
// greater than "ab" for 5. In "aZx" against "AZy" the exact compare is settled by 'a' over 'A',
// while the folded one goes on past the zero byte to 'x' before 'y'.
const CmpCase kCmps[] = {
    {"", "", 0, 0, 0, 0, 0},
    {"", "a", 1, -1, -1, -1, -1},
    {"a", "", 1, 1, 1, 1, 1},
    {"abc", "abd", 2, -1, -1, 0, 0},
    {"abc", "abd", 3, -1, -1, -1, -1},
    {"ABC", "abc", 3, -1, 0, -1, 0},
    {"abc", "ab", 2, 1, 1, 0, 0},
    {"abc", "ab", 5, 1, 1, 1, 1},
    {"ab", "abc", 0, -1, -1, 0, 0},
    /* Letters fold to lower case: '[' sorts before 'a' but after 'A'. */
    {"[", "A", 1, 1, -1, 1, -1},
    {"\xe9", "e", 1, 1, 1, 1, 1},          /* bytes are unsigned */
    {"aZb", "aZc", 3, -1, -1, -1, -1},
    {"aZb", "aZc", 2, -1, -1, 0, 0},
    {"AZB", "aZb", 3, -1, 0, -1, 0},
    {"aZb", "aZb", 3, 0, 0, 0, 0},
    {"aZ", "a", 2, 1, 1, 1, 1},              /* a zero byte is a character */
    {"aZx", "AZy", 3, 1, -1, 1, -1},
};

TEST_F(StringTest, CompareKnownAnswers)
{
    auto sgn = [](int v) { return (v > 0) - (v < 0); };
    for (const auto &c : kCmps) {
        const std::string as = Z(c.a), bs = Z(c.b);
        SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << "\" n=" << c.n);
        const pj_str_t a = view(as), b = view(bs);
        EXPECT_EQ(sgn(pj_strcmp(&a, &b)), c.cmp);
        EXPECT_EQ(sgn(pj_stricmp(&a, &b)), c.icmp);
        EXPECT_EQ(sgn(pj_strncmp(&a, &b, c.n)), c.ncmp);
        EXPECT_EQ(sgn(pj_strnicmp(&a, &b, c.n)), c.nicmp);
        // The second string would end at its zero byte in the C string forms and give another
        // answer. Zero bytes in the first string are no obstacle, since it stays counted.
        if (has_zero(bs))
            continue;
        EXPECT_EQ(sgn(pj_strcmp2(&a, c.b)), c.cmp);
        EXPECT_EQ(sgn(pj_stricmp2(&a, c.b)), c.icmp);
        EXPECT_EQ(sgn(pj_strncmp2(&a, c.b, c.n)), c.ncmp);
        EXPECT_EQ(sgn(pj_strnicmp2(&a, c.b, c.n)), c.nicmp);
    }
}

// The counted string has six characters and the limit is three, so the answer must be found
// without looking for the end of the C string.
TEST_F(StringTest, BoundedCompareReadsNoMoreOfTheCStringThanAsked)
{
    /* Not terminated: a read past the third byte is a sanitizer error. */
    const auto b = std::make_unique<char[]>(3);
    memcpy(b.get(), "abc", 3);
    const std::string as = "abcdef";
    const pj_str_t a = view(as);
    EXPECT_EQ(pj_strncmp2(&a, b.get(), 3), 0);
    EXPECT_EQ(pj_strnicmp2(&a, b.get(), 3), 0);
}

struct SpanCase
{
    const char *str, *set;
    pj_ssize_t spn, cspn;
};

// The first number counts leading characters that are in the set, the second those that are not:
// "aabbc" by "ab" gives 4 and 0, "xyzab" gives 0 and 3. For a non-empty string one of the two is
// 0. An empty set stops nothing, so the second is then the full length.
const SpanCase kSpans[] = {
    {"", "ab", 0, 0},
    {"abc", "", 0, 3},
    {"aabbc", "ab", 4, 0},
    {"xyzab", "ab", 0, 3},
    {"abc", "cba", 3, 0},
    {"hello world", " ", 0, 5},
    {"aZb", "a", 1, 0},
    {"aZb", "b", 0, 2},          /* the zero byte is not in the set */
    {"aZb", "Z", 0, 1},          /* unless the counted set holds one */
    {"ZZx", "Z", 2, 0},
    {"xZa", "aZ", 0, 1},
};

TEST_F(StringTest, SpanKnownAnswers)
{
    for (const auto &c : kSpans) {
        const std::string ss = Z(c.str), sets = Z(c.set);
        SCOPED_TRACE(testing::Message() << '"' << c.str << "\" in \"" << c.set << '"');
        const pj_str_t str = view(ss), set = view(sets);
        EXPECT_EQ(pj_strspn(&str, &set), c.spn);
        EXPECT_EQ(pj_strcspn(&str, &set), c.cspn);
        if (has_zero(sets))
            continue;
        EXPECT_EQ(pj_strspn2(&str, c.set), c.spn);
        EXPECT_EQ(pj_strcspn2(&str, c.set), c.cspn);
    }
}

struct TokCase
{
    const char *str, *delim;
    pj_size_t start;
    pj_ssize_t at;
    const char *tok;
};

// Leading delimiters are skipped from the start position, which may lie inside a token: "abc" from
// 1 gives "bc". With no token left, or a start past the end such as 10, the position is the
// string's length and the token is empty.
const TokCase kToks[] = {
    {"  a,b  ", ", ", 0, 2, "a"},
    {"  a,b  ", ", ", 3, 4, "b"},
    {"  a,b  ", ", ", 5, 7, ""},
    {"", ",", 0, 0, ""},
    {"abc", ",", 0, 0, "abc"},
    {"abc", "", 0, 0, "abc"},
    {"abc", ",", 1, 1, "bc"},
    {"abc", ",", 3, 3, ""},
    {"abc", ",", 10, 3, ""},
    {",,,", ",", 0, 3, ""},
    {"aZb,c", ",", 0, 0, "aZb"},
    {"aZb", "Z", 0, 0, "a"},
    {"aZb", "Z", 1, 2, "b"},
};

TEST_F(StringTest, TokenKnownAnswers)
{
    for (const auto &c : kToks) {
        const std::string ss = Z(c.str), ds = Z(c.delim);
        SCOPED_TRACE(testing::Message() << '"' << c.str << "\" by \"" << c.delim
                                        << "\" from " << c.start);
        const pj_str_t str = view(ss), delim = view(ds);
        // Form 0 takes counted delimiters and form 1 a C string, which is skipped when the
        // delimiters hold a zero byte.
        for (int form = 0; form < 2; ++form) {
            if (form == 1 && has_zero(ds))
                break;
            // A length of -1 is no valid result, so a token left unset cannot pass for an empty
            // one.
            pj_str_t tok = {nullptr, -1};
            pj_ssize_t at = form == 0 ? pj_strtok(&str, &delim, &tok, c.start)
                                      : pj_strtok2(&str, c.delim, &tok, c.start);
            EXPECT_EQ(at, c.at) << "form " << form;
            EXPECT_EQ(text(tok), Z(c.tok)) << "form " << form;
            // The token must point into the searched string and not at a copy. For an empty token
            // the pointer is left open.
            if (tok.slen > 0) {
                EXPECT_EQ(tok.ptr, str.ptr + at) << "form " << form;
            }
        }
    }
}

struct FindCase
{
    const char *str, *sub;
    int at, iat;    /* index of the match, -1 for none */
};

// An empty text is found at 0, even in an empty string. '[' and '{' differ in the same single bit
// as upper and lower case letters do, so folding by that bit alone would wrongly match them.
const FindCase kFinds[] = {
    {"hello", "", 0, 0},
    {"", "", 0, 0},
    {"", "a", -1, -1},
    {"hello", "ll", 2, 2},
    {"hello", "LL", -1, 2},
    {"hellO", "o", -1, 4},
    {"hello", "hello!", -1, -1},
    {"abab", "bab", 1, 1},
    {"aZbc", "bc", 2, 2},
    {"aZx", "aZy", -1, -1},      /* the bytes after a zero byte count */
    {"xAZB", "aZb", -1, 1},
    {"aZb", "Zb", 1, 1},
    {"[", "{", -1, -1},          /* only letters fold */
};

TEST_F(StringTest, FindKnownAnswers)
{
    for (const auto &c : kFinds) {
        const std::string ss = Z(c.str), subs = Z(c.sub);
        SCOPED_TRACE(testing::Message() << '"' << c.sub << "\" in \"" << c.str << '"');
        const pj_str_t str = view(ss), sub = view(subs);
        const char *p = pj_strstr(&str, &sub);
        const char *ip = pj_stristr(&str, &sub);
        // The functions return a pointer into the searched string, or null for no match; this
        // turns it into the table's index or -1.
        EXPECT_EQ(p ? (int)(p - str.ptr) : -1, c.at);
        EXPECT_EQ(ip ? (int)(ip - str.ptr) : -1, c.iat);
    }
}

} // namespace
