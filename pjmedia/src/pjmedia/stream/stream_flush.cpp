/* Packets cut from the stream cache: repacked frames behind the media
 * session's header, the prefix of older frames, the marker rules at the
 * ends of talk spurts, the delayed resend, ULPFEC after its media packet
 * and the RTCP accounting. */
#include <pjmedia/stream/stream_send.h>

#include "stream_send_int.h"

#include <pjmedia/ratecontrol/fast_ramp_controller.h>
#include <pjmedia/stream/stream_cache_repack.h>
#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

using namespace stream_send;

namespace {

/* Older frames the prefix asks for: the smaller of the two settings when
 * both are set, else the one that is. */
unsigned prefix_frames(const pjmedia_stream *s)
{
    // With fec_frames 3, fec_pkts 2 and 2 frames per packet, the second setting means 4 frames and
    // the result is 3; with fec_frames 0 it is 4. When both are 0 the result is 0 and the flush
    // adds no prefix.
    const unsigned h = s->si.prefix.fec_frames;
    const unsigned p = (unsigned)s->si.prefix.fec_pkts * PJ_MAX(1u, s->frames_per_packet);
    if (h && p)
        return PJ_MIN(h, p);
    return h ? h : p;
}

void count_send_error(pjmedia_stream *s)
{
    // The failure is booked on the first RTCP session only, and not at all while the stream has
    // none.
    RtcpLock lock(s);
    if (s->rtcp_cnt)
        (void)pjmedia_rtcp_tx_rtp_failed(s->rtcp[0]);
}

pj_status_t send_token(pjmedia_stream *s, const void *pkt, pj_size_t size, int which)
{
    pjmedia_transport *tp = s->transport;
    // A transport that cannot send gives an error like a failed send, so callers count it and give
    // up the packet in the same way.
    if (!tp || !tp->op || !tp->op->send_rtp)
        return PJ_EINVALIDOP;
    return tp->op->send_rtp(tp, pkt, size, TRANSPORT_SPLITTER_TOKEN_PTR(s->token[which]));
}

/* The resend interval asks for the packet that many packets back. */
void resend_older(pjmedia_stream *s, pj_uint16_t seq)
{
    // With an interval of 60 ms, 2 frames per packet and 20 ms frames, a packet lasts 40 ms and 60
    // / 40 asks for the packet 1 back. An interval of 0 turns resending off, and one shorter than
    // a packet would name the packet just sent.
    const unsigned r = s->resend_interval_ms.load();
    const unsigned pkt_ms = PJ_MAX(1u, (unsigned)s->frames_per_packet) *
                            s->codec_param.info.frm_ptime;
    if (!r || !pkt_ms || r < pkt_ms)
        return;
    pjmedia_transport *tp = s->transport;
    pj_size_t sent = 0;
    // The cast wraps as RTP sequence numbers do: 3 back from 1 is 65534.
    const pj_uint16_t back = (pj_uint16_t)(seq - r / pkt_ms);
    const pj_status_t st = tp && tp->op && tp->op->resend_rtp
                               ? tp->op->resend_rtp(tp, KO_PACKET_CACHE_KIND_AUDIO, back, 0, &sent)
                               : PJ_ENOTSUP;
    if (st == PJ_SUCCESS) {
        ++s->rtx.sent;
        count_rtp(s, (pj_uint64_t)sent + kIpUdp);
    } else {
        // A failed resend is only counted here; the new packet has gone out already and its result
        // does not change.
        ++s->rtx.failed;
    }
}

} // namespace

PJ_DEF(pj_status_t) stream_write_rtp_header(pjmedia_stream *stream, pjmedia_rtp_session *ses,
                                            pjmedia_frame *frame, unsigned *len,
                                            pj_bool_t no_marker, int pt)
{
    // On entry *len is the space reserved directly in front of frame->buf, and the caller must own
    // those bytes. On return it is the header's real length, and frame->buf may have moved down so
    // that header and payload stay adjacent.
    if (!stream || !ses || !frame || !frame->buf || !len)
        return PJ_EINVAL;
    const void *hdr = nullptr;
    int hl = 0;
    pj_status_t st = pjmedia_rtp_encode_rtp(ses, pt, no_marker ? 0 : 1, (int)frame->size, 0, &hdr,
                                            &hl);
    if (st != PJ_SUCCESS)
        return st;
    if (!hdr || hl < PJMEDIA_RTP_HDR_LEN)
        return PJ_EBUG;
    // A header longer than the reserved space would run over the start of the payload.
    if ((unsigned)hl > *len)
        return PJ_ETOOSMALL;
    pj_uint8_t *payload = static_cast<pj_uint8_t *>(frame->buf);
    pj_uint8_t *start = payload - *len;
    /* An extension the extender could not write leaves a shorter header. */
    if ((unsigned)hl < *len) {
        // With 20 bytes reserved and a 12-byte header, the payload moves down by 8 while the
        // packet still begins at the same address. The two ranges can overlap, hence the memmove.
        pj_memmove(start + hl, payload, frame->size);
        frame->buf = start + hl;
    }
    pj_memcpy(start, hdr, (pj_size_t)hl);
    // The encoder was given a timestamp step of 0; bytes 4 to 7 get the low 32 bits of the frame's
    // own timestamp, so this must follow the header copy.
    put_be32(start + 4, (pj_uint32_t)frame->timestamp.u64);
    *len = (unsigned)hl;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) stream_send_cached_packet(pjmedia_stream *stream, pjmedia_frame *frame,
                                              unsigned *hdr_len, pj_bool_t no_marker)
{
    if (!stream || !frame || !hdr_len || !stream->enc)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    pjmedia_rtp_session *ses = &s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA];
    // The low two bits of bit_info mark a payload with older frames in front; they choose both the
    // payload type and the transport token.
    const bool prefixed = (frame->bit_info & 3u) != 0;
    const int pt = prefixed ? PJMEDIA_STREAM_PT_PREFIX : (int)s->enc->pt;
    const int which = prefixed ? PJMEDIA_STREAM_TOKEN_PREFIX : PJMEDIA_STREAM_TOKEN_MEDIA;
    pj_status_t st = stream_write_rtp_header(s, ses, frame, hdr_len, no_marker, pt);
    if (st != PJ_SUCCESS)
        return st;
    if (s->fast_ramp_on.load() && s->si.bwe.frc && ses->fast_ramp_ext)
        (void)fast_ramp_controller_set_ext_feedback(s->si.bwe.frc, ses->fast_ramp_ext);
    if (s->si.loss_info_ext && ses->loss_info_ext && s->rtcp_cnt) {
        // The lock keeps the two loss fractions from changing between the reads. This packet's
        // header is already copied, so the values can only show in a later one.
        RtcpLock lock(s);
        const pjmedia_rtcp_session *r = s->rtcp[0];
        if (r)
            loss_info_extender_set_values(ses->loss_info_ext,
                                          (pj_uint8_t)r->stat.peer.fraction_lost,
                                          (pj_uint8_t)r->rx.fraction_lost_tx);
    }
    // Uses the buffer and length as the header writer left them, so this finds the start of the
    // packet even after the payload has moved.
    pj_uint8_t *pkt = static_cast<pj_uint8_t *>(frame->buf) - *hdr_len;
    const pj_size_t size = *hdr_len + frame->size;
    st = send_token(s, pkt, size, which);
    // Returning here keeps a packet that was not sent out of the byte count, the resend, the FEC
    // and the RTCP send statistics.
    if (st != PJ_SUCCESS) {
        count_send_error(s);
        return st;
    }
    count_rtp(s, size + kIpUdp);
    // Bytes 2 and 3 of the RTP header hold the sequence number in network order.
    resend_older(s, (pj_uint16_t)((pkt[2] << 8) | pkt[3]));
    (void)stream_fec_add_packet(s, pkt, frame, *hdr_len);
    pjmedia_stream_tx_batch *batch = s->tx_batch;
    // With no batch, or once its array is full, the packet is booked with RTCP at once in the
    // other branch, so none is lost from the statistics.
    if (batch && batch->count < PJ_ARRAY_SIZE(batch->sent)) {
        /* Accounted with the frame's others once the caches are released. */
        batch->sent[batch->count].rtp_ts = (pj_uint32_t)frame->timestamp.u64;
        // Payload bytes only, without the RTP header, the same measure that the direct RTCP call
        // gets.
        batch->sent[batch->count].payload = (pj_uint32_t)frame->size;
        ++batch->count;
    } else {
        RtcpLock lock(s);
        if (s->rtcp_cnt) {
            pj_timestamp now;
            /* The frame's time: the packet goes out within it. */
            now.u64 = s->tx_now ? s->tx_now : now_ticks();
            (void)pjmedia_rtcp_tx_rtp(s->rtcp[0], &now, (pj_uint32_t)frame->timestamp.u64,
                                      (unsigned)frame->size);
        }
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) stream_cache_flush_imp(pjmedia_stream *stream,
                                           ko_stream_cache_entry *const *entries, unsigned count,
                                           pj_bool_t force)
{
    // The entries must stay valid for the whole call, so callers hold the cache. The result is
    // PJ_EIGNORED when no packet went out, and the first hard error ends the loop with the packets
    // before it already sent.
    if (!stream || (!entries && count) || !stream->enc || !stream->codec)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    pjmedia_rtp_session *ses = &s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA];
    stream_repack_ctx ctx = send_repack_ctx(s);
    // At least 1: with 0 the loop condition would hold even with no entries left.
    const unsigned fpp = PJ_MAX(1u, (unsigned)s->frames_per_packet);
    const unsigned max_fpp = PJ_MAX(1u, (unsigned)s->codec_param.info.frm_per_pkt);
    pj_status_t status = PJ_EIGNORED;
    pj_bool_t no_marker = PJ_TRUE;

    // With 2 frames per packet, a maximum of 3 and 4 entries, the first packet is offered 3 and,
    // if it takes them, 1 entry stays behind for a later flush. With force that last one goes out
    // alone.
    while (count >= fpp || (force && count > 0)) {
        if (s->fast_ramp_on.load() && s->si.bwe.frc && ses->fast_ramp_ext)
            (void)fast_ramp_controller_set_ext_flags(s->si.bwe.frc, ses->fast_ramp_ext);
        // The info byte describes the packet's first entry: 0x81 for a DTX frame, 0x80 otherwise.
        // It is set before the header is built.
        if (s->si.dtx.enable_nack && s->enc->vo_ext)
            media_frame_info_extender_set_info(s->enc->vo_ext,
                                               (pj_uint8_t)(0x80 | (entries[0]->dtx != 0)));
        // Starts from the fixed RTP header and lets the session add its extensions; the result is
        // the space to keep free before the payload.
        int hdr = PJMEDIA_RTP_HDR_LEN;
        (void)pjmedia_rtp_prepare_ext_header(ses, &hdr);
        // Computed as int so that a header larger than the MTU gives a negative room, caught
        // below. With an MTU of 1200 and a 20-byte header, 1180 bytes remain if the packet buffer
        // is at least that large.
        const int room = (int)PJ_MIN(s->enc_mtu, (unsigned)sizeof(s->tx_pkt)) - hdr;
        if (room <= 0) {
            PJ_LOG(3, (name_of(s), "stream_cache_flush_imp: no room after a %d-byte header in "
                                   "MTU %u", hdr, s->enc_mtu));
            return PJ_ETOOSMALL;
        }
        pjmedia_frame out;
        clear_frame(&out);
        out.buf = s->tx_pkt + hdr;
        out.capacity = (pj_size_t)room;
        // In, the most entries the repacker may join; out, how many it took.
        unsigned k = PJ_MIN(max_fpp, count);
        unsigned len = (unsigned)room;
        pj_status_t st = stream_cache_repack_imp(&ctx, STREAM_REPACK_NORMAL, entries, &k, &out,
                                                 &len, PJ_FALSE, nullptr);
        if (st == PJ_EIGNORED) {
            /* An entry that cannot be packed, such as an end of spurt. */
            ++entries;
            --count;
            // Chooses whether the next packet starts a talk spurt. Mode 0 marks whatever follows
            // the skipped entry, mode 1 only when the next entry is not DTX, and mode 2 leaves the
            // marker off. The choice holds until a packet is sent.
            switch (s->si.dtx.voice_rtp_marker) {
            case 0:
                no_marker = PJ_FALSE;
                break;
            case 1:
                if (count > 0 && !entries[0]->dtx)
                    no_marker = PJ_FALSE;
                break;
            case 2:
                no_marker = PJ_TRUE;
                break;
            default:
                break;
            }
            continue;
        }
        if (st != PJ_SUCCESS) {
            PJ_LOG(3, (name_of(s), "stream_cache_flush_imp: error repacking with status %d", st));
            return st;
        }
        // Keeps k between 1 and count, so the loop moves on and the unsigned subtraction below
        // cannot wrap.
        if (k == 0 || k > count)
            k = PJ_MIN(PJ_MAX(k, 1u), count);
        if (s->si.prefix.fec_mode == STREAM_OPUS_FEC_WRITE && s->fec_cache &&
            s->tx_prefix_ready) {
            const unsigned h = prefix_frames(s);
            if (h > 0) {
                unsigned prefix_room = (unsigned)room;
                st = stream_append_opus_fec(&s->tx_prefix, h, k, &out, &prefix_room);
                // A prefix that cannot be added does not stop the packet. PJ_ENOTFOUND is not even
                // logged.
                if (st != PJ_SUCCESS && st != PJ_ENOTFOUND)
                    PJ_LOG(4, (name_of(s), "stream_cache_flush_imp: error adding fec with status "
                                           "%d", st));
                if (st == PJ_SUCCESS) {
                    s->prefix_bytes = s->tx_prefix.tx_bytes;
                    s->prefix_frames = (pj_uint32_t)s->tx_prefix.tx_frames;
                }
            }
        }
        // A copy, because the sender changes it to the header's real length.
        unsigned hl = (unsigned)hdr;
        st = stream_send_cached_packet(s, &out, &hl, no_marker);
        // The return comes before the entries are marked sent, so this packet's frames keep their
        // state in the cache.
        if (st != PJ_SUCCESS) {
            PJ_LOG(3, (name_of(s), "stream_cache_flush_imp: error transmitting packet with "
                                   "status %d", st));
            return st;
        }
        (void)stream_cache_mark_sent(entries, k, nullptr, 1);
        entries += k;
        count -= k;
        // The marker belongs to the first packet of a spurt alone, so later ones go without it.
        no_marker = PJ_TRUE;
        status = PJ_SUCCESS;
    }
    return status;
}

namespace {

/* The cache's unsent entries (those older than ms when not 0) through the
 * flush, the cache held in between and released at the end; held: the
 * caller took it already. */
pj_status_t flush_unsent(pjmedia_stream *stream, unsigned ms, pj_bool_t force, bool held)
{
    if (!stream || !stream->cache)
        return PJ_EINVAL;
    // These are pointers to cache entries, which is why the cache stays locked until the flush is
    // over.
    ko_stream_cache_entry *entries[PJMEDIA_STREAM_FLUSH_MAX];
    unsigned n = PJMEDIA_STREAM_FLUSH_MAX;
    pj_status_t st = held ? ko_stream_cache_get_unsent_held(stream->cache, entries, &n, ms)
                          : ko_stream_cache_get_unsent(stream->cache, entries, &n, ms);
    // On this status the plain call leaves no lock to release, while the held form still has the
    // caller's lock and must drop it.
    if (st == PJ_EINVAL) {
        if (held)
            (void)ko_stream_cache_unlock(stream->cache);
        return st;
    }
    // n is limited again so that the flush cannot read past the array. Whatever the flush returns,
    // the unlock follows.
    st = stream_cache_flush_imp(stream, entries, PJ_MIN(n, (unsigned)PJMEDIA_STREAM_FLUSH_MAX),
                                force);
    (void)ko_stream_cache_unlock(stream->cache);
    return st;
}

} // namespace

PJ_DEF(pj_status_t) stream_cache_flush(pjmedia_stream *stream, pj_bool_t force)
{
    return flush_unsent(stream, 0, force, false);
}

PJ_DEF(pj_status_t) stream_cache_flush_timeout(pjmedia_stream *stream, unsigned ms)
{
    // Without force, entries too few to fill a packet stay in the cache even when they are older
    // than ms.
    return flush_unsent(stream, ms, PJ_FALSE, false);
}

pj_status_t stream_send::stream_cache_flush_held(pjmedia_stream *stream, pj_bool_t force)
{
    // The caller's lock on the cache is released inside, on success and on error alike, so the
    // caller must not unlock again or use its entries afterwards.
    return flush_unsent(stream, 0, force, true);
}

pj_status_t stream_send::stream_cache_flush_timeout_held(pjmedia_stream *stream, unsigned ms)
{
    return flush_unsent(stream, ms, PJ_FALSE, true);
}

PJ_DEF(pj_status_t) stream_fec_add_packet(pjmedia_stream *stream, const pj_uint8_t *packet,
                                          const pjmedia_frame *frame, unsigned hdr_len)
{
    if (!stream || !packet || !frame)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    // With ULPFEC off, or no mutex made, there is nothing to do and the media packet counts as
    // handled.
    if (!s->si.ulpfec_on || !s->oob_mutex)
        return PJ_SUCCESS;
    (void)ko_mutex_lock(s->oob_mutex);
    pj_status_t st = PJ_SUCCESS;
    pjmedia_rtp_fec_sender *fs = s->fec_sender;
    if (s->si.ulpfec_send_on && fs && fs->op) {
        // New parameters and a pending reset are applied before the packet is added, so this
        // packet already falls under them. The flags are cleared under the same mutex.
        if (s->fec_param_changed) {
            if (fs->op->set_params)
                (void)fs->op->set_params(fs, &s->fec_param);
            s->fec_param_changed = 0;
        }
        if (s->fec_reset_pending) {
            PJ_LOG(4, (name_of(s), "pjmedia_rtp_fec_sender_reset"));
            if (fs->op->reset)
                (void)fs->op->reset(fs);
            s->fec_reset_pending = 0;
        }
        if (fs->op->add_packet)
            (void)fs->op->add_packet(fs, packet, (unsigned)frame->size, hdr_len, 0, PJ_TRUE);
        // Adding a packet may complete a group, so the FEC packets now available go out right
        // after their media packet, still under the mutex.
        st = send_fec_packets(s, nullptr);
    }
    (void)ko_mutex_unlock(s->oob_mutex);
    return st;
}

PJ_DEF(pj_status_t) send_fec_packets(pjmedia_stream *stream, unsigned *sent)
{
    if (sent)
        *sent = 0;
    if (!stream || !stream->enc)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    if (s->rtcp_cnt == 0) {
        PJ_LOG(3, (name_of(s), "send_fec_packets: no RTCP session associated with this stream"));
        return PJ_EINVALIDOP;
    }
    pjmedia_rtp_fec_sender *fs = s->fec_sender;
    if (!fs || !fs->op || !fs->op->fec_available || !fs->op->get_fec_packet)
        return PJ_SUCCESS;
    pjmedia_rtp_session *fses = &s->enc->rtp[PJMEDIA_STREAM_RTP_FEC];
    const pjmedia_rtp_session *media = &s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA];
    unsigned n = 0;
    // Drains the sender: one media packet may yield no FEC packet or several.
    while (fs->op->fec_available(fs)) {
        const pj_uint8_t *data = nullptr;
        unsigned len = 0;
        pj_status_t st = fs->op->get_fec_packet(fs, &data, &len);
        // A sender that announces a packet but cannot hand it over is reset, and the loop is left
        // rather than asking it again and again.
        if (st != PJ_SUCCESS || len == 0 || !data) {
            PJ_LOG(3, (name_of(s), "pjmedia_rtp_fec_sender_get_fec_packet() status %d, size %zu, "
                                   "pjmedia_rtp_fec_sender_reset", st, (pj_size_t)len));
            if (fs->op->reset)
                (void)fs->op->reset(fs);
            break;
        }
        int hl = PJMEDIA_RTP_HDR_LEN;
        (void)pjmedia_rtp_prepare_ext_header(fses, &hl);
        const void *hdr = nullptr;
        st = pjmedia_rtp_encode_rtp(fses, (int)s->si.tx.pt[PJMEDIA_STREAM_RTP_FEC], 1, (int)len, 0,
                                    &hdr, &hl);
        if (st != PJ_SUCCESS || !hdr || hl < PJMEDIA_RTP_HDR_LEN) {
            PJ_LOG(2, (name_of(s), "send_fec_packets encode_rtp() error %d for fec packets", st));
            break;
        }
        const pj_size_t size = (pj_size_t)hl + len;
        if (size > sizeof(s->tx_fec_pkt)) {
            /* Longer than any packet the MTU lets through: not ours to send. */
            ++s->tx_fec_dropped;
            PJ_LOG(3, (name_of(s), "send_fec_packets: %zu-byte FEC packet dropped, room %zu",
                       size, sizeof(s->tx_fec_pkt)));
            // The sender has already handed this packet over, so going on fetches the next one.
            continue;
        }
        pj_memcpy(s->tx_fec_pkt, hdr, (pj_size_t)hl);
        // The timestamp comes from the media session's header template instead of the FEC
        // session's, so it has to be copied after the header.
        pj_memcpy(s->tx_fec_pkt + 4, media->hdr_template + 4, 4);
        pj_memcpy(s->tx_fec_pkt + hl, data, len);
        st = send_token(s, s->tx_fec_pkt, size, PJMEDIA_STREAM_TOKEN_FEC);
        if (st != PJ_SUCCESS) {
            PJ_LOG(3, (name_of(s), "send_fec_packets pjmedia_transport_send_rtp() error with "
                                   "status %d", st));
            count_send_error(s);
            // One failed send is counted and the remaining FEC packets are still tried; *sent
            // tells how many got through.
            continue;
        }
        count_rtp(s, size + kIpUdp);
        ++n;
    }
    if (sent)
        *sent = n;
    return PJ_SUCCESS;
}
