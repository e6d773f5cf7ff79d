/* The video stream's handling of the peer's feedback and of routed events.
 *
 * Received RTCP is parsed under "vid-rtcp-state"; what it asks for is
 * copied out and acted on after the mutex is released, because answers take
 * "vid-encode" (key frames) or the stream cache (resends), which come
 * before it. An encoding stream answers at once; a decoding stream posts
 * the request for the call media to route to the encoding stream's
 * pjmedia_vid_stream_handle_event. */
#include "vid_stream_int.h"

#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_report.h>
#include <pjmedia/rtcp/rtcp_tf.h>
#include <pjmedia/stream/rtp_ext.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

// Event payloads travel as raw bytes in a fixed buffer, so growing this structure past the buffer
// has to stop the build.
static_assert(sizeof(pjmedia_vid_stream_npsr_event) <= PJMEDIA_EVENT_DATA_SIZE,
              "the NPSR payload fits an event");

namespace {

// Microseconds per unit of the RTT word sent with a NACK. A round trip of 76800 us becomes 100,
// and anything under 768 us becomes 0.
const unsigned kRttWordUs = 768;
// Payload bytes of PJMEDIA_EVENT_SEND_RTCP, told apart in on_send_rtcp: an answer carries a bare
// SR or RR, while a report normally adds SDES.
const pj_uint8_t kSrtcAnswer = 1;
const pj_uint8_t kSrtcReport = 5;

/* What one received compound asked for, copied out of the session. */
struct Requests
{
    bool pli = false;
    bool fir = false;
    bool rpsi = false;
    pjmedia_vid_stream_ltr_event rpsi_ltr = {};
    bool vp_afb = false;
    pj_uint16_t vp_afb_count = 0;
    bool npsi = false;
    // Has no initialiser and holds meaningful data only while npsi is set. The same goes for
    // nack_list and its nack flag.
    pjmedia_rtcp_npsi_rec npsi_rec;
    bool nack = false;
    pjmedia_vid_stream_nack_event nack_list;
    bool tf = false;
    bool answer_first = false;
    bool cc_request = false;
    pj_uint16_t cc_seq = 0;
};

/* The session the sender reports to: the one whose peer is that SSRC,
 * else the first. */
pjmedia_rtcp_session *session_of(pjmedia_vid_stream *s, pj_uint32_t ssrc)
{
    // An SSRC of 0 means the sender is unknown and skips the search. The caller has already
    // checked that session 0 exists, so the fallback is usable.
    for (unsigned i = 0; ssrc && i < s->rtcp_cnt; ++i) {
        if (s->rtcp[i] && s->rtcp[i]->peer_ssrc == ssrc)
            return s->rtcp[i];
    }
    return s->rtcp[0];
}

pj_int64_t wall_us()
{
    pj_time_val tv;
    pjmedia_rtcp_wall_now(&tv);
    // The clock has millisecond resolution, so 2 s and 5 ms become 2005000.
    return (pj_int64_t)tv.sec * 1000000 + (pj_int64_t)tv.msec * 1000;
}

/* Matches transport feedback to the packets sent; under the store's own
 * mutex, a leaf inside "vid-rtcp-state". */
bool apply_transport_feedback(pjmedia_vid_stream *s, pjmedia_rtcp_session *sess)
{
    // Returns true when there were items and a store to match them with, even if the match failed.
    // The caller uses that to post the transport feedback event.
    if (!sess->tf_item_count || !s->tfb_tx)
        return false;
    (void)tfsb_store_lock(s->tfb_tx);
    pj_int32_t first = -1, last = -1;
    if (tfsb_store_apply_feedback(s->tfb_tx, sess->tf_items, sess->tf_item_count, &first,
                                  &last) == PJ_SUCCESS) {
        (void)pjmedia_rtcp_calc_tf_stats(s->tfb_tx, first, last, sess);
        if (s->info.run_bwe_on_sender_side)
            (void)bwe_apply_transport_feedback(s->tfb_tx, first, last, s->bwe, s->bwe_stream,
                                               s->info.sender_bwe);
        (void)tfsb_store_release_upto(s->tfb_tx, last);
    }
    (void)tfsb_store_unlock(s->tfb_tx);
    sess->tf_item_count = 0;
    return true;
}

/* The receive-side estimator hears the round trip, resets and the
 * sender's clock. */
void feed_estimator(pjmedia_vid_stream *s, pjmedia_rtcp_session *sess)
{
    if (s->bwe) {
        const pj_math_stat &rtt = sess->stat.rtt;
        // A sample is passed on only when it equals the maximum seen, so the estimator follows the
        // peaks of the round trip. It is converted from microseconds to milliseconds.
        if (rtt.last > 0 && rtt.last == rtt.max)
            bwe_update_rtt(s->bwe, (pj_uint32_t)(rtt.last / 1000));
        if (sess->bwe_reset_req) {
            PJ_LOG(4, (s->name, "Peer requesting to reset BWE timestamp"));
            bwe_reset(s->bwe);
        }
        if (sess->sr_received && s->bwe_stream)
            bwe_stream_set_offset(s->bwe_stream, sess->rx_lsr, sess->rx_lsr_rtp_ts);
    }
    // Cleared even when there is no estimator, so that an old reset or sender report is not acted
    // on after one appears.
    sess->bwe_reset_req = 0;
    sess->sr_received = 0;
}

/* Takes the flags the parser set, each cleared once read. */
void take_requests(pjmedia_vid_stream *s, pjmedia_rtcp_session *sess, Requests &rq)
{
    // The caller holds "vid-rtcp-state" from the parse through this copy. Otherwise another
    // compound could change the flags and lists halfway.
    rq.pli = sess->pli_flag != 0;
    sess->pli_flag = 0;
    if (sess->rpsi_flag) {
        rq.rpsi = true;
        pj_bzero(&rq.rpsi_ltr, sizeof(rq.rpsi_ltr));  /* the posted bytes, padding too */
        rq.rpsi_ltr.index = sess->rpsi_ltr_index;
        rq.rpsi_ltr.rtp_id = sess->rpsi_seq;
    }
    sess->rpsi_flag = 0;
    if (sess->vpafb_flag) {
        rq.vp_afb = true;
        rq.vp_afb_count = sess->vpafb_value;
        // Keeps the highest count the peer has reported, while the request carries the current
        // one.
        s->fb.peer_vp_afb_max = PJ_MAX(s->fb.peer_vp_afb_max, (pj_uint32_t)sess->vpafb_value);
    }
    sess->vpafb_flag = 0;
    if (sess->npsi_flag) {
        rq.npsi = true;
        rq.npsi_rec = sess->rx.npsi;
        // The count comes from the peer, so it is capped at the list limit before anything loops
        // over it.
        rq.npsi_rec.seq_count = PJ_MIN(rq.npsi_rec.seq_count, (pj_uint64_t)VID_STREAM_NACK_MAX);
    }
    sess->npsi_flag = 0;
    rq.fir = sess->fir_flag != 0;
    sess->fir_flag = 0;
    rq.tf = apply_transport_feedback(s, sess);
    feed_estimator(s, sess);
    if (sess->rx.nack_count) {
        // Counts compounds that carried a NACK, not the packets they ask for.
        ++s->fb.nack_rx;
        // Capped before the copy, as the destination holds VID_STREAM_NACK_MAX entries. Sequence
        // numbers past the limit are dropped.
        const unsigned n =
            (unsigned)PJ_MIN(sess->rx.nack_count, (pj_uint64_t)VID_STREAM_NACK_MAX);
        pj_memcpy(rq.nack_list.seq, sess->rx.nack_list, n * sizeof(rq.nack_list.seq[0]));
        rq.nack_list.count = (pj_uint16_t)n;
        rq.nack = n != 0;
    }
    sess->rx.nack_count = 0;
    if (sess->cc_flag) {
        // A request has to be answered with its own sequence number. Otherwise the message
        // acknowledges one of ours, and it counts only if it names the latest sent. The peer's
        // bitrate average is updated in both cases.
        if (sess->cc_flags & PJMEDIA_RTCP_CC_REQUEST) {
            rq.cc_request = true;
            rq.cc_seq = sess->cc_seq;
        } else if (sess->cc_seq == s->fb.last_cc_seq) {
            s->fb.cc_acked = PJ_TRUE;
        }
        (void)rtcp_ema_stat_update(&sess->stat.peer_rx_bitrate_avg,
                                   (float)sess->cc_peer_rx_bitrate, sess->opt.rx_bitrate_ema_alpha);
    }
    sess->cc_flag = 0;
}

/* RTT in us: the stream's view (SFU end to end where that applies), else
 * the first session's statistics. */
void rtt_us(pjmedia_vid_stream *s, pj_uint32_t *avg, pj_uint32_t *last)
{
    // Runs after the received compound's lock is released, since the fallback takes the RTCP lock
    // itself. With no session or sample the outputs are 0, which the callers treat as unknown.
    pj_uint32_t max = 0;
    if (vid_stream_get_rtt(s, avg, last, &max) == PJ_SUCCESS)
        return;
    vid_stream_rtcp_lock r(s);
    const pjmedia_rtcp_session *sess = s->rtcp_cnt ? s->rtcp[0] : nullptr;
    *avg = sess ? sess->stat.rtt_avg_us : 0;
    *last = sess && sess->stat.rtt.last > 0 ? (pj_uint32_t)sess->stat.rtt.last : 0;
}

/* The RTT word an NPSI answer carries: ms times the sender multiplier. */
pj_uint16_t npsi_rtt(const vid_strm_params_t &sp, pj_uint32_t avg_us, pj_uint32_t last_us)
{
    // Whole milliseconds are taken before scaling: 80500 us with a multiplier of 1.5 gives 80 *
    // 1.5 = 120.
    const pj_uint32_t ms = (sp.npsi_use_ema_rtt ? avg_us : last_us) / 1000;
    const double v = (double)ms * (double)sp.npsi_rtt_mult_sender;
    // Written as a negation so that a NaN product also ends up as 0. The upper limit keeps the
    // conversion to 16 bits defined.
    if (!(v > 0))
        return 0;
    return v >= 65535.0 ? (pj_uint16_t)65535 : (pj_uint16_t)v;
}

/* Resends from the stream cache when there is one, else from the
 * transport's. */
pj_status_t answer_nack(pjmedia_vid_stream *s, const pj_uint16_t *seq, unsigned count,
                        pj_uint16_t rtt_word)
{
    // The RTT word matters just for the transport's cache; the stream cache path does not take it.
    if (s->stream_cache)
        return vid_stream_resend_oob_nack(s, seq, count);
    return vid_stream_process_vid_nacks_rtt(s, seq, count, PJ_FALSE, 0, 0, rtt_word);
}

void ack_ltr(pjmedia_vid_stream *s, unsigned dir, pj_uint8_t index, pj_uint16_t rtp_id)
{
    // A failure is logged and goes no further, so callers carry on as if the reference had been
    // acknowledged.
    const pj_status_t st = pjmedia_vid_codec_ack_reference_frame(s->codec, dir, index, rtp_id);
    if (st != PJ_SUCCESS)
        PJ_LOG(4, (s->name, "ack_reference_frame(%u, %u, %u) failed: %d", dir, index, rtp_id,
                   st));
}

/* A PLI or FIR: an encoding stream makes the key frame itself, a decoding
 * one posts the request for the encoding stream of the call. */
void ask_keyframe(pjmedia_vid_stream *s, bool enc, int throttle, unsigned reason)
{
    if (enc) {
        (void)vid_stream_request_keyframe(s, throttle, reason);
        return;
    }
    // Both values are narrowed to a byte, so throttle types and reasons must stay below 256. The
    // encoding stream widens them again and calls vid_stream_request_keyframe with them.
    const pjmedia_vid_stream_keyf_event k = {(pj_uint8_t)reason, (pj_uint8_t)throttle};
    (void)vid_stream_post_event(s, PJMEDIA_EVENT_KEYFRAME_REQUESTED, &k, sizeof(k), PJ_TRUE,
                                nullptr);
}

// Runs without the RTCP lock and works purely from the copied requests, so the calls below are
// free to take other mutexes. One compound may carry several requests, and they are handled in
// turn.
void act(pjmedia_vid_stream *s, Requests &rq)
{
    const bool enc = vid_stream_encodes(s);
    const pj_uint32_t one = 1;
    if (rq.pli)
        ask_keyframe(s, enc, VID_THROTTLE_PLI_RECEIVED, PJMEDIA_VID_KEYFRAME_PLI);
    if (rq.rpsi) {
        if (enc)
            ack_ltr(s, PJMEDIA_DIR_ENCODING, rq.rpsi_ltr.index, rq.rpsi_ltr.rtp_id);
        else
            (void)vid_stream_post_event(s, PJMEDIA_EVENT_LTRR, &rq.rpsi_ltr,
                                        sizeof(rq.rpsi_ltr), PJ_TRUE, nullptr);
    }
    if (rq.vp_afb) {
        // The count is merely logged. The event's payload is a fixed 1, which marks the peer's
        // video as paused on the encoding stream.
        PJ_LOG(3, (s->name, "Received VP AFB from peer with num vid pause %d", rq.vp_afb_count));
        (void)vid_stream_post_event(s, PJMEDIA_EVENT_PVSC, &one, sizeof(one), PJ_TRUE, nullptr);
    }
    pj_uint32_t avg = 0, last = 0;
    // Fetched once and shared, so the NPSI and NACK answers of one compound rest on the same
    // sample.
    if (rq.npsi || rq.nack)
        rtt_us(s, &avg, &last);
    if (rq.npsi) {
        const pj_uint16_t rtt = npsi_rtt(s->info.strm_param, avg, last);
        if (enc) {
            (void)vid_stream_process_npsi(s, &rq.npsi_rec, nullptr, rtt);
        } else {
            pjmedia_vid_stream_npsr_event ev;
            // The structure is posted as raw bytes, so the padding is zeroed too.
            pj_bzero(&ev, sizeof(ev));
            ev.npsi = rq.npsi_rec;
            // The decoding stream's parameters travel with the request, and on_npsi passes them
            // along. The direct call above hands over a null pointer instead.
            ev.strm_param = s->info.strm_param;
            ev.rtt = rtt;
            (void)vid_stream_post_event(s, PJMEDIA_EVENT_NPSR, &ev, sizeof(ev), PJ_TRUE,
                                        nullptr);
        }
    }
    if (rq.fir)
        ask_keyframe(s, enc, VID_THROTTLE_FIR_RECEIVED, PJMEDIA_VID_KEYFRAME_FIR);
    if (rq.tf)
        (void)vid_stream_post_event(s, PJMEDIA_EVENT_TRANSPORT_FEEDBACK, nullptr, 0, PJ_TRUE,
                                    nullptr);
    if (rq.nack) {
        /* Before any RTT sample the answer could not be timed: left alone. */
        const pj_uint32_t word = PJ_MIN(last / kRttWordUs, 65535u);
        rq.nack_list.rtt = (pj_uint16_t)word;
        if (word == 0) {
            PJ_LOG(4, (s->name, "on_rx_rtcp: NACK of %u ignored, no RTT yet",
                       (unsigned)rq.nack_list.count));
        } else if (enc) {
            /* Received RTCP is answered from the transport's cache; the
             * stream cache serves the NACKs routed here as events. */
            (void)vid_stream_process_vid_nacks_rtt(s, rq.nack_list.seq, rq.nack_list.count,
                                                   PJ_FALSE, 0, 0, rq.nack_list.rtt);
        } else {
            (void)vid_stream_post_event(s, PJMEDIA_EVENT_NACK, &rq.nack_list,
                                        sizeof(rq.nack_list), PJ_TRUE, nullptr);
        }
    }
    if (rq.answer_first) {
        // Posted as an event rather than sent from here; on_send_rtcp builds the packet when the
        // event comes back.
        PJ_LOG(4, (s->name, "Sending RTCP in response to first incoming RTCP SR/RR"));
        (void)vid_stream_post_event(s, PJMEDIA_EVENT_SEND_RTCP, &kSrtcAnswer,
                                    sizeof(kSrtcAnswer), PJ_FALSE, nullptr);
    }
    if (rq.cc_request) {
        // Echoes the request's sequence number, which lets the peer match the reply to what it
        // sent.
        const pj_status_t st = vid_stream_send_rtcp(s, VID_RTCP_CC, rq.cc_seq, 0, nullptr, 0, 0,
                                                    PJ_TRUE);
        if (st != PJ_SUCCESS)
            PJ_LOG(3, (s->name, "on_rx_rtcp: CC reply for seq %u failed: %d", rq.cc_seq, st));
    }
}

} // namespace

// Transport callback for received RTCP. It parses and collects inside the inner block, whose end
// releases the lock, and then acts on the result.
void vid_stream_on_rx_rtcp(void *user_data, void *pkt, pj_ssize_t size, int is_video,
                           pj_uint32_t ssrc)
{
    (void)is_video;
    pjmedia_vid_stream *s = static_cast<pjmedia_vid_stream *>(user_data);
    if (!s || !s->tp)
        return;
    // A negative size carries an error code from the receive call, so the log shows it with the
    // sign turned round.
    if (size < 0 || !pkt) {
        PJ_LOG(3, (s->name, "%s: %s [err:%d]", s->name, "RTCP recv() error", (int)-size));
        return;
    }
    Requests rq;
    {
        vid_stream_rtcp_lock r(s);
        if (!s->rtcp_cnt || !s->rtcp[0])
            return;
        if (s->rtcp_cnt > 1)
            PJ_LOG(3, (s->name, "on_rx_rtcp: recv stream shouldn't be associated with multiple "
                                "RTCP sessions"));
        pjmedia_rtcp_session *sess = session_of(s, ssrc);
        (void)pjmedia_rtcp_set_rx_time(sess, wall_us());
        // Stays 0 if the packet types cannot be read, in which case the first-report answer below
        // is not sent.
        pj_uint32_t mask = 0;
        (void)pjmedia_rtcp_get_pkt_type_mask(pkt, (pj_size_t)size, &mask,
                                             sess->std_fb ? PJ_TRUE : PJ_FALSE, sess->fb_fmt);
        // The first compound uses up this chance whatever it contains. If it holds neither an SR
        // nor an RR, a later one does not get the immediate answer.
        const bool first = !s->fb.first_rtcp_seen;
        s->fb.first_rtcp_seen = PJ_TRUE;
        (void)pjmedia_rtcp_rx_rtcp(sess, pkt, (pj_size_t)size,
                                   s->info.run_bwe_on_sender_side ? 1 : 0, 0, 1);
        take_requests(s, sess, rq);
        rq.answer_first = first && s->info.rtcp_fb.reply_first_sr_rr &&
                          (mask & (PJMEDIA_RTCP_PKT_SR | PJMEDIA_RTCP_PKT_RR));
    }
    act(s, rq);
}

// Applies the throttle for the kind of request, then passes on to
// pjmedia_vid_stream_send_keyframe. That function locks the same mutex again on this thread, so
// the mutex has to be recursive.
pj_status_t vid_stream_request_keyframe(pjmedia_vid_stream *stream, int throttle_type,
                                        unsigned reason)
{
    if (!stream)
        return PJ_EINVAL;
    /* The throttle times are kept under "vid-encode", beside the key
     * frames that set them. */
    vid_stream_lock enc(stream->enc_mutex);
    pj_int64_t elapsed = -1;
    // PJ_EIGNORED means this throttle held the request back; PJ_ECANCELLED from the call below
    // means the local one did.
    if (vid_stream_should_throttle_key_frame(stream, throttle_type, &elapsed))
        return PJ_EIGNORED;
    return pjmedia_vid_stream_send_keyframe(stream, reason);
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_send_keyframe(pjmedia_vid_stream *stream, unsigned reason)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    vid_stream_lock enc(s->enc_mutex);
    // s->enc is looked at only after vid_stream_encodes has said yes. A paused channel refuses the
    // request instead of queuing it.
    if (!vid_stream_encodes(s) || s->enc->paused.load() != 0)
        return PJ_EINVALIDOP;
    const pj_int64_t now = (pj_int64_t)vid_stream_now_ms();
    // A FIR skips the local throttle, so one that reaches this point goes to the codec even right
    // after another request. Other reasons pass through both checks when they arrive by
    // vid_stream_request_keyframe.
    if (reason != PJMEDIA_VID_KEYFRAME_FIR) {
        // Remains -1 when there was no earlier request, which selects the "first time" message.
        pj_int64_t elapsed = -1;
        const int throttled =
            vid_stream_should_throttle_key_frame(s, VID_THROTTLE_LOCAL_REQUEST, &elapsed);
        if (elapsed < 0)
            PJ_LOG(4, (s->name, "Request generating new key frame for the first time"));
        else
            PJ_LOG(4, (s->name, "Request generating new key frame, time since last key frame "
                                "request %d ms", (int)elapsed));
        if (throttled) {
            PJ_LOG(4, (s->name, "New key frame request throttled"));
            return PJ_ECANCELLED;
        }
    }
    // Stamped before the codec is asked, so an attempt the codec turns down is still on record as
    // the last request.
    s->rc.last_key_request_ms = now;
    PJ_LOG(4, (s->name, "pjmedia_vid_stream_send_keyframe, reason %d", reason));
    /* Reason 1 lets the encoder answer with an LTRP; the others want a key. */
    if (pjmedia_vid_codec_request_keyframe(s->codec, reason) != PJ_SUCCESS)
        s->fb.device_keyframe_request = PJ_TRUE;
    s->fb.enforce_ltr_sampling = PJ_TRUE;
    if (reason == PJMEDIA_VID_KEYFRAME_FIR)
        s->rc.last_fir_answered_ms = now;
    return PJ_SUCCESS;
}

namespace {

// Copies the bytes out instead of casting the buffer, which avoids alignment trouble. T must be
// trivially copyable and the same type the publisher posted, because the size is taken from T.
template <class T> T payload_of(const pjmedia_event *ev)
{
    T v;
    pj_memcpy(&v, ev->data.buf, sizeof(v));
    return v;
}

pj_status_t on_transport_feedback(pjmedia_vid_stream *s)
{
    // Estimates exist for this purpose only when bandwidth estimation runs on the sending side;
    // otherwise the event is accepted and has no effect.
    if (!s->info.run_bwe_on_sender_side)
        return PJ_SUCCESS;
    vid_stream_rtcp_lock r(s);
    for (unsigned i = 0; i < s->rtcp_cnt; ++i) {
        pjmedia_rtcp_session *sess = s->rtcp[i];
        // Estimators and RTCP sessions are paired by index. A session without an estimator, or
        // whose estimator answers -1 for no estimate, keeps its previous value.
        if (!sess || !s->peer_bwe[i])
            continue;
        const pj_uint32_t bps = bwe_get_estimate(s->peer_bwe[i]);
        if (bps == (pj_uint32_t)-1)
            continue;
        /* The estimate stands for what the peer would have reported. */
        sess->rbe_to_send = bps;
        sess->stat.peer_rbe = bps;
    }
    return PJ_SUCCESS;
}

pj_status_t on_send_rtcp(pjmedia_vid_stream *s, const pjmedia_event *ev)
{
    const pj_uint8_t kind = ev->data.buf[0];
    pj_uint32_t flags;
    // An answer leaves SDES out regardless of configuration, whereas for a report the stream's
    // setting decides.
    if (kind == kSrtcAnswer)
        flags = VID_RTCP_SR_RR;
    else if (kind == kSrtcReport)
        flags = s->info.rtcp_fb.sr_rr_without_sdes ? VID_RTCP_SR_RR
                                                   : VID_RTCP_SR_RR | VID_RTCP_SDES;
    else {
        PJ_LOG(2, (s->name, "Error sending RTCP type=%u, error=%d", kind, PJ_ENOTFOUND));
        return PJ_ENOTFOUND;
    }
    const pj_status_t st = vid_stream_send_rtcp(s, flags, 0, 0, nullptr, 0, 0, PJ_TRUE);
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (s->name, "Error sending RTCP type=%u, error=%d", flags, st));
    return st;
}

pj_status_t on_zero_rate_sig(pjmedia_vid_stream *s, const pjmedia_event *ev)
{
    // A zero payload means there is nothing to add and is accepted silently.
    if (!payload_of<pj_uint32_t>(ev))
        return PJ_SUCCESS;
    vid_stream_lock enc(s->enc_mutex);
    // Moves the state from waiting to due and nothing else; vid_stream_update_zero_rate does the
    // adding. A stream that already has the signature is left as it is.
    if (s->zero_rate == kZeroRateStateWaitPeer) {
        s->zero_rate = kZeroRateStateShouldAdd;
        PJ_LOG(4, (s->name, "Stream handle PJMEDIA_EVENT_KO_SIG_EXT_UPDATED, state changed to "
                            "kZeroRateStateShouldAdd"));
    }
    return PJ_SUCCESS;
}

/* which 1: the LTR this side's decoder holds (sent to the peer); 0: the
 * peer's acknowledged one (read back by the all-LTRP logic). */
pj_status_t set_li_pair(pjmedia_vid_stream *s, const pjmedia_event *ev, int which)
{
    const pjmedia_vid_stream_ltr_event l = payload_of<pjmedia_vid_stream_ltr_event>(ev);
    vid_stream_lock enc(s->enc_mutex);
    // Needs an encoding channel with the extender, and one that is set to carry an index. In other
    // modes the pair is refused with PJ_EINVALIDOP.
    if (!s->enc || !s->enc->lt_ext || !s->enc->li_is_index)
        return PJ_EINVALIDOP;
    ltr_index_extender_set_pair(s->enc->lt_ext, l.index, l.rtp_id, which);
    return PJ_SUCCESS;
}

pj_status_t on_nack(pjmedia_vid_stream *s, const pjmedia_event *ev)
{
    const pjmedia_vid_stream_nack_event n = payload_of<pjmedia_vid_stream_nack_event>(ev);
    /* The publisher's count is outside input: never past the list. */
    const unsigned count = PJ_MIN((unsigned)n.count, VID_STREAM_NACK_MAX);
    // NACKs routed from the decoding stream go through the cache choice in answer_nack, with the
    // RTT word computed where the NACK arrived.
    return answer_nack(s, n.seq, count, n.rtt);
}

pj_status_t on_ltrp(pjmedia_vid_stream *s, const pjmedia_event *ev)
{
    const pjmedia_vid_stream_ltrp_event l = payload_of<pjmedia_vid_stream_ltrp_event>(ev);
    // The two flags are independent, so one event can acknowledge a decoder reference in value1
    // and an encoder reference in value2. No RTP id is known here, so 0 is passed.
    if (l.flags & PJMEDIA_VID_LTRP_ACK_DECODER)
        ack_ltr(s, PJMEDIA_DIR_DECODING, l.value1, 0);
    if (l.flags & PJMEDIA_VID_LTRP_ACK_ENCODER)
        ack_ltr(s, PJMEDIA_DIR_ENCODING, l.value2, 0);
    return PJ_SUCCESS;
}

pj_status_t on_npsi(pjmedia_vid_stream *s, const pjmedia_event *ev)
{
    pjmedia_vid_stream_npsr_event n = payload_of<pjmedia_vid_stream_npsr_event>(ev);
    // Capped a second time because the record now comes from an event and not straight from
    // take_requests.
    n.npsi.seq_count = PJ_MIN(n.npsi.seq_count, (pj_uint64_t)VID_STREAM_NACK_MAX);
    return vid_stream_process_npsi(s, &n.npsi, &n.strm_param, n.rtt);
}

pj_status_t on_subscription(pjmedia_vid_stream *s, const pjmedia_event *ev)
{
    const rtp_ext_subscription sub = payload_of<rtp_ext_subscription>(ev);
    vid_stream_lock enc(s->enc_mutex);
    // The extender belongs to the media session, so a missing channel, session or extender ends in
    // the same PJ_EINVALIDOP and log line.
    pjmedia_rtp_session *ses = s->enc ? s->enc->cur[VID_SES_MEDIA] : nullptr;
    rtp_extender *ext = ses ? ses->subscription_ext : nullptr;
    const pj_status_t st = ext ? stream_subscription_extender_update(ext, &sub) : PJ_EINVALIDOP;
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (s->name, "Cannot update stream subscription RTP extender on video encoding "
                            "channel"));
    return st;
}

// Switches the extension on for the media, resend and FEC sessions. Those absent or without the
// extender are skipped, so success does not prove that one was enabled.
pj_status_t on_peer_initial_bandwidth(pjmedia_vid_stream *s)
{
    vid_stream_lock enc(s->enc_mutex);
    if (!s->enc) {
        PJ_LOG(2, (s->name, "Video encoding channel is NULL. Cannot enable sending initial "
                            "bandwidth RTP extender"));
        return PJ_EINVALIDOP;
    }
    const int kinds[] = {VID_SES_MEDIA, VID_SES_OOB_NACK, VID_SES_FEC};
    for (int k : kinds) {
        pjmedia_rtp_session *ses = s->enc->cur[k];
        if (ses && ses->initial_bw_ext)
            initial_bandwidth_extender_set_enabled(ses->initial_bw_ext, PJ_TRUE);
    }
    return PJ_SUCCESS;
}

// Routes by event type. No lock is held across the switch; the handlers take the one they need,
// which keeps the order between "vid-encode" and the RTCP lock in their hands.
pj_status_t dispatch(pjmedia_vid_stream *s, const pjmedia_event *ev)
{
    switch (ev->type) {
    case PJMEDIA_EVENT_TRANSPORT_FEEDBACK:
        return on_transport_feedback(s);
    // The braces limit the lock to this case. A nonzero payload means paused and zero means
    // resumed.
    case PJMEDIA_EVENT_PVSC: {
        vid_stream_lock enc(s->enc_mutex);
        if (!s->enc)
            return PJ_EINVALIDOP;
        s->fb.peer_video_paused = payload_of<pj_uint32_t>(ev) != 0;
        return PJ_SUCCESS;
    }
    case PJMEDIA_EVENT_SEND_RTCP:
        return on_send_rtcp(s, ev);
    case PJMEDIA_EVENT_KO_SIG_EXT_UPDATED:
        return on_zero_rate_sig(s, ev);
    case PJMEDIA_EVENT_KEYFRAME_REQUESTED: {
        const auto k = payload_of<pjmedia_vid_stream_keyf_event>(ev);
        // A throttled request returns its non-success code to the publisher, so such a status is
        // not necessarily an error.
        return vid_stream_request_keyframe(s, k.throttle_type, k.reason);
    }
    case PJMEDIA_EVENT_LRLI:
        return set_li_pair(s, ev, 1);
    case PJMEDIA_EVENT_ALTR:
        return set_li_pair(s, ev, 0);
    case PJMEDIA_EVENT_NACK:
        return on_nack(s, ev);
    case PJMEDIA_EVENT_LTRP:
        return on_ltrp(s, ev);
    // The counterpart of the event act posts for an RPSI on a decoding stream; the reference is
    // acknowledged here on the encoder.
    case PJMEDIA_EVENT_LTRR: {
        const auto l = payload_of<pjmedia_vid_stream_ltr_event>(ev);
        ack_ltr(s, PJMEDIA_DIR_ENCODING, l.index, l.rtp_id);
        return PJ_SUCCESS;
    }
    case PJMEDIA_EVENT_NPSR:
        return on_npsi(s, ev);
    case PJMEDIA_EVENT_STREAM_SUBSCRIPTION_UPDATE:
        return on_subscription(s, ev);
    case PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH:
        return on_peer_initial_bandwidth(s);
    default:
        PJ_LOG(3, (s->name, "pjmedia_vid_stream_handle_event: unrecognized event %08X",
                   (unsigned)ev->type));
        return PJ_EUNKNOWN;
    }
}

} // namespace

// Entry point for events the call media routes to this stream. They are handled at once on the
// calling thread, and the handler's status is returned.
PJ_DEF(pj_status_t) pjmedia_vid_stream_handle_event(pjmedia_vid_stream *stream,
                                                    const pjmedia_event *event)
{
    if (!stream || !event)
        return PJ_EINVAL;
    return dispatch(stream, event);
}
