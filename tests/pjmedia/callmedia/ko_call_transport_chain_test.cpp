/* The call's transport chain: built once over the relay transport, with the
 * shaper the parameters ask for, and left unbuilt (for a later try) when a
 * step fails. */
#include "ko_test.h"
#include "ko_test_endpt.h"

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/callmedia/ko_call_transport_chain.h>
#include <pjmedia/event.h>
#include <pjmedia/params/ko_voip_params_defaults.h>
#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/ratecontrol/ko_bwe.h>
#include <pjmedia/transport/ko_traffic_shaper.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/transport/ko_transport_srtp.h>
#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>

#include <memory>

namespace {

// Runs prepare_call_transport on a bare call context and checks what it leaves there: an SRTP
// transport, a splitter as the active transport and, if the parameters call for one, a traffic
// shaper. The fixture supplies the parameters, the pool and the relay transport that the chain is
// built on. Tests change the parameters before the build, then inspect the context, the captured
// log, the key frame counter or the splitter's statistics. A test that builds more than once must
// first destroy the splitter, clear the chain's pointers and destroy the shaper.
class CallTransportChainTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        pj_log_set_level(6);
        // Value-initialised, so the splitter pointer starts out null and TearDown can tell whether
        // a chain was built.
        ctx_ = std::make_unique<ko_call_ctx_t>();
        ko_voip_opus_defaults_t opus = {9, 1, 0, 77, 0, 0, 1, 0, 24000, 32000};
        ASSERT_EQ(ko_voip_params_fill_defaults(pool(), &ctx_->voip_params, &opus, nullptr),
                  PJ_SUCCESS);
        ctx_->call_pool = pool();
        ASSERT_EQ(ko_test::make_p2p_transport(&ctx_->transport_p2p, ctx_.get()), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // A test may end without a chain. The splitter goes first, then the shaper, and the relay
        // transport under them last.
        if (ctx_->splitter)
            EXPECT_EQ(ctx_->splitter->op->destroy(ctx_->splitter), PJ_SUCCESS);
        destroy_traffic_shaper(ctx_.get());
        EXPECT_EQ(ko_transport_p2p_destroy(ctx_->transport_p2p), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    std::unique_ptr<ko_call_ctx_t> ctx_;
};

TEST_F(CallTransportChainTest, TheChainIsBuiltOnceWithTheSplitterActiveLast)
{
    ctx_->voip_params.traffic_shaper.enable = 0;
    ctx_->voip_params.bwe.bwe_impl = 0;
    // Cleared so that the messages matched below can only come from this call.
    log_.clear();
    ASSERT_EQ(prepare_call_transport(ctx_.get()), PJ_SUCCESS);
    ASSERT_NE(ctx_->splitter, nullptr);
    EXPECT_EQ(ctx_->active_transport, ctx_->splitter);
    EXPECT_EQ(ctx_->splitter->type, KO_TRANSPORT_TYPE_SPLITTER);
    ASSERT_NE(ctx_->transport_srtp, nullptr);
    EXPECT_EQ(ctx_->transport_srtp->type, KO_TRANSPORT_TYPE_SRTP);
    EXPECT_EQ(ctx_->traffic_shaper, nullptr) << "neither enabled nor the bucket estimator";
    EXPECT_TRUE(log_.contains("prepare_call_transport Enter"));
    EXPECT_TRUE(log_.contains("transport_srtp_create done, crypto suite: 'AES_CM_128_HMAC_SHA1_32'"));
    EXPECT_TRUE(log_.contains("prepare_call_transport Exit"));

    /* A second caller finds the chain in place. */
    pjmedia_transport *const splitter = ctx_->splitter;
    // With the log emptied again, a missing SRTP creation message shows that the second call did
    // not repeat that step.
    log_.clear();
    ASSERT_EQ(prepare_call_transport(ctx_.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->splitter, splitter);
    EXPECT_FALSE(log_.contains("transport_srtp_create done"));
}

TEST_F(CallTransportChainTest, TheShaperComesWithItsParameterOrTheBucketEstimator)
{
    struct
    {
        pj_int32_t enable, bwe_impl;
        // Either condition is enough: 0/3 gets a shaper with the enable flag off, while 0/5 gets
        // none, so a nonzero bwe_impl alone does not bring one.
        bool shaper;
    } const rows[] = {{1, 0, true}, {0, 3, true}, {1, 3, true}, {0, 5, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.enable << "/" << r.bwe_impl);
        ctx_->voip_params.traffic_shaper.enable = r.enable;
        ctx_->voip_params.bwe.bwe_impl = r.bwe_impl;
        ASSERT_EQ(prepare_call_transport(ctx_.get()), PJ_SUCCESS);
        EXPECT_EQ(ctx_->traffic_shaper != nullptr, r.shaper);
        EXPECT_EQ(ctx_->splitter->op->destroy(ctx_->splitter), PJ_SUCCESS);
        // Destroying the splitter does not clear the context's pointers. Left set, they would make
        // the next row find a chain in place, and after the last row TearDown would destroy the
        // same splitter twice.
        ctx_->splitter = ctx_->active_transport = ctx_->transport_srtp = nullptr;
        destroy_traffic_shaper(ctx_.get());
        EXPECT_EQ(ctx_->traffic_shaper, nullptr);
    }
}

TEST_F(CallTransportChainTest, TheShapersKeyFrameRequestsReachTheCallUntilItIsDestroyed)
{
    pjmedia_event_mgr *mgr = pjmedia_event_mgr_instance();
    // Stays null when an event manager already exists, so the test destroys only one it created
    // itself.
    pjmedia_event_mgr *own = nullptr;
    if (!mgr) {
        ASSERT_EQ(pjmedia_event_mgr_create(pool(), 0, &own), PJ_SUCCESS);
        mgr = pjmedia_event_mgr_instance();
        ASSERT_EQ(mgr, own);
    }
    ctx_->voip_params.traffic_shaper.enable = 1;
    ASSERT_EQ(prepare_call_transport(ctx_.get()), PJ_SUCCESS);
    ASSERT_NE(ctx_->traffic_shaper, nullptr);
    pjmedia_event ev;
    pjmedia_event_init(&ev, PJMEDIA_EVENT_KEYFRAME_REQUESTED, nullptr, ctx_->traffic_shaper);
    // Flags of 0 deliver the event within the call rather than queueing it, so the counter can be
    // read straight away.
    ASSERT_EQ(pjmedia_event_publish(mgr, ctx_->traffic_shaper, &ev, 0), PJ_SUCCESS);
    EXPECT_EQ(ko_call_shaper_keyframe_requests(ctx_.get()), 1u);

    /* Pausing and resuming reach the shaper; without one they do nothing. */
    EXPECT_EQ(ko_call_shaper_pause(ctx_.get(), PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(ko_call_shaper_resume(ctx_.get()), PJ_SUCCESS);

    // destroy_traffic_shaper nulls the context's pointer, so the address is kept to publish under
    // the same publisher afterwards.
    void *const old = ctx_->traffic_shaper;
    EXPECT_EQ(ctx_->splitter->op->destroy(ctx_->splitter), PJ_SUCCESS);
    ctx_->splitter = ctx_->active_transport = ctx_->transport_srtp = nullptr;
    destroy_traffic_shaper(ctx_.get());
    ASSERT_EQ(pjmedia_event_publish(mgr, old, &ev, 0), PJ_SUCCESS);
    // The counter outlives the shaper. A subscription still in place would have raised it to 2.
    EXPECT_EQ(ko_call_shaper_keyframe_requests(ctx_.get()), 1u) << "unsubscribed";
    EXPECT_EQ(ko_call_shaper_pause(ctx_.get(), PJ_TRUE), PJ_SUCCESS);
    if (own)
        EXPECT_EQ(pjmedia_event_mgr_destroy(own), PJ_SUCCESS);
}

TEST_F(CallTransportChainTest, WithoutARelayTransportNothingIsBuilt)
{
    // Set aside and put back, because both the later build and TearDown need it.
    pjmedia_transport *const tp = ctx_->transport_p2p;
    ctx_->transport_p2p = nullptr;
    EXPECT_EQ(prepare_call_transport(ctx_.get()), PJ_EINVALIDOP);
    EXPECT_EQ(ctx_->active_transport, nullptr);
    EXPECT_EQ(ctx_->transport_srtp, nullptr);
    ctx_->transport_p2p = tp;
    // A null context is a bad argument, whereas a context lacking its relay transport is a bad
    // state, hence the two different codes.
    EXPECT_EQ(prepare_call_transport(nullptr), PJ_EINVAL);
    /* The next try builds it. */
    EXPECT_EQ(prepare_call_transport(ctx_.get()), PJ_SUCCESS);
    EXPECT_NE(ctx_->active_transport, nullptr);
}

/* A sender estimator that counts the packets it is shown. */
struct CountingSender
{
    // Must stay the first member: on_rtp_sent receives a pointer to it and casts that back to the
    // whole struct.
    sender_bwe_t head;
    int sent;
};

const sender_bwe_ops kCountingOps = {
    .get_combined_bwe = [](sender_bwe_t *) -> pj_uint32_t { return 250000; },
    .on_rtp_sent = [](sender_bwe_t *s, const void *, pj_size_t) -> pj_status_t {
        ++reinterpret_cast<CountingSender *>(s)->sent;
        return PJ_SUCCESS;
    },
};

/* The splitter's estimator hooks go through the wrappers: every sent packet
 * is shown to the sender estimator and samples its combined estimate; one
 * without a table, or with the slot empty, adds nothing and breaks nothing. */
TEST_F(CallTransportChainTest, SentPacketsReachTheSenderEstimatorThroughItsTable)
{
    ctx_->voip_params.traffic_shaper.enable = 0;
    ctx_->voip_params.bwe.bwe_impl = 0;
    ASSERT_EQ(prepare_call_transport(ctx_.get()), PJ_SUCCESS);
    pjmedia_transport *sp = ctx_->splitter;

    vid_rc_params_t rc{};
    ko_bwe_t *tfrc = nullptr;
    // The estimator starts at 400000, which is the sample its row expects, even though it has no
    // on_rtp_sent to call.
    ASSERT_EQ(tfrc_sender_bwe_create(pool(), &rc, 400000, &tfrc, 0), PJ_SUCCESS);
    CountingSender counting = {{&kCountingOps}, 0};
    sender_bwe_t no_table = {nullptr};
    struct
    {
        const char *name;
        sender_bwe_t *sender;
        // Expected growth of window_bwe_sum from one packet.
        pj_uint64_t sample;
    } const rows[] = {
        {"recording", &counting.head, 250000},
        {"least form, on_rtp_sent empty", ko_bwe_sender(tfrc), 400000},
        {"no table", &no_table, 0},
    };
    // A minimal RTP packet: 0x80 is version 2 with no padding, extension or CSRC entries, and 96
    // is a dynamic payload type with the marker bit clear. The remaining bytes are zero.
    pj_uint8_t pkt[40] = {0x80, 96};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(sp->op->set_sender_bwe(sp, r.sender), PJ_SUCCESS);
        // The sum can already hold samples from earlier rows, so each row compares the difference
        // across its own single send. The send's result is ignored, since only the estimator hooks
        // matter here.
        transport_splitter_tx_stats_t before, after;
        ASSERT_EQ(transport_splitter_get_tx_stats(sp, &before), PJ_SUCCESS);
        (void)sp->op->send_rtp2(sp, pkt, sizeof(pkt), 0, TRANSPORT_SPLITTER_TOKEN_PTR(0));
        ASSERT_EQ(transport_splitter_get_tx_stats(sp, &after), PJ_SUCCESS);
        EXPECT_EQ(after.window_bwe_sum - before.window_bwe_sum, r.sample);
    }
    // Only the first row installs this sender, so one call in total is right.
    EXPECT_EQ(counting.sent, 1);
    // The senders include locals of this test, so the splitter must let go of them before TearDown
    // destroys it.
    ASSERT_EQ(sp->op->set_sender_bwe(sp, nullptr), PJ_SUCCESS);
}

} // namespace
