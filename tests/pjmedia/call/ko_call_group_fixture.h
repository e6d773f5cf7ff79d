/* The engine up with a fresh call group: the context and its group record
 * on a new call pool, the stream mutex held for the test, the simulated
 * audio machine for the call's sound port. Fixtures of the participant
 * tests derive from it and add what they need. */
#ifndef KO_CALL_GROUP_FIXTURE_H
#define KO_CALL_GROUP_FIXTURE_H

#include "ko_test.h"
#include "ko_test_call_audio.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>

#include <ko_os.h>

namespace ko_test {

class CallGroupTest : public EngineTest
{
protected:
    void SetUp() override
    {
        CallAudio::before_engine();
        EngineTest::SetUp();
        /* The group record reaches a leaving participant's audio through the
         * call media's hooks. */
        ASSERT_EQ(ko_call_media_install_hooks(), PJ_SUCCESS);
        ko_call_voip_shutdown_for_test();
        ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
        ctx_ = ko_call_get_ctx();
        ASSERT_NE(ctx_, nullptr);
        group_ = ctx_->group;
        ASSERT_NE(group_, nullptr);
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        ko_call_group_reset(group_);
        call_pool_ = pool("call", 4000, 4000);
        ASSERT_EQ(ko_call_group_init(group_, call_pool_, ctx_), PJ_SUCCESS);
        ASSERT_EQ(call_audio_.install(), PJ_SUCCESS);
    }
    void TearDown() override
    {
        call_audio_.uninstall(ctx_);
        (void)ko_mutex_unlock(ko_call_stream_mutex());
        ko_call_voip_shutdown_for_test();
        EngineTest::TearDown();
    }

    ko_call_ctx_t *ctx_ = nullptr;
    ko_call_group_t *group_ = nullptr;
    pj_pool_t *call_pool_ = nullptr;
    CallAudio call_audio_;
};

} // namespace ko_test

#endif
