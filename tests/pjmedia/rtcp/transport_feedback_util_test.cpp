/*
 * Exercises the two stores behind transport feedback: one records arrivals in a ring per SSRC and
 * drains them into payloads, the other remembers sent packets and matches returned arrival times
 * to them. The fixture creates both for each test, and its helpers record a range, drain one ring
 * and send at the manual clock's time. Building a payload empties the rings it covers, even when
 * the output does not fit, so tests record again before building again. Parsed items carry 24-bit
 * times, which the sent store unwraps in the order it is given them.
 */
#include <pjmedia/rtcp/transport_feedback_util.h>

#include <pjmedia/rtcp/transport_feedback_packet.h>

#include "ko_fail_pool.h"
#include "ko_test.h"
#include "rtcp_test_clock.h"

#include <pj/errno.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A whole number of 64 ms units, so the reference time in the expected bytes is exactly 3 and a
// packet arriving at kT0 has delta 0.
const std::uint64_t kT0 = 64000ull * 3;

class RtcpTfStoreTest : public ko_test::EngineTest
{
protected:
    rtcp_test::ManualClock clock;
    tfb_store *rx = nullptr;
    tfsb_store *tx = nullptr;

    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(PJ_SUCCESS, tfb_stores_create(pool("tfb", 4000, 4000), &rx, &tx));
    }
    void TearDown() override
    {
        tfb_stores_destroy(&rx, &tx);
        EngineTest::TearDown();
    }

    // Both ends are included. Arrivals are 250 us apart per sequence number, so neighbours differ
    // by one delta tick.
    void add_range(std::uint32_t ssrc, int from, int to)
    {
        for (int s = from; s <= to; ++s)
            ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, ssrc, (pj_uint16_t)s, kT0 + 250u * s));
    }

    /* Drains one ring; what the body parsed back says. */
    struct Drain {
        pj_status_t st;
        // These come from the builder's own counting, while statuses is read from the body; they
        // differ when the body holds late entries.
        pj_uint32_t total = 0, lost = 0;
        pj_uint16_t base_seq = 0;
        pj_uint32_t statuses = 0;
    };
    Drain drain(unsigned ring)
    {
        Drain d;
        Bytes buf(1500);
        pj_size_t pos = 0;
        // PJ_FALSE leaves out the four-byte chunk header, so the output can go straight to the
        // body parser.
        d.st = tfb_store_build_chunk(rx, buf.size(), buf.data(), PJ_FALSE, &d.total, &d.lost, &pos, ring);
        if (d.st != PJ_SUCCESS)
            return d;
        pj_uint8_t symbols[TFB_RING_LEN];
        pj_int16_t deltas[TFB_RING_LEN];
        transport_feedback_packet body;
        tf_packet_init(&body, symbols, deltas, TFB_RING_LEN);
        EXPECT_TRUE(tf_packet_parse(&body, buf.data(), pos));
        d.base_seq = tf_packet_get_base_seq(&body);
        d.statuses = tf_packet_get_status_count(&body);
        return d;
    }

    // Whether tw is given matters: with it the entry is filed under the transport sequence,
    // without it under seq.
    pj_status_t send(pj_uint16_t seq, pj_uint16_t *tw = nullptr, std::uint32_t ssrc = 0x55)
    {
        pj_timestamp t = clock.now_ts();
        return tfsb_store_add_sent_packet(tx, ssrc, seq, 100, 0, &t, tw);
    }
};

TEST_F(RtcpTfStoreTest, FourSsrcRingsKeptAcrossReset)
{
    // SSRCs 10, 20, 30 and 40 claim rings 0 to 3 in order of first arrival, leaving none for 50.
    for (std::uint32_t ssrc = 1; ssrc <= 4; ++ssrc)
        ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, ssrc * 10, 1, kT0));
    EXPECT_EQ(PJ_EINVAL, tfb_store_add_rx_packet(rx, 50, 1, kT0));
    EXPECT_EQ(PJ_EINVAL, tfb_store_add_rx_packet(rx, 0, 1, kT0));

    // A reset empties the rings but keeps their SSRCs, so 50 is still refused and 30 returns to
    // ring 2.
    ASSERT_EQ(PJ_SUCCESS, tfb_stores_reset(rx, tx));
    for (unsigned i = 0; i < TFB_RING_COUNT; ++i) {
        EXPECT_EQ((i + 1) * 10, rx->ring[i].ssrc);
        EXPECT_EQ(-1, rx->ring[i].start);
    }
    EXPECT_EQ(PJ_EINVAL, tfb_store_add_rx_packet(rx, 50, 1, kT0));
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 30, 2, kT0));
    EXPECT_EQ(0, rx->ring[2].start);
    EXPECT_EQ(-1, rx->ring[0].start);
}

TEST_F(RtcpTfStoreTest, RingSpanIsBoundedAndOlderPacketsMoveTheStart)
{
    add_range(7, 100, 200);
    // 100 to 540 would span 441 entries. The packet is dropped with a log line, yet the call
    // returns PJ_SUCCESS, so success alone does not mean it was recorded.
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 7, 540, kT0));
    EXPECT_TRUE(log_.contains("Could not find space to append a new transport feedback. base seq: 100, "
                              "seq 540, buf start idx 0, buf end idx 100"));
    /* The largest span that fits: 339 entries, 100 .. 438. */
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 7, 438, kT0 + 250u * 438));
    EXPECT_EQ(1u, log_.count("Could not find space"));
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 7, 90, kT0 + 250u * 90));
    EXPECT_EQ(2u, log_.count("Could not find space")) << "span 90 .. 438 is 349";

    Drain d = drain(0);
    ASSERT_EQ(PJ_SUCCESS, d.st);
    EXPECT_EQ(100, d.base_seq);
    EXPECT_EQ(339u, d.statuses);
    EXPECT_EQ(339u, d.total);
    // 101 packets from 100 to 200 and the one at 438 were received; the other 237 entries are
    // losses.
    EXPECT_EQ(339u - 102, d.lost);

    add_range(7, 100, 200);
    // After the drain the ring holds only 100 to 200, so an older packet can move the start back:
    // 90 to 200 is 111 entries.
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 7, 90, kT0 + 250u * 90));
    d = drain(0);
    EXPECT_EQ(90, d.base_seq);
    EXPECT_EQ(111u, d.statuses);
    EXPECT_EQ(PJ_EIGNORED, drain(0).st) << "drained";
}

/* Entries up to the last reported sequence are reported again when late,
 * but not counted twice. */
TEST_F(RtcpTfStoreTest, LateEntriesAreReportedButNotCountedAgain)
{
    add_range(7, 100, 110);
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 7, 113, kT0));
    // 100 to 113 is 14 entries, with 111 and 112 missing.
    Drain first = drain(0);
    EXPECT_EQ(14u, first.total);
    EXPECT_EQ(2u, first.lost);

    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 7, 111, kT0 + 250u * 111));
    add_range(7, 114, 116);
    Drain second = drain(0);
    EXPECT_EQ(111, second.base_seq);
    // The body runs from 111 to 116. It shows 112 and 113 as not received, 113 because the first
    // drain already took it.
    EXPECT_EQ(6u, second.statuses);
    EXPECT_EQ(3u, second.total) << "114 .. 116";
    // The gaps at 112 and 113 are not above the last reported sequence, 113, so they add no new
    // losses.
    EXPECT_EQ(0u, second.lost);
}

TEST_F(RtcpTfStoreTest, ChunkThatDoesNotFitDrainsTheRing)
{
    add_range(7, 1, 3);
    Bytes buf(20);
    pj_size_t pos = 0;
    pj_uint32_t total = 0, lost = 0;
    // Three packets need a 24-byte body, 16 fixed bytes, a chunk, three deltas and padding, before
    // the chunk header is even added.
    EXPECT_EQ(PJ_ETOOSMALL, tfb_store_build_chunk(rx, buf.size(), buf.data(), PJ_TRUE, &total, &lost, &pos, 0));
    EXPECT_TRUE(log_.contains("Does not have enough space to build a transport feedback chunk."));
    EXPECT_EQ(0u, pos);
    // The entries are gone although nothing was written; a retry with a larger buffer would find
    // the ring empty.
    EXPECT_EQ(-1, rx->ring[0].start);
    EXPECT_EQ(PJ_EINVAL, tfb_store_build_chunk(rx, buf.size(), buf.data(), PJ_TRUE, &total, &lost, &pos, 4));
}

TEST_F(RtcpTfStoreTest, GoldenEnginePayload)
{
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 0xA, 5, kT0));
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 0xB, 7, kT0 + 250));
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 0xB, 9, kT0 + 500));
    const pj_uint32_t trailer[3] = {0x01020304, 0x05060708, 0x090A0B0C};
    Bytes buf(1200);
    pj_size_t len = 0;
    // A value no loss rate can have, so a result left unset would show.
    float plr = -1;
    ASSERT_EQ(PJ_SUCCESS, tfb_store_build_feedback(rx, buf.size(), trailer, buf.data(), &len, &plr));
    const Bytes want = {
        0x00, 0x00, 0x00, 0x14,                         /* body chunk, 20 bytes */
        0, 0, 0, 1, 0, 0, 0, 0x0A, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00,
        0x20, 0x01, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x14,
        0, 0, 0, 1, 0, 0, 0, 0x0B, 0x00, 0x07, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00,
        0xA8, 0x00, 0x01, 0x01,                         /* 1,0,1; deltas 1, 1 */
        0x00, 0x01, 0x00, 0x0C,                         /* trailer */
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
    };
    EXPECT_EQ(want, Bytes(buf.begin(), buf.begin() + len));
    // One sequence from the first SSRC and three from the second are expected, and only 8 is
    // missing.
    EXPECT_FLOAT_EQ(1.0f / 4, plr);

    EXPECT_EQ(PJ_EIGNORED, tfb_store_build_feedback(rx, buf.size(), trailer, buf.data(), &len, &plr));
    EXPECT_EQ(0u, len);

    /* Room for the first body only: partial, no trailer, both drained. */
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 0xA, 6, kT0));
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 0xB, 10, kT0));
    // The first chunk takes 24 of the 30 bytes and the second needs as many. The length still
    // covers the finished chunk, so this status comes with usable output.
    EXPECT_EQ(PJ_ETOOSMALL, tfb_store_build_feedback(rx, 30, trailer, buf.data(), &len, &plr));
    EXPECT_EQ(24u, len);
    EXPECT_EQ(-1, rx->ring[1].start);
}

TEST_F(RtcpTfStoreTest, StandardPayloadIsRingZeroAlone)
{
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 0xA, 5, kT0));
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 0xB, 7, kT0));
    Bytes buf(100);
    pj_size_t len = 0;
    float plr = -1;
    ASSERT_EQ(PJ_SUCCESS, tfb_store_build_standard_feedback(rx, buf.size(), buf.data(), &len, &plr));
    EXPECT_EQ(Bytes({0, 0, 0, 1, 0, 0, 0, 0x0A, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00,
                     0x20, 0x01, 0x00, 0x00}),
              Bytes(buf.begin(), buf.begin() + len));
    EXPECT_EQ(0, rx->ring[1].start) << "ring 1 untouched";
    // Ring 1 still holds a packet, but the standard form looks at ring 0 alone and finds it empty.
    EXPECT_EQ(PJ_EIGNORED, tfb_store_build_standard_feedback(rx, buf.size(), buf.data(), &len, &plr));
}

TEST_F(RtcpTfStoreTest, SentEntriesExpireAfter9999Ms)
{
    pj_uint16_t tw = 0xFFFF;
    ASSERT_EQ(PJ_SUCCESS, send(40, &tw));
    EXPECT_EQ(0, tw);
    EXPECT_EQ(0, tx->entry[0].seq) << "the transport sequence when asked for";
    clock.advance_ms(9999);
    ASSERT_EQ(PJ_SUCCESS, send(41));
    // Sent without asking for the transport number, the entry keeps 41 as its key, while the
    // transport count still moves on to 1.
    EXPECT_EQ(41, tx->entry[1].seq);
    EXPECT_EQ(1, tx->entry[1].tw_seq);
    EXPECT_EQ(9999u, tx->entry[1].send_ms);
    // Exactly 9999 ms old, the first entry is still kept; one more millisecond makes the next send
    // drop it.
    EXPECT_EQ(0, tx->start);
    clock.advance_ms(1);
    ASSERT_EQ(PJ_SUCCESS, send(42));
    EXPECT_EQ(1, tx->start);
    EXPECT_EQ(2, tx->end);
    clock.advance_ms(20000);
    ASSERT_EQ(PJ_SUCCESS, send(43));
    EXPECT_EQ(0, tx->start) << "all expired: the store starts over";
    EXPECT_EQ(0, tx->end);
    // Transport numbers continue after the restart: only the slots are reused.
    EXPECT_EQ(3, tx->entry[0].tw_seq);
}

TEST_F(RtcpTfStoreTest, SentStoreHolds3400)
{
    // The clock stands still, so no entry expires and only the capacity can refuse a send.
    for (int i = 0; i < TFSB_STORE_LEN; ++i)
        ASSERT_EQ(PJ_SUCCESS, send((pj_uint16_t)i));
    EXPECT_EQ(PJ_ETOOSMALL, send(3400));
    // The refused send used up no transport number.
    EXPECT_EQ(3400, tx->next_tw_seq);

    ASSERT_EQ(PJ_SUCCESS, tfsb_store_release_upto(tx, 99));
    EXPECT_EQ(100, tx->start);
    EXPECT_EQ(PJ_SUCCESS, send(3400)) << "wraps into the released slots";
    EXPECT_EQ(0, tx->end);
    // The store now runs from 100 to the last slot and on to slot 0, so index 50 lies in the free
    // gap.
    EXPECT_EQ(PJ_EINVAL, tfsb_store_release_upto(tx, 50)) << "outside start .. end";
    EXPECT_EQ(PJ_EINVAL, tfsb_store_release_upto(tx, TFSB_STORE_LEN));
    // Slot 0 is the newest entry, so releasing up to it empties the store, which start -1 marks.
    ASSERT_EQ(PJ_SUCCESS, tfsb_store_release_upto(tx, 0));
    EXPECT_EQ(-1, tx->start);
    EXPECT_EQ(PJ_EINVAL, tfsb_store_release_upto(tx, 0));
}

TEST_F(RtcpTfStoreTest, FeedbackArrivalsUnwrapOver24Bits)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(PJ_SUCCESS, send((pj_uint16_t)(500 + i)));
    // 24-bit microseconds wrap at 16777216. The step from 16777200 down to 16 is therefore taken
    // as a wrap, and 2^24 is added from there on.
    const pjmedia_rtcp_tf_item items[] = {
        {0x55, 500, 16777200}, {0x55, 501, 16}, {0x55, 502, 600000},
    };
    pj_int32_t first = 0, last = 0;
    // first and last are indices into the store, so where other threads use it the lock has to
    // cover their use too. The later calls here have no other thread to contend with.
    tfsb_store_lock(tx);
    ASSERT_EQ(PJ_SUCCESS, tfsb_store_apply_feedback(tx, items, 3, &first, &last));
    tfsb_store_unlock(tx);
    EXPECT_EQ(0x1000000, tx->arrival_offset_us);
    // The 500 rounds microseconds to the nearest millisecond.
    EXPECT_EQ((16777200 + 500) / 1000u, tx->entry[0].arrival_ms);
    EXPECT_EQ((16777216 + 16 + 500) / 1000u, tx->entry[1].arrival_ms) << "32 us after";
    EXPECT_EQ((16777216 + 600000 + 500) / 1000u, tx->entry[2].arrival_ms);
    EXPECT_EQ(0, first);
    EXPECT_EQ(2, last);

    /* A jump back up by 2^23 or more undoes one wrap. */
    const pjmedia_rtcp_tf_item back[] = {{0x55, 500, 600000 + 0x7FFFFF}};
    // 8988607 is 8388607 above the last value, so it is read as an arrival from before the wrap,
    // and the offset returns from 2^24 to 0.
    ASSERT_EQ(PJ_SUCCESS, tfsb_store_apply_feedback(tx, back, 1, &first, &last));
    EXPECT_EQ(0, tx->arrival_offset_us);
}

TEST_F(RtcpTfStoreTest, FirstAndLastFollowTransportSequenceAcrossItsWrap)
{
    tx->next_tw_seq = 65534;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(PJ_SUCCESS, send((pj_uint16_t)i));   /* tw 65534, 65535, 0, 1 */
    const pjmedia_rtcp_tf_item items[] = {
        {0x55, 2, 1000}, {0x55, 3, 2000}, {0x55, 0, 3000}, {0x55, 9, 3000}, {0x66, 1, 3000},
    };
    pj_int32_t first = -2, last = -2;
    ASSERT_EQ(PJ_SUCCESS, tfsb_store_apply_feedback(tx, items, 5, &first, &last));
    // Entry 0 has transport number 65534 and entry 3 has 1. First and last follow send order
    // across the wrap, neither the numeric order nor the order of the items.
    EXPECT_EQ(0, first);
    EXPECT_EQ(3, last);
    // Entry 1 was sent as sequence 1 on SSRC 0x55, and the only item with that sequence names
    // 0x66.
    EXPECT_EQ(0u, tx->entry[1].arrival_ms) << "another SSRC's item matched nothing";

    const pjmedia_rtcp_tf_item none[] = {{0x55, 77, 1000}};
    EXPECT_EQ(PJ_EIGNORED, tfsb_store_apply_feedback(tx, none, 1, &first, &last));
    EXPECT_EQ(-1, first);
    tfb_stores_reset(nullptr, tx);
    EXPECT_EQ(PJ_EIGNORED, tfsb_store_apply_feedback(tx, items, 5, &first, &last));
    EXPECT_EQ(PJ_EIGNORED, tfsb_store_apply_feedback(nullptr, items, 5, &first, &last));
}

TEST_F(RtcpTfStoreTest, PayloadParsing)
{
    /* Two bodies and a trailer, written by the builder, read back. */
    add_range(0xA, 1, 3);
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(rx, 0xB, 9, kT0 + 70000));
    const pj_uint32_t trailer[3] = {11, 22, 33};
    Bytes buf(1200);
    pj_size_t len = 0;
    ASSERT_EQ(PJ_SUCCESS, tfb_store_build_feedback(rx, buf.size(), trailer, buf.data(), &len, nullptr));
    // Cut to the bytes written, so the parser does not go on into the unused rest of the buffer.
    buf.resize(len);
    pjmedia_rtcp_tf_item items[8];
    unsigned count = 99;
    pj_uint32_t w[3];
    ASSERT_EQ(PJ_SUCCESS, tfb_parse_feedback(buf.data(), buf.size(), items, 8, &count, w));
    ASSERT_EQ(4u, count);
    EXPECT_EQ(0xAu, items[0].ssrc);
    EXPECT_EQ(1, items[0].seq);
    EXPECT_EQ(3, items[2].seq);
    // Items carry only the low 24 bits of the arrival time; sequence 3 arrived three ticks after
    // kT0.
    EXPECT_EQ((kT0 + 750) & 0xFFFFFF, items[2].arrival_us);
    EXPECT_EQ(0xBu, items[3].ssrc);
    EXPECT_EQ((kT0 + 70000) & 0xFFFFFF, items[3].arrival_us);
    EXPECT_EQ(11u, w[0]);
    EXPECT_EQ(33u, w[2]);

    /* Item capacity: the rest is refused, the trailer still read. */
    ASSERT_EQ(PJ_ETOOSMALL, tfb_parse_feedback(buf.data(), buf.size(), items, 2, &count, w));
    EXPECT_EQ(2u, count);
    EXPECT_TRUE(log_.contains("Can not fit all feedbacks in output array."));
    // Parsing goes on past the full item array, or the trailer behind the bodies would be missed.
    EXPECT_EQ(22u, w[1]);

    /* A value running past the end. */
    Bytes cut(buf.begin(), buf.begin() + 20);
    // The first body is 24 bytes long, but after its four-byte header only 16 of the 20 remain.
    EXPECT_EQ(PJ_EINVAL, tfb_parse_feedback(cut.data(), cut.size(), items, 8, &count, w));
    EXPECT_TRUE(log_.contains("Not enough buffer for feedback chunk. want: 24, max size: 16"));

    /* A body claiming more deltas than it holds. */
    Bytes bad = {0x00, 0x00, 0x00, 0x14, 0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x01, 0x00, 0x09,
                 0x00, 0x00, 0x00, 0x00, 0x20, 0x09, 0x01, 0x01};
    // Both the status count and the run 0x2009 claim nine small deltas where two bytes follow.
    EXPECT_EQ(PJ_EINVAL, tfb_parse_feedback(bad.data(), bad.size(), items, 8, &count, w));
    EXPECT_TRUE(log_.contains("Failed to parse a feedback chunk."));

    /* Unknown types are skipped; short trailers give the words present. */
    Bytes odd = {0x00, 0x07, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x01, 0x00, 0x08,
                 0, 0, 0, 5, 0, 0, 0, 6};
    // The unknown value is two bytes long and the next header follows it directly, so values are
    // not padded to a word boundary.
    ASSERT_EQ(PJ_SUCCESS, tfb_parse_feedback(odd.data(), odd.size(), items, 8, &count, w));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(5u, w[0]);
    EXPECT_EQ(6u, w[1]);
    // The trailer held two words, and the third is set to 0 instead of keeping what an earlier
    // parse left there.
    EXPECT_EQ(0u, w[2]);
    Bytes tiny = {0x00, 0x01, 0x00, 0x03, 1, 2, 3};
    EXPECT_EQ(PJ_EINVAL, tfb_parse_feedback(tiny.data(), tiny.size(), items, 8, &count, w));
}

/* The receive thread records while the sender drains: every packet is
 * either reported once or logged as out of the ring's span. */
TEST_F(RtcpTfStoreTest, ConcurrentRecordAndBuild)
{
    // Below 65536, so sequence numbers do not wrap and can be compared as plain integers at the
    // end.
    const int kPackets = 20000;
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        // PJLIB requires a thread it did not create to register before using its calls, and desc
        // must last as long as the thread does.
        pj_thread_desc desc;
        pj_thread_t *self = nullptr;
        pj_thread_register("tfb_receiver", desc, &self);
        for (int i = 0; i < kPackets; ++i) {
            for (std::uint32_t ssrc : {0x10u, 0x20u})
                tfb_store_add_rx_packet(rx, ssrc, (pj_uint16_t)i, kT0 + 250u * i);
        }
        done = true;
    });
    // Only the main thread touches this map, so it needs no lock; the threads share just the
    // store, the log and the flag.
    std::map<std::uint32_t, std::vector<int>> seen;
    const pj_uint32_t trailer[3] = {0, 0, 0};
    auto collect = [&] {
        Bytes buf(TFB_MAX_PAYLOAD);
        pj_size_t len = 0;
        pj_status_t st = tfb_store_build_feedback(rx, buf.size(), trailer, buf.data(), &len, nullptr);
        // The sender can come round before anything new has been recorded.
        if (st == PJ_EIGNORED)
            return;
        EXPECT_EQ(PJ_SUCCESS, st);
        // Two SSRCs fill at most two rings, so the array cannot be too small for a payload.
        std::vector<pjmedia_rtcp_tf_item> items(2 * TFB_RING_LEN);
        unsigned count = 0;
        pj_uint32_t w[3];
        EXPECT_EQ(PJ_SUCCESS, tfb_parse_feedback(buf.data(), len, items.data(), (unsigned)items.size(), &count, w));
        for (unsigned k = 0; k < count; ++k)
            seen[items[k].ssrc].push_back(items[k].seq);
    };
    while (!done)
        collect();
    receiver.join();
    // Packets recorded between the last build and the end of the receiver are still in the rings;
    // joining first means none can follow.
    collect();

    const size_t rejected = log_.count("Could not find space to append");
    // Dropped packets also return success when recorded, so the log count is what completes the
    // sum of 40000.
    EXPECT_EQ(2u * kPackets, seen[0x10].size() + seen[0x20].size() + rejected);
    for (auto &kv : seen) {
        for (size_t k = 1; k < kv.second.size(); ++k)
            ASSERT_LT(kv.second[k - 1], kv.second[k]) << "reported twice or out of order";
    }
}

TEST_F(RtcpTfStoreTest, CreateOnlyWhatIsMissing)
{
    tfsb_store *keep = tx;
    tfb_store *rx2 = nullptr;
    // tx is already set and must be kept as it is, while the null rx2 is filled in.
    ASSERT_EQ(PJ_SUCCESS, tfb_stores_create(pool("more", 4000, 4000), &rx2, &tx));
    EXPECT_EQ(keep, tx);
    ASSERT_NE(nullptr, rx2);
    EXPECT_EQ(-1, rx2->ring[3].last_reported_seq);
    tfb_stores_destroy(&rx2, nullptr);
    EXPECT_EQ(nullptr, rx2);
    EXPECT_EQ(PJ_EINVAL, tfb_stores_create(nullptr, &rx2, nullptr));
}

/* Running out at every allocation in turn (a store, a mutex) leaves no
 * store behind; the last run gets both. */
TEST_F(RtcpTfStoreTest, CreateFailureLeavesNoStore)
{
#ifndef NDEBUG
    GTEST_SKIP() << "the runtime's mutex creation asserts on an empty pool in debug builds";
#endif
    ko_fail_pool_factory f;
    ko_fail_pool_factory_create(&f, 0);
    bool made = false;
    unsigned failures = 0;
    // Each run starts from a new pool and lets the factory fail at a later point, until a run
    // passes without failure.
    do {
        pj_pool_t *p = pj_pool_create(&f.base, "tfb", 4000, 4000, nullptr);
        ASSERT_NE(p, nullptr);
        tfb_store *r = nullptr;
        tfsb_store *t = nullptr;
        pj_status_t st = tfb_stores_create(p, &r, &t);
        if (st == PJ_SUCCESS) {
            made = true;
            // The successful run must also give a store that works, not just a pointer.
            EXPECT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(r, 9, 1, kT0));
        } else {
            ++failures;
            EXPECT_TRUE(st == PJ_ENOMEM || st == PJ_EUNKNOWN) << st;
            // Both must be null even when one store was complete before the other failed, so the
            // caller has nothing to undo.
            EXPECT_EQ(nullptr, r);
            EXPECT_EQ(nullptr, t);
        }
        tfb_stores_destroy(&r, &t);
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    ko_fail_pool_factory_destroy(&f);
    EXPECT_TRUE(made);
    EXPECT_GE(failures, 7u) << "two stores and six mutexes";
}

} // namespace
