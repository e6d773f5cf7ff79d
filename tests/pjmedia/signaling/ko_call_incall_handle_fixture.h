/* A caller's call set up by init_call_context with the peer user
 * KO_END_TEST_PEER, the stream mutex held, crypto callbacks for the
 * participants' SSRCs and keys, and the events (with the data of 69, 73
 * and 94) and outgoing stanzas (printed) recorded. Builders of the
 * in-call records from a peer and of the server's group information. */
#ifndef KO_CALL_INCALL_HANDLE_FIXTURE_H
#define KO_CALL_INCALL_HANDLE_FIXTURE_H

#include "ko_call_end_fixture.h"
#include "ko_call_stanza_print.h"
#include "ko_test_crypto.h"

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/signaling/ko_call_incall_handle.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace incall_test {

#define INCALL_USER(n) #n KO_END_TEST_USER_SERVER

/* Self's user and device as the settings give them. */
inline const char *kSelfUser = INCALL_USER(100);
inline const char *kSelfDevice = KO_END_TEST_SELF;

struct Member
{
    std::string user;
    int state;
};

class IncallTest : public ko_test::CallEndTest
{
protected:
    void SetUp() override
    {
        CallEndTest::SetUp();
        voip_crypto_callbacks_t cbs = crypto_.callbacks();
        ASSERT_EQ(ko_call_register_crypto_callbacks(&cbs), PJ_SUCCESS);
        ko_call_register_event_callback(&record_data_event, this);
        ko_call_register_signaling_xmpp_callback(&record_tree, 0, this);
        start_caller_call();
        ASSERT_EQ(change_call_state(ctx_, kCallStateCallActive, nullptr), PJ_SUCCESS);
        events_.clear();
        data_.clear();
    }

    static pj_status_t record_tree(pj_pool_t *, const char *, const char *, xmpp_element *stanza,
                                   void *ud)
    {
        static_cast<IncallTest *>(ud)->trees_.push_back(print_tree(stanza));
        return PJ_SUCCESS;
    }

    static int record_data_event(int event, void *ud, void *data)
    {
        auto *self = static_cast<IncallTest *>(ud);
        self->events_.push_back({event, {}});
        size_t n = 0;
        if (event == KO_CALL_EVENT_PEER_BATTERY_LOW)
            n = KO_CALL_MSG_JID_SIZE;
        else if (event == KO_CALL_EVENT_MUTE_STATE_CHANGED)
            n = sizeof(ko_call_peer_state_event_t);
        else if (event == KO_CALL_EVENT_LOBBY_NACK_RECEIVED)
            n = sizeof(ko_call_lobby_nack_event_t);
        if (data && n)
            self->data_.emplace_back(event, std::vector<pj_uint8_t>(
                                                static_cast<pj_uint8_t *>(data),
                                                static_cast<pj_uint8_t *>(data) + n));
        return 0;
    }

    /* The data the last event of that id carried. */
    template <typename T> bool last_data(int event, T *out) const
    {
        for (auto it = data_.rbegin(); it != data_.rend(); ++it)
            if (it->first == event && it->second.size() == sizeof(T)) {
                std::memcpy(out, it->second.data(), sizeof(T));
                return true;
            }
        return false;
    }

    /* A record of kind T from user (a user JID text). */
    template <typename T> std::unique_ptr<T> from(int kind, const char *user = KO_END_TEST_PEER)
    {
        auto m = std::make_unique<T>();
        EXPECT_EQ(ko_call_msg_init(m.get(), sizeof(T), kind), PJ_SUCCESS);
        std::strcpy(m->hdr.call_id, ctx_->call_id);
        std::strcpy(m->hdr.peer_jid, user);
        m->hdr.peer_user_jid = user_jid(user);
        return m;
    }

    /* An entry of user with its primary device (self: its device). */
    void add_member(ko_call_group_info_t *info, const Member &m)
    {
        ko_call_participant_info_t *e = &info->participants[info->participant_count++];
        ko_call_participant_info_init(e);
        e->user_jid = user_jid(m.user.c_str());
        e->state = (pj_uint32_t)m.state;
        e->device_count = 1;
        ko_call_device_info_init(&e->devices[0]);
        e->devices[0].device_jid = device(m.user == kSelfUser ? kSelfDevice : m.user.c_str());
    }

    /* The server's group information from the call JID; critical with a
     * relay list. */
    std::unique_ptr<ko_call_group_info_msg_t> group_info(pj_uint32_t tid,
                                                         const std::vector<Member> &members,
                                                         bool critical = false)
    {
        auto m = from<ko_call_group_info_msg_t>(kMessageTypeGroupInfo);
        ko_call_relay_info_init(&m->relay);
        m->voip_params = ctx_->voip_params;
        m->group_info.transaction_id = tid;
        for (const Member &mb : members)
            add_member(&m->group_info, mb);
        if (critical) {
            ko_call_relay_addr_t addr = {};
            addr.ipv4[0] = 10;
            addr.ipv4[3] = 1;
            addr.ipv4_port = pj_htons(3478);
            EXPECT_EQ(add_relay_to_list(1, 0, KO_CALL_RELAY_PROTO_UDP, PJ_TRUE, PJ_FALSE, &addr,
                                        &m->relay.relays),
                      PJ_SUCCESS);
            m->relay.transaction_id = 9;
        }
        return m;
    }

    /* Self and n - 1 peers (200, 300, ...), every one connected. */
    std::vector<Member> connected(int n)
    {
        std::vector<Member> v{{kSelfUser, kParticipantStateConnected}};
        for (int i = 1; i < n; ++i)
            v.push_back({std::to_string(100 * (i + 1)) + KO_END_TEST_USER_SERVER,
                         kParticipantStateConnected});
        return v;
    }

    ko_call_participant_t *peer()
    {
        return find_active_participant_by_jid(ctx_, user_jid(KO_END_TEST_PEER));
    }

    /* Turns the call into a server-made group call with self and the peer
     * connected, group transaction id tid. */
    void make_group_call(pj_uint32_t tid = 1)
    {
        ctx_->is_group_call = 1;
        auto m = group_info(tid, connected(2));
        ASSERT_EQ(handle_group_info(ctx_, m.get()), PJ_SUCCESS);
        ASSERT_EQ(ko_call_group_get_transaction_id(ctx_->group), (pj_int32_t)tid);
        ASSERT_EQ(ctx_->is_group_call_created_on_server, 1);
        ASSERT_NE(peer(), nullptr);
        ASSERT_TRUE(participant_is_connected(peer()));
        events_.clear();
        data_.clear();
        trees_.clear();
    }

    ko_test::TestCrypto crypto_;
    std::vector<std::string> trees_;
    std::vector<std::pair<int, std::vector<pj_uint8_t>>> data_;
};

} // namespace incall_test

#endif
