#include "ko_test.h"

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/transport/ko_transport_srtp.h>

#include <pj/errno.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

pj_sockaddr v4(const char *text, pj_uint16_t port)
{
    pj_sockaddr a;
    pj_str_t s = pj_str(const_cast<char *>(text));
    EXPECT_EQ(pj_sockaddr_init(pj_AF_INET(), &a, &s, port), PJ_SUCCESS);
    return a;
}

pj_sockaddr v6(const char *text, pj_uint16_t port)
{
    pj_sockaddr a;
    pj_str_t s = pj_str(const_cast<char *>(text));
    EXPECT_EQ(pj_sockaddr_init(pj_AF_INET6(), &a, &s, port), PJ_SUCCESS);
    return a;
}

ko_transport_cand_t cand(const pj_sockaddr &a, pj_uint8_t prio)
{
    ko_transport_cand_t c{};
    c.addr = a;
    c.priority = prio;
    return c;
}

/* A relay list with one relay: UDP 198.51.100.1:3478 and [2001:db8::1]:3478. */
ko_call_relay_list_t one_relay()
{
    ko_call_relay_list_t list{};
    ko_call_relay_addr_t ra{};
    const pj_uint8_t ip4[4] = {198, 51, 100, 1};
    std::memcpy(ra.ipv4, ip4, 4);
    ra.ipv6[0] = 0x20;
    ra.ipv6[1] = 0x01;
    ra.ipv6[2] = 0x0d;
    ra.ipv6[3] = 0xb8;
    ra.ipv6[15] = 1;
    ra.ipv4_port = pj_htons(3478);
    ra.ipv6_port = pj_htons(3478);
    EXPECT_EQ(add_relay_to_list(1, 0, KO_CALL_RELAY_PROTO_UDP, PJ_TRUE, PJ_TRUE, &ra, &list),
              PJ_SUCCESS);
    return list;
}

class KoTransportP2pTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        pj_log_set_level(6);
        ASSERT_EQ(ko_transport_p2p_create(pool(), &tp_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(ko_transport_p2p_destroy(tp_), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    pj_status_t install(const ko_call_relay_list_t &list, pj_int32_t tid)
    {
        return ko_transport_p2p_set_relay_info(tp_, &list, 0, nullptr, nullptr, nullptr, nullptr,
                                               0, tid, nullptr, 0, 0);
    }

    ko_transport_p2p_relay_view_t view()
    {
        ko_transport_p2p_relay_view_t v;
        EXPECT_EQ(ko_transport_p2p_get_relay_view(tp_, &v), PJ_SUCCESS);
        return v;
    }

    std::vector<ko_transport_cand_t> remote()
    {
        std::vector<ko_transport_cand_t> out(KO_TRANSPORT_P2P_MAX_CANDS + 5);
        unsigned n = 0;
        EXPECT_EQ(ko_transport_p2p_get_remote_candidates(tp_, out.data(), (unsigned)out.size(),
                                                         &n),
                  PJ_SUCCESS);
        out.resize(n);
        return out;
    }

    unsigned latencies(const char *peer)
    {
        ko_transport_relay_latency_t out[KO_TRANSPORT_P2P_MAX_LATENCIES];
        unsigned n = 99;
        EXPECT_EQ(ko_transport_p2p_get_remote_relay_latencies(tp_, peer, out,
                                                              KO_TRANSPORT_P2P_MAX_LATENCIES, &n),
                  PJ_SUCCESS);
        return n;
    }

    pjmedia_transport *tp_ = nullptr;
};

TEST_F(KoTransportP2pTest, RemoteCandidatesAreKeptOnceEachAndStopAtTwenty)
{
    std::vector<ko_transport_cand_t> first = {cand(v4("192.0.2.10", 4000), 9),
                                              cand(v6("2001:db8::10", 4000), 8)};
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(tp_, first.data(), 2), PJ_SUCCESS);
    /* The same address again takes the new priority, not a new entry. */
    ko_transport_cand_t again = cand(v4("192.0.2.10", 4000), 200);
    again.port_predicting = 1;
    ASSERT_EQ(ko_transport_p2p_add_remote_candidates(tp_, &again, 1), PJ_SUCCESS);
    auto held = remote();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].priority, 200);
    EXPECT_EQ(held[0].port_predicting, 1u);

    std::vector<ko_transport_cand_t> many;
    for (int i = 0; i < 25; ++i)
        many.push_back(cand(v4("192.0.2.20", (pj_uint16_t)(5000 + i)), 1));
    log_.clear();
    EXPECT_EQ(ko_transport_p2p_add_remote_candidates(tp_, many.data(), (unsigned)many.size()),
              PJ_ETOOMANY);
    held = remote();
    ASSERT_EQ(held.size(), (size_t)KO_TRANSPORT_P2P_MAX_CANDS);
    EXPECT_EQ(pj_sockaddr_get_port(&held.back().addr), 5017);
    EXPECT_TRUE(log_.contains("remote candidates: 7 dropped"));
}

TEST_F(KoTransportP2pTest, UnusableCandidatesAreRefusedWhole)
{
    pj_sockaddr none{};
    const std::vector<ko_transport_cand_t> cases[] = {
        {cand(v4("192.0.2.1", 0), 1)},                      /* no port */
        {cand(v4("0.0.0.0", 9), 1)},                        /* any address */
        {cand(v4("192.0.2.1", 9), 1), cand(none, 1)},       /* no family */
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ko_transport_p2p_add_remote_candidates(tp_, c.data(), (unsigned)c.size()),
                  PJ_EINVAL);
        EXPECT_TRUE(remote().empty());
    }
    EXPECT_EQ(ko_transport_p2p_add_remote_candidates(tp_, nullptr, 1), PJ_EINVAL);
    EXPECT_EQ(ko_transport_p2p_add_remote_candidates(nullptr, nullptr, 0), PJ_EINVAL);
}

TEST_F(KoTransportP2pTest, RelayInfoIsCopiedAndItsCountsCut)
{
    ko_call_relay_list_t list = one_relay();
    char jids[9][KO_TRANSPORT_P2P_JID_TEXT] = {};
    pj_uint16_t pids[9];
    pj_uint32_t ssrcs[9][KO_TRANSPORT_P2P_DEVICE_SSRCS];
    for (unsigned i = 0; i < 9; ++i) {
        std::snprintf(jids[i], sizeof(jids[i]), "10%u.%u:1@u", i, i);
        pids[i] = (pj_uint16_t)(i + 1);
        for (unsigned k = 0; k < KO_TRANSPORT_P2P_DEVICE_SSRCS; ++k)
            ssrcs[i][k] = i * 100 + k;
    }
    ko_call_relay_token_t tokens[KO_CALL_MSG_MAX_TOKENS] = {};
    tokens[0].bytes[0] = 0xAB;
    tokens[0].length = 1;
    tokens[1].length = 5000;    /* past its bytes: cut to 256 */
    const pj_uint8_t key[24] = {1, 2, 3};

    log_.clear();
    ASSERT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, 9, jids, pids, ssrcs, tokens, 2, 42,
                                              key, 24, 4),
              PJ_SUCCESS);
    auto v = view();
    EXPECT_EQ(v.relays.count, 1);
    EXPECT_EQ(v.device_count, 7u);
    EXPECT_TRUE(log_.contains("relay device count 9 past its 7 entries, using 7"));
    EXPECT_STREQ(v.device_jids[6], "106.6:1@u");
    EXPECT_EQ(v.device_pids[6], 7);
    EXPECT_EQ(v.device_ssrcs[6][8], 608u);
    EXPECT_EQ(v.token_count, 2u);
    EXPECT_EQ(v.tokens[0].bytes[0], 0xAB);
    EXPECT_EQ(v.tokens[1].length, (pj_uint32_t)KO_CALL_MSG_TOKEN_SIZE);
    EXPECT_EQ(v.transaction_id, 42);
    EXPECT_EQ(v.relay_key_len, 24u);
    EXPECT_EQ(std::memcmp(v.relay_key, key, 24), 0);
    EXPECT_EQ(v.attribute_padding, 4u);

    /* A corrupt relay count is cut to the array. */
    list.count = 200;
    ASSERT_EQ(install(list, 43), PJ_SUCCESS);
    EXPECT_EQ(view().relays.count, KO_CALL_MAX_RELAYS);

    EXPECT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, 0, nullptr, nullptr, nullptr, nullptr,
                                              0, 44, key, 25, 0),
              PJ_EINVAL);
    EXPECT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, 1, nullptr, pids, ssrcs, nullptr, 0,
                                              44, nullptr, 0, 0),
              PJ_EINVAL);
    EXPECT_EQ(view().transaction_id, 43);
}

TEST_F(KoTransportP2pTest, LatenciesWaitForTheirRelayInformation)
{
    ko_transport_relay_latency_t e[3] = {};
    e[0].addr = v4("198.51.100.1", 3478);
    e[0].latency = 30;
    /* No relay information yet: a set for transaction 5 waits. */
    ASSERT_EQ(ko_transport_p2p_set_remote_relay_latencies(tp_, "a@u", 5, e, 3), PJ_SUCCESS);
    EXPECT_EQ(latencies("a@u"), 0u);
    EXPECT_EQ(ko_transport_p2p_queued_latency_count(tp_), 1u);
    /* Without a transaction id a set applies at once. */
    ASSERT_EQ(ko_transport_p2p_set_remote_relay_latencies(tp_, "b@u", -1, e, 1), PJ_SUCCESS);
    EXPECT_EQ(latencies("b@u"), 1u);

    ASSERT_EQ(install(one_relay(), 4), PJ_SUCCESS);
    EXPECT_EQ(latencies("a@u"), 0u);
    ASSERT_EQ(install(one_relay(), 5), PJ_SUCCESS);
    EXPECT_EQ(latencies("a@u"), 3u);
    EXPECT_EQ(ko_transport_p2p_queued_latency_count(tp_), 0u);

    /* A newer set of the same peer replaces its old one. */
    ASSERT_EQ(ko_transport_p2p_set_remote_relay_latencies(tp_, "a@u", 5, e, 2), PJ_SUCCESS);
    EXPECT_EQ(latencies("a@u"), 2u);

    ko_transport_relay_latency_t nine[9] = {};
    EXPECT_EQ(ko_transport_p2p_set_remote_relay_latencies(tp_, "a@u", 5, nine, 9), PJ_EBUG);
    EXPECT_EQ(latencies("a@u"), 2u);
}

TEST_F(KoTransportP2pTest, LatencyQueueDropsTheOldestPastThirtyTwo)
{
    ko_transport_relay_latency_t e{};
    for (int tid = 100; tid < 100 + KO_TRANSPORT_P2P_LATENCY_QUEUE + 1; ++tid)
        ASSERT_EQ(ko_transport_p2p_set_remote_relay_latencies(tp_, "a@u", tid, &e, 1),
                  PJ_SUCCESS);
    EXPECT_EQ(ko_transport_p2p_queued_latency_count(tp_), (unsigned)KO_TRANSPORT_P2P_LATENCY_QUEUE);
    EXPECT_TRUE(log_.contains("relay latency queue full, dropping the oldest (transaction 100)"));
    ASSERT_EQ(install(one_relay(), 100), PJ_SUCCESS);
    EXPECT_EQ(latencies("a@u"), 0u);
    ASSERT_EQ(install(one_relay(), 101), PJ_SUCCESS);
    EXPECT_EQ(latencies("a@u"), 1u);
}

TEST_F(KoTransportP2pTest, ElectedRelayMustBeOneOfTheRelays)
{
    ko_transport_relay_election_t el{};
    el.addr = v4("198.51.100.1", 3478);
    el.latency = 25;
    EXPECT_EQ(ko_transport_p2p_handle_relay_election(tp_, "callee@u", &el), PJ_EINVALIDOP);
    ASSERT_EQ(install(one_relay(), 1), PJ_SUCCESS);

    struct Case
    {
        pj_sockaddr addr;
        pj_status_t expected;
    } cases[] = {
        {v4("198.51.100.1", 3478), PJ_SUCCESS},
        {v6("2001:db8::1", 3478), PJ_SUCCESS},
        {v4("198.51.100.1", 3479), PJ_ENOTFOUND},
        {v4("198.51.100.2", 3478), PJ_ENOTFOUND},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(ko_transport_p2p_reset_elected_relay(tp_), PJ_SUCCESS);
        el.addr = c.addr;
        EXPECT_EQ(ko_transport_p2p_handle_relay_election(tp_, "callee@u", &el), c.expected);
        auto v = view();
        EXPECT_EQ(v.relay_elected, c.expected == PJ_SUCCESS ? PJ_TRUE : PJ_FALSE);
        if (c.expected == PJ_SUCCESS) {
            EXPECT_EQ(pj_sockaddr_cmp(&v.elected.addr, &c.addr), 0);
            EXPECT_EQ(v.elected.latency, 25u);
            EXPECT_STREQ(v.elected_by, "callee@u");
        }
    }
    /* A new family and an unbind each forget it. */
    el.addr = v4("198.51.100.1", 3478);
    ASSERT_EQ(ko_transport_p2p_handle_relay_election(tp_, "callee@u", &el), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_p2p_set_relay_af(tp_, pj_AF_INET6()), PJ_SUCCESS);
    EXPECT_FALSE(view().relay_elected);
    EXPECT_EQ(view().relay_af, pj_AF_INET6());
    ASSERT_EQ(ko_transport_p2p_handle_relay_election(tp_, "callee@u", &el), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_p2p_unbind_relays(tp_), PJ_SUCCESS);
    EXPECT_FALSE(view().relay_elected);
    EXPECT_EQ(ko_transport_p2p_set_relay_af(tp_, 99), PJ_EINVAL);

    /* Group calls elect no relay. */
    voip_tp_params_t tpo{};
    pj_uint32_t entropy = 0;
    voip_re_params_t re{};
    voip_sfu_params_t sfu{};
    ko_transport_p2p_call_opts_t call{};
    call.is_group_call = 1;
    ASSERT_EQ(ko_transport_p2p_apply_options(tp_, &tpo, &entropy, &re, &sfu, &call), PJ_SUCCESS);
    EXPECT_EQ(ko_transport_p2p_handle_relay_election(tp_, "callee@u", &el), PJ_EINVALIDOP);
}

TEST_F(KoTransportP2pTest, OptionsAreKeptAndDecidePeerToPeer)
{
    ko_transport_p2p_opts_view_t o;
    ASSERT_EQ(ko_transport_p2p_get_options(tp_, &o), PJ_SUCCESS);
    EXPECT_FALSE(o.applied);
    voip_tp_params_t tpo{};
    tpo.max_rtp_video_packet_resends = 7;
    pj_uint32_t entropy = 12;
    voip_re_params_t re{};
    re.proto = 1;
    voip_sfu_params_t sfu{};
    sfu.enable_vorn_sfu = 1;
    ko_transport_p2p_call_opts_t call{2, 0, 1, 0};
    for (int disable = 0; disable < 2; ++disable) {
        tpo.disable_p2p_transport = disable;
        ASSERT_EQ(ko_transport_p2p_apply_options(tp_, &tpo, &entropy, &re, &sfu, &call),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_transport_p2p_get_options(tp_, &o), PJ_SUCCESS);
        EXPECT_TRUE(o.applied);
        EXPECT_EQ(o.p2p_enabled, disable ? PJ_FALSE : PJ_TRUE);
        EXPECT_EQ(o.tp.max_rtp_video_packet_resends, 7u);
        EXPECT_EQ(o.pool_padding_entropy, 12u);
        EXPECT_EQ(o.relay.proto, 1);
        EXPECT_EQ(o.sfu.enable_vorn_sfu, 1);
        EXPECT_EQ(o.call.zero_rate_sig_mode, 2);
        EXPECT_EQ(o.call.video_enabled, 1u);
    }
    EXPECT_EQ(ko_transport_p2p_apply_options(tp_, &tpo, nullptr, &re, &sfu, &call), PJ_EINVAL);
}

TEST_F(KoTransportP2pTest, PeersConnectedAreCutAtSeven)
{
    char jids[8][KO_TRANSPORT_P2P_JID_TEXT] = {};
    for (unsigned i = 0; i < 8; ++i)
        std::snprintf(jids[i], sizeof(jids[i]), "p%u@u", i);
    ASSERT_EQ(ko_transport_p2p_set_peers_connected(tp_, jids, 8, PJ_TRUE), PJ_SUCCESS);
    auto v = view();
    EXPECT_EQ(v.peers_connected_count, 7u);
    EXPECT_STREQ(v.peers_connected[6], "p6@u");
    EXPECT_TRUE(v.peers_connected_forced);
    EXPECT_TRUE(log_.contains("connected peer count 8 past its 7 entries, using 7"));
    EXPECT_EQ(ko_transport_p2p_set_peers_connected(tp_, nullptr, 1, PJ_FALSE), PJ_EINVAL);
}

TEST_F(KoTransportP2pTest, MediaStartAndStopOnlyOnThisTransport)
{
    EXPECT_FALSE(view().media_started);
    ASSERT_EQ(pjmedia_transport_media_start(tp_, pool(), nullptr, nullptr, 0), PJ_SUCCESS);
    EXPECT_TRUE(view().media_started);
    ASSERT_EQ(pjmedia_transport_media_stop(tp_), PJ_SUCCESS);
    EXPECT_FALSE(view().media_started);

    pjmedia_transport *srtp = nullptr;
    ASSERT_EQ(ko_transport_srtp_create(pool(), &srtp), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_transport_media_start(srtp, pool(), nullptr, nullptr, 0), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_transport_media_stop(srtp), PJ_ENOTSUP);
    EXPECT_EQ(ko_transport_srtp_destroy(srtp), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_transport_media_stop(nullptr), PJ_EINVAL);
}

TEST_F(KoTransportP2pTest, LocalCandidatesAreTheHostsReachableAddresses)
{
    ko_transport_cand_t out[KO_TRANSPORT_P2P_MAX_CANDS];
    unsigned n = 99;
    ASSERT_EQ(ko_transport_p2p_get_local_candidates(tp_, out, KO_TRANSPORT_P2P_MAX_CANDS, &n),
              PJ_SUCCESS);
    EXPECT_EQ(n, 0u);
    for (int af : {pj_AF_INET(), pj_AF_INET6()}) {
        SCOPED_TRACE(ko_transport_af_name(af));
        ASSERT_EQ(ko_transport_p2p_set_relay_af(tp_, af), PJ_SUCCESS);
        pj_status_t st = ko_transport_p2p_gather_local_candidates(tp_);
        EXPECT_EQ(st == PJ_SUCCESS, ko_transport_has_local_addr(af) == 1);
        if (st != PJ_SUCCESS)
            continue;
        ASSERT_EQ(ko_transport_p2p_get_local_candidates(tp_, out, KO_TRANSPORT_P2P_MAX_CANDS, &n),
                  PJ_SUCCESS);
        ASSERT_GT(n, 0u);
        for (unsigned i = 0; i < n; ++i) {
            EXPECT_EQ(out[i].addr.addr.sa_family, af);
            EXPECT_EQ(pj_sockaddr_get_port(&out[i].addr), 0);
            EXPECT_EQ(out[i].priority, 255 - i);
            if (af == pj_AF_INET()) {
                EXPECT_NE(((const pj_uint8_t *)&out[i].addr.ipv4.sin_addr)[0], 127);
            } else {
                const pj_uint8_t *b = (const pj_uint8_t *)&out[i].addr.ipv6.sin6_addr;
                EXPECT_FALSE(b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
            }
        }
        /* A smaller reader gets the first ones. */
        unsigned one = 0;
        ASSERT_EQ(ko_transport_p2p_get_local_candidates(tp_, out, 1, &one), PJ_SUCCESS);
        EXPECT_EQ(one, 1u);
    }
}

TEST_F(KoTransportP2pTest, AddressFamilyHelpers)
{
    EXPECT_EQ(ko_transport_other_af(pj_AF_INET()), pj_AF_INET6());
    EXPECT_EQ(ko_transport_other_af(pj_AF_INET6()), pj_AF_INET());
    EXPECT_STREQ(ko_transport_af_name(pj_AF_INET()), "IPv4");
    EXPECT_STREQ(ko_transport_af_name(pj_AF_INET6()), "IPv6");
    EXPECT_STREQ(ko_transport_af_name(0), "unknown");
    EXPECT_EQ(ko_transport_has_local_addr(0), 0);

    /* Golden bytes of the signaling form, network order. */
    ko_transport_cand_t c = cand(v4("192.0.2.7", 5004), 1);
    ko_call_endpoint_addr_t m;
    std::memset(&m, 0xEE, sizeof(m));
    ko_transport_candidate_to_msg_addr(pj_AF_INET(), &c, &m);
    const pj_uint8_t ip4[4] = {192, 0, 2, 7};
    const pj_uint8_t zero16[16] = {};
    EXPECT_EQ(std::memcmp(m.ipv4, ip4, 4), 0);
    EXPECT_EQ(std::memcmp(m.ipv6, zero16, 16), 0);
    const pj_uint8_t *port = reinterpret_cast<const pj_uint8_t *>(&m.port);
    EXPECT_EQ(port[0], 0x13);
    EXPECT_EQ(port[1], 0x8c);
    /* A family other than the candidate's gives nothing. */
    ko_transport_candidate_to_msg_addr(pj_AF_INET6(), &c, &m);
    EXPECT_EQ(std::memcmp(m.ipv4, zero16, 4), 0);
    EXPECT_EQ(m.port, 0);
}

} // namespace

/* ------------------------------------------------- events towards the call */

namespace {

struct CallSide
{
    pjmedia_transport *tp = nullptr;
    int code = 0;
    const void *data = nullptr;
    void *user = nullptr;
    int bitrate = 0;
    void *bwe = nullptr;
};

pj_status_t on_event(int code, const void *data, void *user)
{
    auto *s = static_cast<CallSide *>(user);
    s->code = code;
    s->data = data;
    s->user = user;
    /* Reaches back into the transport: its lock is not held here. */
    EXPECT_EQ(ko_transport_p2p_set_callbacks(s->tp, nullptr, nullptr), PJ_SUCCESS);
    return 1234;
}

void on_bwe(void *bwe, int bitrate, void *user)
{
    auto *s = static_cast<CallSide *>(user);
    s->bwe = bwe;
    s->bitrate = bitrate;
}

} // namespace

TEST_F(KoTransportP2pTest, EventsReachTheCallWithItsUserData)
{
    CallSide side;
    side.tp = tp_;
    EXPECT_EQ(ko_transport_p2p_post_event(tp_, 19, nullptr), PJ_ENOTFOUND);
    ko_transport_p2p_cbs_t cbs = {&on_event, &on_bwe, nullptr};
    ASSERT_EQ(ko_transport_p2p_set_callbacks(tp_, &cbs, &side), PJ_SUCCESS);
    cbs.on_event = nullptr;     /* the transport keeps its own copy */

    int bwe = 0;
    EXPECT_EQ(ko_transport_p2p_post_init_bwe(tp_, &bwe, 250000), PJ_SUCCESS);
    EXPECT_EQ(side.bitrate, 250000);
    EXPECT_EQ(side.bwe, &bwe);
    EXPECT_EQ(ko_transport_p2p_post_one_side_init_bwe(tp_, &bwe, 1), PJ_ENOTFOUND);

    const pj_uint32_t value = 7;
    EXPECT_EQ(ko_transport_p2p_post_event(tp_, KO_TP_EVENT_NETWORK_CONDITION, &value), 1234);
    EXPECT_EQ(side.code, KO_TP_EVENT_NETWORK_CONDITION);
    EXPECT_EQ(side.data, &value);
    EXPECT_EQ(side.user, &side);
    /* The callback cleared them. */
    EXPECT_EQ(ko_transport_p2p_post_event(tp_, 19, nullptr), PJ_ENOTFOUND);
    EXPECT_EQ(ko_transport_p2p_post_event(nullptr, 19, nullptr), PJ_EINVAL);
}

TEST_F(KoTransportP2pTest, PathFactsTheReceivePathAndChecksLeave)
{
    EXPECT_EQ(ko_transport_p2p_get_peer_af(tp_, "200@s"), pj_AF_UNSPEC());
    ASSERT_EQ(ko_transport_p2p_set_peer_af(tp_, "200@s", pj_AF_INET6()), PJ_SUCCESS);
    EXPECT_EQ(ko_transport_p2p_get_peer_af(tp_, "200@s"), pj_AF_INET6());
    EXPECT_EQ(ko_transport_p2p_get_peer_af(tp_, "300@s"), pj_AF_UNSPEC());
    EXPECT_EQ(ko_transport_p2p_get_peer_af(tp_, nullptr), pj_AF_UNSPEC());

    EXPECT_EQ(ko_transport_p2p_get_first_rx_ssrc(tp_), 0u);
    ASSERT_EQ(ko_transport_p2p_set_first_rx_ssrc(tp_, 0x11), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_p2p_set_first_rx_ssrc(tp_, 0x22), PJ_SUCCESS);
    EXPECT_EQ(ko_transport_p2p_get_first_rx_ssrc(tp_), 0x11u);

    EXPECT_FALSE(ko_transport_p2p_has_best_cand_pair(tp_));
    ASSERT_EQ(ko_transport_p2p_set_best_cand_pair(tp_, 2), PJ_SUCCESS);
    EXPECT_TRUE(ko_transport_p2p_has_best_cand_pair(tp_));
    ASSERT_EQ(ko_transport_p2p_reset_cand_pairs(tp_), PJ_SUCCESS);
    EXPECT_FALSE(ko_transport_p2p_has_best_cand_pair(tp_));

    void *mcs = &mcs;
    EXPECT_EQ(ko_transport_p2p_get_vorn_mcs(tp_, &mcs), PJ_ENOTFOUND);
    EXPECT_EQ(mcs, nullptr);
    EXPECT_EQ(ko_transport_p2p_get_vorn_mcs(tp_, nullptr), PJ_EINVAL);
}

TEST_F(KoTransportP2pTest, BindFailureSwitchNeedsAnAlternativeInterface)
{
    ko_transport_alt_view_t v;
    EXPECT_EQ(ko_transport_alt_switch_on_bind_failure(tp_), PJ_ENOTFOUND);
    ASSERT_EQ(ko_transport_alt_get_view(tp_, &v), PJ_SUCCESS);
    EXPECT_FALSE(v.active);
    EXPECT_EQ(v.bind_failure_switches, 0u);

    ASSERT_EQ(ko_transport_alt_set_available(tp_, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(ko_transport_alt_switch_on_bind_failure(tp_), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_alt_get_view(tp_, &v), PJ_SUCCESS);
    EXPECT_TRUE(v.active);
    EXPECT_EQ(v.bind_failure_switches, 1u);

    ASSERT_EQ(ko_transport_alt_clear_active_addr(tp_), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_alt_start_network_test(tp_, 1, 77), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_alt_get_view(tp_, &v), PJ_SUCCESS);
    EXPECT_FALSE(v.active);
    EXPECT_EQ(v.active_addr_clears, 1u);
    EXPECT_EQ(v.test_state, 1);
    EXPECT_EQ(v.last_check_stamp, 77u);
    EXPECT_EQ(v.tests_started, 1u);
}
