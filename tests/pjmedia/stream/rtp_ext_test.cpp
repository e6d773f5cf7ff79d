/*
 * Builds RTP packets byte by byte and checks how their header extensions are decoded into one info
 * structure. There are two decode paths, one over a raw pointer and size and one over a bounded
 * cursor, and parse_both() runs a packet through both so that they can be held to the same result.
 * Elements are matched to parsers through a global table that tests extend or replace, so it is
 * reset after each test and between cases that change it. Further tests cover truncated packets,
 * the order and limit of the rows, the getters, and registration while another thread decodes.
 */
#include "ko_test.h"

#include <pjmedia/stream/rtp_ext.h>

#include <pj/errno.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

typedef std::vector<pj_uint8_t> Bytes;

/* A 12-byte RTP header (sequence 0x0100, no CSRC) with the X bit, then the
 * extension bytes as given, then a 4-byte payload. */
Bytes packet(const Bytes &ext, pj_uint8_t cc = 0)
{
    // The first byte is version 2 with the X bit, 0x90, and the CSRC count in its low four bits,
    // so cc must not exceed 15. With cc = 2 it is 0x92 and the extension starts at byte 20.
    Bytes p = {(pj_uint8_t)(0x90 | cc), 96, 0x01, 0x00, 0, 0, 0x03, 0xE8,
               0x11, 0x22, 0x33, 0x44};
    for (pj_uint8_t i = 0; i < cc; ++i)
        p.insert(p.end(), {0xCC, 0xCC, 0xCC, i});
    p.insert(p.end(), ext.begin(), ext.end());
    // The payload gives a parser something to run into, so reading past the end of the extension
    // shows up in the cursor position.
    p.insert(p.end(), {0xAA, 0xBB, 0xCC, 0xDD});
    return p;
}

class RtpExtTest : public ko_test::EngineTest
{
protected:
    void TearDown() override
    {
        // The parser table is shared by the whole process; rows added by one test would otherwise
        // still be there for the next.
        pjmedia_rtp_ext_table_reset();
        EngineTest::TearDown();
    }

    /* Both decode paths on the same packet; the cursor must end right after
     * the extension whenever it succeeds. */
    void parse_both(const Bytes &pkt, pjmedia_rtp_ext_info sw,
                    pj_status_t *raw_st, pjmedia_rtp_ext_info *raw,
                    pj_status_t *cur_st, pjmedia_rtp_ext_info *cur)
    {
        *raw = sw;
        *raw_st = pjmedia_rtp_ext_parse_header(pkt.data(), pkt.size(), raw);
        *cur = sw;
        ko_bytebuf b;
        // The cursor starts at the extension itself, behind the fixed header and the CSRCs. The
        // packet start is passed as well, since some values need the RTP header, such as CN, which
        // counts back from the packet's own sequence.
        pj_size_t start = 12 + 4 * (pkt[0] & 0x0F);
        ko_bytebuf_init(&b, pkt.data() + start, pkt.size() - start);
        *cur_st = pjmedia_rtp_ext_parse_header_s(&b, pkt.data(), cur);
        if (*cur_st == PJ_SUCCESS)
            EXPECT_EQ(b.pos, cur->ext_len);
    }
};

pjmedia_rtp_ext_info switches(bool ltr, bool multi, bool tsn)
{
    pjmedia_rtp_ext_info i;
    // Clearing the whole structure lets a test read a zero as not filled, and lets two results be
    // compared with memcmp.
    std::memset(&i, 0, sizeof(i));
    i.ltr_mode = ltr;
    i.li_multi_format = multi;
    i.tsn_enabled = tsn;
    return i;
}

// One extension with the switches it is decoded under and the result wanted from each path. Rows
// write a plain 0 for PJ_SUCCESS.
struct DecodeCase
{
    const char *name;
    Bytes ext;
    bool ltr, multi, tsn;
    // The two statuses are kept apart for one row, the SS list whose SSRCs are cut: the raw path
    // accepts it and the cursor path refuses it.
    pj_status_t raw_st, cur_st;
    // Bit mask of the fields that were found. Zero together with success means that the extension
    // was well formed but held nothing that was taken.
    pj_uint32_t present;
    // May be null. It runs separately for each path, and only where that path succeeded.
    void (*check)(const pjmedia_rtp_ext_info &);
};

TEST_F(RtpExtTest, DecodesEveryLayoutInBothPaths)
{
    const DecodeCase cases[] = {
        {"single CR", {'C', 'R', 0, 1, 0x12, 0x34, 0, 0}, 0, 0, 0, 0, 0, 0x0080,
         [](const pjmedia_rtp_ext_info &i) { EXPECT_EQ(i.crc, 0x1234); }},
        {"single to negative", {'t', 'o', 0, 1, 0xFF, 0xFE, 0, 0}, 0, 0, 0, 0, 0, 0x0002,
         [](const pjmedia_rtp_ext_info &i) {
             // The 16 bits are signed, so 0xFFFE is -2. The result goes to its own field, and
             // tx_offset stays untouched although the present bit is the one TO uses.
             EXPECT_EQ(i.short_offset_ms, -2);
             EXPECT_EQ(i.tx_offset, 0u);
         }},
        {"single AP", {'A', 'P', 0, 1, 0x01, 0xF4, 0, 0}, 0, 0, 0, 0, 0, 0x0010,
         [](const pjmedia_rtp_ext_info &i) { EXPECT_EQ(i.ap_len, 500); }},
        {"single LS", {'L', 'S', 0, 1, 0x1F, 0x09, 0, 0}, 0, 0, 0, 0, 0, 0x4000,
         [](const pjmedia_rtp_ext_info &i) {
             // The fields are in the opposite order to the bytes: ls_first is the second byte, 9,
             // and ls_second is the low half of the first, 0x1F.
             EXPECT_EQ(i.ls_first, 9);
             EXPECT_EQ(i.ls_second, 0x0F);
         }},
        {"single IB zero byte keeps field", {'I', 'B', 0, 1, 0x00, 0x05, 0, 0}, 0, 0, 0, 0, 0,
         0x0800,
         [](const pjmedia_rtp_ext_info &i) {
             EXPECT_EQ(i.ib_first, 0);
             EXPECT_EQ(i.ib_second, 5);
         }},
        {"RFC signature TO and CN",
         {0xBE, 0xDE, 0, 2, 0x23, 0, 0, 0x01, 0x00, 0x40, 0x05, 0x00}, 0, 0, 0, 0, 0,
         0x0002 | 0x0008,
         [](const pjmedia_rtp_ext_info &i) {
             // 0x23 is id 2 with 3 + 1 = 4 bytes, which hold 256. 0x40 is id 4 with one byte, and
             // its 5 is taken from the packet's sequence, 256 - 5 = 251. The last zero is padding.
             EXPECT_EQ(i.tx_offset, 256u);
             EXPECT_EQ(i.cn_seq, 0x0100 - 5);
         }},
        {"reversed signature", {0xDE, 0xBE, 0, 1, 0x30, 0x07, 0, 0}, 0, 0, 0, 0, 0, 0x0004,
         [](const pjmedia_rtp_ext_info &i) { EXPECT_EQ(i.frame_info, 7); }},
        {"CN 255 means unknown", {0xBE, 0xDE, 0, 1, 0x40, 0xFF, 0, 0}, 0, 0, 0, 0, 0, 0x0008,
         [](const pjmedia_rtp_ext_info &i) { EXPECT_EQ(i.cn_seq, 0); }},
        {"zero-rate signature empty", {'k', 'o', 0, 0}, 0, 0, 0, 0, 0, 0x0001, nullptr},
        {"zero-rate signature with child", {'k', 'o', 0, 1, 0xB1, 0x02, 0x03, 0}, 0, 0, 0, 0,
         0, 0x0001 | 0x4000,
         [](const pjmedia_rtp_ext_info &i) { EXPECT_EQ(i.ls_first, 3); }},
        {"zero-rate marker", {'K', 'O', 0, 0}, 0, 0, 0, 0, 0, 0x0001, nullptr},
        {"zero-rate marker with data", {'K', 'O', 0, 1, 1, 2, 3, 4}, 0, 0, 0, PJ_EINVAL,
         PJ_EINVAL, 0, nullptr},
        {"padding only", {0xBE, 0xDE, 0, 1, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, nullptr},
        {"id 15 skipped", {0xBE, 0xDE, 0, 1, 0xF0, 0xAA, 0x30, 0x07}, 0, 0, 0, 0, 0, 0x0004,
         [](const pjmedia_rtp_ext_info &i) { EXPECT_EQ(i.frame_info, 7); }},
        {"element past the data", {0xBE, 0xDE, 0, 1, 0x33, 1, 2, 3}, 0, 0, 0, PJ_EINVAL,
         PJ_EINVAL, 0, nullptr},
        {"id 8 as LT", {0xBE, 0xDE, 0, 1, 0x81, 0x01, 0x07, 0}, 0, 0, 0, 0, 0, 0x0020,
         [](const pjmedia_rtp_ext_info &i) {
             // The second byte is the high one here: 0x01, 0x07 gives 0x0701, unlike the CR value,
             // which is read high byte first.
             EXPECT_EQ(i.lt_word, 0x0701);
             EXPECT_EQ(i.lt_second, 0);
         }},
        {"id 8 as LI in ltr mode", {0xBE, 0xDE, 0, 1, 0x81, 0x01, 0x87, 0}, 1, 0, 0, 0, 0,
         0x0100 | 0x0200,
         [](const pjmedia_rtp_ext_info &i) {
             // Id 8 again, now under the ltr switch: the same element yields two indexes and two
             // present bits. The second byte, 0x87, has its top bit set, and the remaining bits
             // are 7.
             EXPECT_EQ(i.ltr_index, 1);
             EXPECT_EQ(i.ltr_marked_index, 7);
         }},
        {"LI multi-field", {0xBE, 0xDE, 0, 2, 0x85, 0x0D, 0x04, 0x22, 0x12, 0x34, 0, 0}, 1, 1,
         0, 0, 0, 0x0100,
         [](const pjmedia_rtp_ext_info &i) {
             // 0x85 announces six bytes. After the leading 0x0D come the index 4, the byte 0x22
             // and the value 0x1234, high byte first; the next row sends the same 0x0D with the
             // index alone.
             EXPECT_EQ(i.ltr_index, 4);
             EXPECT_EQ(i.ltr_byte, 0x22);
             EXPECT_EQ(i.ltr_byte_present, 1u);
             EXPECT_EQ(i.ltr_value, 0x1234);
             EXPECT_EQ(i.ltr_value_present, 1u);
         }},
        {"LI multi-field cut short is dropped", {0xBE, 0xDE, 0, 1, 0x81, 0x0D, 0x04, 0}, 1, 1,
         0, 0, 0, 0, nullptr},
        {"transport-wide sequence", {0xBE, 0xDE, 0, 1, 0xD1, 0x12, 0x34, 0}, 0, 0, 1, 0, 0,
         0x1000, [](const pjmedia_rtp_ext_info &i) { EXPECT_EQ(i.tsn, 0x1234); }},
        {"transport-wide sequence off", {0xBE, 0xDE, 0, 1, 0xD1, 0x12, 0x34, 0}, 0, 0, 0, 0,
         0, 0, nullptr},
        {"SS with six SSRCs", {'S', 'S', 0, 7, 0x86, 0x00, 0x09, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0,
                               0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0},
         0, 0, 0, 0, 0, 0x2000,
         [](const pjmedia_rtp_ext_info &i) {
             // Six SSRCs are announced but four are kept, so the count is cut to match what is
             // stored. The top bit of 0x86 gives ss_subscribed, and the rest of the byte is the 6.
             EXPECT_EQ(i.ss_count, 4);
             EXPECT_EQ(i.ss_subscribed, 1u);
             EXPECT_EQ(i.ss_update_seq, 9);
             EXPECT_EQ(i.ss_ssrc[3], 4u);
         }},
        {"SS with its SSRCs cut", {'S', 'S', 0, 1, 0x02, 0x00, 0x01, 0}, 0, 0, 0, 0,
         PJ_EINVAL, 0x2000,
         [](const pjmedia_rtp_ext_info &i) {
             // This runs for the raw path alone, where the count of 2 is reported although no
             // complete SSRC follows it.
             EXPECT_EQ(i.ss_count, 2);
             EXPECT_EQ(i.ss_subscribed, 0u);
         }},
        {"unknown tag", {'Z', 'Z', 0, 1, 1, 2, 3, 4}, 0, 0, 0, 0, 0, 0, nullptr},
        {"TO too short", {'T', 'O', 0, 0}, 0, 0, 0, PJ_EINVAL, PJ_EINVAL, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pkt = packet(c.ext);
        pj_status_t rs, cs;
        pjmedia_rtp_ext_info r, u;
        parse_both(pkt, switches(c.ltr, c.multi, c.tsn), &rs, &r, &cs, &u);
        EXPECT_EQ(rs, c.raw_st);
        EXPECT_EQ(cs, c.cur_st);
        // The length includes the 4-byte extension header, so a single CR gives 4 + 4 = 8. It is
        // expected in the refused rows too, even where an element inside is malformed.
        EXPECT_EQ(r.ext_len, c.ext.size());
        EXPECT_EQ(u.ext_len, c.ext.size());
        // After an error the structure may be partly filled, so its fields are compared only on
        // success.
        if (c.raw_st == PJ_SUCCESS) {
            EXPECT_EQ(r.present, c.present);
            if (c.check)
                c.check(r);
        }
        if (c.cur_st == PJ_SUCCESS) {
            EXPECT_EQ(u.present, c.present);
            if (c.check)
                c.check(u);
        }
    }
}

TEST_F(RtpExtTest, HeaderAfterCsrcsAndNoXBit)
{
    // Two CSRCs move the extension to byte 20; a parser that took the fixed 12 would read the CSRC
    // bytes as a tag.
    Bytes pkt = packet({'C', 'R', 0, 1, 0xAB, 0xCD, 0, 0}, 2);
    pjmedia_rtp_ext_info i = switches(0, 0, 0);
    ASSERT_EQ(pjmedia_rtp_ext_parse_header(pkt.data(), pkt.size(), &i), PJ_SUCCESS);
    EXPECT_EQ(i.crc, 0xABCD);

    // Only the X bit goes, and the extension bytes stay in the packet. They then belong to the
    // payload and must not be decoded.
    pkt[0] &= ~0x10;
    i = switches(0, 0, 0);
    // The 99 is planted so that the zero below proves that the parser writes the length itself,
    // even when there is no extension.
    i.ext_len = 99;
    EXPECT_EQ(pjmedia_rtp_ext_parse_header(pkt.data(), pkt.size(), &i), PJ_SUCCESS);
    EXPECT_EQ(i.ext_len, 0u);
    EXPECT_EQ(i.present, 0u);
}

/* The packet is handed over in a buffer of exactly its size, so ASan sees
 * any read past the end. */
TEST_F(RtpExtTest, RefusesExtensionsBeyondThePacket)
{
    struct
    {
        // The cases fail at different points: 2 of the 4 extension header bytes, a length of 2
        // words with one word left, 3 CSRCs that need 24 bytes out of 16, and a packet below the
        // 12-byte minimum.
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"header cut inside extension header", {0x90, 96, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 'C', 'R'}},
        {"length runs past the packet", {0x90, 96, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 'C', 'R', 0,
                                         2, 0x12, 0x34, 0, 0}},
        {"CSRCs past the packet", {0x93, 96, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"shorter than an RTP header", {0x90, 96, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<pj_uint8_t[]> exact(new pj_uint8_t[c.bytes.size()]);
        std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        pjmedia_rtp_ext_info i = switches(0, 0, 0);
        EXPECT_EQ(pjmedia_rtp_ext_parse_header(exact.get(), c.bytes.size(), &i),
                  PJ_ETOOSMALL);
        EXPECT_EQ(i.present, 0u);
        // The cursor call gets the packet start without a size, so it can be used only when the 12
        // fixed bytes are there.
        if (c.bytes.size() >= 12) {
            pj_size_t start = 12 + 4 * (c.bytes[0] & 0x0F);
            ko_bytebuf b;
            // In the CSRC case start is 24 but the buffer has 16 bytes. Capping it gives an empty
            // cursor at the end of the buffer instead of a pointer beyond it.
            ko_bytebuf_init(&b, exact.get() + std::min(start, c.bytes.size()),
                            c.bytes.size() - std::min(start, c.bytes.size()));
            i = switches(0, 0, 0);
            EXPECT_EQ(pjmedia_rtp_ext_parse_header_s(&b, exact.get(), &i), PJ_ETOOSMALL);
        }
    }
    EXPECT_TRUE(log_.contains("EXT_HDR: payload offset"));
}

TEST_F(RtpExtTest, MultipleListLengthRules)
{
    const pj_uint8_t hdr[12] = {0x90, 96, 0, 1};
    pjmedia_rtp_ext_info i = switches(0, 0, 0);
    /* A list must end on the word it was padded to. */
    const pj_uint8_t three[] = {0x30, 0x07, 0x00};
    // The element itself is whole, id 3 with the value 7, and one pad byte follows. Three bytes
    // are still refused because a list has to fill 4-byte words.
    EXPECT_EQ(parse_multiple_extension_header(hdr, three, 3, &i), PJ_EINVAL);
    ko_bytebuf b;
    ko_bytebuf_init(&b, three, 3);
    EXPECT_EQ(parse_multiple_extension_header_s(hdr, &b, &i), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("incorrect padding"));
    /* Padding bytes go one at a time, so an element after them is found. */
    const pj_uint8_t pad_then[] = {0x00, 0x00, 0x30, 0x09};
    // The structure is cleared again so that a value left by the refused calls cannot pass for the
    // new result.
    i = switches(0, 0, 0);
    EXPECT_EQ(parse_multiple_extension_header(hdr, pad_then, 4, &i), PJ_SUCCESS);
    EXPECT_EQ(i.frame_info, 9);
    /* An empty list is a whole header. */
    EXPECT_EQ(parse_multiple_extension_header(hdr, nullptr, 0, &i), PJ_SUCCESS);
}

/* Rows of one id are asked in table order; a decline passes the value on,
 * anything else stops there. */
std::atomic<int> g_second_calls{0};

// PJ_EIGNORED is the answer that hands the value on to the next row with the same id.
pj_status_t decline(const pj_uint8_t *, const pj_uint8_t *, pjmedia_rtp_ext_info *,
                    pj_size_t, void *)
{
    return PJ_EIGNORED;
}

pj_status_t fail(const pj_uint8_t *, const pj_uint8_t *, pjmedia_rtp_ext_info *, pj_size_t,
                 void *)
{
    return PJ_EINVAL;
}

// Packs what it was given into crc, so that one number checks the value pointer, the length and
// the argument: a byte 5 of length 1 with an argument gives 5 + 1 + 100 = 106. It sets no present
// bit.
pj_status_t take(const pj_uint8_t *, const pj_uint8_t *v, pjmedia_rtp_ext_info *info,
                 pj_size_t len, void *arg)
{
    ++g_second_calls;
    info->crc = (pj_uint16_t)(v[0] + len + (arg ? 100 : 0));
    return PJ_SUCCESS;
}

TEST_F(RtpExtTest, DeclinedValueGoesToTheNextRowOfItsId)
{
    // Only the address is used, as a non-null argument, so the variable needs no value.
    int marker;
    struct
    {
        rtp_ext_raw_parser *first;
        int calls;
    } cases[] = {{decline, 1}, {fail, 0}};
    for (const auto &c : cases) {
        pjmedia_rtp_ext_table_reset();
        g_second_calls = 0;
        // Both rows have id 12 but different tags, so the second is added behind the first instead
        // of replacing it.
        ASSERT_EQ(pjmedia_rtp_ext_register_parser(RTP_EXT_TAG('X', '1'), 12, nullptr,
                                                  c.first, nullptr),
                  PJ_SUCCESS);
        ASSERT_EQ(pjmedia_rtp_ext_register_parser(RTP_EXT_TAG('X', '2'), 12, &marker, take,
                                                  nullptr),
                  PJ_SUCCESS);
        Bytes pkt = packet({0xBE, 0xDE, 0, 1, 0xC0, 0x05, 0, 0});
        pj_status_t rs, cs;
        pjmedia_rtp_ext_info r, u;
        parse_both(pkt, switches(0, 0, 0), &rs, &r, &cs, &u);
        // The parse succeeds in the fail case too: the error of a registered parser ends the
        // search for that one element, not the whole extension.
        EXPECT_EQ(rs, PJ_SUCCESS);
        EXPECT_EQ(cs, PJ_SUCCESS);
        // Twice, because parse_both() decodes the packet two times. The rows have no cursor
        // parser, so the count also shows that the cursor path calls the raw one.
        EXPECT_EQ(g_second_calls.load(), 2 * c.calls);
        if (c.calls)
            EXPECT_EQ(r.crc, 5 + 1 + 100);
    }
}

/* The built-in ids are parsed by name only while their first row is the
 * built-in one: a replaced row's parser and a row behind a built-in that
 * declines still get the element. */
TEST_F(RtpExtTest, BuiltInIdsFollowTheirRows)
{
    // The first row reuses a built-in tag and so replaces that parser. The other two add a new tag
    // behind the built-in row for id 13, and the tsn switch decides whether that row takes the
    // value or declines it.
    struct
    {
        const char *name;
        pj_uint16_t tag;
        pj_uint8_t id;
        bool tsn;
        int calls;        /* per path */
        pj_uint32_t present;
    } cases[] = {
        {"replaced short offset row", RTP_EXT_TAG('t', 'o'), 6, false, 1, 0},
        {"row behind declining tsn", RTP_EXT_TAG('Z', 'Z'), 13, false, 1, 0},
        {"row behind taking tsn", RTP_EXT_TAG('Z', 'Z'), 13, true, 0, RTP_EXT_P_TSN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_rtp_ext_table_reset();
        g_second_calls = 0;
        ASSERT_EQ(pjmedia_rtp_ext_register_parser(c.tag, c.id, nullptr, take, nullptr),
                  PJ_SUCCESS);
        // The length nibble 1 means two bytes, 7 and 9, so a call to take() leaves 7 + 2 = 9 in
        // crc.
        Bytes pkt = packet({0xBE, 0xDE, 0, 1, (pj_uint8_t)(c.id << 4 | 1), 0x07, 0x09, 0});
        pj_status_t rs, cs;
        pjmedia_rtp_ext_info r, u;
        parse_both(pkt, switches(0, 0, c.tsn), &rs, &r, &cs, &u);
        EXPECT_EQ(rs, PJ_SUCCESS);
        EXPECT_EQ(cs, PJ_SUCCESS);
        EXPECT_EQ(g_second_calls.load(), 2 * c.calls);
        // take() sets no present bit, so where it was called the mask stays 0; a bit here would
        // mean that the built-in parser had run as well.
        EXPECT_EQ(r.present, c.present);
        EXPECT_EQ(u.present, c.present);
        if (c.calls) {
            EXPECT_EQ(r.crc, 7 + 2);
        }
    }
}

/* A block handed over as found fills what the whole parse fills, and one
 * said to reach outside the packet is refused before a byte is read. */
TEST_F(RtpExtTest, BlockParseMatchesHeaderParseAndStaysInThePacket)
{
    // Three built-in ids fill the two words exactly: id 6 with two bytes, id 4 with one and id 13
    // with two, 3 + 2 + 3 = 8 bytes.
    Bytes pkt = packet({0xBE, 0xDE, 0, 2, 0x61, 0x00, 0x05, 0x40, 0x09, 0xD1, 0x12, 0x34});
    pjmedia_rtp_ext_info whole = switches(0, 0, 1), block = switches(0, 0, 1);
    ASSERT_EQ(pjmedia_rtp_ext_parse_header(pkt.data(), pkt.size(), &whole), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_ext_parse_block(pkt.data(), pkt.size(), 12, 12, &block), PJ_SUCCESS);
    // The comparison takes in ext_len and the switches, so both calls must start from the same
    // switches.
    EXPECT_EQ(std::memcmp(&whole, &block, sizeof(whole)), 0);
    EXPECT_EQ(block.present, (pj_uint32_t)(RTP_EXT_P_OFFSET | RTP_EXT_P_CN | RTP_EXT_P_TSN));

    const struct
    {
        // The packet has 28 bytes. The rows end one byte past it (12 + 17 = 29), start behind it,
        // start inside the fixed RTP header, and are too short for the 4-byte extension header.
        pj_size_t start, ext_len;
    } outside[] = {{12, pkt.size() - 11}, {pkt.size() + 1, 4}, {11, 12}, {12, 3}};
    for (const auto &o : outside) {
        pjmedia_rtp_ext_info i = switches(0, 0, 1);
        EXPECT_EQ(pjmedia_rtp_ext_parse_block(pkt.data(), pkt.size(), o.start, o.ext_len, &i),
                  PJ_EINVAL);
        EXPECT_EQ(i.present, 0u);
    }
}

TEST_F(RtpExtTest, RegisterAppendsReplacesAndStopsAtTheLimit)
{
    EXPECT_EQ(pjmedia_rtp_ext_table_count(), 16u);
    // This tag already has a row, so registering it again replaces that row and the count stays at
    // 16.
    EXPECT_EQ(initial_bandwidth_ext_register_parser(), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_rtp_ext_table_count(), 16u);
    // Id 15 cannot be registered; the decoder skips elements that carry it.
    EXPECT_EQ(pjmedia_rtp_ext_register_parser(RTP_EXT_TAG('Q', 'Q'), 15, nullptr, decline,
                                              nullptr),
              PJ_EINVAL);
    // Twelve new tags bring the table from 16 rows to its limit of 28. They share id 12, which is
    // allowed because rows are told apart by tag.
    for (unsigned n = 16; n < 28; ++n)
        ASSERT_EQ(pjmedia_rtp_ext_register_parser((pj_uint16_t)(0x3000 + n), 12, nullptr,
                                                  decline, nullptr),
                  PJ_SUCCESS);
    // 0x2FFF is a new tag and needs a row of its own, whereas 0x3010 below is 0x3000 + 16, the
    // first one added by the loop.
    EXPECT_EQ(pjmedia_rtp_ext_register_parser(0x2FFF, 12, nullptr, decline, nullptr),
              PJ_ETOOMANY);
    /* A full table still replaces a row it has. */
    EXPECT_EQ(pjmedia_rtp_ext_register_parser(0x3010, 12, nullptr, fail, nullptr), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_rtp_ext_table_count(), 28u);
}

TEST_F(RtpExtTest, FirstRegisteredOfFastRampAndProbingDecidesId9)
{
    // One byte longer than the extension: the header and two words make 12 bytes, and the
    // thirteenth is cut off below.
    const Bytes fr4 = {0xBE, 0xDE, 0, 2, 0x93, 0x9A, 0x05, 0x60, 0x64, 0, 0, 0, 0};
    struct
    {
        const char *name;
        pj_status_t (*first)(void);
        pj_status_t (*second)(void);
        // True when the four bytes must be read as fast ramp, false when as probing.
        bool fr;
    } cases[] = {
        {"fast ramp first", fast_ramp_ext_register_parser, probing_ext_register_parser, true},
        {"probing first", probing_ext_register_parser, fast_ramp_ext_register_parser, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The earlier registration wins, so rows left from the previous case would decide this
        // one.
        pjmedia_rtp_ext_table_reset();
        ASSERT_EQ(c.first(), PJ_SUCCESS);
        ASSERT_EQ(c.second(), PJ_SUCCESS);
        Bytes ext(fr4.begin(), fr4.end() - 1);
        Bytes pkt = packet(ext);
        pj_status_t rs, cs;
        pjmedia_rtp_ext_info r, u;
        parse_both(pkt, switches(0, 0, 0), &rs, &r, &cs, &u);
        ASSERT_EQ(rs, PJ_SUCCESS);
        ASSERT_EQ(cs, PJ_SUCCESS);
        // Both readings set the same present bit, so the mask does not tell which fields were
        // filled; the order of registration does.
        EXPECT_EQ(r.present, 0x0040u);
        if (c.fr) {
            /* 0x9A05: state A 2, state B 1, absolute time, 0x205 * 16 ms;
             * 0x6064: stop 3, 100 kbit/s. */
            EXPECT_EQ(u.fr_state_a, 2);
            EXPECT_EQ(u.fr_state_b, 1);
            EXPECT_EQ(u.fr_time_absolute, 1u);
            EXPECT_EQ(u.fr_time_ms, 0x205 * 16);
            EXPECT_EQ(u.fr_stop, 3);
            EXPECT_EQ(u.fr_rx_kbps, 100);
        } else {
            // Probing reads the same leading bytes, 0x9A and 0x05, as two separate numbers.
            EXPECT_EQ(u.pb_cluster, 0x9A);
            EXPECT_EQ(u.pb_index, 0x05);
        }
    }
}

TEST_F(RtpExtTest, TypeMaskAndGetters)
{
    struct
    {
        // The two masks number their bits differently: 0x0010 becomes 0x0040, and 0x0020 and
        // 0x0100 both become 0x0080. The four bits in the last row have no counterpart and give 0.
        pj_uint32_t present, mask;
    } cases[] = {
        {0x0002, 0x0002}, {0x0004, 0x0004}, {0x0008, 0x0008}, {0x0010, 0x0040},
        {0x0020, 0x0080}, {0x0040, 0x0100}, {0x0080, 0x0200}, {0x0100, 0x0080},
        {0x0800, 0x0010}, {0x2000, 0x2000}, {0x0001 | 0x0200 | 0x1000 | 0x4000, 0},
    };
    for (const auto &c : cases) {
        pjmedia_rtp_ext_info i = switches(0, 0, 0);
        i.present = c.present;
        EXPECT_EQ(pjmedia_rtp_ext_info_type_mask(&i), c.mask) << std::hex << c.present;
    }

    pjmedia_rtp_ext_info i = switches(0, 0, 0);
    pj_uint8_t b = 0;
    pj_uint16_t w = 0;
    // The values are filled while present is still 0, so the refusals below show that the getters
    // go by the present bits and not by the contents.
    i.ltr_index = 3;
    i.crc = 7;
    i.frame_info = 0x11;
    EXPECT_EQ(pjmedia_rtp_ext_info_get_ltr_index(&i, &b), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_ext_info_get_marked_ltr_index(&i, &b), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_ext_info_get_crc(&i, &w), PJ_EINVAL);
    // This getter returns the value itself and has no status, so a missing field reads as 0.
    EXPECT_EQ(pjmedia_rtp_ext_info_get_media_frame_info(&i, PJ_TRUE), 0);
    i.present = 0x0100 | 0x0080 | 0x0004;
    EXPECT_EQ(pjmedia_rtp_ext_info_get_ltr_index(&i, &b), PJ_SUCCESS);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(pjmedia_rtp_ext_info_get_crc(&i, &w), PJ_SUCCESS);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(pjmedia_rtp_ext_info_get_media_frame_info(&i, PJ_TRUE), 0x11);
    // With PJ_FALSE the stored 0x11 comes back with bit 0x04 set as well: 0x11 | 0x04 = 0x15.
    EXPECT_EQ(pjmedia_rtp_ext_info_get_media_frame_info(&i, PJ_FALSE), 0x15);
}

/* Call set-up registers rows while running streams decode; each decode
 * must see whole rows (run under TSan). */
TEST_F(RtpExtTest, RegistrationDuringDecodes)
{
    std::atomic<bool> quit{false};
    std::atomic<int> bad{0};
    // Id 3 has a built-in parser and must give 7 each time. Id 12 makes the reader walk the rows
    // that are being added; whether it finds none, one that declines or one that fails, the parse
    // has to succeed.
    Bytes pkt = packet({0xBE, 0xDE, 0, 1, 0x30, 0x07, 0xC0, 0x01});
    std::thread reader([&] {
        while (!quit.load()) {
            pjmedia_rtp_ext_info i = switches(0, 0, 0);
            if (pjmedia_rtp_ext_parse_header(pkt.data(), pkt.size(), &i) != PJ_SUCCESS ||
                i.frame_info != 7)
                ++bad;
        }
    });
    for (unsigned n = 0; n < 12; ++n) {
        // The results are not checked. These twelve tags alone fill the table from 16 to 28 rows,
        // and the test is about what the reader sees meanwhile.
        pjmedia_rtp_ext_register_parser((pj_uint16_t)(0x4000 + n), 12, nullptr,
                                        n % 2 ? decline : fail, nullptr);
        fast_ramp_ext_register_parser();
        initial_bandwidth_ext_register_parser();
    }
    // The flag has to be set before the join, as the reader loops until it sees it. Nothing
    // between the start of the thread and the join may return early, because destroying a running
    // thread object ends the program.
    quit = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
