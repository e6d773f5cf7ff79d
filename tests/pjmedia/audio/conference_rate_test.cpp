/* Ports at other rates: a sine through the receive and transmit
 * resamplers keeps its frequency, every tick reads exactly a bridge
 * frame's worth and every resampled sample is sent on, under random
 * sequences of ticks and captured frames. */
#include "conference_fixture.h"

#include <cmath>
#include <random>

namespace {

using conf_test::ConfTest;
using conf_test::TestPort;

struct RateCase
{
    const char *name;
    unsigned bridge_rate, bridge_channels, bridge_spf;
    unsigned port_rate, port_channels, port_spf;
    unsigned worth;             /* port sample frames per bridge frame, rounded */
};

const RateCase kRateCases[] = {
    {"8k_port_on_16k", 16000, 1, 320, 8000, 1, 160, 160},
    /* 220.5 rounds to 221, read 220 at a time: the fill reaches 440. */
    {"11025_port_on_16k", 16000, 1, 320, 11025, 1, 220, 221},
    {"11025_stereo_port_on_16k", 16000, 1, 320, 11025, 2, 440, 221},
    {"48k_port_on_16k", 16000, 1, 320, 48000, 1, 960, 960},
    {"44100_stereo_on_48k_stereo", 48000, 2, 1920, 44100, 2, 1764, 882},
    {"16k_mono_on_48k_stereo", 48000, 2, 1920, 16000, 1, 320, 320},
};

const double kPi = 3.14159265358979323846;

/* The frequency between lo and hi (step Hz apart) with the most power in
 * the mono signal x at rate. */
double peak_hz(const std::vector<double> &x, double rate, double lo, double hi, double step)
{
    double best = lo, best_p = -1;
    for (double f = lo; f <= hi; f += step) {
        const double w = 2 * kPi * f / rate, c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (double v : x) {
            const double s0 = v + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (p > best_p) {
            best_p = p;
            best = f;
        }
    }
    return best;
}

/* Channel 0 of interleaved samples, from skip frames on. */
std::vector<double> channel0(const std::vector<pj_int16_t> &in, unsigned channels,
                             size_t skip)
{
    std::vector<double> out;
    for (size_t i = skip * channels; i + channels <= in.size(); i += channels)
        out.push_back(in[i]);
    return out;
}

class ConfRate : public ConfTest, public ::testing::WithParamInterface<RateCase>
{
};

TEST_P(ConfRate, SineKeepsItsFrequencyAndEveryFrameIsExchanged)
{
    const RateCase &c = GetParam();
    make(c.bridge_rate, c.bridge_channels, c.bridge_spf, PJMEDIA_CONF_MASTER_PUSH);
    unsigned a = 0, b = 0, m = 0;
    TestPort *src = add("src", c.port_rate, c.port_channels, c.port_spf, &a);
    TestPort *sink = add("sink", c.port_rate, c.port_channels, c.port_spf, &b);
    TestPort *mic = add("mic", c.port_rate, c.port_channels, c.port_spf, &m);
    const unsigned pch = c.port_channels;
    const double rate = c.port_rate;
    src->gen = [pch, rate](unsigned long n) {
        return (pj_int16_t)std::lround(8000 * std::sin(2 * kPi * 1000 * (double)(n / pch) / rate));
    };
    connect(a, b);
    connect(a, 0);
    connect(0, m);

    std::mt19937 rng(0x11025);
    std::vector<pj_int16_t> out;
    size_t ticks = 0, puts = 0;
    for (int step = 0; step < 400; ++step) {
        if (rng() % 4) {
            conf_test::Tick t = tick();
            ASSERT_EQ(t.type, PJMEDIA_FRAME_TYPE_AUDIO);
            out.insert(out.end(), t.samples.begin(), t.samples.end());
            ++ticks;
        } else {
            std::vector<pj_int16_t> f(c.bridge_spf);
            for (pj_int16_t &s : f)
                s = (pj_int16_t)(rng() % 2001) - 1000;
            ASSERT_EQ(put(f), PJ_SUCCESS);
            ++puts;
        }
    }
    ASSERT_GT(ticks, 250u);
    const size_t port_frames = c.port_spf / pch;
    /* Each tick took a rounded bridge frame's worth; reading stops as soon
     * as that much is buffered. */
    const size_t taken = ticks * c.worth;
    EXPECT_GE(src->produced / pch, taken);
    EXPECT_LT(src->produced / pch, taken + port_frames);
    /* Every resampled sample reached the ports, in whole frames. */
    EXPECT_EQ(sink->got.size() / pch, ticks * c.worth / port_frames * port_frames);
    EXPECT_EQ(mic->got.size() / pch, puts * c.worth / port_frames * port_frames);

    /* After the filters fill: 1 kHz within 1 % both ways. */
    const double at_bridge = peak_hz(channel0(out, c.bridge_channels, c.bridge_rate / 10),
                                     c.bridge_rate, 900, 1100, 1);
    EXPECT_NEAR(at_bridge, 1000, 10);
    const double at_port =
        peak_hz(channel0(sink->got, pch, c.port_rate / 10), c.port_rate, 900, 1100, 1);
    EXPECT_NEAR(at_port, 1000, 10);
}

INSTANTIATE_TEST_SUITE_P(Table, ConfRate, ::testing::ValuesIn(kRateCases),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
