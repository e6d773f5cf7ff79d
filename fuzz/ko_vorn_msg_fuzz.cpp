/* Reads hostile bytes as a vorn message.
 *
 * The input is copied into a buffer of exactly its size, so any read past
 * it is caught. A refused message must leave the reader where it was. A
 * read message must write back (through the writer, or the field routines
 * for the inline reports the writer never sends) and read again to the
 * same record and payload. */
#include <pjmedia/transport/ko_vorn_msg.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

/* Lines are formatted but not written. */
void drop_line(int, const char *, int) {}

bool same(const ko_vorn_msg_t &a, const ko_vorn_msg_t &b)
{
    return a.msg_id == b.msg_id && a.flags == b.flags && a.seq == b.seq &&
           a.bw_report == b.bw_report && a.pid == b.pid && a.roc == b.roc &&
           a.pr.ul_bw_kbps == b.pr.ul_bw_kbps && a.pr.dl_bw_kbps == b.pr.dl_bw_kbps &&
           a.pr.dl_plr == b.pr.dl_plr && a.pr.rtt == b.pr.rtt && a.ur.echo_id == b.ur.echo_id &&
           a.ur.delay == b.ur.delay && a.ur.loss == b.ur.loss &&
           a.ur.rx_bitrate == b.ur.rx_bitrate;
}

/* Reports inline in their own flag positions, as the server may send them. */
int write_inline(ko_bytebuf *w, const ko_vorn_msg_t &m, const ko_bytebuf *payload)
{
    pj_uint8_t *hdr = ko_bytebuf_cur(w);
    check(ko_bytebuf_advance(w, KO_VORN_HDR_LEN) == PJ_SUCCESS);
    check(ko_vorn_msg_init(hdr, m.msg_id) == PJ_SUCCESS);
    check(ko_bytebuf_write(w, &m.flags, 1) == PJ_SUCCESS);
    if (m.flags & VORN_ATTR_FLAG_SEQ)
        check(ko_vorn_write_u16(w, m.seq) == PJ_SUCCESS);
    if (m.flags & VORN_ATTR_FLAG_BR)
        check(ko_vorn_write_u16(w, m.bw_report) == PJ_SUCCESS);
    if (m.flags & VORN_ATTR_FLAG_PID)
        check(ko_vorn_write_u16(w, m.pid) == PJ_SUCCESS);
    if (m.flags & VORN_ATTR_FLAG_UR)
        check(ko_vorn_write_report(w, m.ur.echo_id, m.ur.delay, m.ur.loss, m.ur.rx_bitrate) ==
              PJ_SUCCESS);
    if (m.flags & VORN_ATTR_FLAG_PR)
        check(ko_vorn_write_report(w, m.pr.ul_bw_kbps, m.pr.dl_bw_kbps, m.pr.dl_plr, m.pr.rtt) ==
              PJ_SUCCESS);
    if (m.flags & VORN_ATTR_FLAG_RC)
        check(ko_vorn_write_u32(w, m.roc) == PJ_SUCCESS);
    pj_size_t area = w->pos - KO_VORN_HDR_LEN;
    if (area & 1) {
        pj_uint8_t pad = 0;
        check(ko_bytebuf_write(w, &pad, 1) == PJ_SUCCESS);
        ++area;
    }
    hdr[1] = (pj_uint8_t)(area / 2);
    pj_size_t n = ko_bytebuf_remaining(payload);
    if (n > 0)
        check(ko_bytebuf_write(w, ko_bytebuf_cur(payload), n) == PJ_SUCCESS);
    return (int)w->pos;
}

int write_back(ko_bytebuf *w, const ko_vorn_msg_t &m, const ko_bytebuf *payload)
{
    const pj_uint8_t reports = VORN_ATTR_FLAG_UR | VORN_ATTR_FLAG_PR;
    if ((m.flags & reports) && !(m.flags & VORN_ATTR_FLAG_DYN))
        return write_inline(w, m, payload);

    /* The dynamic attribute carries the report it was read as; one of no
     * known kind was skipped, so an empty one reads back the same. */
    pj_uint8_t report[KO_VORN_REPORT_LEN] = {};
    ko_bytebuf dyn;
    check(ko_bytebuf_init(&dyn, report, sizeof(report)) == PJ_SUCCESS);
    if (m.flags & VORN_ATTR_FLAG_UR)
        check(ko_vorn_write_report(&dyn, m.ur.echo_id, m.ur.delay, m.ur.loss,
                                   m.ur.rx_bitrate) == PJ_SUCCESS);
    else if (m.flags & VORN_ATTR_FLAG_PR)
        check(ko_vorn_write_report(&dyn, m.pr.ul_bw_kbps, m.pr.dl_bw_kbps, m.pr.dl_plr,
                                   m.pr.rtt) == PJ_SUCCESS);
    dyn.size = dyn.pos;
    dyn.pos = 0;
    return ko_vorn_msg_write(w, payload, m.msg_id, m.flags, &m.seq, &m.bw_report, &m.pid, &dyn,
                             &m.roc);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pj_init();
    pj_log_set_log_func(&drop_line);
    pj_log_set_level(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<pj_uint8_t> msg(data, data + size);
    ko_bytebuf r;
    check(ko_bytebuf_init(&r, msg.empty() ? nullptr : msg.data(), msg.size()) == PJ_SUCCESS);
    ko_vorn_msg_t m;
    std::memset(&m, 0, sizeof(m));
    pj_status_t st = ko_vorn_msg_decode(&r, &m);
    if (st != PJ_SUCCESS) {
        check(r.pos == 0);
        return 0;
    }
    check(r.pos <= r.size);
    ko_bytebuf payload;
    check(ko_bytebuf_sub(&r, &payload, ko_bytebuf_remaining(&r)) == PJ_SUCCESS);

    std::vector<pj_uint8_t> out(size + 32);
    ko_bytebuf w;
    check(ko_bytebuf_init(&w, out.data(), out.size()) == PJ_SUCCESS);
    int len = write_back(&w, m, &payload);
    check(len > 0 && (size_t)len <= out.size());
    out.resize((size_t)len);

    ko_bytebuf r2;
    check(ko_bytebuf_init(&r2, out.data(), out.size()) == PJ_SUCCESS);
    ko_vorn_msg_t m2;
    std::memset(&m2, 0, sizeof(m2));
    check(ko_vorn_msg_decode(&r2, &m2) == PJ_SUCCESS);
    check(same(m, m2));
    payload.pos = 0;
    check(ko_bytebuf_remaining(&r2) == payload.size);
    check(payload.size == 0 ||
          std::memcmp(ko_bytebuf_cur(&r2), payload.data, payload.size) == 0);
    return 0;
}
