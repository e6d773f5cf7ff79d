/* One engine driven through the public call API: the test plays the peer
 * and the server. What the engine sends is kept as stanza bytes (so it can
 * be handed to an engine in another role, or another process), its events
 * are counted, and stanzas are handed in through the public entry points.
 *
 * The engine is process-wide, so a test that needs both roles records the
 * stanzas of one role, restarts the engine in the other role and plays them
 * back. */
#ifndef KO_CALL_FLOW_FIXTURE_H
#define KO_CALL_FLOW_FIXTURE_H

#include "../call/ko_test_call_audio.h"
#include "ko_call_signaling_test_util.h"
#include "ko_stanza_wire.h"
#include "ko_test.h"
#include "ko_test_crypto.h"

#include <pj/errno.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_api.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/signaling/ko_call_jid.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace flow {

using sigtest::device_text;
using sigtest::fill_field;
using sigtest::N;
using sigtest::user_text;

/* What the engine sent. */
struct Sent
{
    // on_send() fills this in. A null call id or target from the engine is stored as an empty
    // string, so comparisons need no null check.
    std::string call_id;
    std::string target;
    std::string tag;
    // The whole stanza as bytes. It shares no memory with the engine's tree, so it stays valid
    // after the engine is shut down and restarted in the other role.
    std::string wire;
};

// What on_settings() tells the engine about itself. become() writes it before it starts the
// engine.
struct Role
{
    std::string self_device;
    int multi_device = 1;
    int callee_buffering = 0;
};

// The callbacks are registered with null user data, so they reach the test's state through this
// one process-wide object instead of through the fixture. It outlives each test, so become() has
// to reset it.
struct Shared
{
    // Held for each access to the members below, from callbacks and test helpers alike. It is not
    // recursive: calling into the engine while holding it would deadlock as soon as a callback ran
    // on the same thread.
    std::mutex lock;
    Role role;
    std::vector<Sent> sent;
    std::vector<int> events;
    std::vector<std::string> event_texts;   /* data of events carrying a call id */
    pj_status_t send_result = PJ_SUCCESS;   /* what the application's send answers */
};

// The static inside an inline function is one object for the whole program, even when several test
// sources include this header.
inline Shared &shared()
{
    static Shared s;
    return s;
}

inline pj_status_t on_settings(voip_app_settings_t *settings, const char *, void *)
{
    Shared &s = shared();
    std::lock_guard<std::mutex> g(s.lock);
    fill_field(settings->self_jid, s.role.self_device);
    settings->multi_device = s.role.multi_device;
    settings->enable_callee_message_buffer = s.role.callee_buffering;
    return PJ_SUCCESS;
}

inline pj_status_t on_send(pj_pool_t *, const char *call_id, const char *target,
                           struct xmpp_element *stanza, void *)
{
    Sent out;
    out.call_id = call_id ? call_id : "";
    out.target = target ? target : "";
    // The tag is a pointer with a length, so it is copied by length and not read as a C string.
    const pj_str_t *tag = xmpp_element_tag(stanza);
    out.tag.assign(tag->ptr, (size_t)tag->slen);
    out.wire = stanza_wire::encode(stanza);
    Shared &s = shared();
    std::lock_guard<std::mutex> g(s.lock);
    // A refused stanza is not recorded. sent_count() therefore counts only what the application
    // accepted, and a retry after a failure shows up as the first stanza of its kind.
    if (s.send_result != PJ_SUCCESS)
        return s.send_result;
    s.sent.push_back(out);
    return PJ_SUCCESS;
}

inline int on_event(int event, void *, void *data)
{
    Shared &s = shared();
    std::lock_guard<std::mutex> g(s.lock);
    s.events.push_back(event);
    // Only for these three events is the data read as text. For other events the pointer is left
    // alone and just the number is kept. The copy stops at 64 bytes if no terminator comes first.
    if ((event == KO_CALL_EVENT_TERMINATE_RECEIVED || event == KO_CALL_EVENT_AUTO_CONNECTED ||
         event == KO_CALL_EVENT_PENDING_CALL_AUTO_REJECTED) &&
        data)
        s.event_texts.push_back(std::string(static_cast<const char *>(data),
                                            strnlen(static_cast<const char *>(data), 64)));
    return 0;
}

inline pj_status_t on_rates(pj_int32_t *rates, unsigned *count, pj_int32_t)
{
    rates[0] = 16000;
    rates[1] = 48000;
    *count = 2;
    return PJ_SUCCESS;
}

/* The two users of the tests and a stranger. */
const char *const kCaller = "15550001111";
const char *const kCallee = "15550002222";
const char *const kStranger = "15550009999";

// SetUp() leaves the engine shut down, so a test has to call become(), directly or through a
// recording helper, before it uses the call API. Each further become() gives a new engine and
// empty records.
class CallFlowTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        ko_test::CallAudio::before_engine();
        EngineTest::SetUp();
        // The engine is process-wide, so whatever ran earlier in this process may have left it
        // started.
        ko_call_voip_shutdown_for_test();
        ASSERT_EQ(call_audio_.install_on_demand(), PJ_SUCCESS);
    }
    void TearDown() override
    {
        /* A failed flow is read from the engine's own account of it. */
        if (HasFailure())
            for (const ko_test::LogLine &l : log_.lines())
                std::fprintf(stderr, "  log %d: %s\n", l.level, l.text.c_str());
        // The call is ended while the callbacks are still registered and the engine still exists.
        // Only then are the audio and the callbacks removed and the engine shut down.
        end_running_call();
        call_audio_.uninstall(ko_call_is_initialised() ? ko_call_get_ctx() : nullptr);
        ko_call_register_signaling_xmpp_callback(nullptr, 0, nullptr);
        ko_call_register_event_callback(nullptr, nullptr);
        ko_call_register_app_settings_callback(nullptr, nullptr);
        ko_call_voip_shutdown_for_test();
        EngineTest::TearDown();
    }

    /* A call a test leaves running is torn down, so its memory goes. */
    void end_running_call()
    {
        // Both checks are needed because this also runs before the first start of the engine and
        // after tests that have already ended their call.
        if (ko_call_is_initialised() && ko_call_get_call_state() != kCallStateNone)
            ko_call_end(PJ_FALSE);
    }

    /* (Re)starts the engine as the device of user. */
    void become(const std::string &user, int multi_device = 1, int callee_buffering = 0)
    {
        end_running_call();
        ko_call_voip_shutdown_for_test();
        {
            // The inner block releases the lock before the engine is started below, since the
            // callbacks take the same lock.
            std::lock_guard<std::mutex> g(shared().lock);
            shared().role.self_device = device_text(user, 0, 0);
            shared().role.multi_device = multi_device;
            shared().role.callee_buffering = callee_buffering;
            shared().sent.clear();
            shared().events.clear();
            shared().event_texts.clear();
            shared().send_result = PJ_SUCCESS;
        }
        // A failed ASSERT here returns from become() only. The calling test goes on, with the
        // failure recorded.
        ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
        ko_call_register_app_settings_callback(&on_settings, nullptr);
        ko_call_register_signaling_xmpp_callback(&on_send, 0, nullptr);
        ko_call_register_event_callback(&on_event, nullptr);
        ko_call_register_audio_device_rate_callback(&on_rates);
        // The callback table is a member and not a local, so the address handed over on the next
        // line stays valid for as long as the fixture lives.
        cbs_ = crypto_.callbacks();
        ASSERT_EQ(ko_call_register_crypto_callbacks(&cbs_), PJ_SUCCESS);
    }

    std::vector<Sent> sent()
    {
        // Returns a copy made under the lock, so callers can walk it while callbacks go on
        // appending to the original.
        std::lock_guard<std::mutex> g(shared().lock);
        return shared().sent;
    }
    std::vector<int> events()
    {
        std::lock_guard<std::mutex> g(shared().lock);
        return shared().events;
    }
    size_t event_count(int id)
    {
        size_t n = 0;
        for (int e : events())
            n += e == id;
        return n;
    }
    /* The last stanza sent with this root tag; fails the test without one. */
    Sent last_sent(const std::string &tag)
    {
        std::vector<Sent> all = sent();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->tag == tag)
                return *it;
        // This failure is not fatal: the caller gets an empty Sent and continues, so a test that
        // depends on the bytes should check that they are not empty.
        ADD_FAILURE() << "nothing sent with tag " << tag;
        return Sent();
    }
    size_t sent_count(const std::string &tag)
    {
        size_t n = 0;
        for (const Sent &s : sent())
            n += s.tag == tag;
        return n;
    }
    void clear_sent()
    {
        // Only the stanzas are dropped. Event counts keep running from the last become().
        std::lock_guard<std::mutex> g(shared().lock);
        shared().sent.clear();
    }

    int state() { return ko_call_get_call_state(); }

    /* The application's send fails (or works again). */
    void fail_sends(pj_status_t st)
    {
        std::lock_guard<std::mutex> g(shared().lock);
        shared().send_result = st;
    }

    // Builds a participant with the given number of devices. Both numbers in a device's text
    // follow the index: devices = 2 gives (0, 0) and (1, 1). The default single device is (0, 0),
    // the same one become() uses for that user.
    ko_call_participant_jid *peer(const std::string &user, int devices = 1)
    {
        pj_pool_t *p = pool("peer", 1000, 1000);
        ko_call_jid *u = nullptr;
        EXPECT_EQ(ko_call_jid_parse_user(p, &u, user_text(user).c_str()), PJ_SUCCESS);
        std::vector<ko_call_jid *> devs;
        for (int i = 0; i < devices; ++i) {
            ko_call_jid *d = nullptr;
            EXPECT_EQ(ko_call_jid_parse_device(p, &d, device_text(user, i, i).c_str()),
                      PJ_SUCCESS);
            devs.push_back(d);
        }
        ko_call_participant_jid *out = nullptr;
        EXPECT_EQ(ko_call_participant_jid_create(p, &out, u, devs.size(), devs.data()),
                  PJ_SUCCESS);
        return out;
    }

    /* Hands a recorded stanza in, as from sender. */
    xmpp_element *tree_of(const std::string &wire)
    {
        // Each call decodes a new tree, so one recorded string can be handed in several times even
        // though give_offer() adds children to the tree it is given.
        stanza_wire::Reader r(pool("stanza", 4000, 4000), wire);
        xmpp_element *e = r.element();
        EXPECT_NE(e, nullptr);
        return e;
    }
    xmpp_element *tree_of(const N &n) { return builder_.build(pool("stanza", 4000, 4000), n); }

    ko_call_incoming_stanza_t stanza(const std::string &sender, xmpp_element *root)
    {
        ko_call_incoming_stanza_t st;
        // Fields that are not set here, such as the elapsed time, stay zero. The payload is only
        // pointed to, so the tree must live until the handler has returned.
        std::memset(&st, 0, sizeof(st));
        fill_field(st.peer_jid_text, sender);
        st.payload = root;
        return st;
    }
    /* The server hands an offer on with the call's relays and parameters. */
    pj_status_t give_offer(const std::string &sender, xmpp_element *root,
                           pj_uint32_t elapsed_ms = 0)
    {
        // The relay must carry the offer's own call id, so it is read from the root. An offer
        // without one gets no relay but is still handed in with the settings, and root is changed
        // in place.
        const xmpp_attr_value *id = xmpp_element_get_attr(root, "call-id");
        const pj_str_t *text = xmpp_attr_get_value(id);
        if (text && text->slen > 0) {
            const std::string call_id(text->ptr, (size_t)text->slen);
            EXPECT_EQ(xmpp_element_add_child(root, tree_of(relay(call_id))), PJ_SUCCESS);
        }
        EXPECT_EQ(xmpp_element_add_child(root, tree_of(settings())), PJ_SUCCESS);
        ko_call_incoming_stanza_t st = stanza(sender, root);
        // How old the offer is said to be on arrival. Zero means it was just sent; a large value
        // plays a caller who may have given up already.
        st.elapsed_msec = elapsed_ms;
        ko_call_offer_extra_t extra = {0, 0};
        return ko_call_handle_incoming_xmpp_offer(&st, &extra);
    }
    pj_status_t give_msg(const std::string &sender, xmpp_element *root)
    {
        ko_call_incoming_stanza_t st = stanza(sender, root);
        return ko_call_handle_incoming_xmpp_msg(&st);
    }
    pj_status_t give_receipt(const std::string &sender, xmpp_element *root)
    {
        ko_call_incoming_stanza_t st = stanza(sender, root);
        return ko_call_handle_incoming_xmpp_receipt(&st);
    }
    pj_status_t give_ack(const std::string &type, pj_uint32_t error, xmpp_element *root,
                         const std::string &from)
    {
        ko_call_incoming_ack_t a;
        std::memset(&a, 0, sizeof(a));
        fill_field(a.peer_jid_text, from);
        fill_field(a.type, type);
        a.error = error;
        a.ack = root;
        return ko_call_handle_incoming_xmpp_ack(&a);
    }

    /* The server's parts of the exchange. */
    static N relay(const std::string &call_id)
    {
        // The relay endpoint is port 3478 on the loopback address, so the call has a relay entry
        // without naming a real server.
        return N("relay")
            .a("call-id", call_id)
            .a("peer_pid", "9")
            .c(N("token").d(sigtest::bytes{1, 2, 3}))
            .c(N("te").d(sigtest::te4(127, 0, 0, 1, 3478)));
    }
    static N settings()
    {
        return N("voip_settings").a("uncompressed", "1").d("{}");
    }
    pj_status_t server_offer_ack(const std::string &call_id, const std::string &callee)
    {
        // The acknowledgement comes from the callee's user address, not from a device, and error 0
        // marks it as a success.
        return give_ack("offer", 0, tree_of(N("ack").c(relay(call_id)).c(settings())),
                        user_text(callee));
    }
    pj_status_t server_accept_ack(const std::string &call_id, const std::string &caller)
    {
        // Unlike the offer's acknowledgement, this one also names the call in an accept element
        // next to the relay and the settings.
        return give_ack("accept", 0,
                        tree_of(N("ack")
                                    .c(N("accept").a("call-id", call_id))
                                    .c(relay(call_id))
                                    .c(settings())),
                        user_text(caller));
    }

    ko_test::TestCrypto crypto_;
    voip_crypto_callbacks_t cbs_;
    sigtest::TreeBuilder builder_;
    ko_test::CallAudio call_audio_;
};

} // namespace flow

#endif
