/* Ports whose frames or channels differ from the bridge's, through the
 * receive and transmit buffers, under random sequences of ticks and
 * captured frames: every sample arrives, in order, converted as the
 * channel counts say. */
#include "conference_fixture.h"

#include <random>

namespace {

using conf_test::ConfTest;
using conf_test::TestPort;

struct FormatCase
{
    const char *name;
    unsigned bridge_channels;
    unsigned port_channels;
    unsigned port_spf;          /* all channels */
    int amplitude;
};

const FormatCase kFormatCases[] = {
    /* 102 samples (6.375 ms) count as 6 ms: sized by the frame times, the
     * buffers would hold 416 samples where 420 are needed. */
    {"frames_of_102", 1, 1, 102, 1000},
    {"frames_of_30ms", 1, 1, 480, 1000},
    {"frames_of_10ms", 1, 1, 160, 1000},
    {"stereo_port_mono_bridge", 1, 2, 640, 1000},
    {"stereo_port_mono_bridge_odd_frames", 1, 2, 204, 1000},
    {"stereo_port_sums_clip", 1, 2, 640, 30000},
    {"mono_port_stereo_bridge", 2, 1, 320, 1000},
    {"mono_port_stereo_bridge_repeats_clip", 2, 1, 102, 30000},
    {"stereo_odd_frames", 2, 2, 204, 1000},
};

pj_int16_t clip(int v)
{
    return (pj_int16_t)std::max(-32768, std::min(32767, v));
}

/* Samples of from channels as to channels: one of the two is 1. */
std::vector<pj_int16_t> convert(const std::vector<pj_int16_t> &in, unsigned from, unsigned to)
{
    if (from == to)
        return in;
    std::vector<pj_int16_t> out;
    if (from == 1) {
        for (pj_int16_t s : in)
            out.insert(out.end(), to, s);
        return out;
    }
    for (size_t i = 0; i + from <= in.size(); i += from) {
        int sum = 0;
        for (unsigned c = 0; c < from; ++c)
            sum += in[i + c];
        out.push_back(clip(sum));
    }
    return out;
}

void expect_prefix(const std::vector<pj_int16_t> &got, const std::vector<pj_int16_t> &want)
{
    ASSERT_LE(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "sample " << i;
}

class ConfFormat : public ConfTest, public ::testing::WithParamInterface<FormatCase>
{
};

TEST_P(ConfFormat, RandomTicksAndCapturesKeepEverySample)
{
    const FormatCase &c = GetParam();
    const unsigned bridge_spf = 320 * c.bridge_channels;
    make(16000, c.bridge_channels, bridge_spf, PJMEDIA_CONF_MASTER_PUSH);
    unsigned a = 0, b = 0, m = 0;
    TestPort *src = add("src", 16000, c.port_channels, c.port_spf, &a);
    TestPort *sink = add("sink", 16000, c.port_channels, c.port_spf, &b);
    TestPort *mic = add("mic", 16000, c.port_channels, c.port_spf, &m);
    std::vector<pj_int16_t> played;
    const int amp = c.amplitude;
    src->gen = [&played, amp](unsigned long n) {
        const pj_int16_t v = (pj_int16_t)((int)((n * 7919) % (2 * (unsigned)amp + 1)) - amp);
        played.push_back(v);
        return v;
    };
    connect(a, b);
    connect(a, 0);
    connect(0, m);

    std::mt19937 rng(0xc0f);
    std::vector<pj_int16_t> out, captured;
    unsigned ticks = 0;
    for (int step = 0; step < 500; ++step) {
        if (rng() % 2) {
            conf_test::Tick t = tick();
            ASSERT_EQ(t.status, PJ_SUCCESS);
            ASSERT_EQ(t.type, PJMEDIA_FRAME_TYPE_AUDIO);
            out.insert(out.end(), t.samples.begin(), t.samples.end());
            ++ticks;
        } else {
            std::vector<pj_int16_t> f(bridge_spf);
            for (pj_int16_t &s : f)
                s = (pj_int16_t)((int)(rng() % (2 * (unsigned)amp + 1)) - amp);
            ASSERT_EQ(put(f), PJ_SUCCESS);
            captured.insert(captured.end(), f.begin(), f.end());
        }
    }
    ASSERT_GT(ticks, 100u);
    const std::vector<pj_int16_t> into_bridge = convert(played, c.port_channels,
                                                        c.bridge_channels);
    /* The master hears the source, a bridge frame a tick. */
    ASSERT_EQ(out.size(), (size_t)ticks * bridge_spf);
    expect_prefix(out, into_bridge);
    /* The sink gets every whole port frame of what the ticks sent it. */
    const size_t sent = (size_t)ticks * 320 * c.port_channels;
    EXPECT_EQ(sink->got.size(), sent / c.port_spf * c.port_spf);
    expect_prefix(sink->got, convert(into_bridge, c.bridge_channels, c.port_channels));
    /* The captured frames reach the other port at once. */
    const std::vector<pj_int16_t> to_mic = convert(captured, c.bridge_channels,
                                                   c.port_channels);
    EXPECT_EQ(mic->got.size(), to_mic.size() / c.port_spf * c.port_spf);
    expect_prefix(mic->got, to_mic);
}

INSTANTIATE_TEST_SUITE_P(Table, ConfFormat, ::testing::ValuesIn(kFormatCases),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
