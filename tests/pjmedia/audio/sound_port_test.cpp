#include "sound_port_fixture.h"

#include <pjmedia/errno.h>
#include <pj/errno.h>

#include <string>

namespace {

using namespace snd_test;

Samples ramp(unsigned n, int from)
{
    Samples s(n);
    for (unsigned i = 0; i < n; ++i)
        s[i] = (pj_int16_t)(from + (int)i);
    return s;
}

Samples sine(unsigned n, double freq, double rate, double amp, size_t at = 0)
{
    Samples s(n);
    for (unsigned i = 0; i < n; ++i)
        s[i] = (pj_int16_t)lrint(amp * sin(2 * M_PI * freq * (double)(at + i) / rate));
    return s;
}

bool all_zero(const Samples &s)
{
    return std::all_of(s.begin(), s.end(), [](pj_int16_t v) { return v == 0; });
}

struct RateCase
{
    const char *name;
    unsigned rate, spf, dev_rate, dev_spf;
    unsigned open_rate, open_spf;       /* what the device stream gets */
    bool resampled;
};

/* Capture gives the downstream port whole port frames, playback fills
 * whole device frames, at the device's own rate or the port's. */
TEST_F(SoundPortTest, FramesCrossBetweenDeviceAndPortRates)
{
    const RateCase cases[] = {
        {"16k port on a 48k device", 16000, 320, 48000, 960, 48000, 960, true},
        {"device rate 0", 16000, 320, 0, 0, 16000, 320, false},
        {"48k port on a 16k device", 48000, 960, 16000, 320, 16000, 320, true},
    };
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_snd_port *p;
        ASSERT_EQ(make(c.rate, c.spf, c.dev_rate, c.dev_spf, PJMEDIA_SND_PORT_NO_AUTO_START,
                       &p),
                  PJ_SUCCESS);
        pjmedia_aud_param ap;
        ASSERT_EQ(pjmedia_aud_stream_get_param(pjmedia_snd_port_get_snd_stream(p), &ap),
                  PJ_SUCCESS);
        EXPECT_EQ(ap.clock_rate, c.open_rate);
        EXPECT_EQ(ap.samples_per_frame, c.open_spf);
        EXPECT_EQ(p->cap_resample != nullptr, c.resampled);
        EXPECT_EQ(p->play_resample != nullptr, c.resampled);

        TestPort tp(c.rate, c.spf);
        ASSERT_EQ(pjmedia_snd_port_connect(p, tp.port()), PJ_SUCCESS);
        const unsigned dev_spf = c.open_spf;
        for (int i = 0; i < 4; ++i) {
            tp.queue(sine(c.spf, 1000, c.rate, 8000, (size_t)i * c.spf));
            Samples out(dev_spf, 1);
            ASSERT_EQ(device_play(p, &out), PJ_SUCCESS);
            ASSERT_EQ(device_record(p, sine(dev_spf, 1000, c.open_rate, 8000,
                                            (size_t)i * dev_spf)),
                      PJ_SUCCESS);
            if (i == 3) {
                EXPECT_FALSE(all_zero(out));
                EXPECT_EQ(goertzel_peak(out, 0, out.size(), c.open_rate, 500, 1500, 10),
                          1000.0);
            }
        }
        for (pj_size_t sz : tp.sizes())
            EXPECT_EQ(sz, c.spf * 2u);
        const Samples cap = tp.captured();
        ASSERT_EQ(cap.size(), 4u * c.spf);
        EXPECT_EQ(goertzel_peak(cap, c.spf, cap.size(), c.rate, 500, 1500, 10), 1000.0);
        if (!c.resampled)
            EXPECT_EQ(cap, sine(4 * c.spf, 1000, c.rate, 8000));
        destroy(p);
    }
    EXPECT_TRUE(log_.contains("pjmedia_snd_port_create2: sampling_rate 16000, "
                              "samples_per_frame 320, device_sampling_rate 48000, "
                              "device_samples_per_frame 960"));
}

/* Without audio from the port (none connected, an error, a frame of no
 * audio) the device plays silence of its own frame size. */
TEST_F(SoundPortTest, PlaysSilenceWithoutAudio)
{
    pjmedia_snd_port *p;
    ASSERT_EQ(make(16000, 320, 48000, 960, PJMEDIA_SND_PORT_NO_AUTO_START, &p), PJ_SUCCESS);
    TestPort tp(16000, 320);
    Samples out(960, 7);
    ASSERT_EQ(device_play(p, &out), PJ_SUCCESS);   /* nothing connected */
    EXPECT_TRUE(all_zero(out));
    ASSERT_EQ(pjmedia_snd_port_connect(p, tp.port()), PJ_SUCCESS);
    out.assign(960, 7);
    ASSERT_EQ(device_play(p, &out), PJ_SUCCESS);   /* the queue is empty */
    EXPECT_TRUE(all_zero(out));
    tp.set_get_status(PJ_EBUSY);
    tp.queue(ramp(320, 100));
    out.assign(960, 7);
    ASSERT_EQ(device_play(p, &out), PJ_SUCCESS);
    EXPECT_TRUE(all_zero(out));
    EXPECT_EQ(tp.gets(), 2u);
}

struct BadFormat
{
    const char *name;
    unsigned rate, channels, spf, dev_rate, dev_spf;
};

/* A zero rate, channel count or frame, or a device frame lasting
 * otherwise than the port frame, is refused before anything is made. */
TEST_F(SoundPortTest, CreationRefusesBadFormats)
{
    const BadFormat cases[] = {
        {"zero rate", 0, 1, 320, 0, 0},
        {"zero channels", 16000, 0, 320, 0, 0},
        {"zero frame", 16000, 1, 0, 0, 0},
        {"zero device frame", 16000, 1, 320, 48000, 0},
        {"device frame of 10 ms for a 20 ms port frame", 16000, 1, 320, 48000, 480},
        {"device frame of 40 ms for a 20 ms port frame", 16000, 1, 320, 8000, 320},
    };
    for (const BadFormat &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_snd_port *p = nullptr;
        EXPECT_EQ(make(c.rate, c.spf, c.dev_rate, c.dev_spf, PJMEDIA_SND_PORT_NO_AUTO_START,
                       &p, c.channels),
                  PJ_EINVAL);
        EXPECT_EQ(p, nullptr);
    }
}

struct ConnectCase
{
    const char *name;
    unsigned rate, spf, channels, bits;
    pj_status_t want;
};

TEST_F(SoundPortTest, ConnectChecksTheFormat)
{
    const ConnectCase cases[] = {
        {"other rate", 8000, 160, 1, 16, PJMEDIA_ENCCLOCKRATE},
        {"other frame", 16000, 160, 1, 16, PJMEDIA_ENCSAMPLESPFRAME},
        {"stereo of the same frame size", 16000, 320, 2, 16, PJMEDIA_ENCCHANNEL},
        {"8 bits", 16000, 320, 1, 8, PJMEDIA_ENCBITS},
        {"matching", 16000, 320, 1, 16, PJ_SUCCESS},
    };
    pjmedia_snd_port *p;
    ASSERT_EQ(make(16000, 320, 48000, 960, PJMEDIA_SND_PORT_NO_AUTO_START, &p), PJ_SUCCESS);
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.name);
        /* A stereo port of 160 samples per channel has 320 in all. */
        TestPort tp(c.rate, c.channels == 2 ? c.spf : c.spf, c.channels, c.bits);
        if (c.channels == 2) {
            pj_str_t name = pj_str(const_cast<char *>("st"));
            pjmedia_port_info_init(&tp.port()->info, &name, 0, c.rate, 2, c.bits, c.spf);
        }
        EXPECT_EQ(pjmedia_snd_port_connect(p, tp.port()), c.want);
        EXPECT_EQ(pjmedia_snd_port_get_port(p), c.want == PJ_SUCCESS ? tp.port() : nullptr);
        pjmedia_snd_port_disconnect(p);
    }
}

/* The ring holds 32 device frames. With the ring clock stalled, writes
 * start failing after them and the failure is reported once a second;
 * the next tick delivers every frame with its capture stamp, in order. */
TEST_F(SoundPortTest, RingWithAStalledClock)
{
    time_.stall(true);
    pjmedia_snd_port *p;
    ASSERT_EQ(make(16000, 320, 48000, 960,
                   PJMEDIA_SND_PORT_NO_AUTO_START | PJMEDIA_SND_PORT_REC_RING, &p),
              PJ_SUCCESS);
    TestPort tp(16000, 320);
    ASSERT_EQ(pjmedia_snd_port_connect(p, tp.port()), PJ_SUCCESS);
    time_.wait_parked(1);

    /* 3.5 s of 20 ms device frames, each marked by its first sample. */
    std::vector<pj_uint64_t> stamps;
    const unsigned frames = 175;
    for (unsigned i = 0; i < frames; ++i) {
        Samples f(960, (pj_int16_t)i);
        stamps.push_back(time_.now.load());
        ASSERT_EQ(device_record(p, f), PJ_SUCCESS);
        time_.advance_ms(20);
    }
    pjmedia_snd_port_stat st;
    ASSERT_EQ(pjmedia_snd_port_get_stat(p, &st), PJ_SUCCESS);
    EXPECT_EQ(st.ring_write_failures, frames - 32);
    /* Failures from 640 ms to 3480 ms: reported at 640, 1640 and 2640. */
    EXPECT_EQ(log_.count("rec_circ_buf write failed"), 3u);
    EXPECT_TRUE(log_.contains("rec_circ_buf write failed 1 times: 70017"));
    EXPECT_TRUE(log_.contains("rec_circ_buf write failed 51 times: 70017"));
    EXPECT_EQ(tp.puts(), 0u);

    /* One late tick drains the ring. */
    snd_port_rec_clock_cb(nullptr, p);
    ASSERT_EQ(tp.puts(), 32u);
    const std::vector<pj_uint64_t> got = tp.stamps();
    EXPECT_EQ(got, std::vector<pj_uint64_t>(stamps.begin(), stamps.begin() + 32));
    const Samples cap = tp.captured();
    for (unsigned i = 0; i < 32; ++i)
        EXPECT_EQ(cap[i * 320 + 160], (pj_int16_t)i) << "frame " << i;

    /* Two more, then a tick: the next stamps, and the ring is free again. */
    for (unsigned i = 0; i < 2; ++i) {
        stamps.push_back(time_.now.load());
        ASSERT_EQ(device_record(p, Samples(960, 1000)), PJ_SUCCESS);
        time_.advance_ms(20);
    }
    snd_port_rec_clock_cb(nullptr, p);
    const std::vector<pj_uint64_t> more = tp.stamps();
    ASSERT_EQ(more.size(), 34u);
    EXPECT_EQ(more[32], stamps[frames]);
    EXPECT_EQ(more[33], stamps[frames + 1]);
    ASSERT_EQ(pjmedia_snd_port_get_stat(p, &st), PJ_SUCCESS);
    EXPECT_EQ(st.ring_write_failures, frames - 32);
    /* Looks into the ring saw 32, 31, ..., 0 and then 2, 1, 0 frames. */
    EXPECT_EQ(st.avg_ring_fill, (32u * 33 / 2 + 3) / 34);
}

/* Without a downstream port the ring tick logs and delivers nothing; a
 * record callback does nothing at all. */
TEST_F(SoundPortTest, RingTickWithoutAPort)
{
    time_.stall(true);
    pjmedia_snd_port *p;
    ASSERT_EQ(make(16000, 320, 0, 0,
                   PJMEDIA_SND_PORT_NO_AUTO_START | PJMEDIA_SND_PORT_REC_RING, &p),
              PJ_SUCCESS);
    ASSERT_EQ(device_record(p, Samples(320, 5)), PJ_SUCCESS);
    snd_port_rec_clock_cb(nullptr, p);
    EXPECT_TRUE(log_.contains("snd_port or snd_port->port is NULL"));
    EXPECT_EQ(p->ring_len, 0u);
    pjmedia_snd_port_stat st;
    ASSERT_EQ(pjmedia_snd_port_get_stat(p, &st), PJ_SUCCESS);
    EXPECT_EQ(st.last_rec_cb_time, 0u);
}

/* Five seconds of playback without audio suspend the canceller with one
 * line; the next audio frame activates it with one line. */
TEST_F(SoundPortTest, EchoSuspensionLinesOnceEach)
{
    const pjmedia_echo_settings ec = webrtc_ec();
    pjmedia_snd_port *p;
    ASSERT_EQ(make(16000, 320, 0, 0, PJMEDIA_SND_PORT_NO_AUTO_START, &p, 1, &ec, 128),
              PJ_SUCCESS);
    ASSERT_TRUE(pjmedia_snd_port_has_ec(p));
    EXPECT_TRUE(log_.contains("Software EC created"));
    TestPort tp(16000, 320);
    ASSERT_EQ(pjmedia_snd_port_connect(p, tp.port()), PJ_SUCCESS);
    Samples out(320);
    for (unsigned i = 0; i < 250; ++i)
        ASSERT_EQ(device_play(p, &out), PJ_SUCCESS);
    EXPECT_EQ(log_.count("EC suspended because of inactivity"), 0u);
    for (unsigned i = 0; i < 100; ++i)
        ASSERT_EQ(device_play(p, &out), PJ_SUCCESS);
    EXPECT_EQ(log_.count("EC suspended because of inactivity"), 1u);
    EXPECT_EQ(p->ec_suspended.load(), 1);
    for (unsigned i = 0; i < 3; ++i) {
        tp.queue(ramp(320, 0));
        ASSERT_EQ(device_play(p, &out), PJ_SUCCESS);
    }
    EXPECT_EQ(log_.count("EC activated"), 1u);
    EXPECT_EQ(log_.count("EC suspended because of inactivity"), 1u);
    EXPECT_EQ(p->ec_suspended.load(), 0);
}

struct EcCase
{
    const char *name;
    unsigned channels, spf;
    pjmedia_echo_settings settings;
};

/* Settings the canceller cannot be made with (stereo, kind 0 with only
 * gain control and noise suppression) leave a running port without one;
 * set_ec still answers with the canceller's status. */
TEST_F(SoundPortTest, EchoSettingsWithoutACancellerLeaveARunningPort)
{
    pjmedia_echo_settings kind0 = webrtc_ec(PJMEDIA_ECHO_KIND_NONE);
    kind0.options = PJMEDIA_ECHO_USE_SW_ECHO | PJMEDIA_ECHO_USE_WEBRTC;
    kind0.agc_on = 1;
    kind0.ns_on = 1;
    const EcCase cases[] = {
        {"stereo", 2, 640, webrtc_ec()},
        {"kind 0", 1, 320, kind0},
    };
    for (const EcCase &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        pjmedia_snd_port *p;
        ASSERT_EQ(make(16000, c.spf, 0, 0, PJMEDIA_SND_PORT_NO_AUTO_START, &p, c.channels,
                       &c.settings, 128),
                  PJ_SUCCESS);
        EXPECT_FALSE(pjmedia_snd_port_has_ec(p));
        EXPECT_TRUE(log_.contains("Software EC not created"));
        EXPECT_FALSE(log_.contains("Software EC created"));
        EXPECT_TRUE(log_.contains("Audio stream started"));
        EXPECT_NE(pjmedia_snd_port_set_ec(p, pool(), 128, 0, &c.settings), PJ_SUCCESS);
        EXPECT_FALSE(pjmedia_snd_port_has_ec(p));

        /* Frames still pass both ways. */
        TestPort tp(16000, c.spf, c.channels);
        ASSERT_EQ(pjmedia_snd_port_connect(p, tp.port()), PJ_SUCCESS);
        tp.queue(ramp(c.spf, 1));
        Samples out(c.spf);
        ASSERT_EQ(device_play(p, &out), PJ_SUCCESS);
        EXPECT_EQ(out, ramp(c.spf, 1));
        ASSERT_EQ(device_record(p, ramp(c.spf, 9)), PJ_SUCCESS);
        EXPECT_EQ(tp.captured(), ramp(c.spf, 9));
        pjmedia_snd_port_stat st;
        ASSERT_EQ(pjmedia_snd_port_get_stat(p, &st), PJ_SUCCESS);
        EXPECT_EQ(st.ec_stat[0], -1);
        destroy(p);
    }
}

TEST_F(SoundPortTest, SetEcReplacesAndRemovesTheCanceller)
{
    pjmedia_snd_port *p;
    ASSERT_EQ(make(16000, 320, 48000, 960, PJMEDIA_SND_PORT_NO_AUTO_START, &p), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_snd_port_has_ec(p));
    const pjmedia_echo_settings ec = webrtc_ec();
    ASSERT_EQ(pjmedia_snd_port_set_ec(p, pool(), 200, 40, &ec), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_snd_port_has_ec(p));
    EXPECT_TRUE(log_.contains("pjmedia_snd_port_set_ec() tail 200 ms, latency 40 ms"));
    EXPECT_TRUE(log_.contains("use software echo cancellation"));
    pjmedia_snd_port_stat st;
    ASSERT_EQ(pjmedia_snd_port_get_stat(p, &st), PJ_SUCCESS);
    EXPECT_EQ(st.ec_stat[0], 0);
    ASSERT_EQ(pjmedia_snd_port_set_ec(p, pool(), 0, 0, &ec), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_snd_port_has_ec(p));
    EXPECT_TRUE(log_.contains("Echo canceller is now disabled in the sound port"));

    /* A player has no capture to clean; without a stream nothing is done. */
    pjmedia_snd_port *player = nullptr;
    ASSERT_EQ(pjmedia_snd_port_create_player(pool(), -1, 16000, 1, 320, 16,
                                             PJMEDIA_SND_PORT_NO_AUTO_START, &player),
              PJ_SUCCESS);
    ports_.push_back(player);
    EXPECT_EQ(pjmedia_snd_port_set_ec(player, pool(), 200, 0, &ec), PJ_EINVALIDOP);
    EXPECT_EQ(pjmedia_snd_port_set_ec(nullptr, pool(), 200, 0, &ec), PJ_EINVALIDOP);
    ASSERT_EQ(stop_sound_device(p), PJ_SUCCESS);
    log_.clear();
    EXPECT_EQ(pjmedia_snd_port_set_ec(p, pool(), 200, 0, &ec), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("pjmedia_snd_port_set_ec() ignored, no audio stream"));
    EXPECT_EQ(pjmedia_snd_port_start_audio_stream(p), PJ_EBUG);
    EXPECT_TRUE(log_.contains("pjmedia_snd_port_start_audio_stream audio stream is NULL"));
    ASSERT_EQ(start_sound_device(p, pool()), PJ_SUCCESS);
    EXPECT_NE(pjmedia_snd_port_get_snd_stream(p), nullptr);
}

/* Timing statistics on the scripted counter: durations, the record
 * interval over count - 1, the last-callback times; a reset stamps now. */
TEST_F(SoundPortTest, TimingStatistics)
{
    pjmedia_snd_port *p;
    ASSERT_EQ(make(16000, 320, 0, 0, PJMEDIA_SND_PORT_NO_AUTO_START, &p), PJ_SUCCESS);
    TestPort tp(16000, 320);
    ASSERT_EQ(pjmedia_snd_port_connect(p, tp.port()), PJ_SUCCESS);
    /* Each put takes 2 ms of the counter. */
    tp.on_put_hook = [this] { time_.advance_ms(2); };
    pjmedia_snd_port_stat st;
    ASSERT_EQ(pjmedia_snd_port_get_stat(p, &st), PJ_SUCCESS);
    EXPECT_EQ(st.avg_rec_cb_ms, 0u);
    EXPECT_EQ(st.avg_rec_cb_interval_ms, 0u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(device_record(p, Samples(320)), PJ_SUCCESS);
        time_.advance_ms(18);
    }
    Samples out(320);
    ASSERT_EQ(device_play(p, &out), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_get_stat(p, &st), PJ_SUCCESS);
    EXPECT_EQ(st.avg_rec_cb_ms, 2u);
    EXPECT_EQ(st.avg_rec_cb_interval_ms, 18u);
    EXPECT_EQ(st.last_rec_cb_time, time_.now.load() - 18000);
    EXPECT_EQ(st.last_play_cb_time, time_.now.load());
    EXPECT_EQ(pjmedia_snd_port_get_clock_src(p, PJMEDIA_DIR_CAPTURE)->timestamp.u64,
              tp.stamps().back());
    time_.advance_ms(5);
    ASSERT_EQ(pjmedia_snd_port_reset_stat(p), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_get_stat(p, &st), PJ_SUCCESS);
    EXPECT_EQ(st.avg_rec_cb_ms, 0u);
    EXPECT_EQ(st.last_rec_cb_time, time_.now.load());
    EXPECT_EQ(st.last_play_cb_time, time_.now.load());
}

/* Disconnect and destroy return only once no callback is inside the
 * port. */
TEST_F(SoundPortTest, DisconnectAndDestroyWaitForACallbackInside)
{
    pjmedia_snd_port *p;
    ASSERT_EQ(make(16000, 320, 0, 0, PJMEDIA_SND_PORT_NO_AUTO_START, &p), PJ_SUCCESS);
    TestPort tp(16000, 320);
    ASSERT_EQ(pjmedia_snd_port_connect(p, tp.port()), PJ_SUCCESS);
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    tp.on_put_hook = [&] {
        std::unique_lock<std::mutex> g(mu);
        inside = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
    };
    std::thread capture([&] { device_record(p, Samples(320, 3)); });
    {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return inside; });
    }
    std::atomic<bool> done{false};
    std::thread control([&] {
        pjmedia_snd_port_disconnect(p);
        done = true;
    });
    /* The port is forgotten first, then disconnect waits. */
    while (pjmedia_snd_port_get_port(p) != nullptr)
        std::this_thread::yield();
    EXPECT_FALSE(done.load());
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
        cv.notify_all();
    }
    capture.join();
    control.join();
    EXPECT_TRUE(done.load());

    /* Destroy waits too, and the callback finishes with the record whole
     * (the sanitizers see any touch of what destroy frees). */
    ASSERT_EQ(pjmedia_snd_port_connect(p, tp.port()), PJ_SUCCESS);
    inside = release = false;
    std::atomic<bool> destroyed{false}, armed{false};
    std::atomic<std::thread::id> cap_id{};
    /* The callback's next read of the time after put_frame gives destroy
     * every chance to finish first, were it not waiting. */
    time_.on_read = [&] {
        if (armed.load() && std::this_thread::get_id() == cap_id.load()) {
            armed = false;
            for (int i = 0; i < 20000 && !destroyed.load(); ++i)
                std::this_thread::yield();
        }
    };
    std::thread capture2([&] {
        cap_id = std::this_thread::get_id();
        device_record(p, Samples(320, 5));
    });
    {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return inside; });
    }
    std::thread control2([&] {
        ports_.erase(std::remove(ports_.begin(), ports_.end(), p), ports_.end());
        EXPECT_EQ(pjmedia_snd_port_destroy(p), PJ_SUCCESS);
        destroyed = true;
    });
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(destroyed.load());
    {
        std::lock_guard<std::mutex> g(mu);
        armed = true;
        release = true;
        cv.notify_all();
    }
    capture2.join();
    control2.join();
    time_.on_read = nullptr;
    EXPECT_TRUE(destroyed.load());
}

/* A callback may disconnect its own port. */
TEST_F(SoundPortTest, DisconnectFromInsideTheCallback)
{
    pjmedia_snd_port *p;
    ASSERT_EQ(make(16000, 320, 0, 0, PJMEDIA_SND_PORT_NO_AUTO_START, &p), PJ_SUCCESS);
    TestPort tp(16000, 320);
    ASSERT_EQ(pjmedia_snd_port_connect(p, tp.port()), PJ_SUCCESS);
    tp.on_put_hook = [&] { EXPECT_EQ(pjmedia_snd_port_disconnect(p), PJ_SUCCESS); };
    ASSERT_EQ(device_record(p, Samples(320, 4)), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_snd_port_get_port(p), nullptr);
}

} // namespace
