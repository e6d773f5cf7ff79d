#include "ko_call_netwatch_fixture.h"

#include <pjmedia/call/ko_call_audio_health.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia-audiodev/audiodev.h>
#include <pjmedia/call/ko_call_participant_keys.h>
#include <pjmedia/rtcp/rtcp_hdr.h>
#include <pjmedia/transport/ko_transport_srtp.h>
#include <pjmedia/stream/stream_resend.h>

namespace {

class AudioHealthTest : public netwatch_test::NetwatchTest
{
protected:
    void SetUp() override
    {
        NetwatchTest::SetUp();
        voip_params_t *p = &ctx_->voip_params;
        p->audio_fps_threshold = 0;
        p->audio_callback_threshold = 0;
        p->enable_silence_detection = 0;
        p->restart_audio_on_white_noise = 0;
        p->forward_create_stream = 0;
        p->aec.enable = 1;
        p->aec.echo_on_threshold = 0;
        on_audio_stream_started();
    }
    pjmedia_snd_port *port() { return ctx_->sound_port; }
    unsigned restarts() const { return (unsigned)count(KO_CALL_EVENT_AUDIO_DRIVER_RESTART); }
    /* Device streams the port opened since the log was cleared. */
    size_t opens() const { return log_.count("Creating audio stream"); }
    /* A fresh sound port and health record. */
    void reopen_port()
    {
        sound_.close(ctx_);
        ASSERT_EQ(sound_.open(ctx_, ctx_->call_pool, 16000, kSpf), PJ_SUCCESS);
        ctx_->audio_samples_recorded = ctx_->audio_samples_played = 0;
        ctx_->audio_frames_recorded = ctx_->audio_zero_frames = 0;
        ctx_->audio_max_energy_frames = 0;
    }
    /* A software canceller in the port: its echo words then read 0. */
    void with_canceller()
    {
        voip_params_t *p = &ctx_->voip_params;
        const voip_params_t saved = *p;
        p->aec.enable = 1;
        p->aec.ec_type = 6;
        p->aec.tail_length = 100;
        p->aec.offset = 0;
        ASSERT_EQ(update_ec_settings(ctx_), PJ_SUCCESS);
        ASSERT_TRUE(pjmedia_snd_port_has_ec(port()));
        *p = saved;
    }
};

/* A playback callback gone for 5 s restarts the device with reason 0 and
 * count 1; a record pace below the threshold then restarts it with reason
 * 3, which leaves the reasons 0 and 3 as bits 9. */
TEST_F(AudioHealthTest, PlaybackStoppedThenRecordSlow)
{
    run(4);
    for (int s = 1; s <= 5; ++s) {
        ASSERT_EQ(restarts(), 0u) << s;
        run(1, 0, 50);
    }
    ASSERT_EQ(restarts(), 1u);
    const netwatch_test::Event *e = last(KO_CALL_EVENT_AUDIO_DRIVER_RESTART);
    EXPECT_EQ(e->restart.reason, 0);
    EXPECT_EQ(e->restart.count, 1);
    EXPECT_EQ(ctx_->audio_restart_reasons, 1u);
    EXPECT_EQ(opens(), 2u) << "the device was reopened";
    EXPECT_TRUE(ko_test::TestSoundPort::running(port()));
    EXPECT_TRUE(log_.contains("playback callback stopped for 5000 ms, attempting an audio "
                              "stream restart"));
    EXPECT_EQ(count(KO_CALL_EVENT_AUDIO_INIT_ERROR), 0u);

    ctx_->voip_params.audio_fps_threshold = 40;
    for (int s = 1; s <= 5; ++s) {
        run(1, 50, 25);
        ASSERT_EQ(restarts(), 1u) << "the rate is known only over a full ring, second " << s;
    }
    run(1, 50, 25);
    ASSERT_EQ(restarts(), 2u);
    e = last(KO_CALL_EVENT_AUDIO_DRIVER_RESTART);
    EXPECT_EQ(e->restart.reason, 3);
    EXPECT_EQ(e->restart.count, 2);
    EXPECT_EQ(ctx_->audio_restart_reasons, 9u);
    EXPECT_EQ(ctx_->audio_restart_count, 2u);
    EXPECT_TRUE(log_.contains("record callback is running slow: 25.00 fps, threshold is set to "
                              "40 fps"));
    EXPECT_TRUE(log_.contains("record fps = 25.00, playback fps = 50.00"));
}

struct ReasonCase
{
    const char *name;
    std::function<void(voip_params_t *)> params;
    unsigned play_frames;
    unsigned rec_frames;
    pj_int16_t rec_value;
    int reason;
    int second;                 /* the tick that restarts */
    const char *line;
};

/* Each reason in its own call; none fires before the audio ran 3 s. */
TEST_F(AudioHealthTest, RestartReasons)
{
    const ReasonCase cases[] = {
        {"record stopped", [](voip_params_t *) {}, 50, 0, 1000, 1, 5,
         "record callback stopped for 5000 ms"},
        {"silence", [](voip_params_t *p) { p->enable_silence_detection = 1; }, 50, 50, 0, 4, 3,
         "all 48000 samples are filled with zero"},
        {"silence without detection", [](voip_params_t *) {}, 50, 50, 0, -1, 0, nullptr},
        {"max volume", [](voip_params_t *p) { p->restart_audio_on_white_noise = 1; }, 50, 50,
         32767, 5, 3, "recorded audio with max volume, max_audio_energy_ratio 100"},
    };
    for (const ReasonCase &c : cases) {
        SCOPED_TRACE(c.name);
        /* A fresh device and health record for each case. */
        reopen_port();
        ctx_->audio_restart_reasons = 0;
        voip_params_t saved = ctx_->voip_params;
        c.params(&ctx_->voip_params);
        got_.clear();
        on_audio_stream_started();
        for (int s = 1; s <= 6; ++s) {
            run(1, c.play_frames, c.rec_frames, c.rec_value);
            if (s == c.second)
                break;
            ASSERT_EQ(restarts(), 0u) << s;
        }
        if (c.reason < 0) {
            EXPECT_EQ(restarts(), 0u);
        } else {
            ASSERT_EQ(restarts(), 1u);
            EXPECT_EQ(last(KO_CALL_EVENT_AUDIO_DRIVER_RESTART)->restart.reason, c.reason);
            EXPECT_EQ(ctx_->audio_restart_reasons, 1u << c.reason);
            EXPECT_TRUE(log_.contains(c.line));
        }
        ctx_->voip_params = saved;
    }
}

/* Several reasons holding in the same tick restart once, for the first
 * of them in the list; the later reason's side effect does not happen. */
TEST_F(AudioHealthTest, TheFirstReasonThatHoldsIsTheOneGiven)
{
    const ReasonCase cases[] = {
        {"both callbacks stopped", [](voip_params_t *) {}, 0, 0, 1000, 0, 5,
         "playback callback stopped for 5000 ms"},
        {"both callbacks slow", [](voip_params_t *p) { p->audio_fps_threshold = 40; }, 25, 25,
         1000, 2, 6, "playback callback is running slow: 25.00 fps"},
        {"max volume and echo",
         [](voip_params_t *p) {
             p->restart_audio_on_white_noise = 1;
             p->aec.enable = 4;
             p->aec.echo_on_threshold = 0;
         },
         50, 50, 32767, 5, 3, "recorded audio with max volume"},
    };
    for (const ReasonCase &c : cases) {
        SCOPED_TRACE(c.name);
        /* An echo likelihood (0 with the canceller) the echo reason takes. */
        reopen_port();
        with_canceller();
        ctx_->audio_restart_reasons = 0;
        voip_params_t saved = ctx_->voip_params;
        c.params(&ctx_->voip_params);
        const int echo_mode = ctx_->voip_params.aec.enable;
        got_.clear();
        log_.clear();
        on_audio_stream_started();
        for (int s = 1; s < c.second; ++s) {
            run(1, c.play_frames, c.rec_frames, c.rec_value);
            ASSERT_EQ(restarts(), 0u) << s;
        }
        run(1, c.play_frames, c.rec_frames, c.rec_value);
        ASSERT_EQ(restarts(), 1u);
        EXPECT_EQ(last(KO_CALL_EVENT_AUDIO_DRIVER_RESTART)->restart.reason, c.reason);
        EXPECT_EQ(ctx_->audio_restart_reasons, 1u << c.reason);
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_FALSE(log_.contains("enable builtin aec"));
        EXPECT_EQ(ctx_->voip_params.aec.enable, echo_mode);
        ctx_->voip_params = saved;
    }
}

/* The dynamic echo mode turns to the built-in canceller only for an echo
 * likelihood from the threshold to 100: the port's canceller reports 0,
 * a port without one -1. */
TEST_F(AudioHealthTest, DynamicEchoMode)
{
    const struct
    {
        bool canceller;
        pj_uint32_t threshold;
        bool restarts;
    } cases[] = {{false, 0, false}, {true, 1, false}, {true, 0, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.threshold);
        got_.clear();
        reopen_port();
        if (c.canceller)
            with_canceller();
        ctx_->voip_params.aec.enable = 4;
        ctx_->voip_params.aec.echo_on_threshold = c.threshold;
        on_audio_stream_started();
        run(4);
        EXPECT_EQ(restarts(), c.restarts ? 1u : 0u);
        EXPECT_EQ(ctx_->voip_params.aec.enable, c.restarts ? 2 : 4);
        if (c.restarts) {
            EXPECT_EQ(last(KO_CALL_EVENT_AUDIO_DRIVER_RESTART)->restart.reason, 6);
        }
    }
}

/* The device cannot be opened again: the device layer is down (every
 * endpoint's hold on it let go), and comes back after the test. */
TEST_F(AudioHealthTest, FailedRestartPostsAudioInitError)
{
    run(4);
    ASSERT_EQ(stop_sound_device(port()), PJ_SUCCESS);
    pj_pool_factory *pf = pjmedia_aud_subsys_get_pool_factory();
    unsigned holds = 0;
    for (; pjmedia_aud_subsys_get_pool_factory() && holds < 8; ++holds)
        ASSERT_EQ(pjmedia_aud_subsys_shutdown(), PJ_SUCCESS);
    const pj_uint64_t started = ctx_->audio_started_stamp;
    for (int s = 1; s <= 5; ++s)
        run(1, 0, 50);
    for (unsigned i = 0; i < holds; ++i)
        ASSERT_EQ(pjmedia_aud_subsys_init(pf), PJ_SUCCESS);
    ASSERT_EQ(restarts(), 1u);
    const netwatch_test::Event *e = last(KO_CALL_EVENT_AUDIO_INIT_ERROR);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, (intptr_t)PJMEDIA_EAUD_INIT);
    EXPECT_EQ(pjmedia_snd_port_get_snd_stream(port()), nullptr);
    EXPECT_EQ(ctx_->audio_started_stamp, started);
    EXPECT_NE(ctx_->audio_stopped_stamp, 0u) << "the device is down since the restart";
}

TEST_F(AudioHealthTest, InterruptedSelfOrEndingCallIsLeftAlone)
{
    run(4);
    self_->info.is_interrupted = 1;
    for (int s = 1; s <= 6; ++s)
        run(1, 0, 50);
    EXPECT_EQ(restarts(), 0u);
    EXPECT_EQ(ctx_->audio_health_sample_count, 4) << "not even the ring is written";
}

/* Slow callbacks switch the software processing off once and apply the
 * echo settings again (the port logs each application). The listeners
 * make each callback last 3 ms of the call clock. Playback and capture
 * run on their own threads and may overlap, so each callback measures 3
 * to 6 ms and the two averages sum to 6 to 12: the threshold of 6 is met
 * at its lowest sum, 13 is never. */
TEST_F(AudioHealthTest, SlowCallbacksSwitchProcessingOff)
{
    static std::atomic<bool> slow{false};
    auto take_3ms = [](const void *, unsigned, void *) {
        if (slow.load())
            advance(3);
    };
    ASSERT_EQ(pjmedia_snd_port_set_play_listener(port(), take_3ms, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_set_rec_listener(port(), take_3ms, nullptr), PJ_SUCCESS);
    const struct
    {
        pj_int32_t threshold;
        bool off;
    } cases[] = {{13, false}, {6, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.threshold);
        voip_params_t *p = &ctx_->voip_params;
        p->audio_callback_threshold = c.threshold;
        p->agc.enable = 1;
        p->ns.enable = 1;
        p->hpf.enable = 1;
        log_.clear();
        ASSERT_EQ(pjmedia_snd_port_reset_stat(port()), PJ_SUCCESS);
        slow = true;
        run(1);
        slow = false;
        const pj_uint64_t first = now();
        run(1);
        EXPECT_EQ(p->agc.enable, c.off ? 0 : 1);
        EXPECT_EQ(p->ns.enable, c.off ? 0 : 1);
        EXPECT_EQ(p->hpf.enable, c.off ? 0 : 1);
        EXPECT_EQ(ctx_->audio_processing_off_count, c.off ? 1u : 0u);
        EXPECT_EQ(log_.count("pjmedia_snd_port_set_ec() tail"), c.off ? 1u : 0u);
        EXPECT_EQ(ctx_->audio_processing_off_stamp, c.off ? first : 0u);
    }
    EXPECT_EQ(restarts(), 0u);
}

/* The callee's canceller starts afresh during the first 2 s of the call,
 * unless streams were made with the offer. */
TEST_F(AudioHealthTest, CalleeResetsEchoCancellerEarlyInTheCall)
{
    const struct
    {
        pj_uint32_t is_caller;
        pj_int32_t forward_create_stream;
        unsigned resets;
    } cases[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (const auto &c : cases) {
        ctx_->is_caller = c.is_caller;
        ctx_->voip_params.forward_create_stream = c.forward_create_stream;
        ctx_->active_stamp = now();
        const unsigned before = ctx_->audio_ec_reset_count;
        run(4);
        EXPECT_EQ(ctx_->audio_ec_reset_count - before, c.resets)
            << c.is_caller << c.forward_create_stream;
    }
}

/* ---- the audio stream controls ---------------------------------------- */

TEST_F(AudioHealthTest, ControlsNeedARunningCallAndASoundPort)
{
    as_transport_thread([&] {
        ctx_->call_ending = 1;
        EXPECT_EQ(ko_call_aud_stream_restart(), (pj_status_t)KO_CALL_ENOTACTIVE);
        EXPECT_EQ(ko_call_aud_stream_start(PJ_TRUE), (pj_status_t)KO_CALL_ENOTACTIVE);
        EXPECT_EQ(ko_call_aud_stream_stop(PJ_FALSE), (pj_status_t)KO_CALL_ENOTACTIVE);
        ctx_->call_ending = 0;
        pjmedia_snd_port *kept = ctx_->sound_port;
        ctx_->sound_port = nullptr;
        EXPECT_EQ(ko_call_aud_stream_start(PJ_FALSE), (pj_status_t)KO_CALL_ENOAUDSTREAM);
        EXPECT_EQ(ko_call_aud_stream_stop(PJ_TRUE), (pj_status_t)KO_CALL_ENOAUDSTREAM);
        ctx_->sound_port = kept;
    });
    EXPECT_TRUE(log_.contains("ko_call_aud_stream_restart should only be called after voip call "
                              "is started"));
    EXPECT_TRUE(log_.contains("ko_call_aud_stream_stop should only be called after voip call is "
                              "started"));
}

/* Stopping with the restart flag closes the device and pauses self at
 * the transport; starting reopens it, counts the gap and asks the peer
 * to reset its bandwidth estimate: self's stream sends one 8-byte REMB
 * reset down the call's chain. Without the flag only the audio stream
 * moves. */
TEST_F(AudioHealthTest, StopAndStartTheAudioStream)
{
    /* Self's sending key, as the key exchange would give it. */
    pjmedia_srtp_crypto self_key;
    ASSERT_EQ(fill_participant_srtp_crypto(self_, &self_key), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_transport_srtp_add(ctx_->transport_srtp, &self_key), PJ_SUCCESS);
    const pjmedia_stream *self_stream = self_->audio.stream;
    auto rtcp_bytes = [&] { return self_stream->rtcp_bytes_total; };
    as_transport_thread([&] {
        const pj_uint64_t rtcp_before = rtcp_bytes();
        log_.clear();
        ASSERT_EQ(ko_call_aud_stream_stop(PJ_TRUE), PJ_SUCCESS);
        EXPECT_EQ(rtcp_bytes(), rtcp_before) << "stopping sends nothing";
        EXPECT_EQ(pjmedia_snd_port_get_snd_stream(port()), nullptr);
        EXPECT_EQ(ctx_->audio_stopped_stamp, now());
        EXPECT_TRUE(ko_transport_p2p_stream_paused(tp(), nullptr));
        advance(300);
        ASSERT_EQ(ko_call_aud_stream_start(PJ_TRUE), PJ_SUCCESS);
        EXPECT_TRUE(ko_test::TestSoundPort::running(port()));
        EXPECT_EQ(opens(), 1u);
        EXPECT_EQ(ctx_->audio_gap_ms_total, 300u);
        EXPECT_EQ(ctx_->audio_gap_ms_segment, 300u);
        EXPECT_EQ(ctx_->audio_stopped_stamp, 0u);
        EXPECT_EQ(ctx_->audio_started_stamp, now());
        EXPECT_FALSE(ko_transport_p2p_stream_paused(tp(), nullptr));
        EXPECT_EQ(rtcp_bytes() - rtcp_before, 8u + PJMEDIA_STREAM_IP_UDP_BYTES);
        const pj_uint8_t *sent = self_stream->rtcp_pkt;
        EXPECT_EQ(sent[0], 0x81) << "version 2, count 1";
        EXPECT_EQ(sent[1], PJMEDIA_RTCP_BWE_RESET);
        EXPECT_EQ(sent[2] << 8 | sent[3], 1) << "one word after the header";
        EXPECT_FALSE(log_.contains("Error sending REMB reset"));

        ASSERT_EQ(ko_call_aud_stream_stop(PJ_FALSE), PJ_SUCCESS);
        EXPECT_NE(pjmedia_snd_port_get_snd_stream(port()), nullptr);
        EXPECT_FALSE(ko_test::TestSoundPort::running(port()));
        ASSERT_EQ(ko_call_aud_stream_start(PJ_FALSE), PJ_SUCCESS);
        EXPECT_TRUE(ko_test::TestSoundPort::running(port()));
        EXPECT_EQ(opens(), 1u);

        ASSERT_EQ(ko_call_aud_stream_restart(), PJ_SUCCESS);
        EXPECT_EQ(opens(), 2u);
        EXPECT_TRUE(log_.contains("Audio stream restarting"));

        /* Without a device stream the light controls fail and open none. */
        ASSERT_EQ(stop_sound_device(port()), PJ_SUCCESS);
        EXPECT_NE(ko_call_aud_stream_start(PJ_FALSE), PJ_SUCCESS);
        EXPECT_EQ(opens(), 2u);
        EXPECT_EQ(ko_call_aud_stream_restart(), PJ_SUCCESS) << "a restart opens it again";
        EXPECT_EQ(opens(), 3u);
    });
}

TEST_F(AudioHealthTest, DeviceRefresh)
{
    const unsigned before = pjmedia_aud_dev_refresh_count();
    as_transport_thread([&] { EXPECT_EQ(ko_call_aud_dev_refresh(), PJ_SUCCESS); });
    EXPECT_EQ(pjmedia_aud_dev_refresh_count(), before + 1);
    EXPECT_TRUE(log_.contains("pjmedia_aud_dev_refresh Enter"));
    EXPECT_TRUE(log_.contains("pjmedia_aud_dev_refresh Exit"));
}

} // namespace
