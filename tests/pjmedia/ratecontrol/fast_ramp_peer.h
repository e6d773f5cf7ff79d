/* What the fast-ramp tests share: one scripted time for the meters and the
 * extenders, an end of a call (controller, "FR" extender, the events it
 * published) and the wire between two ends: packets built, stamped, parsed
 * and handed over as the streams do. */
#ifndef FAST_RAMP_PEER_H
#define FAST_RAMP_PEER_H

#include "ko_test.h"
#include "../stream/meter_times.h"

#include <pjmedia/event.h>
#include <pjmedia/ratecontrol/fast_ramp_controller.h>
#include <pjmedia/stream/ko_rtp_session.h>
#include <pjmedia/stream/rtp_ext.h>
#include <pjmedia/stream/rtp_extender.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace fast_ramp_test {

typedef std::vector<pj_uint8_t> Bytes;

/* The meters' and the extenders' clock both read it. */
class ScriptedClock
{
public:
    ScriptedClock()
    {
        set_ms(0);
        rtp_extender_set_clock(&read_ext, nullptr);
    }
    ~ScriptedClock() { rtp_extender_set_clock(nullptr, nullptr); }
    void set_ms(std::int64_t ms)
    {
        ms_() = ms;
        meter_.set_ms(ms);
    }
    void advance_ms(std::int64_t ms) { set_ms(ms_() + ms); }
    std::int64_t ms() const { return ms_(); }
    /* The counter reading of a time, as the arrival record holds it. */
    static pj_uint64_t ticks(std::int64_t ms) { return meter_times::at(ms).u64; }
    /* The wall-clock milliseconds of a time: the counter's own, so that a
     * time value sent and one received are on one scale. */
    static std::int64_t wall_ms(std::int64_t ms)
    {
        return (std::int64_t)(ticks(ms) * 1000 / meter_times::freq());
    }

private:
    static std::int64_t &ms_()
    {
        static std::int64_t ms;
        return ms;
    }
    static pj_status_t read_ext(pj_timestamp *now, pj_timestamp *freq, void *)
    {
        now->u64 = ticks(ms_());
        freq->u64 = meter_times::freq();
        return PJ_SUCCESS;
    }
    meter_times::ManualClock meter_;
};

/* The events one controller published, in order. */
struct EventLog
{
    std::vector<pjmedia_event_type> types;
    std::vector<pj_uint32_t> stop_bps;
    /* Called back on each event; the controller must be usable there. */
    void (*on_event)(EventLog *, pjmedia_event *) = nullptr;
    fast_ramp_controller *fr = nullptr;

    int count(pjmedia_event_type t) const
    {
        int n = 0;
        for (auto x : types)
            n += x == t;
        return n;
    }

    static pj_status_t cb(pjmedia_event *e, void *user)
    {
        EventLog *log = (EventLog *)user;
        log->types.push_back(e->type);
        if (e->type == PJMEDIA_EVENT_FRST) {
            pj_uint32_t v;
            pj_memcpy(&v, e->data.buf, sizeof(v));
            log->stop_bps.push_back(v);
        }
        if (log->on_event)
            log->on_event(log, e);
        return PJ_SUCCESS;
    }
};

/* The configuration the tests start from: basic ramp on, grants after
 * 100 ms and 20 kbit per step, congestion at 100 ms over the RTT minimum,
 * three stop notifications at most. */
inline fast_ramp_config base_config()
{
    fast_ramp_config c{};
    c.enable_fast_ramp_feature = 1;
    c.enable_fr_basic = 1;
    c.enable_fr_bwe_clamp = 1;
    c.fr_rtt_msec_above_min_thr = 100;
    c.fr_rtt_ema_alpha = 0.5f;
    c.fr_msec_thr_for_peer_ramp_up = 100;
    c.fr_msec_thr_coeff_of_rtt_for_peer_ramp_up = 0.0f;
    c.fr_bits_thr_for_peer_ramp_up = 20000;
    c.fr_max_action_notification_count = 3;
    c.fr_bwe_clamp_rx_bitrate_multiplier = 1.0f;
    c.fr_bitrate_win_msec = 1000;
    c.fr_pl_max_out_of_order_distance = 5;
    c.fr_pl_ratio_window_size_ms = 2000;
    c.fr_pl_total_thr = 1000;
    c.fr_plr_perc_thr = 3;
    c.fr_max_target_bitrate_multiplier = 0.0f;
    return c;
}

/* One end of a call: its controller, the extender its sent packets carry
 * and the events it published. */
struct Peer
{
    fast_ramp_controller *fr = nullptr;
    rtp_extender *ext = nullptr;
    pj_uint32_t ssrc = 0;
    pj_uint16_t seq = 0;
    EventLog events;

    pj_status_t create(pj_pool_t *pool, const fast_ramp_config &cfg, pj_uint32_t own_ssrc)
    {
        ssrc = own_ssrc;
        pj_status_t st = fast_ramp_controller_create(pool, &cfg, &fr);
        if (st != PJ_SUCCESS)
            return st;
        events.fr = fr;
        st = fast_ramp_extender_create(pool, &ext);
        if (st != PJ_SUCCESS)
            return st;
        return pjmedia_event_subscribe(nullptr, &EventLog::cb, &events, fr);
    }

    void destroy()
    {
        if (!fr)
            return;
        pjmedia_event_unsubscribe(nullptr, &EventLog::cb, &events, fr);
        fast_ramp_controller_destroy(fr);
        fr = nullptr;
    }

    /* The next packet this end sends, payload bytes long, stamped as it
     * leaves now. */
    Bytes send(pj_size_t payload = 1000)
    {
        fast_ramp_controller_set_ext_flags(fr, ext);
        fast_ramp_controller_set_ext_feedback(fr, ext);
        const pj_uint16_t s = seq++;
        pj_uint8_t hdr[12] = {0x80, 96, (pj_uint8_t)(s >> 8), (pj_uint8_t)s, 0, 0, 0, 0,
                              (pj_uint8_t)(ssrc >> 24), (pj_uint8_t)(ssrc >> 16),
                              (pj_uint8_t)(ssrc >> 8), (pj_uint8_t)ssrc};
        pj_uint8_t buf[32];
        pj_size_t len = 0;
        if (pjmedia_rtp_ext_build_header_ext(ext, hdr, buf, sizeof(buf), payload, &len) !=
            PJ_SUCCESS)
            len = 0;
        Bytes p(12 + len + payload, 0x55);
        pj_memcpy(p.data(), hdr, 12);
        if (len)
            pj_memcpy(p.data() + 12, buf, len);
        pjmedia_rtp_ext_update_sent(ext, p.data(), p.size());
        return p;
    }

    /* A packet of the other end arriving now, as the stream hands it over. */
    pj_status_t receive(const Bytes &p, std::int64_t now_ms)
    {
        pjmedia_rtp_ext_info info{};
        if (p.size() >= 12 && (p[0] & 0x10))
            pjmedia_rtp_ext_parse_header(p.data(), p.size(), &info);
        pjmedia_rtp_arrival_info arr;
        pjmedia_rtp_get_arrival_info(p.data(), &info, 90000, (pj_uint32_t)p.size(),
                                     ScriptedClock::wall_ms(now_ms) * 1000, 0, PJ_FALSE,
                                     nullptr, &arr);
        arr.arrival_ts = ScriptedClock::ticks(now_ms);
        return fast_ramp_controller_on_rtp_received(fr, &arr, &info);
    }

    fast_ramp_controller_info info() const
    {
        fast_ramp_controller_info i{};
        fast_ramp_controller_get_info(fr, &i);
        return i;
    }
};

/* The "FR" values of a packet as the receiving end parses them. */
inline pjmedia_rtp_ext_info parse(const Bytes &p)
{
    pjmedia_rtp_ext_info info{};
    if (p.size() >= 12 && (p[0] & 0x10))
        pjmedia_rtp_ext_parse_header(p.data(), p.size(), &info);
    return info;
}

/* A test with an event manager and the "FR" receive parser. */
class FastRampTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_event_mgr_create(pool("evt"), PJMEDIA_EVENT_MGR_NO_THREAD, &mgr_),
                  PJ_SUCCESS);
        ASSERT_EQ(fast_ramp_ext_register_parser(), PJ_SUCCESS);
    }

    void TearDown() override
    {
        for (Peer &p : peers_)
            p.destroy();
        pjmedia_event_mgr_destroy(mgr_);
        pjmedia_rtp_ext_table_reset();
        EngineTest::TearDown();
    }

    /* A new end, destroyed at teardown. */
    Peer &make(const fast_ramp_config &cfg, pj_uint32_t ssrc)
    {
        peers_.emplace_back();
        EXPECT_EQ(peers_.back().create(pool(), cfg, ssrc), PJ_SUCCESS);
        return peers_.back();
    }

    ScriptedClock clock_;
    pjmedia_event_mgr *mgr_ = nullptr;
    std::deque<Peer> peers_;
};

} // namespace fast_ramp_test

#endif
