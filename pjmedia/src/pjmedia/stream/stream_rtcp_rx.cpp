/* RTCP received by an audio stream: the session parses it, then the
 * estimator hears the round trip, resets and the sender's clock, the
 * first report may be answered, transport feedback is matched, and NACKs
 * are served (encoding) or handed on to the encoding stream (decoding). */
#include "stream_rx_int.h"

#include <pjmedia/event.h>
#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_report.h>
#include <pjmedia/rtcp/rtcp_tf.h>
#include <pjmedia/stream/stream_resend.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

using stream_rx::Busy;
using stream_rx::Lock;
using stream_rx::RtcpLock;
using stream_rx::name_of;

namespace {

/* The session the packet's sender reports to: the one whose peer is the
 * splitter's SSRC, else the first. */
pjmedia_rtcp_session *session_of(pjmedia_stream *s, pj_uint32_t ssrc)
{
    // An SSRC of 0 ends the loop before its first pass and so picks the first session.
    for (unsigned i = 0; ssrc && i < s->rtcp_cnt; ++i) {
        if (s->rtcp[i] && s->rtcp[i]->peer_ssrc == ssrc)
            return s->rtcp[i];
    }
    return s->rtcp[0];
}

// The clock gives milliseconds, so the result moves in steps of 1000: 2 s and 345 ms become
// 2345000. Widening before the multiplication keeps the seconds from overflowing a 32-bit type.
pj_int64_t wall_us()
{
    pj_time_val tv;
    pjmedia_rtcp_wall_now(&tv);
    return (pj_int64_t)tv.sec * 1000000 + (pj_int64_t)tv.msec * 1000;
}

} // namespace

// Parsing and everything that reads the session happen under the RTCP mutex, which leaves three
// decisions in local flags: answer, feedback and nack. Events and resends follow once the mutex is
// released, as they lead into other code and other locks. A negative len carries an error code
// instead of a size.
PJ_DEF(void) on_rx_rtcp(void *stream, void *pkt, pj_ssize_t len, int flag, pj_uint32_t ssrc)
{
    pjmedia_stream *s = static_cast<pjmedia_stream *>(stream);
    if (!s)
        return;
    Busy busy(s, PJMEDIA_STREAM_BUSY_RX);
    if (!busy.in() || !s->transport || !s->rtcp_cnt)
        return;
    if (len < 0 || !pkt) {
        PJ_LOG(3, (name_of(s), "RTCP recv() error: %d", (int)-len));
        return;
    }
    bool answer = false, feedback = false, nack = false;
    int nack_type = 0;
    pjmedia_stream_nack_event &out = s->rx.nack_out;
    pjmedia_stream_nack_event copy;
    {
        RtcpLock r(s);
        pjmedia_rtcp_session *sess = session_of(s, ssrc);
        (void)pjmedia_rtcp_set_rx_time(sess, wall_us());
        pj_uint32_t mask = 0;
        (void)pjmedia_rtcp_get_pkt_type_mask(pkt, (pj_size_t)len, &mask,
                                             s->si.rtcp.std_fb ? PJ_TRUE : PJ_FALSE,
                                             s->si.rtcp.fb_fmt);
        // Taken before parsing: 0 here and more than 0 afterwards is how the first report is
        // recognised below.
        const pj_int32_t reports_before = sess->book.rx_report_count;
        (void)pjmedia_rtcp_rx_rtcp(sess, pkt, (pj_size_t)len, s->si.bwe.run_on_sender_side,
                                   s->si.rtcp_opt.nack_kind != 0, flag);
        bwe_t *bwe = s->si.bwe.bwe;
        if (bwe) {
            const pj_math_stat &rtt = sess->stat.rtt;
            // The estimator is told of a round trip just when the newest one equals the largest so
            // far. The session keeps microseconds and the estimator gets milliseconds: 85000
            // becomes 85.
            if (rtt.last > 0 && rtt.last == rtt.max)
                bwe_update_rtt(bwe, (pj_uint32_t)(rtt.last / 1000));
            if (sess->bwe_reset_req) {
                PJ_LOG(4, (name_of(s), "Peer requesting to reset BWE timestamp"));
                bwe_reset(bwe);
            }
            if (sess->sr_received && s->bwe_stream)
                bwe_stream_set_offset(s->bwe_stream, sess->rx_lsr, sess->rx_lsr_rtp_ts);
        }
        // Both marks are cleared even without an estimator, so a later packet does not act on an
        // old request.
        sess->bwe_reset_req = 0;
        sess->sr_received = 0;
        const pj_uint32_t reports = PJMEDIA_RTCP_PKT_SR | PJMEDIA_RTCP_PKT_RR;
        // Needs the option, a first report just counted and an SR or RR in this very packet.
        if (s->si.rtcp_opt.answer_first_sr && reports_before == 0 &&
            sess->book.rx_report_count > 0 && (mask & reports)) {
            PJ_LOG(4, (name_of(s), "Sending RTCP in response to first incoming RTCP SR/RR"));
            answer = true;
        }
        // The store stays locked from matching to release. The statistics and the estimator work
        // on the range first to last, so the release up to last has to come after them.
        if (sess->tf_item_count && s->tf_tx_store) {
            (void)tfsb_store_lock(s->tf_tx_store);
            pj_int32_t first = -1, last = -1;
            if (tfsb_store_apply_feedback(s->tf_tx_store, sess->tf_items, sess->tf_item_count,
                                          &first, &last) == PJ_SUCCESS) {
                (void)pjmedia_rtcp_calc_tf_stats(s->tf_tx_store, first, last, sess);
                if (s->si.bwe.run_on_sender_side)
                    (void)bwe_apply_transport_feedback(s->tf_tx_store, first, last, bwe,
                                                       s->bwe_stream, s->si.bwe.sender_bwe[0]);
                (void)tfsb_store_release_upto(s->tf_tx_store, last);
            }
            (void)tfsb_store_unlock(s->tf_tx_store);
            // The items are spent even if matching failed; otherwise the next packet would apply
            // them again.
            sess->tf_item_count = 0;
            feedback = true;
        }
        // Type 0 is served by the plain resend, type 1 by stream_handle_nack2; other types are
        // logged and dropped.
        if (sess->rx.nack_count && s->si.nack.on) {
            nack_type = sess->rx.nack_type;
            if (nack_type != 0 && nack_type != 1) {
                PJ_LOG(3, (name_of(s), "on_rx_rtcp: invalid aud_nack_type: %d\n", nack_type));
            } else {
                /* Copied out: serving takes the stream cache, which comes
                 * before the RTCP mutex. */
                const unsigned n = (unsigned)PJ_MIN(sess->rx.nack_count,
                                                    (pj_uint64_t)PJMEDIA_STREAM_RX_NACK_MAX);
                out.count = n;
                pj_memcpy(out.seq, sess->rx.nack_list, n * sizeof(out.seq[0]));
                // nack_out belongs to the stream and can be rewritten by a later packet once the
                // mutex is gone, so the code below works from this local copy.
                copy = out;
                ++s->nack.req_pkts_recvd;
                nack = n != 0;
            }
        }
        // Cleared also when NACKs are off or the type was refused, so that old numbers are not
        // served with a later packet.
        sess->rx.nack_count = 0;
    }
    // The report is not sent from here: subscribers get an event whose data says that an answer is
    // wanted.
    if (answer) {
        const pj_uint64_t what = PJMEDIA_STREAM_SEND_RTCP_ANSWER;
        (void)stream_rx::publish(s, PJMEDIA_EVENT_SEND_RTCP, &what, sizeof(what));
    }
    if (feedback)
        (void)stream_rx::publish(s, PJMEDIA_EVENT_TRANSPORT_FEEDBACK, nullptr, 0);
    if (!nack)
        return;
    // An encoding stream holds the packets and resends them itself. A decoding stream cannot, so
    // it publishes the list, with an event that depends on the type.
    if (s->enc && (s->dir & PJMEDIA_STREAM_DIR_ENCODING)) {
        if (nack_type == 0)
            (void)stream_resend_nacked(s, copy.seq, copy.count);
        else
            (void)stream_handle_nack2(s, copy.seq, copy.count);
        return;
    }
    (void)stream_rx::publish(s, nack_type == 0 ? PJMEDIA_EVENT_NACK : PJMEDIA_EVENT_NACK_AUDIO,
                             &copy, sizeof(copy));
}

namespace {

/* The last or the largest round trip the session at idx measured; 0 for
 * none, and in SFU mode, where the server answers the reports. */
pj_uint32_t rtt_of(pjmedia_stream *stream, unsigned idx, bool largest)
{
    // The index is tested before the mutex is taken, so the session pointer is tested again under
    // it.
    if (!stream || idx >= stream->rtcp_cnt || stream->si.sfu_mode)
        return 0;
    RtcpLock r(stream);
    const pjmedia_rtcp_session *sess = stream->rtcp[idx];
    if (!sess)
        return 0;
    const auto v = largest ? sess->stat.rtt.max : sess->stat.rtt.last;
    // Zero and negative values both come out as 0, which callers must read as not measured.
    return v > 0 ? (pj_uint32_t)v : 0;
}

} // namespace

// Latest round trip in microseconds for the session at idx.
PJ_DEF(pj_uint32_t) stream_get_rtt_us(pjmedia_stream *stream, unsigned idx)
{
    return rtt_of(stream, idx, false);
}

// Largest round trip in microseconds for the session at idx.
PJ_DEF(pj_uint32_t) stream_get_rtt_max_us(pjmedia_stream *stream, unsigned idx)
{
    return rtt_of(stream, idx, true);
}

// A decoding stream ignores idx and gives its own name; an encoding stream gives the cname of the
// session at idx. The result is an empty string, not null, when there is none. The text is not
// copied, so it must not be used after its owner is gone.
PJ_DEF(const char *) stream_get_rtcp_name(const pjmedia_stream *stream, unsigned idx)
{
    if (!stream)
        return "";
    if (stream->dir & PJMEDIA_STREAM_DIR_DECODING)
        return stream->si.name;
    if (idx >= stream->rtcp_cnt || !stream->rtcp[idx])
        return "";
    return stream->rtcp[idx]->cname;
}
