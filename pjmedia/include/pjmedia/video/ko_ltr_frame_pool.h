/* Long-term-reference frame pool of one VP8 codec instance.
 *
 * A long-term reference (LTR) is a copy of a reconstructed frame (the LAST
 * reference with its border) and the entropy context that went with it,
 * named by an LTR index and the RTP identity of its frame. The newest LTRs
 * go into a ring (slot = index modulo ring size) and overwrite older ones;
 * an LTR that must survive (the receiver's before it names it to the peer,
 * the sender's once the peer named it) moves into the hold list, a second
 * ring that evicts its oldest entry when full.
 *
 * Pictures live in blocks of a fixed-block pool sized once at creation, so
 * storing an LTR never allocates. The block size comes from the largest
 * width the server allows; the pool never sees a picture's size, so before
 * each store the caller checks the picture against the block with
 * ko_ltr_frame_pool_check_fit.
 *
 * No lock: the owning codec serialises every call with its encoder or
 * decoder lock. */
#ifndef __PJMEDIA_VIDEO_KO_LTR_FRAME_POOL_H__
#define __PJMEDIA_VIDEO_KO_LTR_FRAME_POOL_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/fixed_block_pool.h>

PJ_BEGIN_DECL

/* The codec's entropy context that goes with a reference picture. */
#define KO_LTR_ENTROPY_CTX_SIZE 1113

/* Bounds of what the server sets: ring and hold counts, and the widest
 * picture a block must hold (wider pictures are never LTRs). */
#define KO_LTR_POOL_MAX_ENTRIES 32
#define KO_LTR_FRAME_MAX_WIDTH 1280

/* A reference picture is macroblock aligned and has a 32-pixel border on
 * each side (16 in the chroma planes). */
#define KO_LTR_FRAME_ALIGN 16
#define KO_LTR_FRAME_BORDER 32

/* A stored picture as the codec's reference copy lays it out: bordered
 * I420 inside the entry's block. The codec fills everything but data. */
typedef struct ko_ltr_picture
{
    pj_uint32_t width;          /* the picture's coded size */
    pj_uint32_t height;
    pj_uint8_t *planes[3];      /* Y, U, V: first visible pixel */
    pj_int32_t stride[3];
    pj_uint8_t *data;           /* the entry's block */
} ko_ltr_picture;

/* One LTR. An entry is empty while it has no block. */
typedef struct ko_ltr_frame
{
    pj_uint32_t index;          /* the caller masks it to its range */
    ko_ltr_picture picture;
    void *block;
    pj_uint8_t entropy_ctx[KO_LTR_ENTROPY_CTX_SIZE];
    pj_timestamp stored;        /* high-resolution time of the take */
    pj_uint16_t rtp_id;
} ko_ltr_frame;

/* The pool's clock; NULL means the system's high-resolution counter. */
typedef void ko_ltr_frame_pool_clock_fn(void *user_data, pj_timestamp *now);

/* Read-only for users: the functions below change it. */
typedef struct ko_ltr_frame_pool
{
    fixed_block_pool *blocks;   /* ring_size + hold_size blocks */
    pj_size_t ring_size;        /* at least 1 */
    ko_ltr_frame *ring;
    pj_size_t hold_size;        /* may be 0 */
    ko_ltr_frame *hold;         /* NULL when hold_size is 0 */
    pj_size_t next_hold;        /* the position the next hold fills */
    pj_bool_t verbose;
    ko_ltr_frame_pool_clock_fn *clock;
    void *clock_user;
} ko_ltr_frame_pool;

/* The block that holds a bordered picture of max_width x 3/4 of it:
 * 3 (w + 64) (3w/4 + 64) / 2 bytes, 574,464 for 640. PJ_EINVAL for a width
 * of 0 or less or without size, PJ_ETOOBIG above KO_LTR_FRAME_MAX_WIDTH. */
PJ_DECL(pj_status_t) ko_ltr_frame_pool_block_size(pj_int32_t max_width, pj_size_t *size);

/* The bytes a width x height picture takes as a reference copy: the size
 * aligned to 16, then (W + 64) (H + 64) x 3/2. PJ_EINVAL for a zero
 * dimension or without bytes, PJ_ETOOBIG for a size no block could hold. */
PJ_DECL(pj_status_t) ko_ltr_frame_bytes(pj_uint32_t width, pj_uint32_t height,
                                        pj_size_t *bytes);

/* ring_size + hold_size blocks of block_size bytes from pool. PJ_EINVAL
 * without pool or p_pool, for a ring size or block size of 0; PJ_ETOOBIG
 * for a count above KO_LTR_POOL_MAX_ENTRIES or a block larger than that of
 * KO_LTR_FRAME_MAX_WIDTH; PJ_ENOMEM or the block pool's error when it
 * cannot be made. Everything comes from pool and goes with it. */
PJ_DECL(pj_status_t) ko_ltr_frame_pool_create(pj_pool_t *pool, pj_size_t ring_size,
                                              pj_size_t hold_size, pj_size_t block_size,
                                              pj_bool_t verbose, ko_ltr_frame_pool **p_pool);

/* Clears the pool and empties its block pool; the memory goes with the
 * memory pool. PJ_EINVAL without ltr. */
PJ_DECL(pj_status_t) ko_ltr_frame_pool_destroy(ko_ltr_frame_pool *ltr);

/* Installs the clock that stamps takes and ages holds. PJ_EINVAL without
 * ltr. */
PJ_DECL(pj_status_t) ko_ltr_frame_pool_set_clock(ko_ltr_frame_pool *ltr,
                                                 ko_ltr_frame_pool_clock_fn *clock,
                                                 void *user_data);

/* The bytes each block holds, at least the size asked at creation. */
PJ_DECL(pj_status_t) ko_ltr_frame_pool_get_block_size(const ko_ltr_frame_pool *ltr,
                                                      pj_size_t *size);

/* PJ_SUCCESS when a width x height reference copy fits a block; else
 * PJ_ETOOSMALL (the block is too small, logged at debug level) or the error of
 * ko_ltr_frame_bytes. A store checks this before its take, so a picture
 * that does not fit leaves the slot's older LTR in place. */
PJ_DECL(pj_status_t) ko_ltr_frame_pool_check_fit(const ko_ltr_frame_pool *ltr,
                                                 pj_uint32_t width, pj_uint32_t height);

/* Makes the ring slot of index ready for a new LTR, overwriting the one
 * there: the slot gets a block if it had none (the block pool's error,
 * PJ_ENOMEM when none is left, leaves the slot unchanged), the index, the
 * time now, an empty picture whose data is the block and RTP identity 0.
 * The caller then fills picture, context and RTP identity. */
PJ_DECL(pj_status_t) ko_ltr_frame_pool_take(ko_ltr_frame_pool *ltr, pj_uint32_t index,
                                            ko_ltr_frame **p_frame);

/* The ring slot when it holds index, else the held entry of index, else
 * PJ_ENOTFOUND. */
PJ_DECL(pj_status_t) ko_ltr_frame_pool_find(ko_ltr_frame_pool *ltr, pj_uint32_t index,
                                            ko_ltr_frame **p_frame);

/* Keeps the LTR of index in the hold list and gives its width and RTP
 * identity. An LTR already held stays where it is unless the ring has a
 * copy of the same index, which then replaces it at the next position.
 * PJ_EINVAL without hold list or outputs, PJ_ENOTFOUND when neither holds
 * index, PJ_ETIMEDOUT when the LTR is older than max_age_ms (0: no limit;
 * a held LTR gives its width even then, a ring LTR stays in the ring). */
PJ_DECL(pj_status_t) ko_ltr_frame_pool_hold(ko_ltr_frame_pool *ltr, pj_uint32_t index,
                                            pj_uint32_t max_age_ms, pj_uint32_t *width,
                                            pj_uint16_t *rtp_id);

/* Gives every block back and leaves every entry empty. A NULL ltr is
 * ignored. */
PJ_DECL(pj_status_t) ko_ltr_frame_pool_clear(ko_ltr_frame_pool *ltr);

PJ_END_DECL

#endif /* __PJMEDIA_VIDEO_KO_LTR_FRAME_POOL_H__ */
