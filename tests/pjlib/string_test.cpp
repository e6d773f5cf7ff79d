#include "ko_test.h"

#include <pj/errno.h>
#include <pj/string.h>

#include <array>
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
    std::array<unsigned char, 24> raw;
    Guarded() { raw.fill(kGuard); }
    unsigned char *dst() { return raw.data() + 8; }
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
    if (c.dst_after.size() < c.dst_size && c.op != Op::kStrcpy)
        EXPECT_EQ(g.dst()[c.dst_after.size()], Guarded::kGuard) << "wrote past the copy";
    EXPECT_TRUE(g.guards_intact(c.dst_size));
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedCopy, ::testing::ValuesIn(kCopies),
                         [](const auto &i) { return std::string(i.param.name); });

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
    EXPECT_EQ(pj_sprintf_s(d, 8, "%s", "01234567890123456789"), 20) << "not a failure";
    EXPECT_STREQ(d, "0123456");
    EXPECT_TRUE(g.guards_intact(8));

    EXPECT_EQ(pj_sprintf_s(d, 8, "%d", 42), 2);
    EXPECT_STREQ(d, "42");
}

TEST_F(StringTest, SprintfIntoZeroSizeWritesNothing)
{
    Guarded g;
    EXPECT_LT(pj_sprintf_s((char *)g.dst(), 0, "%s", "abc"), 0);
    EXPECT_TRUE(g.guards_intact(0));
}

TEST_F(StringTest, CallSiteReportNamesFileAndLine)
{
    char d[4];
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
    EXPECT_EQ(PJ_STRCPY_S(d, sizeof(d), "ab"), PJ_SUCCESS);
    EXPECT_LT(PJ_SPRINTF_S(d, 0, "x"), 0);
    EXPECT_EQ(PJ_MEMMOVE_S(d, sizeof(d), "abcdef", 6), PJ_ETOOSMALL);
    EXPECT_EQ(log_.count("pj_sprintf_s error -1, at "), 1u);
    EXPECT_EQ(log_.count("pj_memmove_s error 70019, at "), 1u);
    EXPECT_EQ(log_.lines().size(), 2u);
}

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
    auto sgn = [](int v) { return (v > 0) - (v < 0); };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        pj_str_t a = S(c.a), b = S(c.b);
        EXPECT_EQ(sgn(pj_strcmp(&a, &b)), c.sign);
        EXPECT_EQ(sgn(pj_stricmp(&a, &b)), c.isign);
        EXPECT_EQ(sgn(pj_strcmp2(&a, c.b)), c.sign);
    }
    pj_str_t a = S("HelloX"), b = S("helloY");
    EXPECT_EQ(pj_strnicmp(&a, &b, 5), 0);
    EXPECT_NE(pj_strnicmp(&a, &b, 6), 0);
    EXPECT_EQ(pj_strnicmp2(&a, "hELLo", 5), 0);
}

TEST_F(StringTest, NullDescriptorAndCounting)
{
    pj_str_t s;
    EXPECT_EQ(pj_str(&s, nullptr), &s);
    EXPECT_EQ(s.slen, 0);
    /* The runtime's one-argument form. */
    pj_str_t t = pj_str((char *)"abc");
    EXPECT_EQ(t.slen, 3);
}

TEST_F(StringTest, NumberConversions)
{
    pj_str_t s = S("1aG"), rest;
    EXPECT_EQ(pj_strtoul2(&s, &rest, 16), 26u);
    EXPECT_EQ(std::string(rest.ptr, (size_t)rest.slen), "G");

    s = S("777");
    EXPECT_EQ(pj_strtoul2(&s, &rest, 8), 511u);
    s = S("129");
    EXPECT_EQ(pj_strtoul2(&s, &rest, 2), 1u);
    EXPECT_EQ(rest.slen, 2);
    s = S("12");
    EXPECT_EQ(pj_strtoul2(&s, &rest, 12), 0xFFFFFFFFu) << "unsupported base";
    EXPECT_EQ(rest.slen, 2);

    s = S("4294967297");
    EXPECT_EQ(pj_strtoul(&s), 1u) << "wraps at 32 bits";
    s = S("12ab");
    EXPECT_EQ(pj_strtoul(&s), 12u);
    s = S("-42");
    EXPECT_EQ(pj_strtol(&s), -42);
    s = S("+7");
    EXPECT_EQ(pj_strtol(&s), 7);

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
    EXPECT_EQ(pj_utoa_pad(12345, buf, 3, ' '), 5);
}

TEST_F(StringTest, DuplicatesIntoThePool)
{
    pj_pool_t *p = pool();
    pj_str_t d = {(char *)"keep", 4};
    pj_str_t empty = {(char *)"zz", 0};
    pj_strdup(p, &d, &empty);
    EXPECT_EQ(d.slen, 0);
    EXPECT_STREQ(d.ptr, "keep") << "pointer untouched for an empty source";

    pj_strdup2(p, &d, "");
    EXPECT_EQ(d.ptr, nullptr);
    pj_str_t z;
    pj_strdup2_with_null(p, &z, nullptr);
    EXPECT_EQ(z.slen, 0);
    EXPECT_EQ(z.ptr[0], '\0');
    pj_str_t src = S("hello");
    pj_strdup_with_null(p, &z, &src);
    EXPECT_STREQ(z.ptr, "hello");
    EXPECT_NE(z.ptr, src.ptr);

    char out[4];
    pj_str_t dst = {out, 0};
    pj_strncpy_with_null(&dst, &src, 4);
    EXPECT_STREQ(out, "hel");
    EXPECT_EQ(dst.slen, 3);
}

TEST_F(StringTest, RandomStringIsLowerHex)
{
    char buf[21];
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

} // namespace
