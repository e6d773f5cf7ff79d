/* The driver manager over the simulated platform: absent drivers, a
 * second open, the order of a device switch and the effect kinds. */
#include "audio_driver_test.h"

#include <pjmedia-audiodev/audio_driver_manager.h>

using namespace drv_test;

namespace {

class AudioDriverManager : public DriverTest
{
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        manager_ = create_audio_driver_manager();
        ASSERT_TRUE(manager_);
    }
    void TearDown() override
    {
        manager_.reset();
        DriverTest::TearDown();
    }

    /* The callbacks outlive the manager, which the teardown destroys. */
    sink_log sink;
    sink_log second;
    source_log source;
    std::unique_ptr<audio_driver_manager_interface> manager_;
};

/* Every operation that needs a missing driver says so; the switch of
 * both and the effect query do not. */
TEST_F(AudioDriverManager, WithoutDrivers)
{
    audio_driver_manager_interface &m = *manager_;
    const std::function<ko_hresult()> ops[] = {
        [&] { return m.start_render(); },
        [&] { return m.stop_render(); },
        [&] { return m.start_capture(); },
        [&] { return m.stop_capture(); },
        [&] { return m.set_render_device(kSpk1); },
        [&] { return m.set_capture_device(kMic1); },
    };
    for (const auto &op : ops)
        EXPECT_EQ(op(), KO_E_INVALID_STATE);
    EXPECT_EQ(KO_E_INVALID_STATE, KO_HR(0x8007139F));
    EXPECT_EQ(m.set_devices(kMic1, kSpk1), KO_S_OK);
    EXPECT_FALSE(m.has_builtin_effect(AUDIO_EFFECT_KIND_AEC));

    /* A render driver alone: capture operations still have none. */
    ASSERT_EQ(m.init_render_driver(kSpk1, params(), source.callback()), KO_S_OK);
    EXPECT_EQ(m.start_capture(), KO_E_INVALID_STATE);
    EXPECT_EQ(m.start_render(), KO_S_OK);
    EXPECT_EQ(m.set_devices(kMic1, kSpk2), KO_S_OK);
    EXPECT_TRUE(stat(kSpk2).started);
}

/* A second open replaces the first driver, stopping it before it goes:
 * its sink hears nothing more and no thread of it is left. */
TEST_F(AudioDriverManager, InitTwiceReplacesARunningDriver)
{
    sink_log &first = sink;
    ASSERT_EQ(manager_->init_capture_driver(kMic1, params(), first.callback()), KO_S_OK);
    ASSERT_EQ(manager_->start_capture(), KO_S_OK);
    sim_->run_for(50);
    ASSERT_GT(first.calls.load(), 0);

    ASSERT_EQ(manager_->init_capture_driver(kMic2, params(), second.callback()), KO_S_OK);
    EXPECT_FALSE(stat(kMic1).started);
    EXPECT_EQ(layer_->config().live_threads.load(), 0);
    int calls = first.calls;
    ASSERT_EQ(manager_->start_capture(), KO_S_OK);
    sim_->run_for(50);
    EXPECT_EQ(first.calls.load(), calls);
    std::vector<pj_int16_t> got = second.take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], ramp2(0));
}

/* A driver whose device failed to open stays, and a switch reopens it. */
TEST_F(AudioDriverManager, FailedOpenKeepsTheDriver)
{
    ASSERT_EQ(sim_->set_fault(kMic1, KO_SIM_FAULT_ACTIVATE_FAILS, KO_E_NOT_FOUND), PJ_SUCCESS);
    EXPECT_EQ(manager_->init_capture_driver(kMic1, params(), sink.callback()), KO_E_NOT_FOUND);
    EXPECT_EQ(manager_->start_capture(), KO_E_FAIL);
    EXPECT_EQ(manager_->set_capture_device(kMic2), KO_S_OK);
    EXPECT_EQ(manager_->start_capture(), KO_S_OK);
    sim_->run_for(50);
    EXPECT_GT(sink.calls.load(), 0);
}

/* set_devices switches capture first and stops at its failure, leaving
 * the render driver running on its old device. */
TEST_F(AudioDriverManager, SetDevicesStopsAtACaptureFailure)
{
    ASSERT_EQ(manager_->init_capture_driver(kMic1, params(), sink.callback()), KO_S_OK);
    ASSERT_EQ(manager_->init_render_driver(kSpk1, params(), source.callback()), KO_S_OK);
    ASSERT_EQ(manager_->start_capture(), KO_S_OK);
    ASSERT_EQ(manager_->start_render(), KO_S_OK);
    sim_->run_for(50);

    ASSERT_EQ(sim_->set_fault(kMic2, KO_SIM_FAULT_ACTIVATE_FAILS, KO_E_NOT_FOUND), PJ_SUCCESS);
    EXPECT_EQ(manager_->set_devices(kMic2, kSpk2), KO_E_NOT_FOUND);
    EXPECT_TRUE(stat(kSpk1).started);
    EXPECT_EQ(stat(kSpk2).activations, 0u);

    /* The failed capture driver reopens on the next switch (without
     * starting: it was not running), and render follows. */
    EXPECT_EQ(manager_->set_devices(kMic1, kSpk2), KO_S_OK);
    EXPECT_FALSE(stat(kMic1).started);
    EXPECT_EQ(manager_->start_capture(), KO_S_OK);
    EXPECT_TRUE(stat(kSpk2).started);
    EXPECT_FALSE(stat(kSpk1).started);
}

/* Kind 0 asks for noise suppression, 2 for gain control, any other kind
 * for echo cancellation; the capture endpoint is asked, not the render
 * one. */
TEST_F(AudioDriverManager, HasBuiltinEffectKinds)
{
    ASSERT_EQ(manager_->init_render_driver(kSpk1, params(), source.callback()), KO_S_OK);
    ASSERT_EQ(sim_->set_effects(kSpk1, {KO_AUDIO_EFFECT_ACOUSTIC_ECHO_CANCELLATION,
                                        KO_AUDIO_EFFECT_NOISE_SUPPRESSION,
                                        KO_AUDIO_EFFECT_AUTOMATIC_GAIN_CONTROL}),
              PJ_SUCCESS);
    EXPECT_FALSE(manager_->has_builtin_effect(AUDIO_EFFECT_KIND_AEC)) << "no capture driver";
    ASSERT_EQ(manager_->init_capture_driver(kMic1, params(), sink.callback()), KO_S_OK);

    struct row
    {
        std::vector<pj_int32_t> effects;
        int kind;
        bool has;
    };
    const row rows[] = {
        {{KO_AUDIO_EFFECT_NOISE_SUPPRESSION}, AUDIO_EFFECT_KIND_NS, true},
        {{KO_AUDIO_EFFECT_NOISE_SUPPRESSION}, AUDIO_EFFECT_KIND_AEC, false},
        {{KO_AUDIO_EFFECT_NOISE_SUPPRESSION}, AUDIO_EFFECT_KIND_AGC, false},
        {{KO_AUDIO_EFFECT_AUTOMATIC_GAIN_CONTROL}, AUDIO_EFFECT_KIND_AGC, true},
        {{KO_AUDIO_EFFECT_AUTOMATIC_GAIN_CONTROL}, AUDIO_EFFECT_KIND_NS, false},
        {{KO_AUDIO_EFFECT_ACOUSTIC_ECHO_CANCELLATION}, AUDIO_EFFECT_KIND_AEC, true},
        {{KO_AUDIO_EFFECT_ACOUSTIC_ECHO_CANCELLATION}, 7, true},
        {{KO_AUDIO_EFFECT_ACOUSTIC_ECHO_CANCELLATION}, -1, true},
        {{KO_AUDIO_EFFECT_NOISE_SUPPRESSION}, 7, false},
        {{}, AUDIO_EFFECT_KIND_AEC, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.kind);
        ASSERT_EQ(sim_->set_effects(kMic1, r.effects), PJ_SUCCESS);
        EXPECT_EQ(manager_->has_builtin_effect(r.kind), r.has);
    }
}

/* Destroying the manager stops both running drivers. */
TEST_F(AudioDriverManager, DestructionStopsRunningDrivers)
{
    ASSERT_EQ(manager_->init_capture_driver(kMic1, params(), sink.callback()), KO_S_OK);
    ASSERT_EQ(manager_->init_render_driver(kSpk1, params(), source.callback()), KO_S_OK);
    ASSERT_EQ(manager_->start_capture(), KO_S_OK);
    ASSERT_EQ(manager_->start_render(), KO_S_OK);
    sim_->run_for(50);
    manager_.reset();
    EXPECT_EQ(layer_->config().live_threads.load(), 0);
    EXPECT_FALSE(stat(kMic1).started);
    EXPECT_FALSE(stat(kSpk1).started);
}

} // namespace
