/* The set-up sender tests' fixture: the engine up with a call group, a
 * self participant, a fake clock, counting random bytes, and the stanzas
 * and events that leave captured. */
#ifndef KO_CALL_SETUP_SEND_FIXTURE_H
#define KO_CALL_SETUP_SEND_FIXTURE_H

#include "ko_test.h"
#include "../call/ko_call_group_fixture.h"
#include "ko_call_send.h"
#include "ko_call_stanza_print.h"
#include "ko_test_crypto.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_missed_event.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_setup_send.h>
#include <pjmedia/signaling/ko_local_capabilities.h>
#include <pjmedia/signaling/ko_voip_capabilities.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/string.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

const char kCallId[] = "c0ffee01";
const char kSelf[] = "111.1:2@user.ko.example";
const char kPeerUser[] = "222@user.ko.example";

inline std::string user(int n)
{
    return std::to_string(n) + "@user.ko.example";
}
inline std::string dev(int n, int agent, int device)
{
    return std::to_string(n) + "." + std::to_string(agent) + ":" + std::to_string(device) +
           "@user.ko.example";
}

/* ------------------------------------------------------- capture */

struct Stanza
{
    std::string call_id;
    std::string target;
    std::string tree;
};

// The copied event still holds JID pointers that belong to whoever posted it. The texts are
// therefore taken while the callback runs, and tests should read those and not follow the pointers
// later.
struct Missed
{
    missed_call_event ev;
    std::vector<std::string> participant_texts;
};

struct Capture
{
    std::vector<Stanza> stanzas;
    std::vector<int> events;
    std::vector<Missed> missed;
    // What capture_send returns. A test can set a failure here, and the stanza is still recorded.
    pj_status_t send_result = PJ_SUCCESS;
};
Capture *g_cap = nullptr;

pj_status_t capture_send(pj_pool_t *pool, const char *call_id, const char *target,
                         xmpp_element *stanza, void *)
{
    // The tree is printed to text before the pool is released, because the stanza must not be read
    // after that.
    g_cap->stanzas.push_back({call_id ? call_id : "", target ? target : "", print_tree(stanza)});
    if (pool)
        pj_pool_release(pool);
    return g_cap->send_result;
}

int capture_event(int event, void *, void *data)
{
    g_cap->events.push_back(event);
    if (event == KO_CALL_EVENT_CALL_MISSED_BY_USER && data) {
        Missed m;
        std::memcpy(&m.ev, data, sizeof(m.ev));
        // At most seven participants are turned into text, even if the event's count is larger.
        for (unsigned i = 0; i < m.ev.participants.count && i < 7; ++i) {
            const ko_call_jid *j = m.ev.participants.participants[i].jid;
            const pj_str_t *s = ko_call_jid_get_str(j);
            // A JID without a string adds an empty text, which keeps the list's indexes in step
            // with the event's participants.
            m.participant_texts.emplace_back(s ? std::string(s->ptr, (size_t)s->slen) : "");
        }
        g_cap->missed.push_back(m);
    }
    return 0;
}

/* A counter the tests move; 1,000 counts per second so stamps read as ms. */
pj_uint64_t g_now = 0;
pj_uint64_t fake_now(void *)
{
    return g_now;
}
pj_uint64_t fake_freq(void *)
{
    return 1000;
}
// Wall time stands still however far a test moves g_now, so a stamped time can be compared with an
// exact value.
void fake_wall(void *, pj_time_val *tv)
{
    tv->sec = 1700000000;
    tv->msec = 0;
}
const ko_call_clock_t kFakeClock = {&fake_now, &fake_freq, &fake_wall, nullptr};

/* Random bytes that count up, so every generated key differs and is
 * known; the other slots are the test provider's. */
pj_uint8_t g_next_random = 0xA0;
// A single call fills the buffer with one repeated value, and the value goes up between calls: the
// first key after SetUp is all A0, the next all A1. The counter is one byte, so values repeat
// after 256 calls.
inline pj_status_t counting_random(void *buf, pj_size_t len, void *)
{
    auto *p = static_cast<pj_uint8_t *>(buf);
    for (pj_size_t i = 0; i < len; ++i)
        p[i] = g_next_random;
    ++g_next_random;
    return PJ_SUCCESS;
}

inline std::string hex_bytes(const pj_uint8_t *p, size_t n)
{
    return hex(p, n);
}

/* ------------------------------------------------------- fixture */

class SetupSendTest : public ko_test::CallGroupTest
{
protected:
    void SetUp() override
    {
        // The base class runs first because call_pool_, group_ and ctx_, used from here on, come
        // from it.
        CallGroupTest::SetUp();
        ko_call_jid_reset_servers();
        ko_call_set_non_md_mode(0);
        ctx_->call_pool = call_pool_;
        // The capture pointer is set before the callbacks are registered, since they use it
        // without a null check.
        g_cap = &cap_;
        // Starting above zero lets a stamp taken right away be told from a field that was not set.
        g_now = 5000;
        g_next_random = 0xA0;
        ko_call_set_clock(&kFakeClock);
        ko_call_register_signaling_xmpp_callback(&capture_send, 1, nullptr);
        ko_call_register_event_callback(&capture_event, nullptr);
        ASSERT_EQ(pjmedia_voip_capabilities_create_self(PJ_FALSE), PJ_SUCCESS);

        std::strcpy(ctx_->call_id, kCallId);
        std::strcpy(ctx_->self_device_jid_text, kSelf);
        std::strcpy(ctx_->peer_jid_text, kPeerUser);
        ASSERT_EQ(ko_call_jid_parse(call_pool_, &ctx_->peer_jid, kPeerUser), PJ_SUCCESS);
        ASSERT_EQ(ko_call_jid_parse(call_pool_, &ctx_->creator_device_jid, kSelf), PJ_SUCCESS);
        // From here the context describes an outgoing call in its first state, with the local
        // device as both caller and creator.
        ctx_->call_state = kCallStateCalling;
        ctx_->is_caller = 1;
        ctx_->keygen_version = 2;
        ctx_->negotiated_audio_sampling_rates = KO_CALL_AUDIO_RATE_8K | KO_CALL_AUDIO_RATE_16K;
        ctx_->network_medium = KO_CALL_NETWORK_WIFI;
        // The settings are written by hand, as this fixture registers no app settings callback to
        // supply them.
        ctx_->settings_loaded = 1;
        ctx_->app_settings.multi_device = 1;
        ctx_->call_setup_error_type = KO_CALL_SETUP_ERR_NONE;

        // The same params_ are passed for the self participant and for each peer added through
        // add_peer.
        std::strcpy(params_.self_jid, kSelf);
        std::strcpy(params_.peer_jid, kPeerUser);
        std::strcpy(params_.call_id, kCallId);
        self_ = ko_call_group_create_participant(group_, kSelf, nullptr, kParticipantStateConnected,
                                                 PJ_TRUE, "self-laptop", PJ_FALSE, &params_, ctx_);
        ASSERT_NE(self_, nullptr);
        // Installed after the self participant is created, so building it uses up none of the
        // counted values.
        install_crypto(&counting_random);
    }
    void TearDown() override
    {
        // The callbacks are removed before g_cap is cleared and before the base class tears down
        // what they might still be called for.
        ko_call_register_event_callback(nullptr, nullptr);
        // SetUp registers no such callback; this clears one that a test may have set.
        ko_call_register_video_codec_caps_callback(nullptr);
        ko_call_register_signaling_xmpp_callback(nullptr, 0, nullptr);
        ko_call_set_clock(nullptr);
        ko_call_set_non_md_mode(0);
        (void)pjmedia_voip_capabilities_destroy_self();
        // An empty table replaces the callbacks so that none of those taken from crypto_ stay
        // registered after the fixture is destroyed.
        voip_crypto_callbacks_t none{};
        (void)ko_call_register_crypto_callbacks(&none);
        g_cap = nullptr;
        CallGroupTest::TearDown();
    }

    // Works on a copy of the provider's table, so crypto_ keeps its own random function. A test
    // can call this again to swap in another source, for example one that fails.
    void install_crypto(pj_status_t (*random)(void *, pj_size_t, void *))
    {
        voip_crypto_callbacks_t cbs = crypto_.callbacks();
        cbs.get_random_bytes = random;
        ASSERT_EQ(ko_call_register_crypto_callbacks(&cbs), PJ_SUCCESS);
    }

    /* User u with the devices (agent, device) given; the first primary
     * device is listed first. */
    ko_call_participant_jid *pjid(int u, std::vector<std::pair<int, int>> devices)
    {
        ko_call_jid *uj = nullptr;
        // These checks are EXPECT and not ASSERT because a fatal assertion can only be used in a
        // function that returns void.
        EXPECT_EQ(ko_call_jid_create_user(call_pool_, &uj, std::to_string(u).c_str()), PJ_SUCCESS);
        std::vector<ko_call_jid *> ds;
        for (auto &d : devices) {
            ko_call_jid *j = nullptr;
            EXPECT_EQ(ko_call_jid_create_device(call_pool_, &j, std::to_string(u).c_str(), d.first,
                                                d.second),
                      PJ_SUCCESS);
            ds.push_back(j);
        }
        ko_call_participant_jid *out = nullptr;
        EXPECT_EQ(ko_call_participant_jid_create(call_pool_, &out, uj, ds.size(), ds.data()),
                  PJ_SUCCESS);
        return out;
    }

    ko_call_participant_t *add_peer(const ko_call_participant_jid *pj, int state,
                                    const char *device_text = "peer-phone")
    {
        const ko_call_jid *u = ko_call_participant_jid_user(pj);
        // The participant's name is taken from the user part of pj, so the two cannot disagree.
        std::string text(u->text.ptr, (size_t)u->text.slen);
        return ko_call_group_create_participant(group_, text.c_str(), pj, state, PJ_FALSE,
                                                device_text, PJ_FALSE, &params_, ctx_);
    }

    const ko_call_offer_t *saved_offer(ko_call_participant_t *p)
    {
        // The cast does not look at the message's kind, so the caller must know that an offer was
        // saved. A null result stays null.
        return reinterpret_cast<const ko_call_offer_t *>(ko_call_participant_get_saved_offer(p));
    }

    // GoogleTest builds a new fixture object for each test, so the captured lists start out empty.
    Capture cap_;
    ko_test::TestCrypto crypto_;
    ko_call_participant_create_params_t params_{};
    ko_call_participant_t *self_ = nullptr;
};

} // namespace

#endif
