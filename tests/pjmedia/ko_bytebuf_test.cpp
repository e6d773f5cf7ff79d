/*
 * Checks ko_bytebuf, a cursor made of a data pointer, a size and a position, through its reads,
 * writes, moves, sub-cursors and tail cuts. A refused read, write or move must leave the position
 * and the bytes as they were. Reads and writes return PJ_EEOF when nothing is left and
 * PJ_ETOOSMALL when some bytes are left but too few; the calls that only move or cut know just the
 * second. A small record parser chains these calls to show that the first error reaches the
 * caller.
 */
#include "ko_test.h"

#include <pjmedia/ko_bytebuf.h>

#include <pj/errno.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using ko_test::EngineTest;

class KoBytebufTest : public EngineTest
{
};

/* --- reads --------------------------------------------------------------- */

TEST_F(KoBytebufTest, FourByteCursorReadsAllThenReportsEndOfData)
{
    const std::vector<pj_uint8_t> src = {1, 2, 3, 4};   /* exact size */
    ko_bytebuf b;
    ASSERT_EQ(ko_bytebuf_init(&b, src.data(), src.size()), PJ_SUCCESS);

    pj_uint8_t out[4] = {};
    ASSERT_EQ(ko_bytebuf_read(&b, out, 4), PJ_SUCCESS);
    EXPECT_EQ(std::memcmp(out, src.data(), 4), 0);
    EXPECT_EQ(ko_bytebuf_remaining(&b), 0u);

    // A value not found in the source, so a byte copied by the refused read would show.
    pj_uint8_t one = 0xee;
    EXPECT_EQ(ko_bytebuf_read(&b, &one, 1), PJ_EEOF);
    EXPECT_EQ(one, 0xee);
    EXPECT_EQ(b.pos, 4u);
}

TEST_F(KoBytebufTest, ShortReadCopiesNothingAndKeepsPosition)
{
    const std::vector<pj_uint8_t> src = {1, 2, 3, 4};
    ko_bytebuf b;
    ASSERT_EQ(ko_bytebuf_init(&b, src.data(), src.size()), PJ_SUCCESS);

    std::array<pj_uint8_t, 5> out;
    out.fill(0xee);
    EXPECT_EQ(ko_bytebuf_read(&b, out.data(), 5), PJ_ETOOSMALL);
    for (pj_uint8_t v : out)
        EXPECT_EQ(v, 0xee);
    EXPECT_EQ(b.pos, 0u);

    /* The four that are there can still be read afterwards. */
    EXPECT_EQ(ko_bytebuf_read(&b, out.data(), 4), PJ_SUCCESS);
}

struct ReadCase
{
    const char *name;
    pj_size_t pos;      /* of a 4-byte cursor */
    pj_size_t n;
    bool null_dst;
    pj_status_t expected;
};

// Bad arguments are judged before the end of data: a zero length at the end is PJ_EINVAL, not
// PJ_EEOF. In the last row 1 + (pj_size_t)-1 wraps to 0, so a test of pos + n against the size
// would let it through; n has to be compared with the 3 bytes left.
const ReadCase kReadCases[] = {
    {"whole", 0, 4, false, PJ_SUCCESS},
    {"last_byte", 3, 1, false, PJ_SUCCESS},
    {"one_past_from_start", 0, 5, false, PJ_ETOOSMALL},
    {"two_from_last_byte", 3, 2, false, PJ_ETOOSMALL},
    {"one_at_end", 4, 1, false, PJ_EEOF},
    {"many_at_end", 4, 100, false, PJ_EEOF},
    {"zero_length", 1, 0, false, PJ_EINVAL},
    {"zero_length_at_end", 4, 0, false, PJ_EINVAL},
    {"null_destination", 0, 1, true, PJ_EINVAL},
    {"huge_n_wraps_nothing", 1, (pj_size_t)-1, false, PJ_ETOOSMALL},
};

class KoBytebufReadTable : public EngineTest, public ::testing::WithParamInterface<ReadCase>
{
};

// Runs each row once as a read and once as a write, which must return the same status for the same
// position and length.
TEST_P(KoBytebufReadTable, ReadAndWriteGiveTheSameAnswer)
{
    const ReadCase &c = GetParam();
    std::vector<pj_uint8_t> mem = {10, 11, 12, 13};
    // At least one byte, so data() is not null for a zero length and only the null_dst row passes
    // null. At most 8, because the big lengths must be refused before the buffer is touched, and
    // (pj_size_t)-1 + 1 would wrap to 0.
    std::vector<pj_uint8_t> io(c.n < 8 ? c.n + 1 : 8, 0xee);

    // Separate cursors over the same bytes, so that the write starts at c.pos and not where the
    // read stopped.
    ko_bytebuf r, w;
    ASSERT_EQ(ko_bytebuf_init(&r, mem.data(), mem.size()), PJ_SUCCESS);
    ASSERT_EQ(ko_bytebuf_init(&w, mem.data(), mem.size()), PJ_SUCCESS);
    ASSERT_EQ(ko_bytebuf_set_pos(&r, c.pos), PJ_SUCCESS);
    ASSERT_EQ(ko_bytebuf_set_pos(&w, c.pos), PJ_SUCCESS);

    EXPECT_EQ(ko_bytebuf_read(&r, c.null_dst ? nullptr : io.data(), c.n), c.expected);
    EXPECT_EQ(r.pos, c.pos + (c.expected == PJ_SUCCESS ? c.n : 0));

    const std::vector<pj_uint8_t> before = mem;
    // Differs from the bytes in mem, so a refused write that still stored something is noticed.
    std::vector<pj_uint8_t> src(io.size(), 0x55);
    EXPECT_EQ(ko_bytebuf_write(&w, c.null_dst ? nullptr : src.data(), c.n), c.expected);
    if (c.expected != PJ_SUCCESS) {
        EXPECT_EQ(mem, before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KoBytebufReadTable, ::testing::ValuesIn(kReadCases),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- a record walked through the cursor ---------------------------------- */

/* Big-endian type (2), value length (2), value, 4-byte trailer. */
struct record
{
    pj_uint16_t type;
    // A copy owned by the record, so it stays valid after the packet buffer is gone.
    std::vector<pj_uint8_t> value;
    pj_uint32_t trailer;
};

// Reads n bytes as one big-endian number; n may be at most 4, the size of raw. The bytes 0x00 0x03
// give 3. On a failed read the cursor's status is passed on and *v is left alone.
pj_status_t read_be(ko_bytebuf *b, pj_uint32_t *v, pj_size_t n)
{
    pj_uint8_t raw[4];
    pj_status_t s = ko_bytebuf_read(b, raw, n);
    if (s != PJ_SUCCESS)
        return s;
    *v = 0;
    for (pj_size_t i = 0; i < n; ++i)
        *v = (*v << 8) | raw[i];
    return PJ_SUCCESS;
}

// Each step runs only if the one before succeeded, so the status returned is that of the first
// failure. The record is filled in after the last read has succeeded; a truncated packet leaves
// out unchanged.
pj_status_t parse_record(const pj_uint8_t *data, pj_size_t len, record *out)
{
    ko_bytebuf b, value;
    pj_uint32_t type, vlen;
    pj_status_t s = ko_bytebuf_init(&b, data, len);
    if (s == PJ_SUCCESS) s = read_be(&b, &type, 2);
    if (s == PJ_SUCCESS) s = read_be(&b, &vlen, 2);
    // Checks the claimed length against the bytes left and moves the outer cursor past the value
    // in one step. For the golden record b goes from 4 to 7, where the trailer starts.
    if (s == PJ_SUCCESS) s = ko_bytebuf_sub(&b, &value, vlen);
    if (s == PJ_SUCCESS) s = read_be(&b, &out->trailer, 4);
    if (s != PJ_SUCCESS)
        return s;
    out->type = (pj_uint16_t)type;
    // The length has passed the check in ko_bytebuf_sub by now, so the allocation cannot exceed
    // the packet's own size.
    out->value.resize(ko_bytebuf_remaining(&value));
    // A read of zero bytes returns PJ_EINVAL, so without this test a record with an empty value
    // would be rejected.
    if (!out->value.empty())
        s = ko_bytebuf_read(&value, out->value.data(), out->value.size());
    return s;
}

// clang-format off
const std::vector<pj_uint8_t> kRecord = {
    0x01, 0x01,                 /* type */
    0x00, 0x03,                 /* value length */
    'a', 'b', 'c',              /* value */
    0xde, 0xad, 0xbe, 0xef,     /* trailer */
};
// clang-format on

TEST_F(KoBytebufTest, GoldenRecordParses)
{
    record r;
    ASSERT_EQ(parse_record(kRecord.data(), kRecord.size(), &r), PJ_SUCCESS);
    EXPECT_EQ(r.type, 0x0101);
    EXPECT_EQ(r.value, (std::vector<pj_uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(r.trailer, 0xdeadbeefu);
}

TEST_F(KoBytebufTest, EveryTruncationOfTheRecordIsRejected)
{
    /* A cut on a field boundary leaves nothing for the next read (end of
     * data); a cut inside a field leaves a few bytes (short read). The
     * value is taken with a sub-cursor, whose advance only knows short. */
    const pj_status_t expected[] = {
        PJ_EEOF, PJ_ETOOSMALL,                          /* type */
        PJ_EEOF, PJ_ETOOSMALL,                          /* length */
        PJ_ETOOSMALL, PJ_ETOOSMALL, PJ_ETOOSMALL,       /* value */
        PJ_EEOF, PJ_ETOOSMALL, PJ_ETOOSMALL, PJ_ETOOSMALL,  /* trailer */
    };
    // One entry for each cut from 0 up to one byte short of the full record.
    ASSERT_EQ(std::size(expected), kRecord.size());
    for (size_t cut = 0; cut < kRecord.size(); ++cut) {
        SCOPED_TRACE(cut);
        /* Exact size, so any read past the cut is caught by the sanitizer. */
        std::vector<pj_uint8_t> buf(kRecord.begin(), kRecord.begin() + (long)cut);
        record r;
        // A cut of 0 passes null with size 0, which init accepts, so its PJ_EEOF comes from the
        // first read. A cut of 5 holds the header and one of the three value bytes and fails in
        // the sub-cursor; a cut of 7 ends right before the trailer and gives PJ_EEOF.
        EXPECT_EQ(parse_record(buf.empty() ? nullptr : buf.data(), buf.size(), &r),
                  expected[cut]);
    }
}

TEST_F(KoBytebufTest, LengthFieldLargerThanThePacketIsRefused)
{
    std::vector<pj_uint8_t> buf = kRecord;
    // The length field now claims 65535 bytes while 7 follow it.
    buf[2] = 0xff;
    buf[3] = 0xff;
    record r;
    EXPECT_EQ(parse_record(buf.data(), buf.size(), &r), PJ_ETOOSMALL);
}

/* --- positions, sub-cursors and cuts -------------------------------------- */

TEST_F(KoBytebufTest, SetPosAllowsTheEndButNotBeyond)
{
    const std::vector<pj_uint8_t> src = {1, 2, 3, 4};
    ko_bytebuf b;
    ASSERT_EQ(ko_bytebuf_init(&b, src.data(), src.size()), PJ_SUCCESS);
    EXPECT_EQ(ko_bytebuf_set_pos(&b, 4), PJ_SUCCESS);
    EXPECT_EQ(ko_bytebuf_remaining(&b), 0u);
    // At the end the pointer is one past the last byte: it may be compared but not read.
    EXPECT_EQ(ko_bytebuf_cur(&b), src.data() + 4);
    EXPECT_EQ(ko_bytebuf_set_pos(&b, 5), PJ_ETOOSMALL);
    EXPECT_EQ(b.pos, 4u);
    // The position can go back as well as forward.
    EXPECT_EQ(ko_bytebuf_set_pos(&b, 1), PJ_SUCCESS);
    EXPECT_EQ(*ko_bytebuf_cur(&b), 2);
}

TEST_F(KoBytebufTest, AdvanceStopsAtTheEnd)
{
    const std::vector<pj_uint8_t> src = {1, 2, 3, 4};
    ko_bytebuf b;
    ASSERT_EQ(ko_bytebuf_init(&b, src.data(), src.size()), PJ_SUCCESS);
    EXPECT_EQ(ko_bytebuf_advance(&b, 3), PJ_SUCCESS);
    // One byte is left. The move is refused as a whole rather than stopped at the end, so the
    // position stays at 3.
    EXPECT_EQ(ko_bytebuf_advance(&b, 2), PJ_ETOOSMALL);
    EXPECT_EQ(b.pos, 3u);
    EXPECT_EQ(ko_bytebuf_advance(&b, 1), PJ_SUCCESS);
    // Moving by zero is fine even at the end, unlike a zero-length read.
    EXPECT_EQ(ko_bytebuf_advance(&b, 0), PJ_SUCCESS);
    EXPECT_EQ(ko_bytebuf_advance(&b, 1), PJ_ETOOSMALL);
}

TEST_F(KoBytebufTest, SubTakesTheNextBytesAndAdvancesTheOuterCursor)
{
    const std::vector<pj_uint8_t> src = {1, 2, 3, 4};
    ko_bytebuf b, sub;
    ASSERT_EQ(ko_bytebuf_init(&b, src.data(), src.size()), PJ_SUCCESS);
    ASSERT_EQ(ko_bytebuf_advance(&b, 1), PJ_SUCCESS);
    ASSERT_EQ(ko_bytebuf_sub(&b, &sub, 3), PJ_SUCCESS);
    EXPECT_EQ(b.pos, 4u);
    // The sub-cursor points into the outer cursor's memory and holds no copy, so that memory has
    // to outlive it.
    EXPECT_EQ(sub.data, src.data() + 1);
    EXPECT_EQ(ko_bytebuf_size(&sub), 3u);
    EXPECT_EQ(sub.pos, 0u);

    /* The sub-cursor ends where its bytes end, not where the outer does. */
    pj_uint8_t out[3];
    EXPECT_EQ(ko_bytebuf_read(&sub, out, 3), PJ_SUCCESS);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[2], 4);
    EXPECT_EQ(ko_bytebuf_read(&sub, out, 1), PJ_EEOF);
}

TEST_F(KoBytebufTest, FailedSubLeavesBothCursorsAlone)
{
    const std::vector<pj_uint8_t> src = {1, 2, 3, 4};
    ko_bytebuf b;
    ASSERT_EQ(ko_bytebuf_init(&b, src.data(), src.size()), PJ_SUCCESS);
    ASSERT_EQ(ko_bytebuf_advance(&b, 2), PJ_SUCCESS);
    pj_uint8_t marker = 0;
    // Filled with recognisable values, so that any field the failed call wrote would show.
    ko_bytebuf sub = {&marker, 77, 5};
    EXPECT_EQ(ko_bytebuf_sub(&b, &sub, 3), PJ_ETOOSMALL);
    EXPECT_EQ(sub.data, &marker);
    EXPECT_EQ(sub.size, 77u);
    EXPECT_EQ(sub.pos, 5u);
    EXPECT_EQ(b.pos, 2u);
}

TEST_F(KoBytebufTest, ShrinkCutsTheTailDownToThePosition)
{
    const std::vector<pj_uint8_t> src = {1, 2, 3, 4, 5, 6};
    ko_bytebuf b;
    ASSERT_EQ(ko_bytebuf_init(&b, src.data(), src.size()), PJ_SUCCESS);
    ASSERT_EQ(ko_bytebuf_advance(&b, 2), PJ_SUCCESS);
    // The count is taken from the tail and may not pass the position: of 6 bytes 2 are behind the
    // cursor, so at most 4 can go. Cutting 1 and then the remaining 3 brings the size down to 2.
    EXPECT_EQ(ko_bytebuf_shrink(&b, 5), PJ_ETOOSMALL);
    EXPECT_EQ(ko_bytebuf_size(&b), 6u);
    EXPECT_EQ(ko_bytebuf_shrink(&b, 1), PJ_SUCCESS);   /* a 1-byte trailer */
    EXPECT_EQ(ko_bytebuf_shrink(&b, ko_bytebuf_remaining(&b)), PJ_SUCCESS);
    EXPECT_EQ(ko_bytebuf_size(&b), b.pos);
    pj_uint8_t v;
    EXPECT_EQ(ko_bytebuf_read(&b, &v, 1), PJ_EEOF);
    EXPECT_EQ(ko_bytebuf_shrink(&b, 0), PJ_SUCCESS);
    EXPECT_EQ(ko_bytebuf_shrink(&b, 1), PJ_ETOOSMALL);
}

TEST_F(KoBytebufTest, PositionBeyondTheSizeCountsAsNothingLeft)
{
    const std::vector<pj_uint8_t> src = {1, 2, 3, 4};
    // The position lies one past the size, where an unsigned 2 - 3 would wrap to a huge remainder
    // and let reads run on.
    ko_bytebuf b = {(pj_uint8_t *)src.data(), 2, 3};   /* set by hand */
    EXPECT_EQ(ko_bytebuf_remaining(&b), 0u);
    pj_uint8_t v;
    EXPECT_EQ(ko_bytebuf_read(&b, &v, 1), PJ_EEOF);
    EXPECT_EQ(ko_bytebuf_advance(&b, 1), PJ_ETOOSMALL);
    EXPECT_EQ(ko_bytebuf_shrink(&b, 1), PJ_ETOOSMALL);
}

TEST_F(KoBytebufTest, InitRefusesMissingBytes)
{
    // Starts with junk in each field, so the checks below show that a refused init empties the
    // cursor instead of leaving the old size behind.
    ko_bytebuf b = {(pj_uint8_t *)this, 9, 9};
    EXPECT_EQ(ko_bytebuf_init(&b, nullptr, 16), PJ_EINVAL);
    EXPECT_EQ(ko_bytebuf_size(&b), 0u);
    pj_uint8_t v;
    EXPECT_EQ(ko_bytebuf_read(&b, &v, 1), PJ_EEOF);
    EXPECT_EQ(ko_bytebuf_init(&b, nullptr, 0), PJ_SUCCESS);   /* an empty packet */
    EXPECT_EQ(ko_bytebuf_init(nullptr, &v, 1), PJ_EINVAL);
}

/* --- writes -------------------------------------------------------------- */

TEST_F(KoBytebufTest, WritesStopAtTheEndAndLeaveTheGuardBytes)
{
    constexpr size_t kSize = 8, kGuard = 4;
    std::vector<pj_uint8_t> mem(kSize + kGuard, 0xff);
    ko_bytebuf b;
    // The cursor is told of 8 of the 12 bytes; the last 4 are guards it knows nothing about.
    ASSERT_EQ(ko_bytebuf_init(&b, mem.data(), kSize), PJ_SUCCESS);

    const pj_uint8_t head[6] = {1, 2, 3, 4, 5, 6};
    const pj_uint8_t tail[3] = {7, 8, 9};
    ASSERT_EQ(ko_bytebuf_write(&b, head, sizeof(head)), PJ_SUCCESS);
    // Two bytes are left and three are offered. The write is refused whole, with no partial copy,
    // so the next one still starts at byte 6.
    EXPECT_EQ(ko_bytebuf_write(&b, tail, sizeof(tail)), PJ_ETOOSMALL);
    EXPECT_EQ(mem[6], 0xff);   /* nothing of the refused write landed */
    EXPECT_EQ(mem[7], 0xff);
    ASSERT_EQ(ko_bytebuf_write(&b, tail, 2), PJ_SUCCESS);
    EXPECT_EQ(ko_bytebuf_write(&b, tail, 1), PJ_EEOF);

    EXPECT_EQ(std::vector<pj_uint8_t>(mem.begin(), mem.begin() + kSize),
              (std::vector<pj_uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    for (size_t i = kSize; i < mem.size(); ++i)
        EXPECT_EQ(mem[i], 0xff) << "guard byte " << i;
}

TEST_F(KoBytebufTest, WriteThroughSubCursorStaysInsideIt)
{
    std::vector<pj_uint8_t> mem(8, 0);
    ko_bytebuf b, sub;
    ASSERT_EQ(ko_bytebuf_init(&b, mem.data(), mem.size()), PJ_SUCCESS);
    ASSERT_EQ(ko_bytebuf_advance(&b, 2), PJ_SUCCESS);
    ASSERT_EQ(ko_bytebuf_sub(&b, &sub, 3), PJ_SUCCESS);
    const pj_uint8_t src[4] = {9, 9, 9, 9};
    // Four bytes would fit in the memory behind the sub-cursor's start at index 2, but its own
    // limit of 3 applies.
    EXPECT_EQ(ko_bytebuf_write(&sub, src, 4), PJ_ETOOSMALL);
    EXPECT_EQ(ko_bytebuf_write(&sub, src, 3), PJ_SUCCESS);
    EXPECT_EQ(mem, (std::vector<pj_uint8_t>{0, 0, 9, 9, 9, 0, 0, 0}));
}

} // namespace
