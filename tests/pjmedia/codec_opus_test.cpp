#include "codec_opus_fixture.h"
#include "ko_fail_pool.h"

#include <pjmedia/codec_opus.h>
#include <pjmedia/endpoint.h>

#include <pj/errno.h>

namespace {

pj_pool_t *no_pool(pj_pool_factory *, const char *, pj_size_t, pj_size_t)
{
    return nullptr;
}

using CodecOpusTest = ko_test::OpusEndptTest;

TEST_F(CodecOpusTest, RegistersOncePerProcessAndDeinitGivesThePoolBack)
{
    const pj_size_t before = cp_.used_count;
    ASSERT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(cp_.used_count, before + 1);
    EXPECT_EQ(log_.count("pjmedia_codec_opus_init success"), 1u);

    /* A later call, even without an endpoint, finds it registered. */
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_codec_opus_init(nullptr), PJ_SUCCESS);
    EXPECT_EQ(cp_.used_count, before + 1);
    EXPECT_EQ(log_.count("pjmedia_codec_opus_init success"), 1u);

    ASSERT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(cp_.used_count, before);
    EXPECT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);

    /* Registering again after a deinit works. */
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_codec_opus_is_registered());
}

TEST_F(CodecOpusTest, FailuresLeaveNothingBehindAndAllowALaterTry)
{
    EXPECT_EQ(pjmedia_codec_opus_init(nullptr), PJ_EINVAL);

    const pj_size_t before = cp_.used_count;
    auto saved = cp_.factory.create_pool;
    cp_.factory.create_pool = &no_pool;
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_ENOMEM);
    cp_.factory.create_pool = saved;
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());

    /* An endpoint whose codec manager is gone. */
    pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt_);
    ASSERT_EQ(pjmedia_codec_mgr_destroy(mgr), PJ_SUCCESS);
    const pj_size_t without_mgr = cp_.used_count;
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_EINVALIDOP);
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(cp_.used_count, without_mgr);
    EXPECT_EQ(log_.count("pjmedia_codec_opus_init success"), 0u);

    /* Once it is back, the same endpoint registers. */
    ASSERT_EQ(pjmedia_codec_mgr_init(mgr, &cp_.factory), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    EXPECT_EQ(cp_.used_count, before + 1);
}

TEST(CodecOpusFailPool, AMutexThatCannotBeMadeReleasesThePool)
{
#ifndef NDEBUG
    GTEST_SKIP() << "the runtime asserts on a mutex it cannot allocate in debug builds";
#endif
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, KO_FAIL_POOL_NONE), PJ_SUCCESS);
    pjmedia_endpt *endpt = nullptr;
    ASSERT_EQ(pjmedia_endpt_create(&f.base, nullptr, 0, &endpt), PJ_SUCCESS);

    /* The next pool made is the factory's: it has room for nothing. */
    const unsigned live = f.live;
    f.limited = f.created;
    pj_status_t st = pjmedia_codec_opus_init(endpt);
    EXPECT_NE(st, PJ_SUCCESS);
    EXPECT_TRUE(f.refused) << "the factory's pool was not the one that ran out";
    EXPECT_EQ(f.live, live);
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());

    f.limited = KO_FAIL_POOL_NONE;
    EXPECT_EQ(pjmedia_codec_opus_init(endpt), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
    EXPECT_EQ(f.live, live);
    EXPECT_EQ(pjmedia_endpt_destroy(endpt), PJ_SUCCESS);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

} // namespace
