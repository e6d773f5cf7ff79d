/* The call transport object: its operation table, options, the event
 * queue, the 100 ms upkeep and its ticks, the peer-to-peer retry rule,
 * attach and detach with the early RTCP, the worker thread stopped from
 * its own callback, and the end of a media session. */
#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_test_transport.h"

#include <pj/errno.h>
#include <pj/string.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Builds a transport on a test endpoint with fixed random bytes and works it through its operation
// table, by ko_tp_step on a hand-moved clock and by handing datagrams to ko_tp_receive. What comes
// back up (events, RTP, RTCP) lands in one Record, guarded by a mutex because the worker thread
// may deliver it. Timing tests install the clock first, so that their time passes only in
// advance(); the test that stops media from a callback uses the real thread instead.
std::atomic<pj_uint64_t> g_now{5000000};
pj_uint64_t now_ms(void *) { return g_now.load(); }

// Fills a buffer with A0, A1, A2 and so on, which makes the scrambler seed predictable: its four
// bytes are A0 A1 A2 A3.
pj_status_t fixed_random(void *buf, pj_size_t len, void *)
{
    pj_uint8_t *p = static_cast<pj_uint8_t *>(buf);
    for (pj_size_t i = 0; i < len; ++i)
        p[i] = (pj_uint8_t)(0xA0 + i);
    return PJ_SUCCESS;
}

// Collects what the callbacks deliver. stop_from_callback is a one-shot order: the next event
// callback takes it, clears it and stops that transport.
struct Record
{
    std::mutex mu;
    std::vector<int> codes;
    std::vector<pj_uint8_t> first_payload;
    pjmedia_transport *stop_from_callback = nullptr;
    std::vector<std::vector<pj_uint8_t>> rtcp;
    std::vector<std::pair<int, pj_uint32_t>> rtcp_meta;
    int rtp = 0;
};

pj_status_t on_event(int code, const void *data, void *user)
{
    Record *r = static_cast<Record *>(user);
    pjmedia_transport *stop = nullptr;
    {
        std::lock_guard<std::mutex> g(r->mu);
        // Only the first event's payload is kept, and four bytes of it are read, so a first event
        // with data must carry at least four.
        if (r->codes.empty() && data)
            r->first_payload.assign(static_cast<const pj_uint8_t *>(data),
                                    static_cast<const pj_uint8_t *>(data) + 4);
        r->codes.push_back(code);
        stop = r->stop_from_callback;
        r->stop_from_callback = nullptr;
    }
    // Called with the mutex released: it is not recursive, and an event delivered during the stop
    // would need to lock it again.
    if (stop)
        (void)stop->op->media_stop(stop);
    return PJ_SUCCESS;
}

void on_rtp(void *user, void *, pj_ssize_t)
{
    std::lock_guard<std::mutex> g(static_cast<Record *>(user)->mu);
    ++static_cast<Record *>(user)->rtp;
}

void on_rtcp(void *user, void *pkt, pj_ssize_t size, int is_video, pj_uint32_t ssrc)
{
    Record *r = static_cast<Record *>(user);
    std::lock_guard<std::mutex> g(r->mu);
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    // The packet is copied, since the caller's buffer need not outlive the callback.
    r->rtcp.emplace_back(p, p + size);
    r->rtcp_meta.emplace_back(is_video, ssrc);
}

// Gives each test its own transport with rec_ as the user data of its callbacks. The transport is
// created on the endpoint, so TearDown destroys it before the endpoint.
class TransportObjectTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        endpt_ = std::make_unique<ko_test::TestEndpt>(0);
        ko_transport_p2p_cbs_t cbs{};
        cbs.on_event = &on_event;
        ko_transport_p2p_env_t env{};
        env.get_random_bytes = &fixed_random;
        ASSERT_EQ(ko_transport_p2p_create(endpt_->get(), &cbs, nullptr, &rec_, 0, 0, nullptr,
                                          PJ_FALSE, 0, &env, &tp_),
                  PJ_SUCCESS);
        t_ = ko_tp_from(tp_);
        ASSERT_NE(t_, nullptr);
    }
    void TearDown() override
    {
        // Null when creation failed in SetUp, as gtest still runs TearDown then.
        if (tp_) {
            EXPECT_EQ(ko_transport_p2p_destroy(tp_), PJ_SUCCESS);
        }
        endpt_.reset();
        EngineTest::TearDown();
    }

    void manual_clock()
    {
        ko_tp_clock_t c{&now_ms, &now_ms, nullptr};
        ASSERT_EQ(ko_tp_set_clock(t_, &c, PJ_TRUE), PJ_SUCCESS);
    }

    void advance(pj_uint64_t ms)
    {
        // Moves the clock first and then steps, so each step sees the new time. It goes in whole
        // upkeep periods: at 100 ms, advance(900) makes 9 steps, and 950 would make 10.
        for (pj_uint64_t done = 0; done < ms; done += KO_TP_UPKEEP_MS) {
            g_now += KO_TP_UPKEEP_MS;
            ASSERT_EQ(ko_tp_step(t_), PJ_SUCCESS);
        }
    }

    size_t count(int code)
    {
        std::lock_guard<std::mutex> g(rec_.mu);
        size_t n = 0;
        for (int c : rec_.codes)
            n += c == code;
        return n;
    }

    /* One relay at 192.0.2.1:3478, bound, as the receive path needs. */
    pj_sockaddr bound_relay()
    {
        pj_sockaddr a;
        pj_str_t s = pj_str(const_cast<char *>("192.0.2.1"));
        EXPECT_EQ(pj_sockaddr_init(pj_AF_INET(), &a, &s, 3478), PJ_SUCCESS);
        ko_test::tp_bind_relay(tp_, a);
        return a;
    }

    std::unique_ptr<ko_test::TestEndpt> endpt_;
    Record rec_;
    pjmedia_transport *tp_ = nullptr;
    transport_p2p *t_ = nullptr;
};

TEST_F(TransportObjectTest, OperationTableHasItsSlotsInOrder)
{
    const pjmedia_transport_op *op = tp_->op;
    EXPECT_STREQ(tp_->name, "transport_p2p");
    EXPECT_EQ(tp_->user_data, &rec_);
    EXPECT_EQ(op->get_info(tp_, nullptr), PJ_SUCCESS);
    // These operations are not offered, so a caller must test the slot before calling through it.
    EXPECT_EQ(op->unused8, nullptr);
    EXPECT_EQ(op->unused9, nullptr);
    EXPECT_EQ(op->set_sender_bwe, nullptr);
    EXPECT_EQ(op->set_v2_demux, nullptr);
    ko_packet_cache *cache = nullptr;
    EXPECT_EQ(op->get_packet_cache(tp_, &cache), PJ_SUCCESS);
    EXPECT_EQ(cache, t_->packet_cache);
    /* Nothing is sent before media starts. */
    const pj_uint8_t rtp[12] = {0x80, 120};
    EXPECT_EQ(op->send_rtp(tp_, rtp, sizeof(rtp), nullptr), PJ_EINVALIDOP);
    pjmedia_transport *none = nullptr;
    EXPECT_EQ(ko_transport_p2p_create(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, PJ_FALSE,
                                      0, nullptr, &none),
              PJ_EINVAL);
    EXPECT_EQ(none, nullptr);
}

TEST_F(TransportObjectTest, OptionsDecidePeerToPeerAndSeedTheScrambler)
{
    struct Case
    {
        const char *what;
        int disable;
        pj_uint32_t policy;
        pj_int32_t relay_tid;
        int keep_off, restart_in_group;
        // A relay_tid of -1 is the case outside a group call. In a group call (3) peer-to-peer
        // stays on only with restart_in_group, and keep_off overrides that: 3, 1, 1 gives 0.
        int want;
    } cases[] = {
        {"enabled", 0, VOIP_TP_POLICY_UDP, -1, 0, 0, 1},
        {"disabled by the call", 1, VOIP_TP_POLICY_UDP, -1, 0, 0, 0},
        {"TCP only", 0, VOIP_TP_POLICY_TCP, -1, 0, 0, 0},
        {"group call without restart", 0, VOIP_TP_POLICY_UDP, 3, 0, 0, 0},
        {"group call with restart", 0, VOIP_TP_POLICY_UDP, 3, 0, 1, 1},
        {"group call kept off", 0, VOIP_TP_POLICY_UDP, 3, 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t_->cfg.relay_tid = c.relay_tid;
        voip_tp_params_t tpo{};
        tpo.disable_p2p_transport = c.disable;
        tpo.transport_protocol_policy = c.policy;
        tpo.restart_p2p_negotiation_upon_group_call_downgrade = c.restart_in_group;
        // Above the limit: 150 is stored as 100.
        tpo.port_predicting_range = 150;
        voip_xor_cipher_params_t xc{};
        voip_re_params_t re{};
        voip_sfu_params_t sfu{};
        ko_transport_p2p_call_opts_t call{};
        call.keep_p2p_off_in_group = c.keep_off;
        call.save_early_rtcp = 1;
        ASSERT_EQ(ko_transport_p2p_apply_options(tp_, &tpo, &xc, &re, &sfu, &call), PJ_SUCCESS);
        EXPECT_EQ(t_->cfg.p2p_enabled, c.want);
        EXPECT_EQ(t_->p2p_runtime_enabled, c.want);
        EXPECT_EQ(t_->cfg.tp.port_predicting_range, 100);
        EXPECT_EQ(t_->cfg.save_early_rtcp, 1);
        EXPECT_EQ(log_.contains("Warning: ko_transport_p2p_apply_options: P2P negotiation "
                                "disabled"),
                  !c.want);
        log_.clear();
    }
    const pj_uint8_t seed[4] = {0xA0, 0xA1, 0xA2, 0xA3};
    EXPECT_EQ(std::memcmp(t_->scrambler_seed, seed, 4), 0);
}

TEST_F(TransportObjectTest, EventQueueHoldsThirtyOneAndDeliversThemInOrder)
{
    manual_clock();
    for (int i = 0; i < KO_TP_EVENT_QUEUE; ++i) {
        pj_uint32_t v = (pj_uint32_t)i;
        // One event fewer than KO_TP_EVENT_QUEUE fits, so the last post of the loop is refused. No
        // step runs meanwhile, so nothing drains the queue.
        const pj_status_t want = i < KO_TP_EVENT_QUEUE - 1 ? PJ_SUCCESS : PJ_ETOOMANY;
        EXPECT_EQ(ko_transport_post_event(t_, KO_TP_EVENT_NETWORK_CONDITION, &v, sizeof(v)), want)
            << i;
    }
    EXPECT_TRUE(log_.contains("cbq full, cannot post callback events"));
    // One step delivers the whole queue. The posts carried 0, 1, 2 and so on, so a first payload
    // of four zero bytes shows that the oldest came first.
    ASSERT_EQ(ko_tp_step(t_), PJ_SUCCESS);
    std::lock_guard<std::mutex> g(rec_.mu);
    EXPECT_EQ(rec_.codes.size(), (size_t)KO_TP_EVENT_QUEUE - 1);
    const pj_uint8_t zero[4] = {0, 0, 0, 0};
    ASSERT_EQ(rec_.first_payload.size(), 4u);
    EXPECT_EQ(std::memcmp(rec_.first_payload.data(), zero, 4), 0);
    /* A payload longer than a slot's buffer is refused as one. */
    EXPECT_EQ(ko_transport_post_event(t_, 1, nullptr, 4), PJ_EINVAL);
}

TEST_F(TransportObjectTest, UpkeepPostsTheFiftyMillisecondAndOneSecondTicks)
{
    manual_clock();
    ASSERT_EQ(start_worker_thread(t_), PJ_SUCCESS);
    advance(2000);
    /* The 100 ms upkeep posts event 13 every run, event 10 every second. */
    EXPECT_EQ(count(KO_TP_EVENT_SIGNALING_TIMER), 20u);
    EXPECT_EQ(count(KO_TP_EVENT_PERIODIC_TICK), 2u);
    ASSERT_EQ(stop_worker_thread_and_timer(t_), PJ_SUCCESS);
    // After the stop the steps still succeed but post no more ticks, so the count stays at 20.
    advance(1000);
    EXPECT_EQ(count(KO_TP_EVENT_SIGNALING_TIMER), 20u);
}

TEST_F(TransportObjectTest, PeerToPeerComesBackAsTheRetryModeSays)
{
    struct Case
    {
        int mode;
        pj_uint64_t after_ms;
        int network_changed;
        // With a timeout of 1000, modes 0 and 1 leave it off even after 60000 ms, 2 looks only at
        // the time (900 ms is too soon despite a network change), 3 only at the network change,
        // and 4 takes either.
        int want;
    } cases[] = {
        {1, 60000, 1, 0}, {0, 60000, 1, 0}, {2, 900, 1, 0}, {2, 1100, 0, 1},
        {3, 60000, 0, 0}, {3, 100, 1, 1},   {4, 100, 1, 1}, {4, 1100, 0, 1},
        {4, 900, 0, 0},
    };
    manual_clock();
    ASSERT_EQ(start_worker_thread(t_), PJ_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " after " << c.after_ms);
        // The fields change as one set under the locks, so no upkeep run can see half of a row.
        // The locks are released before time moves on.
        ko_transport_lock_all(t_);
        t_->cfg.p2p_enabled = 1;
        t_->p2p_runtime_enabled = 0;
        // Starts the wait afresh, since g_now keeps growing from row to row.
        t_->p2p_off_ms = g_now.load();
        t_->network_changed = c.network_changed;
        t_->cfg.re.p2p_retry_mode = c.mode;
        t_->cfg.re.p2p_retry_timeout = 1000;
        ko_transport_unlock_all(t_);
        advance(c.after_ms);
        EXPECT_EQ(t_->p2p_runtime_enabled, c.want);
    }
    EXPECT_TRUE(log_.contains("Enabling P2P back after network change"));
    // In a row of 1100 ms the tenth step reaches exactly 1000 ms, which is already enough, so the
    // log shows 1000 and not 1100.
    EXPECT_TRUE(log_.contains("Enabling P2P back after 1000 ms, threshold is 1000 ms"));
}

TEST_F(TransportObjectTest, AttachCountsAndEarlyRtcpIsReplayedAtAttach)
{
    voip_tp_params_t tpo{};
    voip_xor_cipher_params_t xc{};
    voip_re_params_t re{};
    voip_sfu_params_t sfu{};
    ko_transport_p2p_call_opts_t call{};
    call.save_early_rtcp = 1;
    ASSERT_EQ(ko_transport_p2p_apply_options(tp_, &tpo, &xc, &re, &sfu, &call), PJ_SUCCESS);
    pj_sockaddr relay = bound_relay();
    /* A receiver report (PT 201) that comes before any stream attaches. */
    pj_uint8_t rr[8] = {0x80, 201, 0, 1, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(ko_tp_receive(t_, 0, rr, sizeof(rr), &relay), PJ_SUCCESS);
    EXPECT_EQ(t_->saved_rtcp_len, sizeof(rr));

    const pjmedia_transport_op *op = tp_->op;
    ASSERT_EQ(op->attach(tp_, &rec_, &on_rtp, &on_rtcp, nullptr, 120, 0xCAFE), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Replaying saved RTCP pkt"));
    {
        std::lock_guard<std::mutex> g(rec_.mu);
        ASSERT_EQ(rec_.rtcp.size(), 1u);
        EXPECT_EQ(rec_.rtcp[0], std::vector<pj_uint8_t>(rr, rr + sizeof(rr)));
        // The SSRC handed up is 0xCAFE, the one given at attach, and not 0x11223344 from the
        // packet.
        EXPECT_EQ(rec_.rtcp_meta[0], std::make_pair(0, (pj_uint32_t)0xCAFE));
    }
    EXPECT_EQ(t_->saved_rtcp_len, 0u);

    // The same stream now counts twice, so the first detach leaves it attached and the next packet
    // reaches on_rtp. After the second detach a packet is still accepted with PJ_SUCCESS but goes
    // nowhere.
    ASSERT_EQ(op->attach(tp_, &rec_, &on_rtp, &on_rtcp, nullptr, 120, 0xCAFE), PJ_SUCCESS);
    ASSERT_EQ(op->detach(tp_, &rec_), PJ_SUCCESS);
    pj_uint8_t rtp[12] = {0x80, 120, 0, 7};
    EXPECT_EQ(ko_tp_receive(t_, 0, rtp, sizeof(rtp), &relay), PJ_SUCCESS);
    ASSERT_EQ(op->detach(tp_, &rec_), PJ_SUCCESS);
    EXPECT_EQ(ko_tp_receive(t_, 0, rtp, sizeof(rtp), &relay), PJ_SUCCESS);
    std::lock_guard<std::mutex> g(rec_.mu);
    EXPECT_EQ(rec_.rtp, 1);     /* the second one had no stream to go to */
}

TEST_F(TransportObjectTest, DatagramsAreCheckedForSizeAndSource)
{
    pj_sockaddr relay = bound_relay();
    std::vector<pj_uint8_t> big(KO_TP_MAX_RX_DATAGRAM + 1, 0x80);
    EXPECT_EQ(ko_tp_receive(t_, 0, big.data(), big.size(), &relay), PJ_ETOOBIG);
    EXPECT_EQ(t_->stats.rx_dropped_oversize, 1u);
    pj_sockaddr stranger = relay;
    // The host is the same and only the port differs, so the source check must compare ports too.
    pj_sockaddr_set_port(&stranger, 3479);
    pj_uint8_t rtp[12] = {0x80, 120};
    EXPECT_EQ(ko_tp_receive(t_, 0, rtp, sizeof(rtp), &stranger), PJ_ENOTFOUND);
    EXPECT_EQ(t_->stats.rx_dropped_unknown_src, 1u);
    /* Media from a relay not bound yet still goes up, but is no path. */
    t_->conns[0].bound = 0;
    t_->conns[0].bind[0].bound = 0;
    EXPECT_EQ(ko_tp_receive(t_, 0, rtp, sizeof(rtp), &relay), PJ_SUCCESS);
    EXPECT_EQ(t_->last_rx_relay, -1);
}

TEST_F(TransportObjectTest, MediaStopFromAnEventCallbackDoesNotJoinItsOwnThread)
{
    // No manual clock here: the worker thread has to run by itself to take the event and call back
    // on its own.
    ASSERT_EQ(pjmedia_transport_media_start(tp_, nullptr, nullptr, nullptr, 0), PJ_SUCCESS);
    EXPECT_TRUE(t_->started);
    {
        std::lock_guard<std::mutex> g(rec_.mu);
        rec_.stop_from_callback = tp_;
    }
    ASSERT_EQ(ko_transport_post_event(t_, KO_TP_EVENT_NETWORK_CONDITION, nullptr, 0), PJ_SUCCESS);
    // Waits at most 5 seconds, so a thread that does not end shows as a failed check below.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (t_->running && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(t_->running);
    EXPECT_FALSE(t_->started);
    EXPECT_TRUE(log_.contains("Stopping transport worker thread: done"));
    /* The thread is joined at destroy, from here. */
}

TEST_F(TransportObjectTest, DestroyEndsTheSessionAndTheObjectGoesOn)
{
    manual_clock();
    bound_relay();
    t_->cfg.elected_relay = 0;
    t_->relay_active = 1;
    // The candidate generation goes up by one with each destroy, from this value to +1 and then
    // +2.
    const unsigned generation = t_->local_cand_generation;
    // The table's destroy ends only the session; tp_ stays valid, and TearDown disposes of it
    // later through ko_transport_p2p_destroy.
    ASSERT_EQ(tp_->op->destroy(tp_), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("data statistics at transport_destroy: total_tx_bytes 0,"));
    EXPECT_EQ(t_->local_cand_generation, generation + 1);
    EXPECT_EQ(t_->cfg.elected_relay, -1);
    EXPECT_EQ(t_->relay_active, 0);
    EXPECT_EQ(t_->network_changed, 1);
    EXPECT_EQ(t_->conns[0].bound, 0);
    EXPECT_EQ(pj_sockaddr_get_port(&t_->media_dest), 0);
    EXPECT_EQ(t_->media_dest.addr.sa_family, pj_AF_INET());
    /* The object is whole: it can be destroyed again and still steered. */
    ASSERT_EQ(tp_->op->destroy(tp_), PJ_SUCCESS);
    EXPECT_EQ(t_->local_cand_generation, generation + 2);
}

} // namespace
