/* NACK and NPSI answers of the encoding stream: packets go again from the
 * transport's packet cache, or from the stream's own cache on the OOB-NACK
 * session; a packet that is gone turns into an LTRP or a key frame. */
#include "vid_stream_int.h"

#include <pjmedia/ko_byte_order.h>
#include <pjmedia/transport/ko_packet_cache.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

/* Resends of one stream-cache entry; its count is 1 once first sent. */
const unsigned kOobResends = 3;
/* The OOB copy carries the original sequence number behind the packet. */
const unsigned kOobTail = 2;
const pj_uint8_t kNoLtr = 128;

/* seq comes before ref in 16-bit sequence space. */
bool before(pj_uint16_t seq, pj_uint16_t ref)
{
    return (pj_int16_t)(pj_uint16_t)(seq - ref) < 0;
}

/* What the send path keeps under "vid-encode", copied out so that the
 * answers run without it (they may ask for a key frame, which takes it). */
struct TxView
{
    pj_uint16_t key_seq = 0;
    pj_uint16_t ltrp_seq = 0;
    pj_uint32_t key_pkts = 0;
    pj_uint32_t ltrp_pkts = 0;
    pj_bool_t skip_if_ltrp = PJ_FALSE;
    pj_bool_t verbose = PJ_FALSE;
    pj_bool_t npsi_logs = PJ_FALSE;
    unsigned pt = 0;                    /* the encoder change rewrites it */
};

TxView tx_view(pjmedia_vid_stream *s)
{
    TxView v;
    vid_stream_lock enc(s->enc_mutex);
    v.key_seq = s->tx.last_key_seq;
    v.ltrp_seq = s->tx.last_ltrp_seq;
    v.key_pkts = s->tx.last_frame_pkts[VID_FRAME_KEY];
    v.ltrp_pkts = s->tx.last_frame_pkts[VID_FRAME_LTRP];
    v.skip_if_ltrp = s->param && s->param->encoder_param.skip_nack_if_ltrp_sent;
    v.verbose = s->info.strm_param.enable_verbose_pkt_logs != 0;
    v.npsi_logs = s->info.strm_param.enable_npsi_logs != 0;
    v.pt = s->enc ? s->enc->pt : 0;
    return v;
}

/* The last RTT of the stream's own session as the resend word. */
pj_uint16_t own_rtt_word(pjmedia_vid_stream *s)
{
    pj_uint32_t avg = 0, last = 0, max = 0;
    if (vid_stream_get_rtt(s, &avg, &last, &max) != PJ_SUCCESS)
        return 0;
    return (pj_uint16_t)PJ_MIN(last / 768u, 65535u);
}

/* The encoder predicts its next frame from this LTR instead of a key. */
void predict_from_ltr(pjmedia_vid_stream *s, pj_uint8_t index, pj_uint16_t rtp_id)
{
    const pj_status_t st =
        pjmedia_vid_codec_ack_reference_frame(s->codec, PJMEDIA_DIR_ENCODING, index, rtp_id);
    if (st != PJ_SUCCESS)
        PJ_LOG(4, (s->name, "ack_reference_frame for LTR %u/%u failed: %d", index, rtp_id, st));
}

} // namespace

pj_status_t vid_stream_process_vid_nacks_rtt(pjmedia_vid_stream *stream, const pj_uint16_t *list,
                                             unsigned cnt, pj_bool_t ltrp_possible,
                                             pj_uint8_t ltr_index, pj_uint16_t ltr_rtp_id,
                                             pj_uint16_t rtt_word)
{
    if (!stream || (!list && cnt))
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    if (!vid_stream_encodes(s))
        return PJ_EINVALIDOP;
    cnt = PJ_MIN(cnt, VID_STREAM_NACK_MAX);
    const TxView v = tx_view(s);
    pjmedia_transport *tp = s->tp;
    bool stopped = false;
    pj_uint16_t missing = 0;
    for (unsigned i = 0; i < cnt && !stopped; ++i) {
        const pj_uint16_t seq = list[i];
        if (before(seq, v.key_seq)) {
            PJ_LOG(4, (s->name, "RTCP NACK Request received, do not resend seq %d because "
                                "last_keyframe_seq is %d", seq, v.key_seq));
            continue;
        }
        if (v.skip_if_ltrp && before(seq, v.ltrp_seq)) {
            PJ_LOG(4, (s->name, "RTCP NACK Request received, do not resend seq %d because "
                                "last_ltrp_seq is %d", seq, v.ltrp_seq));
            continue;
        }
        pj_size_t sent = 0;
        const pj_status_t st = tp && tp->op && tp->op->resend_rtp
                                   ? tp->op->resend_rtp(tp, KO_PACKET_CACHE_KIND_VIDEO, seq,
                                                        rtt_word, &sent)
                                   : PJ_ENOTSUP;
        if (st == PJ_SUCCESS) {
            ++s->fb.nack_resent;
            if (v.verbose)
                PJ_LOG(4, (s->name, "process_vid_nacks:  Successfuly rexmted seq %u", seq));
        } else if (st != PJ_EIGNORED) {
            /* The cache has lost it, and what follows is older or as old. */
            stopped = true;
            missing = seq;
        }
    }
    if (!stopped)
        return PJ_SUCCESS;
    if (ltrp_possible) {
        if (v.npsi_logs || v.verbose)
            PJ_LOG(4, (s->name, "process_vid_nacks: Sending LTRP since seq %u is not in cache",
                       missing));
        predict_from_ltr(s, ltr_index, ltr_rtp_id);
        return PJ_SUCCESS;
    }
    if (v.verbose)
        PJ_LOG(4, (s->name, "process_vid_nacks:  Sending KF since seq %u is not in cache",
                   missing));
    (void)pjmedia_vid_stream_send_keyframe(s, PJMEDIA_VID_KEYFRAME_PLI);
    return PJ_SUCCESS;
}

pj_status_t vid_stream_process_vid_nacks(pjmedia_vid_stream *stream, const pj_uint16_t *list,
                                         unsigned cnt, pj_bool_t ltrp_possible,
                                         pj_uint8_t ltr_index, pj_uint16_t ltr_rtp_id)
{
    if (!stream)
        return PJ_EINVAL;
    return vid_stream_process_vid_nacks_rtt(stream, list, cnt, ltrp_possible, ltr_index,
                                            ltr_rtp_id, own_rtt_word(stream));
}

pj_status_t vid_stream_resend_oob_nack(pjmedia_vid_stream *stream, const pj_uint16_t *list,
                                       unsigned cnt)
{
    if (!stream || (!list && cnt))
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    if (!vid_stream_encodes(s))
        return PJ_EINVALIDOP;
    ko_stream_cache *cache = s->stream_cache;
    pjmedia_rtp_session *oob = s->enc->cur[VID_SES_OOB_NACK];
    pjmedia_transport *tp = s->tp;
    if (!cache || !oob || !tp || !tp->op || !tp->op->send_rtp2)
        return PJ_EINVALIDOP;
    cnt = PJ_MIN(cnt, VID_STREAM_NACK_MAX);
    const TxView v = tx_view(s);
    void *token = TRANSPORT_SPLITTER_TOKEN_PTR(vid_stream_token_of(s, v.pt, PJ_TRUE));

    ko_stream_cache_entry *found[VID_STREAM_NACK_MAX];
    unsigned n = VID_STREAM_NACK_MAX;
    /* Returns holding the cache, found or not; any other answer (a bad
     * argument, a lock refused) holds nothing and fills nothing. */
    pj_status_t st = ko_stream_cache_find_for_nack(cache, v.key_seq, list, cnt, found, &n);
    if (st != PJ_SUCCESS && st != PJ_ENOTFOUND && st != PJ_ETOOMANY)
        return st;
    if (n == 0) {
        /* Released first: the key-frame request takes "vid-encode", which
         * put_frame holds while it waits for this cache. */
        (void)ko_stream_cache_unlock(cache);
        (void)pjmedia_vid_stream_send_keyframe(s, PJMEDIA_VID_KEYFRAME_PLI);
        return PJ_SUCCESS;
    }
    const pj_uint64_t now = meter_clock_time_of(nullptr);
    /* The resend is a copy: the cached packet keeps its own header for
     * the next NACK of it. */
    pj_uint8_t pkt[VID_STREAM_CACHE_ENTRY + kOobTail];
    for (unsigned i = 0; i < n; ++i) {
        ko_stream_cache_entry *e = found[i];
        const pj_uint16_t seq = (pj_uint16_t)e->number;
        if (e->send_count > kOobResends)
            continue;
        (void)stream_cache_mark_sent(&e, 1, nullptr, 1);
        if (e->size < PJMEDIA_RTP_HDR_LEN || e->capacity < e->size + kOobTail ||
            e->size + kOobTail > sizeof(pkt)) {
            PJ_LOG(3, (s->name, "No space left to put sequence %u at the end of OOB NACK "
                                "packet", seq));
            continue;
        }
        pj_memcpy(pkt, e->data, e->size);
        ko_be_put16(pkt + e->size, seq);
        /* Renumbered on the OOB-NACK session; payload type, timestamp,
         * extensions and payload stay as first sent. */
        pj_memcpy(pkt + 8, oob->hdr_template + 8, 4);
        ko_be_put16(pkt + 2, (pj_uint16_t)++oob->tx_count);
        const pj_uint32_t flags = (e->extra & VID_PKT_TP_MASK) | VID_PKT_OOB_NACK;
        st = tp->op->send_rtp2(tp, pkt, e->size + kOobTail, flags, token);
        e->time = now;
        if (st != PJ_SUCCESS)
            PJ_LOG(2, (s->name, "OOB NACK packet send failed for sequence %u, status is %d", seq,
                       st));
        else
            ++s->fb.nack_resent;
    }
    (void)ko_stream_cache_unlock(cache);
    return PJ_SUCCESS;
}

pj_status_t vid_stream_process_npsi(pjmedia_vid_stream *stream, const pjmedia_rtcp_npsi_rec *npsi,
                                    const vid_strm_params_t *strm_param, pj_uint16_t rtt_word)
{
    if (!stream || !npsi)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    if (!vid_stream_encodes(s))
        return PJ_EINVALIDOP;
    const vid_strm_params_t sp = strm_param ? *strm_param : s->info.strm_param;
    const unsigned count = (unsigned)PJ_MIN(npsi->seq_count, (pj_uint64_t)VID_STREAM_NACK_MAX);
    {
        /* The NPSI bookkeeping shares the RTCP mutex: the receive thread and
         * the event thread both come here. */
        vid_stream_rtcp_lock r(s);
        if (!s->rtcp_cnt) {
            PJ_LOG(3, (s->name, "process_npsi: no RTCP session associated with this stream"));
            return PJ_EINVALIDOP;
        }
        ++s->fb.npsi_rx;
        const pj_uint64_t now = vid_stream_now_ms();
        if (sp.npsi_old_timer_ms > 0 && s->fb.has_npsi) {
            const pj_uint8_t ahead = (pj_uint8_t)(npsi->id - s->fb.last_npsi_id);
            if ((ahead == 0 || ahead > 128) && now - s->fb.last_npsi_ms < sp.npsi_old_timer_ms) {
                if (sp.enable_npsi_logs)
                    PJ_LOG(4, (s->name, "Ignoring NPSI with ID %u since it is likely a old one "
                                        "that arrived out of order. Last NPSI ID: %u",
                               npsi->id, s->fb.last_npsi_id));
                ++s->fb.npsi_dropped;
                return PJ_EIGNORED;
            }
        }
        if (count == 0)
            ++s->fb.npsi_no_nack;
        s->fb.last_npsi_ms = now;
        s->fb.last_npsi_id = npsi->id;
        s->fb.has_npsi = PJ_TRUE;
    }
    const pj_bool_t ltrp_possible =
        npsi->ltr_index != kNoLtr &&
        pjmedia_vid_codec_is_ltr_usable(s->codec, npsi->ltr_index, npsi->ltr_seq);
    const TxView v = tx_view(s);
    const pj_uint32_t ref = ltrp_possible && v.ltrp_pkts ? v.ltrp_pkts : v.key_pkts;
    const pj_uint64_t pct = sp.pli_key_frame_pct > 0 ? (pj_uint64_t)sp.pli_key_frame_pct : 0;
    const bool should_nack = (pj_uint64_t)ref * pct / 100 > count;
    if (sp.enable_npsi_logs)
        PJ_LOG(4, (s->name, "Received NPSI with ID: %u, NACK size %u, LTR_Index %u, LTR_RTP_ID: "
                            "%u.  LTRP possible %d, Est Ref frame count: %u, Should NACK %d",
                   npsi->id, count, npsi->ltr_index, npsi->ltr_seq, ltrp_possible, ref,
                   should_nack ? 1 : 0));
    if (should_nack)
        return vid_stream_process_vid_nacks_rtt(s, npsi->seq, count, ltrp_possible,
                                                npsi->ltr_index, npsi->ltr_seq, rtt_word);
    if (ltrp_possible)
        predict_from_ltr(s, npsi->ltr_index, npsi->ltr_seq);
    else
        (void)pjmedia_vid_stream_send_keyframe(s, PJMEDIA_VID_KEYFRAME_PLI);
    return PJ_SUCCESS;
}
