/* The engine up with a call context set up for one call by
 * init_call_context, the stream mutex held, the application events
 * recorded and the simulated audio machine for the call's sound port.
 * Tests of the call's set-up and end derive from it. */
#ifndef KO_CALL_END_FIXTURE_H
#define KO_CALL_END_FIXTURE_H

#include "ko_test.h"
#include "ko_test_tones.h"
#include "../call/ko_test_call_audio.h"

#include <pjmedia/audio/conference.h>
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/signaling/ko_call_context_init.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>
#include <pjmedia/signaling/ko_local_capabilities.h>

#include <ko_os.h>

#include <pj/string.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ko_test {

// These are macros so that the compiler can join them with neighbouring string literals, also in
// the tests that build device jids from the server part.
#define KO_END_TEST_USER_SERVER "@" KO_CALL_JID_DEFAULT_USER_SERVER
#define KO_END_TEST_SELF "100.1:2" KO_END_TEST_USER_SERVER
#define KO_END_TEST_PEER "200" KO_END_TEST_USER_SERVER
#define KO_END_TEST_CALL_ID "CALLID0123456789"

// One event as the application saw it. The bytes are copied during the callback, so they can be
// read after the call and its pool are gone.
struct RecordedEvent
{
    int event;
    std::vector<pj_uint8_t> data;   /* the record's bytes, for the events that have one */
};

// Both sides of the settings callback: the first three fields are what it answers and a test may
// change them, calls and call_id are what it was asked.
struct SettingsAnswer
{
    pj_status_t status = PJ_SUCCESS;
    std::string self_jid = KO_END_TEST_SELF;
    int multi_device = 1;
    int calls = 0;
    std::string call_id;
};

class CallEndTest : public EngineTest
{
protected:
    // The order matters: the audio simulation prepares before the engine starts, the context
    // exists only after the voip init, and the callbacks are in place before a test starts a call.
    void SetUp() override
    {
        CallAudio::before_engine();
        EngineTest::SetUp();
        ko_call_voip_shutdown_for_test();
        ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
        ctx_ = ko_call_get_ctx();
        ASSERT_NE(ctx_, nullptr);
        ko_call_register_app_settings_callback(&settings_cb, &settings_);
        ko_call_register_event_callback(&record_event, this);
        ko_call_register_signaling_xmpp_callback(&record_stanza, 0, this);
        // Held from here until TearDown, on the test's own thread. A test that unlocks it must
        // lock it again before it returns, or the unlock in TearDown has nothing to release.
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        ASSERT_EQ(call_audio_.install(), PJ_SUCCESS);
    }
    void TearDown() override
    {
        /* The port goes before the bridge its drivers feed. */
        call_audio_.uninstall(ctx_);
        (void)ko_mutex_unlock(ko_call_stream_mutex());
        // The event and stanza callbacks carry this object as user data, so they are taken away
        // before it is destroyed.
        ko_call_register_event_callback(nullptr, nullptr);
        ko_call_register_signaling_xmpp_callback(nullptr, 0, nullptr);
        // The mode is not part of the context, so a test that turned it on would otherwise leave
        // it on for the next one.
        ko_call_set_non_md_mode(0);
        (void)pjmedia_voip_capabilities_destroy_self();
        /* A call that did not end leaves its tones and bridge, which own
         * locks. */
        if (ctx_)
            release_call_tones(ctx_);
        ko_call_voip_shutdown_for_test();
        EngineTest::TearDown();
    }

    // Counts the request and notes the call id before it looks at status, so a refused request is
    // recorded too. On a refusal the settings record is left as it came.
    static pj_status_t settings_cb(voip_app_settings_t *s, const char *call_id, void *ud)
    {
        auto *a = static_cast<SettingsAnswer *>(ud);
        ++a->calls;
        a->call_id = call_id ? call_id : "";
        if (a->status != PJ_SUCCESS)
            return a->status;
        // The copy is cut to the field's size, so a longer self_jid cannot write past it. No
        // terminator is copied.
        std::memcpy(s->self_jid, a->self_jid.data(),
                    a->self_jid.size() < sizeof(s->self_jid) ? a->self_jid.size()
                                                             : sizeof(s->self_jid));
        s->multi_device = a->multi_device;
        return PJ_SUCCESS;
    }

    /* Outgoing stanzas: the target and the message's tag (the stanza's own
     * tag, or that of a message element inside). */
    static pj_status_t record_stanza(pj_pool_t *, const char *, const char *target,
                                     xmpp_element *stanza, void *ud)
    {
        auto *self = static_cast<CallEndTest *>(ud);
        std::string kind;
        const pj_str_t *root = xmpp_element_tag(stanza);
        if (root)
            kind.assign(root->ptr, (size_t)root->slen);
        // A message element inside the stanza replaces the stanza's own tag, so a terminate
        // wrapped in another element is recorded as "terminate". With several matches the last in
        // this list wins.
        for (const char *tag : {"offer", "reject", "terminate", "accept", "preaccept"})
            if (xmpp_element_find_child(stanza, tag))
                kind = tag;
        self->sent_.push_back({target ? target : "", kind});
        return PJ_SUCCESS;
    }
    size_t count_sent(const std::string &kind) const
    {
        size_t n = 0;
        for (const auto &s : sent_)
            n += s.second == kind;
        return n;
    }

    // Runs inside the code that posts the event. It stores the event first and calls on_event_
    // second, so events caused by the hook land after the one that triggered it.
    static int record_event(int event, void *ud, void *data)
    {
        auto *self = static_cast<CallEndTest *>(ud);
        RecordedEvent r{event, {}};
        size_t n = 0;
        // The record arrives as an untyped pointer, so its size has to be known per event. An
        // event not listed here is still stored, with empty data.
        switch (event) {
        case KO_CALL_EVENT_REJECT_RECEIVED:
            n = sizeof(ko_call_reject_received_event_t);
            break;
        case KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE:
            n = sizeof(ko_call_decryption_failure_event_t);
            break;
        case KO_CALL_EVENT_CALL_ENDING:
            n = sizeof(ko_call_log_event_t);
            break;
        default:
            break;
        }
        if (data && n)
            r.data.assign(static_cast<pj_uint8_t *>(data), static_cast<pj_uint8_t *>(data) + n);
        self->events_.push_back(r);
        if (self->on_event_)
            self->on_event_(event);
        return 0;
    }

    size_t count_events(int event) const
    {
        size_t n = 0;
        for (const auto &e : events_)
            n += e.event == event;
        return n;
    }
    // Searches from the newest event back and gives null when there is none. The pointer goes into
    // events_, so it is valid until the next event is recorded or the list is cleared.
    const RecordedEvent *last_event(int event) const
    {
        for (auto it = events_.rbegin(); it != events_.rend(); ++it)
            if (it->event == event)
                return &*it;
        return nullptr;
    }

    /* A caller's one-to-one call to KO_END_TEST_PEER, state Calling. */
    void start_caller_call()
    {
        // The context is set up first because the jids below are allocated from its call pool.
        ASSERT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), PJ_SUCCESS);
        ctx_->is_caller = 1;
        std::strcpy(ctx_->peer_jid_text, KO_END_TEST_PEER);
        ASSERT_EQ(ko_call_jid_parse_user(ctx_->call_pool, &ctx_->peer_jid, KO_END_TEST_PEER),
                  PJ_SUCCESS);
        ctx_->initial_peer_jid = ctx_->peer_jid;
        ASSERT_EQ(call_create_participants_one_to_one(ctx_, KO_END_TEST_PEER, nullptr, PJ_FALSE),
                  PJ_SUCCESS);
        // The state changes last, when peer and participants are in place. Clearing the events
        // afterwards keeps this change out of the counts, also when a test starts several calls in
        // a loop.
        ASSERT_EQ(change_call_state(ctx_, kCallStateCalling, nullptr), PJ_SUCCESS);
        events_.clear();
    }

    // The jid lives in the call pool, so it goes when the call ends and must be parsed anew for
    // the next call. A text that does not parse fails the test but does not stop it.
    ko_call_jid *device(const char *text)
    {
        ko_call_jid *j = nullptr;
        EXPECT_EQ(ko_call_jid_parse_device(ctx_->call_pool, &j, text), PJ_SUCCESS) << text;
        return j;
    }
    ko_call_jid *user_jid(const char *text)
    {
        ko_call_jid *j = nullptr;
        EXPECT_EQ(ko_call_jid_parse_user(ctx_->call_pool, &j, text), PJ_SUCCESS) << text;
        return j;
    }

    ko_call_ctx_t *ctx_ = nullptr;
    SettingsAnswer settings_;
    std::vector<RecordedEvent> events_;
    std::vector<std::pair<std::string, std::string>> sent_;
    /* Runs inside the poster, after the event was recorded. */
    std::function<void(int)> on_event_;
    CallAudio call_audio_;
};

} // namespace ko_test

#endif
