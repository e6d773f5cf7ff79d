/* The retransmission-time ring of the audio stream.
 *
 * Every NACKed sequence is recorded with the earliest time a resend can
 * arrive (1/64 s after the NACK) and the time the NACK stops mattering; an
 * arrival of that sequence inside the window is a retransmission. Times
 * are high-resolution timestamps of the caller's clock. No lock inside: the
 * owning stream serialises the calls. */
#ifndef __PJMEDIA_STREAM_RTX_TIME_RING_H__
#define __PJMEDIA_STREAM_RTX_TIME_RING_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

/* An entry's expiry is never closer than this after its NACK. */
#define RTX_TIME_RING_MIN_EXPIRY_US 250000

typedef struct rtx_time_ring_entry
{
    pj_uint64_t earliest;       /* a resend cannot arrive before */
    pj_uint64_t expiry;         /* dropped once now is past it */
    pj_uint16_t seq;
} rtx_time_ring_entry;

/* Empty when head == tail; full when the slot after tail is head, so a
 * ring of n holds n - 1 entries. */
typedef struct rtx_time_ring
{
    rtx_time_ring_entry *entries;
    pj_int32_t capacity;
    pj_int32_t tail;            /* next write */
    pj_int32_t head;            /* oldest */
} rtx_time_ring;

/* PJ_EINVAL for a missing argument or a capacity below 1, PJ_ENOMEM when
 * the pool fails. */
PJ_DECL(pj_status_t) rtx_time_ring_create(pj_pool_t *pool, pj_int32_t capacity,
                                          rtx_time_ring **out);

/* Records a NACK of seq sent at now. PJ_EINVAL for a missing ring or a
 * negative expiry, PJ_ETOOSMALL when the ring stays full. */
PJ_DECL(pj_status_t) rtx_time_ring_add(rtx_time_ring *ring, pj_uint16_t seq,
                                       const pj_timestamp *now, pj_int64_t expiry_us);

/* True when seq arriving at now is a resend of a recorded NACK. Expired
 * entries at the head are dropped on the way. */
PJ_DECL(pj_bool_t) rtx_time_ring_check(rtx_time_ring *ring, pj_uint16_t seq,
                                       const pj_timestamp *now);

PJ_END_DECL

#endif
