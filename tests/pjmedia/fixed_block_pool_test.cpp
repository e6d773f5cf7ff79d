/*
 * Tests a pool that cuts one memory area into equal blocks and keeps the free ones in a linked
 * list stored inside the blocks themselves. The first fixture makes a small pool of three blocks,
 * whose addresses the tests predict as offsets from its base to check the order of reuse, refused
 * pointers, damaged links and double frees. The second fixture makes pools of its own to check how
 * block sizes are rounded and which requests are refused. Several tests read the fields of the
 * pool structure directly, so they depend on its layout as well as on its functions.
 */
#include "ko_test.h"

#include <pjmedia/fixed_block_pool.h>

#include <pj/errno.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using ko_test::EngineTest;

class FixedBlockPoolTest : public EngineTest
{
protected:
    /* A pool of 3 blocks of 10 bytes: 12-byte blocks, so every other link
     * sits on a 4-byte boundary only. */
    void SetUp() override
    {
        EngineTest::SetUp();
        // The requested 10 bytes are rounded up to 12, so the blocks start at offsets 0, 12 and 24
        // and the area ends at 36.
        ASSERT_EQ(fixed_block_pool_create(pool(), 3, 10, &fbp_), PJ_SUCCESS);
        base_ = fbp_->base;
    }

    // Gives an address relative to the area. Offsets outside 0 to 35 are allowed and serve as
    // foreign pointers.
    void *at(long offset) { return base_ + offset; }

    void *alloc_ok()
    {
        void *b = nullptr;
        // EXPECT instead of ASSERT, since ASSERT cannot be used in a function that returns a
        // value. The caller gets null when the allocation fails.
        EXPECT_EQ(fixed_block_pool_alloc(fbp_, &b), PJ_SUCCESS);
        return b;
    }

    fixed_block_pool *fbp_ = nullptr;
    pj_uint8_t *base_ = nullptr;
};

TEST_F(FixedBlockPoolTest, BlocksComeOutInAddressOrderUntilExhausted)
{
    EXPECT_EQ(fbp_->block_size, 12u);
    EXPECT_EQ(fbp_->block_count, 3u);
    EXPECT_EQ(alloc_ok(), at(0));
    EXPECT_EQ(alloc_ok(), at(12));
    EXPECT_EQ(alloc_ok(), at(24));
    // A marker value: a refused allocation must leave the caller's pointer as it was.
    void *b = (void *)0x1;
    EXPECT_EQ(fixed_block_pool_alloc(fbp_, &b), PJ_ENOMEM);
    EXPECT_EQ(b, (void *)0x1);
}

TEST_F(FixedBlockPoolTest, LastFreedIsFirstReused)
{
    void *a = alloc_ok(), *b = alloc_ok(), *c = alloc_ok();
    ASSERT_EQ(fixed_block_pool_free(fbp_, b), PJ_SUCCESS);
    EXPECT_EQ(alloc_ok(), at(12));

    // Freed in the order a, c, b, the blocks must come back as b, c, a.
    ASSERT_EQ(fixed_block_pool_free(fbp_, a), PJ_SUCCESS);
    ASSERT_EQ(fixed_block_pool_free(fbp_, c), PJ_SUCCESS);
    ASSERT_EQ(fixed_block_pool_free(fbp_, b), PJ_SUCCESS);
    EXPECT_EQ(alloc_ok(), b);
    EXPECT_EQ(alloc_ok(), c);
    EXPECT_EQ(alloc_ok(), a);
    void *none;
    EXPECT_EQ(fixed_block_pool_alloc(fbp_, &none), PJ_ENOMEM);
}

TEST_F(FixedBlockPoolTest, UsersMayFillWholeBlocksAcrossCycles)
{
    /* Overwriting the old link is the user's right; the pool must not need
     * it back. Runs over 4-byte-aligned links, which the sanitizer checks. */
    for (int round = 0; round < 3; ++round) {
        std::vector<void *> got;
        for (int i = 0; i < 3; ++i) {
            void *b = alloc_ok();
            ASSERT_NE(b, nullptr);
            // Fills all 12 bytes, including those that held the link while the block was free.
            std::memset(b, 0xa0 + i, fbp_->block_size);
            got.push_back(b);
        }
        // Checked only after all three blocks are filled, so a block that overlapped its neighbour
        // would show the neighbour's pattern.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(((pj_uint8_t *)got[i])[fbp_->block_size - 1], 0xa0 + i);
        for (void *b : got)
            ASSERT_EQ(fixed_block_pool_free(fbp_, b), PJ_SUCCESS);
    }
}

TEST_F(FixedBlockPoolTest, ForeignPointersAreRefused)
{
    void *a = alloc_ok();
    int on_stack = 0;
    const struct
    {
        const char *name;
        void *ptr;
    } cases[] = {
        {"inside_a_block", at(5)},
        {"one_past_a_block_start", at(13)},
        {"just_past_the_area", at(36)},
        {"far_past_the_area", at(4096)},
        {"before_the_area", at(-12)},
        {"stack", &on_stack},
        {"null", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Belonging to the pool takes more than lying within the area: offsets 5 and 13 are inside
        // it but are not multiples of 12.
        EXPECT_FALSE(fixed_block_pool_owns(fbp_, c.ptr));
        EXPECT_EQ(fixed_block_pool_free(fbp_, c.ptr), PJ_EINVAL);
    }
    /* The refusals left the list alone: the two untouched blocks follow. */
    EXPECT_EQ(alloc_ok(), at(12));
    EXPECT_EQ(alloc_ok(), at(24));
    // Owning says nothing about being free: a is still handed out and belongs to the pool all the
    // same.
    EXPECT_TRUE(fixed_block_pool_owns(fbp_, a));
}

TEST_F(FixedBlockPoolTest, CorruptLinkInTheHeadIsReportedNotFollowed)
{
    void *head = fbp_->free_head;
    int outside = 0;
    void *bad = &outside;
    // A free block starts with the pointer to the next free one. It is copied with memcpy because
    // a block may lie on a 4-byte boundary, where a direct pointer access would be misaligned.
    std::memcpy(head, &bad, sizeof(bad));

    void *b = nullptr;
    EXPECT_EQ(fixed_block_pool_alloc(fbp_, &b), PJ_EBUG);
    EXPECT_EQ(b, nullptr);
    // The head stays in place after the error, so the next allocation meets the same bad link and
    // fails again.
    EXPECT_EQ(fbp_->free_head, head);
    EXPECT_EQ(fixed_block_pool_alloc(fbp_, &b), PJ_EBUG);   /* not repaired */
    EXPECT_TRUE(log_.contains("corrupt free list"));

    /* A link into the area but off a block boundary is just as bad. */
    void *misaligned = at(14);
    std::memcpy(head, &misaligned, sizeof(misaligned));
    EXPECT_EQ(fixed_block_pool_alloc(fbp_, &b), PJ_EBUG);

    // Puts back the link the first block had at the start, so allocation goes on as if nothing had
    // happened.
    void *good = at(12);
    std::memcpy(head, &good, sizeof(good));
    EXPECT_EQ(alloc_ok(), at(0));
    EXPECT_EQ(alloc_ok(), at(12));
}

TEST_F(FixedBlockPoolTest, GivingABlockBackTwiceIsRefused)
{
    void *a = alloc_ok();
    void *b = alloc_ok();
    ASSERT_EQ(fixed_block_pool_free(fbp_, a), PJ_SUCCESS);
    ASSERT_EQ(fixed_block_pool_free(fbp_, b), PJ_SUCCESS);
    // The list now runs b, a, and then the block never handed out. Comparing with the head alone
    // would miss a.
    EXPECT_EQ(fixed_block_pool_free(fbp_, a), PJ_EINVALIDOP);   /* deep in the list */
    EXPECT_EQ(fixed_block_pool_free(fbp_, b), PJ_EINVALIDOP);   /* the head */

    /* Otherwise one block would go to two users. */
    std::set<void *> got;
    for (int i = 0; i < 3; ++i)
        got.insert(alloc_ok());
    EXPECT_EQ(got.size(), 3u);
    void *none;
    EXPECT_EQ(fixed_block_pool_alloc(fbp_, &none), PJ_ENOMEM);
}

TEST_F(FixedBlockPoolTest, DestroyedPoolHandsOutNothing)
{
    void *a = alloc_ok();
    ASSERT_EQ(fixed_block_pool_destroy(fbp_), PJ_SUCCESS);
    void *b;
    EXPECT_EQ(fixed_block_pool_alloc(fbp_, &b), PJ_ENOMEM);
    // After the destroy the pool no longer counts the block as its own, hence PJ_EINVAL and not
    // the double-free status.
    EXPECT_EQ(fixed_block_pool_free(fbp_, a), PJ_EINVAL);
}

/* --- creation ------------------------------------------------------------ */

class FixedBlockPoolCreateTest : public EngineTest
{
};

TEST_F(FixedBlockPoolCreateTest, SizesRoundUpToFourWithRoomForTheLink)
{
    const struct
    {
        // The lower limit of 8 leaves room for a 64-bit pointer. Above it, sizes go up to the next
        // multiple of 4, so 9 becomes 12 and 1001 becomes 1004.
        pj_uint32_t requested, block;
    } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 8}, {9, 12}, {10, 12}, {12, 12}, {13, 16},
                 {1000, 1000}, {1001, 1004}};
    pj_pool_t *p = pool("sizes", 4096, 4096);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requested);
        fixed_block_pool *fbp = nullptr;
        ASSERT_EQ(fixed_block_pool_create(p, 2, c.requested, &fbp), PJ_SUCCESS);
        EXPECT_EQ(fbp->block_size, c.block);
        void *a, *b;
        ASSERT_EQ(fixed_block_pool_alloc(fbp, &a), PJ_SUCCESS);
        ASSERT_EQ(fixed_block_pool_alloc(fbp, &b), PJ_SUCCESS);
        // The distance between two neighbouring blocks shows that the rounded size is really used
        // for the layout and not just stored.
        EXPECT_EQ((pj_uint8_t *)b - (pj_uint8_t *)a, (long)c.block);
    }
}

TEST_F(FixedBlockPoolCreateTest, BadArgumentsAndOversizedAreasAreRefused)
{
    /* A small pool that cannot grow: nothing oversized may reach malloc. */
    pj_pool_t *p = pool("small", 1024, 0);
    // The PJ_ETOOBIG rows pass 32 bits: 0x10000 * 0x10000, 2 * 0x80000000 and 0x20000000 * 8 are
    // each 2^32, which would wrap to 0, and 0xffffffff does so when rounded up to a multiple of 4.
    // 0xfffffffc is such a multiple already and still fits, so there it is the memory pool that
    // refuses. 100 * 64 = 6400 bytes are more than its 1024.
    const struct
    {
        const char *name;
        pj_pool_t *pool;
        pj_uint32_t count, size;
        pj_status_t expected;
    } cases[] = {
        {"no_memory_pool", nullptr, 1, 8, PJ_EINVAL},
        {"no_blocks", p, 0, 8, PJ_EINVAL},
        {"product_wraps_32_bits", p, 0x10000, 0x10000, PJ_ETOOBIG},
        {"product_just_over", p, 2, 0x80000000u, PJ_ETOOBIG},
        {"rounding_wraps", p, 1, 0xffffffffu, PJ_ETOOBIG},
        {"count_wraps_small_size", p, 0x20000000u, 8, PJ_ETOOBIG},
        {"fits_32_bits_but_not_the_pool", p, 1, 0xfffffffcu, PJ_ENOMEM},
        {"more_than_the_pool_holds", p, 100, 64, PJ_ENOMEM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that must survive, since a refused creation may not touch the output.
        fixed_block_pool *fbp = (fixed_block_pool *)0x1;
        EXPECT_EQ(fixed_block_pool_create(c.pool, c.count, c.size, &fbp), c.expected);
        EXPECT_EQ(fbp, (fixed_block_pool *)0x1);
    }
    fixed_block_pool *fbp = nullptr;
    EXPECT_EQ(fixed_block_pool_create(p, 1, 8, nullptr), PJ_EINVAL);
    // A modest request of 4 * 16 = 64 bytes still succeeds, so the refused ones have not used up
    // the small pool.
    EXPECT_EQ(fixed_block_pool_create(p, 4, 16, &fbp), PJ_SUCCESS);
}

} // namespace
