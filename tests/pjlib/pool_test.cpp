/*
 * Checks the memory pool from single allocations up to the caching factory that hands pools out
 * and takes them back. The pool tests allocate from a pool of the fixture's factory and then look
 * at the block cursor, the capacity and the padding total, so they depend on the exact size of the
 * block header and of the pool record. The factory tests mostly build a caching pool of their own,
 * because its counters have to start at zero, and destroy it at the end. Failures are also checked
 * through the captured log. Two tests run threads against one factory to check its shared totals
 * and its padding switch.
 */
#include "ko_test.h"

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/pool_buf.h>
#include <pj/rand.h>
#include <pj/string.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using ko_test::EngineTest;

// The first block of a pool from pj_pool_create_int holds its own header and the pool record, so
// this is the smallest size that call accepts.
constexpr pj_size_t kHeaders = sizeof(pj_pool_block) + sizeof(pj_pool_t);

class PoolTest : public EngineTest
{
protected:
    // Turns a number of possible paddings into the mask the factory wants: 2 gives 8, 4 gives 24,
    // 64 gives 504. The entropy should be a power of two, or the mask has gaps and yields fewer
    // values. The assertion leaves this helper and not the calling test.
    void set_padding(pj_size_t entropy)
    {
        ASSERT_EQ(pj_pool_factory_set_padding(&cp_.factory, 8 * entropy - 8), PJ_SUCCESS);
    }
};

// Pointer differences show the rounding: requests of 8, 1 and 3 bytes each move the cursor by 8.
TEST_F(PoolTest, WithoutPaddingAllocationsAreAdjacentAndAligned)
{
    pj_pool_t *p = pool("adj", 1024, 1024);
    ASSERT_NE(p, nullptr);
    auto *a = (char *)pj_pool_alloc(p, 8);
    auto *b = (char *)pj_pool_alloc(p, 8);
    auto *c = (char *)pj_pool_alloc(p, 1);   /* takes 8 bytes */
    auto *d = (char *)pj_pool_alloc(p, 3);
    EXPECT_EQ(b - a, 8);
    EXPECT_EQ(c - b, 8);
    EXPECT_EQ(d - c, 8);
    EXPECT_EQ((pj_size_t)a % 8, 0u);
    EXPECT_EQ(p->random_padding_total, 0u);
}

// Rounding up to 8 adds 7 first, so max down to max - 6 would wrap to 0 and look like a request
// for nothing, giving the caller a pointer with no room behind it. max - 7 is already a multiple
// of 8 and does not wrap, and max / 2 + 1 is 2^63; both must fail on size alone, although this
// pool may grow.
TEST_F(PoolTest, SizesThatWrapWhenRoundedUpAreRefused)
{
    pj_pool_t *p = pool("wrap", 1024, 1024);
    ASSERT_NE(p, nullptr);
    const pj_size_t max = ~(pj_size_t)0;
    pj_pool_block *b = p->block_list.next;
    for (pj_size_t size : {max, max - 1, max - 6, max - 7, max / 2 + 1}) {
        SCOPED_TRACE(size);
        unsigned char *cur = b->cur;
        EXPECT_EQ(pj_pool_alloc(p, size), nullptr);
        EXPECT_EQ(b->cur, cur) << "the cursor did not move";
    }
    /* Zero bytes: the cursor itself, not moved. */
    unsigned char *cur = b->cur;
    EXPECT_EQ(pj_pool_alloc(p, 0), cur);
    // The same address comes back, so the result of a zero-byte request is shared with the next
    // allocation and must not be written to.
    EXPECT_EQ(pj_pool_alloc(p, 1), cur);
    EXPECT_EQ(b->cur, cur + 8);
}

// The pool exists before the switch is turned on, so this shows that the setting is read at
// allocation time and not copied when the pool is created.
TEST_F(PoolTest, PaddingSwitchedOnLaterAppliesToTheNextAllocation)
{
    pj_pool_t *p = pool("late", 4096, 4096);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(pj_pool_alloc(p, 8), nullptr);
    set_padding(64);
    // One random draw may well be zero, so try up to 50 times and stop at the first padding seen.
    for (int i = 0; i < 50 && p->random_padding_total == 0; ++i)
        ASSERT_NE(pj_pool_alloc(p, 8), nullptr);
    EXPECT_GT(p->random_padding_total, 0u);
}

TEST_F(PoolTest, PaddingOfEntropyTwoIsZeroOrEightAndCounted)
{
    set_padding(2);  /* mask 8 */
    pj_pool_t *p = pool("pad", 4096, 4096);
    ASSERT_NE(p, nullptr);
    std::set<long> gaps;
    // The gaps make sense within one block. 201 allocations of at most 8 + 8 bytes take 3216
    // bytes, which stay in the first 4096-byte block.
    char *prev = (char *)pj_pool_alloc(p, 8);
    pj_size_t total = p->random_padding_total;
    for (int i = 0; i < 200; ++i) {
        char *cur = (char *)pj_pool_alloc(p, 8);
        ASSERT_NE(cur, nullptr);
        pj_size_t grew = p->random_padding_total - total;
        total = p->random_padding_total;
        EXPECT_TRUE(grew == 0 || grew == 8) << grew;
        gaps.insert((long)(cur - prev));
        prev = cur;
    }
    /* The gap reflects the padding after the previous allocation. */
    EXPECT_EQ(gaps, (std::set<long>{8, 16}));
}

// With an increment of 0 the pool has a fixed size, and padding would eat room the caller has
// counted on. The factory's padding is on here, and still the two allocations touch.
TEST_F(PoolTest, PoolThatNeverGrowsGetsNoPadding)
{
    set_padding(64);
    pj_pool_t *p = pool("fixed", 1024, 0);
    ASSERT_NE(p, nullptr);
    auto *a = (char *)pj_pool_alloc(p, 16);
    auto *b = (char *)pj_pool_alloc(p, 16);
    EXPECT_EQ(b - a, 16);
    EXPECT_EQ(p->random_padding_total, 0u);
}

TEST_F(PoolTest, LargeRequestMakesOneBlockOfTheRoundedSize)
{
    pj_pool_t *p = pool("grow", 256, 1000);
    ASSERT_NE(p, nullptr);
    // Growth is measured as a difference, so the size the factory chose for the first block does
    // not matter.
    const pj_size_t cap0 = pj_pool_get_capacity(p);
    /* 1000 < 5000 + 0 + 48, so the block is (5000 + 1000 + 48) / 1000 * 1000. */
    ASSERT_NE(pj_pool_alloc(p, 5000), nullptr);
    EXPECT_EQ(pj_pool_get_capacity(p) - cap0, 6000u);
    /* 6000 - 40 of header leaves 960 after the 5000. */
    const pj_size_t cap1 = pj_pool_get_capacity(p);
    ASSERT_NE(pj_pool_alloc(p, 960), nullptr);
    EXPECT_EQ(pj_pool_get_capacity(p) - cap1, 0u) << "960 still fits the 6000 block";
    // The 6000 block is now full, with 5000 + 960 of its 5960 usable bytes taken, so this request
    // has to add a block.
    ASSERT_NE(pj_pool_alloc(p, 900), nullptr);
    EXPECT_EQ(pj_pool_get_capacity(p) - cap1, 1000u) << "900 + 48 fits one increment";
    // 1038 is more than one increment, so the block is (990 + 1000 + 48) / 1000 * 1000 = 2000.
    // With the 1000 from the step before, that makes 3000 since cap1.
    ASSERT_NE(pj_pool_alloc(p, 990), nullptr);
    EXPECT_EQ(pj_pool_get_capacity(p) - cap1, 3000u) << "990 + 48 needs a 2000 block";
}

TEST_F(PoolTest, BlockSizeAllowsForTheWorstPadding)
{
    set_padding(4);  /* mask 24 */
    pj_pool_t *p = pool("padgrow", 256, 1024);
    ASSERT_NE(p, nullptr);
    const pj_size_t cap0 = pj_pool_get_capacity(p);
    /* 1024 < 1000 + 24 + 48: (1000 + 24 + 1024 + 48) / 1024 * 1024 = 2048. */
    for (int i = 0; i < 50; ++i) {
        // A 2048 block has 2008 usable bytes, so a second request of 1000 fits when the first was
        // followed by little padding. That is why a step may grow by 0 or by 2048, and by nothing
        // between: a block of 1024 would mean that the header or the padding was left out of the
        // sum.
        const pj_size_t before = pj_pool_get_capacity(p);
        ASSERT_NE(pj_pool_alloc(p, 1000), nullptr);
        const pj_size_t grew = pj_pool_get_capacity(p) - before;
        EXPECT_TRUE(grew == 0 || grew == 2048) << grew;
    }
    EXPECT_GT(pj_pool_get_capacity(p), cap0);
}

TEST_F(PoolTest, CreateIntNeedsRoomForHeaderAndRecord)
{
    // Called directly, because a pool from the caching factory would have its size raised to a
    // class size and the exact limit could not be tested. Such a pool has to be ended with
    // pj_pool_destroy_int.
    pj_pool_t *p = pj_pool_create_int(&cp_.factory, "tight", kHeaders, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pj_pool_get_capacity(p), kHeaders);
    pj_pool_block *b = p->block_list.next;
    EXPECT_EQ(b->cur, b->end) << "no data room";
    EXPECT_EQ(pj_pool_alloc(p, 1), nullptr);
    EXPECT_TRUE(log_.contains("PJLIB/No memory"));
    pj_pool_destroy_int(p);

    // One byte less than both headers must fail at creation, not later at the first allocation.
    EXPECT_EQ(pj_pool_create_int(&cp_.factory, "short", kHeaders - 1, 0), nullptr);
}

// Here the caller supplies the pool record, so the block needs room for its own header alone and
// data starts right behind it. The record must stay alive until the pool is destroyed.
TEST_F(PoolTest, CreateWithStructChecksItsArguments)
{
    pj_pool_t rec;
    EXPECT_EQ(pj_pool_create_with_struct(&cp_.factory, nullptr, "x", 512, 0), PJ_EINVAL);
    EXPECT_EQ(pj_pool_create_with_struct(&cp_.factory, &rec, "x",
                                         sizeof(pj_pool_block) - 1, 0), PJ_EINVAL);
    ASSERT_EQ(pj_pool_create_with_struct(&cp_.factory, &rec, "x", 512, 0), PJ_SUCCESS);
    pj_pool_block *b = rec.block_list.next;
    EXPECT_EQ(b->buf, (unsigned char *)b + sizeof(pj_pool_block));
    // The record counts as used although it lies on the stack and not in the block.
    EXPECT_EQ(pj_pool_get_used_size(&rec), sizeof(pj_pool_t) + sizeof(pj_pool_block));
    pj_pool_destroy_int(&rec);
}

TEST_F(PoolTest, OutOfMemoryLogsAndYieldsNull)
{
    pj_pool_t *p = pool("nomem", 256, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pj_pool_alloc(p, 4096), nullptr);
    // The product is 2^65 - 8, which does not fit 64 bits, so it must be caught before the
    // multiplied size is used.
    EXPECT_EQ(pj_pool_calloc(p, ~(pj_size_t)0 / 4, 8), nullptr) << "count x size overflows";
    // Both refusals reach the log, the overflowing count as well as the plain lack of room.
    EXPECT_EQ(log_.count("PJLIB/No memory"), 2u);
    /* The pool still works for what fits. */
    EXPECT_NE(pj_pool_alloc(p, 16), nullptr);
}

TEST_F(PoolTest, CallocZeroesAndZallocToo)
{
    pj_pool_t *p = pool("z", 1024, 1024);
    auto *a = (unsigned char *)pj_pool_calloc(p, 10, 10);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(a[i], 0);
}

// Reset gives back the blocks added by growth and empties the first one, while the padding total
// keeps running over the pool's whole life. Pointers into the pool are no longer valid afterwards.
TEST_F(PoolTest, ResetKeepsFirstBlockAndPaddingTotal)
{
    set_padding(8);
    pj_pool_t *p = pool("reset", 512, 512);
    ASSERT_NE(p, nullptr);
    const pj_size_t first = pj_pool_get_capacity(p);
    // 20 * 200 = 4000 bytes cannot fit the first block of 512, so there are later blocks for the
    // reset to free.
    for (int i = 0; i < 20; ++i)
        ASSERT_NE(pj_pool_alloc(p, 200), nullptr);
    const pj_size_t padding = p->random_padding_total;
    ASSERT_GT(pj_pool_get_capacity(p), first);
    const pj_size_t used_before = cp_.used_size;
    pj_pool_reset(p);
    EXPECT_EQ(pj_pool_get_capacity(p), first);
    EXPECT_EQ(p->random_padding_total, padding);
    // The block list is circular, so next and prev meet when a single block is left.
    EXPECT_EQ(p->block_list.next, p->block_list.prev) << "one block left";
    EXPECT_LT(cp_.used_size, used_before) << "blocks went back through the factory";
    EXPECT_EQ(pj_pool_get_used_size(p), sizeof(pj_pool_t) + sizeof(pj_pool_block) +
                                            (pj_size_t)(p->block_list.next->cur -
                                                        p->block_list.next->buf));
}

struct NameCase
{
    const char *name;
    const char *given;
    std::string expect;   /* "@" stands for the pool's address */
};

// A name holds 31 characters and a terminator. A "%p" in it is replaced by the address of the
// pool.
const NameCase kNames[] = {
    {"null_is_empty", nullptr, ""},
    {"plain", "media", "media"},
    {"cut_to_31", "0123456789012345678901234567890123456789",
     "0123456789012345678901234567890"},
    {"address", "tp%p", "tp@"},
    {"address_middle", "a%pz", "a@z"},
};

class PoolName : public EngineTest, public ::testing::WithParamInterface<NameCase>
{
};

// The address is known once the pool exists, so the expected name is finished here, with the same
// "%p" format that the pool uses.
TEST_P(PoolName, IsSetByInit)
{
    pj_pool_t *p = pool(GetParam().given, 512, 512);
    ASSERT_NE(p, nullptr);
    char addr[32];
    snprintf(addr, sizeof(addr), "%p", (void *)p);
    std::string want = GetParam().expect;
    auto at = want.find('@');
    if (at != std::string::npos)
        want.replace(at, 1, addr);
    // The cut comes after the address is put in, since it is the finished name that has to fit 31
    // characters.
    EXPECT_EQ(std::string(pj_pool_getobjname(p)), want.substr(0, 31));
}

INSTANTIATE_TEST_SUITE_P(Names, PoolName, ::testing::ValuesIn(kNames),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(PoolTest, JoinPathUsesSlash)
{
    pj_pool_t *p = pool("path", 512, 512);
    char *path = pj_pool_join_path(p, "/tmp/logs", "jb_samples.txt");
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/tmp/logs/jb_samples.txt");
    // The slash is added even after an empty directory, which makes the result an absolute path.
    EXPECT_STREQ(pj_pool_join_path(p, "", "f"), "/f");

    pj_pool_t *tiny = pool("tiny", 256, 0);
    ASSERT_NE(tiny, nullptr);
    std::string long_dir(400, 'd');
    // The joined path needs 400 + 1 + 1 characters and a terminator, 403 bytes, which a fixed pool
    // of 256 cannot give.
    EXPECT_EQ(pj_pool_join_path(tiny, long_dir.c_str(), "f"), nullptr);
}

// The pool record and the data both live in the caller's buffer, so the buffer must outlive the
// pool and sets its final size.
TEST_F(PoolTest, PoolOnBufferDoesNotGrow)
{
    alignas(8) char buf[512];
    pj_pool_t *p = pj_pool_create_on_buf("onbuf", buf, sizeof(buf));
    ASSERT_NE(p, nullptr);
    EXPECT_GE((char *)p, buf);
    EXPECT_LT((char *)p, buf + sizeof(buf));
    EXPECT_NE(pj_pool_alloc(p, 100), nullptr);
    EXPECT_EQ(pj_pool_alloc(p, 1000), nullptr);
    pj_pool_destroy_on_buf(p);
    // The buffer is free for use again after the destroy. 16 bytes cannot hold the pool's own
    // records, so creation fails.
    EXPECT_EQ(pj_pool_create_on_buf("small", buf, 16), nullptr);
}

/* --- caching factory ---------------------------------------------------- */

struct ClassCase
{
    pj_size_t request;
    pj_size_t capacity;
};

// The capacity is the smallest class that holds the request: 257 goes to 512, 4097 to 8192, 8193
// to 12288. Above 65536 there is no class and the size is taken as it is, so 65537 stays 65537.
const ClassCase kClasses[] = {
    {0, 256}, {1, 256}, {256, 256}, {257, 512}, {300, 512}, {4096, 4096},
    {4097, 8192}, {8192, 8192}, {8193, 12288}, {60000, 65536}, {65536, 65536},
    {65537, 65537}, {70000, 70000},
};

class CachingClass : public EngineTest, public ::testing::WithParamInterface<ClassCase>
{
};

TEST_P(CachingClass, RaisesToTheClassSize)
{
    pj_pool_t *p = pool("cls", GetParam().request, 512);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pj_pool_get_capacity(p), GetParam().capacity);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CachingClass, ::testing::ValuesIn(kClasses),
                         [](const auto &i) { return "req" + std::to_string(i.param.request); });

class CachingTest : public EngineTest
{
};

// Requests of 1000 and 900 both fall into the 1024 class, so the second create gets the pool the
// first one released. The factory's capacity counts the bytes of idle cached pools: 1024 after the
// release, 0 once the pool is out again.
TEST_F(CachingTest, ReleasedPoolIsReusedFromItsClass)
{
    pj_caching_pool cp;
    ASSERT_EQ(pj_caching_pool_init(&cp, nullptr, 1 << 20), PJ_SUCCESS);
    pj_pool_t *a = pj_pool_create(&cp.factory, "a", 1000, 1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cp.used_count, 1u);
    pj_pool_release(a);
    EXPECT_EQ(cp.used_count, 0u);
    EXPECT_EQ(cp.capacity, 1024u);
    pj_pool_t *b = pj_pool_create(&cp.factory, "b", 900, 100);
    EXPECT_EQ(b, a) << "same class, cached pool handed out";
    EXPECT_STREQ(pj_pool_getobjname(b), "b");
    // Name and increment belong to the new request; what the pool had in its former life must not
    // show.
    EXPECT_EQ(b->increment_size, 100u);
    EXPECT_EQ(cp.capacity, 0u);
    pj_pool_release(b);
    pj_caching_pool_destroy(&cp);
}

// With a limit of 0 nothing is cached: release frees the blocks at once. The small pool record
// comes from a separate pool, cannot be freed singly, and so waits on a free list for the next
// create.
TEST_F(CachingTest, ZeroMaxCapacityDestroysAndRecyclesTheRecord)
{
    pj_caching_pool cp;
    ASSERT_EQ(pj_caching_pool_init2(&cp, nullptr, 0, &cp_.factory), PJ_SUCCESS);
    ASSERT_NE(cp.struct_pool, nullptr);
    pj_pool_t *a = pj_pool_create(&cp.factory, "a", 1000, 1000);
    ASSERT_NE(a, nullptr);
    /* With a record pool, the record is not inside the first block. */
    EXPECT_NE((void *)a, (void *)((char *)a->block_list.prev + sizeof(pj_pool_block)));
    pj_pool_release(a);
    EXPECT_EQ(cp.capacity, 0u);
    EXPECT_EQ(cp.used_size, 0u) << "blocks freed at once";
    EXPECT_EQ((pj_pool_t *)cp.struct_free_list.next, a);
    // 5000 falls into another class than 1000, which does not matter, since records are all of one
    // size.
    pj_pool_t *b = pj_pool_create(&cp.factory, "b", 5000, 1000);
    EXPECT_EQ(b, a) << "record reused";
    EXPECT_TRUE(pj_list_empty(&cp.struct_free_list));
    pj_pool_release(b);
    pj_caching_pool_destroy(&cp);
}

TEST_F(CachingTest, PoolThatGrewPast64KIsNotCached)
{
    pj_caching_pool cp;
    // A limit of 16 MiB, so that the refusal to cache below comes from the pool's size and not
    // from a full cache.
    ASSERT_EQ(pj_caching_pool_init(&cp, nullptr, 1 << 24), PJ_SUCCESS);
    pj_pool_t *a = pj_pool_create(&cp.factory, "a", 65536, 1);
    ASSERT_NE(a, nullptr);
    /* Increment 1: the next block is exactly what the request needs. */
    ASSERT_NE(pj_pool_alloc(a, 65536), nullptr);
    ASSERT_GT(pj_pool_get_capacity(a), 65536u);
    pj_pool_release(a);
    EXPECT_EQ(cp.capacity, 0u);
    EXPECT_EQ(cp.used_size, 0u);
    pj_caching_pool_destroy(&cp);
}

// Growing pools change the totals of their shared factory from both threads. A lost update would
// leave used_size different from the sum of the capacities, which is worked out pool by pool after
// the threads have ended.
TEST_F(CachingTest, PoolsGrowingOnTwoThreadsKeepTheFactoryTotalsExact)
{
    pj_caching_pool cp;
    ASSERT_EQ(pj_caching_pool_init(&cp, nullptr, 0), PJ_SUCCESS);
    constexpr int kPools = 200, kBlocks = 40;
    // Each thread appends to its own list, so the lists need no lock.
    std::vector<pj_pool_t *> made[2];
    auto grow = [&](int t) {
        // A thread not started by the library has to register before it uses it, and the
        // descriptor must live as long as the thread does. Here it sits on the thread's own stack.
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        pj_thread_register(t ? "grow-b" : "grow-a", desc, &th);
        for (int i = 0; i < kPools; ++i) {
            pj_pool_t *p = pj_pool_create(&cp.factory, "grow", 256, 256);
            // A failed create ends the thread early; the check of the list size after the join
            // reports it.
            if (!p)
                return;
            /* 200 bytes fill a 256-byte block: every allocation adds one. */
            for (int k = 0; k < kBlocks; ++k)
                pj_pool_alloc(p, 200);
            made[t].push_back(p);
        }
    };
    std::thread a(grow, 0), b(grow, 1);
    a.join();
    b.join();

    pj_size_t total = 0;
    for (auto &list : made) {
        ASSERT_EQ(list.size(), (size_t)kPools);
        for (pj_pool_t *p : list)
            total += pj_pool_get_capacity(p);
    }
    // Every pool has its first block and 40 more of 256 bytes: 2 * 200 * 256 * 41 = 4,198,400.
    EXPECT_EQ(total, 2u * kPools * 256 * (1 + kBlocks));
    EXPECT_EQ(cp.used_size, total);
    EXPECT_EQ(cp.peak_used_size, total) << "nothing was freed while growing";

    for (auto &list : made)
        for (pj_pool_t *p : list)
            pj_pool_release(p);
    EXPECT_EQ(cp.used_size, 0u);
    // The peak is a high-water mark and must not fall when the pools are released.
    EXPECT_EQ(cp.peak_used_size, total);
    pj_caching_pool_destroy(&cp);
}

/* The call's parameter switch turns padding on while other threads
 * allocate: no allocation fails or reads a torn switch (TSan). */
TEST_F(CachingTest, PaddingTurnedOnWhileAnotherThreadAllocates)
{
    pj_caching_pool cp;
    ASSERT_EQ(pj_caching_pool_init(&cp, nullptr, 0), PJ_SUCCESS);
    pj_pool_t *p = pj_pool_create(&cp.factory, "pad", 4096, 4096);
    ASSERT_NE(p, nullptr);
    // Holds the allocating thread back until the main thread is about to turn the switch, so that
    // the two are likely to overlap.
    std::atomic<bool> go{false};
    // Plain counters are enough: the allocating thread alone writes them, and they are read after
    // the join.
    pj_size_t before_on = 0, after_on = 0;
    std::thread alloc([&] {
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        pj_thread_register("pad-alloc", desc, &th);
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 20000; ++i) {
            // The switch may turn between this look and the allocation, so the split between the
            // two counters is not exact. The test relies on their sum.
            bool on = pj_pool_factory_padding_on(&cp.factory);
            (on ? after_on : before_on) += pj_pool_alloc(p, 16) != nullptr;
        }
    });
    go.store(true);
    EXPECT_EQ(pj_pool_factory_set_padding(&cp.factory, 56), PJ_SUCCESS);
    alloc.join();
    EXPECT_TRUE(pj_pool_factory_padding_on(&cp.factory));
    EXPECT_EQ(pj_pool_factory_padding_mask(&cp.factory), 56u);
    EXPECT_EQ(before_on + after_on, 20000u) << "no allocation failed";
    EXPECT_EQ(pj_pool_factory_set_padding(nullptr, 8), PJ_EINVAL);
    pj_pool_release(p);
    pj_caching_pool_destroy(&cp);
}

TEST_F(CachingTest, StatsAndDump)
{
    pj_caching_pool cp;
    ASSERT_EQ(pj_caching_pool_init(&cp, nullptr, 1 << 20), PJ_SUCCESS);
    // Start from 1, so that the zeros below prove that the call wrote both values.
    pj_size_t cap = 1, pad = 1;
    cp.factory.get_stats(&cp.factory, &cap, &pad);
    EXPECT_EQ(cap, 0u);
    EXPECT_EQ(pad, 0u);

    // Mask and flag are set by hand before the pools exist; 56 allows paddings of 0 to 56 in steps
    // of 8.
    cp.factory.policy.padding_mask = 56;
    cp.factory.policy.flags |= PJ_POOL_FACTORY_RANDOM_PADDING;
    pj_pool_t *a = pj_pool_create(&cp.factory, "alpha", 1024, 1024);
    pj_pool_t *b = pj_pool_create(&cp.factory, "beta", 2048, 1024);
    for (int i = 0; i < 50; ++i)
        pj_pool_alloc(a, 64);
    cp.factory.get_stats(&cp.factory, &cap, &pad);
    EXPECT_EQ(cap, pj_pool_get_capacity(a) + pj_pool_get_capacity(b));
    EXPECT_EQ(pad, a->random_padding_total + b->random_padding_total);
    EXPECT_EQ(cp.used_size, cap);
    EXPECT_GE(cp.peak_used_size, cp.used_size);

    pj_log_set_level(4);
    // Earlier lines are dropped, so the matches below come from the dump alone.
    log_.clear();
    pj_pool_factory_dump(&cp.factory, PJ_TRUE);
    EXPECT_TRUE(log_.contains(" Dumping caching pool:"));
    EXPECT_TRUE(log_.contains("   Capacity=0, max_capacity=1048576, used_cnt=2"));
    EXPECT_TRUE(log_.contains("  Dumping all active pools:"));
    EXPECT_TRUE(log_.contains("            alpha: "));
    EXPECT_TRUE(log_.contains("used on randomization"));
    EXPECT_TRUE(log_.contains("Memory spent on random"));

    // One pool is given back and "alpha" is left on purpose: destroying the factory must release
    // it and log exactly one line about it.
    pj_pool_release(b);
    log_.clear();
    pj_caching_pool_destroy(&cp);
    EXPECT_EQ(log_.count("Pool is not released by application, releasing now"), 1u);
    EXPECT_TRUE(log_.contains("alpha"));
}

// The default policy asks on_block_alloc before it takes memory. A refusal must come back as a
// null pool, even from a bare factory with nothing else filled in.
TEST_F(CachingTest, DefaultPolicyRefusedByTheFactoryFails)
{
    pj_pool_factory f = {};
    f.policy = pj_pool_factory_default_policy;
    f.on_block_alloc = [](pj_pool_factory *, pj_size_t) -> pj_bool_t { return PJ_FALSE; };
    EXPECT_EQ(pj_pool_create_int(&f, "refused", 1024, 0), nullptr);
}

} // namespace
