/* Call waiting through a whole engine: the callee has an active call with
 * the caller when another user's offer arrives. The test plays the peers
 * and the server. */
#include "ko_call_flow_fixture.h"

#include "ko_call_signaling_xml_out.h"
#include "ko_test_tones.h"
#include <pjmedia/call/ko_call_info_api.h>
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/signaling/ko_call_dispatch.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_signaling_xml_in.h>
#include <pjmedia/signaling/ko_call_waiting_signal.h>

#include <ko_os.h>

#include <algorithm>
#include <memory>

namespace {

using namespace flow;

const char *const kActiveId = "5A7E00000000000000000000000000A1";
const char *const kWaitingId = "5A7E00000000000000000000000000B2";
const char *const kThirdId = "5A7E00000000000000000000000000C3";
const char *const kThird = "15550003333";

/* States of event 72 in the order posted. */
std::vector<int> g_waiting_states;

int record_event(int event, void *user, void *data)
{
    if (event == KO_CALL_EVENT_CALL_WAITING_STATE_CHANGED && data)
        g_waiting_states.push_back(static_cast<const ko_call_waiting_event_t *>(data)->state);
    return on_event(event, user, data);
}

/* Offers whose call id is here lose their key on the way in. */
std::string g_keyless_id;
ko_call_incoming_dispatch_func *g_next_dispatch = nullptr;

pj_status_t strip_key(ko_call_ctx_t *ctx, ko_call_msg *msg, pj_size_t len)
{
    if (msg && msg->hdr.kind == kMessageTypeOffer && len == sizeof(ko_call_offer_t) &&
        g_keyless_id == std::string(msg->hdr.call_id, strnlen(msg->hdr.call_id, 64)))
        reinterpret_cast<ko_call_offer_t *>(msg)->key_len = 0;
    return g_next_dispatch(ctx, msg, len);
}

class CallWaitingFlow : public CallFlowTest
{
protected:
    void TearDown() override
    {
        if (g_next_dispatch)
            ko_call_signaling_set_dispatch(g_next_dispatch);
        g_next_dispatch = nullptr;
        g_keyless_id.clear();
        /* Ending a call the test left would replay a waiting call. */
        release_pending_call();
        CallFlowTest::TearDown();
    }

    /* The offer from's engine sends to the callee for call_id. */
    std::string record_offer(const std::string &from, const std::string &call_id)
    {
        become(from);
        EXPECT_EQ(ko_call_start_single(peer(kCallee), call_id.c_str(), PJ_FALSE), PJ_SUCCESS);
        std::string wire = last_sent("offer").wire;
        EXPECT_EQ(ko_call_end(PJ_FALSE), PJ_SUCCESS);
        return wire;
    }

    /* A record of kind from from's device for call_id, as stanza bytes. */
    std::string record_of(int kind, const std::string &call_id)
    {
        std::vector<pj_uint8_t> buf(ko_call_msg_get_size(kind));
        ko_call_msg *m = reinterpret_cast<ko_call_msg *>(buf.data());
        EXPECT_EQ(ko_call_msg_init(m, buf.size(), kind), PJ_SUCCESS);
        fill_field(m->hdr.call_id, call_id);
        fill_field(m->hdr.peer_jid, user_text(kCallee));
        if (kind == kMessageTypeMute)
            reinterpret_cast<ko_call_mute_t *>(m)->state = 1;
        xmpp_element *root = nullptr;
        EXPECT_EQ(convert_msg_to_xmpp(pool("rec", 4000, 4000), m, buf.size(), &root), PJ_SUCCESS);
        return root ? stanza_wire::encode(root) : std::string();
    }

    /* The callee in an active call with the caller, call waiting on; the
     * offers of the waiting and the third call recorded. */
    void active_call_with_waiting_on()
    {
        waiting_offer_ = record_offer(kStranger, kWaitingId);
        third_offer_ = record_offer(kThird, kThirdId);
        std::string active = record_offer(kCaller, kActiveId);
        become(kCallee);
        ko_call_register_event_callback(&record_event, nullptr);
        g_waiting_states.clear();
        ASSERT_EQ(give_offer(device_text(kCaller, 0, 0), tree_of(active)), PJ_SUCCESS);
        ASSERT_EQ(ko_call_accept(), PJ_SUCCESS);
        ctx_ = ko_call_get_ctx();
        /* Media would make it active, with its bridge and tones; the
         * parameters of "{}" leave call waiting off. */
        ctx_->call_state = kCallStateCallActive;
        ASSERT_EQ(ko_test::make_call_tones(ctx_, ctx_->call_pool), PJ_SUCCESS);
        ctx_->voip_params.enable_pending_call = 1;
        clear_sent();
    }

    pj_status_t give_waiting(const std::string &wire)
    {
        return give_offer(device_text(kStranger, 0, 0), tree_of(wire));
    }
    pj_status_t give_from_waiting_caller(int kind)
    {
        return give_msg(device_text(kStranger, 0, 0), tree_of(record_of(kind, kWaitingId)));
    }

    /* The group update has no outgoing stanza form: its record goes to the
     * dispatch as the converter would hand it, under the api mutex as the
     * entry point holds it. */
    pj_status_t dispatch_group_info_of_waiting_call()
    {
        std::unique_ptr<ko_call_group_info_msg_t> g(new ko_call_group_info_msg_t);
        EXPECT_EQ(ko_call_msg_init(g.get(), sizeof(*g), kMessageTypeGroupInfo), PJ_SUCCESS);
        fill_field(g->hdr.call_id, kWaitingId);
        fill_field(g->hdr.peer_jid, device_text(kStranger, 0, 0));
        pj_pool_t *p = pool("gi");
        EXPECT_EQ(ko_call_jid_parse_device(p, &g->hdr.peer_device_jid,
                                           device_text(kStranger, 0, 0).c_str()),
                  PJ_SUCCESS);
        EXPECT_EQ(ko_call_jid_user_from_device(p, &g->hdr.peer_user_jid, g->hdr.peer_device_jid),
                  PJ_SUCCESS);
        g->group_info.participant_count = 1;
        ko_call_participant_info_init(&g->group_info.participants[0]);
        g->group_info.participants[0].user_jid = g->hdr.peer_user_jid;
        ko_call_lock_api_mutex();
        pj_status_t st = voip_signaling_dispatch_incoming_msg(
            ko_call_get_ctx(), reinterpret_cast<ko_call_msg *>(g.get()), sizeof(*g));
        ko_call_unlock_api_mutex();
        return st;
    }

    ko_call_waiting_info_t waiting_info()
    {
        ko_call_waiting_info_t info;
        EXPECT_EQ(call_waiting_get_info(ctx_, &info), PJ_SUCCESS);
        return info;
    }
    unsigned playing_tone() { return tone_playback_manager_playing_tone(ctx_->tone_manager); }

    /* Where in the log a line with text first appears; npos when not. */
    size_t log_pos(const std::string &text)
    {
        const auto &lines = log_.lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text.find(text) != std::string::npos)
                return i;
        return std::string::npos;
    }

    ko_call_ctx_t *ctx_ = nullptr;
    std::string waiting_offer_, third_offer_;
};

TEST_F(CallWaitingFlow, OfferDuringAnActiveCallWaitsWithItsTone)
{
    active_call_with_waiting_on();
    ASSERT_EQ(give_waiting(waiting_offer_), PJ_SUCCESS);

    EXPECT_EQ(state(), kCallStateCallActive);
    EXPECT_STREQ(ctx_->call_id, kActiveId);
    EXPECT_EQ(g_waiting_states, std::vector<int>{KO_CALL_WAITING_EVENT_WAITING});
    EXPECT_EQ(playing_tone(), (unsigned)KO_TONE_INCOMING_PENDING_CALL);
    EXPECT_EQ(sent_count("reject"), 0u);
    EXPECT_EQ(sent_count("preaccept"), 0u);
    ko_call_waiting_info_t info = waiting_info();
    EXPECT_EQ(info.type, 1);
    EXPECT_STREQ(info.call_id, kWaitingId);
    ASSERT_EQ(info.peer_count, 1);
    EXPECT_EQ(std::string(info.peer_raw_jids[0]), user_text(kStranger));
    EXPECT_EQ(ctx_->waiting_calls_received, 1);

    /* The call information carries it, as every state change's snapshot. */
    std::unique_ptr<ko_call_info_t> call_info(new ko_call_info_t);
    ASSERT_EQ(ko_call_get_call_info(call_info.get()), PJ_SUCCESS);
    EXPECT_STREQ(call_info->call_id, kActiveId);
    EXPECT_EQ(call_info->call_waiting_info.type, 1);
    EXPECT_STREQ(call_info->call_waiting_info.call_id, kWaitingId);

    /* The same offer again: kept again, the tone starts again, one record. */
    ko_pending_call_t *first = ko_call_waiting_holder()->pending_call;
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
    (void)tone_playback_manager_stop_tone(ctx_->tone_manager, KO_TONE_INCOMING_PENDING_CALL);
    ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    ASSERT_EQ(playing_tone(), 0u);
    ASSERT_EQ(give_waiting(waiting_offer_), PJ_SUCCESS);
    EXPECT_EQ(ko_call_waiting_holder()->pending_call, first);
    EXPECT_EQ(first->message_count, 2);
    EXPECT_EQ(playing_tone(), (unsigned)KO_TONE_INCOMING_PENDING_CALL);
    EXPECT_EQ(g_waiting_states.size(), 2u);

    /* A third call is busy, and the waiting call stays. */
    ASSERT_EQ(give_offer(device_text(kThird, 0, 0), tree_of(third_offer_)), PJ_SUCCESS);
    ASSERT_EQ(sent_count("reject"), 1u);
    EXPECT_NE(last_sent("reject").wire.find("busy"), std::string::npos);
    EXPECT_EQ(event_count(KO_CALL_EVENT_PENDING_CALL_AUTO_REJECTED), 1u);
    EXPECT_STREQ(waiting_info().call_id, kWaitingId);
    EXPECT_EQ(first->message_count, 2);
}

TEST_F(CallWaitingFlow, RejectedBySelf)
{
    active_call_with_waiting_on();
    ASSERT_EQ(give_waiting(waiting_offer_), PJ_SUCCESS);

    /* As the application's request runs: api, then stream. */
    ko_call_lock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);
    EXPECT_EQ(reject_pending_call(ctx_), PJ_SUCCESS);
    ko_call_unlock_set(KO_CALL_LOCK_API | KO_CALL_LOCK_STREAM);

    ASSERT_EQ(sent_count("reject"), 1u);
    Sent reject = last_sent("reject");
    EXPECT_EQ(reject.call_id, kWaitingId);
    EXPECT_EQ(reject.target, user_text(kStranger));
    EXPECT_EQ(g_waiting_states,
              (std::vector<int>{KO_CALL_WAITING_EVENT_WAITING, KO_CALL_WAITING_EVENT_ENDED}));
    EXPECT_EQ(waiting_info().type, 0);
    EXPECT_EQ(playing_tone(), 0u);
    EXPECT_EQ(ctx_->waiting_calls_rejected, 1);
    EXPECT_EQ(state(), kCallStateCallActive);
    /* Nothing is left to reject. */
    EXPECT_EQ(reject_pending_call_by_id(ctx_, kWaitingId), KO_CALL_EPENDINGID);
}

TEST_F(CallWaitingFlow, MissedWhenItsCallerGivesUp)
{
    active_call_with_waiting_on();
    ASSERT_EQ(give_waiting(waiting_offer_), PJ_SUCCESS);
    const size_t missed_before = event_count(KO_CALL_EVENT_CALL_MISSED_BY_USER);

    ASSERT_EQ(give_from_waiting_caller(kMessageTypeTerminate), PJ_SUCCESS);

    EXPECT_EQ(event_count(KO_CALL_EVENT_CALL_MISSED_BY_USER), missed_before + 1);
    EXPECT_EQ(g_waiting_states,
              (std::vector<int>{KO_CALL_WAITING_EVENT_WAITING, KO_CALL_WAITING_EVENT_ENDED}));
    EXPECT_EQ(ko_call_waiting_holder()->pending_call, nullptr);
    EXPECT_EQ(ctx_->waiting_calls_missed, 1);
    EXPECT_EQ(playing_tone(), 0u);
    EXPECT_EQ(state(), kCallStateCallActive);
    EXPECT_EQ(sent_count("reject"), 0u);
}

TEST_F(CallWaitingFlow, ReplayedAsAnOrdinaryCallWhenTheActiveCallEnds)
{
    active_call_with_waiting_on();
    ASSERT_EQ(give_waiting(waiting_offer_), PJ_SUCCESS);
    /* A group update before the call is answered is ignored (70020); the
     * mute after it must still arrive. */
    ASSERT_EQ(dispatch_group_info_of_waiting_call(), PJ_SUCCESS);
    ASSERT_EQ(give_from_waiting_caller(kMessageTypeMute), PJ_SUCCESS);
    EXPECT_EQ(ko_call_waiting_holder()->pending_call->message_count, 3);
    EXPECT_EQ(event_count(KO_CALL_EVENT_MUTE_STATE_CHANGED), 0u);
    const size_t offers_before = event_count(KO_CALL_EVENT_OFFER_RECEIVED);

    ASSERT_EQ(ko_call_end(PJ_TRUE), PJ_SUCCESS);

    EXPECT_EQ(state(), kCallStateReceivedCall);
    EXPECT_STREQ(ko_call_get_ctx()->call_id, kWaitingId);
    EXPECT_EQ(event_count(KO_CALL_EVENT_OFFER_RECEIVED), offers_before + 1);
    EXPECT_EQ(last_sent("preaccept").call_id, kWaitingId);
    EXPECT_EQ(event_count(KO_CALL_EVENT_MUTE_STATE_CHANGED), 1u);
    EXPECT_EQ(ko_call_waiting_holder()->pending_call, nullptr);

    const size_t offer = log_pos("Handle buffered message for pending call type:MESSAGE:  Offer caller");
    const size_t ignored =
        log_pos("Handle buffered message for pending call type:MESSAGE:  GroupInfo caller:");
    const size_t ignored_line = log_pos("is IGNORED");
    const size_t mute = log_pos("Handle buffered message for pending call type:MESSAGE:  Mute caller");
    ASSERT_NE(offer, std::string::npos);
    ASSERT_NE(ignored_line, std::string::npos);
    ASSERT_NE(mute, std::string::npos);
    EXPECT_LT(offer, ignored);
    EXPECT_LT(ignored_line, mute);
}

TEST_F(CallWaitingFlow, AReplayedOfferThatEndsItsCallDoesNotReplayAgain)
{
    active_call_with_waiting_on();
    /* The public entry installs the dispatch again: the offer goes to the
     * converter itself, as the entry would hand it on. */
    g_next_dispatch = ko_call_signaling_get_dispatch();
    g_keyless_id = kWaitingId;
    ko_call_signaling_set_dispatch(&strip_key);
    xmpp_element *root = tree_of(waiting_offer_);
    ASSERT_EQ(xmpp_element_add_child(root, tree_of(relay(kWaitingId))), PJ_SUCCESS);
    ASSERT_EQ(xmpp_element_add_child(root, tree_of(settings())), PJ_SUCCESS);
    ko_call_incoming_stanza_t st = stanza(device_text(kStranger, 0, 0), root);
    ko_call_offer_extra_t extra = {0, 0};
    ko_call_lock_api_mutex();
    ASSERT_EQ(voip_signaling_incoming_offer(ctx_, &st, &extra), PJ_SUCCESS);
    ko_call_unlock_api_mutex();
    ko_call_signaling_set_dispatch(g_next_dispatch);
    g_next_dispatch = nullptr;
    ASSERT_NE(pending_call_get_buffered_offer(), nullptr);
    ASSERT_EQ(pending_call_get_buffered_offer()->key_len, 0u);
    ASSERT_EQ(give_from_waiting_caller(kMessageTypeMute), PJ_SUCCESS);

    /* The replayed offer has no key: it is rejected and its call ended
     * inside the replay, which then goes on with the mute. */
    ASSERT_EQ(ko_call_end(PJ_TRUE), PJ_SUCCESS);

    EXPECT_EQ(state(), kCallStateNone);
    EXPECT_EQ(ko_call_waiting_holder()->pending_call, nullptr);
    EXPECT_FALSE(ko_call_waiting_holder()->replaying);
    const auto &lines = log_.lines();
    const size_t offers_replayed = std::count_if(lines.begin(), lines.end(), [](const auto &l) {
        return l.text.find("Handle buffered message for pending call type:MESSAGE:  Offer caller") !=
                   std::string::npos &&
               l.text.find("IGNORED") == std::string::npos;
    });
    EXPECT_EQ(offers_replayed, 1u);
    EXPECT_NE(log_pos("Handle buffered message for pending call type:MESSAGE:  Mute caller"),
              std::string::npos);
    EXPECT_NE(last_sent("reject").wire.find("no-raw-e2e"), std::string::npos);
}

TEST_F(CallWaitingFlow, OffCallWaitingAnswersBusy)
{
    active_call_with_waiting_on();
    ctx_->voip_params.enable_pending_call = 0;
    ASSERT_EQ(give_waiting(waiting_offer_), PJ_SUCCESS);
    EXPECT_EQ(sent_count("reject"), 1u);
    EXPECT_TRUE(g_waiting_states.empty());
    EXPECT_EQ(ko_call_waiting_holder()->pending_call, nullptr);
    /* Messages of an unknown other call are not kept. */
    ctx_->voip_params.enable_pending_call = 1;
    ASSERT_EQ(give_from_waiting_caller(kMessageTypeMute), PJ_SUCCESS);
    EXPECT_EQ(ko_call_waiting_holder()->pending_call, nullptr);
}

} // namespace
