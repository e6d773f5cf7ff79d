/* The engine's log line builder and level gate. */
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>
#include <pj/compat/stdarg.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

int log_max_level = 4;
unsigned log_decor = PJ_LOG_DEFAULT_DECOR;
pj_log_func *log_writer = &pj_log_write;
pj_thread_t *last_thread = nullptr;

void wall_clock(pj_time_val *tv)
{
    if (pj_gettimeofday(tv) != PJ_SUCCESS)
        tv->sec = tv->msec = 0;
}
pj_log_clock_func *log_clock = &wall_clock;

/* Thread-local slots: "inside pj_log" flag and indent count. */
long tls_suspended = -1;
long tls_indent = -1;

/* Level 0 saved while a line is built on a thread with no slot. */
int saved_level = 0;

const char *const level_text[] = {
    "FATAL:", "ERROR:", " WARN:", " INFO:", "DEBUG:", "TRACE:", "DETRC:"
};
const char *const day_name[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };

void log_shutdown(void)
{
    if (tls_suspended != -1) {
        pj_thread_local_free(tls_suspended);
        tls_suspended = -1;
    }
    if (tls_indent != -1) {
        pj_thread_local_free(tls_indent);
        tls_indent = -1;
    }
}

bool is_suspended(void)
{
    if (tls_suspended == -1)
        return log_max_level == 0;
    return pj_thread_local_get(tls_suspended) != nullptr;
}

void suspend(void)
{
    if (tls_suspended != -1) {
        pj_thread_local_set(tls_suspended, (void *)1);
    } else {
        saved_level = log_max_level;
        log_max_level = 0;
    }
}

void resume(void)
{
    if (tls_suspended != -1) {
        pj_thread_local_set(tls_suspended, nullptr);
    } else if (log_max_level == 0 && saved_level != 0) {
        log_max_level = saved_level;
    }
}

int thread_indent(void)
{
    if (tls_indent == -1)
        return 0;
    long n = (long)(pj_ssize_t)pj_thread_local_get(tls_indent);
    return n > 80 ? 80 : (n < 0 ? 0 : (int)n);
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
    if (tls_suspended == -1) {
        pj_status_t status = pj_thread_local_alloc(&tls_suspended);
        if (status != PJ_SUCCESS) {
            tls_suspended = -1;
            return status;
        }
        status = pj_thread_local_alloc(&tls_indent);
        if (status != PJ_SUCCESS) {
            pj_thread_local_free(tls_suspended);
            tls_suspended = -1;
            tls_indent = -1;
            return status;
        }
        pj_atexit(&log_shutdown);
    }
    last_thread = nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(void) pj_log_set_decor(unsigned decor) { log_decor = decor; }
PJ_DEF(unsigned) pj_log_get_decor(void) { return log_decor; }
PJ_DEF(void) pj_log_set_level(int level) { log_max_level = level; }
PJ_DEF(int) pj_log_get_level(void) { return log_max_level; }
PJ_DEF(void) pj_log_set_log_func(pj_log_func *func) { log_writer = func; }
PJ_DEF(pj_log_func *) pj_log_get_log_func(void) { return log_writer; }
PJ_DEF(void) pj_log_set_clock(pj_log_clock_func *func)
{
    log_clock = func ? func : &wall_clock;
}

PJ_DEF(void) pj_log(const char *sender, int level, const char *format,
                    va_list marker)
{
    if (level < 0 || level > log_max_level || is_suspended())
        return;

    suspend();

    pj_time_val now;
    (*log_clock)(&now);
    struct tm tm_utc;
    time_t secs = (time_t)now.sec;
    gmtime_r(&secs, &tm_utc);
    pj_parsed_time pt;
    pt.wday = tm_utc.tm_wday;
    pt.year = tm_utc.tm_year + 1900;
    pt.mon = tm_utc.tm_mon;
    pt.day = tm_utc.tm_mday;
    pt.hour = tm_utc.tm_hour;
    pt.min = tm_utc.tm_min;
    pt.sec = tm_utc.tm_sec;
    pt.msec = (int)now.msec;

    char log_buffer[PJ_LOG_MAX_SIZE];
    char *pre = log_buffer;
    const unsigned decor = log_decor;

    if (decor & PJ_LOG_HAS_LEVEL_PREFIX)
        pre += snprintf(pre, 16, "L%d:", level);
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
        if (thread != last_thread) {
            *pre++ = '!';
            last_thread = thread;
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

    resume();

    if (log_writer)
        (*log_writer)(level, log_buffer, len);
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
