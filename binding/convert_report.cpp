/*
 * Formats the converters' messages into a fixed buffer and passes them through emit to the sink,
 * or to standard output when none is set. The sink and its user pointer are plain globals without
 * a lock.
 */
#include "convert_report.h"

#include <cstdio>
#include <cstring>

namespace {

convert_report_sink g_sink = nullptr;
void *g_sink_user = nullptr;

void emit(const char *text, pj_size_t len)
{
    if (g_sink) {
        g_sink(text, len, g_sink_user);
        return;
    }
    // Flushed at once, so a message without a line break also shows up immediately.
    std::fwrite(text, 1, len, stdout);
    std::fflush(stdout);
}

} // namespace

void convert_report_set_sink(convert_report_sink sink, void *user)
{
    g_sink = sink;
    g_sink_user = user;
}

void convert_report_bare(const char *text)
{
    emit(text, std::strlen(text));
}

void convert_report_line(const char *text)
{
    char buf[256];
    // snprintf returns the length it wanted, not the length it wrote. A line of 300 bytes is
    // therefore emitted as the 255 that fit, without its line break; the other formatters do the
    // same.
    int n = std::snprintf(buf, sizeof(buf), "%s\n", text);
    if (n > 0)
        emit(buf, (pj_size_t)n < sizeof(buf) ? (pj_size_t)n : sizeof(buf) - 1);
}

void convert_report_text(const char *text, const char *tail)
{
    char buf[256];
    int n = std::snprintf(buf, sizeof(buf), "%s%s\n", text, tail);
    if (n > 0)
        emit(buf, (pj_size_t)n < sizeof(buf) ? (pj_size_t)n : sizeof(buf) - 1);
}

void convert_report_num(const char *text, long long number)
{
    char buf[256];
    int n = std::snprintf(buf, sizeof(buf), "%s%lld\n", text, number);
    if (n > 0)
        emit(buf, (pj_size_t)n < sizeof(buf) ? (pj_size_t)n : sizeof(buf) - 1);
}

void convert_report_num2(const char *text, long long first, const char *middle,
                         long long second)
{
    char buf[256];
    int n = std::snprintf(buf, sizeof(buf), "%s%lld%s%lld\n", text, first, middle, second);
    if (n > 0)
        emit(buf, (pj_size_t)n < sizeof(buf) ? (pj_size_t)n : sizeof(buf) - 1);
}
