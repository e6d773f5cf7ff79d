/*
 * Drives the probing controller on a hand-set clock. On the sending side a cluster is started, its
 * probe packets are reported, and ending it judges packet count and duration; registered extenders
 * meanwhile offer the cluster id and packet index for the RTP header extension. The receiving side
 * is tested without a controller, on a zeroed record that arriving packets update, where cluster
 * ids are compared on a circle of 256 values.
 */
#include "ko_test.h"
#include "../stream/meter_times.h"

#include <pjmedia/ratecontrol/probing_controller.h>

#include <pj/errno.h>

#include <cstring>
#include <vector>

namespace {

typedef std::vector<pj_uint8_t> Bytes;

// The controller keeps the address of rc_ rather than a copy: tests change rc_ after creation and
// the controller follows. rc_ must thus live as long as pc_.
class ProbingControllerTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        rc_ = vid_rc_params_t{};
        rc_.enable_bitrate_probing = 1;
        rc_.bitrate_probing_min_pkts_for_cluster = 5;
        clock_.set_ms(0);
        ASSERT_EQ(probing_controller_create(pool(), &rc_, &pc_), PJ_SUCCESS);
    }

    void TearDown() override
    {
        // Comes before the base TearDown, because the controller was created from the pool that
        // the base class provides.
        probing_controller_destroy(pc_);
        EngineTest::TearDown();
    }

    rtp_extender *extender()
    {
        rtp_extender *e = nullptr;
        EXPECT_EQ(probing_extender_create(pool(), &e), PJ_SUCCESS);
        return e;
    }

    /* The "PB" value an extender would put on the next packet; empty while
     * it stays off the packet. */
    static Bytes value(rtp_extender *e)
    {
        pj_uint8_t hdr[12] = {0x80, 96};
        pj_uint8_t buf[16];
        pj_size_t len = 0;
        if (pjmedia_rtp_ext_build_header_ext(e, hdr, buf, sizeof(buf), 100, &len) != PJ_SUCCESS)
            return Bytes();
        // The extension starts with its four-byte header; the next two bytes are the cluster id
        // and the packet index.
        return Bytes(buf + 4, buf + 6);
    }

    /* One cluster of count packets spread evenly over span_ms. */
    void send_cluster(int count, int span_ms, pj_uint32_t size = 1000)
    {
        ASSERT_EQ(probing_controller_start_cluster(pc_, 500000), PJ_SUCCESS);
        for (int i = 0; i < count; ++i) {
            // Packet i goes out at i / (count - 1) of the span, both ends included: five packets
            // over 100 ms leave at 0, 25, 50, 75 and 100 ms. A single packet takes the start time,
            // which avoids dividing by zero.
            clock_.set_ms(start_ms_ + (count > 1 ? (std::int64_t)span_ms * i / (count - 1) : 0));
            ASSERT_EQ(probing_controller_on_probe_sent(pc_, size), PJ_SUCCESS);
        }
        // Leaves a one-second gap, so time does not run backwards between the clusters of one
        // test.
        start_ms_ += span_ms + 1000;
    }

    probing_controller_info info()
    {
        probing_controller_info i{};
        EXPECT_EQ(probing_controller_get_info(pc_, &i), PJ_SUCCESS);
        return i;
    }

    vid_rc_params_t rc_;
    meter_times::ManualClock clock_;
    probing_controller *pc_ = nullptr;
    std::int64_t start_ms_ = 0;
};

// With the minimum of five packets from SetUp, 100 ms still passes and 101 ms fails. The logged
// rate is bits per millisecond: 5000 bytes * 8 / 100 ms = 400 kbps, and 6000 bytes in one
// millisecond make 48000 kbps.
TEST_F(ProbingControllerTest, EndJudgesCountAndDuration)
{
    struct
    {
        const char *name;
        int packets;
        int span_ms;
        pj_status_t want;
        pj_uint8_t state;
        const char *log;
    } cases[] = {
        /* Too few fails however fast it went out. */
        {"too few packets", 4, 0, PJ_EINVAL, PROBING_STATE_FAILED,
         "Did not send enough packets for latest probing cluster, 4"},
        {"101 ms", 5, 101, PJ_EINVAL, PROBING_STATE_FAILED,
         "Failed probing, cluster took too long to send, 101ms"},
        {"100 ms", 5, 100, PJ_SUCCESS, PROBING_STATE_SENT,
         "Probing cluster sent, total 5 pkts, 5000 bytes, 100 ms, 400kbps"},
        /* A burst within one millisecond counts as 1 ms. */
        {"same millisecond", 6, 0, PJ_SUCCESS, PROBING_STATE_SENT,
         "total 6 pkts, 6000 bytes, 1 ms, 48000kbps"},
    };
    pj_uint32_t sent = 0, ended = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        send_cluster(c.packets, c.span_ms);
        EXPECT_TRUE(probing_controller_is_probing(pc_));
        EXPECT_EQ(probing_controller_end_cluster(pc_), c.want);
        EXPECT_TRUE(log_.contains(c.log));
        const probing_controller_info i = info();
        EXPECT_EQ(i.state, c.state);
        EXPECT_EQ(i.clusters_ended, ++ended);
        // Ended counts failures as well, sent just the successes: the comparison adds 1 or 0.
        EXPECT_EQ(i.clusters_sent, sent += c.want == PJ_SUCCESS);
        EXPECT_FALSE(probing_controller_is_probing(pc_));
    }
}

TEST_F(ProbingControllerTest, StartAndProbingFollowTheParameters)
{
    // Starts as true, so the first false has to come from the call.
    pj_bool_t sending = PJ_TRUE;
    ASSERT_EQ(probing_controller_start_cluster(pc_, 700000), PJ_SUCCESS);
    probing_controller_info i = info();
    EXPECT_EQ(i.cluster_id, 1);
    EXPECT_EQ(i.started, 1);
    EXPECT_EQ(i.target, 700000u);
    ASSERT_EQ(probing_controller_is_sending(pc_, &sending), PJ_SUCCESS);
    EXPECT_FALSE(sending) << "nothing sent yet";
    ASSERT_EQ(probing_controller_on_probe_sent(pc_, 1200), PJ_SUCCESS);
    ASSERT_EQ(probing_controller_is_sending(pc_, &sending), PJ_SUCCESS);
    EXPECT_TRUE(sending);

    rc_.enable_bitrate_probing = 0;
    EXPECT_FALSE(probing_controller_is_probing(pc_));
    ASSERT_EQ(probing_controller_is_sending(pc_, &sending), PJ_SUCCESS);
    EXPECT_FALSE(sending);
    // Null parameters are accepted and read as probing off; a cluster can still be started in that
    // state.
    ASSERT_EQ(probing_controller_set_rate_control(pc_, nullptr), PJ_SUCCESS);
    EXPECT_FALSE(probing_controller_is_probing(pc_));

    /* A fresh start clears the counters of the cluster before. */
    ASSERT_EQ(probing_controller_start_cluster(pc_, 1), PJ_SUCCESS);
    i = info();
    EXPECT_EQ(i.cluster_id, 2);
    EXPECT_EQ(i.packets, 0);
    EXPECT_EQ(i.bytes, 0u);

    EXPECT_EQ(probing_controller_start_cluster(nullptr, 1), PJ_EINVAL);
    EXPECT_EQ(probing_controller_end_cluster(nullptr), PJ_EINVAL);
    EXPECT_EQ(probing_controller_on_probe_sent(nullptr, 1), PJ_EINVAL);
    EXPECT_EQ(probing_controller_is_sending(nullptr, &sending), PJ_EINVAL);
    EXPECT_EQ(probing_controller_mark_streams(nullptr), PJ_EINVAL);
    EXPECT_FALSE(probing_controller_is_probing(nullptr));
    EXPECT_EQ(probing_controller_create(nullptr, &rc_, &pc_), PJ_EINVAL);
}

TEST_F(ProbingControllerTest, StreamsCarryClusterAndIndexWhileMarked)
{
    rtp_extender *a = extender(), *b = extender();
    ASSERT_EQ(probing_controller_register_extender(pc_, a), PJ_SUCCESS);
    ASSERT_EQ(probing_controller_register_extender(pc_, b), PJ_SUCCESS);
    ASSERT_EQ(probing_controller_register_extender(pc_, a), PJ_SUCCESS) << "held already";
    EXPECT_EQ(info().stream_count, 2);

    ASSERT_EQ(probing_controller_start_cluster(pc_, 1), PJ_SUCCESS);
    EXPECT_EQ(value(a), Bytes()) << "off until marked";
    ASSERT_EQ(probing_controller_mark_streams(pc_), PJ_SUCCESS);
    for (int n = 0; n < 3; ++n)
        ASSERT_EQ(probing_controller_on_probe_sent(pc_, 100), PJ_SUCCESS);
    EXPECT_EQ(value(a), (Bytes{1, 3}));
    EXPECT_EQ(value(b), (Bytes{1, 3}));
    // Three packets are below the minimum, so this cluster fails; the streams lose their marks all
    // the same.
    probing_controller_end_cluster(pc_);
    EXPECT_EQ(value(a), Bytes());
    EXPECT_EQ(value(b), Bytes());
}

// The controller has room for two streams, so the third is refused until one unregisters. The
// unregistered extender still exists here, which lets the test see that it no longer gets marks.
TEST_F(ProbingControllerTest, DestroyedStreamFreesItsSlot)
{
    rtp_extender *first = extender(), *second = extender(), *recreated = extender();
    ASSERT_EQ(probing_controller_register_extender(pc_, first), PJ_SUCCESS);
    ASSERT_EQ(probing_controller_register_extender(pc_, second), PJ_SUCCESS);
    EXPECT_EQ(probing_controller_register_extender(pc_, recreated), PJ_ETOOMANY);

    /* The first stream goes; its successor takes the slot. */
    ASSERT_EQ(probing_controller_unregister_extender(pc_, first), PJ_SUCCESS);
    EXPECT_EQ(probing_controller_unregister_extender(pc_, first), PJ_ENOTFOUND);
    ASSERT_EQ(probing_controller_register_extender(pc_, recreated), PJ_SUCCESS);
    EXPECT_EQ(info().stream_count, 2);

    ASSERT_EQ(probing_controller_start_cluster(pc_, 1), PJ_SUCCESS);
    ASSERT_EQ(probing_controller_mark_streams(pc_), PJ_SUCCESS);
    ASSERT_EQ(probing_controller_on_probe_sent(pc_, 100), PJ_SUCCESS);
    EXPECT_EQ(value(first), Bytes()) << "the gone stream is not written to";
    EXPECT_EQ(value(second), (Bytes{1, 1}));
    EXPECT_EQ(value(recreated), (Bytes{1, 1}));

    EXPECT_EQ(probing_controller_register_extender(pc_, nullptr), PJ_EINVAL);
    EXPECT_EQ(probing_controller_unregister_extender(nullptr, first), PJ_EINVAL);
}

TEST_F(ProbingControllerTest, PacketCountStopsAt255)
{
    rtp_extender *e = extender();
    ASSERT_EQ(probing_controller_register_extender(pc_, e), PJ_SUCCESS);
    // The highest value the count can reach, so success at the end shows that the capped count
    // still satisfies it. The bytes are not capped: 300 * 10 = 3000.
    rc_.bitrate_probing_min_pkts_for_cluster = 255;
    // Marked before the start this time: the marking carries over into the cluster that
    // send_cluster opens.
    ASSERT_EQ(probing_controller_mark_streams(pc_), PJ_SUCCESS);
    send_cluster(300, 50, 10);
    const probing_controller_info i = info();
    EXPECT_EQ(i.packets, 255);
    EXPECT_EQ(i.bytes, 3000u);
    EXPECT_EQ(value(e), (Bytes{1, 255})) << "the index never wraps back";
    EXPECT_EQ(probing_controller_end_cluster(pc_), PJ_SUCCESS);
}

// The first start gives id 1, so start number 255 gives 255 and the next one 0.
TEST_F(ProbingControllerTest, ClusterIdWrapsAfter255)
{
    for (int n = 0; n < 255; ++n)
        ASSERT_EQ(probing_controller_start_cluster(pc_, 1), PJ_SUCCESS);
    EXPECT_EQ(info().cluster_id, 255);
    ASSERT_EQ(probing_controller_start_cluster(pc_, 1), PJ_SUCCESS);
    EXPECT_EQ(info().cluster_id, 0);
}

// The receive function works on a record the caller holds, so no controller is created.
class ProbingReceiveRecord : public ko_test::EngineTest
{
};

// An id is newer when it lies 1 to 127 steps ahead of the highest one, modulo 256. From 10, 137 is
// 127 ahead and resets the record; 138 is 128 ahead and counts as older. From 255, 0 is one step
// ahead.
TEST_F(ProbingReceiveRecord, ClustersInSerialOrder)
{
    struct Pkt
    {
        pj_uint8_t id;
        pj_uint8_t index;
        pj_status_t want;
    };
    struct
    {
        const char *name;
        std::vector<Pkt> pkts;
        pj_uint8_t highest;
        pj_uint16_t packets;
        pj_uint8_t last_index;
    } cases[] = {
        {"one cluster", {{4, 1, 0}, {4, 2, 0}, {4, 3, 0}}, 4, 3, 3},
        {"late older cluster ignored", {{4, 1, 0}, {4, 2, 0}, {3, 9, PJ_EIGNORED}}, 4, 2, 2},
        {"newer cluster resets", {{4, 1, 0}, {4, 2, 0}, {5, 1, 0}}, 5, 1, 1},
        {"first packet starts any id", {{0, 7, 0}}, 0, 1, 7},
        /* The sender's id wraps: 0 follows 255, and 255 is then older. */
        {"id wrap", {{254, 1, 0}, {255, 1, 0}, {0, 1, 0}, {0, 2, 0}, {255, 2, PJ_EIGNORED}},
         0, 2, 2},
        {"half the circle back is older", {{10, 1, 0}, {138, 1, PJ_EIGNORED}}, 10, 1, 1},
        {"less than half ahead is newer", {{10, 1, 0}, {137, 1, 0}}, 137, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A zeroed record means nothing received yet, so the first packet is taken whatever its
        // id, 0 included.
        probing_rx_cluster rec{};
        pj_int64_t t = 1000;
        for (const Pkt &p : c.pkts) {
            EXPECT_EQ(probing_controller_handle_probe_packet(&rec, 100, t, p.id, p.index),
                      p.want);
            t += 1000;
        }
        EXPECT_EQ(rec.state, PROBING_STATE_RECEIVING);
        EXPECT_EQ(rec.highest_id, c.highest);
        EXPECT_EQ(rec.packets, c.packets);
        // Holds only if ignored packets add no bytes.
        EXPECT_EQ(rec.bytes, 100u * c.packets);
        EXPECT_EQ(rec.last_index, c.last_index);
    }
}

TEST_F(ProbingReceiveRecord, ArrivalsAndSizesOfTheCurrentCluster)
{
    probing_rx_cluster rec{};
    ASSERT_EQ(probing_controller_handle_probe_packet(&rec, 700, 5000, 9, 1), PJ_SUCCESS);
    ASSERT_EQ(probing_controller_handle_probe_packet(&rec, 900, 7000, 9, 2), PJ_SUCCESS);
    EXPECT_EQ(rec.first_size, 700u);
    EXPECT_EQ(rec.first_arrival_us, 5000);
    EXPECT_EQ(rec.last_arrival_us, 7000);
    EXPECT_EQ(rec.bytes, 1600u);
    // The first packet of cluster 10 replaces what cluster 9 had gathered: first size, first
    // arrival and byte sum start over.
    ASSERT_EQ(probing_controller_handle_probe_packet(&rec, 300, 9000, 10, 1), PJ_SUCCESS);
    EXPECT_EQ(rec.first_size, 300u);
    EXPECT_EQ(rec.first_arrival_us, 9000);
    EXPECT_EQ(rec.bytes, 300u);
    EXPECT_EQ(probing_controller_handle_probe_packet(nullptr, 1, 1, 1, 1), PJ_EINVAL);
}

} // namespace
