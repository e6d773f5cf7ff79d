/*
 * Tests the converters that turn the texts of a parsed JSON document into typed struct members,
 * along with the number and codec-name parsers they can be compared with. The usual path is the
 * same: the fixture wraps a text in a small document and hands out its node, a converter runs on a
 * member preset to a known value, and the test checks the returned flag, the member and the
 * captured log. A failed conversion has to leave the member as it was. Where log lines are counted
 * per case, the log is cleared at the start of that case.
 */
#include "ko_test.h"

#include <pjmedia/ko_codec_names.h>
#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_convert.h>

#include <pj/errno.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;

/* Nodes made from texts: each text becomes the value of the one key of a
 * small parsed document, which lives until the test ends. */
class VoipParamConvertTest : public EngineTest
{
protected:
    // The documents were created from cp_.factory, so they are destroyed before the base class
    // teardown runs. Nodes point into them and are of no use afterwards.
    void TearDown() override
    {
        for (auto &d : docs_)
            voip_param_deserializer_destroy(d.get());
        docs_.clear();
        EngineTest::TearDown();
    }

    // The documents are held through unique_ptr so that their addresses stay put when the vector
    // grows; a test can ask for a second node and still use the first. The checks are EXPECT and
    // not ASSERT because a fatal assertion needs a function that returns void.
    voip_param_deserializer *doc(const std::string &json)
    {
        docs_.push_back(std::make_unique<voip_param_deserializer>());
        voip_param_deserializer *d = docs_.back().get();
        EXPECT_EQ(voip_param_deserializer_create(&cp_.factory, json.c_str(),
                                                 VOIP_PARAM_DOC_RESERVE, d),
                  PJ_SUCCESS);
        EXPECT_TRUE(voip_param_deserializer_parse(d)) << json;
        return d;
    }

    // Only quotes and backslashes are escaped, which is enough for the texts used here; a text
    // with control characters would need more.
    const voip_param_node *node(const std::string &text)
    {
        std::string escaped;
        for (char c : text) {
            if (c == '"' || c == '\\')
                escaped += '\\';
            escaped += c;
        }
        const voip_param_node *n =
            voip_param_deserializer_section(doc("{\"v\": \"" + escaped + "\"}"), "v");
        // Makes sure the text came through the JSON parser unchanged, so that a later mismatch can
        // be blamed on the converter.
        EXPECT_EQ(std::string(voip_param_node_value(n)), text);
        return n;
    }

    std::vector<std::unique_ptr<voip_param_deserializer>> docs_;
};

/* A member between guard bytes: a converter must write its width only. */
template <typename T>
struct Guarded
{
    static constexpr unsigned char kGuard = 0xA5;
    // Eight guard bytes stand on each side and the member starts at offset 8, which keeps it
    // aligned for types of up to eight bytes. A uint8 member gives 17 bytes, with guards at 0 to 7
    // and 9 to 16.
    alignas(8) std::array<unsigned char, 8 + sizeof(T) + 8> raw;
    explicit Guarded(T initial)
    {
        // The guard fill covers the whole array, so the initial value has to be copied in after
        // it.
        raw.fill(kGuard);
        std::memcpy(member(), &initial, sizeof(T));
    }
    T *member() { return reinterpret_cast<T *>(raw.data() + 8); }
    // Copies the bytes out, so the result does not depend on reading the raw array through another
    // type.
    T value() const
    {
        T v;
        std::memcpy(&v, raw.data() + 8, sizeof(T));
        return v;
    }
    bool intact() const
    {
        for (size_t i = 0; i < raw.size(); ++i)
            if ((i < 8 || i >= 8 + sizeof(T)) && raw[i] != kGuard)
                return false;
        return true;
    }
};

/* --- integers ------------------------------------------------------------- */

struct IntCase
{
    const char *text;
    // When this is false, want is not used and the member must keep its sentinel.
    bool ok;
    pj_int32_t want;
};

// The form of the text picks the base: a final b or B means binary, a leading 0x hexadecimal, a
// leading 0 octal, and anything else decimal. The suffix is looked at first, which is why "0x1b"
// fails although it is good hexadecimal. The value is parsed in 64 bits and then cut: 4294967297
// is 2^32 + 1 and leaves 1, while the saturated 2^63 - 1 has 32 low one bits and leaves -1.
const IntCase kInts[] = {
    {"3", true, 3},
    {"0x10", true, 16},
    {"0X1f", true, 31},
    {"010", true, 8},
    {"1010b", true, 10},
    {"101b", true, 5},
    {"101B", true, 5},
    {"-101b", true, -5},
    {"12b", false, 0},      /* binary text that is not all binary digits */
    {"0x1b", false, 0},     /* a hexadecimal text ending in b is read as binary */
    {"b", false, 0},
    {"12abc", true, 12},    /* trailing characters are ignored */
    {"  -7", true, -7},
    {"+5", true, 5},
    {"0x", true, 0},        /* the 0 is read, the x is trailing */
    {"4294967297", true, 1},            /* cut to 32 bits */
    {"99999999999999999999", true, -1}, /* saturated to 64 bits, then cut */
    {"abc", false, 0},
    {"-", false, 0},
    {" ", false, 0},
};

TEST_F(VoipParamConvertTest, IntegerTexts)
{
    // No row wants this value, so finding it afterwards means the converter did not write.
    constexpr pj_int32_t kSentinel = 0x5A5A5A5A;
    for (const IntCase &c : kInts) {
        SCOPED_TRACE(c.text);
        log_.clear();
        Guarded<pj_int32_t> g(kSentinel);
        // pj_bool_t is an integer type, so it is turned into a bool before it is compared with
        // one.
        EXPECT_EQ(voip_param_to_int32(g.member(), node(c.text), "p->fec_mode") != 0, c.ok);
        EXPECT_EQ(g.value(), c.ok ? c.want : kSentinel);
        EXPECT_TRUE(g.intact());
        // A failure logs one line that names the path, and a success logs none.
        EXPECT_EQ(log_.count("Parameter p->fec_mode conversion fails"), c.ok ? 0u : 1u);

        /* The quiet form converts alike and never logs. */
        log_.clear();
        pj_int32_t q = kSentinel;
        EXPECT_EQ(voip_param_to_int32_quiet(&q, node(c.text), "p->mode") != 0, c.ok);
        EXPECT_EQ(q, c.ok ? c.want : kSentinel);
        EXPECT_EQ(log_.lines().size(), 0u);
    }
}

// A caller sees a failed conversion in three ways: the false result, the unchanged member and a
// level 1 line with the sender and the full path.
TEST_F(VoipParamConvertTest, FailureLineComesFromTheUtilsSender)
{
    pj_uint16_t v = 9;
    EXPECT_FALSE(voip_param_to_uint16(&v, node("twelve"), "p->jb.max_delay"));
    EXPECT_EQ(v, 9);
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(log_.lines()[0].level, 1);
    EXPECT_NE(log_.lines()[0].text.find("ko_voip_param_utils"), std::string::npos);
    EXPECT_NE(log_.lines()[0].text.find("Parameter p->jb.max_delay conversion fails"),
              std::string::npos);
}

/* Each width, with a text whose value needs cutting. */
struct WidthCase
{
    const char *name;
    const char *text;
    // Hides the member's type, so that converters for different widths fit in one table. The
    // 64-bit result can hold both a negative int8 and the largest uint32.
    std::function<bool(const voip_param_node *, std::int64_t *, bool *)> run;
    std::int64_t want;
};

// Wraps a typed converter in the common signature. The member sits between guards, and its value
// is widened only after the conversion, so the sign follows the member's type: the byte 0xC8 comes
// back as -56 from an int8 and would be 200 from a uint8.
template <typename T>
std::function<bool(const voip_param_node *, std::int64_t *, bool *)>
width(pj_bool_t (*conv)(T *, const voip_param_node *, const char *))
{
    return [conv](const voip_param_node *n, std::int64_t *out, bool *intact) {
        Guarded<T> g(0);
        bool ok = conv(g.member(), n, "p->x");
        *out = (std::int64_t)g.value();
        *intact = g.intact();
        return ok;
    };
}

TEST_F(VoipParamConvertTest, ValuesAreCutToTheMemberWidth)
{
    // Out-of-range values wrap and the conversion still succeeds: 300 - 256 = 44, 200 - 256 = -56,
    // -129 + 256 = 127, 70000 - 65536 = 4464 and 40000 - 65536 = -25536. The last row has 32
    // binary ones, which fill a uint32 exactly.
    const WidthCase rows[] = {
        {"uint8_300", "300", width(&voip_param_to_uint8), 44},
        {"uint8_minus1", "-1", width(&voip_param_to_uint8), 255},
        {"int8_200", "200", width(&voip_param_to_int8), -56},
        {"int8_minus129", "-129", width(&voip_param_to_int8), 127},
        {"uint16_70000", "70000", width(&voip_param_to_uint16), 4464},
        {"int16_40000", "40000", width(&voip_param_to_int16), -25536},
        {"uint32_minus1", "-1", width(&voip_param_to_uint32), 4294967295LL},
        {"int32_2pow31", "2147483648", width(&voip_param_to_int32), INT32_MIN},
        {"uint32_binary", "11111111111111111111111111111111b", width(&voip_param_to_uint32),
         4294967295LL},
    };
    for (const WidthCase &r : rows) {
        SCOPED_TRACE(r.name);
        std::int64_t got = 0;
        bool intact = false;
        EXPECT_TRUE(r.run(node(r.text), &got, &intact));
        EXPECT_EQ(got, r.want);
        EXPECT_TRUE(intact);
    }
}

TEST_F(VoipParamConvertTest, SixtyFourBitParsers)
{
    pj_uint64_t u = 0;
    EXPECT_TRUE(ko_utils_str_to_uint64(&u, "-1"));
    // The text is read as the signed number -1, whose 64 bits are all ones.
    EXPECT_EQ(u, UINT64_MAX);
    /* Binary texts of unsigned members use the unsigned parser: all 64 bits. */
    EXPECT_TRUE(ko_utils_str_to_uint64(&u, (std::string(64, '1') + "b").c_str()));
    EXPECT_EQ(u, UINT64_MAX);
    /* Others go through the signed one, which saturates. */
    EXPECT_TRUE(ko_utils_str_to_uint64(&u, "18446744073709551615"));
    // The text is 2^64 - 1, but the signed parser stops at 2^63 - 1.
    EXPECT_EQ(u, (pj_uint64_t)INT64_MAX);

    pj_int64_t s = 0;
    const char *end = nullptr;
    EXPECT_TRUE(ko_utils_parse_signed("-99999999999999999999x", 10, &s, &end));
    EXPECT_EQ(s, INT64_MIN);
    // Saturation does not stop the scan: the remaining digits are consumed, and end points at the
    // first character that is not part of the number.
    EXPECT_STREQ(end, "x");
    // The lowest int64 is in range as it stands; the null end pointer shows that this output is
    // optional.
    EXPECT_TRUE(ko_utils_parse_signed("-9223372036854775808", 10, &s, nullptr));
    EXPECT_EQ(s, INT64_MIN);
    // Base 0 lets the 0x prefix choose hexadecimal; the digits need more than 64 bits, so the
    // result is the maximum.
    EXPECT_TRUE(ko_utils_parse_unsigned("0xffffffffffffffff1", 0, &u, nullptr));
    EXPECT_EQ(u, UINT64_MAX);
    // Reading just the 0 and stopping at the b is acceptable, so the check only refuses a parse
    // that takes the whole text.
    EXPECT_FALSE(ko_utils_parse_signed("0b101", 2, &s, &end) && *end == '\0')
        << "no 0b prefix, whatever the C library offers";
    EXPECT_FALSE(ko_utils_parse_signed("12", 1, &s, nullptr)) << "no base 1";

    pj_int8_t i8 = 3;
    // The parsers that take a plain string report failure for empty and null input and leave the
    // output alone.
    EXPECT_FALSE(ko_utils_str_to_int8(&i8, ""));
    EXPECT_FALSE(ko_utils_str_to_int8(&i8, nullptr));
    EXPECT_EQ(i8, 3);
}

/* --- booleans ------------------------------------------------------------- */

struct BoolCase
{
    const char *text;
    bool stored;
    int want;
    // Non-zero only for numbers other than 0 and 1, which are stored as 1 but reported.
    int warned_value;   /* the value in the warning; 0 when none */
};

// A text is taken as an integer if it starts with one, under the same rules as above, so "1abc" is
// 1 and "0x0" is 0. Otherwise it has to be true or false, in full, in one of three spellings.
// 4294967296 is 2^32, becomes 0 when cut to 32 bits, and so draws no warning.
const BoolCase kBools[] = {
    {"1", true, 1, 0},     {"0", true, 0, 0},       {"2", true, 1, 2},
    {"-1", true, 1, -1},   {"0x0", true, 0, 0},     {"1abc", true, 1, 0},
    {"true", true, 1, 0},  {"True", true, 1, 0},    {"TRUE", true, 1, 0},
    {"false", true, 0, 0}, {"False", true, 0, 0},   {"FALSE", true, 0, 0},
    {"yes", false, 0, 0},  {"tRUE", false, 0, 0},   {"true ", false, 0, 0},
    {"4294967296", true, 0, 0},  /* an int32 text: cut to 0 first */
};

TEST_F(VoipParamConvertTest, Booleans)
{
    for (const BoolCase &c : kBools) {
        SCOPED_TRACE(c.text);
        const std::string warning = "Parameter p->flag is converted as boolean but the value " +
                                    std::to_string(c.warned_value) + " is not 0 or 1";
        log_.clear();
        // 7 is neither 0 nor 1, so a member that was left alone can be told from one that was
        // stored.
        Guarded<pj_uint8_t> b8(7);
        EXPECT_EQ(voip_param_to_bool8(b8.member(), node(c.text), "p->flag") != 0, c.stored);
        EXPECT_EQ(b8.value(), c.stored ? c.want : 7);
        EXPECT_TRUE(b8.intact());

        Guarded<pj_int32_t> b32(7);
        EXPECT_EQ(voip_param_to_bool32(b32.member(), node(c.text), "p->flag") != 0, c.stored);
        EXPECT_EQ(b32.value(), c.stored ? c.want : 7);
        EXPECT_TRUE(b32.intact());

        // Both converters write to the same log, so a warned value appears twice, once for the
        // 8-bit and once for the 32-bit member.
        EXPECT_EQ(log_.count(warning), c.warned_value ? 2u : 0u);
        // Unlike the integer converters, these stay silent on a text they cannot read, such as
        // "yes".
        EXPECT_EQ(log_.lines().size(), c.warned_value ? 2u : 0u) << "nothing else is logged";
    }
}

/* --- floats --------------------------------------------------------------- */

TEST_F(VoipParamConvertTest, Floats)
{
    // The wanted values have exact float forms, so they can be compared with ==. Trailing
    // characters are ignored here too, as in ".5x".
    struct Row { const char *text; bool ok; float want; };
    const Row rows[] = {
        {"0.5", true, 0.5f}, {"1e3", true, 1000.0f}, {"-2.25", true, -2.25f},
        {".5x", true, 0.5f}, {"7", true, 7.0f},      {"abc", false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        log_.clear();
        float f = 42.0f;
        EXPECT_EQ(voip_param_to_float(&f, node(r.text), "p->alpha") != 0, r.ok);
        EXPECT_EQ(f, r.ok ? r.want : 42.0f);
        EXPECT_EQ(log_.count("Parameter p->alpha conversion fails"), r.ok ? 0u : 1u);
    }
    /* Beyond the float range: infinity, not undefined behaviour. */
    float f = 0;
    // 1e300 is a valid double but lies far beyond the largest float, about 3.4e38. The sign has to
    // survive, so both directions are tried.
    EXPECT_TRUE(voip_param_to_float(&f, node("1e300"), "p->alpha"));
    EXPECT_TRUE(std::isinf(f) && f > 0);
    EXPECT_TRUE(voip_param_to_float(&f, node("-1e300"), "p->alpha"));
    EXPECT_TRUE(std::isinf(f) && f < 0);
}

/* --- empty texts ---------------------------------------------------------- */

TEST_F(VoipParamConvertTest, EmptyTextNeverStoresNorLogs)
{
    /* The JSON number 3 is a node without text, like an absent key. */
    voip_param_deserializer *d = doc(R"({"rc": {"fpp": 3, "s": "", "o": {}}})");
    const voip_param_node *rc = voip_param_deserializer_section(d, "rc");
    // Six ways to have no text: a number, an empty string, an object, an absent key, the shared
    // empty node and a null pointer. Converters must treat them alike.
    const voip_param_node *nodes[] = {voip_param_node_child(rc, "fpp"),
                                      voip_param_node_child(rc, "s"),
                                      voip_param_node_child(rc, "o"),
                                      voip_param_node_child(rc, "absent"),
                                      voip_param_empty_node(), nullptr};
    for (const voip_param_node *n : nodes) {
        pj_uint8_t u8 = 9;
        pj_int8_t i8 = 9;
        pj_int16_t i16 = 9;
        pj_uint16_t u16 = 9;
        pj_int32_t i32 = 9;
        pj_uint32_t u32 = 9;
        float f = 9;
        // Large enough for the 1024-byte converter; the 32-byte one is tried on the same buffer.
        char s[1024] = "keep";
        pj_int32_t list[2] = {9, 9}, count = 9;
        EXPECT_FALSE(voip_param_to_bool8(&u8, n, "p->a"));
        EXPECT_FALSE(voip_param_to_bool32(&i32, n, "p->a"));
        EXPECT_FALSE(voip_param_to_int8(&i8, n, "p->a"));
        EXPECT_FALSE(voip_param_to_uint8(&u8, n, "p->a"));
        EXPECT_FALSE(voip_param_to_int16(&i16, n, "p->a"));
        EXPECT_FALSE(voip_param_to_uint16(&u16, n, "p->a"));
        EXPECT_FALSE(voip_param_to_int32(&i32, n, "p->a"));
        EXPECT_FALSE(voip_param_to_uint32(&u32, n, "p->a"));
        EXPECT_FALSE(voip_param_to_float(&f, n, "p->a"));
        EXPECT_FALSE(voip_param_to_str32(s, n, "p->a"));
        EXPECT_FALSE(voip_param_to_str1024(s, n, "p->a"));
        // Neither the elements nor the count may change: an empty text is no list, not a list of
        // length zero.
        EXPECT_FALSE(voip_param_to_list(list, &count, n, &voip_param_elem_to_int32, "p->a"));
        EXPECT_FALSE(voip_param_to_codec_mask(&i32, n, "p->a"));
        EXPECT_FALSE(voip_param_to_codec_impl(&i32, n, "p->a"));
        EXPECT_FALSE(voip_param_to_codec_type(&i32, n, "p->a"));
        EXPECT_TRUE(u8 == 9 && i8 == 9 && i16 == 9 && u16 == 9 && i32 == 9 && u32 == 9 &&
                    f == 9 && list[0] == 9 && list[1] == 9 && count == 9);
        EXPECT_STREQ(s, "keep");
    }
    // The log is checked once for all the nodes and converters together, and was not cleared
    // before, so parsing the document must be silent as well.
    EXPECT_EQ(log_.lines().size(), 0u);

    /* The same key as the string 3 stores. */
    pj_int32_t fpp = 0;
    EXPECT_TRUE(voip_param_to_int32(
        &fpp, voip_param_node_child(voip_param_deserializer_section(doc(R"({"rc": {"fpp": "3"}})"), "rc"), "fpp"),
        "p->fpp"));
    EXPECT_EQ(fpp, 3);
}

/* --- texts ---------------------------------------------------------------- */

TEST_F(VoipParamConvertTest, ShortTextBuffersKeepTheStartOfALongerText)
{
    // The size includes the terminator, so a 32-byte member holds 31 characters and a text of 32
    // is already cut.
    struct Row { const char *name; size_t size; size_t len; bool cut; };
    const Row rows[] = {
        {"str32_fits", 32, 31, false}, {"str32_one_over", 32, 32, true},
        {"str32_40", 32, 40, true},    {"str128_fits", 128, 127, false},
        {"str128_200", 128, 200, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        std::string text;
        // The letters run in sequence, so the comparison below shows that the start of the text
        // was kept, not merely the right number of characters.
        for (size_t i = 0; i < r.len; ++i)
            text += (char)('a' + i % 26);
        // The 16 bytes past the member show whether a long text ran over its end.
        std::vector<char> buf(r.size + 16, '#');
        auto conv = r.size == 32 ? &voip_param_to_str32 : &voip_param_to_str128;
        // A cut text still counts as converted; only the log line tells that something was lost.
        EXPECT_TRUE(conv(buf.data(), node(text), "p->abtest_bucket"));
        EXPECT_EQ(std::string(buf.data()), text.substr(0, r.size - 1));
        for (size_t i = r.size; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], '#') << "wrote past the member at " << i;
        EXPECT_EQ(log_.count("pj_strcpy_s error 70019, at "), r.cut ? 1u : 0u);
        if (r.cut) {
            ASSERT_EQ(log_.lines().size(), 1u);
            EXPECT_EQ(log_.lines()[0].level, 1);
            EXPECT_NE(log_.lines()[0].text.find("pj_str_util"), std::string::npos);
        }
    }

    /* A shorter text clears what a longer one left. */
    char buf[32];
    // Bytes 2 to 31 must all become zero, which asks for more than a terminator after "ab".
    std::memset(buf, 'z', sizeof(buf));
    EXPECT_TRUE(voip_param_to_str32(buf, node("ab"), "p->abtest_bucket"));
    for (size_t i = 2; i < sizeof(buf); ++i)
        ASSERT_EQ(buf[i], '\0') << i;
}

// In contrast to the short buffers, a text that is too long is refused as a whole and no part of
// it is stored.
TEST_F(VoipParamConvertTest, TheLargeTextBufferRefusesWhatDoesNotFit)
{
    std::vector<char> buf(1024 + 16, '#');
    const std::string fits(1023, 'n');
    EXPECT_TRUE(voip_param_to_str1024(buf.data(), node(fits), "p->tone_desc"));
    EXPECT_EQ(std::string(buf.data()), fits);
    EXPECT_EQ(log_.lines().size(), 0u);

    // 1024 characters miss by one, as the terminator needs a byte too; 5000 is well past the
    // limit.
    for (size_t len : {1024u, 5000u}) {
        SCOPED_TRACE(len);
        log_.clear();
        EXPECT_FALSE(voip_param_to_str1024(buf.data(), node(std::string(len, 'o')),
                                           "p->tone_desc"));
        // The buffer still holds the text from the successful conversion above, whole and not cut.
        EXPECT_EQ(std::string(buf.data()), fits) << "member unchanged";
        EXPECT_EQ(log_.count("Buffer size (1024) too small for p->tone_desc"), 1u);
        EXPECT_NE(log_.lines().at(0).text.find("ko_utils"), std::string::npos);
    }
    for (size_t i = 1024; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], '#');
}

/* --- lists ---------------------------------------------------------------- */

struct ListCase
{
    const char *text;
    bool ok;
    std::array<pj_int32_t, 2> want;
    pj_int32_t count;
    const char *message;    /* expected log line, or nullptr */
};

// Each row starts from the elements {10, 20} and a count of -5. A "*" or an empty element before a
// comma keeps the old element but is counted, so ",7" gives a count of 2, while "5," gives 1. A
// list is stored as a whole or not at all: "1,x" leaves the 10 in place although its first element
// is good. In "1,2,x" the missing room is reported before the third text is looked at.
const ListCase kLists[] = {
    {"*,7", true, {10, 7}, 2, nullptr},
    {"3,4", true, {3, 4}, 2, nullptr},
    {",7", true, {10, 7}, 2, nullptr},
    {"5", true, {5, 20}, 1, nullptr},
    {"5,", true, {5, 20}, 1, nullptr},       /* a trailing comma ends the list */
    {"*", true, {10, 20}, 1, nullptr},
    {"1,2,", true, {1, 2}, 2, nullptr},
    {"0x10,1b", true, {16, 1}, 2, nullptr},
    {"1,2,3", false, {10, 20}, -5, "Parameter p->l conversion fails due to insufficient array size 2"},
    {"1,2,x", false, {10, 20}, -5, "Parameter p->l conversion fails due to insufficient array size 2"},
    {"x,1", false, {10, 20}, -5, "Parameter p->l conversion fails"},
    {"1,x", false, {10, 20}, -5, "Parameter p->l conversion fails"},
};

TEST_F(VoipParamConvertTest, Lists)
{
    for (const ListCase &c : kLists) {
        SCOPED_TRACE(c.text);
        log_.clear();
        // The whole array is guarded as one member, so a third element written past its end would
        // damage a guard.
        Guarded<std::array<pj_int32_t, 2>> g({10, 20});
        pj_int32_t count = -5;
        EXPECT_EQ(voip_param_to_list(g.member(), &count, node(c.text),
                                     &voip_param_elem_to_int32, "p->l") != 0,
                  c.ok);
        EXPECT_EQ(g.value(), c.want);
        EXPECT_EQ(count, c.count);
        EXPECT_TRUE(g.intact());
        if (c.message) {
            ASSERT_EQ(log_.lines().size(), 1u);
            EXPECT_NE(log_.lines()[0].text.find(c.message), std::string::npos)
                << log_.lines()[0].text;
            EXPECT_NE(log_.lines()[0].text.find("ko_voip_param_utils"), std::string::npos);
        } else {
            EXPECT_EQ(log_.lines().size(), 0u);
        }
    }
}

// A null count is allowed for members of fixed length that keep no count, such as a pair of
// floats.
TEST_F(VoipParamConvertTest, FloatListsAndMembersWithoutCount)
{
    float pair[2] = {1.0f, 2.0f};
    EXPECT_TRUE(voip_param_to_list(pair, nullptr, node("0.25,*"), &voip_param_elem_to_float,
                                   "p->fl"));
    EXPECT_EQ(pair[0], 0.25f);
    EXPECT_EQ(pair[1], 2.0f);
}

/* --- codecs --------------------------------------------------------------- */

TEST_F(VoipParamConvertTest, CodecTexts)
{
    using conv_fn = pj_bool_t (*)(pj_int32_t *, const voip_param_node *, const char *);
    // The three converters share one signature, which lets a single table mix them.
    struct Row { const char *name; conv_fn conv; const char *text; bool ok; pj_int32_t want; };
    // The codecs are bits: H264 is 1, VP8 2, VP9 4 and HEVC 8, so "H264,VP8" gives 1 + 2 = 3 and
    // "vp8,HEVC:3,foo" gives 2 + 8 = 10. Names are matched without regard to case, and a type or
    // implementation may also be given as its number. A mask skips unknown names and succeeds with
    // 0 if none is known, whereas a single type or implementation fails.
    const Row rows[] = {
        {"mask_pair", &voip_param_to_codec_mask, "H264,VP8", true, 3},
        {"mask_values", &voip_param_to_codec_mask, "vp8,HEVC:3,foo", true, 10},
        {"mask_unknown_only", &voip_param_to_codec_mask, "foo", true, 0},
        {"impl_sw", &voip_param_to_codec_impl, "SW", true, 1},
        {"impl_hw_lower", &voip_param_to_codec_impl, "hw", true, 2},
        {"impl_pt_digit", &voip_param_to_codec_impl, "4", true, 4},
        {"impl_unknown", &voip_param_to_codec_impl, "GPU", false, 0},
        {"type_hevc_lower", &voip_param_to_codec_type, "hevc", true, 8},
        {"type_dotted", &voip_param_to_codec_type, "H.264", true, 1},
        {"type_avc", &voip_param_to_codec_type, "Avc", true, 1},
        {"type_vp9_digit", &voip_param_to_codec_type, "4", true, 4},
        {"type_h263", &voip_param_to_codec_type, "H.263", false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        // No row wants -1, so it shows that a failed conversion stored nothing.
        pj_int32_t v = -1;
        EXPECT_EQ(r.conv(&v, node(r.text), "p->codec") != 0, r.ok);
        EXPECT_EQ(v, r.ok ? r.want : -1);
        if (r.ok) {
            EXPECT_EQ(log_.lines().size(), 0u);
        } else {
            // Only type and implementation rows can get here, as the mask rows above all succeed.
            const char *msg = r.conv == &voip_param_to_codec_impl
                                  ? "Can't convert to codec impl from p->codec"
                                  : "Can't convert to codec type from p->codec";
            EXPECT_EQ(log_.count(msg), 1u);
            EXPECT_NE(log_.lines().at(0).text.find("ko_voip_param_filler"), std::string::npos);
        }
    }
}

TEST_F(VoipParamConvertTest, CodecCapabilityLists)
{
    pj_int32_t mask = -1;
    // Preset to 7 to show that each slot is rewritten, also for codecs that the text does not
    // name.
    pj_int32_t values[VIDEO_CODEC_CAPS_VALUE_COUNT] = {7, 7, 7, 7};
    const char *text = "vp8,HEVC:3,foo";
    // The length passed in has to include the terminator, hence the + 1.
    ASSERT_EQ(video_codec_caps_from_string(text, strlen(text) + 1, &mask, values,
                                           VIDEO_CODEC_CAPS_VALUE_COUNT),
              PJ_SUCCESS);
    EXPECT_EQ(mask, 10);
    // There is one slot per codec, in the order of the mask bits. VP8 is named without a number
    // and gets 0, just like the codecs left out, so only the mask tells them apart.
    EXPECT_EQ((std::array<pj_int32_t, 4>{values[0], values[1], values[2], values[3]}),
              (std::array<pj_int32_t, 4>{0, 0, 0, 3}));

    // The empty item between the two commas is skipped, and the mask is 1 + 2 + 4 = 7. The limit
    // of 64 is an upper bound and not the length of the text.
    ASSERT_EQ(video_codec_caps_from_string("H264:5,VP8,,VP9:-2", 64, &mask, values, 4),
              PJ_SUCCESS);
    EXPECT_EQ(mask, 7);
    EXPECT_EQ(values[0], 5);
    EXPECT_EQ(values[2], -2);

    /* The limit counts the terminator. */
    EXPECT_EQ(video_codec_caps_from_string("VP8", 3, &mask, nullptr, 0), PJ_EINVAL);
    // "VP8" needs 4 bytes with its terminator, so 3 is refused and 4 is enough. The values array
    // may be null when only the mask is wanted.
    EXPECT_EQ(video_codec_caps_from_string("VP8", 4, &mask, nullptr, 0), PJ_SUCCESS);
    EXPECT_EQ(video_codec_caps_from_string(nullptr, 4, &mask, nullptr, 0), PJ_EINVAL);
    EXPECT_EQ(video_codec_caps_from_string("VP8", 4, nullptr, nullptr, 0), PJ_EINVAL);
    // An array with fewer slots than there are codecs is refused, even though VP8 itself would
    // have fitted.
    EXPECT_EQ(video_codec_caps_from_string("VP8", 4, &mask, values, 3), PJ_EINVAL);

    // 0 stands for no match in both lookups, and a null name gives the same answer as an unknown
    // one.
    EXPECT_EQ(vid_codec_type_from_string(nullptr), 0);
    EXPECT_EQ(vid_codec_impl_from_string(nullptr), 0);
    EXPECT_EQ(vid_codec_type_from_string("H265 "), 0) << "whole names only";
}

} // namespace
