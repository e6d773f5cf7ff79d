/*
 * Exercises the codec manager with fake factories whose answers are set by each test. A test fills
 * a fake with codecs, registers it, and then checks the manager's codec table, its factory list,
 * or which factory served a request. The manager reaches the fakes through their operation tables,
 * and the callbacks find their state through factory_data; destroy has no argument and uses a
 * global array instead. The manager must be destroyed before that array is cleared, because its
 * destroy calls the factories, which then unregister themselves.
 */
#include "ko_test.h"

#include <pjmedia/codec.h>
#include <pjmedia/errno.h>

#include <pj/errno.h>
#include <pj/list.h>
#include <pj/os.h>
#include <pj/string.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* A factory that refuses every pool. */
pj_pool_t *no_pool(pj_pool_factory *, const char *, pj_size_t, pj_size_t)
{
    return nullptr;
}

// Points at s without copying, so the characters must stay alive as long as the result is used.
pj_str_t text(const char *s)
{
    return pj_str(const_cast<char *>(s));
}

class CodecMgrTest : public ko_test::EngineTest
{
};

TEST_F(CodecMgrTest, InitCreatesPoolAndMutexAndDestroyGivesThemBack)
{
    pjmedia_codec_mgr mgr;
    // Filled with garbage so that init has to set each field itself and cannot rely on a zeroed
    // structure.
    std::memset(&mgr, 0x5a, sizeof(mgr));
    const pj_size_t before = cp_.used_count;
    ASSERT_EQ(pjmedia_codec_mgr_init(&mgr, &cp_.factory), PJ_SUCCESS);
    EXPECT_EQ(mgr.pf, &cp_.factory);
    ASSERT_NE(mgr.pool, nullptr);
    ASSERT_NE(mgr.mutex, nullptr);
    EXPECT_EQ(mgr.codec_cnt, 0u);
    // An empty list is a head linked to itself, so a head that was merely zeroed would not pass.
    EXPECT_TRUE(pj_list_empty(&mgr.factory_list));
    EXPECT_EQ(cp_.used_count, before + 1);
    /* The mutex is recursive: the codec factories call back into it. */
    EXPECT_EQ(pj_mutex_lock(mgr.mutex), PJ_SUCCESS);
    // The second lock by the same thread would hang or fail on a plain mutex.
    EXPECT_EQ(pj_mutex_lock(mgr.mutex), PJ_SUCCESS);
    pj_mutex_unlock(mgr.mutex);
    pj_mutex_unlock(mgr.mutex);

    EXPECT_EQ(pjmedia_codec_mgr_destroy(&mgr), PJ_SUCCESS);
    EXPECT_EQ(cp_.used_count, before);
    EXPECT_EQ(mgr.pool, nullptr);
    EXPECT_EQ(mgr.mutex, nullptr);
    /* A zeroed manager destroys as nothing. */
    EXPECT_EQ(pjmedia_codec_mgr_destroy(&mgr), PJ_SUCCESS);
}

TEST_F(CodecMgrTest, FailuresLeaveNothingBehind)
{
    pjmedia_codec_mgr mgr;
    EXPECT_EQ(pjmedia_codec_mgr_init(nullptr, &cp_.factory), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_mgr_init(&mgr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_mgr_destroy(nullptr), PJ_EINVAL);

    // Works on a copy, so cp_ keeps its real create_pool for the rest of the test and for
    // TearDown.
    pj_pool_factory refusing = cp_.factory;
    refusing.create_pool = &no_pool;
    std::memset(&mgr, 0x5a, sizeof(mgr));
    EXPECT_EQ(pjmedia_codec_mgr_init(&mgr, &refusing), PJ_ENOMEM);
    // After a failed init the manager is in the zeroed state, which destroy accepts as having
    // nothing to release.
    EXPECT_EQ(mgr.pool, nullptr);
    EXPECT_EQ(mgr.mutex, nullptr) << "zeroed before anything was made";
}

TEST(CodecInfoId, IsNameRateAndChannelsInThirtyTwoBytes)
{
    struct
    {
        const char *name;
        // size is the room reported to the function; the buffer itself has 64 bytes in each case.
        unsigned rate, channels, size;
        pj_status_t want;
        const char *id;
    } cases[] = {
        {"opus", 16000, 1, PJMEDIA_CODEC_ID_SIZE, PJ_SUCCESS, "opus/16000/1"},
        {"", 8000, 2, PJMEDIA_CODEC_ID_SIZE, PJ_SUCCESS, "/8000/2"},
        /* 31 characters and the terminator fill the 32 bytes exactly. */
        {"abcdefghijklmnopqrstuvw", 16000, 1, 32, PJ_SUCCESS,
         "abcdefghijklmnopqrstuvw/16000/1"},
        {"abcdefghijklmnopqrstuvwx", 16000, 1, 32, PJ_ETOOSMALL, ""},
        /* Never more than 32 bytes, whatever room the caller has. */
        {"abcdefghijklmnopqrstuvwx", 16000, 1, 64, PJ_ETOOSMALL, ""},
        {"opus", 16000, 1, 12, PJ_ETOOSMALL, ""},
        {"opus", 16000, 1, 13, PJ_SUCCESS, "opus/16000/1"},
    };
    // The id is name/rate/channels. "opus/16000/1" has 12 characters and needs 13 bytes with the
    // terminator, so size 12 fails and 13 succeeds. The 23-letter name plus the 8 characters of
    // "/16000/1" makes 31, the longest id that fits.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_codec_info info;
        std::memset(&info, 0, sizeof(info));
        info.encoding_name = text(c.name);
        info.clock_rate = c.rate;
        info.channel_cnt = c.channels;
        char id[64];
        // Filled with x so that a refused call must write a terminator itself for the buffer to
        // read as an empty string.
        std::memset(id, 'x', sizeof(id));
        EXPECT_EQ(pjmedia_codec_info_to_id(&info, id, c.size), c.want);
        EXPECT_STREQ(id, c.id);
    }
    pjmedia_codec_info info;
    std::memset(&info, 0, sizeof(info));
    char id[4];
    EXPECT_EQ(pjmedia_codec_info_to_id(nullptr, id, sizeof(id)), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_info_to_id(&info, nullptr, sizeof(id)), PJ_EINVAL);
    // With size 0 there is no room even for the terminator, so this is a bad argument and not
    // PJ_ETOOSMALL.
    EXPECT_EQ(pjmedia_codec_info_to_id(&info, id, 0), PJ_EINVAL);
}

/* ---- A table-driven factory ---- */

/* What one fake factory does; a test sets it before registering. */
struct fake_factory
{
    // The part linked into the manager's factory list; the fake must stay at its address while
    // registered.
    pjmedia_codec_factory base;
    // Reached through base.op, so a test that changes an entry changes what the manager sees at
    // once.
    pjmedia_codec_factory_op op;
    std::vector<std::string> names;     /* storage of the offered names */
    std::vector<pjmedia_codec_info> offered;
    // Each status is returned by the matching callback, which lets a test make one step fail
    // alone.
    pj_status_t enum_status = PJ_SUCCESS;
    pj_status_t test_status = PJ_SUCCESS;
    pj_status_t attr_status = PJ_SUCCESS;
    pj_status_t alloc_status = PJ_SUCCESS;
    // Copied to the caller when attr_status is PJ_SUCCESS.
    pjmedia_codec_param attr;
    pjmedia_codec codec;                /* what alloc_codec hands out */
    pjmedia_codec_mgr *mgr = nullptr;   /* destroy unregisters from it */
    // Calls made to each callback. They add up over the cases of a table test, so compare
    // differences and not totals there.
    int tests = 0, attrs = 0, allocs = 0, deallocs = 0, destroys = 0;

    // Adds one mono audio codec. names and offered grow in step and are paired by index, so a test
    // that clears one must clear the other.
    void offer(const char *name, unsigned rate, unsigned pt = 96)
    {
        names.emplace_back(name);
        pjmedia_codec_info info;
        std::memset(&info, 0, sizeof(info));
        info.type = PJMEDIA_TYPE_AUDIO;
        info.pt = pt;
        info.clock_rate = rate;
        info.channel_cnt = 1;
        info.lib = PJMEDIA_CODEC_LIB_BUILTIN;
        offered.push_back(info);
        /* Names point into names: re-point after it may have moved. */
        for (size_t i = 0; i < offered.size(); ++i)
            offered[i].encoding_name = pj_str(const_cast<char *>(names[i].c_str()));
    }
};

constexpr int kFakes = 3;
// Filled in SetUp and cleared in TearDown. Needed because the destroy operation takes no argument
// that could lead to its fake.
fake_factory *g_fakes[kFakes];

// Goes through factory_data, set in SetUp, so it does not depend on where base lies within
// fake_factory.
fake_factory *of(pjmedia_codec_factory *f)
{
    return static_cast<fake_factory *>(f->factory_data);
}

pj_status_t fake_test_alloc(pjmedia_codec_factory *f, const pjmedia_codec_info *)
{
    ++of(f)->tests;
    return of(f)->test_status;
}

pj_status_t fake_default_attr(pjmedia_codec_factory *f, const pjmedia_codec_info *,
                              pjmedia_codec_param *param)
{
    ++of(f)->attrs;
    // On failure param stays as it was, so values seen by the caller cannot have come from a fake
    // that refused.
    if (of(f)->attr_status == PJ_SUCCESS)
        *param = of(f)->attr;
    return of(f)->attr_status;
}

// With 33 codecs and room for 32 it writes 32 entries and sets count to 33, which is how the
// manager can tell that there are too many.
pj_status_t fake_enum_info(pjmedia_codec_factory *f, unsigned *count, pjmedia_codec_info info[])
{
    fake_factory *ff = of(f);
    // Fails before count or info is touched.
    if (ff->enum_status != PJ_SUCCESS)
        return ff->enum_status;
    /* Writes what fits and says how many it has. */
    for (unsigned i = 0; i < ff->offered.size() && i < *count; ++i)
        info[i] = ff->offered[i];
    *count = (unsigned)ff->offered.size();
    return PJ_SUCCESS;
}

pj_status_t fake_alloc_codec(pjmedia_codec_factory *f, const pjmedia_codec_info *,
                             pjmedia_codec **codec)
{
    fake_factory *ff = of(f);
    ++ff->allocs;
    if (ff->alloc_status != PJ_SUCCESS)
        return ff->alloc_status;
    // The manager's dealloc call is given only the codec, so the codec has to carry the factory it
    // came from.
    ff->codec.factory = f;
    *codec = &ff->codec;
    return PJ_SUCCESS;
}

pj_status_t fake_dealloc_codec(pjmedia_codec_factory *f, pjmedia_codec *)
{
    ++of(f)->deallocs;
    return PJ_SUCCESS;
}

// One function per index stands for one fake, as a function without arguments cannot tell them
// apart at run time.
template <int N>
pj_status_t fake_destroy(void)
{
    fake_factory *ff = g_fakes[N];
    ++ff->destroys;
    // Calls back into the manager while that is still destroying itself, so the manager has to
    // cope with its factory list shrinking and with its lock being taken again.
    return pjmedia_codec_mgr_unregister_factory(ff->mgr, &ff->base);
}

// Entry i has to be fake_destroy<i>, because SetUp puts fake i into g_fakes[i].
pj_status_t (*const kDestroys[kFakes])(void) = {&fake_destroy<0>, &fake_destroy<1>,
                                               &fake_destroy<2>};

class CodecMgrFactoryTest : public ko_test::EngineTest
{
protected:
    // Prepares the manager and wires up the fakes but registers none, so each test chooses which
    // fakes take part and sets their answers first.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_codec_mgr_init(&mgr_, &cp_.factory), PJ_SUCCESS);
        for (int i = 0; i < kFakes; ++i) {
            fake_factory *ff = &fakes_[i];
            g_fakes[i] = ff;
            // Links the node to itself, so that it is a valid list node before it is registered.
            pj_list_init(&ff->base);
            ff->base.factory_data = ff;
            // The order follows the operation table: test, default parameters, enumeration,
            // allocation, release, destroy.
            ff->op = {&fake_test_alloc, &fake_default_attr, &fake_enum_info,
                      &fake_alloc_codec, &fake_dealloc_codec, kDestroys[i]};
            ff->base.op = &ff->op;
            ff->mgr = &mgr_;
            std::memset(&ff->attr, 0, sizeof(ff->attr));
            std::memset(&ff->codec, 0, sizeof(ff->codec));
        }
    }
    void TearDown() override
    {
        // Comes before the clearing of g_fakes: fakes still registered are destroyed here and look
        // themselves up in that array. It must also precede the base TearDown, since the manager
        // holds a pool from cp_.
        pjmedia_codec_mgr_destroy(&mgr_);
        for (fake_factory *&ff : g_fakes)
            ff = nullptr;
        EngineTest::TearDown();
    }

    // Renders the codec table in order as id@priority, such as opus/16000/1@128, so that one
    // comparison covers ids, order and priorities.
    std::vector<std::string> ids() const
    {
        std::vector<std::string> out;
        for (unsigned i = 0; i < mgr_.codec_cnt; ++i)
            out.push_back(std::string(mgr_.codec_desc[i].id) + "@" +
                          std::to_string(mgr_.codec_desc[i].prio));
        return out;
    }

    pjmedia_codec_mgr mgr_;
    // Declared in the fixture so that the fakes outlive the registrations that link to them.
    fake_factory fakes_[kFakes];
};

pjmedia_codec_info audio_info(const char *name, unsigned rate)
{
    pjmedia_codec_info info;
    // Zeroes the fields that are not set below, so requests do not depend on stack contents.
    std::memset(&info, 0, sizeof(info));
    info.type = PJMEDIA_TYPE_AUDIO;
    info.pt = 120;
    info.encoding_name = text(name);
    info.clock_rate = rate;
    info.channel_cnt = 1;
    return info;
}

using Ids = std::vector<std::string>;

TEST_F(CodecMgrFactoryTest, RegistrationKeepsTheOfferedOrderAtNormalPriority)
{
    fakes_[0].offer("opus", 16000, 120);
    fakes_[0].offer("opus", 8000, 121);
    fakes_[1].offer("pcmu", 8000, 0);
    ASSERT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[0].base), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[1].base), PJ_SUCCESS);
    EXPECT_EQ(ids(), (Ids{"opus/16000/1@128", "opus/8000/1@128", "pcmu/8000/1@128"}));
    // The second entry still belongs to the first fake: one factory owns several codecs, each
    // pointing back to it.
    EXPECT_EQ(mgr_.codec_desc[1].factory, &fakes_[0].base);
    EXPECT_EQ(mgr_.codec_desc[1].info.pt, 121u);
    EXPECT_EQ(mgr_.codec_desc[2].factory, &fakes_[1].base);
    /* The factories in registration order. */
    EXPECT_EQ(mgr_.factory_list.next, &fakes_[0].base);
    // Newcomers go to the end of the list, which matters because the manager asks the factories in
    // this order.
    EXPECT_EQ(mgr_.factory_list.next->next, &fakes_[1].base);
}

TEST_F(CodecMgrFactoryTest, PrioritiesSortHighestFirstAndA255OnlyPlacesACodecFirst)
{
    fakes_[0].offer("opus", 16000);
    fakes_[0].offer("opus", 8000);
    fakes_[0].offer("pcmu", 8000);
    ASSERT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[0].base), PJ_SUCCESS);

    /* Applied in order, each on the result of the one before. */
    struct
    {
        const char *prefix;
        // 255 is only a sorting key: the codec goes ahead of those at 254 and is then stored as
        // 254 itself.
        pj_uint8_t prio;
        pj_status_t want;
        Ids ids;
    } steps[] = {
        {"opus/8000", 255, PJ_SUCCESS, {"opus/8000/1@254", "opus/16000/1@128", "pcmu/8000/1@128"}},
        /* A later 255 goes before the earlier one, which stays at 254. */
        {"PCMU", 255, PJ_SUCCESS, {"pcmu/8000/1@254", "opus/8000/1@254", "opus/16000/1@128"}},
        /* Equal priorities keep their order. */
        {"opus/16", 254, PJ_SUCCESS, {"pcmu/8000/1@254", "opus/8000/1@254", "opus/16000/1@254"}},
        {"opus", 131, PJ_SUCCESS, {"pcmu/8000/1@254", "opus/8000/1@131", "opus/16000/1@131"}},
        {"pcmu", 130, PJ_SUCCESS, {"opus/8000/1@131", "opus/16000/1@131", "pcmu/8000/1@130"}},
        {"amr", 130, PJ_ENOTFOUND, {"opus/8000/1@131", "opus/16000/1@131", "pcmu/8000/1@130"}},
        {"opus/16000/1/", 1, PJ_ENOTFOUND,
         {"opus/8000/1@131", "opus/16000/1@131", "pcmu/8000/1@130"}},
        /* The empty prefix matches all: all 255 end at 254, order kept. */
        {"", 255, PJ_SUCCESS, {"opus/8000/1@254", "opus/16000/1@254", "pcmu/8000/1@254"}},
    };
    // The steps depend on one another. After "PCMU" all but opus/16000 stand at 254; raising that
    // one to 254 leaves it last among equals, and lowering "opus" to 131 drops both opus codecs
    // behind pcmu. The next step, 130 for pcmu, puts it below them. Steps that return PJ_ENOTFOUND
    // repeat the list before them, including "opus/16000/1/", which is longer than the id it would
    // have to begin.
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.prefix) + " " + std::to_string(s.prio));
        pj_str_t prefix = text(s.prefix);
        EXPECT_EQ(pjmedia_codec_mgr_set_codec_priority(&mgr_, &prefix, s.prio), s.want);
        EXPECT_EQ(ids(), s.ids);
    }
    // A null prefix selects all codecs, as the empty one does.
    EXPECT_EQ(pjmedia_codec_mgr_set_codec_priority(&mgr_, nullptr, 7), PJ_SUCCESS);
    EXPECT_EQ(ids(), (Ids{"opus/8000/1@7", "opus/16000/1@7", "pcmu/8000/1@7"}));
}

TEST_F(CodecMgrFactoryTest, ThirtyThreeCodecsAreRefusedAndChangeNothing)
{
    struct
    {
        const char *name;
        // With first at 0 the first fake is not registered at all, so the second meets an empty
        // table.
        unsigned first, second;     /* codecs of the two factories */
        pj_status_t want;
    } cases[] = {
        {"one_factory_of_33", 0, 33, PJ_ETOOMANY},
        {"31_then_2", 31, 2, PJ_ETOOMANY},
        {"30_then_2_fill_the_table", 30, 2, PJ_SUCCESS},
        {"empty_factory", 0, 0, PJ_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty manager. Destroying it also unregisters the fakes of the case
        // before, so they can be filled and registered anew.
        ASSERT_EQ(pjmedia_codec_mgr_destroy(&mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_mgr_init(&mgr_, &cp_.factory), PJ_SUCCESS);
        fakes_[0].offered.clear();
        fakes_[0].names.clear();
        fakes_[1].offered.clear();
        fakes_[1].names.clear();
        for (unsigned i = 0; i < c.first; ++i)
            fakes_[0].offer("a", 1000 + i);
        for (unsigned i = 0; i < c.second; ++i)
            fakes_[1].offer("b", 1000 + i);
        if (c.first)
            ASSERT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[0].base), PJ_SUCCESS);
        // For 31 then 2 this holds 31 codecs. A refusal must leave them as they are and not take
        // in the one that would still fit.
        const Ids before = ids();
        EXPECT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[1].base), c.want);
        if (c.want != PJ_SUCCESS) {
            EXPECT_EQ(ids(), before);
            EXPECT_EQ(mgr_.codec_cnt, c.first);
            // Shows that the refused factory was not linked either; left in the list, it would be
            // called when the manager is destroyed.
            EXPECT_EQ(pjmedia_codec_mgr_unregister_factory(&mgr_, &fakes_[1].base),
                      PJ_ENOTFOUND) << "not in the list";
        } else {
            // 30 + 2 = 32 fills the table exactly and is still accepted.
            EXPECT_EQ(mgr_.codec_cnt, c.first + c.second);
        }
    }
}

TEST_F(CodecMgrFactoryTest, RegistrationRefusals)
{
    fakes_[0].offer("opus", 16000);
    pjmedia_codec_mgr never_initialised;
    // A zeroed manager has no mutex, which gives PJ_EINVALIDOP, unlike the null pointers below,
    // which give PJ_EINVAL.
    std::memset(&never_initialised, 0, sizeof(never_initialised));
    EXPECT_EQ(pjmedia_codec_mgr_register_factory(&never_initialised, &fakes_[0].base),
              PJ_EINVALIDOP);
    EXPECT_EQ(pjmedia_codec_mgr_register_factory(nullptr, &fakes_[0].base), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, nullptr), PJ_EINVAL);

    /* Without destroy the manager could never let go of it. */
    fakes_[0].op.destroy = nullptr;
    EXPECT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[0].base), PJ_ENOTSUP);
    // Restored before the later steps, where a missing destroy would hide the status they look
    // for.
    fakes_[0].op.destroy = kDestroys[0];

    fakes_[0].enum_status = PJ_ENOMEM;
    // The factory's own status comes back unchanged, and neither the table nor the list has taken
    // anything in.
    EXPECT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[0].base), PJ_ENOMEM);
    EXPECT_EQ(mgr_.codec_cnt, 0u);
    EXPECT_TRUE(pj_list_empty(&mgr_.factory_list));
    fakes_[0].enum_status = PJ_SUCCESS;

    ASSERT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[0].base), PJ_SUCCESS);
    /* Twice would link it into the list twice. */
    EXPECT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[0].base), PJ_EEXISTS);
    EXPECT_EQ(mgr_.codec_cnt, 1u);
}

TEST_F(CodecMgrFactoryTest, UnregisterRemovesOnlyThatFactorysCodecs)
{
    fakes_[0].offer("a", 8000);
    fakes_[1].offer("b", 8000);
    fakes_[1].offer("b", 16000);
    fakes_[2].offer("c", 8000);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[i].base), PJ_SUCCESS);
    pj_str_t c = text("c");
    // Moves c from the end to the front, so the table order no longer follows the registration
    // order when b is removed.
    ASSERT_EQ(pjmedia_codec_mgr_set_codec_priority(&mgr_, &c, 200), PJ_SUCCESS);
    ASSERT_EQ(ids(), (Ids{"c/8000/1@200", "a/8000/1@128", "b/8000/1@128", "b/16000/1@128"}));

    ASSERT_EQ(pjmedia_codec_mgr_unregister_factory(&mgr_, &fakes_[1].base), PJ_SUCCESS);
    EXPECT_EQ(ids(), (Ids{"c/8000/1@200", "a/8000/1@128"}));
    // Slot 2 held the first b codec before.
    EXPECT_EQ(mgr_.codec_desc[2].factory, nullptr) << "the freed slots are cleared";
    EXPECT_EQ(mgr_.factory_list.next, &fakes_[0].base);
    // The first and third fakes are now neighbours, while the list keeps registration order
    // despite the priority of c.
    EXPECT_EQ(mgr_.factory_list.next->next, &fakes_[2].base);

    /* A stranger, and one already gone. */
    fake_factory stranger;
    // Gives the unregistered node valid links, so the refusal comes from its absence from the list
    // and not from garbage pointers.
    pj_list_init(&stranger.base);
    EXPECT_EQ(pjmedia_codec_mgr_unregister_factory(&mgr_, &stranger.base), PJ_ENOTFOUND);
    EXPECT_EQ(pjmedia_codec_mgr_unregister_factory(&mgr_, &fakes_[1].base), PJ_ENOTFOUND);
    EXPECT_EQ(ids(), (Ids{"c/8000/1@200", "a/8000/1@128"}));
    EXPECT_EQ(pjmedia_codec_mgr_unregister_factory(nullptr, &fakes_[0].base), PJ_EINVAL);
}

// Each fake removes itself from the list during its destroy call, so a walk that kept hold of a
// removed node could miss a fake or call one twice. Exactly one call each rules out both.
TEST_F(CodecMgrFactoryTest, DestroyCallsEveryFactoryThatUnregistersItself)
{
    for (int i = 0; i < 3; ++i) {
        fakes_[i].offer("x", 8000 + i);
        ASSERT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[i].base), PJ_SUCCESS);
    }
    const pj_size_t before = cp_.used_count;
    ASSERT_EQ(pjmedia_codec_mgr_destroy(&mgr_), PJ_SUCCESS);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fakes_[i].destroys, 1) << i;
    // One pool less in all: the fakes own no pool, so the difference is the manager's alone.
    EXPECT_EQ(cp_.used_count, before - 1) << "the manager's pool";
    EXPECT_EQ(mgr_.codec_cnt, 0u);
    EXPECT_EQ(mgr_.mutex, nullptr);
}

TEST_F(CodecMgrFactoryTest, DefaultParamsComeFromTheFirstFactoryThatGivesThem)
{
    struct
    {
        const char *name;
        pj_status_t test0, attr0, test1, attr1;
        // The bit rates both fakes give; a min or max on the wrong side of the average is expected
        // to be moved to the average.
        pj_uint32_t avg, min, max;
        pj_status_t want;
        pj_uint32_t want_min, want_max, want_pt;
    } cases[] = {
        {"first_gives", PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS, 25000, 6000, 32000,
         PJ_SUCCESS, 6000, 32000, 10},
        {"first_refuses_info", PJMEDIA_CODEC_EUNSUP, PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS, 25000,
         6000, 32000, PJ_SUCCESS, 6000, 32000, 11},
        {"first_attr_fails", PJ_SUCCESS, PJ_ENOMEM, PJ_SUCCESS, PJ_SUCCESS, 25000, 6000, 32000,
         PJ_SUCCESS, 6000, 32000, 11},
        {"min_above_average", PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS, 25000, 30000,
         32000, PJ_SUCCESS, 25000, 32000, 10},
        {"max_below_average", PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS, 25000, 6000, 20000,
         PJ_SUCCESS, 6000, 25000, 10},
        {"none_gives", PJMEDIA_CODEC_EUNSUP, PJ_SUCCESS, PJ_SUCCESS, PJ_ENOMEM, 25000, 6000,
         32000, PJMEDIA_CODEC_EUNSUP, 0, 0, 0},
    };
    fakes_[0].offer("opus", 16000);
    fakes_[1].offer("opus", 16000);
    ASSERT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[0].base), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[1].base), PJ_SUCCESS);
    // Fakes are asked in registration order, and a refused info or a failed attribute call moves
    // on to the next. With average 25,000 a minimum of 30,000 comes back as 25,000, and a maximum
    // of 20,000 is raised to 25,000. If none answers, the result is PJMEDIA_CODEC_EUNSUP, not the
    // last fake's PJ_ENOMEM.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fakes_[0].test_status = c.test0;
        fakes_[0].attr_status = c.attr0;
        fakes_[1].test_status = c.test1;
        fakes_[1].attr_status = c.attr1;
        for (int i = 0; i < 2; ++i) {
            fakes_[i].attr.info.avg_bps = c.avg;
            fakes_[i].attr.info.min_bps = c.min;
            fakes_[i].attr.info.max_bps = c.max;
            // The payload type tells who answered: 10 for the first fake, 11 for the second.
            fakes_[i].attr.info.pt = (pj_uint8_t)(10 + i);
        }
        pjmedia_codec_info info = audio_info("opus", 16000);
        pjmedia_codec_param param;
        // Gives the case without an answer known zeros to compare with.
        std::memset(&param, 0, sizeof(param));
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(&mgr_, &info, &param), c.want);
        EXPECT_EQ(param.info.pt, c.want_pt);
        EXPECT_EQ(param.info.min_bps, c.want_min);
        EXPECT_EQ(param.info.max_bps, c.want_max);
    }
}

TEST_F(CodecMgrFactoryTest, DefaultParamRefusals)
{
    // 30 letters plus the 8 characters of "/16000/1" make 38. The string has to live as long as
    // the cases, since the info only points at it.
    const std::string long_name(30, 'o');   /* "%s/16000/1" beyond 31 characters */
    pjmedia_codec_mgr never_initialised;
    std::memset(&never_initialised, 0, sizeof(never_initialised));
    struct
    {
        const char *name;
        pjmedia_codec_mgr *mgr;
        pjmedia_codec_info info;
        pj_status_t want;
    } cases[] = {
        {"no_factory", &mgr_, audio_info("opus", 16000), PJMEDIA_CODEC_EUNSUP},
        {"id_too_long", &mgr_, audio_info(long_name.c_str(), 16000), PJ_EINVAL},
        {"no_manager", nullptr, audio_info("opus", 16000), PJ_EINVAL},
        {"manager_not_initialised", &never_initialised, audio_info("opus", 16000),
         PJ_EINVALIDOP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_codec_param param;
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(c.mgr, &c.info, &param), c.want);
    }
    pjmedia_codec_info info = audio_info("opus", 16000);
    pjmedia_codec_param param;
    EXPECT_EQ(pjmedia_codec_mgr_get_default_param(&mgr_, nullptr, &param), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_mgr_get_default_param(&mgr_, &info, nullptr), PJ_EINVAL);
}

TEST_F(CodecMgrFactoryTest, AllocTakesTheFirstFactoryThatMakesTheCodec)
{
    fakes_[0].offer("opus", 16000);
    fakes_[1].offer("opus", 16000);
    ASSERT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[0].base), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_codec_mgr_register_factory(&mgr_, &fakes_[1].base), PJ_SUCCESS);
    struct
    {
        const char *name;
        pj_status_t test0, alloc0, test1, alloc1;
        int from;                   /* the factory whose codec comes out, -1 none */
        pj_status_t want;
    } cases[] = {
        {"first_makes_it", PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS, 0, PJ_SUCCESS},
        {"first_refuses_info", PJMEDIA_CODEC_EUNSUP, PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS, 1,
         PJ_SUCCESS},
        {"first_alloc_fails", PJ_SUCCESS, PJ_ENOMEM, PJ_SUCCESS, PJ_SUCCESS, 1, PJ_SUCCESS},
        {"none_accepts", PJMEDIA_CODEC_EUNSUP, PJ_SUCCESS, PJMEDIA_CODEC_EUNSUP, PJ_SUCCESS, -1,
         PJMEDIA_CODEC_EUNSUP},
        {"none_allocates", PJ_SUCCESS, PJ_ENOMEM, PJ_SUCCESS, PJ_ENOMEM, -1,
         PJMEDIA_CODEC_EUNSUP},
    };
    // As with the parameters, a refusal or a failed allocation passes the request on to the next
    // fake. When both fail to allocate, the result is PJMEDIA_CODEC_EUNSUP and not their
    // PJ_ENOMEM.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fakes_[0].test_status = c.test0;
        fakes_[0].alloc_status = c.alloc0;
        fakes_[1].test_status = c.test1;
        fakes_[1].alloc_status = c.alloc1;
        pjmedia_codec_info info = audio_info("opus", 16000);
        pjmedia_codec stale;
        // Points at a real object first, so a null afterwards proves that the call cleared it.
        pjmedia_codec *codec = &stale;
        EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(&mgr_, &info, &codec), c.want);
        if (c.from < 0) {
            EXPECT_EQ(codec, nullptr) << "the output is cleared";
            // No codec was made, so there is nothing to give back.
            continue;
        }
        // Each fake hands out its own single codec object, so the address shows which of them
        // served the request.
        ASSERT_EQ(codec, &fakes_[c.from].codec);
        // Taken afresh in each case, because the counter keeps the releases of earlier cases.
        const int deallocs = fakes_[c.from].deallocs;
        EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(&mgr_, codec), PJ_SUCCESS);
        EXPECT_EQ(fakes_[c.from].deallocs, deallocs + 1);
    }
    pjmedia_codec_info info = audio_info("opus", 16000);
    pjmedia_codec *codec = nullptr;
    EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(nullptr, &info, &codec), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(&mgr_, nullptr, &codec), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(&mgr_, &info, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(&mgr_, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(nullptr, &fakes_[0].codec), PJ_EINVAL);
}

} // namespace
