/* The transmit packet cache: ring of the last sent RTP packets. */
#include <pjmedia/transport/ko_packet_cache.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstring>

namespace {

const char *const kSender = "ko_packet_cache";

/* 70008: the entries are not made yet. */
const pj_status_t kInvalidState = PJ_EBUG;

/* Holds the cache's mutex for a scope. */
class Hold
{
public:
    // The cache must not be null, so callers check it before they make a Hold.
    explicit Hold(ko_packet_cache *c) : c_(c) { ko_mutex_lock(c_->mutex); }
    ~Hold() { ko_mutex_unlock(c_->mutex); }
    // A copy would unlock the same mutex a second time.
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    ko_packet_cache *c_;
};

// Common end of the three put functions: checks the packet, then copies it over the oldest slot of
// the ring.
pj_status_t store(ko_packet_cache *cache, const void *packet, unsigned length,
                  unsigned kind, pj_uint16_t seq, unsigned flags, pj_uint16_t range_end,
                  pj_uint8_t range_len)
{
    // A null packet is accepted with length 0 and makes an entry without bytes.
    if (!cache || (!packet && length > 0))
        return PJ_EINVAL;
    if (kind != KO_PACKET_CACHE_KIND_AUDIO && kind != KO_PACKET_CACHE_KIND_VIDEO)
        return PJ_EINVAL;
    if (length > KO_PACKET_CACHE_BUF_SIZE) {
        /* Packets up to the send buffer's size pass here; not worth a line
         * at the usual levels each. */
        PJ_LOG(5, (kSender, "packet of %u bytes (seq %u) not cached", length, seq));
        return PJ_ETOOBIG;
    }

    Hold hold(cache);
    // Also keeps the modulo below from dividing by zero.
    if (cache->capacity == 0)
        return kInvalidState;
    // stored counts all puts, not the entries held. With capacity 4 and stored 6 the slot is 2,
    // which holds the oldest packet.
    ko_packet_cache_entry *e = &cache->entries[cache->stored % cache->capacity];
    e->seq = seq;
    e->flags = static_cast<pj_uint16_t>(flags);
    e->kind = static_cast<pj_uint8_t>(kind);
    // The slot is reused, so the resend count and the time must restart, or the new packet would
    // inherit the old one's limits.
    e->resend_count = 0;
    e->range_end = range_end;
    e->range_len = range_len;
    e->length = static_cast<pj_uint16_t>(length);
    e->time.u64 = 0;
    if (length > 0)
        std::memcpy(e->buf, packet, length);
    ++cache->stored;
    return PJ_SUCCESS;
}

} // namespace

// Makes an empty cache. Puts fail with kInvalidState until ko_packet_cache_init_entries gives it
// slots.
PJ_DEF(pj_status_t) ko_packet_cache_create(pj_pool_t *pool, ko_packet_cache **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    *out = nullptr;
    // Zeroed memory matters: capacity 0 is what marks the entries as not made.
    ko_packet_cache *c = PJ_POOL_ZALLOC_T(pool, ko_packet_cache);
    if (!c) {
        PJ_LOG(1, (kSender, "ko_packet_cache_create: out of memory"));
        return PJ_ENOMEM;
    }
    c->pool = pool;
    /* Outside the engine's order: it guards the ring only and may be taken
     * with any engine lock held. Its holders (a resend sends the copy under
     * it) take no ordered mutex and run no callback meanwhile. */
    pj_status_t status =
        ko_mutex_create_simple(pool, "vid_pkt_cache", KO_MUTEX_UNCHECKED, &c->mutex);
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "ko_packet_cache_create: mutex error %d", status));
        return status;
    }
    *out = c;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_packet_cache_init_entries(ko_packet_cache *cache, unsigned count)
{
    if (!cache)
        return PJ_EINVAL;
    // Succeeds without making slots, so later puts still fail.
    if (count == 0)
        return PJ_SUCCESS;
    if (count > KO_PACKET_CACHE_MAX_ENTRIES) {
        PJ_LOG(2, (kSender, "cache size %u above the limit %u, not made", count,
                   KO_PACKET_CACHE_MAX_ENTRIES));
        return PJ_ETOOMANY;
    }
    Hold hold(cache);
    // Tested under the mutex so that two callers cannot both allocate. A later call with another
    // count succeeds but keeps the first size.
    if (cache->capacity != 0)
        return PJ_SUCCESS;
    // Unused slots start zeroed; their range_len of 0 keeps them from matching in
    // ko_packet_cache_lookup_seq_list.
    void *mem = pj_pool_calloc(cache->pool, count, sizeof(ko_packet_cache_entry));
    if (!mem) {
        PJ_LOG(1, (kSender, "ko_packet_cache_init_entries: out of memory (%u entries)",
                   count));
        return PJ_ENOMEM;
    }
    cache->entries = static_cast<ko_packet_cache_entry *>(mem);
    cache->stored = 0;
    cache->capacity = count;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_packet_cache_put(ko_packet_cache *cache, const void *packet,
                                        unsigned length, unsigned kind, pj_uint16_t seq,
                                        unsigned flags)
{
    // With a range length of 0 the entry is never found by ko_packet_cache_lookup_seq_list, even
    // when its kind is audio.
    return store(cache, packet, length, kind, seq, flags, 0, 0);
}

PJ_DEF(pj_status_t) ko_packet_cache_put_audio(ko_packet_cache *cache, const void *packet,
                                              unsigned length, pj_uint16_t seq,
                                              pj_uint16_t range_end, pj_uint8_t range_len)
{
    return store(cache, packet, length, KO_PACKET_CACHE_KIND_AUDIO, seq, 0, range_end,
                 range_len);
}

PJ_DEF(pj_status_t) ko_packet_cache_put_sent(ko_packet_cache *cache, const void *packet,
                                             unsigned length, unsigned kind,
                                             pj_uint16_t seq, pj_uint32_t send_flags)
{
    if (!cache)
        return PJ_EINVAL;
    // PJ_EIGNORED tells the caller that the packet was left out by rule, not by an error.
    if ((send_flags & KO_SEND_FLAG_NO_CACHE) || kind == 0)
        return PJ_EIGNORED;
    unsigned flags = 0;
    if (kind == KO_PACKET_CACHE_KIND_VIDEO && (send_flags & KO_SEND_FLAG_DROPPABLE))
        flags = KO_PACKET_CACHE_FLAG_NO_RESEND;
    return store(cache, packet, length, kind, seq, flags, 0, 0);
}

// On success this returns with the mutex held, so that the entry cannot be overwritten. The caller
// must then call ko_packet_cache_release once; after any failure it must not.
PJ_DEF(pj_status_t) ko_packet_cache_lookup(ko_packet_cache *cache, pj_uint16_t seq,
                                           unsigned kind, pj_uint16_t *oldest_seq,
                                           ko_packet_cache_entry **entry)
{
    if (!cache || !entry)
        return PJ_EINVAL;
    *entry = nullptr;
    // Locked by hand because a Hold would unlock on the successful return too.
    ko_mutex_lock(cache->mutex);
    pj_uint32_t cap = cache->capacity;
    pj_uint32_t n = 0, first = 0;
    if (cap != 0) {
        // Until the ring is full only the first stored slots count. With cap 4 and stored 6, n is
        // 4 and first is 2, so the scan goes 2, 3, 0, 1, oldest to newest.
        n = cache->stored < cap ? cache->stored : cap;
        first = cache->stored < cap ? 0 : cache->stored % cap;
    }
    pj_uint32_t i = 0;
    for (; i < n; ++i) {
        const ko_packet_cache_entry *e = &cache->entries[(first + i) % cap];
        if (e->kind == kind) {
            // Set even when seq is not found, but left untouched when no entry has this kind.
            if (oldest_seq)
                *oldest_seq = e->seq;
            break;
        }
    }
    // Goes on from the oldest entry of the kind; nothing before it could match.
    for (; i < n; ++i) {
        ko_packet_cache_entry *e = &cache->entries[(first + i) % cap];
        if (e->kind == kind && e->seq == seq) {
            *entry = e;
            return PJ_SUCCESS;  /* the caller releases */
        }
    }
    ko_mutex_unlock(cache->mutex);
    return PJ_ENOTFOUND;
}

PJ_DEF(pj_status_t) ko_packet_cache_release(ko_packet_cache *cache)
{
    if (!cache)
        return PJ_EINVAL;
    ko_mutex_unlock(cache->mutex);
    return PJ_SUCCESS;
}

// Takes no lock itself: the entry should still be held from ko_packet_cache_lookup.
PJ_DEF(pj_status_t) ko_packet_cache_check_resend(const ko_packet_cache_entry *entry,
                                                 unsigned max_resends,
                                                 const pj_timestamp *now,
                                                 unsigned threshold_ms)
{
    if (!entry || !now)
        return PJ_EINVAL;
    if (entry->resend_count >= max_resends)
        return PJ_ETOOMANY;
    if (entry->flags & KO_PACKET_CACHE_FLAG_NO_RESEND)
        return PJ_EIGNORED;
    /* Time 0: not sent again yet, so no age limit applies. A clock behind the
     * stamp counts as no time passed. */
    if (entry->time.u64 != 0) {
        if (now->u64 <= entry->time.u64)
            return PJ_EIGNORED;
        // The limit itself is still too early: with a threshold of 100, 100 ms is refused and 101
        // ms passes.
        if (pj_elapsed_msec64(&entry->time, now) <= threshold_ms)
            return PJ_EIGNORED;
    }
    return PJ_SUCCESS;
}

// Turns audio numbers into the sequence numbers of the packets that cover them. On entry
// *list_size is the room in list, on return the count written.
PJ_DEF(pj_status_t) ko_packet_cache_lookup_seq_list(ko_packet_cache *cache,
                                                    const pj_uint16_t *numbers,
                                                    unsigned count, pj_uint16_t *list,
                                                    unsigned *list_size)
{
    if (!cache || (!numbers && count > 0) || !list || !list_size)
        return PJ_EINVAL;
    const unsigned room = *list_size;
    unsigned written = 0;
    pj_status_t result = PJ_SUCCESS;

    Hold hold(cache);
    const pj_uint32_t cap = cache->capacity;
    /* The scan starts after the newest entry, so the oldest comes last. */
    const pj_uint32_t start = cap ? (cache->stored + 1) % cap : 0;
    for (unsigned k = 0; k < count; ++k) {
        const pj_uint16_t num = numbers[k];
        const ko_packet_cache_entry *hit = nullptr;
        // With cap 4 and stored 6, start is 3 and the slots are visited as 3, 0, 1, 2.
        for (pj_uint32_t i = 0; i < cap; ++i) {
            const ko_packet_cache_entry *e = &cache->entries[(start + i) % cap];
            if (e->kind != KO_PACKET_CACHE_KIND_AUDIO)
                continue;
            // The 16-bit wrap is intended. With range_end 2 and range_len 4, number 65535 gives 3,
            // a hit; number 3 gives 65535, a miss.
            pj_uint16_t back = static_cast<pj_uint16_t>(e->range_end - num);
            if (back < e->range_len) {
                hit = e;
                break;
            }
        }
        if (!hit) {
            // One missing number does not stop the others; the list may be partly filled.
            result = PJ_ENOTFOUND;
            continue;
        }
        // Neighbouring numbers often fall in one packet. Only the last written value is compared,
        // so a repeat further back stays. Testing this before the room lets a repeat pass when the
        // list is full.
        if (written > 0 && list[written - 1] == hit->seq)
            continue;
        if (written == room) {
            result = PJ_ENOMEM;
            break;
        }
        list[written++] = hit->seq;
    }
    *list_size = written;
    return result;
}

// Frees no memory, as the entries belong to the pool. Other threads must have stopped using the
// cache, since its mutex goes away.
PJ_DEF(pj_status_t) ko_packet_cache_destroy(ko_packet_cache *cache)
{
    if (!cache)
        return PJ_EINVAL;
    pj_status_t status = PJ_SUCCESS;
    if (cache->mutex) {
        status = ko_mutex_destroy(cache->mutex);
        // Cleared so that a second destroy skips the mutex.
        cache->mutex = nullptr;
    }
    cache->entries = nullptr;
    cache->capacity = 0;
    return status;
}
