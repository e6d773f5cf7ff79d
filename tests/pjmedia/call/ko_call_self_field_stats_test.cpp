/* The self side of the field statistics on an active one-to-one call (the
 * network-watch fixture: transport, audio streams, sound port, call clock
 * in ms): what each engine record gives, the guards of every division,
 * 64-bit byte counts, the audio gap counted once, the configuration codes
 * and the archive step. */
#include "ko_call_netwatch_fixture.h"
#include "ko_call_session_feed.h"
#include "ko_call_vid_streams.h"
#include "ko_test_transport.h"
#include "ko_call_self_field_stats.h"
#include "ko_call_time_series.h"

#include <pjmedia/call/ko_call_audio_health.h>
#include <pjmedia/call/ko_call_field_stats.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/stream/vid_stream.h>

#include <pj/errno.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

// NaN marks a statistic that must not be registered. It compares unequal even to itself, so it has
// to be tested with isnan, as expect_num does.
const double kUnset = NAN;

pj_sockaddr stats_log_addr()
{
    pj_sockaddr a;
    pj_str_t h = pj_str(const_cast<char *>("192.0.2.7"));
    EXPECT_EQ(pj_sockaddr_init(pj_AF_INET(), &a, &h, 3478), PJ_SUCCESS);
    return a;
}

// Each test sets fields of the call, runs gather() to fill rec_ from scratch, and then looks
// statistics up by name with num(), text() or expect_num().
class SelfStatsTest : public netwatch_test::NetwatchTest
{
protected:
    void SetUp() override
    {
        NetwatchTest::SetUp();
        rec_.reset(new ko_field_stats_t);
        ASSERT_EQ(ko_field_stat_init(rec_.get()), PJ_SUCCESS);
        /* A call active for 10 s, its segment for 4 s, no audio gap. */
        ctx_->active_stamp = now() - 10000;
        // The two spans differ on purpose: a figure divided by the wrong one, 10000 ms of call or
        // 4000 ms of segment, comes out with a different value.
        ctx_->stats_active_stamp = now() - 4000;
        ctx_->audio_stopped_stamp = 0;
        ctx_->audio_gap_ms_total = 0;
        ctx_->audio_gap_ms_segment = 0;
    }
    void TearDown() override
    {
        // The record's strings are released apart from the record itself, which rec_ deletes later
        // with the fixture.
        ko_field_stat_free_strings(rec_.get());
        if (video_on_) {
            // The call must let go of its video streams before video_.down() ends them, or the
            // base teardown would find pointers to streams that are gone.
            for (auto &v : self_->video)
                v.stream = nullptr;
            video_.down();
            ko_call_test::feed_clocks_restore();
        }
        NetwatchTest::TearDown();
    }

    /* Real video streams on the test's clock. */
    void with_video()
    {
        // The clocks have to be switched before any stream is made, since an RTCP session keeps
        // the clock it was created with.
        ko_call_test::feed_clocks_follow(&kFeedClock);
        video_.up(&cp_.factory, pool("video"));
        video_on_ = true;
    }
    ko_call_test::CallVideo video_;
    bool video_on_ = false;
    // The feed stores only a pointer to this clock, so it is static and outlives every single test
    // object.
    static inline const ko_call_test::FeedClock kFeedClock = {&NetwatchTest::now,
                                                              &NetwatchTest::advance};

    // Frees the strings of the previous snapshot before the record is initialised again, which
    // would otherwise lose them. Every call starts from an empty record, so a statistic left from
    // an earlier row cannot pass for a new one.
    pj_status_t gather()
    {
        ko_field_stat_free_strings(rec_.get());
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a status.
        EXPECT_EQ(ko_field_stat_init(rec_.get()), PJ_SUCCESS);
        return ko_call_get_self_field_stats(self_, rec_.get());
    }

    // Linear search by name over the first count descriptors. The pointer refers into rec_, so it
    // is good only until the next gather().
    const ko_field_stat_desc_t *desc(const char *name) const
    {
        for (pj_int32_t i = 0; i < rec_->count; ++i)
            if (std::strcmp(rec_->descs[i].name, name) == 0)
                return &rec_->descs[i];
        return nullptr;
    }
    /* The registered value, NaN when the statistic is not registered. */
    double num(const char *name) const
    {
        const ko_field_stat_desc_t *d = desc(name);
        if (!d)
            return kUnset;
        const ko_field_stat_value_t *v = ko_field_stat_value_at(rec_.get(), d);
        return v ? v->num : kUnset;
    }
    std::string text(const char *name) const
    {
        const ko_field_stat_desc_t *d = desc(name);
        const ko_field_stat_value_t *v = d ? ko_field_stat_value_at(rec_.get(), d) : nullptr;
        // An unregistered statistic and one without text both read as an empty string, so a test
        // can't tell them apart through this helper.
        return ko_field_stat_has_text(v) ? v->text : "";
    }
    /* Expected NaN means "not registered". */
    void expect_num(const char *name, double want) const
    {
        const double got = num(name);
        // A wanted NaN passes only if the statistic is absent; a wanted number fails on an absent
        // one, since NaN equals nothing.
        if (std::isnan(want))
            EXPECT_TRUE(std::isnan(got)) << name << " = " << got;
        else
            EXPECT_DOUBLE_EQ(got, want) << name;
    }

    // Brings the transport's totals up to tx and rx by adding the difference, as the counters can
    // only grow. Successive calls must therefore not ask for less than before; equal totals add 0.
    void set_bytes(pj_uint64_t tx, pj_uint64_t rx)
    {
        const pj_uint64_t tx0 = ko_transport_p2p_get_tx_total_bytes(tp());
        const pj_uint64_t rx0 = ko_transport_p2p_get_rx_total_bytes(tp());
        ASSERT_LE(tx0, tx);
        ASSERT_LE(rx0, rx);
        ko_test::tp_add_bytes(tp(), tx - tx0, rx - rx0);
    }

    std::unique_ptr<ko_field_stats_t> rec_;
};

TEST_F(SelfStatsTest, EngineInitInstallsTheGatherer)
{
    const ko_call_field_stats_self_hooks *h = ko_call_field_stats_get_self_hooks();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->get_self_field_stats, &ko_call_get_self_field_stats);
}

TEST_F(SelfStatsTest, RefusesWithoutCallOrArguments)
{
    EXPECT_EQ(ko_call_get_self_field_stats(nullptr, rec_.get()), PJ_EINVAL);
    EXPECT_EQ(ko_call_get_self_field_stats(self_, nullptr), PJ_EINVAL);
    const pj_int32_t state = ctx_->call_state;
    ctx_->call_state = kCallStateNone;
    EXPECT_EQ(ko_call_get_self_field_stats(self_, rec_.get()), 670007);
    ctx_->call_state = state;
    // All three refusals come before anything is registered, so the record is still empty.
    EXPECT_EQ(rec_->count, 0);
}

TEST_F(SelfStatsTest, ConnectedCallRegistersBothHalvesWithTheirDescriptors)
{
    ASSERT_EQ(gather(), PJ_SUCCESS);
    const ko_field_stat_desc_t *d = desc("tx_total_bytes");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, 142);
    EXPECT_EQ(d->type, KO_FS_TYPE_BYTES);
    EXPECT_EQ(d->accumulate_mode, KO_FS_ACC_SUM_DELTA);
    EXPECT_EQ(d->segment_mode, KO_FS_SEG_DELTA);
    d = desc("call_setup_t");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, 101);
    // The call time is taken from active_stamp, which SetUp placed 10000 ms back.
    EXPECT_DOUBLE_EQ(rec_->call_t, 10000);
    expect_num("call_def_network", KO_CALL_NETWORK_WIFI);
    expect_num("call_relay_bind_status", 1);
    /* The peer never reported its medium. */
    expect_num("peer_call_network", KO_CALL_NETWORK_NONE);
    /* A caller has no offer of its own to report. */
    expect_num("caller_in_contact", kUnset);
    expect_num("call_wakeup_source", kUnset);
    expect_num("call_offer_elapsed_t", kUnset);
}

TEST_F(SelfStatsTest, NotConnectedCallStopsAfterTheFirstHalf)
{
    ctx_->call_state = kCallStateCalling;
    rec_->call_result = kUnset;
    ASSERT_EQ(gather(), PJ_SUCCESS);
    expect_num("call_def_network", KO_CALL_NETWORK_WIFI);
    // The setup time and the bitrates belong to the second half, which needs a connected call; the
    // network above comes from the first.
    expect_num("call_setup_t", kUnset);
    expect_num("tx_total_bitrate", kUnset);
    ctx_->call_state = kCallStateCallActive;
}

struct TrafficCase
{
    // active_ms divides the sent bytes and segment_ms the received ones, so each divisor can be
    // zero on its own and drop just its own bitrate.
    const char *name;
    pj_uint64_t active_ms, segment_ms;
    pj_uint64_t tx_bytes, rx_bytes;
    double tx_bitrate, rx_bitrate;
};

TEST_F(SelfStatsTest, TrafficBitratesGuardTheirDivisorsAndKeep64Bits)
{
    // Sent: 1000 bytes x 8000 / 2000 ms = 4000 bit/s. Received: the whole-number quotient 7 x 8000
    // = 56000, where dividing last would give 63992. In the last row 6000000000 x 8000 / 3000 =
    // 16000000000, too large for 32 bits at every step. The byte counts never fall from row to
    // row, as set_bytes() requires.
    const TrafficCase cases[] = {
        /* Received bytes are divided by Q first: 7999 / 1000 = 7. */
        {"integer first", 2000, 1000, 1000, 7999, 4000, 56000},
        {"no segment time", 2000, 0, 1000, 7999, 4000, kUnset},
        {"no active time", 0, 1000, 1000, 7999, kUnset, 56000},
        /* Byte counts past 32 bits, scaled by 8000 past 64-bit ms. */
        {"64-bit", 3000, 1000, 6000000000ull, 5000000000ull, 16000000000.0, 40000000000.0},
    };
    for (const TrafficCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The stamps are set back from the present clock, so a span of 0 puts the stamp at now
        // itself.
        ctx_->active_stamp = now() - c.active_ms;
        ctx_->stats_active_stamp = now() - c.segment_ms;
        set_bytes(c.tx_bytes, c.rx_bytes);
        ASSERT_EQ(gather(), PJ_SUCCESS);
        expect_num("tx_total_bytes", (double)c.tx_bytes);
        expect_num("rx_total_bytes", (double)c.rx_bytes);
        expect_num("tx_total_bitrate", c.tx_bitrate);
        expect_num("rx_total_bitrate", c.rx_bitrate);
    }
}

/* Each snapshot adds the running gap since the last look, and the audio
 * restart adds only what came after the last snapshot. */
TEST_F(SelfStatsTest, AudioGapIsCountedOnce)
{
    ctx_->audio_stopped_stamp = now() - 500;
    ASSERT_EQ(gather(), PJ_SUCCESS);
    EXPECT_EQ(ctx_->audio_gap_ms_total, 500u);
    // The gap is still running, so this look may add only the 100 ms since the last one. Adding
    // the full 600 again would make the total 1100.
    advance(100);
    ASSERT_EQ(gather(), PJ_SUCCESS);
    EXPECT_EQ(ctx_->audio_gap_ms_total, 600u);
    EXPECT_EQ(ctx_->audio_gap_ms_segment, 600u);
    advance(50);
    // The restart adds the remaining 50 ms, giving 650, and clears the stamp so that later
    // snapshots see no running gap.
    on_audio_stream_started();
    EXPECT_EQ(ctx_->audio_gap_ms_total, 650u);
    EXPECT_EQ(ctx_->audio_stopped_stamp, 0u);
}

TEST_F(SelfStatsTest, AudioActiveTimeDrivesTheSendBitrate)
{
    /* Segment of 4000 ms, 1000 of them without audio: A = 3000. */
    ctx_->audio_gap_ms_segment = 1000;
    for (int i = 0; i < 3; ++i)
        send_packet();  /* 60 bytes each */
    ASSERT_EQ(gather(), PJ_SUCCESS);
    // 3 x 60 = 180 bytes over 3000 ms is 480 bit/s. Dividing by the full 4000 ms segment would
    // give 360, so the value shows that the gap is taken off.
    expect_num("call_tx_avg_bitrate", std::ceil(180.0 / 3000 * 8 * 1000));
    /* Nothing failed to send: 0 %. */
    expect_num("call_tx_pkt_error_pct", 0);

    // With the gap as long as the segment no audio time is left to divide by, and the bitrate is
    // not registered.
    ctx_->audio_gap_ms_segment = 4000;
    ASSERT_EQ(gather(), PJ_SUCCESS);
    expect_num("call_tx_avg_bitrate", kUnset);
}

struct FrameRateCase
{
    const char *name;
    // The frame size in samples turns sample counts into frames; at 0 neither the whole-call nor
    // the recent rate can be formed.
    pj_int32_t spf;
    pj_int32_t ring_count;
    double record_fps, recent_fps;
};

TEST_F(SelfStatsTest, DeviceFrameRatesNeedFrameSizeAndAFullRing)
{
    const FrameRateCase cases[] = {
        /* 5000 samples of 320 over the 10 s call: 15.625 frames/s. */
        {"ring not full", 320, 5, 5000.0 / 320 / 10000 * 1000, kUnset},
        /* Oldest at 6 % 5, newest at 5 % 5: 64000 samples over 4 s. */
        {"ring full", 320, 6, 5000.0 / 320 / 10000 * 1000, 50},
        {"no frame size", 0, 6, kUnset, kUnset},
    };
    for (const FrameRateCase &c : cases) {
        SCOPED_TRACE(c.name);
        ctx_->audio_device_samples_per_frame = c.spf;
        ctx_->audio_samples_recorded = 5000;
        ctx_->audio_samples_played = 5000;
        // The count runs on past the five slots of the ring. At 5 the recent rates are still held
        // back; at 6 the slot the count points to, 6 % 5 = 1, holds the oldest entry.
        ctx_->audio_health_sample_count = c.ring_count;
        // Only the oldest and newest slots matter to the recent rates. Between them lie 65000 -
        // 1000 = 64000 samples, or 200 frames of 320 in 4 s, hence 50 per second for both
        // recording and playback.
        ctx_->audio_health_ring[1] = {now() - 4000, 1000, 1000};
        ctx_->audio_health_ring[0] = {now(), 65000, 65000};
        ASSERT_EQ(gather(), PJ_SUCCESS);
        expect_num("call_record_frames_ps", c.record_fps);
        expect_num("call_recent_record_frames_ps", c.recent_fps);
        expect_num("call_recent_playback_frames_ps", c.recent_fps);
    }
}

struct SilenceCase
{
    const char *name;
    pj_int32_t enabled, spf, recorded;
    double silence, max_energy;
};

TEST_F(SelfStatsTest, SilenceRatiosOverRecordedFrames)
{
    // 32000 / 320 = 100 frames, so the counts 25 and 3 are also the percentages. 100 samples make
    // no whole frame, which leaves a zero divisor just as an empty recording does, and both ratios
    // stay out.
    const SilenceCase cases[] = {
        /* 100 frames of 320 samples: 25 silent, 3 at full scale. */
        {"ratios", 1, 320, 32000, 25, 3},
        {"fewer samples than a frame", 1, 320, 100, kUnset, kUnset},
        {"nothing recorded", 1, 320, 0, kUnset, kUnset},
        {"no frame size", 1, 0, 32000, kUnset, kUnset},
        {"switched off", 0, 320, 32000, kUnset, kUnset},
    };
    for (const SilenceCase &c : cases) {
        SCOPED_TRACE(c.name);
        ctx_->voip_params.enable_silence_detection = c.enabled;
        ctx_->audio_device_samples_per_frame = c.spf;
        ctx_->audio_samples_recorded = c.recorded;
        // The frame counts stay the same in every row, so a missing ratio is due to the switch,
        // the frame size or the sample count alone.
        ctx_->audio_zero_frames = 25;
        ctx_->audio_max_energy_frames = 3;
        ASSERT_EQ(gather(), PJ_SUCCESS);
        expect_num("call_record_silence_ratio", c.silence);
        expect_num("call_record_max_energy_ratio", c.max_energy);
    }
}

struct AecCase
{
    int enable, ec_type, aecm_mode, agc_mode, ns_mode;
    double aec_mode, offset, sw_type, sw_mode, agc, ns;
};

TEST_F(SelfStatsTest, AudioProcessingCodes)
{
    // The gain and noise codes are the setting plus one: 0, 1, 2 give 1, 2, 3, and 3 or 7 give
    // nothing. Offset, tail and the software columns appear only with enable 1. There ec_type 0
    // gives type 1 without a mode, 5 gives type 4 with the mode, and 1 gives neither. Enable 4
    // reports the same code as 0, and 5 reports none.
    const AecCase cases[] = {
        {0, 0, 0, 0, 0, 1, kUnset, kUnset, kUnset, 1, 1},
        {1, 0, 0, 1, 2, 2, 40, 1, kUnset, 2, 3},
        {1, 5, 3, 2, 1, 2, 40, 4, 3, 3, 2},
        {1, 1, 3, 0, 0, 2, 40, kUnset, kUnset, 1, 1},
        {2, 5, 3, 3, 7, 3, kUnset, kUnset, kUnset, kUnset, kUnset},
        {4, 0, 0, 0, 0, 1, kUnset, kUnset, kUnset, 1, 1},
        {5, 0, 0, 0, 0, kUnset, kUnset, kUnset, kUnset, 1, 1},
    };
    for (const AecCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "aec " << c.enable << " kind " << c.ec_type);
        voip_params_t *p = &ctx_->voip_params;
        p->aec.enable = c.enable;
        p->aec.ec_type = c.ec_type;
        p->aec.aecm_echo_mode = c.aecm_mode;
        p->aec.offset = 40;
        p->aec.tail_length = 128;
        p->agc.mode = (pj_uint8_t)c.agc_mode;
        p->ns.policy = c.ns_mode;
        ASSERT_EQ(gather(), PJ_SUCCESS);
        expect_num("call_aec_mode", c.aec_mode);
        expect_num("call_aec_offset", c.offset);
        // The tail length is registered in the same rows as the offset, so it needs no column of
        // its own.
        expect_num("call_aec_tail_length", std::isnan(c.offset) ? kUnset : 128);
        expect_num("call_sw_aec_type", c.sw_type);
        expect_num("call_sw_aec_mode", c.sw_mode);
        expect_num("call_agc_mode", c.agc);
        expect_num("call_ns_mode", c.ns);
    }
}

TEST_F(SelfStatsTest, CodecSamplingRateOfZeroIs16000)
{
    ctx_->voip_params.encoder.sampling_rate = 0;
    ASSERT_EQ(gather(), PJ_SUCCESS);
    // A rate of 0 is reported as the 16000 default instead of being left out; any other value goes
    // through as it is.
    expect_num("codec_sampling_rate", 16000);
    ctx_->voip_params.encoder.sampling_rate = 48000;
    ASSERT_EQ(gather(), PJ_SUCCESS);
    expect_num("codec_sampling_rate", 48000);
}

TEST_F(SelfStatsTest, CalleeReportsTheOffer)
{
    auto *offer = static_cast<ko_call_offer_t *>(
        pj_pool_calloc(ctx_->call_pool, 1, sizeof(ko_call_offer_t)));
    ASSERT_NE(offer, nullptr);
    offer->hdr.kind = kMessageTypeOffer;
    // The statistic has the opposite sense of this flag: 1 here must come out as caller_in_contact
    // 0.
    offer->caller_not_in_contacts = 1;
    offer->wakeup_source = 3;
    offer->offer_elapsed_ms = 250;
    /* Filled to the brim: the copy stays inside the field. */
    std::memset(offer->peer_app_version, 'v', sizeof(offer->peer_app_version));
    ctx_->incoming_offer = reinterpret_cast<ko_call_msg *>(offer);
    const pj_uint32_t was_caller = ctx_->is_caller;
    // The offer is reported only by the side that received the call, so the caller fixture is
    // turned into a callee for this one snapshot.
    ctx_->is_caller = 0;
    ctx_->call_side = 2;
    ASSERT_EQ(gather(), PJ_SUCCESS);
    expect_num("caller_in_contact", 0);
    expect_num("call_wakeup_source", 3);
    expect_num("call_offer_elapsed_t", 250);
    // The field has no terminator, so the copy gives up its last character for one and is one
    // shorter than the field.
    EXPECT_EQ(text("call_peer_app_version"),
              std::string(sizeof(offer->peer_app_version) - 1, 'v'));
    // The offer is taken off the call again and the roles are put back before the fixture's
    // teardown runs.
    ctx_->incoming_offer = nullptr;
    ctx_->is_caller = was_caller;
    ctx_->call_side = 0;
}

struct PathCase
{
    int dest, src;
    double call_transport;
};

TEST_F(SelfStatsTest, CallTransportFromTheMediaPaths)
{
    // The columns are the destination path, the source path and the reported code. The code
    // follows the destination, except that 1 with a source of 2 becomes 4. A source of 0 does not
    // matter to {2, 0}, but a destination of 0 leaves the statistic out.
    const PathCase cases[] = {
        {1, 2, 4}, {2, 0, 2}, {3, 3, 3}, {1, 1, 1}, {0, 1, kUnset},
    };
    const pj_sockaddr a = stats_log_addr();
    for (const PathCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dest << "/" << c.src);
        ko_test::tp_set_paths(tp(), &a, c.dest, &a, c.src);
        ASSERT_EQ(gather(), PJ_SUCCESS);
        expect_num("call_transport", c.call_transport);
    }
}

struct VideoCase
{
    const char *name;
    pj_uint32_t active_ms;
    pj_uint32_t tx_bytes;               /* in tx_pkt packets */
    pj_uint32_t tx_pkt, send_errors;
    double bitrate, error_pct;
};

TEST_F(SelfStatsTest, VideoEncoderRatesNeedASecondOfEncodingAndKeep64Bits)
{
    // Row two: 1000 x 8000 / 1000 ms = 8000 bit/s, and one failure beside three sent packets is 1
    // of 4 attempts, 25 %. Row three: 2000000000 x 8000 / 2000 = 8000000000. At 999 ms the bitrate
    // is missing, but the error percentage needs no time and is still there.
    const VideoCase cases[] = {
        {"under a second", 999, 1000, 10, 0, kUnset, 0},
        {"one second", 1000, 1000, 3, 1, 8000, 25},
        {"bytes x 8000 past 32 bits", 2000, 2000000000u, 2, 0, 8000000000.0, 0},
    };
    with_video();
    ctx_->video_enabled = 1;
    for (const VideoCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream for each row starts its byte counts and its encoding time at zero.
        pjmedia_vid_stream *vs = video_.make(PJMEDIA_VID_STREAM_DIR_ENCODING);
        self_->video[0].stream = vs;
        /* Whole packets: the last one takes what the others leave. */
        video_.sent(vs, c.tx_pkt - 1, c.tx_bytes / c.tx_pkt);
        // Integer division may leave a remainder: 1000 bytes in 3 packets are sent as 333, 333 and
        // 334, so the total is exact.
        video_.sent(vs, 1, c.tx_bytes - (c.tx_pkt - 1) * (c.tx_bytes / c.tx_pkt));
        for (pj_uint32_t i = 0; i < c.send_errors; ++i)
            ASSERT_EQ(pjmedia_rtcp_tx_rtp_failed(video_.session(vs)), PJ_SUCCESS);
        advance(c.active_ms);
        ASSERT_EQ(gather(), PJ_SUCCESS);
        expect_num("video_tx_total_bytes", (double)c.tx_bytes);
        // Failed sends are not counted as packets: the second row still shows 3.
        expect_num("video_tx_packets", c.tx_pkt);
        expect_num("video_tx_bitrate", c.bitrate);
        // No frame was encoded here, so once the second is reached the frame rate is a true 0;
        // below it the rate is absent.
        expect_num("video_enc_avg_fps", c.active_ms > 999 ? 0 : kUnset);
        expect_num("video_tx_pkt_error_pct", c.error_pct);
        /* Nothing decoded: the decoder group stays out. */
        expect_num("video_dec_input_frames", kUnset);
    }
    expect_num("video_enabled", 1);
    /* A stream whose statistics cannot be read leaves the video group out. */
    self_->video[0].stream = video_.make(PJMEDIA_VID_STREAM_DIR_ENCODING, false);
    ASSERT_EQ(gather(), PJ_SUCCESS);
    expect_num("video_tx_total_bytes", kUnset);
}

/* The encoder's counts and rate come from the frames it encoded, the
 * packets from what went out on its transport. */
TEST_F(SelfStatsTest, VideoEncoderCountsComeFromItsFrames)
{
    with_video();
    ctx_->video_enabled = 1;
    pjmedia_vid_stream *vs = video_.make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    self_->video[0].stream = vs;
    video_.encode(vs, 31);                              /* 1,023 ms */
    ASSERT_EQ(gather(), PJ_SUCCESS);
    size_t media = 0;
    // The low seven bits of the second RTP byte are the payload type and the top bit is the
    // marker, hence the mask. Packets of other types are not counted, and the size test keeps the
    // read inside short ones.
    for (const auto &sent : video_.capture(vs)->rtp_copy())
        media += (sent.bytes.size() > 1 && (sent.bytes[1] & 0x7F) == ko_test::kVidPt);
    // More packets than frames are needed, or a packet count taken from the frames would go
    // unnoticed.
    ASSERT_GT(media, 31u);
    expect_num("video_tx_packets", (double)media);
    expect_num("video_enc_input_frames", 31);
    expect_num("video_enc_output_frames", 31);
    expect_num("video_enc_keyframes", 1);
    // 31 frames in 1023 ms are about 30.3 per second; the time just passes the one-second minimum
    // for a rate.
    expect_num("video_enc_avg_fps", 31 * 1000.0 / 1023);
}

/* The size sent is the encoded format's, and only with a video stream. */
TEST_F(SelfStatsTest, VideoSizeIsTheEncodedFormats)
{
    with_video();
    ctx_->video_enabled = 1;
    // Video is enabled but there is no stream yet, so the setting alone must not produce a size.
    ASSERT_EQ(gather(), PJ_SUCCESS);
    expect_num("video_width", kUnset);
    expect_num("video_height", kUnset);

    self_->video[0].stream = video_.make(PJMEDIA_VID_STREAM_DIR_ENCODING);
    ASSERT_EQ(gather(), PJ_SUCCESS);
    expect_num("video_width", ko_test::kVidWidth);
    expect_num("video_height", ko_test::kVidHeight);
}

/* The port's echo words: without a canceller the first is -1, which read
 * as unsigned is above 100; the canceller reports zeros. */
TEST_F(SelfStatsTest, EchoFiguresAboveOneHundredAndStoppedCallbacks)
{
    // Both sound callbacks have to run once, so that the stopped flags below start out as 0.
    ASSERT_TRUE(sound_.ticks(ctx_->sound_port));
    ASSERT_EQ(gather(), PJ_SUCCESS);
    expect_num("call_echo_likelihood", kUnset);
    expect_num("call_echo_likelihood_before_ec", 0);
    expect_num("call_echo_energy", 0);
    expect_num("echo_cancellation_ms_per_sec", kUnset);
    expect_num("call_playback_callback_stopped", 0);
    expect_num("call_record_callback_stopped", 0);

    pjmedia_echo_settings ec{};
    ec.options = PJMEDIA_ECHO_USE_SW_ECHO | PJMEDIA_ECHO_USE_WEBRTC;
    ec.kind = PJMEDIA_ECHO_KIND_WEBRTC_AEC;
    // Putting a canceller on the port replaces the -1 by 0, which is within range, and the
    // likelihood is registered from here on.
    ASSERT_EQ(pjmedia_snd_port_set_ec(ctx_->sound_port, ctx_->call_pool, 100, 0, &ec),
              PJ_SUCCESS);
    ASSERT_EQ(gather(), PJ_SUCCESS);
    expect_num("call_echo_likelihood", 0);

    // More than five seconds pass without a tick, and both callbacks are now reported as stopped.
    advance(5001);
    // Moves the segment start along with the clock so that the segment is still 4000 ms long
    // instead of 9001.
    ctx_->stats_active_stamp = now() - 4000;
    ASSERT_EQ(gather(), PJ_SUCCESS);
    expect_num("call_playback_callback_stopped", 1);
    expect_num("call_record_callback_stopped", 1);
}

// Adds a private log directory holding one time series file, so that the archive step has
// something to pack.
class SelfStatsArchiveTest : public SelfStatsTest
{
protected:
    void SetUp() override
    {
        SelfStatsTest::SetUp();
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/ko_self_ts_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::strncpy(ctx_->app_settings.log_dir, dir_.c_str(),
                     sizeof(ctx_->app_settings.log_dir) - 1);
        // The stream is a temporary and closes at the end of this statement, so the eight bytes
        // are on disk before the first gather().
        std::ofstream(dir_ + "/" + ko_time_series_file_name(0)) << "12345678";
    }
    void TearDown() override
    {
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
        SelfStatsTest::TearDown();
    }
    bool exists(const char *name) const
    {
        struct stat st;
        return ::stat((dir_ + "/" + name).c_str(), &st) == 0;
    }
    std::string dir_;
};

TEST_F(SelfStatsArchiveTest, ArchiveIsWrittenOnlyWhenTheParameterIsOn)
{
    // The off case has to come first: the archive step removes the source file, and its survival
    // could not be checked afterwards.
    ctx_->voip_params.ko_log_time_series = 0;
    ASSERT_EQ(gather(), PJ_SUCCESS);
    EXPECT_FALSE(exists(KO_TIME_SERIES_ARCHIVE_NAME));
    EXPECT_TRUE(exists(ko_time_series_file_name(0)));

    ctx_->voip_params.ko_log_time_series = 1;
    ASSERT_EQ(gather(), PJ_SUCCESS);
    EXPECT_TRUE(exists(KO_TIME_SERIES_ARCHIVE_NAME));
    // The archive takes the place of the series file, which must be gone once it has been packed.
    EXPECT_FALSE(exists(ko_time_series_file_name(0)));
}

} // namespace
