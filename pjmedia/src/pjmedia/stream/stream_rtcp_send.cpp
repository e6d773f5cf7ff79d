/* The RTCP the send path schedules: the compound packet of a flag word,
 * the periodic report and the REMB of the attached estimators. */
#include <pjmedia/stream/stream_send.h>

#include "stream_send_int.h"

#include <pjmedia/event.h>
#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_report.h>
#include <pjmedia/rtcp/rtcp_tf.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

using namespace stream_send;

namespace {

// SR and RR are treated alike: either bit leads to one call of build_report.
const unsigned kReport = PJMEDIA_RTCP_PKT_SR | PJMEDIA_RTCP_PKT_RR;

/* The compound being built in the stream's buffer. */
struct Compound
{
    pjmedia_stream *s;
    // Must not pass PJMEDIA_STREAM_RTCP_BUF: left() subtracts unsigned values and would wrap to a
    // huge number. took() keeps the rule by refusing parts larger than the room left.
    pj_size_t len = 0;

    pj_uint8_t *at() { return s->rtcp_pkt + len; }
    pj_size_t left() const { return PJMEDIA_STREAM_RTCP_BUF - len; }
    /* A part built with the room left, or left out with its line. */
    void took(pj_status_t st, pj_size_t room, const char *what)
    {
        // With 100 bytes left, a part of 60 is kept and leaves 40. A part of 120 is logged and len
        // stays put, so the next part is written over it.
        if (st == PJ_SUCCESS && room <= left()) {
            len += room;
            return;
        }
        PJ_LOG(3, (name_of(s), "%s (status %d, %zu bytes left)", what, st, left()));
    }
};

// Puts the newest estimates where the builders read them, in rbe_to_send. An encoding stream takes
// one from the estimator attached to each session; otherwise the stream's own estimator feeds the
// first session. With no estimate yet, the previous value stays.
void refresh_estimates(pjmedia_stream *s)
{
    if (s->dir == PJMEDIA_STREAM_DIR_ENCODING) {
        for (unsigned i = 0; i < s->rtcp_cnt; ++i) {
            bwe_stream_t *att = s->rtcp_bwe[i];
            if (!att || !att->owner)
                continue;
            const pj_uint32_t e = bwe_get_estimate(att->owner);
            if (e != BWE_ESTIMATE_NONE)
                s->rtcp[i]->rbe_to_send = e;
        }
    } else if (s->si.bwe.bwe) {
        const pj_uint32_t e = bwe_get_estimate(s->si.bwe.bwe);
        if (e != BWE_ESTIMATE_NONE)
            s->rtcp[0]->rbe_to_send = e;
    }
}

// One report covers all the sessions when there are several or multi_report asks for it; a lone
// session is built with its estimate and its receive bitrate.
void build_report(pjmedia_stream *s, Compound &c)
{
    void *pkt = nullptr;
    int plen = 0;
    pj_status_t st;
    if (s->rtcp_cnt > 1 || s->si.rtcp_opt.multi_report) {
        st = pjmedia_rtcp_build_rtcp_multi(s->rtcp, s->rtcp_cnt, &pkt, &plen);
    } else {
        pjmedia_rtcp_session *r = s->rtcp[0];
        st = pjmedia_rtcp_build_rtcp(r, r->rbe_to_send, 0, pjmedia_rtcp_get_rx_bitrate(r), &pkt,
                                     &plen);
    }
    // Success without data counts as an error, so that the copy below is not made from a null
    // pointer.
    if (st == PJ_SUCCESS && (!pkt || plen <= 0))
        st = PJ_EBUG;
    /* The report lives in the group's buffer: copied while it fits. */
    if (st == PJ_SUCCESS && (pj_size_t)plen <= c.left())
        pj_memcpy(c.at(), pkt, (pj_size_t)plen);
    // A report too large for the buffer was not copied; took() sees its size, logs it and leaves
    // len alone.
    c.took(st, st == PJ_SUCCESS ? (pj_size_t)plen : 0, "Error generating RTCP SR/RR");
}

/* Each session's link as the report just built sees it. Under the RTCP
 * and group locks. */
void fill_link_stats(const pjmedia_stream *s, pjmedia_stream_link_stats_event *out)
{
    pj_bzero(out, sizeof(*out));
    out->now_ms = stream_int::now_ms(s);
    // Sessions beyond what the event can carry are left out.
    const unsigned n = PJ_MIN((unsigned)s->rtcp_cnt, (unsigned)PJMEDIA_STREAM_LINK_STATS_MAX);
    for (unsigned i = 0; i < n; ++i) {
        const pjmedia_rtcp_session *r = s->rtcp[i];
        pjmedia_stream_link_stat &l = out->link[out->count++];
        l.peer_ssrc = r->peer_ssrc;
        // RTCP gives the lost fraction in 256ths: 64 becomes 0.25.
        l.loss_rx = (float)r->rx.fraction_lost_tx / 256.0f;
        l.loss_tx = (float)r->stat.peer.fraction_lost / 256.0f;
        l.rtt = {r->stat.rtt.last, r->stat.rtt.min, r->stat.rtt.max, r->stat.rtt.mean};
        l.jitter = {r->rx.jitter.last, r->rx.jitter.min, r->rx.jitter.max, r->rx.jitter.mean};
        l.reports_rx = (pj_uint32_t)(r->book.rx_report_count > 0 ? r->book.rx_report_count : 0);
        l.reports_tx = r->rx.tx_report_count;
    }
}

// The statistics are copied whole into the event's fixed buffer, so a struct that outgrows it must
// fail the build.
static_assert(sizeof(pjmedia_stream_link_stats_event) <= PJMEDIA_EVENT_DATA_SIZE,
              "the link statistics fit an event");

} // namespace

// Builds the parts named by flags one after another in the stream's buffer and sends them as one
// packet. A part that fails is left out and the rest still goes. lock must be PJ_FALSE when the
// caller already holds the RTCP mutex. No flags or no buffer gives PJ_EIGNORED.
PJ_DEF(pj_status_t) send_rtcp(pjmedia_stream *stream, unsigned flags, const pj_str_t *bye_reason,
                              pj_bool_t feedback, pj_bool_t lock)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    if (!s->rtcp_pkt || !flags)
        return PJ_EIGNORED;
    RtcpLock guard(s, lock != PJ_FALSE);
    if (s->rtcp_cnt == 0 || !s->rtcp[0]) {
        PJ_LOG(3, (name_of(s), "send_rtcp: no RTCP session associated with this stream"));
        return PJ_EINVALIDOP;
    }
    pjmedia_rtcp_session *first = s->rtcp[0];
    const bool sender_side = s->si.bwe.run_on_sender_side != 0;
    if ((flags & PJMEDIA_RTCP_PKT_REMB) && sender_side)
        PJ_LOG(1, (name_of(s), "Should not send REMB when bwe is running on the sender side."));
    // A call for REMB alone is left out on purpose: remb_if_due has just stored its values,
    // possibly throttled, and a refresh would replace them with the raw estimates.
    if ((flags & (kReport | PJMEDIA_RTCP_PKT_REMB)) && flags != PJMEDIA_RTCP_PKT_REMB &&
        !sender_side)
        refresh_estimates(s);

    Compound c{s};
    bool link_stats = false;
    pjmedia_stream_link_stats_event links;
    // In SFU mode no report is built, though other parts in the flags still are.
    if ((flags & kReport) && !s->si.sfu_mode) {
        build_report(s, c);
        if (s->si.rtcp_stat_events) {
            fill_link_stats(s, &links);
            link_stats = true;
        }
    }
    if (flags & PJMEDIA_RTCP_PKT_SDES) {
        pjmedia_rtcp_sdes items;
        pj_bzero(&items, sizeof(items));
        items.cname = s->cname;
        // room goes in as the space left and comes back as the size written, here and in the parts
        // below.
        pj_size_t room = c.left();
        const pj_status_t st = pjmedia_rtcp_build_rtcp_sdes(first, c.at(), &room, &items);
        c.took(st, room, "Error generating RTCP SDES");
    }
    // Several sessions share one REMB message. A single session gets its own form, and none at all
    // when it uses std_fb.
    if (flags & PJMEDIA_RTCP_PKT_REMB) {
        pj_size_t room = c.left();
        if (s->rtcp_cnt > 1 || s->si.rtcp_opt.multi_report) {
            const pj_status_t st = pjmedia_rtcp_build_rtcp_fb_remb(s->rtcp, s->rtcp_cnt, c.at(),
                                                                   &room);
            c.took(st, room, "Error generating RTCP REMB");
        } else if (!first->std_fb) {
            const pj_status_t st = pjmedia_rtcp_build_rtcp_remb(first, c.at(), &room,
                                                                first->rbe_to_send);
            c.took(st, room, "Error generating RTCP REMB");
        }
    }
    // Takes the first session's pending numbers, cut to the longest list one message may hold.
    if ((flags & PJMEDIA_RTCP_PKT_NACK) && first->stat.nack_tx_count) {
        pj_size_t room = c.left();
        const pj_size_t n = (pj_size_t)PJ_MIN(first->stat.nack_tx_count,
                                              (pj_uint64_t)PJMEDIA_RTCP_NACK_LIST_MAX);
        const pj_status_t st = pjmedia_rtcp_build_rtcp_nack(first, c.at(), &room,
                                                            first->stat.nack_tx, n,
                                                            first->stat.nack_tx_type);
        c.took(st, room, "Error generating RTCP NACK");
    }
    // The flag is not enough: the caller must also pass feedback, and the stream needs a store of
    // received packets to report on.
    if ((flags & PJMEDIA_RTCP_PKT_TF) && !first->std_fb && feedback && s->tf_rx_store) {
        pj_size_t room = c.left();
        pj_status_t st = pjmedia_rtcp_build_rtcp_tf(first, c.at(), &room, s->tf_rx_store);
        /* A partial message still goes out. */
        if (st == PJ_ETOOSMALL && room > 0)
            st = PJ_SUCCESS;
        // PJ_EIGNORED adds nothing and is not worth a log line.
        if (st != PJ_EIGNORED)
            c.took(st, room, "Error generating RTCP TF");
    }
    // Comes last, so that the rest of the compound is read before the goodbye.
    if (flags & PJMEDIA_RTCP_PKT_BYE) {
        pj_size_t room = c.left();
        const pj_status_t st = pjmedia_rtcp_build_rtcp_bye(first, c.at(), &room, bye_reason);
        c.took(st, room, "Error generating RTCP BYE");
    }
    // Reached when every part asked for failed or did not apply; one good part is enough to send.
    if (c.len == 0) {
        PJ_LOG(2, (name_of(s), "Failed to build any rtcp data."));
        return PJ_EUNKNOWN;
    }
    /* Sent before the mutex goes, so no later build overwrites it. */
    pjmedia_transport *tp = s->transport;
    if (!tp || !tp->op || !tp->op->send_rtcp)
        return PJ_EINVALIDOP;
    const pj_status_t st = tp->op->send_rtcp(tp, s->rtcp_pkt, c.len);
    if (st == PJ_SUCCESS) {
        // A session may have no sending side, in which case just the stream's own byte count below
        // is kept.
        if (first->tx)
            ++first->tx->stat.rtcp_pkt;
        count_rtcp(s, c.len + kIpUdp);
    }
    guard.unlock();
    /* Posted once the locks are gone: subscribers may call back in. */
    pjmedia_event ev;
    if (link_stats && pjmedia_event_init_named(&ev, PJMEDIA_EVENT_RTCP_LINK_STATS, name_of(s),
                                               nullptr, s) == PJ_SUCCESS) {
        // links was filled while the locks were held, so it matches the report even though it is
        // posted later. It goes out whatever the send returned.
        std::memcpy(ev.data.buf, &links, sizeof(links));
        (void)pjmedia_event_publish(nullptr, s, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT);
    }
    return st;
}

// The same test as in stream_check_periodic_rtcp but without side effects, so a caller can ask
// ahead. Before the first call there has started the interval it answers false.
bool stream_send::stream_periodic_rtcp_due(const pjmedia_stream *stream, pj_uint32_t rtp_ts)
{
    // Unsigned 32-bit subtraction stays right when the RTP timestamp wraps: from 0xFFFFFF00 to
    // 0x00000100 it gives 512.
    return stream && !stream->si.sfu_mode && stream->tx_rtcp_started &&
           (pj_uint32_t)(rtp_ts - stream->rtcp_last_tx) >= stream->rtcp_interval;
}

// Sends an SR, with SDES unless switched off, once rtcp_interval has passed. The interval is
// counted in RTP timestamp units, not in milliseconds. PJ_EIGNORED means that nothing was due.
PJ_DEF(pj_status_t) stream_check_periodic_rtcp(pjmedia_stream *stream, pj_uint32_t rtp_ts)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    if (s->si.sfu_mode)
        return PJ_EIGNORED;
    // The first call sends nothing; it sets the point from which the interval runs.
    if (!s->tx_rtcp_started) {
        s->tx_rtcp_started = 1;
        s->rtcp_last_tx = rtp_ts;
        return PJ_EIGNORED;
    }
    if ((pj_uint32_t)(rtp_ts - s->rtcp_last_tx) < s->rtcp_interval)
        return PJ_EIGNORED;
    unsigned flags = PJMEDIA_RTCP_PKT_SR;
    if (!s->si.rtcp_opt.sdes_off)
        flags |= PJMEDIA_RTCP_PKT_SDES;
    const pj_status_t st = send_rtcp(s, flags, nullptr, PJ_FALSE, PJ_TRUE);
    // Moved on even after a failed send, so the next try waits a whole interval instead of coming
    // with the next frame.
    s->rtcp_last_tx = rtp_ts;
    return st;
}

namespace {

// No REMB is sent when the estimate is made on the sender's side or in SFU mode.
bool remb_skipped(const pjmedia_stream *s)
{
    return s->si.bwe.run_on_sender_side || s->si.sfu_mode;
}

/* Under the RTCP locks. */
void account_sent(pjmedia_stream *s, const pjmedia_stream_tx_batch *batch)
{
    if (!batch || !batch->count || s->rtcp_cnt == 0)
        return;
    pj_timestamp now;
    // tx_now, when set, is used in place of a fresh clock reading, and all packets of the batch
    // are booked at that one time, in the first session.
    now.u64 = s->tx_now ? s->tx_now : now_ticks();
    for (unsigned i = 0; i < batch->count; ++i)
        (void)pjmedia_rtcp_tx_rtp(s->rtcp[0], &now, batch->sent[i].rtp_ts,
                                  batch->sent[i].payload);
}

/* Under the RTCP locks. */
pj_status_t remb_if_due(pjmedia_stream *s)
{
    if (s->rtcp_cnt == 0)
        return PJ_EIGNORED;
    // due records that some estimate fell below the value stored for its session; have records
    // that there was an estimate at all.
    bool due = false, have = false;
    for (unsigned i = 0; i < s->rtcp_cnt; ++i) {
        bwe_stream_t *att = s->rtcp_bwe[i];
        if (!att || !att->owner)
            continue;
        // The estimator is brought up to date before it is asked for its value.
        bwe_process(att->owner);
        pj_uint32_t e = bwe_get_estimate(att->owner);
        if (e == BWE_ESTIMATE_NONE)
            continue;
        have = true;
        // A fall is reported without waiting: 400000 against a stored 500000 sets due. The
        // comparison must come before rbe_to_send is overwritten below.
        if (e < s->rtcp[i]->rbe_to_send)
            due = true;
        // The limit is in kbps and the estimate in bps: a limit of 300 cuts 400000 to 300000. As
        // the cut value is what gets stored, an estimate above the limit does not look like a fall
        // next time.
        if (s->si.bwe.remb_throttling && e > s->si.bwe.rx_throttled_kbps * 1000u)
            e = s->si.bwe.rx_throttled_kbps * 1000u;
        s->rtcp[i]->rbe_to_send = e;
    }
    const pj_uint64_t now = s->tx_now ? s->tx_now : now_ticks();
    if (!due) {
        // Without a fall, a REMB waits until PJMEDIA_STREAM_REMB_MIN_MS have passed since the last
        // one.
        if (meter_clock_ms_between(s->tx_last_remb, now) < PJMEDIA_STREAM_REMB_MIN_MS)
            return PJ_EIGNORED;
        const pj_uint64_t report = s->rtcp[0]->rx.last_tx_report_ts;
        if (!have || meter_clock_ms_between(report, now) < PJMEDIA_STREAM_REMB_AFTER_REPORT_MS) {
            // With no estimate, or too soon after a report, the REMB is put off, and the minimum
            // wait is then counted from that report.
            s->tx_last_remb = report;
            return PJ_EIGNORED;
        }
    }
    // Both callers hold the RTCP mutex, hence no locking here.
    const pj_status_t st = send_rtcp(s, PJMEDIA_RTCP_PKT_REMB, nullptr, PJ_FALSE, PJ_FALSE);
    // A failed send leaves the time alone, so it does not start a new wait.
    if (st == PJ_SUCCESS)
        s->tx_last_remb = now;
    return st;
}

} // namespace

// For callers without the mutex: it is taken here, after the cheap test that may make it needless.
PJ_DEF(pj_status_t) stream_send_remb_if_due(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    if (remb_skipped(stream))
        return PJ_EIGNORED;
    RtcpLock lock(stream);
    return remb_if_due(stream);
}

// Ends a round of sending: books the batch with the RTCP session, then sends a REMB if one is due,
// under a single hold of the mutex. batch may be null.
pj_status_t stream_send::stream_send_tx_done(pjmedia_stream *stream,
                                             pjmedia_stream_tx_batch *batch)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    const bool remb = !remb_skipped(s);
    // With no REMB possible and nothing to book, the mutex is not taken.
    if (!remb && (!batch || !batch->count))
        return PJ_EIGNORED;
    RtcpLock lock(s);
    account_sent(s, batch);
    // Empties the batch for reuse; packets left in it would be booked twice on the next call.
    if (batch)
        batch->count = 0;
    return remb ? remb_if_due(s) : PJ_EIGNORED;
}
