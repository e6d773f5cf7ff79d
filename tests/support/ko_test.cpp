/*
 * Collects pj log lines in one process-wide list and brackets each engine test with anomaly
 * checks. The log hook is a plain function, so the lines live outside LogCapture, under a mutex
 * because any thread may log. Captures therefore share one list, and constructing another clears
 * it.
 */
#include "ko_test.h"

#include <ko_os.h>
#include <pj/os.h>

namespace ko_test {

namespace {
std::mutex g_lock;
std::vector<LogLine> g_lines;
} // namespace

LogCapture::LogCapture()
    : prev_writer_(pj_log_get_log_func()), prev_level_(pj_log_get_level()),
      prev_decor_(pj_log_get_decor())
{
    clear();
    pj_log_set_log_func(&LogCapture::writer);
}

LogCapture::~LogCapture()
{
    pj_log_set_log_func(prev_writer_);
    pj_log_set_level(prev_level_);
    pj_log_set_decor(prev_decor_);
}

void LogCapture::writer(int level, const char *data, int len)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_lines.push_back({level, std::string(data, (size_t)len), std::this_thread::get_id()});
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_lines;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_lines.clear();
}

// Counts matching lines, not matches: a line holding needle twice adds one.
size_t LogCapture::count(const std::string &needle) const
{
    std::lock_guard<std::mutex> g(g_lock);
    size_t n = 0;
    for (const auto &l : g_lines)
        n += l.text.find(needle) != std::string::npos;
    return n;
}

void EngineTest::SetUp()
{
    /* A code left by an earlier test belongs to that test. */
    ASSERT_EQ(ko_os_get_last_error(), 0) << "anomaly recorded before the test";
    ASSERT_EQ(pj_caching_pool_init(&cp_, nullptr, 0), PJ_SUCCESS);
}

void EngineTest::TearDown()
{
    // Pools go back before their factory is destroyed, and the anomaly check comes last so that it
    // also covers this cleanup.
    for (pj_pool_t *p : pools_)
        pj_pool_release(p);
    pools_.clear();
    pj_caching_pool_destroy(&cp_);
    EXPECT_EQ(ko_os_get_last_error(), 0) << "a lock-order or mutex anomaly was recorded";
}

pj_pool_t *EngineTest::pool(const char *name, pj_size_t initial, pj_size_t increment)
{
    pj_pool_t *p = pj_pool_create(&cp_.factory, name, initial, increment);
    if (p)
        pools_.push_back(p);
    return p;
}

int EngineTest::take_anomaly()
{
    return ko_os_get_last_error();
}

} // namespace ko_test
