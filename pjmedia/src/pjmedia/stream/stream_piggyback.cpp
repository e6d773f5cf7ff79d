/* Audio carried in video packets: the encoding stream packs its unsent
 * frames into the room the video stream leaves behind its payload, and the
 * decoding stream takes the audio packet split off a received one. */
#include "stream_rx_int.h"

#include <pjmedia/ratecontrol/fast_ramp_controller.h>
#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/stream_cache_repack.h>
#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

using stream_rx::Busy;
using stream_rx::Lock;
using stream_rx::RtcpLock;
using stream_rx::name_of;

namespace {

/* Send counts of entries handed to video: past every resend test, so a
 * frame-number NACK never sends them again. */
const unsigned kPiggybackSent = 99;

bool encodes(const pjmedia_stream *s)
{
    // An encoder alone is not enough: the direction must include encoding too.
    return s->enc && (s->dir & PJMEDIA_STREAM_DIR_ENCODING);
}

/* The marker of the packet after a skipped entry, as the send path
 * decides it by the DTX marker rule. */
bool marker_after_skip(const pjmedia_stream *s, ko_stream_cache_entry *const *e, unsigned next,
                       unsigned n)
{
    // Rule 0 marks the packet whatever follows, and rule 1 does so only when there is a next entry
    // and it is not DTX. The range test has to come first, since next may equal n after the last
    // entry is skipped.
    switch (s->si.dtx.voice_rtp_marker) {
    case 0:
        return true;
    case 1:
        return next < n && !e[next]->dtx;
    default:
        return false;
    }
}

/* The packed frames behind the header into FEC, if a sender runs: its
 * packets go out on the FEC registration. */
void protect(pjmedia_stream *s, const pj_uint8_t *pkt, unsigned hdr_len, unsigned payload_len)
{
    pjmedia_rtp_fec_sender *fs = s->fec_sender;
    pjmedia_transport *tp = s->transport;
    if (!fs || !fs->op || !fs->op->add_packet || !tp || !tp->op || !tp->op->send_rtp2)
        return;
    // Held from adding the packet until the sender is drained, so the repair packets sent here are
    // taken out under the same hold.
    Lock oob(s->oob_mutex);
    if (fs->op->add_packet(fs, pkt, payload_len, hdr_len, 0, PJ_TRUE) != PJ_SUCCESS)
        return;
    const pj_uint8_t *data = nullptr;
    unsigned len = 0;
    // One added packet may yield none, one or several repair packets; an error, a null pointer or
    // a zero length ends the loop.
    while (fs->op->get_fec_packet && fs->op->get_fec_packet(fs, &data, &len) == PJ_SUCCESS &&
           data && len) {
        (void)tp->op->send_rtp2(tp, data, len, 0,
                                TRANSPORT_SPLITTER_TOKEN_PTR(s->token[PJMEDIA_STREAM_TOKEN_FEC]));
    }
}

} // namespace

// Builds one RTP packet from the oldest usable entries in the unsent list and marks those entries
// as sent. size holds the room of buf on entry and the packet length on success; on failure it is
// left alone.
PJ_DEF(pj_status_t) pjmedia_stream_get_unsent_packet(pjmedia_stream *stream, void *buf,
                                                     unsigned *size)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    // Stays counted in until return, so a destroy that waits for the counts cannot finish while
    // the cache and the session are in use.
    Busy busy(s, PJMEDIA_STREAM_BUSY_FETCH);
    if (!busy.in()) {
        PJ_LOG(4, (name_of(s), "pjmedia_stream_get_unsent_packet failed, stream is destroying"));
        return PJ_EIGNORED;
    }
    if (!buf || !size || !*size)
        return PJ_EINVAL;
    if (!encodes(s) || !s->cache || !s->codec)
        return PJ_ENOTFOUND;
    ko_stream_cache_entry *entries[PJMEDIA_STREAM_RX_MAX_FRAMES];
    unsigned n = PJMEDIA_STREAM_RX_MAX_FRAMES;
    pj_status_t st = ko_stream_cache_get_unsent(s->cache, entries, &n, 0);
    if (st == PJ_EINVAL)
        return PJ_EINVAL;
    // PJ_ETOOMANY is no failure here: the call goes on with the entries it was given.
    if (st != PJ_SUCCESS && st != PJ_ETOOMANY)
        return st;

    // From here on every path must run to the end of the function, where the cache is unlocked and
    // the extension state is restored. An early return would skip both.
    pjmedia_rtp_session *ses = &s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA];
    fast_ramp_controller *frc = s->si.bwe.frc;
    const bool fast_ramp = (s->fast_ramp_on.load() || s->si.bwe.fast_ramp) && frc;
    pj_uint8_t *pkt = static_cast<pj_uint8_t *>(buf);
    const unsigned cap = *size;
    stream_repack_ctx ctx = stream_int::send_repack_ctx(s);
    const unsigned fpp = PJ_MAX(1u, (unsigned)s->codec_param.info.frm_per_pkt);

    // Stands only if the list is empty; the check after the loop then turns it into PJ_ENOTFOUND.
    st = PJ_EBUG;
    bool marker = true;
    unsigned idx = 0, used = 0, plen = 0;
    int hdr_len = PJMEDIA_RTP_HDR_LEN;
    pjmedia_frame out;
    pj_bzero(&out, sizeof(out));
    // Tries from entry idx until one packet is packed. An ignored entry moves the start on by one;
    // any other error ends the search.
    while (idx < n) {
        if (fast_ramp && ses->fast_ramp_ext)
            (void)fast_ramp_controller_set_ext_flags(frc, ses->fast_ramp_ext);
        /* An empty extension header is no use behind a video payload. */
        if (ses->extender)
            (void)multiple_ext_header_set_allow_empty(ses->extender, PJ_FALSE);
        // The extension describes the entry the packet starts with, which is why the header is
        // prepared again on each turn.
        if (s->si.dtx.enable_nack && s->enc->vo_ext)
            media_frame_info_extender_set_info(s->enc->vo_ext, (pj_uint8_t)entries[idx]->dtx);
        // Reset each time, because the call below takes the length as input and may change it for
        // the extensions.
        hdr_len = PJMEDIA_RTP_HDR_LEN;
        (void)pjmedia_rtp_prepare_ext_header(ses, &hdr_len);
        // At least one byte of payload must fit, so room equal to the header length is already too
        // small.
        if (cap <= (unsigned)hdr_len) {
            st = PJ_ETOOSMALL;
            break;
        }
        // Goes in as the most entries to take and is later used as the number to mark sent. With 5
        // entries, idx 4 and 3 frames per packet it is 1.
        used = PJ_MIN(fpp, n - idx);
        plen = cap - (unsigned)hdr_len;
        pj_bzero(&out, sizeof(out));
        // Frames are packed straight into the caller's buffer, behind the room reserved for the
        // header.
        out.buf = pkt + hdr_len;
        out.capacity = plen;
        st = stream_cache_repack_imp(&ctx, STREAM_REPACK_NORMAL, entries + idx, &used, &out,
                                     &plen, PJ_FALSE, nullptr);
        if (st == PJ_SUCCESS)
            break;
        if (st == PJ_EIGNORED) {
            ++idx;
            marker = marker_after_skip(s, entries, idx, n);
            continue;
        }
        PJ_LOG(3, (name_of(s), "stream_cache_flush_imp: error repacking with status %d", st));
        break;
    }
    // Running out of entries is reported as nothing found. A buffer that is too small keeps its
    // own status, and so does a repacking error on an entry that is still in the list.
    if (st != PJ_SUCCESS && st != PJ_ETOOSMALL && (idx >= n || st == PJ_EIGNORED))
        st = PJ_ENOTFOUND;

    if (st == PJ_SUCCESS) {
        const void *hdr = nullptr;
        int hl = 0;
        st = pjmedia_rtp_encode_rtp(ses, (int)s->si.tx.pt[PJMEDIA_STREAM_RTP_MEDIA],
                                    marker ? 1 : 0, (int)plen, 0, &hdr, &hl);
        // A header longer than the room reserved for it would overwrite the start of the payload.
        if (st == PJ_SUCCESS && (!hdr || hl <= 0 || hl > hdr_len))
            st = PJ_EBUG;
        if (st == PJ_SUCCESS) {
            // The encoded header may be shorter than reserved. With 20 bytes reserved and 12 used
            // the payload moves down by 8; the ranges may overlap, hence memmove.
            if (hl < hdr_len)
                pj_memmove(pkt + hl, pkt + hdr_len, plen);
            pj_memcpy(pkt, hdr, (pj_size_t)hl);
            const pj_uint32_t ts = (pj_uint32_t)out.timestamp.u64;
            // Bytes 4 to 7 of an RTP header are the timestamp, here that of the packed frames. It
            // has to be written before protect, so that FEC covers the packet as it will be sent.
            stream_int::put_be32(pkt + 4, ts);
            protect(s, pkt, (unsigned)hl, plen);
            if (s->rtcp_cnt) {
                pj_timestamp now;
                meter_clock_now(&now);
                // RTCP is given the payload length alone, while count_rtp below adds the header as
                // well.
                RtcpLock r(s);
                (void)pjmedia_rtcp_tx_rtp(s->rtcp[0], &now, ts, plen);
            }
            *size = (unsigned)hl + plen;
            stream_int::count_rtp(s, *size);
            pj_timestamp now;
            // Marking comes last, after the encoding has succeeded: on an error the entries are
            // not marked and can be fetched again.
            meter_clock_now(&now);
            (void)stream_cache_mark_sent(entries + idx, used, &now.u64, kPiggybackSent);
        } else {
            PJ_LOG(3, (name_of(s), "pjmedia_stream_get_unsent_packet: RTP encode error %d",
                       st));
        }
    }
    (void)ko_stream_cache_unlock(s->cache);
    if (fast_ramp && ses->fast_ramp_ext)
        (void)fast_ramp_controller_set_ext_feedback(frc, ses->fast_ramp_ext);
    // Undoes the setting made in the loop, after failures too, so that later packets of this
    // session may carry an empty extension again.
    if (ses->extender)
        (void)multiple_ext_header_set_allow_empty(ses->extender, PJ_TRUE);
    return st;
}

PJ_DEF(pj_status_t) pjmedia_stream_piggyback_set_params(pjmedia_stream *stream,
                                                        pj_bool_t enable, unsigned timeout_ms)
{
    if (!stream)
        return PJ_EINVAL;
    const int on = enable ? 1 : 0;
    // Switching off also clears the timeout, so repeated calls to disable with different timeouts
    // count as no change and log nothing.
    const unsigned ms = on ? timeout_ms : 0;
    if (stream->piggyback != on || stream->piggyback_timeout_ms != ms)
        PJ_LOG(3, (name_of(stream), "pjmedia_stream_piggyback_set_params: enable_piggyback %d, "
                                    "audio_piggyback_timeout_msec %d",
                   on, (int)ms));
    stream->piggyback = on;
    stream->piggyback_timeout_ms = ms;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_stream_piggyback_set_video_enabled(pjmedia_stream *stream,
                                                               pj_bool_t on)
{
    if (!stream)
        return PJ_EINVAL;
    const int v = on ? 1 : 0;
    if (stream->video_enabled != v)
        PJ_LOG(3, (name_of(stream), "pjmedia_stream_piggyback_set_video_enabled: "
                                    "video_enabled %d", v));
    stream->video_enabled = v;
    return PJ_SUCCESS;
}

// The gated form of pjmedia_stream_get_unsent_packet: it also needs piggybacking switched on, and
// it counts the packets handed out.
PJ_DEF(pj_status_t) pjmedia_stream_get_piggyback_packet(pjmedia_stream *stream, void *buf,
                                                        unsigned capacity, unsigned *len)
{
    if (!stream || !buf || !len)
        return PJ_EINVAL;
    // The inner call counts itself in a second time, which is harmless for a counter. If destroy
    // begins between the two, the inner one returns PJ_EIGNORED.
    Busy busy(stream, PJMEDIA_STREAM_BUSY_FETCH);
    if (!busy.in() || !encodes(stream) || !stream->piggyback)
        return PJ_EIGNORED;
    // A local copy, so len changes only on success.
    unsigned size = capacity;
    const pj_status_t st = pjmedia_stream_get_unsent_packet(stream, buf, &size);
    if (st == PJ_SUCCESS) {
        *len = size;
        ++stream->rx.piggyback_count;
    }
    return st;
}

// Routes a received packet by its payload type into the media or the FEC receive path, as a
// decoding stream only.
PJ_DEF(pj_status_t) audio_piggyback(pjmedia_stream *stream, const void *pkt, unsigned len)
{
    if (!stream)
        return PJ_EINVAL;
    Busy busy(stream, PJMEDIA_STREAM_BUSY_RX);
    if (!busy.in() || !stream->dec || !(stream->dir & PJMEDIA_STREAM_DIR_DECODING))
        return PJ_EIGNORED;
    if (!pkt)
        return PJ_EINVAL;
    // A packet with nothing behind the fixed header is accepted without being processed or
    // counted.
    if (len <= PJMEDIA_RTP_HDR_LEN)
        return PJ_SUCCESS;
    // The top bit of the second byte is the marker, so it is masked off: 0xE0 gives payload type
    // 96.
    const int pt = static_cast<const pj_uint8_t *>(pkt)[1] & 0x7F;
    if (pt == stream->si.rx.pt[PJMEDIA_STREAM_RTP_MEDIA])
        on_rx_packet(stream, pkt, (pj_ssize_t)len, pt, PJ_TRUE);
    else if (pt == stream->si.rx.pt[PJMEDIA_STREAM_RTP_FEC])
        on_rx_fec(stream, pkt, (pj_ssize_t)len, pt, PJ_TRUE);
    else
        PJ_LOG(3, (name_of(stream), "audio_piggyback: wrong payload type %d received for "
                                    "piggybacked audio packet",
                   pt));
    // Packets with an unknown payload type are counted as well.
    ++stream->rx.piggyback_count;
    return PJ_SUCCESS;
}

PJ_DEF(pj_uint32_t) pjmedia_stream_get_piggyback_count(const pjmedia_stream *stream)
{
    // The same counter serves both directions: packets handed out when encoding, packets taken in
    // when decoding.
    return stream ? stream->rx.piggyback_count.load() : 0;
}
