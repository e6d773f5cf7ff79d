#include "ko_test.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_offer_handle.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

const char *const kPeer = "222@user.ko.example";

struct Sent
{
    std::string root;
    std::string target;
    std::string reason;
};
std::vector<Sent> *g_sent = nullptr;
std::vector<std::pair<int, std::string>> *g_events = nullptr;

std::string attr_text(const xmpp_element *e, const char *name)
{
    const pj_str_t *v = xmpp_attr_get_value(xmpp_element_get_attr(e, name));
    return v ? std::string(v->ptr, (size_t)v->slen) : std::string();
}

pj_status_t capture_send(pj_pool_t *pool, const char *, const char *target, xmpp_element *stanza,
                         void *)
{
    const pj_str_t *tag = xmpp_element_tag(stanza);
    g_sent->push_back({std::string(tag->ptr, (size_t)tag->slen), target,
                       attr_text(stanza, "reason")});
    if (pool)
        pj_pool_release(pool);
    return PJ_SUCCESS;
}

int capture_event(int event, void *, void *data)
{
    g_events->emplace_back(event, data ? static_cast<const char *>(data) : "");
    return 0;
}

/* A running one-to-one call with kPeer, and offers that cross it. */
class OfferDuringCallTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ko_call_voip_shutdown_for_test();
        ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
        ko_call_jid_reset_servers();
        g_sent = &sent_;
        g_events = &events_;
        ko_call_register_signaling_xmpp_callback(&capture_send, 1, nullptr);
        ko_call_register_event_callback(&capture_event, nullptr);
        ctx_ = ko_call_get_ctx();
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        ko_call_group_reset(ctx_->group);
        ASSERT_EQ(ko_call_group_init(ctx_->group, pool("call"), ctx_), PJ_SUCCESS);
        pj_ansi_strcpy(ctx_->call_id, "m0000001");
        pj_ansi_strcpy(ctx_->peer_jid_text, kPeer);
        ctx_->call_state = kCallStateCallActive;
        ko_call_participant_create_params_t params{};
        pj_ansi_strcpy(params.self_jid, "111@user.ko.example");
        pj_ansi_strcpy(params.peer_jid, kPeer);
        pj_ansi_strcpy(params.call_id, ctx_->call_id);
        peer_ = ko_call_group_create_participant(ctx_->group, kPeer, nullptr,
                                                 kParticipantStateConnected, PJ_TRUE, "",
                                                 PJ_FALSE, &params, ctx_);
        ASSERT_NE(peer_, nullptr);
    }
    void TearDown() override
    {
        (void)ko_mutex_unlock(ko_call_stream_mutex());
        ko_call_register_event_callback(nullptr, nullptr);
        ko_call_register_signaling_xmpp_callback(nullptr, 0, nullptr);
        g_sent = nullptr;
        g_events = nullptr;
        ko_call_voip_shutdown_for_test();
        EngineTest::TearDown();
    }

    std::unique_ptr<ko_call_offer_t> offer(const char *call_id, const char *from)
    {
        auto o = std::make_unique<ko_call_offer_t>();
        EXPECT_EQ(ko_call_msg_init(o.get(), sizeof(*o), kMessageTypeOffer), PJ_SUCCESS);
        pj_ansi_strcpy(o->hdr.call_id, call_id);
        pj_ansi_strcpy(o->hdr.peer_jid, from);
        EXPECT_EQ(ko_call_jid_parse_user(pool("wire"), &o->hdr.peer_user_jid, from), PJ_SUCCESS);
        EXPECT_EQ(ko_call_jid_parse_device(pool("wire"), &o->hdr.call_creator_device_jid, from),
                  PJ_SUCCESS);
        return o;
    }

    ko_call_ctx_t *ctx_ = nullptr;
    ko_call_participant_t *peer_ = nullptr;
    std::vector<Sent> sent_;
    std::vector<std::pair<int, std::string>> events_;
};

struct BusyCase
{
    const char *name;
    const char *call_id;
    const char *from;
    int state;
    pj_uint32_t resume;
    bool group;
};

/* None of these may take over the running call. */
const BusyCase kBusy[] = {
    {"another_user", "a0000001", "333@user.ko.example", kCallStateCallActive, 0, false},
    {"same_peer_while_active", "a0000001", kPeer, kCallStateCallActive, 0, false},
    {"crossing_offer_with_higher_call_id", "z0000001", kPeer, kCallStateCalling, 0, false},
    {"crossing_group_offer", "a0000001", kPeer, kCallStateCalling, 0, true},
    {"resume_of_another_call", "a0000001", kPeer, kCallStateCallActive, 1, false},
};

void PrintTo(const BusyCase &c, std::ostream *os) { *os << c.name; }

class OfferDuringCallBusy : public OfferDuringCallTest,
                            public ::testing::WithParamInterface<BusyCase>
{};

TEST_P(OfferDuringCallBusy, AnswersBusyAndKeepsTheCall)
{
    const BusyCase &c = GetParam();
    ctx_->call_state = c.state;
    auto o = offer(c.call_id, c.from);
    o->resume = c.resume;
    if (c.group) {
        o->group_info.participant_count = 1;
        ko_call_participant_info_init(&o->group_info.participants[0]);
        o->group_info.participants[0].user_jid = o->hdr.peer_user_jid;
    }
    EXPECT_EQ(handle_offer_during_call(ctx_, o.get()), KO_CALL_EALREADYSTARTED);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].root, "reject");
    EXPECT_EQ(sent_[0].reason, "busy");
    EXPECT_EQ(sent_[0].target, c.group ? std::string(c.call_id) + "@call" : std::string(c.from));
    auto busy = std::find_if(events_.begin(), events_.end(), [](const auto &e) {
        return e.first == KO_CALL_EVENT_PENDING_CALL_AUTO_REJECTED;
    });
    ASSERT_NE(busy, events_.end());
    EXPECT_EQ(busy->second, c.call_id);
    EXPECT_STREQ(ctx_->call_id, "m0000001");
    EXPECT_EQ(ctx_->call_state, c.state);
}

INSTANTIATE_TEST_SUITE_P(Busy, OfferDuringCallBusy, ::testing::ValuesIn(kBusy),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(OfferDuringCallTest, ResumeOfTheRunningCallIsRefusedWithoutAHeldCall)
{
    peer_->info.is_interrupted = 1;
    auto o = offer("m0000001", kPeer);
    o->resume = 1;
    EXPECT_EQ(handle_offer_during_call(ctx_, o.get()), PJ_ENOTSUP);
    EXPECT_TRUE(log_.contains("resume_held_call_on_offer: no held call to resume"));
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(ctx_->call_state, kCallStateCallActive);
}

} // namespace
