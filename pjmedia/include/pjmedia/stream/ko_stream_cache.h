/* The stream cache: a fixed ring of preallocated slots where a stream keeps
 * its encoded audio frames or its sent video packets with their state, for
 * packetising, piggybacking and NACK resends.
 *
 * One writer fills it. Lookups return with the cache's mutex held, also
 * when they find nothing or run out of room, so that the caller reads the
 * slots in place and then calls ko_stream_cache_unlock(); only argument
 * errors (PJ_EINVAL) return without it. Nothing is allocated after
 * creation. */
#ifndef __PJMEDIA_STREAM_KO_STREAM_CACHE_H__
#define __PJMEDIA_STREAM_KO_STREAM_CACHE_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <ko_os.h>

PJ_BEGIN_DECL

/* A send count no resend path goes back to: resends stop at 2. */
#define KO_STREAM_CACHE_PIGGYBACKED 99
#define KO_STREAM_CACHE_SEND_COUNT_MAX 255

typedef struct ko_stream_cache_entry
{
    pj_uint16_t capacity;       /* slot size, set at creation */
    pj_uint16_t size;           /* bytes stored; 0 is an end-of-spurt audio entry */
    pj_uint8_t send_count;      /* 0 unsent; saturates at 255 */
    pj_uint8_t valid;           /* audio 1; cleared while the slot is written */
    pj_uint32_t number;         /* audio frame number, or video RTP sequence */
    pj_uint16_t extra;          /* video only */
    pj_uint64_t time;           /* capture time, or the last resend's time */
    pj_uint32_t bit_info;
    pj_uint32_t voice;
    pj_uint32_t dtx;
    pj_uint8_t *data;
} ko_stream_cache_entry;

typedef struct ko_stream_cache
{
    ko_stream_cache_entry *entries;
    pj_uint32_t count;
    pj_uint32_t write_pos;      /* the next slot to fill */
    ko_mutex_t *mutex;
    pj_uint8_t *data_start;
    pj_uint8_t *data_end;
} ko_stream_cache;

/* PJ_EINVAL for a missing pool or out, zero entries, a slot size of 0 or
 * above 65,535; PJ_ENOMEM when the pool fails; or the mutex's status. */
PJ_DECL(pj_status_t) ko_stream_cache_create(pj_pool_t *pool, pj_uint32_t entries,
                                            pj_uint32_t slot_size, ko_stream_cache **out);

/* Destroys the mutex; the memory goes with the pool. */
PJ_DECL(pj_status_t) ko_stream_cache_destroy(ko_stream_cache *cache);

/* Locks and hands out the slot at the write position, its size and valid
 * flag cleared, with its capacity as the room. The mutex stays held. */
PJ_DECL(pj_status_t) ko_stream_cache_get_buffer(ko_stream_cache *cache, pj_uint8_t **data,
                                                pj_size_t *room);

/* Audio: fills the entry at the write position (send count 1 when sent,
 * else 0) and advances. Called with the mutex held; takes no lock.
 * PJ_EINVAL, nothing stored, for a size above the slot's capacity. */
PJ_DECL(pj_status_t) ko_stream_cache_push(ko_stream_cache *cache, pj_size_t size,
                                          pj_uint32_t number, pj_uint8_t valid,
                                          pj_uint64_t time, pj_uint32_t bit_info,
                                          pj_uint32_t voice, pj_bool_t sent,
                                          pj_uint32_t dtx);

/* Video: the entry at the write position becomes sent (count 1, time 0)
 * with the sequence, size and extra; advances and hands out the next slot
 * (its size cleared, so lookups skip it while it is written) and its
 * capacity. Takes no lock. PJ_EINVAL, nothing stored, for a size above
 * the capacity. */
PJ_DECL(pj_status_t) ko_stream_cache_commit_and_next(ko_stream_cache *cache, pj_size_t size,
                                                     pj_uint16_t seq, pj_uint16_t extra,
                                                     pj_uint8_t **data, pj_size_t *room);

/* PJ_EINVAL without cache or mutex. */
PJ_DECL(pj_status_t) ko_stream_cache_unlock(ko_stream_cache *cache);

/* Locks; the unsent valid entries back from the newest one whose time is
 * at least age_ms old (by meter_clock_now()), oldest first. More than
 * *count: PJ_ETOOMANY with the first *count of them. */
PJ_DECL(pj_status_t) ko_stream_cache_get_unsent(ko_stream_cache *cache,
                                                ko_stream_cache_entry **out, unsigned *count,
                                                pj_uint32_t age_ms);

/* The same for a caller that holds the cache already (from
 * ko_stream_cache_get_buffer): takes no lock, the caller still releases
 * it once. */
PJ_DECL(pj_status_t) ko_stream_cache_get_unsent_held(ko_stream_cache *cache,
                                                    ko_stream_cache_entry **out,
                                                    unsigned *count, pj_uint32_t age_ms);

/* Locks; for each 16-bit number the valid entry with it, each search
 * going on from where the last one stopped, an entry not given twice in a
 * row. A number not held: PJ_ENOTFOUND after the others are served; out
 * full: PJ_ETOOMANY. */
PJ_DECL(pj_status_t) ko_stream_cache_find_seqs(ko_stream_cache *cache,
                                               const pj_uint16_t *numbers, unsigned n,
                                               ko_stream_cache_entry **out, unsigned *count);

/* Locks; the entry with the number and up to *count - 1 valid predecessors
 * before it with consecutive numbers and the same first byte, oldest
 * first. PJ_ENOTFOUND with count 0 when the number is not held. */
PJ_DECL(pj_status_t) ko_stream_cache_acquire_opus_fec_pkts_begin(ko_stream_cache *cache,
                                                                 pj_uint32_t number,
                                                                 ko_stream_cache_entry **out,
                                                                 unsigned *count);

/* Video; locks; for each sequence the entry with a non-zero size and that
 * sequence. A sequence before the last key frame's is not resent (logged).
 * A sequence not held: PJ_ENOTFOUND; out full: PJ_ETOOMANY. */
PJ_DECL(pj_status_t) ko_stream_cache_find_for_nack(ko_stream_cache *cache,
                                                   pj_uint16_t key_frame_seq,
                                                   const pj_uint16_t *seqs, unsigned n,
                                                   ko_stream_cache_entry **out,
                                                   unsigned *count);

/* Adds add to each entry's send count, stopping at 255, and sets its time
 * when one is given. PJ_EINVALIDOP at a missing entry, the ones before it
 * marked. The caller holds the mutex. */
PJ_DECL(pj_status_t) stream_cache_mark_sent(ko_stream_cache_entry *const *entries, unsigned n,
                                            const pj_uint64_t *time, unsigned add);

PJ_END_DECL

#endif
