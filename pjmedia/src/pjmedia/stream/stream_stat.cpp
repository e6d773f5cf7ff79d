/* The statistics a running audio stream gives: its first RTCP session's,
 * its codec's with the FEC-prefix counts, its counters and the setting
 * its sessions are made with. */
#include "stream_ctl_int.h"

#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/stream/stream_ctl.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstdio>

using stream_ctl::Lock;
using stream_ctl::RtcpLock;
using stream_ctl::name_of;

namespace {

// Clamps a signed count before it goes into an unsigned field: 7 stays 7, while -5 becomes 0
// instead of wrapping to 4294967291.
pj_uint32_t non_negative(int v)
{
    return v > 0 ? (pj_uint32_t)v : 0;
}

/* The counters the call engine reads, from the session's record (whose
 * getter has already detached the debug files). */
void derive(pjmedia_stream_stat *out)
{
    // Source and destination are parts of the same record, so out->session must be filled before
    // this runs; only fields outside it are written here.
    const pjmedia_rtcp_stat &r = out->session;
    out->start_stamp = r.stat.start_ts;
    out->tx_pkt = non_negative(r.tx.rtp_pkt);
    out->tx_bytes = non_negative(r.tx.bytes);
    out->rx_pkt = non_negative(r.rx.rtp_pkt);
    out->rx_bytes = r.rx.bytes;
    out->rx_last_rtp_stamp = r.stat.last_rtp_rx_ts;
    out->rx_jitter_us = non_negative(r.rx.jitter.last);
    out->rx_loss_fraction = (pj_uint8_t)r.rx.fraction_lost_tx;
    out->pip_rx_pkt = r.rx.pip_pkt;
    out->rtt_us = non_negative(r.stat.rtt.last);

    pjmedia_stream_rtcp_stat &d = out->rtcp;
    // The tx half describes our sending as the far end reports it, so its figures come from
    // stat.peer, while the rx half below comes from what this side measured itself.
    d.tx.loss = r.stat.peer.cum_lost;
    d.tx.loss_period = r.stat.peer.loss_period;
    d.tx.jitter = r.stat.peer.jitter;
    d.tx.bwe_avg_bps = non_negative(r.stat.peer.remb.mean);
    // The stamps cross over: the tx half is as fresh as the last report received, the rx half as
    // the last report sent.
    d.tx.update_stamp = r.book.last_rx_report_ts;
    d.tx.update_count = non_negative(r.book.rx_report_count);
    d.rx.loss = r.rx.cum_lost;
    d.rx.dup = non_negative(r.rx.dup);
    d.rx.reorder = non_negative(r.rx.out_of_order);
    d.rx.loss_period = r.rx.gap_dur;
    d.rx.jitter = r.rx.jitter;
    d.rx.bwe_avg_bps = non_negative(r.rx.remb_tx.mean);
    d.rx.update_stamp = r.rx.last_tx_report_ts;
    d.rx.update_count = r.rx.tx_report_count;
    d.tx_send_errors = non_negative(r.tx.rtp_fail);
    d.rtt = r.stat.rtt;
}

// Common path of the three session getters. It zeroes the record, optionally adds the jitter
// buffer's state, copies the first RTCP session's record and lets derive() fill the rest from that
// copy. raw picks pjmedia_rtcp_get_stat2 over pjmedia_rtcp_get_stat, and who is the public
// caller's name for the log. With no session the result is PJ_EGONE, but the record has been
// zeroed by then and may already hold jitter-buffer state.
pj_status_t session_stat(const pjmedia_stream *s, pjmedia_stream_stat *out, bool raw,
                         pj_bool_t with_jb, const char *who)
{
    if (!s || !out)
        return PJ_EINVAL;
    pj_bzero(out, sizeof(*out));
    // The block ends the jitter-buffer hold before the RTCP lock is taken, so the two snapshots
    // come from slightly different moments.
    if (with_jb) {
        /* The jitter-buffer mutex comes before the RTCP mutex. */
        Lock jb(s->jb_mutex);
        // A missing buffer or a failed query is not an error; has_jb just stays false from the
        // zeroing, and callers must test it before reading out->jb.
        if (s->jb && pjmedia_jbuf_get_state(s->jb, &out->jb) == PJ_SUCCESS)
            out->has_jb = PJ_TRUE;
    }
    // Held to the return, so the session count that is checked still applies when rtcp[0] is read.
    RtcpLock rtcp(s);
    if (s->rtcp_cnt == 0) {
        PJ_LOG(3, (name_of(s), "%s: no RTCP session associated with this stream", who));
        return PJ_EGONE;
    }
    const pj_status_t st = raw ? pjmedia_rtcp_get_stat2(s->rtcp[0], &out->session)
                               : pjmedia_rtcp_get_stat(s->rtcp[0], &out->session);
    if (st != PJ_SUCCESS)
        return st;
    derive(out);
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_stream_get_stat(const pjmedia_stream *stream,
                                            pjmedia_stream_stat *out)
{
    return session_stat(stream, out, false, PJ_FALSE, "pjmedia_stream_get_stat");
}

// The caller chooses whether the jitter buffer is visited at all; without with_jb its mutex is
// never taken here.
PJ_DEF(pj_status_t) pjmedia_stream_get_stat2(const pjmedia_stream *stream,
                                             pjmedia_stream_stat *out, pj_bool_t with_jb)
{
    return session_stat(stream, out, true, with_jb, "pjmedia_stream_get_stat2");
}

// Adds the media, FEC and OOB NACK sequence numbers to the usual record. A stream with no encoding
// channel still succeeds, with those three fields as the session getter left them.
PJ_DEF(pj_status_t) pjmedia_stream_get_stat_with_seq(const pjmedia_stream *stream,
                                                     pjmedia_stream_stat *out)
{
    pj_status_t st = session_stat(stream, out, false, PJ_FALSE,
                                  "pjmedia_stream_get_stat_with_seq");
    if (st != PJ_SUCCESS || !stream->enc)
        return st;
    /* The next packet of a session takes tx_count + 1; the unfixed form
     * handed out the last one sent. */
    const pj_uint32_t ahead = stream->si.last_seqnum_offset_fix ? 1 : 0;
    const pjmedia_rtp_session *rtp = stream->enc->rtp;
    // The cast keeps the sum within RTP's 16-bit sequence space: a tx_count of 65535 with ahead at
    // 1 gives 65536, which is stored as 0.
    out->session.rtp_seq = (pj_uint16_t)(rtp[PJMEDIA_STREAM_RTP_MEDIA].tx_count + ahead);
    out->session.fec_seq = (pj_uint16_t)(rtp[PJMEDIA_STREAM_RTP_FEC].tx_count + ahead);
    out->session.nack_seq = (pj_uint16_t)(rtp[PJMEDIA_STREAM_RTP_OOB_NACK].tx_count + ahead);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) stream_reset_stat(pjmedia_stream *stream, pj_uint64_t stamp)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    {
        // Both locks are held together here, jitter buffer first and RTCP second; taking them the
        // other way round could deadlock with a thread that follows that order.
        Lock jb(s->jb_mutex);
        RtcpLock rtcp(s);
        // dir is compared whole, not as a bit, so a stream that also encodes is refused, as is one
        // with no session or several.
        if (s->dir == PJMEDIA_STREAM_DIR_DECODING && s->rtcp_cnt == 1) {
            (void)pjmedia_rtcp_reset_stat(s->rtcp[0]);
            // The jitter buffer is optional, and neither reset's result changes the success
            // returned.
            if (s->jb)
                (void)pjmedia_jbuf_reset_stat(s->jb);
            return PJ_SUCCESS;
        }
    }
    PJ_LOG(3, (name_of(s), "stream_reset_stat: no RTCP session associated with this stream"));
    return PJ_EINVALIDOP;
}

// Needs exactly one session; with none or several it gives 0, which a caller cannot tell from a
// true rate of 0.
PJ_DEF(pj_uint32_t) get_cur_rx_bitrate(pjmedia_stream *stream)
{
    if (!stream)
        return 0;
    RtcpLock rtcp(stream);
    return stream->rtcp_cnt == 1 ? pjmedia_rtcp_get_rx_bitrate(stream->rtcp[0]) : 0;
}

PJ_DEF(pj_uint32_t) pjmedia_stream_get_bwe_estimate(const pjmedia_stream *stream)
{
    if (!stream)
        return 0;
    // Both the stream's own bwe_stream and the estimator in its settings must be present;
    // otherwise 0 stands for no estimate.
    if (!stream->bwe_stream || !stream->si.bwe.bwe)
        return 0;
    return bwe_get_estimate(stream->si.bwe.bwe);
}

// Media position of the last decoded audio in milliseconds, plus the time passed since it was
// decoded. With last_decoded_ts 96000, 48 samples per ms, last_decoded_at 10000 and a current time
// of 10040, the result is 2000 + 40 = 2040.
PJ_DEF(pj_uint32_t) pjmedia_stream_get_elapsed_ms(const pjmedia_stream *stream,
                                                  pj_uint64_t now_stamp, pj_uint64_t stamp_freq)
{
    if (!stream)
        return 0;
    // A zero last_decoded_at means there is no decode to count from, and a zero samples_per_ms
    // would divide by zero below.
    if (!stream->last_decoded_at || !stream->samples_per_ms)
        return 0;
    const pj_uint64_t now = stream_int::now_ms(stream);
    // The values are unsigned, so a current time behind the last decode must give 0 rather than a
    // huge difference.
    const pj_uint64_t since = now > stream->last_decoded_at ? now - stream->last_decoded_at : 0;
    return (pj_uint32_t)(stream->last_decoded_ts / stream->samples_per_ms + since);
}

// Returns 1 when the first session was ended by a BYE or a set-up error, else 0. reason may be
// null and is written only when 1 is returned, so callers must not read it after a 0.
PJ_DEF(int) rtcp_bye_ko_call_terminated(const pjmedia_stream *stream, int *reason)
{
    if (!stream)
        return 0;
    RtcpLock rtcp(stream);
    if (stream->rtcp_cnt == 0)
        return 0;
    const pjmedia_rtcp_session *sess = stream->rtcp[0];
    /* A set-up error ends the call too, with its own value. */
    if (!sess->bye_terminated)
        return 0;
    // 1 marks the set-up error, 0 any other termination.
    if (reason)
        *reason = sess->bye_setup_error ? 1 : 0;
    return 1;
}

// dir is a set of direction bits: with both set, the receive and send prefix counts are both
// filled. Counts that do not apply stay 0 from the zeroing.
PJ_DEF(pj_status_t) pjmedia_stream_get_codec_stat(const pjmedia_stream *stream, unsigned dir,
                                                  pjmedia_stream_codec_stat *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    const pjmedia_stream *s = stream;
    pj_bzero(out, sizeof(*out));
    {
        /* The codec goes under this mutex at teardown; the receive path
         * counts its prefix frames under it. */
        Lock jb(s->jb_mutex);
        // get_stat is an optional codec operation, so both the codec and the pointer are tested,
        // under the mutex that keeps the codec alive through the call.
        if (!s->codec || !s->codec->op->get_stat) {
            PJ_LOG(3, (name_of(s), "codec stats query unsupported"));
            return PJ_EUNKNOWN;
        }
        const pj_status_t st = s->codec->op->get_stat(s->codec, dir, &out->codec);
        // A codec failure returns before any prefix count is added.
        if (st != PJ_SUCCESS)
            return st;
        if (s->si.prefix.fec_mode && (dir & PJMEDIA_STREAM_DIR_DECODING) && s->dec) {
            out->prefix_bytes_rcvd = s->rx.prefix.rx_bytes;
            out->prefix_frames_from_jb = s->rx.prefix_taken;
            out->prefix_frames_decoded = s->rx.prefix_decoded;
        }
    }
    if (s->si.prefix.fec_mode && (dir & PJMEDIA_STREAM_DIR_ENCODING) && s->enc) {
        out->prefix_bytes_sent = s->prefix_bytes;
        out->prefix_frames_sent = s->prefix_frames;
    }
    if (dir & PJMEDIA_STREAM_DIR_ENCODING)
        out->frames_per_packet = pjmedia_stream_get_frames_per_packet(s);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_nack_stat(const pjmedia_stream *stream,
                                                 pjmedia_stream_nack_stat *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    // With NACK off the call is refused and out is left untouched.
    if (!stream->si.nack.on)
        return PJ_EINVALIDOP;
    Lock jb(stream->jb_mutex);
    const pjmedia_stream_nack_count &n = stream->nack;
    out->req_pkts_sent = n.req_pkts_sent;
    out->req_pkts_recvd = n.req_pkts_recvd;
    out->retransmit_req = n.retransmit_req;
    out->retransmit_recvd = n.retransmit_recvd;
    out->retransmit_discard = n.retransmit_discard;
    out->retransmit_sent = n.retransmit_sent;
    out->retransmit_fail = n.retransmit_fail;
    return PJ_SUCCESS;
}

// Unlike the NACK getter this checks no setting, so valid pointers always give success.
PJ_DEF(pj_status_t) pjmedia_stream_get_rtx_stat(const pjmedia_stream *stream,
                                                pjmedia_stream_rtx_count *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    Lock jb(stream->jb_mutex);
    *out = stream->rtx;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_inband_fec_stat(const pjmedia_stream *stream,
                                                       pjmedia_stream_inband_fec_stat *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    Lock jb(stream->jb_mutex);
    out->encoded = stream->inband_fec_encoded;
    out->decoded = stream->inband_fec_decoded;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_dtx_stat(const pjmedia_stream *stream,
                                                pjmedia_stream_dtx_count *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    Lock jb(stream->jb_mutex);
    *out = stream->dtx;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_frame_loss_stat(const pjmedia_stream *stream,
                                                       pjmedia_stream_frame_loss *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    Lock jb(stream->jb_mutex);
    *out = stream->frame_loss;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_rx_fpp_stat(const pjmedia_stream *stream,
                                                   pjmedia_stream_rx_fpp_stat *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    // One hold covers all three copies, so a caller dividing frames by pkts uses a pair read
    // together.
    Lock jb(stream->jb_mutex);
    out->pkts = stream->rx_pkts;
    out->frames = stream->rx_frames;
    out->last = stream->last_rx_frames;
    return PJ_SUCCESS;
}

// Builds the setting in layers: zeroes, then the library defaults, then the stream's own values.
PJ_DEF(pj_status_t) pjmedia_stream_get_rtcp_setting(const pjmedia_stream *stream,
                                                    pjmedia_stream_rtcp_setting *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    const pjmedia_stream *s = stream;
    pj_bzero(out, sizeof(*out));
    pjmedia_rtcp_session_setting &r = out->rtcp;
    // Must come before the assignments below, which it would otherwise overwrite.
    pjmedia_rtcp_session_setting_default(&r);
    // Only the pointer is copied, so the setting must not be used after the stream's name is gone.
    r.name = s->name.ptr;
    // The precision limits how much of the name is read, so a longer one is cut to fit with its
    // terminator.
    std::snprintf(r.cname, sizeof(r.cname), "%.*s", (int)sizeof(r.cname) - 1, s->si.name);
    // Microseconds to whole milliseconds: 20000 gives 20, and a fraction is dropped.
    const unsigned packet_ms = s->port.info.fmt.det.aud.frame_time_usec / 1000;
    if (s->si.fmt.pt == PJMEDIA_STREAM_PT_G722) {
        /* Its RTP clock runs at half the sampling rate. */
        r.clock_rate = 8000;
        // 20 ms at the 8000 Hz clock, whatever packet_ms says.
        r.samples_per_frame = 160;
    } else {
        r.clock_rate = s->si.rtp_clock_khz * 1000;
        // Both values count RTP clock ticks: 48 kHz with 20 ms packets gives a rate of 48000 and
        // 960 per frame.
        r.samples_per_frame = s->si.rtp_clock_khz * packet_ms;
    }
    r.ssrc = s->si.tx.ssrc[PJMEDIA_STREAM_RTP_MEDIA];
    r.fec_ssrc = s->si.tx.ssrc[PJMEDIA_STREAM_RTP_FEC];
    out->oob_nack_ssrc = s->si.tx.ssrc[PJMEDIA_STREAM_RTP_OOB_NACK];
    out->media_time_base = s->si.media_time_base;
    // The timestamp is taken from the media session's template only when no media time base is
    // set; otherwise, or with no encoding channel, rtp_ts stays 0.
    if (!s->si.media_time_base && s->enc) {
        out->rtp_ts = stream_int::template_ts(&s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA]);
    }
    const pjmedia_stream_rtcp_block &b = s->si.rtcp;
    r.always_send_sr = b.always_send_sr;
    r.std_fb = b.std_fb;
    r.fb_fmt = b.fb_fmt;
    r.interval_loss = b.interval_loss;
    r.interval_ms = b.interval_ms;
    r.opt = b.opt;
    out->std_mode = s->si.std_mode;
    out->loss_info_ext = s->si.loss_info_ext;
    out->loss_info_ext_int_ms = s->si.loss_info_ext_int_ms;
    return PJ_SUCCESS;
}
