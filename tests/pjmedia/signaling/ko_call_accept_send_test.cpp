/*
 * Checks the accept message a callee sends, by comparing the captured stanza tree and the log
 * after each send. The fixture prepares a received call with a transport, a connected peer and
 * video values; each test then changes the device mode, the peer's capability set or a required
 * pointer and sends again. The device mode is set through a call that takes no context, so a test
 * that changes it also has to change it back.
 */
#include "ko_call_setup_send_fixture.h"
#include "ko_test_endpt.h"

#include <pjmedia/transport/ko_transport_p2p.h>

namespace {

// Turns the shared sending fixture into the callee side of a call. It owns the transport and the
// peer's capability set, and the context and the peer only borrow them.
class AcceptSendTest : public SetupSendTest
{
protected:
    void SetUp() override
    {
        // Has to run first, because the lines below already use the context it prepares.
        SetupSendTest::SetUp();
        ASSERT_EQ(ko_test::make_p2p_transport(&ctx_->transport_p2p), PJ_SUCCESS);
        ctx_->is_caller = 0;
        ctx_->call_state = kCallStateReceivedCall;
        /* No candidates: the transport has gathered none. */
        ctx_->voip_params.tp.disable_p2p_transport = 1;
        caller_ = pjid(222, {{0, 0}});
        peer_ = add_peer(caller_, kParticipantStateConnected, "caller-desk");
        ASSERT_NE(peer_, nullptr);
        ASSERT_EQ(pjmedia_voip_capabilities_create(1, nullptr, 0, &peer_caps_), PJ_SUCCESS);
        peer_->active_device.caps = peer_caps_;
        ctx_->video_enabled = 1;
        // Scheme 2 is what appears as enc="vp8" in the expected stanza.
        ctx_->video_codec_scheme = 2;
        self_->info.video_orientation = 1;
        self_->active_device.video_info.device_orientation = 2;
        self_->active_device.video_info.screen_width = 640;
        self_->active_device.video_info.screen_height = 480;
    }
    void TearDown() override
    {
        // The borrowed pointer is cleared before the set is destroyed, so the base teardown cannot
        // reach freed memory through the peer. The transport below is handled likewise.
        peer_->active_device.caps = nullptr;
        EXPECT_EQ(pjmedia_voip_capabilities_destroy(peer_caps_), PJ_SUCCESS);
        EXPECT_EQ(ko_transport_p2p_destroy(ctx_->transport_p2p), PJ_SUCCESS);
        ctx_->transport_p2p = nullptr;
        SetupSendTest::TearDown();
    }
    ko_call_participant_jid *caller_ = nullptr;
    ko_call_participant_t *peer_ = nullptr;
    pjmedia_voip_capabilities *peer_caps_ = nullptr;
};

TEST_F(AcceptSendTest, MultiDeviceAcceptCarriesNoCapability)
{
    ASSERT_EQ(make_and_send_accept(ctx_), PJ_SUCCESS);
    ASSERT_EQ(cap_.stanzas.size(), 1u);
    // The accept is addressed to the user, while the chosen device appears only in the peer-device
    // attribute.
    EXPECT_EQ(cap_.stanzas[0].target, kPeerUser);
    EXPECT_EQ(cap_.stanzas[0].tree,
              "<accept call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} "
              "peer-device=\"caller-desk\" device=\"self-laptop\">\n"
              "  <audio enc=\"opus\" rate=\"16000\"/>\n"
              "  <video enc=\"vp8\" orientation=\"1\" device_orientation=\"2\"/>\n"
              "  <net medium=\"2\"/>\n"
              "  <encopt keygen=\"2\"/>\n"
              "</accept>\n");
    EXPECT_TRUE(log_.contains("Sending accept, #candidates: 0, audio_caps: 3"));
}

TEST_F(AcceptSendTest, CapabilityVersionOfThePeerOrOfSelfOnRejoin)
{
    // Outside multi-device mode the stanza also carries the screen size and a capability element.
    ko_call_set_non_md_mode(1);
    ASSERT_EQ(make_and_send_accept(ctx_), PJ_SUCCESS);
    const std::string t = cap_.stanzas.at(0).tree;
    EXPECT_NE(t.find("screen_width=\"640\" screen_height=\"480\""), std::string::npos) << t;
    EXPECT_NE(t.find("<capability ver=\"1\">[01 04 F7 03 DE 03]</capability>"), std::string::npos)
        << t;
    EXPECT_TRUE(log_.contains("Sending accept (voip_capability.version: 1):"));

    /* A peer without a capability set gets none in non-multi-device mode,
     * while a lobby rejoin advertises this side's own. */
    peer_->active_device.caps = nullptr;
    // A fresh capture makes index 0 the stanza of the next send instead of the first one.
    cap_ = Capture();
    ASSERT_EQ(make_and_send_accept(ctx_), PJ_SUCCESS);
    EXPECT_EQ(cap_.stanzas.at(0).tree.find("<capability"), std::string::npos);
    ko_call_set_non_md_mode(0);
    ctx_->lobby_rejoin_offer = 1;
    cap_ = Capture();
    ASSERT_EQ(make_and_send_accept(ctx_), PJ_SUCCESS);
    EXPECT_NE(cap_.stanzas.at(0).tree.find("<capability ver=\"1\">"), std::string::npos);
    peer_->active_device.caps = peer_caps_;
}

TEST_F(AcceptSendTest, Refusals)
{
    cap_.send_result = PJ_EINVAL;
    // The sender's own code is not passed on: PJ_EINVAL from the send becomes PJ_EUNKNOWN, whose
    // value is the 70001 in the log.
    EXPECT_EQ(make_and_send_accept(ctx_), PJ_EUNKNOWN);
    EXPECT_TRUE(log_.contains("Could not send accept, status: 70001"));

    pjmedia_transport *tp = ctx_->transport_p2p;
    ctx_->transport_p2p = nullptr;
    EXPECT_EQ(make_and_send_accept(ctx_), PJ_EINVAL);
    ctx_->transport_p2p = tp;

    ctx_->peer_jid = nullptr;
    EXPECT_EQ(make_and_send_accept(ctx_), PJ_EBUG);
    // The peer JID is still missing here, so getting PJ_ENOMEM shows that the allocation comes
    // before the JID check.
    ctx_->call_pool = nullptr;
    EXPECT_EQ(make_and_send_accept(ctx_), PJ_ENOMEM);
    EXPECT_TRUE(log_.contains("Accept allocation error"));
    ctx_->call_pool = call_pool_;
}

} // namespace

