/*
 * Checks the text pjmedia_videodev_strerror gives for known and unknown codes, and how it is
 * fitted into the caller's buffer. Each row of kCases becomes one named test that compares the
 * text, its terminator and the bytes after the buffer. A separate test covers a size of 0 and a
 * null buffer.
 */
#include "ko_test.h"

#include <pjmedia-videodev/errno.h>

#include <string>
#include <vector>

namespace {

struct TextCase
{
    const char *name;
    pj_status_t code;
    size_t bufsize;
    const char *text;
};

const TextCase kCases[] = {
    {"notready", 520007, 96, "video device not ready (PJMEDIA_EVID_NOTREADY)"},
    {"invcap", 520008, 96, "Invalid or unsupported video capability (PJMEDIA_EVID_INVCAP)"},
    {"before_rows", 520006, 96, "Unknown pjmedia-videodev error 520006"},
    {"after_rows", 520009, 96, "Unknown pjmedia-videodev error 520009"},
    {"range_end", 569999, 96, "Unknown pjmedia-videodev error 569999"},
    {"audio_range", 420007, 96, "Unknown pjmedia-videodev error 420007"},
    {"cut", 520008, 8, "Invalid"},
};

class VideodevStrerror : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(VideodevStrerror, GivesTheTextCutToTheBuffer)
{
    const TextCase &c = GetParam();
    // Four extra '#' bytes reveal a write past the stated size. In the "cut" row, 8 bytes hold the
    // 7 letters of "Invalid" and the terminator.
    std::vector<char> buf(c.bufsize + 4, '#');
    pj_str_t s = pjmedia_videodev_strerror(c.code, buf.data(), c.bufsize);
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen), c.text);
    EXPECT_EQ(buf[(size_t)s.slen], '\0');
    for (size_t i = c.bufsize; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], '#') << "wrote past the buffer at " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, VideodevStrerror, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(VideodevStrerrorEdge, NoBufferGivesAnEmptyText)
{
    char guard = '#';
    EXPECT_EQ(pjmedia_videodev_strerror(520007, &guard, 0).slen, 0);
    EXPECT_EQ(guard, '#');
    EXPECT_EQ(pjmedia_videodev_strerror(520007, nullptr, 32).slen, 0);
}

} // namespace
