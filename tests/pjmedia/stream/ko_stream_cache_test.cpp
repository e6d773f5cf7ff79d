/*
 * Exercises the stream cache, a ring of fixed-size packet slots guarded by a mutex, through its
 * create, write, lookup and marking calls. A write takes three steps: get_buffer locks and hands
 * out the slot at write_pos, push fills in that slot's entry and advances, and unlock ends the
 * hold. Lookups also return with the mutex held, even when they report PJ_ENOTFOUND or
 * PJ_ETOOMANY, so that the entries can be read and marked before the caller unlocks; argument
 * errors return unlocked. Many tests are tables that push frames into a fresh cache and compare
 * the entry numbers a lookup gives back.
 */
#include "ko_fail_pool.h"
#include "ko_test.h"
#include "meter_times.h"

#include <pjmedia/stream/ko_stream_cache.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

class StreamCacheTest : public ko_test::EngineTest
{
protected:
    // Caches go before the base class tears down, because their memory comes from pools the base
    // hands out.
    void TearDown() override
    {
        for (ko_stream_cache *c : made_)
            EXPECT_EQ(ko_stream_cache_destroy(c), PJ_SUCCESS);
        EngineTest::TearDown();
    }
    // Returns null, with a test failure already recorded, when create fails; callers assert on the
    // result before using it. The cache belongs to the fixture, so a test must not destroy it
    // itself.
    ko_stream_cache *make(pj_uint32_t entries, pj_uint32_t slot_size)
    {
        ko_stream_cache *c = nullptr;
        EXPECT_EQ(ko_stream_cache_create(pool("cache", 1024, 1024), entries, slot_size, &c),
                  PJ_SUCCESS);
        // A null here would make TearDown fail as well, since destroy refuses null with PJ_EINVAL.
        if (c)
            made_.push_back(c);
        return c;
    }
    /* An audio frame as the send path writes it: size bytes of `fill`. */
    static pj_status_t push_frame(ko_stream_cache *c, pj_uint32_t number, pj_size_t size,
                                  pj_uint8_t fill, bool sent = true, pj_uint8_t valid = 1,
                                  pj_uint64_t time = 0)
    {
        pj_uint8_t *data = nullptr;
        pj_size_t room = 0;
        // Success means the mutex is now held; a failed call leaves nothing to unlock, hence the
        // early return.
        pj_status_t st = ko_stream_cache_get_buffer(c, &data, &room);
        if (st != PJ_SUCCESS)
            return st;
        // The fill is cut to the room while push gets the uncut size, so an oversized frame
        // reaches push's own length check without writing over the next slot.
        std::memset(data, fill, size < room ? size : room);
        st = ko_stream_cache_push(c, size, number, valid, time, 4, 1, sent, 0);
        // Needed whatever push returned: a refused push keeps the mutex held.
        ko_stream_cache_unlock(c);
        return st;
    }
    /* 1 when the cache's mutex is held (another thread cannot take it),
     * which is then released; 0 when it is free. */
    static int release_held(ko_stream_cache *c)
    {
        // Starts as an error, so a probe that never reaches the trylock cannot pass for one that
        // got the mutex.
        pj_status_t got = PJ_EBUG;
        // The attempt has to come from another thread: a recursive mutex would let its holder lock
        // it again and so look free.
        std::thread probe([&] {
            // The runtime requires a thread it did not create to register before using its calls,
            // and the descriptor must last as long as the thread uses them.
            pj_thread_desc desc = {};
            pj_thread_t *th = nullptr;
            pj_thread_register("cache-probe", desc, &th);
            got = pj_mutex_trylock(c->mutex->mutex);
            if (got == PJ_SUCCESS)
                pj_mutex_unlock(c->mutex->mutex);
        });
        // The join orders the probe's write to got before the read below, so got needs no atomic.
        probe.join();
        if (got == PJ_SUCCESS)
            return 0;
        // Gives up a single hold. Calling this twice and getting 1, then 0, therefore shows that
        // the mutex was taken exactly once; -1 means the unlock failed, as when the calling thread
        // is not the holder.
        return ko_stream_cache_unlock(c) == PJ_SUCCESS ? 1 : -1;
    }
    // Call this before the mutex is released, with n no larger than the count the lookup wrote
    // back.
    static std::vector<pj_uint32_t> numbers_of(ko_stream_cache_entry *const *e, unsigned n)
    {
        std::vector<pj_uint32_t> v;
        for (unsigned i = 0; i < n; ++i)
            v.push_back(e[i]->number);
        return v;
    }

    // Filled by make() alone; TearDown destroys each one once.
    std::vector<ko_stream_cache *> made_;
};

TEST_F(StreamCacheTest, CreateRefusesBadSizes)
{
    struct Case
    {
        pj_uint32_t entries;
        pj_uint32_t slot_size;
        pj_status_t status;
    };
    // Both sizes must be at least 1, and the slot size may go up to 65535: that value passes and
    // 65536 is refused.
    const Case cases[] = {
        {0, 100, PJ_EINVAL}, {4, 0, PJ_EINVAL}, {4, 65536, PJ_EINVAL},
        {1, 65535, PJ_SUCCESS}, {63, 1500, PJ_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.entries << " x " << c.slot_size);
        // A non-null start value, never followed as a cache, shows that a refused create sets the
        // output to null itself.
        ko_stream_cache *sc = reinterpret_cast<ko_stream_cache *>(this);
        EXPECT_EQ(ko_stream_cache_create(pool("c", 1024, 1024), c.entries, c.slot_size, &sc),
                  c.status);
        if (c.status == PJ_SUCCESS) {
            ASSERT_NE(sc, nullptr);
            // Not made through make(), so it has to be destroyed here.
            EXPECT_EQ(ko_stream_cache_destroy(sc), PJ_SUCCESS);
        } else {
            EXPECT_EQ(sc, nullptr);
        }
    }
    ko_stream_cache *sc = nullptr;
    EXPECT_EQ(ko_stream_cache_create(nullptr, 4, 10, &sc), PJ_EINVAL);
    EXPECT_EQ(ko_stream_cache_create(pool(), 4, 10, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_stream_cache_destroy(nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_stream_cache_unlock(nullptr), PJ_EINVAL);
}

/* Each of create's allocations (header, entries, data area, the mutex
 * record) can fail: the failure is reported and leaves no cache. (The
 * runtime mutex's own allocation is not failed: its creation asserts on a
 * refused allocation in debug builds.) */
TEST_F(StreamCacheTest, CreateSurvivesEachFailedAllocation)
{
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    unsigned runs = 0;
    // Each round has a different allocation refused, with a fresh pool so that room left from the
    // round before cannot satisfy the request. The limit of four ends the loop ahead of the
    // runtime mutex's own allocation.
    do {
        ++runs;
        pj_pool_t *p = pj_pool_create(&f.base, "sc", 512, 512, nullptr);
        ASSERT_NE(p, nullptr);
        ko_stream_cache *sc = reinterpret_cast<ko_stream_cache *>(this);
        // The status is PJ_ENOMEM in all four rounds, the mutex record's included; only the log
        // text counted below tells the rounds apart.
        EXPECT_EQ(ko_stream_cache_create(p, 8, 100, &sc), PJ_ENOMEM) << runs;
        EXPECT_EQ(sc, nullptr);
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f) && runs < 4);
    // Fewer rounds would mean that create makes fewer allocations than this test was written for.
    EXPECT_EQ(runs, 4u);
    EXPECT_EQ(log_.count("ko_stream_cache_create: no memory"), 3u);
    EXPECT_EQ(log_.count("ko_stream_cache_create: mutex error"), 1u);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

TEST_F(StreamCacheTest, SlotsAreRoundedUpToEightBytes)
{
    ko_stream_cache *c = make(5, 13);
    ASSERT_NE(c, nullptr);
    // 13 bytes round up to a stride of 16, so five slots take 80 bytes and slot 3 starts at offset
    // 48.
    EXPECT_EQ(c->data_end - c->data_start, 5 * 16);
    for (unsigned i = 0; i < 5; ++i) {
        // Rounding changes the spacing only: the capacity stays at the 13 bytes asked for, and the
        // 3 bytes of padding are not offered to writers.
        EXPECT_EQ(c->entries[i].capacity, 13);
        EXPECT_EQ(c->entries[i].data, c->data_start + 16 * i);
    }
    EXPECT_TRUE(log_.contains("with 5 entries @ 13 bytes with mutex at"));
}

/* Filling the room get_buffer gives must leave every other slot as it
 * was: the room is the slot's capacity, not the rest of the data area. */
TEST_F(StreamCacheTest, GetBufferGivesTheSlotsCapacity)
{
    ko_stream_cache *c = make(4, 13);
    ASSERT_NE(c, nullptr);
    for (pj_uint32_t n = 0; n < 3; ++n)
        ASSERT_EQ(push_frame(c, n, 13, (pj_uint8_t)(0x10 + n)), PJ_SUCCESS);
    /* Back to slot 0 after a wrap, with 1 and 2 full. */
    ASSERT_EQ(push_frame(c, 3, 13, 0x13), PJ_SUCCESS);
    // Four pushes into four slots bring write_pos back to 0, so the next buffer is frame 0's slot,
    // while slots 1 to 3 hold 0x11 to 0x13.
    pj_uint8_t *data = nullptr;
    pj_size_t room = 0;
    ASSERT_EQ(ko_stream_cache_get_buffer(c, &data, &room), PJ_SUCCESS);
    EXPECT_EQ(data, c->entries[0].data);
    EXPECT_EQ(room, 13u);
    // Handing out a slot clears its size and valid flag at once, so a lookup cannot return the old
    // frame while its bytes are being overwritten.
    EXPECT_EQ(c->entries[0].size, 0);
    EXPECT_EQ(c->entries[0].valid, 0);
    // Uses all the room offered. A room that ran to the end of the data area would make this wipe
    // slots 1 to 3, which the loop below would show.
    std::memset(data, 0xEE, room);
    ASSERT_EQ(ko_stream_cache_push(c, room, 4, 1, 0, 4, 1, PJ_TRUE, 0), PJ_SUCCESS);
    // Also serves as the unlock for the get_buffer above.
    EXPECT_EQ(release_held(c), 1);
    for (unsigned i = 1; i < 4; ++i)
        EXPECT_EQ(std::vector<pj_uint8_t>(c->entries[i].data, c->entries[i].data + 13),
                  std::vector<pj_uint8_t>(13, (pj_uint8_t)(0x10 + i)))
            << "slot " << i;
}

TEST_F(StreamCacheTest, WritesLongerThanTheSlotAreRefused)
{
    ko_stream_cache *c = make(4, 100);
    ASSERT_NE(c, nullptr);
    pj_uint8_t *data = nullptr;
    pj_size_t room = 0;
    ASSERT_EQ(ko_stream_cache_get_buffer(c, &data, &room), PJ_SUCCESS);
    // A 100-byte slot has a stride of 104, so 101 bytes would not even reach the next slot; they
    // are refused because the check is against the capacity.
    EXPECT_EQ(ko_stream_cache_push(c, 101, 1, 1, 0, 4, 1, PJ_TRUE, 0), PJ_EINVAL);
    // A refused write leaves write_pos and the hold as they were, so the same slot can still be
    // committed with a length that fits.
    EXPECT_EQ(c->write_pos, 0u);
    EXPECT_EQ(ko_stream_cache_commit_and_next(c, 101, 1, 0, &data, &room), PJ_EINVAL);
    EXPECT_EQ(c->write_pos, 0u);
    // Exactly the capacity is allowed.
    EXPECT_EQ(ko_stream_cache_push(c, 100, 1, 1, 0, 4, 1, PJ_TRUE, 0), PJ_SUCCESS);
    EXPECT_EQ(c->write_pos, 1u);
    // Matches the one get_buffer above; neither of the refused calls gave up the mutex.
    EXPECT_EQ(ko_stream_cache_unlock(c), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("101 bytes above the slot's 100"));
}

TEST_F(StreamCacheTest, TheSixtyFourthPushOverwritesTheOldest)
{
    ko_stream_cache *c = make(63, 40);
    ASSERT_NE(c, nullptr);
    // Frame n goes to slot n % 63: frame 62 fills the last slot and frame 63 lands in slot 0, over
    // frame 0, leaving write_pos at 1.
    for (pj_uint32_t n = 0; n < 64; ++n)
        ASSERT_EQ(push_frame(c, n, 10, (pj_uint8_t)n), PJ_SUCCESS);
    EXPECT_EQ(c->write_pos, 1u);
    ko_stream_cache_entry *out[4];
    unsigned count = 4;
    const pj_uint16_t gone[] = {0};
    EXPECT_EQ(ko_stream_cache_find_seqs(c, gone, 1, out, &count), PJ_ENOTFOUND);
    EXPECT_EQ(count, 0u);
    // A lookup that finds nothing still returns locked, so the caller has to unlock on
    // PJ_ENOTFOUND too.
    EXPECT_EQ(release_held(c), 1);
    const pj_uint16_t kept[] = {1, 63};
    // count carries the room in and the number of entries out. The failed lookup left it at 0, so
    // it has to be set again.
    count = 4;
    EXPECT_EQ(ko_stream_cache_find_seqs(c, kept, 2, out, &count), PJ_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(out[0], &c->entries[1]);
    EXPECT_EQ(out[1], &c->entries[0]);
    // The slot holds the new frame's bytes as well as its number: each frame was filled with its
    // own number.
    EXPECT_EQ(out[1]->data[0], 63);
    EXPECT_EQ(release_held(c), 1);
}

/* A frame, as pushed before a lookup: number, whether sent, valid, size,
 * first byte, capture time in ms. */
struct Frame
{
    pj_uint32_t number;
    bool sent;
    pj_uint8_t valid;
    pj_size_t size;
    pj_uint8_t first;
    pj_int64_t ms;
};

// A failed ASSERT leaves only this helper; the calling test goes on.
void push_all(ko_stream_cache *c, const std::vector<Frame> &frames)
{
    for (const Frame &f : frames) {
        pj_uint8_t *data = nullptr;
        pj_size_t room = 0;
        ASSERT_EQ(ko_stream_cache_get_buffer(c, &data, &room), PJ_SUCCESS);
        // The fill is not cut to the room, so a table's sizes must fit the slots its test makes. A
        // size of 0 writes no byte at all, whatever first says.
        std::memset(data, f.first, f.size);
        // Times go through meter_times::at, which gives them the same origin and tick rate as the
        // ManualClock that ages are measured against.
        ASSERT_EQ(ko_stream_cache_push(c, f.size, f.number, f.valid, meter_times::at(f.ms).u64,
                                       4, 1, f.sent, 0),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_stream_cache_unlock(c), PJ_SUCCESS);
    }
}

// The lookup starts at the newest entry and walks back until it meets a sent or invalid entry or
// has gone once round the ring. What it passed, less the entries that are too young, is returned
// oldest first.
TEST_F(StreamCacheTest, GetUnsentWalksBackToTheNewestSentEntry)
{
    struct Case
    {
        const char *name;
        pj_uint32_t entries;
        std::vector<Frame> frames;
        pj_int64_t now_ms;
        pj_uint32_t age_ms;
        unsigned room;
        pj_status_t status;
        std::vector<pj_uint32_t> numbers;
    };
    // In the second case the clock reads 35 ms and entries must be 10 ms old: frames 2, 3 and 4
    // are 35, 25 and 15 ms old and qualify, frame 5 is only 5 ms old. With an invalid frame 2,
    // frame 1 is not reached although it is unsent. When room runs out the oldest are kept, {1, 2}
    // of three. In the ring of three, frame 4 has replaced frame 1, and the lap limit stops the
    // walk after 2, 3 and 4.
    const Case cases[] = {
        {"age 0 takes every unsent entry, the empty one too", 8,
         {{1, true, 1, 5, 0, 0}, {2, true, 1, 5, 0, 0}, {3, false, 1, 5, 0, 0},
          {4, false, 1, 0, 0, 0}, {5, false, 1, 5, 0, 0}},
         0, 0, 8, PJ_SUCCESS, {3, 4, 5}},
        {"only entries old enough, from the oldest unsent", 8,
         {{1, true, 1, 5, 0, 0}, {2, false, 1, 5, 0, 0}, {3, false, 1, 5, 0, 10},
          {4, false, 1, 5, 0, 20}, {5, false, 1, 5, 0, 30}},
         35, 10, 8, PJ_SUCCESS, {2, 3, 4}},
        {"an invalid entry ends the walk", 8,
         {{1, false, 1, 5, 0, 0}, {2, false, 0, 5, 0, 0}, {3, false, 1, 5, 0, 0},
          {4, false, 1, 5, 0, 0}},
         0, 0, 8, PJ_SUCCESS, {3, 4}},
        {"the newest sent: nothing", 8, {{1, false, 1, 5, 0, 0}, {2, true, 1, 5, 0, 0}},
         0, 0, 8, PJ_SUCCESS, {}},
        {"an empty cache: nothing", 4, {}, 0, 0, 8, PJ_SUCCESS, {}},
        {"more than the room", 8,
         {{1, false, 1, 5, 0, 0}, {2, false, 1, 5, 0, 0}, {3, false, 1, 5, 0, 0}},
         0, 0, 2, PJ_ETOOMANY, {1, 2}},
        {"a whole ring unsent stops after one lap", 3,
         {{1, false, 1, 5, 0, 0}, {2, false, 1, 5, 0, 0}, {3, false, 1, 5, 0, 0},
          {4, false, 1, 5, 0, 0}},
         0, 0, 8, PJ_SUCCESS, {2, 3, 4}},
    };
    // Installed for the whole test, so ages depend on the table alone and not on how fast the test
    // runs.
    meter_times::ManualClock clock;
    for (const Case &k : cases) {
        /* The held form answers the same for a caller that took the cache
         * itself, and adds no hold of its own. */
        for (const bool held : {false, true}) {
            SCOPED_TRACE(testing::Message() << k.name << (held ? ", held" : ""));
            ko_stream_cache *c = make(k.entries, 16);
            ASSERT_NE(c, nullptr);
            push_all(c, k.frames);
            clock.set_ms(k.now_ms);
            ko_stream_cache_entry *out[8] = {};
            unsigned count = k.room;
            if (held) {
                // The held form expects its caller to own the mutex already.
                ASSERT_EQ(ko_mutex_lock(c->mutex), PJ_SUCCESS);
                EXPECT_EQ(ko_stream_cache_get_unsent_held(c, out, &count, k.age_ms), k.status);
            } else {
                EXPECT_EQ(ko_stream_cache_get_unsent(c, out, &count, k.age_ms), k.status);
            }
            EXPECT_EQ(numbers_of(out, count), k.numbers);
            // The first call releases the one hold and the second finds the mutex free. If the
            // held form had locked again, the second call would return 1 too.
            EXPECT_EQ(release_held(c), 1);
            EXPECT_EQ(release_held(c), 0);
        }
    }
}

TEST_F(StreamCacheTest, FindSeqsServesEachNumberOnce)
{
    struct Case
    {
        const char *name;
        std::vector<pj_uint16_t> wanted;
        unsigned room;
        pj_status_t status;
        std::vector<pj_uint32_t> numbers;
    };
    /* Numbers above 16 bits: NACKs carry their low 16. */
    const pj_uint32_t base = 0x10000;
    // Numbers match on their low 16 bits, so 10 finds 0x1000A, and results follow the order of the
    // request, as {13, 10} shows. A missing number does not end the search: {12, 99, 13} still
    // yields 12 and 13, with PJ_ENOTFOUND as the status. A repeat is dropped without an error.
    // Running out of room keeps the entries found so far and reports PJ_ETOOMANY.
    const Case cases[] = {
        {"a list in order", {10, 11, 13}, 8, PJ_SUCCESS, {base + 10, base + 11, base + 13}},
        {"a repeated number is given once", {10, 10, 11}, 8, PJ_SUCCESS,
         {base + 10, base + 11}},
        {"a number not held is reported after the rest", {12, 99, 13}, 8, PJ_ENOTFOUND,
         {base + 12, base + 13}},
        {"an invalid entry is not found", {14, 15}, 8, PJ_ENOTFOUND, {base + 15}},
        {"a later search wraps round", {13, 10}, 8, PJ_SUCCESS, {base + 13, base + 10}},
        {"the room runs out", {10, 11, 12}, 2, PJ_ETOOMANY, {base + 10, base + 11}},
        {"nothing asked", {}, 8, PJ_SUCCESS, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ko_stream_cache *c = make(8, 16);
        ASSERT_NE(c, nullptr);
        // Seven frames in eight slots, so nothing is overwritten; base + 14 is pushed with valid 0
        // to stand for an entry that is present but unusable.
        push_all(c, {{base + 9, true, 1, 5, 0, 0}, {base + 10, true, 1, 5, 0, 0},
                     {base + 11, true, 1, 5, 0, 0}, {base + 12, true, 1, 5, 0, 0},
                     {base + 13, true, 1, 5, 0, 0}, {base + 14, true, 0, 5, 0, 0},
                     {base + 15, true, 1, 5, 0, 0}});
        ko_stream_cache_entry *out[8] = {};
        unsigned count = k.room;
        // For an empty list data() may be null. With a length of 0 that must succeed and still
        // return locked, whereas a null list with a length of 1 is an argument error.
        EXPECT_EQ(ko_stream_cache_find_seqs(c, k.wanted.data(), (unsigned)k.wanted.size(), out,
                                            &count),
                  k.status);
        EXPECT_EQ(numbers_of(out, count), k.numbers);
        EXPECT_EQ(release_held(c), 1);
    }
}

// The run ends at the wanted number and grows backwards while the predecessor is valid, not empty,
// exactly one lower in number and has the same first byte. The result is ordered oldest first.
TEST_F(StreamCacheTest, OpusFecRunsShareTheFirstByte)
{
    struct Case
    {
        const char *name;
        std::vector<Frame> frames;
        pj_uint32_t wanted;
        // Caps the length of the run. Reaching it is a success here, not PJ_ETOOMANY as in the
        // other lookups.
        unsigned room;
        pj_status_t status;
        std::vector<pj_uint32_t> numbers;
    };
    const std::vector<Frame> six = {{1, true, 1, 5, 0x78, 0}, {2, true, 1, 5, 0x78, 0},
                                    {3, true, 1, 5, 0x78, 0}, {4, true, 1, 5, 0x78, 0},
                                    {5, true, 1, 5, 0x78, 0}, {6, true, 1, 5, 0x78, 0}};
    // Frame 6 with room for 5 gives 2 to 6; frame 4 with room for 3 gives 2 to 4. One unsuitable
    // predecessor ends the run even if older frames would match again: with 5 different, 4 is not
    // taken. In the gap case 4 is kept but 2 is not its direct predecessor. The search for the
    // wanted frame itself also starts at the newest entry and gives up at an invalid one, so frame
    // 5 behind an invalid 6 is not found.
    const Case cases[] = {
        {"five ending at the newest", six, 6, 5, PJ_SUCCESS, {2, 3, 4, 5, 6}},
        {"ending further back", six, 4, 3, PJ_SUCCESS, {2, 3, 4}},
        {"the predecessor has another first byte",
         {{4, true, 1, 5, 0x78, 0}, {5, true, 1, 5, 0x48, 0}, {6, true, 1, 5, 0x78, 0}}, 6, 5,
         PJ_SUCCESS, {6}},
        {"a gap in the numbers",
         {{1, true, 1, 5, 0x78, 0}, {2, true, 1, 5, 0x78, 0}, {4, true, 1, 5, 0x78, 0},
          {5, true, 1, 5, 0x78, 0}},
         5, 5, PJ_SUCCESS, {4, 5}},
        {"an invalid predecessor",
         {{4, true, 1, 5, 0x78, 0}, {5, true, 0, 5, 0x78, 0}, {6, true, 1, 5, 0x78, 0}}, 6, 5,
         PJ_SUCCESS, {6}},
        {"an empty predecessor has no first byte",
         {{4, true, 1, 5, 0x78, 0}, {5, true, 1, 0, 0x78, 0}, {6, true, 1, 5, 0x78, 0}}, 6, 5,
         PJ_SUCCESS, {6}},
        {"newer than anything held", six, 9, 5, PJ_ENOTFOUND, {}},
        {"behind an invalid entry",
         {{4, true, 1, 5, 0x78, 0}, {5, true, 1, 5, 0x78, 0}, {6, true, 0, 5, 0x78, 0}}, 5, 5,
         PJ_ENOTFOUND, {}},
        {"older than the ring", six, 0, 5, PJ_ENOTFOUND, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ko_stream_cache *c = make(8, 16);
        ASSERT_NE(c, nullptr);
        push_all(c, k.frames);
        ko_stream_cache_entry *out[8] = {};
        unsigned count = k.room;
        EXPECT_EQ(ko_stream_cache_acquire_opus_fec_pkts_begin(c, k.wanted, out, &count),
                  k.status);
        EXPECT_EQ(numbers_of(out, count), k.numbers);
        EXPECT_EQ(release_held(c), 1);
    }
}

TEST_F(StreamCacheTest, VideoNackSkipsSequencesBeforeTheKeyFrame)
{
    struct Case
    {
        const char *name;
        pj_uint16_t first_seq;
        pj_uint16_t key;
        std::vector<pj_uint16_t> wanted;
        unsigned room;
        pj_status_t status;
        std::vector<pj_uint32_t> numbers;
        // How many wanted sequences are dropped, each with a log line, for lying before the key
        // frame.
        int refused_logs;
    };
    // Sequences 100 to 108 are written in the first case. 101 precedes key frame 102 and is
    // dropped with a log line, 102 and 105 are found, and 110 was never written, which makes the
    // status PJ_ENOTFOUND. Across the wrap, 65533 is before key frame 65534 while 0 and 1 come
    // after it, so the comparison has to be modulo 65536 and not by plain value.
    const Case cases[] = {
        {"before the key frame, not held", 100, 102, {101, 102, 105, 110}, 8, PJ_ENOTFOUND,
         {102, 105}, 1},
        {"across the wrap", 65533, 65534, {65533, 0, 1}, 8, PJ_SUCCESS, {0, 1}, 1},
        {"the room runs out", 100, 100, {102, 103, 104}, 2, PJ_ETOOMANY, {102, 103}, 0},
        /* Its old packet is being overwritten. */
        {"the slot being written", 100, 100, {101}, 8, PJ_ENOTFOUND, {}, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Log lines are counted per case, so those of the case before must go.
        log_.clear();
        ko_stream_cache *c = make(8, 32);
        ASSERT_NE(c, nullptr);
        pj_uint8_t *data = nullptr;
        pj_size_t room = 0;
        ASSERT_EQ(ko_stream_cache_get_buffer(c, &data, &room), PJ_SUCCESS);
        /* Nine packets into eight slots: the second is handed out again. */
        for (pj_uint16_t i = 0; i < 9; ++i) {
            std::memset(data, i, 20);
            // Commits the current slot and hands out the next one under the same hold, so the loop
            // needs a single get_buffer before it and a single unlock after it. The cast lets the
            // sequence wrap from 65535 to 0.
            ASSERT_EQ(ko_stream_cache_commit_and_next(c, 20, (pj_uint16_t)(k.first_seq + i),
                                                      i, &data, &room),
                      PJ_SUCCESS);
            EXPECT_EQ(room, 32u);
        }
        // Nine commits into eight slots leave write_pos at 1: the ninth packet replaced the first,
        // and the second one's slot is already out for writing.
        ASSERT_EQ(c->write_pos, 1u);
        ASSERT_EQ(ko_stream_cache_unlock(c), PJ_SUCCESS);
        ko_stream_cache_entry *out[8] = {};
        unsigned count = k.room;
        EXPECT_EQ(ko_stream_cache_find_for_nack(c, k.key, k.wanted.data(),
                                                (unsigned)k.wanted.size(), out, &count),
                  k.status);
        EXPECT_EQ(numbers_of(out, count), k.numbers);
        for (unsigned i = 0; i < count; ++i) {
            // Committing counts as the first send; the lookup itself does not raise the count.
            EXPECT_EQ(out[i]->send_count, 1);
            EXPECT_EQ(out[i]->size, 20);
            // Recovers the loop index stored at commit, modulo 65536: sequence 0 with a first of
            // 65533 gives 3.
            EXPECT_EQ(out[i]->extra, (pj_uint16_t)(out[i]->number - k.first_seq));
        }
        EXPECT_EQ(release_held(c), 1);
        EXPECT_EQ((int)log_.count("RTCP NACK Request received, do not resend seq"),
                  k.refused_logs);
    }
    log_.clear();
    ko_stream_cache *c = make(8, 32);
    ASSERT_NE(c, nullptr);
    const pj_uint16_t one[] = {101};
    ko_stream_cache_entry *out[1];
    unsigned count = 1;
    // The cache is empty, yet the status is PJ_SUCCESS: a sequence before the key frame is dropped
    // before it could count as missing.
    EXPECT_EQ(ko_stream_cache_find_for_nack(c, 102, one, 1, out, &count), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("do not resend seq 101 because last_keyframe_seq is 102"));
    EXPECT_EQ(release_held(c), 1);
}

TEST_F(StreamCacheTest, ArgumentErrorsReturnUnlocked)
{
    ko_stream_cache *c = make(4, 16);
    ASSERT_NE(c, nullptr);
    ko_stream_cache_entry *out[2];
    unsigned count = 2;
    const pj_uint16_t one[] = {1};
    pj_uint8_t *data = nullptr;
    pj_size_t room = 0;
    EXPECT_EQ(ko_stream_cache_get_buffer(c, nullptr, &room), PJ_EINVAL);
    EXPECT_EQ(ko_stream_cache_get_buffer(nullptr, &data, &room), PJ_EINVAL);
    EXPECT_EQ(ko_stream_cache_get_unsent(c, nullptr, &count, 0), PJ_EINVAL);
    EXPECT_EQ(ko_stream_cache_get_unsent(c, out, nullptr, 0), PJ_EINVAL);
    EXPECT_EQ(ko_stream_cache_find_seqs(c, nullptr, 1, out, &count), PJ_EINVAL);
    EXPECT_EQ(ko_stream_cache_find_seqs(c, one, 1, nullptr, &count), PJ_EINVAL);
    EXPECT_EQ(ko_stream_cache_find_seqs(nullptr, one, 1, out, &count), PJ_EINVAL);
    EXPECT_EQ(ko_stream_cache_acquire_opus_fec_pkts_begin(c, 1, nullptr, &count), PJ_EINVAL);
    EXPECT_EQ(ko_stream_cache_find_for_nack(c, 0, one, 1, out, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_stream_cache_push(nullptr, 1, 1, 1, 0, 4, 1, PJ_TRUE, 0), PJ_EINVAL);
    // One probe covers all the calls above on this cache: had any of them kept the mutex, the
    // probe could not take it.
    EXPECT_EQ(release_held(c), 0);
}

TEST_F(StreamCacheTest, SendCountsSaturate)
{
    struct Case
    {
        pj_uint8_t start;
        unsigned add;
        pj_uint8_t after;
    };
    // The piggybacked amount takes 2 to 101, so it adds 99, and 200 + 99 = 299 is held at 255. In
    // the last row 3 + 0xFFFFFFFF would wrap to 2 in 32-bit arithmetic, so the limit has to be
    // applied without relying on that sum.
    const Case cases[] = {
        {0, 1, 1}, {1, 1, 2}, {2, KO_STREAM_CACHE_PIGGYBACKED, 101},
        {200, KO_STREAM_CACHE_PIGGYBACKED, 255}, {254, 1, 255}, {255, 1, 255},
        {3, 0xFFFFFFFFu, 255},
    };
    ko_stream_cache_entry e = {};
    ko_stream_cache_entry *one[] = {&e};
    for (const Case &k : cases) {
        e.send_count = k.start;
        e.time = 7;
        // Without a time pointer the entry's time must stay as it was, here 7.
        EXPECT_EQ(stream_cache_mark_sent(one, 1, nullptr, k.add), PJ_SUCCESS);
        EXPECT_EQ(e.send_count, k.after) << (int)k.start << " + " << k.add;
        EXPECT_EQ(e.time, 7u);
    }
    const pj_uint64_t t = 42;
    ko_stream_cache_entry a = {}, b = {};
    ko_stream_cache_entry *gap[] = {&a, nullptr, &b};
    // Entries are marked in order up to the null one: a keeps its new count and time, and b after
    // the gap is untouched.
    EXPECT_EQ(stream_cache_mark_sent(gap, 3, &t, 1), PJ_EINVALIDOP);
    EXPECT_EQ(a.send_count, 1);
    EXPECT_EQ(a.time, 42u);
    EXPECT_EQ(b.send_count, 0);
}

/* A frame examined by NACK after NACK stays resent: its count does not
 * wrap back to "unsent", so it is never handed out as unsent again. */
TEST_F(StreamCacheTest, AFrameNackedManyTimesStaysSent)
{
    ko_stream_cache *c = make(4, 16);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(push_frame(c, 7, 5, 1, true), PJ_SUCCESS);
    const pj_uint16_t seven[] = {7};
    // The frame starts with a count of 1, so 255 more would bring an 8-bit count that wraps to
    // exactly 0, which reads as unsent.
    for (int i = 0; i < 255; ++i) {
        ko_stream_cache_entry *out[1];
        unsigned count = 1;
        ASSERT_EQ(ko_stream_cache_find_seqs(c, seven, 1, out, &count), PJ_SUCCESS);
        ASSERT_EQ(stream_cache_mark_sent(out, count, nullptr, 1), PJ_SUCCESS);
        ASSERT_EQ(ko_stream_cache_unlock(c), PJ_SUCCESS);
    }
    EXPECT_EQ(c->entries[0].send_count, 255);
    ko_stream_cache_entry *out[4];
    unsigned count = 4;
    // The newest entry counts as sent, so the walk ends at once with nothing.
    EXPECT_EQ(ko_stream_cache_get_unsent(c, out, &count, 0), PJ_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(release_held(c), 1);
}

/* The send path writes frames while a NACK thread looks them up and marks
 * them: every entry a lookup hands out is whole, and counts only grow. */
TEST_F(StreamCacheTest, WriterAndNackReaderShareTheCache)
{
    ko_stream_cache *c = make(32, 64);
    ASSERT_NE(c, nullptr);
    const pj_uint32_t frames = 20000;
    // The number of frames pushed so far; the newest frame is one less than this.
    std::atomic<pj_uint32_t> written{0};
    std::atomic<bool> done{false};
    std::atomic<unsigned> torn{0};
    std::atomic<unsigned> served{0};
    std::atomic<unsigned> lookups{0};

    std::thread reader([&] {
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        pj_thread_register("nack-reader", desc, &th);
        while (!done.load()) {
            const pj_uint32_t w = written.load();
            // w - 4 would wrap below zero before four frames exist.
            if (w < 4)
                continue;
            const pj_uint16_t wanted[] = {(pj_uint16_t)(w - 4), (pj_uint16_t)(w - 3),
                                          (pj_uint16_t)(w - 1)};
            ko_stream_cache_entry *out[3];
            unsigned count = 3;
            // The writer may have moved on since written was read, so a wanted frame can be gone
            // already. PJ_ENOTFOUND is therefore accepted, and just the entries handed out are
            // checked.
            const pj_status_t st = ko_stream_cache_find_seqs(c, wanted, 3, out, &count);
            // There is no hold to release in this case. lookups still has to grow, or the writer
            // would wait for it forever.
            if (st == PJ_EINVAL) {      /* not locked: nothing to read */
                torn++;
                lookups++;
                continue;
            }
            for (unsigned i = 0; i < count; ++i) {
                const ko_stream_cache_entry *e = out[i];
                // Size and content both follow from the number: frame 125 has 1 + 125 % 60 = 6
                // bytes, all 125. An entry mixing two frames would usually break one of the checks
                // below.
                const pj_size_t size = 1 + e->number % 60;
                if (e->size != size || e->data[0] != (pj_uint8_t)e->number ||
                    e->data[size - 1] != (pj_uint8_t)e->number)
                    torn++;
            }
            // Read, marked and compared under one hold, so the writer cannot reuse the slot in
            // between.
            const pj_uint8_t before = count ? out[0]->send_count : 0;
            stream_cache_mark_sent(out, count, nullptr, 1);
            if (count && out[0]->send_count < before)
                torn++;
            served += count;
            ko_stream_cache_unlock(c);
            lookups++;
        }
    });
    for (pj_uint32_t n = 0; n < frames; ++n) {
        pj_uint8_t *data = nullptr;
        pj_size_t room = 0;
        ASSERT_EQ(ko_stream_cache_get_buffer(c, &data, &room), PJ_SUCCESS);
        const pj_size_t size = 1 + n % 60;
        std::memset(data, (pj_uint8_t)n, size);
        ASSERT_EQ(ko_stream_cache_push(c, size, n, 1, 0, 4, 1, PJ_TRUE, 0), PJ_SUCCESS);
        ASSERT_EQ(ko_stream_cache_unlock(c), PJ_SUCCESS);
        // Stored after the unlock, so a reader that sees n + 1 finds frame n already pushed.
        written.store(n + 1);
        /* Now and then let a lookup in, so the two surely overlap. */
        if (n % 256 == 255) {
            // Waits with the mutex free; holding it here would block the very lookup being waited
            // for.
            const unsigned seen = lookups.load();
            while (lookups.load() == seen)
                std::this_thread::yield();
        }
    }
    // Set before the join, because the reader loops until it sees this.
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
    // Guards against an empty pass in which the reader never got an entry to check.
    EXPECT_GT(served.load(), 0u);
}

} // namespace
