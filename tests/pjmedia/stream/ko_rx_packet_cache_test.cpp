/*
 * Tests a ring of packet slots that keeps the newest packets and hands unread ones out oldest
 * first. The fixture builds caches through make(), which records them for TearDown() to destroy.
 * Packets from put_nth() carry fields computed from one number, so drain() can recover that number
 * from the sequence and recheck the rest of the slot without a separate list of what was stored.
 * The tests cover overwriting, size and name limits, refused arguments, a writer on a second
 * thread and failed allocations.
 */
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/stream/ko_rx_packet_cache.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class RxPacketCacheTest : public ko_test::EngineTest
{
protected:
    void TearDown() override
    {
        // Destroying the caches comes before the base teardown, while the pools that make() built
        // them in are still expected to be there.
        for (ko_rx_packet_cache *c : made_)
            EXPECT_EQ(ko_rx_packet_cache_destroy(c), PJ_SUCCESS);
        EngineTest::TearDown();
    }
    // A failed create is a non-fatal failure here and returns null, so callers that go on to use
    // the cache check the result. Null is kept out of made_, because destroy answers PJ_EINVAL for
    // it and TearDown() would report a second failure.
    ko_rx_packet_cache *make(pj_uint32_t capacity, const char *name = "vid_rx_pkt_cache")
    {
        ko_rx_packet_cache *c = nullptr;
        EXPECT_EQ(ko_rx_packet_cache_create(pool("cache", 512, 512), name, capacity, &c),
                  PJ_SUCCESS);
        if (c)
            made_.push_back(c);
        return c;
    }
    /* Packet n: n bytes of n (at least one), sequence 100 + n. */
    static pj_status_t put_nth(ko_rx_packet_cache *c, int n)
    {
        // For n = 4 this gives four bytes of value 4, kind 1, sequence 104, timestamp 36000, ssrc
        // 0xabcd0004 and marker 0. A change to any of these formulas has to be repeated in
        // drain().
        std::vector<pj_uint8_t> pkt((size_t)n, (pj_uint8_t)n);
        return ko_rx_packet_cache_put(c, (pj_uint8_t)(n % 3), (pj_uint16_t)(100 + n),
                                      (pj_uint32_t)(9000 * n), 0xabcd0000u + (pj_uint32_t)n,
                                      (pj_uint32_t)(n & 1), pkt.size(), pkt.data());
    }
    /* The sequence numbers get-next hands out until nothing is unread,
     * each slot checked against the packet it claims to be. */
    static std::vector<int> drain(ko_rx_packet_cache *c)
    {
        std::vector<int> got;
        // The lock is held over the whole loop, because s points at a slot of the cache and its
        // buffer is read after get-next returns.
        EXPECT_EQ(ko_rx_packet_cache_lock(c), PJ_SUCCESS);
        ko_rx_packet_cache_slot *s = nullptr;
        pj_status_t st;
        while ((st = ko_rx_packet_cache_get_next(c, &s)) == PJ_SUCCESS) {
            const int n = s->seq - 100;
            got.push_back(n);
            EXPECT_EQ(s->kind, n % 3);
            EXPECT_EQ(s->ts, (pj_uint32_t)(9000 * n));
            EXPECT_EQ(s->ssrc, 0xabcd0000u + (pj_uint32_t)n);
            EXPECT_EQ(s->marker, (pj_uint32_t)(n & 1));
            EXPECT_EQ(s->len, (pj_uint64_t)n);
            EXPECT_EQ(std::vector<pj_uint8_t>(s->buf, s->buf + s->len),
                      std::vector<pj_uint8_t>((size_t)n, (pj_uint8_t)n));
        }
        EXPECT_EQ(st, PJ_ENOTFOUND);
        // get-next must clear the pointer when nothing is unread, so the last slot handed out does
        // not linger in s.
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(ko_rx_packet_cache_unlock(c), PJ_SUCCESS);
        return got;
    }
    std::vector<ko_rx_packet_cache *> made_;
};

TEST_F(RxPacketCacheTest, TheNewestPacketsWinInOrder)
{
    struct Case
    {
        const char *name;
        pj_uint32_t capacity;
        // In "overwrite after a read", packet 1 is read, 5 takes its slot, and 6 then replaces the
        // unread 2. The read position has to move on to 3, which leaves 3 to 6. Without the 6, as
        // in "reader behind a wrap", 2 is still there.
        std::vector<int> script;    /* > 0: put packet n; 0: read one */
        std::vector<int> left;      /* what a final drain returns */
    } cases[] = {
        {"six puts into four slots", 4, {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6}},
        {"exactly full", 4, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"under capacity", 4, {1, 2}, {1, 2}},
        {"reader behind a wrap", 4, {1, 2, 0, 3, 4, 5}, {2, 3, 4, 5}},
        {"overwrite after a read", 4, {1, 2, 0, 3, 4, 5, 6}, {3, 4, 5, 6}},
        {"all read then more", 3, {1, 2, 0, 0, 3}, {3}},
        {"one slot", 1, {1, 2, 3}, {3}},
        {"many wraps", 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {9, 10, 11}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ko_rx_packet_cache *cache = make(c.capacity);
        ASSERT_NE(cache, nullptr);
        pj_uint32_t puts = 0;
        for (int step : c.script) {
            if (step > 0) {
                ASSERT_EQ(put_nth(cache, step), PJ_SUCCESS);
                ++puts;
                continue;
            }
            ko_rx_packet_cache_slot *s = nullptr;
            ASSERT_EQ(ko_rx_packet_cache_get_next(cache, &s), PJ_SUCCESS);
        }
        // write_count is the total of accepted puts, not the number of filled slots: "many wraps"
        // ends at 11 with three slots.
        EXPECT_EQ(cache->write_count, puts);
        EXPECT_EQ(drain(cache), c.left);
    }
}

TEST_F(RxPacketCacheTest, APacketMustFitItsSlot)
{
    struct Case
    {
        // 1480 bytes is the largest packet a slot takes and 1481 the first refused; an empty
        // packet is stored and read back with length 0.
        pj_size_t len;
        pj_status_t status;
    } cases[] = {{0, PJ_SUCCESS}, {1, PJ_SUCCESS}, {1480, PJ_SUCCESS}, {1481, PJ_EINVAL},
                 {65536, PJ_EINVAL}};
    std::vector<pj_uint8_t> pkt(65536);
    // Neighbouring bytes differ (1, 8, 15, ...) and the pattern repeats after 256 bytes, so a copy
    // shifted by a few bytes fails the compare.
    for (size_t i = 0; i < pkt.size(); ++i)
        pkt[i] = (pj_uint8_t)(i * 7 + 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        ko_rx_packet_cache *cache = make(2);
        ASSERT_EQ(ko_rx_packet_cache_put(cache, 1, 5, 6, 7, 0, c.len, pkt.data()), c.status);
        ko_rx_packet_cache_slot *s = nullptr;
        const pj_status_t got = ko_rx_packet_cache_get_next(cache, &s);
        if (c.status != PJ_SUCCESS) {
            EXPECT_EQ(got, PJ_ENOTFOUND);
            // A refused put must leave the cache as it was, with nothing to read and nothing
            // counted.
            EXPECT_EQ(cache->write_count, 0u);
            EXPECT_TRUE(log_.contains("above the slot size"));
            continue;
        }
        ASSERT_EQ(got, PJ_SUCCESS);
        ASSERT_EQ(s->len, c.len);
        EXPECT_EQ(0, std::memcmp(s->buf, pkt.data(), c.len));
    }
}

TEST_F(RxPacketCacheTest, KeepsItsNameCut)
{
    // Names are cut to 31 characters; the cases sit at that limit and beyond it. An empty name is
    // accepted, unlike a null one.
    const std::string longer(40, 'n');
    struct Case
    {
        std::string name;
        std::string kept;
    } cases[] = {{"vid_rx_pkt_cache", "vid_rx_pkt_cache"},
                 {longer.substr(0, 31), longer.substr(0, 31)},
                 {longer, longer.substr(0, 31)},
                 {"", ""}};
    for (const Case &c : cases) {
        ko_rx_packet_cache *cache = make(1, c.name.c_str());
        ASSERT_NE(cache, nullptr);
        // Building the string reads up to the terminator, so this also checks that a cut name is
        // terminated. name_len is the kept length, 31 for the name of 40.
        EXPECT_EQ(std::string(cache->name_buf), c.kept);
        EXPECT_EQ(cache->name_len, c.kept.size());
    }
    EXPECT_TRUE(log_.contains("Create rx_packet_cache vid_rx_pkt_cache"));
}

TEST_F(RxPacketCacheTest, ACacheWithoutSlotsStoresNothing)
{
    ko_rx_packet_cache *cache = make(0);
    ASSERT_NE(cache, nullptr);
    // With capacity 0 a put still reports success, but the packet is dropped and not counted.
    EXPECT_EQ(put_nth(cache, 3), PJ_SUCCESS);
    EXPECT_EQ(cache->write_count, 0u);
    EXPECT_TRUE(drain(cache).empty());
}

TEST_F(RxPacketCacheTest, RefusesMissingArguments)
{
    // The pointer starts as a non-null dummy, so the check below shows that create itself cleared
    // it on failure.
    ko_rx_packet_cache *c = reinterpret_cast<ko_rx_packet_cache *>(1);
    EXPECT_EQ(ko_rx_packet_cache_create(nullptr, "x", 2, &c), PJ_EINVAL);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(ko_rx_packet_cache_create(pool(), nullptr, 2, &c), PJ_EINVAL);
    EXPECT_EQ(ko_rx_packet_cache_create(pool(), "x", 2, nullptr), PJ_EINVAL);
    ko_rx_packet_cache *cache = make(2);
    const pj_uint8_t b = 0;
    EXPECT_EQ(ko_rx_packet_cache_put(nullptr, 0, 0, 0, 0, 0, 1, &b), PJ_EINVAL);
    EXPECT_EQ(ko_rx_packet_cache_put(cache, 0, 0, 0, 0, 0, 1, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_rx_packet_cache_lock(nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_rx_packet_cache_unlock(nullptr), PJ_EINVAL);
    ko_rx_packet_cache_slot *s = nullptr;
    EXPECT_EQ(ko_rx_packet_cache_get_next(nullptr, &s), PJ_EINVAL);
    EXPECT_EQ(ko_rx_packet_cache_get_next(cache, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_rx_packet_cache_destroy(nullptr), PJ_EINVAL);
}

/* A reader that brackets its reads with the lock never sees a slot half
 * written by a put on another thread. */
TEST_F(RxPacketCacheTest, ReadsUnderTheLockSeeWholePackets)
{
    ko_rx_packet_cache *cache = make(8);
    ASSERT_NE(cache, nullptr);
    std::thread writer([cache] {
        // PJLIB requires a thread it did not create to register before using its calls. The
        // descriptor must last as long as the thread, which holds for a local of the thread
        // function.
        pj_thread_desc desc;
        pj_thread_t *t = nullptr;
        pj_thread_register("rx_cache_writer", desc, &t);
        // Packet numbers cycle through 1 to 200 (n = 199 gives 200, n = 200 gives 1), so lengths
        // stay above zero and well below the slot size.
        for (int n = 1; n <= 3000; ++n)
            EXPECT_EQ(put_nth(cache, n % 200 + 1), PJ_SUCCESS);
    });
    // What a round returns depends on scheduling and is ignored; the test lies in drain()'s field
    // checks, where a half-written slot would disagree with its sequence number.
    for (int round = 0; round < 300; ++round)
        drain(cache);
    // The join comes first because write_count is read without the lock.
    writer.join();
    EXPECT_EQ(cache->write_count, 3000u);
}

/* Each of create's own allocations (the object, the slot array, three
 * buffers) can fail: the failure is reported and leaves no cache. (The
 * mutex's allocations are not failed: the runtime's mutex creation asserts
 * on a refused allocation in debug builds.) */
TEST_F(RxPacketCacheTest, CreateSurvivesEachFailedAllocation)
{
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    unsigned runs = 0;
    do {
        ++runs;
        pj_pool_t *p = pj_pool_create(&f.base, "t", 512, 512, nullptr);
        ASSERT_NE(p, nullptr);
        ko_rx_packet_cache *c = reinterpret_cast<ko_rx_packet_cache *>(1);
        EXPECT_EQ(ko_rx_packet_cache_create(p, "vid_rx_pkt_cache", 3, &c), PJ_ENOMEM) << runs;
        EXPECT_EQ(c, nullptr);
        // A failed create leaves no cache to destroy, so releasing the pool is the whole cleanup
        // for a run.
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f) && runs < 5);
    EXPECT_EQ(runs, 5u);
    EXPECT_EQ(log_.count("ko_rx_packet_cache_create: no memory"), 5u);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

} // namespace
