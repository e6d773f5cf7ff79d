/*
 * Checks the time arithmetic, clock sources, core detection and log gate of the ko_rtc layer.
 * Conversions run through tables of worked values; the clock tests read real time or install a
 * simulated clock that the readers then follow. The log tests register sinks that keep the lines
 * they get, and count how often a streamed operand is evaluated. Clock, sink list and detection
 * count are shared by the whole process, so a test that installs a clock or sink takes it off
 * again at its end.
 */
#include "ko_test.h"

#include "ko_rtc_platform.h"

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/ratecontrol/ko_rtc_clock.h>
#include <pjmedia/ratecontrol/ko_rtc_logging.h>
#include <pjmedia/ratecontrol/ko_rtc_system_info.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

using ko_rtc::kFileTimeTo1970;

/* Runs fn on n threads released together. */
template <typename Fn>
void run_together(int n, Fn fn)
{
    // Start barrier: every thread counts itself in and spins until the count reaches n, so the
    // calls of fn overlap as closely as possible. Without it the first thread could be done before
    // the last one exists.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < n) {
            }
            fn(i);
        });
    // The threads hold ready and fn by reference, so they must be joined before this frame ends.
    // The joins also make their writes visible to the caller.
    for (std::thread &t : threads)
        t.join();
}

// A file time counts 100 ns ticks, ten to the microsecond. 105000000 ticks past the 1970 offset
// are 10.5 s, giving 10 and 500000.
TEST(KoRtcClock, FileTimeGivesSecondsAndMicrosecondsSince1970)
{
    struct Case
    {
        uint64_t file_time;
        int64_t sec;
        int64_t usec;
    } cases[] = {
        {kFileTimeTo1970, 0, 0},
        {kFileTimeTo1970 + 105000000, 10, 500000},
        {kFileTimeTo1970 + 19, 0, 1},                       /* 1.9 us: truncated */
        {kFileTimeTo1970 + 17000000000000000ULL, 1700000000, 0},
        {kFileTimeTo1970 - 10000000, -1, 0},                /* before 1970 */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file_time);
        int64_t sec = -99, usec = -99;
        ko_rtc::ko_rtc_file_time_to_time_val(c.file_time, &sec, &usec);
        EXPECT_EQ(sec, c.sec);
        EXPECT_EQ(usec, c.usec);
    }
}

// NTP seconds start in 1900, 2208988800 s before 1970, and the fraction counts 1/2^32 s: 500000 us
// is half of that range, 2147483648, and 1 us is 4294.97, rounded to 4295. 2085978496 + 2208988800
// is exactly 2^32, so the seconds wrap to 0 and the milliseconds come out as 0 too.
TEST(KoRtcClock, TimeValueGivesNtpTimeAndMilliseconds)
{
    struct Case
    {
        ko_rtc::TimeVal tv;
        uint32_t seconds;
        uint32_t fractions;
        int64_t ntp_ms;
    } cases[] = {
        {{0, 0}, 2208988800u, 0, 2208988800000LL},
        {{10, 500000}, 2208988810u, 2147483648u, (2208988800LL + 10) * 1000 + 500},
        {{0, 999999}, 2208988800u, 4294963001u, 2208988801000LL},   /* ms round up */
        {{0, 1}, 2208988800u, 4295u, 2208988800000LL},
        {{0, 1000000}, 2208988801u, 0, 2208988801000LL},            /* carried */
        /* 2036: the 32-bit NTP seconds wrap. */
        {{2085978496, 0}, 0u, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tv.sec);
        ko_rtc::NtpTime ntp = ko_rtc::NtpFromTimeVal(c.tv);
        EXPECT_EQ(ntp.seconds, c.seconds);
        EXPECT_EQ(ntp.fractions, c.fractions);
        EXPECT_EQ(ko_rtc::NtpMillisFromTimeVal(c.tv), c.ntp_ms);
    }
}

// Three days at 10 MHz are 2592000000000 ticks; times 1e9 that no longer fits 64 bits, so a plain
// multiply before the divide would fail here. In the 3579545 Hz case the counter is one tick,
// 279.4 ns, short of a full second, and truncation makes that 280.
TEST(KoRtcClock, CounterToNanosecondsKeepsLongUptimes)
{
    constexpr uint64_t kThreeDays = 3ULL * 86400;
    struct Case
    {
        uint64_t counter;
        uint64_t frequency;
        int64_t nanos;
    } cases[] = {
        {0, 10000000, 0},
        {1, 10000000, 100},
        {10000000ULL * kThreeDays + 1234567, 10000000,
         int64_t(kThreeDays) * 1000000000 + 123456700},
        {3579545ULL * kThreeDays + 3579544, 3579545, int64_t(kThreeDays + 1) * 1000000000 - 280},
        {1000000000ULL * 86400 * 365 * 50, 1000000000, 1000000000LL * 86400 * 365 * 50},
        {12345, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.counter);
        EXPECT_EQ(ko_rtc::ko_rtc_counter_to_nanos(c.counter, c.frequency), c.nanos);
    }
}

TEST(KoRtcClock, SystemTimeMovesForwardAndMatchesTheWallClock)
{
    int64_t a = ko_rtc::TimeNanos();
    int64_t b = ko_rtc::TimeNanos();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
    EXPECT_LE(ko_rtc::TimeMillis() - a / 1000000, 1000);
    EXPECT_EQ(ko_rtc::TimeDiff(b, a), b - a);

    ko_rtc::Clock *clock = ko_rtc::Clock::GetRealTimeClock();
    ASSERT_NE(clock, nullptr);
    ko_rtc::TimeVal tv = clock->CurrentTimeVal();
    EXPECT_NEAR(static_cast<double>(tv.sec), static_cast<double>(time(nullptr)), 2.0);
    EXPECT_GE(tv.usec, 0);
    EXPECT_LT(tv.usec, 1000000);
}

// SetClockForTesting returns the clock it replaces: nullptr here means none was installed, and at
// the end it hands back &sim. The real-time clock object follows the simulated one too while that
// is installed.
TEST(KoRtcClock, InstalledSimulatedClockDrivesEveryReader)
{
    ko_rtc::SimulatedClock sim(10500000);       /* 10.5 s */
    ASSERT_EQ(ko_rtc::SetClockForTesting(&sim), nullptr);
    ko_rtc::Clock *real = ko_rtc::Clock::GetRealTimeClock();
    ASSERT_NE(real, nullptr);

    EXPECT_EQ(ko_rtc::TimeMillis(), 10500);
    EXPECT_EQ(ko_rtc::TimeMicros(), 10500000);
    EXPECT_EQ(ko_rtc::TimeNanos(), 10500000000);
    EXPECT_EQ(ko_rtc::SystemTimeMillis(), 10500);
    EXPECT_EQ(real->TimeInMilliseconds(), 10500);
    uint32_t sec = 0, frac = 0;
    ko_rtc::NtpTime ntp = real->CurrentNtpTime(&sec, &frac);
    EXPECT_EQ(sec, 2208988810u);
    EXPECT_EQ(frac, 2147483648u);
    EXPECT_EQ(ntp.seconds, sec);
    EXPECT_EQ(ntp.fractions, frac);
    EXPECT_EQ(real->CurrentNtpInMilliseconds(), (2208988800LL + 10) * 1000 + 500);

    sim.AdvanceTimeMilliseconds(250);
    sim.AdvanceTimeMicroseconds(7);
    EXPECT_EQ(real->TimeInMicroseconds(), 10750007);
    ko_rtc::TimeVal tv = real->CurrentTimeVal();
    EXPECT_EQ(tv.sec, 10);
    EXPECT_EQ(tv.usec, 750007);

    // sim lives in this stack frame, so it has to be uninstalled before the test returns.
    // Afterwards the same clock object reads the system again: 1600000000 s is far beyond the
    // simulated 10 s.
    EXPECT_EQ(ko_rtc::SetClockForTesting(nullptr), &sim);
    EXPECT_GT(ko_rtc::TimeMicros(), 0);
    EXPECT_GT(real->CurrentTimeVal().sec, 1600000000);
}

TEST(KoRtcClock, RacingFirstCallersShareOneRealTimeClock)
{
    // One slot per thread, so the racing writes need no lock.
    std::vector<ko_rtc::Clock *> got(8, nullptr);
    run_together(8, [&](int i) { got[i] = ko_rtc::Clock::GetRealTimeClock(); });
    ASSERT_NE(got[0], nullptr);
    for (ko_rtc::Clock *c : got)
        EXPECT_EQ(c, got[0]);
    EXPECT_EQ(ko_rtc::Clock::GetRealTimeClock(), got[0]);
}

TEST(KoRtcClock, CoresAreDetectedOnceForRacingCallers)
{
    std::vector<int> got(8, 0);
    run_together(8, [&](int i) { got[i] = ko_rtc::SystemInfo::GetMaxCpuCores(); });
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (int n : got)
        EXPECT_EQ(n, online);
    EXPECT_EQ(get_number_of_cores(), static_cast<unsigned>(online));
    EXPECT_EQ(ko_rtc::SystemInfo::DetectionCount(), 1);
}

// Keeps each delivered line for comparison. It is registered by address, so it must be removed
// from the log before it is destroyed.
class RecordingSink : public ko_rtc::LogSink
{
public:
    void OnLogMessage(const std::string &message) override { lines.push_back(message); }
    std::vector<std::string> lines;
};

int g_built = 0;
int count_built()
{
    return ++g_built;
}

TEST(KoRtcLogging, ShippedGateBuildsNothing)
{
    EXPECT_EQ(ko_rtc::LogMessage::GetMinSeverity(), ko_rtc::LS_NONE);
    g_built = 0;
    KO_RTC_LOG(LS_SENSITIVE) << count_built();
    KO_RTC_LOG(LS_INFO) << count_built();
    KO_RTC_LOG(LS_ERROR) << count_built();
    KO_RTC_LOG_ERRNO(LS_ERROR, ENOENT) << count_built();
    EXPECT_EQ(g_built, 0);
    EXPECT_FALSE(ko_rtc::LogMessage::Loggable(ko_rtc::LS_ERROR));
    EXPECT_STREQ(ko_rtc::LogMessage::Tag(), "libjingle");
}

TEST(KoRtcLogging, SinksGetTheLinesAtOrAboveTheirSeverity)
{
    RecordingSink info, error;
    ko_rtc::LogMessage::AddLogToStream(&info, ko_rtc::LS_INFO);
    ko_rtc::LogMessage::AddLogToStream(&error, ko_rtc::LS_ERROR);
    // The gate sits at the lowest severity that some sink wants; the LS_VERBOSE line is dropped
    // before its operands run.
    EXPECT_EQ(ko_rtc::LogMessage::GetMinSeverity(), ko_rtc::LS_INFO);

    g_built = 0;
    KO_RTC_LOG(LS_VERBOSE) << "not built " << count_built();
    // line is the number of the LS_INFO statement that follows, and the expected texts use line,
    // line + 1 and line + 2. The three log statements must therefore stay on consecutive lines
    // directly below this one.
    int line = __LINE__ + 1;
    KO_RTC_LOG(LS_INFO) << "estimate " << 300000;
    KO_RTC_LOG_ERRNO(LS_ERROR, ENOENT) << "open";
    KO_RTC_LOG_HRESULT(LS_WARNING, EACCES) << "bind";
    EXPECT_EQ(g_built, 0);

    std::string file = "(ko_rtc_clock_test.cpp:";
    std::vector<std::string> want_info = {
        file + std::to_string(line) + "): estimate 300000\n",
        file + std::to_string(line + 1) + "): open : [0x00000002] " + strerror(ENOENT) + "\n",
        file + std::to_string(line + 2) + "): bind : [0x0000000d] " + strerror(EACCES) + "\n",
    };
    EXPECT_EQ(info.lines, want_info);
    EXPECT_EQ(error.lines, std::vector<std::string>{want_info[1]});

    ko_rtc::LogMessage::RemoveLogToStream(&info);
    EXPECT_EQ(ko_rtc::LogMessage::GetMinSeverity(), ko_rtc::LS_ERROR);
    ko_rtc::LogMessage::RemoveLogToStream(&error);
    EXPECT_EQ(ko_rtc::LogMessage::GetMinSeverity(), ko_rtc::LS_NONE);
    KO_RTC_LOG(LS_ERROR) << count_built();
    EXPECT_EQ(g_built, 0);
    EXPECT_EQ(info.lines.size(), 3u);
}

TEST(KoRtcLogging, CoreCountIsLoggedOnDetection)
{
    /* Each case runs in a fresh process under ctest; when another case
     * detected first, there is nothing left to see. */
    if (ko_rtc::SystemInfo::DetectionCount() > 0)
        GTEST_SKIP() << "cores already detected in this process";
    RecordingSink sink;
    ko_rtc::LogMessage::AddLogToStream(&sink, ko_rtc::LS_INFO);
    int cores = ko_rtc::SystemInfo::GetMaxCpuCores();
    // The second call reuses the detected count and must not log again: one line is expected for
    // both.
    ko_rtc::SystemInfo::GetMaxCpuCores();
    ko_rtc::LogMessage::RemoveLogToStream(&sink);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_NE(sink.lines[0].find("Available number of cores: " + std::to_string(cores)),
              std::string::npos);
}

}  // namespace
