/* Transport-wide feedback parsing over hostile payloads.
 *
 * Input: the bytes are parsed, from a buffer of exactly their size, as an
 * engine payload, as one body into items and as a body object. A body
 * that parses must write back to one that parses to the same statuses
 * and deltas; item counts never pass the capacity. */
#include <pjmedia/rtcp/transport_feedback_packet.h>
#include <pjmedia/rtcp/transport_feedback_util.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    static bool once = [] {
        pj_log_set_level(0);
        return true;
    }();
    (void)once;
    std::vector<pj_uint8_t> buf(data, data + size);
    const pj_uint8_t *p = buf.empty() ? nullptr : buf.data();

    pjmedia_rtcp_tf_item items[PJMEDIA_RTCP_TF_ITEMS_MAX];
    unsigned count = 0;
    pj_uint32_t trailer[3];
    pj_status_t st = tfb_parse_feedback(p, size, items, PJMEDIA_RTCP_TF_ITEMS_MAX, &count, trailer);
    check(count <= PJMEDIA_RTCP_TF_ITEMS_MAX);
    check(st == PJ_SUCCESS || st == PJ_ETOOSMALL || st == PJ_EINVAL);

    if (p) {
        count = 0;
        st = tfb_parse_standard_chunk(p, size, items, 16, &count);
        check(count <= 16);
    }

    /* Bodies of up to 2^16 statuses: storage for the largest, kept. */
    static std::vector<pj_uint8_t> sym(TF_PACKET_MAX_STATUS), back_sym(TF_PACKET_MAX_STATUS);
    static std::vector<pj_int16_t> delta(TF_PACKET_MAX_STATUS), back_delta(TF_PACKET_MAX_STATUS);
    transport_feedback_packet pkt;
    tf_packet_init(&pkt, sym.data(), delta.data(), TF_PACKET_MAX_STATUS);
    if (!tf_packet_parse(&pkt, p, size))
        return 0;
    const pj_uint32_t n = tf_packet_get_status_count(&pkt);
    const pj_uint32_t d = tf_packet_get_delta_count(&pkt);
    check(n > 0);
    std::vector<pj_uint8_t> out(tf_packet_body_size(&pkt));
    pj_size_t pos = 0;
    check(tf_packet_write_body(&pkt, out.data(), &pos, out.size()));
    check(pos == out.size());
    transport_feedback_packet back;
    tf_packet_init(&back, back_sym.data(), back_delta.data(), TF_PACKET_MAX_STATUS);
    check(tf_packet_parse(&back, out.data(), out.size()));
    check(tf_packet_get_status_count(&back) == n && tf_packet_get_delta_count(&back) == d);
    check(memcmp(tf_packet_get_symbols(&back), tf_packet_get_symbols(&pkt), n) == 0);
    check(d == 0 || memcmp(tf_packet_get_deltas(&back), tf_packet_get_deltas(&pkt),
                           d * sizeof(pj_int16_t)) == 0);
    return 0;
}
