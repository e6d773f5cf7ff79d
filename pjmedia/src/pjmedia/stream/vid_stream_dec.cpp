/* The video stream's decoding port: get_frame, decode_frame with its table
 * of decoder statuses and the repair it asks for, the decode-pause events
 * and the format-change event of the decoded frame rate. */
#include "vid_stream_int.h"

#include <pj/log.h>
#include <pj/string.h>

#include <cfloat>
#include <cstring>

// Turns buffered video packets into pictures for whoever pulls frames from the decoding port. A
// pull takes dec_mutex, then hands out a pending picture or repeats the decode step: count the
// next frame's packets, assemble them into the receive array, decode, take them out of the jitter
// buffer. A failed decode may skip ahead in the buffer or ask the peer for a repair over RTCP;
// VID_STREAM_EAGAIN means packets have left the buffer and another attempt is worthwhile. The
// steps share the state in s->dc, whose format-event and frame-rate fields are exchanged under
// event_mutex, taken inside dec_mutex where both are held. The format event goes out last, with
// neither lock held.
#define THIS_FILE "vid_stream.c"

namespace {

const pj_uint64_t kDecodePauseMs = 5000;
const pj_uint64_t kFpsEveryMs = 500;
const pj_uint64_t kLongIntervalMs = 500;

/* Decoder statuses without a name of their own in the error table. */
const pj_status_t kDecStatus93 = PJMEDIA_ERRNO_START + 93;
const pj_status_t kDecStatus94 = PJMEDIA_ERRNO_START + 94;

/* The data of "FMCH": the direction and the new format, as the codecs
 * lay it out. */
struct fmt_event_data
{
    // Copied as raw bytes into and out of the event's data buffer, so the order and size of the
    // members are part of the contract with whoever fills that buffer.
    pjmedia_dir dir;
    pjmedia_format fmt;
};

/* "ALTR" and "LRLI": one long-term reference. */
struct ltr_event_data
{
    pj_uint8_t index;
    pj_uint16_t rtp_id;
};

void post_u32(pjmedia_vid_stream *s, pjmedia_event_type type, pj_uint32_t v)
{
    (void)vid_stream_post_event(s, type, &v, sizeof(v), PJ_TRUE, nullptr);
}

/* The FourCC of a codec type bit, 0 for none. */
pj_uint32_t fourcc_of(unsigned codec)
{
    // Compares whole values, not bits: a mask with two codec bits set matches no case and gives 0.
    switch (codec) {
    case VID_CODEC_TYPE_VP8:
        return PJMEDIA_FORMAT_VP8;
    case VID_CODEC_TYPE_H264:
        return PJMEDIA_FORMAT_H264;
    case VID_CODEC_TYPE_VP9:
        return PJMEDIA_FORMAT_VP9;
    case VID_CODEC_TYPE_H265:
        return PJMEDIA_FORMAT_H265;
    default:
        return 0;
    }
}

/* Removes n packets from the head; the last processed sequence number
 * follows them. */
void drop_head(pjmedia_vid_stream *s, unsigned n)
{
    // Also keeps n - 1 below from wrapping around to a huge index.
    if (!n)
        return;
    // The sequence number must be read before the removal, while index n - 1 still names the last
    // packet to go: for n = 3 that is index 2. If that slot is a zero-empty entry or the peek
    // fails, last_processed_seq keeps its old value.
    int seq = 0;
    pj_uint8_t type = 0;
    if (pjmedia_jbuf_peek_frame_info(s->jb, n - 1, nullptr, &type, &seq) == PJ_SUCCESS &&
        type != PJMEDIA_JB_ZERO_EMPTY_FRAME)
        s->rx.last_processed_seq = (pj_uint16_t)seq;
    (void)pjmedia_jbuf_remove_frame(s->jb, n);
}

/* With a complete key frame later in the buffer, skips to it: 220109. */
bool skip_to_later_key(pjmedia_vid_stream *s)
{
    unsigned key = VID_STREAM_NO_OFFSET, ltrp = VID_STREAM_NO_OFFSET;
    vid_stream_find_decodable_key_frame(s, &key, &ltrp);
    // Offset 0 means the key frame is already at the head. Reporting a skip then would promise a
    // retry without removing anything, and the loop in vid_stream_get_frame counts on progress
    // with each retry.
    if (key == VID_STREAM_NO_OFFSET || key == 0)
        return false;
    PJ_LOG(3, (THIS_FILE, "decode_frame: decoder need a new key frame, skip %d packets to the "
                          "next complete key frame",
               (int)key));
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_SKIPPED_PKTS, key);
    drop_head(s, key);
    return true;
}

/* What decode_frame found out about the frame it assembled. */
struct assembled
{
    // Packets of the frame, missing ones included; these are also the receive array slots in use.
    unsigned count = 0;
    unsigned missing = 0;
    // At most one of key and ltrp is set once assemble returns; key wins.
    bool key = false;
    bool ltrp = false;
    // The first non-zero codec bit found among the packets that arrived, 0 if none gave one.
    unsigned codec = 0;
    pj_uint16_t first_seq = 0;
    pj_uint16_t last_seq = 0;
    pj_uint64_t bytes = 0;
};

/* The frame's packets into the receive array, with the LTR bookkeeping
 * their extensions drive. */
assembled assemble(pjmedia_vid_stream *s, unsigned count, pj_uint32_t ts)
{
    assembled a;
    a.count = count;
    const vid_common_params_t &cp = s->param->common_param;
    const pj_uint64_t now = vid_stream_now_ms();
    for (unsigned i = 0; i < count; ++i) {
        pjmedia_frame &f = s->rx_frames[i];
        pj_uint8_t type = 0;
        int seq = 0;
        (void)pjmedia_jbuf_peek_frame_info(s->jb, i, &f, &type, &seq);
        // The peek fills the whole descriptor, so type and timestamp are set after it.
        f.type = PJMEDIA_FRAME_TYPE_VIDEO;
        f.timestamp.u64 = ts;
        // Taken before the type test below, so a missing first or last packet still sets its end
        // of the range.
        if (i == 0)
            a.first_seq = (pj_uint16_t)seq;
        a.last_seq = (pj_uint16_t)seq;
        if (type != PJMEDIA_JB_NORMAL_FRAME) {
            // A missing packet keeps its slot as a zeroed entry, so that slot i still stands for
            // the i-th packet of the frame when the decoder gets the array.
            pj_bzero(&f, sizeof(f));
            f.type = PJMEDIA_FRAME_TYPE_VIDEO;
            f.timestamp.u64 = ts;
            ++a.missing;
            unsigned fec_ms = 0;
            PJ_LOG(4, (THIS_FILE, "decode_frame: the %dth packet (total %d) in video frame %d is "
                                  "missing, seq %d, key frame %d, type %d, elapsed %d ms since "
                                  "last FEC, jb size %zu",
                       (int)i, (int)count, (int)ts, seq, (int)a.key, (int)type, (int)fec_ms,
                       (size_t)pjmedia_jbuf_get_size(s->jb)));
            continue;
        }
        // The comparison keeps the unsigned subtraction from wrapping: size 1200 with offset 40
        // adds 1160, size 10 with offset 12 adds 0.
        a.bytes += f.size > f.payload_offset ? f.size - f.payload_offset : 0;
        if (!a.codec)
            a.codec = vid_stream_jb_get_codec(&f).codec;
        if (vid_stream_jb_is_key(&f))
            a.key = true;
        else if (vid_stream_jb_is_ltrp(&f))
            a.ltrp = true;
        /* The plain "LI" index names the peer's LTR with its identity. */
        if (i == 0 && cp.enable_all_ltrp && f.ltr_marked &&
            (!s->dc.altr_sent || (int)f.ltr_index != s->dc.last_altr_index)) {
            // Zeroed first because the struct has padding between its one-byte index and its
            // 16-bit id, and all its bytes are posted.
            ltr_event_data d;
            pj_bzero(&d, sizeof(d));
            d.index = f.ltr_index;
            d.rtp_id = f.ltr_rtp_id;
            (void)vid_stream_post_event(s, PJMEDIA_EVENT_ALTR, &d, sizeof(d), PJ_TRUE, nullptr);
            // Remembering the index limits the event to changes: marked frames with the indexes 1,
            // 1, 2 post it twice.
            s->dc.altr_sent = PJ_TRUE;
            s->dc.last_altr_index = f.ltr_index;
        }
        const vid_stream_jb_codec c = vid_stream_jb_get_codec(&f);
        // Only a first packet from temporal layer 0 moves these; frames of higher layers leave
        // them at the last base-layer frame. If the first packet is missing, the loop has already
        // moved on and nothing is recorded.
        if (i == 0 && (c.flags & PJMEDIA_VID_FRM_INFO_HAS_TL0PICIDX) && c.tid == 0) {
            s->dc.last_tl0picidx = c.tl0picidx;
            s->dc.last_tl0_seq = (pj_uint16_t)seq;
        }
    }
    // Packets are classed one by one, so a frame may have set both flags; from here on it counts
    // as a key frame only.
    if (a.key)
        a.ltrp = false;
    // An LTRP frame nobody asked for shows that the peer sends them all the time, while one that
    // follows an RPSI is just the answer to it. The test therefore has to come before
    // waiting_ltrp_after_rpsi is cleared below. A frame that is neither key nor LTRP ends the
    // mode.
    if (cp.enable_all_ltrp) {
        if (!a.key && !a.ltrp && s->dc.peer_all_ltrp) {
            PJ_LOG(3, (THIS_FILE, "Detected peer stopped using all-ltrp"));
            s->dc.peer_all_ltrp = PJ_FALSE;
        } else if (a.ltrp && !s->dc.waiting_ltrp_after_rpsi && !s->dc.peer_all_ltrp) {
            vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_PEER_ALL_LTRP_SWITCHES);
            s->dc.peer_all_ltrp = PJ_TRUE;
            PJ_LOG(3, (THIS_FILE, "Detected peer started using all-ltrp"));
        }
    }
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_MISSING_PKTS, a.missing);
    // Added before the reset further down, so a key frame's own losses are wiped along with the
    // older ones.
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_MISSING_SINCE_KEY, a.missing);

    // With a loss weight of practically zero, an LTRP frame restarts the missing-packet count and
    // sets last_key_pkts as a key frame does. The key frame counters and times still move for real
    // key frames only.
    const bool ltrp_as_key = a.ltrp && s->param->decoder_param.ltrp_nack_pkt_cnt_wt <= FLT_EPSILON;
    if (a.ltrp) {
        s->dc.waiting_ltrp_after_rpsi = PJ_FALSE;
        vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_LTRP_FRAMES);
        // Measures how long the peer took to answer: an RPSI at 1000 ms and the LTRP frame at 1080
        // ms add 80. In all-LTRP mode the frame is no answer, so it is left out.
        if (!s->dc.peer_all_ltrp && s->dc.last_rpsi_ms && now > s->dc.last_rpsi_ms)
            vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_LTRP_DELAY_SUM_MS,
                             now - s->dc.last_rpsi_ms);
        s->dc.last_ltrp_pkts = count;
    }
    if (a.key || ltrp_as_key) {
        vid_stream_count_set(s->st.dec.cnt, PJMEDIA_VID_DEC_MISSING_SINCE_KEY, 0);
        s->dc.last_key_pkts = count;
        if (a.key) {
            vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_KEY_FRAMES);
            vid_stream_count_set(s->st.dec.cnt, PJMEDIA_VID_DEC_LAST_KEY_FRAME_PKTS, count);
            vid_stream_count_set(s->st.dec.cnt, PJMEDIA_VID_DEC_LAST_KEY_FRAME_MS, now);
            // Stays 0 for the first key frame, which has no predecessor to measure from.
            const pj_uint64_t since = s->dc.last_key_ms && now > s->dc.last_key_ms
                                          ? now - s->dc.last_key_ms
                                          : 0;
            PJ_LOG(3, (THIS_FILE, "%dth key frame received after %d ms, %d packets, first seq %d",
                       (int)vid_stream_count_get(s->st.dec.cnt, PJMEDIA_VID_DEC_KEY_FRAMES),
                       (int)since, (int)count, (int)a.first_seq));
            s->dc.last_key_ms = now;
            s->dc.key_seen = PJ_TRUE;
            // The key frame arrived before the LTRP frame that was asked for and makes the wait
            // pointless; left set, the flag would make a later unrequested LTRP frame pass for the
            // answer.
            if (s->dc.waiting_ltrp_after_rpsi) {
                s->dc.waiting_ltrp_after_rpsi = PJ_FALSE;
                if (!s->dc.peer_all_ltrp)
                    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_KEY_BEFORE_LTRP);
            }
            s->dc.last_ltrp_pkts = 0;
        }
    }
    /* The frame table by kind; the interval window it also feeds needs
     * every frame, so it is fed whatever send_ltrp_fs says. */
    const unsigned kind = a.key ? PJMEDIA_VID_STAT_FRAME_KEY
                                : a.ltrp ? PJMEDIA_VID_STAT_FRAME_LTRP
                                         : PJMEDIA_VID_STAT_FRAME_NORMAL;
    vid_stream_stat_frame(s, PJMEDIA_VID_STREAM_DIR_DECODING, kind, fourcc_of(a.codec),
                          (pj_size_t)a.bytes, -1);
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_INPUT_FRAMES);
    // Set before the decoder runs, so it advances for frames that fail to decode as well.
    s->dc.last_seq = a.last_seq;
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_PAYLOAD_BYTES, a.bytes);
    return a;
}

/* Copies the decoder's picture into the caller's frame. A picture larger
 * than its buffer is dropped: the format event the decoder posted grows
 * the port for the next one. */
void hand_out(pjmedia_vid_stream *s, const pjmedia_frame &pic, pjmedia_frame *out)
{
    // Nothing to show: out stays as the callers prepared it, with type NONE and size 0.
    if (pic.size == 0 || !pic.buf)
        return;
    if (!out->buf || pic.size > out->capacity) {
        ++s->dc.dropped_too_big;
        PJ_LOG(2, (THIS_FILE, "decode_frame: decoded picture of %zu bytes (%ux%u) does not fit "
                              "the %zu-byte frame buffer, dropped",
                   (size_t)pic.size, (unsigned)pic.width, (unsigned)pic.height,
                   (size_t)out->capacity));
        return;
    }
    // Copied member by member, not as a struct, so that the caller keeps its own buf and capacity.
    std::memcpy(out->buf, pic.buf, pic.size);
    out->type = PJMEDIA_FRAME_TYPE_VIDEO;
    out->size = pic.size;
    out->fmt_id = pic.fmt_id;
    out->timestamp = pic.timestamp;
    out->bit_info = pic.bit_info;
    out->width = pic.width;
    out->height = pic.height;
}

/* The key frame that the decoder needs: skip to one in the buffer (220109),
 * else an RPSI for the known LTR (FIR when it is gone), else a PLI. */
pj_status_t ask_key_frame(pjmedia_vid_stream *s, bool ltr_route)
{
    // On success drop_head has already run, so the caller must not remove the failed frame's
    // packets a second time.
    if (skip_to_later_key(s))
        return VID_STREAM_EAGAIN;
    const vid_common_params_t &cp = s->param->common_param;
    // An RPSI is useful only if a decoded frame has reported an LTR index, which on_decoded
    // stores, and the peer is not already sending LTRP frames throughout. If one of the conditions
    // fails, the PLI branch takes over.
    if (cp.enable_ltr_pool && s->dc.ack_ltr_valid && !s->dc.peer_all_ltrp && ltr_route) {
        if (vid_stream_send_rtcp_rpsi(s, s->dc.ack_ltr_index) == 1) {
            const int fir = vid_stream_send_rtcp_fir(s);
            PJ_LOG(4, (THIS_FILE, "decode_frame: requested FIR because decoder failed to hold "
                                  "LTR frame and send RPSI. FIR status %d",
                       fir));
        }
    } else if (vid_stream_send_rtcp_pli(s) == 1) {
        PJ_LOG(4, (THIS_FILE, "decode_frame: request for a new refresh frame because decoder "
                              "need an new refresh to start and LTRP not possible."));
    }
    return PJ_SUCCESS;
}

/* Whether the buffer now holds a frame ready to decode; the fps ring and
 * the A/V toggle stay as they were. */
bool frame_ready(pjmedia_vid_stream *s)
{
    // Looking for the next frame changes this state as a side effect. The following decode attempt
    // looks at the same frame again, so without the restore its timestamp could enter the rate
    // calculation twice.
    pj_uint32_t ring[VID_STREAM_TS_RING];
    std::memcpy(ring, s->dc.ts_ring, sizeof(ring));
    const unsigned idx = s->dc.ts_idx, cnt = s->dc.ts_cnt;
    const pj_bool_t toggle = s->dc.av_release_toggle;
    pj_uint32_t ts = 0;
    unsigned key = 0;
    const unsigned n = vid_stream_next_frame_count(s, &ts, &key);
    std::memcpy(s->dc.ts_ring, ring, sizeof(ring));
    s->dc.ts_idx = idx;
    s->dc.ts_cnt = cnt;
    s->dc.av_release_toggle = toggle;
    return n != 0;
}

/* A decoder status other than success. Returns 220109 when the caller
 * should call again; *removed tells whether the frame already left the
 * buffer. */
pj_status_t on_decode_error(pjmedia_vid_stream *s, pj_status_t st, const assembled &a,
                            pjmedia_frame &pic, bool *removed)
{
    const vid_decoder_params_t &dp = s->param->decoder_param;
    const vid_common_params_t &cp = s->param->common_param;
    const vid_strm_params_t &sp = s->info.strm_param;
    bool need_key = false;
    bool ltr_route = true;

    // These statuses call for a key frame whatever the stream's PLI settings say.
    if (st == PJMEDIA_CODEC_EKEYFRAMENEEDED || st == kDecStatus94 ||
        st == PJMEDIA_CODEC_EDECNEEDKEYFRAME || st == PJMEDIA_CODEC_ESWITCHNEEDKEYFRAME) {
        need_key = true;
        // With the LTR route switched off, the stored LTR is forgotten too, so later errors also
        // end in a PLI until a decoded frame reports a new LTR.
        ltr_route = dp.use_ltrp_for_vpx_failure != 0;
        if (!ltr_route)
            s->dc.ack_ltr_valid = PJ_FALSE;
    }
    if (st == PJMEDIA_CODEC_EOPENFAILED || st == kDecStatus93)
        (void)vid_stream_post_event(s, PJMEDIA_EVENT_VIDEO_DECODE_FATAL_ERROR, nullptr, 0,
                                    PJ_TRUE, nullptr);
    // A missing frame and a decoder that cannot be opened are kept out of the error counters and
    // do not start an error period.
    if (st != PJMEDIA_CODEC_ENOFRAME && st != PJMEDIA_CODEC_EOPENFAILED && st != kDecStatus93) {
        PJ_LOG(1, (THIS_FILE, "decode_frame: error %d", st));
        vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_ERRORS);
        // Counts runs of errors, not single ones: three failures, a success and one more failure
        // make four errors but two periods, because on_decoded clears the flag.
        if (!s->dc.error)
            vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_ERROR_PERIODS);
        s->dc.error = PJ_TRUE;
        if (a.codec == VID_CODEC_TYPE_VP8)
            vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_ERRORS_VP8);
        else if (a.codec == VID_CODEC_TYPE_H264)
            vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_ERRORS_H264);
        if (st == PJMEDIA_CODEC_EFRAMEHASH) {
            vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_STATUS_220097);
            if (sp.enable_pli_for_crc_mismatch) {
                need_key = true;
                // Replaces the route chosen above: a hash mismatch has its own setting for whether
                // an LTRP frame is good enough.
                ltr_route = dp.allow_ltrp_for_crc_mismatch != 0;
            }
        }
        // Turns every status that reached this branch into a key frame request, including those
        // that do not ask for one themselves.
        if (sp.enable_pli_for_dec_err)
            need_key = true;
        if (st == kDecStatus94)
            vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_STATUS_220094);
        else if (st == PJMEDIA_CODEC_EDECNEEDKEYFRAME)
            vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_STATUS_220095);
        else if (st == PJMEDIA_CODEC_ESWITCHNEEDKEYFRAME)
            vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_STATUS_220098);
    }
    // A retry ends the handling here. If a request went out instead, the code goes on and the
    // failed frame is still in the buffer.
    if (need_key && ask_key_frame(s, ltr_route) == VID_STREAM_EAGAIN) {
        *removed = true;
        return VID_STREAM_EAGAIN;
    }
    if (st == PJMEDIA_CODEC_EFAILEDLTRP) {
        if (pic.ltr_missing) {
            pic.ltr_missing = 0;
            if (cp.enable_all_ltrp && a.codec == VID_CODEC_TYPE_VP8)
                vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_LTRP_NO_LTR_VP8);
            else if (cp.enable_all_ltrp && a.codec == VID_CODEC_TYPE_H264)
                vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_LTRP_NO_LTR_H264);
        }
        // Has to come before frame_ready, which would otherwise find the failed frame at the head
        // again.
        drop_head(s, a.count);
        *removed = true;
        if (cp.use_next_kf_after_ltrp_err) {
            // Prefers what is already buffered, first the next frame, then a later key frame; the
            // FIR below is for when neither is there.
            if (frame_ready(s) || skip_to_later_key(s))
                return VID_STREAM_EAGAIN;
        }
        if (vid_stream_send_rtcp_fir(s) == 1)
            PJ_LOG(3, (THIS_FILE, "decode_frame: request for a new key frame because decoder "
                                  "failed to recover using LTRP."));
    }
    return PJ_SUCCESS;
}

/* A frame decoded: the decode-start event, the LTR it reports. */
void on_decoded(pjmedia_vid_stream *s, const assembled &a, const pjmedia_frame &pic)
{
    const pj_uint64_t now = vid_stream_now_ms();
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_DECODED_FRAMES);
    s->dc.error = PJ_FALSE;
    // Runs for the first decoded frame only. The interval check sits in the else branch because
    // last_decoded_ms has no earlier frame to refer to until then.
    if (!s->dc.started) {
        s->dc.started = PJ_TRUE;
        vid_stream_count_set(s->st.dec.cnt, PJMEDIA_VID_DEC_START_MS, now);
        PJ_LOG(3, (THIS_FILE, "decode_frame: Video decode started"));
        post_u32(s, PJMEDIA_EVENT_VIDE, 2);
    } else if (now > s->dc.last_decoded_ms && now - s->dc.last_decoded_ms > kLongIntervalMs) {
        PJ_LOG(4, (THIS_FILE, "decode_frame: interval since last decoded frame %d",
                   (int)(now - s->dc.last_decoded_ms)));
    }
    // Updated after the comparison above, which needs the previous time; check_decode_pause
    // measures from here.
    s->dc.last_decoded_ms = now;
    s->dc.last_seq = a.last_seq;
    s->dc.last_ts = pic.timestamp.u32.lo;
    if (pic.ltr_marked) {
        // From now on ask_key_frame can name this LTR in an RPSI.
        s->dc.ack_ltr_index = pic.ltr_index;
        s->dc.ack_ltr_valid = PJ_TRUE;
        if (s->param->common_param.enable_all_ltrp) {
            ltr_event_data d;
            pj_bzero(&d, sizeof(d));
            d.index = pic.ltr_index;
            d.rtp_id = pic.ltr_rtp_id;
            (void)vid_stream_post_event(s, PJMEDIA_EVENT_LRLI, &d, sizeof(d), PJ_TRUE, nullptr);
            pj_uint16_t id = 0;
            (void)pjmedia_vid_codec_hold_ltr(s->codec, pic.ltr_index, &id);
        }
    }
}

/* The decoded frame rate, at most every 500 ms: a change arms "FMCH". */
void update_fps(pjmedia_vid_stream *s)
{
    const pj_uint64_t now = vid_stream_now_ms();
    // A zero time means no earlier run. After a run at 10,000 ms the next one happens at 10,500 ms
    // or later.
    if (s->dc.last_fps_ms && now < s->dc.last_fps_ms + kFpsEveryMs)
        return;
    // Stored before the rate is worked out, so a failed calculation also waits out the full
    // interval.
    s->dc.last_fps_ms = now;
    pjmedia_ratio fps = s->dc.fps;
    if (vid_stream_ring_fps(s->dc.ts_ring, s->dc.ts_idx, s->dc.ts_cnt,
                            s->info.codec_info.clock_rate, &fps) != PJ_SUCCESS)
        return;
    const pjmedia_ratio old = s->dc.fps;
    // Cross-multiplying compares the ratios without division: 60/2 against 30/1 gives 60 * 1 == 30
    // * 2, no change. The 64-bit casts keep the products from overflowing. An old denominator of 0
    // means there is no rate yet, so the first one counts as a change.
    if (old.denum != 0 && (pj_int64_t)fps.num * old.denum == (pj_int64_t)old.num * fps.denum)
        return;
    // vid_stream_get_frame reads and clears these two fields under the same mutex.
    vid_stream_lock ev(s->event_mutex);
    s->dc.fps = fps;
    s->dc.new_fps = PJ_TRUE;
}

/* "DEPA" after 5,000 ms without a decoded frame, "DERE" on the next one. */
void check_decode_pause(pjmedia_vid_stream *s)
{
    const pj_bool_t peer_paused =
        std::atomic_ref<pj_bool_t>(s->st.peer_paused).load(std::memory_order_relaxed);
    // A pause by the peer explains the silence, so neither event is posted while it lasts, and
    // dc.paused stays as it was.
    if (!s->dc.started || peer_paused)
        return;
    const pj_uint64_t now = vid_stream_now_ms();
    // A clock reading at or before the last decode counts as no time passed instead of wrapping
    // around.
    const pj_uint64_t since = now > s->dc.last_decoded_ms ? now - s->dc.last_decoded_ms : 0;
    if (since >= kDecodePauseMs) {
        // The flag limits each pause to one event: with the last decode at 1,000 ms it is posted
        // by the first check from 6,000 ms on, and later checks stay silent.
        if (!s->dc.paused) {
            s->dc.paused = PJ_TRUE;
            post_u32(s, PJMEDIA_EVENT_VIDEO_DECODE_PAUSED, 2);
            PJ_LOG(4, (THIS_FILE, "Video decode paused"));
        }
    } else if (s->dc.paused) {
        s->dc.paused = PJ_FALSE;
        post_u32(s, PJMEDIA_EVENT_VIDEO_DECODE_RESUMED, 2);
        post_u32(s, PJMEDIA_EVENT_PVSC, 0);
        PJ_LOG(4, (THIS_FILE, "Video decode resumed"));
    }
}

pjmedia_vid_stream *stream_of(pjmedia_port *port)
{
    return port ? static_cast<pjmedia_vid_stream *>(port->port_data.pdata) : nullptr;
}

} // namespace

pj_status_t vid_stream_dec_init(pjmedia_vid_stream *s)
{
    if (!s)
        return PJ_EINVAL;
    // -1 lies outside the unsigned index values, so it reads as nothing seen so far.
    s->dc.last_tl0picidx = -1;
    s->dc.last_altr_index = -1;
    s->dc.altr_sent = PJ_FALSE;
    s->dc.av_release_toggle = PJ_FALSE;
    return PJ_SUCCESS;
}

// Makes one attempt at the next frame: PJ_ENOTFOUND when none is ready, VID_STREAM_EAGAIN when
// packets were removed and another attempt may succeed. PJ_SUCCESS does not promise a picture,
// since a decoder error that was dealt with returns it too; callers have to look at out->size.
// vid_stream_get_frame holds dec_mutex around it.
pj_status_t vid_stream_decode_frame(pjmedia_vid_stream *s, pjmedia_frame *out)
{
    if (!s || !out)
        return PJ_EINVAL;
    out->type = PJMEDIA_FRAME_TYPE_NONE;
    out->size = 0;
    if (!s->jb || !s->codec || !s->param || !s->rx_frames || !s->rx_frame_cnt)
        return PJ_EINVALIDOP;

    pj_uint32_t ts = 0;
    unsigned key_offset = VID_STREAM_NO_OFFSET;
    unsigned count = vid_stream_next_frame_count(s, &ts, &key_offset);
    if (count == 0)
        return PJ_ENOTFOUND;
    if (count > s->rx_frame_cnt) {
        PJ_LOG(1, (THIS_FILE, "decode_frame: XXXXXXXXXXXXXXXXXXXXXX Discarding %u frames because "
                              "array is full!",
                   count - s->rx_frame_cnt));
        // Drops from the front and keeps the tail: with 300 packets and 256 slots the first 44 go.
        // Afterwards the kept packets start at index 0, where assemble expects them.
        drop_head(s, count - s->rx_frame_cnt);
        count = s->rx_frame_cnt;
    }
    const assembled a = assemble(s, count, ts);
    /* The getters read it from other threads. */
    std::atomic_ref<pj_uint32_t>(s->dc.last_fmt_id)
        .store(s->param->dec_fmt.id, std::memory_order_relaxed);

    pjmedia_frame pic;
    pj_bzero(&pic, sizeof(pic));
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_ATTEMPTS);
    // No output buffer means no room. The size is clamped before the cast, since on a 64-bit build
    // 0x100000010 would otherwise be cut down to 16.
    const pj_size_t room = out->buf ? out->capacity : 0;
    pj_status_t st = pjmedia_vid_codec_decode(s->codec, count, s->rx_frames,
                                              (unsigned)(room > 0xFFFFFFFFu ? 0xFFFFFFFFu : room),
                                              &pic);
    bool removed = false;
    pj_status_t result = PJ_SUCCESS;
    if (st == PJ_SUCCESS) {
        // Comes before the copy, so the decode state and the LTR move on even if the picture does
        // not fit the caller's buffer.
        on_decoded(s, a, pic);
        hand_out(s, pic, out);
    } else {
        result = on_decode_error(s, st, a, pic, &removed);
    }
    // Some error paths have emptied the head already; removing count packets again would throw
    // away the start of the next frame.
    if (!removed) {
        drop_head(s, count);
    }
    s->dc.first_done = PJ_TRUE;
    if (result == PJ_SUCCESS && st == PJ_SUCCESS && pic.size)
        update_fps(s);
    return result;
}

// Having no picture is not an error: the call returns PJ_SUCCESS with type NONE and size 0. Only a
// null stream or frame gives PJ_EINVAL.
pj_status_t vid_stream_get_frame(pjmedia_port *port, pjmedia_frame *frame)
{
    pjmedia_vid_stream *s = stream_of(port);
    if (!s || !frame)
        return PJ_EINVAL;
    frame->type = PJMEDIA_FRAME_TYPE_NONE;
    frame->size = 0;
    if (!s->dec || !s->jb || !s->codec || !s->param)
        return PJ_SUCCESS;
    if (vid_stream_check_paused(s, s->dec))
        return PJ_SUCCESS;

    // Only noted while the locks are held; the PLI itself is sent after both are released.
    bool send_pli = false;
    {
        vid_stream_lock dec(s->dec_mutex);
        pjmedia_frame &pend = s->rx.pending;
        if (pend.type == PJMEDIA_FRAME_TYPE_VIDEO && pend.size) {
            hand_out(s, pend, frame);
            // Cleared whether or not the copy fitted, so the next call goes on to decoding instead
            // of offering the same picture again.
            pend.type = PJMEDIA_FRAME_TYPE_NONE;
            pend.size = 0;
        } else {
            /* Each call again has removed packets: the buffer bounds it. */
            const unsigned tries = pjmedia_jbuf_get_size(s->jb) + 2;
            // Starting from the retry status gets the loop into its first pass. On an empty buffer
            // that pass returns PJ_ENOTFOUND and ends it.
            pj_status_t st = VID_STREAM_EAGAIN;
            for (unsigned i = 0; i < tries && st == VID_STREAM_EAGAIN; ++i)
                st = vid_stream_decode_frame(s, frame);
            // Covers a loop that ran out of tries as well: the caller gets no picture this time.
            if (st != PJ_SUCCESS) {
                frame->type = PJMEDIA_FRAME_TYPE_NONE;
                frame->size = 0;
            }
        }
        if (frame->size) {
            s->dc.last_output_ms = vid_stream_now_ms();
            vid_stream_stat_frame_interval(s, PJMEDIA_VID_STREAM_DIR_DECODING);
            /* A codec that posts no format event leaves the format to us. */
            pjmedia_format &df = s->param->dec_fmt;
            if (s->param->no_fmt_changed_event && frame->width && frame->height &&
                (frame->width != df.det.vid.size.w || frame->height != df.det.vid.size.h ||
                 frame->fmt_id != df.id)) {
                df.det.vid.size.w = frame->width;
                df.det.vid.size.h = frame->height;
                if (frame->fmt_id)
                    df.id = frame->fmt_id;
                // Keeps the port's format in step with the stream's, because no event will do it
                // for this codec.
                s->dec->port.info.fmt = df;
            }
        }
        {
            vid_stream_lock ev(s->event_mutex);
            if (s->dc.has_kf_missing) {
                // One request is handled once. If a complete key frame is already in the buffer,
                // the peer is not bothered with a PLI.
                s->dc.has_kf_missing = PJ_FALSE;
                unsigned key = VID_STREAM_NO_OFFSET, ltrp = VID_STREAM_NO_OFFSET;
                vid_stream_find_decodable_key_frame(s, &key, &ltrp);
                if (key == VID_STREAM_NO_OFFSET) {
                    PJ_LOG(4, (THIS_FILE, "Handling PJMEDIA_EVENT_KEYFRAME_MISSING by requesting "
                                          "a new key frame"));
                    send_pli = true;
                }
            }
        }
        // Runs even when this call produced no picture; otherwise a stream whose packets stop
        // coming would never be reported as paused.
        check_decode_pause(s);
    }
    if (send_pli)
        (void)vid_stream_send_rtcp_pli(s);

    pjmedia_event ev;
    bool post = false;
    {
        vid_stream_lock lk(s->event_mutex);
        // If a codec's format event is waiting, the new rate travels with it and one event covers
        // both. Otherwise an event is built from the port's current format just to carry the rate.
        if (s->dc.new_fps && !s->dc.has_fmt_event) {
            fmt_event_data d;
            pj_bzero(&d, sizeof(d));
            d.dir = PJMEDIA_DIR_DECODING;
            d.fmt = s->dec->port.info.fmt;
            pjmedia_event_init(&s->dc.fmt_event, PJMEDIA_EVENT_FMT_CHANGED, nullptr, s);
            std::memcpy(s->dc.fmt_event.data.buf, &d, sizeof(d));
            s->dc.has_fmt_event = PJ_TRUE;
        }
        // Cleared in both cases, since the pending event picks up dc.fps below.
        s->dc.new_fps = PJ_FALSE;
        if (s->dc.has_fmt_event) {
            fmt_event_data d;
            std::memcpy(&d, s->dc.fmt_event.data.buf, sizeof(d));
            d.dir = PJMEDIA_DIR_DECODING;
            // Without a valid measured rate, the event keeps the one it came with.
            if (s->dc.fps.num > 0 && s->dc.fps.denum > 0)
                d.fmt.det.vid.fps = s->dc.fps;
            // Stored before the event is posted, so whoever reacts to it finds the new format in
            // the stream and the port.
            s->param->dec_fmt = d.fmt;
            s->dec->port.info.fmt = d.fmt;
            // A local copy is needed because a new event may overwrite dc.fmt_event as soon as the
            // mutex is released.
            ev = s->dc.fmt_event;
            std::memcpy(ev.data.buf, &d, sizeof(d));
            s->dc.has_fmt_event = PJ_FALSE;
            post = true;
        }
    }
    if (post)
        (void)vid_stream_post_event(s, PJMEDIA_EVENT_FMT_CHANGED, ev.data.buf,
                                    sizeof(fmt_event_data), PJ_TRUE, &s->dec->port);
    return PJ_SUCCESS;
}
