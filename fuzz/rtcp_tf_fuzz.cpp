/* Transport-wide feedback parsing over hostile payloads.
 *
 * Input: the bytes are parsed, from a buffer of exactly their size, as an
 * engine payload, as one body into items and as a body object. A body
 * that parses must write back to one that parses to the same statuses
 * and deltas; item counts never pass the capacity.
 *
 * The payload's items are matched against a sent ring holding one entry
 * per item, placed from a ring position near its end that the last two
 * bytes pick (so ranges wrap; the first ones are the chunk type), and the acknowledged
 * range is drained into a recording estimator: only acknowledged entries,
 * at most the ring, one run of the estimator, the sender given only a
 * valid estimate. The four bytes before are drained as raw indexes:
 * refused exactly when outside the ring. */
#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/rtcp/transport_feedback_packet.h>
#include <pjmedia/rtcp/transport_feedback_util.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

/* What the drain handed over. */
struct Seen
{
    unsigned records;
    unsigned unacked;
    unsigned runs;
    unsigned remotes;
    pj_uint32_t estimate;
};

Seen g_seen;

const bwe_ops kBwe = {
    .process = [](bwe_t *) { ++g_seen.runs; },
    .get_estimate = [](bwe_t *) -> pj_uint32_t { return g_seen.estimate; },
};

const bwe_stream_ops kStream = {
    .incoming_packet = [](bwe_stream_t *, const pjmedia_rtp_arrival_info *i) {
        ++g_seen.records;
        if (i->arrival_ms <= 0)
            ++g_seen.unacked;
    },
};

const sender_bwe_ops kSender = {
    .set_remote_bwe = [](sender_bwe_t *, pj_uint32_t bps) -> pj_status_t {
        check(bps != 0 && bps != BWE_ESTIMATE_NONE);
        ++g_seen.remotes;
        return PJ_SUCCESS;
    },
};

tfsb_store *sent_ring()
{
    static pj_caching_pool cp;
    static tfsb_store *ring = [] {
        pj_log_set_level(0);
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        pj_pool_t *pool = pj_pool_create(&cp.factory, "fuzz_tf", 4000, 4000, nullptr);
        tfsb_store *tx = nullptr;
        check(pool && tfb_stores_create(pool, nullptr, &tx) == PJ_SUCCESS);
        return tx;
    }();
    return ring;
}

pj_status_t drain(tfsb_store *ring, pj_int32_t first, pj_int32_t last, pj_uint32_t estimate)
{
    static bwe_t b = {&kBwe};
    static bwe_stream_t stream = {&kStream, &b};
    static sender_bwe_t sender = {&kSender};
    g_seen = Seen{};
    g_seen.estimate = estimate;
    const pj_status_t st = bwe_apply_transport_feedback(ring, first, last, &b, &stream, &sender);
    check(g_seen.records <= TFSB_STORE_LEN && g_seen.unacked == 0);
    check(st != PJ_SUCCESS || g_seen.runs == 1);
    check(st == PJ_SUCCESS || (g_seen.runs == 0 && g_seen.records == 0));
    check(g_seen.remotes == (st == PJ_SUCCESS && estimate != 0 && estimate != BWE_ESTIMATE_NONE));
    return st;
}

/* The items against a sent ring that starts where the input says. */
void match_and_drain(const pj_uint8_t *data, size_t size, const pjmedia_rtcp_tf_item *items,
                     unsigned count)
{
    tfsb_store *ring = sent_ring();
    if (size < 6)
        return;
    /* Each input starts from the same empty ring. */
    check(tfb_stores_reset(nullptr, ring) == PJ_SUCCESS);
    std::memset(ring->entry, 0, sizeof(ring->entry));
    ring->arrival_offset_us = 0;
    ring->last_arrival = -1;
    pj_timestamp t;
    t.u64 = ring->created_ts;
    /* Entries before from are sent and released, one of them kept until
     * the items are in: an empty ring starts again at 0. */
    const pj_uint8_t *tail = data + size - 6;
    /* Within the last 512 slots, so that a few items already wrap. */
    const unsigned from = count ? TFSB_STORE_LEN - 1 - (tail[4] | tail[5] << 8) % 512 : 0;
    for (unsigned i = 0; i < from; ++i)
        check(tfsb_store_add_sent_packet(ring, 0, 0, 1, 0, &t, nullptr) == PJ_SUCCESS);
    if (from >= 2)
        check(tfsb_store_release_upto(ring, (pj_int32_t)from - 2) == PJ_SUCCESS);
    for (unsigned k = 0; k < count; ++k)
        check(tfsb_store_add_sent_packet(ring, items[k].ssrc, items[k].seq, 1000 + k, 0, &t,
                                         nullptr) == PJ_SUCCESS);
    if (from >= 1 && count)
        check(tfsb_store_release_upto(ring, (pj_int32_t)from - 1) == PJ_SUCCESS);
    const pj_uint32_t estimate = tail[0] & 1 ? BWE_ESTIMATE_NONE : (pj_uint32_t)tail[1] << 12;
    check(tfsb_store_lock(ring) == PJ_SUCCESS);
    pj_int32_t first = -1, last = -1;
    if (tfsb_store_apply_feedback(ring, items, count, &first, &last) == PJ_SUCCESS)
        check(drain(ring, first, last, estimate) == PJ_SUCCESS);
    const pj_int32_t raw_first = (pj_int16_t)(tail[0] | tail[1] << 8);
    const pj_int32_t raw_last = (pj_int16_t)(tail[2] | tail[3] << 8);
    const bool inside = raw_first >= 0 && raw_first < TFSB_STORE_LEN && raw_last >= 0 &&
                        raw_last < TFSB_STORE_LEN;
    check((drain(ring, raw_first, raw_last, estimate) == PJ_SUCCESS) == inside);
    check(tfsb_store_unlock(ring) == PJ_SUCCESS);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    (void)sent_ring();
    std::vector<pj_uint8_t> buf(data, data + size);
    const pj_uint8_t *p = buf.empty() ? nullptr : buf.data();

    pjmedia_rtcp_tf_item items[PJMEDIA_RTCP_TF_ITEMS_MAX];
    unsigned count = 0;
    pj_uint32_t trailer[3];
    pj_status_t st = tfb_parse_feedback(p, size, items, PJMEDIA_RTCP_TF_ITEMS_MAX, &count, trailer);
    check(count <= PJMEDIA_RTCP_TF_ITEMS_MAX);
    check(st == PJ_SUCCESS || st == PJ_ETOOSMALL || st == PJ_EINVAL);
    match_and_drain(p, size, items, count);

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
