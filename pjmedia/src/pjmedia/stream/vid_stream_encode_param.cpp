/* The video stream's encoder changes, encoder MTU, send hook and zero-rate
 * signature.
 *
 * Rate control and the transport stage their changes under "vid-encode";
 * the encoding thread applies them between frames, so the codec never
 * changes in the middle of a frame. */
#include "vid_stream_int.h"

#include <pj/assert.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

// The fixed RTP header is 12 bytes. The IP constants below add the 8-byte UDP header to a 20-byte
// IPv4 or 40-byte IPv6 header.
const unsigned kRtpHdr = 12;
const unsigned kDefaultMtu = 1470;
const unsigned kIpv4Udp = 28;
const unsigned kIpv6Udp = 48;
// Callers must pass this same number for IPv6. Every other address family value is charged the
// IPv4 overhead.
const int kAfInet6 = 23;
/* Room the stream keeps for what rides behind a payload. */
const unsigned kReservePayload = 60;
const unsigned kNoChannelExtHdr = 4;

/* Payload types and key-frame throttles by encoded format. */
struct fmt_defaults
{
    // Matched against the encoded format id, not the raw one that the port carries.
    pj_uint32_t fmt_id;
    unsigned pt;
    pj_uint32_t keyframe_throttle_ms;
};
const fmt_defaults kFmtDefaults[] = {
    {PJMEDIA_FORMAT_H264, 97, 1000},
    {PJMEDIA_FORMAT_H265, 101, 1000},
    {PJMEDIA_FORMAT_VP8, 102, 400},
    {PJMEDIA_FORMAT_VP9, 104, 400},
};

/* The extension bytes the media session would add to its next packet. */
unsigned media_ext_hdr_len(pjmedia_vid_stream *s)
{
    // With no media session to ask, four bytes are set aside so that an MTU computed before the
    // channel exists still leaves some room.
    if (!s->enc || !s->enc->cur[VID_SES_MEDIA])
        return kNoChannelExtHdr;
    // The length goes in as the bare header and comes back grown by whatever extensions the
    // session would write, so the difference is the extension size. A session that adds nothing
    // yields 0.
    int hdr = PJMEDIA_RTP_HDR_LEN;
    (void)pjmedia_rtp_prepare_ext_header(s->enc->cur[VID_SES_MEDIA], &hdr);
    return hdr > PJMEDIA_RTP_HDR_LEN ? (unsigned)(hdr - PJMEDIA_RTP_HDR_LEN) : 0;
}

bool same_format(const pjmedia_format &a, const pjmedia_format &b)
{
    // Compares raw bytes, so a field left unset or differing padding also counts as a change. Both
    // sides should be copies of fully initialised formats.
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

} // namespace

// Turns a path MTU into the payload size for the encoder. An input of 1470 on IPv4 with 4
// extension bytes and no FEC gives 1458 - (4 + 28 + 60) = 1366, and on IPv6 1346.
unsigned vid_stream_encode_mtu_of(unsigned mtu, unsigned ext_hdr_len, int af,
                                  unsigned fec_overhead)
{
    const unsigned ip = af == kAfInet6 ? kIpv6Udp : kIpv4Udp;
    // Values up to 100 or above 1470 are treated as unusable and replaced by the default rather
    // than clamped to the nearest limit.
    unsigned v = (mtu > 100 && mtu <= kDefaultMtu) ? mtu - kRtpHdr : kDefaultMtu - kRtpHdr;
    const unsigned cut = ext_hdr_len + ip + fec_overhead + kReservePayload;
    // The subtraction is unsigned, so it is guarded against wrapping. An MTU of 101 leaves 89
    // against a cut of 92 and yields 0.
    return v > cut ? v - cut : 0;
}

// Stages the MTU and leaves the codec alone; vid_stream_apply_pending_encode_param hands it over
// later. A second call before that replaces the first value.
pj_status_t vid_stream_change_encode_mtu(pjmedia_vid_stream *stream, unsigned mtu, int af)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_vid_stream *s = stream;
    vid_stream_lock enc(s->enc_mutex);
    PJ_LOG(4, (s->name, "change_encode_mtu input = %d", (int)mtu));
    const unsigned ext = media_ext_hdr_len(s);
    unsigned fec_overhead = 0;
    if (s->fec.mode != 0) {
        // "vid-encode" is already held here, so code that needs both mutexes must take the FEC one
        // second. Without a sender that can state its overhead, the ULPFEC maximum is assumed.
        vid_stream_lock fec(s->fec_mutex);
        pjmedia_rtp_fec_sender *fs = s->fec_sender;
        fec_overhead = fs && fs->op && fs->op->max_overhead ? fs->op->max_overhead(fs)
                                                            : ULPFEC_MAX_OVERHEAD;
    }
    /* Each deduction logged on its own, as the path's MTU is read back
     * from the log when packets do not get through. */
    int v = (mtu > 100 && mtu <= kDefaultMtu) ? (int)(mtu - kRtpHdr) : (int)(kDefaultMtu - kRtpHdr);
    PJ_LOG(4, (s->name, "change_encode_mtu = %d, subtracted RTP hdr", v));
    v -= (int)ext;
    PJ_LOG(4, (s->name, "change_encode_mtu = %d, subtracted RTP hdr extension", v));
    v -= (int)(af == kAfInet6 ? kIpv6Udp : kIpv4Udp);
    PJ_LOG(4, (s->name, "change_encode_mtu = %d, subtracted IP and UDP header", v));
    if (s->fec.mode != 0) {
        v -= (int)fec_overhead;
        PJ_LOG(4, (s->name, "change_encode_mtu = %d, subtracted FEC header", v));
    }
    v -= (int)kReservePayload;
    PJ_LOG(4, (s->name, "change_encode_mtu = %d, subtracted PJMEDIA_STREAM_RESV_PAYLOAD_LEN", v));
    // The signed running value serves the log and can drop below zero. The staged value is
    // computed again by the helper, which stops at 0.
    s->tx.mtu = vid_stream_encode_mtu_of(mtu, ext, af, fec_overhead);
    s->tx.has_mtu = PJ_TRUE;
    return PJ_SUCCESS;
}

// The three structures are copied as one set under the mutex, so the encoding thread cannot see a
// new format beside old parameters. A later call overwrites a set that has not been applied yet.
PJ_DEF(pj_status_t) pjmedia_vid_stream_set_pending_encode_param(
    pjmedia_vid_stream *stream, const pjmedia_format *enc_fmt,
    const vid_common_params_t *common_param, const vid_encoder_params_t *encoder_param)
{
    PJ_ASSERT_RETURN(stream && enc_fmt && common_param && encoder_param, PJ_EINVAL);
    vid_stream_lock enc(stream->enc_mutex);
    stream->tx.fmt = *enc_fmt;
    stream->tx.common_param = *common_param;
    stream->tx.encoder_param = *encoder_param;
    stream->tx.has_fmt = PJ_TRUE;
    return PJ_SUCCESS;
}

// A staged dropper switch does not trigger an apply by itself. It waits until a format or MTU
// change is pending and takes effect if the codec accepts that change.
pj_status_t vid_stream_set_pending_frame_dropper(pjmedia_vid_stream *stream, pj_bool_t on)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    vid_stream_lock enc(stream->enc_mutex);
    stream->tx.pending_dropper_on = on ? PJ_TRUE : PJ_FALSE;
    stream->tx.has_pending_dropper = PJ_TRUE;
    return PJ_SUCCESS;
}

// Called from the encoding thread between frames. Writes the staged values into the live
// parameters, offers them to the codec, then either brings the stream state into line or rolls
// back. PJ_EIGNORED may mean that nothing was pending.
pj_status_t vid_stream_apply_pending_encode_param(pjmedia_vid_stream *stream)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_vid_stream *s = stream;
    pjmedia_vid_codec_param *p = s->param;
    if (!p) {
        PJ_LOG(2, (s->name, "Error: stream->info.encoder_param is NULL"));
        return PJ_EBUG;
    }
    vid_stream_lock enc(s->enc_mutex);
    if (!s->tx.has_fmt && !s->tx.has_mtu)
        return PJ_EIGNORED;
    if (!s->tx.has_fmt) {
        /* Only the MTU changes. */
        s->tx.fmt = p->enc_fmt;
        s->tx.common_param = p->common_param;
        s->tx.encoder_param = p->encoder_param;
    }

    // Snapshot for the rollback and for the comparisons after a success. raw_fmt_id is saved
    // although nothing here assigns it, because the modify call may change it.
    const pjmedia_format old_fmt = p->enc_fmt;
    const pj_uint32_t old_raw = p->raw_fmt_id;
    const vid_common_params_t old_common = p->common_param;
    const vid_encoder_params_t old_encoder = p->encoder_param;
    const unsigned old_mtu = p->enc_mtu;
    const pj_bool_t old_dropper = s->tx.dropper_on;

    p->enc_fmt = s->tx.fmt;
    p->common_param = s->tx.common_param;
    p->encoder_param = s->tx.encoder_param;
    // Without a staged MTU the codec keeps its current one.
    if (s->tx.has_mtu)
        p->enc_mtu = PJ_MIN(s->tx.mtu, (unsigned)PJMEDIA_VID_CODEC_MAX_MTU);
    pj_status_t st = pjmedia_vid_codec_modify(s->codec, p);

    if (st != PJ_SUCCESS) {
        if (st == VID_STREAM_ENC_MODIFY_FAILED || st == VID_STREAM_ENC_FATAL)
            (void)vid_stream_post_event(s, PJMEDIA_EVENT_VIDEO_ENCODE_FATAL_ERROR, nullptr, 0,
                                        PJ_TRUE, nullptr);
        // The old values go back before the second modify call, which is what returns the codec to
        // its former setup. PJ_EIGNORED restores the parameters too, but is not counted as a
        // failure and needs no second call.
        p->enc_fmt = old_fmt;
        p->raw_fmt_id = old_raw;
        p->common_param = old_common;
        p->encoder_param = old_encoder;
        p->enc_mtu = old_mtu;
        if (st != PJ_EIGNORED) {
            PJ_LOG(4, (s->name, "pjmedia_vid_codec_modify failed: %d", st));
            ++s->tx.modify_failures;
            if (pjmedia_vid_codec_modify(s->codec, p) != PJ_SUCCESS)
                PJ_LOG(2, (s->name, "pjmedia_vid_codec_modify failed to revert encode format"));
        }
    } else {
        // Read after the modify call, so it includes adjustments the codec made to the parameters.
        const pjmedia_format nf = p->enc_fmt;
        if (s->enc) {
            s->enc->port.info.fmt = nf;
            // The port takes unencoded frames, so its format keeps the new details but carries the
            // raw id.
            s->enc->port.info.fmt.id = p->raw_fmt_id;
        }
        // A format missing from the table keeps the previous payload type and key-frame throttle.
        for (const fmt_defaults &d : kFmtDefaults) {
            if (d.fmt_id != nf.id)
                continue;
            if (s->enc)
                s->enc->pt = d.pt;
            s->keyframe_throttle_ms = d.keyframe_throttle_ms;
        }
        /* The time-weighted statistics close on the format they ran with. */
        p->enc_fmt = old_fmt;
        // The call receives just the stream and finds the format through s->param, hence the brief
        // swap around it.
        vid_stream_stat_close_format(s);
        p->enc_fmt = nf;

        if (s->tx.has_pending_dropper)
            s->tx.dropper_on = s->tx.pending_dropper_on;
        if (s->dropper && s->tx.dropper_on) {
            const pj_uint32_t avg = nf.det.vid.avg_bps;
            // The dropper's history is cleared on the switch from off to on. While it stays on, it
            // just receives the new rates, so a bitrate change does not lose its state.
            if (!old_dropper) {
                PJ_LOG(4, (s->name, "resetting frame dropper, avg_bps at %dbps", (int)avg));
                (void)vid_frame_dropper_reset(s->dropper);
            }
            const float in_fps = s->tx.in_fps.denum
                                     ? (float)s->tx.in_fps.num / (float)s->tx.in_fps.denum
                                     : 0.0f;
            (void)vid_frame_dropper_set_rates(s->dropper, (float)avg, in_fps);
        }
        const pjmedia_ratio fps = nf.det.vid.fps;
        /* Formats with a zero frame-rate term keep the old timing. */
        if (fps.num > 0 && fps.denum > 0) {
            // The product is formed in 64 bits to avoid overflow. At a 90000 Hz clock, 30000/1001
            // fps gives a step of 3003 and a frame time of 33 ms, both rounded down.
            s->ts_step = (pj_uint32_t)((pj_uint64_t)s->info.codec_info.clock_rate * fps.denum /
                                       fps.num);
            s->frame_ms = (pj_uint32_t)(1000ull * fps.denum / fps.num);
        }
        const bool size_changed = nf.det.vid.size.w != old_fmt.det.vid.size.w ||
                                  nf.det.vid.size.h != old_fmt.det.vid.size.h;
        // The packet count of the last LTRP describes frames of the old size, so it is dropped
        // when the stream is configured for that.
        if (s->info.strm_param.rst_ltrp_size_on_res_switch && size_changed)
            s->tx.last_frame_pkts[VID_FRAME_LTRP] = 0;
        if (nf.id == PJMEDIA_FORMAT_VP8 && old_fmt.id == PJMEDIA_FORMAT_VP8 && size_changed)
            PJ_LOG(4, (s->name, "resolution changed, resetting psnr moving averages..."));
        else if (old_fmt.id == PJMEDIA_FORMAT_VP8 && nf.id != PJMEDIA_FORMAT_VP8)
            PJ_LOG(4, (s->name, "encode format changed to non vp8, resetting psnr moving "
                                "averages..."));
        vid_stream_stat_encoder_changed(s, &old_fmt, &nf);
    }
    // The staged change is consumed on failure as well, so a rejected format is not retried for
    // every frame. Whoever wants it must stage it again.
    s->tx.has_fmt = PJ_FALSE;
    s->tx.has_mtu = PJ_FALSE;
    s->tx.has_pending_dropper = PJ_FALSE;
    // Worked out while the mutex still protects the parameters; the event is posted after the
    // unlock. A change of MTU alone posts nothing unless the codec altered the format.
    const bool changed = st == PJ_SUCCESS &&
                         (p->raw_fmt_id != old_raw || !same_format(p->enc_fmt, old_fmt));
    enc.unlock();
    if (changed && s->enc)
        (void)vid_stream_post_event(s, PJMEDIA_EVENT_ENC_FMT_CHANGED, nullptr, 0, PJ_TRUE,
                                    &s->enc->port);
    return st;
}

void vid_stream_on_packet_sent(void *user_data, const void *pkt, pj_size_t size, int pt)
{
    pjmedia_vid_stream *s = static_cast<pjmedia_vid_stream *>(user_data);
    // The length check guarantees the 12 header bytes that are picked apart below.
    if (!s || !pkt || size < PJMEDIA_RTP_HDR_LEN || !s->enc)
        return;
    /* 'g' is 103, the FEC payload type the call media gives. */
    const bool fec = pt == 'g' || (unsigned)pt == s->info.tx_fec_pt;
    pjmedia_rtp_session *ses = s->enc->cur[fec ? VID_SES_FEC : VID_SES_MEDIA];
    if (!ses)
        return;
    /* The packet is the stream's own buffer on its way down. */
    pj_uint8_t *b = static_cast<pj_uint8_t *>(const_cast<void *>(pkt));
    (void)pjmedia_rtp_on_sent(ses, b, size);

    tfsb_store *store = s->tfb_tx;
    if (!store)
        return;
    // When the standard transport-wide sequence numbers are in use, FEC packets stay out of the
    // feedback store.
    const bool tsn = s->info.standard_formats && s->info.transport_seq_num;
    if (tsn && fec)
        return;
    pj_timestamp now;
    (void)meter_clock_now(&now);
    pj_uint16_t tw = 0;
    // RTP fields are big-endian: the SSRC is in bytes 8 to 11 and the sequence number in bytes 2
    // and 3, so 0x12 0x34 reads as 0x1234. The top bit of byte 1 is the marker.
    const pj_uint32_t ssrc = ((pj_uint32_t)b[8] << 24) | ((pj_uint32_t)b[9] << 16) |
                             ((pj_uint32_t)b[10] << 8) | b[11];
    const pj_uint16_t seq = (pj_uint16_t)((b[2] << 8) | b[3]);
    if (tfsb_store_add_sent_packet(store, ssrc, seq, size, (b[1] & 0x80) ? 1u : 0u, &now, &tw) !=
            PJ_SUCCESS ||
        !tsn)
        return;
    // The transport-wide number is assigned by the store, so it is known only once the packet is
    // recorded. The hook then runs again on the same buffer with the extender holding that number.
    if (ses->tsn_ext) {
        transport_seq_num_extender_set_seq(ses->tsn_ext, tw);
        (void)pjmedia_rtp_on_sent(ses, b, size);
    }
}

// Adds the signature to the sessions that exist and moves the state on. PJ_SUCCESS is returned
// even if a session refuses; the outcome is in s->zero_rate.
pj_status_t vid_stream_update_zero_rate(pjmedia_vid_stream *stream)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_vid_stream *s = stream;
    if (s->zero_rate != kZeroRateStateShouldAdd || !s->enc)
        return PJ_SUCCESS;
    // Indexed by session kind, so the order must follow the VID_SES_ values.
    static const char *const kWhat[VID_SES_KINDS] = {"rtp", "fec_rtp", "oob_nack_rtp"};
    bool failed = false;
    for (int k = 0; k < VID_SES_KINDS; ++k) {
        pjmedia_rtp_session *ses = s->enc->cur[k];
        if (!ses)
            continue;
        const pj_status_t st = pjmedia_rtp_session_set_zero_rate_sig(ses, s->pool);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (s->name, "stream_update_zero_rate failed to update zero rate for %s with "
                                "status %d",
                       kWhat[k], st));
            failed = true;
        }
    }
    // One failure sends the whole stream back to waiting. A later PJMEDIA_EVENT_KO_SIG_EXT_UPDATED
    // makes it eligible again, and the next run goes over the sessions that succeeded too.
    s->zero_rate = failed ? kZeroRateStateWaitPeer : kZeroRateStateAdded;
    return PJ_SUCCESS;
}
