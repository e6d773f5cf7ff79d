/*
 * Checks the bytes that the RTCP header writers put on the wire, and the predicate that tells RTCP
 * from RTP. The writer tests zero a send state, set the few fields they need and compare the
 * output with bytes worked out by hand.
 */
#include <pjmedia/rtcp/rtcp_hdr.h>

#include <pj/errno.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct HdrCase {
    pj_uint32_t is_video;
    pj_uint32_t video_marker;
    unsigned pt;
    unsigned count;
    pj_size_t len;
    std::vector<pj_uint8_t> want;
};

TEST(RtcpHdr, WritesTheCommonHeader)
{
    // The length field is len / 4 - 1, so 56 bytes give 13. The first byte is 0x80 plus the count,
    // and the marker adds 0x10: 0x80 + 0x10 + 15 = 0x9F.
    const HdrCase cases[] = {
        {0, 0, 201, 1, 56, {0x81, 201, 0x00, 13, 0x11, 0x22, 0x33, 0x44}},
        /* the marker goes on video RTCP only */
        {0, 1, 200, 1, 76, {0x81, 200, 0x00, 18, 0x11, 0x22, 0x33, 0x44}},
        {1, 1, 206, 15, 24, {0x9F, 206, 0x00, 5, 0x11, 0x22, 0x33, 0x44}},
        {1, 0, 209, 1, 8, {0x81, 209, 0x00, 1, 0x11, 0x22, 0x33, 0x44}},
    };
    for (const HdrCase &c : cases) {
        pjmedia_rtcp_tx_state tx;
        memset(&tx, 0, sizeof(tx));
        tx.ssrc = 0x11223344;
        tx.is_video = c.is_video;
        tx.video_marker = c.video_marker;
        pj_uint8_t buf[8];
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_write_header(&tx, c.pt, c.count, c.len, buf));
        EXPECT_EQ(c.want, std::vector<pj_uint8_t>(buf, buf + 8)) << c.pt;
    }
}

TEST(RtcpHdr, RefusesWhatCannotBeWritten)
{
    pjmedia_rtcp_tx_state tx;
    memset(&tx, 0, sizeof(tx));
    pj_uint8_t buf[12];
    // A count of 16 would need the marker's bit, so 15 is the highest.
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_write_header(&tx, 205, 16, 12, buf));
    // 10 is not a whole number of 32-bit words; 4 below is, but is shorter than the header.
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_write_header(&tx, 205, 1, 10, buf));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_write_header(&tx, 205, 1, 4, buf));
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_write_header(NULL, 205, 1, 12, buf));
}

TEST(RtcpHdr, FeedbackHeaderCarriesThePeerSsrc)
{
    pjmedia_rtcp_tx_state tx;
    memset(&tx, 0, sizeof(tx));
    tx.ssrc = 0x01020304;
    pjmedia_rtcp_session *s = new pjmedia_rtcp_session();
    s->tx = &tx;
    s->peer_ssrc = 0xA0B0C0D0;
    pj_uint8_t buf[12];
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_write_fb_header(s, 206, 1, 12, buf));
    const pj_uint8_t want[] = {0x81, 206, 0, 2, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
    EXPECT_EQ(0, memcmp(want, buf, 12));
    // Eight bytes leave no room for the peer SSRC at offset 8.
    EXPECT_EQ(PJ_EINVAL, pjmedia_rtcp_write_fb_header(s, 206, 1, 8, buf));
    delete s;
}

TEST(RtcpHdr, TellsRtcpFromRtp)
{
    // The type decides: 210 is still RTCP, 211 is not.
    const pj_uint8_t rr[8] = {0x81, 201, 0, 1};
    const pj_uint8_t rtp[12] = {0x80, 111};
    const pj_uint8_t top[8] = {0x81, 210, 0, 1};
    const pj_uint8_t above[8] = {0x81, 211, 0, 1};
    EXPECT_TRUE(pjmedia_rtcp_is_rtcp_pkt(rr, 8));
    EXPECT_TRUE(pjmedia_rtcp_is_rtcp_pkt(top, 8));
    EXPECT_FALSE(pjmedia_rtcp_is_rtcp_pkt(rr, 7));
    EXPECT_FALSE(pjmedia_rtcp_is_rtcp_pkt(rtp, 12));
    EXPECT_FALSE(pjmedia_rtcp_is_rtcp_pkt(above, 8));
}

} // namespace
