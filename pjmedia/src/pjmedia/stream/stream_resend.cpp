/*
 * Answers a peer's NACK on an encoding stream by sending the asked-for audio again, by one of
 * three routes. The plain route hands the peer's numbers straight to the transport; the cached
 * route first turns them into ids through the transport's packet cache; the OOB route repacks
 * frames from the stream's own cache into new RTP packets. stream_handle_nack2 picks between the
 * last two by the stream's settings. The list entry points share the same argument test and cap
 * the list before they use it, so the fixed stack arrays can hold the result. The OOB route works
 * on entries inside the stream cache and unlocks that cache when its last run is done.
 */
#include <pjmedia/stream/stream_resend.h>

#include "stream_int.h"

#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/stream_cache_repack.h>
#include <pjmedia/stream/stream_record.h>
#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

// Both tests matter: the direction bit says the stream may send, and the OOB route later reads
// s->enc with no test of its own.
bool encodes(const pjmedia_stream *s)
{
    return s->enc && (s->dir & PJMEDIA_STREAM_DIR_ENCODING);
}

/* A peer's list is served up to the bound; the rest is left out. */
unsigned bounded(const pjmedia_stream *s, unsigned count, const char *what)
{
    if (count <= PJMEDIA_STREAM_NACK_MAX)
        return count;
    PJ_LOG(3, (s->name.ptr, "%s: %u numbers in a NACK, serving the first %d", what, count,
               PJMEDIA_STREAM_NACK_MAX));
    return PJMEDIA_STREAM_NACK_MAX;
}

// A null list is accepted with a count of 0; such a request passes and the loops then do nothing.
// Bad arguments give PJ_EINVAL, a stream that does not encode gives PJ_EINVALIDOP.
pj_status_t check(const pjmedia_stream *s, const pj_uint16_t *list, unsigned count)
{
    if (!s || (!list && count))
        return PJ_EINVAL;
    return encodes(s) ? PJ_SUCCESS : PJ_EINVALIDOP;
}

} // namespace

// A number that cannot be resent is counted in retransmit_fail and the loop goes on, so the caller
// gets PJ_SUCCESS even if nothing went out; the nack counters hold the real outcome.
PJ_DEF(pj_status_t) stream_resend_nacked(pjmedia_stream *stream, const pj_uint16_t *seqs,
                                         unsigned count)
{
    pj_status_t st = check(stream, seqs, count);
    if (st != PJ_SUCCESS)
        return st;
    pjmedia_stream *s = stream;
    count = bounded(s, count, "stream_resend_nacked");
    pjmedia_transport *tp = s->transport;
    for (unsigned i = 0; i < count; ++i) {
        pj_size_t sent = 0;
        // A transport without resend_rtp is treated as a failure of that number, so it shows in
        // retransmit_fail like a refused packet.
        st = tp && tp->op && tp->op->resend_rtp
                 ? tp->op->resend_rtp(tp, KO_PACKET_CACHE_KIND_AUDIO, seqs[i], 0, &sent)
                 : PJ_ENOTSUP;
        if (st != PJ_SUCCESS) {
            ++s->nack.retransmit_fail;
            continue;
        }
        ++s->nack.retransmit_sent;
        stream_int::count_rtp(s, (pj_uint64_t)sent + PJMEDIA_STREAM_IP_UDP_BYTES);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) stream_handle_nack2(pjmedia_stream *stream, const pj_uint16_t *numbers,
                                        unsigned count)
{
    pj_status_t st = check(stream, numbers, count);
    if (st != PJ_SUCCESS)
        return st;
    // The setting alone is not enough: without a stream cache the request falls back to the
    // transport's packet cache.
    if (pjmedia_stream_info_oob_nack_cache(&stream->si) && stream->cache)
        return stream_resend_nacked_oob(stream, numbers, count);
    return stream_resend_nacked_cached(stream, numbers, count);
}

// Works in two steps: the cache maps the peer's numbers to the ids the transport resends by, then
// those ids are sent. PJ_ENOTSUP means the transport lacks the cache or the resend call; a single
// failed resend is passed over and not reported.
PJ_DEF(pj_status_t) stream_resend_nacked_cached(pjmedia_stream *stream,
                                                const pj_uint16_t *numbers, unsigned count)
{
    pj_status_t st = check(stream, numbers, count);
    if (st != PJ_SUCCESS)
        return st;
    pjmedia_stream *s = stream;
    count = bounded(s, count, "stream_resend_nacked_cached");
    pjmedia_transport *tp = s->transport;
    ko_packet_cache *cache = nullptr;
    if (!tp || !tp->op || !tp->op->get_packet_cache ||
        tp->op->get_packet_cache(tp, &cache) != PJ_SUCCESS || !cache)
        return PJ_ENOTSUP;
    pj_uint16_t ids[PJMEDIA_STREAM_NACK_MAX];
    unsigned n = PJMEDIA_STREAM_NACK_MAX;
    /* A number no packet holds any more is simply not resent. */
    (void)ko_packet_cache_lookup_seq_list(cache, numbers, count, ids, &n);
    if (n > PJMEDIA_STREAM_NACK_MAX)
        n = PJMEDIA_STREAM_NACK_MAX;
    if (!tp->op->resend_rtp)
        return PJ_ENOTSUP;
    for (unsigned i = 0; i < n; ++i) {
        pj_size_t sent = 0;
        if (tp->op->resend_rtp(tp, KO_PACKET_CACHE_KIND_AUDIO, ids[i], 0, &sent) ==
            PJ_SUCCESS)
            stream_int::count_rtp(s, sent);
    }
    return PJ_SUCCESS;
}

// Packs the front of a run into one packet and sends it. On entry *run is the number of entries
// offered, on return the number still to do. Once the arguments pass it drops by at least one,
// even when repacking or sending fails; an unchanged *run therefore tells the caller that the call
// was refused. packet must hold room bytes, of which the first hdr_len are kept for the RTP
// header.
PJ_DEF(pj_status_t) stream_cache_oob_flush(pjmedia_stream *stream,
                                           ko_stream_cache_entry *const *entries,
                                           unsigned *run, pj_uint8_t *packet, unsigned room,
                                           unsigned hdr_len)
{
    if (!stream || !entries || !run || !*run || !packet || !stream->codec || !stream->enc ||
        hdr_len >= room)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    const char *n = s->name.ptr;
    stream_repack_ctx ctx;
    pj_bzero(&ctx, sizeof(ctx));
    ctx.codec = s->codec;
    ctx.frame_ms = s->codec_param.info.frm_ptime;
    ctx.samples_per_ms = s->si.rtp_clock_khz;
    pjmedia_frame out;
    pj_bzero(&out, sizeof(out));
    // The payload is written behind the space kept for the header, which is encoded later. With
    // room 1200 and hdr_len 20, the frames get 1180 bytes from offset 20.
    out.buf = packet + hdr_len;
    out.capacity = room - hdr_len;
    // used and len go in as limits (entries offered, bytes free) and come back as entries consumed
    // and payload bytes written.
    unsigned used = *run;
    unsigned len = room - hdr_len;
    pj_status_t st = stream_cache_repack_imp(&ctx, STREAM_REPACK_NORMAL, entries, &used, &out,
                                             &len, s->si.nack.trim_non_speech ? PJ_TRUE
                                                                              : PJ_FALSE,
                                             nullptr);
    /* Each call uses up at least one entry, so a caller's loop ends. */
    if (used < 1)
        used = 1;
    if (used > *run)
        used = *run;
    *run -= used;
    // Nothing to send from these entries: they are already taken off *run, and no error is logged.
    if (st == PJ_EIGNORED)
        return st;
    if (st != PJ_SUCCESS) {
        PJ_LOG(3, (n, "stream_cache_oob_flush: error repacking with status %d", st));
        return st;
    }
    pjmedia_rtp_session *ses = &s->enc->rtp[PJMEDIA_STREAM_RTP_OOB_NACK];
    const void *hdr = nullptr;
    int hl = 0;
    /* Resent frames go as plain media: never with the prefix. */
    st = pjmedia_rtp_encode_rtp(ses, (int)s->si.tx.pt[PJMEDIA_STREAM_RTP_MEDIA], 0, (int)len, 0,
                                &hdr, &hl);
    // A header longer than the space kept for it would run over the payload, so it is refused as
    // PJ_EBUG.
    if (st != PJ_SUCCESS || !hdr || hl <= 0 || (unsigned)hl > hdr_len) {
        PJ_LOG(3, (n, "stream_cache_oob_flush: error encoding rtp with status %d",
                   st != PJ_SUCCESS ? st : PJ_EBUG));
        return st != PJ_SUCCESS ? st : PJ_EBUG;
    }
    /* An extension the extender could not write leaves a shorter header. */
    if ((unsigned)hl < hdr_len)
        pj_memmove(packet + hl, packet + hdr_len, len);
    pj_memcpy(packet, hdr, (pj_size_t)hl);
    /* The receiver places the frames by the timestamp of the packed ones. */
    const pj_uint32_t ts = (pj_uint32_t)out.timestamp.u64;
    // Bytes 4 to 7 of an RTP header are the timestamp, in network order; this replaces the one the
    // session has just encoded.
    stream_int::put_be32(packet + 4, ts);
    const pj_size_t size = (pj_size_t)hl + len;
    pjmedia_transport *tp = s->transport;
    st = tp && tp->op && tp->op->send_rtp2
             ? tp->op->send_rtp2(tp, packet, size, KO_TP_SEND_NO_CACHE,
                                 TRANSPORT_SPLITTER_TOKEN_PTR(
                                     s->token[PJMEDIA_STREAM_TOKEN_OOB_NACK]))
             : PJ_ENOTSUP;
    if (st != PJ_SUCCESS) {
        PJ_LOG(3, (n, "stream_cache_oob_flush: Packet send failed with status %d", st));
        return st;
    }
    // Entries are marked as sent after the transport took the packet, so a failed send returns
    // above without marking them.
    pj_timestamp now;
    meter_clock_now(&now);
    (void)stream_cache_mark_sent(entries, used, &now.u64, 1);
    stream_int::count_rtp(s, (pj_uint64_t)size + PJMEDIA_STREAM_IP_UDP_BYTES);
    return PJ_SUCCESS;
}

// Looks up the numbers, groups the found entries into runs of consecutive numbers and flushes each
// run in as many packets as it needs. Found entries 7, 8, 11, all due: 7 and 8 form a run that is
// sent when 11 arrives, and 11 is sent by the extra pass after the last entry.
PJ_DEF(pj_status_t) stream_resend_nacked_oob(pjmedia_stream *stream,
                                             const pj_uint16_t *numbers, unsigned count)
{
    pj_status_t st = check(stream, numbers, count);
    if (st != PJ_SUCCESS)
        return st;
    pjmedia_stream *s = stream;
    if (!s->cache)
        return PJ_ENOTSUP;
    count = bounded(s, count, "stream_resend_nacked_oob");
    ko_stream_cache_entry *found[PJMEDIA_STREAM_NACK_MAX];
    unsigned n = PJMEDIA_STREAM_NACK_MAX;
    st = ko_stream_cache_find_seqs(s->cache, numbers, count, found, &n);
    // Other statuses go on with the n entries reported, and the cache is then unlocked at the end.
    if (st == PJ_EINVAL)
        return st;
    if (n > PJMEDIA_STREAM_NACK_MAX)
        n = PJMEDIA_STREAM_NACK_MAX;
    pj_uint8_t packet[PJMEDIA_STREAM_PKT_BUF_MAX];
    // A packet is bounded by both the encoder's MTU and the stack buffer, whichever is smaller.
    unsigned room = s->enc_mtu;
    if (room > sizeof(packet))
        room = sizeof(packet);
    pjmedia_rtp_session *ses = &s->enc->rtp[PJMEDIA_STREAM_RTP_OOB_NACK];

    /* Runs are sent when they close: at a gap, a skipped entry or the end. */
    unsigned start = 0, len = 0;
    // The pass with i equal to n has no entry; it is there to close the last run.
    for (unsigned i = 0; i <= n; ++i) {
        bool resend = false;
        if (i < n) {
            ko_stream_cache_entry *e = found[i];
            // The count before this request decides: an entry at 0 or 1 is resent, one at 2 or
            // more is skipped. Skipped entries are still counted, up to
            // KO_STREAM_CACHE_SEND_COUNT_MAX, where the count stops instead of wrapping.
            const unsigned before = e->send_count;
            if (e->send_count < KO_STREAM_CACHE_SEND_COUNT_MAX)
                ++e->send_count;
            resend = before <= 1;
            if (resend && len && e->number == found[start + len - 1]->number + 1) {
                ++len;
                continue;
            }
        }
        // One packet may not take the whole run, so flushing repeats until len is 0.
        while (len) {
            const unsigned left = len;
            /* Each packet reserves its own extension, if the session has one. */
            int hdr_len = PJMEDIA_RTP_HDR_LEN;
            (void)pjmedia_rtp_prepare_ext_header(ses, &hdr_len);
            (void)stream_cache_oob_flush(s, found + start, &len, packet, room,
                                         (unsigned)hdr_len);
            /* A header that leaves no room in the MTU refuses the run whole. */
            if (len == left) {
                PJ_LOG(3, (s->name.ptr, "stream_resend_nacked_oob: no room for %u frames in "
                           "%u bytes after a %d-byte header", left, room, hdr_len));
                // Ends the loop, which would otherwise retry the same run for ever; start then
                // moves past all of it.
                len = 0;
            }
            // Steps over what the flush used up: with left 5 and len now 2, start moves on by 3.
            start += left - len;
        }
        // The entry that closed the previous run opens the next one, unless it was itself skipped.
        if (resend) {
            start = i;
            len = 1;
        }
    }
    // The caller gets the status of the unlock; failures of single packets were logged by the
    // flush.
    return ko_stream_cache_unlock(s->cache);
}
