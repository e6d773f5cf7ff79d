/* The video stream's RTCP: the compound packet of a flag word, the
 * periodic reports, REMB, the round-trip source, and the setters that
 * reach the RTCP sessions. Every use of the session table holds
 * "vid-rtcp-state" (and the registrar group's lock inside it). */
#include "vid_stream_int.h"

#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_report.h>
#include <pjmedia/rtcp/rtcp_tf.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>

namespace {

// One hook for the whole process, null for none. vid_stream_get_rtt loads it once per call, so the
// pointer it tests is the one it calls even if another thread replaces it.
std::atomic<pjmedia_vid_stream_sfu_rtt_fn *> g_sfu_rtt{nullptr};

/* The lock when asked for; the caller holds it otherwise. */
class optional_rtcp_lock
{
public:
    optional_rtcp_lock(const pjmedia_vid_stream *s, bool take)
    {
        // Built in the object's own storage, so an optional lock needs no heap memory. A null
        // pointer means that the caller holds the lock and this object must not release it.
        if (take)
            lock_ = new (storage_) vid_stream_rtcp_lock(s);
    }
    ~optional_rtcp_lock() { unlock(); }
    // Clears the pointer after releasing, so an early unlock followed by the destructor releases
    // the lock only once.
    void unlock()
    {
        if (lock_)
            lock_->~vid_stream_rtcp_lock();
        lock_ = nullptr;
    }
    // The pointer leads into the object's own storage; a copy would point into the first object
    // and release its lock a second time.
    optional_rtcp_lock(const optional_rtcp_lock &) = delete;
    optional_rtcp_lock &operator=(const optional_rtcp_lock &) = delete;

private:
    // Raw bytes with the lock's alignment, which placement new requires.
    alignas(vid_stream_rtcp_lock) unsigned char storage_[sizeof(vid_stream_rtcp_lock)];
    vid_stream_rtcp_lock *lock_ = nullptr;
};

bool sender_side(const pjmedia_vid_stream *s) { return s->info.run_bwe_on_sender_side != 0; }
bool sfu_mode(const pjmedia_vid_stream *s) { return s->info.rtcp_fb.sfu_mode != 0; }

/* Receive-side estimators read 0 for none, local ones BWE_ESTIMATE_NONE. */
bool have_estimate(pj_uint32_t e) { return e != BWE_ESTIMATE_NONE && e != 0; }

/* The REMB value each session sends, from the estimator that measures
 * what that session receives. Under the RTCP lock. */
void refresh_remb_values(pjmedia_vid_stream *s)
{
    const vid_strm_params_t &sp = s->info.strm_param;
    for (unsigned i = 0; i < s->rtcp_cnt; ++i) {
        // A stream that encodes has one estimator for each peer; otherwise the sessions all share
        // the stream's single one.
        bwe_t *b = (s->info.dir & PJMEDIA_VID_STREAM_DIR_ENCODING) ? s->peer_bwe[i] : s->bwe;
        if (!b || !s->rtcp[i])
            continue;
        const pj_uint32_t e = bwe_get_estimate(b);
        // With throttling on, a value is set even without an estimate. A limit of 500 kbps lets an
        // estimate of 300,000 through and turns 800,000, or none at all, into 500,000.
        if (sp.enable_rx_br_throtlling) {
            const pj_uint64_t cap = (pj_uint64_t)sp.rx_br_max_throttled_kbps * 1000u;
            const pj_uint64_t v = have_estimate(e) && e < cap ? e : cap;
            // The limit is worked out in 64 bits and can exceed the 32-bit field, so it is cut
            // there instead of wrapping.
            s->rtcp[i]->rbe_to_send = (pj_uint32_t)PJ_MIN(v, (pj_uint64_t)0xFFFFFFFFu);
        } else if (have_estimate(e)) {
            // With no estimate yet, the session keeps the value it had.
            s->rtcp[i]->rbe_to_send = e;
        }
    }
}

/* The compound being built in the stream's buffer. */
struct compound
{
    pjmedia_vid_stream *s;
    // Bytes accepted so far, and so the offset at which the next part is written.
    pj_size_t len = 0;

    pj_uint8_t *at() { return s->rtcp_buf + len; }
    pj_size_t left() const { return VID_STREAM_RTCP_BUF - len; }
    /* A part built with the room left, or left out with its line. */
    bool took(pj_status_t st, pj_size_t room, const char *what)
    {
        // The part's bytes may already be in the buffer; it becomes part of the packet only when
        // the length moves past it. A failed part is simply written over by the next, and the rest
        // of the packet still goes out.
        if (st == PJ_SUCCESS && room <= left()) {
            len += room;
            return true;
        }
        PJ_LOG(2, (s->name, "%s", what));
        return false;
    }
};

void post_pslq(pjmedia_vid_stream *s, pj_uint64_t now_ms)
{
    vid_stream_pslq_event ev;
    // Sessions that are absent leave their slot zeroed, so its valid mark stays 0.
    pj_bzero(&ev, sizeof(ev));
    ev.one = 1;
    for (unsigned i = 0; i < s->rtcp_cnt && i < VID_STREAM_MAX_RTCP; ++i) {
        const pjmedia_rtcp_session *r = s->rtcp[i];
        if (!r)
            continue;
        vid_stream_pslq_link &l = ev.link[i];
        l.valid = 1;
        l.peer_ssrc = r->peer_ssrc;
        // RTCP carries the lost fraction in units of 1/256, so 64 becomes 0.25.
        l.loss_rx = (float)r->rx.fraction_lost_tx / 256.0f;
        l.loss_tx = (float)r->stat.peer.fraction_lost / 256.0f;
        l.rtt_n = r->stat.rtt.n;
        l.rtt_max = r->stat.rtt.max;
        l.rtt_min = r->stat.rtt.min;
        l.rtt_last = r->stat.rtt.last;
        l.rtt_mean = r->stat.rtt.mean;
        l.rtt_avg_us = r->stat.rtt_avg_us;
        l.build_ms = now_ms;
        l.ext_highest_seq = r->stat.peer.ext_highest_seq;
        l.rx_reports = r->book.rx_report_count;
        l.end = -1;
    }
    (void)vid_stream_post_event(s, PJMEDIA_EVENT_PSLQ, &ev, sizeof(ev), PJ_FALSE, nullptr);
}

void build_report(pjmedia_vid_stream *s, compound &c)
{
    // Any report restarts the periodic interval, including one that goes along with a PLI or FIR.
    // The stamp is set before the build, so a failed report also waits for the next interval.
    s->rc.last_sr_rr_ms = vid_stream_now_ms();
    void *pkt = nullptr;
    int plen = 0;
    pj_status_t st;
    // A single session normally uses the plain builder, which takes the REMB value and the receive
    // rate directly; the option sends even one session through the multi-report builder.
    if (s->rtcp_cnt == 1 && !s->info.rtcp_fb.always_multi_report) {
        pjmedia_rtcp_session *r = s->rtcp[0];
        st = pjmedia_rtcp_build_rtcp(r, r->rbe_to_send, 0, pjmedia_rtcp_get_rx_bitrate(r), &pkt,
                                     &plen);
    } else {
        st = pjmedia_rtcp_build_rtcp_multi(s->rtcp, s->rtcp_cnt, &pkt, &plen);
    }
    // Success without a packet is turned into an error, so that the copy below is not reached with
    // a null pointer or a bad length.
    if (st == PJ_SUCCESS && (!pkt || plen <= 0))
        st = PJ_EBUG;
    /* The report lives in the group's buffer: copied while it fits. */
    const pj_size_t n = st == PJ_SUCCESS ? (pj_size_t)plen : 0;
    // A report too large for the rest of the buffer is not copied. The call below applies the same
    // test to the same size, so it is then logged and left out.
    if (st == PJ_SUCCESS && n <= c.left())
        std::memcpy(c.at(), pkt, n);
    c.took(st, n, "Error generating RTCP SR/RR");
    // An equality, not a bit test: a stream that also decodes posts no event. The event is posted
    // even if the report itself could not be built.
    if (s->info.dir == PJMEDIA_VID_STREAM_DIR_ENCODING && s->info.enable_dl_vid_pause)
        post_pslq(s, s->rc.last_sr_rr_ms);
}

void build_remb(pjmedia_vid_stream *s, compound &c)
{
    pjmedia_rtcp_session *first = s->rtcp[0];
    pj_size_t room = c.left();
    pj_status_t st;
    // Several sessions, or the multi-report option, go into one feedback message. A single session
    // with the standard feedback flag uses the same builder with a list of one, and otherwise the
    // value is passed to the plain REMB builder.
    if (s->rtcp_cnt > 1 || s->info.rtcp_fb.always_multi_report)
        st = pjmedia_rtcp_build_rtcp_fb_remb(s->rtcp, s->rtcp_cnt, c.at(), &room);
    else if (first->std_fb)
        st = pjmedia_rtcp_build_rtcp_fb_remb(&first, 1, c.at(), &room);
    else
        st = pjmedia_rtcp_build_rtcp_remb(first, c.at(), &room, first->rbe_to_send);
    c.took(st, room, "Error generating RTCP REMB");
}

/* The receive-side payload type the feedback names. */
unsigned feedback_pt(const pjmedia_vid_stream *s)
{
    // The decoder's type comes first, then the encoder's, and the configured receive type if
    // neither exists.
    if (s->dec)
        return s->dec->pt;
    return s->enc ? s->enc->pt : s->info.rx_pt;
}

} // namespace

// Puts the parts named by the flags one after another into the stream's single buffer and sends
// them as one packet. A part that fails is logged and left out; the call fails only if there is no
// session or buffer, nothing could be built, or the transport refuses. With take_lock false the
// caller must already hold the RTCP lock, since the buffer and the session records are shared.
pj_status_t vid_stream_send_rtcp(pjmedia_vid_stream *stream, pj_uint32_t flags, pj_uint16_t cc_seq,
                                 pj_uint16_t cc_val, const void *tf_data, pj_uint8_t rpsi_index,
                                 pj_uint16_t rpsi_rtp_id, pj_bool_t take_lock)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_vid_stream *s = stream;
    optional_rtcp_lock guard(s, take_lock != PJ_FALSE);
    if (s->rtcp_cnt == 0 || !s->rtcp[0]) {
        PJ_LOG(3, (s->name, "send_rtcp: no RTCP session associated with this stream"));
        return PJ_EINVALIDOP;
    }
    if (!s->rtcp_buf)
        return PJ_EINVALIDOP;
    pjmedia_rtcp_session *first = s->rtcp[0];
    if ((flags & VID_RTCP_REMB) && sender_side(s))
        PJ_LOG(1, (s->name, "Should not send REMB when bwe is running on the sender side."));
    // Reports need fresh values as well as REMB, because a single-session report is built with the
    // session's REMB value.
    if ((flags & (VID_RTCP_SR_RR | VID_RTCP_REMB)) && !sender_side(s))
        refresh_remb_values(s);

    compound c{s};
    // The report comes first, as RTCP expects of a compound packet. In SFU mode the flag is
    // dropped silently, so callers need not strip it, but a call with no other flag ends below
    // with nothing to send.
    if ((flags & VID_RTCP_SR_RR) && !sfu_mode(s))
        build_report(s, c);
    if (flags & VID_RTCP_SDES) {
        pjmedia_rtcp_sdes items;
        pj_bzero(&items, sizeof(items));
        // Refers to the stream's own text without copying it, which is enough for the build call
        // that follows.
        items.cname = pj_str(s->cname);
        // Here and in the parts below, the variable goes in as the space left and comes back as
        // the size used.
        pj_size_t room = c.left();
        const pj_status_t st = pjmedia_rtcp_build_rtcp_sdes(first, c.at(), &room, &items);
        c.took(st, room, "Error generating RTCP SDES");
    }
    if (flags & VID_RTCP_BYE) {
        pj_size_t room = c.left();
        const pj_status_t st = pjmedia_rtcp_build_rtcp_bye(first, c.at(), &room, nullptr);
        c.took(st, room, "Error generating RTCP BYE");
    }
    if (flags & VID_RTCP_PLI) {
        pj_size_t room = c.left();
        const pj_status_t st = pjmedia_rtcp_build_rtcp_pli(first, c.at(), &room);
        c.took(st, room, "Error generating RTCP PLI");
    }
    if (flags & VID_RTCP_RPSI) {
        pj_size_t room = c.left();
        const pj_status_t st = pjmedia_rtcp_build_rtcp_rpsi(first, c.at(), &room, feedback_pt(s),
                                                            rpsi_index, PJ_TRUE, rpsi_rtp_id);
        c.took(st, room, "Error generating RTCP RPSI");
    }
    if (flags & VID_RTCP_FIR) {
        /* Each FIR carries the next command sequence number. */
        ++first->book.fir_seq;
        pj_size_t room = c.left();
        const pj_status_t st = pjmedia_rtcp_build_rtcp_fir(first, c.at(), &room);
        c.took(st, room, "Error generating RTCP FIR");
    }
    if (flags & VID_RTCP_NACK) {
        pj_size_t room = c.left();
        // The list and its length were left in the session by vid_stream_request_recovery; the
        // bound keeps the count within the array.
        const pj_size_t n = (pj_size_t)PJ_MIN(first->stat.nack_tx_count,
                                              (pj_uint64_t)PJMEDIA_RTCP_NACK_LIST_MAX);
        const pj_status_t st = pjmedia_rtcp_build_rtcp_nack(first, c.at(), &room,
                                                            first->stat.nack_tx, n,
                                                            first->stat.nack_tx_type);
        c.took(st, room, "Error generating RTCP NACK");
    }
    if (flags & VID_RTCP_REMB)
        build_remb(s, c);
    if ((flags & VID_RTCP_REMB_PROBE) && s->probing) {
        probing_controller_info pi;
        pj_bzero(&pi, sizeof(pi));
        pj_status_t st = probing_controller_get_info(s->probing, &pi);
        pj_size_t room = c.left();
        // If the probing controller gives no information, the build is skipped and the error takes
        // the usual path: one log line, and no probe part in the packet.
        if (st == PJ_SUCCESS)
            st = pjmedia_rtcp_build_rtcp_remb_probe(first, c.at(), &room, pi.target);
        c.took(st, room, "Error generating RTCP REMB PROBE");
    }
    if (flags & VID_RTCP_CC) {
        pj_size_t room = c.left();
        const pj_status_t st = pjmedia_rtcp_build_rtcp_cc(first, c.at(), &room, cc_seq, cc_val,
                                                          pjmedia_rtcp_get_rx_bitrate(first));
        c.took(st, room, "Error generating RTCP CC");
    }
    if (flags & VID_RTCP_TF) {
        // Without data from the caller, the stream's own receive store is reported.
        tfb_store *store = tf_data ? (tfb_store *)const_cast<void *>(tf_data) : s->tfb_rx;
        pj_size_t room = c.left();
        pj_status_t st = pjmedia_rtcp_build_rtcp_tf(first, c.at(), &room, store);
        /* A partial message still goes out. */
        if (st == PJ_ETOOSMALL && room > 0)
            st = PJ_SUCCESS;
        // An ignored result means that there is nothing to add, which is neither logged nor
        // counted as a part.
        if (st != PJ_EIGNORED)
            c.took(st, room, "Error generating RTCP TF");
    }
    if (flags & VID_RTCP_NPSI) {
        pj_size_t room = c.left();
        const pj_status_t st = pjmedia_rtcp_build_rtcp_npsi(first, c.at(), &room);
        // Handled apart from the other parts because a failure is also counted in the session.
        if (st != PJ_SUCCESS || room > c.left()) {
            ++first->book.npsi_build_fail;
            PJ_LOG(2, (s->name, "Error %d generating RTCP NPSI", st));
        } else {
            c.len += room;
        }
    }
    if (flags & VID_RTCP_VP_AFB) {
        pj_size_t room = c.left();
        const pj_status_t st = pjmedia_rtcp_build_rtcp_vpafb(first, c.at(), &room,
                                                             (pj_uint16_t)s->rc.vp_afb_count);
        if (st != PJ_SUCCESS || room > c.left())
            PJ_LOG(2, (s->name, "Error %d generating RTCP VP_AFB", st));
        else
            c.len += room;
    }
    // Reached when every requested part failed or was dropped. It returns before the transport, so
    // no empty packet goes out.
    if (c.len == 0) {
        PJ_LOG(2, (s->name, "Failed to build any rtcp data."));
        return PJ_EUNKNOWN;
    }
    /* Sent before the mutex goes, so no later build overwrites the buffer. */
    pjmedia_transport *tp = s->tp;
    if (!tp || !tp->op || !tp->op->send_rtcp)
        return PJ_EINVALIDOP;
    const pj_status_t st = tp->op->send_rtcp(tp, s->rtcp_buf, c.len);
    // Only packets the transport accepted enter the sender's RTCP count.
    if (st == PJ_SUCCESS && first->tx)
        ++first->tx->stat.rtcp_pkt;
    return st;
}

// Meant to be called often: it sends only when the interval has passed and otherwise returns
// PJ_EIGNORED. SFU mode leaves at once, since vid_stream_send_rtcp would drop the report there.
pj_status_t vid_stream_send_periodic_rtcp(pjmedia_vid_stream *stream)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_vid_stream *s = stream;
    if (sfu_mode(s))
        return PJ_EIGNORED;
    vid_stream_rtcp_lock lock(s);
    /* Before the first association the frames just go. */
    if (s->rtcp_cnt == 0)
        return PJ_EIGNORED;
    const pj_uint64_t now = vid_stream_now_ms();
    // A zero stamp means that no report has been built yet, so the first goes at once. A clock
    // that has stepped back also makes the report due, instead of blocking it until the old time
    // is reached again.
    if (s->rc.last_sr_rr_ms && now - s->rc.last_sr_rr_ms < VID_STREAM_RTCP_INTERVAL_MS &&
        now >= s->rc.last_sr_rr_ms)
        return PJ_EIGNORED;
    pj_uint32_t flags = s->info.rtcp_fb.sr_rr_without_sdes ? VID_RTCP_SR_RR
                                                            : VID_RTCP_SR_RR | VID_RTCP_SDES;
    // Set by pjmedia_vid_stream_announce_vid_pause: with 3 left, the next three periodic reports
    // carry the message. The count goes down before the send, so a failed report uses up one of
    // them.
    if (s->rc.vp_afb_reports_left > 0) {
        flags |= VID_RTCP_VP_AFB;
        --s->rc.vp_afb_reports_left;
    }
    const pj_status_t st = vid_stream_send_rtcp(s, flags, 0, 0, nullptr, 0, 0, PJ_FALSE);
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (s->name, "Error sending RTCP"));
    return st;
}

// A fall in any peer's estimate is sent at once, while a steady or rising one waits for the
// interval. PJ_EIGNORED means that nothing was due.
pj_status_t vid_stream_send_remb(pjmedia_vid_stream *stream)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_vid_stream *s = stream;
    if (sender_side(s) || sfu_mode(s))
        return PJ_EIGNORED;
    vid_stream_rtcp_lock lock(s);
    bool dropped = false, have = false;
    for (unsigned i = 0; i < s->rtcp_cnt; ++i) {
        bwe_t *b = s->peer_bwe[i];
        if (!b || !s->rtcp[i])
            continue;
        bwe_process(b);
        const pj_uint32_t e = bwe_get_estimate(b);
        if (!have_estimate(e))
            continue;
        have = true;
        // Compared before the new value is stored, or no fall would ever be seen. With 900,000
        // stored, 700,000 goes out now and 950,000 waits for the interval.
        if (e < s->rtcp[i]->rbe_to_send)
            dropped = true;
        // With throttling on, refresh_remb_values can still lower this to the limit before the
        // packet is built.
        s->rtcp[i]->rbe_to_send = e;
    }
    const pj_uint64_t now = vid_stream_now_ms();
    // Needs at least one estimate in this pass. A missing stamp or a clock that stepped back
    // counts as due.
    const bool due = have && (!s->rc.last_remb_ms || now < s->rc.last_remb_ms ||
                              now - s->rc.last_remb_ms >= VID_STREAM_RTCP_INTERVAL_MS);
    if (!dropped && !due)
        return PJ_EIGNORED;
    const pj_status_t st = vid_stream_send_rtcp(s, VID_RTCP_REMB, 0, 0, nullptr, 0, 0, PJ_FALSE);
    // A failed send leaves the old stamp. The fall is already stored and will not be noticed
    // again, so the retry depends on the interval measured from that stamp.
    if (st == PJ_SUCCESS)
        s->rc.last_remb_ms = now;
    return st;
}

// Each output may be null. Without a source the outputs are set to 0 and PJ_ENOTFOUND is returned,
// which lets callers drop the status and read 0 as unknown.
pj_status_t vid_stream_get_rtt(pjmedia_vid_stream *stream, pj_uint32_t *avg_us,
                               pj_uint32_t *last_us, pj_uint32_t *max_us)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_vid_stream *s = stream;
    pj_uint32_t avg = 0, last = 0, max = 0;
    vid_stream_rtcp_lock lock(s);
    const pjmedia_rtcp_session *first = s->rtcp_cnt ? s->rtcp[0] : nullptr;
    pjmedia_vid_stream_sfu_rtt_fn *hook = g_sfu_rtt.load();
    bool found = false;
    if (sfu_mode(s) && s->mcs && hook) {
        /* A decoding stream knows its peer by name, an encoding one by its
         * session's. */
        const char *key = (s->info.dir & PJMEDIA_VID_STREAM_DIR_DECODING) ? s->info.peer
                          : first                                     ? first->name
                                                                      : nullptr;
        pj_uint32_t ms = 0;
        // The hook runs with the RTCP lock held, so it must not wait for a thread that needs that
        // lock. If it fails, the first session's own figures are used below.
        if (key && hook(s->mcs, key, &ms) == PJ_SUCCESS) {
            // Multiplied in 64 bits and cut at the 32-bit limit: 5,000,000 ms would be
            // 5,000,000,000 us and would wrap. The hook gives a single figure, so average, last
            // and maximum are the same.
            const pj_uint64_t us = (pj_uint64_t)ms * 1000u;
            avg = last = max = (pj_uint32_t)PJ_MIN(us, (pj_uint64_t)0xFFFFFFFFu);
            found = true;
        }
    }
    if (!found && first) {
        avg = first->stat.rtt_avg_us;
        // Zero and negative samples both become 0, since a negative one would turn into a huge
        // unsigned RTT.
        last = first->stat.rtt.last > 0 ? (pj_uint32_t)first->stat.rtt.last : 0;
        max = first->stat.rtt.max > 0 ? (pj_uint32_t)first->stat.rtt.max : 0;
        found = true;
    }
    if (avg_us)
        *avg_us = avg;
    if (last_us)
        *last_us = last;
    if (max_us)
        *max_us = max;
    return found ? PJ_SUCCESS : PJ_ENOTFOUND;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_sfu_rtt_hook(pjmedia_vid_stream_sfu_rtt_fn *fn)
{
    // Null removes the hook. A call that loaded the old function just before may still be running
    // it, so what that function uses must outlive the change.
    g_sfu_rtt.store(fn);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_send_transport_feedback(pjmedia_vid_stream *stream,
                                                               const void *feedback)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_vid_stream *s = stream;
    vid_stream_rtcp_lock lock(s);
    if (s->rtcp_cnt == 0) {
        /* Nobody to tell: what the stores hold would only grow stale. */
        return tfb_stores_reset(s->tfb_rx, s->tfb_tx);
    }
    // Null feedback is allowed and makes vid_stream_send_rtcp use the stream's receive store.
    return vid_stream_send_rtcp(s, VID_RTCP_TF, 0, 0, feedback, 0, 0, PJ_FALSE);
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_tf_loss_rate(pjmedia_vid_stream *stream, float loss)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    vid_stream_rtcp_lock lock(stream);
    // Without a first session the rate is dropped, not kept for a session that is added later.
    if (stream->rtcp_cnt == 0 || !stream->rtcp[0])
        return PJ_EIGNORED;
    stream->rtcp[0]->tf.built_plr = loss;
    return PJ_SUCCESS;
}

namespace {

/* Our flow-control parameters (or the peer's, when peer) on the first
 * session; width and fps go on the wire as 16 bits. Under the RTCP lock. */
pj_status_t set_flow_control(pjmedia_vid_stream *stream, pj_bool_t peer, pj_uint32_t bitrate,
                             pj_uint32_t width, pj_uint32_t fps, const char *what)
{
    if (stream->rtcp_cnt == 0 || !stream->rtcp[0]) {
        PJ_LOG(3, (stream->name, "%s: no RTCP session associated with this stream", what));
        return PJ_EINVALIDOP;
    }
    // Cut to the largest 16-bit value before the cast: a width of 70,000 is passed on as 65,535,
    // where a plain cast would make it 4,464.
    return pjmedia_rtcp_set_flow_control_params(stream->rtcp[0], peer, bitrate,
                                                (pj_uint16_t)PJ_MIN(width, 0xFFFFu),
                                                (pj_uint16_t)PJ_MIN(fps, 0xFFFFu));
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_and_send_flow_control_params(pjmedia_vid_stream *stream,
                                                                        pj_uint32_t bitrate,
                                                                        pj_uint32_t width,
                                                                        pj_uint32_t fps)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    vid_stream_rtcp_lock lock(stream);
    // Uses the first session even when there are several; the setter for the peer's parameters
    // refuses that case.
    return set_flow_control(stream, PJ_FALSE, bitrate, width, fps,
                            "set_and_send_flow_control_params");
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_peer_flow_control_params(pjmedia_vid_stream *stream,
                                                                    pj_uint32_t bitrate,
                                                                    pj_uint32_t width,
                                                                    pj_uint32_t fps)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    vid_stream_rtcp_lock lock(stream);
    // The parameters belong to one peer, and with several sessions nothing here says which.
    if (stream->rtcp_cnt > 1) {
        PJ_LOG(2, (stream->name,
                   "pjmedia_vid_stream_set_peer_flow_control_params: more than one peer"));
        return PJ_EINVALIDOP;
    }
    return set_flow_control(stream, PJ_TRUE, bitrate, width, fps,
                            "pjmedia_vid_stream_set_peer_flow_control_params");
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_ignore_rtcp_rr(pjmedia_vid_stream *stream,
                                                          pj_bool_t value)
{
    // Tested before the lock, which needs the stream, and logged under a fixed name because there
    // is no stream name to use.
    if (!stream) {
        PJ_LOG(2, ("vid_stream.c", "Stream is null (%d) or no RTCP sessions", 1));
        return PJ_EINVAL;
    }
    vid_stream_rtcp_lock lock(stream);
    if (stream->rtcp_cnt == 0 || !stream->rtcp[0]) {
        PJ_LOG(2, (stream->name, "Stream is null (%d) or no RTCP sessions", 0));
        return PJ_EINVALIDOP;
    }
    PJ_LOG(3, (stream->name, "Vid_dis: Setting ignore RTCP RR to %d ", (int)value));
    // Applies to the first session only and is stored as 0 or 1, whatever nonzero value was
    // passed.
    stream->rtcp[0]->ignore_rr = value ? 1u : 0u;
    return PJ_SUCCESS;
}

// Hands the peer's answer to a bandwidth probe to the sender-side estimator. Calls are expected to
// find nothing to do: without a probing controller or a waiting answer they return PJ_EIGNORED.
PJ_DEF(pj_status_t) pjmedia_vid_stream_set_probed_bitrate(pjmedia_vid_stream *stream,
                                                          sender_bwe_t *sender_bwe,
                                                          pj_uint32_t value1, pj_uint32_t value2)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_vid_stream *s = stream;
    if (!s->probing)
        return PJ_EIGNORED;
    vid_stream_rtcp_lock lock(s);
    if (s->rtcp_cnt > 1) {
        PJ_LOG(3, (s->name, "set_probed_bitrate: validate probing for group call"));
        return PJ_EINVALIDOP;
    }
    if (s->rtcp_cnt == 0 || !s->rtcp[0]) {
        PJ_LOG(3, (s->name, "set_probed_bitrate: no RTCP session associated with this stream"));
        return PJ_EINVALIDOP;
    }
    pjmedia_rtcp_session *r = s->rtcp[0];
    // The flag marks an answer that has not been used yet.
    if (!r->stat.rbe_probe)
        return PJ_EIGNORED;
    probing_controller_info pi;
    pj_bzero(&pi, sizeof(pi));
    // The peer's value is passed on only while the controller is in the sent state; in another
    // state it is discarded.
    if (probing_controller_get_info(s->probing, &pi) == PJ_SUCCESS &&
        pi.state == PROBING_STATE_SENT && sender_bwe)
        sender_bwe_take_probed_bwe(sender_bwe, r->stat.peer_rbe, value1, value2);
    // Cleared whether or not the value was used, so the same answer is not taken as the result of
    // a later probe.
    r->stat.rbe_probe = 0;
    return PJ_SUCCESS;
}

// Only records the announcement; vid_stream_send_periodic_rtcp attaches it to its next reports.
// Both the stream and the given direction must include encoding. As elsewhere, take_lock may be
// false only if the caller holds the RTCP lock.
PJ_DEF(pj_status_t) pjmedia_vid_stream_announce_vid_pause(pjmedia_vid_stream *stream, unsigned dir,
                                                          pj_bool_t take_lock, unsigned reports)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    if (!(stream->info.dir & PJMEDIA_VID_STREAM_DIR_ENCODING) ||
        !(dir & PJMEDIA_VID_STREAM_DIR_ENCODING))
        return PJ_EINVALIDOP;
    optional_rtcp_lock lock(stream, take_lock != PJ_FALSE);
    // Each announcement gets a new number, and its reports repeat that number until the next
    // announcement. It is cut to 16 bits when the packet is built.
    ++stream->rc.vp_afb_count;
    // Replaces what was left of an earlier announcement instead of adding to it. With 0, no
    // periodic report carries the message.
    stream->rc.vp_afb_reports_left = reports;
    return PJ_SUCCESS;
}
