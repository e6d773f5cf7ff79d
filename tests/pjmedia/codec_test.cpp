#include "ko_test.h"

#include <pjmedia/codec.h>

#include <pj/errno.h>
#include <pj/os.h>

#include <cstring>

namespace {

/* A factory that refuses every pool. */
pj_pool_t *no_pool(pj_pool_factory *, const char *, pj_size_t, pj_size_t)
{
    return nullptr;
}

class CodecMgrTest : public ko_test::EngineTest
{
};

TEST_F(CodecMgrTest, InitCreatesPoolAndMutexAndDestroyGivesThemBack)
{
    pjmedia_codec_mgr mgr;
    std::memset(&mgr, 0x5a, sizeof(mgr));
    const pj_size_t before = cp_.used_count;
    ASSERT_EQ(pjmedia_codec_mgr_init(&mgr, &cp_.factory), PJ_SUCCESS);
    EXPECT_EQ(mgr.pf, &cp_.factory);
    ASSERT_NE(mgr.pool, nullptr);
    ASSERT_NE(mgr.mutex, nullptr);
    EXPECT_EQ(cp_.used_count, before + 1);
    /* The mutex is recursive: the codec factories call back into it. */
    EXPECT_EQ(pj_mutex_lock(mgr.mutex), PJ_SUCCESS);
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

    pj_pool_factory refusing = cp_.factory;
    refusing.create_pool = &no_pool;
    std::memset(&mgr, 0x5a, sizeof(mgr));
    EXPECT_EQ(pjmedia_codec_mgr_init(&mgr, &refusing), PJ_ENOMEM);
    EXPECT_EQ(mgr.pool, nullptr);
    EXPECT_EQ(mgr.mutex, nullptr) << "zeroed before anything was made";
}

} // namespace
