/* The mixing tick: the Q7 gains and their smoothing, sums against a model
 * of the arithmetic, the reset setting and master push. */
#include "conference_fixture.h"

#include "conference_int.h"

#include <random>

namespace {

using conf_test::ConfTest;
using conf_test::TestPort;

/* Two constant sources into slot 0 of a 16 kHz bridge of 20 ms frames:
 * k = 50 ticks a second. */
struct GainStep
{
    pj_int16_t a, b;
    int gain;               /* the listener's gain after the tick */
    pj_int16_t out;
};

const GainStep kGainSteps[] = {
    /* 65534 overflows: 4194176 / 65534 = 64, which brings it to 32767. */
    {32767, 32767, 64, 32767},
    /* No overflow: (128 + 50 * (64 + 1)) / 51 = 66, one tick later. */
    {1000, 1000, 66, 1031},
    {1000, 1000, 68, 1062},
    /* A lower gain applies at once: |4194176 / -65536| = 63. */
    {-32768, -32768, 63, -32256},
    /* 40000 asks for 104, but the rise is smoothed: (104 + 50 * 64) / 51. */
    {20000, 20000, 64, 20000},
    {0, 0, 66, 0},
};

TEST_F(ConfTest, GainDropsAtOnceOnOverflowAndRecoversSmoothly)
{
    make(16000, 1, 320, PJMEDIA_CONF_MASTER_PUSH);
    pj_int16_t va = 0, vb = 0;
    unsigned a = 0, b = 0;
    source("a", &va, &a);
    source("b", &vb, &b);
    connect(a, 0);
    connect(b, 0);
    int step = 0;
    for (const GainStep &g : kGainSteps) {
        SCOPED_TRACE(step++);
        va = g.a;
        vb = g.b;
        conf_test::Tick t = tick();
        EXPECT_EQ(t.type, PJMEDIA_FRAME_TYPE_AUDIO);
        EXPECT_EQ(conf_->ports[0]->last_mix_gain, g.gain);
        EXPECT_EQ(t.samples[0], g.out);
        EXPECT_EQ(t.samples[319], g.out);
    }
}

/* Sums are taken in slot order and every partial one counts: 30000 +
 * 30000 leaves 16 bits before -30000 brings it back. */
TEST_F(ConfTest, PartialSumsSetTheGain)
{
    make(16000, 1, 320, PJMEDIA_CONF_MASTER_PUSH);
    const pj_int16_t up = 30000, down = -30000;
    unsigned a = 0, b = 0, c = 0;
    source("a", &up, &a);
    source("b", &up, &b);
    source("c", &down, &c);
    connect(a, 0);
    connect(b, 0);
    connect(c, 0);
    conf_test::Tick t = tick();
    /* 4194176 / 60000 = 69; (69 * 30000) >> 7 = 16171. */
    EXPECT_EQ(conf_->ports[0]->last_mix_gain, 69);
    EXPECT_EQ(t.samples, std::vector<pj_int16_t>(320, 16171));
}

TEST_F(ConfTest, OneTransmitterIsCopiedWithoutGain)
{
    make(16000, 1, 320, PJMEDIA_CONF_MASTER_PUSH);
    pj_int16_t va = 0;
    unsigned a = 0;
    source("a", &va, &a);
    connect(a, 0);
    for (pj_int16_t v : {32767, -32768, 30000, 5}) {
        va = v;
        conf_test::Tick t = tick();
        EXPECT_EQ(t.samples, std::vector<pj_int16_t>(320, v));
        EXPECT_EQ(conf_->ports[0]->last_mix_gain, 128);
    }
}

/* The arithmetic of one listener of several sources, written out: sums,
 * the gain that brings the largest back to full scale, its smoothing, the
 * clipped product. */
struct MixModel
{
    int last = 128;
    std::vector<pj_int16_t> tick(const std::vector<std::vector<pj_int16_t>> &in, int k)
    {
        const size_t n = in[0].size();
        std::vector<pj_int32_t> sum(n, 0);
        int gain = 128;
        for (const auto &src : in)
            for (size_t i = 0; i < n; ++i) {
                sum[i] += src[i];
                if (sum[i] > 32767 || sum[i] < -32768)
                    gain = std::min(gain, std::abs(4194176 / sum[i]));
            }
        if (gain >= last)
            gain = (gain + k * (last + 1)) / (k + 1);
        last = gain;
        std::vector<pj_int16_t> out(n);
        for (size_t i = 0; i < n; ++i) {
            pj_int32_t v = gain == 128 ? sum[i] : (gain * sum[i]) >> 7;
            out[i] = (pj_int16_t)std::max(-32768, std::min(32767, v));
        }
        return out;
    }
};

TEST_F(ConfTest, TwoSourcesMixToTheGainedClippedSum)
{
    make(8000, 1, 160, PJMEDIA_CONF_MASTER_PUSH);
    unsigned a = 0, b = 0, s = 0;
    TestPort *pa = add("a", 8000, 1, 160, &a);
    TestPort *pb = add("b", 8000, 1, 160, &b);
    TestPort *sink = add("sink", 8000, 1, 160, &s);
    /* Loudness changes every few ticks, so that some ticks overflow and
     * the gain has to climb back between them. */
    std::mt19937 rng(0x5eed);
    std::vector<pj_int16_t> sent_a, sent_b;
    int amp_a = 0, amp_b = 0;
    auto maker = [&rng](int *amp, std::vector<pj_int16_t> *sent) {
        return [&rng, amp, sent](unsigned long n) {
            if (n % 800 == 0)
                *amp = (int)(rng() % 32768);
            const pj_int16_t v = (pj_int16_t)((int)(rng() % (2 * (unsigned)*amp + 1)) - *amp);
            sent->push_back(v);
            return v;
        };
    };
    pa->gen = maker(&amp_a, &sent_a);
    pb->gen = maker(&amp_b, &sent_b);
    connect(a, 0);
    connect(b, 0);
    connect(a, s);
    connect(b, s);
    MixModel model;
    int dropped = 0, climbing = 0;
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        sink->got.clear();
        const int before = model.last;
        conf_test::Tick t = tick();
        /* Each source read once, for both listeners. */
        ASSERT_EQ(sent_a.size(), (size_t)(i + 1) * 160);
        ASSERT_EQ(sent_b.size(), (size_t)(i + 1) * 160);
        const std::vector<pj_int16_t> in_a(sent_a.end() - 160, sent_a.end());
        const std::vector<pj_int16_t> in_b(sent_b.end() - 160, sent_b.end());
        const std::vector<pj_int16_t> want = model.tick({in_a, in_b}, 8000 / 160);
        ASSERT_EQ(t.samples, want);
        ASSERT_EQ(sink->got, want);
        dropped += model.last < before;
        climbing += model.last > before && model.last < 128;
    }
    /* The run went through both paths of the gain. */
    EXPECT_GT(dropped, 3);
    EXPECT_GT(climbing, 10);
}

TEST_F(ConfTest, ResetSettingStillClearsSumsOfSeveral)
{
    struct Row
    {
        const char *name;
        pj_uint32_t reset;
    };
    const Row rows[] = {{"no_reset", 0}, {"reset", 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        make(16000, 1, 320, PJMEDIA_CONF_MASTER_PUSH, &r.reset);
        const pj_int16_t va = 1000, vb = 2000;
        unsigned a = 0, b = 0, s = 0, one = 0;
        source("a", &va, &a);
        source("b", &vb, &b);
        TestPort *sink = add("sink", 16000, 1, 320, &s);
        TestPort *single = add("single", 16000, 1, 320, &one);
        connect(a, 0);
        connect(b, 0);
        connect(a, s);
        connect(b, s);
        connect(b, one);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            sink->got.clear();
            single->got.clear();
            EXPECT_EQ(tick().samples, std::vector<pj_int16_t>(320, 3000));
            EXPECT_EQ(sink->got, std::vector<pj_int16_t>(320, 3000));
            EXPECT_EQ(single->got, std::vector<pj_int16_t>(320, 2000));
        }
        EXPECT_EQ(pjmedia_conf_destroy(conf_), PJ_SUCCESS);
        conf_ = nullptr;
        ports_.clear();
    }
}

/* Master push: a captured frame reaches slot 0's listeners inside the
 * put_frame call, with its timestamp, and no tick reads slot 0 again. */
TEST_F(ConfTest, MasterPushWritesListenersAtOnce)
{
    make(16000, 1, 320, PJMEDIA_CONF_MASTER_PUSH);
    const pj_int16_t va = 50;
    unsigned a = 0, s = 0, mixed = 0;
    source("a", &va, &a);
    TestPort *sink = add("sink", 16000, 1, 320, &s);
    TestPort *both = add("both", 16000, 1, 320, &mixed);
    connect(0, s);
    connect(0, mixed);
    connect(a, mixed);

    std::vector<pj_int16_t> frame(320);
    for (unsigned i = 0; i < frame.size(); ++i)
        frame[i] = (pj_int16_t)(i * 100 - 16000);
    ASSERT_EQ(put(frame, 4242), PJ_SUCCESS);
    EXPECT_EQ(sink->got, frame);
    ASSERT_EQ(sink->stamps.size(), 1u);
    EXPECT_EQ(sink->stamps[0], 4242u);
    EXPECT_EQ(both->got, frame);

    sink->got.clear();
    both->got.clear();
    tick();
    tick();
    EXPECT_TRUE(sink->got.empty());
    /* Two transmitters, but only a is mixed in a tick. */
    EXPECT_EQ(both->got, std::vector<pj_int16_t>(640, 50));

    /* Nobody listening: the frame is dropped; receive off likewise. */
    ASSERT_EQ(pjmedia_conf_disconnect_port(conf_, 0, s), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_conf_disconnect_port(conf_, 0, mixed), PJ_SUCCESS);
    both->got.clear();
    EXPECT_EQ(put(frame), PJ_SUCCESS);
    EXPECT_TRUE(both->got.empty());
}

} // namespace

namespace {

using conf_test::ConfTest;
using conf_test::TestPort;

/* Without master push a captured frame waits in slot 0's delay buffer for
 * the next tick; a source whose last listener leaves loses what it held. */
TEST_F(ConfTest, CapturedFramesWaitForTheTick)
{
    make(16000, 1, 320, 0);
    unsigned s = 0;
    TestPort *sink = add("sink", 16000, 1, 320, &s);
    connect(0, s);
    auto frame = [](pj_int16_t v) { return std::vector<pj_int16_t>(320, v); };

    ASSERT_EQ(put(frame(1)), PJ_SUCCESS);
    EXPECT_TRUE(sink->got.empty());
    tick();
    EXPECT_EQ(sink->got, frame(1));
    ASSERT_EQ(put(frame(2)), PJ_SUCCESS);
    ASSERT_EQ(put(frame(3)), PJ_SUCCESS);
    sink->got.clear();
    tick();
    tick();
    /* Run dry, the buffer gives silence, still as audio. */
    tick();
    std::vector<pj_int16_t> want = frame(2);
    for (pj_int16_t v : {3, 0})
        want.insert(want.end(), 320, v);
    EXPECT_EQ(sink->got, want);

    ASSERT_EQ(put(frame(4)), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_conf_disconnect_port(conf_, 0, s), PJ_SUCCESS);
    connect(0, s);
    sink->got.clear();
    tick();
    EXPECT_EQ(sink->got, frame(0));
}

} // namespace
