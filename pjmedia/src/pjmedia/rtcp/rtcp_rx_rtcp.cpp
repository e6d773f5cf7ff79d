/* The receive dispatcher: walks a compound RTCP packet and hands each part
 * to its parser. */
#include <pjmedia/rtcp/rtcp_report.h>

#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_hdr.h>

#include <pj/errno.h>
#include <pj/log.h>

namespace {

// Two passes run over the same buffer. The first only measures: it steps from header to header
// using the length computed here, and a part that overruns ends the call with nothing changed in
// the session but its packet and overrun counters. The second takes the same steps and dispatches
// on the type byte. The length field counts 32-bit words less one, so 6 means 28 bytes and 0 means
// 4; a step is never zero and both loops end.
pj_size_t part_len(const pj_uint8_t *p)
{
    return ((pj_size_t)ko_be_get16(p + 2) + 1) * 4;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_rtcp_rx_rtcp(pjmedia_rtcp_session *sess, void *pkt, pj_size_t size,
                                         int sse, int second_nack_type, int is_video)
{
    if (!sess || !pkt)
        return PJ_EINVAL;
    sess->rx.rtcp_pkt++;
    pj_uint8_t *p = (pj_uint8_t *)pkt;

    /* Every part must fit before any is parsed: a compound packet that lies
     * about one length is not trusted for the others either. */
    for (pj_size_t off = 0; size - off >= PJMEDIA_RTCP_HDR_LEN;) {
        pj_size_t len = part_len(p + off);
        if (len > size - off) {
            PJ_LOG(2, (sess->name, "Received RTCP Payload type %d length overflow %u > %u",
                       (int)p[off + 1], (unsigned)len, (unsigned)(size - off)));
            sess->rx.rtcp_overrun++;
            return PJ_ETOOSMALL;
        }
        off += len;
    }

    for (pj_size_t off = 0; size - off >= PJMEDIA_RTCP_HDR_LEN;) {
        pj_uint8_t *part = p + off;
        pj_size_t len = part_len(part);
        unsigned pt = part[1];
        unsigned count = part[0] & 0x0F;
        switch (pt) {
        case PJMEDIA_RTCP_SR:
        case PJMEDIA_RTCP_RR:
        case PJMEDIA_RTCP_XR:
            // Parser results are dropped, so a part that fails to parse does not stop the ones
            // after it. len can be as small as 4, so each parser has to check it before reading
            // its body.
            parse_rtcp_report(sess, part, len, sse, is_video);
            break;
        case PJMEDIA_RTCP_SDES:
            parse_rtcp_sdes(sess, part, len);
            break;
        case PJMEDIA_RTCP_BYE:
            parse_rtcp_bye(sess, part, len);
            break;
        case PJMEDIA_RTCP_RTPFB:
        case PJMEDIA_RTCP_PSFB:
            parse_rtcp_fb(sess, part, len, second_nack_type,
                          rtcp_fb_fmt_from_wire(sess, pt, count));
            break;
        case PJMEDIA_RTCP_REMB:
            parse_rtcp_remb(sess, part, len);
            break;
        case PJMEDIA_RTCP_BWE_RESET:
            sess->bwe_reset_req = 1;
            break;
        case PJMEDIA_RTCP_REMB_PROBE:
            parse_rtcp_remb_probe(sess, part, len);
            break;
        default:    /* APP and unknown types */
            break;
        }
        off += len;
    }
    return PJ_SUCCESS;
}
