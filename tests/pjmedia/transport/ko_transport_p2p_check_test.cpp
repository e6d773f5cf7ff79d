/* Peer-to-peer candidate pairs and checks: pair priorities and families,
 * the check timeouts, port predicting, the transaction-id ring, the
 * round-trip rule, the integrity of check messages, and two transports on
 * loopback that find the direct path, move media to it and go back to the
 * relay when it dies. Time-driven duties run on a scripted clock. */
#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_transport_test_relay.h"
#include "ko_transport_test_sides.h"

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

// The flag is set in the constructor, which gtest runs before SetUp and the test body, so it
// already holds when the first side is made.
class P2pPathTest : public TwoSidesTest
{
protected:
    P2pPathTest() { p2p_ = true; }
};

// The two keys share no byte, so a message signed with one cannot pass under the other. A
// transport from one() signs with kKeyA and verifies with kKeyB, so whatever a test forges in the
// peer's name must be signed with kKeyB to be accepted.
const pj_uint8_t kKeyA[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const pj_uint8_t kKeyB[16] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};

// A colon in the text selects IPv6, anything else IPv4. The port is given in host order. The cast
// is needed because pj_str takes a non-const pointer; it only wraps the text, so no copy is made.
pj_sockaddr ip(const char *text, pj_uint16_t port)
{
    pj_sockaddr a;
    pj_str_t s = pj_str(const_cast<char *>(text));
    const int af = std::strchr(text, ':') ? pj_AF_INET6() : pj_AF_INET();
    EXPECT_EQ(pj_sockaddr_init(af, &a, &s, port), PJ_SUCCESS);
    return a;
}

// Fields other than address and priority stay zero. The priority is the type rank that goes into
// the pair priority, and tests also pass ranks such as 7 or 9 just to force an order.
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
    // Gathering comes first, because a remote candidate can only form pairs with a local one that
    // exists. The helper uses EXPECT, since the ASSERT macros need a function that returns void.
    // Setting started by hand opens the way for checks without a media start.
    Side *one(bool callee = false)
    {
        Side *s = make_side(callee, VOIP_TP_POLICY_UDP, "peer@u/1");
        EXPECT_EQ(ko_transport_p2p_gather_local_candidates(s->tp), PJ_SUCCESS);
        EXPECT_EQ(ko_transport_p2p_set_tx_key(s->tp, kKeyA, 16), PJ_SUCCESS);
        EXPECT_EQ(ko_transport_p2p_set_rx_key(s->tp, kKeyB, 16), PJ_SUCCESS);
        s->t->started = 1;
        return s;
    }
    // The check tick runs with list_mutex held, and the flush follows once it is released. Tests
    // that call send_request directly keep the same order: lock, request, unlock, flush.
    void tick(Side *s)
    {
        ko_mutex_lock(s->t->list_mutex);
        ko_p2p_check_tick(s->t);
        ko_mutex_unlock(s->t->list_mutex);
        ko_tp_flush_sends(s->t);
    }
    // The counter covers negotiation packets in general, answers to the peer's requests included.
    // It equals the number of checks only while the side has answered no request, which holds in
    // the tests that use it, as nothing sends them any.
    pj_uint64_t checks_sent(Side *s) { return s->t->stats.p2p_neg_pkts; }
};

// The weaker end of a pair decides first and the stronger one breaks ties. Ranks 3 and 5 give 3 *
// 256 + 5 = 0x0305 in either order, so both ends compute the same priority for the same pair
// although local and remote are swapped between them.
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

// The side has one local host candidate, IPv4 with rank 2. The IPv6 candidate has the highest rank
// of the three, so its absence shows that the family is compared whatever the priority. The best
// IPv4 candidate is given last, so finding it at index 0 shows the sorting.
TEST_F(P2pCheckTest, PairsAreSortedAndIpv4NeverPairsWithIpv6)
{
    Side *s = one();
    std::vector<ko_transport_cand_t> cands = {rcand("127.0.0.1", 4000, 1),
                                              rcand("::1", 4000, 9),
                                              rcand("127.0.0.2", 4002, 7)};
    // The call succeeds even though one of the candidates forms no pair: a family mismatch costs
    // that pair alone and does not refuse the batch.
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(s->tp, cands.data(), 3), PJ_SUCCESS);
    ASSERT_EQ(s->t->cand_pair_count, 2u);
    EXPECT_TRUE(log_.contains("p2p add_cand_pair: refused candidate pair due to protocol mismatch"));
    /* Host 2 with 7 ranks above host 2 with peer-reflexive 1. */
    EXPECT_EQ(s->t->cand_pairs[0].priority, 0x0207u);
    // Local rank 2 with remote rank 1 gives 1 * 256 + 2, so here the remote end is the smaller one
    // and fills the high byte.
    EXPECT_EQ(s->t->cand_pairs[1].priority, 0x0102u);
}

// Drives one unanswered pair from its first check to failure and measures the time on the scripted
// clock, so the result is exact to the tick.
TEST_F(P2pCheckTest, APairFailsOnItsTwentiethTimeout)
{
    Side *s = one();
    ko_transport_cand_t c = rcand("127.0.0.1", 9, 2);   /* nobody answers there */
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(s->tp, &c, 1), PJ_SUCCESS);
    const pj_uint64_t start = clock_.mono.load();
    pj_uint64_t failed_at = 0;
    // The clock does not move once the failure is seen, so failed_at is the time of the very tick
    // that found it. Failure is due after 11900 ms, which is the 120th tick; 300 is only a bound
    // that ends the loop if the pair never fails. Zero in failed_at stands for not failed yet.
    for (int i = 0; i < 300 && !failed_at; ++i) {
        tick(s);
        if (s->t->cand_pairs[0].state == KO_TP_PAIR_FAILED)
            failed_at = clock_.mono.load();
        else
            clock_.advance(KO_TP_UPKEEP_MS);
    }
    ASSERT_NE(failed_at, 0u);
    EXPECT_EQ(s->t->cand_pairs[0].attempts, 20u);
    // One packet for each attempt: without port predicting a try never sends to more than the
    // candidate's own port.
    EXPECT_EQ(checks_sent(s), 20u);
    /* 500 ms a try with the default timeout; the try after a timeout
     * leaves on the next 100 ms tick. */
    EXPECT_EQ(failed_at - start, 19u * 600u + 500u);
    EXPECT_TRUE(log_.contains("Candidate pair 0 failed"));
}

// Attempts are counted from zero, so the sixth, seventh and eighth tries are the ones that fan
// out. Tries before and after them go to the candidate's own port alone.
TEST_F(P2pCheckTest, PortPredictingSendsToTheNextPortsOnAttemptsFiveToSeven)
{
    struct Case
    {
        // The expected count includes the candidate's own port. With a range of 3, port 40000 gets
        // packets on 40000 to 40003, which makes 4. Port 65534 has only 65535 above it, which
        // makes 2: the range stops at the last port and does not wrap to 0.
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
        // The side of the previous case goes away before the next one is made, so counters and
        // attempts start from zero for each port. The options are already in place when one()
        // makes the new side.
        drop_sides();
        take_anomaly();
        Side *s = one();
        ko_transport_cand_t c = rcand("127.0.0.1", k.port, 1);
        ASSERT_EQ(ko_transport_p2p_add_remote_candidates(s->tp, &c, 1), PJ_SUCCESS);
        std::vector<pj_uint64_t> per_attempt;
        // A try takes 500 ms to time out and the next leaves 100 ms later, so 50 ticks of 100 ms
        // see tries at 0, 600 and so on up to 4800 ms. That is nine, just what the assertion below
        // needs; a longer timeout would need more ticks.
        for (int i = 0; i < 10 * 5; ++i) {
            const pj_uint64_t before = checks_sent(s);
            tick(s);
            // Only ticks that sent something are recorded, so an index into per_attempt is the
            // attempt number and not the tick number.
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
    // The buffer is larger than the message needs and is cut to the written length at the end,
    // because receivers are handed size() as the packet length.
    std::vector<pj_uint8_t> out(512);
    ko_bytebuf msg, hdr;
    EXPECT_EQ(ko_bytebuf_init(&msg, out.data(), out.size()), PJ_SUCCESS);
    // The copy is taken before the first write, so it still stands at the start of the message
    // when finish_stun_msg gets it, while msg has moved past the header. Taken later, it would no
    // longer mark the header.
    hdr = msg;
    pj_uint8_t t[STUN_TID_LEN];
    // The header writer gets a local copy, so the caller's id, which is const, stays untouched.
    std::memcpy(t, tid, STUN_TID_LEN);
    EXPECT_EQ(write_stun_msg_hdr(&msg, type, 0, STUN_MAGIC_SEL_COOKIE, t, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(finish_stun_msg(&msg, &hdr, PJ_TRUE, nullptr, key, 16, PJ_FALSE), PJ_SUCCESS);
    out.resize(msg.pos);
    return out;
}

// Sends 81 requests on one pair, so the ring of 80 ids has overwritten the first. tids[0] is then
// the forgotten id and tids[80] the newest.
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
        // tid_next is the slot the next request will fill, so the newest id lies one slot back.
        // Adding the ring size before subtracting 1 keeps the unsigned value from going below
        // zero: with 80 slots, tid_next 0 gives slot 79.
        const unsigned last = (p->tid_next + KO_TP_PAIR_TIDS - 1) % KO_TP_PAIR_TIDS;
        // The id is copied out under the lock, since the slot is reused 80 requests later.
        tids.emplace_back(p->tids[last], p->tids[last] + STUN_TID_LEN);
        ko_mutex_unlock(s->t->list_mutex);
        ko_tp_flush_sends(s->t);
    }
    // The answers come from the address of the pair's remote candidate, so in each case only the
    // id or the key can be the reason for a refusal.
    pj_sockaddr src = c.addr;
    // The cases run on the same pair and their order matters: the refused ones must leave it
    // waiting, and the accepted one moves it to succeeded for good. The first has a right
    // signature with an old id, the second a known id with a wrong key, so each refusal has a
    // single cause.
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
        // Recognising a peer message does not depend on its signature: the wrongly signed one
        // passes here too and is refused only by the handler.
        ASSERT_TRUE(is_peer_msg(s->t, m.data(), m.size()));
        EXPECT_EQ(ko_p2p_on_peer_msg(s->t, &s->t->ifaces[0], m.data(), m.size(), &src), k.want);
        EXPECT_EQ(s->t->cand_pairs[0].state, k.state);
        ko_mutex_unlock(s->t->list_mutex);
    }
    EXPECT_TRUE(log_.contains("Error: Incoming P2P response for unmatched tid"));
    EXPECT_TRUE(log_.contains("Error: Dropping incoming P2P message (integrity check failed)"));
    EXPECT_EQ(s->t->best_cand_pair_idx.load(), 0);
}

// The same media packet is sent before and after the source is learned, and the two requests carry
// the same id. What changes the outcome is thus the signature alone.
TEST_F(P2pCheckTest, AnUnknownSourceIsLearnedOnlyFromASignedRequestAndItsMediaDroppedBefore)
{
    Side *s = one();
    ko_transport_cand_t c = rcand("127.0.0.1", 9, 2);
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(s->tp, &c, 1), PJ_SUCCESS);
    pj_sockaddr stranger = ip("127.0.0.1", 4444);
    std::vector<pj_uint8_t> rtp(60, 0);
    // 0x80 is RTP version 2 without padding, extension or contributing sources; 120 is a payload
    // type with the marker bit clear. The packet must look like real media to reach the check of
    // its source.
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
    // A learned address gets the peer-reflexive rank, below that of a host candidate, so a
    // signaled host candidate is preferred over it.
    EXPECT_EQ(s->t->cfg.remote_cands[1].priority, (pj_uint32_t)KO_TP_CAND_PEER_REFLEXIVE);
    EXPECT_EQ(s->t->stats.p2p_neg_pkts, 1u);    /* the response */
    EXPECT_EQ(ko_tp_receive(s->t, 0, rtp.data(), rtp.size(), &stranger), PJ_SUCCESS);
    EXPECT_EQ(s->t->rx_dropped_peer, 1u);
}

// The direct path may be at most the threshold slower than the relay, with equality still allowed.
// It also needs one answered check, and the relay must have its three samples; the direct path is
// accepted with a single sample.
TEST_F(P2pCheckTest, TheRoundTripRuleKeepsMediaOnAFasterRelay)
{
    tweak_ = [](voip_tp_params_t *o) {
        o->rtt_stats_enable_collection = 1;
        o->rtt_stats_enable_switch = 1;
        o->rtt_stats_switch_threshold = 20;
        o->rtt_stats_sample_size = 3;
    };
    Side *s = one();
    // The first two rows have a direct path far faster than the relay, so only the missing answer
    // or the missing sample can turn them down. Each row sets all the inputs, so none depends on
    // the one before.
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

// Builds a pair that has succeeded without any real exchange, then lets the clock run to one
// millisecond before the limit and to the limit itself.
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
        // State, verified flag and time of the last answer are filled in before the pair is made
        // the best one, as a real answer would have left them.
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
        // Silence counts from the last answer, not from the check that followed it. 100 ms have
        // already passed since then, so they are taken off to land on exactly 4999 or 5000 ms.
        clock_.advance(k.silence_ms - 100);
        auto pkt = rtp_packet(1, 40);
        // No tick runs after the clock has moved, so it is the send itself that notices the
        // silence. The packet that notices it still leaves on the direct path, hence one direct
        // packet in both cases; only what follows goes to the relay.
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

// Both sides must have gathered before candidates are swapped, and both relay binds start
// afterwards, so the relay is there to carry media when the direct path is gone. Then media is
// shown on the direct path, and last the callee's path is cut.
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
    // ASSERT returns from the lambda only, so a failure here is recorded but does not stop the
    // test body. One candidate is expected from each side, its IPv4 host address.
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
        // Packets cross loopback in real time while timeouts follow the scripted clock. The short
        // pump after each step lets answers arrive before the clock moves on; 2000 steps bound the
        // wait at 200 seconds of scripted time.
        for (int i = 0; i < 2000; ++i) {
            advance(KO_TP_UPKEEP_MS);
            if (pump_until(pred, 5))
                return true;
        }
        return false;
    };
    /* Event 3 leaves from the worker's queue, a step after the pair. */
    ASSERT_TRUE(tick_until([&] {
        return caller->t->best_cand_pair_idx >= 0 && callee->t->best_cand_pair_idx >= 0 &&
               caller->count(KO_TP_EVENT_P2P_SUCCEEDED) >= 1;
    }));
    EXPECT_TRUE(ko_transport_p2p_has_best_cand_pair(caller->tp));

    // The relay count is taken as a baseline, so packets that used the relay before the pair was
    // found do not matter. The three packets below must leave it unchanged.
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
    // Both steps happen under one hold of list_mutex, so the upkeep cannot run a check between
    // them. With the flag cleared first, the callee does not build its path anew after the reset.
    callee->t->p2p_runtime_enabled = 0;
    ko_p2p_reset_locked(callee->t);
    ko_mutex_unlock(callee->t->list_mutex);
    // The silence limit is passed before the callee sends, because a relay packet alone is no
    // reason to leave a direct path that still delivers. This packet then makes the caller switch,
    // without waiting for its own send.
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
