/* Peer-to-peer candidate pairs and checks: pair priorities and families,
 * the check timeouts, port predicting, the transaction-id ring, the
 * round-trip rule, the integrity of check messages, and two transports on
 * loopback that find the direct path, move media to it and go back to the
 * relay when it dies. Time-driven duties run on a scripted clock. */
#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_transport_test_relay.h"

#include <ko_relay_server.h>

#include <pjmedia/transport/ko_transport_active_sock.h>
#include <pjmedia/transport/ko_stun_msg.h>

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using ko_tp_test::kKey;

/* The wall clock starts at the real time: the relay stamps its answers
 * with its own, and one-way latencies are its stamp minus ours. */
pj_uint64_t real_wall_ms()
{
    pj_time_val tv;
    pj_gettimeofday(&tv);
    return (pj_uint64_t)tv.sec * 1000u + (pj_uint64_t)tv.msec;
}

struct Clock
{
    std::atomic<pj_uint64_t> mono{1000000};
    std::atomic<pj_uint64_t> wall{real_wall_ms()};
    void advance(pj_uint64_t ms)
    {
        mono += ms;
        wall += ms;
    }
};

pj_uint64_t clock_mono(void *u) { return static_cast<Clock *>(u)->mono.load(); }
pj_uint64_t clock_wall(void *u) { return static_cast<Clock *>(u)->wall.load(); }

/* One transport and what reached its callbacks. */
struct Side
{
    pjmedia_transport *tp = nullptr;
    transport_p2p *t = nullptr;
    std::mutex mu;
    std::vector<std::pair<int, std::vector<pj_uint8_t>>> events;
    std::vector<std::vector<pj_uint8_t>> media;
    std::condition_variable media_cv;
    /* Where this side's signaling sends events 6 and 7. */
    std::function<void(int, const void *)> signal;

    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<int> out;
        for (auto &e : events)
            out.push_back(e.first);
        return out;
    }
    size_t count(int code)
    {
        size_t n = 0;
        for (int c : codes())
            n += c == code;
        return n;
    }
};

size_t payload_size(int code)
{
    switch (code) {
    case KO_TP_EVENT_REFLEXIVE_CAND: return sizeof(ko_tp_event_cand_t);
    case KO_TP_EVENT_RELAY_LATENCY: return sizeof(ko_tp_event_relay_latency_t);
    case KO_TP_EVENT_RELAY_ELECTED: return sizeof(ko_transport_relay_election_t);
    default: return 0;
    }
}

pj_status_t on_event(int code, const void *data, void *user)
{
    Side *s = static_cast<Side *>(user);
    std::vector<pj_uint8_t> payload;
    if (data && payload_size(code)) {
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(data);
        payload.assign(p, p + payload_size(code));
    }
    {
        std::lock_guard<std::mutex> g(s->mu);
        s->events.emplace_back(code, payload);
    }
    if (s->signal && data)
        s->signal(code, data);
    return PJ_SUCCESS;
}

void on_rtp(void *user, void *pkt, pj_ssize_t size)
{
    Side *s = static_cast<Side *>(user);
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    std::lock_guard<std::mutex> g(s->mu);
    s->media.emplace_back(p, p + size);
    s->media_cv.notify_all();
}

void on_rtcp(void *user, void *pkt, pj_ssize_t size, int, pj_uint32_t)
{
    on_rtp(user, pkt, size);
}

std::vector<pj_uint8_t> rtp_packet(pj_uint16_t seq, pj_size_t payload)
{
    std::vector<pj_uint8_t> p(12 + payload, 0xA5);
    p[0] = 0x80;
    p[1] = 120;
    p[2] = (pj_uint8_t)(seq >> 8);
    p[3] = (pj_uint8_t)seq;
    std::memset(&p[4], 0, 8);
    return p;
}

class P2pPathTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        endpt_ = std::make_unique<ko_test::TestEndpt>(2);
        ASSERT_NE(endpt_->get(), nullptr);
        ko_voip_opus_defaults_t opus = {9, 1, 0, 77, 0, 0, 1, 0, 24000, 32000};
        params_ = std::make_unique<voip_params_t>();
        ASSERT_EQ(ko_voip_params_fill_defaults(pool(), params_.get(), &opus, nullptr),
                  PJ_SUCCESS);
    }

    void TearDown() override
    {
        drop_sides();
        for (ko_relay_server *r : relays_)
            EXPECT_EQ(ko_relay_server_destroy(r), PJ_SUCCESS);
        relays_.clear();
        endpt_.reset();
        EngineTest::TearDown();
    }

    void drop_sides()
    {
        for (auto &s : sides_) {
            if (s->tp) {
                EXPECT_EQ(ko_transport_p2p_destroy(s->tp), PJ_SUCCESS);
            }
        }
        sides_.clear();
    }

    /* The runtime checks one registered mutex per level: a second live
     * transport's mutexes are left unchecked, which it records. */
    Side *make_second_side(bool callee, pj_uint32_t policy, const char *peer_id)
    {
        Side *s = make_side(callee, policy, peer_id);
        EXPECT_EQ(take_anomaly(), KO_OS_ERR_CREATED);
        return s;
    }

    ko_relay_server *start_relay(int priority = -1)
    {
        ko_relay_server_cfg cfg;
        ko_relay_server_cfg_default(&cfg);
        cfg.ip = "127.0.0.1";
        std::memcpy(cfg.key, kKey, sizeof(kKey));
        cfg.key_len = sizeof(kKey);
        cfg.priority = priority;
        ko_relay_server *r = nullptr;
        EXPECT_EQ(ko_relay_server_create(&cfg, &r), PJ_SUCCESS);
        relays_.push_back(r);
        return r;
    }

    /* A transport with the default parameters, the given policy and the
     * other side's device as its peer. */
    Side *make_side(bool callee, pj_uint32_t policy, const char *peer_id)
    {
        auto s = std::make_unique<Side>();
        ko_transport_p2p_cbs_t cbs{};
        cbs.on_event = &on_event;
        EXPECT_EQ(ko_transport_p2p_create(endpt_->get(), &cbs, nullptr, s.get(), 0, 0, nullptr,
                                          callee ? PJ_TRUE : PJ_FALSE, 0, nullptr, &s->tp),
                  PJ_SUCCESS);
        s->t = ko_tp_from(s->tp);
        ko_tp_clock_t c{&clock_mono, &clock_wall, &clock_};
        EXPECT_EQ(ko_tp_set_clock(s->t, &c, PJ_TRUE), PJ_SUCCESS);
        voip_tp_params_t tpo = params_->tp;
        tpo.transport_protocol_policy = policy;
        tpo.disable_p2p_transport = 0;
        tpo.enable_port_predicting = 0;
        if (tweak_)
            tweak_(&tpo);
        ko_transport_p2p_call_opts_t call{};
        EXPECT_EQ(ko_transport_p2p_apply_options(s->tp, &tpo, &params_->xor_cipher, &params_->re,
                                                 &params_->sfu, &call),
                  PJ_SUCCESS);
        peer_ids_.push_back(peer_id);
        sides_.push_back(std::move(s));
        return sides_.back().get();
    }

    void install(Side *s, const std::vector<ko_relay_server *> &relays, const char *peer_id)
    {
        ko_tp_test::install_relays(s->tp, relays, peer_id);
    }

    bool pump_until(const std::function<bool()> &pred, unsigned timeout_ms = 5000)
    {
        std::vector<transport_p2p *> workers;
        for (auto &s : sides_)
            workers.push_back(s->t);
        return ko_tp_test::pump_until(workers, pred, timeout_ms);
    }

    /* Moves the scripted clock on in upkeep steps, running the worker. */
    void advance(pj_uint64_t ms)
    {
        for (pj_uint64_t done = 0; done < ms; done += KO_TP_UPKEEP_MS) {
            clock_.advance(KO_TP_UPKEEP_MS);
            for (auto &s : sides_)
                (void)ko_tp_step(s->t);
        }
    }

    bool bound(Side *s, int relay, int proto)
    {
        ko_mutex_lock(s->t->rapi_mutex);
        const bool b = s->t->conns[relay].bind[proto].bound != 0;
        ko_mutex_unlock(s->t->rapi_mutex);
        return b;
    }

    static void set_faults(ko_relay_server *r, const ko_relay_faults &f)
    {
        ASSERT_EQ(ko_relay_server_set_faults(r, &f), PJ_SUCCESS);
    }

    /* Two sides whose signaling is a direct call: latencies (event 6) to
     * the other side, elections (event 7) from the caller to the callee. */
    void connect_signaling(Side *caller, Side *callee)
    {
        auto wire = [](Side *from, Side *to, const char *from_id) {
            from->signal = [to, from_id](int code, const void *data) {
                if (code == KO_TP_EVENT_RELAY_LATENCY) {
                    const auto *ev = static_cast<const ko_tp_event_relay_latency_t *>(data);
                    (void)ko_transport_p2p_set_remote_relay_latencies(
                        to->tp, from_id, (pj_int32_t)ev->transaction_id, &ev->relay, 1);
                } else if (code == KO_TP_EVENT_RELAY_ELECTED) {
                    (void)ko_transport_p2p_handle_relay_election(
                        to->tp, from_id,
                        static_cast<const ko_transport_relay_election_t *>(data));
                }
            };
        };
        wire(caller, callee, "caller@u/1");
        wire(callee, caller, "callee@u/1");
    }

    Clock clock_;
    std::function<void(voip_tp_params_t *)> tweak_;
    std::unique_ptr<ko_test::TestEndpt> endpt_;
    std::unique_ptr<voip_params_t> params_;
    std::vector<std::unique_ptr<Side>> sides_;
    std::vector<const char *> peer_ids_;
    std::vector<ko_relay_server *> relays_;
};

const pj_uint8_t kKeyA[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const pj_uint8_t kKeyB[16] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};

pj_sockaddr ip(const char *text, pj_uint16_t port)
{
    pj_sockaddr a;
    pj_str_t s = pj_str(const_cast<char *>(text));
    const int af = std::strchr(text, ':') ? pj_AF_INET6() : pj_AF_INET();
    EXPECT_EQ(pj_sockaddr_init(af, &a, &s, port), PJ_SUCCESS);
    return a;
}

ko_transport_cand_t rcand(const char *text, pj_uint16_t port, pj_uint32_t prio)
{
    ko_transport_cand_t c{};
    c.addr = ip(text, port);
    c.priority = prio;
    return c;
}

/* One transport with peer-to-peer on, its socket gathered and keys set,
 * started as an accepted call: its checks run when the test ticks them. */
class P2pCheckTest : public P2pPathTest
{
protected:
    Side *one(bool callee = false)
    {
        Side *s = make_side(callee, VOIP_TP_POLICY_UDP, "peer@u/1");
        EXPECT_EQ(ko_transport_p2p_gather_local_candidates(s->tp), PJ_SUCCESS);
        EXPECT_EQ(ko_transport_p2p_set_tx_key(s->tp, kKeyA, 16), PJ_SUCCESS);
        EXPECT_EQ(ko_transport_p2p_set_rx_key(s->tp, kKeyB, 16), PJ_SUCCESS);
        s->t->started = 1;
        return s;
    }
    void tick(Side *s)
    {
        ko_mutex_lock(s->t->list_mutex);
        ko_p2p_check_tick(s->t);
        ko_mutex_unlock(s->t->list_mutex);
        ko_tp_flush_sends(s->t);
    }
    pj_uint64_t checks_sent(Side *s) { return s->t->stats.p2p_neg_pkts; }
};

TEST(P2pPairPriority, IsTheSmallerTypeTimes256PlusTheLarger)
{
    struct Case
    {
        pj_uint32_t l, r, want;
    } cases[] = {{3, 5, 0x0305}, {5, 3, 0x0305}, {2, 2, 0x0202}, {1, 4, 0x0104}, {0, 7, 0x0007}};
    for (const Case &c : cases) {
        ko_transport_cand_t l{}, r{};
        l.priority = c.l;
        r.priority = c.r;
        EXPECT_EQ(pair_priority(&l, &r), c.want) << c.l << "," << c.r;
    }
}

TEST_F(P2pCheckTest, PairsAreSortedAndIpv4NeverPairsWithIpv6)
{
    Side *s = one();
    std::vector<ko_transport_cand_t> cands = {rcand("127.0.0.1", 4000, 1),
                                              rcand("::1", 4000, 9),
                                              rcand("127.0.0.2", 4002, 7)};
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(s->tp, cands.data(), 3), PJ_SUCCESS);
    ASSERT_EQ(s->t->cand_pair_count, 2u);
    EXPECT_TRUE(log_.contains("p2p add_cand_pair: refused candidate pair due to protocol mismatch"));
    /* Host 2 with 7 ranks above host 2 with peer-reflexive 1. */
    EXPECT_EQ(s->t->cand_pairs[0].priority, 0x0207u);
    EXPECT_EQ(s->t->cand_pairs[1].priority, 0x0102u);
}

TEST_F(P2pCheckTest, APairFailsOnItsTwentiethTimeout)
{
    Side *s = one();
    ko_transport_cand_t c = rcand("127.0.0.1", 9, 2);   /* nobody answers there */
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(s->tp, &c, 1), PJ_SUCCESS);
    const pj_uint64_t start = clock_.mono.load();
    pj_uint64_t failed_at = 0;
    for (int i = 0; i < 300 && !failed_at; ++i) {
        tick(s);
        if (s->t->cand_pairs[0].state == KO_TP_PAIR_FAILED)
            failed_at = clock_.mono.load();
        else
            clock_.advance(KO_TP_UPKEEP_MS);
    }
    ASSERT_NE(failed_at, 0u);
    EXPECT_EQ(s->t->cand_pairs[0].attempts, 20u);
    EXPECT_EQ(checks_sent(s), 20u);
    /* 500 ms a try with the default timeout; the try after a timeout
     * leaves on the next 100 ms tick. */
    EXPECT_EQ(failed_at - start, 19u * 600u + 500u);
    EXPECT_TRUE(log_.contains("Candidate pair 0 failed"));
}

TEST_F(P2pCheckTest, PortPredictingSendsToTheNextPortsOnAttemptsFiveToSeven)
{
    struct Case
    {
        pj_uint16_t port;
        pj_uint64_t per_predicting_attempt;
    } cases[] = {{40000, 4}, {65534, 2}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.port);
        tweak_ = [](voip_tp_params_t *o) {
            o->enable_port_predicting = 1;
            o->port_predicting_range = 3;
            o->do_port_predicting_unconditionally = 1;
        };
        drop_sides();
        take_anomaly();
        Side *s = one();
        ko_transport_cand_t c = rcand("127.0.0.1", k.port, 1);
        ASSERT_EQ(ko_transport_p2p_add_remote_candidates(s->tp, &c, 1), PJ_SUCCESS);
        std::vector<pj_uint64_t> per_attempt;
        for (int i = 0; i < 10 * 5; ++i) {
            const pj_uint64_t before = checks_sent(s);
            tick(s);
            if (checks_sent(s) != before)
                per_attempt.push_back(checks_sent(s) - before);
            clock_.advance(KO_TP_UPKEEP_MS);
        }
        ASSERT_GE(per_attempt.size(), 9u);
        for (size_t a = 0; a < 9; ++a)
            EXPECT_EQ(per_attempt[a], a >= 5 && a <= 7 ? k.per_predicting_attempt : 1u) << a;
    }
}

/* A signed binding message as the peer would send it. */
std::vector<pj_uint8_t> binding(pj_uint16_t type, const pj_uint8_t tid[STUN_TID_LEN],
                                const pj_uint8_t *key)
{
    std::vector<pj_uint8_t> out(512);
    ko_bytebuf msg, hdr;
    EXPECT_EQ(ko_bytebuf_init(&msg, out.data(), out.size()), PJ_SUCCESS);
    hdr = msg;
    pj_uint8_t t[STUN_TID_LEN];
    std::memcpy(t, tid, STUN_TID_LEN);
    EXPECT_EQ(write_stun_msg_hdr(&msg, type, 0, STUN_MAGIC_SEL_COOKIE, t, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(finish_stun_msg(&msg, &hdr, PJ_TRUE, nullptr, key, 16, PJ_FALSE), PJ_SUCCESS);
    out.resize(msg.pos);
    return out;
}

TEST_F(P2pCheckTest, ResponsesMatchOnlyTheLastEightyRequestsAndOnlyWithTheReceiveKey)
{
    Side *s = one();
    ko_transport_cand_t c = rcand("127.0.0.1", 9, 2);
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(s->tp, &c, 1), PJ_SUCCESS);
    std::vector<std::vector<pj_uint8_t>> tids;
    for (int i = 0; i < 81; ++i) {
        ko_mutex_lock(s->t->list_mutex);
        ASSERT_EQ(send_request(s->t, 0, PJ_FALSE), PJ_SUCCESS);
        const ko_tp_cand_pair_t *p = &s->t->cand_pairs[0];
        const unsigned last = (p->tid_next + KO_TP_PAIR_TIDS - 1) % KO_TP_PAIR_TIDS;
        tids.emplace_back(p->tids[last], p->tids[last] + STUN_TID_LEN);
        ko_mutex_unlock(s->t->list_mutex);
        ko_tp_flush_sends(s->t);
    }
    pj_sockaddr src = c.addr;
    struct Case
    {
        const char *name;
        size_t tid;
        const pj_uint8_t *key;
        pj_status_t want;
        int state;
    } cases[] = {
        {"older than the last 80", 0, kKeyB, PJ_ENOTFOUND, KO_TP_PAIR_WAITING},
        {"signed with the wrong key", 80, kKeyA, PJ_EBUG, KO_TP_PAIR_WAITING},
        {"the newest, signed right", 80, kKeyB, PJ_SUCCESS, KO_TP_PAIR_SUCCEEDED},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto m = binding(STUN_MSG_P2P_BINDING_RESPONSE, tids[k.tid].data(), k.key);
        ko_mutex_lock(s->t->list_mutex);
        ASSERT_TRUE(is_peer_msg(s->t, m.data(), m.size()));
        EXPECT_EQ(ko_p2p_on_peer_msg(s->t, &s->t->ifaces[0], m.data(), m.size(), &src), k.want);
        EXPECT_EQ(s->t->cand_pairs[0].state, k.state);
        ko_mutex_unlock(s->t->list_mutex);
    }
    EXPECT_TRUE(log_.contains("Error: Incoming P2P response for unmatched tid"));
    EXPECT_TRUE(log_.contains("Error: Dropping incoming P2P message (integrity check failed)"));
    EXPECT_EQ(s->t->best_cand_pair_idx.load(), 0);
}

TEST_F(P2pCheckTest, AnUnknownSourceIsLearnedOnlyFromASignedRequestAndItsMediaDroppedBefore)
{
    Side *s = one();
    ko_transport_cand_t c = rcand("127.0.0.1", 9, 2);
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(s->tp, &c, 1), PJ_SUCCESS);
    pj_sockaddr stranger = ip("127.0.0.1", 4444);
    std::vector<pj_uint8_t> rtp(60, 0);
    rtp[0] = 0x80;
    rtp[1] = 120;
    EXPECT_EQ(ko_tp_receive(s->t, 0, rtp.data(), rtp.size(), &stranger), PJ_ENOTFOUND);
    EXPECT_EQ(s->t->rx_dropped_peer, 1u);
    const pj_uint8_t tid[STUN_TID_LEN] = {9, 9, 9};
    auto bad = binding(STUN_MSG_P2P_BINDING_REQUEST, tid, kKeyA);
    EXPECT_EQ(ko_tp_receive(s->t, 0, bad.data(), bad.size(), &stranger), PJ_EBUG);
    EXPECT_EQ(s->t->cfg.remote_cand_count, 1u);
    auto good = binding(STUN_MSG_P2P_BINDING_REQUEST, tid, kKeyB);
    EXPECT_EQ(ko_tp_receive(s->t, 0, good.data(), good.size(), &stranger), PJ_SUCCESS);
    ASSERT_EQ(s->t->cfg.remote_cand_count, 2u);
    EXPECT_EQ(s->t->cfg.remote_cands[1].priority, (pj_uint32_t)KO_TP_CAND_PEER_REFLEXIVE);
    EXPECT_EQ(s->t->stats.p2p_neg_pkts, 1u);    /* the response */
    EXPECT_EQ(ko_tp_receive(s->t, 0, rtp.data(), rtp.size(), &stranger), PJ_SUCCESS);
    EXPECT_EQ(s->t->rx_dropped_peer, 1u);
}

TEST_F(P2pCheckTest, TheRoundTripRuleKeepsMediaOnAFasterRelay)
{
    tweak_ = [](voip_tp_params_t *o) {
        o->rtt_stats_enable_collection = 1;
        o->rtt_stats_enable_switch = 1;
        o->rtt_stats_switch_threshold = 20;
        o->rtt_stats_sample_size = 3;
    };
    Side *s = one();
    struct Case
    {
        const char *name;
        int responses;
        unsigned relay_samples;
        float p2p_mean, relay_mean;
        pj_bool_t want;
    } cases[] = {
        {"no response yet", 0, 3, 10, 50, PJ_FALSE},
        {"too few relay samples", 1, 2, 10, 50, PJ_FALSE},
        {"relay 50 + 20 < 80", 1, 3, 80, 50, PJ_FALSE},
        {"relay 50 + 20 >= 70", 1, 3, 70, 50, PJ_TRUE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ko_mutex_lock(s->t->list_mutex);
        s->t->p2p_resp_ok = k.responses;
        s->t->relay_rtt.count = k.relay_samples;
        s->t->relay_rtt.mean = k.relay_mean;
        s->t->p2p_rtt.count = 1;
        s->t->p2p_rtt.mean = k.p2p_mean;
        EXPECT_EQ(min_rtt(s->t), k.want);
        ko_mutex_unlock(s->t->list_mutex);
    }
}

TEST_F(P2pCheckTest, MediaGoesBackToTheRelayWhenChecksOnThePairGoUnansweredForFiveSeconds)
{
    struct Case
    {
        pj_uint64_t silence_ms;
        bool falls_back;
    } cases[] = {{4999, false}, {5000, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.silence_ms);
        drop_sides();
        take_anomaly();
        Side *s = one();
        ko_transport_cand_t c = rcand("127.0.0.1", 9, 2);
        ASSERT_EQ(ko_transport_p2p_add_remote_candidates(s->tp, &c, 1), PJ_SUCCESS);
        ko_mutex_lock(s->t->list_mutex);
        ko_tp_cand_pair_t *p = &s->t->cand_pairs[0];
        p->state = KO_TP_PAIR_SUCCEEDED;
        p->verified = 1;
        p->last_resp_ms = clock_.mono.load();
        ASSERT_EQ(ko_tp_set_best_cand_pair(s->t, 0), PJ_SUCCESS);
        /* A check leaves after the answer and none comes back. */
        clock_.advance(100);
        ASSERT_EQ(send_request(s->t, 0, PJ_FALSE), PJ_SUCCESS);
        p->last_req_ms = clock_.mono.load();
        ko_mutex_unlock(s->t->list_mutex);
        ko_tp_flush_sends(s->t);
        clock_.advance(k.silence_ms - 100);
        auto pkt = rtp_packet(1, 40);
        ASSERT_EQ(s->tp->op->send_rtp(s->tp, pkt.data(), pkt.size(), nullptr), PJ_SUCCESS);
        EXPECT_EQ(s->t->stats.rtp_tx_p2p, 1u);
        EXPECT_EQ(s->t->best_cand_pair_idx.load(), k.falls_back ? -1 : 0);
        EXPECT_EQ(s->t->p2p_failures, k.falls_back ? 1u : 0u);
    }
    EXPECT_EQ(log_.count("Candidate pair 0 not receiving responses, failing cand pair"), 1u);
}

/* ------------------------------------------------ two transports, loopback */

class P2pLoopbackTest : public P2pCheckTest
{
};

TEST_F(P2pLoopbackTest, FindsTheDirectPathMovesMediaAndFallsBackWhenItDies)
{
    tweak_ = [](voip_tp_params_t *) {};
    ko_relay_server *r = start_relay();
    Side *caller = make_side(false, VOIP_TP_POLICY_UDP, "callee@u/1");
    Side *callee = make_second_side(true, VOIP_TP_POLICY_UDP, "caller@u/1");
    connect_signaling(caller, callee);
    install(caller, {r}, "callee@u/1");
    install(callee, {r}, "caller@u/1");
    /* What signaling exchanges: keys crosswise and the host candidates. */
    for (Side *s : {caller, callee})
        ASSERT_EQ(ko_transport_p2p_gather_local_candidates(s->tp), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_p2p_set_tx_key(caller->tp, kKeyA, 16), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_p2p_set_rx_key(caller->tp, kKeyB, 16), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_p2p_set_tx_key(callee->tp, kKeyB, 16), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_p2p_set_rx_key(callee->tp, kKeyA, 16), PJ_SUCCESS);
    auto swap = [](Side *from, Side *to) {
        ko_transport_cand_t c[KO_TRANSPORT_P2P_MAX_CANDS];
        unsigned n = 0;
        ASSERT_EQ(ko_transport_p2p_get_local_candidates(from->tp, c, KO_TRANSPORT_P2P_MAX_CANDS,
                                                        &n),
                  PJ_SUCCESS);
        ASSERT_EQ(n, 1u);
        ASSERT_EQ(ko_transport_p2p_add_remote_candidates(to->tp, c, (int)n), PJ_SUCCESS);
    };
    swap(caller, callee);
    swap(callee, caller);
    ASSERT_EQ(ko_transport_p2p_start_relay_binds(caller->tp), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_p2p_start_relay_binds(callee->tp), PJ_SUCCESS);
    ASSERT_TRUE(pump_until([&] { return callee->t->cfg.elected_relay >= 0; }));
    for (Side *s : {caller, callee}) {
        ASSERT_EQ(s->tp->op->attach(s->tp, s, &on_rtp, &on_rtcp, nullptr, 0, 0), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_transport_media_start(s->tp, nullptr, nullptr, nullptr, 0),
                  PJ_SUCCESS);
    }
    /* The checks run from the 100 ms upkeep on the scripted clock. */
    auto tick_until = [&](const std::function<bool()> &pred) {
        for (int i = 0; i < 2000; ++i) {
            advance(KO_TP_UPKEEP_MS);
            if (pump_until(pred, 5))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(tick_until([&] {
        return caller->t->best_cand_pair_idx >= 0 && callee->t->best_cand_pair_idx >= 0;
    }));
    EXPECT_GE(caller->count(KO_TP_EVENT_P2P_SUCCEEDED), 1u);
    EXPECT_TRUE(ko_transport_p2p_has_best_cand_pair(caller->tp));

    const pj_uint64_t relay_before = caller->t->stats.rtp_tx_relay;
    for (pj_uint16_t seq = 0; seq < 3; ++seq) {
        auto p = rtp_packet(seq, 100);
        ASSERT_EQ(caller->tp->op->send_rtp(caller->tp, p.data(), p.size(), nullptr), PJ_SUCCESS);
    }
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard<std::mutex> g(callee->mu);
        return callee->media.size() == 3;
    }));
    EXPECT_EQ(callee->media[2], rtp_packet(2, 100));
    EXPECT_EQ(caller->t->stats.rtp_tx_p2p, 3u);
    EXPECT_EQ(caller->t->stats.rtp_tx_relay, relay_before);
    EXPECT_GE(callee->t->last_rx_pair, 0);
    EXPECT_EQ(callee->t->stats.rtp_rx_p2p, 3u);

    /* The callee's direct path dies: it stops checks and answers and
     * sends over the relay. After 5 s without peer-to-peer media the
     * caller follows back to the relay. */
    ko_mutex_lock(callee->t->list_mutex);
    callee->t->p2p_runtime_enabled = 0;
    ko_p2p_reset_locked(callee->t);
    ko_mutex_unlock(callee->t->list_mutex);
    advance(KO_TP_P2P_SILENCE_MS);
    auto q = rtp_packet(500, 80);
    ASSERT_EQ(callee->tp->op->send_rtp(callee->tp, q.data(), q.size(), nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard<std::mutex> g(caller->mu);
        return !caller->media.empty();
    }));
    EXPECT_EQ(caller->t->best_cand_pair_idx.load(), -1);
    EXPECT_EQ(caller->t->p2p_to_relay_switches, 1u);
    EXPECT_TRUE(log_.contains("Switch tx traffic from P2P to relay, since the new rx data is "
                              "from relay."));
    auto p = rtp_packet(9, 100);
    ASSERT_EQ(caller->tp->op->send_rtp(caller->tp, p.data(), p.size(), nullptr), PJ_SUCCESS);
    EXPECT_EQ(caller->t->stats.rtp_tx_relay, relay_before + 1);
}

} // namespace
