/* The codec's two repacketizers: appends under a byte limit, the emitted
 * size worked out before the packet is built, the ranges and fits the
 * audio stream emits for its prefix of older frames. */
#include "ko_opus_fixture.h"

#include <pj/errno.h>

#include <numeric>

namespace {

using RepackTest = ko_test::OpusCodecTest;

// Of the two slots, this is the one whose appends accept a byte limit. The same non-zero limit on
// kSecond is refused with PJ_EINVAL.
const unsigned kFirst = PJMEDIA_CODEC_REPACK_FIRST;
const unsigned kSecond = PJMEDIA_CODEC_REPACK_SECOND;

/* One-frame packets of the given frame lengths (SILK NB 20 ms, code 0). */
std::vector<std::vector<pj_uint8_t>> packets(const std::vector<unsigned> &lens,
                                             pj_uint8_t toc = 0x08)
{
    std::vector<std::vector<pj_uint8_t>> out;
    for (unsigned len : lens) {
        // One byte longer than the frame, since a code 0 packet is its TOC followed by the frame
        // data with no length field.
        std::vector<pj_uint8_t> p(1 + len);
        p[0] = toc;
        // The payload depends on position and length, so frames of different lengths also differ
        // in content. Frames of equal length are identical.
        for (unsigned i = 1; i <= len; ++i)
            p[i] = (pj_uint8_t)(i * 7 + len);
        out.push_back(p);
    }
    return out;
}

// Wraps a packet without copying it. The frame points into pkt, so the vector must outlive the
// frame and must not be resized while it is in use. The content flags go into bit_info, and an
// append with none of them set is ignored.
pjmedia_frame frame_of(std::vector<pj_uint8_t> &pkt, pj_uint32_t content)
{
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    f.buf = pkt.data();
    f.size = pkt.size();
    f.capacity = pkt.size();
    f.bit_info = content;
    return f;
}

// What one emit call gave back. The frame still points into the caller's buffer, which the next
// out_range call refills, while bytes is a copy that stays valid.
struct Out
{
    pj_status_t st;
    unsigned len;
    pjmedia_frame frame;
    std::vector<pj_uint8_t> bytes;
};

// Emits frames first to last of one slot and checks that nothing lands beyond the room. A last of
// -1 means up to the newest frame collected, so 1 and -1 on three frames emit the second and
// third.
Out out_range(pjmedia_codec *c, unsigned which, int first, int last, unsigned room,
              std::vector<pj_uint8_t> &buf)
{
    Out o;
    // Eight guard bytes follow the room the codec is told about. They make a small overrun visible
    // even without a memory checker.
    buf.assign(room + 8, 0xee);
    std::memset(&o.frame, 0, sizeof(o.frame));
    o.frame.buf = buf.data();
    o.frame.capacity = room;
    // The length works both ways: the room goes in and the emitted size comes out, or 0 when the
    // call fails.
    o.len = room;
    o.st = c->op->repacketizer_out_range(c, which, PJMEDIA_AUD_FRM_OPUS_REGULAR, first, last,
                                         &o.len, &o.frame);
    for (unsigned i = room; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], 0xee) << "written past the room at " << i;
    // A failed call leaves the length at 0, so the copy is then empty.
    o.bytes.assign(buf.begin(), buf.begin() + o.len);
    return o;
}

TEST_F(RepackTest, ThreeFramesOf252And100And100Make457Bytes)
{
    pjmedia_codec *c = open(defaults(16000));
    ASSERT_NE(c, nullptr);
    auto pkts = packets({252, 100, 100});
    ASSERT_EQ(c->op->repacketizer_init(c, kFirst), PJ_SUCCESS);
    for (auto &p : pkts) {
        pjmedia_frame f = frame_of(p, PJMEDIA_AUD_FRM_OPUS_REGULAR);
        // The size after each append is checked, not only the final one: 253 bytes with one frame,
        // 355 with two, then exactly 457 with three.
        ASSERT_EQ(c->op->repacketizer_cat(c, kFirst, &f, 457), PJ_SUCCESS);
    }
    std::vector<pj_uint8_t> buf;
    Out o = out_range(c, kFirst, 0, -1, 1500, buf);
    ASSERT_EQ(o.st, PJ_SUCCESS);
    /* TOC, count byte, lengths 2 + 1, data 452. */
    EXPECT_EQ(o.len, 457u);
    EXPECT_EQ(o.frame.size, 457u);
    EXPECT_EQ(o.frame.type, PJMEDIA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(o.frame.bit_info, PJMEDIA_AUD_FRM_OPUS_REGULAR);
    EXPECT_EQ(opus_packet_get_nb_frames(o.bytes.data(), (opus_int32)o.len), 3);

    /* A limit of 456 refuses the third and keeps two. */
    ASSERT_EQ(c->op->repacketizer_init(c, kFirst), PJ_SUCCESS);
    // The running sizes are again 253, 355 and 457. Only the last exceeds 456, and the refusal
    // must leave the first two frames ready to emit.
    for (int i = 0; i < 3; ++i) {
        pjmedia_frame f = frame_of(pkts[i], PJMEDIA_AUD_FRM_OPUS_REGULAR);
        EXPECT_EQ(c->op->repacketizer_cat(c, kFirst, &f, 456), i < 2 ? PJ_SUCCESS : PJ_ETOOBIG)
            << i;
    }
    o = out_range(c, kFirst, 0, -1, 1500, buf);
    ASSERT_EQ(o.st, PJ_SUCCESS);
    EXPECT_EQ(opus_packet_get_nb_frames(o.bytes.data(), (opus_int32)o.len), 2);
    // Two frames of unequal length use code 2: the TOC, a two-byte length because 252 is too large
    // for one byte, and 252 + 100 bytes of data.
    EXPECT_EQ(o.len, 1u + 2 + 352);
}

/* The size the limit is checked against is the size the library emits. */
TEST_F(RepackTest, TheLimitIsTheEmittedSizeForEveryFraming)
{
    // The sets reach each framing. A single frame is code 0, an equal pair code 1 (201 bytes for
    // 100 and 100), an unequal pair code 2 (152 for 100 and 50). Three or more are code 3, with
    // lengths stored only when they differ. With five frames of 40 the packet is 202 bytes, and
    // adding 41 makes it 248 rather than 243, because five length bytes appear at once.
    const std::vector<std::vector<unsigned>> sets = {
        {100}, {100, 100}, {100, 50}, {300, 100}, {100, 100, 100}, {251, 252, 10},
        {40, 40, 40, 40, 40, 41}, {1, 1, 1}, {600, 600}, {252, 252, 252}};
    pjmedia_codec *c = open(defaults(16000));
    ASSERT_NE(c, nullptr);
    for (const auto &lens : sets) {
        SCOPED_TRACE(::testing::PrintToString(lens));
        auto pkts = packets(lens);
        /* The size without a limit... */
        ASSERT_EQ(c->op->repacketizer_init(c, kFirst), PJ_SUCCESS);
        for (auto &p : pkts) {
            pjmedia_frame f = frame_of(p, PJMEDIA_AUD_FRM_OPUS_REGULAR);
            ASSERT_EQ(c->op->repacketizer_cat(c, kFirst, &f, 0), PJ_SUCCESS);
        }
        std::vector<pj_uint8_t> buf;
        const Out all = out_range(c, kFirst, 0, -1, 4000, buf);
        ASSERT_EQ(all.st, PJ_SUCCESS);
        /* ...passes a limit of exactly that size, and one byte less refuses
         * the last frame. */
        for (unsigned limit : {all.len, all.len - 1}) {
            ASSERT_EQ(c->op->repacketizer_init(c, kFirst), PJ_SUCCESS);
            pj_status_t last = PJ_SUCCESS;
            for (size_t i = 0; i < pkts.size(); ++i) {
                pjmedia_frame f = frame_of(pkts[i], PJMEDIA_AUD_FRM_OPUS_REGULAR);
                last = c->op->repacketizer_cat(c, kFirst, &f, limit);
                // Under the tighter limit only the final append may fail. A refusal any earlier
                // would mean the size had been overestimated.
                if (i + 1 < pkts.size() && limit == all.len - 1) {
                    ASSERT_EQ(last, PJ_SUCCESS) << i;
                }
            }
            EXPECT_EQ(last, limit == all.len ? PJ_SUCCESS : PJ_ETOOBIG) << limit;
        }
        /* Too little room for the whole packet: the library's error. */
        ASSERT_EQ(c->op->repacketizer_init(c, kFirst), PJ_SUCCESS);
        // Collected again without a limit, so that the failure below comes from the output room
        // and not from an append.
        for (auto &p : pkts) {
            pjmedia_frame f = frame_of(p, PJMEDIA_AUD_FRM_OPUS_REGULAR);
            ASSERT_EQ(c->op->repacketizer_cat(c, kFirst, &f, 0), PJ_SUCCESS);
        }
        const Out small = out_range(c, kFirst, 0, -1, all.len - 1, buf);
        EXPECT_EQ(small.st, PJ_ETOOBIG);
        EXPECT_EQ(small.len, 0u);
        EXPECT_EQ(small.frame.size, 0u);
    }
}

TEST_F(RepackTest, AppendsRefuseWhatTheyCannotTake)
{
    pjmedia_codec *c = open(defaults(16000));
    ASSERT_NE(c, nullptr);
    auto pkts = packets({50, 50, 50, 50, 50, 50, 50});
    // This TOC selects a CELT configuration, whereas the other packets are SILK. Both last 20 ms,
    // so the mismatch lies in the configuration and not in the duration.
    auto celt = packets({50}, 0xf8);
    ASSERT_EQ(c->op->repacketizer_init(c, kFirst), PJ_SUCCESS);
    ASSERT_EQ(c->op->repacketizer_init(c, kSecond), PJ_SUCCESS);

    pjmedia_frame f = frame_of(pkts[0], 0);
    // An ignored frame is not stored. The count of six further down depends on that, because this
    // same packet is appended again with flags set.
    EXPECT_EQ(c->op->repacketizer_cat(c, kFirst, &f, 0), PJ_EIGNORED) << "no content flags";
    f = frame_of(pkts[0], PJMEDIA_AUD_FRM_OPUS_REDUNDANCY);
    EXPECT_EQ(c->op->repacketizer_cat(c, kSecond, &f, 100), PJ_EINVAL) << "limit on the second";
    EXPECT_EQ(c->op->repacketizer_cat(c, kSecond, &f, 0), PJ_SUCCESS);
    EXPECT_EQ(c->op->repacketizer_cat(c, kFirst, &f, 0), PJ_SUCCESS);
    f = frame_of(celt[0], PJMEDIA_AUD_FRM_OPUS_REGULAR);
    // A packet has one TOC for its frames, so a frame of another configuration cannot join. The
    // slot keeps what it had and goes on accepting matching frames.
    EXPECT_EQ(c->op->repacketizer_cat(c, kFirst, &f, 0), PJ_EINVALIDOP) << "another TOC";
    /* Six 20 ms frames make 120 ms: the seventh does not fit a packet. */
    for (int i = 1; i < 7; ++i) {
        f = frame_of(pkts[i], PJMEDIA_AUD_FRM_OPUS_REGULAR);
        EXPECT_EQ(c->op->repacketizer_cat(c, kFirst, &f, 0),
                  i < 6 ? PJ_SUCCESS : PJ_EINVALIDOP) << i;
    }
    std::vector<pj_uint8_t> buf;
    Out o = out_range(c, kFirst, 0, -1, 1500, buf);
    ASSERT_EQ(o.st, PJ_SUCCESS);
    EXPECT_EQ(opus_packet_get_nb_frames(o.bytes.data(), (opus_int32)o.len), 6);
    /* The second kept its one frame. */
    o = out_range(c, kSecond, 0, -1, 1500, buf);
    ASSERT_EQ(o.st, PJ_SUCCESS);
    EXPECT_EQ(o.len, 51u);
}

TEST_F(RepackTest, RangesCheckTheirBounds)
{
    pjmedia_codec *c = open(defaults(16000));
    ASSERT_NE(c, nullptr);
    std::vector<pj_uint8_t> buf;
    ASSERT_EQ(c->op->repacketizer_init(c, kFirst), PJ_SUCCESS);
    EXPECT_EQ(out_range(c, kFirst, 0, -1, 1500, buf).st, PJ_EIGNORED) << "nothing collected";

    auto pkts = packets({60, 70, 80});
    for (auto &p : pkts) {
        pjmedia_frame f = frame_of(p, PJMEDIA_AUD_FRM_OPUS_REGULAR);
        ASSERT_EQ(c->op->repacketizer_cat(c, kFirst, &f, 0), PJ_SUCCESS);
    }
    // A start past the collected frames gives PJ_EINVALIDOP, even when the end is out of range
    // too, as in 5..6. A negative start, a reversed range or an end past the last frame gives
    // PJ_EINVAL.
    struct Case { int first, last; pj_status_t st; unsigned len; };
    const Case cases[] = {
        {-1, 0, PJ_EINVAL, 0}, {2, 1, PJ_EINVAL, 0}, {3, -1, PJ_EINVALIDOP, 0},
        {5, 6, PJ_EINVALIDOP, 0}, {0, 3, PJ_EINVAL, 0},
        {1, -1, PJ_SUCCESS, 1 + 1 + 150}, {2, 2, PJ_SUCCESS, 81}, {0, 0, PJ_SUCCESS, 61},
        {0, 2, PJ_SUCCESS, 1 + 1 + 2 + 210},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.first << ".." << k.last);
        const Out o = out_range(c, kFirst, k.first, k.last, 1500, buf);
        EXPECT_EQ(o.st, k.st);
        EXPECT_EQ(o.len, k.len);
        EXPECT_EQ(o.frame.size, k.len);
        // A refused range also resets the frame type, so a caller that looks only at the frame
        // sees nothing to send.
        EXPECT_EQ(o.frame.type, k.len ? PJMEDIA_FRAME_TYPE_AUDIO : PJMEDIA_FRAME_TYPE_NONE);
    }
    /* A one-byte room: nothing fits. */
    EXPECT_EQ(out_range(c, kFirst, 0, 0, 1, buf).st, PJ_ETOOBIG);

    /* All of them through repacketizer_out, with the caller's flags. */
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    buf.assign(1500, 0);
    f.buf = buf.data();
    f.capacity = buf.size();
    unsigned len = 1500;
    ASSERT_EQ(c->op->repacketizer_out(c, kFirst, PJMEDIA_AUD_FRM_OPUS_REDUNDANCY, &len, &f),
              PJ_SUCCESS);
    // One TOC, one count byte, two stored lengths and 60 + 70 + 80 bytes of data.
    EXPECT_EQ(len, 214u);
    EXPECT_EQ(f.bit_info, PJMEDIA_AUD_FRM_OPUS_REDUNDANCY);

    /* Resetting the first clears its accounting: a new limit starts over. */
    ASSERT_EQ(c->op->repacketizer_init(c, kFirst), PJ_SUCCESS);
    pjmedia_frame one = frame_of(pkts[0], PJMEDIA_AUD_FRM_OPUS_REGULAR);
    // The limit is exactly one TOC plus 60 bytes. Any size carried over from the three earlier
    // frames would make this append fail.
    EXPECT_EQ(c->op->repacketizer_cat(c, kFirst, &one, 61), PJ_SUCCESS);
}

// Equal frames of 100 bytes make packets of 101, 201, 302 and 402 bytes for one to four frames,
// which gives the expected lengths in the table.
TEST_F(RepackTest, FitEmitsTheLongestRunThatFits)
{
    pjmedia_codec *c = open(defaults(16000));
    ASSERT_NE(c, nullptr);
    auto pkts = packets({100, 100, 100, 100});
    ASSERT_EQ(c->op->repacketizer_init(c, kSecond), PJ_SUCCESS);
    for (auto &p : pkts) {
        pjmedia_frame f = frame_of(p, PJMEDIA_AUD_FRM_OPUS_REGULAR);
        ASSERT_EQ(c->op->repacketizer_cat(c, kSecond, &f, 0), PJ_SUCCESS);
    }
    struct Case { int first; unsigned room; pj_status_t st; int last; unsigned len; };
    const Case cases[] = {
        {0, 250, PJ_SUCCESS, 1, 201},       /* three would be 302 */
        {0, 302, PJ_SUCCESS, 2, 302},
        {0, 1500, PJ_SUCCESS, 3, 402},
        {1, 202, PJ_SUCCESS, 2, 201},
        {3, 101, PJ_SUCCESS, 3, 101},
        {2, 100, PJ_ETOOBIG, -7, 0},        /* not even one */
        {4, 1500, PJ_EINVALIDOP, -7, 0},
        {-1, 1500, PJ_EINVAL, -7, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.first << " in " << k.room);
        std::vector<pj_uint8_t> buf(k.room + 8, 0xee);
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.buf = buf.data();
        f.capacity = k.room;
        unsigned len = k.room;
        // The call writes the index of the last frame emitted only when it succeeds. The value -7
        // is no valid index, so finding it afterwards shows the variable was left alone.
        int last = -7;
        EXPECT_EQ(c->op->repacketizer_out_fit(c, kSecond, PJMEDIA_AUD_FRM_OPUS_REGULAR, k.first,
                                              &last, &len, &f), k.st);
        EXPECT_EQ(last, k.last);
        EXPECT_EQ(len, k.len);
        EXPECT_EQ(f.size, k.len);
        for (unsigned i = k.room; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xee);
    }
}

} // namespace
