/*
 * Exercises the tone generator port from creation to concurrent use, judging it by the samples it
 * returns. Many tests make a port through the fixture, queue tones with pjmedia_tonegen_play() and
 * pull frames with render() until a frame of type none or a frame limit arrives. The samples are
 * then held against exact counts, a second port's output, or amplitudes measured at single
 * frequencies. Ports kept in ports_ are destroyed when the test ends. A tone with an off time is
 * faded, so tests that need the bare oscillator leave the off time at zero.
 */
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/tonegen.h>
#include <pjmedia/tonegen_ringback.h>
#include <pj/errno.h>
#include <pj/string.h>

#include <math.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Samples = std::vector<pj_int16_t>;

// Times are in milliseconds, and the values are narrowed to 16-bit fields, so a time can be 65535
// at most. Fields not set here start at zero, and volume 0 asks for the generator's default.
pjmedia_tonegen_tone tone(unsigned f1, unsigned f2, unsigned on, unsigned off, int volume = 0)
{
    pjmedia_tonegen_tone t{};
    t.freq1 = (pj_uint16_t)f1;
    t.freq2 = (pj_uint16_t)f2;
    t.on_msec = (pj_uint16_t)on;
    t.off_msec = (pj_uint16_t)off;
    t.volume = (pj_int16_t)volume;
    return t;
}

/* Amplitude of the component at f over n samples from begin. With n equal
 * to the rate, integer frequencies fall on exact bins. */
double goertzel_amplitude(const Samples &x, size_t begin, size_t n, double f, unsigned rate)
{
    // The recurrence below keeps just two past values; this factor is what tunes it to f.
    const double c = 2.0 * cos(2.0 * M_PI * f / rate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double s = x[begin + i] + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // The expression under the root is the squared magnitude of the bin. A sine of amplitude A
    // over n samples has the magnitude A x n / 2, hence the factor 2 / n.
    return 2.0 * sqrt(s1 * s1 + s2 * s2 - c * s1 * s2) / (double)n;
}

struct Rendered
{
    Samples samples;            /* every channel, interleaved */
    unsigned audio_frames = 0;
    bool ended = false;         /* a frame of type none came */
};

/* Frames until one of type none, or max_frames. */
Rendered render(pjmedia_port *port, unsigned spf, unsigned max_frames)
{
    Rendered r;
    // Reused without clearing, so samples that a call failed to write would show up as those of
    // the frame before.
    Samples buf(spf);
    // For a repeating queue the limit is what ends the loop, and ended then stays false.
    for (unsigned k = 0; k < max_frames; ++k) {
        pjmedia_frame f{};
        f.buf = buf.data();
        f.capacity = buf.size() * sizeof(pj_int16_t);
        EXPECT_EQ(pjmedia_port_get_frame(port, &f), PJ_SUCCESS);
        if (f.type == PJMEDIA_FRAME_TYPE_NONE) {
            EXPECT_EQ(f.size, 0u);
            r.ended = true;
            break;
        }
        EXPECT_EQ(f.type, PJMEDIA_FRAME_TYPE_AUDIO);
        EXPECT_EQ(f.size, spf * sizeof(pj_int16_t));
        // Whole frames are kept, so samples holds audio_frames x spf values, including the silence
        // that fills up the last frame.
        r.samples.insert(r.samples.end(), buf.begin(), buf.end());
        ++r.audio_frames;
    }
    return r;
}

bool all_zero(const Samples &s, size_t begin, size_t end)
{
    // The range is half-open and an empty one counts as silent; the length test relies on that for
    // a tone without an off part.
    return std::all_of(s.begin() + (long)begin, s.begin() + (long)end,
                       [](pj_int16_t v) { return v == 0; });
}

class TonegenTest : public ko_test::EngineTest
{
protected:
    void TearDown() override
    {
        // The ports were made from pool(), so they are destroyed before the base fixture is torn
        // down.
        for (pjmedia_port *p : ports_)
            EXPECT_EQ(pjmedia_port_destroy(p), PJ_SUCCESS);
        ports_.clear();
        EngineTest::TearDown();
    }

    // These options are the ones of creation; those given to play_once() go to
    // pjmedia_tonegen_play() instead. spf counts the samples of all channels together. The result
    // is null on failure, so callers check it before use.
    pjmedia_port *make(unsigned rate, unsigned channels, unsigned spf, unsigned options = 0)
    {
        pjmedia_port *p = nullptr;
        pj_status_t st =
            pjmedia_tonegen_create2(pool(), nullptr, rate, channels, spf, 16, options, &p);
        EXPECT_EQ(st, PJ_SUCCESS);
        if (p)
            ports_.push_back(p);
        return p;
    }

    /* The tones rendered once on a fresh mono port. */
    Rendered play_once(unsigned rate, unsigned spf, std::vector<pjmedia_tonegen_tone> tones,
                       unsigned max_frames, unsigned options = 0)
    {
        // A failed creation has already been reported by make(); the empty result then trips the
        // caller's own size checks.
        pjmedia_port *p = make(rate, 1, spf);
        if (!p)
            return {};
        EXPECT_EQ(pjmedia_tonegen_play(p, (unsigned)tones.size(), tones.data(), options),
                  PJ_SUCCESS);
        return render(p, spf, max_frames);
    }

    // Ports to destroy at the end. A test that creates a port without make() either adds it here
    // or destroys it itself.
    std::vector<pjmedia_port *> ports_;
};

/* --- creation ------------------------------------------------------------ */

struct CreateCase
{
    const char *name;
    // False passes null in place of the pool or of the output pointer.
    bool pool, out;
    unsigned rate, channels, spf, bits, options;
    pj_status_t status;
};

void PrintTo(const CreateCase &c, std::ostream *os) { *os << c.name; }

// Each refused row has a single wrong argument. In three_channels, 960 divides evenly by 3, so the
// channel count alone must be the reason; in stereo_odd_frame, 321 leaves half a pair.
const CreateCase kCreates[] = {
    {"mono_16k", true, true, 16000, 1, 320, 16, 0, PJ_SUCCESS},
    {"stereo_48k", true, true, 48000, 2, 1920, 16, 0, PJ_SUCCESS},
    {"no_lock_repeat", true, true, 8000, 1, 160, 16, 3, PJ_SUCCESS},
    {"no_pool", false, true, 16000, 1, 320, 16, 0, PJ_EINVAL},
    {"no_output", true, false, 16000, 1, 320, 16, 0, PJ_EINVAL},
    {"zero_rate", true, true, 0, 1, 320, 16, 0, PJ_EINVAL},
    {"zero_frame", true, true, 16000, 1, 0, 16, 0, PJ_EINVAL},
    {"eight_bits", true, true, 16000, 1, 320, 8, 0, PJ_EINVAL},
    {"no_channels", true, true, 16000, 0, 320, 16, 0, PJ_EINVAL},
    {"three_channels", true, true, 16000, 3, 960, 16, 0, PJ_EINVAL},
    /* A stereo frame holds whole sample pairs. */
    {"stereo_odd_frame", true, true, 16000, 2, 321, 16, 0, PJ_EINVAL},
};

class TonegenCreate : public TonegenTest, public ::testing::WithParamInterface<CreateCase>
{
};

TEST_P(TonegenCreate, ChecksArgumentsAndDescribesThePort)
{
    const CreateCase &c = GetParam();
    pjmedia_port *p = nullptr;
    pj_status_t st = pjmedia_tonegen_create2(c.pool ? pool() : nullptr, nullptr, c.rate,
                                             c.channels, c.spf, c.bits, c.options,
                                             c.out ? &p : nullptr);
    ASSERT_EQ(st, c.status);
    if (st != PJ_SUCCESS) {
        // A refused call must not leave a half-made port in the caller's pointer.
        EXPECT_EQ(p, nullptr);
        return;
    }
    ASSERT_NE(p, nullptr);
    ports_.push_back(p);
    // The generator's operations recognise their own ports by this signature, so it has to be
    // exact.
    EXPECT_EQ(p->info.signature, PJMEDIA_FOURCC('P', 'A', 'T', 'O'));
    EXPECT_EQ(std::string(p->info.name.ptr, (size_t)p->info.name.slen), "tonegen");
    EXPECT_EQ(PJMEDIA_PIA_SRATE(&p->info), c.rate);
    EXPECT_EQ(PJMEDIA_PIA_CCNT(&p->info), c.channels);
    EXPECT_EQ(PJMEDIA_PIA_BITS(&p->info), 16u);
    EXPECT_EQ(PJMEDIA_PIA_SPF(&p->info), c.spf);
}

INSTANTIATE_TEST_SUITE_P(Args, TonegenCreate, ::testing::ValuesIn(kCreates),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(TonegenTest, NameIsCopiedAndEmptyMeansTonegen)
{
    char text[] = "ringback";
    pj_str_t name;
    pj_strset(&name, text, 8);
    pjmedia_port *p = nullptr;
    ASSERT_EQ(pjmedia_tonegen_create2(pool(), &name, 8000, 1, 160, 16, 0, &p), PJ_SUCCESS);
    ports_.push_back(p);
    // Had the port kept the caller's pointer, its name would now read "Xingback".
    text[0] = 'X';
    EXPECT_EQ(std::string(p->info.name.ptr, (size_t)p->info.name.slen), "ringback");

    pj_str_t empty;
    // The pointer is valid but the length is zero: the length decides, and the default name is
    // used just as for a null name.
    pj_strset(&empty, text, 0);
    ASSERT_EQ(pjmedia_tonegen_create2(pool(), &empty, 8000, 1, 160, 16, 0, &p), PJ_SUCCESS);
    ports_.push_back(p);
    EXPECT_EQ(std::string(p->info.name.ptr, (size_t)p->info.name.slen), "tonegen");
}

TEST_F(TonegenTest, CreationRunsOutOfMemoryCleanly)
{
    std::vector<unsigned> options = {PJMEDIA_TONEGEN_NO_LOCK};
#ifdef NDEBUG
    /* The runtime asserts on a mutex it cannot allocate in debug builds. */
    options.push_back(0);
#endif
    pj_str_t name = pj_str((char *)"tones");
    for (unsigned opt : options) {
        SCOPED_TRACE(opt);
        ko_fail_pool_factory f;
        ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
        unsigned failures = 0;
        // Each pass creates the port in a new pool from the failing factory, until
        // ko_fail_pool_next_run() reports no further run. A pass must end either in a working port
        // or in PJ_ENOMEM with the pointer still null.
        do {
            pj_pool_t *p = pj_pool_create(&f.base, "tg", 512, 512);
            ASSERT_NE(p, nullptr);
            pjmedia_port *port = nullptr;
            pj_status_t st = pjmedia_tonegen_create2(p, &name, 8000, 1, 160, 16, opt, &port);
            if (st == PJ_SUCCESS) {
                // 10 ms at 8 kHz is 80 samples, which fit into one 160-sample frame, so a working
                // port yields a single audio frame.
                pjmedia_tonegen_tone t = tone(400, 0, 10, 0);
                EXPECT_EQ(pjmedia_tonegen_play(port, 1, &t, 0), PJ_SUCCESS);
                EXPECT_EQ(render(port, 160, 4).audio_frames, 1u);
                // The port's memory comes from p, so the port is destroyed before p is released.
                EXPECT_EQ(pjmedia_port_destroy(port), PJ_SUCCESS);
            } else {
                EXPECT_EQ(st, PJ_ENOMEM);
                EXPECT_EQ(port, nullptr);
                ++failures;
            }
            pj_pool_release(p);
        } while (ko_fail_pool_next_run(&f));
        /* The port and its name, then the lock's own. */
        EXPECT_GE(failures, opt ? 2u : 3u);
        EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
    }
}

/* --- the queue ------------------------------------------------------------ */

TEST_F(TonegenTest, ForeignPortsAndBadArgumentsAreRefused)
{
    pjmedia_port *p = make(8000, 1, 80);
    ASSERT_NE(p, nullptr);
    pjmedia_tonegen_tone t = tone(400, 0, 10, 0);

    /* Another port kind reaching the generator's operations. */
    pjmedia_port other = *p;
    // The copy keeps the generator's function pointers and data, so the signature is all that
    // tells it from a real one.
    other.info.signature = PJMEDIA_FOURCC('P', 'A', 'S', 'I');
    EXPECT_EQ(pjmedia_tonegen_play(&other, 1, &t, 0), PJ_EINVAL);
    EXPECT_EQ(pjmedia_tonegen_stop(&other), PJ_EINVAL);
    pjmedia_frame f{};
    Samples buf(80);
    f.buf = buf.data();
    // Called through the port's own pointer, so the generator's function itself has to refuse the
    // port.
    EXPECT_EQ(other.get_frame(&other, &f), PJ_EINVAL);
    EXPECT_EQ(pjmedia_tonegen_play(nullptr, 1, &t, 0), PJ_EINVAL);
    EXPECT_EQ(pjmedia_tonegen_stop(nullptr), PJ_EINVAL);

    EXPECT_EQ(pjmedia_tonegen_play(p, 0, &t, 0), PJ_EINVAL);
    EXPECT_EQ(pjmedia_tonegen_play(p, 1, nullptr, 0), PJ_EINVAL);
    // A first frame of type none shows that the refused calls queued nothing.
    EXPECT_TRUE(render(p, 80, 1).ended);
}

struct QueueCase
{
    const char *name;
    unsigned before;            /* tones queued first, one call */
    unsigned count;             /* then this many in one call */
    pj_status_t status;
    unsigned queued;            /* tones played afterwards */
};

void PrintTo(const QueueCase &c, std::ostream *os) { *os << c.name; }

// A call is taken or refused as a whole: 20 + 13 = 33 is one too many, so all 13 are refused and
// the 20 stay.
const QueueCase kQueues[] = {
    {"thirty_two_fit", 0, 32, PJ_SUCCESS, 32},
    {"thirty_three_refused", 0, 33, PJ_ETOOMANY, 0},
    {"append_up_to_full", 20, 12, PJ_SUCCESS, 32},
    {"append_past_full", 20, 13, PJ_ETOOMANY, 20},
    {"one_past_full", 32, 1, PJ_ETOOMANY, 32},
};

class TonegenQueue : public TonegenTest, public ::testing::WithParamInterface<QueueCase>
{
};

TEST_P(TonegenQueue, HoldsThirtyTwoTonesAndRefusesMoreWhole)
{
    const QueueCase &c = GetParam();
    /* 1 ms tones at 8 kHz in 8-sample frames: one frame per tone. */
    pjmedia_port *p = make(8000, 1, 8);
    ASSERT_NE(p, nullptr);
    // Forty is more than the largest count used here (33), so a refused call still has a full
    // array behind it.
    std::vector<pjmedia_tonegen_tone> tones(40, tone(1000, 0, 1, 0));
    // A count of zero is itself an error, so this call is left out when nothing is to be queued
    // first.
    if (c.before) {
        ASSERT_EQ(pjmedia_tonegen_play(p, c.before, tones.data(), 0), PJ_SUCCESS);
    }
    EXPECT_EQ(pjmedia_tonegen_play(p, c.count, tones.data(), 0), c.status);
    // 64 frames leave room beyond the 32 that are possible, so the end of the queue comes before
    // the limit does.
    Rendered r = render(p, 8, 64);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.audio_frames, c.queued);
}

INSTANTIATE_TEST_SUITE_P(Limits, TonegenQueue, ::testing::ValuesIn(kQueues),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(TonegenTest, StopEmptiesTheQueueAndANewToneStartsFromTheTop)
{
    pjmedia_port *p = make(8000, 1, 8);
    ASSERT_NE(p, nullptr);
    pjmedia_tonegen_tone two[] = {tone(1000, 0, 1, 0), tone(1000, 0, 1, 0)};
    ASSERT_EQ(pjmedia_tonegen_play(p, 2, two, PJMEDIA_TONEGEN_LOOP), PJ_SUCCESS);
    /* Stopped while the second tone plays. */
    EXPECT_EQ(render(p, 8, 3).audio_frames, 3u);
    ASSERT_EQ(pjmedia_tonegen_stop(p), PJ_SUCCESS);
    // One frame is enough: the queue was repeating, so a frame of type none can come just from the
    // stop.
    EXPECT_TRUE(render(p, 8, 1).ended);

    /* Played once, the new tone is not lost to the old tone's index. */
    pjmedia_tonegen_tone once = tone(1000, 0, 2, 0);
    ASSERT_EQ(pjmedia_tonegen_play(p, 1, &once, 0), PJ_SUCCESS);
    Rendered r = render(p, 8, 8);
    EXPECT_TRUE(r.ended);
    // 2 ms at 8 kHz is 16 samples, two frames of 8.
    EXPECT_EQ(r.audio_frames, 2u);
}

/* --- lengths ------------------------------------------------------------- */

struct LengthCase
{
    const char *name;
    unsigned rate, spf, on_ms, off_ms;
    pj_uint64_t on_samples, total_samples;
};

void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.name; }

// Sample counts are milliseconds x rate / 1000, rounded down: 7 ms at 44100 Hz is 308.7, so 308.
// With frames of a single sample, the number of frames shows the tone's end to the exact sample.
const LengthCase kLengths[] = {
    {"narrowband_1_1", 8000, 1, 1, 1, 8, 16},
    {"wideband_150_50", 16000, 320, 150, 50, 2400, 3200},
    /* The tone's end rounds (on + off) x rate, not each part: 441, not 440. */
    {"cd_rate_7_3", 44100, 1, 7, 3, 308, 441},
    {"odd_rate_3_3", 22050, 1, 3, 3, 66, 132},
    {"off_part_only", 11025, 1, 0, 10, 0, 110},
    {"on_part_only", 8000, 1, 5, 0, 40, 40},
    /* (65535 + 65535) x 48000 passes 32 bits. */
    {"longest_at_48k", 48000, 960, 65535, 65535, 3145680, 6291360},
};

class TonegenLength : public TonegenTest, public ::testing::WithParamInterface<LengthCase>
{
};

TEST_P(TonegenLength, OnAndOffLastTheirSamples)
{
    const LengthCase &c = GetParam();
    // Rounded up, because a partly filled last frame still counts: 6291360 / 960 is 6553.5, so
    // 6554 frames. The two spare frames in the call below leave room for the frame of type none.
    const unsigned expected_frames = (unsigned)((c.total_samples + c.spf - 1) / c.spf);
    Rendered r = play_once(c.rate, c.spf, {tone(1000, 0, c.on_ms, c.off_ms, 12000)},
                           expected_frames + 2);
    EXPECT_TRUE(r.ended);
    ASSERT_EQ(r.audio_frames, expected_frames);
    /* The off part and the rest of the last frame are silent. */
    EXPECT_TRUE(all_zero(r.samples, (size_t)c.on_samples, r.samples.size()));
    /* The on part sounds up to its last few samples (the fade-out). */
    const size_t window = c.rate / 250;
    // The window is 4 ms, twice the fade-out, so part of it is at full level. The condition also
    // keeps the subtraction from going below zero: off_part_only has no on samples but a window of
    // 44.
    if (c.on_samples >= window) {
        EXPECT_FALSE(all_zero(r.samples, (size_t)c.on_samples - window,
                              (size_t)c.on_samples - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TonegenLength, ::testing::ValuesIn(kLengths),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- fades --------------------------------------------------------------- */

struct FadeCase
{
    const char *name;
    unsigned rate, spf, on_ms, off_ms;
    // Lengths the fades really take, which a short chunk can cut below the usual 1 ms and 2 ms.
    unsigned fade_in, fade_out;   /* samples; 0 for none */
};

void PrintTo(const FadeCase &c, std::ostream *os) { *os << c.name; }

// At 16000 Hz, 1 ms is 16 samples and 2 ms is 32. In short_last_chunk, 21 ms is 336 samples: a
// full frame of 320 and a chunk of 16, so the fade-out has just those 16 to run in.
const FadeCase kFades[] = {
    /* The on part ends inside the eighth frame. */
    {"wideband_150_50", 16000, 320, 150, 50, 16, 32},
    {"narrowband_at_frame_end", 8000, 80, 150, 50, 8, 16},
    {"fullband", 48000, 960, 150, 50, 48, 96},
    /* One chunk both starts and ends the on part: it only fades in. */
    {"within_one_frame", 16000, 320, 5, 5, 16, 0},
    /* The last chunk (16 samples) is shorter than the fade-out. */
    {"short_last_chunk", 16000, 320, 21, 5, 16, 16},
    /* Without an off time there is no fade at all. */
    {"no_off_time", 16000, 320, 150, 0, 0, 0},
};

class TonegenFade : public TonegenTest, public ::testing::WithParamInterface<FadeCase>
{
};

TEST_P(TonegenFade, FadesInOverOneMillisecondAndOutOverTwo)
{
    const FadeCase &c = GetParam();
    // The whole tone and two frames more: (150 + 50) x 16000 / 1000 / 320 is 10, so 12.
    const unsigned frames = (c.on_ms + c.off_ms) * c.rate / 1000 / c.spf + 2;
    Rendered faded = play_once(c.rate, c.spf, {tone(400, 0, c.on_ms, c.off_ms)}, frames);
    /* The same oscillator without a fade: no off time. */
    Rendered plain = play_once(c.rate, c.spf, {tone(400, 0, c.on_ms, 0)}, frames);
    const size_t on = (size_t)c.on_ms * c.rate / 1000;
    ASSERT_GE(faded.samples.size(), on);
    ASSERT_GE(plain.samples.size(), on);

    for (size_t i = 0; i < on; ++i) {
        // Fade gains lie between 0 and 65535, in units of 1/65536, so 65536 is free to mark a
        // sample that must be copied unchanged.
        pj_int32_t gain = 65536;    /* untouched */
        // The step is rounded down before it is multiplied, and the check below is exact, so this
        // order matters. Over a fade-in of 16 the step is 4095 and the gain climbs from 0 to
        // 61425. Over a fade-out of 32 it is 2047: the first sample gets 63488 and the last one
        // 31.
        if (i < c.fade_in)
            gain = (pj_int32_t)(i * (65535 / c.fade_in));
        else if (c.fade_out && i >= on - c.fade_out)
            gain = 65535 - (pj_int32_t)((i - (on - c.fade_out) + 1) * (65535 / c.fade_out));
        // The product stays within 32 bits even at the extreme: -32768 x 65535 is -2147450880.
        pj_int16_t expected = gain == 65536 ? plain.samples[i]
                                            : (pj_int16_t)((plain.samples[i] * gain) >> 16);
        ASSERT_EQ(faded.samples[i], expected) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TonegenFade, ::testing::ValuesIn(kFades),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- frequencies ---------------------------------------------------------- */

/* Each row's tone, held for a second at 8 kHz: a mixed pair sounds at both
 * frequencies at half the volume each, a multiplied one at their sum and
 * difference (V^2 / 2^16 each) and at neither of its own. */
TEST_F(TonegenTest, EveryRingbackRowSoundsAtItsFrequencies)
{
    const unsigned rate = 8000;
    const double v = PJMEDIA_TONEGEN_DEFAULT_VOLUME;
    for (unsigned i = 0; i < PJMEDIA_TONEGEN_RINGBACK_ROWS; ++i) {
        const pjmedia_tonegen_ringback *row = nullptr;
        ASSERT_EQ(pjmedia_tonegen_ringback_get(i, &row), PJ_SUCCESS);
        SCOPED_TRACE(row->code);
        // 1100 ms is 8800 samples, or 55 frames: enough for the one-second measurement and within
        // the limit of 60. With no off time there are no fades to disturb the amplitude.
        Rendered r = play_once(rate, 160, {tone(row->freq1, row->freq2, 1100, 0)}, 60,
                               row->multiply ? PJMEDIA_TONEGEN_MULTIPLY : 0);
        ASSERT_GE(r.samples.size(), rate);

        std::vector<double> present, absent;
        double expected = v;
        if (!row->freq2) {
            present = {(double)row->freq1};
            absent = {row->freq1 + 50.0, row->freq1 / 2.0};
        } else if (!row->multiply) {
            // Adding two sines creates no new frequencies, so their sum and their mean must stay
            // quiet. Each tone has half the volume, which leaves room for both peaks to coincide.
            present = {(double)row->freq1, (double)row->freq2};
            absent = {(double)(row->freq1 + row->freq2), (row->freq1 + row->freq2) / 2.0};
            expected = v / 2;
        } else {
            // For 425 and 50 this means tones at 475 and 375 Hz, and next to nothing at 425 and 50
            // themselves.
            present = {(double)(row->freq1 + row->freq2),
                       fabs((double)row->freq1 - row->freq2)};
            absent = {(double)row->freq1, (double)row->freq2};
            // A product of two sines splits into equal parts at the difference and the sum. At a
            // volume of 12288 each part comes to 12288 x 12288 / 65536 = 2304.
            expected = v * v / 65536;
        }
        for (double f : present) {
            double a = goertzel_amplitude(r.samples, 0, rate, f, rate);
            EXPECT_GT(a, 0.95 * expected) << f << " Hz";
            EXPECT_LT(a, 1.05 * expected) << f << " Hz";
        }
        for (double f : absent)
            EXPECT_LT(goertzel_amplitude(r.samples, 0, rate, f, rate), 0.02 * expected)
                << f << " Hz";
    }
}

struct VolumeCase
{
    const char *name;
    int volume;
    double amplitude;
};

void PrintTo(const VolumeCase &c, std::ostream *os) { *os << c.name; }

// The magnitude of -32768 does not fit into 16 bits, so that volume is held at 32767.
const VolumeCase kVolumes[] = {
    {"zero_is_default", 0, 12288},
    {"negative_is_magnitude", -5000, 5000},
    {"as_given", 7000, 7000},
    {"most_negative", -32768, 32767},
};

class TonegenVolume : public TonegenTest, public ::testing::WithParamInterface<VolumeCase>
{
};

TEST_P(TonegenVolume, PeaksAtItsVolume)
{
    const VolumeCase &c = GetParam();
    /* 400 Hz at 48 kHz: the oscillator's peak is within 0.01 % of its volume. */
    Rendered r = play_once(48000, 960, {tone(400, 0, 1100, 0, c.volume)}, 60);
    ASSERT_GE(r.samples.size(), 48000u);
    // 48000 samples are exactly one second, which puts 400 Hz on a bin. For an amplitude of 12288
    // the tolerance is about 25.
    EXPECT_NEAR(goertzel_amplitude(r.samples, 0, 48000, 400, 48000), c.amplitude,
                0.002 * c.amplitude);
    EXPECT_GT(r.samples[0], 0);     /* starts rising, whatever the sign given */
}

INSTANTIATE_TEST_SUITE_P(Cases, TonegenVolume, ::testing::ValuesIn(kVolumes),
                         [](const auto &i) { return std::string(i.param.name); });

struct SaturationCase
{
    const char *name;
    unsigned f1, f2, options;
    int volume;
    // Highest and lowest sample of the whole tone. Two equal tones multiplied give a square, so
    // the lowest is 0 there.
    pj_int16_t max, min;
};

void PrintTo(const SaturationCase &c, std::ostream *os) { *os << c.name; }

/* At a quarter of the rate the oscillator peaks at volume x sqrt(2). */
const SaturationCase kSaturations[] = {
    {"loud_clips", 2000, 0, 0, 32767, 32767, -32768},
    {"quiet_untouched", 2000, 0, 0, 16000, 22627, -22627},
    {"loud_mixed_clips", 2000, 2000, 0, 32767, 32767, -32768},
    /* (-32768)^2 >> 15 is one past the largest sample. */
    {"loud_multiplied_clips", 2000, 2000, PJMEDIA_TONEGEN_MULTIPLY, 32767, 32767, 0},
    /* At half the rate the oscillator grows without bound. */
    {"half_rate_clips", 4000, 0, 0, 1000, 32767, -32768},
};

class TonegenSaturation : public TonegenTest,
                          public ::testing::WithParamInterface<SaturationCase>
{
};

TEST_P(TonegenSaturation, LoudTonesClipInsteadOfWrapping)
{
    const SaturationCase &c = GetParam();
    Rendered r = play_once(8000, 160, {tone(c.f1, c.f2, 100, 0, c.volume)}, 10, c.options);
    // 100 ms at 8 kHz is 800 samples, or 5 frames, so the limit of 10 does not cut the tone short.
    ASSERT_EQ(r.samples.size(), 800u);
    auto [lo, hi] = std::minmax_element(r.samples.begin(), r.samples.end());
    // 32767 x sqrt(2) is about 46340, which would wrap to -19196 in 16 bits; it must stop at 32767
    // instead. The slack of 1 allows for rounding, as 16000 x sqrt(2) is 22627.4.
    EXPECT_NEAR(*hi, c.max, 1);
    EXPECT_NEAR(*lo, c.min, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, TonegenSaturation, ::testing::ValuesIn(kSaturations),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- repetition ------------------------------------------------------------ */

TEST_F(TonegenTest, ASingleRepeatingToneKeepsItsPhase)
{
    // 440 Hz makes 4.4 cycles in 10 ms, so an oscillator restarted on each pass would jump at
    // sample 80. The held tone is the reference: 1000 ms fills the same 50 frames without
    // repeating.
    Rendered looped = play_once(8000, 160, {tone(440, 0, 10, 0)}, 50, PJMEDIA_TONEGEN_LOOP);
    Rendered held = play_once(8000, 160, {tone(440, 0, 1000, 0)}, 50);
    ASSERT_EQ(looped.audio_frames, 50u);
    EXPECT_EQ(looped.samples, held.samples);
}

TEST_F(TonegenTest, SeveralRepeatingTonesRestartEachOscillator)
{
    /* Two 10 ms tones: every 80 samples the same waveform again. */
    Rendered r = play_once(8000, 160, {tone(440, 0, 10, 0), tone(440, 0, 10, 0)}, 10,
                           PJMEDIA_TONEGEN_LOOP);
    // With 4.4 cycles to a tone, an oscillator that carried its phase over would break the period
    // of 80 samples.
    ASSERT_EQ(r.audio_frames, 10u);
    for (size_t i = 80; i < r.samples.size(); ++i)
        ASSERT_EQ(r.samples[i], r.samples[i % 80]) << "sample " << i;
}

struct RepeatCase
{
    const char *name;
    // Repeating can be asked for at creation or at play, and either is enough.
    unsigned create_options, play_options;
    bool ends;                  /* type none after the tone */
};

void PrintTo(const RepeatCase &c, std::ostream *os) { *os << c.name; }

const RepeatCase kRepeats[] = {
    {"once", 0, 0, true},
    {"repeat_at_creation", PJMEDIA_TONEGEN_LOOP, 0, false},
    {"repeat_at_play", 0, PJMEDIA_TONEGEN_LOOP, false},
    {"once_without_lock", PJMEDIA_TONEGEN_NO_LOCK, 0, true},
    {"repeat_without_lock", PJMEDIA_TONEGEN_NO_LOCK, PJMEDIA_TONEGEN_LOOP, false},
};

class TonegenRepeat : public TonegenTest, public ::testing::WithParamInterface<RepeatCase>
{
};

TEST_P(TonegenRepeat, RepeatsOnRequestWithOrWithoutTheLock)
{
    const RepeatCase &c = GetParam();
    pjmedia_port *p = make(8000, 1, 160, c.create_options);
    ASSERT_NE(p, nullptr);
    // 30 + 10 ms is 320 samples, or two frames, so a repeating port fills the 8 frames with four
    // passes.
    pjmedia_tonegen_tone t = tone(440, 0, 30, 10);
    ASSERT_EQ(pjmedia_tonegen_play(p, 1, &t, c.play_options), PJ_SUCCESS);
    Rendered r = render(p, 160, 8);
    // The same tone played once on a port with default options, as the model for the first pass.
    Rendered reference = play_once(8000, 160, {t}, 8);
    EXPECT_EQ(r.ended, c.ends);
    EXPECT_EQ(r.audio_frames, c.ends ? 2u : 8u);
    /* The first pass is the same whatever the options. */
    ASSERT_EQ(reference.samples.size(), 320u);
    ASSERT_GE(r.samples.size(), 320u);
    EXPECT_TRUE(std::equal(reference.samples.begin(), reference.samples.end(),
                           r.samples.begin()));
    /* Each later pass: 30 ms of tone, then 10 ms of silence. */
    for (size_t pass = 320; pass < r.samples.size(); pass += 320) {
        // In samples, 240 is the end of the 30 ms and 320 the end of the pass. The search for
        // sound stops at 200, before the 16-sample fade-out begins at 224.
        EXPECT_FALSE(all_zero(r.samples, pass, pass + 200)) << "pass at " << pass;
        EXPECT_TRUE(all_zero(r.samples, pass + 240, pass + 320)) << "pass at " << pass;
    }
}

INSTANTIATE_TEST_SUITE_P(Options, TonegenRepeat, ::testing::ValuesIn(kRepeats),
                         [](const auto &i) { return std::string(i.param.name); });

struct SilentQueueCase
{
    const char *name;
    std::vector<pjmedia_tonegen_tone> tones;
    unsigned create_options, play_options;
    std::vector<pjmedia_frame_type> types;  /* of the frames that follow */
    bool sounds;                /* some audio frame is not silent */
};

void PrintTo(const SilentQueueCase &c, std::ostream *os) { *os << c.name; }

const pjmedia_frame_type kAudio = PJMEDIA_FRAME_TYPE_AUDIO;
const pjmedia_frame_type kNone = PJMEDIA_FRAME_TYPE_NONE;

// Played once, a queue whose tones hold no samples still gives one silent audio frame before type
// none. Repeating, it goes on giving silent audio. In zero_tone_skipped the 10 ms tone must be
// heard despite the empty one before it.
const SilentQueueCase kSilentQueues[] = {
    {"zero_tones_repeating", {tone(440, 0, 0, 0), tone(480, 0, 0, 0), tone(620, 0, 0, 0)},
     0, PJMEDIA_TONEGEN_LOOP, {kAudio, kAudio, kAudio}, false},
    {"zero_tone_repeating_from_creation", {tone(440, 0, 0, 0)}, PJMEDIA_TONEGEN_LOOP, 0,
     {kAudio, kAudio}, false},
    {"zero_tones_once", {tone(440, 0, 0, 0), tone(440, 0, 0, 0)}, 0, 0, {kAudio, kNone},
     false},
    {"zero_tone_skipped", {tone(440, 0, 0, 0), tone(440, 0, 10, 0)}, 0, PJMEDIA_TONEGEN_LOOP,
     {kAudio, kAudio, kAudio}, true},
};

class TonegenSilentQueue : public TonegenTest,
                           public ::testing::WithParamInterface<SilentQueueCase>
{
};

TEST_P(TonegenSilentQueue, ToneOfNoSamplesNeverSpins)
{
    const SilentQueueCase &c = GetParam();
    const unsigned spf = 160;
    pjmedia_port *p = make(8000, 1, spf, c.create_options);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(pjmedia_tonegen_play(p, (unsigned)c.tones.size(), c.tones.data(), c.play_options),
              PJ_SUCCESS);

    /* A spin holds the port's lock for ever: wait a bounded time, and give
     * up the whole program rather than leave a thread inside the port. */
    struct Out
    {
        std::vector<pjmedia_frame_type> types;
        Samples samples;
    };
    std::promise<Out> done;
    std::future<Out> result = done.get_future();
    // The promise is shared by reference, so the worker has to be joined before this scope ends.
    // spf needs no capture because it is a constant.
    std::thread worker([&done, p, n = c.types.size()] {
        Out o;
        Samples buf(spf);
        for (size_t k = 0; k < n; ++k) {
            pjmedia_frame f{};
            f.buf = buf.data();
            f.capacity = spf * sizeof(pj_int16_t);
            pjmedia_port_get_frame(p, &f);
            o.types.push_back(f.type);
            // A frame of type none adds no samples, as buf may still hold those of an earlier
            // frame.
            if (f.type == PJMEDIA_FRAME_TYPE_AUDIO)
                o.samples.insert(o.samples.end(), buf.begin(), buf.end());
        }
        // Set after the last frame, so a result that is ready means each call has returned.
        done.set_value(std::move(o));
    });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "get_frame did not return: a queue of silent tones spins\n");
        std::fflush(stderr);
        // Returning with the worker still running would destroy a joinable std::thread and so call
        // std::terminate. _Exit() ends the process without running destructors and need not flush
        // streams, hence the fflush() before it.
        std::_Exit(EXIT_FAILURE);
    }
    worker.join();
    Out o = result.get();
    EXPECT_EQ(o.types, c.types);
    // The empty tones must give pure silence, so a single non-zero sample counts as sound.
    EXPECT_EQ(!all_zero(o.samples, 0, o.samples.size()), c.sounds);
}

INSTANTIATE_TEST_SUITE_P(Cases, TonegenSilentQueue, ::testing::ValuesIn(kSilentQueues),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- channels and frames -------------------------------------------------- */

TEST_F(TonegenTest, StereoPlaysTheMonoSamplesOnBothChannels)
{
    // spf is per channel here, so the stereo port is given 640 samples a frame for the same 20 ms.
    const unsigned rate = 16000, spf = 320;
    // A mixed and a single tone, both with off times, so the fades are compared too. Together they
    // last 250 ms, or 4000 samples, which is 12.5 frames; the other half of the thirteenth is
    // silence.
    pjmedia_tonegen_tone tones[] = {tone(440, 480, 150, 50), tone(400, 0, 30, 20)};
    pjmedia_port *stereo = make(rate, 2, 2 * spf);
    ASSERT_NE(stereo, nullptr);
    ASSERT_EQ(pjmedia_tonegen_play(stereo, 2, tones, 0), PJ_SUCCESS);
    Rendered s = render(stereo, 2 * spf, 40);
    Rendered m = play_once(rate, spf, {tones[0], tones[1]}, 40);
    EXPECT_TRUE(s.ended);
    ASSERT_EQ(s.audio_frames, m.audio_frames);
    ASSERT_EQ(s.samples.size(), 2 * m.samples.size());
    for (size_t i = 0; i < m.samples.size(); ++i) {
        ASSERT_EQ(s.samples[2 * i], m.samples[i]) << "sample " << i;
        ASSERT_EQ(s.samples[2 * i + 1], m.samples[i]) << "sample " << i;
    }
}

TEST_F(TonegenTest, FramesTooSmallOrWithoutBufferAreRefused)
{
    const unsigned spf = 160;
    pjmedia_port *p = make(8000, 1, spf);
    ASSERT_NE(p, nullptr);
    pjmedia_tonegen_tone t = tone(440, 0, 100, 0);
    ASSERT_EQ(pjmedia_tonegen_play(p, 1, &t, 0), PJ_SUCCESS);

    // Eight samples longer than a frame and filled with one marker value, so a write shows up
    // wherever it lands, even past the frame.
    Samples buf(spf + 8, 0x5A5A);
    pjmedia_frame f{};
    f.buf = buf.data();
    // One sample short of a frame: the call must refuse it whole and not write the part that would
    // fit.
    f.capacity = (spf - 1) * sizeof(pj_int16_t);
    EXPECT_EQ(pjmedia_port_get_frame(p, &f), PJ_ETOOSMALL);
    EXPECT_EQ(f.type, PJMEDIA_FRAME_TYPE_NONE);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](pj_int16_t v) { return v == 0x5A5A; }));

    // Here the buffer itself is missing, which is a different error from a buffer that is too
    // small.
    f = pjmedia_frame{};
    EXPECT_EQ(pjmedia_port_get_frame(p, &f), PJ_EINVAL);
    EXPECT_EQ(f.type, PJMEDIA_FRAME_TYPE_NONE);

    /* An unknown capacity is trusted for one frame, and no more. */
    f = pjmedia_frame{};
    // Capacity stays 0, which the generator takes as unknown and not as too small.
    f.buf = buf.data();
    EXPECT_EQ(pjmedia_port_get_frame(p, &f), PJ_SUCCESS);
    EXPECT_EQ(f.type, PJMEDIA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(f.size, spf * sizeof(pj_int16_t));
    EXPECT_TRUE(std::all_of(buf.begin() + spf, buf.end(),
                            [](pj_int16_t v) { return v == 0x5A5A; }));
}

/* The bridge's thread takes frames while call threads play and stop. */
TEST_F(TonegenTest, PlayAndStopRaceGetFrameUnderTheLock)
{
    const unsigned spf = 80;
    pjmedia_port *p = make(8000, 1, spf);
    ASSERT_NE(p, nullptr);
    std::thread caller([p] {
        // The first tone lasts 10 ms, exactly one 80-sample frame. The second has no samples, so
        // get_frame also has to pass over an empty tone while the queue is changing.
        pjmedia_tonegen_tone t[] = {tone(440, 0, 5, 5), tone(0, 0, 0, 0)};
        // Odd rounds ask for repeating and every third round stops. Between two stops at most
        // three calls add two tones each, so the queue stays far below its 32.
        for (int i = 0; i < 2000; ++i) {
            pjmedia_tonegen_play(p, 2, t, (i & 1) ? PJMEDIA_TONEGEN_LOOP : 0);
            if (i % 3 == 0)
                pjmedia_tonegen_stop(p);
        }
    });
    Samples buf(spf);
    for (int i = 0; i < 2000; ++i) {
        pjmedia_frame f{};
        f.buf = buf.data();
        f.capacity = spf * sizeof(pj_int16_t);
        // The call has to succeed whatever the other thread has just done; an empty queue gives a
        // frame of type none, not an error.
        ASSERT_EQ(pjmedia_port_get_frame(p, &f), PJ_SUCCESS);
    }
    // The thread uses p, which TearDown() destroys, so it has to finish first.
    caller.join();
}

} // namespace
