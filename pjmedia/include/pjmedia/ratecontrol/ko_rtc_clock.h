/* The clock of the delay-based estimators and of the code around them:
 * monotonic time in ms, us and ns, and the wall clock as a time value and
 * as NTP time.
 *
 * Everything reads time through one place: a test installs a
 * SimulatedClock with ko_rtc::SetClockForTesting, and from then on
 * TimeMillis/TimeMicros/TimeNanos and the process-wide real-time clock
 * follow it (the simulated wall clock is its time taken as time since
 * 1970). */
#ifndef KO_RTC_CLOCK_H
#define KO_RTC_CLOCK_H

#include <atomic>
#include <cstdint>

namespace ko_rtc {

/* Seconds and microseconds since 1 January 1970. */
struct TimeVal
{
    int64_t sec;
    int64_t usec;
};

/* Seconds since 1900 and the fraction of a second in units of 2^-32. */
struct NtpTime
{
    uint32_t seconds;
    uint32_t fractions;
};

/* Seconds from 1900 to 1970. */
constexpr uint32_t kNtpJan1970 = 2208988800u;

class Clock
{
public:
    virtual ~Clock() = default;
    virtual int64_t TimeInMilliseconds() = 0;
    virtual int64_t TimeInMicroseconds() = 0;
    /* Fills seconds and fractions (either may be NULL) and gives both. */
    virtual NtpTime CurrentNtpTime(uint32_t *seconds, uint32_t *fractions) = 0;
    virtual int64_t CurrentNtpInMilliseconds() = 0;
    virtual TimeVal CurrentTimeVal() = 0;

    /* The process-wide real-time clock: made on first use, never freed. */
    static Clock *GetRealTimeClock();
};

/* The system's counters (or the installed simulated clock). */
class RealTimeClock : public Clock
{
public:
    int64_t TimeInMilliseconds() override;
    int64_t TimeInMicroseconds() override;
    NtpTime CurrentNtpTime(uint32_t *seconds, uint32_t *fractions) override;
    int64_t CurrentNtpInMilliseconds() override;
    TimeVal CurrentTimeVal() override;
};

/* A clock that moves only when the test moves it; safe to read from any
 * thread while one thread advances it. */
class SimulatedClock : public Clock
{
public:
    explicit SimulatedClock(int64_t initial_us = 0) : now_ns_(initial_us * 1000) {}

    int64_t TimeInMilliseconds() override { return TimeInNanoseconds() / 1000000; }
    int64_t TimeInMicroseconds() override { return TimeInNanoseconds() / 1000; }
    int64_t TimeInNanoseconds() const { return now_ns_.load(std::memory_order_acquire); }
    NtpTime CurrentNtpTime(uint32_t *seconds, uint32_t *fractions) override;
    int64_t CurrentNtpInMilliseconds() override;
    TimeVal CurrentTimeVal() override;

    void AdvanceTimeMicroseconds(int64_t us) { AdvanceTimeNanoseconds(us * 1000); }
    void AdvanceTimeMilliseconds(int64_t ms) { AdvanceTimeNanoseconds(ms * 1000000); }
    void AdvanceTimeNanoseconds(int64_t ns)
    {
        now_ns_.fetch_add(ns, std::memory_order_acq_rel);
    }

private:
    std::atomic<int64_t> now_ns_;
};

/* Installs clock as the source of all time (NULL: the system again);
 * gives the one it replaces. The caller keeps it alive while installed. */
SimulatedClock *SetClockForTesting(SimulatedClock *clock);

/* Monotonic time; SystemTimeMillis is TimeMillis. */
int64_t TimeNanos();
int64_t TimeMicros();
int64_t TimeMillis();
int64_t SystemTimeMillis();
inline int64_t TimeDiff(int64_t a, int64_t b) { return a - b; }

/* The conversions of a time value to NTP time and to NTP milliseconds. */
NtpTime NtpFromTimeVal(const TimeVal &tv);
int64_t NtpMillisFromTimeVal(const TimeVal &tv);

}  // namespace ko_rtc

#endif
