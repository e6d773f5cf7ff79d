/* Builders of the feedback messages and of the engine's REMB, REMB probe
 * and BWE-reset packets. */
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_hdr.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <pjmedia/stream/meter_clock.h>

#include <cstdio>
#include <cstring>

#define THIS_FILE "rtcp_fb.cpp"

// Message sizes in bytes with the header included; the builders compare them with the caller's
// buffer before writing.
#define PLI_LEN     12
#define FIR_LEN     20
#define CC_LEN      20
#define AFB_REMB_LEN 24
#define NPSI_LEN    24
#define VPAFB_LEN   20
#define REMB_LEN    12
#define BWE_RST_LEN 8
/* The NACK log line shows at most this many sequences. */
#define NACK_LOG_MAX 42

namespace {

// tx is required because the headers are built from the shared send state.
bool args_ok(const pjmedia_rtcp_session *sess, const void *buf, const pj_size_t *len)
{
    return sess && sess->tx && buf && len;
}

pj_uint64_t now_ts()
{
    pj_timestamp now;
    meter_clock_now(&now);
    return now.u64;
}

/* Zeroes the message and writes the feedback header with the peer SSRC. */
pj_status_t begin_fb(const pjmedia_rtcp_session *sess, unsigned pt, unsigned fmt, pj_size_t len,
                     void *buf)
{
    // Bytes a builder does not fill go out as zero because of this. The caller must have checked
    // that buf holds len bytes.
    memset(buf, 0, len);
    return pjmedia_rtcp_write_fb_header(sess, pt, rtcp_fb_fmt_to_wire(sess, pt, fmt), len, buf);
}

/* Header-only message: bytes 8-11 belong to the body and stay zero. */
pj_status_t begin_plain(const pjmedia_rtcp_session *sess, unsigned pt, unsigned count,
                        pj_size_t len, void *buf)
{
    memset(buf, 0, len);
    return pjmedia_rtcp_write_header(sess->tx, pt, count, len, buf);
}

} // namespace

// Packs the lost sequence numbers into four-byte entries, each a first number and a 16-bit mask of
// those after it. On entry len holds the room in buf, on success the message size. Ascending input
// packs best; a number out of order merely opens a new entry.
PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_nack(pjmedia_rtcp_session *sess, void *buf,
                                                 pj_size_t *len, const pj_uint16_t *seq,
                                                 pj_size_t count, int nack_type)
{
    if (!args_ok(sess, buf, len) || !seq || count == 0)
        return PJ_EINVAL;
    const pj_size_t room = *len;
    pj_uint8_t *p = (pj_uint8_t *)buf;
    pj_size_t out = PJMEDIA_RTCP_FB_HDR_LEN;
    pj_size_t i = 0;
    while (i < count) {
        // Checked for each entry, since their number is known only as packing goes on. On failure
        // buf may hold some entries, but *len is unchanged.
        if (room < out + 4) {
            PJ_LOG(1, (sess->name,
                       "pjmedia_rtcp_build_rtcp_nack buffer size %zu too small for %zu lost "
                       "packets",
                       room, count));
            return PJ_ETOOSMALL;
        }
        pj_uint16_t pid = seq[i++];
        pj_uint16_t blp = 0;
        // Bit k of the mask stands for pid + k + 1. The list 100, 101, 103, 117 gives pid 100 with
        // mask 0x0005, and 117, being 17 away, opens a second entry. So does 0 after 65535,
        // because the comparison does not wrap.
        while (i < count && pid < seq[i] && seq[i] - pid <= 16) {
            blp |= (pj_uint16_t)(1u << (seq[i] - pid - 1));
            ++i;
        }
        ko_be_put16(p + out, pid);
        ko_be_put16(p + out + 2, blp);
        out += 4;
    }
    unsigned fmt = nack_type ? PJMEDIA_RTCP_FB_NACK2 : PJMEDIA_RTCP_FB_NACK;
    // Written last because the header needs the final length. There is no memset here: the entries
    // fill each byte after the header.
    pj_status_t st = pjmedia_rtcp_write_fb_header(sess, PJMEDIA_RTCP_RTPFB, fmt, out, buf);
    if (st != PJ_SUCCESS)
        return st;
    *len = out;

    // The text is built only when it will be logged, as this loop is costly next to the message
    // itself.
    if (pj_log_get_level() >= 4) {
        // A space and up to five digits for each number plus the terminator, so snprintf has no
        // cause to truncate and used stays inside the array.
        char text[NACK_LOG_MAX * 6 + 1];
        pj_size_t used = 0;
        for (pj_size_t k = 0; k < count && k < NACK_LOG_MAX; ++k)
            used += (pj_size_t)snprintf(text + used, sizeof(text) - used, " %u", seq[k]);
        text[used] = '\0';
        PJ_LOG(4, (sess->name,
                   "pjmedia_rtcp_build_rtcp_nack report %zu lost packets:%s nack_type:%d", count,
                   text, nack_type));
    }
    // Set only once the message is complete, so a failed build leaves the earlier time in place.
    sess->stat.last_nack_tx_ts = now_ts();
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_pli(pjmedia_rtcp_session *sess, void *buf,
                                                pj_size_t *len)
{
    if (!args_ok(sess, buf, len))
        return PJ_EINVAL;
    if (*len < PLI_LEN) {
        PJ_LOG(1, (sess->name, "pjmedia_rtcp_build_rtcp_pli buffer too small"));
        return PJ_ETOOSMALL;
    }
    // The feedback header with both SSRCs is the whole message; there is no body to fill.
    pj_status_t st = begin_fb(sess, PJMEDIA_RTCP_PSFB, PJMEDIA_RTCP_FB_PLI, PLI_LEN, buf);
    if (st == PJ_SUCCESS)
        *len = PLI_LEN;
    return st;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_fir(pjmedia_rtcp_session *sess, void *buf,
                                                pj_size_t *len)
{
    if (!args_ok(sess, buf, len))
        return PJ_EINVAL;
    if (*len < FIR_LEN) {
        PJ_LOG(1, (sess->name, "pjmedia_rtcp_build_rtcp_fir buffer too small"));
        return PJ_ETOOSMALL;
    }
    pj_status_t st = begin_fb(sess, PJMEDIA_RTCP_PSFB, PJMEDIA_RTCP_FB_FIR, FIR_LEN, buf);
    if (st != PJ_SUCCESS)
        return st;
    pj_uint8_t *p = (pj_uint8_t *)buf;
    ko_be_put32(p + 12, sess->tx->ssrc);
    // Only the low eight bits go out. The counter is not advanced here, so building again without
    // changing it repeats the same number.
    p[19] = (pj_uint8_t)sess->book.fir_seq;
    *len = FIR_LEN;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_rpsi(pjmedia_rtcp_session *sess, void *buf,
                                                 pj_size_t *len, unsigned pt, unsigned ltr_index,
                                                 pj_bool_t has_seq, pj_uint16_t seq)
{
    if (!args_ok(sess, buf, len))
        return PJ_EINVAL;
    // The content ends after 15 bytes, or 17 with the sequence, and is padded to a multiple of
    // four.
    const pj_size_t size = has_seq ? 20 : 16;
    if (*len < size)
        return PJ_ETOOSMALL;
    pj_status_t st = begin_fb(sess, PJMEDIA_RTCP_PSFB, PJMEDIA_RTCP_FB_RPSI, size, buf);
    if (st != PJ_SUCCESS)
        return st;
    pj_uint8_t *p = (pj_uint8_t *)buf;
    /* PB: the zero bits after the bit string (LTR index, and the sequence
     * when present) up to the message's 32-bit end. */
    p[12] = has_seq ? 24 : 8;
    // The payload type has seven bits; the top bit of this byte stays zero.
    p[13] = (pj_uint8_t)(pt & 0x7F);
    p[14] = (pj_uint8_t)ltr_index;
    if (has_seq)
        ko_be_put16(p + 15, seq);
    *len = size;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_cc(pjmedia_rtcp_session *sess, void *buf,
                                               pj_size_t *len, pj_uint16_t seq, pj_uint16_t flags,
                                               pj_uint32_t peer_rx_bitrate)
{
    if (!args_ok(sess, buf, len))
        return PJ_EINVAL;
    if (*len < CC_LEN) {
        PJ_LOG(1, (sess->name, "pjmedia_rtcp_build_rtcp_cc buffer too small"));
        return PJ_ETOOSMALL;
    }
    pj_status_t st = begin_fb(sess, PJMEDIA_RTCP_RTPFB, PJMEDIA_RTCP_FB_CC, CC_LEN, buf);
    if (st != PJ_SUCCESS)
        return st;
    pj_uint8_t *p = (pj_uint8_t *)buf;
    // On the wire the flags come before the sequence, the reverse of the argument order.
    ko_be_put16(p + 12, flags);
    ko_be_put16(p + 14, seq);
    ko_be_put32(p + 16, peer_rx_bitrate);
    *len = CC_LEN;
    return PJ_SUCCESS;
}

// Writes one 24-byte message per session, back to back in buf, and sets len to their total. That
// can be 0 with success when no session qualifies, so the caller should check it before sending.
PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_fb_remb(pjmedia_rtcp_session *const *sess,
                                                    unsigned count, void *buf, pj_size_t *len)
{
    if (!sess || !buf || !len)
        return PJ_EINVAL;
    // Sessions past the limit are left out without an error.
    const unsigned n = count < PJMEDIA_RTCP_FB_REMB_MAX ? count : PJMEDIA_RTCP_FB_REMB_MAX;
    // Asks for room for all n sessions, even though some may be skipped below.
    if (*len < (pj_size_t)n * AFB_REMB_LEN) {
        PJ_LOG(1, (THIS_FILE, "rtcp_fb remb buffer too small"));
        return PJ_ETOOSMALL;
    }
    pj_uint8_t *p = (pj_uint8_t *)buf;
    memset(p, 0, (pj_size_t)n * AFB_REMB_LEN);
    pj_size_t out = 0;
    for (unsigned i = 0; i < n; ++i) {
        const pjmedia_rtcp_session *s = sess[i];
        // A session that has received no RTP has nothing to report. out does not move for it, so
        // no gap is left: three sessions with the middle one skipped give 48 bytes.
        if (!s || !s->tx || s->rx.rtp_pkt <= 0)
            continue;
        pj_uint8_t *m = p + out;
        pj_status_t st = pjmedia_rtcp_write_header(s->tx, PJMEDIA_RTCP_PSFB, PJMEDIA_RTCP_FB_AFB,
                                                   AFB_REMB_LEN, m);
        if (st != PJ_SUCCESS)
            return st;
        memcpy(m + 12, "REMB", 4);
        // The number of SSRCs in the list; each message carries just the one of its peer.
        m[16] = 1;
        // The encoded bitrate has bytes 17 to 19 to itself, since the SSRC starts at 20; std_fb
        // selects its wire form.
        rtcp_remb_to_wire(rtcp_remb_encode(s->rbe_to_send), s->std_fb != 0, m + 17);
        ko_be_put32(m + 20, s->peer_ssrc);
        out += AFB_REMB_LEN;
    }
    *len = out;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_npsi(pjmedia_rtcp_session *sess, void *buf,
                                                 pj_size_t *len)
{
    if (!args_ok(sess, buf, len))
        return PJ_EINVAL;
    if (*len < NPSI_LEN) {
        PJ_LOG(1, (sess->name, "Buffer to form RTCP-NRPSI is too small"));
        return PJ_ETOOSMALL;
    }
    pj_status_t st = begin_plain(sess, PJMEDIA_RTCP_PSFB, PJMEDIA_RTCP_FB_AFB, NPSI_LEN, buf);
    if (st != PJ_SUCCESS)
        return st;
    // The content comes from the session's npsi_tx record, which must be filled in before this
    // call.
    const pjmedia_rtcp_npsi_rec *r = &sess->stat.npsi_tx;
    pj_uint8_t *p = (pj_uint8_t *)buf;
    memcpy(p + 12, "NPSI", 4);
    p[16] = r->id;
    p[17] = r->ltr_index;
    ko_be_put16(p + 18, r->ltr_seq);
    // Bounds the count by the list size, so a larger stored value cannot lead the loop past the
    // array.
    const pj_size_t n = r->seq_count < PJMEDIA_RTCP_NACK_LIST_MAX ? (pj_size_t)r->seq_count
                                                                  : PJMEDIA_RTCP_NACK_LIST_MAX;
    // With no lost sequences bytes 20 to 23 stay zero.
    if (n > 0) {
        const pj_uint16_t first = r->seq[0];
        pj_uint16_t mask = 0;
        for (pj_size_t i = 1; i < n; ++i) {
            // The difference is taken modulo 65536, so the list may cross the wrap: from 65530 to
            // 4 is 10, which sets bit 9.
            pj_uint16_t d = (pj_uint16_t)(r->seq[i] - first);
            // There is one mask only, so the list is cut at the first number that repeats the
            // first or lies more than 16 after it.
            if (d < 1 || d > 16)
                break;
            mask |= (pj_uint16_t)(1u << (d - 1));
        }
        ko_be_put16(p + 20, first);
        ko_be_put16(p + 22, mask);
    }
    *len = NPSI_LEN;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_vpafb(pjmedia_rtcp_session *sess, void *buf,
                                                  pj_size_t *len, pj_uint16_t value)
{
    if (!args_ok(sess, buf, len))
        return PJ_EINVAL;
    if (*len < VPAFB_LEN) {
        PJ_LOG(1, (sess->name, "Buffer to form RTCP-VPAFB is too small"));
        return PJ_ETOOSMALL;
    }
    pj_status_t st = begin_plain(sess, PJMEDIA_RTCP_PSFB, PJMEDIA_RTCP_FB_AFB, VPAFB_LEN, buf);
    if (st != PJ_SUCCESS)
        return st;
    pj_uint8_t *p = (pj_uint8_t *)buf;
    memcpy(p + 12, "AVPA", 4);
    p[16] = 1;
    // Takes bytes 17 and 18; byte 19 stays zero and fills the message up to 32 bits.
    ko_be_put16(p + 17, value);
    *len = VPAFB_LEN;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_remb(pjmedia_rtcp_session *sess, void *buf,
                                                 pj_size_t *len, pj_uint32_t bitrate)
{
    if (!args_ok(sess, buf, len))
        return PJ_EINVAL;
    if (*len < REMB_LEN) {
        PJ_LOG(1, (sess->name, "rtcp_remb buffer too small"));
        return PJ_ETOOSMALL;
    }
    // Clears the whole buffer, not just the message, so *len must be its true size.
    memset(buf, 0, *len);
    pj_status_t st = pjmedia_rtcp_write_header(sess->tx, PJMEDIA_RTCP_REMB, 1, REMB_LEN, buf);
    if (st != PJ_SUCCESS)
        return st;
    // The bitrate goes out as a plain 32-bit number, without the compact encoding used by the
    // feedback form of REMB.
    ko_be_put32((pj_uint8_t *)buf + 8, bitrate);
    *len = REMB_LEN;
    PJ_LOG(4, (sess->name, "Build RTCP REMB, target bitrate: %d", (int)bitrate));
    // Recorded when the packet is built, whether or not it is sent later. The second statistic is
    // the one pjmedia_rtcp_reset_stat restarts.
    pj_math_stat_update(&sess->rx.remb_tx, (int)bitrate);
    pj_math_stat_update(&sess->rx.remb_tx_p, (int)bitrate);
    return PJ_SUCCESS;
}

// Same layout as the REMB packet under another packet type. It leaves the remb_tx statistics
// alone, so probe values do not shift them.
PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_remb_probe(pjmedia_rtcp_session *sess, void *buf,
                                                       pj_size_t *len, pj_uint32_t bitrate)
{
    if (!args_ok(sess, buf, len))
        return PJ_EINVAL;
    if (*len < REMB_LEN) {
        PJ_LOG(1, (sess->name, "rtcp_remb_probe buffer too small"));
        return PJ_ETOOSMALL;
    }
    memset(buf, 0, *len);
    pj_status_t st =
        pjmedia_rtcp_write_header(sess->tx, PJMEDIA_RTCP_REMB_PROBE, 1, REMB_LEN, buf);
    if (st != PJ_SUCCESS)
        return st;
    ko_be_put32((pj_uint8_t *)buf + 8, bitrate);
    *len = REMB_LEN;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_remb_rst(pjmedia_rtcp_session *sess, void *buf,
                                                     pj_size_t *len)
{
    if (!args_ok(sess, buf, len))
        return PJ_EINVAL;
    if (*len < BWE_RST_LEN) {
        PJ_LOG(1, (sess->name, "rtcp_remb_rst buffer too small"));
        return PJ_ETOOSMALL;
    }
    // The packet type alone carries the request; the eight bytes are all header.
    pj_status_t st = begin_plain(sess, PJMEDIA_RTCP_BWE_RESET, 1, BWE_RST_LEN, buf);
    if (st == PJ_SUCCESS)
        *len = BWE_RST_LEN;
    return st;
}
