/*
 * Simulates a network link with a bounded queue, a capacity that changes over time, random loss, a
 * fixed propagation delay and competing cross traffic. Nothing runs by itself: send(), poll() and
 * the other public calls read the clock and first let run_until() replay what has happened since
 * the last call. A packet waits in queue_, is serialised at the scheduled capacity, moves to
 * in_flight_ unless lost, and is handed out by poll() once its arrival time is reached.
 */
#include "ko_link_sim.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace ko_test {

namespace {

// Marks an event that will not come. Test for it before adding a delay, since the sum would
// overflow.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int64_t kUsPerSec = 1000000;

}  // namespace

// A seed of 0 becomes 1, because a xorshift state of zero would stay zero and yield the same draw
// for ever.
LinkSim::LinkSim(const LinkClock &clock, const LinkConfig &config)
    : clock_(clock), cfg_(config), rng_(config.seed ? config.seed : 1)
{
    // The entry at the lowest possible time means upper_bound never returns the first element, so
    // std::prev of its result is valid for any time.
    schedule_.emplace_back(std::numeric_limits<int64_t>::min(), cfg_.capacity_bps);
    busy_until_us_ = clock_.now_us();
}

/* xorshift64*: its own generator, so a seed gives the same run with every
 * standard library. */
double LinkSim::draw_unit()
{
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    uint64_t x = rng_ * 0x2545F4914F6CDD1DULL;
    // The top 53 bits scaled by 2^-53 fit a double exactly and give a value from 0 up to but not
    // including 1, so a rate of 1.0 always hits.
    return static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0);
}

bool LinkSim::draw_loss()
{
    bool lost = false;
    if (cfg_.burst_enter > 0.0 || burst_bad_) {
        if (burst_bad_) {
            // The state moves before the verdict: the packet that enters a burst is lost, the one
            // that leaves it is not. With burst_leave at 0.25 a burst takes 4 packets on average.
            if (draw_unit() < cfg_.burst_leave)
                burst_bad_ = false;
        } else if (draw_unit() < cfg_.burst_enter) {
            burst_bad_ = true;
        }
        lost = burst_bad_;
    }
    if (cfg_.loss_rate > 0.0 && draw_unit() < cfg_.loss_rate)
        lost = true;
    return lost;
}

int64_t LinkSim::capacity_at(int64_t t_us) const
{
    auto it = std::upper_bound(schedule_.begin(), schedule_.end(), t_us,
                               [](int64_t t, const std::pair<int64_t, int64_t> &c) {
                                   return t < c.first;
                               });
    return std::prev(it)->second;
}

/* When a packet of bytes that starts at start_us has been serialised,
 * following the capacity through its changes. */
int64_t LinkSim::finish_time(int64_t start_us, size_t bytes) const
{
    // Example: 1500 bytes are 12000 bits. At 1 Mbit/s for 4000 us, 4000 bits go out; if the rate
    // then doubles, the other 8000 take 4000 us more, so the packet ends 8000 us after its start.
    double bits_left = static_cast<double>(bytes) * 8.0;
    int64_t t = start_us;
    auto it = std::upper_bound(schedule_.begin(), schedule_.end(), t,
                               [](int64_t v, const std::pair<int64_t, int64_t> &c) {
                                   return v < c.first;
                               });
    for (;;) {
        int64_t bps = std::prev(it)->second;
        int64_t change = it == schedule_.end() ? kNever : it->first;
        if (bps > 0) {
            int64_t need = static_cast<int64_t>(std::ceil(bits_left * kUsPerSec / bps));
            if (change == kNever || t + need <= change)
                return t + need;
            // At zero capacity no bits are taken off and the loop just moves to the next change,
            // or gives kNever if there is none.
            bits_left -= static_cast<double>(bps) * static_cast<double>(change - t) / kUsPerSec;
        } else if (change == kNever) {
            return kNever;
        }
        t = change;
        ++it;
    }
}

LinkVerdict LinkSim::enqueue(Queued q)
{
    size_t size = q.pkt.wire_bytes;
    if (queue_bytes_ + size > cfg_.queue_bytes)
        return LinkVerdict::DROPPED_FULL;
    // On an idle link busy_until_us_ may lie in the past; without this the packet would start
    // before it was sent.
    if (queue_.empty())
        busy_until_us_ = std::max(busy_until_us_, q.pkt.sent_us);
    queue_bytes_ += size;
    queue_.push_back(std::move(q));
    return LinkVerdict::QUEUED;
}

/* Plays the queue's events in time order up to t_us: departures and
 * cross-traffic arrivals. */
void LinkSim::run_until(int64_t t_us)
{
    for (;;) {
        int64_t depart = queue_.empty()
                             ? kNever
                             : finish_time(busy_until_us_, queue_.front().pkt.wire_bytes);
        int64_t cross = cross_bps_ > 0 ? cross_next_us_ : kNever;
        if (std::min(depart, cross) > t_us)
            return;
        // On a tie the departure goes first, so its bytes are free for the arriving cross packet.
        if (depart <= cross) {
            Queued q = std::move(queue_.front());
            queue_.pop_front();
            queue_bytes_ -= q.pkt.wire_bytes;
            busy_until_us_ = depart;
            if (!queue_.empty())
                busy_until_us_ = std::max(busy_until_us_, queue_.front().pkt.sent_us);
            // Loss is drawn only at departure, so a lost packet has still used queue room and
            // capacity. Cross traffic draws nothing and leaves the burst state alone.
            if (q.cross) {
                ++stats_.cross_delivered;
            } else if (draw_loss()) {
                ++stats_.lost;
            } else {
                q.pkt.arrival_us = depart + cfg_.prop_delay_us;
                // The delay is constant, so this list stays in arrival order and poll() need only
                // look at its front.
                in_flight_.push_back(std::move(q.pkt));
            }
        } else {
            Queued q{LinkPacket{0, {}, cross_bytes_, cross, 0}, true};
            ++stats_.cross_sent;
            if (enqueue(std::move(q)) == LinkVerdict::DROPPED_FULL)
                ++stats_.cross_dropped_full;
            ++cross_count_;
            /* From the start, not the last one, so rounding never drifts. */
            double offset = static_cast<double>(cross_count_) * cross_bytes_ * 8.0 *
                            kUsPerSec / static_cast<double>(cross_bps_);
            cross_next_us_ = cross_start_us_ + static_cast<int64_t>(std::llround(offset));
        }
    }
}

LinkVerdict LinkSim::send(const uint8_t *data, size_t len, size_t wire_bytes)
{
    int64_t now = clock_.now_us();
    run_until(now);
    ++stats_.sent;
    // The id is used up even when the queue then drops the packet, so drops leave gaps in the ids.
    Queued q{LinkPacket{next_id_++, std::vector<uint8_t>(data, data + len),
                        std::max(wire_bytes, len), now, 0},
             false};
    LinkVerdict v = enqueue(std::move(q));
    if (v == LinkVerdict::DROPPED_FULL)
        ++stats_.dropped_full;
    return v;
}

LinkVerdict LinkSim::send(const std::vector<uint8_t> &data, size_t wire_bytes)
{
    return send(data.data(), data.size(), wire_bytes);
}

std::vector<LinkPacket> LinkSim::poll()
{
    int64_t now = clock_.now_us();
    run_until(now);
    std::vector<LinkPacket> out;
    while (!in_flight_.empty() && in_flight_.front().arrival_us <= now) {
        ++stats_.delivered;
        stats_.delivered_bytes += in_flight_.front().wire_bytes;
        out.push_back(std::move(in_flight_.front()));
        in_flight_.pop_front();
    }
    return out;
}

void LinkSim::set_capacity_at(int64_t at_us, int64_t bps)
{
    int64_t now = clock_.now_us();
    run_until(now);
    // Time up to now has already been played, so an earlier change takes effect now instead of
    // rewriting the past.
    at_us = std::max(at_us, now);
    bps = std::max<int64_t>(bps, 0);
    auto it = std::lower_bound(schedule_.begin(), schedule_.end(), at_us,
                               [](const std::pair<int64_t, int64_t> &c, int64_t t) {
                                   return c.first < t;
                               });
    if (it != schedule_.end() && it->first == at_us)
        it->second = bps;
    else
        schedule_.insert(it, {at_us, bps});
}

void LinkSim::set_cross_traffic(int64_t bps, size_t packet_bytes)
{
    int64_t now = clock_.now_us();
    run_until(now);
    cross_bps_ = packet_bytes > 0 ? std::max<int64_t>(bps, 0) : 0;
    cross_bytes_ = packet_bytes;
    cross_start_us_ = now;
    // The first cross packet is due at once; start and count are reset together because later
    // times are computed from both.
    cross_next_us_ = now;
    cross_count_ = 0;
}

int64_t LinkSim::next_event_us()
{
    run_until(clock_.now_us());
    int64_t next = kNever;
    if (!in_flight_.empty())
        next = in_flight_.front().arrival_us;
    bool ours_queued = std::any_of(queue_.begin(), queue_.end(),
                                   [](const Queued &q) { return !q.cross; });
    if (ours_queued) {
        // The head may be a cross packet ahead of ours, so this can be earlier than our next
        // arrival; the caller should poll and ask again.
        int64_t depart = finish_time(busy_until_us_, queue_.front().pkt.wire_bytes);
        if (depart != kNever)
            next = std::min(next, depart + cfg_.prop_delay_us);
    }
    return next == kNever ? -1 : next;
}

size_t LinkSim::queued_bytes()
{
    run_until(clock_.now_us());
    return queue_bytes_;
}

}  // namespace ko_test
