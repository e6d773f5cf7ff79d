/*
 * Tests of an RTP session from both ends: building headers, taking packets apart, tracking
 * sequence numbers, filling extension headers and deriving arrival times. RtpSessionTest holds one
 * session and one extension record and runs packets through a raw-pointer decoder and a cursor
 * decoder, whose results agree except where a table keeps separate columns. RtpSessionExtTest adds
 * the send path, where prepare sizes the extension, encode fills that room and, for some values,
 * pjmedia_rtp_on_sent writes into the finished packet. The extender clock and the parser table
 * belong to no session, so each test sets them up and takes them down again. The last test stands
 * apart with its own RTCP session and manual clock.
 */
#include "ko_test.h"

#include <pjmedia/stream/ko_rtp_session.h>

#include "ko_fail_pool.h"
#include "../rtcp/rtcp_test_clock.h"

#include <pjmedia/rtcp/rtcp.h>

#include <pj/errno.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<pj_uint8_t>;

// Copies the header out, so a test can append a payload to it or compare it after a later encode.
// A length of 0 gives an empty vector.
Bytes hdr_bytes(const void *h, int len)
{
    const pj_uint8_t *p = (const pj_uint8_t *)h;
    return Bytes(p, p + len);
}

/* The extenders' counter ticks once per millisecond. */
pj_uint64_t g_now_ms = 0;

// Reports a frequency of 1000, so one count of g_now_ms is one millisecond. Time stands still
// until a test assigns a new value, which keeps the stamped offsets exact.
pj_status_t fake_clock(pj_timestamp *now, pj_timestamp *freq, void *)
{
    now->u64 = g_now_ms;
    freq->u64 = 1000;
    return PJ_SUCCESS;
}

// Shared ground for the session tests. ses_ starts at sequence 0x1234 outside rfc_mode, without a
// payload type map or extension ids; tests needing other settings initialise a session of their
// own.
class RtpSessionTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Since 0x1234 is the number before the first packet, the first one encoded carries
        // 0x1235. Expected headers throughout the tests build on this, on type 111 (0x6F) and on
        // SSRC 0x11223344.
        ASSERT_EQ(pjmedia_rtp_session_init(&ses_, 111, 0x11223344u, 0x1234, 0,
                                           0, nullptr), PJ_SUCCESS);
        std::memset(&info_, 0, sizeof(info_));
        g_now_ms = 0;
        rtp_extender_set_clock(fake_clock, nullptr);
        // The table is emptied before the parser is registered; in the opposite order the reset
        // would take the new entry away and the extension tests would have nothing to parse with.
        pjmedia_rtp_ext_table_reset();
        ASSERT_EQ(fast_ramp_ext_register_parser(), PJ_SUCCESS);
    }

    // Undoes SetUp in reverse, with the base class last. The clock and the table are set without
    // naming a session, so anything left here would carry over into the next test.
    void TearDown() override
    {
        pjmedia_rtp_ext_table_reset();
        rtp_extender_set_clock(nullptr, nullptr);
        EngineTest::TearDown();
    }

    // Raw form: the payload comes back as a pointer and a length. info_ is not cleared here
    // because it also carries inputs such as ltr_mode and tsn_enabled; a caller that checks the
    // record has to clear it before the call.
    pj_status_t decode(const Bytes &pkt, const void **payload, unsigned *len,
                       const void **extra = nullptr, unsigned *extra_len = nullptr,
                       int *zr = nullptr)
    {
        const void *hdr = nullptr;
        return pjmedia_rtp_decode_rtp(&ses_, pkt.data(), (int)pkt.size(), &hdr,
                                      &info_, payload, len, extra, extra_len, zr);
    }

    // Cursor form over the whole packet. The payload cursor points into the bytes of pkt, not into
    // a copy, so pkt has to outlive it. As with decode(), clearing info_ is left to the caller.
    pj_status_t decode_s(const Bytes &pkt, ko_bytebuf *payload,
                         ko_bytebuf *extra = nullptr, int *zr = nullptr)
    {
        ko_bytebuf b;
        ko_bytebuf_init(&b, pkt.data(), pkt.size());
        const void *hdr = nullptr;
        return pjmedia_rtp_decode_rtp_s(&ses_, &b, &hdr, &info_, payload, extra, zr);
    }

    pjmedia_rtp_session ses_;
    pjmedia_rtp_ext_info info_;
};

/* Bytes written out from the header layout: V=2, P, X, CC | M, PT | seq |
 * timestamp | SSRC, then CSRCs, extension header (profile, words), data. */
TEST_F(RtpSessionTest, EncodeWritesTheHeaderByteForByte)
{
    struct Case
    {
        int rfc_mode;
        int pt;
        int marker;
        // In the first row 0xEF is the marker bit 0x80 over type 111 (0x6F), 0x1235 is the first
        // sequence plus one, and 0xA0 is the timestamp after its first step of 160.
        Bytes want;
    } cases[] = {
        /* Default type, no map outside rfc_mode. */
        {0, -1, 1, {0x80, 0xEF, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}},
        /* rfc_mode: 111 goes out as the first map byte (120). */
        {1, -1, 1, {0x80, 0xF8, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}},
        {1, 97, 0, {0x80, 0x5F, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}},
        {1, 102, 0, {0x80, 0x66, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}},
        {1, 96, 0, {0x80, 0x60, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}},
        /* A payload type above 127 keeps only its 7 bits. */
        {0, 0xFF, 0, {0x80, 0x7F, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}},
    };
    const pj_uint32_t ids[2] = {3, 4};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rfc " << c.rfc_mode << " pt " << c.pt);
        pjmedia_rtp_session s;
        // The map 0x665F78 is read from its low byte: 0x78 (120) replaces 111 and 0x5F (95)
        // replaces 97. 102 goes out as 0x66, which equals the third byte, and 96 passes unchanged.
        // In the rows with rfc_mode 0 the same map has no effect.
        ASSERT_EQ(pjmedia_rtp_session_init(&s, 111, 0x11223344u, 0x1234, c.rfc_mode,
                                           0x665F78u, ids), PJ_SUCCESS);
        const void *hdr = nullptr;
        int hlen = 0;
        ASSERT_EQ(pjmedia_rtp_encode_rtp(&s, c.pt, c.marker, 160, 160, &hdr, &hlen),
                  PJ_SUCCESS);
        ASSERT_EQ(hlen, 12);
        EXPECT_EQ(hdr_bytes(hdr, hlen), c.want);
        // The ids are stored in either mode, so this check runs for the rows with rfc_mode 0 too.
        EXPECT_EQ(s.ext_id_map[0], 3u);
        EXPECT_EQ(s.ext_id_map[1], 4u);
    }
}

// With a payload length of 0 encode adds the timestamp step and returns success without producing
// a header or using up a sequence number. The next real packet therefore still gets 0x1235.
TEST_F(RtpSessionTest, EmptyPayloadOnlyAdvancesTheClock)
{
    // The address of info_ and a length of -1 are values encode would not produce, so finding them
    // again proves that the outputs were not written.
    const void *hdr = (const void *)&info_;
    int hlen = -1;
    ASSERT_EQ(pjmedia_rtp_encode_rtp(&ses_, -1, 0, 0, 160, &hdr, &hlen), PJ_SUCCESS);
    EXPECT_EQ(hdr, (const void *)&info_);   /* outputs untouched */
    EXPECT_EQ(hlen, -1);
    // Adding 0xFFFFFFFF is a step of -1 modulo 2^32: the 160 left by the empty payload becomes
    // 159, and the next packet's step of 1 brings it back to 160 (0xA0).
    ASSERT_EQ(pjmedia_rtp_add_ts(ses_.hdr_template, 0xFFFFFFFFu), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_encode_rtp(&ses_, -1, 0, 20, 1, &hdr, &hlen), PJ_SUCCESS);
    /* 160 - 1 + 1: the timestamp wraps modulo 2^32; sequence is first + 1. */
    EXPECT_EQ(hdr_bytes(hdr, hlen),
              (Bytes{0x80, 0x6F, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44}));
    // A timestamp step of 0 still advances the sequence, here to 0x1236. Just the first four bytes
    // are compared, which hold the flags, type and sequence.
    ASSERT_EQ(pjmedia_rtp_encode_rtp(&ses_, -1, 0, 20, 0, &hdr, &hlen), PJ_SUCCESS);
    EXPECT_EQ(hdr_bytes(hdr, 4), (Bytes{0x80, 0x6F, 0x12, 0x36}));
}

TEST_F(RtpSessionTest, SequenceWrapsInTheHeaderWhileTxCountGoesOn)
{
    pjmedia_rtp_session s;
    // Starting at 0xFFFE puts the wrap between the first and the second packet.
    ASSERT_EQ(pjmedia_rtp_session_init(&s, 0, 7, 0xFFFE, 0, 0, nullptr), PJ_SUCCESS);
    const void *hdr;
    int hlen;
    for (pj_uint16_t want : {0xFFFF, 0x0000, 0x0001}) {
        ASSERT_EQ(pjmedia_rtp_encode_rtp(&s, -1, 0, 1, 0, &hdr, &hlen), PJ_SUCCESS);
        const pj_uint8_t *h = (const pj_uint8_t *)hdr;
        EXPECT_EQ((h[2] << 8) | h[3], want);
    }
    // tx_count starts from the initial sequence, not from 0: 0xFFFE + 3 = 0x10001. It keeps the
    // carry that the 16-bit header field drops.
    EXPECT_EQ(s.tx_count, 0x10001u);
}

TEST_F(RtpSessionTest, ReservedSsrcIsReplaced)
{
    // 0 and 0xFFFFFFFF are the reserved values. Their neighbours 1 and 0xFFFFFFFE have to be kept,
    // which pins the check to exactly those two. The replacement is not predictable, so the test
    // asks just that it is not reserved either.
    struct Case { pj_uint32_t given; bool kept; } cases[] = {
        {0, false}, {0xFFFFFFFFu, false}, {1, true}, {0xFFFFFFFEu, true},
    };
    for (const Case &c : cases) {
        pjmedia_rtp_session s;
        ASSERT_EQ(pjmedia_rtp_session_init(&s, 0, c.given, 0, 0, 0, nullptr), PJ_SUCCESS);
        const pj_uint8_t *h = s.hdr_template;
        // The SSRC is read big-endian from bytes 8 to 11. The top byte is cast to unsigned before
        // the shift, since as a promoted int a value of 0x80 or more would be shifted into the
        // sign bit.
        pj_uint32_t ssrc = ((pj_uint32_t)h[8] << 24) | (h[9] << 16) | (h[10] << 8) | h[11];
        if (c.kept)
            EXPECT_EQ(ssrc, c.given);
        else
            EXPECT_TRUE(ssrc != 0 && ssrc != 0xFFFFFFFFu) << ssrc;
    }
}

/* One CSRC, a single-form "CR" extension of one word, 4 payload bytes and 2
 * bytes of padding. */
const Bytes kWithExt = {
    0xB1, 0x6F, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00, 0xCA, 0xFE, 0xBA, 0xBE,
    0x01, 0x02, 0x03, 0x04,                     /* CSRC */
    0x43, 0x52, 0x00, 0x01, 0xAB, 0xCD, 0x00, 0x00,   /* "CR", 1 word */
    0xD0, 0xD1, 0xD2, 0xD3, 0x00, 0x02,         /* payload, padding of 2 */
};

// The payload starts at 12 + 4 (CSRC) + 4 (extension header) + 4 (one word) = 24. The packet has
// 30 bytes and its last byte announces 2 bytes of padding, itself included, so 30 - 24 - 2 = 4
// remain.
TEST_F(RtpSessionTest, DecodeSplitsHeaderExtensionAndPayload)
{
    const void *pl = nullptr;
    unsigned len = 0;
    ASSERT_EQ(decode(kWithExt, &pl, &len), PJ_SUCCESS);
    // ext_len covers the 4-byte extension header as well as its one word of data.
    EXPECT_EQ(info_.ext_len, 8u);
    EXPECT_EQ(info_.present, (pj_uint32_t)RTP_EXT_P_CR);
    EXPECT_EQ(info_.crc, 0xABCD);
    EXPECT_EQ(pl, (const void *)(kWithExt.data() + 24));
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(ses_.ext_type_mask, 0x0200u);

    // The record and the mask are cleared between the two decoders, so that the second set of
    // checks cannot pass on what the first one left behind.
    std::memset(&info_, 0, sizeof(info_));
    ses_.ext_type_mask = 0;
    ko_bytebuf b;
    ASSERT_EQ(decode_s(kWithExt, &b), PJ_SUCCESS);
    EXPECT_EQ(info_.crc, 0xABCD);
    EXPECT_EQ(ses_.ext_type_mask, 0x0200u);
    EXPECT_EQ(ko_bytebuf_cur(&b), kWithExt.data() + 24);
    EXPECT_EQ(ko_bytebuf_remaining(&b), 4u);
}

/* A packet with a multiple-extension header under the signature s0 s1
 * holding the given elements (padded to the word), and 3 payload bytes. */
Bytes multi_pkt(pj_uint8_t s0, pj_uint8_t s1, Bytes elems)
{
    // The extension length is counted in 32-bit words, so the elements are filled up with zero
    // bytes, which the parser takes as padding and not as elements.
    while (elems.size() % 4)
        elems.push_back(0);
    // 0x90 is version 2 with the X bit and no CSRC. The word count goes into the low byte alone,
    // which limits elems to 255 words; the payload begins at 16 plus the padded element size.
    Bytes p = {0x90, 0x60, 0x00, 0x07, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44,
               s0, s1, 0x00, (pj_uint8_t)(elems.size() / 4)};
    p.insert(p.end(), elems.begin(), elems.end());
    p.insert(p.end(), {0xF1, 0xF2, 0xF3});
    return p;
}

/* Each element through the real parsers and onto the type mask. */
TEST_F(RtpSessionTest, ParsedExtensionsRebuildTheTypeMask)
{
    // The first byte of an element holds the id in its high nibble and the value length minus one
    // in its low nibble: 0x23 is id 2 with 4 bytes. The expected bit is 1 << (id - 1), so id 3
    // gives 0x0004 and id 10 gives 0x0200. "to" (id 6) is the exception and shares the bit of
    // "TO".
    struct Case
    {
        const char *what;
        Bytes elems;
        // Inputs to the parser, not results. With ltr_mode set the one-byte form of id 8 is an
        // index, and a set top bit (0x85) keeps it out of the mask; tsn_enabled goes with id 13.
        pj_uint32_t ltr_mode, tsn_enabled;
        pj_uint32_t mask;
    } cases[] = {
        {"TO", {0x23, 0, 0, 0, 0x10}, 0, 0, 0x0002},
        {"to", {0x61, 0x00, 0x10}, 0, 0, 0x0002},
        {"VO", {0x30, 0x05}, 0, 0, 0x0004},
        {"CN", {0x40, 0x01}, 0, 0, 0x0008},
        {"IB", {0x51, 0x02, 0x03}, 0, 0, 0x0010},
        {"AP", {0x71, 0x00, 0x05}, 0, 0, 0x0040},
        {"LT", {0x81, 0x01, 0x07}, 0, 0, 0x0080},
        {"LI index", {0x80, 0x05}, 1, 0, 0x0080},
        {"LI marked index has no bit", {0x80, 0x85}, 1, 0, 0},
        {"FR", {0x91, 0x40, 0x01}, 0, 0, 0x0100},
        {"CR", {0xA1, 0xAB, 0xCD}, 0, 0, 0x0200},
        {"LS has no bit", {0xB1, 0x01, 0x02}, 0, 0, 0},
        {"transport-wide sequence has no bit", {0xD1, 0x12, 0x34}, 0, 1, 0},
        {"SS", {0xE2, 0x80, 0x00, 0x01}, 0, 0, 0x2000},
        {"VO, CN and CR", {0x30, 0x05, 0x40, 0x01, 0xA1, 0xAB, 0xCD}, 0, 0, 0x020C},
        {"only padding", {0x00, 0x00, 0x00, 0x00}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes pkt = multi_pkt(0xDE, 0xBE, c.elems);
        // Both decoders run over the same bytes and must agree on mask, zero-rate flag and payload
        // length.
        for (int cursor = 0; cursor < 2; ++cursor) {
            SCOPED_TRACE(cursor ? "cursor" : "raw");
            ses_.ext_type_mask = 0xFFFFu;   /* rebuilt, not added to */
            std::memset(&info_, 0, sizeof(info_));
            // Set after the memset, which would otherwise wipe the two switches before the parser
            // sees them.
            info_.ltr_mode = c.ltr_mode;
            info_.tsn_enabled = c.tsn_enabled;
            // Starts at -1, so the 0 expected below has to be written by the decoder.
            int zr = -1;
            unsigned len = 0;
            if (cursor) {
                ko_bytebuf b;
                ASSERT_EQ(decode_s(pkt, &b, nullptr, &zr), PJ_SUCCESS);
                len = (unsigned)ko_bytebuf_remaining(&b);
            } else {
                const void *pl;
                ASSERT_EQ(decode(pkt, &pl, &len, nullptr, nullptr, &zr), PJ_SUCCESS);
            }
            EXPECT_EQ(ses_.ext_type_mask, c.mask);
            EXPECT_EQ(zr, 0);
            // The 3 bytes that multi_pkt appends: whatever the elements were, the payload has to
            // begin behind their zero padding.
            EXPECT_EQ(len, 3u);
        }
    }
    /* A packet without extension leaves the mask as the last one set it. */
    Bytes plain(kWithExt.begin(), kWithExt.begin() + 12);
    // The copied first byte is 0xB1 and still announces padding, an extension and a CSRC, none of
    // which the 12 bytes hold. 0x80 leaves a plain version 2 header.
    plain[0] = 0x80;
    plain.push_back(0x55);
    ses_.ext_type_mask = 0x0204;
    const void *pl;
    unsigned len;
    ASSERT_EQ(decode(plain, &pl, &len), PJ_SUCCESS);
    EXPECT_EQ(ses_.ext_type_mask, 0x0204u);
    EXPECT_EQ(len, 1u);
}

TEST_F(RtpSessionTest, ZeroRateSignatureIsReported)
{
    // Two things raise the flag: the signature "ko", with or without elements, and the marker "KO"
    // when it is empty. The mask is rebuilt independently of the flag, so "ko" with VO gives both
    // 1 and 0x0004.
    struct Case
    {
        const char *what;
        Bytes pkt;
        int zr;
        pj_uint32_t mask;
    } cases[] = {
        {"empty ko header", multi_pkt('k', 'o', {}), 1, 0},
        {"ko header with VO", multi_pkt('k', 'o', {0x30, 0x05}), 1, 0x0004},
        {"empty KO marker", multi_pkt('K', 'O', {}), 1, 0},
        /* does not parse: the mask stays, no flag */
        {"KO marker with data", multi_pkt('K', 'O', {0x30, 0x05}), 0, 0x0008},
        {"reversed signature", multi_pkt(0xDE, 0xBE, {0x30, 0x05}), 0, 0x0004},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // This seed tells three outcomes apart: 0x0008 means the mask was left alone, 0 that it
        // was rebuilt without any element, and 0x0004 that it was rebuilt with VO.
        ses_.ext_type_mask = 0x0008;
        std::memset(&info_, 0, sizeof(info_));
        const void *pl;
        unsigned len;
        int zr = -1;
        ASSERT_EQ(decode(c.pkt, &pl, &len, nullptr, nullptr, &zr), PJ_SUCCESS);
        EXPECT_EQ(zr, c.zr);
        EXPECT_EQ(ses_.ext_type_mask, c.mask);
        if (c.zr) {
            std::memset(&info_, 0, sizeof(info_));
            // Put back to -1, so the flag has to come from the cursor decoder and not from the raw
            // pass above.
            zr = -1;
            ko_bytebuf b;
            ASSERT_EQ(decode_s(c.pkt, &b, nullptr, &zr), PJ_SUCCESS);
            EXPECT_EQ(zr, 1);
        }
    }
}

/* Audio piggyback: a video payload of c bytes followed by an audio packet. */
TEST_F(RtpSessionTest, PiggybackedAudioIsSplitOff)
{
    // The "AP" value is the number of video bytes. Here 3 of the 5 payload bytes from offset 20
    // are video and 0xA1 0xA2 are the audio behind them.
    const Bytes base = {
        0x90, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44,
        0x41, 0x50, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00,   /* "AP" = 3 */
        0x01, 0x02, 0x03, 0xA1, 0xA2,
    };
    struct Case
    {
        pj_uint16_t c;
        // The two forms have separate columns since they part at c = 0: the raw one then hands out
        // all 5 bytes as video, the cursor one all 5 as audio. A c at or beyond the payload length
        // leaves the video whole and the audio empty.
        unsigned raw_pl, raw_extra;
        unsigned cur_pl, cur_extra;
    } cases[] = {
        {3, 3, 2, 3, 2},
        {0, 5, 0, 0, 5},    /* raw needs c != 0; the cursor form takes c = 0 */
        {5, 5, 0, 5, 0},    /* nothing left behind c */
        {9, 5, 0, 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.c);
        Bytes pkt = base;
        // Low byte of the "AP" value; the high byte at offset 16 stays 0.
        pkt[17] = (pj_uint8_t)c.c;
        std::memset(&info_, 0, sizeof(info_));
        const void *pl, *extra;
        unsigned len, extra_len;
        ASSERT_EQ(decode(pkt, &pl, &len, &extra, &extra_len), PJ_SUCCESS);
        EXPECT_EQ(info_.ap_len, c.c);
        EXPECT_EQ(len, c.raw_pl);
        EXPECT_EQ(extra_len, c.raw_extra);
        // The pointer is compared just when something was split off. The audio then starts at 20,
        // the payload offset, plus c.
        if (c.raw_extra) {
            EXPECT_EQ(extra, (const void *)(pkt.data() + 20 + c.c));
        }
        std::memset(&info_, 0, sizeof(info_));
        ko_bytebuf b, x;
        ASSERT_EQ(decode_s(pkt, &b, &x), PJ_SUCCESS);
        EXPECT_EQ(ko_bytebuf_remaining(&b), c.cur_pl);
        EXPECT_EQ(ko_bytebuf_remaining(&x), c.cur_extra);
    }
    /* With the P bit the padding count is the last byte of the video bytes,
     * taken after the split. */
    Bytes padded = base;
    padded[0] |= 0x20;
    // Offset 22 is the last of the 3 video bytes. Its count of 1 leaves 3 - 1 = 2 bytes of video,
    // while the 2 audio bytes behind it stay complete. Taken from the end of the packet, the count
    // would have been 0xA2.
    padded[22] = 0x01;
    {
        std::memset(&info_, 0, sizeof(info_));
        const void *pl, *extra;
        unsigned len, extra_len;
        ASSERT_EQ(decode(padded, &pl, &len, &extra, &extra_len), PJ_SUCCESS);
        EXPECT_EQ(len, 2u);
        EXPECT_EQ(extra, (const void *)(padded.data() + 23));
        EXPECT_EQ(extra_len, 2u);
    }
    /* Without the extra outputs nothing is split. */
    std::memset(&info_, 0, sizeof(info_));
    const void *pl;
    unsigned len;
    ASSERT_EQ(decode(base, &pl, &len), PJ_SUCCESS);
    EXPECT_EQ(len, 5u);
}

TEST_F(RtpSessionTest, PaddingCount)
{
    // 0xA0 is version 2 with the P bit set, so the last payload byte is read as a padding count
    // that includes itself: with 3 bytes and a count of 2, one byte remains.
    Bytes base = {0xA0, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    struct Case
    {
        Bytes payload;
        // The decoders differ on a count larger than the payload (4 for 3 bytes): the raw form
        // ignores it and returns all 3 bytes, the cursor form refuses the packet. A count of 0
        // removes nothing in either.
        pj_status_t raw_st;
        unsigned raw_len;
        pj_status_t cur_st;
        unsigned cur_len;
    } cases[] = {
        {{0x01, 0x02, 0x02}, PJ_SUCCESS, 1, PJ_SUCCESS, 1},
        {{0x01, 0x02, 0x03}, PJ_SUCCESS, 0, PJ_SUCCESS, 0},     /* all padding */
        {{0x01, 0x02, 0x04}, PJ_SUCCESS, 3, PJMEDIA_RTP_EINLEN, 0},
        {{0x01, 0x02, 0x00}, PJ_SUCCESS, 3, PJ_SUCCESS, 3},
        {{}, PJ_SUCCESS, 0, PJ_SUCCESS, 0},                     /* no byte to read */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload.size());
        Bytes pkt = base;
        pkt.insert(pkt.end(), c.payload.begin(), c.payload.end());
        const void *pl;
        // 99 is not an expected length in the table, so a length the decoder failed to write would
        // show up.
        unsigned len = 99;
        ASSERT_EQ(decode(pkt, &pl, &len), c.raw_st);
        EXPECT_EQ(len, c.raw_len);
        ko_bytebuf b;
        ASSERT_EQ(decode_s(pkt, &b), c.cur_st);
        // For a refused packet the payload cursor is not looked at, so cur_len in that row is a
        // filler.
        if (c.cur_st == PJ_SUCCESS) {
            EXPECT_EQ(ko_bytebuf_remaining(&b), c.cur_len);
        }
    }
}

/* Every length in the packet is checked before it is used; nothing of a
 * block reaching past the packet lands in the record. */
TEST_F(RtpSessionTest, BadPacketsAreRefusedWithTheirStatus)
{
    const Bytes ok12 = {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    // Puts b0 in place of the first byte, which holds version, P, X and CSRC count, and appends
    // the tail, so each row is the valid 12-byte header with one thing changed.
    auto with = [&](pj_uint8_t b0, Bytes tail) {
        Bytes p = ok12;
        p[0] = b0;
        p.insert(p.end(), tail.begin(), tail.end());
        return p;
    };
    // The rows miss by small and by large amounts. CC = 2 needs 12 + 8 = 20 bytes where 19 are
    // given; 2 extension words need 12 + 4 + 8 = 24 where 20 are given; 0xFFFF words would end at
    // 262156, an offset that does not fit in 16 bits.
    struct Case
    {
        const char *what;
        Bytes pkt;
        pj_status_t st;
    } cases[] = {
        {"empty", {}, PJMEDIA_RTP_EINLEN},
        {"11 bytes", Bytes(ok12.begin(), ok12.end() - 1), PJMEDIA_RTP_EINLEN},
        {"version 0", with(0x00, {}), PJMEDIA_RTP_EINVER},
        {"version 1", with(0x40, {}), PJMEDIA_RTP_EINVER},
        {"version 3", with(0xC0, {}), PJMEDIA_RTP_EINVER},
        {"CSRC count beyond the packet", with(0x82, {1, 2, 3, 4, 5, 6, 7}), PJMEDIA_RTP_EINLEN},
        {"15 CSRCs, none there", with(0x8F, {}), PJMEDIA_RTP_EINLEN},
        {"extension header cut", with(0x90, {0x43, 0x52, 0x00}), PJMEDIA_RTP_EINLEN},
        {"extension header missing", with(0x90, {}), PJMEDIA_RTP_EINLEN},
        {"extension words beyond", with(0x90, {0x43, 0x52, 0x00, 0x02, 1, 2, 3, 4}),
         PJMEDIA_RTP_EINLEN},
        {"extension words at 0xFFFF", with(0x90, {0x43, 0x52, 0xFF, 0xFF, 1, 2, 3, 4}),
         PJMEDIA_RTP_EINLEN},
        {"CSRC then extension header cut", with(0x91, {1, 2, 3, 4, 0x43, 0x52}),
         PJMEDIA_RTP_EINLEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(&info_, 0, sizeof(info_));
        // A seed that has to survive: a refused packet must not touch the mask, just as it must
        // leave info_.present at 0.
        ses_.ext_type_mask = 0x0004;
        const void *pl;
        unsigned len;
        EXPECT_EQ(decode(c.pkt, &pl, &len), c.st);
        ko_bytebuf b;
        EXPECT_EQ(decode_s(c.pkt, &b), c.st);
        EXPECT_EQ(info_.present, 0u);
        EXPECT_EQ(ses_.ext_type_mask, 0x0004u);
    }
    /* Exactly filled: the CSRCs and the extension end where the packet does. */
    const void *pl;
    unsigned len;
    // 12 + 4 (CSRC) + 4 + 4 (extension) = 24 is exactly the packet length. This is accepted with
    // an empty payload, so the limit checks must let an offset equal to the length pass.
    EXPECT_EQ(decode(with(0x91, {1, 2, 3, 4, 0x43, 0x52, 0x00, 0x01, 9, 9, 9, 9}), &pl,
                     &len), PJ_SUCCESS);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(info_.crc, 0x0909);
    // Written for the row with 2 extension words: 12 + 4 + 2 * 4 = 24 against a packet of 12 + 8 =
    // 20 bytes.
    EXPECT_TRUE(log_.contains("pjmedia_rtp_decode_rtp: failed because payload offset 24 "
                              "greater than pkt length 20"));
}

TEST_F(RtpSessionTest, ExtensionThatDoesNotParseIsSkippedRawRefusedByCursor)
{
    /* id 3 announces 6 value bytes where 2 are left. */
    const Bytes pkt = multi_pkt(0xDE, 0xBE, {0x30, 0x05, 0x35, 0x01});
    ses_.ext_type_mask = 0x0002;
    const void *pl;
    unsigned len;
    ASSERT_EQ(decode(pkt, &pl, &len), PJ_SUCCESS);
    // The raw decoder steps over the block by its word count, 12 + 4 + 4 = 20, even though its
    // elements could not be read.
    EXPECT_EQ(pl, (const void *)(pkt.data() + 20));
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(ses_.ext_type_mask, 0x0002u);     /* not rebuilt */
    // The logged 8 is the whole block: the 4-byte extension header and one word of elements.
    EXPECT_TRUE(log_.contains("pjmedia_rtp_decode_rtp failed to parse rtp extension "
                              "header of data length:8"));
    ko_bytebuf b;
    // The cursor form is stricter: the same packet is refused as a whole and no payload is
    // delivered.
    EXPECT_EQ(decode_s(pkt, &b), PJMEDIA_RTP_EINLEN);

    /* An unknown profile is skipped by its length alone. */
    Bytes other = pkt;
    other[12] = 'Z';
    other[13] = 'Z';
    std::memset(&info_, 0, sizeof(info_));
    ASSERT_EQ(decode(other, &pl, &len), PJ_SUCCESS);
    EXPECT_EQ(pl, (const void *)(other.data() + 20));
    EXPECT_EQ(info_.present, 0u);
    // Contrast this with the failed parse above, which kept 0x0002: an unknown profile counts as
    // handled, so the mask is rebuilt from no elements and becomes 0.
    EXPECT_EQ(ses_.ext_type_mask, 0u);
    ASSERT_EQ(decode_s(other, &b), PJ_SUCCESS);
    EXPECT_EQ(ko_bytebuf_remaining(&b), 3u);
}

TEST_F(RtpSessionTest, CursorDecodeTakesTheCursorFromItsPosition)
{
    // Two foreign bytes in front of the packet. A decoder that started at the beginning of the
    // buffer instead of at the cursor would read 0xEE as the first header byte.
    Bytes framed = {0xEE, 0xEE};
    framed.insert(framed.end(), kWithExt.begin(), kWithExt.end());
    ko_bytebuf b, pl;
    ko_bytebuf_init(&b, framed.data(), framed.size());
    ko_bytebuf_advance(&b, 2);
    const void *hdr = nullptr;
    // The extension record, the extra cursor and the zero-rate flag are all null here: these
    // outputs are optional, unlike the payload cursor, whose absence is refused below.
    ASSERT_EQ(pjmedia_rtp_decode_rtp_s(&ses_, &b, &hdr, nullptr, &pl, nullptr, nullptr),
              PJ_SUCCESS);
    EXPECT_EQ(hdr, (const void *)(framed.data() + 2));
    EXPECT_EQ(ko_bytebuf_remaining(&pl), 4u);
    // Decoding leaves the caller's cursor where it was, still 2 bytes in; a caller that wants to
    // go past the packet has to advance it itself.
    EXPECT_EQ(b.pos, 2u);
    EXPECT_EQ(pjmedia_rtp_decode_rtp_s(&ses_, nullptr, &hdr, nullptr, &pl, nullptr,
                                       nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_decode_rtp_s(&ses_, &b, &hdr, nullptr, nullptr, nullptr,
                                       nullptr), PJ_EINVAL);
    ko_bytebuf shortb;
    ko_bytebuf_init(&shortb, framed.data(), 11);
    // Any non-null value will do. It makes the check below meaningful, since the decoder has to
    // set the header pointer to null when it refuses the packet.
    hdr = &hdr;
    EXPECT_EQ(pjmedia_rtp_decode_rtp_s(&ses_, &shortb, &hdr, nullptr, &pl, nullptr,
                                       nullptr), PJMEDIA_RTP_EINLEN);
    EXPECT_EQ(hdr, nullptr);
}

TEST_F(RtpSessionTest, EncodedPacketDecodesBack)
{
    pjmedia_rtp_session tx, rx;
    ASSERT_EQ(pjmedia_rtp_session_init(&tx, 0, 0xABCDEF01u, 100, 0, 0, nullptr), PJ_SUCCESS);
    // The receiver's own SSRC is 5. It does not have to match the sender's: peer_ssrc is learned
    // from the first packet, and that does not raise the changed flag.
    ASSERT_EQ(pjmedia_rtp_session_init(&rx, 0, 5, 0, 0, 0, nullptr), PJ_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        const void *hdr;
        int hlen;
        ASSERT_EQ(pjmedia_rtp_encode_rtp(&tx, -1, i == 0, 160, 160, &hdr, &hlen), PJ_SUCCESS);
        Bytes pkt = hdr_bytes(hdr, hlen);
        pkt.insert(pkt.end(), 160, (pj_uint8_t)i);
        const void *rh, *pl;
        unsigned len;
        ASSERT_EQ(pjmedia_rtp_decode_rtp(&rx, pkt.data(), (int)pkt.size(), &rh, nullptr,
                                         &pl, &len, nullptr, nullptr, nullptr), PJ_SUCCESS);
        EXPECT_EQ(len, 160u);
        pjmedia_rtp_seq_status st;
        // Runs with the payload type check on; both sessions were initialised with type 0, so it
        // passes. The tracker takes its start from the first packet received, hence a step of 1
        // there as well.
        ASSERT_EQ(pjmedia_rtp_session_update2(&rx, rh, &st, 1), PJ_SUCCESS);
        EXPECT_EQ(st.flag, 0);
        EXPECT_EQ(st.diff, 1);
    }
    EXPECT_EQ(rx.peer_ssrc, 0xABCDEF01u);
    EXPECT_EQ(rx.rx_count, 3u);
    // Sequences 101, 102 and 103 were sent after an initial 100, with timestamps 160, 320 and 480.
    EXPECT_EQ(rx.seq_ctrl.max_seq, 103u);
    EXPECT_EQ(rx.seq_ctrl.last_ts, 480u);
}

/* The tracker over a run of sequence numbers: each row is one packet and
 * what the tracker says about it. */
struct SeqStep
{
    pj_uint16_t seq;
    pj_uint16_t flag;
    // The advance over the highest number so far: 1 for the direct successor, 2 when one number
    // was skipped, 0 for a duplicate, a late packet or a refused jump.
    pj_uint16_t diff;
    pj_uint32_t max_seq;   /* after the packet */
    // Grows by 65536 with each wrap, so cycles + max_seq is the extended sequence number.
    pj_uint32_t cycles;
};

struct SeqCase
{
    const char *what;
    // Number of consecutive packets a new source needs before it is valid. With 2 the first packet
    // is flagged PROB and its successor is clean; with 0 the first packet is clean already.
    pj_uint32_t probation_init;
    std::vector<SeqStep> steps;
};

// Short names that keep the rows of the tables readable. The combinations are constants that fit
// in 16 bits, so the braced initialisers accept them without a cast.
enum : pj_uint16_t {
    BAD = PJMEDIA_RTP_SEQ_BAD, DUP = PJMEDIA_RTP_SEQ_DUPLICATE,
    OOO = PJMEDIA_RTP_SEQ_OUT_OF_ORDER, PROB = PJMEDIA_RTP_SEQ_PROBATION,
    RESTART = PJMEDIA_RTP_SEQ_RESTARTED,
};

TEST_F(RtpSessionTest, SequenceTracker)
{
    // The rows pin down both limits. Ahead, a gap of 2999 is in order and 3000 is a jump; behind,
    // 299 is late and 300 is a jump. A refused jump leaves max_seq alone but remembers its
    // successor: after 5000 is refused, 5001 restarts the tracking. The late test comes first, so
    // 701 after the refused 700 is merely late, being 299 behind 1000.
    const SeqCase cases[] = {
        {"wrap", 0, {
            {65534, 0, 1, 65534, 0},
            {65535, 0, 1, 65535, 0},
            {0, 0, 1, 0, 65536},
            {2, 0, 2, 2, 65536},            /* a gap is still in order */
        }},
        {"duplicates and late packets", 0, {
            {100, 0, 1, 100, 0},
            {100, DUP, 0, 100, 0},
            {101, 0, 1, 101, 0},
            {99, OOO, 0, 101, 0},
            {(pj_uint16_t)(101 - 299), OOO, 0, 101, 0},     /* 299 behind: late */
            {101, DUP, 0, 101, 0},
        }},
        {"late across the wrap does not count a cycle", 0, {
            {2, 0, 1, 2, 0},
            {65535, OOO, 0, 2, 0},
            {3, 0, 1, 3, 0},
        }},
        {"jump ahead then restart", 0, {
            {1000, 0, 1, 1000, 0},
            {5000, BAD | OOO, 0, 1000, 0},
            {5001, PROB | RESTART, 1, 5001, 0},    /* continues from it */
            {5002, 0, 1, 5002, 0},
        }},
        {"jump back then restart", 0, {
            {1000, 0, 1, 1000, 0},
            {1000 - 400, BAD | OOO, 0, 1000, 0},
            {601, PROB | RESTART, 1, 601, 0},
        }},
        {"300 behind is a jump, its successor only late", 0, {
            {1000, 0, 1, 1000, 0},
            {1000 - 300, BAD | OOO, 0, 1000, 0},
            {701, OOO, 0, 1000, 0},                /* 299 behind */
        }},
        {"a lone jump is refused and tracking stays", 0, {
            {10, 0, 1, 10, 0},
            {10 + 3000, BAD | OOO, 0, 10, 0},
            {11, 0, 1, 11, 0},
            {10 + 3000 + 2, BAD | OOO, 0, 11, 0},  /* not bad_seq: refused again */
        }},
        {"largest permissible gap", 0, {
            {10, 0, 1, 10, 0},
            {10 + 2999, 0, 2999, 3009, 0},
        }},
        {"probation", 2, {
            {50, PROB, 1, 50, 0},
            {51, 0, 1, 51, 0},              /* source valid */
            {52, 0, 1, 52, 0},
        }},
        {"probation broken and restarted", 2, {
            {50, PROB, 1, 50, 0},
            {50, PROB | BAD | DUP, 0, 50, 0},
            {60, PROB | BAD | OOO, 0, 60, 0},
            {61, 0, 1, 61, 0},              /* one more was all it needed */
        }},
        {"a first packet numbered 0 is no wrap", 0, {
            {0, 0, 1, 0, 0},
            {1, 0, 1, 1, 0},
        }},
        {"a run through 0 wraps once", 0, {
            {65534, 0, 1, 65534, 0},
            {65535, 0, 1, 65535, 0},
            {0, 0, 1, 0, 65536},
        }},
        {"probation does not continue over a wrap", 3, {
            {65535, PROB, 1, 65535, 0},
            {0, PROB | BAD | OOO, 0, 0, 0},
        }},
    };
    for (const SeqCase &c : cases) {
        SCOPED_TRACE(c.what);
        pjmedia_rtp_seq_session seq;
        std::memset(&seq, 0, sizeof(seq));
        // Set after the memset and before pjmedia_rtp_seq_init, which has to leave it standing;
        // the rows with probation depend on that.
        seq.probation_init = c.probation_init;
        // Initialising with the first number places max_seq one below it, which is why the first
        // packet of a row has a step of 1 and why a first packet numbered 0 counts no cycle.
        ASSERT_EQ(pjmedia_rtp_seq_init(&seq, c.steps[0].seq, 0), PJ_SUCCESS);
        pj_uint32_t ts = 0;
        for (const SeqStep &s : c.steps) {
            SCOPED_TRACE(s.seq);
            pjmedia_rtp_seq_status st;
            ASSERT_EQ(pjmedia_rtp_seq_update(&seq, s.seq, ts += 10, &st), PJ_SUCCESS);
            EXPECT_EQ(st.flag, s.flag);
            EXPECT_EQ(st.diff, s.diff);
            EXPECT_EQ(seq.max_seq, s.max_seq);
            EXPECT_EQ(seq.cycles, s.cycles);
        }
    }
    // Left by the rows in which the successor of a refused jump restarted the tracking.
    EXPECT_TRUE(log_.contains("Large jump between sequences numbers. Restart RTCP seq session."));
}

// last_ts belongs to the packet that set max_seq. If a late packet could overwrite it, the
// timestamp would no longer go with the highest sequence.
TEST_F(RtpSessionTest, LastTimestampFollowsMaxSeq)
{
    pjmedia_rtp_seq_session seq;
    std::memset(&seq, 0, sizeof(seq));
    pjmedia_rtp_seq_init(&seq, 10, 111);
    // One below the given number, so that packet 10 itself is the expected successor.
    EXPECT_EQ(seq.max_seq, 9u);
    EXPECT_EQ(seq.last_ts, 111u);
    pjmedia_rtp_seq_update(&seq, 10, 200, nullptr);
    pjmedia_rtp_seq_update(&seq, 8, 300, nullptr);     /* late: no advance */
    EXPECT_EQ(seq.last_ts, 200u);
    pjmedia_rtp_seq_init(&seq, 0, 5);
    // 0 - 1 in 16 bits. The step from here to 0 looks like a wrap, yet cycles stays 0 at this
    // point.
    EXPECT_EQ(seq.max_seq, 65535u);
    EXPECT_EQ(seq.cycles, 0u);
    // 65537 is beyond any 16-bit sequence number, so right after init no packet can be mistaken
    // for the successor of a refused jump.
    EXPECT_EQ(seq.bad_seq, 65537u);
}

// A bare 12-byte header with timestamp 0. pt fills the whole second byte, so a caller sets the
// marker by passing 0x80 | type. The casts are needed because a braced list does not narrow on its
// own.
Bytes pkt_with(pj_uint8_t pt, pj_uint16_t seq, pj_uint32_t ssrc)
{
    return {0x80, pt, (pj_uint8_t)(seq >> 8), (pj_uint8_t)seq, 0, 0, 0, 0,
            (pj_uint8_t)(ssrc >> 24), (pj_uint8_t)(ssrc >> 16), (pj_uint8_t)(ssrc >> 8),
            (pj_uint8_t)ssrc};
}

TEST_F(RtpSessionTest, UpdateTracksSourcePayloadTypeAndCounts)
{
    // The steps run on the one session ses_ and build on each other, so their order matters.
    // Packet 502 with type 96 is refused before the tracker sees it, which is why the same number
    // is still a clean step of 1 when it comes again unchecked.
    struct Step
    {
        pj_uint8_t pt;
        pj_uint16_t seq;
        pj_uint32_t ssrc;
        int check_pt;
        pj_uint16_t flag;
        pj_uint16_t diff;
        // Running total after the step. Late and duplicate packets are still received packets and
        // count; a wrong payload type and a refused jump do not.
        pj_uint32_t rx_count;
    } steps[] = {
        {111, 500, 0xAAAA, 1, 0, 1, 1},
        {0x80 | 111, 501, 0xAAAA, 1, 0, 1, 2},                  /* marker is not the type */
        {96, 502, 0xAAAA, 1, BAD | PJMEDIA_RTP_SEQ_BAD_PT, 7, 2},  /* step untouched */
        {96, 502, 0xAAAA, 0, 0, 1, 3},                          /* unchecked */
        {111, 502, 0xAAAA, 1, DUP, 0, 4},                       /* a duplicate still counts */
        {111, 503, 0xBBBB, 1, PJMEDIA_RTP_SEQ_SSRC_CHANGED, 1, 5},
        {96, 504, 0xAAAA, 1, BAD | PJMEDIA_RTP_SEQ_BAD_PT | PJMEDIA_RTP_SEQ_SSRC_CHANGED, 7, 5},
        {111, 9000, 0xAAAA, 1, BAD | OOO, 0, 5},                /* jump: not counted */
        {111, 9001, 0xAAAA, 1, PROB | RESTART, 1, 6},           /* restart: counted */
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.seq);
        Bytes pkt = pkt_with(s.pt, s.seq, s.ssrc);
        // The 7 marks an untouched step: it is still there after a packet refused for its payload
        // type, because the tracker was not asked.
        pjmedia_rtp_seq_status st = {0, 7};
        ASSERT_EQ(pjmedia_rtp_session_update2(&ses_, pkt.data(), &st, s.check_pt), PJ_SUCCESS);
        EXPECT_EQ(st.flag, s.flag);
        EXPECT_EQ(st.diff, s.diff);
        EXPECT_EQ(ses_.rx_count, s.rx_count);
        // The peer follows the packet even when that packet is refused for its type. After 504 the
        // peer is 0xAAAA again, so 9000 raises no change flag.
        EXPECT_EQ(ses_.peer_ssrc, s.ssrc);
    }
}

TEST_F(RtpSessionTest, MissingArgumentsAreRefused)
{
    const void *hdr, *pl;
    unsigned len;
    EXPECT_EQ(pjmedia_rtp_session_init(nullptr, 0, 1, 0, 0, 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_encode_rtp(nullptr, 0, 0, 1, 0, &hdr, nullptr), PJ_EINVAL);
    // A negative length is a wrong argument and gives PJ_EINVAL, whereas a packet that is merely
    // too short gives PJMEDIA_RTP_EINLEN.
    EXPECT_EQ(pjmedia_rtp_decode_rtp(&ses_, kWithExt.data(), -1, &hdr, nullptr, &pl, &len,
                                     nullptr, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_decode_rtp(&ses_, nullptr, 12, &hdr, nullptr, &pl, &len,
                                     nullptr, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_session_update2(&ses_, nullptr, nullptr, 0), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_seq_update(nullptr, 0, 0, nullptr), PJ_EINVAL);
}


/* Send side: extenders in a pool of the test, the counter at a known
 * millisecond. */
class RtpSessionExtTest : public RtpSessionTest
{
protected:
    // Creation is checked with EXPECT because ASSERT returns without a value and works just in
    // void functions; after a failure the caller receives a null extender. The memory belongs to
    // the fixture's pool, so nothing is freed here.
    rtp_extender *vo(pj_uint8_t info)
    {
        rtp_extender *e = nullptr;
        EXPECT_EQ(media_frame_info_extender(pool(), &e), PJ_SUCCESS);
        media_frame_info_extender_set_info(e, info);
        return e;
    }
    // No value is set here: encode fills in the length of the payload it is given, so a 160-byte
    // payload shows as 0x00A0.
    rtp_extender *ap()
    {
        rtp_extender *e = nullptr;
        EXPECT_EQ(audio_piggyback_extender_create(pool(), &e), PJ_SUCCESS);
        return e;
    }

    /* prepare then encode a 160-byte payload; the header block or empty. */
    Bytes send(pjmedia_rtp_session *s, int payload_len = 160, int *reserved = nullptr)
    {
        // prepare has to run before every encode, since it sizes the extension that encode then
        // fills. payload_len must not be 0: encode would leave hlen at 0 and the comparison with
        // the reserved length would fail.
        int res = -1;
        EXPECT_EQ(pjmedia_rtp_prepare_ext_header(s, &res), PJ_SUCCESS);
        if (reserved)
            *reserved = res;
        const void *hdr = nullptr;
        int hlen = 0;
        EXPECT_EQ(pjmedia_rtp_encode_rtp(s, -1, 0, payload_len, 160, &hdr, &hlen),
                  PJ_SUCCESS);
        EXPECT_EQ(hlen, res);   /* what prepare reserved is what encode fills */
        return hdr_bytes(hdr, hlen);
    }
};

/* Encoded packets with extensions, byte for byte, and what a receiver
 * makes of them. */
TEST_F(RtpSessionExtTest, ReversedSignatureHeaderFromTwoExtenders)
{
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, vo(0x05), pool()), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, ap(), pool()), PJ_SUCCESS);
    // VO takes 1 + 1 bytes (0x30: id 3, one byte) and AP 1 + 2 (0x71: id 7, two bytes). These 5
    // bytes are padded to 8, hence a word count of 2.
    const Bytes want = {
        0x90, 0x6F, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44,
        0xDE, 0xBE, 0x00, 0x02,
        0x30, 0x05,                 /* VO */
        0x71, 0x00, 0xA0,           /* AP: the payload length */
        0x00, 0x00, 0x00,
    };
    Bytes pkt = send(&ses_);
    ASSERT_EQ(pkt, want);

    pkt.insert(pkt.end(), 160, 0x55);
    pjmedia_rtp_session rx;
    ASSERT_EQ(pjmedia_rtp_session_init(&rx, 111, 9, 0, 0, 0, nullptr), PJ_SUCCESS);
    pjmedia_rtp_ext_info info;
    std::memset(&info, 0, sizeof(info));
    const void *hdr, *pl, *extra;
    unsigned len, extra_len;
    int zr = -1;
    ASSERT_EQ(pjmedia_rtp_decode_rtp(&rx, pkt.data(), (int)pkt.size(), &hdr, &info, &pl,
                                     &len, &extra, &extra_len, &zr), PJ_SUCCESS);
    // Bit 0x0004 for VO and 0x0040 for AP.
    EXPECT_EQ(rx.ext_type_mask, 0x0044u);
    EXPECT_EQ(zr, 0);
    EXPECT_EQ(info.frame_info, 0x05);
    EXPECT_EQ(info.ap_len, 160);
    // The AP value equals the payload length, so all 160 bytes are video and nothing remains for
    // the extra output.
    EXPECT_EQ(len, 160u);       /* nothing carried behind it */
    EXPECT_EQ(extra_len, 0u);

    /* The next packet numbers on and clears nothing of the extension. */
    pkt = send(&ses_);
    // Sequence 0x1236 and timestamp 320 (0x0140); from byte 12 on, the extension is identical to
    // that of the first packet.
    EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 8),
              (Bytes{0x90, 0x6F, 0x12, 0x36, 0x00, 0x00, 0x01, 0x40}));
    EXPECT_EQ(Bytes(pkt.begin() + 12, pkt.end()), Bytes(want.begin() + 12, want.end()));
}

TEST_F(RtpSessionExtTest, ZeroRateSignatureHeader)
{
    // On a session without an extender this creates an empty multiple header, to which later
    // extenders are added as children.
    ASSERT_EQ(pjmedia_rtp_session_set_zero_rate_sig(&ses_, pool()), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("zero_rate: added multiple ext header"));
    struct Step
    {
        // Extender to add before this step's packet, or null. The steps share ses_, so the second
        // packet has the next sequence and twice the timestamp.
        rtp_extender *add;
        Bytes want;
        pj_uint32_t mask;
    } steps[] = {
        /* No child yet: "ko" with no element still tells the peer. */
        {nullptr, {0x90, 0x6F, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44,
                   0x6B, 0x6F, 0x00, 0x00}, 0},
        {vo(0x05), {0x90, 0x6F, 0x12, 0x36, 0x00, 0x00, 0x01, 0x40, 0x11, 0x22, 0x33, 0x44,
                    0x6B, 0x6F, 0x00, 0x01, 0x30, 0x05, 0x00, 0x00}, 0x0004},
    };
    for (const Step &s : steps) {
        if (s.add) {
            ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, s.add, pool()), PJ_SUCCESS);
        }
        Bytes pkt = send(&ses_);
        ASSERT_EQ(pkt, s.want);
        pkt.push_back(0x55);
        pjmedia_rtp_session rx;
        ASSERT_EQ(pjmedia_rtp_session_init(&rx, 111, 9, 0, 0, 0, nullptr), PJ_SUCCESS);
        // A leftover bit that has to go: the empty "ko" header has no elements and still rebuilds
        // the mask, to 0.
        rx.ext_type_mask = 0x0100;
        std::memset(&info_, 0, sizeof(info_));
        const void *hdr, *pl;
        unsigned len;
        int zr = -1;
        ASSERT_EQ(pjmedia_rtp_decode_rtp(&rx, pkt.data(), (int)pkt.size(), &hdr, &info_, &pl,
                                         &len, nullptr, nullptr, &zr), PJ_SUCCESS);
        EXPECT_EQ(zr, 1);
        EXPECT_EQ(rx.ext_type_mask, s.mask);
        EXPECT_EQ(len, 1u);
    }
}

/* rfc_mode: RFC signature, payload type through pt_map, ids 13 and 2 from
 * ext_id_map; the transmission stamp fills the offset and the sequence. */
TEST_F(RtpSessionExtTest, RfcModeHeaderWithMappedIds)
{
    struct Case
    {
        // The first id is used for the transport-wide sequence, the second for the transmission
        // offset. With {3, 5} the offset element starts with 0x53 (id 5, 4 bytes) and the sequence
        // element with 0x31 (id 3, 2 bytes).
        pj_uint32_t ids[2];
        // Encode writes both values as zeros, which reserves their bytes; pjmedia_rtp_on_sent puts
        // the real values in. Together 5 + 3 = 8 bytes, so two words need no padding.
        Bytes built, stamped;
    } cases[] = {
        {{3, 5},
         {0x90, 0x78, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44,
          0xBE, 0xDE, 0x00, 0x02, 0x53, 0x00, 0x00, 0x00, 0x00, 0x31, 0x00, 0x00},
         {0x90, 0x78, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44,
          0xBE, 0xDE, 0x00, 0x02, 0x53, 0x00, 0x00, 0x00, 0xA0, 0x31, 0xAB, 0xCD}},
        {{13, 2},
         {0x90, 0x78, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44,
          0xBE, 0xDE, 0x00, 0x02, 0x23, 0x00, 0x00, 0x00, 0x00, 0xD1, 0x00, 0x00},
         {0x90, 0x78, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44,
          0xBE, 0xDE, 0x00, 0x02, 0x23, 0x00, 0x00, 0x00, 0xA0, 0xD1, 0xAB, 0xCD}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ids[0]);
        pjmedia_rtp_session s;
        ASSERT_EQ(pjmedia_rtp_session_init(&s, 111, 0x11223344u, 0x1234, 1, 0x665F78u,
                                           c.ids), PJ_SUCCESS);
        const pj_timestamp base = {};
        rtp_extender *to, *tsn;
        ASSERT_EQ(transmission_offset_extender_create(pool(), 8000, 0, &base, &to), PJ_SUCCESS);
        ASSERT_EQ(transport_seq_num_extender(pool(), &tsn), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_rtp_session_add_extender(&s, to, pool()), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_rtp_session_add_extender(&s, tsn, pool()), PJ_SUCCESS);
        Bytes pkt = send(&s);
        ASSERT_EQ(pkt, c.built);

        /* Sent 40 ms after the base: 320 clock units against a timestamp of 160. */
        g_now_ms = 40;
        transport_seq_num_extender_set_seq(tsn, 0xABCD);
        // Works on the copy in pkt, not on the session's own header block. The offset becomes 320
        // - 160 = 160 (0xA0).
        ASSERT_EQ(pjmedia_rtp_on_sent(&s, pkt.data(), pkt.size()), PJ_SUCCESS);
        EXPECT_EQ(pkt, c.stamped);

        if (c.ids[0] == 13) {
            /* With the built-in ids a receiver reads both values back. */
            pjmedia_rtp_session rx;
            // No ids are passed, so the receiver falls back on its built-in 13 and 2. That is why
            // the row with 3 and 5 is left out of this check.
            ASSERT_EQ(pjmedia_rtp_session_init(&rx, 120, 9, 0, 1, 0, nullptr), PJ_SUCCESS);
            std::memset(&info_, 0, sizeof(info_));
            info_.tsn_enabled = 1;
            const void *hdr, *pl;
            unsigned len;
            ASSERT_EQ(pjmedia_rtp_decode_rtp(&rx, pkt.data(), (int)pkt.size(), &hdr, &info_,
                                             &pl, &len, nullptr, nullptr, nullptr), PJ_SUCCESS);
            EXPECT_EQ(info_.tx_offset, 160u);
            EXPECT_EQ(info_.tsn, 0xABCD);
            // Just the offset has a bit in the mask; the transport-wide sequence is parsed but
            // leaves no trace there.
            EXPECT_EQ(rx.ext_type_mask, 0x0002u);
        }
    }
}

TEST_F(RtpSessionExtTest, SingleExtenderGoesUnderItsOwnTag)
{
    rtp_extender *cr;
    ASSERT_EQ(crc_extender_create(pool(), &cr), PJ_SUCCESS);
    crc_extender_set_crc(cr, 0xABCD);
    // Needed for the value to go out at all: a checksum extender that is not enabled makes prepare
    // reserve nothing.
    crc_extender_set_enabled(cr, 1);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, cr, pool()), PJ_SUCCESS);
    // A lone extender is stored as it is, without a multiple header around it. Its two-letter tag
    // becomes the profile and the value follows without an element byte, padded here from 2 bytes
    // to one word.
    EXPECT_EQ(ses_.extender, cr);
    EXPECT_EQ(send(&ses_), (Bytes{0x90, 0x6F, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22,
                                  0x33, 0x44, 0x43, 0x52, 0x00, 0x01, 0xAB, 0xCD, 0x00, 0x00}));
}

/* Whatever makes prepare reserve nothing sends the packet bare, also after
 * a packet that did carry an extension. */
TEST_F(RtpSessionExtTest, PrepareWithNothingToSendReservesTheBareHeader)
{
    struct Case
    {
        const char *what;
        // Builds the extender from the pool passed in when its row runs; the first row returns
        // null to take the extender away.
        std::function<rtp_extender *(pj_pool_t *)> make;
    } cases[] = {
        {"no extender", [](pj_pool_t *) { return (rtp_extender *)nullptr; }},
        {"a checksum not enabled", [](pj_pool_t *p) {
             rtp_extender *e;
             crc_extender_create(p, &e);
             return e;
         }},
        {"a reversed header with no child", [](pj_pool_t *p) {
             rtp_extender *e;
             multiple_ext_header_create(p, RTP_EXT_SIG_REVERSED, 0, nullptr, &e);
             return e;
         }},
        {"34 bytes of elements", [](pj_pool_t *p) {
             /* SS with 3 SSRCs 16, TO 5, to 3, AP 3, IB 3, CN 2, VO 2 */
             rtp_extender *m, *e;
             // The elements add up to 16 + 5 + 3 + 3 + 3 + 2 + 2 = 34 bytes, more than a header
             // may hold. The 29 bytes in AddExtenderBuildsTheMultipleHeader still fit, so the
             // limit is on size and not on the number of children, of which there are just 7 here.
             multiple_ext_header_create(p, RTP_EXT_SIG_REVERSED, 0, nullptr, &m);
             stream_subscription_extender_create(p, 1000, &e);
             rtp_ext_subscription sub = {{1, 2, 3}, 3, 1};
             stream_subscription_extender_update(e, &sub);
             multiple_ext_header_add(m, e);
             transmission_offset_extender_create(p, 8000, 0, nullptr, &e);
             multiple_ext_header_add(m, e);
             short_offset_extender_create(p, 8000, 0, nullptr, 0, &e);
             multiple_ext_header_add(m, e);
             audio_piggyback_extender_create(p, &e);
             multiple_ext_header_add(m, e);
             initial_bandwidth_extender_create(p, 64000, 64000, 1, &e);
             multiple_ext_header_add(m, e);
             congestion_extender_create(p, &e);
             multiple_ext_header_add(m, e);
             media_frame_info_extender(p, &e);
             multiple_ext_header_add(m, e);
             return m;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pjmedia_rtp_session s;
        ASSERT_EQ(pjmedia_rtp_session_init(&s, 111, 0x11223344u, 0x1234, 0, 0, nullptr),
                  PJ_SUCCESS);
        /* A first packet with an extension, then the case's extender. */
        ASSERT_EQ(pjmedia_rtp_session_add_extender(&s, vo(0x05), pool()), PJ_SUCCESS);
        // 12 + 4 + 4: a single "VO" header with one word, so that the next packet has an extension
        // to get rid of.
        ASSERT_EQ(send(&s).size(), 20u);
        // Assigned directly. pjmedia_rtp_session_add_extender would wrap the present extender and
        // the new one into a multiple header, and it refuses null.
        s.extender = c.make(pool());
        int reserved = -1;
        const Bytes pkt = send(&s, 160, &reserved);
        EXPECT_EQ(reserved, 12);
        EXPECT_EQ(pkt, (Bytes{0x80, 0x6F, 0x12, 0x36, 0x00, 0x00, 0x01, 0x40, 0x11, 0x22,
                              0x33, 0x44}));
        // The old extension header must not linger in the session, where a later packet could
        // carry it along.
        EXPECT_EQ(Bytes(s.ext_area, s.ext_area + 4), Bytes(4, 0));
    }
}

/* prepare sizes once and encode fills that room: a "VO" byte marked to be
 * skipped stays off the packet it was skipped for. */
TEST_F(RtpSessionExtTest, EncodeFillsWhatPrepareSized)
{
    // The top bit of the byte marks the value to be skipped once. The first packet carries AP
    // alone, 3 bytes in one word.
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, vo(0x80), pool()), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, ap(), pool()), PJ_SUCCESS);
    Bytes pkt = send(&ses_);
    EXPECT_EQ(Bytes(pkt.begin() + 12, pkt.end()),
              (Bytes{0xDE, 0xBE, 0x00, 0x01, 0x71, 0x00, 0xA0, 0x00}));
    // By the second packet the mark is used up, so VO appears with 0x00 and the block grows to 2 +
    // 3 = 5 bytes, padded to two words. The first packet must not show this, although its encode
    // ran with the same extenders.
    pkt = send(&ses_);
    EXPECT_EQ(Bytes(pkt.begin() + 12, pkt.end()),
              (Bytes{0xDE, 0xBE, 0x00, 0x02, 0x30, 0x00, 0x71, 0x00, 0xA0, 0x00, 0x00, 0x00}));
}

TEST_F(RtpSessionExtTest, FailedWriteSendsThePacketWithoutExtension)
{
    rtp_extender *ss;
    ASSERT_EQ(stream_subscription_extender_create(pool(), 1000, &ss), PJ_SUCCESS);
    rtp_ext_subscription sub = {{0x01020304u}, 1, 1};
    ASSERT_EQ(stream_subscription_extender_update(ss, &sub), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, ss, pool()), PJ_SUCCESS);
    int reserved = 0;
    // prepare and encode are called directly, because send() expects encode to fill everything
    // that was reserved and here it must not.
    ASSERT_EQ(pjmedia_rtp_prepare_ext_header(&ses_, &reserved), PJ_SUCCESS);
    EXPECT_EQ(reserved, 12 + 4 + 8);
    const void *hdr;
    int hlen;
    /* A bound of 2 bytes is too small for the subscription. */
    ASSERT_EQ(pjmedia_rtp_encode_rtp(&ses_, -1, 0, 2, 160, &hdr, &hlen), PJ_SUCCESS);
    // The packet is still sent, just without its extension: hlen falls back from the reserved 24
    // to 12 and the X bit is clear. The caller therefore has to go by the length encode returns,
    // not by the reserved one.
    EXPECT_EQ(hlen, 12);
    EXPECT_EQ(((const pj_uint8_t *)hdr)[0], 0x80);
    EXPECT_TRUE(log_.contains("pjmedia_rtp_encode_rtp profile_data 0x5353, failed in "
                              "pjmedia_rtp_ext_build_header_ext."));
    /* With room it goes out, and the X bit is cleared again for a bare one. */
    EXPECT_EQ(send(&ses_).size(), 24u);
    // The extender has gone, but the packet before had the X bit set; the first byte must return
    // to 0x80.
    ses_.extender = nullptr;
    EXPECT_EQ(send(&ses_)[0], 0x80);
}

TEST_F(RtpSessionExtTest, AddExtenderBuildsTheMultipleHeader)
{
    EXPECT_EQ(pjmedia_rtp_session_add_extender(nullptr, vo(1), pool()), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_session_add_extender(&ses_, nullptr, pool()), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_session_add_extender(&ses_, vo(1), nullptr), PJ_EINVAL);
    EXPECT_EQ(ses_.extender, nullptr);

    rtp_extender *first = vo(1);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, first, pool()), PJ_SUCCESS);
    EXPECT_EQ(ses_.extender, first);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, ap(), pool()), PJ_SUCCESS);
    // The second add creates the multiple header around the first extender and the new one, so
    // ses_.extender is now a different object from first.
    rtp_extender *multi = ses_.extender;
    ASSERT_TRUE(rtp_extender_is_multiple(multi));
    pj_uint16_t tag;
    pj_uint8_t id;
    ASSERT_EQ(rtp_extender_get_tag(multi, &tag, &id), PJ_SUCCESS);
    EXPECT_EQ(tag, RTP_EXT_SIG_REVERSED);
    /* Later ones join it, up to 14 children. */
    for (int i = 2; i < 14; ++i) {
        ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, vo(1), pool()), PJ_SUCCESS);
        EXPECT_EQ(ses_.extender, multi);
    }
    // first, ap() and the 12 from the loop make 14 children; the 15th is refused.
    EXPECT_EQ(pjmedia_rtp_session_add_extender(&ses_, vo(1), pool()), PJ_ETOOMANY);
    int reserved = 0;
    ASSERT_EQ(pjmedia_rtp_prepare_ext_header(&ses_, &reserved), PJ_SUCCESS);
    EXPECT_EQ(reserved, 12 + 4 + 32);   /* 13 VO elements of 2 and AP of 3: 29 */

    /* rfc_mode takes the RFC signature. */
    pjmedia_rtp_session r;
    ASSERT_EQ(pjmedia_rtp_session_init(&r, 111, 1, 0, 1, 0, nullptr), PJ_SUCCESS);
    pjmedia_rtp_session_add_extender(&r, vo(1), pool());
    pjmedia_rtp_session_add_extender(&r, ap(), pool());
    ASSERT_EQ(rtp_extender_get_tag(r.extender, &tag, &id), PJ_SUCCESS);
    EXPECT_EQ(tag, RTP_EXT_SIG_RFC);
}

TEST_F(RtpSessionExtTest, AddExtenderFailuresKeepWhatWasSent)
{
    rtp_extender *first = vo(1);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, first, pool()), PJ_SUCCESS);

    /* No room for the multiple header: the single extender stays. */
    ko_fail_pool_factory f;
    // With a budget of 0 the pool itself can still be created, but the multiple header finds no
    // memory in it.
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    pj_pool_t *empty = pj_pool_create(&f.base, "t", 512, 512);
    ASSERT_NE(empty, nullptr);
    // The call reports success although the new extender was dropped; the unchanged ses_.extender
    // and the log line are what show it. 70007 is PJ_ENOMEM.
    EXPECT_EQ(pjmedia_rtp_session_add_extender(&ses_, ap(), empty), PJ_SUCCESS);
    EXPECT_EQ(ses_.extender, first);
    EXPECT_TRUE(log_.contains("EXT_HDR: Failed to create multiple extension header 70007"));
    // The pool goes back before its factory is destroyed.
    pj_pool_release(empty);
    ASSERT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);

    /* A multiple header cannot be a child: the old extender is put back. */
    rtp_extender *other;
    ASSERT_EQ(multiple_ext_header_create(pool(), RTP_EXT_SIG_REVERSED, 0, nullptr, &other),
              PJ_SUCCESS);
    // Success is returned here too. By then a new header had been set up, so first has to be put
    // back for the session to go on sending as before. 70004 is PJ_EINVAL.
    EXPECT_EQ(pjmedia_rtp_session_add_extender(&ses_, other, pool()), PJ_SUCCESS);
    EXPECT_EQ(ses_.extender, first);
    EXPECT_TRUE(log_.contains("EXT_HDR: Failed to add ext to multiple extension header 70004"));
}

TEST_F(RtpSessionExtTest, SignatureSetters)
{
    pjmedia_rtp_session rfc;
    ASSERT_EQ(pjmedia_rtp_session_init(&rfc, 111, 1, 0, 1, 0, nullptr), PJ_SUCCESS);
    struct Refusal
    {
        const char *what;
        // Both setters have the same signature, so one table can run them. Each is tied to a mode:
        // the RFC signature needs rfc_mode, the zero-rate signature is refused in it.
        pj_status_t (*set)(pjmedia_rtp_session *, pj_pool_t *);
        pjmedia_rtp_session *s;
        bool with_pool;
    } refusals[] = {
        {"rfc_bede without session", pjmedia_rtp_session_set_rfc_bede_sig, nullptr, true},
        {"rfc_bede without pool", pjmedia_rtp_session_set_rfc_bede_sig, &rfc, false},
        {"rfc_bede outside rfc_mode", pjmedia_rtp_session_set_rfc_bede_sig, &ses_, true},
        {"zero_rate without session", pjmedia_rtp_session_set_zero_rate_sig, nullptr, true},
        {"zero_rate without pool", pjmedia_rtp_session_set_zero_rate_sig, &ses_, false},
        {"zero_rate in rfc_mode", pjmedia_rtp_session_set_zero_rate_sig, &rfc, true},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.set(r.s, r.with_pool ? pool() : nullptr), PJ_EINVAL);
    }
    // A refusal must leave no half-made header behind in either session.
    EXPECT_EQ(ses_.extender, nullptr);
    EXPECT_EQ(rfc.extender, nullptr);

    pj_uint16_t tag;
    pj_uint8_t id;
    /* A single extender is wrapped into a new header. */
    rtp_extender *first = vo(0x05);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&rfc, first, pool()), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_session_set_rfc_bede_sig(&rfc, pool()), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("rfc_bede: added multiple ext header"));
    ASSERT_TRUE(rtp_extender_is_multiple(rfc.extender));
    // One VO element of 2 bytes fills one word under the RFC signature, which shows that the
    // wrapped extender became a child and was not lost.
    const Bytes pkt = send(&rfc);
    EXPECT_EQ(Bytes(pkt.begin() + 12, pkt.end()),
              (Bytes{0xBE, 0xDE, 0x00, 0x01, 0x30, 0x05, 0x00, 0x00}));

    /* A multiple header changes its signature in place. */
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, vo(0x05), pool()), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, ap(), pool()), PJ_SUCCESS);
    rtp_extender *multi = ses_.extender;
    ASSERT_EQ(pjmedia_rtp_session_set_zero_rate_sig(&ses_, pool()), PJ_SUCCESS);
    // The same object as before, so the children already added stay in it.
    EXPECT_EQ(ses_.extender, multi);
    EXPECT_TRUE(log_.contains("zero_rate: changed sig on multiple ext header"));
    ASSERT_EQ(rtp_extender_get_tag(multi, &tag, &id), PJ_SUCCESS);
    EXPECT_EQ(tag, RTP_EXT_SIG_ZERO_RATE);

    /* A failed create leaves the extender as it was. */
    pjmedia_rtp_session z;
    ASSERT_EQ(pjmedia_rtp_session_init(&z, 111, 1, 0, 0, 0, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&z, first, pool()), PJ_SUCCESS);
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    pj_pool_t *empty = pj_pool_create(&f.base, "t", 512, 512);
    // Unlike pjmedia_rtp_session_add_extender, the setter passes the failure on to its caller.
    EXPECT_EQ(pjmedia_rtp_session_set_zero_rate_sig(&z, empty), PJ_ENOMEM);
    EXPECT_EQ(z.extender, first);
    EXPECT_TRUE(log_.contains("zero_rate: Failed to create multiple extension header 70007"));
    EXPECT_TRUE(log_.contains("zero_rate: Failed to add ko sig multiple extension header 70007"));
    pj_pool_release(empty);
    ASSERT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

/* The transmission stamp checks every length of the packet it is handed
 * (a loss-info extender: its value is only written at transmission). */
TEST_F(RtpSessionExtTest, OnSentChecksThePacketBeforeStamping)
{
    rtp_extender *ls;
    ASSERT_EQ(loss_info_extender_create(pool(), &ls), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ses_, ls, pool()), PJ_SUCCESS);
    Bytes sent = send(&ses_);
    ASSERT_EQ(sent, (Bytes{0x90, 0x6F, 0x12, 0x35, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33,
                           0x44, 0x4C, 0x53, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
    sent.insert(sent.end(), {0xD0, 0xD1, 0xD2, 0xD3});
    // The built packet above has zeros in its value bytes; these numbers reach the wire at
    // transmission only.
    loss_info_extender_set_values(ls, 0x22, 0x13);

    // The second argument comes first and without its 0x10 bit, so 0x13 goes out as 0x03; the
    // first one follows as 0x22.
    Bytes stamped = sent;
    stamped[16] = 0x03;
    stamped[17] = 0x22;
    struct Case
    {
        const char *what;
        // Alters the packet before the call; an empty function leaves it as it was sent.
        std::function<void(Bytes &)> change;
        size_t len;     /* bytes handed over */
        pj_status_t st;
        // When false, the bytes must come back unchanged, also where the call succeeds because the
        // packet has no extension or one with another profile.
        bool stamps;
    } cases[] = {
        {"11 bytes", nullptr, 11, PJ_ETOOSMALL, false},
        {"X clear", [](Bytes &p) { p[0] = 0x80; }, 24, PJ_SUCCESS, false},
        {"header of the extension cut", nullptr, 15, PJ_ETOOSMALL, false},
        {"CSRC area cut", [](Bytes &p) { p[0] = 0x91; }, 19, PJ_ETOOSMALL, false},
        {"another profile", [](Bytes &p) { p[12] = 'C'; p[13] = 'R'; }, 24, PJ_SUCCESS, false},
        {"extension longer than the packet", [](Bytes &p) { p[15] = 0x03; }, 24,
         PJ_ETOOSMALL, false},
        {"extension ending with the packet", nullptr, 20, PJ_SUCCESS, true},
        {"whole packet", nullptr, 24, PJ_SUCCESS, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes pkt = sent;
        if (c.change)
            c.change(pkt);
        Bytes want = pkt;
        if (c.stamps)
            want = stamped;
        /* Handed over in a buffer of exactly that size. */
        Bytes buf(pkt.begin(), pkt.begin() + c.len);
        EXPECT_EQ(pjmedia_rtp_on_sent(&ses_, buf.data(), buf.size()), c.st);
        EXPECT_EQ(buf, Bytes(want.begin(), want.begin() + c.len));
    }
    /* A session without extender has nothing to stamp. */
    pjmedia_rtp_session bare;
    ASSERT_EQ(pjmedia_rtp_session_init(&bare, 111, 1, 0, 0, 0, nullptr), PJ_SUCCESS);
    Bytes pkt = sent;
    // 5 bytes would be too short for a session with an extender; here the missing extender is
    // noticed before the length is looked at.
    EXPECT_EQ(pjmedia_rtp_on_sent(&bare, pkt.data(), 5), PJ_SUCCESS);
    EXPECT_EQ(pkt, sent);
}

} // namespace

namespace {

/* Arrival info for the estimators: the send time in ms from the RTP
 * timestamp and the offset extensions, the arrival in the RTCP session's
 * timestamps. */
TEST(RtpArrivalInfo, TakesTimesFromTheHeaderAndItsExtensions)
{
    // The manual clock is in place before the RTCP session is initialised and does not move by
    // itself, so the session's base and the arrival below refer to the same instant.
    rtcp_test::ManualClock clock;
    pjmedia_rtcp_tx_state tx = {};
    std::unique_ptr<pjmedia_rtcp_session> rtcp(new pjmedia_rtcp_session());
    // Attached before pjmedia_rtcp_init2, so that ts_base is there to be read when the arrival
    // timestamp is checked.
    rtcp->tx = &tx;
    pjmedia_rtcp_session_setting setting;
    pjmedia_rtcp_session_setting_default(&setting);
    setting.clock_rate = 48000;
    setting.ssrc = 1;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_init2(rtcp.get(), &setting));

    /* seq 0x1234, timestamp 96000 (2 s at 48 kHz), SSRC 0xCAFEBABE */
    const pj_uint8_t hdr[12] = {0x80, 111, 0x12, 0x34, 0x00, 0x01, 0x77, 0x00,
                                0xCA, 0xFE, 0xBA, 0xBE};
    pjmedia_rtp_ext_info ext;
    memset(&ext, 0, sizeof(ext));
    // The offset bit covers both forms, the one in clock units and the one in milliseconds, and
    // both are added to the send time.
    ext.present = RTP_EXT_P_OFFSET | RTP_EXT_P_CN;
    ext.tx_offset = 480;            /* 10 ms */
    ext.short_offset_ms = -3;
    ext.cn_seq = 77;

    pjmedia_rtp_arrival_info info;
    // 2.5 ms after the current time of the clock. arrival_ms is whole milliseconds, while
    // arrival_ts keeps the fraction in counter ticks.
    const pj_int64_t arrival = clock.now_us() + 2500;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtp_get_arrival_info(hdr, &ext, 48000, 160, arrival, 0,
                                                       PJ_FALSE, rtcp.get(), &info));
    EXPECT_EQ(0xCAFEBABEu, info.ssrc);
    EXPECT_EQ(0x1234, info.seq);
    EXPECT_EQ(160u, info.size);
    // 96000 / 48 = 2000 ms for the timestamp, 480 / 48 = 10 ms for the offset and -3 ms for the
    // short one give 2007.
    EXPECT_EQ(2000u + 10 - 3, info.rtp_time_ms);
    EXPECT_EQ(arrival / 1000, info.arrival_ms);
    EXPECT_EQ(tx.ts_base + rtcp_test::freq() * 2500 / 1000000, info.arrival_ts);
    EXPECT_EQ(1, info.cn_present);
    EXPECT_EQ(77, info.cn_seq);

    /* without the record: the bare timestamp, no congestion sequence; the
     * override SSRC; an unknown arrival time gives no timestamp */
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtp_get_arrival_info(hdr, NULL, 48000, 160, 0, 42, PJ_TRUE,
                                                       rtcp.get(), &info));
    EXPECT_EQ(42u, info.ssrc);
    EXPECT_EQ(2000u, info.rtp_time_ms);
    EXPECT_EQ(0u, info.arrival_ts);
    EXPECT_EQ(0, info.cn_present);

    // The timestamp is converted to milliseconds through the clock rate, so a rate of 0 is refused
    // before it can divide.
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtp_get_arrival_info(hdr, NULL, 0, 160, 1, 0, PJ_FALSE,
                                                      rtcp.get(), &info));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtp_get_arrival_info(NULL, NULL, 8000, 160, 1, 0, PJ_FALSE,
                                                      rtcp.get(), &info));
}

} // namespace
