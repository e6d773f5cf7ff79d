/* The video stream's receive path: media and out-of-band resent RTP from
 * the splitter, through the sequence check and the simulcast layer
 * choice, into the jitter buffer as one frame record per packet; the RTCP
 * session, the feedback store and the estimators are told on the way.
 *
 * Everything here runs on the transport's receive thread. The RTCP
 * session table is read only under "vid-rtcp-state" (teardown dissociates
 * while packets still arrive), the jitter buffer only under "vid-decode",
 * and "vid-decode" is never taken with "vid-rtcp-state" held. Events are
 * posted once the packet is done. */
#include "vid_stream_int.h"

#include <pjmedia/errno.h>
#include <pjmedia/ko_codec_names.h>
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/stream/stream_rx.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

// Log lines from here carry this tag, which differs from the file's own name; searching the logs
// for vid_stream_rx.cpp finds nothing.
#define THIS_FILE "vid_stream.c"

namespace {

// The payload type alone picks the codec here: codec_of_pt() and the VP8 watch compare against
// these fixed numbers, so the sending side has to use the same ones.
const unsigned kPtH264 = 97;
const unsigned kPtH265 = 101;
const unsigned kPtVp8 = 102;
const unsigned kPtVp9 = 104;

/* Extension type bits of the info's mask (bit t - 1 for type t). */
const pj_uint32_t kMaskLtr = 1u << 7;   /* type 8: "LI" marked index */
const pj_uint32_t kMaskCrc = 1u << 9;   /* type 10: "CR" frame hash */

/* Early decodes that ask to be called again, at most, per packet. */
const int kDecodeRetries = 4;

// Reads a big-endian field byte by byte, so the pointer needs no alignment: bytes 0x01 0x2C give
// 300.
pj_uint16_t rd16(const pj_uint8_t *p)
{
    return (pj_uint16_t)(p[0] << 8 | p[1]);
}

// Each shifted byte is widened to 32 unsigned bits first; as a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit.
pj_uint32_t rd32(const pj_uint8_t *p)
{
    return (pj_uint32_t)p[0] << 24 | (pj_uint32_t)p[1] << 16 | (pj_uint32_t)p[2] << 8 | p[3];
}

/* What one packet asks of the event thread. */
struct rx_events
{
    bool pibw = false;
    pjmedia_vid_stream_initial_bw_event ib = {};
    bool ltrp = false;
    pjmedia_vid_stream_ltrp_event lt = {};
    bool srtc = false;
};

// Called with no stream lock held, at the exits of vid_stream_on_rx_packet() that lie past the
// layer choice. Earlier exits need no call, since nothing has been set in the record by then.
void post_events(pjmedia_vid_stream *s, const rx_events &ev)
{
    if (ev.pibw)
        (void)vid_stream_post_event(s, PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH, &ev.ib,
                                    sizeof(ev.ib), PJ_TRUE, nullptr);
    if (ev.ltrp)
        (void)vid_stream_post_event(s, PJMEDIA_EVENT_LTRP, &ev.lt, sizeof(ev.lt), PJ_TRUE,
                                    nullptr);
    if (ev.srtc) {
        const pj_uint8_t what = PJMEDIA_VID_STREAM_SEND_INITIAL_RR;
        (void)vid_stream_post_event(s, PJMEDIA_EVENT_SEND_RTCP, &what, 1, PJ_TRUE, nullptr);
    }
}

/* One packet on its way through the steps. */
struct rx_packet
{
    pj_uint8_t *pkt = nullptr;
    unsigned size = 0;                  /* without an OOB-NACK tail */
    const pj_uint8_t *hdr = nullptr;
    const pj_uint8_t *payload = nullptr;
    unsigned plen = 0;
    const void *extra = nullptr;
    unsigned extra_len = 0;
    pjmedia_rtp_ext_info ext;
    // Filled by check_sequence(). A replayed packet skips that check and keeps zero flags, which
    // jbuf_insert() reads as in order and not restarted.
    pjmedia_rtp_seq_status seq_st = {0, 0};
    pjmedia_rtp_session *ses = nullptr;
    // Index of the simulcast layer, 0 or 1, within ses[kind][]; the same index selects the media,
    // FEC and resend sessions of one layer.
    int slot = 0;
    int pt = 0;
    // Read from the header at first; for an out-of-band resend it is later replaced by the number
    // from the packet's tail.
    pj_uint16_t seq = 0;
    pj_uint32_t ts = 0;
    pj_uint32_t ssrc = 0;
    bool marker = false;
    bool recovered = false;
    bool oob = false;
    bool replay = false;
};

// Microseconds with millisecond steps: 2 s and 5 ms give 2005000. The cast comes before the
// multiplication so that a 32-bit seconds field cannot overflow.
pj_int64_t wall_us()
{
    pj_time_val tv;
    pjmedia_rtcp_wall_now(&tv);
    return (pj_int64_t)tv.sec * 1000000 + (pj_int64_t)tv.msec * 1000;
}

// Falls back to 90000 when the codec info has no rate. A zero rate would shrink the replay window
// to nothing and drop cached packets whose timestamp differs at all from the switching packet's.
unsigned clock_rate_of(const pjmedia_vid_stream *s)
{
    return s->info.codec_info.clock_rate ? s->info.codec_info.clock_rate : 90000;
}

bool simulcast(const pjmedia_vid_stream *s)
{
    return s->info.simulcast_decoding_enabled && s->dec;
}

// Returns 0 for an unknown type. Callers treat that as "no codec": check_sequence() logs it, and
// put_packet_to_jbuf() still stores the record but skips the payload inspection.
unsigned codec_of_pt(unsigned pt)
{
    switch (pt) {
    case kPtH264:
        return VID_CODEC_TYPE_H264;
    case kPtH265:
        return VID_CODEC_TYPE_H265;
    case kPtVp8:
        return VID_CODEC_TYPE_VP8;
    case kPtVp9:
        return VID_CODEC_TYPE_VP9;
    default:
        return 0;
    }
}

/* Step 3: an error is logged once per distinct value. */
bool accept_size(pjmedia_vid_stream *s, pj_ssize_t size)
{
    if (size < 0) {
        const int err = (int)-size;
        if (err != s->rx.last_err) {
            char text[PJ_ERR_MSG_SIZE];
            pj_strerror((pj_status_t)err, text, sizeof(text));
            PJ_LOG(4, (THIS_FILE, "Unable to receive RTP packet, recv() returned %d: %s", err,
                       text));
            s->rx.last_err = err;
        }
        return false;
    }
    // A non-negative size ends the run of errors, so the same error is logged again if it comes
    // back later.
    s->rx.last_err = 0;
    return size >= PJMEDIA_RTP_HDR_LEN;
}

/* The early decode: into the pending frame when the buffer is full or
 * the pending frame was handed out. Under "vid-decode". */
void decode_on_arrival(pjmedia_vid_stream *s)
{
    // A pending size of zero means no decoded frame is waiting. With a frame waiting the decoder
    // is left alone, unless the jitter buffer is full: then making room matters more and the
    // waiting frame is overwritten.
    if (!pjmedia_jbuf_is_full(s->jb) && s->rx.pending.size)
        return;
    if (!s->rx.pending_buf) {
        /* Sized once, for the largest picture the decoder takes (the
         * format may grow later), else the decoder's format now. */
        if (!s->param)
            return;
        const vid_decoder_params_t &dp = s->param->decoder_param;
        const pjmedia_video_format_detail *d =
            pjmedia_format_get_video_format_detail(&s->param->dec_fmt, PJ_TRUE);
        pj_size_t w = d ? d->size.w : 0, h = d ? d->size.h : 0;
        // The decoder's configured maximum wins only if its area is larger. With a format of
        // 640x480 and a maximum of 1280x720 the buffer is sized for 1280x720.
        if (dp.vpx_max_width > 0 && dp.vpx_max_height > 0 &&
            (pj_size_t)dp.vpx_max_width * (pj_size_t)dp.vpx_max_height > w * h) {
            w = (pj_size_t)dp.vpx_max_width;
            h = (pj_size_t)dp.vpx_max_height;
        }
        // One and a half bytes per pixel, the size of an 8-bit 4:2:0 picture: 1280x720 needs
        // 1382400 bytes. Zero means no dimensions are known yet, and a later packet tries again.
        const pj_size_t cap = w * h * 3 / 2;
        if (!cap)
            return;
        // Pool memory is not given back piece by piece, so the buffer is allocated once and reused
        // for later early decodes.
        s->rx.pending_buf = static_cast<pj_uint8_t *>(pj_pool_alloc(s->pool, cap));
        if (!s->rx.pending_buf) {
            PJ_LOG(1, (THIS_FILE, "%s: no memory for the early decode", s->name));
            return;
        }
        s->rx.pending_cap = cap;
    }
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    pj_status_t st = PJ_SUCCESS;
    for (int i = 0; i < kDecodeRetries; ++i) {
        // The descriptor is rebuilt before each try, because the previous call may have changed
        // its size, type or capacity.
        std::memset(&f, 0, sizeof(f));
        f.buf = s->rx.pending_buf;
        f.capacity = s->rx.pending_cap;
        st = vid_stream_decode_frame(s, &f);
        if (st != VID_STREAM_EAGAIN)
            break;
    }
    // Also reached when the last permitted try still asked for another. Only the size is cleared;
    // the old timestamp stays, so a further packet of the new frame still counts as a new
    // timestamp in jbuf_insert() and may trigger another attempt.
    if (st != PJ_SUCCESS || f.type != PJMEDIA_FRAME_TYPE_VIDEO || !f.size) {
        s->rx.pending.size = 0;
        return;
    }
    s->rx.pending = f;
}

/* Step 3 of the jitter-buffer insertion: the packet's record. */
pj_status_t put_packet_to_jbuf(pjmedia_vid_stream *s, const rx_packet &p, bool retrans,
                               rx_events *ev)
{
    pjmedia_frame rec;
    std::memset(&rec, 0, sizeof(rec));
    const unsigned codec = codec_of_pt((unsigned)p.pt);
    if (!codec)
        PJ_LOG(4, (THIS_FILE, "Unsupported codec for jbuf."));
    // Recorded before insertion and for unknown types too, so it reflects the last packet offered,
    // not the last one accepted.
    s->rx.rx_pt = (unsigned)p.pt;

    const pjmedia_rtp_ext_info &x = p.ext;
    pj_uint32_t flags = pjmedia_rtp_ext_info_get_media_frame_info(&x, PJ_FALSE);
    if (x.present & RTP_EXT_P_LT) {
        // The low byte holds flags, the high byte the first value. For 0x0305 the flags are 5 and
        // the value is 3: bit 0x4 marks the record golden, bit 0x1 stores 3 as tag and reference
        // index, and the same bit 0x1 requests an LTRP event with value1 = 3.
        const pj_uint8_t f = (pj_uint8_t)(x.lt_word & 0xFF);
        const pj_uint8_t first = (pj_uint8_t)(x.lt_word >> 8);
        if (f & 0x4) {
            flags |= PJMEDIA_VID_FRM_GOLDEN;
            if (f & 0x1) {
                rec.has_ext_tag = rec.has_ref_index = 1;
                rec.ext_tag = rec.ref_index = first;
            }
        }
        // The keyframe bit set here has to survive the codec's verdict further down, which is why
        // that step looks at the LTRP bit before clearing anything.
        if (f & 0x8)
            flags |= PJMEDIA_VID_FRM_LTRP | PJMEDIA_VID_FRM_KEYFRAME;
        /* The peer acknowledges references of ours: the encoding stream
         * tells its codec. */
        if (f & 0x3) {
            ev->ltrp = true;
            ev->lt.flags = f;
            ev->lt.value1 = first;
            ev->lt.value2 = x.lt_second;
        }
    }
    pj_uint16_t crc = 0;
    // Hash and marked index are read only if the stream's extension mask has their bit; the plain
    // LTR index below has no such condition.
    if ((s->info.ext_mask & kMaskCrc) && pjmedia_rtp_ext_info_get_crc(&x, &crc) == PJ_SUCCESS) {
        rec.has_frame_hash = 1;
        rec.frame_hash = crc;
    }
    pj_uint8_t idx = 0;
    if (pjmedia_rtp_ext_info_get_ltr_index(&x, &idx) == PJ_SUCCESS) {
        rec.ltr_marked = 1;
        rec.ltr_index = idx;
        // Ties the index to this packet's sequence number. For a resend that is the restored
        // number, because the caller replaces p.seq before inserting.
        rec.ltr_rtp_id = p.seq;
    }
    if ((s->info.ext_mask & kMaskLtr) &&
        pjmedia_rtp_ext_info_get_marked_ltr_index(&x, &idx) == PJ_SUCCESS) {
        rec.is_ltrp = 1;
        rec.ltrp_ref_index = idx;
        rec.ltrp_ref_rtp_id = x.ltr_value_present ? x.ltr_value : 0;
    }

    pjmedia_vid_frame_info fi;
    std::memset(&fi, 0, sizeof(fi));
    bool has_fi = false;
    // Payload inspection needs a known codec, an open codec instance and at least one byte. If it
    // fails, the record goes in with what the extensions said.
    if (codec && s->codec && p.plen)
        has_fi = pjmedia_vid_codec_get_frame_info(s->codec, (unsigned)p.pt, p.payload, p.plen,
                                                  &fi) == PJ_SUCCESS;
    vid_stream_jb_set_codec(&rec, codec, has_fi ? &fi : nullptr);

    rec.bit_info = (p.marker ? VID_JB_MARKER : 0u) | flags;
    // The codec's finding overrules the extension in both directions, with one exception: a frame
    // flagged LTRP keeps its keyframe bit even when the codec reports no key frame.
    if (has_fi) {
        if (fi.key_frame)
            rec.bit_info |= PJMEDIA_VID_FRM_KEYFRAME;
        else if (!(rec.bit_info & PJMEDIA_VID_FRM_LTRP))
            rec.bit_info &= ~PJMEDIA_VID_FRM_KEYFRAME;
        // Clamped so that the offset cannot point past the payload: a descriptor length of 6 in a
        // 4-byte payload gives 4.
        rec.payload_offset = fi.desc_len < p.plen ? fi.desc_len : p.plen;
    }
    rec.type = PJMEDIA_FRAME_TYPE_VIDEO;
    rec.buf = const_cast<pj_uint8_t *>(p.payload);
    rec.size = rec.capacity = p.plen;
    rec.timestamp.u64 = p.ts;
    rec.rtp_seq = p.seq;
    const pj_status_t st = pjmedia_jbuf_put_frame3(s->jb, p.seq, &rec,
                                                   retrans ? PJ_TRUE : PJ_FALSE);
    // A packet the buffer chose to ignore is no failure. Passing the status on would make the
    // caller mark the packet as discarded and report it so to RTCP.
    return st == PJ_EIGNORED ? PJ_SUCCESS : st;
}

/* The jitter-buffer insertion with the early decode around it. */
pj_status_t jbuf_insert(pjmedia_vid_stream *s, const rx_packet &p, bool retrans,
                        rx_events *ev)
{
    vid_stream_lock dl(s->dec_mutex);
    if (!s->jb)
        return PJ_EINVALIDOP;
    const int mode = s->info.dec_on_arrival;
    const bool in_order = !(p.seq_st.flag & PJMEDIA_RTP_SEQ_OUT_OF_ORDER);
    // Compares with the frame decoded last, not with the previous packet; the low 32 bits are
    // where an RTP timestamp sits.
    const bool new_ts = s->rx.pending.timestamp.u32.lo != p.ts;
    // An in-order packet with a new timestamp suggests that the preceding frame is complete, so
    // decoding comes first. That also lets the decoder drain a full buffer before the new packet
    // needs its place.
    if (mode == 1 && new_ts && in_order)
        decode_on_arrival(s);

    // The packet that reveals the restart is not stored, yet success is returned, so it is not
    // accounted as discarded. Replays and resends do not get here: their flags are zero or just
    // out of order.
    if (p.seq_st.flag & PJMEDIA_RTP_SEQ_RESTARTED) {
        (void)pjmedia_jbuf_reset(s->jb);
        /* The receiver is the caller of a recovered packet: its reset
         * waits for the next FEC packet. */
        if (p.recovered)
            s->fec_receiver_reset_deferred = PJ_TRUE;
        else
            (void)vid_stream_fec_receiver_reset(s);
        PJ_LOG(4, (THIS_FILE, "Jitter buffer and fec receiver reset"));
        return PJ_SUCCESS;
    }
    const pj_status_t st = put_packet_to_jbuf(s, p, retrans, ev);
    // A late packet is inserted before decoding, because it may be the piece an older frame was
    // waiting for.
    if (st == PJ_SUCCESS && mode == 1 && new_ts && !in_order)
        decode_on_arrival(s);
    return st;
}

/* ---- simulcast ---------------------------------------------------------- */

pj_status_t replay_cached_packets(pjmedia_vid_stream *s, pj_uint32_t ts)
{
    ko_rx_packet_cache *cache = s->dec->rx_cache;
    if (!cache)
        return PJ_SUCCESS;
    // Converts milliseconds to RTP ticks: 1000 ms at 90000 Hz gives 90000. The product is 64 bits
    // wide because 60000 ms at that rate is 5400000000 before the division, more than 32 bits
    // hold.
    const pj_uint64_t window =
        (pj_uint64_t)s->info.rx_pkt_cache_stale_threshold_ms * clock_rate_of(s) / 1000;
    pj_uint8_t buf[KO_RX_PACKET_CACHE_SLOT_SIZE];
    /* One packet at a time is copied out under the cache's mutex, which
     * comes after the stream's locks the replay takes. Nothing puts
     * meanwhile: only this thread does, and never for a replay. */
    for (;;) {
        (void)ko_rx_packet_cache_lock(cache);
        ko_rx_packet_cache_slot *slot = nullptr;
        if (ko_rx_packet_cache_get_next(cache, &slot) != PJ_SUCCESS || !slot) {
            (void)ko_rx_packet_cache_unlock(cache);
            break;
        }
        const pj_uint32_t d = slot->ts > ts ? slot->ts - ts : ts - slot->ts;
        const pj_uint32_t ssrc = slot->ssrc;
        const pj_size_t len = (pj_size_t)slot->len;
        // The length checks guard the copy into buf and the read of buf[1] below. A slot that
        // fails is logged and skipped, and the loop goes on with the next.
        const bool stale = d > window || len > sizeof(buf) || len < PJMEDIA_RTP_HDR_LEN;
        if (stale)
            PJ_LOG(4, (THIS_FILE, "%s : stream %s ssrc 0x%08X seq %u ts %u curr_ts %u",
                       "replay_cached_packets_for_simulcast", s->name, ssrc,
                       (unsigned)slot->seq, slot->ts, ts));
        else
            std::memcpy(buf, slot->buf, len);
        (void)ko_rx_packet_cache_unlock(cache);
        // The cache mutex is released by now. Holding it here would reverse the lock order, as the
        // replay takes the stream's own locks.
        if (!stale)
            vid_stream_on_rx_packet(s, buf, (pj_ssize_t)len, buf[1] & 0x7F, ssrc, PJ_FALSE,
                                    PJ_FALSE, PJ_TRUE);
    }
    return PJ_SUCCESS;
}

// Makes the packet's layer the current one. The three locks are taken one after the other, not
// nested. A failed reset returns before cur[] changes, so the old layer stays current, the caller
// drops the packet, and a later packet of the new layer can try again.
pj_status_t switch_layer(pjmedia_vid_stream *s, const rx_packet &p)
{
    pjmedia_vid_channel *ch = s->dec;
    const pj_uint32_t P = s->info.probation_min_sequential;
    const pj_uint32_t old_ssrc = ch->cur[VID_SES_MEDIA] ? ch->cur[VID_SES_MEDIA]->peer_ssrc : 0;
    const int old_slot = ch->cur[VID_SES_MEDIA] == &ch->ses[VID_SES_MEDIA][1] ? 1 : 0;
    PJ_LOG(4, (THIS_FILE, "%s : Switch seq control stream %s SSRC 0x%X seq %hu ts %u marker %d",
               "maybe_handle_rtp_session_switch_for_simulcast", s->name, p.ssrc, p.seq, p.ts,
               p.marker ? 1 : 0));
    // Arms a fresh start for the layer being left: its next media packet makes check_sequence()
    // reinitialise the sequence state with this probation length. Without it, a return to that
    // layer would be judged by outdated numbers.
    for (int k = 0; k < VID_SES_KINDS; ++k)
        ch->reinit_marker[k][old_slot] = P;
    {
        vid_stream_lock dl(s->dec_mutex);
        const pj_status_t st = s->jb ? pjmedia_jbuf_reset(s->jb) : PJ_EINVALIDOP;
        if (st != PJ_SUCCESS) {
            PJ_LOG(4, (THIS_FILE, "%s : Failed to reset buffer for stream %s",
                       "maybe_handle_rtp_session_switch_for_simulcast", s->name));
            return st;
        }
        // Steps back P numbers so that cached packets just before this one are not taken for
        // processed. With P = 3, sequence 100 gives 97, leaving 98 and 99 open; the cast wraps, so
        // sequence 1 gives 65534.
        s->rx.last_processed_seq = (pj_uint16_t)(p.seq - P);
        // Drops a frame decoded from the old layer that nobody has fetched yet.
        s->rx.pending.size = 0;
        PJ_LOG(4, (THIS_FILE, "%s : stream %s reset stream->last_processed_seq %d",
                   "maybe_handle_rtp_session_switch_for_simulcast", s->name,
                   (int)s->rx.last_processed_seq));
    }
    {
        vid_stream_lock fl(s->fec_mutex);
        pj_status_t st = PJ_SUCCESS;
        if (s->fec_sender && s->fec_sender->op && s->fec_sender->op->reset)
            st = s->fec_sender->op->reset(s->fec_sender);
        // A sender that cannot be reset is acceptable, and so is having no sender or no reset
        // operation; other errors stop the switch.
        if (st != PJ_SUCCESS && st != PJ_ENOTSUP) {
            PJ_LOG(4, (THIS_FILE, "%s : Failed to reset the FEC sender. Error %d",
                       "maybe_handle_rtp_session_switch_for_simulcast", st));
            return st;
        }
        st = vid_stream_fec_receiver_reset(s);
        if (st != PJ_SUCCESS) {
            PJ_LOG(4, (THIS_FILE, "%s : Failed to reset the FEC received. Error %d",
                       "maybe_handle_rtp_session_switch_for_simulcast", st));
            return st;
        }
    }
    {
        vid_stream_rtcp_lock rl(s);
        if (s->rtcp_cnt && s->rtcp[0]) {
            // RTCP statistics restart at the new layer's numbering. Otherwise the jump between two
            // unrelated sequence spaces would look like loss or reordering.
            s->rtcp[0]->peer_ssrc = p.ssrc;
            (void)pjmedia_rtp_seq_init(&s->rtcp[0]->seq_ctrl, p.seq, p.ts);
        }
        // The kinds move together, so FEC and resend lookups follow the media layer.
        for (int k = 0; k < VID_SES_KINDS; ++k)
            ch->cur[k] = &ch->ses[k][p.slot];
    }
    // Replay has to follow the change of cur[], since it counts on the new sessions being current.
    // It precedes the switching packet's own insertion, so the older packets reach the jitter
    // buffer first.
    ++s->rx.switches;
    (void)replay_cached_packets(s, p.ts);
    PJ_LOG(4, (THIS_FILE, "%s For stream %s switch RTP session 0x%08X -> 0x%08X",
               "maybe_handle_rtp_session_switch_for_simulcast", s->name, old_ssrc, p.ssrc));
    return PJ_SUCCESS;
}

/* Step 8: true when the packet goes on (current layer, or switched). */
bool simulcast_step(pjmedia_vid_stream *s, const rx_packet &p)
{
    pjmedia_vid_channel *ch = s->dec;
    // Resends, replays and packets of the current layer pass untouched. A null current session
    // matches no packet, so the first usable layer is chosen through the switch below.
    if (!simulcast(s) || p.oob || p.replay || p.ses == ch->cur[VID_SES_MEDIA])
        return true;
    const pj_uint32_t cur_cnt = ch->cur[VID_SES_MEDIA] ? ch->cur[VID_SES_MEDIA]->rx_count : 0;
    // The packet stops here whether or not the cache takes it. It must not reach a jitter buffer
    // that holds another layer's numbering.
    if (vid_stream_should_cache_for_simulcast(p.seq_st.flag, p.marker ? PJ_TRUE : PJ_FALSE,
                                              p.ses->rx_count, cur_cnt)) {
        if (ch->rx_cache &&
            ko_rx_packet_cache_put(ch->rx_cache, 0, p.seq, p.ts, p.ssrc, p.marker ? 1 : 0,
                                   p.size, p.pkt) == PJ_SUCCESS) {
            ++s->rx.cached;
            PJ_LOG(4, (THIS_FILE, "%s : Add packet to rx cache stream %s SSRC 0x%X seq %hu ts "
                                  "%u marker %d",
                       "maybe_cache_packet_for_simulcast", s->name, p.ssrc, p.seq, p.ts,
                       p.marker ? 1 : 0));
        }
        return false;
    }
    if (switch_layer(s, p) != PJ_SUCCESS) {
        PJ_LOG(4, (THIS_FILE, "%s : Error while handing RTP session switch for stream %s "
                              "peer_ssrc 0x%X",
                   "on_rx_packet", s->name, p.ssrc));
        return false;
    }
    return true;
}

/* Step 7: the sequence check; false when the packet is discarded. */
bool check_sequence(pjmedia_vid_stream *s, rx_packet &p)
{
    pjmedia_vid_channel *ch = s->dec;
    const int kind = p.oob ? VID_SES_OOB_NACK : VID_SES_MEDIA;
    // A one-shot marker left by switch_layer(). It is consumed before the update below, so this
    // packet is judged against the fresh state. A probation length of zero leaves the marker at
    // zero and nothing is reinitialised.
    if (simulcast(s) && !p.oob && ch->reinit_marker[kind][p.slot]) {
        p.ses->seq_ctrl.probation_init = ch->reinit_marker[kind][p.slot];
        (void)pjmedia_rtp_seq_init(&p.ses->seq_ctrl, p.seq, p.ts);
        ch->reinit_marker[kind][p.slot] = 0;
        PJ_LOG(4, (THIS_FILE, "%s : Init seq control stream %s SSRC 0x%X seq %hu ts %u marker %d",
                   "update_rtp_seq_session_and_check_state", s->name, p.ssrc, p.seq, p.ts,
                   p.marker ? 1 : 0));
    }
    const pj_uint32_t old_ssrc = p.ses->peer_ssrc;
    /* Several codecs' payload types arrive on one session: the session
     * does not check the type; an unknown one is only logged, its record
     * goes in without codec. */
    (void)pjmedia_rtp_session_update2(p.ses, p.hdr, &p.seq_st, 0);
    if ((unsigned)p.pt != p.ses->default_pt && !codec_of_pt((unsigned)p.pt))
        PJ_LOG(4, (THIS_FILE, "Bad RTP pt %d (expecting %d)", p.pt, (int)p.ses->default_pt));
    if (p.seq_st.flag & PJMEDIA_RTP_SEQ_SSRC_CHANGED) {
        PJ_LOG(3, (THIS_FILE, "Changed RTP peer SSRC %08X (previously %08X)", p.ses->peer_ssrc,
                   old_ssrc));
        // A resend session has an SSRC of its own, which must not replace the media SSRC that RTCP
        // reports on.
        if (!p.oob) {
            vid_stream_rtcp_lock rl(s);
            if (s->rtcp_cnt && s->rtcp[0])
                s->rtcp[0]->peer_ssrc = p.ses->peer_ssrc;
        }
    }
    if (p.seq_st.flag & PJMEDIA_RTP_SEQ_BAD) {
        PJ_LOG(4, (THIS_FILE, "on_rx_rtp: discard packet, seq_st->status.flag.bad, seq %d, ts "
                              "%d, ssrc %08X, marker %d",
                   (int)p.seq, (int)p.ts, p.ssrc, p.marker ? 1 : 0));
        return false;
    }
    return true;
}

} // namespace

// A switch needs three things at once: the new layer is past probation, the packet has its marker
// bit set, and its session has received at least as many packets as the current one. With the
// first two met, counts of 40 against 50 still mean caching, while 50 against 50 means switching.
pj_bool_t vid_stream_should_cache_for_simulcast(pj_uint16_t seq_flag, pj_bool_t marker,
                                                pj_uint32_t ses_rx_count,
                                                pj_uint32_t cur_rx_count)
{
    return (seq_flag & PJMEDIA_RTP_SEQ_PROBATION) || !marker || ses_rx_count < cur_rx_count;
}

// Without simulcast the SSRC is ignored and the current session returned, which may be null. With
// simulcast, null means that no layer claims the SSRC. The slot is set to 0 even on failure, so
// callers should test the returned session instead.
pjmedia_rtp_session *vid_stream_rx_find_session(pjmedia_vid_stream *stream, int kind,
                                               pj_uint32_t ssrc, int *slot)
{
    if (slot)
        *slot = 0;
    if (!stream || !stream->dec || kind < 0 || kind >= VID_SES_KINDS)
        return nullptr;
    pjmedia_vid_channel *ch = stream->dec;
    if (!simulcast(stream)) {
        pjmedia_rtp_session *cur = ch->cur[kind];
        if (slot && cur == &ch->ses[kind][1])
            *slot = 1;
        return cur;
    }
    for (int i = 0; i < 2; ++i) {
        const pjmedia_vid_stream_ssrc_set &set = stream->info.simulcast_rx[i];
        const pj_uint32_t want = kind == VID_SES_MEDIA ? set.media
                                 : kind == VID_SES_FEC ? set.fec
                                                       : set.oob_nack;
        pjmedia_rtp_session *ses = &ch->ses[kind][i];
        // Once a session has learned its peer's SSRC, that value alone decides; the configured one
        // counts only until then. A slot configured for 0x2000 therefore stops matching it after
        // its peer has moved to another SSRC.
        if ((ses->peer_ssrc && ses->peer_ssrc == ssrc) || (!ses->peer_ssrc && want == ssrc)) {
            if (slot)
                *slot = i;
            return ses;
        }
    }
    return nullptr;
}

// Offers one result format for two decoders: one works with plain pointers and lengths, the other
// with bounded buffers. On failure the header and payload outputs are not usable. A decoder that
// reports success without a header is turned into PJ_EINVAL.
pj_status_t vid_stream_rx_decode(pjmedia_vid_stream *stream, pjmedia_rtp_session *ses,
                                 const void *pkt, unsigned size, const pj_uint8_t **hdr,
                                 pjmedia_rtp_ext_info *ext, const pj_uint8_t **payload,
                                 unsigned *plen, const void **extra, unsigned *extra_len,
                                 int *zero_rate_sig)
{
    if (!stream || !ses || !pkt || !hdr || !ext || !payload || !plen || !extra || !extra_len ||
        !zero_rate_sig)
        return PJ_EINVAL;
    // The parsing options travel inside ext, so they have to be set between the clearing and the
    // decoder call.
    std::memset(ext, 0, sizeof(*ext));
    if (stream->param) {
        const vid_common_params_t &cp = stream->param->common_param;
        ext->ltr_mode = cp.enable_ltr_pool ? 1 : 0;
        ext->li_multi_format = cp.enable_new_ltr_hdr_protocol || cp.enable_all_ltrp ? 1 : 0;
    }
    ext->tsn_enabled = stream->info.standard_formats && stream->info.transport_seq_num ? 1 : 0;
    *zero_rate_sig = 0;
    *extra = nullptr;
    *extra_len = 0;
    const void *h = nullptr;
    // Selects the plain-pointer decoder, which writes the payload length and the extra data
    // straight into the caller's variables.
    if (!stream->info.rtp_incoming_secure_buf) {
        const void *pl = nullptr;
        const pj_status_t st = pjmedia_rtp_decode_rtp(ses, pkt, (int)size, &h, ext, &pl, plen,
                                                      extra, extra_len, zero_rate_sig);
        if (st != PJ_SUCCESS || !h)
            return st != PJ_SUCCESS ? st : PJ_EINVAL;
        *hdr = static_cast<const pj_uint8_t *>(h);
        *payload = static_cast<const pj_uint8_t *>(pl);
        return PJ_SUCCESS;
    }
    ko_bytebuf in, pl, ex;
    pj_status_t st = ko_bytebuf_init(&in, pkt, size);
    if (st != PJ_SUCCESS)
        return st;
    std::memset(&pl, 0, sizeof(pl));
    std::memset(&ex, 0, sizeof(ex));
    st = pjmedia_rtp_decode_rtp_s(ses, &in, &h, ext, &pl, &ex, zero_rate_sig);
    if (st != PJ_SUCCESS || !h)
        return st != PJ_SUCCESS ? st : PJ_EINVAL;
    *hdr = static_cast<const pj_uint8_t *>(h);
    *payload = pl.data ? pl.data + pl.pos : nullptr;
    *plen = pl.data && pl.size > pl.pos ? (unsigned)(pl.size - pl.pos) : 0;
    if (ex.data && ex.size > ex.pos) {
        *extra = ex.data + ex.pos;
        *extra_len = (unsigned)(ex.size - ex.pos);
    }
    return PJ_SUCCESS;
}

// Runs before the sequence check, so the zero-rate signal and the piggybacked audio are used even
// if the video packet is then cached or discarded.
void vid_stream_rx_side_data(pjmedia_vid_stream *stream, int zero_rate_sig, const void *extra,
                             unsigned extra_len)
{
    // The state change makes this happen once per wait: after it, repeated signals from the peer
    // no longer match and post nothing.
    if (zero_rate_sig && stream->zero_rate == kZeroRateStateWaitPeer) {
        stream->zero_rate = kZeroRateStateAdded;
        const pj_uint32_t flags = (pj_uint32_t)zero_rate_sig;
        (void)vid_stream_post_event(stream, PJMEDIA_EVENT_KO_SIG_EXT_UPDATED, &flags,
                                    sizeof(flags), PJ_TRUE, nullptr);
    }
    if (extra && extra_len && stream->audio)
        (void)audio_piggyback(stream->audio, extra, extra_len);
}

// Expects hdr to point at a complete RTP header, and takes "vid-rtcp-state" itself. One clock
// reading serves both the feedback store and the arrival record, so they agree on the arrival
// time.
void vid_stream_rx_feed_estimators(pjmedia_vid_stream *stream, const pj_uint8_t *hdr,
                                   const pjmedia_rtp_ext_info *ext, unsigned size)
{
    pjmedia_vid_stream *s = stream;
    const pj_uint32_t ssrc = rd32(hdr + 8);
    // The transport-wide number is preferred when the packet carries one; otherwise the RTP
    // sequence number at bytes 2 and 3 is stored.
    const pj_uint16_t seq = (ext->present & RTP_EXT_P_TSN) ? ext->tsn : rd16(hdr + 2);
    const pj_int64_t now_us = wall_us();
    if (s->tfb_rx)
        (void)tfb_store_add_rx_packet(s->tfb_rx, ssrc, seq, (pj_uint64_t)now_us);
    bool have = false;
    pjmedia_rtp_arrival_info info;
    // The arrival record needs the RTCP session, so it is computed under the lock into a local
    // copy, and the estimators are fed after the lock is released. Without a session or a known
    // peer SSRC, have stays false and info must not be read.
    if (s->bwe && !s->info.run_bwe_on_sender_side) {
        vid_stream_rtcp_lock rl(s);
        if (s->rtcp_cnt && s->rtcp[0] && s->rtcp[0]->peer_ssrc)
            have = pjmedia_rtp_get_arrival_info(hdr, ext, clock_rate_of(s), size, now_us,
                                                s->rtcp[0]->peer_ssrc,
                                                s->info.override_fec_ssrc_with_rtp_ssrc,
                                                s->rtcp[0], &info) == PJ_SUCCESS;
    }
    if (have) {
        if (s->bwe_stream)
            bwe_stream_incoming_packet(s->bwe_stream, &info);
        if (s->info.fast_ramp)
            (void)fast_ramp_controller_on_rtp_received(s->info.fast_ramp, &info, ext);
    }
    // Independent of the arrival record: it needs just the extension, and so runs when the
    // bandwidth is estimated on the sender side as well.
    if (s->info.sender_bwe)
        (void)sender_bwe_on_rtp_received(s->info.sender_bwe, ext);
}

// The common entry for media, resent, FEC-recovered and replayed packets. The pt argument is
// unused, as the type is read from the decoded header. "vid-rtcp-state" is taken in short
// sections, and rtcp[0] is tested again in each, because teardown may remove it in between.
void vid_stream_on_rx_packet(pjmedia_vid_stream *stream, void *pkt, pj_ssize_t size, int pt,
                             pj_uint32_t peer_ssrc, pj_bool_t is_recovered, pj_bool_t is_oob_nack,
                             pj_bool_t is_replay)
{
    (void)pt;
    pjmedia_vid_stream *s = stream;
    if (!s || !s->dec || !s->tp)
        return;
    {
        vid_stream_rtcp_lock rl(s);
        if (!s->rtcp_cnt || !s->rtcp[0])
            return;
        if (s->rtcp_cnt > 1)
            PJ_LOG(3, (THIS_FILE, "on_rx_packet: recv stream shouldn't be associated with "
                                  "multiple RTCP sessions"));
        pj_timestamp now;
        meter_clock_now(&now);
        // Stamped before the size check, so a failed receive counts as activity too. The loss
        // recovery helper further down gets this value as the arrival time.
        s->rtcp[0]->stat.last_rtp_rx_ts = now.u64;
    }
    // The size is tested first so that a receive error is logged even when it comes without a
    // buffer.
    if (!accept_size(s, size) || !pkt)
        return;

    rx_packet p;
    p.pkt = static_cast<pj_uint8_t *>(pkt);
    p.size = (unsigned)size;
    p.recovered = is_recovered != PJ_FALSE;
    p.oob = is_oob_nack != PJ_FALSE;
    p.replay = is_replay != PJ_FALSE;
    pj_uint16_t orig_seq = 0;
    if (p.oob) {
        /* The sender appends the packet's first sequence number: a packet
         * too short to hold it with a header is dropped unread. */
        if (p.size < VID_STREAM_OOB_NACK_MIN) {
            PJ_LOG(4, (THIS_FILE, "on_rx_packet: OOB NACK packet of %u bytes dropped", p.size));
            return;
        }
        // With 114 bytes ending in 0x01 0x2C, the original number is 300 and 112 bytes go on to
        // the decoder. The tail must be cut off first, or it would be parsed as payload.
        orig_seq = rd16(p.pkt + p.size - 2);
        p.size -= 2;
    }

    const int kind = p.oob ? VID_SES_OOB_NACK : VID_SES_MEDIA;
    p.ses = vid_stream_rx_find_session(s, kind, peer_ssrc, &p.slot);
    if (!p.ses) {
        if (simulcast(s))
            PJ_LOG(4, (THIS_FILE, p.oob ? "%s: Could not find matching OOB NACK session for peer "
                                          "SSRC 0x%X. Error %d"
                                        : "%s: Could not find matching RTP session for peer SSRC "
                                          "0x%X. Error %d",
                       "determine_rtp_session", peer_ssrc, PJ_ENOTFOUND));
        PJ_LOG(4, (THIS_FILE, "%s : stream %s ssrc 0x%X is_oob_nack %d. session == NULL or "
                              "stream_id == %d",
                   "on_rx_packet", s->name, peer_ssrc, p.oob ? 1 : 0, s->info.stream_id));
        return;
    }

    int zr = 0;
    pj_status_t st = vid_stream_rx_decode(s, p.ses, p.pkt, p.size, &p.hdr, &p.ext, &p.payload,
                                          &p.plen, &p.extra, &p.extra_len, &zr);
    if (st != PJ_SUCCESS) {
        PJ_LOG(4, (THIS_FILE, "%s: %s [err:%d]", s->name, "RTP decode error", st));
        vid_stream_rtcp_lock rl(s);
        // Undecodable packets are counted under the lock, and only if the session still exists.
        if (s->rtcp_cnt && s->rtcp[0])
            ++s->rtcp[0]->rx.bad;
        return;
    }
    // Counts successful decodes, so a cached packet is counted on arrival and once more when
    // replayed.
    ++s->rx.received;
    p.pt = p.hdr[1] & 0x7F;
    p.marker = (p.hdr[1] & 0x80) != 0;
    p.seq = rd16(p.hdr + 2);
    p.ts = rd32(p.hdr + 4);
    p.ssrc = rd32(p.hdr + 8);
    vid_stream_rx_side_data(s, zr, p.extra, p.extra_len);

    rx_events ev;
    bool discarded = false;
    bool retrans = false;
    if (!p.replay && !check_sequence(s, p))
        discarded = true;
    /* A refused packet of the layer not shown is not this session's to
     * account. */
    if (discarded && simulcast(s) && !p.oob && p.ses != s->dec->cur[VID_SES_MEDIA])
        return;
    // A cached packet leaves without any accounting; its replay goes through the steps below and
    // is accounted then.
    if (!discarded && !simulcast_step(s, p))
        return;
    if (!discarded) {
        // The initial bandwidth is announced once per stream. Packets refused by the sequence
        // check do not use up that one chance.
        if ((p.ext.present & RTP_EXT_P_IB) && !s->rx.pibw_sent) {
            s->rx.pibw_sent = PJ_TRUE;
            ev.pibw = true;
            ev.ib.peer_ssrc = p.ssrc;
            ev.ib.rate[0] = p.ext.ib_first;
            ev.ib.rate[1] = p.ext.ib_second;
        }
        /* A resend is numbered by its own session: no reordering to judge. */
        if (s->reorder && !p.oob)
            (void)pkt_reorder_estimator_update(s->reorder, p.seq, &p.seq_st,
                                               p.recovered ? PJ_TRUE : PJ_FALSE);
    }
    // A packet without payload is not put into the jitter buffer, but it is still reported to RTCP
    // as received.
    if (!discarded && p.plen) {
        vid_stream_handle_probing(s, p.size, &p.ext);
        if (vid_stream_check_paused(s, s->dec)) {
            discarded = true;
        } else {
            if (p.oob) {
                /* The resent packet takes back the number it first had. */
                p.pkt[2] = (pj_uint8_t)(orig_seq >> 8);
                p.pkt[3] = (pj_uint8_t)orig_seq;
                p.seq = orig_seq;
                /* Its own session's numbering says nothing of the media
                 * order: a resend is a late packet there, never a restart. */
                p.seq_st.flag = PJMEDIA_RTP_SEQ_OUT_OF_ORDER;
                retrans = true;
                vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_OOB_NACK_PKTS);
            } else {
                vid_stream_rtcp_lock rl(s);
                // A media packet counts as retransmitted if its number was requested by NACK. The
                // lock ends with this block, because jbuf_insert() takes "vid-decode", which must
                // not be taken inside it.
                retrans = s->rtcp_cnt && s->rtcp[0] &&
                          pjmedia_rtcp_is_nacked_seq(s->rtcp[0], p.hdr[0], p.seq);
                if (retrans)
                    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_NACKED_PKTS);
            }
            st = jbuf_insert(s, p, retrans, &ev);
            if (st != PJ_SUCCESS) {
                PJ_LOG(4, (THIS_FILE, "%s: %s [err:%d]", s->name, "Jitter buffer put() error",
                           st));
                discarded = true;
            }
            // Told even when the insertion failed, since the packet did arrive.
            if (s->plrh) {
                pj_int32_t rtt_ms = 0;
                pj_timestamp rx_ts;
                rx_ts.u64 = 0;
                {
                    vid_stream_rtcp_lock rl(s);
                    if (s->rtcp_cnt && s->rtcp[0]) {
                        // Converted from microseconds with the fraction cut off: 45700 becomes 45.
                        // If the session is gone, both values stay zero.
                        rtt_ms = (pj_int32_t)(s->rtcp[0]->stat.rtt_avg_us / 1000);
                        rx_ts.u64 = s->rtcp[0]->stat.last_rtp_rx_ts;
                    }
                }
                // With no stream cache entries configured the helper is told that the origin is
                // unknown; otherwise the out-of-band flag alone decides, so a NACKed packet on the
                // media session is marked as a first arrival.
                const int mark = !s->info.stream_cache_entries ? KO_PLRH_MARK_UNKNOWN
                                 : p.oob                       ? KO_PLRH_MARK_RETX
                                                               : KO_PLRH_MARK_FIRST;
                ko_pkt_loss_recovery_helper_on_rtp_received(s->plrh, p.seq, mark, rtt_ms, &rx_ts,
                                                            nullptr);
            }
        }
    }
    // Resends stop here: they are not reported to RTCP as receptions and do not feed the bandwidth
    // estimators or the FEC receiver's count.
    if (p.oob) {
        post_events(s, ev);
        return;
    }

    if (s->info.strm_param.enable_verbose_pkt_logs)
        PJ_LOG(4, (THIS_FILE, "vid rx rtp packet, seq: %u, SSRC 0x%08X, size: %ld, "
                              "is_recovered: %d, is_simulcast_replay %d, is_oob_nack = %d, "
                              "retransmitted: %d, PT: %u, M: %u discarded: %d",
                   (unsigned)p.seq, p.ssrc, (long)p.size, p.recovered ? 1 : 0,
                   p.replay ? 1 : 0, 0, retrans ? 1 : 0, (unsigned)p.pt, p.marker ? 1u : 0u,
                   discarded ? 1 : 0));

    bool feed = false;
    {
        vid_stream_rtcp_lock rl(s);
        pjmedia_rtcp_session *sess = s->rtcp_cnt ? s->rtcp[0] : nullptr;
        if (!sess) {
            // Released by hand because events are posted without the lock.
            rl.unlock();
            post_events(s, ev);
            return;
        }
        (void)pjmedia_rtcp_rx_rtp2(sess, p.seq, p.ts, p.plen, discarded ? PJ_TRUE : PJ_FALSE,
                                   p.recovered ? PJ_TRUE : PJ_FALSE, retrans ? PJ_TRUE : PJ_FALSE,
                                   s->info.rtcp_fb.sfu_mode ? PJ_TRUE : PJ_FALSE);
        if (!p.recovered) {
            if (!sess->peer_ssrc && s->dec->cur[VID_SES_MEDIA])
                sess->peer_ssrc = s->dec->cur[VID_SES_MEDIA]->peer_ssrc;
            // Retransmitted and recovered packets arrive at times that say nothing about the
            // path's current rate, so they are kept away from the estimators.
            feed = !retrans;
            // The first receiver report is requested once per stream, when at least ten packets
            // have been counted. The request is only noted here and posted after the lock is
            // released.
            if (sess->rx.rtp_pkt >= 10 && !s->rx.initial_rr_sent) {
                s->rx.initial_rr_sent = PJ_TRUE;
                ev.srtc = true;
            }
        }
    }
    if (p.recovered) {
        post_events(s, ev);
        return;
    }
    // The size covers the payload and the extra data, without the RTP header.
    if (feed)
        vid_stream_rx_feed_estimators(s, p.hdr, &p.ext, p.plen + p.extra_len);
    /* The receiver is only touched on this thread, and it calls back into
     * this path: no stream lock is held around it. It keeps no packets of
     * its own, only counts them. */
    if (s->fec_receiver && s->fec_receiver->state && !vid_stream_check_paused(s, s->dec))
        ++s->fec_receiver->state->media_count;
    if (ev.srtc)
        PJ_LOG(4, (THIS_FILE, "Sending initial RTCP RR"));
    post_events(s, ev);
}

// Transport callback for media. user_data must be the stream; null is tolerated because the common
// entry checks for it.
void vid_stream_rx_rtp_cb(void *user_data, void *pkt, pj_ssize_t size, int pt, pj_uint32_t ssrc)
{
    vid_stream_on_rx_packet(static_cast<pjmedia_vid_stream *>(user_data), pkt, size, pt, ssrc,
                            PJ_FALSE, PJ_FALSE, PJ_FALSE);
}

// Same path with the resend flag set, which makes the common entry expect the two-byte tail and
// look up the resend session.
void vid_stream_rx_oob_nack_cb(void *user_data, void *pkt, pj_ssize_t size, int pt,
                               pj_uint32_t ssrc)
{
    vid_stream_on_rx_packet(static_cast<pjmedia_vid_stream *>(user_data), pkt, size, pt, ssrc,
                            PJ_FALSE, PJ_TRUE, PJ_FALSE);
}

// Looks at nothing but the payload type, so the packet itself is neither read nor consumed. It
// acts when type 102 arrives while the stream runs the H26X scheme.
void vid_stream_rx_vp8_watch_cb(void *user_data, void *pkt, pj_ssize_t size, int pt,
                                pj_uint32_t ssrc)
{
    (void)pkt;
    (void)size;
    (void)ssrc;
    pjmedia_vid_stream *s = static_cast<pjmedia_vid_stream *>(user_data);
    if (!s || (unsigned)pt != kPtVp8 || s->info.codec_scheme != PJMEDIA_VID_CODEC_SCHEME_H26X)
        return;
    /* One request per stream: the call restarts the stream with VP8. */
    if (s->rx.svp8_sent)
        return;
    // Set before the event goes out, so further VP8 packets arriving before the restart do not
    // repeat the request.
    s->rx.svp8_sent = PJ_TRUE;
    PJ_LOG(4, (THIS_FILE, "peer is sending VP8 while local codec is H264, publishing "
                          "PJMEDIA_EVENT_VIDEO_SWITCH_TO_VPX"));
    (void)vid_stream_post_event(s, PJMEDIA_EVENT_VIDEO_SWITCH_TO_VPX, nullptr, 0, PJ_TRUE,
                                nullptr);
}
