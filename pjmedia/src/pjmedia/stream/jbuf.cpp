/*
 * Keeps incoming media frames in a ring of fixed slots ordered by sequence number, and adapts how
 * many it holds to how irregularly they arrive. A put places its frame by its distance from the
 * list's origin; a get takes the slot at the head and moves the origin on, so a gap comes out as a
 * missing frame. Both feed the burst level and delay histograms, from which come the target size
 * and the decision to drop frames. The NACK builders walk the same list to name missing packets.
 * No lock is taken, so calls on one buffer must not overlap.
 */
#include <pjmedia/stream/jbuf.h>

#include <pjmedia-codec/ko_opus_packet.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/math.h>
#include <pj/os.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>

namespace {

// Origin and reference of a list that has just been reset. framelist_put_at compares the origin
// with it before it uses the old playout position.
const int kNoOrigin = -9999;
// How far ahead a frame may be and still belong to the same run. Between the capacity and this
// distance the put asks for room; beyond it the list starts again at the new frame.
const int kResetDistance = 3000;
const unsigned kDisorderBins = 20;
/* Tries of a put that had to make room; the list is reset after them. */
const int kPutRetries = 4;
const unsigned kHistUnit = 64;      /* one 20-ms sample */
// When a histogram's sum passes this, its bins are scaled down to it, so older samples fade as new
// ones come in.
const pj_uint64_t kHistNorm = 65536;

enum { OP_NONE = -1, OP_PUT = 1, OP_GET = 2 };
// The first turns between putting and getting only count init_cycles; levels and discarding start
// once the status is PROCESSING.
enum { STATUS_INIT = 0, STATUS_PROCESSING = 1 };

// A ring in which index i stands for sequence origin + i and lives in slot (head + i) % max_count.
// The size counts missing and discarded slots as well as real frames. The per-slot arrays run in
// parallel, so a slot number addresses the same frame in each of them.
struct jb_framelist
{
    unsigned ptime;
    unsigned frame_size;
    unsigned max_count;
    // One block of max_count * frame_size bytes; each slot owns frame_size of them.
    pj_uint8_t *content;
    pj_uint32_t *types;
    pjmedia_frame *frames;
    pj_uint64_t *arrival;
    pj_uint32_t *get_hist;
    pj_uint32_t *put_hist;
    pj_uint64_t get_sum, put_sum;   /* running totals of the two histograms */
    unsigned get_top, put_top;      /* no bin at or above is non-zero */
    pj_uint8_t percentile;
    unsigned head;
    unsigned size;
    // Slots held in the list but no longer meant for ordinary playout. eff_size takes this count
    // off the size.
    unsigned discarded;
    int origin;
    // Follows the origin, but each get first raises it by one. While the list is empty it
    // therefore shows how far playout has moved on since the last frame.
    int reference;
    int highest;
    // Counts frames by how far behind the highest sequence they came; the last bin takes
    // everything from 19 up.
    pj_uint32_t disorder_hist[kDisorderBins];
    int disorder_start;
    int disorder_thr;
    // The threshold chosen at the end of the last interval. Until the next one ends, the current
    // threshold may rise above this but not fall below it.
    int disorder_floor;
    int disorder_min;
    float elastic_ratio;
    pj_uint32_t discard_total;
    int get_target, put_target, level_target;
    pj_uint64_t last_cutoff_log;
    // In frames, as set by pjmedia_jbuf_set_min_delay; hist_sample adds it to the level target.
    int min_delay;
    const char *name;
    pj_bool_t video;
    pj_bool_t celt_support;
    /* Peak tracking. */
    pj_uint8_t pk_num, pk_trigger, pk_count, pk_pos, pk_agg;
    unsigned pk_max_hold, pk_max_period, pk_threshold;
    // A ring of the latest peak delays, in frames. It stays null until pjmedia_jb_pk sets tracking
    // up.
    pj_uint32_t *pk_entries;
    // The low 32 bits of a millisecond time; unsigned differences stay right when it wraps.
    pj_uint32_t pk_last;
    pj_uint32_t pk_largest;
    pj_bool_t eff_size_fix;
};

} // namespace

struct pjmedia_jbuf
{
    char name[32];
    unsigned frame_size;
    unsigned ptime;
    unsigned samples_per_ms;
    unsigned capacity;
    pj_bool_t video;
    // An initial prefetch of 0 means the prefetch is fixed: calc_level then leaves it alone.
    int init_prefetch, min_prefetch, max_prefetch;
    int max_burst;
    // In frames: the least sequence distance between two discards of the static and progressive
    // algorithms.
    int min_shrink_gap;
    int discard_algo;
    pj_bool_t discard_speech;
    int stretch;
    // Cleared when a frame has been repeated and set again on the next ordinary get, so two
    // repeats cannot follow each other directly.
    pj_bool_t stretch_armed;
    int disorder_max;
    int disorder_interval;
    float disorder_percentile;
    int max_playout_dist;
    pj_bool_t celt_support;
    pj_bool_t fec_lookahead;
    jb_framelist fl;
    // The level counts operations of the same kind in a row; the effective level is the smoothed
    // burst size derived from it.
    int level, max_level, stable_count, last_op, eff_level, prefetch;
    pj_bool_t prefetching, disorder_wait, dtx, dtx_adjust_pending;
    int status, init_cycles;
    int last_discard_seq, discard_gap;
    pj_math_stat delay, delay_r, uniform, uniform_r, burst, burst_r;
    pj_uint32_t lost, discard, empty, lost_pip, empty_pip, stretched, gets, puts;
    // Millisecond times; for the put and get times, 0 stands for none yet.
    pj_uint64_t last_put, last_get, last_hist_discard;
    pj_uint32_t last_put_ts;
    pj_bool_t has_put_ts;
    // Sequence number up to which the audio NACK walks have got, or -1 to start from the head.
    int nack_pos;
    // CELT frames handed out whose fate has not been reported yet. While it is above 0, normal
    // frames are also returned with the CELT type.
    int celt_pending;
    pj_bool_t pip;
    pjmedia_jbuf_clock_func *clock;
    void *clock_user;
    pj_uint64_t ticks_per_ms;
};

namespace {

pj_uint64_t now_ticks(const pjmedia_jbuf *jb)
{
    pj_timestamp t;
    t.u64 = 0;
    if (jb->clock)
        jb->clock(jb->clock_user, &t);
    else
        pj_get_timestamp(&t);
    return t.u64;
}

// The divisor is at least 1: both create and set_clock refuse or replace anything smaller.
pj_uint64_t ms_of(const pjmedia_jbuf *jb, pj_uint64_t ticks)
{
    return ticks / jb->ticks_per_ms;
}

pj_uint64_t now_ms(const pjmedia_jbuf *jb) { return ms_of(jb, now_ticks(jb)); }

/* ms since a time of now_ms(), 0 when that is not earlier. */
pj_uint64_t ms_since(const pjmedia_jbuf *jb, pj_uint64_t then_ms)
{
    pj_uint64_t n = now_ms(jb);
    return n > then_ms ? n - then_ms : 0;
}

unsigned slot_of(const jb_framelist *fl, unsigned i) { return (fl->head + i) % fl->max_count; }

// The missing type is what makes a slot free for a put. The payload bytes stay in the content
// block, but with the buffer pointer and size zeroed nothing refers to them.
void clear_slot(jb_framelist *fl, unsigned slot)
{
    fl->types[slot] = PJMEDIA_JB_MISSING_FRAME;
    memset(&fl->frames[slot], 0, sizeof(pjmedia_frame));
}

// Also used before tracking is set up, hence the test for the array.
void peaks_forget(jb_framelist *fl)
{
    if (fl->pk_entries)
        memset(fl->pk_entries, 0, sizeof(pj_uint32_t) * fl->pk_num);
    fl->pk_count = 0;
    fl->pk_pos = 0;
    fl->pk_last = 0;
    fl->pk_largest = 0;
}

// Empties the list and forgets what was learned about timing. The highest sequence, the minimum
// delay and the discard total survive, so code that restarts at a given frame sets the highest
// together with the origin.
void framelist_reset(jb_framelist *fl)
{
    fl->head = 0;
    fl->size = 0;
    fl->discarded = 0;
    fl->origin = kNoOrigin;
    fl->reference = kNoOrigin;
    // Until samples arrive the target is four fifths of the capacity, so 100 slots give 80.
    fl->level_target = (int)(4 * fl->max_count / 5);
    for (unsigned i = 0; i < fl->max_count; ++i)
        clear_slot(fl, i);
    memset(fl->get_hist, 0, sizeof(pj_uint32_t) * fl->max_count);
    memset(fl->put_hist, 0, sizeof(pj_uint32_t) * fl->max_count);
    // The totals and upper bounds describe the histograms and must be cleared with them, or
    // percentiles would be taken of samples that are gone.
    fl->get_sum = fl->put_sum = 0;
    fl->get_top = fl->put_top = 0;
    memset(fl->disorder_hist, 0, sizeof(fl->disorder_hist));
    fl->disorder_start = 0;
    fl->disorder_thr = 0;
    fl->disorder_floor = 0;
    peaks_forget(fl);
}

int eff_size(pjmedia_jbuf *jb)
{
    jb_framelist *fl = &jb->fl;
    // The discarded count cannot rightly exceed the size, and the result would be negative if it
    // did. With the fix switched on the slots are counted again and the stored count is replaced,
    // which is why this reader needs a mutable buffer.
    if (fl->eff_size_fix && fl->discarded > fl->size) {
        unsigned n = 0;
        for (unsigned i = 0; i < fl->size; ++i)
            if (fl->types[slot_of(fl, i)] == PJMEDIA_JB_DISCARDED_FRAME)
                ++n;
        fl->discarded = n;
    }
    return (int)fl->size - (int)fl->discarded;
}

unsigned remove_head(jb_framelist *fl, unsigned n)
{
    // Asking for more than there is empties the list. The returned count includes missing and
    // discarded slots.
    if (n > fl->size)
        n = fl->size;
    for (unsigned i = 0; i < n; ++i) {
        unsigned s = slot_of(fl, i);
        /* A CELT slot was counted as discarded when it was marked; it
         * leaves the count with the slot, or the effective size would
         * stay one short for good. */
        pj_uint32_t t = fl->types[s];
        if ((t == PJMEDIA_JB_DISCARDED_FRAME || t == PJMEDIA_JB_CELT_FRAME) && fl->discarded > 0)
            --fl->discarded;
        clear_slot(fl, s);
    }
    // Origin and head move together, which keeps the link between sequence and slot: with 10
    // slots, head 8 and n = 3, the head becomes 1 and the origin grows by 3.
    fl->origin += (int)n;
    fl->size -= n;
    fl->head = (fl->head + n) % fl->max_count;
    fl->reference = fl->origin;
    return n;
}

/* Copies the slot's bytes into dst, bounded by dst's capacity; capacity 0
 * is no room. */
void copy_out(const char *name, pjmedia_frame *dst, const void *src, pj_size_t len)
{
    if (dst->capacity == 0 || !dst->buf) {
        if (len && 2 <= pj_log_get_level())
            PJ_LOG(2, (name, "pjmedia_frame_buf_copy dst_frame->capacity is 0, at %s:%u",
                       __FILE__, (unsigned)__LINE__));
        dst->size = 0;
        return;
    }
    // A payload that is too long is cut to the room, and the size reports what was copied, not
    // what the slot held.
    pj_size_t n = len < dst->capacity ? len : dst->capacity;
    if (n && src)
        memcpy(dst->buf, src, n);
    dst->size = n;
}

unsigned percentile_bin(const pjmedia_jbuf *jb)
{
    const jb_framelist *fl = &jb->fl;
    pj_uint64_t total = 0;
    for (unsigned i = 0; i < kDisorderBins; ++i)
        total += fl->disorder_hist[i];
    // With no samples the answer is the last bin, the most patient choice.
    if (total == 0)
        return kDisorderBins - 1;
    pj_uint64_t cum = 0;
    for (unsigned i = 0; i < kDisorderBins; ++i) {
        cum += fl->disorder_hist[i];
        // With 90, 6 and 4 frames in bins 0, 1 and 2 and a percentile of 95, the running share is
        // 90 and then 96, so the result is bin 1.
        if ((float)cum * 100.0f / (float)total >= jb->disorder_percentile)
            return i;
    }
    return kDisorderBins - 1;
}

void disorder_update(pjmedia_jbuf *jb, int s)
{
    jb_framelist *fl = &jb->fl;
    if (fl->disorder_start == 0)
        fl->disorder_start = s;
    // framelist_put_at has already raised the highest sequence, so a frame in order lands in bin 0
    // and one that is three behind in bin 3.
    int b = fl->highest - s;
    if (b > (int)kDisorderBins - 1)
        b = kDisorderBins - 1;
    if (b < 0)
        b = 0;
    // A full counter stays at its maximum; wrapping to 0 would make the commonest distance look
    // unused.
    if (fl->disorder_hist[b] != 0xFFFFFFFFu)
        ++fl->disorder_hist[b];
    int k = s - fl->disorder_start;
    // At the end of an interval the percentile becomes both the threshold and its floor, and the
    // histogram starts empty, so the threshold can come down here when the network has calmed.
    if (k > jb->disorder_interval) {
        int a = (int)percentile_bin(jb);
        fl->disorder_start = s;
        fl->disorder_thr = fl->disorder_floor = a < jb->disorder_max ? a : jb->disorder_max;
        memset(fl->disorder_hist, 0, sizeof(fl->disorder_hist));
        PJ_LOG(4, (fl->name, "audio: in jb, disorder_dist_threshold set to %d, dist from "
                             "histogram %d", fl->disorder_thr, a));
    } else if (k % 100 == 0) {
        // Within an interval the threshold is looked at again each hundred sequence numbers. It
        // can follow worsening disorder at once, but the floor keeps it from dropping on a partial
        // histogram.
        int a = (int)percentile_bin(jb);
        int t = a < jb->disorder_max ? a : jb->disorder_max;
        fl->disorder_thr = t > fl->disorder_floor ? t : fl->disorder_floor;
    }
}

int elastic_level(const jb_framelist *fl)
{
    // The margin above the threshold is the larger of a fixed minimum and a share of the
    // threshold. With a threshold of 4, a ratio of 0.5 and a minimum of 3 the level is 4 + 3 = 7.
    int e = (int)((float)fl->disorder_thr * fl->elastic_ratio);
    return fl->disorder_thr + (fl->disorder_min > e ? fl->disorder_min : e);
}

/* Frame s into the list as type; the list's status. */
pj_status_t framelist_put_at(pjmedia_jbuf *jb, int s, const pjmedia_frame *frame,
                             pj_uint32_t type)
{
    jb_framelist *fl = &jb->fl;
    if (frame->size > fl->frame_size)
        return PJ_EINVAL;
    int d = pjmedia_jbuf_seq_diff(fl->origin, s);
    // The frame's turn has passed. Those with bit_info below 4 are turned away quietly, which
    // pjmedia_jbuf_put_frame3 does not count as a discard; the others are logged and counted.
    if (d < 0) {
        if (frame->bit_info < 4)
            return PJ_EIGNORED;
        PJ_LOG(3, (fl->name, "jb_framelist_put_at PJ_ETOOSMALL ignore out of order frame seq %d, "
                             "size %zu, ts %llu, origin %d, distance %d, size %u, head %u",
                   s, (size_t)frame->size, (unsigned long long)frame->timestamp.u64, fl->origin,
                   d, fl->size, fl->head));
        return PJ_ETOOSMALL;
    }
    if (s > fl->highest)
        fl->highest = s;
    // The wrapped difference says the frame is ahead although its number is lower, so the 16-bit
    // sequence has started over. The list is renumbered to end just before it: with 3 slots held
    // and s = 2 the origin becomes -1 and the frame goes to distance 3, right behind them.
    if (fl->origin > s)
        fl->origin = fl->highest = fl->reference = s - (int)fl->size;

    if (fl->size == 0) {
        if (jb->video) {
            // An empty video list keeps its origin for jumps below 35, so the skipped numbers show
            // up as missing and can be asked for again. A longer jump starts at the new frame.
            if (d >= 35) {
                if (s > fl->origin)
                    PJ_LOG(4, (fl->name, "jb_framelist_put_at move origin from %d to %d",
                               fl->origin, s));
                fl->origin = fl->highest = s;
            }
        } else if (jb->disorder_max < 1 || fl->highest - fl->origin > 2 * jb->disorder_max) {
            int m = 0;
            // The reference tells how far playout went while the list was empty. If the new frame
            // is ahead of it, the origin is set back by that distance, up to the playout limit, so
            // the gap is played as missing frames. With reference 100, s = 104 and a limit of 3
            // the origin becomes 101.
            if (jb->max_playout_dist > 0 && fl->origin != kNoOrigin &&
                fl->reference >= fl->origin &&
                (m = pjmedia_jbuf_seq_diff(fl->reference, s)) > 0) {
                fl->origin = s - (m < jb->max_playout_dist ? m : jb->max_playout_dist);
            } else {
                fl->origin = fl->highest = s;
            }
        }
    }

    int distance = s - fl->origin;
    if (distance >= (int)fl->max_count) {
        // Too far for the ring but still the same run: the caller is expected to remove slots at
        // the head and try again. Farther than the reset distance, everything held is given up and
        // the list starts at this frame.
        if (distance <= kResetDistance) {
            if (fl->size != fl->max_count)
                PJ_LOG(3, (fl->name, "jb_framelist_put_at PJ_ETOOMANY because distance is %d, "
                                     "capacity is %d", distance, (int)fl->max_count));
            return PJ_ETOOMANY;
        }
        framelist_reset(fl);
        fl->origin = fl->highest = s;
        distance = 0;
    }

    unsigned slot = (fl->head + (unsigned)distance) % fl->max_count;
    pj_uint8_t *area = fl->content + (pj_size_t)slot * fl->frame_size;
    pj_size_t kept = 0;
    pj_uint32_t bit_info = frame->bit_info;
    if (fl->types[slot] != PJMEDIA_JB_MISSING_FRAME) {
        const pjmedia_frame *old = &fl->frames[slot];
        // Video keeps the first copy of a sequence number and refuses later ones.
        if (jb->video)
            return PJ_EEXISTS;
        // For audio, a normal frame with a larger bit_info replaces one with a smaller; an equal
        // or smaller one does not.
        if (fl->types[slot] == PJMEDIA_JB_NORMAL_FRAME && type == PJMEDIA_JB_NORMAL_FRAME &&
            old->bit_info < frame->bit_info) {
            PJ_LOG(3, (fl->name, "jb_framelist_put_at replacing %d with %d frame seq %d, "
                                 "size %zu, ts %llu, origin %d, distance %d, size %u, head %u",
                       (int)old->bit_info, (int)frame->bit_info, s, (size_t)frame->size,
                       (unsigned long long)frame->timestamp.u64, fl->origin, distance, fl->size,
                       fl->head));
            if ((frame->bit_info & 1) == 0 && old->bit_info == 1) {
                /* The older payload rides behind the new one only when both
                 * fit the slot; it is never allowed into the next slot. */
                if (frame->size + old->size <= fl->frame_size) {
                    // The older bytes must be moved before the new payload is copied to the front
                    // of the slot below. memmove is needed because the two ranges can overlap.
                    // With 60 new and 40 old bytes in a slot of 120, the old ones go to offset 60
                    // and the stored size becomes 100.
                    kept = old->size;
                    memmove(area + frame->size, area, kept);
                    bit_info |= 1;
                } else {
                    PJ_LOG(3, (fl->name, "jb_framelist_put_at seq %d: %zu + %zu bytes do not "
                                         "fit %u, older payload dropped",
                               s, (size_t)frame->size, (size_t)old->size, fl->frame_size));
                }
            }
        } else if (old->bit_info >= frame->bit_info && frame->bit_info < 4) {
            // A duplicate that brings nothing better is ignored without being counted as a
            // discard.
            return PJ_EIGNORED;
        } else {
            PJ_LOG(3, (fl->name, "jb_framelist_put_at PJ_EEXISTS ignore out of order packet seq "
                                 "%d, size %zu, ts %llu, origin %d, distance %d, size %u, head "
                                 "%u, bit %u, c_bit %u",
                       s, (size_t)frame->size, (unsigned long long)frame->timestamp.u64,
                       fl->origin, distance, fl->size, fl->head, frame->bit_info,
                       old->bit_info));
            return PJ_EEXISTS;
        }
    }

    if (!jb->video && jb->disorder_max > 0 && s <= fl->highest)
        disorder_update(jb, s);

    fl->types[slot] = type;
    fl->frames[slot] = *frame;
    fl->frames[slot].bit_info = bit_info;
    fl->frames[slot].size = frame->size + kept;
    // The header came from the caller with the caller's buffer in it. It is pointed at the slot's
    // own bytes, so nothing refers to the caller's memory once the put returns.
    fl->frames[slot].buf = area;
    fl->frames[slot].capacity = frame->size + kept;
    // Kept in clock ticks and turned into milliseconds by the readers; the NACK walks judge from
    // it whether a gap may still fill.
    fl->arrival[slot] = now_ticks(jb);
    // Only a frame past the end makes the list longer. The slots it jumps over were cleared when
    // they last left the list, so they count as missing until their frames arrive.
    if (fl->origin + (int)fl->size <= s)
        fl->size = (unsigned)distance + 1;
    if (type == PJMEDIA_JB_NORMAL_FRAME && frame->size && frame->buf)
        memcpy(area, frame->buf, frame->size);
    return PJ_SUCCESS;
}

pj_status_t framelist_discard(pjmedia_jbuf *jb, int seq)
{
    jb_framelist *fl = &jb->fl;
    // A sequence outside the held range has no slot to mark.
    if (seq < fl->origin || seq >= fl->origin + (int)fl->size)
        return PJ_EINVAL;
    unsigned i = (unsigned)(seq - fl->origin);
    unsigned s = slot_of(fl, i);
    // The slot is marked, not taken out, so the frames behind it keep their sequence numbers; it
    // leaves the list when it reaches the head. A slot already marked is not counted again.
    if (fl->types[s] != PJMEDIA_JB_DISCARDED_FRAME) {
        fl->types[s] = PJMEDIA_JB_DISCARDED_FRAME;
        ++fl->discarded;
        ++fl->discard_total;
    }
    PJ_LOG(4, (fl->name, "framelist_discard(): discarding frame at index %d", (int)i));
    return PJ_SUCCESS;
}

// The caller must have ruled out a slot that is already in the discarded count, since this adds to
// it without asking.
void mark_discarded(jb_framelist *fl, unsigned slot)
{
    fl->types[slot] = PJMEDIA_JB_DISCARDED_FRAME;
    ++fl->discarded;
    ++fl->discard_total;
}

pj_status_t framelist_discard_droppable(pjmedia_jbuf *jb)
{
    jb_framelist *fl = &jb->fl;
    // Marks at most one slot per call, the first from the head that can be spared: missing ones,
    // payloads of two bytes or less and frames without voice.
    for (unsigned i = 0; i < fl->size; ++i) {
        unsigned s = slot_of(fl, i);
        pj_uint32_t t = fl->types[s];
        const pjmedia_frame *f = &fl->frames[s];
        if (t == PJMEDIA_JB_DISCARDED_FRAME || t == PJMEDIA_JB_CELT_FRAME)
            continue;
        // An odd bit_info protects the slot. framelist_put_at sets that bit when an older payload
        // rides behind the frame, and dropping the slot would lose both.
        if (t == PJMEDIA_JB_NORMAL_FRAME && (f->bit_info & 1))
            continue;
        if (t != PJMEDIA_JB_NORMAL_FRAME || f->size <= 2) {
            mark_discarded(fl, s);
            return PJ_SUCCESS;
        }
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(f->buf);
        // The top five bits of an Opus TOC byte give the configuration, and ok holds for frames of
        // 20 ms or more. From 16 up the low two bits must be 3, from 12 to 15 the number must be
        // odd, and below 12 the low two bits must not be 0. So 13 passes and 12, a 10 ms frame,
        // does not.
        unsigned c = p[0] >> 3;
        bool ok = c >= 16 ? (c & 3) == 3 : c >= 12 ? (c & 1) != 0 : (c & 3) != 0;
        if (!ok) {
            PJ_LOG(3, (fl->name, "Warning: discarding unexpected Opus frames, toc: 0x%x", c));
            mark_discarded(fl, s);
            return PJ_SUCCESS;
        }
        pj_bool_t vad = PJ_FALSE;
        if (ko_opus_check_vad_flags(p, f->size, &vad) != PJ_SUCCESS) {
            if (!fl->celt_support) {
                PJ_LOG(3, (fl->name, "Warning: discarding unexpected Celt frames, toc: 0x%x", c));
                mark_discarded(fl, s);
                return PJ_SUCCESS;
            }
            // Without voice flags there is no ground for dropping the frame here. It is marked,
            // leaves the effective size and is handed out by get_frame4 with its own type;
            // pjmedia_jbuf_note_dropped_frame settles the counts later. The separate status tells
            // the caller that nothing has been dropped yet.
            fl->types[s] = PJMEDIA_JB_CELT_FRAME;
            ++fl->discarded;
            return PJ_EPENDING;
        }
        if (!vad) {
            mark_discarded(fl, s);
            return PJ_SUCCESS;
        }
    }
    // Reached when each held slot is either marked already, protected or speech; discard_histogram
    // then decides whether speech may go.
    return PJ_ENOTFOUND;
}

void framelist_discard_missing(jb_framelist *fl)
{
    // Takes gaps out of the effective size, so they are skipped at the head instead of being
    // played as losses.
    for (unsigned i = 0; i < fl->size; ++i) {
        unsigned s = slot_of(fl, i);
        pj_uint32_t t = fl->types[s];
        if (t != PJMEDIA_JB_NORMAL_FRAME && t != PJMEDIA_JB_CELT_FRAME &&
            t != PJMEDIA_JB_DISCARDED_FRAME)
            mark_discarded(fl, s);
    }
}

/* Level calculation: the burst statistics and the effective level. */
void calc_level(pjmedia_jbuf *jb)
{
    int cap80 = (int)(4 * jb->capacity / 5);
    pj_math_stat_update(&jb->burst, jb->level);
    pj_math_stat_update(&jb->burst_r, jb->level);
    if (jb->level > jb->max_level)
        jb->max_level = jb->level;
    if (jb->level < jb->eff_level) {
        // The level has to stay below the effective one for 21 bursts running before it comes
        // down; one burst that is not lower starts the count again.
        if (++jb->stable_count > 20) {
            // Falls by a third of the way towards the largest burst seen, and by at least 1. From
            // 12 with a largest burst of 6 the drop is 2, giving 10.
            int drop = (jb->eff_level - jb->max_level) / 3;
            jb->eff_level -= drop > 1 ? drop : 1;
            if (jb->init_prefetch) {
                int p = jb->eff_level > jb->min_prefetch ? jb->eff_level : jb->min_prefetch;
                jb->prefetch = p < jb->max_prefetch ? p : jb->max_prefetch;
            }
            jb->max_level = 0;
            jb->stable_count = 0;
        }
    } else if (jb->level > jb->eff_level) {
        // Growth needs no waiting: one larger burst lifts the effective level at once, up to four
        // fifths of the capacity. Too small a buffer is heard immediately, while too large a one
        // only adds delay.
        jb->eff_level = jb->max_level < cap80 ? jb->max_level : cap80;
        if (jb->init_prefetch) {
            int p = jb->eff_level < jb->max_prefetch ? jb->eff_level : jb->max_prefetch;
            jb->prefetch = p > jb->min_prefetch ? p : jb->min_prefetch;
        }
        jb->stable_count = 0;
    } else {
        jb->stable_count = 0;
    }
}

void hist_sample(pjmedia_jbuf *jb, pj_uint32_t d, bool put)
{
    jb_framelist *fl = &jb->fl;
    unsigned cap = fl->max_count;
    int cap80 = (int)(4 * cap / 5);
    pj_uint32_t *h = put ? fl->put_hist : fl->get_hist;
    pj_uint64_t &sum = put ? fl->put_sum : fl->get_sum;
    // A delay at or past the capacity counts in bin 0. That is where a frame ahead of its time
    // ends up, because the unsigned lateness worked out in jbuf_update_put wraps to a huge number.
    if (d >= cap)
        d = 0;
    // Samples weigh by the time they stand for: a 20 ms frame adds 64 and a 60 ms frame 192.
    const pj_uint32_t add = fl->ptime * kHistUnit / 20;
    unsigned &top = put ? fl->put_top : fl->get_top;
    h[d] += add;
    sum += add;
    // The bound lets the scaling below stop at the last bin that was ever used since the reset.
    if (d >= top)
        top = d + 1;
    // Scaling by 65536 / sum makes old samples lose weight with each pass: with a sum of 65600, a
    // bin of 33000 becomes 32967. The new sum is added up from the rounded bins, so it stays equal
    // to what they hold.
    if (sum > kHistNorm) {
        /* Delays bunch in a few low bins: only those need the division. */
        pj_uint64_t ns = 0;
        for (unsigned i = 0; i < top; ++i) {
            if (!h[i])
                continue;
            h[i] = (pj_uint32_t)((pj_uint64_t)h[i] * kHistNorm / sum);
            ns += h[i];
        }
        sum = ns;
    }
    // Finds the lowest bin at which the running count reaches the percentile. With a percentile of
    // 95 and a sum of 1000, that is where the count reaches 950.
    pj_uint64_t want = (pj_uint64_t)fl->percentile * sum / 100;
    pj_uint64_t run = 0;
    unsigned i = 0;
    for (; i < cap; ++i) {
        run += h[i];
        if (run >= want)
            break;
    }
    if (i == cap)
        i = cap - 1;
    // One frame more than the delay found, limited to four fifths of the capacity.
    int target = (int)i + 1 < cap80 ? (int)i + 1 : cap80;
    if (put)
        fl->put_target = target;
    else
        fl->get_target = target;
    // The worse of the two directions decides, with one frame of margin. If puts need 3 frames and
    // gets 2, m is 4; the minimum delay is added to that.
    int m = (fl->put_target > fl->get_target ? fl->put_target : fl->get_target) + 1;
    int a = fl->min_delay + m < (int)cap ? fl->min_delay + m : (int)cap;
    int e = elastic_level(fl);
    // The target never lies below the level that out-of-order frames need.
    fl->level_target = a > e ? a : e;

    if (fl->pk_num == 0 || !fl->pk_entries)
        return;
    pj_uint32_t now = (pj_uint32_t)now_ms(jb);
    if (put) {
        pj_uint32_t r = now - fl->pk_last;
        // A put counts as a peak when its delay exceeds the ordinary target by more than the
        // threshold.
        bool peak = (int)d > (int)fl->pk_threshold + m;
        if (peak && (r < fl->pk_max_period || fl->pk_count == 0)) {
            fl->pk_entries[fl->pk_pos] = d;
            fl->pk_pos = (pj_uint8_t)((fl->pk_pos + 1) % fl->pk_num);
            if (fl->pk_count < fl->pk_num)
                ++fl->pk_count;
            fl->pk_last = now;
            if (r > fl->pk_largest)
                fl->pk_largest = r;
        } else if (peak && r < fl->pk_max_hold) {
            // The peak came too late to belong to the series but before the hold time ran out, so
            // it keeps the recorded ones alive without joining them.
            fl->pk_last = now;
        } else if (fl->pk_count > 0 && r >= fl->pk_max_hold) {
            // No peak for the whole hold time: the series is over and its delays no longer apply.
            peaks_forget(fl);
        }
    }
    if (fl->pk_count >= fl->pk_trigger && fl->pk_count > 0 &&
        (pj_uint64_t)(now - fl->pk_last) <= 2ull * fl->pk_largest) {
        // The recorded delays are combined according to pk_agg: 0 takes the largest, 1 the
        // smallest, 2 the mean. This runs while the last peak is no older than twice the longest
        // interval between peaks.
        pj_uint64_t agg = fl->pk_entries[0];
        pj_uint64_t total = 0;
        for (unsigned k = 0; k < fl->pk_count; ++k) {
            pj_uint32_t v = fl->pk_entries[k];
            total += v;
            if (fl->pk_agg == 0 && v > agg)
                agg = v;
            if (fl->pk_agg == 1 && v < agg)
                agg = v;
        }
        if (fl->pk_agg == 2)
            agg = total / fl->pk_count;
        int ag = agg < cap ? (int)agg : (int)cap;
        // Peaks can only raise the target, not lower it.
        if (ag > fl->level_target)
            fl->level_target = ag;
    }
}

void discard_static(pjmedia_jbuf *jb)
{
    jb_framelist *fl = &jb->fl;
    int b = jb->eff_level > jb->level ? jb->eff_level : jb->level;
    // Drops only when more than twice the level is held, which leaves room for one whole burst on
    // top of the usual one.
    if (eff_size(jb) <= 2 * b)
        return;
    // The list may have been restarted or renumbered to lower numbers; without this the distance
    // below would stay negative and stop all discarding.
    if (jb->last_discard_seq > fl->origin)
        jb->last_discard_seq = fl->origin;
    if (fl->origin - jb->last_discard_seq >= jb->min_shrink_gap) {
        // Removes the head outright, whatever it holds, while the other algorithms mark a slot
        // they have chosen.
        jb->discard += remove_head(fl, 1);
        jb->last_discard_seq = fl->origin;
    }
}

void discard_progressive(pjmedia_jbuf *jb)
{
    jb_framelist *fl = &jb->fl;
    int b = jb->eff_level > jb->level ? jb->eff_level : jb->level;
    int n = eff_size(jb);
    if (b >= n) {
        jb->discard_gap = 0;
        return;
    }
    // The time allowed for shedding the excess grows in a line from 2 s at a level of 1 to 10 s at
    // 100. Level 34 gives 264000 / 99 + 2000 = 4666 ms.
    int t_ms = b <= 1 ? 2000 : b >= 100 ? 10000 : (8000 * b - 8000) / 99 + 2000;
    // The more frames there are to shed, the closer the discards: 4666 ms with 2 frames too many
    // of 20 ms each gives one per 116 frames. The return above guarantees that n - b is at least
    // 1.
    int gap = t_ms / (n - b) / (int)fl->ptime;
    int last = fl->origin + (int)fl->size - 1;
    // A new series of discards, or numbers that went back, starts counting from the newest frame,
    // so the first one comes a full gap later.
    if (jb->discard_gap == 0 || last < jb->last_discard_seq)
        jb->last_discard_seq = last;
    jb->discard_gap = gap > jb->min_shrink_gap ? gap : jb->min_shrink_gap;
    int h = jb->last_discard_seq + jb->discard_gap;
    if (last >= h) {
        (void)framelist_discard_droppable(jb);
        // Moves on even when no slot could be dropped, so a run of speech is not searched again on
        // each put.
        jb->last_discard_seq = h > fl->origin ? h : fl->origin;
    }
}

void discard_histogram(pjmedia_jbuf *jb)
{
    jb_framelist *fl = &jb->fl;
    int e = elastic_level(fl);
    int bound = e > fl->level_target ? e : fl->level_target;
    // At least 200 ms must lie between two discards, so losses are spread out instead of
    // clustering.
    if (eff_size(jb) <= bound || ms_since(jb, jb->last_hist_discard) < 200)
        return;
    pj_status_t st = framelist_discard_droppable(jb);
    // Only a real discard starts the 200 ms. A frame left pending starts it when
    // pjmedia_jbuf_note_dropped_frame reports it dropped.
    if (st == PJ_SUCCESS)
        jb->last_hist_discard = now_ms(jb);
    else if (st == PJ_ENOTFOUND && jb->discard_speech) {
        /* The head frame: the first one not discarded already. */
        for (unsigned i = 0; i < fl->size; ++i) {
            if (fl->types[slot_of(fl, i)] != PJMEDIA_JB_DISCARDED_FRAME) {
                (void)framelist_discard(jb, fl->origin + (int)i);
                break;
            }
        }
    }
}

void run_discard(pjmedia_jbuf *jb, bool after_put)
{
    switch (jb->discard_algo) {
    case PJMEDIA_JB_DISCARD_STATIC:
        discard_static(jb);
        break;
    case PJMEDIA_JB_DISCARD_PROGRESSIVE:
        // This algorithm measures its gap by the newest sequence number, which moves with puts
        // alone.
        if (after_put)
            discard_progressive(jb);
        break;
    case PJMEDIA_JB_DISCARD_HISTOGRAM:
    case PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT:
        discard_histogram(jb);
        break;
    default:
        break;
    }
}

/* The put bookkeeping after a primary frame of RTP timestamp ts. */
void jbuf_update_put(pjmedia_jbuf *jb, pj_uint32_t ts)
{
    // The first put after a get opens a new burst. The put has already raised the level, so it is
    // zeroed here: after three puts it stands at 2 and the following get makes it 3, the size of
    // the burst.
    if (jb->last_op != OP_PUT) {
        jb->last_op = OP_PUT;
        jb->level = 0;
        if (jb->status == STATUS_INIT) {
            ++jb->init_cycles;
            return;
        }
    }
    pj_uint64_t now = now_ms(jb);
    unsigned ptime = jb->ptime;
    if (jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM ||
        jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT) {
        // Samples how many frame lengths have passed since the last get; a put long after it shows
        // that the supply ran late.
        if (jb->last_get) {
            pj_uint64_t ms = ms_since(jb, jb->last_get);
            if (ms > 0)
                hist_sample(jb, (pj_uint32_t)(ms / ptime), true);
        }
    }
    if (jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT) {
        if (jb->has_put_ts) {
            pj_uint32_t ms = (pj_uint32_t)ms_since(jb, jb->last_put);
            // Lateness is the elapsed time in samples less the advance of the timestamp. At 48
            // samples per ms, 60 ms for an advance of 960 gives 2880 - 960 = 1920, or 2 frames of
            // 20 ms.
            pj_uint32_t v = jb->samples_per_ms * ms - (ts - jb->last_put_ts);
            hist_sample(jb, v / (ptime * jb->samples_per_ms), false);
        }
        jb->last_put_ts = ts;
        jb->has_put_ts = PJ_TRUE;
    }
    jb->last_put = now;
    if (jb->status == STATUS_PROCESSING)
        run_discard(jb, true);
}

void count_empty(pjmedia_jbuf *jb)
{
    ++jb->empty;
    if (jb->pip)
        ++jb->empty_pip;
}

} // namespace

PJ_DEF(int) pjmedia_jbuf_seq_diff(int start, int end)
{
    // Works on 16-bit sequence numbers. Up to 299 behind is read as negative and the rest as
    // ahead: from 65534 to 2 is 4, from 10 to 5 is -5. Being lopsided, it accepts long jumps
    // forward and treats only recent numbers as old.
    int d = (int)((unsigned)(end - start) & 0xFFFFu);
    return d >= 65237 ? d - 65536 : d;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_create(pj_pool_t *pool, const char *name, unsigned frame_size,
                                        unsigned ptime, unsigned clock_rate, unsigned capacity,
                                        float hist_percentile, int disorder_max,
                                        unsigned disorder_interval_s, float disorder_percentile,
                                        int min_elastic, float elastic_ratio,
                                        int max_playout_dist, pj_bool_t video,
                                        pj_bool_t celt_support, pj_bool_t fec_lookahead,
                                        pjmedia_jbuf **out)
{
    if (out)
        *out = nullptr;
    if (!pool || !out)
        return PJ_EINVAL;
    // These values are divisors or array sizes further on. A clock rate under 1000 would give 0
    // samples per millisecond.
    if (frame_size == 0 || ptime == 0 || capacity == 0 || clock_rate < 1000) {
        PJ_LOG(1, ("jbuf", "pjmedia_jbuf_create refused: frame size %u, ptime %u, capacity "
                           "%u, clock rate %u", frame_size, ptime, capacity, clock_rate));
        return PJ_EINVAL;
    }
    pjmedia_jbuf *jb = PJ_POOL_ZALLOC_T(pool, pjmedia_jbuf);
    if (!jb)
        return PJ_ENOMEM;
    // Copied because the frame list keeps a pointer to this array for its log lines.
    snprintf(jb->name, sizeof(jb->name), "%s", name ? name : "jbuf");
    PJ_LOG(3, (jb->name, "pjmedia_jbuf_create for video %d, frame size %d, max_count %d, "
                         "ptime %dms", (int)video, (int)frame_size, (int)capacity, (int)ptime));
    // Without disorder handling there is no threshold to stretch, so the margin must be 0 too, or
    // elastic_level would hold back frames for nothing.
    if (disorder_max < 1) {
        min_elastic = 0;
        elastic_ratio = 0;
    }
    if (video) {
        celt_support = PJ_FALSE;
        fec_lookahead = PJ_FALSE;
    }
    jb_framelist *fl = &jb->fl;
    fl->ptime = ptime;
    fl->frame_size = frame_size;
    fl->max_count = capacity;
    // The arrays come from the caller's pool and are not freed one by one; after a failure, what
    // was obtained stays there until the pool goes.
    fl->content = static_cast<pj_uint8_t *>(pj_pool_calloc(pool, capacity, frame_size));
    fl->types = static_cast<pj_uint32_t *>(pj_pool_calloc(pool, capacity, sizeof(pj_uint32_t)));
    fl->frames =
        static_cast<pjmedia_frame *>(pj_pool_calloc(pool, capacity, sizeof(pjmedia_frame)));
    fl->arrival = static_cast<pj_uint64_t *>(pj_pool_calloc(pool, capacity, sizeof(pj_uint64_t)));
    fl->get_hist = static_cast<pj_uint32_t *>(pj_pool_calloc(pool, capacity, sizeof(pj_uint32_t)));
    fl->put_hist = static_cast<pj_uint32_t *>(pj_pool_calloc(pool, capacity, sizeof(pj_uint32_t)));
    if (!fl->content || !fl->types || !fl->frames || !fl->arrival || !fl->get_hist ||
        !fl->put_hist)
        return PJ_ENOMEM;
    // Limited before the conversion, since a value outside the range of 8 bits would not convert
    // to anything meaningful.
    float pct = hist_percentile < 0 ? 0 : hist_percentile > 100 ? 100 : hist_percentile;
    fl->percentile = (pj_uint8_t)pct;
    // Given in units of 20 ms and stored in frames: 3 units at a ptime of 60 make 1 frame.
    fl->disorder_min = min_elastic * 20 / (int)ptime;
    fl->elastic_ratio = elastic_ratio;
    fl->name = jb->name;
    fl->video = video;
    fl->celt_support = celt_support;
    // Set here because framelist_reset does not touch it.
    fl->highest = kNoOrigin;
    framelist_reset(fl);
    if (clock_rate % 1000)
        PJ_LOG(1, (jb->name, "pjmedia_jbuf_create clock rate %u not divisible by 1000",
                   clock_rate));

    jb->frame_size = frame_size;
    jb->ptime = ptime;
    jb->samples_per_ms = clock_rate / 1000;
    jb->capacity = capacity;
    jb->video = video;
    jb->min_prefetch = 0;
    jb->max_prefetch = (int)(4 * capacity / 5);
    // The longest burst taken seriously is one second of frames or three quarters of the capacity,
    // whichever is more. With 20 ms and 100 slots that is 75.
    int b1 = (int)(1000 / ptime), b2 = (int)(3 * capacity / 4);
    jb->max_burst = b1 > b2 ? b1 : b2;
    jb->min_shrink_gap = (int)(200 / ptime);
    jb->disorder_max = disorder_max > 0 ? disorder_max * 20 / (int)ptime : disorder_max;
    jb->disorder_interval = (int)(disorder_interval_s * 1000 / ptime);
    jb->disorder_percentile = disorder_percentile;
    jb->max_playout_dist = max_playout_dist > 0 ? max_playout_dist * 20 / (int)ptime : 0;
    /* An emptied list must move its origin next to a far frame, else a put
     * that makes room never ends: keep these below the capacity. */
    int cap = (int)capacity;
    // For example, 10 slots with a maximum of 5 are brought down to 4, since twice 4 still fits
    // below 10.
    if (jb->disorder_max > 0 && 2 * jb->disorder_max >= cap) {
        PJ_LOG(2, (jb->name, "pjmedia_jbuf_create disorder maximum %d clamped to %d",
                   jb->disorder_max, (cap - 1) / 2));
        jb->disorder_max = (cap - 1) / 2;
    }
    if (jb->max_playout_dist >= cap) {
        PJ_LOG(2, (jb->name, "pjmedia_jbuf_create playout distance %d clamped to %d",
                   jb->max_playout_dist, cap - 1));
        jb->max_playout_dist = cap - 1;
    }
    jb->celt_support = celt_support;
    jb->fec_lookahead = fec_lookahead;
    jb->stretch_armed = PJ_TRUE;
    int p = (int)(300 / ptime);
    // Starts with 300 ms, which is 15 frames of 20 ms, within the upper limit. This must be set
    // before the reset that follows, which derives from it whether the buffer begins by
    // prefetching.
    jb->prefetch = p < jb->max_prefetch ? p : jb->max_prefetch;
    pj_math_stat_init(&jb->delay);
    pj_math_stat_init(&jb->delay_r);
    pj_math_stat_init(&jb->uniform);
    pj_math_stat_init(&jb->uniform_r);
    pj_math_stat_init(&jb->burst);
    pj_math_stat_init(&jb->burst_r);
    jb->discard_algo = PJMEDIA_JB_DISCARD_PROGRESSIVE;
    pj_timestamp f;
    jb->ticks_per_ms = 1;
    if (pj_get_timestamp_freq(&f) == PJ_SUCCESS && f.u64 >= 1000)
        jb->ticks_per_ms = f.u64 / 1000;
    (void)pjmedia_jbuf_reset(jb);
    *out = jb;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_clock(pjmedia_jbuf *jb, pjmedia_jbuf_clock_func *func,
                                           void *user, pj_uint64_t ticks_per_sec)
{
    if (!jb)
        return PJ_EINVAL;
    if (!func) {
        pj_timestamp f;
        jb->clock = nullptr;
        jb->clock_user = nullptr;
        jb->ticks_per_ms = 1;
        if (pj_get_timestamp_freq(&f) == PJ_SUCCESS && f.u64 >= 1000)
            jb->ticks_per_ms = f.u64 / 1000;
        return PJ_SUCCESS;
    }
    // Slower clocks would give 0 ticks per millisecond, and the conversion divides by that. Times
    // already stored are not converted, so a clock belongs in place before the first frame.
    if (ticks_per_sec < 1000)
        return PJ_EINVAL;
    jb->clock = func;
    jb->clock_user = user;
    jb->ticks_per_ms = ticks_per_sec / 1000;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_put_frame3(pjmedia_jbuf *jb, int seq,
                                            const pjmedia_frame *frame, pj_bool_t no_disorder)
{
    if (!jb || !frame)
        return PJ_EINVAL;
    jb_framelist *fl = &jb->fl;
    int old_eff = eff_size(jb);
    // A local copy, so that limiting the size does not change the caller's frame.
    pjmedia_frame f = *frame;
    if (f.size > jb->frame_size)
        f.size = jb->frame_size;
    if (f.size && !f.buf)
        return PJ_EINVAL;
    // Switched off for this one put by zeroing the setting, and put back after the loop. A return
    // between the two would leave it off for good.
    int saved_max = jb->disorder_max;
    if (no_disorder)
        jb->disorder_max = 0;
    pj_status_t st = framelist_put_at(jb, seq, &f, PJMEDIA_JB_NORMAL_FRAME);
    for (int tries = 0; st == PJ_ETOOMANY; ++tries) {
        if (tries == kPutRetries) {
            /* The list could not make room: start over at this frame. */
            PJ_LOG(3, (jb->name, "pjmedia_jbuf_put_frame3 seq %d: no room after %d tries, "
                                 "list reset", seq, tries));
            // Resetting and starting at this frame makes the next try fit, so the loop ends.
            framelist_reset(fl);
            fl->origin = fl->highest = seq;
        } else {
            // Removes just enough for the frame to take the last slot. With 10 slots, origin 100
            // and seq 112, n is 3: the origin becomes 103 and the distance 9. If that empties the
            // list, the next try may move the origin instead.
            int n = seq - (int)fl->max_count - fl->origin + 1;
            if (n > 0)
                jb->discard += remove_head(fl, (unsigned)n);
        }
        st = framelist_put_at(jb, seq, &f, PJMEDIA_JB_NORMAL_FRAME);
    }
    jb->disorder_max = saved_max;
    // A put brings the playout position back to the head, so only gets made after it count as time
    // passed.
    fl->reference = fl->origin;
    if (st == PJ_SUCCESS) {
        int new_eff = eff_size(jb);
        // Playout resumes as soon as enough frames are there.
        if (jb->prefetching && new_eff >= jb->prefetch)
            jb->prefetching = PJ_FALSE;
        // Grows by the slots the frame added, including a gap it opened, and by at least 1 when it
        // filled a hole.
        jb->level += new_eff > old_eff ? new_eff - old_eff : 1;
        // Frames with a lower bit_info are stored but say nothing about arrival timing, so they
        // stay out of the burst and delay statistics.
        if (f.bit_info >= 4)
            jbuf_update_put(jb, f.timestamp.u32.lo);
    } else if (st != PJ_EIGNORED) {
        ++jb->discard;
    }
    ++jb->puts;
    return st;
}

PJ_DEF(pj_status_t) jbuf_update_get(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    // The run of puts is measured here, on the first get after it; gets in a row only raise the
    // level until the next put zeroes it.
    ++jb->level;
    if (jb->last_op != OP_GET) {
        jb->last_op = OP_GET;
        if (jb->status == STATUS_INIT) {
            ++jb->init_cycles;
            // The first turns come while both sides are still starting up, so their burst sizes
            // are thrown away.
            if (jb->init_cycles < 10) {
                ++jb->gets;
                jb->level = 0;
                return PJ_SUCCESS;
            }
            jb->status = STATUS_PROCESSING;
            if (jb->level > jb->max_burst)
                jb->level = jb->max_burst;
        }
        // A burst longer than the limit looks like the end of a stall, not like normal delivery,
        // and is left out of the statistics.
        if (jb->level <= jb->max_burst)
            calc_level(jb);
        jb->level = 0;
    }
    if (jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM) {
        // The put time stays 0 until there has been a put, so no delay is sampled before that. The
        // get time stored below is what the next put measures itself against.
        if (jb->last_put)
            hist_sample(jb, (pj_uint32_t)(ms_since(jb, jb->last_put) / jb->ptime), false);
        jb->last_get = now_ms(jb);
    } else if (jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT) {
        jb->last_get = now_ms(jb);
    }
    if (jb->status == STATUS_PROCESSING)
        run_discard(jb, false);
    ++jb->gets;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) get_frame4(pjmedia_jbuf *jb, pjmedia_frame *frame, pj_uint8_t *type,
                               int *seq)
{
    if (!jb || !frame || !type)
        return PJ_EINVAL;
    jb_framelist *fl = &jb->fl;
    // Saved because copying a slot's header into the caller's frame overwrites its buffer and
    // capacity, which then have to be restored before any bytes are copied.
    void *const buf = frame->buf;
    const pj_size_t cap = frame->capacity;
    pj_uint32_t t = PJMEDIA_JB_MISSING_FRAME;
    bool waited = false;
    int out_seq = fl->origin;
    // Counts this get as playout time even when no frame is taken; framelist_put_at uses it to
    // place the first frame after an empty spell.
    ++fl->reference;
    frame->inband_fec = 0;

    // While filling up, nothing is taken from the list, but the get is still counted.
    if (jb->prefetching) {
        t = PJMEDIA_JB_ZERO_PREFETCH_FRAME;
        frame->size = 0;
        count_empty(jb);
        goto bookkeeping;
    }

    if (jb->stretch) {
        bool stretched = false;
        // When too little is held, a head frame without voice is handed out while it stays in the
        // list, so it is played twice and the buffer gains one frame of time.
        if (eff_size(jb) <= fl->level_target && fl->size > 0) {
            unsigned s = fl->head;
            const pjmedia_frame *h = &fl->frames[s];
            pj_bool_t vad = PJ_TRUE;
            if (fl->types[s] == PJMEDIA_JB_NORMAL_FRAME && jb->stretch_armed &&
                ko_opus_check_vad_flags(static_cast<const pj_uint8_t *>(h->buf), h->size,
                                        &vad) == PJ_SUCCESS &&
                !vad) {
                jb->stretch_armed = PJ_FALSE;
                *frame = *h;
                frame->buf = buf;
                frame->capacity = cap;
                copy_out(jb->name, frame, h->buf, h->size);
                frame->inband_fec = 0;
                ++jb->stretched;
                *type = PJMEDIA_JB_NORMAL_FRAME;
                if (seq)
                    *seq = fl->origin;
                stretched = true;
            }
        }
        // A repeat returns before the bookkeeping: it adds nothing to the get count, the level or
        // the histograms.
        if (stretched)
            return PJ_SUCCESS;
        jb->stretch_armed = PJ_TRUE;
    }

    if (!jb->video && jb->disorder_max > 0) {
        pj_uint8_t ht = PJMEDIA_JB_ZERO_EMPTY_FRAME;
        (void)pjmedia_jbuf_peek_frame_info(jb, 0, nullptr, &ht, nullptr);
        int e = elastic_level(fl);
        int w = fl->highest - fl->origin;
        bool head_ok = ht == PJMEDIA_JB_NORMAL_FRAME || ht == PJMEDIA_JB_CELT_FRAME;
        // A missing head is waited for while the newest frame is no farther ahead than the
        // threshold. Once waiting, it goes on up to the higher elastic level. With a threshold of
        // 2 and an elastic level of 5, waiting begins at w = 2 and ends at 6, so it does not flip
        // on and off with each frame.
        if ((!head_ok && w <= fl->disorder_thr) || (jb->disorder_wait && w <= e)) {
            t = PJMEDIA_JB_MISSING_FRAME;
            frame->size = 0;
            frame->bit_info = 0;
            count_empty(jb);
            jb->disorder_wait = PJ_TRUE;
            waited = true;
            goto bookkeeping;
        }
        if (jb->disorder_wait && w > e)
            jb->disorder_wait = PJ_FALSE;
    }

    // Discarded frames are passed over without being returned, which is how dropping them shortens
    // the delay.
    while (fl->size > 0 && fl->types[fl->head] == PJMEDIA_JB_DISCARDED_FRAME)
        (void)remove_head(fl, 1);
    if (fl->size == 0) {
        if (buf && cap) {
            pj_size_t z = jb->frame_size < cap ? jb->frame_size : cap;
            memset(buf, 0, z);
        }
        // Running dry starts a new fill-up phase, unless the prefetch is 0; then the next frame is
        // played as soon as it arrives.
        if (jb->prefetch)
            jb->prefetching = PJ_TRUE;
        t = PJMEDIA_JB_ZERO_EMPTY_FRAME;
        frame->size = 0;
        frame->bit_info = 0;
        count_empty(jb);
    } else {
        unsigned s = fl->head;
        pj_uint32_t st = fl->types[s];
        out_seq = fl->origin;
        if (st == PJMEDIA_JB_NORMAL_FRAME || st == PJMEDIA_JB_CELT_FRAME) {
            const pjmedia_frame *h = &fl->frames[s];
            *frame = *h;
            frame->buf = buf;
            frame->capacity = cap;
            frame->inband_fec = 0;
            /* The slot's size covers a kept older payload behind the frame;
             * bytes past it are no frame's. */
            copy_out(jb->name, frame, h->buf, h->buf ? h->size : 0);
            if (st == PJMEDIA_JB_CELT_FRAME) {
                // Counted until pjmedia_jbuf_note_dropped_frame takes it off again.
                ++jb->celt_pending;
                t = PJMEDIA_JB_CELT_FRAME;
            } else {
                t = jb->celt_pending > 0 ? PJMEDIA_JB_CELT_FRAME : PJMEDIA_JB_NORMAL_FRAME;
            }
        } else {
            t = PJMEDIA_JB_MISSING_FRAME;
            frame->size = 0;
            frame->bit_info = 0;
            ++jb->lost;
            if (jb->pip)
                ++jb->lost_pip;
        }
        // Done here and not with remove_head, because a CELT slot has to stay in the discarded
        // count until its fate is reported.
        clear_slot(fl, s);
        ++fl->origin;
        --fl->size;
        fl->head = (fl->head + 1) % fl->max_count;
        fl->reference = fl->origin;
        if (jb->last_op == OP_PUT) {
            // Sampled on the first get after a put. The frame just taken is included: with 3 left
            // at 20 ms the delay is 80 ms.
            int d = (int)jb->ptime * (eff_size(jb) + 1);
            pj_math_stat_update(&jb->delay, d);
            pj_math_stat_update(&jb->delay_r, d);
        }
    }

bookkeeping:
    // For a CELT result the level, the get count and the discarding are left undone here; they run
    // only when jbuf_update_get is called separately.
    if (t != PJMEDIA_JB_CELT_FRAME)
        (void)jbuf_update_get(jb);
    // The next packet may carry a low-rate copy of the lost frame. It is copied and flagged as FEC
    // but stays in the list, so the following get still returns it in its own right. A get that
    // chose to wait is left out, as its frame may yet come.
    if (t == PJMEDIA_JB_MISSING_FRAME && jb->fec_lookahead && !waited && eff_size(jb) != 0 &&
        fl->size > 0) {
        unsigned s = fl->head;
        const pjmedia_frame *h = &fl->frames[s];
        if (fl->types[s] == PJMEDIA_JB_NORMAL_FRAME && h->bit_info == 4 &&
            ko_opus_packet_has_fec(static_cast<const pj_uint8_t *>(h->buf), h->size)) {
            copy_out(jb->name, frame, h->buf, h->size);
            frame->bit_info = h->bit_info;
            frame->timestamp = h->timestamp;
            frame->inband_fec = 1;
            t = PJMEDIA_JB_NORMAL_FRAME;
            PJ_LOG(4, (jb->name, "get_frame4(): Missing frame, found next frame with FEC"));
        }
    }
    *type = (pj_uint8_t)t;
    if (seq)
        *seq = out_seq;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_get_frame3(pjmedia_jbuf *jb, void *buf, pj_size_t size,
                                            pj_size_t *out_size, pj_uint8_t *type,
                                            pj_uint32_t *bit_info, pj_uint32_t *ts, int *seq)
{
    if (!jb || !type)
        return PJ_EINVAL;
    pjmedia_frame f;
    memset(&f, 0, sizeof(f));
    f.buf = buf;
    // A null buffer counts as no room, so the frame is taken from the list but none of its bytes
    // are copied.
    f.capacity = buf ? size : 0;
    pj_status_t st = get_frame4(jb, &f, type, seq);
    if (out_size)
        *out_size = f.size;
    if (bit_info)
        *bit_info = f.bit_info;
    if (ts)
        *ts = f.timestamp.u32.lo;
    return st;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_peek_frame_info(const pjmedia_jbuf *jb, unsigned offset,
                                                 pjmedia_frame *out, pj_uint8_t *type,
                                                 int *seq)
{
    if (!jb)
        return PJ_EINVAL;
    const jb_framelist *fl = &jb->fl;
    unsigned k = 0;
    for (unsigned i = 0; i < fl->size; ++i) {
        unsigned s = slot_of(fl, i);
        // Discarded slots are passed over without using up the offset, so offset 0 is the first
        // frame still to be played.
        if (fl->types[s] == PJMEDIA_JB_DISCARDED_FRAME)
            continue;
        if (k++ != offset)
            continue;
        bool normal = fl->types[s] == PJMEDIA_JB_NORMAL_FRAME;
        if (out) {
            // The copied header points at the slot's own bytes, which hold this frame only until
            // the slot leaves the list or is filled again.
            if (normal)
                *out = fl->frames[s];
            else
                memset(out, 0, sizeof(*out));
        }
        if (type)
            *type = normal ? PJMEDIA_JB_NORMAL_FRAME : PJMEDIA_JB_MISSING_FRAME;
        if (seq)
            *seq = fl->origin + (int)offset;
        return PJ_SUCCESS;
    }
    if (out)
        memset(out, 0, sizeof(*out));
    // An offset past the end is no error: the type tells the caller that nothing is there.
    if (type)
        *type = PJMEDIA_JB_ZERO_EMPTY_FRAME;
    if (seq)
        *seq = fl->origin + (int)offset;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_peek_frame(const pjmedia_jbuf *jb, unsigned offset,
                                            const void **buf, pj_size_t *size,
                                            pj_uint8_t *type, pj_uint32_t *bit_info,
                                            pj_uint32_t *ts, int *seq, pj_timestamp *arrival)
{
    if (!jb)
        return PJ_EINVAL;
    const jb_framelist *fl = &jb->fl;
    pjmedia_frame f;
    pj_uint8_t t = 0;
    (void)pjmedia_jbuf_peek_frame_info(jb, offset, &f, &t, seq);
    if (buf)
        *buf = f.buf;
    if (size)
        *size = f.size;
    if (type)
        *type = t;
    if (bit_info)
        *bit_info = f.bit_info;
    if (ts)
        *ts = f.timestamp.u32.lo;
    if (arrival) {
        // The header has no arrival time, so the same walk is done again to find the slot. The
        // result is in clock ticks, and 0 when the offset lies past the end.
        arrival->u64 = 0;
        unsigned k = 0;
        for (unsigned i = 0; i < fl->size; ++i) {
            unsigned s = slot_of(fl, i);
            if (fl->types[s] == PJMEDIA_JB_DISCARDED_FRAME)
                continue;
            if (k++ == offset) {
                arrival->u64 = fl->arrival[s];
                break;
            }
        }
    }
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_jbuf_remove_frame(pjmedia_jbuf *jb, unsigned n)
{
    if (!jb)
        return 0;
    jb_framelist *fl = &jb->fl;
    unsigned removed = 0;
    while (removed < n && fl->size > 0) {
        bool discarded = fl->types[fl->head] == PJMEDIA_JB_DISCARDED_FRAME;
        (void)remove_head(fl, 1);
        // Discarded slots go along without counting towards n, so the result is the number of
        // frames and gaps that playout loses.
        if (!discarded)
            ++removed;
    }
    return removed;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_reset(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    PJ_LOG(3, (jb->name, "pjmedia_jbuf_reset"));
    jb->last_op = OP_NONE;
    jb->level = 0;
    jb->stable_count = 0;
    jb->status = STATUS_INIT;
    jb->discard_gap = 0;
    jb->stretched = 0;
    jb->disorder_wait = PJ_FALSE;
    // A prefetch of 0 means play at once; anything else makes the buffer fill up again first.
    jb->prefetching = jb->prefetch != 0;
    jb->nack_pos = -1;
    framelist_reset(&jb->fl);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_reset_partial(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    jb_framelist *fl = &jb->fl;
    PJ_LOG(3, (jb->name, "pjmedia_jbuf_reset_partial"));
    jb->last_op = OP_NONE;
    jb->level = 0;
    jb->stable_count = 0;
    jb->status = STATUS_INIT;
    // Forgetting both times keeps the pause before this call from being sampled as one huge delay.
    // The held frames, the origin and the disorder threshold are left alone.
    jb->last_put = 0;
    jb->last_get = 0;
    memset(fl->disorder_hist, 0, sizeof(fl->disorder_hist));
    fl->disorder_start = 0;
    memset(fl->get_hist, 0, sizeof(pj_uint32_t) * fl->max_count);
    memset(fl->put_hist, 0, sizeof(pj_uint32_t) * fl->max_count);
    // Cleared with the bins, because hist_sample takes its percentile from these sums.
    fl->get_sum = fl->put_sum = 0;
    fl->get_top = fl->put_top = 0;
    peaks_forget(fl);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_dtx(pjmedia_jbuf *jb, unsigned flags)
{
    if (!jb)
        return PJ_EINVAL;
    if (flags & 1) {
        jb->dtx = PJ_TRUE;
    } else {
        // Only the change from on to off asks for an adjustment, which waits for
        // pjmedia_jbuf_apply_dtx_adjust.
        if (jb->dtx)
            jb->dtx_adjust_pending = PJ_TRUE;
        jb->dtx = PJ_FALSE;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_jbuf_in_dtx(const pjmedia_jbuf *jb) { return jb && jb->dtx; }

PJ_DEF(pj_status_t) pjmedia_jbuf_apply_dtx_adjust(pjmedia_jbuf *jb, int kind)
{
    if (!jb)
        return PJ_EINVAL;
    // Does its work once per end of DTX. Kind 1 empties the buffer, kind 2 keeps the frames and
    // takes the gaps out; any other kind just withdraws the request.
    if (jb->dtx_adjust_pending) {
        if (kind == 1)
            (void)pjmedia_jbuf_reset(jb);
        else if (kind == 2)
            framelist_discard_missing(&jb->fl);
    }
    jb->dtx_adjust_pending = PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_note_dropped_frame(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    // Reports that a frame handed out as CELT was dropped by its receiver. It starts the same 200
    // ms pause as a discard made here.
    jb->last_hist_discard = now_ms(jb);
    ++jb->fl.discard_total;
    /* A reset zeroes the discarded count but not the pending CELT frames:
     * neither may wrap below 0. */
    if (jb->fl.discarded > 0)
        --jb->fl.discarded;
    if (jb->celt_pending > 0)
        --jb->celt_pending;
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_jbuf_get_size(const pjmedia_jbuf *jb) { return jb ? jb->fl.size : 0; }

PJ_DEF(pj_bool_t) pjmedia_jbuf_is_full(const pjmedia_jbuf *jb)
{
    return jb && jb->fl.size == jb->fl.max_count;
}

PJ_DEF(int) pjmedia_jbuf_get_eff_size(pjmedia_jbuf *jb) { return jb ? eff_size(jb) : 0; }

PJ_DEF(pj_status_t) pjmedia_jbuf_set_discard_speech(pjmedia_jbuf *jb, pj_bool_t on)
{
    if (!jb)
        return PJ_EINVAL;
    jb->discard_speech = on ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_stretch(pjmedia_jbuf *jb, int on)
{
    // Takes exactly 0 or 1; other values are refused instead of being read as on.
    if (!jb || (on != 0 && on != 1))
        return PJ_EINVAL;
    jb->stretch = on;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_eff_size_fix(pjmedia_jbuf *jb, pj_bool_t on)
{
    if (!jb)
        return PJ_EINVAL;
    // When on, eff_size recounts a discarded count that has grown beyond the size.
    jb->fl.eff_size_fix = on ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_pip_mode(pjmedia_jbuf *jb, pj_bool_t on)
{
    if (!jb)
        return PJ_EINVAL;
    jb->pip = on ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_reset_pip_stat(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    // Switches the mode off as well as clearing its counters.
    jb->pip = PJ_FALSE;
    jb->lost_pip = 0;
    jb->empty_pip = 0;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_adaptive(pjmedia_jbuf *jb, unsigned prefetch,
                                              unsigned min_prefetch, unsigned max_prefetch)
{
    if (!jb || min_prefetch > max_prefetch || prefetch > max_prefetch ||
        max_prefetch > jb->capacity)
        return PJ_EINVAL;
    PJ_LOG(3, (jb->name, "pjmedia_jbuf_set_adaptive prefetch %d, min_prefetch %d, "
                         "max_prefetch %d", (int)prefetch, (int)min_prefetch, (int)max_prefetch));
    // An initial prefetch of 0 also stops calc_level from adapting the prefetch. The current
    // prefetching state is not touched, so the new value takes effect at the next test.
    jb->init_prefetch = jb->prefetch = (int)prefetch;
    jb->min_prefetch = (int)min_prefetch;
    jb->max_prefetch = (int)max_prefetch;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_discard(pjmedia_jbuf *jb, int algo)
{
    if (!jb || algo < PJMEDIA_JB_DISCARD_NONE || algo > PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT)
        return PJ_EINVAL;
    jb->discard_algo = algo;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_set_min_delay(pjmedia_jbuf *jb, unsigned delay_ms)
{
    if (!jb)
        return PJ_EINVAL;
    jb_framelist *fl = &jb->fl;
    if (jb->ptime == 0)
        return PJ_SUCCESS;
    /* Rounded up in 64 bits: a delay near the top of the range must not
     * wrap to no delay at all. */
    pj_uint64_t frames = ((pj_uint64_t)delay_ms + jb->ptime - 1) / jb->ptime;
    // 50 ms at a ptime of 20 is (50 + 19) / 20 = 3 frames, limited to the capacity.
    unsigned c = frames > jb->capacity ? jb->capacity : (unsigned)frames;
    int prev = fl->min_delay;
    fl->min_delay = (int)c;
    int eff = eff_size(jb);
    if (eff < (int)c) {
        // Keeps the margin that the target had above the former minimum. With a former minimum of
        // 2, a target of 6 and a new minimum of 5, the buffer fills to 5 + 4 = 9. The target
        // itself follows with the next histogram sample.
        int g = fl->level_target < prev ? (int)c : (int)c + (fl->level_target - prev);
        if (g > (int)jb->capacity)
            g = (int)jb->capacity;
        PJ_LOG(3, (jb->name, "pjmedia_jbuf_set_min_delay to %u frames, prefetching %u->%u "
                             "frames", c, (unsigned)eff, (unsigned)g));
        jb->prefetch = g;
        jb->prefetching = PJ_TRUE;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jb_pk(pj_pool_t *pool, pj_uint8_t n, unsigned threshold_ms,
                                  pj_uint8_t trigger, unsigned max_period_ms,
                                  unsigned max_hold_ms, pj_uint8_t agg, pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    // No entries means no tracking, which is not an error; settings from an earlier call stay as
    // they are.
    if (n == 0)
        return PJ_SUCCESS;
    if (!pool)
        return PJ_EINVAL;
    jb_framelist *fl = &jb->fl;
    PJ_LOG(4, (jb->name, "pjmedia_jb_pk: initializing peak tracking"));
    // Each call takes a new array from the pool, which must live as long as the buffer does.
    fl->pk_entries = static_cast<pj_uint32_t *>(pj_pool_calloc(pool, n, sizeof(pj_uint32_t)));
    if (!fl->pk_entries)
        return PJ_ENOMEM;
    fl->pk_num = n;
    // Delays are compared in frames, while the period and hold limits stay in milliseconds.
    fl->pk_threshold = threshold_ms / jb->ptime;
    fl->pk_trigger = trigger;
    fl->pk_max_period = max_period_ms;
    fl->pk_max_hold = max_hold_ms;
    fl->pk_agg = agg;
    // Comes after pk_num is set, since it clears that many entries of the new array.
    peaks_forget(fl);
    return PJ_SUCCESS;
}

namespace {

// Square root of the mean squared deviation, cut to a whole number; no samples give 0.
int stat_dev(const pj_math_stat &s)
{
    if (s.n <= 0)
        return 0;
    return (int)pj_isqrt((unsigned)(s.m2 / s.n));
}

/* The highest bin down: the 100 % cutoff is the highest non-empty bin,
 * the others where the remainder first drops below their share. */
void hist_cutoffs(const pj_uint32_t *h, unsigned n, int out[4])
{
    static const unsigned pct[3] = {99, 95, 50};
    pj_uint64_t total = 0;
    for (unsigned i = 0; i < n; ++i)
        total += h[i];
    out[0] = out[1] = out[2] = out[3] = -1;
    pj_uint64_t rem = total;
    for (int i = (int)n - 1; i >= 0; --i) {
        if (!h[i])
            continue;
        if (out[3] < 0)
            out[3] = i;
        rem -= h[i];
        // With 50, 30 and 20 in bins 0 to 2, taking off bin 2 leaves 80, which is below 99 and 95
        // but not 50. Bin 1 leaves exactly 50, still not below, so the 50 % cutoff is bin 0. An
        // empty histogram leaves -1 throughout.
        for (unsigned k = 0; k < 3; ++k)
            if (out[k] < 0 && rem < total * pct[k] / 100)
                out[k] = i;
    }
}

// Turns frame counts into units of 20 ms, so buffers of different ptime compare: 10 frames of 60
// ms count as 30.
pj_uint32_t scale(pj_uint32_t v, unsigned ptime)
{
    return (pj_uint32_t)((pj_uint64_t)v * ptime / 20);
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_jbuf_get_state(pjmedia_jbuf *jb, pjmedia_jb_state *s)
{
    if (!jb || !s)
        return PJ_EINVAL;
    jb_framelist *fl = &jb->fl;
    memset(s, 0, sizeof(*s));
    s->frame_size = (pj_int32_t)jb->frame_size;
    s->min_prefetch = jb->min_prefetch;
    s->max_prefetch = jb->max_prefetch;
    s->eff_level = jb->eff_level;
    s->prefetch = jb->prefetch;
    s->eff_size = eff_size(jb);
    // The figures come from the copies that pjmedia_jbuf_reset_stat clears, so they cover the time
    // since the last reset; pjmedia_jbuf_summary uses the lifelong ones.
    s->avg_delay = jb->delay_r.mean;
    s->min_delay = jb->delay_r.min;
    s->max_delay = jb->delay_r.max;
    s->last_delay = jb->delay_r.last;
    s->dev_delay = stat_dev(jb->delay_r);
    s->avg_uniform_delay = jb->uniform_r.mean;
    s->min_uniform_delay = jb->uniform_r.min;
    s->max_uniform_delay = jb->uniform_r.max;
    s->last_uniform_delay = jb->uniform_r.last;
    s->dev_uniform_delay = stat_dev(jb->uniform_r);
    s->avg_burst = jb->burst_r.mean;
    s->min_burst = jb->burst_r.min;
    s->max_burst = jb->burst_r.max;
    s->last_burst = jb->burst_r.last;
    s->dev_burst = stat_dev(jb->burst_r);
    s->level_target = fl->level_target;
    s->min_delay_frames = fl->min_delay;
    /* Multiplied first: 10-ms frames must not count as none. */
    s->lost = scale(jb->lost, jb->ptime);
    s->discard = scale(jb->discard, jb->ptime);
    s->empty = scale(jb->empty, jb->ptime);
    s->lost_pip = scale(jb->lost_pip, jb->ptime);
    s->empty_pip = scale(jb->empty_pip, jb->ptime);
    s->discard_total = scale(fl->discard_total, jb->ptime);
    s->stretch = scale(jb->stretched, jb->ptime);
    s->gets = scale(jb->gets, jb->ptime);
    s->puts = scale(jb->puts, jb->ptime);
    if (jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM ||
        jb->discard_algo == PJMEDIA_JB_DISCARD_HISTOGRAM_TRANSIT) {
        pj_uint64_t now = now_ms(jb);
        // At most one such log line in 5 s, however often the state is asked for.
        if (now >= fl->last_cutoff_log + 5000) {
            int g[4], p[4];
            hist_cutoffs(fl->get_hist, fl->max_count, g);
            hist_cutoffs(fl->put_hist, fl->max_count, p);
            PJ_LOG(4, (jb->name, "prob_hist cutoffs (50%%/95%%/99%%/100%%): get: %d/%d/%d/%d, "
                                 "put: %d/%d/%d/%d", g[2], g[1], g[0], g[3], p[2], p[1], p[0],
                       p[3]));
            fl->last_cutoff_log = now;
        }
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_reset_stat(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    // The lifelong statistics beside these are kept for the summary.
    pj_math_stat_init(&jb->delay_r);
    pj_math_stat_init(&jb->uniform_r);
    pj_math_stat_init(&jb->burst_r);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_update_uniform_delay(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    // Sampled whenever the caller asks, unlike the delay taken in get_frame4, which depends on a
    // put having come just before.
    int d = eff_size(jb) * (int)jb->ptime;
    pj_math_stat_update(&jb->uniform, d);
    pj_math_stat_update(&jb->uniform_r, d);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_summary(const pjmedia_jbuf *jb, char *buf, pj_size_t size)
{
    if (!jb || !buf || size == 0)
        return PJ_EINVAL;
    // eff_size may correct the discarded count, so it needs a mutable buffer even for this report.
    pjmedia_jbuf *j = const_cast<pjmedia_jbuf *>(jb);
    int n = snprintf(
        buf, size,
        "JB summary (PJMedia):\n  Config: prefetch (init/min/max)=%d/%d/%d max_frames=%zu "
        "frame_size=%d ms\n  size=%d/eff=%d prefetch=%d level=%d\n  delay (min/max/avg/dev)="
        "%d/%d/%d/%d ms\n  delay_uniform (min/max/avg/dev)=%d/%d/%d/%d ms\n  burst "
        "(min/max/avg/dev)=%d/%d/%d/%d frames\n  lost=%d discard=%d shrink=%d stretch=%d "
        "empty=%d gets=%d puts=%d",
        jb->init_prefetch, jb->min_prefetch, jb->max_prefetch, (size_t)jb->capacity,
        (int)jb->ptime, (int)jb->fl.size, eff_size(j), jb->prefetch, jb->eff_level,
        jb->delay.min, jb->delay.max, jb->delay.mean, stat_dev(jb->delay), jb->uniform.min,
        jb->uniform.max, jb->uniform.mean, stat_dev(jb->uniform), jb->burst.min, jb->burst.max,
        jb->burst.mean, stat_dev(jb->burst), (int)jb->lost, (int)jb->discard,
        (int)jb->fl.discard_total, (int)jb->stretched, (int)jb->empty, (int)jb->gets,
        (int)jb->puts);
    if (n < 0)
        return PJ_EINVAL;
    // snprintf returns the length it wanted. A text that did not fit is cut but still terminated,
    // and the status says so.
    return (pj_size_t)n < size ? PJ_SUCCESS : PJ_ETOOSMALL;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_destroy(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    // Writes the final summary and closes the delay log. The memory belongs to the pool passed to
    // create and is not released here.
    if (3 <= pj_log_get_level()) {
        char text[640];
        (void)pjmedia_jbuf_summary(jb, text, sizeof(text));
        PJ_LOG(3, (jb->name, "%s", text));
    }
    (void)pj_math_stat_log_close(&jb->delay);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_log_delay(pjmedia_jbuf *jb, pj_pool_t *pool, const char *dir)
{
    if (!jb || !pool)
        return PJ_EINVAL;
    if (!dir || !*dir) {
        PJ_LOG(4, ("math.h", "Logging to file failed because no directory given."));
        return PJ_EINVAL;
    }
    static const char kName[] = "ko_log_stream_jb_delay.tmp";
    const size_t len = strlen(dir);
    // The test for an empty directory above makes the last character exist. The joined path only
    // serves the log message; the log itself is opened from directory and name.
    const bool slash = dir[len - 1] == '/';
    // sizeof counts the name's terminator, and the extra byte is for a slash that may have to be
    // added.
    char *path = static_cast<char *>(pj_pool_alloc(pool, len + 1 + sizeof(kName)));
    if (!path)
        return PJ_ENOMEM;
    snprintf(path, len + 1 + sizeof(kName), "%s%s%s", dir, slash ? "" : "/", kName);
    pj_status_t st = pj_math_stat_log_open(&jb->delay, dir, kName);
    if (st != PJ_SUCCESS)
        PJ_LOG(4, ("math.h", "Logging to file failed because could not open %s.", path));
    return st;
}

PJ_DEF(pj_status_t) pjmedia_jbuf_close_delay_log(pjmedia_jbuf *jb)
{
    if (!jb)
        return PJ_EINVAL;
    return pj_math_stat_log_close(&jb->delay);
}

namespace {

pj_uint64_t age_ms(pj_uint64_t now, pj_uint64_t then) { return now > then ? now - then : 0; }

bool received(const jb_framelist *fl, unsigned slot, pj_bool_t primary_only)
{
    // primary_only rejects frames without the 0x04 bit, so a slot filled by a lesser copy counts
    // as a gap.
    return fl->types[slot] == PJMEDIA_JB_NORMAL_FRAME &&
           (!primary_only || (fl->frames[slot].bit_info & 0x04));
}

/* From the missing index i, the index of the first received frame after
 * the gap, or -1 when there is none or it is younger than min_age_ms (the
 * gap may still fill): the walk ends there. */
int received_after_gap(const pjmedia_jbuf *jb, unsigned i, pj_bool_t primary_only,
                       pj_uint64_t now, unsigned min_age_ms)
{
    const jb_framelist *fl = &jb->fl;
    unsigned j = i;
    while (j < fl->size && !received(fl, slot_of(fl, j), primary_only))
        ++j;
    if (j >= fl->size)
        return -1;
    // The age of the first frame after the gap decides: if it has just arrived, the missing ones
    // may only be slightly out of order.
    if (age_ms(now, ms_of(jb, fl->arrival[slot_of(fl, j)])) < min_age_ms)
        return -1;
    return (int)j;
}

/* The walk's first index, or -1 (PJ_ETOOSMALL) when it lies past the list. */
int nack_start(pjmedia_jbuf *jb, pj_uint64_t skip_us)
{
    jb_framelist *fl = &jb->fl;
    // The time to skip at the head becomes whole frames: 60000 us at 20 ms is 3. Frames that close
    // to playout would come back too late.
    pj_uint64_t a = skip_us / ((pj_uint64_t)jb->ptime * 1000);
    if (a >= fl->size) {
        jb->nack_pos = -1;
        return -1;
    }
    if (jb->nack_pos != -1) {
        // Carries on from where the last walk ended, if that lies beyond the skipped part. With
        // origin 100, a = 3 and a position of 105 the walk starts at index 5. That slot held a
        // received frame, which gives the walk a packet number to count from.
        int adv = pjmedia_jbuf_seq_diff(fl->origin + (int)a, jb->nack_pos);
        if (adv > 0)
            a += (unsigned)adv;
        if (a >= fl->size) {
            jb->nack_pos = -1;
            return -1;
        }
    }
    return (int)a;
}

} // namespace

PJ_DEF(pj_status_t) build_audio_nack_seqs(pjmedia_jbuf *jb, pj_uint16_t *seqs, unsigned *count,
                                          pj_uint64_t skip_us, unsigned min_age_ms,
                                          pj_bool_t primary_only)
{
    if (!jb || !count || (*count && !seqs))
        return PJ_EINVAL;
    // *count is the room on entry and the number written on return.
    const unsigned room = *count;
    *count = 0;
    if (jb->dtx)
        return PJ_SUCCESS;
    int a = nack_start(jb, skip_us);
    if (a < 0)
        return PJ_ETOOSMALL;
    jb_framelist *fl = &jb->fl;
    pj_uint64_t now = now_ms(jb);
    unsigned n = 0;
    // The slots count frames while the result names packets, and one packet may fill several
    // slots. g is the packet number before the gap and l the one after it; known says whether g
    // has been seen.
    bool known = false;
    pj_uint16_t g = 0;
    int last = -1;
    unsigned i = (unsigned)a;
    while (i < fl->size && n < room) {
        unsigned s = slot_of(fl, i);
        if (received(fl, s, primary_only)) {
            g = (pj_uint16_t)fl->frames[s].seq;
            known = true;
            last = (int)i;
            ++i;
            continue;
        }
        const int after = received_after_gap(jb, i, primary_only, now, min_age_ms);
        // The gap is open or too recent. last still points before it, so the next call looks at it
        // again.
        if (after < 0)
            break;
        const unsigned j0 = (unsigned)after;
        const unsigned rs = slot_of(fl, j0);
        pj_uint16_t l = (pj_uint16_t)fl->frames[rs].seq;
        unsigned gap = j0 - i;
        unsigned next = j0 + 1;
        if (!known) {
            // The walk began inside a gap, so the number before it is estimated. per is how many
            // frames the packet after the gap holds, and the gap is rounded up to whole packets.
            // With l = 50, a gap of 3 and per = 2, two packets are missing, g becomes 47, and 48
            // and 49 are asked for.
            unsigned per = 0;
            while (j0 + per < fl->size && received(fl, slot_of(fl, j0 + per), primary_only) &&
                   (pj_uint16_t)fl->frames[slot_of(fl, j0 + per)].seq == l)
                ++per;
            g = (pj_uint16_t)(l - (gap + per - 1) / per - 1);
            next = j0 + per;
        }
        // In 16-bit arithmetic, neighbouring packets give 0 and a packet older than g wraps to a
        // large number. Either a big hole or reordering therefore exceeds 10, and the gap is
        // passed over without a request.
        pj_uint16_t jump = (pj_uint16_t)(l - g - 1);
        if (jump > 10) {
            PJ_LOG(4, (jb->name, "build_audio_nack_seqs(): %u (%u) and %u (%u) packets "
                                 "reordered", (unsigned)g, i, (unsigned)l, j0));
            last = (int)j0;
            break;
        }
        // The loop ends on inequality because the numbers may wrap from 65535 to 0 inside the gap.
        for (pj_uint16_t x = (pj_uint16_t)(g + 1); x != l && n < room; ++x)
            seqs[n++] = x;
        g = l;
        known = true;
        last = (int)next - 1;
        i = next;
    }
    if (last >= 0)
        jb->nack_pos = fl->origin + last;
    *count = n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) build_audio_nack_seqs_by_ts(pjmedia_jbuf *jb, pj_uint16_t *seqs,
                                                unsigned *count, pj_uint64_t skip_us,
                                                unsigned min_age_ms, pj_bool_t primary_only,
                                                unsigned samples_per_frame)
{
    if (!jb || !count || (*count && !seqs) || samples_per_frame == 0)
        return PJ_EINVAL;
    const unsigned room = *count;
    *count = 0;
    int a = nack_start(jb, skip_us);
    if (a < 0)
        return PJ_ETOOSMALL;
    jb_framelist *fl = &jb->fl;
    pj_uint64_t now = now_ms(jb);
    unsigned n = 0;
    int last = -1;
    unsigned i = (unsigned)a;
    while (i < fl->size && n < room) {
        unsigned s = slot_of(fl, i);
        if (received(fl, s, primary_only)) {
            last = (int)i;
            ++i;
            continue;
        }
        const int after = received_after_gap(jb, i, primary_only, now, min_age_ms);
        if (after < 0)
            break;
        const unsigned j0 = (unsigned)after;
        const unsigned rs = slot_of(fl, j0);
        unsigned gap = j0 - i;
        // Derives the numbers from the media timestamp: at 960 samples per frame a timestamp of
        // 9600 is frame 10, and a gap of 2 asks for 8 and 9, the oldest first.
        pj_uint64_t t = fl->frames[rs].timestamp.u64 / samples_per_frame;
        for (unsigned k = gap; k > 0 && n < room; --k)
            seqs[n++] = (pj_uint16_t)(t - k);
        last = (int)j0;
        i = j0 + 1;
    }
    // Stored as a sequence number, not an index, so it stays right while gets move the origin.
    if (last >= 0)
        jb->nack_pos = fl->origin + last;
    *count = n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) build_video_nack_seqs(pjmedia_jbuf *jb, pj_uint16_t *seqs, unsigned *count,
                                          unsigned *total, unsigned start,
                                          unsigned min_age_ms)
{
    if (total)
        *total = 0;
    if (!jb || !count || (*count && !seqs))
        return PJ_EINVAL;
    const unsigned room = *count;
    jb_framelist *fl = &jb->fl;
    pj_uint64_t now = now_ms(jb);
    unsigned found = 0, written = 0;
    unsigned run_found = 0, run_written = 0;
    for (unsigned off = start; off < fl->size; ++off) {
        unsigned s = slot_of(fl, off);
        pj_uint32_t t = fl->types[s];
        if (t == PJMEDIA_JB_MISSING_FRAME) {
            ++found;
            ++run_found;
            // Missing slots beyond the caller's room are still counted for the total. For video
            // the sequence number follows directly from the slot's place.
            if (written < room) {
                seqs[written++] = (pj_uint16_t)(fl->origin + (int)off);
                ++run_written;
            }
            continue;
        }
        if (run_found && t == PJMEDIA_JB_NORMAL_FRAME) {
            /* Too young a successor: the run may still be on its way. */
            if (age_ms(now, ms_of(jb, fl->arrival[s])) < min_age_ms) {
                // Takes back the whole run, from both the total and the list, and leaves earlier
                // runs alone. With 2 found before and 3 in this run, both counts return to 2. A
                // run with no normal frame after it stays in the result.
                found -= run_found;
                written -= run_written;
            }
            run_found = run_written = 0;
        }
    }
    *count = written;
    if (total)
        *total = found;
    return PJ_SUCCESS;
}
