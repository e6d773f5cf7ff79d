/*
 * Feeds hand-built call offers to handle_incoming_offer and checks the call context, the stanzas
 * sent and the events raised. The base fixture starts the VoIP layer, installs callbacks that
 * write into a Capture reached through g_cap, and holds the stream mutex while a test runs.
 * make_offer builds an offer that the callee takes; a test then bends a field or two before
 * passing it in. Derived fixtures either fill the message buffer before the offer arrives, or take
 * an offer first and rewrite its saved copy to exercise update_video_info. The callbacks are plain
 * functions, so the globals they use are set in SetUp and cleared in TearDown.
 */
#include "ko_test.h"
#include "ko_test_crypto.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_params_defaults.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/call/ko_video_codec.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/params/ko_voip_param_desc.h>
#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/params/ko_voip_params_switch.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_offer_handle.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>
#include <pjmedia/signaling/ko_message_buffer.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

const char *const kSelf = "111@user.ko.example";
const char *const kPeer = "222@user.ko.example";
const char *const kCallId = "cafe0001";

// Holds copies as strings, so nothing here points into the pool that capture_send releases.
struct Stanza
{
    std::string root;
    std::string target;
    std::string call_id;
    // Also empty when the stanza has no such attribute, because attr_text returns an empty string
    // for a null value.
    std::string reason;
};

// Stanzas and events are kept apart for counting and merged in order, since the merged list is
// what can show whether a Reject left before a state event.
struct Capture
{
    std::vector<Stanza> stanzas;
    std::vector<int> events;
    std::vector<std::string> order;     /* "event 16", "reject", in arrival order */
};
// The callbacks dereference this without a check, so SetUp sets it before registering them and
// TearDown clears it after removing them.
Capture *g_cap = nullptr;

// Builds the text from pointer and length because a pj_str_t need not end in a zero byte.
std::string attr_text(const xmpp_element *e, const char *name)
{
    const pj_str_t *v = xmpp_attr_get_value(xmpp_element_get_attr(e, name));
    return v ? std::string(v->ptr, (size_t)v->slen) : std::string();
}

// Stands in for the transport: it records the stanza, then releases the pool handed over with it,
// and reports success so that the sender carries on. The strings must be copied before the
// release, as the element may live in that pool.
pj_status_t capture_send(pj_pool_t *pool, const char *, const char *target, xmpp_element *stanza,
                         void *)
{
    const pj_str_t *tag = xmpp_element_tag(stanza);
    g_cap->stanzas.push_back({std::string(tag->ptr, (size_t)tag->slen), target,
                              attr_text(stanza, "call-id"), attr_text(stanza, "reason")});
    g_cap->order.push_back(g_cap->stanzas.back().root);
    if (pool)
        pj_pool_release(pool);
    return PJ_SUCCESS;
}

// Writes each event to both lists, so counts come from events and the position relative to stanzas
// comes from order.
int capture_event(int event, void *, void *)
{
    g_cap->events.push_back(event);
    g_cap->order.push_back("event " + std::to_string(event));
    return 0;
}

/* The parameter switch needs a transport and a self participant; the
 * call has both once its offer is being applied. */
pj_bool_t present(ko_call_ctx_t *) { return PJ_TRUE; }
// The lambda lets the object be const while members not set here stay zero from h{}. It needs
// static lifetime, because the context keeps a pointer to it after app_settings has returned.
const ko_voip_params_switch_hooks kHooks = [] {
    ko_voip_params_switch_hooks h{};
    h.transport_present = &present;
    h.self_participant_present = &present;
    return h;
}();

// Makes kSelf the account's own JID, so the group lists that contain kSelf describe a call this
// side belongs to.
pj_status_t app_settings(voip_app_settings_t *settings, const char *, void *)
{
    pj_ansi_strcpy(settings->self_jid, kSelf);
    settings->multi_device = 1;
    /* The per-call set-up zeroes the context before it asks for settings. */
    ko_call_get_ctx()->switch_hooks = &kHooks;
    return PJ_SUCCESS;
}

// Gives each test a restarted VoIP layer, the global call context in ctx_ and the stream mutex
// already held, so tests call the handlers directly and must not take the mutex themselves.
class OfferHandleTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Drops what an earlier test may have left in the global layer, so that the init below
        // starts afresh.
        ko_call_voip_shutdown_for_test();
        ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
        ko_call_jid_reset_servers();
        ko_call_set_non_md_mode(0);
        voip_crypto_callbacks_t cbs = crypto_.callbacks();
        ASSERT_EQ(ko_call_register_crypto_callbacks(&cbs), PJ_SUCCESS);
        ko_call_register_app_settings_callback(&app_settings, nullptr);
        // Set before the two registrations that follow, since their callbacks write through it.
        g_cap = &cap_;
        ko_call_register_signaling_xmpp_callback(&capture_send, 1, nullptr);
        ko_call_register_event_callback(&capture_event, nullptr);
        // A leftover id would turn an ordinary offer into an auto-accepted one: the auto-accept
        // test stores kCallId here, and make_offer uses the same id by default.
        ko_call_waiting_holder()->accepted_call_id[0] = '\0';
        ctx_ = ko_call_get_ctx();
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        // Set after the lock has succeeded. If an earlier ASSERT ends SetUp, TearDown sees false
        // and neither ends a call nor unlocks a mutex it does not hold.
        locked_ = true;
    }
    // The order matters. The call ends while the mutex is held and the callbacks are still in
    // place, so a stanza or event it causes still has a Capture to go to. After that the mutex is
    // released, the callbacks are removed, g_cap is cleared and the layer is shut down.
    void TearDown() override
    {
        /* A call left running gives back its transport and capability sets. */
        if (locked_ && ctx_ && ctx_->call_pool)
            (void)end_call(ctx_);
        if (locked_)
            (void)ko_mutex_unlock(ko_call_stream_mutex());
        ko_call_register_event_callback(nullptr, nullptr);
        ko_call_register_signaling_xmpp_callback(nullptr, 0, nullptr);
        ko_call_register_app_settings_callback(nullptr, nullptr);
        // The mode is global; without this the non-multi-device case would leak into the next
        // test.
        ko_call_set_non_md_mode(0);
        g_cap = nullptr;
        ko_call_voip_shutdown_for_test();
        EngineTest::TearDown();
    }

    // A function that returns a value cannot use ASSERT, so a failed parse is recorded as a test
    // failure and the pointer is returned as it stands.
    ko_call_jid *user_jid(const char *text)
    {
        ko_call_jid *j = nullptr;
        EXPECT_EQ(ko_call_jid_parse_user(pool("wire"), &j, text), PJ_SUCCESS) << text;
        return j;
    }
    ko_call_jid *device_jid(const char *text)
    {
        ko_call_jid *j = nullptr;
        EXPECT_EQ(ko_call_jid_parse_device(pool("wire"), &j, text), PJ_SUCCESS) << text;
        return j;
    }

    /* A one-to-one audio offer from kPeer that a callee can take: a key,
     * the two common audio rates, one relay with its token. */
    std::unique_ptr<ko_call_offer_t> make_offer(const char *call_id = kCallId)
    {
        auto o = std::make_unique<ko_call_offer_t>();
        EXPECT_EQ(ko_call_msg_init(o.get(), sizeof(*o), kMessageTypeOffer), PJ_SUCCESS);
        pj_ansi_strcpy(o->hdr.call_id, call_id);
        pj_ansi_strcpy(o->hdr.peer_jid, kPeer);
        o->hdr.peer_user_jid = user_jid(kPeer);
        o->hdr.peer_device_jid = device_jid(kPeer);
        o->hdr.call_creator_device_jid = device_jid(kPeer);
        // This is a bit mask, here bits 1 and 2, where bit 2 is 16 kHz. Tests replace it to steer
        // the negotiation: 2 | 8 leaves one rate in common with self, 4 | 8 leaves none.
        o->audio_rates = 3;
        o->net_medium = 2;
        // The token and the relay address below are both added to this structure. Initialising it
        // again, as the no_relay case does, empties it and makes the handler fail with
        // PJ_EIGNORED.
        ko_call_relay_info_init(&o->relay);
        const pj_uint8_t token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(ko_call_relay_info_add_token(&o->relay, token, sizeof(token)), PJ_SUCCESS);
        ko_call_relay_addr_t addr{};
        const pj_uint8_t ip[4] = {192, 0, 2, 10};
        std::memcpy(addr.ipv4, ip, 4);
        // The port is kept in network byte order, hence the conversion.
        addr.ipv4_port = pj_htons(3478);
        EXPECT_EQ(add_relay_to_list(1, 0, KO_CALL_RELAY_PROTO_UDP, PJ_TRUE, PJ_FALSE, &addr,
                                    &o->relay.relays),
                  PJ_SUCCESS);
        o->relay.transaction_id = 1;
        o->peer_pid = 0xffff;
        o->peer_platform = 1;
        /* The converter fills an offer's set over the call defaults. */
        voip_param_desc_tables_t tables{};
        EXPECT_EQ(ko_call_init_voip_params_defaults(pool("params"), &o->voip_params, &tables),
                  PJ_SUCCESS);
        // An offer that is to be taken needs a timeout above zero, because zero counts as already
        // expired.
        o->voip_params.caller_timeout = 90;
        // A rising pattern that starts at 1, so the key is not all zero and each byte shows its
        // position.
        for (unsigned i = 0; i < KO_CALL_MSG_KEY_SIZE; ++i)
            o->keys[0][i] = (pj_uint8_t)(i + 1);
        o->key_len = KO_CALL_MSG_KEY_SIZE;
        // Generation 2 is one the handler takes; the failure table uses 3 to have the keys
        // refused.
        o->keygen = 2;
        ko_call_capability_blob_init(&o->capability);
        ko_call_fs_upload_options_init(&o->fs_upload);
        pj_ansi_strcpy(o->device, "desktop");
        return o;
    }

    /* A group entry of user text with its primary device. */
    void add_member(ko_call_offer_t *o, const char *text, int state)
    {
        // Takes the next free slot and counts it in one step, so members appear in the order they
        // were added. The caller must not add more than the array holds.
        ko_call_participant_info_t *e =
            &o->group_info.participants[o->group_info.participant_count++];
        ko_call_participant_info_init(e);
        e->user_jid = user_jid(text);
        e->state = (pj_uint32_t)state;
        e->device_count = 1;
        ko_call_device_info_init(&e->devices[0]);
        e->devices[0].device_jid = device_jid(text);
    }

    // Returns copies in the order of sending, so a result stays valid after cap_ is reset.
    std::vector<Stanza> sent(const std::string &root) const
    {
        std::vector<Stanza> out;
        for (const Stanza &s : cap_.stanzas)
            if (s.root == root)
                out.push_back(s);
        return out;
    }
    size_t events(int id) const
    {
        return (size_t)std::count(cap_.events.begin(), cap_.events.end(), id);
    }
    // An empty call id is taken as the sign that no call is left, so this also holds before the
    // first offer. It says something about ending only once an offer has been handled.
    bool call_ended() const { return ctx_->call_id[0] == '\0'; }

    ko_call_ctx_t *ctx_ = nullptr;
    ko_test::TestCrypto crypto_;
    Capture cap_;
    bool locked_ = false;
};

/* ------------------------------------------------------- caller timeout */

struct TimeoutCase
{
    const char *name;
    pj_uint32_t caller_timeout;     /* seconds */
    pj_uint32_t elapsed_ms;
    pj_uint32_t joinable;
    bool timed_out;
    // Expected for a timed-out offer that is not joinable. A joinable one times out without the
    // missed-call event.
    bool missed_event;
};

// The limit is inclusive and compares seconds with milliseconds: 90 s is 90000 ms, so 90000
// elapsed has timed out and 89999 has not. With a timeout of 0 the limit is 0 ms, which an elapsed
// time of 0 already reaches.
const TimeoutCase kTimeouts[] = {
    {"exactly_at_the_timeout", 90, 90000, 0, true, true},
    {"exactly_at_the_timeout_joinable", 90, 90000, 1, true, false},
    {"one_ms_before", 90, 89999, 0, false, false},
    {"no_timeout_given_times_out_at_once", 0, 0, 0, true, true},
};

// GoogleTest finds this by overload and prints the case name in a failure instead of the raw bytes
// of the struct.
void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << c.name; }

class OfferTimeout : public OfferHandleTest, public ::testing::WithParamInterface<TimeoutCase>
{};

TEST_P(OfferTimeout, GivenUpOfferTouchesNoCall)
{
    const TimeoutCase &c = GetParam();
    auto o = make_offer();
    o->voip_params.caller_timeout = c.caller_timeout;
    o->offer_elapsed_ms = c.elapsed_ms;
    o->joinable = c.joinable;

    // The status is PJ_SUCCESS whether the offer is taken or given up, so the log, the event and
    // the call state have to tell the two apart.
    EXPECT_EQ(handle_incoming_offer(ctx_, o.get()), PJ_SUCCESS);
    EXPECT_EQ(log_.contains("caller has been timeout already, joinable offer = "), c.timed_out);
    EXPECT_EQ(events(KO_CALL_EVENT_CALL_MISSED_BY_USER), c.missed_event ? 1u : 0u);
    // A given-up offer leaves no trace in the call: no saved copy, no state change and no stanza,
    // not even a Reject to the caller.
    if (c.timed_out) {
        EXPECT_TRUE(log_.contains(c.joinable ? "joinable offer = true" : "joinable offer = false"));
        EXPECT_EQ(ctx_->call_state, kCallStateNone);
        EXPECT_TRUE(cap_.stanzas.empty());
        EXPECT_EQ(ctx_->incoming_offer, nullptr);
    } else {
        EXPECT_EQ(ctx_->call_state, kCallStateReceivedCall);
    }
}

// The case name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Caller, OfferTimeout, ::testing::ValuesIn(kTimeouts),
                         [](const auto &i) { return std::string(i.param.name); });

/* ------------------------------------------------------- group size */

TEST_F(OfferHandleTest, GroupOfFourIsTakenGroupOfFiveIsRejectedToTheCallJid)
{
    // Self counts towards the size. The first four entries, self, the peer and two others, are
    // within the limit, and the fifth goes over it.
    const char *members[] = {kSelf, kPeer, "333@user.ko.example", "444@user.ko.example",
                             "555@user.ko.example"};
    auto four = make_offer("grp00001");
    for (int i = 0; i < 4; ++i)
        add_member(four.get(), members[i], i == 1 ? kParticipantStateConnected
                                                  : kParticipantStateOutgoing);
    // An arbitrary number that is read back below to show that the group takes over the offer's
    // transaction id.
    four->group_info.transaction_id = 7;
    EXPECT_EQ(handle_incoming_offer(ctx_, four.get()), PJ_SUCCESS);
    EXPECT_TRUE(sent("reject").empty());
    EXPECT_EQ(ctx_->call_state, kCallStateReceivedCall);
    EXPECT_EQ(ctx_->is_group_call_invitee, 1);
    EXPECT_EQ(ko_call_group_get_offer_transaction_id(ctx_->group), 7);
    // The first call must be over before the second offer comes in, otherwise the second would
    // meet a running call.
    ASSERT_EQ(reject_offer_and_end_call(ctx_, ""), PJ_SUCCESS);
    // Assigning to cap_ empties it in place, so g_cap still points at it. Without this, the Reject
    // just sent for the first call could be counted with the second.
    cap_ = {};
    log_.clear();

    auto five = make_offer("grp00002");
    for (int i = 0; i < 5; ++i)
        add_member(five.get(), members[i], kParticipantStateOutgoing);
    // Unlike a timed-out offer, an oversized group is an error to the caller of the handler, and
    // it is answered with a Reject.
    EXPECT_EQ(handle_incoming_offer(ctx_, five.get()), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("group call size exceeds maximum, rejecting call"));
    auto rejects = sent("reject");
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects[0].reason, "group_size_exceed");
    // A group Reject is addressed to the call itself, as the call id followed by "@call". In a
    // one-to-one call it goes to the peer instead.
    EXPECT_EQ(rejects[0].target, "grp00002@call");
    EXPECT_EQ(rejects[0].call_id, "grp00002");
    EXPECT_EQ(ctx_->call_state, kCallStateNone);
    EXPECT_EQ(ctx_->incoming_offer, nullptr);
}

/* ------------------------------------------------------- a taken offer */

TEST_F(OfferHandleTest, OfferStartsTheCallAndAnswersWithPreaccept)
{
    auto o = make_offer();
    o->audio_rates = 2 | 8;     /* 16 kHz is the only rate both sides have */
    o->fs_upload.upload_field_stats = 1;
    EXPECT_EQ(handle_incoming_offer(ctx_, o.get()), PJ_SUCCESS);

    EXPECT_EQ(ctx_->call_state, kCallStateReceivedCall);
    EXPECT_STREQ(ctx_->call_id, kCallId);
    EXPECT_EQ(ctx_->is_caller, 0u);
    EXPECT_EQ(ctx_->auto_accepted, 0u);
    // The offer's mask of 2 | 8 overlaps self's rates in bit 2 alone, so 2 is what remains.
    EXPECT_EQ(ctx_->negotiated_audio_sampling_rates, 2);
    EXPECT_EQ(ctx_->fs_upload.upload_field_stats, 1u);
    EXPECT_EQ(ctx_->peer_platform, 1);
    EXPECT_STREQ(ctx_->peer_jid_text, kPeer);
    EXPECT_STREQ(ctx_->initial_peer_jid_text, kPeer);

    /* What the call keeps is its own copy, JIDs included. */
    ASSERT_NE(ctx_->incoming_offer, nullptr);
    // Different addresses but equal JIDs show a deep copy. The call can therefore outlive the
    // offer record that was passed in.
    EXPECT_NE(static_cast<void *>(ctx_->incoming_offer), static_cast<void *>(o.get()));
    EXPECT_NE(ctx_->peer_jid, o->hdr.peer_user_jid);
    EXPECT_TRUE(ko_call_jid_equals(ctx_->peer_jid, o->hdr.peer_user_jid));
    EXPECT_TRUE(ko_call_jid_equals(ctx_->creator_jid, o->hdr.peer_user_jid));

    ko_call_participant_t *peer = find_participant_by_jid(ctx_, ctx_->peer_jid);
    ASSERT_NE(peer, nullptr);
    // The text and the platform come from the device and peer_platform fields that make_offer
    // filled in.
    EXPECT_STREQ(peer->active_device.device_text, "desktop");
    EXPECT_EQ(peer->active_device.platform, 1);

    auto pre = sent("preaccept");
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(pre[0].target, kPeer);
    EXPECT_EQ(pre[0].call_id, kCallId);
    EXPECT_TRUE(sent("reject").empty());
    EXPECT_EQ(events(KO_CALL_EVENT_CALL_STATE_CHANGED), 1u);
    EXPECT_EQ(events(KO_CALL_EVENT_OFFER_RECEIVED), 1u);
    /* The application hears of the offer after the state changed. */
    auto state_at = std::find(cap_.events.begin(), cap_.events.end(),
                              (int)KO_CALL_EVENT_CALL_STATE_CHANGED);
    auto offer_at = std::find(cap_.events.begin(), cap_.events.end(),
                              (int)KO_CALL_EVENT_OFFER_RECEIVED);
    // Comparing positions makes sense because the two counts above expect each of these events
    // once.
    EXPECT_LT(state_at, offer_at);
    EXPECT_TRUE(log_.contains("Incoming call offer, call_id: cafe0001"));
}

TEST_F(OfferHandleTest, AutoAcceptedOfferChangesStateWithoutTheStateEvent)
{
    // Storing the offer's call id here is what makes the handler mark the call auto-accepted; the
    // offer itself is an ordinary one.
    pj_ansi_strcpy(ko_call_waiting_holder()->accepted_call_id, kCallId);
    auto o = make_offer();
    EXPECT_EQ(handle_incoming_offer(ctx_, o.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->auto_accepted, 1u);
    EXPECT_EQ(ctx_->call_state, kCallStateReceivedCall);
    // The call still enters ReceivedCall, but this step is silent. The application learns of the
    // call from the offer event alone.
    EXPECT_EQ(events(KO_CALL_EVENT_CALL_STATE_CHANGED), 0u);
    EXPECT_EQ(events(KO_CALL_EVENT_OFFER_RECEIVED), 1u);
}

/* ------------------------------------------------------- buffered messages */

struct Replayed
{
    // The two lists run in parallel: the same index in both describes one replayed message.
    std::vector<std::string> call_ids;
    std::vector<int> kinds;
};
// The replay handler takes no user pointer, so the fixture's record has to be reached through a
// global.
Replayed *g_replayed = nullptr;

// Notes the common header and leaves the call untouched, so it can take messages of different
// kinds without decoding them.
pj_status_t record_replay(ko_call_ctx_t *, ko_call_msg *msg, pj_size_t)
{
    g_replayed->call_ids.emplace_back(msg->hdr.call_id);
    g_replayed->kinds.push_back(msg->hdr.kind);
    return PJ_SUCCESS;
}

// Keeps three messages before an offer arrives: a Mute for kCallId, a Mute for another call and a
// Transport for kCallId. With the foreign message in the middle, a replay must both pick by call
// id and preserve the order to give Mute, Transport.
class OfferReplayTest : public OfferHandleTest
{
protected:
    void SetUp() override
    {
        OfferHandleTest::SetUp();
        buf_ = ko_call_get_message_buffer();
        ASSERT_NE(buf_, nullptr);
        buf_->callee_buffering = 1;
        keep(kCallId, kMessageTypeMute);
        keep("other001", kMessageTypeMute);
        keep(kCallId, kMessageTypeTransport);
        g_replayed = &replayed_;
    }
    void TearDown() override
    {
        // The handler is global and writes into replayed_, so it is removed before the pointer is
        // cleared and the fixture is destroyed.
        ko_call_offer_set_replay_func(nullptr);
        g_replayed = nullptr;
        OfferHandleTest::TearDown();
    }
    void keep(const char *call_id, int kind)
    {
        // Records differ in size by kind, so the message is built in a byte buffer of the size for
        // its kind and viewed through the common header type. The buffer is freed on return, well
        // before the messages are replayed.
        std::vector<pj_uint8_t> rec(ko_call_msg_get_size(kind));
        auto *m = reinterpret_cast<ko_call_msg *>(rec.data());
        ASSERT_EQ(ko_call_msg_init(m, rec.size(), kind), PJ_SUCCESS);
        pj_ansi_strcpy(m->hdr.call_id, call_id);
        pj_ansi_strcpy(m->hdr.peer_jid, kPeer);
        ASSERT_EQ(message_buffer_keep(buf_, m, rec.size()), PJ_SUCCESS);
    }

    MessageBuffer *buf_ = nullptr;
    Replayed replayed_;
};

TEST_F(OfferReplayTest, MessagesOfTheNewCallFollowTheOfferInArrivalOrder)
{
    ko_call_offer_set_replay_func(&record_replay);
    auto o = make_offer();
    EXPECT_EQ(handle_incoming_offer(ctx_, o.get()), PJ_SUCCESS);
    EXPECT_EQ(replayed_.call_ids, (std::vector<std::string>{kCallId, kCallId}));
    EXPECT_EQ(replayed_.kinds, (std::vector<int>{kMessageTypeMute, kMessageTypeTransport}));
    // Two of the three kept messages belong to this call. The context counts those replayed, while
    // the buffer's own count drops from three to one.
    EXPECT_EQ(ctx_->buffered_message_count, 2);
    EXPECT_EQ(buf_->kept_count, 1u);    /* the other call's message waits */
    /* They run once the call is in ReceivedCall and the application knows. */
    EXPECT_EQ(events(KO_CALL_EVENT_OFFER_RECEIVED), 1u);
}

// A missing replay handler does not fail the offer. The call starts as usual, the context counts
// no replayed message and the three kept ones stay in the buffer.
TEST_F(OfferReplayTest, WithoutAReplayHandlerMessagesStayKept)
{
    auto o = make_offer();
    EXPECT_EQ(handle_incoming_offer(ctx_, o.get()), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("no replay handler, buffered messages kept"));
    EXPECT_EQ(ctx_->buffered_message_count, 0);
    EXPECT_EQ(buf_->kept_count, 3u);

    buf_->callee_buffering = 0;     /* switched off: nothing is asked */
    log_.clear();
    ASSERT_EQ(reject_offer_and_end_call(ctx_, ""), PJ_SUCCESS);
    auto again = make_offer("cafe0002");
    EXPECT_EQ(handle_incoming_offer(ctx_, again.get()), PJ_SUCCESS);
    EXPECT_FALSE(log_.contains("no replay handler"));
}

/* ------------------------------------------------------- account modes */

struct ModeCase
{
    const char *name;
    int non_md;
    bool params_stored;
    bool preaccept;
};

// The two expectations go together. A multi-device account stores the offer's parameters and
// answers with a Preaccept; the other mode does neither, yet the call still reaches ReceivedCall.
const ModeCase kModes[] = {
    {"multi_device", 0, true, true},
    {"non_multi_device", 1, false, false},
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class OfferMode : public OfferHandleTest, public ::testing::WithParamInterface<ModeCase>
{};

TEST_P(OfferMode, ParametersAndPreacceptFollowTheMode)
{
    const ModeCase &c = GetParam();
    ko_call_set_non_md_mode(c.non_md);
    auto o = make_offer();
    o->voip_params.caller_timeout = 77;     /* marks the offer's set */
    EXPECT_EQ(handle_incoming_offer(ctx_, o.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->call_state, kCallStateReceivedCall);

    // Gives null for a set that was not stored, which is how the test sees the mode's effect. The
    // video set stays null in both modes, as this offer is an audio one.
    voip_params_t *raw = get_raw_voip_params(&ctx_->voip_params_store, VOIP_PARAMS_TYPE_AUDIO);
    EXPECT_EQ(raw != nullptr, c.params_stored);
    EXPECT_EQ(get_raw_voip_params(&ctx_->voip_params_store, VOIP_PARAMS_TYPE_VIDEO), nullptr);
    if (c.params_stored) {
        // The value 77 must appear both in the stored set and in the active parameters. Together
        // with the in-use mark, this shows that the stored audio set was applied and not merely
        // kept.
        EXPECT_EQ(raw->caller_timeout, 77u);
        EXPECT_EQ(ctx_->voip_params.caller_timeout, 77u);
        EXPECT_EQ(ctx_->voip_params_in_use, KO_VOIP_PARAMS_IN_USE_AUDIO);
    }
    EXPECT_EQ(sent("preaccept").size(), c.preaccept ? 1u : 0u);
    EXPECT_EQ(events(KO_CALL_EVENT_OFFER_RECEIVED), 1u);
}

INSTANTIATE_TEST_SUITE_P(Account, OfferMode, ::testing::ValuesIn(kModes),
                         [](const auto &i) { return std::string(i.param.name); });

/* ------------------------------------------------------- failure tail */

struct FailCase
{
    const char *name;
    // The table's lambdas capture nothing and cannot call the fixture's user_jid, so a ready-made
    // JID of an outsider is passed to each of them.
    std::function<void(ko_call_offer_t *, ko_call_jid *stranger)> mutate;
    pj_status_t status;
    const char *reason;     /* NULL: no Reject */
    bool ended;
    const char *log;
};

// Each case spoils one aspect of an offer that would otherwise be taken, so the status and the
// reason can be traced to it. For instance, rates 4 | 8 share no bit with self's, which gives
// PJ_EBUG and "unsupported-audio-caps". The last case changes the user JID but leaves the peer
// text and the device JIDs alone; it is the one case that sends no Reject and leaves the call
// standing.
const FailCase kFails[] = {
    {"no_key_material", [](ko_call_offer_t *o, ko_call_jid *) { o->key_len = 0; },
     PJ_EIGNORED, "no-raw-e2e", true, "handle_offer: No raw e2e in offer"},
    {"no_common_audio_rate", [](ko_call_offer_t *o, ko_call_jid *) { o->audio_rates = 4 | 8; },
     PJ_EBUG, "unsupported-audio-caps", true, ""},
    {"key_of_unknown_generation", [](ko_call_offer_t *o, ko_call_jid *) { o->keygen = 3; },
     PJ_EINVAL, "", true, "handle_offer: failed to call_update_participant_keys error 70004"},
    {"no_relay", [](ko_call_offer_t *o, ko_call_jid *) { ko_call_relay_info_init(&o->relay); },
     PJ_EIGNORED, "", true, "handle_offer: handle_relay_info failed"},
    /* This build has no video pipeline and no forwarding-server parts. */
    {"video_codecs_unavailable",
     [](ko_call_offer_t *o, ko_call_jid *) {
         // One present entry is enough to make the handler set up video codecs, and that step
         // answers PJ_ENOTSUP here.
         o->video_count = 1;
         o->videos[0].present = 1;
         o->videos[0].codec = 2;
     },
     PJ_ENOTSUP, "failed-init-video-codecs", true, "handle_offer: failed to init_video_codecs"},
    {"forwarding_server_parts_unavailable",
     [](ko_call_offer_t *o, ko_call_jid *) { o->voip_params.sfu.enable_vorn_sfu = 1; },
     PJ_ENOTSUP, "", true, "handle_offer: initialize sfu components failed"},
    {"offer_from_a_user_not_in_the_call",
     [](ko_call_offer_t *o, ko_call_jid *stranger) { o->hdr.peer_user_jid = stranger; }, PJ_EBUG,
     nullptr, false, ""},
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class OfferFailure : public OfferHandleTest, public ::testing::WithParamInterface<FailCase>
{};

TEST_P(OfferFailure, RejectsWithTheReasonAndEndsTheCall)
{
    const FailCase &c = GetParam();
    auto o = make_offer();
    // The outsider's JID is parsed for each case, although just the last one puts it into the
    // offer.
    c.mutate(o.get(), user_jid("999@user.ko.example"));
    EXPECT_EQ(handle_incoming_offer(ctx_, o.get()), c.status);
    // Cases without a log text skip this check.
    if (*c.log) {
        EXPECT_TRUE(log_.contains(c.log)) << c.log;
    }

    auto rejects = sent("reject");
    if (c.reason) {
        ASSERT_EQ(rejects.size(), 1u);
        EXPECT_EQ(rejects[0].reason, c.reason);
        EXPECT_EQ(rejects[0].target, kPeer);     /* one-to-one: to the peer */
        EXPECT_EQ(rejects[0].call_id, kCallId);
    } else {
        EXPECT_TRUE(rejects.empty());
    }
    EXPECT_EQ(call_ended(), c.ended);
    // None of these failures gets as far as the Preaccept or the offer event, so neither the peer
    // nor the application is told of a call that will not start.
    EXPECT_TRUE(sent("preaccept").empty());
    EXPECT_EQ(events(KO_CALL_EVENT_OFFER_RECEIVED), 0u);
    /* The Reject goes out of ReceivedCall without telling the application;
     * only the end of the call may report a state change, after it. */
    const std::string changed = "event " + std::to_string(KO_CALL_EVENT_CALL_STATE_CHANGED);
    // Yields the end of the list when no state event was recorded. The comparison below then still
    // holds as long as a Reject was sent, and fails if the Reject is missing or comes after the
    // event.
    auto first_change = std::find(cap_.order.begin(), cap_.order.end(), changed);
    if (c.reason)
        EXPECT_LT(std::find(cap_.order.begin(), cap_.order.end(), "reject"), first_change);
    else
        EXPECT_EQ(first_change, cap_.order.end());
}

INSTANTIATE_TEST_SUITE_P(Tail, OfferFailure, ::testing::ValuesIn(kFails),
                         [](const auto &i) { return std::string(i.param.name); });

/* ------------------------------------------------------- P2P keys */

TEST_F(OfferHandleTest, TransportKeysNeedBothParticipantsOfAOneToOneCall)
{
    // The context is set by hand because no offer has been handled yet. A group call succeeds even
    // with nobody in it, since these keys concern one-to-one calls.
    ctx_->is_group_call = 1;
    EXPECT_EQ(set_transport_p2p_keys(ctx_), PJ_SUCCESS);
    ctx_->is_group_call = 0;
    EXPECT_EQ(set_transport_p2p_keys(ctx_), PJ_EBUG);   /* nobody in the call */

    auto o = make_offer();
    ASSERT_EQ(handle_incoming_offer(ctx_, o.get()), PJ_SUCCESS);
    EXPECT_EQ(set_transport_p2p_keys(ctx_), PJ_SUCCESS);
    /* Self's key signs, the peer's checks. */
    pj_uint8_t tx[KO_TRANSPORT_P2P_KEY_SIZE], rx[KO_TRANSPORT_P2P_KEY_SIZE];
    // The buffers start without contents, so these flags are what tells whether the transport
    // really had keys to give.
    pj_bool_t has_tx = PJ_FALSE, has_rx = PJ_FALSE;
    ASSERT_EQ(ko_transport_p2p_get_keys(ctx_->transport_p2p, tx, rx, &has_tx, &has_rx),
              PJ_SUCCESS);
    EXPECT_TRUE(has_tx && has_rx);
    ko_call_participant_t *self_p = find_participant_by_jid(ctx_, ctx_->self_jid);
    ko_call_participant_t *peer_p = find_participant_by_jid(ctx_, ctx_->peer_jid);
    ASSERT_TRUE(self_p && peer_p);
    EXPECT_EQ(std::memcmp(tx, ko_call_participant_get_p2p_key(self_p), sizeof(tx)), 0);
    EXPECT_EQ(std::memcmp(rx, ko_call_participant_get_p2p_key(peer_p), sizeof(rx)), 0);
    // The real peer is kept aside while an outsider's JID takes its place, which makes the
    // participant lookup fail. It is put back before TearDown ends the call.
    ko_call_jid *peer = ctx_->peer_jid;
    ctx_->peer_jid = user_jid("999@user.ko.example");
    EXPECT_EQ(set_transport_p2p_keys(ctx_), PJ_EBUG);
    ctx_->peer_jid = peer;
}

/* ------------------------------------------------------- video info */

/* A taken one-to-one offer, then the video part of its copy rewritten for
 * each case. Nothing here opens a video device. */
class VideoInfoTest : public OfferHandleTest
{
protected:
    void SetUp() override
    {
        OfferHandleTest::SetUp();
        auto o = make_offer();
        ASSERT_EQ(handle_incoming_offer(ctx_, o.get()), PJ_SUCCESS);
        // Points at the call's own copy, not at o, which is destroyed when SetUp returns. Edits
        // through offer_ are therefore what update_video_info sees.
        offer_ = reinterpret_cast<ko_call_offer_t *>(ctx_->incoming_offer);
        peer_ = find_participant_by_jid(ctx_, ctx_->peer_jid);
        ASSERT_NE(peer_, nullptr);
        // Cleared so that a flag found set after a test's update comes from that test's entries.
        ctx_->peer_support_vpx = ctx_->peer_support_h26x = ctx_->peer_support_hybrid = 0;
        /* The defaults mark one-way negotiation; each case picks its own. */
        ctx_->voip_params.enable_vid_one_way_codec_nego = 0;
        ctx_->voip_params.vid_one_way_codec_nego_supported = 0;
    }

    // Appends an entry to the saved offer. The default of 640x480 and orientation 2 lets a test
    // give one entry other values and see which entry was used.
    ko_call_video_info_t *add_video(const char *dec, pj_uint32_t codec = 0)
    {
        ko_call_video_info_t *v = &offer_->videos[offer_->video_count++];
        // A test may set video_count back to 0 and reuse the slots, so the old contents must not
        // shine through.
        std::memset(v, 0, sizeof(*v));
        v->present = 1;
        v->codec = codec;
        v->device_orientation = 2;
        v->screen_width = 640;
        v->screen_height = 480;
        pj_ansi_strcpy(v->dec, dec);
        return v;
    }

    ko_call_offer_t *offer_ = nullptr;
    ko_call_participant_t *peer_ = nullptr;
};

TEST_F(VideoInfoTest, RefusesWithoutVideoOrPeer)
{
    // The offer taken in SetUp is audio only, so there is no entry to read yet. The second refusal
    // below has an entry, but its sender is not a participant.
    EXPECT_EQ(update_video_info(ctx_), PJ_EBUG);
    add_video("VP8");
    ko_call_jid *peer = offer_->hdr.peer_user_jid;
    offer_->hdr.peer_user_jid = user_jid("999@user.ko.example");
    EXPECT_EQ(update_video_info(ctx_), PJ_EBUG);
    offer_->hdr.peer_user_jid = peer;
}

TEST_F(VideoInfoTest, OneWayTakesTheFirstDecoderText)
{
    ctx_->voip_params.enable_vid_one_way_codec_nego = 1;
    // In one-way mode the mask is both input and output: it enters as self's codecs, 1 | 2, and
    // leaves as what the peer's decoder text allows. VP8 is bit 2, so 3 becomes 2.
    ctx_->selected_codec_mask = 1 | 2;
    add_video("");
    ko_call_video_info_t *v = add_video("VP8");
    // These differ from the first entry's values, so the checks show that size and orientation
    // come from the entry whose decoder text was used.
    v->screen_width = 1280;
    v->screen_height = 720;
    v->device_orientation = 3;
    EXPECT_EQ(update_video_info(ctx_), PJ_SUCCESS);
    EXPECT_EQ(ctx_->selected_codec_mask, 2);
    EXPECT_EQ(ctx_->video_enabled, 1u);
    EXPECT_EQ(ctx_->peer_support_vpx, 1);
    EXPECT_EQ(ctx_->peer_screen_width, 1280);
    EXPECT_EQ(ctx_->peer_screen_height, 720);
    // The same values are also stored on the participant's active device, not just in the context.
    EXPECT_EQ(peer_->active_device.video_info.device_orientation, 3u);
    EXPECT_EQ(peer_->active_device.video_info.screen_width, 1280u);
}

TEST_F(VideoInfoTest, OneWayWithNoCommonDecoderSwitchesVideoOff)
{
    ctx_->voip_params.enable_vid_one_way_codec_nego = 1;
    // Self has VP8 alone and the peer decodes H264 alone, so the mask drops from 2 to 0. This is
    // not an error: video is switched off, the call goes on and the peer's screen size is not
    // taken over.
    ctx_->selected_codec_mask = 2;
    ctx_->video_enabled = 1;
    add_video("H264");
    EXPECT_EQ(update_video_info(ctx_), PJ_SUCCESS);
    EXPECT_EQ(ctx_->selected_codec_mask, 0);
    EXPECT_EQ(ctx_->video_enabled, 0u);
    EXPECT_EQ(ctx_->peer_screen_width, 0);
}

TEST_F(VideoInfoTest, OneWayWithoutDecoderTextFailsUnlessMarked)
{
    ctx_->voip_params.enable_vid_one_way_codec_nego = 1;
    add_video("");
    EXPECT_EQ(update_video_info(ctx_), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("No dec in outer video tag with one way codec nego enabled"));

    // This mark turns the failure above into a fallback to VP8, with the same entry in the offer.
    ctx_->voip_params.vid_one_way_codec_nego_supported = 1;
    ctx_->selected_codec_mask = 1;
    EXPECT_EQ(update_video_info(ctx_), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("No dec in outer video tag.  Falling back to VP8 only"));
    // The fallback replaces the mask instead of narrowing it: 1 and the VP8 bit 2 have nothing in
    // common, yet the result is 2.
    EXPECT_EQ(ctx_->selected_codec_mask, 2);
    EXPECT_EQ(ctx_->peer_support_vpx, 1);
    EXPECT_EQ(ctx_->video_enabled, 1u);
    EXPECT_STREQ(ko_call_participant_get_vid_dec_capability_str(peer_), "VP8");
    // The assumed VP8 brings no priority with it, so the four slots stay unset.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ctx_->decoder_priorities[i], VIDEO_DECODER_PRIORITY_UNSET) << i;
}

// With one-way negotiation off, the entries' codec numbers decide: 1 sets the peer's H.26x flag
// and 2 its VPx flag. Self has VPx alone, so that scheme is chosen and the mask becomes 2.
TEST_F(VideoInfoTest, SchemeFromTheCodecsBothSidesHave)
{
    ctx_->self_support_vpx = 1;
    ctx_->self_support_h26x = 0;
    add_video("", 1);
    add_video("", 2);
    EXPECT_EQ(update_video_info(ctx_), PJ_SUCCESS);
    EXPECT_EQ(ctx_->peer_support_h26x, 1);
    EXPECT_EQ(ctx_->peer_support_vpx, 1);
    EXPECT_EQ(ctx_->video_codec_scheme, kVideoCodecSchemeVPX);
    EXPECT_EQ(ctx_->selected_codec_mask, 2);
    EXPECT_EQ(ctx_->video_enabled, 1u);
    EXPECT_EQ(ctx_->peer_screen_width, 640);    /* the first entry's */
    EXPECT_TRUE(log_.contains("update_video_info: video enabled 1, codec_scheme: "));

    /* Only H.264 offered to a side without it: no scheme, no video. */
    offer_->video_count = 0;
    // Cleared together with the entries, since a VPx flag left from the first run could still give
    // both sides a common codec.
    ctx_->peer_support_vpx = ctx_->peer_support_h26x = 0;
    add_video("", 1);
    EXPECT_EQ(update_video_info(ctx_), PJ_SUCCESS);
    EXPECT_EQ(ctx_->video_codec_scheme, kVideoCodecSchemeNone);
    EXPECT_EQ(ctx_->video_enabled, 0u);
}

} // namespace
