/*
 * Feeds hand-built compound RTCP packets to pjmedia_rtcp_rx_rtcp and checks what the receiving
 * session took from them. Helpers make single parts with a matching length field and join them;
 * the fixture then hands the result to one session that lasts for the whole test. The cases cover
 * a full walk over mixed parts, the report count, length fields that overrun the buffer, and
 * leftovers too short for a header. Because the session keeps its counters between packets, tests
 * that loop over cases either expect growing counts or reset the field first.
 */
#include <pjmedia/rtcp/rtcp_hdr.h>
#include <pjmedia/rtcp/rtcp_report.h>

#include "rtcp_report_fixture.h"

#include <pj/errno.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using rtcp_test::Bytes;

/* A packet of type pt whose length field fits body; count in bits 3-0. */
Bytes part(pj_uint8_t pt, const Bytes &body, pj_uint8_t count = 1)
{
    // Eight bytes hold the fixed header and the sender SSRC. The body must be a multiple of 4
    // bytes, since the length field counts 32-bit words less one: a 32-byte body gives 40 bytes
    // and the value 9.
    Bytes p(8 + body.size(), 0);
    p[0] = (pj_uint8_t)(0x80 | count);
    p[1] = pt;
    ko_be_put16(p.data() + 2, (pj_uint16_t)(p.size() / 4 - 1));
    ko_be_put32(p.data() + 4, 0xCAFE);
    std::copy(body.begin(), body.end(), p.begin() + 8);
    return p;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class RtcpRxRtcpTest : public rtcp_test::RtcpReportFixture
{
protected:
    rtcp_test::Group g;
    pjmedia_rtcp_session *s = nullptr;

    void SetUp() override
    {
        RtcpReportFixture::SetUp();
        s = g.add(setting(0x11223344));
    }

    /* The packet in a heap block of exactly its size. */
    pj_status_t rx(const Bytes &pkt, int video = 0)
    {
        // An exact-size block puts a read past the packet outside the allocation, where a memory
        // checker can see it. An empty packet still gets one byte.
        std::unique_ptr<pj_uint8_t[]> exact(new pj_uint8_t[pkt.size() ? pkt.size() : 1]);
        std::copy(pkt.begin(), pkt.end(), exact.get());
        return pjmedia_rtcp_rx_rtcp(s, exact.get(), pkt.size(), 0, 1, video);
    }

    static Bytes rr_block()
    {
        Bytes b(32, 0);
        // The block must name the session's own SSRC, set in SetUp, to count as a report about it.
        ko_be_put32(b.data(), 0x11223344);
        b[7] = 3;               /* cumulative lost */
        return b;
    }
    static Bytes sdes_cname()
    {
        // Item type 1 (CNAME), length 3, the text, then zeros that end the list and pad it to a
        // whole word.
        return part(PJMEDIA_RTCP_SDES, {1, 3, 'a', 'b', 'c', 0, 0, 0});
    }
};

TEST_F(RtcpRxRtcpTest, CompoundWalk)
{
    Bytes sr_body(20, 0);
    sr_body[3] = 0x42;          /* NTP seconds low byte */
    const Bytes block = rr_block();
    sr_body.insert(sr_body.end(), block.begin(), block.end());
    Bytes bye_body = {18, 'K', 'O', '_', 'C', 'A', 'L', 'L', '_', 'T', 'E', 'R', 'M', 'I',
                      'N', 'A', 'T', 'E', 'D', 0, 0, 0, 0, 0};
    Bytes pkt = cat({
        part(PJMEDIA_RTCP_SR, sr_body),
        sdes_cname(),
        part(PJMEDIA_RTCP_APP, {1, 2, 3, 4}),
        part(199, {}),                                  /* not RTCP: skipped */
        part(PJMEDIA_RTCP_RTPFB, {0, 0, 0, 0, 0, 1, 0, 0}, 1),
        part(PJMEDIA_RTCP_PSFB, {0, 0, 0, 0}, 1),
        part(PJMEDIA_RTCP_BYE, bye_body),
        part(PJMEDIA_RTCP_BWE_RESET, {}),               /* an 8-byte last part */
    });
    ASSERT_EQ(PJ_SUCCESS, rx(pkt));
    // One per compound packet, not one per part.
    EXPECT_EQ(1, s->rx.rtcp_pkt);
    EXPECT_EQ(0, s->rx.rtcp_overrun);
    EXPECT_EQ(1u, s->sr_received);
    // The middle 32 bits of the NTP time: seconds 0x42 move up 16 bits above a zero fraction.
    EXPECT_EQ(0x420000u, s->rx_lsr);
    EXPECT_EQ(1, s->book.rx_report_count);
    EXPECT_EQ(3u, s->stat.peer.cum_lost);
    EXPECT_EQ("abc", std::string(s->sdes_cname.ptr, (size_t)s->sdes_cname.slen));
    EXPECT_EQ(1u, s->bye_terminated);
    EXPECT_EQ(1u, s->bwe_reset_req);
}

TEST_F(RtcpRxRtcpTest, ReportCountIgnoresTheVideoMarker)
{
    /* A video group without standard feedback marks bit 4 of its
     * headers; the count is read from bits 3-0 only. */
    rtcp_test::Group video;
    pjmedia_rtcp_session *v = video.add(setting(0x77, 0, true));
    // Addresses the video session's report block to s, so that s accepts it.
    v->peer_ssrc = 0x11223344;
    v->reorder.expected = 9;
    void *out;
    int len;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp(v, 0, 0, 0, &out, &len));
    Bytes pkt = rtcp_test::bytes_of(out, len);
    // 0x80 for the version, 0x10 for the marker, 1 for the count. Read as a five-bit count it
    // would be 17 blocks.
    ASSERT_EQ(0x91, pkt[0]);
    ASSERT_EQ(PJ_SUCCESS, rx(pkt, 1));
    EXPECT_EQ(9u, s->stat.peer.cum_lost);
}

TEST_F(RtcpRxRtcpTest, OverrunRefusesTheWholePacket)
{
    Bytes good = cat({sdes_cname(), part(PJMEDIA_RTCP_BWE_RESET, {})});
    Bytes rr = part(PJMEDIA_RTCP_RR, rr_block());
    Bytes long_rr = rr;
    // The low byte goes from 9 to 10, so the part claims 11 words, 44 bytes, of its 40.
    long_rr[3] += 1;            /* one word more than is there */
    Bytes longer_rr = rr;
    // 9 + 10 = 19 claims 80 bytes, more than the 40 + 24 of the whole packet.
    longer_rr[3] += 10;
    Bytes huge = part(PJMEDIA_RTCP_BYE, {});
    huge[2] = huge[3] = 0xFF;
    struct Case {
        const char *what;
        Bytes pkt;
        const char *logged;
    } cases[] = {
        {"last part too long", cat({good, long_rr}),
         "Received RTCP Payload type 201 length overflow 44 > 40"},
        {"first part past the end", cat({longer_rr, good}),
         "Received RTCP Payload type 201 length overflow 80 > 64"},
        /* Its length fits but lands inside the SDES, whose bytes then read
         * as a header with length 0xCAFE. */
        {"first part lies", cat({long_rr, good}),
         "Received RTCP Payload type 0 length overflow 207868 > 20"},
        {"length field all ones", cat({good, huge, rr}),
         "Received RTCP Payload type 203 length overflow 262144 > 48"},
        {"cut short", Bytes(rr.begin(), rr.end() - 4),
         "Received RTCP Payload type 201 length overflow 40 > 36"},
    };
    // The session is shared by the cases, so both counters grow by one per case; a refused packet
    // still counts in rtcp_pkt.
    int refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        ASSERT_EQ(PJ_ETOOSMALL, rx(c.pkt));
        EXPECT_EQ(++refused, s->rx.rtcp_overrun);
        EXPECT_EQ(refused, s->rx.rtcp_pkt);
        EXPECT_TRUE(log_.contains(c.logged));
        /* Nothing of the packet was taken, not even the parts before. */
        EXPECT_EQ(NULL, s->sdes_cname.ptr);
        EXPECT_EQ(0u, s->bwe_reset_req);
        EXPECT_EQ(0, s->book.rx_report_count);
    }
}

TEST_F(RtcpRxRtcpTest, TrailingAndEmptyInput)
{
    struct Case {
        const char *what;
        Bytes pkt;
        pj_uint32_t bwe_reset;
    } cases[] = {
        {"fewer than 8 bytes after the last part",
         cat({part(PJMEDIA_RTCP_BWE_RESET, {}), Bytes{0x80, 0xC9, 0x00}}), 1},
        {"only a partial header", Bytes{0x81, 0xD1, 0x00, 0x01, 0, 0, 0}, 0},
        {"empty", Bytes(), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, or the first case's request would still show in the later ones.
        s->bwe_reset_req = 0;
        EXPECT_EQ(PJ_SUCCESS, rx(c.pkt));
        EXPECT_EQ(c.bwe_reset, s->bwe_reset_req);
    }
    // Leftovers under 8 bytes end the walk without counting as an overrun.
    EXPECT_EQ(0, s->rx.rtcp_overrun);
    Bytes any(8);
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_rx_rtcp(NULL, any.data(), any.size(), 0, 0, 0));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_rx_rtcp(s, NULL, 8, 0, 0, 0));
}

} // namespace
