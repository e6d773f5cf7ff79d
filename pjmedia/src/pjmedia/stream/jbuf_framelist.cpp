/* The jitter buffer's frame list: slots keyed by frame number from the
 * origin, puts into them, discard marks, removal from the head, reset. */
#include "jbuf_int.h"

#include <pjmedia-codec/ko_opus_packet.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstring>

// Stores frames in a ring of fixed-size slots, where a frame's index is its number minus `origin`
// and `head` marks the slot of index 0. Puts may move `origin`, leave gaps of missing slots or
// restart the list. Discarding only relabels a slot and counts it, so numbering stays intact until
// removal at the head clears the slot and advances `origin`. `size` therefore includes missing and
// discarded slots, while `discarded` tracks how many of them should not count as playable. Code
// that relabels a slot must keep that counter in step.
void jb_framelist_reset(jb_framelist *fl)
{
    fl->head = 0;
    fl->size = 0;
    fl->discarded = 0;
    fl->origin = kJbNoOrigin;
    fl->reference = kJbNoOrigin;
    // Four fifths of capacity in integer arithmetic: 50 slots give 40.
    fl->level_target = (int)(4 * fl->max_count / 5);
    for (unsigned i = 0; i < fl->max_count; ++i)
        jb_clear_slot(fl, i);
    memset(fl->get_hist, 0, sizeof(pj_uint32_t) * fl->max_count);
    memset(fl->put_hist, 0, sizeof(pj_uint32_t) * fl->max_count);
    fl->get_sum = fl->put_sum = 0;
    fl->get_top = fl->put_top = 0;
    memset(fl->disorder_hist, 0, sizeof(fl->disorder_hist));
    fl->disorder_start = 0;
    jb_set_disorder_thr(fl, 0);
    fl->disorder_floor = 0;
    jb_peaks_forget(fl);
}

// Rebuilds the counter from the slot types, walking only the `size` indexes in use.
void jb_recount_discarded(jb_framelist *fl)
{
    unsigned n = 0;
    for (unsigned i = 0; i < fl->size; ++i)
        if (fl->types[jb_slot_of(fl, i)] == PJMEDIA_JB_DISCARDED_FRAME)
            ++n;
    fl->discarded = n;
}

// Asking for more than is held empties the list; the return value is the number of slots really
// removed, whatever their type.
unsigned jb_remove_head(jb_framelist *fl, unsigned n)
{
    if (n > fl->size)
        n = fl->size;
    for (unsigned i = 0; i < n; ++i) {
        unsigned s = jb_slot_of(fl, i);
        /* A CELT slot was counted as discarded when it was marked; it
         * leaves the count with the slot, or the effective size would
         * stay one short for good. */
        pj_uint32_t t = fl->types[s];
        // The test for a positive count keeps the unsigned counter from wrapping.
        if ((t == PJMEDIA_JB_DISCARDED_FRAME || t == PJMEDIA_JB_CELT_FRAME) && fl->discarded > 0)
            --fl->discarded;
        jb_clear_slot(fl, s);
    }
    fl->origin += (int)n;
    fl->size -= n;
    // Index n is resolved against the old head, so the slot loop above must finish before `head`
    // moves.
    fl->head = jb_slot_of(fl, n);
    fl->reference = fl->origin;
    return n;
}

pj_status_t jb_framelist_put_at(pjmedia_jbuf *jb, int s, const pjmedia_frame *frame,
                                pj_size_t size, pj_uint32_t type)
{
    jb_framelist *fl = &jb->fl;
    if (size > fl->frame_size)
        return PJ_EINVAL;
    // This difference copes with 16-bit wrap and is used for lateness; slot positions further down
    // come from plain subtraction.
    int d = pjmedia_jbuf_seq_diff(fl->origin, s);
    if (d < 0) {
        // Late frames with a `bit_info` below 4 are dropped without a log line.
        if (frame->bit_info < 4)
            return PJ_EIGNORED;
        PJ_LOG(3, (fl->name, "jb_framelist_put_at PJ_ETOOSMALL ignore out of order frame seq %d, "
                             "size %zu, ts %llu, origin %d, distance %d, size %u, head %u",
                   s, (size_t)size, (unsigned long long)frame->timestamp.u64, fl->origin,
                   d, fl->size, fl->head));
        return PJ_ETOOSMALL;
    }
    if (s > fl->highest)
        fl->highest = s;
    // Reached when the number is smaller yet not late, as after a wrap. With origin 65530, size 3
    // and s 4, origin becomes 1: the held frames are renumbered 1 to 3 and the new one lands right
    // behind them at index 3. It also guarantees that `distance` below is not negative.
    if (fl->origin > s)
        fl->origin = fl->highest = fl->reference = s - (int)fl->size;

    if (fl->size == 0) {
        // An empty video list tolerates a jump of up to 34 and keeps its origin, leaving missing
        // slots; from 35 on it restarts at this frame.
        if (jb->video) {
            if (d >= 35) {
                if (s > fl->origin)
                    PJ_LOG(4, (fl->name, "jb_framelist_put_at move origin from %d to %d",
                               fl->origin, s));
                fl->origin = fl->highest = s;
            }
        } else if (jb->disorder_max < 1 || fl->highest - fl->origin > 2 * jb->disorder_max) {
            int m = 0;
            if (jb->max_playout_dist > 0 && fl->origin != kJbNoOrigin &&
                fl->reference >= fl->origin &&
                (m = pjmedia_jbuf_seq_diff(fl->reference, s)) > 0) {
                // Keeps the gap since the last removal as missing slots, up to the limit. With
                // reference 100, s 105 and a limit of 3, origin becomes 102 and the frame goes to
                // index 3.
                fl->origin = s - (m < jb->max_playout_dist ? m : jb->max_playout_dist);
            } else {
                fl->origin = fl->highest = s;
            }
        }
    }

    int distance = s - fl->origin;
    if (distance >= (int)fl->max_count) {
        // A moderate overshoot is refused and the held frames stay; a larger one is taken as a new
        // sequence, which drops everything and starts at this frame.
        if (distance <= kJbResetDistance) {
            if (fl->size != fl->max_count)
                PJ_LOG(3, (fl->name, "jb_framelist_put_at PJ_ETOOMANY because distance is %d, "
                                     "capacity is %d", distance, (int)fl->max_count));
            return PJ_ETOOMANY;
        }
        jb_framelist_reset(fl);
        fl->origin = fl->highest = s;
        distance = 0;
    }

    unsigned slot = jb_slot_of(fl, (unsigned)distance);
    pj_uint8_t *area = fl->content + (pj_size_t)slot * fl->frame_size;
    pj_size_t kept = 0;
    pj_uint32_t bit_info = frame->bit_info;
    if (fl->types[slot] != PJMEDIA_JB_MISSING_FRAME) {
        const pjmedia_frame *old = &fl->frames[slot];
        if (jb->video)
            return PJ_EEXISTS;
        // Only a normal frame with a higher `bit_info` may replace a normal one; a slot already
        // marked discarded is never refilled.
        if (fl->types[slot] == PJMEDIA_JB_NORMAL_FRAME && type == PJMEDIA_JB_NORMAL_FRAME &&
            old->bit_info < frame->bit_info) {
            PJ_LOG(3, (fl->name, "jb_framelist_put_at replacing %d with %d frame seq %d, "
                                 "size %zu, ts %llu, origin %d, distance %d, size %u, head %u",
                       (int)old->bit_info, (int)frame->bit_info, s, (size_t)size,
                       (unsigned long long)frame->timestamp.u64, fl->origin, distance, fl->size,
                       fl->head));
            if ((frame->bit_info & 1) == 0 && old->bit_info == 1) {
                /* The older payload rides behind the new one only when both
                 * fit the slot; it is never allowed into the next slot. */
                if (size + old->size <= fl->frame_size) {
                    kept = old->size;
                    // Must run before the new payload is copied in, since both share the slot.
                    // With 80 new and 60 old bytes, the old ones move to offset 80 and the stored
                    // size becomes 140. The ranges can overlap, hence memmove.
                    memmove(area + size, area, kept);
                    bit_info |= 1;
                } else {
                    PJ_LOG(3, (fl->name, "jb_framelist_put_at seq %d: %zu + %zu bytes do not "
                                         "fit %u, older payload dropped",
                               s, (size_t)size, (size_t)old->size, fl->frame_size));
                }
            }
        } else if (old->bit_info >= frame->bit_info && frame->bit_info < 4) {
            return PJ_EIGNORED;
        } else {
            PJ_LOG(3, (fl->name, "jb_framelist_put_at PJ_EEXISTS ignore out of order packet seq "
                                 "%d, size %zu, ts %llu, origin %d, distance %d, size %u, head "
                                 "%u, bit %u, c_bit %u",
                       s, (size_t)size, (unsigned long long)frame->timestamp.u64,
                       fl->origin, distance, fl->size, fl->head, frame->bit_info,
                       old->bit_info));
            return PJ_EEXISTS;
        }
    }

    // `highest` was raised to at least s above, so this also holds for in-order frames; it fails
    // only after held frames were renumbered.
    if (!jb->video && jb->disorder_max > 0 && s <= fl->highest)
        jb_disorder_update(jb, s);

    fl->types[slot] = type;
    // The struct copy brings over the caller's buffer pointer and size, so those fields are
    // overwritten afterwards to describe the list's own storage.
    fl->frames[slot] = *frame;
    fl->frames[slot].bit_info = bit_info;
    fl->frames[slot].size = size + kept;
    fl->frames[slot].buf = area;
    fl->frames[slot].capacity = size + kept;
    fl->arrival[slot] = jb_now_ticks(jb);
    // Filling a gap leaves the size alone. With origin 100 and size 2, frame 105 makes it 6, and
    // indexes 2 to 4 remain missing.
    if (fl->origin + (int)fl->size <= s)
        fl->size = (unsigned)distance + 1;
    if (type == PJMEDIA_JB_NORMAL_FRAME && size && frame->buf)
        memcpy(area, frame->buf, size);
    return PJ_SUCCESS;
}

// The frame must lie inside the current window, compared without wrap handling. Repeating the call
// on a discarded frame succeeds without counting it twice.
pj_status_t jb_framelist_discard(pjmedia_jbuf *jb, int seq)
{
    jb_framelist *fl = &jb->fl;
    if (seq < fl->origin || seq >= fl->origin + (int)fl->size)
        return PJ_EINVAL;
    unsigned i = (unsigned)(seq - fl->origin);
    unsigned s = jb_slot_of(fl, i);
    if (fl->types[s] != PJMEDIA_JB_DISCARDED_FRAME) {
        fl->types[s] = PJMEDIA_JB_DISCARDED_FRAME;
        ++fl->discarded;
        ++fl->discard_total;
    }
    PJ_LOG(4, (fl->name, "framelist_discard(): discarding frame at index %d", (int)i));
    return PJ_SUCCESS;
}

namespace {

// The caller must make sure the slot is not yet counted, because both counters rise
// unconditionally.
void mark_discarded(jb_framelist *fl, unsigned slot)
{
    fl->types[slot] = PJMEDIA_JB_DISCARDED_FRAME;
    ++fl->discarded;
    ++fl->discard_total;
}

} // namespace

// Walks from the oldest frame and gives up at most one per call. PJ_SUCCESS means one was
// discarded, PJ_EPENDING that one was marked as CELT, and PJ_ENOTFOUND that all were kept.
pj_status_t jb_framelist_discard_droppable(pjmedia_jbuf *jb)
{
    jb_framelist *fl = &jb->fl;
    for (unsigned i = 0; i < fl->size; ++i) {
        unsigned s = jb_slot_of(fl, i);
        pj_uint32_t t = fl->types[s];
        const pjmedia_frame *f = &fl->frames[s];
        if (t == PJMEDIA_JB_DISCARDED_FRAME || t == PJMEDIA_JB_CELT_FRAME)
            continue;
        if (t == PJMEDIA_JB_NORMAL_FRAME && (f->bit_info & 1))
            continue;
        // Also ensures that the first payload byte exists before it is read below.
        if (t != PJMEDIA_JB_NORMAL_FRAME || f->size <= 2) {
            mark_discarded(fl, s);
            return PJ_SUCCESS;
        }
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(f->buf);
        // The top five bits of an Opus packet's first byte are its configuration number, which
        // selects mode and frame duration. The test accepts 20 ms CELT and hybrid frames, and SILK
        // frames of 20 ms or longer: 0x48 gives 9 and passes, 0x60 gives 12 and is discarded.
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
            // The payload stays in its slot and `discard_total` does not rise; the new type makes
            // later calls skip this slot.
            fl->types[s] = PJMEDIA_JB_CELT_FRAME;
            ++fl->discarded;
            return PJ_EPENDING;
        }
        // Frames with voice activity are passed over, so the oldest one without it is given up.
        if (!vad) {
            mark_discarded(fl, s);
            return PJ_SUCCESS;
        }
    }
    return PJ_ENOTFOUND;
}

// Slots holding no usable frame join the discarded count; those already counted are excluded, so
// running this again changes nothing.
void jb_framelist_discard_missing(jb_framelist *fl)
{
    for (unsigned i = 0; i < fl->size; ++i) {
        unsigned s = jb_slot_of(fl, i);
        pj_uint32_t t = fl->types[s];
        if (t != PJMEDIA_JB_NORMAL_FRAME && t != PJMEDIA_JB_CELT_FRAME &&
            t != PJMEDIA_JB_DISCARDED_FRAME)
            mark_discarded(fl, s);
    }
}

// Maps the 16-bit difference to -299 through 65236. From 65530 to 4 is 10, from 10 to 5 is -5, but
// from 500 to 100 is 65136, so anything more than 299 behind reads as ahead.
PJ_DEF(int) pjmedia_jbuf_seq_diff(int start, int end)
{
    int d = (int)((unsigned)(end - start) & 0xFFFFu);
    return d >= 65237 ? d - 65536 : d;
}

// Discarded slots at the head go along for free: with discarded, normal, normal and n of 1, two
// slots leave and 1 is returned. Missing and CELT slots do count towards n.
PJ_DEF(unsigned) pjmedia_jbuf_remove_frame(pjmedia_jbuf *jb, unsigned n)
{
    if (!jb)
        return 0;
    jb_framelist *fl = &jb->fl;
    unsigned removed = 0;
    while (removed < n && fl->size > 0) {
        // Read before the removal, which clears the slot and moves the head.
        bool discarded = fl->types[fl->head] == PJMEDIA_JB_DISCARDED_FRAME;
        (void)jb_remove_head(fl, 1);
        if (!discarded)
            ++removed;
    }
    return removed;
}

PJ_DEF(unsigned) pjmedia_jbuf_get_size(const pjmedia_jbuf *jb) { return jb ? jb->fl.size : 0; }

// Missing and discarded slots take up capacity too, so a list can be full with few playable
// frames.
PJ_DEF(pj_bool_t) pjmedia_jbuf_is_full(const pjmedia_jbuf *jb)
{
    return jb && jb->fl.size == jb->fl.max_count;
}

PJ_DEF(int) pjmedia_jbuf_get_eff_size(pjmedia_jbuf *jb) { return jb ? jb_eff_size(jb) : 0; }

PJ_DEF(pj_status_t) pjmedia_jbuf_set_eff_size_fix(pjmedia_jbuf *jb, pj_bool_t on)
{
    if (!jb)
        return PJ_EINVAL;
    jb->fl.eff_size_fix = on ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}
