/*
 * Supplies monotonic time, wall-clock time and NTP time, either from the system or from a
 * simulated clock installed for the whole process. TimeNanos is the root of the monotonic
 * readings, and system_time_val that of the real clock's wall time, from which its NTP values are
 * computed. Both look up the test clock on each call, so installing one also changes what the
 * shared RealTimeClock returns.
 */
#include <pjmedia/ratecontrol/ko_rtc_clock.h>

#include "ko_rtc_platform.h"

#include <new>

namespace ko_rtc {

namespace {

std::atomic<SimulatedClock *> g_test_clock{nullptr};
// Created on first request and then kept; no code here deletes the published clock.
std::atomic<Clock *> g_real_clock{nullptr};

int64_t system_nanos()
{
    /* The frequency never changes while the process runs. */
    static const uint64_t frequency = ko_rtc_performance_frequency();
    uint64_t counter = 0;
    if (ko_rtc_performance_counter(&counter) != PJ_SUCCESS)
        return 0;
    return ko_rtc_counter_to_nanos(counter, frequency);
}

TimeVal system_time_val()
{
    SimulatedClock *sim = g_test_clock.load(std::memory_order_acquire);
    if (sim)
        return sim->CurrentTimeVal();
    // Preset to the 1970 epoch: a failed read leaves it unchanged, and the result is then time 0.
    uint64_t file_time = kFileTimeTo1970;
    (void)ko_rtc_precise_file_time(&file_time);
    TimeVal tv{0, 0};
    ko_rtc_file_time_to_time_val(file_time, &tv.sec, &tv.usec);
    return tv;
}

/* NTP seconds and the fraction of a second, as a double, of a time value;
 * a fraction outside (-1, 1) moves a whole second. */
void ntp_parts(const TimeVal &tv, uint32_t *sec, double *frac)
{
    // Unsigned 32-bit arithmetic, so NTP seconds wrap modulo 2^32.
    uint32_t s = static_cast<uint32_t>(tv.sec) + kNtpJan1970;
    double f = static_cast<double>(tv.usec) / 1e6;
    if (f >= 1.0) {
        ++s;
        f -= 1.0;
    } else if (f < -1.0) {
        --s;
        f += 1.0;
    }
    *sec = s;
    *frac = f;
}

}  // namespace

NtpTime NtpFromTimeVal(const TimeVal &tv)
{
    uint32_t sec;
    double f;
    ntp_parts(tv, &sec, &f);
    // Scales the fraction to units of 2^-32 s: 500000 microseconds become 0.5 and then 2147483648.
    return NtpTime{sec, static_cast<uint32_t>(f * 4294967296.0 + 0.5)};
}

int64_t NtpMillisFromTimeVal(const TimeVal &tv)
{
    uint32_t sec;
    double f;
    ntp_parts(tv, &sec, &f);
    // Adding 0.5 rounds to the nearest millisecond: 1600 microseconds give 2, not 1.
    return 1000 * static_cast<int64_t>(sec) + static_cast<int64_t>(1000.0 * f + 0.5);
}

SimulatedClock *SetClockForTesting(SimulatedClock *clock)
{
    // Returns the clock that was installed before, so a caller can put it back; null returns to
    // system time. Ownership is not taken, so the clock must outlive any call that may have loaded
    // it.
    return g_test_clock.exchange(clock, std::memory_order_acq_rel);
}

int64_t TimeNanos()
{
    SimulatedClock *sim = g_test_clock.load(std::memory_order_acquire);
    return sim ? sim->TimeInNanoseconds() : system_nanos();
}

int64_t TimeMicros()
{
    return TimeNanos() / 1000;
}

int64_t TimeMillis()
{
    return TimeNanos() / 1000000;
}

int64_t SystemTimeMillis()
{
    // Monotonic time like TimeMillis, not the wall clock.
    return TimeMillis();
}

Clock *Clock::GetRealTimeClock()
{
    Clock *clock = g_real_clock.load(std::memory_order_acquire);
    if (clock)
        return clock;
    /* Racing first callers each make one; the loser frees its own. */
    Clock *mine = new (std::nothrow) RealTimeClock();
    if (!mine)
        return nullptr;
    Clock *expected = nullptr;
    if (!g_real_clock.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
        delete mine;
        // The failed exchange has written the winner's pointer into expected.
        return expected;
    }
    return mine;
}

int64_t RealTimeClock::TimeInMilliseconds()
{
    return TimeMillis();
}

int64_t RealTimeClock::TimeInMicroseconds()
{
    return TimeMicros();
}

TimeVal RealTimeClock::CurrentTimeVal()
{
    return system_time_val();
}

NtpTime RealTimeClock::CurrentNtpTime(uint32_t *seconds, uint32_t *fractions)
{
    NtpTime ntp = NtpFromTimeVal(CurrentTimeVal());
    if (seconds)
        *seconds = ntp.seconds;
    if (fractions)
        *fractions = ntp.fractions;
    return ntp;
}

int64_t RealTimeClock::CurrentNtpInMilliseconds()
{
    return NtpMillisFromTimeVal(CurrentTimeVal());
}

TimeVal SimulatedClock::CurrentTimeVal()
{
    int64_t us = TimeInMicroseconds();
    // 2500000 microseconds split into 2 s and 500000.
    return TimeVal{us / 1000000, us % 1000000};
}

NtpTime SimulatedClock::CurrentNtpTime(uint32_t *seconds, uint32_t *fractions)
{
    NtpTime ntp = NtpFromTimeVal(CurrentTimeVal());
    if (seconds)
        *seconds = ntp.seconds;
    if (fractions)
        *fractions = ntp.fractions;
    return ntp;
}

int64_t SimulatedClock::CurrentNtpInMilliseconds()
{
    return NtpMillisFromTimeVal(CurrentTimeVal());
}

}  // namespace ko_rtc
