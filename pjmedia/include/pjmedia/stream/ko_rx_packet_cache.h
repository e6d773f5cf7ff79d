/* The received-packet cache of the video stream.
 *
 * A small named ring of whole received RTP packets with a few of their
 * header fields, kept while the stream may still switch to the layer they
 * belong to and replayed after the switch. The newest packets win: a full
 * ring overwrites its oldest slot. Put locks internally; readers bracket
 * get-next with lock and unlock. */
#ifndef __PJMEDIA_STREAM_KO_RX_PACKET_CACHE_H__
#define __PJMEDIA_STREAM_KO_RX_PACKET_CACHE_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <ko_os.h>

PJ_BEGIN_DECL

#define KO_RX_PACKET_CACHE_SLOT_SIZE 1480
#define KO_RX_PACKET_CACHE_NAME_SIZE 32

typedef struct ko_rx_packet_cache_slot
{
    pj_uint8_t kind;            /* handed back to the receive path on replay */
    pj_uint16_t seq;
    pj_uint32_t ts;
    pj_uint32_t ssrc;
    pj_uint32_t marker;
    pj_uint64_t len;
    pj_uint8_t *buf;            /* KO_RX_PACKET_CACHE_SLOT_SIZE bytes */
} ko_rx_packet_cache_slot;

typedef struct ko_rx_packet_cache
{
    char name_buf[KO_RX_PACKET_CACHE_NAME_SIZE];
    pj_size_t name_len;
    pj_uint32_t capacity;
    pj_uint32_t write_count;
    pj_uint32_t unread;
    pj_uint32_t read_idx;
    pj_timestamp last_put;
    pj_pool_t *pool;
    ko_mutex_t *mutex;
    ko_rx_packet_cache_slot *slots;
} ko_rx_packet_cache;

/* PJ_EINVAL for a missing argument, PJ_ENOMEM when the pool fails, or the
 * mutex creation status. */
PJ_DECL(pj_status_t) ko_rx_packet_cache_create(pj_pool_t *pool, const char *name,
                                               pj_uint32_t capacity,
                                               ko_rx_packet_cache **out);

/* Releases the mutex; the memory goes with the pool. */
PJ_DECL(pj_status_t) ko_rx_packet_cache_destroy(ko_rx_packet_cache *cache);

/* Stores a copy of the packet. PJ_EINVAL for a missing cache or packet or
 * a packet longer than a slot. */
PJ_DECL(pj_status_t) ko_rx_packet_cache_put(ko_rx_packet_cache *cache, pj_uint8_t kind,
                                            pj_uint16_t seq, pj_uint32_t ts, pj_uint32_t ssrc,
                                            pj_uint32_t marker, pj_size_t len,
                                            const void *pkt);

PJ_DECL(pj_status_t) ko_rx_packet_cache_lock(ko_rx_packet_cache *cache);
PJ_DECL(pj_status_t) ko_rx_packet_cache_unlock(ko_rx_packet_cache *cache);

/* The oldest unread slot, valid until a put overwrites it; the caller
 * holds the lock. PJ_ENOTFOUND with *slot NULL when nothing is unread. */
PJ_DECL(pj_status_t) ko_rx_packet_cache_get_next(ko_rx_packet_cache *cache,
                                                 ko_rx_packet_cache_slot **slot);

PJ_END_DECL

#endif
