/* The statistics getters of the RTCP session. Copies never carry a debug
 * sample file: the session keeps writing to it, and a copy that closed or
 * wrote it would break the owner's file. */
#include <pjmedia/rtcp/rtcp.h>

#include <pj/errno.h>

#include <cstring>

namespace {

// Copies a session's statistics into a structure the caller owns and cuts that copy loose from the
// session's log files. Both getters go through fill_stat and differ just in which round trip they
// report. There the structures are copied first and the log fields cleared afterwards, since each
// assignment brings the session's pointers along. The reset function works on a saved pair and
// touches no session.
void detach_log(pj_math_stat *s)
{
    s->log_file = NULL;
    s->log_start = 0;
}

void detach_peer_logs(pjmedia_rtcp_peer_report *p)
{
    detach_log(&p->loss_period);
    detach_log(&p->loss_period_p);
    detach_log(&p->jitter);
    detach_log(&p->jitter_p);
    detach_log(&p->remb);
    detach_log(&p->remb_p);
}

pj_status_t fill_stat(const pjmedia_rtcp_session *sess, pjmedia_rtcp_stat *out, bool raw_rtt)
{
    if (!sess || !out)
        return PJ_EINVAL;
    out->stat = sess->stat;
    // With raw_rtt the raw series takes the place of the smoothed one in the copy; rtt_raw itself
    // is still reported beside it.
    out->stat.rtt = raw_rtt ? sess->stat.rtt_raw : sess->stat.rtt;
    out->stat.rtt_p = raw_rtt ? sess->stat.rtt_raw_p : sess->stat.rtt_p;
    detach_log(&out->stat.rtt);
    detach_log(&out->stat.rtt_p);
    detach_log(&out->stat.rtt_raw);
    detach_log(&out->stat.rtt_raw_p);
    detach_peer_logs(&out->stat.peer);
    detach_peer_logs(&out->stat.peer_prev);

    // Without a send state the block is zeroed, so the caller doesn't read what its structure held
    // before.
    if (sess->tx)
        out->tx = sess->tx->stat;
    else
        memset(&out->tx, 0, sizeof(out->tx));
    out->book = sess->book;
    out->rx = sess->rx;
    detach_log(&out->rx.gap_dur);
    detach_log(&out->rx.gap_dur_p);
    detach_log(&out->rx.jitter);
    detach_log(&out->rx.jitter_p);
    detach_log(&out->rx.remb_tx);
    detach_log(&out->rx.remb_tx_p);
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_rtcp_get_stat(const pjmedia_rtcp_session *sess, pjmedia_rtcp_stat *stat)
{
    return fill_stat(sess, stat, false);
}

PJ_DEF(pj_status_t) pjmedia_rtcp_get_stat2(const pjmedia_rtcp_session *sess, pjmedia_rtcp_stat *stat)
{
    // The null test guards the option read; fill_stat then rejects the null session.
    return fill_stat(sess, stat, sess && sess->opt.report_raw_rtt);
}

PJ_DEF(pj_status_t) pjmedia_rtcp_reset_saved_stat(pjmedia_rtcp_stat pair[2])
{
    if (!pair)
        return PJ_EINVAL;
    for (int i = 0; i < 2; ++i) {
        // The three sequence numbers outlive the reset, so they are held aside while memset clears
        // the rest.
        const pj_uint16_t rtp_seq = pair[i].rtp_seq;
        const pj_uint16_t fec_seq = pair[i].fec_seq;
        const pj_uint16_t nack_seq = pair[i].nack_seq;
        memset(&pair[i], 0, sizeof(pair[i]));
        pair[i].rtp_seq = rtp_seq;
        pair[i].fec_seq = fec_seq;
        pair[i].nack_seq = nack_seq;
    }
    return PJ_SUCCESS;
}
