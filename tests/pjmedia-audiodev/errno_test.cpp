/*
 * Checks the text that pjmedia_audiodev_strerror gives for known and unknown codes, how it is cut
 * to a short buffer, and that nothing is written past the given size. The cases come from one
 * table, and a separate test covers a missing buffer.
 */
#include "ko_test.h"

#include <pjmedia-audiodev/errno.h>

#include <string>
#include <vector>

namespace {

// bufsize is the size passed to the call and includes the terminator.
struct TextCase
{
    const char *name;
    pj_status_t code;
    size_t bufsize;
    const char *text;
};

// Size 10 leaves nine characters and the terminator, so "Invalid audio device" becomes "Invalid
// a". Codes 420000 and 420013 sit just outside the known rows and get the generic text with their
// number.
const TextCase kCases[] = {
    {"err", 420001, 96, "Unspecified audio device error (PJMEDIA_EAUD_ERR)"},
    {"syserr", 420002, 96, "Unknown error from audio driver (PJMEDIA_EAUD_SYSERR)"},
    {"init", 420003, 96, "Audio subsystem not initialized (PJMEDIA_EAUD_INIT)"},
    {"invdev", 420004, 96, "Invalid audio device (PJMEDIA_EAUD_INVDEV)"},
    {"nodev", 420005, 96, "Found no audio devices (PJMEDIA_EAUD_NODEV)"},
    {"nodefdev", 420006, 96, "Unable to find default audio device (PJMEDIA_EAUD_NODEFDEV)"},
    {"notready", 420007, 96, "Audio device not ready (PJMEDIA_EAUD_NOTREADY)"},
    {"invcap", 420008, 96, "Invalid or unsupported audio capability (PJMEDIA_EAUD_INVCAP)"},
    {"invop", 420009, 96,
     "Invalid or unsupported audio device operation (PJMEDIA_EAUD_INVOP)"},
    {"badformat", 420010, 96, "Bad or invalid audio device format (PJMEDIA_EAUD_BADFORMAT)"},
    {"sampformat", 420011, 96, "Invalid audio device sample format (PJMEDIA_EAUD_SAMPFORMAT)"},
    {"badlatency", 420012, 96, "Bad audio latency setting (PJMEDIA_EAUD_BADLATENCY)"},
    {"after_last_row", 420013, 96, "Unknown pjmedia-audiodev error 420013"},
    {"range_start", 420000, 96, "Unknown pjmedia-audiodev error 420000"},
    {"outside_range", 470000, 96, "Unknown pjmedia-audiodev error 470000"},
    {"cut", 420004, 10, "Invalid a"},
    {"unknown_cut", 420013, 10, "Unknown p"},
};

class AudiodevStrerror : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(AudiodevStrerror, GivesTheTextCutToTheBuffer)
{
    const TextCase &c = GetParam();
    // Four extra '#' bytes follow the size that is passed on; a write past the end would change
    // them.
    std::vector<char> buf(c.bufsize + 4, '#');
    pj_str_t s = pjmedia_audiodev_strerror(c.code, buf.data(), c.bufsize);
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen), c.text);
    EXPECT_EQ(buf[(size_t)s.slen], '\0');
    for (size_t i = c.bufsize; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], '#') << "wrote past the buffer at " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, AudiodevStrerror, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

// A zero size must leave even the first byte alone, terminator included, and a null buffer must
// give length 0 whatever size is claimed.
TEST(AudiodevStrerrorEdge, NoBufferGivesAnEmptyText)
{
    char guard = '#';
    EXPECT_EQ(pjmedia_audiodev_strerror(420001, &guard, 0).slen, 0);
    EXPECT_EQ(guard, '#');
    EXPECT_EQ(pjmedia_audiodev_strerror(420001, nullptr, 32).slen, 0);
}

} // namespace
