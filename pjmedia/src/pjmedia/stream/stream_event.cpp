/* The own encoding stream's handler of every audio stream's events: the
 * call media routes them here, so requests raised by the decoding streams
 * (resends, reports, extensions to switch on) are served by the stream
 * that sends. It runs on the event thread and counts itself in, so
 * destroy waits for it. */
#include "stream_ctl_int.h"

#include <pjmedia/event.h>
#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/stream/stream_ctl.h>
#include <pjmedia/stream/stream_resend.h>

#include <pj/errno.h>
#include <pj/log.h>

using stream_ctl::Lock;
using stream_ctl::RtcpLock;
using stream_ctl::name_of;

namespace {

/* The publisher's count is outside input: never read past the list. */
unsigned nack_count(const pjmedia_stream *s, const pjmedia_stream_nack_event &n)
{
    // Numbers beyond the limit are dropped, not split over several calls; the ones at the front of
    // the list are served.
    if (n.count <= PJMEDIA_RTCP_NACK_LIST_MAX)
        return n.count;
    PJ_LOG(3, (name_of(s), "pjmedia_stream_handle_event: NACK of %u numbers, serving %d",
               (unsigned)n.count, PJMEDIA_RTCP_NACK_LIST_MAX));
    return PJMEDIA_RTCP_NACK_LIST_MAX;
}

// Both kinds of NACK event carry the same payload, read in place from the event's buffer. The flag
// picks the handler, and both receive the limited count.
pj_status_t on_nack(pjmedia_stream *s, const pjmedia_event *ev, bool second)
{
    const pjmedia_stream_nack_event &n =
        *reinterpret_cast<const pjmedia_stream_nack_event *>(ev->data.buf);
    const unsigned count = nack_count(s, n);
    return second ? stream_handle_nack2(s, n.seq, count) : stream_resend_nacked(s, n.seq, count);
}

pj_status_t on_transport_feedback(pjmedia_stream *s, const pjmedia_event *ev)
{
    RtcpLock rtcp(s);
    bwe_t *bwe = s->si.bwe.bwe;
    // Applies when the estimator runs on the sending side with exactly one RTCP session. Anything
    // else is logged and still returns success, so the publisher does not see it as a failed
    // event.
    if (!s->si.bwe.run_on_sender_side || s->rtcp_cnt != 1 || !s->rtcp_bwe[0] || !bwe) {
        PJ_LOG(3, (name_of(s), "pjmedia_stream_handle_event: unexpected call of event %08X",
                   (unsigned)ev->type));
        return PJ_SUCCESS;
    }
    const pj_uint32_t bps = bwe_get_estimate(bwe);
    pjmedia_rtcp_session *sess = s->rtcp[0];
    // Stored as the value to send and as the peer's figure, then fed to both pairs of statistics,
    // all under the RTCP lock so that a report does not pick up half of the update.
    sess->rbe_to_send = bps;
    /* The estimate stands for what the peer would have reported. */
    sess->stat.peer_rbe = bps;
    pj_math_stat_update(&sess->stat.peer.remb, (int)bps);
    pj_math_stat_update(&sess->stat.peer.remb_p, (int)bps);
    pj_math_stat_update(&sess->rx.remb_tx, (int)bps);
    pj_math_stat_update(&sess->rx.remb_tx_p, (int)bps);
    return PJ_SUCCESS;
}

pj_status_t on_send_rtcp(pjmedia_stream *s, const pjmedia_event *ev)
{
    const pj_uint64_t kind = ev->data.u64;
    unsigned flags;
    if (kind == PJMEDIA_STREAM_SEND_REPORT)
        flags = PJMEDIA_STREAM_RTCP_REPORT;
    else if (kind == PJMEDIA_STREAM_SEND_REPORT_SDES)
        flags = s->si.rtcp_opt.sdes_off ? PJMEDIA_STREAM_RTCP_REPORT
                                        : PJMEDIA_STREAM_RTCP_REPORT | PJMEDIA_STREAM_RTCP_SDES;
    else
        return PJ_ENOTFOUND;
    const pj_status_t st = stream_send_rtcp_report(s, flags);
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (name_of(s), "Error sending RTCP type=%u, error=%d", flags, st));
    return st;
}

pj_status_t on_zero_rate_sig(pjmedia_stream *s, const pjmedia_event *ev)
{
    // The state moves only from waiting to should-add, in one atomic step. A repeated event, or
    // one arriving after another thread has moved the state on, finds a different value and
    // changes nothing.
    int expected = PJMEDIA_STREAM_ZR_WAITING;
    if (ev->data.u64 &&
        s->zero_rate.compare_exchange_strong(expected, PJMEDIA_STREAM_ZR_SHOULD_ADD))
        PJ_LOG(4, (name_of(s), "Stream handle PJMEDIA_EVENT_KO_SIG_EXT_UPDATED, state "
                               "changed to kZeroRateStateShouldAdd"));
    return PJ_SUCCESS;
}

pj_status_t on_subscription(pjmedia_stream *s, const pjmedia_event *ev)
{
    const rtp_ext_subscription &sub = *reinterpret_cast<const rtp_ext_subscription *>(ev->data.buf);
    // The extender belongs to the media RTP session of the encoding channel. A missing channel and
    // a missing extender both end as PJ_EINVALIDOP and share the log line below.
    rtp_extender *ext = s->enc ? s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA].subscription_ext : nullptr;
    /* The extender cuts the SSRC count to its four. */
    const pj_status_t st = ext ? stream_subscription_extender_update(ext, &sub) : PJ_EINVALIDOP;
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (name_of(s), "Cannot update stream subscription RTP extender on audio "
                               "encoding channel"));
    return st;
}

pj_status_t on_peer_initial_bandwidth(pjmedia_stream *s)
{
    if (!s->enc) {
        PJ_LOG(2, (name_of(s), "Audio encoding channel is NULL. Cannot enable sending initial "
                               "bandwidth RTP extender"));
        return PJ_EINVALIDOP;
    }
    // Media, resent and FEC packets go out through separate RTP sessions, each with its own
    // extender, so all three must be switched on.
    const int kinds[] = {PJMEDIA_STREAM_RTP_MEDIA, PJMEDIA_STREAM_RTP_OOB_NACK,
                         PJMEDIA_STREAM_RTP_FEC};
    for (int k : kinds)
        initial_bandwidth_extender_set_enabled(s->enc->rtp[k].initial_bw_ext, PJ_TRUE);
    return PJ_SUCCESS;
}

// The result of the chosen handler is returned unchanged. An unknown type is logged and gives
// PJ_EUNKNOWN, which sets it apart from PJ_EIGNORED for a stream that no longer lets events in.
pj_status_t dispatch(pjmedia_stream *s, const pjmedia_event *ev)
{
    switch (ev->type) {
    case PJMEDIA_EVENT_NACK_AUDIO:
        return on_nack(s, ev, true);
    case PJMEDIA_EVENT_NACK:
        return on_nack(s, ev, false);
    case PJMEDIA_EVENT_TRANSPORT_FEEDBACK:
        return on_transport_feedback(s, ev);
    case PJMEDIA_EVENT_SEND_RTCP:
        return on_send_rtcp(s, ev);
    case PJMEDIA_EVENT_KO_SIG_EXT_UPDATED:
        return on_zero_rate_sig(s, ev);
    case PJMEDIA_EVENT_STREAM_SUBSCRIPTION_UPDATE:
        return on_subscription(s, ev);
    case PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH:
        return on_peer_initial_bandwidth(s);
    default:
        PJ_LOG(3, (name_of(s), "pjmedia_stream_handle_event: unrecognized event %08X",
                   (unsigned)ev->type));
        return PJ_EUNKNOWN;
    }
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_stream_handle_event(pjmedia_stream *stream,
                                                const pjmedia_event *event)
{
    if (!stream || !event)
        return PJ_EINVAL;
    // Must be a named local that lives until dispatch has returned: the stream is counted as busy
    // for that long. If it could not be counted in, the stream must not be used any further, hence
    // the early return.
    stream_int::Busy busy(stream, PJMEDIA_STREAM_BUSY_EVENT);
    if (!busy.in())
        return PJ_EIGNORED;
    return dispatch(stream, event);
}
