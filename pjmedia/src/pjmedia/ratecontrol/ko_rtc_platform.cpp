/*
 * Wraps the POSIX clock, processor-count, error-text and standard-error calls behind small
 * functions. The counter already runs in nanoseconds, and its frequency says so, which lets
 * callers use the general tick conversion unchanged. Wall time goes out as a file time and is
 * turned back into seconds and microseconds by a separate function.
 */
#include "ko_rtc_platform.h"

#include <pj/errno.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace ko_rtc {

namespace {

constexpr uint64_t kNanosPerSec = 1000000000ULL;

/* strerror_r comes in two forms; each overload takes one. */
[[maybe_unused]] const char *error_text_of(int rc, const char *buf)
{
    return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char *error_text_of(const char *text, const char *)
{
    return text;
}

}  // namespace

pj_status_t ko_rtc_performance_counter(uint64_t *counter)
{
    if (!counter)
        return PJ_EINVAL;
    struct timespec ts;
    // The monotonic clock is not moved when the wall clock is set, so intervals stay valid.
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return PJ_RETURN_OS_ERROR(errno);
    *counter = static_cast<uint64_t>(ts.tv_sec) * kNanosPerSec +
               static_cast<uint64_t>(ts.tv_nsec);
    return PJ_SUCCESS;
}

uint64_t ko_rtc_performance_frequency()
{
    return kNanosPerSec;
}

int64_t ko_rtc_counter_to_nanos(uint64_t counter, uint64_t frequency)
{
    if (frequency == 0)
        return 0;
    /* counter * 10^9 overflows after minutes at common frequencies; the
     * remainder is below the frequency, and the product is widened for
     * frequencies above 18 GHz. */
    uint64_t whole = counter / frequency;
    // For 10 ticks at 3 per second, whole is 3 and rest is 1, giving 3000000000 + 333333333 ns.
    uint64_t rest = counter % frequency;
    uint64_t rest_ns = static_cast<uint64_t>(
        static_cast<unsigned __int128>(rest) * kNanosPerSec / frequency);
    return static_cast<int64_t>(whole * kNanosPerSec + rest_ns);
}

pj_status_t ko_rtc_precise_file_time(uint64_t *file_time)
{
    if (!file_time)
        return PJ_EINVAL;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return PJ_RETURN_OS_ERROR(errno);
    *file_time = kFileTimeTo1970 + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL +
                 static_cast<uint64_t>(ts.tv_nsec) / 100;
    return PJ_SUCCESS;
}

void ko_rtc_file_time_to_time_val(uint64_t file_time, int64_t *sec, int64_t *usec)
{
    /* Signed, so a file time before 1970 gives a negative time value. */
    int64_t since_1970 = static_cast<int64_t>(file_time - kFileTimeTo1970);
    if (sec)
        *sec = since_1970 / 10000000;
    if (usec)
        *usec = (since_1970 % 10000000) / 10;
}

int ko_rtc_logical_processors()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell, which becomes 1.
    return n > 0 ? static_cast<int>(n) : 1;
}

void ko_rtc_write_stderr(const char *text, size_t len)
{
    if (!text)
        return;
    // len sets how much is written, so text needs no terminator.
    fwrite(text, 1, len, stderr);
    fflush(stderr);
}

void ko_rtc_write_debugger(const char *, size_t)
{
}

void ko_rtc_error_text(int err, char *buf, size_t size)
{
    if (!buf || size == 0)
        return;
    buf[0] = '\0';
    char tmp[256];
    tmp[0] = '\0';
    // The return type of strerror_r picks the overload. The text may lie outside tmp, so the
    // returned pointer must be used.
    const char *text = error_text_of(strerror_r(err, tmp, sizeof(tmp)), tmp);
    if (!text)
        text = "";
    // A text too long for buf is cut short but still terminated.
    snprintf(buf, size, "%s", text);
}

}  // namespace ko_rtc
