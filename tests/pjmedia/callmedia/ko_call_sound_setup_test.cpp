/* The call's audio pipeline: device rates from the application, the
 * device, bridge and encoder rates, and the bridge with its tone manager
 * and sound port on the simulated audio machine, with the port's
 * retries, its listeners and its echo settings. */
#include "../call/ko_call_group_fixture.h"
#include "ko_test.h"

#include <pjmedia/audio/conference.h>
#include <pjmedia/audio/resample.h>
#include <pjmedia/audio/sound_port.h>
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/callmedia/ko_call_stream_info.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/errno.h>
#include <pjmedia/tonegen.h>
#include <pjmedia-audiodev/errno.h>

#include <pj/errno.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

/* ---- device and pipeline rates -------------------------------------- */

/* What the application's rate callback answers, and what it was asked. */
struct RateAnswer
{
    // The defaults describe a callback that succeeds but offers no rates, so a test sets just the
    // fields it cares about.
    pj_status_t status = PJ_SUCCESS;
    std::vector<pj_int32_t> rates;
    // Kept apart from rates.size() so a case can report a count that differs from the number of
    // entries written, for example 1 with three rates given, or 1000 with twenty.
    unsigned reported = 0;      /* the count it hands back */
    // Zero and the -1 below are starting values; the asked fields take on real values once
    // answer_rates runs, which lets a test check the arguments of the call.
    unsigned asked_capacity = 0;
    pj_int32_t asked_option = -1;
};
// The rate callback has no user pointer in its signature, so the answer has to be a global.
// RatesTest::SetUp resets it, and tests that run several cases reset it again for each one.
RateAnswer g_answer;

// count is used both ways: on entry it holds the capacity of rates, on return the count the case
// wants reported. The capacity is saved first, because the assignment at the end overwrites it.
pj_status_t answer_rates(pj_int32_t *rates, unsigned *count, pj_int32_t option)
{
    g_answer.asked_capacity = *count;
    g_answer.asked_option = option;
    // Bounded by the capacity as well as by the given list, so the callback stays inside the
    // caller's array even where the case goes on to report a larger count.
    for (size_t i = 0; i < g_answer.rates.size() && i < *count; ++i)
        rates[i] = g_answer.rates[i];
    *count = g_answer.reported;
    // The rates and the count are written before a failing status is returned too. A failing case
    // therefore shows whether the caller ignores output that came with an error.
    return g_answer.status;
}

/* A fresh context of its own, no rate callback. */
class RatesTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The parentheses value-initialise the context, so the device rate count starts at 0,
        // which PipelineRatesNeedDeviceRates relies on.
        ctx_.reset(new ko_call_ctx_t());
        g_answer = RateAnswer();
        // The callback is registered without reference to any context, so it outlasts a test. It
        // is cleared here and again in TearDown to keep tests independent of their order.
        ko_call_register_audio_device_rate_callback(nullptr);
    }
    void TearDown() override
    {
        ko_call_register_audio_device_rate_callback(nullptr);
        EngineTest::TearDown();
    }

    // Copies the first device_sampling_rate_count entries of the context's array. Entries behind
    // the count are not part of the list, so stale values there do not disturb a comparison.
    std::vector<pj_int32_t> kept() const
    {
        return std::vector<pj_int32_t>(ctx_->device_sampling_rates,
                                       ctx_->device_sampling_rates +
                                           ctx_->device_sampling_rate_count);
    }

    std::unique_ptr<ko_call_ctx_t> ctx_;
};

TEST_F(RatesTest, DeviceRatesWithoutCallbackFailWithTheirLine)
{
    // A list from an earlier run, one entry of 16000, is planted so that the check at the end can
    // tell an untouched list from one that was emptied.
    ctx_->device_sampling_rate_count = 1;
    ctx_->device_sampling_rates[0] = 16000;
    EXPECT_EQ(init_audio_device_sampling_rates(ctx_.get(), 1), PJ_EBUG);
    EXPECT_EQ(log_.count("init_audio_device_sampling_rates: sampling_rates_func is not "
                         "registered"),
              1u);
    /* Nothing was asked, so what was kept stays. */
    EXPECT_EQ(kept(), std::vector<pj_int32_t>({16000}));
}

TEST_F(RatesTest, DeviceRatesCallbackFailureIsReturnedAndKeepsTheList)
{
    ko_call_register_audio_device_rate_callback(&answer_rates);
    // The callback fails although it has written 48000 and a count of 1. The context must still
    // hold 8000 afterwards: an answer that came with an error does not replace the list.
    g_answer.status = PJ_EINVALIDOP;
    g_answer.rates = {48000};
    g_answer.reported = 1;
    ctx_->device_sampling_rate_count = 1;
    ctx_->device_sampling_rates[0] = 8000;
    EXPECT_EQ(init_audio_device_sampling_rates(ctx_.get(), 3), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("init_audio_device_sampling_rates: sampling_rates_func failed"));
    EXPECT_EQ(kept(), std::vector<pj_int32_t>({8000}));
}

// One answer of the callback and what must come of it: the status, the list left in the context
// and the rates logged as rejected. An entry of given that lies behind the reported count shows up
// in neither list.
struct RateCase
{
    const char *name;
    std::vector<pj_int32_t> given;
    // May be larger than the array passed to the callback. In the last case 1000 is reported for
    // 20 rates, and exactly those 20 must be kept with none logged as invalid.
    unsigned reported;
    pj_status_t status;
    std::vector<pj_int32_t> kept;
    std::vector<pj_int32_t> logged_invalid;
};

// The accepted range runs from 50 to 1000000, both included. The lower end follows from the 20 ms
// frame in whole samples: 49 * 20 / 1000 is 0, 50 * 20 / 1000 is 1. If nothing valid remains the
// result is PJ_ENOTSUP and the list ends up empty, unlike a failing callback, which leaves the old
// list in place.
const RateCase kRateCases[] = {
    {"all_valid", {16000, 48000}, 2, PJ_SUCCESS, {16000, 48000}, {}},
    {"bounds", {0, 1000000, 1000001, -16000}, 4, PJ_SUCCESS, {1000000}, {0, 1000001, -16000}},
    /* Below 50 Hz a 20 ms device frame would hold no sample. */
    {"no_sample_in_a_frame", {1, 49, 50}, 3, PJ_SUCCESS, {50}, {1, 49}},
    {"only_reported_count_counts", {16000, 48000, 8000}, 1, PJ_SUCCESS, {16000}, {}},
    {"none_valid", {0, -1, 2000000, 20}, 4, PJ_ENOTSUP, {}, {0, -1, 2000000, 20}},
    {"none_reported", {16000}, 0, PJ_ENOTSUP, {}, {}},
    /* A count beyond the array the callback was given is not read past it. */
    {"count_beyond_capacity",
     {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500, 1600,
      1700, 1800, 1900, 2000},
     1000, PJ_SUCCESS,
     {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500, 1600,
      1700, 1800, 1900, 2000},
     {}},
};

TEST_F(RatesTest, DeviceRatesKeepValidOnesAndLogTheOthers)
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
        // 44100 is in none of the given lists, so a leftover entry would show up in the comparison
        // of kept().
        ctx_->device_sampling_rates[0] = 44100;
        ctx_->device_sampling_rates[1] = 44100;

        EXPECT_EQ(init_audio_device_sampling_rates(ctx_.get(), 7), c.status);
        EXPECT_EQ(g_answer.asked_capacity, (unsigned)KO_CALL_MAX_DEVICE_SAMPLING_RATES);
        // The option, 7 here, has to reach the callback unchanged.
        EXPECT_EQ(g_answer.asked_option, 7);
        EXPECT_EQ(kept(), c.kept);
        // The total is compared as well, since the search below finds lines by prefix and would
        // not notice a surplus one.
        EXPECT_EQ(log_.count("init_audio_device_sampling_rates: invalid sampling rate"),
                  c.logged_invalid.size());
        for (pj_int32_t r : c.logged_invalid) {
            std::string line = "invalid sampling rate " + std::to_string(r);
            bool at_warning = false;
            // The last matching line decides. A rate can be a prefix of another: in none_valid,
            // "invalid sampling rate 20" is also found in the line for 2000000, and the line for
            // 20 comes later in the given order.
            for (const auto &l : log_.lines())
                if (l.text.find(line) != std::string::npos)
                    at_warning = l.level == 2;
            EXPECT_TRUE(at_warning) << line;
        }
    }
}

// Inputs and expected outputs of one rate computation. The spf fields are samples per 20 ms frame,
// rate * 20 / 1000, so 44100 gives 882 and 48000 gives 960.
struct PipelineCase
{
    const char *name;
    std::vector<pj_int32_t> devices;
    pj_int32_t mask;
    // 0 leaves the rates to the device list and the mask. A value from 8000 to 48000, both
    // included, sets the bridge rate, and the device rate too unless fixed_device_rate is given;
    // 7999 and 48001 are treated like 0.
    pj_uint32_t encoder_rate;
    pj_uint32_t fixed_device_rate;  /* options.audio_sampling_rate */
    pj_int32_t device_rate;
    pj_int32_t device_spf;
    pj_int32_t conf_rate;
    pj_int32_t conf_spf;
    // Whether aec, agc and ns are expected to be switched off. The device rate does not decide
    // this alone: a 48000 device over a 32000 bridge keeps them, while encoder rates of 44100 and
    // 48000 turn them off.
    bool processing_off;
    // Whether the log must say that no device rate matched the mask. The first case expects it:
    // 44100 is not among the rates mask 2 allows, so the device takes the last list entry while
    // the bridge still gets 16000 from the mask.
    bool no_preset_line;
};

// Two cases worth tracing: with devices 8000, 16000, 48000 and mask 3, the search starts at 48000,
// finds it not allowed and stops at 16000, so 8000 is not reached. With encoder rate 48000 and a
// fixed device rate of 16000, the device runs 320 samples per frame and the bridge 960, so the two
// sides differ.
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
    {"encoder_rate_lowest", {48000}, 8, 8000, 0, 8000, 160, 8000, 160, false, false},
    {"encoder_rate_out_of_range_ignored", {16000}, 2, 48001, 0, 16000, 320, 16000, 320, false,
     false},
    {"encoder_rate_below_range_ignored", {16000}, 2, 7999, 0, 16000, 320, 16000, 320, false,
     false},
};

TEST_F(RatesTest, PipelineRatesFollowDevicesMaskAndEncoder)
{
    for (const PipelineCase &c : kPipelineCases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // The same context serves all the cases, so every input is written again each time. The
        // list is replaced by setting the count; entries left behind it from a longer case do not
        // count.
        ctx_->device_sampling_rate_count = (pj_uint32_t)c.devices.size();
        for (size_t i = 0; i < c.devices.size(); ++i)
            ctx_->device_sampling_rates[i] = c.devices[i];
        ctx_->negotiated_audio_sampling_rates = c.mask;
        ctx_->voip_params.encoder.sampling_rate = c.encoder_rate;
        ctx_->voip_params.encoder.frame_length_ms = 20;
        ctx_->voip_params.audio_sampling_rate = c.fixed_device_rate;
        // Set anew for each case because a case with processing_off zeroes all three. The value 3
        // rather than 1 also shows that an enabled setting is left as it was instead of being
        // normalised.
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
        // The expected line is built from the case's results, so the log has to agree with the
        // context. The encoder rate appears in it as configured, even when it was ignored:
        // encoder_rate_out_of_range_ignored expects 48001 here beside a bridge rate of 16000.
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

TEST_F(RatesTest, PipelineRatesNeedDeviceRates)
{
    ctx_->negotiated_audio_sampling_rates = 3;
    // An arbitrary marker. It must survive the call, which shows that the missing device list is
    // noticed before the bridge rate is written.
    ctx_->conf_bridge_sampling_rate = 123;
    EXPECT_EQ(configure_audio_pipeline_sampling_rates(ctx_.get()), PJ_EBUG);
    EXPECT_EQ(ctx_->conf_bridge_sampling_rate, 123);
    EXPECT_EQ(configure_audio_pipeline_sampling_rates(nullptr), PJ_EINVAL);
}

/* ---- bridge, tone manager and sound port ---------------------------- */

/* The call clock, in ms; the injected pause moves it. */
std::atomic<pj_uint64_t> g_now_ms{5000000};
pj_uint64_t now_stamp(void *) { return g_now_ms.load(); }
// 1000 ticks per second make one tick a millisecond, so the stamps can be used as ms without
// conversion.
pj_uint64_t ms_freq(void *) { return 1000; }
// Wall time stands still and does not follow g_now_ms; durations come from the stamps.
void wall_now(void *, pj_time_val *tv)
{
    tv->sec = 1700000000;
    tv->msec = 0;
}

pj_status_t port_ts(void *, pj_timestamp *ts)
{
    ts->u64 = g_now_ms.load();
    return PJ_SUCCESS;
}
pj_status_t port_freq(void *, pj_timestamp *f)
{
    f->u64 = 1000;
    return PJ_SUCCESS;
}
// Returns at once and leaves g_now_ms alone, so a sleep asked for by the sound port costs no time
// on either clock.
void port_no_sleep(void *, unsigned) {}

/* What the sound-port creation does per attempt. */
enum Attempt
{
    kDevice,            /* the real creation on the simulated machine */
    kDeviceFails,       /* the same with the microphone failing to activate */
    kDenied,            /* 670019 */
    kNoPort,            /* success without a port */
    kOtherRate          /* a port at another rate than the bridge's */
};

/* The engine with a call group (stream mutex held) on the simulated
 * machine with its default devices, the pipeline at a 32 kHz bridge over a 48 kHz
 * device, the events recorded and the creation and pause hooks
 * installed. */
class SoundSetupTest : public ko_test::CallGroupTest
{
protected:
    void SetUp() override
    {
        g_now_ms = 5000000;
        // Installed before the base set-up and removed after the base tear-down, so the whole life
        // of the fixture's call is timed by one clock.
        ko_call_clock_t clock = {&now_stamp, &ms_freq, &wall_now, nullptr};
        ko_call_set_clock(&clock);
        CallGroupTest::SetUp();
        ASSERT_EQ(pjmedia_snd_port_set_timer(&port_timer_), PJ_SUCCESS);
        ASSERT_NE(pjmedia_aud_subsys_get_pool_factory(), nullptr);
        // The resample mode is process-wide and creating the bridge changes it. It is saved here
        // and put back in TearDown, or it would carry over into later tests.
        ASSERT_EQ(pjmedia_resample_multi_get_mode(&resample_mode_), PJ_SUCCESS);
        ko_call_register_event_callback(&record_event, this);

        ctx_->call_pool = call_pool_;
        // Both sides use 20 ms frames at their own rate: 32000 * 20 / 1000 is 640 samples on the
        // bridge, 48000 * 20 / 1000 is 960 on the device. The port has to convert between the two.
        ctx_->conf_bridge_sampling_rate = 32000;
        ctx_->conf_bridge_samples_per_frame = 640;
        ctx_->audio_device_sampling_rate = 48000;
        ctx_->audio_device_samples_per_frame = 960;
        ctx_->voip_params.capture_dev_id = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
        ctx_->voip_params.playback_dev_id = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
        // The hooks get this fixture as user data, which is how the static create_port and pause
        // reach the script and the records. TearDown removes them before the object goes away.
        ko_call_sound_setup_hooks_t h = {&create_port, &pause, this};
        ko_call_sound_setup_set_hooks(&h);
    }
    void TearDown() override
    {
        ko_call_sound_setup_set_hooks(nullptr);
        // The port goes before the bridge, because it is connected to the bridge's master port and
        // the devices would otherwise still be exchanging frames with a destroyed bridge. The
        // tests may end with either of them null.
        if (ctx_->sound_port) {
            EXPECT_EQ(pjmedia_snd_port_disconnect(ctx_->sound_port), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_snd_port_destroy(ctx_->sound_port), PJ_SUCCESS);
            ctx_->sound_port = nullptr;
        }
        if (ctx_->conf_bridge) {
            EXPECT_EQ(pjmedia_conf_destroy(ctx_->conf_bridge), PJ_SUCCESS);
            ctx_->conf_bridge = nullptr;
        }
        // Just forgotten, with no destroy call of its own, since it goes with the bridge.
        ctx_->tone_manager = nullptr;
        ctx_->call_pool = nullptr;
        ctx_->call_state = 0;
        ko_call_register_event_callback(nullptr, nullptr);
        (void)pjmedia_resample_multi_set_mode(resample_mode_);
        pjmedia_snd_port_set_timer(nullptr);
        CallGroupTest::TearDown();
        ko_call_set_clock(nullptr);
    }

    // Stands in for the creation of the sound port. It records the parameters of every attempt,
    // then acts as script_ says for that attempt number; attempts behind the end of the script, or
    // with no script at all, create the real port.
    static pj_status_t create_port(void *user, pj_pool_t *pool, const pjmedia_snd_port_param *prm,
                                   pjmedia_snd_port **out)
    {
        auto *t = static_cast<SoundSetupTest *>(user);
        // The number of earlier attempts is the index into script_, so it is read before this
        // attempt is added. A test that runs several scripts must clear attempts_ between them.
        const size_t n = t->attempts_.size();
        t->prms_.push_back(*prm);
        const Attempt a = n < t->script_.size() ? t->script_[n] : kDevice;
        t->attempts_.push_back(a);
        switch (a) {
        case kDenied:
            return KO_CALL_EAUDACCESS;
        case kNoPort:
            return PJ_SUCCESS;
        case kOtherRate: {
            // A microphone fault set by an earlier attempt stays in force until it is cleared. It
            // is removed here so that creation succeeds and the failure comes from connecting the
            // port.
            EXPECT_EQ(t->audio_.sim()->clear_faults(ko_test::kSimMic), PJ_SUCCESS);
            pjmedia_snd_port_param other = *prm;
            // 16000 with 320 samples is still a 20 ms frame, so the port itself is valid. It just
            // does not fit the 32000 bridge, which makes the connect fail with
            // PJMEDIA_ENCCLOCKRATE.
            other.base.clock_rate = 16000;
            other.base.samples_per_frame = 320;
            return pjmedia_snd_port_create2(pool, &other, out);
        }
        case kDeviceFails:
            // The failure comes out of the real creation path: the fault is set on the simulated
            // microphone and pjmedia_snd_port_create2 below runs into it, which the caller sees as
            // PJMEDIA_EAUD_SYSERR.
            EXPECT_EQ(t->audio_.sim()->set_fault(ko_test::kSimMic, KO_SIM_FAULT_ACTIVATE_FAILS,
                                                 KO_E_FAIL),
                      PJ_SUCCESS);
            break;
        case kDevice:
            EXPECT_EQ(t->audio_.sim()->clear_faults(ko_test::kSimMic), PJ_SUCCESS);
            break;
        }
        return pjmedia_snd_port_create2(pool, prm, out);
    }
    // Moves the clock by the requested time instead of waiting, so the elapsed time the code
    // measures is exact and the retry cases run without delay.
    static void pause(void *user, unsigned ms)
    {
        static_cast<SoundSetupTest *>(user)->pauses_.push_back(ms);
        g_now_ms += ms;
    }
    static int record_event(int event, void *ud, void *)
    {
        static_cast<SoundSetupTest *>(ud)->events_.push_back(event);
        return 0;
    }

    /* n frames of device time (the devices run only while it passes). A
     * period at the very end wakes the drivers as the run returns, so time
     * then goes on a millisecond at a time until one passes without a
     * period: on return no listener runs. */
    void run_frames(unsigned n)
    {
        // A frame is 20 ms, so run_frames(10) lets 200 ms pass.
        ASSERT_EQ(audio_.run_for(n * 20), PJ_SUCCESS);
        for (int i = 0; i < 3; ++i) {
            const pj_uint64_t last = periods();
            ASSERT_EQ(audio_.run_for(1), PJ_SUCCESS);
            if (periods() == last)
                break;
        }
    }
    // The sum over both devices stays equal between two readings just when neither had a period,
    // which is the quiet millisecond run_frames waits for.
    pj_uint64_t periods()
    {
        return audio_.stat(ko_test::kSimMic).periods + audio_.stat(ko_test::kSimSpeaker).periods;
    }

    // Refers to the simulated machine owned by the base fixture, which is constructed before this
    // member and destroyed after it.
    ko_test::SimAudio &audio_ = call_audio_.audio();
    pjmedia_clock_timer port_timer_{&port_ts, &port_freq, &port_no_sleep, nullptr};
    int resample_mode_ = 0;
    std::vector<Attempt> script_;
    std::vector<Attempt> attempts_;
    std::vector<pjmedia_snd_port_param> prms_;
    std::vector<unsigned> pauses_;
    std::vector<int> events_;
};

/* The bridge at the conference format, the tone manager on it and the
 * two-way port at the device rate on the master port; the slots the call
 * and its participants held are forgotten. */
TEST_F(SoundSetupTest, BridgeToneManagerAndPortOnTheDevice)
{
    ko_call_participant_create_params_t cp = {};
    ko_call_participant_t *peer = ko_call_group_create_participant(
        group_, "101@" KO_CALL_JID_DEFAULT_USER_SERVER, nullptr, kParticipantStateConnected,
        PJ_FALSE, "", PJ_FALSE, &cp, ctx_);
    ASSERT_NE(peer, nullptr);
    peer->conf_slot = 3;
    // Slot numbers as left by an earlier bridge. They mean nothing on a new one, so all of them,
    // the participant's included, must read -1 after the call.
    ctx_->call_conf_slots[0] = 2;
    ctx_->call_conf_slots[1] = 4;
    ctx_->voip_params.encoder.resample = 6;
    ctx_->voip_params.aec.enable = VOIP_EC_SOFTWARE_ENABLED;
    ctx_->voip_params.aec.ec_type = VOIP_EC_TYPE_AEC;
    ctx_->voip_params.aec.tail_length = 100;
    ctx_->voip_params.aec.offset = 30;

    ASSERT_EQ(create_conf_bridge_and_sound_port(ctx_), PJ_SUCCESS);
    ASSERT_NE(ctx_->conf_bridge, nullptr);
    ASSERT_NE(ctx_->sound_port, nullptr);
    EXPECT_NE(ctx_->tone_manager, nullptr);
    EXPECT_EQ(events_, std::vector<int>({KO_CALL_EVENT_ABOUT_TO_CREATE_SOUND_PORT,
                                         KO_CALL_EVENT_SOUND_PORT_CREATED}));
    EXPECT_EQ(attempts_.size(), 1u);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(peer->conf_slot, -1);
    EXPECT_EQ(ctx_->call_conf_slots[0], -1);
    EXPECT_EQ(ctx_->call_conf_slots[1], -1);
    int mode = -1;
    ASSERT_EQ(pjmedia_resample_multi_get_mode(&mode), PJ_SUCCESS);
    EXPECT_EQ(mode, 6);

    /* The port at the bridge's format over the device's, on the master. */
    pjmedia_port *master = pjmedia_conf_get_master_port(ctx_->conf_bridge);
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(master->info.fmt.det.aud.clock_rate, 32000u);
    pjmedia_port *port = pjmedia_snd_port_get_port(ctx_->sound_port);
    EXPECT_EQ(port, master);
    // Asks the opened stream rather than the recorded request, so this shows the format the device
    // really runs at: 960 samples at 48000, although the port faces the bridge with 640 at 32000.
    pjmedia_aud_param dev;
    ASSERT_EQ(pjmedia_aud_stream_get_param(pjmedia_snd_port_get_snd_stream(ctx_->sound_port),
                                           &dev),
              PJ_SUCCESS);
    EXPECT_EQ(dev.dir, (pj_uint32_t)PJMEDIA_DIR_CAPTURE_PLAYBACK);
    EXPECT_EQ(dev.clock_rate, 48000u);
    EXPECT_EQ(dev.samples_per_frame, 960u);
    EXPECT_TRUE(audio_.stat(ko_test::kSimMic).started);
    EXPECT_TRUE(audio_.stat(ko_test::kSimSpeaker).started);

    /* The echo settings asked for the canceller with its tail and offset,
     * and the context keeps the settings the port was given. */
    ASSERT_EQ(prms_.size(), 1u);
    const pjmedia_snd_port_param &prm = prms_[0];
    // In the request the base fields carry the bridge's format and the device_ fields the
    // device's. Mixing them up would make the port mismatch the master port.
    EXPECT_EQ(prm.options, 0u);
    EXPECT_EQ(prm.base.clock_rate, 32000u);
    EXPECT_EQ(prm.base.samples_per_frame, 640u);
    EXPECT_EQ(prm.device_clock_rate, 48000u);
    EXPECT_EQ(prm.device_samples_per_frame, 960u);
    EXPECT_NE(prm.ec_settings.options, 0u);
    EXPECT_EQ(prm.base.flags & (PJMEDIA_AUD_DEV_CAP_EC | PJMEDIA_AUD_DEV_CAP_EC_TAIL),
              (unsigned)(PJMEDIA_AUD_DEV_CAP_EC | PJMEDIA_AUD_DEV_CAP_EC_TAIL));
    EXPECT_EQ(prm.base.ec_tail_ms, 100u);
    EXPECT_EQ(prm.base.ec_latency_ms, 30u);
    EXPECT_EQ(std::memcmp(&prm.ec_settings, &ctx_->ec_settings, sizeof(ctx_->ec_settings)), 0);
    EXPECT_TRUE(pjmedia_snd_port_has_ec(ctx_->sound_port));

    /* Six slots: the master and five ports. */
    pjmedia_port *tone = nullptr;
    // A mono 16-bit port in the bridge's own format, 640 samples at 32000, used to fill the slots
    // until the bridge refuses.
    ASSERT_EQ(pjmedia_tonegen_create2(call_pool_, nullptr, 32000, 1, 640, 16, 0, &tone),
              PJ_SUCCESS);
    std::vector<unsigned> slots;
    pj_status_t st = PJ_SUCCESS;
    // The bound of 8 ends the loop even if the bridge did not enforce its limit; the checks below
    // would then fail instead of the test hanging.
    while (st == PJ_SUCCESS && slots.size() < 8) {
        unsigned slot = 0;
        st = pjmedia_conf_add_port(ctx_->conf_bridge, call_pool_, tone, nullptr, &slot);
        if (st == PJ_SUCCESS)
            slots.push_back(slot);
    }
    EXPECT_EQ(st, PJ_ETOOMANY);
    EXPECT_EQ(slots.size(), (size_t)KO_CALL_CONF_SLOTS - 1);
    // Every slot is released before the tone port is destroyed, so the bridge has no slot left
    // that refers to it.
    for (unsigned slot : slots)
        EXPECT_EQ(pjmedia_conf_remove_port(ctx_->conf_bridge, slot), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_port_destroy(tone), PJ_SUCCESS);
}

/* Without echo processing and with the encoding offload: no canceller
 * capability, the ring-buffer record path. */
TEST_F(SoundSetupTest, OffloadRecordsThroughTheRingWithoutCanceller)
{
    ctx_->voip_params.audio_encode_offload = 1;
    // A tail length by itself must not bring in the canceller: with echo processing not enabled,
    // neither the options nor the capability flags may show it.
    ctx_->voip_params.aec.tail_length = 100;
    ASSERT_EQ(create_conf_bridge_and_sound_port(ctx_), PJ_SUCCESS);
    ASSERT_EQ(prms_.size(), 1u);
    EXPECT_EQ(prms_[0].options, (unsigned)PJMEDIA_SND_PORT_REC_RING);
    EXPECT_EQ(prms_[0].ec_settings.options, 0u);
    EXPECT_EQ(prms_[0].base.flags & (PJMEDIA_AUD_DEV_CAP_EC | PJMEDIA_AUD_DEV_CAP_EC_TAIL), 0u);
    EXPECT_FALSE(pjmedia_snd_port_has_ec(ctx_->sound_port));
}

// One script of creation attempts and its outcome: the final status, how many attempts and pauses
// it took, and whether a port and its bridge remain.
struct RetryCase
{
    const char *name;
    std::vector<Attempt> script;
    pj_status_t status;
    unsigned attempts;
    unsigned pauses;
    bool port;
};

// Each failed attempt that may be retried is followed by a pause, the last one included, so
// always_fails has 3 attempts and 3 pauses, 600 ms in all. A denial ends the loop at once without
// a pause: denied_after_a_failure makes 2 attempts with 1 pause. Success without a port is turned
// into PJ_EUNKNOWN and not retried.
const RetryCase kRetryCases[] = {
    {"twice_then_ok", {kDeviceFails, kDeviceFails, kDevice}, PJ_SUCCESS, 3, 2, true},
    {"always_fails", {kDeviceFails, kDeviceFails, kDeviceFails}, PJMEDIA_EAUD_SYSERR, 3, 3,
     false},
    {"denied_once", {kDenied}, KO_CALL_EAUDACCESS, 1, 0, false},
    {"denied_after_a_failure", {kDeviceFails, kDenied}, KO_CALL_EAUDACCESS, 2, 1, false},
    {"success_without_port", {kNoPort}, PJ_EUNKNOWN, 1, 0, false},
    {"connect_fails", {kOtherRate}, PJMEDIA_ENCCLOCKRATE, 1, 0, false},
};

/* The port is tried three times 200 ms apart, a denied device once; a
 * failure leaves neither bridge, tone manager nor port behind. */
TEST_F(SoundSetupTest, PortCreationRetriesAndUnwinds)
{
    for (const RetryCase &c : kRetryCases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        script_ = c.script;
        attempts_.clear();
        prms_.clear();
        pauses_.clear();
        events_.clear();
        // Set to -1 so that the 0 expected from a case without pauses must really have been
        // written.
        ctx_->sound_port_elapsed_ms = -1;

        EXPECT_EQ(create_conf_bridge_and_sound_port(ctx_), c.status);
        EXPECT_EQ(attempts_.size(), c.attempts);
        EXPECT_EQ(pauses_, std::vector<unsigned>(c.pauses, KO_CALL_SND_PORT_RETRY_MS));
        EXPECT_EQ(ctx_->sound_port_elapsed_ms, (pj_int32_t)(c.pauses * 200));
        // The retry error line goes with each pause, numbered from 0. A denied attempt or a
        // success without a port writes none of these, so the count of pauses serves for both.
        const unsigned failed = c.pauses;
        EXPECT_EQ(log_.count("Error creating sound port: "), failed);
        for (unsigned i = 0; i < failed; ++i)
            EXPECT_TRUE(log_.contains("(attempt: " + std::to_string(i) + ")"));
        EXPECT_EQ(ctx_->sound_port != nullptr, c.port);
        EXPECT_EQ(ctx_->conf_bridge != nullptr, c.port);
        /* A bridge that went takes its tone manager along. */
        EXPECT_EQ(ctx_->tone_manager != nullptr, c.port);
        // In connect_fails the port was created and refused afterwards, so the created event is
        // expected even though no port remains. The connect error shows in the status and the log,
        // not in a second event.
        const bool made = c.port || c.script.back() == kOtherRate;
        std::vector<int> want = {KO_CALL_EVENT_ABOUT_TO_CREATE_SOUND_PORT,
                                 made ? KO_CALL_EVENT_SOUND_PORT_CREATED
                                      : KO_CALL_EVENT_SOUND_PORT_CREATE_FAILED};
        EXPECT_EQ(events_, want);
        if (!made)
            EXPECT_TRUE(log_.contains("sound port create error: " + std::to_string(c.status)));
        if (made && !c.port) {
            EXPECT_TRUE(log_.contains("sound port connect error: " +
                                      std::to_string(c.status)));
            EXPECT_TRUE(log_.contains("Closing sound port"));
        }
        // A successful case has to be closed here, since the next one starts on the same context
        // and the check below wants both devices stopped.
        if (c.port) {
            EXPECT_EQ(pjmedia_snd_port_disconnect(ctx_->sound_port), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_snd_port_destroy(ctx_->sound_port), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_conf_destroy(ctx_->conf_bridge), PJ_SUCCESS);
            ctx_->sound_port = nullptr;
            ctx_->conf_bridge = nullptr;
        }
        /* Nothing was left open on the devices. */
        EXPECT_FALSE(audio_.stat(ko_test::kSimMic).started);
        EXPECT_FALSE(audio_.stat(ko_test::kSimSpeaker).started);
    }
}

/* A call that is ending gets no bridge and no events, and its slots are
 * forgotten all the same. */
TEST_F(SoundSetupTest, AnEndingCallGetsNothing)
{
    ctx_->call_ending = 1;
    ctx_->call_conf_slots[0] = 1;
    EXPECT_EQ(create_conf_bridge_and_sound_port(ctx_), PJ_SUCCESS);
    EXPECT_EQ(ctx_->conf_bridge, nullptr);
    EXPECT_EQ(ctx_->sound_port, nullptr);
    EXPECT_TRUE(attempts_.empty());
    EXPECT_TRUE(events_.empty());
    // The slots are reset before the ending call is turned away, so this holds although no bridge
    // was made.
    EXPECT_EQ(ctx_->call_conf_slots[0], -1);
    ctx_->call_ending = 0;
    EXPECT_EQ(create_conf_bridge_and_sound_port(nullptr), PJ_EINVAL);
}

// Alternates between -level and +level, so every sample has the same magnitude and a frame is
// equally loud wherever it is cut from the signal.
std::vector<pj_int16_t> square(size_t n, pj_int16_t level)
{
    std::vector<pj_int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (i & 1) ? level : (pj_int16_t)-level;
    return v;
}

/* The listeners count only while the call is active: all-zero and loud
 * frames with silence detection on. */
TEST_F(SoundSetupTest, ListenersCountWhileTheCallIsActive)
{
    ctx_->voip_params.enable_silence_detection = 1;
    ASSERT_EQ(create_conf_bridge_and_sound_port(ctx_), PJ_SUCCESS);
    ASSERT_NE(ctx_->silence_check_buf, nullptr);
    // One device frame of 16-bit samples: 960 * 2 is 1920 bytes. The check works at the device
    // rate, not on the bridge's 640 samples.
    EXPECT_EQ(ctx_->silence_check_bytes, 960u * 2);

    ASSERT_EQ(audio_.feed(std::vector<pj_int16_t>(48000, 0), true), PJ_SUCCESS);
    ctx_->call_state = kCallStateAcceptReceived;
    run_frames(10);
    EXPECT_EQ(ctx_->audio_samples_recorded.load(), 0);
    EXPECT_EQ(ctx_->audio_samples_played.load(), 0);
    EXPECT_EQ(ctx_->audio_zero_frames.load(), 0);
    // The microphone did deliver frames during this run, so the zero counters above come from the
    // call state and not from an idle device.
    EXPECT_GT(audio_.stat(ko_test::kSimMic).frames_captured, 0u);

    // Changed while simulated time stands still, when no listener is running; the next run is the
    // first in which frames count.
    ctx_->call_state = kCallStateCallActive;
    run_frames(10);
    const pj_int32_t frames = ctx_->audio_frames_recorded.load();
    EXPECT_GT(frames, 0);
    // Each recorded frame adds its 960 samples, so the two counters must agree exactly. They can
    // be compared because run_frames returns with the listeners at rest.
    EXPECT_EQ(ctx_->audio_samples_recorded.load(), frames * 960);
    EXPECT_GT(ctx_->audio_samples_played.load(), 0);
    EXPECT_EQ(ctx_->audio_samples_played.load() % 960, 0);
    EXPECT_EQ(ctx_->audio_zero_frames.load(), frames);
    EXPECT_EQ(ctx_->audio_max_energy_frames.load(), 0);

    /* Loud frames: level 20000 is above the threshold, 19000 is not. */
    ASSERT_EQ(audio_.feed(square(48000, 19000), true), PJ_SUCCESS);
    run_frames(60);
    const pj_int32_t after_quiet = ctx_->audio_frames_recorded.load();
    EXPECT_EQ(ctx_->audio_max_energy_frames.load(), 0);
    ASSERT_EQ(audio_.feed(square(48000, 20000), true), PJ_SUCCESS);
    run_frames(60);
    EXPECT_GT(ctx_->audio_max_energy_frames.load(), 0);
    // after_quiet counts all the frames recorded up to the end of the 19000 run. The zero count
    // staying below it shows that those frames, quiet enough for the energy threshold, were not
    // taken for silence.
    EXPECT_LT(ctx_->audio_zero_frames.load(), after_quiet);
}

/* Without silence detection the port has no check buffer: only the
 * samples are counted. */
TEST_F(SoundSetupTest, WithoutSilenceDetectionOnlySamplesCount)
{
    ASSERT_EQ(create_conf_bridge_and_sound_port(ctx_), PJ_SUCCESS);
    EXPECT_EQ(ctx_->silence_check_buf, nullptr);
    ASSERT_EQ(audio_.feed(std::vector<pj_int16_t>(48000, 0), true), PJ_SUCCESS);
    ctx_->call_state = kCallStateCallActive;
    run_frames(10);
    EXPECT_GT(ctx_->audio_samples_recorded.load(), 0);
    // All-zero frames were fed, so with detection on this count would have grown as in the test
    // above.
    EXPECT_EQ(ctx_->audio_zero_frames.load(), 0);
}

/* The health watch reads the counters on its own thread while the device
 * threads add to them. */
TEST_F(SoundSetupTest, CountersAreReadWhileTheDevicesCount)
{
    ASSERT_EQ(create_conf_bridge_and_sound_port(ctx_), PJ_SUCCESS);
    ctx_->call_state = kCallStateCallActive;
    std::atomic<bool> stop{false};
    std::atomic<pj_int64_t> seen{0};
    // Polls without any lock against the device threads, which is why the counters have to be
    // atomic. The largest sum seen is kept, so one reading taken after the first frame is enough.
    std::thread watch([&] {
        while (!stop.load()) {
            const pj_int64_t r = ctx_->audio_samples_recorded;
            const pj_int64_t p = ctx_->audio_samples_played;
            if (r + p > seen.load())
                seen = r + p;
        }
    });
    // A failed ASSERT inside run_frames leaves that helper but not this test, so the stop and the
    // join are still reached. Destroying a thread that was not joined would terminate the process.
    run_frames(50);
    stop = true;
    watch.join();
    EXPECT_GT(seen.load(), 0);
}

/* The echo settings follow the live parameters into the running port. */
TEST_F(SoundSetupTest, EchoSettingsUpdateTheRunningPort)
{
    // Without a port there is nothing to update: the call fails with PJ_EBUG and logs that once.
    EXPECT_EQ(update_ec_settings(ctx_), PJ_EBUG);
    EXPECT_EQ(log_.count("update_ec_settings error, sound port is not created"), 1u);

    ASSERT_EQ(create_conf_bridge_and_sound_port(ctx_), PJ_SUCCESS);
    // The port starts without a canceller, so finding one after the update shows that it was added
    // to the running port, without creating a new one.
    EXPECT_FALSE(pjmedia_snd_port_has_ec(ctx_->sound_port));
    ctx_->voip_params.aec.enable = VOIP_EC_SOFTWARE_ENABLED;
    ctx_->voip_params.aec.ec_type = VOIP_EC_TYPE_AEC;
    ctx_->voip_params.aec.tail_length = 100;
    EXPECT_EQ(update_ec_settings(ctx_), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("update_ec_settings"));
    EXPECT_TRUE(pjmedia_snd_port_has_ec(ctx_->sound_port));
    pjmedia_echo_settings want;
    build_echo_settings(ctx_, &want);
    EXPECT_NE(want.options, 0u);
    // memcmp looks at every byte, padding included. As want is not initialised here, the
    // comparison holds only while build_echo_settings fills the whole structure.
    EXPECT_EQ(std::memcmp(&want, &ctx_->ec_settings, sizeof(want)), 0);
}

} // namespace
