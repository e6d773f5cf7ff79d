/*
 * Feeds call accepts and accept acks to the signaling handlers and checks the call context, the
 * recorded events and the log afterwards. A test starts from the fixture's caller-side call in
 * Calling, adjusts a few context fields, builds a message and hands it over. Some tests enter at
 * handle_incoming_accept, which also settles the callee device, saves early accepts and moves the
 * call state; others go straight to handle_accept or handle_accept_ack. The ack tests set
 * is_caller to 0 to reach the callee's path.
 */
#include "ko_call_accept_fixture.h"

#include <pjmedia/call/ko_video_codec.h>
#include <pjmedia/ko_call_mode.h>

#include <pj/errno.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using accept_test::AcceptTest;
using accept_test::add_relay;
using accept_test::kDevices;
using accept_test::kPeerUser;
using accept_test::valid_blob;

// The fixture leaves the call in Calling, so no pre-accept has been seen. The first accept settles
// the callee device and is stored; the state change and the ACCEPT_RECEIVED event stay away. An
// accept from another device then still returns PJ_SUCCESS, and only the log shows its refusal,
// with status 70020 (PJ_EIGNORED).
TEST_F(AcceptTest, AcceptBeforePreacceptIsSavedOnce)
{
    auto first = accept(1);
    EXPECT_EQ(handle_incoming_accept(ctx_, first.get(), sizeof(*first)), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Determine callee device from accept stanza, status=0"));
    EXPECT_TRUE(log_.contains("Received call accept before call pre-accept, save the call "
                              "accept message, it will be processed later."));
    ASSERT_NE(ctx_->saved_accept, nullptr);
    // Kept so that the address can show, after the second accept, that the saved message was not
    // replaced.
    ko_call_msg *saved = ctx_->saved_accept;
    EXPECT_STREQ(saved->hdr.peer_jid, kDevices[1]);
    EXPECT_NE(saved->hdr.peer_user_jid, first->hdr.peer_user_jid);     /* own JIDs */
    EXPECT_EQ(ctx_->callee_device_determined, 1u);

    auto second = accept(2);
    EXPECT_EQ(handle_incoming_accept(ctx_, second.get(), sizeof(*second)), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("ignore later accept"));
    EXPECT_TRUE(log_.contains("Determine callee device from accept stanza, status=70020"));
    EXPECT_EQ(ctx_->saved_accept, saved);
    EXPECT_STREQ(ctx_->saved_accept->hdr.peer_jid, kDevices[1]);
    EXPECT_EQ(count_events(KO_CALL_EVENT_ACCEPT_RECEIVED), 0);
    EXPECT_EQ(ctx_->call_state, kCallStateCalling);
}

/* A single-device callee never preaccepts: outside multi-device mode its
 * Accept in Calling answers the call at once instead of waiting. */
TEST_F(AcceptTest, AcceptWithoutPreacceptAnswersOutsideMultiDeviceMode)
{
    // The mode is set without a call context, so it outlives this test's call. It is put back
    // right after the handler returns, before the checks.
    const int was_non_md = ko_call_is_non_md_mode();
    ko_call_set_non_md_mode(1);
    auto m = accept(1);
    (void)handle_incoming_accept(ctx_, m.get(), sizeof(*m));
    ko_call_set_non_md_mode(was_non_md);
    EXPECT_EQ(ctx_->saved_accept, nullptr);
    EXPECT_TRUE(log_.contains("Received call accept without call pre-accept in non-md mode, "
                              "handle it now"));
    EXPECT_EQ(count_events(KO_CALL_EVENT_ACCEPT_RECEIVED), 1);
    EXPECT_EQ(ctx_->call_state, kCallStateAcceptReceived);
}

// The state, the stamp and the ACCEPT_RECEIVED event are set before the accept is processed, so
// they stay in place when processing fails. The caller then sees both events, and 70004 in the log
// is PJ_EINVAL.
TEST_F(AcceptTest, AcceptMovesToAcceptReceivedAndFailureIsReported)
{
    ctx_->call_state = kCallStatePreacceptReceived;
    ctx_->negotiated_audio_sampling_rates = KO_CALL_AUDIO_RATE_8K;
    rec_.now = 5000;
    auto acc = accept(0);   /* 16 kHz only: no common rate */
    EXPECT_EQ(handle_incoming_accept(ctx_, acc.get(), sizeof(*acc)), PJ_EINVAL);
    EXPECT_EQ(ctx_->call_state, kCallStateAcceptReceived);
    EXPECT_EQ(ctx_->first_accept_stamp, 5000u);
    EXPECT_EQ(ctx_->accept_received, 1u);
    EXPECT_EQ(count_events(KO_CALL_EVENT_ACCEPT_RECEIVED), 1);
    EXPECT_EQ(count_events(KO_CALL_EVENT_PROCESS_ACCEPT_FAILED), 1);
    EXPECT_TRUE(log_.contains("Error: handle_accept failed: 70004"));
    EXPECT_TRUE(log_.contains("Received accept, peer_platform: 0"));

    /* The first accept's stamp stays. */
    rec_.now = 6000;
    // The same message fails again with the clock at 6000, and the stamp must still read 5000.
    EXPECT_EQ(handle_incoming_accept(ctx_, acc.get(), sizeof(*acc)), PJ_EINVAL);
    EXPECT_EQ(ctx_->first_accept_stamp, 5000u);
}

// The accept from accept() has an initialised but empty relay list. That is no error: the
// transport start finds nothing to do, and the result field records that the call was answered
// without a connection.
TEST_F(AcceptTest, AcceptWithoutRelaysLeavesTheCallAcceptedButNotConnected)
{
    ctx_->call_state = kCallStatePreacceptReceived;
    auto acc = accept(0);
    EXPECT_EQ(handle_incoming_accept(ctx_, acc.get(), sizeof(*acc)), PJ_SUCCESS);
    EXPECT_EQ(ctx_->call_state, kCallStateAcceptReceived);
    EXPECT_EQ(ctx_->call_result, kCallResultAcceptedButNotConnected);
    EXPECT_EQ(count_events(KO_CALL_EVENT_ACCEPT_RECEIVED), 1);
    EXPECT_EQ(count_events(KO_CALL_EVENT_PROCESS_ACCEPT_FAILED), 0);
    EXPECT_TRUE(log_.contains("start_transport_media_and_stream no relays yet, do nothing"));
    EXPECT_STREQ(ctx_->callee_device_text, kDevices[0]);
}

// Only the user JID is swapped for one that is not in the group; the device JID still names a real
// peer device. The refusal shows that the device alone is not enough to find the participant.
TEST_F(AcceptTest, AcceptFromNoParticipantIsRefused)
{
    auto acc = accept(0);
    ASSERT_EQ(ko_call_jid_parse_user(call_pool_, &acc->hdr.peer_user_jid, "555" ACC_U),
              PJ_SUCCESS);
    EXPECT_EQ(handle_accept(ctx_, acc.get()), PJ_EBUG);
}

// A restart is expected just for a call set up with H.26x whose accept names VP8. Going from VPX
// to H264, or staying on VPX, must not log it. The status is dropped because the log carries the
// result.
TEST_F(AcceptTest, OnlyH26xToVpxRestartsTheVideoStream)
{
    struct
    {
        pj_int32_t old_scheme;
        pj_uint32_t codec;
        bool restart;
    } const cases[] = {
        {kVideoCodecSchemeH26X, KO_CALL_VIDEO_CODEC_VP8, true},
        {kVideoCodecSchemeVPX, KO_CALL_VIDEO_CODEC_H264, false},
        {kVideoCodecSchemeVPX, KO_CALL_VIDEO_CODEC_VP8, false},
    };
    for (const auto &c : cases) {
        // Without this, a restart line logged in the first round would still be found in the later
        // ones.
        log_.clear();
        ctx_->call_state = kCallStatePreacceptReceived;
        // Set again in each round because handle_accept can turn video off.
        ctx_->video_enabled = 1;
        ctx_->video_codec_scheme = c.old_scheme;
        auto acc = accept(0);
        acc->video.present = 1;
        acc->video.codec = c.codec;
        (void)handle_accept(ctx_, acc.get());
        EXPECT_EQ(log_.contains("handle_accept: restarting with vpx"), c.restart)
            << c.old_scheme << "->" << c.codec;
        EXPECT_FALSE(log_.contains("no common video codec found")) << c.codec;
    }
}

// The call has video but the accept leaves video.present unset, so no codec can match. The call
// goes on without video, and the event tells the application about the change.
TEST_F(AcceptTest, AcceptWithoutCommonVideoCodecFallsBackToAudio)
{
    ctx_->call_state = kCallStatePreacceptReceived;
    ctx_->video_enabled = 1;
    auto acc = accept(0);   /* no video information */
    (void)handle_accept(ctx_, acc.get());
    EXPECT_TRUE(log_.contains("handle_accept no common video codec found, fallback to audio "
                              "only mode "));
    EXPECT_EQ(count_events(KO_CALL_EVENT_VIDEO_CODEC_MISMATCH), 1);
    EXPECT_EQ(ctx_->video_enabled, 0u);
}

// An ack with an error code is handled with PJ_SUCCESS; the failure reaches the application
// through one event that carries the code and the device text.
TEST_F(AcceptTest, AcceptAckErrorPostsEventWithTheDevice)
{
    ctx_->is_caller = 0;
    ko_call_jid *primary = nullptr;
    // The device numbers are both zero. The event is expected to give such a device as the plain
    // user JID, while 101.1:1 keeps its device part.
    ASSERT_EQ(ko_call_jid_parse_device(call_pool_, &primary, "101.0:0" ACC_U), PJ_SUCCESS);
    struct
    {
        pj_uint32_t error;
        ko_call_jid *device;
        const char *text;
        // True where the handler is expected to log the code as unknown: 500 does so, 409 and 434
        // do not.
        bool unknown_line;
    } const cases[] = {
        {409, devices_[1], kDevices[1], false},
        {434, primary, kPeerUser, false},
        {500, primary, kPeerUser, true},
    };
    for (const auto &c : cases) {
        log_.clear();
        rec_.ack_failures.clear();
        auto ack = std::make_unique<ko_call_accept_ack_t>();
        ASSERT_EQ(ko_call_msg_init(ack.get(), sizeof(*ack), kMessageTypeAcceptAck), PJ_SUCCESS);
        ack->error = c.error;
        ack->error_device_jid = c.device;
        EXPECT_EQ(handle_accept_ack(ctx_, ack.get()), PJ_SUCCESS) << c.error;
        EXPECT_TRUE(log_.contains("Received call accept ack"));
        EXPECT_EQ(log_.contains("Accept NACK: Unknown Error Code = " + std::to_string(c.error)),
                  c.unknown_line)
            << c.error;
        ASSERT_EQ(rec_.ack_failures.size(), 1u) << c.error;
        EXPECT_EQ(rec_.ack_failures[0].error, (pj_int32_t)c.error);
        EXPECT_STREQ(rec_.ack_failures[0].device_jid, c.text);
    }
}

// Three kinds of refusal: PJ_EIGNORED on the caller side, PJ_EINVAL for a missing relay or a
// settings type that does not fit the call, and PJ_EBUG without a peer participant. The PJ_EINVAL
// cases must not post ACCEPT_ACK_FAILED.
TEST_F(AcceptTest, AcceptAckRefusals)
{
    auto ack = std::make_unique<ko_call_accept_ack_t>();
    ASSERT_EQ(ko_call_msg_init(ack.get(), sizeof(*ack), kMessageTypeAcceptAck), PJ_SUCCESS);
    ko_call_relay_info_init(&ack->relay);

    /* Caller side. */
    EXPECT_EQ(handle_accept_ack(ctx_, ack.get()), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Call accept ack is received on caller side, ignoring"));

    ctx_->is_caller = 0;
    struct
    {
        const char *name;
        bool relay;
        pj_uint32_t type;
        pj_uint32_t video;
    } const cases[] = {
        {"no relay", false, KO_CALL_VOIP_SETTINGS_AUDIO, 0},
        {"video set for an audio call", true, KO_CALL_VOIP_SETTINGS_VIDEO, 0},
        {"audio set for a video call", true, KO_CALL_VOIP_SETTINGS_AUDIO, 1},
        {"no set", true, KO_CALL_VOIP_SETTINGS_NONE, 0},
    };
    for (const auto &c : cases) {
        // Starts from an empty list in each round, so relays do not pile up from the row before.
        ko_call_relay_info_init(&ack->relay);
        if (c.relay)
            add_relay(&ack->relay);
        ack->voip_settings_type = c.type;
        ctx_->video_enabled = c.video;
        EXPECT_EQ(handle_accept_ack(ctx_, ack.get()), PJ_EINVAL) << c.name;
        EXPECT_EQ(count_events(KO_CALL_EVENT_ACCEPT_ACK_FAILED), 0) << c.name;
    }

    /* No peer participant. */
    ko_call_group_reset(ctx_->group);
    // The ack still holds the last row's values, which gave PJ_EINVAL. Getting PJ_EBUG now shows
    // that the participant is looked up before the settings type is checked.
    ASSERT_EQ(ko_call_group_init(ctx_->group, call_pool_, ctx_), PJ_SUCCESS);
    EXPECT_EQ(handle_accept_ack(ctx_, ack.get()), PJ_EBUG);
}

TEST_F(AcceptTest, AcceptWithRelaysStartsTheTransportMedia)
{
    ctx_->call_state = kCallStatePreacceptReceived;
    // Settles on device 1 by hand, since calling handle_accept directly bypasses
    // handle_incoming_accept, where the device is otherwise determined. The accept below comes
    // from the same device.
    ASSERT_EQ(caller_determine_callee_device_jid(ctx_, devices_[1], KO_CALL_DETERMINE_BY_ACCEPT),
              PJ_SUCCESS);
    // Starts at 1 so that the later check for 0 proves a reset.
    ctx_->relay_connection_ready = 1;
    rec_.now = 7000;
    auto acc = accept(1);
    add_relay(&acc->relay);
    acc->relay.transaction_id = 5;
    acc->peer_pid = 3;
    acc->peer_platform = 4;
    std::strcpy(acc->device, "phone-x");
    acc->capability = valid_blob();
    /* New relays drop the elected one: the streams wait for the relay
     * connection, the media starts now. */
    EXPECT_EQ(handle_accept(ctx_, acc.get()), PJ_SUCCESS);
    ko_call_device_t *dev = ko_call_participant_get_active_device(peer_);
    EXPECT_EQ(dev->pid, 3);
    EXPECT_EQ(dev->platform, 4);
    EXPECT_STREQ(dev->device_text, "phone-x");
    EXPECT_EQ(ctx_->peer_platform, 4);
    EXPECT_EQ(ctx_->relay_connection_ready, 0);   /* the elected relay was forgotten */
    ASSERT_NE(ctx_->relay_info, nullptr);
    EXPECT_EQ(ko_call_relay_list_count(&ctx_->relay_info->relays), 1u);
    EXPECT_EQ(ctx_->media_start_stamp, 7000u);
    ko_transport_p2p_relay_view_t view;
    ASSERT_EQ(ko_transport_p2p_get_relay_view(ctx_->transport_p2p, &view), PJ_SUCCESS);
    EXPECT_TRUE(view.media_started);
    // The fake clock stands still while the handler runs, so the elapsed time is exactly 0.
    EXPECT_TRUE(log_.contains("handle_accept end, elapsed 0 ms"));
    /* The active device and its list entry still share one capability set. */
    EXPECT_EQ(dev->caps, find_participant_device(peer_, devices_[1])->caps);
    // This is the version number valid_blob() writes.
    EXPECT_EQ(dev->caps_version, 1);
}

// The good path on the callee's side: the relay list, the peer's pid and the parameter set of the
// ack all end up in the call.
TEST_F(AcceptTest, AcceptAckAppliesRelaysAndParameters)
{
    ctx_->is_caller = 0;
    auto ack = std::make_unique<ko_call_accept_ack_t>();
    ASSERT_EQ(ko_call_msg_init(ack.get(), sizeof(*ack), kMessageTypeAcceptAck), PJ_SUCCESS);
    ko_call_relay_info_init(&ack->relay);
    add_relay(&ack->relay);
    ack->relay.transaction_id = 9;
    ack->peer_pid = 6;
    ack->voip_settings_type = KO_CALL_VOIP_SETTINGS_AUDIO;
    ack->voip_params = *base_;
    ack->voip_params.ringback_mode = 5;     /* tells the set in use apart */
    ctx_->video_enabled = 1;
    // Replaces the audio type set above. The type has to agree with video_enabled, or the ack is
    // refused with PJ_EINVAL.
    ack->voip_settings_type = KO_CALL_VOIP_SETTINGS_VIDEO;
    /* No offer with video entries: the call goes on audio-only. */
    EXPECT_EQ(handle_accept_ack(ctx_, ack.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->video_enabled, 0u);
    EXPECT_EQ(ctx_->voip_params.ringback_mode, 5);
    // The video set stays in use even though the call has just dropped to audio.
    EXPECT_EQ(ctx_->voip_params_in_use, KO_VOIP_PARAMS_IN_USE_VIDEO);
    EXPECT_EQ(peer_->active_device.pid, 6);
    ASSERT_NE(ctx_->relay_info, nullptr);
    EXPECT_EQ(ctx_->relay_info->transaction_id, 9u);
    EXPECT_EQ(count_events(KO_CALL_EVENT_ACCEPT_ACK_FAILED), 0);
}

} // namespace
