/* The generator's signals: the energy where each kind puts it (Goertzel
 * at the tone frequencies, a rising dominant frequency through a sweep, a
 * white and modulated noise), seeds, and the comparator on its output. */
#include "ko_test.h"

#include <ko_audio_compare.h>
#include <ko_audio_gen.h>

#include <pjmedia-audiodev/ko_wav_file.h>

#include <pj/errno.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Checks a signal generator by measuring power in its samples, by passing them to the alignment
// comparator, and by writing a WAV file and reading it back. gen() makes the samples; goertzel()
// gives the power at one frequency and mean_square() the total power on the same scale, so their
// ratio tells how tonal a stretch is. The tests share no state: the file written is named after
// the process and removed once it has been read.
typedef std::vector<pj_int16_t> Pcm;

// The length is cut to whole samples: 1.5 s at 16000 Hz gives 24000. A refused fill is reported as
// a failure but does not stop the calling test, which still gets a buffer of that size.
Pcm gen(ko_audio_gen_kind kind, unsigned rate, double seconds, unsigned seed = 1)
{
    Pcm out((size_t)(seconds * rate));
    EXPECT_EQ(PJ_SUCCESS, ko_audio_gen_fill(kind, rate, seed, out.data(), out.size()));
    return out;
}

/* Mean square of the component at hz over x[0..n), as a fraction of the
 * same scale as mean_square() (a full-scale tone gives its own power). */
double goertzel(const pj_int16_t *x, size_t n, double hz, unsigned rate)
{
    // k is the one coefficient of the recurrence, and s1 and s2 hold its last two outputs, so a
    // probe of one frequency needs no table and no second buffer.
    double w = 2 * M_PI * hz / rate, k = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double s0 = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double p = s1 * s1 + s2 * s2 - k * s1 * s2;
    // A tone of amplitude A over many cycles leaves p near (A * n / 2)^2, so 2 * p / n^2 is A^2 /
    // 2, the tone's own mean square. That makes the result comparable with mean_square().
    return 2 * p / ((double)n * n);
}

double mean_square(const pj_int16_t *x, size_t n)
{
    // Summed in double because one squared sample can reach 2^30, and two of those already
    // overflow a 32-bit int. n must not be 0, or the result is not a number.
    double e = 0;
    for (size_t i = 0; i < n; ++i)
        e += (double)x[i] * x[i];
    return e / (double)n;
}

class KoAudioGen : public ko_test::EngineTest
{
};

TEST_F(KoAudioGen, TonesAreDistinctBurstsEachAtOneFrequency)
{
    const unsigned rates[] = {8000, 16000, 48000};
    for (unsigned rate : rates) {
        SCOPED_TRACE(rate);
        // These offsets have to agree with the generator's to the sample, since the gap check
        // further down wants exact zeros. At 8000 Hz one millisecond is 8 samples.
        const size_t burst = rate * KO_AUDIO_GEN_BURST_MS / 1000;
        const size_t period = burst + rate * KO_AUDIO_GEN_GAP_MS / 1000;
        Pcm x = gen(KO_AUDIO_GEN_TONES, rate, 2 * KO_AUDIO_GEN_TONE_COUNT * period / (double)rate);
        // Holds the frequencies heard in the current run and is emptied once it has them all. A
        // repeated frequency does not grow the set, so the emptying then comes late.
        std::set<unsigned> run;
        unsigned prev = 0;
        for (size_t b = 0; b < 2 * KO_AUDIO_GEN_TONE_COUNT; ++b) {
            SCOPED_TRACE(b);
            /* The burst past its ramps. */
            const pj_int16_t *p = x.data() + b * period + rate / 100;
            // The window starts 10 ms into the burst and ends 10 ms before its end: at 8000 Hz
            // that is 80 samples off either side.
            const size_t n = burst - rate / 50;
            double total = mean_square(p, n), best = 0;
            unsigned best_hz = 0;
            for (unsigned hz : ko_audio_gen_tone_hz) {
                double e = goertzel(p, n, hz, rate);
                if (e > best) {
                    best = e;
                    best_hz = hz;
                }
            }
            EXPECT_GT(best, 0.95 * total);
            EXPECT_GT(total, 0.04 * 32768.0 * 32768.0);    /* about -14 dBFS RMS */
            // Catches a repeat across the border of two runs, which the set cannot see as it was
            // just emptied. For the first burst prev is 0, so a silent burst, which leaves best_hz
            // at 0, fails here.
            EXPECT_NE(prev, best_hz);
            prev = best_hz;
            run.insert(best_hz);
            if (run.size() == KO_AUDIO_GEN_TONE_COUNT)
                run.clear();
            /* Then a silent gap. */
            EXPECT_EQ(0.0, mean_square(x.data() + b * period + burst, period - burst));
        }
        EXPECT_TRUE(run.empty()) << "each run of eight bursts uses every frequency once";
    }
    // Kind, rate and length are equal here, so a difference can come from the seed alone.
    EXPECT_NE(gen(KO_AUDIO_GEN_TONES, 8000, 2.4, 1), gen(KO_AUDIO_GEN_TONES, 8000, 2.4, 2));
}

TEST_F(KoAudioGen, SweepsDominantFrequencyRisesAcrossTheBand)
{
    const unsigned rates[] = {8000, 48000};
    for (unsigned rate : rates) {
        SCOPED_TRACE(rate);
        Pcm x = gen(KO_AUDIO_GEN_SWEEP, rate, 2 * KO_AUDIO_GEN_SWEEP_MS / 1000.0);
        /* 50 ms windows against a grid of 80 frequencies from 150 Hz to 3800 Hz. */
        const size_t win = rate / 20, sweep = rate * KO_AUDIO_GEN_SWEEP_MS / 1000;
        std::vector<double> grid;
        // The grid is geometric: i = 0 gives 150 Hz, i = 79 gives 3800 Hz, and neighbours are
        // about 4 % apart.
        for (int i = 0; i < 80; ++i)
            grid.push_back(150.0 * std::pow(3800.0 / 150.0, i / 79.0));
        // The second pass proves that the sweep starts over from the bottom.
        for (int rep = 0; rep < 2; ++rep) {
            SCOPED_TRACE(rep);
            std::vector<double> dominant;
            // Skips the first window of a sweep and leaves at least one window unused at its end,
            // so the jump from the top back to the bottom stays out of the measured stretch.
            for (size_t w = rep * sweep + win; w + 2 * win <= (rep + 1) * sweep; w += win) {
                double best = 0, best_hz = 0;
                for (double hz : grid) {
                    double e = goertzel(x.data() + w, win, hz, rate);
                    if (e > best) {
                        best = e;
                        best_hz = hz;
                    }
                }
                dominant.push_back(best_hz);
            }
            // Equal neighbours count as sorted, so a sweep that stays on one grid frequency for
            // two windows still passes.
            EXPECT_TRUE(std::is_sorted(dominant.begin(), dominant.end()));
            EXPECT_LT(dominant.front(), 300.0);
            EXPECT_GT(dominant.back(), 2800.0);
        }
    }
}

TEST_F(KoAudioGen, NoiseIsWhiteSeededAndSwingsInLevel)
{
    const unsigned rate = 16000;
    Pcm x = gen(KO_AUDIO_GEN_NOISE, rate, 2.0, 7);
    /* White: the first difference has twice the power (a low-passed or
     * tonal signal far less). */
    double dsum = 0;
    // The difference of neighbours has power 2 * E[x^2] less twice their correlation, so
    // independent samples give a ratio of 2. A 1000 Hz tone at this rate would give 2 * (1 - cos(2
    // * pi / 16)), about 0.15.
    for (size_t i = 1; i < x.size(); ++i)
        dsum += ((double)x[i] - x[i - 1]) * ((double)x[i] - x[i - 1]);
    EXPECT_NEAR(2.0, dsum / (double)(x.size() - 1) / mean_square(x.data(), x.size()), 0.1);
    /* The level over 20 ms windows swings by about 24 dB. */
    double lo = 1e30, hi = 0;
    for (size_t w = 0; w + rate / 50 <= x.size(); w += rate / 50) {
        double e = mean_square(x.data() + w, rate / 50);
        lo = std::min(lo, e);
        hi = std::max(hi, e);
    }
    // 18 dB is a power ratio of about 63 between the loudest and the quietest window.
    EXPECT_GT(10 * std::log10(hi / lo), 18.0);
    EXPECT_LT(10 * std::log10(hi / (32768.0 * 32768.0)), -15.0);
    EXPECT_EQ(x, gen(KO_AUDIO_GEN_NOISE, rate, 2.0, 7));
    EXPECT_NE(x, gen(KO_AUDIO_GEN_NOISE, rate, 2.0, 8));
}

/* Each kind lines up with itself, at 0 and at a delay, and not with the
 * other kinds: a side recording the wrong signal is no match. */
TEST_F(KoAudioGen, ComparatorAlignsEachKindWithItselfOnly)
{
    const unsigned rate = 16000;
    const ko_audio_gen_kind kinds[] = {KO_AUDIO_GEN_TONES, KO_AUDIO_GEN_SWEEP,
                                       KO_AUDIO_GEN_NOISE};
    ko_audio_cmp_cfg cfg;
    ko_audio_cmp_cfg_default(&cfg);
    cfg.max_delay_ms = 500;     /* wide enough for the point, and quick */
    for (ko_audio_gen_kind kind : kinds) {
        SCOPED_TRACE(kind);
        Pcm x = gen(kind, rate, 4.0);
        ko_audio_cmp_result res;
        ASSERT_EQ(PJ_SUCCESS, ko_audio_cmp_samples(x.data(), x.size(), x.data(), x.size(), rate,
                                                   &cfg, &res));
        EXPECT_EQ(0, res.delay_samples);
        EXPECT_NEAR(0.0, res.delay_ms, 1e-9);
        EXPECT_GE(res.segsnr_db, KO_AUDIO_CMP_SNR_MAX_DB - 1e-9);
        // 1600 zero samples at 16000 Hz are 100 ms. With the late copy passed second, a lag of the
        // second signal is reported as a positive delay.
        Pcm late(1600, 0);
        late.insert(late.end(), x.begin(), x.end());
        ASSERT_EQ(PJ_SUCCESS, ko_audio_cmp_samples(x.data(), x.size(), late.data(), late.size(),
                                                   rate, &cfg, &res));
        EXPECT_EQ(1600, res.delay_samples);
        EXPECT_NEAR(100.0, res.delay_ms, 0.05);
        for (ko_audio_gen_kind other : kinds) {
            if (other == kind)
                continue;
            Pcm y = gen(other, rate, 4.0);
            EXPECT_EQ(PJ_ENOTFOUND, ko_audio_cmp_samples(x.data(), x.size(), y.data(), y.size(),
                                                         rate, &cfg, &res));
            // The result record is filled in on this refusal too: it carries the reason next to
            // the PJ_ENOTFOUND status.
            EXPECT_EQ(KO_AUDIO_CMP_NO_PEAK, res.failure) << "against " << other;
        }
    }
}

TEST_F(KoAudioGen, WritesAMonoFileAndRefusesBadArguments)
{
    // The process id keeps test processes running side by side from writing the same file.
    std::string path = ::testing::TempDir() + "ko_gen_" + std::to_string(getpid()) + ".wav";
    ASSERT_EQ(PJ_SUCCESS, ko_audio_gen_write(path.c_str(), KO_AUDIO_GEN_SWEEP, 16000, 1.5, 0));
    pj_int16_t *samples = nullptr;
    pj_size_t count = 0;
    unsigned rate = 0;
    ASSERT_EQ(PJ_SUCCESS, ko_audio_read_mono(path.c_str(), &samples, &count, &rate));
    EXPECT_EQ(16000u, rate);
    // The file was written with seed 0 while gen() uses seed 1, so equality also shows that the
    // sweep does not depend on the seed.
    EXPECT_EQ(Pcm(samples, samples + count), gen(KO_AUDIO_GEN_SWEEP, 16000, 1.5));
    ko_audio_free(samples);
    std::remove(path.c_str());

    ko_audio_gen_kind kind;
    EXPECT_EQ(PJ_EINVAL, ko_audio_gen_parse_kind("tone", &kind));
    EXPECT_EQ(PJ_SUCCESS, ko_audio_gen_parse_kind("noise", &kind));
    EXPECT_EQ(KO_AUDIO_GEN_NOISE, kind);
    pj_int16_t one[1];
    // One below 8000 Hz, the lowest rate that the tests above use with success.
    EXPECT_EQ(PJ_EINVAL, ko_audio_gen_fill(KO_AUDIO_GEN_TONES, 7999, 0, one, 1));
    EXPECT_EQ(PJ_EINVAL, ko_audio_gen_write(path.c_str(), KO_AUDIO_GEN_TONES, 8000, 0.0, 0));
    EXPECT_EQ(PJ_EINVAL, ko_audio_gen_write(path.c_str(), KO_AUDIO_GEN_TONES, 8000,
                                            KO_AUDIO_GEN_MAX_SECONDS + 1.0, 0));
}

} // namespace
