/*
 * Checks the messages that an active call sends, from mute and video state to transport, relay,
 * flow control and rekey. A test sets fields on the shared call context ctx_, calls one sender,
 * then compares the captured stanza in cap_ with exact text, along with the returned status, the
 * events and the log. Stanzas pile up in cap_, so a test clears them before the next send it wants
 * to read alone. Setting cap_.send_result makes later sends fail, which drives the error paths.
 * The fixtures build on each other: the base one makes the call active, and those for flow
 * control, rekey and video switching add peers and the state their senders read.
 */
#include "ko_call_setup_send_fixture.h"

#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/signaling/ko_call_incall_send.h>

#include <pj/sock.h>

#include <functional>

namespace {

// Target expected when a message goes to the call itself and not to a peer: the call id c0ffee01
// followed by the call server.
const char kCallJid[] = "c0ffee01@call";

class InCallSendTest : public SetupSendTest
{
protected:
    // The inherited setup runs first because the lines after it write through ctx_. The address
    // family is IPv4 to go with the addresses that v4() builds.
    void SetUp() override
    {
        SetupSendTest::SetUp();
        ctx_->call_state = kCallStateCallActive;
        ctx_->relay_af = (pj_uint16_t)pj_AF_INET();
    }

    // Builds a socket address from dotted text and a port in host byte order. pj_str() takes a
    // non-const pointer and only wraps the text, hence the const_cast. A text that does not parse
    // is reported as a failed expectation, but the function still returns.
    pj_sockaddr v4(const char *ip, pj_uint16_t port)
    {
        pj_sockaddr a;
        pj_str_t s = pj_str(const_cast<char *>(ip));
        EXPECT_EQ(pj_sockaddr_init(pj_AF_INET(), &a, &s, port), PJ_SUCCESS);
        return a;
    }

    // Returns the last captured stanza and reports a failure unless exactly one is there. It uses
    // EXPECT because an ASSERT cannot return from a function with a result. The static empty
    // stanza gives a failed test something valid to refer to. The reference points into
    // cap_.stanzas, so clearing the vector ends its use.
    const Stanza &only_stanza()
    {
        EXPECT_EQ(cap_.stanzas.size(), 1u);
        static const Stanza none;
        return cap_.stanzas.empty() ? none : cap_.stanzas.back();
    }

    // Looks through everything recorded since the test began. The tests here do not clear the
    // events, so an event counts whichever send raised it.
    bool has_event(int ev) const
    {
        return std::find(cap_.events.begin(), cap_.events.end(), ev) != cap_.events.end();
    }
};

/* ------------------------------------------------------- golden stanzas */

TEST_F(InCallSendTest, GoldenStanzasOfTheSimpleKinds)
{
    // Each row pairs one send with its whole expected text. The interruption rows show that
    // type="3" is written for a begin, while an end with type 0 carries no type attribute.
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
    // The lambdas capture by reference and run in the loop below, so setting the scheme after the
    // table is still in time. Scheme 2 is what makes the video_state row end in enc="vp8".
    ctx_->video_codec_scheme = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second row would find two stanzas and only_stanza() would fail.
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
    // Value-initialised, so every field besides the address is zero. These rows compare the target
    // and not the text.
    ko_transport_cand_t cand{};
    cand.addr = v4("192.0.2.7", 3478);
    struct Case
    {
        const char *name;
        // Value given to is_group_call_created_on_server before the send. The same mute goes to
        // the peer with 0 and to c0ffee01@call with 1.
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
        // The flag is written for every row because ctx_ is shared, and a 1 left from the row
        // before would redirect the next send.
        ctx_->is_group_call_created_on_server = c.on_server;
        ASSERT_EQ(c.send(), PJ_SUCCESS);
        EXPECT_EQ(only_stanza().target, c.target);
    }
}

TEST_F(InCallSendTest, PeerStateCarriesTheParticipantAndTheWallClock)
{
    ko_call_jid *member = nullptr;
    ASSERT_EQ(ko_call_jid_parse(call_pool_, &member, "333@user.ko.example"), PJ_SUCCESS);
    // The enum value must come out as the word "cancel_offer". The t attribute is compared as a
    // fixed number, which works because the test's wall clock stands still.
    ASSERT_EQ(make_and_send_peer_state_msg(ctx_, member, kParticipantStateCancelOffer),
              PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree,
              "<peer_state call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} t=\"1700000000000\">\n"
              "  <participant state=\"cancel_offer\" jid={333@user.ko.example}/>\n"
              "</peer_state>\n");

    // Either missing argument is refused with PJ_EINVAL. The capture was not cleared after the
    // good send, so a count that is still 1 shows that neither refused call sent anything.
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
    // The candidate is checked before the peer-to-peer setting comes into play, which is still on
    // at this point.
    EXPECT_EQ(send_transport_update(ctx_, nullptr, nullptr), PJ_EINVAL);
    EXPECT_TRUE(cap_.stanzas.empty());

    /* Peer-to-peer off and no medium broadcast: nothing, and no error. */
    ctx_->voip_params.tp.disable_p2p_transport = 1;
    // The candidate is valid here, so the empty capture comes from the setting alone. The caller
    // sees PJ_SUCCESS and cannot tell this from a real send by the status.
    EXPECT_EQ(send_transport_update(ctx_, &cand, nullptr), PJ_SUCCESS);
    EXPECT_TRUE(cap_.stanzas.empty());

    /* A group call broadcasts only its medium. */
    ctx_->voip_params.enable_network_medium_bc = 1;
    // The candidate is passed again on purpose: in a group call the stanza must hold the net
    // element and no te element, whatever the caller hands over.
    ctx_->is_group_call = 1;
    ASSERT_EQ(send_transport_update(ctx_, &cand, nullptr), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree, "<transport call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example}>\n"
              "  <net medium=\"2\"/>\n"
              "</transport>\n");
    EXPECT_TRUE(log_.contains("Broadcasting local network medium: (2)"));

    /* With the broadcast one-to-one still needs the candidate. */
    ctx_->is_group_call = 0;
    cap_.stanzas.clear();
    // Both settings from the steps above are still in force, so a medium alone would be available
    // to send. The one-to-one call is refused all the same for want of a candidate.
    EXPECT_EQ(send_transport_update(ctx_, nullptr, nullptr), PJ_EINVAL);
    EXPECT_TRUE(cap_.stanzas.empty());

    /* A failed send is reported to the application. */
    cap_.send_result = PJ_EUNKNOWN;
    EXPECT_EQ(send_transport_update(ctx_, &cand, nullptr), PJ_EUNKNOWN);
    EXPECT_TRUE(has_event(KO_CALL_EVENT_CAND_ADDR_SEND_FAILED));
}

TEST_F(InCallSendTest, LocalCandidates)
{
    // With peer-to-peer off the list of candidates is empty, which the log states as count 0, yet
    // a one-to-one call still sends its network medium.
    ctx_->voip_params.tp.disable_p2p_transport = 1;
    ASSERT_EQ(send_local_transport_candidates(ctx_), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree, "<transport call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example}>\n"
              "  <net medium=\"2\"/>\n"
              "</transport>\n");
    EXPECT_TRUE(log_.contains("Sending all local candidates, count: 0"));

    cap_.stanzas.clear();
    // A group call sends nothing here and still reports success.
    ctx_->is_group_call = 1;
    EXPECT_EQ(send_local_transport_candidates(ctx_), PJ_SUCCESS);
    EXPECT_TRUE(cap_.stanzas.empty());

    // Back to one-to-one, because a group call returns before any send and would not show the
    // failure.
    ctx_->is_group_call = 0;
    cap_.send_result = PJ_EUNKNOWN;
    EXPECT_EQ(send_local_transport_candidates(ctx_), PJ_EUNKNOWN);
    EXPECT_TRUE(has_event(KO_CALL_EVENT_CAND_ADDR_SEND_FAILED));
}

/* --------------------------------------------------------------- relays */

TEST_F(InCallSendTest, RelayLatencyNamesThePeerDevicesUntilTheCalleeIsKnown)
{
    // Three devices of one user, none of them chosen yet. The first, 0:0, is the primary device
    // and is printed as the plain user JID, while the others keep their agent and device numbers.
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

    // Once the callee's device is known the list of devices is left out, so the same call on the
    // same peer yields no destination element.
    ctx_->callee_device_determined = 1;
    cap_.stanzas.clear();
    ASSERT_EQ(send_relay_latency_msg(ctx_, 17, &relay), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree.find("destination"), std::string::npos);

    cap_.send_result = PJ_EUNKNOWN;
    EXPECT_EQ(send_relay_latency_msg(ctx_, 17, &relay), PJ_EUNKNOWN);
    EXPECT_TRUE(has_event(KO_CALL_EVENT_RELAY_LATENCY_SEND_FAILED));
    // send_result still asks for PJ_EUNKNOWN, so PJ_EINVAL shows that a missing relay is refused
    // before anything is sent.
    EXPECT_EQ(send_relay_latency_msg(ctx_, 17, nullptr), PJ_EINVAL);
}

TEST_F(InCallSendTest, RelayElection)
{
    // Only the address and latency are filled, and the te element carries just these two, without
    // the bandwidth and priority of the latency message.
    ko_transport_relay_election_t relay{};
    relay.addr = v4("198.51.100.9", 3480);
    relay.latency = 42;
    ASSERT_EQ(send_relay_election_msg(ctx_, &relay), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree, "<relayelection call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example}>\n"
              "  <te latency=\"42\">[C6 33 64 09 0D 98]</te>\n"
              "</relayelection>\n");
    EXPECT_TRUE(log_.contains("Sending relay election port=3480: 42ms"));

    // A failed election has its own event, apart from the one for a failed latency message.
    cap_.send_result = PJ_EUNKNOWN;
    EXPECT_EQ(send_relay_election_msg(ctx_, &relay), PJ_EUNKNOWN);
    EXPECT_TRUE(has_event(KO_CALL_EVENT_RELAY_ELECTION_SEND_FAILED));
}

/* --------------------------------------------------------- flow control */

class FlowControlTest : public InCallSendTest
{
protected:
    void SetUp() override
    {
        InCallSendTest::SetUp();
        // Protocol 2 is accepted in a one-to-one call, so the tests that do not change it get past
        // the protocol gate.
        ctx_->voip_params.fc_proto = 2;
        peer_ = add_peer(pjid(222, {{0, 0}}), kParticipantStateConnected);
        ASSERT_NE(peer_, nullptr);
        request(1, 500000, 640, 15);
    }
    // Replaces the wanted request without touching last_send_time or the peers' numbers. That gap
    // is what makes the new request due, or held back by the interval.
    void request(pj_int32_t id, pj_uint32_t bitrate, pj_uint32_t width, pj_uint32_t fps)
    {
        ko_call_participant_flow_control_t *fc = &self_->flow_control;
        fc->tx_transaction_id = id;
        fc->bitrate = bitrate;
        fc->width = width;
        fc->frame_rate = fps;
    }
    // Points to the participant that add_peer() returned. SetUp stops the test if there is none.
    ko_call_participant_t *peer_ = nullptr;
};

TEST_F(FlowControlTest, ProtocolGate)
{
    struct Case
    {
        // The pair decides, not the protocol alone: 1 is refused in a one-to-one call but accepted
        // in a group, and 3 is refused even in a group.
        int proto;
        int group;
        pj_status_t want;
    } const cases[] = {
        {0, 0, PJ_ENOTSUP}, {1, 0, PJ_ENOTSUP}, {3, 1, PJ_ENOTSUP},
        {1, 1, PJ_SUCCESS}, {2, 0, PJ_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.proto << "/" << c.group);
        // Makes the request due again for each row. Row 1/1 succeeds and marks the peer as having
        // request 1, so without this reset row 2/0 would get PJ_EIGNORED.
        self_->flow_control.last_send_time = 0;
        peer_->flow_control.rx_transaction_id = 0;
        ctx_->voip_params.fc_proto = c.proto;
        ctx_->is_group_call = c.group;
        EXPECT_EQ(send_flow_control_msg(ctx_), c.want);
    }
}

TEST_F(FlowControlTest, RateLimitedUnlessAPeerMissedTheLastRequest)
{
    ASSERT_EQ(send_flow_control_msg(ctx_), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree,
              "<flowcontrol call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} "
              "transaction-id=\"1\" bitrate=\"500000\" width=\"640\" fps=\"15\"/>\n");
    EXPECT_TRUE(log_.contains("send_flow_control_msg transaction id: 1"));
    // A successful send records the request number on the peer and the clock on self. The checks
    // below rest on both values.
    EXPECT_EQ(peer_->flow_control.rx_transaction_id, 1);
    EXPECT_EQ(self_->flow_control.last_send_time, 5000u);

    /* Every connected peer has it: nothing is due. */
    EXPECT_EQ(send_flow_control_msg(ctx_), PJ_EIGNORED);

    /* A new request 5 s later waits for the interval. */
    g_now += 5000;
    // Only 5000 ms have passed since the send, less than the interval, and the one peer has seen
    // the previous request. The refusal must leave the peer's number at 1, or request 2 would look
    // delivered and be lost.
    request(2, 300000, 320, 10);
    EXPECT_EQ(send_flow_control_msg(ctx_), PJ_ETOOMANY);
    EXPECT_EQ(peer_->flow_control.rx_transaction_id, 1);

    /* A peer that connected since has not seen request 1: sent at once. */
    ko_call_participant_t *late = add_peer(pjid(333, {{0, 0}}), kParticipantStateConnected);
    ASSERT_NE(late, nullptr);
    cap_.stanzas.clear();
    ASSERT_EQ(send_flow_control_msg(ctx_), PJ_SUCCESS);
    EXPECT_NE(only_stanza().tree.find("transaction-id=\"2\""), std::string::npos);
    // The one send brings both peers to 2, the late one as well as the one that had been held
    // back.
    EXPECT_EQ(late->flow_control.rx_transaction_id, 2);
    EXPECT_EQ(peer_->flow_control.rx_transaction_id, 2);

    /* Past the interval a new request goes again. */
    g_now += KO_CALL_FLOW_CONTROL_INTERVAL_MS;
    // A width of 0 means no wish, and the attribute is dropped instead of being written as 0.
    request(3, 200000, 0, 0);
    cap_.stanzas.clear();
    ASSERT_EQ(send_flow_control_msg(ctx_), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree.find("width"), std::string::npos);
}

TEST_F(FlowControlTest, OnlyConnectedPeersCount)
{
    // With its sole peer not connected the call has nobody to tell, even though request 1 has not
    // been sent.
    peer_->info.state = kParticipantStateOutgoing;
    EXPECT_EQ(send_flow_control_msg(ctx_), PJ_EIGNORED);
    EXPECT_TRUE(cap_.stanzas.empty());
}

/* ---------------------------------------------------------------- rekey */

class RekeyTest : public InCallSendTest
{
protected:
    void SetUp() override
    {
        InCallSendTest::SetUp();
        ctx_->is_group_call = 1;
        ctx_->rekey_needed = 1;
        // The group's transaction id is what a rekey carries and stores as rekey_transaction_id,
        // so 42 must turn up in both places.
        group_->transaction_id = 42;
        a_ = add_peer(pjid(222, {{0, 0}}), kParticipantStateConnected);
        b_ = add_peer(pjid(333, {{0, 0}}), kParticipantStateConnected);
        ringing_ = add_peer(pjid(444, {{0, 0}}), kParticipantStateOutgoing);
        ASSERT_TRUE(a_ && b_ && ringing_);
    }
    ko_call_participant_t *a_ = nullptr;
    ko_call_participant_t *b_ = nullptr;
    ko_call_participant_t *ringing_ = nullptr;
};

TEST_F(RekeyTest, NewKeyToEveryConnectedPeer)
{
    ASSERT_EQ(make_and_send_rekey_msg(ctx_), PJ_SUCCESS);
    EXPECT_EQ(ctx_->raw_e2e_len, 32);
    pj_uint8_t want[32];
    // The test's random source is predictable: this key is 32 bytes of 0xA0. The stanza text below
    // is built from the same bytes, which ties the stored key to the one sent.
    std::memset(want, 0xA0, sizeof(want));
    EXPECT_EQ(std::memcmp(ctx_->raw_e2e_key, want, 32), 0);
    EXPECT_EQ(ctx_->rekey_transaction_id, 42);

    // Two stanzas for three peers, in the order the peers were added. 444 is missing because it
    // has not connected.
    ASSERT_EQ(cap_.stanzas.size(), 2u);
    EXPECT_EQ(cap_.stanzas[0].target, "222@user.ko.example");
    EXPECT_EQ(cap_.stanzas[1].target, "333@user.ko.example");
    EXPECT_EQ(cap_.stanzas[0].tree,
              "<enc_rekey call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} "
              "transaction-id=\"42\">\n"
              "  <enc count=\"0\">" + hex_bytes(want, 32) + "</enc>\n"
              "  <encopt keygen=\"2\"/>\n"
              "</enc_rekey>\n");
    EXPECT_TRUE(log_.contains(
        "make_and_send_rekey_msg to 222@user.ko.example, transaction id: 42, retry: 0, ver: 2, "
        "len: 32"));
}

TEST_F(RekeyTest, ForOneParticipant)
{
    // Retry 5 is the last one sent and 6 is dropped. The other rows each break one condition and
    // are ignored without an error: the participant is self, is not connected, or no rekey is
    // needed.
    struct Case
    {
        const char *name;
        std::function<ko_call_participant_t *()> who;
        int retry;
        pj_uint32_t needed;
        pj_status_t want;
    } const cases[] = {
        {"retry_5", [&] { return a_; }, 5, 1, PJ_SUCCESS},
        {"retry_6", [&] { return a_; }, 6, 1, PJ_EIGNORED},
        {"self", [&] { return self_; }, 0, 1, PJ_EIGNORED},
        {"not_connected", [&] { return ringing_; }, 0, 1, PJ_EIGNORED},
        {"not_needed", [&] { return a_; }, 0, 0, PJ_EIGNORED},
    };
    // Stands for a key made earlier, since this test does not run the full rekey that would create
    // one.
    ctx_->raw_e2e_len = 32;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cap_.stanzas.clear();
        ctx_->rekey_needed = c.needed;
        EXPECT_EQ(make_and_send_rekey_for_participant(ctx_, c.who(), c.retry), c.want);
        EXPECT_EQ(cap_.stanzas.size(), c.want == PJ_SUCCESS ? 1u : 0u);
    }
    // The last row left the flag at 0, which would make the next call return PJ_EIGNORED. The
    // retry number is then read back from the count attribute.
    ctx_->rekey_needed = 1;
    cap_.stanzas.clear();
    ASSERT_EQ(make_and_send_rekey_for_participant(ctx_, a_, 5), PJ_SUCCESS);
    EXPECT_NE(only_stanza().tree.find("<enc count=\"5\">"), std::string::npos);
}

TEST_F(RekeyTest, FailuresStopBeforeAnyKeyLeaves)
{
    // Without a random source no key can be made, so the first step fails and nothing is sent.
    install_crypto(nullptr);
    EXPECT_EQ(make_and_send_rekey_msg(ctx_), PJ_ENOTFOUND);
    EXPECT_TRUE(log_.contains(
        "make_and_send_rekey_msg: Failed to generate raw E2E keys, error 70006"));
    EXPECT_TRUE(cap_.stanzas.empty());

    // Key generation works again, which lets the call reach the second step. Version 1 makes the
    // update of the participants' keys fail there, still ahead of the first send.
    install_crypto(&counting_random);
    ctx_->keygen_version = 1;
    EXPECT_EQ(make_and_send_rekey_msg(ctx_), PJ_EINVAL);
    EXPECT_TRUE(log_.contains(
        "make_and_send_rekey_msg: Failed to call_update_participant_keys, error 70004"));
    EXPECT_TRUE(cap_.stanzas.empty());

    /* A peer's failed send is logged; the others still get theirs. */
    ctx_->keygen_version = 2;
    // The capture keeps a stanza even when its send fails, so a count of 2 shows that the loop
    // went on after the first peer. The overall status stays PJ_SUCCESS.
    cap_.send_result = PJ_EUNKNOWN;
    EXPECT_EQ(make_and_send_rekey_msg(ctx_), PJ_SUCCESS);
    EXPECT_EQ(cap_.stanzas.size(), 2u);
    EXPECT_TRUE(log_.contains(
        "make_and_send_rekey_msg: Failed sending rekey message to 333@user.ko.example"));

    // The sender expects its caller to hold the stream mutex. The test lets go of it for one call,
    // gets PJ_EBUG, and takes it back at once because the code around the test runs with it held.
    // The anomaly is the other trace this misuse leaves.
    ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    EXPECT_EQ(make_and_send_rekey_msg(ctx_), PJ_EBUG);
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
    EXPECT_NE(take_anomaly(), 0);
}

/* ---------------------------------------------------------- video state */

TEST_F(InCallSendTest, GeneralVideoStateTakesOnlyItsStates)
{
    // These three states belong to the general message. The audio/video switch message refuses the
    // same three, so a state goes through one sender or the other.
    const int ok[] = {1, 2, 6};
    for (int st : ok) {
        cap_.stanzas.clear();
        EXPECT_EQ(make_and_send_video_state_msg(ctx_, st, 0, 0), PJ_SUCCESS) << st;
    }
    // All of these are accepted by the switch message. The capture is cleared once before the
    // loop, so the empty check afterwards covers the six calls together.
    const int refused[] = {0, 3, 4, 5, 7, 20};
    cap_.stanzas.clear();
    for (int st : refused)
        EXPECT_EQ(make_and_send_video_state_msg(ctx_, st, 0, 0), PJ_EBUG) << st;
    EXPECT_TRUE(cap_.stanzas.empty());
    EXPECT_TRUE(log_.contains(
        "Unexpected video_state kVideoStateUpgradeReject for general video state msg"));
    EXPECT_EQ(make_and_send_video_state_msg(nullptr, 1, 0, 0), PJ_EBUG);

    /* One-way negotiation names self's decoders. */
    std::strcpy(self_->active_device.video_info.dec, "VP8:1");
    ctx_->voip_params.vid_one_way_codec_nego_supported = 1;
    cap_.stanzas.clear();
    ASSERT_EQ(make_and_send_video_state_msg(ctx_, 1, 0, 0), PJ_SUCCESS);
    EXPECT_NE(only_stanza().tree.find("dec=\"VP8:1\""), std::string::npos);
}

// Adds what the switch message reads: an empty store of call parameters, a connected peer with a
// device name, the codec abilities and the screen size. The exact texts in the tests below depend
// on these numbers.
class SwitchTest : public InCallSendTest
{
protected:
    void SetUp() override
    {
        InCallSendTest::SetUp();
        init_voip_params_store(&ctx_->voip_params_store, call_pool_);
        ASSERT_NE(add_peer(pjid(222, {{0, 0}}), kParticipantStateConnected, "peer-phone"),
                  nullptr);
        ctx_->video_codec_scheme = 2;
        ctx_->self_support_vpx = 1;
        ctx_->decode_codec_mask = 2;
        self_->active_device.video_info.screen_width = 1280;
        self_->active_device.video_info.screen_height = 720;
    }
};

TEST_F(SwitchTest, UpgradeRequestAsksForTheVideoSetWhenNoneIsActive)
{
    // State 3 asks for video. The store holds no video set yet, so the message requests one with
    // voip_settings="video" and names both devices.
    ASSERT_EQ(make_and_send_audio_video_switch_msg(ctx_, 3, 1, 0, kPeerUser), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().target, kPeerUser);
    /* No decoder priorities were set: the text carries them unset. */
    EXPECT_EQ(only_stanza().tree,
              "<video call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} state=\"3\" "
              "orientation=\"1\" device_orientation=\"0\" screen_width=\"1280\" "
              "screen_height=\"720\" dec=\"VP8:-2147483648\" enc_supported=\"2\" enc=\"vp8\" "
              "voip_settings=\"video\" device=\"self-laptop\" peer-device=\"peer-phone\"/>\n");

    // An all-zero set is enough, because what counts is that a video set is stored. The request
    // and both device names then disappear from the stanza.
    voip_params_t set{};
    ASSERT_EQ(store_raw_voip_params_by_type(&ctx_->voip_params_store, VOIP_PARAMS_TYPE_VIDEO,
                                            &set, PJ_TRUE),
              PJ_SUCCESS);
    cap_.stanzas.clear();
    ASSERT_EQ(make_and_send_audio_video_switch_msg(ctx_, 3, 1, 0, kPeerUser), PJ_SUCCESS);
    EXPECT_EQ(only_stanza().tree.find("voip_settings"), std::string::npos);
    EXPECT_EQ(only_stanza().tree.find("device="), std::string::npos);
}

TEST_F(SwitchTest, StatesAndTheirMediaType)
{
    // Only state 0 asks for settings here, and only state 4 carries codec and screen details.
    // State 4 asks for no settings although the store is empty.
    struct Case
    {
        int state;
        pj_status_t want;
        const char *settings;   /* voip_settings asked for, or none */
        bool codec_info;
    } const cases[] = {
        {0, PJ_SUCCESS, "audio", false}, {4, PJ_SUCCESS, nullptr, true},
        {5, PJ_SUCCESS, nullptr, false}, {7, PJ_SUCCESS, nullptr, false},
        {8, PJ_SUCCESS, nullptr, false}, {9, PJ_SUCCESS, nullptr, false},
        {20, PJ_SUCCESS, nullptr, false}, {1, PJ_EBUG, nullptr, false},
        {2, PJ_EBUG, nullptr, false},  {6, PJ_EBUG, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        cap_.stanzas.clear();
        ASSERT_EQ(make_and_send_audio_video_switch_msg(ctx_, c.state, 0, 0, kPeerUser), c.want);
        if (c.want != PJ_SUCCESS) {
            EXPECT_TRUE(cap_.stanzas.empty());
            // A refused state sends nothing, so there is no stanza to read for the checks below.
            continue;
        }
        const std::string &t = only_stanza().tree;
        // Comparing two booleans checks both ways: the attribute must be there when the row names
        // a setting and missing when it does not.
        EXPECT_EQ(t.find("voip_settings=") != std::string::npos, c.settings != nullptr) << t;
        if (c.settings) {
            EXPECT_NE(t.find(std::string("voip_settings=\"") + c.settings + "\""),
                      std::string::npos) << t;
        }
        EXPECT_EQ(t.find("enc_supported=\"2\"") != std::string::npos, c.codec_info) << t;
        EXPECT_EQ(t.find("screen_width=\"1280\"") != std::string::npos, c.codec_info) << t;
    }
    EXPECT_TRUE(log_.contains("Unexpected video_state kVideoStatePaused for audio video switch msg"));
}

TEST_F(SwitchTest, CodecInfoOfAnUpgradeAccept)
{
    // Hybrid support raises enc_supported from 2 to 7. One-way negotiation wins over it and lists
    // decoders instead; its absent text "enc" rules out both enc and enc_supported.
    struct Case
    {
        const char *name;
        int hybrid;
        int one_way;
        const char *want;       /* in the stanza */
        const char *absent;     /* not in it */
    } const cases[] = {
        {"vpx", 0, 0, "enc_supported=\"2\" enc=\"vp8\"", "dec="},
        {"hybrid", 1, 0, "enc_supported=\"7\" enc=\"vp8\"", "dec="},
        {"one_way", 1, 1, "dec=\"VP8\"", "enc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ctx_->self_support_hybrid = c.hybrid;
        ctx_->voip_params.enable_vid_one_way_codec_nego = c.one_way;
        cap_.stanzas.clear();
        ASSERT_EQ(make_and_send_audio_video_switch_msg(ctx_, 4, 0, 0, kPeerUser), PJ_SUCCESS);
        const std::string &t = only_stanza().tree;
        EXPECT_NE(t.find(c.want), std::string::npos) << t;
        EXPECT_EQ(t.find(c.absent), std::string::npos) << t;
    }
}

// An unknown participant is an error, while the call's own JID is merely ignored. That is also the
// status the user and device JID parsers give for a text on the call server.
TEST_F(SwitchTest, Refusals)
{
    EXPECT_EQ(make_and_send_audio_video_switch_msg(nullptr, 3, 0, 0, kPeerUser), PJ_EBUG);
    EXPECT_EQ(make_and_send_audio_video_switch_msg(ctx_, 3, 0, 0, nullptr), PJ_EBUG);
    /* The target must be a participant of the call. */
    EXPECT_EQ(make_and_send_audio_video_switch_msg(ctx_, 3, 0, 0, "999@user.ko.example"),
              PJ_EBUG);
    EXPECT_EQ(make_and_send_audio_video_switch_msg(ctx_, 3, 0, 0, "c0ffee01@call"),
              PJ_EIGNORED);
    EXPECT_TRUE(cap_.stanzas.empty());
}

/* ---------------------------------------------------------- low battery */

TEST_F(InCallSendTest, LowBatteryNotifyRule)
{
    // The threshold is inclusive: 15 against 15 notifies and 15.5 does not. A level of -1 means
    // unknown and 0 is a real empty battery. A threshold of 0 switches the notice off, even though
    // level 0 would meet it.
    struct Case
    {
        const char *name;
        float threshold;
        float level;
        pj_uint32_t notified;
        int state;
        pj_bool_t want;
    } const cases[] = {
        {"at_threshold", 15, 15, 0, kCallStateCallActive, PJ_TRUE},
        {"below", 15, 3, 0, kCallStateCallActive, PJ_TRUE},
        {"empty", 15, 0, 0, kCallStateCallActive, PJ_TRUE},
        {"above", 15, 15.5f, 0, kCallStateCallActive, PJ_FALSE},
        {"unknown_level", 15, -1, 0, kCallStateCallActive, PJ_FALSE},
        {"already_told", 15, 3, 1, kCallStateCallActive, PJ_FALSE},
        {"not_active", 15, 3, 0, kCallStateCalling, PJ_FALSE},
        {"no_threshold", 0, 0, 0, kCallStateCallActive, PJ_FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All four inputs are written for each row, so no row depends on the one before it.
        ctx_->voip_params.video.low_battery_notify_threshold_pct = c.threshold;
        ctx_->self_battery_level = c.level;
        ctx_->low_battery_notified = c.notified;
        ctx_->call_state = c.state;
        EXPECT_EQ(should_notify_low_battery(ctx_), c.want);
    }
    EXPECT_EQ(should_notify_low_battery(nullptr), PJ_FALSE);
}

/* ---------------------------------------------------------------- lobby */

TEST_F(InCallSendTest, LobbyStateFollowsOnlyASentMessage)
{
    ASSERT_EQ(make_and_send_lobby_msg(ctx_, 1), PJ_SUCCESS);
    EXPECT_EQ(ctx_->lobby_state, 1u);
    // The failed message tried to leave the lobby. The state stays 1, so it keeps matching what
    // the other side was last told.
    cap_.send_result = PJ_EUNKNOWN;
    EXPECT_EQ(make_and_send_lobby_msg(ctx_, 0), PJ_EUNKNOWN);
    EXPECT_EQ(ctx_->lobby_state, 1u);
    EXPECT_TRUE(log_.contains("make_and_send_lobby_msg failed: 70001"));
    EXPECT_EQ(make_and_send_lobby_msg(nullptr, 1), PJ_EBUG);
}

} // namespace
