/* The engine's one logging function and its level gate.
 *
 * Every line goes through pj_log(): it is dropped above the process-wide
 * maximum level, built on the calling thread's stack in the decoration
 * layout, and handed to a single writer callback. The level, decoration,
 * writer and clock may be changed on any thread while others log. */
#ifndef __PJ_LOG_H__
#define __PJ_LOG_H__

#include <pj/types.h>
#include <stdarg.h>

PJ_BEGIN_DECL

/* Parts of the line layout, written in the order the bits are tested by
 * pj_log(), not in bit order. */
enum pj_log_decoration
{
    PJ_LOG_HAS_DAY_NAME     = 0x0001,
    PJ_LOG_HAS_YEAR         = 0x0002,
    PJ_LOG_HAS_MONTH        = 0x0004,
    PJ_LOG_HAS_DAY_OF_MON   = 0x0008,
    PJ_LOG_HAS_TIME         = 0x0010,
    PJ_LOG_HAS_MICRO_SEC    = 0x0020,   /* milliseconds, despite the name */
    PJ_LOG_HAS_SENDER       = 0x0040,
    PJ_LOG_HAS_NEWLINE      = 0x0080,
    PJ_LOG_HAS_CR           = 0x0100,
    PJ_LOG_HAS_SPACE        = 0x0200,
    PJ_LOG_HAS_COLOR        = 0x0400,   /* kept for callers; ignored */
    PJ_LOG_HAS_LEVEL_TEXT   = 0x0800,
    PJ_LOG_HAS_THREAD_ID    = 0x1000,
    PJ_LOG_HAS_THREAD_SWC   = 0x2000,
    PJ_LOG_HAS_INDENT       = 0x4000,
    PJ_LOG_HAS_LEVEL_PREFIX = 0x8000
};

/* The default decoration: time, milliseconds, sender, newline, space,
 * colour, thread-switch mark and indent. */
#define PJ_LOG_DEFAULT_DECOR 0x66f0u

/* Size of the line buffer, prefix and line end included. */
#define PJ_LOG_MAX_SIZE 4000

/* Width of the sender and thread-name columns. */
#define PJ_LOG_SENDER_WIDTH 22
#define PJ_LOG_THREAD_WIDTH 12

/* A log statement tests the level first, so the arguments of a dropped line
 * are neither evaluated nor formatted. A statement above PJ_LOG_MAX_LEVEL
 * is no code at all, not even the level test: trace lines sit in paths as
 * hot as every mutex lock. The level must be a literal 1..6. */
#define PJ_LOG(level, arg) pj_log_gate_##level(arg)

#define PJ_LOG_GATE_(level, arg) \
    do { \
        if ((level) <= pj_log_get_level()) { \
            pj_log_wrapper_##level(arg); \
        } \
    } while (0)
#define PJ_LOG_DROPPED_(arg) do { } while (0)

#if defined(__GNUC__)
#  define PJ_LOG_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#  define PJ_LOG_PRINTF(fmt, first)
#endif

typedef void pj_log_func(int level, const char *data, int len);

/* The default writer: the line to standard output. */
PJ_DECL(void) pj_log_write(int level, const char *buffer, int len);

PJ_DECL(void) pj_log(const char *sender, int level, const char *format,
                     va_list marker);

PJ_DECL(void) pj_log_set_log_func(pj_log_func *func);
PJ_DECL(pj_log_func *) pj_log_get_log_func(void);
PJ_DECL(void) pj_log_set_level(int level);
PJ_DECL(int) pj_log_get_level(void);
PJ_DECL(void) pj_log_set_decor(unsigned decor);
PJ_DECL(unsigned) pj_log_get_decor(void);
PJ_DECL(pj_status_t) pj_log_init(void);

/* The wall clock that stamps lines (UTC). Tests put a fixed clock here;
 * NULL restores the system clock. */
typedef void pj_log_clock_func(pj_time_val *now);
PJ_DECL(void) pj_log_set_clock(pj_log_clock_func *func);

PJ_DECL(void) pj_log_1(const char *src, const char *format, ...)
    PJ_LOG_PRINTF(2, 3);
PJ_DECL(void) pj_log_2(const char *src, const char *format, ...)
    PJ_LOG_PRINTF(2, 3);
PJ_DECL(void) pj_log_3(const char *src, const char *format, ...)
    PJ_LOG_PRINTF(2, 3);
PJ_DECL(void) pj_log_4(const char *src, const char *format, ...)
    PJ_LOG_PRINTF(2, 3);
PJ_DECL(void) pj_log_5(const char *src, const char *format, ...)
    PJ_LOG_PRINTF(2, 3);
PJ_DECL(void) pj_log_6(const char *src, const char *format, ...)
    PJ_LOG_PRINTF(2, 3);

#if PJ_LOG_MAX_LEVEL >= 1
#  define pj_log_wrapper_1(arg) pj_log_1 arg
#  define pj_log_gate_1(arg) PJ_LOG_GATE_(1, arg)
#else
#  define pj_log_wrapper_1(arg)
#  define pj_log_gate_1(arg) PJ_LOG_DROPPED_(arg)
#endif
#if PJ_LOG_MAX_LEVEL >= 2
#  define pj_log_wrapper_2(arg) pj_log_2 arg
#  define pj_log_gate_2(arg) PJ_LOG_GATE_(2, arg)
#else
#  define pj_log_wrapper_2(arg)
#  define pj_log_gate_2(arg) PJ_LOG_DROPPED_(arg)
#endif
#if PJ_LOG_MAX_LEVEL >= 3
#  define pj_log_wrapper_3(arg) pj_log_3 arg
#  define pj_log_gate_3(arg) PJ_LOG_GATE_(3, arg)
#else
#  define pj_log_wrapper_3(arg)
#  define pj_log_gate_3(arg) PJ_LOG_DROPPED_(arg)
#endif
#if PJ_LOG_MAX_LEVEL >= 4
#  define pj_log_wrapper_4(arg) pj_log_4 arg
#  define pj_log_gate_4(arg) PJ_LOG_GATE_(4, arg)
#else
#  define pj_log_wrapper_4(arg)
#  define pj_log_gate_4(arg) PJ_LOG_DROPPED_(arg)
#endif
#if PJ_LOG_MAX_LEVEL >= 5
#  define pj_log_wrapper_5(arg) pj_log_5 arg
#  define pj_log_gate_5(arg) PJ_LOG_GATE_(5, arg)
#else
#  define pj_log_wrapper_5(arg)
#  define pj_log_gate_5(arg) PJ_LOG_DROPPED_(arg)
#endif
#if PJ_LOG_MAX_LEVEL >= 6
#  define pj_log_wrapper_6(arg) pj_log_6 arg
#  define pj_log_gate_6(arg) PJ_LOG_GATE_(6, arg)
#else
#  define pj_log_wrapper_6(arg)
#  define pj_log_gate_6(arg) PJ_LOG_DROPPED_(arg)
#endif

PJ_END_DECL

#endif /* __PJ_LOG_H__ */
