/*
 * Keeps the latest packets in a fixed ring of slots so that they can be read back in the order
 * they were put. Storage comes from the pool at creation; put copies a packet into the next slot
 * and, once the ring is full, overwrites the oldest one. put takes the mutex itself, while a
 * reader brackets its get_next calls with the lock and unlock functions. Both sides share
 * write_count, read_idx and unread, which have to change together under that mutex.
 */
#include <pjmedia/stream/ko_rx_packet_cache.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <cstdio>

namespace {

const char *const kSender = "rx_packet_cache";

} // namespace

PJ_DEF(pj_status_t) ko_rx_packet_cache_create(pj_pool_t *pool, const char *name,
                                              pj_uint32_t capacity, ko_rx_packet_cache **out)
{
    if (out)
        *out = nullptr;
    if (!pool || !name || !out)
        return PJ_EINVAL;
    ko_rx_packet_cache *c = PJ_POOL_ZALLOC_T(pool, ko_rx_packet_cache);
    if (!c) {
        PJ_LOG(1, (kSender, "ko_rx_packet_cache_create: no memory"));
        return PJ_ENOMEM;
    }
    int n = snprintf(c->name_buf, sizeof(c->name_buf), "%s", name);
    if (n < 0)
        n = 0;
    // snprintf returns the length the whole name would need, so a cut name must be clamped to what
    // was stored: were the buffer 32 bytes, a 40-character name would give 31.
    c->name_len = (pj_size_t)n < sizeof(c->name_buf) ? (pj_size_t)n : sizeof(c->name_buf) - 1;
    c->pool = pool;
    c->capacity = capacity;
    // A capacity of 0 is accepted: the cache then has a mutex but no slots, put stores nothing and
    // get_next returns PJ_ENOTFOUND.
    if (capacity > 0) {
        c->slots = static_cast<ko_rx_packet_cache_slot *>(
            pj_pool_calloc(pool, capacity, sizeof(ko_rx_packet_cache_slot)));
        if (!c->slots) {
            PJ_LOG(1, (kSender, "ko_rx_packet_cache_create: no memory for %u slots", capacity));
            return PJ_ENOMEM;
        }
        for (pj_uint32_t i = 0; i < capacity; ++i) {
            c->slots[i].buf =
                static_cast<pj_uint8_t *>(pj_pool_alloc(pool, KO_RX_PACKET_CACHE_SLOT_SIZE));
            if (!c->slots[i].buf) {
                PJ_LOG(1, (kSender, "ko_rx_packet_cache_create: no memory for slot %u", i));
                return PJ_ENOMEM;
            }
        }
    }
    /* Outside the engine's order: it guards the ring only, its holders copy
     * packets or replay them into a receive path that takes no lock of the
     * order meanwhile. */
    pj_status_t status =
        ko_mutex_create_simple(pool, c->name_buf, KO_MUTEX_UNCHECKED, &c->mutex);
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "ko_rx_packet_cache_create: mutex error %d", status));
        return status;
    }
    PJ_LOG(4, (kSender, "Create rx_packet_cache %s", c->name_buf));
    *out = c;
    return PJ_SUCCESS;
}

// Releases the mutex only, as the slots belong to the pool. The cleared pointer makes a second
// call return PJ_SUCCESS and later put or lock calls return PJ_EINVAL.
PJ_DEF(pj_status_t) ko_rx_packet_cache_destroy(ko_rx_packet_cache *cache)
{
    if (!cache)
        return PJ_EINVAL;
    pj_status_t status = PJ_SUCCESS;
    if (cache->mutex) {
        status = ko_mutex_destroy(cache->mutex);
        cache->mutex = nullptr;
    }
    return status;
}

PJ_DEF(pj_status_t) ko_rx_packet_cache_put(ko_rx_packet_cache *cache, pj_uint8_t kind,
                                           pj_uint16_t seq, pj_uint32_t ts, pj_uint32_t ssrc,
                                           pj_uint32_t marker, pj_size_t len, const void *pkt)
{
    if (!cache || !pkt || !cache->mutex)
        return PJ_EINVAL;
    if (len > KO_RX_PACKET_CACHE_SLOT_SIZE) {
        PJ_LOG(2, (kSender, "%s: packet of %lu bytes above the slot size, not cached",
                   cache->name_buf, (unsigned long)len));
        return PJ_EINVAL;
    }
    pj_status_t status = ko_mutex_lock(cache->mutex);
    if (status != PJ_SUCCESS)
        return status;
    if (cache->capacity > 0) {
        ko_rx_packet_cache_slot *s = &cache->slots[cache->write_count % cache->capacity];
        s->kind = kind;
        s->seq = seq;
        s->ts = ts;
        s->ssrc = ssrc;
        s->marker = marker;
        s->len = len;
        pj_memcpy(s->buf, pkt, len);
        cache->write_count++;
        // unread stops at capacity, and from then on the reader is pushed ahead of the writer.
        // With capacity 4 and nothing read, the fifth put overwrites slot 0, write_count becomes 5
        // and read_idx moves to 5 % 4 = 1, the oldest packet left.
        if (cache->unread < cache->capacity)
            cache->unread++;
        if (cache->unread == cache->capacity)
            cache->read_idx = cache->write_count % cache->capacity;
        pj_get_timestamp(&cache->last_put);
    }
    return ko_mutex_unlock(cache->mutex);
}

PJ_DEF(pj_status_t) ko_rx_packet_cache_lock(ko_rx_packet_cache *cache)
{
    if (!cache || !cache->mutex)
        return PJ_EINVAL;
    return ko_mutex_lock(cache->mutex);
}

PJ_DEF(pj_status_t) ko_rx_packet_cache_unlock(ko_rx_packet_cache *cache)
{
    if (!cache || !cache->mutex)
        return PJ_EINVAL;
    return ko_mutex_unlock(cache->mutex);
}

// Takes no lock: call it between the lock and unlock functions. The slot returned lies inside the
// ring, so a put after the unlock may overwrite it. The packet counts as read at once.
PJ_DEF(pj_status_t) ko_rx_packet_cache_get_next(ko_rx_packet_cache *cache,
                                                ko_rx_packet_cache_slot **slot)
{
    if (slot)
        *slot = nullptr;
    if (!cache || !slot)
        return PJ_EINVAL;
    if (cache->unread == 0 || cache->capacity == 0)
        return PJ_ENOTFOUND;
    *slot = &cache->slots[cache->read_idx];
    cache->read_idx = (cache->read_idx + 1) % cache->capacity;
    cache->unread--;
    return PJ_SUCCESS;
}
