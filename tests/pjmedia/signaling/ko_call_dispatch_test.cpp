/* The dispatch's own records: the joinable call-log update. */
#include "ko_call_flow_fixture.h"

#include <pjmedia/signaling/ko_call_dispatch.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

#include <memory>

namespace {

using namespace flow;

// Copy of the newest joinable-log update. A zeroed record looks the same as one never posted, so
// the tests check g_updates before they read it.
joinable_call_log_update g_update;
int g_updates = 0;

// Takes a byte copy of the record while the poster is still running, so the tests can read it
// after the post returns. Other events, and an update without a record, leave both globals
// untouched.
int keep_update(int event, void *, void *data)
{
    if (event == KO_CALL_EVENT_UPDATE_JOINABLE_CALL_LOG && data) {
        std::memcpy(&g_update, data, sizeof(g_update));
        ++g_updates;
    }
    return 0;
}

class JoinableLog : public CallFlowTest
{
protected:
    // The globals are cleared after the base set-up, the switch to the caller and the
    // registration, so an update posted by any of these steps does not count in a test.
    void SetUp() override
    {
        CallFlowTest::SetUp();
        become(kCaller);
        ko_call_register_event_callback(&keep_update, nullptr);
        g_updates = 0;
        std::memset(&g_update, 0, sizeof(g_update));
        msg_.reset(new ko_call_group_info_msg_t());
        ASSERT_EQ(ko_call_msg_init(msg_.get(), sizeof(*msg_), kMessageTypeGroupInfo),
                  PJ_SUCCESS);
        fill_field(msg_->hdr.call_id, "group-call-1");
    }

    // Fills the first n entries with distinct users by adding the index to a fixed prefix. No
    // entry gets an error here, and n must fit the message's participants array.
    void participants(unsigned n)
    {
        pj_pool_t *p = pool("jids", 2000, 2000);
        msg_->group_info.participant_count = n;
        for (unsigned i = 0; i < n; ++i) {
            ko_call_jid *u = nullptr;
            ASSERT_EQ(ko_call_jid_parse_user(p, &u, user_text("1555000000" + std::to_string(i))
                                                        .c_str()),
                      PJ_SUCCESS);
            msg_->group_info.participants[i].user_jid = u;
        }
    }

    std::unique_ptr<ko_call_group_info_msg_t> msg_;
};

TEST_F(JoinableLog, GroupInfoListsItsParticipantsInOrder)
{
    // The comparison at the end is between pointers: the record must carry the very jids of the
    // message, entry by entry, not equal copies.
    participants(3);
    post_joinable_call_log_from_group_info(ko_call_get_ctx(),
                                           reinterpret_cast<ko_call_msg *>(msg_.get()));
    ASSERT_EQ(g_updates, 1);
    EXPECT_EQ(g_update.kind, kMessageTypeGroupInfo);
    EXPECT_EQ(g_update.action, 2);
    EXPECT_STREQ(g_update.call_id, "group-call-1");
    EXPECT_EQ(g_update.count, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(g_update.participants[i], msg_->group_info.participants[i].user_jid);
}

TEST_F(JoinableLog, MoreParticipantsThanTheRecordHoldsAreCut)
{
    // Seven participants against a record of four: the count must come out as 4, and the log tells
    // that the rest were left out.
    participants(7);
    post_joinable_call_log_from_group_info(ko_call_get_ctx(),
                                           reinterpret_cast<ko_call_msg *>(msg_.get()));
    ASSERT_EQ(g_updates, 1);
    /* The count never names more entries than the record carries. */
    EXPECT_EQ(g_update.count, KO_CALL_JOINABLE_LOG_PARTICIPANTS);
    EXPECT_TRUE(log_.contains("reporting the first 4"));
}

TEST_F(JoinableLog, AnEntryWithAnErrorPostsNothing)
{
    participants(2);
    // One bad entry out of two drops the whole update; the good entry at index 0 is not reported
    // alone.
    msg_->group_info.participants[1].error = 1;
    post_joinable_call_log_from_group_info(ko_call_get_ctx(),
                                           reinterpret_cast<ko_call_msg *>(msg_.get()));
    EXPECT_EQ(g_updates, 0);
}

TEST_F(JoinableLog, OnlyAnEndedGroupCallsTerminateIsLogged)
{
    ko_call_terminate_t term;
    ASSERT_EQ(ko_call_msg_init(&term, sizeof(term), kMessageTypeTerminate), PJ_SUCCESS);
    fill_field(term.hdr.call_id, "group-call-1");
    // Both posts use the same record and differ in the reason alone, so the single update counted
    // at the end comes from the second one.
    fill_field(term.reason, "timeout");
    post_joinable_call_log_from_terminate(ko_call_get_ctx(), &term);
    EXPECT_EQ(g_updates, 0);
    fill_field(term.reason, "group_call_ended");
    post_joinable_call_log_from_terminate(ko_call_get_ctx(), &term);
    ASSERT_EQ(g_updates, 1);
    EXPECT_EQ(g_update.kind, kMessageTypeTerminate);
    // A terminate gives action 1 and no participants, where group info gives action 2 and a list.
    EXPECT_EQ(g_update.action, 1);
    EXPECT_EQ(g_update.count, 0);
}

} // namespace
