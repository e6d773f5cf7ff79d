/* RTP session: header template, numbering, packet split, sequence tracking. */
#include <pjmedia/stream/ko_rtp_session.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/rand.h>

#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/ko_byte_order.h>

#include <cstddef>
#include <cstring>

/* encode hands out the template and the extension behind it as one block. */
static_assert(offsetof(pjmedia_rtp_session, ext_area) == PJMEDIA_RTP_HDR_LEN,
              "ext_area must follow hdr_template");

namespace {

const char *const kSender = "rtp_session";

/* Incoming packets are untrusted: every multi-byte field goes through these
 * reads over bytes already known to lie inside the packet. */
/* Where the CSRC list ends, checked against the packet before anything
 * behind it is read. */
pj_status_t check_fixed(const pj_uint8_t *p, pj_size_t len, pj_size_t *ext_at)
{
    if (len < PJMEDIA_RTP_HDR_LEN)
        return PJMEDIA_RTP_EINLEN;
    if ((p[0] & 0xC0) != 0x80)
        return PJMEDIA_RTP_EINVER;
    *ext_at = PJMEDIA_RTP_HDR_LEN + 4u * (p[0] & 0x0F);
    // Equality is allowed: a packet may end with its CSRC list and leave an empty remainder.
    // Passing this test keeps len - ext_at from going below zero in the callers. With a CSRC count
    // of 3 the list ends at 12 + 12 = 24.
    if (*ext_at > len)
        return PJMEDIA_RTP_EINLEN;
    return PJ_SUCCESS;
}

/* The extension block's length from the packet's own bytes, so that the
 * offset never rests on what a parser recorded: 0 when the block does not
 * fit (its header cut off, or its words beyond the packet). */
pj_size_t ext_len_in_packet(const pj_uint8_t *p, pj_size_t len, pj_size_t ext_at)
{
    if (len - ext_at < 4)
        return 0;
    // The word count excludes the block's own 4-byte header: a count of 2 gives 4 + 8 = 12 bytes.
    // A block that fits is at least 4 bytes long, so 0 can stand for one that does not.
    pj_size_t n = 4 + 4u * (pj_size_t)ko_be_get16(p + ext_at + 2);
    return n <= len - ext_at ? n : 0;
}

// A listed type whose pt_map byte is 0 becomes 0; there is no fallback to the number passed in, so
// a caller that relies on the table must fill all three bytes.
inline int map_pt(const pjmedia_rtp_session *ses, int pt)
{
    switch (pt) {
    case 111: return ses->pt_map[0];
    case 97: return ses->pt_map[1];
    case 102: return ses->pt_map[2];
    default: return pt;
    }
}

// Works on the big-endian field in place. The unsigned sum wraps as RTP timestamps do, so
// 0xFFFFFFF0 plus 0x20 gives 0x10.
inline void add_ts(pj_uint8_t *hdr_template, pj_uint32_t ts_step)
{
    ko_be_put32(hdr_template + 4, ko_be_get32(hdr_template + 4) + ts_step);
}

// Leaves the mask in the session, where the payload split reads it to decide whether ap_len
// applies. It stays until the next extension that parses, so this must run before the split.
void note_ext(pjmedia_rtp_session *ses, const pjmedia_rtp_ext_info *info,
              int *zero_rate_sig)
{
    ses->ext_type_mask = pjmedia_rtp_ext_info_type_mask(info);
    if ((info->present & RTP_EXT_P_ZERO_RATE) && zero_rate_sig)
        *zero_rate_sig = 1;
}

void log_offset(pj_size_t offset, pj_size_t len)
{
    PJ_LOG(3, (kSender, "pjmedia_rtp_decode_rtp: failed because payload offset "
               "%d greater than pkt length %ld", (int)offset, (long)len));
}

/* The extension behind the template for one packet: the bytes it adds to
 * the header, 0 when the write fails and the packet goes without. */
[[gnu::noinline]] int write_ext(pjmedia_rtp_session *ses, int payload_len)
{
    pj_status_t st = pjmedia_rtp_ext_write_prepared(
        ses->extender, ses->hdr_template, ses->ext_area, sizeof(ses->ext_area),
        (pj_size_t)(payload_len > 0 ? payload_len : 0));
    if (st == PJ_SUCCESS)
        return 4 + 4 * ko_be_get16(ses->ext_area + 2);
    PJ_LOG(2, (kSender, "pjmedia_rtp_encode_rtp profile_data 0x%X, failed "
               "in pjmedia_rtp_ext_build_header_ext.",
               (unsigned)RTP_EXT_TAG(ses->ext_area[0], ses->ext_area[1])));
    return 0;
}

/* Payload, piggyback split and padding of the raw decode, behind the
 * header and any extension (offset bytes in). */
inline pj_status_t split_payload(const pjmedia_rtp_session *ses, const pj_uint8_t *p,
                                 pj_size_t len, pj_size_t offset, pj_uint16_t ap,
                                 const void **payload, unsigned *payloadlen,
                                 const void **extra, unsigned *extra_len)
{
    const pj_uint8_t *pl = p + offset;
    pj_size_t pl_len = len - offset;

    // ap is the length of the leading payload, and the rest goes to extra: 100 bytes with ap 60
    // give 60 and 40. With ap at 0 or reaching the end there is no split, and extra keeps the
    // cleared values it had on entry.
    if ((ses->ext_type_mask & PJMEDIA_RTP_EXT_MASK_AP) && extra && extra_len &&
        ap != 0 && ap < pl_len && ap < len) {
        *extra = pl + ap;
        *extra_len = (unsigned)(pl_len - ap);
        pl_len = ap;
    }
    /* The padding count is the last byte of what is left; a count beyond
     * it is not trusted and the payload stays whole. */
    if ((p[0] & 0x20) && pl_len != 0) {
        // After a split the count is read from the last byte of the first part, not of the packet,
        // so extra keeps its full length. 60 bytes ending in 4 leave 56; a count equal to the
        // length leaves an empty payload.
        pj_uint8_t pad = pl[pl_len - 1];
        if (pad <= pl_len)
            pl_len -= pad;
    }
    *payload = pl;
    *payloadlen = (unsigned)pl_len;
    return PJ_SUCCESS;
}

/* The rest of the raw decode for a packet with an extension, kept out of
 * line (and reached by a tail call) so that a packet without one pays for
 * no scratch record and no saved registers. Without a caller's record
 * nothing outlives the call but the split length. */
[[gnu::noinline]] pj_status_t decode_ext(pjmedia_rtp_session *ses,
                                         const pj_uint8_t *p, pj_size_t len,
                                         pj_size_t offset,
                                         pjmedia_rtp_ext_info *ext_info,
                                         int *zero_rate_sig, const void **payload,
                                         unsigned *payloadlen, const void **extra,
                                         unsigned *extra_len)
{
    pjmedia_rtp_ext_info scratch;
    pjmedia_rtp_ext_info *info = ext_info;
    if (!info) {
        std::memset(&scratch, 0, sizeof(scratch));
        info = &scratch;
    }
    /* The block's length comes from the packet's own bytes; one that does
     * not fit goes through the whole parse for its record and logs. */
    const pj_size_t n = ext_len_in_packet(p, len, offset);
    pj_status_t st = n ? pjmedia_rtp_ext_parse_block(p, len, offset, n, info)
                       : pjmedia_rtp_ext_parse_header(p, len, info);
    // A failed parse costs the extension fields, not the packet: as long as the block's length is
    // known, the payload behind it can still be found and is returned.
    if (st == PJ_SUCCESS)
        note_ext(ses, info, zero_rate_sig);
    else
        PJ_LOG(3, (kSender, "pjmedia_rtp_decode_rtp failed to parse rtp "
                   "extension header of data length:%d", (int)info->ext_len));
    // Reached even when the parse above succeeds, since without a block length that fits the
    // packet there is no start for the payload.
    if (n == 0) {
        log_offset(offset + (pj_size_t)info->ext_len, len);
        return PJMEDIA_RTP_EINLEN;
    }
    return split_payload(ses, p, len, offset + n, info->ap_len, payload, payloadlen,
                         extra, extra_len);
}

/* Algorithm shared by the two signature setters. */
pj_status_t switch_sig(pjmedia_rtp_session *ses, pj_pool_t *pool,
                       pj_uint16_t sig, const char *label)
{
    rtp_extender *old = ses->extender;
    // A header that already holds several extenders changes its signature in place; a single or
    // absent one needs a new multiple header, with the old extender moved inside it.
    if (old && rtp_extender_is_multiple(old)) {
        pj_status_t st = multiple_ext_header_change_sig(old, sig);
        if (st != PJ_SUCCESS)
            return st;
        PJ_LOG(4, (kSender, "%s: changed sig on multiple ext header", label));
        return PJ_SUCCESS;
    }
    rtp_extender *m = nullptr;
    pj_status_t st = multiple_ext_header_create(pool, sig, ses->rfc_mode ? 1 : 0,
                                                ses->ext_id_map, &m);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "%s: Failed to create multiple extension header %d",
                   label, st));
        return st;
    }
    if (old) {
        st = multiple_ext_header_add(m, old);
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "%s: Failed to add old_ext to multiple extension "
                       "header %d", label, st));
            return st;
        }
    }
    // Assigned last, so a failure above leaves the session with the extender it had.
    ses->extender = m;
    PJ_LOG(4, (kSender, "%s: added multiple ext header", label));
    return PJ_SUCCESS;
}

} // namespace

// Must run before extenders are attached, because it clears the whole session. After that, attach
// extenders or set a signature, call pjmedia_rtp_prepare_ext_header, then encode packets.
// first_seq is the number before the first one sent, since encode counts up first: 100 here puts
// 101 in the first packet.
PJ_DEF(pj_status_t) pjmedia_rtp_session_init(pjmedia_rtp_session *ses,
                                             int default_pt, pj_uint32_t ssrc,
                                             pj_uint16_t first_seq,
                                             int rfc_mode, pj_uint32_t pt_map,
                                             const pj_uint32_t *ext_id_map)
{
    if (!ses)
        return PJ_EINVAL;
    /* 0 and all-ones are kept out of the SSRC space: peers treat them as
     * "no source". */
    while (ssrc == 0 || ssrc == 0xFFFFFFFFu)
        ssrc = ((pj_uint32_t)pj_rand() << 16) ^ (pj_uint32_t)pj_rand();
    std::memset(ses, 0, sizeof(*ses));
    ses->tx_count = first_seq;
    ses->hdr_template[0] = 0x80;
    ses->hdr_template[1] = (pj_uint8_t)(default_pt & 0x7F);
    ko_be_put16(ses->hdr_template + 2, first_seq);
    ko_be_put32(ses->hdr_template + 8, ssrc);
    ses->default_pt = (pj_uint16_t)default_pt;
    ses->rfc_mode = rfc_mode;
    // The three map bytes are packed lowest first: 0x030201 maps 111 to 1, 97 to 2 and 102 to 3.
    ses->pt_map[0] = (pj_uint8_t)pt_map;
    ses->pt_map[1] = (pj_uint8_t)(pt_map >> 8);
    ses->pt_map[2] = (pj_uint8_t)(pt_map >> 16);
    if (ext_id_map) {
        ses->ext_id_map[0] = ext_id_map[0];
        ses->ext_id_map[1] = ext_id_map[1];
    }
    return PJ_SUCCESS;
}

PJ_DEF(int) pjmedia_rtp_map_pt(const pjmedia_rtp_session *ses, int pt)
{
    return map_pt(ses, pt);
}

PJ_DEF(pj_status_t) pjmedia_rtp_add_ts(pj_uint8_t *hdr_template,
                                       pj_uint32_t ts_step)
{
    if (!hdr_template)
        return PJ_EINVAL;
    add_ts(hdr_template, ts_step);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_encode_rtp(pjmedia_rtp_session *ses, int pt,
                                           int m, int payload_len, int ts_step,
                                           const void **rtphdr, int *hdrlen)
{
    if (!ses)
        return PJ_EINVAL;
    pj_uint8_t *h = ses->hdr_template;
    // Done before the early return so that a frame with nothing to send still advances the clock.
    // Such a call uses no sequence number and leaves rtphdr and hdrlen unwritten, so the caller
    // must tell from payload_len that there is no header to send.
    add_ts(h, (pj_uint32_t)ts_step);
    if (payload_len == 0)
        return PJ_SUCCESS;  /* a clock-only frame */

    // Counts in 32 bits while the header takes the low 16, so after 65535 the packet carries 0 and
    // the count goes on to 65536.
    const pj_uint32_t count = ++ses->tx_count;
    if (pt == -1)
        pt = ses->default_pt;
    // Mapping follows the default, so default_pt is translated too.
    if (ses->rfc_mode)
        pt = map_pt(ses, pt);
    h[1] = (pj_uint8_t)(((m ? 1 : 0) << 7) | (pt & 0x7F));
    ko_be_put16(h + 2, (pj_uint16_t)count);
    /* Tested first: an unconditional read-modify-write would chain every
     * packet's header store to the one before. */
    if (h[0] & 0x10)
        h[0] &= (pj_uint8_t)~0x10;
    int len = PJMEDIA_RTP_HDR_LEN;
    // A nonzero word count in ext_area is the sign that pjmedia_rtp_prepare_ext_header found
    // something to send. Without that call a first extender adds nothing to the packets.
    if (ses->extender && ko_be_get16(ses->ext_area) != 0)
        len += write_ext(ses, payload_len);
    // Points into the session, not to a copy: the next encode overwrites it, so the header must be
    // sent or copied before then.
    if (rtphdr)
        *rtphdr = h;
    if (hdrlen)
        *hdrlen = len;
    return PJ_SUCCESS;
}

// Works out the header length for the current extender and stores its tag and word count in
// ext_area, which switches the extension on in encode. Call it again after changing extenders or
// the signature, since both values are read from the extender here. Without a usable extender the
// zeroed word count switches the extension off.
PJ_DEF(pj_status_t) pjmedia_rtp_prepare_ext_header(pjmedia_rtp_session *ses,
                                                   int *hdrlen)
{
    if (!ses)
        return PJ_EINVAL;
    pj_uint16_t tag = 0;
    pj_uint8_t id = 0;
    pj_size_t size = 0;
    int len = PJMEDIA_RTP_HDR_LEN;
    if (ses->extender &&
        rtp_extender_get_tag(ses->extender, &tag, &id) == PJ_SUCCESS &&
        rtp_extender_get_size(ses->extender, &size) == PJ_SUCCESS &&
        size <= PJMEDIA_RTP_EXT_DATA_MAX) {
        // Rounded up to whole 32-bit words: a size of 5 gives 2 words and a header of 12 + 4 + 8 =
        // 24 bytes.
        const pj_uint16_t words = (pj_uint16_t)((size + 3) / 4);
        ses->ext_area[0] = (pj_uint8_t)tag;     /* byte for byte */
        ses->ext_area[1] = (pj_uint8_t)(tag >> 8);
        ko_be_put16(ses->ext_area + 2, words);
        len = PJMEDIA_RTP_HDR_LEN + 4 + 4 * words;
    } else {
        std::memset(ses->ext_area, 0, 4);
    }
    if (hdrlen)
        *hdrlen = len;
    return PJ_SUCCESS;
}

namespace {

/* The raw decode of any packet, the optional outputs already cleared. */
[[gnu::noinline]] pj_status_t decode_checked(pjmedia_rtp_session *ses, const void *pkt,
                                             int pkt_len, const void **hdr,
                                             pjmedia_rtp_ext_info *ext_info,
                                             const void **payload, unsigned *payloadlen,
                                             const void **extra, unsigned *extra_len,
                                             int *zero_rate_sig)
{
    if (!ses || !hdr || !payload || !payloadlen)
        return PJ_EINVAL;
    /* An empty packet may come without bytes and is refused as too
     * short. */
    if (pkt_len < PJMEDIA_RTP_HDR_LEN || !pkt) {
        // A null pkt with length 0 is reported as too short, like 5 real bytes; a null pkt with
        // length 20, or a length of -1, is a caller's error.
        if ((!pkt && pkt_len != 0) || pkt_len < 0)
            return PJ_EINVAL;
        *hdr = pkt;
        return PJMEDIA_RTP_EINLEN;
    }
    *hdr = pkt;

    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    const pj_size_t len = (pj_size_t)pkt_len;
    pj_size_t offset = 0;
    pj_status_t st = check_fixed(p, len, &offset);
    if (st != PJ_SUCCESS)
        return st;

    if (p[0] & 0x10)
        return decode_ext(ses, p, len, offset, ext_info, zero_rate_sig, payload,
                          payloadlen, extra, extra_len);
    return split_payload(ses, p, len, offset, ext_info ? ext_info->ap_len : 0, payload,
                         payloadlen, extra, extra_len);
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_rtp_decode_rtp(pjmedia_rtp_session *ses,
                                           const void *pkt, int pkt_len,
                                           const void **hdr,
                                           pjmedia_rtp_ext_info *ext_info,
                                           const void **payload,
                                           unsigned *payloadlen,
                                           const void **extra,
                                           unsigned *extra_len,
                                           int *zero_rate_sig)
{
    // Cleared before the checks so that the optional outputs hold defined values on error returns
    // as well; the split writes extra only when it finds one.
    if (extra)
        *extra = nullptr;
    if (extra_len)
        *extra_len = 0;
    if (zero_rate_sig)
        *zero_rate_sig = 0;
    /* The usual packets, tested once: all outputs given, 12 bytes or more,
     * version 2 without CSRCs, so what follows the fixed header starts at
     * 12, inside the packet. Anything else takes the whole checks. */
    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    if (ses && hdr && payload && payloadlen && pkt_len >= PJMEDIA_RTP_HDR_LEN && p) {
        // Masking off the padding bit lets two comparisons cover four first bytes: 0x80 and 0xA0
        // both give 0x80, 0x90 and 0xB0 both give 0x90. A packet with CSRCs, such as 0x82, matches
        // neither and goes to decode_checked.
        const pj_uint8_t b0 = (pj_uint8_t)(p[0] & 0xDF);   /* P aside */
        const pj_size_t len = (pj_size_t)pkt_len;
        if (b0 == 0x80) {
            *hdr = pkt;
            // With no extension to fill it, ap_len is an input: the value already in the caller's
            // record decides the split, so a record reused between packets must hold the wanted
            // length or 0.
            return split_payload(ses, p, len, PJMEDIA_RTP_HDR_LEN,
                                 ext_info ? ext_info->ap_len : 0, payload, payloadlen,
                                 extra, extra_len);
        }
        if (b0 == 0x90) {
            *hdr = pkt;
            return decode_ext(ses, p, len, PJMEDIA_RTP_HDR_LEN, ext_info, zero_rate_sig,
                              payload, payloadlen, extra, extra_len);
        }
    }
    return decode_checked(ses, pkt, pkt_len, hdr, ext_info, payload, payloadlen, extra,
                          extra_len, zero_rate_sig);
}

// Stricter than the raw decode: an extension that fails to parse, or a padding count beyond the
// payload, refuses the packet, where the raw form can still return a payload. *hdr may be set even
// when the call fails, so the status has to be checked before the payload is used.
PJ_DEF(pj_status_t) pjmedia_rtp_decode_rtp_s(pjmedia_rtp_session *ses,
                                             const ko_bytebuf *pkt,
                                             const void **hdr,
                                             pjmedia_rtp_ext_info *ext_info,
                                             ko_bytebuf *payload,
                                             ko_bytebuf *extra,
                                             int *zero_rate_sig)
{
    if (zero_rate_sig)
        *zero_rate_sig = 0;
    if (extra)
        ko_bytebuf_init(extra, nullptr, 0);
    if (!ses || !pkt || !payload || !hdr)
        return PJ_EINVAL;
    *hdr = nullptr;
    const pj_uint8_t *p = ko_bytebuf_cur(pkt);
    const pj_size_t len = ko_bytebuf_remaining(pkt);
    if (len < PJMEDIA_RTP_HDR_LEN)
        return PJMEDIA_RTP_EINLEN;
    *hdr = p;

    pj_size_t offset = 0;
    pj_status_t st = check_fixed(p, len, &offset);
    if (st != PJ_SUCCESS)
        return st;

    pj_uint16_t ap = ext_info ? ext_info->ap_len : 0;
    if (p[0] & 0x10) {
        pjmedia_rtp_ext_info scratch;
        pjmedia_rtp_ext_info *info = ext_info;
        if (!info) {
            std::memset(&scratch, 0, sizeof(scratch));
            info = &scratch;
        }
        ko_bytebuf ext;
        // The extension gets a cursor of its own that starts at the block, so ext.pos afterwards
        // is the number of bytes the block took and can be added to offset.
        ko_bytebuf_init(&ext, p + offset, len - offset);
        st = pjmedia_rtp_ext_parse_header_s(&ext, p, info);
        if (st != PJ_SUCCESS || ext.pos > len - offset) {
            PJ_LOG(3, (kSender, "pjmedia_rtp_decode_rtp_s failed to parse rtp "
                       "extension header of data length:%d", (int)info->ext_len));
            return PJMEDIA_RTP_EINLEN;
        }
        note_ext(ses, info, zero_rate_sig);
        offset += ext.pos;
        ap = info->ap_len;
    }
    const pj_uint8_t *pl = p + offset;
    pj_size_t pl_len = len - offset;

    if ((ses->ext_type_mask & PJMEDIA_RTP_EXT_MASK_AP) && extra) {
        if (ap < pl_len)
            ko_bytebuf_init(extra, pl + ap, pl_len - ap);
        if (ap < pl_len)
            pl_len = ap;
    }
    if ((p[0] & 0x20) && pl_len != 0) {
        pj_uint8_t pad = pl[pl_len - 1];
        if (pad > pl_len) {
            PJ_LOG(3, (kSender, "pjmedia_rtp_decode_rtp_s: padding %u greater "
                       "than payload length %lu", pad, (unsigned long)pl_len));
            return PJMEDIA_RTP_EINLEN;
        }
        pl_len -= pad;
    }
    return ko_bytebuf_init(payload, pl, pl_len);
}

// Restarts the numbering at seq_no but leaves probation alone, so a source that jumps in
// mid-stream does not have to pass it again.
PJ_DEF(pj_status_t) pjmedia_rtp_seq_reset(pjmedia_rtp_seq_session *seq,
                                          pj_uint16_t seq_no, pj_uint32_t ts)
{
    if (!seq)
        return PJ_EINVAL;
    seq->base_seq = seq_no;
    seq->max_seq = seq_no;
    seq->last_ts = ts;
    seq->bad_seq = 65537;   /* matches no 16-bit sequence */
    seq->cycles = 0;
    seq->unanchored = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_seq_init(pjmedia_rtp_seq_session *seq,
                                         pj_uint16_t seq_no, pj_uint32_t ts)
{
    if (!seq)
        return PJ_EINVAL;
    pjmedia_rtp_seq_reset(seq, seq_no, ts);
    // One behind the packet that is about to be fed to pjmedia_rtp_seq_update, so that it counts
    // as the next in order with a diff of 1. Init is therefore to be followed by an update with
    // the same packet.
    seq->max_seq = (pj_uint16_t)(seq_no - 1);
    seq->unanchored = 1;
    seq->probation = seq->probation_init;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_seq_update(pjmedia_rtp_seq_session *seq,
                                           pj_uint16_t seq_no, pj_uint32_t ts,
                                           pjmedia_rtp_seq_status *seq_status)
{
    if (!seq)
        return PJ_EINVAL;
    enum { kMaxDropout = 3000, kMaxMisorder = 300 };
    pjmedia_rtp_seq_status st = {0, 0};
    // Distance forward modulo 65536: from 65534 to 2 it is 4, and from 100 back to 90 it is 65526.
    // Outside probation, a distance below 3000 is progress, one above 65236 is a late packet, and
    // what lies between is a jump.
    const pj_uint16_t delta = (pj_uint16_t)(seq_no - seq->max_seq);

    if (seq->probation_init && seq->probation) {
        st.flag = PJMEDIA_RTP_SEQ_PROBATION;
        /* As integers: a wrap to 0 does not continue a source in probation. */
        seq->unanchored = 0;
        // Leaving probation takes probation_init packets in direct succession. With 2, init on 10
        // followed by updates for 10 and 11 clears the flag at 11. A break sets the counter to 1,
        // as the packet that broke the run counts as the start of a new one.
        if ((pj_uint32_t)seq_no == seq->max_seq + 1) {
            seq->max_seq = seq_no;
            seq->last_ts = ts;
            st.diff = 1;
            if (--seq->probation == 0)
                st.flag = 0;
        } else {
            st.flag |= PJMEDIA_RTP_SEQ_BAD |
                       (seq_no == seq->max_seq ? PJMEDIA_RTP_SEQ_DUPLICATE
                                               : PJMEDIA_RTP_SEQ_OUT_OF_ORDER);
            seq->probation = seq->probation_init - 1;
            seq->max_seq = seq_no;
            seq->last_ts = ts;
        }
    } else if (delta == 0) {
        st.flag = PJMEDIA_RTP_SEQ_DUPLICATE;
    } else if (delta < kMaxDropout) {
        /* A first packet numbered 0 steps over init's 65535 without
         * wrapping. */
        if (seq_no < seq->max_seq && !seq->unanchored)
            seq->cycles += 65536;
        seq->unanchored = 0;
        seq->max_seq = seq_no;
        seq->last_ts = ts;
        st.diff = delta;
    } else if (delta > 65536 - kMaxMisorder) {
        st.flag = PJMEDIA_RTP_SEQ_OUT_OF_ORDER;
    } else if (seq_no == seq->bad_seq) {
        /* Two packets in a row far from the old run: the sender restarted. */
        pjmedia_rtp_seq_reset(seq, seq_no, ts);
        st.flag = PJMEDIA_RTP_SEQ_PROBATION | PJMEDIA_RTP_SEQ_RESTARTED;
        st.diff = 1;
        PJ_LOG(4, (kSender, "Large jump between sequences numbers. Restart "
                   "RTCP seq session."));
    } else {
        // Remembers the number that would follow; the cast wraps 65535 to 0, as the sender's
        // numbering does. A lone stray packet thus leaves the old run intact, while a jump to
        // 20000 followed by 20001 restarts it.
        seq->bad_seq = (pj_uint16_t)(seq_no + 1);
        st.flag = PJMEDIA_RTP_SEQ_BAD | PJMEDIA_RTP_SEQ_OUT_OF_ORDER;
    }
    if (seq_status)
        *seq_status = st;
    return PJ_SUCCESS;
}

// hdr must have 12 readable bytes, as the decoders give it on success. A wrong payload type ends
// the call before the tracker sees the packet, and a change of source is flagged without
// restarting the sequence.
PJ_DEF(pj_status_t) pjmedia_rtp_session_update2(pjmedia_rtp_session *ses,
                                                const void *hdr,
                                                pjmedia_rtp_seq_status *seq_st,
                                                int check_pt)
{
    if (!ses || !hdr)
        return PJ_EINVAL;
    const pj_uint8_t *h = (const pj_uint8_t *)hdr;
    const pj_uint32_t ssrc = ko_be_get32(h + 8);
    pj_uint16_t changed = 0;
    if (ses->peer_ssrc == 0)
        ses->peer_ssrc = ssrc;
    if (ses->peer_ssrc != ssrc) {
        changed = PJMEDIA_RTP_SEQ_SSRC_CHANGED;
        ses->peer_ssrc = ssrc;
    }
    if (check_pt && (h[1] & 0x7F) != ses->default_pt) {
        if (seq_st)
            seq_st->flag = (pj_uint16_t)(PJMEDIA_RTP_SEQ_BAD |
                                         PJMEDIA_RTP_SEQ_BAD_PT | changed);
        return PJ_SUCCESS;
    }
    const pj_uint16_t seq_no = ko_be_get16(h + 2);
    const pj_uint32_t ts = ko_be_get32(h + 4);
    // rx_count rises here only for packets that are not bad, so while it is 0 the next packet
    // starts the tracker afresh.
    if (ses->rx_count == 0)
        pjmedia_rtp_seq_init(&ses->seq_ctrl, seq_no, ts);
    pjmedia_rtp_seq_status st;
    pjmedia_rtp_seq_update(&ses->seq_ctrl, seq_no, ts, &st);
    // Duplicates and late packets carry no bad flag outside probation and are counted; the packet
    // that breaks a probation run and the first one of a jump are not.
    if ((st.flag & PJMEDIA_RTP_SEQ_RESTARTED) || !(st.flag & PJMEDIA_RTP_SEQ_BAD))
        ++ses->rx_count;
    if (seq_st) {
        seq_st->flag = (pj_uint16_t)(st.flag | changed);
        seq_st->diff = st.diff;
    }
    return PJ_SUCCESS;
}

// The pointer itself is kept, so a lone extender must outlive its use by the session. A second one
// brings in a multiple header, created with the given pool and with the signature that rfc_mode
// selects.
PJ_DEF(pj_status_t) pjmedia_rtp_session_add_extender(pjmedia_rtp_session *ses,
                                                     rtp_extender *ext,
                                                     pj_pool_t *pool)
{
    if (!ses || !ext || !pool)
        return PJ_EINVAL;
    if (!ses->extender) {
        ses->extender = ext;
        return PJ_SUCCESS;
    }
    // Success and PJ_ETOOMANY are final answers from an extender that can hold others; another
    // error is taken to mean a single one, which is then wrapped.
    pj_status_t st = multiple_ext_header_add(ses->extender, ext);
    if (st == PJ_SUCCESS || st == PJ_ETOOMANY)
        return st;

    /* The current extender is a single one: both go under a new header. */
    rtp_extender *old = ses->extender;
    rtp_extender *m = nullptr;
    const pj_uint16_t sig = ses->rfc_mode ? (pj_uint16_t)RTP_EXT_SIG_RFC
                                          : (pj_uint16_t)RTP_EXT_SIG_REVERSED;
    st = multiple_ext_header_create(pool, sig, ses->rfc_mode ? 1 : 0,
                                    ses->ext_id_map, &m);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "EXT_HDR: Failed to create multiple extension "
                   "header %d", st));
        return PJ_SUCCESS;
    }
    st = multiple_ext_header_add(m, old);
    if (st != PJ_SUCCESS)
        PJ_LOG(1, (kSender, "EXT_HDR: Failed to add old_ext to multiple "
                   "extension header %d", st));
    st = multiple_ext_header_add(m, ext);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "EXT_HDR: Failed to add ext to multiple extension "
                   "header %d", st));
        ses->extender = old;
        return PJ_SUCCESS;
    }
    ses->extender = m;
    return PJ_SUCCESS;
}

// Accepted in rfc_mode alone, while the zero-rate setter is accepted outside it, so the mode given
// at init decides which of the two signatures a session may take.
PJ_DEF(pj_status_t) pjmedia_rtp_session_set_rfc_bede_sig(pjmedia_rtp_session *ses,
                                                         pj_pool_t *pool)
{
    if (!ses || !pool || !ses->rfc_mode)
        return PJ_EINVAL;
    pj_status_t st = switch_sig(ses, pool, RTP_EXT_SIG_RFC, "rfc_bede");
    if (st != PJ_SUCCESS)
        PJ_LOG(1, (kSender, "rfc_bede: Failed to add rfc_bede multiple extension "
                   "header %d", st));
    return st;
}

PJ_DEF(pj_status_t) pjmedia_rtp_session_set_zero_rate_sig(pjmedia_rtp_session *ses,
                                                          pj_pool_t *pool)
{
    if (!ses || !pool || ses->rfc_mode)
        return PJ_EINVAL;
    pj_status_t st = switch_sig(ses, pool, RTP_EXT_SIG_ZERO_RATE, "zero_rate");
    if (st != PJ_SUCCESS)
        PJ_LOG(1, (kSender, "zero_rate: Failed to add ko sig multiple extension "
                   "header %d", st));
    return st;
}

// Lets the extender update its own bytes in a finished packet. Nothing is done when there is no
// extender, no extension bit, a different tag or no update hook. The first of these is tested
// before pkt, so a null pkt passes in that case.
PJ_DEF(pj_status_t) pjmedia_rtp_on_sent(pjmedia_rtp_session *ses, void *pkt,
                                        pj_size_t pkt_len)
{
    if (!ses)
        return PJ_EINVAL;
    if (!ses->extender)
        return PJ_SUCCESS;
    if (!pkt)
        return PJ_EINVAL;
    pj_uint8_t *p = (pj_uint8_t *)pkt;
    if (pkt_len < PJMEDIA_RTP_HDR_LEN)
        return PJ_ETOOSMALL;
    if (!(p[0] & 0x10))
        return PJ_SUCCESS;
    const pj_size_t ext_at = PJMEDIA_RTP_HDR_LEN + 4u * (p[0] & 0x0F);
    if (pkt_len < ext_at + 4)
        return PJ_ETOOSMALL;
    pj_uint16_t tag = 0;
    pj_uint8_t id = 0;
    pj_status_t st = rtp_extender_get_tag(ses->extender, &tag, &id);
    if (st != PJ_SUCCESS)
        return st;
    if (RTP_EXT_TAG(p[ext_at], p[ext_at + 1]) != tag)
        return PJ_SUCCESS;  /* another header: nothing of ours to stamp */
    const pj_size_t vlen = 4u * ko_be_get16(p + ext_at + 2);
    // The length comes from the packet, so it is checked before the hook gets it: a word count of
    // 3 behind a 12-byte header needs 12 + 4 + 12 = 28 bytes.
    if (pkt_len < ext_at + 4 + vlen)
        return PJ_ETOOSMALL;
    /* Everything pjmedia_rtp_ext_update_sent checks is checked above. */
    rtp_extender *ext = ses->extender;
    if (!ext->op->update)
        return PJ_SUCCESS;
    return ext->op->update(ext, p, p + ext_at + 4, vlen, pkt_len);
}

PJ_DEF(pj_status_t) pjmedia_rtp_get_arrival_info(const void *hdr,
                                                 const pjmedia_rtp_ext_info *ext_info,
                                                 unsigned clock_rate, pj_uint32_t pkt_size,
                                                 pj_int64_t arrival_us,
                                                 pj_uint32_t ssrc_override,
                                                 pj_bool_t use_override,
                                                 const struct pjmedia_rtcp_session *rtcp,
                                                 pjmedia_rtp_arrival_info *info)
{
    if (!hdr || !info || clock_rate == 0)
        return PJ_EINVAL;
    memset(info, 0, sizeof(*info));
    const pj_uint8_t *h = (const pj_uint8_t *)hdr;
    info->ssrc = use_override ? ssrc_override : ko_be_get32(h + 8);
    info->seq = (pj_uint16_t)((h[2] << 8) | h[3]);
    info->size = pkt_size;
    info->arrival_ms = arrival_us / 1000;
    // arrival_ts stays 0 when there is no RTCP session to convert with, no positive arrival time,
    // or the conversion fails.
    if (rtcp && rtcp->tx && arrival_us > 0) {
        pj_timestamp ts;
        if (pjmedia_rtcp_usec_to_timestamp(rtcp->tx, arrival_us, &ts) == PJ_SUCCESS)
            info->arrival_ts = ts.u64;
    }
    const bool offset = ext_info && (ext_info->present & RTP_EXT_P_OFFSET);
    // Held in 64 bits so that neither the offset nor the factor 1000 wraps the 32-bit timestamp. A
    // timestamp of 90000 with an offset of 9000 at a clock rate of 90000 gives 1100 ms.
    pj_uint64_t t = ko_be_get32(h + 4);
    if (offset)
        t += ext_info->tx_offset;
    pj_int64_t ms = (pj_int64_t)(t * 1000 / clock_rate);
    // tx_offset counts in clock units and goes in before the division; short_offset_ms is already
    // in milliseconds and is added after it.
    if (offset)
        ms += ext_info->short_offset_ms;
    info->rtp_time_ms = (pj_uint64_t)ms;
    if (ext_info && (ext_info->present & RTP_EXT_P_CN)) {
        info->cn_present = 1;
        info->cn_seq = ext_info->cn_seq;
    }
    return PJ_SUCCESS;
}
