#include "ko_call_setup_send_fixture.h"

#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/signaling/ko_call_incall_send.h>

#include <pj/sock.h>

#include <functional>

namespace {

const char kCallJid[] = "c0ffee01@call";

class InCallSendTest : public SetupSendTest
{
protected:
    void SetUp() override
    {
        SetupSendTest::SetUp();
        ctx_->call_state = kCallStateCallActive;
        ctx_->relay_af = (pj_uint16_t)pj_AF_INET();
    }

    pj_sockaddr v4(const char *ip, pj_uint16_t port)
    {
        pj_sockaddr a;
        pj_str_t s = pj_str(const_cast<char *>(ip));
        EXPECT_EQ(pj_sockaddr_init(pj_AF_INET(), &a, &s, port), PJ_SUCCESS);
        return a;
    }

    const Stanza &only_stanza()
    {
        EXPECT_EQ(cap_.stanzas.size(), 1u);
        static const Stanza none;
        return cap_.stanzas.empty() ? none : cap_.stanzas.back();
    }

    bool has_event(int ev) const
    {
        return std::find(cap_.events.begin(), cap_.events.end(), ev) != cap_.events.end();
    }
};

/* ------------------------------------------------------- golden stanzas */

TEST_F(InCallSendTest, GoldenStanzasOfTheSimpleKinds)
{
    struct Case
    {
        const char *name;
        std::function<pj_status_t()> send;
        const char *tree;
    } const cases[] = {
        {"mute", [&] { return make_and_send_mute_msg(ctx_, 1); },
         "<mute call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} state=\"begin\"/>\n"},
        {"unmute", [&] { return make_and_send_mute_msg(ctx_, 0); },
         "<mute call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} state=\"end\"/>\n"},
        {"interruption", [&] { return make_and_send_interruption_msg(ctx_, 1, 3); },
         "<interruption call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} "
         "state=\"begin\" type=\"3\"/>\n"},
        {"interruption_end", [&] { return make_and_send_interruption_msg(ctx_, 0, 0); },
         "<interruption call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} "
         "state=\"end\"/>\n"},
        {"low_battery", [&] { return make_and_send_low_battery_notify(ctx_); },
         "<notify call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} "
         "batterystate=\"1\"/>\n"},
        {"lobby", [&] { return make_and_send_lobby_msg(ctx_, 1); },
         "<lobby call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} in-lobby=\"1\"/>\n"},
        {"video_state", [&] { return make_and_send_video_state_msg(ctx_, 2, 1, 3); },
         "<video call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} state=\"2\" "
         "orientation=\"1\" device_orientation=\"3\" enc=\"vp8\"/>\n"},
    };
    ctx_->video_codec_scheme = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cap_.stanzas.clear();
        ASSERT_EQ(c.send(), PJ_SUCCESS);
        const Stanza &s = only_stanza();
        EXPECT_EQ(s.target, kPeerUser);
        EXPECT_EQ(s.call_id, kCallId);
        EXPECT_EQ(s.tree, c.tree);
    }
}

/* A call created on the server talks to its call JID; a PeerState always
 * does; a named destination wins. */
TEST_F(InCallSendTest, Destinations)
{
    ko_call_jid *member = nullptr;
    ASSERT_EQ(ko_call_jid_parse(call_pool_, &member, "333@user.ko.example"), PJ_SUCCESS);
    ko_transport_cand_t cand{};
    cand.addr = v4("192.0.2.7", 3478);
    struct Case
    {
        const char *name;
        int on_server;
        std::function<pj_status_t()> send;
        const char *target;
    } const cases[] = {
        {"mute_one_to_one", 0, [&] { return make_and_send_mute_msg(ctx_, 1); }, kPeerUser},
        {"mute_on_server", 1, [&] { return make_and_send_mute_msg(ctx_, 1); }, kCallJid},
        {"peer_state_one_to_one", 0,
         [&] { return make_and_send_peer_state_msg(ctx_, member, kParticipantStateConnected); },
         kCallJid},
        {"update_named", 1,
         [&] { return send_transport_update(ctx_, &cand, "444.0:3@user.ko.example"); },
         "444.0:3@user.ko.example"},
        {"update_to_peer", 0, [&] { return send_transport_update(ctx_, &cand, nullptr); },
         kPeerUser},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cap_.stanzas.clear();
        ctx_->is_group_call_created_on_server = c.on_server;
        ASSERT_EQ(c.send(), PJ_SUCCESS);
        EXPECT_EQ(only_stanza().target, c.target);
    }
}

TEST_F(InCallSendTest, PeerStateCarriesTheParticipantAndTheWallClock)
{
    ko_call_jid *member = nullptr;
    ASSERT_EQ(ko_call_jid_parse(call_pool_, &member, "333@user.ko.example"), PJ_SUCCESS);
    ASSERT_EQ(make_and_send_peer_state_msg(ctx_, member, kParticipantStateCancelOffer),
              PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree,
              "<peer_state call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} t=\"1700000000000\">\n"
              "  <participant state=\"cancel_offer\" jid={333@user.ko.example}/>\n"
              "</peer_state>\n");

    EXPECT_EQ(make_and_send_peer_state_msg(ctx_, nullptr, 1), PJ_EINVAL);
    EXPECT_EQ(make_and_send_peer_state_msg(nullptr, member, 1), PJ_EINVAL);
    EXPECT_EQ(cap_.stanzas.size(), 1u);
}

/* ------------------------------------------------------------ transport */

TEST_F(InCallSendTest, TransportUpdate)
{
    ko_transport_cand_t cand{};
    cand.addr = v4("192.0.2.7", 3478);
    cand.priority = 5;
    cand.port_predicting = 1;
    ASSERT_EQ(send_transport_update(ctx_, &cand, nullptr), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree, "<transport call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example}>\n"
              "  <te priority=\"5\" portpredicting=\"1\">[C0 00 02 07 0D 96]</te>\n"
              "  <net medium=\"2\"/>\n"
              "</transport>\n");
    EXPECT_TRUE(log_.contains("Sending reflexive transport candidate (0xc0000207:3478)"));

    /* Without a candidate a one-to-one update has nothing to say. */
    cap_.stanzas.clear();
    EXPECT_EQ(send_transport_update(ctx_, nullptr, nullptr), PJ_EINVAL);
    EXPECT_TRUE(cap_.stanzas.empty());

    /* Peer-to-peer off and no medium broadcast: nothing, and no error. */
    ctx_->voip_params.tp.disable_p2p_transport = 1;
    EXPECT_EQ(send_transport_update(ctx_, &cand, nullptr), PJ_SUCCESS);
    EXPECT_TRUE(cap_.stanzas.empty());

    /* A group call broadcasts only its medium. */
    ctx_->voip_params.enable_network_medium_bc = 1;
    ctx_->is_group_call = 1;
    ASSERT_EQ(send_transport_update(ctx_, &cand, nullptr), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree, "<transport call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example}>\n"
              "  <net medium=\"2\"/>\n"
              "</transport>\n");
    EXPECT_TRUE(log_.contains("Broadcasting local network medium: (2)"));

    /* With the broadcast one-to-one still needs the candidate. */
    ctx_->is_group_call = 0;
    cap_.stanzas.clear();
    EXPECT_EQ(send_transport_update(ctx_, nullptr, nullptr), PJ_EINVAL);
    EXPECT_TRUE(cap_.stanzas.empty());

    /* A failed send is reported to the application. */
    cap_.send_result = PJ_EUNKNOWN;
    EXPECT_EQ(send_transport_update(ctx_, &cand, nullptr), PJ_EUNKNOWN);
    EXPECT_TRUE(has_event(KO_CALL_EVENT_CAND_ADDR_SEND_FAILED));
}

TEST_F(InCallSendTest, LocalCandidates)
{
    ctx_->voip_params.tp.disable_p2p_transport = 1;
    ASSERT_EQ(send_local_transport_candidates(ctx_), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree, "<transport call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example}>\n"
              "  <net medium=\"2\"/>\n"
              "</transport>\n");
    EXPECT_TRUE(log_.contains("Sending all local candidates, count: 0"));

    cap_.stanzas.clear();
    ctx_->is_group_call = 1;
    EXPECT_EQ(send_local_transport_candidates(ctx_), PJ_SUCCESS);
    EXPECT_TRUE(cap_.stanzas.empty());

    ctx_->is_group_call = 0;
    cap_.send_result = PJ_EUNKNOWN;
    EXPECT_EQ(send_local_transport_candidates(ctx_), PJ_EUNKNOWN);
    EXPECT_TRUE(has_event(KO_CALL_EVENT_CAND_ADDR_SEND_FAILED));
}

/* --------------------------------------------------------------- relays */

TEST_F(InCallSendTest, RelayLatencyNamesThePeerDevicesUntilTheCalleeIsKnown)
{
    ASSERT_NE(add_peer(pjid(222, {{0, 0}, {1, 1}, {2, 2}}), kParticipantStateOutgoing), nullptr);
    ko_transport_relay_latency_t relay{};
    relay.addr = v4("198.51.100.9", 3480);
    relay.latency = 42;
    relay.priority = 3;
    relay.ul_bw = 800;
    relay.dl_bw = 900;

    ASSERT_EQ(send_relay_latency_msg(ctx_, 17, &relay), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree, "<relaylatency call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} transaction-id=\"17\">\n"
              "  <te latency=\"42\" ul_bw=\"800\" dl_bw=\"900\" priority=\"3\">[C6 33 64 09 0D 98]</te>\n"
              "  <destination>\n"
              "    <to jid={222@user.ko.example}/>\n"
              "    <to jid={222.1:1@user.ko.example}/>\n"
              "    <to jid={222.2:2@user.ko.example}/>\n"
              "  </destination>\n"
              "</relaylatency>\n");
    EXPECT_TRUE(log_.contains(
        "Sending relay latency info port=3480 latency=42ms priority=3 tx_bitrate=800 "
        "rx_bitrate=900"));

    ctx_->callee_device_determined = 1;
    cap_.stanzas.clear();
    ASSERT_EQ(send_relay_latency_msg(ctx_, 17, &relay), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree.find("destination"), std::string::npos);

    cap_.send_result = PJ_EUNKNOWN;
    EXPECT_EQ(send_relay_latency_msg(ctx_, 17, &relay), PJ_EUNKNOWN);
    EXPECT_TRUE(has_event(KO_CALL_EVENT_RELAY_LATENCY_SEND_FAILED));
    EXPECT_EQ(send_relay_latency_msg(ctx_, 17, nullptr), PJ_EINVAL);
}

TEST_F(InCallSendTest, RelayElection)
{
    ko_transport_relay_election_t relay{};
    relay.addr = v4("198.51.100.9", 3480);
    relay.latency = 42;
    ASSERT_EQ(send_relay_election_msg(ctx_, &relay), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree, "<relayelection call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example}>\n"
              "  <te latency=\"42\">[C6 33 64 09 0D 98]</te>\n"
              "</relayelection>\n");
    EXPECT_TRUE(log_.contains("Sending relay election port=3480: 42ms"));

    cap_.send_result = PJ_EUNKNOWN;
    EXPECT_EQ(send_relay_election_msg(ctx_, &relay), PJ_EUNKNOWN);
    EXPECT_TRUE(has_event(KO_CALL_EVENT_RELAY_ELECTION_SEND_FAILED));
}

} // namespace
