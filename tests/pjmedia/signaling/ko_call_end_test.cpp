#include "ko_call_end_fixture.h"

#include <pjmedia/signaling/ko_call_msg_offer.h>

#include <pj/errno.h>

#include <cstddef>

namespace {

using ko_test::CallEndTest;

#define PEER_DEV(n) "200." #n ":" #n KO_END_TEST_USER_SERVER
#define PEER_PRIMARY "200.0:0" KO_END_TEST_USER_SERVER

/* ------------------------------------------------------------ tables */

TEST(CallEndSteps, ReasonTable)
{
    struct Row
    {
        int code;
        unsigned steps;
    } rows[] = {
        {1, 0x19}, {2, 0x08}, {3, 0x08}, {4, 0}, {5, 0x1B},
        {6, 0x1F}, {7, 0x08}, {0, 0},    {8, 0}, {-1, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(end_call_flags_for_reason(r.code), r.steps) << "code " << r.code;
}

TEST(CallEndSteps, CallInProgressTable)
{
    EXPECT_FALSE(is_call_in_progress(nullptr));
    ko_call_ctx_t ctx;
    pj_bzero(&ctx, sizeof(ctx));
    for (int state = kCallStateNone; state < KO_CALL_STATE_COUNT; ++state) {
        const bool expect = state != kCallStateNone && state != kCallStateCallActiveElseWhere;
        ctx.call_state = state;
        ctx.call_ending = 0;
        EXPECT_EQ(is_call_in_progress(&ctx), expect ? PJ_TRUE : PJ_FALSE) << "state " << state;
        ctx.call_ending = 1;
        EXPECT_FALSE(is_call_in_progress(&ctx)) << "ending, state " << state;
    }
}

/* ------------------------------------------------------ reject event */

class RejectEventTest : public CallEndTest
{
};

TEST_F(RejectEventTest, RecordLayoutAndContent)
{
    ASSERT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), PJ_SUCCESS);
    ko_call_jid *peer = user_jid(KO_END_TEST_PEER);
    send_call_reject_received_event(ctx_, peer, "CID-9", "busy");
    const auto *e = last_event(KO_CALL_EVENT_REJECT_RECEIVED);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->data.size(), 280u);

    std::vector<pj_uint8_t> want(280, 0);
    std::memcpy(&want[0], "CID-9", 5);
    std::memcpy(&want[64], KO_END_TEST_PEER, std::strlen(KO_END_TEST_PEER));
    std::memcpy(&want[144], &peer, sizeof(peer));
    std::memcpy(&want[152], "busy", 4);
    EXPECT_EQ(e->data, want);

    /* Without a reason the field stays empty; NULL arguments post nothing. */
    send_call_reject_received_event(ctx_, peer, "CID-9", nullptr);
    EXPECT_EQ(last_event(KO_CALL_EVENT_REJECT_RECEIVED)->data[152], 0);
    const size_t n = events_.size();
    send_call_reject_received_event(nullptr, peer, "CID-9", "busy");
    send_call_reject_received_event(ctx_, nullptr, "CID-9", "busy");
    send_call_reject_received_event(ctx_, peer, nullptr, "busy");
    EXPECT_EQ(events_.size(), n);
}

/* ------------------------------------------ decryption-failure retry */

class DecryptionRetryTest : public CallEndTest
{
protected:
    void SetUp() override
    {
        CallEndTest::SetUp();
        start_caller_call();
        peer_ = get_peer_participant(ctx_);
        ASSERT_NE(peer_, nullptr);
        offer_ = PJ_POOL_ZALLOC_T(ctx_->call_pool, ko_call_offer_t);
        offer_->hdr.kind = kMessageTypeOffer;
        std::strcpy(offer_->hdr.call_id, KO_END_TEST_CALL_ID);
        ko_call_participant_set_saved_offer(peer_, reinterpret_cast<ko_call_msg *>(offer_));
    }

    void add_destinations(std::initializer_list<const char *> texts)
    {
        for (const char *t : texts)
            offer_->destinations.jids[offer_->destinations.count++] = device(t);
    }

    ko_call_reject_t reject(const char *from_device, pj_uint32_t count)
    {
        ko_call_reject_t r;
        pj_bzero(&r, sizeof(r));
        r.hdr.kind = kMessageTypeReject;
        std::strcpy(r.hdr.call_id, KO_END_TEST_CALL_ID);
        std::strcpy(r.hdr.peer_jid, from_device);
        r.hdr.peer_user_jid = user_jid(KO_END_TEST_PEER);
        r.hdr.peer_device_jid = device(from_device);
        std::strcpy(r.reason, "enc");
        r.count = count;
        const pj_uint8_t reg[4] = {0xde, 0xad, 0xbe, 0xef};
        std::memcpy(r.registration, reg, 4);
        return r;
    }

    ko_call_participant_t *peer_ = nullptr;
    ko_call_offer_t *offer_ = nullptr;
};

TEST_F(DecryptionRetryTest, RetryCountMustBeOneToFour)
{
    for (pj_uint32_t count : {0u, 5u, 0xFFFFFFFFu}) {
        ko_call_reject_t r = reject(PEER_PRIMARY, count);
        EXPECT_EQ(handle_reject_decryption_failure(ctx_, &r), PJ_EINVAL) << count;
    }
    EXPECT_TRUE(log_.contains("Invalid retry count 5"));
    for (pj_uint32_t count = 1; count <= 4; ++count) {
        ko_call_reject_t r = reject(PEER_PRIMARY, count);
        EXPECT_EQ(handle_reject_decryption_failure(ctx_, &r), PJ_SUCCESS) << count;
    }
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE), 4u);
}

TEST_F(DecryptionRetryTest, RefusedByCallAndPeer)
{
    ko_call_reject_t r = reject(PEER_PRIMARY, 1);

    ctx_->callee_device_determined = 1;
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &r), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Ignore retry request if callee is determined"));
    ctx_->callee_device_determined = 0;

    struct StateRow
    {
        int state;
        pj_status_t status;
    } states[] = {
        {kCallStateNone, PJ_EINVAL},         {kCallStateReceivedCall, PJ_EINVAL},
        {kCallStateAcceptReceived, PJ_EINVAL}, {kCallStateCallActive, PJ_EINVAL},
        {kCallStatePreacceptReceived, PJ_SUCCESS}, {kCallStateCallActiveElseWhere, PJ_SUCCESS},
    };
    pj_uint32_t count = 1;
    for (const StateRow &s : states) {
        ctx_->call_state = s.state;
        ko_call_reject_t rs = reject(PEER_PRIMARY, count);
        EXPECT_EQ(handle_reject_decryption_failure(ctx_, &rs), s.status) << "state " << s.state;
        if (s.status == PJ_SUCCESS)
            ++count;
    }
    EXPECT_TRUE(log_.contains("Receive retry request in invalid call state"));
    ctx_->call_state = kCallStateCalling;

    /* A peer of no participant, and a participant without a saved offer. */
    ko_call_reject_t stranger = reject(PEER_PRIMARY, 4);
    stranger.hdr.peer_user_jid = user_jid("300" KO_END_TEST_USER_SERVER);
    std::strcpy(stranger.hdr.peer_jid, "300" KO_END_TEST_USER_SERVER);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &stranger), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("Receive retry request from unknown peer 300@"));
    stranger.hdr.peer_user_jid = nullptr;
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &stranger), PJ_EINVAL);

    ko_call_participant_set_saved_offer(peer_, nullptr);
    ko_call_reject_t r4 = reject(PEER_PRIMARY, 4);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &r4), PJ_EINVAL);
    /* A saved record of another kind has no destinations to read. */
    offer_->hdr.kind = kMessageTypeAccept;
    ko_call_participant_set_saved_offer(peer_, reinterpret_cast<ko_call_msg *>(offer_));
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &r4), PJ_EINVAL);
    offer_->hdr.kind = kMessageTypeOffer;

    ko_call_reject_t other_call = reject(PEER_PRIMARY, 4);
    std::strcpy(other_call.hdr.call_id, "OTHERCALL");
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &other_call), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("Invalid retry request, peer jid or call id don't match"));
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE), 2u);
}

TEST_F(DecryptionRetryTest, TargetPositionAndCountOrdering)
{
    /* Without destinations only the primary device is a target, at 0. */
    ko_call_reject_t companion = reject(PEER_DEV(1), 1);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &companion), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("not in the list of 0 peer devices."));
    ko_call_reject_t no_device = reject(PEER_PRIMARY, 1);
    no_device.hdr.peer_device_jid = nullptr;
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &no_device), PJ_EIGNORED);

    ko_call_reject_t r = reject(PEER_PRIMARY, 2);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &r), PJ_SUCCESS);
    EXPECT_EQ(offer_->key_count[0], 2u);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &r), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains(
        "Ignoring resend attempt: retry count in reject message 2 <= last retry count 2"));
    ko_call_reject_t lower = reject(PEER_PRIMARY, 1);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &lower), PJ_EIGNORED);
    EXPECT_EQ(offer_->key_count[0], 2u);
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE), 1u);
}

TEST_F(DecryptionRetryTest, MultiDeviceDestinations)
{
    add_destinations({PEER_PRIMARY, PEER_DEV(1), PEER_DEV(2)});

    /* Each destination keeps its own count. */
    ko_call_reject_t third = reject(PEER_DEV(2), 3);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &third), PJ_SUCCESS);
    EXPECT_EQ(offer_->key_count[2], 3u);
    EXPECT_EQ(offer_->key_count[0], 0u);
    ko_call_reject_t first = reject(PEER_PRIMARY, 1);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &first), PJ_SUCCESS);
    EXPECT_EQ(offer_->key_count[0], 1u);

    ko_call_reject_t unknown = reject(PEER_DEV(7), 1);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &unknown), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("not in the list of 3 peer devices."));

    /* Destinations without the multi-device setting. */
    ctx_->app_settings.multi_device = 0;
    ko_call_reject_t second = reject(PEER_DEV(1), 1);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &second), PJ_EBUG);
    EXPECT_EQ(offer_->key_count[1], 0u);
}

TEST_F(DecryptionRetryTest, EventRecordBytes)
{
    add_destinations({PEER_PRIMARY, PEER_DEV(1)});
    ko_call_reject_t r = reject(PEER_DEV(1), 3);
    ASSERT_EQ(handle_reject_decryption_failure(ctx_, &r), PJ_SUCCESS);
    const auto *e = last_event(KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->data.size(), 160u);
    std::vector<pj_uint8_t> want(160, 0);
    std::memcpy(&want[0], KO_END_TEST_CALL_ID, std::strlen(KO_END_TEST_CALL_ID));
    std::memcpy(&want[64], PEER_DEV(1), std::strlen(PEER_DEV(1)));
    std::memcpy(&want[144], &r.hdr.peer_device_jid, sizeof(void *));
    const pj_uint8_t tail[8] = {0xde, 0xad, 0xbe, 0xef, 3, 0, 0, 0};
    std::memcpy(&want[152], tail, 8);
    EXPECT_EQ(e->data, want);
    EXPECT_TRUE(log_.contains("handle_reject_decryption_failure, retry_count: 3"));
}

TEST_F(DecryptionRetryTest, NonMultiDeviceModeKeepsTheCountWithoutEvent)
{
    ko_call_set_non_md_mode(1);
    ko_call_reject_t r = reject(PEER_PRIMARY, 1);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &r), PJ_SUCCESS);
    EXPECT_EQ(offer_->key_count[0], 1u);
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE), 0u);
}

TEST_F(DecryptionRetryTest, CallIdWithoutTerminatorStaysInItsField)
{
    ko_call_reject_t r = reject(PEER_PRIMARY, 1);
    std::memset(r.hdr.call_id, 'C', sizeof(r.hdr.call_id));
    std::memset(offer_->hdr.call_id, 'C', sizeof(offer_->hdr.call_id));
    ASSERT_EQ(handle_reject_decryption_failure(ctx_, &r), PJ_SUCCESS);
    const auto *e = last_event(KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->data[62], 'C');
    EXPECT_EQ(e->data[63], 0);
}

/* ---------------------------------------------- call log and bytes */

class CallLogTest : public CallEndTest
{
};

TEST_F(CallLogTest, TxRxBytes)
{
    pj_uint64_t tx = 7, rx = 7;
    EXPECT_EQ(get_total_tx_rx_bytes(nullptr, &tx, &rx), PJ_EINVAL);
    EXPECT_EQ(get_total_tx_rx_bytes(ctx_, nullptr, &rx), PJ_EINVAL);
    EXPECT_EQ(get_total_tx_rx_bytes(ctx_, &tx, nullptr), PJ_EINVAL);
    ctx_->call_state = kCallStateCalling;
    EXPECT_EQ(get_total_tx_rx_bytes(ctx_, &tx, &rx), KO_CALL_ENOTACTIVE);
    EXPECT_EQ(tx, 0u);
    EXPECT_EQ(rx, 0u);
    ctx_->call_state = kCallStateCallActive;
    EXPECT_EQ(get_total_tx_rx_bytes(ctx_, &tx, &rx), PJ_SUCCESS);
    ctx_->call_state = kCallStateNone;
}

TEST_F(CallLogTest, RecordOfAnActiveCallerCall)
{
    start_caller_call();
    ko_call_group_set_offer_transaction_id(ctx_->group, 17);
    ctx_->video_enabled = 1;
    ASSERT_EQ(change_call_state(ctx_, kCallStateCallActive, nullptr), PJ_SUCCESS);
    ctx_->call_result = kCallResultConnected;

    ko_call_log_event_t ev;
    pj_bzero(&ev, sizeof(ev));
    fill_call_log_event_for_ending_call(ctx_, &ev);
    EXPECT_EQ(ev.caller_status, 0);
    EXPECT_STREQ(ev.initial_peer_raw_jid, KO_END_TEST_PEER);
    EXPECT_EQ(ev.video_enabled, 1);
    EXPECT_EQ(ev.initial_group_transaction_id, 17);
    EXPECT_GE(ev.call_duration, 0);
    EXPECT_EQ(ev.result, kCallLogConnected);
    EXPECT_EQ(ev.tx_bytes, 0u);
    EXPECT_EQ(ev.group_call_log_count, 0);
    EXPECT_TRUE(log_.contains("fill_call_log_event_for_ending_call call side caller, kom result "
                              "type: Connected, call log result type: kCallLogConnected, "
                              "group_call_log_count: 0 "));
}

TEST_F(CallLogTest, RecordOfACalleeCallNeverActive)
{
    ASSERT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), PJ_SUCCESS);
    ctx_->call_state = kCallStateReceivedCall;
    ctx_->call_result = kCallResultPeerBusy;
    ko_call_log_event_t ev;
    pj_bzero(&ev, sizeof(ev));
    fill_call_log_event_for_ending_call(ctx_, &ev);
    EXPECT_EQ(ev.caller_status, 1);
    EXPECT_EQ(ev.call_duration, -1);
    EXPECT_EQ(ev.result, kCallLogMissed);
    EXPECT_STREQ(ev.initial_peer_raw_jid, "");
    EXPECT_EQ(ev.initial_group_transaction_id, -1);
    ctx_->call_state = kCallStateNone;
}

} // namespace
