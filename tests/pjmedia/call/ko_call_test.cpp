/*
 * Exercises the life cycle of the process-wide call engine: bringing it up, failing a chosen step
 * and retrying, and the callback, pool, entry, lock and thread rules around it. Tests steer
 * ko_call_voip_init through hooks for faults, clock and entropy, which have to be set before the
 * init they are meant to affect. They then read the result through the engine's getters, the
 * captured log and the lock checker's recorded anomaly. Since the engine and the hooks are global,
 * the fixture shuts the engine down on both sides of a test and clears the hooks after it.
 */
#include "ko_test.h"

#include <pjmedia/call/ko_call.h>
#include "ko_call_bitrate.h"
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/call/ko_call_params_defaults.h>
#include <pjmedia/call/ko_call_state.h>

#include <pj/errno.h>
#include <pj/rand.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using ko_test::EngineTest;

/* The engine is process-wide: every test starts from an engine that was
 * never initialised and leaves it so. */
class KoCallTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Brings the getters back to null even if earlier code in this process initialised the
        // engine.
        ko_call_voip_shutdown_for_test();
    }
    void TearDown() override
    {
        // A hook outlives the test that set it, and a leftover fault hook would make a later init
        // fail. Null selects the default behaviour again.
        ko_call_set_init_fault_hook(nullptr);
        ko_call_set_entropy_func(nullptr);
        ko_call_set_clock(nullptr);
        // Comes before the log check, because destroying the factories is what could log the
        // unreleased-pool line, and before the base teardown, while log_ is still usable.
        ko_call_voip_shutdown_for_test();
        /* Teardown in the wrong order would have the caching factories
         * sweep up pools still in use. */
        EXPECT_EQ(log_.count("Pool is not released by application"), 0u);
        EngineTest::TearDown();
    }

    // Gives access to used_count, the number of pools taken from the factory and not yet returned.
    // Call it only while the engine is up, as the factory getter returns null otherwise.
    static pj_caching_pool *engine_cp()
    {
        /* The factory is the caching pool's first member. */
        return reinterpret_cast<pj_caching_pool *>(ko_call_get_pool_factory());
    }
};

/* A failure injected at one step. */
std::atomic<int> g_fail_step{0};
// PJ_ENOMEM is 70007, the number that ends the expected log lines in kFaultCases.
constexpr pj_status_t kInjected = PJ_ENOMEM;

// Runs as the init fault hook: PJ_SUCCESS lets the step go on, another status makes it fail.
// g_fail_step keeps its value from test to test, so removing the hook is what ends the injection.
pj_status_t fail_at(ko_call_init_step step)
{
    return (int)step == g_fail_step.load() ? kInjected : PJ_SUCCESS;
}

TEST_F(KoCallTest, InitBuildsTheEngineObjects)
{
    EXPECT_EQ(ko_call_get_ctx(), nullptr);
    ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
    ASSERT_TRUE(ko_call_is_initialised());

    ko_call_ctx_t *ctx = ko_call_get_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->call_state, 0);
    ASSERT_NE(ctx->group, nullptr);
    EXPECT_EQ(ctx->pool_factory, ko_call_get_pool_factory());
    EXPECT_EQ(ctx->endpt, ko_call_get_endpt());
    ASSERT_NE(ctx->endpt, nullptr);
    EXPECT_EQ(pjmedia_endpt_get_thread_count(ctx->endpt), 1u);
    ASSERT_NE(ko_call_get_event_mgr(), nullptr);
    // The engine's manager is also pjmedia's default instance, so code that asks pjmedia for one
    // reaches the same object.
    EXPECT_EQ(pjmedia_event_mgr_instance(), ko_call_get_event_mgr());
    ASSERT_NE(ko_call_get_message_buffer(), nullptr);

    ko_last_call_record_t *rec = ko_call_get_last_call_record();
    EXPECT_EQ(ctx->last_call_record, rec);
    // ko_call_network_medium_text prints 3 as None, whereas 0 would print as Undefined; a new
    // record therefore must not simply be zeroed.
    EXPECT_EQ(rec->self_network_medium, 3);
    EXPECT_EQ(rec->self_network_mtu, 0);

    struct MutexRow
    {
        ko_mutex_t *m;
        int level;
    } rows[] = {
        {ko_call_api_mutex(), KO_MUTEX_API},
        {ko_call_stream_mutex(), KO_MUTEX_STREAM},
        {ko_call_conf_mutex(), KO_MUTEX_CONF},
        {ko_call_call_info_mutex(), KO_MUTEX_CALL_INFO},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.level);
        ASSERT_NE(r.m, nullptr);
        // The priority is the rank the lock-order checker compares, so a mutex created with
        // another level would change which nestings are refused.
        EXPECT_EQ(r.m->priority, r.level);
        // Recursion lets one thread take the same mutex repeatedly, as the force-unlock test does
        // three times.
        EXPECT_TRUE(r.m->recursive);
    }

    /* The engine's texts are registered with the runtime. */
    char buf[80];
    pj_str_t s = pj_strerror(KO_CALL_ENOTACTIVE, buf, sizeof(buf));
    // The string is built from pointer and length because a pj_str_t need not end in a null
    // character.
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen), "ERROR: Call not active");
}

TEST_F(KoCallTest, SecondInitCreatesNothing)
{
    ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    ctx->call_state = 3;                /* a second init must not reset it */
    // A pool created by the second init and kept would raise this count, even if none of the
    // getters showed a new object.
    const pj_size_t pools = engine_cp()->used_count;
    pjmedia_endpt *endpt = ko_call_get_endpt();
    pjmedia_event_mgr *mgr = ko_call_get_event_mgr();
    MessageBuffer *mb = ko_call_get_message_buffer();
    ko_mutex_t *api = ko_call_api_mutex();
    // Drops the lines of the first init, so the emptiness check below covers the second one alone.
    log_.clear();

    EXPECT_EQ(ko_call_voip_init(), PJ_SUCCESS);
    EXPECT_EQ(ko_call_get_ctx(), ctx);
    EXPECT_EQ(ctx->call_state, 3);
    EXPECT_EQ(engine_cp()->used_count, pools);
    EXPECT_EQ(ko_call_get_endpt(), endpt);
    EXPECT_EQ(ko_call_get_event_mgr(), mgr);
    EXPECT_EQ(ko_call_get_message_buffer(), mb);
    EXPECT_EQ(ko_call_api_mutex(), api);
    EXPECT_TRUE(log_.lines().empty());
    // Puts the context back to idle before the teardown shuts the engine down.
    ctx->call_state = 0;
}

/* The engine's message buffer ages its entries on the engine clock. */
pj_uint64_t g_fake_stamp;
pj_uint64_t fake_stamp(void *) { return g_fake_stamp; }
// At 1000 ticks per second one stamp unit is one millisecond, so the test can add the age limit to
// the stamp directly.
pj_uint64_t fake_freq(void *) { return 1000; }
void fake_wall(void *, pj_time_val *tv)
{
    tv->sec = 0;
    tv->msec = 0;
}

TEST_F(KoCallTest, MessageBufferRunsOnTheEngineClock)
{
    ko_call_clock_t clk = {&fake_stamp, &fake_freq, &fake_wall, nullptr};
    // Set before the init, so the message buffer is created with the fake clock already in place.
    ko_call_set_clock(&clk);
    g_fake_stamp = 5000;
    ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
    MessageBuffer *mb = ko_call_get_message_buffer();
    ko_call_mute_t mute;
    ASSERT_EQ(ko_call_msg_init(&mute, sizeof(mute), kMessageTypeMute), PJ_SUCCESS);
    std::strcpy(mute.hdr.call_id, "clk");
    // The mute message starts with the common header and is passed as a generic message, with its
    // real size alongside.
    ASSERT_EQ(message_buffer_keep(mb, reinterpret_cast<ko_call_msg *>(&mute), sizeof(mute)),
              PJ_SUCCESS);
    // The limit is inclusive: an entry kept at 5000 survives at 5000 + MESSAGE_BUFFER_MAX_AGE_MS
    // and goes one millisecond later.
    g_fake_stamp += MESSAGE_BUFFER_MAX_AGE_MS;
    message_buffer_remove_old_entries(mb);
    EXPECT_EQ(mb->kept_count, 1u);
    g_fake_stamp += 1;
    message_buffer_remove_old_entries(mb);
    EXPECT_EQ(mb->kept_count, 0u);
}

// One row of the fault test: the init step to fail and the trace it must leave in the log.
struct FaultCase
{
    ko_call_init_step step;
    const char *log;            /* the error line the step logs, or "" */
};

const FaultCase kFaultCases[] = {
    {KO_CALL_INIT_STEP_SECURE_POOL, ""},
    {KO_CALL_INIT_STEP_CTX, ""},
    {KO_CALL_INIT_STEP_ENGINE_FACTORY, ""},
    {KO_CALL_INIT_STEP_INIT_POOL, ""},
    {KO_CALL_INIT_STEP_GROUP, "ko_call_group_create error: 70007"},
    {KO_CALL_INIT_STEP_API_MUTEX, "api mutex create error: 70007"},
    {KO_CALL_INIT_STEP_CALL_INFO_MUTEX, "call info mutex create error: 70007"},
    {KO_CALL_INIT_STEP_STREAM_MUTEX, "stream mutex create error: 70007"},
    {KO_CALL_INIT_STEP_CONF_MUTEX, "conf mutex create error: 70007"},
    {KO_CALL_INIT_STEP_STRERROR, ""},
    {KO_CALL_INIT_STEP_MEDIA, ""},
    {KO_CALL_INIT_STEP_EVENT_MGR, "pjmedia_event_mgr_create error: 70007"},
    {KO_CALL_INIT_STEP_MESSAGE_BUFFER, "message_buffer_create error: 70007"},
};

// Thirteen rows stand against a count of 14, so a step added to the enum stops the build until the
// table gets a row for it.
static_assert(sizeof(kFaultCases) / sizeof(kFaultCases[0]) == KO_CALL_INIT_STEP_COUNT - 1,
              "every step has a row");

// Inherits the shutdown on both sides of a test, so each row starts without an engine and cannot
// lean on what an earlier row built.
class KoCallInitFault : public KoCallTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(KoCallInitFault, FailedStepLeavesNothingAndTheRetrySucceeds)
{
    const FaultCase &c = GetParam();
    g_fail_step = c.step;
    ko_call_set_init_fault_hook(&fail_at);

    // The hook's status must come out of the init unchanged, not mapped to a general error.
    EXPECT_EQ(ko_call_voip_init(), kInjected);
    EXPECT_FALSE(ko_call_is_initialised());
    EXPECT_EQ(ko_call_get_ctx(), nullptr);
    EXPECT_EQ(ko_call_get_pool_factory(), nullptr);
    /* The event manager's thread is gone with it. */
    EXPECT_EQ(pjmedia_event_mgr_instance(), nullptr);
    // An empty text means only that no particular line is required; the step may still log
    // something.
    if (*c.log) {
        EXPECT_TRUE(log_.contains(c.log)) << c.log;
    }
    EXPECT_EQ(log_.count("Pool is not released by application"), 0u);

    /* The failed attempt freed the lock slots: recreating them records no
     * anomaly, and the engine comes up whole. */
    ko_call_set_init_fault_hook(nullptr);
    // The retry runs in the same process without a shutdown in between, so the failed attempt
    // itself has to have undone its earlier steps.
    ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
    EXPECT_EQ(take_anomaly(), 0);
    ASSERT_NE(ko_call_get_ctx(), nullptr);
    EXPECT_NE(ko_call_get_ctx()->group, nullptr);
    EXPECT_NE(ko_call_get_message_buffer(), nullptr);
    EXPECT_EQ(pjmedia_event_mgr_instance(), ko_call_get_event_mgr());
}

// Names each instance by its step number, such as step5. Test names have to be unique and made of
// letters and digits, which the log texts are not.
INSTANTIATE_TEST_SUITE_P(Steps, KoCallInitFault, ::testing::ValuesIn(kFaultCases),
                         [](const auto &i) { return "step" + std::to_string(i.param.step); });

/* Entropy handed out by the test. */
std::atomic<pj_uint32_t> g_seed{0};
// Puts the seed in the first bytes and zeroes the rest, so the outcome is predictable whatever
// length is asked for; a request shorter than four bytes gets only part of the seed.
pj_status_t fixed_entropy(void *buf, pj_size_t len)
{
    pj_uint32_t v = g_seed.load();
    std::memset(buf, 0, len);
    std::memcpy(buf, &v, len < sizeof(v) ? len : sizeof(v));
    return PJ_SUCCESS;
}
// The wrapped system error must reach the caller of the init as it is.
pj_status_t no_entropy(void *, pj_size_t) { return PJ_RETURN_OS_ERROR(38); }

TEST_F(KoCallTest, RandomGeneratorIsSeededFromTheEntropySource)
{
    ko_call_set_entropy_func(&fixed_entropy);
    // Two seeds are tried, so a generator seeded with some constant could not pass both rounds.
    for (pj_uint32_t seed : {0x1234567u, 0x89abcdefu}) {
        SCOPED_TRACE(seed);
        pj_srand(seed);
        const int expected = pj_rand();
        // Moves the generator off the expected sequence; without this the match below could come
        // from the earlier pj_srand rather than from the init.
        pj_srand(seed ^ 0xffffu);       /* something else in between */
        g_seed = seed;
        ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
        // Has to be the first draw after the init. It also shows that the init takes no number
        // itself once it has seeded.
        EXPECT_EQ(pj_rand(), expected);
        // With the engine still up, the next round's init would return at once and not seed again.
        ko_call_voip_shutdown_for_test();
    }
}

TEST_F(KoCallTest, MissingEntropyFailsTheInitCleanly)
{
    ko_call_set_entropy_func(&no_entropy);
    EXPECT_EQ(ko_call_voip_init(), PJ_RETURN_OS_ERROR(38));
    EXPECT_FALSE(ko_call_is_initialised());
    EXPECT_TRUE(log_.contains("random seed error"));
    // Null brings back the default entropy source, and the init then succeeds after the failed
    // attempt.
    ko_call_set_entropy_func(nullptr);
    EXPECT_EQ(ko_call_voip_init(), PJ_SUCCESS);
}

/* ---- Callback slots ---- */

pj_status_t settings_a(voip_app_settings_t *, const char *, void *) { return 1; }
// The tests tell these stubs apart by address and do not look at what they return.
pj_status_t settings_b(voip_app_settings_t *, const char *, void *) { return 2; }
pj_status_t random_a(void *, pj_size_t, void *) { return 3; }
pj_status_t random_b(void *, pj_size_t, void *) { return 4; }
pj_status_t rates(pj_int32_t *, unsigned *, pj_int32_t) { return 0; }
pj_status_t xmpp(pj_pool_t *, const char *, const char *, struct xmpp_element *, void *)
{
    return 0;
}
int vcaps(struct video_codec_caps_t *) { return 0; }

TEST_F(KoCallTest, NullCryptoRecordIsRefused)
{
    EXPECT_EQ(ko_call_register_crypto_callbacks(nullptr), PJ_EINVAL);
}

TEST_F(KoCallTest, InitClearsOnlyTheCryptoSlots)
{
    int ud = 0;
    voip_crypto_callbacks_t crypto{};
    crypto.get_random_bytes = &random_a;
    crypto.user_data = &ud;
    ko_call_register_app_settings_callback(&settings_a, &ud);
    ASSERT_EQ(ko_call_register_crypto_callbacks(&crypto), PJ_SUCCESS);
    ko_call_register_audio_device_rate_callback(&rates);
    ko_call_register_signaling_xmpp_callback(&xmpp, 1, &ud);
    ko_call_register_video_codec_caps_callback(&vcaps);

    // Registration is allowed before the init, but crypto callbacks given that early are wiped
    // here, so a host has to register them afterwards. The other slots keep both function and user
    // data.
    ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);

    voip_crypto_callbacks_t got;
    ko_call_get_crypto_callbacks(&got);
    EXPECT_EQ(got.get_random_bytes, nullptr);
    EXPECT_EQ(got.user_data, nullptr);
    void *got_ud = nullptr;
    EXPECT_EQ(ko_call_get_app_settings_callback(&got_ud), &settings_a);
    EXPECT_EQ(got_ud, &ud);
    EXPECT_EQ(ko_call_get_audio_device_rate_callback(), &rates);
    int handover = 0;
    EXPECT_EQ(ko_call_get_signaling_xmpp_callback(&handover, &got_ud), &xmpp);
    EXPECT_EQ(handover, 1);
    EXPECT_EQ(got_ud, &ud);
    EXPECT_EQ(ko_call_get_video_codec_caps_callback(), &vcaps);

    /* Registered after the init, the crypto slots stay. */
    ASSERT_EQ(ko_call_register_crypto_callbacks(&crypto), PJ_SUCCESS);
    // This init finds the engine up and returns early, so it does not clear the crypto slots
    // again.
    ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
    ko_call_get_crypto_callbacks(&got);
    EXPECT_EQ(got.get_random_bytes, &random_a);
    EXPECT_EQ(got.user_data, &ud);
}

TEST_F(KoCallTest, RegisteringAgainReplacesEvenWithNull)
{
    int ud1 = 0, ud2 = 0;
    ko_call_register_app_settings_callback(&settings_a, &ud1);
    ko_call_register_app_settings_callback(&settings_b, &ud2);
    void *got_ud = nullptr;
    EXPECT_EQ(ko_call_get_app_settings_callback(&got_ud), &settings_b);
    EXPECT_EQ(got_ud, &ud2);

    voip_crypto_callbacks_t a{}, b{};
    a.get_random_bytes = &random_a;
    // A lambda without captures converts to the plain function pointer the slot needs.
    a.get_secure_ssrc = [](const char *, const char *, int, void *,
                           pj_uint32_t *) -> pj_status_t { return PJ_SUCCESS; };
    b.get_random_bytes = &random_b;       /* and no SSRC slot */
    ASSERT_EQ(ko_call_register_crypto_callbacks(&a), PJ_SUCCESS);
    ASSERT_EQ(ko_call_register_crypto_callbacks(&b), PJ_SUCCESS);
    voip_crypto_callbacks_t got;
    ko_call_get_crypto_callbacks(&got);
    EXPECT_EQ(got.get_random_bytes, &random_b);
    EXPECT_EQ(got.get_secure_ssrc, nullptr);    /* copied whole, not merged */

    ko_call_register_signaling_xmpp_callback(&xmpp, 1, &ud1);
    ko_call_register_signaling_xmpp_callback(nullptr, 0, nullptr);
    // Starts at 7 so that the 0 below proves the getter writes the value even when no callback is
    // set.
    int handover = 7;
    EXPECT_EQ(ko_call_get_signaling_xmpp_callback(&handover, &got_ud), nullptr);
    EXPECT_EQ(handover, 0);
    EXPECT_EQ(got_ud, nullptr);
}

/* ---- Pools ---- */

TEST_F(KoCallTest, CreateMemPoolNeedsAnOutPointer)
{
    EXPECT_EQ(ko_call_create_mem_pool(nullptr, "app", 512, 256), PJ_EINVAL);
}

// Creating a pool is a valid first call into the engine: it runs the init itself and then draws
// from the engine's factory.
TEST_F(KoCallTest, CreateMemPoolInitialisesTheEngineAndUsesItsFactory)
{
    pj_pool_t *p = nullptr;
    ASSERT_EQ(ko_call_create_mem_pool(&p, "app", 512, 256), PJ_SUCCESS);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(ko_call_is_initialised());
    EXPECT_EQ(p->factory, ko_call_get_pool_factory());
    EXPECT_TRUE(log_.contains("ko_call_create_mem_pool: app, 512, 256"));
    // The caller owns the pool. Left unreleased, it would still be in use when the teardown
    // destroys the factory.
    pj_pool_release(p);
}

TEST_F(KoCallTest, CreateMemPoolReturnsTheInitFailure)
{
    // Fails an init step and not the pool creation, to show that the init's status is passed on
    // and the out pointer stays null.
    g_fail_step = KO_CALL_INIT_STEP_MEDIA;
    ko_call_set_init_fault_hook(&fail_at);
    pj_pool_t *p = nullptr;
    EXPECT_EQ(ko_call_create_mem_pool(&p, "app", 512, 256), kInjected);
    EXPECT_EQ(p, nullptr);
}

/* ---- Entry discipline ---- */

TEST_F(KoCallTest, EntryBeforeInit)
{
    // The rows run in order against one engine: the third brings it up, which is why the same mode
    // fails in the first and succeeds in the fourth. Reordering them changes the expected results.
    struct Row
    {
        ko_call_entry_init mode;
        pj_status_t status;
        bool initialised_after;
    } rows[] = {
        {KO_CALL_ENTRY_REQUIRE_INIT, KO_CALL_ENOTINIT, false},
        {KO_CALL_ENTRY_NO_INIT, PJ_SUCCESS, false},
        {KO_CALL_ENTRY_DO_INIT, PJ_SUCCESS, true},
        {KO_CALL_ENTRY_REQUIRE_INIT, PJ_SUCCESS, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mode);
        EXPECT_EQ(ko_call_entry(r.mode), r.status);
        EXPECT_EQ(ko_call_is_initialised() != 0, r.initialised_after);
    }
    char buf[64];
    pj_str_t s = pj_strerror(KO_CALL_ENOTINIT, buf, sizeof(buf));
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen), "ERROR: voip stack not initialized");
}

TEST_F(KoCallTest, EntryReturnsTheInitFailure)
{
    g_fail_step = KO_CALL_INIT_STEP_GROUP;
    ko_call_set_init_fault_hook(&fail_at);
    EXPECT_EQ(ko_call_entry(KO_CALL_ENTRY_DO_INIT), kInjected);
    // The failed init left no engine, so this mode reports its own code and not the injected one.
    EXPECT_EQ(ko_call_entry(KO_CALL_ENTRY_REQUIRE_INIT), KO_CALL_ENOTINIT);
}

TEST_F(KoCallTest, CallActiveCheck)
{
    // A call is active when its state is not 0 and its ending flag is 0; state 6 alone passes,
    // while state 6 with the flag set does not.
    struct Row
    {
        pj_int32_t state;
        pj_uint32_t ending;
        pj_status_t status;
    } rows[] = {
        {0, 0, KO_CALL_ENOTACTIVE},         /* None */
        {1, 0, PJ_SUCCESS},                 /* Calling */
        {6, 0, PJ_SUCCESS},                 /* CallActive */
        {6, 1, KO_CALL_ENOTACTIVE},         /* being torn down */
        {0, 1, KO_CALL_ENOTACTIVE},
    };
    EXPECT_EQ(ko_call_check_call_active(nullptr), KO_CALL_ENOTACTIVE);
    // The check reads only the context it is given, so a zeroed one made here serves without an
    // init.
    auto ctx = std::make_unique<ko_call_ctx_t>();
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.state << "/" << r.ending);
        ctx->call_state = r.state;
        ctx->call_ending = r.ending;
        EXPECT_EQ(ko_call_check_call_active(ctx.get()), r.status);
    }
}

TEST_F(KoCallTest, LockSetTakesTheOrderWhateverTheBits)
{
    ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
    const unsigned all = KO_CALL_LOCK_CALL_INFO | KO_CALL_LOCK_CONF | KO_CALL_LOCK_STREAM |
                         KO_CALL_LOCK_API;
    // The bits only choose the mutexes; the order of locking is fixed inside. A wrong order would
    // be refused and leave a count of 0 instead of 1.
    ko_call_lock_set(all);
    for (ko_mutex_t *m : {ko_call_api_mutex(), ko_call_stream_mutex(), ko_call_conf_mutex(),
                          ko_call_call_info_mutex()})
        EXPECT_EQ(m->lock_count, 1);
    ko_call_unlock_set(all);
    EXPECT_EQ(take_anomaly(), 0);
    for (ko_mutex_t *m : {ko_call_api_mutex(), ko_call_stream_mutex(), ko_call_conf_mutex(),
                          ko_call_call_info_mutex()})
        EXPECT_EQ(m->lock_count, 0);

    /* The call-info mutex ranks above the others: the checker refuses the
     * api mutex under it. */
    ko_call_lock_call_info_mutex();
    // The refused lock returns without taking the mutex, so no unlock of the api mutex may follow.
    ko_call_lock_api_mutex();
    EXPECT_EQ(ko_call_api_mutex()->lock_count, 0);
    ko_call_unlock_call_info_mutex();
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_LOCK_ORDER);
}

TEST_F(KoCallTest, ForceUnlockReleasesEveryHoldOfTheApiMutex)
{
    ko_call_force_unlock_api_mutex();          /* before init: nothing to do */
    ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
    ko_call_force_unlock_api_mutex();          /* not held: nothing recorded */
    EXPECT_EQ(take_anomaly(), 0);
    ko_call_lock_api_mutex();
    ko_call_lock_api_mutex();
    ko_call_lock_api_mutex();
    // One call undoes all three holds and clears the owner. Unlike the call on a free mutex, it
    // records an anomaly, because the mutex was still held.
    ko_call_force_unlock_api_mutex();
    EXPECT_EQ(ko_call_api_mutex()->lock_count, 0);
    EXPECT_EQ(ko_call_api_mutex()->owner, nullptr);
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_STILL_HELD);
}

TEST_F(KoCallTest, ThreadEnteringTwiceIsRegisteredOnce)
{
    ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
    // The count belongs to the process, so the test compares against its value now and not against
    // a fixed number.
    const int before = ko_call_external_thread_count();
    pj_status_t first = -1, second = -1;
    // A new thread is needed because it starts out unregistered. Its entry call registers it, and
    // the explicit registration then succeeds without counting it again.
    std::thread t([&] {
        first = ko_call_entry(KO_CALL_ENTRY_REQUIRE_INIT);
        second = register_external_thread();
    });
    t.join();
    EXPECT_EQ(first, PJ_SUCCESS);
    EXPECT_EQ(second, PJ_SUCCESS);
    // Read after the join, so the count is not lowered when a registered thread ends.
    EXPECT_EQ(ko_call_external_thread_count(), before + 1);
    EXPECT_EQ(log_.count("Number of external threads now: " + std::to_string(before + 1)),
              1u);
}

TEST_F(KoCallTest, ParameterDefaultsInitialiseTheEngine)
{
    auto p = std::make_unique<voip_params_t>();
    ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p.get(), nullptr), PJ_SUCCESS);
    EXPECT_TRUE(ko_call_is_initialised());
    EXPECT_EQ(p->aec.offset, 100);

    // Without the shutdown the engine would still be up, and the second call would never reach the
    // failing step.
    ko_call_voip_shutdown_for_test();
    g_fail_step = KO_CALL_INIT_STEP_EVENT_MGR;
    ko_call_set_init_fault_hook(&fail_at);
    // The defaults function hands the init's failure on to its caller.
    EXPECT_EQ(ko_call_init_voip_params_defaults(pool(), p.get(), nullptr), kInjected);
}

} // namespace
