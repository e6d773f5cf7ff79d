/*
 * Exercises the pjmedia delay buffer, both as a plain FIFO and with WSOLA stretching and
 * shrinking. Tests create buffers through the fixture, push and pull whole frames, then judge the
 * result from the samples, the info structure, the statistics and the captured log text. Underflow
 * and overflow come back as rates per second, so the fixture replaces the media clock with one
 * that moves only when a test adds to it. That clock has to be installed before a buffer is made
 * and withdrawn after the last one is destroyed. Random sequences use fixed seeds, so a failure
 * repeats.
 */
#include "ko_test.h"

#include <pjmedia/audio/delaybuf.h>
#include <pjmedia/clock.h>
#include <pj/errno.h>
#include <pj/os.h>

#include <math.h>

#include <atomic>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Samples = std::vector<pj_int16_t>;

/* The media clock's time source, moved by hand in milliseconds. */
struct FakeTime
{
    static pj_status_t get_ts(void *u, pj_timestamp *ts)
    {
        ts->u64 = static_cast<FakeTime *>(u)->now_ms.load();
        return PJ_SUCCESS;
    }
    static pj_status_t get_freq(void *, pj_timestamp *f)
    {
        // At 1000 ticks per second one tick is one millisecond, so adding 1000 to now_ms is
        // exactly one second.
        f->u64 = 1000;
        return PJ_SUCCESS;
    }
    static void sleep(void *, unsigned) {}
    // Atomic because buffer calls on other threads may read the time through get_ts.
    std::atomic<pj_uint64_t> now_ms{1000};
    // The last member points back at this object, and a copied or moved FakeTime would still carry
    // the old address. It therefore stays in place as a fixture member.
    pjmedia_clock_timer rec{&get_ts, &get_freq, &sleep, this};
};

class DelayBufTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Done before the test body runs, so each buffer starts its time measurement on the
        // hand-moved clock.
        ASSERT_EQ(pjmedia_clock_set_timer(&time_.rec), PJ_SUCCESS);
        pj_log_set_level(4);
    }
    void TearDown() override
    {
        // Buffers go first, while the time source and the engine set up by the base class are
        // still there.
        for (pjmedia_delay_buf *b : made_)
            EXPECT_EQ(pjmedia_delay_buf_destroy(b), PJ_SUCCESS);
        // time_ dies with the fixture, so the clock must not keep the pointer it got in SetUp.
        pjmedia_clock_set_timer(nullptr);
        EngineTest::TearDown();
    }
    // The fixture owns the result: a created buffer is noted in made_ and destroyed in TearDown,
    // so a test must not destroy it itself. A failed creation is reported but does not stop the
    // test, and gives null.
    pjmedia_delay_buf *make(unsigned rate, unsigned spf, unsigned ch, unsigned max_delay,
                            unsigned options, const char *name = nullptr)
    {
        pjmedia_delay_buf *b = nullptr;
        EXPECT_EQ(pjmedia_delay_buf_create(pool("db", 8000, 8000), name, rate, spf, ch,
                                           max_delay, options, &b),
                  PJ_SUCCESS);
        if (b)
            made_.push_back(b);
        return b;
    }
    static pjmedia_delay_buf_info info(pjmedia_delay_buf *b)
    {
        pjmedia_delay_buf_info i{};
        EXPECT_EQ(pjmedia_delay_buf_get_info(b, &i), PJ_SUCCESS);
        return i;
    }
    FakeTime time_;
    std::vector<pjmedia_delay_buf *> made_;
};

TEST_F(DelayBufTest, SizesFromFrameTimeAndMaximumDelay)
{
    struct Case
    {
        const char *name;
        unsigned rate, spf, ch, max_delay, options;
        // Expected values: ptime and used_delay are in milliseconds, max_cnt counts samples over
        // all channels together.
        unsigned ptime, used_delay, max_cnt;
    };
    // The capacity is a whole number of frames. In the first row 320 samples at 16000 Hz last 20
    // ms, the default 400 ms holds 20 of them, and 20 * 320 = 6400. In the stereo row 960 samples
    // are 480 per channel, so 10 ms, and 40 frames give 38400.
    const Case cases[] = {
        {"zero_delay_takes_400ms", 16000, 320, 1, 0, 0, 20, 400, 6400},
        {"echo_buffer_17_frames", 16000, 320, 1, 340, 0, 20, 340, 5440},
        {"stereo_frame_time_per_channel", 48000, 960, 2, 0, 1, 10, 400, 38400},
        /* A frame longer than 400 ms keeps one frame. */
        {"long_frame_keeps_one", 8000, 4000, 1, 0, 1, 500, 500, 4000},
        {"one_ms_frames", 8000, 8, 1, 0, 1, 1, 400, 3200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_delay_buf *b = make(c.rate, c.spf, c.ch, c.max_delay, c.options);
        ASSERT_NE(b, nullptr);
        pjmedia_delay_buf_info i = info(b);
        EXPECT_EQ(i.ptime, c.ptime);
        EXPECT_EQ(i.max_delay, c.used_delay);
        EXPECT_EQ(i.max_cnt, c.max_cnt);
        // The effective size starts at half the capacity, for example 3200 of 6400, before any put
        // or get has adjusted it.
        EXPECT_EQ(i.eff_cnt, c.max_cnt / 2);
        EXPECT_EQ(i.has_wsola, !(c.options & PJMEDIA_DELAY_BUF_SIMPLE_FIFO));
    }
    EXPECT_TRUE(log_.contains("Using delay buffer with WSOLA."));
    EXPECT_TRUE(log_.contains("Using simple FIFO delay buffer."));
    // max_delay appears twice in this line: first the 0 the caller passed, then the 400 ms really
    // used.
    EXPECT_TRUE(log_.contains("Delay buffer created, clock_rate 16000, samples_per_frame 320, "
                              "channel_count 1, max_delay 0, options 0, max_cnt 6400, "
                              "max_delay 400"));
}

TEST_F(DelayBufTest, CreationRefusesBadArguments)
{
    struct Case
    {
        const char *name;
        bool with_pool;
        unsigned rate, spf, ch;
    };
    // The two short frames sit just below the limit: 15 samples at 16000 Hz are 0.94 ms, and 14
    // stereo samples at 8000 Hz are 7 per channel, or 0.88 ms. Both round down to 0.
    const Case cases[] = {
        {"no_pool", false, 16000, 320, 1},
        {"zero_rate", true, 0, 320, 1},
        {"zero_frame", true, 16000, 0, 1},
        {"zero_channels", true, 16000, 320, 0},
        /* Under 1 ms the frame time is 0 and every size divides by it. */
        {"frame_under_1ms", true, 16000, 15, 1},
        {"stereo_frame_under_1ms", true, 8000, 14, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_delay_buf *b = nullptr;
        EXPECT_EQ(pjmedia_delay_buf_create(c.with_pool ? pool() : nullptr, nullptr, c.rate,
                                           c.spf, c.ch, 0, 0, &b),
                  PJ_EINVAL);
        EXPECT_EQ(b, nullptr);
    }
    EXPECT_EQ(pjmedia_delay_buf_create(pool(), nullptr, 16000, 320, 1, 0, 0, nullptr),
              PJ_EINVAL);
    Samples frm(320);
    unsigned u, o;
    EXPECT_EQ(pjmedia_delay_buf_put(nullptr, frm.data()), PJ_EINVAL);
    EXPECT_EQ(pjmedia_delay_buf_get(nullptr, frm.data()), PJ_EINVAL);
    EXPECT_EQ(pjmedia_delay_buf_get_stats(nullptr, &u, &o), PJ_EINVAL);
    EXPECT_EQ(pjmedia_delay_buf_reset(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_delay_buf_destroy(nullptr), PJ_EINVAL);
}

// Every sample carries the same value, so a frame read back shows at once which put it came from.
Samples frame_of(unsigned spf, int value)
{
    return Samples(spf, (pj_int16_t)value);
}

TEST_F(DelayBufTest, EmptyFifoGivesSilenceAndUnderflowRate)
{
    pjmedia_delay_buf *b = make(16000, 320, 1, 0, PJMEDIA_DELAY_BUF_SIMPLE_FIFO);
    // Starting from 99 proves that the call writes the zeros itself; the 555 in the frame below
    // does the same for the silence.
    unsigned u = 99, o = 99;
    /* No time has passed: no rate. */
    ASSERT_EQ(pjmedia_delay_buf_get_stats(b, &u, &o), PJ_SUCCESS);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(o, 0u);

    Samples frm = frame_of(320, 555);
    ASSERT_EQ(pjmedia_delay_buf_get(b, frm.data()), PJ_SUCCESS);
    EXPECT_EQ(frm, Samples(320, 0));
    for (int i = 1; i < 50; ++i)
        ASSERT_EQ(pjmedia_delay_buf_get(b, frm.data()), PJ_SUCCESS);
    time_.now_ms += 1000;
    ASSERT_EQ(pjmedia_delay_buf_get_stats(b, &u, &o), PJ_SUCCESS);
    EXPECT_EQ(u, 50u);
    EXPECT_EQ(o, 0u);
    EXPECT_TRUE(log_.contains("pjmedia_delay_buf_get_stats total underflow = 50, "
                              "total overflow = 0"));
    // Reading the statistics does not start a new period: the same 50 underflows now spread over 2
    // s, giving 25 per second.
    time_.now_ms += 1000;
    ASSERT_EQ(pjmedia_delay_buf_get_stats(b, &u, &o), PJ_SUCCESS);
    EXPECT_EQ(u, 25u);

    /* Reset clears the counts, and a partly filled buffer gives what it
     * holds followed by zeros. */
    ASSERT_EQ(pjmedia_delay_buf_reset(b), PJ_SUCCESS);
    // The clock has not moved since the reading of 25, so the 0 is the work of the reset.
    ASSERT_EQ(pjmedia_delay_buf_get_stats(b, &u, &o), PJ_SUCCESS);
    EXPECT_EQ(u, 0u);
}

TEST_F(DelayBufTest, FullFifoDropsExactlyTheOldestFrame)
{
    pjmedia_delay_buf *b = make(16000, 320, 1, 0, PJMEDIA_DELAY_BUF_SIMPLE_FIFO, "master");
    // 6400 / 320 = 20 frames fit. The loop below runs to f == frames and so puts 21, with the
    // values 1 to 21, which makes only the last put overflow.
    const unsigned frames = info(b).max_cnt / 320;
    for (unsigned f = 0; f <= frames; ++f) {
        Samples frm = frame_of(320, (int)f + 1);
        ASSERT_EQ(pjmedia_delay_buf_put(b, frm.data()), PJ_SUCCESS);
    }
    // The logged count is the fill after the drop and before the new frame goes in: 6400 - 320 =
    // 6080.
    EXPECT_EQ(log_.count("Dropping 320 eldest samples, buf_cnt=6080"), 1u);
    for (const ko_test::LogLine &l : log_.lines())
        if (l.text.find("eldest") != std::string::npos)
            EXPECT_EQ(l.text.find("Shrinking failed"), std::string::npos);
    EXPECT_TRUE(log_.contains("master"));
    // Frame 1 was dropped, so the 20 gets must return the values 2 to 21 in order. They also empty
    // the buffer exactly, which is why no underflow is counted below.
    for (unsigned f = 1; f <= frames; ++f) {
        Samples frm(320);
        ASSERT_EQ(pjmedia_delay_buf_get(b, frm.data()), PJ_SUCCESS);
        ASSERT_EQ(frm, frame_of(320, (int)f + 1)) << f;
    }
    time_.now_ms += 1000;
    unsigned u, o;
    ASSERT_EQ(pjmedia_delay_buf_get_stats(b, &u, &o), PJ_SUCCESS);
    EXPECT_EQ(o, 1u);
    EXPECT_EQ(u, 0u);
}

/* A simple FIFO against a model: any put/get order across the wrap gives
 * the same samples, underflows included (AddressSanitizer watches the two
 * parts of the ring). */
TEST_F(DelayBufTest, RandomFifoSequencesMatchAModel)
{
    struct Shape
    {
        unsigned rate, spf, ch, max_delay;
    };
    // Short delays keep the buffers at 3 to 5 frames, so random runs often hit both the full and
    // the empty case. For example, 221 samples at 11025 Hz count as 20 ms, and 60 ms hold 3
    // frames.
    const Shape shapes[] = {{16000, 320, 1, 100}, {11025, 221, 1, 60}, {48000, 960, 2, 50}};
    std::mt19937 rng(1234);
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.rate);
        pjmedia_delay_buf *b = make(s.rate, s.spf, s.ch, s.max_delay,
                                    PJMEDIA_DELAY_BUF_SIMPLE_FIFO);
        const unsigned max_cnt = info(b).max_cnt;
        std::deque<pj_int16_t> model;
        int next = 1;
        for (int step = 0; step < 4000; ++step) {
            Samples frm(s.spf);
            if (rng() % 2) {
                // Values repeat only after 30000 samples, far more than the largest buffer here
                // holds (4800), so a misplaced or stale sample cannot pass for the right one.
                for (pj_int16_t &v : frm)
                    v = (pj_int16_t)(next++ % 30000);
                ASSERT_EQ(pjmedia_delay_buf_put(b, frm.data()), PJ_SUCCESS);
                // The model makes room before it appends, dropping the oldest samples and no more
                // than the new frame needs.
                while (model.size() + s.spf > max_cnt)
                    model.pop_front();
                model.insert(model.end(), frm.begin(), frm.end());
            } else {
                ASSERT_EQ(pjmedia_delay_buf_get(b, frm.data()), PJ_SUCCESS);
                // Starts as zeros, so whatever the model cannot supply is expected as silence at
                // the end of the frame.
                Samples want(s.spf, 0);
                for (unsigned i = 0; i < s.spf && !model.empty(); ++i) {
                    want[i] = model.front();
                    model.pop_front();
                }
                ASSERT_EQ(frm, want) << step;
            }
            // Compared after puts as well, so a wrong fill level shows at the step that caused it
            // and not at some later get.
            ASSERT_EQ(info(b).buf_cnt, model.size());
        }
    }
}

// Level of x from index from onwards; gives 0 when nothing lies there, which also avoids dividing
// by zero. A full sine of amplitude 8000 gives about 5657.
double rms(const Samples &x, size_t from = 0)
{
    double e = 0;
    for (size_t i = from; i < x.size(); ++i)
        e += (double)x[i] * x[i];
    return x.size() > from ? sqrt(e / (x.size() - from)) : 0;
}

/* A burst of puts leaves the buffer holding more than the steady
 * alternation needs: it shrinks half a frame per switch to putting, the
 * effective size follows the runs down, and the audio keeps its level. */
TEST_F(DelayBufTest, WsolaShrinksAfterABurstAndKeepsTheSignal)
{
    pjmedia_delay_buf *b = make(16000, 320, 1, 0, 0);
    unsigned n = 0;
    // n is captured by reference and runs on across calls, so successive frames join without a
    // phase jump. At 400 Hz one period is 40 samples, and a frame holds 8 whole periods.
    auto tone = [&n]() {
        Samples frm(320);
        for (pj_int16_t &v : frm)
            v = (pj_int16_t)lrint(8000 * sin(2 * M_PI * 400 * (n++) / 16000.0));
        return frm;
    };
    // 15 frames are 4800 samples, below the capacity of 6400, so the burst itself drops nothing.
    for (int f = 0; f < 15; ++f) {
        Samples frm = tone();
        ASSERT_EQ(pjmedia_delay_buf_put(b, frm.data()), PJ_SUCCESS);
    }
    const unsigned burst = info(b).buf_cnt;
    EXPECT_EQ(burst, 15u * 320);
    Samples out;
    // Each round puts one frame and gets one, which leaves the fill unchanged by itself. Any fall
    // in buf_cnt must come from shrinking.
    for (int f = 0; f < 600; ++f) {
        Samples frm = tone();
        ASSERT_EQ(pjmedia_delay_buf_put(b, frm.data()), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_delay_buf_get(b, frm.data()), PJ_SUCCESS);
        out.insert(out.end(), frm.begin(), frm.end());
    }
    pjmedia_delay_buf_info i = info(b);
    EXPECT_LT(i.eff_cnt, 3200u);
    EXPECT_LE(i.buf_cnt, 320 + i.eff_cnt + 320);
    EXPECT_LT(i.buf_cnt, burst / 2);
    EXPECT_TRUE(log_.contains("Buffer size adjusted from 4800 to "));
    /* Past the start-up the shrinking cross-fades keep the level. */
    EXPECT_NEAR(rms(out, 16000), 8000 / sqrt(2.0), 8000 / sqrt(2.0) * 0.1);
    unsigned u, o;
    time_.now_ms += 1000;
    ASSERT_EQ(pjmedia_delay_buf_get_stats(b, &u, &o), PJ_SUCCESS);
    // Shrinking must not be booked as overflow, nor may it go so far that a get runs dry.
    EXPECT_EQ(o, 0u);
    EXPECT_EQ(u, 0u);
}

/* Running dry with WSOLA makes up frames from what was played instead of
 * silence: the level stays up while the buffer is empty. */
TEST_F(DelayBufTest, WsolaUnderflowMakesUpAudio)
{
    pjmedia_delay_buf *b = make(16000, 320, 1, 0, 0);
    unsigned n = 0;
    for (int f = 0; f < 4; ++f) {
        Samples frm(320);
        for (pj_int16_t &v : frm)
            v = (pj_int16_t)lrint(8000 * sin(2 * M_PI * 400 * (n++) / 16000.0));
        ASSERT_EQ(pjmedia_delay_buf_put(b, frm.data()), PJ_SUCCESS);
    }
    Samples frm(320);
    // Takes out the four frames just put, so each get in the next loop meets an empty buffer.
    for (int f = 0; f < 4; ++f)
        ASSERT_EQ(pjmedia_delay_buf_get(b, frm.data()), PJ_SUCCESS);
    for (int f = 0; f < 3; ++f) {
        ASSERT_EQ(pjmedia_delay_buf_get(b, frm.data()), PJ_SUCCESS);
        EXPECT_GT(rms(frm), 8000 / sqrt(2.0) * 0.8) << f;
    }
    time_.now_ms += 1000;
    unsigned u, o;
    ASSERT_EQ(pjmedia_delay_buf_get_stats(b, &u, &o), PJ_SUCCESS);
    // Made-up frames still count as underflows: three dry gets within one second.
    EXPECT_EQ(u, 3u);
}

/* Random bursts of puts and gets with WSOLA: gets always give a whole
 * frame, the buffer never passes its maximum and the effective size stays
 * a multiple of the channel count. */
TEST_F(DelayBufTest, RandomWsolaSequencesStayInBounds)
{
    struct Shape
    {
        unsigned rate, spf, ch, max_delay;
    };
    // The capacities are 17, 6, 40 and 5 frames. A run of up to 8 puts can therefore overflow the
    // second and fourth shapes on its own.
    const Shape shapes[] = {{16000, 320, 1, 340}, {8000, 80, 1, 60}, {32000, 640, 2, 0},
                            {11025, 221, 1, 100}};
    std::mt19937 rng(77);
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.rate);
        pjmedia_delay_buf *b = make(s.rate, s.spf, s.ch, s.max_delay, 0);
        const unsigned max_cnt = info(b).max_cnt;
        for (int step = 0; step < 1500; ++step) {
            // The direction is drawn once per run of 1 to 8 calls, giving the uneven bursts that
            // make the buffer adapt. Neighbouring runs may go the same way and add up.
            bool put = rng() % 2;
            unsigned run = 1 + rng() % 8;
            for (unsigned r = 0; r < run; ++r) {
                Samples frm(s.spf);
                // The cast to int comes before the subtraction, as the generator's result is
                // unsigned; the samples lie between -8000 and 8000.
                for (pj_int16_t &v : frm)
                    v = (pj_int16_t)((int)(rng() % 16001) - 8000);
                pj_status_t st = put ? pjmedia_delay_buf_put(b, frm.data())
                                     : pjmedia_delay_buf_get(b, frm.data());
                ASSERT_EQ(st, PJ_SUCCESS);
                // Read after every call and not once per run, so a limit broken only briefly is
                // still seen.
                pjmedia_delay_buf_info i = info(b);
                ASSERT_LE(i.buf_cnt, max_cnt);
                ASSERT_EQ(i.eff_cnt % s.ch, 0u);
            }
        }
    }
}

/* A producer and a consumer thread on one buffer while a third resets it
 * and reads the statistics (ThreadSanitizer checks the lock). */
TEST_F(DelayBufTest, ProducerConsumerAndResetThreads)
{
    pjmedia_delay_buf *b = make(16000, 320, 1, 340, 0);
    std::atomic<bool> stop{false};
    // Both sides share this body. A thread not started by PJLIB must register before using it, and
    // the descriptor has to live as long as the thread does, so it sits on the worker's own stack.
    auto worker = [&](bool put) {
        pj_thread_desc desc{};
        pj_thread_t *t = nullptr;
        pj_thread_register(put ? "prod" : "cons", desc, &t);
        Samples frm(320, 100);
        for (int i = 0; i < 3000 && !stop; ++i) {
            if (put)
                EXPECT_EQ(pjmedia_delay_buf_put(b, frm.data()), PJ_SUCCESS);
            else
                EXPECT_EQ(pjmedia_delay_buf_get(b, frm.data()), PJ_SUCCESS);
        }
    };
    std::thread prod(worker, true), cons(worker, false);
    {
        // The third thread uses these by reference, so it must be joined before the block ends.
        pj_thread_desc desc{};
        pj_thread_t *t = nullptr;
        std::thread third([&] {
            pj_thread_register("reset", desc, &t);
            unsigned u, o;
            for (int i = 0; i < 200; ++i) {
                EXPECT_EQ(pjmedia_delay_buf_reset(b), PJ_SUCCESS);
                EXPECT_EQ(pjmedia_delay_buf_get_stats(b, &u, &o), PJ_SUCCESS);
            }
        });
        third.join();
    }
    prod.join();
    cons.join();
    stop = true;
    // How puts, gets and resets interleave differs from run to run, so only the upper bound can be
    // checked, once all threads are joined.
    EXPECT_LE(info(b).buf_cnt, info(b).max_cnt);
}

} // namespace
