/*
 * Checks how a call switches its live parameter record between the stored audio and video sets,
 * and what the rest of the engine is told on the way. A fixture builds a bare call context whose
 * subsystems are replaced by a table of hooks, and the hooks write what they receive into a
 * recorder reached through the context. A typical test stores an edited copy of the default set,
 * runs the switch, then reads the status, the live record, the recorder and the log. Storing has
 * to come before running, and a run wipes the earlier recordings but keeps the answers the hooks
 * were told to give. Table rows share one context, so the loops set again whatever an earlier row
 * may have changed.
 */
#include "ko_test.h"

#include <pj/errno.h>
#include <pj/sock.h>
#include <pj/string.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/call/ko_call_params_defaults.h>
#include <pjmedia/params/ko_voip_params_switch.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ko_test::EngineTest;

/* Short names for the members the rules below act on. */
#define MEMBER_OF(fn, path) \
    auto fn(voip_params_t *p) { return &p->path; }

// Each accessor returns a pointer whose type is deduced from the member, so a rule can read and
// write it without naming its integer type. The checks cast the value to long long for the same
// reason: the comparison then does not depend on the member's width or sign.
MEMBER_OF(enable_ssrc_demux_of, enable_ssrc_demux)
MEMBER_OF(rtp_config_ext_type_of, rtp_config_ext_type)
MEMBER_OF(vid_init_bitrate_of, rate_control.video.def.init_bitrate)
MEMBER_OF(equalize_packet_sizes_of, rate_control.video.def.encoder_param.equalize_packet_sizes)
MEMBER_OF(min_packets_per_frame_of, rate_control.video.def.encoder_param.min_packets_per_frame)
MEMBER_OF(min_fragmentation_size_of,
            rate_control.video.def.encoder_param.min_fragmentation_size)
MEMBER_OF(enable_fast_ramp_feature_of,
            rate_control.video.def.strm_param.fr.enable_fast_ramp_feature)

/* What the hooks saw. */
struct Recorder
{
    // The first five members are the answers the hooks give, set by a test before the switch.
    // run() rebuilds the recorder from them by position, so a member added, removed or moved here
    // must be matched in that initialiser.
    bool transport = true;
    bool self = true;
    bool data_saver = false;
    pj_uint16_t af_answer = 0;
    pj_status_t pipeline_status = PJ_SUCCESS;

    // From here on the members are results and go back to these defaults at each run(). Only hooks
    // that push their name can be found by count() and index(); the others leave a value or a
    // counter instead.
    std::vector<std::string> calls;
    pj_int32_t af_ip_config = -1;
    pj_sockaddr af_rte{};
    // Counted apart from the address, because a call with a null address and no call at all would
    // otherwise look alike.
    int rte_calls = 0;
    bool rte_cleared = false;
    pj_sockaddr rte{};
    // Starts with all bits set, so that a recorded 0 proves the hook was called with 0.
    pj_uint32_t precise_mask = ~0u;
    pj_int32_t allow_alt = -1;
    ko_voip_init_bwe_settings_t init_bwe{};
    ko_voip_one_side_bwe_settings_t one_side{};
    const voip_params_t *delay_based = nullptr;
    // Indexed directly by the slot the hook receives, so only slots 0 and 1 fit; the same holds
    // for the two-element arrays below.
    int vid_set[2] = {};
    const vid_rc_params_t *vid_set_block = nullptr;
    int vid_reset[2] = {};
    pj_pool_t *vid_reset_pool = nullptr;
    const vid_rc_params_t *non_dyn_block = nullptr;
    // -1 marks a stream the hook was not called for, which keeps it apart from a recorded interval
    // of 0 or a recorded false.
    pj_int32_t psnr[2] = {-1, -1};
    int fmt[2] = {-1, -1};
    int count(const std::string &name) const
    {
        int n = 0;
        for (const auto &c : calls)
            n += c == name;
        return n;
    }
    /* Position of the first call of name, -1 without one. */
    int index(const std::string &name) const
    {
        // Only the first occurrence counts. When the result is the right-hand side of a less-than
        // check, a missing name gives -1 and the check fails.
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == name)
                return (int)i;
        return -1;
    }
};

// Works only for a context whose switch_hooks_data points to a Recorder, as SetUp() arranges. The
// hooks have no other state, so one constant table serves all the tests.
Recorder &rec(ko_call_ctx_t *ctx)
{
    return *static_cast<Recorder *>(ctx->switch_hooks_data);
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointers of
// the table. The designated initialisers have to follow the order in which the struct declares its
// members.
const ko_voip_params_switch_hooks kHooks = {
    .transport_present =
        [](ko_call_ctx_t *c) -> pj_bool_t {
            rec(c).calls.push_back("transport_present");
            return rec(c).transport;
        },
    .transport_select_af =
        [](ko_call_ctx_t *c, pj_int32_t ip_config, const pj_sockaddr *rte) -> pj_uint16_t {
            rec(c).calls.push_back("transport_select_af");
            rec(c).af_ip_config = ip_config;
            // The address is copied, so a test can compare it after the switch has returned. The
            // pointer is dereferenced unchecked: this hook needs a real address, unlike
            // transport_set_rte_addr below.
            rec(c).af_rte = *rte;
            return rec(c).af_answer;
        },
    .transport_set_rte_addr =
        [](ko_call_ctx_t *c, const pj_sockaddr *rte) {
            ++rec(c).rte_calls;
            // A null address is a valid argument and means the address is cleared; rte then keeps
            // its default, so tests look at rte_cleared before comparing rte.
            rec(c).rte_cleared = rte == nullptr;
            if (rte)
                rec(c).rte = *rte;
        },
    .transport_set_precise_rx_mask =
        [](ko_call_ctx_t *c, pj_uint32_t mask) { rec(c).precise_mask = mask; },
    .transport_set_user_allow_alt_network =
        [](ko_call_ctx_t *c, pj_int32_t allow) { rec(c).allow_alt = allow; },
    .transport_configure_init_bwe =
        [](ko_call_ctx_t *c, const ko_voip_init_bwe_settings_t *s) {
            rec(c).calls.push_back("init_bwe");
            // Copied by value, since the settings need not outlive the hook call. The parameter
            // blocks further down are kept as pointers instead, because there the tests check
            // which block was passed.
            rec(c).init_bwe = *s;
        },
    .transport_configure_one_side_bwe =
        [](ko_call_ctx_t *c, const ko_voip_one_side_bwe_settings_t *s) {
            rec(c).calls.push_back("one_side_bwe");
            rec(c).one_side = *s;
        },
    .apply_delay_based_bwe_settings =
        [](ko_call_ctx_t *c, const voip_params_t *p) { rec(c).delay_based = p; },
    .mobile_data_saver = [](ko_call_ctx_t *c) -> pj_bool_t { return rec(c).data_saver; },
    .capabilities_set =
        [](ko_call_ctx_t *c, voip_params_t *) { rec(c).calls.push_back("capabilities_set"); },
    .capabilities_reset =
        [](ko_call_ctx_t *c, voip_params_t *) { rec(c).calls.push_back("capabilities_reset"); },
    .self_participant_present =
        [](ko_call_ctx_t *c) -> pj_bool_t {
            rec(c).calls.push_back("self_participant_present");
            return rec(c).self;
        },
    .vid_rate_control_set_params =
        [](ko_call_ctx_t *c, unsigned slot, const vid_rc_params_t *b) {
            ++rec(c).vid_set[slot];
            rec(c).vid_set_block = b;
        },
    .vid_rate_control_reset_dyn_rules =
        [](ko_call_ctx_t *c, unsigned slot, pj_pool_t *pool, const vid_rc_params_t *) {
            ++rec(c).vid_reset[slot];
            rec(c).vid_reset_pool = pool;
        },
    .vid_quality_manager_update_config =
        [](ko_call_ctx_t *c, const voip_params_t *) { rec(c).calls.push_back("quality"); },
    .vid_stream_update_non_dyn_codec_params =
        [](ko_call_ctx_t *c, const vid_rc_params_t *b) { rec(c).non_dyn_block = b; },
    .capture_port_set_scaling_psnr_interval =
        [](ko_call_ctx_t *c, unsigned stream, pj_int32_t frames) { rec(c).psnr[stream] = frames; },
    .capture_port_enable_render_fmt_update =
        [](ko_call_ctx_t *c, unsigned stream, pj_bool_t on) { rec(c).fmt[stream] = on; },
    .configure_audio_pipeline_sampling_rates =
        [](ko_call_ctx_t *c) -> pj_status_t {
            rec(c).calls.push_back("pipeline");
            // The one hook here whose status can make the switch fail; a test sets pipeline_status
            // before run() to provoke that.
            return rec(c).pipeline_status;
        },
};

constexpr int kAudio = VOIP_PARAMS_TYPE_AUDIO;
constexpr int kVideo = VOIP_PARAMS_TYPE_VIDEO;

// Common ground for the switch tests: a context with a parameter store, the recording hooks and a
// default set that store() copies and edits.
class VoipParamsSwitchTest : public EngineTest
{
protected:
    void SetUp() override
    {
        // The base class has to go first, as the pool and the caching factory used below come from
        // it.
        EngineTest::SetUp();
        call_pool_ = pool("call", 8000, 8000);
        ASSERT_NE(call_pool_, nullptr);
        // make_unique value-initialises the context, so what is not set below starts as zero or
        // null: no endpoint, no known device rates and no set in use.
        ctx_ = std::make_unique<ko_call_ctx_t>();
        ctx_->call_pool = call_pool_;
        ctx_->pool_factory = &cp_.factory;
        // The store gets the call pool here and holds on to it itself, so a test can later take
        // the pool away from the context and still store sets.
        init_voip_params_store(&ctx_->voip_params_store, call_pool_);
        ctx_->switch_hooks = &kHooks;
        ctx_->switch_hooks_data = &rec_;
        // All four low bits are set, so that narrowing by a set's audio caps has something to
        // remove.
        ctx_->negotiated_audio_sampling_rates = 0xF;
        base_ = std::make_unique<voip_params_t>();
        // Built once per test. Tests that need another starting point edit base_ before calling
        // store().
        ASSERT_EQ(ko_call_init_voip_params_defaults(call_pool_, base_.get(), nullptr),
                  PJ_SUCCESS);
    }

    /* Stores (with force) the base set of type, changed by edit. */
    void store(int type, const std::function<void(voip_params_t *)> &edit = {})
    {
        // The edit works on a copy, so one row's change does not reach the sets stored after it.
        auto p = std::make_unique<voip_params_t>(*base_);
        if (edit)
            edit(p.get());
        // Forcing lets a loop store the same type again and again. A failed assertion here returns
        // from store() only, and the calling test goes on.
        ASSERT_EQ(store_raw_voip_params_by_type(&ctx_->voip_params_store, type, p.get(),
                                                PJ_TRUE),
                  PJ_SUCCESS);
    }

    // Force defaults to true because most tests switch to the same type repeatedly, which is
    // refused with PJ_EEXISTS otherwise. The flags ra and rv default to null, which asks for no
    // audio or video re-creation flag.
    pj_status_t run(int type, pj_bool_t force = PJ_TRUE, pj_int32_t *ra = nullptr,
                    pj_int32_t *rv = nullptr)
    {
        // Clears the previous run's results but carries the five configured answers over. The
        // assignment happens in place, so the pointer to rec_ held by the context stays valid.
        rec_ = Recorder{rec_.transport, rec_.self, rec_.data_saver, rec_.af_answer,
                        rec_.pipeline_status};
        return update_voip_params_in_use(ctx_.get(), type, force, ra, rv);
    }

    // The record the switch fills in and adjusts, as opposed to the raw sets in the store. It is
    // the same object for the whole test, so its address can be compared with what a hook
    // received.
    voip_params_t &live() { return ctx_->voip_params; }

    pj_pool_t *call_pool_ = nullptr;
    std::unique_ptr<ko_call_ctx_t> ctx_;
    std::unique_ptr<voip_params_t> base_;
    Recorder rec_;
};

/* ---------------------------------------------------------- refusals */

struct RefusalCase
{
    // One refused switch: the state it starts from, the expected status, and whether the live
    // record had already been overwritten at that point.
    const char *name;
    pj_int32_t in_use;
    int type;
    pj_bool_t force;
    bool transport, self, stored;
    pj_status_t status;
    // Null when the row expects no particular message; the log check is then skipped.
    const char *log;
    bool live_replaced;     /* refusals after the copy roll nothing back */
};

// The rows also fix the order of the checks. Force lifts the same-type refusal but not the missing
// transport, and the self participant is looked at after the stored set was copied, which is why
// that row alone expects a replaced live record.
const RefusalCase kRefusals[] = {
    {"same_type_without_force", 1, kAudio, PJ_FALSE, true, true, true, PJ_EEXISTS,
     "update_voip_params_in_use target settings audio already applied", false},
    {"no_transport", 0, kAudio, PJ_FALSE, false, true, true, PJ_EBUG,
     "update_voip_params_in_use, transport_p2p is not initialized", false},
    {"no_transport_even_forced", 1, kAudio, PJ_TRUE, false, true, true, PJ_EBUG,
     "update_voip_params_in_use, transport_p2p is not initialized", false},
    {"no_raw_set", 0, kVideo, PJ_FALSE, true, true, false, PJ_EIGNORED,
     "update_voip_params_in_use, target settings video doesn't exist", false},
    {"no_self_participant", 0, kVideo, PJ_FALSE, true, false, true, PJ_EBUG, nullptr, true},
};

TEST_F(VoipParamsSwitchTest, RefusalsReturnTheirCodeAndLeaveTheMarker)
{
    for (const RefusalCase &c : kRefusals) {
        SCOPED_TRACE(c.name);
        // Starts with an empty store for each row; otherwise the row without a raw set would find
        // the video set of an earlier one.
        init_voip_params_store(&ctx_->voip_params_store, call_pool_);
        if (c.stored)
            store(c.type, [](voip_params_t *p) { p->rate_control.audio.def.init_bitrate = 777; });
        // The live value is -1 and the stored one 777, so the value read afterwards tells whether
        // the copy took place.
        live().rate_control.audio.def.init_bitrate = -1;
        ctx_->voip_params_in_use = c.in_use;
        rec_.transport = c.transport;
        rec_.self = c.self;
        log_.clear();

        EXPECT_EQ(run(c.type, c.force), c.status);
        if (c.log) {
            EXPECT_EQ(log_.count(c.log), 1u);
        }
        EXPECT_EQ(ctx_->voip_params_in_use, c.in_use);
        EXPECT_EQ(live().rate_control.audio.def.init_bitrate, c.live_replaced ? 777 : -1);
        // The dump belongs to a completed switch, so it must be absent even where the live record
        // was replaced.
        EXPECT_EQ(log_.count("Configured voip params"), 0u);
    }
}

TEST_F(VoipParamsSwitchTest, WithoutContextOrHooksNothingRuns)
{
    // A null context is an invalid argument, while a context without hooks is reported like one
    // without transport.
    EXPECT_EQ(update_voip_params_in_use(nullptr, kAudio, PJ_TRUE, nullptr, nullptr), PJ_EINVAL);
    store(kAudio);
    ctx_->switch_hooks = nullptr;   /* no hooks: no transport to switch for */
    EXPECT_EQ(apply_voip_params_in_use(ctx_.get(), kAudio, PJ_TRUE), PJ_EBUG);
    EXPECT_EQ(ctx_->voip_params_in_use, KO_VOIP_PARAMS_IN_USE_NONE);
}

TEST_F(VoipParamsSwitchTest, SecondSwitchToTheSameTypeNeedsForce)
{
    store(kAudio);
    store(kVideo);
    // Four switches follow: none to audio passes, audio to audio is refused, the same with force
    // passes, and audio to video passes without force because the type differs.
    EXPECT_EQ(apply_voip_params_in_use(ctx_.get(), kAudio, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(log_.count("switch voip params from none to audio, force=0"), 1u);
    EXPECT_EQ(ctx_->voip_params_in_use, KO_VOIP_PARAMS_IN_USE_AUDIO);
    EXPECT_EQ(apply_voip_params_in_use(ctx_.get(), kAudio, PJ_FALSE), PJ_EEXISTS);
    EXPECT_EQ(apply_voip_params_in_use(ctx_.get(), kAudio, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(log_.count("switch voip params from audio to audio, force=1"), 1u);
    EXPECT_EQ(apply_voip_params_in_use(ctx_.get(), kVideo, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(log_.count("switch voip params from audio to video, force=0"), 1u);
    EXPECT_EQ(ctx_->voip_params_in_use, KO_VOIP_PARAMS_IN_USE_VIDEO);
    // Four calls but three dumps, as the refused one writes none.
    EXPECT_EQ(log_.count("Configured voip params : _"), 3u) << "one dump per switch";
}

/* ---------------------------------------------------- runtime effects */

struct PaddingCase
{
    pj_uint32_t entropy;
    // From the rows, the mask is (entropy - 1) * 8: 4 gives 3 * 8 = 24 and 64 gives 63 * 8 = 504.
    // With 1 the mask is 0, so the flag is on but nothing is added.
    pj_size_t mask;         /* expected; the flag goes on with any entropy */
    bool clamped;
};

// 64 is the largest entropy taken as it is; 65 and the largest unsigned value both end at 504 and
// are logged as clamped.
const PaddingCase kPadding[] = {
    {0, 0x10, false},       /* untouched: the factory keeps what it had */
    {1, 0, false},
    {4, 24, false},
    {64, 504, false},
    {65, 504, true},
    {0xFFFFFFFFu, 504, true},
};

TEST_F(VoipParamsSwitchTest, PoolPaddingGoesOnTheEngineFactory)
{
    for (const PaddingCase &c : kPadding) {
        SCOPED_TRACE(c.entropy);
        // The policy belongs to the factory and outlives a switch, so both fields are put back for
        // each row. The odd start value 0x10 shows whether entropy 0 really leaves the mask alone.
        cp_.factory.policy.padding_mask = 0x10;
        cp_.factory.policy.flags &= ~PJ_POOL_FACTORY_RANDOM_PADDING;
        store(kAudio, [&](voip_params_t *p) { p->pool_padding_entropy = c.entropy; });
        log_.clear();
        ASSERT_EQ(run(kAudio), PJ_SUCCESS);
        EXPECT_EQ(cp_.factory.policy.padding_mask, c.mask);
        EXPECT_EQ((cp_.factory.policy.flags & PJ_POOL_FACTORY_RANDOM_PADDING) != 0,
                  c.entropy != 0);
        EXPECT_EQ(log_.count("pool_padding_entropy"), c.clamped ? 1u : 0u);
    }

    /* Pools of the factory are padded from now on. */
    pj_pool_t *p = pool("padded", 4000, 4000);
    // The last row left the mask at 504 in the factory, so 32 allocations can add at most 32 * 504
    // bytes. Many allocations are made because a single random padding may well be 0.
    for (int i = 0; i < 32; ++i)
        ASSERT_NE(pj_pool_alloc(p, 8), nullptr);
    EXPECT_GT(p->random_padding_total, 0u);
    EXPECT_LE(p->random_padding_total, 32u * 504u);
}

/* Holds the worker in no poll at all: the endpoint's workers are stopped
 * right after creation, so only the switch touches the events. */
int idle_poll(pj_ioqueue_t *, const pj_time_val *)
{
    // The short sleep keeps the worker from spinning until it is stopped; returning 0 reports no
    // handled events.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// Owns a media endpoint with one worker that is stopped at once, together with the process-wide
// poll function it needs. Only one should exist at a time, since the destructor resets that
// function for everybody.
class Endpoint
{
public:
    explicit Endpoint(pj_pool_factory *pf)
    {
        // Must come before the creation, because the worker starts inside it and would otherwise
        // poll with the default function.
        pjmedia_endpt_set_poll_func(&idle_poll);
        // An assertion that returns is not possible in a constructor, so a failure leaves e_ null
        // and the caller has to check get().
        EXPECT_EQ(pjmedia_endpt_create(pf, nullptr, 1, &e_), PJ_SUCCESS);
        if (e_) {
            EXPECT_EQ(pjmedia_endpt_stop_threads(e_), PJ_SUCCESS);
        }
    }
    ~Endpoint()
    {
        // The endpoint goes first and the poll function is reset afterwards, so the endpoint does
        // not outlive the function it was set up with.
        if (e_)
            pjmedia_endpt_destroy(e_);
        pjmedia_endpt_set_poll_func(nullptr);
    }
    // A copy would destroy the same endpoint twice.
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;
    pjmedia_endpt *get() const { return e_; }

private:
    pjmedia_endpt *e_ = nullptr;
};

TEST_F(VoipParamsSwitchTest, EndpointGetsPollTimeoutAndWorkerEvents)
{
    for (pj_int32_t events : {0, 1}) {
        SCOPED_TRACE(events);
        // A new endpoint for each pass, so the case with events starts without any, as the wait
        // before the switch confirms.
        Endpoint endpt(&cp_.factory);
        ASSERT_NE(endpt.get(), nullptr);
        ctx_->endpt = endpt.get();
        ASSERT_EQ(pjmedia_endpt_wait_worker_events(endpt.get(), 5), PJ_SUCCESS)
            << "no events before the switch";

        store(kVideo, [&](voip_params_t *p) {
            p->tp.enable_endpt_event_for_graceful_exit = events;
            p->tp.endpt_polling_timeout_msec = 123;
        });
        ASSERT_EQ(run(kVideo), PJ_SUCCESS);
        // The timeout is passed on in both passes, whether or not worker events were asked for.
        EXPECT_EQ(pjmedia_endpt_get_poll_timeout(endpt.get()), 123);
        /* An event exists now, and no worker is left to pulse it. */
        EXPECT_EQ(pjmedia_endpt_wait_worker_events(endpt.get(), 5),
                  events ? PJ_ETIMEDOUT : PJ_SUCCESS);
        // The endpoint is destroyed at the end of this pass, so the context must not keep pointing
        // to it.
        ctx_->endpt = nullptr;
    }
}

/* ------------------------------------------------- estimator choice */

struct EstimatorCase
{
    const char *name;
    int type;
    // What the stored set asks for; the pair below is what the live record must hold after the
    // switch.
    pj_int32_t impl_in, mode_in;
    pj_int32_t impl_out, mode_out;
    pj_int32_t reset_out;       /* 11: the audio variant, 22: the video one */
    bool packetised;
};

// Implementation 5 is kept for both call types and 3 for video only; 0, 1, 4 and an audio 3 end as
// 2. The mode becomes 0 for audio whatever was stored, while video replaces only an unset 0, by 4.
const EstimatorCase kEstimators[] = {
    {"audio_impl3_falls_back", kAudio, 3, 7, 2, 0, 11, true},
    {"video_impl3_stays", kVideo, 3, 0, 3, 4, 22, false},
    {"video_keeps_a_set_mode", kVideo, 5, 2, 5, 2, 22, false},
    {"audio_impl5_stays", kAudio, 5, 2, 5, 0, 11, false},
    {"video_impl1_becomes_2", kVideo, 1, 0, 2, 4, 22, false},
    {"audio_impl0_becomes_2", kAudio, 0, 0, 2, 0, 11, false},
    {"video_impl4_becomes_2", kVideo, 4, 3, 2, 3, 22, false},
};

TEST_F(VoipParamsSwitchTest, EstimatorChoiceByCallType)
{
    for (const EstimatorCase &c : kEstimators) {
        SCOPED_TRACE(c.name);
        store(c.type, [&](voip_params_t *p) {
            p->bwe.bwe_impl = c.impl_in;
            p->bwe.webrtc.bwe_mode = c.mode_in;
            // Two different markers, so the value in the live record shows which of the two
            // variants was taken.
            p->bwe.webrtc.reset_bwe_on_stream_active_for_audio_call = 11;
            p->bwe.webrtc.reset_bwe_on_stream_active_for_video_call = 22;
        });
        ASSERT_EQ(run(c.type), PJ_SUCCESS);
        EXPECT_EQ(live().bwe.bwe_impl, c.impl_out);
        EXPECT_EQ(live().bwe.webrtc.bwe_mode, c.mode_out);
        EXPECT_EQ(live().bwe.webrtc.reset_bwe_on_stream_active, c.reset_out);
    }
}

TEST_F(VoipParamsSwitchTest, AudioFallbackFromImpl3EvensVideoPackets)
{
    for (const EstimatorCase &c : kEstimators) {
        SCOPED_TRACE(c.name);
        store(c.type, [&](voip_params_t *p) {
            // The mode is left at its default here, because the packet rule depends on the call
            // type and the implementation. The three video members start at 0, so the 1, 2 and 200
            // expected for the one packetised row can only come from the switch.
            p->bwe.bwe_impl = c.impl_in;
            *equalize_packet_sizes_of(p) = 0;
            *min_packets_per_frame_of(p) = 0;
            *min_fragmentation_size_of(p) = 0;
        });
        ASSERT_EQ(run(c.type), PJ_SUCCESS);
        EXPECT_EQ((long long)*equalize_packet_sizes_of(&live()), c.packetised ? 1 : 0);
        EXPECT_EQ((long long)*min_packets_per_frame_of(&live()), c.packetised ? 2 : 0);
        EXPECT_EQ((long long)*min_fragmentation_size_of(&live()), c.packetised ? 200 : 0);
    }
}

struct InitBitrateCase
{
    pj_int32_t in;
    pj_int32_t out;
    bool probing;           /* for a video call with "enabled" off */
};

// A negative value is negated and asks for probing, then anything below 25000 becomes 128000. So
// -20000 turns into 20000 and on into 128000, while 25000 is kept. INT_MIN has no positive
// counterpart in 32 bits and ends at INT_MAX.
const InitBitrateCase kInitBitrates[] = {
    {-300000, 300000, true}, {-20000, 128000, true}, {20000, 128000, false},
    {24999, 128000, false},  {25000, 25000, false},  {INT_MIN, INT_MAX, true},
};

TEST_F(VoipParamsSwitchTest, VideoInitBitrateRules)
{
    for (const InitBitrateCase &c : kInitBitrates) {
        SCOPED_TRACE(c.in);
        store(kVideo, [&](voip_params_t *p) {
            *vid_init_bitrate_of(p) = c.in;
            // With the regular switch off, a negative bitrate is the one remaining reason for
            // probing to be enabled.
            p->init_bwe.enabled_for_video_call = 0;
        });
        ASSERT_EQ(run(kVideo), PJ_SUCCESS);
        EXPECT_EQ((long long)*vid_init_bitrate_of(&live()), c.out);
        EXPECT_EQ(rec_.init_bwe.enabled != 0, c.probing);
        EXPECT_EQ(rec_.init_bwe.video_call != 0, c.probing);
        /* The raw set keeps the negative value that asked for probing. */
        EXPECT_EQ((long long)*vid_init_bitrate_of(
                      get_raw_voip_params(&ctx_->voip_params_store, kVideo)),
                  c.in);
    }
}

struct ProbingCase
{
    const char *name;
    int type;
    // The three inputs from init_bwe; the line below holds the flags expected in the two settings
    // blocks the transport receives.
    pj_int32_t for_video_call, for_video_upgrade, one_side_mode;
    bool enabled, video_call, one_side_enabled;
};

// A video call looks at the video switch and an audio call at the upgrade switch, each ignoring
// the other. One-side probing needs its own mode on top of that, as the last row shows, and
// video_call is set only for a video call with probing enabled.
const ProbingCase kProbing[] = {
    {"video_call_enabled", kVideo, 1, 0, 1, true, true, true},
    {"video_call_only_upgrade_set", kVideo, 0, 1, 1, false, false, false},
    {"audio_call_upgrade_set", kAudio, 0, 1, 1, true, false, true},
    {"audio_call_only_video_set", kAudio, 1, 0, 1, false, false, false},
    {"audio_call_without_one_side_mode", kAudio, 0, 1, 0, true, false, false},
};

TEST_F(VoipParamsSwitchTest, ProbingSwitchesByCallType)
{
    for (const ProbingCase &c : kProbing) {
        SCOPED_TRACE(c.name);
        store(c.type, [&](voip_params_t *p) {
            p->init_bwe.enabled_for_video_call = c.for_video_call;
            p->init_bwe.enabled_for_video_upgrade = c.for_video_upgrade;
            p->init_bwe.enable_one_side_mode = c.one_side_mode;
            // Positive and above the 25000 limit, so the negative-bitrate rule cannot turn probing
            // on here.
            p->rate_control.video.def.init_bitrate = 300000;
        });
        ASSERT_EQ(run(c.type), PJ_SUCCESS);
        EXPECT_EQ(rec_.init_bwe.enabled != 0, c.enabled);
        EXPECT_EQ(rec_.init_bwe.video_call != 0, c.video_call);
        EXPECT_EQ(rec_.one_side.enabled != 0, c.one_side_enabled);
        EXPECT_EQ(rec_.one_side.video_call != 0, c.video_call);
    }
}

TEST_F(VoipParamsSwitchTest, ProbingSettingsComeFromInitBwe)
{
    store(kVideo, [](voip_params_t *p) {
        // Every number differs from the others, so two swapped members would show. The switches
        // are set to 1 and the clamp scheme to 7, to see it reduced to 0 or 1.
        voip_init_bwe_params_t &ib = p->init_bwe;
        ib.max_bitrate = 1001;
        ib.max_tx_rott_based_bitrate = 1002;
        ib.max_bytes = 1003;
        ib.delay_ms = 1004;
        ib.stop_probing_after_call_start = 1;
        ib.bwe_clamp_scheme_after_call_start = 7;
        ib.max_iterations = 1005;
        // These three fractions are exact in binary, so the checks below can compare floats for
        // equality.
        ib.additional_iter_threshold = 0.25f;
        ib.byte_multiplier_per_iter = 1.5f;
        ib.bitrate_multiplier_per_iter = 2.5f;
        ib.need_higher_estimate_each_iter = 1;
        ib.probing_pkt_size = 1006;
        ib.probing_req_timeout_ms = 1007;
        ib.probing_res_timeout_ms = 1008;
        ib.init_secondary_video_stream_bitrate = 1009;
        ib.cap_estimated_bitrate = 1;
        ib.enable_peer_bwe_based_clamping = 1;
        ib.enable_hist_based = 1;
        ib.max_hist_init_bitrate = 1010;
    });
    ASSERT_EQ(run(kVideo), PJ_SUCCESS);
    const ko_voip_init_bwe_settings_t &s = rec_.init_bwe;
    EXPECT_EQ(s.max_bitrate, 1001u);
    EXPECT_EQ(s.max_tx_rott_based_bitrate, 1002u);
    EXPECT_EQ(s.max_bytes, 1003u);
    EXPECT_EQ(s.delay_ms, 1004u);
    EXPECT_EQ(s.stop_probing_after_call_start, 1);
    EXPECT_EQ(s.bwe_clamp_scheme_after_call_start, 1) << "as 0 or 1";
    EXPECT_EQ(s.max_iterations, 1005);
    EXPECT_EQ(s.additional_iter_threshold, 0.25f);
    EXPECT_EQ(s.byte_multiplier_per_iter, 1.5f);
    EXPECT_EQ(s.bitrate_multiplier_per_iter, 2.5f);
    EXPECT_EQ(s.need_higher_estimate_each_iter, 1);
    const ko_voip_one_side_bwe_settings_t &o = rec_.one_side;
    EXPECT_EQ(o.stop_probing_after_call_start, 1);
    EXPECT_EQ(o.max_bitrate, 1001u);
    EXPECT_EQ(o.max_bytes, 1003u);
    EXPECT_EQ(o.probing_pkt_size, 1006u);
    EXPECT_EQ(o.probing_req_timeout_ms, 1007u);
    EXPECT_EQ(o.probing_res_timeout_ms, 1008u);
    EXPECT_EQ(o.init_secondary_video_stream_bitrate, 1009u);
    EXPECT_EQ(o.cap_estimated_bitrate, 1);
    EXPECT_EQ(o.enable_peer_bwe_based_clamping, 1);
    EXPECT_EQ(o.enable_hist_based, 1);
    EXPECT_EQ(o.max_hist_init_bitrate, 1010u);
    // Compares addresses: the hook gets the live record itself, not the raw set it was filled
    // from.
    EXPECT_EQ(rec_.delay_based, &live()) << "the delay-based switches come from the live record";
}

/* ----------------------------------------------- audio capabilities */

struct AudioCapsCase
{
    // The caps in the stored set and the call's mask before the switch, followed by the live caps
    // and the mask after it.
    pj_int32_t set_caps, ctx_caps;
    pj_int32_t live_caps, ctx_after;
};

// The new mask is the old one ANDed with the live caps: 0xF with 3 gives 3, and 0xF with 2 gives
// 2. In the third row 3 and 8 share no bit, so the mask becomes 0 while the live caps stay 8.
const AudioCapsCase kAudioCaps[] = {
    {0, 0xF, 3, 3},     /* a set without caps takes the engine-wide value */
    {1, 3, 1, 1},
    {8, 3, 8, 0},
    {0xF, 2, 0xF, 2},
};

TEST_F(VoipParamsSwitchTest, AudioCapsNarrowTheCallMask)
{
    // The default is a global shared with other tests, so it is put back after the loop.
    const pj_int32_t saved = ko_audio_caps_default;
    ko_audio_caps_default = 3;
    for (const AudioCapsCase &c : kAudioCaps) {
        SCOPED_TRACE(c.set_caps);
        store(kAudio, [&](voip_params_t *p) { p->audio_caps = c.set_caps; });
        // Set for each row because the switch narrows this mask in place; otherwise a row would
        // start from the previous result.
        ctx_->negotiated_audio_sampling_rates = c.ctx_caps;
        ASSERT_EQ(run(kAudio), PJ_SUCCESS);
        EXPECT_EQ(live().audio_caps, c.live_caps);
        EXPECT_EQ(ctx_->negotiated_audio_sampling_rates, c.ctx_after);
    }
    ko_audio_caps_default = saved;
}

TEST_F(VoipParamsSwitchTest, AudioPipelineRunsOnceDevicesAreKnownAndItsErrorStops)
{
    store(kAudio);
    ASSERT_EQ(run(kAudio), PJ_SUCCESS);
    // The device rate count is still zero from SetUp(), and the pipeline step is skipped, not
    // failed.
    EXPECT_EQ(rec_.count("pipeline"), 0) << "no device rates yet";

    ctx_->device_sampling_rate_count = 2;
    ASSERT_EQ(run(kAudio), PJ_SUCCESS);
    EXPECT_EQ(rec_.count("pipeline"), 1);

    // A video set carries an audio block too; its 555 shows whether the live record was
    // overwritten before the pipeline failed.
    store(kVideo, [](voip_params_t *p) { p->rate_control.audio.def.init_bitrate = 555; });
    rec_.pipeline_status = PJ_EBUG;
    log_.clear();
    // The pipeline's own status is returned unchanged. At that point the copy into the live record
    // has happened, but the marker and the switch message have not.
    EXPECT_EQ(run(kVideo), PJ_EBUG);
    EXPECT_EQ(ctx_->voip_params_in_use, KO_VOIP_PARAMS_IN_USE_AUDIO) << "marker unchanged";
    EXPECT_EQ(live().rate_control.audio.def.init_bitrate, 555) << "no roll-back";
    EXPECT_EQ(log_.count("switch voip params from"), 0u);
}

/* ------------------------------------------------------ rule states */

TEST_F(VoipParamsSwitchTest, AudioRuleStatesGrowWithTheRulesAndAreZeroed)
{
    // The count is an 8-bit value, so 200 still fits and reaches the clamp as it is.
    auto run_with = [&](pj_uint8_t count) {
        store(kAudio, [&](voip_params_t *p) { p->rate_control.audio.dyn_count = count; });
        return run(kAudio);
    };
    auto all_zero = [&] {
        auto *b = static_cast<const unsigned char *>(ctx_->aud_rc_rule_states);
        // Covers the whole capacity instead of the current rule count, because a later set may use
        // the states beyond it. With a capacity of 0 the loop does not run and the answer is true.
        size_t n = (size_t)ctx_->aud_rc_rule_states_cap * KO_AUD_RC_RULE_STATE_SIZE;
        for (size_t i = 0; i < n; ++i)
            if (b[i])
                return false;
        return true;
    };

    ASSERT_EQ(run_with(0), PJ_SUCCESS);
    EXPECT_EQ(ctx_->aud_rc_rule_states_cap, 0u);

    ASSERT_EQ(run_with(3), PJ_SUCCESS);
    ASSERT_NE(ctx_->aud_rc_rule_states, nullptr);
    EXPECT_EQ(ctx_->aud_rc_rule_states_cap, 3u);
    void *first = ctx_->aud_rc_rule_states;
    // Dirties all three states, so that the next switch, which needs only two, has to be the one
    // that zeroes them.
    std::memset(first, 0xAB, 3 * KO_AUD_RC_RULE_STATE_SIZE);

    ASSERT_EQ(run_with(2), PJ_SUCCESS);
    EXPECT_EQ(ctx_->aud_rc_rule_states, first) << "never shrinks";
    EXPECT_EQ(ctx_->aud_rc_rule_states_cap, 3u);
    EXPECT_TRUE(all_zero()) << "the whole capacity is zeroed";

    ASSERT_EQ(run_with(5), PJ_SUCCESS);
    // A pool does not take single blocks back, so the old block is still occupied and the larger
    // one must have another address.
    EXPECT_NE(ctx_->aud_rc_rule_states, first);
    EXPECT_EQ(ctx_->aud_rc_rule_states_cap, 5u);
    EXPECT_TRUE(all_zero());

    log_.clear();
    ASSERT_EQ(run_with(200), PJ_SUCCESS);
    // 200 rules are limited to 64, both in the state capacity and in the live count, so the two
    // agree.
    EXPECT_EQ(ctx_->aud_rc_rule_states_cap, (pj_uint32_t)VOIP_PARAMS_MAX_DYN);
    EXPECT_EQ(live().rate_control.audio.dyn_count, VOIP_PARAMS_MAX_DYN);
    EXPECT_EQ(log_.count("rate_control.audio.dyn_count 200 clamped to 64"), 1u);
    EXPECT_TRUE(all_zero());
}

TEST_F(VoipParamsSwitchTest, RuleStatesWithoutCallPoolAreNoMemory)
{
    // Storing still works, as the store kept its own pool pointer from SetUp(); only the
    // allocation of the rule state fails.
    ctx_->call_pool = nullptr;
    store(kAudio, [](voip_params_t *p) { p->rate_control.audio.dyn_count = 1; });
    EXPECT_EQ(run(kAudio), PJ_ENOMEM);
    EXPECT_EQ(ctx_->aud_rc_rule_states, nullptr);
    // The capacity must stay 0 along with the null pointer, or a later switch would take the
    // states for allocated.
    EXPECT_EQ(ctx_->aud_rc_rule_states_cap, 0u);
}

/* ----------------------------------------------------- re-creation */

struct RecreateCase
{
    const char *name;
    int type;                           /* the switch under test */
    // A plain function pointer, so the lambdas in the tables must not capture anything.
    void (*edit)(voip_params_t *);      /* its set, against the one before */
    pj_int32_t audio, video;
    const char *log;                    /* the audio message, if any */
};

// The rows separate the two flags: a new frame length concerns audio only, a new bwe_impl both
// streams, and a switch to audio leaves the video flag at 0 even for a change that would set it in
// a video switch.
const RecreateCase kRecreate[] = {
    {"nothing_changed", kVideo, [](voip_params_t *) {}, 0, 0, nullptr},
    {"frame_length_only_audio", kVideo, [](voip_params_t *p) { p->encoder.frame_length_ms = 40; },
     1, 0, "encoder.frame_length_ms was changed, need to recreate audio stream"},
    {"bwe_impl_both", kVideo, [](voip_params_t *p) { p->bwe.bwe_impl = 5; }, 1, 1,
     "bwe.bwe_impl was changed, need to recreate audio stream"},
    {"first_difference_names_it", kVideo,
     [](voip_params_t *p) {
         // Both members change but a single message is expected. It names bwe_impl because that
         // one is compared first, not because it is assigned first.
         p->bwe.bwe_impl = 5;
         p->encoder.frame_length_ms = 40;
     },
     1, 1, "bwe.bwe_impl was changed, need to recreate audio stream"},
    {"audio_switch_leaves_video_flag", kAudio, [](voip_params_t *p) { p->bwe.bwe_impl = 5; }, 1,
     0, "bwe.bwe_impl was changed, need to recreate audio stream"},
};

/* Rows on members the record declares later. */
const RecreateCase kRecreateLate[] = {
    {"ssrc_demux_both", kVideo, [](voip_params_t *p) { *enable_ssrc_demux_of(p) = 1; }, 1, 1,
     "enable_ssrc_demux was changed, need to recreate audio stream"},
    {"ssrc_demux_before_bwe_impl", kVideo,
     [](voip_params_t *p) {
         *enable_ssrc_demux_of(p) = 1;
         // The message names enable_ssrc_demux, so that member is compared ahead of bwe_impl,
         // which in turn comes ahead of the frame length.
         p->bwe.bwe_impl = 5;
     },
     1, 1, "enable_ssrc_demux was changed, need to recreate audio stream"},
    {"fast_ramp_both", kVideo, [](voip_params_t *p) { *enable_fast_ramp_feature_of(p) = 1; }, 1,
     1,
     "rate_control.video.def.strm_param.fr.enable_fast_ramp_feature was changed, need to "
     "recreate audio stream"},
};

// Adds one step to the fixture: switch to the other call type with the unedited set, then to the
// edited one, and look at the flags and messages of the second switch.
class VoipParamsSwitchRecreateTest : public VoipParamsSwitchTest
{
protected:
    void check(const RecreateCase &c)
    {
        SCOPED_TRACE(c.name);
        // 2 is a value the switch keeps for both call types. A base of 3 would turn into 2 for
        // audio and stay 3 for video, a difference the row did not ask for.
        base_->bwe.bwe_impl = 2;
        const int other = c.type == kVideo ? kAudio : kVideo;
        store(other);
        // This switch makes the unedited set live, which is what the next one is compared with.
        ASSERT_EQ(run(other), PJ_SUCCESS);
        store(c.type, c.edit);

        // Both start at 0, and a row that expects no re-creation must find them still 0.
        pj_int32_t ra = 0, rv = 0;
        log_.clear();
        ASSERT_EQ(run(c.type, PJ_TRUE, &ra, &rv), PJ_SUCCESS);
        EXPECT_EQ(ra, c.audio);
        EXPECT_EQ(rv, c.video);
        // At most one message per stream, however many members differ.
        EXPECT_EQ(log_.count("need to recreate audio stream"), c.audio ? 1u : 0u);
        EXPECT_EQ(log_.count("need to recreate video stream"), c.video ? 1u : 0u);
        if (c.log) {
            EXPECT_EQ(log_.count(c.log), 1u);
        }
    }
};

TEST_F(VoipParamsSwitchRecreateTest, FlagsFollowTheFirstChange)
{
    for (const RecreateCase &c : kRecreate)
        check(c);
}

TEST_F(VoipParamsSwitchRecreateTest, StreamSetupVideoMembers)
{
    for (const RecreateCase &c : kRecreateLate)
        check(c);
}

TEST_F(VoipParamsSwitchTest, VideoFlagAloneTurnsComparingOn)
{
    // Same starting value as in the re-creation fixture, so the edit to 5 is the only change of
    // implementation.
    base_->bwe.bwe_impl = 2;
    store(kAudio);
    ASSERT_EQ(run(kAudio), PJ_SUCCESS);
    store(kVideo, [](voip_params_t *p) { p->bwe.bwe_impl = 5; });
    pj_int32_t rv = 0;
    log_.clear();
    // Without the audio pointer the comparison still runs for video, and the message must speak of
    // the video stream alone.
    ASSERT_EQ(run(kVideo, PJ_TRUE, nullptr, &rv), PJ_SUCCESS);
    EXPECT_EQ(rv, 1);
    EXPECT_EQ(log_.count("bwe.bwe_impl was changed, need to recreate video stream"), 1u);
    EXPECT_EQ(log_.count("need to recreate audio stream"), 0u);
}

/* ------------------------------------------- transport and the rest */

TEST_F(VoipParamsSwitchTest, RelayAddressFamilyIsChosenOnlyBeforeTheCallIsActive)
{
    pj_sockaddr rte;
    pj_str_t host = pj_str((char *)"10.0.0.1");
    ASSERT_EQ(pj_sockaddr_init(pj_AF_INET(), &rte, &host, 5000), PJ_SUCCESS);
    store(kVideo, [&](voip_params_t *p) { p->rte_addr = rte; });
    // The context starts with IPv4 while the hook answers IPv6, so the later value shows that the
    // answer was taken over.
    ctx_->relay_af = pj_AF_INET();
    rec_.af_answer = pj_AF_INET6();

    ASSERT_EQ(run(kVideo), PJ_SUCCESS);
    EXPECT_EQ(rec_.count("transport_select_af"), 1);
    EXPECT_EQ(ctx_->relay_af, pj_AF_INET6());
    EXPECT_EQ(rec_.af_ip_config, live().ip_config);
    EXPECT_EQ(pj_sockaddr_cmp(&rec_.af_rte, &rte), 0);
    EXPECT_EQ(rec_.rte_calls, 1);
    // Checked first, since the recorded address means nothing if the hook got null.
    ASSERT_FALSE(rec_.rte_cleared);
    EXPECT_EQ(pj_sockaddr_cmp(&rec_.rte, &rte), 0);

    ctx_->call_state = KO_CALL_CTX_STATE_CALL_ACTIVE;
    // The hook would now answer IPv4. The family staying IPv6 shows that it was not asked, because
    // the call is already active.
    rec_.af_answer = pj_AF_INET();
    store(kVideo);      /* no "rte" address */
    log_.clear();
    ASSERT_EQ(run(kVideo), PJ_SUCCESS);
    EXPECT_EQ(rec_.count("transport_select_af"), 0);
    EXPECT_EQ(ctx_->relay_af, pj_AF_INET6());
    EXPECT_EQ(log_.count("call is active, use current IP version [IPv6]."), 1u);
    // The relay address is passed on in every state; without one in the set, the hook is still
    // called once, with null.
    EXPECT_EQ(rec_.rte_calls, 1);
    EXPECT_TRUE(rec_.rte_cleared);
}

TEST_F(VoipParamsSwitchTest, PreciseReceiveMaskIsAlwaysCleared)
{
    store(kAudio);
    ASSERT_EQ(run(kAudio), PJ_SUCCESS);
    EXPECT_EQ(rec_.precise_mask, 0u);
}

TEST_F(VoipParamsSwitchTest, RtpExtensionTypeSetsItsMaskBit)
{
    const struct
    {
        pj_int32_t type;
        // Types 1 to 14 set bit type - 1, so 1 gives 1 and 14 gives 1 << 13. The values just
        // outside, 0 and 15, and a negative one set no bit.
        pj_int32_t mask;
    } cases[] = {{0, 0}, {1, 1}, {14, 1 << 13}, {15, 0}, {-1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        store(kAudio, [&](voip_params_t *p) {
            *rtp_config_ext_type_of(p) = c.type;
            // Starts from an empty mask, so any bit found afterwards comes from the type.
            p->rtp_ext_type_mask = 0;
        });
        ASSERT_EQ(run(kAudio), PJ_SUCCESS);
        EXPECT_EQ(live().rtp_ext_type_mask, c.mask);
    }
}

struct LowDataCase
{
    const char *name;
    // The application's own switch; the two members after it form the other way into the low data
    // mode and count only together.
    pj_int32_t app_low_data;
    bool data_saver;
    pj_int32_t adaptive;    /* enable_adaptive_tp_when_data_saver */
    pj_int32_t mode;
    pj_uint32_t policy;
};

// The mode is 1 for the application switch, or for data saver with the adaptive member set. Only
// the second way adds TCP to the UDP policy stored in the set; the first leaves the policy as it
// was.
const LowDataCase kLowData[] = {
    {"application_switch", 1, false, 0, 1, VOIP_TP_POLICY_UDP},
    {"neither", 0, false, 0, 0, VOIP_TP_POLICY_UDP},
    {"data_saver_without_adaptive_tp", 0, true, 0, 0, VOIP_TP_POLICY_UDP},
    {"adaptive_tp_without_data_saver", 0, false, 1, 0, VOIP_TP_POLICY_UDP},
    {"data_saver_with_adaptive_tp", 0, true, 1, 1, VOIP_TP_POLICY_UDP | VOIP_TP_POLICY_TCP},
};

class VoipParamsSwitchLowDataTest : public VoipParamsSwitchTest
{
protected:
    void check(const LowDataCase &c)
    {
        SCOPED_TRACE(c.name);
        store(kAudio, [&](voip_params_t *p) {
            p->tp.transport_protocol_policy = VOIP_TP_POLICY_UDP;
            p->enable_adaptive_tp_when_data_saver = c.adaptive;
        });
        ctx_->app_settings.low_data_usage = c.app_low_data;
        // Set before run(), which keeps it when it clears the recorder.
        rec_.data_saver = c.data_saver;
        ASSERT_EQ(run(kAudio), PJ_SUCCESS);
        EXPECT_EQ(live().rate_control.audio.def.low_data_usage_mode, c.mode);
        EXPECT_EQ(live().tp.transport_protocol_policy, c.policy);
    }
};

TEST_F(VoipParamsSwitchLowDataTest, FromTheApplicationSwitch)
{
    for (const LowDataCase &c : kLowData)
        if (!c.adaptive)
            check(c);
}

TEST_F(VoipParamsSwitchLowDataTest, FromDataSaverWithAdaptiveTransport)
{
    for (const LowDataCase &c : kLowData)
        check(c);
}

TEST_F(VoipParamsSwitchTest, AlternateNetworkPermissionByCallType)
{
    // The two permissions differ, so each switch shows which one it read.
    ctx_->app_settings.allow_alt_network_audio = 1;
    ctx_->app_settings.allow_alt_network_video = 0;
    store(kAudio);
    store(kVideo);
    log_.clear();
    ASSERT_EQ(run(kAudio), PJ_SUCCESS);
    EXPECT_EQ(rec_.allow_alt, 1);
    EXPECT_EQ(log_.count("user_allow_alt_network set to 1"), 1u);
    ASSERT_EQ(run(kVideo), PJ_SUCCESS);
    EXPECT_EQ(rec_.allow_alt, 0);
    EXPECT_EQ(log_.count("user_allow_alt_network set to 0"), 1u);
}

TEST_F(VoipParamsSwitchTest, CallFlagsAreMirroredIntoTheLiveRecord)
{
    // The event value starts at 0 in the set, so the 1 seen after the next switch must come from
    // the context's flag.
    store(kAudio, [](voip_params_t *p) { p->re.relay_binds_failed_event_value = 0; });
    ASSERT_EQ(run(kAudio), PJ_SUCCESS);
    EXPECT_EQ(live().re.relay_binds_failed_event_value, 0);
    EXPECT_EQ(ctx_->always_update_audio_stream, 0);

    // The stored set is unchanged, and still the live value becomes 1: the context's flag wins
    // over the value in the set.
    ctx_->relay_binds_failed_event = 1;
    ASSERT_EQ(run(kAudio), PJ_SUCCESS);
    EXPECT_EQ(live().re.relay_binds_failed_event_value, 1);

    store(kAudio, [](voip_params_t *p) { p->sfu.enable_vorn_sfu = 1; });
    ASSERT_EQ(run(kAudio), PJ_SUCCESS);
    EXPECT_EQ(ctx_->always_update_audio_stream, 1);

    // Put back by hand, and the set stored below no longer enables the SFU member, which leaves
    // sfu_bwe_started as the one reason for the flag to return.
    ctx_->always_update_audio_stream = 0;
    ctx_->sfu_bwe_started = PJ_TRUE;
    store(kAudio);
    ASSERT_EQ(run(kAudio), PJ_SUCCESS);
    EXPECT_EQ(ctx_->always_update_audio_stream, 1);
}

TEST_F(VoipParamsSwitchTest, SubsystemsAreToldInOrder)
{
    store(kVideo, [](voip_params_t *p) {
        p->rate_control.audio.def.init_bitrate = 4321;
        p->enable_non_dyn_codec_param_fix = 1;
        // An interval of 0 can be told from the recorder's -1, so the check below also proves that
        // the hook was called for both streams.
        p->rate_control.video.def.encoder_param.comb_psnr_sample_interval = 0;
        p->enable_frame_info_based_fmt_update = 1;
    });
    ASSERT_EQ(run(kVideo), PJ_SUCCESS);

    // Every name after the first appears once on the right-hand side, so a step that was left out
    // gives -1 and fails its check.
    EXPECT_LT(rec_.index("transport_present"), rec_.index("capabilities_set"));
    EXPECT_LT(rec_.index("capabilities_set"), rec_.index("capabilities_reset"));
    EXPECT_LT(rec_.index("capabilities_reset"), rec_.index("self_participant_present"));
    EXPECT_LT(rec_.index("self_participant_present"), rec_.index("init_bwe"));
    EXPECT_LT(rec_.index("init_bwe"), rec_.index("one_side_bwe"));
    EXPECT_EQ(rec_.count("quality"), 1);
    for (int slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(rec_.vid_set[slot], 1);
        EXPECT_EQ(rec_.vid_reset[slot], 1);
    }
    // The rate control gets the block inside the live record, unlike the stream update further
    // down, which gets a different block.
    EXPECT_EQ(rec_.vid_set_block, &live().rate_control.video.def);
    EXPECT_EQ(rec_.vid_reset_pool, ctx_->voip_params_store.pool);
    EXPECT_EQ(live().rate_control.audio.in_use.init_bitrate, 4321);
    // Compares all bytes, because the audio block in use must start as a full copy of the default
    // block and not just share its bitrate.
    EXPECT_EQ(std::memcmp(&live().rate_control.audio.in_use, &live().rate_control.audio.def,
                          sizeof(voip_rc_params_t)),
              0);

    ASSERT_NE(rec_.non_dyn_block, nullptr);
    EXPECT_NE(rec_.non_dyn_block, &live().rate_control.video.def) << "a copy";
    for (int stream = 0; stream < 2; ++stream) {
        EXPECT_EQ(rec_.psnr[stream], 0);
        EXPECT_EQ(rec_.fmt[stream], 1);
    }
    /* Capture ports belong to video calls only. */
    store(kAudio);
    ASSERT_EQ(run(kAudio), PJ_SUCCESS);
    // run() cleared the recorder, so -1 means the capture hooks were not called for the audio
    // switch.
    EXPECT_EQ(rec_.psnr[0], -1);
    EXPECT_EQ(rec_.fmt[1], -1);
}

} // namespace
