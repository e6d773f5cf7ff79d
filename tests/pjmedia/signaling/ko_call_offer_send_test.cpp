/*
 * Tests make_and_send_offer on the calling side, comparing the stanza that leaves, the offer saved
 * with the peer and the stamps and counters in the context. A target is built as a user with a
 * device list and must be added as a participant before an offer can go to it. The shape of the
 * offer follows from the call: one device gets the key directly, several devices get a destination
 * list with a key each, and a group offer carries no key. Clock, random source and captured
 * stanzas come from the shared fixture, so expected values are exact.
 */
#include "ko_call_setup_send_fixture.h"

#include <pjmedia/call/ko_video_codec.h>


namespace {

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class OfferSendTest : public SetupSendTest
{};

/* ------------------------------------------------------- offer */

TEST_F(OfferSendTest, OneToOneOfferCarriesTheCallKeyAndCapability)
{
    // A lone {0, 0} entry is addressed by the plain user JID, so the offer needs no destination
    // list.
    ko_call_participant_jid *target = pjid(222, {{0, 0}});
    ko_call_participant_t *peer = add_peer(target, kParticipantStateOutgoing);
    ASSERT_NE(peer, nullptr);
    // Bytes 1 to 32 appear in the expected stanza as 01 to 20 in hex. With one device the key
    // already in the context is used, not a new one.
    for (int i = 0; i < 32; ++i)
        ctx_->raw_e2e_key[i] = (pj_uint8_t)(i + 1);
    ctx_->raw_e2e_len = 32;

    ASSERT_EQ(make_and_send_offer(ctx_, &target, 1, PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(cap_.stanzas.size(), 1u);
    EXPECT_EQ(cap_.stanzas[0].target, kPeerUser);
    // The whole tree is compared, so an extra element, a missing one or a changed order fails as
    // well.
    EXPECT_EQ(cap_.stanzas[0].tree,
              "<offer call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example} "
              "device=\"self-laptop\">\n"
              "  <audio enc=\"opus\" rate=\"8000\"/>\n"
              "  <audio enc=\"opus\" rate=\"16000\"/>\n"
              "  <net medium=\"2\"/>\n"
              "  <capability ver=\"1\">[01 04 F7 03 DE 03]</capability>\n"
              "  <enc count=\"0\">[01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 "
              "15 16 17 18 19 1A 1B 1C 1D 1E 1F 20]</enc>\n"
              "  <encopt keygen=\"2\"/>\n"
              "</offer>\n");

    const ko_call_offer_t *o = saved_offer(peer);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->key_len, 32u);
    EXPECT_EQ(o->destinations.count, 0u);
    // The fan-out counts devices addressed one by one, so an offer to a single device leaves it at
    // zero.
    EXPECT_EQ(ctx_->call_offer_fanout_count, 0u);
    EXPECT_EQ(peer->offer_deadline, 0u);
    EXPECT_EQ(ctx_->offer_sent_stamp, 5000u);
    EXPECT_EQ(cap_.events, std::vector<int>{KO_CALL_EVENT_OFFER_SENT});

    /* A second offer keeps the first sent stamp. */
    g_now = 9000;
    // A marker that the second offer has to clear. The sent stamp stays at 5000 although the clock
    // now reads 9000, while the acknowledgement is awaited anew.
    ctx_->offer_ack_stamp = 1;
    ASSERT_EQ(make_and_send_offer(ctx_, &target, 1, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(ctx_->offer_sent_stamp, 5000u);
    EXPECT_EQ(ctx_->offer_ack_stamp, 0u);
    EXPECT_NE(cap_.stanzas.back().tree.find("resume=\"1\""), std::string::npos);
}

TEST_F(OfferSendTest, MultiDeviceOfferHasOneDestinationAndFreshKeyPerDevice)
{
    // The rounds share one context, so each begins by emptying the capture, the fan-out counter
    // and the group. Resetting the group removes self too, which is why self is created again
    // before the peer.
    for (int devices = 2; devices <= 5; ++devices) {
        SCOPED_TRACE(devices);
        cap_ = Capture();
        ctx_->call_offer_fanout_count = 0;
        ko_call_group_reset(group_);
        ASSERT_EQ(ko_call_group_init(group_, call_pool_, ctx_), PJ_SUCCESS);
        ASSERT_NE(ko_call_group_create_participant(group_, kSelf, nullptr,
                                                   kParticipantStateConnected, PJ_TRUE, "self",
                                                   PJ_FALSE, &params_, ctx_),
                  nullptr);
        // For three devices the list is {0, 0}, {1, 2}, {2, 3}. The first stands for the plain
        // user JID, the others for device JIDs.
        std::vector<std::pair<int, int>> list{{0, 0}};
        for (int d = 1; d < devices; ++d)
            list.push_back({d, d + 1});
        ko_call_participant_jid *target = pjid(222, list);
        ko_call_participant_t *peer = add_peer(target, kParticipantStateOutgoing);
        ASSERT_NE(peer, nullptr);
        /* A call key is not reused when several devices need keys. */
        ctx_->raw_e2e_len = 32;
        std::memset(ctx_->raw_e2e_key, 0x11, 32);
        // The fixture's random source fills a key with one repeated byte and then moves on, so
        // device 0 gets 32 bytes of A0, device 1 gets A1, and so on. The 0x11 key above would
        // stand out if it were used.
        g_next_random = 0xA0;

        ASSERT_EQ(make_and_send_offer(ctx_, &target, 1, PJ_FALSE), PJ_SUCCESS);
        const ko_call_offer_t *o = saved_offer(peer);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(o->destinations.count, (pj_uint64_t)devices);
        EXPECT_EQ(ctx_->call_offer_fanout_count, (pj_uint32_t)devices);
        std::string want = "  <destination>\n";
        for (int d = 0; d < devices; ++d) {
            // Compares pointers: the saved offer refers to the target's own device JIDs, in the
            // same order.
            EXPECT_EQ(o->destinations.jids[d], target->devices[d]);
            pj_uint8_t key[32];
            std::memset(key, 0xA0 + d, sizeof(key));
            EXPECT_EQ(std::memcmp(o->keys[d], key, 32), 0) << d;
            const std::string to = d == 0 ? user(222) : dev(222, d, d + 1);
            want += "    <to jid={" + to + "}>\n      <enc>" + hex_bytes(key, 32) +
                    "</enc>\n    </to>\n";
        }
        want += "  </destination>\n";
        ASSERT_EQ(cap_.stanzas.size(), 1u);
        EXPECT_NE(cap_.stanzas[0].tree.find(want), std::string::npos) << cap_.stanzas[0].tree;
        // However many devices there are, one stanza goes to the user, and the device addresses
        // are inside it.
        EXPECT_EQ(cap_.stanzas[0].target, user(222));
    }
}

TEST_F(OfferSendTest, OfferRefusals)
{
    ko_call_participant_jid *three = pjid(222, {{0, 0}, {1, 1}, {2, 2}});
    ASSERT_NE(add_peer(three, kParticipantStateOutgoing), nullptr);
    ko_call_participant_jid *stranger = pjid(333, {{0, 0}});

    /* Non-multi-device accounts cannot address devices one by one. */
    ko_call_set_non_md_mode(1);
    // The 70004 in the log is the number of PJ_EINVAL, the status returned here.
    EXPECT_EQ(make_and_send_offer(ctx_, &three, 1, PJ_FALSE), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("handle_destination_device_on_send_offer error 70004"));
    ko_call_set_non_md_mode(0);

    EXPECT_EQ(make_and_send_offer(ctx_, nullptr, 0, PJ_FALSE), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("make_and_send_offer: invalid peer participant jid"));
    // This user was never added as a participant, which is a different refusal from an empty
    // target list.
    EXPECT_EQ(make_and_send_offer(ctx_, &stranger, 1, PJ_FALSE), PJ_EBUG);
    // Offers belong to the calling side, so the same valid target is refused once this flag is
    // off.
    ctx_->is_caller = 0;
    EXPECT_EQ(make_and_send_offer(ctx_, &three, 1, PJ_FALSE), PJ_EBUG);
    ctx_->is_caller = 1;

    /* Without keys nothing may leave. */
    install_crypto(nullptr);
    // Key generation fails with PJ_ENOTFOUND, which the log shows as 70006, and the offer is
    // dropped rather than sent without keys.
    EXPECT_EQ(make_and_send_offer(ctx_, &three, 1, PJ_FALSE), PJ_ENOTFOUND);
    EXPECT_TRUE(log_.contains("handle_keys_on_send_offer: generate_raw_e2e_keys error 70006"));
    EXPECT_TRUE(cap_.stanzas.empty());

    /* The caller must hold the stream mutex. */
    ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    // Crypto is still removed at this point, yet the status is PJ_EBUG and not PJ_ENOTFOUND, so
    // the mutex is checked before keys are made.
    EXPECT_EQ(make_and_send_offer(ctx_, &three, 1, PJ_FALSE), PJ_EBUG);
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
    take_anomaly();
}

TEST_F(OfferSendTest, DelayedGroupOfferOnlySetsTheDeadline)
{
    ctx_->is_group_call = 1;
    ctx_->call_state = kCallStateCallActive;
    ctx_->voip_params.call_offer_delay = 3000;
    ko_call_participant_jid *connected = pjid(333, {{0, 0}});
    ASSERT_NE(add_peer(connected, kParticipantStateConnected), nullptr);
    ko_call_participant_jid *target = pjid(222, {{0, 0}});
    ko_call_participant_t *peer = add_peer(target, kParticipantStateOutgoing);
    ASSERT_NE(peer, nullptr);

    ASSERT_EQ(make_and_send_offer(ctx_, &target, 1, PJ_FALSE), PJ_SUCCESS);
    EXPECT_TRUE(cap_.stanzas.empty());
    EXPECT_TRUE(cap_.events.empty());
    // The deadline is the current clock plus the delay, 5000 + 3000 = 8000. The offer is already
    // built and saved with the peer, though nothing has been sent and no event raised.
    EXPECT_EQ(peer->offer_deadline, 5000u + 3000u);
    const ko_call_offer_t *o = saved_offer(peer);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->hdr.peer_jid, kPeerUser);
    /* A group offer lists the connected members and carries no key. */
    EXPECT_EQ(o->key_len, 0u);
    // Marks an absent capability; the one-to-one offer above carries version 1.
    EXPECT_EQ(o->capability.version, -1);
    ASSERT_GE(o->group_info.participant_count, 1u);
    // The invited user must not find itself among the listed members.
    for (unsigned i = 0; i < o->group_info.participant_count; ++i)
        EXPECT_FALSE(ko_call_jid_equals(o->group_info.participants[i].user_jid,
                                        ko_call_participant_jid_user(target)));

    /* Without the delay the same offer leaves at once. */
    ctx_->voip_params.call_offer_delay = 0;
    ASSERT_EQ(make_and_send_offer(ctx_, &target, 1, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(cap_.stanzas.size(), 1u);
    // Sending at once also clears the deadline that the delayed attempt had set, so the offer is
    // no longer pending.
    EXPECT_EQ(peer->offer_deadline, 0u);
}

TEST_F(OfferSendTest, GroupInvitationGoesToTheCallJid)
{
    ctx_->is_group_call = 1;
    ASSERT_EQ(ko_call_group_set_call_jid(group_, kCallId), PJ_SUCCESS);
    ko_call_participant_jid *a = pjid(222, {{0, 0}});
    ko_call_participant_jid *b = pjid(333, {{0, 0}, {1, 1}});
    ASSERT_NE(add_peer(a, kParticipantStateOutgoing), nullptr);
    ASSERT_NE(add_peer(b, kParticipantStateOutgoing), nullptr);
    ko_call_participant_jid *targets[] = {a, b};

    ASSERT_EQ(make_and_send_offer(ctx_, targets, 2, PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(cap_.stanzas.size(), 1u);
    EXPECT_EQ(cap_.stanzas[0].target, std::string(kCallId) + "@call");
    // The search text also matches the start of "<encopt", so this rules out both the key and its
    // options.
    EXPECT_EQ(cap_.stanzas[0].tree.find("<enc"), std::string::npos);
    /* Only members with several devices count towards the fan-out. */
    EXPECT_EQ(ctx_->call_offer_fanout_count, 2u);
}

int h264_and_vp8(video_codec_caps_t *caps)
{
    caps->h264_enc_dec = 1;
    caps->vp8_vp9 = 1;
    return 0;
}
// Leaves the capabilities as they were passed in, which stands for a device without video codecs.
int no_codecs(video_codec_caps_t *)
{
    return 0;
}

/* Fresh capabilities leave every decoder priority unset, and the text
 * carries them as they are. */
#define KO_DEC_TEXT "H264:-2147483648,VP8:-2147483648,VP9:-2147483648"

TEST_F(OfferSendTest, VideoEntriesFollowTheDeviceCodecs)
{
    ko_call_participant_jid *target = pjid(222, {{0, 0}});
    ko_call_participant_t *peer = add_peer(target, kParticipantStateOutgoing);
    ASSERT_NE(peer, nullptr);
    ctx_->video_enabled = 1;
    // Adds the third, combined entry; the first two follow from the H.264 and VP8 capabilities.
    ctx_->self_support_hybrid = 1;
    // The two orientations differ on purpose, so a mix-up between the participant's value and the
    // device's would show in the stanza.
    self_->info.video_orientation = 2;
    self_->active_device.video_info.device_orientation = 1;
    self_->active_device.video_info.screen_width = 800;
    self_->active_device.video_info.screen_height = 600;
    ko_call_register_video_codec_caps_callback(&h264_and_vp8);

    ASSERT_EQ(make_and_send_offer(ctx_, &target, 1, PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(cap_.stanzas.size(), 1u);
    const std::string &t = cap_.stanzas[0].tree;
    // The decoder text and the real screen size go into the first entry alone; the later ones have
    // no dec attribute and a size of 0.
    EXPECT_NE(t.find("  <video dec=\"" KO_DEC_TEXT "\" enc=\"h.264\" orientation=\"2\" "
                     "device_orientation=\"1\" screen_width=\"800\" screen_height=\"600\"/>\n"
                     "  <video enc=\"vp8\" orientation=\"2\" device_orientation=\"1\" "
                     "screen_width=\"0\" screen_height=\"0\"/>\n"
                     "  <video enc=\"vp8/h.264\" orientation=\"2\" device_orientation=\"1\" "
                     "screen_width=\"0\" screen_height=\"0\"/>\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(saved_offer(peer)->video_count, 3u);
    EXPECT_STREQ(ko_call_participant_get_vid_dec_capability_str(self_), KO_DEC_TEXT);
    EXPECT_TRUE(log_.contains("Setting vid dec capability string to " KO_DEC_TEXT));

    /* A device without video codecs offers no video. */
    cap_ = Capture();
    ko_call_register_video_codec_caps_callback(&no_codecs);
    ASSERT_EQ(make_and_send_offer(ctx_, &target, 1, PJ_FALSE), PJ_SUCCESS);
    // The callback is global, so it is removed as soon as the offer has been made.
    ko_call_register_video_codec_caps_callback(nullptr);
    EXPECT_EQ(cap_.stanzas[0].tree.find("<video"), std::string::npos) << cap_.stanzas[0].tree;
    EXPECT_EQ(saved_offer(peer)->video_count, 0u);
}

} // namespace

