/* Decodes hostile packets through an RTP session, and checks that what
 * decodes is framed inside the packet and re-encodes to the same header.
 *
 * Input: the packet itself, held in a buffer of exactly its size. The
 * extension hook answers from the block's own bytes (presence bits from
 * data bytes 0-1, piggyback length from bytes 2-3, failure for an empty
 * block with an odd profile), so every split path is reached. */
#include <pjmedia/stream/ko_rtp_session.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

pj_status_t hook(void *, const pj_uint8_t *, pj_size_t, const pj_uint8_t *ext,
                 pj_size_t ext_len, void *, int, pj_uint32_t *present,
                 pj_uint16_t *ap_len)
{
    check(ext_len >= 4 && (ext_len - 4) / 4 == (pj_size_t)((ext[2] << 8) | ext[3]));
    if (ext_len == 4)
        return (ext[1] & 1) ? PJ_EINVAL : PJ_SUCCESS;
    *present = (pj_uint32_t)(ext[4] << 8 | ext[5]);
    *ap_len = (pj_uint16_t)(ext[6] << 8 | ext[7]);
    return PJ_SUCCESS;
}

bool inside(const void *p, size_t n, const pj_uint8_t *lo, size_t len)
{
    const pj_uint8_t *q = (const pj_uint8_t *)p;
    return q >= lo && q <= lo + len && n <= (size_t)(lo + len - q);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (pj_log_set_level(0), true);
    (void)quiet;
    if (size > 65535)
        return 0;
    const std::vector<pj_uint8_t> pkt(data, data + size);
    const pj_uint8_t *lo = pkt.data();

    pjmedia_rtp_session rx;
    check(pjmedia_rtp_session_init(&rx, 0, 1, 0, 0, 0, nullptr) == PJ_SUCCESS);
    pjmedia_rtp_session_set_ext_hook(&rx, hook, nullptr);

    const void *hdr = nullptr, *pl = nullptr, *extra = nullptr;
    unsigned len = 0, extra_len = 0;
    int zr = 0;
    pj_status_t raw = pjmedia_rtp_decode_rtp(&rx, lo, (int)size, &hdr, nullptr, &pl,
                                             &len, &extra, &extra_len, &zr);
    check(raw == PJ_SUCCESS || raw == PJMEDIA_RTP_EINVER || raw == PJMEDIA_RTP_EINLEN);
    const pj_uint32_t raw_mask = rx.ext_type_mask;

    ko_bytebuf cur, cpl, cx;
    ko_bytebuf_init(&cur, lo, size);
    const void *chdr = nullptr;
    rx.ext_type_mask = 0;
    pj_status_t cst = pjmedia_rtp_decode_rtp_s(&rx, &cur, &chdr, nullptr, &cpl, &cx, nullptr);
    check(cst == PJ_SUCCESS || cst == PJMEDIA_RTP_EINVER || cst == PJMEDIA_RTP_EINLEN);
    /* The cursor form is the stricter one. */
    check(cst != PJ_SUCCESS || raw == PJ_SUCCESS);
    if (cst == PJ_SUCCESS) {
        check(chdr == lo);
        check(inside(ko_bytebuf_cur(&cpl), ko_bytebuf_remaining(&cpl), lo, size));
        /* No audio split off leaves the extra cursor empty. */
        check(ko_bytebuf_remaining(&cx) == 0 ||
              inside(ko_bytebuf_cur(&cx), ko_bytebuf_remaining(&cx), lo, size));
        check(rx.ext_type_mask == raw_mask);
    }
    if (raw != PJ_SUCCESS)
        return 0;

    check(size >= 12 && hdr == lo && (lo[0] & 0xC0) == 0x80);
    check(inside(pl, len, lo, size) && (const pj_uint8_t *)pl >= lo + 12);
    if (extra) {
        check(inside(extra, extra_len, lo, size));
        /* The padding count is taken off the video bytes after the split. */
        check((const pj_uint8_t *)extra >= (const pj_uint8_t *)pl + len);
    } else {
        check(extra_len == 0);
    }

    /* A session seeded from the header numbers its next packet the same. */
    const pj_uint16_t seq = (pj_uint16_t)(lo[2] << 8 | lo[3]);
    const pj_uint32_t ts = (pj_uint32_t)lo[4] << 24 | (pj_uint32_t)lo[5] << 16 |
                           (pj_uint32_t)lo[6] << 8 | lo[7];
    const pj_uint32_t ssrc = (pj_uint32_t)lo[8] << 24 | (pj_uint32_t)lo[9] << 16 |
                             (pj_uint32_t)lo[10] << 8 | lo[11];
    pjmedia_rtp_session tx;
    check(pjmedia_rtp_session_init(&tx, lo[1] & 0x7F, ssrc, (pj_uint16_t)(seq - 1), 0, 0,
                                   nullptr) == PJ_SUCCESS);
    const void *out = nullptr;
    int out_len = 0;
    check(pjmedia_rtp_encode_rtp(&tx, -1, lo[1] >> 7, 1, (int)ts, &out, &out_len) == PJ_SUCCESS);
    check(out_len == 12);
    const pj_uint8_t *o = (const pj_uint8_t *)out;
    check(o[0] == 0x80);
    const size_t cmp = (ssrc == 0 || ssrc == 0xFFFFFFFFu) ? 8 : 12;
    check(std::memcmp(o + 1, lo + 1, cmp - 1) == 0);

    /* The same packet twice: taken, then a duplicate, both counted. */
    pjmedia_rtp_seq_status st;
    check(pjmedia_rtp_session_update2(&tx, lo, &st, 1) == PJ_SUCCESS);
    check(st.flag == 0 && st.diff == 1 && tx.rx_count == 1);
    check(pjmedia_rtp_session_update2(&tx, lo, &st, 1) == PJ_SUCCESS);
    check(st.flag == PJMEDIA_RTP_SEQ_DUPLICATE && st.diff == 0 && tx.rx_count == 2);
    return 0;
}
