/*
 * Tests the running statistics of pj_math_stat, the integer square root and the optional binary
 * file that records samples. A statistic is initialised, fed through pj_math_stat_update and then
 * inspected through its fields. Time comes from a replaceable clock, which tests swap for
 * fake_clock and put back with NULL, because that setting outlives a single test. The file tests
 * either place a FILE in the statistic by hand or open one by folder and name, and check the
 * written records and which names are refused.
 */
#include <pj/math.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(MathStat, UpdatesMinMaxMeanAndDeviation)
{
    pj_math_stat s;
    pj_math_stat_init(&s);
    for (int v : {10, -4, 7, 3})
        pj_math_stat_update(&s, v);
    EXPECT_EQ(4, s.n);
    EXPECT_EQ(-4, s.min);
    EXPECT_EQ(10, s.max);
    EXPECT_EQ(3, s.last);
    EXPECT_EQ(4, s.mean);           /* 4.0 */
    /* products 0, 98, 10.67 and 1.33, each truncated before the sum (the
     * exact sum of squared deviations would be 110) */
    EXPECT_DOUBLE_EQ(109.0, s.m2);
    // 109 / 4 is 27.25, whose root is cut to 5. Dividing by n - 1 would give 6.
    EXPECT_EQ(5u, pj_math_stat_get_stddev(&s));
}

TEST(MathStat, ExtremeSamplesSaturateTheMean)
{
    struct {
        int v;
        int mean;
    } cases[] = {{INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}};
    for (const auto &c : cases) {
        pj_math_stat s;
        pj_math_stat_init(&s);
        // Two equal samples at the edge of int: their plain sum would not fit an int, yet the mean
        // must come out as the sample itself.
        pj_math_stat_update(&s, c.v);
        pj_math_stat_update(&s, c.v);
        EXPECT_EQ(c.mean, s.mean) << c.v;
        EXPECT_EQ(c.v, s.max);
        EXPECT_EQ(c.v, s.min);
    }
}

// The root is rounded down, so 15 gives 3 and 16 gives 4. The largest input gives 65535, as 65536
// squared is 2^32, one more than fits.
TEST(MathStat, IntegerSquareRoot)
{
    const unsigned in[] = {0, 1, 2, 3, 4, 15, 16, 17, 0xFFFFFFFFu};
    const unsigned want[] = {0, 1, 1, 1, 2, 3, 4, 4, 65535};
    for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); ++i)
        EXPECT_EQ(want[i], pj_isqrt(in[i])) << in[i];
}

pj_uint64_t g_now;
pj_status_t fake_clock(pj_timestamp *now)
{
    now->u64 = g_now;
    return PJ_SUCCESS;
}

TEST(MathStat, WritesSamplesToItsDebugFile)
{
    pj_timestamp freq;
    ASSERT_EQ(PJ_SUCCESS, pj_get_timestamp_freq(&freq));
    pj_math_stat_set_clock(fake_clock);
    FILE *f = tmpfile();
    ASSERT_NE(nullptr, f);
    pj_math_stat s;
    pj_math_stat_init(&s);
    s.log_file = f;
    s.log_start = 1000;
    // log_start and the clock count in ticks, so one and a half times the frequency is 1500 ms on
    // any machine.
    g_now = 1000 + freq.u64 * 3 / 2;        /* 1500 ms later */
    pj_math_stat_update(&s, -7);
    // C streams need a repositioning between writing and reading the same file. A record is the
    // milliseconds followed by the signed sample, 4 bytes each.
    rewind(f);
    pj_uint32_t ms = 0;
    pj_int32_t v = 0;
    ASSERT_EQ(1u, fread(&ms, sizeof(ms), 1, f));
    ASSERT_EQ(1u, fread(&v, sizeof(v), 1, f));
    EXPECT_EQ(1500u, ms);
    EXPECT_EQ(-7, v);
    fclose(f);
    pj_math_stat_set_clock(NULL);
}

TEST(MathStat, FailingWriteClosesTheFileForGood)
{
    FILE *f = fopen("/dev/full", "w");
    if (!f)
        GTEST_SKIP() << "no /dev/full";
    // Without buffering the error shows up during the update itself and not at some later flush.
    setvbuf(f, NULL, _IONBF, 0);
    pj_math_stat s;
    pj_math_stat_init(&s);
    s.log_file = f;
    pj_get_timestamp((pj_timestamp *)&s.log_start);
    pj_math_stat_update(&s, 1);
    // From here on f must not be touched: the statistic has let go of it, and the test does not
    // close it either.
    EXPECT_EQ(nullptr, s.log_file);
    pj_math_stat_update(&s, 2);         /* still counted, nothing written */
    EXPECT_EQ(2, s.n);
}

/* A fresh folder under the system's temporary one, removed with its files. */
class MathStatLogTest : public ::testing::Test
{
protected:
    std::string dir;
    pj_math_stat s;

    void SetUp() override
    {
        // mkdtemp writes the real name over the X's, so this has to be a modifiable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/math_stat_log_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        pj_math_stat_init(&s);
    }
    void TearDown() override
    {
        // Runs after every test, also when nothing is open, and comes before the folder is
        // deleted.
        pj_math_stat_log_close(&s);
        pj_math_stat_set_clock(NULL);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    bool exists(const std::string &path) const
    {
        struct stat st;
        // lstat looks at the entry itself, so a symbolic link counts as existing even if its
        // target does not.
        return lstat(path.c_str(), &st) == 0;
    }
};

TEST_F(MathStatLogTest, OpensInsideTheFolderAndStartsNow)
{
    pj_math_stat_set_clock(fake_clock);
    g_now = 123456;
    ASSERT_EQ(PJ_SUCCESS, pj_math_stat_log_open(&s, dir.c_str(), "rtt.bin"));
    ASSERT_NE(nullptr, s.log_file);
    EXPECT_EQ(123456u, s.log_start);
    pj_math_stat_update(&s, 42);
    ASSERT_EQ(PJ_SUCCESS, pj_math_stat_log_close(&s));
    EXPECT_EQ(nullptr, s.log_file);
    EXPECT_EQ(0u, s.log_start);
    EXPECT_EQ(PJ_SUCCESS, pj_math_stat_log_close(&s));    /* nothing open: fine */

    /* one sample: 0 ms, then the value */
    FILE *f = fopen((dir + "/rtt.bin").c_str(), "rb");
    ASSERT_NE(nullptr, f);
    // Filled with 9 so that a word never read cannot pass for the expected 0. Asking for three
    // words and getting two shows that the file holds exactly one record.
    pj_uint32_t rec[3] = {9, 9, 9};
    EXPECT_EQ(2u, fread(rec, sizeof(rec[0]), 3, f));
    EXPECT_EQ(0u, rec[0]);
    EXPECT_EQ(42u, rec[1]);
    fclose(f);

    /* a second open of the same statistic replaces the first file */
    ASSERT_EQ(PJ_SUCCESS, pj_math_stat_log_open(&s, (dir + "/").c_str(), "a.bin"));
    ASSERT_EQ(PJ_SUCCESS, pj_math_stat_log_open(&s, dir.c_str(), "b.bin"));
    EXPECT_NE(nullptr, s.log_file);
    EXPECT_TRUE(exists(dir + "/a.bin"));
    EXPECT_TRUE(exists(dir + "/b.bin"));
}

TEST_F(MathStatLogTest, RefusesNamesAndFoldersOutsideTheLogFolder)
{
    // One character over the limit is refused, while exactly the limit is the last case and must
    // succeed. The table keeps pointers into these strings, so they must outlive it.
    const std::string long_name(PJ_MATH_STAT_LOG_NAME_MAX + 1, 'x');
    const std::string longest(PJ_MATH_STAT_LOG_NAME_MAX, 'y');
    struct {
        const char *what;
        const char *dir;
        const char *name;
        pj_status_t want;
    } cases[] = {
        {"no folder", NULL, "a.bin", PJ_EINVAL},
        {"empty folder", "", "a.bin", PJ_EINVAL},
        {"folder that does not exist", "/nonexistent/folder", "a.bin", PJ_EINVAL},
        {"no name", dir.c_str(), NULL, PJ_EINVAL},
        {"empty name", dir.c_str(), "", PJ_EINVAL},
        {"slash", dir.c_str(), "sub/a.bin", PJ_EINVAL},
        {"backslash", dir.c_str(), "..\\a.bin", PJ_EINVAL},
        {"parent", dir.c_str(), "..", PJ_EINVAL},
        {"dots inside", dir.c_str(), "a..bin", PJ_EINVAL},
        {"too long", dir.c_str(), long_name.c_str(), PJ_EINVAL},
        {"longest taken", dir.c_str(), longest.c_str(), PJ_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.want, pj_math_stat_log_open(&s, c.dir, c.name));
        // A refused open must leave no file behind in the statistic.
        EXPECT_EQ(c.want == PJ_SUCCESS, s.log_file != nullptr);
        pj_math_stat_log_close(&s);
    }
    EXPECT_EQ(PJ_EINVAL, pj_math_stat_log_open(NULL, dir.c_str(), "a.bin"));
    EXPECT_EQ(PJ_EINVAL, pj_math_stat_log_close(NULL));
}

TEST_F(MathStatLogTest, DoesNotFollowALinkPlantedUnderTheName)
{
    const std::string target = dir + "/target";
    FILE *t = fopen(target.c_str(), "w");
    ASSERT_NE(nullptr, t);
    fputs("keep", t);
    fclose(t);
    // The link leads to an ordinary, writable file in the same folder, so the refusal can only
    // come from its being a link. The 4 bytes of "keep" show afterwards whether the target was
    // opened for writing.
    ASSERT_EQ(0, symlink(target.c_str(), (dir + "/link.bin").c_str()));
    EXPECT_EQ(PJ_EINVAL, pj_math_stat_log_open(&s, dir.c_str(), "link.bin"));
    EXPECT_EQ(nullptr, s.log_file);
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(4, st.st_size);           /* not truncated */
}

} // namespace
