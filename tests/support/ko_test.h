/* Shared fixture of the engine's tests: captures log lines, and fails any
 * test after which a lock-order violation (or any other first-anomaly code)
 * is still recorded. */
#ifndef KO_TEST_H
#define KO_TEST_H

#include <gtest/gtest.h>

#include <pj/log.h>
#include <pj/pool.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ko_test {

struct LogLine
{
    int level;
    std::string text;
    std::thread::id thread;     /* the thread that logged it */
};

/* Installs a writer that keeps every line; restores the previous writer,
 * level and decoration when it goes. */
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    void clear();
    /* Lines whose text contains needle. */
    size_t count(const std::string &needle) const;
    bool contains(const std::string &needle) const { return count(needle) > 0; }

private:
    static void writer(int level, const char *data, int len);
    pj_log_func *prev_writer_;
    int prev_level_;
    unsigned prev_decor_;
};

/* Every engine test derives from this. */
class EngineTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /* A pool from the test's own caching factory, released at teardown. */
    pj_pool_t *pool(const char *name = "test", pj_size_t initial = 4000,
                    pj_size_t increment = 4000);

    /* The first-anomaly code, read and cleared, for tests that provoke one. */
    int take_anomaly();

    LogCapture log_;
    pj_caching_pool cp_;

private:
    std::vector<pj_pool_t *> pools_;
};

} // namespace ko_test

#endif
