/* The control interface over the transport's own records: keys, pauses,
 * subscriptions, the network media of both sides, the relay family and
 * what the call reads back. */
#include "ko_test.h"
#include "ko_test_addr.h"
#include "ko_test_endpt.h"
#include "ko_transport_p2p_int.h"

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/transport/ko_bwe_op.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/errno.h>
#include <pj/sock.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ko_test::v4;

// Drives a transport through its control functions and checks the return value, the captured log
// and the fields of the transport record itself. The fixture makes a fresh transport on a
// hand-moved clock, and install() gives it one loopback relay and a list of peers. Several tests
// then write record fields directly (an elected relay, a candidate pair, counters) to reach a
// state without network traffic, so they depend on what those fields mean and not only on the
// functions called.
pj_uint64_t g_now = 1000;
// Serves as both clock functions of the transport. The value is shared by the tests and not reset
// between them, so a test may rely on differences in time but not on the starting 1000.
pj_uint64_t clock_ms(void *) { return g_now; }

/* One relay on loopback (nothing listens: sends only need to leave). */
ko_call_relay_list_t loopback_relay()
{
    ko_call_relay_list_t list{};
    ko_call_relay_addr_t ra{};
    const pj_uint8_t ip4[4] = {127, 0, 0, 1};
    std::memcpy(ra.ipv4, ip4, 4);
    // The relay record holds the port in network byte order, so 9 is stored as the bytes 0 and 9.
    ra.ipv4_port = pj_htons(9);
    EXPECT_EQ(add_relay_to_list(1, 0, KO_CALL_RELAY_PROTO_UDP, PJ_TRUE, PJ_FALSE, &ra, &list),
              PJ_SUCCESS);
    return list;
}

// Gives each test one transport, reachable by its public handle tp_ and by its inner record t_.
// TearDown undoes SetUp in the opposite order: first the transport, then the engine.
class TransportSteerTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        pj_log_set_level(6);
        ASSERT_EQ(ko_test::make_p2p_transport(&tp_), PJ_SUCCESS);
        t_ = ko_tp_from(tp_);
        ko_tp_clock_t c{&clock_ms, &clock_ms, nullptr};
        ASSERT_EQ(ko_tp_set_clock(t_, &c, PJ_TRUE), PJ_SUCCESS);
        /* Without options applied no bind would leave. */
        t_->cfg.re.relay_bind_params[0].num_binds_in_a_burst = 2;
    }
    void TearDown() override
    {
        EXPECT_EQ(ko_transport_p2p_destroy(tp_), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    /* Relay information naming the peers, in order. */
    void install(const std::vector<std::string> &peers)
    {
        // Takes at most KO_TP_MAX_PEERS names, the number of rows in the arrays below. The place
        // in the list becomes the peer's index: of a@u/1 and b@u/2, the second lands in
        // cfg.peers[1].
        ko_call_relay_list_t list = loopback_relay();
        ko_call_relay_token_t tok{};
        std::memcpy(tok.bytes, "tok", 3);
        tok.length = 3;
        char jids[KO_TP_MAX_PEERS][KO_TRANSPORT_P2P_JID_TEXT] = {};
        pj_uint16_t pids[KO_TP_MAX_PEERS] = {};
        pj_uint32_t ssrcs[KO_TP_MAX_PEERS][KO_TRANSPORT_P2P_DEVICE_SSRCS] = {};
        for (size_t i = 0; i < peers.size(); ++i)
            std::snprintf(jids[i], sizeof(jids[i]), "%s", peers[i].c_str());
        // The ninth argument is 0 here, where the group-call tests pass 4, 1 or 2. A failed
        // assertion leaves only this helper, and the calling test goes on.
        ASSERT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, (unsigned)peers.size(), jids,
                                                  pids, ssrcs, &tok, 1, 0, nullptr, 0, 0),
                  PJ_SUCCESS);
    }

    pjmedia_transport *tp_ = nullptr;
    transport_p2p *t_ = nullptr;
};

TEST_F(TransportSteerTest, AKeyShorterThanSixteenBytesKeepsTheOneHeld)
{
    // The two keys differ at each position (A0 to AF against 00 to 0F), so swapped directions or a
    // partly written key show in the comparison at the end.
    pj_uint8_t first[16], second[32];
    for (int i = 0; i < 16; ++i)
        first[i] = (pj_uint8_t)(0xA0 + i);
    for (int i = 0; i < 32; ++i)
        second[i] = (pj_uint8_t)i;
    ASSERT_EQ(ko_transport_p2p_set_tx_key(tp_, first, 16), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_p2p_set_rx_key(tp_, second, 32), PJ_SUCCESS);

    log_.clear();
    // Sixteen is the least length taken. The 15 bytes come from the other key, so a refused call
    // that copied before checking would leave 00 where A0 is expected.
    EXPECT_EQ(ko_transport_p2p_set_tx_key(tp_, second, 15), PJ_EINVAL);
    EXPECT_EQ(ko_transport_p2p_set_rx_key(tp_, first, 0), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("Error: invalid p2p keylen: 15"));
    EXPECT_TRUE(log_.contains("Error: invalid p2p keylen: 0"));
    EXPECT_EQ(ko_transport_p2p_set_tx_key(tp_, nullptr, 16), PJ_EINVAL);

    pj_uint8_t tx[16], rx[16];
    pj_bool_t has_tx = PJ_FALSE, has_rx = PJ_FALSE;
    ASSERT_EQ(ko_transport_p2p_get_keys(tp_, tx, rx, &has_tx, &has_rx), PJ_SUCCESS);
    EXPECT_TRUE(has_tx && has_rx);
    EXPECT_EQ(std::memcmp(tx, first, 16), 0);
    EXPECT_EQ(std::memcmp(rx, second, 16), 0);   /* the first 16 of a longer key */
    /* Keys are secrets: no log line carries their bytes. */
    EXPECT_FALSE(log_.contains("a0a1a2"));
}

TEST_F(TransportSteerTest, PauseEventsOfPeersAndOfSelf)
{
    install({"a@u/1", "b@u/2"});

    /* An unknown peer only suspends the traffic-stop event. */
    log_.clear();
    EXPECT_EQ(ko_transport_p2p_on_stream_pause(tp_, "z@u/9", 1), PJ_ENOTFOUND);
    EXPECT_TRUE(log_.contains("stream pause/unpause event: 'z@u/9', paused: 1"));
    EXPECT_TRUE(log_.contains("stream pause/unpause event: unknown peer id"));
    EXPECT_EQ(t_->peer_paused.load(), 1);
    EXPECT_EQ(t_->cfg.peers[0].paused, 0);
    EXPECT_EQ(t_->cfg.peers[1].paused, 0);

    /* A known one is marked, and the relay marks follow: a relay whose
     * only receiver is paused counts as paused-only. */
    t_->cfg.peers[1].best_rx_relay = 0;
    // b@u/2 receives through relay 0 and a@u/1 has no receiving relay, so pausing b@u/2 alone
    // turns the mark to 1. Resuming it gives 2.
    ASSERT_EQ(ko_transport_p2p_on_stream_pause(tp_, "b@u/2", 1), PJ_SUCCESS);
    EXPECT_EQ(t_->cfg.peers[1].paused, 1);
    EXPECT_TRUE(ko_transport_p2p_stream_paused(tp_, "b@u/2"));
    EXPECT_FALSE(ko_transport_p2p_stream_paused(tp_, "a@u/1"));
    EXPECT_EQ(t_->cfg.relays[0].mark, 1);
    ASSERT_EQ(ko_transport_p2p_on_stream_pause(tp_, "b@u/2", 0), PJ_SUCCESS);
    EXPECT_EQ(t_->cfg.relays[0].mark, 2);
    // peer_paused is one flag for the call, not one per peer: z@u/9 raised it above, and the
    // resume of b@u/2 brings it back to 0.
    EXPECT_EQ(t_->peer_paused.load(), 0);

    log_.clear();
    ASSERT_EQ(ko_transport_p2p_on_stream_pause(tp_, nullptr, 1), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("stream pause/unpause event: 'self', paused: 1"));
    EXPECT_TRUE(ko_transport_p2p_stream_paused(tp_, nullptr));
    ASSERT_EQ(ko_transport_p2p_on_stream_pause(tp_, nullptr, 0), PJ_SUCCESS);
    EXPECT_FALSE(ko_transport_p2p_stream_paused(tp_, nullptr));
}

TEST_F(TransportSteerTest, ResumingSelfRebindsTheElectedRelayWhenItWentStale)
{
    install({"a@u/1"});
    ASSERT_EQ(ko_tp_set_protocol(t_, 0), PJ_SUCCESS);
    t_->cfg.elected_relay = 0;
    t_->conns[0].last_rx_ms = g_now;
    // Time moves by exactly the limit, so the relay is stale as soon as the silence equals
    // KO_TP_RELAY_STALE_MS, not only when it is longer.
    g_now += KO_TP_RELAY_STALE_MS;
    const pj_uint64_t binds = t_->stats.bind_pkts;
    ASSERT_EQ(ko_transport_p2p_on_stream_pause(tp_, nullptr, 1), PJ_SUCCESS);
    EXPECT_EQ(t_->stats.bind_pkts, binds) << "pausing binds nothing";
    log_.clear();
    ASSERT_EQ(ko_transport_p2p_on_stream_pause(tp_, nullptr, 0), PJ_SUCCESS);
    EXPECT_GT(t_->stats.bind_pkts, binds);
    EXPECT_TRUE(log_.contains("Rebinding to relay 0"));
}

TEST_F(TransportSteerTest, ASubscriptionIsCarriedByEveryRelayUntilConfirmed)
{
    install({"a@u/1"});
    ASSERT_EQ(ko_tp_set_protocol(t_, 0), PJ_SUCCESS);
    // Sets up the state after an older request: nothing pending, and ring slot 3 marked as having
    // carried a subscription. The new set must reverse both, or an answer to the old request could
    // pass for a confirmation of the new set.
    for (auto &b : t_->conns[0].bind) {
        b.sub_pending = 0;
        b.ring[3].carried_sub = 1;
    }
    stream_subscription_set_t set{};
    set.count = 1;
    set.subs[0].ssrc_count = 1;
    set.subs[0].ssrcs[0] = 0xCAFE;

    const pj_uint64_t binds = t_->stats.bind_pkts;
    log_.clear();
    ASSERT_EQ(ko_transport_p2p_request_stream_subscription_alloc(tp_, &set, PJ_FALSE), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("ko_transport_p2p_request_stream_subscription_alloc"));
    EXPECT_EQ(t_->cfg.subs.subs[0].ssrcs[0], 0xCAFEu);
    for (const auto &b : t_->conns[0].bind) {
        EXPECT_EQ(b.sub_pending, 1);
        EXPECT_EQ(b.ring[3].carried_sub, 0) << "an older request carried an older set";
    }
    // With PJ_FALSE the set only waits in the records for a later bind, so the count has not
    // moved.
    EXPECT_EQ(t_->stats.bind_pkts, binds);

    ASSERT_EQ(ko_transport_p2p_request_stream_subscription_alloc(tp_, &set, PJ_TRUE), PJ_SUCCESS);
    EXPECT_GT(t_->stats.bind_pkts, binds) << "send-now binds at once";

    set.count = STUN_SUB_MAX_SUBS + 1;
    EXPECT_EQ(ko_transport_p2p_request_stream_subscription_alloc(tp_, &set, PJ_FALSE),
              PJ_EINVAL);
}

TEST_F(TransportSteerTest, PeerMediaAreTheRelayInformationsPeersAndTheCallsIsTheWorst)
{
    // Media are numbers: 1 is cellular, 2 Wi-Fi and 3 none. The answer is also 3 for a peer that
    // has not reported and for an unknown one.
    EXPECT_EQ(ko_transport_p2p_get_peer_network_medium(tp_, nullptr), 3) << "no peers";
    install({"a@u/1", "b@u/2", "c@u/3"});
    EXPECT_EQ(ko_transport_p2p_get_peer_network_medium(tp_, "a@u/1"), 3);

    log_.clear();
    EXPECT_EQ(ko_transport_p2p_on_peer_network_medium(tp_, "z@u/9", 1, PJ_TRUE), PJ_ENOTFOUND);
    EXPECT_TRUE(log_.contains("network medium event: unknown peer id"));
    EXPECT_EQ(ko_transport_p2p_get_peer_network_medium(tp_, "z@u/9"), 3);
    EXPECT_TRUE(log_.contains("get network medium: unknown peer id"));

    // The counter is read without naming a transport, so other tests may have raised it already;
    // the check below compares with the value found here.
    unsigned changes0 = 0;
    ko_transport_get_peer_net_medium_changes(&changes0, nullptr);
    ASSERT_EQ(ko_transport_p2p_on_peer_network_medium(tp_, "a@u/1", 2, PJ_FALSE), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Peer 'a@u/1' network medium type updated: None -> Wifi"));
    ASSERT_EQ(ko_transport_p2p_on_peer_network_medium(tp_, "a@u/1", 2, PJ_FALSE), PJ_SUCCESS);
    unsigned changes = 0;
    int last = 0;
    ko_transport_get_peer_net_medium_changes(&changes, &last);
    EXPECT_EQ(changes, changes0 + 1) << "the same medium again is no change";
    EXPECT_EQ(last, 2);

    /* The call's medium: the first peer's, unless a further one is
     * cellular, or on Wi-Fi with none cellular. */
    struct
    {
        // In row 3, 1, 2 the first peer has none, the second is cellular and the third on Wi-Fi;
        // the call gives 1, as one cellular peer outweighs the rest. In 3, 2, 3 the single Wi-Fi
        // peer gives 2.
        int a, b, c, call;
    } const rows[] = {
        {2, 3, 3, 2}, {3, 2, 3, 2}, {3, 1, 2, 1}, {2, 2, 1, 1}, {1, 3, 3, 1}, {3, 3, 3, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.a << r.b << r.c);
        t_->cfg.peers[0].net_medium = r.a;
        t_->cfg.peers[1].net_medium = r.b;
        t_->cfg.peers[2].net_medium = r.c;
        EXPECT_EQ(ko_transport_p2p_get_peer_network_medium(tp_, nullptr), r.call);
    }

    /* A reinstalled peer keeps what it reported. */
    t_->cfg.peers[1].net_medium = 1;
    // b@u/2 moves from index 1 to index 0, so its medium must be carried over by peer id and not
    // by position.
    install({"b@u/2"});
    EXPECT_EQ(ko_transport_p2p_get_peer_network_medium(tp_, "b@u/2"), 1);
}

TEST_F(TransportSteerTest, APeerChangingNetworkSendsMediaBackToTheRelayWhenAllowed)
{
    struct
    {
        const char *name;
        pj_int32_t option, check_state;
        pj_bool_t allow;
        bool pair_checked;
        // True needs the option on, the caller's consent and, when check_state is 1, a pair. With
        // 1, 0, PJ_FALSE the caller's refusal stops it; with 1, 1, PJ_TRUE the pair decides.
        bool falls_back;
    } const rows[] = {
        {"option off", 0, 0, PJ_TRUE, true, false},
        {"allowed", 1, 0, PJ_TRUE, true, true},
        {"caller said no", 1, 0, PJ_FALSE, true, false},
        {"state checked, none", 1, 1, PJ_TRUE, false, false},
        {"state checked, pair", 1, 1, PJ_TRUE, true, true},
    };
    install({"a@u/1"});
    // The medium alternates so that each row is a real change: the first row reports 2, the next
    // 1, and so on. Reporting the same medium again would test nothing.
    int medium = 1;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        t_->cfg.tp.fallback_to_relay_on_peer_net_switch = r.option;
        t_->cfg.tp.check_p2p_nego_state_before_relay_fallback = r.check_state;
        /* A pair being checked, and in use. */
        t_->cand_pair_count = r.pair_checked ? 1 : 0;
        t_->cand_pairs[0].state = KO_TP_PAIR_IN_PROGRESS;
        // The pair's state field is set in both cases, so a row without a pair differs only by a
        // count of 0 and an index of -1.
        t_->best_cand_pair_idx = r.pair_checked ? 0 : -1;
        const unsigned before = t_->p2p_net_switch_fallbacks;
        medium = medium == 1 ? 2 : 1;
        log_.clear();
        ASSERT_EQ(ko_transport_p2p_on_peer_network_medium(tp_, "a@u/1", medium, r.allow),
                  PJ_SUCCESS);
        EXPECT_EQ(t_->p2p_net_switch_fallbacks, before + (r.falls_back ? 1u : 0u));
        EXPECT_EQ(log_.contains("reset p2p and fallback to relay after peer switches network"),
                  r.falls_back);
        if (r.falls_back)
            EXPECT_LT(t_->best_cand_pair_idx.load(), 0);
    }
}

TEST_F(TransportSteerTest, NetworkMediumIsLoggedAndStored)
{
    const struct
    {
        // A number outside the first three is still accepted and stored; only its log name becomes
        // Undefined, so 7 reads back as 7.
        int medium;
        const char *name;
    } rows[] = {{1, "Cellular"}, {2, "Wifi"}, {3, "None"}, {7, "Undefined"}};
    for (const auto &r : rows) {
        log_.clear();
        ASSERT_EQ(ko_transport_p2p_set_network_medium(tp_, r.medium, 1200), PJ_SUCCESS);
        EXPECT_TRUE(log_.contains(std::string("Set transport_p2p::network_medium ") + r.name +
                                  ", mtu=1200"));
        int medium = 0;
        unsigned mtu = 0;
        ASSERT_EQ(ko_transport_p2p_get_network_medium(tp_, &medium, &mtu), PJ_SUCCESS);
        EXPECT_EQ(medium, r.medium);
        EXPECT_EQ(mtu, 1200u);
    }
}

TEST_F(TransportSteerTest, PeerFamiliesAndTheRelayFamily)
{
    EXPECT_EQ(ko_transport_p2p_get_peer_af(tp_, nullptr), 0);
    install({"a@u/1"});
    t_->cfg.peers[0].af = (pj_uint16_t)pj_AF_INET6();
    EXPECT_EQ(ko_transport_p2p_get_peer_af(tp_, nullptr), pj_AF_INET6()) << "the only peer";
    EXPECT_EQ(ko_transport_p2p_get_peer_af(tp_, "a@u/1"), pj_AF_INET6());
    log_.clear();
    EXPECT_EQ(ko_transport_p2p_get_peer_af(tp_, "z@u/9"), 0);
    EXPECT_TRUE(log_.contains("get af: unknown peer id"));
    install({"a@u/1", "b@u/2"});
    // a@u/1 still has its IPv6 family at this point, as the view below shows, so the 0 comes from
    // having two peers and no single answer.
    EXPECT_EQ(ko_transport_p2p_get_peer_af(tp_, nullptr), 0) << "two peers";
    ko_transport_p2p_peer_view_t pv;
    ASSERT_EQ(ko_transport_p2p_get_peer_info(tp_, 0, &pv), PJ_SUCCESS);
    EXPECT_STREQ(pv.device_id, "a@u/1");
    EXPECT_EQ(pv.af, pj_AF_INET6()) << "kept across relay information";
    EXPECT_EQ(pv.best_rx_relay, -1);
    EXPECT_EQ(ko_transport_p2p_get_peer_info(tp_, 2, &pv), PJ_ENOTFOUND);

    log_.clear();
    // A new transport already uses IPv4, so the call changes nothing and returns PJ_EIGNORED,
    // though it still writes its log line.
    EXPECT_EQ(ko_transport_p2p_set_relay_af(tp_, pj_AF_INET()), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Using IPv4"));
    // A real destination is set first, so that the checks below can see the switch of family
    // replace it.
    t_->media_dest = v4("127.0.0.1", 9);
    ASSERT_EQ(ko_transport_p2p_set_relay_af(tp_, pj_AF_INET6()), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Using IPv6 and resetting relay"));
    EXPECT_EQ(t_->relay_af, pj_AF_INET6());
    EXPECT_EQ(t_->media_dest.addr.sa_family, pj_AF_INET6());
    EXPECT_FALSE(pj_sockaddr_has_addr(&t_->media_dest)) << "the family's any address";
    EXPECT_EQ(ko_transport_p2p_set_relay_af(tp_, 99), PJ_EINVAL);
}

TEST_F(TransportSteerTest, PathKindsMomentaryAndOverTheCall)
{
    struct
    {
        const char *name;
        int best_pair, last_rx_pair;
        pj_int32_t relay_active;
        int proto;
        bool have_rx;
        // 0 is no path, 1 direct, 2 a relay over UDP and 3 a relay over TCP. The first row has
        // last_rx_pair 0 and still gives rx 0, because an all-zero source means nothing was
        // received.
        int tx, rx;
    } const now[] = {
        {"nothing yet", -1, 0, 0, 0, false, 0, 0},
        {"relay over UDP", -1, -1, 1, 0, true, 2, 2},
        {"relay over TCP", -1, -1, 1, 1, true, 3, 3},
        {"direct both ways", 0, 0, 1, 0, true, 1, 1},
        {"direct out, relay in", 2, -1, 1, 0, true, 1, 2},
    };
    const pj_sockaddr src = v4("127.0.0.1", 4000);
    for (const auto &r : now) {
        SCOPED_TRACE(r.name);
        t_->best_cand_pair_idx = r.best_pair;
        t_->last_rx_pair = r.last_rx_pair;
        t_->relay_active = r.relay_active;
        t_->proto = r.proto;
        std::memset(&t_->last_rx_src_copy, 0, sizeof(pj_sockaddr));
        if (r.have_rx)
            t_->last_rx_src_copy = src;
        // With 1 the question is about this moment, with 0 about the whole call; the latter gives
        // the momentary answer while the statistics option is off.
        EXPECT_EQ(ko_transport_p2p_get_tx_conn_type(tp_, 1), r.tx);
        EXPECT_EQ(ko_transport_p2p_get_rx_conn_type(tp_, 1), r.rx);
        EXPECT_EQ(ko_transport_p2p_get_tx_conn_type(tp_, 0), r.tx) << "statistics off";
    }

    /* Over the call: peer-to-peer when its share passes the threshold. */
    t_->cfg.tp.enable_new_transport_stats = 1;
    t_->cfg.tp.transport_stats_p2p_threshold = 0.5f;
    // With no pair and UDP the momentary answer is 2, so a 1 in the table below can only come from
    // the counters.
    t_->best_cand_pair_idx = -1;
    t_->proto = 0;
    struct
    {
        pj_uint64_t rx_p2p, rx_relay, tx_p2p, tx_p2p_at_rx, tx_relay_at_rx;
        // Received: 60 of 100 is 0.6 and passes 0.5, while 50 of 100 only equals it and counts as
        // relay. Sent: 30 of 40 is 0.75 and gives 1; it uses the two _at_rx counters, as 5 of 15
        // from rtp_tx_p2p would not pass. With 0 of 0 there is no share, and the other direction
        // decides.
        int rx, tx;
    } const calls[] = {
        {60, 40, 0, 0, 10, 1, 2},
        {50, 50, 0, 0, 0, 2, 1},   /* nothing sent over relays, received directly */
        {0, 0, 5, 30, 10, 1, 1},   /* nothing received over relays, sent directly */
        {0, 10, 0, 10, 10, 2, 2},
    };
    for (const auto &c : calls) {
        t_->stats.rtp_rx_p2p = c.rx_p2p;
        t_->stats.rtp_rx_relay = c.rx_relay;
        t_->stats.rtp_tx_p2p = c.tx_p2p;
        t_->stats.rtp_tx_p2p_at_rx = c.tx_p2p_at_rx;
        t_->stats.rtp_tx_relay_at_rx = c.tx_relay_at_rx;
        EXPECT_EQ(ko_transport_p2p_get_rx_conn_type(tp_, 0), c.rx);
        EXPECT_EQ(ko_transport_p2p_get_tx_conn_type(tp_, 0), c.tx);
    }
}

TEST_F(TransportSteerTest, HowAPeerReachesTheElectedRelay)
{
    install({"a@u/1"});
    EXPECT_EQ(ko_transport_p2p_get_peer_transport_type(tp_, 0), 0) << "none elected";
    t_->cfg.elected_relay = 0;
    // Peer 0's latency entries at relay 0: index 0 is for UDP, index 1 for TCP.
    ko_tp_latency_entry_t *lat = t_->cfg.relays[0].peer_lat[0];
    struct
    {
        pj_int32_t udp, tcp;
        int best_pair;
        // A direct pair outranks measured latencies: the second row has both measured and pair 1,
        // and gives 1. An unreachable UDP entry does not count, so the third row gives 3 for TCP.
        int kind;
    } const rows[] = {
        {KO_TP_LAT_MEASURED, KO_TP_LAT_NONE, -1, 2},
        {KO_TP_LAT_MEASURED, KO_TP_LAT_MEASURED, 1, 1},
        {KO_TP_LAT_UNREACHABLE, KO_TP_LAT_MEASURED, -1, 3},
        {KO_TP_LAT_NONE, KO_TP_LAT_NONE, -1, 0},
    };
    for (const auto &r : rows) {
        lat[0].state = r.udp;
        lat[1].state = r.tcp;
        t_->best_cand_pair_idx = r.best_pair;
        EXPECT_EQ(ko_transport_p2p_get_peer_transport_type(tp_, 0), r.kind);
    }
    EXPECT_EQ(ko_transport_p2p_get_peer_transport_type(tp_, KO_TP_MAX_PEERS), 0);
}

TEST_F(TransportSteerTest, GroupCallModeAndTheScrambler)
{
    EXPECT_FALSE(ko_transport_is_group_call_mode(tp_));
    ko_call_relay_list_t list = loopback_relay();
    ko_call_relay_token_t tok{};
    tok.length = 1;
    // This group call names no peers: the count is 0 and the three per-peer arrays are null.
    ASSERT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, 0, nullptr, nullptr, nullptr, &tok, 1,
                                              4, nullptr, 0, 0),
              PJ_SUCCESS);
    EXPECT_TRUE(ko_transport_is_group_call_mode(tp_));
    EXPECT_FALSE(ko_transport_is_xor_cipher_enabled(tp_));
    t_->cfg.xor_cipher.enabled = 1;
    EXPECT_TRUE(ko_transport_is_xor_cipher_enabled(tp_));
    EXPECT_FALSE(ko_transport_is_group_call_mode(nullptr));
}

/* An estimator as the transport sees one: its operation table first. */
struct FakeBwe
{
    // Must stay the first member: the transport works with a pointer to this head, and fake_reset
    // casts it back to the whole FakeBwe.
    bwe_t head;
    int resets;
};

void fake_reset(bwe_t *b)
{
    ++reinterpret_cast<FakeBwe *>(b)->resets;
}

// Only reset is filled in, and an entry not named here is null, so the paths tested may call
// nothing else on an estimator.
const bwe_ops kFakeOps = {.reset = &fake_reset};

TEST_F(TransportSteerTest, EstimatorsAreResetWhenMediaLeavesTheDirectPathForAGroupCall)
{
    FakeBwe a{{&kFakeOps}, 0}, b{{&kFakeOps}, 0};
    void *bwes[2] = {&a, &b};
    ASSERT_EQ(ko_transport_p2p_set_stream_bwes(tp_, bwes, 2), PJ_SUCCESS);

    /* One-to-one relay information changes nothing of them. */
    install({"a@u/1"});
    EXPECT_EQ(a.resets, 0);

    // A direct pair has to be in use, since leaving it is what triggers the resets.
    t_->best_cand_pair_idx = 0;
    ko_call_relay_list_t list = loopback_relay();
    ko_call_relay_token_t tok{};
    tok.length = 1;
    ASSERT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, 0, nullptr, nullptr, nullptr, &tok, 1,
                                              1, nullptr, 0, 0),
              PJ_SUCCESS);
    EXPECT_LT(t_->best_cand_pair_idx.load(), 0);
    EXPECT_EQ(a.resets, 1);
    EXPECT_EQ(b.resets, 1);

    /* Later group-call information finds no pair to leave. */
    ASSERT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, 0, nullptr, nullptr, nullptr, &tok, 1,
                                              2, nullptr, 0, 0),
              PJ_SUCCESS);
    EXPECT_EQ(a.resets, 1);
}

} // namespace
