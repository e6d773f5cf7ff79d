/* The render driver's data path on the simulated speaker: order, the
 * leftover of a stalled endpoint played first on the next one, and a
 * source that is missing or failing. */
#include "audio_driver_test.h"

using namespace drv_test;

namespace {

class AudioRenderDriver : public DriverTest
{
protected:
    source_log source_;
};

/* Ten seconds of the source reach the speaker in order, mono and stereo,
 * nothing lost or repeated once playing began, and the driver keeps at
 * most two frames. */
TEST_F(AudioRenderDriver, PlaysTheSourceInOrder)
{
    for (pj_int32_t channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::u16string &id = channels == 1 ? kSpk1 : kSpk2;
        source_log source;
        audio_render_driver d(brindlex::audio_parameters{channels, 16, kRate, kFrame});
        d.set_data_callback(source.callback());
        ASSERT_EQ(d.init(id), KO_S_OK);
        ASSERT_EQ(d.start(), KO_S_OK);
        sim_->run_for(10000);
        ASSERT_EQ(d.stop(), KO_S_OK);
        std::vector<pj_int16_t> out = rendered(id);
        size_t begin = first_sound(out);
        ASSERT_LT(begin, out.size());
        EXPECT_EQ(out[begin], ramp1(0));
        EXPECT_EQ(check_ramp1(out, begin).jumps, 0u);
        size_t played = (out.size() - begin) / channels;
        EXPECT_GE(played, (size_t)kRate * 99 / 10);
        /* Produced but not played: the device buffer and the driver's own. */
        size_t produced = source.produced.load() / channels;
        EXPECT_LE(produced - played, (size_t)(kRate * 20 / 1000 + 2 * kFrame));
        /* At most the one period before the first buffer event went short. */
        EXPECT_LE(stat(id).render_underrun_frames, (pj_uint64_t)kRate * 10 / 1000);
    }
}

/* A stalled speaker ends the worker with its frames saved; the switch to
 * another speaker plays exactly those frames first, then the source goes
 * on where it was. */
TEST_F(AudioRenderDriver, LeftoverOfAStallIsPlayedFirstOnTheNextDevice)
{
    audio_render_driver d(params());
    d.set_data_callback(source_.callback());
    ASSERT_EQ(d.init(kSpk1), KO_S_OK);
    ASSERT_EQ(d.start(), KO_S_OK);
    sim_->run_for(205);
    sim_->set_fault(kSpk1, KO_SIM_FAULT_STALL, 0);
    sim_->run_for(600);
    ASSERT_EQ(d.get_state(), AUDIO_DRIVER_STATE_WORKER_FAILED);
    size_t produced = source_.produced.load();
    std::vector<pj_int16_t> first = rendered(kSpk1);

    ASSERT_EQ(d.set_device_id(kSpk2), KO_S_OK);
    EXPECT_EQ(d.get_state(), AUDIO_DRIVER_STATE_RUNNING);
    sim_->run_for(200);
    std::vector<pj_int16_t> second = rendered(kSpk2);
    size_t begin = first_sound(second);
    ASSERT_LT(begin + 4 * kFrame, second.size());
    /* The driver held two callback frames when the stall ended it. */
    EXPECT_EQ(second[begin], ramp1(produced - 2 * kFrame));
    EXPECT_EQ(check_ramp1(second, begin).jumps, 0u);
    /* Those frames had not been played on the first speaker. */
    ASSERT_FALSE(first.empty());
    EXPECT_LT((size_t)first.back() - 1, produced - 2 * kFrame);
}

/* Without a source, or with one that fails, nothing is written and the
 * driver runs on; only a missing source is told, to the log callback
 * alone. */
TEST_F(AudioRenderDriver, MissingOrFailingSource)
{
    struct row
    {
        const char *name;
        audio_data_callback source;
        size_t lines;
    };
    const row rows[] = {
        {"missing", nullptr, 1},
        {"failing", [](unsigned char *, const brindlex::audio_parameters &) { return -1; },
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> lines;
        {
            audio_render_driver d(params());
            d.set_data_callback(r.source);
            d.set_log_callback([&](int level, const char *file, const char *text) {
                EXPECT_EQ(level, 3);
                EXPECT_STREQ(file, "audio_render_driver.cpp");
                lines.push_back(text);
            });
            ASSERT_EQ(d.init(kSpk1), KO_S_OK);
            ASSERT_EQ(d.start(), KO_S_OK);
            sim_->run_for(200);
            EXPECT_EQ(d.get_state(), AUDIO_DRIVER_STATE_RUNNING);
        }
        /* Nothing written: the speaker played silence throughout. */
        std::vector<pj_int16_t> out = rendered(kSpk1);
        EXPECT_EQ(first_sound(out), out.size());
        EXPECT_GE(stat(kSpk1).render_underrun_frames, (pj_uint64_t)kRate * 150 / 1000);
        if (r.lines) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], "no source attached to capture driver");
        } else {
            EXPECT_TRUE(lines.empty());
        }
        EXPECT_FALSE(log_.contains("no source attached"));
    }
}

} // namespace
