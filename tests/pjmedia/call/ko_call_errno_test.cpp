/*
 * Checks the text that ko_strerror gives for call error codes and how it uses the caller's buffer.
 * One parameterized suite runs codes inside and outside the table through a roomy buffer, a second
 * cuts a single known text to several sizes, and a plain fixture covers a zero size and a null
 * buffer. The suites build on EngineTest, whose log_ shows whether a code was reported as invalid.
 */
#include "ko_test.h"

#include <pjmedia/call/ko_call_errno.h>

#include <cstring>
#include <string>

namespace {

using ko_test::EngineTest;

struct TextCase
{
    pj_status_t code;
    const char *text;
    // Tells apart two cases with the same text: 670000 is a real row and logs nothing, while
    // 670038 falls outside the table and is logged.
    bool logs_invalid;
};

/* Both ends of the table, its longest text and neighbours of the codes the
 * call functions answer most, so a shifted or missing row shows. */
const TextCase kTextCases[] = {
    {670000, "ERROR: Undefined error", false},
    {670005, "ERROR: Thread register error", false},
    {670007, "ERROR: Call not active", false},
    {670010, "ERROR: voip stack not initialized", false},
    {670026, "ERROR: Can not start group call while switching from audio call to video call",
     false},
    {670029, "ERROR: Call id does not match pending call id while accepting pending call",
     false},
    {670037, "ERROR: Audio device is stale", false},
    {670038, "ERROR: Undefined error", true},
    {669999, "ERROR: Undefined error", true},
    {-670007, "ERROR: Undefined error", true},
};

class KoStrerrorText : public EngineTest, public ::testing::WithParamInterface<TextCase>
{
};

TEST_P(KoStrerrorText, GivesTheTextWithItsLength)
{
    const TextCase &c = GetParam();
    char buf[160];
    // The filler makes the terminator check below meaningful, since a zero at buf[s.slen] must
    // then come from the call.
    std::memset(buf, 'x', sizeof(buf));
    pj_str_t s = ko_strerror(c.code, buf, sizeof(buf));
    EXPECT_EQ(s.ptr, buf);
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen), c.text);
    EXPECT_EQ(buf[s.slen], '\0');
    const std::string invalid = "ko_strerror invalid error code: " + std::to_string(c.code);
    // Valid codes are checked for a count of 0, so a stray log line fails too.
    EXPECT_EQ(log_.count(invalid), c.logs_invalid ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Codes, KoStrerrorText, ::testing::ValuesIn(kTextCases),
                         [](const auto &i) {
                             return "c" + std::to_string(i.index);
                         });

struct CutCase
{
    const char *name;
    // Must be from 1 to 64, because the test reads area[size - 1] and area holds 64 bytes.
    pj_size_t size;
    const char *text;           /* what the buffer holds */
};

/* "ERROR: Call not active" is 22 characters. */
const CutCase kCutCases[] = {
    {"ten_bytes_give_nine_and_a_terminator", 10, "ERROR: Ca"},
    {"one_byte_gives_only_the_terminator", 1, ""},
    {"one_short_of_the_text", 22, "ERROR: Call not activ"},
    {"exactly_text_and_terminator", 23, "ERROR: Call not active"},
};

class KoStrerrorCut : public EngineTest, public ::testing::WithParamInterface<CutCase>
{
};

TEST_P(KoStrerrorCut, IsAlwaysTerminatedAndStaysInsideTheBuffer)
{
    const CutCase &c = GetParam();
    /* Guard bytes after the buffer catch a write past size. */
    char area[64];
    std::memset(area, 0x5a, sizeof(area));
    pj_str_t s = ko_strerror(670007, area, c.size);
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen), c.text);
    EXPECT_EQ((size_t)s.slen, std::strlen(c.text));
    // Each row's text fills its buffer, so the terminator sits in the last byte: size 22 holds 21
    // characters and a zero at index 21.
    EXPECT_EQ(area[c.size - 1], '\0');
    for (size_t i = c.size; i < sizeof(area); ++i)
        ASSERT_EQ(area[i], 0x5a) << "written past the buffer at " << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, KoStrerrorCut, ::testing::ValuesIn(kCutCases),
                         [](const auto &i) { return std::string(i.param.name); });

class KoStrerrorEdge : public EngineTest
{
};

TEST_F(KoStrerrorEdge, WithoutRoomNothingIsWritten)
{
    char b = 0x5a;
    pj_str_t s = ko_strerror(670007, &b, 0);
    EXPECT_EQ(s.slen, 0);
    EXPECT_EQ(b, 0x5a);
    // The size is non-zero here, so the null pointer alone has to stop the write.
    s = ko_strerror(670007, nullptr, 16);
    EXPECT_EQ(s.slen, 0);
}

} // namespace
