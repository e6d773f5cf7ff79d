/*
 * Exercises the media side of a call in a build without a video pipeline: the operations that must
 * refuse, the flags kept in the context, the life of the traffic shaper and the step to an active
 * call. Each test works on a new context under a clock it can move, and reads results from return
 * codes, context fields, the captured log and recorded events. The event list is a global and the
 * event callback and clock are program-wide, so SetUp and TearDown have to put them back.
 */
#include "ko_test.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/transport/ko_traffic_shaper.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/transport/ko_transport.h>

#include <pj/errno.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct FakeClock
{
    pj_uint64_t stamp = 7000000;
    pj_time_val wall = {1700000000, 125};
};
pj_uint64_t fake_stamp(void *u) { return static_cast<FakeClock *>(u)->stamp; }
pj_uint64_t fake_freq(void *) { return 10000000; }
void fake_wall(void *u, pj_time_val *tv) { *tv = static_cast<FakeClock *>(u)->wall; }

std::vector<int> g_events;
// Keeps the event codes in the order they arrive and drops the data, so a test can compare the
// whole sequence.
int record_event(int event, void *, void *)
{
    g_events.push_back(event);
    return 0;
}

/* A fresh call context with the fake clock. */
class KoCallMediaTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ctx_.reset(new ko_call_ctx_t());
        ctx_->call_result = kCallResultMissed;
        ctx_->call_term_reason = KO_CALL_TERM_NONE;
        ctx_->call_setup_error_type = KO_CALL_SETUP_ERR_NONE;
        std::strcpy(ctx_->call_id, "media-call");
        ko_call_clock_t clk = {&fake_stamp, &fake_freq, &fake_wall, &clock_};
        ko_call_set_clock(&clk);
        g_events.clear();
    }
    void TearDown() override
    {
        // The callback and the clock go before the fixture does, because the clock refers to its
        // member clock_.
        ko_call_register_event_callback(nullptr, nullptr);
        ko_call_set_clock(nullptr);
        EngineTest::TearDown();
    }

    std::unique_ptr<ko_call_ctx_t> ctx_;
    FakeClock clock_;
};

/* ---- what this build cannot do ------------------------------------- */

struct Unsupported
{
    // More than a label: the test also looks for this name at the start of the refusal in the log,
    // so it must match the function's name exactly.
    const char *name;
    // One signature for all. Operations with further arguments are wrapped in lambdas that capture
    // nothing, since only those convert to a plain function pointer.
    pj_status_t (*op)(ko_call_ctx_t *);
};

const Unsupported kUnsupported[] = {
    {"init_video_subsystem", &init_video_subsystem},
    {"init_video_devices", &init_video_devices},
    {"init_video_codecs", &init_video_codecs},
    {"init_sfu_media_pipeline", &init_sfu_media_pipeline},
    {"restart_vid_stream_with_vpx", &restart_vid_stream_with_vpx},
    {"send_video_orientation", &send_video_orientation},
    {"call_video_turn_camera_on", &call_video_turn_camera_on},
    {"call_video_turn_camera_off", &call_video_turn_camera_off},
    {"pause_video_stream", [](ko_call_ctx_t *c) { return pause_video_stream(c, 1, 1, 2); }},
    {"resume_video_capture_and_render",
     [](ko_call_ctx_t *c) { return resume_video_capture_and_render(c, 1, 1, 2); }},
    {"call_video_request_upgrade", &call_video_request_upgrade},
    {"call_video_accept_upgrade", &call_video_accept_upgrade},
    {"call_video_reject_upgrade", [](ko_call_ctx_t *c) { return call_video_reject_upgrade(c, 1); }},
    {"call_video_cancel_upgrade", [](ko_call_ctx_t *c) { return call_video_cancel_upgrade(c, 1); }},
    {"call_setup_video_preview",
     [](ko_call_ctx_t *c) { return call_setup_video_preview(c, nullptr, "id"); }},
    {"call_video_port_set_render_window",
     [](ko_call_ctx_t *c) { return call_video_port_set_render_window(c, nullptr, nullptr); }},
    {"call_video_port_rerender_last_frame",
     [](ko_call_ctx_t *c) { return call_video_port_rerender_last_frame(c, nullptr); }},
    {"call_capture_device_default_param",
     [](ko_call_ctx_t *c) {
         // A real record is needed: with a null one the answer would be PJ_EINVAL, as checked
         // further down, and not the refusal under test.
         call_capture_device_param_t out;
         return call_capture_device_default_param(c, -1, &out);
     }},
    {"call_capture_device_get_info",
     [](ko_call_ctx_t *c) {
         call_capture_device_info_t out;
         return call_capture_device_get_info(c, -1, &out);
     }},
};

TEST_F(KoCallMediaTest, WorkWithoutAPipelineIsRefusedAloud)
{
    for (const Unsupported &u : kUnsupported) {
        SCOPED_TRACE(u.name);
        // Emptied for each operation, so the count of 1 below belongs to this one alone.
        log_.clear();
        EXPECT_EQ(u.op(ctx_.get()), PJ_ENOTSUP);
        EXPECT_EQ(log_.count(std::string(u.name) + ": no "), 1u);
        // A null context is reported as an invalid argument, ahead of the refusal for the missing
        // pipeline.
        EXPECT_EQ(u.op(nullptr), PJ_EINVAL);
    }
    /* Without streams the MTU reaches nothing; no video port holds a device. */
    EXPECT_EQ(update_streams_mtu(ctx_.get()), PJ_SUCCESS);
    EXPECT_EQ(update_streams_mtu(nullptr), PJ_EINVAL);
    // -1 means that no device is in use; 0 could be a real index.
    EXPECT_EQ(call_capture_device_index(ctx_.get()), -1);
    EXPECT_EQ(call_capture_device_default_param(ctx_.get(), -1, nullptr), PJ_EINVAL);
    EXPECT_EQ(call_capture_device_get_info(ctx_.get(), -1, nullptr), PJ_EINVAL);
    /* No video stream exists, so destroying them all is done. */
    EXPECT_EQ(disconnect_and_destroy_video_stream(ctx_.get(), PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(disconnect_and_destroy_video_stream(nullptr, PJ_FALSE), PJ_EINVAL);
}

/* ---- call flags ---------------------------------------------------- */

TEST_F(KoCallMediaTest, VideoSwitchSubscriptionModeAndShaper)
{
    // Any non-zero value is stored as 1, so 5 reads back as 1.
    set_video_enabled(ctx_.get(), 5);
    EXPECT_EQ(ctx_->video_enabled, 1u);
    set_video_enabled(ctx_.get(), PJ_FALSE);
    EXPECT_EQ(ctx_->video_enabled, 0u);
    // Returns nothing to check; the call only has to come back from a null context.
    set_video_enabled(nullptr, PJ_TRUE);

    EXPECT_EQ(update_stream_subscription_mode(ctx_.get(), 1), PJ_SUCCESS);
    EXPECT_EQ(ctx_->stream_subscription_mode, 1);
    EXPECT_FALSE(log_.contains("Switch to broadcast mode from subscription mode"));
    // Going from 1 back to 0 is what logs the switch. Setting mode 1 on the new context above
    // logged nothing.
    EXPECT_EQ(update_stream_subscription_mode(ctx_.get(), 0), PJ_SUCCESS);
    EXPECT_EQ(ctx_->stream_subscription_mode, 0);
    EXPECT_EQ(log_.count("Switch to broadcast mode from subscription mode"), 1u);
    EXPECT_EQ(update_stream_subscription_mode(nullptr, 1), PJ_EINVAL);

    ko_traffic_shaper_t *shaper = nullptr;
    ASSERT_EQ(ko_traffic_shaper_create(0, &ctx_->voip_params.traffic_shaper, pool(),
                                       &shaper),
              PJ_SUCCESS);
    // From here the context holds the shaper, and destroy_traffic_shaper releases it and clears
    // the pointer.
    ctx_->traffic_shaper = shaper;
    destroy_traffic_shaper(ctx_.get());
    EXPECT_EQ(ctx_->traffic_shaper, nullptr);
    EXPECT_EQ(log_.count("destroying traffic shaper"), 1u);
    // With the pointer already null there is nothing to do, so the log count stays at 1 and a
    // repeated call does no harm.
    destroy_traffic_shaper(ctx_.get());
    EXPECT_EQ(log_.count("destroying traffic shaper"), 1u);
}

TEST_F(KoCallMediaTest, MarkCallActiveMovesStateStampsAndNotifies)
{
    ko_call_register_event_callback(&record_event, nullptr);
    ctx_->call_state = kCallStateAcceptReceived;
    // A video start from before the call became active. Going active moves it to the activation
    // stamp, 9000000, so time spent waiting for the answer does not count as video.
    ctx_->video_start_stamp = 1000;
    clock_.stamp = 9000000;
    mark_call_active(ctx_.get());
    EXPECT_EQ(ctx_->call_state, kCallStateCallActive);
    EXPECT_EQ(ctx_->active_stamp, 9000000u);
    EXPECT_EQ(ctx_->stats_active_stamp, 9000000u);
    EXPECT_EQ(ctx_->video_start_stamp, 9000000u);
    // The context keeps the wall time packed; unpacking must give back both the seconds and the
    // 125 ms of the fake clock.
    ko_call_wall_time_t t = ko_call_wall_time_unpack(ctx_->call_active_time);
    EXPECT_EQ(t.sec, 1700000000);
    EXPECT_EQ(t.msec, 125);
    EXPECT_EQ(g_events, std::vector<int>({KO_CALL_EVENT_CALL_STATE_CHANGED}));

    /* Already active: the stamps stay and nothing is told again. */
    clock_.stamp = 9500000;
    mark_call_active(ctx_.get());
    EXPECT_EQ(ctx_->active_stamp, 9000000u);
    EXPECT_EQ(g_events.size(), 1u);
    mark_call_active(nullptr);
}

} // namespace
