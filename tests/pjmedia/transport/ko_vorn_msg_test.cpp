/*
 * Checks a codec that puts a small attribute header in front of a payload: byte 0x09, the area
 * length in 2-byte words, a 16-bit id, a flags byte, the attributes in ascending flag-bit order,
 * zero padding to an even size, then the payload. Messages go through the plain writer or the
 * record encoder and come back through one decode helper, or are compared with bytes laid out by
 * hand. Tables drive the round trips, the hand-written reads and the refusals on both sides.
 * Refusals are checked by status or by -1 with a log line, and by where the buffer position ends
 * up.
 */
#include "ko_test.h"

#include <pjmedia/transport/ko_vorn_msg.h>

#include <pj/errno.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<pj_uint8_t>;

// These values have unequal high and low bytes, so a swapped byte order cannot pass by chance. The
// bandwidth 0x0BB8 is 3000, the number the known-answer test for the relay attributes uses.
const pj_uint16_t kSeq = 0x1234;
const pj_uint16_t kBw = 0x0BB8;
const pj_uint16_t kPid = 0x0042;
const pj_uint32_t kRoc = 0xDEADBEEF;

/* ul 500, dl 1200, plr 0x1A, rtt 85 */
const Bytes kPrBytes = {0x01, 0xF4, 0x04, 0xB0, 0x1A, 0x00, 0x55};
// The same report as kPrBytes in decoded form: 0x01F4 is 500, 0x04B0 is 1200, then one loss byte
// 0x1A, and 0x0055 is 85. The 16-bit fields are big-endian, and the whole takes 2+2+1+2 = 7 bytes.
const ko_vorn_participant_report_t kPr = {500, 1200, 0x1A, 85};
/* echoed id 0xABCD, delay 40, loss 12, rx 1000 */
const Bytes kUrBytes = {0xAB, 0xCD, 0x00, 0x28, 0x0C, 0x03, 0xE8};
const ko_vorn_uplink_report_t kUr = {0xABCD, 40, 12, 1000};
// What the reader yields for the 5-byte form of the report, which ends after the loss byte: the
// bitrate stays 0.
const ko_vorn_uplink_report_t kUrShort = {0xABCD, 40, 12, 0};

// Bytes count up from 0x80 and wrap after 256, so a payload shifted by even one byte no longer
// compares equal. Larger sizes repeat the same 256-byte pattern.
Bytes payload_of(size_t n)
{
    Bytes p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = (pj_uint8_t)(0x80 + i);
    return p;
}

// Takes the first argument by value because it appends to it; the shared constants passed in stay
// unchanged.
Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Compares field by field, so a failure names the field that differs; a byte compare of the
// structs could also trip over padding.
void expect_pr(const ko_vorn_participant_report_t &got, const ko_vorn_participant_report_t &want)
{
    EXPECT_EQ(got.ul_bw_kbps, want.ul_bw_kbps);
    EXPECT_EQ(got.dl_bw_kbps, want.dl_bw_kbps);
    EXPECT_EQ(got.dl_plr, want.dl_plr);
    EXPECT_EQ(got.rtt, want.rtt);
}

// Callers pass a zeroed report as the wanted value when none was carried, so this also proves that
// a report was not filled in by mistake.
void expect_ur(const ko_vorn_uplink_report_t &got, const ko_vorn_uplink_report_t &want)
{
    EXPECT_EQ(got.echo_id, want.echo_id);
    EXPECT_EQ(got.delay, want.delay);
    EXPECT_EQ(got.loss, want.loss);
    EXPECT_EQ(got.rx_bitrate, want.rx_bitrate);
}

class KoVornMsgTest : public ko_test::EngineTest
{
protected:
    /* Decodes from a copy of exactly the message's size, so that a read
     * past it is caught by the sanitizers; the payload is what is left. */
    pj_status_t decode(const Bytes &msg, ko_vorn_msg_t *out, Bytes *payload = nullptr,
                       pj_size_t *pos_after = nullptr)
    {
        // The heap block has no spare byte after the message, which a vector's spare capacity
        // could hide. An empty message gives a null buffer of size 0, and the decoder has to cope
        // with that too.
        pj_uint8_t *copy = msg.empty() ? nullptr : new pj_uint8_t[msg.size()];
        if (copy)
            std::memcpy(copy, msg.data(), msg.size());
        ko_bytebuf r;
        ko_bytebuf_init(&r, copy, msg.size());
        // Zeroed first, so that attributes the message does not carry compare equal to 0 or {} in
        // the tests.
        std::memset(out, 0, sizeof(*out));
        pj_status_t st = ko_vorn_msg_decode(&r, out);
        // After a successful decode the position stands just past the attribute area, so the rest
        // of the buffer is the payload. This must run before the copy is deleted; the caller gets
        // its own bytes.
        if (payload && copy)
            payload->assign(copy + r.pos, copy + r.size);
        if (pos_after)
            *pos_after = r.pos;
        delete[] copy;
        return st;
    }
};

/* --- writing and reading back every attribute ----------------------------- */

struct RoundTripCase
{
    // Becomes the test's name suffix, so it must be unique within its table and use only letters,
    // digits and underscores.
    const char *name;
    pj_uint8_t flags;
    Bytes dyn;
    size_t payload;
    // Can differ from the flags written: a dynamic attribute with no payload behind it is read as
    // an uplink report, and the reader then adds bit 0x10, turning 0x08 into 0x18.
    pj_uint8_t read_flags;          /* as the reader reports them */
    // Whole message size, written as 4 header bytes + padded area + payload. With only a sequence
    // number the area is 1 flags byte + 2 = 3, padded to 4, so the total is 8.
    size_t total;
    ko_vorn_participant_report_t pr;
    ko_vorn_uplink_report_t ur;
};

// The rows use kPrBytes and kUrBytes, which must stay defined above: objects at namespace scope
// are initialized in order of definition. The fullest row, 0xEF, has an area of 1 flags byte + 2 +
// 2 + 2 + (1 + 7) + 4 = 19, padded to 20. The largest area is 1 + 1 + 252 = 254 bytes, which is
// 127 words, the most that the 7 usable bits of the length byte can hold.
const RoundTripCase kRoundTrips[] = {
    {"flags_only", 0x00, {}, 20, 0x00, 4 + 2 + 20, {}, {}},
    {"sequence_padded", 0x01, {}, 0, 0x01, 8, {}, {}},
    {"bandwidth_report", 0x02, {}, 12, 0x02, 4 + 4 + 12, {}, {}},
    {"participant_id", 0x04, {}, 12, 0x04, 4 + 4 + 12, {}, {}},
    {"unknown_dynamic_skipped", 0x08, {1, 2, 3}, 10, 0x08, 4 + 6 + 10, {}, {}},
    {"empty_dynamic", 0x08, {}, 10, 0x08, 4 + 2 + 10, {}, {}},
    {"participant_report", 0x28, kPrBytes, 30, 0x28, 4 + 10 + 30, kPr, {}},
    {"participant_report_longer_dynamic", 0x28, concat(kPrBytes, {9, 9}), 5, 0x28, 4 + 12 + 5,
     kPr, {}},
    {"uplink_report_alone", 0x08, kUrBytes, 0, 0x18, 4 + 10, {}, kUr},
    {"uplink_report_without_bitrate", 0x08, Bytes(kUrBytes.begin(), kUrBytes.begin() + 5), 0,
     0x18, 4 + 8, {}, kUrShort},
    {"uplink_report_longer_dynamic", 0x08, concat(kUrBytes, {7}), 0, 0x18, 4 + 10, {}, kUr},
    {"uplink_report_flagged", 0x18, kUrBytes, 8, 0x18, 4 + 10 + 8, {}, kUr},
    {"rollover_counter", 0x40, {}, 100, 0x40, 4 + 6 + 100, {}, {}},
    {"unsupported_bit7", 0x80, {}, 4, 0x80, 4 + 2 + 4, {}, {}},
    {"everything_sendable", 0xEF, kPrBytes, 50, 0xEF, 4 + 20 + 50, kPr, {}},
    {"largest_area", 0x08, Bytes(252, 0x5A), 1, 0x08, 4 + 254 + 1, {}, {}},
    {"largest_payload", 0x01, {}, 65535, 0x01, 4 + 4 + 65535, {}, {}},
};

class KoVornRoundTrip : public KoVornMsgTest, public ::testing::WithParamInterface<RoundTripCase>
{
};

// Writes one row, checks the length three ways (return value, writer position, untouched byte
// behind the end), then decodes exactly those bytes.
TEST_P(KoVornRoundTrip, ReadsBackWhatWasWritten)
{
    const RoundTripCase &c = GetParam();
    const Bytes pay = payload_of(c.payload);
    Bytes out(c.total + 16, 0xEE);  /* room to spare: the length must not use it */
    ko_bytebuf w, p, d;
    ASSERT_EQ(ko_bytebuf_init(&w, out.data(), out.size()), PJ_SUCCESS);
    ASSERT_EQ(ko_bytebuf_init(&p, pay.data(), pay.size()), PJ_SUCCESS);
    ASSERT_EQ(ko_bytebuf_init(&d, c.dyn.data(), c.dyn.size()), PJ_SUCCESS);

    // Every value pointer is passed whatever the flags say, so the flags alone must decide what is
    // written. The zeros expected below for clear bits depend on this.
    int len = ko_vorn_msg_write(&w, &p, 0xC0DE, c.flags, &kSeq, &kBw, &kPid, &d, &kRoc);
    ASSERT_EQ(len, (int)c.total);
    EXPECT_EQ(w.pos, c.total);
    EXPECT_EQ(out[c.total], 0xEE);

    // The spare 0xEE bytes have to go before decoding: the message stores no payload length, so
    // the reader would count them as payload.
    out.resize(c.total);
    ko_vorn_msg_t m;
    Bytes got_payload;
    ASSERT_EQ(decode(out, &m, &got_payload), PJ_SUCCESS);
    EXPECT_EQ(m.msg_id, 0xC0DE);
    EXPECT_EQ(m.flags, c.read_flags);
    // An attribute whose flag is clear must read as 0 even though the writer was handed a value
    // for it.
    EXPECT_EQ(m.seq, (c.flags & VORN_ATTR_FLAG_SEQ) ? kSeq : 0);
    EXPECT_EQ(m.bw_report, (c.flags & VORN_ATTR_FLAG_BR) ? kBw : 0);
    EXPECT_EQ(m.pid, (c.flags & VORN_ATTR_FLAG_PID) ? kPid : 0);
    EXPECT_EQ(m.roc, (c.flags & VORN_ATTR_FLAG_RC) ? kRoc : 0u);
    expect_pr(m.pr, c.pr);
    expect_ur(m.ur, c.ur);
    EXPECT_EQ(got_payload, pay);
}

// ValuesIn makes one test per table row, and the lambda names it after the row, so a new row needs
// no other change.
INSTANTIATE_TEST_SUITE_P(Attributes, KoVornRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase> &i) {
                             return std::string(i.param.name);
                         });

struct EncodeCase
{
    const char *name;
    // Wider than the flags byte on the wire, like the record's own field; the values in the table
    // all fit in the low byte.
    pj_uint16_t flags;
    size_t payload;
};

// Each row has a payload, because a dynamic attribute without one would be read as an uplink
// report. The last row sends the report's bytes without the 0x20 flag that identifies them.
const EncodeCase kEncodes[] = {
    {"none", 0x00, 16},
    {"sequence", 0x01, 16},
    {"bandwidth", 0x02, 16},
    {"participant_report", 0x28, 16},
    {"report_and_rollover", 0x68, 100},
    {"relay_set", 0x6B, 1200},
    {"dynamic_without_report_flag", 0x08, 16},
};

class KoVornEncode : public KoVornMsgTest, public ::testing::WithParamInterface<EncodeCase>
{
};

// The encoder takes one record instead of separate pointers. Each field is set in every case, so
// the flags again decide what is sent.
TEST_P(KoVornEncode, RecordComesBackFromTheReader)
{
    const EncodeCase &c = GetParam();
    ko_vorn_msg_attrs_t a{};
    a.flags = c.flags;
    a.seq = kSeq;
    a.bw_report = kBw;
    a.pr = kPr;
    a.roc = kRoc;
    const Bytes pay = payload_of(c.payload);
    // The 64 spare bytes are ample: the largest row here, 0x6B, needs 4 + 18 bytes in front of its
    // payload.
    Bytes out(c.payload + 64);
    ko_bytebuf w, p;
    ko_bytebuf_init(&w, out.data(), out.size());
    ko_bytebuf_init(&p, pay.data(), pay.size());
    int len = ko_vorn_msg_encode(&w, &p, 0x0102, &a);
    ASSERT_GT(len, 0);
    out.resize((size_t)len);

    ko_vorn_msg_t m;
    Bytes got_payload;
    ASSERT_EQ(decode(out, &m, &got_payload), PJ_SUCCESS);
    EXPECT_EQ(m.msg_id, 0x0102);
    EXPECT_EQ(m.flags, c.flags);
    EXPECT_EQ(m.seq, (c.flags & VORN_ATTR_FLAG_SEQ) ? kSeq : 0);
    EXPECT_EQ(m.bw_report, (c.flags & VORN_ATTR_FLAG_BR) ? kBw : 0);
    EXPECT_EQ(m.roc, (c.flags & VORN_ATTR_FLAG_RC) ? kRoc : 0u);
    // Without 0x20 the reader cannot tell what the dynamic bytes are, so it skips them and the
    // report stays zero, though the encoder was given one.
    expect_pr(m.pr, (c.flags & VORN_ATTR_FLAG_PR) ? kPr : ko_vorn_participant_report_t{});
    EXPECT_EQ(got_payload, pay);
}

INSTANTIATE_TEST_SUITE_P(Records, KoVornEncode, ::testing::ValuesIn(kEncodes),
                         [](const ::testing::TestParamInfo<EncodeCase> &i) {
                             return std::string(i.param.name);
                         });

/* --- known-answer bytes --------------------------------------------------- */

TEST_F(KoVornMsgTest, SequenceOnlyMessageIsEightBytes)
{
    // The area is 1 + 2 = 3 bytes plus one of padding, that is 2 words, hence 0x02 in the second
    // byte.
    Bytes out(8, 0xEE);   /* the padding must be written, not left as found */
    ko_bytebuf w;
    ko_bytebuf_init(&w, out.data(), out.size());
    pj_uint16_t seq = 0x0102;
    ASSERT_EQ(ko_vorn_msg_write(&w, nullptr, 0xA1B2, VORN_ATTR_FLAG_SEQ, &seq, nullptr, nullptr,
                                nullptr, nullptr),
              8);
    const Bytes want = {0x09, 0x02, 0xA1, 0xB2, 0x01, 0x01, 0x02, 0x00};
    EXPECT_EQ(out, want);
}

TEST_F(KoVornMsgTest, ReportAndRolloverAroundAHundredBytePacket)
{
    ko_vorn_msg_attrs_t a{};
    a.flags = 0x68;
    a.pr = kPr;
    a.roc = 0x00010002;
    const Bytes pay = payload_of(100);
    Bytes out(118);
    ko_bytebuf w, p;
    ko_bytebuf_init(&w, out.data(), out.size());
    ko_bytebuf_init(&p, pay.data(), pay.size());
    ASSERT_EQ(ko_vorn_msg_encode(&w, &p, 0x0304, &a), 118);

    // The area is 1 flags byte + 1 length byte + 7 + 4 = 13, padded to 14, so the length byte is 7
    // words and the total is 4 + 14 + 100 = 118.
    const Bytes head = {0x09, 0x07, 0x03, 0x04,                     /* area 14 */
                        0x68, 0x07,                                 /* flags, L */
                        0x01, 0xF4, 0x04, 0xB0, 0x1A, 0x00, 0x55,   /* report */
                        0x00, 0x01, 0x00, 0x02,                     /* rollover */
                        0x00};                                      /* padding */
    EXPECT_EQ(out, concat(head, pay));
}

TEST_F(KoVornMsgTest, RelayAttributesInFlagOrder)
{
    ko_vorn_msg_attrs_t a{};
    a.flags = 0x6B;
    a.seq = 0x0007;
    a.bw_report = 3000;
    a.pr = kPr;
    a.roc = 0x0A0B0C0D;
    const Bytes pay = {0x80, 0x6F, 0x00, 0x01};
    Bytes out(26);
    ko_bytebuf w, p;
    ko_bytebuf_init(&w, out.data(), out.size());
    ko_bytebuf_init(&p, pay.data(), pay.size());
    ASSERT_EQ(ko_vorn_msg_encode(&w, &p, 0xFFFF, &a), 26);
    // Flags 0x6B give an area of 1 + 2 + 2 + (1 + 7) + 4 = 17, padded to 18, so the length byte is
    // 9 and the total 4 + 18 + 4 = 26. The order is sequence, bandwidth, dynamic report, rollover
    // counter.
    const Bytes want = {0x09, 0x09, 0xFF, 0xFF, 0x6B, 0x00, 0x07, 0x0B, 0xB8, 0x07,
                        0x01, 0xF4, 0x04, 0xB0, 0x1A, 0x00, 0x55, 0x0A, 0x0B, 0x0C,
                        0x0D, 0x00, 0x80, 0x6F, 0x00, 0x01};
    EXPECT_EQ(out, want);
}

struct ReadCase
{
    const char *name;
    Bytes msg;
    pj_uint16_t id;
    pj_uint8_t flags;
    ko_vorn_participant_report_t pr;
    ko_vorn_uplink_report_t ur;
    pj_uint16_t seq;
    // Number of bytes at the end of msg that must be left over as payload.
    size_t payload;
};

// Written by hand, so the reader is tested apart from the writer; a mistake shared by both would
// pass a round trip. Flags 0x30 without 0x08 put both reports straight in the area with no length
// byte: 1 + 7 + 7 = 15, padded to 16, which is 8 words. With a zero area length there is not even
// a flags byte, so 0x80 0x60 is payload.
const ReadCase kReads[] = {
    /* server reports alone, with and without the receive bitrate */
    {"uplink_report", {0x09, 0x05, 0x00, 0x10, 0x08, 0x07, 0xAB, 0xCD, 0x00, 0x28, 0x0C, 0x03,
                       0xE8, 0x00},
     0x0010, 0x18, {}, kUr, 0, 0},
    {"uplink_report_five", {0x09, 0x04, 0x00, 0x11, 0x08, 0x05, 0xAB, 0xCD, 0x00, 0x28, 0x0C,
                            0x00},
     0x0011, 0x18, {}, kUrShort, 0, 0},
    /* both reports inline, in flag order, before a payload */
    {"inline_reports", {0x09, 0x08, 0x00, 0x01, 0x30, 0xAB, 0xCD, 0x00, 0x28, 0x0C, 0x03, 0xE8,
                        0x01, 0xF4, 0x04, 0xB0, 0x1A, 0x00, 0x55, 0x00, 0x80, 0x00, 0x00},
     0x0001, 0x30, kPr, kUr, 0, 3},
    /* the reserved top bit of the length byte does not count */
    {"reserved_length_bit", {0x09, 0x82, 0x00, 0x02, 0x01, 0x12, 0x34, 0x00, 0x80},
     0x0002, 0x01, {}, {}, kSeq, 1},
    {"bit7_ignored", {0x09, 0x02, 0x00, 0x03, 0x81, 0x12, 0x34, 0x00, 0x80, 0x60},
     0x0003, 0x81, {}, {}, kSeq, 2},
    {"no_attribute_area", {0x09, 0x00, 0x12, 0x34, 0x80, 0x60}, 0x1234, 0, {}, {}, 0, 2},
};

class KoVornRead : public KoVornMsgTest, public ::testing::WithParamInterface<ReadCase>
{
};

TEST_P(KoVornRead, DecodesHandWrittenBytes)
{
    const ReadCase &c = GetParam();
    ko_vorn_msg_t m;
    Bytes payload;
    ASSERT_EQ(decode(c.msg, &m, &payload), PJ_SUCCESS);
    EXPECT_EQ(m.msg_id, c.id);
    EXPECT_EQ(m.flags, c.flags);
    EXPECT_EQ(m.seq, c.seq);
    expect_pr(m.pr, c.pr);
    expect_ur(m.ur, c.ur);
    // The expected payload is the tail of the row's own message, so the table need not repeat
    // those bytes.
    EXPECT_EQ(payload, Bytes(c.msg.end() - (long)c.payload, c.msg.end()));
}

INSTANTIATE_TEST_SUITE_P(KnownAnswers, KoVornRead, ::testing::ValuesIn(kReads),
                         [](const ::testing::TestParamInfo<ReadCase> &i) {
                             return std::string(i.param.name);
                         });

/* --- short and lying messages ---------------------------------------------- */

struct RefuseCase
{
    const char *name;
    Bytes msg;
    pj_status_t expected;
};

// The statuses fall into groups: PJ_EIGNORED for input that is not such a message (under 4 bytes,
// or a first byte other than 0x09), PJ_ETOOSMALL for lengths that do not fit, PJ_EINVAL for report
// flags that contradict the content, PJ_ETOOBIG for leftover area. In the last row the area is 6
// bytes, but flags, sequence and padding use only 4.
const RefuseCase kRefusals[] = {
    {"empty", {}, PJ_EIGNORED},
    {"three_bytes", {0x09, 0x00, 0x00}, PJ_EIGNORED},
    {"plain_rtp", {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, PJ_EIGNORED},
    {"area_past_end", {0x09, 0x03, 0x00, 0x01, 0x01, 0x00, 0x02}, PJ_ETOOSMALL},
    /* a field that would run from the area into the payload */
    {"sequence_past_area", {0x09, 0x01, 0x00, 0x01, 0x01, 0x00, 0x02, 0x03}, PJ_ETOOSMALL},
    {"rollover_past_area", {0x09, 0x02, 0x00, 0x01, 0x40, 0x00, 0x00, 0x01, 0x00, 0x02},
     PJ_ETOOSMALL},
    {"inline_report_past_area", {0x09, 0x02, 0x00, 0x01, 0x20, 0x01, 0x02, 0x03, 0x04, 0x05,
                                 0x06, 0x07},
     PJ_ETOOSMALL},
    /* dynamic lengths that lie */
    {"dynamic_past_area", {0x09, 0x02, 0x00, 0x01, 0x08, 0x09, 0x00, 0x00, 0x80, 0x60},
     PJ_ETOOSMALL},
    {"report_past_area", {0x09, 0x02, 0x00, 0x01, 0x08, 0x07, 0x00, 0x00}, PJ_ETOOSMALL},
    {"report_longer_than_dynamic", {0x09, 0x05, 0x00, 0x01, 0x28, 0x03, 0x01, 0x02, 0x03,
                                    0x04, 0x05, 0x06, 0x07, 0x00, 0x80},
     PJ_ETOOSMALL},
    {"uplink_of_six", {0x09, 0x04, 0x00, 0x01, 0x08, 0x06, 1, 2, 3, 4, 5, 6}, PJ_ETOOSMALL},
    {"uplink_of_zero", {0x09, 0x01, 0x00, 0x01, 0x08, 0x00}, PJ_ETOOSMALL},
    /* two reports in one dynamic attribute */
    {"two_dynamic_reports", {0x09, 0x05, 0x00, 0x01, 0x38, 0x07, 0xAB, 0xCD, 0x00, 0x28, 0x0C,
                             0x03, 0xE8, 0x00, 0x80},
     PJ_EINVAL},
    {"participant_report_without_payload", {0x09, 0x05, 0x00, 0x01, 0x28, 0x07, 0x01, 0xF4,
                                            0x04, 0xB0, 0x1A, 0x00, 0x55, 0x00},
     PJ_EINVAL},
    /* an area its attributes do not account for */
    {"area_longer_than_attributes", {0x09, 0x03, 0x00, 0x01, 0x01, 0x00, 0x05, 0x00, 0x00,
                                     0x00, 0x80},
     PJ_ETOOBIG},
};

class KoVornRefuse : public KoVornMsgTest, public ::testing::WithParamInterface<RefuseCase>
{
};

TEST_P(KoVornRefuse, RefusedAndReaderPutBack)
{
    const RefuseCase &c = GetParam();
    ko_vorn_msg_t m;
    // Starts at a value the decoder would not leave, so the check for 0 proves that the position
    // was really reported. Having the position back at the start lets a caller treat the same
    // buffer as something else.
    pj_size_t pos = 99;
    EXPECT_EQ(decode(c.msg, &m, nullptr, &pos), c.expected);
    EXPECT_EQ(pos, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, KoVornRefuse, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefuseCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(KoVornMsgTest, EveryCutInsideTheAreaIsRefused)
{
    /* seq, bandwidth, a server-style report and the rollover counter */
    ko_vorn_msg_attrs_t a{};
    // Sequence, bandwidth, dynamic and rollover make 1 + 2 + 2 + (1 + 7) + 4 = 17 bytes, padded to
    // 18. Bit 0x20 is left out because a participant report without a payload is refused, and then
    // the uncut message would not decode.
    a.flags = 0x4B;
    a.pr = kPr;
    Bytes out(64);
    ko_bytebuf w;
    ko_bytebuf_init(&w, out.data(), out.size());
    int len = ko_vorn_msg_encode(&w, nullptr, 7, &a);
    ASSERT_EQ(len, 4 + 18);
    out.resize((size_t)len);
    ko_vorn_msg_t m;
    ASSERT_EQ(decode(out, &m), PJ_SUCCESS);
    // Below 4 bytes there is no whole header, so the input is ignored; from 4 on the length byte
    // promises 18 area bytes that are not there. Cuts 4 and 5 skip the second check, since their
    // lowered length would be 0, a valid empty area.
    for (size_t cut = 0; cut < out.size(); ++cut) {
        Bytes part(out.begin(), out.begin() + (long)cut);
        EXPECT_EQ(decode(part, &m), cut < 4 ? PJ_EIGNORED : PJ_ETOOSMALL) << cut;
        if (cut < 6)
            continue;
        /* the length byte lowered to fit the cut: the attributes then
         * overrun the area it announces */
        part[1] = (pj_uint8_t)((cut - 4) / 2);
        // Either status is right, depending on whether part of a field is left or nothing at all.
        // Cut 10, for example, announces 3 words: flags, sequence, bandwidth and the dynamic
        // length fit in those 6 bytes, but none of its 7 value bytes do.
        pj_status_t st = decode(part, &m);
        EXPECT_TRUE(st == PJ_ETOOSMALL || st == PJ_EEOF) << "lowered " << cut << ": " << st;
    }
}

TEST_F(KoVornMsgTest, PayloadOverSixtyFiveKilobytesIsRefused)
{
    // A 4-byte header, a 2-byte area with no attributes, and 65536 payload bytes, one more than 16
    // bits can count. Dropping the last byte leaves 65535, which must be accepted.
    Bytes msg(4 + 2 + 65536, 0);
    const Bytes head = {0x09, 0x01, 0x00, 0x01, 0x00, 0x00};
    std::copy(head.begin(), head.end(), msg.begin());
    ko_vorn_msg_t m;
    EXPECT_EQ(decode(msg, &m), PJ_ETOOBIG);
    msg.pop_back();
    EXPECT_EQ(decode(msg, &m), PJ_SUCCESS);
}

/* --- writer refusals ------------------------------------------------------- */

enum : unsigned { HAS_SEQ = 1, HAS_BW = 2, HAS_PID = 4, HAS_DYN = 8, HAS_ROC = 16, HAS_ALL = 31 };

// One way to make the writer fail. A bit missing from has turns that argument into a null pointer,
// while dyn_len 0 with HAS_DYN set passes a buffer that is present but empty.
struct WriteFailCase
{
    const char *name;
    pj_uint8_t flags;
    unsigned has;
    size_t dyn_len;
    size_t payload;
    // Size of the output buffer; the no_room rows set it so that the write fails at one chosen
    // step.
    size_t room;
    size_t stops_at;        /* writer position after the refusal */
    const char *log;
};

// Bad arguments and sizes leave the writer at 0, but running out of room leaves it where it
// stopped, after partial output. With 7 bytes of room, header, flags and sequence fill 4 + 1 + 2 =
// 7, and the padding byte fails at position 7. A dynamic of 253 makes an area of 1 + 1 + 253 =
// 255, padded to 256, over the limit of 254. The numbers in the log texts are pj statuses: 70016
// is PJ_EEOF, 70019 is PJ_ETOOSMALL.
const WriteFailCase kWriteFails[] = {
    {"missing_sequence", 0x01, HAS_ALL & ~HAS_SEQ, 0, 10, 100, 0, "Missing value"},
    {"missing_bandwidth", 0x02, HAS_ALL & ~HAS_BW, 0, 10, 100, 0, "Missing value"},
    {"missing_participant_id", 0x04, HAS_ALL & ~HAS_PID, 0, 10, 100, 0, "Missing value"},
    {"missing_dynamic", 0x08, HAS_ALL & ~HAS_DYN, 0, 10, 100, 0, "Missing value"},
    {"missing_rollover", 0x40, HAS_ALL & ~HAS_ROC, 0, 10, 100, 0, "Missing value"},
    {"dynamic_over_a_byte", 0x08, HAS_ALL, 256, 10, 400, 0, "Dynamic type length 256"},
    {"area_over_its_field", 0x08, HAS_ALL, 253, 10, 400, 0, "past its 254-byte limit"},
    {"payload_over_65535", 0x01, HAS_ALL, 0, 65536, 65600, 0, "Failed to add rtp payload"},
    {"report_without_dynamic", 0x20, HAS_ALL, 0, 10, 100, 0, "without its dynamic attribute"},
    {"uplink_without_dynamic", 0x10, HAS_ALL, 0, 10, 100, 0, "without its dynamic attribute"},
    {"two_reports", 0x38, HAS_ALL, 7, 10, 100, 0, "Multiple Dynamic types"},
    {"participant_report_read_as_uplink", 0x28, HAS_ALL, 7, 0, 100, 0, "Multiple Dynamic types"},
    {"short_participant_report", 0x28, HAS_ALL, 3, 10, 100, 0, "Participant Report. 70019"},
    {"uplink_of_six", 0x08, HAS_ALL, 6, 0, 100, 0, "Uplink Report. 70019"},
    {"no_room_for_header", 0x01, HAS_ALL, 0, 0, 3, 0, "Failed to add vorn header"},
    {"no_room_for_flags", 0x01, HAS_ALL, 0, 0, 4, 4, "attribute flags. 70016"},
    {"no_room_for_sequence", 0x01, HAS_ALL, 0, 0, 6, 5, "Sequence Number. 70019"},
    {"no_room_for_dynamic", 0x08, HAS_ALL, 9, 4, 10, 6, "Participant Report. 70019"},
    {"no_room_for_rollover", 0x40, HAS_ALL, 0, 0, 8, 5, "Rollover Counter. 70019"},
    {"no_room_for_padding", 0x01, HAS_ALL, 0, 0, 7, 7, "2-byte align. 70016"},
    {"no_room_for_payload", 0x01, HAS_ALL, 0, 10, 17, 8, "Failed to add rtp payload. 70019"},
};

class KoVornWriteFail : public KoVornMsgTest, public ::testing::WithParamInterface<WriteFailCase>
{
};

TEST_P(KoVornWriteFail, RefusedWithALogLine)
{
    const WriteFailCase &c = GetParam();
    const Bytes pay = payload_of(c.payload);
    const Bytes dyn(c.dyn_len, 0x11);
    Bytes out(c.room);
    ko_bytebuf w, p, d;
    ko_bytebuf_init(&w, out.data(), out.size());
    ko_bytebuf_init(&p, pay.data(), pay.size());
    ko_bytebuf_init(&d, dyn.data(), dyn.size());
    // The payload buffer is passed even when it is empty, so a size of 0 has to count as no
    // payload: that is what makes the 0x28 row with no payload fail as two reports.
    int len = ko_vorn_msg_write(&w, &p, 1, c.flags, (c.has & HAS_SEQ) ? &kSeq : nullptr,
                                (c.has & HAS_BW) ? &kBw : nullptr,
                                (c.has & HAS_PID) ? &kPid : nullptr,
                                (c.has & HAS_DYN) ? &d : nullptr,
                                (c.has & HAS_ROC) ? &kRoc : nullptr);
    EXPECT_EQ(len, -1);
    // After a failed write a caller has to put the position back itself before reusing the buffer,
    // since it is not always 0.
    EXPECT_EQ(w.pos, c.stops_at);
    EXPECT_TRUE(log_.contains(c.log)) << c.log;
}

INSTANTIATE_TEST_SUITE_P(Writer, KoVornWriteFail, ::testing::ValuesIn(kWriteFails),
                         [](const ::testing::TestParamInfo<WriteFailCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(KoVornMsgTest, EncoderSendsNoIdsUplinkReportsOrBit7)
{
    Bytes out(64);
    ko_bytebuf w;
    ko_bytebuf_init(&w, out.data(), out.size());
    EXPECT_EQ(ko_vorn_msg_encode(&w, nullptr, 1, nullptr), -1);
    // The encoder is stricter than the writer, which sends 0x04 and 0x80. The pairs 0x18 and 0x81
    // show that an allowed bit beside a refused one does not rescue the record.
    for (pj_uint16_t flags : {0x04, 0x10, 0x18, 0x80, 0x81}) {
        ko_vorn_msg_attrs_t a{};
        a.flags = flags;
        EXPECT_EQ(ko_vorn_msg_encode(&w, nullptr, 1, &a), -1) << flags;
    }
    // The refusals wrote nothing, so the same writer can go on to be used below and its message
    // starts at out[0].
    EXPECT_EQ(w.pos, 0u);

    /* the high byte of the record's flags never reaches the wire */
    ko_vorn_msg_attrs_t a{};
    // Only the low byte 0x01 counts, so this is a sequence-only message of 8 bytes, and its flags
    // byte is at offset 4, right after the header.
    a.flags = 0x0101;
    a.seq = 5;
    ASSERT_EQ(ko_vorn_msg_encode(&w, nullptr, 1, &a), 8);
    EXPECT_EQ(out[4], 0x01);
}

/* --- log lines -------------------------------------------------------------- */

bool has_line(const std::vector<ko_test::LogLine> &lines, int level, const std::string &text)
{
    // Matches the level together with part of the text, so a message logged at the wrong level
    // does not count.
    for (const auto &l : lines)
        if (l.level == level && l.text.find(text) != std::string::npos)
            return true;
    return false;
}

TEST_F(KoVornMsgTest, UnsupportedBitsAreLoggedBothWays)
{
    Bytes out(16);
    ko_bytebuf w;
    ko_bytebuf_init(&w, out.data(), out.size());
    // Bit 7 is only warned about, at level 2, and adds no bytes: the size is still 8, as for a
    // sequence number alone.
    ASSERT_EQ(ko_vorn_msg_write(&w, nullptr, 1, 0x81, &kSeq, nullptr, nullptr, nullptr, nullptr),
              8);
    EXPECT_TRUE(has_line(log_.lines(), 2,
                         "Unsupported attribute sending: Bit 7 in attribute flag set"));

    // Cut to what was written, or the 8 unused bytes would be decoded as payload.
    out.resize(8);
    ko_vorn_msg_t m;
    ASSERT_EQ(decode(out, &m), PJ_SUCCESS);
    EXPECT_EQ(m.seq, kSeq);
    EXPECT_TRUE(has_line(log_.lines(), 2,
                         "Unsupported attribute parsing: Bit 7 in attribute flag set"));

    // Flags 0x38 claim that one dynamic attribute is both reports. Unlike bit 7 this is an error,
    // so the line is at level 1.
    const Bytes two = {0x09, 0x05, 0x00, 0x01, 0x38, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80};
    EXPECT_EQ(decode(two, &m), PJ_EINVAL);
    EXPECT_TRUE(has_line(log_.lines(), 1,
                         "Failed to read vorn attribute data: Multiple Dynamic types"));
    // The area is one word: the flags byte and a single byte of the two the sequence number needs.
    const Bytes short_seq = {0x09, 0x01, 0x00, 0x01, 0x01, 0x00};
    EXPECT_EQ(decode(short_seq, &m), PJ_ETOOSMALL);
    EXPECT_TRUE(has_line(log_.lines(), 1,
                         "Failed to read vorn attribute data: Sequence Number. 70019"));
}

/* --- field routines ----------------------------------------------------------- */

TEST_F(KoVornMsgTest, FieldRoutinesRefuseNullsAndShortBuffers)
{
    // Six bytes are one short of a 7-byte report but enough for the 5-byte uplink form, so one
    // buffer serves both the refusals and the success below.
    pj_uint8_t bytes[6] = {};
    ko_bytebuf b;
    ko_bytebuf_init(&b, bytes, sizeof(bytes));
    pj_uint16_t v16;
    pj_uint32_t v32;
    ko_vorn_participant_report_t pr;
    ko_vorn_uplink_report_t ur;
    ko_vorn_msg_t m;
    EXPECT_EQ(ko_vorn_msg_init(nullptr, 1), PJ_EINVAL);
    EXPECT_EQ(ko_vorn_read_u16(nullptr, &v16), PJ_EINVAL);
    EXPECT_EQ(ko_vorn_read_u16(&b, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_vorn_read_u32(nullptr, &v32), PJ_EINVAL);
    EXPECT_EQ(ko_vorn_write_u16(nullptr, 1), PJ_EINVAL);
    EXPECT_EQ(ko_vorn_write_u32(nullptr, 1), PJ_EINVAL);
    EXPECT_EQ(ko_vorn_write_report(nullptr, 1, 2, 3, 4), PJ_EINVAL);
    EXPECT_EQ(ko_vorn_read_participant_report(&b, 7, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_vorn_read_uplink_report(nullptr, 7, &ur), PJ_EINVAL);
    EXPECT_EQ(ko_vorn_msg_decode(nullptr, &m), PJ_EINVAL);
    EXPECT_EQ(ko_vorn_msg_decode(&b, nullptr), PJ_EINVAL);

    /* six bytes: no whole report fits, and none is half written */
    EXPECT_EQ(ko_vorn_write_report(&b, 0xFFFF, 0xFFFF, 0xFF, 0xFFFF), PJ_ETOOSMALL);
    // The size is checked before the first field is written; otherwise the all-ones values would
    // show up in the zeroed bytes.
    EXPECT_EQ(b.pos, 0u);
    for (pj_uint8_t x : bytes)
        EXPECT_EQ(x, 0);
    EXPECT_EQ(ko_vorn_read_participant_report(&b, 7, &pr), PJ_ETOOSMALL);
    // Reading 5 bytes leaves exactly one, too few for either the 16-bit read or the 32-bit write
    // that follow.
    EXPECT_EQ(ko_vorn_read_uplink_report(&b, 5, &ur), PJ_SUCCESS);
    EXPECT_EQ(b.pos, 5u);
    EXPECT_EQ(ko_vorn_read_u16(&b, &v16), PJ_ETOOSMALL);
    EXPECT_EQ(ko_vorn_write_u32(&b, 1), PJ_ETOOSMALL);
    // Moves to the very end, where the status changes: PJ_EEOF when no byte is left, PJ_ETOOSMALL
    // when some are left but too few.
    ASSERT_EQ(ko_bytebuf_set_pos(&b, 6), PJ_SUCCESS);
    EXPECT_EQ(ko_vorn_read_u16(&b, &v16), PJ_EEOF);
    EXPECT_EQ(ko_vorn_read_uplink_report(&b, 7, &ur), PJ_EEOF);
}

} // namespace
