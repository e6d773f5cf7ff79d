/* The participants' audio streams as a call starts them on its chain:
 * self encodes, each connected peer decodes, each peer's RTCP session is
 * the registrar's and tied to both streams; a leaving participant takes
 * its stream and session along; a stream that cannot be made leaves the
 * call without audio. */
#include "../call/ko_test_sound_port.h"
#include "../call/ko_call_group_fixture.h"
#include "ko_test.h"
#include "../stream/stream_fixture.h"

#include <pjmedia/callmedia/ko_call_audio_stream.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/callmedia/ko_call_stream_info.h>
#include <pjmedia/event.h>
#include <pjmedia/rtcp/rtcp_registrar.h>
#include <pjmedia/stream/stream_record.h>
#include <pjmedia-codec/ko_opus.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <algorithm>
#include <atomic>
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

/* An active call: self's stream encodes and reports to every connected
 * peer's session, each peer's stream decodes with its own; a ringing
 * participant gets nothing, and starting again makes nothing twice. */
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
        EXPECT_EQ(ringing->audio.stream, nullptr);
        EXPECT_EQ(ringing->audio.rtcp, nullptr);
        EXPECT_EQ(active_sessions(), 2u);
        const std::vector<pjmedia_rtcp_session *> reported = sessions_of(self->audio.stream);
        ASSERT_EQ(reported.size(), 2u);
        for (ko_call_participant_t *p : {a, b}) {
            SCOPED_TRACE(p->info.device_raw_jid);
            ASSERT_NE(p->audio.stream, nullptr);
            ASSERT_NE(p->audio.rtcp, nullptr);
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
            /* The stream's slot on the bridge feeds self's. */
            EXPECT_TRUE(ko_test::conf_linked(log_, (unsigned)p->conf_slot,
                                                  (unsigned)self->conf_slot));
        }
    }
}

/* A leaving peer's session leaves self's stream and the registrar with
 * its stream; when self goes before the last peer, self's stream lets go
 * of that peer's session first (the last one's SDES and BYE). */
TEST_F(AudioStreamTest, LeavingParticipantTakesItsStreamAndSession)
{
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *a = make(101);
    ko_call_participant_t *b = make(102);
    ASSERT_TRUE(self && a && b);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_NE(b->audio.rtcp, nullptr);
    pjmedia_rtcp_session *kept = b->audio.rtcp;
    const size_t made = log_.count("pjmedia_stream_create succeed");
    ASSERT_EQ(made, 3u);

    ASSERT_EQ(ko_call_group_destroy_participant(group_, a, self, nullptr, ctx_->conf_bridge,
                                                PJ_TRUE, PJ_FALSE),
              PJ_SUCCESS);
    EXPECT_EQ(a->audio.stream, nullptr);
    EXPECT_EQ(a->audio.rtcp, nullptr);
    EXPECT_EQ(a->conf_slot, -1);
    EXPECT_EQ(active_sessions(), 1u);
    EXPECT_EQ(sessions_of(self->audio.stream), std::vector<pjmedia_rtcp_session *>{kept});
    EXPECT_EQ(byes_sent(), 0u);

    ASSERT_EQ(ko_call_group_destroy_participant(group_, self, self, nullptr, ctx_->conf_bridge,
                                                PJ_TRUE, PJ_FALSE),
              PJ_SUCCESS);
    EXPECT_EQ(self->audio.stream, nullptr);
    EXPECT_EQ(byes_sent(), 1u);
    EXPECT_EQ(active_sessions(), 1u);
    ASSERT_EQ(ko_call_group_destroy_participant(group_, b, self, nullptr, ctx_->conf_bridge,
                                                PJ_TRUE, PJ_FALSE),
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

/* A stream that cannot be made is logged and leaves its participant
 * without audio while the call goes on: no Opus fails self's, a full
 * registrar a peer's (whose stream then goes again). */
TEST_F(AudioStreamTest, CreationFailureLeavesTheCallWithoutThatAudio)
{
    struct Case
    {
        const char *what;
        bool no_codec;
        const char *line;
    } cases[] = {
        {"no codec", true, "start_stream: no audio stream, the call goes on without audio: "
                           "220080"},
        {"registrar full", false, "start_stream: no audio stream for 101" U ": 70010"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        ko_call_participant_t *self = make(100);
        ko_call_participant_t *a = make(101);
        ASSERT_TRUE(self && a);
        std::vector<std::string> others;
        if (c.no_codec) {
            ASSERT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
        } else {
            for (int i = 0; i < PJMEDIA_RTCP_REGISTRAR_SLOTS; ++i) {
                pjmedia_rtcp_session_setting set;
                pjmedia_rtcp_session_setting_default(&set);
                others.push_back("other" + std::to_string(i));
                pj_ansi_strcpy(set.cname, others.back().c_str());
                pjmedia_rtcp_session *s = nullptr;
                ASSERT_EQ(pjmedia_rtcp_registrar_register_session(&set, PJ_TRUE, 0, &s),
                          PJ_SUCCESS);
            }
        }
        EXPECT_EQ(start_stream(ctx_), PJ_SUCCESS);
        EXPECT_EQ(log_.count(c.line), 1u);
        EXPECT_EQ(a->audio.stream, nullptr);
        EXPECT_EQ(a->audio.rtcp, nullptr);
        EXPECT_EQ(a->conf_slot, -1);
        EXPECT_EQ(self->audio.stream == nullptr, c.no_codec);
        EXPECT_EQ(active_sessions(), c.no_codec ? 0u : (unsigned)PJMEDIA_RTCP_REGISTRAR_SLOTS);
        if (c.no_codec) {
            ASSERT_EQ(pjmedia_codec_opus_init(ctx_->endpt), PJ_SUCCESS);
        }
        for (const std::string &o : others)
            (void)pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, o.c_str(), 0);

        for (ko_call_participant_t *p : {a, self})
            ASSERT_EQ(ko_call_group_destroy_participant(group_, p, self, nullptr,
                                                        ctx_->conf_bridge, PJ_FALSE, PJ_FALSE),
                      PJ_SUCCESS);
        self_ = nullptr;
        made_.clear();
    }
}

/* Events of any audio stream go to self's encoding stream: the peer's
 * zero-rate signature seen on a decoding stream arms self's switch;
 * without self's stream there is none to serve it. */
/* A new network MTU reaches the packets self's stream builds. */
TEST_F(AudioStreamTest, ANewMtuReachesSelfsEncoder)
{
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *peer = make(101);
    ASSERT_TRUE(self && peer);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_TRUE(self->audio.stream && peer->audio.stream);
    ctx_->network_mtu = 1000;
    ASSERT_EQ(update_streams_mtu(ctx_), PJ_SUCCESS);
    pjmedia_stream_info si;
    ASSERT_EQ(pjmedia_stream_get_info(self->audio.stream, &si), PJ_SUCCESS);
    EXPECT_EQ(si.mtu, 1000u);
    EXPECT_EQ(self->audio.stream->enc_mtu, pjmedia_stream_encode_mtu(1000, si.af));
}

TEST_F(AudioStreamTest, StreamEventsGoToSelfsStream)
{
    pjmedia_event ev;
    ASSERT_EQ(pjmedia_event_init(&ev, PJMEDIA_EVENT_KO_SIG_EXT_UPDATED, nullptr, nullptr),
              PJ_SUCCESS);
    ev.data.u64 = 1;
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *peer = make(101);
    ASSERT_TRUE(self && peer);
    EXPECT_EQ(forward_audio_stream_event(ctx_, &ev), PJ_ENOTFOUND);
    EXPECT_EQ(forward_audio_stream_event(ctx_, nullptr), PJ_EINVAL);

    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_TRUE(self->audio.stream && peer->audio.stream);
    ASSERT_EQ(self->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);
    ev.src = peer->audio.stream;
    EXPECT_EQ(forward_audio_stream_event(ctx_, &ev), PJ_SUCCESS);
    EXPECT_EQ(self->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_SHOULD_ADD);
    EXPECT_EQ(peer->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);
}

/* What a decoding stream publishes reaches self's handler through the
 * call's subscription, and nothing once the stream is gone. */
TEST_F(AudioStreamTest, PublishedStreamEventsReachSelfsStream)
{
    pjmedia_event_mgr *mgr = nullptr;
    if (!pjmedia_event_mgr_instance())
        ASSERT_EQ(pjmedia_event_mgr_create(call_pool_, 0, &mgr), PJ_SUCCESS);
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *peer = make(101);
    ASSERT_TRUE(self && peer);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_TRUE(self->audio.stream && peer->audio.stream);
    ASSERT_EQ(self->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);

    pjmedia_event ev;
    ASSERT_EQ(pjmedia_event_init(&ev, PJMEDIA_EVENT_KO_SIG_EXT_UPDATED, nullptr, nullptr),
              PJ_SUCCESS);
    ev.data.u64 = 1;
    EXPECT_EQ(pjmedia_event_publish(nullptr, peer->audio.stream, &ev, 0), PJ_SUCCESS);
    EXPECT_EQ(self->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_SHOULD_ADD);

    pjmedia_stream *gone = peer->audio.stream;
    ASSERT_EQ(ko_call_audio_stream_release(ctx_->group, peer), PJ_SUCCESS);
    self->audio.stream->zero_rate = PJMEDIA_STREAM_ZR_WAITING;
    EXPECT_EQ(pjmedia_event_publish(nullptr, gone, &ev, 0), PJ_SUCCESS);
    EXPECT_EQ(self->audio.stream->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);
    if (mgr)
        EXPECT_EQ(pjmedia_event_mgr_destroy(mgr), PJ_SUCCESS);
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

/* Streams the call keeps when it starts its streams again take what the
 * call's parameters say now: self's encoder all of it, a peer's decoder
 * all but the MTU. */
TEST_F(StreamInfoTest, KeptStreamsTakeTheCallsParametersAgain)
{
    ko_call_participant_t *self = make(100);
    ko_call_participant_t *peer = make(101);
    ASSERT_TRUE(self && peer);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    pjmedia_stream *kept[] = {self->audio.stream, peer->audio.stream};
    ASSERT_TRUE(kept[0] && kept[1]);
    ctx_->voip_params.encoder.nack = 0;
    ctx_->voip_params.aud_nack_type = 1;
    ctx_->voip_params.sfu.enable_vorn_sfu_brc = 1;
    ctx_->network_mtu = 1000;
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);

    struct Case
    {
        ko_call_participant_t *p;
        pj_uint32_t mtu;
    } cases[] = {{self, 1000}, {peer, 1200}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(cases[i].p->audio.stream, kept[i]);
        pjmedia_stream_info si;
        ASSERT_EQ(pjmedia_stream_get_info(kept[i], &si), PJ_SUCCESS);
        EXPECT_EQ(si.nack.on, 0);
        EXPECT_EQ(si.rtcp_opt.nack_kind, 1);
        EXPECT_EQ(si.sfu_mode, 1);
        EXPECT_EQ(si.mtu, cases[i].mtu);
    }
    /* A stream made now starts with them. */
    ko_call_participant_t *late = make(102);
    ASSERT_NE(late, nullptr);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_NE(late->audio.stream, nullptr);
    pjmedia_stream_info si;
    ASSERT_EQ(pjmedia_stream_get_info(late->audio.stream, &si), PJ_SUCCESS);
    EXPECT_EQ(si.rtcp_opt.nack_kind, 1);
    EXPECT_EQ(si.sfu_mode, 1);
    ctx_->voip_params.sfu.enable_vorn_sfu_brc = 0;
}

} // namespace
