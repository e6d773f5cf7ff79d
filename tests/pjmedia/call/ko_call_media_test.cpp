#include "ko_test.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/transport/ko_traffic_shaper.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/transport/ko_transport.h>

#include <pj/errno.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

/* What the application's rate callback answers, and what it was asked. */
struct RateAnswer
{
    pj_status_t status = PJ_SUCCESS;
    std::vector<pj_int32_t> rates;
    unsigned reported = 0;      /* the count it hands back */
    unsigned asked_capacity = 0;
    pj_int32_t asked_option = -1;
};
RateAnswer g_answer;

pj_status_t answer_rates(pj_int32_t *rates, unsigned *count, pj_int32_t option)
{
    g_answer.asked_capacity = *count;
    g_answer.asked_option = option;
    for (size_t i = 0; i < g_answer.rates.size() && i < *count; ++i)
        rates[i] = g_answer.rates[i];
    *count = g_answer.reported;
    return g_answer.status;
}

struct FakeClock
{
    pj_uint64_t stamp = 7000000;
    pj_time_val wall = {1700000000, 125};
};
pj_uint64_t fake_stamp(void *u) { return static_cast<FakeClock *>(u)->stamp; }
pj_uint64_t fake_freq(void *) { return 10000000; }
void fake_wall(void *u, pj_time_val *tv) { *tv = static_cast<FakeClock *>(u)->wall; }

std::vector<int> g_events;
int record_event(int event, void *, void *)
{
    g_events.push_back(event);
    return 0;
}

/* A fresh call context with the fake clock and no rate callback. */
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
        g_answer = RateAnswer();
        g_events.clear();
        ko_call_register_audio_device_rate_callback(nullptr);
    }
    void TearDown() override
    {
        ko_call_register_event_callback(nullptr, nullptr);
        ko_call_register_audio_device_rate_callback(nullptr);
        ko_call_set_clock(nullptr);
        EngineTest::TearDown();
    }

    std::vector<pj_int32_t> kept() const
    {
        return std::vector<pj_int32_t>(ctx_->device_sampling_rates,
                                       ctx_->device_sampling_rates +
                                           ctx_->device_sampling_rate_count);
    }

    std::unique_ptr<ko_call_ctx_t> ctx_;
    FakeClock clock_;
};

/* ---- device sampling rates ----------------------------------------- */

TEST_F(KoCallMediaTest, DeviceRatesWithoutCallbackFailWithTheirLine)
{
    ctx_->device_sampling_rate_count = 1;
    ctx_->device_sampling_rates[0] = 16000;
    EXPECT_EQ(init_audio_device_sampling_rates(ctx_.get(), 1), PJ_EBUG);
    EXPECT_EQ(log_.count("init_audio_device_sampling_rates: sampling_rates_func is not "
                         "registered"),
              1u);
    /* Nothing was asked, so what was kept stays. */
    EXPECT_EQ(kept(), std::vector<pj_int32_t>({16000}));
}

TEST_F(KoCallMediaTest, DeviceRatesCallbackFailureIsReturnedAndKeepsTheList)
{
    ko_call_register_audio_device_rate_callback(&answer_rates);
    g_answer.status = PJ_EINVALIDOP;
    g_answer.rates = {48000};
    g_answer.reported = 1;
    ctx_->device_sampling_rate_count = 1;
    ctx_->device_sampling_rates[0] = 8000;
    EXPECT_EQ(init_audio_device_sampling_rates(ctx_.get(), 3), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("init_audio_device_sampling_rates: sampling_rates_func failed"));
    EXPECT_EQ(kept(), std::vector<pj_int32_t>({8000}));
}

struct RateCase
{
    const char *name;
    std::vector<pj_int32_t> given;
    unsigned reported;
    pj_status_t status;
    std::vector<pj_int32_t> kept;
    std::vector<pj_int32_t> logged_invalid;
};

const RateCase kRateCases[] = {
    {"all_valid", {16000, 48000}, 2, PJ_SUCCESS, {16000, 48000}, {}},
    {"bounds", {0, 1, 1000000, 1000001, -16000}, 5, PJ_SUCCESS, {1, 1000000},
     {0, 1000001, -16000}},
    {"only_reported_count_counts", {16000, 48000, 8000}, 1, PJ_SUCCESS, {16000}, {}},
    {"none_valid", {0, -1, 2000000}, 3, PJ_ENOTSUP, {}, {0, -1, 2000000}},
    {"none_reported", {16000}, 0, PJ_ENOTSUP, {}, {}},
    /* A count beyond the array the callback was given is not read past it. */
    {"count_beyond_capacity",
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
     1000, PJ_SUCCESS,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {}},
};

TEST_F(KoCallMediaTest, DeviceRatesKeepValidOnesAndLogTheOthers)
{
    ko_call_register_audio_device_rate_callback(&answer_rates);
    for (const RateCase &c : kRateCases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        g_answer = RateAnswer();
        g_answer.rates = c.given;
        g_answer.reported = c.reported;
        /* A previous call's list is replaced, not appended to. */
        ctx_->device_sampling_rate_count = 2;
        ctx_->device_sampling_rates[0] = 44100;
        ctx_->device_sampling_rates[1] = 44100;

        EXPECT_EQ(init_audio_device_sampling_rates(ctx_.get(), 7), c.status);
        EXPECT_EQ(g_answer.asked_capacity, (unsigned)KO_CALL_MAX_DEVICE_SAMPLING_RATES);
        EXPECT_EQ(g_answer.asked_option, 7);
        EXPECT_EQ(kept(), c.kept);
        EXPECT_EQ(log_.count("init_audio_device_sampling_rates: invalid sampling rate"),
                  c.logged_invalid.size());
        for (pj_int32_t r : c.logged_invalid) {
            std::string line = "invalid sampling rate " + std::to_string(r);
            bool at_warning = false;
            for (const auto &l : log_.lines())
                if (l.text.find(line) != std::string::npos)
                    at_warning = l.level == 2;
            EXPECT_TRUE(at_warning) << line;
        }
    }
}

/* ---- pipeline sampling rates --------------------------------------- */

struct PipelineCase
{
    const char *name;
    std::vector<pj_int32_t> devices;
    pj_int32_t mask;
    pj_uint32_t encoder_rate;
    pj_uint32_t fixed_device_rate;  /* options.audio_sampling_rate */
    pj_int32_t device_rate;
    pj_int32_t device_spf;
    pj_int32_t conf_rate;
    pj_int32_t conf_spf;
    bool processing_off;
    bool no_preset_line;
};

const PipelineCase kPipelineCases[] = {
    {"no_allowed_rate_takes_last_entry", {44100}, 2, 0, 0, 44100, 882, 16000, 320, false, true},
    {"searched_from_the_end", {8000, 16000, 48000}, 3, 0, 0, 16000, 320, 16000, 320, false,
     false},
    {"wideband_mask_bridge_32k", {8000, 48000}, 8, 0, 0, 48000, 960, 32000, 640, false, false},
    {"24k_bit_bridge_32k", {24000}, 4, 0, 0, 24000, 480, 32000, 640, false, false},
    {"encoder_rate_drives_both", {16000}, 2, 44100, 0, 44100, 882, 44100, 882, true, false},
    {"fixed_device_rate_keeps_device", {48000, 16000}, 10, 48000, 16000, 16000, 320, 48000, 960,
     true, false},
    {"encoder_rate_software_ok", {48000}, 8, 24000, 0, 24000, 480, 24000, 480, false, false},
    {"encoder_rate_out_of_range_ignored", {16000}, 2, 96000, 0, 16000, 320, 16000, 320, false,
     false},
    {"encoder_rate_below_range_ignored", {16000}, 2, 7999, 0, 16000, 320, 16000, 320, false,
     false},
};

TEST_F(KoCallMediaTest, PipelineRatesFollowDevicesMaskAndEncoder)
{
    for (const PipelineCase &c : kPipelineCases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ctx_->device_sampling_rate_count = (pj_uint32_t)c.devices.size();
        for (size_t i = 0; i < c.devices.size(); ++i)
            ctx_->device_sampling_rates[i] = c.devices[i];
        ctx_->negotiated_audio_sampling_rates = c.mask;
        ctx_->voip_params.encoder.sampling_rate = c.encoder_rate;
        ctx_->voip_params.encoder.frame_length_ms = 20;
        ctx_->voip_params.audio_sampling_rate = c.fixed_device_rate;
        ctx_->voip_params.aec.enable = 3;
        ctx_->voip_params.agc.enable = 1;
        ctx_->voip_params.ns.enable = 1;

        ASSERT_EQ(configure_audio_pipeline_sampling_rates(ctx_.get()), PJ_SUCCESS);
        EXPECT_EQ(ctx_->audio_device_sampling_rate, c.device_rate);
        EXPECT_EQ(ctx_->audio_device_samples_per_frame, c.device_spf);
        EXPECT_EQ(ctx_->conf_bridge_sampling_rate, c.conf_rate);
        EXPECT_EQ(ctx_->conf_bridge_samples_per_frame, c.conf_spf);
        EXPECT_EQ(ctx_->voip_params.aec.enable, c.processing_off ? 0 : 3);
        EXPECT_EQ(ctx_->voip_params.agc.enable, c.processing_off ? 0 : 1);
        EXPECT_EQ(ctx_->voip_params.ns.enable, c.processing_off ? 0 : 1);
        EXPECT_EQ(log_.contains("do not use software aec/agc/ns, the sampling rate"),
                  c.processing_off);
        EXPECT_EQ(log_.contains("configure_audio_pipeline_sampling_rates: not preset sampling "
                                "rate available, choose the highest rate"),
                  c.no_preset_line);
        char summary[400];
        std::snprintf(summary, sizeof(summary),
                      "configure_audio_pipeline_sampling_rates negotiated_audio_sampling_rates "
                      "0x%X, audio_device_sampling_rate %d, audio_device_samples_per_frame %d "
                      "conf_bridge_sampling_rate %d, conf_bridge_samples_per_frame %d, encoder "
                      "sampling_rate %d, frame_length_ms 20",
                      (unsigned)c.mask, c.device_rate, c.device_spf, c.conf_rate, c.conf_spf,
                      (int)c.encoder_rate);
        EXPECT_TRUE(log_.contains(summary)) << summary;
    }
}

TEST_F(KoCallMediaTest, PipelineRatesNeedDeviceRates)
{
    ctx_->negotiated_audio_sampling_rates = 3;
    ctx_->conf_bridge_sampling_rate = 123;
    EXPECT_EQ(configure_audio_pipeline_sampling_rates(ctx_.get()), PJ_EBUG);
    EXPECT_EQ(ctx_->conf_bridge_sampling_rate, 123);
    EXPECT_EQ(configure_audio_pipeline_sampling_rates(nullptr), PJ_EINVAL);
}

/* ---- what this build cannot do ------------------------------------- */

struct Unsupported
{
    const char *name;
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
        log_.clear();
        EXPECT_EQ(u.op(ctx_.get()), PJ_ENOTSUP);
        EXPECT_EQ(log_.count(std::string(u.name) + ": no "), 1u);
        EXPECT_EQ(u.op(nullptr), PJ_EINVAL);
    }
    /* Without streams the MTU reaches nothing; no video port holds a device. */
    EXPECT_EQ(update_streams_mtu(ctx_.get()), PJ_SUCCESS);
    EXPECT_EQ(update_streams_mtu(nullptr), PJ_EINVAL);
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
    set_video_enabled(ctx_.get(), 5);
    EXPECT_EQ(ctx_->video_enabled, 1u);
    set_video_enabled(ctx_.get(), PJ_FALSE);
    EXPECT_EQ(ctx_->video_enabled, 0u);
    set_video_enabled(nullptr, PJ_TRUE);

    EXPECT_EQ(update_stream_subscription_mode(ctx_.get(), 1), PJ_SUCCESS);
    EXPECT_EQ(ctx_->stream_subscription_mode, 1);
    EXPECT_FALSE(log_.contains("Switch to broadcast mode from subscription mode"));
    EXPECT_EQ(update_stream_subscription_mode(ctx_.get(), 0), PJ_SUCCESS);
    EXPECT_EQ(ctx_->stream_subscription_mode, 0);
    EXPECT_EQ(log_.count("Switch to broadcast mode from subscription mode"), 1u);
    EXPECT_EQ(update_stream_subscription_mode(nullptr, 1), PJ_EINVAL);

    ko_traffic_shaper_t *shaper = nullptr;
    ASSERT_EQ(ko_traffic_shaper_create(0, &ctx_->voip_params.traffic_shaper, pool(),
                                       &shaper),
              PJ_SUCCESS);
    ctx_->traffic_shaper = shaper;
    destroy_traffic_shaper(ctx_.get());
    EXPECT_EQ(ctx_->traffic_shaper, nullptr);
    EXPECT_EQ(log_.count("destroying traffic shaper"), 1u);
    destroy_traffic_shaper(ctx_.get());
    EXPECT_EQ(log_.count("destroying traffic shaper"), 1u);
}

TEST_F(KoCallMediaTest, MarkCallActiveMovesStateStampsAndNotifies)
{
    ko_call_register_event_callback(&record_event, nullptr);
    ctx_->call_state = kCallStateAcceptReceived;
    ctx_->video_start_stamp = 1000;
    clock_.stamp = 9000000;
    mark_call_active(ctx_.get());
    EXPECT_EQ(ctx_->call_state, kCallStateCallActive);
    EXPECT_EQ(ctx_->active_stamp, 9000000u);
    EXPECT_EQ(ctx_->stats_active_stamp, 9000000u);
    EXPECT_EQ(ctx_->video_start_stamp, 9000000u);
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
