/*
 * Builds transport feedback bodies from arrival times, compares them with bytes written out by
 * hand, and parses them back. The fixture owns one packet whose storage lies outside it, and its
 * build helper takes a list of arrivals through base, additions, size and write. Setting the base
 * starts a new body, so it comes before the first addition and lets one packet serve several
 * cases. Refused additions, writes and parses are checked for what they leave behind as well as
 * for their result.
 */
#include <pjmedia/rtcp/transport_feedback_packet.h>

#include "ko_test.h"

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

/* A reference time of 10 x 64 ms. */
const std::int64_t kBase = 10 * 64000;

struct Arrival {
    std::uint16_t seq;
    std::int64_t us;
};

/* A body with storage for capacity statuses. */
struct Body {
    std::vector<pj_uint8_t> symbols;
    std::vector<pj_int16_t> deltas;
    transport_feedback_packet pkt;

    // The vectors get their full size before the packet receives their addresses, and are not
    // resized afterwards, since that could move the storage it works on.
    explicit Body(std::uint32_t capacity = TF_PACKET_MAX_STATUS)
        : symbols(capacity), deltas(capacity)
    {
        tf_packet_init(&pkt, symbols.data(), deltas.data(), capacity);
    }
    // A copied packet would still point into the vectors of the Body it came from.
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;
};

class RtcpTfPacketTest : public ko_test::EngineTest
{
protected:
    Body body;
    transport_feedback_packet &pkt = body.pkt;

    void SetUp() override
    {
        EngineTest::SetUp();
        tf_packet_set_ssrcs(&pkt, 1, 0x11223344);
    }

    // The first arrival supplies both the base sequence and the base time, so the list must not be
    // empty. The buffer is exactly the announced size, which makes the final position check the
    // size calculation too.
    Bytes build(const std::vector<Arrival> &in)
    {
        tf_packet_set_base(&pkt, in.front().seq, in.front().us);
        for (const Arrival &a : in)
            EXPECT_TRUE(tf_packet_add_received(&pkt, a.seq, a.us)) << a.seq;
        Bytes out(tf_packet_body_size(&pkt));
        pj_size_t pos = 0;
        EXPECT_TRUE(tf_packet_write_body(&pkt, out.data(), &pos, out.size()));
        EXPECT_EQ(out.size(), pos);
        return out;
    }

    std::vector<int> symbols(const transport_feedback_packet &p)
    {
        // There is one symbol for each status, lost packets included, while deltas exist for
        // received packets only, so the two lists can differ in length.
        const pj_uint8_t *s = tf_packet_get_symbols(&p);
        return std::vector<int>(s, s + tf_packet_get_status_count(&p));
    }
    std::vector<int> deltas(const transport_feedback_packet &p)
    {
        const pj_int16_t *d = tf_packet_get_deltas(&p);
        return std::vector<int>(d, d + tf_packet_get_delta_count(&p));
    }
};

/* Bodies written out from the layout: header, chunks, deltas, padding. */
TEST_F(RtcpTfPacketTest, GoldenBodiesOfEachChunkKind)
{
    const Bytes hdr = {0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x00, 0x64};
    // In the one-bit case 0xAC00 is binary 10 1 0 1 1 and zeros: a vector saying received, lost,
    // received, received. Its deltas 0, 4 and 1 are 0, 1000 and 250 us in 250 us ticks. In the
    // last case 32 statuses take a vector of 14 (0xA000), a run of 17 losses (0x0011) and a run of
    // one (0x2001), and the delta 0x28 is 40 ticks, or 10 ms.
    struct Case {
        const char *name;
        std::vector<Arrival> in;
        Bytes tail;     /* from the status count on */
    } cases[] = {
        {"run of small deltas",
         {{100, kBase}, {101, kBase + 250}, {102, kBase + 500}},
         {0x00, 0x03, 0x00, 0x00, 0x0A, 0x00, 0x20, 0x03, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}},
        {"one-bit vector with a loss",
         {{100, kBase}, {102, kBase + 1000}, {103, kBase + 1250}},
         {0x00, 0x04, 0x00, 0x00, 0x0A, 0x00, 0xAC, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00}},
        {"two-bit vector with large deltas (70 ms, then -125 us)",
         {{100, kBase}, {101, kBase + 70000}, {102, kBase + 70000 - 125}},
         {0x00, 0x03, 0x00, 0x00, 0x0A, 0x00, 0xDA, 0x00, 0x00, 0x01, 0x18, 0xFF, 0xFF, 0x00}},
        {"vector, run of losses, closing run",
         {{100, kBase}, {131, kBase + 10000}},
         {0x00, 0x20, 0x00, 0x00, 0x0A, 0x00, 0xA0, 0x00, 0x00, 0x11, 0x20, 0x01, 0x00, 0x28}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes want = hdr;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(want, build(c.in));

        /* and back */
        Body body_back;
        // A separate body receives the parse, so nothing left in pkt by build can make the
        // comparison succeed.
        transport_feedback_packet &back = body_back.pkt;
        ASSERT_TRUE(tf_packet_parse(&back, want.data(), want.size()));
        EXPECT_EQ(0x11223344u, tf_packet_get_media_ssrc(&back));
        EXPECT_EQ(1u, tf_packet_get_sender_ssrc(&back));
        EXPECT_EQ(100, tf_packet_get_base_seq(&back));
        EXPECT_EQ(kBase, tf_packet_get_base_time_us(&back));
        EXPECT_EQ(symbols(pkt), symbols(back));
        EXPECT_EQ(deltas(pkt), deltas(back));
    }
}

TEST_F(RtcpTfPacketTest, RunLongerThanARunLengthChunkIsSplit)
{
    tf_packet_set_base(&pkt, 0, kBase);
    // Equal arrival times give 8192 zero deltas with the same symbol, which would be one run if
    // the chunk's 13-bit length could hold more than 8191.
    for (int i = 0; i < 8192; ++i)
        ASSERT_TRUE(tf_packet_add_received(&pkt, (pj_uint16_t)i, kBase));
    Bytes out(tf_packet_body_size(&pkt));
    // 16 fixed bytes, two chunks of 2 bytes and 8192 one-byte deltas make 8212, already a multiple
    // of four, so no padding follows.
    ASSERT_EQ(16u + 4 + 8192, out.size());
    pj_size_t pos = 0;
    ASSERT_TRUE(tf_packet_write_body(&pkt, out.data(), &pos, out.size()));
    // The status count is 0x2000; the chunks are 0x3FFF, a run of 8191 small deltas, and 0x2001,
    // the one left over.
    EXPECT_EQ(Bytes({0x20, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x3F, 0xFF, 0x20, 0x01}),
              Bytes(out.begin() + 10, out.begin() + 20));

    Body body_back;
    transport_feedback_packet &back = body_back.pkt;
    ASSERT_TRUE(tf_packet_parse(&back, out.data(), out.size()));
    EXPECT_EQ(8192u, tf_packet_get_status_count(&back));
    EXPECT_EQ(8192u, tf_packet_get_delta_count(&back));
}

/* Deltas round to the nearest 250 us tick, halves away from zero. */
TEST_F(RtcpTfPacketTest, DeltaRounding)
{
    // A small delta is one unsigned byte, 0 to 255 ticks; other values need the signed 16-bit
    // form. Thus 63874 us is 255.496 ticks and stays small, while 63875 us is 255.5, rounds to 256
    // and becomes large.
    struct Case {
        std::int64_t after_us;  /* after the running time */
        int ticks;
        int symbol;
    } cases[] = {
        {125, 1, TF_SYMBOL_SMALL_DELTA},
        {124, 0, TF_SYMBOL_SMALL_DELTA},
        {-125, -1, TF_SYMBOL_LARGE_DELTA},
        {-124, 0, TF_SYMBOL_SMALL_DELTA},
        {63874, 255, TF_SYMBOL_SMALL_DELTA},
        {63875, 256, TF_SYMBOL_LARGE_DELTA},
        {70000, 280, TF_SYMBOL_LARGE_DELTA},
        {32767 * 250, 32767, TF_SYMBOL_LARGE_DELTA},
        {-32768 * 250, -32768, TF_SYMBOL_LARGE_DELTA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.after_us);
        /* The first packet lands 10 ms after the base, the running time. */
        tf_packet_set_base(&pkt, 7, kBase);
        // 10000 us over the base is the 40 ticks expected as the first delta below.
        ASSERT_TRUE(tf_packet_add_received(&pkt, 7, kBase + 10000));
        ASSERT_TRUE(tf_packet_add_received(&pkt, 8, kBase + 10000 + c.after_us));
        EXPECT_EQ(std::vector<int>({40, c.ticks}), deltas(pkt));
        EXPECT_EQ(std::vector<int>({TF_SYMBOL_SMALL_DELTA, c.symbol}), symbols(pkt));
    }
}

TEST_F(RtcpTfPacketTest, RefusedAdditionsLeaveTheBodyAlone)
{
    tf_packet_set_base(&pkt, 65530, kBase);
    EXPECT_FALSE(tf_packet_add_received(&pkt, 65531, kBase)) << "first must be the base";
    ASSERT_TRUE(tf_packet_add_received(&pkt, 65530, kBase));
    ASSERT_TRUE(tf_packet_add_received(&pkt, 2, kBase + 250)) << "wraps to 65538";
    EXPECT_EQ(9u, tf_packet_get_status_count(&pkt));
    EXPECT_FALSE(tf_packet_add_received(&pkt, 2, kBase + 500)) << "not newer";
    EXPECT_FALSE(tf_packet_add_received(&pkt, 65535, kBase + 500)) << "older";

    // The last accepted packet came at kBase + 250, so this one is 32768 ticks later, one more
    // than a signed 16-bit delta holds.
    EXPECT_FALSE(tf_packet_add_received(&pkt, 3, kBase + 250 + 32768 * 250));
    EXPECT_TRUE(log_.contains("Delta value too large ( >= 2^16 ticks )"));
    EXPECT_EQ(9u, tf_packet_get_status_count(&pkt));
    EXPECT_EQ(2u, tf_packet_get_delta_count(&pkt));

    /* Status count: steps under 2^15 reach 65,535 statuses, not 65,536. */
    tf_packet_set_base(&pkt, 0, kBase);
    // Each step must stay below 32768, or the sequence number would count as older; hence the stop
    // at 30000 on the way to 60000.
    ASSERT_TRUE(tf_packet_add_received(&pkt, 0, kBase));
    ASSERT_TRUE(tf_packet_add_received(&pkt, 30000, kBase));
    ASSERT_TRUE(tf_packet_add_received(&pkt, 60000, kBase));
    EXPECT_FALSE(tf_packet_add_received(&pkt, 65535, kBase));
    EXPECT_TRUE(log_.contains("Packet status count too large ( >= 2^16 )"));
    // The refusal just before did not close the body: a sequence one lower still fits and brings
    // the count to its 16-bit maximum.
    ASSERT_TRUE(tf_packet_add_received(&pkt, 65534, kBase));
    EXPECT_EQ(65535u, tf_packet_get_status_count(&pkt));

    Bytes small(20);
    pj_size_t pos = 0;
    EXPECT_FALSE(tf_packet_write_body(&pkt, small.data(), &pos, small.size()));
    EXPECT_EQ(0u, pos);
}

/* The storage is exactly sized: a write past it shows under the sanitizer. */
TEST_F(RtcpTfPacketTest, StatusesBeyondTheStorageAreRefused)
{
    Body small(3);
    tf_packet_set_base(&small.pkt, 10, kBase);
    ASSERT_TRUE(tf_packet_add_received(&small.pkt, 10, kBase));
    EXPECT_FALSE(tf_packet_add_received(&small.pkt, 13, kBase + 250)) << "takes 4 statuses";
    EXPECT_TRUE(log_.contains("No room for 4 packet statuses, only 3."));
    // Sequences 10 to 12 fill the three statuses exactly, which works only if the refused packet
    // added no losses for 11 and 12.
    ASSERT_TRUE(tf_packet_add_received(&small.pkt, 12, kBase + 250));
    EXPECT_EQ(std::vector<int>({TF_SYMBOL_SMALL_DELTA, TF_SYMBOL_NOT_RECEIVED,
                                TF_SYMBOL_SMALL_DELTA}),
              symbols(small.pkt));

    // This is built in the fixture's large packet, so the body is valid and only the small storage
    // stands in the way of parsing it.
    const Bytes four = build({{10, kBase}, {13, kBase + 250}});
    // The refused addition logged the same text, which would otherwise satisfy the check after the
    // parse.
    log_.clear();
    EXPECT_FALSE(tf_packet_parse(&small.pkt, four.data(), four.size()));
    EXPECT_TRUE(log_.contains("No room for 4 packet statuses, only 3."));
    EXPECT_EQ(0u, tf_packet_get_status_count(&small.pkt));
}

TEST_F(RtcpTfPacketTest, WholeMessageCarriesTheHeader)
{
    tf_packet_set_base(&pkt, 100, kBase);
    ASSERT_TRUE(tf_packet_add_received(&pkt, 100, kBase));
    Bytes out(64, 0xEE);
    // Starting at 4 shows that the message is written at the given position and that the position
    // moves on by its length.
    pj_size_t pos = 4;
    ASSERT_TRUE(tf_packet_write(&pkt, out.data(), &pos, out.size()));
    EXPECT_EQ(4u + 24, pos);
    // The length field 0x0005 counts 32-bit words less one: 24 bytes are six words. One padding
    // byte brings the 19-byte body to 20.
    EXPECT_EQ(Bytes({0x8F, 0xCD, 0x00, 0x05, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x00, 0x64, 0x00,
                     0x01, 0x00, 0x00, 0x0A, 0x00, 0x20, 0x01, 0x00, 0x00}),
              Bytes(out.begin() + 4, out.begin() + 28));
    // From 41 only 23 of the 64 bytes remain, one too few.
    pos = 41;
    EXPECT_FALSE(tf_packet_write(&pkt, out.data(), &pos, out.size())) << "needs 24 bytes";
    EXPECT_EQ(41u, pos);
}

/* Hostile bodies are refused with the reason, never read past len. */
TEST_F(RtcpTfPacketTest, MalformedBodiesAreRefused)
{
    const Bytes hdr = {0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x10};
    // Each tail breaks one rule. With 32 statuses, 0x8000 covers 14 and the next chunk lies past
    // the end; 0x2005 runs over five statuses where three are announced; 0x4001 announces a
    // two-byte delta but one byte follows.
    struct Case {
        const char *name;
        Bytes tail;
        const char *log;
    } cases[] = {
        {"17 bytes", {0x00, 0x01, 0, 0, 0, 0, 0x20}, "Buffer too small (17 bytes) to fit a FeedbackPacket. Minimum size = 18"},
        {"no status", {0x00, 0x00, 0, 0, 0, 0, 0x20, 0x01}, "Empty feedback messages not allowed."},
        {"chunks missing", {0x00, 0x20, 0, 0, 0, 0, 0x80, 0x00}, "Buffer overflow while parsing packet."},
        {"run past the count", {0x00, 0x03, 0, 0, 0, 0, 0x20, 0x05, 0, 0, 0, 0, 0, 0},
         "Header/body mismatch. RLE block of size 5 but only 3 left to read."},
        {"small deltas missing", {0x00, 0x03, 0, 0, 0, 0, 0x20, 0x03, 0x01, 0x01}, "Buffer overflow while parsing packet."},
        {"large delta cut", {0x00, 0x01, 0, 0, 0, 0, 0x40, 0x01, 0x01}, "Buffer overflow while parsing packet."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same message, so an earlier case's line must not count for this
        // one.
        log_.clear();
        Bytes body = hdr;
        body.insert(body.end(), c.tail.begin(), c.tail.end());
        /* Exactly sized, so that an over-read shows under the sanitizer. */
        Body body_back;
        transport_feedback_packet &back = body_back.pkt;
        EXPECT_FALSE(tf_packet_parse(&back, body.data(), body.size()));
        EXPECT_TRUE(log_.contains(c.log));
    }
}

TEST_F(RtcpTfPacketTest, ParseReadsSymbolThreeAndNegativeReference)
{
    /* Reference time 0xFFFFFF = -64 ms; a two-bit vector 1, 3, 2 for a
     * status count of 3. */
    const Bytes body = {0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x10, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0x00,
                        0xDE, 0x00, 0x05, 0x00, 0x08, 0x00, 0x00, 0x00};
    Body body_back;
    transport_feedback_packet &back = body_back.pkt;
    ASSERT_TRUE(tf_packet_parse(&back, body.data(), body.size()));
    EXPECT_EQ(-64000, tf_packet_get_base_time_us(&back));
    // 0xDE00 is binary 11 01 11 10: symbol 3 is read as not received and consumes no delta, so
    // 0x05 belongs to the first packet and 0x0008 to the third.
    EXPECT_EQ(std::vector<int>({1, 0, 2}), symbols(back));
    EXPECT_EQ(std::vector<int>({5, 8}), deltas(back));

    /* Written back, the large delta 8 keeps its two bytes. */
    Bytes out(tf_packet_body_size(&back));
    pj_size_t pos = 0;
    ASSERT_TRUE(tf_packet_write_body(&back, out.data(), &pos, out.size()));
    Bytes want = body;
    // Symbol 3 was stored as 0, so the chunk's first byte changes from 0xDE to 0xD2, binary 11 01
    // 00 10.
    want[16] = 0xD2;
    EXPECT_EQ(want, out);
}

} // namespace
