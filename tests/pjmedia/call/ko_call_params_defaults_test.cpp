/*
 * Checks how default VoIP parameters are filled from the codec manager and how the registry of
 * parsed parameter documents follows the call in progress. The fixture shuts the engine down and
 * destroys the registry before and after a test, so state from one cannot shape the next. One test
 * fills a record through the engine, one passes in a manager that fails, and the last parses
 * documents under many call ids and watches which of them stay.
 */
#include "ko_test.h"

#include <pj/errno.h>
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_params_defaults.h>
#include <pjmedia/codec.h>
#include <pjmedia/params/ko_voip_params_registry.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using ko_test::EngineTest;

/* Each test starts from an engine never initialised and leaves it so. */
class KoCallParamsTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ko_call_voip_shutdown_for_test();
        /* A registry left by another test would keep the engine from
         * making its own. */
        destroy_voip_params_registry();
    }
    void TearDown() override
    {
        ko_call_voip_shutdown_for_test();
        destroy_voip_params_registry();
        EngineTest::TearDown();
    }

    // The registry keeps the document whose call id stands in this field. The write is bounded by
    // the field's size and made under the call info mutex.
    static void set_current_call(const char *id)
    {
        ko_call_ctx_t *ctx = ko_call_get_ctx();
        ko_call_lock_call_info_mutex();
        std::snprintf(ctx->call_id, sizeof(ctx->call_id), "%s", id);
        ko_call_unlock_call_info_mutex();
    }
};

TEST_F(KoCallParamsTest, DefaultsTakeOpusFromTheCodecManager)
{
    auto p = std::make_unique<voip_params_t>();
    ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p.get(), nullptr), PJ_SUCCESS);
    EXPECT_EQ(p->encoder.encoder_complexity, 1);
    EXPECT_EQ(p->encoder.enable_cbr, 0);
    EXPECT_EQ(p->encoder.enable_fec, 1);
    EXPECT_EQ(p->encoder.max_cpu, 0u);
    EXPECT_EQ(p->decode.decoder_gain, 0);
    EXPECT_EQ(p->decode.enable_fec, 1);
    EXPECT_EQ(p->decode.delay_fec, 1);
    EXPECT_EQ(p->decode.plc_type, 1);
    /* (25,000 + 32,000) / 2 of the 16 kHz row. */
    EXPECT_EQ(p->rate_control.audio.def.init_bitrate, 28500);

    const ko_voip_opus_defaults_t *opus = ko_voip_opus_defaults();
    ASSERT_NE(opus, nullptr);
    EXPECT_EQ(opus->avg_bps, 25000u);
    EXPECT_EQ(opus->max_bps, 32000u);
}

TEST_F(KoCallParamsTest, CodecManagerFailureIsLoggedReturnedAndLeavesTheRecord)
{
    // A zeroed manager gives PJ_EINVALIDOP, while a null one gives PJ_EINVAL further down.
    pjmedia_codec_mgr never_initialised;
    std::memset(&never_initialised, 0, sizeof(never_initialised));
    auto p = std::make_unique<voip_params_t>();
    // The 0x5a fill makes a write to the record visible to the memcmp below, even one that only
    // stores zeroes.
    std::memset(p.get(), 0x5a, sizeof(*p));
    auto before = std::make_unique<voip_params_t>(*p);

    log_.clear();
    EXPECT_EQ(ko_call_fill_voip_params_defaults(&never_initialised, pool(), p.get(), nullptr),
              PJ_EINVALIDOP);
    EXPECT_EQ(log_.count("Error: could not retrieve codec params"), 1u);
    EXPECT_EQ(std::memcmp(p.get(), before.get(), sizeof(*p)), 0);

    EXPECT_EQ(ko_call_fill_voip_params_defaults(nullptr, pool(), p.get(), nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_call_fill_voip_params_defaults(&never_initialised, pool(), nullptr, nullptr),
              PJ_EINVAL);
    ko_voip_opus_defaults_t opus;
    EXPECT_EQ(ko_call_get_opus_defaults(&never_initialised, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_call_get_opus_defaults(nullptr, &opus), PJ_EINVAL);
}

/* The engine's registry keeps the current call's document however many
 * other calls' texts arrive, and lets it go once the call is over. */
TEST_F(KoCallParamsTest, EngineRegistryKeepsTheCurrentCall)
{
    ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
    auto p = std::make_unique<voip_params_t>();
    ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p.get(), nullptr), PJ_SUCCESS);
    pj_pool_t *call_pool = pool("call");

    set_current_call("current-call");
    parse_voip_params(call_pool, "current-call", "{}", p.get());
    // Each new text pushes out the one before it but not the current call's, so the registry ends
    // with two entries: current-call and other-19.
    for (int i = 0; i < 20; ++i) {
        std::string id = "other-" + std::to_string(i);
        parse_voip_params(call_pool, id.c_str(), "{}", p.get());
        ASSERT_TRUE(voip_params_registry_has_call(id.c_str()));
    }
    EXPECT_TRUE(voip_params_registry_has_call("current-call"));
    EXPECT_EQ(voip_params_registry_size(), 2u);

    set_current_call("");
    log_.clear();
    // Changing the id dropped nothing by itself, as the log is cleared after it. This parse does
    // the work: current-call and other-19 go, next-call stays, and the size falls from 2 to 1.
    parse_voip_params(call_pool, "next-call", "{}", p.get());
    EXPECT_FALSE(voip_params_registry_has_call("current-call"));
    EXPECT_EQ(log_.count("dropping voip params of call current-call"), 1u);
    EXPECT_EQ(voip_params_registry_size(), 1u);
}

} // namespace
