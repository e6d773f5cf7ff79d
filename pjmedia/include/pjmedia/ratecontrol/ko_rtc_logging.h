/* Stream-style log messages of the delay-based estimators' code.
 *
 *   KO_RTC_LOG(LS_INFO) << "estimate " << bps;
 *   KO_RTC_LOG_ERRNO(LS_ERROR, errno) << "open";   // appends " : [0x..] text"
 *
 * A statement is checked against the minimum severity before anything is
 * built; as shipped the minimum is LS_NONE, so nothing is. A message that
 * passes goes to standard error (when on and at or above the
 * debugger-output severity) and to every sink whose minimum it reaches. */
#ifndef KO_RTC_LOGGING_H
#define KO_RTC_LOGGING_H

#include <sstream>
#include <string>

namespace ko_rtc {

enum LoggingSeverity
{
    LS_SENSITIVE = 0,
    LS_VERBOSE = 1,
    LS_INFO = 2,
    LS_WARNING = 3,
    LS_ERROR = 4,
    LS_NONE = 5,
};

enum LogErrorContext
{
    ERRCTX_NONE = 0,
    ERRCTX_ERRNO = 1,       /* the C library's error text */
    ERRCTX_HRESULT = 2,     /* the system's message text */
};

class LogSink
{
public:
    virtual ~LogSink() = default;
    /* Called under the sink lock: must not log or change the sinks. */
    virtual void OnLogMessage(const std::string &message) = 0;
};

class LogMessage
{
public:
    LogMessage(const char *file, int line, LoggingSeverity sev,
               LogErrorContext err_ctx = ERRCTX_NONE, int err = 0);
    ~LogMessage();
    LogMessage(const LogMessage &) = delete;
    LogMessage &operator=(const LogMessage &) = delete;

    std::ostream &stream() { return print_stream_; }

    static const char *Tag() { return "libjingle"; }
    /* Whether a message of sev would be built at all. */
    static bool Loggable(LoggingSeverity sev);
    static LoggingSeverity GetMinSeverity();
    /* Debugger-output severity: standard error gets messages at or above
     * it. The minimum follows it and the sinks. */
    static void LogToDebug(LoggingSeverity min_sev);
    static void SetLogToStderr(bool on);
    /* A sink that gets messages at or above min_sev; the caller keeps it
     * alive until it is removed. */
    static void AddLogToStream(LogSink *sink, LoggingSeverity min_sev);
    static void RemoveLogToStream(LogSink *sink);

private:
    std::ostringstream print_stream_;
    LoggingSeverity severity_;
    std::string extra_;
};

/* Turns the stream expression into void so it fits the ?: of the macro. */
class LogMessageVoidify
{
public:
    void operator&(std::ostream &) {}
};

}  // namespace ko_rtc

#define KO_RTC_LOG_SEV_(sev, ctx, err)                                                    \
    !::ko_rtc::LogMessage::Loggable(sev)                                                  \
        ? (void)0                                                                         \
        : ::ko_rtc::LogMessageVoidify() &                                                 \
              ::ko_rtc::LogMessage(__FILE__, __LINE__, sev, ctx, err).stream()

#define KO_RTC_LOG(sev) KO_RTC_LOG_SEV_(::ko_rtc::sev, ::ko_rtc::ERRCTX_NONE, 0)
#define KO_RTC_LOG_ERRNO(sev, err) KO_RTC_LOG_SEV_(::ko_rtc::sev, ::ko_rtc::ERRCTX_ERRNO, err)
#define KO_RTC_LOG_HRESULT(sev, err)                                                      \
    KO_RTC_LOG_SEV_(::ko_rtc::sev, ::ko_rtc::ERRCTX_HRESULT, err)

#endif
