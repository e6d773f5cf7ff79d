/* What comes out of the sound port: a sine through the simulated device
 * and the resamplers both ways, and echo cancelled through the port. */
#include "audio_measure.h"
#include "sound_port_fixture.h"

#include <pjmedia/audio/conference.h>

#include <random>

namespace {

using namespace snd_test;

pj_int16_t clip16(double v)
{
    return (pj_int16_t)std::max(-32768.0, std::min(32767.0, (double)lrint(v)));
}

/* A 1 kHz sine captured by the simulated microphone at 48 kHz reaches a
 * 16 kHz port, which loops it back to the simulated speaker, straight or
 * through a bridge between the sound port (on its master port) and the
 * test port (slot 1, connected both ways): both ways the frequency is kept
 * within 1 % and the sine stands 60 dB above everything else once the
 * resamplers have filled. */
TEST_F(SoundPortTest, SineThroughTheSimulatedDeviceBothWays)
{
    for (const bool bridged : {false, true}) {
        SCOPED_TRACE(bridged ? "through the bridge" : "straight");
        pjmedia_snd_port *p;
        ASSERT_EQ(make(16000, 320, 48000, 960, PJMEDIA_SND_PORT_NO_AUTO_START, &p), PJ_SUCCESS);
        if (!bridged) {
            /* Whole periods, looped: the microphone plays an endless sine. */
            Samples in(48000);
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = clip16(16000 * sin(2 * M_PI * 1000 * (double)i / 48000));
            ASSERT_EQ(audio_.feed(in, true), PJ_SUCCESS);
        }
        TestPort tp(16000, 320);
        tp.set_loopback(true);
        pjmedia_conf *conf = nullptr;
        if (bridged) {
            ASSERT_EQ(pjmedia_conf_create(pool(), 4, 16000, 1, 320, 16, PJMEDIA_CONF_NO_DEVICE,
                                          nullptr, &conf),
                      PJ_SUCCESS);
            unsigned slot = 0;
            ASSERT_EQ(pjmedia_conf_add_port(conf, pool(), tp.port(), nullptr, &slot),
                      PJ_SUCCESS);
            ASSERT_EQ(pjmedia_conf_connect_port(conf, 0, slot, 0), PJ_SUCCESS);
            ASSERT_EQ(pjmedia_conf_connect_port(conf, slot, 0, 0), PJ_SUCCESS);
            ASSERT_EQ(pjmedia_snd_port_connect(p, pjmedia_conf_get_master_port(conf)),
                      PJ_SUCCESS);
        } else {
            ASSERT_EQ(pjmedia_snd_port_connect(p, tp.port()), PJ_SUCCESS);
        }

        ASSERT_EQ(pjmedia_snd_port_start_audio_stream(p), PJ_SUCCESS);
        ASSERT_EQ(audio_.run_for(2000), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_snd_port_stop_audio_stream(p), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_snd_port_disconnect(p), PJ_SUCCESS);
        if (conf)
            ASSERT_EQ(pjmedia_conf_destroy(conf), PJ_SUCCESS);
        destroy(p);

        const Samples cap = tp.captured();
        const Samples played = audio_.take();
        /* Two seconds give 100 frames, less the start's few. */
        ASSERT_GE(cap.size(), 95 * 320u);
        ASSERT_GE(played.size(), 95 * 960u);

        struct Leg
        {
            const char *name;
            const Samples *x;
            double rate;
        } legs[] = {{"capture at 16 kHz", &cap, 16000}, {"playback at 48 kHz", &played, 48000}};
        for (const Leg &l : legs) {
            SCOPED_TRACE(l.name);
            /* After 300 ms of start-up, one second. */
            const size_t from = (size_t)(0.3 * l.rate), to = from + (size_t)l.rate;
            const double f = goertzel_peak(*l.x, from, to, l.rate, 900, 1100, 1);
            EXPECT_LE(fabs(f - 1000) / 1000, 0.01) << f;
            const double snr = sine_snr_db(*l.x, from, to, 1000, l.rate);
            EXPECT_GE(snr, 60.0);
            std::printf("%s, %s: peak %.0f Hz, SNR %.1f dB\n", bridged ? "bridged" : "straight",
                        l.name, f, snr);
        }
    }
}

/* Speech-like bursts: a pitch pulse train through two formant resonators
 * with breath noise, in syllables of 150-300 ms. */
class Talker
{
public:
    Talker(double rate, unsigned seed, double pitch) : rate_(rate), rng_(seed), f0_(pitch)
    {
        const double formants[2] = {600, 1500}, bw[2] = {100, 140};
        for (int k = 0; k < 2; ++k) {
            const double r = exp(-M_PI * bw[k] / rate);
            a1_[k] = 2 * r * cos(2 * M_PI * formants[k] / rate);
            a2_[k] = -r * r;
            g_[k] = (1 - r) * 3;
        }
    }
    double next(bool active)
    {
        std::uniform_real_distribution<double> u(0, 1);
        if (pos_ >= len_) {
            pos_ = 0;
            len_ = (unsigned)(rate_ * (0.15 + 0.15 * u(rng_)));
            gain_ = 0.5 + 0.5 * u(rng_);
            pitch_ = f0_ * (0.85 + 0.3 * u(rng_));
        }
        const double env = gain_ * sin(M_PI * pos_ / len_);
        ++pos_;
        phase_ += pitch_ / rate_;
        double x = 0.15 * (2 * u(rng_) - 1);
        if (phase_ >= 1) {
            phase_ -= 1;
            x += 4;
        }
        double y = 0;
        for (int k = 0; k < 2; ++k) {
            const double v = g_[k] * x + a1_[k] * s1_[k] + a2_[k] * s2_[k];
            s2_[k] = s1_[k];
            s1_[k] = v;
            y += v;
        }
        return active ? y * env : 0;
    }

private:
    double rate_;
    std::mt19937 rng_;
    double f0_, a1_[2], a2_[2], g_[2], s1_[2] = {0, 0}, s2_[2] = {0, 0};
    double phase_ = 0, gain_ = 1, pitch_ = 150;
    unsigned pos_ = 0, len_ = 0;
};

using audio_test::power;
using audio_test::xcorr_peak;

/* Far-end bursts from the port play on a 48 kHz device; the microphone
 * hears them 40 ms later through a short FIR, with near-end talk in other
 * segments of 2 s. A port with the canceller and one without get the same
 * frames: after 5 s the canceller's output is at least 15 dB under the
 * plain one where only the far end talks, and where the near end talks it
 * keeps its level within 3 dB and its waveform. */
TEST_F(SoundPortTest, EchoCancelledThroughThePort)
{
    const pjmedia_echo_settings ec = webrtc_ec();
    for (unsigned rate : {8000u, 16000u, 24000u, 32000u}) {
        SCOPED_TRACE(rate);
        const unsigned spf = rate / 50, dev_rate = 48000, dev_spf = 960;
        const unsigned frames = 16 * 50;
        pjmedia_snd_port *with, *plain;
        ASSERT_EQ(make(rate, spf, dev_rate, dev_spf, PJMEDIA_SND_PORT_NO_AUTO_START, &with),
                  PJ_SUCCESS);
        ASSERT_EQ(pjmedia_snd_port_set_ec(with, pool(), 200, 0, &ec), PJ_SUCCESS);
        ASSERT_EQ(make(rate, spf, dev_rate, dev_spf, PJMEDIA_SND_PORT_NO_AUTO_START, &plain),
                  PJ_SUCCESS);
        TestPort tw(rate, spf), tpl(rate, spf);
        ASSERT_EQ(pjmedia_snd_port_connect(with, tw.port()), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_snd_port_connect(plain, tpl.port()), PJ_SUCCESS);

        const char pattern[] = "FFFNFNFN";
        auto seg = [&](size_t i, double r) { return pattern[(size_t)(i / (2 * r)) % 8]; };
        Talker far(rate, 11, 130), near(dev_rate, 29, 210);
        std::mt19937 rng(5);
        std::normal_distribution<double> floor_noise(0, 3);
        struct Tap
        {
            double at_ms, gain;
        };
        const Tap taps[] = {{0, 0.45}, {0.5, 0.25}, {1.5, -0.12}, {3.0, 0.06}};
        const size_t delay = dev_rate * 40 / 1000;
        Samples played;                             /* device rate */
        for (unsigned f = 0; f < frames; ++f) {
            Samples far_frame(spf);
            for (unsigned i = 0; i < spf; ++i)
                far_frame[i] = clip16(8000 * far.next(seg((size_t)f * spf + i, rate) == 'F'));
            tw.queue(far_frame);
            tpl.queue(far_frame);
            Samples out(dev_spf), out2(dev_spf);
            ASSERT_EQ(device_play(with, &out), PJ_SUCCESS);
            ASSERT_EQ(device_play(plain, &out2), PJ_SUCCESS);
            played.insert(played.end(), out.begin(), out.end());
            Samples mic(dev_spf);
            for (unsigned i = 0; i < dev_spf; ++i) {
                const size_t at = (size_t)f * dev_spf + i;
                double echo = 0;
                for (const Tap &t : taps) {
                    const size_t lag = delay + (size_t)(t.at_ms * dev_rate / 1000);
                    if (at >= lag)
                        echo += t.gain * played[at - lag];
                }
                const double talk = 2500 * near.next(seg(at, dev_rate) == 'N');
                mic[i] = clip16(echo + talk + floor_noise(rng));
            }
            ASSERT_EQ(device_record(with, mic), PJ_SUCCESS);
            ASSERT_EQ(device_record(plain, mic), PJ_SUCCESS);
        }
        const Samples a = tw.captured(), b = tpl.captured();
        ASSERT_EQ(a.size(), (size_t)frames * spf);
        ASSERT_EQ(b.size(), a.size());
        std::vector<bool> far_on(a.size()), near_on(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            far_on[i] = seg(i, rate) == 'F';
            near_on[i] = seg(i, rate) == 'N';
        }
        const size_t from = 5 * rate, to = a.size();
        const double erle = 10 * log10(power(b, from, to, far_on) /
                                       std::max(power(a, from, to, far_on), 1e-3));
        EXPECT_GE(erle, 15.0);
        const double kept = 10 * log10(power(a, from, to, near_on) /
                                       power(b, from, to, near_on));
        EXPECT_LE(fabs(kept), 3.0);
        const double peak = xcorr_peak(b, a, from, to, near_on, rate * 30 / 1000);
        EXPECT_GE(peak, 0.7);
        std::printf("rate %u: ERLE %.1f dB, near end %.2f dB, xcorr %.3f\n", rate, erle, kept,
                    peak);
        destroy(with);
        destroy(plain);
    }
}

} // namespace
