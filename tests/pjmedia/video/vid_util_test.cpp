/*
 * Checks two video helpers: the text made for a media format, and the lookup of a counter cell by
 * frame kind and codec. The format tests build a pjmedia_format, render it into a buffer of chosen
 * size, then compare the status, the text and the number of "Insufficient buffer size" log lines.
 * Filling buffers with '#' beforehand makes a missing terminator or a stray write visible. The
 * lookup test compares returned addresses with cells of a local table.
 */
#include "ko_test.h"

#include <pjmedia/errno.h>
#include <pjmedia/video/vid_util.h>

#include <pj/errno.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

class VidUtilTest : public ko_test::EngineTest
{
protected:
    static pjmedia_format video(pj_uint32_t id, unsigned w, unsigned h, pj_uint32_t avg_bps,
                                unsigned fps_num, unsigned fps_den)
    {
        // Zeroing first matters: the fields not set below, such as the key frame interval, profile
        // and level, reach the text as 0 and the expected strings rely on that.
        pjmedia_format f = {};
        f.id = id;
        f.type = PJMEDIA_TYPE_VIDEO;
        f.detail_type = PJMEDIA_FORMAT_DETAIL_VIDEO;
        f.det.vid.size = {w, h};
        f.det.vid.fps = {fps_num, fps_den};
        f.det.vid.avg_bps = avg_bps;
        return f;
    }
    // A cut text logs one such line, so tests expect 1 after PJ_ETOOSMALL and 0 after success or a
    // refused argument.
    size_t cut_lines() { return log_.count("Insufficient buffer size for logging"); }
};

/* --- format text -------------------------------------------------------- */

TEST_F(VidUtilTest, FormatTextByType)
{
    const struct
    {
        pj_uint32_t type;
        const char *text;
    } rows[] = {
        {PJMEDIA_TYPE_NONE, "NONE format"},
        {PJMEDIA_TYPE_AUDIO, "AUDIO format"},
        {PJMEDIA_TYPE_APPLICATION, "Application format"},
        {PJMEDIA_TYPE_UNKNOWN, "UNKNOWN format"},
        {5, ""},
        {0xFFFFFFFFu, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        pjmedia_format f = {};
        f.type = r.type;
        char buf[PJMEDIA_FORMAT_STR_SIZE];
        // With '#' in place, the empty text expected for types 5 and 0xFFFFFFFF proves that a
        // terminator was written.
        std::memset(buf, '#', sizeof(buf));
        ASSERT_EQ(pjmedia_format_to_str(&f, buf, sizeof(buf)), PJ_SUCCESS);
        EXPECT_STREQ(buf, r.text);
    }
    EXPECT_EQ(cut_lines(), 0u);
}

TEST_F(VidUtilTest, VideoFormatText)
{
    // The rate is printed in thousands: 500000 / 1000 gives "500kb".
    pjmedia_format f = video(PJMEDIA_FORMAT_I420, 640, 480, 500000, 30, 1);
    char buf[PJMEDIA_FORMAT_STR_SIZE];
    ASSERT_EQ(pjmedia_format_to_str(&f, buf, sizeof(buf)), PJ_SUCCESS);
    EXPECT_STREQ(buf, "VIDEO format = I420, size = 640 x 480, avg 500kb, @30:1 fps, "
                      "key frame interval: 0 sec, profile(level): 0(0)");

    /* The bitrate is rounded down; the id's bytes come as they lie. */
    f = video(PJMEDIA_FORMAT_VP8, 320, 180, 999, 15, 2);
    // The 999 bit/s set above shows the rounding: 999 / 1000 gives "0kb".
    f.det.vid.keyframe_interval = 4;
    f.det.vid.profile = 66;
    f.det.vid.level = 31;
    ASSERT_EQ(pjmedia_format_to_str(&f, buf, sizeof(buf)), PJ_SUCCESS);
    EXPECT_STREQ(buf, "VIDEO format = LVP8, size = 320 x 180, avg 0kb, @15:2 fps, "
                      "key frame interval: 4 sec, profile(level): 66(31)");
    EXPECT_EQ(cut_lines(), 0u);
}

/* The room callers give is enough for the widest values of every field. */
TEST_F(VidUtilTest, WidestVideoTextFitsTheRoom)
{
    // UINT_MAX takes ten digits in decimal, and the interval's -32768 below takes six characters
    // with its sign.
    pjmedia_format f = video(0xFFFFFFFFu, UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX);
    f.det.vid.keyframe_interval = -32768;
    f.det.vid.profile = UINT_MAX;
    f.det.vid.level = UINT_MAX;
    char buf[PJMEDIA_FORMAT_STR_SIZE];
    EXPECT_EQ(pjmedia_format_to_str(&f, buf, sizeof(buf)), PJ_SUCCESS);
    EXPECT_LT(strlen(buf), sizeof(buf));
    EXPECT_EQ(cut_lines(), 0u);
}

/* Every room from 1 to the text's length cuts it, terminated inside the
 * room; one more fits. Nothing is written outside the room. */
TEST_F(VidUtilTest, FormatTextCutToEveryRoom)
{
    const pjmedia_format f = video(PJMEDIA_FORMAT_I420, 1280, 720, 1500000, 30, 1);
    char full[PJMEDIA_FORMAT_STR_SIZE];
    ASSERT_EQ(pjmedia_format_to_str(&f, full, sizeof(full)), PJ_SUCCESS);
    const size_t n = strlen(full);

    // Room 0 is left out because it is an argument error, not a cut. At n + 1 the text and its
    // terminator just fit.
    for (size_t len = 1; len <= n + 1; ++len) {
        SCOPED_TRACE(len);
        log_.clear();
        // One guard byte stands on either side of the room: buf starts at index 1, so raw.back()
        // is buf[len].
        std::vector<char> raw(len + 2, '#');
        char *buf = raw.data() + 1;
        const pj_status_t want = len > n ? PJ_SUCCESS : PJ_ETOOSMALL;
        EXPECT_EQ(pjmedia_format_to_str(&f, buf, len), want);
        // A room of len holds len - 1 characters: with len 5 the text is "VIDE" plus the
        // terminator.
        EXPECT_EQ(std::string(buf), std::string(full, len - 1));
        EXPECT_EQ(raw.front(), '#');
        EXPECT_EQ(raw.back(), '#');
        EXPECT_EQ(cut_lines(), want == PJ_SUCCESS ? 0u : 1u);
    }
    /* A fixed text cut the same way. */
    pjmedia_format none = {};
    // Five bytes hold "NONE" and the terminator out of "NONE format".
    char small[5];
    EXPECT_EQ(pjmedia_format_to_str(&none, small, sizeof(small)), PJ_ETOOSMALL);
    EXPECT_STREQ(small, "NONE");
}

/* No room, no format or no buffer: nothing is written, not even the byte
 * before the buffer. */
TEST_F(VidUtilTest, FormatTextWithoutRoomWritesNothing)
{
    const pjmedia_format f = video(PJMEDIA_FORMAT_I420, 640, 480, 500000, 30, 1);
    char raw[8];
    std::memset(raw, '#', sizeof(raw));
    // Starting in the middle leaves four bytes to catch a terminator written at buf[len - 1] when
    // len is 0, which would land on raw[3].
    char *buf = raw + 4;

    EXPECT_EQ(pjmedia_format_to_str(&f, buf, 0), PJ_EINVAL);
    EXPECT_EQ(pjmedia_format_to_str(nullptr, buf, 4), PJ_EINVAL);
    EXPECT_EQ(pjmedia_format_to_str(&f, nullptr, 4), PJ_EINVAL);
    for (size_t i = 0; i < sizeof(raw); ++i)
        EXPECT_EQ(raw[i], '#') << "byte " << (long)i - 4;
    EXPECT_EQ(cut_lines(), 0u);
}

/* --- frame-kind counter table --------------------------------------------- */

TEST_F(VidUtilTest, FrameStatEntryOfKindAndCodec)
{
    // The first index is the frame kind and the second the codec, so a VP8 key frame belongs in
    // table[1][1].
    vid_codec_frame_stat_table table = {};
    const struct
    {
        const char *name;
        unsigned kind;
        pj_uint32_t fourcc;
        vid_codec_frame_stat *want;
    } rows[] = {
        {"p_h264", VID_CODEC_FRAME_P, PJMEDIA_FORMAT_H264, &table[0][0]},
        {"key_vp8", VID_CODEC_FRAME_KEY, PJMEDIA_FORMAT_VP8, &table[1][1]},
        {"ltrp_vp9", VID_CODEC_FRAME_LTRP, PJMEDIA_FORMAT_VP9, &table[2][2]},
        {"ltrp_h265_last", VID_CODEC_FRAME_LTRP, PJMEDIA_FORMAT_H265, &table[2][3]},
        {"kind_3", 3, PJMEDIA_FORMAT_VP8, nullptr},
        {"kind_huge", 0xFFFFFFFFu, PJMEDIA_FORMAT_VP8, nullptr},
        {"nv12", VID_CODEC_FRAME_KEY, PJMEDIA_FORMAT_NV12, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(vid_codec_frame_stat_entry(r.kind, r.fourcc, &table), r.want);
    }
    // Kind 0 and VP8 are valid here, so the null result comes from the missing table alone.
    EXPECT_EQ(vid_codec_frame_stat_entry(0, PJMEDIA_FORMAT_VP8, nullptr), nullptr);
}

} // namespace
