/*
 * Runs the pjmedia clock and clock source on scripted time, so that tick times and timestamps can
 * be compared exactly. The fixture installs a FakeTime as the timer, and a sleep by the clock
 * thread then moves fake time on at once instead of waiting. Ticks enter on_tick on the clock
 * thread, which records them under a mutex, wakes the test thread and then runs the test's script,
 * where a test stops, modifies or delays the clock. The test thread waits for a number of ticks
 * and reads a copy of the list. A script must be in place before the clock starts.
 */
#include "ko_test.h"

#include <pjmedia/clock.h>
#include <pj/errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/* Scripted time: it moves only when the clock thread sleeps or a callback
 * says it took long. A sleep of 0 ms stands for a yield of 100 us. */
struct FakeTime
{
    // The default counter runs at 1 MHz, one count per microsecond, so a 20 ms tick is 20,000
    // counts.
    explicit FakeTime(pj_uint64_t f = 1000000) : freq(f) {}

    static pj_status_t get_ts(void *u, pj_timestamp *ts)
    {
        ts->u64 = static_cast<FakeTime *>(u)->now.load();
        return PJ_SUCCESS;
    }
    static pj_status_t get_freq(void *u, pj_timestamp *f)
    {
        f->u64 = static_cast<FakeTime *>(u)->freq;
        return PJ_SUCCESS;
    }
    static void sleep(void *u, unsigned msec)
    {
        FakeTime *t = static_cast<FakeTime *>(u);
        // At 1 MHz a sleep of 10 ms adds 10,000 counts and a sleep of 0 adds 100. The zero case
        // has to move time as well, or a thread that yields until a deadline would never reach it.
        t->now += msec ? msec * t->freq / 1000 : t->freq / 10000;
        t->sleeps++;
        // The fake sleep takes no real time, so the yield gives the test thread a chance to run
        // between the clock thread's steps.
        std::this_thread::yield();
    }
    void advance_ms(pj_uint64_t ms) { now += ms * freq / 1000; }
    // Truncates to whole milliseconds: 20,100 counts at 1 MHz read as 20.
    pj_uint64_t now_ms() const { return now.load() * 1000 / freq; }

    // Atomic because the clock thread adds to it while the test thread reads it.
    std::atomic<pj_uint64_t> now{0};
    std::atomic<unsigned> sleeps{0};
    pj_uint64_t freq;
    // Passes this object to the static functions as their user data, so the FakeTime must stay
    // alive for as long as a clock uses the record.
    pjmedia_clock_timer rec{&get_ts, &get_freq, &sleep, this};
};

struct Tick
{
    pj_uint64_t at_ms;      /* fake time when called */
    pj_uint64_t ts;         /* media timestamp handed over */
    // Compared by tests to prove which thread made the callback.
    pj_thread_t *thread;
};

// Loads a clock field that another thread may be writing. The const_cast is needed because
// atomic_ref is given a non-const type; the field is only read. T must be trivially copyable.
template <typename T>
T shared_read(const T &field)
{
    return std::atomic_ref<T>(const_cast<T &>(field)).load();
}

class ClockTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_clock_set_timer(&time_.rec), PJ_SUCCESS);
    }
    // The clock goes first because its thread reads time through time_; the timer is taken out
    // after that. A test that destroys clock_ itself must set it to null, or it would be destroyed
    // a second time here.
    void TearDown() override
    {
        if (clock_) {
            EXPECT_EQ(pjmedia_clock_destroy(clock_), PJ_SUCCESS);
        }
        pjmedia_clock_set_timer(nullptr);
        EngineTest::TearDown();
    }

    /* 8 kHz, 20 ms ticks: 160 units per tick. */
    void create_20ms(unsigned options = 0)
    {
        ASSERT_EQ(pjmedia_clock_create(pool(), 8000, 1, 160, options, &on_tick, this, &clock_),
                  PJ_SUCCESS);
    }

    // Runs on the clock thread. The script is called after the lock is released: a script that
    // holds the callback would otherwise block wait_ticks and ticks, and the test thread could
    // never go on to stop the clock.
    static void on_tick(const pj_timestamp *ts, void *user)
    {
        ClockTest *t = static_cast<ClockTest *>(user);
        size_t index;
        {
            std::lock_guard<std::mutex> g(t->mu_);
            index = t->ticks_.size();
            // The time is taken before the script runs, so a delay made by a script shows only in
            // later ticks.
            t->ticks_.push_back({t->time_.now_ms(), ts->u64, pj_thread_this()});
        }
        t->cv_.notify_all();
        if (t->script_)
            t->script_(index);
    }

    /* Waits for the clock thread's n-th tick; the timeout only guards
     * against a hang, no timing depends on it. */
    bool wait_ticks(size_t n)
    {
        // The predicate is tested before waiting, so ticks that came earlier count too. Returns
        // false if fewer than n have come after 10 real seconds.
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, 10s, [&] { return ticks_.size() >= n; });
    }

    // Returns a copy, so the caller can look through it while the clock thread goes on adding
    // ticks.
    std::vector<Tick> ticks()
    {
        std::lock_guard<std::mutex> g(mu_);
        return ticks_;
    }

    /* For a callback that must not return until the clock is stopped. */
    void hold_until_quitting()
    {
        // Spins until a stop or destroy from another thread sets quitting. The atomic read makes
        // that write visible to the loop.
        while (!shared_read(clock_->quitting))
            std::this_thread::yield();
    }

    FakeTime time_;
    pjmedia_clock *clock_ = nullptr;
    // Not guarded by mu_, so it may be set only while no clock thread can call on_tick: before a
    // start, or after a stop that joined the thread.
    std::function<void(size_t)> script_;
    // Guards ticks_, which the clock thread fills and the test thread reads.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Tick> ticks_;
};

/* --- creation ----------------------------------------------------------- */

struct CreateCase
{
    const char *name;
    // False passes a null pointer for that argument.
    bool with_pool, with_out;
    unsigned rate, channels, spf;
    pj_status_t status;
};

// GoogleTest finds this by argument type and prints the case name in place of the raw bytes.
void PrintTo(const CreateCase &c, std::ostream *os) { *os << c.name; }

// The first row is the valid baseline. The next five each spoil a single argument; the last two
// have only usable arguments and spoil the interval derived from them, such as 1 sample at
// 2,000,000 Hz, which is 0.5 us and truncates to 0.
const CreateCase kCreateCases[] = {
    {"valid", true, true, 8000, 1, 160, PJ_SUCCESS},
    {"no_pool", false, true, 8000, 1, 160, PJ_EINVAL},
    {"no_out", true, false, 8000, 1, 160, PJ_EINVAL},
    {"zero_rate", true, true, 0, 1, 160, PJ_EINVAL},
    {"zero_channels", true, true, 8000, 0, 160, PJ_EINVAL},
    {"zero_samples", true, true, 8000, 1, 0, PJ_EINVAL},
    /* Below one microsecond per tick. */
    {"interval_rounds_to_zero", true, true, 2000000, 1, 1, PJ_EINVAL},
    /* 4e15 us does not fit the 32-bit interval. */
    {"interval_past_32_bits", true, true, 1, 1, 0xFFFFFFFFu, PJ_EINVAL},
};

class ClockCreate : public ClockTest, public ::testing::WithParamInterface<CreateCase>
{
};

TEST_P(ClockCreate, ChecksArgumentsBeforeDividing)
{
    const CreateCase &c = GetParam();
    // Starts as null so that a refused call can be seen to have left the output alone.
    pjmedia_clock *clk = nullptr;
    pj_status_t st = pjmedia_clock_create(c.with_pool ? pool() : nullptr, c.rate, c.channels,
                                          c.spf, 0, &on_tick, this,
                                          c.with_out ? &clk : nullptr);
    EXPECT_EQ(st, c.status);
    if (st == PJ_SUCCESS) {
        ASSERT_NE(clk, nullptr);
        // This clock is held in a local variable, so TearDown would not destroy it.
        EXPECT_EQ(pjmedia_clock_destroy(clk), PJ_SUCCESS);
    } else {
        EXPECT_EQ(clk, nullptr);
    }
}

// The case name becomes part of the test name, so names must be unique and keep to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ClockCreate, ::testing::ValuesIn(kCreateCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(ClockTest, Create2RefusesZeroAndOversizedParams)
{
    pjmedia_clock *clk = nullptr;
    // The fields are the interval in microseconds and the clock rate. For the last one the
    // increment would be 4e9 x 4e9 / 10^6 = 1.6e13 units per tick, far past 32 bits.
    const pjmedia_clock_param zero_interval = {0, 8000}, zero_rate = {20000, 0},
                              huge_increment = {4000000000u, 4000000000u};
    EXPECT_EQ(pjmedia_clock_create2(pool(), nullptr, 0, &on_tick, this, &clk), PJ_EINVAL);
    EXPECT_EQ(pjmedia_clock_create2(pool(), &zero_interval, 0, &on_tick, this, &clk), PJ_EINVAL);
    EXPECT_EQ(pjmedia_clock_create2(pool(), &zero_rate, 0, &on_tick, this, &clk), PJ_EINVAL);
    EXPECT_EQ(pjmedia_clock_create2(pool(), &huge_increment, 0, &on_tick, this, &clk),
              PJ_EINVAL);
    EXPECT_EQ(clk, nullptr);
}

/* --- parameters --------------------------------------------------------- */

struct ParamCase
{
    const char *name;
    pj_uint64_t freq;       /* counter of the platform */
    pjmedia_clock_param in;
    // Expected timestamp units per tick, interval times rate over 10^6, truncated.
    pj_uint32_t ts_inc;
    // Expected from get_param, where the rate is worked back from the truncated increment.
    pjmedia_clock_param out;
};

void PrintTo(const ParamCase &c, std::ostream *os) { *os << c.name; }

// For audio 20,000 x 8,000 / 10^6 = 160 is exact and the rate comes back as 8000. For video 5,999
// x 10^6 / 66,666 = 89,985.9, which truncates to 89,985 rather than 90,000.
const ParamCase kParamCases[] = {
    {"audio_8k_20ms_us_counter", 1000000, {20000, 8000}, 160, {20000, 8000}},
    {"audio_8k_20ms_ns_counter", 1000000000, {20000, 8000}, 160, {20000, 8000}},
    {"audio_8k_20ms_100ns_counter", 10000000, {20000, 8000}, 160, {20000, 8000}},
    /* 66,666 x 90,000 / 10^6 = 5,999.94: the increment truncates. */
    {"video_15fps", 1000000000, {66666, 90000}, 5999, {66666, 89985}},
};

class ClockParam : public ClockTest, public ::testing::WithParamInterface<ParamCase>
{
};

TEST_P(ClockParam, IntervalAndIncrementRoundTrip)
{
    const ParamCase &c = GetParam();
    FakeTime t(c.freq);
    ASSERT_EQ(pjmedia_clock_set_timer(&t.rec), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_clock_create2(pool(), &c.in, 0, &on_tick, this, &clock_), PJ_SUCCESS);
    EXPECT_EQ(clock_->timestamp_inc, c.ts_inc);
    // The interval is kept in counts of the timer: 20,000 us at 10^9 Hz is 20,000,000 counts.
    EXPECT_EQ(clock_->interval.u64, c.in.usec_interval * c.freq / 1000000);
    // Half a second of counts, the lag beyond which the catch-up cases below expect ticks to be
    // skipped.
    EXPECT_EQ(clock_->max_jump, c.freq / 2);
    pjmedia_clock_param out = {};
    ASSERT_EQ(pjmedia_clock_get_param(clock_, &out), PJ_SUCCESS);
    EXPECT_EQ(out.usec_interval, c.out.usec_interval);
    EXPECT_EQ(out.clock_rate, c.out.clock_rate);
    // The clock is destroyed while its time source t still exists, and the null keeps TearDown
    // from destroying it again.
    EXPECT_EQ(pjmedia_clock_destroy(clock_), PJ_SUCCESS);
    clock_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockParam, ::testing::ValuesIn(kParamCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(ClockTest, ModifyRefusesZeroAndKeepsTheOldParams)
{
    create_20ms();
    const pjmedia_clock_param zero = {0, 8000};
    EXPECT_EQ(pjmedia_clock_modify(clock_, &zero), PJ_EINVAL);
    EXPECT_EQ(pjmedia_clock_modify(clock_, nullptr), PJ_EINVAL);
    pjmedia_clock_param out = {};
    // Neither refused call may have changed a part of the parameters.
    ASSERT_EQ(pjmedia_clock_get_param(clock_, &out), PJ_SUCCESS);
    EXPECT_EQ(out.usec_interval, 20000u);
    EXPECT_EQ(out.clock_rate, 8000u);
}

TEST_F(ClockTest, ModifyFromTheCallbackAppliesFromTheNextTick)
{
    create_20ms(PJMEDIA_CLOCK_NO_HIGHEST_PRIO);
    script_ = [this](size_t i) {
        if (i == 1) {
            // 40,000 us at 8000 Hz makes 320 units per tick in place of 160.
            const pjmedia_clock_param p = {40000, 8000};
            EXPECT_EQ(pjmedia_clock_modify(clock_, &p), PJ_SUCCESS);
        }
        if (i == 3) {
            EXPECT_EQ(pjmedia_clock_stop(clock_), PJ_SUCCESS);
        }
    };
    ASSERT_EQ(pjmedia_clock_start(clock_, "clk"), PJ_SUCCESS);
    ASSERT_TRUE(wait_ticks(4));
    auto t = ticks();
    // Exactly four, even if the last script is still running: the next tick cannot come before
    // that callback returns, and by then it has stopped the clock.
    ASSERT_EQ(t.size(), 4u);
    // The change is made inside the tick at 40 ms, before the timestamp steps. The step after it
    // is therefore already the new one: 160 + 320 = 480 at 80 ms, then 800 at 120 ms.
    const pj_uint64_t at[] = {20, 40, 80, 120}, ts[] = {0, 160, 480, 800};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t[i].at_ms, at[i]) << i;
        EXPECT_EQ(t[i].ts, ts[i]) << i;
    }
}

/* --- ticking ------------------------------------------------------------ */

struct CatchUpCase
{
    const char *name;
    pj_uint64_t slow_ms;            /* the third callback takes this long */
    // Its length also sets how many ticks the test lets the clock make.
    std::vector<pj_uint64_t> at_ms; /* fake time of every callback */
};

void PrintTo(const CatchUpCase &c, std::ostream *os) { *os << c.name; }

// Joins head, n copies of at and tail, for a burst of ticks that all come at the same fake time.
std::vector<pj_uint64_t> ticks_then(std::vector<pj_uint64_t> head, pj_uint64_t at, size_t n,
                                    std::vector<pj_uint64_t> tail)
{
    head.insert(head.end(), n, at);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The lag counts from the tick due at 80 ms. A 520 ms callback begun at 60 returns at 580, which
// is 500 behind and not past the limit, so the 26 ticks due from 80 to 580 all come at 580. With
// 521 ms the lag is 501, so a single tick comes at 581 and the next at 601.
const CatchUpCase kCatchUpCases[] = {
    /* Past 500 ms behind: one tick at once, then the schedule restarts. */
    {"stall_700ms_skips", 700, {20, 40, 60, 760, 780, 800, 820}},
    {"stall_521ms_skips", 521, {20, 40, 60, 581, 601, 621}},
    /* Within 500 ms every missed tick is made up at once. */
    {"stall_300ms_catches_up", 300, ticks_then({20, 40, 60}, 360, 15, {380, 400})},
    {"stall_520ms_still_catches_up", 520, ticks_then({20, 40, 60}, 580, 26, {600, 620})},
};

class ClockCatchUp : public ClockTest, public ::testing::WithParamInterface<CatchUpCase>
{
};

TEST_P(ClockCatchUp, SlowCallbackIsCaughtUpOrSkipped)
{
    const CatchUpCase &c = GetParam();
    create_20ms(PJMEDIA_CLOCK_NO_HIGHEST_PRIO);
    const size_t n = c.at_ms.size();
    script_ = [&](size_t i) {
        if (i == 2)
            time_.advance_ms(c.slow_ms);
        // Stopping inside the last expected tick makes the list exactly n long.
        if (i + 1 == n) {
            EXPECT_EQ(pjmedia_clock_stop(clock_), PJ_SUCCESS);
        }
    };
    ASSERT_EQ(pjmedia_clock_start(clock_, "clk"), PJ_SUCCESS);
    ASSERT_TRUE(wait_ticks(n));

    auto t = ticks();
    std::vector<pj_uint64_t> at;
    for (size_t i = 0; i < t.size(); ++i) {
        at.push_back(t[i].at_ms);
        // The timestamp steps by 160 per callback, not by elapsed time, so skipped ticks leave no
        // gap: after the 700 ms stall the tick at 760 ms still carries 480.
        EXPECT_EQ(t[i].ts, i * 160) << "tick " << i;
    }
    EXPECT_EQ(at, c.at_ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockCatchUp, ::testing::ValuesIn(kCatchUpCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(ClockTest, StopFromTheCallbackLeavesTheThreadIdleUntilRestart)
{
    create_20ms();
    // -1 marks that the script has not stored a result yet; atomic because the clock thread writes
    // it.
    std::atomic<int> stop_rc{-1};
    script_ = [&](size_t i) {
        if (i == 2)
            stop_rc = pjmedia_clock_stop(clock_);
        if (i == 4)
            pjmedia_clock_stop(clock_);
    };
    ASSERT_EQ(pjmedia_clock_start(clock_, "clk"), PJ_SUCCESS);
    ASSERT_TRUE(wait_ticks(3));
    pj_thread_t *const thread = clock_->thread;

    /* The thread cannot join itself: it stays, with the callback silent,
     * while it keeps sleeping through the schedule. */
    const pj_uint64_t stopped_at = time_.now_ms();
    // 1000 ms of fake time is room for 50 ticks, so a callback made while stopped would show. The
    // real-time limit only ends the loop if the thread has stopped sleeping.
    for (auto give_up = std::chrono::steady_clock::now() + 10s;
         time_.now_ms() < stopped_at + 1000 && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::yield();
    EXPECT_EQ(stop_rc.load(), PJ_SUCCESS);
    EXPECT_GE(time_.now_ms(), stopped_at + 1000) << "idle thread did not keep its schedule";
    EXPECT_NE(thread, nullptr);
    EXPECT_FALSE(shared_read(clock_->running));
    EXPECT_EQ(ticks().size(), 3u) << "called back while stopped";

    /* A restart wakes the same thread; the timestamp goes on from the
     * stopping tick. */
    ASSERT_EQ(pjmedia_clock_start(clock_, "clk"), PJ_SUCCESS);
    EXPECT_EQ(clock_->thread, thread);
    ASSERT_TRUE(wait_ticks(5));
    auto t = ticks();
    EXPECT_EQ(t[3].thread, t[0].thread);
    EXPECT_EQ(t[3].ts, 3u * 160);
}

TEST_F(ClockTest, StopDuringTheCallbackFromAnotherThreadLeavesAtOnce)
{
    create_20ms();
    // Holding the third callback until quitting is set makes sure that the stop arrives during a
    // callback. It also requires stop to set quitting before it joins, or both threads would wait
    // forever.
    script_ = [this](size_t i) {
        if (i == 2)
            hold_until_quitting();
    };
    ASSERT_EQ(pjmedia_clock_start(clock_, "clk"), PJ_SUCCESS);
    ASSERT_TRUE(wait_ticks(3));

    EXPECT_EQ(pjmedia_clock_stop(clock_), PJ_SUCCESS);
    EXPECT_EQ(clock_->thread, nullptr) << "joined";
    // The timestamp stays at 320, whereas a stop made by the callback itself lets the step happen
    // and goes on with 480.
    EXPECT_EQ(clock_->timestamp.u64, 2u * 160) << "no step after the interrupted callback";
    EXPECT_EQ(ticks().size(), 3u);

    /* A stopped clock starts again on a new thread. */
    script_ = [this](size_t i) {
        // ticks_ is not cleared by the restart, so the first tick of the new thread has index 3.
        if (i == 3)
            pjmedia_clock_stop(clock_);
    };
    ASSERT_EQ(pjmedia_clock_start(clock_, "clk2"), PJ_SUCCESS);
    // Holds even if the fourth tick has already stopped the clock, since a stop from the callback
    // leaves the thread in place.
    EXPECT_NE(clock_->thread, nullptr);
    ASSERT_TRUE(wait_ticks(4));
    // Timestamp 320 is handed over a second time, because the interrupted tick never stepped it.
    EXPECT_EQ(ticks()[3].ts, 2u * 160);
}

TEST_F(ClockTest, StartingARunningClockMakesNoSecondThread)
{
    create_20ms();
    // The held callback keeps the list at three ticks while it is checked.
    script_ = [this](size_t i) {
        if (i == 2)
            hold_until_quitting();
    };
    ASSERT_EQ(pjmedia_clock_start(clock_, "vid_clk"), PJ_SUCCESS);
    pj_thread_t *const thread = clock_->thread;
    ASSERT_NE(thread, nullptr);
    EXPECT_STREQ(pj_thread_get_name(thread), "vid_clk");
    EXPECT_EQ(pjmedia_clock_start(clock_, "other"), PJ_SUCCESS);
    EXPECT_EQ(clock_->thread, thread);

    ASSERT_TRUE(wait_ticks(3));
    for (const Tick &t : ticks())
        EXPECT_EQ(t.thread, thread);
    /* TearDown's destroy releases the held callback. */
}

TEST_F(ClockTest, DestroyFromTheCallbackIsRefused)
{
    create_20ms();
    std::atomic<int> destroy_rc{-1};
    script_ = [&](size_t i) {
        if (i == 1) {
            // Destroying would mean that the clock thread waits for its own end, so the call has
            // to be refused and leave the clock whole.
            destroy_rc = pjmedia_clock_destroy(clock_);
            pjmedia_clock_stop(clock_);
        }
    };
    ASSERT_EQ(pjmedia_clock_start(clock_, "clk"), PJ_SUCCESS);
    ASSERT_TRUE(wait_ticks(2));
    /* The tick is recorded before the script runs: wait for its result. */
    for (auto give_up = std::chrono::steady_clock::now() + 10s;
         destroy_rc.load() == -1 && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::yield();
    EXPECT_EQ(destroy_rc.load(), PJ_EINVALIDOP);
    EXPECT_NE(clock_->pool, nullptr) << "still usable";
    EXPECT_NE(clock_->lock, nullptr);
}

TEST_F(ClockTest, NoAsyncClockHasNoThread)
{
    create_20ms(PJMEDIA_CLOCK_NO_ASYNC);
    ASSERT_EQ(pjmedia_clock_start(clock_, "clk"), PJ_SUCCESS);
    EXPECT_EQ(clock_->thread, nullptr);
    // With no clock thread there is no other writer, so a plain read is enough here.
    EXPECT_TRUE(clock_->running);
    EXPECT_EQ(pjmedia_clock_stop(clock_), PJ_SUCCESS);
    EXPECT_FALSE(clock_->running);
}

TEST_F(ClockTest, NullClockIsRefused)
{
    // Left unset on purpose of the null checks: the clock pointer has to be refused before p is
    // read.
    pjmedia_clock_param p;
    EXPECT_EQ(pjmedia_clock_start(nullptr, "x"), PJ_EINVAL);
    EXPECT_EQ(pjmedia_clock_stop(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_clock_destroy(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_clock_modify(nullptr, &p), PJ_EINVAL);
    EXPECT_EQ(pjmedia_clock_get_param(nullptr, &p), PJ_EINVAL);
}

/* --- clock source ------------------------------------------------------- */

TEST_F(ClockTest, ClockSourceExtrapolatesFromTheLastUpdate)
{
    pjmedia_clock_src src;
    ASSERT_EQ(pjmedia_clock_src_init(&src, PJMEDIA_TYPE_VIDEO, 90000, 33333), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_clock_src_get_time_msec(&src), 0u);

    // Time that passes before the update must not count; only the 100 ms after it do.
    time_.advance_ms(5000);
    pj_timestamp ts;
    ts.u64 = 1000;
    ASSERT_EQ(pjmedia_clock_src_update(&src, &ts), PJ_SUCCESS);
    time_.advance_ms(100);
    pj_timestamp now = {};
    ASSERT_EQ(pjmedia_clock_src_get_current_timestamp(&src, &now), PJ_SUCCESS);
    // 100 ms at 90,000 Hz are 9,000 units, so the timestamp is 10,000, and 10,000 x 1000 / 90,000
    // gives 111 ms.
    EXPECT_EQ(now.u64, 1000u + 90u * 100);
    EXPECT_EQ(pjmedia_clock_src_get_time_msec(&src), 10000u * 1000 / 90000);

    /* An update without a timestamp only restarts the extrapolation. */
    ASSERT_EQ(pjmedia_clock_src_update(&src, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_clock_src_get_current_timestamp(&src, &now), PJ_SUCCESS);
    // The stored timestamp is still 1000 and no time has passed since the update, so the earlier
    // extrapolation was not saved.
    EXPECT_EQ(now.u64, 1000u);
}

TEST_F(ClockTest, ClockSourceTimeOfLargeTimestampsDividesFirst)
{
    pjmedia_clock_src src;
    ASSERT_EQ(pjmedia_clock_src_init(&src, PJMEDIA_TYPE_AUDIO, 48000, 20000), PJ_SUCCESS);
    pj_timestamp ts;
    ts.u64 = (pj_uint64_t)1 << 54;  /* x 1000 would overflow 64 bits */
    ASSERT_EQ(pjmedia_clock_src_update(&src, &ts), PJ_SUCCESS);
    // Fake time stands still, so nothing is extrapolated. Dividing first drops the part below a
    // whole second, and the cast keeps the low 32 bits.
    EXPECT_EQ(pjmedia_clock_src_get_time_msec(&src),
              (pj_uint32_t)(ts.u64 / 48000 * 1000));
    ts.u64 = ((pj_uint64_t)1 << 54) - 1;
    ASSERT_EQ(pjmedia_clock_src_update(&src, &ts), PJ_SUCCESS);
    // One below 2^54 the expected value multiplies first and so keeps the milliseconds.
    EXPECT_EQ(pjmedia_clock_src_get_time_msec(&src), (pj_uint32_t)(ts.u64 * 1000 / 48000));
}

TEST_F(ClockTest, ClockSourceWithoutRateIsRefusedNotDivided)
{
    // Zeroed, so its clock rate is 0 and the time query below must return 0 without dividing by
    // it.
    pjmedia_clock_src src = {};
    EXPECT_EQ(pjmedia_clock_src_init(&src, PJMEDIA_TYPE_AUDIO, 0, 20000), PJ_EINVAL);
    EXPECT_EQ(pjmedia_clock_src_init(nullptr, PJMEDIA_TYPE_AUDIO, 8000, 20000), PJ_EINVAL);
    EXPECT_EQ(pjmedia_clock_src_get_time_msec(&src), 0u);
    EXPECT_EQ(pjmedia_clock_src_get_time_msec(nullptr), 0u);
    EXPECT_EQ(pjmedia_clock_src_update(nullptr, nullptr), PJ_EINVAL);
}

TEST_F(ClockTest, TimerWithoutOperationsIsRefused)
{
    // A copy, so the record installed by SetUp keeps its sleep function.
    pjmedia_clock_timer broken = time_.rec;
    broken.sleep_msec = nullptr;
    EXPECT_EQ(pjmedia_clock_set_timer(&broken), PJ_EINVAL);
}

} // namespace
