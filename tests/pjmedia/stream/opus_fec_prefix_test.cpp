/* The prefix of older frames (payload type 125): its header bytes, the
 * writer over the Opus FEC cache (sample-exact with the PCM codec, real
 * redundancy frames with Opus), and the reader's forms, timestamps and
 * failures. */
#include "audio_codec_fixture.h"

#include <pjmedia/stream/opus_fec_prefix.h>

#include <pj/os.h>

#include <memory>
#include <thread>

namespace {

using Bytes = std::vector<pj_uint8_t>;

// Builds prefix writers and readers over the codecs and caches of the base fixture, and owns them
// until TearDown.
class OpusFecPrefixTest : public ko_test::AudioCodecTest
{
public:
    /* A writing (and reading) prefix over codec at 20 ms frames. */
    stream_opus_fec *prefix(pjmedia_codec *codec, unsigned samples_per_ms, int mode,
                            ko_stream_cache *fec_cache)
    {
        // Held through unique_ptr, so the raw pointer returned here stays valid when a later call
        // makes the vector grow.
        fecs_.emplace_back(new stream_opus_fec);
        stream_opus_fec *f = fecs_.back().get();
        const stream_repack_ctx ctx = {codec, 20, samples_per_ms, PJ_FALSE};
        EXPECT_EQ(stream_opus_fec_init(f, pool("fec", 65536, 4096), mode, &ctx, fec_cache),
                  PJ_SUCCESS);
        return f;
    }
    void TearDown() override
    {
        // Deinitialised before the base class tears down, since each was set up with a codec and a
        // pool obtained from it.
        for (auto &f : fecs_)
            EXPECT_EQ(stream_opus_fec_deinit(f.get()), PJ_SUCCESS);
        AudioCodecTest::TearDown();
    }

    struct Parsed
    {
        pj_status_t st;
        std::vector<pjmedia_frame> frames;
    };
    // n goes in as the room and comes back as the number of frames parsed. Returned frames may
    // point into payload, so the caller has to keep it alive while it uses the result; a temporary
    // would not do.
    static Parsed read(stream_opus_fec *f, const Bytes &payload, pj_uint64_t ts,
                       unsigned room = 16)
    {
        std::vector<pjmedia_frame> frames(room);
        std::memset(frames.data(), 0, room * sizeof(pjmedia_frame));
        pj_timestamp t;
        t.u64 = ts;
        unsigned n = room;
        Parsed p;
        p.st = stream_parse_opus_ext(f, payload.data(), payload.size(), &t, &n, frames.data());
        EXPECT_LE(n, room);
        frames.resize(n);
        p.frames = frames;
        return p;
    }
    static Bytes bytes_of(const pjmedia_frame &f)
    {
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(f.buf);
        return Bytes(p, p + f.size);
    }
    static Bytes cat(std::initializer_list<Bytes> parts)
    {
        Bytes out;
        for (const Bytes &b : parts)
            out.insert(out.end(), b.begin(), b.end());
        return out;
    }

    std::vector<std::unique_ptr<stream_opus_fec>> fecs_;
};

/* A PCM frame of 8 kHz, 20 ms whose samples all read value. */
Bytes pcm_frame(pj_int16_t value, pj_uint8_t flags = 0x80)
{
    // 20 ms at 8 kHz is 160 samples of 2 bytes, which makes 320 bytes behind the codec's head.
    Bytes b(KO_PCM_CODEC_HEAD + 320);
    b[0] = KO_PCM_CODEC_TOC;
    b[1] = flags;
    for (unsigned i = 0; i < 160; ++i) {
        // Samples are stored low byte first; the cast to unsigned in the next line keeps a
        // negative value's sign bits out of the shift.
        b[2 + 2 * i] = (pj_uint8_t)(value & 0xff);
        b[3 + 2 * i] = (pj_uint8_t)((pj_uint16_t)value >> 8);
    }
    return b;
}

TEST_F(OpusFecPrefixTest, HeaderBytesDescribeEveryLength)
{
    struct Case
    {
        unsigned len;
        pj_uint8_t b0, b1;
    };
    // The header stores the length minus one: the upper bits in the first byte, the low two bits
    // added to 0x24 in the second. For 5, 4 >> 2 = 1 and 4 & 3 = 0 give 0x01 0x24; for 1020, 1019
    // >> 2 = 0xFE and 1019 & 3 = 3 give 0xFE 0x27.
    const Case cases[] = {{1, 0x00, 0x24}, {5, 0x01, 0x24}, {1020, 0xFE, 0x27}, {4, 0x00, 0x27}};
    for (const Case &k : cases) {
        pj_uint8_t h[2] = {0xaa, 0xaa};
        ASSERT_EQ(stream_opus_fec_write_header(h, k.len), PJ_SUCCESS);
        EXPECT_EQ(h[0], k.b0) << k.len;
        EXPECT_EQ(h[1], k.b1) << k.len;
    }
    for (unsigned len = 1; len <= STREAM_OPUS_FEC_MAX_LEN; ++len) {
        pj_uint8_t h[2];
        ASSERT_EQ(stream_opus_fec_write_header(h, len), PJ_SUCCESS);
        // A first byte equal to the empty-prefix marker would make a real prefix read as none.
        // Length 1021 would give 1020 >> 2 = 0xFF, the byte the reader test uses for an empty
        // prefix, so lengths end at 1020.
        ASSERT_NE(h[0], STREAM_OPUS_FEC_EMPTY) << len;
        unsigned back = 0;
        // Starts as true so that the reader has to clear it.
        pj_bool_t skip = PJ_TRUE;
        ASSERT_EQ(stream_opus_fec_read_header(h, &back, &skip), PJ_SUCCESS);
        ASSERT_EQ(back, len);
        ASSERT_EQ(skip, PJ_FALSE);
    }
    pj_uint8_t h[2];
    EXPECT_EQ(stream_opus_fec_write_header(h, 0), PJ_EINVAL);
    EXPECT_EQ(stream_opus_fec_write_header(h, 1021), PJ_EINVAL);

    // 0x64 is 0x24 with bit 0x40 added, which marks a prefix to step over; 0x10 lacks the 0x24
    // pattern and so is no header.
    const pj_uint8_t skipped[2] = {0x00, 0x64}, plain[2] = {0x00, 0x10};
    unsigned len = 0;
    pj_bool_t skip = PJ_FALSE;
    ASSERT_EQ(stream_opus_fec_read_header(skipped, &len, &skip), PJ_SUCCESS);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(skip, PJ_TRUE);
    EXPECT_EQ(stream_opus_fec_read_header(plain, &len, &skip), PJ_ENOTFOUND);
}

/* Redundancy copies of frames 10..13 in the Opus FEC cache, each filled
 * with 100 + its number. */
ko_stream_cache *fill_pcm_fec_cache(OpusFecPrefixTest *t)
{
    ko_stream_cache *c = t->cache();
    for (pj_uint32_t n = 10; n <= 13; ++n)
        ko_test::AudioCodecTest::push_bytes(c, n, pcm_frame((pj_int16_t)(100 + n)), 0, 0,
                                            PJMEDIA_AUD_FRM_OPUS_REDUNDANCY);
    return c;
}

TEST_F(OpusFecPrefixTest, PcmPrefixGoesInFrontAndReadsBackSampleExact)
{
    pjmedia_codec *codec = open_pcm();
    ASSERT_NE(codec, nullptr);
    struct Case
    {
        const char *what;
        std::initializer_list<pj_int16_t> regular;   /* frames 14.. */
        unsigned wanted;
        std::vector<pj_uint32_t> red;                /* frame numbers prefixed */
        pj_uint8_t b0, b1;
    };
    // In the second row the packet ends at frame 15 but also holds 14, so the older frames are
    // still 12 and 13. In the third, one older frame makes 2 + 320 = 322 bytes: 321 >> 2 = 0x50
    // and 321 & 3 = 1.
    const Case cases[] = {
        /* L = 2 + 2 x 320 = 642: (641 >> 2) = 0xA0, 641 & 3 = 1. */
        {"one regular frame, two older", {14}, 2, {12, 13}, 0xA0, 0x25},
        {"two regular frames move the older back", {14, 15}, 2, {12, 13}, 0xA0, 0x25},
        {"one older frame", {14, 15, 16}, 1, {13}, 0x50, 0x25},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ko_stream_cache *c = fill_pcm_fec_cache(this);
        stream_opus_fec *w = prefix(codec, 8, STREAM_OPUS_FEC_WRITE, c);
        std::vector<pj_int16_t> values;
        for (pj_int16_t n : k.regular)
            values.push_back((pj_int16_t)(100 + n));
        // Several frames share one two-byte head, so each frame's own head is left out when its
        // samples are appended.
        Bytes regular = {KO_PCM_CODEC_TOC, 0x80};
        for (pj_int16_t v : values) {
            const Bytes f = pcm_frame(v);
            regular.insert(regular.end(), f.begin() + 2, f.end());
        }
        const unsigned frames = (unsigned)values.size();
        // The packet carries its last frame's timestamp. With frames 14 and 15 that is 160 x 15,
        // and the writer goes back by the two frames of the packet to find 13 as the newest older
        // one.
        const pj_uint32_t last = 13 + frames;
        // Larger than the stated capacity of 1458 and filled with 0xee, so a write just past the
        // limit shows up in byte 1458.
        Bytes buf(1470, 0xee);
        std::copy(regular.begin(), regular.end(), buf.begin());
        pjmedia_frame pkt;
        std::memset(&pkt, 0, sizeof(pkt));
        pkt.buf = buf.data();
        pkt.size = regular.size();
        pkt.capacity = 1458;
        pkt.bit_info = PJMEDIA_AUD_FRM_OPUS_REGULAR;
        pkt.timestamp.u64 = 160u * last;
        unsigned room = 1458;
        ASSERT_EQ(stream_append_opus_fec(w, k.wanted, frames, &pkt, &room), PJ_SUCCESS);

        Bytes red = {KO_PCM_CODEC_TOC, 0x80};
        for (pj_uint32_t n : k.red) {
            const Bytes f = pcm_frame((pj_int16_t)(100 + n));
            red.insert(red.end(), f.begin() + 2, f.end());
        }
        // The header and older frames go in front, so the writer has to move the regular bytes
        // back within the same buffer.
        const Bytes want = cat({{k.b0, k.b1}, red, regular});
        ASSERT_EQ(pkt.size, want.size());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + pkt.size), want);
        EXPECT_EQ(buf[1458], 0xee);
        EXPECT_EQ(pkt.bit_info, PJMEDIA_AUD_FRM_OPUS_REGULAR | PJMEDIA_AUD_FRM_OPUS_REDUNDANCY);
        // The room left is counted after the whole packet: the first case has 2 + 642 + 322 = 966
        // bytes, leaving 492.
        EXPECT_EQ(room, 1458u - want.size());
        EXPECT_EQ(w->tx_bytes, red.size() + 2);
        EXPECT_EQ(w->tx_frames, k.red.size());

        // Reading needs no cache, as the older frames come from the payload.
        stream_opus_fec *r = prefix(codec, 8, STREAM_OPUS_FEC_READ, nullptr);
        const Parsed p = read(r, want, 160u * last);
        ASSERT_EQ(p.st, PJ_SUCCESS);
        ASSERT_EQ(p.frames.size(), k.red.size() + frames);
        EXPECT_EQ(r->rx_bytes, red.size() + 2);
        // The older frames directly precede the regular ones, so numbers and timestamps run on
        // without a break; the first case reads back as 12, 13, 14.
        pj_uint32_t number = k.red.front();
        for (size_t i = 0; i < p.frames.size(); ++i, ++number) {
            const pjmedia_frame &f = p.frames[i];
            EXPECT_EQ(f.timestamp.u64, 160u * number) << i;
            EXPECT_EQ(f.bit_info, i < k.red.size() ? PJMEDIA_AUD_FRM_OPUS_REDUNDANCY
                                                   : PJMEDIA_AUD_FRM_OPUS_REGULAR)
                << i;
            // Each frame comes back with a head of its own, although the packet held one head per
            // group.
            EXPECT_EQ(bytes_of(f), pcm_frame((pj_int16_t)(100 + number))) << i;
        }
    }
}

TEST_F(OpusFecPrefixTest, WriterLeavesThePacketAloneWhenItCannotPrefixAll)
{
    pjmedia_codec *codec = open_pcm();
    ASSERT_NE(codec, nullptr);
    struct Case
    {
        const char *what;
        unsigned wanted;
        pj_uint32_t last;       /* the packet's frame */
        unsigned room;
        int mode;
        pj_status_t want;
    };
    /* The packet itself is kept short, so that the room would take four
     * older frames. */
    const unsigned regular = 3;
    // The second row's room is 3 + 2 + 322 = 327, exactly enough for one older frame. Two were
    // asked for, so none is written: a prefix is all or nothing. In the fourth row frame 19 is
    // wanted, but the cache ends at 13.
    const Case cases[] = {
        /* Four older frames make 1,282 bytes: more than a header can say. */
        {"more than 1,020 bytes", 4, 14, 1458, STREAM_OPUS_FEC_WRITE, PJ_ETOOSMALL},
        {"prefix room for one of two", 2, 14, regular + 2 + 322, STREAM_OPUS_FEC_WRITE,
         PJ_ETOOSMALL},
        {"no room beside the packet", 1, 14, regular + 2, STREAM_OPUS_FEC_WRITE, PJ_ETOOSMALL},
        {"nothing cached before it", 1, 20, 1458, STREAM_OPUS_FEC_WRITE, PJ_ENOTFOUND},
        {"reading only", 1, 14, 1458, STREAM_OPUS_FEC_READ, PJ_EINVALIDOP},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ko_stream_cache *c = fill_pcm_fec_cache(this);
        stream_opus_fec *w = prefix(codec, 8, k.mode, c);
        const Bytes original = {KO_PCM_CODEC_TOC, 0x80, 0x01};
        Bytes buf(1470, 0xee);
        std::copy(original.begin(), original.end(), buf.begin());
        // Kept whole, including the unused tail, so that any byte the refused call touches is
        // noticed.
        const Bytes before = buf;
        pjmedia_frame pkt;
        std::memset(&pkt, 0, sizeof(pkt));
        pkt.buf = buf.data();
        pkt.size = original.size();
        pkt.capacity = buf.size();
        pkt.bit_info = PJMEDIA_AUD_FRM_OPUS_REGULAR;
        pkt.timestamp.u64 = 160u * k.last;
        unsigned room = k.room;
        EXPECT_EQ(stream_append_opus_fec(w, k.wanted, 1, &pkt, &room), k.want);
        EXPECT_EQ(buf, before);
        EXPECT_EQ(pkt.size, original.size());
        EXPECT_EQ(pkt.bit_info, PJMEDIA_AUD_FRM_OPUS_REGULAR);
        EXPECT_EQ(w->tx_bytes, 0u);
        /* The cache's mutex is free again (tried from another thread: it
         * may be recursive). */
        pj_status_t got = PJ_EBUG;
        // Every refusal, whichever check caused it, must leave the cache unlocked, or the send
        // path would block on its next write.
        std::thread probe([&] {
            pj_thread_desc desc = {};
            pj_thread_t *th = nullptr;
            pj_thread_register("fec-probe", desc, &th);
            got = pj_mutex_trylock(c->mutex->mutex);
            if (got == PJ_SUCCESS)
                pj_mutex_unlock(c->mutex->mutex);
        });
        probe.join();
        EXPECT_EQ(got, PJ_SUCCESS);
    }
}

TEST_F(OpusFecPrefixTest, OpusRedundancyFramesTravelInThePrefix)
{
    pjmedia_codec *enc = open_opus(16000);
    pjmedia_codec *dec = open_opus(16000);
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    ko_stream_cache *media = cache();
    ko_stream_cache *fec_cache = cache();
    const auto sig = ko_test::tone(16000, 320 * 6);
    std::vector<Bytes> regular, red;
    for (pj_uint32_t n = 0; n < 6; ++n) {
        regular.push_back(encode_into(enc, media, n, &sig[n * 320], 320));
        // Encoding without samples gives the redundancy copy of the frame just encoded, so it has
        // to follow the regular call for the same n. It goes to a separate cache, where the prefix
        // writer looks for it.
        red.push_back(encode_into(enc, fec_cache, n, nullptr, 320));
        ASSERT_GE(red.back().size(), 2u) << n;
    }
    stream_opus_fec *w = prefix(enc, 16, STREAM_OPUS_FEC_WRITE, fec_cache);
    Bytes buf(1470);
    std::copy(regular[5].begin(), regular[5].end(), buf.begin());
    pjmedia_frame pkt;
    std::memset(&pkt, 0, sizeof(pkt));
    pkt.buf = buf.data();
    pkt.size = regular[5].size();
    pkt.capacity = buf.size();
    pkt.bit_info = PJMEDIA_AUD_FRM_OPUS_REGULAR;
    pkt.timestamp.u64 = 320u * 5;
    unsigned room = 1458;
    // Timestamp 1600 at 320 ticks per frame is frame 5, so three older frames are 2, 3 and 4.
    ASSERT_EQ(stream_append_opus_fec(w, 3, 1, &pkt, &room), PJ_SUCCESS);
    ASSERT_EQ(w->tx_frames, 3u);
    // Cut to the packet's length, because the reader takes all the bytes it is given as payload.
    buf.resize(pkt.size);

    stream_opus_fec *r = prefix(dec, 16, STREAM_OPUS_FEC_READ, nullptr);
    const Parsed p = read(r, buf, 320u * 5);
    ASSERT_EQ(p.st, PJ_SUCCESS);
    ASSERT_EQ(p.frames.size(), 4u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(bytes_of(p.frames[i]), red[2 + i]) << i;
        EXPECT_EQ(p.frames[i].timestamp.u64, 320u * (2 + i)) << i;
        EXPECT_EQ(p.frames[i].bit_info, PJMEDIA_AUD_FRM_OPUS_REDUNDANCY);
    }
    EXPECT_EQ(bytes_of(p.frames[3]), regular[5]);
    EXPECT_EQ(p.frames[3].timestamp.u64, 320u * 5);
}

TEST_F(OpusFecPrefixTest, ReaderFormsAndFailures)
{
    pjmedia_codec *enc = open_opus(16000);
    pjmedia_codec *dec = open_opus(16000);
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    const auto sig = ko_test::tone(16000, 640);
    pjmedia_frame info;
    std::memset(&info, 0, sizeof(info));
    Bytes a, b;
    {
        ko_stream_cache *c = cache();
        a = encode_into(enc, c, 0, &sig[0], 320);
        b = encode_into(enc, c, 1, &sig[320], 320);
    }
    ASSERT_GE(a.size(), 3u);
    // The reader tells a header from a plain packet by these bits of the second byte. If the
    // encoded packet happened to match, the plain-packet cases would test something else.
    ASSERT_NE(a[1] & 0x3C, 0x24) << "pick another signal: the packet reads as a header";
    const Bytes bad_toc = {0x00};       /* 10 ms frames: not this codec's */
    pj_uint8_t hb[2];
    ASSERT_EQ(stream_opus_fec_write_header(hb, (unsigned)b.size()), PJ_SUCCESS);
    const Bytes hdr_b = {hb[0], hb[1]};
    const Bytes hdr_1 = {0x00, 0x24};
    const pj_uint64_t ts = 320 * 10;
    // One 20 ms frame at 16 kHz is 320 ticks, so a single older frame lies that far before the
    // packet.
    const pj_uint64_t before = ts - 320;
    struct Frame
    {
        Bytes bytes;
        pj_uint64_t ts;
        pj_uint32_t bit_info;
    };
    struct Case
    {
        const char *what;
        int mode;
        Bytes payload;
        pj_status_t st;
        std::vector<Frame> frames;
    };
    const pj_uint32_t R = PJMEDIA_AUD_FRM_OPUS_REGULAR, F = PJMEDIA_AUD_FRM_OPUS_REDUNDANCY;
    // In the skip case the single byte 0x5A is stepped over and gives no frame. A bad prefix costs
    // only itself, but a bad packet also discards the good prefix in front of it. 0xF0 0x24
    // announces 0xF0 x 4 + 1 = 961 bytes, more than follow. In the last row the second byte
    // matches the header pattern, but with nothing behind it the two bytes are taken as a packet.
    const Case cases[] = {
        {"empty prefix", 1, cat({{0xFF}, a}), PJ_SUCCESS, {{a, ts, R}}},
        {"plain packet", 1, a, PJ_SUCCESS, {{a, ts, R}}},
        {"reading off: a header is not read", 0, cat({hdr_1, {0x08}}), PJ_EINVAL, {}},
        {"one-byte prefix only", 1, cat({hdr_1, {0x08}}), PJ_SUCCESS, {{{0x08}, before, F}}},
        {"reading off: a plain packet", 0, a, PJ_SUCCESS, {{a, ts, R}}},
        {"skip bit: 0x00 0x64 and one byte", 1, cat({{0x00, 0x64, 0x5A}, a}), PJ_SUCCESS,
         {{a, ts, R}}},
        {"prefix and packet", 1, cat({hdr_b, b, a}), PJ_SUCCESS, {{b, before, F}, {a, ts, R}}},
        {"prefix only", 2, cat({hdr_b, b}), PJ_SUCCESS, {{b, before, F}}},
        {"unreadable prefix: the packet alone", 1, cat({hdr_1, bad_toc, a}), PJ_SUCCESS,
         {{a, ts, R}}},
        {"unreadable packet: nothing", 1, cat({hdr_b, b, bad_toc}), PJ_EINVAL, {}},
        {"prefix longer than the payload", 1, cat({{0xF0, 0x24}, a}), PJ_EEOF, {}},
        {"two bytes", 1, {0x08, 0x24}, PJ_SUCCESS, {{{0x08, 0x24}, ts, R}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        stream_opus_fec *r = prefix(dec, 16, k.mode, nullptr);
        const Parsed p = read(r, k.payload, ts);
        EXPECT_EQ(p.st, k.st);
        // Stops the test on a mismatch, which keeps the indexing below within both lists.
        ASSERT_EQ(p.frames.size(), k.frames.size());
        for (size_t i = 0; i < k.frames.size(); ++i) {
            EXPECT_EQ(bytes_of(p.frames[i]), k.frames[i].bytes) << i;
            EXPECT_EQ(p.frames[i].timestamp.u64, k.frames[i].ts) << i;
            EXPECT_EQ(p.frames[i].bit_info, k.frames[i].bit_info) << i;
        }
    }

    /* The empty prefix's packet decodes as the packet itself. */
    stream_opus_fec *r = prefix(dec, 16, STREAM_OPUS_FEC_READ, nullptr);
    const Bytes empty_prefix = cat({{0xFF}, a});    /* the frame points into it */
    const Parsed p = read(r, empty_prefix, ts);
    ASSERT_EQ(p.frames.size(), 1u);
    // A decoder carries state from frame to frame, so the comparison uses a second one that has
    // decoded nothing yet.
    pjmedia_codec *dec2 = open_opus(16000);
    ASSERT_NE(dec2, nullptr);
    std::vector<pj_int16_t> x(320), y(320);
    pjmedia_frame in, out;
    std::memset(&in, 0, sizeof(in));
    std::memset(&out, 0, sizeof(out));
    in = p.frames[0];
    out.buf = x.data();
    // 320 samples of 2 bytes each.
    out.capacity = 640;
    ASSERT_EQ(dec->op->decode(dec, &in, 640, &out), PJ_SUCCESS);
    // The same frame description is used again with only its bytes replaced, so a difference in
    // the output can come from the payload alone.
    in.buf = a.data();
    in.size = a.size();
    out.buf = y.data();
    ASSERT_EQ(dec2->op->decode(dec2, &in, 640, &out), PJ_SUCCESS);
    EXPECT_EQ(x, y);
}

} // namespace
