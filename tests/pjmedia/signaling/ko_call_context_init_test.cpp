/*
 * Checks how a call context is prepared for a new call: it is zeroed except for a few links, then
 * given a pool, a random id, default values and the application's settings. The tests call the
 * init function on a fixture context and compare fields before and after, including failures at
 * different stages. The order of the stages matters, since a late failure leaves a context that is
 * already zeroed.
 */
#include "ko_call_end_fixture.h"

#include <pjmedia/endpoint.h>
#include <pjmedia/params/ko_voip_params_store.h>

#include <pj/errno.h>

#include <cctype>

namespace {

using ko_test::CallEndTest;

// Adds nothing to the base fixture; it only gives these tests a suite name of their own.
class ContextInitTest : public CallEndTest
{
};

TEST_F(ContextInitTest, NewCallGetsItsInitialValues)
{
    ASSERT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), PJ_SUCCESS);

    EXPECT_STREQ(ctx_->call_id, KO_END_TEST_CALL_ID);
    // The random id is 32 hexadecimal digits, the text form of 16 bytes.
    ASSERT_EQ(std::strlen(ctx_->call_random_id), 32u);
    for (char c : std::string(ctx_->call_random_id))
        EXPECT_TRUE(std::isxdigit((unsigned char)c)) << ctx_->call_random_id;

    ASSERT_NE(ctx_->call_pool, nullptr);
    EXPECT_STREQ(pj_pool_getobjname(ctx_->call_pool), "call");
    // Group, parameter store and context share one pool, so their allocations live exactly as long
    // as the call's pool does.
    EXPECT_EQ(ctx_->group->pool, ctx_->call_pool);
    EXPECT_EQ(ctx_->group->call_ctx, ctx_);
    EXPECT_EQ(ko_call_group_get_allocated_count(ctx_->group), 2u);
    EXPECT_EQ(ctx_->voip_params_store.pool, ctx_->call_pool);

    EXPECT_EQ(ctx_->call_state, kCallStateNone);
    // The values from here on are mostly not zero, so they show that defaults are set after the
    // zeroing and not wiped by it.
    EXPECT_EQ(ctx_->negotiated_audio_sampling_rates, 3);
    EXPECT_EQ(ctx_->call_result, kCallResultMissed);
    EXPECT_EQ(ctx_->call_term_reason, 1);
    EXPECT_EQ(ctx_->call_setup_error_type, 1);
    EXPECT_EQ(ctx_->network_medium, KO_CALL_NETWORK_NONE);
    EXPECT_EQ(ctx_->audio_route, 2);
    EXPECT_EQ(ctx_->network_mtu, 1480);
    EXPECT_EQ(ctx_->keygen_version, 2);
    EXPECT_EQ(ctx_->relay_af, 2);
    EXPECT_EQ(ctx_->relay_transaction_id, -1);
    EXPECT_EQ(ctx_->group_call_segment_idx, -1);
    EXPECT_EQ(ctx_->field_stats_segment_count, -1);
    EXPECT_FLOAT_EQ(ctx_->self_battery_level, -1.0f);
    EXPECT_FLOAT_EQ(ctx_->peer_battery_level, -1.0f);
    EXPECT_EQ(ctx_->vpx_supported, 1);
    EXPECT_EQ(ko_call_group_get_offer_transaction_id(ctx_->group), -1);

    /* The defaults reached the live parameters. */
    EXPECT_EQ(ctx_->voip_params.encoder.frame_length_ms, 20);

    // The application is asked once per init and is told which call it is for.
    EXPECT_EQ(settings_.calls, 1);
    EXPECT_EQ(settings_.call_id, KO_END_TEST_CALL_ID);
    EXPECT_EQ(ctx_->settings_loaded, 1);
    EXPECT_STREQ(ctx_->self_device_jid_text, KO_END_TEST_SELF);
    ASSERT_NE(ctx_->self_jid, nullptr);
    EXPECT_EQ(std::string(ko_call_jid_get_str(ctx_->self_jid)->ptr), "100" KO_END_TEST_USER_SERVER);
    EXPECT_NE(pjmedia_voip_capabilities_get_self(), nullptr);
    EXPECT_NE(pjmedia_endpt_get_thread(ctx_->endpt, 0), nullptr);
}

TEST_F(ContextInitTest, RefusesWhatItCannotSetUp)
{
    EXPECT_EQ(init_call_context(nullptr, KO_END_TEST_CALL_ID), PJ_EBUG);

    ko_call_group_t *group = ctx_->group;
    ctx_->group = nullptr;
    // The group is checked before anything is zeroed, and its absence gives PJ_EBUG, unlike the
    // missing call id below.
    EXPECT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), PJ_EBUG);
    ctx_->group = group;

    /* The context is already zeroed when the call id is found missing. */
    ctx_->call_state = kCallStateCallActive;
    EXPECT_EQ(init_call_context(ctx_, nullptr), PJ_EINVAL);
    EXPECT_EQ(ctx_->call_state, kCallStateNone);
    EXPECT_EQ(ctx_->group, group);
    // None of these refusals gets as far as asking the application for settings.
    EXPECT_EQ(settings_.calls, 0);
}

TEST_F(ContextInitTest, SettingsCallbackDecides)
{
    ko_call_register_app_settings_callback(nullptr, nullptr);
    // With no callback registered the init fails instead of going on with defaults, and the loaded
    // flag stays 0.
    EXPECT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), PJ_ENOTFOUND);
    EXPECT_EQ(ctx_->settings_loaded, 0);

    ko_call_register_app_settings_callback(&settings_cb, &settings_);
    settings_.status = 4242;
    // An error from the callback is returned unchanged; 4242 is simply a value that is easy to
    // recognise.
    EXPECT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), 4242);
    EXPECT_EQ(settings_.calls, 1);
    EXPECT_EQ(ctx_->settings_loaded, 0);
    EXPECT_STREQ(ctx_->self_device_jid_text, "");
}

TEST_F(ContextInitTest, SelfJidWithoutTerminatorIsReadWithinItsField)
{
    // Fills the whole field and leaves no room for a terminator.
    settings_.self_jid = std::string(KO_CALL_JID_TEXT_SIZE, 'a');
    ASSERT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), PJ_SUCCESS);
    EXPECT_EQ(std::strlen(ctx_->self_device_jid_text), (size_t)KO_CALL_JID_TEXT_SIZE - 1);
    // The text is cut to the field size minus one and gives no usable JID. Init still succeeds, so
    // users of self_jid must expect null.
    EXPECT_EQ(ctx_->self_jid, nullptr);
}

TEST_F(ContextInitTest, ZeroingKeepsTheGroupAndTheEngineLinks)
{
    ko_call_group_t *group = ctx_->group;
    pj_pool_factory *factory = ctx_->pool_factory;
    pjmedia_endpt *endpt = ctx_->endpt;
    struct ko_last_call_record_t *last = ctx_->last_call_record;
    // If this were null, the later comparison would also hold for a link that had been wiped.
    ASSERT_NE(last, nullptr);

    // These values stand for a previous call, and each of them must be gone after the init.
    ctx_->call_state = kCallStateCallActive;
    ctx_->call_ending = 1;
    ctx_->is_caller = 1;
    ctx_->video_enabled = 1;
    std::strcpy(ctx_->peer_jid_text, "old" KO_END_TEST_USER_SERVER);
    group->invite_count = 3;

    ASSERT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), PJ_SUCCESS);
    EXPECT_EQ(ctx_->group, group);
    EXPECT_EQ(ctx_->pool_factory, factory);
    EXPECT_EQ(ctx_->endpt, endpt);
    EXPECT_EQ(ctx_->last_call_record, last);
    EXPECT_EQ(ctx_->call_state, kCallStateNone);
    EXPECT_EQ(ctx_->call_ending, 0u);
    EXPECT_EQ(ctx_->is_caller, 0u);
    EXPECT_EQ(ctx_->video_enabled, 0u);
    EXPECT_STREQ(ctx_->peer_jid_text, "");
    // The group object survives, but its contents are reset along with the context.
    EXPECT_EQ(group->invite_count, 0);
}

TEST_F(ContextInitTest, SecondInitOfTheSameCallStartsAfresh)
{
    ASSERT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), PJ_SUCCESS);
    ctx_->is_caller = 1;
    std::strcpy(ctx_->peer_jid_text, KO_END_TEST_PEER);
    // Fills the group with two participants, so the count of 0 after the second init shows a real
    // reset.
    ASSERT_EQ(call_create_participants_one_to_one(ctx_, KO_END_TEST_PEER, nullptr, PJ_FALSE),
              PJ_SUCCESS);
    ASSERT_EQ(ko_call_group_get_participant_count(ctx_->group), 2u);
    // Copied into a string, because the second init overwrites the buffer in the context.
    const std::string first_random = ctx_->call_random_id;
    pj_pool_t *first_pool = ctx_->call_pool;

    ASSERT_EQ(init_call_context(ctx_, KO_END_TEST_CALL_ID), PJ_SUCCESS);
    EXPECT_STREQ(ctx_->call_id, KO_END_TEST_CALL_ID);
    EXPECT_NE(ctx_->call_pool, first_pool);
    EXPECT_EQ(ctx_->group->pool, ctx_->call_pool);
    EXPECT_EQ(ko_call_group_get_participant_count(ctx_->group), 0u);
    EXPECT_EQ(ko_call_group_get_self_participant(ctx_->group), nullptr);
    EXPECT_NE(ctx_->call_random_id, first_random);
    EXPECT_EQ(settings_.calls, 2);
    // The second init replaces the pool pointer without releasing the earlier pool, so whoever
    // starts a call afresh must keep the old pointer and release it.
    pj_pool_release(first_pool);
}

} // namespace
