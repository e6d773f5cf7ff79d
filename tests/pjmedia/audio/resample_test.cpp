#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/audio/resample.h>
#include <pjmedia/errno.h>
#include <pj/errno.h>

#include <samplerate.h>

#include <math.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

namespace {

using Samples = std::vector<pj_int16_t>;

/* DTFT magnitude at f over x (one channel). */
double goertzel_power(const std::vector<double> &x, double f, unsigned rate)
{
    const double c = 2.0 * cos(2.0 * M_PI * f / rate);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        const double s = v + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

/* The strongest frequency between lo and hi: a 2 Hz scan refined to 0.05 Hz. */
double peak_frequency(const std::vector<double> &x, unsigned rate, double lo, double hi)
{
    auto scan = [&](double from, double to, double step) {
        double best_f = from, best_p = -1;
        for (double f = from; f <= to; f += step) {
            const double p = goertzel_power(x, f, rate);
            if (p > best_p) {
                best_p = p;
                best_f = f;
            }
        }
        return best_f;
    };
    const double coarse = scan(lo, hi, 2.0);
    return scan(coarse - 2.0, coarse + 2.0, 0.05);
}

struct ToneFit
{
    double freq;
    double amplitude;
    double snr_db;      /* the fitted tone over everything else */
};

/* Least-squares fit of a tone at the peak frequency (with a DC term); what
 * the fit leaves is the noise. */
ToneFit fit_tone(const std::vector<double> &x, unsigned rate, double lo, double hi)
{
    ToneFit r{};
    r.freq = peak_frequency(x, rate, lo, hi);
    const double w = 2.0 * M_PI * r.freq / rate;
    double m[3][4] = {};
    for (size_t n = 0; n < x.size(); ++n) {
        const double b[3] = {cos(w * n), sin(w * n), 1.0};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                m[i][j] += b[i] * b[j];
            m[i][3] += b[i] * x[n];
        }
    }
    for (int i = 0; i < 3; ++i)
        for (int k = i + 1; k < 3; ++k) {
            const double q = m[k][i] / m[i][i];
            for (int j = i; j < 4; ++j)
                m[k][j] -= q * m[i][j];
        }
    double c[3];
    for (int i = 2; i >= 0; --i) {
        double s = m[i][3];
        for (int j = i + 1; j < 3; ++j)
            s -= m[i][j] * c[j];
        c[i] = s / m[i][i];
    }
    double sig = 0, noise = 0;
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = c[0] * cos(w * n) + c[1] * sin(w * n);
        sig += t * t;
        const double e = x[n] - t - c[2];
        noise += e * e;
    }
    r.amplitude = sqrt(c[0] * c[0] + c[1] * c[1]);
    r.snr_db = 10.0 * log10(sig / std::max(noise, 1e-9));
    return r;
}

/* Channel ch of interleaved samples from sample frame `from` on. */
std::vector<double> channel(const Samples &s, unsigned channels, unsigned ch, size_t from)
{
    std::vector<double> out;
    for (size_t i = from * channels + ch; i < s.size(); i += channels)
        out.push_back(s[i]);
    return out;
}

/* frames sample frames of a tone per channel (0 Hz: silence), phase
 * continuing from frame `start`. */
Samples tone(const std::vector<double> &freqs, double amplitude, unsigned rate, size_t start,
             size_t frames)
{
    Samples s(frames * freqs.size());
    for (size_t n = 0; n < frames; ++n)
        for (size_t c = 0; c < freqs.size(); ++c)
            s[n * freqs.size() + c] =
                (pj_int16_t)lround(amplitude * sin(2.0 * M_PI * freqs[c] * (double)(start + n) /
                                                   rate));
    return s;
}

/* Runs frames input frames of the tones through r; returns the whole output. */
Samples convert(pjmedia_resample *r, const std::vector<double> &freqs, double amplitude,
                unsigned rate_in, unsigned frames)
{
    pjmedia_resample_info info{};
    EXPECT_EQ(pjmedia_resample_get_info(r, &info), PJ_SUCCESS);
    const unsigned per = info.input_size / info.channel_count;
    Samples out;
    Samples o(info.output_size);
    for (unsigned k = 0; k < frames; ++k) {
        const Samples in = tone(freqs, amplitude, rate_in, (size_t)k * per, per);
        EXPECT_EQ(pjmedia_resample_run(r, in.data(), o.data()), PJ_SUCCESS);
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}

class ResampleTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        pj_log_set_level(4);
    }
    void TearDown() override
    {
        pjmedia_resample_multi_set_mode(0);
        EngineTest::TearDown();
    }
};

/* Every mode on the caller's flags, then a 1 kHz tone both ways between
 * 48 and 16 kHz. Linear interpolation (mode 6, and the flags off) cannot
 * reach 60 dB going up: its triangular response leaves the tone's images
 * at 15 and 17 kHz at -44.2 and -45.5 dB, 41.8 dB of SNR in all, so it is
 * held to 40 dB there. Going down by exactly 3 it picks every third sample
 * and meets 60 dB. */
struct ModeCase
{
    const char *name;
    int mode;
    bool high_quality;
    bool large_filter;
    int converter;
    double min_snr_up;
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

const ModeCase kModes[] = {
    {"mode0_keeps_flags", 0, true, false, SRC_SINC_MEDIUM_QUALITY, 60},
    {"mode0_no_flags_is_linear", 0, false, false, SRC_LINEAR, 40},
    {"mode1_keeps_flags", 1, true, true, SRC_SINC_BEST_QUALITY, 60},
    {"mode2_keeps_flags", 2, false, true, SRC_SINC_FASTEST, 60},
    {"mode3_best", 3, false, false, SRC_SINC_BEST_QUALITY, 60},
    {"mode4_high_quality_only", 4, false, true, SRC_SINC_MEDIUM_QUALITY, 60},
    {"mode5_large_filter_only", 5, true, false, SRC_SINC_FASTEST, 60},
    {"mode6_linear_whatever_asked", 6, true, true, SRC_LINEAR, 40},
    {"mode9_acts_as_0", 9, true, true, SRC_SINC_BEST_QUALITY, 60},
    {"negative_acts_as_0", -1, false, true, SRC_SINC_FASTEST, 60},
};

class ResampleMode : public ResampleTest, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(ResampleMode, ConvertsA1kHzToneBothWays)
{
    const ModeCase &c = GetParam();
    ASSERT_EQ(pjmedia_resample_multi_set_mode(c.mode), PJ_SUCCESS);
    int mode = -2;
    ASSERT_EQ(pjmedia_resample_multi_get_mode(&mode), PJ_SUCCESS);
    EXPECT_EQ(mode, c.mode >= 0 && c.mode <= 6 ? c.mode : 0);

    struct Way
    {
        unsigned rate_in, rate_out, spf, out_size;
        double min_snr;
    };
    const Way ways[] = {{48000, 16000, 960, 320, 60}, {16000, 48000, 320, 960, c.min_snr_up}};
    const double amplitude = 16000;
    for (const Way &w : ways) {
        SCOPED_TRACE(testing::Message() << w.rate_in << " -> " << w.rate_out);
        log_.clear();
        pjmedia_resample *r = nullptr;
        ASSERT_EQ(pjmedia_resample_create(pool(), c.high_quality, c.large_filter, 1, w.rate_in,
                                          w.rate_out, w.spf, &r),
                  PJ_SUCCESS);
        EXPECT_EQ(log_.count("libresample not available, trying SRC"), c.mode == 1 ? 1u : 0u);
        EXPECT_EQ(log_.count("pjmedia_resample_create_multi rate_in=" +
                             std::to_string(w.rate_in) + " rate_out=" +
                             std::to_string(w.rate_out) + " library=2"),
                  1u);
        pjmedia_resample_info info{};
        ASSERT_EQ(pjmedia_resample_get_info(r, &info), PJ_SUCCESS);
        EXPECT_EQ(info.converter_type, c.converter);
        EXPECT_EQ(info.output_size, w.out_size);

        /* 30 frames of 20 ms; the first 5 hold the filter's start. */
        const Samples out = convert(r, {1000}, amplitude, w.rate_in, 30);
        const ToneFit fit = fit_tone(channel(out, 1, 0, 5 * w.out_size), w.rate_out, 900, 1100);
        EXPECT_NEAR(fit.freq, 1000.0, 10.0);
        EXPECT_NEAR(20 * log10(fit.amplitude / amplitude), 0.0, 0.5);
        EXPECT_GE(fit.snr_db, w.min_snr);
        EXPECT_EQ(pjmedia_resample_destroy(r), PJ_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ResampleMode, ::testing::ValuesIn(kModes),
                         [](const auto &i) { return std::string(i.param.name); });

/* The output size, the ratio and the refusals. Sizes count every channel;
 * a stereo frame's output is whole sample frames. */
struct SizeCase
{
    const char *name;
    int library;
    unsigned channels, rate_in, rate_out, spf;
    pj_status_t status;
    unsigned out_size;
    double ratio;
    const char *line;       /* a log line it must write, or nullptr */
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

const SizeCase kSizes[] = {
    {"down_48_to_16", 2, 1, 48000, 16000, 960, PJ_SUCCESS, 320, 1.0 / 3, nullptr},
    {"up_16_to_48", 2, 1, 16000, 48000, 320, PJ_SUCCESS, 960, 3.0, nullptr},
    {"cd_rate_to_16", 2, 1, 44100, 16000, 441, PJ_SUCCESS, 160, 160.0 / 441, nullptr},
    {"rounds_up", 2, 1, 11025, 16000, 221, PJ_SUCCESS, 321, 321.0 / 221, nullptr},
    {"half_rounds_up", 2, 1, 8000, 11025, 160, PJ_SUCCESS, 221, 221.0 / 160, nullptr},
    {"stereo_down", 2, 2, 48000, 16000, 1920, PJ_SUCCESS, 640, 1.0 / 3, nullptr},
    /* 641.45 samples over both channels would be half a frame short. */
    {"stereo_per_channel", 2, 2, 11025, 16000, 442, PJ_SUCCESS, 642, 321.0 / 221, nullptr},
    {"one_sample_up", 2, 1, 8000, 48000, 1, PJ_SUCCESS, 6, 6.0, nullptr},
    {"zero_rate_in", 2, 1, 0, 16000, 960, PJ_EINVAL, 0, 0, nullptr},
    {"zero_rate_out", 2, 1, 48000, 0, 960, PJ_EINVAL, 0, 0, nullptr},
    {"zero_frame", 2, 1, 48000, 16000, 0, PJ_EINVAL, 0, 0, nullptr},
    {"zero_channels", 2, 0, 48000, 16000, 960, PJ_EINVAL, 0, 0, nullptr},
    {"stereo_odd_frame", 2, 2, 48000, 16000, 961, PJ_EINVAL, 0, 0, nullptr},
    {"empty_output", 2, 1, 48000, 16000, 1, PJ_EINVAL, 0, 0, nullptr},
    /* Far beyond any device frame: refused before it sizes buffers. */
    {"huge_input_frame", 2, 1, 16000, 16000, 0x80000000u, PJ_EINVAL, 0, 0, nullptr},
    {"huge_output_frame", 2, 1, 8000, 2000000, 8000, PJ_EINVAL, 0, 0, nullptr},
    {"ratio_beyond_library", 2, 1, 8000, 8000 * 300, 10, PJMEDIA_ERROR, 0, 0,
     "Error creating resample: "},
    {"other_library", 1, 1, 48000, 16000, 960, PJ_EBUG, 0, 0, "no converters available for 1"},
};

class ResampleSize : public ResampleTest, public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(ResampleSize, OutputFrameAndRatio)
{
    const SizeCase &c = GetParam();
    pjmedia_resample *r = nullptr;
    EXPECT_EQ(pjmedia_resample_create_multi(pool(), c.library, PJ_TRUE, PJ_FALSE, c.channels,
                                            c.rate_in, c.rate_out, c.spf, &r),
              c.status);
    if (c.line) {
        EXPECT_TRUE(log_.contains(c.line)) << c.line;
    }
    if (c.status != PJ_SUCCESS) {
        EXPECT_EQ(r, nullptr);
        return;
    }
    pjmedia_resample_info info{};
    ASSERT_EQ(pjmedia_resample_get_info(r, &info), PJ_SUCCESS);
    unsigned in_size = 0;
    ASSERT_EQ(pjmedia_resample_get_input_size(r, &in_size), PJ_SUCCESS);
    EXPECT_EQ(in_size, c.spf);
    EXPECT_EQ(info.output_size, c.out_size);
    EXPECT_DOUBLE_EQ(info.ratio, c.ratio);
    EXPECT_EQ(info.pending, 0u);
    EXPECT_EQ(pjmedia_resample_destroy(r), PJ_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ResampleSize, ::testing::ValuesIn(kSizes),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(ResampleTest, RefusesMissingArgumentsAndRunsNothingWithoutAResampler)
{
    pjmedia_resample *r = nullptr;
    EXPECT_EQ(pjmedia_resample_create(nullptr, 1, 0, 1, 48000, 16000, 960, &r), PJ_EINVAL);
    EXPECT_EQ(pjmedia_resample_create(pool(), 1, 0, 1, 48000, 16000, 960, nullptr), PJ_EINVAL);
    Samples in(960, 1000), out(320, 7);
    EXPECT_EQ(pjmedia_resample_run(nullptr, in.data(), out.data()), PJ_EINVAL);
    EXPECT_EQ(out, Samples(320, 7));
    ASSERT_EQ(pjmedia_resample_create(pool(), 1, 0, 1, 48000, 16000, 960, &r), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_resample_run(r, nullptr, out.data()), PJ_EINVAL);
    EXPECT_EQ(pjmedia_resample_run(r, in.data(), nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_resample_destroy(r), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_resample_destroy(nullptr), PJ_SUCCESS);
}

TEST_F(ResampleTest, CreationFailsCleanlyAtEveryAllocation)
{
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    unsigned failed = 0;
    do {
        pj_pool_t *p = pj_pool_create(&f.base, "rs", 256, 256);
        ASSERT_NE(p, nullptr);
        pjmedia_resample *r = nullptr;
        const pj_status_t st = pjmedia_resample_create(p, 1, 1, 2, 48000, 16000, 1920, &r);
        if (st == PJ_SUCCESS) {
            Samples in(1920), out(640);
            EXPECT_EQ(pjmedia_resample_run(r, in.data(), out.data()), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_resample_destroy(r), PJ_SUCCESS);
        } else {
            EXPECT_EQ(st, PJ_ENOMEM);
            EXPECT_EQ(r, nullptr);
            ++failed;
        }
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    EXPECT_GE(failed, 3u);
    ko_fail_pool_factory_destroy(&f);
}

/* Stereo: the library counts frames per channel. Counting samples would
 * read twice the input frame and write past the output buffer; here each
 * channel keeps its own tone and the other's is not heard in it. */
TEST_F(ResampleTest, StereoChannelsStayApart)
{
    struct Way
    {
        unsigned rate_in, rate_out, spf;
    };
    for (const Way &w : {Way{48000, 16000, 1920}, Way{16000, 48000, 640}}) {
        SCOPED_TRACE(testing::Message() << w.rate_in << " -> " << w.rate_out);
        pjmedia_resample *r = nullptr;
        ASSERT_EQ(pjmedia_resample_create(pool(), 1, 0, 2, w.rate_in, w.rate_out, w.spf, &r),
                  PJ_SUCCESS);
        pjmedia_resample_info info{};
        ASSERT_EQ(pjmedia_resample_get_info(r, &info), PJ_SUCCESS);
        const Samples out = convert(r, {1000, 1500}, 12000, w.rate_in, 30);
        const size_t skip = 5 * (size_t)info.output_size / 2;
        const std::vector<double> left = channel(out, 2, 0, skip);
        const std::vector<double> right = channel(out, 2, 1, skip);
        ASSERT_EQ(left.size(), 25u * w.rate_out / 50);
        const ToneFit l = fit_tone(left, w.rate_out, 900, 1100);
        const ToneFit rt = fit_tone(right, w.rate_out, 1400, 1600);
        EXPECT_NEAR(l.freq, 1000.0, 10.0);
        EXPECT_NEAR(rt.freq, 1500.0, 15.0);
        EXPECT_GE(l.snr_db, 60.0);
        EXPECT_GE(rt.snr_db, 60.0);
        /* Each channel's fit leaves the other tone as noise: 60 dB also
         * says there is no crosstalk. */
        EXPECT_NEAR(l.amplitude, 12000, 120);
        EXPECT_NEAR(rt.amplitude, 12000, 120);
        EXPECT_EQ(pjmedia_resample_destroy(r), PJ_SUCCESS);
    }
}

/* Against the bare library run with room to spare on the same input: each
 * output frame is the library's stream cut into frames, with the samples
 * made beyond a frame carried over (none lost), the filling frames of the
 * start completed by repeating their first sample frame in front, and
 * frames of runs that made nothing silent. */
struct StreamCase
{
    const char *name;
    bool high_quality, large_filter;
    unsigned channels, rate_in, rate_out, spf, runs;
    unsigned max_pending;       /* the most carried over, which the case reaches */
    bool fills;                 /* a start frame is completed in front */
    bool silent;                /* a start run makes nothing */
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

const StreamCase kStreams[] = {
    {"best_down_fills_its_first_frame", 1, 1, 1, 48000, 16000, 960, 10, 0, true, false},
    {"linear_up_carries_one", 0, 0, 1, 8000, 48000, 1, 60, 1, false, false},
    {"fastest_up_silent_then_carries", 0, 1, 1, 8000, 48000, 1, 60, 1, false, true},
    {"medium_up_silent_then_fills", 1, 0, 1, 16000, 48000, 16, 20, 0, true, true},
    {"stereo_linear_carries_a_frame", 0, 0, 2, 8000, 48000, 2, 60, 2, false, false},
    {"stereo_medium_fills", 1, 0, 2, 11025, 16000, 442, 10, 0, true, false},
};

class ResampleStream : public ResampleTest, public ::testing::WithParamInterface<StreamCase>
{
};

TEST_P(ResampleStream, FollowsTheLibraryStream)
{
    const StreamCase &c = GetParam();
    pjmedia_resample *r = nullptr;
    ASSERT_EQ(pjmedia_resample_create_multi(pool(), 2, c.high_quality, c.large_filter,
                                            c.channels, c.rate_in, c.rate_out, c.spf, &r),
              PJ_SUCCESS);
    pjmedia_resample_info info{};
    ASSERT_EQ(pjmedia_resample_get_info(r, &info), PJ_SUCCESS);
    const unsigned ch = c.channels, in_frames = c.spf / ch, out = info.output_size;

    int err = 0;
    SRC_STATE *ref = src_new(info.converter_type, (int)ch, &err);
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(src_set_ratio(ref, info.ratio), 0);
    Samples stream;                 /* everything the library made, as 16-bit */
    size_t used = 0;                /* of it, what reached our frames */
    unsigned prev_pending = 0, max_pending = 0;
    bool filled = false, silent = false;
    /* A frame in front of the input, as the resampler keeps: the last
     * run's last input frame. */
    std::vector<float> fin(c.spf + ch), fout((out / ch + 64) * ch);
    Samples o(out);
    for (unsigned k = 0; k < c.runs; ++k) {
        SCOPED_TRACE(testing::Message() << "run " << k);
        const Samples in = tone(std::vector<double>(ch, 440.0), 9000, c.rate_in,
                                (size_t)k * in_frames, in_frames);
        src_short_to_float_array(in.data(), fin.data() + ch, (int)c.spf);
        SRC_DATA d{};
        d.data_in = fin.data() + ch;
        d.data_out = fout.data();
        d.input_frames = in_frames;
        d.output_frames = (long)(fout.size() / ch);
        d.src_ratio = info.ratio;
        ASSERT_EQ(src_process(ref, &d), 0);
        std::copy(fin.end() - ch, fin.end(), fin.begin());
        ASSERT_EQ(d.input_frames_used, (long)in_frames);
        const size_t made = (size_t)d.output_frames_gen * ch;
        const size_t before = stream.size();
        stream.resize(before + made);
        src_float_to_short_array(fout.data(), stream.data() + before, (int)made);

        ASSERT_EQ(pjmedia_resample_run(r, in.data(), o.data()), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_resample_get_info(r, &info), PJ_SUCCESS);
        const size_t produced = made + prev_pending;
        if (produced == 0) {
            silent = true;
            EXPECT_EQ(o, Samples(out, 0));
        } else if (produced < out) {
            const size_t m = out - produced;
            filled = true;
            EXPECT_TRUE(std::equal(o.begin() + (long)m, o.end(), stream.begin() + (long)used));
            for (size_t i = 0; i < m; ++i)
                EXPECT_EQ(o[i], o[m + i % ch]) << i;
            used += produced;
            EXPECT_EQ(info.pending, 0u);
        } else {
            EXPECT_TRUE(std::equal(o.begin(), o.end(), stream.begin() + (long)used));
            used += out;
            EXPECT_EQ(info.pending, std::min<size_t>(produced - out, 8 * ch));
            /* These cases never make more than a frame and eight over. */
            EXPECT_EQ(used + info.pending, stream.size());
        }
        prev_pending = info.pending;
        max_pending = std::max(max_pending, info.pending);
    }
    EXPECT_EQ(max_pending, c.max_pending);
    EXPECT_EQ(filled, c.fills);
    EXPECT_EQ(silent, c.silent);
    src_delete(ref);
    EXPECT_EQ(pjmedia_resample_destroy(r), PJ_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Streams, ResampleStream, ::testing::ValuesIn(kStreams),
                         [](const auto &i) { return std::string(i.param.name); });

/* Blocks filled with a pattern, so a read of memory nothing wrote shows. */
void *dirty_block_alloc(pj_pool_factory *, pj_size_t size)
{
    void *p = std::malloc(size);
    if (p)
        std::memset(p, 0x47, size);
    return p;
}

void dirty_block_free(pj_pool_factory *, void *mem, pj_size_t) { std::free(mem); }

/* With tiny frames the best filter makes nothing for dozens of runs: those
 * frames are silence, not whatever the buffer held. */
TEST_F(ResampleTest, RunThatMakesNothingGivesSilence)
{
    pj_pool_factory_policy policy = *pj_pool_factory_get_default_policy();
    policy.block_alloc = &dirty_block_alloc;
    policy.block_free = &dirty_block_free;
    pj_caching_pool cp;
    ASSERT_EQ(pj_caching_pool_init(&cp, &policy, 0), PJ_SUCCESS);
    pj_pool_t *p = pj_pool_create(&cp.factory, "dirty", 4000, 4000);
    ASSERT_NE(p, nullptr);
    pjmedia_resample *r = nullptr;
    ASSERT_EQ(pjmedia_resample_create_multi(p, 2, 1, 1, 1, 48000, 16000, 2, &r), PJ_SUCCESS);
    unsigned silent = 0;
    for (unsigned k = 0; k < 20; ++k) {
        const Samples in = tone({1000}, 20000, 48000, 2 * (size_t)k, 2);
        pj_int16_t o = 1234;
        ASSERT_EQ(pjmedia_resample_run(r, in.data(), &o), PJ_SUCCESS);
        pjmedia_resample_info info{};
        ASSERT_EQ(pjmedia_resample_get_info(r, &info), PJ_SUCCESS);
        EXPECT_EQ(o, 0) << "run " << k;
        silent += o == 0;
    }
    EXPECT_EQ(silent, 20u);
    EXPECT_EQ(pjmedia_resample_destroy(r), PJ_SUCCESS);
    pj_pool_release(p);
    pj_caching_pool_destroy(&cp);
}

}  // namespace
