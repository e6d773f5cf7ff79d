/* Decodes hostile packets through an RTP session, and checks that what
 * decodes is framed inside the packet and re-encodes to the same header.
 *
 * Input: the packet itself, held in a buffer of exactly its size. Every
 * extension parser is registered; the record's switches come from the low
 * bits of the SSRC (bit 0 LTR mode, bit 1 multi-field LTR index, bit 2
 * transport-wide sequence), so each id-8 and id-13 reading is reached. */
#include <pjmedia/stream/ko_rtp_session.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

/* What a decode that succeeded may claim of the record: an extension
 * inside the packet. (A refused packet may leave a length beyond it:
 * that is why decode does not take it.) */
void check_record(const pjmedia_rtp_ext_info &info, const pj_uint8_t *lo, size_t size)
{
    check(info.ss_count <= 4);
    if (size >= 12 && (lo[0] & 0x10))
        check(12 + 4 * (size_t)(lo[0] & 0x0F) + info.ext_len <= size);
}

bool inside(const void *p, size_t n, const pj_uint8_t *lo, size_t len)
{
    const pj_uint8_t *q = (const pj_uint8_t *)p;
    return q >= lo && q <= lo + len && n <= (size_t)(lo + len - q);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        pj_log_set_level(0);
        fast_ramp_ext_register_parser();
        probing_ext_register_parser();
        initial_bandwidth_ext_register_parser();
        return true;
    }();
    (void)once;
    if (size > 65535)
        return 0;
    const std::vector<pj_uint8_t> pkt(data, data + size);
    const pj_uint8_t *lo = pkt.data();

    pjmedia_rtp_session rx;
    check(pjmedia_rtp_session_init(&rx, 0, 1, 0, 0, 0, nullptr) == PJ_SUCCESS);
    pjmedia_rtp_ext_info sw;
    std::memset(&sw, 0, sizeof(sw));
    if (size >= 12) {
        sw.ltr_mode = lo[11] & 1;
        sw.li_multi_format = (lo[11] >> 1) & 1;
        sw.tsn_enabled = (lo[11] >> 2) & 1;
    }
    pjmedia_rtp_ext_info raw_info = sw;

    const void *hdr = nullptr, *pl = nullptr, *extra = nullptr;
    unsigned len = 0, extra_len = 0;
    int zr = 0;
    pj_status_t raw = pjmedia_rtp_decode_rtp(&rx, lo, (int)size, &hdr, &raw_info, &pl,
                                             &len, &extra, &extra_len, &zr);
    check(raw == PJ_SUCCESS || raw == PJMEDIA_RTP_EINVER || raw == PJMEDIA_RTP_EINLEN);
    const pj_uint32_t raw_mask = rx.ext_type_mask;
    if (raw == PJ_SUCCESS)
        check_record(raw_info, lo, size);

    ko_bytebuf cur, cpl, cx;
    ko_bytebuf_init(&cur, lo, size);
    const void *chdr = nullptr;
    rx.ext_type_mask = 0;
    pjmedia_rtp_ext_info cur_info = sw;
    pj_status_t cst = pjmedia_rtp_decode_rtp_s(&rx, &cur, &chdr, &cur_info, &cpl, &cx, nullptr);
    if (cst == PJ_SUCCESS)
        check_record(cur_info, lo, size);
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
