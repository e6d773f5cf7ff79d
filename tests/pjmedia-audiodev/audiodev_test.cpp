#include "ko_test.h"

#include <pjmedia-audiodev/audiodev.h>

#include <pj/errno.h>

#include <string>

namespace {

class AudSubsysTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_aud_subsys_get_pool_factory(), nullptr)
            << "the layer was left initialised";
    }
};

TEST_F(AudSubsysTest, InitialisationIsCountedAndRegistersTheTexts)
{
    ASSERT_EQ(pjmedia_aud_subsys_init(&cp_.factory), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_subsys_get_pool_factory(), &cp_.factory);

    char buf[96];
    pj_str_t s = pj_strerror(PJMEDIA_EAUD_NODEV, buf, sizeof(buf));
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen), "Found no audio devices (PJMEDIA_EAUD_NODEV)");

    /* A second user shares it; the first shutdown leaves it up. */
    pj_pool_factory other = cp_.factory;
    ASSERT_EQ(pjmedia_aud_subsys_init(&other), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_subsys_get_pool_factory(), &cp_.factory);
    EXPECT_EQ(pjmedia_aud_subsys_shutdown(), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_subsys_get_pool_factory(), &cp_.factory);
    EXPECT_EQ(pjmedia_aud_subsys_shutdown(), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_subsys_get_pool_factory(), nullptr);

    /* Initialised again after the last shutdown: the registration repeats
     * harmlessly. */
    ASSERT_EQ(pjmedia_aud_subsys_init(&cp_.factory), PJ_SUCCESS);
    EXPECT_FALSE(log_.contains("not registered"));
    EXPECT_EQ(pjmedia_aud_subsys_shutdown(), PJ_SUCCESS);
}

TEST_F(AudSubsysTest, UnbalancedCallsAreRefused)
{
    EXPECT_EQ(pjmedia_aud_subsys_init(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_aud_subsys_get_pool_factory(), nullptr) << "a refused init counts nothing";
    EXPECT_EQ(pjmedia_aud_subsys_shutdown(), PJMEDIA_EAUD_INIT);
}

} // namespace
