/*
 * Checks how a call history is created over a storage folder and how a call's record is filled at
 * its end. The creation tests write a checksummed JSON file into a temporary folder, create a
 * history on it and compare its path, record count and log lines. The address test feeds candidate
 * lists straight to the text function. The record tests work on a call context with a transport
 * and participants: remote candidates supply the peer's address, while an attached video stream
 * and advanced time supply the bitrate. Expected log texts are part of the checks, so both
 * fixtures clear the log as the last step of SetUp.
 */
#include "ko_call_stats_log_fixture.h"

#include <pjmedia/call/ko_call_history.h>

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Builds the stored form that loading accepts: the CRC-32 of the JSON bytes in decimal, a newline,
// then the JSON itself. The sum covers only what follows the newline.
std::string history_file(const std::string &json)
{
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(json.data()), (uInt)json.size());
    return std::to_string(crc) + "\n" + json;
}

/* A folder of the test's own, removed after it. */
class HistoryCreateTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // mkdtemp overwrites the X characters in place, so the template must be a writable array,
        // and dir_ is taken only after the call.
        char tmpl[] = "/tmp/ko_history_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_.clear();
    }
    void TearDown() override
    {
        // Histories go first, while the folder and the engine still exist. The error_code overload
        // below keeps a failed removal from throwing out of TearDown.
        for (ko_voip_history_t *h : made_) {
            EXPECT_EQ(ko_voip_history_destroy(h), PJ_SUCCESS);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        EngineTest::TearDown();
    }
    // Remembers only histories that were really created, so TearDown destroys each of them once.
    // Tests that expect a refusal call ko_voip_history_create directly.
    pj_status_t create(const char *dir, ko_voip_history_t **out)
    {
        pj_status_t st = ko_voip_history_create(pool(), dir, out);
        if (st == PJ_SUCCESS)
            made_.push_back(*out);
        return st;
    }

    std::string dir_;
    std::vector<ko_voip_history_t *> made_;
};

TEST_F(HistoryCreateTest, LoadsTheFileOfTheFolder)
{
    std::ofstream(dir_ + "/ko_voip_history.json", std::ios::binary)
        << history_file(R"({"a":{"x":"1"},"b":{"y":"2"}})");
    ko_voip_history_t *h = nullptr;
    ASSERT_EQ(create(dir_.c_str(), &h), PJ_SUCCESS);
    ASSERT_NE(h->storage, nullptr);
    EXPECT_EQ(std::string(h->storage->path), dir_ + "/ko_voip_history.json");
    // The two top-level keys, "a" and "b", count as the records; the pairs inside them do not.
    EXPECT_EQ(ko_storage_record_count(h->storage), 2u);
    EXPECT_TRUE(log_.contains("ko_storage path: " + dir_ + "/ko_voip_history.json"));
    EXPECT_FALSE(log_.contains("ko_storage_load failed"));
}

/* The path is the folder, the separator, the fixed 20-character name and
 * the terminator: L + 22 bytes for a folder of L, up to the longest the
 * settings hold. A file that is not there, or damaged, leaves the history
 * empty and creation goes on. */
TEST_F(HistoryCreateTest, PathForEveryFolderLength)
{
    // The last length is the longest text that still leaves room for its terminator in
    // KO_CALL_STORAGE_DIR_SIZE bytes. For the folder "d" the path takes 1 + 1 + 20 + 1 = 23 bytes,
    // which is len + 22.
    for (size_t len : {(size_t)1, (size_t)20, (size_t)KO_CALL_STORAGE_DIR_SIZE - 1}) {
        SCOPED_TRACE(len);
        log_.clear();
        const std::string dir(len, 'd');
        ko_voip_history_t *h = nullptr;
        ASSERT_EQ(create(dir.c_str(), &h), PJ_SUCCESS);
        EXPECT_EQ(std::string(h->storage->path), dir + "/ko_voip_history.json");
        EXPECT_EQ(strlen(h->storage->path) + 1, len + 22);
        EXPECT_EQ(ko_storage_record_count(h->storage), 0u);
        EXPECT_TRUE(log_.contains("ko_storage_load failed (common reason: file does not exist)"));
    }

    // The first line claims a checksum of 1, which does not match the JSON after it, so the file
    // is found but its record "a" must not be loaded.
    std::ofstream(dir_ + "/ko_voip_history.json", std::ios::binary) << "1\n{\"a\":{}}";
    ko_voip_history_t *h = nullptr;
    log_.clear();
    ASSERT_EQ(create(dir_.c_str(), &h), PJ_SUCCESS);
    EXPECT_EQ(ko_storage_record_count(h->storage), 0u);
    EXPECT_TRUE(log_.contains("CRC check failed"));
    EXPECT_TRUE(log_.contains("ko_storage_load failed"));
}

/* Only a folder the application named: not none, not an empty text (the
 * file would land in the root), not one without a terminator in the
 * settings' room. */
TEST_F(HistoryCreateTest, RefusesFoldersItWasNotGiven)
{
    ko_voip_history_t *h = nullptr;
    EXPECT_EQ(ko_voip_history_create(nullptr, "d", &h), PJ_EINVAL);
    EXPECT_EQ(ko_voip_history_create(pool(), nullptr, &h), PJ_EINVAL);
    EXPECT_EQ(ko_voip_history_create(pool(), "d", nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_voip_history_create(pool(), "", &h), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("Invalid storage directory, length:0"));
    char unterminated[KO_CALL_STORAGE_DIR_SIZE + 8];
    std::memset(unterminated, 'd', sizeof(unterminated));
    // The terminator sits at index KO_CALL_STORAGE_DIR_SIZE + 7: the first
    // KO_CALL_STORAGE_DIR_SIZE bytes hold none, yet a read that runs on still ends inside the
    // array.
    unterminated[sizeof(unterminated) - 1] = '\0';
    EXPECT_EQ(ko_voip_history_create(pool(), unterminated, &h), PJ_EINVAL);
    // No refused call may leave a pointer behind in the output.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ko_voip_history_destroy(nullptr), PJ_EINVAL);
}

// A colon in the text selects IPv6. The check is an EXPECT because ASSERT macros cannot be used in
// a function that returns a value.
pj_sockaddr sa(const char *host, pj_uint16_t port)
{
    pj_sockaddr a;
    pj_str_t h = pj_str(const_cast<char *>(host));
    const int af = strchr(host, ':') ? pj_AF_INET6() : pj_AF_INET();
    EXPECT_EQ(pj_sockaddr_init(af, &a, &h, port), PJ_SUCCESS);
    return a;
}

/* The last public address wins, printed without its port. */
TEST(HistoryAddrTest, LastPublicAddressWithoutPort)
{
    struct Case
    {
        const char *what;
        std::vector<const char *> hosts;
        const char *want;
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"only private", {"10.0.0.1", "192.168.1.2", "127.0.0.1", "100.64.0.1", "fc00::1"}, ""},
        {"one public among private", {"10.0.0.1", "198.51.100.7", "192.168.1.2"}, "198.51.100.7"},
        {"the last of two", {"198.51.100.7", "203.0.113.9"}, "203.0.113.9"},
        {"IPv6 in full", {"2001:db8:1234:5678:9abc:def0:1234:5678"},
         "2001:db8:1234:5678:9abc:def0:1234:5678"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ko_transport_cand_t> cands;
        for (const char *h : c.hosts)
            cands.push_back({sa(h, 4000), 1, 0});
        char text[KO_VOIP_HISTORY_ADDR_TEXT];
        // Filled with a non-zero byte so that the empty result, too, has to be written by the
        // function, terminator included.
        std::memset(text, 'x', sizeof(text));
        const pj_bool_t found =
            ko_voip_history_public_addr_text(cands.data(), (unsigned)cands.size(), text);
        EXPECT_STREQ(text, c.want);
        EXPECT_EQ(found, c.want[0] ? PJ_TRUE : PJ_FALSE);
    }
}

/* A call at teardown: the fixture's transport and participants. */
class HistoryRecordTest : public stats_log_test::StatsLogTest
{
protected:
    void SetUp() override
    {
        StatsLogTest::SetUp();
        history_.storage = nullptr;
        const ko_transport_cand_t peer[] = {{addr(pj_AF_INET(), "203.0.113.5", 5000), 1, 0},
                                            {addr(pj_AF_INET(), "10.1.1.1", 5001), 1, 0}};
        ASSERT_EQ(ko_transport_p2p_add_remote_candidates(tp(), peer, 2), PJ_SUCCESS);
        log_.clear();
    }
    /* Self's encoding stream that sent bytes (in packets of at most
     * 1,000 bytes) while it ran active_ms. */
    pjmedia_vid_stream *self_video(pj_uint64_t bytes, pj_uint32_t active_ms)
    {
        pjmedia_vid_stream *s = attach_video(self_, 0, PJMEDIA_STREAM_DIR_ENCODING);
        // Reports at most 1,000,000 bytes per call, so 10,000,000 bytes take ten calls and 0 bytes
        // take none. Time advances only after the bytes are in, and that gives the stream its
        // active time.
        for (pj_uint64_t left = bytes; left > 0;) {
            const unsigned n = left > 1000000 ? 1000000 : (unsigned)left;
            video_.sent(s, 1, n);
            left -= n;
        }
        advance(active_ms);
        return s;
    }

    ko_voip_history_t history_;
};

// The addresses are set before the bitrate, so a failed generation still leaves the peer's address
// in the record.
TEST_F(HistoryRecordTest, WithoutVideoFailsAtTheBitrateAfterTheAddresses)
{
    ctx_->video_enabled = 0;
    ko_voip_history_call_record_t rec;
    pj_bzero(&rec, sizeof(rec));
    EXPECT_EQ(ko_voip_history_generate_call_record(ctx_->call_pool, tp(), ctx_, &rec), PJ_EINVAL);
    EXPECT_STREQ(rec.call_peer_ip_str, "203.0.113.5");
    EXPECT_EQ(count_texts("peer_public_addr_str: 203.0.113.5"), 1u);
    EXPECT_EQ(count_texts("ko_voip_history_set_self_and_peer_public_addr_str: "
                          "call_self_ip_str: "),
              1u);
    EXPECT_EQ(count_texts("ko_voip_history_set_video_tx_bitrate error"), 1u);

    /* Video on but no self stream: the same. */
    ctx_->video_enabled = 1;
    EXPECT_EQ(ko_voip_history_set_video_tx_bitrate(ctx_, 0, &rec), PJ_EINVAL);
}

// history_ has a null storage here, so success does not depend on a file. The bitrate line is the
// last before the end line: 125,000 x 8000 / 1000 = 1,000,000. The size check keeps the index
// t.size() - 2 in range.
TEST_F(HistoryRecordTest, SaveBuildsTheRecordBetweenItsLines)
{
    ctx_->video_enabled = 1;
    self_video(125000, 1000);
    EXPECT_EQ(ko_voip_history_save_call_record(&history_, tp(), ctx_->call_pool, ctx_), PJ_SUCCESS);
    const std::vector<std::string> t = texts("ko_voip_history");
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t.front(), "ko_voip_history_save_call_record: start");
    EXPECT_EQ(t[t.size() - 2], "ko_voip_history_set_video_tx_bitrate: 1000000");
    EXPECT_EQ(t.back(), "ko_voip_history_save_call_record: end");

    EXPECT_EQ(ko_voip_history_save_call_record(nullptr, tp(), ctx_->call_pool, ctx_), PJ_EINVAL);
    EXPECT_EQ(ko_voip_history_save_call_record(&history_, nullptr, ctx_->call_pool, ctx_),
              PJ_EINVAL);
    EXPECT_EQ(ko_voip_history_save_call_record(&history_, tp(), nullptr, ctx_), PJ_EINVAL);
    EXPECT_EQ(ko_voip_history_save_call_record(&history_, tp(), ctx_->call_pool, nullptr),
              PJ_EINVAL);
}

/* Sent bytes x 8000 over the encoder's active milliseconds, in 64 bits. */
TEST_F(HistoryRecordTest, VideoBitrate)
{
    struct Case
    {
        pj_uint64_t bytes;
        pj_uint32_t active_ms;
        pj_uint32_t want;
    };
    // Zero active time gives 0 instead of a division. 10,000,000 x 8000 = 80,000,000,000, and over
    // 60,000 ms that is 1,333,333 with the fraction dropped. 600,000 x 8000 over 1 ms is
    // 4,800,000,000, above the 32-bit field's maximum, so the result stays at 0xFFFFFFFF.
    const Case cases[] = {
        {125000, 1000, 1000000},
        {125000, 0, 0},
        {0, 5000, 0},
        /* 10 MB over a minute: past what 32 bits hold for bytes x 8000. */
        {10000000, 60000, 1333333},
        {600000, 1, 0xFFFFFFFFu},
    };
    ctx_->video_enabled = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        self_video(c.bytes, c.active_ms);
        ko_voip_history_call_record_t rec;
        pj_bzero(&rec, sizeof(rec));
        // A value no case expects, so a result of 0 proves the field was written.
        rec.video_tx_bitrate = 7;
        ASSERT_EQ(ko_voip_history_set_video_tx_bitrate(ctx_, 0, &rec), PJ_SUCCESS);
        EXPECT_EQ(rec.video_tx_bitrate, c.want);
    }
    /* A stream without its RTCP session has no statistics to read. */
    attach_video(self_, 0, PJMEDIA_STREAM_DIR_ENCODING, false);
    ko_voip_history_call_record_t rec;
    // A stream without statistics has its own error code, distinct from the PJ_EINVAL for an index
    // with no usable stream.
    EXPECT_EQ(ko_voip_history_set_video_tx_bitrate(ctx_, 0, &rec), KO_VOIP_HISTORY_ESTAT);
    EXPECT_EQ(ko_voip_history_set_video_tx_bitrate(ctx_, 5, &rec), PJ_EINVAL);
}

TEST_F(HistoryRecordTest, AddressesNeedTheRelayTransport)
{
    char self[KO_VOIP_HISTORY_ADDR_TEXT], peer[KO_VOIP_HISTORY_ADDR_TEXT];
    pjmedia_transport other;
    // Only the type is set on this zeroed transport, so the refusal has to come from the type,
    // before any relay data is looked for.
    pj_bzero(&other, sizeof(other));
    other.type = KO_TRANSPORT_TYPE_SRTP;
    EXPECT_EQ(ko_voip_history_set_self_and_peer_public_addr_str(ctx_->call_pool, &other, self,
                                                                 peer),
              PJ_EINVAL);
    EXPECT_EQ(ko_voip_history_set_self_and_peer_public_addr_str(ctx_->call_pool, tp(), nullptr,
                                                                 peer),
              PJ_EINVAL);
    ASSERT_EQ(ko_voip_history_set_self_and_peer_public_addr_str(ctx_->call_pool, tp(), self,
                                                                 peer),
              PJ_SUCCESS);
    EXPECT_STREQ(peer, "203.0.113.5");
}

} // namespace
