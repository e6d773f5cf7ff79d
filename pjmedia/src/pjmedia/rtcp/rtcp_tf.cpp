/* Transport-wide feedback as RTCP: the message built from the receive
 * store, a received message parsed into the session's items with the
 * round trip its trailer gives, and the loss statistics of the matched
 * sent packets. */
#include <pjmedia/rtcp/rtcp_tf.h>

#include <pjmedia/rtcp/rtcp_hdr.h>
#include <pjmedia/stream/meter_clock.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <climits>
#include <cstring>

namespace {

// Turns the receive store into an RTCP feedback message, reads such messages back into session
// items, and works out loss from acknowledged sent packets. Unless std_fb is set, a trailer
// travels with the feedback: parsing stores the peer's time and the arrival in sess->tf, and the
// next build echoes them with the time they were held. When the peer echoes our own time the same
// way, update_rtt gets a round trip without synchronized clocks. Loss is kept twice, as built_plr
// for what we received and as plr for what the peer acknowledged.
pj_uint64_t ntp64(const pjmedia_rtcp_ntp_rec &n)
{
    return ((pj_uint64_t)n.hi << 32) | n.lo;
}

pj_uint64_t now_ts()
{
    pj_timestamp t;
    meter_clock_now(&t);
    return t.u64;
}

/* NTP time of a timestamp as a 64-bit value; 0 without a send state. */
pj_uint64_t ntp_of(const pjmedia_rtcp_session *sess, pj_uint64_t ts)
{
    pjmedia_rtcp_ntp_rec n = {0, 0};
    pj_timestamp t;
    t.u64 = ts;
    if (pjmedia_rtcp_get_ntp_time(sess->tx, &t, &n) != PJ_SUCCESS)
        return 0;
    return ntp64(n);
}

void fill_trailer(pjmedia_rtcp_session *sess, pj_uint32_t w[3])
{
    const pj_uint64_t now = ntp_of(sess, now_ts());
    // Keeps the middle 32 bits of the NTP time, in units of 1/65536 second: 0x12345678.9ABCDEF0
    // becomes 0x56789ABC.
    w[0] = (pj_uint32_t)(now >> 16);
    w[1] = sess->tf.peer_ntp_mid;
    w[2] = 0;
    // The hold time stays 0 until a feedback has arrived. Half a second of holding gives 0x8000.
    if (sess->tf.last_fb_arrival) {
        const pj_uint64_t then = ntp_of(sess, sess->tf.last_fb_arrival);
        if (now > then)
            w[2] = (pj_uint32_t)((now - then) >> 16);
    }
}

/* Round trip from the trailer the peer echoed: our w0 (w1) came back
 * after the peer held it for w2. */
void update_rtt(pjmedia_rtcp_session *sess, pj_uint64_t arrival_ts, pj_uint32_t w1, pj_uint32_t w2)
{
    const pj_uint32_t a = (pj_uint32_t)(ntp_of(sess, arrival_ts) >> 16);
    const pj_uint32_t sum = w1 + w2;
    pj_uint32_t rtt = 0;
    // The times are 32-bit and wrap about every 18 hours. A sum slightly ahead of the arrival
    // leaves the round trip at 0, while a lead of more than half the range means that the arrival
    // has wrapped.
    if (a >= sum)
        rtt = a - sum;
    else if (sum - a > 0x80000000u)
        rtt = a - sum - 1;
    pj_uint64_t us = rtcp_ntp16_to_usec(rtt);
    // Clamped because the statistics take an int.
    if (us > INT_MAX)
        us = INT_MAX;
    pj_math_stat_update(&sess->tf.rtt, (int)us);
    // The first sample is taken whole and later ones weigh half: 40000 followed by 20000 gives
    // 30000. An average of 0 counts as no sample yet.
    sess->tf.rtt_avg = sess->tf.rtt_avg == 0
                           ? (pj_uint32_t)us
                           : (pj_uint32_t)(((pj_uint64_t)sess->tf.rtt_avg + us) / 2);
}

const char *sender(const pjmedia_rtcp_session *sess)
{
    return sess->name ? sess->name : "rtcp.c";
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_tf(pjmedia_rtcp_session *sess, void *buf,
                                               pj_size_t *len, tfb_store *store)
{
    if (!sess || !sess->tx || !buf || !len || !store)
        return PJ_EINVAL;
    // On entry *len is the buffer's capacity. It is zeroed at once, so the error returns below
    // report no bytes.
    const pj_size_t room = *len;
    *len = 0;

    /* Never drain more than the caller's buffer can carry: what is drained
     * is gone from the rings. */
    const pj_size_t over = sess->std_fb ? 4 : PJMEDIA_RTCP_FB_HDR_LEN;
    // Tested before subtracting, as the unsigned difference would wrap for a tiny buffer.
    pj_size_t stage = room > over ? room - over : 0;
    if (stage > TFB_MAX_PAYLOAD)
        stage = TFB_MAX_PAYLOAD;
    pj_uint8_t payload[TFB_MAX_PAYLOAD];
    pj_size_t plen = 0;
    float plr = 0;
    pj_status_t st;
    if (sess->std_fb) {
        st = tfb_store_build_standard_feedback(store, stage, payload, &plen, &plr);
    } else {
        pj_uint32_t trailer[3];
        fill_trailer(sess, trailer);
        st = tfb_store_build_feedback(store, stage, trailer, payload, &plen, &plr);
    }
    // PJ_ETOOSMALL goes on, because some rings may have been written and the loss ratio covers
    // what was drained.
    if (st != PJ_SUCCESS && st != PJ_ETOOSMALL)
        return st;
    sess->tf.built_plr = plr;
    rtcp_ema_update_float(&sess->tf.built_plr_avg, plr, sess->opt.plr_ema_alpha);
    // Leaving here also keeps plen - 8 below from wrapping.
    if (plen == 0)
        return st;

    /* In the published layout the header's two SSRC words are the body's. */
    const pj_uint8_t *src = sess->std_fb ? payload + 8 : payload;
    const pj_size_t copy = sess->std_fb ? plen - 8 : plen;
    // RTCP lengths count 32-bit words, so 29 bytes become 32; the memset below supplies the
    // padding.
    const pj_size_t msg_len = (PJMEDIA_RTCP_FB_HDR_LEN + copy + 3) & ~(pj_size_t)3;
    // The stage limit did not include this rounding, hence a second test.
    if (room < msg_len) {
        PJ_LOG(1, (sender(sess), "pjmedia_rtcp_build_rtcp_tf buffer too small"));
        return PJ_ETOOSMALL;
    }
    pj_uint8_t *p = (pj_uint8_t *)buf;
    memset(p, 0, msg_len);
    const unsigned fmt = sess->std_fb ? sess->fb_fmt : PJMEDIA_RTCP_TF_FMT;
    pj_status_t hs = pjmedia_rtcp_write_fb_header(sess, PJMEDIA_RTCP_RTPFB, fmt, msg_len, p);
    if (hs != PJ_SUCCESS)
        return hs;
    memcpy(p + PJMEDIA_RTCP_FB_HDR_LEN, src, copy);
    // Added as unsigned, since signed overflow is undefined.
    sess->book.tf_tx_bytes = (pj_int32_t)((pj_uint32_t)sess->book.tf_tx_bytes + (pj_uint32_t)msg_len);
    *len = msg_len;
    // A finished message can come with PJ_ETOOSMALL, so *len tells whether there is something to
    // send.
    return st;
}

PJ_DEF(pj_status_t) parse_rtcp_tf(pjmedia_rtcp_session *sess, const void *pkt, pj_size_t size)
{
    if (!sess || !pkt || size < PJMEDIA_RTCP_FB_HDR_LEN)
        return PJ_EINVAL;
    const pj_uint8_t *p = (const pj_uint8_t *)pkt;
    /* The header's length bounds this message inside a compound packet. */
    const pj_size_t hdr_len = ((pj_size_t)ko_be_get16(p + 2) + 1) * 4;
    const pj_size_t len = hdr_len < size ? hdr_len : size;
    if (len < PJMEDIA_RTCP_FB_HDR_LEN)
        return PJ_EINVAL;

    // Counted before parsing, so malformed messages are included.
    sess->rx.tf_bytes += (pj_uint32_t)len;
    memset(sess->tf_items, 0, sizeof(sess->tf_items));
    sess->tf_item_count = 0;
    const pj_uint64_t arrival = sess->rx_ts ? sess->rx_ts : now_ts();
    unsigned count = 0;
    pj_status_t st;
    if (sess->std_fb) {
        // Starts at the SSRC words, which the published body includes.
        st = tfb_parse_standard_chunk(p + 4, len - 4, sess->tf_items, PJMEDIA_RTCP_TF_ITEMS_MAX, &count);
        if (st != PJ_SUCCESS)
            PJ_LOG(3, (sender(sess), "Failed to parse transport feedback one chunk. %d", st));
    } else {
        pj_uint32_t w[3];
        st = tfb_parse_feedback(p + PJMEDIA_RTCP_FB_HDR_LEN, len - PJMEDIA_RTCP_FB_HDR_LEN,
                                sess->tf_items, PJMEDIA_RTCP_TF_ITEMS_MAX, &count, w);
        if (st != PJ_SUCCESS && st != PJ_ETOOSMALL)
            PJ_LOG(2, (sender(sess), "Failed to parse a transport feedback. %d", st));
        // Without a trailer both words are 0, and our next trailer then echoes 0, which stops the
        // peer's round trip calculation.
        sess->tf.peer_ntp_mid = w[0];
        sess->tf.last_fb_arrival = arrival;
        // A zero w[1] means the peer had no time of ours to echo.
        if (w[0] && w[1])
            update_rtt(sess, arrival, w[1], w[2]);
    }
    // Items read before a failure are kept.
    sess->tf_item_count = count;
    return st;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_calc_tf_stats(const tfsb_store *store, pj_int32_t first,
                                               pj_int32_t last, pjmedia_rtcp_session *sess)
{
    // Both indices are inclusive ring slots, as tfsb_store_apply_feedback returns them. The
    // store's mutex is not taken here.
    if (!store || !sess || first < 0 || first >= TFSB_STORE_LEN || last < 0 ||
        last >= TFSB_STORE_LEN)
        return PJ_EINVAL;
    pj_uint64_t sent = 0, lost = 0;
    // Packets between the last acknowledged one and this range count as sent and lost: 100
    // followed by 104 gives a gap of 4 and 3 losses. A gap above 65236 reads as up to 299 packets
    // backwards and adds nothing.
    const pj_uint16_t gap = (pj_uint16_t)(store->entry[first].tw_seq - sess->tf.last_ack_seq);
    if (gap != 0 && gap <= 65236) {
        sent += gap - 1;
        lost += gap - 1;
    }
    const pj_int32_t n = (last - first + TFSB_STORE_LEN) % TFSB_STORE_LEN + 1;
    for (pj_int32_t i = 0; i < n; ++i) {
        const tfsb_entry *e = &store->entry[(first + i) % TFSB_STORE_LEN];
        ++sent;
        if (e->arrival_ms) {
            sess->tf.ack_count = (pj_int32_t)((pj_uint32_t)sess->tf.ack_count + 1);
            sess->tf.last_ack_seq = e->tw_seq;
        } else {
            ++lost;
        }
    }
    // The range holds at least one entry, so sent is not 0 here.
    const float plr = sent >= 0x80000000ull ? 0.0f : (float)lost / (float)sent;
    sess->tf.plr = plr;
    rtcp_ema_update_float(&sess->tf.plr_avg, plr, 0);
    PJ_LOG(3, (sender(sess), "Stats from transport feedback msg, LAST_SEQ: %d, RTT: %dns, PLR: %.2f%%",
               (int)sess->tf.last_ack_seq, sess->tf.rtt.last, plr * 100.0));
    return PJ_SUCCESS;
}
