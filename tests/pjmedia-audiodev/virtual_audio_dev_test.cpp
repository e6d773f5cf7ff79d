#include "ko_test.h"

#include <pjmedia-audiodev/virtual_audio_dev.h>
#include <pjmedia/clock.h>

#include <pj/errno.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

/* Scripted time: it moves only when the clock thread sleeps, so the clock
 * runs as fast as the machine lets it and every tick lands on schedule. A
 * sleep of 0 ms stands for a yield of 100 us. */
struct FakeTime
{
    static pj_status_t get_ts(void *u, pj_timestamp *ts)
    {
        ts->u64 = static_cast<FakeTime *>(u)->now.load();
        return PJ_SUCCESS;
    }
    static pj_status_t get_freq(void *, pj_timestamp *f)
    {
        f->u64 = kFreq;
        return PJ_SUCCESS;
    }
    static void sleep(void *u, unsigned msec)
    {
        FakeTime *t = static_cast<FakeTime *>(u);
        t->now += msec ? (pj_uint64_t)msec * kFreq / 1000 : kFreq / 10000;
        std::this_thread::yield();
    }
    pj_uint64_t now_us() const { return now.load() * 1000000 / kFreq; }

    static constexpr pj_uint64_t kFreq = 1000000;
    std::atomic<pj_uint64_t> now{0};
    pjmedia_clock_timer rec{&get_ts, &get_freq, &sleep, this};
};

/* One callback as the test saw it. */
struct Call
{
    char kind;                          /* 'r' record, 'p' playback */
    pj_uint64_t ts;
    pj_size_t size;
    pj_uint64_t at_us;                  /* fake time */
    std::vector<pj_int16_t> samples;    /* record: what arrived */
};

class VirtualAudTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_clock_set_timer(&time_.rec), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_subsys_init(&cp_.factory), PJ_SUCCESS);
    }
    void TearDown() override
    {
        if (strm_) {
            EXPECT_EQ(pjmedia_aud_stream_destroy(strm_), PJ_SUCCESS);
        }
        pjmedia_aud_subsys_shutdown();
        pjmedia_clock_set_timer(nullptr);
        EngineTest::TearDown();
    }

    pj_status_t create(unsigned dir, unsigned rate, unsigned channels, unsigned spf,
                       unsigned bits = 16)
    {
        pjmedia_aud_param p;
        pj_status_t st = pjmedia_aud_dev_default_param(0, &p);
        if (st != PJ_SUCCESS)
            return st;
        p.dir = dir;
        p.clock_rate = rate;
        p.channel_count = channels;
        p.samples_per_frame = spf;
        p.bits_per_sample = bits;
        return pjmedia_aud_stream_create(&p, &on_rec, &on_play, this, &strm_);
    }

    /* Record frames keep their samples; playback frames are filled with
     * the playback counter, sample by sample. */
    static pj_status_t on_rec(void *user, pjmedia_frame *f)
    {
        VirtualAudTest *t = static_cast<VirtualAudTest *>(user);
        const pj_int16_t *s = static_cast<const pj_int16_t *>(f->buf);
        t->note({'r', f->timestamp.u64, f->size, t->time_.now_us(),
                 std::vector<pj_int16_t>(s, s + f->size / 2)});
        if (t->stopped_.load())
            t->after_stop_++;
        if (t->destroy_from_cb_.exchange(false))
            t->destroy_status_ = pjmedia_aud_stream_destroy(t->strm_);
        if (t->stop_from_cb_.exchange(false))
            t->stop_status_ = pjmedia_aud_stream_stop(t->strm_);
        return PJ_SUCCESS;
    }
    static pj_status_t on_play(void *user, pjmedia_frame *f)
    {
        VirtualAudTest *t = static_cast<VirtualAudTest *>(user);
        pj_int16_t *s = static_cast<pj_int16_t *>(f->buf);
        for (pj_size_t i = 0; i < f->size / 2; ++i)
            s[i] = (pj_int16_t)(t->play_counter_++);
        t->note({'p', f->timestamp.u64, f->size, t->time_.now_us(), {}});
        if (t->stopped_.load())
            t->after_stop_++;
        return PJ_SUCCESS;
    }
    void note(Call c)
    {
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back(std::move(c));
    }
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }

    /* Exactly n ticks, then the clock is stopped. */
    void run_ticks(unsigned n)
    {
        ASSERT_EQ(pjmedia_virtual_aud_stream_set_tick_limit(strm_, n), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_stream_start(strm_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_virtual_aud_stream_wait_ticks(strm_, n, 10000), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_stream_stop(strm_), PJ_SUCCESS);
    }

    FakeTime time_;
    pjmedia_aud_stream *strm_ = nullptr;
    std::mutex mu_;
    std::vector<Call> calls_;
    pj_int16_t play_counter_ = 0;       /* clock thread only */
    std::atomic<bool> stopped_{false};
    std::atomic<unsigned> after_stop_{0};
    std::atomic<bool> destroy_from_cb_{false};
    pj_status_t destroy_status_ = PJ_SUCCESS;
    std::atomic<bool> stop_from_cb_{false};
    pj_status_t stop_status_ = PJMEDIA_EAUD_ERR;
};

TEST_F(VirtualAudTest, DefaultParameters)
{
    pjmedia_aud_param p;
    ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
    EXPECT_EQ(p.dir, (pj_uint32_t)PJMEDIA_DIR_CAPTURE_PLAYBACK);
    EXPECT_EQ(p.rec_id, 0);
    EXPECT_EQ(p.play_id, 0);
    EXPECT_EQ(p.clock_rate, 8000u);
    EXPECT_EQ(p.channel_count, 1u);
    EXPECT_EQ(p.samples_per_frame, 160u);
    EXPECT_EQ(p.bits_per_sample, 16u);
    EXPECT_EQ(p.flags, (unsigned)PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING);
    EXPECT_EQ(p.input_latency_ms, 100u);
    EXPECT_EQ(p.output_latency_ms, 140u);
    EXPECT_EQ(p.ext_fmt.id, (pj_uint32_t)PJMEDIA_FORMAT_L16);
    /* Every word after the latencies is zero. */
    const unsigned char *tail = reinterpret_cast<const unsigned char *>(&p.input_vol);
    const unsigned char *end = reinterpret_cast<const unsigned char *>(&p + 1);
    for (const unsigned char *b = tail; b < end; ++b)
        ASSERT_EQ(*b, 0) << "byte " << (b - tail) << " after the latencies";
    EXPECT_TRUE(log_.contains("virtual_audio_factory_default_param clock = 8000 flags = 16 "
                              "spf = 160"));
    EXPECT_TRUE(log_.contains("Virtual audio factory initialized"));
    EXPECT_TRUE(log_.contains("Added sound device default"));
}

TEST_F(VirtualAudTest, FactoryOperationsRefuseBadIndexes)
{
    pjmedia_aud_dev_factory *f = pjmedia_virtual_aud_factory(&cp_.factory);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pjmedia_virtual_aud_factory(nullptr), nullptr);
    ASSERT_EQ(f->op->init(f), PJ_SUCCESS);
    EXPECT_EQ(f->op->get_dev_count(f), 1u);
    EXPECT_EQ(f->op->need_refresh, nullptr);
    pjmedia_aud_dev_info info;
    pjmedia_aud_param p;
    EXPECT_EQ(f->op->get_dev_info(f, 1, &info), PJ_EINVAL);
    EXPECT_EQ(f->op->default_param(f, 1, &p), PJ_EINVAL);
    EXPECT_EQ(f->op->get_dev_info(f, 0, nullptr), PJ_EINVAL);

    /* A refresh rebuilds the same record. */
    log_.clear();
    ASSERT_EQ(f->op->refresh(f), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("virtual_audio_factory_refresh()"));
    ASSERT_EQ(f->op->get_dev_info(f, 0, &info), PJ_SUCCESS);
    EXPECT_STREQ(info.name, "default");
    EXPECT_EQ(f->op->destroy(f), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("virtual_audio_factory_destroy()"));
}

TEST_F(VirtualAudTest, CapabilitiesAnswerOnlyOutputVolume)
{
    ASSERT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, 8000, 1, 160), PJ_SUCCESS);
    unsigned v = 77;
    EXPECT_EQ(pjmedia_aud_stream_get_cap(strm_, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v),
              PJ_SUCCESS);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(pjmedia_aud_stream_get_cap(strm_, PJMEDIA_AUD_DEV_CAP_EC, &v),
              PJMEDIA_EAUD_INVCAP);
    EXPECT_EQ(pjmedia_aud_stream_get_cap(strm_, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING,
                                         nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_aud_stream_set_cap(strm_, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v),
              PJMEDIA_EAUD_INVCAP);
    EXPECT_EQ(pjmedia_aud_stream_set_cap(strm_, PJMEDIA_AUD_DEV_CAP_EC_TAIL, nullptr),
              PJ_EINVAL);

    pjmedia_aud_param p;
    ASSERT_EQ(pjmedia_aud_stream_get_param(strm_, &p), PJ_SUCCESS);
    EXPECT_EQ(p.rec_id, 0);
    EXPECT_EQ(p.play_id, 0);
    EXPECT_EQ(p.clock_rate, 8000u);
}

struct BadParamCase
{
    const char *name;
    unsigned rate, channels, spf, bits;
    pj_status_t status;
};

void PrintTo(const BadParamCase &c, std::ostream *os)
{
    *os << c.name;
}

const BadParamCase kBadParams[] = {
    {"eight_bits", 8000, 1, 160, 8, PJMEDIA_EAUD_SAMPFORMAT},
    {"rate_0", 0, 1, 160, 16, PJ_EINVAL},
    {"rate_too_high", 384000, 1, 7680, 16, PJ_EINVAL},
    {"channels_0", 8000, 0, 160, 16, PJ_EINVAL},
    {"channels_9", 8000, 9, 180, 16, PJ_EINVAL},
    {"frame_0", 8000, 1, 0, 16, PJ_EINVAL},
    {"frame_split_channel", 8000, 2, 161, 16, PJ_EINVAL},
    {"frame_over_a_second", 8000, 1, 8001, 16, PJ_EINVAL},
};

class VirtualAudBadParam : public VirtualAudTest,
                           public ::testing::WithParamInterface<BadParamCase>
{
};

TEST_P(VirtualAudBadParam, IsRefusedWithALine)
{
    const BadParamCase &c = GetParam();
    EXPECT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, c.rate, c.channels, c.spf, c.bits),
              c.status);
    EXPECT_EQ(strm_, nullptr);
    EXPECT_TRUE(log_.contains("Error creating devices : " + std::to_string(c.status)));
}

INSTANTIATE_TEST_SUITE_P(Table, VirtualAudBadParam, ::testing::ValuesIn(kBadParams),
                         [](const auto &i) { return std::string(i.param.name); });

struct PaceCase
{
    const char *name;
    unsigned rate, channels, spf;
};

void PrintTo(const PaceCase &c, std::ostream *os)
{
    *os << c.name;
}

const PaceCase kPaceCases[] = {
    {"narrowband_20ms", 8000, 1, 160},
    {"device_48k_20ms", 48000, 1, 960},
    {"stereo_16k_10ms", 16000, 2, 320},
    {"odd_11025_20ms", 11025, 1, 220},
};

class VirtualAudPace : public VirtualAudTest, public ::testing::WithParamInterface<PaceCase>
{
};

/* The clock plays, then records, once per frame time: capture samples
 * arrive in order (silence once they run out), what playback wrote is kept
 * in order, and both timestamps advance by one frame per channel. */
TEST_P(VirtualAudPace, CallbacksFollowTheClock)
{
    const PaceCase &c = GetParam();
    ASSERT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, c.rate, c.channels, c.spf), PJ_SUCCESS);
    const unsigned frames = 12;
    const unsigned fed_frames = 9;
    std::vector<pj_int16_t> ramp(fed_frames * c.spf);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = (pj_int16_t)(1000 + i);
    ASSERT_EQ(pjmedia_virtual_aud_stream_set_buffers(strm_, (unsigned)ramp.size(),
                                                     frames * c.spf), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_virtual_aud_stream_put_capture(strm_, ramp.data(), (unsigned)ramp.size()),
              PJ_SUCCESS);
    run_ticks(frames);

    const std::vector<Call> got = calls();
    ASSERT_EQ(got.size(), 2u * frames);
    const pj_uint64_t inc = c.spf / c.channels;
    const double frame_us = 1e6 * inc / c.rate;
    for (unsigned k = 0; k < frames; ++k) {
        SCOPED_TRACE(k);
        const Call &p = got[2 * k];
        const Call &r = got[2 * k + 1];
        ASSERT_EQ(p.kind, 'p');
        ASSERT_EQ(r.kind, 'r');
        EXPECT_EQ(p.ts, k * inc);
        EXPECT_EQ(r.ts, k * inc);
        EXPECT_EQ(p.size, c.spf * 2u);
        EXPECT_EQ(r.size, c.spf * 2u);
        /* On the clock: tick k comes one frame after tick k - 1, give or
         * take the clock's whole-millisecond sleeps. */
        EXPECT_NEAR((double)p.at_us, (k + 1) * frame_us, 1000.0);
        for (unsigned i = 0; i < c.spf; ++i) {
            pj_int16_t want = k < fed_frames ? ramp[k * c.spf + i] : 0;
            ASSERT_EQ(r.samples[i], want) << "sample " << i;
        }
    }

    pjmedia_virtual_aud_stat st;
    ASSERT_EQ(pjmedia_virtual_aud_stream_get_stat(strm_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.ticks, frames);
    EXPECT_EQ(st.rec_frames, frames);
    EXPECT_EQ(st.play_frames, frames);
    EXPECT_EQ(st.rec_timestamp, frames * inc);
    EXPECT_EQ(st.play_timestamp, frames * inc);
    EXPECT_EQ(st.rec_underruns, (pj_uint64_t)(frames - fed_frames));
    EXPECT_EQ(st.capture_level, 0u);
    EXPECT_EQ(st.played_dropped, 0u);
    EXPECT_EQ(st.running, 0u);

    std::vector<pj_int16_t> played(frames * c.spf + 5);
    unsigned n = 0;
    ASSERT_EQ(pjmedia_virtual_aud_stream_get_played(strm_, played.data(),
                                                    (unsigned)played.size(), &n), PJ_SUCCESS);
    ASSERT_EQ(n, frames * c.spf);
    for (unsigned i = 0; i < n; ++i)
        ASSERT_EQ(played[i], (pj_int16_t)i) << "played sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, VirtualAudPace, ::testing::ValuesIn(kPaceCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(VirtualAudTest, OneDirectionCallsOnlyItsCallback)
{
    struct Case
    {
        const char *name;
        unsigned dir;
        char kind;
        const char *started;
        const char *not_started;
    } cases[] = {
        {"playback", PJMEDIA_DIR_PLAYBACK, 'p', "[pb] Started", "[cap ] Started"},
        {"capture", PJMEDIA_DIR_CAPTURE, 'r', "[cap ] Started", "[pb] Started"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        {
            std::lock_guard<std::mutex> g(mu_);
            calls_.clear();
        }
        ASSERT_EQ(create(c.dir, 8000, 1, 160), PJ_SUCCESS);
        run_ticks(4);
        for (const Call &k : calls())
            EXPECT_EQ(k.kind, c.kind);
        EXPECT_EQ(calls().size(), 4u);
        EXPECT_TRUE(log_.contains(c.started));
        EXPECT_FALSE(log_.contains(c.not_started));
        ASSERT_EQ(pjmedia_aud_stream_destroy(strm_), PJ_SUCCESS);
        strm_ = nullptr;
    }
}

TEST_F(VirtualAudTest, MemoryBounds)
{
    ASSERT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, 8000, 1, 160), PJ_SUCCESS);
    /* At most 60 s each, never nothing. */
    EXPECT_EQ(pjmedia_virtual_aud_stream_set_buffers(strm_, 0, 100), PJ_EINVAL);
    EXPECT_EQ(pjmedia_virtual_aud_stream_set_buffers(strm_, 100, 8000 * 60 + 1), PJ_EINVAL);
    ASSERT_EQ(pjmedia_virtual_aud_stream_set_buffers(strm_, 200, 100), PJ_SUCCESS);

    /* All or nothing. */
    std::vector<pj_int16_t> s(201, 5);
    EXPECT_EQ(pjmedia_virtual_aud_stream_put_capture(strm_, s.data(), 201), PJ_ETOOMANY);
    ASSERT_EQ(pjmedia_virtual_aud_stream_put_capture(strm_, s.data(), 150), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_virtual_aud_stream_put_capture(strm_, s.data(), 51), PJ_ETOOMANY);
    pjmedia_virtual_aud_stat st;
    ASSERT_EQ(pjmedia_virtual_aud_stream_get_stat(strm_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.capture_level, 150u);
    EXPECT_EQ(pjmedia_virtual_aud_stream_put_capture(strm_, nullptr, 1), PJ_EINVAL);

    /* Two 160-sample frames into room for 100: the newest 100 stay. */
    run_ticks(2);
    ASSERT_EQ(pjmedia_virtual_aud_stream_get_stat(strm_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.played_level, 100u);
    EXPECT_EQ(st.played_dropped, 220u);
    std::vector<pj_int16_t> out(100);
    unsigned n = 0;
    ASSERT_EQ(pjmedia_virtual_aud_stream_get_played(strm_, out.data(), 100, &n), PJ_SUCCESS);
    ASSERT_EQ(n, 100u);
    EXPECT_EQ(out.front(), 220);
    EXPECT_EQ(out.back(), 319);
    EXPECT_EQ(pjmedia_virtual_aud_stream_get_played(strm_, nullptr, 0, &n), PJ_SUCCESS);
    EXPECT_EQ(n, 0u);

    /* Not while it runs; and not for another driver's stream. */
    ASSERT_EQ(pjmedia_aud_stream_start(strm_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_virtual_aud_stream_set_buffers(strm_, 200, 200), PJ_EINVALIDOP);
    ASSERT_EQ(pjmedia_aud_stream_stop(strm_), PJ_SUCCESS);
    pjmedia_aud_stream other{};
    EXPECT_EQ(pjmedia_virtual_aud_stream_put_capture(&other, s.data(), 1), PJ_EINVAL);
    EXPECT_EQ(pjmedia_virtual_aud_stream_get_stat(&other, &st), PJ_EINVAL);
}

TEST_F(VirtualAudTest, DestroyFromItsOwnCallbackIsRefused)
{
    ASSERT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, 8000, 1, 160), PJ_SUCCESS);
    destroy_from_cb_ = true;
    run_ticks(3);
    EXPECT_EQ(destroy_status_, PJ_EINVALIDOP);
    pjmedia_virtual_aud_stat st;
    ASSERT_EQ(pjmedia_virtual_aud_stream_get_stat(strm_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.rec_frames, 3u) << "the stream went on";
}

/* A stop from the callback leaves the clock thread idle; a later start
 * makes it call back again. */
TEST_F(VirtualAudTest, StopFromItsOwnCallbackThenStartAgain)
{
    ASSERT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, 8000, 1, 160), PJ_SUCCESS);
    stop_from_cb_ = true;
    ASSERT_EQ(pjmedia_aud_stream_start(strm_), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_virtual_aud_stream_wait_ticks(strm_, 1, 10000), PJ_SUCCESS);
    pjmedia_virtual_aud_stat st;
    ASSERT_EQ(pjmedia_virtual_aud_stream_get_stat(strm_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.running, 0u);
    EXPECT_EQ(st.rec_frames, 1u);

    ASSERT_EQ(pjmedia_virtual_aud_stream_set_tick_limit(strm_, 4), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(strm_), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_virtual_aud_stream_wait_ticks(strm_, 4, 10000), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_stop(strm_), PJ_SUCCESS);
    EXPECT_EQ(stop_status_, PJ_SUCCESS);
    ASSERT_EQ(pjmedia_virtual_aud_stream_get_stat(strm_, &st), PJ_SUCCESS);
    EXPECT_EQ(st.rec_frames, 4u);
    EXPECT_EQ(st.rec_timestamp, 4u * 160);
}

/* Start, stop and destroy from the owner while the clock thread calls
 * back and a third thread feeds and drains memory: no callback runs once
 * stop has returned (run under TSan). */
TEST_F(VirtualAudTest, StartStopDestroyWhileTheClockRuns)
{
    ASSERT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, 16000, 1, 320), PJ_SUCCESS);
    std::atomic<bool> quit{false};
    std::thread feeder([&] {
        std::vector<pj_int16_t> buf(320, 7);
        pjmedia_virtual_aud_stat st;
        unsigned n;
        while (!quit.load()) {
            pjmedia_virtual_aud_stream_put_capture(strm_, buf.data(), (unsigned)buf.size());
            pjmedia_virtual_aud_stream_get_played(strm_, buf.data(), (unsigned)buf.size(), &n);
            pjmedia_virtual_aud_stream_get_stat(strm_, &st);
            std::this_thread::yield();
        }
    });

    pj_uint64_t ticks = 0;
    for (int round = 0; round < 20; ++round) {
        stopped_ = false;
        ASSERT_EQ(pjmedia_aud_stream_start(strm_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_stream_start(strm_), PJ_SUCCESS) << "a second start is harmless";
        ticks += 3;
        ASSERT_EQ(pjmedia_virtual_aud_stream_wait_ticks(strm_, ticks, 10000), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_stream_stop(strm_), PJ_SUCCESS);
        stopped_ = true;
        pjmedia_virtual_aud_stat st;
        ASSERT_EQ(pjmedia_virtual_aud_stream_get_stat(strm_, &st), PJ_SUCCESS);
        ticks = st.ticks;
        EXPECT_EQ(st.running, 0u);
    }
    EXPECT_EQ(after_stop_.load(), 0u);

    /* Destroyed while it runs: the clock thread is joined first. */
    stopped_ = false;
    ASSERT_EQ(pjmedia_aud_stream_start(strm_), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_virtual_aud_stream_wait_ticks(strm_, ticks + 2, 10000), PJ_SUCCESS);
    quit = true;
    feeder.join();
    ASSERT_EQ(pjmedia_aud_stream_destroy(strm_), PJ_SUCCESS);
    strm_ = nullptr;
    EXPECT_EQ(log_.count("[pb] Stopped virtual audio playback stream"), 20u);
    EXPECT_EQ(log_.count("[cap ] Stopped virtual audio capture stream"), 20u);
}

} // namespace
