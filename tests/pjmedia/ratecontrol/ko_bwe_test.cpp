#include "ko_test.h"

#include <pjmedia/ratecontrol/ko_bwe.h>

#include <pj/errno.h>

namespace {

class KoBweTest : public ko_test::EngineTest
{
};

TEST_F(KoBweTest, EstimatorsKeepTheirSettingsAndDieOnce)
{
    voip_bwe_params_t settings{};
    settings.webrtc.bwe_mode = 4;
    settings.bwe_impl = 5;

    ko_bwe_t *remote = webrtc_bwe_create(pool(), 96000, 6000, &settings);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->kind, KO_BWE_KIND_REMOTE);
    EXPECT_EQ(remote->clock_rate, 96000u);
    EXPECT_EQ(remote->settings.webrtc.bwe_mode, 4);

    ko_bwe_t *local = webrtc_bwe_local_create(pool(), 7000, &settings);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->min_bps, 7000);
    EXPECT_EQ(local->settings.webrtc.bwe_mode, 2);     /* mode 4 is taken as 2 */

    vid_rc_params_t rc{};
    ko_bwe_t *sender = nullptr;
    ASSERT_EQ(tfrc_sender_bwe_create(pool(), &rc, 300000, &sender, 1), PJ_SUCCESS);
    EXPECT_EQ(sender->estimate_bps, 300000);
    EXPECT_EQ(sender->stream_index, 1);
    int controller = 0;
    EXPECT_EQ(sender_bwe_set_fast_ramp_controller(sender, &controller), PJ_SUCCESS);
    EXPECT_EQ(sender->fast_ramp_controller, &controller);
    EXPECT_EQ(sender_bwe_set_fast_ramp_controller(remote, &controller), PJ_EINVAL);
    EXPECT_EQ(sender_bwe_set_fast_ramp_controller(nullptr, &controller), PJ_EINVAL);

    for (ko_bwe_t *b : {remote, local}) {
        EXPECT_EQ(b->op->reset(b), PJ_SUCCESS);
        EXPECT_EQ(b->reset_count, 1u);
        EXPECT_EQ(webrtc_bwe_destroy(b), PJ_SUCCESS);
        EXPECT_EQ(webrtc_bwe_destroy(b), PJ_EINVAL);
    }
    EXPECT_EQ(tfrc_sender_bwe_destroy(sender), PJ_SUCCESS);
    EXPECT_EQ(tfrc_sender_bwe_create(pool(), nullptr, 1, &sender, 0), PJ_EINVAL);
    EXPECT_EQ(webrtc_bwe_create(pool(), 8000, 1, nullptr), nullptr);
}

}  // namespace
