/* The participants' audio streams as a call starts them on its chain:
 * self encodes from the bridge's master slot, each connected peer decodes
 * into it, each peer's RTCP session is the registrar's and tied to both
 * streams; a leaving participant takes its stream and session along; a
 * set-up step that fails undoes what the attempt made. */
#include "../call/ko_test_sound_port.h"
#include "../call/ko_call_group_fixture.h"
#include "ko_test.h"
#include "../stream/stream_fixture.h"

#include <pjmedia/callmedia/ko_call_audio_stream.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_events.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/callmedia/ko_call_stream_info.h>
#include <pjmedia/event.h>
#include <pjmedia/rtcp/rtcp_registrar.h>
#include <pjmedia/stream/stream_record.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia-codec/ko_opus.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

#define U "@" KO_CALL_JID_DEFAULT_USER_SERVER

std::string user(int n)
{
    return std::to_string(n) + U;
}

const pj_uint32_t kSelfSsrc = 0x51000000;

/* The engine's context and group on a fresh call pool, a splitter over a
 * member that keeps the RTCP sent, the registrar up. */
class AudioStreamTest : public ko_test::CallGroupTest
{
protected:
    void SetUp() override
    {
        CallGroupTest::SetUp();
        pj_ansi_strcpy(params_.self_jid, user(100).c_str());
        pj_ansi_strcpy(params_.peer_jid, user(101).c_str());
        ctx_->call_pool = call_pool_;
        ctx_->call_state = kCallStateCalling;
        ctx_->voip_params.encoder.sampling_rate = 16000;
        ctx_->voip_params.encoder.frame_length_ms = 20;
        ctx_->voip_params.encoder.nack = 1;
        ctx_->voip_params.encoder.mtu_aware = 1;
        ctx_->negotiated_audio_sampling_rates = KO_CALL_AUDIO_RATE_16K;
        ctx_->network_mtu = 1200;
        ASSERT_EQ(pjmedia_rtcp_registrar_init(call_pool_), PJ_SUCCESS);
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        ASSERT_EQ(pjmedia_transport_splitter_create(ctx_->endpt, "a/v splitter", &member_.base,
                                                    0, nullptr, &cfg, &ctx_->splitter),
                  PJ_SUCCESS);
        ctx_->active_transport = ctx_->splitter;
    }
    void TearDown() override
    {
        /* Peers first, as a call ends them; whatever is left goes too. */
        for (ko_call_participant_t *p : made_)
            if (p != self_)
                (void)ko_call_group_destroy_participant(group_, p, self_, nullptr,
                                                        ctx_->conf_bridge, PJ_TRUE, PJ_FALSE);
        if (self_)
            (void)ko_call_group_destroy_participant(group_, self_, self_, nullptr,
                                                    ctx_->conf_bridge, PJ_TRUE, PJ_FALSE);
        if (ctx_->splitter) {
            EXPECT_EQ(ctx_->splitter->op->destroy(ctx_->splitter), PJ_SUCCESS);
        }
        ctx_->splitter = nullptr;
        ctx_->active_transport = nullptr;
        ko_call_audio_stream_set_step_hook(nullptr);
        if (ctx_->conf_bridge) {
            EXPECT_EQ(pjmedia_conf_destroy(ctx_->conf_bridge), PJ_SUCCESS);
        }
        ctx_->conf_bridge = nullptr;
        ctx_->call_pool = nullptr;
        EXPECT_EQ(pjmedia_rtcp_registrar_deinit(), PJ_SUCCESS);
        CallGroupTest::TearDown();
    }

    /* Participant n (100 is self) in state, its SSRCs from n. */
    ko_call_participant_t *make(int n, int state = kParticipantStateConnected)
    {
        ko_call_participant_t *p = ko_call_group_create_participant(
            group_, user(n).c_str(), nullptr, state, PJ_FALSE, "", PJ_FALSE, &params_, ctx_);
        EXPECT_NE(p, nullptr);
        if (!p)
            return nullptr;
        const pj_uint32_t base = n == 100 ? kSelfSsrc : (pj_uint32_t)n << 16;
        for (pj_uint32_t k = 0; k < 3; ++k)
            p->active_device.audio_ssrcs[k] = base + k;
        made_.push_back(p);
        if (n == 100)
            self_ = p;
        return p;
    }
    unsigned active_sessions()
    {
        unsigned n = 99;
        EXPECT_EQ(pjmedia_rtcp_registrar_get_active_count(PJ_TRUE, 0, &n), PJ_SUCCESS);
        return n;
    }
    static std::vector<pjmedia_rtcp_session *> sessions_of(const pjmedia_stream *s)
    {
        return std::vector<pjmedia_rtcp_session *>(s->rtcp, s->rtcp + s->rtcp_cnt);
    }
    /* Compound packets sent that hold a BYE. */
    size_t byes_sent()
    {
        size_t n = 0;
        for (const auto &pkt : member_.rtcp_copy()) {
            for (size_t at = 0; at + 4 <= pkt.size();) {
                if (pkt[at + 1] == 203) {
                    ++n;
                    break;
                }
                at += 4 * (((size_t)pkt[at + 2] << 8 | pkt[at + 3]) + 1);
            }
        }
        return n;
    }

    ko_call_participant_create_params_t params_ = {};
    stream_test::Member member_;
    ko_call_participant_t *self_ = nullptr;
    std::vector<ko_call_participant_t *> made_;
};

/* An active call: self's stream encodes what the master slot (the
 * microphone) sends it and reports to every connected peer's session,
 * each peer's stream decodes into the master slot (the speaker) with its
 * own; a ringing participant gets nothing, and starting again makes
 * nothing twice. */
TEST_F(AudioStreamTest, SelfEncodesPeersDecodeWithTheirSessions)
{
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *a = make(101);
    ko_call_participant_t *b = make(102);
    ko_call_participant_t *ringing = make(103, kParticipantStateOutgoing);
    ASSERT_TRUE(self && a && b && ringing);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
        ASSERT_NE(self->audio.stream, nullptr);
        EXPECT_EQ(pjmedia_stream_get_dir(self->audio.stream), PJMEDIA_STREAM_DIR_ENCODING);
        EXPECT_TRUE(ko_test::conf_linked(log_, 0, (unsigned)self->conf_slot));
        EXPECT_EQ(ringing->audio.stream, nullptr);
        EXPECT_EQ(ringing->audio.rtcp, nullptr);
        EXPECT_EQ(active_sessions(), 2u);
        const std::vector<pjmedia_rtcp_session *> reported = sessions_of(self->audio.stream);
        ASSERT_EQ(reported.size(), 2u);
        for (ko_call_participant_t *p : {a, b}) {
            SCOPED_TRACE(p->info.device_raw_jid);
            ASSERT_NE(p->audio.stream, nullptr);
            ASSERT_NE(p->audio.rtcp, nullptr);
            EXPECT_TRUE(p->audio.started && p->audio.created);
            EXPECT_EQ(pjmedia_stream_get_dir(p->audio.stream), PJMEDIA_STREAM_DIR_DECODING);
            EXPECT_EQ(sessions_of(p->audio.stream),
                      std::vector<pjmedia_rtcp_session *>{p->audio.rtcp});
            EXPECT_NE(std::find(reported.begin(), reported.end(), p->audio.rtcp),
                      reported.end());
            EXPECT_STREQ(p->audio.rtcp->cname, p->info.device_raw_jid);
            /* The peer's stream hears its SSRC; the session sends with self's. */
            pjmedia_stream_info si;
            ASSERT_EQ(pjmedia_stream_get_info(p->audio.stream, &si), PJ_SUCCESS);
            EXPECT_EQ(si.rx.ssrc[PJMEDIA_STREAM_RTP_MEDIA], p->active_device.audio_ssrcs[0]);
            EXPECT_EQ(p->audio.rtcp->tx->ssrc, kSelfSsrc);
            EXPECT_TRUE(ko_test::conf_linked(log_, (unsigned)p->conf_slot, 0));
            /* A peer's sound never reaches self's encoder. */
            EXPECT_FALSE(ko_test::conf_linked(log_, (unsigned)p->conf_slot,
                                              (unsigned)self->conf_slot));
        }
    }
    EXPECT_EQ(log_.count("pjmedia_stream_create succeed"), 3u);
    EXPECT_EQ(log_.count("Stream already started, doing nothing"), 1u);
}

/* A leaving peer's session leaves self's stream and the registrar with
 * its stream and its slot leaves the bridge; a participant with neither
 * slot nor stream leaves without touching the bridge. */
TEST_F(AudioStreamTest, LeavingParticipantTakesItsStreamAndSession)
{
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *a = make(101);
    ko_call_participant_t *b = make(102);
    ko_call_participant_t *ringing = make(103, kParticipantStateOutgoing);
    ASSERT_TRUE(self && a && b && ringing);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_NE(b->audio.rtcp, nullptr);
    pjmedia_rtcp_session *kept = b->audio.rtcp;
    const size_t made = log_.count("pjmedia_stream_create succeed");
    ASSERT_EQ(made, 3u);

    const size_t removed = log_.count("Removed port");
    EXPECT_EQ(disconnect_and_destroy_audio_stream_for_participant(ringing, self, ctx_,
                                                                   ctx_->conf_bridge),
              PJ_SUCCESS);
    EXPECT_EQ(log_.count("Removed port"), removed);

    const unsigned slot = (unsigned)a->conf_slot;
    ASSERT_EQ(ko_call_group_destroy_participant(group_, a, self, nullptr, ctx_->conf_bridge,
                                                PJ_TRUE, PJ_FALSE),
              PJ_SUCCESS);
    EXPECT_EQ(a->audio.stream, nullptr);
    EXPECT_EQ(a->audio.rtcp, nullptr);
    EXPECT_FALSE(a->audio.created || a->audio.started);
    EXPECT_EQ(a->conf_slot, -1);
    EXPECT_FALSE(ko_test::conf_linked(log_, slot, 0));
    EXPECT_EQ(active_sessions(), 1u);
    EXPECT_EQ(sessions_of(self->audio.stream), std::vector<pjmedia_rtcp_session *>{kept});

    for (ko_call_participant_t *p : {self, b})
        ASSERT_EQ(ko_call_group_destroy_participant(group_, p, self, nullptr,
                                                    ctx_->conf_bridge, PJ_TRUE, PJ_FALSE),
                  PJ_SUCCESS);
    EXPECT_EQ(b->audio.stream, nullptr);
    EXPECT_EQ(active_sessions(), 0u);
    EXPECT_EQ(log_.count("pjmedia_stream_destroy aud_str_") / 2, made);
    self_ = nullptr;
    made_.clear();
}

/* Packets keep arriving for a peer while it leaves: its stream goes
 * under the receive thread without a race or a use after free. */
TEST_F(AudioStreamTest, PeerLeavesWhilePacketsArrive)
{
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *a = make(101);
    ASSERT_TRUE(self && a);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_NE(a->audio.stream, nullptr);
    ASSERT_NE(member_.rtp_cb, nullptr);
    const pj_uint32_t ssrc = a->active_device.audio_ssrcs[0];
    std::atomic<bool> stop{false};
    std::atomic<unsigned> sent{0};
    std::thread rx([&] {
        while (!stop.load()) {
            member_.deliver(PJMEDIA_STREAM_PT_16K, ssrc);
            ++sent;
        }
    });
    while (sent.load() < 50)
        std::this_thread::yield();
    EXPECT_EQ(ko_call_group_destroy_participant(group_, a, self, nullptr, ctx_->conf_bridge,
                                                PJ_TRUE, PJ_FALSE),
              PJ_SUCCESS);
    const unsigned at_destroy = sent.load();
    while (sent.load() < at_destroy + 50)
        std::this_thread::yield();
    stop = true;
    rx.join();
    EXPECT_EQ(a->audio.stream, nullptr);
    EXPECT_EQ(active_sessions(), 0u);
}

/* Failing step `step` of `target`'s set-up with kStepFailure; the stream
 * the attempt had made when it failed is kept in `stale`. */
constexpr pj_status_t kStepFailure = PJ_ENOTSUP;
struct StepFailure
{
    static inline int step = 0;
    static inline const ko_call_participant_t *target = nullptr;
    static inline const pjmedia_stream *stale = nullptr;
    static pj_status_t gate(int s, ko_call_participant_t *p)
    {
        if (p != target || s != step)
            return PJ_SUCCESS;
        stale = p->audio.stream;
        return kStepFailure;
    }
};

/* Each step of a peer's set-up failed in turn: the start fails with the
 * step's status and the event the step posts; nothing the attempt made
 * stays (no stream attached, session registered, handler subscribed,
 * estimator or bridge slot), so the next start makes one stream, not a
 * second over the first. A failed start keeps the stream made for the
 * next start to start. */
TEST_F(AudioStreamTest, EachFailedSetUpStepIsUndoneAndARetrySucceeds)
{
    struct Case
    {
        int step;
        int event;
        bool stream_kept;
    } cases[] = {
        {KO_CALL_AUDIO_STEP_STREAM_INFO, 0, false}, {KO_CALL_AUDIO_STEP_SSRC, 18, false},
        {KO_CALL_AUDIO_STEP_SRTP, 18, false},       {KO_CALL_AUDIO_STEP_BWE, 18, false},
        {KO_CALL_AUDIO_STEP_CREATE, 18, false},     {KO_CALL_AUDIO_STEP_RTCP, 18, false},
        {KO_CALL_AUDIO_STEP_SFU, 18, false},        {KO_CALL_AUDIO_STEP_SUBSCRIBE, 18, false},
        {KO_CALL_AUDIO_STEP_PORT, 18, false},       {KO_CALL_AUDIO_STEP_BRIDGE, 19, false},
        {KO_CALL_AUDIO_STEP_CONF_PORT, 19, false},  {KO_CALL_AUDIO_STEP_START, 35, true},
    };
    ko_call_audio_stream_set_step_hook(&StepFailure::gate);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        log_.clear();
        ko_call_participant_t *self = make(100);
        ko_call_participant_t *a = make(101);
        ASSERT_TRUE(self && a);
        StepFailure::step = c.step;
        StepFailure::target = a;
        StepFailure::stale = nullptr;

        EXPECT_EQ(start_stream(ctx_), kStepFailure);
        const std::string event = "Error: event type: " + std::to_string(c.event) + ",";
        EXPECT_EQ(log_.count(event.c_str()) > 0, c.event != 0);
        ASSERT_NE(self->audio.stream, nullptr);
        EXPECT_FALSE(a->audio.started);
        EXPECT_EQ(a->audio.stream != nullptr, c.stream_kept);
        EXPECT_EQ(a->conf_slot >= 0, c.stream_kept);
        EXPECT_EQ(a->audio.rtcp != nullptr, c.stream_kept);
        EXPECT_EQ(a->bwe != nullptr, c.stream_kept);
        EXPECT_EQ(active_sessions(), c.stream_kept ? 1u : 0u);
        EXPECT_EQ(sessions_of(self->audio.stream).size(), c.stream_kept ? 1u : 0u);
        const size_t alive = log_.count("pjmedia_stream_create succeed") -
                             log_.count("pjmedia_stream_destroy aud_str_") / 2;
        EXPECT_EQ(alive, c.stream_kept ? 2u : 1u);
        if (StepFailure::stale && !c.stream_kept) {
            /* The handler of a stream that went no longer runs. */
            pjmedia_event ev;
            ASSERT_EQ(pjmedia_event_init(&ev, PJMEDIA_EVENT_KO_SIG_EXT_UPDATED, nullptr,
                                         nullptr),
                      PJ_SUCCESS);
            ev.data.u64 = 1;
            EXPECT_EQ(pjmedia_event_publish(nullptr, const_cast<pjmedia_stream *>(
                                                         StepFailure::stale),
                                            &ev, 0),
                      PJ_SUCCESS);
            EXPECT_EQ(self->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);
        }

        StepFailure::target = nullptr;
        ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
        ASSERT_NE(a->audio.stream, nullptr);
        EXPECT_TRUE(a->audio.started);
        EXPECT_EQ(active_sessions(), 1u);
        EXPECT_EQ(sessions_of(self->audio.stream),
                  std::vector<pjmedia_rtcp_session *>{a->audio.rtcp});
        EXPECT_EQ(log_.count("pjmedia_stream_create succeed") -
                      log_.count("pjmedia_stream_destroy aud_str_") / 2,
                  2u);
        EXPECT_TRUE(ko_test::conf_linked(log_, (unsigned)a->conf_slot, 0));

        for (ko_call_participant_t *p : {a, self})
            ASSERT_EQ(ko_call_group_destroy_participant(group_, p, self, nullptr,
                                                        ctx_->conf_bridge, PJ_FALSE, PJ_FALSE),
                      PJ_SUCCESS);
        EXPECT_EQ(active_sessions(), 0u);
        self_ = nullptr;
        made_.clear();
    }
}

/* The same with a real failure: a full registrar refuses the peer's
 * session after its stream was made; the stream goes again, and once the
 * registrar has room the next start succeeds. */
TEST_F(AudioStreamTest, AFullRegistrarLeavesNoStreamBehind)
{
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *a = make(101);
    ASSERT_TRUE(self && a);
    std::vector<std::string> others;
    for (int i = 0; i < PJMEDIA_RTCP_REGISTRAR_SLOTS; ++i) {
        pjmedia_rtcp_session_setting set;
        pjmedia_rtcp_session_setting_default(&set);
        others.push_back("other" + std::to_string(i));
        pj_ansi_strcpy(set.cname, others.back().c_str());
        pjmedia_rtcp_session *s = nullptr;
        ASSERT_EQ(pjmedia_rtcp_registrar_register_session(&set, PJ_TRUE, 0, &s), PJ_SUCCESS);
    }
    EXPECT_EQ(start_stream(ctx_), PJ_ETOOMANY);
    EXPECT_EQ(log_.count("Error registering RTCP session: 70010"), 1u);
    EXPECT_EQ(a->audio.stream, nullptr);
    EXPECT_EQ(a->conf_slot, -1);
    EXPECT_EQ(log_.count("pjmedia_stream_create succeed"), 2u);
    EXPECT_EQ(log_.count("pjmedia_stream_destroy aud_str_") / 2, 1u);

    for (const std::string &o : others)
        (void)pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, o.c_str(), 0);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_NE(a->audio.stream, nullptr);
    EXPECT_EQ(active_sessions(), 1u);
    EXPECT_EQ(log_.count("pjmedia_stream_create succeed") -
                  log_.count("pjmedia_stream_destroy aud_str_") / 2,
              2u);
}

/* With the fast-ramp feature on, the first audio start makes the fast
 * ramp controller; the teardown of an active call's audio takes it with
 * the streams. A call that is not active keeps its audio. */
TEST_F(AudioStreamTest, FastRampControllerLivesWithTheAudioStreams)
{
    fast_ramp_config &fr = ctx_->voip_params.rate_control.video.def.strm_param.fr;
    for (int on : {0, 1}) {
        SCOPED_TRACE(on);
        fr.enable_fast_ramp_feature = on;
        ko_call_participant_t *self = make(100);
        ko_call_participant_t *peer = make(101);
        ASSERT_TRUE(self && peer);
        ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
        EXPECT_EQ(ctx_->fast_ramp_controller != nullptr, on != 0);
        pjmedia_stream_info si;
        ASSERT_EQ(pjmedia_stream_get_info(peer->audio.stream, &si), PJ_SUCCESS);
        EXPECT_EQ(si.bwe.frc, ctx_->fast_ramp_controller);

        EXPECT_EQ(disconnect_and_destroy_audio_stream(ctx_), KO_CALL_ENOTACTIVE);
        EXPECT_NE(self->audio.stream, nullptr);
        ctx_->call_state = kCallStateCallActive;
        EXPECT_EQ(disconnect_and_destroy_audio_stream(ctx_), PJ_SUCCESS);
        ctx_->call_state = kCallStateCalling;
        EXPECT_EQ(ctx_->fast_ramp_controller, nullptr);
        for (ko_call_participant_t *p : {self, peer}) {
            EXPECT_EQ(p->audio.stream, nullptr);
            EXPECT_EQ(p->conf_slot, -1);
        }
        EXPECT_EQ(active_sessions(), 0u);
        for (ko_call_participant_t *p : {peer, self})
            ASSERT_EQ(ko_call_group_destroy_participant(group_, p, self, nullptr,
                                                        ctx_->conf_bridge, PJ_FALSE, PJ_FALSE),
                      PJ_SUCCESS);
        self_ = nullptr;
        made_.clear();
    }
    fr.enable_fast_ramp_feature = 0;
}

/* The codec figures come from the first peer's decoding stream and
 * self's encoding one; a call missing either gives 670007 and says which. */
TEST_F(AudioStreamTest, CodecStatisticsNeedBothStreams)
{
    pjmedia_stream_codec_stat dec, enc;
    EXPECT_EQ(get_codec_field_stats(ctx_, &dec, &enc), KO_CALL_ENOTACTIVE);
    EXPECT_EQ(log_.count("No remote media stream present, could not get codec stats"), 1u);
    EXPECT_EQ(log_.count("No local media stream present, could not get codec stats"), 1u);
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *peer = make(101);
    ASSERT_TRUE(self && peer);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    std::memset(&enc, 0, sizeof(enc));
    EXPECT_EQ(get_codec_field_stats(ctx_, &dec, &enc), PJ_SUCCESS);
    EXPECT_EQ(enc.frames_per_packet, pjmedia_stream_get_frames_per_packet(self->audio.stream));
    EXPECT_GE(enc.frames_per_packet, 1u);
    EXPECT_EQ(get_codec_field_stats(ctx_, nullptr, &enc), PJ_EINVAL);
}

/* A new network MTU reaches the packets self's stream builds when the
 * encoder is MTU-aware, and only then. */
TEST_F(AudioStreamTest, ANewMtuReachesSelfsEncoder)
{
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *peer = make(101);
    ASSERT_TRUE(self && peer);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_TRUE(self->audio.stream && peer->audio.stream);
    for (int aware : {0, 1}) {
        SCOPED_TRACE(aware);
        ctx_->voip_params.encoder.mtu_aware = aware;
        ctx_->network_mtu = aware ? 1000 : 900;
        ASSERT_EQ(update_streams_mtu(ctx_), PJ_SUCCESS);
        pjmedia_stream_info si;
        ASSERT_EQ(pjmedia_stream_get_info(self->audio.stream, &si), PJ_SUCCESS);
        EXPECT_EQ(si.mtu, aware ? 1000u : 1200u);
        EXPECT_EQ(self->audio.stream->enc_mtu, pjmedia_stream_encode_mtu(si.mtu, si.af));
    }
}

/* What a decoding stream publishes reaches self's stream through the
 * call's handler, and nothing once the stream is gone; without self's
 * stream there is none to serve it. */
TEST_F(AudioStreamTest, PublishedStreamEventsReachSelfsStream)
{
    pjmedia_event_mgr *mgr = nullptr;
    if (!pjmedia_event_mgr_instance())
        ASSERT_EQ(pjmedia_event_mgr_create(call_pool_, 0, &mgr), PJ_SUCCESS);
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *peer = make(101);
    ASSERT_TRUE(self && peer);
    pjmedia_event ev;
    ASSERT_EQ(pjmedia_event_init(&ev, PJMEDIA_EVENT_KO_SIG_EXT_UPDATED, nullptr, nullptr),
              PJ_SUCCESS);
    ev.data.u64 = 1;
    EXPECT_EQ(route_event_to_self_audio_stream(ctx_, &ev), PJ_ENOTFOUND);
    EXPECT_EQ(route_event_to_self_audio_stream(ctx_, nullptr), PJ_EINVAL);

    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_TRUE(self->audio.stream && peer->audio.stream);
    ASSERT_EQ(self->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);
    EXPECT_EQ(pjmedia_event_publish(nullptr, peer->audio.stream, &ev, 0), PJ_SUCCESS);
    EXPECT_EQ(self->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_SHOULD_ADD);
    EXPECT_EQ(peer->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);

    pjmedia_stream *gone = peer->audio.stream;
    ASSERT_EQ(disconnect_and_destroy_audio_stream_for_participant(peer, self, ctx_,
                                                                   ctx_->conf_bridge),
              PJ_SUCCESS);
    self->audio.stream->zero_rate = PJMEDIA_STREAM_ZR_WAITING;
    EXPECT_EQ(pjmedia_event_publish(nullptr, gone, &ev, 0), PJ_SUCCESS);
    EXPECT_EQ(self->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);
    if (mgr)
        EXPECT_EQ(pjmedia_event_mgr_destroy(mgr), PJ_SUCCESS);
}

/* The transport events the call's handlers queue, as the transport's
 * thread reports them. */
struct TransportEvents
{
    struct Got
    {
        int code;
        std::vector<pj_uint8_t> data;
    };
    std::mutex mx;
    std::condition_variable cv;
    std::vector<Got> got;

    static pj_status_t on_event(int code, const void *data, void *user)
    {
        auto *self = static_cast<TransportEvents *>(user);
        size_t len = 0;
        if (code == KO_TP_EVENT_AUDIO_RTCP || code == KO_TP_EVENT_VIDEO_RTCP)
            len = sizeof(ko_tp_event_rtcp_t);
        else if (code == KO_TP_EVENT_SENDER_BITRATE_CAP)
            len = 4;
        else if (code != KO_TP_EVENT_VIDEO_RATE_UPDATE)
            return PJ_SUCCESS;      /* the transport's own ticks */
        const auto *b = static_cast<const pj_uint8_t *>(data);
        std::lock_guard<std::mutex> g(self->mx);
        self->got.push_back({code, len && b ? std::vector<pj_uint8_t>(b, b + len)
                                            : std::vector<pj_uint8_t>()});
        self->cv.notify_all();
        return PJ_SUCCESS;
    }
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> g(mx);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
};

template <typename T> std::vector<pj_uint8_t> bytes_of(const T &v)
{
    const auto *b = reinterpret_cast<const pj_uint8_t *>(&v);
    return std::vector<pj_uint8_t>(b, b + sizeof(v));
}

/* Where the audio streams' and the fast ramp's events go: RTCP to the
 * transport as event 5, or 12 from a video stream, with the mask and SSRC
 * 0; the fast ramp's progress as 16 and its state as 17 with its 4 bytes;
 * "SPSC" nowhere; "PSLQ", "PSSU", "PIBW" only logged; the rest (a peer's
 * zero-rate signature here) to self's stream. */
TEST_F(AudioStreamTest, EventsAreRoutedByType)
{
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *peer = make(101);
    ASSERT_TRUE(self && peer);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_NE(self->audio.stream, nullptr);
    TransportEvents rec;
    ASSERT_EQ(ko_test::make_p2p_transport(&ctx_->transport_p2p, ctx_), PJ_SUCCESS);
    ko_transport_p2p_cbs_t cbs = {&TransportEvents::on_event, nullptr, nullptr};
    ASSERT_EQ(ko_transport_p2p_set_callbacks(ctx_->transport_p2p, &cbs, &rec), PJ_SUCCESS);
    /* Its thread, which reports the queued events, runs from here. */
    ASSERT_EQ(pjmedia_transport_media_start(ctx_->transport_p2p, nullptr, nullptr, nullptr, 0),
              PJ_SUCCESS);

    struct Case
    {
        pjmedia_event_type type;
        pj_uint32_t words[2];
        bool fast_ramp;
    } cases[] = {
        {PJMEDIA_EVENT_RTCP, {0, 0x1}, false},
        {PJMEDIA_EVENT_SPSC, {1, 1}, false},
        {PJMEDIA_EVENT_PSLQ, {1, 1}, false},
        {PJMEDIA_EVENT_PEER_STREAM_SUBSCRIPTION, {1, 1}, false},
        {PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH, {1, 1}, false},
        {PJMEDIA_EVENT_RTCP, {1, 0x40}, false},
        {PJMEDIA_EVENT_FRMP, {7, 7}, true},
        {PJMEDIA_EVENT_FRST, {0x12345678, 7}, true},
    };
    for (const Case &c : cases) {
        pjmedia_event ev;
        ASSERT_EQ(pjmedia_event_init(&ev, c.type, nullptr, peer->audio.stream), PJ_SUCCESS);
        std::memcpy(ev.data.buf, c.words, sizeof(c.words));
        EXPECT_EQ(c.fast_ramp ? fast_ramp_event_cb(&ev, ctx_) : audio_stream_event_cb(&ev, ctx_),
                  PJ_SUCCESS);
    }
    ASSERT_TRUE(rec.wait_for(4));
    {
        std::lock_guard<std::mutex> g(rec.mx);
        ASSERT_EQ(rec.got.size(), 4u);
        EXPECT_EQ(rec.got[0].code, KO_TP_EVENT_AUDIO_RTCP);
        EXPECT_EQ(rec.got[0].data, bytes_of(ko_tp_event_rtcp_t{0x1, 0}));
        EXPECT_EQ(rec.got[1].code, KO_TP_EVENT_VIDEO_RTCP);
        EXPECT_EQ(rec.got[1].data, bytes_of(ko_tp_event_rtcp_t{0x40, 0}));
        EXPECT_EQ(rec.got[2].code, KO_TP_EVENT_VIDEO_RATE_UPDATE);
        EXPECT_EQ(rec.got[3].code, KO_TP_EVENT_SENDER_BITRATE_CAP);
        EXPECT_EQ(rec.got[3].data, bytes_of(pj_uint32_t{0x12345678}));
    }
    EXPECT_EQ(log_.count("audio_stream_event_cb: "), 3u);
    EXPECT_EQ(self->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);

    pjmedia_event ev;
    ASSERT_EQ(pjmedia_event_init(&ev, PJMEDIA_EVENT_KO_SIG_EXT_UPDATED, nullptr,
                                 peer->audio.stream),
              PJ_SUCCESS);
    ev.data.u64 = 1;
    EXPECT_EQ(audio_stream_event_cb(&ev, ctx_), PJ_SUCCESS);
    EXPECT_EQ(self->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_SHOULD_ADD);

    (void)ko_transport_p2p_set_callbacks(ctx_->transport_p2p, nullptr, nullptr);
    EXPECT_EQ(ko_transport_p2p_destroy(ctx_->transport_p2p), PJ_SUCCESS);
    ctx_->transport_p2p = nullptr;
}

/* ---------------------------------------------------- the stream info */

class StreamInfoTest : public AudioStreamTest
{
};

/* A peer's stream decodes the peer's SSRCs at the negotiated rate, sends
 * (its RTCP) as self, and is named by the JID, cut at its room when the
 * JID fills its array unterminated. */
TEST_F(StreamInfoTest, PeerStreamIsNamedAndHearsThePeer)
{
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *peer = make(101);
    ASSERT_TRUE(self && peer);
    std::memset(peer->info.device_raw_jid, 'j', sizeof(peer->info.device_raw_jid));
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_NE(peer->audio.stream, nullptr);
    pjmedia_stream_info si;
    ASSERT_EQ(pjmedia_stream_get_info(peer->audio.stream, &si), PJ_SUCCESS);
    EXPECT_EQ(si.dir, (pj_uint32_t)PJMEDIA_STREAM_DIR_DECODING);
    EXPECT_EQ(std::string(si.name), std::string(sizeof(si.name) - 1, 'j'));
    EXPECT_EQ(si.rx.pt[PJMEDIA_STREAM_RTP_MEDIA], PJMEDIA_STREAM_PT_16K);
    EXPECT_EQ(si.rx.ssrc[PJMEDIA_STREAM_RTP_OOB_NACK], peer->active_device.audio_ssrcs[2]);
    EXPECT_EQ(si.tx.ssrc[PJMEDIA_STREAM_RTP_FEC], kSelfSsrc + 1);
    EXPECT_EQ(si.mtu, 1200u);
    ASSERT_EQ(pjmedia_stream_get_info(self->audio.stream, &si), PJ_SUCCESS);
    EXPECT_EQ(si.dir, (pj_uint32_t)PJMEDIA_STREAM_DIR_ENCODING);
    EXPECT_EQ(si.rx.ssrc[PJMEDIA_STREAM_RTP_MEDIA], 0u) << "self's own stream hears nobody";
}

/* With options.always_update_audio_stream a start while every stream
 * runs refreshes each stream from the call's parameters instead of doing
 * nothing: NACK and the RTCP NACK kind for all, the MTU only for self's
 * encoder with payload type 111 (mask 0x6F against 0x67). */
TEST_F(StreamInfoTest, AlwaysUpdateRefreshesRunningStreams)
{
    struct Case
    {
        pj_int32_t pt111;
        pj_uint32_t self_mtu;
    } cases[] = {{0, 1200}, {1, 1000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pt111);
        log_.clear();
        ctx_->network_mtu = 1200;
        ctx_->voip_params.encoder.nack = 1;
        ctx_->voip_params.aud_nack_type = 0;
        ctx_->voip_params.always_update_audio_stream = 0;
        ctx_->pt111_enabled = 0;
        ko_call_participant_t *self = make(100);
        ko_call_participant_t *peer = make(101);
        ASSERT_TRUE(self && peer);
        ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
        pjmedia_stream *kept[] = {self->audio.stream, peer->audio.stream};
        ASSERT_TRUE(kept[0] && kept[1]);
        ctx_->voip_params.encoder.nack = 0;
        ctx_->voip_params.aud_nack_type = 1;
        ctx_->network_mtu = 1000;
        ctx_->pt111_enabled = c.pt111;

        /* Without the option nothing changes. */
        ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
        pjmedia_stream_info si;
        ASSERT_EQ(pjmedia_stream_get_info(kept[0], &si), PJ_SUCCESS);
        EXPECT_EQ(si.nack.on, 1);

        ctx_->voip_params.always_update_audio_stream = 1;
        ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
        const pj_uint32_t mtu[] = {c.self_mtu, 1200};
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(i ? peer->audio.stream : self->audio.stream, kept[i]);
            ASSERT_EQ(pjmedia_stream_get_info(kept[i], &si), PJ_SUCCESS);
            EXPECT_EQ(si.nack.on, 0);
            EXPECT_EQ(si.rtcp_opt.nack_kind, 1);
            EXPECT_EQ(si.mtu, mtu[i]);
        }
        EXPECT_EQ(log_.count("pjmedia_stream_create succeed"), 2u);
        for (ko_call_participant_t *p : {peer, self})
            ASSERT_EQ(ko_call_group_destroy_participant(group_, p, self, nullptr,
                                                        ctx_->conf_bridge, PJ_FALSE, PJ_FALSE),
                      PJ_SUCCESS);
        self_ = nullptr;
        made_.clear();
    }
    ctx_->voip_params.always_update_audio_stream = 0;
    ctx_->pt111_enabled = 0;
}

} // namespace
