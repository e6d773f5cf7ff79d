/* The alternate network test against the in-process relay on 127.0.0.1,
 * with loopback addresses (127.0.0.2, 127.0.0.3) declared as the other
 * networks: the ping rounds and the evaluation on a scripted clock, the
 * thresholds, interface discovery, the cellular data limit and the
 * address helpers. */
#include "ko_test.h"
#include "ko_test_alt_ifaces.h"
#include "ko_test_endpt.h"
#include "ko_transport_test_relay.h"

#include <ko_relay_server.h>

#include <pjmedia/transport/ko_transport_active_sock.h>

#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using ko_alt_test::Ifaces;

// Time in milliseconds that only the tests move. The transport gets the address of the fixture's
// instance in make(), so its timers fire by script and not by real time.
struct Clock
{
    std::atomic<pj_uint64_t> mono{1000000};
};

// Both callbacks read the same counter, so monotonic and wall time advance together and no test
// sees the two drift apart.
pj_uint64_t clock_mono(void *u) { return static_cast<Clock *>(u)->mono.load(); }
pj_uint64_t clock_wall(void *u) { return static_cast<Clock *>(u)->mono.load(); }

/* Events with their 4-byte value. */
struct Events
{
    // Guards list: on_event appends under it and values() copies under it, so a delivery and a
    // check can't collide.
    std::mutex mu;
    std::vector<std::pair<int, pj_uint32_t>> list;

    // Gives the values of one event code in delivery order. An empty result means that the event
    // did not come, which many tests check just before a deadline.
    std::vector<pj_uint32_t> values(int code)
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<pj_uint32_t> out;
        for (auto &e : list)
            if (e.first == code)
                out.push_back(e.second);
        return out;
    }
};

// The user pointer is the fixture's ev_, as passed to ko_transport_p2p_create. Only the two listed
// codes have their data read; other events are still recorded, with 0xFFFFFFFF in place of a
// value.
pj_status_t on_event(int code, const void *data, void *user)
{
    Events *ev = static_cast<Events *>(user);
    pj_uint32_t v = 0xFFFFFFFF;
    if (data &&
        (code == KO_TP_EVENT_ALT_NET_TEST_DONE || code == KO_TP_EVENT_NETWORK_CONDITION)) {
        // Copied bytewise, since a void pointer promises nothing about alignment.
        std::memcpy(&v, data, sizeof(v));
    }
    std::lock_guard<std::mutex> g(ev->mu);
    ev->list.emplace_back(code, v);
    return PJ_SUCCESS;
}

// Global because drop_datagram takes no state of the test from its arguments. The test that uses
// it sets it back to 0 before the first ping.
std::atomic<unsigned> g_dropped{0};

/* The default socket of the Done-when case: what reaches it is lost. */
pj_bool_t drop_datagram(ko_transport_active_sock *, void *, pj_size_t, const pj_sockaddr_t *, int,
                        pj_status_t)
{
    ++g_dropped;
    // The test waits for ten calls of this callback, so reading must go on after each datagram.
    return PJ_TRUE;
}

// Prints the address without its port. Anything that is not IPv4, such as a zeroed address, gives
// "", which is how the verdict cases write that no alternative was taken.
std::string ip_of(const pj_sockaddr &a)
{
    char buf[PJ_INET6_ADDRSTRLEN] = "";
    if (a.addr.sa_family != pj_AF_INET())
        return "";
    return pj_sockaddr_print(&a, buf, sizeof(buf), 0);
}

// SetUp makes only the relay. Each test calls make() itself, because the interfaces and parameters
// have to be fixed before the transport exists, and then drives the worker through run() and
// tick() on its own thread.
class AltNetworkTest : public ko_tp_test::RelayEndptTest
{
protected:
    void SetUp() override
    {
        RelayEndptTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so the failure has to
        // be looked for here before going on.
        if (HasFatalFailure())
            return;
        ko_relay_server_cfg cfg;
        ko_relay_server_cfg_default(&cfg);
        cfg.ip = "127.0.0.1";
        std::memcpy(cfg.key, ko_tp_test::kKey, sizeof(ko_tp_test::kKey));
        cfg.key_len = sizeof(ko_tp_test::kKey);
        ASSERT_EQ(ko_relay_server_create(&cfg, &relay_), PJ_SUCCESS);
    }

    void TearDown() override
    {
        // Teardown runs from the user to the used: the transport goes before the relay it pings
        // and the endpoint it was created on. The null checks cover a SetUp or make() that stopped
        // early.
        net_.reset();
        if (tp_) {
            EXPECT_EQ(ko_transport_p2p_destroy(tp_), PJ_SUCCESS);
        }
        if (relay_) {
            EXPECT_EQ(ko_relay_server_destroy(relay_), PJ_SUCCESS);
        }
        endpt_.reset();
        EngineTest::TearDown();
    }

    /* A transport bound to 127.0.0.1 with the relay installed; world
     * declares the interfaces. */
    void make(const Ifaces &world, void (*tune)(voip_tp_params_t *) = nullptr)
    {
        net_ = std::make_unique<ko_alt_test::Scope>(world);
        ko_transport_p2p_cbs_t cbs{};
        cbs.on_event = &on_event;
        ASSERT_EQ(ko_transport_p2p_create(endpt_->get(), &cbs, nullptr, &ev_, 0, 0, nullptr,
                                          PJ_FALSE, 0, nullptr, &tp_),
                  PJ_SUCCESS);
        // The same transport seen through its internal struct. It is not a second object: TearDown
        // destroys it once, through tp_.
        t_ = ko_tp_from(tp_);
        ko_tp_clock_t c{&clock_mono, &clock_wall, &clock_};
        // The clock goes in before the options and the socket, so that these steps already run on
        // scripted time.
        ASSERT_EQ(ko_tp_set_clock(t_, &c, PJ_TRUE), PJ_SUCCESS);
        // A copy, so what tune changes stays with this transport and params_ keeps its values.
        voip_tp_params_t tpo = params_->tp;
        tpo.disable_p2p_transport = 1;
        if (tune)
            tune(&tpo);
        ko_transport_p2p_call_opts_t call{};
        ASSERT_EQ(ko_transport_p2p_apply_options(tp_, &tpo, &params_->xor_cipher, &params_->re,
                                                 &params_->sfu, &call),
                  PJ_SUCCESS);
        ko_tp_test::install_relays(tp_, {relay_}, "peer@u/1");
        ASSERT_EQ(ko_tp_create_sock(t_, 0), PJ_SUCCESS);
    }

    // A muted relay still counts the pings it receives but sends no answers. The tests can then
    // check the ping totals and supply exact pong numbers through pongs().
    void mute_relay()
    {
        ko_relay_faults f{};
        f.mute = 1;
        ASSERT_EQ(ko_relay_server_set_faults(relay_, &f), PJ_SUCCESS);
    }

    /* Moves the scripted clock on in 10 ms steps, running the worker. */
    void run(pj_uint64_t ms)
    {
        // Whole steps only: a span that is not a multiple of 10 is rounded up, so run(455) would
        // move the clock 460 ms. Use tick() for exact single milliseconds.
        for (pj_uint64_t done = 0; done < ms; done += 10) {
            clock_.mono += 10;
            (void)ko_tp_step(t_);
        }
    }

    // One jump and one worker step, however large ms is. Timers that fall due inside the jump are
    // all met by that single step, so tests with several rounds use run() instead.
    void tick(pj_uint64_t ms)
    {
        clock_.mono += ms;
        (void)ko_tp_step(t_);
    }

    // Hands answers straight to the pong handler with no datagram involved. Interface 0 is the
    // default and 1 onwards are the alternatives in their declared order. The count is capped by
    // the rounds sent so far, so call this after the rounds have gone out.
    void pongs(unsigned iface, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i)
            ko_tp_alt_on_pong(t_, iface, t_->cfg.cur_tid);
    }

    // Reads the internal counter under altnet_mutex, the lock that the other accesses to this
    // state in the tests take too.
    unsigned counted_pongs(unsigned iface)
    {
        ko_mutex_lock(t_->altnet_mutex);
        const unsigned n = t_->altnet->test.pongs[iface];
        ko_mutex_unlock(t_->altnet_mutex);
        return n;
    }

    ko_transport_alt_view_t view()
    {
        ko_transport_alt_view_t v;
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and can't be
        // used in a function that returns one.
        EXPECT_EQ(ko_transport_alt_get_view(tp_, &v), PJ_SUCCESS);
        return v;
    }

    /* The active socket off the default interface on Wi-Fi: where the
     * cellular counters count. */
    void on_cellular_alternative()
    {
        // Writes the two fields directly and leaves the sockets alone, so the byte counters can be
        // tested without running a network test first. Medium 2 is Wi-Fi.
        ko_mutex_lock(t_->altnet_mutex);
        t_->iface0_is_default = 0;
        t_->net_medium = 2;
        ko_mutex_unlock(t_->altnet_mutex);
    }

    std::unique_ptr<ko_alt_test::Scope> net_;
    ko_relay_server *relay_ = nullptr;
    pjmedia_transport *tp_ = nullptr;
    transport_p2p *t_ = nullptr;
    // The transport keeps pointers to clock_ and ev_. Both outlive it, because TearDown destroys
    // the transport before the fixture's members go.
    Clock clock_;
    Events ev_;
};

Ifaces three_networks(const char *host_ip)
{
    return Ifaces{{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, host_ip, "127.0.0.1"};
}

/* ------------------------------------------------------ rounds and timing */

/* With the defaults ten rounds of pings leave through both sockets 50 ms
 * apart, and the verdict comes (10 - 1) * 50 + 2,000 ms after the start. */
TEST_F(AltNetworkTest, DefaultsEvaluateAfter2450Ms)
{
    make(ko_alt_test::two_networks());
    mute_relay();
    ASSERT_EQ(ko_transport_alt_start_network_test(tp_, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(view().test_state, KO_TP_ALT_TESTING);
    EXPECT_EQ(view().alt_conns, 1u);

    // Ten rounds span 9 * 50 = 450 ms, so 500 ms covers them all. Two sockets times ten rounds
    // gives the 20 pings expected below.
    run(500);
    EXPECT_TRUE(log_.contains("fallback to relay 0"));
    struct Want
    {
        unsigned pings;
    } want{20};
    // The datagrams cross real sockets, so scripted time says nothing about their arrival: this
    // waits in real time, up to 5 seconds. The callback can't capture, hence the Want struct
    // passed as user data.
    EXPECT_EQ(ko_relay_server_wait_stats(
                  relay_,
                  [](const ko_relay_server_stats *s, void *u) {
                      return s->pings + s->payload_pings >= static_cast<Want *>(u)->pings ? 1 : 0;
                  },
                  &want, 5000),
              PJ_SUCCESS);
    ko_relay_server_stats st{};
    ASSERT_EQ(ko_relay_server_get_stats(relay_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.pings + st.payload_pings, 20u) << "no eleventh round";

    // The default interface answers each round, so the verdict is 0, stay where we are.
    pongs(0, 10);
    // 500 + 1,940 = 2,440 ms; the two ticks then land on 2,449 and 2,450, one on each side of the
    // deadline.
    run(1940);
    tick(9);    /* the start plus 2,449 ms */
    EXPECT_TRUE(ev_.values(KO_TP_EVENT_ALT_NET_TEST_DONE).empty());
    tick(1);
    EXPECT_EQ(ev_.values(KO_TP_EVENT_ALT_NET_TEST_DONE), std::vector<pj_uint32_t>{0});
}

TEST_F(AltNetworkTest, SecondStartIsPendingAndRestartBeginsAgain)
{
    make(ko_alt_test::two_networks());
    mute_relay();
    ASSERT_EQ(ko_transport_alt_start_network_test(tp_, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(ko_transport_alt_start_network_test(tp_, PJ_FALSE), PJ_EPENDING);
    EXPECT_TRUE(log_.contains("Testing network conditions is already in progress"));
    run(1000);
    /* A restart closes the sockets and opens them again. */
    ASSERT_EQ(ko_transport_alt_start_network_test(tp_, PJ_TRUE), PJ_SUCCESS);
    // The start refused with PJ_EPENDING is not counted: only the first one and the restart are.
    EXPECT_EQ(view().tests_started, 2u);
    EXPECT_EQ(view().alt_conns, 1u);
    // The first test would have been judged 1,450 ms after the restart. Silence up to 2,440 ms
    // shows that its timer was cancelled and that the new test counts from its own start.
    run(2440);
    EXPECT_TRUE(ev_.values(KO_TP_EVENT_ALT_NET_TEST_DONE).empty()) << "the first test's timer left";
    /* Finished without a better interface: the next start re-uses them. */
    run(10);
    EXPECT_EQ(view().test_state, KO_TP_ALT_FINISHED);
    ASSERT_EQ(ko_transport_alt_start_network_test(tp_, PJ_FALSE), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("re-use existing alternative sockets"));
    ASSERT_EQ(ko_transport_alt_set_test_state(tp_, KO_TP_ALT_IDLE), PJ_SUCCESS);
    // Going back to idle is what closes the alternative sockets; a finished test keeps them open
    // for the next start.
    EXPECT_EQ(view().alt_conns, 0u);
    /* Installing the hooks again on a running test gives its sockets up. */
    ASSERT_EQ(ko_transport_alt_start_network_test(tp_, PJ_FALSE), PJ_SUCCESS);
    ko_transport_alt_hooks_t hooks{};
    ASSERT_EQ(ko_transport_alt_init(tp_, &hooks), PJ_SUCCESS);
    EXPECT_EQ(view().alt_conns, 0u);
    EXPECT_EQ(view().test_state, KO_TP_ALT_IDLE);
    // Longer than the 2,450 ms of a full test, so a timer that survived the new init would have
    // shown itself.
    run(2500);
    EXPECT_TRUE(ev_.values(KO_TP_EVENT_ALT_NET_TEST_DONE).empty());
}

/* ------------------------------------------------------------ the verdict */

struct VerdictCase
{
    const char *name;
    // Address reported as the default host's. An alternative with this address is preferred over
    // one with lower loss, as long as it passes the threshold.
    const char *host_ip;
    unsigned rounds;
    unsigned def_pongs;
    std::vector<unsigned> alt_pongs;        /* 127.0.0.2, 127.0.0.3 */
    std::vector<pj_uint32_t> events;        /* values of event 14 */
    // The raw number of test_state after the evaluation.
    int state;
    const char *taken;                      /* "" none */
};

class AltVerdictTest : public AltNetworkTest, public ::testing::WithParamInterface<VerdictCase>
{
};

// make() takes tune as a plain function pointer, so the lambda can't capture the case. The round
// count travels through this global, which has to be set before make().
pj_uint32_t g_rounds = 10;

TEST_P(AltVerdictTest, LossAgainstTheThresholds)
{
    const VerdictCase &c = GetParam();
    g_rounds = c.rounds;
    make(three_networks(c.host_ip), [](voip_tp_params_t *tp) { tp->ping_alt_round_total = g_rounds; });
    mute_relay();
    ASSERT_EQ(ko_transport_alt_start_network_test(tp_, PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(view().alt_conns, 2u);
    /* Pongs are counted up to the rounds sent: given after the last one. */
    const unsigned eval_ms = c.rounds ? (c.rounds - 1) * 50 + 2000 : 2000;
    // When the last round is surely out. With 10 rounds that is 460 ms of the 2,450; with 20 it is
    // 960 of 2,950. With no rounds the test still runs its 2,000 ms.
    const unsigned sent_ms = c.rounds ? (c.rounds - 1) * 50 + 10 : 10;
    run(sent_ms);
    pongs(0, c.def_pongs);
    for (unsigned i = 0; i < c.alt_pongs.size(); ++i)
        pongs(1 + i, c.alt_pongs[i]);
    run(eval_ms - sent_ms);
    EXPECT_EQ(ev_.values(KO_TP_EVENT_ALT_NET_TEST_DONE), c.events);
    const ko_transport_alt_view_t v = view();
    EXPECT_EQ(v.test_state, c.state);
    EXPECT_EQ(ip_of(v.active_addr), c.taken);
}

// The default's loss is judged first: 9 of 10 answers is 0.1 and stays, 8 of 10 is 0.2 and looks
// for an alternative. An alternative must lose less than 0.1, so 9 of 10 fails while 19 of 20, at
// 0.05, passes. Among those that pass, the default host's address wins even over a loss of 0, then
// the lowest loss, then the first declared.
INSTANTIATE_TEST_SUITE_P(
    Cases, AltVerdictTest,
    ::testing::Values(
        VerdictCase{"default_answers", "127.0.0.1", 10, 9, {10, 10}, {0}, 1, ""},
        VerdictCase{"default_at_its_threshold", "127.0.0.1", 10, 8, {10, 0}, {1}, 1, "127.0.0.2"},
        VerdictCase{"nine_of_ten_is_not_below_0_1", "127.0.0.1", 10, 0, {9, 9}, {}, 2, ""},
        VerdictCase{"ten_of_ten_passes", "127.0.0.1", 10, 0, {9, 10}, {1}, 1, "127.0.0.3"},
        VerdictCase{"lowest_loss_wins", "127.0.0.1", 20, 0, {19, 20}, {1}, 1, "127.0.0.3"},
        VerdictCase{"default_host_address_wins", "127.0.0.2", 20, 0, {19, 20}, {1}, 1,
                    "127.0.0.2"},
        VerdictCase{"first_on_ties", "127.0.0.1", 20, 0, {20, 20}, {1}, 1, "127.0.0.2"},
        VerdictCase{"zero_rounds", "127.0.0.1", 0, 0, {}, {}, 0, ""}),
    [](const ::testing::TestParamInfo<VerdictCase> &i) { return std::string(i.param.name); });

// The alternative answers 10 of 10 and the default none, which would normally switch. The limit
// flag together with Wi-Fi overrules that: no event comes and the sockets are closed.
TEST_F(AltNetworkTest, OverTheCellularLimitOnWifiDoesNotSwitch)
{
    make(ko_alt_test::two_networks());
    mute_relay();
    ko_mutex_lock(t_->altnet_mutex);
    t_->altnet->over_limit = 1;
    t_->net_medium = 2;
    ko_mutex_unlock(t_->altnet_mutex);
    ASSERT_EQ(ko_transport_alt_start_network_test(tp_, PJ_FALSE), PJ_SUCCESS);
    run(460);
    pongs(1, 10);
    run(1990);
    EXPECT_TRUE(ev_.values(KO_TP_EVENT_ALT_NET_TEST_DONE).empty());
    EXPECT_EQ(view().test_state, KO_TP_ALT_OVER_LIMIT);
    EXPECT_EQ(view().alt_conns, 0u);
    EXPECT_TRUE(log_.contains("over non-default cellular data limit, don't switch"));
}

/* The relay answers the alternative socket's pings and none of the default
 * socket's arrive: the transport switches to 127.0.0.2. */
TEST_F(AltNetworkTest, SwitchesWhenOnlyTheAlternativeAnswers)
{
    make(ko_alt_test::two_networks());
    /* The default socket becomes one that loses what it receives. */
    ko_transport_active_sock *old = t_->ifaces[0].sock[0];
    pj_sockaddr lo;
    pj_str_t s = pj_str(const_cast<char *>("127.0.0.1"));
    // Port 0 lets the system choose a free port.
    ASSERT_EQ(pj_sockaddr_init(pj_AF_INET(), &lo, &s, 0), PJ_SUCCESS);
    ko_transport_active_sock_cb cb{};
    cb.on_data_recvfrom = &drop_datagram;
    // Sending still completes through the transport's own handler; only the receive side is
    // replaced.
    cb.on_data_sent = &ko_tp_on_data_sent;
    voip_asock_cfg_t cfg{};
    ko_transport_active_sock *lossy = nullptr;
    ASSERT_EQ(ko_transport_active_sock_create_with_sock(KO_ASOCK_KIND_UDP, t_->pool, t_->ioqueue,
                                                        &lo, &cfg, &cb, t_, 0, &lossy,
                                                        PJ_INVALID_SOCKET, nullptr),
              PJ_SUCCESS);
    // The slot is refilled before the old socket is closed, so the transport never holds a closed
    // one. No worker step can come between, as the test itself runs them.
    t_->ifaces[0].sock[0] = lossy;
    ASSERT_EQ(ko_transport_active_sock_close(old), PJ_SUCCESS);
    g_dropped = 0;

    ASSERT_EQ(ko_transport_alt_start_network_test(tp_, PJ_FALSE), PJ_SUCCESS);
    run(500);
    // Here the relay is not muted and the pongs are real, so the test has to pump until they
    // arrive and not merely advance the clock.
    ASSERT_TRUE(ko_tp_test::pump_until({t_}, [&] { return counted_pongs(1) == 10; }))
        << counted_pongs(1);
    // The relay did answer the default socket's ten pings. The answers were lost on receipt, which
    // leaves that interface at zero pongs.
    ASSERT_TRUE(ko_tp_test::pump_until({t_}, [&] { return g_dropped.load() == 10; }));
    EXPECT_EQ(counted_pongs(0), 0u);
    run(1950);
    EXPECT_EQ(ev_.values(KO_TP_EVENT_ALT_NET_TEST_DONE), std::vector<pj_uint32_t>{1});
    EXPECT_EQ(ip_of(view().active_addr), "127.0.0.2");
    EXPECT_TRUE(log_.contains("Test network success, switching to 127.0.0.2"));
}

/* With enable_ping_with_rtp_packet the default interface gets no ping of
 * its own: the media sent meanwhile goes to the relay inside pings, and
 * their answers are the default interface's pongs. */
TEST_F(AltNetworkTest, RtpPacketsRideInPingsDuringTheTest)
{
    make(ko_alt_test::two_networks(), [](voip_tp_params_t *tp) {
        tp->enable_ping_with_rtp_packet = 1;
    });
    pj_sockaddr relay_addr;
    ASSERT_EQ(ko_relay_server_get_addr(relay_, 0, &relay_addr), PJ_SUCCESS);
    // Sets by hand the state of a call whose media already flows through the relay, so no
    // connection setup is needed.
    ko_mutex_lock(t_->rapi_mutex);
    t_->relay_active = 1;
    t_->media_dest = relay_addr;
    t_->mtu = 1500;
    ko_mutex_unlock(t_->rapi_mutex);
    t_->started = 1;

    // A 12-byte RTP header and 160 bytes of payload. The first byte 0x80 means version 2 with no
    // padding, extension or CSRC; the second is payload type 120 with the marker bit clear.
    std::vector<pj_uint8_t> rtp(172, 0x5A);
    rtp[0] = 0x80;
    rtp[1] = 120;
    /* Before a test the packet goes out as it is. */
    ASSERT_EQ(ko_tp_send_rtp(t_, rtp.data(), rtp.size(), 0, 120), PJ_SUCCESS);

    ASSERT_EQ(ko_transport_alt_start_network_test(tp_, PJ_FALSE), PJ_SUCCESS);
    run(10);   /* the first round names the target */
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ko_tp_send_rtp(t_, rtp.data(), rtp.size(), 0, 120), PJ_SUCCESS);
    // Three pings are answered but only one pong counts, because pongs are capped by the rounds
    // sent and only one round has gone out.
    ASSERT_TRUE(ko_tp_test::pump_until({t_}, [&] { return counted_pongs(0) == 1; }));
    EXPECT_EQ(ko_relay_server_wait_stats(
                  relay_,
                  [](const ko_relay_server_stats *s, void *) {
                      return s->payload_pings >= 3 && s->pings >= 1 ? 1 : 0;
                  },
                  nullptr, 5000),
              PJ_SUCCESS);
    ko_relay_server_stats st{};
    ASSERT_EQ(ko_relay_server_get_stats(relay_, &st), PJ_SUCCESS);
    // The packet sent before the test is not among them, since it left without a ping around it.
    EXPECT_EQ(st.payload_pings, 3u) << "three packets inside pings";
    EXPECT_EQ(st.bad_integrity, 0u);
    EXPECT_EQ(st.pings, 1u) << "the first round pinged the alternative only";
}

/* -------------------------------------------------------------- discovery */

TEST_F(AltNetworkTest, OneInterfaceFailsAtOnce)
{
    make(Ifaces{{"127.0.0.1"}, "127.0.0.1", "127.0.0.1"});
    EXPECT_EQ(ko_transport_alt_start_network_test(tp_, PJ_FALSE), PJ_EIGNORED);
    const ko_transport_alt_view_t v = view();
    EXPECT_EQ(v.test_state, KO_TP_ALT_IDLE);
    EXPECT_EQ(v.test_failures, 1u);
    EXPECT_EQ(v.alt_conns, 0u);
    EXPECT_FALSE(ko_transport_alt_has_alternative(tp_));
    EXPECT_TRUE(log_.contains("count_alt=0, count_total=1"));
}

TEST_F(AltNetworkTest, AnAddressThatCannotBeBoundMakesNoSocket)
{
    make(Ifaces{{"127.0.0.1", "192.0.2.77"}, "127.0.0.1", "127.0.0.1"});
    EXPECT_EQ(ko_transport_alt_start_network_test(tp_, PJ_FALSE), PJ_EIGNORED);
    EXPECT_EQ(view().test_state, KO_TP_ALT_IDLE);
    EXPECT_TRUE(log_.contains("No alternative socket is created"));
}

TEST_F(AltNetworkTest, BindFailureSwitchTakesTheFirstAlternative)
{
    make(three_networks("127.0.0.1"));
    // Switches with no ping rounds at all. The call only queues the event; the next worker step
    // delivers it.
    ASSERT_EQ(ko_transport_alt_switch_on_bind_failure(tp_), PJ_SUCCESS);
    run(10);
    EXPECT_EQ(ev_.values(KO_TP_EVENT_ALT_NET_TEST_DONE), std::vector<pj_uint32_t>{1});
    const ko_transport_alt_view_t v = view();
    EXPECT_EQ(ip_of(v.active_addr), "127.0.0.2");
    EXPECT_TRUE(v.bind_failure_switch);
    // A switch caused by a bind failure does not count as being off the default network, although
    // the active address is an alternative.
    EXPECT_FALSE(ko_transport_alt_is_off_default_network(tp_));
    ASSERT_EQ(ko_transport_alt_clear_active_addr(tp_), PJ_SUCCESS);
    EXPECT_FALSE(view().active);
}

TEST_F(AltNetworkTest, BindFailureSwitchWithoutAlternativeGoesIdle)
{
    make(Ifaces{{"127.0.0.1"}, "127.0.0.1", "127.0.0.1"});
    EXPECT_EQ(ko_transport_alt_switch_on_bind_failure(tp_), PJ_EIGNORED);
    EXPECT_EQ(view().test_state, KO_TP_ALT_IDLE);
    EXPECT_FALSE(view().active);
}

TEST_F(AltNetworkTest, NetworkChange)
{
    make(Ifaces{{"127.0.0.2"}, "127.0.0.2", "127.0.0.2"});
    /* 127.0.0.1 of the active socket is gone. */
    EXPECT_EQ(ko_transport_p2p_check_network_change(tp_), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Current active network is no longer available"));
    EXPECT_FALSE(view().on_default);
    EXPECT_EQ(view().test_state, KO_TP_ALT_IDLE);
}

TEST_F(AltNetworkTest, NetworkChangeStartsATest)
{
    // The active address is still declared here, so the check keeps the default and goes on to
    // start a test.
    make(ko_alt_test::two_networks());
    mute_relay();
    EXPECT_EQ(ko_transport_p2p_check_network_change(tp_), PJ_SUCCESS);
    EXPECT_TRUE(view().on_default);
    EXPECT_EQ(view().test_state, KO_TP_ALT_TESTING);
    EXPECT_TRUE(log_.contains("Start checking network condition"));
}

TEST_F(AltNetworkTest, CheckReportRearmsAfterTheInterval)
{
    make(ko_alt_test::two_networks());
    ASSERT_EQ(ko_transport_alt_report_check(tp_, 7), PJ_SUCCESS);
    // The worker delivers the reported value on its next step. A second event with value 0 follows
    // 500 ms after the report: none at 490, one at 500.
    run(10);
    EXPECT_EQ(ev_.values(KO_TP_EVENT_NETWORK_CONDITION), std::vector<pj_uint32_t>{7});
    run(480);   /* 490 ms after the report */
    EXPECT_EQ(ev_.values(KO_TP_EVENT_NETWORK_CONDITION).size(), 1u);
    run(10);
    EXPECT_EQ(ev_.values(KO_TP_EVENT_NETWORK_CONDITION), (std::vector<pj_uint32_t>{7, 0}));
}

/* -------------------------------------------------------- the data limit */

TEST_F(AltNetworkTest, CellularLimitSwitchesBackAtTheLimit)
{
    make(three_networks("127.0.0.1"));
    /* Off the default interface on Wi-Fi the bytes count; elsewhere not. */
    ASSERT_EQ(ko_transport_alt_count_sent_bytes(tp_, 1000), PJ_SUCCESS);
    EXPECT_EQ(ko_transport_p2p_get_bytes_on_non_def_cell(tp_), 0u);
    on_cellular_alternative();
    // One byte short of 4,096 * 1,024 = 4,194,304. The next byte reaches the limit, which shows
    // that the switch back comes at the limit and not just above it.
    ASSERT_EQ(ko_transport_alt_count_sent_bytes(tp_, 4194303), PJ_SUCCESS);
    run(10);
    EXPECT_TRUE(ev_.values(KO_TP_EVENT_ALT_NET_TEST_DONE).empty());
    ASSERT_EQ(ko_transport_alt_count_sent_bytes(tp_, 1), PJ_SUCCESS);
    run(10);
    EXPECT_EQ(ev_.values(KO_TP_EVENT_ALT_NET_TEST_DONE), std::vector<pj_uint32_t>{2});
    EXPECT_EQ(ko_transport_p2p_get_bytes_on_non_def_cell(tp_), 4194304u);
    EXPECT_TRUE(view().over_limit);
    EXPECT_TRUE(log_.contains("over non-default cellular data limit, switching back to wifi"));
    /* Once over, nothing more happens. */
    ASSERT_EQ(ko_transport_alt_count_sent_bytes(tp_, 5000), PJ_SUCCESS);
    run(10);
    // The counter stops as well: the 5,000 bytes sent after the limit are not added.
    EXPECT_EQ(ko_transport_p2p_get_bytes_on_non_def_cell(tp_), 4194304u);
    EXPECT_EQ(ev_.values(KO_TP_EVENT_ALT_NET_TEST_DONE).size(), 1u);
}

/* An event delivered by the worker can tell whether its transport is being
 * stopped, so it does not wait for locks the stopping thread holds. */
struct StopProbe
{
    transport_p2p *t = nullptr;
    std::vector<int> seen;      /* the answer during each delivery */
};

pj_status_t probe_event(int code, const void *, void *user)
{
    StopProbe *p = static_cast<StopProbe *>(user);
    // Other events are ignored, so each condition event adds exactly two answers to seen.
    if (code != KO_TP_EVENT_NETWORK_CONDITION)
        return PJ_SUCCESS;
    p->seen.push_back(ko_transport_p2p_worker_stopping());
    // Set from inside the delivery, because the answer has to follow the flag while the worker is
    // still in the callback.
    p->t->stopping = 1;         /* what a stop sets before it joins the worker */
    p->seen.push_back(ko_transport_p2p_worker_stopping());
    p->t->stopping = 0;
    return PJ_SUCCESS;
}

TEST_F(AltNetworkTest, AnEventKnowsWhenItsWorkerIsStopping)
{
    make(ko_alt_test::two_networks());
    StopProbe probe;
    probe.t = t_;
    ko_transport_p2p_cbs_t cbs{};
    cbs.on_event = &probe_event;
    ASSERT_EQ(ko_transport_p2p_set_callbacks(tp_, &cbs, &probe), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_alt_report_check(tp_, 7), PJ_SUCCESS);
    // Short enough that only the first report arrives; the follow-up after 500 ms would add two
    // more answers.
    run(10);
    EXPECT_EQ(probe.seen, (std::vector<int>{0, 1}));
    t_->stopping = 1;
    EXPECT_FALSE(ko_transport_p2p_worker_stopping()) << "outside a delivery";
    // Cleared again so that TearDown destroys a transport that does not look half stopped.
    t_->stopping = 0;
}

/* The receive threads count bytes under the alternative network's lock
 * while the application changes the medium under the API lock: the medium
 * is read and written across the two. */
TEST_F(AltNetworkTest, CountingWhileTheMediumChanges)
{
    make(three_networks("127.0.0.1"));
    on_cellular_alternative();
    std::atomic<bool> stop{false};
    // Stands in for a receive thread. pjlib wants foreign threads registered before they use it,
    // and the descriptor must last as long as the thread, so it lives on the thread's own stack.
    std::thread counter([&] {
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        (void)pj_thread_register("alt-count", desc, &th);
        while (!stop.load())
            (void)ko_transport_alt_count_sent_bytes(tp_, 1);
    });
    // Alternates between medium 1 and 2, so counting is switched on and off while the other thread
    // counts.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(ko_transport_p2p_set_network_medium(tp_, 1 + i % 2, 1200), PJ_SUCCESS);
    stop = true;
    counter.join();
    ASSERT_EQ(ko_transport_p2p_set_network_medium(tp_, 2, 1200), PJ_SUCCESS);
    // Read after the join, with no other thread counting, so the difference of 10 is exact.
    const pj_uint64_t before = ko_transport_p2p_get_bytes_on_non_def_cell(tp_);
    ASSERT_EQ(ko_transport_alt_count_sent_bytes(tp_, 10), PJ_SUCCESS);
    EXPECT_EQ(ko_transport_p2p_get_bytes_on_non_def_cell(tp_), before + 10) << "Wi-Fi counts";
}

TEST_F(AltNetworkTest, BindFailureLimitAndZeroMeaningNoLimit)
{
    make(three_networks("127.0.0.1"), [](voip_tp_params_t *tp) {
        tp->non_def_cell_data_limit_in_kbytes = 0;
        tp->non_def_cell_data_limit_on_bind_failure_in_kbytes = 1;
    });
    on_cellular_alternative();
    ASSERT_EQ(ko_transport_alt_count_sent_bytes(tp_, 1u << 30), PJ_SUCCESS);
    EXPECT_FALSE(view().over_limit) << "0 KB: no limit";
    // From here on the bind failure limit of 1 KB applies instead of the 0 that means none, and
    // 1,024 bytes are enough to reach it.
    ASSERT_EQ(ko_transport_alt_switch_on_bind_failure(tp_), PJ_SUCCESS);
    on_cellular_alternative();
    ASSERT_EQ(ko_transport_alt_count_sent_bytes(tp_, 1024), PJ_SUCCESS);
    EXPECT_TRUE(view().over_limit);
}

TEST_F(AltNetworkTest, MediaBytesByPayloadType)
{
    make(ko_alt_test::two_networks());
    on_cellular_alternative();
    // The pairs sit on both sides of each range edge: 95 to 105 counts as video, 120 to 125 as
    // audio, and the neighbours 94, 106, 119 and 126 as neither.
    const struct
    {
        int pt;
        pj_uint64_t audio, video;
    } cases[] = {{94, 0, 0}, {95, 0, 10}, {105, 0, 10}, {106, 0, 0}, {119, 0, 0},
                 {120, 10, 0}, {125, 10, 0}, {126, 0, 0}, {72, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pt);
        // The counters are running totals over the whole loop, so each case compares the growth
        // and not the value.
        const pj_uint64_t a = ko_transport_p2p_get_audio_bytes_on_non_def_cell(tp_);
        const pj_uint64_t v = ko_transport_p2p_get_video_bytes_on_non_def_cell(tp_);
        ASSERT_EQ(ko_transport_alt_count_media_bytes(tp_, c.pt, 10), PJ_SUCCESS);
        EXPECT_EQ(ko_transport_p2p_get_audio_bytes_on_non_def_cell(tp_) - a, c.audio);
        EXPECT_EQ(ko_transport_p2p_get_video_bytes_on_non_def_cell(tp_) - v, c.video);
    }
}

TEST_F(AltNetworkTest, SeparateCellularSocketIsNotSupported)
{
    make(ko_alt_test::two_networks());
    EXPECT_EQ(ko_transport_alt_create_alt_sock(tp_), PJ_EIGNORED);
    EXPECT_EQ(ko_transport_alt_close_alt_sock(tp_), PJ_EIGNORED);
    // The refused calls leave the descriptor at -1, its value for no socket.
    EXPECT_EQ(t_->altnet->cell_sock, -1);
    EXPECT_EQ(ko_transport_alt_get_view(nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_transport_alt_start_network_test(nullptr, PJ_FALSE), PJ_EINVAL);
}

/* --------------------------------------------------------- address helpers */

TEST(AltAddressHelpers, LocalAddressAndFamilySelection)
{
    const struct
    {
        const char *name;
        const char *default_route;
        int setting;
        int addr_af;
        int want;
    } cases[] = {
        {"v4 setting", "127.0.0.1", 0, 0, pj_AF_INET()},
        {"v6 setting without v6 falls back", "127.0.0.1", 2, 0, pj_AF_INET()},
        {"by address v4", "127.0.0.1", 3, pj_AF_INET(), pj_AF_INET()},
        {"unknown setting", "127.0.0.1", 7, 0, pj_AF_INET()},
        {"no v4 route gives v6", "", 0, 0, pj_AF_INET6()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case and gone at the end of the iteration, so one case's default
        // route can't reach the next.
        ko_alt_test::Scope net(Ifaces{{"127.0.0.1"}, "127.0.0.1", c.default_route});
        pj_sockaddr a;
        pj_bzero(&a, sizeof(a));
        a.addr.sa_family = (pj_uint16_t)c.addr_af;
        // Having a local IPv4 address depends on the default route: the empty one gives 0. No case
        // has IPv6, yet the selection still falls to IPv6 when IPv4 is missing.
        EXPECT_EQ(ko_transport_has_local_addr(pj_AF_INET()), *c.default_route ? 1 : 0);
        EXPECT_EQ(ko_transport_has_local_addr(pj_AF_INET6()), 0);
        EXPECT_EQ(ko_transport_has_local_addr(0), 0);
        // A family of 0 in the table stands for no address, and a null pointer is passed. Only
        // setting 3 is given an address to choose by.
        EXPECT_EQ(ko_transport_select_af(c.setting, c.addr_af ? &a : nullptr), c.want);
    }
}

} // namespace
