/* The time-series archive read back with zlib: entries in index order with
 * true sizes, missing files skipped, empty files, a file that reports less
 * than it holds, the refused empty folder and the failures that keep the
 * sample files. */
#include "ko_call_time_series.h"

#include "../../support/ko_test.h"

#include <pj/errno.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Entry
{
    uint64_t index;
    int64_t size;
    std::string bytes;
};

uint64_t le64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

class TimeSeriesTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        char tmpl[] = "/tmp/ko_ts_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        EngineTest::TearDown();
    }

    std::string path(const char *name) const { return dir_ + "/" + name; }
    std::string sample(unsigned i) const { return path(ko_time_series_file_name(i)); }
    void write(unsigned i, const std::string &bytes) const
    {
        std::ofstream f(sample(i), std::ios::binary);
        f << bytes;
    }
    bool exists(const std::string &p) const
    {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0;
    }
    pj_status_t pack() { return ko_time_series_write_archive(pool(), dir_.c_str()); }

    /* Decompresses the archive and splits it into entries; a truncated
     * entry fails the test. */
    std::vector<Entry> read_archive() const
    {
        std::vector<Entry> out;
        gzFile gz = gzopen(path(KO_TIME_SERIES_ARCHIVE_NAME).c_str(), "rb");
        EXPECT_NE(gz, nullptr);
        if (!gz)
            return out;
        std::string all;
        char buf[1024];
        int n;
        while ((n = gzread(gz, buf, sizeof(buf))) > 0)
            all.append(buf, (size_t)n);
        gzclose(gz);
        size_t pos = 0;
        while (pos < all.size()) {
            if (all.size() - pos < 16) {
                ADD_FAILURE() << "short entry header at " << pos;
                break;
            }
            Entry e;
            e.index = le64(reinterpret_cast<const unsigned char *>(all.data() + pos));
            e.size = (int64_t)le64(reinterpret_cast<const unsigned char *>(all.data() + pos + 8));
            pos += 16;
            if (e.size < 0 || (uint64_t)e.size > all.size() - pos) {
                ADD_FAILURE() << "entry " << e.index << " overruns the archive";
                break;
            }
            e.bytes = all.substr(pos, (size_t)e.size);
            pos += (size_t)e.size;
            out.push_back(e);
        }
        return out;
    }

    std::string dir_;
};

/* Samples of 8 bytes: ms since opening, then the value, little-endian. */
std::string samples(unsigned count, uint32_t seed)
{
    std::string s;
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t words[2] = {i * 20, seed + i};
        for (uint32_t w : words)
            for (int b = 0; b < 4; ++b)
                s.push_back((char)(w >> (8 * b)));
    }
    return s;
}

TEST_F(TimeSeriesTest, EntriesFollowIndexOrderWithTheirBytesAndMissingFilesSkipped)
{
    /* Longer than one 512-byte chunk, empty, and short, out of order. */
    const std::string jb = samples(200, 7), rtt = samples(3, 100);
    write(5, jb);
    write(2, "");
    write(0, rtt);

    ASSERT_EQ(pack(), PJ_SUCCESS);
    const std::vector<Entry> got = read_archive();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].index, 0u);
    EXPECT_EQ(got[0].bytes, rtt);
    EXPECT_EQ(got[1].index, 2u);
    EXPECT_EQ(got[1].size, 0);
    EXPECT_EQ(got[2].index, 5u);
    EXPECT_EQ(got[2].size, (int64_t)jb.size());
    EXPECT_EQ(got[2].bytes, jb);
    for (unsigned i = 0; i < KO_TIME_SERIES_FILE_COUNT; ++i)
        EXPECT_FALSE(exists(sample(i))) << i;
}

TEST_F(TimeSeriesTest, HeaderBytesAreLittleEndianIndexThenSize)
{
    write(4, "abc");
    ASSERT_EQ(pack(), PJ_SUCCESS);
    gzFile gz = gzopen(path(KO_TIME_SERIES_ARCHIVE_NAME).c_str(), "rb");
    ASSERT_NE(gz, nullptr);
    unsigned char buf[64];
    const int n = gzread(gz, buf, sizeof(buf));
    gzclose(gz);
    const unsigned char want[] = {4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
    ASSERT_EQ(n, (int)sizeof(want));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n),
              std::string(reinterpret_cast<const char *>(want), sizeof(want)));
}

TEST_F(TimeSeriesTest, NoSampleFilesGiveAnEmptyArchive)
{
    ASSERT_EQ(pack(), PJ_SUCCESS);
    EXPECT_TRUE(exists(path(KO_TIME_SERIES_ARCHIVE_NAME)));
    EXPECT_TRUE(read_archive().empty());
}

/* A file that holds more than the size taken for its entry (here one
 * whose reported size is 0) is cut, so the next entry stays in place. */
TEST_F(TimeSeriesTest, AFileHoldingMoreThanItsDeclaredSizeIsCut)
{
    ASSERT_EQ(symlink("/proc/self/status", sample(1).c_str()), 0);
    write(3, "xyz");
    ASSERT_EQ(pack(), PJ_SUCCESS);
    const std::vector<Entry> got = read_archive();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].index, 1u);
    EXPECT_EQ(got[0].size, 0);
    EXPECT_EQ(got[1].index, 3u);
    EXPECT_EQ(got[1].bytes, "xyz");
}

TEST_F(TimeSeriesTest, EmptyOrMissingFolderIsRefusedAndNothingIsDeleted)
{
    write(0, samples(2, 1));
    EXPECT_EQ(ko_time_series_write_archive(pool(), ""), PJ_EINVAL);
    EXPECT_EQ(ko_time_series_write_archive(pool(), nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_time_series_write_archive(nullptr, dir_.c_str()), PJ_EINVAL);
    EXPECT_TRUE(exists(sample(0)));
    EXPECT_FALSE(exists(path(KO_TIME_SERIES_ARCHIVE_NAME)));
}

TEST_F(TimeSeriesTest, AnArchiveThatCannotBeOpenedKeepsTheSamples)
{
    write(0, samples(2, 1));
    write(6, samples(1, 2));
    ASSERT_EQ(mkdir(path(KO_TIME_SERIES_ARCHIVE_NAME).c_str(), 0700), 0);
    EXPECT_NE(pack(), PJ_SUCCESS);
    EXPECT_TRUE(exists(sample(0)));
    EXPECT_TRUE(exists(sample(6)));
}

/* A sample that cannot be read ends the archive with its status; what
 * came before stays readable and no sample file is deleted. */
TEST_F(TimeSeriesTest, AnUnreadableSampleEndsTheArchiveAndKeepsTheSamples)
{
    const std::string rtt = samples(4, 9);
    write(0, rtt);
    ASSERT_EQ(mkdir(sample(2).c_str(), 0700), 0);
    write(4, samples(1, 3));
    EXPECT_NE(pack(), PJ_SUCCESS);
    const std::vector<Entry> got = read_archive();
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].index, 0u);
    EXPECT_EQ(got[0].bytes, rtt);
    for (const Entry &e : got)
        EXPECT_NE(e.index, 4u);
    EXPECT_TRUE(exists(sample(0)));
    EXPECT_TRUE(exists(sample(4)));
}

} // namespace
