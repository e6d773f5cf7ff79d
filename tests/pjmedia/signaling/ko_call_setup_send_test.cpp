/*
 * Exercises the sending half of call setup: picking keys and destinations for an offer, then
 * building the preaccept, reject, terminate and resent offer stanzas and the missed call event. A
 * test sets values in ctx_ and its participants, calls the function under test directly, and reads
 * back what the fixture recorded in cap_ and log_. Stanzas are compared as printed trees, so
 * attribute names, order and values are part of the expectation. Offers come zero-filled from
 * call_pool_, which lets a test set just the fields it depends on. The resend tests chain the
 * earlier steps: destinations first, then keys, then the saved offer on the peer.
 */
#include "ko_call_setup_send_fixture.h"

namespace {

/* ------------------------------------------------------- keys */

TEST_F(SetupSendTest, KeysAreReusedOnlyForOneDestination)
{
    // reuse expects the call key in slot 0, fresh_slots counts the slots expected to hold newly
    // generated keys, and no row has both. A 32-byte key with zero or one destination is reused. A
    // missing or 16-byte key, or three destinations, leads to fresh keys.
    struct Case
    {
        const char *name;
        pj_int32_t call_key_len;
        // Zero destinations still need one key, so such an offer fills slot 0.
        unsigned destinations;
        bool reuse;
        unsigned fresh_slots;
    } const cases[] = {
        {"call_key_one_device", 32, 0, true, 0},
        {"call_key_one_destination", 32, 1, true, 0},
        {"no_call_key", 0, 0, false, 1},
        {"short_call_key", 16, 0, false, 1},
        {"call_key_three_destinations", 32, 3, false, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ko_call_offer_t *o = PJ_POOL_ZALLOC_T(call_pool_, ko_call_offer_t);
        o->destinations.count = c.destinations;
        ctx_->raw_e2e_len = c.call_key_len;
        // The buffer holds 32 good bytes even in the rows with length 0 and 16, so raw_e2e_len
        // alone has to prevent the reuse there.
        std::memset(ctx_->raw_e2e_key, 0x5A, 32);
        ctx_->keygen_version = 3;
        // Restarting the generator for each row makes the keys predictable: slot i is filled with
        // 0xA0 + i, so three destinations give 0xA0, 0xA1 and 0xA2.
        g_next_random = 0xA0;
        ASSERT_EQ(handle_keys_on_send_offer(ctx_, o), PJ_SUCCESS);
        EXPECT_EQ(o->key_len, 32u);
        EXPECT_EQ(o->keygen, 3u);
        pj_uint8_t want[32];
        if (c.reuse) {
            std::memset(want, 0x5A, 32);
            EXPECT_EQ(std::memcmp(o->keys[0], want, 32), 0);
        }
        for (unsigned i = 0; i < c.fresh_slots; ++i) {
            std::memset(want, 0xA0 + i, 32);
            EXPECT_EQ(std::memcmp(o->keys[i], want, 32), 0) << i;
        }
        const pj_uint8_t zero[32] = {};
        // Slots beyond the used ones must stay zero. The lower bound of 1 skips slot 0 in the
        // reuse rows, where fresh_slots is 0 but the slot holds the call key; with three fresh
        // keys the check starts at slot 3.
        for (unsigned i = std::max(c.fresh_slots, 1u); i < KO_CALL_MSG_MAX_KEYS; ++i)
            EXPECT_EQ(std::memcmp(o->keys[i], zero, 32), 0) << i;
    }

    ko_call_offer_t *o = PJ_POOL_ZALLOC_T(call_pool_, ko_call_offer_t);
    o->destinations.count = 6;
    EXPECT_EQ(handle_keys_on_send_offer(ctx_, o), PJ_EBUG);
    // Zero destinations gave a 32-byte key in the table above. Two group participants change that
    // to success with no key, which shows as key_len 0.
    o->destinations.count = 0;
    o->group_info.participant_count = 2;
    EXPECT_EQ(handle_keys_on_send_offer(ctx_, o), PJ_SUCCESS);
    EXPECT_EQ(o->key_len, 0u);
}

TEST_F(SetupSendTest, KeyGeneration)
{
    pj_uint8_t key[32] = {};
    EXPECT_EQ(generate_raw_e2e_keys(nullptr), PJ_EINVAL);
    // With no provider there is no source of random bytes, and that is reported as PJ_ENOTFOUND,
    // apart from the PJ_EINVAL for a null output.
    install_crypto(nullptr);
    EXPECT_EQ(generate_raw_e2e_keys(key), PJ_ENOTFOUND);

    /* The test provider's random bytes: two keys differ. */
    voip_crypto_callbacks_t cbs = crypto_.callbacks();
    ASSERT_EQ(ko_call_register_crypto_callbacks(&cbs), PJ_SUCCESS);
    pj_uint8_t other[32] = {};
    ASSERT_EQ(generate_raw_e2e_keys(key), PJ_SUCCESS);
    ASSERT_EQ(generate_raw_e2e_keys(other), PJ_SUCCESS);
    EXPECT_NE(std::memcmp(key, other, 32), 0);

    ko_call_offer_t *o = PJ_POOL_ZALLOC_T(call_pool_, ko_call_offer_t);
    // Two destinations rule out sharing the call key, so both slots are generated and must differ
    // from each other.
    o->destinations.count = 2;
    ASSERT_EQ(handle_keys_on_send_offer(ctx_, o), PJ_SUCCESS);
    EXPECT_NE(std::memcmp(o->keys[0], o->keys[1], 32), 0);
}

TEST_F(SetupSendTest, DestinationsOfTheFirstTarget)
{
    ko_call_offer_t *o = PJ_POOL_ZALLOC_T(call_pool_, ko_call_offer_t);
    ko_call_participant_jid *one = pjid(222, {{0, 0}});
    ko_call_participant_jid *two = pjid(333, {{0, 0}, {4, 4}});
    ko_call_participant_jid *both[] = {one, two};

    EXPECT_EQ(handle_destination_device_on_send_offer(nullptr, 1, o), PJ_EINVAL);
    EXPECT_EQ(handle_destination_device_on_send_offer(&one, 1, nullptr), PJ_EINVAL);
    EXPECT_EQ(handle_destination_device_on_send_offer(&one, 0, o), PJ_EINVAL);
    // A target with a single device leaves the list empty, count 0, and this still counts as
    // success. From two devices on they are listed, so the next target gives 2.
    EXPECT_EQ(handle_destination_device_on_send_offer(&one, 1, o), PJ_SUCCESS);
    EXPECT_EQ(o->destinations.count, 0u);
    EXPECT_EQ(handle_destination_device_on_send_offer(&two, 1, o), PJ_SUCCESS);
    EXPECT_EQ(o->destinations.count, 2u);
    /* A group invitation names no devices, and forgets earlier ones. */
    EXPECT_EQ(handle_destination_device_on_send_offer(both, 2, o), PJ_SUCCESS);
    EXPECT_EQ(o->destinations.count, 0u);
}

/* ------------------------------------------------------- preaccept */

TEST_F(SetupSendTest, PreacceptToTheCaller)
{
    ko_call_participant_jid *caller = pjid(222, {{0, 0}});
    ko_call_participant_t *peer = add_peer(caller, kParticipantStateConnected);
    ASSERT_NE(peer, nullptr);
    // The capability set is created by the test and lent to the peer, so the test also has to
    // detach and destroy it at the end.
    pjmedia_voip_capabilities *peer_caps = nullptr;
    ASSERT_EQ(pjmedia_voip_capabilities_create(3, nullptr, 0, &peer_caps), PJ_SUCCESS);
    peer->active_device.caps = peer_caps;
    ctx_->is_caller = 0;
    ctx_->keygen_version = 2;
    ctx_->video_enabled = 1;
    ctx_->video_codec_scheme = 2;
    // orientation is read from the participant's info, while device_orientation and the screen
    // size come from its active device. The different values 1 and 3 would expose a mix-up in the
    // expected tree.
    self_->info.video_orientation = 1;
    self_->active_device.video_info.device_orientation = 3;
    self_->active_device.video_info.screen_width = 1280;
    self_->active_device.video_info.screen_height = 720;

    ASSERT_EQ(make_and_send_preaccept(ctx_), PJ_SUCCESS);
    ASSERT_EQ(cap_.stanzas.size(), 1u);
    EXPECT_EQ(cap_.stanzas[0].target, kPeerUser);
    /* The peer speaks version 3; this side writes its own, 1. */
    EXPECT_EQ(cap_.stanzas[0].tree,
              "<preaccept call-id=\"c0ffee01\" call-creator={111.1:2@user.ko.example}>\n"
              "  <audio enc=\"opus\" rate=\"16000\"/>\n"
              "  <video enc=\"vp8\" orientation=\"1\" device_orientation=\"3\" "
              "screen_width=\"1280\" screen_height=\"720\"/>\n"
              "  <encopt keygen=\"2\"/>\n"
              "  <capability ver=\"1\">[01 04 F7 03 DE 03]</capability>\n"
              "</preaccept>\n");

    /* Any failed send is reported as the preaccept's own failure. */
    cap_.send_result = PJ_EINVAL;
    // The transport's PJ_EINVAL, 70004 as a number, does not reach the caller: the result is a
    // different status, and the logged text shows 70001.
    EXPECT_EQ(make_and_send_preaccept(ctx_), PJ_ERRNO_START_STATUS + 24);
    EXPECT_TRUE(log_.contains("Could not send accept, bytes sent: 70001"));

    // The peer must let go of the set before it is destroyed, or it would be left pointing at a
    // dead object.
    peer->active_device.caps = nullptr;
    EXPECT_EQ(pjmedia_voip_capabilities_destroy(peer_caps), PJ_SUCCESS);
}

TEST_F(SetupSendTest, PreacceptWithoutPeerPoolOrLock)
{
    // The fixture holds the stream mutex while a test runs. Releasing it shows that the function
    // expects its caller to own the lock: it refuses with PJ_EBUG and records an anomaly.
    ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    EXPECT_EQ(make_and_send_preaccept(ctx_), PJ_EBUG);
    // The lock is taken back before the next calls, so that they fail for their own reasons and
    // not for the missing lock.
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
    EXPECT_NE(take_anomaly(), 0);

    // No peer was added in this test, so the call is refused even with the lock held.
    EXPECT_EQ(make_and_send_preaccept(ctx_), PJ_EBUG);
    // There is still no peer, yet the status changes from PJ_EBUG to PJ_ENOMEM. The message is
    // therefore allocated before the peer is looked up.
    ctx_->call_pool = nullptr;
    EXPECT_EQ(make_and_send_preaccept(ctx_), PJ_ENOMEM);
    EXPECT_TRUE(log_.contains("Accept allocation error"));
    EXPECT_TRUE(cap_.stanzas.empty());
}

/* ------------------------------------------------------- capability */

TEST_F(SetupSendTest, CapabilityBlobFollowsThePeerVersion)
{
    // The expected mask is serialized from the local set instead of being written out here.
    // want_len goes in as the buffer size, 63, and comes back as the number of bytes used.
    pj_uint8_t want[63];
    pj_size_t want_len = sizeof(want);
    ASSERT_EQ(ko_call_serialize_capabilities(pjmedia_voip_capabilities_get_self(), 1, want,
                                             &want_len, PJ_TRUE),
              0);
    // version is what the blob should carry, with -1 meaning that nothing is advertised. Peer
    // versions -1 and 0 get nothing, while 1, 2 and 9 get version 1, so the value does not climb
    // with the peer's.
    struct Case
    {
        int peer_version;
        pj_int32_t version;
    } const cases[] = {{-1, -1}, {0, -1}, {1, 1}, {2, 1}, {9, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peer_version);
        ko_call_capability_blob_t b;
        // Filling the blob with 0xEE proves that version and length are written in the empty cases
        // too, and that callers need not clear it first.
        std::memset(&b, 0xEE, sizeof(b));
        fill_capability_blob(c.peer_version, &b);
        EXPECT_EQ(b.version, c.version);
        if (c.version < 0) {
            EXPECT_EQ(b.length, 0u);
        } else {
            ASSERT_EQ(b.length, want_len);
            EXPECT_EQ(std::memcmp(b.mask, want, want_len), 0);
        }
    }
    /* No local set: nothing to advertise. */
    ASSERT_EQ(pjmedia_voip_capabilities_destroy_self(), PJ_SUCCESS);
    ko_call_capability_blob_t b{};
    fill_capability_blob(1, &b);
    EXPECT_EQ(b.version, -1);
    EXPECT_EQ(b.length, 0u);
    // There is no result to compare; the check is that a null blob is tolerated and the call
    // returns.
    fill_capability_blob(1, nullptr);
}

/* ------------------------------------------------------- reject */

TEST_F(SetupSendTest, RejectAddressingAndResult)
{
    // The creator's user, 444, differs from 111, the creator seen in the preaccept, so the
    // call-creator attribute must come from the argument and not from the context.
    ko_call_jid *creator = nullptr;
    ASSERT_EQ(ko_call_jid_parse(call_pool_, &creator, "444.2:3@user.ko.example"), PJ_SUCCESS);
    ctx_->call_result = kCallResultMissed;

    ASSERT_EQ(make_and_send_reject(ctx_, "enc", "444.2:3@user.ko.example", creator, kCallId,
                                   PJ_FALSE, nullptr),
              PJ_SUCCESS);
    ASSERT_EQ(cap_.stanzas.size(), 1u);
    EXPECT_EQ(cap_.stanzas[0].target, "444.2:3@user.ko.example");
    EXPECT_EQ(cap_.stanzas[0].tree,
              "<reject call-id=\"c0ffee01\" call-creator={444.2:3@user.ko.example} count=\"0\" "
              "reason=\"enc\">\n"
              "  <registration>[00 00 00 00]</registration>\n"
              "</reject>\n");
    // Rejecting the context's own call without an offer reports no missed call.
    EXPECT_TRUE(cap_.missed.empty());

    // PJ_TRUE as the sixth argument redirects the stanza from the given JID to the call id
    // followed by "@call". The reason "busy" on the context's own call also sets the result to
    // kCallResultPeerBusy.
    ASSERT_EQ(make_and_send_reject(ctx_, "busy", "444.2:3@user.ko.example", creator, kCallId,
                                   PJ_TRUE, nullptr),
              PJ_SUCCESS);
    EXPECT_EQ(cap_.stanzas[1].target, std::string(kCallId) + "@call");
    EXPECT_EQ(ctx_->call_result, kCallResultPeerBusy);
}

TEST_F(SetupSendTest, RejectOfAnotherCallReportsItMissed)
{
    // This offer belongs to a second call that arrives during the first. The missed call event has
    // to take its id from here.
    ko_call_offer_t *offer = PJ_POOL_ZALLOC_T(call_pool_, ko_call_offer_t);
    std::strcpy(offer->hdr.call_id, "other-call");
    ASSERT_EQ(ko_call_jid_parse(call_pool_, &offer->hdr.peer_user_jid, user(555).c_str()),
              PJ_SUCCESS);
    // A busy reject sets the result when it concerns the context's own call. Here the running call
    // is a different one, so kCallResultConnected must survive.
    ctx_->call_result = kCallResultConnected;

    // The null creator makes the call-creator attribute disappear, and this tree has no
    // registration child either, unlike the one in the test before.
    ASSERT_EQ(make_and_send_reject(ctx_, "busy", user(555).c_str(), nullptr, "other-call", PJ_FALSE,
                                   offer),
              PJ_SUCCESS);
    ASSERT_EQ(cap_.stanzas.size(), 1u);
    EXPECT_EQ(cap_.stanzas[0].call_id, "other-call");
    EXPECT_EQ(cap_.stanzas[0].tree, "<reject call-id=\"other-call\" count=\"0\" reason=\"busy\"/>\n");
    ASSERT_EQ(cap_.missed.size(), 1u);
    EXPECT_STREQ(cap_.missed[0].ev.call_id, "other-call");
    EXPECT_EQ(ctx_->call_result, kCallResultConnected);
}

/* ------------------------------------------------------- terminate */

TEST_F(SetupSendTest, TerminateReason)
{
    ko_call_participant_jid *peer = pjid(222, {{0, 0}});
    ASSERT_NE(add_peer(peer, kParticipantStateConnected), nullptr);
    // Without a setup error, the caller whose offer was not accepted reports "timeout", and the
    // other two rows give no reason. A relay bind failure is named on both sides. The audio error
    // becomes "setup_failed" for the caller in kCallStateAcceptReceived, but is left out for the
    // callee in an active call.
    struct Case
    {
        int setup_error;
        pj_uint32_t is_caller;
        pj_uint32_t accept_received;
        int state;
        const char *reason;     /* "" for none */
    } const cases[] = {
        {KO_CALL_SETUP_ERR_NONE, 1, 0, kCallStateCalling, "timeout"},
        {KO_CALL_SETUP_ERR_NONE, 1, 1, kCallStateCallActive, ""},
        {KO_CALL_SETUP_ERR_NONE, 0, 0, kCallStateReceivedCall, ""},
        {KO_CALL_SETUP_ERR_RELAY_BINDS, 1, 1, kCallStateCallActive, "relay_bind_failed"},
        {KO_CALL_SETUP_ERR_RELAY_BINDS, 0, 0, kCallStateAcceptSent, "relay_bind_failed"},
        {KO_CALL_SETUP_ERR_AUDIO_INIT, 1, 1, kCallStateAcceptReceived, "setup_failed"},
        {KO_CALL_SETUP_ERR_AUDIO_INIT, 0, 0, kCallStateCallActive, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.setup_error) + "/" + std::to_string(c.state));
        // A fresh capture per row ties the count of 1 and stanzas[0] to this row's terminate.
        cap_ = Capture();
        ctx_->call_setup_error_type = c.setup_error;
        ctx_->is_caller = c.is_caller;
        ctx_->accept_received = c.accept_received;
        ctx_->call_state = c.state;
        ASSERT_EQ(make_and_send_terminate(ctx_), PJ_SUCCESS);
        ASSERT_EQ(cap_.stanzas.size(), 1u);
        const std::string &t = cap_.stanzas[0].tree;
        // An empty expected reason means that the attribute is absent, which is stricter than
        // being present with an empty value.
        if (*c.reason)
            EXPECT_NE(t.find(std::string("reason=\"") + c.reason + "\""), std::string::npos) << t;
        else
            EXPECT_EQ(t.find("reason="), std::string::npos) << t;
        EXPECT_EQ(cap_.stanzas[0].target, kPeerUser);
    }
}

TEST_F(SetupSendTest, TerminateReachesEveryRingingDeviceButTheAnsweringOne)
{
    // The number pairs become part of the device JID: {2, 2} prints as 222.2:2 and {0, 0} as plain
    // 222.
    ko_call_participant_jid *peer_jid = pjid(222, {{0, 0}, {1, 1}, {2, 2}});
    ko_call_participant_t *peer = add_peer(peer_jid, kParticipantStateOutgoing);
    ASSERT_NE(peer, nullptr);
    // Device {1, 1} is taken as the one that answered. Together with callee_device_determined this
    // removes it from the destinations and leaves {0, 0} and {2, 2}.
    peer->active_device.device_jid = peer_jid->devices[1];
    ctx_->callee_device_determined = 1;
    ctx_->call_state = kCallStatePreacceptReceived;

    ASSERT_EQ(make_and_send_terminate_with_reason(ctx_, nullptr), PJ_SUCCESS);
    ASSERT_EQ(cap_.stanzas.size(), 1u);
    EXPECT_EQ(cap_.stanzas[0].target, kPeerUser);
    const std::string &t = cap_.stanzas[0].tree;
    EXPECT_NE(t.find("jid={222@user.ko.example}"), std::string::npos) << t;
    EXPECT_NE(t.find("jid={222.2:2@user.ko.example}"), std::string::npos) << t;
    EXPECT_EQ(t.find("222.1:1@user.ko.example"), std::string::npos) << t;
    EXPECT_EQ(t.find("reason="), std::string::npos) << t;

    /* Once active, the call's peer alone is told. */
    cap_ = Capture();
    ctx_->call_state = kCallStateCallActive;
    ASSERT_EQ(make_and_send_terminate_with_reason(ctx_, "x"), PJ_SUCCESS);
    EXPECT_EQ(cap_.stanzas[0].tree.find("<destination"), std::string::npos);
}

TEST_F(SetupSendTest, TerminateWithdrawsInvitationsStillRinging)
{
    ctx_->is_group_call = 1;
    ctx_->call_state = kCallStateCallActive;
    ko_call_participant_jid *a = pjid(222, {{0, 0}});
    ko_call_participant_jid *b = pjid(333, {{0, 0}});
    ko_call_participant_t *invited = add_peer(a, kParticipantStateOutgoing);
    ko_call_participant_t *other = add_peer(b, kParticipantStateOutgoing);
    ASSERT_TRUE(invited && other);
    // Both participants are still ringing, but this side invited just the first, so the second
    // must keep its state.
    invited->info.is_invited_by_self = 1;

    ASSERT_EQ(make_and_send_terminate_with_reason(ctx_, ""), PJ_SUCCESS);
    /* The withdrawal goes to the call JID before the terminate. */
    ASSERT_EQ(cap_.stanzas.size(), 2u);
    EXPECT_EQ(cap_.stanzas[0].target, "c0ffee01@call");
    EXPECT_NE(cap_.stanzas[0].tree.find(
                  "<participant state=\"cancel_offer\" jid={222@user.ko.example}/>"),
              std::string::npos)
        << cap_.stanzas[0].tree;
    // rfind with position 0 can match at the very start alone, so this checks a prefix without
    // scanning the tree.
    EXPECT_EQ(cap_.stanzas[1].tree.rfind("<terminate", 0), 0u);
    EXPECT_EQ(invited->info.is_call_offer_cancelled, 1);
    EXPECT_EQ(invited->info.state, kParticipantStateTerminated);
    EXPECT_EQ(other->info.is_call_offer_cancelled, 0);
    EXPECT_EQ(other->info.state, kParticipantStateOutgoing);

    /* A joinable group call leaves the invitation open. */
    invited->info.state = kParticipantStateOutgoing;
    invited->info.is_call_offer_cancelled = 0;
    // The invitation is back to ringing, which leaves joinable_call as the difference from the
    // first run. One stanza, the terminate, is now expected instead of two.
    ctx_->joinable_call = 1;
    cap_.stanzas.clear();
    ASSERT_EQ(make_and_send_terminate_with_reason(ctx_, ""), PJ_SUCCESS);
    EXPECT_EQ(cap_.stanzas.size(), 1u);
    EXPECT_EQ(invited->info.is_call_offer_cancelled, 0);
    EXPECT_EQ(invited->info.state, kParticipantStateOutgoing);
}

/* ------------------------------------------------------- resend */

class ResendTest : public SetupSendTest
{
protected:
    // Leaves the peer ringing with a saved offer to three devices. Destinations must be filled
    // before keys, because key handling goes by the destination count: three devices give three
    // separate keys, and slot i belongs to devices[i].
    void SetUp() override
    {
        SetupSendTest::SetUp();
        target_ = pjid(222, {{0, 0}, {1, 1}, {2, 2}});
        peer_ = add_peer(target_, kParticipantStateOutgoing);
        ASSERT_NE(peer_, nullptr);
        /* The saved offer as the offer sender leaves it. */
        offer_ = PJ_POOL_ZALLOC_T(call_pool_, ko_call_offer_t);
        ASSERT_EQ(ko_call_msg_init(offer_, sizeof(*offer_), kMessageTypeOffer), PJ_SUCCESS);
        fill_outgoing_message_header(ctx_, kMessageTypeOffer, &offer_->hdr, kPeerUser);
        offer_->audio_rates = KO_CALL_AUDIO_RATE_16K;
        offer_->net_medium = 2;
        // -1 marks an offer without a capability, the same value fill_capability_blob reports when
        // it has nothing to advertise.
        offer_->capability.version = -1;
        ASSERT_EQ(handle_destination_device_on_send_offer(&target_, 1, offer_), PJ_SUCCESS);
        ASSERT_EQ(handle_keys_on_send_offer(ctx_, offer_), PJ_SUCCESS);
        // Just slot 2 gets a count, so count="7" in a resent stanza shows that the slot of
        // devices[2] was used.
        offer_->key_count[2] = 7;
        // The peer refers to this very object, not to a copy: a later test empties
        // offer_->destinations and the resend acts on the change.
        ko_call_participant_set_saved_offer(peer_, reinterpret_cast<ko_call_msg *>(offer_));
    }
    ko_call_participant_jid *target_ = nullptr;
    ko_call_participant_t *peer_ = nullptr;
    ko_call_offer_t *offer_ = nullptr;
};

TEST_F(ResendTest, ToOneDestinationWithItsKey)
{
    // The resent offer is addressed to the failing device itself, not to the user, and carries no
    // destination list.
    ASSERT_EQ(resend_offer_on_decryption_failure(ctx_, target_->devices[2], kCallId), PJ_SUCCESS);
    ASSERT_EQ(cap_.stanzas.size(), 1u);
    EXPECT_EQ(cap_.stanzas[0].target, dev(222, 2, 2));
    const std::string &t = cap_.stanzas[0].tree;
    EXPECT_EQ(t.find("<destination"), std::string::npos) << t;
    // The device's index in the destination list selects both key and count: devices[2] gives
    // keys[2] and key_count[2], which is 7.
    EXPECT_NE(t.find("<enc count=\"7\">" + hex_bytes(offer_->keys[2], 32) + "</enc>"),
              std::string::npos)
        << t;
    EXPECT_EQ(ctx_->offer_resent, 1u);
    /* The saved offer itself is left as it was. */
    EXPECT_EQ(offer_->destinations.count, 3u);
    EXPECT_STREQ(offer_->hdr.peer_jid, kPeerUser);

    // The index returned here doubles as the key slot. A JID that is not listed and a null offer
    // both give -1, so a caller must test for it before indexing keys.
    EXPECT_EQ(find_destination_index(offer_, target_->devices[0]), 0);
    EXPECT_EQ(find_destination_index(offer_, target_->devices[1]), 1);
    ko_call_jid *absent = nullptr;
    ASSERT_EQ(ko_call_jid_parse(call_pool_, &absent, dev(222, 9, 9).c_str()), PJ_SUCCESS);
    EXPECT_EQ(find_destination_index(offer_, absent), -1);
    EXPECT_EQ(find_destination_index(nullptr, absent), -1);

    // absent belongs to the right user but is not a listed device. The peer and its offer are
    // found, and the failure is PJ_ENOTFOUND, unlike the PJ_EINVAL for an unknown user in the next
    // test.
    EXPECT_EQ(resend_offer_on_decryption_failure(ctx_, absent, kCallId), PJ_ENOTFOUND);
    EXPECT_TRUE(log_.contains("not in the list of 3 peer devices."));
}

TEST_F(ResendTest, Refusals)
{
    ko_call_jid *d1 = target_->devices[1];
    ko_call_jid *stranger = nullptr;
    ASSERT_EQ(ko_call_jid_parse(call_pool_, &stranger, dev(999, 1, 1).c_str()), PJ_SUCCESS);
    // Several rows share PJ_EINVAL, so the log text tells which check answered. In the last row
    // "Resending call offer" shows that the state, device and call id checks were passed before
    // multi_device 0 led to PJ_EBUG.
    struct Case
    {
        const char *name;
        int state;
        pj_uint32_t callee_determined;
        pj_int32_t multi_device;
        const ko_call_jid *device;
        const char *call_id;
        pj_status_t status;
        const char *log;
    } const cases[] = {
        {"received_call", kCallStateReceivedCall, 0, 1, d1, kCallId, PJ_EINVAL,
         "Can't resend offer if not calling"},
        {"active", kCallStateCallActive, 0, 1, d1, kCallId, PJ_EINVAL,
         "Can't resend offer if not calling"},
        {"callee_known", kCallStatePreacceptReceived, 1, 1, d1, kCallId, PJ_EIGNORED,
         "Ignore resend offer request if callee is determined"},
        {"no_offer_sent", kCallStateCalling, 0, 1, stranger, kCallId, PJ_EINVAL, "No offer sent to"},
        {"other_call", kCallStateCalling, 0, 1, d1, "another", PJ_EINVAL,
         "Can't resend call offer: peer jid or call id don't match"},
        {"no_multi_device", kCallStateCallActiveElseWhere, 0, 0, d1, kCallId, PJ_EBUG,
         "Resending call offer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ctx_->call_state = c.state;
        ctx_->callee_device_determined = c.callee_determined;
        ctx_->app_settings.multi_device = c.multi_device;
        EXPECT_EQ(resend_offer_on_decryption_failure(ctx_, c.device, c.call_id), c.status);
        EXPECT_TRUE(log_.contains(c.log));
        EXPECT_TRUE(cap_.stanzas.empty());
        // A refused request must not count as a resend, so the counter stays 0 through the whole
        // table.
        EXPECT_EQ(ctx_->offer_resent, 0u);
    }
    EXPECT_EQ(resend_offer_on_decryption_failure(ctx_, nullptr, kCallId), PJ_EINVAL);
}

TEST_F(ResendTest, OfferWithoutDestinationsGoesOnlyToThePrimaryDevice)
{
    // With an empty list the saved offer has no key slot for a particular device. It can be
    // repeated for the primary device {0, 0}, whose target is the plain user JID, while devices[1]
    // is skipped with PJ_EIGNORED.
    offer_->destinations.count = 0;
    ASSERT_EQ(resend_offer_on_decryption_failure(ctx_, target_->devices[1], kCallId), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Retry target"));
    EXPECT_TRUE(log_.contains("is skipped because offer in non-md format."));
    EXPECT_TRUE(cap_.stanzas.empty());

    ASSERT_EQ(resend_offer_on_decryption_failure(ctx_, target_->devices[0], kCallId), PJ_SUCCESS);
    ASSERT_EQ(cap_.stanzas.size(), 1u);
    EXPECT_EQ(cap_.stanzas[0].target, kPeerUser);
    EXPECT_TRUE(log_.contains("resend call offer status 0"));
}

/* ------------------------------------------------------- missed call */

TEST_F(SetupSendTest, MissedCallEventRecord)
{
    // The size is tied to 8-byte pointers, so the condition lets platforms with another pointer
    // width compile without the check.
    static_assert(sizeof(void *) != 8 || sizeof(ko_missed_call_participants_t) == 652,
                  "participants as the application reads them");
    ko_call_offer_t *o = PJ_POOL_ZALLOC_T(call_pool_, ko_call_offer_t);
    // The copy into the event has to limit itself, as the source never ends: 63 characters are
    // kept and a terminator follows.
    std::memset(o->hdr.call_id, 'k', sizeof(o->hdr.call_id));   /* no terminator */
    ASSERT_EQ(ko_call_jid_parse(call_pool_, &o->hdr.peer_user_jid, user(555).c_str()),
              PJ_SUCCESS);
    o->peer_platform = 4;
    std::strcpy(o->peer_app_version, "2.24.1");
    o->fs_upload.upload_field_stats = 1;
    o->video_count = 1;
    o->wakeup_source = 3;
    o->offer_elapsed_ms = 1234;
    std::strcpy(o->voip_params.abtest_bucket, "bucket-b");
    ko_call_group_info_t &g = o->group_info;
    g.transaction_id = 42;
    g.participant_count = 3;
    const int users[] = {555, 666, 777};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ko_call_jid_parse(call_pool_, &g.participants[i].user_jid,
                                    user(users[i]).c_str()),
                  PJ_SUCCESS);
        // States 1, 2 and 3 follow the users. Once the middle one is dropped, the second listed
        // entry must show 777 with state 3, which proves that text and state moved together.
        g.participants[i].state = (pj_uint32_t)(i + 1);
    }
    g.participants[1].error = 1;    /* refused by the server: not listed */

    send_call_missed_event(ctx_, o);
    ASSERT_EQ(cap_.missed.size(), 1u);
    const missed_call_event &e = cap_.missed[0].ev;
    EXPECT_EQ(std::string(e.call_id), std::string(63, 'k'));
    EXPECT_STREQ(e.caller_jid_text, "555@user.ko.example");
    // The pointers themselves are compared: the event borrows the offer's JID, so that JID must
    // stay alive for as long as the event is read.
    EXPECT_EQ(e.caller_jid, o->hdr.peer_user_jid);
    EXPECT_EQ(e.peer_platform, 4u);
    EXPECT_STREQ(e.peer_app_version, "2.24.1");
    EXPECT_EQ(e.upload_field_stats, 1u);
    EXPECT_EQ(e.has_video, 1u);
    EXPECT_EQ(e.wakeup_source, 3u);
    EXPECT_EQ(e.offer_elapsed_ms, 1234u);
    EXPECT_EQ(e.participants.transaction_id, 42u);
    ASSERT_EQ(e.participants.count, 2u);
    EXPECT_STREQ(e.participants.participants[0].jid_text, "555@user.ko.example");
    EXPECT_EQ(e.participants.participants[0].state, 1u);
    EXPECT_STREQ(e.participants.participants[1].jid_text, "777@user.ko.example");
    EXPECT_EQ(e.participants.participants[1].state, 3u);
    EXPECT_EQ(cap_.missed[0].participant_texts,
              (std::vector<std::string>{"555@user.ko.example", "777@user.ko.example"}));
    EXPECT_STREQ(e.test_bucket, "bucket-b");

    /* An offer without video, and one whose group does not convert. */
    o->video_count = 0;
    send_call_missed_event(ctx_, o);
    ASSERT_EQ(cap_.missed.size(), 2u);
    EXPECT_EQ(cap_.missed[1].ev.has_video, 0u);
    // Eight participants make the conversion fail with 70004, PJ_EINVAL. The event is then dropped
    // as a whole instead of going out without its group, so the count stays at 2.
    g.participant_count = 8;
    send_call_missed_event(ctx_, o);
    EXPECT_EQ(cap_.missed.size(), 2u);
    EXPECT_TRUE(log_.contains("send_call_missed_event failed to convert group info 70004"));

    send_call_missed_event(ctx_, nullptr);
    EXPECT_TRUE(log_.contains("Cannot send missed call event with empty offer"));
    EXPECT_EQ(cap_.missed.size(), 2u);
}

} // namespace
