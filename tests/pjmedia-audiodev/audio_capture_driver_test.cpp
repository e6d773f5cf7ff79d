/* The capture driver's data path on the simulated microphone: order,
 * silent packets, a refusing sink and the overflow it causes, the leftover
 * of a stalled endpoint delivered first on the next one, packets and
 * leftovers larger than the work buffer, and the driver's lines. */
#include "audio_driver_test.h"

using namespace drv_test;

namespace {

class AudioCaptureDriver : public DriverTest
{
protected:
    /* A running driver on id with sink's callback. */
    std::unique_ptr<audio_capture_driver> run(const std::u16string &id, sink_log &sink,
                                              pj_int32_t samples_per_frame = kFrame)
    {
        std::unique_ptr<audio_capture_driver> d(
            new audio_capture_driver(params(samples_per_frame)));
        d->set_data_callback(sink.callback());
        EXPECT_EQ(d->init(id), KO_S_OK);
        EXPECT_EQ(d->start(), KO_S_OK);
        return d;
    }
};

/* Ten seconds of the microphone reach the sink in order, mono and
 * stereo, whole frames, nothing lost or repeated. */
TEST_F(AudioCaptureDriver, DeliversTheMicrophoneInOrder)
{
    for (pj_int32_t channels : {1, 2}) {
        SCOPED_TRACE(channels);
        sink_log sink;
        audio_capture_driver d(brindlex::audio_parameters{channels, 16, kRate, kFrame});
        d.set_data_callback(sink.callback());
        ASSERT_EQ(d.init(kMicLarge), KO_S_OK);
        ASSERT_EQ(d.start(), KO_S_OK);
        sim_->run_for(5000);
        ASSERT_EQ(d.stop(), KO_S_OK);
        std::vector<pj_int16_t> got = sink.take();
        ASSERT_FALSE(got.empty());
        if (channels == 1) {
            EXPECT_EQ(got[0], ramp1(0));
        }
        EXPECT_EQ(check_ramp1(got).jumps, 0u);
        EXPECT_EQ(got.size() % (kFrame * channels), 0u);
        EXPECT_GE(got.size() / channels, (size_t)kRate * 49 / 10);
    }
    EXPECT_EQ(stat(kMicLarge).capture_lost_frames, 0u);
}

/* Packets flagged silent arrive as zeros, whatever their data. */
TEST_F(AudioCaptureDriver, SilentPacketsGiveZeros)
{
    sink_log sink;
    auto d = run(kMic1, sink);
    sim_->run_for(50);
    ASSERT_EQ(sim_->set_fault(kMic1, KO_SIM_FAULT_SILENT_PACKETS, 2), PJ_SUCCESS);
    sim_->run_for(100);
    std::vector<pj_int16_t> got = sink.take();
    size_t begin = 0;
    while (begin < got.size() && got[begin] != 0)
        ++begin;
    size_t end = begin;
    while (end < got.size() && got[end] == 0)
        ++end;
    EXPECT_EQ(end - begin, 2u * kFrame);
    for (size_t i = end; i < got.size(); ++i)
        ASSERT_NE(got[i], 0) << "more silence at " << i;
}

/* A refusing sink keeps its frames and is offered them again after the
 * next packet; once the buffer (twice the 20 ms device buffer, four
 * packets) is full, each packet drops exactly the oldest excess. */
TEST_F(AudioCaptureDriver, RefusingSinkAndOverflow)
{
    struct row
    {
        int refusals;
        size_t skipped;
    };
    const row rows[] = {{1, 0}, {3, 0}, {4, kFrame}, {6, 3 * kFrame}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.refusals);
        sink_log sink;
        auto d = run(kMic1, sink);
        sim_->run_for(50);
        sink.refuse_left = r.refusals;
        sim_->run_for(10 * r.refusals + 100);
        EXPECT_EQ(sink.refuse_left.load(), 0);
        std::vector<pj_int16_t> got = sink.take();
        ramp_breaks b = check_ramp1(got);
        EXPECT_EQ(b.skipped, r.skipped);
        EXPECT_EQ(b.jumps, r.skipped ? 1u : 0u);
        EXPECT_EQ(d->get_state(), AUDIO_DRIVER_STATE_RUNNING);
    }
}

/* The frames a stalled microphone's worker held are delivered first after
 * the switch to another microphone, before its own. */
TEST_F(AudioCaptureDriver, LeftoverOfAStallIsDeliveredFirstOnTheNextDevice)
{
    sink_log sink;
    sink.on_refuse = [this](int) { sim_->set_fault(kMic1, KO_SIM_FAULT_STALL, 0); };
    auto d = run(kMic1, sink);
    sim_->run_for(50);
    sink.refuse_left = 1;
    sim_->run_for(600);
    ASSERT_EQ(d->get_state(), AUDIO_DRIVER_STATE_WORKER_FAILED);
    std::vector<pj_int16_t> got = sink.take();
    ASSERT_FALSE(got.empty());

    ASSERT_EQ(d->set_device_id(kMic2), KO_S_OK);
    sim_->run_for(35);
    std::vector<pj_int16_t> next = sink.take();
    ASSERT_GE(next.size(), 2u * kFrame);
    got.insert(got.end(), next.begin(), next.begin() + kFrame);
    EXPECT_EQ(check_ramp1(got).jumps, 0u) << "the leftover is not the next audio";
    EXPECT_EQ(next[kFrame], ramp2(0));
}

/* A packet longer than the whole work buffer keeps its newest frames. */
TEST_F(AudioCaptureDriver, PacketLongerThanTheBufferKeepsItsNewestFrames)
{
    /* A 40-frame device buffer and 40-frame callback frames: 80 frames of
     * work buffer against the simulated 160-frame packets. */
    layer_->config().buffer_frames_override = 40;
    sink_log sink;
    auto d = run(kMic1, sink, 40);
    sim_->run_for(100);
    EXPECT_EQ(d->get_state(), AUDIO_DRIVER_STATE_RUNNING);
    std::vector<pj_int16_t> got = sink.take();
    ASSERT_GE(got.size(), 4u * 80);
    /* Each packet comes as two callbacks; the worker may be between them
     * when the run ends, so the last half packet is left out. */
    EXPECT_EQ(got.size() % 40, 0u);
    got.resize(got.size() / 80 * 80);
    ramp_breaks b = check_ramp1(got);
    EXPECT_EQ(b.jumps, got.size() / 80 - 1);
    EXPECT_EQ(b.skipped, 80 * b.jumps);
    /* The newest half of each packet. */
    EXPECT_EQ((got[0] - 1) % kFrame, 80);
}

/* A device buffer of less than half a callback frame would make a work
 * buffer that never fills a frame: it holds one frame at least. */
TEST_F(AudioCaptureDriver, SmallDeviceBufferStillFillsFrames)
{
    layer_->config().buffer_frames_override = 40;
    sink_log sink;
    auto d = run(kMic1, sink);
    sim_->run_for(100);
    std::vector<pj_int16_t> got = sink.take();
    ASSERT_GE(got.size(), 5u * kFrame);
    EXPECT_EQ(check_ramp1(got).jumps, 0u);
}

/* A leftover larger than the next device's work buffer is cut to it, and
 * only what was kept counts. */
TEST_F(AudioCaptureDriver, LeftoverLargerThanTheNewBufferIsCut)
{
    sink_log sink;
    /* Eight refused packets fill the 40 ms device's 1280-frame buffer. */
    sink.on_refuse = [this](int refused) {
        if (refused == 8)
            sim_->set_fault(kMicLarge, KO_SIM_FAULT_STALL, 0);
    };
    auto d = run(kMicLarge, sink);
    sim_->run_for(50);
    sink.refuse_left = 8;
    sim_->run_for(700);
    ASSERT_EQ(d->get_state(), AUDIO_DRIVER_STATE_WORKER_FAILED);
    std::vector<pj_int16_t> got = sink.take();
    ASSERT_FALSE(got.empty());
    size_t next_index = (size_t)got.back();

    /* The 10 ms device's buffer holds 320 frames: the two oldest leftover
     * packets; its first packet pushes the older one out. */
    ASSERT_EQ(d->set_device_id(kMicSmall), KO_S_OK);
    sim_->run_for(15);
    std::vector<pj_int16_t> next = sink.take();
    ASSERT_GE(next.size(), 2u * kFrame);
    EXPECT_EQ(next[0], ramp1(next_index + kFrame));
    EXPECT_EQ(check_ramp1(next, 0, kFrame).jumps, 0u);
    EXPECT_EQ(next[kFrame], ramp2(0));
    EXPECT_EQ(d->get_state(), AUDIO_DRIVER_STATE_RUNNING);
}

/* The driver's lines go to its log callback, with their levels and its
 * file name, and never to the engine's log. */
TEST_F(AudioCaptureDriver, LinesGoToTheLogCallbackOnly)
{
    struct line
    {
        int level;
        std::string text;
    };
    std::mutex lock;
    std::vector<line> lines;
    {
        audio_capture_driver d(params());
        d.set_log_callback([&](int level, const char *file, const char *text) {
            EXPECT_STREQ(file, "audio_capture_driver.cpp");
            std::lock_guard<std::mutex> guard(lock);
            lines.push_back({level, text});
        });
        ASSERT_EQ(d.init(kMic1), KO_S_OK);
        ASSERT_EQ(d.start(), KO_S_OK);
        ASSERT_EQ(sim_->set_fault(kMic1, KO_SIM_FAULT_DISCONTINUITY, 1), PJ_SUCCESS);
        sim_->run_for(100);
    }
    const line expected[] = {
        {3, "no sink attached to capture driver"},
        {4, "AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY"},
        {4, "capture buffer overflow, some audio data lost"},
    };
    for (const line &e : expected) {
        SCOPED_TRACE(e.text);
        bool found = false;
        for (const line &l : lines)
            found = found || (l.text == e.text && l.level == e.level);
        EXPECT_TRUE(found);
        EXPECT_FALSE(log_.contains(e.text));
    }
}

} // namespace
