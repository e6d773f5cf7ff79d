/*
 * Drives handle_preaccept directly and checks what it does to a call that is waiting for an
 * answer. The first preaccept moves the call state, a later one only refreshes the sending device,
 * and a failing one posts an event and leaves the state alone. Messages come from the fixture's
 * accept and preaccept helpers, and results are read back from ctx_, the event list in rec_ and
 * the text in log_.
 */
#include "ko_call_accept_fixture.h"

#include <pjmedia/call/ko_video_codec.h>
#include <pjmedia/signaling/ko_message_buffer.h>

#include <pj/errno.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using accept_test::AcceptTest;
using accept_test::add_relay;
using accept_test::kDevices;
using accept_test::kPeerUser;
using accept_test::valid_blob;

/* A multi-device application: the replayed accept of a companion device
 * passes the dispatch's message buffer. */
pj_status_t multi_device_settings(voip_app_settings_t *settings, const char *, void *)
{
    settings->multi_device = 1;
    return PJ_SUCCESS;
}

TEST_F(AcceptTest, SavedAcceptIsProcessedAfterTheFirstPreaccept)
{
    ko_call_register_app_settings_callback(&multi_device_settings, nullptr);
    /* The offer ack came: the buffer lets the call's messages through. */
    MessageBuffer *buf = ko_call_get_message_buffer();
    ASSERT_NE(buf, nullptr);
    message_buffer_ring_add(ctx_->call_id, buf->received_ids, &buf->received_pos);
    auto early = accept(1);
    // Success here only means the accept was kept: no preaccept has been seen yet, so the message
    // waits in saved_accept.
    ASSERT_EQ(handle_incoming_accept(ctx_, early.get(), sizeof(*early)), PJ_SUCCESS);
    ASSERT_NE(ctx_->saved_accept, nullptr);

    auto pre = preaccept(1);
    (void)handle_preaccept(ctx_, pre.get());
    // The cleared pointer together with the log line shows that the accept was taken out and
    // processed, not just dropped.
    EXPECT_EQ(ctx_->saved_accept, nullptr);
    EXPECT_TRUE(log_.contains("process the call accept message received before AFTER "
                              "preaccept received"));
    EXPECT_EQ(ctx_->preaccept_received, 1u);
    /* The preaccept is reported first, then the replayed accept. */
    ASSERT_EQ(count_events(KO_CALL_EVENT_PREACCEPT_RECEIVED), 1);
    ASSERT_EQ(count_events(KO_CALL_EVENT_ACCEPT_RECEIVED), 1);
    // The asserts above guarantee one event of each kind, so both indexes get set. Without them a
    // missing preaccept would leave pre_at at -1 and still pass the comparison.
    int pre_at = -1, acc_at = -1;
    for (int i = 0; i < (int)rec_.events.size(); ++i) {
        if (rec_.events[i] == KO_CALL_EVENT_PREACCEPT_RECEIVED)
            pre_at = i;
        if (rec_.events[i] == KO_CALL_EVENT_ACCEPT_RECEIVED)
            acc_at = i;
    }
    EXPECT_LT(pre_at, acc_at);
    EXPECT_EQ(ctx_->accept_received, 1u);
    // The replay runs inside handle_preaccept, so that single call carries the state past
    // preaccept received.
    EXPECT_EQ(ctx_->call_state, kCallStateAcceptReceived);
    // The callback is registered for the whole process, not for this context, so it has to be
    // removed for later tests.
    ko_call_register_app_settings_callback(nullptr, nullptr);
}

TEST_F(AcceptTest, FirstPreacceptMovesToPreacceptReceived)
{
    rec_.now = 4000;
    auto pre = preaccept(0);
    EXPECT_EQ(handle_preaccept(ctx_, pre.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->call_state, kCallStatePreacceptReceived);
    EXPECT_EQ(ctx_->preaccept_received, 1u);
    EXPECT_NE(ctx_->preaccept_stamp, 0u);
    EXPECT_EQ(count_events(KO_CALL_EVENT_PREACCEPT_RECEIVED), 1);
    // Only the common rate is left. The 8K failure case further down shows that preaccept(0) does
    // not offer 8K.
    EXPECT_EQ(ctx_->negotiated_audio_sampling_rates, KO_CALL_AUDIO_RATE_16K);
    EXPECT_TRUE(ko_call_jid_equals(peer_->active_device.device_jid, devices_[0]));
    EXPECT_TRUE(log_.contains("handle_preaccept end"));
}

TEST_F(AcceptTest, LaterPreacceptOnlyUpdatesTheDevice)
{
    ctx_->call_state = kCallStatePreacceptReceived;
    // 77 is a marker: a handler that took this for a first preaccept would write a new stamp over
    // it.
    ctx_->preaccept_stamp = 77;
    auto pre = preaccept(2);
    pre->capability = valid_blob();
    pre->video.present = 1;
    pre->video.codec = KO_CALL_VIDEO_CODEC_H264;
    pre->video.screen_width = 1080;
    std::strcpy(pre->video.dec, "H264");
    log_.clear();
    EXPECT_EQ(handle_preaccept(ctx_, pre.get()), PJ_SUCCESS);

    ko_call_device_t *dev = find_participant_device(peer_, devices_[2]);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->caps_version, 1);
    EXPECT_EQ(dev->video_info.present, 1u);
    EXPECT_STREQ(dev->video_info.dec, "H264");
    EXPECT_EQ(ctx_->peer_screen_width, 1080);
    EXPECT_EQ(ctx_->call_state, kCallStatePreacceptReceived);
    EXPECT_EQ(ctx_->preaccept_stamp, 77u);
    EXPECT_EQ(count_events(KO_CALL_EVENT_PREACCEPT_RECEIVED), 0);
    EXPECT_EQ(count_events(KO_CALL_EVENT_CALL_STATE_CHANGED), 0);
    EXPECT_FALSE(log_.contains("ringback"));
}

TEST_F(AcceptTest, PreacceptFailuresPostTheirEvent)
{
    struct
    {
        const char *name;
        int device;             /* the sender; 3: a device the peer does not list */
        pj_int32_t rates;       /* the caller's rates */
        pj_status_t status;
        int events;             /* event 24 posted */
        const char *line;
    } const cases[] = {
        {"no common rate", 0, KO_CALL_AUDIO_RATE_8K, PJ_EINVAL, 1,
         "handle_peer_audio_caps: no common"},
        {"unknown device", 3, 0xF, PJ_ENOTFOUND, 1, "handle_preaccept: cannot find device info"},
    };
    for (const auto &c : cases) {
        rec_.events.clear();
        log_.clear();
        // The handler compares this field with the message's rates, so each case sets it anew. 8K
        // stops the first case at the rate step, while 0xF lets the second one reach the device
        // lookup.
        ctx_->negotiated_audio_sampling_rates = c.rates;
        auto pre = preaccept(c.device < 3 ? c.device : 0);
        // Everything but the sender text stays as device 0 built it, so the lookup is the only
        // step that can fail.
        if (c.device == 3)
            std::strcpy(pre->hdr.peer_jid, "101.9:9" ACC_U);
        EXPECT_EQ(handle_preaccept(ctx_, pre.get()), c.status) << c.name;
        EXPECT_EQ(count_events(KO_CALL_EVENT_PROCESS_PREACCEPT_FAILED), c.events) << c.name;
        EXPECT_TRUE(log_.contains(c.line)) << c.name;
        EXPECT_EQ(ctx_->call_state, kCallStateCalling) << c.name;
    }
    /* Outside the answer states and in group calls nothing is looked at. */
    for (pj_int32_t state : {kCallStateAcceptReceived, kCallStateCallActive}) {
        ctx_->call_state = state;
        // 8K alone gave PJ_EINVAL above, so success with the field unchanged shows that the
        // handler returned before the rate step.
        ctx_->negotiated_audio_sampling_rates = KO_CALL_AUDIO_RATE_8K;
        auto pre = preaccept(0);
        EXPECT_EQ(handle_preaccept(ctx_, pre.get()), PJ_SUCCESS) << state;
        EXPECT_EQ(ctx_->negotiated_audio_sampling_rates, KO_CALL_AUDIO_RATE_8K) << state;
    }
}

} // namespace
