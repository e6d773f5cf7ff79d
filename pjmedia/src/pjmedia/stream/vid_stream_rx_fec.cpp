/* The video stream's FEC intake, the packets the ULPFEC receiver recovers
 * and the probe packets of the peer's bandwidth probing. Receive thread
 * only; the locks as in vid_stream_rx.cpp. */
#include "vid_stream_int.h"

#include <pj/log.h>

#include <cstring>

// Takes in FEC packets handed over by the transport and packets rebuilt by recovery. A FEC packet
// passes session lookup, length check, decoding, sequence check and pause check in that order, and
// the first failure ends its handling. Side data, receive bitrate and probing are served right
// after decoding, so they also see packets that a later check drops. What passes all checks is
// counted and fed to the estimators. Rebuilt packets arrive through their own callback, which
// gives them the SSRC of the decoded layer and sends them down the media receive path.
#define THIS_FILE "vid_stream.c"

namespace {

/* A recovered packet can be no longer than what the receiver rebuilds. */
const unsigned kMaxRecovered = ULPFEC_PACKET_SIZE;

// Whole seconds and the remainder are scaled apart, so a large tick count does not overflow when
// multiplied by 1000000. At 1000 ticks a second, 12345 ticks give 12000000 + 345000 = 12345000. An
// unreadable clock or a zero frequency gives 0.
pj_int64_t now_us()
{
    pj_timestamp now, freq;
    if (meter_clock_now(&now) != PJ_SUCCESS || pj_get_timestamp_freq(&freq) != PJ_SUCCESS ||
        !freq.u64)
        return 0;
    return (pj_int64_t)(now.u64 / freq.u64 * 1000000 + now.u64 % freq.u64 * 1000000 / freq.u64);
}

} // namespace

// Clears the receiver's state in place and keeps its memory. The deferred flag is dropped even
// when there is no receiver or state, so a missing receiver counts as a finished reset.
pj_status_t vid_stream_fec_receiver_reset(pjmedia_vid_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_rtp_fec_receiver *r = stream->fec_receiver;
    if (r && r->state)
        std::memset(r->state, 0, sizeof(*r->state));
    stream->fec_receiver_reset_deferred = PJ_FALSE;
    return PJ_SUCCESS;
}

void vid_stream_handle_probing(pjmedia_vid_stream *stream, pj_size_t size,
                               const pjmedia_rtp_ext_info *ext)
{
    if (!stream || !ext || !stream->probing || !(ext->present & RTP_EXT_P_FR))
        return;
    // The count is copied under the RTCP lock, so the logging and the probe controller below run
    // without it. Probes are handled with exactly one RTCP session.
    unsigned cnt;
    {
        vid_stream_rtcp_lock rl(stream);
        cnt = stream->rtcp_cnt;
    }
    if (cnt == 0) {
        PJ_LOG(3, (THIS_FILE, "handle_probing: no RTCP session associated with this stream"));
        return;
    }
    if (cnt > 1) {
        PJ_LOG(3, (THIS_FILE, "handle_probing: validate probing for group call case"));
        return;
    }
    (void)probing_controller_handle_probe_packet(&stream->rx.probe, (pj_uint32_t)size,
                                                 now_us(), ext->pb_cluster, ext->pb_index);
}

void vid_stream_on_rx_fec(pjmedia_vid_stream *stream, void *pkt, pj_ssize_t size, int pt,
                          pj_uint32_t peer_ssrc)
{
    (void)pt;
    pjmedia_vid_stream *s = stream;
    if (!s)
        return;
    if (!s->dec || !s->tp || !s->fec_receiver) {
        PJ_LOG(3, (THIS_FILE, "on_rx_fec stream %p, stream->dec %p, stream->transport %p, "
                              "stream->fec_receiver %p",
                   (void *)s, (void *)s->dec, (void *)s->tp, (void *)s->fec_receiver));
        return;
    }
    // The session is chosen by the peer's SSRC; the payload type plays no part in it.
    int slot = 0;
    pjmedia_rtp_session *ses = vid_stream_rx_find_session(s, VID_SES_FEC, peer_ssrc, &slot);
    if (!ses) {
        if (s->info.simulcast_decoding_enabled)
            PJ_LOG(4, (THIS_FILE, "%s: Could not find matching FEC RTP session for peer SSRC "
                                  "0x%X. Error %d",
                       "on_rx_fec", peer_ssrc, PJ_ENOTFOUND));
        PJ_LOG(4, (THIS_FILE, "%s : stream %s ssrc 0x%X. RTP session is null.", "on_rx_fec",
                   s->name, peer_ssrc));
        return;
    }
    // The sum is cast to a signed type so that a negative size, such as an error code of -1,
    // compares as too short instead of as a huge length.
    if (!pkt || size < (pj_ssize_t)(VID_STREAM_FEC_MIN_HDR + PJMEDIA_RTP_HDR_LEN)) {
        PJ_LOG(3, (THIS_FILE, "on_rx_fec bytes_read %ld error", (long)size));
        return;
    }
    const pj_uint8_t *hdr = nullptr, *payload = nullptr;
    const void *extra = nullptr;
    unsigned plen = 0, extra_len = 0;
    pjmedia_rtp_ext_info ext;
    int zr = 0;
    pj_status_t st = vid_stream_rx_decode(s, ses, pkt, (unsigned)size, &hdr, &ext, &payload,
                                          &plen, &extra, &extra_len, &zr);
    if (st != PJ_SUCCESS) {
        PJ_LOG(3, (THIS_FILE, "on_rx_fec pjmedia_rtp_decode_rtp error %d", st));
        return;
    }
    {
        // FEC payload counts towards the received bitrate of the first RTCP session, even if the
        // sequence check below rejects the packet.
        vid_stream_rtcp_lock rl(s);
        if (s->rtcp_cnt && s->rtcp[0])
            (void)pjmedia_rtcp_update_rx_bitrate(s->rtcp[0], plen, nullptr);
    }
    vid_stream_rx_side_data(s, zr, extra, extra_len);
    vid_stream_handle_probing(s, (pj_size_t)size, &ext);

    pjmedia_rtp_seq_status seq_st = {0, 0};
    (void)pjmedia_rtp_session_update2(ses, hdr, &seq_st, 1);
    // Only the BAD flag ends the handling here; a packet with other sequence flags goes on.
    if (seq_st.flag & PJMEDIA_RTP_SEQ_BAD) {
        PJ_LOG(3, (THIS_FILE, "on_rx_fec pjmedia_rtp_session_update2 error %d",
                   (int)seq_st.flag));
        return;
    }
    const unsigned paused = vid_stream_check_paused(s, s->dec);
    if (paused || !plen) {
        PJ_LOG(3, (THIS_FILE, "on_rx_fec channel->paused %d,  payloadlen %d", (int)paused,
                   (int)plen));
        return;
    }
    // Counted after all the checks, so the FEC counters leave out rejected, paused and empty
    // packets.
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_FEC_PKTS);
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_FEC_BYTES, plen);
    s->rx.last_fec_ms = vid_stream_now_ms();
    /* Receive thread only, no lock around it (it calls back into the
     * media path); it keeps no packets of its own, only counts them. */
    if (s->fec_receiver->state)
        ++s->fec_receiver->state->fec_count;
    // A reset put off until now runs after the increment above, so fec_count starts again from 0
    // and this packet is not in it.
    if (s->fec_receiver_reset_deferred)
        (void)vid_stream_fec_receiver_reset(s);
    /* FEC packets are traffic to the estimators like media packets. */
    vid_stream_rx_feed_estimators(s, hdr, &ext, plen + extra_len);
}

// Adapter for the transport's callback; user_data must be the stream itself.
void vid_stream_rx_fec_cb(void *user_data, void *pkt, pj_ssize_t size, int pt, pj_uint32_t ssrc)
{
    vid_stream_on_rx_fec(static_cast<pjmedia_vid_stream *>(user_data), pkt, size, pt, ssrc);
}

void vid_stream_on_fec_recovered(void *user_data, const pj_uint8_t *pkt, unsigned len)
{
    pjmedia_vid_stream *s = static_cast<pjmedia_vid_stream *>(user_data);
    // The upper bound protects the fixed stack buffer below, the lower one the header bytes that
    // are rewritten.
    if (!s || !s->dec || !pkt || len < PJMEDIA_RTP_HDR_LEN || len > kMaxRecovered)
        return;
    // The work is done on a copy because the SSRC has to be changed and the caller's packet is
    // const.
    pj_uint8_t buf[kMaxRecovered];
    std::memcpy(buf, pkt, len);
    /* The rebuilt packet belongs to the layer being decoded. */
    pj_uint32_t ssrc = 0;
    {
        // Read under the RTCP lock and used after it is released. Without a current media session
        // the SSRC stays 0.
        vid_stream_rtcp_lock rl(s);
        if (s->dec->cur[VID_SES_MEDIA])
            ssrc = s->dec->cur[VID_SES_MEDIA]->peer_ssrc;
    }
    // Bytes 8 to 11 of an RTP header hold the SSRC in network order: 0x11223344 is written as 11
    // 22 33 44.
    buf[8] = (pj_uint8_t)(ssrc >> 24);
    buf[9] = (pj_uint8_t)(ssrc >> 16);
    buf[10] = (pj_uint8_t)(ssrc >> 8);
    buf[11] = (pj_uint8_t)ssrc;
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_FEC_RECOVERED);
    vid_stream_on_rx_packet(s, buf, (pj_ssize_t)len, (int)s->rx.rx_pt, ssrc, PJ_TRUE, PJ_FALSE,
                            PJ_FALSE);
}
