/* The codec on real audio: a round trip of a speech-like signal, in-band
 * FEC rebuilding a lost packet one frame late, the packets' voice and
 * redundancy flags, and the complexity that follows the encode time. */
#include "ko_opus_fixture.h"
#include "ko_opus_int.h"

#include <pjmedia-codec/ko_opus_packet.h>

#include <pj/errno.h>

namespace {

using ko_test::best_lag;
using ko_test::correlation;
using ko_test::speech_like;

// At this rate the tests' kFrame of 320 samples is 20 ms, so 50 frames make one second; the frame
// counts and times below rest on that.
const unsigned kRate = 16000;
const unsigned kFrame = 320;

struct OpusAudioTest : ko_test::OpusCodecTest {
    /* A codec opened at the given complexity with a 10 % CPU budget, its
     * encode time read from clock; nullptr (with a failure) otherwise. */
    pjmedia_codec *open_on_scripted_clock(const char *complexity,
                                          ko_test::ScriptedCounter *clock)
    {
        // The counter has to be in place before open, so this goes through alloc rather than the
        // fixture's open. With a frequency of 1000000 the clock counts microseconds, and the 10 %
        // budget is 100 ms of encoding per second of audio. On a failure the codec stays in
        // codecs_, so TearDown still deallocates it.
        pjmedia_codec_param p = defaults(kRate);
        ko_test::set_fmtp(p, "encoder_complexity", complexity);
        p.setting.max_cpu = 10;
        pjmedia_codec *c = alloc();
        if (!c) {
            ADD_FAILURE() << "no codec";
            return nullptr;
        }
        if (ko_opus_codec_set_counter(c, &ko_test::ScriptedCounter::read, clock, 1000000) !=
                PJ_SUCCESS ||
            c->op->open(c, &p) != PJ_SUCCESS) {
            ADD_FAILURE() << "codec not opened";
            return nullptr;
        }
        return c;
    }
};


TEST_F(OpusAudioTest, RoundTripKeepsTheSignalAlignedByTheCodecDelay)
{
    // The delayed FEC flag is cleared so that each decode returns the packet just given. Left on,
    // the output would come a frame later and push the lag up by 320 samples.
    pjmedia_codec_param p = defaults(kRate);
    ASSERT_EQ(p.info.avg_bps, 25000u);
    p.setting.flags &= ~PJMEDIA_CODEC_DEC_DELAY_FEC;
    pjmedia_codec *enc = open(p);
    pjmedia_codec *dec = open(p);
    ASSERT_TRUE(enc && dec);

    const unsigned frames = 100;
    const std::vector<pj_int16_t> in = speech_like(kRate, kFrame * frames);
    std::vector<pj_int16_t> out;
    for (unsigned f = 0; f < frames; ++f) {
        const std::vector<pj_uint8_t> pkt = encode(enc, &in[f * kFrame], kFrame);
        ASSERT_FALSE(pkt.empty()) << f;
        const std::vector<pj_int16_t> pcm = decode(dec, pkt, kFrame);
        ASSERT_EQ(pcm.size(), kFrame);
        out.insert(out.end(), pcm.begin(), pcm.end());
    }
    // The comparison starts at frame 5 to leave out the codec's start-up. The largest index needed
    // is 1600 + 28800 + 400 = 30800 of 32000 samples, so best_lag can try each lag up to 400
    // without breaking off early.
    const ko_test::Lag l = best_lag(in, out, kFrame * 5, kFrame * 90, 400);
    EXPECT_GE(l.corr, 0.9) << "lag " << l.lag;
    RecordProperty("lag", (int)l.lag);
    RecordProperty("correlation_x1000", (int)(l.corr * 1000));
    // Opus looks ahead, so its output has to trail the input; a best match at lag 0 would mean
    // that the two signals were not lined up as assumed.
    EXPECT_GT(l.lag, 0u);

    pjmedia_codec_stat st;
    ASSERT_EQ(enc->op->get_stat(enc, PJMEDIA_CODEC_STAT_ENCODER, &st), PJ_SUCCESS);
    EXPECT_EQ(st.complexity, 1u);
    EXPECT_EQ(st.cur_bitrate, 25000u);
    // Each encoded frame is counted as either voice or non-voice, so the two counters add up to
    // the frames sent.
    EXPECT_EQ(st.voice_pkts + st.nonvoice_pkts, frames);
    EXPECT_GT(st.voice_pkts, frames / 2);
    ASSERT_EQ(dec->op->get_stat(dec, PJMEDIA_CODEC_STAT_DECODER, &st), PJ_SUCCESS);
    EXPECT_EQ(st.plc_cnt, 0u);
    EXPECT_EQ(st.fec_cnt, 0u);
}

/* A packet lost where the voice changes: concealment can only continue
 * the old voice, the next packet's redundancy carries the new one. */
TEST_F(OpusAudioTest, DelayedFecRebuildsAPacketLostWhereTheSignalChanges)
{
    const unsigned frames = 60;
    const unsigned lost = 30;
    // The new voice starts at sample 9600, exactly where the lost frame begins. That is 0.6 s in,
    // where the 4 Hz syllable envelope is at 0.4 of its cycle and so at its peak, which makes the
    // lost frame loud enough for its correlation to mean something.
    const std::vector<pj_int16_t> in = speech_like(kRate, kFrame * frames, 3, kFrame * lost);

    pjmedia_codec_param p = defaults(kRate);
    pjmedia_codec *enc = open(p);
    ASSERT_NE(enc, nullptr);
    // Opus spends bits on redundancy only when it expects loss, so the FEC flag alone would not be
    // enough. The change is made in p, which the decoders below are opened with as well.
    ko_test::set_fmtp(p, "packet_loss_perc", "20");
    ASSERT_EQ(enc->op->modify(enc, &p), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Updating encoder packet loss perc: 20%"));
    std::vector<std::vector<pj_uint8_t>> pkts;
    for (unsigned f = 0; f < frames; ++f)
        pkts.push_back(encode(enc, &in[f * kFrame], kFrame));
    // Redundancy travels one packet late: packet 31 has to carry the copy of frame 30, or the rest
    // of the test would have nothing to recover.
    ASSERT_TRUE(ko_opus_packet_has_fec(pkts[lost + 1].data(), (unsigned)pkts[lost + 1].size()));

    /* The codec delay, from a decoder that lost nothing. */
    pjmedia_codec_param plain = p;
    // With both flags off, the output is neither delayed nor rebuilt. The same parameters later
    // open the decoder that has only concealment to rely on.
    plain.setting.flags &= ~(PJMEDIA_CODEC_DEC_DELAY_FEC | PJMEDIA_CODEC_DEC_FEC);
    pjmedia_codec *ref = open(plain);
    ASSERT_NE(ref, nullptr);
    std::vector<pj_int16_t> ref_out;
    for (const auto &pkt : pkts) {
        const std::vector<pj_int16_t> pcm = decode(ref, pkt, kFrame);
        ref_out.insert(ref_out.end(), pcm.begin(), pcm.end());
    }
    // The span ends at 640 + 8000 + 400 = 9040, before the voice changes at 9600, so the delay is
    // measured on the first voice alone.
    const ko_test::Lag l = best_lag(in, ref_out, kFrame * 2, kFrame * 25, 400);
    ASSERT_GE(l.corr, 0.8);

    /* The lost frame's output against the input it carried. */
    auto lost_corr = [&](const std::vector<pj_int16_t> &out_of_lost) {
        const size_t at = (size_t)lost * kFrame;
        // Both values are unsigned, so a lag beyond the frame's position would wrap the index
        // below instead of going negative.
        if (at < l.lag)
            return 0.0;
        // Output at sample 9600 corresponds to input l.lag samples earlier. With a lag of 100, for
        // instance, the frame is compared with input 9500 to 9819, whose first 100 samples are
        // still the old voice.
        return correlation(&in[at - l.lag], out_of_lost.data(), kFrame);
    };

    /* Delayed FEC: output one frame late; the loss is recovered, and the
     * next packet's decode gives the lost frame from its redundancy. */
    pjmedia_codec *fec = open(p);
    ASSERT_NE(fec, nullptr);
    std::vector<pj_int16_t> rebuilt;
    // An empty packet makes the fixture call recover in place of decode. As output runs one frame
    // behind, the recover call at 30 stands for frame 29, and decoding packet 31 yields frame 30,
    // kept as rebuilt.
    for (unsigned f = 0; f <= lost + 1; ++f) {
        const std::vector<pj_int16_t> pcm = decode(fec, f == lost ? std::vector<pj_uint8_t>()
                                                                  : pkts[f], kFrame);
        ASSERT_EQ(pcm.size(), kFrame);
        if (f == lost + 1)
            rebuilt = pcm;
    }
    /* The next call gives the packet after the loss itself. */
    const std::vector<pj_int16_t> after = decode(fec, pkts[lost + 2], kFrame);
    ASSERT_EQ(after.size(), kFrame);
    // Decoding packet 32 gives frame 31, hence the offset of lost + 1 into the loss-free output.
    // The match shows that the decoder is back in step after the repair.
    EXPECT_GT(correlation(after.data(), &ref_out[(lost + 1) * kFrame], kFrame), 0.9);
    pjmedia_codec_stat st;
    ASSERT_EQ(fec->op->get_stat(fec, PJMEDIA_CODEC_STAT_DECODER, &st), PJ_SUCCESS);
    EXPECT_EQ(st.fec_cnt, 1u);
    EXPECT_GE(st.lbrr_rcvd, 1u);
    EXPECT_GE(lost_corr(rebuilt), 0.8);
    RecordProperty("fec_correlation_x1000", (int)(lost_corr(rebuilt) * 1000));

    /* Concealment alone. */
    pjmedia_codec *plc = open(plain);
    ASSERT_NE(plc, nullptr);
    std::vector<pj_int16_t> concealed;
    // Without the delay, the recover call for the lost packet itself returns the lost frame, so
    // the loop stops there and does not need the next packet.
    for (unsigned f = 0; f <= lost; ++f) {
        const std::vector<pj_int16_t> pcm = decode(plc, f == lost ? std::vector<pj_uint8_t>()
                                                                  : pkts[f], kFrame);
        if (f == lost)
            concealed = pcm;
    }
    ASSERT_EQ(concealed.size(), kFrame);
    // The upper limit gives the FEC result its worth: if concealment also came close to the new
    // voice, reaching 0.8 above would prove nothing about redundancy.
    EXPECT_LT(lost_corr(concealed), 0.5);
    RecordProperty("plc_correlation_x1000", (int)(lost_corr(concealed) * 1000));
    ASSERT_EQ(plc->op->get_stat(plc, PJMEDIA_CODEC_STAT_DECODER, &st), PJ_SUCCESS);
    EXPECT_EQ(st.plc_cnt, 1u);
    EXPECT_EQ(st.fec_cnt, 0u);
}

/* The flags the inspectors read from the codec's own packets. */
struct PacketCase
{
    const char *name;
    unsigned rate;
    unsigned channels;
    pj_uint32_t avg_bps;
    pj_int32_t app_mode;
    // Turns on the encoder's FEC flag and, with it, an expected loss of 20 %.
    bool fec;
    bool dtx;
    bool silence;
    pj_status_t vad_status;     /* of ko_opus_check_vad_flags on a packet */
    int min_config, max_config; /* TOC configurations met */
    // Expected to hold for at least one packet of the run, not for each of them; the same goes for
    // voice_seen.
    bool fec_seen;
    bool voice_seen;
};

// The configuration ranges follow the Opus modes: 0 to 11 is SILK, 12 to 15 hybrid, 16 to 31 CELT.
// CELT packets have neither voice flags nor redundancy, so that case asks for FEC and still
// expects to see none, and expects the voice check to refuse the packet.
const PacketCase kPacketCases[] = {
    {"silk", 16000, 1, 25000, PJMEDIA_CODEC_APP_VOIP, false, false, false, PJ_SUCCESS, 0, 11,
     false, true},
    {"silk_fec", 16000, 1, 25000, PJMEDIA_CODEC_APP_VOIP, true, false, false, PJ_SUCCESS, 0, 11,
     true, true},
    {"silk_stereo_fec", 16000, 2, 32000, PJMEDIA_CODEC_APP_VOIP, true, false, false, PJ_SUCCESS,
     0, 11, true, true},
    {"hybrid", 48000, 1, 40000, PJMEDIA_CODEC_APP_VOIP, true, false, false, PJ_SUCCESS, 12, 15,
     true, true},
    {"celt", 48000, 1, 40000, PJMEDIA_CODEC_APP_LOW_DELAY, true, false, false, PJ_EINVALIDOP, 16,
     31, false, false},
};

class OpusPacketFlags : public ko_test::OpusCodecTest,
                        public ::testing::WithParamInterface<PacketCase>
{
};

TEST_P(OpusPacketFlags, InspectorsReadTheEncodersFlags)
{
    const PacketCase &k = GetParam();
    pjmedia_codec_param p = defaults(k.rate);
    p.info.clock_rate = k.rate;
    p.info.channel_cnt = k.channels;
    p.info.avg_bps = k.avg_bps;
    p.info.max_bps = k.avg_bps;
    p.setting.app_mode = k.app_mode;
    // This replaces the default flags instead of adding to them, so nothing but the case's FEC
    // choice is switched on.
    p.setting.flags = k.fec ? PJMEDIA_CODEC_ENC_FEC : 0;
    if (k.fec)
        ko_test::set_fmtp(p, "packet_loss_perc", "20");
    pjmedia_codec *c = alloc(k.rate);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    ASSERT_EQ(c->op->modify(c, &p), PJ_SUCCESS);

    // Samples per channel in 20 ms: 320 at 16000 Hz, 960 at 48000 Hz.
    const unsigned fs = k.rate / 50;
    const std::vector<pj_int16_t> mono = speech_like(k.rate, fs * 50, 5);
    std::vector<pj_int16_t> pcm(fs * k.channels);
    bool fec_seen = false, voice_seen = false;
    unsigned fec_frames = 0;
    for (unsigned f = 0; f < 50; ++f) {
        // The mono signal is copied to each channel in interleaved order, so the encoder gets
        // identical left and right.
        for (unsigned i = 0; i < fs; ++i)
            for (unsigned ch = 0; ch < k.channels; ++ch)
                pcm[i * k.channels + ch] = mono[f * fs + i];
        pjmedia_frame of;
        // The count passed covers all channels, as the fixture only multiplies it by two for
        // bytes: a stereo frame at 16000 Hz is 640 samples, or 1280 bytes.
        const std::vector<pj_uint8_t> pkt = encode(c, pcm.data(), fs * k.channels, &of);
        ASSERT_GE(pkt.size(), 3u) << f;
        // The first byte holds the configuration in its top five bits and the stereo mark in bit
        // 2. For example, 0x4c gives configuration 9 with stereo set.
        const int config = pkt[0] >> 3;
        EXPECT_GE(config, k.min_config) << f;
        EXPECT_LE(config, k.max_config) << f;
        EXPECT_EQ((pkt[0] & 0x04) != 0, k.channels == 2) << f;
        pj_bool_t vad = PJ_FALSE;
        EXPECT_EQ(ko_opus_check_vad_flags(pkt.data(), (unsigned)pkt.size(), &vad), k.vad_status);
        const int has_fec = ko_opus_packet_has_fec(pkt.data(), (unsigned)pkt.size());
        /* The encoder hands the same flags to its output frame. */
        EXPECT_EQ(of.inband_fec, (pj_uint32_t)has_fec) << f;
        // When the check refuses a packet there is no voice flag to compare with the frame's, so
        // of.vad is left out.
        if (k.vad_status == PJ_SUCCESS) {
            EXPECT_EQ(of.vad, (pj_uint32_t)vad) << f;
        }
        voice_seen = voice_seen || vad;
        fec_seen = fec_seen || has_fec;
        fec_frames += has_fec ? 1 : 0;
    }
    EXPECT_EQ(fec_seen, k.fec_seen);
    EXPECT_EQ(voice_seen, k.voice_seen);
    pjmedia_codec_stat st;
    ASSERT_EQ(c->op->get_stat(c, PJMEDIA_CODEC_STAT_ENCODER, &st), PJ_SUCCESS);
    // The encoder's own count of packets with redundancy has to agree with the number found by
    // inspecting the packets.
    EXPECT_EQ(st.lbrr_sent, fec_frames);
}

// The case's name becomes the test's suffix, so names in the table must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, OpusPacketFlags, ::testing::ValuesIn(kPacketCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(OpusAudioTest, DtxGivesOneBytePacketsOnSilence)
{
    /* The published library's DTX needs the analysis of complexity 7 and
     * up to see digital silence. */
    pjmedia_codec_param p = defaults(kRate);
    ko_test::set_fmtp(p, "encoder_complexity", "10");
    p.setting.flags |= PJMEDIA_CODEC_DTX;
    pjmedia_codec *c = open(p);
    ASSERT_NE(c, nullptr);
    const std::vector<pj_int16_t> silence(kFrame, 0);
    unsigned none = 0, in_dtx_cnt = 0;
    for (int f = 0; f < 50; ++f) {
        pjmedia_frame of;
        const std::vector<pj_uint8_t> pkt = encode(c, silence.data(), kFrame, &of);
        if (of.type == PJMEDIA_FRAME_TYPE_NONE) {
            ++none;
            ASSERT_EQ(pkt.size(), 1u);
            EXPECT_EQ(of.bit_info, 0u);
            /* The inspectors refuse a one-byte packet. */
            pj_bool_t vad = PJ_TRUE;
            // vad starts out true, so the check after this call proves that it is cleared even
            // though the packet is refused.
            EXPECT_EQ(ko_opus_check_vad_flags(pkt.data(), pkt.size(), &vad), PJ_EINVAL);
            EXPECT_FALSE(vad);
            EXPECT_FALSE(ko_opus_packet_has_fec(pkt.data(), pkt.size()));
        }
        pj_bool_t in_dtx = PJ_FALSE;
        ASSERT_EQ(c->op->get_in_dtx(c, &in_dtx), PJ_SUCCESS);
        in_dtx_cnt += in_dtx ? 1 : 0;
    }
    /* After some 200 ms the encoder sends no more than a refresh now and
     * then. */
    EXPECT_GE(none, 10u);
    EXPECT_GE(in_dtx_cnt, 5u);
    pjmedia_codec_stat st;
    ASSERT_EQ(c->op->get_stat(c, PJMEDIA_CODEC_STAT_ENCODER, &st), PJ_SUCCESS);
    EXPECT_EQ(st.voice_pkts + st.nonvoice_pkts, 50u);
    // Frames sent as DTX count as non-voice, so that counter can't be lower than the number of
    // them seen here.
    EXPECT_GE(st.nonvoice_pkts, none);
}

TEST_F(OpusAudioTest, LevelByteCarriesTheInputLevelAndVoice)
{
    pjmedia_codec_param p = defaults(kRate);
    p.setting.calc_audio_level = 1;
    pjmedia_codec *c = open(p);
    ASSERT_NE(c, nullptr);
    /* A full-scale square wave is 0 dBov, a 1/100 one -40 dBov. */
    for (int amp : {32767, 328}) {
        // The sign flips each 20 samples, giving a 400 Hz square wave with 8 whole periods in the
        // frame. Its RMS equals its amplitude, which makes the expected level easy to work out.
        std::vector<pj_int16_t> sq(kFrame);
        for (unsigned i = 0; i < kFrame; ++i)
            sq[i] = (pj_int16_t)((i / 20) % 2 ? amp : -amp);
        pjmedia_frame of;
        encode(c, sq.data(), kFrame, &of);
        ASSERT_EQ(of.type, PJMEDIA_FRAME_TYPE_AUDIO);
        // The low seven bits hold the level as a positive number of dB below overload: 20 *
        // log10(328 / 32767) is about -40, stored as 40. The top bit repeats the voice decision.
        EXPECT_EQ(of.audio_level & 0x7f, amp == 32767 ? 0 : 40);
        EXPECT_EQ((of.audio_level & 0x80) != 0, of.vad != 0);
    }
}

/* Scripted encode time: 3 ms per 20 ms frame is 150 ms/s, over the 10 %
 * budget; 0.1 ms per frame is well under it. */
TEST_F(OpusAudioTest, ComplexityFollowsTheEncodeTime)
{
    ko_test::ScriptedCounter clock;
    pjmedia_codec *c = open_on_scripted_clock("8", &clock);
    ASSERT_NE(c, nullptr);
    const std::vector<pj_int16_t> in = speech_like(kRate, kFrame * 50, 7);
    auto run = [&](unsigned frames, pj_uint64_t us) {
        // The counter moves on by one step per reading and an encode is read before and after, so
        // the step is the encode time that the codec sees.
        clock.step = us;
        for (unsigned f = 0; f < frames; ++f)
            encode(c, &in[(f % 50) * kFrame], kFrame);
    };
    auto complexity = [&] {
        pjmedia_codec_stat st;
        EXPECT_EQ(c->op->get_stat(c, PJMEDIA_CODEC_STAT_ENCODER, &st), PJ_SUCCESS);
        // Starts at a value no encoder reports, so a request that wrote nothing would show up as a
        // mismatch with the statistics.
        opus_int32 lib = -1;
        opus_encoder_ctl(reinterpret_cast<ko_opus_codec *>(c)->enc, OPUS_GET_COMPLEXITY(&lib));
        EXPECT_EQ((int)st.complexity, lib);
        return (int)st.complexity;
    };
    ASSERT_EQ(complexity(), 8);

    // 24 frames are 480 ms, just short of a judgement. The 25th completes 500 ms with 75 ms of
    // encoding, that is 150 ms/s against a budget of 100, and the level is halved from 8 to 4.
    run(24, 3000);
    EXPECT_EQ(complexity(), 8) << "judged per 500 ms of audio";
    run(1, 3000);
    EXPECT_EQ(complexity(), 4);
    EXPECT_TRUE(log_.contains("Reducing encoder complexity: 8->4, avg encode time: 150 ms/s"));

    /* Between 80 % and 100 % of the budget nothing moves. */
    run(200, 1800);
    // 1.8 ms per frame is 90 ms/s. The 200 frames last 4 s, long enough for two steps up if this
    // load counted as room to spare.
    EXPECT_EQ(complexity(), 4);

    // A step needs 100 frames, or 2 s, under the lower limit. That the first one is not early also
    // shows that the 4 s spent between the limits earned no credit towards it.
    for (int want = 5; want <= 8; ++want) {
        run(99, 100);
        EXPECT_EQ(complexity(), want - 1) << "a step per 2 s";
        run(1, 100);
        EXPECT_EQ(complexity(), want);
    }
    EXPECT_TRUE(log_.contains("Increasing encoder complexity: 7->8, avg encode time: 5 ms/s"));
    run(500, 100);
    EXPECT_EQ(complexity(), 8) << "never above the level it was reduced from";

    /* A redundancy-only encode is not timed. */
    pjmedia_codec_stat before, after;
    ASSERT_EQ(c->op->get_stat(c, PJMEDIA_CODEC_STAT_ENCODER, &before), PJ_SUCCESS);
    // A whole second per step, so that timing even this one call would visibly move the average.
    clock.step = 1000000;
    encode(c, nullptr, 0);
    clock.step = 0;
    ASSERT_EQ(c->op->get_stat(c, PJMEDIA_CODEC_STAT_ENCODER, &after), PJ_SUCCESS);
    EXPECT_EQ(after.avg_enc_time, before.avg_enc_time);
}

/* The average bitrate weighs each bitrate by the time it was in use. */
TEST_F(OpusAudioTest, AverageBitrateIsTimeWeighted)
{
    pjmedia_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    ko_test::ScriptedCounter clock;
    // A frequency of 1000 makes the clock count milliseconds. The step stays 0, so time passes
    // only where the test adds to now.
    ASSERT_EQ(ko_opus_codec_set_counter(c, &ko_test::ScriptedCounter::read, &clock, 1000),
              PJ_SUCCESS);
    pjmedia_codec_param p = defaults(kRate);
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    clock.now += 3000;                  /* 3 s at 25000 */
    pjmedia_codec_param b = p;
    // A non-zero bitrate_only asks modify for a change of bitrate alone. It is set in a copy so
    // that p can later serve for the full update.
    b.setting.bitrate_only = 15000;
    ASSERT_EQ(c->op->modify(c, &b), PJ_SUCCESS);
    clock.now += 1000;                  /* 1 s at 15000 */
    pjmedia_codec_stat st;
    ASSERT_EQ(c->op->get_stat(c, PJMEDIA_CODEC_STAT_ENCODER, &st), PJ_SUCCESS);
    // (3 * 25000 + 1 * 15000) / 4 = 22500.
    EXPECT_EQ(st.avg_bitrate, 22500u);
    EXPECT_EQ(st.cur_bitrate, 15000u);
    /* A full update back to the parameters' 25000 for 2 s more. */
    ASSERT_EQ(c->op->modify(c, &p), PJ_SUCCESS);
    clock.now += 2000;
    // Closing logs the average over the codec's whole use: (75000 + 15000 + 50000) / 6 s = 23333
    // after truncation.
    ASSERT_EQ(c->op->close(c), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("avg_target_bitrate: 23333bps"));
}

/* Ten reductions from the same level give it up for good. */
TEST_F(OpusAudioTest, RepeatedReductionsCapTheComplexity)
{
    ko_test::ScriptedCounter clock;
    pjmedia_codec *c = open_on_scripted_clock("6", &clock);
    ASSERT_NE(c, nullptr);
    const std::vector<pj_int16_t> in = speech_like(kRate, kFrame * 25, 9);
    auto run = [&](unsigned frames, pj_uint64_t us) {
        clock.step = us;
        for (unsigned f = 0; f < frames; ++f)
            encode(c, &in[(f % 25) * kFrame], kFrame);
    };
    const ko_opus_codec *oc = reinterpret_cast<const ko_opus_codec *>(c);
    /* Over budget at 6 gives 3; three climbs back to 6; again. */
    for (int round = 0; round < 12 && !log_.contains("Permanently capping"); ++round) {
        // Each round is one 500 ms judgement over budget, then 300 light frames, whose 6 s are
        // enough for the three steps back to 6. The round limit ends the loop if the cap never
        // comes, and the log check after it then fails.
        run(25, 3000);
        EXPECT_EQ(oc->complexity, 3) << round;
        run(300, 100);
    }
    EXPECT_TRUE(log_.contains("Permanently capping encoder complexity at 5"));
    // 20 s of light load would allow ten steps up, so staying at 5 shows that the cap holds.
    run(1000, 100);
    EXPECT_EQ(oc->complexity, 5);
}

TEST_F(OpusAudioTest, AnEncodeClockRunningBackwardsIsRecorded)
{
    pjmedia_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    struct Back
    {
        pj_uint64_t t = 10000000;
        static pj_uint64_t read(void *u)
        {
            Back *b = static_cast<Back *>(u);
            // Each reading is 1 ms earlier than the last, so an encode appears to end before it
            // began.
            b->t -= 1000;
            return b->t;
        }
    } back;
    ASSERT_EQ(ko_opus_codec_set_counter(c, &Back::read, &back, 1000000), PJ_SUCCESS);
    // A reader with a frequency of 0 is refused, and the counter set just before must stay in
    // force, since the encode below still has to meet the backward clock.
    EXPECT_EQ(ko_opus_codec_set_counter(c, &Back::read, &back, 0), PJ_EINVAL);
    pjmedia_codec_param p = defaults(kRate);
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    const std::vector<pj_int16_t> in = speech_like(kRate, kFrame);
    encode(c, in.data(), kFrame);
    EXPECT_TRUE(log_.contains("update_encode_time, end"));
    EXPECT_EQ(take_anomaly(), 300);
    // back ends with this function, before TearDown deallocates the codec, so the codec is
    // detached from it here. Without a reader, a frequency of 0 is accepted.
    ASSERT_EQ(ko_opus_codec_set_counter(c, nullptr, nullptr, 0), PJ_SUCCESS);
}

} // namespace
