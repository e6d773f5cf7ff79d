/* The jitter buffer's NACK lists: missing RTP sequence numbers of audio,
 * by sequence number or by timestamp, and missing frames of video. */
#include "jbuf_int.h"

#include <pj/errno.h>
#include <pj/log.h>

namespace {

// A time later than now gives age 0, where a plain subtraction would wrap to an enormous age.
pj_uint64_t age_ms(pj_uint64_t now, pj_uint64_t then) { return now > then ? now - then : 0; }

// Tells whether a slot counts as filled for the NACK walks. With primary_only, a normal frame
// without bit 0x04 counts as missing, so its packet can still be requested.
bool received(const jb_framelist *fl, unsigned slot, pj_bool_t primary_only)
{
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
    while (j < fl->size && !received(fl, jb_slot_of(fl, j), primary_only))
        ++j;
    if (j >= fl->size)
        return -1;
    if (age_ms(now, jb_ms_of(jb, fl->arrival[jb_slot_of(fl, j)])) < min_age_ms)
        return -1;
    return (int)j;
}

/* The walk's first index, or -1 (PJ_ETOOSMALL) when it lies past the list. */
int nack_start(pjmedia_jbuf *jb, pj_uint64_t skip_us)
{
    jb_framelist *fl = &jb->fl;
    // Whole frames to pass over at the head, rounded down: 45000 us at 20 ms is 2.
    pj_uint64_t a = skip_us / ((pj_uint64_t)jb->ptime * 1000);
    if (a >= fl->size) {
        jb->nack_pos = -1;
        return -1;
    }
    // nack_pos is a place in the list's own numbering, so it stays valid while the head moves. It
    // can only move the start forward, and -1 means that no earlier walk counts.
    if (jb->nack_pos != -1) {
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

// On entry count is the room in seqs, on return the numbers written; seqs may be null only when
// the room is zero. The walk remembers the last received RTP number, finds the next received frame
// after each gap and lists the numbers between them.
PJ_DEF(pj_status_t) build_audio_nack_seqs(pjmedia_jbuf *jb, pj_uint16_t *seqs, unsigned *count,
                                          pj_uint64_t skip_us, unsigned min_age_ms,
                                          pj_bool_t primary_only)
{
    if (!jb || !count || (*count && !seqs))
        return PJ_EINVAL;
    const unsigned room = *count;
    *count = 0;
    if (jb->dtx)
        return PJ_SUCCESS;
    int a = nack_start(jb, skip_us);
    if (a < 0)
        return PJ_ETOOSMALL;
    jb_framelist *fl = &jb->fl;
    pj_uint64_t now = jb_now_ms(jb);
    unsigned n = 0;
    bool known = false;
    pj_uint16_t g = 0;
    int last = -1;
    unsigned i = (unsigned)a;
    while (i < fl->size && n < room) {
        unsigned s = jb_slot_of(fl, i);
        if (received(fl, s, primary_only)) {
            g = (pj_uint16_t)fl->frames[s].seq;
            known = true;
            last = (int)i;
            ++i;
            continue;
        }
        const int after = received_after_gap(jb, i, primary_only, now, min_age_ms);
        // The gap may still fill, so the walk stops without moving last, and a later call looks at
        // this gap again.
        if (after < 0)
            break;
        const unsigned j0 = (unsigned)after;
        const unsigned rs = jb_slot_of(fl, j0);
        pj_uint16_t l = (pj_uint16_t)fl->frames[rs].seq;
        unsigned gap = j0 - i;
        unsigned next = j0 + 1;
        // With no received frame before the gap, its packets are estimated from the next one. per
        // counts that packet's frames and is at least 1, as j0 itself is received. A gap of 3 at 2
        // frames per packet is 2 packets; before number 50 this makes g 47, and 48 and 49 are
        // listed.
        if (!known) {
            unsigned per = 0;
            while (j0 + per < fl->size && received(fl, jb_slot_of(fl, j0 + per), primary_only) &&
                   (pj_uint16_t)fl->frames[jb_slot_of(fl, j0 + per)].seq == l)
                ++per;
            g = (pj_uint16_t)(l - (gap + per - 1) / per - 1);
            next = j0 + per;
        }
        // Numbers strictly between the two, modulo 65536: from 65534 to 1 there are 2, namely
        // 65535 and 0. Equal or backward numbers wrap to a large value and end the walk as
        // reordering.
        pj_uint16_t jump = (pj_uint16_t)(l - g - 1);
        if (jump > 10) {
            PJ_LOG(4, (jb->name, "build_audio_nack_seqs(): %u (%u) and %u (%u) packets "
                                 "reordered", (unsigned)g, i, (unsigned)l, j0));
            last = (int)j0;
            break;
        }
        for (pj_uint16_t x = (pj_uint16_t)(g + 1); x != l && n < room; ++x)
            seqs[n++] = x;
        g = l;
        known = true;
        last = (int)next - 1;
        i = next;
    }
    // With nothing settled in this walk the old position stays.
    if (last >= 0)
        jb->nack_pos = fl->origin + last;
    *count = n;
    return PJ_SUCCESS;
}

// Takes the numbers from timestamps instead of the frames' seq: the timestamp after the gap,
// divided by samples_per_frame, is that frame's number. For 16000 at 160 it is 100, and a gap of 3
// gives 97, 98 and 99.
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
    pj_uint64_t now = jb_now_ms(jb);
    unsigned n = 0;
    int last = -1;
    unsigned i = (unsigned)a;
    while (i < fl->size && n < room) {
        unsigned s = jb_slot_of(fl, i);
        if (received(fl, s, primary_only)) {
            last = (int)i;
            ++i;
            continue;
        }
        const int after = received_after_gap(jb, i, primary_only, now, min_age_ms);
        if (after < 0)
            break;
        const unsigned j0 = (unsigned)after;
        const unsigned rs = jb_slot_of(fl, j0);
        unsigned gap = j0 - i;
        pj_uint64_t t = fl->frames[rs].timestamp.u64 / samples_per_frame;
        // k counts down so that the numbers come out in ascending order.
        for (unsigned k = gap; k > 0 && n < room; --k)
            seqs[n++] = (pj_uint16_t)(t - k);
        last = (int)j0;
        i = j0 + 1;
    }
    if (last >= 0)
        jb->nack_pos = fl->origin + last;
    *count = n;
    return PJ_SUCCESS;
}

// Here the list position itself is the number, origin plus offset. The walk begins at the caller's
// start and leaves nack_pos alone. total also counts missing frames that found no room in seqs,
// and a run at the end with no frame after it stays listed.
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
    pj_uint64_t now = jb_now_ms(jb);
    unsigned found = 0, written = 0;
    unsigned run_found = 0, run_written = 0;
    for (unsigned off = start; off < fl->size; ++off) {
        unsigned s = jb_slot_of(fl, off);
        pj_uint32_t t = fl->types[s];
        if (t == PJMEDIA_JB_MISSING_FRAME) {
            ++found;
            ++run_found;
            if (written < room) {
                seqs[written++] = (pj_uint16_t)(fl->origin + (int)off);
                ++run_written;
            }
            continue;
        }
        if (run_found && t == PJMEDIA_JB_NORMAL_FRAME) {
            /* Too young a successor: the run may still be on its way. */
            if (age_ms(now, jb_ms_of(jb, fl->arrival[s])) < min_age_ms) {
                // Takes the whole run back: after two missing frames, a successor aged 5 ms with a
                // minimum of 20 lowers both counts by 2, and the next numbers overwrite theirs.
                // The run's own counters are needed because part of it may not have fitted.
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
