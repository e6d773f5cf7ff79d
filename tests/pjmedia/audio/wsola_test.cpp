#include "ko_test.h"

#include <pjmedia/audio/wsola.h>
#include <pj/errno.h>

#include <math.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Samples = std::vector<pj_int16_t>;

/* One period of 40 samples (400 Hz at 16 kHz), repeated exactly: every
 * shift by a period matches the template equally well, and cross-fading
 * a period with itself gives it back (within the window's ripple). */
constexpr unsigned kPeriod = 40;
constexpr double kAmp = 10000;

pj_int16_t periodic(unsigned n)
{
    return (pj_int16_t)lrint(kAmp * sin(2 * M_PI * (n % kPeriod) / kPeriod));
}

class WsolaTest : public ko_test::EngineTest
{
protected:
    pjmedia_wsola *make(unsigned rate, unsigned spf, unsigned ch, unsigned options)
    {
        pjmedia_wsola *w = nullptr;
        EXPECT_EQ(pjmedia_wsola_create(pool("wsola", 8000, 8000), rate, spf, ch, options, &w),
                  PJ_SUCCESS);
        return w;
    }
    static pjmedia_wsola_info info(pjmedia_wsola *w)
    {
        pjmedia_wsola_info i{};
        EXPECT_EQ(pjmedia_wsola_get_info(w, &i), PJ_SUCCESS);
        return i;
    }
};

struct SizeCase
{
    const char *name;
    unsigned rate, spf, ch, options;
    unsigned templ, hist, buf, min_extra, min_dist, max_dist, max_expand;
};

const SizeCase kSizes[] = {
    {"wideband_20ms", 16000, 320, 1, 0, 80, 480, 1920, 80, 160, 480, 1280},
    {"narrowband_20ms", 8000, 160, 1, 0, 40, 240, 960, 40, 80, 240, 640},
    /* The 5 ms template cannot exceed a 2.5 ms frame. */
    {"template_capped_by_frame", 8000, 20, 1, 0, 20, 30, 120, 20, 10, 30, 640},
    {"stereo_counts_both_channels", 16000, 640, 2, 0, 160, 960, 3840, 160, 320, 960, 1280},
    {"no_concealment_keeps_no_extra", 16000, 320, 1, PJMEDIA_WSOLA_NO_PLC, 80, 480, 1920, 0,
     0, 0, 1280},
};

TEST_F(WsolaTest, SizesFollowRateFrameAndOptions)
{
    for (const SizeCase &c : kSizes) {
        SCOPED_TRACE(c.name);
        pjmedia_wsola *w = make(c.rate, c.spf, c.ch, c.options);
        ASSERT_NE(w, nullptr);
        pjmedia_wsola_info i = info(w);
        EXPECT_EQ(i.templ_size, c.templ);
        EXPECT_EQ(i.hanning_size, c.templ);
        EXPECT_EQ(i.hist_size, c.hist);
        EXPECT_EQ(i.buf_size, c.buf);
        EXPECT_EQ(i.min_extra, c.min_extra);
        EXPECT_EQ(i.expand_min_dist, c.min_dist);
        EXPECT_EQ(i.expand_max_dist, c.max_dist);
        EXPECT_EQ(i.max_expand_cnt, c.max_expand);
        /* A fresh instance holds the history and the extra, all zero. */
        EXPECT_EQ(i.buf_cnt, c.hist + c.min_extra);
        EXPECT_EQ(pjmedia_wsola_destroy(w), PJ_SUCCESS);
    }
}

TEST_F(WsolaTest, CreationAndResetRefuseBadArguments)
{
    struct Bad
    {
        const char *name;
        bool with_pool;
        unsigned rate, spf, ch;
    };
    const Bad bad[] = {
        {"no_pool", false, 16000, 320, 1},   {"zero_rate", true, 0, 320, 1},
        {"zero_frame", true, 16000, 0, 1},   {"rate_above_16_bits", true, 65536, 320, 1},
        {"frame_of_a_second", true, 16000, 16000, 1}, {"zero_channels", true, 16000, 320, 0},
    };
    for (const Bad &c : bad) {
        SCOPED_TRACE(c.name);
        pjmedia_wsola *w = nullptr;
        EXPECT_EQ(pjmedia_wsola_create(c.with_pool ? pool() : nullptr, c.rate, c.spf, c.ch, 0,
                                       &w),
                  PJ_EINVAL);
        EXPECT_EQ(w, nullptr);
    }
    pjmedia_wsola *w = nullptr;
    EXPECT_EQ(pjmedia_wsola_create(pool(), 16000, 320, 1, 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_wsola_create(pool("w", 8000, 8000), 65535, 320, 1, 0, &w), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_wsola_reset(w, 1), PJ_EINVAL);
    EXPECT_EQ(pjmedia_wsola_reset(w, 0), PJ_SUCCESS);
}

/* A saved frame comes back exactly the extra samples late (nothing is
 * faded while no frame was generated); without concealment at once. */
TEST_F(WsolaTest, SavedFramesComeBackDelayedByTheExtra)
{
    for (unsigned options : {0u, (unsigned)PJMEDIA_WSOLA_NO_PLC}) {
        SCOPED_TRACE(options);
        pjmedia_wsola *w = make(16000, 320, 1, options);
        const unsigned delay = info(w).min_extra;
        std::vector<pj_int16_t> in, out;
        for (unsigned f = 0; f < 8; ++f) {
            Samples frm(320);
            for (unsigned i = 0; i < 320; ++i)
                frm[i] = (pj_int16_t)(f * 320 + i + 1);
            in.insert(in.end(), frm.begin(), frm.end());
            ASSERT_EQ(pjmedia_wsola_save(w, frm.data(), PJ_FALSE), PJ_SUCCESS);
            out.insert(out.end(), frm.begin(), frm.end());
        }
        for (unsigned n = 0; n < out.size(); ++n)
            ASSERT_EQ(out[n], n < delay ? 0 : in[n - delay]) << n;
    }
}

double rms(const Samples &x)
{
    double e = 0;
    for (pj_int16_t v : x)
        e += (double)v * v;
    return x.empty() ? 0 : sqrt(e / x.size());
}

/* Generated frames continue the waveform, fade towards silence and are
 * silent after 80 ms; with NO_FADING they keep their level. */
TEST_F(WsolaTest, GeneratedAudioContinuesThenFadesOut)
{
    for (unsigned options : {0u, (unsigned)PJMEDIA_WSOLA_NO_FADING}) {
        SCOPED_TRACE(options);
        pjmedia_wsola *w = make(16000, 320, 1, options);
        unsigned n = 0;
        for (unsigned f = 0; f < 6; ++f) {
            Samples frm(320);
            for (pj_int16_t &v : frm)
                v = periodic(n++);
            ASSERT_EQ(pjmedia_wsola_save(w, frm.data(), PJ_FALSE), PJ_SUCCESS);
        }
        std::vector<double> level;
        for (unsigned f = 0; f < 6; ++f) {
            Samples frm(320, 1234);
            ASSERT_EQ(pjmedia_wsola_generate(w, frm.data()), PJ_SUCCESS);
            level.push_back(rms(frm));
        }
        const double full = kAmp / sqrt(2.0);
        if (options & PJMEDIA_WSOLA_NO_FADING) {
            for (double l : level)
                EXPECT_NEAR(l, full, full * 0.05);
            continue;
        }
        /* 80 ms are four frames: the first falls from full level. */
        EXPECT_GT(level[0], full * 0.6);
        for (unsigned f = 1; f < 4; ++f)
            EXPECT_LT(level[f], level[f - 1]);
        EXPECT_EQ(level[4], 0.0);
        EXPECT_EQ(level[5], 0.0);
    }
}

TEST_F(WsolaTest, GeneratingWithoutConcealmentIsRefused)
{
    pjmedia_wsola *w = make(16000, 320, 1, PJMEDIA_WSOLA_NO_PLC);
    Samples frm(320);
    EXPECT_EQ(pjmedia_wsola_generate(w, frm.data()), PJ_EINVALIDOP);
}

/* Discarding from a periodic signal removes whole periods and leaves the
 * signal as it was, laid out again from part 1 into part 2, whichever
 * branch does the work. */
TEST_F(WsolaTest, DiscardRemovesPeriodsAcrossBothParts)
{
    struct Case
    {
        const char *name;
        unsigned c1, c2, want;
    };
    const Case cases[] = {
        {"one_part", 1500, 0, 160},
        {"compress_part_two", 300, 1200, 160},
        {"compress_part_one_then_close_gap", 1200, 300, 160},
        {"part_two_shorter_than_the_removal", 1200, 50, 160},
        {"join_in_erase_buffer", 500, 400, 160},
        {"join_with_part_two_cut", 800, 600, 160},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_wsola *w = make(16000, 320, 1, 0);
        Samples r1(c.c1), r2(c.c2 ? c.c2 : 1, 7777);
        unsigned n = 0;
        for (pj_int16_t &v : r1)
            v = periodic(n++);
        for (unsigned i = 0; i < c.c2; ++i)
            r2[i] = periodic(n++);
        unsigned erase = c.want;
        ASSERT_EQ(pjmedia_wsola_discard(w, r1.data(), c.c1, c.c2 ? r2.data() : nullptr, c.c2,
                                        &erase),
                  PJ_SUCCESS);
        EXPECT_GE(erase, c.want);
        EXPECT_EQ(erase % kPeriod, 0u);
        const unsigned left = c.c1 + c.c2 - erase;
        for (unsigned p = 0; p < left; ++p) {
            pj_int16_t v = p < c.c1 ? r1[p] : r2[p - c.c1];
            ASSERT_NEAR(v, periodic(p), kAmp * 0.025) << p;
        }
    }
}

/* Equal maxima: expanding takes the first candidate of its span, the
 * farthest back, discarding the last of its own. The held samples are a
 * noise template T three times, followed by +1000 after the first copy and
 * -1000 after the second: what the expansion copies behind the template
 * tells which copy it took. */
TEST_F(WsolaTest, TiesPickFirstWhenExpandingAndLastWhenDiscarding)
{
    pjmedia_wsola *w = make(16000, 320, 1, PJMEDIA_WSOLA_NO_FADING);
    std::mt19937 rng(42);
    Samples t(80);
    for (pj_int16_t &v : t)
        v = (pj_int16_t)((int)(rng() % 16001) - 8000);
    /* 560 held samples: T at 0 (480 back from the template), T at 280 (200
     * back, the nearest allowed is 160), T at 480 as the template. */
    Samples held(560);
    for (unsigned i = 0; i < 560; ++i) {
        if (i < 80 || (i >= 280 && i < 360) || i >= 480)
            held[i] = t[i < 80 ? i : i < 360 ? i - 280 : i - 480];
        else
            held[i] = i < 280 ? 1000 : -1000;
    }
    Samples in(1280, 0);
    std::copy(held.begin(), held.end(), in.end() - 560);
    for (unsigned f = 0; f < 4; ++f)
        ASSERT_EQ(pjmedia_wsola_save(w, &in[f * 320], PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(info(w).buf_cnt, 560u);
    Samples frm(320);
    ASSERT_EQ(pjmedia_wsola_generate(w, frm.data()), PJ_SUCCESS);
    /* The seam over the template, then the 200 samples after the farthest
     * copy. */
    EXPECT_EQ(Samples(frm.begin() + 80, frm.begin() + 280), Samples(200, 1000));
    EXPECT_EQ(info(w).buf_cnt, 560u + 480 - 320);

    /* A period of 40 repeated: candidates 160 to 440 samples in tie, the
     * last one wins. */
    Samples r(1500);
    for (unsigned i = 0; i < r.size(); ++i)
        r[i] = periodic(i);
    unsigned erase = 160;
    ASSERT_EQ(pjmedia_wsola_discard(w, r.data(), 1500, nullptr, 0, &erase), PJ_SUCCESS);
    EXPECT_EQ(erase, 440u);
}

TEST_F(WsolaTest, DiscardStatuses)
{
    Samples a(2000), b(2000);
    for (unsigned i = 0; i < a.size(); ++i)
        a[i] = b[i] = periodic(i);
    unsigned erase = 160;
    pjmedia_wsola *w = make(16000, 320, 1, 0);
    EXPECT_EQ(pjmedia_wsola_discard(w, nullptr, 100, nullptr, 0, &erase), PJ_EINVAL);
    EXPECT_EQ(pjmedia_wsola_discard(w, a.data(), 0, nullptr, 0, &erase), PJ_EINVAL);
    EXPECT_EQ(pjmedia_wsola_discard(w, a.data(), 100, nullptr, 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_wsola_discard(w, a.data(), 500, nullptr, 100, &erase), PJ_EINVAL);
    erase = 0;
    EXPECT_EQ(pjmedia_wsola_discard(w, a.data(), 500, nullptr, 0, &erase), PJ_EINVAL);
    /* Not longer than the window plus the removal: nothing to remove. */
    erase = 160;
    EXPECT_EQ(pjmedia_wsola_discard(w, a.data(), 240, nullptr, 0, &erase), PJ_ETOOSMALL);
    EXPECT_EQ(erase, 0u);

    /* Without the erase buffer two short parts cannot be joined; a part of
     * three frames still can be compressed. */
    pjmedia_wsola *nd = make(16000, 320, 1, PJMEDIA_WSOLA_NO_DISCARD);
    erase = 160;
    EXPECT_EQ(pjmedia_wsola_discard(nd, a.data(), 500, b.data(), 400, &erase), PJ_EINVALIDOP);
    erase = 160;
    EXPECT_EQ(pjmedia_wsola_discard(nd, a.data(), 960, b.data(), 400, &erase), PJ_SUCCESS);
    EXPECT_GE(erase, 160u);
}

/* Save, lost saves, generate and discard in random order at odd sizes:
 * statuses stay in their set and the held count within the buffer
 * (AddressSanitizer watches the copies). */
TEST_F(WsolaTest, RandomSequencesStayInBounds)
{
    struct Shape
    {
        unsigned rate, spf, options;
    };
    const Shape shapes[] = {{16000, 320, 0}, {8000, 80, PJMEDIA_WSOLA_NO_HANNING},
                            {11025, 221, PJMEDIA_WSOLA_NO_FADING},
                            {48000, 480, PJMEDIA_WSOLA_NO_DISCARD}};
    std::mt19937 rng(0x5eed);
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.rate);
        pjmedia_wsola *w = make(s.rate, s.spf, 1, s.options);
        const unsigned size = info(w).buf_size;
        unsigned n = 0;
        for (int step = 0; step < 3000; ++step) {
            Samples frm(s.spf);
            for (pj_int16_t &v : frm)
                v = (pj_int16_t)((int)(rng() % 20001) - 10000 + periodic(n++) / 2);
            pj_status_t st = PJ_SUCCESS;
            switch (rng() % 4) {
            case 0:
                st = pjmedia_wsola_save(w, frm.data(), PJ_FALSE);
                break;
            case 1:
                st = pjmedia_wsola_save(w, frm.data(), PJ_TRUE);
                break;
            case 2:
                st = pjmedia_wsola_generate(w, frm.data());
                break;
            default: {
                /* Exact-size parts, so an over-read is caught. */
                unsigned c1 = 1 + rng() % (4 * s.spf), c2 = rng() % (4 * s.spf);
                Samples r1(frm.begin(), frm.end()), r2;
                r1.resize(c1, 99);
                r2.resize(c2, -99);
                unsigned erase = 1 + rng() % s.spf;
                st = pjmedia_wsola_discard(w, r1.data(), c1, c2 ? r2.data() : nullptr, c2,
                                           &erase);
                EXPECT_TRUE(st == PJ_SUCCESS || st == PJ_ETOOSMALL || st == PJ_EINVALIDOP);
                st = PJ_SUCCESS;
                break;
            }
            }
            EXPECT_TRUE(st == PJ_SUCCESS || st == PJ_ETOOBIG) << st;
            ASSERT_LE(info(w).buf_cnt, size);
        }
    }
}

} // namespace
