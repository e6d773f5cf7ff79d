#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/event.h>
#include <pjmedia/transport/ko_traffic_shaper.h>
#include <pjmedia/transport/ko_transport.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kVideoPt = 100;
constexpr int kAudioPt = 0;
constexpr pj_uint64_t kUsPerSec = 1000000;
constexpr pj_uint64_t kBaseUs = 5 * kUsPerSec;
constexpr auto kGuard = std::chrono::seconds(10);

/* What reached the output, with the scripted time it left at. */
struct Sent
{
    pj_uint64_t at_ms;
    int id;
    pj_uint32_t flags;
    int pt;
    pj_size_t size;
    void *token;
};

struct Recorder
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<Sent> sent;
    const std::atomic<pj_uint64_t> *now_us = nullptr;
    pj_status_t result = PJ_SUCCESS;    /* what the output answers */

    static pj_status_t output(void *user, const void *pkt, pj_size_t size, pj_uint32_t flags,
                              void *token, int pt)
    {
        Recorder *r = static_cast<Recorder *>(user);
        const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
        const pj_uint64_t ms = r->now_us ? (r->now_us->load() - kBaseUs) / 1000 : 0;
        std::lock_guard<std::mutex> g(r->m);
        r->sent.push_back({ms, (b[2] << 8) | b[3], flags, pt, size, token});
        r->cv.notify_all();
        return r->result;
    }
    std::vector<Sent> get()
    {
        std::lock_guard<std::mutex> g(m);
        return sent;
    }
    std::vector<int> ids()
    {
        std::vector<int> v;
        for (const Sent &s : get())
            v.push_back(s.id);
        return v;
    }
    bool wait_for_count(size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kGuard, [&] { return sent.size() >= n; });
    }
};

/* An RTP-like packet: payload type and marker in the second byte, the id
 * in the sequence number field so the output can tell which one left. */
std::vector<pj_uint8_t> packet(int id, int pt, pj_size_t size, bool marker = false)
{
    std::vector<pj_uint8_t> p(size, 0xab);
    p[0] = 0x80;
    p[1] = (pj_uint8_t)(pt | (marker ? 0x80 : 0));
    p[2] = (pj_uint8_t)(id >> 8);
    p[3] = (pj_uint8_t)id;
    return p;
}

voip_traffic_shaper_params_t defaults()
{
    voip_traffic_shaper_params_t c;
    std::memset(&c, 0, sizeof(c));
    return c;
}

class TrafficShaperTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        now_us_ = kBaseUs;
        rec_.now_us = &now_us_;
    }
    void TearDown() override
    {
        if (shaper_) {
            ko_traffic_shaper_stop(shaper_);
            EXPECT_EQ(ko_traffic_shaper_destroy(shaper_), PJ_SUCCESS);
        }
        if (mgr_) {
            EXPECT_EQ(pjmedia_event_mgr_destroy(mgr_), PJ_SUCCESS);
        }
        EngineTest::TearDown();
    }

    static pj_uint64_t clock(void *user)
    {
        return static_cast<TrafficShaperTest *>(user)->now_us_.load();
    }

    /* A shaper on the scripted clock whose thread loop the test runs. */
    void make(const voip_traffic_shaper_params_t &cfg, int mode = KO_TRAFFIC_SHAPER_MODE_TOKEN_RING)
    {
        ASSERT_EQ(ko_traffic_shaper_create(mode, &cfg, pool("shaper", 64000, 64000), &shaper_),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_traffic_shaper_set_clock(shaper_, &clock, this, kUsPerSec, PJ_TRUE),
                  PJ_SUCCESS);
    }
    void start() { ASSERT_EQ(ko_traffic_shaper_start(shaper_, &rec_, &Recorder::output), PJ_SUCCESS); }

    void at_ms(pj_uint64_t ms) { now_us_ = kBaseUs + ms * 1000; }
    pj_uint64_t ms_now() const { return (now_us_.load() - kBaseUs) / 1000; }

    pj_status_t send(int id, int pt, pj_size_t size, pj_uint32_t flags = 0, bool marker = false)
    {
        std::vector<pj_uint8_t> p = packet(id, pt, size, marker);
        return ko_traffic_shaper_send(shaper_, p.data(), p.size(), flags, &token_, pt);
    }

    /* Runs the thread's loop as it would run on the scripted clock until
     * it would wait for the event. */
    void run_until_idle()
    {
        for (int i = 0; i < 1000; ++i) {
            pj_uint32_t wait = 0;
            ASSERT_EQ(ko_traffic_shaper_plan(shaper_, &wait), PJ_SUCCESS);
            if (wait == KO_TRAFFIC_SHAPER_WAIT_INFINITE)
                return;
            now_us_ += (pj_uint64_t)wait * 1000;
            ASSERT_EQ(ko_traffic_shaper_wake(shaper_), PJ_SUCCESS);
        }
        FAIL() << "the loop never went idle";
    }

    std::vector<std::pair<pj_uint64_t, int>> timeline()
    {
        std::vector<std::pair<pj_uint64_t, int>> v;
        for (const Sent &s : rec_.get())
            v.push_back({s.at_ms, s.id});
        return v;
    }

    std::pair<pj_int32_t, pj_int32_t> budget()
    {
        pj_int32_t avail = 0, cap = 0;
        EXPECT_EQ(ko_traffic_shaper_get_budget(shaper_, &avail, &cap), PJ_SUCCESS);
        return {avail, cap};
    }

    ko_traffic_shaper_stats_t stats()
    {
        ko_traffic_shaper_stats_t st;
        std::memset(&st, 0xff, sizeof(st));
        EXPECT_EQ(ko_traffic_shaper_get_stats(shaper_, &st), PJ_SUCCESS);
        return st;
    }

    std::atomic<pj_uint64_t> now_us_{0};
    Recorder rec_;
    ko_traffic_shaper_t *shaper_ = nullptr;
    pjmedia_event_mgr *mgr_ = nullptr;
    int token_ = 0;
};

using Timeline = std::vector<std::pair<pj_uint64_t, int>>;

/* ------------------------------------------------------------ budget */

struct StartCase
{
    const char *name;
    pj_uint32_t window;
    pj_int32_t audio_bps;       /* set before start; 0 leaves the rate unset */
    pj_int32_t available;
    pj_int32_t cap;
    const char *log;
};

TEST_F(TrafficShaperTest, StartSetsTheBudgetFromTheRate)
{
    const StartCase cases[] = {
        /* 64 kbps: 1,280 bits a tick, 1,024 of them set per ring entry. */
        {"defaults", 0, 0, 4096, 1600,
         "max bits 1280 set bits 1024 available bits 4096 per tick 1600"},
        {"rate given", 0, 32000, 7680 - 5632, 800,
         "max bits 640 set bits 512 available bits 2048 per tick 800"},
        {"one tick", 1, 0, 1280, 1600,
         "max bits 1280 set bits 1024 available bits 1280 per tick 1600"},
    };
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        voip_traffic_shaper_params_t cfg = defaults();
        cfg.window_size = c.window;
        make(cfg);
        if (c.audio_bps) {
            ASSERT_EQ(ko_traffic_shaper_set_audio_bitrate(shaper_, c.audio_bps), PJ_SUCCESS);
        }
        log_.clear();
        start();
        EXPECT_EQ(budget(), std::make_pair(c.available, c.cap));
        EXPECT_TRUE(log_.contains(std::string("starting traffic shaper in bucket mode: ") + c.log));
        EXPECT_EQ(ko_traffic_shaper_start(shaper_, &rec_, &Recorder::output), PJ_EINVAL);
        EXPECT_EQ(ko_traffic_shaper_stop(shaper_), PJ_SUCCESS);
        EXPECT_EQ(ko_traffic_shaper_stop(shaper_), PJ_EINVAL);
        EXPECT_EQ(ko_traffic_shaper_destroy(shaper_), PJ_SUCCESS);
        shaper_ = nullptr;
    }
}

/* Server-given sizes that size memory are held to their limits. */
TEST_F(TrafficShaperTest, OversizedConfigurationIsBounded)
{
    voip_traffic_shaper_params_t cfg = defaults();
    cfg.max_packets = 100000;
    cfg.window_size = 100000;
    cfg.tick_length = 100000;
    make(cfg);
    EXPECT_TRUE(log_.contains("max packets 100000 above 1024"));
    EXPECT_TRUE(log_.contains("window size 100000 above 500"));
    EXPECT_TRUE(log_.contains("tick length 100000 above 1000"));
    /* 64 kbps over 1 s ticks: 64,000 bits a tick, 51,200 set per entry. */
    start();
    EXPECT_EQ(budget(), std::make_pair(64000 * 500 - 51200 * 499, 80000));
    /* The pool holds 1,024 nodes: the 1,025th queued packet forces one out
     * (six leave at once before the tick's cap is spent). */
    int id = 0;
    while (stats().queued_packets < 1024u && id < 2000)
        ASSERT_EQ(send(id++, kVideoPt, 1470), PJ_SUCCESS);
    EXPECT_EQ(id, 6 + 1024);
    EXPECT_EQ(stats().overflow_count, 0u);
    ASSERT_EQ(send(id, kVideoPt, 1470), PJ_SUCCESS);
    EXPECT_EQ(stats().overflow_count, 1u);
}

/* Each of the shaper's own allocations (record, ring, nodes, buffers)
 * failing in turn: a clear status and nothing left behind. The mutex and
 * event come after them and are not failed: the runtime's mutex asserts on
 * a refused allocation in debug builds. */
TEST_F(TrafficShaperTest, CreationSurvivesEachFailedAllocation)
{
    for (int mode : {KO_TRAFFIC_SHAPER_MODE_TOKEN_RING, KO_TRAFFIC_SHAPER_MODE_BUCKET}) {
        SCOPED_TRACE(mode);
        ko_fail_pool_factory f;
        ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
        voip_traffic_shaper_params_t cfg = defaults();
        bool made = false;
        unsigned runs = 0;
        do {
            ++runs;
            pj_pool_t *p = pj_pool_create(&f.base, "shaper", 512, 512, nullptr);
            ASSERT_NE(p, nullptr);
            ko_traffic_shaper_t *s = nullptr;
            const pj_status_t st = ko_traffic_shaper_create(mode, &cfg, p, &s);
            if (st == PJ_SUCCESS) {
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(ko_traffic_shaper_destroy(s), PJ_SUCCESS);
                made = true;
            } else {
                EXPECT_EQ(st, PJ_ENOMEM) << "run " << runs;
                EXPECT_EQ(s, nullptr);
                EXPECT_TRUE(log_.contains("not enough memory for traffic shaper"));
            }
            pj_pool_release(p);
        } while (ko_fail_pool_next_run(&f) && runs < 4);
        EXPECT_FALSE(made);
        EXPECT_EQ(runs, 4u);
        EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
    }
}

struct RateCase
{
    const char *name;
    pj_uint32_t window;
    pj_int32_t audio_bps, video_bps;    /* applied one after the other, 0 skipped */
    pj_int32_t available, cap;
    pj_int32_t after_tick;
};

/* The change of rate over one window is spread over the ring, the rest of
 * the division going to the budget at once. */
TEST_F(TrafficShaperTest, RateChangeSpreadsOverTheRing)
{
    const RateCase cases[] = {
        /* 64 -> 36 kbps: x = -6,720, -610 an entry, -10 at once. */
        {"down", 12, 0, 36000, 4096 - 10, 900, 4086 + 1024 - 610},
        /* 64 -> 32 (x = -7,680: -698, rest -2), then 32 -> 128 (23,040:
         * 2,094, rest 6). */
        {"down then up", 12, 32000, 96000, 4096 - 2 + 6, 3200, 4100 + 1024 - 698 + 2094},
        /* One entry: nothing to spread over. */
        {"one tick", 1, 0, 36000, 1280 - 560, 900, 720},
    };
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.name);
        voip_traffic_shaper_params_t cfg = defaults();
        cfg.window_size = c.window;
        make(cfg);
        start();
        budget();   /* the tick clock starts at 0 ms */
        if (c.audio_bps) {
            ASSERT_EQ(ko_traffic_shaper_set_audio_bitrate(shaper_, c.audio_bps), PJ_SUCCESS);
        }
        if (c.video_bps) {
            ASSERT_EQ(ko_traffic_shaper_set_video_bitrate(shaper_, c.video_bps), PJ_SUCCESS);
        }
        EXPECT_EQ(budget(), std::make_pair(c.available, c.cap));
        at_ms(20);
        EXPECT_EQ(budget().first, c.after_tick);
        /* The same rate again changes nothing. */
        if (c.video_bps) {
            ASSERT_EQ(ko_traffic_shaper_set_video_bitrate(shaper_, c.video_bps), PJ_SUCCESS);
        }
        EXPECT_EQ(budget().first, c.after_tick);
        EXPECT_EQ(ko_traffic_shaper_set_video_bitrate(shaper_, -1), PJ_EINVAL);
        EXPECT_EQ(ko_traffic_shaper_stop(shaper_), PJ_SUCCESS);
        EXPECT_EQ(ko_traffic_shaper_destroy(shaper_), PJ_SUCCESS);
        shaper_ = nullptr;
        at_ms(0);
    }
}

TEST_F(TrafficShaperTest, SizesOutsideTheNodeAreRefusedAndNotCounted)
{
    voip_traffic_shaper_params_t cfg = defaults();
    cfg.audio_priority = 2;     /* audio leaves at once: what is accepted shows */
    make(cfg);
    start();
    EXPECT_EQ(send(1, kAudioPt, 11), PJ_EINVAL);
    EXPECT_EQ(send(2, kAudioPt, 1471), PJ_EINVAL);
    EXPECT_EQ(ko_traffic_shaper_send(shaper_, nullptr, 100, 0, nullptr, 0), PJ_EINVAL);
    EXPECT_EQ(send(3, kAudioPt, 12), PJ_SUCCESS);
    EXPECT_EQ(send(4, kAudioPt, 1470), PJ_SUCCESS);
    EXPECT_EQ(rec_.ids(), (std::vector<int>{3, 4}));
    /* Two offered, 1,482 bytes charged. */
    EXPECT_EQ(budget().first, 4096 - 1482 * 8);
}

TEST_F(TrafficShaperTest, FailedOutputIsLoggedOncePerSecond)
{
    voip_traffic_shaper_params_t cfg = defaults();
    cfg.audio_priority = 2;
    make(cfg);
    start();
    rec_.result = PJ_EINVALIDOP;
    const std::pair<pj_uint64_t, size_t> steps[] = {{0, 1}, {500, 1}, {999, 1}, {1000, 2}, {1001, 2}};
    for (const auto &step : steps) {
        at_ms(step.first);
        /* The sender is not told: the packet was charged and handed on. */
        EXPECT_EQ(send(1, kAudioPt, 100), PJ_SUCCESS);
        EXPECT_EQ(log_.count("shaper send packet failed 70013"), step.second) << step.first;
    }
}

/* ------------------------------------------------------------ pacing */

struct BurstCase
{
    const char *name;
    pj_uint32_t min_spacing;
    Timeline expect;
    pj_uint32_t min_delay_violations;
};

/* Five 800-bit packets at once, 64 kbps: the 1,600-bit per-tick cap lets
 * two through per 20 ms tick; with spacing they are 5 ms apart within a
 * tick. */
TEST_F(TrafficShaperTest, BurstLeavesAtTheTickRate)
{
    const BurstCase cases[] = {
        {"no spacing", 0, {{0, 1}, {0, 2}, {20, 3}, {20, 4}, {40, 5}}, 0},
        {"5 ms spacing", 5, {{0, 1}, {5, 2}, {20, 3}, {25, 4}, {40, 5}}, 0},
    };
    for (const BurstCase &c : cases) {
        SCOPED_TRACE(c.name);
        voip_traffic_shaper_params_t cfg = defaults();
        cfg.min_packet_spacing = c.min_spacing;
        make(cfg);
        start();
        for (int id = 1; id <= 5; ++id)
            ASSERT_EQ(send(id, kVideoPt, 100), PJ_SUCCESS);
        run_until_idle();
        EXPECT_EQ(timeline(), c.expect);
        /* 4,096 + two ticks of 1,024 back - 4,000 sent. */
        EXPECT_EQ(budget().first, 2144);
        const ko_traffic_shaper_stats_t st = stats();
        EXPECT_EQ(st.min_delay_violations, c.min_delay_violations);
        EXPECT_EQ(st.queued_packets, c.min_spacing ? 4u : 3u);
        EXPECT_EQ(st.max_delay_violations, 0u);
        const std::vector<Sent> sent = rec_.get();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].pt, kVideoPt);
        EXPECT_EQ(sent[0].token, &token_);
        EXPECT_EQ(sent[0].size, 100u);

        EXPECT_EQ(ko_traffic_shaper_stop(shaper_), PJ_SUCCESS);
        EXPECT_EQ(ko_traffic_shaper_destroy(shaper_), PJ_SUCCESS);
        shaper_ = nullptr;
        rec_.sent.clear();
        at_ms(0);
    }
}

struct BigPacketCase
{
    const char *name;
    pj_uint32_t max_delay;
    Timeline expect;
    pj_uint32_t avg_queue_ms;
};

/* 1,470-byte packets (11,760 bits, above the cap): the first goes as
 * nothing was sent before; the next needs more than the whole window gives
 * back, so it leaves when its delay limit comes, or, with a long limit,
 * when the window has turned (20 ms to the boundary + 11 ticks). */
TEST_F(TrafficShaperTest, BigPacketsLeaveByDeadlineOrWindow)
{
    const BigPacketCase cases[] = {
        {"deadline", 0, {{0, 1}, {80, 2}, {80, 3}}, 160 / 3},
        {"window", 1000, {{0, 1}, {240, 2}, {480, 3}}, 720 / 3},
    };
    for (const BigPacketCase &c : cases) {
        SCOPED_TRACE(c.name);
        voip_traffic_shaper_params_t cfg = defaults();
        cfg.max_delay = c.max_delay;
        make(cfg);
        start();
        for (int id = 1; id <= 3; ++id)
            ASSERT_EQ(send(id, kVideoPt, 1470), PJ_SUCCESS);
        run_until_idle();
        EXPECT_EQ(timeline(), c.expect);
        const ko_traffic_shaper_stats_t st = stats();
        EXPECT_EQ(st.max_delay_violations, 0u);
        EXPECT_EQ(st.avg_queue_ms, c.avg_queue_ms);
        EXPECT_EQ(st.queued_packets, 3u);
        EXPECT_EQ(ko_traffic_shaper_stop(shaper_), PJ_SUCCESS);
        EXPECT_EQ(ko_traffic_shaper_destroy(shaper_), PJ_SUCCESS);
        shaper_ = nullptr;
        rec_.sent.clear();
        at_ms(0);
    }
}

struct PriorityCase
{
    const char *name;
    pj_int32_t audio_priority;
    Timeline expect;
};

/* Video fills the tick's cap at 0 ms, a second video packet waits from
 * 0 ms, an audio packet comes at 1 ms. */
TEST_F(TrafficShaperTest, AudioPriority)
{
    const PriorityCase cases[] = {
        {"audio at once", 2, {{0, 1}, {1, 3}, {20, 2}}},
        {"audio queue first", 1, {{0, 1}, {20, 3}, {40, 2}}},
        {"oldest first", 0, {{0, 1}, {20, 2}, {40, 3}}},
    };
    for (const PriorityCase &c : cases) {
        SCOPED_TRACE(c.name);
        voip_traffic_shaper_params_t cfg = defaults();
        cfg.audio_priority = c.audio_priority;
        make(cfg);
        start();
        ASSERT_EQ(send(1, kVideoPt, 200), PJ_SUCCESS);
        ASSERT_EQ(send(2, kVideoPt, 200), PJ_SUCCESS);
        at_ms(1);
        ASSERT_EQ(send(3, kAudioPt, 100), PJ_SUCCESS);
        run_until_idle();
        EXPECT_EQ(timeline(), c.expect);
        EXPECT_EQ(ko_traffic_shaper_stop(shaper_), PJ_SUCCESS);
        EXPECT_EQ(ko_traffic_shaper_destroy(shaper_), PJ_SUCCESS);
        shaper_ = nullptr;
        rec_.sent.clear();
        at_ms(0);
    }
}

/* ---------------------------------------------------------- overload */

/* The 37th packet with all 36 nodes queued pushes the oldest out first. */
TEST_F(TrafficShaperTest, FullPoolForcesTheOldestOut)
{
    make(defaults());
    start();
    ASSERT_EQ(send(0, kVideoPt, 200), PJ_SUCCESS);     /* spends the tick's cap */
    for (int id = 1; id <= 36; ++id)
        ASSERT_EQ(send(id, kVideoPt, 200), PJ_SUCCESS);
    EXPECT_EQ(rec_.ids(), (std::vector<int>{0}));
    ASSERT_EQ(send(37, kVideoPt, 200), PJ_SUCCESS);
    EXPECT_EQ(rec_.ids(), (std::vector<int>{0, 1}));
    EXPECT_EQ(stats().overflow_count, 1u);
    run_until_idle();
    const std::vector<int> ids = rec_.ids();
    ASSERT_EQ(ids.size(), 38u);
    for (int i = 0; i < 38; ++i)
        EXPECT_EQ(ids[i], i);
}

/* Over the threshold, queued packets of a droppable layer are marked not
 * to be transmitted and still go down, in their place, for the
 * bookkeeping below. */
TEST_F(TrafficShaperTest, TemporalDropMarksAndStillPassesDown)
{
    voip_traffic_shaper_params_t cfg = defaults();
    cfg.max_packets = 8;
    cfg.drop_threshold = 3;
    cfg.temporal_packet_drop = 1;
    make(cfg);
    start();
    ASSERT_EQ(send(0, kVideoPt, 200), PJ_SUCCESS);
    ASSERT_EQ(send(1, kVideoPt, 100, KO_TP_SEND_DROPPABLE), PJ_SUCCESS);
    ASSERT_EQ(send(2, kVideoPt, 100, KO_TP_SEND_DROPPABLE), PJ_SUCCESS);
    EXPECT_EQ(rec_.ids(), (std::vector<int>{0}));
    ASSERT_EQ(send(3, kVideoPt, 100), PJ_SUCCESS);     /* third queued: over */
    ASSERT_EQ(send(4, kVideoPt, 100, KO_TP_SEND_DROPPABLE), PJ_SUCCESS);     /* 2 counted: not over */
    run_until_idle();
    const std::vector<Sent> sent = rec_.get();
    ASSERT_EQ(sent.size(), 5u);
    const pj_uint32_t dropped = KO_TP_SEND_DROPPABLE | KO_TP_SEND_NO_TRANSMIT;
    const int ids[] = {0, 1, 2, 3, 4};
    const pj_uint32_t flags[] = {0, dropped, dropped, 0, KO_TP_SEND_DROPPABLE};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sent[i].id, ids[i]);
        EXPECT_EQ(sent[i].flags, flags[i]) << "packet " << ids[i];
    }
    /* The marked ones do not hold up the real one behind them: all three
     * leave on the first wake-up. */
    EXPECT_EQ(sent[1].at_ms, sent[3].at_ms);
}

/* Subscribes to every publisher and counts what arrives. */
struct EventLog
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<pjmedia_event_type, const void *>> seen;

    static pj_status_t cb(pjmedia_event *ev, void *user)
    {
        EventLog *l = static_cast<EventLog *>(user);
        std::lock_guard<std::mutex> g(l->m);
        l->seen.push_back({ev->type, ev->epub});
        l->cv.notify_all();
        return PJ_SUCCESS;
    }
    /* Posts a marker behind whatever is queued and waits for it. */
    std::vector<std::pair<pjmedia_event_type, const void *>> settle(pjmedia_event_mgr *mgr)
    {
        static int marker_src;
        pjmedia_event ev;
        pjmedia_event_init(&ev, PJMEDIA_EVENT_NONE, nullptr, &marker_src);
        pjmedia_event_publish(mgr, &marker_src, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT);
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, kGuard, [&] {
            for (const auto &s : seen)
                if (s.second == &marker_src)
                    return true;
            return false;
        });
        std::vector<std::pair<pjmedia_event_type, const void *>> v;
        for (const auto &s : seen)
            if (s.second != &marker_src)
                v.push_back(s);
        seen.clear();
        return v;
    }
};

struct StaleCase
{
    const char *name;
    pj_uint32_t drop_threshold;
    pj_uint32_t drop_time_threshold;    /* 64 kbps: 62.5 ms a queued packet */
};

/* Overload without a key frame queued asks for one, once; the key frame's
 * arrival flushes the stale video; its marked packet ends the episode. */
TEST_F(TrafficShaperTest, StaleVideoDroppedAndKeyFrameRequested)
{
    const StaleCase cases[] = {
        {"packet count", 3, 0},
        {"queue time", 100, 150},
    };
    for (const StaleCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(pjmedia_event_mgr_create(pool("evt"), 0, &mgr_), PJ_SUCCESS);
        EventLog events;
        ASSERT_EQ(pjmedia_event_subscribe(mgr_, &EventLog::cb, &events, nullptr), PJ_SUCCESS);
        voip_traffic_shaper_params_t cfg = defaults();
        cfg.max_packets = 16;
        cfg.drop_threshold = c.drop_threshold;
        cfg.drop_time_threshold = c.drop_time_threshold;
        cfg.queue_strategy = 2;
        make(cfg);
        start();
        const std::vector<std::pair<pjmedia_event_type, const void *>> keyf = {
            {PJMEDIA_EVENT_KEYFRAME_REQUESTED, shaper_}};

        ASSERT_EQ(send(0, kVideoPt, 200), PJ_SUCCESS);
        ASSERT_EQ(send(1, kVideoPt, 100), PJ_SUCCESS);
        ASSERT_EQ(send(2, kVideoPt, 100), PJ_SUCCESS);
        EXPECT_TRUE(events.settle(mgr_).empty());
        ASSERT_EQ(send(3, kVideoPt, 100), PJ_SUCCESS);     /* third queued: over */
        ASSERT_EQ(send(4, kVideoPt, 100), PJ_SUCCESS);     /* still over: asked already */
        EXPECT_EQ(events.settle(mgr_), keyf);
        ASSERT_EQ(send(5, kVideoPt, 100, KO_TP_SEND_KEY_FRAME), PJ_SUCCESS);
        run_until_idle();
        EXPECT_EQ(rec_.ids(), (std::vector<int>{0, 5}));
        ASSERT_EQ(send(6, kVideoPt, 100, KO_TP_SEND_KEY_FRAME, true), PJ_SUCCESS);
        run_until_idle();
        EXPECT_EQ(rec_.ids(), (std::vector<int>{0, 5, 6}));

        /* The key frame's last packet ended the episode: the next overload
         * (audio, which leaves the state alone) asks again. */
        rec_.sent.clear();
        for (int id = 7; id <= 10; ++id)
            ASSERT_EQ(send(id, kAudioPt, 200), PJ_SUCCESS);
        EXPECT_TRUE(rec_.ids().size() < 2u);
        EXPECT_EQ(events.settle(mgr_), keyf);

        EXPECT_EQ(ko_traffic_shaper_stop(shaper_), PJ_SUCCESS);
        EXPECT_EQ(ko_traffic_shaper_destroy(shaper_), PJ_SUCCESS);
        shaper_ = nullptr;
        EXPECT_EQ(pjmedia_event_mgr_destroy(mgr_), PJ_SUCCESS);
        mgr_ = nullptr;
        rec_.sent.clear();
        at_ms(0);
    }
}

/* With a key frame already queued, overload drops the video ahead of it
 * instead of asking for another. */
TEST_F(TrafficShaperTest, OverloadDropsVideoBeforeQueuedKeyFrame)
{
    ASSERT_EQ(pjmedia_event_mgr_create(pool("evt"), 0, &mgr_), PJ_SUCCESS);
    EventLog events;
    ASSERT_EQ(pjmedia_event_subscribe(mgr_, &EventLog::cb, &events, nullptr), PJ_SUCCESS);
    voip_traffic_shaper_params_t cfg = defaults();
    cfg.max_packets = 8;
    cfg.drop_threshold = 4;
    cfg.queue_strategy = 2;
    make(cfg);
    start();
    ASSERT_EQ(send(0, kVideoPt, 200), PJ_SUCCESS);
    ASSERT_EQ(send(1, kVideoPt, 100), PJ_SUCCESS);
    ASSERT_EQ(send(2, kVideoPt, 100), PJ_SUCCESS);
    ASSERT_EQ(send(3, kVideoPt, 100, KO_TP_SEND_KEY_FRAME), PJ_SUCCESS);
    ASSERT_EQ(send(4, kVideoPt, 100, KO_TP_SEND_KEY_FRAME, true), PJ_SUCCESS);  /* over */
    run_until_idle();
    EXPECT_EQ(rec_.ids(), (std::vector<int>{0, 3, 4}));
    EXPECT_TRUE(events.settle(mgr_).empty());
}

/* ------------------------------------------------------------ bucket */

TEST_F(TrafficShaperTest, BucketAmountsArriveOnePerTick)
{
    voip_traffic_shaper_params_t cfg = defaults();
    cfg.min_packet_spacing = 10;
    make(cfg, KO_TRAFFIC_SHAPER_MODE_BUCKET);
    start();
    pj_uint32_t wait = 0;
    ASSERT_EQ(ko_traffic_shaper_plan(shaper_, &wait), PJ_SUCCESS);
    EXPECT_EQ(wait, KO_TRAFFIC_SHAPER_WAIT_INFINITE);     /* not fed yet */
    /* Rates are for the token ring. */
    EXPECT_EQ(ko_traffic_shaper_set_video_bitrate(shaper_, 500000), PJ_SUCCESS);
    EXPECT_EQ(budget(), std::make_pair(0, 0));

    const pj_uint32_t amount[4] = {1000, 500, 250, 100};
    ASSERT_EQ(ko_traffic_shaper_set_bucket(shaper_, amount), PJ_SUCCESS);
    /* Then 0.9, 0.81, 0.729 of the last amount's 800 bits. */
    const std::pair<pj_uint64_t, pj_int32_t> ticks[] = {
        {0, 8000},   {19, 8000},  {20, 12000}, {40, 14000},
        {60, 14800}, {80, 15520}, {100, 16168}, {120, 16751},
    };
    for (const auto &t : ticks) {
        at_ms(t.first);
        EXPECT_EQ(budget().first, t.second) << "at " << t.first << " ms";
    }

    /* Spending: what the budget holds goes at once, the rest waits and
     * leaves one per spacing, the budget held at zero. */
    ASSERT_EQ(send(1, kVideoPt, 1470), PJ_SUCCESS);     /* 11,760 bits */
    ASSERT_EQ(send(2, kVideoPt, 1000), PJ_SUCCESS);     /* 8,000 > 4,991 left */
    ASSERT_EQ(send(3, kVideoPt, 100), PJ_SUCCESS);
    EXPECT_EQ(rec_.ids(), (std::vector<int>{1}));
    EXPECT_EQ(budget().first, 16751 - 11760);
    ASSERT_EQ(ko_traffic_shaper_plan(shaper_, &wait), PJ_SUCCESS);
    EXPECT_EQ(wait, 10u);
    at_ms(125);
    ASSERT_EQ(ko_traffic_shaper_wake(shaper_), PJ_SUCCESS);
    EXPECT_EQ(budget().first, 0);
    ASSERT_EQ(ko_traffic_shaper_plan(shaper_, &wait), PJ_SUCCESS);
    EXPECT_EQ(wait, 10u);
    at_ms(135);
    ASSERT_EQ(ko_traffic_shaper_wake(shaper_), PJ_SUCCESS);
    EXPECT_EQ(timeline(), (Timeline{{120, 1}, {125, 2}, {135, 3}}));
    /* Queues empty: up to the next tick, at 140 ms. */
    ASSERT_EQ(ko_traffic_shaper_plan(shaper_, &wait), PJ_SUCCESS);
    EXPECT_EQ(wait, 5u);

    voip_traffic_shaper_params_t ring_cfg = defaults();
    ko_traffic_shaper_t *ring = nullptr;
    ASSERT_EQ(ko_traffic_shaper_create(0, &ring_cfg, pool("ring"), &ring), PJ_SUCCESS);
    EXPECT_EQ(ko_traffic_shaper_set_bucket(ring, amount), PJ_EINVALIDOP);
    EXPECT_EQ(ko_traffic_shaper_destroy(ring), PJ_SUCCESS);
}

/* ----------------------------------------------------- pause and resend */

TEST_F(TrafficShaperTest, PauseHoldsAndDrainEmpties)
{
    const struct
    {
        pj_bool_t drain;
        std::vector<int> after_resume;
    } cases[] = {{PJ_FALSE, {0, 1, 2, 3}}, {PJ_TRUE, {0, 3}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.drain ? "drain" : "hold");
        make(defaults());
        start();
        ASSERT_EQ(send(0, kVideoPt, 200), PJ_SUCCESS);
        ASSERT_EQ(send(1, kVideoPt, 100), PJ_SUCCESS);
        ASSERT_EQ(send(2, kVideoPt, 100), PJ_SUCCESS);
        ASSERT_EQ(ko_traffic_shaper_pause(shaper_, c.drain), PJ_SUCCESS);
        pj_uint32_t wait = 0;
        ASSERT_EQ(ko_traffic_shaper_plan(shaper_, &wait), PJ_SUCCESS);
        EXPECT_EQ(wait, KO_TRAFFIC_SHAPER_WAIT_INFINITE);
        at_ms(100);
        ASSERT_EQ(ko_traffic_shaper_wake(shaper_), PJ_SUCCESS);
        /* Budget is there again, but nothing leaves while paused. */
        ASSERT_EQ(send(3, kVideoPt, 100), PJ_SUCCESS);
        EXPECT_EQ(rec_.ids(), (std::vector<int>{0}));
        ASSERT_EQ(ko_traffic_shaper_resume(shaper_), PJ_SUCCESS);
        run_until_idle();
        EXPECT_EQ(rec_.ids(), c.after_resume);
        EXPECT_EQ(ko_traffic_shaper_stop(shaper_), PJ_SUCCESS);
        EXPECT_EQ(ko_traffic_shaper_destroy(shaper_), PJ_SUCCESS);
        shaper_ = nullptr;
        rec_.sent.clear();
        at_ms(0);
    }
}

TEST_F(TrafficShaperTest, ResendIsChargedToTheCurrentTick)
{
    voip_traffic_shaper_params_t cfg = defaults();
    cfg.min_packet_spacing = 5;
    make(cfg);
    start();
    ASSERT_EQ(ko_traffic_shaper_account_resend(shaper_, 100), PJ_SUCCESS);
    EXPECT_EQ(budget().first, 4096 - 800);
    /* The cap of this tick has 800 bits left, but the resend counts as a
     * send for the spacing. */
    ASSERT_EQ(send(1, kVideoPt, 100), PJ_SUCCESS);
    EXPECT_TRUE(rec_.ids().empty());
    run_until_idle();
    EXPECT_EQ(timeline(), (Timeline{{5, 1}}));
    EXPECT_EQ(stats().min_delay_violations, 0u);
    EXPECT_EQ(ko_traffic_shaper_account_resend(shaper_, 70000), PJ_EINVAL);
}

/* ------------------------------------------------------------ thread */

/* Runs fn on a thread known to the runtime. */
template <typename Fn>
std::thread registered_thread(const char *name, Fn fn)
{
    return std::thread([name, fn] {
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        pj_thread_register(name, desc, &th);
        fn();
    });
}

TEST_F(TrafficShaperTest, ThreadDrainsConcurrentSendersAndStops)
{
    voip_traffic_shaper_params_t cfg = defaults();
    ASSERT_EQ(ko_traffic_shaper_create(0, &cfg, pool("shaper", 64000, 64000), &shaper_),
              PJ_SUCCESS);
    rec_.now_us = nullptr;
    /* Plenty of budget: what queues behind another packet leaves with no
     * wait, so the test waits on the worker, not on a timer. */
    ASSERT_EQ(ko_traffic_shaper_set_video_bitrate(shaper_, 200000000), PJ_SUCCESS);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rec_.sent.clear();
        start();
        constexpr int kPerSender = 200;
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t)
            senders.push_back(registered_thread("sender", [this, t] {
                for (int i = 0; i < kPerSender; ++i) {
                    std::vector<pj_uint8_t> p =
                        packet(t * 1000 + i, t == 0 ? kAudioPt : kVideoPt, 200);
                    ko_traffic_shaper_send(shaper_, p.data(), p.size(), 0, nullptr, 0);
                }
            }));
        std::thread pauser = registered_thread("pauser", [this] {
            for (int i = 0; i < 20; ++i) {
                ko_traffic_shaper_pause(shaper_, PJ_FALSE);
                ko_traffic_shaper_resume(shaper_);
                ko_traffic_shaper_account_resend(shaper_, 100);
                ko_traffic_shaper_stats_t st;
                ko_traffic_shaper_get_stats(shaper_, &st);
            }
        });
        for (std::thread &s : senders)
            s.join();
        pauser.join();
        EXPECT_TRUE(rec_.wait_for_count(3 * kPerSender));
        /* Held back, the pool fills; released, the thread alone sends what
         * waits. */
        ASSERT_EQ(ko_traffic_shaper_pause(shaper_, PJ_FALSE), PJ_SUCCESS);
        const pj_uint32_t overflows = stats().overflow_count;
        for (int i = 0; i < 50; ++i) {
            std::vector<pj_uint8_t> p = packet(2500 + i, kVideoPt, 200);
            ASSERT_EQ(ko_traffic_shaper_send(shaper_, p.data(), p.size(), 0, nullptr, 0),
                      PJ_SUCCESS);
        }
        EXPECT_EQ(stats().overflow_count - overflows, 50u - 36u);
        EXPECT_EQ(rec_.get().size(), 3u * kPerSender + 14u);
        ASSERT_EQ(ko_traffic_shaper_resume(shaper_), PJ_SUCCESS);
        EXPECT_TRUE(rec_.wait_for_count(3 * kPerSender + 50));
        EXPECT_EQ(ko_traffic_shaper_destroy(shaper_), PJ_EINVAL);
        EXPECT_EQ(ko_traffic_shaper_stop(shaper_), PJ_SUCCESS);
        EXPECT_EQ(ko_traffic_shaper_stop(shaper_), PJ_EINVAL);
        /* Every packet exactly once. */
        std::vector<int> seen(3 * 1000, 0);
        for (const Sent &s : rec_.get()) {
            ASSERT_GE(s.id, 0);
            ASSERT_LT(s.id, 3 * 1000);
            ++seen[s.id];
        }
        for (int t = 0; t < 3; ++t)
            for (int i = 0; i < kPerSender; ++i)
                EXPECT_EQ(seen[t * 1000 + i], 1) << "packet " << t * 1000 + i;
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(seen[2500 + i], 1) << "packet " << 2500 + i;
    }
}

} // namespace
