/*
 * Drives a sound port by hand, with the test standing in for the driver: it sets the result of the
 * next open and calls the record, playback and clock callbacks itself with chosen stamps and
 * durations. The fixture makes a new port for each test, so counters start from zero. Reports are
 * taken on a port whose device was never opened; only the audio stream depends on the order of
 * open and close. What the callbacks add up is then read back through the statistics.
 */
#include "ko_test.h"

#include <pjmedia-audiodev/snd_port.h>

#include <pj/errno.h>

#include <vector>

namespace {

/* 16 kHz, 20 ms frames, stamps in microseconds. */
constexpr unsigned kSpf = 320;
// One tick is one microsecond, so callbacks one frame apart, 320 / 16000 s, differ by 20000 in
// their stamps.
constexpr pj_uint64_t kFreq = 1000000;

class SndPortTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        pjmedia_snd_port_param prm = {16000, kSpf, kFreq};
        // A fatal failure in SetUp keeps the test body from running, so the tests may use port_
        // without checking it.
        ASSERT_EQ(pjmedia_snd_port_create(pool(), &prm, &port_), PJ_SUCCESS);
    }
    pjmedia_snd_port_stat stat()
    {
        pjmedia_snd_port_stat st;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns one.
        EXPECT_EQ(pjmedia_snd_port_get_stat(port_, &st), PJ_SUCCESS);
        return st;
    }
    static std::vector<pj_int16_t> frame(pj_int16_t value)
    {
        return std::vector<pj_int16_t>(kSpf, value);
    }
    pjmedia_snd_port *port_ = nullptr;
};

TEST_F(SndPortTest, CreateRefusesIncompleteParameters)
{
    pjmedia_snd_port *p = nullptr;
    // Each row has one zero field and two good ones, so the refusal can only come from that field.
    const pjmedia_snd_port_param bad[] = {{0, kSpf, kFreq}, {16000, 0, kFreq}, {16000, kSpf, 0}};
    for (const auto &prm : bad)
        EXPECT_EQ(pjmedia_snd_port_create(pool(), &prm, &p), PJ_EINVAL);
    EXPECT_EQ(pjmedia_snd_port_create(nullptr, &bad[0], &p), PJ_EINVAL);
}

/* The device opens only when closed and only when the driver agrees; the
 * audio stream needs an open device. */
TEST_F(SndPortTest, DeviceAndStreamFollowTheirOrder)
{
    EXPECT_EQ(pjmedia_snd_port_start_audio_stream(port_), PJMEDIA_EAUD_NOTREADY);
    EXPECT_EQ(stop_sound_device(port_), PJMEDIA_EAUD_NOTREADY);

    // Sets what the driver answers to an open. The failure must reach the caller unchanged and
    // leave the port closed, so that the later open can succeed.
    ASSERT_EQ(pjmedia_snd_port_set_open_result(port_, PJMEDIA_EAUD_SYSERR), PJ_SUCCESS);
    EXPECT_EQ(start_sound_device(port_, pool()), PJMEDIA_EAUD_SYSERR);
    EXPECT_FALSE(pjmedia_snd_port_is_open(port_));

    ASSERT_EQ(pjmedia_snd_port_set_open_result(port_, PJ_SUCCESS), PJ_SUCCESS);
    ASSERT_EQ(start_sound_device(port_, pool()), PJ_SUCCESS);
    // Opening the device also starts the stream, with no separate call. A second open is then
    // refused.
    EXPECT_TRUE(pjmedia_snd_port_is_running(port_));
    EXPECT_EQ(start_sound_device(port_, pool()), PJ_EINVALIDOP);

    // Stopping the stream leaves the device open, which is why the stream can start again without
    // a new open.
    EXPECT_EQ(pjmedia_snd_port_stop_audio_stream(port_), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_snd_port_is_open(port_));
    EXPECT_FALSE(pjmedia_snd_port_is_running(port_));
    EXPECT_EQ(pjmedia_snd_port_start_audio_stream(port_), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_snd_port_is_running(port_));

    EXPECT_EQ(stop_sound_device(port_), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_snd_port_is_running(port_));
    // Of three attempts to open, the one the driver failed and the one refused as already open are
    // not counted.
    EXPECT_EQ(pjmedia_snd_port_open_count(port_), 1u);
}

/* The statistics are what the callbacks reported: stamps, totals, zero
 * and full-scale frames, averages of the durations and the interval. */
TEST_F(SndPortTest, StatisticsAnswerFromTheReports)
{
    pjmedia_snd_port_stat st = stat();
    EXPECT_EQ(st.last_rec_cb_stamp, 0u);
    EXPECT_EQ(st.frames_recorded, 0u);

    auto zero = frame(0);
    auto loud = frame(0);
    // One sample at -32768 is enough to make the frame count as full-scale. Its magnitude of 32768
    // does not fit in 16 bits, so the level maximum needs a wider type.
    loud[7] = -32768;
    auto quiet = frame(100);
    ASSERT_EQ(pjmedia_snd_port_on_rec_cb(port_, 1000, zero.data(), kSpf, 100), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_on_rec_cb(port_, 21000, loud.data(), kSpf, 300), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_on_rec_cb(port_, 41000, quiet.data(), kSpf, 200), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_on_play_cb(port_, 42000, quiet.data(), kSpf, 50), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_on_clock_cb(port_, 40), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_set_echo_stat(port_, 60, 80, 5, 10), PJ_SUCCESS);

    st = stat();
    EXPECT_EQ(st.last_rec_cb_stamp, 41000u);
    EXPECT_EQ(st.last_play_cb_stamp, 42000u);
    // The stamps 1000, 21000 and 41000 give two gaps of 20000. The durations 100, 300 and 200 give
    // the average of 200 checked below.
    EXPECT_EQ(st.rec_cb_interval_us, 20000u);
    EXPECT_EQ(st.samples_recorded, 3 * (pj_int64_t)kSpf);
    EXPECT_EQ(st.samples_played, (pj_int64_t)kSpf);
    EXPECT_EQ(st.frames_recorded, 3u);
    EXPECT_EQ(st.zero_frames, 1u);
    EXPECT_EQ(st.max_energy_frames, 1u);
    EXPECT_EQ(st.avg_rec_cb_us, 200u);
    EXPECT_EQ(st.avg_play_cb_us, 50u);
    EXPECT_EQ(st.avg_clock_cb_us, 40u);
    EXPECT_EQ(st.mic.count, 3u);
    EXPECT_EQ(st.mic.max, 32768);
    EXPECT_EQ(st.mic.min, 0);
    EXPECT_EQ(st.spk.max, 100);
    EXPECT_EQ(st.echo_likelihood, 60);

    // Together the two resets clear the echo figures and the microphone levels but leave the
    // running totals.
    ASSERT_EQ(pjmedia_snd_port_reset_ec_state(port_), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_reset_power_stat(port_), PJ_SUCCESS);
    st = stat();
    EXPECT_EQ(st.echo_likelihood, 0);
    EXPECT_EQ(st.mic.count, 0u);
    EXPECT_EQ(st.frames_recorded, 3u) << "the totals outlive a reset";
    EXPECT_EQ(pjmedia_snd_port_ec_reset_count(port_), 1u);
}

TEST_F(SndPortTest, BrokenReportsAreRefused)
{
    EXPECT_EQ(pjmedia_snd_port_on_rec_cb(port_, 1, nullptr, kSpf, 0), PJ_EINVAL);
    std::vector<pj_int16_t> huge(48001, 1);
    EXPECT_EQ(pjmedia_snd_port_on_play_cb(port_, 1, huge.data(), (unsigned)huge.size(), 0),
              PJ_EINVAL);
    EXPECT_EQ(pjmedia_snd_port_on_rec_cb(nullptr, 1, huge.data(), 1, 0), PJ_EINVAL);
    // A refused report must change nothing, so the counters are read after all three.
    EXPECT_EQ(stat().frames_recorded, 0u);
    EXPECT_EQ(stat().samples_played, 0);
}

} // namespace
