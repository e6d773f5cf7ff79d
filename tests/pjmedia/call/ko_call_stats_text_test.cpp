/*
 * Checks the functions that turn call statistics into short log texts: byte counts, names of path
 * kinds, media and protocols, peer labels, codec names and the time since an update. The tables
 * pair inputs with the exact text expected, and the functions that write into a caller's buffer
 * are also tried with one that is null or too small. The captured log serves as a second result,
 * since a test can demand silence or a certain error line.
 */
#include "ko_test.h"

#include <pjmedia/call/ko_call_stats_text.h>
#include <pjmedia/format.h>

#include <pj/errno.h>

#include <cstdint>
#include <string>

namespace {

class StatsTextTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Leaves the sender as the only decoration, so a captured text carries no time stamp but
        // does hold the sender name that the too-small-buffer test searches for.
        pj_log_set_decor(PJ_LOG_HAS_SENDER);
    }
};

TEST_F(StatsTextTest, ByteCounts)
{
    const struct
    {
        pj_uint64_t v;
        const char *text;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1.0K"},
        {1050, "1.50K"},        /* the rest is not zero-padded */
        {999999, "999.999K"},
        {1000000, "1.0M"},
        {1050000, "1.50000M"},
        {4294967296ull, "4294.967296M"},    /* past 32 bits */
    };
    for (const auto &c : cases) {
        char out[KO_CALL_BYTE_COUNT_TEXT_SIZE];
        ASSERT_EQ(ko_call_byte_count_text(c.v, out, sizeof(out)), PJ_SUCCESS) << c.v;
        EXPECT_STREQ(out, c.text) << c.v;
    }
    // Successful conversions must log nothing; a failed one logs at level 1.
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(StatsTextTest, ByteCountThatDoesNotFitIsLoggedAndEmpty)
{
    // Starts non-empty, so the empty string below proves that the failing call cleared it.
    char out[KO_CALL_BYTE_COUNT_TEXT_SIZE] = "junk";
    // In millions the value is 18446744073709.551615M, 22 characters and a terminator, which is
    // more than the buffer holds.
    EXPECT_EQ(ko_call_byte_count_text(UINT64_MAX, out, sizeof(out)), PJ_ETOOSMALL);
    EXPECT_STREQ(out, "");
    char tiny[4];
    // "1.0K" fills all four bytes and leaves no room for the terminator.
    EXPECT_EQ(ko_call_byte_count_text(1000, tiny, sizeof(tiny)), PJ_ETOOSMALL);
    const std::vector<ko_test::LogLine> l = log_.lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].level, 1);
    EXPECT_NE(l[0].text.find("pj_str_util"), std::string::npos) << l[0].text;
    EXPECT_NE(l[0].text.find("pj_sprintf_s error 22, at "), std::string::npos) << l[0].text;
    EXPECT_EQ(ko_call_byte_count_text(1, nullptr, 16), PJ_EINVAL);
    EXPECT_EQ(ko_call_byte_count_text(1, out, 0), PJ_EINVAL);
}

TEST_F(StatsTextTest, NamesOfKindsMediaAndProtocols)
{
    const struct
    {
        // One number goes to four independent mappings: 0 is UDP as a protocol but Undefined as a
        // medium, and 4 is Mixed only for the debug name.
        int v;
        const char *stream_kind, *debug_kind, *medium, *protocol;
    } cases[] = {
        {-1, "none", "Undefined", "Undefined", "Undefined"},
        {0, "none", "Unknown", "Undefined", "UDP"},
        {1, "peer", "P2P", "Cellular", "TCP"},
        {2, "udp relay", "UDP Relay", "Wifi", "Undefined"},
        {3, "tcp relay", "TCP Relay", "None", "Undefined"},
        {4, "none", "Mixed", "Undefined", "Undefined"},
        {5, "none", "Undefined", "Undefined", "Undefined"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(ko_call_stream_path_kind_text(c.v), c.stream_kind) << c.v;
        EXPECT_STREQ(ko_call_debug_path_kind_text(c.v), c.debug_kind) << c.v;
        EXPECT_STREQ(ko_call_network_medium_text(c.v), c.medium) << c.v;
        EXPECT_STREQ(ko_call_transport_protocol_text(c.v), c.protocol) << c.v;
    }
}

TEST_F(StatsTextTest, PeerLabels)
{
    const struct
    {
        // The label is the last four characters of the part before '@', or all of it when shorter;
        // without '@' the whole string counts.
        const char *jid, *label;
    } cases[] = {
        {"15551234567@example.net", "4567"},
        {"123@example.net", "123"},
        {"@example.net", ""},
        {"no-server-part", "part"},
        {"ab", "ab"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto &c : cases) {
        char out[KO_CALL_PEER_LABEL_SIZE] = "zzzz";
        ASSERT_EQ(ko_call_peer_label(c.jid, out, sizeof(out)), PJ_SUCCESS);
        EXPECT_STREQ(out, c.label) << (c.jid ? c.jid : "(null)");
    }
    char small[4];
    // Four characters need five bytes; the refusal is PJ_EINVAL here, not PJ_ETOOSMALL.
    EXPECT_EQ(ko_call_peer_label("1234@x", small, sizeof(small)), PJ_EINVAL);
}

TEST_F(StatsTextTest, CodecNamesOfFourccs)
{
    const struct
    {
        pj_uint32_t fourcc;
        // Formats without a codec name give the text "null", not a null pointer.
        const char *name;
    } cases[] = {
        {PJMEDIA_FORMAT_H264, "H264"}, {PJMEDIA_FORMAT_VP8, "VP8"},
        {PJMEDIA_FORMAT_VP9, "VP9"},   {PJMEDIA_FORMAT_H265, "H265"},
        {PJMEDIA_FORMAT_I420, "null"}, {0, "null"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(ko_call_fourcc_codec_name(c.fourcc), c.name);
}

TEST_F(StatsTextTest, LastUpdateTexts)
{
    const struct
    {
        pj_bool_t updated;
        // Ignored while updated is false. 3723004 splits into 3600000 + 120000 + 3000 + 4, and
        // hours run past 24 and widen to three digits.
        pj_uint64_t ms;
        const char *text;
    } cases[] = {
        {PJ_FALSE, 5000, "never"},
        {PJ_TRUE, 0, "00h:00m:00.000s ago"},
        {PJ_TRUE, 3723004, "01h:02m:03.004s ago"},
        {PJ_TRUE, 100ull * 3600 * 1000 + 59999, "100h:00m:59.999s ago"},
    };
    for (const auto &c : cases) {
        char out[KO_CALL_LAST_UPDATE_TEXT_SIZE];
        ASSERT_EQ(ko_call_last_update_text(c.updated, c.ms, out, sizeof(out)), PJ_SUCCESS);
        EXPECT_STREQ(out, c.text);
    }
    // Large enough for "never" but not for an elapsed time.
    char small[6];
    EXPECT_EQ(ko_call_last_update_text(PJ_TRUE, 1, small, sizeof(small)), PJ_ETOOSMALL);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(ko_call_last_update_text(PJ_FALSE, 0, nullptr, 8), PJ_EINVAL);
}

} // namespace
