/* The audio stream's packet receive: media, prefixed, ULPFEC and
 * out-of-band resent packets from the splitter into the jitter buffer and
 * the RTCP session, with the estimators fed on the way. */
#include "stream_rx_int.h"

#include <pjmedia/event.h>
#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/ratecontrol/fast_ramp_controller.h>
#include <pjmedia/stream/meter_clock.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

using stream_rx::Busy;
using stream_rx::Lock;
using stream_rx::RtcpLock;
using stream_rx::name_of;

namespace {

/* What one packet asks of the event thread; posted once the stream's
 * locks are released. */
struct Pending
{
    bool zero_rate = false;
    int zero_rate_flag = 0;
    bool initial_bw = false;
    pjmedia_stream_initial_bw_event ib = {};
    bool subscription = false;
    pjmedia_stream_subscription_event sub = {};
    bool initial_sr = false;
};

pj_uint32_t rd32(const void *p)
{
    const pj_uint8_t *b = static_cast<const pj_uint8_t *>(p);
    return (pj_uint32_t)b[0] << 24 | (pj_uint32_t)b[1] << 16 | (pj_uint32_t)b[2] << 8 | b[3];
}

pj_uint16_t rd16(const void *p)
{
    const pj_uint8_t *b = static_cast<const pj_uint8_t *>(p);
    return (pj_uint16_t)(b[0] << 8 | b[1]);
}

pj_int64_t wall_us()
{
    pj_time_val tv;
    pjmedia_rtcp_wall_now(&tv);
    return (pj_int64_t)tv.sec * 1000000 + (pj_int64_t)tv.msec * 1000;
}

bool decodes(const pjmedia_stream *s)
{
    return s->dec && (s->dir & PJMEDIA_STREAM_DIR_DECODING) && s->jb;
}

/* The bounded decoder reads through a cursor; both give header, payload
 * and the decoder's zero-rate flag. */
pj_status_t decode(pjmedia_stream *s, pjmedia_rtp_session *ses, const void *pkt, unsigned len,
                   const void **hdr, pjmedia_rtp_ext_info *ext, const void **payload,
                   unsigned *plen, int *zr)
{
    if (!s->si.rtp_incoming_secure_buf)
        return pjmedia_rtp_decode_rtp(ses, pkt, (int)len, hdr, ext, payload, plen, nullptr,
                                      nullptr, zr);
    ko_bytebuf in, pl;
    ko_bytebuf_init(&in, const_cast<void *>(pkt), len);
    pj_bzero(&pl, sizeof(pl));
    const pj_status_t st = pjmedia_rtp_decode_rtp_s(ses, &in, hdr, ext, &pl, nullptr, zr);
    if (st != PJ_SUCCESS)
        return st;
    *payload = pl.data + pl.pos;
    *plen = (unsigned)(pl.size - pl.pos);
    return PJ_SUCCESS;
}

/* Step 2 of every receive: an error is logged once per distinct value. */
bool accept_length(pjmedia_stream *s, pj_ssize_t len, const char *what, int level)
{
    if (len < 0) {
        const pj_status_t err = (pj_status_t)-len;
        if (err != s->rtp_rx_last_err) {
            char text[80];
            pj_strerror(err, text, sizeof(text));
            if (level <= 3)
                PJ_LOG(3, (name_of(s), "Unable to receive %s, recv() returned %d: %s", what,
                           err, text));
            else
                PJ_LOG(4, (name_of(s), "Unable to receive %s, recv() returned %d: %s", what,
                           err, text));
            s->rtp_rx_last_err = err;
        }
        return false;
    }
    s->rtp_rx_last_err = PJ_SUCCESS;
    return len >= PJMEDIA_RTP_HDR_LEN;
}

void feed(pjmedia_stream *s, const void *hdr, unsigned plen, const pjmedia_rtp_ext_info *ext,
          pj_uint32_t ssrc_override, bool use_override)
{
    bwe_t *bwe = s->si.bwe.bwe;
    if (bwe && !s->si.bwe.run_on_sender_side && !s->si.sfu_mode && s->rtcp_cnt) {
        pjmedia_rtp_arrival_info info;
        pj_status_t st;
        {
            RtcpLock r(s);
            st = pjmedia_rtp_get_arrival_info(hdr, ext, s->si.rtp_clock_khz * 1000, plen,
                                              wall_us(), ssrc_override,
                                              use_override ? PJ_TRUE : PJ_FALSE, s->rtcp[0],
                                              &info);
        }
        if (st == PJ_SUCCESS) {
            if (static_cast<const pj_uint8_t *>(hdr)[1] & 0x80)
                bwe_rx_rtp_marker(bwe);
            if (s->bwe_stream)
                bwe_stream_incoming_packet(s->bwe_stream, &info);
            if ((s->fast_ramp_on.load() || s->si.bwe.fast_ramp) && s->si.bwe.frc)
                (void)fast_ramp_controller_on_rtp_received(s->si.bwe.frc, &info, ext);
        }
    }
    for (sender_bwe_t *sb : s->si.bwe.sender_bwe) {
        if (sb)
            (void)sender_bwe_on_rtp_received(sb, ext);
    }
}

void post(pjmedia_stream *s, const Pending &p)
{
    if (p.zero_rate) {
        const pj_uint64_t flag = (pj_uint64_t)p.zero_rate_flag;
        (void)stream_rx::publish(s, PJMEDIA_EVENT_KO_SIG_EXT_UPDATED, &flag, sizeof(flag));
    }
    if (p.initial_bw)
        (void)stream_rx::publish(s, PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH, &p.ib, sizeof(p.ib));
    if (p.subscription)
        (void)stream_rx::publish(s, PJMEDIA_EVENT_PEER_STREAM_SUBSCRIPTION, &p.sub,
                                 sizeof(p.sub));
    if (p.initial_sr) {
        const pj_uint64_t what = PJMEDIA_STREAM_SEND_RTCP_INITIAL_SR;
        (void)stream_rx::publish(s, PJMEDIA_EVENT_SEND_RTCP, &what, sizeof(what));
    }
}

/* The zero-rate state moves on once; the event goes out after the locks. */
void zero_rate_check(pjmedia_stream *s, int flag, Pending *p)
{
    int expected = PJMEDIA_STREAM_ZR_WAITING;
    if (flag && s->zero_rate.compare_exchange_strong(expected, PJMEDIA_STREAM_ZR_DONE)) {
        p->zero_rate = true;
        p->zero_rate_flag = flag;
    }
}

/* A G.722 peer may step its timestamps by half a frame: the first packets
 * tell, and a span found is adopted once (never 0). */
unsigned frame_span(pjmedia_stream *s, pj_uint32_t rtp_ts, unsigned frames)
{
    const unsigned span = s->samples_per_ms * s->codec_param.info.frm_ptime;
    if (!s->has_g722_mpeg_bug)
        return span;
    if (s->rtp_rx_check_cnt && frames) {
        --s->rtp_rx_check_cnt;
        if (s->rtp_rx_last_cnt) {
            const pj_uint32_t diff = rtp_ts - s->rtp_rx_last_ts;
            const unsigned peer = diff / s->rtp_rx_last_cnt;
            if (peer && peer == span / 2 && s->rtp_rx_ts_len_per_frame != peer) {
                s->rtp_rx_ts_len_per_frame = peer;
                s->rtp_rx_check_cnt = 0;
                PJ_LOG(4, (name_of(s), "G722 codec used, remote samples per frame "
                                       "detected = %d", (int)peer));
                (void)pjmedia_jbuf_reset(s->jb);
            }
        }
        s->rtp_rx_last_ts = rtp_ts;
        s->rtp_rx_last_cnt = frames;
    }
    return s->rtp_rx_ts_len_per_frame ? s->rtp_rx_ts_len_per_frame : span;
}

pj_status_t parse_payload(pjmedia_stream *s, const void *payload, unsigned size, int pt,
                          const pj_timestamp *ts, unsigned *count, pjmedia_frame *frames)
{
    if (pt != PJMEDIA_STREAM_PT_PREFIX)
        return s->codec->op->parse(s->codec, const_cast<void *>(payload), size, ts,
                                   (unsigned)pt, count, frames);
    pjmedia_stream_rx &rx = s->rx;
    if (!rx.prefix_ready) {
        stream_repack_ctx ctx;
        pj_bzero(&ctx, sizeof(ctx));
        ctx.codec = s->codec;
        ctx.frame_ms = s->codec_param.info.frm_ptime;
        ctx.samples_per_ms = s->samples_per_ms;
        const pj_status_t st = stream_opus_fec_init(&rx.prefix, nullptr, STREAM_OPUS_FEC_READ,
                                                    &ctx, nullptr);
        if (st != PJ_SUCCESS)
            return st;
        rx.prefix.staging = s->fec_staging;
        rx.prefix_ready = 1;
    }
    /* Without a staging buffer (prefix reading off) only the regular
     * frames behind the prefix are taken. */
    if (!rx.prefix.staging) {
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(payload);
        unsigned len = 0;
        pj_bool_t skip = PJ_FALSE;
        unsigned off = 0;
        if (size >= 1 && p[0] == STREAM_OPUS_FEC_EMPTY)
            off = 1;
        else if (size >= STREAM_OPUS_FEC_HDR &&
                 stream_opus_fec_read_header(p, &len, &skip) == PJ_SUCCESS)
            off = STREAM_OPUS_FEC_HDR + len;
        if (off >= size)
            return PJ_EEOF;
        return s->codec->op->parse(s->codec, const_cast<pj_uint8_t *>(p + off), size - off, ts,
                                   STREAM_OPUS_FEC_REGULAR_PT, count, frames);
    }
    return stream_parse_opus_ext(&rx.prefix, payload, size, ts, count, frames);
}

} // namespace

pj_status_t stream_rx::publish(pjmedia_stream *s, pjmedia_event_type type, const void *data,
                               pj_size_t size)
{
    pjmedia_event ev;
    pj_status_t st = pjmedia_event_init_named(&ev, type, name_of(s), nullptr, s);
    if (st != PJ_SUCCESS)
        return st;
    if (size > sizeof(ev.data.buf))
        size = sizeof(ev.data.buf);
    if (data && size)
        std::memcpy(ev.data.buf, data, size);
    return pjmedia_event_publish(nullptr, s, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT);
}

PJ_DEF(pj_status_t) stream_on_rx_zero_rate_sig(pjmedia_stream *stream, int flag)
{
    if (!stream)
        return PJ_EINVAL;
    Pending p;
    zero_rate_check(stream, flag, &p);
    post(stream, p);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) stream_feed_bwe(pjmedia_stream *stream, const void *, pj_size_t len,
                                    const void *rtp_hdr, const pjmedia_rtp_ext_info *ext)
{
    if (!stream || !rtp_hdr)
        return PJ_EINVAL;
    feed(stream, rtp_hdr, (unsigned)len, ext, 0, stream->si.bwe.override_fec_ssrc_with_rtp_ssrc);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) stream_put_payload_to_jbuf(pjmedia_stream *stream, const void *payload,
                                               unsigned size, const void *rtp_hdr, int pt,
                                               const pjmedia_rtp_seq_status *seq_st,
                                               pj_bool_t count_frames, pj_bool_t retrans,
                                               pj_bool_t *discarded)
{
    if (!stream || !payload || !rtp_hdr || !seq_st || !discarded || !stream->jb ||
        !stream->codec || !stream->codec->op || !stream->codec->op->parse ||
        !stream->si.rtp_clock_khz)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    const pj_uint32_t rtp_ts = rd32(static_cast<const pj_uint8_t *>(rtp_hdr) + 4);
    const pj_uint16_t seq = rd16(static_cast<const pj_uint8_t *>(rtp_hdr) + 2);
    pj_timestamp ts;
    ts.u64 = (pj_uint64_t)rtp_ts * s->samples_per_ms / s->si.rtp_clock_khz;

    pjmedia_frame frames[PJMEDIA_STREAM_RX_MAX_FRAMES];
    pj_bzero(frames, sizeof(frames));
    unsigned count = PJMEDIA_STREAM_RX_MAX_FRAMES;
    pj_status_t st = parse_payload(s, payload, size, pt, &ts, &count, frames);
    if (st != PJ_SUCCESS) {
        PJ_LOG(3, (name_of(s), "%s: %s [err:%d]", name_of(s), "Codec parse() error", st));
        return st;
    }
    if (count > PJMEDIA_STREAM_RX_MAX_FRAMES)
        count = PJMEDIA_STREAM_RX_MAX_FRAMES;
    const unsigned span = frame_span(s, rtp_ts, count);

    ++s->rx_pkts;
    if (count_frames)
        s->rx_frames += count;
    if (s->si.dtx.jbuf_adjust == 1)
        (void)pjmedia_jbuf_apply_dtx_adjust(s->jb, 1);
    if (count) {
        const pj_uint64_t index = frames[0].timestamp.u64 / span;
        for (unsigned i = 0; i < count; ++i) {
            pjmedia_frame &f = frames[i];
            f.timestamp.u64 = (index + i) * span;
            f.seq = seq;
            const pj_status_t put = pjmedia_jbuf_put_frame3(s->jb, (int)(pj_uint16_t)(index + i),
                                                            &f, retrans);
            if (put != PJ_SUCCESS && put != PJ_EIGNORED)
                *discarded = PJ_TRUE;
        }
    }
    if (s->si.dtx.jbuf_adjust == 2)
        (void)pjmedia_jbuf_apply_dtx_adjust(s->jb, 2);

    if (retrans) {
        ++s->nack.retransmit_recvd;
        if (*discarded)
            ++s->nack.retransmit_discard;
    } else if (seq_st->flag & PJMEDIA_RTP_SEQ_OUT_OF_ORDER) {
        ++s->rtx.processed;
        if (*discarded)
            ++s->rtx.discarded;
    }
    if (s->si.nack.algo_mask & 1)
        (void)stream_schedule_rtx_nack(s, count, seq);
    s->last_rx_frames = count;
    return PJ_SUCCESS;
}

PJ_DEF(void) on_rx_packet(pjmedia_stream *stream, const void *pkt, pj_ssize_t len, int,
                          pj_bool_t piggybacked)
{
    if (!stream)
        return;
    pjmedia_stream *s = stream;
    Busy busy(s, PJMEDIA_STREAM_BUSY_RX);
    if (!busy.in() || !s->transport || !s->rtcp_cnt || !decodes(s) || !s->codec)
        return;
    if (s->rtcp_cnt > 1)
        PJ_LOG(3, (name_of(s), "on_rx_packet: recv stream shouldn't be associated with "
                               "multiple RTCP sessions"));
    /* The session goes out of the array under the RTCP mutex while a
     * leaving peer's packets may still arrive: take it there too. */
    pjmedia_rtcp_session *sess = nullptr;
    {
        Lock r(s->rtcp_mutex);
        sess = s->rtcp_cnt ? s->rtcp[0] : nullptr;
    }
    if (!sess)
        return;
    pjmedia_rtp_session *ses = &s->dec->rtp[PJMEDIA_STREAM_RTP_MEDIA];
    Pending pend;
    const void *hdr = nullptr, *payload = nullptr;
    unsigned plen = 0;
    pjmedia_rtp_ext_info ext;
    pj_bzero(&ext, sizeof(ext));
    pjmedia_rtp_seq_status seq_st;
    pj_bzero(&seq_st, sizeof(seq_st));
    bool retrans = false;
    pj_bool_t discarded = PJ_FALSE;
    pj_uint16_t seq = 0;
    pj_uint32_t rtp_ts = 0;
    {
        Lock jb(s->jb_mutex);
        if (!accept_length(s, len, "RTP packet", 3) || !pkt)
            return;
        {
            pj_timestamp now;
            meter_clock_now(&now);
            RtcpLock r(s);
            sess->stat.last_rtp_rx_ts = now.u64;
        }
        int zr = 0;
        pj_status_t st = decode(s, ses, pkt, (unsigned)len, &hdr, &ext, &payload, &plen, &zr);
        if (st != PJ_SUCCESS || !hdr) {
            PJ_LOG(3, (name_of(s), "%s: %s [err:%d]", name_of(s), "RTP decode error", st));
            RtcpLock r(s);
            ++sess->rx.bad;
            return;
        }
        zero_rate_check(s, zr, &pend);
        const pj_uint8_t *h = static_cast<const pj_uint8_t *>(hdr);
        const int hdr_pt = h[1] & 0x7F;
        seq = rd16(h + 2);
        rtp_ts = rd32(h + 4);
        const pj_uint32_t old_ssrc = ses->peer_ssrc;
        const bool prefixed = hdr_pt == PJMEDIA_STREAM_PT_PREFIX &&
                              (s->si.c2_mode || s->si.prefix.fec_mode);
        (void)pjmedia_rtp_session_update2(ses, hdr, &seq_st, prefixed ? 0 : 1);
        if (seq_st.flag & PJMEDIA_RTP_SEQ_BAD_PT)
            PJ_LOG(3, (name_of(s), "Bad RTP pt %d (expecting %d)", hdr_pt,
                       (int)ses->default_pt));
        if (seq_st.flag & PJMEDIA_RTP_SEQ_SSRC_CHANGED) {
            PJ_LOG(3, (name_of(s), "Changed RTP peer SSRC %08X (previously %08X)",
                       ses->peer_ssrc, old_ssrc));
            RtcpLock r(s);
            sess->peer_ssrc = ses->peer_ssrc;
        }
        if ((ext.present & RTP_EXT_P_IB) && !s->rx.initial_bw_seen.exchange(1)) {
            pend.initial_bw = true;
            pend.ib.peer_ssrc = ses->peer_ssrc;
            pend.ib.rate[0] = ext.ib_first;
            pend.ib.rate[1] = ext.ib_second;
        }
        if (s->si.process_peer_subscription && (ext.present & RTP_EXT_P_SS) &&
            (!s->rx.sub_seen || (pj_int16_t)(ext.ss_update_seq - s->rx.sub_last_seq) > 0)) {
            pend.subscription = true;
            /* The peer's count is a byte; the record holds four. */
            const unsigned n = PJ_MIN((unsigned)ext.ss_count,
                                      (unsigned)PJMEDIA_STREAM_RX_SUB_SSRC_MAX);
            for (unsigned i = 0; i < n; ++i)
                pend.sub.ssrc[i] = ext.ss_ssrc[i];
            pend.sub.count = n;
            pend.sub.value = ext.ss_subscribed;
            pend.sub.peer_ssrc = s->si.rx.ssrc[PJMEDIA_STREAM_RTP_MEDIA];
            s->rx.sub_seen = 1;
            s->rx.sub_last_seq = ext.ss_update_seq;
        }

        if (!pjmedia_stream_info_oob_nack_cache(&s->si) && s->rtx_ring) {
            const pj_timestamp now = stream_rx::now_ts(s);
            retrans = rtx_time_ring_check(s->rtx_ring, seq, &now) != PJ_FALSE;
        }
        if (s->dec->paused) {
            /* nothing is put */
        } else if (seq_st.flag & PJMEDIA_RTP_SEQ_BAD) {
            discarded = PJ_TRUE;
        } else {
            if (!piggybacked && !retrans && s->reorder)
                (void)pkt_reorder_estimator_update(s->reorder, seq, &seq_st, PJ_FALSE);
            if (!plen) {
                discarded = PJ_TRUE;
            } else {
                if (s->si.dtx.enable_nack) {
                    const pj_uint8_t fi = pjmedia_rtp_ext_info_get_media_frame_info(&ext,
                                                                                   PJ_FALSE);
                    if (fi & 1) {
                        s->dtx.duration_ms += 420;
                        if (!pjmedia_jbuf_in_dtx(s->jb))
                            ++s->dtx.full;
                    }
                    (void)pjmedia_jbuf_set_dtx(s->jb, fi);
                }
                if (seq_st.flag & PJMEDIA_RTP_SEQ_RESTARTED) {
                    (void)pjmedia_jbuf_reset_partial(s->jb);
                    PJ_LOG(3, (name_of(s), "Jitter buffer reset"));
                } else {
                    st = stream_put_payload_to_jbuf(s, payload, plen, hdr, hdr_pt, &seq_st,
                                                    PJ_TRUE, retrans ? PJ_TRUE : PJ_FALSE,
                                                    &discarded);
                    if (st != PJ_SUCCESS) {
                        PJ_LOG(3, (name_of(s), "%s: %s [err:%d]", name_of(s),
                                   "Jitter buffer put() error", st));
                        ++s->rx.put_errors;
                        discarded = PJ_TRUE;
                    }
                }
            }
        }

        RtcpLock r(s);
        if (s->last_rx_frames)
            sess->rx_frames_per_packet = s->last_rx_frames;
        (void)pjmedia_rtcp_rx_rtp2(sess, seq, rtp_ts, plen, discarded, PJ_FALSE,
                                   retrans ? PJ_TRUE : PJ_FALSE,
                                   s->si.sfu_mode ? PJ_TRUE : PJ_FALSE);
        if (!sess->peer_ssrc)
            sess->peer_ssrc = ses->peer_ssrc;
        if (sess->rx.rtp_pkt > 9 && !s->initial_sr_requested && !s->si.sfu_mode) {
            PJ_LOG(4, (name_of(s), "Sending initial RTCP SR"));
            s->initial_sr_requested = 1;
            pend.initial_sr = true;
        }
        if (!retrans && !s->si.std_mode && s->tf_rx_store)
            (void)tfb_store_add_rx_packet(s->tf_rx_store, ses->peer_ssrc, seq,
                                          (pj_uint64_t)wall_us());
    }
    if (!piggybacked && !retrans) {
        feed(s, hdr, plen, &ext, 0, s->si.bwe.override_fec_ssrc_with_rtp_ssrc != 0);
        if (seq_st.flag & PJMEDIA_RTP_SEQ_OUT_OF_ORDER)
            PJ_LOG(3, (name_of(s), "seq %u is out of order", (unsigned)seq));
    }
    post(s, pend);
}

PJ_DEF(void) on_rx_rtp(void *stream, void *pkt, pj_ssize_t len, int pt, pj_uint32_t)
{
    on_rx_packet(static_cast<pjmedia_stream *>(stream), pkt, len, pt, PJ_FALSE);
}

PJ_DEF(void) on_rx_fec(pjmedia_stream *stream, const void *pkt, pj_ssize_t len, int,
                       pj_bool_t piggybacked)
{
    if (!stream)
        return;
    pjmedia_stream *s = stream;
    Busy busy(s, PJMEDIA_STREAM_BUSY_RX);
    if (!busy.in())
        return;
    if (!s->dec || !s->transport || !s->fec_receiver || !s->rtcp_cnt) {
        PJ_LOG(3, (name_of(s), "on_rx_fec stream %p, stream->dec %p, stream->transport %p, "
                               "stream->fec_receiver %p",
                   (void *)s, (void *)s->dec, (void *)s->transport, (void *)s->fec_receiver));
        return;
    }
    if (len < PJMEDIA_RTP_HDR_LEN || !pkt) {
        PJ_LOG(3, (name_of(s), "on_rx_fec bytes_read %ld error", (long)len));
        return;
    }
    pjmedia_rtcp_session *sess = s->rtcp[0];
    pjmedia_rtp_session *ses = &s->dec->rtp[PJMEDIA_STREAM_RTP_FEC];
    Pending pend;
    const void *hdr = nullptr, *payload = nullptr;
    unsigned plen = 0;
    pjmedia_rtp_ext_info ext;
    pj_bzero(&ext, sizeof(ext));
    pj_uint16_t seq = 0;
    pj_uint32_t media_ssrc = 0;
    {
        Lock jb(s->jb_mutex);
        int zr = 0;
        pj_status_t st = decode(s, ses, pkt, (unsigned)len, &hdr, &ext, &payload, &plen, &zr);
        if (st != PJ_SUCCESS || !hdr) {
            PJ_LOG(1, (name_of(s), "on_rx_fec pjmedia_rtp_decode_rtp error %d", st));
            return;
        }
        {
            RtcpLock r(s);
            (void)pjmedia_rtcp_update_rx_bitrate(sess, plen, nullptr);
        }
        zero_rate_check(s, zr, &pend);
        pjmedia_rtp_seq_status seq_st;
        pj_bzero(&seq_st, sizeof(seq_st));
        (void)pjmedia_rtp_session_update2(ses, hdr, &seq_st, 1);
        if (seq_st.flag & PJMEDIA_RTP_SEQ_BAD) {
            PJ_LOG(3, (name_of(s), "on_rx_fec pjmedia_rtp_session_update2 error %d",
                       (int)seq_st.flag));
            jb.unlock();
            post(s, pend);
            return;
        }
        seq = rd16(static_cast<const pj_uint8_t *>(hdr) + 2);
        media_ssrc = s->dec->rtp[PJMEDIA_STREAM_RTP_MEDIA].peer_ssrc;
        if (s->dec->paused || !plen) {
            PJ_LOG(3, (name_of(s), "on_rx_fec channel->paused %d,  payloadlen %d",
                       (int)s->dec->paused.load(), (int)plen));
            jb.unlock();
            post(s, pend);
            return;
        }
        if (!piggybacked && !s->si.std_mode && s->tf_rx_store) {
            RtcpLock r(s);
            (void)tfb_store_add_rx_packet(s->tf_rx_store, ses->peer_ssrc, seq,
                                          (pj_uint64_t)wall_us());
        }
    }
    /* Repair from FEC is not done here: the packet only tells the
     * estimators about the bytes it took. */
    if (!piggybacked && media_ssrc)
        feed(s, hdr, plen, &ext, media_ssrc, true);
    else if (!piggybacked) {
        for (sender_bwe_t *sb : s->si.bwe.sender_bwe) {
            if (sb)
                (void)sender_bwe_on_rtp_received(sb, &ext);
        }
    }
    post(s, pend);
}

PJ_DEF(void) on_rx_fec_cb(void *stream, void *pkt, pj_ssize_t len, int pt, pj_uint32_t)
{
    on_rx_fec(static_cast<pjmedia_stream *>(stream), pkt, len, pt, PJ_FALSE);
}

PJ_DEF(void) on_rx_oob_nack(void *stream, void *pkt, pj_ssize_t len, int, pj_uint32_t)
{
    pjmedia_stream *s = static_cast<pjmedia_stream *>(stream);
    if (!s)
        return;
    Busy busy(s, PJMEDIA_STREAM_BUSY_RX);
    if (!busy.in() || !s->transport || !s->rtcp_cnt || !decodes(s) || !s->codec)
        return;
    if (s->rtcp_cnt > 1)
        PJ_LOG(3, (name_of(s), "on_rx_oob_nack: recv stream shouldn't be associated with "
                               "multiple RTCP sessions"));
    pjmedia_rtp_session *ses = &s->dec->rtp[PJMEDIA_STREAM_RTP_OOB_NACK];
    Pending pend;
    {
        Lock jb(s->jb_mutex);
        if (!accept_length(s, len, "OOB NACK packet", 4) || !pkt)
            return;
        const void *hdr = nullptr, *payload = nullptr;
        unsigned plen = 0;
        pjmedia_rtp_ext_info ext;
        pj_bzero(&ext, sizeof(ext));
        int zr = 0;
        if (decode(s, ses, pkt, (unsigned)len, &hdr, &ext, &payload, &plen, &zr) !=
                PJ_SUCCESS ||
            !hdr)
            return;
        const pj_uint32_t old_ssrc = ses->peer_ssrc;
        pjmedia_rtp_seq_status seq_st;
        pj_bzero(&seq_st, sizeof(seq_st));
        (void)pjmedia_rtp_session_update2(ses, hdr, &seq_st, 1);
        if (seq_st.flag & PJMEDIA_RTP_SEQ_BAD_PT)
            PJ_LOG(4, (name_of(s), "Bad OOB NACK pt %d (expecting %d)",
                       static_cast<const pj_uint8_t *>(hdr)[1] & 0x7F, (int)ses->default_pt));
        if (seq_st.flag & PJMEDIA_RTP_SEQ_SSRC_CHANGED) {
            PJ_LOG(4, (name_of(s), "Changed OOB NACK peer SSRC %08X (previously %08X)",
                       ses->peer_ssrc, old_ssrc));
            RtcpLock r(s);
            s->rtcp[0]->peer_ssrc = s->dec->rtp[PJMEDIA_STREAM_RTP_MEDIA].peer_ssrc;
        }
        zero_rate_check(s, zr, &pend);
        if (!s->dec->paused && !(seq_st.flag & PJMEDIA_RTP_SEQ_BAD) && plen) {
            pj_bool_t discarded = PJ_FALSE;
            (void)stream_put_payload_to_jbuf(s, payload, plen, hdr,
                                             static_cast<const pj_uint8_t *>(hdr)[1] & 0x7F,
                                             &seq_st, PJ_FALSE, PJ_TRUE, &discarded);
        }
    }
    post(s, pend);
}
