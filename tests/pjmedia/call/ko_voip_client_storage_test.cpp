/*
 * Checks how a storage file is loaded: a first line holding the decimal CRC-32 of everything after
 * it, then a JSON object whose members become records with a time and attributes. The fixture pins
 * the wall clock, makes a storage on a file in a temporary folder and destroys both afterwards. A
 * test typically builds the bytes with file_of(), writes them, calls ko_storage_load() and
 * compares the returned status, the records copied out of the storage's list and the captured log.
 * Some tests pass the same bytes to ko_storage_load_buffer() too, as both readers must give one
 * answer.
 */
#include "ko_test.h"
#include "ko_fail_pool.h"

#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_voip_client_storage.h>

#include <pj/errno.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The fixed "now" is how tests tell two outcomes apart: a record whose parsing went wrong carries
// 1700000000.250, while a good record without a time member carries zero.
constexpr long kNowSec = 1700000000;
constexpr long kNowMsec = 250;

void wall_now(void *, pj_time_val *tv)
{
    tv->sec = kNowSec;
    tv->msec = kNowMsec;
}
pj_uint64_t stamp_now(void *) { return 1; }
pj_uint64_t stamp_freq(void *) { return 1000; }

std::string crc_line(const std::string &json)
{
    // The sum covers the JSON alone, not its own line. It is printed without leading zeros, so the
    // line is 2 to 11 bytes long with its line feed, which matters wherever a test aims at an
    // exact file size.
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(json.data()), (uInt)json.size());
    return std::to_string(crc) + "\n";
}
/* A file as a writer makes it: the CRC line, then the text. */
std::string file_of(const std::string &json) { return crc_line(json) + json; }

// A pj_str_t is counted, not NUL-terminated, so the length has to come from slen; zero or a
// negative slen gives an empty string.
std::string str(const pj_str_t &s) { return s.slen > 0 ? std::string(s.ptr, (size_t)s.slen) : ""; }

struct Attr
{
    std::string name, value;
    bool operator==(const Attr &o) const { return name == o.name && value == o.value; }
};
// GoogleTest finds this by argument-dependent lookup and prints name=value when attribute lists
// differ.
void PrintTo(const Attr &a, std::ostream *os) { *os << a.name << '=' << a.value; }
struct Rec
{
    std::string name;
    pj_int64_t sec;
    pj_int32_t msec;
    std::vector<Attr> attrs;
};

/* Every test writes in a folder of its own, removed after it. */
class StorageTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ko_call_clock_t clk = {&stamp_now, &stamp_freq, &wall_now, nullptr};
        ko_call_set_clock(&clk);
        char tmpl[] = "/tmp/ko_storage_test_XXXXXX";
        // mkdtemp() replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/store.json";
        ASSERT_EQ(ko_storage_create(pool(), path_.c_str(), &st_), PJ_SUCCESS);
        // Drops what setting up logged, so that a test's contains() and count() see only lines of
        // its own loads.
        log_.clear();
    }
    void TearDown() override
    {
        // Null when SetUp() stopped before the storage was made, as TearDown() runs even then, or
        // when the test destroyed the storage itself.
        if (st_) {
            EXPECT_EQ(ko_storage_destroy(st_), PJ_SUCCESS);
        }
        // The error_code overload reports a failed removal through ec instead of throwing, so the
        // rest of the teardown still runs.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        ko_call_set_clock(nullptr);
        EngineTest::TearDown();
    }

    void write(const std::string &bytes)
    {
        // Truncating lets one test write many cases to the same path without a longer earlier file
        // leaving its tail behind. The stream closes on return, so the bytes are in the file
        // before the load that follows.
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), (std::streamsize)bytes.size());
    }
    bool exists() const { return std::filesystem::exists(path_); }

    std::vector<Rec> records() const
    {
        std::vector<Rec> out;
        // The record list is circular with st_->records as its head, which holds no record: an
        // empty list has next pointing back at the head. The attributes are a plain chain ending
        // in null. Strings are copied out, so the result stays usable after another load empties
        // the list.
        for (const ko_storage_record_t *r = st_->records.next; r != &st_->records; r = r->next) {
            EXPECT_EQ(r->kind, 1u);
            Rec rec{str(r->name), r->timestamp.sec, r->timestamp.msec, {}};
            for (const ko_storage_attr_t *a = r->attrs; a; a = a->next)
                rec.attrs.push_back({str(a->name), str(a->value)});
            out.push_back(rec);
        }
        return out;
    }

    std::string dir_, path_;
    ko_storage_t *st_ = nullptr;
};

TEST_F(StorageTest, CreateRefusesMissingArguments)
{
    // Starts as null so that the check after the refused calls shows that none of them handed out
    // a storage.
    ko_storage_t *s = nullptr;
    EXPECT_EQ(ko_storage_create(nullptr, "p", &s), PJ_EINVAL);
    EXPECT_EQ(ko_storage_create(pool(), nullptr, &s), PJ_EINVAL);
    EXPECT_EQ(ko_storage_create(pool(), "", &s), PJ_EINVAL);
    EXPECT_EQ(ko_storage_create(pool(), "p", nullptr), PJ_EINVAL);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(ko_storage_load(nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_storage_destroy(nullptr), PJ_EINVAL);
    EXPECT_STREQ(st_->path, path_.c_str());
}

TEST_F(StorageTest, LoadsRecordsWithTheirAttributesAndTimes)
{
    /* Golden: the CRC line a writer gives this text. */
    const std::string json =
        R"({"call":{"KO_STORAGE_TIMESTAMP":"1500","peer":"203.0.113.5","kind":"video"},)"
        R"("last":{"x":"y"}})";
    // The sum is written out instead of computed by crc_line(), so this test also catches an error
    // the helper and the loader might share. The time "1500" is in milliseconds and splits into 1
    // s and 500 ms, and it does not show up among the attributes.
    write("3000838078\n" + json);
    ASSERT_EQ(ko_storage_load(st_), PJ_SUCCESS);
    std::vector<Rec> got = records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "call");
    EXPECT_EQ(got[0].sec, 1);
    EXPECT_EQ(got[0].msec, 500);
    EXPECT_EQ(got[0].attrs, (std::vector<Attr>{{"peer", "203.0.113.5"}, {"kind", "video"}}));
    /* Without a time member the time is zero. */
    EXPECT_EQ(got[1].name, "last");
    EXPECT_EQ(got[1].sec, 0);
    EXPECT_EQ(got[1].msec, 0);
    EXPECT_EQ(got[1].attrs, (std::vector<Attr>{{"x", "y"}}));
    // The loader leaves no open file handle in the storage once it is done.
    EXPECT_EQ(st_->file, nullptr);
    EXPECT_TRUE(log_.contains("ko_storage_load : Loading json file from " + path_));
}

/* Members of records and of the root that are not what the format asks
 * for: each is logged and skipped; what came before it stays. */
TEST_F(StorageTest, MalformedMembersAreSkippedWithALogLine)
{
    struct Case
    {
        const char *what;
        std::string json;
        std::vector<Rec> want;
        const char *line;
    };
    // A bad member ends its record but not the load. In the first case "a" is kept, the number n
    // stops the record, "b" is lost and the time becomes now; the log names the record r, not the
    // member. In the second, even the 9000 already read gives way to now. At the root, a member
    // that is not an object is passed over and the next ones load normally, with time zero if they
    // have none.
    const Case cases[] = {
        {"number member",
         R"({"r":{"a":"1","n":5,"b":"2"}})",
         {{"r", kNowSec, kNowMsec, {{"a", "1"}}}},
         "Parsing invalid json string elem, status:70004 type:5 name:r"},
        {"nested object member",
         R"({"r":{"a":"1","KO_STORAGE_TIMESTAMP":"9000","o":{"b":"2"}}})",
         {{"r", kNowSec, kNowMsec, {{"a", "1"}}}},
         "Parsing invalid json string elem, status:70004 type:5 name:r"},
        {"array member",
         R"({"r":{"l":["x"]},"s":{"a":"b"}})",
         {{"r", kNowSec, kNowMsec, {}}, {"s", 0, 0, {{"a", "b"}}}},
         "Parsing invalid json string elem"},
        {"root member not an object",
         R"({"x":"y","n":1,"r":{"a":"b"}})",
         {{"r", 0, 0, {{"a", "b"}}}},
         "Parsing invalid json object elem, status:70004 type:3 name:x"},
        {"empty record",
         R"({"r":{}})",
         {{"r", kNowSec, kNowMsec, {}}},
         "ko_convert_json_elem_to_storage_elem : Record r does not have any children"},
        {"time not digits",
         R"({"r":{"a":"1","KO_STORAGE_TIMESTAMP":"12a"}})",
         {{"r", kNowSec, kNowMsec, {{"a", "1"}}}},
         "Invalid timestamp, status:70004 name:r value:12a"},
        {"empty time",
         R"({"r":{"KO_STORAGE_TIMESTAMP":""}})",
         {{"r", kNowSec, kNowMsec, {}}},
         "Invalid timestamp"},
        {"time over 64 bits",
         R"({"r":{"KO_STORAGE_TIMESTAMP":"18446744073709551616"}})",
         {{"r", kNowSec, kNowMsec, {}}},
         "Invalid timestamp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        write(file_of(c.json));
        EXPECT_EQ(ko_storage_load(st_), PJ_SUCCESS);
        std::vector<Rec> got = records();
        // Has to stop the test on a mismatch, since the loop below indexes both vectors by the
        // same i.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.want[i].name);
            EXPECT_EQ(got[i].sec, c.want[i].sec);
            EXPECT_EQ(got[i].msec, c.want[i].msec);
            EXPECT_EQ(got[i].attrs, c.want[i].attrs);
        }
        EXPECT_TRUE(log_.contains(c.line));
    }
}

/* Times are milliseconds in 64 bits: past 2^32 they do not wrap. */
TEST_F(StorageTest, TimesAreReadIn64Bits)
{
    struct Case
    {
        const char *value;
        pj_int64_t sec;
        pj_int32_t msec;
    };
    // The value is divided by 1000 as unsigned: 4294967296, which is 2^32, gives 4294967 s and 296
    // ms. The last row is the largest 64-bit value and would turn negative if it were handled as
    // signed; one more is refused as an invalid time in the test above.
    const Case cases[] = {
        {"0", 0, 0},
        {"999", 0, 999},
        {"4294967296", 4294967, 296},
        {"1700000000123", 1700000000, 123},
        {"18446744073709551615", 18446744073709551LL, 615},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        write(file_of(std::string("{\"r\":{\"KO_STORAGE_TIMESTAMP\":\"") + c.value + "\"}}"));
        ASSERT_EQ(ko_storage_load(st_), PJ_SUCCESS);
        std::vector<Rec> got = records();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sec, c.sec);
        EXPECT_EQ(got[0].msec, c.msec);
        EXPECT_TRUE(got[0].attrs.empty());
    }
}

TEST_F(StorageTest, EscapedValuesAreUnescaped)
{
    // In this raw string the backslashes are the file's own. The value x\"y\\z\n loads as x, a
    // quote, y, one backslash, z and a line feed, while the name keeps both of its backslashes.
    write(file_of(R"({"r":{"a":"x\"y\\z\n","b\\":"plain"}})"));
    ASSERT_EQ(ko_storage_load(st_), PJ_SUCCESS);
    std::vector<Rec> got = records();
    ASSERT_EQ(got.size(), 1u);
    /* Names are taken as they stand, values unescaped. */
    EXPECT_EQ(got[0].attrs, (std::vector<Attr>{{"a", "x\"y\\z\n"}, {"b\\\\", "plain"}}));
}

/* Texts refused as a whole: nothing is kept. */
TEST_F(StorageTest, RefusedTextsLeaveNoRecords)
{
    struct Case
    {
        const char *what;
        std::string file;
        // The status tells which stage refused the text: KO_STORAGE_ECRC for the checksum, PJ_EBUG
        // for the JSON parser, PJ_EINVAL for JSON that parsed but whose root is not an object with
        // members.
        pj_status_t want;
        const char *line;
    };
    // The brackets are balanced, so depth is the only thing wrong with this text.
    const std::string deep = "{\"r\":" + std::string(100, '[') + std::string(100, ']') + "}";
    const Case cases[] = {
        {"root array", file_of(R"([{"r":{"a":"b"}}])"), PJ_EINVAL,
         "ko_storage_deserialize: Root JSON node is not an object status:70004"},
        {"root string", file_of(R"("text")"), PJ_EINVAL, "Root JSON node is not an object"},
        {"root without members", file_of("{}"), PJ_EINVAL,
         "ko_storage_deserialize: Root JSON node does not have any children status:70004"},
        /* The CRC of no bytes is 0: it passes, and nothing parses. */
        {"only a zero CRC line", "0\n", PJ_EBUG,
         "ko_storage_load : JSON parsing failed, status:70008"},
        {"not JSON", file_of("{\"r\":{\"a\":}"), PJ_EBUG, "JSON parsing failed, status:70008"},
        {"nested too deep", file_of(deep), PJ_EBUG, "(nested too deep)"},
        {"CRC mismatch", "3000838079\n{\"r\":{\"a\":\"b\"}}", KO_STORAGE_ECRC,
         "ko_storage_load : CRC check failed calc_crc:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* Records of an earlier load do not survive a refused one. */
        write(file_of(R"({"old":{"a":"b"}})"));
        // The good load must really leave one record; otherwise the count of zero after the
        // refused load would prove nothing.
        ASSERT_EQ(ko_storage_load(st_), PJ_SUCCESS);
        ASSERT_EQ(ko_storage_record_count(st_), 1u);
        log_.clear();
        write(c.file);
        EXPECT_EQ(ko_storage_load(st_), c.want);
        EXPECT_EQ(ko_storage_record_count(st_), 0u);
        EXPECT_TRUE(log_.contains(c.line));
        // A refused file stays on disk, in contrast to one over the size limit, which is deleted.
        EXPECT_TRUE(exists());
    }
}

TEST_F(StorageTest, CrcMismatchLogsBothValues)
{
    const std::string json = R"({"r":{"a":"b"}})";
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(json.data()), (uInt)json.size());
    // 12345 is well formed as a CRC line, so the load gets as far as comparing the sums and can
    // log both.
    write("12345\n" + json);
    EXPECT_EQ(ko_storage_load(st_), KO_STORAGE_ECRC);
    EXPECT_TRUE(log_.contains("ko_storage_load : CRC check failed calc_crc:" + std::to_string(crc) +
                              " read_crc:12345"));
}

/* The CRC line is 1 to 10 digits within 32 bits and a line feed, read
 * from at most 20 bytes; the file reader and the text reader agree. */
TEST_F(StorageTest, MalformedCrcLinesAreRefused)
{
    const std::string json = R"({"r":{"a":"b"}})";
    const std::string good = crc_line(json);
    struct Case
    {
        const char *what;
        std::string file;
        const char *line;
    };
    // The 25 digits are cut off at the 20-byte read, hence length:20 with no line feed seen.
    // 4294967296 has an allowed number of digits but is one past the largest 32-bit value. The
    // cases built from the right sum show that a space, a sign or a carriage return spoils the
    // line even when the number itself matches.
    const Case cases[] = {
        {"empty file", "", "ko_storage_load : CRC reading failed, status:70004"},
        {"too long", std::string(25, '1') + "\n" + json,
         "CRC line malformed, status:70004 length:20 line_feed:0"},
        {"eleven digits", "12345678901\n" + json, "CRC line malformed"},
        {"over 32 bits", "4294967296\n" + json, "CRC line malformed"},
        {"not digits", "abc\n" + json, "CRC line malformed"},
        {"digits then letters", "12a\n" + json, "CRC line malformed"},
        {"leading space", " " + good + json, "CRC line malformed"},
        {"sign", "+" + good + json, "CRC line malformed"},
        {"carriage return", good.substr(0, good.size() - 1) + "\r\n" + json, "CRC line malformed"},
        {"empty line", "\n" + json, "CRC line malformed, status:70004 length:1 line_feed:1"},
        {"no line feed", good.substr(0, good.size() - 1), "CRC line malformed, status:70004"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        write(c.file);
        EXPECT_EQ(ko_storage_load(st_), PJ_EINVAL);
        EXPECT_EQ(ko_storage_record_count(st_), 0u);
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_EQ(ko_storage_load_buffer(st_, c.file.data(), c.file.size()), PJ_EINVAL);
        EXPECT_EQ(ko_storage_record_count(st_), 0u);
    }
    /* The largest CRC value is read. */
    const std::string max_json = "{}";
    // The 11 bytes are the line alone. The answer is a CRC mismatch and not PJ_EINVAL, which shows
    // that the number was accepted; the empty text after it sums to 0.
    EXPECT_EQ(ko_storage_load_buffer(st_, "4294967295\n", 11), KO_STORAGE_ECRC);
    write(file_of(max_json));
    EXPECT_EQ(ko_storage_load(st_), PJ_EINVAL);     /* CRC good, root empty */
}

TEST_F(StorageTest, MissingFileMovesOn)
{
    EXPECT_EQ(ko_storage_load(st_), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("ko_storage_load : File " + path_ +
                              " does not exist status:70004. Moving on."));
    EXPECT_EQ(ko_storage_record_count(st_), 0u);
}

/* A file of exactly the limit loads; one byte more is deleted. */
TEST_F(StorageTest, SizeLimit)
{
    for (size_t total : {(size_t)KO_STORAGE_MAX_FILE_SIZE, (size_t)KO_STORAGE_MAX_FILE_SIZE + 1}) {
        SCOPED_TRACE(total);
        /* Pad the value until the file has exactly total bytes; the CRC
         * line's length may move with the padding. */
        std::string file;
        // The text around the padding takes 14 bytes and the CRC line at most 11, so the first try
        // falls short. With a 10-digit sum, a total of 128000 starts at pad 127960, gives 127985
        // bytes and adds 15. If a longer sum then overshoots, the unsigned difference wraps and
        // the addition wraps back, which shortens the padding.
        for (size_t pad = total - 40;;) {
            file = file_of("{\"r\":{\"a\":\"" + std::string(pad, 'x') + "\"}}");
            if (file.size() == total)
                break;
            pad += total - file.size();
            ASSERT_LT(pad, total);
        }
        write(file);
        log_.clear();
        if (total == KO_STORAGE_MAX_FILE_SIZE) {
            EXPECT_EQ(ko_storage_load(st_), PJ_SUCCESS);
            EXPECT_EQ(ko_storage_record_count(st_), 1u);
            EXPECT_TRUE(exists());
        } else {
            EXPECT_EQ(ko_storage_load(st_), PJ_ETOOBIG);
            EXPECT_EQ(ko_storage_record_count(st_), 0u);
            EXPECT_FALSE(exists());
            EXPECT_TRUE(log_.contains("ko_storage_load : File " + path_ +
                                      " exceeds max limit of 128000 bytes. Deleting the file."));
            // The text reader applies the same limit, so a caller cannot get an oversized text in
            // by skipping the file.
            EXPECT_EQ(ko_storage_load_buffer(st_, file.data(), file.size()), PJ_ETOOBIG);
        }
    }
}

/* A full-size file of brackets with a good CRC: refused without deep
 * recursion. */
TEST_F(StorageTest, HostileNestingAtFullSize)
{
    // Works out to 63994, so both halves make 127988 bytes and at most 127999 with the CRC line.
    // Staying within the limit matters: the file has to reach the parser and not be turned away,
    // and deleted, for its size.
    const size_t half = (KO_STORAGE_MAX_FILE_SIZE - 12) / 2;
    write(file_of(std::string(half, '[') + std::string(half, ']')));
    EXPECT_EQ(ko_storage_load(st_), PJ_EBUG);
    write(file_of("{\"r\":" + std::string(half - 4, '{')));
    EXPECT_EQ(ko_storage_load(st_), PJ_EBUG);
}

/* Full-size files with the most values per byte, and escaped values
 * that each take a copy: the parser's pool is sized from the text and
 * holds them all. */
TEST_F(StorageTest, FullSizeFilesOfManyValues)
{
    // The 40 spare bytes cover the CRC line and the closing brackets added after the loops,
    // keeping both files within the limit.
    const size_t room = KO_STORAGE_MAX_FILE_SIZE - 40;
    // The array n sits at the root, where it is not an object and is skipped, so only r counts as
    // a record. The parser still has to hold all its numbers, at two bytes of text each.
    std::string numbers = "{\"r\":{\"a\":\"b\"},\"n\":[1";
    while (numbers.size() + 4 < room)
        numbers += ",1";
    numbers += "]}";
    write(file_of(numbers));
    EXPECT_EQ(ko_storage_load(st_), PJ_SUCCESS);
    EXPECT_EQ(ko_storage_record_count(st_), 1u);

    std::string escaped = "{\"r\":{";
    size_t n = 0;
    while (escaped.size() + 16 < room) {
        escaped += "\"a\":\"\\n\",";
        ++n;
    }
    // Overwrites the comma after the last member with the brace that closes the record; the next
    // brace closes the root.
    escaped.back() = '}';
    escaped += "}";
    write(file_of(escaped));
    ASSERT_EQ(ko_storage_load(st_), PJ_SUCCESS);
    std::vector<Rec> got = records();
    ASSERT_EQ(got.size(), 1u);
    // All the members share the name "a", so this also shows that duplicates are kept as separate
    // attributes and not merged.
    ASSERT_EQ(got[0].attrs.size(), n);
    EXPECT_EQ(got[0].attrs.back(), (Attr{"a", "\n"}));
}

TEST_F(StorageTest, DestroyReleasesTheMutex)
{
    ASSERT_NE(st_->mutex, nullptr);
    EXPECT_EQ(ko_storage_destroy(st_), PJ_SUCCESS);
    // The cleared pointer marks the storage as destroyed: loading it then gives PJ_EINVAL, and
    // destroying it again succeeds without releasing anything twice.
    EXPECT_EQ(st_->mutex, nullptr);
    /* A destroyed storage is not loaded again. */
    write(file_of(R"({"r":{"a":"b"}})"));
    EXPECT_EQ(ko_storage_load(st_), PJ_EINVAL);
    EXPECT_EQ(ko_storage_destroy(st_), PJ_SUCCESS);
    // Keeps TearDown() from destroying it once more.
    st_ = nullptr;
}

/* Every allocation of creating and loading fails in turn: each run
 * answers 70007 or loads everything, and leaves nothing half-made. */
TEST_F(StorageTest, OutOfMemoryAtEveryAllocation)
{
    // Each of the 20 records has a time, an escaped value and a plain one, so that the failures
    // also fall within the unescaping of values.
    std::string json = "{";
    for (int i = 0; i < 20; ++i)
        json += "\"r" + std::to_string(i) + "\":{\"KO_STORAGE_TIMESTAMP\":\"" +
                std::to_string(1000 * i + 7) + "\",\"a\":\"v\\n\",\"b\":\"w\"},";
    json.back() = '}';
    write(file_of(json));
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    unsigned runs = 0;
    do {
        ++runs;
        // A new pool for each run keeps leftovers of a failed run out of the next. The small block
        // size makes the load ask for memory many times, giving more points at which it can fail.
        pj_pool_t *p = pj_pool_create(&f.base, "t", 512, 512);
        ASSERT_NE(p, nullptr);
        ko_storage_t *s = nullptr;
        pj_status_t st = ko_storage_create(p, path_.c_str(), &s);
        if (st == PJ_SUCCESS) {
            st = ko_storage_load(s);
            if (st == PJ_SUCCESS) {
                EXPECT_EQ(ko_storage_record_count(s), 20u);
            }
            // A storage whose load ran out of memory must still be destroyed cleanly, and that has
            // to come before the release of the pool it was made from.
            EXPECT_EQ(ko_storage_destroy(s), PJ_SUCCESS);
        }
        // Holds the status of the create if that failed, otherwise of the load; running out of
        // memory must not surface as a parse or CRC error.
        EXPECT_TRUE(st == PJ_SUCCESS || st == PJ_ENOMEM) << st;
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    // Guards against a loop that ends early: a first run that met no failure would pass every
    // check above without testing anything.
    EXPECT_GT(runs, 40u);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

} // namespace
