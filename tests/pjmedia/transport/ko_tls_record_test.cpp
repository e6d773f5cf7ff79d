/*
 * Pins down the bytes of the TLS record builders, the checks of the record reader and the rule
 * that picks a segment's length. A scripted random source replaces real randomness, so a client
 * hello can be compared with a fixed byte list or taken apart by offset. The fixture's helper
 * turns a config into a hello trimmed to the length the builder reported, which the tests then
 * index into or feed back to the reader. The random source is state shared within a test: its
 * counter runs on from one hello to the next unless the test replaces it.
 */
#include "ko_test.h"

#include <pjmedia/transport/ko_tls_record.h>

#include <pj/errno.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<pj_uint8_t>;

/* Hands out 0, 1, 2, ... across calls, or fails when told to; counts the
 * calls so a test can see how the builder draws. */
struct CountingRandom
{
    // Wraps from 255 to 0, and does not move while scripted bytes are left.
    pj_uint8_t next = 0;
    int calls = 0;
    // The default of -1 matches no call, since the count starts at 0.
    int fail_at_call = -1;      /* 0-based call that fails */
    std::vector<pj_uint8_t> script;     /* bytes to hand out first */
    size_t script_pos = 0;

    static pj_status_t get(void *buf, pj_size_t len, void *user)
    {
        auto *self = static_cast<CountingRandom *>(user);
        // The call is counted even when it fails, and a failing call leaves the buffer untouched.
        if (self->calls++ == self->fail_at_call)
            return PJ_EUNKNOWN;
        auto *p = static_cast<pj_uint8_t *>(buf);
        for (pj_size_t i = 0; i < len; ++i)
            p[i] = self->script_pos < self->script.size() ? self->script[self->script_pos++]
                                                          : self->next++;
        return PJ_SUCCESS;
    }
    // The returned source points at this object, so it must not outlive it. Assigning a fresh
    // CountingRandom to the same variable keeps the address and restarts the script.
    ko_tls_random source() { return ko_tls_random{&CountingRandom::get, this}; }
};

voip_tls_config_t config(bool sni, bool compat, const char *name = "", bool randomize = false)
{
    voip_tls_config_t c{};
    c.enable_server_name_ext = sni;
    c.enable_tls12_compatibility_mode = compat;
    c.randomize_server_name_ext = randomize;
    // The struct starts zeroed and the copy stops one byte short of the array, so the name stays
    // terminated even when it is cut.
    std::strncpy(c.tls_server_name, name, sizeof(c.tls_server_name) - 1);
    return c;
}

class KoTlsRecordTest : public ko_test::EngineTest
{
protected:
    Bytes hello(const voip_tls_config_t &cfg, pj_size_t capacity = 512,
                pj_status_t expect = PJ_SUCCESS)
    {
        Bytes buf(capacity, 0xEE);
        // A wrong starting value on purpose: a builder that forgot to report its length would
        // leave a 99-byte result and fail the size checks.
        pj_size_t written = 99;
        ko_tls_random src = rnd_.source();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(ko_tls_build_client_hello(buf.data(), buf.size(), &cfg, &src, &written), expect);
        buf.resize(written);
        return buf;
    }
    CountingRandom rnd_;
};

/* Without session id: extensions length at 51, the server name extension
 * from 53 with the name's length at 60 and the name at 62. */
constexpr size_t kNameLenAt = 60;
constexpr size_t kNameAt = 62;

// Reads a big-endian 16-bit field: 0x04, 0xb0 gives 1200. There is no bounds check, so callers
// first assert the size of the buffer they index.
unsigned u16_at(const Bytes &b, size_t at) { return (unsigned)b[at] << 8 | b[at + 1]; }

TEST_F(KoTlsRecordTest, AppDataHeaderAndChangeCipherSpecAreByteExact)
{
    pj_uint8_t buf[8];
    std::memset(buf, 0xEE, sizeof(buf));
    pj_size_t n = 0;
    ASSERT_EQ(ko_tls_build_app_data_header(buf, 5, 1200, &n), PJ_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x17, 0x03, 0x03, 0x04, 0xb0}));
    // Five bytes were offered and five written; the body is the caller's to place behind the
    // header.
    EXPECT_EQ(buf[5], 0xEE);

    ASSERT_EQ(ko_tls_build_change_cipher_spec(buf, 6, &n), PJ_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01}));
}

TEST_F(KoTlsRecordTest, BuildersRefuseShortCapacityAndOverlongPackets)
{
    pj_uint8_t buf[8];
    std::memset(buf, 0xEE, sizeof(buf));
    // Starts nonzero so that the zero expected after a refusal must come from the builder.
    pj_size_t n = 7;
    EXPECT_EQ(ko_tls_build_app_data_header(buf, 4, 10, &n), PJ_ETOOBIG);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ko_tls_build_app_data_header(buf, 5, KO_TLS_RECORD_MAX_BODY_LEN + 1, &n),
              PJ_ETOOBIG);
    // 65536 would become 0 if cut to the 16-bit length field, so the limit has to be tested on the
    // full value.
    EXPECT_EQ(ko_tls_build_app_data_header(buf, 5, 65536, &n), PJ_ETOOBIG);
    EXPECT_EQ(ko_tls_build_change_cipher_spec(buf, 5, &n), PJ_ETOOBIG);
    EXPECT_EQ(buf[0], 0xEE) << "nothing written on refusal";
    EXPECT_EQ(ko_tls_build_app_data_header(nullptr, 5, 10, &n), PJ_EINVAL);
    EXPECT_EQ(ko_tls_build_change_cipher_spec(buf, 6, nullptr), PJ_EINVAL);
}

TEST_F(KoTlsRecordTest, ClientHelloPlainIsByteExact)
{
    // The run 0x00 to 0x1f is the counting source's first 32 bytes. The two lengths in front
    // follow from the 76-byte total: 0x47 is 71, or 76 - 5, and 0x42 is 66, or 76 - 10.
    const Bytes expected = {
        0x16, 0x03, 0x01, 0x00, 0x47, 0x01, 0x00, 0x00, 0x42, 0x00, 0x03, 0x03,
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
        0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
        0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00, 0x00, 0x02, 0x13,
        0x01, 0x01, 0x00, 0x00, 0x17, 0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00,
        0x17, 0x00, 0x0d, 0x00, 0x04, 0x00, 0x02, 0x04, 0x01, 0x00, 0x2b, 0x00,
        0x03, 0x02, 0x03, 0x04,
    };
    EXPECT_EQ(hello(config(false, false)), expected);
    EXPECT_EQ(rnd_.calls, 1) << "one 32-byte draw for the random field";
}

TEST_F(KoTlsRecordTest, ClientHelloWithSessionIdAndServerNameIsByteExact)
{
    // The counter shows the order of the draws: 0x00 to 0x1f fill the random field, 0x20 to 0x3f
    // the session id. The first of the two adjacent 0x20 bytes is the id's length, 32, the second
    // its first byte. The total is 76 + 32 for the id + 9 + 17 for the name, or 134.
    const Bytes expected = {
        0x16, 0x03, 0x01, 0x00, 0x81, 0x01, 0x00, 0x00, 0x7c, 0x00, 0x03, 0x03,
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
        0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
        0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x20, 0x21, 0x22,
        0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e,
        0x2f, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a,
        0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00, 0x00,
        0x31, 0x00, 0x00, 0x00, 0x16, 0x00, 0x14, 0x00, 0x00, 0x11, 0x72, 0x65,
        0x6c, 0x61, 0x79, 0x2e, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e,
        0x6e, 0x65, 0x74, 0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x17, 0x00,
        0x0d, 0x00, 0x04, 0x00, 0x02, 0x04, 0x01, 0x00, 0x2b, 0x00, 0x03, 0x02,
        0x03, 0x04,
    };
    EXPECT_EQ(hello(config(true, true, "relay.example.net")), expected);
}

TEST_F(KoTlsRecordTest, ClientHelloSizesFollowTheSettings)
{
    const std::string name20 = "abcdefghij.klmno.com";
    ASSERT_EQ(name20.size(), 20u);
    const std::string name127(127, 'n');
    // A session id adds 32 bytes to the record. The name extension adds 9 plus the name's length
    // to both the record and the extensions, so an empty name still costs 9: 76 becomes 85 and 23
    // becomes 32.
    struct Case
    {
        const char *what;
        voip_tls_config_t cfg;
        size_t record, sid_len, ext_len;
    } cases[] = {
        {"plain", config(false, false), 76, 0, 23},
        {"compatibility mode", config(false, true), 108, 32, 23},
        {"20-character name", config(true, false, name20.c_str()), 105, 0, 52},
        {"name and compatibility", config(true, true, name20.c_str()), 137, 32, 52},
        {"empty configured name", config(true, false, ""), 85, 0, 32},
        {"longest configured name", config(true, true, name127.c_str()), 244, 32, 159},
        {"name given but extension off", config(false, false, name20.c_str()), 76, 0, 23},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes r = hello(c.cfg);
        // Fatal, because the checks below index into the record.
        ASSERT_EQ(r.size(), c.record);
        // For the 137-byte case the body is 127, the record length field 132, and the extensions
        // length sits at 45 + 32 + 6 = 83, so 83 + 2 + 52 gives 137 again.
        const size_t body = c.record - 10;
        EXPECT_EQ(u16_at(r, 3), body + 5);
        EXPECT_EQ((size_t)r[6] << 16 | (size_t)u16_at(r, 7), body);
        EXPECT_EQ(r[44], c.sid_len);
        const size_t ext_at = 45 + c.sid_len + 6;
        EXPECT_EQ(u16_at(r, ext_at), c.ext_len);
        EXPECT_EQ(r.size(), ext_at + 2 + c.ext_len);
        /* Whatever we build, our own reader takes as one handshake record. */
        ko_tls_record_view v;
        ASSERT_EQ(ko_tls_record_read(r.data(), r.size(), &v), PJ_SUCCESS);
        EXPECT_EQ(v.type, KO_TLS_TYPE_HANDSHAKE);
        EXPECT_EQ(v.record_len, r.size());
    }
}

TEST_F(KoTlsRecordTest, ConfiguredNameWithoutTerminatorIsCut)
{
    voip_tls_config_t c = config(true, false);
    // Overwrites the terminator too, so the builder has to stop at its own limit and not search
    // for a zero byte.
    std::memset(c.tls_server_name, 'z', sizeof(c.tls_server_name));
    Bytes r = hello(c);
    ASSERT_EQ(r.size(), 76u + 9u + KO_TLS_SERVER_NAME_MAX_LEN);
    EXPECT_EQ(u16_at(r, kNameLenAt), KO_TLS_SERVER_NAME_MAX_LEN);
}

TEST_F(KoTlsRecordTest, RandomServerNameHasThreeLabelsOfBoundedLength)
{
    /* The first byte of the name's draw picks the middle label's length. */
    struct Case
    {
        pj_uint8_t length_byte;
        size_t label;
    } cases[] = {{0, 8}, {7, 8}, {8, 8}, {9, 9}, {119, 119}, {120, 8}, {239, 119}, {255, 15}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length_byte);
        rnd_ = CountingRandom{};
        // These 32 bytes are used up by the random field, so the next scripted byte is the first
        // one the name draws.
        rnd_.script.assign(32, 0xAA);   /* the random field */
        rnd_.script.push_back(c.length_byte);
        // A name is configured as well, to show that the random one replaces it.
        Bytes r = hello(config(true, false, "ignored.example", true));
        const size_t n = u16_at(r, kNameLenAt);
        ASSERT_EQ(n, c.label + 8);
        ASSERT_EQ(r.size(), 76u + 9u + n);
        const std::string name(r.begin() + kNameAt, r.begin() + kNameAt + n);
        EXPECT_EQ(name.substr(0, 4), "www.");
        EXPECT_EQ(name.substr(n - 4), ".com");
        for (char ch : name.substr(4, c.label))
            EXPECT_TRUE(ch >= 'a' && ch <= 'z') << name;
        EXPECT_GE(n, 16u);
        EXPECT_LE(n, 127u);
    }
    /* Counter bytes after the length byte: 'a' + k mod 26. */
    rnd_ = CountingRandom{};
    rnd_.script.assign(32, 0xAA);
    rnd_.script.push_back(10);
    Bytes r = hello(config(true, false, "", true));
    EXPECT_EQ(std::string(r.begin() + kNameAt, r.begin() + kNameAt + 18), "www.abcdefghij.com");
}

TEST_F(KoTlsRecordTest, ClientHelloCapacityMustHoldTheRecord)
{
    const voip_tls_config_t cfg = config(true, true, "relay.example.net");
    EXPECT_EQ(hello(cfg, 134).size(), 134u) << "exact fit";
    rnd_ = CountingRandom{};
    EXPECT_EQ(hello(cfg, 4096).size(), 134u) << "a large buffer is fine";

    // One byte less than the record needs.
    Bytes buf(133, 0xEE);
    pj_size_t written = 5;
    ko_tls_random src = rnd_.source();
    EXPECT_EQ(ko_tls_build_client_hello(buf.data(), buf.size(), &cfg, &src, &written),
              PJ_ETOOBIG);
    EXPECT_EQ(written, 0u);
    // Compares the whole buffer, so a partly written hello would fail too.
    EXPECT_EQ(buf, Bytes(133, 0xEE)) << "nothing written on refusal";
    EXPECT_TRUE(log_.contains("client hello: 134 bytes do not fit in 133"));
}

TEST_F(KoTlsRecordTest, ClientHelloPassesOnRandomFailures)
{
    // Session id and random name are both on, so the hello needs at least three draws: with fewer,
    // the last round would succeed and fail this test.
    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        rnd_ = CountingRandom{};
        rnd_.fail_at_call = failing;
        Bytes buf(512, 0xEE);
        pj_size_t written = 5;
        ko_tls_random src = rnd_.source();
        const voip_tls_config_t cfg = config(true, true, "", true);
        EXPECT_EQ(ko_tls_build_client_hello(buf.data(), buf.size(), &cfg, &src, &written),
                  PJ_EUNKNOWN);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(buf[0], 0xEE);
    }
    pj_size_t written;
    const voip_tls_config_t cfg = config(false, false);
    ko_tls_random none{nullptr, nullptr};
    // Large enough for the 76-byte plain hello, so the refusal comes from the missing function and
    // not from the capacity.
    pj_uint8_t buf[128];
    EXPECT_EQ(ko_tls_build_client_hello(buf, sizeof(buf), &cfg, &none, &written), PJ_EINVAL);
}

TEST_F(KoTlsRecordTest, ReaderRefusesShortAndLyingRecords)
{
    // An oversized length is refused as too big even though its body is missing, so a caller is
    // not left waiting for bytes. Bytes behind a complete record are accepted and left out of the
    // view. A handshake's inner length must be the body length less 5: a 6-byte body needs 1, and
    // 0 or 2 is refused.
    struct Case
    {
        const char *what;
        Bytes data;
        pj_status_t status;
        pj_uint8_t type;
        size_t body_len;
    } cases[] = {
        {"nothing", {}, PJ_ETOOSMALL, 0, 0},
        {"four header bytes", {0x17, 0x03, 0x03, 0x00}, PJ_ETOOSMALL, 0, 0},
        {"body incomplete", {0x17, 0x03, 0x03, 0x00, 0x03, 0xAA, 0xBB}, PJ_ETOOSMALL, 0, 0},
        {"length claims 65535", {0x17, 0x03, 0x03, 0xff, 0xff, 0xAA}, PJ_ETOOBIG, 0, 0},
        {"zero length", {0x17, 0x03, 0x03, 0x00, 0x00, 0xAA}, PJ_EINVAL, 0, 0},
        {"app data", {0x17, 0x03, 0x03, 0x00, 0x02, 0xAA, 0xBB}, PJ_SUCCESS, 23, 2},
        {"app data and more", {0x17, 0x03, 0x03, 0x00, 0x01, 0xAA, 0x17}, PJ_SUCCESS, 23, 1},
        {"alert returned to skip", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}, PJ_SUCCESS, 21, 2},
        {"handshake", {0x16, 0x03, 0x03, 0x00, 0x06, 0x02, 0x00, 0x00, 0x01, 0x00, 0xAA},
         PJ_SUCCESS, 22, 6},
        {"handshake inner length too long",
         {0x16, 0x03, 0x03, 0x00, 0x06, 0x02, 0x00, 0x00, 0x02, 0x00, 0xAA}, PJ_EINVAL, 0, 0},
        {"handshake inner length too short",
         {0x16, 0x03, 0x03, 0x00, 0x06, 0x02, 0x00, 0x00, 0x00, 0x00, 0xAA}, PJ_EINVAL, 0, 0},
        {"handshake inner length wraps",
         {0x16, 0x03, 0x03, 0x00, 0x06, 0x02, 0xff, 0xff, 0xff, 0x00, 0xAA}, PJ_EINVAL, 0, 0},
        /* Bytes 6-8 sit past this 3-byte record, in the next one. */
        {"handshake too short for its length",
         {0x16, 0x03, 0x03, 0x00, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, PJ_EINVAL, 0, 0},
        {"handshake incomplete", {0x16, 0x03, 0x03, 0x00, 0x06, 0x02, 0x00}, PJ_ETOOSMALL, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* Exactly the bytes of the case on the heap: an over-read shows. */
        std::unique_ptr<pj_uint8_t[]> mem(new pj_uint8_t[c.data.size() + 1]);
        std::copy(c.data.begin(), c.data.end(), mem.get());
        // Left unset, so the zero length expected after a failure has to be written by the reader.
        ko_tls_record_view v;
        ASSERT_EQ(ko_tls_record_read(mem.get(), c.data.size(), &v), c.status);
        if (c.status != PJ_SUCCESS) {
            EXPECT_EQ(v.record_len, 0u);
            continue;
        }
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.body_len, c.body_len);
        // The body is a pointer into the input, not a copy, so the input must outlive the view.
        EXPECT_EQ(v.body, mem.get() + 5);
        EXPECT_EQ(v.record_len, 5 + c.body_len);
    }
    ko_tls_record_view v;
    EXPECT_EQ(ko_tls_record_read(nullptr, 5, &v), PJ_EINVAL);
}

TEST_F(KoTlsRecordTest, SegmentLengthNeverDividesByZero)
{
    // With max above min the length is min + 1 + random % (max - min): 10, 100 and 89 give 100,
    // and 90 wraps to 11. Otherwise min is used, since the modulo would have no valid range. The
    // result is at least 1 while data remains, so a sending loop moves on, and is capped at what
    // remains.
    struct Case
    {
        const char *what;
        pj_size_t remaining;
        pj_uint32_t min, max, random;
        pj_size_t expect;
    } cases[] = {
        {"defaults, random 0", 1000, 10, 100, 0, 11},
        {"defaults, largest", 1000, 10, 100, 89, 100},
        {"defaults, wraps", 1000, 10, 100, 90, 11},
        {"last bytes", 5, 10, 100, 50, 5},
        {"equal sizes", 1000, 10, 10, 12345, 10},
        {"inverted sizes", 1000, 50, 10, 7, 50},
        {"all zero still moves", 1000, 0, 0, 3, 1},
        {"nothing left", 0, 10, 100, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pj_size_t n = 77;
        ASSERT_EQ(ko_tls_segment_len(c.remaining, c.min, c.max, c.random, &n), PJ_SUCCESS);
        EXPECT_EQ(n, c.expect);
    }
    EXPECT_EQ(ko_tls_segment_len(1, 1, 2, 0, nullptr), PJ_EINVAL);
}

}  // namespace
