/*
 * Checks the helpers that copy or move bytes into a pjmedia_frame of limited capacity: the bytes
 * written, the status returned and what becomes of the frame's size. Destinations sit inside a
 * GuardedBuf, whose pattern bytes reveal a write outside the expected range. Two tables cover the
 * limits, and log_ shows whether a truncation or a zero capacity was reported. The whole-frame
 * copy sets the destination's size, while the offset forms leave it to the caller.
 */
#include "ko_test.h"

#include <pjmedia/frame.h>
#include <pj/errno.h>

#include <array>
#include <string>

namespace {

class FrameTest : public ko_test::EngineTest
{
};

/* A destination of `room` bytes between guard bytes that must not change. */
struct GuardedBuf
{
    // Source bytes are ASCII, below 0x80, so one that strays into a guard always differs from this
    // value.
    static constexpr pj_uint8_t kGuard = 0xA5;
    static constexpr size_t kPad = 16;
    // Leaves 80 bytes from data() on, so that even 36 source bytes copied without a limit, or 4
    // bytes at offset 40, would land inside the array where the guard check can see them.
    std::array<pj_uint8_t, 96> raw;
    GuardedBuf() { raw.fill(kGuard); }
    pj_uint8_t *data() { return raw.data() + kPad; }
    /* Untouched outside [0, room). */
    bool guards_intact(size_t room) const
    {
        // With room 7, bytes 0 to 15 and 23 to 95 must hold the guard value. With room 0 the whole
        // array must, which proves that nothing was written.
        for (size_t i = 0; i < raw.size(); ++i)
            if ((i < kPad || i >= kPad + room) && raw[i] != kGuard)
                return false;
        return true;
    }
    std::string text(size_t n) { return std::string((const char *)data(), n); }
};

const char kSource[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The frame points straight at the constant and owns nothing. The cast drops const because buf is
// a plain void pointer, so this frame may serve as a source but not as a destination.
pjmedia_frame source_frame(size_t size)
{
    pjmedia_frame f = {};
    f.type = PJMEDIA_FRAME_TYPE_VIDEO;
    f.fmt_id = PJMEDIA_FOURCC('I', '4', '2', '0');
    f.buf = (void *)kSource;
    f.size = size;
    f.capacity = sizeof(kSource);
    f.timestamp.u64 = 123456789;
    f.bit_info = PJMEDIA_VID_FRM_KEYFRAME;
    f.width = 640;
    return f;
}

/* --- pjmedia_frame_buf_copy --------------------------------------------- */

struct CopyCase
{
    const char *name;
    size_t src_size, capacity;
    pj_status_t status;
    size_t size_after;      /* also the bytes written */
    const char *log;        /* a line that must appear, or nullptr */
};

void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.name; }

// A copy that does not fit is cut, not refused: 17 bytes into 16 write the first 16, set the size
// to 16 and still return PJ_ETOOSMALL, the 70019 of the log line.
const CopyCase kCopies[] = {
    {"fits", 10, 16, PJ_SUCCESS, 10, nullptr},
    {"exact", 16, 16, PJ_SUCCESS, 16, nullptr},
    {"one_too_many", 17, 16, PJ_ETOOSMALL, 16, "pj_memcpy_s error 70019, at "},
    {"far_too_many", 36, 4, PJ_ETOOSMALL, 4, "pj_memcpy_s error 70019, at "},
    {"empty_source", 0, 16, PJ_SUCCESS, 0, nullptr},
    /* No room said is no room: nothing is copied, and that is logged. */
    {"capacity_unknown", 12, 0, PJ_ETOOSMALL, 0,
     "pjmedia_frame_buf_copy dst_frame->capacity is 0, at "},
};

class FrameBufCopy : public FrameTest, public ::testing::WithParamInterface<CopyCase>
{
};

TEST_P(FrameBufCopy, CopiesWhatFitsAndLeavesGuards)
{
    const CopyCase &c = GetParam();
    GuardedBuf g;
    pjmedia_frame src = source_frame(c.src_size);
    pjmedia_frame dst = {};
    dst.buf = g.data();
    // A stale size that has to be replaced even when no byte is copied, as in the rows that expect
    // 0.
    dst.size = 99;
    dst.capacity = c.capacity;

    EXPECT_EQ(pjmedia_frame_buf_copy(&dst, &src), c.status);
    EXPECT_EQ(dst.size, c.size_after);
    EXPECT_EQ(g.text(c.size_after), std::string(kSource, c.size_after));
    EXPECT_TRUE(g.guards_intact(c.size_after));
    if (c.log) {
        EXPECT_TRUE(log_.contains(c.log)) << c.log;
    } else {
        // For these rows a null log means silence: a copy that fits must log nothing.
        EXPECT_TRUE(log_.lines().empty());
    }

    // Checked for each row, so the header fields must arrive even when the bytes were cut or not
    // copied at all.
    EXPECT_EQ(dst.type, PJMEDIA_FRAME_TYPE_VIDEO);
    EXPECT_EQ(dst.fmt_id, src.fmt_id);
    EXPECT_EQ(dst.timestamp.u64, src.timestamp.u64);
    EXPECT_EQ(dst.bit_info, src.bit_info);
    // The source has a width of 640 and dst started zeroed, so 0 shows that the field was left
    // out.
    EXPECT_EQ(dst.width, 0) << "only the header words travel";
    EXPECT_EQ(dst.capacity, c.capacity);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameBufCopy, ::testing::ValuesIn(kCopies),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(FrameTest, CopyWithAMissingBufferCopiesNoBytes)
{
    GuardedBuf g;
    pjmedia_frame src = source_frame(8), dst = {};
    dst.size = 5;
    dst.capacity = 16;
    EXPECT_EQ(pjmedia_frame_buf_copy(&dst, &src), PJ_EINVAL);
    EXPECT_EQ(dst.size, 0u) << "no size without bytes";

    src.buf = nullptr;
    dst.buf = g.data();
    // Set again because the call above zeroed it; otherwise the check after the next call would
    // prove nothing.
    dst.size = 5;
    EXPECT_EQ(pjmedia_frame_buf_copy(&dst, &src), PJ_EINVAL);
    EXPECT_EQ(dst.size, 0u);
    EXPECT_TRUE(g.guards_intact(0));

    EXPECT_EQ(pjmedia_frame_buf_copy(nullptr, &src), PJ_EINVAL);
    EXPECT_EQ(pjmedia_frame_buf_copy(&dst, nullptr), PJ_EINVAL);
}

/* --- copy and move with an offset --------------------------------------- */

enum class Kind { kCopy, kMove };

struct OffsetCase
{
    const char *name;
    Kind kind;
    size_t capacity, offset, len;
    pj_status_t status;
    size_t written;         /* bytes written at offset */
    // Unlike in CopyCase, nullptr means that the log is not looked at, not that it must be empty.
    const char *log;
};

void PrintTo(const OffsetCase &c, std::ostream *os) { *os << c.name; }

// The bytes written are the smaller of len and the room behind the offset: in "move_past_the_end",
// 16 - 10 = 6 of the 10 bytes land. A length of 0 succeeds even with the offset past the room.
const OffsetCase kOffsets[] = {
    {"copy_fits", Kind::kCopy, 16, 4, 8, PJ_SUCCESS, 8, nullptr},
    {"copy_up_to_the_end", Kind::kCopy, 16, 4, 12, PJ_SUCCESS, 12, nullptr},
    {"copy_past_the_end", Kind::kCopy, 16, 4, 20, PJ_ETOOSMALL, 12, "pj_memcpy_s error 70019"},
    /* An offset at or past the room must not wrap the remaining size. */
    {"copy_offset_at_room", Kind::kCopy, 16, 16, 4, PJ_ETOOSMALL, 0, nullptr},
    {"copy_offset_past_room", Kind::kCopy, 16, 40, 4, PJ_ETOOSMALL, 0, nullptr},
    {"copy_capacity_unknown", Kind::kCopy, 0, 4, 8, PJ_ETOOSMALL, 0,
     "pjmedia_frame_buf_copy_with_offset dst_frame->capacity is 0, at "},
    {"copy_nothing", Kind::kCopy, 16, 40, 0, PJ_SUCCESS, 0, nullptr},
    {"move_fits", Kind::kMove, 16, 2, 10, PJ_SUCCESS, 10, nullptr},
    {"move_past_the_end", Kind::kMove, 16, 10, 10, PJ_ETOOSMALL, 6, "pj_memmove_s error 70019"},
    {"move_offset_past_room", Kind::kMove, 16, 17, 1, PJ_ETOOSMALL, 0, nullptr},
    {"move_capacity_unknown", Kind::kMove, 0, 0, 5, PJ_ETOOSMALL, 0,
     "pjmedia_frame_buf_move_with_offset dst_frame->capacity is 0, at "},
};

class FrameBufOffset : public FrameTest, public ::testing::WithParamInterface<OffsetCase>
{
};

TEST_P(FrameBufOffset, WritesWithinTheRoom)
{
    const OffsetCase &c = GetParam();
    GuardedBuf g;
    pjmedia_frame dst = {};
    dst.buf = g.data();
    dst.size = 3;
    dst.capacity = c.capacity;
    // Both helpers take the same arguments, and here the source lies outside the destination.
    // Overlap is left to the test that moves within one buffer.
    pj_status_t st = c.kind == Kind::kCopy
                         ? pjmedia_frame_buf_copy_with_offset(&dst, c.offset, kSource, c.len)
                         : pjmedia_frame_buf_move_with_offset(&dst, c.offset, kSource, c.len);
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(dst.size, 3u) << "the size is the caller's";
    if (c.written) {
        EXPECT_EQ(std::string((const char *)g.data() + c.offset, c.written),
                  std::string(kSource, c.written));
    }
    /* Nothing before the offset or past the written bytes. */
    for (size_t i = 0; i < g.raw.size(); ++i) {
        // Indexes count from the start of raw. For "copy_past_the_end" bytes 20 to 31 may change,
        // and 32 is the first byte past the room. When nothing is written the range is empty and
        // every byte must be a guard.
        bool inside = i >= GuardedBuf::kPad + c.offset &&
                      i < GuardedBuf::kPad + c.offset + c.written;
        if (!inside) {
            EXPECT_EQ(g.raw[i], GuardedBuf::kGuard) << "byte " << i;
        }
    }
    if (c.log) {
        EXPECT_TRUE(log_.contains(c.log)) << c.log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameBufOffset, ::testing::ValuesIn(kOffsets),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(FrameTest, MoveUpWithinTheSameBufferOverlaps)
{
    /* A stored payload moved up behind a new one of 3 bytes. */
    GuardedBuf g;
    memcpy(g.data(), "ABCD", 4);
    pjmedia_frame f = {};
    f.buf = g.data();
    f.size = 4;
    f.capacity = 7;
    // Bytes 0 to 3 go to 3 to 6 and share byte 3. A plain forward copy would overwrite the "D"
    // before reading it and end in "ABCABCA".
    EXPECT_EQ(pjmedia_frame_buf_move_with_offset(&f, 3, f.buf, 4), PJ_SUCCESS);
    EXPECT_EQ(g.text(7), "ABCABCD");
    EXPECT_TRUE(g.guards_intact(7));

    /* One byte less room: the prefix that fits. */
    GuardedBuf h;
    memcpy(h.data(), "ABCD", 4);
    f.buf = h.data();
    f.capacity = 6;
    // Only 6 - 3 = 3 bytes fit, so "ABC" lands over the old "D" and the last byte of the payload
    // is lost.
    EXPECT_EQ(pjmedia_frame_buf_move_with_offset(&f, 3, f.buf, 4), PJ_ETOOSMALL);
    EXPECT_EQ(h.text(6), "ABCABC");
    EXPECT_TRUE(h.guards_intact(6));
}

TEST_F(FrameTest, OffsetHelpersRefuseMissingBuffers)
{
    pjmedia_frame f = {};
    // Room is given so that the refusal can only come from the missing buffer and not from a zero
    // capacity.
    f.capacity = 16;
    EXPECT_EQ(pjmedia_frame_buf_copy_with_offset(&f, 0, kSource, 4), PJ_EINVAL);
    EXPECT_EQ(pjmedia_frame_buf_move_with_offset(&f, 0, kSource, 4), PJ_EINVAL);
    GuardedBuf g;
    f.buf = g.data();
    EXPECT_EQ(pjmedia_frame_buf_copy_with_offset(&f, 0, nullptr, 4), PJ_EINVAL);
    EXPECT_EQ(pjmedia_frame_buf_move_with_offset(&f, 0, nullptr, 4), PJ_EINVAL);
    EXPECT_EQ(pjmedia_frame_buf_copy_with_offset(nullptr, 0, kSource, 4), PJ_EINVAL);
    EXPECT_TRUE(g.guards_intact(0));
}

} // namespace
