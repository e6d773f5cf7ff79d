/*
 * Drives the pjlib logger through log_at and PJ_LOG and compares what reaches the writer with
 * expected text, levels and line counts. The LogTest fixture fixes the clock and the level first,
 * so a test mostly has to choose a decoration mask, log, and then read the lines collected in
 * log_. Level, decoration, clock and writer are settings shared by all threads, so tests that
 * change them affect later log calls until something sets them again. Later tests cover changing
 * settings under load, cutting of long lines, formatting failures and logging from inside the
 * clock or the writer.
 */
#include "ko_test.h"

#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <wchar.h>

namespace {

/* Sunday 2023-02-05 12:34:56.789 UTC. */
void fixed_clock(pj_time_val *tv)
{
    // 45296 seconds into the day is 12 h 34 min 56 s, so the expected stamps hold only if the
    // logger formats UTC and not local time.
    tv->sec = 1675600496;
    tv->msec = 789;
}

// Gives the tests a run-time level and a variable argument list, which it hands to pj_log
// directly. The compile-time cut that PJ_LOG applies therefore plays no part here. Note that
// pj_log takes the sender before the level.
void log_at(int level, const char *sender, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    pj_log(sender, level, fmt, ap);
    va_end(ap);
}

class LogTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        // The base set-up runs first, so the clock and level chosen here are the ones in force
        // when the test body starts.
        EngineTest::SetUp();
        pj_log_set_clock(&fixed_clock);
        pj_log_set_level(4);
    }
    void TearDown() override
    {
        // Takes the test's clock out before the base class tears down, so nothing logged from then
        // on calls it.
        pj_log_set_clock(nullptr);
        EngineTest::TearDown();
    }
    std::string only_line()
    {
        auto lines = log_.lines();
        // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function
        // returning void. On no lines the result is an empty string; on several it is the last
        // one, with the failure already recorded.
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? std::string() : lines.back().text;
    }
};

struct DecorCase
{
    // Becomes part of the gtest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    unsigned decor;
    const char *line;   /* the whole line for level 4, sender "ko_call", "msg" */
};

// One space stands before the message unless the mask is 0 or just 0x80. That is why 0x180 gives "
// msg" while 0x80 gives "msg", and why 0x200, which adds a space of its own, gives two. The sender
// is padded to 22 columns: 15 spaces and the 7 letters of "ko_call".
const DecorCase kDecorCases[] = {
    {"none", 0, "msg"},
    {"newline_only", 0x80, "msg\n"},
    {"cr_and_newline", 0x180, " msg\r\n"},
    {"level_prefix", 0x8000, "L4: msg"},
    {"level_text", 0x800, "DEBUG: msg"},
    {"day_name", 0x1, "Sun msg"},
    {"year", 0x2, "2023 msg"},
    {"day_name_year", 0x3, "Sun 2023 msg"},
    {"full_date", 0xe, "2023-02-05 msg"},
    {"time", 0x10, "12:34:56 msg"},
    {"time_ms", 0x30, "12:34:56.789 msg"},
    {"ms_alone", 0x20, ".789 msg"},
    {"sender", 0x40, "               ko_call msg"},
    {"space", 0x200, "  msg"},
    {"colour_is_ignored", 0x400, " msg"},
    {"indent_of_zero", 0x4000, " msg"},
    {"prefix_and_time", 0x8010, "L4: 12:34:56 msg"},
    {"level_text_then_time", 0x810, "DEBUG: 12:34:56 msg"},
    {"default_with_prefix_same_thread", 0xe6f0 & ~0x2000u,
     "L4: 12:34:56.789                ko_call  msg\n"},
};

class LogDecor : public LogTest, public ::testing::WithParamInterface<DecorCase>
{
};

TEST_P(LogDecor, WritesTheExactLine)
{
    pj_log_set_decor(GetParam().decor);
    log_at(4, "ko_call", "%s", "msg");
    EXPECT_EQ(only_line(), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Bits, LogDecor, ::testing::ValuesIn(kDecorCases),
                         [](const auto &i) { return std::string(i.param.name); });

/* The stamp is worked out by arithmetic: the calendar's edges. */
long g_clock_secs = 0;
// Reads a plain global, so a test must set g_clock_secs before it logs and must not log from other
// threads meanwhile.
void set_clock(pj_time_val *tv)
{
    tv->sec = g_clock_secs;
    tv->msec = 0;
}

TEST_F(LogTest, DateAndTimeAcrossCalendarEdges)
{
    pj_log_set_clock(&set_clock);
    pj_log_set_decor(0x1f);
    // The cases sit where such arithmetic tends to slip. -1 must round down to the previous day,
    // not towards zero. 951782400 and 951868799 are the first and last second of the same leap
    // day. 2100 is no leap year, so 59 days after 1 January (31 + 28) is already 1 March.
    const struct { long secs; const char *stamp; } cases[] = {
        {0, "Thu 1970-01-01 00:00:00"},
        {-1, "Wed 1969-12-31 23:59:59"},
        {-2239056000L, "Wed 1899-01-18 00:00:00"},
        {951782400, "Tue 2000-02-29 00:00:00"},
        {951868799, "Tue 2000-02-29 23:59:59"},
        {1709208000, "Thu 2024-02-29 12:00:00"},
        {1709251200, "Fri 2024-03-01 00:00:00"},
        {2147483647, "Tue 2038-01-19 03:14:07"},
        {4102444799L, "Thu 2099-12-31 23:59:59"},
        {4107542400L, "Mon 2100-03-01 00:00:00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secs);
        // only_line expects a single line, so the previous case's line has to go first.
        log_.clear();
        g_clock_secs = c.secs;
        log_at(4, "s", "m");
        EXPECT_EQ(only_line(), std::string(c.stamp) + " m");
    }
}

TEST_F(LogTest, BinaryDecorationMarksAThreadSwitchOnlyOnce)
{
    pj_log_set_decor(0xe6f0);
    pj_log_init();  /* clears the last-thread mark */
    // The mark takes the place of the extra space, so "!call" and " again" start their text in the
    // same column.
    log_at(4, "ko_call", "call state changed");
    log_at(4, "ko_call", "again");
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text,
              "L4: 12:34:56.789                ko_call !call state changed\n");
    EXPECT_EQ(lines[1].text, "L4: 12:34:56.789                ko_call  again\n");
}

TEST_F(LogTest, ThreadSwitchMarkFollowsTheWritingThread)
{
    pj_log_set_decor(0x2000);
    // This line makes the main thread the last writer. Its own text is not checked, since whether
    // it carries a mark depends on who logged before this test.
    log_at(3, "a", "one");
    std::thread t([] {
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        // A thread not created by pjlib must register before it uses the library, and desc must
        // stay alive as long as the thread does so.
        pj_thread_register("other", desc, &th);
        log_at(3, "a", "two");
    });
    t.join();
    log_at(3, "a", "three");
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].text, " !two");
    EXPECT_EQ(lines[2].text, " !three");
}

struct ColumnCase
{
    const char *name;
    std::string sender;
    std::string column;
};

const ColumnCase kSenderCases[] = {
    {"short_is_right_aligned", "ab", std::string(20, ' ') + "ab"},
    {"exactly_22_fills", std::string(22, 's'), std::string(22, 's')},
    {"23_is_cut_to_22", std::string(22, 's') + "X", std::string(22, 's')},
    {"empty", "", std::string(22, ' ')},
};

class LogSenderColumn : public LogTest, public ::testing::WithParamInterface<ColumnCase>
{
};

TEST_P(LogSenderColumn, Fills22Columns)
{
    pj_log_set_decor(0x40);
    log_at(4, GetParam().sender.c_str(), "m");
    EXPECT_EQ(only_line(), GetParam().column + " m");
}

INSTANTIATE_TEST_SUITE_P(Widths, LogSenderColumn, ::testing::ValuesIn(kSenderCases),
                         [](const auto &i) { return std::string(i.param.name); });

// The name is right-aligned and cut at 12: "media" gets 7 spaces, and "a-very-long-thread-name"
// keeps "a-very-long-". Unlike the sender column, this one has a space in front even when it comes
// first.
TEST_F(LogTest, ThreadColumnIsTwelveWide)
{
    pj_log_set_decor(0x1000);
    std::string seen[3];
    const char *names[3] = {"", "media", "a-very-long-thread-name"};
    for (int i = 0; i < 3; ++i) {
        std::thread t([&, i] {
            pj_thread_desc desc = {};
            pj_thread_t *th = nullptr;
            ASSERT_EQ(pj_thread_register(names[i], desc, &th), PJ_SUCCESS);
            // Drops whatever was captured up to now, registration included, so the one line
            // counted is this thread's own.
            log_.clear();
            log_at(4, "s", "m");
            auto lines = log_.lines();
            ASSERT_EQ(lines.size(), 1u);
            seen[i] = lines[0].text;
        });
        // Joining within the loop keeps one writer at a time, so seen and log_ need no lock here.
        t.join();
    }
    /* A thread named "" gets a name of the runtime's choosing; only the
     * width is fixed. */
    EXPECT_EQ(seen[0].size(), std::string(" ") .size() + 12 + 2);
    EXPECT_EQ(seen[1], " " + std::string(7, ' ') + "media m");
    EXPECT_EQ(seen[2], " a-very-long- m");
}

TEST_F(LogTest, LevelGate)
{
    pj_log_set_decor(0);
    // The limit is inclusive, level 0 passes even with a maximum of 0, and a negative level is
    // dropped.
    struct { int max, level; bool written; } cases[] = {
        {4, -1, false}, {4, 0, true}, {4, 4, true}, {4, 5, false},
        {3, 4, false}, {3, 3, true}, {0, 0, true}, {0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.max << " level " << c.level);
        log_.clear();
        pj_log_set_level(c.max);
        log_at(c.level, "s", "m");
        EXPECT_EQ(log_.lines().size(), c.written ? 1u : 0u);
    }
}

TEST_F(LogTest, LevelMacroDoesNotEvaluateArgumentsOfADroppedLine)
{
    pj_log_set_level(2);
    int evaluated = 0;
    auto arg = [&] { ++evaluated; return "x"; };
    // Level 3 is compiled in and stopped by the run-time level of 2, whereas level 5 below is
    // above the compiled maximum. Neither may call arg.
    PJ_LOG(3, ("s", "%s", arg()));
    PJ_LOG(5, ("s", "%s", arg()));
    EXPECT_EQ(evaluated, 0);
    PJ_LOG(2, ("s", "%s", arg()));
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(log_.lines().size(), 1u);
}

/* Above the compiled maximum a statement is no code: not even the level is
 * read, which a constant evaluation proves (it cannot call the gate). */
constexpr int trace_statements()
{
    PJ_LOG(5, ("s", "%d", 5));
    PJ_LOG(6, ("s", "%d", 6));
    return 1;
}
static_assert(PJ_LOG_MAX_LEVEL == 4, "the engine compiles levels 1..4 in");
static_assert(trace_statements() == 1, "a trace statement reads the level");

TEST_F(LogTest, TraceStatementsAreCompiledOutWhateverTheLevel)
{
    pj_log_set_level(6);
    int evaluated = 0;
    auto arg = [&] { ++evaluated; return "x"; };
    PJ_LOG(5, ("s", "%s", arg()));
    PJ_LOG(6, ("s", "%s", arg()));
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(log_.lines().empty());
    PJ_LOG(4, ("s", "%s", arg()));
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(log_.lines().size(), 1u);
}

/* Threads log while another changes every setting; the thread sanitizer
 * build proves the settings are read safely, and each line is whole. */
std::atomic<int> discarded{0};
void discarding_writer(int, const char *, int) { discarded.fetch_add(1); }
void other_clock(pj_time_val *tv)
{
    tv->sec = 1675600496 + 3600;
    tv->msec = 1;
}

TEST_F(LogTest, SettingsChangeWhileThreadsLog)
{
    // Keeps the fixture's writer, so the changer can switch back to it and the test can restore it
    // at the end.
    pj_log_func *capture = pj_log_get_log_func();
    // Set before any thread starts, so lines written before the changer's first pass already begin
    // with the time.
    pj_log_set_decor(0x10);
    discarded = 0;
    constexpr int kThreads = 3, kLines = 2000;
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Level 2 drops the level 3 lines logged below, so some of them reach no writer at
            // all.
            pj_log_set_level(i % 2 ? 2 : 4);
            pj_log_set_decor(i % 3 ? 0x10 : 0x2010);
            pj_log_set_clock(i % 5 ? &fixed_clock : &other_clock);
            pj_log_set_log_func(i % 7 ? capture : &discarding_writer);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([t] {
            pj_thread_desc desc = {};
            pj_thread_t *th = nullptr;
            pj_thread_register(t ? "logger-b" : "logger-a", desc, &th);
            for (int i = 0; i < kLines; ++i)
                PJ_LOG(3, ("s", "line %d", i));
        });
    }
    for (auto &l : loggers)
        l.join();
    stop = true;
    // The changer must be finished before the settings are restored, or it could overwrite them
    // again.
    changer.join();
    pj_log_set_log_func(capture);
    pj_log_set_clock(&fixed_clock);

    const auto lines = log_.lines();
    // An upper bound only, because lines dropped by the level are counted nowhere: captured plus
    // discarded can be at most 3 * 2000 = 6000.
    EXPECT_LE(lines.size() + (size_t)discarded.load(), (size_t)kThreads * kLines);
    for (const auto &l : lines) {
        /* Time, then the switch mark column only when that decoration was
         * read, then the text. */
        const std::string &t = l.text;
        ASSERT_TRUE(t.rfind("12:34:56 ", 0) == 0 || t.rfind("13:34:56 ", 0) == 0) << t;
        const size_t at = t.find("line ");
        // "12:34:56 " is 9 characters, so the text starts at 9, or at 10 when the mark column is
        // present.
        ASSERT_TRUE(at == 9 || at == 10) << t;
    }
}

TEST_F(LogTest, LongMessageIsCutToFitTheBuffer)
{
    pj_log_set_decor(0x8180);  /* prefix, CR and LF */
    std::string big(5000, 'x');
    log_at(4, "s", "%s", big.c_str());
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string &t = lines[0].text;
    // 4 for "L4: ", 3993 of the 5000 x's and 2 for CR and LF make 3999. The message gives way,
    // never the line ending.
    ASSERT_EQ(t.size(), 3999u);
    EXPECT_EQ(t.substr(0, 4), "L4: ");
    EXPECT_EQ(t[3997], '\r');
    EXPECT_EQ(t[3998], '\n');
    EXPECT_EQ(t[3996], 'x');
}

// 3999 less the two ending characters leaves 3997 for the body, so this message is the longest
// that loses nothing; with LF alone the line is 3998.
TEST_F(LogTest, LineOfExactly3997FitsItsEnding)
{
    pj_log_set_decor(0x80);
    std::string msg(3997, 'y');
    log_at(4, "s", "%s", msg.c_str());
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.size(), 3998u);
    EXPECT_EQ(lines[0].text.back(), '\n');
}

TEST_F(LogTest, FormattingErrorBecomesALevelOneLine)
{
    pj_log_set_decor(0);
    /* A wide character the C locale cannot encode makes the print fail. */
    log_at(4, "s", "%lc", (wint_t)0x20AC);
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text, "<logging error: msg too long>");
}

/* The clock runs while the line is being built: a line logged from there
 * must not recurse into the logger. */
void logging_clock(pj_time_val *tv)
{
    fixed_clock(tv);
    // Level 1 passes the limit of 4 set by the fixture, so the level cannot be what keeps this
    // line out.
    log_at(1, "inner", "nested");
}

TEST_F(LogTest, LogFromInsideALineIsDropped)
{
    pj_log_set_decor(0);
    pj_log_set_clock(&logging_clock);
    log_at(4, "outer", "outer");
    EXPECT_EQ(only_line(), "outer");
}

/* The writer runs after the thread is resumed, so a writer may log. */
int writer_depth = 0;
std::vector<std::string> writer_seen;
void logging_writer(int level, const char *data, int len)
{
    writer_seen.emplace_back(data, (size_t)len);
    // Only the first call logs again; without the counter each line would cause another without
    // end. The text is stored before that, which gives the order "first", "from writer". The
    // counter never goes down, so a test must reset it.
    if (writer_depth++ == 0)
        log_at(1, "w", "from writer");
}

TEST_F(LogTest, WriterMayLog)
{
    pj_log_set_decor(0);
    pj_log_set_log_func(&logging_writer);
    writer_depth = 0;
    writer_seen.clear();
    log_at(4, "s", "first");
    EXPECT_EQ(writer_seen, (std::vector<std::string>{"first", "from writer"}));
}

// Logging with no writer must simply return, and the getter must report the null rather than some
// default.
TEST_F(LogTest, NullWriterDropsLines)
{
    pj_log_set_log_func(nullptr);
    log_at(1, "s", "nothing");
    EXPECT_EQ(pj_log_get_log_func(), nullptr);
}

} // namespace
