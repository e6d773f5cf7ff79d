/* The next frame to decode: the walk over the jitter buffer's packet
 * records, completeness and continuity, skips to a key frame, an LTRP
 * frame or the next decodable VP8 frame, the key-frame scan and the A/V
 * hold. Everything here runs under "vid-decode". */
#include "vid_stream_int.h"

#include "jbuf_int.h"

#include <pj/log.h>

#include <cstring>

// Chooses how many packets at the head of the jitter buffer make up the next frame to decode. Each
// pass takes a fresh view of the buffer, walks the head frame and scans for a usable key or LTRP
// frame. When the head has gaps, breaks the sequence or has too long a span behind it, the packets
// before a better frame are removed and the pass repeats. The chosen frame itself stays in the
// buffer; the caller gets its packet count and timestamp. Records are read in place, so the buffer
// must not change during a walk.
#define THIS_FILE "vid_stream.c"

namespace {

// From this buffered span on, even an intact and continuous head frame is given up for a later
// entry point, which lets a late decoder catch up.
const unsigned kCoverSkipMs = 1000;
// Tied to the eight list fields of the log line in skip_packets(): change both together. Further
// missing packets are counted but not listed.
const unsigned kLoggedMissing = 8;

/* The records are read in place: a walk looks at every packet of the
 * buffer on every pull, and the peek calls copy a whole record and count
 * from the head each time. */
struct jb_view
{
    const pjmedia_jbuf *jb;
    // Taken once at construction, so a view is out of date as soon as packets are removed, and a
    // new one must be made.
    unsigned size;

    // A NULL buffer gives size 0, so at() returns false before it touches jb.
    explicit jb_view(const pjmedia_jbuf *b) : jb(b), size(b ? b->fl.size - b->fl.discarded : 0)
    {
    }

    /* Record at offset (NULL for a missing packet); false past the end. */
    bool at(unsigned off, const pjmedia_frame **rec, pj_uint16_t *seq) const
    {
        if (off >= size)
            return false;
        const jb_framelist *fl = &jb->fl;
        // Without discarded slots an offset maps straight to its slot; this keeps a walk over the
        // whole buffer linear.
        if (fl->discarded == 0) {
            const unsigned slot = jb_slot_of(fl, off);
            *seq = (pj_uint16_t)(fl->origin + (int)off);
            *rec = fl->types[slot] == PJMEDIA_JB_NORMAL_FRAME ? &fl->frames[slot] : nullptr;
            return true;
        }
        /* Discarded slots (none on a video buffer) are skipped as the
         * buffer's own peek skips them. */
        unsigned k = 0;
        for (unsigned i = 0; i < fl->size; ++i) {
            const unsigned slot = jb_slot_of(fl, i);
            if (fl->types[slot] == PJMEDIA_JB_DISCARDED_FRAME)
                continue;
            // k counts only the slots that are kept. With slot 1 discarded, offset 1 is found at i
            // = 2.
            if (k++ != off)
                continue;
            *seq = (pj_uint16_t)(fl->origin + (int)off);
            *rec = fl->types[slot] == PJMEDIA_JB_NORMAL_FRAME ? &fl->frames[slot] : nullptr;
            return true;
        }
        return false;
    }
};

/* One frame from offset start: its slots (missing ones included), the
 * missing ones, whether its end is known (marker, or a packet of the next
 * timestamp), and what its packets say. */
struct frame_walk
{
    // Offsets count from the buffer's head at the time of the walk and mean nothing after a
    // removal.
    unsigned start = 0;
    unsigned count = 0;
    unsigned missing = 0;
    bool complete = false;
    bool key = false;
    bool ltrp = false;
    bool has_ts = false;
    pj_uint32_t ts = 0;
    // The sequence number of slot start, set even when that packet is missing, so a gap at the
    // head still takes part in the continuity check.
    pj_uint16_t first_seq = 0;
    const pjmedia_frame *first = nullptr;   /* the first packet present */
};

// Groups slots by RTP timestamp until a marker, a new timestamp or the end of the buffer. A start
// past the end gives count 0, which callers test so that they don't loop in place.
frame_walk walk_frame(const jb_view &v, unsigned start)
{
    frame_walk f;
    f.start = start;
    for (unsigned off = start;; ++off) {
        const pjmedia_frame *rec = nullptr;
        pj_uint16_t seq = 0;
        if (!v.at(off, &rec, &seq))
            break;
        if (off == start)
            f.first_seq = seq;
        // A missing slot has no timestamp, so it goes to the frame being walked, even when it lies
        // after that frame's last packet present. Slots with ts 9000, missing, ts 12000 give count
        // 2, missing 1, complete.
        if (!rec) {
            ++f.missing;
            ++f.count;
            continue;
        }
        const pj_uint32_t ts = rec->timestamp.u32.lo;
        // The packet of the next timestamp ends the frame but is not counted, so start + count is
        // where the next walk begins.
        if (f.has_ts && ts != f.ts) {
            f.complete = true;
            break;
        }
        if (!f.has_ts) {
            f.has_ts = true;
            f.ts = ts;
            f.first = rec;
        }
        ++f.count;
        if (vid_stream_jb_is_key(rec))
            f.key = true;
        if (vid_stream_jb_is_ltrp(rec))
            f.ltrp = true;
        // The marker packet belongs to the frame, so it has been counted before the walk stops.
        if (rec->bit_info & VID_JB_MARKER) {
            f.complete = true;
            break;
        }
    }
    return f;
}

bool is_vpx(unsigned codec) { return codec == VID_CODEC_TYPE_VP8 || codec == VID_CODEC_TYPE_VP9; }

/* Whether a packet can begin a decodable unit: not a middle fragment of
 * H.26x, a partition start of VP8/VP9. */
bool starts_unit(const pjmedia_frame *rec)
{
    const vid_stream_jb_codec c = vid_stream_jb_get_codec(rec);
    // Only 0x2 with both 0x1 and 0x4 clear is refused: flags 0x2 give false, while 0, 0x3 and 0x6
    // give true.
    if (c.codec == VID_CODEC_TYPE_H264 || c.codec == VID_CODEC_TYPE_H265)
        return !((c.flags & 0x2u) && !(c.flags & 0x1u) && !(c.flags & 0x4u));
    if (is_vpx(c.codec))
        return (c.flags & PJMEDIA_VID_FRM_INFO_START_OF_PARTITION) != 0;
    // A record without a known codec type never starts a unit, so under the unit rule it cannot
    // open a candidate.
    return false;
}

/* A candidate frame of the scan: from its start packet, all present up
 * to its marker. */
struct candidate
{
    // -1 means no candidate is open; ts and intact count only while start is 0 or more.
    int start = -1;
    pj_uint32_t ts = 0;
    bool intact = false;
};

// Whole ticks per millisecond, 90 for a 90,000 Hz clock. A rate below 1,000 gives 0, so test the
// result before dividing by it.
unsigned clock_khz(const pjmedia_vid_stream *s)
{
    return s->info.codec_info.clock_rate / 1000u;
}

/* Removes n packets from the head as skipped: the missing ones counted,
 * each skipped frame's timestamp in the fps ring, the last processed
 * sequence number moved past them. */
void skip_packets(pjmedia_vid_stream *s, const jb_view &v, unsigned n, unsigned key_offset,
                  bool discontinuous, unsigned covered_ms)
{
    // Everything needed from the skipped records is collected before the removal, because the view
    // points into the buffer itself.
    unsigned missing = 0;
    int listed[kLoggedMissing];
    for (unsigned i = 0; i < kLoggedMissing; ++i)
        listed[i] = -1;
    bool has_ts = false;
    pj_uint32_t ts = 0;
    pj_uint16_t first = 0, last = 0;
    for (unsigned off = 0; off < n; ++off) {
        const pjmedia_frame *rec = nullptr;
        pj_uint16_t seq = 0;
        if (!v.at(off, &rec, &seq))
            break;
        if (off == 0)
            first = seq;
        last = seq;
        if (!rec) {
            if (missing < kLoggedMissing)
                listed[missing] = seq;
            ++missing;
            continue;
        }
        const pj_uint32_t t = rec->timestamp.u32.lo;
        // One ring entry per frame, not per packet: three packets with the same timestamp add it
        // once. Frames skipped here therefore still count in the measured frame rate.
        if (!has_ts || t != ts) {
            (void)vid_stream_add_ts(s->dc.ts_ring, &s->dc.ts_idx, &s->dc.ts_cnt, t,
                                    s->info.codec_info.clock_rate);
            has_ts = true;
            ts = t;
        }
    }
    if (discontinuous)
        PJ_LOG(4, (THIS_FILE, "decode_frame: sequence not continuous, first seq in jb %d, "
                              "last_processed_seq %d",
                   (int)first, (int)s->rx.last_processed_seq));
    const unsigned removed = pjmedia_jbuf_remove_frame(s->jb, n);
    // The next frame must start at last + 1 to count as continuous. After a skip over 103 to 107
    // that is 108; without this step the frame skipped to would look like another break.
    s->rx.last_processed_seq = last;
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_SKIPPED_PKTS, removed);
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_MISSING_PKTS, missing);
    vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_MISSING_SINCE_KEY, missing);
    pj_uint16_t next_seq = 0;
    const pjmedia_frame *rec = nullptr;
    // The removal moved the head, so the next sequence number needs a new view.
    jb_view after(s->jb);
    (void)after.at(0, &rec, &next_seq);
    PJ_LOG(4, (THIS_FILE, "decode_frame: jb covered %d ms, key_frame_offset: %d, discontinuous "
                          "sequence number %d, skip %d packets to the next decodable frame seq "
                          "%d, including %d missing packets: [%d %d %d %d %d %d %d %d]",
               (int)covered_ms, (int)key_offset, (int)discontinuous, (int)removed,
               (int)next_seq, (int)missing, listed[0], listed[1], listed[2], listed[3],
               listed[4], listed[5], listed[6], listed[7]));
}

/* Whether a complete frame at least need RTP units after ts follows the
 * frame f in the buffer. */
bool later_frame_due(const jb_view &v, const frame_walk &f, pj_uint64_t need)
{
    // The search begins behind f, whose own timestamp is the reference.
    unsigned off = f.start + f.count;
    while (off < v.size) {
        const frame_walk g = walk_frame(v, off);
        if (g.count == 0)
            break;
        // The unsigned difference handles a timestamp wrap, but an older frame would turn into a
        // huge distance; the signed test rules that out. A complete frame with gaps does not
        // count, yet the search goes on past it.
        if (g.complete && g.missing == 0 && g.has_ts &&
            (pj_uint64_t)(pj_uint32_t)(g.ts - f.ts) >= need &&
            (pj_int32_t)(g.ts - f.ts) > 0)
            return true;
        // An incomplete walk has reached the end of the buffer, so nothing follows it.
        if (!g.complete)
            break;
        off += g.count;
    }
    return false;
}

} // namespace

// One pass over the buffer tracks a key and an LTRP candidate side by side. A candidate opens at a
// start packet, loses its intact state at a gap, and becomes the result at its marker. The first
// one of each kind wins.
void vid_stream_find_decodable_key_frame(pjmedia_vid_stream *s, unsigned *key_offset,
                                         unsigned *ltrp_offset)
{
    unsigned key = VID_STREAM_NO_OFFSET, ltrp = VID_STREAM_NO_OFFSET;
    if (!s || !s->jb) {
        if (key_offset)
            *key_offset = key;
        if (ltrp_offset)
            *ltrp_offset = ltrp;
        return;
    }
    // Chooses what may open a candidate: a packet that begins a decodable unit, or simply the
    // first packet seen of a new timestamp.
    const bool unit_rule = s->info.strm_param.enable_kf_offset_in_jb_fix != 0;
    // With this set, the start packet alone settles the key offset, without waiting for the marker
    // or for the packets between.
    const bool lone_start = s->param && (s->param->decoder_param.enable_jb_kf_offset_fix ||
                                         s->info.standard_formats);
    const bool want_ltrp = s->param && s->param->common_param.enable_ltr_pool;
    const jb_view v(s->jb);
    candidate ck, cl;
    bool has_ts = false;
    pj_uint32_t cur_ts = 0;
    for (unsigned off = 0; off < v.size; ++off) {
        if (key != VID_STREAM_NO_OFFSET && (!want_ltrp || ltrp != VID_STREAM_NO_OFFSET))
            break;
        const pjmedia_frame *rec = nullptr;
        pj_uint16_t seq = 0;
        if (!v.at(off, &rec, &seq))
            break;
        if (!rec) {
            // The candidate is kept but can no longer succeed. Under the unit rule a later start
            // in the same frame may replace it: key start at 0, gap at 1, key start at 2, marker
            // at 3 gives offset 2.
            ck.intact = false;
            cl.intact = false;
            continue;
        }
        const pj_uint32_t ts = rec->timestamp.u32.lo;
        const bool new_frame = !has_ts || ts != cur_ts;
        has_ts = true;
        cur_ts = ts;
        const bool start = unit_rule ? starts_unit(rec) : new_frame;
        /* A unit start inside an intact candidate of the same frame goes
         * on with it (H.26x frames have many). */
        const bool in_key = ck.start >= 0 && ck.ts == ts && ck.intact;
        const bool in_ltrp = cl.start >= 0 && cl.ts == ts && cl.intact;
        if (start && !in_key && vid_stream_jb_is_key(rec) && key == VID_STREAM_NO_OFFSET) {
            ck.start = (int)off;
            ck.ts = ts;
            ck.intact = true;
            if (lone_start) {
                key = off;
                ck.start = -1;
            }
        } else if (ck.start >= 0 && ts != ck.ts) {
            // The timestamp changed before a marker came, so the old candidate is dropped. Unlike
            // walk_frame(), this scan does not take a new timestamp as proof of a complete frame.
            ck.start = -1;
        }
        if (want_ltrp && start && !in_ltrp && vid_stream_jb_is_ltrp(rec) &&
            ltrp == VID_STREAM_NO_OFFSET) {
            cl.start = (int)off;
            cl.ts = ts;
            cl.intact = true;
        } else if (cl.start >= 0 && ts != cl.ts) {
            cl.start = -1;
        }
        if (rec->bit_info & VID_JB_MARKER) {
            if (ck.start >= 0 && ck.intact && key == VID_STREAM_NO_OFFSET)
                key = (unsigned)ck.start;
            if (cl.start >= 0 && cl.intact && ltrp == VID_STREAM_NO_OFFSET)
                ltrp = (unsigned)cl.start;
            // The marker closes the frame whether or not a candidate succeeded, so none reaches
            // into the next one.
            ck.start = cl.start = -1;
        }
    }
    if (key_offset)
        *key_offset = key;
    if (ltrp_offset)
        *ltrp_offset = ltrp;
}

// Walks whole frames from the head and returns the first intact one that can be decoded without
// the lost ones. The result may be 0, the head itself, which the caller does not treat as a skip.
int vid_stream_get_next_vp8_decodable_frame_offset(pjmedia_vid_stream *s)
{
    // Until a layer-0 index has been recorded there is nothing to continue from, and not even a
    // key frame is looked for here.
    if (!s || !s->jb || s->dc.last_tl0picidx < 0)
        return -1;
    const jb_view v(s->jb);
    unsigned off = 0;
    while (off < v.size) {
        const frame_walk f = walk_frame(v, off);
        if (f.count == 0 || !f.complete)
            break;
        if (f.missing == 0 && f.first) {
            const vid_stream_jb_codec c = vid_stream_jb_get_codec(f.first);
            const bool sop = (c.flags & PJMEDIA_VID_FRM_INFO_START_OF_PARTITION) != 0;
            if (is_vpx(c.codec) && sop && f.key) {
                PJ_LOG(4, (THIS_FILE, "get_next_vp8_decodable_frame_offset: next key frame at "
                                      "index %d, seq %d",
                           (int)off, (int)f.first_seq));
                return (int)off;
            }
            const bool layer0 = (c.flags & PJMEDIA_VID_FRM_INFO_HAS_TL0PICIDX) && c.tid == 0;
            // The index is 8 bits wide and wraps: after 255 the wanted value is 0.
            const pj_uint8_t want = (pj_uint8_t)(s->dc.last_tl0picidx + 1);
            // The index repeats every 256 layer-0 frames, so the match must also lie within 256
            // sequence numbers. The 16-bit difference survives a wrap (65530 to 4 is 10) and makes
            // an older packet look far away.
            if (is_vpx(c.codec) && layer0 && c.tl0picidx == want &&
                (pj_uint16_t)(f.first_seq - s->dc.last_tl0_seq) < 256) {
                PJ_LOG(4, (THIS_FILE, "get_next_vp8_decodable_frame_offset: next layer 0 frame "
                                      "at index %d, seq %d, tl0picidx %d",
                           (int)off, (int)f.first_seq, (int)c.tl0picidx));
                return (int)off;
            }
        }
        off += f.count;
    }
    return -1;
}

// Returns 0 both when there is nothing to decode and when the caller should wait. *kf_offset is
// relative to the head as the last pass saw it, after any skips.
unsigned vid_stream_next_frame_count(pjmedia_vid_stream *s, pj_uint32_t *ts,
                                     unsigned *kf_offset)
{
    if (ts)
        *ts = 0;
    if (kf_offset)
        *kf_offset = VID_STREAM_NO_OFFSET;
    if (!s || !s->jb)
        return 0;
    if (s->rtcp_cnt != 1) {
        PJ_LOG(3, (THIS_FILE, "next_frame_count: wrong number of RTCP sessions (%u) associated "
                              "with this stream",
                   s->rtcp_cnt));
        return 0;
    }
    // Cleared first, so a pull on an empty buffer reports 0 and not the span of an earlier pull.
    vid_stream_count_set(s->st.dec.cnt, PJMEDIA_VID_DEC_JB_COVERED_MS, 0);
    const bool repair = s->nack_enabled || s->info.rtcp_fb.nack_enabled ||
                        s->info.rtcp_fb.pli_enabled;
    /* Every pass but the last removes packets: the bound is the buffer. */
    const unsigned passes = s->jb->fl.max_count + 1;
    for (unsigned pass = 0; pass < passes; ++pass) {
        const jb_view v(s->jb);
        if (v.size == 0)
            return 0;
        frame_walk f = walk_frame(v, 0);

        unsigned key_off = VID_STREAM_NO_OFFSET, ltrp_off = VID_STREAM_NO_OFFSET;
        vid_stream_find_decodable_key_frame(s, &key_off, &ltrp_off);
        if (kf_offset)
            *kf_offset = key_off;
        // The head has no gap, but the scan did not accept it as a key frame at offset 0, for
        // instance because its marker has not arrived. Clearing key makes it subject to the
        // continuity check, from which a key frame is exempt.
        if (f.key && f.missing == 0 && key_off != 0) {
            PJ_LOG(3, (THIS_FILE, "next_frame_count: skip partial key frame in JB"));
            f.key = false;
        }
        // Before the first decoded frame there is no sequence to continue. The cast makes 0 follow
        // 65535.
        const bool discontinuous = !f.key && s->dc.first_done &&
                                   f.first_seq != (pj_uint16_t)(s->rx.last_processed_seq + 1);

        /* The span from the first packet present to the last one. */
        unsigned covered = 0;
        if (f.has_ts && clock_khz(s)) {
            for (unsigned off = v.size; off-- > 0;) {
                const pjmedia_frame *rec = nullptr;
                pj_uint16_t seq = 0;
                if (v.at(off, &rec, &seq) && rec) {
                    const pj_int32_t d = (pj_int32_t)(rec->timestamp.u32.lo - f.ts);
                    // At 90 ticks per ms, a difference of 90,000 gives 1,000 ms. A last packet
                    // older than the head counts as 0.
                    covered = d > 0 ? (unsigned)d / clock_khz(s) : 0;
                    break;
                }
            }
        }
        vid_stream_count_set(s->st.dec.cnt, PJMEDIA_VID_DEC_JB_COVERED_MS, covered);

        if (f.missing || discontinuous || covered >= kCoverSkipMs) {
            unsigned skip = 0;
            // A key frame takes precedence over an LTRP frame, and that over the VP8 search. An
            // offset of 0 leaves skip at 0 and the later choices untried, since the head is
            // already the entry point.
            if (key_off != VID_STREAM_NO_OFFSET) {
                skip = key_off;
            } else if (ltrp_off != VID_STREAM_NO_OFFSET) {
                skip = ltrp_off;
                if (skip)
                    ++s->dc.ltrp_skips;
            } else if (f.first && is_vpx(vid_stream_jb_get_codec(f.first).codec)) {
                const int o = vid_stream_get_next_vp8_decodable_frame_offset(s);
                skip = o > 0 ? (unsigned)o : 0;
            }
            if (skip) {
                skip_packets(s, v, skip, key_off, discontinuous, covered);
                // Removal changes every offset, so the walk, the scan and the span are all done
                // again.
                continue;
            }
        }
        // This runs before the head is judged, so repair can be requested even on a pull that
        // returns a frame. A missing key frame is passed as 0, not as VID_STREAM_NO_OFFSET.
        if (repair)
            (void)vid_stream_request_recovery(s, key_off == VID_STREAM_NO_OFFSET ? 0 : key_off,
                                              f.first_seq, discontinuous);
        // The packets stay in the buffer, so a late or resent one can still complete the frame for
        // a later pull.
        if (!f.complete || f.missing || discontinuous)
            return 0;

        const pj_uint32_t hold = s->av_sync_delay_ms;
        if (hold) {
            // A hold of 100 ms at 90,000 Hz needs 9,000 units: a head at 3,000 is due once an
            // intact frame at 12,000 or later is buffered.
            const pj_uint64_t need = (pj_uint64_t)hold * s->info.codec_info.clock_rate / 1000u;
            if (later_frame_due(v, f, need)) {
                /* The next pull without such a frame waits. */
                s->dc.av_release_toggle = PJ_TRUE;
            } else if (s->dc.av_release_toggle) {
                // Without a due frame, pulls alternate between waiting and releasing, so a short
                // buffer slows the output but does not stop it. Returning here also keeps the held
                // frame's timestamp out of the ring until it is released.
                s->dc.av_release_toggle = PJ_FALSE;
                return 0;
            } else {
                s->dc.av_release_toggle = PJ_TRUE;
            }
        }
        if (ts)
            *ts = f.ts;
        (void)vid_stream_add_ts(s->dc.ts_ring, &s->dc.ts_idx, &s->dc.ts_cnt, f.ts,
                                s->info.codec_info.clock_rate);
        // No slot is missing at this point, so the count is exactly the number of packets to take
        // from the head.
        return f.count;
    }
    return 0;
}
