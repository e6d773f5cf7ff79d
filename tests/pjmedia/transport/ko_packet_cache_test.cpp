/*
 * Exercises a fixed-size ring of sent packets, looked up by kind and 16-bit sequence number, from
 * which resends are served. The tests build a packet from its sequence number, store it, look it
 * up and compare the bytes, so an overwritten or mixed-up entry shows. Entries have to be made
 * before the first store, and a successful lookup returns with the cache's mutex held until the
 * release call. Around that path the tests cover eviction, the resend rules, the mapping from
 * audio frame numbers to packets, refused arguments and allocations, and use from several threads.
 */
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/transport/ko_packet_cache.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

/* Runs fn on a thread known to the runtime (its mutexes note the owner). */
template <typename Fn>
std::thread registered_thread(const char *name, Fn fn)
{
    return std::thread([name, fn] {
        // The descriptor backs the thread's registration, so it has to live as long as fn runs; as
        // a local of the thread's own function it does.
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        pj_thread_register(name, desc, &th);
        fn();
    });
}

/* A packet whose bytes and length follow from its sequence number, so a
 * lookup can tell whose copy it got. */
std::vector<pj_uint8_t> packet_for(pj_uint16_t seq, unsigned length = 0)
{
    if (length == 0)
        length = 20 + seq % 200;
    std::vector<pj_uint8_t> p(length);
    // The bytes count up from seq * 7, modulo 256. Packets 6400 sequences apart come out
    // identical, which is why entry_holds() also compares the sequence number.
    for (unsigned i = 0; i < length; ++i)
        p[i] = static_cast<pj_uint8_t>(seq * 7 + i);
    return p;
}

// Holds for packets of the default length; one built with an explicit length has to be compared by
// hand. The length is compared before the bytes, so memcmp never runs past the expected packet.
bool entry_holds(const ko_packet_cache_entry *e, pj_uint16_t seq)
{
    std::vector<pj_uint8_t> want = packet_for(seq);
    return e->seq == seq && e->length == want.size() &&
           std::memcmp(e->buf, want.data(), want.size()) == 0;
}

// Gives a test a new cache that has no entries yet. A test picks its own capacity through
// ko_packet_cache_init_entries(), and some rely on the state before that call.
class PacketCacheTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(ko_packet_cache_create(pool("pcache"), &cache_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // The cache goes before the base fixture is torn down, the reverse of the order in
        // SetUp().
        EXPECT_EQ(ko_packet_cache_destroy(cache_), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    void put(pj_uint16_t seq, unsigned kind = KO_PACKET_CACHE_KIND_VIDEO)
    {
        std::vector<pj_uint8_t> p = packet_for(seq);
        // ASSERT_EQ in a helper returns from the helper alone: after a failed store the calling
        // test carries on, and is reported as failed.
        ASSERT_EQ(ko_packet_cache_put(cache_, p.data(), p.size(), kind, seq, 0),
                  PJ_SUCCESS);
    }

    /* Looks up and releases at once; the entry stays readable for the
     * single-threaded checks. */
    pj_status_t find(pj_uint16_t seq, unsigned kind, ko_packet_cache_entry **e,
                     pj_uint16_t *oldest = nullptr)
    {
        pj_status_t s = ko_packet_cache_lookup(cache_, seq, kind, oldest, e);
        // A miss comes back with the mutex already free, so the release is paired with a hit and
        // nothing else.
        if (s == PJ_SUCCESS) {
            EXPECT_EQ(ko_packet_cache_release(cache_), PJ_SUCCESS);
        }
        return s;
    }

    /* Whether another thread could take the cache's mutex right now. */
    bool free_elsewhere()
    {
        bool got = false;
        pj_mutex_t *m = cache_->mutex->mutex;
        // The probe needs a thread of its own. If the mutex is recursive, a trylock from the
        // thread that holds it would succeed and hide the hold.
        std::thread t = registered_thread("probe", [&] {
            if (pj_mutex_trylock(m) == PJ_SUCCESS) {
                got = true;
                pj_mutex_unlock(m);
            }
        });
        // The join orders the probe's write to got before the read below, so a plain bool is
        // enough.
        t.join();
        return got;
    }

    ko_packet_cache *cache_ = nullptr;
};

TEST_F(PacketCacheTest, OldestSeventyOfOneHundredTwentyAreGoneAcrossTheSequenceWrap)
{
    // 120 stores into 50 slots go round twice and 20 slots further. The oldest survivor is store
    // 70, in slot 70 % 50 = 20, with sequence 65500 + 70 - 65536 = 34.
    ASSERT_EQ(ko_packet_cache_init_entries(cache_, 50), PJ_SUCCESS);
    /* Sequence numbers run 65500 .. 65535, 0 .. 83: both wraps at once. */
    const pj_uint16_t first = 65500;
    for (unsigned i = 0; i < 120; ++i)
        put(static_cast<pj_uint16_t>(first + i));

    ko_packet_cache_entry *e = nullptr;
    for (unsigned i = 0; i < 70; ++i) {
        pj_uint16_t seq = static_cast<pj_uint16_t>(first + i);
        EXPECT_EQ(find(seq, KO_PACKET_CACHE_KIND_VIDEO, &e), PJ_ENOTFOUND) << seq;
        EXPECT_EQ(e, nullptr);
    }
    // The survivors are sequences 34 to 83. Whichever of them is asked for, the reported oldest
    // stays 34.
    for (unsigned i = 70; i < 120; ++i) {
        pj_uint16_t seq = static_cast<pj_uint16_t>(first + i);
        pj_uint16_t oldest = 0;
        ASSERT_EQ(find(seq, KO_PACKET_CACHE_KIND_VIDEO, &e, &oldest), PJ_SUCCESS) << seq;
        EXPECT_TRUE(entry_holds(e, seq)) << seq;
        // A stored packet starts with no resends and a zero time, which the resend check takes as
        // never sent again.
        EXPECT_EQ(e->resend_count, 0u);
        EXPECT_EQ(e->time.u64, 0u);
        EXPECT_EQ(oldest, static_cast<pj_uint16_t>(first + 70));
    }
}

TEST_F(PacketCacheTest, SequenceWrapBeforeTheRingIsFull)
{
    // Four packets in eight slots: nothing is evicted, and half the ring has never been written.
    ASSERT_EQ(ko_packet_cache_init_entries(cache_, 8), PJ_SUCCESS);
    const pj_uint16_t seqs[] = {65534, 65535, 0, 1};
    for (pj_uint16_t s : seqs)
        put(s);
    for (pj_uint16_t s : seqs) {
        ko_packet_cache_entry *e = nullptr;
        // Preset to a value that was not stored, so the check below proves the lookup wrote it.
        // The oldest is 65534 although 0 is the smallest number: order of storing counts, not
        // numeric order.
        pj_uint16_t oldest = 7;
        ASSERT_EQ(find(s, KO_PACKET_CACHE_KIND_VIDEO, &e, &oldest), PJ_SUCCESS) << s;
        EXPECT_TRUE(entry_holds(e, s));
        EXPECT_EQ(oldest, 65534);
    }
    /* Never-written entries (kind 0, sequence 0) must not answer. */
    ko_packet_cache_entry *e = nullptr;
    EXPECT_EQ(find(2, KO_PACKET_CACHE_KIND_VIDEO, &e), PJ_ENOTFOUND);
}

TEST_F(PacketCacheTest, KindsAreKeptApartAndOldestIsPerKind)
{
    // Five stores into six slots land in slots 0 to 4 in call order. Both kinds share the one
    // ring, so video 11 sits in slot 2 and audio 11 in slot 4.
    ASSERT_EQ(ko_packet_cache_init_entries(cache_, 6), PJ_SUCCESS);
    put(10, KO_PACKET_CACHE_KIND_VIDEO);
    put(300, KO_PACKET_CACHE_KIND_AUDIO);
    put(11, KO_PACKET_CACHE_KIND_VIDEO);
    put(301, KO_PACKET_CACHE_KIND_AUDIO);
    put(11, KO_PACKET_CACHE_KIND_AUDIO); /* same number, other kind */

    ko_packet_cache_entry *e = nullptr;
    pj_uint16_t oldest = 0;
    ASSERT_EQ(find(11, KO_PACKET_CACHE_KIND_VIDEO, &e, &oldest), PJ_SUCCESS);
    EXPECT_EQ(e->kind, KO_PACKET_CACHE_KIND_VIDEO);
    EXPECT_EQ(e, &cache_->entries[2]);
    EXPECT_EQ(oldest, 10);
    ASSERT_EQ(find(11, KO_PACKET_CACHE_KIND_AUDIO, &e, &oldest), PJ_SUCCESS);
    EXPECT_EQ(e, &cache_->entries[4]);
    // Audio 300 was stored before audio 11, so it is the older one despite its larger number.
    EXPECT_EQ(oldest, 300);
    EXPECT_EQ(find(10, KO_PACKET_CACHE_KIND_AUDIO, &e, &oldest), PJ_ENOTFOUND);
    EXPECT_EQ(oldest, 300);
}

TEST_F(PacketCacheTest, MissesReleaseTheMutexAndLeaveOldestAlone)
{
    struct Case
    {
        const char *name;
        unsigned capacity;      /* 0: entries never made */
        unsigned puts;          /* video packets with sequences 0 .. puts-1 */
        pj_uint16_t seq;
        unsigned kind;
        bool writes_oldest;
    };
    // Oldest is written on a miss when the kind has entries and the sequence is not among them. In
    // the evicted case sequences 0 to 5 go into 4 slots, so 0 and 1 are overwritten and 1 misses.
    // Kind 0 must miss too, although the unused fourth slot still carries kind 0.
    const Case cases[] = {
        {"no entries", 0, 0, 0, KO_PACKET_CACHE_KIND_VIDEO, false},
        {"nothing stored", 4, 0, 0, KO_PACKET_CACHE_KIND_VIDEO, false},
        {"kind never stored", 4, 3, 1, KO_PACKET_CACHE_KIND_AUDIO, false},
        {"sequence never stored", 4, 3, 9, KO_PACKET_CACHE_KIND_VIDEO, true},
        {"sequence evicted", 4, 6, 1, KO_PACKET_CACHE_KIND_VIDEO, true},
        {"kind out of range", 4, 3, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ko_packet_cache *cache = nullptr;
        ASSERT_EQ(ko_packet_cache_create(pool(c.name), &cache), PJ_SUCCESS);
        // The case's cache takes the place of the fixture's, because put() and free_elsewhere()
        // work on cache_.
        std::swap(cache, cache_);
        if (c.capacity) {
            ASSERT_EQ(ko_packet_cache_init_entries(cache_, c.capacity), PJ_SUCCESS);
        }
        for (unsigned i = 0; i < c.puts; ++i)
            put(static_cast<pj_uint16_t>(i));

        ko_packet_cache_entry dummy;
        // Both outputs start with values a lookup here would not produce. A null entry afterwards
        // shows that a miss clears the pointer, and a changed oldest shows that it was written.
        ko_packet_cache_entry *e = &dummy;
        pj_uint16_t oldest = 0xBEEF;
        EXPECT_EQ(ko_packet_cache_lookup(cache_, c.seq, c.kind, &oldest, &e), PJ_ENOTFOUND);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(oldest != 0xBEEF, c.writes_oldest);
        EXPECT_TRUE(free_elsewhere());

        // Puts the fixture's cache back for TearDown() and leaves the case's own cache to be
        // destroyed here.
        std::swap(cache, cache_);
        EXPECT_EQ(ko_packet_cache_destroy(cache), PJ_SUCCESS);
    }
}

TEST_F(PacketCacheTest, HitHoldsTheMutexUntilRelease)
{
    ASSERT_EQ(ko_packet_cache_init_entries(cache_, 4), PJ_SUCCESS);
    put(5);
    ko_packet_cache_entry *e = nullptr;
    // Calls the lookup directly, since find() would release the mutex before it could be probed.
    // The oldest output is optional and may be null.
    ASSERT_EQ(ko_packet_cache_lookup(cache_, 5, KO_PACKET_CACHE_KIND_VIDEO, nullptr, &e),
              PJ_SUCCESS);
    EXPECT_FALSE(free_elsewhere());
    EXPECT_EQ(ko_packet_cache_release(cache_), PJ_SUCCESS);
    EXPECT_TRUE(free_elsewhere());
}

TEST_F(PacketCacheTest, PutRefusalsLeaveTheRingAsItWas)
{
    // Two of three slots are filled. A refused packet that was stored after all would take the
    // free slot without evicting anything, so the count and sequence 3 are checked as well as the
    // two older packets.
    ASSERT_EQ(ko_packet_cache_init_entries(cache_, 3), PJ_SUCCESS);
    put(1);
    put(2);

    std::vector<pj_uint8_t> big(KO_PACKET_CACHE_BUF_SIZE + 1, 0xAB);
    struct Case
    {
        const char *name;
        const void *packet;
        unsigned length;
        unsigned kind;
        pj_status_t want;
    };
    // The kinds 0 and 3 sit just outside the valid 1 and 2. The length 0xFFFFFFFF has to be
    // refused before any copy, and would wrap round to a small number if something were added to
    // it first. A null packet is refused here because its length is not zero.
    const Case cases[] = {
        {"1481 bytes", big.data(), KO_PACKET_CACHE_BUF_SIZE + 1, KO_PACKET_CACHE_KIND_VIDEO,
         PJ_ETOOBIG},
        {"huge length", big.data(), 0xFFFFFFFFu, KO_PACKET_CACHE_KIND_AUDIO, PJ_ETOOBIG},
        {"null packet", nullptr, 10, KO_PACKET_CACHE_KIND_VIDEO, PJ_EINVAL},
        {"kind 0", big.data(), 10, 0, PJ_EINVAL},
        {"kind 3", big.data(), 10, 3, PJ_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ko_packet_cache_put(cache_, c.packet, c.length, c.kind, 3, 0), c.want);
        EXPECT_EQ(cache_->stored, 2u);
        ko_packet_cache_entry *e = nullptr;
        EXPECT_EQ(find(3, KO_PACKET_CACHE_KIND_VIDEO, &e), PJ_ENOTFOUND);
        // Sequence 3 is looked up under both kinds, since the cases try to store it under
        // different ones.
        EXPECT_EQ(find(3, KO_PACKET_CACHE_KIND_AUDIO, &e), PJ_ENOTFOUND);
        for (pj_uint16_t s = 1; s <= 2; ++s) {
            ASSERT_EQ(find(s, KO_PACKET_CACHE_KIND_VIDEO, &e), PJ_SUCCESS);
            EXPECT_TRUE(entry_holds(e, s));
        }
    }
    EXPECT_EQ(ko_packet_cache_put(nullptr, big.data(), 10, KO_PACKET_CACHE_KIND_VIDEO, 3, 0),
              PJ_EINVAL);
}

TEST_F(PacketCacheTest, FullSizePacketAndEmptyPacketAreStored)
{
    ASSERT_EQ(ko_packet_cache_init_entries(cache_, 2), PJ_SUCCESS);
    std::vector<pj_uint8_t> full = packet_for(9, KO_PACKET_CACHE_BUF_SIZE);
    ASSERT_EQ(ko_packet_cache_put(cache_, full.data(), full.size(), KO_PACKET_CACHE_KIND_VIDEO,
                                  9, 0),
              PJ_SUCCESS);
    // A null packet is accepted when its length is 0, and gives an entry that can be found and has
    // no bytes.
    ASSERT_EQ(ko_packet_cache_put(cache_, nullptr, 0, KO_PACKET_CACHE_KIND_AUDIO, 10, 0),
              PJ_SUCCESS);
    ko_packet_cache_entry *e = nullptr;
    ASSERT_EQ(find(9, KO_PACKET_CACHE_KIND_VIDEO, &e), PJ_SUCCESS);
    EXPECT_EQ(e->length, KO_PACKET_CACHE_BUF_SIZE);
    // entry_holds() expects the default length for sequence 9, which is 29, so the full-size
    // packet is compared directly.
    EXPECT_EQ(std::memcmp(e->buf, full.data(), full.size()), 0);
    ASSERT_EQ(find(10, KO_PACKET_CACHE_KIND_AUDIO, &e), PJ_SUCCESS);
    EXPECT_EQ(e->length, 0u);
}

TEST_F(PacketCacheTest, PutWithoutEntriesIsRefused)
{
    std::vector<pj_uint8_t> p = packet_for(1);
    // The arguments are valid here; what is wrong is the state of the cache. The status is
    // therefore PJ_EBUG, not the PJ_EINVAL given for a bad argument.
    EXPECT_EQ(ko_packet_cache_put(cache_, p.data(), p.size(), KO_PACKET_CACHE_KIND_VIDEO, 1, 0),
              PJ_EBUG);
    EXPECT_EQ(cache_->stored, 0u);
}

TEST_F(PacketCacheTest, EntriesAreMadeOnceAndBounded)
{
    // Asking for no entries succeeds and makes none. Neither this call nor the oversized one uses
    // up the single chance to make them, as the call for 3 shows.
    EXPECT_EQ(ko_packet_cache_init_entries(cache_, 0), PJ_SUCCESS);
    EXPECT_EQ(cache_->capacity, 0u);
    EXPECT_EQ(ko_packet_cache_init_entries(cache_, KO_PACKET_CACHE_MAX_ENTRIES + 1),
              PJ_ETOOMANY);
    EXPECT_EQ(cache_->capacity, 0u);
    ASSERT_EQ(ko_packet_cache_init_entries(cache_, 3), PJ_SUCCESS);
    put(1);
    ko_packet_cache_entry *before = cache_->entries;
    // A second request succeeds without growing the ring: capacity stays 3, the array stays where
    // it is, and packet 1 can still be found.
    EXPECT_EQ(ko_packet_cache_init_entries(cache_, 10), PJ_SUCCESS);
    EXPECT_EQ(cache_->capacity, 3u);
    EXPECT_EQ(cache_->entries, before);
    ko_packet_cache_entry *e = nullptr;
    EXPECT_EQ(find(1, KO_PACKET_CACHE_KIND_VIDEO, &e), PJ_SUCCESS);
    EXPECT_EQ(ko_packet_cache_init_entries(nullptr, 3), PJ_EINVAL);
}

TEST_F(PacketCacheTest, SendFlagsDecideWhatIsCachedAndWhatMayBeResent)
{
    struct Case
    {
        const char *name;
        unsigned kind;
        pj_uint32_t send_flags;
        pj_status_t want;
        pj_uint16_t entry_flags;
    };
    // The no-cache flag and kind 0 keep a packet out, reported as PJ_EIGNORED. A packet the shaper
    // did not transmit is cached all the same. The droppable flag becomes the no-resend mark on
    // video and has no effect on audio.
    const Case cases[] = {
        {"plain video", KO_PACKET_CACHE_KIND_VIDEO, 0, PJ_SUCCESS, 0},
        {"key frame", KO_PACKET_CACHE_KIND_VIDEO, KO_SEND_FLAG_KEY_FRAME, PJ_SUCCESS, 0},
        {"droppable video", KO_PACKET_CACHE_KIND_VIDEO, KO_SEND_FLAG_DROPPABLE, PJ_SUCCESS,
         KO_PACKET_CACHE_FLAG_NO_RESEND},
        {"droppable bit on audio", KO_PACKET_CACHE_KIND_AUDIO, KO_SEND_FLAG_DROPPABLE,
         PJ_SUCCESS, 0},
        {"dropped by the shaper: cached", KO_PACKET_CACHE_KIND_VIDEO,
         KO_SEND_FLAG_NOT_TRANSMITTED | KO_SEND_FLAG_DROPPABLE, PJ_SUCCESS,
         KO_PACKET_CACHE_FLAG_NO_RESEND},
        {"do not cache", KO_PACKET_CACHE_KIND_AUDIO, KO_SEND_FLAG_NO_CACHE, PJ_EIGNORED, 0},
        {"do not cache video", KO_PACKET_CACHE_KIND_VIDEO,
         KO_SEND_FLAG_NO_CACHE | KO_SEND_FLAG_KEY_FRAME, PJ_EIGNORED, 0},
        {"class not cached", 0, 0, PJ_EIGNORED, 0},
    };
    // Sixteen slots for eight cases: nothing is evicted, so a miss below can only mean that the
    // packet was not stored.
    ASSERT_EQ(ko_packet_cache_init_entries(cache_, 16), PJ_SUCCESS);
    pj_uint16_t seq = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++seq;
        std::vector<pj_uint8_t> p = packet_for(seq);
        pj_uint32_t stored = cache_->stored;
        EXPECT_EQ(ko_packet_cache_put_sent(cache_, p.data(), p.size(), c.kind, seq,
                                           c.send_flags),
                  c.want);
        ko_packet_cache_entry *e = nullptr;
        const unsigned kinds[] = {KO_PACKET_CACHE_KIND_AUDIO, KO_PACKET_CACHE_KIND_VIDEO};
        if (c.want != PJ_SUCCESS) {
            EXPECT_EQ(cache_->stored, stored);
            // Both kinds are tried because kind 0 could not be looked up under its own value.
            for (unsigned k : kinds)
                EXPECT_EQ(find(seq, k, &e), PJ_ENOTFOUND);
            continue;
        }
        ASSERT_EQ(find(seq, c.kind, &e), PJ_SUCCESS);
        EXPECT_TRUE(entry_holds(e, seq));
        EXPECT_EQ(e->flags, c.entry_flags);
        pj_timestamp now;
        // Any clock value does here. The entry has never been resent, so its count and age let it
        // pass and the no-resend mark alone decides.
        now.u64 = 1000000;
        EXPECT_EQ(ko_packet_cache_check_resend(e, 3, &now, 100),
                  c.entry_flags ? PJ_EIGNORED : PJ_SUCCESS);
    }
}

TEST_F(PacketCacheTest, ResendCheckCountsAndAge)
{
    pj_timestamp freq;
    ASSERT_EQ(pj_get_timestamp_freq(&freq), PJ_SUCCESS);
    const pj_uint64_t per_ms = freq.u64 / 1000;
    // A clock slower than 1 kHz would give 0 ticks per millisecond, and the ages below would all
    // collapse to zero.
    ASSERT_GT(per_ms, 0u);
    // One million milliseconds, far enough from 0 that a stamp 101 ms earlier cannot become 0,
    // which stands for never sent.
    const pj_uint64_t now_ticks = 1000000 * per_ms;

    struct Case
    {
        const char *name;
        pj_uint8_t resends;
        pj_uint16_t flags;
        pj_uint64_t sent_ms_ago;    /* ~0: never sent again (time 0) */
        unsigned max_resends;
        pj_status_t want;
    };
    const pj_uint64_t never = ~0ull;
    // The order of the checks shows in the results: first the resend limit, then the no-resend
    // mark, then the age. An age of exactly 100 ms still counts as too recent; 101 ms passes.
    const Case cases[] = {
        {"fresh entry", 0, 0, never, 2, PJ_SUCCESS},
        {"limit reached", 2, 0, never, 2, PJ_ETOOMANY},
        {"no resends allowed", 0, 0, never, 0, PJ_ETOOMANY},
        {"limit beats droppable", 2, KO_PACKET_CACHE_FLAG_NO_RESEND, never, 2, PJ_ETOOMANY},
        {"droppable", 0, KO_PACKET_CACHE_FLAG_NO_RESEND, never, 2, PJ_EIGNORED},
        {"resent just now", 1, 0, 0, 2, PJ_EIGNORED},
        {"resent at the threshold", 1, 0, 100, 2, PJ_EIGNORED},
        {"resent past the threshold", 1, 0, 101, 2, PJ_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ko_packet_cache_entry e{};
        e.kind = KO_PACKET_CACHE_KIND_VIDEO;
        e.resend_count = c.resends;
        e.flags = c.flags;
        e.time.u64 = c.sent_ms_ago == never ? 0 : now_ticks - c.sent_ms_ago * per_ms;
        pj_timestamp now;
        now.u64 = now_ticks;
        EXPECT_EQ(ko_packet_cache_check_resend(&e, c.max_resends, &now, 100), c.want);
    }
    /* A clock read behind the stamp is no age. */
    ko_packet_cache_entry e{};
    // The stamp lies 1 ms ahead of the clock. An unsigned subtraction would wrap to a huge age and
    // allow the resend, so this has to be treated as too recent.
    e.time.u64 = now_ticks + per_ms;
    pj_timestamp now;
    now.u64 = now_ticks;
    EXPECT_EQ(ko_packet_cache_check_resend(&e, 2, &now, 100), PJ_EIGNORED);
    EXPECT_EQ(ko_packet_cache_check_resend(nullptr, 2, &now, 100), PJ_EINVAL);
    EXPECT_EQ(ko_packet_cache_check_resend(&e, 2, nullptr, 100), PJ_EINVAL);
}

// Works on a ring that mixes audio packets with a frame range, one without, and a video packet, so
// the mapping has entries it must pass over.
class SeqListTest : public PacketCacheTest
{
protected:
    void SetUp() override
    {
        PacketCacheTest::SetUp();
        ASSERT_EQ(ko_packet_cache_init_entries(cache_, 8), PJ_SUCCESS);
        /* seq 500 carries frames 10..12, 501 frame 13, 502 frames 65535..1
         * (the frame numbers wrap), a video packet and an audio packet
         * without a range that must never answer. */
        audio(500, 12, 3);
        audio(501, 13, 1);
        audio(502, 1, 3);
        put(503, KO_PACKET_CACHE_KIND_VIDEO);
        put(504, KO_PACKET_CACHE_KIND_AUDIO);
    }
    // The range is given by its last frame and its number of frames. End 1 with length 3 starts at
    // 1 - 3 + 1, which is 65535 in 16 bits.
    void audio(pj_uint16_t seq, pj_uint16_t end, pj_uint8_t len)
    {
        std::vector<pj_uint8_t> p = packet_for(seq);
        ASSERT_EQ(ko_packet_cache_put_audio(cache_, p.data(), p.size(), seq, end, len),
                  PJ_SUCCESS);
    }
    pj_status_t map(std::vector<pj_uint16_t> numbers, unsigned room,
                    std::vector<pj_uint16_t> *out)
    {
        // One element more than the room allows, as a guard: it must still hold 0xDEAD after the
        // call. It also keeps the list pointer non-null when the room is 0.
        std::vector<pj_uint16_t> list(room + 1, 0xDEAD);
        // Goes in as the room in the list and comes back as the number of sequences written.
        unsigned size = room;
        pj_status_t s = ko_packet_cache_lookup_seq_list(cache_, numbers.data(),
                                                        numbers.size(), list.data(), &size);
        EXPECT_LE(size, room);
        EXPECT_EQ(list[room], 0xDEAD) << "written past the room";
        out->assign(list.begin(), list.begin() + size);
        return s;
    }
};

TEST_F(SeqListTest, MapsFrameNumbersToPackets)
{
    struct Case
    {
        const char *name;
        std::vector<pj_uint16_t> numbers;
        unsigned room;
        pj_status_t want;
        std::vector<pj_uint16_t> seqs;
    };
    // A packet is left out only if it was the last one listed, so 10, 13, 11 gives 500 twice. A
    // frame without a packet is skipped, and the scan goes on to return PJ_ENOTFOUND with the rest
    // of the list filled. A full list ends the scan with PJ_ENOMEM and keeps what it has.
    const Case cases[] = {
        {"one frame", {13}, 10, PJ_SUCCESS, {501}},
        {"consecutive frames of one packet once", {10, 11, 12, 13}, 10, PJ_SUCCESS,
         {500, 501}},
        {"frame numbers across the wrap", {65534, 65535, 0, 1, 2}, 10, PJ_ENOTFOUND, {502}},
        {"a miss does not stop the scan", {9, 12, 14, 13}, 10, PJ_ENOTFOUND, {500, 501}},
        {"repeat after another packet is listed again", {10, 13, 11}, 10, PJ_SUCCESS,
         {500, 501, 500}},
        {"full list stops", {10, 13, 0}, 2, PJ_ENOMEM, {500, 501}},
        {"duplicates need no room", {10, 11, 12}, 1, PJ_SUCCESS, {500}},
        {"no room at all", {10}, 0, PJ_ENOMEM, {}},
        {"nothing asked", {}, 4, PJ_SUCCESS, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pj_uint16_t> got;
        EXPECT_EQ(map(c.numbers, c.room, &got), c.want);
        EXPECT_EQ(got, c.seqs);
    }
}

TEST_F(SeqListTest, EvictedPacketsNoLongerAnswer)
{
    // SetUp() used slots 0 to 4. These five go to slots 5, 6, 7, 0 and 1, and so overwrite 500 and
    // 501 together with their frame ranges.
    for (pj_uint16_t s = 600; s < 605; ++s)
        put(s, KO_PACKET_CACHE_KIND_VIDEO);
    /* 500 and 501 were overwritten; 502 still stands. */
    std::vector<pj_uint16_t> got;
    EXPECT_EQ(map({10, 13, 0}, 4, &got), PJ_ENOTFOUND);
    EXPECT_EQ(got, std::vector<pj_uint16_t>({502}));
}

TEST_F(SeqListTest, NullArguments)
{
    pj_uint16_t n = 10, list[4];
    unsigned size = 4;
    EXPECT_EQ(ko_packet_cache_lookup_seq_list(nullptr, &n, 1, list, &size), PJ_EINVAL);
    EXPECT_EQ(ko_packet_cache_lookup_seq_list(cache_, nullptr, 1, list, &size), PJ_EINVAL);
    EXPECT_EQ(ko_packet_cache_lookup_seq_list(cache_, &n, 1, nullptr, &size), PJ_EINVAL);
    EXPECT_EQ(ko_packet_cache_lookup_seq_list(cache_, &n, 1, list, nullptr), PJ_EINVAL);
}

TEST_F(PacketCacheTest, NullArguments)
{
    ko_packet_cache *c = nullptr;
    ko_packet_cache_entry *e = nullptr;
    EXPECT_EQ(ko_packet_cache_create(nullptr, &c), PJ_EINVAL);
    EXPECT_EQ(ko_packet_cache_create(pool(), nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_packet_cache_lookup(nullptr, 1, 1, nullptr, &e), PJ_EINVAL);
    EXPECT_EQ(ko_packet_cache_lookup(cache_, 1, 1, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_packet_cache_release(nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_packet_cache_put_sent(nullptr, nullptr, 0, 1, 1, 0), PJ_EINVAL);
    EXPECT_EQ(ko_packet_cache_destroy(nullptr), PJ_EINVAL);
    // None of the refused calls may leave the mutex locked, including the lookup that had a valid
    // cache but nowhere to put the entry.
    EXPECT_TRUE(free_elsewhere());
}

/* The entries come from the cache's pool; a refusal leaves the cache
 * without entries, and a later call may still make them. (Only the entry
 * allocation is failed: the runtime's own mutex creation asserts on a
 * refused allocation in debug builds.) */
TEST_F(PacketCacheTest, RefusedEntryAllocationLeavesNoEntries)
{
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    pj_pool_t *own = cache_->pool;
    unsigned runs = 0;
    do {
        ++runs;
        // A 512-byte pool cannot hold four entries that take 1480-byte packets, so making them has
        // to ask the failing factory for more memory.
        pj_pool_t *p = pj_pool_create(&f.base, "entries", 512, 512, nullptr);
        ASSERT_NE(p, nullptr);
        cache_->pool = p;
        pj_status_t s = ko_packet_cache_init_entries(cache_, 4);
        if (s == PJ_SUCCESS) {
            EXPECT_EQ(cache_->capacity, 4u);
            put(1);
        } else {
            EXPECT_EQ(s, PJ_ENOMEM);
            EXPECT_EQ(cache_->capacity, 0u);
            EXPECT_EQ(cache_->entries, nullptr);
            std::vector<pj_uint8_t> pkt = packet_for(1);
            EXPECT_EQ(ko_packet_cache_put(cache_, pkt.data(), pkt.size(),
                                          KO_PACKET_CACHE_KIND_VIDEO, 1, 0),
                      PJ_EBUG);
        }
        // The entries live in the pool released below, so the cache must forget them first.
        // Capacity 0 also lets the next run make entries again, and the cache gets its own pool
        // back for TearDown().
        cache_->pool = own;
        cache_->entries = nullptr;
        cache_->capacity = 0;
        cache_->stored = 0;
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f) && runs < 10);
    EXPECT_EQ(runs, 2u);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

/* The send path stores while resends look up and hold, and the audio
 * stream maps frame numbers: every copy seen under the lock is whole. */
TEST_F(PacketCacheTest, ConcurrentStoreAndLookup)
{
    const unsigned kCapacity = 16;
    const unsigned kPuts = 20000;
    const unsigned kLookups = 20000;
    ASSERT_EQ(ko_packet_cache_init_entries(cache_, kCapacity), PJ_SUCCESS);

    // Counts whatever goes wrong on any thread: failed stores, mismatched copies and impossible
    // sequence lists. It is checked once, after the joins.
    std::atomic<unsigned> torn{0};
    std::thread writer = registered_thread("send", [&] {
        for (unsigned i = 0; i < kPuts; ++i) {
            pj_uint16_t seq = static_cast<pj_uint16_t>(i);
            std::vector<pj_uint8_t> p = packet_for(seq);
            // Odd sequences are video, even ones are audio with a single frame numbered half the
            // sequence: sequence 6 carries frame 3. 20000 stores stay below 65536, so no sequence
            // repeats.
            pj_status_t s =
                i % 2 ? ko_packet_cache_put(cache_, p.data(), p.size(),
                                            KO_PACKET_CACHE_KIND_VIDEO, seq, 0)
                      : ko_packet_cache_put_audio(cache_, p.data(), p.size(), seq,
                                                  static_cast<pj_uint16_t>(i / 2), 1);
            if (s != PJ_SUCCESS)
                ++torn;
        }
    });
    auto reader = [&](unsigned kind) {
        for (unsigned i = 0; i < kLookups; ++i) {
            ko_packet_cache_entry *e = nullptr;
            pj_uint16_t want = static_cast<pj_uint16_t>(i);
            // A miss is normal: the writer may not have got there yet, may already have
            // overwritten the packet, or may have stored that number under the other kind.
            if (ko_packet_cache_lookup(cache_, want, kind, nullptr, &e) == PJ_SUCCESS) {
                if (!entry_holds(e, want) || e->kind != kind)
                    ++torn;
                ++e->resend_count;  /* what a resend writes under the hold */
                ko_packet_cache_release(cache_);
            }
        }
    };
    std::thread video = registered_thread("resend-v", [&] { reader(KO_PACKET_CACHE_KIND_VIDEO); });
    std::thread audio = registered_thread("resend-a", [&] { reader(KO_PACKET_CACHE_KIND_AUDIO); });
    std::thread nack = registered_thread("nack2", [&] {
        for (unsigned i = 0; i < kLookups / 4; ++i) {
            pj_uint16_t numbers[4] = {static_cast<pj_uint16_t>(i),
                                      static_cast<pj_uint16_t>(i + 1),
                                      static_cast<pj_uint16_t>(i + 2),
                                      static_cast<pj_uint16_t>(i + 3)};
            pj_uint16_t list[4];
            unsigned size = 4;
            pj_status_t s = ko_packet_cache_lookup_seq_list(cache_, numbers, 4, list, &size);
            // Frames the writer has not stored yet, or has already overwritten, give PJ_ENOTFOUND.
            // PJ_ENOMEM would be an error, as four frames can list at most four packets.
            if ((s != PJ_SUCCESS && s != PJ_ENOTFOUND) || size > 4)
                ++torn;
            for (unsigned k = 0; k < size; ++k)
                if (list[k] % 2 != 0)   /* audio packets have even sequences */
                    ++torn;
        }
    });
    // The threads refer to locals of this test, and the checks below read the cache without its
    // mutex, so all four have to end first.
    writer.join();
    video.join();
    audio.join();
    nack.join();
    EXPECT_EQ(torn.load(), 0u);
    // This counter is the total of stores, not the number of slots in use, so it goes far beyond
    // the capacity of 16.
    EXPECT_EQ(cache_->stored, kPuts);

    /* After the run the ring holds exactly the last packets. */
    ko_packet_cache_entry *e = nullptr;
    EXPECT_EQ(find(kPuts - 1, KO_PACKET_CACHE_KIND_VIDEO, &e), PJ_SUCCESS);
    // The ring ends with sequences 19984 to 19999. 19983 is the newest one overwritten, and it is
    // odd, so it misses through eviction and not through its kind.
    EXPECT_EQ(find(kPuts - kCapacity - 1, KO_PACKET_CACHE_KIND_VIDEO, &e), PJ_ENOTFOUND);
}

} // namespace
