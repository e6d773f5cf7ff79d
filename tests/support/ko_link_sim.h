/* A simulated network link for testing rate control: one object per
 * direction, driven by a clock the test advances (nothing sleeps).
 *
 * A packet handed to send() waits in a drop-tail queue of queue_bytes
 * (the packet being serialised counts), leaves it at the link's capacity,
 * which may change on a schedule, and arrives prop_delay_us later unless
 * the loss model takes it. Loss is drawn from a seeded generator, so a run
 * repeats exactly: an independent loss rate, and a two-state burst model
 * (in the bad state every packet is lost). A cross-traffic source puts
 * constant-rate packets into the same queue; they compete for capacity and
 * queue space but are never handed out.
 *
 *   ko_test::LinkClock clock;
 *   ko_test::LinkConfig cfg;              // 1 Mbit/s, 64 kB, 20 ms, no loss
 *   cfg.capacity_bps = 2000000;
 *   ko_test::LinkSim up(clock, cfg), down(clock, cfg);
 *   up.send(bytes);                       // enqueued at clock.now_us()
 *   clock.advance_us(1000);
 *   for (ko_test::LinkPacket &p : up.poll()) ...   // arrived by now, in order
 *
 * Times are microseconds; the clock never goes backwards. Not thread-safe. */
#ifndef KO_LINK_SIM_H
#define KO_LINK_SIM_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace ko_test {

/* The time every link of a test reads; starts at 0. */
class LinkClock
{
public:
    int64_t now_us() const { return now_us_; }
    int64_t now_ms() const { return now_us_ / 1000; }
    void advance_us(int64_t us) { if (us > 0) now_us_ += us; }
    void advance_ms(int64_t ms) { advance_us(ms * 1000); }

private:
    int64_t now_us_ = 0;
};

struct LinkConfig
{
    int64_t capacity_bps = 1000000;     /* 0 holds every packet queued */
    size_t queue_bytes = 64000;         /* drop-tail limit */
    int64_t prop_delay_us = 20000;
    double loss_rate = 0.0;             /* independent loss, 0..1 */
    /* Burst loss: per packet, the chance of entering the bad state and of
     * leaving it; 0 and 0 leaves it off. */
    double burst_enter = 0.0;
    double burst_leave = 0.0;
    uint64_t seed = 1;
};

/* A packet handed out by poll(). */
struct LinkPacket
{
    uint64_t id;                    /* 0, 1, ... in the order of send() */
    std::vector<uint8_t> data;
    size_t wire_bytes;              /* what it took of queue and capacity */
    int64_t sent_us;                /* when send() took it */
    int64_t arrival_us;             /* when it arrived: <= the clock at poll() */
};

enum class LinkVerdict
{
    QUEUED,             /* on its way, unless the loss model takes it later */
    DROPPED_FULL,       /* the queue had no room */
};

struct LinkStats
{
    uint64_t sent = 0;              /* send() calls */
    uint64_t dropped_full = 0;
    uint64_t lost = 0;              /* taken by the loss models */
    uint64_t delivered = 0;         /* handed out by poll() */
    uint64_t delivered_bytes = 0;   /* their wire bytes */
    uint64_t cross_sent = 0;
    uint64_t cross_dropped_full = 0;
    uint64_t cross_delivered = 0;   /* cross packets that left the queue */
};

class LinkSim
{
public:
    LinkSim(const LinkClock &clock, const LinkConfig &config);
    LinkSim(const LinkSim &) = delete;
    LinkSim &operator=(const LinkSim &) = delete;

    /* Enqueues a packet at the clock's time. wire_bytes 0 means data's
     * size; a larger value stands for headers the test does not build. */
    LinkVerdict send(const std::vector<uint8_t> &data, size_t wire_bytes = 0);
    LinkVerdict send(const uint8_t *data, size_t len, size_t wire_bytes = 0);

    /* The test's packets that have arrived by the clock's time, oldest
     * first; each is handed out once. */
    std::vector<LinkPacket> poll();

    /* From at_us on the capacity is bps. Changes may be given in any
     * order; one at a time already past takes effect from now. */
    void set_capacity_at(int64_t at_us, int64_t bps);
    /* Cross traffic of bps in packets of packet_bytes, from now on;
     * bps 0 stops it. */
    void set_cross_traffic(int64_t bps, size_t packet_bytes);

    /* No packet arrives before this time, so a test may advance the
     * clock to it and poll; -1 when none of the test's packets is queued
     * or on its way (or the capacity stays 0). */
    int64_t next_event_us();
    /* Bytes in the queue at the clock's time (the one on the wire too). */
    size_t queued_bytes();
    const LinkStats &stats() const { return stats_; }

private:
    struct Queued
    {
        LinkPacket pkt;
        bool cross;
    };

    void run_until(int64_t t_us);
    int64_t capacity_at(int64_t t_us) const;
    int64_t finish_time(int64_t start_us, size_t bytes) const;
    LinkVerdict enqueue(Queued q);
    bool draw_loss();
    double draw_unit();

    const LinkClock &clock_;
    LinkConfig cfg_;
    std::vector<std::pair<int64_t, int64_t>> schedule_;     /* (at_us, bps), sorted */
    std::deque<Queued> queue_;
    size_t queue_bytes_ = 0;
    int64_t busy_until_us_ = 0;     /* when the previous packet left the queue */
    std::deque<LinkPacket> in_flight_;
    int64_t cross_bps_ = 0;
    size_t cross_bytes_ = 0;
    int64_t cross_next_us_ = 0;
    int64_t cross_start_us_ = 0;
    uint64_t cross_count_ = 0;      /* sent since cross_start_us_ */
    uint64_t next_id_ = 0;
    uint64_t rng_;
    bool burst_bad_ = false;
    LinkStats stats_;
};

}  // namespace ko_test

#endif
