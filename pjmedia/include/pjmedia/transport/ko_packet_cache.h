/* The transport's transmit packet cache: a fixed ring of the last RTP
 * packets sent, kept so that a packet the peer reports missing can be sent
 * again. The send path stores, the resend path and the audio stream's NACK
 * mapping look up; one mutex serialises them, and a successful lookup
 * returns with it held until ko_packet_cache_release. */
#ifndef __KO_PACKET_CACHE_H__
#define __KO_PACKET_CACHE_H__

#include <pj/os.h>
#include <pj/pool.h>
#include <pj/types.h>

#include <ko_os.h>

PJ_BEGIN_DECL

/* Room of one entry; a longer packet is not cached. */
#define KO_PACKET_CACHE_BUF_SIZE 1480
/* Most entries a cache takes: the count comes from the server's parameters
 * and sizes memory (each entry holds a full buffer). Far below 2^16, so a
 * sequence number is never held twice by entries of one kind. */
#define KO_PACKET_CACHE_MAX_ENTRIES 1024

#define KO_PACKET_CACHE_KIND_AUDIO 1
#define KO_PACKET_CACHE_KIND_VIDEO 2

/* Entry flag: the packet belongs to a droppable layer and is never resent. */
#define KO_PACKET_CACHE_FLAG_NO_RESEND 0x0001

/* Send flags handed down the chain with every RTP packet. */
#define KO_SEND_FLAG_KEY_FRAME 0x0008u
#define KO_SEND_FLAG_NOT_TRANSMITTED 0x2000u
#define KO_SEND_FLAG_DROPPABLE 0x4000u
#define KO_SEND_FLAG_NO_CACHE 0x8000u

typedef struct ko_packet_cache_entry
{
    pj_uint8_t kind;            /* KO_PACKET_CACHE_KIND_*, 0 never written */
    pj_uint8_t resend_count;    /* 0 when stored */
    pj_uint16_t seq;
    /* Audio only: the last frame number carried and how many frames. */
    pj_uint16_t range_end;
    pj_uint8_t range_len;
    pj_uint16_t flags;          /* KO_PACKET_CACHE_FLAG_* */
    pj_uint16_t length;
    pj_uint8_t buf[KO_PACKET_CACHE_BUF_SIZE];
    pj_timestamp time;          /* last (re)send, 0 when stored */
} ko_packet_cache_entry;

typedef struct ko_packet_cache
{
    ko_packet_cache_entry *entries;
    pj_uint32_t capacity;       /* 0 until the entries are made */
    pj_uint32_t stored;         /* packets stored so far, only grows */
    pj_pool_t *pool;
    ko_mutex_t *mutex;          /* "vid_pkt_cache" */
} ko_packet_cache;

/* 70004 for NULL arguments, 70007 out of memory, else the mutex's status. */
PJ_DECL(pj_status_t) ko_packet_cache_create(pj_pool_t *pool, ko_packet_cache **out);

/* Makes count entries once; later calls and a count of 0 change nothing
 * and return 0. 70004 for NULL, 70010 for a count above
 * KO_PACKET_CACHE_MAX_ENTRIES, 70007 out of memory. */
PJ_DECL(pj_status_t) ko_packet_cache_init_entries(ko_packet_cache *cache, unsigned count);

/* Overwrites the oldest entry with a copy of the packet; the covered range
 * is cleared. 70004 for NULL (a NULL packet only with length 0) or a kind
 * other than audio or video, 70008 without entries, 70017 for a packet
 * longer than KO_PACKET_CACHE_BUF_SIZE (the ring is left as it was). */
PJ_DECL(pj_status_t) ko_packet_cache_put(ko_packet_cache *cache, const void *packet,
                                         unsigned length, unsigned kind, pj_uint16_t seq,
                                         unsigned flags);

/* As ko_packet_cache_put for an audio packet that carries range_len frames
 * ending at frame number range_end, so that ko_packet_cache_lookup_seq_list
 * finds it. */
PJ_DECL(pj_status_t) ko_packet_cache_put_audio(ko_packet_cache *cache, const void *packet,
                                               unsigned length, pj_uint16_t seq,
                                               pj_uint16_t range_end, pj_uint8_t range_len);

/* The send path's store: nothing with KO_SEND_FLAG_NO_CACHE or kind 0
 * (a class that is not cached; both return 70020); a video packet of a
 * droppable layer is stored with KO_PACKET_CACHE_FLAG_NO_RESEND. Other
 * statuses as ko_packet_cache_put. */
PJ_DECL(pj_status_t) ko_packet_cache_put_sent(ko_packet_cache *cache, const void *packet,
                                              unsigned length, unsigned kind,
                                              pj_uint16_t seq, pj_uint32_t send_flags);

/* Finds the entry of (seq, kind) among the valid entries, searching from
 * the oldest entry of that kind, whose sequence goes to *oldest_seq (when
 * given; untouched when no entry has that kind). 0 with *entry set and the
 * mutex held: call ko_packet_cache_release when done. 70006 with *entry
 * NULL and the mutex free. 70004 for NULL cache or entry. */
PJ_DECL(pj_status_t) ko_packet_cache_lookup(ko_packet_cache *cache, pj_uint16_t seq,
                                            unsigned kind, pj_uint16_t *oldest_seq,
                                            ko_packet_cache_entry **entry);

/* Ends the hold a successful lookup began. 70004 for NULL. */
PJ_DECL(pj_status_t) ko_packet_cache_release(ko_packet_cache *cache);

/* Whether a looked-up entry may be sent again now: 70010 when it was
 * resent max_resends times, 70020 when it is never resent or was last sent
 * at most threshold_ms before now, else 0. 70004 for NULL. */
PJ_DECL(pj_status_t) ko_packet_cache_check_resend(const ko_packet_cache_entry *entry,
                                                  unsigned max_resends,
                                                  const pj_timestamp *now,
                                                  unsigned threshold_ms);

/* Maps audio frame numbers to the sequence numbers of the cached audio
 * packets that carry them, in the order of the numbers; a packet met again
 * right after itself is listed once. *list_size gives the room of list and
 * receives the count written. 0, 70006 when some number is not cached,
 * 70007 when the list is full before the end; 70004 for NULL. */
PJ_DECL(pj_status_t) ko_packet_cache_lookup_seq_list(ko_packet_cache *cache,
                                                     const pj_uint16_t *numbers,
                                                     unsigned count, pj_uint16_t *list,
                                                     unsigned *list_size);

/* Destroys the mutex; the pool holds the rest. 70004 for NULL. */
PJ_DECL(pj_status_t) ko_packet_cache_destroy(ko_packet_cache *cache);

PJ_END_DECL

#endif /* __KO_PACKET_CACHE_H__ */
