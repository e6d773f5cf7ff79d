/* The few operating-system services the estimators' clock, log and system
 * information need, kept here so the rest of their code is portable. The
 * counter and file-time conversions are plain functions so their cases can
 * be checked without the system. */
#ifndef KO_RTC_PLATFORM_H
#define KO_RTC_PLATFORM_H

#include <pj/types.h>

#include <cstddef>
#include <cstdint>

namespace ko_rtc {

/* 100-ns intervals from 1 January 1601 to 1 January 1970. */
constexpr uint64_t kFileTimeTo1970 = 116444736000000000ULL;

/* A monotonic counter and its ticks per second (the frequency is read
 * once). */
pj_status_t ko_rtc_performance_counter(uint64_t *counter);
uint64_t ko_rtc_performance_frequency();

/* Counter ticks to nanoseconds without overflowing 64 bits for any
 * counter whose result fits: whole seconds and the remainder apart. A
 * frequency of 0 gives 0. */
int64_t ko_rtc_counter_to_nanos(uint64_t counter, uint64_t frequency);

/* The wall clock as a file time: 100-ns intervals since 1601. */
pj_status_t ko_rtc_precise_file_time(uint64_t *file_time);

/* A file time to seconds and microseconds since 1970. */
void ko_rtc_file_time_to_time_val(uint64_t file_time, int64_t *sec, int64_t *usec);

/* The logical processors online; at least 1. */
int ko_rtc_logical_processors();

/* Writes to standard error and flushes; the debugger channel has no
 * counterpart here. */
void ko_rtc_write_stderr(const char *text, size_t len);
void ko_rtc_write_debugger(const char *text, size_t len);

/* The C library's text for err into buf (always terminated); the system
 * table is the same one here. */
void ko_rtc_error_text(int err, char *buf, size_t size);

}  // namespace ko_rtc

#endif
