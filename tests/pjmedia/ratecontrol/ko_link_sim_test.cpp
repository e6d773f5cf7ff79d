/*
 * Checks a simulated network link whose time moves only when the test advances a LinkClock. A
 * packet sent waits in a byte-limited tail-drop queue, takes size over capacity to leave, then
 * travels for the propagation delay until poll hands it out. Cross traffic shares queue and
 * capacity, and random loss is repeatable through a seed. Expected values are worked out from
 * those rules, exactly for single packets and within a tolerance for long runs.
 */
#include "ko_link_sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using ko_test::LinkClock;
using ko_test::LinkConfig;
using ko_test::LinkPacket;
using ko_test::LinkSim;
using ko_test::LinkVerdict;

/* Sends packets of `bytes` at `bps` for `ms`, polling every millisecond;
 * gives what arrived. */
std::vector<LinkPacket> run_cbr(LinkClock &clock, LinkSim &link, int64_t bps, size_t bytes,
                                int64_t ms)
{
    std::vector<LinkPacket> got;
    int64_t end_us = clock.now_us() + ms * 1000;
    // The spacing in microseconds: 1000 bytes at 1.5 Mbit/s give 5333. `bps` must be above 0, and
    // the result must be at least 1 or the sending loop would never catch up with the clock.
    int64_t interval_us = static_cast<int64_t>(bytes) * 8 * 1000000 / bps;
    int64_t next_send = clock.now_us();
    while (clock.now_us() < end_us) {
        // More than one packet can fall due within a millisecond, so this catches up before
        // polling. Packets still under way when the time ends are not in the result.
        while (next_send <= clock.now_us()) {
            link.send(std::vector<uint8_t>(bytes, 0xab));
            next_send += interval_us;
        }
        for (LinkPacket &p : link.poll())
            got.push_back(std::move(p));
        clock.advance_ms(1);
    }
    return got;
}

uint64_t bytes_arrived_in(const std::vector<LinkPacket> &pkts, int64_t from_us, int64_t to_us)
{
    uint64_t sum = 0;
    // The window includes its start and excludes its end, so an arrival on the border of two
    // adjacent windows is counted once.
    for (const LinkPacket &p : pkts)
        if (p.arrival_us >= from_us && p.arrival_us < to_us)
            sum += p.wire_bytes;
    return sum;
}

TEST(KoLinkSim, OnePacketTakesSerialisationPlusPropagation)
{
    struct Case
    {
        int64_t capacity_bps;
        size_t bytes;
        int64_t prop_us;
        int64_t arrival_us;
    } cases[] = {
        {1000000, 1000, 20000, 28000},      /* 8 ms on the wire */
        {2000000, 1200, 40000, 44800},
        {64000, 100, 0, 12500},
        {3000000, 1, 5, 8},                 /* 2.67 us rounds up */
    };
    // Arrival is bits over capacity plus propagation: 1200 bytes at 2 Mbit/s take 4.8 ms, and with
    // 40 ms of delay arrive at 44800 us.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity_bps);
        LinkClock clock;
        LinkConfig cfg;
        cfg.capacity_bps = c.capacity_bps;
        cfg.prop_delay_us = c.prop_us;
        LinkSim link(clock, cfg);
        ASSERT_EQ(link.send(std::vector<uint8_t>(c.bytes, 1)), LinkVerdict::QUEUED);
        EXPECT_EQ(link.next_event_us(), c.arrival_us);
        // Stopping one microsecond short proves that poll gives nothing early; the next
        // microsecond brings the packet, and -1 then means that nothing is pending.
        clock.advance_us(c.arrival_us - 1);
        EXPECT_TRUE(link.poll().empty());
        clock.advance_us(1);
        std::vector<LinkPacket> got = link.poll();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].arrival_us, c.arrival_us);
        EXPECT_EQ(got[0].data, std::vector<uint8_t>(c.bytes, 1));
        EXPECT_EQ(link.next_event_us(), -1);
    }
}

TEST(KoLinkSim, SaturatedLinkDeliversAtItsCapacityThroughChanges)
{
    /* Offered 1.5 times the first capacity; from 1 s the capacity
     * changes. Each second's arrivals match that second's capacity to
     * within one packet. */
    struct Case
    {
        int64_t first_bps;
        int64_t second_bps;
    } cases[] = {
        {1000000, 500000},
        {500000, 2000000},
        {2000000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_bps);
        LinkClock clock;
        LinkConfig cfg;
        cfg.capacity_bps = c.first_bps;
        // The largest offer, 3 Mbit/s for 2.1 s, is under 790,000 bytes, so this queue can hold
        // the whole backlog without a drop.
        cfg.queue_bytes = 1000000;
        LinkSim link(clock, cfg);
        link.set_capacity_at(1000000, c.second_bps);
        // Taking the larger capacity keeps the offer above the link in both seconds, so the link
        // is the limit in each.
        int64_t offered = std::max(c.first_bps, c.second_bps) * 3 / 2;
        std::vector<LinkPacket> got = run_cbr(clock, link, offered, 1000, 2100);
        int64_t prop = cfg.prop_delay_us;
        // Arrivals trail departures by the propagation delay, so both windows shift by it. The
        // first skips 100 ms of start-up and covers 0.9 s: 112,500 bytes at 1 Mbit/s. A second
        // capacity of 0 allows one packet at most.
        uint64_t first = bytes_arrived_in(got, prop + 100000, prop + 1000000);
        uint64_t second = bytes_arrived_in(got, prop + 1000000, prop + 2000000);
        EXPECT_NEAR(static_cast<double>(first), c.first_bps * 0.9 / 8, 1000.0);
        EXPECT_NEAR(static_cast<double>(second), c.second_bps / 8.0, 1000.0);
        EXPECT_EQ(link.stats().dropped_full, 0u);
    }
}

TEST(KoLinkSim, FullQueueDropsTailAndFreesRoomAsItDrains)
{
    LinkClock clock;
    LinkConfig cfg;
    cfg.capacity_bps = 800000;          /* 1000 bytes per 10 ms */
    cfg.queue_bytes = 5000;
    LinkSim link(clock, cfg);
    std::vector<LinkVerdict> verdicts;
    // The clock stands still during these sends, so nothing drains. The packet on the wire still
    // counts as queued until its last bit has left, so five fit and not six.
    for (int i = 0; i < 8; i++)
        verdicts.push_back(link.send(std::vector<uint8_t>(1000, static_cast<uint8_t>(i))));
    std::vector<LinkVerdict> want(5, LinkVerdict::QUEUED);
    want.resize(8, LinkVerdict::DROPPED_FULL);
    EXPECT_EQ(verdicts, want);
    EXPECT_EQ(link.queued_bytes(), 5000u);
    /* A smaller one still finds no room in a full queue. */
    EXPECT_EQ(link.send(std::vector<uint8_t>(1, 0)), LinkVerdict::DROPPED_FULL);

    clock.advance_ms(10);               /* the first has left */
    EXPECT_EQ(link.queued_bytes(), 4000u);
    EXPECT_EQ(link.send(std::vector<uint8_t>(1000, 9)), LinkVerdict::QUEUED);
    EXPECT_EQ(link.send(std::vector<uint8_t>(1, 10)), LinkVerdict::DROPPED_FULL);

    clock.advance_ms(1000);
    std::vector<LinkPacket> got = link.poll();
    std::vector<uint64_t> ids;
    for (const LinkPacket &p : got)
        ids.push_back(p.id);
    // Dropped packets use up ids as well: 5 to 7 were refused in the loop and 8 was the single
    // byte, so the one queued after the drain is 9.
    EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, 3, 4, 9}));
    EXPECT_EQ(link.stats().dropped_full, 5u);
    EXPECT_EQ(link.stats().delivered, 6u);
    EXPECT_EQ(link.queued_bytes(), 0u);
}

TEST(KoLinkSim, WireBytesCountAgainstQueueAndCapacity)
{
    LinkClock clock;
    LinkConfig cfg;
    cfg.capacity_bps = 1000000;
    cfg.queue_bytes = 2500;
    cfg.prop_delay_us = 0;
    LinkSim link(clock, cfg);
    std::vector<uint8_t> small(10, 7);
    // The second argument is the size on the wire, which counts instead of the 10 bytes of data:
    // two of 1250 fill the 2500-byte queue, and one takes 10 ms at 1 Mbit/s.
    EXPECT_EQ(link.send(small, 1250), LinkVerdict::QUEUED);
    EXPECT_EQ(link.send(small, 1250), LinkVerdict::QUEUED);
    EXPECT_EQ(link.send(small, 1250), LinkVerdict::DROPPED_FULL);
    clock.advance_ms(10);
    std::vector<LinkPacket> got = link.poll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].arrival_us, 10000);
    EXPECT_EQ(got[0].data, small);
    EXPECT_EQ(got[0].wire_bytes, 1250u);
}

TEST(KoLinkSim, OrderIsKeptUnderLossCrossTrafficAndChanges)
{
    LinkClock clock;
    LinkConfig cfg;
    cfg.capacity_bps = 1000000;
    cfg.queue_bytes = 20000;
    cfg.loss_rate = 0.05;
    cfg.burst_enter = 0.01;
    cfg.burst_leave = 0.3;
    cfg.seed = 7;
    LinkSim link(clock, cfg);
    link.set_cross_traffic(400000, 1200);
    link.set_capacity_at(500000, 300000);
    link.set_capacity_at(1500000, 1500000);
    std::vector<LinkPacket> got;
    for (int i = 0; i < 3000; i++) {
        /* Sizes vary so small ones could overtake if the queue let them. */
        link.send(std::vector<uint8_t>(100 + (i * 37) % 1100, 0));
        clock.advance_us(1000);
        for (LinkPacket &p : link.poll())
            got.push_back(std::move(p));
    }
    // Five seconds are plenty to empty a 20,000-byte queue at 1.5 Mbit/s. With nothing left in
    // flight, sent must equal dropped, lost and delivered together at the end.
    clock.advance_ms(5000);
    for (LinkPacket &p : link.poll())
        got.push_back(std::move(p));
    ASSERT_GT(got.size(), 100u);
    for (size_t i = 1; i < got.size(); i++) {
        // Ids must rise strictly, with gaps where packets were dropped or lost, while two arrivals
        // may share a microsecond.
        ASSERT_LT(got[i - 1].id, got[i].id);
        ASSERT_LE(got[i - 1].arrival_us, got[i].arrival_us);
    }
    const ko_test::LinkStats &s = link.stats();
    EXPECT_GT(s.dropped_full, 0u);
    EXPECT_GT(s.lost, 0u);
    EXPECT_GT(s.cross_delivered, 0u);
    EXPECT_EQ(s.sent, s.dropped_full + s.lost + s.delivered);
}

TEST(KoLinkSim, CrossTrafficTakesItsShareOfTheQueue)
{
    /* 600 kbit/s of cross traffic on 1 Mbit/s: 300 kbit/s of ours still
     * fits, 600 kbit/s does not, and the link stays at capacity. */
    struct Case
    {
        int64_t ours_bps;
        bool drops;
    } cases[] = {{300000, false}, {600000, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ours_bps);
        LinkClock clock;
        LinkConfig cfg;
        cfg.capacity_bps = 1000000;
        cfg.queue_bytes = 30000;
        LinkSim link(clock, cfg);
        link.set_cross_traffic(600000, 1000);
        std::vector<LinkPacket> got = run_cbr(clock, link, c.ours_bps, 1000, 4000);
        const ko_test::LinkStats &s = link.stats();
        // The tail drop can hit either flow, so both counters matter. At 600 + 600 kbit/s the
        // excess of 200 kbit/s fills 30,000 bytes in about 1.2 s of the 4 s run.
        EXPECT_EQ(s.dropped_full + s.cross_dropped_full > 0, c.drops);
        uint64_t ours = bytes_arrived_in(got, 1000000, 4000000);
        if (!c.drops) {
            EXPECT_NEAR(static_cast<double>(ours), c.ours_bps * 3.0 / 8, 2000.0);
        } else {
            /* Cross traffic departures plus ours fill the capacity. */
            double total = static_cast<double>(s.cross_delivered) * 1000 +
                           static_cast<double>(s.delivered_bytes);
            EXPECT_NEAR(total, 1000000 * 4.0 / 8, 40000.0);
            // Being served at 600 kbit/s would give 225,000 bytes in these 3 s; less than 90 % of
            // that shows that our flow gave up some of its share.
            EXPECT_LT(static_cast<double>(ours), 600000 * 3.0 / 8 * 0.9);
        }
    }
}

TEST(KoLinkSim, LossFollowsItsRateAndSeed)
{
    struct Case
    {
        double rate;
        double enter;
        double leave;
        // With both burst values 0 the fraction would be 0 / 0, so the first case states its rate
        // directly. In the second, 0.02 / 0.22 is about 9 % of packets, and a burst lasts 1 / 0.2
        // = 5 on average.
        double expect_rate;     /* rate + (1 - rate) * enter / (enter + leave) */
        double longest_min;     /* bursts make long runs of loss */
    } cases[] = {
        {0.05, 0.0, 0.0, 0.05, 1},
        {0.0, 0.02, 0.2, 0.02 / 0.22, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        auto run = [&](uint64_t seed) {
            LinkClock clock;
            LinkConfig cfg;
            // At 100 Mbit/s a 100-byte packet takes 8 us and the next comes after 100, so no queue
            // builds up and a missing id means random loss.
            cfg.capacity_bps = 100000000;
            cfg.prop_delay_us = 0;
            cfg.loss_rate = c.rate;
            cfg.burst_enter = c.enter;
            cfg.burst_leave = c.leave;
            cfg.seed = seed;
            LinkSim link(clock, cfg);
            std::vector<bool> arrived(20000, false);
            for (int i = 0; i < 20000; i++) {
                link.send(std::vector<uint8_t>(100, 0));
                clock.advance_us(100);
                for (const LinkPacket &p : link.poll())
                    arrived[p.id] = true;
            }
            return arrived;
        };
        std::vector<bool> a = run(11);
        // The same seed must repeat the pattern packet for packet, and another seed must change
        // it.
        EXPECT_EQ(a, run(11));
        EXPECT_NE(a, run(12));
        size_t lost = 0, run_len = 0, longest = 0;
        for (bool ok : a) {
            // An arrival ends the current run of losses; the longest run is what tells bursts from
            // independent loss.
            run_len = ok ? 0 : run_len + 1;
            lost += !ok;
            longest = std::max(longest, run_len);
        }
        EXPECT_NEAR(lost / 20000.0, c.expect_rate, c.expect_rate * 0.15);
        EXPECT_GE(static_cast<double>(longest), c.longest_min);
    }
}

TEST(KoLinkSim, TwoDirectionsShareOneClock)
{
    LinkClock clock;
    LinkConfig up_cfg, down_cfg;
    up_cfg.prop_delay_us = 30000;
    down_cfg.prop_delay_us = 10000;
    LinkSim up(clock, up_cfg), down(clock, down_cfg);
    up.send(std::vector<uint8_t>(125, 1));      /* 1 ms at 1 Mbit/s */
    clock.advance_us(31000);
    std::vector<LinkPacket> at_far = up.poll();
    ASSERT_EQ(at_far.size(), 1u);
    // Sent when the clock reads 31000, the reply needs 1 ms on the wire and 10 ms of travel, so it
    // arrives at 42000. Both links must read the same clock for these times to add up.
    down.send(at_far[0].data);
    EXPECT_TRUE(down.poll().empty());
    clock.advance_us(11000);
    std::vector<LinkPacket> back = down.poll();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].arrival_us, 42000);
    EXPECT_EQ(back[0].sent_us, 31000);
}

}  // namespace
