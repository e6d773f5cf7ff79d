/* A caller's call waiting for the answer: the engine up, the stream mutex
 * held, self and a peer user with three devices, the peer's saved offer
 * with one key per device, stored raw parameter sets, a P2P transport,
 * a fake clock, and the events and outgoing stanzas recorded. */
#ifndef KO_CALL_ACCEPT_FIXTURE_H
#define KO_CALL_ACCEPT_FIXTURE_H

#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_test_crypto.h"
#include "ko_test_tones.h"
#include "../call/ko_call_audio_release.h"
#include "../call/ko_test_call_audio.h"

#include <pjmedia/audio/conference.h>
#include <pjmedia/callmedia/ko_call_transport_chain.h>
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_params_defaults.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/params/ko_voip_params_switch.h>
#include <pjmedia/signaling/ko_call_accept_handle.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>
#include <pjmedia/signaling/ko_voip_capabilities.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <ko_os.h>

#include <pj/string.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace accept_test {

// Relies on joining adjacent string literals, so it can only follow a literal, as in "100" ACC_U.
#define ACC_U "@" KO_CALL_JID_DEFAULT_USER_SERVER

// Serves as both the self user JID and the self device text, so the local side carries no device
// part.
inline const char *kSelfJid = "100" ACC_U;
inline const char *kPeerUser = "101" ACC_U;
/* The peer's three devices, in the order of its device list. */
inline const char *const kDevices[3] = {"101.1:1" ACC_U, "101.2:2" ACC_U, "101.3:3" ACC_U};

// A flat copy of one outgoing stanza. The strings are its own, so a test can read them after
// record_send has released the stanza's pool.
struct Stanza
{
    std::string root;
    std::string target;
    // Empty when the stanza has no reason attribute.
    std::string reason;
    // The jid of each "to" element under the stanza's "destination" elements, in document order.
    std::vector<std::string> destinations;
};

// What the callbacks collect during one test, together with the time the fake clock reports. Time
// moves only when a test assigns now.
struct Recorder
{
    std::vector<int> events;
    std::vector<ko_call_accept_ack_failed_event_t> ack_failures;
    std::vector<Stanza> sent;
    pj_uint64_t now = 1000;     /* ms */
};

// record_send ignores its user argument and finds the recorder here. SetUp points it at the
// fixture's recorder and TearDown clears it.
inline Recorder *g_rec = nullptr;

inline int record_event(int event, void *user, void *data)
{
    auto *r = static_cast<Recorder *>(user);
    r->events.push_back(event);
    // The event code is stored in any case; the details are copied only for a failed ack that
    // brings data.
    if (event == KO_CALL_EVENT_ACCEPT_ACK_FAILED && data)
        r->ack_failures.push_back(*static_cast<ko_call_accept_ack_failed_event_t *>(data));
    return 0;
}

inline int collect_to(pj_size_t, xmpp_element *to, void *user)
{
    const pj_str_t *v = xmpp_attr_get_value(xmpp_element_get_attr(to, "jid"));
    // A "to" without a jid is skipped. The text is copied by its length, because pj_str_t does not
    // promise a terminating zero.
    if (v)
        static_cast<Stanza *>(user)->destinations.emplace_back(v->ptr, (size_t)v->slen);
    return 1;   /* go on */
}

inline int collect_destination(pj_size_t, xmpp_element *dest, void *user)
{
    (void)xmpp_element_for_each_child_with_tag(dest, "to", &collect_to, user);
    // Goes on to the next destination whatever the inner walk returned.
    return 1;
}

// Stands in for the application's sender: it copies what the tests look at, releases the pool it
// was given and reports success, so no send fails.
inline pj_status_t record_send(pj_pool_t *pool, const char *, const char *target,
                               xmpp_element *stanza, void *)
{
    Stanza s;
    const pj_str_t *tag = xmpp_element_tag(stanza);
    s.root.assign(tag->ptr, (size_t)tag->slen);
    // A null target becomes an empty string, since std::string must not be assigned a null
    // pointer.
    s.target = target ? target : "";
    if (const pj_str_t *r = xmpp_attr_get_value(xmpp_element_get_attr(stanza, "reason")))
        s.reason.assign(r->ptr, (size_t)r->slen);
    (void)xmpp_element_for_each_child_with_tag(stanza, "destination", &collect_destination,
                                               &s);
    if (g_rec)
        g_rec->sent.push_back(s);
    // Comes last, after tag, reason and destinations have been copied out of the stanza.
    if (pool)
        pj_pool_release(pool);
    return PJ_SUCCESS;
}

inline pj_uint64_t clock_stamp(void *user)
{
    // Reads the recorder at each call, so a change to now takes effect at once. With the frequency
    // of 1000 one tick is a millisecond: going from 5000 to 6000 is one second.
    return static_cast<Recorder *>(user)->now;
}
inline pj_uint64_t clock_freq(void *)
{
    return 1000;
}
// The wall time is fixed at one second and does not follow now.
inline void clock_wall(void *, pj_time_val *tv)
{
    tv->sec = 1;
    tv->msec = 0;
}

/* The parameter switch sees a transport and a self participant. */
inline const ko_voip_params_switch_hooks kHooks = {
    .transport_present = [](ko_call_ctx_t *) -> pj_bool_t { return PJ_TRUE; },
    .self_participant_present = [](ko_call_ctx_t *) -> pj_bool_t { return PJ_TRUE; },
};

/* A capability blob the participant code parses. */
inline ko_call_capability_blob_t valid_blob(pj_uint8_t last = 0x03)
{
    const pj_uint8_t mask[] = {0xF7, 0x03, 0xDE, last};
    pjmedia_voip_capabilities *caps = nullptr;
    ko_call_capability_blob_t blob;
    ko_call_capability_blob_init(&blob);
    // On failure the caller gets the blob as initialised, without a version or length.
    if (pjmedia_voip_capabilities_create(1, mask, sizeof(mask), &caps) != PJ_SUCCESS)
        return blob;
    // Goes in as the room in the mask and comes back as the number of bytes written.
    pj_size_t len = sizeof(blob.mask);
    // Zero means success here. Version and length are set only then, so a failed call does not
    // announce a mask.
    if (ko_call_serialize_capabilities(caps, 1, blob.mask, &len, PJ_TRUE) == 0) {
        blob.version = 1;
        blob.length = (pj_uint32_t)len;
    }
    // The capability set was needed only to produce the bytes, which the blob now holds itself.
    pjmedia_voip_capabilities_destroy(caps);
    return blob;
}

// Adds one UDP relay and a three-byte token. The relay info must have been initialised before;
// accept() does that, while a test that builds an ack does it by hand. The ASSERT macros leave
// only this helper, so the calling test runs on after a failure.
inline void add_relay(ko_call_relay_info_t *info)
{
    ko_call_relay_addr_t addr = {};
    addr.ipv4[0] = 10;
    addr.ipv4[3] = 1;
    // The port is stored in network byte order.
    addr.ipv4_port = pj_htons(3478);
    ASSERT_EQ(add_relay_to_list(1, 0, KO_CALL_RELAY_PROTO_UDP, PJ_TRUE, PJ_FALSE, &addr,
                                &info->relays),
              PJ_SUCCESS);
    const pj_uint8_t token[] = {1, 2, 3};
    ASSERT_EQ(ko_call_relay_info_add_token(info, token, sizeof(token)), PJ_SUCCESS);
}

// Holds one caller-side call for the length of a test. The context belongs to the engine, and the
// JIDs and the offer come from the call pool, so the fixture does not free them one by one. The
// stream mutex is held from SetUp to TearDown, as the handlers are called directly from the test
// body.
class AcceptTest : public ko_test::EngineTest
{
protected:
    // Brings up the engine first, then the callbacks and clock, the parameter sets, the transport
    // and tones, and last the peer with its offer. If an ASSERT fails here, the test body is
    // skipped but TearDown still runs, so it has to cope with members that are still null.
    void SetUp() override
    {
        ko_test::CallAudio::before_engine();
        EngineTest::SetUp();
        // Ends the call module before it is initialised again, so that the test begins with a new
        // state.
        ko_call_voip_shutdown_for_test();
        ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
        ctx_ = ko_call_get_ctx();
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        ko_call_group_reset(ctx_->group);
        call_pool_ = pool("call", 16000, 16000);
        ASSERT_EQ(ko_call_group_init(ctx_->group, call_pool_, ctx_), PJ_SUCCESS);
        ctx_->call_pool = call_pool_;

        g_rec = &rec_;
        // The recorder is the clock's user pointer, which is how a test steers the engine's time
        // through rec_.now.
        ko_call_clock_t clk = {&clock_stamp, &clock_freq, &clock_wall, &rec_};
        ko_call_set_clock(&clk);
        ko_call_register_event_callback(&record_event, &rec_);
        ko_call_register_signaling_xmpp_callback(&record_send, 1, nullptr);
        voip_crypto_callbacks_t cbs = crypto_.callbacks();
        ASSERT_EQ(ko_call_register_crypto_callbacks(&cbs), PJ_SUCCESS);

        std::strcpy(ctx_->call_id, "c1");
        std::strcpy(ctx_->self_device_jid_text, kSelfJid);
        std::strcpy(ctx_->peer_jid_text, kPeerUser);
        ctx_->is_caller = 1;
        ctx_->call_state = kCallStateCalling;
        // Wide enough to include the 16 kHz that accept() offers. A test narrows it to provoke a
        // rate mismatch.
        ctx_->negotiated_audio_sampling_rates = 0xF;
        ctx_->keygen_version = 2;
        ctx_->relay_af = 2;
        ctx_->switch_hooks = &kHooks;

        init_voip_params_store(&ctx_->voip_params_store, call_pool_);
        // The set all others are copied from: the stored audio and video sets, the context's
        // current one and the three device sets. Changes meant for all of them have to be made
        // before the copies below.
        base_ = std::make_unique<voip_params_t>();
        ASSERT_EQ(ko_call_init_voip_params_defaults(call_pool_, base_.get(), nullptr),
                  PJ_SUCCESS);
        /* Codec schemes, not one-way negotiation, unless a test asks. */
        base_->enable_vid_one_way_codec_nego = 0;
        base_->vid_one_way_codec_nego_supported = 0;
        /* The offer-sent tone the server describes. */
        std::strcpy(base_->connecting_tone_desc, "[400,0,1000,3000,0]");
        // Both types are stored, so that a switch between audio and video finds a set either way.
        for (int type : {VOIP_PARAMS_TYPE_AUDIO, VOIP_PARAMS_TYPE_VIDEO})
            ASSERT_EQ(store_raw_voip_params_by_type(&ctx_->voip_params_store, type,
                                                    base_.get(), PJ_TRUE),
                      PJ_SUCCESS);
        ctx_->voip_params = *base_;
        /* The server's sets for the three devices, as an offer ack brings them. */
        sets_ = std::make_unique<voip_params_t[]>(3);
        for (int i = 0; i < 3; ++i) {
            sets_[i] = *base_;
            // The JID is the only difference between the three sets; it ties each one to its
            // device.
            std::strcpy(sets_[i].peer_jid, kDevices[i]);
        }
        ASSERT_EQ(store_multiple_voip_settings(&ctx_->voip_params_store, sets_.get(), 3),
                  PJ_SUCCESS);

        ASSERT_EQ(ko_test::make_p2p_transport(&ctx_->transport_p2p), PJ_SUCCESS);
        /* The caller's offer-sent tone plays until the callee rings. */
        ASSERT_EQ(ko_test::make_call_tones(ctx_, call_pool_), PJ_SUCCESS);
        ASSERT_EQ(tone_playback_manager_start_tone(ctx_->tone_manager, KO_TONE_OFFER_SENT),
                  PJ_SUCCESS);

        ko_call_jid *user = nullptr;
        ASSERT_EQ(ko_call_jid_parse_user(call_pool_, &user, kPeerUser), PJ_SUCCESS);
        ASSERT_EQ(ko_call_jid_parse_user(call_pool_, &ctx_->self_jid, kSelfJid), PJ_SUCCESS);
        ctx_->peer_jid = user;
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(ko_call_jid_parse_device(call_pool_, &devices_[i], kDevices[i]),
                      PJ_SUCCESS);
        ko_call_participant_jid *pjid = nullptr;
        ASSERT_EQ(ko_call_participant_jid_create(call_pool_, &pjid, user, 3, devices_),
                  PJ_SUCCESS);
        ASSERT_EQ(call_create_participants_one_to_one(ctx_, kPeerUser, pjid, PJ_FALSE),
                  PJ_SUCCESS);
        peer_ = get_peer_participant(ctx_);
        ASSERT_NE(peer_, nullptr);
        // The tests index devices 0 to 2, so all three must have reached the participant.
        ASSERT_EQ(ko_call_participant_get_device_count(peer_), 3u);

        /* One key per destination: slot i holds bytes of value i + 1. */
        offer_ = static_cast<ko_call_offer_t *>(pj_pool_zalloc(call_pool_, sizeof(*offer_)));
        ASSERT_EQ(ko_call_msg_init(offer_, sizeof(*offer_), kMessageTypeOffer), PJ_SUCCESS);
        offer_->destinations.count = 3;
        for (int i = 0; i < 3; ++i) {
            // The JID list and the key list run in parallel: slot i of both belongs to device i.
            offer_->destinations.jids[i] = devices_[i];
            std::memset(offer_->keys[i], i + 1, KO_CALL_MSG_KEY_SIZE);
        }
        offer_->key_len = KO_CALL_MSG_KEY_SIZE;
        ko_call_participant_set_saved_offer(peer_, reinterpret_cast<ko_call_msg *>(offer_));
        /* The devices of the sound port the started streams bring. */
        ASSERT_EQ(call_audio_.install(), PJ_SUCCESS);
    }
    /* Ends the transport chain and the transport. Its worker runs the
     * call's event handling (which takes the stream mutex, with the call's
     * clock), so this comes before the clock goes, and a test that gave the
     * stream mutex up calls it before it takes the mutex back. */
    void end_transport()
    {
        /* The streams go before the chain they are attached to. */
        ko_test::release_audio_streams(ctx_);
        if (ctx_ && ctx_->splitter) {
            (void)ctx_->splitter->op->destroy(ctx_->splitter);
            // One destroy call ends the chain, and the three pointers into it are dropped together
            // so that none is used afterwards.
            ctx_->splitter = ctx_->active_transport = ctx_->transport_srtp = nullptr;
        }
        if (ctx_)
            destroy_traffic_shaper(ctx_);
        if (ctx_ && ctx_->transport_p2p) {
            (void)ko_transport_p2p_destroy(ctx_->transport_p2p);
            // Cleared so that a second call does nothing: a test may call this itself, and
            // TearDown calls it again.
            ctx_->transport_p2p = nullptr;
        }
    }

    // Takes things down while the mutex is still held: transport first, then audio, callbacks and
    // clock, tones and the peer. The mutex is released just before the call module shuts down,
    // which mirrors SetUp, where it is taken after the module is up.
    void TearDown() override
    {
        end_transport();
        call_audio_.uninstall(ctx_);
        ko_call_register_signaling_xmpp_callback(nullptr, 0, nullptr);
        ko_call_register_event_callback(nullptr, nullptr);
        ko_call_set_clock(nullptr);
        g_rec = nullptr;
        /* A call that did not end leaves its tones and bridge, which own
         * locks. */
        if (ctx_)
            ko_test::release_call_tones(ctx_);
        /* The peer's devices own capability sets made during the test. */
        if (peer_)
            (void)ko_call_group_destroy_participant(ctx_->group, peer_, nullptr, nullptr, nullptr,
                                                    PJ_FALSE, PJ_FALSE);
        (void)ko_mutex_unlock(ko_call_stream_mutex());
        ko_call_voip_shutdown_for_test();
        EngineTest::TearDown();
    }

    /* A record of kind T from device i of the peer (-1: the plain user). */
    template <typename T> std::unique_ptr<T> from_device(int kind, int i)
    {
        // Value-initialised, so fields that neither ko_call_msg_init nor a test sets are zero. The
        // checks below are EXPECT because ASSERT cannot be used in a function that returns a
        // value.
        auto m = std::make_unique<T>();
        EXPECT_EQ(ko_call_msg_init(m.get(), sizeof(T), kind), PJ_SUCCESS);
        std::strcpy(m->hdr.call_id, ctx_->call_id);
        std::strcpy(m->hdr.peer_jid, i < 0 ? kPeerUser : kDevices[i]);
        EXPECT_EQ(ko_call_jid_parse_user(call_pool_, &m->hdr.peer_user_jid, kPeerUser),
                  PJ_SUCCESS);
        // For -1 the device JID stays unset and the header names only the user. Otherwise it
        // points at the fixture's own JID object, not at a copy.
        if (i >= 0)
            m->hdr.peer_device_jid = devices_[i];
        return m;
    }

    std::unique_ptr<ko_call_preaccept_t> preaccept(int i)
    {
        auto m = from_device<ko_call_preaccept_t>(kMessageTypePreaccept, i);
        // A single rate, so a test can cause a mismatch by changing the context's mask alone.
        m->audio_rates = KO_CALL_AUDIO_RATE_16K;
        ko_call_capability_blob_init(&m->capability);
        // Equal to the keygen_version that SetUp puts in the context.
        m->keygen = 2;
        return m;
    }

    // The plainest accept that is handled with success: 16 kHz audio, the context's keygen
    // version, no capabilities, relays or video. Tests add what they need to the returned message.
    std::unique_ptr<ko_call_accept_t> accept(int i)
    {
        auto m = from_device<ko_call_accept_t>(kMessageTypeAccept, i);
        m->audio_rates = KO_CALL_AUDIO_RATE_16K;
        m->net_medium = KO_CALL_NETWORK_WIFI;
        ko_call_capability_blob_init(&m->capability);
        m->keygen = 2;
        ko_call_relay_info_init(&m->relay);
        // Marks the pid as not given; a test that checks the pid sets its own.
        m->peer_pid = KO_CALL_MSG_NONE_PID;
        return m;
    }

    int count_events(int event) const
    {
        int n = 0;
        // Adds 1 for each match, counting from the start of the test, since the event list is not
        // cleared between steps.
        for (int e : rec_.events)
            n += e == event;
        return n;
    }

    ko_call_ctx_t *ctx_ = nullptr;
    pj_pool_t *call_pool_ = nullptr;
    Recorder rec_;
    ko_test::TestCrypto crypto_;
    std::unique_ptr<voip_params_t> base_;
    std::unique_ptr<voip_params_t[]> sets_;
    // Parsed from kDevices in the same order, and shared by the participant, the offer and the
    // messages of from_device().
    ko_call_jid *devices_[3] = {};
    // Stays null until SetUp has created the participants, which is why TearDown checks it.
    ko_call_participant_t *peer_ = nullptr;
    ko_call_offer_t *offer_ = nullptr;
    ko_test::CallAudio call_audio_;
};

} // namespace accept_test

#endif
