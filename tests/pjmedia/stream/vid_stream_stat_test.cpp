/* The video stream's statistics on a hand-made record: the averages and
 * their tables, frame intervals, PSNR, the time-weighted format figures,
 * codec time, the getters over a real RTCP session and the codec's
 * events. */
#include "stream_sessions.h"
#include "vid_stream_record.h"

#include <pj/errno.h>

#include <cmath>
#include <string>
#include <thread>

namespace {

using vid_record::VidRecordTest;

// Direction bits for the getters. They can be ORed to ask for both directions in one call, and a
// mask of 0 is refused with PJ_EINVAL.
const unsigned kEnc = PJMEDIA_VID_STREAM_DIR_ENCODING;
const unsigned kDec = PJMEDIA_VID_STREAM_DIR_DECODING;

class VidStreamStatTest : public VidRecordTest
{
protected:
    /* Every latency and overshoot cell with a sample. */
    unsigned counted_cells() const
    {
        // Walks both tables as flat arrays from their first cell, with the element count taken
        // from sizeof, so a sample that lands in a wrong cell still shows up in the total. Tests
        // compare this total with the number of samples they expect.
        unsigned n = 0;
        const vid_stream_ema *lat = &s_->st.enc.latency[0][0][0][0];
        for (unsigned i = 0; i < sizeof(s_->st.enc.latency) / sizeof(*lat); ++i)
            n += lat[i].count > 0;
        const vid_stream_ema *os = &s_->st.enc.overshoot[0][0];
        for (unsigned i = 0; i < sizeof(s_->st.enc.overshoot) / sizeof(*os); ++i)
            n += os[i].count > 0;
        return n;
    }
};

struct EmaCase
{
    // Becomes part of the generated test name, so it must be unique in its table and hold only
    // letters, digits and underscores.
    const char *name;
    float alpha;
    pj_status_t status;
    // The first sample is taken whole and the second is blended in: with alpha 0.25, 10 + 0.25 x
    // (20 - 10) = 12.5. With alpha 1 nothing of the 10 is left. A refused alpha leaves the value
    // at 0.
    float after_two;                /* value after samples 10, then 20 */
};

const EmaCase kEmaCases[] = {
    {"alpha_zero", 0.0f, PJ_EINVAL, 0.0f},
    {"alpha_negative", -0.5f, PJ_EINVAL, 0.0f},
    {"alpha_above_one", 1.01f, PJ_EINVAL, 0.0f},
    {"alpha_one_takes_the_last", 1.0f, PJ_SUCCESS, 20.0f},
    {"alpha_quarter", 0.25f, PJ_SUCCESS, 12.5f},
};

class VidStreamEmaTest : public ::testing::TestWithParam<EmaCase>
{
};

TEST_P(VidStreamEmaTest, FirstSampleThenBlend)
{
    vid_stream_ema e = {};
    e.alpha = GetParam().alpha;
    // The alpha is checked on every update, so a bad one is refused both times and the count stays
    // at 0.
    EXPECT_EQ(vid_stream_ema_update(&e, 10.0), GetParam().status);
    EXPECT_EQ(vid_stream_ema_update(&e, 20.0), GetParam().status);
    EXPECT_FLOAT_EQ(e.value, GetParam().after_two);
    EXPECT_EQ(e.count, GetParam().status == PJ_SUCCESS ? 2u : 0u);
    if (GetParam().status == PJ_SUCCESS)
        EXPECT_FLOAT_EQ(e.last, 20.0f);
}

INSTANTIATE_TEST_SUITE_P(Alpha, VidStreamEmaTest, ::testing::ValuesIn(kEmaCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(VidStreamStatTest, WindowLengthsGiveTheAlphas)
{
    set_strm([](vid_strm_params_t &p) {
        p.comb_psnr_ema_sample_size = 3;
        p.enc_thread_latency_ema_sample_size = 9;
        p.overshoot_rate_ema_sample_size = 0;
    });
    // The alpha is 2 / (window + 1): a window of 3 gives 2 / 4 = 0.5 and the latency window of 9
    // gives 2 / 10 = 0.2.
    EXPECT_FLOAT_EQ(s_->st.enc.psnr_ema[2].alpha, 0.5f);
    // A cell away from the table's start, to show that the alpha is set deep inside the table and
    // not just in its first cell.
    EXPECT_FLOAT_EQ(s_->st.enc.latency[1][3][2][4].alpha, 0.2f);
    /* A window of 0 leaves the average unset: its updates are refused. */
    EXPECT_EQ(vid_stream_ema_update(&s_->st.enc.overshoot[0][0], 1.0), PJ_EINVAL);
}

TEST_F(VidStreamStatTest, LatencySampleLandsInItsClassCell)
{
    set_strm([](vid_strm_params_t &p) {
        p.enc_thread_latency_sample_interval = 3;
        p.enc_thread_latency_ema_sample_size = 4;
        p.enc_latency_ema_alpha = 0.5f;
    });
    param_.encoder_param.vpx_cpu = -6;                  /* level 3 */
    set_format(PJMEDIA_FORMAT_VP8, 640, 360, 300000, 30); /* class 1, resolution 2 */
    for (pj_uint64_t ms : {10u, 20u, 30u})
        vid_stream_stat_latency(s_, ms);
    // The indexes after the first are the bit rate class, the resolution and the CPU level set up
    // above: 1, 2 and 3.
    const vid_stream_ema &e = s_->st.enc.latency[0][1][2][3];
    // With a sample interval of 3, the three frames make one sample, their mean (10 + 20 + 30) / 3
    // = 20. As the cell's first sample it becomes the value unblended.
    EXPECT_EQ(e.count, 1u);
    EXPECT_FLOAT_EQ(e.value, 20.0f);
    EXPECT_EQ(counted_cells(), 1u);
    EXPECT_TRUE(log_.contains(
        "exp mov avg enc thread latency: 20.00@(640, 300000, -6), mean: 20.00(cnt:1)"));
    /* Every frame also feeds its configuration's average. */
    ASSERT_EQ(s_->st.enc.config_cnt, 1u);
    // The configuration's average has no sample interval: it counts all three frames, while the
    // class cell got one sample from them.
    EXPECT_EQ(s_->st.enc.config[0].count, 3u);
    EXPECT_EQ(s_->st.enc.config[0].width, 640);
    EXPECT_EQ(s_->st.enc.config_latency_ema.count, 3u);

    /* A class change starts a new window: two frames of the old class and
     * one of the new give no sample. */
    vid_stream_stat_latency(s_, 50);
    vid_stream_stat_latency(s_, 50);
    set_format(PJMEDIA_FORMAT_VP8, 640, 360, 800000, 30);
    vid_stream_stat_latency(s_, 50);
    // Still the one sample from before. Had the two old frames been carried into the new class,
    // the third would have completed a window and filled a second cell.
    EXPECT_EQ(counted_cells(), 1u);
}

/* A CPU setting or codec the table has no row for is not counted (it used
 * to index the cell before the table's first). */
struct OutOfRangeCase
{
    const char *name;
    pj_uint32_t fourcc;
    pj_uint32_t impl;
    int cpu;
};

const OutOfRangeCase kOutOfRange[] = {
    {"vp8_cpu_minus_3", PJMEDIA_FORMAT_VP8, 0, -3},
    {"vp8_cpu_minus_13", PJMEDIA_FORMAT_VP8, 0, -13},
    {"vp8_cpu_positive", PJMEDIA_FORMAT_VP8, 0, 4},
    {"h264_software", PJMEDIA_FORMAT_H264, 1, -12},
};

// The record fixture already brings in the ::testing::Test base, so only the parameter interface
// is added. Deriving from TestWithParam as well would give the class two Test bases.
class VidStreamOutOfRangeTest : public VidStreamStatTest,
                                public ::testing::WithParamInterface<OutOfRangeCase>
{
};

TEST_P(VidStreamOutOfRangeTest, IsNotCounted)
{
    set_strm([](vid_strm_params_t &p) {
        p.enc_thread_latency_sample_interval = 1;
        p.enc_thread_latency_ema_sample_size = 4;
    });
    /* Classes past the first, so that a row of -1 would land inside. */
    set_format(GetParam().fourcc, 480, 270, 300000, 30);
    param_.enc_fmt.det.vid.codec_impl = GetParam().impl;
    param_.encoder_param.vpx_cpu = GetParam().cpu;
    // With a sample interval of 1 each frame would give a sample by itself, so an accepted row
    // could not stay hidden behind an unfinished window.
    for (int i = 0; i < 4; ++i)
        vid_stream_stat_latency(s_, 40);
    EXPECT_EQ(counted_cells(), 0u);
    EXPECT_FALSE(log_.contains("exp mov avg enc thread latency"));
}

INSTANTIATE_TEST_SUITE_P(Rows, VidStreamOutOfRangeTest, ::testing::ValuesIn(kOutOfRange),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(VidStreamStatTest, TheThirtyThirdConfigurationIsNotAdded)
{
    set_strm([](vid_strm_params_t &p) { p.enc_latency_ema_alpha = 0.5f; });
    // One pass more than the table has entries. Each pass has its own width, so each is a new
    // configuration, and the last one, of width 100 + PJMEDIA_VID_ENC_CONFIGS, finds the table
    // full.
    for (unsigned i = 0; i < PJMEDIA_VID_ENC_CONFIGS + 1; ++i) {
        set_format(PJMEDIA_FORMAT_VP8, 100 + i, 100, 300000, 30);
        vid_stream_stat_latency(s_, 10 + i);
    }
    ASSERT_EQ(s_->st.enc.config_cnt, (unsigned)PJMEDIA_VID_ENC_CONFIGS);
    for (unsigned i = 0; i < PJMEDIA_VID_ENC_CONFIGS; ++i)
        EXPECT_NE(s_->st.enc.config[i].width, 100 + PJMEDIA_VID_ENC_CONFIGS);
    /* A known configuration still updates, and the overall average takes
     * every sample. */
    set_format(PJMEDIA_FORMAT_VP8, 100, 100, 300000, 30);
    vid_stream_stat_latency(s_, 10);
    EXPECT_EQ(s_->st.enc.config[0].count, 2u);
    // PJMEDIA_VID_ENC_CONFIGS + 1 samples from the loop, including the one whose configuration was
    // not added, and one from the repeat just above.
    EXPECT_EQ(s_->st.enc.config_latency_ema.count, PJMEDIA_VID_ENC_CONFIGS + 2u);
}

TEST_F(VidStreamStatTest, OvershootRateOfItsBucket)
{
    set_strm([](vid_strm_params_t &p) {
        p.overshoot_rate_sample_interval = 2;
        p.overshoot_rate_ema_sample_size = 3;
    });
    set_format(PJMEDIA_FORMAT_VP8, 480, 270, 240000, 30); /* bucket 3, resolution 1 */
    /* A budget of 8,000 bits a frame; 20 % over. */
    vid_stream_stat_overshoot(s_, 9600);
    // The second frame completes the interval of 2. Both are 9600 / 8000 - 1 = 0.2 over budget, so
    // the one sample is 0.2.
    vid_stream_stat_overshoot(s_, 9600);
    const vid_stream_ema &e = s_->st.enc.overshoot[3][1];
    EXPECT_EQ(e.count, 1u);
    EXPECT_NEAR(e.value, 0.2f, 1e-5);
    EXPECT_TRUE(log_.contains("exp mov avg overshoot rate: 20.00%@(480, 240000), mean: 0.20"));
    /* Under budget counts as none. */
    vid_stream_stat_overshoot(s_, 4000);
    vid_stream_stat_overshoot(s_, 4000);
    EXPECT_EQ(e.count, 2u);
    // The sample is held at 0. Unclamped, 4000 bits against 8000 would have given -0.5 and pulled
    // the average below zero.
    EXPECT_FLOAT_EQ(e.last, 0.0f);
}

TEST_F(VidStreamStatTest, NoOvershootAnyMoreClearsWhatNoLongerHolds)
{
    set_strm([](vid_strm_params_t &p) {
        p.overshoot_rate_sample_interval = 1;
        p.overshoot_rate_ema_sample_size = 1;           /* alpha 1 */
    });
    // A reference to the live table, not a copy: the seeding below writes into the record, and the
    // later checks see what the overshoot call did to it.
    vid_stream_ema(&t)[PJMEDIA_VID_OVERSHOOT_BUCKETS][PJMEDIA_VID_RES_CLASSES] =
        s_->st.enc.overshoot;
    for (unsigned b = 0; b < PJMEDIA_VID_OVERSHOOT_BUCKETS; ++b)
        for (unsigned r = 0; r < PJMEDIA_VID_RES_CLASSES; ++r)
            ASSERT_EQ(vid_stream_ema_update(&t[b][r], 0.5), PJ_SUCCESS);
    set_format(PJMEDIA_FORMAT_VP8, 480, 270, 150000, 30); /* bucket 2, resolution 1 */
    // The budget is 150000 / 30 = 5000 bits a frame, so 1000 bits is no overshoot. With interval 1
    // this single frame is already a sample of 0.
    vid_stream_stat_overshoot(s_, 1000);
    EXPECT_EQ(t[2][1].count, 2u);
    // The cell's alpha is 1, so the sample of 0 replaces the seeded 0.5 completely.
    EXPECT_EQ(t[2][1].value, 0.0f);
    // A stream that keeps to its budget at this bit rate contradicts an overshoot recorded for
    // higher rates at the same resolution, so those cells are emptied.
    for (unsigned b : {3u, 4u})
        EXPECT_EQ(t[b][1].count, 0u) << "higher bucket " << b;
    EXPECT_EQ(t[2][0].count, 0u) << "lower resolution";
    // Clearing must spare the alpha: a cell left with alpha 0 would refuse each later sample.
    EXPECT_FLOAT_EQ(t[2][0].alpha, 1.0f) << "alpha kept";
    /* The next resolution up takes a 0 with half its alpha. */
    EXPECT_EQ(t[2][2].count, 2u);
    // 0.5 + 0.5 x (0 - 0.5) = 0.25. The halved alpha serves for this one update only, and the next
    // check finds the cell's own alpha back at 1.
    EXPECT_FLOAT_EQ(t[2][2].value, 0.25f);
    EXPECT_FLOAT_EQ(t[2][2].alpha, 1.0f);
    for (unsigned b : {0u, 1u})
        EXPECT_EQ(t[b][1].count, 1u) << "lower bucket " << b << " untouched";
    // A higher bucket at the next resolution keeps only its seed: the clearing and the softened
    // update do not spread diagonally.
    EXPECT_EQ(t[3][2].count, 1u);
}

TEST_F(VidStreamStatTest, FrameIntervalJitterAndRate)
{
    /* Intervals 100, 260, 100, then ten of 100: the jitter follows
     * (|d| + 15 x previous) / 16, the rate comes once a second passed. */
    std::vector<pj_int64_t> at = {0, 100, 360, 460};
    for (int i = 1; i <= 6; ++i)
        at.push_back(460 + 100 * i);
    for (pj_int64_t ms : at) {
        // The interval is measured between clock readings, so the clock has to be moved before
        // each call.
        clock_.set_ms(ms);
        vid_stream_stat_frame_interval(s_, kEnc);
    }
    const pjmedia_vid_frame_interval &fi = s_->st.enc.fi;
    // Ten frames, at 0, 100, 360, 460 and then each 100 ms up to 1060, have nine intervals between
    // them.
    EXPECT_EQ(fi.interval.n, 9);
    EXPECT_EQ(fi.interval.max, 260);
    // 310 / 16 = 19.375, held as the whole number 19.
    EXPECT_EQ(fi.jitter.max, 19);                       /* (160 + 15 x 10) / 16 */
    EXPECT_EQ(fi.jitter.min, 10);
    // At 960 ms the second is not yet over. The frame at 1060 ms is the first past it, so the rate
    // is ten frames over 1060 ms, about 9.43.
    EXPECT_FLOAT_EQ(fi.frame_rate, 10.0f * 1000.0f / 1060.0f);
    EXPECT_EQ(s_->st.dec.fi.interval.n, 0) << "the other direction";
}

struct PsnrCase
{
    double scaling, encoding, combined;
};

TEST_F(VidStreamStatTest, CombinedPsnrAddsTheNoises)
{
    set_strm([](vid_strm_params_t &p) { p.comb_psnr_ema_sample_size = 1; });
    // Each PSNR is turned back into a noise power, the powers are added and the sum becomes a PSNR
    // again. For 40 and 40 the noise doubles, which costs 10 x log10(2) = 3.0103 dB and leaves
    // 36.9897. For 30 and 50 the sum is 0.001 + 0.00001, giving 29.9568, so the worse figure
    // dominates.
    const PsnrCase cases[] = {{40, 40, 36.9897}, {30, 50, 29.9568}, {60, 35, 34.9863}};
    for (const PsnrCase &c : cases) {
        SCOPED_TRACE(c.combined);
        vid_stream_stat_psnr(s_, c.scaling, c.encoding);
        EXPECT_NEAR(s_->st.enc.last_combined_psnr, c.combined, 1e-3);
        // A window of 1 gives alpha 1, so the average equals the latest sample and can be compared
        // case by case.
        EXPECT_NEAR(s_->st.enc.psnr_ema[2].value, c.combined, 1e-3);
        EXPECT_FLOAT_EQ(s_->st.enc.psnr_ema[1].value, (float)c.encoding);
    }
    EXPECT_EQ(s_->st.enc.psnr_count, 3u);
    // The extremes cover all three samples: the minimum comes from the second case and the maximum
    // from the first.
    EXPECT_NEAR(s_->st.enc.min_combined_psnr, 29.9568, 1e-3);
    EXPECT_NEAR(s_->st.enc.max_combined_psnr, 36.9897, 1e-3);
    /* A VP8 encoder of another size starts its PSNR averages over. */
    pjmedia_format old = param_.enc_fmt;
    set_format(PJMEDIA_FORMAT_VP8, 320, 180, 500000, 30);
    // The old format was copied before set_format changed param_.enc_fmt; without the copy both
    // arguments would show the same size and no change would be seen.
    vid_stream_stat_encoder_changed(s_, &old, &param_.enc_fmt);
    EXPECT_EQ(s_->st.enc.psnr_ema[2].count, 0u);
    EXPECT_TRUE(log_.contains("resolution changed, resetting psnr moving averages..."));
}

TEST_F(VidStreamStatTest, FormatFiguresAreTimeWeighted)
{
    ASSERT_EQ(pjmedia_vid_stream_start(s_), PJ_SUCCESS);
    clock_.set_ms(1000);
    // Must come before set_format: it charges the time so far to the format still in force. Called
    // after it, the first second would count towards the new one.
    vid_stream_stat_close_format(s_);
    set_format(PJMEDIA_FORMAT_VP8, 640, 360, 1000000, 15);
    clock_.set_ms(3000);
    pjmedia_vid_channel_stat ch;
    ASSERT_EQ(pjmedia_vid_stream_get_channel_stat(s_, PJ_FALSE, kEnc, &ch, PJ_FALSE),
              PJ_SUCCESS);
    // One second at 500000 and two at 1000000 make 2500000 bits over 3 seconds, so 833333 after
    // the fraction is dropped. The second period is still open, so the getter itself counts it up
    // to the present clock.
    EXPECT_EQ(ch.enc.avg_bitrate, 833333u);
    // (1 x 30 + 2 x 15) / 3 = 20, weighted by time in the same way as the bit rate.
    EXPECT_FLOAT_EQ(ch.enc.avg_fps, 20.0f);
    EXPECT_EQ(ch.enc.fmt.max_avg_bitrate, 1000000u);
    EXPECT_EQ(ch.enc.fmt.min_avg_bitrate, 500000u);
    EXPECT_EQ(ch.enc.fmt.time_ms, 3000u);
    EXPECT_EQ(ch.enc.fmt.active_ms, 3000u);
}

TEST_F(VidStreamStatTest, CodecWithoutStatisticsOperations)
{
    pjmedia_vid_codec_stat cs;
    // An unknown codec and a known one without the operations get the same answer, so a caller
    // cannot tell them apart by status.
    EXPECT_EQ(pjmedia_vid_stream_get_codec_stat(s_, PJMEDIA_FOURCC('I', 'N', 'V', 'A'), &cs),
              PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_vid_stream_get_codec_stat(s_, PJMEDIA_FORMAT_VP8, &cs), PJ_ENOTSUP);
}

TEST_F(VidStreamStatTest, CodecTimeByPayloadType)
{
    clock_.set_ms(0);
    // Each call ends the period of the previous payload type and opens one for the type given.
    // This first call has nothing to end.
    ASSERT_EQ(pjmedia_vid_stream_update_codec_time(s_, 97), PJ_SUCCESS);
    clock_.set_ms(1500);
    ASSERT_EQ(pjmedia_vid_stream_update_codec_time(s_, 101), PJ_SUCCESS);
    clock_.set_ms(2200);
    ASSERT_EQ(pjmedia_vid_stream_update_codec_time(s_, 100), PJ_SUCCESS);
    clock_.set_ms(9000);
    ASSERT_EQ(pjmedia_vid_stream_update_codec_time(s_, 97), PJ_SUCCESS);
    // Payload type 97 ran from 0 to 1500 ms. Its second period began at 9000, where the clock
    // still stands, so it adds nothing.
    EXPECT_EQ(pjmedia_vid_stream_get_h264_codec_time(s_), 1500u);
    // Payload type 101 ran from 1500 to 2200 ms. The 6800 ms of type 100 are logged but do not
    // enter this figure.
    EXPECT_EQ(pjmedia_vid_stream_get_h265_codec_time(s_), 700u);
    EXPECT_TRUE(log_.contains("Time spent in codec PT=101 was 700 ms"));
    EXPECT_TRUE(log_.contains("Time spent in codec PT=100 was 6800 ms"));
}

TEST_F(VidStreamStatTest, CountersAndTheirReset)
{
    vid_stream_count(s_->st.enc.cnt, PJMEDIA_VID_ENC_KEY_FRAMES, 3);
    vid_stream_count(s_->st.dec.cnt, PJMEDIA_VID_DEC_FEC_RECOVERED);
    s_->rc.vp_afb_count = 4;
    s_->fb.peer_vp_afb_max = 6;
    pjmedia_vid_channel_stat ch;
    EXPECT_EQ(pjmedia_vid_stream_get_channel_stat(s_, PJ_FALSE, 0, &ch, PJ_FALSE), PJ_EINVAL);
    // The first flag asks for a reset and the last for the paused state. The reset takes effect
    // after the copy, so this call still returns 4 and 6 and only the next one sees 0.
    ASSERT_EQ(pjmedia_vid_stream_get_channel_stat(s_, PJ_TRUE, kEnc | kDec, &ch, PJ_TRUE),
              PJ_SUCCESS);
    EXPECT_EQ(ch.enc.cnt[PJMEDIA_VID_ENC_KEY_FRAMES], 3u);
    EXPECT_EQ(ch.dec.cnt[PJMEDIA_VID_DEC_FEC_RECOVERED], 1u);
    EXPECT_EQ(ch.enc.vp_afb_count, 4u);
    EXPECT_EQ(ch.dec.peer_vp_afb_count, 6u);
    EXPECT_TRUE(ch.enc.paused);
    /* Reset clears only the pause counts. */
    ASSERT_EQ(pjmedia_vid_stream_get_channel_stat(s_, PJ_FALSE, kEnc | kDec, &ch, PJ_FALSE),
              PJ_SUCCESS);
    EXPECT_EQ(ch.enc.cnt[PJMEDIA_VID_ENC_KEY_FRAMES], 3u);
    EXPECT_EQ(ch.enc.vp_afb_count, 0u);
    EXPECT_EQ(ch.dec.peer_vp_afb_count, 0u);
    // The same ch held true after the call before, so the getter must have written false here and
    // not merely left the field alone.
    EXPECT_FALSE(ch.enc.paused) << "not asked for";
}

/* The paths count from their own threads while the getters read without
 * a lock; the transport reads the paused word the same way. */
TEST_F(VidStreamStatTest, CountersReadWhileCounted)
{
    // A const integer with a constant initializer can be used inside the lambda without being
    // captured; the lambda captures only this.
    const unsigned kRounds = 20000;
    std::thread counter([this] {
        for (unsigned i = 0; i < kRounds; ++i) {
            vid_stream_count(s_->st.enc.cnt, PJMEDIA_VID_ENC_NACK_RESENDS);
            vid_stream_count(s_->st.dec.cnt, PJMEDIA_VID_DEC_MISSING_PKTS);
            // Flips the word between 0 and 1, so that the is_running call in the reading loop
            // meets it while it changes.
            s_->dec->paused.store(i & 1);
        }
    });
    pj_uint64_t seen = 0;
    for (unsigned i = 0; i < 200; ++i) {
        pjmedia_vid_channel_stat ch;
        ASSERT_EQ(pjmedia_vid_stream_get_channel_stat(s_, PJ_FALSE, kEnc | kDec, &ch, PJ_FALSE),
                  PJ_SUCCESS);
        // A read may be behind the counting thread, but a later read must never show less than an
        // earlier one.
        EXPECT_GE(ch.enc.cnt[PJMEDIA_VID_ENC_NACK_RESENDS], seen);
        seen = ch.enc.cnt[PJMEDIA_VID_ENC_NACK_RESENDS];
        (void)pjmedia_vid_stream_is_running(s_, kDec);
    }
    // The exact totals can be checked only after the join, which makes all of the thread's
    // counting visible here. A lost increment would leave them short of kRounds.
    counter.join();
    pjmedia_vid_channel_stat ch;
    ASSERT_EQ(pjmedia_vid_stream_get_channel_stat(s_, PJ_FALSE, kEnc | kDec, &ch, PJ_FALSE),
              PJ_SUCCESS);
    EXPECT_EQ(ch.enc.cnt[PJMEDIA_VID_ENC_NACK_RESENDS], kRounds);
    EXPECT_EQ(ch.dec.cnt[PJMEDIA_VID_DEC_MISSING_PKTS], kRounds);
}

TEST_F(VidStreamStatTest, SessionStatisticsNeedASession)
{
    pjmedia_vid_stream_stat st;
    // Without a session the getter and the reset fail with different codes, and each logs its own
    // message.
    EXPECT_EQ(pjmedia_vid_stream_get_stat(s_, PJ_FALSE, &st), PJ_EGONE);
    EXPECT_TRUE(log_.contains("pjmedia_vid_stream_get_stat: associated_rtcp_sessions_count == 0"));
    EXPECT_EQ(pjmedia_vid_stream_reset_stat(s_), PJ_EINVALIDOP);
    EXPECT_TRUE(
        log_.contains("vid_stream_reset_stat: no RTCP session associated with this stream"));

    stream_test::Sessions sessions(90000, 3000);
    s_->rtcp[0] = sessions.make("peer-1@example");
    s_->rtcp_cnt = 1;
    s_->info.dir = kDec;
    // Five packets of 1000 bytes with consecutive sequence numbers and time stamps 3000 apart, the
    // step the sessions were made with. They give the 5 packets and 5000 bytes checked below.
    for (pj_uint16_t seq = 10; seq < 15; ++seq)
        ASSERT_EQ(pjmedia_rtcp_rx_rtp2(s_->rtcp[0], seq, seq * 3000u, 1000, PJ_FALSE, PJ_FALSE,
                                       PJ_FALSE, PJ_TRUE),
                  PJ_SUCCESS);
    vid_stream_count(s_->st.dec.cnt, PJMEDIA_VID_DEC_SKIPPED_PKTS, 2);
    ASSERT_EQ(pjmedia_vid_stream_get_stat(s_, PJ_TRUE, &st), PJ_SUCCESS);
    EXPECT_EQ(st.rx_pkt, 5u);
    EXPECT_EQ(st.rx_bytes, 5000u);
    EXPECT_EQ(st.session.rx.rtp_pkt, 5);
    // The extra block is filled because the second argument asks for it; the later calls pass
    // PJ_FALSE and get has_extra false.
    EXPECT_TRUE(st.has_extra);
    EXPECT_EQ(st.extra.skipped_pkts, 2u);

    /* A decoding stream's reset starts the session's running statistics
     * over (the whole-call counts stay); an encoding stream's resets
     * nothing. */
    pj_math_stat_update(&s_->rtcp[0]->stat.rtt_p, 40000);
    s_->info.dir = kEnc;
    // Returns success although nothing is cleared, so the status does not tell whether a reset
    // took place. The round-trip sample added above is still there afterwards.
    ASSERT_EQ(pjmedia_vid_stream_reset_stat(s_), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_get_stat(s_, PJ_FALSE, &st), PJ_SUCCESS);
    EXPECT_EQ(st.session.stat.rtt_p.n, 1);
    EXPECT_FALSE(st.has_extra);
    s_->info.dir = kDec;
    ASSERT_EQ(pjmedia_vid_stream_reset_stat(s_), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_get_stat(s_, PJ_FALSE, &st), PJ_SUCCESS);
    EXPECT_EQ(st.session.stat.rtt_p.n, 0);
    EXPECT_EQ(st.rx_pkt, 5u);
    // The sessions object is destroyed at the end of this body, before the fixture is torn down,
    // so the record stops counting its session here.
    s_->rtcp_cnt = 0;
}

TEST_F(VidStreamStatTest, CodecEventsGoToTheirSlotsOrOn)
{
    struct Case
    {
        pjmedia_event_type type;
        const void *epub;
        bool posted;
    };
    // Only its address is used, as a publisher that is not the stream's codec.
    static int other;
    // The route depends on both type and publisher: a format change from the codec is kept in its
    // slot, while the same type from another publisher is passed on.
    const Case cases[] = {
        {PJMEDIA_EVENT_FMT_CHANGED, &codec_, false},
        {(pjmedia_event_type)PJMEDIA_FOURCC('I', 'F', 'R', 'M'), &codec_, false},
        {PJMEDIA_EVENT_KEYFRAME_FOUND, &codec_, true},
        {PJMEDIA_EVENT_FMT_CHANGED, &other, true},
    };
    for (const Case &c : cases) {
        pjmedia_event ev;
        pjmedia_event_init(&ev, c.type, nullptr, c.epub);
        ASSERT_EQ(vid_stream_on_codec_event(&ev, s_), PJ_SUCCESS);
    }
    EXPECT_TRUE(s_->dc.has_fmt_event);
    // The stored event carries the stream's name, which the event as initialised below was not
    // given.
    EXPECT_STREQ(s_->dc.fmt_event.name, "peer-1@example");
    EXPECT_TRUE(s_->dc.has_kf_missing);
    const std::vector<vid_record::Seen> found = events(PJMEDIA_EVENT_KEYFRAME_FOUND);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "peer-1@example");
    // The codec published this event, but it is passed on with the stream as its publisher, so
    // subscribers see the stream and not the codec behind it.
    EXPECT_EQ(found[0].epub, s_);
    EXPECT_EQ(events(PJMEDIA_EVENT_FMT_CHANGED).size(), 1u) << "only the other publisher's";
}

} // namespace
