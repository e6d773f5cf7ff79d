/* The stores behind transport-wide feedback and the parsing of its
 * payloads.
 *
 * The receive store (tfb_store) records the arrival of every media packet
 * in one of four per-SSRC rings, which the RTCP sender drains into
 * feedback bodies. The sent store (tfsb_store) records every media packet
 * sent, so that received feedback can be matched against it.
 *
 * Locks: the stores' mutexes sit outside the engine's lock order. They are
 * leaves: nothing is called out under them, and the only nesting is the
 * receive store's mutex before one ring mutex (claiming a ring); two ring
 * mutexes are never held together. The sent store's mutex is taken by
 * tfsb_store_add_sent_packet() itself and held by the caller around
 * tfsb_store_apply_feedback(), pjmedia_rtcp_calc_tf_stats() and
 * tfsb_store_release_upto().
 *
 * Memory: both stores are sized at creation: four rings of TFB_RING_LEN
 * entries, each with room for the body it drains into, and TFSB_STORE_LEN
 * sent entries. Recording, building and parsing take no heap memory. */
#ifndef __PJMEDIA_RTCP_TRANSPORT_FEEDBACK_UTIL_H__
#define __PJMEDIA_RTCP_TRANSPORT_FEEDBACK_UTIL_H__

#include <pjmedia/rtcp/rtcp.h>

#include <pj/os.h>
#include <pj/pool.h>

PJ_BEGIN_DECL

#define TFB_RING_COUNT          4
#define TFB_RING_LEN            340
#define TFSB_STORE_LEN          3400
/* Sent entries older than this (ms) are expired on the next insert. */
#define TFSB_MAX_AGE_MS         9999
/* Largest engine feedback payload. */
#define TFB_MAX_PAYLOAD         1200
#define TFB_CHUNK_BODY          0
#define TFB_CHUNK_TRAILER       1
#define TFB_TRAILER_LEN         12

typedef struct tfb_entry
{
    pj_uint32_t valid;
    pj_uint16_t seq;
    pj_uint64_t arrival_us;             /* wall clock */
} tfb_entry;

typedef struct tfb_ring
{
    pj_uint32_t ssrc;                   /* 0: free; kept once claimed */
    pj_int32_t start;                   /* -1: empty */
    pj_int32_t end;
    pj_mutex_t *mutex;
    pj_int32_t last_reported_seq;       /* -1: none */
    tfb_entry entry[TFB_RING_LEN];
    /* The body the ring drains into, under its mutex: the statuses span
     * at most the ring. */
    pj_uint8_t body_symbols[TFB_RING_LEN];
    pj_int16_t body_deltas[TFB_RING_LEN];
} tfb_ring;

typedef struct tfb_store
{
    pj_mutex_t *mutex;                  /* ring allocation */
    tfb_ring ring[TFB_RING_COUNT];
} tfb_store;

typedef struct tfsb_entry
{
    pj_uint32_t ssrc;
    pj_uint16_t seq;                    /* RTP sequence, or the transport-wide one when asked */
    pj_uint16_t tw_seq;
    pj_uint64_t size;                   /* bytes */
    pj_uint64_t send_ms;                /* since the store was created */
    pj_uint64_t arrival_ms;             /* 0: not acknowledged */
    pj_uint32_t marker;
} tfsb_entry;

typedef struct tfsb_store
{
    pj_mutex_t *mutex;
    pj_int32_t start;                   /* -1: empty */
    pj_int32_t end;
    pj_uint64_t created_ts;             /* meter_clock_now() at creation */
    pj_int64_t arrival_offset_us;       /* unwrap of the 24-bit arrivals */
    pj_int64_t last_arrival;            /* -1: none */
    pj_uint16_t next_tw_seq;
    tfsb_entry entry[TFSB_STORE_LEN];
} tfsb_store;

/* Creates the stores whose slot is NULL (a NULL slot pointer: not
 * wanted). On failure both slots end up NULL. */
PJ_DECL(pj_status_t) tfb_stores_create(pj_pool_t *pool, tfb_store **rx, tfsb_store **tx);
/* Empties the rings and the sent store; SSRC keys, last reported
 * sequences, the next transport sequence and the unwrap state stay. */
PJ_DECL(pj_status_t) tfb_stores_reset(tfb_store *rx, tfsb_store *tx);
PJ_DECL(pj_status_t) tfb_stores_destroy(tfb_store **rx, tfsb_store **tx);

/* Records one received media packet. PJ_EINVAL when four other SSRCs hold
 * the rings; a packet outside the ring's span is logged and dropped with
 * PJ_SUCCESS. */
PJ_DECL(pj_status_t) tfb_store_add_rx_packet(tfb_store *store, pj_uint32_t ssrc, pj_uint16_t seq,
                                             pj_uint64_t arrival_us);

/* Drains ring ring_idx into one body at buf + *pos (room: the buffer's
 * size), behind a 4-byte type-0 chunk header when with_hdr; adds the
 * entries counted to *total and the missing ones to *lost. PJ_EIGNORED
 * for an empty ring, PJ_ETOOSMALL (ring drained, nothing written) when
 * the body does not fit. */
PJ_DECL(pj_status_t) tfb_store_build_chunk(tfb_store *store, pj_size_t room, pj_uint8_t *buf,
                                           pj_bool_t with_hdr, pj_uint32_t *total,
                                           pj_uint32_t *lost, pj_size_t *pos, unsigned ring_idx);

/* The engine payload: one type-0 chunk per non-empty ring, then the
 * trailer {w0, w1, w2} when it fits. PJ_EIGNORED when every ring is
 * empty, PJ_ETOOSMALL when a body did not fit (the rest is valid). */
PJ_DECL(pj_status_t) tfb_store_build_feedback(tfb_store *store, pj_size_t room,
                                              const pj_uint32_t trailer[3], pj_uint8_t *buf,
                                              pj_size_t *len, float *loss_ratio);

/* Ring 0 as one bare body. */
PJ_DECL(pj_status_t) tfb_store_build_standard_feedback(tfb_store *store, pj_size_t room,
                                                       pj_uint8_t *buf, pj_size_t *len,
                                                       float *loss_ratio);

/* Records one sent media packet at send_ts (a meter_clock timestamp); the
 * transport-wide sequence it got goes to *tw_seq, which then is also the
 * entry's sequence. PJ_ETOOSMALL when the store is full. */
PJ_DECL(pj_status_t) tfsb_store_add_sent_packet(tfsb_store *store, pj_uint32_t ssrc,
                                                pj_uint16_t seq, pj_uint64_t size,
                                                pj_uint32_t marker, const pj_timestamp *send_ts,
                                                pj_uint16_t *tw_seq);

PJ_DECL(pj_status_t) tfsb_store_lock(tfsb_store *store);
PJ_DECL(pj_status_t) tfsb_store_unlock(tfsb_store *store);

/* Engine payload to items (count starts at 0) and trailer words (0 when
 * absent). PJ_ETOOSMALL when the items ran out, PJ_EINVAL for a
 * malformed payload; the items parsed before stay. */
PJ_DECL(pj_status_t) tfb_parse_feedback(const pj_uint8_t *payload, pj_size_t len,
                                        pjmedia_rtcp_tf_item *items, unsigned capacity,
                                        unsigned *count, pj_uint32_t trailer[3]);

/* One body to items appended after *count. */
PJ_DECL(pj_status_t) tfb_parse_standard_chunk(const pj_uint8_t *body, pj_size_t len,
                                              pjmedia_rtcp_tf_item *items, unsigned capacity,
                                              unsigned *count);

/* The trailer's words present in value (4, 8 or 12 bytes); the others 0. */
PJ_DECL(pj_status_t) tfb_parse_trailer(const pj_uint8_t *value, pj_size_t len, pj_uint32_t words[3]);

/* With the store locked: marks the sent entries the items acknowledge and
 * gives the first and last of them by transport sequence. PJ_EIGNORED
 * when the store is missing or empty or nothing matched. */
PJ_DECL(pj_status_t) tfsb_store_apply_feedback(tfsb_store *store, const pjmedia_rtcp_tf_item *items,
                                               unsigned count, pj_int32_t *first, pj_int32_t *last);

/* With the store locked: forgets the entries up to index. */
PJ_DECL(pj_status_t) tfsb_store_release_upto(tfsb_store *store, pj_int32_t index);

PJ_END_DECL

#endif /* __PJMEDIA_RTCP_TRANSPORT_FEEDBACK_UTIL_H__ */
