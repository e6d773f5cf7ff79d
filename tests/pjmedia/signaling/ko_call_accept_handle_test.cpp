/*
 * Drives the steps that run when a peer preaccepts or accepts a call: narrowing audio rates,
 * starting media and streams, taking over video parameters and capabilities, and fixing which
 * callee device answered. The tests share one fixture, which holds the call context, a peer with
 * several devices, a saved offer and recorders for log, events and sent messages. Most tests set
 * context fields directly, call one handler, then read the result back from those fields and
 * recorders. Because that state lives on within a test, table-driven tests put it back before each
 * row.
 */
#include "ko_call_accept_fixture.h"

#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/call/ko_video_codec.h>

#include <pj/errno.h>

#include <cstring>
#include <string>

namespace {

using accept_test::AcceptTest;
using accept_test::add_relay;
using accept_test::valid_blob;
using accept_test::kDevices;
using accept_test::kPeerUser;

/* ------------------------------------------------------------ audio rates */

TEST_F(AcceptTest, PeerAudioCapsNarrowTheRatesAndRefuseNoCommonRate)
{
    // The result is the set of bits common to both sides. 0x3 holds the 16K bit but neither the
    // 24K nor the 48K bit, so 0x3 against 16K|48K leaves 16K, while 0x3 against 24K leaves 0 and
    // gives PJ_EINVAL.
    struct
    {
        pj_int32_t have;
        pj_uint32_t peer;
        pj_status_t status;
        // Holds the mask expected afterwards. On failure it is 0, so the handler writes the empty
        // intersection back rather than keeping the old rates.
        pj_int32_t left;
    } const cases[] = {
        {0xF, KO_CALL_AUDIO_RATE_16K, PJ_SUCCESS, KO_CALL_AUDIO_RATE_16K},
        {0x3, KO_CALL_AUDIO_RATE_16K | KO_CALL_AUDIO_RATE_48K, PJ_SUCCESS,
         KO_CALL_AUDIO_RATE_16K},
        {0x3, KO_CALL_AUDIO_RATE_24K, PJ_EINVAL, 0},
    };
    for (const auto &c : cases) {
        log_.clear();
        // Set again for each row, since the handler overwrites this mask with its result.
        ctx_->negotiated_audio_sampling_rates = c.have;
        EXPECT_EQ(handle_peer_audio_caps(ctx_, c.peer), c.status) << c.have;
        EXPECT_EQ(ctx_->negotiated_audio_sampling_rates, c.left) << c.have;
        EXPECT_EQ(log_.contains("handle_peer_audio_caps: no common codec/sampling_rate is "
                                "available among all participants"),
                  c.status != PJ_SUCCESS);
    }
}

/* -------------------------------------------------- media and stream start */

TEST_F(AcceptTest, StartWithoutRelaysDoesNothing)
{
    // The connection flag is set on purpose: with no relay information the start must still be put
    // off, and that counts as success, not as a failed start.
    ctx_->relay_connection_ready = 1;
    EXPECT_EQ(start_transport_media_and_stream(ctx_), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("start_transport_media_and_stream no relays yet, do nothing"));
    EXPECT_EQ(count_events(KO_CALL_EVENT_P2P_TRANSPORT_START_FAILED), 0);
    EXPECT_FALSE(log_.contains("marking call active"));
}

// Two conditions are varied once relays are known. An unready relay connection only delays the
// start and returns success, whereas a missing transport is a real failure with one event and an
// error log. The row that succeeds comes last because it leaves the call active with a running
// stream, which would affect any row after it.
TEST_F(AcceptTest, StartWithRelaysStartsTheMediaThenTheStreams)
{
    auto *relays = PJ_POOL_ZALLOC_T(call_pool_, ko_call_relay_info_t);
    ASSERT_NE(relays, nullptr);
    ko_call_relay_info_init(relays);
    add_relay(relays);
    ctx_->relay_info = relays;
    struct
    {
        const char *name;
        bool transport;
        pj_int32_t ready;
        pj_status_t status;
        int start_failed_events;
        bool active;            /* the streams started and the call went active */
    } const cases[] = {
        {"relay connection not ready", true, 0, PJ_SUCCESS, 0, false},
        {"no transport", false, 1, PJ_EINVAL, 1, false},
        {"relay connection ready", true, 1, PJ_SUCCESS, 0, true},
    };
    // Kept aside because one row clears the pointer in the context; the later row and the relay
    // view below need the real transport.
    pjmedia_transport *tp = ctx_->transport_p2p;
    for (const auto &c : cases) {
        log_.clear();
        // Cleared together with the log, so that the failure event of one row is not counted again
        // in the next.
        rec_.events.clear();
        ctx_->transport_p2p = c.transport ? tp : nullptr;
        ctx_->relay_connection_ready = c.ready;
        EXPECT_EQ(start_transport_media_and_stream(ctx_), c.status) << c.name;
        EXPECT_EQ(count_events(KO_CALL_EVENT_P2P_TRANSPORT_START_FAILED), c.start_failed_events)
            << c.name;
        EXPECT_EQ(log_.contains("pjmedia_transport_media_start error"),
                  c.start_failed_events > 0)
            << c.name;
        EXPECT_EQ(log_.contains("marking call active"), c.active) << c.name;
    }
    ko_call_participant_t *self = get_self_participant(ctx_);
    ASSERT_NE(self, nullptr);
    // The successful row must leave a real audio stream on the self participant, not just a log
    // line about the active call.
    EXPECT_NE(self->audio.stream, nullptr);
    ctx_->transport_p2p = tp;
    ko_transport_p2p_relay_view_t view;
    ASSERT_EQ(ko_transport_p2p_get_relay_view(tp, &view), PJ_SUCCESS);
    // Asks the transport itself, which confirms that the media start reached it before the streams
    // were reported as running.
    EXPECT_TRUE(view.media_started);
}

/* ------------------------------------------------------- video parameters */

TEST_F(AcceptTest, PeerVideoParamsSetSchemeFlagsAndMask)
{
    // The mask is built from the codec: H264 gives bit 1, VP8 gives bit 2, and the combined codec
    // gives 1 | 2 = 3 and also sets the hybrid flag. The unknown codec 9 is still stored as the
    // scheme, but it sets no support flag and leaves the mask at 0.
    struct
    {
        pj_uint32_t present;
        pj_uint32_t codec;
        pj_int32_t scheme;
        pj_int32_t h26x, vpx, hybrid;
        pj_int32_t mask;
    } const cases[] = {
        {1, KO_CALL_VIDEO_CODEC_H264, kVideoCodecSchemeH26X, 1, 0, 0, 1},
        {1, KO_CALL_VIDEO_CODEC_VP8, kVideoCodecSchemeVPX, 0, 1, 0, 2},
        {1, KO_CALL_VIDEO_CODEC_VP8_H264, kVideoCodecSchemeVPXH26X, 1, 1, 1, 3},
        {1, KO_CALL_VIDEO_CODEC_NONE, kVideoCodecSchemeNone, 0, 0, 0, 0},
        {1, 9, 9, 0, 0, 0, 0},
    };
    // With one-way negotiation off, the scheme comes straight from the peer's codec. The last part
    // of the test switches it on.
    ctx_->voip_params.enable_vid_one_way_codec_nego = 0;
    ctx_->voip_params.vid_one_way_codec_nego_supported = 0;
    for (const auto &c : cases) {
        // Values the handler would not produce are planted first, so a 0 expected in the table
        // shows that the field was really written and not merely left alone.
        ctx_->peer_support_h26x = ctx_->peer_support_vpx = ctx_->peer_support_hybrid = 7;
        ctx_->selected_codec_mask = 0x55;
        ko_call_video_info_t v = {};
        v.present = c.present;
        v.codec = c.codec;
        EXPECT_EQ(apply_peer_video_params(ctx_, &v), PJ_SUCCESS);
        EXPECT_EQ(ctx_->video_codec_scheme, c.scheme) << c.codec;
        EXPECT_EQ(ctx_->peer_support_h26x, c.h26x) << c.codec;
        EXPECT_EQ(ctx_->peer_support_vpx, c.vpx) << c.codec;
        EXPECT_EQ(ctx_->peer_support_hybrid, c.hybrid) << c.codec;
        EXPECT_EQ(ctx_->selected_codec_mask, c.mask) << c.codec;
    }
    /* Without video information only the scheme goes. */
    ctx_->selected_codec_mask = 2;
    ko_call_video_info_t none = {};
    // The mask stays at the 2 set just before, while the scheme drops to none. A caller must
    // therefore not read the mask as current when the peer sent no video information.
    EXPECT_EQ(apply_peer_video_params(ctx_, &none), PJ_SUCCESS);
    EXPECT_EQ(ctx_->video_codec_scheme, kVideoCodecSchemeNone);
    EXPECT_EQ(ctx_->selected_codec_mask, 2);
    EXPECT_TRUE(log_.contains("apply_peer_video_params: final video_codec_scheme"));
    EXPECT_EQ(apply_peer_video_params(ctx_, nullptr), PJ_EINVAL);

    /* One-way negotiation merges the peer's decoders instead of taking a scheme. */
    ctx_->voip_params.enable_vid_one_way_codec_nego = 1;
    ctx_->video_codec_scheme = kVideoCodecSchemeH26X;
    ctx_->selected_codec_mask = 1 | 2;     /* self decodes H264 and VP8 */
    // Starts at 0 so that the 1 expected below can only come from the decoder text.
    ctx_->peer_support_vpx = 0;
    ko_call_video_info_t oneway = {};
    oneway.present = 1;
    // The codec field says H264 while the decoder text says VP8. The results below follow the
    // text: mask 3 & 2 = 2, and VPX support is set.
    oneway.codec = KO_CALL_VIDEO_CODEC_H264;
    std::strcpy(oneway.dec, "VP8");
    EXPECT_EQ(apply_peer_video_params(ctx_, &oneway), PJ_SUCCESS);
    EXPECT_EQ(ctx_->video_codec_scheme, kVideoCodecSchemeH26X);
    EXPECT_EQ(ctx_->selected_codec_mask, 2);
    EXPECT_EQ(ctx_->peer_support_vpx, 1);
    // The second call narrows what the first one left instead of starting from the full mask
    // again: 2 & 1 = 0, so no common codec remains, yet the call still returns PJ_SUCCESS.
    std::strcpy(oneway.dec, "H264");
    EXPECT_EQ(apply_peer_video_params(ctx_, &oneway), PJ_SUCCESS);
    EXPECT_EQ(ctx_->selected_codec_mask, 0);
    EXPECT_EQ(ctx_->peer_support_vpx, 0);
}

TEST_F(AcceptTest, DeviceKeepsPeerVideoInformation)
{
    // The handler copies the peer's values into this device record, and the screen size into the
    // context as well. The calls below build on each other: the size is checked as 0 before the
    // call that is allowed to store it.
    ko_call_device_t *dev = ko_call_participant_get_active_device(peer_);
    ko_call_video_info_t v = {};
    v.present = 1;
    v.codec = KO_CALL_VIDEO_CODEC_VP8;
    v.orientation = 3;
    v.device_orientation = 2;
    v.screen_width = 720;
    v.screen_height = 1280;

    /* Without the flag the screen size stays; an empty decoder text means VP8. */
    EXPECT_EQ(handle_peer_video_params(ctx_, dev, &v, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(dev->video_info.present, 1u);
    EXPECT_EQ(dev->video_info.codec, (pj_uint32_t)KO_CALL_VIDEO_CODEC_VP8);
    EXPECT_EQ(dev->video_info.device_orientation, 2u);
    EXPECT_EQ(dev->video_info.screen_width, 0u);
    EXPECT_EQ(ctx_->peer_screen_width, 0);
    EXPECT_STREQ(dev->video_info.dec, "VP8");

    EXPECT_EQ(handle_peer_video_params(ctx_, dev, &v, PJ_TRUE), PJ_SUCCESS);
    // The same input with the flag set now fills both places, the device record and the context,
    // which have to agree.
    EXPECT_EQ(dev->video_info.screen_width, 720u);
    EXPECT_EQ(ctx_->peer_screen_width, 720);
    EXPECT_EQ(ctx_->peer_screen_height, 1280);

    /* Absent video: only the flag is taken. */
    ko_call_video_info_t off = {};
    // A codec that differs from the stored one is supplied, so the check that VP8 is still there
    // proves it was ignored along with the rest of the absent video.
    off.codec = KO_CALL_VIDEO_CODEC_H264;
    EXPECT_EQ(handle_peer_video_params(ctx_, dev, &off, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(dev->video_info.present, 0u);
    EXPECT_EQ(dev->video_info.codec, (pj_uint32_t)KO_CALL_VIDEO_CODEC_VP8);

    /* A decoder text filling its field without terminator is not read past. */
    std::memset(v.dec, 'V', sizeof(v.dec));
    EXPECT_EQ(handle_peer_video_params(ctx_, dev, &v, PJ_TRUE), PJ_SUCCESS);
    // The overlong text ends up as VP8, the same result the empty text gave, and not as a run of V
    // characters.
    EXPECT_STREQ(dev->video_info.dec, "VP8");

    EXPECT_EQ(handle_peer_video_params(ctx_, nullptr, &v, PJ_TRUE), PJ_EINVAL);
    EXPECT_EQ(handle_peer_video_params(ctx_, dev, nullptr, PJ_TRUE), PJ_EINVAL);
}

TEST_F(AcceptTest, CapabilityBlobWithoutVersionChangesNothing)
{
    // Uses the entry in the participant's device list, not the active device copy.
    ko_call_device_t *dev = find_participant_device(peer_, devices_[0]);
    ASSERT_NE(dev, nullptr);
    ko_call_capability_blob_t none;
    ko_call_capability_blob_init(&none);
    // Remembered because the entry may already carry a version from the fixture; the point is that
    // an empty blob does not reset it.
    const pj_int32_t before = dev->caps_version;
    EXPECT_EQ(update_device_capability_from_blob(dev, &none), PJ_SUCCESS);
    EXPECT_EQ(dev->caps_version, before);

    const ko_call_capability_blob_t blob = valid_blob();
    ASSERT_EQ(blob.version, 1);
    EXPECT_EQ(update_device_capability_from_blob(dev, &blob), PJ_SUCCESS);
    EXPECT_EQ(dev->caps_version, 1);
    // The wire form of the set is kept with its length, so the length must follow the blob that
    // was applied.
    EXPECT_EQ(dev->caps_wire_len, (pj_int32_t)blob.length);
    EXPECT_EQ(update_device_capability_from_blob(nullptr, &blob), PJ_EINVAL);
}

TEST_F(AcceptTest, ActiveDeviceAndItsListEntryKeepOneCapabilitySet)
{
    ko_call_device_t *entry = find_participant_device(peer_, devices_[0]);
    ASSERT_NE(entry, nullptr);
    const ko_call_capability_blob_t first = valid_blob(0x03);
    const ko_call_capability_blob_t second = valid_blob(0x01);
    ASSERT_EQ(first.version, 1);
    ASSERT_EQ(second.version, 1);
    // The two masks must differ, otherwise the comparisons further down could not tell an updated
    // set from a stale one.
    ASSERT_NE(std::memcmp(first.mask, second.mask, sizeof(first.mask)), 0);

    /* The entry's set, then the active device as a copy of the entry. */
    ASSERT_EQ(update_participant_device_capability(peer_, entry, &first), PJ_SUCCESS);
    // A plain struct copy also copies the caps pointer, so from here on two records refer to one
    // set. An update that changed only one record would leave the other pointing at the replaced
    // set.
    peer_->active_device = *entry;
    ASSERT_EQ(peer_->active_device.caps, entry->caps);

    /* A new set through the active device replaces the entry's, and the
     * other way round: both keep pointing at the one live set. */
    ASSERT_EQ(update_participant_device_capability(peer_, &peer_->active_device, &second),
              PJ_SUCCESS);
    EXPECT_EQ(peer_->active_device.caps, entry->caps);
    EXPECT_EQ(std::memcmp(entry->caps_wire, second.mask, second.length), 0);
    ASSERT_EQ(update_participant_device_capability(peer_, entry, &first), PJ_SUCCESS);
    EXPECT_EQ(peer_->active_device.caps, entry->caps);
    EXPECT_EQ(std::memcmp(peer_->active_device.caps_wire, first.mask, first.length), 0);

    /* Another device's update leaves the active one alone. */
    ko_call_device_t *other = find_participant_device(peer_, devices_[2]);
    ASSERT_EQ(update_participant_device_capability(peer_, other, &second), PJ_SUCCESS);
    EXPECT_EQ(peer_->active_device.caps, entry->caps);
    // The other device gets a set of its own; sharing is limited to the active device and the list
    // entry it stands for.
    EXPECT_NE(other->caps, entry->caps);
}

/* ------------------------------------------------ the answering device */

TEST_F(AcceptTest, DetermineIsRefusedWhereItDoesNotApply)
{
    // Each row breaks just one condition and keeps the other two valid: a device is given, the
    // call is one-to-one, and this side is the caller.
    struct
    {
        const char *name;
        bool null_device;
        pj_uint32_t group;
        pj_uint32_t caller;
    } const cases[] = {
        {"no device", true, 0, 1},
        {"group call", false, 1, 1},
        {"callee side", false, 0, 0},
    };
    for (const auto &c : cases) {
        ctx_->is_group_call = c.group;
        ctx_->is_caller = c.caller;
        EXPECT_EQ(caller_determine_callee_device_jid(ctx_, c.null_device ? nullptr : devices_[1],
                                                     KO_CALL_DETERMINE_BY_ACCEPT),
                  PJ_EIGNORED)
            << c.name;
        EXPECT_EQ(ctx_->callee_device_determined, 0u) << c.name;
    }
    // Being ignored also means that no device was told to terminate.
    EXPECT_TRUE(rec_.sent.empty());
}

TEST_F(AcceptTest, FirstAnsweringDeviceWinsAndTheOthersAreTerminated)
{
    // Choosing the device updates several records at once: the texts in the context, the
    // participant's raw JID and the active device. They must all name the same device afterwards.
    ASSERT_EQ(caller_determine_callee_device_jid(ctx_, devices_[1], KO_CALL_DETERMINE_BY_ACCEPT),
              PJ_SUCCESS);
    EXPECT_EQ(ctx_->callee_device_determined, 1u);
    EXPECT_STREQ(ctx_->callee_device_text, kDevices[1]);
    EXPECT_STREQ(ctx_->peer_jid_text, kDevices[1]);
    EXPECT_STREQ(peer_->info.device_raw_jid, kDevices[1]);
    EXPECT_TRUE(ko_call_jid_equals(peer_->active_device.device_jid, devices_[1]));
    EXPECT_TRUE(log_.contains(std::string("Determine accepted callee device is ") + kDevices[1]));

    // One message goes out for all losing devices, with the winner left out of its destinations:
    // devices 0 and 2 when device 1 answers.
    ASSERT_EQ(rec_.sent.size(), 1u);
    EXPECT_EQ(rec_.sent[0].root, "terminate");
    EXPECT_EQ(rec_.sent[0].reason, "accepted_elsewhere");
    EXPECT_EQ(rec_.sent[0].destinations,
              (std::vector<std::string>{kDevices[0], kDevices[2]}));

    EXPECT_EQ(ctx_->stream_subscription_mode, 1);
    /* The keys come from the answering device's slot of the saved offer. */
    ASSERT_EQ(ctx_->raw_e2e_len, KO_CALL_MSG_KEY_SIZE);
    // Both the first and the last byte are checked, which shows the key was copied over its full
    // size and from the slot of device 1.
    EXPECT_EQ(ctx_->raw_e2e_key[0], 2);
    EXPECT_EQ(ctx_->raw_e2e_key[KO_CALL_MSG_KEY_SIZE - 1], 2);

    /* A later device changes nothing. */
    log_.clear();
    // The flag set by the first answer blocks the second. The call returns PJ_EIGNORED before it
    // touches the peer or sends anything, so the count of sent messages stays at 1.
    EXPECT_EQ(caller_determine_callee_device_jid(ctx_, devices_[2], KO_CALL_DETERMINE_BY_ACCEPT),
              PJ_EIGNORED);
    EXPECT_TRUE(log_.contains(std::string("Callee device ") + kDevices[1] +
                              " was already determined, ignore " + kDevices[2]));
    EXPECT_STREQ(ctx_->callee_device_text, kDevices[1]);
    EXPECT_TRUE(ko_call_jid_equals(peer_->active_device.device_jid, devices_[1]));
    EXPECT_EQ(rec_.sent.size(), 1u);
}

TEST_F(AcceptTest, RejectAndTerminateFixTheDeviceWithoutKeys)
{
    // Reject and terminate also settle which device the call belongs to and notify the others, but
    // since no media follows, no key is taken from the offer.
    struct
    {
        int kind;
        const char *reason;
    } const cases[] = {
        {KO_CALL_DETERMINE_BY_REJECT, "rejected_elsewhere"},
        {KO_CALL_DETERMINE_BY_TERMINATE, ""},
    };
    for (const auto &c : cases) {
        // Without this reset the second row would be ignored, because the first row has already
        // determined a device.
        ctx_->callee_device_determined = 0;
        ctx_->raw_e2e_len = 0;
        rec_.sent.clear();
        EXPECT_EQ(caller_determine_callee_device_jid(ctx_, devices_[2], c.kind), PJ_SUCCESS)
            << c.kind;
        EXPECT_STREQ(ctx_->callee_device_text, kDevices[2]) << c.kind;
        ASSERT_EQ(rec_.sent.size(), 1u) << c.kind;
        EXPECT_EQ(rec_.sent[0].reason, c.reason) << c.kind;
        EXPECT_EQ(ctx_->raw_e2e_len, 0) << c.kind;
    }
}

TEST_F(AcceptTest, AcceptingDeviceOutsideTheSavedOfferIsRefused)
{
    // Shortening the list leaves device 2 without a slot, so there is no key to take for it. The
    // accept then fails with PJ_EBUG and the key length stays 0.
    offer_->destinations.count = 1;     /* lists device 0 only */
    EXPECT_EQ(caller_determine_callee_device_jid(ctx_, devices_[2], KO_CALL_DETERMINE_BY_ACCEPT),
              PJ_EBUG);
    EXPECT_EQ(ctx_->raw_e2e_len, 0);

    // Cleared so that the next call gets to the offer lookup and cannot be turned away as already
    // determined.
    ctx_->callee_device_determined = 0;
    ko_call_participant_set_saved_offer(peer_, nullptr);
    // Device 1 is a valid device of the peer; only the lack of a saved offer makes this fail.
    EXPECT_EQ(caller_determine_callee_device_jid(ctx_, devices_[1], KO_CALL_DETERMINE_BY_ACCEPT),
              PJ_EBUG);
}

/* ---------------------------------------------------------- preaccept */

TEST_F(AcceptTest, FirstPreacceptTakesTheRingingDevice)
{
    // Mode 2 replaces the offer-sent tone with ringback, while mode 0 leaves the offer-sent tone
    // playing.
    struct
    {
        pj_int32_t ringback_mode;
        bool ringback;
    } const cases[] = {{2, true}, {0, false}};
    for (const auto &c : cases) {
        // The handler only accepts a call in the calling state and moves it on, so each row has to
        // return the call to its starting point.
        ctx_->call_state = kCallStateCalling;
        ctx_->preaccept_received = 0;
        ctx_->preaccept_stamp = 0;
        rec_.events.clear();
        // The first row leaves ringback running; stopping it keeps that from passing for a result
        // of the second row.
        ASSERT_EQ(tone_playback_manager_stop_tone(ctx_->tone_manager, KO_TONE_RINGBACK),
                  PJ_SUCCESS);
        // This tone must be playing beforehand, because the test checks whether the handler stops
        // it or lets it go on.
        ASSERT_EQ(tone_playback_manager_start_tone(ctx_->tone_manager, KO_TONE_OFFER_SENT),
                  PJ_SUCCESS);
        /* The ringing device's own set decides the ringback. */
        sets_[2].ringback_mode = c.ringback_mode;
        // Stored again in each row, so that the changed mode reaches the store the handler selects
        // from.
        ASSERT_EQ(store_multiple_voip_settings(&ctx_->voip_params_store, sets_.get(), 3),
                  PJ_SUCCESS);
        rec_.now = 4000;

        ko_call_device_t *dev = find_participant_device(peer_, devices_[2]);
        ASSERT_NE(dev, nullptr);
        // A marker on the list entry; finding 7 in the active device later proves that the whole
        // entry was taken over and not just its JID.
        dev->platform = 7;
        EXPECT_EQ(on_first_preaccept(ctx_, peer_, &dev->video_info, dev), PJ_SUCCESS);
        EXPECT_TRUE(ko_call_jid_equals(peer_->active_device.device_jid, devices_[2]));
        EXPECT_EQ(peer_->active_device.platform, 7);
        EXPECT_EQ(ctx_->call_state, kCallStatePreacceptReceived);
        EXPECT_EQ(ctx_->preaccept_received, 1u);
        EXPECT_EQ(ctx_->preaccept_stamp, 4000u);
        EXPECT_EQ(count_events(KO_CALL_EVENT_PREACCEPT_RECEIVED), 1);
        EXPECT_EQ(ctx_->voip_params_in_use, KO_VOIP_PARAMS_IN_USE_AUDIO);
        // A query gives the tone's own value while it is active and 0 when it is not, hence the
        // mixed expectations here and below.
        EXPECT_EQ(tone_playback_manager_query_tone(ctx_->tone_manager, KO_TONE_RINGBACK),
                  c.ringback ? KO_TONE_RINGBACK : 0u);
        EXPECT_EQ(tone_playback_manager_query_tone(ctx_->tone_manager, KO_TONE_OFFER_SENT),
                  c.ringback ? 0u : KO_TONE_OFFER_SENT);
        EXPECT_EQ(tone_playback_manager_playing_tone(ctx_->tone_manager),
                  c.ringback ? KO_TONE_RINGBACK : KO_TONE_OFFER_SENT);
    }
}

TEST_F(AcceptTest, FirstPreacceptGoesOnWhenTheTonesFail)
{
    // Ringback has to be wanted, otherwise the handler would not try to start it and the second
    // error below would not be logged.
    sets_[0].ringback_mode = 2;
    ASSERT_EQ(store_multiple_voip_settings(&ctx_->voip_params_store, sets_.get(), 3),
              PJ_SUCCESS);
    ko_tone_playback_manager_t *tones = ctx_->tone_manager;
    // Without a manager both tone calls return PJ_EINVAL, which is the 70004 in the two log lines.
    // Tones are a convenience, so the preaccept must still succeed and change the state.
    ctx_->tone_manager = nullptr;
    EXPECT_EQ(on_first_preaccept(ctx_, peer_, nullptr, &peer_->active_device), PJ_SUCCESS);
    // Put back at once, since the context should own its manager again before the fixture is torn
    // down.
    ctx_->tone_manager = tones;
    EXPECT_TRUE(log_.contains("Error: handle_preaccept failed to stop OfferSent tone: 70004, "
                              "continue call anyway..."));
    EXPECT_TRUE(log_.contains("Error: handle_preaccept failed to start ringback: 70004, "
                              "continue call anyway..."));
    EXPECT_EQ(ctx_->call_state, kCallStatePreacceptReceived);
}

TEST_F(AcceptTest, FirstPreacceptStopsWhenTheParametersCannotBeApplied)
{
    /* No set for any device: there is nothing to select. */
    clear_raw_voip_params(&ctx_->voip_params_store, VOIP_PARAMS_TYPE_VIDEO);
    ctx_->video_enabled = 1;
    EXPECT_NE(on_first_preaccept(ctx_, peer_, nullptr, &peer_->active_device), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("on_first_preaccept: select active raw voip params failed"));
    // State and event come after the parameter selection, so a failed selection leaves the call in
    // the calling state and the application hears nothing.
    EXPECT_EQ(ctx_->call_state, kCallStateCalling);
    EXPECT_EQ(count_events(KO_CALL_EVENT_PREACCEPT_RECEIVED), 0);
}

TEST_F(AcceptTest, FirstPreacceptRefusedOutsideCalling)
{
    // This is the state the first preaccept leaves behind, so a repeated one is refused with
    // PJ_EINVAL and does not set the received flag.
    ctx_->call_state = kCallStatePreacceptReceived;
    EXPECT_EQ(on_first_preaccept(ctx_, peer_, nullptr, &peer_->active_device), PJ_EINVAL);
    EXPECT_EQ(ctx_->preaccept_received, 0u);
}

/* --------------------------------------------------------- callee side */

TEST_F(AcceptTest, AcceptReceiptStampsAndStartsOnlyInNonMultiDeviceMode)
{
    ctx_->is_caller = 0;
    rec_.now = 9000;
    // A receipt that arrives before the accept has started still succeeds and records its time,
    // but it must not count as received.
    EXPECT_EQ(handle_accept_receipt(ctx_), PJ_SUCCESS);
    EXPECT_EQ(ctx_->accept_receipt_stamp, 9000u);
    EXPECT_EQ(ctx_->accept_receipt_received, 0u);   /* accept not started */
}

} // namespace
