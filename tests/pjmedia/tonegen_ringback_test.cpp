/*
 * Checks the table of ringback tones by dialling code and the lookup that picks a row from the
 * start of a text. First the whole table is read by index and held to its rules on codes,
 * frequencies and durations. Sample rows are then looked up by their own code and compared field
 * by field. Last, texts of many shapes go through the lookup, where one that starts with no code,
 * or is missing altogether, gets the row "1" rather than an error.
 */
#include "ko_test.h"

#include <pjmedia/tonegen_ringback.h>
#include <pj/errno.h>
#include <pj/string.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Walks the index upwards until the table refuses it, so the number of rows is found and not
// assumed.
std::vector<const pjmedia_tonegen_ringback *> all_rows()
{
    std::vector<const pjmedia_tonegen_ringback *> rows;
    for (unsigned i = 0;; ++i) {
        const pjmedia_tonegen_ringback *r = nullptr;
        if (pjmedia_tonegen_ringback_get(i, &r) != PJ_SUCCESS)
            break;
        rows.push_back(r);
    }
    return rows;
}

TEST(TonegenRingbackTable, HoldsOneWellFormedRowPerCodeNoneAPrefixOfAnother)
{
    const auto rows = all_rows();
    ASSERT_EQ(rows.size(), 151u);
    EXPECT_STREQ(rows[0]->code, "1");
    std::set<std::string> codes;
    for (const pjmedia_tonegen_ringback *r : rows) {
        const std::string code = r->code;
        SCOPED_TRACE(code);
        EXPECT_FALSE(code.empty());
        EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
        // insert() gives false in second for a code that is already in the set.
        EXPECT_TRUE(codes.insert(code).second) << "twice";
        EXPECT_GT(r->freq1, 0);
        // A multiplied row needs a second frequency to multiply by.
        EXPECT_FALSE(r->multiply && !r->freq2);
        /* Durations come in on/off pairs. */
        EXPECT_LE(r->duration_cnt, PJMEDIA_TONEGEN_RINGBACK_MAX_DURATIONS);
        EXPECT_EQ(r->duration_cnt % 2, 0u);
        for (unsigned d = r->duration_cnt; d < PJMEDIA_TONEGEN_RINGBACK_MAX_DURATIONS; ++d)
            EXPECT_EQ(r->duration[d], 0);
    }
    // With no code starting another, at most one row can match a text, and the order of the rows
    // cannot change a lookup. compare() looks at the first a.size() bytes of b, so a code "44"
    // beside a code "4420" would fail here, while a b shorter than a simply differs.
    for (const std::string &a : codes)
        for (const std::string &b : codes)
            EXPECT_FALSE(a != b && b.compare(0, a.size(), a) == 0) << a << " starts " << b;

    const pjmedia_tonegen_ringback *r = nullptr;
    // Rows run from 0 to 150, so 151 is the first index outside.
    EXPECT_EQ(pjmedia_tonegen_ringback_get(151, &r), PJ_EINVAL);
    EXPECT_EQ(pjmedia_tonegen_ringback_get(0, nullptr), PJ_EINVAL);
}

struct RowCase
{
    const char *code;
    unsigned freq1, freq2;
    bool multiply;
    // On and off times in turn; empty for a row without a cadence.
    std::vector<unsigned> durations;
};

// GoogleTest finds PrintTo by the argument's type, so a failed case shows its code instead of raw
// bytes.
void PrintTo(const RowCase &c, std::ostream *os) { *os << c.code; }

/* One row of each shape: mixed, multiplied, one and several cadences, a
 * zero on time, no durations at all, a mixed pair with a low second tone. */
const RowCase kRows[] = {
    {"1", 440, 480, false, {2000, 4000}},
    {"20", 425, 50, true, {2000, 1000}},
    {"44", 400, 450, false, {400, 200, 400, 2000}},
    {"49", 425, 0, false, {250, 4000, 1000, 4000, 1000, 4000}},
    {"254", 425, 0, false, {1000, 4000, 1000, 2000, 1000, 5000, 400, 200}},
    {"256", 425, 0, false, {1000, 4000, 0, 0}},
    {"264", 400, 33, true, {400, 200, 400, 2000}},
    {"597", 425, 0, false, {15000, 500}},
    {"685", 425, 25, true, {375, 250, 375, 2000}},
    {"964", 400, 0, false, {}},
    {"975", 400, 25, false, {400, 200, 400, 2600}},
};

class TonegenRingbackRow : public ::testing::TestWithParam<RowCase>
{
};

TEST_P(TonegenRingbackRow, HoldsItsToneAndCadence)
{
    const RowCase &c = GetParam();
    // The cast is there because pj_str() takes a non-const char pointer.
    pj_str_t text = pj_str((char *)c.code);
    const pjmedia_tonegen_ringback *r = nullptr;
    ASSERT_EQ(pjmedia_tonegen_lookup_ringback(&text, &r), PJ_SUCCESS);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->code, c.code);
    EXPECT_EQ(r->freq1, c.freq1);
    EXPECT_EQ(r->freq2, c.freq2);
    EXPECT_EQ(r->multiply != PJ_FALSE, c.multiply);
    // Taking just duration_cnt entries checks the count and the values together: "44" must give
    // four, "964" none.
    EXPECT_EQ(std::vector<unsigned>(r->duration, r->duration + r->duration_cnt), c.durations);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TonegenRingbackRow, ::testing::ValuesIn(kRows),
                         [](const auto &i) { return std::string(i.param.code); });

struct LookupCase
{
    const char *name;
    std::string text;           /* exactly these bytes, no terminator */
    // Code of the expected row; "1" stands both for a real match and for no match.
    const char *code;
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

// A plus sign is not skipped, so "+44 20 7183" matches no code. In the last text the bytes after
// the 2 are above 127, and so negative where char is signed.
const LookupCase kLookups[] = {
    {"uk_number", "442071838750", "44"},
    {"uk_digits_4420", "4420", "44"},
    {"unknown_999", "9991234", "1"},
    {"code_alone", "44", "44"},
    {"shorter_than_any_code", "4", "1"},
    {"nanp", "12025550100", "1"},
    {"three_digit_code", "9647701234567", "964"},
    {"jid_user_part", "8613800138000@s.example", "86"},
    {"empty", "", "1"},
    {"not_digits", "+44 20 7183", "1"},
    {"code_then_anything", "2\xff\x80", "1"},
};

class TonegenRingbackLookup : public ::testing::TestWithParam<LookupCase>
{
};

TEST_P(TonegenRingbackLookup, FindsTheRowWhoseCodeStartsTheText)
{
    const LookupCase &c = GetParam();
    /* An exact-size copy: a read past the text is an over-read. */
    std::vector<char> bytes(c.text.begin(), c.text.end());
    pj_str_t text;
    // Empty text is passed as a null pointer with length 0, so the lookup has no byte it may read.
    text.ptr = bytes.empty() ? nullptr : bytes.data();
    text.slen = (pj_ssize_t)bytes.size();
    const pjmedia_tonegen_ringback *r = nullptr;
    ASSERT_EQ(pjmedia_tonegen_lookup_ringback(&text, &r), PJ_SUCCESS);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->code, c.code);
}

INSTANTIATE_TEST_SUITE_P(Texts, TonegenRingbackLookup, ::testing::ValuesIn(kLookups),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(TonegenRingbackLookup, ReadsOnlyTheTextsLength)
{
    /* "4420" cut to one byte is "4": no code is that short. */
    char digits[] = {'4', '4', '2', '0'};
    const pjmedia_tonegen_ringback *r = nullptr;
    for (pj_ssize_t len : {(pj_ssize_t)1, (pj_ssize_t)0, (pj_ssize_t)-1}) {
        SCOPED_TRACE(len);
        // The buffer holds "4420" throughout and just the length changes; a lookup that ignored
        // the length would find "44".
        pj_str_t text{digits, len};
        ASSERT_EQ(pjmedia_tonegen_lookup_ringback(&text, &r), PJ_SUCCESS);
        EXPECT_STREQ(r->code, "1");
    }
    pj_str_t two{digits, 2};
    ASSERT_EQ(pjmedia_tonegen_lookup_ringback(&two, &r), PJ_SUCCESS);
    EXPECT_STREQ(r->code, "44");

    ASSERT_EQ(pjmedia_tonegen_lookup_ringback(nullptr, &r), PJ_SUCCESS);
    EXPECT_STREQ(r->code, "1");
    // A length of 5 over a null pointer has to count as no text.
    pj_str_t no_bytes{nullptr, 5};
    ASSERT_EQ(pjmedia_tonegen_lookup_ringback(&no_bytes, &r), PJ_SUCCESS);
    EXPECT_STREQ(r->code, "1");
    EXPECT_EQ(pjmedia_tonegen_lookup_ringback(&two, nullptr), PJ_EINVAL);
}

} // namespace
