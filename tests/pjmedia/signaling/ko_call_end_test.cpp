/*
 * Checks how a call comes to its end: by this side, by a peer's reject or terminate, or because a
 * device in the call changed its identity. The two table tests need no engine; the others run on
 * the fixture's context, call one function and then compare the recorded events, the sent stanzas,
 * the log and the context's fields. A finished call releases its pool and empties the context, so
 * pool objects are read before the end and one test can run several calls in turn. The retry tests
 * also rely on the peer's saved offer, which holds the last retry count for each destination.
 */
#include "ko_call_end_fixture.h"
#include "ko_test_endpt.h"
#include "../stream/stream_fixture.h"

#include <pjmedia/call/ko_call_history.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/stream/stream.h>

#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_message_buffer.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/transport/ko_transport_srtp.h>

#include <pj/errno.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using ko_test::CallEndTest;

// The argument is turned into text as written, so it must be a literal number: PEER_DEV(2) gives
// "200.2:2" followed by the server. Device 0 is the primary one, the others are companions.
#define PEER_DEV(n) "200." #n ":" #n KO_END_TEST_USER_SERVER
#define PEER_PRIMARY "200.0:0" KO_END_TEST_USER_SERVER

/* ------------------------------------------------------------ tables */

TEST(CallEndSteps, ReasonTable)
{
    // Each value is a set of bits, one per step of the end. Compared with
    // ReasonCodesRunTheirSteps, codes with 0x02 (5 and 6) post the call log, 0x04 (6 alone) the
    // state change, and codes with 0x08 release the call. Code 4 and values outside the table give
    // no steps.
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
    // Every state is tried twice. A state counts as in progress unless it is None or
    // CallActiveElseWhere, and call_ending overrides all of them, so a call on its way out is no
    // longer in progress.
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

// Pins the byte layout of the record handed to the application, so a moved or resized field shows
// up here.
TEST_F(RejectEventTest, RecordLayoutAndContent)
{
    ASSERT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), PJ_SUCCESS);
    ko_call_jid *peer = user_jid(KO_END_TEST_PEER);
    send_call_reject_received_event(ctx_, peer, "CID-9", "busy");
    const auto *e = last_event(KO_CALL_EVENT_REJECT_RECEIVED);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->data.size(), 280u);

    // The fields start at 0 for the call id, 64 for the jid text, 144 for the jid pointer and 152
    // for the reason. The whole record is compared, so stray bytes after a short text fail as
    // well.
    std::vector<pj_uint8_t> want(280, 0);
    std::memcpy(&want[0], "CID-9", 5);
    std::memcpy(&want[64], KO_END_TEST_PEER, std::strlen(KO_END_TEST_PEER));
    // The record carries the address of the jid, not its contents. It takes eight bytes here,
    // which is why the reason starts at 144 + 8 = 152.
    std::memcpy(&want[144], &peer, sizeof(peer));
    std::memcpy(&want[152], "busy", 4);
    EXPECT_EQ(e->data, want);

    /* Without a reason the field stays empty; NULL arguments post nothing. */
    send_call_reject_received_event(ctx_, peer, "CID-9", nullptr);
    EXPECT_EQ(last_event(KO_CALL_EVENT_REJECT_RECEIVED)->data[152], 0);
    // Each of the three calls below leaves out a different required argument, so an unchanged
    // event count covers them all.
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
    // Gives the peer a saved offer, without which a retry is refused. It comes zeroed from the
    // call pool: no destinations yet, and each key_count at 0, so a first retry with count 1 is
    // already higher.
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

    // The order of the texts matters: a jid's position in the list is also the index of its retry
    // count in key_count.
    void add_destinations(std::initializer_list<const char *> texts)
    {
        for (const char *t : texts)
            offer_->destinations.jids[offer_->destinations.count++] = device(t);
    }

    // Builds a retry request that would be accepted, given a device the offer knows and a count
    // above the last one. The tests then spoil one field at a time. The user jid is the peer
    // whatever the device.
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
        // A pattern that is easy to recognise; EventRecordBytes looks for the same four bytes at
        // offset 152.
        const pj_uint8_t reg[4] = {0xde, 0xad, 0xbe, 0xef};
        std::memcpy(r.registration, reg, 4);
        return r;
    }

    ko_call_participant_t *peer_ = nullptr;
    ko_call_offer_t *offer_ = nullptr;
};

TEST_F(DecryptionRetryTest, RetryCountMustBeOneToFour)
{
    // The valid range is 1 to 4. The count is unsigned, so the largest value must be caught as too
    // high and not read as minus one.
    for (pj_uint32_t count : {0u, 5u, 0xFFFFFFFFu}) {
        ko_call_reject_t r = reject(PEER_PRIMARY, count);
        EXPECT_EQ(handle_reject_decryption_failure(ctx_, &r), PJ_EINVAL) << count;
    }
    EXPECT_TRUE(log_.contains("Invalid retry count 5"));
    // The counts have to rise, since a count that is not above the last one is ignored. Count 1
    // still passes here, so the invalid requests above did not touch the stored count.
    for (pj_uint32_t count = 1; count <= 4; ++count) {
        ko_call_reject_t r = reject(PEER_PRIMARY, count);
        EXPECT_EQ(handle_reject_decryption_failure(ctx_, &r), PJ_SUCCESS) << count;
    }
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE), 4u);
}

// Goes through the preconditions of a retry one at a time and puts each back before the next.
// PJ_EIGNORED means the request came too late to matter, PJ_EINVAL that it does not fit the call.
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
    // Moves on only after a success, because an accepted count cannot be used twice. The two
    // accepted states take 1 and 2, so the later requests with 4 are not refused for their count.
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
    // Both forms of the peer's address are changed, so the request names a stranger throughout.
    // Below, a missing user jid gets the same answer as an unknown one.
    stranger.hdr.peer_user_jid = user_jid("300" KO_END_TEST_USER_SERVER);
    std::strcpy(stranger.hdr.peer_jid, "300" KO_END_TEST_USER_SERVER);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &stranger), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("Receive retry request from unknown peer 300@"));
    stranger.hdr.peer_user_jid = nullptr;
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &stranger), PJ_EINVAL);

    // The participant is known but nothing is left to resend, so the request is refused although
    // its fields are all valid.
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
    // The two events are those of the accepted states above; no refused request reached the
    // application.
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE), 2u);
}

TEST_F(DecryptionRetryTest, TargetPositionAndCountOrdering)
{
    /* Without destinations only the primary device is a target, at 0. */
    ko_call_reject_t companion = reject(PEER_DEV(1), 1);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &companion), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("not in the list of 0 peer devices."));
    // Without a device jid there is no position to look up, so the request is ignored rather than
    // treated as the primary device's.
    ko_call_reject_t no_device = reject(PEER_PRIMARY, 1);
    no_device.hdr.peer_device_jid = nullptr;
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &no_device), PJ_EIGNORED);

    // Starting at 2 is accepted because the stored count is 0; the counts need not be consecutive.
    // After that 2 again and 1 are both ignored, and the stored 2 is not lowered.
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
    // Fixes the positions used below: the primary device at 0 and the companions at 1 and 2.
    add_destinations({PEER_PRIMARY, PEER_DEV(1), PEER_DEV(2)});

    /* Each destination keeps its own count. */
    ko_call_reject_t third = reject(PEER_DEV(2), 3);
    // Count 3 is stored at index 2 alone. With one count for the whole call, the primary device's
    // later request with count 1 would be refused as too low.
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &third), PJ_SUCCESS);
    EXPECT_EQ(offer_->key_count[2], 3u);
    EXPECT_EQ(offer_->key_count[0], 0u);
    ko_call_reject_t first = reject(PEER_PRIMARY, 1);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &first), PJ_SUCCESS);
    EXPECT_EQ(offer_->key_count[0], 1u);

    // With destinations present, a device must be one of them. The peer's user jid matches here,
    // so it is the device that makes the request be ignored.
    ko_call_reject_t unknown = reject(PEER_DEV(7), 1);
    EXPECT_EQ(handle_reject_decryption_failure(ctx_, &unknown), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("not in the list of 3 peer devices."));

    /* Destinations without the multi-device setting. */
    ctx_->app_settings.multi_device = 0;
    ko_call_reject_t second = reject(PEER_DEV(1), 1);
    // Several destinations contradict a call without multi-device, which is answered with PJ_EBUG.
    // The count at index 1 stays 0, so the refusal comes before anything is stored.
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
    // The record is 64 bytes of call id, 80 of jid text, 8 of jid pointer, 4 of registration and 4
    // of retry count: 64 + 80 + 8 + 4 + 4 = 160.
    std::vector<pj_uint8_t> want(160, 0);
    std::memcpy(&want[0], KO_END_TEST_CALL_ID, std::strlen(KO_END_TEST_CALL_ID));
    std::memcpy(&want[64], PEER_DEV(1), std::strlen(PEER_DEV(1)));
    std::memcpy(&want[144], &r.hdr.peer_device_jid, sizeof(void *));
    // The four registration bytes as sent, then the count 3 as a 32-bit number with its lowest
    // byte first.
    const pj_uint8_t tail[8] = {0xde, 0xad, 0xbe, 0xef, 3, 0, 0, 0};
    std::memcpy(&want[152], tail, 8);
    EXPECT_EQ(e->data, want);
    EXPECT_TRUE(log_.contains("handle_reject_decryption_failure, retry_count: 3"));
}

// The retry is accepted and its count stored, so the same count could not be used again, but the
// application is not told.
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
    // Fills the id to its last byte, without a terminator. Request and saved offer get the same
    // bytes while the context keeps its own id, so the success shows that the request is compared
    // with the offer.
    std::memset(r.hdr.call_id, 'C', sizeof(r.hdr.call_id));
    std::memset(offer_->hdr.call_id, 'C', sizeof(offer_->hdr.call_id));
    ASSERT_EQ(handle_reject_decryption_failure(ctx_, &r), PJ_SUCCESS);
    const auto *e = last_event(KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE);
    ASSERT_NE(e, nullptr);
    // The event's id field has 64 bytes: 63 characters are kept and the last byte is the
    // terminator, so the text cannot run on into the jid that follows.
    EXPECT_EQ(e->data[62], 'C');
    EXPECT_EQ(e->data[63], 0);
}

/* ---------------------------------------------- call log and bytes */

class CallLogTest : public CallEndTest
{
};

TEST_F(CallLogTest, TxRxBytes)
{
    // Starting from 7 shows that the outputs are really written: a call that is not active returns
    // an error and still sets both to 0.
    pj_uint64_t tx = 7, rx = 7;
    EXPECT_EQ(get_total_tx_rx_bytes(nullptr, &tx, &rx), PJ_EINVAL);
    EXPECT_EQ(get_total_tx_rx_bytes(ctx_, nullptr, &rx), PJ_EINVAL);
    EXPECT_EQ(get_total_tx_rx_bytes(ctx_, &tx, nullptr), PJ_EINVAL);
    ctx_->call_state = kCallStateCalling;
    EXPECT_EQ(get_total_tx_rx_bytes(ctx_, &tx, &rx), KO_CALL_ENOTACTIVE);
    EXPECT_EQ(tx, 0u);
    EXPECT_EQ(rx, 0u);
    // An active call without any transport is no error.
    ctx_->call_state = kCallStateCallActive;
    EXPECT_EQ(get_total_tx_rx_bytes(ctx_, &tx, &rx), PJ_SUCCESS);
    // The state was assigned by hand with no call set up behind it, so it is taken back before the
    // fixture tears down.
    ctx_->call_state = kCallStateNone;
}

TEST_F(CallLogTest, RecordOfAnActiveCallerCall)
{
    start_caller_call();
    // An arbitrary number that must reappear in the record; a call without an offer transaction
    // gives -1 instead, as the next test shows.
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
    // A call that was active has a duration of 0 or more, which may well be 0 here. The value -1
    // is kept for calls that were never active.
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
    // is_caller is not set after the set-up, which makes this side the callee: caller_status is 1
    // for the callee and 0 for the caller.
    ASSERT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), PJ_SUCCESS);
    ctx_->call_state = kCallStateReceivedCall;
    ctx_->call_result = kCallResultPeerBusy;
    ko_call_log_event_t ev;
    pj_bzero(&ev, sizeof(ev));
    fill_call_log_event_for_ending_call(ctx_, &ev);
    EXPECT_EQ(ev.caller_status, 1);
    EXPECT_EQ(ev.call_duration, -1);
    // The call's own result is not copied as it is: a peer-busy result on the callee's side is
    // logged as missed.
    EXPECT_EQ(ev.result, kCallLogMissed);
    EXPECT_STREQ(ev.initial_peer_raw_jid, "");
    EXPECT_EQ(ev.initial_group_transaction_id, -1);
    ctx_->call_state = kCallStateNone;
}

/* ------------------------------------------------------------ teardown */

class TeardownTest : public CallEndTest
{
protected:
    // Reads the newest call-log record, or gives null when there is none or its size is wrong. It
    // points into the recorded event, so it is valid until events_ changes.
    const ko_call_log_event_t *call_log() const
    {
        const auto *e = last_event(KO_CALL_EVENT_CALL_ENDING);
        if (!e || e->data.size() != sizeof(ko_call_log_event_t))
            return nullptr;
        return reinterpret_cast<const ko_call_log_event_t *>(e->data.data());
    }
    // Gives the list's size when the event is missing, which sorts it after every recorded one. An
    // order check therefore needs both events to be counted first.
    size_t index_of(int event) const
    {
        for (size_t i = 0; i < events_.size(); ++i)
            if (events_[i].event == event)
                return i;
        return events_.size();
    }
};

TEST_F(TeardownTest, ReasonCodesRunTheirSteps)
{
    // The outcome of each row follows from its bits in ReasonTable: code 5 has the call-log bit
    // but not the notify bit, code 6 has both, and codes 4 and 99 have none.
    struct Row
    {
        int code;
        bool call_log;      /* event 38 */
        bool notify;        /* event 16 */
        bool released;      /* pool gone, context zeroed */
        int state_after;
    } rows[] = {
        {1, false, false, true, kCallStateNone},  {2, false, false, true, kCallStateNone},
        {3, false, false, true, kCallStateNone},  {5, true, false, true, kCallStateNone},
        {6, true, true, true, kCallStateNone},    {7, false, false, true, kCallStateNone},
        {4, false, false, false, kCallStateCalling}, {99, false, false, false, kCallStateCalling},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        start_caller_call();
        // Kept because the context's own pointer is cleared when the end releases the call, and
        // because the rows that do not release it need the pool afterwards.
        pj_pool_t *pool = ctx_->call_pool;
        ASSERT_EQ(end_call_no_msg(ctx_, r.code), PJ_SUCCESS);
        EXPECT_EQ(count_events(KO_CALL_EVENT_CALL_ENDING), r.call_log ? 1u : 0u);
        EXPECT_EQ(count_events(KO_CALL_EVENT_CALL_STATE_CHANGED), r.notify ? 1u : 0u);
        EXPECT_EQ(ctx_->call_state, r.state_after);
        EXPECT_EQ(ctx_->call_pool == nullptr, r.released);
        // The mark is set in every row. A released call loses it when the context is emptied,
        // while a call with no steps to run keeps it at 1.
        EXPECT_EQ(ctx_->call_ending, r.released ? 0u : 1u);
        if (r.released) {
            EXPECT_EQ(get_self_participant(ctx_), nullptr);
        } else {
            // No step released this call, so the test does it. The context lets go of the pool
            // first and does not keep a pointer to freed memory.
            ctx_->call_pool = nullptr;
            pj_pool_release(pool);
        }
    }
}

/* With history storage on, the end saves the call's record into the
 * history the call holds, or says there is none; off, neither. */
TEST_F(TeardownTest, HistoryRecordIsSavedWhenStorageIsOn)
{
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/ko_end_history_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Storage off with a history present saves nothing and logs nothing. Storage on without one
    // logs a single skip line, and with one a single save. Each case ends a new call.
    struct Case
    {
        int enabled;
        bool history;
        size_t saved;
        size_t skipped;
    } const cases[] = {{0, true, 0, 0}, {1, false, 0, 1}, {1, true, 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.enabled) + (c.history ? " history" : ""));
        start_caller_call();
        ctx_->voip_params.history_storage.enabled = c.enabled;
        ko_voip_history_t *h = nullptr;
        // The history comes from a pool of the test and not from the call's, so it survives the
        // end of the call and the test destroys it afterwards.
        if (c.history) {
            ASSERT_EQ(ko_voip_history_create(pool("history"), tmpl, &h), PJ_SUCCESS);
            ctx_->call_history = h;
        }
        // The log lines are counted per case, so those of the case before must be gone.
        log_.clear();
        ASSERT_EQ(end_call(ctx_), PJ_SUCCESS);
        EXPECT_EQ(log_.count("calling ko_voip_history_save_call_record start"), c.saved);
        EXPECT_EQ(log_.count("calling ko_voip_history_save_call_record end"), c.saved);
        EXPECT_EQ(log_.count("ko_voip_history not initialized"), c.skipped);
        if (h)
            EXPECT_EQ(ko_voip_history_destroy(h), PJ_SUCCESS);
    }
    std::error_code ec;
    // With the error code argument a failed removal does not throw, so a leftover directory cannot
    // fail the test.
    std::filesystem::remove_all(tmpl, ec);
}

TEST_F(TeardownTest, EndingCallIsNotEndedTwice)
{
    start_caller_call();
    // No status used here is -1, so a changed value proves that the hook ran and the nested call
    // returned.
    int nested = -1;
    // Ends the call again from inside its own call-log event, as an application might do in its
    // callback. The teardown is half done at that moment.
    on_event_ = [&](int event) {
        if (event == KO_CALL_EVENT_CALL_ENDING)
            nested = end_call_no_msg(ctx_, KO_CALL_END_REASON_END);
    };
    ASSERT_EQ(end_call(ctx_), PJ_SUCCESS);
    EXPECT_EQ(nested, PJ_SUCCESS);
    EXPECT_EQ(count_events(KO_CALL_EVENT_CALL_ENDING), 1u);
    EXPECT_EQ(count_events(KO_CALL_EVENT_CALL_STATE_CHANGED), 1u);
    // The nested call logs its start and returns before the final line, hence two starts and one
    // end.
    EXPECT_EQ(log_.count("end_call_no_msg start"), 2u);
    EXPECT_EQ(log_.count("end_call_no_msg end"), 1u);

    /* A context marked ending is left alone. */
    start_caller_call();
    ctx_->call_ending = 1;
    pj_pool_t *pool = ctx_->call_pool;
    // Returns success and does nothing: pool, state and events stay as they were. The mark alone
    // decides this, whoever set it.
    EXPECT_EQ(end_call_no_msg(ctx_, KO_CALL_END_REASON_END), PJ_SUCCESS);
    EXPECT_EQ(ctx_->call_pool, pool);
    EXPECT_EQ(ctx_->call_state, kCallStateCalling);
    EXPECT_EQ(count_events(KO_CALL_EVENT_CALL_ENDING), 0u);
}

TEST_F(TeardownTest, ActiveCallEndsWithStateAndCallLogEvents)
{
    start_caller_call();
    ko_call_group_set_offer_transaction_id(ctx_->group, 9);
    ctx_->video_enabled = 1;
    // Must come back as the record's user_rating_interval, since this call becomes active.
    // CallNeverActiveHasNoDurationNorRating sets the same 30 and gets -1.
    ctx_->fs_upload.userrate_interval = 30;
    ASSERT_EQ(change_call_state(ctx_, kCallStateCallActive, nullptr), PJ_SUCCESS);
    ctx_->call_result = kCallResultConnected;
    // Drops the state event of becoming active, so the one counted below belongs to the end.
    events_.clear();

    ASSERT_EQ(end_call(ctx_), PJ_SUCCESS);
    ASSERT_EQ(count_events(KO_CALL_EVENT_CALL_ENDING), 1u);
    ASSERT_EQ(count_events(KO_CALL_EVENT_CALL_STATE_CHANGED), 1u);
    // The call log goes out first, so an application that hears of the state change already has
    // the record. Both counts were checked above, so neither index stands for a missing event.
    EXPECT_LT(index_of(KO_CALL_EVENT_CALL_ENDING), index_of(KO_CALL_EVENT_CALL_STATE_CHANGED));
    const ko_call_log_event_t *ev = call_log();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->result, kCallLogConnected);
    EXPECT_EQ(ev->caller_status, 0);
    EXPECT_EQ(ev->video_enabled, 1);
    EXPECT_GE(ev->call_duration, 0);
    EXPECT_STREQ(ev->initial_peer_raw_jid, KO_END_TEST_PEER);
    EXPECT_EQ(ev->initial_group_transaction_id, 9);
    EXPECT_EQ(ev->user_rating_interval, 30);
    EXPECT_EQ(ev->group_call_log_count, 0);
    EXPECT_TRUE(log_.contains("Call duration: "));
    EXPECT_TRUE(log_.contains("Call end, duration: "));
    EXPECT_EQ(ctx_->call_state, kCallStateNone);
}

TEST_F(TeardownTest, CallNeverActiveHasNoDurationNorRating)
{
    start_caller_call();
    // A rating interval alone is not enough: a call that never became active reports -1 for it, as
    // for the duration, and is logged as missed.
    ctx_->fs_upload.userrate_interval = 30;
    ASSERT_EQ(end_call(ctx_), PJ_SUCCESS);
    const ko_call_log_event_t *ev = call_log();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->call_duration, -1);
    EXPECT_EQ(ev->user_rating_interval, -1);
    EXPECT_EQ(ev->result, kCallLogMissed);
    EXPECT_FALSE(log_.contains("Call duration: "));
}

TEST_F(TeardownTest, ContextIsEmptyAfterTheEnd)
{
    start_caller_call();
    // Group and pool factory belong to the context for longer than one call. The same pointers
    // must be there after the rest has been emptied.
    ko_call_group_t *group = ctx_->group;
    pj_pool_factory *factory = ctx_->pool_factory;
    // Padding and poll timeout are moved off their resting values first. The end must turn the
    // padding off and bring the timeout from 20 back to 500; otherwise one call's settings would
    // reach the next.
    ASSERT_EQ(pj_pool_factory_set_padding(factory, 0x7), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_endpt_set_poll_timeout(ctx_->endpt, 20), PJ_SUCCESS);
    ASSERT_EQ(ko_test::make_call_tones(ctx_, ctx_->call_pool), PJ_SUCCESS);
    // A tone is playing when the call ends, so the teardown has to deal with a tone port in use
    // and not just an idle one.
    ASSERT_EQ(tone_playback_manager_start_tone(ctx_->tone_manager, KO_TONE_BUSY), PJ_SUCCESS);

    ASSERT_EQ(end_call(ctx_), PJ_SUCCESS);
    /* The tone port leaves the bridge before the bridge goes. */
    std::vector<std::string> order;
    // Collects the teardown steps in the order they were logged. This call has no sound port, so
    // the first of the three texts must not appear, and the exact comparison below would catch it.
    for (const ko_test::LogLine &l : log_.lines())
        for (const char *step : {"Disconnecting sound port", "Destroying ringback port",
                                 "Destroying conf bridge"})
            if (l.text.find(step) != std::string::npos)
                order.push_back(step);
    EXPECT_EQ(order, (std::vector<std::string>{"Destroying ringback port",
                                               "Destroying conf bridge"}));
    EXPECT_EQ(ctx_->call_pool, nullptr);
    EXPECT_EQ(ctx_->call_state, kCallStateNone);
    EXPECT_STREQ(ctx_->call_id, "");
    EXPECT_STREQ(ctx_->peer_jid_text, "");
    EXPECT_EQ(ctx_->is_caller, 0u);
    EXPECT_EQ(ctx_->call_ending, 0u);
    EXPECT_EQ(ctx_->tone_manager, nullptr);
    // The group object stays but is empty: it counts no participants, and none are left allocated
    // either.
    EXPECT_EQ(ctx_->group, group);
    EXPECT_EQ(ctx_->pool_factory, factory);
    EXPECT_EQ(ko_call_group_get_participant_count(group), 0u);
    EXPECT_EQ(ko_call_group_get_allocated_count(group), 0u);
    EXPECT_FALSE(pj_pool_factory_padding_on(factory));
    EXPECT_EQ(pjmedia_endpt_get_poll_timeout(ctx_->endpt), 500);
}

TEST_F(TeardownTest, MessageBufferLearnsTheEnd)
{
    start_caller_call();
    // The buffer is not part of the call, so it can keep the id after the context's own call_id
    // has been emptied.
    MessageBuffer *buf = ko_call_get_message_buffer();
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(end_call(ctx_), PJ_SUCCESS);
    bool found = false;
    for (const auto &id : buf->terminated_ids)
        found = found || std::strncmp(id, KO_END_TEST_CALL_ID, sizeof(id)) == 0;
    EXPECT_TRUE(found);
}

TEST_F(TeardownTest, WorkersStopWithTheStreamMutexReleased)
{
    start_caller_call();
    // Asks the end to stop the endpoint's polling thread too. The thread is checked to exist
    // first, as its absence afterwards would otherwise prove nothing.
    ctx_->voip_params.enable_stop_endpt_polling_for_graceful_exit = 1;
    ASSERT_NE(pjmedia_endpt_get_thread(ctx_->endpt, 0), nullptr);
    ko_mutex_t *stream = ko_call_stream_mutex();
    // The fixture already holds the mutex once. At two levels a single unlock does not free it for
    // another thread, so the end has to deal with the full depth.
    ASSERT_EQ(ko_mutex_lock(stream), PJ_SUCCESS);   /* held twice now */

    ASSERT_EQ(end_call(ctx_), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("endpoint polling thread stopped"));
    EXPECT_EQ(pjmedia_endpt_get_thread(ctx_->endpt, 0), nullptr);
    // The caller's depth must be the same after the end as before it, or the unlocks here and in
    // TearDown would no longer match.
    EXPECT_EQ(stream->lock_count, 2);
    EXPECT_EQ(ctx_->call_state, kCallStateNone);
    EXPECT_EQ(ko_mutex_unlock(stream), PJ_SUCCESS);
}

TEST_F(TeardownTest, MissingStreamMutexIsLogged)
{
    start_caller_call();
    // Breaks the rule that the stream mutex is held during the end. The call is ended all the
    // same, and the missing lock is reported as an anomaly.
    ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    EXPECT_EQ(end_call(ctx_), PJ_SUCCESS);
    // take_anomaly hands over the expected error. The mutex is then locked again because TearDown
    // unlocks it.
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_NOT_LOCKED);
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
}


TEST_F(TeardownTest, TransportsStopThenGoOnce)
{
    // The stop line names the active transport: the P2P transport itself in the first row, the
    // SRTP transport in the second, where both exist.
    struct Row
    {
        bool srtp;
        const char *stop_line;
    } rows[] = {{false, "Stopping P2P transport"}, {true, "Stopping SRTP transport"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.stop_line);
        start_caller_call();
        log_.clear();
        ASSERT_EQ(ko_test::make_p2p_transport(&ctx_->transport_p2p), PJ_SUCCESS);
        if (r.srtp) {
            ASSERT_EQ(ko_transport_srtp_create(ctx_->call_pool, &ctx_->transport_srtp),
                      PJ_SUCCESS);
        }
        // The end stops the call through this pointer. In the SRTP row the P2P transport is not
        // the active one, yet it must still send its unbinds once and be destroyed once.
        ctx_->active_transport = r.srtp ? ctx_->transport_srtp : ctx_->transport_p2p;

        ASSERT_EQ(end_call(ctx_), PJ_SUCCESS);
        EXPECT_EQ(log_.count(r.stop_line), 1u);
        EXPECT_EQ(log_.count("Sending relay unbinds"), 1u);
        EXPECT_EQ(log_.count("Destroying SRTP transport"), r.srtp ? 1u : 0u);
        /* The P2P transport is destroyed once, whichever chain it ended. */
        EXPECT_EQ(log_.count("Destroying P2P transport"), 1u);
        EXPECT_EQ(log_.count("Stopping upnp port mapping"), 1u);
        // All three pointers are cleared, also where two of them named the same transport, so
        // nothing refers to a transport that is gone.
        EXPECT_EQ(ctx_->transport_p2p, nullptr);
        EXPECT_EQ(ctx_->transport_srtp, nullptr);
        EXPECT_EQ(ctx_->active_transport, nullptr);
    }
}

/* An active call's end: when this side ended it, three BYEs with the
 * reason on self's stream, then every stream goes before the splitter
 * they are attached to. */
TEST_F(TeardownTest, ByesOnSelfStreamThenStreamsGoBeforeTheSplitter)
{
    // The reason text depends on the setup error: none gives the terminated text, any other value
    // used here the setup error text. The last row searches for the prefix both share, so no BYE
    // of either kind can slip through.
    struct Row
    {
        int ended_by_me;
        int setup_error_type;
        const char *reason;
        size_t with_reason;
    } rows[] = {
        {1, KO_CALL_SETUP_ERR_NONE, "KO_CALL_TERMINATED", 3},
        {1, KO_CALL_SETUP_ERR_NONE + 4, "KO_CALL_SETUP_ERROR", 3},
        {0, KO_CALL_SETUP_ERR_NONE, "KO_CALL_", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.reason);
        start_caller_call();
        ko_call_participant_t *peer = get_peer_participant(ctx_);
        ASSERT_NE(peer, nullptr);
        // The peer is marked connected before the streams start, and the checks below make sure
        // that both it and self really have an audio stream to tear down.
        peer->info.state = kParticipantStateConnected;
        // Stands under the splitter and keeps the RTCP packets sent through it. It is declared
        // inside the loop, so it lives until the call of that row has ended.
        stream_test::Member member;
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        ASSERT_EQ(pjmedia_transport_splitter_create(ctx_->endpt, "a/v splitter", &member.base,
                                                    0, nullptr, &cfg, &ctx_->splitter),
                  PJ_SUCCESS);
        ctx_->active_transport = ctx_->splitter;
        ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
        ASSERT_NE(get_self_audio_stream(ctx_), nullptr);
        ASSERT_NE(peer->audio.stream, nullptr);
        // Starting the streams may already have sent packets. Their number is noted here and that
        // many are dropped later, which leaves the packets of the end.
        const size_t before = member.rtcp_copy().size();
        ctx_->call_ended_by_me = r.ended_by_me;
        ctx_->call_setup_error_type = r.setup_error_type;
        log_.clear();

        // Reason 1 tears the media down without a call-log or state event, so this test is about
        // streams and transport alone.
        ASSERT_EQ(end_call_no_msg(ctx_, 1), PJ_SUCCESS);
        std::vector<std::vector<pj_uint8_t>> sent = member.rtcp_copy();
        sent.erase(sent.begin(), sent.begin() + (std::ptrdiff_t)before);
        size_t with_reason = 0;
        // RTCP packets are binary and may hold zero bytes. Building the string from a range keeps
        // them, so the search covers the whole packet.
        for (const auto &pkt : sent)
            with_reason += std::string(pkt.begin(), pkt.end()).find(r.reason) !=
                           std::string::npos;
        EXPECT_EQ(with_reason, r.with_reason);
        /* Self's stream goes first: no report follows the three. */
        ASSERT_EQ(sent.size(), r.with_reason);
        EXPECT_EQ(log_.count("Sending RTCP bye 3 time(s)"), r.ended_by_me ? 1u : 0u);

        // All start at 0. If the splitter's line were missing, splitter_gone would stay 0 and the
        // order check would fail instead of passing by chance.
        size_t last_destroy = 0, splitter_gone = 0, destroyed = 0;
        const std::vector<ko_test::LogLine> lines = log_.lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            // The EXIT line is the one that counts, as it marks a stream's destruction as finished
            // and not merely begun. Two are expected, self's and the peer's.
            if (lines[i].text.find("pjmedia_stream_destroy aud_str_") != std::string::npos &&
                lines[i].text.find("EXIT") != std::string::npos) {
                last_destroy = i;
                ++destroyed;
            }
            if (lines[i].text.find("Destroying splitter transport") != std::string::npos)
                splitter_gone = i;
        }
        EXPECT_EQ(destroyed, 2u);
        EXPECT_LT(last_destroy, splitter_gone);
        EXPECT_EQ(ctx_->splitter, nullptr);
    }
}

/* ------------------------------------------- device identity change */

class IdentityChangeTest : public CallEndTest
{
};

TEST_F(IdentityChangeTest, RingingCallerDropsTheDeviceFromItsOffer)
{
    start_caller_call();
    EXPECT_EQ(notify_device_identity_change(ctx_, nullptr), PJ_EINVAL);
    auto *offer = PJ_POOL_ZALLOC_T(ctx_->call_pool, ko_call_offer_t);
    offer->hdr.kind = kMessageTypeOffer;
    offer->key_len = 4;
    const char *devs[] = {PEER_PRIMARY, PEER_DEV(1), PEER_DEV(2)};
    // Each destination gets its own key bytes and count, 0x10 and 1, 0x11 and 2, 0x12 and 3, so it
    // can be told later which entry was moved where.
    for (int i = 0; i < 3; ++i) {
        offer->destinations.jids[i] = device(devs[i]);
        std::memset(offer->keys[i], 0x10 + i, 4);
        offer->key_count[i] = (pj_uint32_t)(i + 1);
    }
    offer->destinations.count = 3;
    ko_call_participant_set_saved_offer(get_peer_participant(ctx_),
                                        reinterpret_cast<ko_call_msg *>(offer));

    /* A device of no participant changes nothing. */
    EXPECT_EQ(notify_device_identity_change(ctx_, device("300.1:1" KO_END_TEST_USER_SERVER)),
              PJ_SUCCESS);
    EXPECT_EQ(offer->destinations.count, 3u);

    /* The last destination takes the companion's place. */
    EXPECT_EQ(notify_device_identity_change(ctx_, device(PEER_DEV(1))), PJ_SUCCESS);
    // Removing index 1 of three moves the entry at index 2 there with all its parts: jid of device
    // 2, key byte 0x12, count 3. Key and count must move along, since they are found by the jid's
    // index.
    ASSERT_EQ(offer->destinations.count, 2u);
    EXPECT_TRUE(ko_call_jid_equals(offer->destinations.jids[1], device(PEER_DEV(2))));
    EXPECT_EQ(offer->keys[1][0], 0x12);
    EXPECT_EQ(offer->key_count[1], 3u);
    EXPECT_TRUE(log_.contains("notify_device_identity_change: remove companion device at index=1"));

    /* A primary device anywhere but first breaks the list's order. */
    std::swap(offer->destinations.jids[0], offer->destinations.jids[1]);
    // The swap puts the primary device at index 1, which is refused with PJ_EBUG. The list is then
    // swapped back for the regular case.
    EXPECT_EQ(notify_device_identity_change(ctx_, device(PEER_PRIMARY)), PJ_EBUG);
    std::swap(offer->destinations.jids[0], offer->destinations.jids[1]);
    EXPECT_EQ(notify_device_identity_change(ctx_, device(PEER_PRIMARY)), PJ_SUCCESS);
    // Removing the primary device empties the whole list: the companion still in it goes too, 2 to
    // 0. The call goes on ringing and no terminate is sent.
    EXPECT_EQ(offer->destinations.count, 0u);
    EXPECT_EQ(ctx_->call_state, kCallStateCalling);
    EXPECT_EQ(count_sent("terminate"), 0u);
}

TEST_F(IdentityChangeTest, GroupCallLooksOnlyAtConnectedParticipants)
{
    start_caller_call();
    // From here the participants' states decide. The device matches the peer's active one both
    // times, and what changes the outcome is that the peer is connected at the second.
    ctx_->is_group_call_created_on_server = 1;
    ko_call_participant_t *peer = get_peer_participant(ctx_);
    peer->active_device.device_jid = device(PEER_DEV(1));
    EXPECT_EQ(notify_device_identity_change(ctx_, device(PEER_DEV(1))), PJ_SUCCESS);
    EXPECT_EQ(ctx_->call_state, kCallStateCalling);
    peer->info.state = kParticipantStateConnected;
    EXPECT_EQ(notify_device_identity_change(ctx_, device(PEER_DEV(1))), PJ_SUCCESS);
    // The peer is told once, and the end has emptied the context, which is why the state reads
    // None.
    EXPECT_EQ(count_sent("terminate"), 1u);
    EXPECT_EQ(ctx_->call_state, kCallStateNone);
}

TEST_F(IdentityChangeTest, AnsweringDeviceChangedEndsTheCall)
{
    start_caller_call();
    ctx_->callee_device_determined = 1;
    ko_call_participant_t *peer = get_peer_participant(ctx_);
    // Once the callee's device is determined, the changed device is compared with this one and no
    // longer with the offer's destinations.
    peer->active_device.device_jid = device(PEER_DEV(1));

    /* The primary device is not the one in the call while a companion
     * answered: the call ends. */
    EXPECT_EQ(notify_device_identity_change(ctx_, device(PEER_DEV(2))), PJ_SUCCESS);
    EXPECT_EQ(ctx_->call_state, kCallStateCalling);
    EXPECT_EQ(count_sent("terminate"), 0u);
    // This is the device that answered, so the call cannot go on with it: one terminate goes out
    // and the call ends with one log record. Device 2 above is the same user's but not in the
    // call, and changed nothing.
    EXPECT_EQ(notify_device_identity_change(ctx_, device(PEER_DEV(1))), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("becomes invalid, ending current call"));
    EXPECT_EQ(count_sent("terminate"), 1u);
    EXPECT_EQ(ctx_->call_state, kCallStateNone);
    EXPECT_EQ(count_events(KO_CALL_EVENT_CALL_ENDING), 1u);
}

/* ------------------------------------------------ incoming reject */

class IncomingRejectTest : public CallEndTest
{
protected:
    // A busy reject starts a tone, so the call needs its tone manager. It is made from the call
    // pool, so the call has to be started first.
    void SetUp() override
    {
        CallEndTest::SetUp();
        start_caller_call();
        ASSERT_EQ(ko_test::make_call_tones(ctx_, ctx_->call_pool), PJ_SUCCESS);
    }
    // The retry count stays 0, which is not valid for a retry, so a test that wants one sets it
    // after this call. An empty reason stands for the user's own reject.
    ko_call_reject_t reject(const char *from_device, const char *reason)
    {
        ko_call_reject_t r;
        pj_bzero(&r, sizeof(r));
        r.hdr.kind = kMessageTypeReject;
        std::strcpy(r.hdr.call_id, KO_END_TEST_CALL_ID);
        std::strcpy(r.hdr.peer_jid, from_device);
        r.hdr.peer_user_jid = user_jid(KO_END_TEST_PEER);
        r.hdr.peer_device_jid = device(from_device);
        std::strcpy(r.reason, reason);
        return r;
    }
};

TEST_F(IncomingRejectTest, BusyStartsTheBusyToneAndKeepsTheCall)
{
    ko_call_reject_t r = reject(PEER_PRIMARY, "busy");
    EXPECT_EQ(handle_incoming_reject(ctx_, &r), PJ_SUCCESS);
    EXPECT_TRUE(tone_playback_manager_query_tone(ctx_->tone_manager, KO_TONE_BUSY));
    const auto *e = last_event(KO_CALL_EVENT_REJECT_RECEIVED);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(&e->data[152]), "busy");
    EXPECT_EQ(ctx_->call_result, kCallResultPeerBusy);
    // Despite the log text, the reject does not end the call here: it posts the event, sets the
    // result and starts the tone. State and pool stay, and the tone manager needs that pool to
    // play on.
    EXPECT_EQ(ctx_->call_state, kCallStateCalling);
    EXPECT_NE(ctx_->call_pool, nullptr);
    EXPECT_TRUE(log_.contains("Received call reject (reason: busy), msg type 4, ending the call"));
}

TEST_F(IncomingRejectTest, CompanionDeviceRejectWithReasonIsIgnored)
{
    ko_call_reject_t r = reject(PEER_DEV(1), "busy");
    EXPECT_EQ(handle_incoming_reject(ctx_, &r), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Ignoring non user reject from companion device"));
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECT_RECEIVED), 0u);
    EXPECT_FALSE(tone_playback_manager_query_tone(ctx_->tone_manager, KO_TONE_BUSY));
    // Missed is the result the call already had, so the ignored reject left no trace in it.
    EXPECT_EQ(ctx_->call_result, kCallResultMissed);

    /* Without a reason it is the user's own reject. */
    ko_call_reject_t plain = reject(PEER_DEV(1), "");
    // The same companion device, now with an empty reason, is taken seriously: the event is posted
    // and the result becomes rejected by the user.
    EXPECT_EQ(handle_incoming_reject(ctx_, &plain), PJ_SUCCESS);
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECT_RECEIVED), 1u);
    EXPECT_EQ(ctx_->call_result, kCallResultRejectedByUser);
}

TEST_F(IncomingRejectTest, DecryptionFailureRetryOrFallThrough)
{
    auto *offer = PJ_POOL_ZALLOC_T(ctx_->call_pool, ko_call_offer_t);
    offer->hdr.kind = kMessageTypeOffer;
    std::strcpy(offer->hdr.call_id, KO_END_TEST_CALL_ID);
    ko_call_participant_set_saved_offer(get_peer_participant(ctx_),
                                        reinterpret_cast<ko_call_msg *>(offer));

    ko_call_reject_t retry = reject(PEER_PRIMARY, "enc");
    // A valid first retry is handled as a request to resend: the application gets the
    // decryption-failure event and no reject event.
    retry.count = 1;
    EXPECT_EQ(handle_incoming_reject(ctx_, &retry), PJ_SUCCESS);
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE), 1u);
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECT_RECEIVED), 0u);
    /* The same count again is ignored and goes no further. */
    EXPECT_EQ(handle_incoming_reject(ctx_, &retry), PJ_EIGNORED);
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECT_RECEIVED), 0u);

    /* A retry that cannot be made is an end-to-end reject. */
    ko_call_reject_t bad = reject(PEER_PRIMARY, "enc");
    // Count 9 is outside 1 to 4, so no retry is possible and the reject is processed as a final
    // one. The caller still gets the retry's PJ_EINVAL, although the event went out and the result
    // was set.
    bad.count = 9;
    EXPECT_EQ(handle_incoming_reject(ctx_, &bad), PJ_EINVAL);
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECT_RECEIVED), 1u);
    EXPECT_EQ(ctx_->call_result, kCallResultRejectedE2E);
}

TEST_F(IncomingRejectTest, GroupCallKeepsItsResult)
{
    // In a group call one member's reject does not decide the outcome. The application still hears
    // of it, but the result stays at its starting value.
    ctx_->is_group_call = 1;
    ko_call_reject_t r = reject(PEER_PRIMARY, "tos");
    EXPECT_EQ(handle_incoming_reject(ctx_, &r), PJ_SUCCESS);
    EXPECT_EQ(count_events(KO_CALL_EVENT_REJECT_RECEIVED), 1u);
    EXPECT_EQ(ctx_->call_result, kCallResultMissed);
}

/* ------------------------------------------------ incoming terminate */

class IncomingTerminateTest : public CallEndTest
{
protected:
    // Builds a terminate from the given device of the peer. Its jids come from the call pool, so a
    // call must be running, and the message is of no use once that call has ended.
    ko_call_terminate_t terminate(const char *from_device, const char *reason)
    {
        ko_call_terminate_t t;
        pj_bzero(&t, sizeof(t));
        t.hdr.kind = kMessageTypeTerminate;
        std::strcpy(t.hdr.call_id, KO_END_TEST_CALL_ID);
        std::strcpy(t.hdr.peer_jid, from_device);
        t.hdr.peer_user_jid = user_jid(KO_END_TEST_PEER);
        t.hdr.peer_device_jid = device(from_device);
        std::strcpy(t.reason, reason);
        return t;
    }
};

TEST_F(IncomingTerminateTest, CompanionDeviceWhileRingingIsIgnored)
{
    start_caller_call();
    // While the call is still ringing a companion device does not speak for the peer, so its
    // terminate changes nothing and the application is not told.
    ko_call_terminate_t t = terminate(PEER_DEV(1), "");
    EXPECT_EQ(handle_incoming_terminate(ctx_, &t), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Ignoring terminate from companion device"));
    EXPECT_EQ(count_events(KO_CALL_EVENT_TERMINATE_RECEIVED), 0u);
    EXPECT_EQ(ctx_->call_state, kCallStateCalling);
}

TEST_F(IncomingTerminateTest, ResultFromTheReasonThenTheCallEnds)
{
    // Each reason leads to its own result in the call log, and an empty reason on the callee's
    // side counts as missed.
    struct Row
    {
        bool caller;
        const char *reason;
        int log_result;
    } rows[] = {
        {true, "rejected_elsewhere", kCallLogRejected},
        {true, "accepted_elsewhere", kCallLogAcceptedElsewhere},
        {false, "setup_failed", kCallLogUnavailable},
        {false, "", kCallLogMissed},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.reason);
        start_caller_call();
        // Starts as a caller's call and then flips the role, so the callee rows keep the peer and
        // the Calling state of the common set-up.
        ctx_->is_caller = r.caller ? 1 : 0;
        ko_call_terminate_t t = terminate(PEER_PRIMARY, r.reason);
        EXPECT_EQ(handle_incoming_terminate(ctx_, &t), PJ_SUCCESS);
        EXPECT_EQ(count_events(KO_CALL_EVENT_TERMINATE_RECEIVED), 1u);
        // The call's pool is already released at this point. The record can still be read because
        // the fixture copied its bytes when the event was posted.
        const auto *e = last_event(KO_CALL_EVENT_CALL_ENDING);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(reinterpret_cast<const ko_call_log_event_t *>(e->data.data())->result,
                  r.log_result);
        EXPECT_EQ(ctx_->call_state, kCallStateNone);
        EXPECT_EQ(ctx_->call_pool, nullptr);
    }
}


} // namespace
