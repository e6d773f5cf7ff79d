/* The video stream's send path: captured frames become RTP.
 *
 * put_frame holds "vid-encode" for the whole frame. Each output packet is
 * built in place: in the stream cache's slot when NACK caching is on (the
 * cache stays held until the frame ends, so a resend finds whole packets
 * only), else in the channel buffer. The codec writes its payload behind
 * room for the largest header; the header then goes in front of it. */
#include "vid_stream_int.h"

#include <pj/assert.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Encodes captured frames and sends them as RTP, with FEC, bandwidth probing, pacing and long-term
// reference (LTR) handling around it. vid_stream_put_frame checks the stream and takes enc_mutex;
// put_frame_locked then plans the encoder options and runs encode passes. In a pass the codec
// fills a tx_slot, send_packet adds the header and sends, and end_of_frame settles statistics and
// releases the slot. State that outlives a frame sits in s->tx and relies on enc_mutex, while the
// FEC and RTCP locks are taken briefly inside it. closing_pass runs once after the passes.
const pj_uint64_t kInitialBwWindowMs = 3000;
const unsigned kPacingStepMs = 10;
const unsigned kInterEncodePauseMaxMs = 200;
const unsigned kTxFailLogEvery = 20;
/* encode_begin ends a frame with ENOFRAME on the pass after it consumed
 * it; a codec that never does is not followed further. */
const unsigned kMaxPasses = 4;

// Atomic, so the function can be exchanged while another thread is sending.
std::atomic<vid_stream_sleep_fn *> g_sleep{nullptr};

void send_sleep(unsigned ms)
{
    if (ms == 0)
        return;
    // Loaded once, so the null test and the call use the same pointer even if it is exchanged in
    // between.
    vid_stream_sleep_fn *fn = g_sleep.load();
    if (fn)
        fn(ms);
    else
        pj_thread_sleep(ms);
}

pjmedia_vid_stream *stream_of(pjmedia_port *port)
{
    return port ? static_cast<pjmedia_vid_stream *>(port->port_data.pdata) : nullptr;
}

// The result is added to a VP8 counter id to reach the counter of the codec in use. Callers must
// rule out -1 first, as it is cast to unsigned for that sum.
int codec_index(pj_uint32_t fmt_id)
{
    if (fmt_id == PJMEDIA_FORMAT_VP8)
        return 0;
    if (fmt_id == PJMEDIA_FORMAT_H264)
        return 1;
    return -1;
}

void log_status(const char *name, const char *what, pj_status_t st)
{
    char err[80];
    pj_strerror(st, err, sizeof(err));
    PJ_LOG(3, (name, "%s: %s [err:%d]", what, err, st));
}

// The sequence number is in bytes 2 and 3, high byte first: 0x12 0x34 gives 0x1234.
pj_uint16_t hdr_seq(const pj_uint8_t *pkt)
{
    return (pj_uint16_t)((pkt[2] << 8) | pkt[3]);
}

pj_uint32_t get_be32(const pj_uint8_t *p)
{
    // Each of the shifted bytes is widened to unsigned first; a top byte of 0x80 or more would
    // otherwise be shifted into the sign bit of an int.
    return ((pj_uint32_t)p[0] << 24) | ((pj_uint32_t)p[1] << 16) | ((pj_uint32_t)p[2] << 8) | p[3];
}

void put_be32(pj_uint8_t *p, pj_uint32_t v)
{
    p[0] = (pj_uint8_t)(v >> 24);
    p[1] = (pj_uint8_t)(v >> 16);
    p[2] = (pj_uint8_t)(v >> 8);
    p[3] = (pj_uint8_t)v;
}

/* The "IB" extension only announces the first seconds' bandwidth. */
void initial_bw_window(pjmedia_vid_stream *s)
{
    if (!s->info.send_initial_bw || s->tx.ib_window_closed || !s->enc)
        return;
    // An age of exactly 3000 ms is still inside the window; 3001 ms closes it.
    if (vid_stream_now_ms() - s->created_ms <= kInitialBwWindowMs)
        return;
    for (int k = 0; k < VID_SES_KINDS; ++k)
        if (s->enc->cur[k])
            initial_bandwidth_extender_set_enabled(s->enc->cur[k]->initial_bw_ext, PJ_FALSE);
    // Latched, so the extenders are switched off once and later frames return at the first test.
    s->tx.ib_window_closed = PJ_TRUE;
}

unsigned rtcp_count(pjmedia_vid_stream *s)
{
    vid_stream_lock r(s->rtcp_mutex);
    return s->rtcp_cnt;
}

void apply_fec_params(pjmedia_vid_stream *s)
{
    // While FEC is disabled the pending flags are left as they are, so the changes are applied on
    // a later frame once it is enabled again.
    if (!s->fec_sender || s->fec.disabled)
        return;
    vid_stream_lock fec(s->fec_mutex);
    pjmedia_rtp_fec_sender *fs = s->fec_sender;
    // New parameters go in before a pending reset, so the reset sender starts with them.
    if (s->fec_params_changed && fs->op && fs->op->set_params) {
        pjmedia_rtp_fec_params fp;
        fp.rate = s->fec.rate;
        fp.max_frames = s->fec.max_frames;
        fp.min_fec_pkts = s->fec.min_fec_pkts;
        fp.mode = s->fec.mode;
        (void)fs->op->set_params(fs, &fp);
    }
    // Cleared even if the sender has no set_params, so the change is not tried again on later
    // frames.
    s->fec_params_changed = PJ_FALSE;
    if (s->fec_sender_reset_pending) {
        PJ_LOG(4, (s->name, "pjmedia_rtp_fec_sender_reset"));
        if (fs->op && fs->op->reset)
            (void)fs->op->reset(fs);
        s->fec_sender_reset_pending = PJ_FALSE;
    }
}

/* The input-rate ring: capture times of the last 32 frames. */
void count(pjmedia_vid_stream *s, unsigned idx, pj_uint64_t n = 1)
{
    vid_stream_count(s->st.enc.cnt, idx, n);
}

void count_input(pjmedia_vid_stream *s, pj_uint64_t now)
{
    count(s, PJMEDIA_VID_ENC_INPUT_FRAMES);
    s->tx.in_ts[s->tx.in_idx] = now;
    // in_idx is the slot to be written next, and in_cnt stops growing once the ring is full.
    s->tx.in_idx = (s->tx.in_idx + 1) % VID_STREAM_TS_RING;
    if (s->tx.in_cnt < VID_STREAM_TS_RING)
        ++s->tx.in_cnt;
    if (s->tx.in_cnt < 2)
        return;
    // The ring size is added before subtracting to keep the unsigned value from going below zero.
    // With 32 slots, in_idx 5 and in_cnt 5 give slot 0; in a full ring the oldest entry is at
    // in_idx itself.
    const unsigned oldest = (s->tx.in_idx + VID_STREAM_TS_RING - s->tx.in_cnt) %
                            VID_STREAM_TS_RING;
    const pj_uint64_t span = now - s->tx.in_ts[oldest];
    /* Frames stamped alike keep the last rate. */
    if (span == 0)
        return;
    // in_cnt frames span in_cnt - 1 intervals. Four frames over 100 ms give 3000/100, which is 30
    // frames a second.
    s->tx.in_fps.num = (int)((s->tx.in_cnt - 1) * 1000);
    s->tx.in_fps.denum = (int)PJ_MIN(span, (pj_uint64_t)INT_MAX);
}

float input_fps(const pjmedia_vid_stream *s)
{
    return s->tx.in_fps.denum ? (float)s->tx.in_fps.num / (float)s->tx.in_fps.denum : 0.0f;
}

/* The frame dropper's verdict; a dropped frame goes back to the caller. */
bool drop_by_dropper(pjmedia_vid_stream *s, pjmedia_frame *frame)
{
    // The dropper first leaks at the measured input rate and is then asked for its verdict, so
    // count_input must have run for this frame.
    if (!s->dropper || !s->tx.dropper_on)
        return false;
    (void)vid_frame_dropper_leak(s->dropper, input_fps(s));
    if (!vid_frame_dropper_drop_frame(s->dropper))
        return false;
    count(s, PJMEDIA_VID_ENC_DROPPED_FRAMES);
    PJ_LOG(4, (s->name, "put_frame: encoder frame dropper dropped frame, #%d",
               (int)vid_stream_count_get(s->st.enc.cnt, PJMEDIA_VID_ENC_DROPPED_FRAMES)));
    // The buffer is handed back through dropped_buf before the event is published, so it is
    // already set when the event goes out. Without this option the frame is dropped with no notice
    // to the caller.
    if (s->info.publish_frame_dropped) {
        frame->dropped_buf = frame->buf;
        pjmedia_event ev;
        pjmedia_event_init(&ev, PJMEDIA_EVENT_FRAME_DROPPED, nullptr, &s->enc->port);
        (void)pjmedia_event_publish(nullptr, &s->enc->port, &ev, PJMEDIA_EVENT_PUBLISH_DEFAULT);
    }
    return true;
}

/* The last round trip of the one RTCP session, in ms; false when there is
 * not exactly one or its statistics cannot be read. */
bool single_session_rtt_ms(pjmedia_vid_stream *s, pj_uint32_t *rtt_ms)
{
    // The lock covers both the session count and the statistics. The round trip is converted from
    // microseconds, so 45600 becomes 45; a value of 0 or less gives 0 and still counts as success.
    vid_stream_rtcp_lock r(s);
    if (s->rtcp_cnt != 1 || !s->rtcp[0])
        return false;
    pjmedia_rtcp_stat st;
    if (pjmedia_rtcp_get_stat(s->rtcp[0], &st) != PJ_SUCCESS)
        return false;
    *rtt_ms = st.stat.rtt.last > 0 ? (pj_uint32_t)st.stat.rtt.last / 1000 : 0;
    return true;
}

/* Encoder options and LTR state of one frame. */
struct frame_plan
{
    // Has no initializer of its own; put_frame_locked zeroes it before any planning.
    pjmedia_vid_encode_opt opt;
    // Set when no usable reference is left and a key frame is forced, which makes plan_reference
    // leave the frame without a reference.
    bool fallback_forced_key = false;
};

void plan_ltr_sample(pjmedia_vid_stream *s, pjmedia_frame *in, frame_plan *fp, bool forced)
{
    const pjmedia_vid_codec_param *p = s->param;
    const vid_common_params_t &cp = p->common_param;
    const vid_encoder_params_t &ep = p->encoder_param;
    const pjmedia_video_format_detail &vd = p->enc_fmt.det.vid;
    /* A ring of no frames holds no sample: nothing to schedule. */
    if (!cp.enable_ltr_pool || ep.ltr_pool_ring_buf_max_frames <= 0)
        return;
    // The height limit follows from the width limit at 4:3: a maximum width of 640 allows a height
    // of up to 480.
    if ((int)vd.size.w > cp.ltr_frame_max_width || (int)vd.size.h > cp.ltr_frame_max_width * 3 / 4)
        return;
    // Samples are due by frame count; a forced sample skips the schedule but still has to meet the
    // conditions around it.
    if (s->tx.frame_cnt < s->tx.ltr_next_sample && !forced)
        return;
    // Without a readable round trip nothing is marked and ltr_next_sample stays as it was, so a
    // due sample is tried again on the next frame.
    pj_uint32_t rtt_ms = 0;
    if (!single_session_rtt_ms(s, &rtt_ms))
        return;
    fp->opt.save_ltr = PJ_TRUE;
    pjmedia_vid_channel *ch = s->enc;
    if (ch->li_is_index) {
        ltr_index_extender_enable_index(ch->lt_ext, PJ_TRUE);
        ltr_index_extender_set_multi_format(ch->lt_ext, cp.enable_new_ltr_hdr_protocol != 0);
    }
    const pjmedia_rtp_session *media = ch->cur[VID_SES_MEDIA];
    // The 16-bit id is derived from the session's tx_count before any packet of this frame is
    // built; without a media session it is 0.
    in->ltr_rtp_id = (pj_uint16_t)(media ? media->tx_count + 1 : 0);
    s->tx.ltr_sample_rtp_id = in->ltr_rtp_id;
    const pj_uint64_t fps = vd.fps.denum > 0 ? (pj_uint64_t)vd.fps.num / vd.fps.denum : 0;
    const pj_uint64_t span = fps * ((pj_uint64_t)PJ_MAX(ep.ltr_rtt_add_ms, 0) + rtt_ms);
    const pj_uint64_t per = (pj_uint64_t)ep.ltr_pool_ring_buf_max_frames * 1000;
    // Spreads the ring over the time an acknowledgement may take, rounding up. At 30 fps, with 100
    // ms added to a 200 ms round trip, span is 9000; a ring of 4 gives per = 4000, so the next
    // sample is 1 + 8999/4000 = 3 frames on. Four samples then cover 12 frames, more than the 9
    // that pass in 300 ms. A span of 0 samples the very next frame.
    s->tx.ltr_next_sample = (pj_uint32_t)(s->tx.frame_cnt + 1 + (span ? (span - 1) / per : 0));
}

void clear_peer_ack(pjmedia_vid_channel *ch)
{
    // Only the index extender keeps an acknowledged pair; with the flags extender there is nothing
    // to clear.
    if (ch->li_is_index)
        ltr_index_extender_clear_pair(ch->lt_ext, 0);
}

// Keeps the all-LTRP mode across frames. all_ltrp_paused tells whether the mode is suspended,
// all_ltrp_mark whether its time is being counted, and all_ltrp_since_ms when the current period
// began. It must run before plan_reference, which reads the paused state and the forced-key flag
// set here.
void plan_all_ltrp(pjmedia_vid_stream *s, frame_plan *fp, pj_uint64_t now)
{
    const vid_common_params_t &cp = s->param->common_param;
    if (!cp.enable_all_ltrp)
        return;
    pjmedia_vid_channel *ch = s->enc;
    const bool start = s->info.strm_param.start_all_ltrp != 0;
    const bool peer_paused = s->fb.peer_video_paused != 0;
    if (!s->tx.all_ltrp_started) {
        s->tx.all_ltrp_started = PJ_TRUE;
        s->tx.all_ltrp_since_ms = now;
    }
    // Dropping the stored acknowledgement means that resuming needs a pair that arrives after the
    // pause.
    if (start && !s->tx.all_ltrp_paused && peer_paused) {
        s->tx.all_ltrp_paused = PJ_TRUE;
        clear_peer_ack(ch);
        PJ_LOG(4, (s->name, "Pausing all-ltrp due to peer video paused"));
    }
    if (!start && s->tx.all_ltrp_mark) {
        s->tx.all_ltrp_mark = PJ_FALSE;
        PJ_LOG(4, (s->name, "Detected local stopped using all-ltrp"));
        // The time since the last switch goes to the mode that just ended, then a new period
        // starts. A pause does not clear the mark, so paused time stays within the all-LTRP
        // period.
        count(s, PJMEDIA_VID_ENC_ALL_LTRP_MS, now - s->tx.all_ltrp_since_ms);
        s->tx.all_ltrp_since_ms = now;
    }
    pj_uint8_t ack_idx = 0;
    pj_uint16_t ack_id = 0;
    const bool has_ack = ch->li_is_index &&
                         ltr_index_extender_get_pair(ch->lt_ext, &ack_idx, &ack_id, 0) != 0;
    // Resuming needs the peer to be playing again, an acknowledged pair, and a codec that can
    // still use that reference.
    if (cp.enable_ltr_pool && start && s->tx.all_ltrp_paused && !peer_paused && has_ack &&
        pjmedia_vid_codec_is_ltr_usable(s->codec, ack_idx, ack_id)) {
        s->tx.all_ltrp_paused = PJ_FALSE;
        PJ_LOG(4, (s->name, "Peer acked eligible LTR to generate LTRP, resuming ALL-LTRP"));
    }
    if (!cp.enable_ltr_pool || !start || s->tx.all_ltrp_paused)
        return;
    if (!s->tx.all_ltrp_mark) {
        s->tx.all_ltrp_mark = PJ_TRUE;
        count(s, PJMEDIA_VID_ENC_ALL_LTRP_SWITCHES);
        PJ_LOG(4, (s->name, "Detected local started using all-ltrp"));
        count(s, PJMEDIA_VID_ENC_REGULAR_LTRP_MS, now - s->tx.all_ltrp_since_ms);
        s->tx.all_ltrp_since_ms = now;
    }
    pj_uint16_t held_id = 0;
    // The index alone is not enough, since a slot can be refilled with a newer frame. The id the
    // codec holds must equal the acknowledged id.
    if (has_ack && pjmedia_vid_codec_hold_ltr(s->codec, ack_idx, &held_id) == PJ_SUCCESS &&
        held_id == ack_id) {
        (void)pjmedia_vid_codec_ack_reference_frame(s->codec, PJMEDIA_DIR_ENCODING, ack_idx,
                                                     ack_id);
        // Remembered as the fallback for later frames whose acknowledged reference is gone.
        s->tx.ltr_index = ack_idx;
        s->tx.ltr_rtp_id = ack_id;
        s->tx.ltr_valid = PJ_TRUE;
        return;
    }
    // Second choice is the last reference that was accepted, again only if the codec still holds
    // that same frame in the slot.
    if (s->tx.ltr_valid &&
        pjmedia_vid_codec_hold_ltr(s->codec, s->tx.ltr_index, &held_id) == PJ_SUCCESS &&
        held_id == s->tx.ltr_rtp_id) {
        count(s, PJMEDIA_VID_ENC_LAST_LTR_FALLBACKS);
        (void)pjmedia_vid_codec_ack_reference_frame(s->codec, PJMEDIA_DIR_ENCODING,
                                                     s->tx.ltr_index, s->tx.ltr_rtp_id);
        return;
    }
    PJ_LOG(4, (s->name, "LAST LTR fallback failed, forcing KF"));
    // Neither reference is left, so a key frame is forced. The mode stays paused until a new
    // acknowledgement arrives, or key frames could be forced again and again.
    fp->opt.force_keyframe = PJ_TRUE;
    fp->fallback_forced_key = true;
    s->tx.all_ltrp_paused = PJ_TRUE;
    clear_peer_ack(ch);
    const int ci = codec_index(s->param->enc_fmt.id);
    if (ci >= 0)
        count(s, PJMEDIA_VID_ENC_LTRP_TO_KEY_VP8 + (unsigned)ci);
}

void plan_reference(pjmedia_vid_stream *s, pjmedia_frame *in, const frame_plan &fp)
{
    const vid_common_params_t &cp = s->param->common_param;
    // Cleared first, so the early returns below leave a frame that claims no reference.
    in->is_ltrp = 0;
    in->ltrp_ref_index = 0;
    in->ltrp_ref_rtp_id = 0;
    const bool all_ltrp_off_or_running = !cp.enable_all_ltrp || !s->tx.all_ltrp_paused;
    if (!cp.enable_ltr_pool || !all_ltrp_off_or_running || fp.fallback_forced_key)
        return;
    pj_bool_t valid = PJ_FALSE, usable = PJ_FALSE;
    pj_uint8_t index = 0;
    pj_uint16_t rtp_id = 0;
    if (pjmedia_vid_codec_get_reference_frame(s->codec, &valid, &index, &rtp_id, &usable) !=
        PJ_SUCCESS)
        return;
    pjmedia_vid_channel *ch = s->enc;
    // The extension is switched on for a reference that is both valid and usable, while is_ltrp
    // below follows valid alone.
    if (valid && usable && ch->li_is_index)
        ltr_index_extender_enable_marked_index(ch->lt_ext, PJ_TRUE);
    in->is_ltrp = valid ? 1 : 0;
    in->ltrp_ref_index = index;
    in->ltrp_ref_rtp_id = rtp_id;
}

/* What one frame sent, for its end and the closing pass. */
struct frame_result
{
    // The defaults describe a frame that has sent nothing: first stays true until a packet has
    // gone through send_packet, and bytes counts codec payload without headers.
    bool began = false;
    bool first = true;
    // Starts as normal; send_packet raises it to key or LTRP, and key wins over LTRP.
    int kind = VID_FRAME_NORMAL;
    pj_uint32_t flags = 0;
    unsigned pkts = 0;
    pj_uint64_t bytes = 0;
    pj_uint16_t first_seq = 0;
    pj_uint32_t rtp_ts = 0;
    pj_uint32_t wall_ts = 0;
    // INT_MIN stands for no QP reported and becomes -1 in the frame statistics.
    pj_int32_t qp = INT_MIN;
    double enc_psnr = NAN;
};

/* The packet buffer of the next output: a cache slot (held) or the
 * channel buffer. */
struct tx_slot
{
    ko_stream_cache *cache = nullptr;
    pj_uint8_t *buf = nullptr;
    pj_size_t cap = 0;

    // cache is set only after the cache gave out a buffer, so a failed call leaves nothing to
    // unlock. If the buffer proves too small, the destructor does the unlocking.
    pj_status_t take(pjmedia_vid_stream *s)
    {
        if (s->stream_cache) {
            const pj_status_t st = ko_stream_cache_get_buffer(s->stream_cache, &buf, &cap);
            if (st != PJ_SUCCESS)
                return st;
            cache = s->stream_cache;
        } else {
            buf = s->enc->buf;
            cap = s->enc->buf_size;
        }
        // The comparison is strict, so at least one byte remains for payload behind the header
        // room.
        return buf && cap > VID_STREAM_TX_HDR_ROOM ? PJ_SUCCESS : PJ_ETOOSMALL;
    }
    void release()
    {
        if (cache)
            (void)ko_stream_cache_unlock(cache);
        // Makes a second release harmless: end_of_frame releases the slot and the destructor does
        // so again.
        cache = nullptr;
    }
    ~tx_slot() { release(); }
};

void set_output_room(pjmedia_frame *out, const tx_slot &slot)
{
    out->buf = slot.buf + VID_STREAM_TX_HDR_ROOM;
    out->capacity = slot.cap - VID_STREAM_TX_HDR_ROOM;
    out->size = 0;
}

void account_sent(pjmedia_vid_stream *s, pj_uint32_t rtp_ts, unsigned payload)
{
    // Uses the first RTCP session and counts payload bytes without the header. The timestamp
    // passed in must be the one on the wire, so that RTCP describes what was sent.
    vid_stream_rtcp_lock r(s);
    if (!s->rtcp_cnt || !s->rtcp[0])
        return;
    pj_timestamp now;
    (void)meter_clock_now(&now);
    (void)pjmedia_rtcp_tx_rtp(s->rtcp[0], &now, rtp_ts, payload);
}

pj_status_t send_media(pjmedia_vid_stream *s, const pj_uint8_t *pkt, pj_size_t len,
                       pj_uint32_t flags)
{
    pjmedia_transport *tp = s->tp;
    const unsigned pt = s->enc->pt;
    void *token = TRANSPORT_SPLITTER_TOKEN_PTR(vid_stream_token_of(s, pt, PJ_FALSE));
    // Drops the bits that concern only this layer before the flags reach the transport.
    flags &= VID_PKT_TP_MASK;
    if (!tp || !tp->op)
        return PJ_EINVALIDOP;
    // The richest call available is used: send_rtp3 takes flags and payload type but is kept for
    // standard formats, send_rtp2 takes the flags, and send_rtp takes neither.
    if (s->info.standard_formats && tp->op->send_rtp3)
        return tp->op->send_rtp3(tp, pkt, len, flags, token, (int)pt);
    if (tp->op->send_rtp2)
        return tp->op->send_rtp2(tp, pkt, len, flags, token);
    return tp->op->send_rtp ? tp->op->send_rtp(tp, pkt, len, token) : PJ_EINVALIDOP;
}

void fec_add(pjmedia_vid_stream *s, const pj_uint8_t *pkt, unsigned hdr_len, unsigned payload,
             bool first, bool last, const frame_result &fr)
{
    if (!s->fec_sender || s->fec.disabled)
        return;
    const bool probing = probing_controller_is_probing(s->probing) != 0;
    // Droppable frames get no FEC protection, except while probing, when their FEC packets can
    // serve to fill the probe.
    if ((fr.flags & VID_PKT_DROPPABLE) && !probing)
        return;
    vid_stream_lock fec(s->fec_mutex);
    pjmedia_rtp_fec_sender *fs = s->fec_sender;
    if (!fs->op || !fs->op->add_packet)
        return;
    const bool key = fr.kind == VID_FRAME_KEY;
    // Starting afresh at the first packet of a key frame keeps packets of earlier frames out of
    // its FEC group.
    if (first && key && s->fec.key_frame_fec && fs->op->reset)
        (void)fs->op->reset(fs);
    unsigned count = 0;
    // FEC packets are requested with the last packet alone, because the size of the frame is known
    // only then.
    if (last) {
        if (s->fec.key_frame_fec)
            count = vid_stream_fec_packet_count(s, key ? PJ_TRUE : PJ_FALSE, fr.pkts);
        if (probing) {
            probing_controller_info pi;
            if (probing_controller_get_info(s->probing, &pi) == PJ_SUCCESS &&
                pi.packets < s->tx.probe_min_pkts)
                count = PJ_MAX(count, s->tx.probe_min_pkts - pi.packets);
        }
        // Never more FEC than media packets. With a probe minimum of 10 and 6 packets already
        // counted, 4 are wanted, but a frame of 3 packets gets 3. fr.pkts already includes the
        // current packet.
        count = PJ_MIN(count, fr.pkts);
    }
    (void)fs->op->add_packet(fs, pkt, payload, hdr_len, count, last ? PJ_TRUE : PJ_FALSE);
}

/* Sends one codec output; false ends the frame. */
bool send_packet(pjmedia_vid_stream *s, tx_slot *slot, pjmedia_frame *out, bool last,
                 frame_result *fr)
{
    pjmedia_vid_channel *ch = s->enc;
    pjmedia_rtp_session *media = ch->cur[VID_SES_MEDIA];
    const pj_uint32_t flags = out->bit_info;
    const bool first = fr->first;
    fr->flags |= flags;

    // Whether the frame is a key frame is decided by its first packet alone.
    if (first && (flags & VID_PKT_KEY))
        fr->kind = VID_FRAME_KEY;
    // The extension values must be in place before the header is encoded below, since the header
    // carries them.
    media_frame_info_extender_set_info(ch->vo_ext, (pj_uint8_t)flags);
    if (ch->li_is_index) {
        if (out->ltr_marked)
            ltr_index_extender_set_index(ch->lt_ext, out->ltr_index);
        if (out->is_ltrp)
            ltr_index_extender_set_marked_index(ch->lt_ext, out->ltrp_ref_index);
    } else {
        ltr_flags_extender_update(ch->lt_ext, (flags & VID_PKT_GOLDEN) != 0,
                                  (flags & VID_PKT_LTRP) != 0);
    }
    if (out->is_ltrp && fr->kind != VID_FRAME_KEY)
        fr->kind = VID_FRAME_LTRP;
    if (probing_controller_is_probing(s->probing))
        (void)probing_controller_on_probe_sent(s->probing, (pj_uint32_t)out->size);

    int hl = PJMEDIA_RTP_HDR_LEN;
    (void)pjmedia_rtp_prepare_ext_header(media, &hl);
    const void *hdr = nullptr;
    // The timestamp advances with the first packet only, so all packets of a frame share it; the
    // marker bit is set on the last one.
    pj_status_t st = pjmedia_rtp_encode_rtp(media, (int)ch->pt, last ? 1 : 0, (int)out->size,
                                            first ? (int)s->ts_step : 0, &hdr, &hl);
    // A header longer than the reserved room would run into the payload, so it ends the frame.
    if (st != PJ_SUCCESS || !hdr || hl < PJMEDIA_RTP_HDR_LEN ||
        (pj_size_t)hl > VID_STREAM_TX_HDR_ROOM) {
        log_status(s->name, "RTP encode_rtp() error", st != PJ_SUCCESS ? st : PJ_EBUG);
        return false;
    }
    pj_uint8_t *pkt = slot->buf;
    /* The header goes right in front of the payload. */
    if (pkt + hl != out->buf)
        std::memmove(pkt + hl, out->buf, out->size);
    std::memcpy(pkt, hdr, (pj_size_t)hl);
    if (first) {
        fr->rtp_ts = get_be32(pkt + 4);
        if (s->info.wall_clock_base_ms) {
            const pj_uint64_t ms = out->timestamp.u64 > s->info.wall_clock_base_ms
                                       ? out->timestamp.u64 - s->info.wall_clock_base_ms
                                       : 0;
            // Milliseconds since the base are turned into clock ticks: 500 ms at a 90000 Hz clock
            // give 500 * 90 = 45000. A frame stamped at or before the base gets 0.
            fr->wall_ts = (pj_uint32_t)(ms * (s->info.codec_info.clock_rate / 1000));
        }
    }
    // The session writes its own timestamp into the header, so it has to be replaced in all
    // packets of the frame. rtp_ts follows, to keep the RTCP accounting in line with the wire.
    if (s->info.wall_clock_base_ms) {
        put_be32(pkt + 4, fr->wall_ts);
        fr->rtp_ts = fr->wall_ts;
    }
    const pj_size_t len = (pj_size_t)hl + out->size;
    // The piggyback data goes behind the payload, within the slot's capacity. It is part of what
    // is sent and cached, but its length is not passed on to FEC.
    const unsigned extra = vid_stream_append_piggyback(s, pkt, len, slot->cap);
    const pj_uint16_t seq = hdr_seq(pkt);
    if (s->info.strm_param.enable_verbose_pkt_logs)
        PJ_LOG(4, (s->name, "vid tx rtp packet, ssrc 0x%08X, seq: %u, size: %zu, piggyback "
                            "audio len: %zu, pt: %u",
                   get_be32(pkt + 8), (unsigned)seq, len, (pj_size_t)extra, ch->pt));
    if (s->info.fast_ramp && media->fast_ramp_ext)
        (void)fast_ramp_controller_set_ext_feedback(s->info.fast_ramp, media->fast_ramp_ext);

    st = send_media(s, pkt, len + extra, flags);
    // A failed send does not end the frame: the packet still goes to FEC and the cache, and counts
    // towards the frame's size.
    if (st != PJ_SUCCESS) {
        // Logs the 1st, 21st, 41st failure and so on, so a dead transport does not flood the log.
        if (s->tx.tx_fail_cnt++ % kTxFailLogEvery == 0)
            PJ_LOG(3, (s->name, "Transport send_rtp() error %d with rtp seq %d", st, (int)seq));
    } else {
        ++s->tx.tx_pkts;
        s->tx.tx_bytes += len + extra;
        account_sent(s, fr->rtp_ts, (unsigned)out->size);
    }
    // take_frame_hash switches the extension on after a packet has gone out, so by this point the
    // hash has travelled on one packet and must not be repeated.
    crc_extender_set_enabled(ch->cr_ext, PJ_FALSE);

    if (first) {
        fr->first_seq = seq;
        // The first packet of a key frame starts a new group; the byte count is zeroed here,
        // before this packet's own size is added below.
        if (fr->kind == VID_FRAME_KEY) {
            s->tx.last_key_seq = seq;
            s->tx.fec_in_gop = 0;
            s->tx.bytes_since_key = 0;
            s->tx.last_key_ms = vid_stream_now_ms();
        } else if (fr->kind == VID_FRAME_LTRP) {
            s->tx.last_ltrp_seq = seq;
        }
    }
    // Must be raised before fec_add, which uses the packet count as the limit for FEC.
    ++fr->pkts;
    fr->bytes += out->size;
    s->tx.bytes_since_key += out->size;
    count(s, PJMEDIA_VID_ENC_PAYLOAD_BYTES, out->size);
    fr->first = false;

    fec_add(s, pkt, (unsigned)hl, (unsigned)out->size, first, last, *fr);
    // Committed after FEC has read the packet. The cache stays held and gives out the buffer for
    // the next packet; in the channel buffer the next packet simply overwrites this one.
    if (slot->cache) {
        pj_uint8_t *next = nullptr;
        pj_size_t room = 0;
        st = ko_stream_cache_commit_and_next(slot->cache, len + extra, seq,
                                             (pj_uint16_t)(flags & 0xFFFFu), &next, &room);
        if (st != PJ_SUCCESS || !next || room <= VID_STREAM_TX_HDR_ROOM) {
            PJ_LOG(3, (s->name, "put_frame: stream cache commit error %d", st));
            return false;
        }
        slot->buf = next;
        slot->cap = room;
    }
    return true;
}

/* A hash goes on the next packet sent, whichever frame that is. */
void take_frame_hash(pjmedia_vid_stream *s, pjmedia_frame *out)
{
    if (!out->has_frame_hash)
        return;
    crc_extender_set_crc(s->enc->cr_ext, out->frame_hash);
    crc_extender_set_enabled(s->enc->cr_ext, PJ_TRUE);
    // Marks the hash as taken, so the same output cannot arm the extension a second time.
    out->has_frame_hash = 0;
}

void end_of_frame(pjmedia_vid_stream *s, tx_slot *slot, const frame_result &fr)
{
    // The cache is let go first, so it is not held during the statistics, FEC and probing work
    // below.
    slot->release();
    pjmedia_vid_channel *ch = s->enc;
    const pjmedia_vid_codec_param *p = s->param;
    const bool key = fr.kind == VID_FRAME_KEY;
    (void)vid_frame_dropper_fill(s->dropper, (pj_uint32_t)fr.bytes, key ? 0 : 1);
    if (ch->li_is_index) {
        // Both index extensions are switched off here, so a later frame carries them only if its
        // planning enables them again.
        ltr_index_extender_enable_marked_index(ch->lt_ext, PJ_FALSE);
        ltr_index_extender_enable_index(ch->lt_ext, PJ_FALSE);
    }
    const pj_uint64_t now = vid_stream_now_ms();
    // The overshoot statistic takes bits, hence the factor of 8.
    if (fr.began && p->enc_fmt.id == PJMEDIA_FORMAT_VP8 && !key)
        vid_stream_stat_overshoot(s, fr.bytes * 8);
    if (fr.bytes) {
        if (key) {
            pj_uint64_t *c = s->st.enc.cnt;
            count(s, PJMEDIA_VID_ENC_KEY_FRAMES);
            // Read before it is overwritten, to log the distance between key frames. A 0 means
            // there was no earlier one.
            const pj_uint64_t prev = vid_stream_count_get(c, PJMEDIA_VID_ENC_LAST_KEY_FRAME_MS);
            vid_stream_count_set(c, PJMEDIA_VID_ENC_LAST_KEY_FRAME_PKTS, fr.pkts);
            vid_stream_count_set(c, PJMEDIA_VID_ENC_LAST_KEY_FRAME_MS, now);
            PJ_LOG(3, (s->name, "%dth Key frame generated after %d ms, %d packets, first seq %d, "
                                "size %d",
                       (int)vid_stream_count_get(c, PJMEDIA_VID_ENC_KEY_FRAMES),
                       prev ? (int)(now - prev) : 0, (int)fr.pkts, (int)fr.first_seq,
                       (int)fr.bytes));
        }
        if (p->common_param.send_ltrp_fs) {
            vid_stream_stat_frame(s, PJMEDIA_VID_STREAM_DIR_ENCODING, (unsigned)fr.kind,
                                  p->enc_fmt.id, (pj_size_t)fr.bytes,
                                  fr.qp == INT_MIN ? -1 : fr.qp);
            // LTRP frames enter the size statistic only while all-LTRP time is being counted; key
            // frames enter neither of the two.
            if (fr.kind == VID_FRAME_LTRP && s->tx.all_ltrp_mark)
                pj_math_stat_update(&s->st.enc.all_ltrp_frame_size, (int)fr.bytes);
            else if (fr.kind == VID_FRAME_NORMAL)
                pj_math_stat_update(&s->st.enc.normal_frame_size, (int)fr.bytes);
        }
    }
    // Without quick sending, FEC and the end of a probing cluster are left to before_pass.
    if (!s->info.fec_quick_send)
        return;
    if (s->fec_sender && !s->fec.disabled)
        (void)vid_stream_send_fec_packets(s);
    pj_bool_t sending = PJ_FALSE;
    if (probing_controller_is_sending(s->probing, &sending) == PJ_SUCCESS && sending) {
        const pj_status_t st = probing_controller_end_cluster(s->probing);
        // A failed cluster is restarted at the same target at most twice, and only if the frame
        // had droppable packets. A good cluster sets the attempts back to 0.
        if (st != PJ_SUCCESS && (fr.flags & VID_PKT_DROPPABLE) && s->tx.reprobe_attempts < 2) {
            probing_controller_info pi;
            ++s->tx.reprobe_attempts;
            if (probing_controller_get_info(s->probing, &pi) == PJ_SUCCESS)
                (void)probing_controller_start_cluster(s->probing, pi.target);
            PJ_LOG(4, (s->name, "Probing cluster was not good. Re-probe."));
        } else if (st == PJ_SUCCESS) {
            s->tx.reprobe_attempts = 0;
        }
    }
}

/* Waits, in steps, until the frame's bytes so far are due at the pacing
 * rate; a clock that stands still cannot hold the frame past its steps. */
void pace(pjmedia_vid_stream *s, pj_uint64_t bytes)
{
    // Enough steps to cover a whole frame: 33 ms in steps of 10 gives 3 + 1 = 4.
    const unsigned max_steps = s->frame_ms / kPacingStepMs + 1;
    for (unsigned i = 0; i < max_steps; ++i) {
        // The elapsed time is read again at each step, so a sleep that ran long shortens the next
        // wait.
        const unsigned ms = vid_stream_pacing_wait_ms(bytes, s->info.pacing_rate_bps,
                                                      vid_stream_now_ms() - s->tx.frame_start_ms,
                                                      s->frame_ms);
        if (ms == 0)
            return;
        send_sleep(ms);
    }
}

/* Before each encode pass: what the previous frame left to send. */
void before_pass(pjmedia_vid_stream *s)
{
    // put_frame_locked makes another pass after a frame has been encoded, so its FEC usually goes
    // out at the start of that pass, before encode_begin answers ENOFRAME.
    if (!s->info.fec_quick_send) {
        if (s->fec_sender && !s->fec.disabled)
            (void)vid_stream_send_fec_packets(s);
        pj_bool_t sending = PJ_FALSE;
        if (probing_controller_is_sending(s->probing, &sending) == PJ_SUCCESS && sending)
            (void)probing_controller_end_cluster(s->probing);
    }
    if (probing_controller_is_probing(s->probing))
        (void)probing_controller_mark_streams(s->probing);
    pjmedia_rtp_session *media = s->enc->cur[VID_SES_MEDIA];
    if (s->info.fast_ramp && media && media->fast_ramp_ext)
        (void)fast_ramp_controller_set_ext_flags(s->info.fast_ramp, media->fast_ramp_ext);
}

void closing_pass(pjmedia_vid_stream *s, const pjmedia_frame *frame, unsigned sent_pkts,
                  double enc_psnr)
{
    (void)vid_stream_send_periodic_rtcp(s);
    // Periodic RTCP goes out for any frame that gets this far; the statistics and REMB need at
    // least one sent packet.
    if (sent_pkts == 0)
        return;
    pjmedia_rtp_session *media = s->enc->cur[VID_SES_MEDIA];
    bool std_remb = false;
    {
        // The last RTP timestamp is taken from the session's header template. std_fb is copied
        // here so that REMB can be sent after the lock is released.
        vid_stream_rtcp_lock r(s);
        if (s->rtcp_cnt && s->rtcp[0]) {
            if (s->rtcp[0]->tx && media)
                s->rtcp[0]->tx->last_rtp_ts = (pj_int32_t)get_be32(media->hdr_template + 4);
            std_remb = s->rtcp[0]->std_fb != 0;
        }
    }
    // A NaN in the frame's psnr means none was asked for, so nothing is recorded or reported
    // missing.
    if (!std::isnan(frame->psnr) && std::isnan(enc_psnr))
        PJ_LOG(4, (s->name, "expected enc_psnr to be a number, got NAN"));
    else if (!std::isnan(frame->psnr))
        vid_stream_stat_psnr(s, frame->psnr, enc_psnr);
    const pjmedia_format &f = s->param->enc_fmt;
    if (f.id == PJMEDIA_FORMAT_VP8 || (f.id == PJMEDIA_FORMAT_H264 && f.det.vid.codec_impl == 1)) {
        pj_timestamp now;
        (void)meter_clock_now(&now);
        // A frame without a capture tick is recorded with a latency of 0.
        const pj_uint64_t ms = frame->capture_tick.u64
                                   ? meter_clock_ms_between(frame->capture_tick.u64, now.u64)
                                   : 0;
        vid_stream_stat_latency(s, ms);
    }
    if (std_remb)
        (void)vid_stream_send_remb(s);
}

// The caller holds enc_mutex for the whole call. Input is counted before the dropper runs, because
// the dropper uses the input rate, and options are planned before the first pass, because the
// passes share them.
pj_status_t put_frame_locked(pjmedia_vid_stream *s, pjmedia_frame *frame)
{
    pjmedia_vid_channel *ch = s->enc;
    const pj_uint64_t now = vid_stream_now_ms();
    const bool empty_in = frame->size == 0 && !frame->plane[0];
    // A paused stream or an empty frame still keeps periodic RTCP going and reports success.
    if (empty_in || vid_stream_check_paused(s, ch) != 0) {
        (void)vid_stream_send_periodic_rtcp(s);
        return PJ_SUCCESS;
    }
    (void)vid_stream_update_zero_rate(s);
    apply_fec_params(s);
    count_input(s, now);

    // A shallow copy, so clearing the buffer fields later does not touch the caller's frame.
    pjmedia_frame in = *frame;
    bool empty = drop_by_dropper(s, frame);
    // A dropped frame does not return early: the passes run with empty input, so the codec can
    // still deliver output it has pending.
    if (empty) {
        in.buf = nullptr;
        in.size = 0;
        in.plane[0] = nullptr;
    }

    frame_plan fp;
    pj_bzero(&fp.opt, sizeof(fp.opt));
    const vid_common_params_t &cp = s->param->common_param;
    if (!empty) {
        bool force_sample = false;
        if (s->fb.enforce_ltr_sampling && cp.enable_all_ltrp) {
            s->fb.enforce_ltr_sampling = PJ_FALSE;
            force_sample = true;
            PJ_LOG(4, (s->name, "enforce ltr sampling for kf request"));
        }
        // Read only for frames that were not dropped, so a request that meets a dropped frame
        // stays pending for the next one.
        if (s->fb.device_keyframe_request) {
            fp.opt.force_keyframe = PJ_TRUE;
            s->fb.device_keyframe_request = PJ_FALSE;
            count(s, PJMEDIA_VID_ENC_DEVICE_KEY_FRAMES);
        }
        fp.opt.want_psnr = std::isnan(frame->psnr) ? PJ_FALSE : PJ_TRUE;
        const int crc_every = s->info.strm_param.video_frame_crc_sample_interval;
        // With an interval of 30 a hash is asked for at frame counts 0, 30, 60 and so on; 0 or
        // less turns it off.
        fp.opt.want_frame_hash = crc_every > 0 && s->tx.frame_cnt % (pj_uint32_t)crc_every == 0;
        // The order matters: plan_all_ltrp can pause the mode or force a key frame, and
        // plan_reference acts on both.
        plan_ltr_sample(s, &in, &fp, force_sample);
        plan_all_ltrp(s, &fp, now);
        plan_reference(s, &in, fp);
    }

    // A pending format or MTU change is applied before the codec starts on this frame.
    if (s->tx.has_fmt || s->tx.has_mtu)
        (void)vid_stream_apply_pending_encode_param(s);
    const vid_encoder_params_t &ep = s->param->encoder_param;
    // NaN means that a delta is not set; the region of interest is passed on if at least one of
    // the two is a number.
    if (ep.enable_roi_encoding && !(std::isnan(ep.vpx_roi_delta_qp) &&
                                    std::isnan(ep.vpx_bg_delta_qp)))
        (void)pjmedia_vid_codec_set_roi(s->codec, s->param, nullptr, 0);

    unsigned sent_pkts = 0;
    double enc_psnr = NAN;
    for (unsigned pass = 0; pass < kMaxPasses; ++pass) {
        before_pass(s);
        // Lives for one pass, so leaving the loop or returning unlocks the cache through the
        // destructor.
        tx_slot slot;
        pj_status_t st = slot.take(s);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (s->name, "put_frame: no packet buffer, status %d", st));
            return st;
        }
        pjmedia_frame out;
        pj_bzero(&out, sizeof(out));
        out.psnr = NAN;
        out.qp = INT_MIN;
        set_output_room(&out, slot);
        pj_bool_t more = PJ_FALSE;
        st = pjmedia_vid_codec_encode_begin(s->codec, &fp.opt, &in, (unsigned)out.capacity, &out,
                                            &more);
        if (st == PJMEDIA_CODEC_ENOFRAME)
            break;
        if (st == VID_STREAM_ENC_FATAL) {
            // Released by hand, so the cache is not held while the event is posted.
            slot.release();
            (void)vid_stream_post_event(s, PJMEDIA_EVENT_VIDEO_ENCODE_FATAL_ERROR, nullptr, 0,
                                        PJ_TRUE, nullptr);
            return st;
        }
        if (st != PJ_SUCCESS) {
            PJ_LOG(3, (s->name, "Codec encode_begin() error %d", st));
            count(s, PJMEDIA_VID_ENC_ERRORS);
            // Nothing is sent here; the call passes ts_step so that the RTP timestamp moves on for
            // the lost frame and later frames keep their place in time.
            if (ch->cur[VID_SES_MEDIA])
                (void)pjmedia_rtp_encode_rtp(ch->cur[VID_SES_MEDIA], (int)ch->pt, 0, 0,
                                             (int)s->ts_step, nullptr, nullptr);
            return st;
        }
        frame_result fr;
        fr.began = true;
        // The codec timing is updated once per change of payload type, not for each frame.
        if (ch->pt != s->tx.last_pt) {
            (void)pjmedia_vid_stream_update_codec_time(s, ch->pt);
            s->tx.last_pt = ch->pt;
        }
        // The codec can ask for the pause itself; the acknowledgement is dropped so that a new one
        // is needed to resume.
        if (out.pause_all_ltrp) {
            s->tx.all_ltrp_paused = PJ_TRUE;
            clear_peer_ack(ch);
        }
        const int ci = codec_index(s->param->enc_fmt.id);
        if (cp.send_ltrp_fs && out.ltrp_fallback && ci >= 0)
            count(s, PJMEDIA_VID_ENC_LTRP_GEN_FAIL_VP8 + (unsigned)ci);

        /* The frame is the codec's now. */
        in.buf = nullptr;
        // Further passes see an empty input, so the codec cannot be given the same frame twice.
        in.size = 0;
        in.plane[0] = nullptr;
        in.dropped_buf = nullptr;
        // Half a frame time between outputs of different passes, limited to 200 ms: 33 ms frames
        // wait 16 ms.
        if (s->info.inter_encode_pause && pass > 0)
            send_sleep(PJ_MIN(s->frame_ms / 2, kInterEncodePauseMaxMs));
        // Counts the frames the codec began; the LTR schedule and the hash interval both run on
        // this number.
        ++s->tx.frame_cnt;
        count(s, PJMEDIA_VID_ENC_ENCODED_FRAMES);
        vid_stream_stat_frame_interval(s, PJMEDIA_VID_STREAM_DIR_ENCODING);
        s->tx.frame_start_ms = vid_stream_now_ms();
        // Planning switched the index extension on in the hope of a sample; if the codec marked
        // none, it must not go out.
        if (cp.enable_ltr_pool && !out.ltr_marked && ch->li_is_index)
            ltr_index_extender_enable_index(ch->lt_ext, PJ_FALSE);

        // Ends after the last packet, on an empty output with nothing more to come, or on an
        // error. An empty output with more to come just asks the codec again.
        for (;;) {
            if (out.size > 0) {
                const bool last = !more;
                if (!send_packet(s, &slot, &out, last, &fr))
                    break;
                ++sent_pkts;
                // Taken after sending, because this packet's header is already built; the hash
                // rides on the next one.
                take_frame_hash(s, &out);
                if (last) {
                    if (s->info.rtcp_fb.npsi_enabled)
                        s->tx.last_frame_pkts[fr.kind] = fr.pkts;
                    break;
                }
                // Waits between the packets of a frame, not after the last one.
                if (s->info.pacing == 1)
                    pace(s, fr.bytes);
            } else {
                take_frame_hash(s, &out);
                if (!more)
                    break;
            }
            set_output_room(&out, slot);
            st = pjmedia_vid_codec_encode_more(s->codec, (unsigned)out.capacity, &out, &more);
            if (st == VID_STREAM_ENC_FATAL) {
                // The frame is settled first, which also releases the cache before the event is
                // posted.
                end_of_frame(s, &slot, fr);
                (void)vid_stream_post_event(s, PJMEDIA_EVENT_VIDEO_ENCODE_FATAL_ERROR, nullptr,
                                            0, PJ_TRUE, nullptr);
                return st;
            }
            // Other errors cut the frame short, but what was already sent is still accounted for
            // by end_of_frame.
            if (st != PJ_SUCCESS) {
                PJ_LOG(3, (s->name, "Codec encode_more() error %d", st));
                break;
            }
        }
        if (!std::isnan(out.psnr))
            enc_psnr = out.psnr;
        fr.qp = out.qp;
        end_of_frame(s, &slot, fr);
    }
    closing_pass(s, frame, sent_pkts, enc_psnr);
    return PJ_SUCCESS;
}

} // namespace

void vid_stream_set_sleep_fn(vid_stream_sleep_fn *fn)
{
    // A null pointer brings back the normal thread sleep.
    g_sleep.store(fn);
}

unsigned vid_stream_pacing_wait_ms(pj_uint64_t bytes, pj_uint32_t rate_bps,
                                   pj_uint64_t elapsed_ms, pj_uint32_t frame_ms)
{
    /* No rate is no pacing; a frame never waits past its own time. */
    if (rate_bps == 0 || elapsed_ms >= frame_ms)
        return 0;
    // 5000 bytes at 2000000 bit/s are due after 20 ms. With 5 ms elapsed 15 ms remain, and the
    // step limit makes that 10.
    const pj_uint64_t due_ms = bytes * 8 * 1000 / rate_bps;
    const pj_uint64_t until = PJ_MIN(due_ms, (pj_uint64_t)frame_ms);
    if (until <= elapsed_ms)
        return 0;
    return (unsigned)PJ_MIN(until - elapsed_ms, (pj_uint64_t)kPacingStepMs);
}

pj_status_t vid_stream_put_frame(pjmedia_port *port, pjmedia_frame *frame)
{
    pjmedia_vid_stream *s = stream_of(port);
    if (!s || !frame)
        return PJ_EINVAL;
    if (!s->enc || !s->codec || !s->param)
        return PJ_EINVALIDOP;
    {
        // The window is checked in a lock scope of its own, so it can close even when the frame is
        // refused below for lack of an RTCP session.
        vid_stream_lock enc(s->enc_mutex);
        initial_bw_window(s);
    }
    if (rtcp_count(s) == 0) {
        PJ_LOG(4, (s->name, "put_frame: no RTCP session associated with this stream"));
        return PJ_EINVALIDOP;
    }
    // Taken after rtcp_count has released the RTCP mutex. From here on the RTCP and FEC locks nest
    // inside enc_mutex, an order that new code has to keep to avoid a deadlock.
    vid_stream_lock enc(s->enc_mutex);
    return put_frame_locked(s, frame);
}
