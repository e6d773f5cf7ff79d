/* Cutting one payload from consecutive cached frames: where a packet
 * stops (gap, first-byte change, room, end of spurt), which entry gives
 * its timestamp, what trimming leaves out; with the PCM codec the payload
 * is checked byte for byte, with Opus on real encoded frames. */
#include "audio_codec_fixture.h"

#include <pjmedia/stream/stream_cache_repack.h>

#include <string>

namespace {

using RepackImpTest = ko_test::AudioCodecTest;

const unsigned kBody = 320;     /* 20 ms at 8 kHz */
// Starting away from 0 keeps frame numbers and entry indexes apart: entry 2 of an unbroken script
// has number 102.
const pj_uint32_t kFirstNumber = 100;

/* One PCM entry per letter: v voiced, s silent (flag byte 0), e empty,
 * x another first byte; g before a letter leaves a frame-number gap. Each
 * body is filled with its entry's index + 1. */
void fill(ko_stream_cache *c, const std::string &script)
{
    pj_uint32_t number = kFirstNumber;
    unsigned index = 0;
    for (size_t i = 0; i < script.size(); ++i) {
        // A gap uses up a number but no index, so "vvgv" gives the numbers 100, 101 and 103 to
        // entries 0, 1 and 2.
        if (script[i] == 'g') {
            ++number;
            continue;
        }
        std::vector<pj_uint8_t> bytes;
        if (script[i] != 'e') {
            // The whole buffer gets the fill value first, then the two head bytes are overwritten,
            // so the body alone tells which entry it came from.
            bytes.assign(KO_PCM_CODEC_HEAD + kBody, (pj_uint8_t)(index + 1));
            bytes[0] = script[i] == 'x' ? 0x10 : KO_PCM_CODEC_TOC;
            bytes[1] = script[i] == 's' ? 0x00 : 0x80;
        }
        // The last two arguments carry the index as well, which lets the test trace the info that
        // repacking returns to a single entry.
        ko_test::AudioCodecTest::push_bytes(c, number, bytes, 1000 + index, index);
        ++number;
        ++index;
    }
}

// One script and the outcome of one repack call over all its entries. Rows that are refused leave
// the timestamp columns at 0, since the loop moves on before it reads them.
struct Case
{
    const char *what;
    const char *script;
    unsigned room;
    bool trim;
    bool dtx_ts_fix;
    pj_status_t status;
    unsigned count;             /* entries used up */
    std::vector<unsigned> packed; /* entry indexes in the payload */
    unsigned ts_entry;          /* index of the entry giving the timestamp */
    pj_uint32_t ts_number;      /* its frame number */
};

TEST_F(RepackImpTest, PcmPacketsStopWhereTheirFramesStopFitting)
{
    const unsigned big = 1470;
    // Bodies share one two-byte head, so two frames need 2 + 640 = 642 bytes and a third would
    // need 962. A room of 320 cannot take even one frame, which needs 322. Trimming uses up silent
    // entries without packing them: "svvs" uses four and packs two, and "ss" uses both although
    // nothing is sent. The timestamp comes from the last packed entry, or from the empty entry
    // that ends the spurt when dtx_ts_fix is off.
    const Case cases[] = {
        {"three frames", "vvv", big, false, false, PJ_SUCCESS, 3, {0, 1, 2}, 2, 102},
        {"a gap ends the packet", "vvgv", big, false, false, PJ_SUCCESS, 2, {0, 1}, 1, 101},
        {"a first-byte change ends it", "vvx", big, false, false, PJ_SUCCESS, 2, {0, 1}, 1,
         101},
        {"room for two", "vvv", 2 + 2 * kBody, false, false, PJ_SUCCESS, 2, {0, 1}, 1, 101},
        {"end of spurt: its own timestamp", "vve", big, false, false, PJ_SUCCESS, 2, {0, 1}, 2,
         102},
        {"end of spurt: the frame before", "vve", big, false, true, PJ_SUCCESS, 2, {0, 1}, 1,
         101},
        {"an empty first entry", "evv", big, false, true, PJ_EIGNORED, 0, {}, 0, 0},
        {"no room for one frame", "vv", kBody, false, false, PJ_EIGNORED, 0, {}, 0, 0},
        {"trim: speech only", "svvs", big, true, false, PJ_SUCCESS, 4, {1, 2}, 2, 102},
        {"trim: no speech", "ss", big, true, false, PJ_EIGNORED, 2, {}, 0, 0},
    };
    pjmedia_codec *codec = open_pcm();
    ASSERT_NE(codec, nullptr);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ko_stream_cache *c = cache();
        fill(c, k.script);
        auto entries = unsent(c);
        // 20 ms at 8 samples per ms makes 160 timestamp units per frame, the factor in the
        // timestamp check below.
        stream_repack_ctx ctx = {codec, 20, 8, k.dtx_ts_fix ? PJ_TRUE : PJ_FALSE};
        // The 16 bytes beyond the room keep the 0xee pattern unless the call writes past its
        // limit.
        std::vector<pj_uint8_t> buf(k.room + 16, 0xee);
        pjmedia_frame out;
        std::memset(&out, 0, sizeof(out));
        out.buf = buf.data();
        out.capacity = k.room;
        // count and room go both ways: they bring in the number of entries and the byte limit, and
        // return the entries used up and the payload size.
        unsigned count = (unsigned)entries.size();
        unsigned room = k.room;
        // No row expects 99, so a dtx that the call left unset would fail the comparison.
        stream_repack_info info = {0, 99};
        const pj_status_t st = stream_cache_repack_imp(&ctx, STREAM_REPACK_NORMAL,
                                                       entries.data(), &count, &out, &room,
                                                       k.trim ? PJ_TRUE : PJ_FALSE, &info);
        // The entries point into the cache, so the unlock that goes with unsent() waits until
        // repacking has finished reading them.
        ko_stream_cache_unlock(c);
        EXPECT_EQ(st, k.status);
        EXPECT_EQ(count, k.count);
        for (size_t i = k.room; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xee) << "written past the room at " << i;
        if (k.status != PJ_SUCCESS)
            continue;
        // The expected payload has a single head however many frames it packs; the heads of the
        // later frames are dropped.
        std::vector<pj_uint8_t> want = {KO_PCM_CODEC_TOC, 0x80};
        for (unsigned idx : k.packed)
            want.insert(want.end(), kBody, (pj_uint8_t)(idx + 1));
        // This has to stop the test on a mismatch, because the comparison below uses room as the
        // end of a range in buf.
        ASSERT_EQ(room, want.size());
        EXPECT_EQ(out.size, want.size());
        EXPECT_EQ(std::vector<pj_uint8_t>(buf.begin(), buf.begin() + room), want);
        EXPECT_EQ(out.bit_info, STREAM_REPACK_NORMAL);
        EXPECT_EQ(out.timestamp.u64, 160u * k.ts_number);
        EXPECT_EQ(info.time, 1000u + k.ts_entry);
        EXPECT_EQ(info.dtx, k.ts_entry);
    }
}

TEST_F(RepackImpTest, OpusFramesOfAnotherTocEndThePacketAndItParsesBack)
{
    pjmedia_codec *wide = open_opus(16000);
    pjmedia_codec *narrow = open_opus(8000);
    ASSERT_NE(wide, nullptr);
    ASSERT_NE(narrow, nullptr);
    ko_stream_cache *c = cache();
    const auto sig16 = ko_test::tone(16000, 320 * 3);
    const auto sig8 = ko_test::tone(8000, 160);
    std::vector<std::vector<pj_uint8_t>> sent;
    for (unsigned f = 0; f < 3; ++f)
        sent.push_back(encode_into(wide, c, 50 + f, &sig16[f * 320], 320, 7000 + f));
    // Number 53 follows 52 without a gap and there is plenty of room, so only the different first
    // byte can end the packet before this frame.
    const auto other = encode_into(narrow, c, 53, sig8.data(), 160, 7003);
    ASSERT_NE(sent[0][0], other[0]) << "both rates gave the same table of contents";

    auto entries = unsent(c);
    ASSERT_EQ(entries.size(), 4u);
    stream_repack_ctx ctx = {wide, 20, 16, PJ_FALSE};
    std::vector<pj_uint8_t> buf(1470);
    pjmedia_frame out;
    std::memset(&out, 0, sizeof(out));
    out.buf = buf.data();
    out.capacity = buf.size();
    unsigned count = 4;
    unsigned room = (unsigned)buf.size();
    stream_repack_info info;
    // Drops what opening and encoding logged, so the message checked below must come from the
    // repack call.
    log_.clear();
    ASSERT_EQ(stream_cache_repack_imp(&ctx, STREAM_REPACK_FEC_PREFIX, entries.data(), &count,
                                      &out, &room, PJ_FALSE, &info),
              PJ_SUCCESS);
    ko_stream_cache_unlock(c);
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(log_.contains("implies TOC change, fpp = 3"));
    EXPECT_EQ(out.bit_info, STREAM_REPACK_FEC_PREFIX);
    // Three frames went in, 50 to 52, and the packet carries the timestamp of the last: 320 * 52 =
    // 16,640.
    EXPECT_EQ(out.timestamp.u64, 320u * 52);
    EXPECT_EQ(info.time, 7002u);

    pjmedia_frame frames[8];
    std::memset(frames, 0, sizeof(frames));
    unsigned n = 8;
    ASSERT_EQ(wide->op->parse(wide, buf.data(), room, &out.timestamp, 120, &n, frames),
              PJ_SUCCESS);
    ASSERT_EQ(n, 3u);
    // The parser is handed the timestamp of the last frame and counts back from it: 16,640 gives
    // 16,000, 16,320 and 16,640. The bytes of each parsed frame must equal what the encoder
    // produced, first byte included.
    for (unsigned f = 0; f < 3; ++f) {
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(frames[f].buf);
        EXPECT_EQ(std::vector<pj_uint8_t>(p, p + frames[f].size), sent[f]) << "frame " << f;
        EXPECT_EQ(frames[f].timestamp.u64, 320u * (50 + f));
    }
}

TEST_F(RepackImpTest, OpusPacketsStopAtTheRoomAndNeverStartAtAnEmptyEntry)
{
    pjmedia_codec *codec = open_opus(16000);
    ASSERT_NE(codec, nullptr);
    const auto sig = ko_test::tone(16000, 320 * 3);
    const stream_repack_ctx ctx = {codec, 20, 16, PJ_FALSE};
    struct Run
    {
        pj_status_t st;
        unsigned count, size;
    };
    // Repacks whatever the cache has unsent and returns the status with the updated count and
    // size. It unlocks before returning, so one cache can be run again with another room.
    auto run = [&](ko_stream_cache *c, unsigned room) {
        auto entries = unsent(c);
        std::vector<pj_uint8_t> buf(1470);
        pjmedia_frame out;
        std::memset(&out, 0, sizeof(out));
        out.buf = buf.data();
        out.capacity = buf.size();
        Run r;
        r.count = (unsigned)entries.size();
        // The limit under test is this argument. The capacity of the output frame stays at 1,470,
        // so it cannot be what stops a packet.
        r.size = room;
        r.st = stream_cache_repack_imp(&ctx, STREAM_REPACK_NORMAL, entries.data(), &r.count,
                                       &out, &r.size, PJ_FALSE, nullptr);
        ko_stream_cache_unlock(c);
        return r;
    };
    ko_stream_cache *three = cache();
    for (pj_uint32_t n = 0; n < 3; ++n)
        encode_into(codec, three, 20 + n, &sig[n * 320], 320);
    /* The first two of them alone give the size of their packet. */
    ko_stream_cache *two = cache();
    {
        auto entries = unsent(three);
        // An Opus encoder carries state from frame to frame, so encoding the same tone again could
        // give other sizes. Copying the bytes, while the cache is still locked, gives the second
        // cache the very same two frames.
        std::vector<std::vector<pj_uint8_t>> copies;
        for (unsigned n = 0; n < 2; ++n)
            copies.emplace_back(entries[n]->data, entries[n]->data + entries[n]->size);
        ko_stream_cache_unlock(three);
        for (unsigned n = 0; n < 2; ++n)
            push_bytes(two, 20 + n, copies[n]);
    }
    const Run whole = run(two, 1470);
    ASSERT_EQ(whole.st, PJ_SUCCESS);
    ASSERT_EQ(whole.count, 2u);

    /* The room of exactly two frames' packet takes two of three. */
    const Run fitted = run(three, whole.size);
    EXPECT_EQ(fitted.st, PJ_SUCCESS);
    EXPECT_EQ(fitted.count, 2u);
    EXPECT_EQ(fitted.size, whole.size);
    // One byte less than the packet of two frames must drop a whole frame, not cut one short.
    const Run short_by_one = run(three, whole.size - 1);
    EXPECT_EQ(short_by_one.st, PJ_SUCCESS);
    EXPECT_EQ(short_by_one.count, 1u);

    ko_stream_cache *spurt_end = cache();
    // The empty entry has number 19, directly before the encoded frames, so no gap plays a part in
    // the refusal.
    push_bytes(spurt_end, 19, {});
    for (pj_uint32_t n = 0; n < 2; ++n)
        encode_into(codec, spurt_end, 20 + n, &sig[n * 320], 320);
    const Run empty_first = run(spurt_end, 1470);
    EXPECT_EQ(empty_first.st, PJ_EIGNORED);
    EXPECT_EQ(empty_first.count, 0u);
}

TEST_F(RepackImpTest, ArgumentsTheStreamCannotGetWrong)
{
    pjmedia_codec *codec = open_pcm();
    ASSERT_NE(codec, nullptr);
    ko_stream_cache_entry e;
    // A zeroed entry is an empty one, which the PCM table shows is answered with PJ_EIGNORED.
    // PJ_EINVAL below therefore comes from the context, where each of the two has one unusable
    // field.
    std::memset(&e, 0, sizeof(e));
    ko_stream_cache_entry *entries[] = {&e};
    pj_uint8_t buf[16];
    pjmedia_frame out;
    std::memset(&out, 0, sizeof(out));
    out.buf = buf;
    unsigned count = 1, room = sizeof(buf);
    const stream_repack_ctx no_ms = {codec, 0, 8, PJ_FALSE};
    const stream_repack_ctx no_codec = {nullptr, 20, 8, PJ_FALSE};
    EXPECT_EQ(stream_cache_repack_imp(&no_ms, 4, entries, &count, &out, &room, 0, nullptr),
              PJ_EINVAL);
    EXPECT_EQ(stream_cache_repack_imp(&no_codec, 4, entries, &count, &out, &room, 0, nullptr),
              PJ_EINVAL);
}

} // namespace
