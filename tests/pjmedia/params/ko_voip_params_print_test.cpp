/*
 * Checks how voip parameters are turned into text and logged, from one value up to the whole dump.
 * Descriptors give a member's offset, width, type, section and name; the printers read raw bytes
 * through them and append to a bounded buffer by a cursor and a remaining room. The first fixture
 * feeds hand-made descriptors and blocks to those printers, and the derived one loads the default
 * record with its real tables and compares the captured log. Later helpers compute the expected
 * text a second time from the same bytes, so printer and check share the tables but no formatting
 * code. Each test relies on SetUp for log level 4, because the dump is written at that level.
 */
#include "ko_test.h"

#include <pjmedia/params/ko_voip_param_desc.h>
#include <pjmedia/call/ko_call_params_defaults.h>
#include "ko_voip_params_print.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifndef KO_TEST_DATA_DIR
#error "KO_TEST_DATA_DIR names the folder of the golden files"
#endif

namespace {

using ko_test::EngineTest;
using Bytes = std::vector<pj_uint8_t>;

// At 22 characters, this title together with " : " leaves 230 underscores in the 255-character
// separator line of the dump.
const char *const kTitle = "Configured voip params";

// The explicit T fixes the width as well as the value: bytes_of<pj_int8_t>(2) gives one byte,
// bytes_of<pj_int32_t>(2) four, in the machine's own byte order.
template <class T> Bytes bytes_of(T v)
{
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

// Packs the elements back to back without padding, as in a C array: {3, -4} as pj_int32_t gives 8
// bytes.
template <class T> Bytes bytes_of(std::initializer_list<T> vs)
{
    Bytes b;
    for (T v : vs) {
        Bytes one = bytes_of(v);
        b.insert(b.end(), one.begin(), one.end());
    }
    return b;
}

// Models a fixed char array. "ab" in width 32 is followed by 30 zero bytes, while a text as long
// as the width or longer is cut and has no terminator.
Bytes text_bytes(const std::string &s, size_t width)
{
    Bytes b(width, 0);
    std::memcpy(b.data(), s.data(), s.size() < width ? s.size() : width);
    return b;
}

// Keeps the section and name pointers without copying, so they must outlive the descriptor; the
// callers pass string literals. Sizes are narrowed to the field widths, 16 bits for size and 8
// bits for elem_size.
voip_param_desc_t make_desc(int offset, int size, int type, const char *section,
                            const char *name, int elem_size = 0, int elem_type = 0)
{
    voip_param_desc_t d;
    // Fields that are not set below, such as dyn, must read as zero rather than as stack garbage.
    std::memset(&d, 0, sizeof(d));
    d.offset = offset;
    d.size = (pj_uint16_t)size;
    d.type = (pj_uint8_t)type;
    d.elem_size = (pj_uint8_t)elem_size;
    d.elem_type = (pj_uint8_t)elem_type;
    d.section = section;
    d.name = name;
    return d;
}

/* Runs a printer over a zeroed buffer of `room` bytes and checks that the
 * cursor and the returned room agree with what was written. */
std::string print_into(size_t room,
                       const std::function<pj_size_t(char **, pj_size_t)> &printer)
{
    // The spare zero byte ends the string even if a printer fills all of the room, so building
    // `out` cannot read past the buffer.
    std::vector<char> buf(room + 1, 0);
    char *cursor = buf.data();
    const pj_size_t left = printer(&cursor, room);
    const std::string out(buf.data());
    EXPECT_EQ((size_t)(cursor - buf.data()), out.size());
    // The returned room does not deduct the terminator: "abc" printed into 4 bytes leaves 1, the
    // byte the terminator occupies and the next print overwrites.
    EXPECT_EQ(left, room - out.size());
    return out;
}

// Adds log settings to the engine fixture so that captured lines can be compared word for word.
class VoipParamsPrintTest : public EngineTest
{
protected:
    void SetUp() override
    {
        // The base set-up runs first so that the log settings below are the last ones made before
        // the test body.
        EngineTest::SetUp();
        pj_log_set_decor(0);    /* bare message text */
        pj_log_set_level(4);
    }

    // Matches one level exactly rather than "up to" it, so dump lines (4), buffer notices (3) and
    // copy errors (1) can be counted apart.
    std::vector<std::string> texts(int level = 4) const
    {
        std::vector<std::string> out;
        for (const auto &l : log_.lines())
            if (l.level == level)
                out.push_back(l.text);
        return out;
    }
};

/* --- one value by type ------------------------------------------------- */

struct ValueCase
{
    const char *name;
    Bytes value;            /* exactly the member's width */
    // As the cases show, 1 is an integer, 2 a float, 3 a text, 4 an array and 5 the count that
    // belongs to an array.
    int type;
    int size;
    // Used by arrays only. The capacity is size / elem_size, so 8 / 4 gives room for 2 elements.
    int elem_size;
    int elem_type;
    Bytes count;            /* empty: no count member */
    // The bare value without its name; the entry form is derived from it in the test.
    const char *expected;
};

// Integers are read as signed whatever the member's declared type: the byte 200 is 0xC8 and prints
// as 200 - 256 = -56. An array's count may run from 0 to its capacity, so with two elements 0
// gives "[0]()", 2 gives both, and 3 or -1 gives no text at all.
const ValueCase kValueCases[] = {
    {"int8_minus_one", bytes_of<pj_int8_t>(-1), 1, 1, 0, 0, {}, "-1"},
    {"uint8_200_sign_extends", bytes_of<pj_uint8_t>(200), 1, 1, 0, 0, {}, "-56"},
    {"uint16_max_is_minus_one", bytes_of<pj_uint16_t>(65535), 1, 2, 0, 0, {}, "-1"},
    {"int16", bytes_of<pj_int16_t>(1234), 1, 2, 0, 0, {}, "1234"},
    {"int32", bytes_of<pj_int32_t>(-70000), 1, 4, 0, 0, {}, "-70000"},
    {"uint32_top_bit", bytes_of<pj_uint32_t>(0x80000000u), 1, 4, 0, 0, {}, "-2147483648"},
    {"int64", bytes_of<pj_int64_t>(-5000000000LL), 1, 8, 0, 0, {}, "-5000000000"},
    {"int_of_width_3_prints_nothing", Bytes{1, 2, 3}, 1, 3, 0, 0, {}, ""},
    {"float_half", bytes_of<float>(0.5f), 2, 4, 0, 0, {}, "0.5"},
    {"float_large", bytes_of<float>(123456789.0f), 2, 4, 0, 0, {}, "1.23457e+08"},
    {"text32_ab", text_bytes("ab", 32), 3, 32, 0, 0, {}, "\"ab\""},
    {"text_empty", text_bytes("", 32), 3, 32, 0, 0, {}, "\"\""},
    {"text_terminated_in_last_byte", text_bytes(std::string(31, 'x'), 32), 3, 32, 0, 0, {},
     "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\""},
    {"text_unterminated_prints_nothing", Bytes(32, 'x'), 3, 32, 0, 0, {}, ""},
    {"int_array_without_count", bytes_of<pj_int32_t>({3, -4}), 4, 8, 4, 1, {}, "[2](3,-4)"},
    {"float_array_without_count", bytes_of<float>({0.5f, 1.5f}), 4, 8, 4, 2, {},
     "[2](0.5,1.5)"},
    {"array_count_one", bytes_of<pj_int32_t>({3, -4}), 4, 8, 4, 1, bytes_of<pj_int32_t>(1),
     "[1](3)"},
    {"array_count_zero", bytes_of<pj_int32_t>({3, -4}), 4, 8, 4, 1, bytes_of<pj_int32_t>(0),
     "[0]()"},
    {"array_count_at_capacity", bytes_of<pj_int32_t>({3, -4}), 4, 8, 4, 1,
     bytes_of<pj_int8_t>(2), "[2](3,-4)"},
    {"array_count_above_capacity", bytes_of<pj_int32_t>({3, -4}), 4, 8, 4, 1,
     bytes_of<pj_int32_t>(3), ""},
    {"array_count_negative", bytes_of<pj_int32_t>({3, -4}), 4, 8, 4, 1,
     bytes_of<pj_int32_t>(-1), ""},
    {"array_elem_size_zero", bytes_of<pj_int32_t>({3, -4}), 4, 8, 0, 1, {}, ""},
    {"array_elem_wider_than_array", bytes_of<pj_int32_t>({3, -4}), 4, 8, 16, 1, {}, ""},
    {"count_type_alone_prints_nothing", bytes_of<pj_int32_t>(2), 5, 4, 0, 0, {}, ""},
    {"unknown_type_prints_nothing", bytes_of<pj_int32_t>(2), 9, 4, 0, 0, {}, ""},
};

TEST_F(VoipParamsPrintTest, ValueAndEntryByType)
{
    for (const ValueCase &c : kValueCases) {
        SCOPED_TRACE(c.name);
        // The printer reads as many bytes as the descriptor says, so a case whose bytes and size
        // disagree would read outside its vector.
        ASSERT_EQ(c.value.size(), (size_t)c.size);
        const voip_param_desc_t d =
            make_desc(0, c.size, c.type, "s", "m", c.elem_size, c.elem_type);
        // The count's width follows from its bytes, which lets one case use a one-byte count and
        // another a four-byte one. Without a count this descriptor has size 0 and is not passed
        // on.
        const voip_param_desc_t cd = make_desc(0, (int)c.count.size(), 5, "s", "m");
        const bool counted = !c.count.empty();

        // Only counted cases need the array function here; an array without a count goes through
        // the general value printer, which must then show its full capacity.
        const std::string value = print_into(256, [&](char **cur, pj_size_t room) {
            return counted ? print_voip_param_array(cur, room, c.value.data(), &d,
                                                    c.count.data(), &cd)
                           : print_voip_param_value(cur, room, c.value.data(), &d);
        });
        EXPECT_EQ(value, c.expected);

        /* The entry wraps the same value; an unprintable value still
         * leaves its name. */
        const std::string entry = print_into(256, [&](char **cur, pj_size_t room) {
            // Array entries have a function of their own that accepts a null count, so both
            // counted and uncounted arrays pass through it.
            return (c.type == 4)
                       ? print_voip_param_array_entry(cur, room, c.value.data(), &d,
                                                      counted ? c.count.data() : nullptr,
                                                      counted ? &cd : nullptr)
                       : print_voip_param_entry(cur, room, c.value.data(), &d);
        });
        // With an empty expected value this becomes "m: , ", which shows that the name and the
        // separator do not depend on the value being printable.
        EXPECT_EQ(entry, std::string("m: ") + c.expected + ", ");
    }
    // Proves that the empty results above come from the value itself and not from a buffer that
    // was too short.
    EXPECT_FALSE(log_.contains("Not enough buffer"));
}

TEST_F(VoipParamsPrintTest, CountWiderThanEightBytesIsReadFromItsFirstEightAndReported)
{
    const Bytes value = bytes_of<pj_int32_t>({3, -4});
    // On a little-endian machine the first eight bytes read as 1. The nines would show up in the
    // result if the bytes after them were used.
    const Bytes count = {1, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9};   /* 1, then 4 more bytes */
    const voip_param_desc_t d = make_desc(0, 8, 4, "s", "m", 4, 1);
    const voip_param_desc_t cd = make_desc(0, (int)count.size(), 5, "s", "m");

    const std::string out = print_into(64, [&](char **cur, pj_size_t room) {
        return print_voip_param_array(cur, room, value.data(), &d, count.data(), &cd);
    });
    EXPECT_EQ(out, "[1](3)");
    const auto errors = texts(1);
    // Exactly one error is expected, so the oversized count is reported once although printing
    // goes on with the value 1.
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 can match only at the start, which makes it a prefix test; the same
    // idiom is used throughout below.
    EXPECT_EQ(errors[0].rfind("pj_memcpy_s error ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(", at ko_voip_params_print.cpp:"), std::string::npos)
        << errors[0];
}

/* --- tables ------------------------------------------------------------ */

struct Block
{
    // The members cover each value type, and the descriptors find them by offsetof, so their order
    // here does not matter; the order of output comes from the table.
    pj_int32_t a;
    float f;
    pj_int32_t arr[2];
    pj_int32_t arr_count;
    pj_int32_t arr2[2];
    pj_int32_t arr3[2];     /* unset */
    char s[32];
    pj_uint8_t u;           /* unset */
    pj_int16_t w;
};

// Takes offset, width and name from the member itself, so a descriptor cannot drift from the
// struct. Type 4 gets elem_size 4 and elem_type 1, which fits the pj_int32_t arrays of Block and
// no other element type.
#define D(m, type, section) \
    make_desc(offsetof(Block, m), sizeof(Block::m), type, section, #m, \
              (type) == 4 ? 4 : 0, (type) == 4 ? 1 : 0)

struct TableCase
{
    const char *name;
    std::vector<voip_param_desc_t> table;
    // Leaves out members whose bytes carry the unset mark, together with the count of a skipped
    // array.
    bool skip_unset;
    // Wraps runs of neighbouring members with the same section as "section: [...], ".
    bool group;
    const char *expected;
};

// All cases print the same block. Grouping follows table order without sorting, so s1, s2, s1
// opens s1 twice. A type 5 descriptor serves as a count only directly behind an array: arr before
// arr_count prints one element, and arr before arr2 prints both.
const TableCase kTableCases[] = {
    {"grouped_reopens_on_every_change",
     {D(a, 1, "s1"), D(f, 2, "s1"), D(s, 3, "s2"), D(w, 1, "s1")},
     false, true,
     "s1: [a: 1, f: 0.5, ], s2: [s: \"hi\", ], s1: [w: 7, ], "},
    {"unset_values_kept_without_skip",
     {D(u, 1, "s1"), D(arr3, 4, "s1")},
     false, false, "u: -1, arr3: [2](-1,-1), "},
    {"skip_leaves_out_unset",
     {D(a, 1, "s1"), D(u, 1, "s1"), D(arr3, 4, "s1"), D(w, 1, "s1")},
     true, false, "a: 1, w: 7, "},
    {"array_takes_following_count",
     {D(arr, 4, "s1"), D(arr_count, 5, "s1"), D(w, 1, "s1")},
     false, false, "arr: [1](3), w: 7, "},
    {"array_after_array_is_no_count",
     {D(arr, 4, "s1"), D(arr2, 4, "s1"), D(arr3, 4, "s1")},
     true, false, "arr: [2](3,4), arr2: [2](5,6), "},
    {"skipped_array_takes_its_count_along",
     {D(arr3, 4, "s1"), D(arr_count, 5, "s1"), D(w, 1, "s1")},
     true, false, "w: 7, "},
    {"skipped_member_opens_no_section",
     {D(a, 1, "s1"), D(u, 1, "s2"), D(w, 1, "s3")},
     true, true, "s1: [a: 1, ], s3: [w: 7, ], "},
    {"empty_table_prints_nothing", {}, false, true, ""},
};

TEST_F(VoipParamsPrintTest, TablePrinting)
{
    Block b;
    std::memset(&b, 0, sizeof(b));
    b.a = 1;
    b.f = 0.5f;
    b.arr[0] = 3;
    b.arr[1] = 4;
    // Smaller than the two elements stored, so the output tells whether the count was used:
    // "[1](3)" with it, "[2](3,4)" without.
    b.arr_count = 1;
    b.arr2[0] = 5;
    b.arr2[1] = 6;
    // Afterwards each element reads as -1, which is what the case without skipping prints as
    // "[2](-1,-1)".
    mark_voip_params_unset(b.arr3, sizeof(b.arr3));
    std::strcpy(b.s, "hi");
    // All bits set is the unset mark for a one-byte member too: it prints as -1 when kept and
    // disappears when unset members are skipped.
    b.u = 0xFF;
    b.w = 7;

    for (const TableCase &c : kTableCases) {
        SCOPED_TRACE(c.name);
        const std::string out = print_into(1024, [&](char **cur, pj_size_t room) {
            return print_voip_param_table(cur, room, &b, c.table.data(), c.table.size(),
                                          c.skip_unset, c.group);
        });
        EXPECT_EQ(out, c.expected);
    }
}

/* --- bounded output ---------------------------------------------------- */

struct PrintfCase
{
    const char *name;
    // Counts the terminator, so a text of n characters needs n + 1.
    size_t room;
    const char *text;
    bool fits;
};

// "abc" needs 4 bytes, so 4 is the smallest room that works and 3 the largest that fails. An empty
// text is refused even with room to spare, and it is reported like the others.
const PrintfCase kPrintfCases[] = {
    {"fits_with_terminator", 4, "abc", true},
    {"no_room_for_terminator", 3, "abc", false},
    {"no_room_at_all", 0, "a", false},
    {"empty_output_refused", 8, "", false},
};

TEST_F(VoipParamsPrintTest, BoundedPrintfAdvancesOnlyWhenTheWholeTextFits)
{
    for (const PrintfCase &c : kPrintfCases) {
        SCOPED_TRACE(c.name);
        // The counts below are per case, so lines from the previous case must go.
        log_.clear();
        const std::string out = print_into(c.room, [&](char **cur, pj_size_t room) {
            return voip_params_printf(cur, room, "%s", c.text);
        });
        /* A refused text leaves nothing behind, not even its head. */
        EXPECT_EQ(out, c.fits ? c.text : "");
        // Each refusal gives one notice at level 3, and a successful print gives none.
        EXPECT_EQ(texts(3).size(), c.fits ? 0u : 1u);
        if (!c.fits) {
            EXPECT_EQ(texts(3)[0], "Not enough buffer for parameter print");
        }
    }

    /* Below level 3 a refusal is silent. */
    log_.clear();
    // The lower level lasts until the end of this test; the next SetUp raises it to 4 again.
    pj_log_set_level(2);
    print_into(2, [](char **cur, pj_size_t room) {
        return voip_params_printf(cur, room, "%s", "abc");
    });
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(VoipParamsPrintTest, FullBufferCutsTheTableBetweenItems)
{
    // Here u stays 0 rather than unset, so it is an ordinary last item that must not appear after
    // w was refused.
    Block b;
    std::memset(&b, 0, sizeof(b));
    b.a = 1;
    b.f = 0.5f;
    b.w = 7;
    const std::vector<voip_param_desc_t> table = {D(a, 1, "s1"), D(f, 2, "s1"),
                                                  D(w, 1, "s1"), D(u, 1, "s1")};

    struct Cut
    {
        const char *name;
        size_t room;
        bool group;
        const char *expected;
    };
    // "a: 1, f: 0.5, " takes 14 characters. In 16 bytes that leaves 2, too few for "w: ". Grouped,
    // "s1: [" adds 5 and 24 - 19 leaves 5: "w: 7" fits but its separator does not, and once the
    // item is withdrawn "], " needs 4 of those 5. In 4 bytes "a: " fits but its value does not, so
    // nothing remains.
    const Cut cuts[] = {
        /* "w: 7, " needs 7 bytes with its terminator; "u: 0, " would fit
         * after it but the table stops at the first item left out. */
        {"ungrouped", 16, false, "a: 1, f: 0.5, "},
        /* "w: " and "7" fit, ", " does not: the item goes whole, and the
         * section still closes. */
        {"grouped_closes_section", 24, true, "s1: [a: 1, f: 0.5, ], "},
        {"first_item_does_not_fit", 4, false, ""},
    };
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const std::string out = print_into(c.room, [&](char **cur, pj_size_t room) {
            return print_voip_param_table(cur, room, &b, table.data(), table.size(),
                                          PJ_FALSE, c.group);
        });
        EXPECT_EQ(out, c.expected);
        // Only a lower bound, because the number of refused pieces is not what this test pins
        // down.
        EXPECT_GE(log_.count("Not enough buffer for parameter print"), 1u);
    }
}

/* --- long texts -------------------------------------------------------- */

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

struct TextCase
{
    const char *name;
    std::string text;
    // The complete log lines, heads and continuation marks included, in the order they are
    // written.
    std::vector<std::string> lines;
};

std::vector<TextCase> text_cases()
{
    // 48 characters plus ", " make 50, so the commas lie at indexes 48, 98, 148 and so on.
    const std::string seg = std::string(48, 'x') + ", ";     /* a comma every 50 */
    // The last comma within the first 460 characters is at index 448, since the next one is at
    // 498. A line therefore carries 8 * 50 + 48 = 448 characters before its cut.
    const std::string head = repeat(seg, 8) + std::string(48, 'x');  /* 448 */
    // A text is cut only from 460 characters on: 114 * 4 + 3 = 459 stays whole, 200 + 2 + 258 =
    // 460 is split. The thousand characters lose 450 with each cut (448 plus the separator), so
    // the third line gets the last 100. With no comma, or with only blanks behind it, the text
    // stays on one line however long it is.
    return {
        {"thousand_chars_comma_every_50", repeat(seg, 20),
         {"T ( 1/ 3) : " + head + ", ...", "T ( 2/ 3) : " + head + ", ...",
          "T ( 3/ 3) : " + repeat(seg, 2)}},
        {"six_hundred_without_comma", std::string(600, 'x'),
         {"T: " + std::string(600, 'x')}},
        {"below_line_length_never_cut", repeat("ab, ", 114) + "abc",
         {"T: " + repeat("ab, ", 114) + "abc"}},
        {"line_of_exactly_460_is_cut",
         std::string(200, 'a') + ", " + std::string(258, 'b'),
         {"T ( 1/ 2) : " + std::string(200, 'a') + ", ...",
          "T ( 2/ 2) : " + std::string(258, 'b')}},
        {"blanks_after_comma_skipped",
         std::string(100, 'x') + ",    " + std::string(400, 'y'),
         {"T ( 1/ 2) : " + std::string(100, 'x') + ", ...",
          "T ( 2/ 2) : " + std::string(400, 'y')}},
        {"comma_with_nothing_after_is_kept", std::string(458, 'x') + ", ",
         {"T: " + std::string(458, 'x') + ", "}},
        {"empty", "", {"T: "}},
    };
}

TEST_F(VoipParamsPrintTest, LongTextIsLoggedInNumberedLinesCutAtCommas)
{
    for (const TextCase &c : text_cases()) {
        SCOPED_TRACE(c.name);
        log_.clear();
        log_voip_params_text("T", c.text.c_str());
        // Compares the whole list, so an extra or missing line fails as well as a wrong one.
        EXPECT_EQ(texts(), c.lines);
        for (const auto &l : log_.lines())
            EXPECT_EQ(l.level, 4);
    }

    log_.clear();
    // One level below that of the dump, so even a short text must leave no line.
    pj_log_set_level(3);
    log_voip_params_text("T", "a, b");
    EXPECT_TRUE(log_.lines().empty());
}

/* --- rule entries ------------------------------------------------------ */

class VoipParamsDumpTest : public VoipParamsPrintTest
{
protected:
    void SetUp() override
    {
        // Sets the log level before the defaults are loaded; the lines that loading may write are
        // dropped at the end.
        VoipParamsPrintTest::SetUp();
        params_.reset(new voip_params_t);
        tables_.reset(new voip_param_desc_tables_t);
        // Tables start from zero so that counts and descriptors not filled by the defaults are
        // empty.
        std::memset(tables_.get(), 0, sizeof(*tables_));
        // Fills both the record and the tables that describe it. The descriptors' offsets are
        // meaningful only together with this record layout, so tests take both from here.
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), params_.get(), tables_.get()),
                  PJ_SUCCESS);
        // Tests index lines from the first one, so nothing logged during set-up may remain.
        log_.clear();
    }

    // Looks the position up by name so that tests survive a reordered table. A missing name
    // records a failure and returns 0, which keeps the caller running with a valid index if the
    // table is not empty.
    static int index_of(const voip_param_desc_t *table, pj_uint64_t count,
                        const char *name)
    {
        for (pj_uint64_t i = 0; i < count; ++i)
            if (std::strcmp(table[i].name, name) == 0)
                return (int)i;
        ADD_FAILURE() << "no descriptor " << name;
        return 0;
    }

    int rc_index(const char *name) const
    {
        return index_of(tables_->rc, tables_->rc_count, name);
    }

    // Appends one override and raises the caller's count. There is no bounds check: the caller
    // must keep the count below the list's length, and T must fit into the value bytes. T also
    // sets the stored width, so it has to match the member the index refers to.
    template <class T>
    static void add_override(voip_param_override_t *list, pj_uint8_t *count, int index,
                             T value)
    {
        voip_param_override_t &o = list[(*count)++];
        // Clears the value bytes that a narrow T does not cover.
        std::memset(&o, 0, sizeof(o));
        o.index = (pj_uint16_t)index;
        std::memcpy(o.value, &value, sizeof(T));
        o.width = sizeof(T);
    }

    // Two tables are needed: rc_dyn describes the entry's conditions, while rc is the table that
    // the override indexes point into.
    std::string print_audio_entry(const voip_rc_dyn_entry_t &e) const
    {
        return print_into(VOIP_PARAMS_PRINT_RC_BUF, [&](char **cur, pj_size_t room) {
            return print_voip_params_dyn_conditions(
                cur, room, &e, e.overrides, e.override_count, tables_->rc_dyn,
                tables_->rc_dyn_count, tables_->rc, tables_->rc_count);
        });
    }

    std::unique_ptr<voip_params_t> params_;
    std::unique_ptr<voip_param_desc_tables_t> tables_;
};

TEST_F(VoipParamsDumpTest, AudioRuleShowsSetConditionsThenOverrides)
{
    struct RuleCase
    {
        const char *name;
        // Fills in an entry that starts with no overrides and all conditions unset.
        std::function<void(voip_rc_dyn_entry_t *)> build;
        const char *expected;
    };
    const int fpp = rc_index("frames_per_packet");
    const int init = rc_index("init_bitrate");
    const RuleCase cases[] = {
        {"no_condition_two_overrides",
         [&](voip_rc_dyn_entry_t *e) {
             add_override<pj_int8_t>(e->overrides, &e->override_count, fpp, 3);
             add_override<pj_int32_t>(e->overrides, &e->override_count, init, 24000);
         },
         "frames_per_packet: 3, init_bitrate: 24000, "},
        {"conditions_in_table_order",
         [&](voip_rc_dyn_entry_t *e) {
             // Set first but printed last, which shows that the order comes from the condition
             // table and not from the order of assignment.
             e->conds.cond_rtt_ema_alpha = 0.25f;
             e->conds.cond_range_rtt[0] = 0;
             e->conds.cond_range_rtt[1] = 200;
             e->conds.cond_net_medium = 1;
             add_override<pj_int8_t>(e->overrides, &e->override_count, fpp, 2);
         },
         "cond_range_rtt: [2](0,200), cond_net_medium: 1, cond_rtt_ema_alpha: 0.25, "
         "frames_per_packet: 2, "},
        {"override_too_wide_or_past_table_left_out",
         [&](voip_rc_dyn_entry_t *e) {
             add_override<pj_int8_t>(e->overrides, &e->override_count, fpp, 4);
             // Set after add_override, which had stored 1, the true width of pj_int8_t.
             e->overrides[0].width = 5;
             // rc_count is one past the last valid index, the smallest index that must be left
             // out.
             add_override<pj_int8_t>(e->overrides, &e->override_count,
                                     (int)tables_->rc_count, 4);
             // A valid override behind two bad ones shows that the printer skips them rather than
             // stopping.
             add_override<pj_int32_t>(e->overrides, &e->override_count, init, 8000);
         },
         "init_bitrate: 8000, "},
        {"nothing_set", [](voip_rc_dyn_entry_t *) {}, ""},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<voip_rc_dyn_entry_t> e(new voip_rc_dyn_entry_t);
        std::memset(e.get(), 0, sizeof(*e));
        // Zero is a real condition value, as in the range 0 to 200 above, so a merely zeroed entry
        // would print all its conditions as set.
        mark_voip_params_unset(&e->conds, sizeof(e->conds));
        c.build(e.get());
        EXPECT_EQ(print_audio_entry(*e), c.expected);
    }
}

TEST_F(VoipParamsDumpTest, OverrideCountPastTheListStopsAtSixteen)
{
    /* Exactly one entry on the heap, so reading a seventeenth override
     * would run off it. */
    std::unique_ptr<voip_rc_dyn_entry_t> e(new voip_rc_dyn_entry_t);
    std::memset(e.get(), 0, sizeof(*e));
    mark_voip_params_unset(&e->conds, sizeof(e->conds));
    // A separate counter fills the list, so that override_count can then be given a value
    // unrelated to the real number of entries.
    pj_uint8_t n = 0;
    for (int i = 0; i < VOIP_PARAM_MAX_OVERRIDES; ++i)
        add_override<pj_int8_t>(e->overrides, &n, rc_index("frames_per_packet"), 1);
    // Fits the 8-bit count but lies far beyond the list, so only the printer's own limit keeps it
    // inside.
    e->override_count = 200;

    EXPECT_EQ(print_audio_entry(*e), repeat("frames_per_packet: 1, ", 16));
}

/* --- the whole dump ---------------------------------------------------- */

TEST_F(VoipParamsDumpTest, DumpOrderTitlesAndRuleEntries)
{
    voip_params_t &p = *params_;
    const int fpp = rc_index("frames_per_packet");

    // Only entry 0 is filled in. Entry 1 keeps its defaults and must still get a line, with
    // nothing after the head.
    p.rate_control.audio.dyn_count = 2;
    voip_rc_dyn_entry_t &a0 = p.rate_control.audio.dyn[0];
    a0.conds.cond_range_rtt[0] = 0;
    a0.conds.cond_range_rtt[1] = 200;
    add_override<pj_int8_t>(a0.overrides, &a0.override_count, fpp, 3);

    /* The first overridable integer member of the video block. */
    int vid = -1;
    // Type 1 with size 4 matches the pj_int32_t override added below, and dyn marks a member that
    // rules may override. The test on vid ends the loop at the first match.
    for (pj_uint64_t i = 0; i < tables_->vid_rc_count && vid < 0; ++i)
        if (tables_->vid_rc[i].dyn && tables_->vid_rc[i].type == 1 &&
            tables_->vid_rc[i].size == 4)
            vid = (int)i;
    ASSERT_GE(vid, 0);
    p.rate_control.video.dyn_count = 1;
    vid_rc_dyn_entry_t &v0 = p.rate_control.video.dyn[0];
    add_override<pj_int32_t>(v0.overrides, &v0.override_count, vid, 42);

    char tx[] = "{\"a\": 1}";
    p.tx_net_cond_params_in_json = tx;
    // The null text still gets its line, printed as '(null)'.
    p.rx_net_cond_params_in_json = nullptr;

    print_voip_params(kTitle, &p, tables_.get());
    const auto lines = texts();
    // Makes sure that the indexes counted back from the end, down to n - 6, do not wrap below
    // zero.
    ASSERT_GE(lines.size(), 8u);

    const std::string t = kTitle;
    const size_t n = lines.size();
    EXPECT_EQ(lines[n - 1], t + " (rx_net_cond_params_in_json): '(null)'");
    EXPECT_EQ(lines[n - 2], t + " (tx_net_cond_params_in_json): '{\"a\": 1}'");
    // Rule entries are numbered from 0, so a single one is " 0/ 1", whereas the pieces of a long
    // text are numbered from 1.
    EXPECT_EQ(lines[n - 3], t + " - vid_rc_dyn ( 0/ 1): " +
                                tables_->vid_rc[vid].name + ": 42, ");
    EXPECT_EQ(lines[n - 4], t + " - rc_dyn ( 1/ 2): ");
    EXPECT_EQ(lines[n - 5],
              t + " - rc_dyn ( 0/ 2): cond_range_rtt: [2](0,200), frames_per_packet: 3, ");
    // The 3 is the length of " : ", so title, " : " and underscores add up to 255 whatever the
    // title's length.
    const std::string separator = t + " : " + std::string(255 - t.size() - 3, '_');
    EXPECT_EQ(lines[n - 6], separator);
    EXPECT_EQ(lines[n - 6].size(), 255u);

    /* Before the separator: the options text, then the two blocks. */
    EXPECT_EQ(lines[0].rfind(t + " ( 1/", 0), 0u) << lines[0];
    size_t rc_line = 0, vid_line = 0;
    for (size_t i = 0; i < n - 6; ++i) {
        // Only the first match is kept, since a long block repeats its title on each of its lines.
        if (lines[i].rfind(t + " - rc default: ", 0) == 0 && !rc_line)
            rc_line = i;
        if (lines[i].rfind(t + " - vid_rc default: ", 0) == 0 && !vid_line)
            vid_line = i;
    }
    EXPECT_GT(rc_line, 0u);
    EXPECT_GT(vid_line, rc_line);
}

TEST_F(VoipParamsDumpTest, RuleCountPastTheArrayStopsAtTheLastEntry)
{
    params_->rate_control.audio.dyn_count = 200;
    print_voip_params(kTitle, params_.get(), tables_.get());
    // The count is held to the array's length before the heads are written, so the total in them
    // also reads 64 and the last index 63.
    EXPECT_EQ(log_.count(" - rc_dyn ("), (size_t)VOIP_PARAMS_MAX_DYN);
    EXPECT_TRUE(log_.contains(std::string(kTitle) + " - rc_dyn (63/64): "));
}

TEST_F(VoipParamsDumpTest, NothingIsLoggedBelowLevelFour)
{
    pj_log_set_level(3);
    print_voip_params(kTitle, params_.get(), tables_.get());
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(VoipParamsDumpTest, NumberedLinesOfTheOptionsTextRebuildTheTable)
{
    std::vector<char> buf(VOIP_PARAMS_PRINT_OPTIONS_BUF, 0);
    char *cursor = buf.data();
    // Uses the same table and grouping as the dump's first block, so the text has a realistic
    // length and real commas.
    print_voip_param_table(&cursor, buf.size(), params_.get(), tables_->options,
                           tables_->options_count, PJ_FALSE, PJ_TRUE);
    const std::string whole(buf.data());
    // A shorter text would be logged as one line without a number, and the checks below would have
    // nothing to work on.
    ASSERT_GT(whole.size(), (size_t)VOIP_PARAMS_PRINT_PIECE_LEN);

    log_voip_params_text("T", whole.c_str());
    std::string rebuilt;
    const auto lines = texts();
    ASSERT_GT(lines.size(), 1u);
    for (size_t i = 0; i < lines.size(); ++i) {
        char head[32];
        // %2zu pads to two places, so the first of three lines begins "T ( 1/ 3) : ".
        std::snprintf(head, sizeof(head), "T (%2zu/%2zu) : ", i + 1, lines.size());
        ASSERT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
        std::string body = lines[i].substr(std::strlen(head));
        if (i + 1 < lines.size()) {
            ASSERT_GE(body.size(), 5u);
            ASSERT_EQ(body.substr(body.size() - 5), ", ...");
            // The mark ", ..." stands for the ", " removed at the cut, so putting that back
            // restores the original text.
            body = body.substr(0, body.size() - 5) + ", ";
            /* The comma that ended it lay within the first 460 characters. */
            EXPECT_LE(body.size() - 2, (size_t)VOIP_PARAMS_PRINT_PIECE_LEN);
        }
        rebuilt += body;
    }
    EXPECT_EQ(rebuilt, whole);
}

/* --- the dump against the record -------------------------------------- */

/* A signed integer of width 1, 2, 4 or 8 at at. */
bool int_at(const pj_uint8_t *at, size_t width, long long *out)
{
    // memcpy instead of a cast, because a member's address inside the byte block need not be
    // aligned for the type it is read as.
    switch (width) {
    case 1: { pj_int8_t v; std::memcpy(&v, at, 1); *out = v; return true; }
    case 2: { pj_int16_t v; std::memcpy(&v, at, 2); *out = v; return true; }
    case 4: { pj_int32_t v; std::memcpy(&v, at, 4); *out = v; return true; }
    case 8: { pj_int64_t v; std::memcpy(&v, at, 8); *out = v; return true; }
    }
    // Other widths leave *out untouched, and the callers turn the false into an empty value.
    return false;
}

/* The dump's value of one member, read straight from its bytes. */
std::string value_text(const pj_uint8_t *at, const voip_param_desc_t &d,
                       const pj_uint8_t *count_at, const voip_param_desc_t *count_d)
{
    long long n = 0;
    switch (d.type) {
    case VOIP_PARAM_TYPE_INT:
        return int_at(at, d.size, &n) ? std::to_string(n) : "";
    case VOIP_PARAM_TYPE_FLOAT: {
        float f;
        std::memcpy(&f, at, 4);
        char buf[32];
        // %g keeps six significant digits, so 123456789 becomes 1.23457e+08.
        std::snprintf(buf, sizeof(buf), "%g", (double)f);
        return buf;
    }
    case VOIP_PARAM_TYPE_STR: {
        const char *s = reinterpret_cast<const char *>(at);
        // The search stops at the member's width. A length equal to the width means there is no
        // terminator, and the value is then empty.
        const size_t len = strnlen(s, d.size);
        return len < d.size ? "\"" + std::string(s, len) + "\"" : "";
    }
    case VOIP_PARAM_TYPE_ARRAY: {
        if (d.elem_size == 0 || d.elem_size > d.size)
            return "";
        const long long capacity = d.size / d.elem_size;
        // Stands when there is no count. Otherwise int_at replaces it, and a count outside 0 to
        // capacity empties the whole value.
        n = capacity;
        /* The tables' counts are plain integers. */
        if (count_d && (!int_at(count_at, count_d->size, &n) || n < 0 || n > capacity))
            return "";
        // Each element is formatted through a small descriptor of its own. Its elem_size stays 0,
        // so an element that claimed to be an array would give an empty text and the recursion
        // ends there.
        voip_param_desc_t e;
        std::memset(&e, 0, sizeof(e));
        e.size = d.elem_size;
        e.type = d.elem_type;
        std::string out = "[" + std::to_string(n) + "](";
        for (long long i = 0; i < n; ++i)
            out += (i ? "," : "") + value_text(at + i * d.elem_size, e, nullptr, nullptr);
        return out + ")";
    }
    }
    return "";
}

/* What the dump must print for block: every described member in table
 * order as "name: value, ", runs of one section wrapped when grouped. */
std::string block_text(const void *block, const voip_param_desc_t *table, size_t count,
                       bool group)
{
    const pj_uint8_t *base = static_cast<const pj_uint8_t *>(block);
    std::string out;
    // The section whose bracket is open, or null before the first one; without grouping it stays
    // null, which also decides the ending.
    const char *open = nullptr;
    for (size_t i = 0; i < count; ++i) {
        const voip_param_desc_t &d = table[i];
        const voip_param_desc_t *cd = nullptr;
        // The count is consumed here by the extra ++i, so it does not appear as an entry of its
        // own.
        if (d.type == VOIP_PARAM_TYPE_ARRAY && i + 1 < count &&
            table[i + 1].type == VOIP_PARAM_TYPE_COUNT)
            cd = &table[++i];
        // A negative offset does not point into the block. An array goes too if its count has one.
        if (d.offset < 0 || (cd && cd->offset < 0))
            continue;
        if (group && (!open || std::strcmp(open, d.section) != 0)) {
            out += std::string(open ? "], " : "") + d.section + ": [";
            open = d.section;
        }
        out += std::string(d.name) + ": " +
               value_text(base + d.offset, d, cd ? base + cd->offset : nullptr, cd) + ", ";
    }
    return open ? out + "], " : out;
}

/* Joins the lines log_voip_params_text wrote for title, from lines[*at]
 * on, and checks that each line ends at the last comma within the line
 * length that has more than blanks after it. */
::testing::AssertionResult rejoin(const std::vector<std::string> &lines, size_t *at,
                                  const std::string &title, std::string *text)
{
    text->clear();
    if (*at >= lines.size())
        return ::testing::AssertionFailure() << "no line for " << title;
    const std::string &first = lines[*at];
    size_t total = 0, index = 0;
    // Starts reading behind " (". The %zu conversions skip blanks, so the padded " 1/ 3" parses as
    // 1 and 3.
    if (first.rfind(title + " (", 0) != 0 ||
        std::sscanf(first.c_str() + title.size() + 2, "%zu/%zu", &index, &total) != 2) {
        if (first.rfind(title + ": ", 0) != 0)
            return ::testing::AssertionFailure() << "not a line of " << title << ": " << first;
        *text = first.substr(title.size() + 2);
        ++*at;
        return ::testing::AssertionSuccess();
    }
    // A numbered text must begin at its first line, have at least two, and fit into the lines that
    // are left; the loop below indexes on that basis.
    if (index != 1 || total < 2 || *at + total > lines.size())
        return ::testing::AssertionFailure() << "bad numbering: " << first;

    /* The lines without their heads and continuation marks. */
    std::vector<std::string> bodies;
    for (size_t i = 1; i <= total; ++i, ++*at) {
        char head[64];
        std::snprintf(head, sizeof(head), " (%2zu/%2zu) : ", i, total);
        const std::string &line = lines[*at];
        if (line.rfind(title + head, 0) != 0)
            return ::testing::AssertionFailure() << "line " << i << " heads " << line;
        std::string body = line.substr(title.size() + std::strlen(head));
        if (i < total) {
            if (body.size() < 5 || body.compare(body.size() - 5, 5, ", ...") != 0)
                return ::testing::AssertionFailure() << "line " << i << " not continued";
            // Drops the five characters of ", ..." so that the body's length equals the position
            // of the cut.
            body.resize(body.size() - 5);
        }
        bodies.push_back(body);
    }
    /* Items are joined by ", ", so that is what each cut took out. */
    for (size_t i = 0; i < bodies.size(); ++i)
        *text += bodies[i] + (i + 1 < bodies.size() ? ", " : "");

    // Repeats the cutting rule on the joined text and compares it with each body's length. For
    // 1000 characters with a comma every 50, the cuts lie at 448 in the first two rests, and the
    // last 100 characters stay whole.
    const size_t len = VOIP_PARAMS_PRINT_PIECE_LEN;
    size_t start = 0;
    for (size_t i = 0; i < bodies.size(); ++i) {
        const std::string rest = text->substr(start);
        size_t cut = std::string::npos;
        if (rest.size() >= len) {
            // Looks back from index len - 1, so a comma exactly at the line length is already too
            // far.
            cut = rest.rfind(',', len - 1);
            /* Nothing but blanks after the comma: no cut. */
            if (cut != std::string::npos &&
                rest.find_first_not_of(' ', cut + 2) == std::string::npos)
                cut = std::string::npos;
        }
        const size_t want = cut == std::string::npos ? rest.size() : cut;
        // The second half ties the cut to the numbering: a line without a cut must be the last,
        // and a line with one must not be.
        if (bodies[i].size() != want || (cut == std::string::npos) != (i + 1 == bodies.size()))
            return ::testing::AssertionFailure()
                   << title << ": line " << i + 1 << " is " << bodies[i].size()
                   << " long, the cut lies at " << want;
        // Steps over the body and its ", ". After the last body this may pass the end of the text,
        // but the loop is then over and substr is not called again.
        start += want + 2;
    }
    return ::testing::AssertionSuccess();
}

/* The default record's dump shows the record's own values, computed here
 * from its bytes through the descriptor tables: a changed default needs
 * no snapshot. */
TEST_F(VoipParamsDumpTest, DefaultRecordDumpShowsTheRecordValuesInTableOrder)
{
    const voip_params_t &p = *params_;
    const voip_param_desc_tables_t &t = *tables_;
    print_voip_params(kTitle, &p, &t);
    // Level 4 throughout also means that no buffer notice was logged, so no block of the default
    // record was cut short.
    for (const auto &l : log_.lines())
        EXPECT_EQ(l.level, 4) << l.text;
    const auto lines = texts();

    const std::string title = kTitle;
    struct Expected
    {
        std::string heading;
        const void *block;
        const voip_param_desc_t *table;
        pj_uint64_t count;
        // The array length of the table; the count is limited to it before the expected text is
        // built.
        pj_uint64_t cap;
        bool group;
    };
    // Listed in the order of the dump, because `at` moves forward through the lines from one block
    // to the next.
    const Expected blocks[] = {
        {title, &p, t.options, t.options_count, VOIP_PARAM_DESC_OPTIONS_CAP, true},
        {title + " - rc default: ", &p.rate_control.audio.def, t.rc, t.rc_count,
         VOIP_PARAM_DESC_RC_CAP, false},
        {title + " - vid_rc default: ", &p.rate_control.video.def, t.vid_rc, t.vid_rc_count,
         VOIP_PARAM_DESC_VID_RC_CAP, false},
    };
    size_t at = 0;
    for (const Expected &b : blocks) {
        SCOPED_TRACE(b.heading);
        ASSERT_GT(b.count, 0u);
        std::string text;
        // Fatal on purpose: after a failure `at` no longer marks the start of the next block.
        ASSERT_TRUE(rejoin(lines, &at, b.heading, &text));
        EXPECT_EQ(text, block_text(b.block, b.table, (size_t)std::min(b.count, b.cap), b.group));
    }

    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at++].rfind(title + " : ___", 0), 0u);
    /* A rule entry without overrides is one short line. */
    at += (size_t)(p.rate_control.audio.dyn_count + p.rate_control.video.dyn_count);
    const auto json = [](const char *s) { return std::string(s ? s : "(null)"); };
    // Two lines remain after the rules, so this also shows that nothing follows the JSON texts.
    ASSERT_EQ(lines.size(), at + 2);
    EXPECT_EQ(lines[at], title + " (tx_net_cond_params_in_json): '" +
                             json(p.tx_net_cond_params_in_json) + "'");
    EXPECT_EQ(lines[at + 1], title + " (rx_net_cond_params_in_json): '" +
                                 json(p.rx_net_cond_params_in_json) + "'");
}

/* The layout of the dump, free of every value: a record of zero bytes
 * over the defaults' tables pins the order of sections and names, the
 * titles and the cutting. scripts/regen_param_dump.sh rewrites the
 * snapshot after a layout change. */
TEST_F(VoipParamsDumpTest, ZeroRecordDumpMatchesTheLayoutSnapshot)
{
    std::unique_ptr<voip_params_t> zero(new voip_params_t);
    // Sets both rule counts to 0 and the JSON pointers to null, so the snapshot holds no rule
    // lines and both texts end in '(null)'.
    std::memset(zero.get(), 0, sizeof(*zero));
    print_voip_params(kTitle, zero.get(), tables_.get());

    /* A block that outgrows its buffer is cut, and the level-3 notice of
     * the cut is part of the layout. */
    std::string dump;
    for (const auto &l : log_.lines()) {
        EXPECT_EQ(l.level, l.text == "Not enough buffer for parameter print" ? 3 : 4)
            << l.text;
        dump += l.text + "\n";
    }

    const std::string path = std::string(KO_TEST_DATA_DIR) + "/voip_params_layout_dump.txt";
    // Binary mode keeps line ends as they are stored, so the comparison is byte for byte on every
    // platform.
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing " << path << " (run scripts/regen_param_dump.sh)";
    std::stringstream snapshot;
    snapshot << in.rdbuf();
    EXPECT_EQ(dump, snapshot.str()) << "the dump's layout changed: review it, then run "
                                       "scripts/regen_param_dump.sh";
}

} // namespace
