/* The video stream's FEC packets and audio piggyback.
 *
 * FEC packets leave from the channel buffer, not the stream cache: a NACK
 * never asks for one. Called under "vid-encode"; the sender itself is
 * used under "vid-fec". */
#include "vid_stream_int.h"

#include <pjmedia/stream/stream_rx.h>

#include <pj/assert.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

namespace {

/* Key frames of this many packets or more get the most FEC packets. */
const unsigned kKeyFecFull = 28;
// The cap meets the pkt_cnt / 4 + 1 ramp without a step: 27 packets give 7, 28 give 8, and larger
// key frames stay at 8.
const unsigned kKeyFecMax = 8;

bool fast_ramp_on(const pjmedia_vid_stream *s, const pjmedia_rtp_session *ses)
{
    return s->info.fast_ramp && ses && ses->fast_ramp_ext;
}

/* The probing cluster's packets so far. */
unsigned cluster_packets(probing_controller *pc)
{
    // A failed query reads as an empty cluster. The duplicate loop copes with that, since it stops
    // once the count no longer moves.
    probing_controller_info pi;
    if (probing_controller_get_info(pc, &pi) != PJ_SUCCESS)
        return 0;
    return pi.packets;
}

/* One FEC payload behind a header of the FEC session, sent with its token. */
void send_one_fec(pjmedia_vid_stream *s, const pj_uint8_t *data, unsigned len)
{
    pjmedia_vid_channel *ch = s->enc;
    pjmedia_rtp_session *fses = ch->cur[VID_SES_FEC];
    const pjmedia_rtp_session *media = ch->cur[VID_SES_MEDIA];
    if (!fses || !media || !ch->buf)
        return;
    // Counted before encoding, so a packet that fails further down still marks the GOP as
    // protected for vid_stream_fec_count_of().
    ++s->tx.fec_in_gop;
    if (probing_controller_is_probing(s->probing))
        (void)probing_controller_on_probe_sent(s->probing, len);
    // The flags go into the session's extension before the header is encoded, because pkt gets
    // only a copy of that header.
    if (fast_ramp_on(s, fses))
        (void)fast_ramp_controller_set_ext_flags(s->info.fast_ramp, fses->fast_ramp_ext);
    // hl goes in as the plain RTP header size and comes back as the size including extensions, so
    // the payload offset must be taken from it after encoding.
    int hl = PJMEDIA_RTP_HDR_LEN;
    (void)pjmedia_rtp_prepare_ext_header(fses, &hl);
    const void *hdr = nullptr;
    // Marker bit set and a timestamp step of 0: the FEC session's own clock does not advance, and
    // the media timestamp is patched in below.
    pj_status_t st = pjmedia_rtp_encode_rtp(fses, (int)s->info.tx_fec_pt, 1, (int)len, 0, &hdr,
                                            &hl);
    if (st != PJ_SUCCESS || !hdr || hl < PJMEDIA_RTP_HDR_LEN) {
        char err[80];
        pj_strerror(st, err, sizeof(err));
        PJ_LOG(3, (s->name, "%s: %s [err:%d]", "send_fec_packets encode_rtp() error for fec "
                                               "packets", err, st));
        return;
    }
    // Checked before the first copy, since header and payload are both written into the channel's
    // single buffer.
    const pj_size_t size = (pj_size_t)hl + len;
    if (size > ch->buf_size) {
        PJ_LOG(3, (s->name, "send_fec_packets: %zu-byte FEC packet dropped, room %zu", size,
                   ch->buf_size));
        return;
    }
    pj_uint8_t *pkt = ch->buf;
    // The header must be copied before the patch: bytes 4 to 7 hold the RTP timestamp, and only
    // the copy in pkt is changed, not the session's header.
    std::memcpy(pkt, hdr, (pj_size_t)hl);
    /* The FEC packet goes out at the time of the media it protects. */
    std::memcpy(pkt + 4, media->hdr_template + 4, 4);
    std::memcpy(pkt + hl, data, len);
    // Audio goes right behind the FEC payload in the same buffer; extra is 0 when nothing was
    // added, so size + extra is the length to send either way.
    const unsigned extra = vid_stream_append_piggyback(s, pkt, size, ch->buf_size);
    if (fast_ramp_on(s, fses))
        (void)fast_ramp_controller_set_ext_feedback(s->info.fast_ramp, fses->fast_ramp_ext);
    pjmedia_transport *tp = s->tp;
    const pj_int32_t token = vid_stream_token_of(s, s->info.tx_fec_pt, PJ_FALSE);
    // A missing transport or send_rtp takes the same failure path as a send error, so it is
    // counted in fec_tx_fail_cnt too.
    st = tp && tp->op && tp->op->send_rtp
             ? tp->op->send_rtp(tp, pkt, size + extra, TRANSPORT_SPLITTER_TOKEN_PTR(token))
             : PJ_EINVALIDOP;
    if (st != PJ_SUCCESS) {
        ++s->tx.fec_tx_fail_cnt;
        PJ_LOG(3, (s->name, "send_fec_packets pjmedia_transport_send_rtp() error with status %d",
                   st));
        return;
    }
    vid_stream_count(s->st.enc.cnt, PJMEDIA_VID_ENC_FEC_PKTS);
    vid_stream_count(s->st.enc.cnt, PJMEDIA_VID_ENC_FEC_BYTES, size + extra);
}

} // namespace

// Works only on its arguments. Key frames with a regular interval scale with their packet count;
// everything else gets one packet per GOP at most.
unsigned vid_stream_fec_count_of(pj_bool_t key_frame, int key_frame_interval,
                                 unsigned pkt_cnt, pj_uint32_t fec_in_gop,
                                 pj_uint64_t bytes_since_key, unsigned encoder_mtu)
{
    // For example, 3 packets give 1 and 10 give 3. A key frame without a regular interval falls
    // through to the GOP rule.
    if (key_frame && key_frame_interval > 0)
        return pkt_cnt < kKeyFecFull ? pkt_cnt / 4 + 1 : kKeyFecMax;
    /* Without regular key frames a GOP is protected once, after it has
     * grown past two packets' worth. */
    if (key_frame_interval > 0 || fec_in_gop > 0 ||
        bytes_since_key <= 2 * (pj_uint64_t)encoder_mtu)
        return 0;
    // With an MTU of 1200 and no FEC yet in the GOP, 2400 bytes still give 0 and 2401 give 1.
    return 1;
}

unsigned vid_stream_fec_packet_count(pjmedia_vid_stream *stream, pj_bool_t key_frame,
                                     unsigned pkt_cnt)
{
    PJ_ASSERT_RETURN(stream && stream->param, 0);
    pjmedia_vid_stream *s = stream;
    const int kfi = s->param->enc_fmt.det.vid.keyframe_interval;
    const unsigned n = vid_stream_fec_count_of(key_frame, kfi, pkt_cnt, s->tx.fec_in_gop,
                                               s->tx.bytes_since_key, s->param->enc_mtu);
    if (n == 0)
        return 0;
    if (key_frame && kfi > 0)
        PJ_LOG(4, (s->name, "generating %zu fec packets for %u packets in key frame, fec ratio "
                            "%f, kfi %d",
                   (pj_size_t)n, pkt_cnt, (double)s->fec.rate, kfi));
    else
        PJ_LOG(4, (s->name, "generating %zu fec packets for %u bytes in GOP, fec ratio %f, kfi "
                            "%d",
                   (pj_size_t)n, (unsigned)s->tx.bytes_since_key, (double)s->fec.rate, kfi));
    return n;
}

pj_status_t vid_stream_send_fec_packets(pjmedia_vid_stream *stream)
{
    PJ_ASSERT_RETURN(stream, PJ_EINVAL);
    pjmedia_vid_stream *s = stream;
    // Having no FEC to send is not an error, so callers see success.
    if (!s->enc || !s->fec_sender || s->fec.disabled)
        return PJ_SUCCESS;
    // Held until return, because the duplicate loop still reads the sender's memory through last.
    vid_stream_lock fec(s->fec_mutex);
    pjmedia_rtp_fec_sender *fs = s->fec_sender;
    if (!fs->op || !fs->op->fec_available || !fs->op->get_fec_packet)
        return PJ_SUCCESS;
    const pj_uint8_t *last = nullptr;
    unsigned last_len = 0;
    while (fs->op->fec_available(fs)) {
        const pj_uint8_t *data = nullptr;
        unsigned len = 0;
        const pj_status_t st = fs->op->get_fec_packet(fs, &data, &len);
        if (st != PJ_SUCCESS || len == 0 || !data) {
            PJ_LOG(3, (s->name, "pjmedia_rtp_fec_sender_get_fec_packet() status %d, size %zu, "
                                "pjmedia_rtp_fec_sender_reset",
                       st, (pj_size_t)len));
            if (fs->op->reset)
                (void)fs->op->reset(fs);
            // last points into the sender's data, which must not be resent after a reset, so this
            // also skips the probing duplicates.
            last = nullptr;
            break;
        }
        send_one_fec(s, data, len);
        last = data;
        last_len = len;
    }
    /* A probing cluster needs its packet count to be measured; the last
     * FEC packet stays valid until the next media packet is added. */
    if (last && probing_controller_is_probing(s->probing)) {
        bool logged = false;
        // With probe_min_pkts at 5 and 3 packets counted, two duplicates go out. The bound of 255
        // holds even if the minimum is larger.
        while (cluster_packets(s->probing) < s->tx.probe_min_pkts &&
               cluster_packets(s->probing) < 255) {
            if (!logged)
                PJ_LOG(4, (s->name, "send_fec_packets: duplicate an FEC packet as part of a "
                                    "probing cluster."));
            logged = true;
            const unsigned before = cluster_packets(s->probing);
            send_one_fec(s, last, last_len);
            // An unchanged count means another duplicate would not help, for instance once the
            // cluster has ended; without this check the loop could spin forever.
            if (cluster_packets(s->probing) == before)
                break;
        }
    }
    return PJ_SUCCESS;
}

unsigned vid_stream_piggyback_room(const pjmedia_vid_stream *stream, pj_size_t len,
                                   pj_size_t cap)
{
    if (!stream)
        return 0;
    pj_size_t limit = stream->info.audio_piggyback_mtu_fix ? stream->info.mtu
                                                          : VID_STREAM_PIGGYBACK_LIMIT;
    /* The packet sits in a slot of its own size whatever the path's MTU. */
    limit = PJ_MIN(limit, (pj_size_t)VID_STREAM_PIGGYBACK_LIMIT);
    limit = PJ_MIN(limit, cap);
    // Comparing first keeps the unsigned subtraction from wrapping. With a limit of 1000, 900
    // bytes leave 100 and 1000 leave 0.
    return len < limit ? (unsigned)(limit - len) : 0;
}

unsigned vid_stream_append_piggyback(pjmedia_vid_stream *stream, pj_uint8_t *buf,
                                     pj_size_t len, pj_size_t cap)
{
    if (!stream || !stream->audio || !buf)
        return 0;
    const unsigned room = vid_stream_piggyback_room(stream, len, cap);
    if (room == 0)
        return 0;
    unsigned got = 0;
    if (pjmedia_stream_get_piggyback_packet(stream->audio, buf + len, room, &got) != PJ_SUCCESS)
        return 0;
    // A reported length beyond room counts as nothing added, which keeps the caller's total within
    // cap.
    return got <= room ? got : 0;
}
