/* The feedback dispatcher and the parsers of every feedback message and of
 * the engine's REMB and REMB probe packets. */
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_hdr.h>
#include <pjmedia/rtcp/rtcp_tf.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <pjmedia/stream/meter_clock.h>

#include <cstdio>
#include <cstring>

/* The NACK log line shows at most this many sequences. */
#define NACK_LOG_MAX 42

namespace {

// Turns received RTCP feedback into session state. parse_rtcp_fb is the dispatcher: it hands the
// peer's application-layer feedback to parse_afb, which picks a parser by the four-character id at
// byte 12, and checks both SSRCs before it switches on packet type and format. The parsers leave
// their results in the shared session as fields, counters and flags. parse_rtcp_remb and
// parse_rtcp_remb_probe are separate entries for packets with a plain bitrate, and
// pjmedia_rtcp_is_nacked_seq looks a sequence up in the session's nack_tx list.
pj_uint64_t now_ts()
{
    pj_timestamp now;
    meter_clock_now(&now);
    return now.u64;
}

bool args_ok(const pjmedia_rtcp_session *sess, const void *pkt)
{
    return sess && sess->tx && pkt;
}

void note(const pjmedia_rtcp_session *sess, const pj_uint8_t *p, pj_uint32_t sender,
          pj_uint32_t media, const char *what)
{
    PJ_LOG(4, (sess->name,
               "Received RTCP Feedback Message with pt %d, FMT %d. sender ssrc %08X, media ssrc "
               "%08X; self ssrc %08X, peer ssrc %08X: %s",
               p[1], p[0] & 0x0F, sender, media, sess->tx->ssrc, sess->peer_ssrc, what));
}

// The latest value replaces peer_rbe whatever packet brought it, and rbe_probe tells whether that
// was a probe, so an ordinary REMB after a probe clears the mark.
void add_remb(pjmedia_rtcp_session *sess, pj_uint32_t bitrate, bool probe)
{
    sess->stat.peer_rbe = bitrate;
    sess->stat.rbe_probe = probe ? 1 : 0;
    pj_math_stat_update(&sess->stat.peer.remb, (int)bitrate);
    pj_math_stat_update(&sess->stat.peer.remb_p, (int)bitrate);
}

// The id ends at byte 16, hence the minimum; the chosen parser then checks its own, larger one. An
// unknown id gives PJ_EIGNORED and changes nothing in the session.
pj_status_t parse_afb(pjmedia_rtcp_session *sess, const pj_uint8_t *p, pj_size_t size)
{
    if (size < 16) {
        PJ_LOG(1, (sess->name, "RTCP AFB pkt length too small: %zu", size));
        return PJ_ETOOSMALL;
    }
    if (memcmp(p + 12, "AVPA", 4) == 0)
        return parse_rtcp_vpafb(sess, p, size);
    if (memcmp(p + 12, "NPSI", 4) == 0)
        return parse_rtcp_npsi(sess, p, size);
    if (memcmp(p + 12, "REMB", 4) == 0)
        return parse_rtcp_fb_remb(sess, p, size);
    PJ_LOG(3, (sess->name, "Received UNKNOWN RTCP AFB ID %08X", ko_be_get32(p + 12)));
    return PJ_EIGNORED;
}

} // namespace

// With std_fb set, fb_fmt is the wire number of transport feedback under RTPFB; other numbers, or
// a null session, pass through. parse_rtcp_fb compares fmt with the internal constants and does
// not translate, so callers must do it first.
PJ_DEF(unsigned) rtcp_fb_fmt_from_wire(const pjmedia_rtcp_session *sess, unsigned pt,
                                       unsigned fmt)
{
    if (sess && sess->std_fb && pt == PJMEDIA_RTCP_RTPFB && fmt == sess->fb_fmt)
        return PJMEDIA_RTCP_FB_TF;
    return fmt;
}

// Inverse of rtcp_fb_fmt_from_wire: under RTPFB only PJMEDIA_RTCP_FB_TF is replaced.
PJ_DEF(unsigned) rtcp_fb_fmt_to_wire(const pjmedia_rtcp_session *sess, unsigned pt, unsigned fmt)
{
    if (sess && sess->std_fb && pt == PJMEDIA_RTCP_RTPFB && fmt == PJMEDIA_RTCP_FB_TF)
        return sess->fb_fmt;
    return fmt;
}

// Counters, time stamps and flags for RPSI and FIR are set here only after their parser succeeds,
// so a malformed packet raises no flag. A nonzero second_nack_type lets PJMEDIA_RTCP_FB_NACK2
// through; otherwise it is ignored.
PJ_DEF(pj_status_t) parse_rtcp_fb(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size,
                                  int second_nack_type, unsigned fmt)
{
    if (!args_ok(sess, pkt))
        return PJ_EINVAL;
    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    if (size < PJMEDIA_RTCP_FB_HDR_LEN) {
        PJ_LOG(1, (sess->name, "RTCP Feedback length too small: %zu", size));
        return PJ_ETOOSMALL;
    }
    const unsigned pt = p[1];
    const pj_uint32_t sender = ko_be_get32(p + 4);
    pj_uint32_t media = ko_be_get32(p + 8);

    /* Application-layer feedback leaves bytes 8-11 to its body. */
    if (pt == PJMEDIA_RTCP_PSFB && fmt == PJMEDIA_RTCP_FB_AFB && sender == sess->peer_ssrc)
        return parse_afb(sess, p, size);

    // Feedback on our FEC stream counts as feedback on the main one. Only the local media value
    // changes, so the test below passes while the packet stays as received; a fec_ssrc of 0
    // disables the match.
    if (sender == sess->peer_ssrc && media != sess->tx->ssrc && sess->tx->fec_ssrc != 0 &&
        media == sess->tx->fec_ssrc) {
        media = sess->tx->ssrc;
        note(sess, p, sender, media, "FEC SSRC detected");
    }
    if (sender != sess->peer_ssrc || media != sess->tx->ssrc) {
        note(sess, p, sender, media, "SSRC does not match");
        return PJ_EIGNORED;
    }

    const pj_uint64_t now = now_ts();
    pj_status_t st;
    if (pt == PJMEDIA_RTCP_RTPFB) {
        if (fmt == PJMEDIA_RTCP_FB_NACK2 && !second_nack_type)
            return PJ_EIGNORED;
        switch (fmt) {
        case PJMEDIA_RTCP_FB_NACK:
        case PJMEDIA_RTCP_FB_NACK2:
            note(sess, p, sender, media, "Received RTCP NACK");
            // Stamped before parsing, so last_nack_ts moves even if parse_rtcp_nack then fails.
            sess->rx.last_nack_ts = now;
            return parse_rtcp_nack(sess, p, size, fmt, PJMEDIA_RTCP_NACK_LIST_MAX);
        case PJMEDIA_RTCP_FB_TF:
            st = parse_rtcp_tf(sess, p, size);
            if (st != PJ_SUCCESS)
                note(sess, p, sender, media, "unable to parse transport feedback");
            return st;
        case PJMEDIA_RTCP_FB_CC:
            st = parse_rtcp_cc(sess, p, size);
            if (st == PJ_SUCCESS)
                sess->cc_flag = 1;
            return st;
        default:
            note(sess, p, sender, media, "unknown RTP FB");
            return PJ_EIGNORED;
        }
    }
    if (pt == PJMEDIA_RTCP_PSFB) {
        switch (fmt) {
        case PJMEDIA_RTCP_FB_PLI:
            note(sess, p, sender, media, "Received RTCP PLI(Picture Loss Indication) ");
            // A PLI has no body to parse, so the header checks above are enough to count it.
            ++sess->rx.pli;
            sess->rx.pli_rpsi_ts = now;
            sess->pli_flag = 1;
            return PJ_SUCCESS;
        case PJMEDIA_RTCP_FB_RPSI:
            note(sess, p, sender, media,
                 "Received RTCP RPSI(Reference Picture Selection Indication");
            st = parse_rtcp_rpsi(sess, p, size);
            if (st == PJ_SUCCESS) {
                ++sess->rx.rpsi;
                sess->rx.pli_rpsi_ts = now;
                sess->rpsi_flag = 1;
            }
            return st;
        case PJMEDIA_RTCP_FB_FIR:
            note(sess, p, sender, media, "Received RTCP FIR(Full Intra Request) ");
            st = parse_rtcp_fir(sess, p, size);
            if (st == PJ_SUCCESS) {
                ++sess->rx.fir;
                sess->rx.fir_ts = now;
                sess->fir_flag = 1;
            }
            return st;
        default:
            note(sess, p, sender, media, "unknown PS FB");
            return PJ_EIGNORED;
        }
    }
    note(sess, p, sender, media, "unknown PT");
    return PJ_EIGNORED;
}

// Each four-byte entry is a lost sequence plus a 16-bit mask of those after it, up to 17 losses.
// The list in sess->rx is overwritten on each call. Losses beyond capacity are counted for the log
// but not stored; nack_count is then the capacity and the result can still be PJ_SUCCESS.
PJ_DEF(pj_status_t) parse_rtcp_nack(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size,
                                    unsigned fmt, pj_size_t capacity)
{
    if (!args_ok(sess, pkt))
        return PJ_EINVAL;
    if (size < PJMEDIA_RTCP_FB_HDR_LEN)
        return PJ_ETOOSMALL;
    if (capacity > PJMEDIA_RTCP_NACK_LIST_MAX)
        capacity = PJMEDIA_RTCP_NACK_LIST_MAX;
    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    // The length field counts 32-bit words less one and the feedback header fills three, so a
    // field of 4 means two entries. A field below 2 gives none, which leaves an empty list and
    // PJ_SUCCESS.
    const int fci_count = (int)ko_be_get16(p + 2) - 2;
    pj_uint16_t *list = sess->rx.nack_list;
    pj_size_t total = 0;
    int read = 0;
    for (; read < fci_count; ++read) {
        const pj_size_t off = PJMEDIA_RTCP_FB_HDR_LEN + (pj_size_t)read * 4;
        // The subtraction cannot wrap, since off grows by four only after four bytes were found.
        // Leaving early keeps read below fci_count, which marks the packet as truncated after the
        // loop.
        if (size - off < 4)
            break;
        const pj_uint16_t pid = ko_be_get16(p + off);
        const pj_uint16_t blp = ko_be_get16(p + off + 2);
        if (total < capacity)
            list[total] = pid;
        ++total;
        for (unsigned j = 0; j < 16; ++j) {
            if (!(blp & (1u << j)))
                continue;
            // The sequence wraps at 16 bits: pid 65535 with mask 0x0005 yields 65535, 0 and 2.
            if (total < capacity)
                list[total] = (pj_uint16_t)(pid + j + 1);
            ++total;
        }
    }
    sess->rx.nack_type = fmt != PJMEDIA_RTCP_FB_NACK ? 1 : 0;

    if (total <= capacity) {
        sess->rx.nack_count = total;
        if (pj_log_get_level() >= 4) {
            // An entry prints at most six characters, a space and five digits, so NACK_LOG_MAX of
            // them and the terminator fit.
            char text[NACK_LOG_MAX * 6 + 1];
            pj_size_t used = 0;
            for (pj_size_t k = 0; k < total && k < NACK_LOG_MAX; ++k)
                used += (pj_size_t)snprintf(text + used, sizeof(text) - used, " %u", list[k]);
            text[used] = '\0';
            PJ_LOG(4, (sess->name, "parse_rtcp_nack %zu lost packets are reported:%s", total,
                       text));
        }
    } else {
        sess->rx.nack_count = capacity;
        PJ_LOG(3, (sess->name,
                   "parse_rtcp_nack there are %d lost packets, exceeding seq buffer size %zu",
                   (int)total, capacity));
    }
    // The complete entries read before the cut stay in nack_list and nack_count despite the error.
    if (read < fci_count) {
        PJ_LOG(3, (sess->name,
                   "parse_rtcp_nack can not parse all %d PLI & BSP pairs for buffer size %zu",
                   fci_count, size));
        return PJ_ETOOSMALL;
    }
    return PJ_SUCCESS;
}

// Checks only and stores nothing; parse_rtcp_fb does the counting and raises fir_flag.
PJ_DEF(pj_status_t) parse_rtcp_fir(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size)
{
    if (!args_ok(sess, pkt))
        return PJ_EINVAL;
    if (size < 20) {
        PJ_LOG(1, (sess->name, "parse_rtcp_fir buffer too small"));
        return PJ_ETOOSMALL;
    }
    const pj_uint32_t ssrc = ko_be_get32((const pj_uint8_t *)pkt + 12);
    if (ssrc != sess->peer_ssrc) {
        PJ_LOG(1, (sess->name, "parse_rtcp_fir FIR ssrc %08X is not from peer %08X", ssrc,
                   sess->peer_ssrc));
        return PJ_EINVALIDOP;
    }
    return PJ_SUCCESS;
}

// All checks precede the first store, so a refused packet leaves the earlier RPSI values in place.
// Without a sequence rpsi_seq is 0, and only rpsi_seq_valid tells that from a real 0.
PJ_DEF(pj_status_t) parse_rtcp_rpsi(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size)
{
    if (!args_ok(sess, pkt) || size < 16)
        return PJ_EINVAL;
    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    const unsigned pb = p[12];
    if (pb % 8) {
        PJ_LOG(2, (sess->name, "Unexpected pad bit size %u in RPSI", pb));
        return PJ_EINVAL;
    }
    pj_bool_t has_seq;
    // Header, pad count, payload type and index take 15 bytes, an optional sequence two more, and
    // pb / 8 bytes are padding. With pb 24 a 20-byte packet has a sequence; with pb 8 a 16-byte
    // one has none.
    if (size == pb / 8 + 17)
        has_seq = PJ_TRUE;
    else if (size == pb / 8 + 15)
        has_seq = PJ_FALSE;
    else {
        PJ_LOG(2, (sess->name, "Unexpected packet size %zu in RPSI", size));
        return PJ_ETOOSMALL;
    }
    sess->rpsi_pt = (pj_uint8_t)(p[13] & 0x7F);
    sess->rpsi_ltr_index = p[14];
    sess->rpsi_seq_valid = has_seq ? 1 : 0;
    sess->rpsi_seq = has_seq ? ko_be_get16(p + 15) : 0;
    PJ_LOG(4, (sess->name, "Received RPSI for LTR index: %u/RTP Seq Id(isValid %d): %u",
               sess->rpsi_ltr_index, (int)sess->rpsi_seq_valid, sess->rpsi_seq));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) parse_rtcp_cc(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size)
{
    if (!args_ok(sess, pkt))
        return PJ_EINVAL;
    if (size < 20) {
        PJ_LOG(1, (sess->name, "CC pkt length too small: %zu", size));
        return PJ_EINVAL;
    }
    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    sess->cc_flags = ko_be_get16(p + 12);
    sess->cc_seq = ko_be_get16(p + 14);
    sess->cc_peer_rx_bitrate = ko_be_get32(p + 16);
    PJ_LOG(4, (sess->name,
               "Received RTCP CC, seq %d, request? %d, gop integrity %d, peer rx bitrate: %d",
               sess->cc_seq, sess->cc_flags & PJMEDIA_RTCP_CC_REQUEST,
               sess->cc_flags & PJMEDIA_RTCP_CC_GOP_INTEGRITY, (int)sess->cc_peer_rx_bitrate));
    return PJ_SUCCESS;
}

/* A PSFB packet may stack several REMB blocks (RFC 4585 allows several FCIs
 * per message); each is "REMB", SSRC count, exponent/mantissa and the
 * SSRCs. The first valid value for our SSRC wins. */
PJ_DEF(pj_status_t) parse_rtcp_fb_remb(pjmedia_rtcp_session *sess, const void *pkt,
                                       pj_size_t size)
{
    if (!args_ok(sess, pkt))
        return PJ_EINVAL;
    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    // The count at p[16] is read only once size covers it. The first block must fit whole, while a
    // later one cut short merely ends the walk.
    if (size < 20 || size < 20 + 4 * (pj_size_t)p[16]) {
        PJ_LOG(1, (sess->name, "RTCP FB REMB pkt length too small: %zu", size));
        return PJ_ETOOSMALL;
    }
    const pj_uint32_t own = sess->tx->ssrc;
    pj_size_t off = 12;
    // A block takes 8 + 4 * n bytes, so with two SSRCs in the first the next id is expected at
    // byte 28. off passes only blocks that fit, which keeps size - off from wrapping.
    while (size - off >= 8 && memcmp(p + off, "REMB", 4) == 0) {
        const pj_size_t n = p[off + 4];
        if (size - off < 8 + 4 * n)
            break;
        for (pj_size_t i = 0; i < n; ++i) {
            if (ko_be_get32(p + off + 8 + 4 * i) != own)
                continue;
            const pj_uint32_t v = rtcp_remb_from_wire(p + off + 5, sess->std_fb != 0);
            pj_uint32_t bitrate;
            if (rtcp_remb_decode(v, &bitrate) != PJ_SUCCESS) {
                PJ_LOG(2, (sess->name, "RTCP FB REMB ignoring because exponent %u is too big",
                           (unsigned)(v >> 18)));
                /* The rest of this block carries the same value. */
                break;
            }
            add_remb(sess, bitrate, false);
            return PJ_SUCCESS;
        }
        off += 8 + 4 * n;
    }
    return PJ_ENOTFOUND;
}

// first is always listed and bit j of mask adds first + j + 1: 100 with mask 0x0003 gives 100,
// 101, 102. The record is overwritten except count, which accumulates. npsi_flag is raised here
// because the dispatcher returns parse_afb's result without further work.
PJ_DEF(pj_status_t) parse_rtcp_npsi(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size)
{
    if (!args_ok(sess, pkt))
        return PJ_EINVAL;
    if (size < 24) {
        PJ_LOG(1, (sess->name, "RTCP FB NPSI pkt length too small: %zu", size));
        return PJ_ETOOSMALL;
    }
    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    pjmedia_rtcp_npsi_rec *r = &sess->rx.npsi;
    ++r->count;
    r->ts = now_ts();
    r->id = p[16];
    r->ltr_index = p[17];
    r->ltr_seq = ko_be_get16(p + 18);
    const pj_uint16_t first = ko_be_get16(p + 20);
    const pj_uint16_t mask = ko_be_get16(p + 22);
    pj_size_t n = 0;
    r->seq[n++] = first;
    for (unsigned j = 0; j < 16 && n < PJMEDIA_RTCP_NACK_LIST_MAX; ++j)
        if (mask & (1u << j))
            r->seq[n++] = (pj_uint16_t)(first + j + 1);
    r->seq_count = n;
    sess->npsi_flag = 1;
    return PJ_SUCCESS;
}

// Version is tested before the full length, so a 17-byte packet with version 0 gives PJ_EINVAL,
// not PJ_ETOOSMALL.
PJ_DEF(pj_status_t) parse_rtcp_vpafb(pjmedia_rtcp_session *sess, const void *pkt,
                                     pj_size_t size)
{
    if (!args_ok(sess, pkt))
        return PJ_EINVAL;
    if (size <= 16) {
        PJ_LOG(1, (sess->name, "RTCP AFB VP pkt length smaller than common header: %zu", size));
        return PJ_ETOOSMALL;
    }
    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    if (p[16] == 0) {
        PJ_LOG(3, (sess->name, "Received incorrect VP-AFB with version = 0"));
        return PJ_EINVAL;
    }
    if (size < 19) {
        PJ_LOG(1, (sess->name, "RTCP AFB VP pkt length too small: %zu", size));
        return PJ_ETOOSMALL;
    }
    sess->vpafb_flag = 1;
    sess->vpafb_value = ko_be_get16(p + 17);
    return PJ_SUCCESS;
}

// The bitrate is a plain 32-bit number at byte 8. No SSRC is compared, so sess->tx may be null
// here.
PJ_DEF(pj_status_t) parse_rtcp_remb(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size)
{
    if (!sess || !pkt)
        return PJ_EINVAL;
    if (size < 12) {
        PJ_LOG(1, (sess->name, "remb pkt length too small: %zu", size));
        return PJ_ETOOSMALL;
    }
    const pj_uint32_t bitrate = ko_be_get32((const pj_uint8_t *)pkt + 8);
    add_remb(sess, bitrate, false);
    PJ_LOG(4, (sess->name, "Received RTCP REMB, target bitrate: %d", (int)bitrate));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) parse_rtcp_remb_probe(pjmedia_rtcp_session *sess, const void *pkt,
                                          pj_size_t size)
{
    if (!sess || !pkt)
        return PJ_EINVAL;
    if (size < 12) {
        PJ_LOG(1, (sess->name, "remb probe pkt length too small: %zu", size));
        return PJ_ETOOSMALL;
    }
    const pj_uint32_t bitrate = ko_be_get32((const pj_uint8_t *)pkt + 8);
    add_remb(sess, bitrate, true);
    PJ_LOG(4, (sess->name, "Received RTCP REMB Probe, probed bitrate: %dkbps",
               (int)(bitrate / 1000)));
    return PJ_SUCCESS;
}

// Works only on a nack_tx list in ascending sequence order, because the scan ends at the first
// entry not before seq. A packet whose 0x10 bit, the RTP extension bit, is clear is never reported
// as nacked.
PJ_DEF(pj_bool_t) pjmedia_rtcp_is_nacked_seq(const pjmedia_rtcp_session *sess,
                                             pj_uint8_t rtp_byte0, pj_uint16_t seq)
{
    if (!sess || !(rtp_byte0 & 0x10))
        return PJ_FALSE;
    const pj_size_t n = sess->stat.nack_tx_count < PJMEDIA_RTCP_NACK_LIST_MAX
                            ? (pj_size_t)sess->stat.nack_tx_count
                            : PJMEDIA_RTCP_NACK_LIST_MAX;
    for (pj_size_t i = 0; i < n; ++i) {
        const pj_uint16_t e = sess->stat.nack_tx[i];
        // The signed 16-bit difference keeps order across the wrap: for seq 65535, entry 65534
        // gives -1 and is passed, then entry 2 gives 3 and ends the search without a match.
        if ((pj_int16_t)(pj_uint16_t)(e - seq) >= 0)
            return e == seq ? PJ_TRUE : PJ_FALSE;
    }
    return PJ_FALSE;
}
