/* The video stream's repair requests (PLI, FIR, RPSI, NPSI, NACK), the
 * decision between them, and the key-frame throttle both directions
 * share. The senders run on the decoding thread; each takes
 * "vid-rtcp-state" for the session it uses. */
#include "vid_stream_int.h"

#include <pjmedia/rtcp/rtcp_fb.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cfloat>
#include <cmath>

namespace {

/* Without an RTT the NPSI rate limit assumes a slow path. */
const pj_uint32_t kNpsiNoRttMs = 10000;
// Packet size in bytes that vid_stream_should_send_pli falls back on while the session has no
// average of its own.
const pj_uint32_t kDefaultPktSize = 1480;
// Upper end of the PLI threshold, in packets, however much a round trip could carry.
const unsigned kMaxPliThreshold = 100;
// Key-frame offsets from this value up mean that the jitter buffer holds no key frame.
const unsigned kNoKeyFrame = 0xFFFF;

/* Milliseconds since a stamp; -1 for a stamp of "never" (0 or below). */
pj_int64_t elapsed_since(pj_int64_t at_ms, pj_uint64_t now_ms)
{
    // Callers read -1 as "not throttled", so the first request of a kind is not held back by its
    // throttle.
    if (at_ms <= 0)
        return -1;
    // A stamp ahead of the clock gives 0, not a negative number that would read as "never": with a
    // stamp of 5000 and a clock of 4990 the request counts as just made and is throttled.
    return (pj_int64_t)now_ms >= at_ms ? (pj_int64_t)now_ms - at_ms : 0;
}

// Null while the stream has no parameter block; the callers then treat each option in it as off.
const vid_common_params_t *common_of(const pjmedia_vid_stream *s)
{
    return s->param ? &s->param->common_param : nullptr;
}

const vid_decoder_params_t *decoder_of(const pjmedia_vid_stream *s)
{
    return s->param ? &s->param->decoder_param : nullptr;
}

bool ltr_pool_on(const pjmedia_vid_stream *s)
{
    const vid_common_params_t *c = common_of(s);
    return c && c->enable_ltr_pool;
}

bool ltrp_setting_on(const pjmedia_vid_stream *s)
{
    const vid_common_params_t *c = common_of(s);
    return c && c->ltrp_setting;
}

bool sfu_mode(const pjmedia_vid_stream *s) { return s->info.rtcp_fb.sfu_mode != 0; }
bool nack_on(const pjmedia_vid_stream *s) { return s->nack_enabled != 0; }

pj_uint32_t last_rtt_ms(pjmedia_vid_stream *s)
{
    // The status can be dropped because 0 stands for "no RTT". The division drops the rest, so a
    // round trip of 850 us also comes out as 0 and is handled as unknown.
    pj_uint32_t last_us = 0;
    (void)vid_stream_get_rtt(s, nullptr, &last_us, nullptr);
    return last_us / 1000u;
}

pj_uint64_t ticks_to_ms(pj_uint64_t ticks)
{
    // Taken as the span from tick zero, which puts a packet's tick stamp on the millisecond scale
    // of the stream's other stamps.
    return meter_clock_ms_between(0, ticks);
}

} // namespace

// Gives the least time in milliseconds between two key-frame requests. It takes the RTCP lock
// itself, also when vid_stream_should_throttle_key_frame calls it with that lock already held, so
// the lock must allow nesting on one thread.
pj_uint32_t vid_stream_get_key_frame_throttle_threshold(pjmedia_vid_stream *stream)
{
    PJ_ASSERT_RETURN(stream, 1000);
    pjmedia_vid_stream *s = stream;
    unsigned cnt;
    {
        vid_stream_rtcp_lock lock(s);
        cnt = s->rtcp_cnt;
    }
    if (cnt == 0) {
        PJ_LOG(4, (s->name, "get_key_frame_throttle_threshold: no RTCP session associated with "
                            "this stream"));
        return 1000;
    }
    // With several sessions a fixed second applies, whatever the RTT and the configured throttle
    // say.
    if (cnt > 1)
        return 1000;
    if (ltrp_setting_on(s)) {
        /* An RTT and a half: the key frame asked for is on its way by then. */
        const pj_uint64_t thr = (pj_uint64_t)last_rtt_ms(s) * 3u / 2u;
        // The bounds do most of the work at both ends: an RTT of 200 ms gives 300, one of 40 ms
        // gives 60 and is raised to 100, one of 400 ms gives 600 and is cut to 400. An unknown RTT
        // counts as 0 and so gives 100.
        return (pj_uint32_t)PJ_MAX(100u, PJ_MIN(thr, (pj_uint64_t)400u));
    }
    return s->keyframe_throttle_ms ? s->keyframe_throttle_ms : 400u;
}

// Returns 1 to hold the request back and 0 to let it go. It only reads the stamps; whoever acts on
// a 0 has to move the matching stamp, or the next call passes as well. The elapsed time is -1 when
// there is no earlier event or the call ends early.
int vid_stream_should_throttle_key_frame(pjmedia_vid_stream *stream, int type, pj_int64_t *elapsed)
{
    if (elapsed)
        *elapsed = -1;
    PJ_ASSERT_RETURN(stream, 1);
    pjmedia_vid_stream *s = stream;
    /* The stamps of this file are written under it too. */
    vid_stream_rtcp_lock lock(s);
    // No session counts as throttled, which is how the PLI and FIR senders stop before they build
    // anything.
    if (s->rtcp_cnt == 0) {
        PJ_LOG(4, (s->name, "should_throttle_key_frame: no RTCP session associated with this "
                            "stream"));
        return 1;
    }
    const pj_uint64_t now = vid_stream_now_ms();
    const pj_uint32_t fir_thr =
        s->fir_throttle_ms ? s->fir_throttle_ms : VID_STREAM_FIR_THROTTLE_MS;
    pj_int64_t el;
    pj_uint32_t thr;
    switch (type) {
    // Both FIR cases use a throttle of their own that does not follow the RTT.
    case VID_THROTTLE_SEND_FIR:
        el = elapsed_since(s->rc.last_fir_sent_ms, now);
        thr = fir_thr;
        break;
    case VID_THROTTLE_FIR_RECEIVED:
        el = elapsed_since(s->rc.last_fir_answered_ms, now);
        thr = fir_thr;
        PJ_LOG(4, (s->name, "RTCP FIR Request received, time since last FIR responded %d ms, "
                            "thr %u", (int)el, thr));
        break;
    // vid_stream_send_rtcp_rpsi writes this stamp too, so PLI and RPSI share one throttle and
    // either one delays the other.
    case VID_THROTTLE_SEND_PLI:
        el = elapsed_since(s->rc.last_pli_sent_ms, now);
        thr = vid_stream_get_key_frame_throttle_threshold(s);
        break;
    case VID_THROTTLE_PLI_RECEIVED:
        // Counted from the last key frame sent, not from the last PLI received: PLIs that arrive
        // shortly after a key frame are taken as answered by it.
        el = elapsed_since((pj_int64_t)s->tx.last_key_ms, now);
        thr = vid_stream_get_key_frame_throttle_threshold(s);
        PJ_LOG(4, (s->name, "RTCP PLI Request received, time since last key frame sent out %d "
                            "ms, thr %u", (int)el, thr));
        break;
    case VID_THROTTLE_LOCAL_REQUEST:
        el = elapsed_since(s->rc.last_key_request_ms, now);
        thr = vid_stream_get_key_frame_throttle_threshold(s);
        break;
    default:
        PJ_LOG(2, (s->name, "Undefined key frame throttle type, %d", type));
        return 1;
    }
    if (elapsed)
        *elapsed = el;
    // The limit itself passes: with a threshold of 400 ms, 399 ms is held back and 400 ms goes. An
    // elapsed time of -1 passes too.
    return (el < 0 || el >= (pj_int64_t)thr) ? 0 : 1;
}

// Returns 1 only if the transport took the packet, and 0 for both a throttled request and a failed
// one. The lock stays held from the throttle check to the new stamp, so two threads cannot both
// pass on the same old stamp.
int vid_stream_send_rtcp_pli(pjmedia_vid_stream *stream)
{
    PJ_ASSERT_RETURN(stream, 0);
    pjmedia_vid_stream *s = stream;
    vid_stream_rtcp_lock lock(s);
    pj_int64_t el = -1;
    if (vid_stream_should_throttle_key_frame(s, VID_THROTTLE_SEND_PLI, &el))
        return 0;
    // Outside SFU mode the PLI travels behind a report in one compound packet; in SFU mode it goes
    // alone.
    const pj_uint32_t flags = sfu_mode(s) ? VID_RTCP_PLI : VID_RTCP_PLI | VID_RTCP_SR_RR;
    if (vid_stream_send_rtcp(s, flags, 0, 0, nullptr, 0, 0, PJ_FALSE) != PJ_SUCCESS) {
        PJ_LOG(2, (s->name, "Error sending RTCP"));
        return 0;
    }
    if (el < 0)
        PJ_LOG(4, (s->name, "sending RTCP PLI for the first time"));
    else
        PJ_LOG(3, (s->name, "sending RTCP PLI, time since last PLI request %d ms", (int)el));
    // Count and stamp move only after a successful send, so a failed PLI may be tried again at the
    // next call.
    ++s->rc.pli_sent;
    s->rc.last_pli_sent_ms = (pj_int64_t)vid_stream_now_ms();
    return 1;
}

// Works like the PLI sender but with its own stamp, so a FIR neither waits for a recent PLI nor
// delays the next one. The report flag needs no SFU check here, as vid_stream_send_rtcp drops it
// in that mode.
int vid_stream_send_rtcp_fir(pjmedia_vid_stream *stream)
{
    PJ_ASSERT_RETURN(stream, 0);
    pjmedia_vid_stream *s = stream;
    vid_stream_rtcp_lock lock(s);
    pj_int64_t el = -1;
    if (vid_stream_should_throttle_key_frame(s, VID_THROTTLE_SEND_FIR, &el))
        return 0;
    if (vid_stream_send_rtcp(s, VID_RTCP_FIR | VID_RTCP_SR_RR, 0, 0, nullptr, 0, 0, PJ_FALSE) !=
        PJ_SUCCESS) {
        PJ_LOG(2, (s->name, "Error sending RTCP"));
        return 0;
    }
    if (el < 0)
        PJ_LOG(4, (s->name, "sending RTCP FIR for the first time"));
    else
        PJ_LOG(4, (s->name, "sending RTCP FIR, time since last FIR request %d ms", (int)el));
    ++s->rc.fir_sent;
    s->rc.last_fir_sent_ms = (pj_int64_t)vid_stream_now_ms();
    return 1;
}

// Returns 0 when sent, 1 if the codec cannot hold the LTR, 2 if sending failed, 3 if throttled and
// 4 without a stream or session. vid_stream_request_recovery relies on 1 being distinct: only then
// does it turn to a FIR.
int vid_stream_send_rtcp_rpsi(pjmedia_vid_stream *stream, pj_uint8_t ltr_index)
{
    PJ_ASSERT_RETURN(stream, 4);
    pjmedia_vid_stream *s = stream;
    pj_int64_t el = -1;
    {
        vid_stream_rtcp_lock lock(s);
        if (s->rtcp_cnt == 0)
            return 4;
        if (vid_stream_should_throttle_key_frame(s, VID_THROTTLE_SEND_PLI, &el))
            return 3;
    }
    /* The codec's own lock; none of ours is held across it. */
    pj_uint16_t rtp_id = 0;
    if (pjmedia_vid_codec_hold_ltr(s->codec, ltr_index, &rtp_id) != PJ_SUCCESS) {
        PJ_LOG(3, (s->name, "send_rtcp_rpsi: Trying to send RPSI but LTR with index %u/RTP seq "
                            "ID %u not in pool", ltr_index, rtp_id));
        return 1;
    }
    // The session may have gone while the lock was free; vid_stream_send_rtcp checks for it again,
    // and that case comes back as 2.
    vid_stream_rtcp_lock lock(s);
    const pj_uint32_t flags = s->info.strm_param.prevent_rr_sr_on_rpsi
                                  ? VID_RTCP_RPSI
                                  : VID_RTCP_RPSI | VID_RTCP_SR_RR;
    if (vid_stream_send_rtcp(s, flags, 0, 0, nullptr, ltr_index, rtp_id, PJ_FALSE) !=
        PJ_SUCCESS) {
        PJ_LOG(2, (s->name, "Error sending RTCP"));
        return 2;
    }
    if (el < 0)
        PJ_LOG(3, (s->name, "sending RTCP RPSI for index %u/LTR RTP Seq ID(isValid: %d) %u for "
                            "the first time", ltr_index, 1, rtp_id));
    else
        PJ_LOG(3, (s->name, "sending RTCP RPSI for index %u/LTR RTP Seq ID(isValid: %d) %u, time "
                            "since last RPSI request %d ms", ltr_index, 1, rtp_id, (int)el));
    const pj_uint64_t now = vid_stream_now_ms();
    ++s->rc.rpsi_sent;
    // Moves the PLI stamp, so neither a PLI nor another RPSI follows until the shared throttle has
    // run out.
    s->rc.last_pli_sent_ms = (pj_int64_t)now;
    // The wait for an LTRP frame begins only after the request has gone out. A failed send returns
    // earlier and leaves this state untouched.
    s->dc.waiting_ltrp_after_rpsi = PJ_TRUE;
    s->dc.key_seen = PJ_FALSE;
    s->dc.last_rpsi_ms = now;
    return 0;
}

// Returns 0 when sent, 1 for bad arguments or a failed send, 2 when the rate limit holds it back
// and 3 without a session. The lock is taken twice, with the codec call between: first to check
// the limit, then to fill the session's record and send it.
int vid_stream_send_rtcp_npsi(pjmedia_vid_stream *stream, pj_bool_t ltr_known, pj_uint8_t ltr_index,
                              const pj_uint16_t *list, unsigned cnt)
{
    PJ_ASSERT_RETURN(stream && (list || !cnt), 1);
    pjmedia_vid_stream *s = stream;
    const vid_strm_params_t &sp = s->info.strm_param;
    {
        vid_stream_rtcp_lock lock(s);
        if (s->rtcp_cnt == 0 || !s->rtcp[0]) {
            PJ_LOG(3, (s->name, "send_rtcp_npsi: no RTCP session associated with this stream"));
            return 3;
        }
        // The first NPSI of a stream has nothing to be measured against and skips the limit.
        if (s->rc.has_npsi) {
            pj_uint32_t avg_us = 0, last_us = 0;
            (void)vid_stream_get_rtt(s, &avg_us, &last_us, nullptr);
            // Only the last RTT gets the slow-path value when it is 0. An average of 0 stays 0 and
            // brings the wait down to the minimum timer.
            pj_uint32_t rtt_ms = sp.npsi_use_ema_rtt ? avg_us / 1000u : last_us / 1000u;
            if (!sp.npsi_use_ema_rtt && rtt_ms == 0)
                rtt_ms = kNpsiNoRttMs;
            const pjmedia_rtcp_npsi_rec &prev = s->rtcp[0]->stat.npsi_tx;
            // The last NPSI is still in the session's record, and its first sequence number tells
            // whether this is the same loss. An empty list compares as 0.
            const pj_uint16_t prev_first = prev.seq_count ? prev.seq[0] : 0;
            const pj_uint16_t first = cnt ? list[0] : 0;
            /* The same loss again waits longer than a new one. */
            const pj_uint32_t t = first == prev_first ? sp.max_npsi_timer_ms
                                                      : sp.max_npsi_timer_ms_newpkt;
            const double by_rtt = (double)rtt_ms * (double)sp.npsi_rtt_mult;
            // The scaled RTT is cut at the timer picked above and then raised to the minimum. With
            // a minimum of 50, a timer of 200, an RTT of 80 ms and a factor of 1.5 the wait is 120
            // ms; an RTT of 200 ms would give 300 and is cut to 200.
            const double lim = PJ_MIN((double)t, by_rtt > 0 ? by_rtt : 0.0);
            const double interval = PJ_MAX((double)sp.min_npsi_timer_ms, lim);
            const pj_uint64_t now = vid_stream_now_ms();
            const pj_uint64_t since = now >= s->rc.last_npsi_ms ? now - s->rc.last_npsi_ms : 0;
            if ((double)since < interval)
                return 2;
        }
    }
    /* The codec's own lock, outside ours. */
    pj_uint16_t ltr_rtp_id = 0;
    const bool held = ltr_known &&
                      pjmedia_vid_codec_hold_ltr(s->codec, ltr_index, &ltr_rtp_id) == PJ_SUCCESS;

    vid_stream_rtcp_lock lock(s);
    // Checked again, because the sessions can change while the codec is called without the lock.
    if (s->rtcp_cnt == 0 || !s->rtcp[0])
        return 3;
    pjmedia_rtcp_npsi_rec &rec = s->rtcp[0]->stat.npsi_tx;
    // Saved ahead of the wipe below, which would otherwise restart the record's count at each
    // NPSI.
    const pj_uint32_t sent_before = rec.count;
    pj_bzero(&rec, sizeof(rec));
    s->rc.npsi_id = (pj_uint8_t)(s->rc.npsi_id + 1);
    // Stamped before the send, unlike a PLI: an NPSI that fails to go out still starts the wait
    // for the next one.
    s->rc.last_npsi_ms = vid_stream_now_ms();
    s->rc.has_npsi = PJ_TRUE;
    rec.id = s->rc.npsi_id;
    rec.count = sent_before + 1;
    rec.ts = s->rc.last_npsi_ms;
    // Without a held LTR the record carries index 128 and sequence 0, so the codec's refusal does
    // not stop the NPSI from reporting the loss.
    rec.ltr_index = held ? ltr_index : 128;
    rec.ltr_seq = held ? ltr_rtp_id : 0;
    // Numbers beyond the record's capacity are left out, which keeps the copy inside the array.
    const unsigned n = PJ_MIN(cnt, (unsigned)PJMEDIA_RTCP_NACK_LIST_MAX);
    for (unsigned i = 0; i < n; ++i)
        rec.seq[i] = list[i];
    rec.seq_count = n;
    s->rc.last_npsi_first_seq = n ? list[0] : 0;
    const pj_uint32_t flags = sp.compound_npsi ? VID_RTCP_NPSI | VID_RTCP_SR_RR : VID_RTCP_NPSI;
    if (vid_stream_send_rtcp(s, flags, 0, 0, nullptr, 0, 0, PJ_FALSE) != PJ_SUCCESS) {
        PJ_LOG(2, (s->name, "Error sending RTCP NPSI"));
        return 1;
    }
    if (sp.enable_npsi_logs)
        PJ_LOG(3, (s->name, "Sending %uth NPSI with LTR index%u, RTP seq ID %u, First NACKED seq "
                            "%u, Num NACKed seqs %zu", (unsigned)rec.id, (unsigned)rec.ltr_index,
                   (unsigned)rec.ltr_seq, n ? (unsigned)list[0] : 0u, (size_t)n));
    ++s->rc.npsi_sent;
    return 0;
}

// Returns 1 if the loss is worth a key frame, 0 if it is left to NACK or to waiting. The threshold
// is written only when the decision gets as far as comparing packet counts; after an earlier
// return it stays 0.
int vid_stream_should_send_pli(pjmedia_vid_stream *stream, unsigned missing, unsigned *threshold,
                               pj_bool_t blend)
{
    if (threshold)
        *threshold = 0;
    PJ_ASSERT_RETURN(stream, 0);
    pjmedia_vid_stream *s = stream;
    const vid_strm_params_t &sp = s->info.strm_param;
    const vid_decoder_params_t *dp = decoder_of(s);

    /* The size of the frame that a key or LTRP frame would cost. */
    const pj_uint32_t key_pkts = s->dc.last_key_pkts;
    const pj_uint32_t ltrp_pkts = s->dc.last_ltrp_pkts;
    pj_uint32_t ref = key_pkts;
    if (blend && dp && ltrp_pkts) {
        const double w = dp->ltrp_nack_pkt_cnt_wt;
        // A key frame of 100 packets, an LTRP frame of 20 and a weight of 0.25 give 75 + 5 = 80.
        // If no key frame size is known, the LTRP size stands alone.
        ref = key_pkts ? (pj_uint32_t)std::ceil((1.0 - w) * key_pkts + w * ltrp_pkts) : ltrp_pkts;
    }
    if (missing == 0)
        return 0;

    // A copy of the statistics, so the steps below can read them after the lock is gone.
    pjmedia_rtcp_stat st;
    {
        vid_stream_rtcp_lock lock(s);
        if (s->rtcp_cnt == 0 || !s->rtcp[0]) {
            PJ_LOG(4, (s->name, "should_send_pli: no RTCP session associated with this stream"));
            return 0;
        }
        if (s->rtcp_cnt > 1)
            return 0;
        if (pjmedia_rtcp_get_stat(s->rtcp[0], &st) != PJ_SUCCESS) {
            PJ_LOG(2, (s->name, "should_send_pli failed to get RTCP session stats"));
            return 0;
        }
    }
    // Without NACK the lost packets cannot be asked for again, so a single missing one is enough.
    if (!nack_on(s))
        return 1;
    // Packets keep coming but nothing has been decoded for too long: this asks for a key frame
    // however few packets are missing. With a timeout of 500, a last decode at 10000 and a packet
    // at 10400, it fires from 10501 on. The order tests also keep the unsigned difference from
    // wrapping.
    if (sp.pli_freeze_timeout > 0 && s->dc.last_decoded_ms) {
        const pj_uint64_t now = vid_stream_now_ms();
        const pj_uint64_t rx_ms = ticks_to_ms(st.stat.last_rtp_rx_ts);
        if (st.stat.last_rtp_rx_ts && rx_ms > s->dc.last_decoded_ms &&
            now > s->dc.last_decoded_ms &&
            now - s->dc.last_decoded_ms > (pj_uint64_t)sp.pli_freeze_timeout)
            return 1;
    }
    const bool rpsi_nack = ltr_pool_on(s) && dp && dp->nack_if_rpsi_throttled;
    const bool pli_nack = dp && dp->nack_if_pli_throttled;
    // While a PLI would be throttled anyway, a small loss is answered with 0, which leaves
    // vid_stream_request_recovery free to send a NACK instead.
    if ((rpsi_nack || pli_nack) && dp && missing <= dp->max_nacks_throttled &&
        vid_stream_should_throttle_key_frame(s, VID_THROTTLE_SEND_PLI, nullptr))
        return 0;

    pj_uint64_t thr = 0;
    const pj_uint32_t rtt = last_rtt_ms(s);
    const pj_uint32_t est = s->bwe ? bwe_get_estimate(s->bwe) : 0;
    if (rtt > 0 && sp.nack_rtt_interactive_threshold > 0 &&
        rtt < (pj_uint32_t)sp.nack_rtt_interactive_threshold && est != 0 &&
        est != BWE_ESTIMATE_NONE) {
        /* What one round trip carries, in packets: 64-bit, a fast link
         * times a long round trip passes 2^32. */
        const pj_uint64_t size = st.rx.avg_pkt_size ? st.rx.avg_pkt_size : kDefaultPktSize;
        // An RTT of 50 ms counts as 100; at 1,000,000 bit/s that is 100,000 bits, or 12.5 packets
        // of 1000 bytes, rounded up to a threshold of 13.
        const pj_uint64_t bits = (pj_uint64_t)PJ_MAX(rtt, 100u) * (pj_uint64_t)est / 1000u;
        thr = (bits + 8u * size - 1u) / (8u * size);
    }
    // Worked out here but acted on only after the threshold is stored, so the caller has the
    // number for its log even when the PLI is held back.
    const bool throttled = ltrp_setting_on(s) &&
                           vid_stream_should_throttle_key_frame(s, VID_THROTTLE_SEND_PLI, nullptr);
    // Falls back to a share of the reference frame: 30 percent of 40 packets gives 12. Small
    // frames can round down to 0, which the LTRP setting raises to 1. With no frame size known the
    // threshold is 5.
    if (thr == 0) {
        thr = ref ? (pj_uint64_t)(sp.pli_key_frame_pct > 0 ? sp.pli_key_frame_pct : 0) * ref / 100u
                  : 5u;
        if (ltrp_setting_on(s) && thr == 0)
            thr = 1;
    }
    thr = PJ_MIN(thr, (pj_uint64_t)kMaxPliThreshold);
    if (threshold)
        *threshold = (unsigned)thr;
    if (throttled)
        return 0;
    // Strictly more than the threshold: at 12, twelve missing packets are left to NACK and
    // thirteen ask for a key frame.
    return missing > thr ? 1 : 0;
}

// Sends at most one kind of request per call: an NPSI ends the function, and a wanted PLI rules
// out the NACK. Apart from a null stream, only the NACK branch can return a failure; a PLI, RPSI,
// FIR or NPSI that did not go out still returns success.
pj_status_t vid_stream_request_recovery(pjmedia_vid_stream *stream, unsigned kf_offset,
                                        pj_uint16_t first_seq, pj_bool_t discontinuous)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_vid_stream *s = stream;
    const vid_strm_params_t &sp = s->info.strm_param;
    const vid_common_params_t *cp = common_of(s);
    const vid_decoder_params_t *dp = decoder_of(s);

    /* 1. What is missing from the key frame on (all of it without one). */
    pj_uint16_t seqs[VID_STREAM_NACK_MAX];
    unsigned n = VID_STREAM_NACK_MAX, total = 0;
    if (s->jb) {
        const unsigned start = kf_offset >= kNoKeyFrame ? 0 : kf_offset;
        const pj_int32_t age = pkt_reorder_estimator_get_delay(s->reorder);
        // If the scan fails, the loss counts as empty, but a discontinuity can still bring a PLI.
        if (build_video_nack_seqs(s->jb, seqs, &n, &total, start,
                                  age > 0 ? (unsigned)age : 0u) != PJ_SUCCESS)
            n = total = 0;
    } else {
        n = 0;
    }
    const unsigned missing = PJ_MAX(total, n);
    const bool ltr_known = s->dc.ack_ltr_valid != 0;

    /* 2. With LTRs, the peer decides between NACK and LTRP. */
    if (s->info.rtcp_fb.npsi_enabled && n > 0 && ltr_pool_on(s)) {
        (void)vid_stream_send_rtcp_npsi(s, ltr_known, s->dc.ack_ltr_index, seqs, n);
        return PJ_SUCCESS;
    }

    /* 3. */
    bool want_pli = false;
    unsigned thr = 0;
    if (s->info.rtcp_fb.pli_enabled) {
        const bool blend = ltr_pool_on(s) && ltr_known && dp &&
                           dp->ltrp_nack_pkt_cnt_wt > FLT_EPSILON;
        // The function is called even for a discontinuity, which decides by itself, because it
        // also fills in the threshold that is logged below.
        want_pli = vid_stream_should_send_pli(s, missing, &thr, blend) || discontinuous;
    }

    /* 4. */
    bool want_nack = false;
    if (nack_on(s) && n > 0 && !want_pli) {
        want_nack = true;
        // The last missing number stands for the whole loss. If a newer packet is lost the number
        // changes and the NACK goes at once.
        const pj_uint16_t last = seqs[n - 1];
        if (s->rc.has_last_nack && last == s->rc.last_nack_seq) {
            /* The same loss again: only once the retransmission had a
             * round trip to arrive and something did arrive meanwhile. */
            bool again = false;
            vid_stream_rtcp_lock lock(s);
            // With the RTT threshold off, or without a session, a loss that ends in the same
            // number is not asked for again.
            if (sp.nack_rtt_interactive_threshold > 0 && s->rtcp_cnt && s->rtcp[0]) {
                const pjmedia_rtcp_session *r = s->rtcp[0];
                const bool rx_since = (pj_uint32_t)r->rx.rtp_pkt != s->rc.rx_at_last_nack;
                pj_uint32_t last_us = 0;
                (void)vid_stream_get_rtt(s, nullptr, &last_us, nullptr);
                // The divisors turn microseconds into 1.5 round trips for one packet and 0.75 for
                // several: 200,000 us gives 300 ms or 150 ms. Below that, 100 ms is the least
                // wait.
                const pj_uint64_t wait = PJ_MAX((pj_uint64_t)100u,
                                                (pj_uint64_t)(last_us / (n == 1 ? 666u : 1333u)));
                const pj_uint64_t now = vid_stream_now_ms();
                const pj_uint64_t since = now >= s->rc.last_nack_ms ? now - s->rc.last_nack_ms : 0;
                again = rx_since && since >= wait;
            }
            if (!again)
                want_nack = false;
        }
    }

    /* 5. */
    if (want_pli) {
        const bool all_ltrp = s->dc.peer_all_ltrp != 0;
        const bool allow = cp && cp->allow_pli_under_all_ltrp;
        const char *what = nullptr;
        // No LTR to go back to leaves only a PLI, and nothing is sent if the peer is all LTRP and
        // a PLI is not allowed then.
        if (!ltr_pool_on(s) || !ltr_known) {
            if (!(all_ltrp && !allow) && vid_stream_send_rtcp_pli(s))
                what = "PLI";
        } else if (all_ltrp && allow) {
            if (vid_stream_send_rtcp_pli(s))
                what = "PLI";
        } else {
            // Only a refusal by the codec leads on to the FIR. A throttled or failed RPSI sends
            // nothing now and leaves the next call to decide again.
            const int r = vid_stream_send_rtcp_rpsi(s, s->dc.ack_ltr_index);
            if (r == 0) {
                what = "RPSI";
            } else if (r == 1) {
                const int f = vid_stream_send_rtcp_fir(s);
                PJ_LOG(4, (s->name, "Sending FIR because could not hold on to LTR for index %u. "
                                    "FIR status = %d", (unsigned)s->dc.ack_ltr_index, f));
                if (f)
                    what = "FIR";
            }
        }
        if (what && discontinuous)
            PJ_LOG(4, (s->name, "decode_frame: request to send RTCP %s, sequence not continuous, "
                                "first seq in jb %d, last_processed_seq %d", what, (int)first_seq,
                       (int)s->rx.last_processed_seq));
        else if (what)
            PJ_LOG(4, (s->name, "decode_frame: request to send RTCP %s, %zu video packet are "
                                "missing in jb, pli threshold is set to %d, %u packets in "
                                "previous key frame", what, (size_t)missing, (int)thr,
                       (unsigned)s->dc.last_key_pkts));
    }

    /* 6. */
    if (want_nack) {
        vid_stream_rtcp_lock lock(s);
        if (s->rtcp_cnt == 0 || !s->rtcp[0])
            return PJ_EINVALIDOP;
        pjmedia_rtcp_session *r = s->rtcp[0];
        // Written before the send, so a failed NACK also starts the wait. The packet count is what
        // the repeat check above compares with to see whether anything has arrived since.
        s->rc.rx_at_last_nack = (pj_uint32_t)r->rx.rtp_pkt;
        s->rc.last_nack_seq = seqs[n - 1];
        s->rc.has_last_nack = PJ_TRUE;
        s->rc.last_nack_ms = vid_stream_now_ms();
        ++s->rc.nack_sent;
        // vid_stream_send_rtcp takes the NACK list from the session, so it has to be in place
        // before the call, under the same lock.
        for (unsigned i = 0; i < n; ++i)
            r->stat.nack_tx[i] = seqs[i];
        r->stat.nack_tx_count = n;
        r->stat.nack_tx_type = 0;
        const pj_uint32_t flags = (s->info.run_bwe_on_sender_side || sfu_mode(s))
                                      ? VID_RTCP_NACK
                                      : VID_RTCP_NACK | VID_RTCP_REMB;
        const pj_status_t st = vid_stream_send_rtcp(s, flags, 0, 0, nullptr, 0, 0, PJ_FALSE);
        // Released early so that the loss recovery helper runs without the RTCP lock.
        lock.unlock();
        if (s->plrh) {
            pj_timestamp now;
            (void)meter_clock_now(&now);
            // The helper gets the span from first to last number, including packets between them
            // that did arrive.
            ko_pkt_loss_recovery_helper_add_nack_range(s->plrh, seqs[0], seqs[n - 1], &now);
        }
        PJ_LOG(3, (s->name, "decode_frame: request to send RTCP NACK, %zu video packet are "
                            "missing in jb, pli threshold is set to %d", (size_t)missing,
                   (int)thr));
        return st;
    }
    return PJ_SUCCESS;
}
