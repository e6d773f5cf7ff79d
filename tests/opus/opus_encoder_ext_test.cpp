/* What the engine's Opus build adds to encoding and decoding: the
 * redundancy-only packet, the voice-activity decision and thresholds, the
 * non-speech bitrate and the LBRR threshold. */
#include "opus_test_signal.h"
#include "opus_test_util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace ko_opus_test;

// The rate given to the encoders and test signals; for SILK it allows up to wideband, so the
// redundancy-only packets are judged at the bandwidth SILK chose.
constexpr int kRate = 16000;
// 16000 samples a second times 0.020 s is 320, so 50 packets make a second and 2000 ms of input
// give 100 of them.
constexpr int kFrame = 320; // 20 ms
/* The input of redundancy-only encodes: one sample where a frame is due, as
 * they never read it. */
const opus_int16 kNoInput[1] = {0};

// One encoder configuration: a test changes the fields it is about and leaves the rest. With
// complexity 1 and the default use no analysis runs and the activity is 0, yet a voice-activity
// threshold of 0 still marks every SILK frame as voice. Tests that need frames without voice must
// therefore raise vad_threshold.
struct Settings
{
    opus_int32 bitrate = 25000;
    opus_int32 complexity = 1;
    opus_int32 fec = 0;
    opus_int32 loss = 0;
    opus_int32 vbr = 1;
    opus_int32 vad_use = OPUS_VAD_USE_DEFAULT;
    opus_int32 vad_threshold = 0;
    opus_int32 non_speech_bitrate = 0;
    opus_int32 lbrr_threshold = 0;
};

// Gives a new encoder with every field of s applied, or null when creation fails or a request is
// refused; the && chain stops at the first refusal. The voice signal hint leans the encoder
// towards SILK, whose flags the tests read.
encoder_ptr configured(const Settings &s)
{
    encoder_ptr e = make_encoder(kRate);
    if (!e)
        return nullptr;
    OpusEncoder *p = e.get();
    const bool ok = opus_encoder_ctl(p, OPUS_SET_BITRATE(s.bitrate)) == OPUS_OK &&
                    opus_encoder_ctl(p, OPUS_SET_COMPLEXITY(s.complexity)) == OPUS_OK &&
                    opus_encoder_ctl(p, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)) == OPUS_OK &&
                    opus_encoder_ctl(p, OPUS_SET_INBAND_FEC(s.fec)) == OPUS_OK &&
                    opus_encoder_ctl(p, OPUS_SET_PACKET_LOSS_PERC(s.loss)) == OPUS_OK &&
                    opus_encoder_ctl(p, OPUS_SET_VBR(s.vbr)) == OPUS_OK &&
                    opus_encoder_ctl(p, OPUS_SET_VAD_USE(s.vad_use)) == OPUS_OK &&
                    opus_encoder_ctl(p, OPUS_SET_VAD_THRESHOLD(s.vad_threshold)) == OPUS_OK &&
                    opus_encoder_ctl(p, OPUS_SET_NON_SPEECH_BITRATE(s.non_speech_bitrate)) ==
                        OPUS_OK &&
                    opus_encoder_ctl(p, OPUS_SET_LBRR_VAD_THRESHOLD(s.lbrr_threshold)) == OPUS_OK;
    // The implicit move of a returned local does not reach inside ?:, so e has to be moved by
    // hand.
    return ok ? std::move(e) : nullptr;
}

// packets[i] and decisions[i] belong to the same input frame, as encode_all appends to both in one
// pass of its loop.
struct Encoded
{
    std::vector<packet> packets;
    std::vector<opus_int32> decisions; // 4100 after each packet
};

// Encodes the whole 20 ms frames of pcm in order and drops a shorter tail. The encoder is the
// caller's, so requests made on it beforehand apply and its state carries on from frame to frame.
// A failed encode is reported and ends the loop, leaving a shorter result.
Encoded encode_all(OpusEncoder *e, const std::vector<int16_t> &pcm)
{
    Encoded out;
    // The longest Opus frame is 1275 bytes; one more holds the TOC.
    unsigned char buf[1276];
    for (size_t at = 0; at + kFrame <= pcm.size(); at += kFrame) {
        const opus_int32 n = opus_encode(e, &pcm[at], kFrame, buf, sizeof buf);
        EXPECT_GT(n, 0) << "frame " << at / kFrame;
        if (n <= 0)
            break;
        out.packets.emplace_back(buf, buf + n);
        // The decision is that of the latest frame, so it is read before the next encode. Starting
        // at -1 keeps a request that writes nothing from looking like a 0 or a 1.
        opus_int32 d = -1;
        EXPECT_EQ(opus_encoder_ctl(e, OPUS_GET_VAD_DECISION(&d)), OPUS_OK);
        out.decisions.push_back(d);
    }
    return out;
}

// Makes a new encoder for each call, so two runs that differ in one setting can be compared
// without state left over from the first. It returns a value, which rules out ASSERT_TRUE; a
// failure is recorded and the result is empty.
Encoded encode_all(const Settings &s, const std::vector<int16_t> &pcm)
{
    encoder_ptr e = configured(s);
    EXPECT_TRUE(e);
    return e ? encode_all(e.get(), pcm) : Encoded{};
}

// Counts values of exactly 1, so a decision left at -1 is not taken for voice.
int count_ones(const std::vector<opus_int32> &v)
{
    return static_cast<int>(std::count(v.begin(), v.end(), 1));
}

// vad and lbrr are counted among the silk packets, not among all packets given.
struct FlagCounts
{
    int silk = 0, vad = 0, lbrr = 0;
};

FlagCounts count_flags(const std::vector<packet> &packets)
{
    FlagCounts c;
    for (const packet &p : packets) {
        bool vad = false, lbrr = false;
        // A packet that silk_mono_flags turns down has no flags to count and stays out of the
        // total too. Callers assert a minimum for silk, as a count of 0 would otherwise satisfy
        // checks such as lbrr == 0.
        if (!silk_mono_flags(p, &vad, &lbrr))
            continue;
        ++c.silk;
        c.vad += vad;
        c.lbrr += lbrr;
    }
    return c;
}

// --- redundancy-only packet -----------------------------------------------

/* Positions of the redundancy-only packet: inside syllables (the frame before
 * has LBRR) and inside a pause between words (it has none). */
class OpusLbrrOnly : public ::testing::TestWithParam<int>
{};

// Compares the redundancy-only packet with the regular packet made at the same position: first the
// headers, then what a decoder rebuilds from each. Two decoders get the same history, so a
// difference in the samples can only come from the redundancy itself.
TEST_P(OpusLbrrOnly, CarriesTheRedundancyOfTheFrameBefore)
{
    LbrrScenario s;
    std::string why;
    ASSERT_TRUE(make_lbrr_scenario(GetParam(), &s, &why)) << why;
    const packet &only = s.lbrr_only;
    const packet &twin = s.regular[size_t(s.at)]; // carries the same frames

    // SILK-only, 20 ms, mono, one frame; no voice activity of its own.
    ASSERT_GE(only.size(), 2u);
    // The top five bits of the TOC are the configuration, and 0 to 11 are the SILK-only ones.
    EXPECT_LT(only[0] >> 3, 12);
    // Within SILK's configurations the low two bits pick 10, 20, 40 or 60 ms, so 1 is 20 ms.
    EXPECT_EQ((only[0] >> 3) & 3, 1);
    // The low three bits are the stereo bit and the frame count code; all zero means mono with one
    // frame.
    EXPECT_EQ(only[0] & 0x07, 0);
    // In a SILK-only TOC these two bits tell narrowband, mediumband and wideband apart: 0x08 gives
    // 0x00, narrowband, and 0x48 gives 0x40, wideband.
    EXPECT_EQ(only[0] & 0x60, twin[0] & 0x60) << "bandwidth of the kept frames";
    // vad starts at the wrong answer, so the check below passes only if the flag was really read.
    bool vad = true, lbrr = false, twin_vad = false, twin_lbrr = false;
    ASSERT_TRUE(silk_mono_flags(only, &vad, &lbrr));
    ASSERT_TRUE(silk_mono_flags(twin, &twin_vad, &twin_lbrr));
    EXPECT_FALSE(vad);
    EXPECT_EQ(lbrr, twin_lbrr);
    // In a pause the frame before has no redundancy and there is nothing to rebuild.
    // SomePositionCarriesRedundancy makes sure that not every position ends here.
    if (!lbrr)
        return;
    // It holds more than a TOC and one further byte, yet less than the regular packet, which
    // carries a coded frame of its own besides the redundancy.
    EXPECT_GT(only.size(), 2u);
    EXPECT_LT(only.size(), twin.size());

    // The frame before, lost, comes back from either packet's redundancy
    // with the same samples.
    std::vector<opus_int16> a(kFrame), b(kFrame);
    decoder_ptr da = make_decoder(), db = make_decoder();
    ASSERT_TRUE(da && db);
    // Stops one packet short of the lost frame. With s.at at 6, packets 0 to 4 are decoded, packet
    // 5 is lost, and packet 6 or its redundancy-only counterpart supplies the redundancy for it.
    for (int i = 0; i + 1 < s.at; ++i) {
        const packet &p = s.regular[size_t(i)];
        ASSERT_EQ(opus_decode(da.get(), p.data(), opus_int32(p.size()), a.data(), kFrame, 0), kFrame);
        ASSERT_EQ(opus_decode(db.get(), p.data(), opus_int32(p.size()), b.data(), kFrame, 0), kFrame);
    }
    // The last argument, 1, asks for the frame before this packet, rebuilt from its redundancy,
    // instead of the packet's own frame.
    ASSERT_EQ(opus_decode(da.get(), twin.data(), opus_int32(twin.size()), a.data(), kFrame, 1),
              kFrame);
    ASSERT_EQ(opus_decode(db.get(), only.data(), opus_int32(only.size()), b.data(), kFrame, 1),
              kFrame);
    EXPECT_EQ(a, b);
    // Holds the largest absolute sample, not a sum. Without this check two decoders that both gave
    // silence would pass the comparison above.
    int energy = 0;
    for (opus_int16 v : b)
        energy = std::max(energy, std::abs(int(v)));
    EXPECT_GT(energy, 100) << "the rebuilt frame is speech, not silence";
    // Decoded as a packet of its own, it is a frame too.
    EXPECT_EQ(opus_decode(db.get(), only.data(), opus_int32(only.size()), b.data(), kFrame, 0),
              kFrame);
}

INSTANTIATE_TEST_SUITE_P(Positions, OpusLbrrOnly, ::testing::Values(6, 9, 20, 33, 45, 57));

// Guards the parameterised test against passing on headers alone: at least three of these five
// positions must reach its comparison of samples.
TEST(OpusLbrrOnlyFlag, SomePositionCarriesRedundancy)
{
    int with = 0;
    for (int at : {6, 9, 20, 33, 45}) {
        LbrrScenario s;
        std::string why;
        ASSERT_TRUE(make_lbrr_scenario(at, &s, &why)) << why;
        bool vad = false, lbrr = false;
        ASSERT_TRUE(silk_mono_flags(s.lbrr_only, &vad, &lbrr));
        with += lbrr;
    }
    EXPECT_GE(with, 3);
}

TEST(OpusLbrrOnlyFlag, IsOneShotAndTheNextCallEncodesNormally)
{
    Settings s;
    // LBRR frames are made only when in-band FEC is on and some loss is expected, so both are set.
    s.fec = 1;
    s.loss = 20;
    encoder_ptr e = configured(s);
    ASSERT_TRUE(e);
    const std::vector<int16_t> pcm = speech_like(kRate, 200);
    unsigned char buf[1276];
    // Five frames of speech give the encoder a frame before the request whose redundancy it can
    // send.
    for (int f = 0; f < 5; ++f)
        ASSERT_GT(opus_encode(e.get(), &pcm[size_t(f) * kFrame], kFrame, buf, sizeof buf), 1);

    ASSERT_EQ(opus_encoder_ctl(e.get(), OPUS_SET_LBRR_ONLY(1)), OPUS_OK);
    opus_int32 flag = 0;
    ASSERT_EQ(opus_encoder_ctl(e.get(), OPUS_GET_LBRR_ONLY(&flag)), OPUS_OK);
    EXPECT_EQ(flag, 1);
    // One byte is enough here, since a frame without redundancy leaves little to send. The input
    // has a single sample although the frame size says 320, which works only while the request is
    // pending.
    EXPECT_GE(opus_encode(e.get(), kNoInput, kFrame, buf, sizeof buf), 1);
    ASSERT_EQ(opus_encoder_ctl(e.get(), OPUS_GET_LBRR_ONLY(&flag)), OPUS_OK);
    EXPECT_EQ(flag, 0);

    // The redundancy-only call consumed no input, so the speech goes on at frame 5, right after
    // frames 0 to 4.
    const opus_int32 n = opus_encode(e.get(), &pcm[5 * kFrame], kFrame, buf, sizeof buf);
    ASSERT_GT(n, 2);
    bool vad = false, lbrr = false;
    ASSERT_TRUE(silk_mono_flags(packet(buf, buf + n), &vad, &lbrr));
    // vad_threshold is 0, so a normally encoded SILK frame has its voice flag set, while a
    // redundancy-only packet has it clear. The flag thus shows which kind this call made.
    EXPECT_TRUE(vad);
    decoder_ptr d = make_decoder();
    std::vector<opus_int16> out(kFrame);
    EXPECT_EQ(opus_decode(d.get(), buf, n, out.data(), kFrame, 0), kFrame);
}

/* The room and frame size are checked before anything is written: no room
 * (or a size the encoder refuses) is refused with the flag kept, one byte of
 * room gives the TOC alone. Nothing past the room is touched. */
TEST(OpusLbrrOnlyFlag, RoomAndFrameSizeAreCheckedFirst)
{
    // room is the size passed to opus_encode, result its return value and flag_after what the
    // one-shot request reads afterwards.
    struct Case
    {
        const char *name;
        opus_int32 room;
        int frame;
        opus_int32 result;
        opus_int32 flag_after;
    };
    // A refused call leaves the request pending at 1, so the caller can try again with better
    // arguments; a call that gives a packet uses it up. Two bytes of room still give a packet of
    // one byte.
    const Case cases[] = {
        {"no room", 0, kFrame, OPUS_BAD_ARG, 1},
        {"negative room", -5, kFrame, OPUS_BAD_ARG, 1},
        {"one byte", 1, kFrame, 1, 0},
        {"frame size not an Opus one", 8, 100, OPUS_BAD_ARG, 1},
        {"2.5 ms, shorter than SILK's", 8, 40, OPUS_BAD_ARG, 1},
        {"two bytes", 2, kFrame, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.fec = 1;
        s.loss = 20;
        encoder_ptr e = configured(s);
        ASSERT_TRUE(e);
        const std::vector<int16_t> pcm = speech_like(kRate, 200);
        unsigned char buf[1276];
        for (int f = 0; f < 6; ++f)
            ASSERT_GT(opus_encode(e.get(), &pcm[size_t(f) * kFrame], kFrame, buf, sizeof buf), 1);

        ASSERT_EQ(opus_encoder_ctl(e.get(), OPUS_SET_LBRR_ONLY(1)), OPUS_OK);
        unsigned char out[16];
        // A known pattern in the whole buffer makes a write past the room visible.
        memset(out, 0xa5, sizeof out);
        EXPECT_EQ(opus_encode(e.get(), kNoInput, c.frame, out, c.room), c.result);
        // A negative room counts as 0. Cast directly, -5 would become a huge size_t and the loop
        // below would check nothing; as 0 it checks all 16 bytes.
        const size_t room = size_t(std::max<opus_int32>(c.room, 0));
        for (size_t i = room; i < sizeof out; ++i)
            EXPECT_EQ(out[i], 0xa5) << "byte " << i << " past the room";
        if (c.result == 1) {
            EXPECT_LT(out[0] >> 3, 12) << "a SILK-only TOC";
        }
        opus_int32 flag = -1;
        ASSERT_EQ(opus_encoder_ctl(e.get(), OPUS_GET_LBRR_ONLY(&flag)), OPUS_OK);
        EXPECT_EQ(flag, c.flag_after);
    }
}

// --- voice activity -------------------------------------------------------

TEST(OpusVadDecision, AnalysisOnEveryFrameWithUseAlways)
{
    const std::vector<int16_t> speech = speech_like(kRate, 4000);
    const std::vector<int16_t> noise = low_noise(kRate, 4000);

    Settings s;
    s.vad_use = OPUS_VAD_USE_ALWAYS;
    s.vad_threshold = 0;
    // At threshold 0 even noise must be voice in every frame, so the decision follows the
    // threshold and not the kind of input alone.
    for (const auto *input : {&speech, &noise}) {
        const Encoded all = encode_all(s, *input);
        ASSERT_FALSE(all.decisions.empty());
        EXPECT_EQ(count_ones(all.decisions), int(all.decisions.size()));
    }

    // A middling threshold has to separate the two inputs: out of 200 frames, more than 100 of the
    // speech and fewer than 50 of the noise may be voice.
    s.vad_threshold = 50;
    const Encoded on_speech = encode_all(s, speech);
    const Encoded on_noise = encode_all(s, noise);
    const int n = int(on_speech.decisions.size());
    EXPECT_GT(count_ones(on_speech.decisions), n / 2);
    EXPECT_LT(count_ones(on_noise.decisions), n / 4);
    EXPECT_GT(count_ones(on_speech.decisions), count_ones(on_noise.decisions));

    // Without the analysis (complexity 1, default use) the activity is 0, so
    // a threshold above 0 never gives voice.
    s.vad_use = OPUS_VAD_USE_DEFAULT;
    EXPECT_EQ(count_ones(encode_all(s, speech).decisions), 0);
}

/* Three steady tones: what the analysis takes for music. */
std::vector<int16_t> chord(int ms)
{
    // 4000 ms give 64000 samples, which encode_all cuts into 200 frames.
    std::vector<int16_t> pcm(size_t(kRate) * ms / 1000);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = double(i) / kRate;
        // Three tones of amplitude 3000 add up to 9000 at most, well inside 16 bits, so nothing
        // clips.
        pcm[i] = static_cast<int16_t>(3000 * (sin(2 * M_PI * 261.6 * t) + sin(2 * M_PI * 329.6 * t) +
                                              sin(2 * M_PI * 392.0 * t)));
    }
    return pcm;
}

TEST(OpusVadDecision, ModeMinusMusicLowersTheActivity)
{
    Settings s;
    s.vad_use = OPUS_VAD_USE_ALWAYS;
    s.vad_threshold = 50;
    for (const auto &input : {speech_like(kRate, 4000), chord(4000)}) {
        const int plain = count_ones(encode_all(s, input).decisions);
        // Settings has no field for the mode, so it is set by hand on a second encoder before its
        // first frame. The threshold is the same in both runs, which leaves the mode as the only
        // difference.
        encoder_ptr e = configured(s);
        ASSERT_TRUE(e);
        ASSERT_EQ(opus_encoder_ctl(e.get(), OPUS_SET_VAD_MODE(OPUS_VAD_MODE_ACTIVITY_MINUS_MUSIC)),
                  OPUS_OK);
        const int minus_music = count_ones(encode_all(e.get(), input).decisions);
        // Being strictly lower also requires the plain run to have found some voice; two counts of
        // 0 would fail.
        EXPECT_LT(minus_music, plain);
    }
}

/* CELT-only frames (restricted low delay) at complexity 1 are analysed only
 * for the decision, and only with use 5101 or 5102. */
TEST(OpusVadDecision, CeltOnlyFramesAnalysedWithUseCelt)
{
    const std::vector<int16_t> speech = speech_like(kRate, 4000);
    const std::vector<int16_t> noise = low_noise(kRate, 4000);
    // Encodes pcm with a low-delay encoder and counts the voice decisions. The threshold of 50
    // matters: at 0 the frames without analysis would count as voice too.
    auto ones = [](const std::vector<int16_t> &pcm, opus_int32 use) {
        int err = 0;
        encoder_ptr e(
            opus_encoder_create(kRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err));
        EXPECT_TRUE(e);
        if (!e)
            return -1;
        EXPECT_EQ(opus_encoder_ctl(e.get(), OPUS_SET_COMPLEXITY(1)), OPUS_OK);
        EXPECT_EQ(opus_encoder_ctl(e.get(), OPUS_SET_VAD_USE(use)), OPUS_OK);
        EXPECT_EQ(opus_encoder_ctl(e.get(), OPUS_SET_VAD_THRESHOLD(50)), OPUS_OK);
        const Encoded all = encode_all(e.get(), pcm);
        // The top bit of the TOC is set in configurations 16 to 31, the CELT-only ones. Checking
        // it proves that the counts do come from such frames.
        for (const packet &p : all.packets)
            EXPECT_TRUE(p[0] & 0x80) << "CELT-only";
        return count_ones(all.decisions);
    };
    const int n = int(speech.size() / kFrame);
    EXPECT_EQ(ones(speech, OPUS_VAD_USE_DEFAULT), 0);
    EXPECT_GT(ones(speech, OPUS_VAD_USE_CELT), n / 2);
    EXPECT_LT(ones(noise, OPUS_VAD_USE_CELT), n / 4);
}

TEST(OpusVadDecision, DecoderAnalysesDecodedSamples)
{
    Settings s;
    const std::vector<packet> speech = encode_all(s, speech_like(kRate, 4000)).packets;
    const std::vector<packet> noise = encode_all(s, low_noise(kRate, 4000)).packets;

    // Runs the packets through a new decoder and counts the frames it judged to be voice, reading
    // the decision after each decode.
    auto decisions = [](const std::vector<packet> &packets, opus_int32 use) {
        decoder_ptr d = make_decoder();
        EXPECT_TRUE(d);
        // 0 stands for leaving the decoder's initial use alone; the request itself refuses 0, so
        // it cannot be sent.
        if (use) {
            EXPECT_EQ(opus_decoder_ctl(d.get(), OPUS_SET_VAD_USE(use)), OPUS_OK);
        }
        EXPECT_EQ(opus_decoder_ctl(d.get(), OPUS_SET_VAD_THRESHOLD(50)), OPUS_OK);
        std::vector<opus_int16> out(kFrame);
        int ones = 0;
        for (const packet &p : packets) {
            EXPECT_EQ(opus_decode(d.get(), p.data(), opus_int32(p.size()), out.data(), kFrame, 0),
                      kFrame);
            opus_int32 v = -1;
            EXPECT_EQ(opus_decoder_ctl(d.get(), OPUS_GET_VAD_DECISION(&v)), OPUS_OK);
            ones += v == 1;
        }
        return ones;
    };
    const int n = int(speech.size());
    EXPECT_GT(decisions(speech, OPUS_VAD_USE_ALWAYS), n / 2);
    EXPECT_LT(decisions(noise, OPUS_VAD_USE_ALWAYS), n / 4);
    // Its initial use (0) never runs the analysis: the decision stays 0.
    EXPECT_EQ(decisions(speech, 0), 0);
    // SILK packets are not CELT-only: with use 5101 nothing is analysed.
    EXPECT_EQ(decisions(speech, OPUS_VAD_USE_CELT), 0);
}

/* The activity handed to SILK and SILK's own threshold come from the
 * voice-activity threshold: 0 makes every SILK frame a voice frame, 100 none. */
TEST(OpusVadDecision, ThresholdSetsTheSilkVoiceFlags)
{
    // all_voice demands the voice flag on every SILK frame; when it is false no frame may have it,
    // so there is no middle result.
    struct Case
    {
        const char *name;
        bool speech;
        opus_int32 use;
        opus_int32 threshold;
        bool all_voice;
    };
    // The rows without analysis have activity 0, which still meets a threshold of 0 but not one of
    // 100.
    const Case cases[] = {
        {"speech, threshold 0", true, OPUS_VAD_USE_ALWAYS, 0, true},
        {"noise, threshold 0", false, OPUS_VAD_USE_ALWAYS, 0, true},
        {"noise, threshold 0, no analysis", false, OPUS_VAD_USE_DEFAULT, 0, true},
        {"speech, threshold 100", true, OPUS_VAD_USE_ALWAYS, 100, false},
        {"speech, threshold 100, no analysis", true, OPUS_VAD_USE_DEFAULT, 100, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.vad_use = c.use;
        s.vad_threshold = c.threshold;
        const FlagCounts f =
            count_flags(encode_all(s, c.speech ? speech_like(kRate, 2000) : low_noise(kRate, 2000))
                            .packets);
        // Of about 100 packets nearly all must be SILK, or the flag counts would prove little.
        ASSERT_GT(f.silk, 90);
        EXPECT_EQ(f.vad, c.all_voice ? f.silk : 0);
    }
}

// --- rates and redundancy -------------------------------------------------

double mean_size_without_voice(const std::vector<packet> &packets, int *count)
{
    double bytes = 0;
    *count = 0;
    for (const packet &p : packets) {
        bool vad = true, lbrr = false;
        // Packets whose flags cannot be read are left out as well, not counted as lacking voice.
        if (silk_mono_flags(p, &vad, &lbrr) && !vad) {
            bytes += double(p.size());
            ++*count;
        }
    }
    // With no such packet the mean is 0, which would pass a less-than check, so the caller asserts
    // the count before it compares sizes.
    return *count ? bytes / *count : 0;
}

TEST(OpusNonSpeechBitrate, ShrinksPacketsWithoutVoice)
{
    // Low noise: SILK frames without voice activity (at SILK's usual 5 %).
    const std::vector<int16_t> pcm = low_noise(kRate, 4000);
    Settings s;
    // At the default of 0 every SILK frame would be voice, and the lower bitrate would have no
    // frame to act on.
    s.vad_threshold = 5;
    const std::vector<packet> plain = encode_all(s, pcm).packets;
    s.non_speech_bitrate = 6000;
    const std::vector<packet> lowered = encode_all(s, pcm).packets;
    ASSERT_EQ(plain.size(), lowered.size());

    int n_plain = 0, n_lowered = 0;
    const double plain_size = mean_size_without_voice(plain, &n_plain);
    const double lowered_size = mean_size_without_voice(lowered, &n_lowered);
    ASSERT_GT(n_plain, 150);
    ASSERT_GT(n_lowered, 150);
    // 6000 bit/s is 15 bytes per 20 ms; 25000 gives about three times that.
    EXPECT_LT(lowered_size, 16.0);
    EXPECT_LT(lowered_size, plain_size / 2) << plain_size << " -> " << lowered_size;

    // Above the target rate, or with CBR, it changes nothing.
    s.non_speech_bitrate = 64000;
    EXPECT_EQ(encode_all(s, pcm).packets, plain);
    // CBR packets differ from the VBR ones in any case, so a new reference without the non-speech
    // bitrate is made first.
    s.vbr = 0;
    s.non_speech_bitrate = 0;
    const std::vector<packet> cbr = encode_all(s, pcm).packets;
    s.non_speech_bitrate = 6000;
    EXPECT_EQ(encode_all(s, pcm).packets, cbr);
}

TEST(OpusLbrrThreshold, OwnThresholdSwitchesLbrrOnWithoutFec)
{
    struct Case
    {
        const char *name;
        opus_int32 fec, loss, threshold;
        bool some_lbrr;
    };
    // A threshold above 0 is enough to switch LBRR on, while 0 leaves it to the FEC settings. The
    // row with 100 shows that the threshold still selects frames once LBRR is on.
    const Case cases[] = {
        {"no FEC, threshold 0", 0, 0, 0, false},
        {"no FEC, threshold 10", 0, 0, 10, true},
        {"no FEC, threshold 100: no frame is above it", 0, 0, 100, false},
        {"FEC with loss, threshold 0: SILK's 30", 1, 20, 0, true},
    };
    const std::vector<int16_t> pcm = speech_like(kRate, 2000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.fec = c.fec;
        s.loss = c.loss;
        s.lbrr_threshold = c.threshold;
        const FlagCounts f = count_flags(encode_all(s, pcm).packets);
        ASSERT_GT(f.silk, 90);
        // Only part of the speech needs redundancy: of 100 SILK packets more than 25 must have it.
        // In the other rows a single one is a failure.
        if (c.some_lbrr)
            EXPECT_GT(f.lbrr, f.silk / 4);
        else
            EXPECT_EQ(f.lbrr, 0);
    }
}

} // namespace
