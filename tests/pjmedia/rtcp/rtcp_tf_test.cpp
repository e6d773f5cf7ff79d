/*
 * Checks transport-wide feedback from end to end: recording arrivals, building the message,
 * parsing it, and working out round trip and loss. Side b records packets in its receive store and
 * builds a message from it. Side a parses that into its session's items, which are then applied to
 * its store of sent packets. Two message forms are covered: the engine's own, with a chunk per
 * kind of content and a trailer for the round trip, and the standard one for a single stream. Time
 * stands still unless a test moves the clock.
 */
#include <pjmedia/rtcp/rtcp_tf.h>

#include <pjmedia/rtcp/rtcp_hdr.h>

#include "ko_test.h"
#include "rtcp_test_clock.h"
#include "rtcp_tf_side.h"

#include <pj/errno.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// 192000 us is exactly 3 units of 64 ms, the step of the message's reference time. The reference
// is then 3 and the first delta 0.
const std::uint64_t kT0 = 64000ull * 3;

/* One side of a call: its RTCP session and its two stores. */
struct Side : RtcpTfSide {
    // Runs in TearDown for a and b and once more from their destructors, so it relies on a second
    // call on the same pointers being harmless.
    void destroy() { tfb_stores_destroy(&rx_store, &tx_store); }
    ~Side() { destroy(); }

    // Cuts out to the length reported even when the build fails: a failure may leave a partial
    // message, or length 0 and an empty result.
    pj_status_t build(Bytes *out, pj_size_t room = 1500)
    {
        out->assign(room, 0xEE);
        pj_size_t len = room;
        pj_status_t st = pjmedia_rtcp_build_rtcp_tf(sess.get(), out->data(), &len, rx_store);
        out->resize(len);
        return st;
    }
};

// Network byte order, highest byte first, as the message fields need.
Bytes be32(std::uint32_t v)
{
    return {(std::uint8_t)(v >> 24), (std::uint8_t)(v >> 16), (std::uint8_t)(v >> 8), (std::uint8_t)v};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The middle 32 bits of the NTP time: 16 bits of seconds and 16 of fraction, so one unit is
// 1/65536 s. It equals the stamp in a message only while the clock has not moved since the build.
std::uint32_t ntp_mid_now(const pjmedia_rtcp_tx_state &tx)
{
    pjmedia_rtcp_ntp_rec n;
    pjmedia_rtcp_get_ntp_now(&tx, &n);
    return rtcp_ntp_mid32(&n);
}

class RtcpTfTest : public ko_test::EngineTest
{
protected:
    rtcp_test::ManualClock clock;
    Side a;     /* sends media, receives feedback */
    Side b;     /* receives media, sends feedback */

    void SetUp() override
    {
        EngineTest::SetUp();
        // The two SSRCs are crossed: what is a's own is b's peer, so messages of one side suit the
        // other.
        a.init(pool("a", 4000, 4000), 0x1111, 0x2222, false);
        b.init(pool("b", 4000, 4000), 0x2222, 0x1111, false);
    }
    /* Before the pools go. */
    void TearDown() override
    {
        a.destroy();
        b.destroy();
        EngineTest::TearDown();
    }

    /* An engine-mode message of the peer holding only a trailer. */
    Bytes peer_trailer(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2)
    {
        // 28 bytes, so the length field is 28 / 4 - 1 = 6. The chunk header says type 1 and 12
        // bytes, the three words.
        return cat({{0x8E, 0xCD, 0x00, 0x06}, be32(0x2222), be32(0x1111), {0x00, 0x01, 0x00, 0x0C},
                    be32(w0), be32(w1), be32(w2)});
    }
};

TEST_F(RtcpTfTest, GoldenEngineMessage)
{
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(b.rx_store, 0xA, 5, kT0));
    Bytes msg;
    ASSERT_EQ(PJ_SUCCESS, b.build(&msg));
    // 12 bytes of header and SSRCs, a 4 + 20 byte feedback chunk and a 4 + 12 byte trailer make
    // 52, hence length 0x0C. The feedback chunk holds a count of 1, the SSRC 0xA and a 12-byte
    // body. The last two words are 0 because b has heard no trailer to echo.
    const Bytes want = cat({
        {0x8E, 0xCD, 0x00, 0x0C}, be32(0x2222), be32(0x1111),
        {0x00, 0x00, 0x00, 0x14, 0, 0, 0, 1, 0, 0, 0, 0x0A, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00,
         0x03, 0x00, 0x20, 0x01, 0x00, 0x00},
        {0x00, 0x01, 0x00, 0x0C}, be32(ntp_mid_now(b.tx)), be32(0), be32(0),
    });
    EXPECT_EQ(want, msg);
    EXPECT_EQ(52, b.sess->book.tf_tx_bytes);
    EXPECT_FLOAT_EQ(0.0f, b.sess->tf.built_plr);

    Bytes again;
    // A build uses up what was recorded, so the next one has nothing to say: no bytes, and the
    // byte counter stays.
    EXPECT_EQ(PJ_EIGNORED, b.build(&again)) << "nothing recorded since";
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(52, b.sess->book.tf_tx_bytes);
}

TEST_F(RtcpTfTest, GoldenStandardMessageAndItsParse)
{
    Side s, r;
    s.init(pool("s", 4000, 4000), 0x2222, 0x1111, true);
    r.init(pool("r", 4000, 4000), 0x1111, 0x2222, true);
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(s.rx_store, 0x1111, 5, kT0));
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(s.rx_store, 0x1111, 6, kT0 + 70000));
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(s.rx_store, 0x3333, 1, kT0)) << "ring 1, not sent";
    Bytes msg;
    // Deltas count in steps of 250 us. The first is 0 and takes one byte; 70000 / 250 = 280 is
    // over 255 and takes two, 0x01 0x18. Those 3 bytes, the 8-byte body header and the 2-byte
    // chunk make 13, padded to 16.
    ASSERT_EQ(PJ_SUCCESS, s.build(&msg));
    EXPECT_EQ(cat({{0x8F, 0xCD, 0x00, 0x06}, be32(0x2222), be32(0x1111),
                   {0x00, 0x05, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0xD8, 0x00, 0x00, 0x01, 0x18,
                    0x00, 0x00, 0x00}}),
              msg);

    ASSERT_EQ(PJ_SUCCESS, parse_rtcp_tf(r.sess.get(), msg.data(), msg.size()));
    ASSERT_EQ(2u, r.sess->tf_item_count);
    EXPECT_EQ(0x1111u, r.sess->tf_items[0].ssrc);
    EXPECT_EQ(5, r.sess->tf_items[0].seq);
    // The arrival comes back exactly, since both times are multiples of 250 us. Other times would
    // be rounded.
    EXPECT_EQ(kT0, r.sess->tf_items[0].arrival_us);
    EXPECT_EQ(6, r.sess->tf_items[1].seq);
    EXPECT_EQ(kT0 + 70000, r.sess->tf_items[1].arrival_us);
    EXPECT_EQ(28u, r.sess->rx.tf_bytes);
}

/* Our w0 comes back as w1 with the peer's hold time w2. */
TEST_F(RtcpTfTest, RoundTripFromTheEchoedTrailer)
{
    // A packet has to be recorded, or the build would be ignored and there would be no trailer to
    // echo.
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(a.rx_store, 0x2222, 1, kT0));
    Bytes ours;
    ASSERT_EQ(PJ_SUCCESS, a.build(&ours));
    // The trailer's three words end the message, so w0 starts 12 bytes from the end, w1 8 and w2
    // 4.
    const std::uint32_t w0 = ko_be_get32(ours.data() + ours.size() - 12);

    struct Case {
        const char *name;
        std::uint32_t w1_delta;     /* added to our w0 */
        std::uint32_t hold;         /* 1/65536 s */
        // The running number of samples, not the number this case adds.
        int samples;
        int rtt_us;
    } cases[] = {
        {"40 ms held of 100 ms", 0, 2621, 1, 60000},
        {"held longer than the trip", 0, 9830, 2, 0},
    };
    // Moved once for both cases. The round trip is now minus w1 minus the hold: 2621 / 65536 s is
    // 40 ms, so 100 - 40 = 60 ms. 9830 is 150 ms, and the negative result becomes 0.
    clock.advance_ms(100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes peer = peer_trailer(0xABCD0000, w0 + c.w1_delta, c.hold);
        ASSERT_EQ(PJ_SUCCESS, parse_rtcp_tf(a.sess.get(), peer.data(), peer.size()));
        EXPECT_EQ((unsigned)c.samples, a.sess->tf.rtt.n);
        EXPECT_NEAR(c.rtt_us, a.sess->tf.rtt.last, 20);
    }
    // The first sample is taken whole, 60000, and the second is averaged in: (60000 + 0) / 2 =
    // 30000. Starting from 0 would have given 15000.
    EXPECT_NEAR(30000, (int)a.sess->tf.rtt_avg, 20) << "halved with the second";
    EXPECT_EQ(0xABCD0000u, a.sess->tf.peer_ntp_mid);

    /* No echo: no sample. */
    Bytes none = peer_trailer(0xABCD0001, 0, 100);
    // w1 of 0 adds no sample, yet the peer's w0 is still kept: the echo checked below is
    // 0xABCD0001.
    ASSERT_EQ(PJ_SUCCESS, parse_rtcp_tf(a.sess.get(), none.data(), none.size()));
    EXPECT_EQ(2u, a.sess->tf.rtt.n);

    /* Our next trailer echoes the peer's w0 and how long we held it. */
    clock.advance_ms(30);
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(a.rx_store, 0x2222, 2, kT0));
    ASSERT_EQ(PJ_SUCCESS, a.build(&ours));
    EXPECT_EQ(0xABCD0001u, ko_be_get32(ours.data() + ours.size() - 8));
    // 30 ms held is 0.03 * 65536 = 1966 units.
    EXPECT_NEAR(1966, (int)ko_be_get32(ours.data() + ours.size() - 4), 2);
}

TEST_F(RtcpTfTest, MalformedMessagesAreLoggedAndClearTheItems)
{
    // The first chunk claims 48 bytes with 4 left, the second body reports 9 packets but carries 2
    // delta bytes, and the third trailer has 2 bytes where 12 are needed. 70004 in the logs is
    // PJ_EINVAL as a number.
    struct Case {
        const char *name;
        Bytes msg;
        pj_status_t st;
        const char *log;
    } cases[] = {
        {"chunk past the end",
         cat({{0x8E, 0xCD, 0x00, 0x04}, be32(0x2222), be32(0x1111), {0x00, 0x00, 0x00, 0x30, 1, 2, 3, 4}}),
         PJ_EINVAL, "Not enough buffer for feedback chunk. want: 48, max size: 4"},
        {"body with too few deltas",
         cat({{0x8E, 0xCD, 0x00, 0x08}, be32(0x2222), be32(0x1111), {0x00, 0x00, 0x00, 0x14},
              be32(1), be32(0x1111), {0x00, 0x01, 0x00, 0x09, 0, 0, 0, 0, 0x20, 0x09, 0x01, 0x01}}),
         PJ_EINVAL, "Failed to parse a transport feedback. 70004"},
        {"short trailer",
         cat({{0x8E, 0xCD, 0x00, 0x04}, be32(0x2222), be32(0x1111), {0x00, 0x01, 0x00, 0x02, 0xAA, 0xBB, 0, 0}}),
         PJ_EINVAL, "Failed to parse a transport feedback. 70004"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // Leftover items, so that the zeros below show a failed parse drops old results and does
        // not leave them to be applied again.
        a.sess->tf_item_count = 5;
        a.sess->tf_items[0].seq = 77;
        EXPECT_EQ(c.st, parse_rtcp_tf(a.sess.get(), c.msg.data(), c.msg.size()));
        EXPECT_TRUE(log_.contains(c.log));
        EXPECT_EQ(0u, a.sess->tf_item_count);
        EXPECT_EQ(0, a.sess->tf_items[0].seq);
    }
    // 8 bytes end before the second SSRC, too short for the fixed part of a message.
    Bytes tiny = {0x8E, 0xCD, 0x00, 0x01, 0, 0, 0x22, 0x22};
    EXPECT_EQ(PJ_EINVAL, parse_rtcp_tf(a.sess.get(), tiny.data(), tiny.size()));

    /* The header's length bounds the message inside a compound packet. */
    Bytes two = cat({peer_trailer(1, 0, 0), {0x00, 0x00, 0x00, 0x30, 0xFF, 0xFF}});
    EXPECT_EQ(PJ_SUCCESS, parse_rtcp_tf(a.sess.get(), two.data(), two.size()));

    Side s;
    s.init(pool("s", 4000, 4000), 0x1111, 0x2222, true);
    // The body gives a packet count of 0, which the standard form refuses.
    Bytes empty = cat({{0x8F, 0xCD, 0x00, 0x05}, be32(0x2222), be32(0x1111),
                       {0x00, 0x05, 0x00, 0x00, 0, 0, 0, 0, 0x20, 0x01, 0, 0}});
    log_.clear();
    EXPECT_EQ(PJ_EINVAL, parse_rtcp_tf(s.sess.get(), empty.data(), empty.size()));
    EXPECT_TRUE(log_.contains("Empty feedback messages not allowed."));
    EXPECT_TRUE(log_.contains("Failed to parse transport feedback one chunk. 70004"));
}

TEST_F(RtcpTfTest, SmallBufferGivesAPartialMessageOrNone)
{
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(b.rx_store, 0xA, 5, kT0));
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(b.rx_store, 0xB, 5, kT0));
    Bytes msg;
    // The first body ends at 12 + 8 + 16 = 36 bytes, and a second of 16 would need 52. The status
    // reports the lack of room, but the 36 bytes form a message with a correct length field, 36 /
    // 4 - 1 = 8.
    EXPECT_EQ(PJ_ETOOSMALL, b.build(&msg, 40)) << "room for one body";
    EXPECT_EQ(36u, msg.size());
    EXPECT_EQ(0x08, ko_be_get16(msg.data() + 2));
    // Ring 1 holds the packet of 0xB. Its start goes back to -1 although its body did not fit.
    EXPECT_EQ(-1, b.rx_store->ring[1].start);

    // The build before used up the earlier packets, so a new one is needed to get past the
    // "nothing recorded" answer.
    ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(b.rx_store, 0xA, 6, kT0));
    EXPECT_EQ(PJ_ETOOSMALL, b.build(&msg, 20));
    EXPECT_TRUE(msg.empty());
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_build_rtcp_tf(b.sess.get(), nullptr, nullptr, b.rx_store));
}

/* Feedback from b about a's packets, applied to a's sent store. */
TEST_F(RtcpTfTest, FeedbackAcknowledgesSentPacketsAndGivesTheLossRatio)
{
    // The RTP numbers start at 900 on each call, but feedback goes by the number the store hands
    // out in tw. That one runs on: 0 to 9 first, then 10 to 14.
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i) {
            pj_uint16_t tw = 0;
            pj_timestamp t = clock.now_ts();
            ASSERT_EQ(PJ_SUCCESS, tfsb_store_add_sent_packet(a.tx_store, 0x1111, (pj_uint16_t)(900 + i),
                                                             160, 0, &t, &tw));
        }
    };
    // One full exchange: b records and builds, a parses, applies, counts and releases. The lock is
    // held from apply to release, so first and last name the same entries throughout. The
    // statistics must come before the release, as they read those entries.
    auto round = [&](std::initializer_list<int> received, pj_int32_t *first, pj_int32_t *last) {
        for (int seq : received)
            ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(b.rx_store, 0x1111, (pj_uint16_t)seq,
                                                          kT0 + 1000u * seq));
        Bytes msg;
        ASSERT_EQ(PJ_SUCCESS, b.build(&msg));
        ASSERT_EQ(PJ_SUCCESS, parse_rtcp_tf(a.sess.get(), msg.data(), msg.size()));
        tfsb_store_lock(a.tx_store);
        ASSERT_EQ(PJ_SUCCESS, tfsb_store_apply_feedback(a.tx_store, a.sess->tf_items,
                                                        a.sess->tf_item_count, first, last));
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_calc_tf_stats(a.tx_store, *first, *last, a.sess.get()));
        ASSERT_EQ(PJ_SUCCESS, tfsb_store_release_upto(a.tx_store, *last));
        tfsb_store_unlock(a.tx_store);
    };

    pj_int32_t first = -1, last = -1;
    send(10);
    // 3 and 6 are missing: 2 lost of 10 is 0.2, which b finds when building and a when applying.
    // The average starts at 0, so it becomes (0 + 0.2) / 2 = 0.1.
    round({0, 1, 2, 4, 5, 7, 8, 9}, &first, &last);
    EXPECT_EQ(0, first);
    EXPECT_EQ(9, last);
    EXPECT_FLOAT_EQ(0.2f, b.sess->tf.built_plr);
    EXPECT_EQ(8, a.sess->tf.ack_count);
    EXPECT_EQ(9, a.sess->tf.last_ack_seq);
    EXPECT_FLOAT_EQ(0.2f, a.sess->tf.plr);
    EXPECT_FLOAT_EQ(0.1f, a.sess->tf.plr_avg);
    // The round trip is 0 because a has sent no trailer that b could echo.
    EXPECT_TRUE(log_.contains("Stats from transport feedback msg, LAST_SEQ: 9, RTT: 0ns, PLR: 20.00%"));
    EXPECT_EQ(-1, a.tx_store->start) << "released";

    /* 10 and 11 never arrive: the gap before the first acknowledged. */
    send(5);
    round({12, 13, 14}, &first, &last);
    // first is the entry of 12, the first one acknowledged, so the loss of 10 and 11 has to come
    // from the last acknowledged number, 9. 2 lost of 5 is 0.4, and the average becomes (0.1 +
    // 0.4) / 2 = 0.25.
    EXPECT_EQ(12, a.tx_store->entry[first].tw_seq);
    EXPECT_FLOAT_EQ(0.4f, a.sess->tf.plr);
    EXPECT_FLOAT_EQ(0.25f, a.sess->tf.plr_avg);
    EXPECT_EQ(11, a.sess->tf.ack_count);
    EXPECT_EQ(14, a.sess->tf.last_ack_seq);
    // Arrivals are stored in ms, rounded to the nearest: 206000 us gives 206.
    EXPECT_EQ((kT0 + 14000 + 500) / 1000, a.tx_store->entry[last].arrival_ms);

    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_calc_tf_stats(a.tx_store, -1, 3, a.sess.get()));
    // Valid indexes end at TFSB_STORE_LEN - 1, so this one is just past the store.
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_calc_tf_stats(a.tx_store, 0, TFSB_STORE_LEN, a.sess.get()));
}

} // namespace
