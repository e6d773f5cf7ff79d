/*
 * Checks the sorted code-to-text table and the two writers that put an error text into a caller's
 * buffer. The order rule is tested while compiling, with static_assert on good and bad tables. The
 * lookup is then run on codes inside, between and outside the rows, and the writers on buffers
 * from roomy down to one byte, with guard bytes behind them.
 */
#include "ko_test.h"

#include <pjmedia/call/ko_errno_table.h>

#include <pj/errno.h>

#include <string>
#include <vector>

namespace {

// Codes lie ten apart, which leaves values such as 15 and 45 between rows for the lookup to miss.
constexpr ko_errno_row kRows[] = {
    {10, "ten"}, {20, "twenty"}, {30, "thirty"}, {40, "forty"}, {50, "fifty"},
};
static_assert(ko_errno_rows_sorted(kRows));

constexpr ko_errno_row kUnsorted[] = {{10, "a"}, {30, "b"}, {20, "c"}};
static_assert(!ko_errno_rows_sorted(kUnsorted), "a row out of order is caught");
constexpr ko_errno_row kDuplicate[] = {{10, "a"}, {10, "b"}};
static_assert(!ko_errno_rows_sorted(kDuplicate), "a repeated code is caught");

TEST(KoErrnoTable, FindsEveryRowAndNothingBetween)
{
    struct
    {
        pj_status_t code;
        const char *text;       /* NULL: not found */
    } rows[] = {
        {10, "ten"}, {30, "thirty"}, {50, "fifty"},
        {9, nullptr}, {15, nullptr}, {45, nullptr}, {51, nullptr},
    };
    for (const auto &r : rows) {
        // A marker that must survive a failed lookup: the output is written when a row is found
        // and otherwise left alone.
        const char *text = "untouched";
        pj_status_t s = ko_errno_table_find(kRows, PJ_ARRAY_SIZE(kRows), r.code, &text);
        if (r.text) {
            EXPECT_EQ(s, PJ_SUCCESS) << r.code;
            EXPECT_STREQ(text, r.text);
        } else {
            EXPECT_EQ(s, PJ_ENOTFOUND) << r.code;
            EXPECT_STREQ(text, "untouched");
        }
    }
    const char *text;
    // An empty table is a plain miss, while a null table or null output is a bad argument.
    EXPECT_EQ(ko_errno_table_find(kRows, 0, 10, &text), PJ_ENOTFOUND);
    EXPECT_EQ(ko_errno_table_find(nullptr, 5, 10, &text), PJ_EINVAL);
    EXPECT_EQ(ko_errno_table_find(kRows, 5, 10, nullptr), PJ_EINVAL);
}

/* Both writers stay inside size, terminate, and report the runtime's
 * length: what was written, never more than size - 1. */
TEST(KoErrnoTable, CopyAndFormatStayInsideTheBuffer)
{
    struct
    {
        bool format;
        size_t size;
        const char *text;
    } rows[] = {
        {false, 16, "ten"},
        {false, 4, "ten"},
        {false, 3, "te"},
        {false, 1, ""},
        {true, 16, "code 42"},
        {true, 8, "code 42"},
        {true, 5, "code"},
        {true, 1, ""},
    };
    for (const auto &r : rows) {
        // Four extra '#' bytes follow the size given to the writer, so a write past the end shows
        // up.
        std::vector<char> buf(r.size + 4, '#');
        pj_str_t out = {nullptr, -1};
        pj_status_t s = r.format
                            ? ko_errno_format_code("code %d", 42, buf.data(), r.size, &out)
                            : ko_errno_copy_text("ten", buf.data(), r.size, &out);
        SCOPED_TRACE(std::string(r.format ? "format " : "copy ") + std::to_string(r.size));
        ASSERT_EQ(s, PJ_SUCCESS);
        EXPECT_EQ(out.ptr, buf.data());
        EXPECT_EQ(std::string(out.ptr, (size_t)out.slen), r.text);
        EXPECT_EQ(buf[(size_t)out.slen], '\0');
        for (size_t i = r.size; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], '#') << "wrote past the buffer at " << i;
    }
    char buf[4];
    pj_str_t out;
    // A size of 0 leaves no room even for the terminator, so it is an error, while size 1 gives an
    // empty string.
    EXPECT_EQ(ko_errno_copy_text("x", buf, 0, &out), PJ_EINVAL);
    EXPECT_EQ(ko_errno_format_code("%d", 1, nullptr, 4, &out), PJ_EINVAL);
}

} // namespace
