/* The comparator on signals built here: a known delay (whole samples, at
 * several rates and at the range's edges), a gain, white noise at a known
 * SNR, the cases with nothing to measure, and files it must refuse. */
#include "ko_test.h"

#include <ko_audio_compare.h>

#include <pjmedia-audiodev/ko_wav_file.h>
#include <pjmedia/errno.h>

#include <pj/errno.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<pj_int16_t> Pcm;

const double kAmp = 8000.0;

/* A constant-level tone changing frequency every 200 ms (ten segments):
 * one lag only lines up every change, and every segment has the same
 * power, so added noise gives the same SNR in each. */
Pcm tone_steps(unsigned rate, double seconds, double late = 0)
{
    static const double kHz[] = {300, 1100, 700, 2300, 500, 1700, 900, 3100,
                                 1300, 600, 2000, 400, 2700, 800, 1500};
    Pcm out((size_t)(seconds * rate + std::ceil(late)), 0);
    const double step = rate / 5.0;
    for (size_t i = (size_t)std::ceil(late); i < out.size(); ++i) {
        double t = (double)i - late;
        double hz = kHz[(size_t)(t / step) % (sizeof(kHz) / sizeof(kHz[0]))];
        out[i] = (pj_int16_t)std::lround(kAmp * std::sin(2 * M_PI * hz * t / rate));
    }
    return out;
}

/* delay zeros, then gain * x, then a 50 ms tail. */
Pcm delayed(const Pcm &x, size_t delay, double gain = 1.0)
{
    Pcm out(delay + x.size() + 400, 0);
    for (size_t i = 0; i < x.size(); ++i)
        out[delay + i] = (pj_int16_t)std::lround(gain * x[i]);
    return out;
}

ko_audio_cmp_result compare(const Pcm &s, const Pcm &r, unsigned rate, pj_status_t want,
                            const ko_audio_cmp_cfg *cfg = nullptr)
{
    ko_audio_cmp_cfg def;
    ko_audio_cmp_cfg_default(&def);
    ko_audio_cmp_result res;
    EXPECT_EQ(want, ko_audio_cmp_samples(s.data(), s.size(), r.data(), r.size(), rate,
                                         cfg ? cfg : &def, &res));
    return res;
}

class KoAudioCompare : public ko_test::EngineTest
{
};

TEST_F(KoAudioCompare, FindsAKnownDelayToAFractionOfAMillisecond)
{
    struct Case
    {
        unsigned rate;
        size_t delay;               /* samples */
        unsigned min_ms, max_ms;
    };
    const Case cases[] = {
        {8000, 0, 0, 2000},             /* the range's low edge */
        {8000, 987, 0, 2000},           /* 123.375 ms */
        {16000, 32000, 0, 2000},        /* the high edge */
        {16000, 24007, 1000, 2000},     /* a range not starting at 0 */
        {48000, 4801, 0, 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.delay << " samples");
        ko_audio_cmp_cfg cfg;
        ko_audio_cmp_cfg_default(&cfg);
        cfg.min_delay_ms = c.min_ms;
        cfg.max_delay_ms = c.max_ms;
        Pcm s = tone_steps(c.rate, 3.0);
        ko_audio_cmp_result res = compare(s, delayed(s, c.delay), c.rate, PJ_SUCCESS, &cfg);
        EXPECT_EQ((long)c.delay, res.delay_samples);
        EXPECT_NEAR(c.delay * 1000.0 / c.rate, res.delay_ms, 0.05);
        EXPECT_NEAR(1.0, res.gain, 1e-3);
        EXPECT_NEAR(1.0, res.correlation, 1e-3);
        EXPECT_GE(res.segsnr_db, KO_AUDIO_CMP_SNR_MAX_DB - 1e-9);
        EXPECT_EQ(150u, res.segments);
    }
    /* Between two samples: the parabola through the peak splits them. */
    const double lates[] = {987.5, 987.25, 986.75};
    for (double late : lates) {
        SCOPED_TRACE(late);
        ko_audio_cmp_result res =
            compare(tone_steps(8000, 3.0), tone_steps(8000, 3.0, late), 8000, PJ_SUCCESS);
        EXPECT_NEAR(late / 8.0, res.delay_ms, 0.03);
    }
}

TEST_F(KoAudioCompare, FitsTheGainAndKeepsTheSnrOfAScaledCopy)
{
    const double gains[] = {0.25, 0.5, 2.0};
    Pcm s = tone_steps(8000, 2.0);
    for (double g : gains) {
        SCOPED_TRACE(g);
        ko_audio_cmp_result res = compare(s, delayed(s, 320, g), 8000, PJ_SUCCESS);
        EXPECT_NEAR(40.0, res.delay_ms, 0.05);
        EXPECT_NEAR(g, res.gain, 2e-4);
        /* Only the copy's rounding remains: far above any call's figure. */
        EXPECT_GT(res.segsnr_db, 60.0);
    }
}

/* The tone's power over the noise's, per segment: the mean is the SNR
 * itself, give or take the spread of 160-sample power estimates (well
 * under 0.1 dB) and the rounding to 16 bits. With gaps in the sent tone,
 * the noise alone in them must not count. */
TEST_F(KoAudioCompare, MeasuresAddedNoiseAtItsSnr)
{
    struct Case
    {
        double snr_db, gain;
        bool gaps;                  /* every third 200 ms step silent */
    };
    const Case cases[] = {{10, 1.0, false}, {20, 1.0, false}, {30, 0.5, false},
                          {0, 1.0, false}, {20, 1.0, true}};
    std::mt19937 gen(1234);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.snr_db << " dB" << (c.gaps ? ", gaps" : ""));
        Pcm s = tone_steps(8000, 3.0);
        if (c.gaps)
            for (size_t i = 0; i < s.size(); ++i)
                if ((i / 1600) % 3 == 2)
                    s[i] = 0;
        Pcm r = delayed(s, 800, c.gain);
        double sigma = c.gain * kAmp / std::sqrt(2.0) / std::pow(10.0, c.snr_db / 20.0);
        std::normal_distribution<double> noise(0.0, sigma);
        for (auto &v : r)
            v = (pj_int16_t)std::lround(std::max(-32768.0, std::min(32767.0, v + noise(gen))));
        ko_audio_cmp_result res = compare(s, r, 8000, PJ_SUCCESS);
        EXPECT_EQ(800, res.delay_samples);
        EXPECT_NEAR(c.gain, res.gain, 0.01 * c.gain);
        EXPECT_NEAR(c.snr_db, res.segsnr_db, 0.3);
        EXPECT_EQ(c.gaps ? 100u : 150u, res.segments);
    }
}

TEST_F(KoAudioCompare, RefusesToMeasureWithoutSignalOrPeak)
{
    const unsigned rate = 8000;
    Pcm s = tone_steps(rate, 2.0);
    Pcm quiet = delayed(s, 100, 0.0009);    /* about -60 dBFS */
    Pcm unrelated(s.size());
    std::mt19937 gen(99);
    std::normal_distribution<double> noise(0.0, 3000.0);
    for (auto &v : unrelated)
        v = (pj_int16_t)std::lround(noise(gen));
    /* Loud and lined up, but shorter than one segment. */
    Pcm truncated(s.begin(), s.begin() + 150);
    struct Case
    {
        const char *name;
        Pcm sent, received;
        ko_audio_cmp_failure why;
    };
    const Case cases[] = {
        {"received zeros", s, Pcm(s.size() + 800, 0), KO_AUDIO_CMP_RECEIVED_SILENT},
        {"received below the floor", s, quiet, KO_AUDIO_CMP_RECEIVED_SILENT},
        {"received empty", s, Pcm(), KO_AUDIO_CMP_RECEIVED_SILENT},
        {"sent zeros", Pcm(s.size(), 0), s, KO_AUDIO_CMP_SENT_SILENT},
        {"unrelated noise", s, unrelated, KO_AUDIO_CMP_NO_PEAK},
        {"ends too soon", s, truncated, KO_AUDIO_CMP_NO_OVERLAP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ko_audio_cmp_result res = compare(c.sent, c.received, rate, PJ_ENOTFOUND);
        EXPECT_EQ(c.why, res.failure);
        EXPECT_TRUE(log_.contains(ko_audio_cmp_failure_text(c.why)));
    }
}

TEST_F(KoAudioCompare, RefusesABadRangeOrRate)
{
    Pcm s = tone_steps(8000, 1.0);
    struct Case
    {
        unsigned rate, min_ms, max_ms;
    };
    const Case cases[] = {{8000, 300, 200}, {8000, 0, KO_AUDIO_CMP_MAX_RANGE_MS + 1},
                          {999, 0, 2000}, {KO_WAV_MAX_RATE + 1, 0, 2000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.min_ms << ".." << c.max_ms);
        ko_audio_cmp_cfg cfg;
        ko_audio_cmp_cfg_default(&cfg);
        cfg.min_delay_ms = c.min_ms;
        cfg.max_delay_ms = c.max_ms;
        compare(s, s, c.rate, PJ_EINVAL, &cfg);
    }
}

class KoAudioCompareFiles : public ko_test::EngineTest
{
protected:
    void TearDown() override
    {
        for (const std::string &p : paths_)
            std::remove(p.c_str());
        EngineTest::TearDown();
    }
    std::string wav(const char *name, const Pcm &x, unsigned rate, unsigned channels = 1)
    {
        std::string p = temp(name);
        ko_wav_writer *w = nullptr;
        EXPECT_EQ(PJ_SUCCESS, ko_wav_writer_create(p.c_str(), rate, channels, &w));
        EXPECT_EQ(PJ_SUCCESS, ko_wav_writer_write(w, x.data(), x.size()));
        EXPECT_EQ(PJ_SUCCESS, ko_wav_writer_destroy(w));
        return p;
    }
    std::string temp(const char *name)
    {
        std::string p = ::testing::TempDir() + "ko_cmp_" + std::to_string(getpid()) + "_" + name;
        paths_.push_back(p);
        return p;
    }
    std::vector<std::string> paths_;
};

TEST_F(KoAudioCompareFiles, ReadsMonoPairsAndRefusesOtherFormats)
{
    Pcm s = tone_steps(16000, 2.0);
    std::string sent = wav("sent.wav", s, 16000);
    ko_audio_cmp_cfg cfg;
    ko_audio_cmp_cfg_default(&cfg);
    ko_audio_cmp_result res;
    ASSERT_EQ(PJ_SUCCESS,
              ko_audio_cmp_files(sent.c_str(), wav("recv.wav", delayed(s, 1600), 16000).c_str(),
                                 &cfg, &res));
    EXPECT_NEAR(100.0, res.delay_ms, 0.05);

    std::string text = temp("text.wav");
    std::ofstream(text) << "RIFF? not at all, just some text long enough for a header.\n";
    struct Case
    {
        const char *name;
        std::string received;
        pj_status_t want;
    };
    const Case cases[] = {
        {"stereo", wav("stereo.wav", delayed(s, 0), 16000, 2), PJMEDIA_EWAVEUNSUPP},
        {"other rate", wav("rate.wav", s, 8000), PJMEDIA_EWAVEUNSUPP},
        {"not a WAV file", text, PJMEDIA_ENOTVALIDWAVE},
        {"missing", temp("none.wav"), PJ_SUCCESS},      /* any error: the reader's */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pj_status_t st = ko_audio_cmp_files(sent.c_str(), c.received.c_str(), &cfg, &res);
        if (c.want == PJ_SUCCESS)
            EXPECT_NE(PJ_SUCCESS, st);
        else
            EXPECT_EQ(c.want, st);
        /* The sent side is checked the same way. */
        EXPECT_NE(PJ_SUCCESS, ko_audio_cmp_files(c.received.c_str(), sent.c_str(), &cfg, &res));
    }
}

} // namespace
