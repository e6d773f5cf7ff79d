/* Which packet kinds a received compound RTCP packet holds. */
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_hdr.h>

#include <pj/errno.h>

#include <cstring>

namespace {

// Walks a compound RTCP packet and gathers one bit per recognised packet kind.
// pjmedia_rtcp_get_pkt_type_mask steps from header to header by the length field, kind_of maps
// each packet's type and format to a bit, and afb_id_is tells the application-layer kinds apart by
// their id. No state is kept, and unrecognised kinds add nothing.
bool afb_id_is(const pj_uint8_t *p, pj_size_t plen, const char *id)
{
    return plen >= 16 && memcmp(p + 12, id, 4) == 0;
}

pj_uint32_t kind_of(const pj_uint8_t *p, pj_size_t plen, pj_bool_t std_fb, pj_uint8_t fb_fmt)
{
    /* Bit 4 of the first byte is the video marker, never part of the FMT. */
    unsigned fmt = p[0] & 0x0F;
    switch (p[1]) {
    case PJMEDIA_RTCP_SR:
        return PJMEDIA_RTCP_PKT_SR;
    case PJMEDIA_RTCP_RR:
        return PJMEDIA_RTCP_PKT_RR;
    case PJMEDIA_RTCP_SDES:
        return PJMEDIA_RTCP_PKT_SDES;
    case PJMEDIA_RTCP_BYE:
        return PJMEDIA_RTCP_PKT_BYE;
    case PJMEDIA_RTCP_XR:
        return PJMEDIA_RTCP_PKT_XR;
    case PJMEDIA_RTCP_REMB:
        return PJMEDIA_RTCP_PKT_REMB;
    case PJMEDIA_RTCP_BWE_RESET:
        return PJMEDIA_RTCP_PKT_BWE_RESET;
    case PJMEDIA_RTCP_REMB_PROBE:
        return PJMEDIA_RTCP_PKT_REMB_PROBE;
    case PJMEDIA_RTCP_RTPFB:
        // Same translation as rtcp_fb_fmt_from_wire, on plain arguments because there is no
        // session here.
        if (std_fb && fmt == fb_fmt)
            fmt = PJMEDIA_RTCP_FB_TF;
        if (fmt == PJMEDIA_RTCP_FB_NACK)
            return PJMEDIA_RTCP_PKT_NACK;
        if (fmt == PJMEDIA_RTCP_FB_TF)
            return PJMEDIA_RTCP_PKT_TF;
        if (fmt == PJMEDIA_RTCP_FB_CC)
            return PJMEDIA_RTCP_PKT_CC;
        return 0;
    case PJMEDIA_RTCP_PSFB:
        if (fmt == PJMEDIA_RTCP_FB_PLI)
            return PJMEDIA_RTCP_PKT_PLI;
        if (fmt == PJMEDIA_RTCP_FB_FIR)
            return PJMEDIA_RTCP_PKT_FIR;
        if (fmt == PJMEDIA_RTCP_FB_AFB) {
            if (afb_id_is(p, plen, "REMB"))
                return PJMEDIA_RTCP_PKT_REMB;
            if (afb_id_is(p, plen, "NPSI"))
                return PJMEDIA_RTCP_PKT_NPSI;
        }
        return 0;
    default:
        return 0;
    }
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_rtcp_get_pkt_type_mask(const void *pkt, pj_size_t len,
                                                   pj_uint32_t *mask, pj_bool_t std_fb,
                                                   pj_uint8_t fb_fmt)
{
    if (!mask)
        return PJ_EINVAL;
    *mask = 0;
    // An unrecognised first packet refuses the whole buffer, with the mask already 0.
    if (!pjmedia_rtcp_is_rtcp_pkt(pkt, len))
        return PJ_EBUG;
    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    pj_size_t pos = 0;
    while (len - pos >= PJMEDIA_RTCP_HDR_LEN) {
        // The field counts 32-bit words less one, so 7 means 32 bytes. plen is at least 4, so the
        // walk always advances.
        pj_size_t plen = ((pj_size_t)ko_be_get16(p + pos + 2) + 1) * 4;
        // A packet that claims more than is left ends the walk; the bits found so far are kept and
        // PJ_SUCCESS is returned.
        if (plen > len - pos)
            break;
        *mask |= kind_of(p + pos, plen, std_fb, fb_fmt);
        pos += plen;
    }
    return PJ_SUCCESS;
}
