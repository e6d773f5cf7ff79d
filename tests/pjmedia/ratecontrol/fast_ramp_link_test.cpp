/* Two ends of a call ramp each other up over simulated links, one per
 * direction, on the scripted clock. Each end sends at a rate that grows by
 * a fixed amount with every step the other end grants it ('FRMP'), as the
 * sender estimator would. */
#include "fast_ramp_peer.h"
#include "ko_link_sim.h"

#include <algorithm>
#include <memory>

namespace {

using namespace fast_ramp_test;

const pj_size_t kPayload = 1000;

struct Side
{
    Peer *peer = nullptr;
    ko_test::LinkSim *out = nullptr;   /* what it sends goes here */
    std::int64_t base_bps = 0;
    std::int64_t step_bps = 0;
    std::int64_t max_bps = 0;          /* 0 = no cap */
    double credit_bits = 0;
    std::vector<std::int64_t> ramp_ms; /* when each 'FRMP' came */
    std::vector<std::int64_t> grant_ms;/* when it granted the other end a step */

    std::int64_t rate_bps() const
    {
        std::int64_t r = base_bps + step_bps * (std::int64_t)ramp_ms.size();
        return max_bps ? std::min(r, max_bps) : r;
    }
};

class FastRampLinkTest : public FastRampTest
{
protected:
    void SetUp() override
    {
        FastRampTest::SetUp();
        cfg_ = base_config();
        cfg_.fr_rtt_ema_alpha = 0.25f;
        cfg_.fr_msec_thr_for_peer_ramp_up = 200;
        cfg_.fr_msec_thr_coeff_of_rtt_for_peer_ramp_up = 0.5f;
        link_.capacity_bps = 2000000;
        link_.prop_delay_us = 40000;
        link_.queue_bytes = 200000;
    }

    /* Both ends on their links for ms milliseconds, 1 ms a tick. */
    void run(std::int64_t ms)
    {
        Peer &a = make(cfg_, 0xA);
        Peer &b = make(cfg_, 0xB);
        fast_ramp_controller_set_tracked_ssrc(a.fr, 0xB);
        fast_ramp_controller_set_tracked_ssrc(b.fr, 0xA);
        ko_test::LinkConfig up = link_, down = link_;
        down.seed = link_.seed + 1;
        up_ = std::make_unique<ko_test::LinkSim>(link_clock_, up);
        down_ = std::make_unique<ko_test::LinkSim>(link_clock_, down);
        a_.peer = &a;
        a_.out = up_.get();
        b_.peer = &b;
        b_.out = down_.get();
        for (std::int64_t t = 0; t < ms; ++t) {
            clock_.set_ms(t);
            for (Side *s : {&a_, &b_}) {
                s->credit_bits += (double)s->rate_bps() / 1000.0;
                const double pkt_bits = (kPayload + 20) * 8.0;
                while (s->credit_bits >= pkt_bits) {
                    s->credit_bits -= pkt_bits;
                    s->out->send(s->peer->send(kPayload));
                }
            }
            deliver(*up_, b_);
            deliver(*down_, a_);
            link_clock_.advance_ms(1);
        }
    }

    void deliver(ko_test::LinkSim &link, Side &to)
    {
        for (ko_test::LinkPacket &p : link.poll()) {
            const int ramps = to.peer->events.count(PJMEDIA_EVENT_FRMP);
            const pj_uint8_t granted = to.peer->info().granted_step;
            ASSERT_EQ(to.peer->receive(p.data, clock_.ms()), PJ_SUCCESS);
            if (to.peer->events.count(PJMEDIA_EVENT_FRMP) != ramps)
                to.ramp_ms.push_back(clock_.ms());
            if (to.peer->info().granted_step != granted)
                to.grant_ms.push_back(clock_.ms());
        }
    }

    fast_ramp_config cfg_;
    ko_test::LinkConfig link_;
    ko_test::LinkClock link_clock_;
    std::unique_ptr<ko_test::LinkSim> up_, down_;
    Side a_, b_;
};

TEST_F(FastRampLinkTest, CleanLinkStepsAdvanceAtTheGrantPace)
{
    for (Side *s : {&a_, &b_}) {
        s->base_bps = 200000;
        s->step_bps = 150000;
        s->max_bps = 1500000;
    }
    run(4000);
    for (Side *s : {&a_, &b_}) {
        SCOPED_TRACE(s == &a_ ? "a" : "b");
        const fast_ramp_controller_info i = s->peer->info();
        EXPECT_FALSE(fast_ramp_controller_is_stopped(s->peer->fr, FAST_RAMP_INBOUND));
        EXPECT_EQ(i.stop_notifications, 0u);
        /* RTT 80 ms plus serialisation: the ramp waits 200 + 0.5 x RTT. */
        EXPECT_NEAR(i.rtt_min_ms, 85, 15);
        /* A step: the wait of 200 ms + 0.5 x RTT from the peer's step,
         * then the grant's trip there and the next step's trip back; plus
         * up to a packet interval each way (41 ms at the lowest rate). */
        const double pace = 200 + 1.5 * i.rtt_avg_ms;
        ASSERT_GE(s->ramp_ms.size(), 8u);
        for (size_t n = 1; n < s->ramp_ms.size(); ++n) {
            SCOPED_TRACE(n);
            const double gap = (double)(s->ramp_ms[n] - s->ramp_ms[n - 1]);
            EXPECT_GE(gap, pace - 15);
            EXPECT_LE(gap, pace + 2 * 41);
        }
        EXPECT_EQ(s->peer->events.count(PJMEDIA_EVENT_FRST), 0);
    }
    /* Each step taken was granted by the other end. */
    EXPECT_EQ(a_.ramp_ms.size(), b_.grant_ms.size());
    EXPECT_EQ(b_.ramp_ms.size(), a_.grant_ms.size());
}

TEST_F(FastRampLinkTest, QueueLiftsTheRttAndTheReceiverStopsGranting)
{
    cfg_.fr_bwe_clamp_rx_bitrate_multiplier = 1.0f;
    for (Side *s : {&a_, &b_}) {
        s->base_bps = 400000;
        s->step_bps = 400000;
    }
    run(6000);
    for (Side *s : {&a_, &b_}) {
        SCOPED_TRACE(s == &a_ ? "a" : "b");
        Side &other = s == &a_ ? b_ : a_;
        const fast_ramp_controller_info i = s->peer->info();
        EXPECT_TRUE(fast_ramp_controller_is_stopped(s->peer->fr, FAST_RAMP_INBOUND));
        EXPECT_GE(i.rtt_avg_ms, i.rtt_min_ms + cfg_.fr_rtt_msec_above_min_thr);
        EXPECT_EQ(i.stop_notifications, cfg_.fr_max_action_notification_count);
        /* The ramp went past the capacity before the queue told. */
        ASSERT_GE(other.ramp_ms.size(), 4u);
        ASSERT_FALSE(s->grant_ms.empty());
        const std::int64_t last_grant = s->grant_ms.back();
        EXPECT_LT(last_grant, 6000 - 1000) << "no grant for the last second";
        /* The other end clamps at what arrived: about the capacity. */
        ASSERT_EQ(other.peer->events.stop_bps.size(), 1u);
        EXPECT_NEAR((double)other.peer->events.stop_bps[0], 2000000.0, 250000.0);
    }
    EXPECT_TRUE(log_.contains("fast ramp: stop inbound due to inbound congestion"));
}

TEST_F(FastRampLinkTest, LossStopsTheRampWhenUsed)
{
    struct
    {
        const char *name;
        double loss;
        int use_loss;
        bool stopped;
    } cases[] = {
        {"5 % loss used", 0.05, 1, true},
        {"5 % loss not used", 0.05, 0, false},
        {"clean link, loss used", 0.0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cfg_.fr_use_packet_loss = c.use_loss;
        link_.loss_rate = c.loss;
        a_ = Side();
        b_ = Side();
        for (Side *s : {&a_, &b_}) {
            s->base_bps = 300000;
            s->step_bps = 100000;
            s->max_bps = 1000000;
        }
        link_clock_ = ko_test::LinkClock();
        run(4000);
        for (Side *s : {&a_, &b_}) {
            SCOPED_TRACE(s == &a_ ? "a" : "b");
            EXPECT_EQ(fast_ramp_controller_is_stopped(s->peer->fr, FAST_RAMP_INBOUND),
                      c.stopped);
            EXPECT_EQ(s->peer->info().stop_notifications, 0u) << "no congestion";
            if (c.stopped)
                EXPECT_LE(s->grant_ms.size(), 2u);
            else
                EXPECT_GE(s->grant_ms.size(), 8u);
        }
    }
    EXPECT_TRUE(log_.contains("fast ramp: stop inbound due to inbound packet loss"));
}

} // namespace
