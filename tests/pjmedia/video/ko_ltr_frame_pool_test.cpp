/*
 * Exercises the LTR frame pool through its public calls, and also looks straight into its ring,
 * hold list and block free list. Parameter tables cover block sizes, fit checks and creation
 * arguments, and a loop over failing allocations covers creation without memory. The core is a
 * small script language: each script creates a pool, then runs store, hold, find, advance and
 * clear steps against it, and block ownership is checked after every step. Ages come from a fake
 * clock that moves only when a test moves it, so age limits are tested to the millisecond. The
 * remaining fixture tests handle exhausted blocks, null arguments, the system clock and log text.
 */
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/video/ko_ltr_frame_pool.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/string.h>

#include <climits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// Turns fake milliseconds into a timestamp in the system's own tick unit, because the pool
// compares stamps as it would real ones. The division comes first and gives whole ticks per
// millisecond: at a frequency of 1,000,000,000, at_ms(40) is 5040 * 1,000,000. The 5000 offset
// keeps fake time zero from being a zero timestamp.
pj_timestamp at_ms(pj_uint64_t ms)
{
    pj_timestamp freq;
    pj_get_timestamp_freq(&freq);
    pj_timestamp t;
    t.u64 = (5000 + ms) * (freq.u64 / 1000);
    return t;
}

// A clock that stands still until a test changes ms. The pool receives read together with a
// pointer to this object, so the object has to outlive every call that may ask for the time; the
// fixtures keep it as a member next to the pool.
struct FakeClock
{
    pj_uint64_t ms = 0;
    static void read(void *self, pj_timestamp *now)
    {
        *now = at_ms(static_cast<FakeClock *>(self)->ms);
    }
};

/* Small blocks: the pool never looks inside them. */
constexpr pj_size_t kSmallBlock = 64;
// Marks an output that a hold call must leave untouched. The test writes it into the variable
// before the call and expects it back afterwards.
constexpr pj_uint32_t kUnset = 0xDEADBEEFu;

/* ---- sizes and the server's bounds ---- */

struct BlockSizeCase
{
    const char *name;
    pj_int32_t width;
    pj_status_t status;
    pj_size_t size;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const BlockSizeCase &c, std::ostream *os)
{
    *os << c.name;
}

// The accepted sizes agree with (w + 64) * (h + 64) * 3 / 2, where h is w * 3 / 4 in whole
// numbers. For 640 that is 704 * 544 * 3 / 2 = 574464. For 1 the height truncates to 0, so 65 * 64
// * 3 / 2 = 6240, which also shows that the width isn't aligned here. 1280 is the last accepted
// width, and 1281 the first one too big.
const BlockSizeCase kBlockSizes[] = {
    {"default_640", 640, PJ_SUCCESS, 574464},
    {"bound_1280", 1280, PJ_SUCCESS, 2064384},
    {"narrowest", 1, PJ_SUCCESS, 6240},
    {"past_bound", 1281, PJ_ETOOBIG, 0},
    {"int_max", INT_MAX, PJ_ETOOBIG, 0},
    {"zero", 0, PJ_EINVAL, 0},
    {"negative", -640, PJ_EINVAL, 0},
    {"int_min", INT_MIN, PJ_EINVAL, 0},
};

class LtrBlockSize : public ::testing::TestWithParam<BlockSizeCase>
{};

TEST_P(LtrBlockSize, FollowsTheWidthWithinItsBound)
{
    const BlockSizeCase &c = GetParam();
    // An arbitrary starting value, so that the last check can tell that a refused width leaves the
    // output as it was.
    pj_size_t size = 12345;
    EXPECT_EQ(ko_ltr_frame_pool_block_size(c.width, &size), c.status);
    EXPECT_EQ(size, c.status == PJ_SUCCESS ? c.size : 12345u);
}

// The case name becomes part of the test name, so it must be unique within its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LtrBlockSize, ::testing::ValuesIn(kBlockSizes),
                         [](const auto &i) { return std::string(i.param.name); });

// One picture size tried against a block made for max_width. The two expectations are separate: a
// size can have a valid byte count and still be refused by the fit check because the block is
// smaller.
struct FitCase
{
    const char *name;
    pj_int32_t max_width;       /* the pool's block comes from it */
    pj_uint32_t width, height;
    pj_size_t bytes;            /* ko_ltr_frame_bytes, 0 when refused */
    pj_status_t fit;
};

void PrintTo(const FitCase &c, std::ostream *os)
{
    *os << c.name;
}

// Here both sides are rounded up to a multiple of 16 before 64 is added. 641x480 becomes 656x480,
// so 720 * 544 * 3 / 2 = 587520, which is over the 574464 of a 640 block. What counts is the byte
// total, not the shape: 480x640 fits a 640 block because its product is the same as that of
// 640x480, while 640x640 needs 743424 and doesn't fit.
const FitCase kFits[] = {
    {"640x480_in_640", 640, 640, 480, 574464, PJ_SUCCESS},
    {"480x640_in_640", 640, 480, 640, 574464, PJ_SUCCESS},
    {"aligned_up_to_640x480", 640, 625, 465, 574464, PJ_SUCCESS},
    {"640x640_in_640", 640, 640, 640, 743424, PJ_ETOOSMALL},
    {"720x544_in_640", 640, 720, 544, 715008, PJ_ETOOSMALL},
    {"641_aligns_past_640", 640, 641, 480, 587520, PJ_ETOOSMALL},
    {"321x241_in_640", 640, 321, 241, 192000, PJ_SUCCESS},
    {"1280x960_fills_1280", 1280, 1280, 960, 2064384, PJ_SUCCESS},
    {"1280x976_in_1280", 1280, 1280, 976, 2096640, PJ_ETOOSMALL},
    {"zero_width", 640, 0, 480, 0, PJ_EINVAL},
    {"zero_height", 640, 640, 0, 0, PJ_EINVAL},
    {"beyond_vp8", 1280, 16384, 16, 0, PJ_ETOOBIG},
    {"uint_max", 1280, 16, UINT_MAX, 0, PJ_ETOOBIG},
};

class LtrFit : public ko_test::EngineTest, public ::testing::WithParamInterface<FitCase>
{};

TEST_P(LtrFit, StoreChecksTheAlignedBorderedSizeAgainstTheBlock)
{
    const FitCase &c = GetParam();
    pj_size_t bytes = 0;
    // A nonzero byte count means the size itself is valid, even where fit is PJ_ETOOSMALL. With
    // zero bytes the size is refused outright, and both calls must then give the same status.
    EXPECT_EQ(ko_ltr_frame_bytes(c.width, c.height, &bytes),
              c.bytes ? PJ_SUCCESS : c.fit);
    EXPECT_EQ(bytes, c.bytes);

    pj_size_t block = 0;
    ASSERT_EQ(ko_ltr_frame_pool_block_size(c.max_width, &block), PJ_SUCCESS);
    ko_ltr_frame_pool *ltr = nullptr;
    // One ring slot and no hold list are enough, since the fit check depends on the block size and
    // not on the number of blocks.
    ASSERT_EQ(ko_ltr_frame_pool_create(pool(), 1, 0, block, PJ_FALSE, &ltr), PJ_SUCCESS);
    pj_size_t told = 0;
    ASSERT_EQ(ko_ltr_frame_pool_get_block_size(ltr, &told), PJ_SUCCESS);
    EXPECT_EQ(told, block);
    EXPECT_EQ(ko_ltr_frame_pool_check_fit(ltr, c.width, c.height), c.fit);
    ko_ltr_frame_pool_destroy(ltr);
}

INSTANTIATE_TEST_SUITE_P(Cases, LtrFit, ::testing::ValuesIn(kFits),
                         [](const auto &i) { return std::string(i.param.name); });

struct CreateCase
{
    const char *name;
    bool with_pool, with_out;
    pj_size_t ring, hold, block;
    pj_status_t status;
};

void PrintTo(const CreateCase &c, std::ostream *os)
{
    *os << c.name;
}

// Equal to the block size that kBlockSizes expects for width 1280, so kMaxBlock + 1 is the first
// size that creation must refuse.
const pj_size_t kMaxBlock = 2064384;

// Counts are accepted up to 32 for both ring and hold. The hold count may be zero, but the ring
// count and block size may not. A negative 32-bit count turns into a huge pj_size_t, so it must be
// caught by the upper bound and give PJ_ETOOBIG rather than PJ_EINVAL.
const CreateCase kCreates[] = {
    {"encoder", true, true, 4, 1, kSmallBlock, PJ_SUCCESS},
    {"decoder", true, true, 1, 4, kSmallBlock, PJ_SUCCESS},
    {"bounds", true, true, 32, 32, kSmallBlock, PJ_SUCCESS},
    {"largest_block", true, true, 1, 0, kMaxBlock, PJ_SUCCESS},
    {"ring_past_bound", true, true, 33, 0, kSmallBlock, PJ_ETOOBIG},
    {"hold_past_bound", true, true, 1, 33, kSmallBlock, PJ_ETOOBIG},
    /* A negative count from the server, as the caller converts it. */
    {"ring_negative", true, true, (pj_size_t)(pj_int32_t)-1, 0, kSmallBlock, PJ_ETOOBIG},
    {"hold_negative", true, true, 1, (pj_size_t)(pj_int32_t)-2, kSmallBlock, PJ_ETOOBIG},
    {"block_past_bound", true, true, 1, 0, kMaxBlock + 1, PJ_ETOOBIG},
    {"block_wraps_32_bits", true, true, 1, 0, (pj_size_t)1 << 32, PJ_ETOOBIG},
    {"ring_zero", true, true, 0, 1, kSmallBlock, PJ_EINVAL},
    {"block_zero", true, true, 1, 1, 0, PJ_EINVAL},
    {"no_pool", false, true, 1, 1, kSmallBlock, PJ_EINVAL},
    {"no_out", true, false, 1, 1, kSmallBlock, PJ_EINVAL},
};

class LtrCreate : public ko_test::EngineTest, public ::testing::WithParamInterface<CreateCase>
{};

TEST_P(LtrCreate, RefusesWhatTheServerCannotMean)
{
    const CreateCase &c = GetParam();
    if (sizeof(pj_size_t) < 8 && c.block > UINT32_MAX)
        GTEST_SKIP() << "no such size here";
    ko_ltr_frame_pool *ltr = nullptr;
    pj_status_t st = ko_ltr_frame_pool_create(c.with_pool ? pool("ltr", 4000, 4000) : nullptr,
                                              c.ring, c.hold, c.block, PJ_FALSE,
                                              c.with_out ? &ltr : nullptr);
    EXPECT_EQ(st, c.status);
    if (st != PJ_SUCCESS) {
        EXPECT_EQ(ltr, nullptr);
        return;
    }
    ASSERT_NE(ltr, nullptr);
    // An entry owns at most one block, so one block for each ring slot and hold slot is all the
    // pool can ever need at the same time.
    EXPECT_EQ(ltr->blocks->block_count, c.ring + c.hold);
    /* Every slot can take a block at once. */
    for (pj_uint32_t i = 0; i < c.ring; ++i) {
        ko_ltr_frame *f = nullptr;
        ASSERT_EQ(ko_ltr_frame_pool_take(ltr, i, &f), PJ_SUCCESS) << i;
        pj_memset(f->block, 0xA5, c.block);   /* the whole block is ours */
    }
    ko_ltr_frame_pool_destroy(ltr);
}

INSTANTIATE_TEST_SUITE_P(Cases, LtrCreate, ::testing::ValuesIn(kCreates),
                         [](const auto &i) { return std::string(i.param.name); });

class LtrCreateNoMemory : public ko_test::EngineTest
{};

// Repeats creation while the factory moves the failure along, until it reports no further run.
// Each run has to end in one of two ways: a pool that works, or PJ_ENOMEM with the output still
// null.
TEST_F(LtrCreateNoMemory, EveryFailedAllocationFailsCleanly)
{
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    unsigned failures = 0;
    bool made = false;
    do {
        // A fresh memory pool for every run keeps what a failed creation left behind out of the
        // next run. The LTR pool is allocated from it, so it is destroyed before this one is
        // released.
        pj_pool_t *p = pj_pool_create(&f.base, "ltr", 512, 512, nullptr);
        ASSERT_NE(p, nullptr);
        ko_ltr_frame_pool *ltr = nullptr;
        pj_status_t st = ko_ltr_frame_pool_create(p, 3, 2, kSmallBlock, PJ_FALSE, &ltr);
        if (st == PJ_SUCCESS) {
            made = true;
            ko_ltr_frame *fr = nullptr;
            EXPECT_EQ(ko_ltr_frame_pool_take(ltr, 0, &fr), PJ_SUCCESS);
            ko_ltr_frame_pool_destroy(ltr);
        } else {
            ++failures;
            EXPECT_EQ(st, PJ_ENOMEM);
            EXPECT_EQ(ltr, nullptr);
        }
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    ko_fail_pool_factory_destroy(&f);
    // Without this the loop could pass with creation failing in every run. The lower bound on
    // failures guards the opposite case, where hardly any allocation was made to fail.
    EXPECT_TRUE(made);
    EXPECT_GE(failures, 5u) << "record, ring, hold, block pool record and its area";
    EXPECT_TRUE(log_.contains("LTR pool creation failed due to no memory"));
    EXPECT_TRUE(log_.contains("LTR pool creation(ring) failed due to no memory"));
    EXPECT_TRUE(log_.contains("LTR pool creation(hold) failed due to no memory"));
    EXPECT_TRUE(log_.contains("LTR pool creation failed due to error 70007"));
}

/* ---- ring, hold list and ages, as scripts ---- */

enum Where { kRing0, kRing1, kRing2, kRing3, kHold0, kHold1, kHold2, kNone };

// One script step. Which fields count depends on op, and the helper functions below fill the
// others with neutral values, so scripts should be built through those helpers.
struct Step
{
    char op;                /* S store, H hold, F find, T advance the clock, C clear */
    pj_uint32_t index;
    pj_uint64_t arg;        /* S: RTP id; H: maximum age; T: ms */
    pj_status_t status;     /* H and S */
    Where at;               /* F */
    pj_uint32_t rtp, width; /* H: what it gives out, kUnset for nothing */
};

Step S(pj_uint32_t index, pj_uint16_t rtp)
{
    return {'S', index, rtp, PJ_SUCCESS, kNone, 0, 0};
}
// The outputs default to kUnset, so a step that names only a failure status also demands that
// neither the width nor the RTP id was written.
Step H(pj_uint32_t index, pj_uint32_t max_age, pj_status_t st, pj_uint32_t rtp = kUnset,
       pj_uint32_t width = kUnset)
{
    return {'H', index, max_age, st, kNone, rtp, width};
}
Step F(pj_uint32_t index, Where at)
{
    return {'F', index, 0, PJ_SUCCESS, at, 0, 0};
}
Step T(pj_uint64_t ms)
{
    return {'T', 0, ms, PJ_SUCCESS, kNone, 0, 0};
}
Step C()
{
    return {'C', 0, 0, PJ_SUCCESS, kNone, 0, 0};
}

/* A stored picture is as wide as 100 + its index. */
pj_uint32_t W(pj_uint32_t index)
{
    return 100 + index;
}

// A pool layout and the steps to run on it. Slots, clock and hold position carry over from step to
// step, so inserting or reordering steps changes what the later ones must expect.
struct Script
{
    const char *name;
    pj_size_t ring, hold;
    std::vector<Step> steps;
};

void PrintTo(const Script &c, std::ostream *os)
{
    *os << c.name;
}

// A store goes to slot index % ring: with three slots, index 4 lands in slot 1 and replaces index
// 1. A hold moves the entry from the ring to the next hold slot in turn, replacing the oldest; a
// held entry stays where it is. If an index is in both, the ring copy wins. An age equal to the
// limit passes, one millisecond more gives PJ_ETIMEDOUT, and a limit of 0 means none. A ring entry
// that is too old yields no outputs, but a held one still gives its width.
const Script kScripts[] = {
    {"ring_overwrites_by_slot", 3, 0,
     {S(1, 11), S(2, 12), S(3, 13), S(4, 14), F(4, kRing1), F(2, kRing2), F(3, kRing0),
      F(1, kNone), H(4, 0, PJ_EINVAL)}},
    {"ring_cycles_without_running_out", 2, 1,
     {S(0, 1), S(1, 2), S(2, 3), S(3, 4), S(4, 5), S(5, 6), S(6, 7), S(7, 8), F(6, kRing0),
      F(7, kRing1), F(5, kNone), H(7, 0, PJ_SUCCESS, 8, W(7)), S(9, 10), S(11, 12),
      F(11, kRing1), F(7, kHold0)}},
    {"find_missing_with_slot_taken", 4, 2,
     {S(1, 11), F(5, kNone), F(1, kRing1), H(5, 0, PJ_ENOTFOUND), H(9, 0, PJ_ENOTFOUND),
      F(1, kRing1)}},
    {"decoder_ring_of_one", 1, 2,
     {S(5, 50), S(6, 60), F(5, kNone), H(6, 0, PJ_SUCCESS, 60, W(6)), F(6, kHold0),
      H(5, 0, PJ_ENOTFOUND), S(7, 70), F(7, kRing0), F(6, kHold0)}},
    {"held_and_in_ring_moves_to_next", 1, 2,
     {S(5, 50), H(5, 0, PJ_SUCCESS, 50, W(5)), S(5, 51), F(5, kRing0),
      H(5, 0, PJ_SUCCESS, 51, W(5)), F(5, kHold1), S(6, 60), H(6, 0, PJ_SUCCESS, 60, W(6)),
      F(6, kHold0), F(5, kHold1)}},
    {"already_held_stays_put", 1, 2,
     {S(1, 10), H(1, 0, PJ_SUCCESS, 10, W(1)), H(1, 0, PJ_SUCCESS, 10, W(1)), F(1, kHold0),
      S(2, 20), H(2, 0, PJ_SUCCESS, 20, W(2)), F(2, kHold1), F(1, kHold0)}},
    {"hold_list_evicts_oldest", 1, 2,
     {S(1, 10), H(1, 0, PJ_SUCCESS, 10, W(1)), S(2, 20), H(2, 0, PJ_SUCCESS, 20, W(2)),
      S(3, 30), H(3, 0, PJ_SUCCESS, 30, W(3)), F(1, kNone), F(2, kHold1), F(3, kHold0),
      S(4, 40), H(4, 0, PJ_SUCCESS, 40, W(4)), F(2, kNone), F(4, kHold1)}},
    {"hold_list_of_one", 2, 1,
     {S(0, 10), S(1, 11), H(0, 0, PJ_SUCCESS, 10, W(0)), H(1, 0, PJ_SUCCESS, 11, W(1)),
      F(0, kNone), F(1, kHold0)}},
    {"ring_age_at_and_past_limit", 2, 2,
     {S(0, 10), S(1, 11), T(1000), H(0, 1000, PJ_SUCCESS, 10, W(0)), T(1),
      H(1, 1000, PJ_ETIMEDOUT), F(1, kRing1), H(1, 0, PJ_SUCCESS, 11, W(1)), F(1, kHold1)}},
    {"held_age_at_and_past_limit", 1, 2,
     {S(1, 10), H(1, 0, PJ_SUCCESS, 10, W(1)), T(5000), H(1, 5000, PJ_SUCCESS, 10, W(1)),
      T(1), H(1, 5000, PJ_ETIMEDOUT, kUnset, W(1)), F(1, kHold0),
      H(1, 5002, PJ_SUCCESS, 10, W(1))}},
    {"age_zero_never_expires", 1, 1,
     {S(3, 30), T(90ull * 24 * 3600 * 1000), H(3, 0, PJ_SUCCESS, 30, W(3)),
      H(3, 0, PJ_SUCCESS, 30, W(3))}},
    /* 2^32 ms and 10 more would be 10 ms old in 32 bits. */
    {"age_does_not_wrap", 1, 1,
     {S(3, 30), T((1ull << 32) + 10), H(3, 1000, PJ_ETIMEDOUT), F(3, kRing0)}},
    {"too_old_ring_drops_stale_held_copy", 1, 2,
     {S(5, 50), H(5, 0, PJ_SUCCESS, 50, W(5)), S(5, 51), T(1001), H(5, 1000, PJ_ETIMEDOUT),
      F(5, kRing0), H(5, 0, PJ_SUCCESS, 51, W(5)), F(5, kHold1)}},
    {"clear_empties_ring_and_hold", 3, 2,
     {S(0, 10), S(1, 11), S(2, 12), H(1, 0, PJ_SUCCESS, 11, W(1)), S(4, 14), C(),
      F(0, kNone), F(1, kNone), F(2, kNone), F(4, kNone), H(2, 0, PJ_ENOTFOUND), S(2, 22),
      F(2, kRing2), H(2, 0, PJ_SUCCESS, 22, W(2)), C(), C()}},
};

class LtrScript : public ko_test::EngineTest, public ::testing::WithParamInterface<Script>
{
protected:
    // The clock is installed before the first step, so every stamp in the script comes from fake
    // time and no age mixes the two clocks.
    void SetUp() override
    {
        EngineTest::SetUp();
        const Script &s = GetParam();
        ASSERT_EQ(ko_ltr_frame_pool_create(pool(), s.ring, s.hold, kSmallBlock, PJ_TRUE,
                                           &ltr_),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_ltr_frame_pool_set_clock(ltr_, &FakeClock::read, &clock_), PJ_SUCCESS);
    }

    void TearDown() override
    {
        // The pointer is still null if creation failed in SetUp, as TearDown runs even then. The
        // LTR pool goes before the base fixture's teardown because its memory comes from that
        // fixture's pool.
        if (ltr_)
            ko_ltr_frame_pool_destroy(ltr_);
        EngineTest::TearDown();
    }

    // Translates a script place into the address of the pool's own entry. A place beyond this
    // pool's ring or hold size gives null, so a script that names one fails its comparison instead
    // of reading past the array.
    const ko_ltr_frame *entry_at(Where w) const
    {
        if (w <= kRing3)
            return w - kRing0 < (int)ltr_->ring_size ? &ltr_->ring[w - kRing0] : nullptr;
        if (w <= kHold2)
            return w - kHold0 < (int)ltr_->hold_size ? &ltr_->hold[w - kHold0] : nullptr;
        return nullptr;
    }

    /* Every block is either free or owned by one entry, and an entry's
     * picture bytes are still the ones its store wrote. */
    void check_blocks() const
    {
        // Collects each block that an entry holds. The set exposes a block shared by two entries,
        // which could happen if a hold copied the pointer without clearing it in the ring.
        std::set<const void *> owned;
        auto own = [&](const ko_ltr_frame &e) {
            if (!e.block)
                return;
            EXPECT_TRUE(fixed_block_pool_owns(ltr_->blocks, e.block));
            EXPECT_TRUE(owned.insert(e.block).second) << "block owned twice";
            EXPECT_EQ(e.picture.data, e.block);
            const pj_uint8_t *b = static_cast<const pj_uint8_t *>(e.block);
            // The store step fills the block with the low byte of its RTP id, so that byte must
            // still be everywhere in it. Ids that differ only above the low byte would look alike
            // here; the scripts use ids small enough to avoid that. The ASSERT leaves only the
            // lambda, after the first wrong byte.
            for (pj_size_t i = 0; i < kSmallBlock; ++i)
                ASSERT_EQ(b[i], (pj_uint8_t)e.rtp_id) << "picture of index " << e.index;
        };
        for (pj_size_t i = 0; i < ltr_->ring_size; ++i)
            own(ltr_->ring[i]);
        for (pj_size_t i = 0; i < ltr_->hold_size; ++i)
            own(ltr_->hold[i]);
        size_t free_blocks = 0;
        // Walks the free list by reading the next pointer out of the first bytes of each free
        // block. The limit of 64 ends the walk if a damaged list loops back on itself, and the
        // total below then can't match.
        for (void *p = ltr_->blocks->free_head; p && free_blocks <= 64; ++free_blocks) {
            EXPECT_EQ(owned.count(p), 0u) << "an owned block is on the free list";
            pj_memcpy(&p, p, sizeof(p));
        }
        // Owned and free blocks must add up to the whole supply, so a lost block shows at the step
        // that lost it. With one ring slot and two hold slots, storing and then holding a single
        // picture leaves one owned and two free.
        EXPECT_EQ(owned.size() + free_blocks, ltr_->ring_size + ltr_->hold_size);
    }

    // Carries out one step and checks its direct results. An ASSERT here returns from this
    // function only, so the caller has to look for fatal failures itself.
    void run(const Step &s)
    {
        switch (s.op) {
        case 'S': {
            ko_ltr_frame *f = nullptr;
            ASSERT_EQ(ko_ltr_frame_pool_take(ltr_, s.index, &f), s.status);
            EXPECT_EQ(f->index, s.index);
            EXPECT_EQ(f->picture.data, f->block);
            // A take has to clear the entry even when the slot's old block is reused. The test
            // then plays the caller's part and fills in the width, the RTP id and the bytes that
            // later steps compare.
            EXPECT_EQ(f->picture.width, 0u) << "an overwritten picture's size survived";
            f->picture.width = W(s.index);
            f->rtp_id = (pj_uint16_t)s.arg;
            /* The first bytes are the free list's link while a block is free. */
            pj_memset(f->block, (pj_uint8_t)s.arg, kSmallBlock);
            break;
        }
        case 'H': {
            pj_uint32_t width = kUnset;
            // A 16-bit marker with the same job as kUnset, which is too wide for an RTP id. The
            // check below maps an expected kUnset to this value.
            pj_uint16_t rtp = 0xBEEF;
            EXPECT_EQ(ko_ltr_frame_pool_hold(ltr_, s.index, (pj_uint32_t)s.arg, &width, &rtp),
                      s.status);
            EXPECT_EQ(width, s.width);
            EXPECT_EQ(rtp, s.rtp == kUnset ? 0xBEEF : s.rtp);
            break;
        }
        case 'F': {
            ko_ltr_frame *f = nullptr;
            pj_status_t st = ko_ltr_frame_pool_find(ltr_, s.index, &f);
            if (s.at == kNone) {
                EXPECT_EQ(st, PJ_ENOTFOUND);
                break;
            }
            ASSERT_EQ(st, PJ_SUCCESS);
            // Compares addresses, so the entry must sit in the expected slot. An equal index
            // somewhere else in the pool isn't enough.
            EXPECT_EQ(f, entry_at(s.at));
            EXPECT_EQ(f->index, s.index);
            EXPECT_EQ(f->picture.width, W(s.index));
            break;
        }
        case 'T':
            // Steps add up: T(1000) followed by T(1) puts the clock at 1001.
            clock_.ms += s.arg;
            break;
        case 'C':
            EXPECT_EQ(ko_ltr_frame_pool_clear(ltr_), PJ_SUCCESS);
            break;
        }
    }

    FakeClock clock_;
    ko_ltr_frame_pool *ltr_ = nullptr;
};

TEST_P(LtrScript, KeepsEachLtrWhereItsStepsPutIt)
{
    const Script &sc = GetParam();
    for (size_t i = 0; i < sc.steps.size(); ++i) {
        const Step &s = sc.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " " + s.op + std::to_string(s.index));
        run(s);
        check_blocks();
        // Stops after a fatal failure, since the later steps build on this one's state and would
        // only report follow-on errors.
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LtrScript, ::testing::ValuesIn(kScripts),
                         [](const auto &i) { return std::string(i.param.name); });

/* ---- what the scripts cannot reach ---- */

class LtrPoolTest : public ko_test::EngineTest
{
protected:
    ko_ltr_frame_pool *make(pj_size_t ring, pj_size_t hold)
    {
        ko_ltr_frame_pool *ltr = nullptr;
        // EXPECT is used because ASSERT can't return from a function with a result. The caller
        // therefore has to check the returned pointer for null.
        EXPECT_EQ(ko_ltr_frame_pool_create(pool(), ring, hold, kSmallBlock, PJ_FALSE, &ltr),
                  PJ_SUCCESS);
        if (ltr)
            ko_ltr_frame_pool_set_clock(ltr, &FakeClock::read, &clock_);
        return ltr;
    }
    FakeClock clock_;
};

// With two slots and two blocks, one block goes to slot 0 and the test takes the other directly,
// so slot 1 has none to get. Index 2 maps back to slot 0 (2 % 2) and must succeed without a new
// block, with the RTP id cleared and the stamp renewed to 40 ms.
TEST_F(LtrPoolTest, TakeWithoutAFreeBlockLeavesTheSlot)
{
    ko_ltr_frame_pool *ltr = make(2, 0);
    ASSERT_NE(ltr, nullptr);
    ko_ltr_frame *f = nullptr;
    ASSERT_EQ(ko_ltr_frame_pool_take(ltr, 0, &f), PJ_SUCCESS);
    f->rtp_id = 7;
    void *left = nullptr;
    ASSERT_EQ(fixed_block_pool_alloc(ltr->blocks, &left), PJ_SUCCESS);   /* the last one */

    clock_.ms = 40;
    ko_ltr_frame *g = nullptr;
    EXPECT_EQ(ko_ltr_frame_pool_take(ltr, 1, &g), PJ_ENOMEM);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(ltr->ring[1].block, nullptr);
    EXPECT_EQ(ko_ltr_frame_pool_find(ltr, 1, &g), PJ_ENOTFOUND);
    /* A slot with a block reuses it. */
    EXPECT_EQ(ko_ltr_frame_pool_take(ltr, 2, &g), PJ_SUCCESS);
    EXPECT_EQ(g, f);
    EXPECT_EQ(g->rtp_id, 0);
    EXPECT_EQ(g->stored.u64, at_ms(40).u64);
    // The block was taken behind the ring's back, so the test has to return it itself while the
    // block pool still exists.
    EXPECT_EQ(fixed_block_pool_free(ltr->blocks, left), PJ_SUCCESS);
    ko_ltr_frame_pool_destroy(ltr);
}

TEST_F(LtrPoolTest, CallsWithoutPoolOrOutputAreRefused)
{
    ko_ltr_frame_pool *ltr = make(1, 1);
    ASSERT_NE(ltr, nullptr);
    ko_ltr_frame *f = nullptr;
    pj_uint32_t w = 0;
    pj_uint16_t rtp = 0;
    pj_size_t size = 0;
    EXPECT_EQ(ko_ltr_frame_pool_take(nullptr, 0, &f), PJ_EINVAL);
    EXPECT_EQ(ko_ltr_frame_pool_take(ltr, 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_ltr_frame_pool_find(nullptr, 0, &f), PJ_EINVAL);
    EXPECT_EQ(ko_ltr_frame_pool_find(ltr, 0, nullptr), PJ_EINVAL);
    // Puts a real LTR in the ring first, so that the refused holds below have something they could
    // wrongly move.
    ASSERT_EQ(ko_ltr_frame_pool_take(ltr, 0, &f), PJ_SUCCESS);
    EXPECT_EQ(ko_ltr_frame_pool_hold(nullptr, 0, 0, &w, &rtp), PJ_EINVAL);
    EXPECT_EQ(ko_ltr_frame_pool_hold(ltr, 0, 0, nullptr, &rtp), PJ_EINVAL);
    EXPECT_EQ(ko_ltr_frame_pool_hold(ltr, 0, 0, &w, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_ltr_frame_pool_find(ltr, 0, &f), PJ_SUCCESS);
    EXPECT_EQ(f, &ltr->ring[0]) << "a refused hold moved the LTR";
    EXPECT_EQ(ko_ltr_frame_pool_get_block_size(nullptr, &size), PJ_EINVAL);
    EXPECT_EQ(ko_ltr_frame_pool_check_fit(nullptr, 16, 16), PJ_EINVAL);
    EXPECT_EQ(ko_ltr_frame_pool_set_clock(nullptr, &FakeClock::read, &clock_), PJ_EINVAL);
    // Clearing a null pool counts as success, while destroying one is an error. Callers can see
    // this difference, so it is pinned here.
    EXPECT_EQ(ko_ltr_frame_pool_clear(nullptr), PJ_SUCCESS);
    EXPECT_EQ(ko_ltr_frame_pool_destroy(nullptr), PJ_EINVAL);
    ko_ltr_frame_pool_destroy(ltr);
}

TEST_F(LtrPoolTest, WithoutAnInjectedClockTheSystemStampsTakes)
{
    ko_ltr_frame_pool *ltr = make(1, 1);
    ASSERT_NE(ltr, nullptr);
    // A null callback undoes the fake clock that make installed and brings the system clock back.
    // The stamp must then fall between two direct readings taken around the call.
    ASSERT_EQ(ko_ltr_frame_pool_set_clock(ltr, nullptr, nullptr), PJ_SUCCESS);
    pj_timestamp before, after;
    pj_get_timestamp(&before);
    ko_ltr_frame *f = nullptr;
    ASSERT_EQ(ko_ltr_frame_pool_take(ltr, 0, &f), PJ_SUCCESS);
    pj_get_timestamp(&after);
    EXPECT_GE(f->stored.u64, before.u64);
    EXPECT_LE(f->stored.u64, after.u64);
    pj_uint32_t w = 0;
    pj_uint16_t rtp = 0;
    // The age check has to read the same clock as the stamp. The limit of 60000 ms leaves room for
    // a slow machine.
    EXPECT_EQ(ko_ltr_frame_pool_hold(ltr, 0, 60000, &w, &rtp), PJ_SUCCESS);
    ko_ltr_frame_pool_destroy(ltr);
}

// Index 9 is 301 ms old against a limit of 300, so it is found but refused. Index 8 maps to the
// same single slot, which holds 9, so the lookup has to compare the stored index and report it as
// missing. The log texts are matched word for word, so rewording them in the pool breaks this
// test.
TEST_F(LtrPoolTest, TooOldAndMissingAreLogged)
{
    ko_ltr_frame_pool *ltr = make(1, 1);
    ASSERT_NE(ltr, nullptr);
    ko_ltr_frame *f = nullptr;
    ASSERT_EQ(ko_ltr_frame_pool_take(ltr, 9, &f), PJ_SUCCESS);
    clock_.ms = 301;
    pj_uint32_t w = 0;
    pj_uint16_t rtp = 0;
    EXPECT_EQ(ko_ltr_frame_pool_hold(ltr, 9, 300, &w, &rtp), PJ_ETIMEDOUT);
    EXPECT_TRUE(log_.contains("Declaring LTR with index 9 invalid since it is too old"));
    EXPECT_EQ(ko_ltr_frame_pool_hold(ltr, 8, 300, &w, &rtp), PJ_ENOTFOUND);
    EXPECT_TRUE(log_.contains("LTR frame with index 8 not in Ring nor Hold"));
    ko_ltr_frame_pool_destroy(ltr);
}

} // namespace
