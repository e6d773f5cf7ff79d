/* SR/RR building and parsing, the report block and the round trip. */
#include <pjmedia/rtcp/rtcp_report.h>

#include <pjmedia/rtcp/rtcp_hdr.h>
#include <pjmedia/stream/meter_clock.h>

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstdio>

// Builds outgoing SR and RR packets and digests incoming ones. The build functions write into the
// packet buffer of tx, where begin_report chooses SR or RR and pjmedia_rtcp_fill_report_block adds
// each session's reception block. parse_rtcp_report notes the peer's SR time, which the next block
// sends back as LSR and DLSR, then finds the block about our stream and updates loss, jitter,
// round trip and bitrate statistics. Building also advances interval counters in the session, so
// each report must be built once.
#define THIS_FILE "rtcp_report.cpp"

/* Recorded when a round trip had to be normalised. */
#define RTCP_ERR_RTT_NORMALIZED 400
/* Round trips above this are taken as garbage. */
#define RTCP_RTT_MAX_US         30000000u
#define RTCP_LOG_LINE_LEN       512

namespace {

/* The largest sample the running statistics take: their float mean is
 * converted back to int, and a float of 2^31 would not convert. */
#define RTCP_SAMPLE_MAX 0x7FFFFF80

int clamp_int(pj_uint64_t v)
{
    return v > (pj_uint64_t)RTCP_SAMPLE_MAX ? RTCP_SAMPLE_MAX : (int)v;
}

// cycles carries the wraps in its upper half: one wrap and max_seq 5 give 65541.
pj_uint32_t ext_highest_seq(const pjmedia_rtcp_session *s)
{
    return (s->seq_ctrl.cycles & 0xFFFF0000u) + s->seq_ctrl.max_seq;
}

/* The arrival time of the packet being parsed: the stamp the stream set
 * when it is earlier than now and less than a second old, else now. */
pj_uint64_t arrival_time(const pjmedia_rtcp_session *s, pj_uint64_t now)
{
    // Without tx, freq is 0, the age test fails and now is returned.
    pj_uint64_t freq = s->tx ? s->tx->ts_freq : 0;
    if (s->rx_ts != 0 && s->rx_ts < now && now - s->rx_ts < freq)
        return s->rx_ts;
    return now;
}

/* ts << 16 / freq in 32 bits; the counter is too large to shift in 64. */
pj_uint32_t ts_to_ntp16(pj_uint64_t ts, pj_uint64_t freq)
{
    // freq must not be 0; pjmedia_rtcp_fill_report_block tests it first. The result wraps at 32
    // bits, so only differences of two results are meaningful.
    return (pj_uint32_t)(((unsigned __int128)ts << 16) / freq);
}

// Loss since the previous report, in 1/256 units. The sequence path moves exp_prior and rx_prior
// on, so a second call for the same report would see an empty interval and return 0. With
// use_tp_fb_plr the ratio comes from transport feedback and these stay as they are.
pj_uint8_t fraction_lost(pjmedia_rtcp_session *s)
{
    if (s->opt.use_tp_fb_plr) {
        float f = s->tf.built_plr * 256.0f;
        /* A ratio outside the 32-bit range would make the conversion
         * undefined; it can only come from a broken feedback. */
        if (!(f >= 0.0f && f < 4294967296.0f))
            return 0;
        return (pj_uint8_t)((pj_uint32_t)f & 0xFF);
    }
    pj_uint32_t expected = ext_highest_seq(s) - s->seq_ctrl.base_seq + 1;
    pj_int64_t d_exp = (pj_int32_t)(expected - s->exp_prior);
    pj_int64_t d_rx = (pj_int32_t)(s->received - s->rx_prior);
    s->exp_prior = expected;
    s->rx_prior = s->received;
    // With 100 packets expected and 95 received the result is 5 * 256 / 100 = 12. Duplicates can
    // make the difference negative, which counts as no loss.
    pj_int64_t lost = d_exp - d_rx;
    if (d_exp <= 0 || lost <= 0)
        return 0;
    return (pj_uint8_t)(((pj_uint64_t)lost << 8) / (pj_uint64_t)d_exp);
}

/* Offsets 32-47 of the single-session block. */
void put_block_ext(const pjmedia_rtcp_tx_state *tx, pj_uint8_t *b, pj_uint32_t ext5,
                   pj_uint32_t cur_rx_bitrate)
{
    ko_be_put32(b + 32, tx->fc_bitrate);
    ko_be_put16(b + 36, tx->fc_max_width);
    ko_be_put16(b + 38, tx->fc_fps);
    ko_be_put32(b + 40, ext5);
    ko_be_put32(b + 44, cur_rx_bitrate);
}

/* SR or RR header and sender info into tx->pkt; returns the header size. */
pj_size_t begin_report(pjmedia_rtcp_tx_state *tx, const pj_timestamp *now, unsigned count,
                       pj_size_t block_len)
{
    // An SR goes out only if the packet count changed since the last SR, or always_send_sr is set;
    // sr_pkt_count is therefore updated on the SR path alone.
    pj_bool_t sr = (pj_uint32_t)tx->stat.rtp_pkt != tx->sr_pkt_count || tx->always_send_sr;
    pj_uint8_t *p = tx->pkt;
    if (!sr) {
        pjmedia_rtcp_write_header(tx, PJMEDIA_RTCP_RR, count,
                                  PJMEDIA_RTCP_HDR_LEN + count * block_len, p);
        return PJMEDIA_RTCP_HDR_LEN;
    }
    pjmedia_rtcp_write_header(tx, PJMEDIA_RTCP_SR, count,
                              PJMEDIA_RTCP_HDR_LEN + PJMEDIA_RTCP_SR_INFO_LEN +
                                  count * block_len,
                              p);
    pjmedia_rtcp_ntp_rec ntp;
    pjmedia_rtcp_get_ntp_time(tx, now, &ntp);
    /* RTP time of now: the last sent stamp advanced by the NTP time since
     * that send, a 32.32 value, at the clock rate (wrapping in 32 bits). */
    pj_uint64_t t_now = ((pj_uint64_t)ntp.hi << 32) | ntp.lo;
    pj_uint64_t t_last = ((pj_uint64_t)tx->last_tx_ntp.hi << 32) | tx->last_tx_ntp.lo;
    pj_uint64_t d = t_now - t_last;
    // Whole seconds and the fraction are scaled apart so that the 64-bit fraction product cannot
    // overflow: 1.5 s at 90000 Hz adds 90000 + 45000.
    pj_uint32_t rtp_ts = (pj_uint32_t)tx->last_rtp_ts + (pj_uint32_t)(d >> 32) * tx->clock_rate +
                         (pj_uint32_t)(((d & 0xFFFFFFFFu) * tx->clock_rate) >> 32);
    ko_be_put32(p + 8, ntp.hi);
    ko_be_put32(p + 12, ntp.lo);
    ko_be_put32(p + 16, rtp_ts);
    ko_be_put32(p + 20, (pj_uint32_t)tx->stat.rtp_pkt);
    ko_be_put32(p + 24, (pj_uint32_t)tx->stat.bytes);
    tx->sr_pkt_count = (pj_uint32_t)tx->stat.rtp_pkt;
    return PJMEDIA_RTCP_HDR_LEN + PJMEDIA_RTCP_SR_INFO_LEN;
}

/* The round trip of a block's LSR and DLSR, false when there is no usable
 * sample. Unsigned 32-bit NTP arithmetic as on the wire, so a hostile
 * stamp wraps instead of overflowing and then fails the bounds. */
bool rtt_sample(pjmedia_rtcp_session *s, pj_uint64_t now, pj_uint32_t lsr, pj_uint32_t dlsr,
                pj_uint32_t *a_out, pj_uint32_t *rtt_out)
{
    pj_timestamp ts;
    ts.u64 = now;
    pjmedia_rtcp_ntp_rec ntp;
    pjmedia_rtcp_get_ntp_time(s->tx, &ts, &ntp);
    pj_uint32_t a = rtcp_ntp_mid32(&ntp);
    *a_out = a;
    // The terms are 16.16 seconds: a 0x30000, dlsr 0x8000 and lsr 0x20000 leave 0x8000, half a
    // second. A negative result, or a clock that wrapped after lsr, gives no sample.
    if (a - dlsr < lsr)
        return false;
    pj_uint64_t rtt = rtcp_ntp16_to_usec(a - dlsr - lsr);
    if (rtt > RTCP_RTT_MAX_US)
        return false;
    *rtt_out = (pj_uint32_t)rtt;
    return true;
}

// The raw statistics take the sample as measured, the others the limited value. st->rtt.mean is
// read before its update, so a sample does not raise its own limit.
void update_rtt(pjmedia_rtcp_session *s, pj_uint32_t rtt, pj_uint32_t a, pj_uint32_t lsr,
                pj_uint32_t dlsr)
{
    pjmedia_rtcp_stat_block *st = &s->stat;
    pj_math_stat_update(&st->rtt_raw, (int)rtt);
    pj_math_stat_update(&st->rtt_raw_p, (int)rtt);

    pj_int64_t value = rtt;
    pj_int64_t threshold = (pj_int64_t)s->opt.rtt_adjust_threshold_ms * 1000;
    pj_int64_t limit = 3 * (pj_int64_t)st->rtt.mean;
    // A sample above the threshold is cut to three times the mean: at threshold 1000 ms and mean
    // 100000 us, 2000000 becomes 300000. The first sample has no mean to compare with and passes.
    if (value > threshold && st->rtt.n > 0 && value > limit) {
        PJ_LOG(4, (s->name,
                   "parse_rtcp_report: RTT value %d usec is normalized to %d usec, now %d, "
                   "lsr %d, dlsr %d",
                   (int)rtt, (int)limit, (int)a, (int)lsr, (int)dlsr));
        ko_os_set_last_error(RTCP_ERR_RTT_NORMALIZED);
        value = limit;
    }
    int v = clamp_int(value < 0 ? 0 : (pj_uint64_t)value);
    pj_math_stat_update(&st->rtt, v);
    pj_math_stat_update(&st->rtt_p, v);
    // rtt_avg_us uses 0 for no average yet, so a zero sample must not enter it.
    if (v == 0)
        return;
    if (s->opt.rtt_ema_num_samples < 1) {
        st->rtt_avg_us = st->rtt_avg_us == 0 ? (pj_uint32_t)v
                                              : (pj_uint32_t)(((pj_uint64_t)v + st->rtt_avg_us) / 2);
    } else if (rtcp_ema_stat_update(&st->rtt_ema, (float)v, st->rtt_ema.alpha) == PJ_SUCCESS) {
        st->rtt_avg_us = (pj_uint32_t)st->rtt_ema.value;
    }
}

/* Microseconds of n RTP units; no sample (false) at clock rate 0. */
bool rtp_units_to_usec(pj_uint64_t n, pj_uint32_t rate, int *usec)
{
    if (rate == 0)
        return false;
    // Up to 4294 units the result keeps microseconds, above that it is rounded down to whole
    // milliseconds: at 90000 Hz 90 units give 1000 and 9001 give 100000.
    pj_uint64_t v = n <= 4294 ? n * 1000000 / rate : (n * 1000 / rate) * 1000;
    *usec = clamp_int(v);
    return true;
}

} // namespace

// Writes 32 bytes: the 24 of a standard report block, then received bytes and the bandwidth
// estimate. Besides filling them it updates loss and sent-report bookkeeping in the session, so it
// is not a mere formatter.
PJ_DEF(pj_status_t) pjmedia_rtcp_fill_report_block(pjmedia_rtcp_session *sess, void *block,
                                                   pj_uint32_t estimate, const pj_timestamp *now,
                                                   const pj_time_val *wall)
{
    if (!sess || !sess->tx || !block || !now || !wall)
        return PJ_EINVAL;
    pj_uint8_t *b = (pj_uint8_t *)block;
    pjmedia_rtcp_reorder *r = &sess->reorder;
    // Guards the unsigned subtraction: late or repeated packets can push received above expected.
    sess->rx.cum_lost = r->expected > r->received ? r->expected - r->received : 0;

    ko_be_put32(b, sess->peer_ssrc);
    pj_uint8_t frac = fraction_lost(sess);
    b[4] = frac;
    b[5] = (pj_uint8_t)(sess->rx.cum_lost >> 16);
    b[6] = (pj_uint8_t)(sess->rx.cum_lost >> 8);
    b[7] = (pj_uint8_t)sess->rx.cum_lost;
    ko_be_put32(b + 8, ext_highest_seq(sess));
    // jitter is kept with four fraction bits, so a stored 160 goes out as 10.
    ko_be_put32(b + 12, sess->jitter >> 4);

    sess->rx.fraction_lost_tx = frac;
    rtcp_ema_update_u32(&sess->rx.fraction_lost_tx_avg, frac, sess->opt.plr_ema_alpha);

    pj_uint32_t lsr = 0, dlsr = 0;
    pj_uint64_t freq = sess->tx->ts_freq;
    if (sess->rx_lsr_time != 0 && freq != 0) {
        lsr = sess->rx_lsr;
        // DLSR counts 1/65536 s, 98304 for 1.5 s. The signed difference survives a wrap of either
        // term, and a negative one is sent as 0; without an SR from the peer both fields stay 0.
        pj_int32_t d = (pj_int32_t)(ts_to_ntp16(now->u64, freq) -
                                    ts_to_ntp16(sess->rx_lsr_time, freq));
        dlsr = d > 0 ? (pj_uint32_t)d : 0;
    }
    ko_be_put32(b + 16, lsr);
    ko_be_put32(b + 20, dlsr);
    ko_be_put32(b + 24, sess->rx.bytes);
    ko_be_put32(b + 28, estimate);

    sess->rx.last_tx_report = *wall;
    sess->rx.last_tx_report_ts = now->u64;
    sess->rx.tx_report_count++;
    return PJ_SUCCESS;
}

// The packet lives in tx->pkt, which sessions of a registrar group share, so it must be sent or
// copied before the next build. One clock reading serves the sender info and the block.
PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp(pjmedia_rtcp_session *sess, pj_uint32_t estimate,
                                            pj_uint32_t ext5, pj_uint32_t cur_rx_bitrate,
                                            void **ret_p_pkt, int *len)
{
    if (!sess || !sess->tx || !ret_p_pkt || !len)
        return PJ_EINVAL;
    pjmedia_rtcp_tx_state *tx = sess->tx;
    pj_timestamp now;
    pj_time_val wall;
    meter_clock_now(&now);
    pjmedia_rtcp_wall_now(&wall);

    pj_size_t off = begin_report(tx, &now, 1, PJMEDIA_RTCP_RB_EXT_LEN);
    pj_uint8_t *b = tx->pkt + off;
    pjmedia_rtcp_fill_report_block(sess, b, estimate, &now, &wall);
    put_block_ext(tx, b, ext5, cur_rx_bitrate);
    *ret_p_pkt = tx->pkt;
    *len = (int)(off + PJMEDIA_RTCP_RB_EXT_LEN);
    return PJ_SUCCESS;
}

// Header and sender info come from the first session's tx. Sessions past PJMEDIA_RTCP_MAX_BLOCKS
// are left out without an error, and blocks carry no extension words.
PJ_DEF(pj_status_t) pjmedia_rtcp_build_rtcp_multi(pjmedia_rtcp_session *const *sess,
                                                  unsigned count, void **ret_p_pkt, int *len)
{
    if (ret_p_pkt)
        *ret_p_pkt = NULL;
    if (len)
        *len = 0;
    if (!sess || count == 0 || !ret_p_pkt || !len)
        return PJ_EINVAL;
    unsigned n = count < PJMEDIA_RTCP_MAX_BLOCKS ? count : PJMEDIA_RTCP_MAX_BLOCKS;
    // Checked before begin_report, which changes tx, so a bad entry leaves all state as it was.
    for (unsigned i = 0; i < n; ++i) {
        if (!sess[i] || !sess[i]->tx)
            return PJ_EINVAL;
    }
    pjmedia_rtcp_tx_state *tx = sess[0]->tx;
    pj_timestamp now;
    pj_time_val wall;
    meter_clock_now(&now);
    pjmedia_rtcp_wall_now(&wall);

    pj_size_t off = begin_report(tx, &now, n, PJMEDIA_RTCP_RB_LEN);
    for (unsigned i = 0; i < n; ++i) {
        pjmedia_rtcp_fill_report_block(sess[i], tx->pkt + off, sess[i]->rbe_to_send, &now,
                                       &wall);
        off += PJMEDIA_RTCP_RB_LEN;
    }
    *ret_p_pkt = tx->pkt;
    *len = (int)off;
    return PJ_SUCCESS;
}

// Finds the block that reports on our SSRC. Only four count bits are used because 0x10 is the
// video marker.
PJ_DEF(pj_status_t) pjmedia_rtcp_find_report_block(pjmedia_rtcp_session *sess, void *area,
                                                   pj_size_t len, unsigned count,
                                                   pj_uint8_t **block, pj_size_t *block_len)
{
    if (!sess || !sess->tx || !area || !block || !block_len)
        return PJ_EINVAL;
    *block = NULL;
    *block_len = 0;
    count &= 0x0F;
    if (count == 0 || len < PJMEDIA_RTCP_RB_LEN)
        return PJ_ENOTFOUND;
    /* The count is capped at what the area holds; a lone block runs to the
     * end of the packet (it may carry the extension words). */
    pj_size_t fit = len / PJMEDIA_RTCP_RB_LEN;
    pj_size_t n = 1, stride = len;
    // If several blocks are announced and fit, the smaller number is searched: count 4 in an area
    // for two checks two.
    if (fit > 1 && count > 1) {
        n = count < fit ? count : fit;
        stride = PJMEDIA_RTCP_RB_LEN;
    }
    pjmedia_rtcp_tx_state *tx = sess->tx;
    pj_uint8_t *p = (pj_uint8_t *)area;
    for (pj_size_t i = 0; i < n; ++i, p += stride) {
        pj_uint32_t ssrc = ko_be_get32(p);
        if (ssrc != tx->ssrc) {
            if (tx->fec_ssrc == 0 || ssrc != tx->fec_ssrc)
                continue;
            PJ_LOG(2, (sess->name, "Found RR with FEC SSRC"));
            // Rewritten in the received packet, so the area must be writable.
            ko_be_put32(p, tx->ssrc);
        }
        *block = p;
        *block_len = stride;
        return PJ_SUCCESS;
    }
    return PJ_ENOTFOUND;
}

// An SR updates the LSR state even when no block concerns us; PJ_SUCCESS is returned then too, but
// the report counters at the end move only when a block was found. ignore_rr drops RR packets, not
// the blocks inside an SR.
PJ_DEF(pj_status_t) parse_rtcp_report(pjmedia_rtcp_session *sess, void *pkt, pj_size_t size,
                                      int sse, int is_video)
{
    if (!sess || !sess->tx || !pkt)
        return PJ_EINVAL;
    pj_uint8_t *p = (pj_uint8_t *)pkt;
    if (size < PJMEDIA_RTCP_HDR_LEN)
        return PJ_EIGNORED;
    unsigned pt = p[1];
    pj_size_t head;
    if (pt == PJMEDIA_RTCP_SR && size >= PJMEDIA_RTCP_HDR_LEN + PJMEDIA_RTCP_SR_INFO_LEN)
        head = PJMEDIA_RTCP_HDR_LEN + PJMEDIA_RTCP_SR_INFO_LEN;
    else if (pt == PJMEDIA_RTCP_RR && size > PJMEDIA_RTCP_HDR_LEN && !sess->ignore_rr)
        head = PJMEDIA_RTCP_HDR_LEN;
    else
        return PJ_EIGNORED;

    pj_timestamp ts;
    meter_clock_now(&ts);
    pj_uint64_t now = arrival_time(sess, ts.u64);
    pjmedia_rtcp_stat_block *st = &sess->stat;

    if (pt == PJMEDIA_RTCP_SR) {
        // Middle 32 bits of the 64-bit NTP time, in 1/65536 s: 0x00018000 becomes 1500 ms on the
        // next line. rx_lsr_time pairs it with the local arrival, from which DLSR is computed.
        sess->rx_lsr = (ko_be_get32(p + 8) << 16) | (ko_be_get32(p + 12) >> 16);
        st->rx_lsr_ms = (pj_uint32_t)(((pj_uint64_t)sess->rx_lsr * 1000) >> 16);
        sess->rx_lsr_rtp_ts = ko_be_get32(p + 16);
        sess->sr_received = 1;
        sess->rx_lsr_time = now;
    }

    pj_uint8_t *b;
    pj_size_t blen;
    if (pjmedia_rtcp_find_report_block(sess, p + head, size - head, p[0] & 0x0F, &b, &blen) !=
        PJ_SUCCESS)
        return PJ_SUCCESS;

    pjmedia_rtcp_peer_report *peer = &st->peer;
    // Saved before the fields below are overwritten.
    st->peer_prev = *peer;
    pj_uint32_t old_lost = peer->cum_lost;
    peer->cum_lost = ((pj_uint32_t)b[5] << 16) | ((pj_uint32_t)b[6] << 8) | b[7];
    peer->ext_highest_seq = ko_be_get32(b + 8);
    peer->fraction_lost = b[4];
    rtcp_ema_update_u32(&peer->fraction_lost_avg, b[4], sess->opt.plr_ema_alpha);
    // Bytes 24-31 are read as byte count and estimate only outside std_fb mode. With sse set,
    // peer_rbe keeps its value, for instance one from a REMB packet.
    if (!sess->std_fb) {
        st->peer_rx_bytes = ko_be_get32(b + 24);
        if (!sse)
            st->peer_rbe = ko_be_get32(b + 28);
    }

    int usec;
    if (peer->cum_lost > old_lost) {
        /* Lost media time, wide enough that a hostile count cannot wrap. */
        unsigned __int128 units = (unsigned __int128)(peer->cum_lost - old_lost) *
                                  sess->frames_per_packet * sess->samples_per_frame;
        // Three lost packets of one 960-sample frame at 48000 Hz make 60 ms, recorded as 60000 us.
        if (sess->clock_rate != 0) {
            unsigned __int128 ms = units * 1000 / sess->clock_rate;
            usec = clamp_int(ms > RTCP_SAMPLE_MAX ? RTCP_SAMPLE_MAX : (pj_uint64_t)ms * 1000);
            pj_math_stat_update(&peer->loss_period, usec);
            pj_math_stat_update(&peer->loss_period_p, usec);
        }
    }
    if (rtp_units_to_usec(ko_be_get32(b + 12), sess->clock_rate, &usec)) {
        pj_math_stat_update(&peer->jitter, usec);
        pj_math_stat_update(&peer->jitter_p, usec);
    }

    pj_uint32_t lsr = ko_be_get32(b + 16);
    pj_uint32_t dlsr = ko_be_get32(b + 20);
    // Zeros are what a sender writes before it has received an SR, so no round trip can be taken.
    if (lsr != 0 && dlsr != 0) {
        pj_uint32_t a, rtt;
        if (rtt_sample(sess, now, lsr, dlsr, &a, &rtt))
            update_rtt(sess, rtt, a, lsr, dlsr);
    }

    char line[RTCP_LOG_LINE_LEN];
    int n = snprintf(line, sizeof(line),
                     "Rx RTCP RR: %c, rtt=%d, rtt_ema=%d, total lost=%d, lost ratio=%f, "
                     "last_seq=%d, total received %dB, rbe %dbps",
                     is_video ? 'V' : 'A', st->rtt.last / 1000, (int)(st->rtt_avg_us / 1000),
                     (int)peer->cum_lost, peer->fraction_lost / 256.0,
                     (int)peer->ext_highest_seq, (int)st->peer_rx_bytes, (int)st->peer_rbe);
    if (n < 0)
        n = 0;
    // snprintf returns the untruncated length, so n is cut to the terminator's place before more
    // text is appended at line + n.
    if ((pj_size_t)n >= sizeof(line))
        n = (int)sizeof(line) - 1;

    // Only a lone block can be longer than the base length, so these words are absent when several
    // are stacked.
    if (is_video && blen >= 40) {
        pj_uint32_t br = ko_be_get32(b + 32);
        pj_uint16_t w = ko_be_get16(b + 36);
        pj_uint16_t fps = ko_be_get16(b + 38);
        // Out-of-range values become 0 rather than being cut to the limit.
        st->peer_fc_bitrate = br > PJMEDIA_RTCP_FC_MAX_BITRATE ? 0 : br;
        st->peer_fc_max_width = w > PJMEDIA_RTCP_FC_MAX_WIDTH ? 0 : w;
        st->peer_fc_fps = fps > PJMEDIA_RTCP_FC_MAX_FPS ? 0 : fps;
        if (st->peer_fc_bitrate || st->peer_fc_max_width || st->peer_fc_fps)
            PJ_LOG(4, (sess->name, "RR flow control params: bitrate: %d, max_width: %d, FPS: %d",
                       (int)st->peer_fc_bitrate, (int)st->peer_fc_max_width,
                       (int)st->peer_fc_fps));
    }
    st->peer_ext5 = blen >= 44 ? ko_be_get32(b + 40) : 0;
    if (blen >= PJMEDIA_RTCP_RB_EXT_LEN) {
        st->peer_cur_rx_bitrate = ko_be_get32(b + 44);
        if (st->peer_cur_rx_bitrate != 0)
            st->peer_cur_rx_bitrate_ts = now;
        if (sess->tx->is_video)
            rtcp_ema_stat_update(&st->peer_rx_bitrate_avg, (float)st->peer_cur_rx_bitrate,
                                 sess->opt.rx_bitrate_ema_alpha);
        snprintf(line + n, sizeof(line) - (pj_size_t)n, ", cur rx bitrate: %u",
                 st->peer_cur_rx_bitrate);
    }
    PJ_LOG(3, (sess->name, "%s", line));

    pjmedia_rtcp_wall_now(&sess->book.last_rx_report);
    sess->book.last_rx_report_ts = now;
    sess->book.rx_report_count++;
    return PJ_SUCCESS;
}

// With peer set, this overwrites what parse_rtcp_report last stored; otherwise the values go into
// the shared tx and travel in the next block from pjmedia_rtcp_build_rtcp. No range is applied
// here.
PJ_DEF(pj_status_t) pjmedia_rtcp_set_flow_control_params(pjmedia_rtcp_session *sess,
                                                         pj_bool_t peer, pj_uint32_t bitrate,
                                                         pj_uint16_t max_width, pj_uint16_t fps)
{
    if (!sess)
        return PJ_EINVAL;
    if (peer) {
        sess->stat.peer_fc_bitrate = bitrate;
        sess->stat.peer_fc_max_width = max_width;
        sess->stat.peer_fc_fps = fps;
        return PJ_SUCCESS;
    }
    if (!sess->tx)
        return PJ_EINVAL;
    sess->tx->fc_bitrate = bitrate;
    sess->tx->fc_max_width = max_width;
    sess->tx->fc_fps = fps;
    return PJ_SUCCESS;
}
