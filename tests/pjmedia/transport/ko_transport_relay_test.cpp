/* The call transport against the in-process relay on loopback: binding
 * over UDP, the fall-back to TCP, dead relays, kRelayBindsFailed, the
 * allocate-error mask, and two transports that elect one relay and send
 * media to each other through it. Time-driven duties run on a scripted
 * clock stepped by the test; only the sockets run on their own. */
#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_transport_test_relay.h"
#include "ko_transport_test_sides.h"

#include <ko_relay_server.h>

#include <pjmedia/transport/ko_transport_active_sock.h>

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

class TransportRelayTest : public TwoSidesTest
{
};

TEST_F(TransportRelayTest, BindsOverUdpAndReportsTheReflexiveAddress)
{
    ko_relay_server *relay = start_relay(7);
    Side *a = make_side(false, VOIP_TP_POLICY_UDP, "callee@u/1");
    install(a, {relay}, "callee@u/1");
    ASSERT_EQ(ko_transport_p2p_start_relay_binds(a->tp), PJ_SUCCESS);
    ASSERT_TRUE(pump_until([&] { return bound(a, 0, 0) && a->count(KO_TP_EVENT_REFLEXIVE_CAND); }));
    EXPECT_TRUE(log_.contains("Bind request sent for relay 0: 127.0.0.1:"));
    EXPECT_TRUE(log_.contains("Received priority 7 from allocate response"));

    /* The reflexive address is the transport's own socket on loopback. */
    pj_sockaddr own;
    ASSERT_EQ(ko_transport_get_sock_bound_addr(a->t->ifaces[0].sock[0], &own), PJ_SUCCESS);
    std::vector<pj_uint8_t> ev;
    for (auto &e : a->events)
        if (e.first == KO_TP_EVENT_REFLEXIVE_CAND)
            ev = e.second;
    ASSERT_EQ(ev.size(), sizeof(ko_tp_event_cand_t));
    ko_tp_event_cand_t cand;
    std::memcpy(&cand, ev.data(), sizeof(cand));
    EXPECT_EQ(pj_sockaddr_cmp(&cand.addr, &own), 0);

    /* Two binds a burst (the default); the second answer does not bind
     * again nor report the candidate twice. */
    ko_relay_server_stats st;
    ASSERT_EQ(ko_relay_server_get_stats(relay, &st), PJ_SUCCESS);
    EXPECT_EQ(st.allocs, 2u);
    EXPECT_EQ(a->count(KO_TP_EVENT_REFLEXIVE_CAND), 1u);
}

TEST_F(TransportRelayTest, FallsBackToTcpWhenUdpIsDropped)
{
    ko_relay_server *relay = start_relay();
    ko_relay_faults f{};
    f.drop_udp = 1;
    set_faults(relay, f);
    Side *a = make_side(false, VOIP_TP_POLICY_UDP | VOIP_TP_POLICY_TCP, "callee@u/1");
    install(a, {relay}, "callee@u/1");
    ASSERT_EQ(ko_transport_p2p_start_relay_binds(a->tp), PJ_SUCCESS);
    EXPECT_EQ(a->t->proto, 0);

    /* Not before the UDP bind time-out for TCP (5,000 ms by default). */
    advance(params_->re.udp_bind_timeout_for_tcp_in_msec - 200);
    EXPECT_FALSE(a->t->simultaneous_tcp);
    advance(300);
    EXPECT_TRUE(a->t->simultaneous_tcp);
    EXPECT_TRUE(log_.contains("Start TCP bind after"));
    /* The first TCP send only opens the connection; the bind goes out when
     * it completes. */
    ASSERT_TRUE(pump_until([&] { return bound(a, 0, 1); }));
    EXPECT_TRUE(log_.contains("send bind request to relay 0 upon tcp connection completes"));
    EXPECT_FALSE(bound(a, 0, 0));
}

TEST_F(TransportRelayTest, NoRelayAnsweringRaisesRelayBindsFailedOnce)
{
    ko_relay_server *relay = start_relay();
    ko_relay_faults f{};
    f.mute = 1;
    set_faults(relay, f);
    Side *a = make_side(false, VOIP_TP_POLICY_UDP, "callee@u/1");
    install(a, {relay}, "callee@u/1");
    ASSERT_EQ(ko_transport_p2p_start_relay_binds(a->tp), PJ_SUCCESS);
    const pj_uint32_t retries = params_->re.relay_bind_params[0].max_bind_retries;
    const pj_uint32_t timeout = params_->re.relay_bind_params[0].bind_timeout_in_msec;
    /* All retries but the time-out of the last one: not yet. */
    advance((pj_uint64_t)(retries - 1) * timeout);
    EXPECT_EQ(a->t->conns[0].bind[0].retries, (pj_int32_t)retries);
    EXPECT_EQ(a->count(KO_TP_EVENT_RELAY_BINDS_FAILED), 0u);
    advance(timeout);
    EXPECT_EQ(a->count(KO_TP_EVENT_RELAY_BINDS_FAILED), 1u);
    EXPECT_TRUE(log_.contains("No relay is responsive, send kRelayBindsFailed event to app"));
    advance(3 * timeout);
    EXPECT_EQ(a->count(KO_TP_EVENT_RELAY_BINDS_FAILED), 1u);
    /* Every retry was a burst of two the relay saw and did not answer. */
    struct Want
    {
        unsigned allocs;
    } want{retries * params_->re.relay_bind_params[0].num_binds_in_a_burst};
    EXPECT_EQ(ko_relay_server_wait_stats(
                  relay,
                  [](const ko_relay_server_stats *st, void *u) {
                      return st->allocs == static_cast<Want *>(u)->allocs ? 1 : 0;
                  },
                  &want, 5000),
              PJ_SUCCESS);
}

TEST_F(TransportRelayTest, AllocateErrorCodesSetTheirMaskBits)
{
    struct Case
    {
        int code;
        pj_uint32_t mask;
    } cases[] = {{401, 1}, {450, 2}, {451, 4}, {452, 8}, {500, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        ko_relay_server *relay = start_relay();
        ko_relay_faults f{};
        f.alloc_error = c.code;
        set_faults(relay, f);
        Side *a = make_side(false, VOIP_TP_POLICY_UDP, "callee@u/1");
        install(a, {relay}, "callee@u/1");
        log_.clear();
        ASSERT_EQ(ko_transport_p2p_start_relay_binds(a->tp), PJ_SUCCESS);
        char line[64];
        std::snprintf(line, sizeof(line), "Received alloc error response (code:%d", c.code);
        ASSERT_TRUE(pump_until([&] { return log_.contains(line); }));
        EXPECT_EQ(alloc_error_mask(a), c.mask);
        EXPECT_FALSE(bound(a, 0, 0));
        drop_sides();
    }
}

TEST_F(TransportRelayTest, TwoTransportsElectOneRelayAndExchangeMedia)
{
    ko_relay_server *r1 = start_relay();
    ko_relay_server *r2 = start_relay();
    Side *caller = nullptr, *callee = nullptr;
    start_pair({r1, r2}, VOIP_TP_POLICY_UDP, &caller, &callee);
    ASSERT_FALSE(HasFatalFailure());

    /* The caller reports its latencies, the callee elects and tells it;
     * both then send to the same relay address. The election is read
     * under the transport's lock: the caller takes the relay and its
     * address in one step the test must not see half done. */
    struct Election
    {
        int relay;
        pj_sockaddr dest;
    };
    auto election = [](Side *s) {
        ko_mutex_lock(s->t->rapi_mutex);
        Election e{s->t->cfg.elected_relay, s->t->media_dest};
        ko_mutex_unlock(s->t->rapi_mutex);
        return e;
    };
    ASSERT_TRUE(pump_until([&] {
        const Election a = election(caller), b = election(callee);
        return callee->count(KO_TP_EVENT_RELAY_ELECTED) &&
               callee->count(KO_TP_EVENT_RELAY_CONNECTED) && a.relay >= 0 && a.relay == b.relay && pj_sockaddr_cmp(&a.dest, &b.dest) == 0;
    })) << "caller relay " << election(caller).relay << ", callee relay " << election(callee).relay;

    for (Side *s : {caller, callee}) {
        ASSERT_EQ(s->tp->op->attach(s->tp, s, &on_rtp, &on_rtcp, nullptr, 0, 0), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_transport_media_start(s->tp, nullptr, nullptr, nullptr, 0),
                  PJ_SUCCESS);
    }
    for (pj_uint16_t seq = 0; seq < 5; ++seq) {
        auto p = rtp_packet(seq, 160);
        ASSERT_EQ(caller->tp->op->send_rtp(caller->tp, p.data(), p.size(), nullptr), PJ_SUCCESS);
        auto q = rtp_packet((pj_uint16_t)(100 + seq), 80);
        ASSERT_EQ(callee->tp->op->send_rtp(callee->tp, q.data(), q.size(), nullptr), PJ_SUCCESS);
    }
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard<std::mutex> g1(caller->mu), g2(callee->mu);
        return caller->media.size() >= 5 && callee->media.size() >= 5;
    }));
    {
        std::lock_guard<std::mutex> g1(caller->mu), g2(callee->mu);
        EXPECT_EQ(callee->media.size(), 5u);
        EXPECT_EQ(caller->media.size(), 5u);
        EXPECT_EQ(callee->media[0], rtp_packet(0, 160));
        EXPECT_EQ(caller->media[4], rtp_packet(104, 80));
    }
    EXPECT_GE(callee->count(KO_TP_EVENT_RX_TRAFFIC_STARTED), 1u);
}

TEST_F(TransportRelayTest, ASilentRelayIsResetAndBoundAgain)
{
    ko_relay_server *relay = start_relay();
    Side *caller = nullptr, *callee = nullptr;
    start_pair({relay}, VOIP_TP_POLICY_UDP, &caller, &callee);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pump_until([&] { return caller->t->relay_active != 0; }));

    ko_relay_faults f{};
    f.drop_pct = 100;
    set_faults(relay, f);
    /* Replies already on their way land first: each would count as
     * traffic at the scripted time it arrives. */
    pump_until([] { return false; }, 200);
    log_.clear();
    advance(KO_TP_RELAY_SILENCE_MS + 200);
    EXPECT_TRUE(log_.contains("No data from relays, resetting relay contexts"));
    EXPECT_FALSE(bound(caller, 0, 0));
    EXPECT_EQ(caller->t->relay_resets, 1u);

    set_faults(relay, ko_relay_faults{});
    advance(params_->re.relay_bind_params[0].bind_timeout_in_msec + 200);
    EXPECT_TRUE(pump_until([&] { return bound(caller, 0, 0); }));
}

} // namespace
