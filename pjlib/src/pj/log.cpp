/* The engine's log line builder and level gate. */
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>
#include <pj/compat/stdarg.h>

#include <atomic>
#include <stdio.h>
#include <string.h>

namespace {

/* Any thread logs while another may change the settings, so every setting
 * is an atomic of its own; none depends on another, so relaxed order is
 * enough. */
std::atomic<int> log_max_level{4};
std::atomic<unsigned> log_decor{PJ_LOG_DEFAULT_DECOR};
std::atomic<pj_log_func *> log_writer{&pj_log_write};
/* The thread of the last line, for the thread-switch mark. */
std::atomic<pj_thread_t *> last_thread{nullptr};

void wall_clock(pj_time_val *tv)
{
    if (pj_gettimeofday(tv) != PJ_SUCCESS)
        tv->sec = tv->msec = 0;
}
std::atomic<pj_log_clock_func *> log_clock{&wall_clock};

/* Set while this thread builds a line, so that a line logged from inside
 * (the clock, say) is dropped instead of recursing. Per thread, so that one
 * thread's line never silences another's. */
thread_local bool t_suspended = false;
/* Indent of this thread's lines, in dots; nothing pushes one yet, so the
 * column stays empty. */
thread_local int t_indent = 0;

const char *const level_text[] = {
    "FATAL:", "ERROR:", " WARN:", " INFO:", "DEBUG:", "TRACE:", "DETRC:"
};
const char *const day_name[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };

int thread_indent(void)
{
    return t_indent > 80 ? 80 : (t_indent < 0 ? 0 : t_indent);
}

/* The current thread's record, or none for a thread the runtime does not
 * know (asking pj_thread_this() from such a thread is a runtime fault). */
pj_thread_t *this_thread(void)
{
    return pj_thread_is_registered() ? pj_thread_this() : nullptr;
}

/* Right-aligns text in a column of width, or keeps its first width chars. */
char *put_column(char *p, const char *text, size_t width)
{
    size_t len = strlen(text);
    if (len > width) {
        memcpy(p, text, width);
    } else {
        memset(p, ' ', width - len);
        memcpy(p + (width - len), text, len);
    }
    return p + width;
}

/* Seconds since the epoch as a UTC date and time; by arithmetic, as
 * gmtime_r takes the time zone lock on every call. */
void utc_breakdown(long secs, pj_parsed_time *pt)
{
    long days = secs / 86400, rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    pt->hour = (int)(rem / 3600);
    pt->min = (int)(rem / 60 % 60);
    pt->sec = (int)(rem % 60);
    long wday = (days + 4) % 7;     /* 1970-01-01 was a Thursday */
    pt->wday = (int)(wday < 0 ? wday + 7 : wday);

    /* Days to a civil date, with March as the first month of the year. */
    const long z = days + 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    pt->day = (int)(doy - (153 * mp + 2) / 5 + 1);
    pt->mon = (int)(mp < 10 ? mp + 2 : mp - 10);    /* 0 is January */
    pt->year = (int)(yoe + era * 400 + (pt->mon <= 1));
}

char *put_2d(char *p, unsigned v)
{
    p[0] = (char)('0' + (v / 10) % 10);
    p[1] = (char)('0' + v % 10);
    return p + 2;
}

} // namespace

PJ_DEF(void) pj_log_write(int level, const char *buffer, int len)
{
    PJ_UNUSED_ARG(level);
    PJ_UNUSED_ARG(len);
    printf("%s", buffer);
}

PJ_DEF(pj_status_t) pj_log_init(void)
{
    last_thread.store(nullptr, std::memory_order_relaxed);
    return PJ_SUCCESS;
}

PJ_DEF(void) pj_log_set_decor(unsigned decor)
{
    log_decor.store(decor, std::memory_order_relaxed);
}
PJ_DEF(unsigned) pj_log_get_decor(void)
{
    return log_decor.load(std::memory_order_relaxed);
}
PJ_DEF(void) pj_log_set_level(int level)
{
    log_max_level.store(level, std::memory_order_relaxed);
}
PJ_DEF(int) pj_log_get_level(void)
{
    return log_max_level.load(std::memory_order_relaxed);
}
PJ_DEF(void) pj_log_set_log_func(pj_log_func *func)
{
    log_writer.store(func, std::memory_order_relaxed);
}
PJ_DEF(pj_log_func *) pj_log_get_log_func(void)
{
    return log_writer.load(std::memory_order_relaxed);
}
PJ_DEF(void) pj_log_set_clock(pj_log_clock_func *func)
{
    log_clock.store(func ? func : &wall_clock, std::memory_order_relaxed);
}

PJ_DEF(void) pj_log(const char *sender, int level, const char *format,
                    va_list marker)
{
    if (level < 0 || level > log_max_level.load(std::memory_order_relaxed) ||
        t_suspended)
        return;

    t_suspended = true;

    pj_time_val now;
    (*log_clock.load(std::memory_order_relaxed))(&now);
    pj_parsed_time pt;
    utc_breakdown(now.sec, &pt);
    pt.msec = (int)now.msec;

    char log_buffer[PJ_LOG_MAX_SIZE];
    char *pre = log_buffer;
    const unsigned decor = log_decor.load(std::memory_order_relaxed);

    if (decor & PJ_LOG_HAS_LEVEL_PREFIX) {
        *pre++ = 'L';
        pre += pj_utoa((unsigned long)level, pre);
        *pre++ = ':';
    }
    if (decor & PJ_LOG_HAS_LEVEL_TEXT) {
        const char *t = (level <= 6) ? level_text[level] : "      ";
        memcpy(pre, t, 6);
        pre += 6;
    }
    if (decor & PJ_LOG_HAS_DAY_NAME) {
        memcpy(pre, day_name[(unsigned)pt.wday % 7], 3);
        pre += 3;
    }
    if (decor & PJ_LOG_HAS_YEAR) {
        if (pre != log_buffer)
            *pre++ = ' ';
        pre += pj_utoa((unsigned long)pt.year, pre);
    }
    if (decor & PJ_LOG_HAS_MONTH) {
        *pre++ = '-';
        pre = put_2d(pre, (unsigned)pt.mon + 1);
    }
    if (decor & PJ_LOG_HAS_DAY_OF_MON) {
        *pre++ = '-';
        pre = put_2d(pre, (unsigned)pt.day);
    }
    if (decor & PJ_LOG_HAS_TIME) {
        if (pre != log_buffer)
            *pre++ = ' ';
        pre = put_2d(pre, (unsigned)pt.hour);
        *pre++ = ':';
        pre = put_2d(pre, (unsigned)pt.min);
        *pre++ = ':';
        pre = put_2d(pre, (unsigned)pt.sec);
    }
    if (decor & PJ_LOG_HAS_MICRO_SEC) {
        *pre++ = '.';
        pre += pj_utoa_pad((unsigned long)pt.msec, pre, 3, '0');
    }
    if (decor & PJ_LOG_HAS_SENDER) {
        if (pre != log_buffer)
            *pre++ = ' ';
        pre = put_column(pre, sender ? sender : "", PJ_LOG_SENDER_WIDTH);
    }

    pj_thread_t *thread = nullptr;
    if (decor & (PJ_LOG_HAS_THREAD_ID | PJ_LOG_HAS_THREAD_SWC))
        thread = this_thread();

    if (decor & PJ_LOG_HAS_THREAD_ID) {
        const char *name = thread ? pj_thread_get_name(thread) : "";
        *pre++ = ' ';
        pre = put_column(pre, name ? name : "", PJ_LOG_THREAD_WIDTH);
    }
    if (decor & ~(unsigned)PJ_LOG_HAS_NEWLINE)
        *pre++ = ' ';
    if (decor & PJ_LOG_HAS_THREAD_SWC) {
        if (thread != last_thread.load(std::memory_order_relaxed)) {
            *pre++ = '!';
            last_thread.store(thread, std::memory_order_relaxed);
        } else {
            *pre++ = ' ';
        }
    } else if (decor & PJ_LOG_HAS_SPACE) {
        *pre++ = ' ';
    }
    if (decor & PJ_LOG_HAS_INDENT) {
        int indent = thread_indent();
        if (indent > 0) {
            memset(pre, '.', (size_t)indent);
            pre += indent;
        }
    }

    const int prefix_len = (int)(pre - log_buffer);
    const int room = (int)sizeof(log_buffer) - prefix_len;
    int print_len = vsnprintf(pre, (size_t)room, format, marker);
    if (print_len < 0) {
        level = 1;
        print_len = snprintf(pre, (size_t)room, "<logging error: msg too long>");
    }
    if (print_len < 1 || print_len >= room)
        print_len = (print_len < 1) ? 0 : room - 1;

    int len = prefix_len + print_len;
    if (len <= (int)sizeof(log_buffer) - 3) {
        if (decor & PJ_LOG_HAS_CR)
            log_buffer[len++] = '\r';
        if (decor & PJ_LOG_HAS_NEWLINE)
            log_buffer[len++] = '\n';
        log_buffer[len] = '\0';
    } else {
        len = (int)sizeof(log_buffer) - 1;
        if (decor & PJ_LOG_HAS_CR)
            log_buffer[sizeof(log_buffer) - 3] = '\r';
        if (decor & PJ_LOG_HAS_NEWLINE)
            log_buffer[sizeof(log_buffer) - 2] = '\n';
        log_buffer[sizeof(log_buffer) - 1] = '\0';
    }

    t_suspended = false;

    pj_log_func *writer = log_writer.load(std::memory_order_relaxed);
    if (writer)
        (*writer)(level, log_buffer, len);
}

#define PJ_LOG_ENTRY(n) \
    PJ_DEF(void) pj_log_##n(const char *obj, const char *format, ...) \
    { \
        va_list arg; \
        va_start(arg, format); \
        pj_log(obj, n, format, arg); \
        va_end(arg); \
    }

PJ_LOG_ENTRY(1)
PJ_LOG_ENTRY(2)
PJ_LOG_ENTRY(3)
PJ_LOG_ENTRY(4)
PJ_LOG_ENTRY(5)
PJ_LOG_ENTRY(6)
