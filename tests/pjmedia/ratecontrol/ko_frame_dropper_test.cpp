/*
 * Checks a leaky-bucket frame dropper, first through the C++ classes and then through the
 * vid_frame_dropper calls that wrap them. Fill adds a frame's size in kbit, Leak drains one frame
 * interval's share of the target and updates the drop ratio, and DropFrame turns that ratio into a
 * pattern of drops. A caller leaks once per frame, asks whether to drop, and fills only with
 * frames it keeps. Exact small cases come first, followed by a simulated encoder, running out of
 * pool memory, and two threads sharing one dropper.
 */
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/ratecontrol/ko_exp_filter.h>
#include <pjmedia/ratecontrol/ko_frame_dropper.h>
#include <pjmedia/ratecontrol/vid_frame_dropper.h>

#include <pj/errno.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using ko_rtc::ExpFilter;
using ko_rtc::FrameDropper;

/* Reaches the bucket's state, which only a subclass sees. */
class ProbeDropper : public FrameDropper
{
public:
    void set_drop_ratio(float r)
    {
        // Reset makes the filter forget its value, so the sample applied next is taken whole and
        // the ratio becomes r instead of a blend with the old one.
        drop_ratio_.Reset(0.9f);
        drop_ratio_.Apply(1.0f, r);
    }
    int spread_count() const { return large_frame_accumulation_count_; }
    float chunk() const { return large_frame_accumulation_chunk_size_; }
    float spread() const { return large_frame_accumulation_spread_; }
    int drop_count() const { return drop_count_; }
    float delta_avg() const { return delta_frame_size_avg_kbits_.filtered(); }
};

/* 'D' dropped, 'k' kept, for n calls of DropFrame. */
std::string pattern(FrameDropper &d, int n)
{
    // DropFrame advances the run of drops or keeps, so a pattern depends on the calls made before
    // it; the cases below start from a new dropper.
    std::string s;
    for (int i = 0; i < n; i++)
        s += d.DropFrame() ? 'D' : 'k';
    return s;
}

TEST(KoExpFilter, FirstSampleIsTakenThenWeightedByAlphaPowerAndCapped)
{
    ExpFilter f(0.9f);
    EXPECT_EQ(f.filtered(), ExpFilter::kValueUndefined);
    EXPECT_FLOAT_EQ(f.Apply(1.0f, 10.0f), 10.0f);
    // The old value weighs alpha to the power of the first argument: 0.9 * 10 + 0.1 * 20 = 11.
    // With exponent 2 the weight is 0.81, giving 8.91 + 3.8 = 12.71; with exponent 0 it is 1, so
    // the sample has no effect.
    EXPECT_FLOAT_EQ(f.Apply(1.0f, 20.0f), 11.0f);
    EXPECT_FLOAT_EQ(f.Apply(2.0f, 20.0f), 0.81f * 11.0f + 0.19f * 20.0f);
    EXPECT_FLOAT_EQ(f.Apply(0.0f, 5.0f), 0.81f * 11.0f + 0.19f * 20.0f);  /* weight 0 */
    // UpdateBase changes the weight and keeps the value, whereas Reset below also discards the
    // value.
    f.UpdateBase(0.5f);
    float before = f.filtered();
    EXPECT_FLOAT_EQ(f.Apply(1.0f, 0.0f), before * 0.5f);
    f.Reset(0.7f);
    EXPECT_EQ(f.filtered(), ExpFilter::kValueUndefined);
    EXPECT_FLOAT_EQ(f.alpha(), 0.7f);

    // The cap applies to the stored result: from 0.96, a sample of 1 would give 0.964 and is cut
    // back to 0.96.
    ExpFilter capped(0.9f, 0.96f);
    EXPECT_FLOAT_EQ(capped.Apply(1.0f, 2.0f), 0.96f);    /* the first sample too */
    for (int i = 0; i < 100; i++)
        capped.Apply(1.0f, 1.0f);
    EXPECT_FLOAT_EQ(capped.filtered(), 0.96f);
}

TEST(KoFrameDropper, FreshDropperNeverDrops)
{
    ProbeDropper d;
    EXPECT_FLOAT_EQ(d.accumulator(), 0.0f);
    // The bucket size is half a second of the target: 300 kbit/s gives 150 kbit.
    EXPECT_FLOAT_EQ(d.accumulator_max(), 150.0f);
    EXPECT_FLOAT_EQ(d.target_bitrate(), 300.0f);
    EXPECT_FLOAT_EQ(d.drop_ratio(), 0.0f);
    EXPECT_FLOAT_EQ(d.spread(), 15.0f);
    EXPECT_EQ(pattern(d, 100), std::string(100, 'k'));
}

TEST(KoFrameDropper, LeakRemovesTargetOverFrameRate)
{
    struct Case
    {
        float kbps;
        float fps;
        float fill_kbits;
        float after_leak;
    } cases[] = {
        {300, 30, 100, 90},
        {300, 15, 100, 80},
        {600, 30, 15, 0},       /* not below empty */
        {300, 0.5f, 100, 100},  /* under 1 fps: no leak */
    };
    // One leak takes kbps / fps: 300 / 30 = 10 kbit, and 300 / 15 = 20. In the third case 600 / 30
    // = 20 exceeds the 15 kbit held, so the level stops at 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fps);
        FrameDropper d;
        d.SetRates(c.kbps, c.fps);
        // A kbit is 125 bytes. The first delta frame has no average to be measured against, so
        // even 100 kbit enters at once and is not spread.
        d.Fill(static_cast<size_t>(c.fill_kbits * 125), true);
        EXPECT_FLOAT_EQ(d.accumulator(), c.fill_kbits);
        d.Leak(c.fps);
        EXPECT_FLOAT_EQ(d.accumulator(), c.after_leak);
    }
}

TEST(KoFrameDropper, LargeFramesAreSpreadOverLeaks)
{
    /* A 30,000-byte key frame is 240 kbit: 15 chunks of 16 kbit, each
     * leak taking 10 kbit less than the chunk, so the bucket grows by 6. */
    ProbeDropper d;
    d.Fill(30000, false);
    EXPECT_FLOAT_EQ(d.accumulator(), 0.0f);
    EXPECT_EQ(d.spread_count(), 15);
    EXPECT_FLOAT_EQ(d.chunk(), 16.0f);
    for (int i = 1; i <= 15; i++) {
        d.Leak(30);
        ASSERT_NEAR(d.accumulator(), 6.0f * i, 1e-3f) << i;
    }
    EXPECT_EQ(d.spread_count(), 0);
    // With no chunk left to add, the sixteenth leak only drains: 90 - 10 = 80.
    d.Leak(30);
    EXPECT_NEAR(d.accumulator(), 80.0f, 1e-3f);

    /* A key frame while a spread runs goes in at once. */
    ProbeDropper k;
    k.Fill(30000, false);
    // The 20 kbit enter whole and leave the running spread's 15 chunks as they were.
    k.Fill(2500, false);
    EXPECT_FLOAT_EQ(k.accumulator(), 20.0f);
    EXPECT_EQ(k.spread_count(), 15);

    /* A delta frame over 3 times the average is spread; the average
     * leaves it out. One of 3 times is not. */
    ProbeDropper delta;
    delta.Fill(1250, true);                     /* 10 kbit */
    EXPECT_FLOAT_EQ(delta.delta_avg(), 10.0f);
    delta.Fill(3750, true);                     /* 30: exactly 3 times */
    EXPECT_FLOAT_EQ(delta.accumulator(), 40.0f);
    float avg = delta.delta_avg();
    // Whatever weight the 30 kbit sample got, the average lies between 10 and 30, so three times
    // it is at most 90 and this 100 kbit frame is over the limit.
    delta.Fill(12500, true);                    /* 100 kbit */
    EXPECT_FLOAT_EQ(delta.accumulator(), 40.0f);
    EXPECT_FLOAT_EQ(delta.delta_avg(), avg);
    EXPECT_EQ(delta.spread_count(), 15);
    EXPECT_NEAR(delta.chunk(), 100.0f / 15, 1e-4f);

    /* The spread follows the frame rate, at least 5 frames. */
    ProbeDropper slow;
    // The spread is half the frame rate: 6 fps would give 3 and is raised to 5, while 60 fps gives
    // 30.
    slow.Leak(6);
    EXPECT_FLOAT_EQ(slow.spread(), 5.0f);
    slow.Leak(60);
    EXPECT_FLOAT_EQ(slow.spread(), 30.0f);
}

TEST(KoFrameDropper, DropRatioSpreadsDropsEvenly)
{
    struct Case
    {
        float ratio;
        const char *pattern;
    } cases[] = {
        {0.75f, "DDDkDDDkDDDk"},
        {0.25f, "DkkkDkkkDkkk"},
        {0.5f, "DkDkDkDkDkDk"},
        {0.9f, "DDDDDDDDDkDD"},
        {0.0f, "kkkkkkkkkkkk"},
    };
    // From a ratio of one half upwards, ratio / (1 - ratio) frames are dropped per kept one: 0.75
    // gives 3 and 0.9 gives 9. Below that the inverse counts kept frames per drop: 0.25 gives 3.
    // Each nonzero pattern starts with a drop.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ratio);
        ProbeDropper d;
        d.set_drop_ratio(c.ratio);
        EXPECT_EQ(pattern(d, 12), c.pattern);
    }

    /* A long run of drops stops after 4 s of frames. */
    ProbeDropper d;
    // At 2 fps, 4 s is 8 frames, so the run ends there instead of at 24. Eighteen calls show two
    // full rounds of 8 drops and one kept frame.
    d.SetRates(300, 2);
    d.set_drop_ratio(0.96f);                    /* 24 drops per kept frame */
    EXPECT_EQ(pattern(d, 18), "DDDDDDDDkDDDDDDDDk");
}

TEST(KoFrameDropper, LowerRateScalesAFullBucket)
{
    struct Case
    {
        float from;
        float to;
        float level;
        float after;
    } cases[] = {
        {300, 150, 100, 50},    /* over the new size of 75: scaled */
        {300, 250, 100, 100},   /* within the new size of 125: kept */
        {300, 600, 100, 100},   /* higher rate: kept */
    };
    // When the level exceeds the new size it is scaled by the ratio of the rates: 100 * 150 / 300
    // = 50. It is not merely cut to the new size of 75.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        FrameDropper d;
        d.SetRates(c.from, 30);
        d.Fill(static_cast<size_t>(c.level * 125), true);
        d.SetRates(c.to, 30);
        EXPECT_FLOAT_EQ(d.accumulator(), c.after);
        EXPECT_FLOAT_EQ(d.accumulator_max(), c.to / 2);
        EXPECT_FLOAT_EQ(d.target_bitrate(), c.to);
    }

    /* The bucket never holds more than 3 s of the target. */
    FrameDropper d;
    d.SetRates(100, 30);
    // 100,000 bytes are 800 kbit, far over the limit of 3 * 100 = 300 kbit at which the level
    // stops.
    d.Fill(100000, true);
    EXPECT_FLOAT_EQ(d.accumulator(), 300.0f);
}

TEST(KoFrameDropper, OverflowRaisesTheRatioAndDisableStopsEverything)
{
    ProbeDropper d;
    d.Fill(25000, true);                        /* 200 kbit, over 150 */
    // The leak leaves 190 kbit, still over 150, and it is in Leak that the ratio moves, from 0 to
    // 0.1.
    d.Leak(30);
    EXPECT_NEAR(d.drop_ratio(), 0.1f, 1e-6f);   /* one overflow */
    EXPECT_TRUE(d.DropFrame());                 /* the first one drops at once */

    d.Enable(false);
    EXPECT_FALSE(d.DropFrame());
    // While disabled, Fill and Leak must both leave the level alone; a fill that got through would
    // show as 200 kbit more.
    float level = d.accumulator();
    d.Fill(25000, true);
    d.Leak(30);
    EXPECT_FLOAT_EQ(d.accumulator(), level);
    d.Enable(true);
    d.Reset();
    EXPECT_FLOAT_EQ(d.accumulator(), 0.0f);
    EXPECT_FLOAT_EQ(d.drop_ratio(), 0.0f);
    EXPECT_FALSE(d.DropFrame());
}

class KoVidFrameDropper : public ko_test::EngineTest
{
};

/* An encoder whose frames average `over` times the per-frame target,
 * after a key frame of 5 times, at 30 fps for 20 simulated seconds
 * through the stream's interface: gives the kbit kept and the frames
 * dropped. */
void run_encoder(vid_frame_dropper *d, float target_bps, double over, double *kept_kbit,
                 int *dropped)
{
    const float fps = 30;
    // Bits per second over frames per second over 8 gives the target bytes per frame: 300000 / 30
    // / 8 = 1250, or 1875 when `over` is 1.5.
    const double frame_bytes = target_bps / fps / 8 * over;
    *kept_kbit = 0;
    *dropped = 0;
    vid_frame_dropper_set_rates(d, target_bps, fps);
    for (int i = 0; i < 20 * 30; i++) {
        // The leak runs for dropped frames too. Since those are never filled in, the bucket drains
        // during a run of drops and frames are kept again.
        vid_frame_dropper_leak(d, fps);
        if (vid_frame_dropper_drop_frame(d)) {
            ++*dropped;
            continue;
        }
        bool key = i == 0;
        /* Sizes vary by +-20 % around the average. */
        double size = key ? frame_bytes * 5 : frame_bytes * (i % 2 ? 1.2 : 0.8);
        vid_frame_dropper_fill(d, static_cast<pj_uint32_t>(size), key ? 0 : 1);
        *kept_kbit += size * 8 / 1000;
    }
}

TEST_F(KoVidFrameDropper, KeepsAnOvershootingEncoderWithinTheTarget)
{
    struct Case
    {
        float target_bps;
        double over;
    } cases[] = {{300000, 1.5}, {1000000, 1.5}, {150000, 1.5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target_bps);
        vid_frame_dropper *d = vid_frame_dropper_create(pool());
        ASSERT_NE(d, nullptr);
        double kept = 0;
        int dropped = 0;
        run_encoder(d, c.target_bps, c.over, &kept, &dropped);
        // At 300 kbit/s the target is 6000 kbit in 20 s. With `over` at 1.5 about 9000 are
        // offered, so landing within 600 of the target takes real dropping.
        double target_kbit = c.target_bps / 1000 * 20;
        EXPECT_NEAR(kept, target_kbit, target_kbit * 0.1);
        EXPECT_GT(dropped, 0);
        EXPECT_EQ(vid_frame_dropper_destroy(d), PJ_SUCCESS);
    }
}

TEST_F(KoVidFrameDropper, EncoderAtTheTargetLosesNoFrame)
{
    for (float target : {150000.0f, 300000.0f, 1500000.0f}) {
        SCOPED_TRACE(target);
        vid_frame_dropper *d = vid_frame_dropper_create(pool());
        ASSERT_NE(d, nullptr);
        double kept = 0;
        int dropped = 0;
        // Even the key frame of 5 times the target must cost nothing: at 150 kbit/s it is 25 kbit
        // against a bucket of 75.
        run_encoder(d, target, 1.0, &kept, &dropped);
        EXPECT_EQ(dropped, 0);
        EXPECT_EQ(vid_frame_dropper_destroy(d), PJ_SUCCESS);
    }
}

TEST_F(KoVidFrameDropper, WrappersPassRatesInKbitAndRefuseNull)
{
    vid_frame_dropper *d = vid_frame_dropper_create(pool());
    ASSERT_NE(d, nullptr);
    /* 150 kbit/s: a 12,500-byte frame (100 kbit) is within the 75 kbit
     * bucket only at the old rate. */
    EXPECT_EQ(vid_frame_dropper_set_rates(d, 150000, 30), PJ_SUCCESS);
    EXPECT_EQ(vid_frame_dropper_fill(d, 12500, 1), PJ_SUCCESS);
    EXPECT_EQ(vid_frame_dropper_leak(d, 30), PJ_SUCCESS);   /* 95 > 75 */
    EXPECT_EQ(vid_frame_dropper_drop_frame(d), 1);
    EXPECT_EQ(vid_frame_dropper_reset(d), PJ_SUCCESS);
    EXPECT_EQ(vid_frame_dropper_drop_frame(d), 0);
    EXPECT_EQ(vid_frame_dropper_destroy(d), PJ_SUCCESS);
    EXPECT_EQ(vid_frame_dropper_destroy(d), PJ_EINVAL);     /* once only */
    // The answer is a flag and not a status, so an unusable dropper, destroyed or null, reports 0
    // and the frame is kept.
    EXPECT_EQ(vid_frame_dropper_drop_frame(d), 0);

    EXPECT_EQ(vid_frame_dropper_create(nullptr), nullptr);
    EXPECT_EQ(vid_frame_dropper_destroy(nullptr), PJ_EINVAL);
    EXPECT_EQ(vid_frame_dropper_reset(nullptr), PJ_EINVAL);
    EXPECT_EQ(vid_frame_dropper_set_rates(nullptr, 1, 1), PJ_EINVAL);
    EXPECT_EQ(vid_frame_dropper_leak(nullptr, 30), PJ_EINVAL);
    EXPECT_EQ(vid_frame_dropper_fill(nullptr, 1, 1), PJ_EINVAL);
    EXPECT_EQ(vid_frame_dropper_drop_frame(nullptr), 0);
}

TEST_F(KoVidFrameDropper, CreateGivesNullWhenThePoolRunsOut)
{
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    int failed_runs = 0;
    do {
        // The pool starts at 64 bytes and grows by 64, which makes creating a dropper likely to
        // need more blocks from the factory.
        pj_pool_t *p = pj_pool_create(&f.base, "fd", 64, 64, nullptr);
        ASSERT_NE(p, nullptr);
        vid_frame_dropper *d = vid_frame_dropper_create(p);
        if (!d) {
            ++failed_runs;
        } else {
            EXPECT_EQ(vid_frame_dropper_drop_frame(d), 0);
            EXPECT_EQ(vid_frame_dropper_destroy(d), PJ_SUCCESS);
        }
        // The pool goes after the dropper made from it, and is released whether or not creation
        // succeeded.
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    // Without at least one failed creation, the loop would not have tested the failure path.
    EXPECT_GE(failed_runs, 1);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

TEST_F(KoVidFrameDropper, ThreadsShareOneDropper)
{
    vid_frame_dropper *d = vid_frame_dropper_create(pool());
    ASSERT_NE(d, nullptr);
    // The targets cycle from 100000 to 399000 bit/s while the main thread leaks and fills. Levels
    // depend on how the threads interleave, so none is checked.
    std::thread rate([d] {
        for (int i = 0; i < 2000; i++)
            vid_frame_dropper_set_rates(d, 100000.0f + 1000.0f * (i % 300), 30);
    });
    for (int i = 0; i < 2000; i++) {
        vid_frame_dropper_leak(d, 30);
        if (!vid_frame_dropper_drop_frame(d))
            vid_frame_dropper_fill(d, 1500, 1);
    }
    // The other thread uses the same pointer, so it must finish before the dropper is destroyed.
    rate.join();
    EXPECT_EQ(vid_frame_dropper_destroy(d), PJ_SUCCESS);
}

}  // namespace
