/*
 * Remembers sequence numbers for a limited time and tells whether one of them was added recently.
 * Entries sit in a fixed array from the caller's pool, filled at tail and retired at head, and
 * each carries an earliest and an expiry time in timestamp ticks. The add call stamps these and
 * the check call compares them with its own now, so both need times from the same clock. Both
 * calls may move head and nothing here locks, so callers must keep them from overlapping.
 */
#include <pjmedia/stream/rtx_time_ring.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>

namespace {

const char *const kSender = "rtx_time_ring";

pj_uint64_t ticks_per_second()
{
    pj_timestamp freq;
    if (pj_get_timestamp_freq(&freq) != PJ_SUCCESS || freq.u64 == 0)
        return 1000000;
    return freq.u64;
}

// For 2,500,000 us at 1000 ticks a second this gives 2 * 1000 + 500,000 * 1000 / 1,000,000 = 2500.
pj_uint64_t us_to_ticks(pj_uint64_t us, pj_uint64_t freq)
{
    /* Split so that a large expiry cannot overflow the product. */
    return (us / 1000000) * freq + (us % 1000000) * freq / 1000000;
}

pj_int32_t next_index(const rtx_time_ring *ring, pj_int32_t i)
{
    return (i + 1) % ring->capacity;
}

bool is_full(const rtx_time_ring *ring)
{
    // One slot stays empty, because head equal to tail already means an empty ring; a capacity of
    // 4 holds 3 entries.
    return next_index(ring, ring->tail) == ring->head;
}

} // namespace

PJ_DEF(pj_status_t) rtx_time_ring_create(pj_pool_t *pool, pj_int32_t capacity,
                                         rtx_time_ring **out)
{
    if (out)
        *out = nullptr;
    if (!pool || !out || capacity <= 0)
        return PJ_EINVAL;
    rtx_time_ring *ring = PJ_POOL_ZALLOC_T(pool, rtx_time_ring);
    void *entries = ring ? pj_pool_calloc(pool, (pj_size_t)capacity,
                                          sizeof(rtx_time_ring_entry))
                         : nullptr;
    if (!entries) {
        PJ_LOG(1, (kSender, "rtx_time_ring_create: no memory for %d entries", capacity));
        return PJ_ENOMEM;
    }
    ring->entries = static_cast<rtx_time_ring_entry *>(entries);
    ring->capacity = capacity;
    *out = ring;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) rtx_time_ring_add(rtx_time_ring *ring, pj_uint16_t seq,
                                      const pj_timestamp *now, pj_int64_t expiry_us)
{
    if (!ring || !now || expiry_us < 0)
        return PJ_EINVAL;
    /* A full ring makes room from its head only while the head is still
     * live; an expired head is left for check to drop. */
    if (is_full(ring)) {
        while (ring->head != ring->tail && ring->entries[ring->head].expiry >= now->u64)
            ring->head = next_index(ring, ring->head);
        if (is_full(ring))
            return PJ_ETOOSMALL;
    }
    const pj_uint64_t freq = ticks_per_second();
    if (expiry_us < RTX_TIME_RING_MIN_EXPIRY_US)
        expiry_us = RTX_TIME_RING_MIN_EXPIRY_US;
    rtx_time_ring_entry *e = &ring->entries[ring->tail];
    e->seq = seq;
    // A sixty-fourth of a second, about 15.6 ms, must pass before check answers yes for this
    // entry.
    e->earliest = now->u64 + freq / 64;
    e->expiry = now->u64 + us_to_ticks((pj_uint64_t)expiry_us, freq);
    ring->tail = next_index(ring, ring->tail);
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) rtx_time_ring_check(rtx_time_ring *ring, pj_uint16_t seq,
                                      const pj_timestamp *now)
{
    if (!ring || !now)
        return PJ_FALSE;
    bool leading = true;
    for (pj_int32_t i = ring->head; i != ring->tail; i = next_index(ring, i)) {
        const rtx_time_ring_entry *e = &ring->entries[i];
        if (e->expiry < now->u64) {
            // Head passes only an unbroken run of expired entries; one behind a live entry is
            // skipped but keeps its slot.
            if (leading)
                ring->head = next_index(ring, i);
            continue;
        }
        leading = false;
        if (e->seq == seq)
            return now->u64 >= e->earliest ? PJ_TRUE : PJ_FALSE;
    }
    return PJ_FALSE;
}
