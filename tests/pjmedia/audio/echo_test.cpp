#include "audio_measure.h"
#include "ko_test.h"

#include <pjmedia/audio/echo.h>
#include <pjmedia/audio/echo_webrtc_v2_aec.h>
#include <pj/errno.h>
#include <pj/os.h>

#include <math.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Samples = std::vector<pj_int16_t>;

pjmedia_echo_settings webrtc_settings(pj_uint8_t nlp = 1, pj_uint8_t ns = 0)
{
    pjmedia_echo_settings s{};
    s.options = PJMEDIA_ECHO_USE_SW_ECHO | PJMEDIA_ECHO_USE_WEBRTC;
    s.kind = PJMEDIA_ECHO_KIND_WEBRTC_AEC;
    s.ns_on = ns;
    s.nlp_mode = nlp;
    return s;
}

/* Speech-like test signal: a glottal pulse train with a wandering pitch
 * and some breath noise through three formant resonators, shaped into
 * syllables of 150-300 ms. Active only where active(t) says. */
class SpeechGen
{
public:
    SpeechGen(unsigned rate, unsigned seed, double pitch) : rate_(rate), rng_(seed), f0_(pitch)
    {
        const double formants[3] = {550, 1400, 2400};
        const double bw[3] = {90, 120, 160};
        for (int k = 0; k < 3; ++k) {
            double r = exp(-M_PI * bw[k] / rate);
            a1_[k] = 2 * r * cos(2 * M_PI * formants[k] / rate);
            a2_[k] = -r * r;
            g_[k] = (1 - r) * 2.5;
        }
    }

    double next(bool active)
    {
        std::uniform_real_distribution<double> u(-1, 1);
        /* Syllable envelope: a raised sine, a new length and level at
         * every syllable. */
        if (syl_pos_ >= syl_len_) {
            syl_pos_ = 0;
            syl_len_ = (unsigned)(rate_ * (0.15 + 0.15 * (u(rng_) + 1) / 2));
            syl_gain_ = 0.5 + 0.5 * (u(rng_) + 1) / 2;
            pitch_ = f0_ * (0.85 + 0.3 * (u(rng_) + 1) / 2);
        }
        double env = syl_gain_ * sin(M_PI * syl_pos_ / syl_len_);
        ++syl_pos_;
        phase_ += pitch_ / rate_;
        double x = 0.15 * u(rng_);
        if (phase_ >= 1) {
            phase_ -= 1;
            x += 4.0;
        }
        double y = 0;
        for (int k = 0; k < 3; ++k) {
            double v = g_[k] * x + a1_[k] * s1_[k] + a2_[k] * s2_[k];
            s2_[k] = s1_[k];
            s1_[k] = v;
            y += v;
        }
        return active ? y * env : 0.0;
    }

private:
    unsigned rate_;
    std::mt19937 rng_;
    double f0_;
    double a1_[3], a2_[3], g_[3];
    double s1_[3] = {0, 0, 0}, s2_[3] = {0, 0, 0};
    double phase_ = 0;
    unsigned syl_pos_ = 0, syl_len_ = 0;
    double syl_gain_ = 1, pitch_ = 150;
};

pj_int16_t clip16(double v)
{
    return (pj_int16_t)std::max(-32768.0, std::min(32767.0, lrint(v) * 1.0));
}

struct EchoScene
{
    Samples far, near, mic;
    std::vector<bool> far_on, near_on;      /* per sample */
};

/* 2 s segments: far-end talk, with near-end talk in segments of its own.
 * The microphone hears the near end plus the far end 40 ms late through a
 * short FIR, and a faint noise floor. The far end is at a talker's level
 * (about -27 dBFS), its echo 7 dB under it and the near end 3 dB under
 * the echo. */
EchoScene make_scene(unsigned rate, double seconds)
{
    EchoScene s;
    const size_t n = (size_t)(rate * seconds);
    SpeechGen far(rate, 11, 130), near(rate, 29, 210);
    std::mt19937 rng(5);
    std::normal_distribution<double> floor_noise(0, 3);
    /* far, far, far, near, far, near, far, near */
    const char pattern[] = "FFFNFNFN";
    s.far.resize(n);
    s.near.resize(n);
    s.mic.resize(n);
    s.far_on.resize(n);
    s.near_on.resize(n);
    for (size_t i = 0; i < n; ++i) {
        char seg = pattern[(i / (2 * rate)) % 8];
        s.far_on[i] = seg == 'F';
        s.near_on[i] = seg == 'N';
        s.far[i] = clip16(8000 * far.next(s.far_on[i]));
        s.near[i] = clip16(2500 * near.next(s.near_on[i]));
    }
    const size_t d = rate * 40 / 1000;
    struct Tap
    {
        double at_ms, gain;
    };
    const Tap taps[] = {{0, 0.45}, {0.5, 0.25}, {1.5, -0.12}, {3.0, 0.06}};
    for (size_t i = 0; i < n; ++i) {
        double echo = 0;
        for (const Tap &t : taps) {
            size_t lag = d + (size_t)(t.at_ms * rate / 1000);
            if (i >= lag)
                echo += t.gain * s.far[i - lag];
        }
        s.mic[i] = clip16(echo + s.near[i] + floor_noise(rng));
    }
    return s;
}

using audio_test::power;
using audio_test::xcorr_peak;

class EchoTest : public ko_test::EngineTest
{
protected:
    void TearDown() override
    {
        for (pjmedia_echo_state *ec : made_)
            EXPECT_EQ(pjmedia_echo_destroy(ec), PJ_SUCCESS);
        EngineTest::TearDown();
    }
    pjmedia_echo_state *make(unsigned rate, unsigned spf, unsigned latency_ms,
                             const pjmedia_echo_settings &s)
    {
        pjmedia_echo_state *ec = nullptr;
        EXPECT_EQ(pjmedia_echo_create2(pool(), rate, 1, spf, 200, latency_ms, &s, &ec),
                  PJ_SUCCESS);
        if (ec)
            made_.push_back(ec);
        return ec;
    }
    std::vector<pjmedia_echo_state *> made_;
};

/* Far-end bursts echoed 40 ms late through a short FIR, near-end talk in
 * other segments, 20 ms frames through playback and capture at each rate
 * the call allows: the echo is at least 15 dB down after 5 s, the near end
 * keeps its level within 3 dB and its waveform. */
TEST_F(EchoTest, CancelsADelayedEchoAndKeepsTheNearEnd)
{
    for (unsigned rate : {8000u, 16000u, 24000u, 32000u}) {
        SCOPED_TRACE(rate);
        const unsigned spf = rate / 50;
        EchoScene s = make_scene(rate, 16);
        pjmedia_echo_state *ec = make(rate, spf, 0, webrtc_settings());
        ASSERT_NE(ec, nullptr);
        Samples out(s.mic.size());
        for (size_t at = 0; at + spf <= s.mic.size(); at += spf) {
            ASSERT_EQ(pjmedia_echo_playback(ec, &s.far[at]), PJ_SUCCESS);
            std::copy(&s.mic[at], &s.mic[at] + spf, &out[at]);
            ASSERT_EQ(pjmedia_echo_capture(ec, &out[at], 0), PJ_SUCCESS);
        }
        const size_t from = 5 * rate, to = out.size();
        std::vector<bool> echo_only(s.far_on);
        double erle = 10 * log10(power(s.mic, from, to, echo_only) /
                                 std::max(power(out, from, to, echo_only), 1e-3));
        EXPECT_GE(erle, 15.0);
        double kept = 10 * log10(power(out, from, to, s.near_on) /
                                 power(s.near, from, to, s.near_on));
        EXPECT_LE(fabs(kept), 3.0);
        double peak = xcorr_peak(s.near, out, from, to, s.near_on, rate * 30 / 1000);
        EXPECT_GE(peak, 0.7);
        std::printf("rate %u: ERLE %.1f dB, near-end %.2f dB, xcorr %.3f\n", rate, erle, kept,
                    peak);
    }
}

/* A full-scale square wave with a silent far end: the library gives back
 * values at and past full scale, which must stay at the rails rather than
 * wrap to the other one. */
TEST_F(EchoTest, FullScaleOutputSaturates)
{
    for (unsigned rate : {8000u, 16000u, 24000u, 32000u}) {
        SCOPED_TRACE(rate);
        const unsigned spf = rate / 50, half = rate / 200;
        pjmedia_echo_state *ec = make(rate, spf, 0, webrtc_settings());
        ASSERT_NE(ec, nullptr);
        const Samples silence(spf, 0);
        size_t high = 0, low = 0, total = 0;
        for (unsigned f = 0; f < 50; ++f) {
            Samples frm(spf);
            for (unsigned i = 0; i < spf; ++i)
                frm[i] = ((f * spf + i) / half) % 2 ? 32767 : -32768;
            ASSERT_EQ(pjmedia_echo_cancel(ec, frm.data(), silence.data(), 0, nullptr),
                      PJ_SUCCESS);
            if (f < 10)
                continue;
            for (pj_int16_t v : frm) {
                high += v > 30000;
                low += v < -30000;
                ++total;
            }
        }
        EXPECT_GT(high, total * 3 / 10);
        EXPECT_GT(low, total * 3 / 10);
    }
}

struct LatencyCase
{
    const char *name;
    unsigned rate, spf, latency_ms;
    unsigned frames;        /* latency frames: captures pass until one more was played */
};

const LatencyCase kLatency[] = {
    {"zero_is_one_frame", 16000, 320, 0, 1},
    {"100ms_of_20ms_frames", 16000, 320, 100, 5},
    {"10ms_frames_at_8k", 8000, 80, 30, 3},
    /* The server's offset is capped at 1000 ms: 50 frames, not 250. */
    {"offset_capped_at_1s", 16000, 320, 5000, 50},
};

/* Captured frames pass unchanged until one played frame per latency frame
 * and one more have arrived; from then on they are cleaned. */
TEST_F(EchoTest, CapturePassesUntilTheLatencyFramesAreFilled)
{
    std::mt19937 rng(3);
    for (const LatencyCase &c : kLatency) {
        SCOPED_TRACE(c.name);
        pjmedia_echo_state *ec = make(c.rate, c.spf, c.latency_ms, webrtc_settings());
        ASSERT_NE(ec, nullptr);
        for (unsigned played = 0;; ++played) {
            Samples mic(c.spf);
            for (pj_int16_t &v : mic)
                v = (pj_int16_t)((int)(rng() % 8001) - 4000);
            Samples out = mic;
            ASSERT_EQ(pjmedia_echo_capture(ec, out.data(), 0), PJ_SUCCESS);
            if (played > c.frames) {
                EXPECT_NE(out, mic);
                break;
            }
            ASSERT_EQ(out, mic) << played;
            Samples far(c.spf, 1000);
            ASSERT_EQ(pjmedia_echo_playback(ec, far.data()), PJ_SUCCESS);
        }
    }
    EXPECT_TRUE(log_.contains("latency=1000 ms"));
}

TEST_F(EchoTest, CreationStatusesAndLines)
{
    struct Case
    {
        const char *name;
        unsigned rate, channels, spf;
        pjmedia_echo_settings settings;
        pj_status_t status;
        const char *line;
    };
    pjmedia_echo_settings no_webrtc = webrtc_settings();
    no_webrtc.options = PJMEDIA_ECHO_USE_SW_ECHO;
    pjmedia_echo_settings aecm = webrtc_settings();
    aecm.kind = PJMEDIA_ECHO_KIND_AECM;
    pjmedia_echo_settings fifo = webrtc_settings();
    fifo.options |= PJMEDIA_ECHO_USE_SIMPLE_FIFO;
    const Case cases[] = {
        {"created", 16000, 1, 320, webrtc_settings(), PJ_SUCCESS,
         "pjmedia_echo_create2: WebRTC V2 audio processing created, clock_rate=16000, "
         "channel=1, samples per frame=320, tail length=200 ms, latency=20 ms"},
        {"simple_fifo", 16000, 1, 320, fifo, PJ_SUCCESS, "Using simple FIFO delay buffer."},
        {"noise_suppression", 32000, 1, 640, webrtc_settings(1, 1), PJ_SUCCESS, "created"},
        {"rate_24k", 24000, 1, 480, webrtc_settings(2), PJ_SUCCESS, "created"},
        {"no_webrtc_bit", 16000, 1, 320, no_webrtc, PJ_EINVAL,
         "the echo algorithm is not supported 6"},
        {"mobile_kind", 16000, 1, 320, aecm, PJ_EINVALIDOP, "Creating WebRTC V2 audio processing"},
        {"stereo", 16000, 2, 640, webrtc_settings(), PJ_ENOTSUP,
         "WebRTC AEC doesn't support stereo"},
        {"no_10ms_block", 11025, 1, 441, webrtc_settings(), PJ_ENOTSUP, "no 10 ms block"},
        {"zero_rate", 0, 1, 320, webrtc_settings(), PJ_EINVAL, nullptr},
        {"zero_channels", 16000, 0, 320, webrtc_settings(), PJ_EINVAL, nullptr},
        {"zero_frame", 16000, 1, 0, webrtc_settings(), PJ_EINVAL, nullptr},
        {"frame_under_1ms", 16000, 1, 15, webrtc_settings(), PJ_EINVAL, "under 1 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const size_t pools_before = cp_.used_count;
        pjmedia_echo_state *ec = nullptr;
        EXPECT_EQ(pjmedia_echo_create2(pool(), c.rate, c.channels, c.spf, 200, 0, &c.settings,
                                       &ec),
                  c.status);
        if (c.line) {
            EXPECT_TRUE(log_.contains(c.line));
        }
        if (c.status == PJ_SUCCESS) {
            ASSERT_NE(ec, nullptr);
            EXPECT_FALSE(log_.contains("Unable to create WebRTC noise suppressor"));
            EXPECT_EQ(pjmedia_echo_destroy(ec), PJ_SUCCESS);
        } else {
            EXPECT_EQ(ec, nullptr);
        }
        /* The front-end's own pool went with it (the test's pool stays). */
        EXPECT_EQ(cp_.used_count, pools_before + 1);
    }
    pjmedia_echo_settings s = webrtc_settings();
    pjmedia_echo_state *ec = nullptr;
    EXPECT_EQ(pjmedia_echo_create2(nullptr, 16000, 1, 320, 200, 0, &s, &ec), PJ_EINVAL);
    EXPECT_EQ(pjmedia_echo_create2(pool(), 16000, 1, 320, 200, 0, nullptr, &ec), PJ_EINVAL);
    EXPECT_EQ(pjmedia_echo_create2(pool(), 16000, 1, 320, 200, 0, &s, nullptr), PJ_EINVAL);
}

/* The back-end's table as the front-end sees it, and what its operations
 * give: statistics only logged, the reset hook a no-op, the algorithm's
 * own reset re-initialising, missing arguments refused. */
TEST_F(EchoTest, BackEndOperationsStatusesAndLines)
{
    const pjmedia_echo_algo_op &op = ko_echo_webrtc_v2_aec_op;
    EXPECT_STREQ(op.name, "WebRTC V2 audio processing");
    EXPECT_EQ(op.playback, nullptr);
    EXPECT_EQ(op.capture, nullptr);

    pjmedia_echo_state *ec = make(16000, 320, 0, webrtc_settings());
    ASSERT_NE(ec, nullptr);
    pjmedia_echo_stat st{7, 8, 0.5f};
    EXPECT_EQ(pjmedia_echo_get_stat(ec, &st), PJ_SUCCESS);
    EXPECT_EQ(st.delay_median_ms, 7);
    EXPECT_EQ(st.delay_std_ms, 8);
    EXPECT_EQ(st.frac_poor_delays, 0.5f);
    EXPECT_TRUE(log_.contains("WebRTC delay metric: median="));
    EXPECT_EQ(pjmedia_echo_get_stat(ec, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_echo_get_stat(nullptr, &st), PJ_EINVAL);

    EXPECT_EQ(pjmedia_echo_reset(ec), PJ_SUCCESS);
    EXPECT_FALSE(log_.contains("WebRTC AEC reset succeeded"));

    Samples rec(320, 100), play(320, 0);
    EXPECT_EQ(pjmedia_echo_cancel(ec, nullptr, play.data(), 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_echo_cancel(ec, rec.data(), nullptr, 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_echo_capture(nullptr, rec.data(), 0), PJ_EINVAL);
    EXPECT_EQ(pjmedia_echo_playback(nullptr, play.data()), PJ_EINVAL);

    void *state = nullptr;
    pjmedia_echo_settings s = webrtc_settings();
    ASSERT_EQ(op.create(pool(), 16000, 1, 320, 200, &s, &state), PJ_SUCCESS);
    EXPECT_EQ(op.reset(state), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("WebRTC AEC reset succeeded"));
    EXPECT_EQ(op.cancel(state, rec.data(), nullptr, 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(op.cancel(nullptr, rec.data(), play.data(), 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(op.destroy(state), PJ_SUCCESS);

    /* A refused create leaves the output cleared. */
    state = &s;
    s.kind = PJMEDIA_ECHO_KIND_AECM;
    EXPECT_EQ(op.create(pool(), 16000, 1, 320, 200, &s, &state), PJ_EINVALIDOP);
    EXPECT_EQ(state, nullptr);
}

/* Whole 10 ms blocks are cleaned; what is left of a frame after them is
 * left as it was. */
TEST_F(EchoTest, FrameRemainderAfterWholeBlocksIsUntouched)
{
    struct Case
    {
        unsigned rate, spf, blocks;
    };
    const Case cases[] = {{16000, 250, 1}, {8000, 200, 2}, {24000, 500, 2}};
    std::mt19937 rng(9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        pjmedia_echo_state *ec = make(c.rate, c.spf, 0, webrtc_settings());
        ASSERT_NE(ec, nullptr);
        const unsigned done = c.blocks * c.rate / 100;
        Samples play(c.spf, 0);
        for (int f = 0; f < 5; ++f) {
            Samples mic(c.spf);
            for (pj_int16_t &v : mic)
                v = (pj_int16_t)((int)(rng() % 8001) - 4000);
            Samples out = mic;
            ASSERT_EQ(pjmedia_echo_cancel(ec, out.data(), play.data(), 0, nullptr), PJ_SUCCESS);
            EXPECT_NE(Samples(out.begin(), out.begin() + done),
                      Samples(mic.begin(), mic.begin() + done));
            EXPECT_EQ(Samples(out.begin() + done, out.end()),
                      Samples(mic.begin() + done, mic.end()));
        }
    }
}

/* Playback and capture threads on one canceller while a third resets it
 * and reads its statistics: the latency list is shared by the two device
 * threads (ThreadSanitizer watches it). */
TEST_F(EchoTest, PlaybackCaptureAndResetThreads)
{
    for (unsigned latency : {0u, 60u}) {
        SCOPED_TRACE(latency);
        pjmedia_echo_state *ec = make(16000, 160, latency, webrtc_settings());
        ASSERT_NE(ec, nullptr);
        std::atomic<int> running{2};
        auto device = [&](bool playback) {
            pj_thread_desc desc{};
            pj_thread_t *t = nullptr;
            pj_thread_register(playback ? "play" : "rec", desc, &t);
            std::mt19937 rng(playback ? 1 : 2);
            for (int i = 0; i < 400; ++i) {
                Samples frm(160);
                for (pj_int16_t &v : frm)
                    v = (pj_int16_t)((int)(rng() % 2001) - 1000);
                pj_status_t st = playback ? pjmedia_echo_playback(ec, frm.data())
                                          : pjmedia_echo_capture(ec, frm.data(), 0);
                EXPECT_EQ(st, PJ_SUCCESS);
            }
            --running;
        };
        std::thread play(device, true), rec(device, false);
        std::thread third([&] {
            pj_thread_desc desc{};
            pj_thread_t *t = nullptr;
            pj_thread_register("ctl", desc, &t);
            pjmedia_echo_stat st{};
            while (running > 0) {
                EXPECT_EQ(pjmedia_echo_reset(ec), PJ_SUCCESS);
                EXPECT_EQ(pjmedia_echo_get_stat(ec, &st), PJ_SUCCESS);
                std::this_thread::yield();
            }
        });
        play.join();
        rec.join();
        third.join();
    }
}

} // namespace
