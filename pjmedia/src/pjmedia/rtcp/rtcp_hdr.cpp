/* The common RTCP header. */
#include <pjmedia/rtcp/rtcp_hdr.h>

#include <pj/errno.h>

// Writes the big-endian RTCP header and tests for RTCP packets. The count gets only four bits of
// byte 0, since 0x10 is the video marker; count 1 with the marker yields 0x91. len must be a
// multiple of four whose word count less one fits 16 bits, so 32 bytes are stored as 7.
PJ_DEF(pj_status_t) pjmedia_rtcp_write_header(const pjmedia_rtcp_tx_state *tx, unsigned pt,
                                              unsigned count, pj_size_t len, void *buf)
{
    if (!tx || !buf || count > 15 || pt > 255 || len < PJMEDIA_RTCP_HDR_LEN || (len & 3) ||
        len / 4 - 1 > 0xFFFF)
        return PJ_EINVAL;
    pj_uint8_t *p = (pj_uint8_t *)buf;
    p[0] = (pj_uint8_t)(0x80 | count);
    if (tx->is_video && tx->video_marker)
        p[0] |= 0x10;
    p[1] = (pj_uint8_t)pt;
    ko_be_put16(p + 2, (pj_uint16_t)(len / 4 - 1));
    ko_be_put32(p + 4, tx->ssrc);
    return PJ_SUCCESS;
}

// The shared header goes first; bytes 8-11 then name the peer's stream as media SSRC.
PJ_DEF(pj_status_t) pjmedia_rtcp_write_fb_header(const pjmedia_rtcp_session *sess, unsigned pt,
                                                 unsigned fmt, pj_size_t len, void *buf)
{
    if (!sess || !sess->tx || len < PJMEDIA_RTCP_FB_HDR_LEN)
        return PJ_EINVAL;
    pj_status_t st = pjmedia_rtcp_write_header(sess->tx, pt, fmt, len, buf);
    if (st != PJ_SUCCESS)
        return st;
    ko_be_put32((pj_uint8_t *)buf + 8, sess->peer_ssrc);
    return PJ_SUCCESS;
}

// Decides by length and packet type alone.
PJ_DEF(pj_bool_t) pjmedia_rtcp_is_rtcp_pkt(const void *buf, pj_size_t len)
{
    if (!buf || len < PJMEDIA_RTCP_HDR_LEN)
        return PJ_FALSE;
    pj_uint8_t pt = ((const pj_uint8_t *)buf)[1];
    return pt >= PJMEDIA_RTCP_SR && pt <= PJMEDIA_RTCP_REMB_PROBE;
}
