/*
 * Builds one log line per LogMessage object and delivers it when the object is destroyed. The
 * constructor writes the file and line prefix and prepares any error text, the caller streams the
 * message, and the destructor joins them and passes the text to the debug outputs and to the sinks
 * whose threshold it meets. A cached minimum of the debug and sink thresholds lets Loggable answer
 * without the lock, so whatever changes a threshold must recompute it under that lock.
 */
#include <pjmedia/ratecontrol/ko_rtc_logging.h>

#include "ko_rtc_platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace ko_rtc {

namespace {

std::atomic<int> g_min_sev{LS_NONE};
std::atomic<int> g_dbg_sev{LS_NONE};
std::atomic<bool> g_log_to_stderr{true};

struct Sinks
{
    /* Outside the engine's lock order: a leaf, taken by no code that holds
     * another lock here, and sinks may not log. */
    std::mutex lock;
    // The pointers are borrowed: a sink must be removed before it is destroyed.
    std::vector<std::pair<LogSink *, LoggingSeverity>> list;
};

/* Made on first use and never destroyed, so a message logged while the
 * process exits still finds it. */
Sinks &sinks()
{
    static Sinks *s = new Sinks();
    return *s;
}

/* Holds sinks().lock. */
void update_min_severity(const std::vector<std::pair<LogSink *, LoggingSeverity>> &list)
{
    // Starts from the debug threshold, so LogToDebug has to store the new one before calling this.
    int min_sev = g_dbg_sev.load();
    for (const auto &entry : list)
        min_sev = std::min(min_sev, static_cast<int>(entry.second));
    g_min_sev.store(min_sev);
}

// Accepts both separators and returns a pointer into path, so the result lives only as long as
// path does. A path ending in a separator gives an empty name.
const char *file_name_of(const char *path)
{
    if (!path)
        return "";
    const char *name = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

}  // namespace

LogMessage::LogMessage(const char *file, int line, LoggingSeverity sev, LogErrorContext err_ctx,
                       int err)
    : severity_(sev)
{
    print_stream_ << "(" << file_name_of(file) << ":" << line << "): ";
    if (err_ctx == ERRCTX_NONE)
        return;
    char hex[16];
    // Padded to eight digits: an err of 5 gives [0x00000005].
    snprintf(hex, sizeof(hex), "%08x", static_cast<unsigned>(err));
    extra_ = std::string("[0x") + hex + "]";
    if (err_ctx == ERRCTX_ERRNO || err_ctx == ERRCTX_HRESULT) {
        char text[256];
        ko_rtc_error_text(err, text, sizeof(text));
        /* The system's texts end in a line break. */
        size_t len = strlen(text);
        // The length check comes first, so text[len - 1] is a real character and never the
        // terminator, which strchr would also match.
        while (len > 0 && strchr(" \t\r\n", text[len - 1]))
            text[--len] = '\0';
        extra_ += " ";
        extra_ += text;
    }
}

LogMessage::~LogMessage()
{
    /* A destructor lets nothing out: a message that cannot be built is
     * lost. */
    try {
        if (!extra_.empty())
            print_stream_ << " : " << extra_;
        print_stream_ << "\n";
        const std::string text = print_stream_.str();
        // Standard error is written only for messages that meet the debug threshold; sinks are
        // judged by their own.
        if (severity_ >= g_dbg_sev.load()) {
            ko_rtc_write_debugger(text.data(), text.size());
            if (g_log_to_stderr.load())
                ko_rtc_write_stderr(text.data(), text.size());
        }
        Sinks &s = sinks();
        // Held during the callbacks, so once RemoveLogToStream returns no thread is still inside
        // that sink. A sink that adds or removes sinks from its callback would block on this same
        // lock.
        std::lock_guard<std::mutex> guard(s.lock);
        for (const auto &entry : s.list)
            if (severity_ >= entry.second)
                entry.first->OnLogMessage(text);
    } catch (...) {
    }
}

bool LogMessage::Loggable(LoggingSeverity sev)
{
    // Relaxed is enough for a filter: a thread may briefly act on the old threshold, but the
    // destructor tests the thresholds again.
    return sev >= g_min_sev.load(std::memory_order_relaxed);
}

LoggingSeverity LogMessage::GetMinSeverity()
{
    return static_cast<LoggingSeverity>(g_min_sev.load());
}

void LogMessage::LogToDebug(LoggingSeverity min_sev)
{
    Sinks &s = sinks();
    std::lock_guard<std::mutex> guard(s.lock);
    g_dbg_sev.store(min_sev);
    update_min_severity(s.list);
}

void LogMessage::SetLogToStderr(bool on)
{
    g_log_to_stderr.store(on);
}

void LogMessage::AddLogToStream(LogSink *sink, LoggingSeverity min_sev)
{
    if (!sink)
        return;
    Sinks &s = sinks();
    std::lock_guard<std::mutex> guard(s.lock);
    try {
        // Duplicates are not checked: a sink added twice gets a message once per entry whose
        // threshold it meets. If memory runs out, the list stays as it was.
        s.list.emplace_back(sink, min_sev);
    } catch (const std::bad_alloc &) {
        return;
    }
    update_min_severity(s.list);
}

void LogMessage::RemoveLogToStream(LogSink *sink)
{
    Sinks &s = sinks();
    std::lock_guard<std::mutex> guard(s.lock);
    // Removes every entry of this sink; null or an unknown sink removes nothing.
    s.list.erase(std::remove_if(s.list.begin(), s.list.end(),
                                [sink](const std::pair<LogSink *, LoggingSeverity> &e) {
                                    return e.first == sink;
                                }),
                 s.list.end());
    update_min_severity(s.list);
}

}  // namespace ko_rtc
