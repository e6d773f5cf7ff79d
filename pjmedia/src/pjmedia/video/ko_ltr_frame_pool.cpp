/* Long-term-reference frame pool. */
#include <pjmedia/video/ko_ltr_frame_pool.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

namespace {

// Keeps reference frames in blocks from one fixed-size block pool, tracked by two arrays of
// entries. The ring is addressed by index modulo its size, so newer frames overwrite older ones.
// Hold moves an entry from the ring into the second array, out of reach of later takes. An entry
// is in use exactly when its block pointer is set, and each block has one owning entry. No lock is
// taken here, so callers must serialise their calls on one pool.
const char *const kSender = "ko_ltr_frame_pool.c";

/* VP8 codes 14-bit dimensions. */
constexpr pj_uint32_t kMaxDimension = 16383;

// I420 bytes of a 4:3 frame with the border on all four sides; the factor 3/2 adds the two
// quarter-size chroma planes. For w = 640 the height counted is 480.
pj_size_t block_size_of(pj_size_t w)
{
    return 3 * (w + 2 * KO_LTR_FRAME_BORDER) * (3 * w / 4 + 2 * KO_LTR_FRAME_BORDER) / 2;
}

pj_size_t max_block_size()
{
    return block_size_of(KO_LTR_FRAME_MAX_WIDTH);
}

// An installed clock must deliver pj_get_timestamp units, because young_enough converts the
// difference with pj_elapsed_msec64.
void now_of(const ko_ltr_frame_pool *ltr, pj_timestamp *now)
{
    now->u64 = 0;
    if (ltr->clock)
        ltr->clock(ltr->clock_user, now);
    else
        pj_get_timestamp(now);
}

// The block test matters: an emptied entry is all zero and would otherwise pass for index 0.
bool holds(const ko_ltr_frame *f, pj_uint32_t index)
{
    return f->block && f->index == index;
}

/* Gives the entry's block back and leaves it empty. A block the pool does
 * not take back is a bug of ours; the entry is emptied all the same, so it
 * is never handed out twice. */
void release(ko_ltr_frame_pool *ltr, ko_ltr_frame *f)
{
    if (f->block) {
        pj_status_t st = fixed_block_pool_free(ltr->blocks, f->block);
        if (st != PJ_SUCCESS)
            PJ_LOG(1, (kSender, "LTR block %p of index %u not given back: %d", f->block,
                       f->index, st));
    }
    pj_bzero(f, sizeof(*f));
}

/* Valid when max_age_ms is 0 or not less than the entry's age. The age is
 * taken in 64 bits so that a very old entry does not wrap to a young one;
 * a clock read just before the store counts as age 0. */
bool young_enough(const ko_ltr_frame_pool *ltr, const ko_ltr_frame *f, pj_uint32_t max_age_ms)
{
    if (max_age_ms == 0)
        return true;
    pj_timestamp now;
    now_of(ltr, &now);
    // The comparison guards an unsigned subtraction, which would turn a slightly earlier clock
    // value into an enormous age.
    pj_uint64_t age = now.u64 > f->stored.u64 ? pj_elapsed_msec64(&f->stored, &now) : 0;
    if (age <= max_age_ms)
        return true;
    PJ_LOG(3, (kSender, "Declaring LTR with index %u invalid since it is too old", f->index));
    return false;
}

} // namespace

PJ_DEF(pj_status_t) ko_ltr_frame_pool_block_size(pj_int32_t max_width, pj_size_t *size)
{
    if (!size)
        return PJ_EINVAL;
    // Refused before the cast to pj_size_t below, where -1 would become a huge width.
    if (max_width <= 0) {
        PJ_LOG(2, (kSender, "LTR frame width %d refused", max_width));
        return PJ_EINVAL;
    }
    if (max_width > KO_LTR_FRAME_MAX_WIDTH) {
        PJ_LOG(2, (kSender, "LTR frame width %d above %d refused", max_width,
                   KO_LTR_FRAME_MAX_WIDTH));
        return PJ_ETOOBIG;
    }
    *size = block_size_of((pj_size_t)max_width);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_ltr_frame_bytes(pj_uint32_t width, pj_uint32_t height, pj_size_t *bytes)
{
    if (!bytes || width == 0 || height == 0)
        return PJ_EINVAL;
    if (width > kMaxDimension || height > kMaxDimension)
        return PJ_ETOOBIG;
    const pj_size_t a = KO_LTR_FRAME_ALIGN;
    // Rounds up to the alignment, then adds both borders: with an alignment of 16, a width of 350
    // gives 365 / 16 * 16 = 352 before the border.
    pj_size_t w = ((pj_size_t)width + a - 1) / a * a + 2 * KO_LTR_FRAME_BORDER;
    pj_size_t h = ((pj_size_t)height + a - 1) / a * a + 2 * KO_LTR_FRAME_BORDER;
    /* Both bordered sizes are multiples of 16: the chroma quarter is exact. */
    *bytes = w * h * 3 / 2;
    return PJ_SUCCESS;
}

// Provides one block per ring and hold entry, so an empty entry can get one even when the others
// are occupied. All memory is the caller's pool's, so a failure part-way frees nothing itself;
// p_pool is written only on success.
PJ_DEF(pj_status_t) ko_ltr_frame_pool_create(pj_pool_t *pool, pj_size_t ring_size,
                                             pj_size_t hold_size, pj_size_t block_size,
                                             pj_bool_t verbose, ko_ltr_frame_pool **p_pool)
{
    if (!pool || !p_pool || ring_size == 0 || block_size == 0)
        return PJ_EINVAL;
    /* The counts and the width behind the block size are the server's. */
    if (ring_size > KO_LTR_POOL_MAX_ENTRIES || hold_size > KO_LTR_POOL_MAX_ENTRIES ||
        block_size > max_block_size()) {
        PJ_LOG(2, (kSender, "LTR pool of ring %lu, hold %lu, blocks of %lu bytes refused",
                   (unsigned long)ring_size, (unsigned long)hold_size,
                   (unsigned long)block_size));
        return PJ_ETOOBIG;
    }

    ko_ltr_frame_pool *ltr = PJ_POOL_ZALLOC_T(pool, ko_ltr_frame_pool);
    if (!ltr) {
        PJ_LOG(2, (kSender, "LTR pool creation failed due to no memory"));
        return PJ_ENOMEM;
    }
    ltr->ring = (ko_ltr_frame *)pj_pool_zalloc(pool, ring_size * sizeof(ko_ltr_frame));
    if (!ltr->ring) {
        PJ_LOG(2, (kSender, "LTR pool creation(ring) failed due to no memory"));
        return PJ_ENOMEM;
    }
    // Without hold entries the array stays null, the loops over hold_size do nothing and
    // ko_ltr_frame_pool_hold answers PJ_EINVAL.
    if (hold_size > 0) {
        ltr->hold = (ko_ltr_frame *)pj_pool_zalloc(pool, hold_size * sizeof(ko_ltr_frame));
        if (!ltr->hold) {
            PJ_LOG(2, (kSender, "LTR pool creation(hold) failed due to no memory"));
            return PJ_ENOMEM;
        }
    }
    /* Both bounds above keep the count and the size within 32 bits. */
    pj_status_t st = fixed_block_pool_create(pool, (pj_uint32_t)(ring_size + hold_size),
                                             (pj_uint32_t)block_size, &ltr->blocks);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "LTR pool creation failed due to error %d", st));
        return st;
    }
    ltr->ring_size = ring_size;
    ltr->hold_size = hold_size;
    ltr->verbose = verbose;
    *p_pool = ltr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_ltr_frame_pool_destroy(ko_ltr_frame_pool *ltr)
{
    if (!ltr)
        return PJ_EINVAL;
    // Blocks go back first, while the block pool still exists.
    ko_ltr_frame_pool_clear(ltr);
    return fixed_block_pool_destroy(ltr->blocks);
}

// A null clock restores pj_get_timestamp. Stored entries keep their old stamps, so install the
// clock before the first take or ages mix two time sources.
PJ_DEF(pj_status_t) ko_ltr_frame_pool_set_clock(ko_ltr_frame_pool *ltr,
                                                ko_ltr_frame_pool_clock_fn *clock,
                                                void *user_data)
{
    if (!ltr)
        return PJ_EINVAL;
    ltr->clock = clock;
    ltr->clock_user = user_data;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_ltr_frame_pool_get_block_size(const ko_ltr_frame_pool *ltr,
                                                     pj_size_t *size)
{
    if (!ltr || !size)
        return PJ_EINVAL;
    *size = ltr->blocks->block_size;
    return PJ_SUCCESS;
}

// Needed before a frame is written, since ko_ltr_frame_pool_take does not look at dimensions. A
// frame needing exactly the block size fits.
PJ_DEF(pj_status_t) ko_ltr_frame_pool_check_fit(const ko_ltr_frame_pool *ltr,
                                                pj_uint32_t width, pj_uint32_t height)
{
    if (!ltr)
        return PJ_EINVAL;
    pj_size_t need = 0;
    pj_status_t st = ko_ltr_frame_bytes(width, height, &need);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "LTR frame of %ux%u refused: %d", width, height, st));
        return st;
    }
    /* Debug level: with every frame marked, each frame of a size that does
     * not fit comes here. */
    if (need > ltr->blocks->block_size) {
        PJ_LOG(4, (kSender, "LTR frame of %ux%u needs %lu bytes, blocks have %u", width,
                   height, (unsigned long)need, ltr->blocks->block_size));
        return PJ_ETOOSMALL;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_ltr_frame_pool_take(ko_ltr_frame_pool *ltr, pj_uint32_t index,
                                           ko_ltr_frame **p_frame)
{
    if (!ltr || !p_frame)
        return PJ_EINVAL;
    // In a ring of 4, index 9 lands in entry 1 and replaces index 5 if that is still there.
    ko_ltr_frame *slot = &ltr->ring[index % ltr->ring_size];
    // The entry is empty at first use or after hold moved its block away; otherwise the old block
    // is reused. On failure the entry stays empty.
    if (!slot->block) {
        void *block = nullptr;
        pj_status_t st = fixed_block_pool_alloc(ltr->blocks, &block);
        if (st != PJ_SUCCESS)
            return st;
        slot->block = block;
    }
    /* Nothing of the LTR overwritten survives into the new one but the
     * context bytes, which the caller always writes. */
    pj_bzero(&slot->picture, sizeof(slot->picture));
    slot->picture.data = (pj_uint8_t *)slot->block;
    slot->index = index;
    // Hold reports this id and picture.width from the entry, so the caller has to fill both in.
    slot->rtp_id = 0;
    now_of(ltr, &slot->stored);
    *p_frame = slot;
    return PJ_SUCCESS;
}

// Applies no age limit. The pointer leads into the pool's own arrays and goes stale once the entry
// is overwritten, moved by hold or cleared.
PJ_DEF(pj_status_t) ko_ltr_frame_pool_find(ko_ltr_frame_pool *ltr, pj_uint32_t index,
                                           ko_ltr_frame **p_frame)
{
    if (!ltr || !p_frame)
        return PJ_EINVAL;
    ko_ltr_frame *slot = &ltr->ring[index % ltr->ring_size];
    if (holds(slot, index)) {
        *p_frame = slot;
        return PJ_SUCCESS;
    }
    // Held entries sit where next_hold put them, not at a place derived from the index, hence the
    // search.
    for (pj_size_t i = 0; i < ltr->hold_size; ++i) {
        if (holds(&ltr->hold[i], index)) {
            *p_frame = &ltr->hold[i];
            return PJ_SUCCESS;
        }
    }
    return PJ_ENOTFOUND;
}

// A copy found only in hold is answered where it is, a ring copy replaces a held one, and an index
// in neither gives PJ_ENOTFOUND.
PJ_DEF(pj_status_t) ko_ltr_frame_pool_hold(ko_ltr_frame_pool *ltr, pj_uint32_t index,
                                           pj_uint32_t max_age_ms, pj_uint32_t *width,
                                           pj_uint16_t *rtp_id)
{
    if (!ltr || ltr->hold_size == 0 || !width || !rtp_id)
        return PJ_EINVAL;

    ko_ltr_frame *slot = &ltr->ring[index % ltr->ring_size];
    const bool in_ring = holds(slot, index);
    for (pj_size_t i = 0; i < ltr->hold_size; ++i) {
        ko_ltr_frame *held = &ltr->hold[i];
        if (!holds(held, index))
            continue;
        if (in_ring) {
            /* The ring's copy is the newer one and takes the held one's place. */
            release(ltr, held);
            break;
        }
        *width = held->picture.width;
        if (ltr->verbose)
            PJ_LOG(3, (kSender, "Already holding to LTR index %u/RTP Seq Id %u and not in Ring",
                       index, held->rtp_id));
        if (!young_enough(ltr, held, max_age_ms))
            return PJ_ETIMEDOUT;
        *rtp_id = held->rtp_id;
        return PJ_SUCCESS;
    }
    if (!in_ring) {
        PJ_LOG(2, (kSender, "LTR frame with index %u not in Ring nor Hold", index));
        return PJ_ENOTFOUND;
    }
    if (!young_enough(ltr, slot, max_age_ms))
        return PJ_ETIMEDOUT;

    /* The entry at the next position is the oldest held: it gives way. */
    const pj_size_t at = ltr->next_hold;
    ko_ltr_frame *dst = &ltr->hold[at];
    // The displaced entry must return its block before the copy overwrites its pointer, or that
    // block would be lost to the pool.
    release(ltr, dst);
    pj_memcpy(dst, slot, sizeof(*dst));
    // The block and its original time stamp now belong to dst. Emptying the slot keeps a single
    // owner and makes the next take there allocate.
    pj_bzero(slot, sizeof(*slot));
    if (ltr->verbose)
        PJ_LOG(3, (kSender, "Holding LTR frame with index %u/RTP seq Id %u at location %lu",
                   index, dst->rtp_id, (unsigned long)at));
    // With two hold entries the positions run 0, 1, 0.
    ltr->next_hold = (at + 1) % ltr->hold_size;
    *width = dst->picture.width;
    *rtp_id = dst->rtp_id;
    return PJ_SUCCESS;
}

// A null pool counts as success here. Release skips the block return for empty entries, so
// clearing twice does no harm.
PJ_DEF(pj_status_t) ko_ltr_frame_pool_clear(ko_ltr_frame_pool *ltr)
{
    if (!ltr)
        return PJ_SUCCESS;
    for (pj_size_t i = 0; i < ltr->ring_size; ++i)
        release(ltr, &ltr->ring[i]);
    for (pj_size_t i = 0; i < ltr->hold_size; ++i)
        release(ltr, &ltr->hold[i]);
    return PJ_SUCCESS;
}
