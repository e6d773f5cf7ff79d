/*
 * Holds recently sent or still unsent frames in a ring, for resending and for building redundancy.
 * A writer gets the slot at write_pos from get_buffer, fills it, and then records it with push or
 * commit_and_next, which move write_pos on. The lookups walk the ring from write_pos and return
 * pointers to entries, not copies. For that reason get_buffer and the lookups that lock return
 * with the mutex still held, and the caller ends the sequence with ko_stream_cache_unlock. Slot
 * memory belongs to the pool given at creation.
 */
#include <pjmedia/stream/ko_stream_cache.h>

#include <pjmedia/stream/meter_clock.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

const char *const kSender = "ko_stream_cache.cc";

// Both layout checks apply only where pointers are 8 bytes wide; elsewhere the first operand makes
// them pass.
static_assert(sizeof(void *) != 8 || sizeof(ko_stream_cache_entry) == 48,
              "stream cache entries are 48 bytes");
static_assert(sizeof(void *) != 8 || sizeof(ko_stream_cache) == 40,
              "the stream cache header is 40 bytes");

// Steps towards older entries, wrapping from 0 to the last slot. count must not be 0, which create
// ensures by rejecting an empty ring.
pj_uint32_t prev_index(const ko_stream_cache *c, pj_uint32_t i)
{
    return i == 0 ? c->count - 1 : i - 1;
}

pj_uint32_t next_index(const ko_stream_cache *c, pj_uint32_t i)
{
    return i + 1 >= c->count ? 0 : i + 1;
}

pj_uint8_t add_send_count(pj_uint8_t count, unsigned add)
{
    /* A wrapped count would make a frame look unsent and resend it. */
    const unsigned sum = (unsigned)count + add;
    // The first test catches unsigned overflow of the sum itself: count 1 plus an add of UINT_MAX
    // gives 0, which is below 1, so the maximum is returned.
    if (sum < (unsigned)count || sum > KO_STREAM_CACHE_SEND_COUNT_MAX)
        return KO_STREAM_CACHE_SEND_COUNT_MAX;
    return (pj_uint8_t)sum;
}

// Any failure here means the mutex is not held, so callers return at once and must not unlock.
pj_status_t lock(ko_stream_cache *c)
{
    if (!c || !c->mutex)
        return PJ_EINVAL;
    return ko_mutex_lock(c->mutex);
}

} // namespace

PJ_DEF(pj_status_t) ko_stream_cache_create(pj_pool_t *pool, pj_uint32_t entries,
                                           pj_uint32_t slot_size, ko_stream_cache **out)
{
    if (out)
        *out = nullptr;
    if (!pool || !out || entries == 0 || slot_size == 0)
        return PJ_EINVAL;
    /* The entry's capacity is 16 bits wide. */
    if (slot_size > 0xFFFF) {
        PJ_LOG(2, (kSender, "ko_stream_cache_create: slot size %u too large", slot_size));
        return PJ_EINVAL;
    }
    // Rounds each slot up to a multiple of 8 so that every slot starts at an 8-byte step from the
    // start of the block: 1500 becomes 1504. The entry's capacity stays at the requested 1500,
    // leaving the padding unused.
    const pj_size_t stride = ((pj_size_t)slot_size + 7) & ~(pj_size_t)7;
    ko_stream_cache *c = PJ_POOL_ZALLOC_T(pool, ko_stream_cache);
    ko_stream_cache_entry *e = c ? static_cast<ko_stream_cache_entry *>(
                                       pj_pool_calloc(pool, entries, sizeof(*e)))
                                 : nullptr;
    pj_uint8_t *data = e ? static_cast<pj_uint8_t *>(pj_pool_calloc(pool, entries, stride))
                         : nullptr;
    if (!data) {
        PJ_LOG(1, (kSender, "ko_stream_cache_create: no memory for %u entries @ %u bytes",
                   entries, slot_size));
        return PJ_ENOMEM;
    }
    for (pj_uint32_t i = 0; i < entries; ++i) {
        e[i].capacity = (pj_uint16_t)slot_size;
        e[i].data = data + (pj_size_t)i * stride;
    }
    c->entries = e;
    c->count = entries;
    c->data_start = data;
    c->data_end = data + (pj_size_t)entries * stride;
    /* Outside the engine's order: taken under the stream's own locks, and a
     * resend goes on under it to the out-of-band mutex and the transport,
     * but the transport calls into the stream holding none of its mutexes,
     * so nothing waits for it while holding what its holders take. */
    pj_status_t status = ko_mutex_create_simple(pool, "stream_cache", KO_MUTEX_UNCHECKED,
                                                &c->mutex);
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "ko_stream_cache_create: mutex error %d", status));
        return status;
    }
    PJ_LOG(4, (kSender, "ko_stream_cache_create created at %p with %u entries @ %u bytes "
               "with mutex at %p", (void *)c, entries, slot_size, (void *)c->mutex));
    *out = c;
    return PJ_SUCCESS;
}

// Entries and data stay with the pool. Clearing the mutex pointer makes later locking calls return
// PJ_EINVAL and a second destroy return PJ_SUCCESS.
PJ_DEF(pj_status_t) ko_stream_cache_destroy(ko_stream_cache *cache)
{
    if (!cache)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "ko_stream_cache_create destroying %p, mutex at %p", (void *)cache,
               (void *)cache->mutex));
    pj_status_t status = PJ_SUCCESS;
    if (cache->mutex) {
        status = ko_mutex_destroy(cache->mutex);
        cache->mutex = nullptr;
    }
    return status;
}

// On success the mutex stays held so that the caller can write into the slot; it must then record
// the frame or give it up, and unlock. On failure nothing is held.
PJ_DEF(pj_status_t) ko_stream_cache_get_buffer(ko_stream_cache *cache, pj_uint8_t **data,
                                               pj_size_t *room)
{
    if (!data || !room)
        return PJ_EINVAL;
    pj_status_t status = lock(cache);
    if (status != PJ_SUCCESS)
        return status;
    ko_stream_cache_entry *e = &cache->entries[cache->write_pos];
    // The slot still describes the oldest entry. Clearing both fields keeps a half-written or
    // abandoned slot out of the lookups, some of which test valid and others size.
    e->size = 0;
    e->valid = 0;
    *data = e->data;
    /* The slot's own room: the rest of the data area belongs to later
     * slots. */
    *room = e->capacity;
    return PJ_SUCCESS;
}

// Records the frame written into the buffer from get_buffer. It takes no lock and must run while
// the one from get_buffer is held. A size above the slot's capacity is refused without moving
// write_pos.
PJ_DEF(pj_status_t) ko_stream_cache_push(ko_stream_cache *cache, pj_size_t size,
                                         pj_uint32_t number, pj_uint8_t valid,
                                         pj_uint64_t time, pj_uint32_t bit_info,
                                         pj_uint32_t voice, pj_bool_t sent, pj_uint32_t dtx)
{
    if (!cache || !cache->entries)
        return PJ_EINVAL;
    ko_stream_cache_entry *e = &cache->entries[cache->write_pos];
    if (size > e->capacity) {
        PJ_LOG(2, (kSender, "ko_stream_cache_push: frame of %lu bytes above the slot's %u",
                   (unsigned long)size, e->capacity));
        return PJ_EINVAL;
    }
    e->size = (pj_uint16_t)size;
    e->number = number;
    e->valid = valid;
    e->time = time;
    e->bit_info = bit_info;
    e->voice = voice;
    // A count of 0 is what makes get_unsent pick the frame up later, provided that valid is set
    // too.
    e->send_count = sent ? 1 : 0;
    e->dtx = dtx;
    cache->write_pos = next_index(cache, cache->write_pos);
    return PJ_SUCCESS;
}

// Records the current packet as sent once and hands out the next slot under the same lock, so a
// run of packets needs one get_buffer and one unlock. valid is left as it is; find_for_nack goes
// by size instead.
PJ_DEF(pj_status_t) ko_stream_cache_commit_and_next(ko_stream_cache *cache, pj_size_t size,
                                                    pj_uint16_t seq, pj_uint16_t extra,
                                                    pj_uint8_t **data, pj_size_t *room)
{
    if (!cache || !cache->entries || !data || !room)
        return PJ_EINVAL;
    ko_stream_cache_entry *e = &cache->entries[cache->write_pos];
    if (size > e->capacity) {
        PJ_LOG(2, (kSender, "ko_stream_cache_commit_and_next: packet of %lu bytes above the "
                   "slot's %u", (unsigned long)size, e->capacity));
        return PJ_EINVAL;
    }
    e->send_count = 1;
    e->time = 0;
    e->number = seq;
    e->size = (pj_uint16_t)size;
    e->extra = extra;
    cache->write_pos = next_index(cache, cache->write_pos);
    ko_stream_cache_entry *next = &cache->entries[cache->write_pos];
    // The next slot may still hold the oldest packet. Size 0 stops find_for_nack from matching it
    // while the caller writes over its data.
    next->size = 0;
    *data = next->data;
    *room = next->capacity;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_stream_cache_unlock(ko_stream_cache *cache)
{
    if (!cache || !cache->mutex)
        return PJ_EINVAL;
    return ko_mutex_unlock(cache->mutex);
}

// Once the lock is taken it stays held whatever the result, PJ_ETOOMANY included, so the caller
// has to unlock. Use the held variant when the mutex is already taken.
PJ_DEF(pj_status_t) ko_stream_cache_get_unsent(ko_stream_cache *cache,
                                               ko_stream_cache_entry **out, unsigned *count,
                                               pj_uint32_t age_ms)
{
    if (!out || !count)
        return PJ_EINVAL;
    const pj_status_t status = lock(cache);
    if (status != PJ_SUCCESS)
        return status;
    return ko_stream_cache_get_unsent_held(cache, out, count, age_ms);
}

// Returns the unsent frames at the new end of the ring that are at least age_ms old, oldest first.
// On entry *count is the room in out, on return the number stored. The caller must hold the mutex.
PJ_DEF(pj_status_t) ko_stream_cache_get_unsent_held(ko_stream_cache *cache,
                                                    ko_stream_cache_entry **out,
                                                    unsigned *count, pj_uint32_t age_ms)
{
    if (!cache || !out || !count)
        return PJ_EINVAL;
    pj_status_t status;
    /* Every entry is at least 0 ms old: the clock is read for an age only. */
    pj_timestamp now;
    now.u64 = 0;
    if (age_ms)
        meter_clock_now(&now);
    pj_uint32_t idx = cache->write_pos;
    pj_uint32_t oldest = idx;
    unsigned old_enough = 0;
    // Walks back from the newest entry and stops at the first one that is sent or not valid, so
    // unsent frames behind such an entry are not reported.
    for (pj_uint32_t walked = 0; walked < cache->count; ++walked) {
        const pj_uint32_t i = prev_index(cache, idx);
        const ko_stream_cache_entry &e = cache->entries[i];
        if (e.send_count != 0 || !e.valid)
            break;
        idx = i;
        oldest = i;
        if (!age_ms || meter_clock_ms_between(e.time, now.u64) >= age_ms)
            ++old_enough;
    }
    status = PJ_SUCCESS;
    unsigned n = old_enough;
    if (n > *count) {
        n = *count;
        status = PJ_ETOOMANY;
    }
    // Taking the first old_enough frames from the oldest on relies on times not decreasing in push
    // order. Unsent frames aged 60, 40 and 20 ms with age_ms 40 give a count of 2, and out gets
    // those aged 60 and 40.
    for (unsigned k = 0; k < n; ++k) {
        out[k] = &cache->entries[oldest];
        oldest = next_index(cache, oldest);
    }
    *count = n;
    return status;
}

// Looks up a list of 16-bit numbers among the valid entries. Numbers not found are skipped and
// turn the final result into PJ_ENOTFOUND, but the hits are still in out and *count. After a
// successful lock the mutex is held on each return.
PJ_DEF(pj_status_t) ko_stream_cache_find_seqs(ko_stream_cache *cache,
                                              const pj_uint16_t *numbers, unsigned n,
                                              ko_stream_cache_entry **out, unsigned *count)
{
    if (!count || (n > 0 && (!numbers || !out)))
        return PJ_EINVAL;
    pj_status_t status = lock(cache);
    if (status != PJ_SUCCESS)
        return status;
    const unsigned room = *count;
    unsigned got = 0;
    bool missing = false;
    /* NACK lists come oldest first: start at the oldest slot and go on
     * from each hit. */
    pj_uint32_t pos = cache->write_pos;
    const ko_stream_cache_entry *last = nullptr;
    for (unsigned k = 0; k < n; ++k) {
        ko_stream_cache_entry *hit = nullptr;
        pj_uint32_t i = pos;
        // Covers the whole ring from pos, so a number out of order is still found, only after a
        // longer walk. The entry's number is cut to 16 bits: 65543 matches 7.
        for (pj_uint32_t walked = 0; walked < cache->count; ++walked) {
            ko_stream_cache_entry &e = cache->entries[i];
            if (e.valid && (pj_uint16_t)e.number == numbers[k]) {
                hit = &e;
                pos = i;
                break;
            }
            i = next_index(cache, i);
        }
        if (!hit) {
            missing = true;
            continue;
        }
        // The search resumes on the last hit itself, so a number repeated in a row finds the same
        // entry and is dropped: 7, 7, 8 yields two entries.
        if (hit == last)
            continue;
        if (got >= room) {
            *count = got;
            return PJ_ETOOMANY;
        }
        out[got++] = hit;
        last = hit;
    }
    *count = got;
    return missing ? PJ_ENOTFOUND : PJ_SUCCESS;
}

// Finds the frame with the given number and gathers it with the frames directly before it, up to
// *count, oldest first. The mutex stays held after PJ_ENOTFOUND and PJ_ETOOMANY as well; PJ_EINVAL
// comes back without it.
PJ_DEF(pj_status_t) ko_stream_cache_acquire_opus_fec_pkts_begin(ko_stream_cache *cache,
                                                                pj_uint32_t number,
                                                                ko_stream_cache_entry **out,
                                                                unsigned *count)
{
    if (!out || !count)
        return PJ_EINVAL;
    pj_status_t status = lock(cache);
    if (status != PJ_SUCCESS)
        return status;
    const unsigned room = *count;
    *count = 0;
    pj_uint32_t i = cache->write_pos;
    pj_uint32_t walked = 0;
    ko_stream_cache_entry *found = nullptr;
    // Numbers fall when walking back, so the search can stop as soon as one is below the target.
    // The signed difference keeps this right across a wrap: 2 minus 0xFFFFFFFF is 3, still newer.
    while (walked < cache->count) {
        i = prev_index(cache, i);
        ++walked;
        ko_stream_cache_entry &e = cache->entries[i];
        if (!e.valid || (pj_int32_t)(e.number - number) < 0)
            break;
        if (e.number == number) {
            found = &e;
            break;
        }
    }
    if (!found)
        return PJ_ENOTFOUND;
    if (room == 0)
        return PJ_ETOOMANY;
    unsigned got = 0;
    out[got++] = found;
    const ko_stream_cache_entry *prev = found;
    // Extends the run only while numbers are consecutive and the first byte, which in Opus
    // describes the packet's configuration, is the same. Frames that differ there can't be merged
    // into one packet.
    while (got < room && walked < cache->count) {
        i = prev_index(cache, i);
        ++walked;
        ko_stream_cache_entry &e = cache->entries[i];
        /* An empty frame has no first byte to compare. */
        if (!e.valid || e.number != prev->number - 1 || e.size == 0 || found->size == 0 ||
            e.data[0] != found->data[0])
            break;
        out[got++] = &e;
        prev = &e;
    }
    // The run was gathered newest first: 12, 11, 10 becomes 10, 11, 12. got is at least 1 here, so
    // got - 1 doesn't wrap.
    for (unsigned a = 0, b = got - 1; a < b; ++a, --b) {
        ko_stream_cache_entry *t = out[a];
        out[a] = out[b];
        out[b] = t;
    }
    *count = got;
    return PJ_SUCCESS;
}

// Looks up the packets named in a NACK, leaving out those older than the key frame. The mutex
// stays held after a successful lock, also when PJ_ENOTFOUND or PJ_ETOOMANY is returned with the
// hits so far.
PJ_DEF(pj_status_t) ko_stream_cache_find_for_nack(ko_stream_cache *cache,
                                                  pj_uint16_t key_frame_seq,
                                                  const pj_uint16_t *seqs, unsigned n,
                                                  ko_stream_cache_entry **out,
                                                  unsigned *count)
{
    if (!count || (n > 0 && (!seqs || !out)))
        return PJ_EINVAL;
    pj_status_t status = lock(cache);
    if (status != PJ_SUCCESS)
        return status;
    const unsigned room = *count;
    unsigned got = 0;
    bool missing = false;
    // Age is judged by the signed 16-bit difference, which survives a sequence wrap. With key
    // frame 2, seq 65534 gives -4 and is skipped; with key frame 65530, seq 1 gives 7 and is
    // looked up. Skipped numbers don't count as missing.
    for (unsigned k = 0; k < n; ++k) {
        /* A frame before the last key frame is of no use to the receiver. */
        if ((pj_int16_t)(pj_uint16_t)(seqs[k] - key_frame_seq) < 0) {
            PJ_LOG(4, (kSender, "RTCP NACK Request received, do not resend seq %d because "
                       "last_keyframe_seq is %d", seqs[k], key_frame_seq));
            continue;
        }
        ko_stream_cache_entry *hit = nullptr;
        pj_uint32_t i = cache->write_pos;
        // Searches newest first, so if two entries share the same low 16 bits the later one wins.
        for (pj_uint32_t walked = 0; walked < cache->count; ++walked) {
            i = prev_index(cache, i);
            ko_stream_cache_entry &e = cache->entries[i];
            if (e.size != 0 && (pj_uint16_t)e.number == seqs[k]) {
                hit = &e;
                break;
            }
        }
        if (!hit) {
            missing = true;
            continue;
        }
        if (got >= room) {
            *count = got;
            return PJ_ETOOMANY;
        }
        out[got++] = hit;
    }
    *count = got;
    return missing ? PJ_ENOTFOUND : PJ_SUCCESS;
}

// Adds to the send count of entries returned by a lookup and, if time is given, restamps them.
// Call it before unlocking, as the pointers refer to live ring slots. A null entry ends the loop
// with PJ_EINVALIDOP, and entries before it keep their update.
PJ_DEF(pj_status_t) stream_cache_mark_sent(ko_stream_cache_entry *const *entries, unsigned n,
                                           const pj_uint64_t *time, unsigned add)
{
    if (n > 0 && !entries)
        return PJ_EINVAL;
    for (unsigned k = 0; k < n; ++k) {
        ko_stream_cache_entry *e = entries[k];
        if (!e)
            return PJ_EINVALIDOP;
        e->send_count = add_send_count(e->send_count, add);
        if (time)
            e->time = *time;
    }
    return PJ_SUCCESS;
}
