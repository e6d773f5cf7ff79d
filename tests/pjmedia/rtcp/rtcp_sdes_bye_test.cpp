/*
 * Checks the SDES and BYE packets a session writes, byte for byte, and what it keeps from those it
 * reads. The fixture's sdes() and bye() run the builders into a marked buffer and hand back just
 * the bytes written, which the tests compare with literal packets or feed to the parsers. The
 * parsers leave their results in the session, so later cases see what earlier ones left unless it
 * is cleared. Hand-made packets are copied to heap blocks of exact size to show that the parsers
 * stop at the end.
 */
#include <pjmedia/rtcp/rtcp_report.h>

#include "rtcp_report_fixture.h"

#include <pj/errno.h>
#include <pj/string.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using rtcp_test::Bytes;

// pj_str() only measures the text and points at it, so the characters must outlive the result. The
// string literals used here do.
pj_str_t str(const char *s)
{
    return pj_str((char *)s);
}

// A pj_str_t carries its own length and need not end in NUL, so slen sets the size. An item that
// is not set may have a null ptr and reads as "".
std::string text(const pj_str_t &s)
{
    return s.ptr ? std::string(s.ptr, (size_t)s.slen) : std::string();
}

class RtcpSdesByeTest : public rtcp_test::RtcpReportFixture
{
protected:
    rtcp_test::Group g;
    pjmedia_rtcp_session *s = nullptr;

    void SetUp() override
    {
        RtcpReportFixture::SetUp();
        // The SSRC has four different bytes, so a wrong byte order shows in the packets below,
        // which hold 01 02 03 04 after the first word.
        s = g.add(setting(0x01020304));
    }

    // Passes room as the capacity in len and gets the written size back in the same variable. On
    // success the buffer is cut to that size; on an expected failure the result is empty.
    Bytes sdes(const pjmedia_rtcp_sdes &items, pj_status_t want = PJ_SUCCESS, pj_size_t room = 300)
    {
        Bytes buf(room, 0xEE);
        pj_size_t len = room;
        EXPECT_EQ(want, pjmedia_rtcp_build_rtcp_sdes(s, buf.data(), &len, &items));
        if (want != PJ_SUCCESS) {
            // A refused build must leave the buffer as it was, so the whole 0xEE fill is compared,
            // not just the start.
            EXPECT_EQ(Bytes(room, 0xEE), buf) << "written on failure";
            return Bytes();
        }
        buf.resize(len);
        return buf;
    }

    Bytes bye(const pj_str_t *reason, pj_status_t want = PJ_SUCCESS, pj_size_t room = 300)
    {
        // As in sdes(), the 0xEE fill shows whether a refused build touched the buffer.
        Bytes buf(room, 0xEE);
        pj_size_t len = room;
        EXPECT_EQ(want, pjmedia_rtcp_build_rtcp_bye(s, buf.data(), &len, reason));
        if (want != PJ_SUCCESS) {
            EXPECT_EQ(Bytes(room, 0xEE), buf) << "written on failure";
            return Bytes();
        }
        buf.resize(len);
        return buf;
    }
};

TEST_F(RtcpSdesByeTest, SdesGolden)
{
    pjmedia_rtcp_sdes items = {};
    items.cname = str("abc");
    // 8 bytes of header and SSRC, 2 of type and length and 3 of text make 13, padded to 16. The
    // length field counts words less one: 16 / 4 - 1 = 3.
    EXPECT_EQ((Bytes{0x81, 0xCA, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04,
                     0x01, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00}),
              sdes(items));

    /* Items go in type order; a body ending on a word boundary still gets
     * a full word of END and padding (the last of the sizes below). */
    items.cname = str("ab");
    items.note = str("n");
    items.tool = str("t");
    // The note (7) is set before the tool (6) but comes after it in the packet. 8 + 4 + 3 + 3 = 18
    // bytes grow to 20, so the length field is 4.
    EXPECT_EQ((Bytes{0x81, 0xCA, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04,
                     0x01, 0x02, 'a', 'b', 0x06, 0x01, 't', 0x07,
                     0x01, 'n', 0x00, 0x00}),
              sdes(items));
    pjmedia_rtcp_sdes one = {};
    one.email = str("e@x");     /* 8 + 5 = 13 -> 16 */
    EXPECT_EQ(16u, sdes(one).size());
    one.email = str("e@xy");    /* 8 + 6 = 14 -> 16 */
    EXPECT_EQ(16u, sdes(one).size());
    one.email = str("e@xyzw");  /* 8 + 8 = 16 -> 20 */
    EXPECT_EQ(20u, sdes(one).size());

    /* Nothing given: the header and one word of zeros. */
    EXPECT_EQ((Bytes{0x81, 0xCA, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0}),
              sdes(pjmedia_rtcp_sdes()));
}

TEST_F(RtcpSdesByeTest, SdesRefusals)
{
    // An item's length is one byte, so 255 characters is the most it can say and 256 must be
    // refused.
    std::string long_text(256, 'x');
    pjmedia_rtcp_sdes items = {};
    items.phone = pj_str(&long_text[0]);
    sdes(items, PJ_EINVAL);
    long_text.resize(255);
    // The pj_str_t must be made again after the resize, because it keeps the length measured
    // before.
    items.phone = pj_str(&long_text[0]);
    EXPECT_EQ(8u + 2 + 255 + 3, sdes(items).size());

    pjmedia_rtcp_sdes c = {};
    c.cname = str("abc");
    // "abc" needs 16 bytes with its padding. A buffer of 15 is refused although the text itself
    // would fit, and 16 is just enough.
    sdes(c, PJ_ETOOSMALL, 15);
    EXPECT_EQ(16u, sdes(c, PJ_SUCCESS, 16).size());

    pj_size_t len = 100;
    Bytes buf(100);
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_build_rtcp_sdes(NULL, buf.data(), &len, &c));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_build_rtcp_sdes(s, buf.data(), NULL, &c));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_build_rtcp_sdes(s, buf.data(), &len, NULL));
}

TEST_F(RtcpSdesByeTest, ByeGolden)
{
    EXPECT_EQ((Bytes{0x81, 0xCB, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04}), bye(NULL));
    // An empty reason gives the same 8 bytes as NULL: not even a length byte is written.
    pj_str_t empty = str("");
    EXPECT_EQ(8u, bye(&empty).size());
    pj_str_t r4 = str("done");
    // 8 + 1 length byte + 4 characters = 13, padded with zeros to 16.
    EXPECT_EQ((Bytes{0x81, 0xCB, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04,
                     0x04, 'd', 'o', 'n', 'e', 0x00, 0x00, 0x00}),
              bye(&r4));
    pj_str_t r3 = str("end");   /* 9 + 3 = 12: no padding needed */
    EXPECT_EQ((Bytes{0x81, 0xCB, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0x03, 'e', 'n', 'd'}),
              bye(&r3));

    bye(&r4, PJ_ETOOSMALL, 15);
    std::string long_text(256, 'x');
    pj_str_t r256 = pj_str(&long_text[0]);
    bye(&r256, PJ_EINVAL);
    // Cutting slen is enough to shorten the reason, as the builder goes by slen and not by a NUL.
    // 8 + 1 + 255 = 264 is already a whole number of words.
    r256.slen = 255;
    EXPECT_EQ(264u, bye(&r256).size());
}

TEST_F(RtcpSdesByeTest, SdesBack)
{
    pjmedia_rtcp_sdes items = {};
    items.cname = str("alice@example");
    items.name = str("Alice");
    items.loc = str("Paris");
    // The packet comes from the builder and goes back into the same session, so builder and parser
    // must agree on the item types.
    Bytes pkt = sdes(items);
    ASSERT_EQ(PJ_SUCCESS, parse_rtcp_sdes(s, pkt.data(), pkt.size()));
    EXPECT_EQ("alice@example", text(s->sdes_cname));
    EXPECT_EQ("Alice", text(s->sdes_name));
    EXPECT_EQ("Paris", text(s->sdes_loc));
    EXPECT_EQ("", text(s->sdes_email));

    /* A second SDES clears what the first left. */
    pjmedia_rtcp_sdes only = {};
    only.tool = str("t1");
    pkt = sdes(only);
    ASSERT_EQ(PJ_SUCCESS, parse_rtcp_sdes(s, pkt.data(), pkt.size()));
    EXPECT_EQ("", text(s->sdes_cname));
    EXPECT_EQ("t1", text(s->sdes_tool));
}

TEST_F(RtcpSdesByeTest, SdesWalkStaysInsideThePacket)
{
    // The length field stays 0 although items follow, so these cases rely on the parser going by
    // the size it is given.
    const Bytes hdr = {0x81, 0xCA, 0x00, 0x00, 0, 0, 0, 1};
    struct Case {
        const char *what;
        Bytes items;
        std::string cname, name;
    } cases[] = {
        {"END stops", {1, 1, 'a', 0, 2, 1, 'b'}, "a", ""},
        {"item past the end", {1, 1, 'a', 2, 9, 'b', 'c'}, "a", ""},
        {"one byte left", {1, 1, 'a', 2}, "a", ""},
        {"length byte at the end", {1, 1, 'a', 2, 1}, "a", ""},
        {"unknown type is stored but not named", {9, 2, 'z', 'z', 2, 1, 'b'}, "", "b"},
        {"empty item", {1, 0, 2, 1, 'b'}, "", "b"},
        /* 60 + 10 bytes do not fit the 64-byte store: the second is
         * skipped, the third still fits. */
        {"store full", {}, std::string(60, 'c'), "nm"},
    };
    // Index 6 is the "store full" row, filled here because its items are too long to spell out. A
    // row added before it would move the index.
    cases[6].items.push_back(1);
    cases[6].items.push_back(60);
    cases[6].items.insert(cases[6].items.end(), 60, 'c');
    // Type 3 is the email and type 2 the name. After the 60-byte cname, 10 more would make 70
    // bytes, over 64, while the name's 2 make 62.
    Bytes skipped = {3, 10, 'e', 'e', 'e', 'e', 'e', 'e', 'e', 'e', 'e', 'e', 2, 2, 'n', 'm'};
    cases[6].items.insert(cases[6].items.end(), skipped.begin(), skipped.end());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* Exactly the packet's bytes on the heap: an over-read is caught. */
        Bytes pkt = hdr;
        pkt.insert(pkt.end(), c.items.begin(), c.items.end());
        std::unique_ptr<pj_uint8_t[]> exact(new pj_uint8_t[pkt.size()]);
        std::copy(pkt.begin(), pkt.end(), exact.get());
        // One session serves the whole table, so an expected "" also needs the parser to drop the
        // texts of the case before.
        ASSERT_EQ(PJ_SUCCESS, parse_rtcp_sdes(s, exact.get(), pkt.size()));
        EXPECT_EQ(c.cname, text(s->sdes_cname));
        EXPECT_EQ(c.name, text(s->sdes_name));
        // Only the "store full" row has a cname this long; its email is the item that had to be
        // skipped.
        if (c.cname.size() == 60) {
            EXPECT_EQ("", text(s->sdes_email));
        }
        // The texts must lie in the session's own store and not in the packet, which is freed at
        // the end of this pass.
        for (const pj_str_t *r : {&s->sdes_cname, &s->sdes_name}) {
            if (r->ptr) {
                EXPECT_GE(r->ptr, s->sdes_buf);
                EXPECT_LE(r->ptr + r->slen, s->sdes_buf + sizeof(s->sdes_buf));
            }
        }
    }
}

TEST_F(RtcpSdesByeTest, ByeReasons)
{
    struct Case {
        const char *what;
        Bytes tail;             /* bytes after the header */
        // Values expected in the session afterwards. A setup error counts as terminated too, so
        // that row expects 1 and 1.
        pj_uint32_t terminated, setup_error;
        const char *logged;     /* NULL: no line */
    } cases[] = {
        {"terminated", {18, 'K', 'O', '_', 'C', 'A', 'L', 'L', '_', 'T', 'E', 'R', 'M', 'I', 'N',
                        'A', 'T', 'E', 'D', 0}, 1, 0,
         "Received RTCP BYE, reason: KO_CALL_TERMINATED, rtcp_bye_ko_call_terminated: 1"},
        {"setup error", {19, 'K', 'O', '_', 'C', 'A', 'L', 'L', '_', 'S', 'E', 'T', 'U', 'P', '_',
                         'E', 'R', 'R', 'O', 'R'}, 1, 1, "reason: KO_CALL_SETUP_ERROR"},
        {"other reason", {3, 'b', 'y', 'e'}, 0, 0, "reason: bye, rtcp_bye_ko_call_terminated: 0"},
        {"prefix only", {7, 'K', 'O', '_', 'C', 'A', 'L', 'L'}, 0, 0, "reason: KO_CALL,"},
        /* The length byte claims more than the packet holds: cut to it. */
        {"cut reason", {200, 'a', 'b', 'c'}, 0, 0, "reason: abc,"},
        {"no reason", {}, 0, 0, NULL},
        {"zero length", {0, 'x', 'y', 'z'}, 0, 0, NULL},
        {"one byte only", {5}, 0, 0, NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The log and both flags carry over from case to case, so they are cleared before each
        // parse.
        log_.clear();
        s->bye_terminated = s->bye_setup_error = 0;
        Bytes pkt = {0x81, 0xCB, 0, 0, 0, 0, 0, 1};
        pkt.insert(pkt.end(), c.tail.begin(), c.tail.end());
        std::unique_ptr<pj_uint8_t[]> exact(new pj_uint8_t[pkt.size()]);
        std::copy(pkt.begin(), pkt.end(), exact.get());
        ASSERT_EQ(PJ_SUCCESS, parse_rtcp_bye(s, exact.get(), pkt.size()));
        EXPECT_EQ(c.terminated, s->bye_terminated);
        EXPECT_EQ(c.setup_error, s->bye_setup_error);
        if (c.logged) {
            // The comma in strings such as "reason: abc," pins the end of the reason: one byte too
            // many would break the match.
            EXPECT_TRUE(log_.contains(c.logged));
        } else {
            EXPECT_FALSE(log_.contains("Received RTCP BYE"));
        }
    }

    /* A later TERMINATED clears the setup error; the SDES texts stay. */
    pjmedia_rtcp_sdes items = {};
    items.cname = str("bob");
    Bytes sd = sdes(items);
    ASSERT_EQ(PJ_SUCCESS, parse_rtcp_sdes(s, sd.data(), sd.size()));
    pj_str_t setup = str("KO_CALL_SETUP_ERROR"), term = str("KO_CALL_TERMINATED");
    // Both packets are built first, then parsed in turn, so that only the order of parsing
    // matters.
    Bytes b1 = bye(&setup), b2 = bye(&term);
    ASSERT_EQ(PJ_SUCCESS, parse_rtcp_bye(s, b1.data(), b1.size()));
    EXPECT_EQ(1u, s->bye_setup_error);
    ASSERT_EQ(PJ_SUCCESS, parse_rtcp_bye(s, b2.data(), b2.size()));
    // Still 1 after two BYEs that both mean terminated: it is a flag, not a count.
    EXPECT_EQ(1u, s->bye_terminated);
    EXPECT_EQ(0u, s->bye_setup_error);
    EXPECT_EQ("bob", text(s->sdes_cname));
}

} // namespace
