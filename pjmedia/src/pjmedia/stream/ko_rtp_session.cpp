/* RTP session: header template, numbering, packet split, sequence tracking. */
#include <pjmedia/stream/ko_rtp_session.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/rand.h>

#include <cstring>

namespace {

const char *const kSender = "rtp_session";

/* Incoming packets are untrusted: every multi-byte field goes through these
 * reads over bytes already known to lie inside the packet. */
pj_uint16_t rd16(const pj_uint8_t *p)
{
    return (pj_uint16_t)((p[0] << 8) | p[1]);
}

pj_uint32_t rd32(const pj_uint8_t *p)
{
    return ((pj_uint32_t)p[0] << 24) | ((pj_uint32_t)p[1] << 16) |
           ((pj_uint32_t)p[2] << 8) | p[3];
}

void wr16(pj_uint8_t *p, pj_uint16_t v)
{
    p[0] = (pj_uint8_t)(v >> 8);
    p[1] = (pj_uint8_t)v;
}

void wr32(pj_uint8_t *p, pj_uint32_t v)
{
    p[0] = (pj_uint8_t)(v >> 24);
    p[1] = (pj_uint8_t)(v >> 16);
    p[2] = (pj_uint8_t)(v >> 8);
    p[3] = (pj_uint8_t)v;
}

/* Parser presence bits to the bit (id - 1) of the extension type. The
 * marked LTR index, transport-wide sequence and loss-info bits have no
 * place in the mask. */
pj_uint32_t mask_from_present(pj_uint32_t present)
{
    static const struct { pj_uint32_t present, mask; } kMap[] = {
        {0x0002, 0x0002}, {0x0004, 0x0004}, {0x0008, 0x0008},
        {0x0010, 0x0040}, {0x0040, 0x0100}, {0x0020, 0x0080},
        {0x0080, 0x0200}, {0x0100, 0x0080}, {0x0800, 0x0010},
        {0x2000, 0x2000},
    };
    pj_uint32_t mask = 0;
    for (const auto &m : kMap)
        if (present & m.present)
            mask |= m.mask;
    return mask;
}

/* Where the CSRC list ends and how long the extension block is, both
 * checked against the packet before anything behind them is read. */
struct split
{
    pj_size_t ext_at;   /* start of the extension header */
    pj_size_t ext_len;  /* 4 + 4 x words, 0 without X bit */
};

pj_status_t split_header(const pj_uint8_t *p, pj_size_t len, split *out)
{
    if (len < PJMEDIA_RTP_HDR_LEN)
        return PJMEDIA_RTP_EINLEN;
    if ((p[0] & 0xC0) != 0x80)
        return PJMEDIA_RTP_EINVER;
    out->ext_at = PJMEDIA_RTP_HDR_LEN + 4u * (p[0] & 0x0F);
    out->ext_len = 0;
    if (out->ext_at > len)
        return PJMEDIA_RTP_EINLEN;
    if (p[0] & 0x10) {
        if (len - out->ext_at < 4) {
            PJ_LOG(3, (kSender, "pjmedia_rtp_decode_rtp: extension header of "
                       "%lu bytes cut off at pkt length %lu",
                       (unsigned long)(len - out->ext_at), (unsigned long)len));
            return PJMEDIA_RTP_EINLEN;
        }
        out->ext_len = 4 + 4u * rd16(p + out->ext_at + 2);
        if (out->ext_len > len - out->ext_at) {
            PJ_LOG(3, (kSender, "pjmedia_rtp_decode_rtp: failed because payload "
                       "offset %d greater than pkt length %ld",
                       (int)(out->ext_at + out->ext_len), (long)len));
            return PJMEDIA_RTP_EINLEN;
        }
    }
    return PJ_SUCCESS;
}

/* Runs the hook on the block; on success rebuilds ext_type_mask and
 * returns the piggyback length through ap_len. */
pj_status_t parse_ext(pjmedia_rtp_session *ses, const pj_uint8_t *p,
                      pj_size_t len, const split &sp, void *ext_info,
                      int strict, int *zero_rate_sig, pj_uint16_t *ap_len)
{
    *ap_len = 0;
    if (!ses->ext_hook)
        return PJ_SUCCESS;
    pj_uint32_t present = 0;
    pj_status_t st = ses->ext_hook(ses->ext_hook_data, p, len, p + sp.ext_at,
                                   sp.ext_len, ext_info, strict, &present,
                                   ap_len);
    if (st != PJ_SUCCESS) {
        *ap_len = 0;
        return st;
    }
    ses->ext_type_mask = mask_from_present(present);
    if ((present & PJMEDIA_RTP_EXT_P_ZERO_RATE_SIG) && zero_rate_sig)
        *zero_rate_sig = 1;
    return PJ_SUCCESS;
}

} // namespace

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
    wr16(ses->hdr_template + 2, first_seq);
    wr32(ses->hdr_template + 8, ssrc);
    ses->default_pt = (pj_uint16_t)default_pt;
    ses->rfc_mode = rfc_mode;
    ses->pt_map[0] = (pj_uint8_t)pt_map;
    ses->pt_map[1] = (pj_uint8_t)(pt_map >> 8);
    ses->pt_map[2] = (pj_uint8_t)(pt_map >> 16);
    if (ext_id_map) {
        ses->ext_id_map[0] = ext_id_map[0];
        ses->ext_id_map[1] = ext_id_map[1];
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_session_set_ext_hook(pjmedia_rtp_session *ses,
                                                     pjmedia_rtp_ext_hook hook,
                                                     void *user_data)
{
    if (!ses)
        return PJ_EINVAL;
    ses->ext_hook = hook;
    ses->ext_hook_data = hook ? user_data : nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(int) pjmedia_rtp_map_pt(const pjmedia_rtp_session *ses, int pt)
{
    switch (pt) {
    case 111: return ses->pt_map[0];
    case 97: return ses->pt_map[1];
    case 102: return ses->pt_map[2];
    default: return pt;
    }
}

PJ_DEF(pj_status_t) pjmedia_rtp_add_ts(pj_uint8_t *hdr_template,
                                       pj_uint32_t ts_step)
{
    if (!hdr_template)
        return PJ_EINVAL;
    wr32(hdr_template + 4, rd32(hdr_template + 4) + ts_step);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_encode_rtp(pjmedia_rtp_session *ses, int pt,
                                           int m, int payload_len, int ts_step,
                                           const void **rtphdr, int *hdrlen)
{
    if (!ses)
        return PJ_EINVAL;
    pjmedia_rtp_add_ts(ses->hdr_template, (pj_uint32_t)ts_step);
    if (payload_len == 0)
        return PJ_SUCCESS;  /* a clock-only frame */

    ++ses->tx_count;
    if (pt == -1)
        pt = ses->default_pt;
    if (ses->rfc_mode)
        pt = pjmedia_rtp_map_pt(ses, pt);
    ses->hdr_template[1] = (pj_uint8_t)(((m ? 1 : 0) << 7) | (pt & 0x7F));
    wr16(ses->hdr_template + 2, (pj_uint16_t)ses->tx_count);
    ses->hdr_template[0] &= (pj_uint8_t)~0x10;
    if (rtphdr)
        *rtphdr = ses->hdr_template;
    if (hdrlen)
        *hdrlen = PJMEDIA_RTP_HDR_LEN;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_decode_rtp(pjmedia_rtp_session *ses,
                                           const void *pkt, int pkt_len,
                                           const void **hdr, void *ext_info,
                                           const void **payload,
                                           unsigned *payloadlen,
                                           const void **extra,
                                           unsigned *extra_len,
                                           int *zero_rate_sig)
{
    if (extra)
        *extra = nullptr;
    if (extra_len)
        *extra_len = 0;
    if (zero_rate_sig)
        *zero_rate_sig = 0;
    /* An empty packet may come without bytes: it is refused as too short. */
    if (!ses || (!pkt && pkt_len != 0) || pkt_len < 0 || !hdr || !payload ||
        !payloadlen)
        return PJ_EINVAL;
    *hdr = pkt;

    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    const pj_size_t len = (pj_size_t)pkt_len;
    split sp;
    pj_status_t st = split_header(p, len, &sp);
    if (st != PJ_SUCCESS)
        return st;

    pj_uint16_t ap = 0;
    if (sp.ext_len) {
        st = parse_ext(ses, p, len, sp, ext_info, 0, zero_rate_sig, &ap);
        if (st != PJ_SUCCESS)
            PJ_LOG(3, (kSender, "pjmedia_rtp_decode_rtp failed to parse rtp "
                       "extension header of data length:%d", (int)sp.ext_len));
    }
    const pj_size_t offset = sp.ext_at + sp.ext_len;
    const pj_uint8_t *pl = p + offset;
    pj_size_t pl_len = len - offset;

    if ((ses->ext_type_mask & PJMEDIA_RTP_EXT_MASK_AP) && extra && extra_len &&
        ap != 0 && ap < pl_len) {
        *extra = pl + ap;
        *extra_len = (unsigned)(pl_len - ap);
        pl_len = ap;
    }
    /* The padding count is the last byte of what is left; a count beyond
     * it is not trusted and the payload stays whole. */
    if ((p[0] & 0x20) && pl_len != 0) {
        pj_uint8_t pad = pl[pl_len - 1];
        if (pad <= pl_len)
            pl_len -= pad;
    }
    *payload = pl;
    *payloadlen = (unsigned)pl_len;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_decode_rtp_s(pjmedia_rtp_session *ses,
                                             const ko_bytebuf *pkt,
                                             const void **hdr, void *ext_info,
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

    split sp;
    pj_status_t st = split_header(p, len, &sp);
    if (st != PJ_SUCCESS)
        return st;
    pj_uint16_t ap = 0;
    if (sp.ext_len) {
        st = parse_ext(ses, p, len, sp, ext_info, 1, zero_rate_sig, &ap);
        if (st != PJ_SUCCESS) {
            PJ_LOG(3, (kSender, "pjmedia_rtp_decode_rtp_s failed to parse rtp "
                       "extension header of data length:%d", (int)sp.ext_len));
            return PJMEDIA_RTP_EINLEN;
        }
    }
    const pj_size_t offset = sp.ext_at + sp.ext_len;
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
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_seq_init(pjmedia_rtp_seq_session *seq,
                                         pj_uint16_t seq_no, pj_uint32_t ts)
{
    if (!seq)
        return PJ_EINVAL;
    pjmedia_rtp_seq_reset(seq, seq_no, ts);
    seq->max_seq = (pj_uint16_t)(seq_no - 1);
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
    const pj_uint16_t delta = (pj_uint16_t)(seq_no - seq->max_seq);

    if (seq->probation_init && seq->probation) {
        st.flag = PJMEDIA_RTP_SEQ_PROBATION;
        /* As integers: a wrap to 0 does not continue a source in probation. */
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
        if (seq_no < seq->max_seq)
            seq->cycles += 65536;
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
        seq->bad_seq = (pj_uint16_t)(seq_no + 1);
        st.flag = PJMEDIA_RTP_SEQ_BAD | PJMEDIA_RTP_SEQ_OUT_OF_ORDER;
    }
    if (seq_status)
        *seq_status = st;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtp_session_update2(pjmedia_rtp_session *ses,
                                                const void *hdr,
                                                pjmedia_rtp_seq_status *seq_st,
                                                int check_pt)
{
    if (!ses || !hdr)
        return PJ_EINVAL;
    const pj_uint8_t *h = (const pj_uint8_t *)hdr;
    const pj_uint32_t ssrc = rd32(h + 8);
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
    const pj_uint16_t seq_no = rd16(h + 2);
    const pj_uint32_t ts = rd32(h + 4);
    if (ses->rx_count == 0)
        pjmedia_rtp_seq_init(&ses->seq_ctrl, seq_no, ts);
    pjmedia_rtp_seq_status st;
    pjmedia_rtp_seq_update(&ses->seq_ctrl, seq_no, ts, &st);
    if ((st.flag & PJMEDIA_RTP_SEQ_RESTARTED) || !(st.flag & PJMEDIA_RTP_SEQ_BAD))
        ++ses->rx_count;
    if (seq_st) {
        seq_st->flag = (pj_uint16_t)(st.flag | changed);
        seq_st->diff = st.diff;
    }
    return PJ_SUCCESS;
}
