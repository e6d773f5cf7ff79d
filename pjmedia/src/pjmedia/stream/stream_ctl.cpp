/* Steering a running audio stream: mute, pause and resume, the info and
 * its updates, the codec parameters, the jitter-buffer state,
 * picture-in-picture, the ULPFEC and feedback settings and the RTCP
 * messages sent on request. */
#include "stream_ctl_int.h"

#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_report.h>
#include <pjmedia/rtcp/rtcp_tf.h>
#include <pjmedia/stream/stream_ctl.h>
#include <pjmedia/stream/stream_resend.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

using stream_ctl::Lock;
using stream_ctl::RtcpLock;
using stream_ctl::name_of;

// Sets a flag in the encoding channel and takes no lock. A stream without that channel gets
// PJ_EINVALIDOP, whereas pausing passes over a missing channel.
PJ_DEF(pj_status_t) pjmedia_stream_mute(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    if (!stream->enc)
        return PJ_EINVALIDOP;
    stream->enc->muted = 1;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_unmute(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    if (!stream->enc)
        return PJ_EINVALIDOP;
    stream->enc->muted = 0;
    return PJ_SUCCESS;
}

// A null stream or one without an encoding channel reads as not muted, so the answer alone does
// not show that audio can be sent.
PJ_DEF(pj_bool_t) pjmedia_stream_is_muted(const pjmedia_stream *stream)
{
    return stream && stream->enc && stream->enc->muted ? PJ_TRUE : PJ_FALSE;
}

// The direction is a bit mask and both bits may be set. A requested direction whose channel does
// not exist is skipped, and the call still succeeds.
PJ_DEF(pj_status_t) pjmedia_stream_pause(pjmedia_stream *stream, unsigned dir)
{
    if (!stream)
        return PJ_EINVAL;
    if ((dir & PJMEDIA_STREAM_DIR_ENCODING) && stream->enc)
        stream->enc->paused = 1;
    if ((dir & PJMEDIA_STREAM_DIR_DECODING) && stream->dec)
        stream->dec->paused = 1;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_resume(pjmedia_stream *stream, unsigned dir)
{
    if (!stream)
        return PJ_EINVAL;
    if ((dir & PJMEDIA_STREAM_DIR_ENCODING) && stream->enc)
        stream->enc->paused = 0;
    if ((dir & PJMEDIA_STREAM_DIR_DECODING) && stream->dec) {
        // The flag is cleared before the mutex is taken, and the jitter buffer is optional, so a
        // decoding channel without one still resumes.
        stream->dec->paused = 0;
        /* What was buffered before the pause is stale. */
        Lock lock(stream->jb_mutex);
        if (stream->jb)
            (void)pjmedia_jbuf_reset_partial(stream->jb);
    }
    return PJ_SUCCESS;
}

// Builds the same bit mask that pause and resume take, so the result can be passed back to resume.
// A null stream gives 0, as does one with nothing paused.
PJ_DEF(unsigned) pjmedia_stream_get_paused(const pjmedia_stream *stream)
{
    if (!stream)
        return 0;
    unsigned dir = 0;
    if (stream->enc && stream->enc->paused)
        dir |= PJMEDIA_STREAM_DIR_ENCODING;
    if (stream->dec && stream->dec->paused)
        dir |= PJMEDIA_STREAM_DIR_DECODING;
    return dir;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_info(const pjmedia_stream *stream,
                                            pjmedia_stream_info *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    // Held for the whole copy, so the caller does not get a mix of old and new fields while
    // pjmedia_stream_update_info writes under the same guard.
    stream_ctl::InfoGuard guard(stream);
    (void)pjmedia_stream_info_copy(out, &stream->si);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_jb_state(const pjmedia_stream *stream,
                                                pjmedia_jb_state *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    // Covers both the null test and the call, so the buffer cannot change between them under code
    // that holds this mutex.
    Lock lock(stream->jb_mutex);
    if (!stream->jb)
        return PJ_ENOTFOUND;
    return pjmedia_jbuf_get_state(stream->jb, out);
}

PJ_DEF(pj_status_t) pjmedia_stream_process_pip_mode(pjmedia_stream *stream, int mode)
{
    if (!stream)
        return PJ_EINVAL;
    // Reduced to 0 or 1, because the value is stored in the stream and in every RTCP session.
    const int on = mode ? 1 : 0;
    {
        // The inner scope drops the jitter-buffer mutex before the RTCP lock is taken, so the two
        // are not held together here.
        Lock lock(stream->jb_mutex);
        stream->pip_mode = on;
        if (stream->jb)
            (void)pjmedia_jbuf_set_pip_mode(stream->jb, on ? PJ_TRUE : PJ_FALSE);
    }
    RtcpLock rtcp(stream);
    for (unsigned i = 0; i < stream->rtcp_cnt; ++i)
        stream->rtcp[i]->pip_mode = (pj_uint32_t)on;
    return PJ_SUCCESS;
}

// Leaves picture-in-picture and also wipes its counters, unlike switching the mode off with
// pjmedia_stream_process_pip_mode, which keeps the session counters. The buffer and the sessions
// are handled one after the other, each under its own lock.
PJ_DEF(pj_status_t) pjmedia_stream_reset_pip(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    {
        Lock lock(stream->jb_mutex);
        stream->pip_mode = 0;
        if (stream->jb)
            (void)pjmedia_jbuf_reset_pip_stat(stream->jb);
    }
    RtcpLock rtcp(stream);
    for (unsigned i = 0; i < stream->rtcp_cnt; ++i) {
        pjmedia_rtcp_session *sess = stream->rtcp[i];
        sess->pip_mode = 0;
        // Packet, byte, loss and reorder counts go to zero together under the RTCP lock, so
        // figures derived from several of them do not mix two periods.
        sess->rx.pip_pkt = sess->rx.pip_bytes = sess->rx.pip_counted_bytes = 0;
        sess->rx.pip_lost = 0;
        sess->reorder.pip_received = sess->reorder.pip_expected = 0;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_stream_in_pip(const pjmedia_stream *stream)
{
    if (!stream)
        return PJ_FALSE;
    Lock lock(stream->jb_mutex);
    return stream->pip_mode ? PJ_TRUE : PJ_FALSE;
}

// The function and its user pointer are kept and called on later bitrate reads, so both must stay
// valid until replaced. A null function selects the system tick count. Set the clock before the
// first read: the time of the last read is kept across a change, and two clocks with different
// origins would give a wrong interval.
PJ_DEF(pj_status_t) pjmedia_stream_set_clock(pjmedia_stream *stream,
                                             pjmedia_stream_clock_fn *now_ms, void *user)
{
    if (!stream)
        return PJ_EINVAL;
    stream->clock = now_ms;
    stream->clock_user = user;
    return PJ_SUCCESS;
}

// Gives the average send rate in bits per second since the previous successful measurement, RTP
// and RTCP together. Each measurement restarts the byte counters, so two independent callers would
// shorten each other's interval.
PJ_DEF(pj_status_t) pjmedia_stream_get_tx_bitrate(pjmedia_stream *stream, pj_uint32_t *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    pj_uint64_t now;
    if (s->clock) {
        now = s->clock(s->clock_user);
    } else {
        pj_time_val tv;
        pj_gettickcount(&tv);
        now = (pj_uint64_t)tv.sec * 1000 + (pj_uint64_t)tv.msec;
    }
    const pj_uint32_t kMax = 50000;
    // The lowest rate reported depends on the voice state, 15000 while speaking and 10000
    // otherwise.
    const pj_uint32_t floor = s->tx_voice_state == PJMEDIA_STREAM_VOICE_SPEAKING ? 15000 : 10000;
    // The first read has no earlier point to measure from. It sets the starting time, clears the
    // counters and hands out 15000 together with PJ_EINVAL, so the output is filled in despite the
    // status.
    if (!s->rate_clock_started) {
        s->rate_clock_started = 1;
        s->rate_read_at = now;
        s->rtp_bytes_since = s->rtcp_bytes_since = 0;
        s->last_tx_bitrate = 15000;
        *out = 15000;
        return PJ_EINVAL;
    }
    // A clock that went backwards is treated as no time passed; unsigned subtraction would
    // otherwise give a huge interval.
    const pj_uint64_t elapsed = now > s->rate_read_at ? now - s->rate_read_at : 0;
    if (elapsed == 0) {
        /* Two reads in the same millisecond: nothing to divide by. */
        *out = s->last_tx_bitrate;
        return PJ_SUCCESS;
    }
    const pj_uint64_t bytes = s->rtp_bytes_since + s->rtcp_bytes_since;
    // The factor 8000 is 8 bits times 1000 ms: 4000 bytes in 1000 ms give 32000. Over the same
    // time 1000 bytes give 8000, raised to the floor, and 10000 bytes give 80000, cut to 50000.
    pj_uint64_t bps = bytes * 8000 / elapsed;
    if (bps < floor)
        bps = floor;
    if (bps > kMax)
        bps = kMax;
    // Counters and read time must move together, or the next rate would divide bytes by the wrong
    // interval.
    s->rtp_bytes_since = s->rtcp_bytes_since = 0;
    s->rate_read_at = now;
    s->last_tx_bitrate = (pj_uint32_t)bps;
    *out = (pj_uint32_t)bps;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_rtcp_interval(pjmedia_stream *stream, unsigned ms)
{
    if (!stream || ms < 1 || ms > 30000)
        return PJ_EINVAL;
    // Kept in RTP clock ticks rather than milliseconds: 5000 ms at 48 kHz is stored as 240000. The
    // range check above limits the product as well as the interval.
    stream->rtcp_interval = ms * stream->si.rtp_clock_khz;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_jb_min_delay(pjmedia_stream *stream, unsigned ms,
                                                    unsigned cap)
{
    if (!stream)
        return PJ_EINVAL;
    Lock lock(stream->jb_mutex);
    if (!stream->jb)
        return PJ_ENOTSUP;
    pj_uint64_t delay = 0;
    // A zero request, or one at or above the cap, leaves the delay at 0. Otherwise the length of
    // the last received packet's frames is added and the sum is cut to the cap: 100 ms plus 3
    // frames of 20 ms is 160, or 150 with a cap of 150.
    if (ms > 0 && ms < cap) {
        // Widened to 64 bits before adding and multiplying, so the comparison with the cap sees
        // the true sum.
        delay = (pj_uint64_t)ms +
                (pj_uint64_t)stream->codec_param.info.frm_ptime * stream->last_rx_frames;
        if (delay > cap)
            delay = cap;
    }
    return pjmedia_jbuf_set_min_delay(stream->jb, (unsigned)delay);
}

// Gives at least 1, even for a null stream or a count not yet set, so callers can divide by it.
PJ_DEF(unsigned) pjmedia_stream_get_frames_per_packet(const pjmedia_stream *stream)
{
    return stream && stream->frames_per_packet ? stream->frames_per_packet : 1;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_rtx_resend_interval(pjmedia_stream *stream, unsigned ms)
{
    if (!stream)
        return PJ_EINVAL;
    // Stored in milliseconds as given, without a range check; zero is accepted.
    stream->resend_interval_ms = ms;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_fast_ramp_enabled(pjmedia_stream *stream, pj_bool_t on)
{
    if (!stream)
        return PJ_EINVAL;
    stream->fast_ramp_on = on ? 1 : 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_remb_cap_kbps(pjmedia_stream *stream, unsigned kbps)
{
    if (!stream)
        return PJ_EINVAL;
    // Stored in kbps as given, while the bitrate read above works in bits per second.
    stream->remb_cap_kbps = kbps;
    return PJ_SUCCESS;
}

/* ---- Info and codec ------------------------------------------------- */

PJ_DEF(pj_status_t) pjmedia_stream_update_info(pjmedia_stream *stream,
                                               const pjmedia_stream_info *info, unsigned mask)
{
    if (!stream || !info)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    pjmedia_stream_info &si = s->si;
    bool mtu_changed = false;
    {
        /* Readers copy the info whole under its flag. */
        stream_ctl::InfoGuard guard(s);
        // Each mask bit selects one group of fields. Groups without their bit keep their present
        // values, so the caller needs to fill in just the parts it names.
        if (mask & PJMEDIA_STREAM_INFO_RTCP_OPT)
            si.rtcp_opt = info->rtcp_opt;
        if (mask & PJMEDIA_STREAM_INFO_SFU)
            si.sfu_mode = info->sfu_mode;
        if (mask & PJMEDIA_STREAM_INFO_NACK)
            si.nack.on = info->nack.on;
        // Ignored for a stream that does not encode, since the derived size is used for outgoing
        // packets.
        if ((mask & PJMEDIA_STREAM_INFO_MTU) && (s->dir & PJMEDIA_STREAM_DIR_ENCODING)) {
            // Compared before the new values are stored. The address family counts too, because
            // IPv4 and IPv6 headers differ in size and change the room left for the payload.
            mtu_changed = si.mtu != info->mtu || si.af != info->af;
            si.mtu = info->mtu;
            si.af = info->af;
            if (mtu_changed)
                s->enc_mtu = pjmedia_stream_encode_mtu(si.mtu, si.af);
        }
        if (mask & PJMEDIA_STREAM_INFO_PREFIX) {
            // A mode of 0 is stored as 1, so this path does not leave the mode at zero.
            si.prefix.fec_mode = info->prefix.fec_mode ? info->prefix.fec_mode : 1;
            si.prefix.fec_frames = info->prefix.fec_frames;
            si.prefix.fec_pkts = info->prefix.fec_pkts;
            si.prefix.fec_nack = info->prefix.fec_nack;
        }
        if (mask & PJMEDIA_STREAM_INFO_RTCP_EVENTS)
            si.rtcp_stat_events = info->rtcp_stat_events;
    }
    // Logged after the guard is released, so readers of the info do not wait for the log.
    if (mtu_changed)
        PJ_LOG(4, (name_of(s), "change_encode_mtu = %d, subtracted IP and UDP header",
                   (int)s->enc_mtu));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_modify_codec_param(pjmedia_stream *stream,
                                                      const pjmedia_codec_param *param)
{
    if (!stream || !param)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    // Work on a copy, as the frame count is altered below and the caller's parameters are const.
    pjmedia_codec_param p = *param;
    const unsigned asked = param->setting.frm_per_pkt;
    // Held to the end, keeping the codec, the frame count and the stored parameters in step. The
    // RTCP lock is taken inside it, so code holding the RTCP lock must not wait for this mutex, or
    // the two could deadlock.
    Lock lock(s->jb_mutex);
    if (!s->codec || !s->codec->op->modify)
        return PJ_ENOTSUP;
    if (asked) {
        // The codec's own figure is the upper bound, with 1 standing in when it is zero. Asking
        // for 5 with a bound of 3 gives 3; asking for 0 skips this block and leaves the count as
        // it is.
        const unsigned max = s->codec_param.info.frm_per_pkt ? s->codec_param.info.frm_per_pkt
                                                             : 1;
        const unsigned fpp = asked < max ? asked : max;
        s->frames_per_packet = (pj_uint8_t)fpp;
        {
            RtcpLock rtcp(s);
            if (s->rtcp_cnt)
                s->rtcp[0]->frames_per_packet = fpp;
        }
        /* The stream packs the frames itself. */
        p.setting.frm_per_pkt = 1;
    }
    const pj_status_t st = s->codec->op->modify(s->codec, &p);
    if (st != PJ_SUCCESS)
        return st;
    // Just the DTX bit is taken over from the request, and only once the codec has accepted the
    // change. Other flags in the stored parameters stay as they were.
    s->codec_param.setting.flags = (s->codec_param.setting.flags & ~PJMEDIA_CODEC_DTX) |
                                   (param->setting.flags & PJMEDIA_CODEC_DTX);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_get_codec_param(const pjmedia_stream *stream,
                                                   pjmedia_codec_param *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    // The same mutex pjmedia_stream_modify_codec_param holds, so the structure is copied whole
    // between two changes.
    Lock lock(stream->jb_mutex);
    *out = stream->codec_param;
    return PJ_SUCCESS;
}

/* ---- ULPFEC and feedback -------------------------------------------- */

PJ_DEF(pj_status_t) pjmedia_stream_enable_sending_fec(pjmedia_stream *stream, pj_bool_t on)
{
    if (!stream)
        return PJ_EINVAL;
    Lock oob(stream->oob_mutex);
    stream->si.ulpfec_send_on = on ? 1 : 0;
    // The sender is not reset here; a pending flag is raised under the mutex instead. Switching
    // off, or switching on without a sender, leaves that flag untouched.
    if (on && stream->fec_sender)
        stream->fec_reset_pending = 1;
    PJ_LOG(4, (name_of(stream), "pjmedia_stream_enable_sending_fec: %d", on ? 1 : 0));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_fec_params(pjmedia_stream *stream, float rate,
                                                  pj_uint8_t max_pkts, pj_uint8_t min_pkts)
{
    if (!stream)
        return PJ_EINVAL;
    Lock oob(stream->oob_mutex);
    // Parameters are refused until a sender exists. After that they are stored unchecked and
    // marked as changed, all under one lock, so rate and packet limits are seen as one set.
    if (!stream->fec_sender)
        return PJ_EINVAL;
    stream->fec_param.rate = rate;
    stream->fec_param.max_frames = max_pkts;
    stream->fec_param.min_fec_pkts = min_pkts;
    stream->fec_param_changed = 1;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_transport_feedback_stores(pjmedia_stream *stream,
                                                                 tfb_store *rx, tfsb_store *tx)
{
    if (!stream)
        return PJ_EINVAL;
    // The stores are kept by pointer and used by pjmedia_stream_send_rtcp_tf under this lock. They
    // must stay valid while set; a null receive store makes that call return PJ_EINVALIDOP.
    RtcpLock rtcp(stream);
    stream->tf_rx_store = rx;
    stream->tf_tx_store = tx;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_set_flow_control_params(pjmedia_stream *stream,
                                                           pj_uint32_t bitrate,
                                                           pj_uint16_t max_width, pj_uint16_t fps)
{
    if (!stream)
        return PJ_EINVAL;
    RtcpLock rtcp(stream);
    // The parameters go to the first RTCP session, so at least one must exist.
    if (stream->rtcp_cnt == 0)
        return PJ_EINVALIDOP;
    return pjmedia_rtcp_set_flow_control_params(stream->rtcp[0], PJ_FALSE, bitrate, max_width,
                                                fps);
}

PJ_DEF(pj_status_t) pjmedia_stream_set_tf_fraction_lost(pjmedia_stream *stream, float ratio)
{
    if (!stream)
        return PJ_EINVAL;
    RtcpLock rtcp(stream);
    // Without a session there is nowhere to keep the ratio, and the call reports it as ignored
    // rather than as an error in the arguments.
    if (stream->rtcp_cnt == 0)
        return PJ_EIGNORED;
    stream->rtcp[0]->tf.plr = ratio;
    return PJ_SUCCESS;
}

namespace {

/* The stream's RTCP buffer down the transport; under the RTCP mutex. */
pj_status_t send_rtcp_buf(pjmedia_stream *s, pj_size_t len)
{
    pjmedia_transport *tp = s->transport;
    if (!tp || !tp->op || !tp->op->send_rtcp)
        return PJ_EINVALIDOP;
    const pj_status_t st = tp->op->send_rtcp(tp, s->rtcp_pkt, len);
    // Counted only after the transport accepted the packet, with the IP and UDP headers added, so
    // the count reflects what goes over the network and not just the RTCP bytes.
    if (st == PJ_SUCCESS)
        stream_int::count_rtcp(s, len + PJMEDIA_STREAM_IP_UDP_BYTES);
    return st;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_stream_send_rtcp_tf(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    // Held from building to sending, because the packet is built in the stream's shared RTCP
    // buffer and another sender could overwrite it in between.
    RtcpLock rtcp(s);
    if (s->rtcp_cnt == 0) {
        /* Nobody to tell: what was kept for the feedback is stale. */
        if (s->tf_rx_store || s->tf_tx_store)
            (void)tfb_stores_reset(s->tf_rx_store, s->tf_tx_store);
        return PJ_EINVALIDOP;
    }
    if (!s->tf_rx_store || !s->rtcp_pkt)
        return PJ_EINVALIDOP;
    // Passed in as the buffer's capacity and read back as the packet's length.
    pj_size_t len = PJMEDIA_STREAM_RTCP_BUF;
    pj_status_t st = pjmedia_rtcp_build_rtcp_tf(s->rtcp[0], s->rtcp_pkt, &len, s->tf_rx_store);
    // Nothing to send is not a success: an empty packet built without error is turned into
    // PJ_EIGNORED, while other statuses pass through.
    if (st == PJ_EIGNORED || len == 0)
        return st == PJ_SUCCESS ? PJ_EIGNORED : st;
    const pj_status_t sent = send_rtcp_buf(s, len);
    // A transport failure takes precedence; otherwise the caller sees the builder's own status.
    return sent != PJ_SUCCESS ? sent : st;
}

PJ_DEF(pj_status_t) send_bwe_reset(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    RtcpLock rtcp(s);
    // Starts as a failure, so a missing buffer or a session count other than one reaches the log
    // and the caller without a separate branch.
    pj_status_t st = PJ_EINVALIDOP;
    if (s->rtcp_cnt == 1 && s->rtcp_pkt) {
        pj_size_t len = PJMEDIA_STREAM_RTCP_BUF;
        st = pjmedia_rtcp_build_rtcp_remb_rst(s->rtcp[0], s->rtcp_pkt, &len);
        if (st == PJ_SUCCESS)
            st = send_rtcp_buf(s, len);
    }
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (name_of(s), "Error sending REMB reset: %d", st));
    return st;
}

PJ_DEF(pj_status_t) pjmedia_stream_associate_vorn_media_control_session(pjmedia_stream *stream,
                                                                        void *session)
{
    if (!stream)
        return PJ_EINVAL;
    // In SFU mode a session is required. Otherwise null is accepted and clears the pointer, which
    // is stored as given.
    if (stream->si.sfu_mode && !session)
        return PJ_EINVAL;
    stream->sfu_ctl = session;
    return PJ_SUCCESS;
}
